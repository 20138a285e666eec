// Loading a catalogue of 10,000 tiles with full grids, against reading the
// index and every grid file raw into memory.
#include "bench/BenchSupport.h"
#include "mapwrite/MapWriter.h"
#include "storage/TileCatalogue.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

using namespace mapview;
using namespace mapview::bench;

namespace {

constexpr int TileCount = 10000;

// The whole file at data, with large reads; returns the byte count.
std::size_t RawReadFile(const std::string& path, char* data, std::size_t room) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::size_t total = 0;
    while (total < room) {
        const ssize_t got = ::read(fd, data + total, room - total);
        if (got <= 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return total;
}

} // namespace

int main() {
    TBenchFolder folder;
    std::filesystem::current_path(folder.Path);
    std::filesystem::create_directories("map");
    const TMasterKey key = {1, 2, 3, 4, 5, 6, 7, 8};
    std::string index;
    std::vector<std::string> names;
    std::vector<std::uint8_t> grid(GridSize * GridSize);
    for (int t = 0; t < TileCount; ++t) {
        const std::string name = "tile" + std::to_string(t);
        index += std::to_string((t % 100) * TileSpan) + "," + std::to_string((t / 100) * TileSpan) +
                 "," + name + "\n";
        for (std::size_t k = 0; k < grid.size(); ++k) {
            grid[k] = static_cast<std::uint8_t>(k + t);
        }
        WriteFileBytes(GridFilePath(name),
                       EncipherContainer(grid, {std::uint8_t(t), 1, 2, 3, 4, 5, 6, 7}, key));
        names.push_back(GridFilePath(name));
    }
    WriteFileText("map/whole", index);

    // The baseline keeps every file's content in memory, as the catalogue
    // keeps every grid: all of them in one block of huge pages, sized ahead,
    // which is as cheap as holding them gets.
    std::size_t total = std::filesystem::file_size("map/whole");
    for (const std::string& name : names) {
        total += std::filesystem::file_size(name);
    }
    std::size_t sink = 0;
    auto raw = [&] {
        char* block = static_cast<char*>(AllocateLargeBlock(total));
        std::size_t used = RawReadFile("map/whole", block, total);
        for (const std::string& name : names) {
            used += RawReadFile(name, block + used, total - used);
        }
        sink += used;
        FreeLargeBlock(block, total);
    };
    TQuillEncrypt cipher(key);
    auto load = [&] {
        TTileCatalogue tiles;
        LoadMapIndex(tiles, cipher);
        sink += tiles.size();
    };
    raw();
    const TPairMs ms = BestPairMs(7, raw, load);
    Detail("raw read %.1f ms, LoadMapIndex %.1f ms (%zu)\n", ms.Baseline, ms.Measured, sink % 7);
    return Report("LoadMapIndex of 10,000 full grids / raw read", ms.Ratio(), 1.5) ? 0 : 1;
}
