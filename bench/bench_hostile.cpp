// What hostile inputs cost: the peak memory of the viewer's start-up load
// for an index of 400,000 lines that name no files and for a sparse 3 GB
// grid file, each against the load of a one-tile map in the same kind of
// process, mapmake's time on 20,000 identical lines against 2,000, its
// peak memory on a small input at --threads 1024 against --threads 1, and
// its peak memory on one polygon of 10 M vertices in degrees against
// ogr2ogr's copy of the same file.
#include "bench/BenchSupport.h"
#include "bench/ProcessRun.h"
#include "mapwrite/MapWriter.h"
#include "storage/MapKeySetting.h"
#include "storage/TileCatalogue.h"

#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs each load in a forked child and each mapmake call in a spawned process, so that a figure
// belongs to one process alone. The one-tile load comes first, since the two hostile loads are
// reported as memory above it. The maps and inputs are written into one scratch folder by the
// parent before the child that reads them starts.
extern char** environ;

using namespace mapview;
using namespace mapview::bench;

namespace {

const TMasterKey Key = {1, 1, 2, 3, 5, 8, 13, 21};

// The peak resident memory, in MiB, of a fresh process that loads the map
// in folder as the viewer does at start-up.
double LoadPeakMb(const std::filesystem::path& folder) {
    // The child starts with the pages it shares with this process, which count in its peak, so a
    // single figure means little until the one-tile load is taken from it.
    const pid_t child = ::fork();
    if (child == 0) {
        // LoadMapIndex takes no folder and works from the current one. Changing it in the child
        // leaves the parent's as it was.
        std::filesystem::current_path(folder);
        TQuillEncrypt cipher(ReadMasterKeySetting());
        TTileCatalogue tiles;
        try {
            LoadMapIndex(tiles, cipher);
        } catch (const std::exception&) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    // Linux gives ru_maxrss in KiB, hence the division. A child that did not end with 0 yields 1e9
    // in place of a measurement.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss / 1024.0 : 1e9;
}

std::filesystem::path OneTileMap(const std::filesystem::path& folder) {
    TTileContent tile;
    tile.Name = "t";
    tile.Cells[0][0] = {{10, 10, 0}};
    WriteMapFolder(folder.string(), {tile}, Key);
    WriteSettingsFile(folder.string(), Key);
    return folder;
}

void WriteIdenticalLines(const std::filesystem::path& path, int count) {
    std::ofstream out(path);
    out << R"({"type":"FeatureCollection","crs":{"type":"name","properties":{"name":"EPSG:3857"}},)"
        << R"("features":[)";
    for (int k = 0; k < count; ++k) {
        // The comma goes before each feature but the first, as JSON allows none after the last.
        out << (k ? "," : "")
            << R"({"type":"Feature","properties":{},"geometry":{"type":"LineString",)"
            << R"("coordinates":[[0,0],[5000,-3000],[9000,-100]]}})";
    }
    out << "]}\n";
}

double MapmakeMs(const std::filesystem::path& input, const std::filesystem::path& output) {
    return BestMs(3, [&] {
        // Both inputs build into the same folder, so each run clears what the last one left; the
        // clearing is inside the timed body.
        std::filesystem::remove_all(output);
        // argv only borrows these strings' characters, so both must outlive the spawn.
        const std::string in = input.string(), out = output.string();
        const char* argv[] = {MAPMAKE_PATH, "--quiet",  "--unit",    "1",    "--origin",
                              "0,0",        in.c_str(), out.c_str(), nullptr};
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        posix_spawn(&pid, MAPMAKE_PATH, &quiet, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&quiet);
        int status = 0;
        ::waitpid(pid, &status, 0);
    });
}

// count short lines at random places (seeded) as GeoJSON in degrees.
void WriteScatteredLines(const std::filesystem::path& path, int count) {
    std::ofstream out(path);
    out << R"({"type":"FeatureCollection","features":[)";
    std::uint64_t state = 2;
    const auto next = [&state] { // 0 to 1, from a 64-bit LCG
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return double(state >> 11) / double(1ull << 53);
    };
    for (int k = 0; k < count; ++k) {
        const double x = -10 + 20 * next(), y = 40 + 10 * next();
        out << (k ? "," : "")
            << R"({"type":"Feature","properties":{},"geometry":{"type":"LineString",)"
            << R"("coordinates":[[)" << x << "," << y << "],[" << x + 0.001 << "," << y + 0.001
            << "]]}}";
    }
    out << "]}\n";
}

// One polygon of vertices points round a circle of about 1 degree, its
// radius wavering, as GeoJSON in degrees.
void WriteLargePolygon(const std::filesystem::path& path, int vertices) {
    std::ofstream out(path);
    out.precision(9);
    out << R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},)"
        << R"("geometry":{"type":"Polygon","coordinates":[[)";
    for (int k = 0; k <= vertices; ++k) {
        const double a = 2 * 3.141592653589793 * (k % vertices) / vertices;
        const double r = 1 + 0.05 * std::sin(a * 997) + 0.01 * std::sin(a * 7919);
        out << (k ? "," : "") << "[" << 10 + r * std::cos(a) << "," << 45 + r * std::sin(a) << "]";
    }
    out << "]]}}]}\n";
}

} // namespace

int main() {
    TBenchFolder folder;
    bool met = true;

    const double floorMb = LoadPeakMb(OneTileMap(folder.Path / "one"));

    const auto empty = folder.Path / "empty";
    std::filesystem::create_directories(empty / "map");
    {
        std::ofstream index(empty / "map" / "whole");
        for (int k = 0; k < 400000; ++k) {
            index << "0,0,none" << k << "\n";
        }
    }
    const double emptyMb = LoadPeakMb(empty);

    const auto sparse = OneTileMap(folder.Path / "sparse");
    std::filesystem::resize_file(sparse / GridFilePath("t"), std::uintmax_t{3} << 30);
    const double sparseMb = LoadPeakMb(sparse);

    Detail("start-up load, peak memory: one-tile map %.1f MiB, 400,000 lines naming no files "
           "%.1f MiB, a sparse 3 GB grid %.1f MiB\n",
           floorMb, emptyMb, sparseMb);
    met &=
        ReportFigure("400,000 empty lines, above the one-tile load", emptyMb - floorMb, "MiB", 64);
    met &= ReportFigure("sparse 3 GB grid, above the one-tile load", sparseMb - floorMb, "MiB", 4);

    WriteIdenticalLines(folder.Path / "2000.geojson", 2000);
    WriteIdenticalLines(folder.Path / "20000.geojson", 20000);
    const double few = MapmakeMs(folder.Path / "2000.geojson", folder.Path / "out");
    const double many = MapmakeMs(folder.Path / "20000.geojson", folder.Path / "out");
    Detail("mapmake on identical lines: 2,000 in %.0f ms, 20,000 in %.0f ms\n", few, many);
    met &= Report("mapmake, 20,000 identical lines / 2,000", many / few, 3);

    // A 0.5 MB FlatGeobuf: threads past the cores must not cost memory.
    WriteScatteredLines(folder.Path / "small.geojson", 4000);
    const std::string small = (folder.Path / "small.fgb").string();
    const bool converted =
        Run("ogr2ogr", {"-f", "FlatGeobuf", small, (folder.Path / "small.geojson").string()}).Ok;
    const std::string out = (folder.Path / "out").string();
    const auto threadsPeak = [&](const char* threads) {
        return Best(3,
                    {"--quiet", "--projection", "EPSG:3857", "--unit", "10", "--threads", threads,
                     small, out},
                    MAPMAKE_PATH, [&] { std::filesystem::remove_all(out); });
    };
    const TBuild one = threadsPeak("1"), most = threadsPeak("1024");
    Detail("mapmake on a 0.5 MB FlatGeobuf, peak memory: --threads 1 %.0f MB, --threads 1024 "
           "%.0f MB\n",
           one.PeakMb, most.PeakMb);
    met &= Report("mapmake peak memory, --threads 1024 / 1 on a small input",
                  converted && one.Ok && most.Ok ? most.PeakMb / one.PeakMb : 1e9, 2);

    // One polygon of 10 M vertices, carried from degrees into Web Mercator.
    WriteLargePolygon(folder.Path / "polygon.geojson", 10000000);
    const std::string polygon = (folder.Path / "polygon.fgb").string();
    const bool written =
        Run("ogr2ogr", {"--config", "OGR_GEOJSON_MAX_OBJ_SIZE", "0", "-f", "FlatGeobuf", polygon,
                        (folder.Path / "polygon.geojson").string()})
            .Ok;
    std::filesystem::remove(folder.Path / "polygon.geojson");
    const std::string copy = (folder.Path / "copy.fgb").string();
    const TBuild copied = Best(2, {"-f", "FlatGeobuf", copy, polygon}, "ogr2ogr",
                               [&] { std::filesystem::remove(copy); });
    const TBuild built =
        Best(2, {"--quiet", "--projection", "EPSG:3857", "--unit", "10", polygon, out},
             MAPMAKE_PATH, [&] { std::filesystem::remove_all(out); });
    Detail("one polygon of 10 M vertices, peak memory: mapmake %.0f MB (%.2f s), ogr2ogr's copy "
           "%.0f MB (%.2f s)\n",
           built.PeakMb, built.Seconds, copied.PeakMb, copied.Seconds);
    met &= Report("mapmake peak memory / ogr2ogr's copy, one 10 M-vertex polygon",
                  written && built.Ok && copied.Ok ? built.PeakMb / copied.PeakMb : 1e9, 1.3);
    return met ? 0 : 1;
}
