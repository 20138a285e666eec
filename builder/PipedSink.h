// Hands geometry over to another sink that runs on a thread of its own, so
// that reading the input and what follows it (cutting, or writing a scratch
// copy) use two cores.
#pragma once

#include "builder/GeometrySink.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace mapview::make {

// The target sees the same lines and points in the same order as the caller
// gives them, in batches of a bounded number of points; the caller waits
// while two batches are waiting. What the target throws stops it; the
// caller's next call or Finish throws it again, so that the first failure in
// the order of the input is the one reported.
class TPipedSink final : public TGeometrySink {
public:
    explicit TPipedSink(TGeometrySink& target);
    // Without Finish (the caller failed), what is waiting is dropped.
    ~TPipedSink() override;
    TPipedSink(const TPipedSink&) = delete;
    TPipedSink& operator=(const TPipedSink&) = delete;

    void Line(TLineD&& line) override;
    void Point(const TPointD& point) override;

    // Waits until the target has taken everything given; throws what the
    // target threw. Call it also when the caller fails, before reporting
    // the caller's own error: an earlier item's failure comes first.
    void Finish();

private:
    struct TBatch {
        std::vector<TLineD> Lines;
        std::vector<TPointD> Points;
        std::vector<bool> IsPoint; // the order of lines and points
        std::size_t Size = 0;      // points in all
    };

    void HandOver();
    void Run();
    void Stop();
    void ThrowIfFailed();

    TGeometrySink& Target;
    TBatch Filling;
    std::mutex Lock;
    std::condition_variable Changed;
    std::deque<TBatch> Waiting;
    bool Closed = false;
    bool Failed = false;
    std::exception_ptr Failure;
    std::thread Worker;
};

// Calls feed(sink), where sink hands what it is given on to target: through
// a TPipedSink when threads allow a second one, else directly. Throws what
// feed or target threw first in the order of the input.
template <typename Feed>
void FeedThroughThread(TGeometrySink& target, std::size_t threads, Feed&& feed) {
    if (threads < 2) {
        feed(target);
        return;
    }
    TPipedSink piped(target);
    try {
        feed(static_cast<TGeometrySink&>(piped));
    } catch (...) {
        piped.Finish(); // what the target failed on came before
        throw;
    }
    piped.Finish();
}

} // namespace mapview::make
