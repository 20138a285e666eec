// Placing a program's threads on the cores it may use.
#pragma once

#include <cstddef>

namespace mapview::make {

// The core the calling thread runs on, or -1 where that is unknown.
int CurrentCore();

// Moves the calling thread to the k-th of the cores the process may use,
// counted on from core start (k = 0 is start itself, and so on round), and
// then lets it run anywhere again. A thread that a busy thread starts or
// wakes can otherwise share that thread's core for tens of milliseconds
// before the scheduler moves it, even with a core idle: so each thread of a
// team moves itself once, to the core after its creator's by its place in
// the team. Does nothing where the cores are unknown.
void MoveToCore(int start, std::size_t k);

} // namespace mapview::make
