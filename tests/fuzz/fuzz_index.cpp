// The catalogue loader on any index file, with up to three grid files beside
// it: never crashes, and whatever it loads keeps the catalogue's rules.
#include "storage/Errors.h"
#include "storage/TileCatalogue.h"
#include "tests/support/MemoryFileSystem.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    mapview::fuzz::TMemoryFileSystem files;
    const int grids = input.ConsumeIntegralInRange(0, 3);
    for (int g = 0; g < grids; ++g) {
        const std::string body = input.ConsumeRandomLengthString(20000);
        files.Add(mapview::GridFilePath("g" + std::to_string(g)), body.data(), body.size());
    }
    const std::string index = input.ConsumeRemainingBytesAsString();
    files.Add("map/whole", index.data(), index.size());

    mapview::TQuillEncrypt cipher;
    mapview::TTileCatalogue tiles;
    bool failed = false;
    try {
        mapview::LoadMapIndex(tiles, cipher, files);
    } catch (const mapview::EMapError&) {
        failed = true;
    }
    // Every record but one left by an error has a name; none is drawn yet.
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        const bool last = t + 1 == tiles.size();
        if ((tiles[t].Name.empty() && !(failed && last)) || tiles[t].Visible || tiles[t].Points) {
            std::abort();
        }
    }
    if (tiles.size() > index.size()) {
        std::abort(); // each record needs a line of at least a few bytes
    }
    return 0;
}
