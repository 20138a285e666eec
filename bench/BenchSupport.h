// Timing helpers for the benchmarks: each figure is the best of several
// runs, so a passing disturbance on the machine does not decide it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

// Medians over pairs of runs of baseline and measured: of each one's time
// in milliseconds, and of the ratio measured / baseline within a pair. The
// two run back to back, in turn first, so a pair sees one state of the
// machine. For two runs that differ by a few per cent this is steadier than
// comparing best times: this machine's speed changes from one second to
// the next, and a best time is decided by whichever side met the fastest
// moment.
struct TMedianPair {
    double BaselineMs;
    double MeasuredMs;
    double Ratio;
};

inline TMedianPair MedianPair(int pairs, const std::function<void()>& baseline,
                              const std::function<void()>& measured) {
    std::vector<double> baselineMs, measuredMs, ratios;
    for (int i = 0; i < pairs; ++i) {
        double b, m;
        if (i % 2 == 0) {
            b = BestMs(1, baseline);
            m = BestMs(1, measured);
        } else {
            m = BestMs(1, measured);
            b = BestMs(1, baseline);
        }
        baselineMs.push_back(b);
        measuredMs.push_back(m);
        ratios.push_back(m / b);
    }
    const auto median = [](std::vector<double>& values) {
        std::sort(values.begin(), values.end());
        const std::size_t n = values.size();
        return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    };
    return {median(baselineMs), median(measuredMs), median(ratios)};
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
