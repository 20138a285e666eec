// The drawing operations of TMapView on the calling thread.
#include "storage/Errors.h"
#include "storage/Int32.h"
#include "view/CellWalk.h"
#include "view/MapView.h"
#include "view/PaintSession.h"

#include <QPoint>
#include <QRect>

#include <algorithm>
#include <climits>

namespace mapview {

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
                                                      tile.Cells);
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
