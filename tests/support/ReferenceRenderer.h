// The drawing rules read plainly, with no fast path: per tile, per cell,
// per point, in the order the rules give, one QPainter call per polygon.
// It draws what DrawMap must draw, pixel for pixel, and so guards every
// optimisation of the renderer: every polygon, however small, is drawn by
// Qt's drawPolygon over its points' black pixels.
#pragma once

#include "storage/Int32.h"
#include "storage/MapFormat.h"
#include "view/MapView.h"

#include <QImage>
#include <QPainter>

#include <cstring>
#include <vector>

namespace mapview::test {

// One 32-bit field of a point record: bytes cut off by the end of the body
// read as 0 above the ones present.
inline std::int32_t ReferenceField(const TDecipheredStream& body, std::int64_t offset) {
    std::uint8_t bytes[4] = {0, 0, 0, 0};
    for (int b = 0; b < 4; ++b) {
        if (offset + b < body.Size()) {
            bytes[b] = body.Bytes()[offset + b];
        }
    }
    return DecodePointField(bytes);
}

// Draws view's catalogue as the rules say onto a fresh white image of
// width x height. Point files are deciphered here, whole, at every call.
inline QImage ReferenceDrawing(TMapView& view, int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setBrush(Qt::white);
    painter.setPen(QPen(QColor(255, 0, 0), 1));
    const auto setPixel = [&image](std::int32_t x, std::int32_t y, QRgb colour) {
        if (x >= 0 && y >= 0 && x < image.width() && y < image.height()) {
            image.setPixel(x, y, colour);
        }
    };
    for (MapInfo& tile : view.Tiles) {
        const TRect tileRect{tile.X, tile.Y, WrapAdd(tile.X, TileSpan), WrapAdd(tile.Y, TileSpan)};
        if (!view.RectInView(tileRect)) {
            continue;
        }
        const auto path = TileFilePath(tile.Name, PointFileSuffix);
        if (!path || !view.Files->FileExists(*path)) {
            continue;
        }
        // The file as it is: the view's held points must be what it holds.
        const std::unique_ptr<TDecipheredStream> body =
            view.Cipher->DecryptFile(*path, *view.Files);
        if (!body) {
            continue;
        }
        std::int32_t px = 0, py = 0; // kept from point to point, as the rules say
        std::int64_t counter = 0;
        for (std::int32_t i = 0; i < GridSize; ++i) {
            for (std::int32_t j = 0; j < GridSize; ++j) {
                const int n = tile.Cells[i][j];
                const TRect cell{CellEdge(tile.X, i), CellEdge(tile.Y, j), CellEdge(tile.X, i + 1),
                                 CellEdge(tile.Y, j + 1)};
                if (n > 0 && view.RectInView(cell)) {
                    std::vector<QPoint> list(static_cast<std::size_t>(n));
                    std::vector<QPoint> pointPixels;
                    for (int k = n; k >= 1; --k) {
                        const std::int64_t record = PointRecordSize * (counter + (n - k));
                        const std::int32_t x = ReferenceField(*body, record);
                        const std::int32_t y = ReferenceField(*body, record + 4);
                        view.MapToScreen(px, py, x, y);
                        if (view.OriginX <= x && x <= view.ViewRight && view.OriginY <= y &&
                            y <= view.ViewBottom) {
                            pointPixels.emplace_back(px, py);
                        }
                        list[static_cast<std::size_t>(k - 1)] = QPoint(px, py);
                    }
                    // The points' black pixels, then the polygon over
                    // them, every one drawn by Qt itself, however small.
                    for (const QPoint& p : pointPixels) {
                        setPixel(p.x(), p.y(), qRgb(0, 0, 0));
                    }
                    if (n > 1) {
                        painter.drawPolygon(list.data(), n, Qt::OddEvenFill);
                    }
                }
                counter += n;
            }
        }
    }
    return image;
}

} // namespace mapview::test
