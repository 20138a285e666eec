/*
 * Spreads a loop over a short-lived team, with the caller working too, and keeps a longer-lived
 * team whose threads sleep between jobs. The loop's threads share one atomic counter and claim
 * runs from it, so a slow run holds up only the thread that has it. The kept team passes jobs
 * through counters guarded by one mutex, and one condition variable wakes both its threads and
 * whoever waits for them. Its calls must alternate: start, wait, start again.
 */
#include "storage/Threads.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <sched.h>
#include <thread>
#include <vector>

namespace mapview {

int CurrentCore() {
    return sched_getcpu();
}

std::size_t UsableCoreCount() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        // hardware_concurrency may return 0 when it cannot tell, hence the floor of 1.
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
    // With cores 0 to 3 allowed and start 2, the list is 2, 3, 0, 1: k = 3 gives core 1, and k = 4
    // wraps round to core 2.
    CPU_SET(cores[k % cores.size()], &one);
    // Narrowing the set moves the thread at once; widening it again moves
    // nothing until the scheduler has a reason to.
    if (sched_setaffinity(0, sizeof one, &one) == 0) {
        sched_setaffinity(0, sizeof allowed, &allowed);
    }
}

std::size_t FileThreadCount() {
    return std::min<std::size_t>(8, UsableCoreCount());
}

TTeamHooks OneCoreEachHooks() {
    // Read here, on the creating thread, and captured by value; inside the hook it would give the
    // helper's own core.
    const int creator = CurrentCore();
    TTeamHooks hooks;
    hooks.started = [creator](std::size_t k) { MoveToCore(creator, k); };
    return hooks;
}

void ForEachRun(std::size_t count, std::size_t threads, std::size_t run,
                const std::function<void(std::size_t, std::size_t)>& body,
                const TTeamHooks& hooks) {
    std::atomic<std::size_t> next{0};
    std::mutex lock;
    std::exception_ptr failure;
    const auto work = [&](bool caller) {
        try {
            for (std::size_t first; (first = next.fetch_add(run)) < count;) {
                body(first, std::min(first + run, count));
                if (caller && hooks.afterRun) {
                    hooks.afterRun();
                }
            }
        } catch (...) {
            const std::lock_guard<std::mutex> guard(lock);
            if (!failure) {
                failure = std::current_exception();
            }
            // Later claims now get count or more and end their loops; runs already under way still
            // finish.
            next = count;
        }
    };
    // Rounded up: 10 items in runs of 4 make 3 runs, the last of 2 items, so at most 2 helpers
    // join the caller.
    const std::size_t runs = (count + run - 1) / run;
    std::vector<std::thread> helpers;
    for (std::size_t k = 1; k < std::min(threads, runs); ++k) {
        helpers.emplace_back([&work, &hooks, k] {
            if (hooks.started) {
                hooks.started(k);
            }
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

TKeptTeam::~TKeptTeam() {
    // Must come before Quit is set: Serve tests Quit first and would drop runs not yet taken.
    Wait();
    {
        std::lock_guard<std::mutex> guard(Lock);
        Quit = true;
    }
    Changed.notify_all();
    for (std::thread& thread : Threads) {
        thread.join();
    }
}

void TKeptTeam::Start(int count, const std::function<void()>& job) {
    while (static_cast<int>(Threads.size()) < count) {
        Threads.emplace_back([this] { Serve(); });
    }
    {
        std::lock_guard<std::mutex> guard(Lock);
        Job = job;
        // When the team has more threads than count, the surplus stays asleep once Pending reaches
        // 0.
        Pending = count;
        ++Generation;
    }
    Changed.notify_all();
}

void TKeptTeam::Wait() {
    std::unique_lock<std::mutex> guard(Lock);
    Changed.wait(guard, [this] { return Pending == 0 && Running == 0; });
}

void TKeptTeam::Serve() {
    std::uint64_t seen = 0; // the last job this thread ran
    std::unique_lock<std::mutex> guard(Lock);
    for (;;) {
        // Each thread runs a job at most once.
        Changed.wait(guard, [&] { return Quit || (Generation != seen && Pending > 0); });
        if (Quit) {
            return;
        }
        seen = Generation;
        --Pending;
        ++Running;
        guard.unlock();
        Job(); // replaced only by the next Start, after a Wait
        guard.lock();
        --Running;
        Changed.notify_all();
    }
}

} // namespace mapview
