#include "builder/Cores.h"

#include "storage/Threads.h"

#include <algorithm>
#include <functional>
#include <sched.h>
#include <thread>
#include <vector>

namespace mapview::make {

int CurrentCore() {
    return sched_getcpu();
}

std::size_t UsableCoreCount() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return std::max(1u, std::thread::hardware_concurrency());
    }
    return static_cast<std::size_t>(std::max(1, CPU_COUNT(&allowed)));
}

void MoveToCore(int start, std::size_t k) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (start < 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return;
    }
    std::vector<int> cores; // from start on, then round
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET((start + c) % CPU_SETSIZE, &allowed)) {
            cores.push_back((start + c) % CPU_SETSIZE);
        }
    }
    if (cores.size() < 2) {
        return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cores[k % cores.size()], &one);
    // Narrowing the set moves the thread at once; widening it again moves
    // nothing until the scheduler has a reason to.
    if (sched_setaffinity(0, sizeof one, &one) == 0) {
        sched_setaffinity(0, sizeof allowed, &allowed);
    }
}

void ParallelFor(std::size_t count, std::size_t threads,
                 const std::function<void(std::size_t)>& body, const std::function<void()>& tick) {
    const int creator = CurrentCore();
    TTeamHooks hooks;
    hooks.started = [creator](std::size_t k) { MoveToCore(creator, k); };
    hooks.afterRun = tick;
    ForEachRun(
        count, threads, 1, [&body](std::size_t first, std::size_t) { body(first); }, hooks);
}

} // namespace mapview::make
