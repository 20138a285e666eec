#include "builder/Cores.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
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

// Runs body(0) ... body(count - 1) on up to threads threads, the caller
// among them, and tick on the caller after each of its own. The first
// exception stops the rest and is thrown again here.
void ParallelFor(std::size_t count, std::size_t threads,
                 const std::function<void(std::size_t)>& body, const std::function<void()>& tick) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::exception_ptr failure;
    const auto work = [&](bool caller) {
        try {
            for (std::size_t k = next++; k < count && !stop; k = next++) {
                body(k);
                if (caller && tick) {
                    tick();
                }
            }
        } catch (...) {
            const std::lock_guard<std::mutex> guard(lock);
            if (!failure) {
                failure = std::current_exception();
            }
            stop = true;
        }
    };
    std::vector<std::thread> helpers;
    const int creator = CurrentCore();
    for (std::size_t t = 1; t < std::min(threads, count); ++t) {
        helpers.emplace_back([&work, t, creator] {
            MoveToCore(creator, t);
            work(false);
        });
    }
    work(true);
    for (std::thread& helper : helpers) {
        helper.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace mapview::make
