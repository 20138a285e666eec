// Placing a program's threads on the cores it may use, and running a loop
// on them.
#pragma once

#include <cstddef>
#include <functional>

namespace mapview::make {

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

// Runs body(0) ... body(count - 1) on up to threads threads, the caller
// among them, each helper on a core of its own, and tick (when set) on the
// caller after each of its own. The first exception stops the rest and is
// thrown again here.
void ParallelFor(std::size_t count, std::size_t threads,
                 const std::function<void(std::size_t)>& body, const std::function<void()>& tick);

} // namespace mapview::make
