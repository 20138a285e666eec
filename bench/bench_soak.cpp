// Soak: 10,000 drawings of the demo-sized map at random scales and origins.
// Once every tile's points are held, memory must stay flat: nothing may grow
// per drawing.
#include "bench/BenchSupport.h"
#include "mapwrite/MapWriter.h"
#include "view/FixedSizeView.h"

#include <fstream>
#include <random>

using namespace mapview;
using namespace mapview::bench;

namespace {

// Resident memory in KiB, from /proc.
long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

} // namespace

int main() {
    TBenchFolder folder;
    const TMasterKey key = {2, 7, 1, 8, 2, 8, 1, 8};
    WriteMapFolder(folder.Path.string(), SyntheticMap(16, 8, 2026), key);
    std::filesystem::current_path(folder.Path);

    TFixedSizeView view(568, 429, key);
    view.LoadMapIndex();
    const std::int32_t wholeMap = (16 * TileSpan + 567) / 568;
    view.SetView(wholeMap, 0, 0);
    view.DrawMap(); // every tile in view: all point files are now held
    const long warm = ResidentKiB();

    std::mt19937 random(7);
    std::uniform_int_distribution<std::int32_t> scale(-50, 2000);
    std::uniform_int_distribution<std::int32_t> origin(-100000, 16 * TileSpan);
    constexpr int Drawings = 10000;
    long halfway = 0;
    const double ms = BestMs(1, [&] {
        for (int i = 0; i < Drawings; ++i) {
            view.SetView(scale(random), origin(random), origin(random) / 2);
            view.DrawMap();
            if (i == Drawings / 2) {
                halfway = ResidentKiB();
            }
        }
    });
    const long end = ResidentKiB();
    Detail("%d drawings in %.1f s; resident memory: %ld KiB warm, %ld KiB halfway, %ld KiB "
           "at the end\n",
           Drawings, ms / 1000, warm, halfway, end);
    // Flat: the second half of the run may not grow memory at all beyond
    // allocator noise (64 KiB).
    const bool flat = ReportFigure("memory growth over the second half of the drawings",
                                   static_cast<double>(end - halfway), "KiB", 64);
    return flat ? 0 : 1;
}
