// Work spread over threads: the one team that the storage layer, the viewer
// and the builder start for a loop.
#pragma once

#include <cstddef>
#include <functional>

namespace mapview {

// What a team does besides the loop: started, called on each helper thread
// with its place in the team (1 on) before it takes any work; afterRun,
// called on the caller after each run of its own (progress).
struct TTeamHooks {
    std::function<void(std::size_t)> started;
    std::function<void()> afterRun;
};

// Calls body(first, end) for runs of run items of 0 ... count - 1 on up to
// threads threads, the caller among them, each taking the next run when it
// is done; no more threads than there are runs. The first exception stops
// the rest and is thrown again here.
void ForEachRun(std::size_t count, std::size_t threads, std::size_t run,
                const std::function<void(std::size_t, std::size_t)>& body,
                const TTeamHooks& hooks = {});

} // namespace mapview
