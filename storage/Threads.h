// Work spread over threads, for the few places below the viewer and the
// builder that use them.
#pragma once

#include <cstddef>
#include <functional>

namespace mapview {

// Calls body(first, end) for runs of run items of 0 ... count - 1 on up to
// threads threads, the caller among them, each taking the next run when it
// is done. The first exception stops the rest and is thrown again here.
void ForEachRun(std::size_t count, std::size_t threads, std::size_t run,
                const std::function<void(std::size_t, std::size_t)>& body);

} // namespace mapview
