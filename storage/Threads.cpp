#include "storage/Threads.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace mapview {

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
            next = count;
        }
    };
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

} // namespace mapview
