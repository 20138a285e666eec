/*
 * ForEachRun is asked for runs of one index, so the wrapped body needs only a run's first index;
 * tick becomes the team's afterRun hook.
 */
#include "builder/Cores.h"

#include "storage/Threads.h"

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

namespace mapview::make {

void ParallelFor(std::size_t count, std::size_t threads,
                 const std::function<void(std::size_t)>& body, const std::function<void()>& tick) {
    TTeamHooks hooks = OneCoreEachHooks();
    hooks.afterRun = tick;
    ForEachRun(
        count, threads, 1, [&body](std::size_t first, std::size_t) { body(first); }, hooks);
}

} // namespace mapview::make
