// Timing helpers for the benchmarks: each figure is the best of several
// runs, so a passing disturbance on the machine does not decide it.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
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

// Every figure is printed and, when MAPVIEW_BENCH_JSON names a file, also
// appended to it as one JSON line: the benchmark, the figure, its value and
// unit, the goal, whether it is met, and the details printed before it.
// scripts/bench collects these lines and makes docs/performance.md from them.
namespace detail {

// The details printed since the last figure's, or else that figure's: the
// figures reported one after another share the details before them.
inline std::string& Pending() {
    static std::string text;
    return text;
}

inline bool& Reported() {
    static bool reported = false;
    return reported;
}

inline std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

inline void Record(const char* what, double value, const char* unit, const std::string& goal,
                   bool met) {
    const char* path = std::getenv("MAPVIEW_BENCH_JSON");
    if (path != nullptr && *path != '\0') {
        if (FILE* out = std::fopen(path, "a")) {
            char number[64];
            std::snprintf(number, sizeof number, "%.6g", std::isfinite(value) ? value : -1.0);
            std::fprintf(out,
                         "{\"bench\": %s, \"figure\": %s, \"value\": %s, \"unit\": %s, "
                         "\"goal\": %s, \"met\": %s, \"detail\": %s}\n",
                         JsonString(program_invocation_short_name).c_str(),
                         JsonString(what).c_str(), number, JsonString(unit).c_str(),
                         JsonString(goal).c_str(), met ? "true" : "false",
                         JsonString(Pending()).c_str());
            std::fclose(out);
        }
    }
    Reported() = true;
}

} // namespace detail

// Prints a line of what the next figure is made of (times, sizes, the
// baseline's figure), and keeps it for that figure's record.
inline void Detail(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void Detail(const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::fputs(text, stdout);
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) {
        line.pop_back();
    }
    std::string& pending = detail::Pending();
    if (std::exchange(detail::Reported(), false)) {
        pending.clear();
    }
    pending += (pending.empty() ? "" : "; ") + line;
}

// Prints one figure with its goal, and whether it is met.
inline bool Report(const char* what, double ratio, double goal, bool atMost = true) {
    const bool met = atMost ? ratio <= goal : ratio >= goal;
    std::printf("%-58s ratio %7.2f  goal %s %.2f  %s\n", what, ratio, atMost ? "<=" : ">=", goal,
                met ? "met" : "MISSED");
    char goalText[64];
    std::snprintf(goalText, sizeof goalText, "%s %g", atMost ? "at most" : "at least", goal);
    detail::Record(what, ratio, "ratio", goalText, met);
    return met;
}

// Prints an absolute figure with its goal (at most), and whether it is met.
inline bool ReportFigure(const char* what, double value, const char* unit, double goal) {
    const bool met = value <= goal;
    std::printf("%-58s %8.2f %-3s goal <= %g %s  %s\n", what, value, unit, goal, unit,
                met ? "met" : "MISSED");
    char goalText[64];
    std::snprintf(goalText, sizeof goalText, "at most %g %s", goal, unit);
    detail::Record(what, value, unit, goalText, met);
    return met;
}

// Prints a figure that has no goal, only a condition (say, that every run
// succeeded), and whether that holds.
inline bool ReportValue(const char* what, double value, const char* unit, const char* condition,
                        bool holds) {
    std::printf("%-58s %8.2f %-3s %s  %s\n", what, value, unit, condition,
                holds ? "met" : "MISSED");
    detail::Record(what, value, unit, condition, holds);
    return holds;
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
