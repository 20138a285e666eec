#include "view/HelperPool.h"

namespace mapview {

THelperPool::~THelperPool() {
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

void THelperPool::Start(int count, const std::function<void()>& job) {
    while (static_cast<int>(Threads.size()) < count) {
        Threads.emplace_back([this] { Serve(); });
    }
    {
        std::lock_guard<std::mutex> guard(Lock);
        Job = job;
        Pending = count;
        ++Generation;
    }
    Changed.notify_all();
}

void THelperPool::Wait() {
    std::unique_lock<std::mutex> guard(Lock);
    Changed.wait(guard, [this] { return Pending == 0 && Running == 0; });
}

void THelperPool::Serve() {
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
