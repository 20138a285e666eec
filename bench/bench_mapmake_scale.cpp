// mapmake at scale, each build a whole process with its own peak memory:
// - memory bounded by a block, not by the input: the same density of lines
//   over four regions side by side against one region;
// - a dense tangle in one cell (a GPS left running while parked) costing
//   about linearly: 20,000 vertices against 10,000, and its memory;
// - two threads against one on the four regions (only with two cores).
// Inputs are GeoJSON sequences, which GDAL streams, so the figures are
// mapmake's own.
#include "bench/BenchSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace mapview::bench;

namespace {

struct TBuild {
    bool Ok = false;
    double Seconds = 0;
    double PeakMb = 0;
};

// mapmake with arguments, as its own process: time and peak memory.
TBuild RunMapmake(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{MAPMAKE_PATH, "--quiet"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    TBuild build;
    if (posix_spawn(&child, MAPMAKE_PATH, &actions, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return build;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    build.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    build.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    build.PeakMb = usage.ru_maxrss / 1024.0;
    return build;
}

// The best time and the largest peak of runs builds.
TBuild Best(int runs, const std::vector<std::string>& arguments) {
    TBuild best;
    best.Ok = true;
    best.Seconds = 1e300;
    for (int k = 0; k < runs; ++k) {
        const TBuild build = RunMapmake(arguments);
        best.Ok = best.Ok && build.Ok;
        best.Seconds = std::min(best.Seconds, build.Seconds);
        best.PeakMb = std::max(best.PeakMb, build.PeakMb);
    }
    return best;
}

void WriteLine(std::ofstream& out, const std::vector<std::pair<double, double>>& points) {
    out << R"({"type":"Feature","properties":{},"geometry":{"type":"LineString","coordinates":[)";
    for (std::size_t k = 0; k < points.size(); ++k) {
        // Metres near the equator to degrees: GeoJSON is always WGS 84.
        out << (k ? "," : "") << "[" << points[k].first / 111320 << "," << points[k].second / 110574
            << "]";
    }
    out << "]}}\n";
}

// Random lines of 40 points, each wandering within 3 km, over regions
// squares of 150 km side by side, near the equator.
std::string WriteRegions(const std::filesystem::path& folder, int regions) {
    const std::string path =
        (folder / ("regions-" + std::to_string(regions) + ".geojsons")).string();
    std::ofstream out(path);
    out.precision(12);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> place(0, 150000), step(-150, 150);
    for (int r = 0; r < regions; ++r) {
        for (int line = 0; line < 6000; ++line) {
            double x = r * 160000 + place(random), y = -place(random);
            std::vector<std::pair<double, double>> points;
            for (int k = 0; k < 40; ++k) {
                points.emplace_back(x += step(random), y += step(random));
            }
            WriteLine(out, points);
        }
    }
    return path;
}

// One line of count points jumping about inside a 25 m square.
std::string WriteTangle(const std::filesystem::path& folder, int count) {
    const std::string path = (folder / ("tangle-" + std::to_string(count) + ".geojsons")).string();
    std::ofstream out(path);
    out.precision(12);
    std::mt19937 random(11);
    std::uniform_real_distribution<double> place(0, 25);
    std::vector<std::pair<double, double>> points;
    for (int k = 0; k < count; ++k) {
        points.emplace_back(1000 + place(random), -1000 - place(random));
    }
    WriteLine(out, points);
    return path;
}

std::vector<std::string> Frame(const char* unit) {
    return {"--input-crs", "EPSG:3857", "--projection", "EPSG:3857",
            "--unit",      unit,        "--origin",     "0,0"};
}

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

int main() {
    TBenchFolder folder;
    const auto out = [&](const char* name) { return (folder.Path / name).string(); };
    bool met = true;

    const std::string one = WriteRegions(folder.Path, 1);
    const std::string four = WriteRegions(folder.Path, 4);
    const TBuild oneRegion = Best(3, With(Frame("1"), {one, out("one")}));
    const TBuild fourRegions = Best(3, With(Frame("1"), {four, out("four")}));
    std::printf("lines over 1 region: %.2f s, %.0f MB; over 4 regions: %.2f s, %.0f MB\n",
                oneRegion.Seconds, oneRegion.PeakMb, fourRegions.Seconds, fourRegions.PeakMb);
    met = oneRegion.Ok && fourRegions.Ok && met;
    met = Report("peak memory, 4 regions / 1 region", fourRegions.PeakMb / oneRegion.PeakMb, 1.4) &&
          met;

    const TBuild tangle10 =
        Best(3, With(Frame("0.1"), {WriteTangle(folder.Path, 10000), out("tangle10")}));
    const TBuild tangle20 =
        Best(3, With(Frame("0.1"), {WriteTangle(folder.Path, 20000), out("tangle20")}));
    std::printf("tangle in a 25 m square at 0.1 m a unit: 10k vertices %.2f s, %.0f MB; "
                "20k vertices %.2f s, %.0f MB\n",
                tangle10.Seconds, tangle10.PeakMb, tangle20.Seconds, tangle20.PeakMb);
    met = tangle10.Ok && tangle20.Ok && met;
    met =
        Report("tangle time, 20k / 10k vertices", tangle20.Seconds / tangle10.Seconds, 2.5) && met;
    met = ReportFigure("tangle of 20k vertices, peak memory", tangle20.PeakMb, "MB", 300) && met;

    if (std::thread::hardware_concurrency() >= 2) {
        const TBuild single = Best(3, With(Frame("1"), {"--threads", "1", four, out("t1")}));
        const TBuild twin = Best(3, With(Frame("1"), {"--threads", "2", four, out("t2")}));
        std::printf("4 regions on 1 thread %.2f s, on 2 threads %.2f s\n", single.Seconds,
                    twin.Seconds);
        met = single.Ok && twin.Ok && met;
        met = Report("time, 2 threads / 1 thread", twin.Seconds / single.Seconds, 0.6) && met;
    } else {
        std::printf("one core: the thread goal is not measured\n");
    }
    std::printf("%s\n", met ? "met" : "MISSED");
    return met ? 0 : 1;
}
