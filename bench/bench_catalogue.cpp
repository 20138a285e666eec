// Loading a catalogue: 10,000 tiles with full grids against reading the
// index and every grid file raw into memory; and 50,000 tiles of a real
// map's density (a line of filled cells through each, as a border or coast
// crosses it) against reading the same grid files on the same threads.
#include "bench/BenchSupport.h"
#include "bench/RawRead.h"
#include "mapwrite/MapWriter.h"
#include "storage/TileCatalogue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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

// A map of tiles tiles of the density mapmake gives the 1:10m countries at
// --unit 1 (about 150 filled cells and 320 points a tile): in each tile a
// line of filled cells that wanders from the left edge to the right, with
// 1 to 4 points a cell. Grids only: a load opens no point file. Written
// straight, not synced, so that a map of 50,000 tiles takes seconds.
// Returns the grid files' paths.
std::vector<std::string> WriteLargeMap(int tiles, const TMasterKey& key) {
    std::filesystem::create_directories("map");
    std::string index;
    std::vector<std::string> paths;
    std::uint32_t random = 12345;
    const auto next = [&random] { return random = random * 1103515245u + 12345u, random >> 16; };
    const int across = 256;
    for (int t = 0; t < tiles; ++t) {
        const std::string name = "t" + std::to_string(t);
        index += std::to_string((t % across) * TileSpan) + "," +
                 std::to_string((t / across) * TileSpan) + "," + name + "\n";
        std::vector<std::uint8_t> grid(GridBodySize, 0);
        int row = static_cast<int>(next() % GridSize);
        for (int column = 0; column < GridSize; ++column) {
            // One or two cells a column, the line drifting up or down.
            grid[static_cast<std::size_t>(column * GridSize + row)] = 1 + next() % 4;
            row = std::clamp(row + static_cast<int>(next() % 3) - 1, 0, GridSize - 1);
            if (next() % 5 == 0) {
                grid[static_cast<std::size_t>(column * GridSize + row)] = 1 + next() % 4;
            }
        }
        paths.push_back(GridFilePath(name));
        WriteNewFileBytes(paths.back(), EncipherContainer(grid, RandomContainerHeader(), key));
    }
    WriteFileText("map/whole", index);
    return paths;
}

// LoadMapIndex of a map of 50,000 tiles of real density against a raw read
// of its grid files on the same threads; and the memory the catalogue takes.
bool LargeMapLoads(const TMasterKey& key) {
    TBenchFolder folder;
    std::filesystem::current_path(folder.Path);
    constexpr int Tiles = 50000;
    const std::vector<std::string> paths = WriteLargeMap(Tiles, key);
    const std::size_t threads = FileThreadCount(); // as the load reads them
    std::size_t sink = 0;
    std::size_t held = 0;
    TQuillEncrypt cipher(key);
    const auto raw = [&] { sink += RawReadFiles(paths, threads); };
    const auto load = [&] {
        TTileCatalogue tiles;
        LoadMapIndex(tiles, cipher);
        held = tiles.capacity() * sizeof(MapInfo);
        for (const MapInfo& tile : tiles) {
            held += tile.Cells.HeldBytes();
        }
        sink += tiles.size();
    };
    raw();
    const TPairMs ms = BestPairMs(5, raw, load);
    std::filesystem::current_path("/");
    Detail("%d tiles on %zu threads: raw read of the grid files %.1f ms, LoadMapIndex %.1f ms; "
           "the catalogue holds %.1f MB (%.0f bytes a tile; full grids would be %.0f MB) (%zu)\n",
           Tiles, threads, ms.Baseline, ms.Measured, held / 1e6, double(held) / Tiles,
           Tiles * double(sizeof(TCellGrid)) / 1e6, sink % 7);
    const bool fast = Report("LoadMapIndex of 50,000 tiles of real density / raw read on the same "
                             "threads",
                             ms.Ratio(), 1.3);
    const bool small =
        ReportFigure("catalogue of 50,000 tiles of real density", held / 1e6, "MB", 150);
    return fast && small;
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
    const bool full = Report("LoadMapIndex of 10,000 full grids / raw read", ms.Ratio(), 1.5);
    std::filesystem::current_path("/");
    const bool large = LargeMapLoads(key);
    return full && large ? 0 : 1;
}
