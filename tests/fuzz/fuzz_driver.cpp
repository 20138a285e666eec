// The GDAL driver's reading core on any index, frame file, grid and point
// file: opening never crashes, and every feature it reads keeps the format's
// rules (a path has its cell's count of vertices, a count from the grids
// matches what reading finds when no tile was damaged).
#include "gdal/MapFeatureSource.h"
#include "mapwrite/MapWriter.h"
#include "storage/Errors.h"
#include "tests/support/MemoryFileSystem.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

using namespace mapview;

namespace {

void AddContainer(fuzz::TMemoryFileSystem& files, const std::string& path,
                  const std::vector<std::uint8_t>& body) {
    const TContainerHeader header{1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<std::uint8_t> bytes = EncipherContainer(body, header, TMasterKey{});
    files.Add(path, bytes.data(), bytes.size());
}

// Reads every cell the cursor gives; aborts when one breaks a rule.
std::int64_t ReadAll(gdal::TMapFeatureSource& source, gdal::TCellCursor& cursor) {
    std::int64_t count = 0;
    gdal::TCellFeature cell;
    while (cursor.Next(cell)) {
        const int points = source.Tiles()[cell.Tile].Cells[cell.Column][cell.Row];
        if (points == 0 || cell.Vertices.size() != static_cast<std::size_t>(points)) {
            std::abort();
        }
        ++count;
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    fuzz::TMemoryFileSystem files;
    const std::string index = input.ConsumeRandomLengthString(200);
    files.Add("map/whole", index.data(), index.size());
    const std::string frame = input.ConsumeRandomLengthString(400);
    if (!frame.empty()) {
        files.Add(FrameFileName, frame.data(), frame.size());
    }
    AddContainer(files, GridFilePath("g"), input.ConsumeBytes<std::uint8_t>(GridBodySize));
    AddContainer(files, PointFilePath("g"), input.ConsumeRemainingBytes<std::uint8_t>());

    try {
        gdal::TMapFeatureSource source(files, TMasterKey{});
        int warnings = 0;
        source.Warn = [&warnings](const std::string&) { ++warnings; };
        for (const int minimum : {1, 2}) {
            gdal::TCellCursor cursor(source, minimum, minimum == 1 ? 1 : 255);
            const std::int64_t read = ReadAll(source, cursor);
            if (warnings == 0 && read != cursor.CountFromGrids()) {
                std::abort();
            }
            // A filter only ever takes features away.
            cursor.SetFilter(gdal::TOutputBox{-1000, -1000, 3000, 3000});
            if (ReadAll(source, cursor) > read) {
                std::abort();
            }
            cursor.CellExtent();
        }
    } catch (const EMapError&) {
        // An index that cannot be read, or a frame file that does not parse.
    }
    return 0;
}
