// The drawing operations of TMapView.
#include "storage/Errors.h"
#include "storage/Int32.h"
#include "view/MapView.h"

#include <QPoint>
#include <QRect>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mapview {

void TSilentProgress::StepBy(int delta) {
    Position = std::clamp(Position + delta, Min, std::max(Min, Max));
}

void TSilentProgress::SetPosition(int value) {
    Position = std::clamp(value, Min, std::max(Min, Max));
}

void TMapView::LoadMapIndex() {
    mapview::LoadMapIndex(Tiles, *Cipher, *Files);
}

namespace {

// Keeps a surface open for painting while alive, or until Close, and closes
// it on the way out, also when an error ends the drawing.
class TPaintSession {
public:
    TPaintSession() = default; // none open yet
    explicit TPaintSession(TMapSurface& surface) { Open(surface); }
    ~TPaintSession() { Close(); }
    TPaintSession(const TPaintSession&) = delete;
    TPaintSession& operator=(const TPaintSession&) = delete;

    // Opens surface, unless one is open already.
    void Open(TMapSurface& surface) {
        if (!Surface) {
            surface.BeginPaint();
            Surface = &surface;
        }
    }
    void Close() {
        if (Surface) {
            Surface->EndPaint();
            Surface = nullptr;
        }
    }

private:
    TMapSurface* Surface = nullptr;
};

// A set of a tile's rows (0 to 127) as two 64-bit words, walked in order.
class TRowSet {
public:
    void Add(int row) { Words[row >> 6] |= std::uint64_t{1} << (row & 63); }

    // The rows whose count is not zero.
    static TRowSet NonZero(const std::uint8_t* counts) {
        TRowSet set;
#if defined(__SSE2__)
        // Sixteen counts at a time: compare with zero, gather one bit each.
        const __m128i zero = _mm_setzero_si128();
        for (int row = 0; row < GridSize; row += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + row));
            const auto empty = static_cast<std::uint64_t>(
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero))));
            set.Words[row >> 6] |= (~empty & 0xFFFF) << (row & 63);
        }
#else
        for (int row = 0; row < GridSize; ++row) {
            set.Words[row >> 6] |= std::uint64_t{counts[row] != 0} << (row & 63);
        }
#endif
        return set;
    }

    int Count() const {
        return __builtin_popcountll(Words[0]) + __builtin_popcountll(Words[1]);
    }

    bool Contains(int row) const {
        return (Words[row >> 6] >> (row & 63)) & 1;
    }

    class TIterator {
    public:
        TIterator(std::uint64_t low, std::uint64_t high) : Low(low), High(high) {}
        int operator*() const {
            return Low != 0 ? __builtin_ctzll(Low) : 64 + __builtin_ctzll(High);
        }
        TIterator& operator++() {
            if (Low != 0) {
                Low &= Low - 1;
            } else {
                High &= High - 1;
            }
            return *this;
        }
        bool operator!=(const TIterator& other) const {
            return Low != other.Low || High != other.High;
        }

    private:
        std::uint64_t Low;
        std::uint64_t High;
    };

    TIterator begin() const {
        return {Words[0], Words[1]};
    }
    TIterator end() const {
        return {0, 0};
    }

private:
    std::uint64_t Words[2] = {0, 0};
};

// The points a column of a grid counts.
std::int64_t ColumnTotal(const std::uint8_t* counts) {
#if defined(__SSE2__) && defined(__x86_64__)
    // Sixteen counts at a time: two sums of eight bytes each.
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero;
    for (int row = 0; row < GridSize; row += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + row));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(bytes, zero));
    }
    return _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
#else
    return std::accumulate(counts, counts + GridSize, std::int64_t{0});
#endif
}

// The tile's points: held ones are counted already; otherwise its grid's
// counts are added up.
std::int64_t HeldOrCountedPoints(const MapInfo& tile) {
    if (tile.Points) {
        return tile.Points->Count();
    }
    return tile.Cells.HasOwnGrid() ? tile.Cells.PointCount() : 0;
}

// The pixels along one axis of the points from before to after (offsets
// from the tile's edge at map); false when the distance from the origin
// wraps on the way.
bool AxisReach(std::int32_t map, std::int32_t before, std::int32_t after, std::int32_t origin,
               std::int32_t scale, std::int32_t& first, std::int32_t& last) {
    const std::int64_t distance = WrapSub(map, origin);
    if (distance + before < INT32_MIN || distance + after > INT32_MAX) {
        return false;
    }
    first = MapToPixel(WrapAdd(map, before), origin, scale);
    last = MapToPixel(WrapAdd(map, after), origin, scale);
    return true;
}

// The part of the image a tile's points can reach, an outline's pixel to
// spare; the whole image when that is not known (points held wide, a scale
// that is not positive, distances that wrap). Empty for a tile without
// points.
QRect TileReach(const TViewport& view, const MapInfo& tile, const TTilePoints& points) {
    const QRect everything(INT_MIN / 2, INT_MIN / 2, INT_MAX, INT_MAX);
    if (points.Count() == 0) {
        return QRect();
    }
    const TTilePoints::TTileBox& box = points.TileBox();
    std::int32_t left, right, top, bottom;
    if (!points.Narrow() || view.Scale <= 0 ||
        !AxisReach(tile.X, box.MinX, box.MaxX, view.OriginX, view.Scale, left, right) ||
        !AxisReach(tile.Y, box.MinY, box.MaxY, view.OriginY, view.Scale, top, bottom) ||
        right >= INT_MAX - 1 || bottom >= INT_MAX - 1 || left <= INT_MIN + 1 ||
        top <= INT_MIN + 1) {
        return everything;
    }
    return QRect(QPoint(left - 1, top - 1), QPoint(right + 1, bottom + 1));
}

TRect TileRect(const MapInfo& tile) {
    return {tile.X, tile.Y, WrapAdd(tile.X, TileSpan), WrapAdd(tile.Y, TileSpan)};
}

// The pixels every point in box (offsets from a cell's corner, whose
// column and row are column and row) falls on, when they are one pixel, or
// two neighbours in a row or a column, into pixels; their number, or 0 when
// the box does not tell.
int FewPixelsOfBox(const TNearPixels& column, const TNearPixels& row,
                   const TTilePoints::TOffsetBox& box, QPoint* pixels) {
    std::int32_t left, right, top, bottom;
    if (!column.PixelAt(box.MinX, left) || !column.PixelAt(box.MaxX, right) ||
        !row.PixelAt(box.MinY, top) || !row.PixelAt(box.MaxY, bottom)) {
        return 0;
    }
    const int wide = right - left;
    const int high = bottom - top;
    // In a 2 x 2 box which corners are hit takes the points themselves.
    if (wide > 1 || high > 1 || wide + high == 2) {
        return 0;
    }
    // The points at the box's ends hit its end pixels.
    pixels[0] = QPoint(left, top);
    pixels[1] = QPoint(right, bottom);
    return wide + high == 0 ? 1 : 2;
}

enum class TViewShare { None, Some, All };

// How many of the points in box (offsets from the cell's corner cellX,
// cellY) lie inside the view: none, all, or some (also when the box wraps
// around the plane and cannot tell).
TViewShare ShareInView(const TViewport& view, std::int32_t cellX, std::int32_t cellY,
                       const TTilePoints::TOffsetBox& box) {
    const std::int32_t left = WrapAdd(cellX, box.MinX);
    const std::int32_t right = WrapAdd(cellX, box.MaxX);
    const std::int32_t top = WrapAdd(cellY, box.MinY);
    const std::int32_t bottom = WrapAdd(cellY, box.MaxY);
    if (left > right || top > bottom) {
        return TViewShare::Some;
    }
    if (view.OriginX <= left && right <= view.ViewRight && view.OriginY <= top &&
        bottom <= view.ViewBottom) {
        return TViewShare::All;
    }
    if (right < view.OriginX || left > view.ViewRight || bottom < view.OriginY ||
        top > view.ViewBottom) {
        return TViewShare::None;
    }
    return TViewShare::Some;
}

// Calls visit(n, list, inside, box) for every cell of tile in view that
// holds points, in file order: its n points as pixels in drawing order (the
// file's order reversed), whether each lies inside the view, and their box.
// A cell of two or more points whose box shows they all fall on one pixel,
// or on two neighbours each of which one of them hits, is a polygon within
// 2 x 2 pixels; for it visitFew(pixels, count, anyInside) is called instead,
// with those one or two pixels and whether any of its points lies inside
// the view (known from the box, or the cell takes the general way), and its
// points are not converted one by one.
template <typename Visit, typename VisitFew>
void ForEachCellInView(const TViewport& view, const MapInfo& tile, const TTilePoints& points,
                       Visit&& visit, VisitFew&& visitFew) {
    const std::int32_t OriginX = view.OriginX;
    const std::int32_t OriginY = view.OriginY;
    const std::int32_t ViewRight = view.ViewRight;
    const std::int32_t ViewBottom = view.ViewBottom;
    const std::int32_t Scale = view.Scale;
    // A cell is in view when its column's X range and its row's Y range both
    // overlap the view, so 128 + 128 range tests decide all 16384 cells.
    bool columnInView[GridSize];
    TRowSet rowsInView;
    for (std::int32_t i = 0; i < GridSize; ++i) {
        columnInView[i] =
            RangesOverlap(WrapAdd(tile.X, WrapMul(CellSpan, i)),
                          WrapAdd(tile.X, WrapMul(CellSpan, i + 1)), OriginX, ViewRight);
        if (RangesOverlap(WrapAdd(tile.Y, WrapMul(CellSpan, i)),
                          WrapAdd(tile.Y, WrapMul(CellSpan, i + 1)), OriginY, ViewBottom)) {
            rowsInView.Add(i);
        }
    }

    const bool narrow = points.Narrow();
    const std::int16_t* offsets = points.NarrowOffsets();
    const std::int32_t* wide = points.WidePoints();
    // Rounding the distance from the origin is monotonic for a positive
    // scale, so a box's corners bound the pixels of the points inside it.
    // At scale 0 the pixel is kept from point to point, so every point is
    // visited. Closer in than cells of 4 pixels a box seldom settles a cell,
    // and trying costs a close-up its time.
    constexpr std::int32_t BoxesFromScale = CellSpan / 4;
    const TTilePoints::TOffsetBox* boxes =
        narrow && Scale >= BoxesFromScale ? points.CellBoxes() : nullptr;
    std::int64_t nextCell = 0; // number of the next cell holding points, for its box
    TNearPixels rowPixels[GridSize];
    if (boxes) {
        for (const int j : rowsInView) {
            rowPixels[j] = TNearPixels(WrapAdd(tile.Y, WrapMul(CellSpan, j)), OriginY, Scale);
        }
    }
    // A cell holds at most 255 points, so one fixed list serves every cell.
    QPoint list[255];
    bool inside[255]; // whether list[k]'s point lies inside the view
    std::int32_t px = 0;
    std::int32_t py = 0;
    std::int64_t columnStart = 0; // number of the current column's first record

    for (std::int32_t i = 0; i < GridSize; ++i) {
        const std::uint8_t* counts = tile.Cells[i];
        const TRowSet nonEmpty = TRowSet::NonZero(counts);
        const std::int64_t columnFirst = columnStart;
        columnStart += ColumnTotal(counts);
        if (!columnInView[i]) {
            // Only the column's totals matter: its records are skipped.
            nextCell += nonEmpty.Count();
            continue;
        }
        // The number of row rowRecordOf's first record, counted across
        // every cell, in view or not; counted on only as far as a cell
        // whose points are read needs, since zoomed out a cell's box mostly
        // does.
        std::int32_t rowRecordOf = 0;
        std::int64_t rowRecord = columnFirst;
        const std::int32_t cellX = WrapAdd(tile.X, WrapMul(CellSpan, i));
        const TNearPixels columnPixels = boxes ? TNearPixels(cellX, OriginX, Scale) : TNearPixels();
        // Only the cells that hold points are walked, in row order (which
        // cells are empty follows no pattern a branch predictor could
        // learn), and counted for their boxes; those out of view are passed
        // over.
        for (auto row = nonEmpty.begin(); row != nonEmpty.end(); ++row) {
            const std::int32_t j = *row;
            const std::int64_t cellNumber = nextCell++;
            if (!rowsInView.Contains(j)) {
                continue;
            }
            const int n = counts[j];
            const std::int32_t cellY = WrapAdd(tile.Y, WrapMul(CellSpan, j));
            // Zoomed out, most cells are decided by their box, and their
            // points, scattered through memory, are never read.
            if (boxes && n > 1) {
                QPoint few[2];
                const TTilePoints::TOffsetBox& cellBox = boxes[cellNumber];
                const int count = FewPixelsOfBox(columnPixels, rowPixels[j], cellBox, few);
                // On one pixel, whether any point lies in view decides;
                // the box tells unless it straddles the view's edge.
                const TViewShare share =
                    count == 1 ? ShareInView(view, cellX, cellY, cellBox) : TViewShare::All;
                if (count > 0 && share != TViewShare::Some) {
                    visitFew(few, count, share == TViewShare::All);
                    continue;
                }
            } else if (boxes) {
                // A cell of one point: the box is the point.
                const TTilePoints::TOffsetBox& point = boxes[cellNumber];
                const std::int32_t x = WrapAdd(cellX, point.MinX);
                const std::int32_t y = WrapAdd(cellY, point.MinY);
                if (!columnPixels.PixelAt(point.MinX, px)) {
                    px = MapToPixel(x, OriginX, Scale);
                }
                if (!rowPixels[j].PixelAt(point.MinY, py)) {
                    py = MapToPixel(y, OriginY, Scale);
                }
                inside[0] = OriginX <= x && x <= ViewRight && OriginY <= y && y <= ViewBottom;
                list[0] = QPoint(px, py);
                TPixelBox box;
                box.Add(px, py);
                visit(1, list, inside, box);
                continue;
            }
            for (; rowRecordOf < j; ++rowRecordOf) {
                rowRecord += counts[rowRecordOf];
            }
            const std::int64_t first = rowRecord;
            TPixelBox box;
            // The first record becomes the last vertex, so the polygon runs
            // through the points in reverse file order.
            for (int k = n; k >= 1; --k) {
                const std::int64_t record = first + (n - k);
                std::int32_t x;
                std::int32_t y;
                if (narrow) {
                    x = WrapAdd(cellX, offsets[2 * record]);
                    y = WrapAdd(cellY, offsets[2 * record + 1]);
                } else {
                    x = wide[2 * record];
                    y = wide[2 * record + 1];
                }
                // MapToScreen, inline: with scale 0 it writes nothing.
                if (Scale != 0) {
                    px = MapToPixel(x, OriginX, Scale);
                    py = MapToPixel(y, OriginY, Scale);
                }
                inside[k - 1] = OriginX <= x && x <= ViewRight && OriginY <= y && y <= ViewBottom;
                list[k - 1] = QPoint(px, py);
                box.Add(px, py);
            }
            visit(n, list, inside, box);
        }
    }
}

} // namespace

void TMapView::DrawMap() {
    // The area shows what was drawn, also when an error ends the drawing.
    struct TNotify {
        TMapView& View;
        ~TNotify() { View.SurfaceChanged(); }
    } notify{*this};

    Surface.EnsureCreated(DrawingAreaWidth(), DrawingAreaHeight());
    TPaintSession session(Surface);
    Surface.FillRect(0, 0, DrawingAreaWidth(), DrawingAreaHeight());

    TProgressIndicator& progress = Progress();
    const std::int32_t count = static_cast<std::int32_t>(Tiles.size());
    progress.SetMin(0);
    progress.SetMax(count);
    // A close-up (the common case) draws a tile or two: it goes straight to
    // the one-thread loop without weighing threads.
    std::vector<bool> visible;
    int threads = 1;
    if (DrawThreads != 1 && Files->ReadsInParallel()) {
        visible.resize(Tiles.size());
        for (std::int32_t t = 0; t < count; ++t) {
            visible[t] = RectInView(TileRect(Tiles[t]));
        }
        threads = ThreadsForDrawing(visible);
    }
    if (threads <= 1 || !DrawTilesInParallel(visible, threads, progress)) {
        for (std::int32_t t = 0; t < count; ++t) {
            Tiles[t].Visible = visible.empty() ? RectInView(TileRect(Tiles[t])) : visible[t];
            if (Tiles[t].Visible) {
                DrawTile(t);
            }
            progress.StepBy(1);
        }
    }
    progress.SetPosition(0);
}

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
                View.Helpers = std::make_unique<THelperPool>();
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

void TMapView::DrawTile(std::int32_t index) {
    if (index < 0 || index >= static_cast<std::int32_t>(Tiles.size())) {
        return;
    }
    Surface.EnsureCreated(DrawingAreaWidth(), DrawingAreaHeight());
    TPaintSession session(Surface);
    Surface.SetPenColour(qRgb(255, 0, 0));
    MapInfo& tile = Tiles[index];
    std::unique_ptr<TTilePoints> newPoints;
    std::optional<TFileKey> key;
    try {
        DrawTileOn(Surface, tile, newPoints, key);
    } catch (...) {
        if (key) {
            Cipher->Adopt(*key); // a file that failed after its header, too
        }
        throw;
    }
    if (key) {
        Cipher->Adopt(*key);
    }
    if (newPoints) {
        tile.Points = std::move(newPoints);
    }
}

bool TMapView::DrawTileOn(TMapSurface& surface, const MapInfo& tile,
                          std::unique_ptr<TTilePoints>& newPoints,
                          std::optional<TFileKey>& key) const {
    // The file must exist at every drawing, also once its points are held.
    const auto path = TileFilePath(tile.Name, PointFileSuffix);
    if (!path) {
        return false;
    }
    const TTilePoints* points = tile.Points.get();
    if (points) {
        if (!Files->FileExists(*path)) {
            return false;
        }
    } else {
        // Bytes past the records the counts can reach are never drawn, so
        // they are never read either: a huge or sparse file costs no more.
        bool exists = false;
        const std::unique_ptr<TDecipheredStream> body =
            ReadContainerIfExists(*path, *Files, Cipher->Master(), exists,
                                  tile.Cells.PointCount() * PointRecordSize, key);
        if (!body) {
            return false;
        }
        try {
            newPoints = std::make_unique<TTilePoints>(body->Bytes(), body->Size(), tile.X, tile.Y,
                                                      tile.Cells.Grid());
        } catch (const std::bad_alloc&) {
            throw EOutOfMemory();
        }
        points = newPoints.get();
    }
    if (surface.IsSeeThrough()) {
        surface.MarkDrawn(TileReach(*this, tile, *points));
    }
    DrawCells(surface, tile, *points);
    return true;
}

void TMapView::DrawCells(TMapSurface& surface, const MapInfo& tile,
                         const TTilePoints& points) const {
    const QRgb black = qRgb(0, 0, 0);
    const QRgb red = qRgb(255, 0, 0);
    ForEachCellInView(
        *this, tile, points,
        [&](int n, const QPoint* list, const bool* inside, const TPixelBox& box) {
            // The black pixels of points inside the view come
            // first, then the polygon over them.
            for (int k = 0; k < n; ++k) {
                if (inside[k]) {
                    surface.SetPixel(list[k].x(), list[k].y(), black);
                }
            }
            if (n > 1) {
                surface.Polygon(list, n, box);
            }
        },
        [&](const QPoint* pixels, int count, bool anyInside) {
            // On two pixels the polygon sets both in the pen
            // colour, as surface.Polygon does; on one it draws
            // nothing, and its points' black shows.
            if (count == 1) {
                if (anyInside) {
                    surface.SetPixel(pixels[0].x(), pixels[0].y(), black);
                }
                return;
            }
            for (int k = 0; k < count; ++k) {
                surface.SetPixel(pixels[k].x(), pixels[k].y(), red);
            }
        });
}

} // namespace mapview
