#include "view/MapSurface.h"

#include "storage/Errors.h"

#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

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

namespace {

// What drawPolygon does to each of the 2 x 2 pixels of a polygon within
// them: 2 bits a pixel.
enum TSmallOutcome : std::uint8_t { Untouched = 0, Outlined = 1, Filled = 2 };
// An outcome that is not kept: Qt drew more than the four pixels.
constexpr std::uint8_t NotKept = 0xFF;

// Qt's drawing of a sequence of corners of a 2 x 2 box (0 top left, 1 top
// right, 2 bottom left, 3 bottom right), asked on a scratch image with the
// surface's pen width and fill. NotKept when anything outside the box
// changed or a pixel took a colour of neither (never seen; then the caller
// draws).
std::uint8_t AskQt(const std::uint8_t* corners, int n) {
    constexpr QRgb Pen = qRgb(255, 0, 0);
    QImage scratch(4, 4, QImage::Format_ARGB32_Premultiplied);
    scratch.fill(Qt::transparent);
    QPoint points[16];
    for (int k = 0; k < n; ++k) {
        points[k] = QPoint(1 + (corners[k] & 1), 1 + (corners[k] >> 1));
    }
    {
        QPainter painter(&scratch);
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setBrush(Qt::white);
        painter.setPen(QPen(QColor::fromRgb(Pen), 1));
        painter.drawPolygon(points, n, Qt::OddEvenFill);
    }
    std::uint8_t outcome = 0;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            const QRgb pixel = scratch.pixel(x, y);
            const bool inBox = x >= 1 && x <= 2 && y >= 1 && y <= 2;
            if (qAlpha(pixel) == 0) {
                continue;
            }
            const int bit = 2 * ((x - 1) + 2 * (y - 1));
            if (!inBox || (pixel != Pen && pixel != qRgb(255, 255, 255))) {
                return NotKept;
            }
            outcome |= static_cast<std::uint8_t>((pixel == Pen ? Outlined : Filled) << bit);
        }
    }
    return outcome;
}

} // namespace

bool TMapSurface::SmallPolygon(const QPoint* points, int n, const TPixelBox& box) {
    constexpr int MostKept = 16;
    if (n > MostKept) {
        return false;
    }
    // The key: the corners, 2 bits each, and the count.
    std::uint8_t corners[MostKept];
    std::uint64_t key = static_cast<std::uint64_t>(n) << 32;
    for (int k = 0; k < n; ++k) {
        corners[k] =
            static_cast<std::uint8_t>((points[k].x() - box.MinX) + 2 * (points[k].y() - box.MinY));
        key |= std::uint64_t{corners[k]} << (2 * k);
    }
    // Each drawing thread asks Qt for itself; a few thousand sequences
    // cover a map.
    thread_local std::unordered_map<std::uint64_t, std::uint8_t> known;
    auto found = known.find(key);
    if (found == known.end()) {
        if (known.size() >= (1u << 16)) {
            known.clear();
        }
        found = known.emplace(key, AskQt(corners, n)).first;
        ClearUpperVectorState();
    }
    const std::uint8_t outcome = found->second;
    if (outcome == NotKept) {
        return false;
    }
    for (int pixel = 0; pixel < 4; ++pixel) {
        const int what = (outcome >> (2 * pixel)) & 3;
        if (what != Untouched) {
            SetPixel(box.MinX + (pixel & 1), box.MinY + (pixel >> 1),
                     what == Outlined ? PenColour : qRgb(255, 255, 255));
        }
    }
    return true;
}

void TMapSurface::FillAndOutline(const QPoint* points, int n) {
    if (Picture.isNull()) {
        return;
    }
    Painter.drawPolygon(points, n, Qt::OddEvenFill);
    ClearUpperVectorState();
}

} // namespace mapview
