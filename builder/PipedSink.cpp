/*
 * Gathers lines and points into batches on the caller's thread and replays them to the target on a
 * worker thread. Filling is the caller's alone; the queue, the flags and the stored failure are
 * shared under Lock, and Changed wakes both sides. Finish has to come before destruction if
 * everything given is to reach the target.
 */
#include "builder/PipedSink.h"

#include "builder/Cores.h"

#include <utility>

namespace mapview::make {
namespace {

// A batch is large enough that handing it over costs nothing next to
// cutting it, small enough that the batches in flight stay a few megabytes.
constexpr std::size_t HandOverPoints = std::size_t{1} << 16;
// The batch being replayed counts too, since it keeps its place in the queue until done.
constexpr std::size_t MostWaiting = 2;

} // namespace

// Worker is the last member declared, so the lock, queue and flags exist before its thread starts.
TPipedSink::TPipedSink(TGeometrySink& target)
    : Target(target), Worker([this, creator = CurrentCore()] {
          MoveToCore(creator, 1);
          Run();
      }) {}

TPipedSink::~TPipedSink() {
    Stop();
}

void TPipedSink::Line(TLineD&& line) {
    Filling.Size += line.size();
    Filling.Lines.push_back(std::move(line));
    Filling.IsPoint.push_back(false);
    if (Filling.Size >= HandOverPoints) {
        HandOver();
    }
}

void TPipedSink::Point(const TPointD& point) {
    Filling.Size += 1;
    Filling.Points.push_back(point);
    Filling.IsPoint.push_back(true);
    if (Filling.Size >= HandOverPoints) {
        HandOver();
    }
}

void TPipedSink::HandOver() {
    std::unique_lock<std::mutex> guard(Lock);
    Changed.wait(guard, [this] { return Failed || Waiting.size() < MostWaiting; });
    if (!Failed) {
        Waiting.push_back(std::move(Filling));
        Changed.notify_all();
    }
    guard.unlock();
    // A move leaves the old Size standing, so the batch is made anew.
    Filling = TBatch();
    ThrowIfFailed();
}

void TPipedSink::Finish() {
    // Asks for items, not Size: a line without points adds an item but no size.
    if (!Filling.IsPoint.empty()) {
        HandOver();
    }
    {
        std::unique_lock<std::mutex> guard(Lock);
        // After a failure the worker returns and may leave a batch behind, so waiting for an empty
        // queue alone might never end.
        Changed.wait(guard, [this] { return Failed || Waiting.empty(); });
    }
    Stop();
    ThrowIfFailed();
}

void TPipedSink::ThrowIfFailed() {
    const std::lock_guard<std::mutex> guard(Lock);
    if (Failure) {
        // Cleared as it is thrown, so a later Finish does not throw it again; Failed stays set,
        // and further batches are dropped.
        std::rethrow_exception(std::exchange(Failure, nullptr));
    }
}

void TPipedSink::Stop() {
    {
        const std::lock_guard<std::mutex> guard(Lock);
        Closed = true;
        Changed.notify_all();
    }
    // Finish and the destructor both come here; the second time there is nothing to join.
    if (Worker.joinable()) {
        Worker.join();
    }
}

void TPipedSink::Run() {
    for (;;) {
        TBatch batch;
        {
            std::unique_lock<std::mutex> guard(Lock);
            Changed.wait(guard, [this] { return Closed || !Waiting.empty(); });
            // Closed: after Finish nothing waits; without it the caller
            // failed, and what waits is dropped.
            if (Closed || Failed) {
                return;
            }
            // Takes the contents but leaves the entry, so that Finish does not find the queue
            // empty while the target is still at work.
            batch = std::move(Waiting.front());
        }
        try {
            std::size_t line = 0, point = 0;
            for (const bool isPoint : batch.IsPoint) {
                if (isPoint) {
                    Target.Point(batch.Points[point++]);
                } else {
                    Target.Line(std::move(batch.Lines[line++]));
                }
            }
        } catch (...) {
            const std::lock_guard<std::mutex> guard(Lock);
            Failed = true;
            Failure = std::current_exception();
        }
        const std::lock_guard<std::mutex> guard(Lock);
        Waiting.pop_front();
        Changed.notify_all();
    }
}

} // namespace mapview::make
