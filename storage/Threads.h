// Work spread over threads: the one team that the storage layer, the viewer
// and the builder start for a loop, the placing of its threads on cores, and
// a team kept between runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mapview {

// What a team does besides the loop: started, called on each helper thread
// with its place in the team (1 on) before it takes any work; afterRun,
// called on the caller after each run of its own (progress).
struct TTeamHooks {
    std::function<void(std::size_t)> started;
    std::function<void()> afterRun;
};

// The core the calling thread runs on, or -1 where that is unknown.
int CurrentCore();

// How many cores the process may run on (its affinity, as taskset sets it),
// at least 1. More threads than this only cost memory and thread starts.
std::size_t UsableCoreCount();

// Moves the calling thread to the k-th of the cores the process may use,
// counted on from core start (k = 0 is start itself, and so on round), and
// then lets it run anywhere again. A thread that a busy thread starts or
// wakes can otherwise share that thread's core for tens of milliseconds
// before the scheduler moves it, even with a core idle: so each thread of a
// team moves itself once, to the core after its creator's by its place in
// the team. Does nothing where the cores are unknown.
void MoveToCore(int start, std::size_t k);

// The threads for many small file operations (reading a map's grids,
// checking its tiles, removing folders of files): as many as the cores the
// process may use, at most 8, past which the file system gives no more.
std::size_t FileThreadCount();

// Hooks that keep each helper of a team on a core of its own, from the
// caller's on.
TTeamHooks OneCoreEachHooks();

// Calls body(first, end) for runs of run items of 0 ... count - 1 on up to
// threads threads, the caller among them, each taking the next run when it
// is done; no more threads than there are runs. The first exception stops
// the rest and is thrown again here.
void ForEachRun(std::size_t count, std::size_t threads, std::size_t run,
                const std::function<void(std::size_t, std::size_t)>& body,
                const TTeamHooks& hooks = {});

// A team whose threads are kept from one run to the next, for work that
// runs often and briefly (the viewer's drawings): starting and ending
// threads for every run costs time, and each new thread's first allocations spread
// the process's memory over glibc's per-thread arenas a little more every
// time; threads that stay avoid both.
class TKeptTeam {
public:
    TKeptTeam() = default;
    // Waits for a job still running, then ends the threads.
    ~TKeptTeam();
    TKeptTeam(const TKeptTeam&) = delete;
    TKeptTeam& operator=(const TKeptTeam&) = delete;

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
