// Running a loop on the cores the program may use.
#pragma once

#include "storage/Threads.h"

#include <cstddef>
#include <functional>

namespace mapview::make {

// The placing of threads is the storage layer's, shared with the viewer.
using mapview::CurrentCore;
using mapview::MoveToCore;
using mapview::UsableCoreCount;

// Runs body(0) ... body(count - 1) on up to threads threads, the caller
// among them, each helper on a core of its own, and tick (when set) on the
// caller after each of its own. The first exception stops the rest and is
// thrown again here.
void ParallelFor(std::size_t count, std::size_t threads,
                 const std::function<void(std::size_t)>& body, const std::function<void()>& tick);

} // namespace mapview::make
