// Drawing a view's tiles on several threads, pixel for pixel as one thread
// draws them.
#include "storage/Errors.h"
#include "view/CellWalk.h"
#include "view/MapView.h"
#include "view/PaintSession.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace mapview {

int TMapView::ThreadsForDrawing(const std::vector<bool>& visible) const {
    if (DrawThreads > 1) {
        return DrawThreads;
    }
    // Below a few hundred thousand points the threads' start and hand-over
    // cost more than they save (a close-up view draws one or two tiles).
    constexpr std::int64_t PointsWorthThreads = 300000;
    if (std::count(visible.begin(), visible.end(), true) < 2) {
        return 1;
    }
    std::int64_t points = 0;
    for (std::size_t t = 0; t < Tiles.size() && points < PointsWorthThreads; ++t) {
        if (visible[t]) {
            points += HeldOrCountedPoints(Tiles[t]);
        }
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return points < PointsWorthThreads || cores < 2 ? 1 : static_cast<int>(std::min(cores, 8u));
}

namespace {

// Splits the visible tiles (their numbers in order) into chunks contiguous
// in catalogue order, for threads to share. Work is counted as the points a
// tile's grid counts, plus a little for the tile itself. Each chunk takes a
// share of the work still left, down to a floor: the first ones are large,
// so few layers are laid over, and the last ones small, so the threads
// finish close together. Returns where each chunk starts, and the end.
std::vector<std::size_t> SplitIntoChunks(const TTileCatalogue& tiles,
                                         const std::vector<std::int32_t>& order, int threads) {
    constexpr std::int64_t TileWork = 1000;
    std::vector<std::int64_t> work(order.size());
    std::int64_t total = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        work[k] = TileWork + HeldOrCountedPoints(tiles[order[k]]);
        total += work[k];
    }
    const std::int64_t shareOfLeft = 2 * std::int64_t{threads};
    const std::int64_t floor = std::max<std::int64_t>(1, total / (64 * std::int64_t{threads}));
    std::vector<std::size_t> starts{0};
    std::int64_t left = total;
    std::int64_t chunk = 0;
    for (std::size_t k = 0; k + 1 < order.size(); ++k) {
        chunk += work[k];
        if (chunk >= std::max(floor, left / shareOfLeft)) {
            starts.push_back(k + 1);
            left -= chunk;
            chunk = 0;
        }
    }
    starts.push_back(order.size());
    return starts;
}

} // namespace

// The visible tiles fall into chunks, contiguous in catalogue order. The
// calling thread draws the first chunk on the surface as one thread would;
// the others are drawn, by whichever thread is free first, on see-through
// layers, each laid over the surface once every tile before it is there.
// Later tiles draw over earlier ones, so the picture is the one-thread
// picture. Chunks that shrink towards the end even out threads that run at
// different speeds; a few layers, reused once laid over, serve them.
class TParallelDrawing {
public:
    TParallelDrawing(TMapView& view, const std::vector<bool>& visible, int threads,
                     TProgressIndicator& progress)
        : View(view), Visible(visible), Threads(threads), Progress(progress) {
        for (std::size_t t = 0; t < visible.size(); ++t) {
            if (visible[t]) {
                Order.push_back(static_cast<std::int32_t>(t));
            }
        }
        ChunkStart = SplitIntoChunks(View.Tiles, Order, threads);
        Chunks = static_cast<int>(ChunkStart.size()) - 1;
        Results.resize(Order.size());
        ChunkLayer.assign(static_cast<std::size_t>(Chunks), -1);
    }

    // Ends the helpers' work on every way out, an error included, before
    // anything they use goes.
    ~TParallelDrawing() {
        {
            std::lock_guard<std::mutex> guard(Lock);
            Stop = true;
        }
        Changed.notify_all();
        if (View.Helpers) {
            View.Helpers->Wait();
        }
    }

    // False, having drawn nothing, when there is no memory for the layers or
    // no helper thread can be started.
    bool Run() {
        if (!MakeLayers()) {
            return false;
        }
        try {
            View.Helpers->Start(std::min(Threads, Chunks) - 1, [this] { DrawChunks(true); });
        } catch (const std::system_error&) {
            return false; // no thread could be started: nothing is drawn yet
        }
        TakeOnTiles(true);
        return true;
    }

private:
    // What is left for each tile of a chunk drawn on a layer. Newly read
    // points are held here until the calling thread reaches the tile, so
    // that an error earlier on leaves the catalogue as one thread would.
    struct TTileResult {
        bool Done = false;
        std::exception_ptr Error;
        std::unique_ptr<TTilePoints> NewPoints;
        std::optional<TFileKey> Key; // of the point file, once its header was read
    };

    bool MakeLayers() {
        const int layers = std::min(Chunks - 1, 3 * Threads);
        try {
            while (static_cast<int>(View.Layers.size()) < layers) {
                auto layer = std::make_unique<TMapSurface>(true);
                layer->EnsureCreated(View.Surface.Image().width(), View.Surface.Image().height());
                View.Layers.push_back(std::move(layer));
            }
            if (!View.Helpers) {
                View.Helpers = std::make_unique<TKeptTeam>();
            }
        } catch (const std::exception&) {
            return false; // no memory for layers or helpers: one thread draws it all
        }
        for (int l = layers - 1; l >= 0; --l) {
            FreeLayers.push_back(l);
        }
        return true;
    }

    // The next chunk nobody has taken and a free layer for it; false when
    // there is none, or the drawing has ended. A helper (mayWait) waits for
    // a free layer; the calling thread does not, as only it frees layers.
    bool TakeChunk(bool mayWait, int& chunk, TMapSurface*& layer) {
        std::unique_lock<std::mutex> guard(Lock);
        if (mayWait) {
            Changed.wait(guard, [&] { return Stop || Failed || !FreeLayers.empty(); });
        }
        if (Stop || Failed || FreeLayers.empty() || NextChunk >= Chunks) {
            return false;
        }
        chunk = NextChunk++;
        const int taken = FreeLayers.back();
        FreeLayers.pop_back();
        ChunkLayer[static_cast<std::size_t>(chunk)] = taken;
        layer = View.Layers[static_cast<std::size_t>(taken)].get();
        return true;
    }

    // Takes chunks and draws them until none is left; the calling thread
    // (mayWait false) lays over, between its tiles, the chunks the helpers
    // have finished, so that they find free layers. Returns whether it drew
    // any.
    bool DrawChunks(bool mayWait) {
        bool drew = false;
        int chunk = 0;
        TMapSurface* layer = nullptr;
        while (TakeChunk(mayWait, chunk, layer)) {
            drew = true;
            if (!DrawChunk(chunk, *layer, mayWait)) {
                break;
            }
        }
        return drew;
    }

    // Draws chunk on layer; false when the drawing ended meanwhile.
    bool DrawChunk(int chunk, TMapSurface& layer, bool mayWait) {
        layer.ClearDrawn();
        layer.SetPenColour(qRgb(255, 0, 0));
        // The layer stays open for painting through the chunk, and closes
        // before its last tile, or one that failed, counts as done: the
        // layer is then laid over and reused.
        TPaintSession session;
        for (std::size_t k = ChunkStart[chunk]; k < ChunkStart[chunk + 1]; ++k) {
            TTileResult& result = Results[k];
            try {
                session.Open(layer);
                View.DrawTileOn(layer, View.Tiles[Order[k]], result.NewPoints, result.Key);
            } catch (const std::bad_alloc&) {
                result.Error = std::make_exception_ptr(EOutOfMemory());
            } catch (...) {
                result.Error = std::current_exception();
            }
            if (result.Error || k + 1 == ChunkStart[chunk + 1]) {
                session.Close();
            }
            bool ended;
            {
                std::lock_guard<std::mutex> guard(Lock);
                result.Done = true;
                Failed = Failed || result.Error; // the drawing ends at this tile
                ended = Stop || result.Error;
            }
            Changed.notify_all();
            if (ended) {
                return false;
            }
            if (!mayWait) {
                TakeOnTiles(false);
            }
        }
        return true;
    }

    // Goes through the tiles in catalogue order, as one thread would: draws
    // the first chunk, lays each later chunk's layer over the surface once
    // its last tile is drawn, keeps the points read and steps the progress.
    // With wait it goes to the end, drawing chunks itself rather than
    // waiting; without, it returns at the first tile not drawn yet.
    void TakeOnTiles(bool wait) {
        const std::int32_t count = static_cast<std::int32_t>(View.Tiles.size());
        while (T < count) {
            View.Tiles[T].Visible = Visible[T];
            if (Visible[T]) {
                while (K >= ChunkStart[Chunk + 1]) {
                    ++Chunk;
                }
                if (Chunk == 0) {
                    View.DrawTile(T);
                } else if (!TakeOnDrawnTile(wait)) {
                    if (!wait) {
                        return;
                    }
                    continue; // drawn meanwhile: look again
                }
                ++K;
            }
            Progress.StepBy(1);
            ++T;
        }
    }

    // Takes on visible tile K (tile T), drawn on a layer: false when it is
    // not drawn yet. With wait, draws a chunk nobody has taken meanwhile, or
    // else waits for the tile, and still returns false, to look again.
    bool TakeOnDrawnTile(bool wait) {
        TTileResult& result = Results[K];
        if (!IsDone(result)) {
            if (wait && !DrawChunks(false)) {
                std::unique_lock<std::mutex> guard(Lock);
                Changed.wait(guard, [&] { return result.Done; });
            }
            return false;
        }
        if (result.Error || K + 1 == ChunkStart[Chunk + 1]) {
            LayOver(Chunk); // the chunk's layer holds its tiles up to here
        }
        // The cipher keeps the key of the file read last, as when one thread
        // reads them in this order.
        if (result.Key) {
            View.Cipher->Adopt(*result.Key);
        }
        if (result.Error) {
            std::rethrow_exception(result.Error);
        }
        if (result.NewPoints) {
            View.Tiles[T].Points = std::move(result.NewPoints);
        }
        return true;
    }

    bool IsDone(const TTileResult& result) {
        std::lock_guard<std::mutex> guard(Lock);
        return result.Done;
    }

    void LayOver(int chunk) {
        const int layer = ChunkLayer[static_cast<std::size_t>(chunk)];
        {
            TPaintSession session(View.Surface);
            View.Layers[static_cast<std::size_t>(layer)]->CopyDrawnOnto(View.Surface);
        }
        {
            std::lock_guard<std::mutex> guard(Lock);
            FreeLayers.push_back(layer);
        }
        Changed.notify_all();
    }

    TMapView& View;
    const std::vector<bool>& Visible;
    int Threads;
    TProgressIndicator& Progress;
    std::vector<std::int32_t> Order;     // the visible tiles
    std::vector<std::size_t> ChunkStart; // in Order, of each chunk, and the end
    int Chunks = 0;
    std::vector<int> ChunkLayer; // the layer each chunk was drawn on
    std::vector<TTileResult> Results;
    // Where the calling thread stands: visible tiles, tiles and chunk reached.
    std::size_t K = 0;
    std::int32_t T = 0;
    int Chunk = 0;

    std::mutex Lock; // guards what follows, the results' Done and ChunkLayer's choices
    std::condition_variable Changed;
    std::vector<int> FreeLayers;
    int NextChunk = 1;
    bool Stop = false;   // the drawing has ended: take no more work
    bool Failed = false; // a tile failed: later chunks are not needed
};

bool TMapView::DrawTilesInParallel(const std::vector<bool>& visible, int threads,
                                   TProgressIndicator& progress) {
    TParallelDrawing drawing(*this, visible, threads, progress);
    return drawing.Run();
}

} // namespace mapview
