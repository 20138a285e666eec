// The drawing operations of TMapView.
#include "storage/Errors.h"
#include "storage/Int32.h"
#include "view/MapView.h"

#include <QPoint>

#include <algorithm>
#include <numeric>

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
    for (std::int32_t t = 0; t < count; ++t) {
        Tiles[t].Visible = RectInView(TileRect(Tiles[t]));
        if (Tiles[t].Visible) {
            DrawTile(t);
        }
        progress.StepBy(1);
    }
    progress.SetPosition(0);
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

    const TTilePoints& points = *tile.Points;
    const bool narrow = points.Narrow();
    const std::int16_t* offsets = points.NarrowOffsets();
    const std::int32_t* wide = points.WidePoints();
    // A cell holds at most 255 points, so one fixed list serves every cell.
    QPoint list[255];
    bool inside[255]; // whether list[k]'s point lies inside the view
    std::int32_t px = 0;
    std::int32_t py = 0;
    std::int64_t columnStart = 0; // number of the current column's first record
    const QRgb black = qRgb(0, 0, 0);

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
        const TRowSet visit = TRowSet::NonZero(counts).Intersect(rowsInView);
        for (auto row = visit.begin(); row != visit.end(); ++row) {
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
            // The black pixels of points inside the view come first, then
            // the polygon over them. A polygon within 2 x 2 pixels sets every
            // vertex pixel, which are the very pixels of its points, so their
            // black would be covered at once and is not set.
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
        }
    }
}

} // namespace mapview
