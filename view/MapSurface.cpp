#include "view/MapSurface.h"

#include "storage/Errors.h"

#include <QPen>

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace mapview {
namespace {

// Qt's raster code uses AVX and can return with the upper halves of the
// vector registers still in use. Until they are cleared, every SSE
// instruction of ours (the renderer's arithmetic) pays a state-transition
// penalty, which doubles the time of a zoomed-out redraw. vzeroupper
// clears them; it exists only on processors with AVX.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx"))) void ZeroUpperWithAvx() {
    _mm256_zeroupper();
}

void ClearUpperVectorState() {
    static const bool hasAvx = __builtin_cpu_supports("avx");
    if (hasAvx) {
        ZeroUpperWithAvx();
    }
}
#else
void ClearUpperVectorState() {}
#endif

} // namespace

void TMapSurface::EnsureCreated(std::int32_t width, std::int32_t height) {
    if (Created) {
        return;
    }
    if (width > 0 && height > 0) {
        QImage picture(width, height, QImage::Format_RGB32);
        if (picture.isNull()) {
            // Too large for memory (or for QImage): no surface yet, and the
            // next drawing asks again.
            throw EOutOfMemory();
        }
        Picture = std::move(picture);
        Picture.fill(Qt::white);
        Width = width;
        Height = height;
        Stride = Picture.bytesPerLine();
    }
    Created = true;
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
        ClearUpperVectorState();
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
        ClearUpperVectorState();
    }
}

void TMapSurface::FillAndOutline(const QPoint* points, int n) {
    if (Picture.isNull()) {
        return;
    }
    Painter.drawPolygon(points, n, Qt::OddEvenFill);
    ClearUpperVectorState();
}

} // namespace mapview
