// Timing helpers for the benchmarks: each figure is the best of several
// runs, so a passing disturbance on the machine does not decide it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace mapview::bench {

// The best wall time of runs calls of work, in milliseconds.
inline double BestMs(int runs, const std::function<void()>& work) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

// The best wall times of baseline and measured, in milliseconds. They take
// turns in blocks of runs, so both see the same state of the machine while
// neither is timed straight after the other has upset the caches: the first
// run of a block absorbs that, and the best run counts. More blocks suit
// short runs: this machine's cores slow down for seconds at a time, and
// both sides must be timed on either side of such a spell.
struct TPairMs {
    double Baseline;
    double Measured;
    double Ratio() const { return Measured / Baseline; }
};

inline TPairMs BestPairMs(int runs, const std::function<void()>& baseline,
                          const std::function<void()>& measured, int blocks = 3) {
    const int perBlock = std::max(2, runs / blocks);
    TPairMs best{1e300, 1e300};
    for (int i = 0; i < blocks; ++i) {
        best.Baseline = std::min(best.Baseline, BestMs(perBlock, baseline));
        best.Measured = std::min(best.Measured, BestMs(perBlock, measured));
    }
    return best;
}

// Prints one figure with its goal, and whether it is met.
inline bool Report(const char* what, double ratio, double goal, bool atMost = true) {
    const bool met = atMost ? ratio <= goal : ratio >= goal;
    std::printf("%-58s ratio %7.2f  goal %s %.2f  %s\n", what, ratio, atMost ? "<=" : ">=", goal,
                met ? "met" : "MISSED");
    return met;
}

// Prints an absolute figure with its goal (at most), and whether it is met.
inline bool ReportFigure(const char* what, double value, const char* unit, double goal) {
    const bool met = value <= goal;
    std::printf("%-58s %8.2f %-3s goal <= %g %s  %s\n", what, value, unit, goal, unit,
                met ? "met" : "MISSED");
    return met;
}

// A scratch folder removed at the end.
class TBenchFolder {
public:
    TBenchFolder() {
        Path = std::filesystem::temp_directory_path() /
               ("mapview-bench-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(Path);
    }
    ~TBenchFolder() { std::filesystem::remove_all(Path); }
    std::filesystem::path Path;
};

} // namespace mapview::bench
