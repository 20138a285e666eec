/*
 * Adds up read counts, orders pieces by size and follows the threads that read them. Readers
 * report through atomic counters and may be stopped at any feature, while the thread in
 * ShowUntilEnded wakes every 100 milliseconds to show the sums.
 */
#include "builder/PieceReading.h"

#include <chrono>
#include <numeric>

namespace mapview::make {

void AddCounts(TReadTarget& read, const TReadTarget& more) {
    read.Features += more.Features;
    read.PointFeatures += more.PointFeatures;
    read.ClippedFeatures += more.ClippedFeatures;
    read.DroppedEdges += more.DroppedEdges;
    for (const auto& [type, count] : more.LeftOut) {
        read.LeftOut[type] += count;
    }
}

std::vector<std::size_t> LargestFirst(const std::vector<TInput>& pieces) {
    std::vector<std::size_t> order(pieces.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return pieces[a].PieceBytes > pieces[b].PieceBytes;
    });
    return order;
}

void TPieceProgress::FeatureRead(bool first, std::size_t pieceTotal, bool useless) {
    if (first) { // a piece's total is known once it is open
        // Raised before Counted, so that once Total sees every piece counted, Known holds all
        // their totals.
        Known += pieceTotal;
        ++Counted;
    }
    ++Done;
    if (Stop || useless) {
        throw TPieceStopped();
    }
}

void TPieceProgress::ThreadEnded() {
    const std::lock_guard<std::mutex> guard(Lock);
    --Running;
    Ended.notify_all();
}

void TPieceProgress::ShowUntilEnded(std::vector<std::thread>& threads, const TProgressFn& report) {
    const auto joinAll = [&threads] {
        for (std::thread& thread : threads) {
            thread.join();
        }
    };
    try {
        for (std::unique_lock<std::mutex> wait(Lock);
             !Ended.wait_for(wait, std::chrono::milliseconds(100), [&] { return Running == 0; });) {
            // Released while reporting, or a slow report would hold up threads in ThreadEnded.
            wait.unlock();
            report("reading features", Done, Total());
            wait.lock();
        }
    } catch (...) { // interrupted
        // Set before joining, or the join would wait for all the reading. The join must come
        // before the rethrow: destroying a joinable std::thread ends the program.
        Stop = true;
        joinAll();
        throw;
    }
    joinAll();
    report("reading features", Done, Total());
}

} // namespace mapview::make
