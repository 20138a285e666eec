#include "MapSurface.h"

#include <QPen>

#include <algorithm>

namespace mapview {

void TMapSurface::EnsureCreated(std::int32_t width, std::int32_t height) {
    if (Created) {
        return;
    }
    Created = true;
    if (width > 0 && height > 0) {
        Picture = QImage(width, height, QImage::Format_RGB32);
        Picture.fill(Qt::white);
        Width = width;
        Height = height;
        Stride = Picture.bytesPerLine();
    }
}

void TMapSurface::BeginPaint() {
    if (PaintDepth++ == 0 && !Picture.isNull()) {
        // Detaches the image from any copy a caller took, so the direct
        // pixel writes below never reach that copy.
        Bits = Picture.bits();
        Painter.begin(&Picture);
        Painter.setRenderHint(QPainter::Antialiasing, false);
        Painter.setBrush(Qt::white);
        Painter.setPen(QPen(QColor::fromRgb(PenColour), 1));
    }
}

void TMapSurface::EndPaint() {
    if (--PaintDepth == 0 && Painter.isActive()) {
        Painter.end();
    }
}

void TMapSurface::FillRect(std::int32_t left, std::int32_t top, std::int32_t right,
                           std::int32_t bottom) {
    const std::int32_t x0 = std::max(left, 0);
    const std::int32_t y0 = std::max(top, 0);
    const std::int32_t x1 = std::min(right, Width);
    const std::int32_t y1 = std::min(bottom, Height);
    for (std::int32_t y = y0; y < y1; ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(Bits + static_cast<std::ptrdiff_t>(y) * Stride);
        std::fill(row + x0, row + std::max(x0, x1), qRgb(255, 255, 255));
    }
}

void TMapSurface::SetPenColour(QRgb colour) {
    if (colour == PenColour) {
        return;
    }
    PenColour = colour;
    if (Painter.isActive()) {
        Painter.setPen(QPen(QColor::fromRgb(PenColour), 1));
    }
}

void TMapSurface::Polygon(const QPoint* points, int n) {
    if (Picture.isNull() || n < 2) {
        return;
    }
    int minX = points[0].x(), maxX = minX, minY = points[0].y(), maxY = minY;
    for (int k = 1; k < n; ++k) {
        minX = std::min(minX, points[k].x());
        maxX = std::max(maxX, points[k].x());
        minY = std::min(minY, points[k].y());
        maxY = std::max(maxY, points[k].y());
    }
    // Widened to 64 bits: the extent of far-apart vertices overflows 32.
    if (std::int64_t{maxX} - minX <= 1 && std::int64_t{maxY} - minY <= 1) {
        for (int k = 0; k < n; ++k) {
            SetPixel(points[k].x(), points[k].y(), PenColour);
        }
        return;
    }
    Painter.drawPolygon(points, n, Qt::OddEvenFill);
}

} // namespace mapview
