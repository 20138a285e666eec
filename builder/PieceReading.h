// Reading an input that comes apart into pieces on several threads, each
// thread with a reader of its own: GDAL's readers and PROJ's
// transformations serve one thread at a time.
#pragma once

#include "builder/Cores.h"
#include "builder/SourceReader.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace mapview::make {

// Stops a piece's reading from within, once its work is of no use.
struct TPieceStopped {};

// Adds what a read counted to read.
void AddCounts(TReadTarget& read, const TReadTarget& more);

// The order to read pieces in: the largest first (ties in their order), so
// that the last ones read, which decide how long the other threads wait at
// the end, are small, even where a single feature makes a piece large.
std::vector<std::size_t> LargestFirst(const std::vector<TInput>& pieces);

// Shows the progress of threads reading pieces until they end, on this
// thread, where an interrupt is noticed too: then they are told to stop,
// and the interrupt is thrown once they have.
class TPieceProgress {
public:
    TPieceProgress(std::size_t pieces, std::size_t threads) : Pieces(pieces), Running(threads) {}

    // A piece's reader reports a feature read; throws TPieceStopped when
    // the piece's work is of no use any more.
    void FeatureRead(bool first, std::size_t pieceTotal, bool useless);
    bool Stopped() const { return Stop; }
    void ThreadEnded();
    // Joins threads, reporting meanwhile; should report throw, the threads
    // are stopped and joined first.
    void ShowUntilEnded(std::vector<std::thread>& threads, const TProgressFn& report);

private:
    std::size_t Total() const { return Counted == Pieces ? Known.load() : 0; }

    const std::size_t Pieces;
    std::atomic<std::size_t> Done{0}, Counted{0}, Known{0};
    std::atomic<bool> Stop{false};
    std::mutex Lock;
    std::condition_variable Ended;
    std::size_t Running;
};

// Reads pieces (by their numbers, 0 ... count - 1, largest first) on up to
// threads threads, each thread with a reader of its own from make(),
// calling read(reader, piece, progress) for the next piece it takes;
// returns the readers. This thread reads nothing itself: it shows the
// progress and notices an interrupt. Throws the failure of the first piece
// that failed, which a single reader would have met first.
template <typename Reader, typename Make, typename Read>
std::vector<std::unique_ptr<Reader>> ReadPieces(const std::vector<TInput>& pieces,
                                                std::size_t threads, const TProgressFn& report,
                                                Make&& make, Read&& read) {
    const std::size_t count = pieces.size();
    const std::vector<std::size_t> order = LargestFirst(pieces);
    const std::size_t threadCount = std::min(threads, count);
    std::vector<std::unique_ptr<Reader>> readers(threadCount);
    std::vector<std::exception_ptr> failures(count), setupFailures(threadCount);
    std::atomic<std::size_t> next{0}, firstFailed{count};
    TPieceProgress progress(count, threadCount);
    const int creator = CurrentCore();
    const auto work = [&](std::size_t t) {
        MoveToCore(creator, t); // this thread only waits
        try {
            readers[t] = make();
        } catch (...) {
            setupFailures[t] = std::current_exception();
        }
        for (std::size_t taken = next++; readers[t] && taken < count && !progress.Stopped();
             taken = next++) {
            const std::size_t k = order[taken];
            if (k >= firstFailed) {
                continue; // one before it failed
            }
            // Back to its own core: a reader woken by another (GDAL and PROJ
            // take locks of their own) may have been put on that one's core.
            MoveToCore(creator, t);
            bool first = true;
            try {
                read(*readers[t], k, [&](const char*, std::size_t, std::size_t total) {
                    progress.FeatureRead(std::exchange(first, false), total, k > firstFailed);
                });
            } catch (const TPieceStopped&) {
            } catch (...) {
                failures[k] = std::current_exception();
                for (std::size_t f = firstFailed;
                     k < f && !firstFailed.compare_exchange_weak(f, k);) {
                }
            }
        }
        progress.ThreadEnded();
    };
    std::vector<std::thread> running;
    for (std::size_t t = 0; t < threadCount; ++t) {
        running.emplace_back(work, t);
    }
    progress.ShowUntilEnded(running, report);
    for (const std::exception_ptr& failure : setupFailures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    if (firstFailed < count) {
        std::rethrow_exception(failures[firstFailed]);
    }
    return readers;
}

} // namespace mapview::make
