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

// The core the calling thread runs on, or -1 where that is unknown.
int CurrentCore();

// How many cores the process may run on (its affinity, as taskset sets it),
// at least 1. More threads than this only cost memory and thread starts.
std::size_t UsableCoreCount();

// Moves the calling thread to the k-th of the cores the process may use,
// counted on from core start (k = 0 is start itself, and so on round), and
// then lets it run anywhere again. A thread that a busy thread starts or
// wakes can otherwise share that thread's core for tens of milliseconds
// before the scheduler moves it, even with a core idle: so each thread of a
// team moves itself once, to the core after its creator's by its place in
// the team. Does nothing where the cores are unknown.
void MoveToCore(int start, std::size_t k);

// Hooks that keep each helper of a team on a core of its own, from the
// caller's on.
TTeamHooks OneCoreEachHooks();

// Calls body(first, end) for runs of run items of 0 ... count - 1 on up to
// threads threads, the caller among them, each taking the next run when it
// is done; no more threads than there are runs. The first exception stops
// the rest and is thrown again here.
void ForEachRun(std::size_t count, std::size_t threads, std::size_t run,
                const std::function<void(std::size_t, std::size_t)>& body,
                const TTeamHooks& hooks = {});

} // namespace mapview
