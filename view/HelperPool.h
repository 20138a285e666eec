// Threads kept from one drawing to the next. Starting and ending threads for
// every drawing costs time, and each new thread's first allocations spread
// the process's memory over glibc's per-thread arenas a little more every
// time; threads that stay avoid both.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mapview {

class THelperPool {
public:
    THelperPool() = default;
    // Waits for a job still running, then ends the threads.
    ~THelperPool();
    THelperPool(const THelperPool&) = delete;
    THelperPool& operator=(const THelperPool&) = delete;

    // Runs job once on each of count threads (started at first need) and
    // returns at once. The previous job must have been waited for. Throws
    // std::system_error when a thread cannot be started.
    void Start(int count, const std::function<void()>& job);
    // Returns once every run of the last job has returned.
    void Wait();

private:
    void Serve();

    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::thread> Threads;
    std::function<void()> Job;
    std::uint64_t Generation = 0; // counts the jobs started
    int Pending = 0;              // runs of the job not taken yet
    int Running = 0;              // runs taken and not returned
    bool Quit = false;
};

} // namespace mapview
