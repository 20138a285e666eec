#include "view/MapSurface.h"

#include "storage/Errors.h"

#include <QPen>

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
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
        // Drawn pixels are opaque in both formats and read the same.
        QImage picture(width, height,
                       SeeThrough ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
        if (picture.isNull()) {
            // Too large for memory (or for QImage): no surface yet, and the
            // next drawing asks again.
            throw EOutOfMemory();
        }
        Picture = std::move(picture);
        Picture.fill(SeeThrough ? Qt::transparent : Qt::white);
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

void TMapSurface::ClearDrawn() {
    if (!SeeThrough || Picture.isNull() || Drawn.isEmpty()) {
        return;
    }
    for (int y = Drawn.top(); y <= Drawn.bottom(); ++y) {
        QRgb* row = reinterpret_cast<QRgb*>(Picture.scanLine(y));
        std::fill(row + Drawn.left(), row + Drawn.right() + 1, QRgb{0});
    }
    Drawn = QRect();
}

void TMapSurface::CopyDrawnOnto(TMapSurface& target) const {
    if (Picture.isNull() || target.Bits == nullptr || target.Width != Width ||
        target.Height != Height || Drawn.isEmpty()) {
        return;
    }
    for (std::int32_t y = Drawn.top(); y <= Drawn.bottom(); ++y) {
        const QRgb* from = reinterpret_cast<const QRgb*>(Picture.constScanLine(y));
        QRgb* to =
            reinterpret_cast<QRgb*>(target.Bits + static_cast<std::ptrdiff_t>(y) * target.Stride);
        std::int32_t x = Drawn.left();
        const std::int32_t end = Drawn.right() + 1;
#if defined(__SSE2__)
        // Four pixels at a time: a drawn pixel (alpha not 0) replaces the
        // target's.
        const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
        const __m128i zero = _mm_setzero_si128();
        for (; x + 4 <= end; x += 4) {
            const __m128i drawn = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + x));
            const __m128i below = _mm_loadu_si128(reinterpret_cast<const __m128i*>(to + x));
            const __m128i clear = _mm_cmpeq_epi32(_mm_and_si128(drawn, alpha), zero);
            _mm_storeu_si128(
                reinterpret_cast<__m128i*>(to + x),
                _mm_or_si128(_mm_and_si128(clear, below), _mm_andnot_si128(clear, drawn)));
        }
#endif
        for (; x < end; ++x) {
            to[x] = qAlpha(from[x]) != 0 ? from[x] : to[x];
        }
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
