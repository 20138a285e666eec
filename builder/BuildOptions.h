// What a build is asked to make: the settings every way of building a map
// shares (one process, a part of a --part run, the stages of a distributed
// build). The program fills them from its command line; tests fill them
// directly.
#pragma once

#include "builder/SourceReader.h"
#include "storage/Errors.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mapview::make {

struct TBuildOptions {
    TSourceOptions Source;
    double Unit = 100;
    std::optional<TPointD> Origin; // longitude, latitude; none: the data's north-west corner
    std::string KeyFile;           // empty: a new random key
    bool Simplify = false;
    std::size_t Threads = 1;
    int BlockTiles = 4;
    double MergePoints = 0; // 0: every point feature is kept
    // Part.first (from 1) of Part.second: this build makes that share of the
    // map's blocks only.
    std::optional<std::pair<long, long>> Part;
    std::vector<TInput> Inputs; // for a merge, the part folders
    std::string Output;
};

// A build was asked to stop; nothing was written.
class EInterrupted : public EMapError {
public:
    EInterrupted() : EMapError("Interrupted") {}
};

// How a build reports to its caller, and learns that it should stop.
struct TBuildProgress {
    // Progress of a stage; may throw EInterrupted to stop the build.
    TProgressFn Report = [](const char*, std::size_t, std::size_t) {};
    // Asked at the points where stopping is cheap and before anything is
    // published: true stops the build with EInterrupted.
    std::function<bool()> StopRequested = [] { return false; };

    void ThrowIfStopped() const {
        if (StopRequested()) {
            throw EInterrupted();
        }
    }
};

} // namespace mapview::make
