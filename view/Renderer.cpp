// The drawing operations of TMapView.
#include "storage/Errors.h"
#include "storage/Int32.h"
#include "view/MapView.h"

#include <QPoint>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <numeric>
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

// Keeps the surface open for painting while alive, and closes it on the way
// out, also when an error ends the drawing.
class TPaintSession {
public:
    TPaintSession(TMapSurface& surface) : Surface(surface) { Surface.BeginPaint(); }
    ~TPaintSession() { Surface.EndPaint(); }
    TPaintSession(const TPaintSession&) = delete;
    TPaintSession& operator=(const TPaintSession&) = delete;

private:
    TMapSurface& Surface;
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

    TRowSet Intersect(const TRowSet& other) const {
        TRowSet set;
        set.Words[0] = Words[0] & other.Words[0];
        set.Words[1] = Words[1] & other.Words[1];
        return set;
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

TRect TileRect(const MapInfo& tile) {
    return {tile.X, tile.Y, WrapAdd(tile.X, TileSpan), WrapAdd(tile.Y, TileSpan)};
}

// Calls visit(n, list, inside, box) for every cell of tile in view that
// holds points, in file order: its n points as pixels in drawing order (the
// file's order reversed), whether each lies inside the view, and their box.
template <typename Visit>
void ForEachCellInView(const TViewport& view, const MapInfo& tile, const TTilePoints& points,
                       Visit&& visit) {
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
    // A cell holds at most 255 points, so one fixed list serves every cell.
    QPoint list[255];
    bool inside[255]; // whether list[k]'s point lies inside the view
    std::int32_t px = 0;
    std::int32_t py = 0;
    std::int64_t columnStart = 0; // number of the current column's first record

    for (std::int32_t i = 0; i < GridSize; ++i) {
        const std::uint8_t* counts = tile.Cells[i];
        if (!columnInView[i]) {
            // Only the column's total matters: its records are skipped.
            columnStart += std::accumulate(counts, counts + GridSize, 0);
            continue;
        }
        // Record numbers of the column's cells, counted across every cell,
        // in view or not.
        std::int64_t firstRecord[GridSize + 1];
        firstRecord[0] = columnStart;
        for (std::int32_t j = 0; j < GridSize; ++j) {
            firstRecord[j + 1] = firstRecord[j] + counts[j];
        }
        columnStart = firstRecord[GridSize];
        const std::int32_t cellX = WrapAdd(tile.X, WrapMul(CellSpan, i));
        // Only the cells that hold points and lie in view are visited, in
        // row order; which cells are empty follows no pattern a branch
        // predictor could learn.
        const TRowSet rows = TRowSet::NonZero(counts).Intersect(rowsInView);
        for (auto row = rows.begin(); row != rows.end(); ++row) {
            const std::int32_t j = *row;
            const int n = counts[j];
            const std::int32_t cellY = WrapAdd(tile.Y, WrapMul(CellSpan, j));
            const std::int64_t first = firstRecord[j];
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
    if (threads > 1) {
        DrawTilesInParallel(visible, threads, progress);
    } else {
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
    if (DrawThreads == 1 || !Files->ReadsInParallel()) {
        return 1;
    }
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
        if (visible[t] && Tiles[t].Cells.HasOwnGrid()) {
            points += Tiles[t].Cells.PointCount();
        }
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return points < PointsWorthThreads || cores < 2 ? 1 : static_cast<int>(std::min(cores, 8u));
}

namespace {

// One visible tile as a helper thread prepares it: its newly deciphered
// points, and what the drawing thread is to draw, in order.
struct TPreparedTile {
    bool Ready = false;
    bool Draw = false; // the point file is there
    std::exception_ptr Error;
    std::unique_ptr<TTilePoints> NewPoints;
    std::uint8_t Key[8] = {};
    std::uint8_t HeaderMix[8] = {};
    // Either Count pixels to set to Colour, or a polygon of Count vertices;
    // their pixels follow one another in Pixels.
    struct TCommand {
        bool Polygon = false;
        QRgb Colour = 0;
        int Count = 0;
        TPixelBox Box;
    };
    std::vector<TCommand> Commands;
    std::vector<QPoint> Pixels;

    // Sets a pixel of the image (width x height). A pixel outside it, or
    // one just set to the same colour, changes nothing and is left out: a
    // zoomed-out tile sets the same few pixels thousands of times.
    void SetPixel(const QPoint& pixel, QRgb colour, int width, int height) {
        if (static_cast<unsigned>(pixel.x()) >= static_cast<unsigned>(width) ||
            static_cast<unsigned>(pixel.y()) >= static_cast<unsigned>(height)) {
            return;
        }
        if (Commands.empty() || Commands.back().Polygon || Commands.back().Colour != colour) {
            Commands.push_back({false, colour, 0, {}});
        } else if (Pixels.back() == pixel) {
            return;
        }
        Pixels.push_back(pixel);
        ++Commands.back().Count;
    }
};

} // namespace

void TMapView::DrawTilesInParallel(const std::vector<bool>& visible, int threads,
                                   TProgressIndicator& progress) {
    std::vector<std::int32_t> order;
    for (std::size_t t = 0; t < visible.size(); ++t) {
        if (visible[t]) {
            order.push_back(static_cast<std::int32_t>(t));
        }
    }
    std::vector<TPreparedTile> prepared(order.size());
    std::mutex lock;
    std::condition_variable changed;
    std::size_t next = 0;     // the next tile a helper takes, in order
    std::size_t consumed = 0; // tiles drawn so far
    struct TBuffers {
        std::vector<TPreparedTile::TCommand> Commands;
        std::vector<QPoint> Pixels;
    };
    std::vector<TBuffers> spare; // emptied buffers of drawn tiles
    bool stop = false;
    // Helpers keep only a few tiles ahead of the drawing, so what waits to
    // be drawn stays small.
    const std::size_t ahead = 2 * static_cast<std::size_t>(threads) + 2;
    const QRgb black = qRgb(0, 0, 0);
    const QRgb red = qRgb(255, 0, 0);
    const int width = Surface.Image().width();
    const int height = Surface.Image().height();

    const auto prepare = [&](TQuillEncrypt& cipher, std::size_t k) {
        TPreparedTile& slot = prepared[k];
        const MapInfo& tile = Tiles[order[k]];
        const auto path = TileFilePath(tile.Name, PointFileSuffix);
        if (!path) {
            return;
        }
        const TTilePoints* points = tile.Points.get();
        if (points) {
            if (!Files->FileExists(*path)) {
                return;
            }
        } else {
            bool exists = false;
            const std::unique_ptr<TDecipheredStream> body = cipher.DecryptFileIfExists(
                *path, *Files, exists, tile.Cells.PointCount() * PointRecordSize);
            if (!body) {
                return;
            }
            std::copy(cipher.Key, cipher.Key + 8, slot.Key);
            std::copy(cipher.HeaderMix, cipher.HeaderMix + 8, slot.HeaderMix);
            slot.NewPoints = std::make_unique<TTilePoints>(body->Bytes(), body->Size(), tile.X,
                                                           tile.Y, tile.Cells.Grid());
            points = slot.NewPoints.get();
        }
        slot.Draw = true;
        // As DrawCells draws, and as Surface.Polygon sets a small polygon's
        // vertex pixels in the pen colour.
        ForEachCellInView(
            *this, tile, *points,
            [&](int n, const QPoint* list, const bool* inside, const TPixelBox& box) {
                const bool small = n > 1 && box.FitsInTwoByTwo();
                if (!small) {
                    for (int k = 0; k < n; ++k) {
                        if (inside[k]) {
                            slot.SetPixel(list[k], black, width, height);
                        }
                    }
                }
                if (small) {
                    // Its vertices hit at most the four pixels
                    // of its box, all set red: each once will do.
                    unsigned hit = 0;
                    for (int k = 0; k < n; ++k) {
                        hit |= 1u << ((list[k].x() - box.MinX) + 2 * (list[k].y() - box.MinY));
                    }
                    for (int corner = 0; corner < 4; ++corner) {
                        if (hit & (1u << corner)) {
                            slot.SetPixel(QPoint(box.MinX + (corner & 1), box.MinY + (corner >> 1)),
                                          red, width, height);
                        }
                    }
                } else if (n > 1) {
                    slot.Commands.push_back({true, red, n, box});
                    slot.Pixels.insert(slot.Pixels.end(), list, list + n);
                }
            });
    };

    // One cipher per helper, copied here: the drawing thread changes
    // Cipher's key as it takes in newly read tiles.
    std::vector<TQuillEncrypt> ciphers(static_cast<std::size_t>(threads), *Cipher);
    const auto helper = [&](TQuillEncrypt& cipher) {
        for (;;) {
            std::size_t k;
            {
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(
                    guard, [&] { return stop || next >= order.size() || next < consumed + ahead; });
                if (stop || next >= order.size()) {
                    return;
                }
                k = next++;
                // Buffers of tiles already drawn, so their memory is reused.
                if (!spare.empty()) {
                    prepared[k].Commands = std::move(spare.back().Commands);
                    prepared[k].Pixels = std::move(spare.back().Pixels);
                    spare.pop_back();
                }
            }
            try {
                prepare(cipher, k);
            } catch (const std::bad_alloc&) {
                prepared[k].Error = std::make_exception_ptr(EOutOfMemory());
            } catch (...) {
                prepared[k].Error = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                prepared[k].Ready = true;
            }
            changed.notify_all();
        }
    };

    std::vector<std::thread> helpers;
    // Ends the helpers on every way out, an error included.
    struct TJoin {
        std::vector<std::thread>& Helpers;
        std::mutex& Lock;
        std::condition_variable& Changed;
        bool& Stop;
        ~TJoin() {
            {
                std::lock_guard<std::mutex> guard(Lock);
                Stop = true;
            }
            Changed.notify_all();
            for (std::thread& helper : Helpers) {
                helper.join();
            }
        }
    } join{helpers, lock, changed, stop};
    for (int h = 0; h < threads; ++h) {
        helpers.emplace_back(helper, std::ref(ciphers[static_cast<std::size_t>(h)]));
    }

    std::size_t k = 0;
    const std::int32_t count = static_cast<std::int32_t>(Tiles.size());
    for (std::int32_t t = 0; t < count; ++t) {
        Tiles[t].Visible = visible[t];
        if (visible[t]) {
            TPreparedTile& slot = prepared[k];
            {
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(guard, [&] { return slot.Ready; });
            }
            if (slot.Error) {
                std::rethrow_exception(slot.Error);
            }
            MapInfo& tile = Tiles[t];
            if (slot.NewPoints) {
                tile.Points = std::move(slot.NewPoints);
                std::copy(slot.Key, slot.Key + 8, Cipher->Key);
                std::copy(slot.HeaderMix, slot.HeaderMix + 8, Cipher->HeaderMix);
            }
            if (slot.Draw) {
                Surface.SetPenColour(red);
                const QPoint* pixels = slot.Pixels.data();
                for (const TPreparedTile::TCommand& command : slot.Commands) {
                    if (command.Polygon) {
                        Surface.Polygon(pixels, command.Count, command.Box);
                    } else {
                        for (int p = 0; p < command.Count; ++p) {
                            Surface.SetPixel(pixels[p].x(), pixels[p].y(), command.Colour);
                        }
                    }
                    pixels += command.Count;
                }
            }
            // What is drawn is let go at once; its buffers go to the helpers.
            slot.Commands.clear();
            slot.Pixels.clear();
            {
                std::lock_guard<std::mutex> guard(lock);
                spare.push_back({std::move(slot.Commands), std::move(slot.Pixels)});
                ++consumed;
            }
            slot = TPreparedTile{};
            slot.Ready = true;
            changed.notify_all();
            ++k;
        }
        progress.StepBy(1);
    }
}

void TMapView::DrawTile(std::int32_t index) {
    if (index < 0 || index >= static_cast<std::int32_t>(Tiles.size())) {
        return;
    }
    MapInfo& tile = Tiles[index];
    // The file must exist at every drawing, also once its points are held.
    const auto path = TileFilePath(tile.Name, PointFileSuffix);
    if (!path) {
        return;
    }
    if (tile.Points) {
        if (!Files->FileExists(*path)) {
            return;
        }
    } else {
        // Bytes past the records the counts can reach are never drawn, so
        // they are never read either: a huge or sparse file costs no more.
        bool exists = false;
        const std::unique_ptr<TDecipheredStream> body = Cipher->DecryptFileIfExists(
            *path, *Files, exists, tile.Cells.PointCount() * PointRecordSize);
        if (!body) {
            return;
        }
        try {
            tile.Points = std::make_unique<TTilePoints>(body->Bytes(), body->Size(), tile.X, tile.Y,
                                                        tile.Cells.Grid());
        } catch (const std::bad_alloc&) {
            throw EOutOfMemory();
        }
    }
    Surface.EnsureCreated(DrawingAreaWidth(), DrawingAreaHeight());
    TPaintSession session(Surface);
    Surface.SetPenColour(qRgb(255, 0, 0));
    DrawCells(tile);
}

void TMapView::DrawCells(MapInfo& tile) {
    const QRgb black = qRgb(0, 0, 0);
    ForEachCellInView(*this, tile, *tile.Points,
                      [&](int n, const QPoint* list, const bool* inside, const TPixelBox& box) {
                          // The black pixels of points inside the view come
                          // first, then the polygon over them. A polygon
                          // within 2 x 2 pixels sets every vertex pixel,
                          // which are the very pixels of its points, so
                          // their black would be covered at once and is not
                          // set.
                          if (n == 1 || !box.FitsInTwoByTwo()) {
                              for (int k = 0; k < n; ++k) {
                                  if (inside[k]) {
                                      Surface.SetPixel(list[k].x(), list[k].y(), black);
                                  }
                              }
                          }
                          if (n > 1) {
                              Surface.Polygon(list, n, box);
                          }
                      });
}

} // namespace mapview
