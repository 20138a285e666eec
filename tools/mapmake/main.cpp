// mapmake: builds a map folder for the viewer from vector GIS data.
//
//   mapmake [options] INPUT... OUTPUT_FOLDER
//
// Exit status 0 on success, 1 when the build fails, 2 for a wrong command
// line, 130 when interrupted. Nothing is left behind unless it succeeds.
#include "builder/BuildOptions.h"
#include "builder/MapBuild.h"
#include "builder/SourceReader.h"
#include "builder/Stages.h"
#include "cli/ProgramCommandLine.h"
#include "storage/Errors.h"
#include "storage/MapKeySetting.h"
#include "tools/mapmake/CommandLine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace mapview::make {
namespace {

std::atomic<bool> InterruptRequested{false};

extern "C" void OnInterrupt(int) {
    InterruptRequested = true;
}

// Progress on standard error: one line rewritten in place on a terminal,
// one line per finished stage otherwise. Also where an interrupt is noticed.
class TTerminalProgress {
public:
    explicit TTerminalProgress(bool quiet) : Quiet(quiet), Terminal(::isatty(2) != 0) {}

    void Update(const char* stage, std::size_t done, std::size_t total) {
        if (InterruptRequested) {
            throw EInterrupted();
        }
        if (Quiet) {
            return;
        }
        if (Stage != stage) {
            Finish();
            Stage = stage;
        }
        Done = done;
        Total = total;
        const auto now = std::chrono::steady_clock::now();
        if (Terminal && now - LastShown > std::chrono::milliseconds(100)) {
            LastShown = now;
            std::fprintf(stderr, "\r%s", Line().c_str());
            std::fflush(stderr);
        }
    }

    void Finish() {
        if (Quiet || Stage.empty()) {
            return;
        }
        std::fprintf(stderr, "%s%s\n", Terminal ? "\r" : "", Line().c_str());
        Stage.clear();
    }

private:
    // "stage 45% (450/1000)" when the total is known, as GIS tools show it.
    std::string Line() const {
        std::string line = "mapmake: " + Stage + " ";
        if (Total > 0) {
            line += std::to_string(std::min<std::size_t>(100, Done * 100 / Total)) + "% (" +
                    std::to_string(Done) + "/" + std::to_string(Total) + ")";
        } else {
            line += std::to_string(Done);
        }
        return line + "   ";
    }

    bool Quiet;
    bool Terminal;
    std::string Stage;
    std::size_t Done = 0;
    std::size_t Total = 0;
    std::chrono::steady_clock::time_point LastShown{};
};

// The summary line of a build, after "mapmake: wrote OUTPUT".
void PrintSummary(const TBuildOptions& options, const TBuildReport& report);

int Run(const TOptions& options) {
    TTerminalProgress progress(options.Quiet);
    TBuildProgress callbacks;
    callbacks.Report = [&progress](const char* stage, std::size_t done, std::size_t total) {
        progress.Update(stage, done, total);
    };
    callbacks.StopRequested = [] { return InterruptRequested.load(); };
    try {
        if (options.Merge) {
            std::vector<std::string> parts;
            for (const TInput& part : options.Build.Inputs) {
                parts.push_back(part.Path);
            }
            const TMergeReport merged = MergeParts(parts, options.Build.Output, callbacks);
            progress.Finish();
            std::cout << "mapmake: wrote " << options.Build.Output << ": " << merged.Parts
                      << " parts joined, " << merged.Tiles << " tiles" << std::endl;
        } else if (options.Stage == TOptions::TStage::Read) {
            RunReadTask(options.Build, options.Work, options.Task, options.Tasks, callbacks);
            progress.Finish();
            std::cout << "mapmake: read task " << options.Task << " of " << options.Tasks << " done"
                      << std::endl;
        } else if (options.Stage == TOptions::TStage::Build) {
            const TBuildTaskRecord built =
                RunBuildTask(options.Build, options.Work, options.Task, options.Tasks, callbacks);
            progress.Finish();
            std::cout << "mapmake: build task " << options.Task << " of " << options.Tasks
                      << " done: " << built.Stats.Tiles << " tiles, " << built.Stats.Cells
                      << " cells, " << built.Stats.Points << " points" << std::endl;
        } else if (options.Stage == TOptions::TStage::Commit) {
            const TBuildReport report = CommitTasks(options.Build, options.Work, callbacks);
            progress.Finish();
            PrintSummary(options.Build, report);
        } else {
            const TBuildReport report = BuildMap(options.Build, callbacks);
            progress.Finish();
            PrintSummary(options.Build, report);
        }
        return 0;
    } catch (...) {
        progress.Finish(); // the error goes on a line of its own
        throw;
    }
}

// A position that needs this many tiles is named in the summary.
constexpr std::size_t CrowdedTiles = 16;

// "12.35E" or "3.10S": degrees as a summary line gives them.
std::string DegreesText(double degrees, const char* positive, const char* negative) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f%s", std::abs(degrees),
                  degrees < 0 ? negative : positive);
    return text;
}

// A size as people read it: "512 bytes", "16.5 kB", "1.4 GB" (powers of 1000).
std::string SizeText(std::uint64_t bytes) {
    if (bytes < 1000) {
        return std::to_string(bytes) + " bytes";
    }
    const char* const units[] = {"kB", "MB", "GB", "TB"};
    double size = double(bytes) / 1000;
    std::size_t unit = 0;
    for (; size >= 999.95 && unit + 1 < std::size(units); ++unit) {
        size /= 1000;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", size, units[unit]);
    return text;
}

// The bytes of the inputs, where every one is a file; 0 when any is not.
std::uint64_t InputBytes(const TBuildOptions& options) {
    std::uint64_t bytes = 0;
    for (const TInput& input : options.Inputs) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(input.Path, error)) {
            return 0;
        }
        bytes += std::filesystem::file_size(input.Path, error);
    }
    return bytes;
}

// A map this many times its input, and of at least this size, is warned of:
// a unit far finer than the data needs makes tiles by the ten thousand.
constexpr std::uint64_t LargeMapFactor = 20;
constexpr std::uint64_t LargeMapBytes = std::uint64_t{100} * 1000 * 1000;

// Whether the written map's start view holds data; true when that cannot
// be told (the map is written, and the note is only a hint).
bool StartViewShowsData(const std::string& output) {
    try {
        return StartViewHoldsData(output);
    } catch (const std::exception&) {
        return true;
    }
}

void PrintSummary(const TBuildOptions& options, const TBuildReport& report) {
    const TBuildStats& stats = report.Stats;
    const TReadTarget& read = report.Read;
    std::cout << "mapmake: wrote " << options.Output;
    if (options.Part) {
        std::cout << " (part " << options.Part->first << " of " << options.Part->second << ")";
    }
    std::cout << ": " << stats.Tiles << " tiles (" << stats.Layers << " of them layers), "
              << stats.Cells << " cells, " << stats.Points << " points, " << SizeText(report.Bytes);
    if (options.Simplify) {
        std::cout << "; " << stats.SimplifiedCells << " cells simplified";
    }
    if (options.MergePoints > 0) {
        std::cout << "; " << stats.MergedPoints << " point features merged";
    } else if (stats.MergedPoints > 0) {
        std::cout << "; " << stats.MergedPoints
                  << " point features on the map point of another, stored once (a smaller "
                     "--unit keeps them apart)";
    }
    if (!stats.Fullest.empty() && stats.Fullest.front().Tiles >= CrowdedTiles) {
        std::cout << "; most tiles at a position:";
        const char* separator = " ";
        for (std::size_t k = 0; k < stats.Fullest.size(); ++k) {
            const TFullPosition& position = stats.Fullest[k];
            if (position.Tiles < CrowdedTiles) {
                break;
            }
            std::cout << separator << position.Tiles << " at t" << position.Column << "_"
                      << position.Row;
            if (k < report.FullestWhere.size() && report.FullestWhere[k]) {
                const TPointD& where = *report.FullestWhere[k];
                std::cout << " (" << DegreesText(where.X, "E", "W") << " "
                          << DegreesText(where.Y, "N", "S") << ")";
            }
            separator = ", ";
        }
        // --merge-points changes nothing where no point feature was read.
        std::cout << " (a smaller --unit spreads their cells"
                  << (read.PointFeatures > 0 ? ", --merge-points joins near point features" : "")
                  << ")";
    }
    if (!options.Part && !StartViewShowsData(options.Output)) {
        // The viewer and maprender would first draw an empty picture.
        std::cout << "; the start view (the viewer's first drawing) shows nothing";
        if (!report.FullestWhere.empty() && report.FullestWhere.front()) {
            const TPointD& where = *report.FullestWhere.front();
            char origin[64];
            std::snprintf(origin, sizeof origin, "%.2f,%.2f", where.X, where.Y);
            std::cout << ": --origin " << origin << " starts it at the fullest place";
        } else {
            std::cout << ": --origin LON,LAT starts it where the data is";
        }
        // Data that starts within 5 degrees of the 180th meridian most likely
        // runs across it,
        // and so spans the globe (the Aleutians, Fiji, Chukotka).
        if (read.DroppedEdges > 0 || (report.OriginWhere && report.OriginWhere->X < -175)) {
            std::cout << "; for data across 180 degrees, a projection whose seam misses it, "
                         "such as +proj=merc +lon_0=-100, keeps it together";
        }
    }
    if (read.ClippedFeatures > 0) {
        std::cout << "; " << read.ClippedFeatures
                  << " features clipped to the projection's area of use";
    }
    if (read.DroppedEdges > 0) {
        std::cout << "; " << read.DroppedEdges
                  << " edges along or across the 180th meridian or along a pole left out";
    }
    for (const auto& [type, count] : read.LeftOut) {
        std::cout << "; " << count << " " << type
                  << " geometries left out (the map cannot draw them)";
    }
    std::cout << std::endl;
    const std::uint64_t input = InputBytes(options);
    if (input > 0 && report.Bytes >= LargeMapBytes && report.Bytes > LargeMapFactor * input) {
        std::cerr << "mapmake: warning: the map (" << SizeText(report.Bytes) << ") is "
                  << report.Bytes / input << " times the size of its input (" << SizeText(input)
                  << "); a larger --unit makes fewer, fuller tiles" << std::endl;
    }
}

} // namespace
} // namespace mapview::make

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MAPMAKE_CHECKS_LEAKS 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define MAPMAKE_CHECKS_LEAKS 1
#endif

// Ends the process once everything it made is written, closed and flushed:
// without freeing, one block at a time, what the threads' caches and the
// libraries still hold, as the system frees it all at once. A build with
// the leak checker ends as usual, so that the checker runs.
[[noreturn]] void EndWithoutTeardown(int status) {
#ifdef MAPMAKE_CHECKS_LEAKS
    std::exit(status);
#else
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
#endif
}

} // namespace

int main(int argc, char** argv) {
    using namespace mapview::make;
    mapview::KeepKeyOutOfCoreDumps();
    // The first Ctrl-C stops the build at the next step and cleans up; a
    // second one ends mapmake at once, also while GDAL is busy opening an
    // input (the next build removes what is left).
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr); // the terminal closed

    const int status = mapview::RunProgram("mapmake", [&] {
        try {
            return Run(ParseCommandLine(argc, argv));
        } catch (const EUsage& error) {
            std::cerr << "mapmake: " << mapview::ErrorText(error.what())
                      << "\nTry 'mapmake --help'.\n";
            return mapview::ExitUsage;
        } catch (const EInterrupted&) {
            std::cerr << "\nmapmake: interrupted; nothing was written\n";
            return 130;
        }
    });
    ShutDownGdal();
    EndWithoutTeardown(status);
}
