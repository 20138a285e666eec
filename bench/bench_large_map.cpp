// The viewer and the driver on a map of tens of thousands of tiles: the
// 1:10m countries at EPSG:4087, built by mapmake at --unit 1 (about 52,600
// tiles) and at --unit 50 (about 860). Drawing Denmark with maprender as a
// whole process, against reading every grid file of the large map once on
// the same cores; the driver's spatial filter around Denmark with ogr2ogr,
// against the same on the small map plus that read. The read is taken two
// ways: with cat, in parallel processes (xargs -P, as a user would), which
// the goals are set against; and with plain system calls inside this
// process, the floor of any load, for information. Time and peak memory per
// tile give what maps of 10^5 and 10^6 tiles cost to open.
#include "bench/BenchSupport.h"
#include "bench/ProcessRun.h"
#include "bench/RawRead.h"
#include "storage/MapFormat.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace mapview;
using namespace mapview::bench;

namespace {

// The grid files of map's index, in its order.
std::vector<std::string> GridFiles(const std::string& map) {
    std::ifstream index(map + "/map/whole");
    std::vector<std::string> paths;
    for (std::string line; std::getline(index, line);) {
        const std::size_t comma = line.find(',', line.find(',') + 1);
        paths.push_back(map + "/map/" + line.substr(comma + 1) + GridFileSuffix);
    }
    return paths;
}

std::size_t TileCount(const std::string& map) {
    return GridFiles(map).size();
}

} // namespace

int main() {
    TBenchFolder folder;
    const std::string countries = DataPath("demo-data", "10m");
    const std::string large = (folder.Path / "unit1").string();
    const std::string small = (folder.Path / "unit50").string();
    if (countries.empty() ||
        !RunMapmake({"--projection", "EPSG:4087", "--unit", "1", countries, large}).Ok ||
        !RunMapmake({"--projection", "EPSG:4087", "--unit", "50", countries, small}).Ok) {
        std::fprintf(stderr, "bench_large_map: cannot build the maps\n");
        return 1;
    }
    setenv("GDAL_DRIVER_PATH", GDAL_PLUGIN_PATH, 1);
    const std::vector<std::string> grids = GridFiles(large);
    const std::size_t threads = FileThreadCount(); // as the load reads them
    const std::size_t largeTiles = grids.size();
    const std::size_t smallTiles = TileCount(small);
    const std::string image = (folder.Path / "denmark.png").string();
    const std::string gpkg = (folder.Path / "denmark.gpkg").string();

    const auto render = [&](const std::string& map) {
        return Best(
            5, {"--map", map, "--bbox", "7.5,54.4,13.0,57.9", "--size", "800x600", "--out", image},
            MAPRENDER_PATH, [] {});
    };
    const auto filter = [&](const std::string& map) {
        return Best(5,
                    {"-f", "GPKG", gpkg, map, "paths", "-spat", "7.5", "54.4", "13.0", "57.9",
                     "-spat_srs", "EPSG:4326"},
                    "ogr2ogr", [&] { std::filesystem::remove(gpkg); });
    };
    std::size_t sink = RawReadFiles(grids, threads);
    const double rawMs = BestMs(5, [&] { sink += RawReadFiles(grids, threads); });
    const std::string list = (folder.Path / "grids.txt").string();
    {
        std::ofstream out(list);
        for (const std::string& path : grids) {
            out << path << '\n';
        }
    }
    const std::string catRead =
        "xargs -a " + list + " -P " + std::to_string(threads) + " -n 2000 cat > /dev/null";
    const double catMs = BestMs(5, [&] {
        if (std::system(catRead.c_str()) != 0) {
            std::fprintf(stderr, "bench_large_map: the read with cat failed\n");
        }
    });
    const TBuild drawLarge = render(large);
    const TBuild drawSmall = render(small);
    const TBuild filterLarge = filter(large);
    const TBuild filterSmall = filter(small);
    const bool ok = drawLarge.Ok && drawSmall.Ok && filterLarge.Ok && filterSmall.Ok;

    Detail("%zu tiles (and %zu at --unit 50) on %zu threads: every grid file read once with cat "
           "%.0f ms, with system calls in one process %.0f ms (%zu)\n",
           largeTiles, smallTiles, threads, catMs, rawMs, sink % 7);
    Detail("maprender of Denmark at 800 x 600: %.0f ms and %.0f MB on the large map, %.0f ms and "
           "%.0f MB on the small one\n",
           drawLarge.Seconds * 1e3, drawLarge.PeakMb, drawSmall.Seconds * 1e3, drawSmall.PeakMb);
    bool met = Report("maprender of Denmark on 52,600 tiles / parallel cat of their grids",
                      drawLarge.Seconds * 1e3 / catMs, 1.3) &&
               ok;
    ReportValue("maprender of Denmark on 52,600 tiles / in-process read of their grids",
                drawLarge.Seconds * 1e3 / rawMs, "ratio", "information", ok);
    met = ReportFigure("maprender of Denmark on 52,600 tiles, peak memory", drawLarge.PeakMb, "MB",
                       300) &&
          met;
    Detail("ogr2ogr of the paths around Denmark: %.0f ms and %.0f MB on the large map, %.0f ms and "
           "%.0f MB on the small one\n",
           filterLarge.Seconds * 1e3, filterLarge.PeakMb, filterSmall.Seconds * 1e3,
           filterSmall.PeakMb);
    met = Report("ogr2ogr -spat Denmark on 52,600 tiles / (on 860 tiles + parallel cat)",
                 filterLarge.Seconds * 1e3 / (filterSmall.Seconds * 1e3 + catMs), 1.5) &&
          met;
    ReportValue("ogr2ogr -spat Denmark on 52,600 tiles / (on 860 tiles + in-process read)",
                filterLarge.Seconds * 1e3 / (filterSmall.Seconds * 1e3 + rawMs), "ratio",
                "information", ok);
    met = ReportFigure("ogr2ogr -spat Denmark on 52,600 tiles, peak memory", filterLarge.PeakMb,
                       "MB", 300) &&
          met;
    // What a tile costs the drawing, from the two maps' difference.
    const double extraTiles = double(largeTiles) - double(smallTiles);
    const double usPerTile = (drawLarge.Seconds - drawSmall.Seconds) * 1e6 / extraTiles;
    const double kbPerTile = (drawLarge.PeakMb - drawSmall.PeakMb) * 1024 / extraTiles;
    Detail("per tile: %.1f us and %.2f KB; so 10^5 tiles open in %.2f s with %.0f MB, 10^6 in "
           "%.1f s with %.0f MB, on these cores and with a warm cache\n",
           usPerTile, kbPerTile, drawSmall.Seconds + usPerTile * 1e5 / 1e6,
           drawSmall.PeakMb + kbPerTile * 1e5 / 1024, drawSmall.Seconds + usPerTile,
           drawSmall.PeakMb + kbPerTile * 1e6 / 1024);
    ReportValue("maprender, cost of a tile at start", usPerTile, "us", "every run succeeds", ok);
    std::printf("%s\n", met ? "met" : "MISSED");
    return met ? 0 : 1;
}
