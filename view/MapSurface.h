// The raster surface the map is drawn on: a white-cleared RGB32 image with
// the few operations the renderer needs, all clipped to the image.
#pragma once

#include <QImage>
#include <QPainter>
#include <QPoint>
#include <QRect>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace mapview {

// The smallest box of pixels holding a set of points.
struct TPixelBox {
    int MinX = INT_MAX;
    int MinY = INT_MAX;
    int MaxX = INT_MIN;
    int MaxY = INT_MIN;
    void Add(int x, int y) {
        MinX = std::min(MinX, x);
        MaxX = std::max(MaxX, x);
        MinY = std::min(MinY, y);
        MaxY = std::max(MaxY, y);
    }
    // Widened to 64 bits: the extent of far-apart points overflows 32.
    bool FitsInTwoByTwo() const {
        return std::int64_t{MaxX} - MinX <= 1 && std::int64_t{MaxY} - MinY <= 1;
    }
};

// How many different pixels points (n of them, all in box, which fits in
// 2 x 2 pixels) fall on: 1 to 4.
inline int PixelsHit(const QPoint* points, int n, const TPixelBox& box) {
    unsigned hit = 0;
    for (int k = 0; k < n; ++k) {
        hit |= 1u << ((points[k].x() - box.MinX) + 2 * (points[k].y() - box.MinY));
    }
    return __builtin_popcount(hit);
}

class TMapSurface {
public:
    // A see-through surface starts with no pixel drawn, so that what is
    // drawn on it, on another thread, can be laid over a surface later
    // (CopyDrawnOnto); a plain one starts white.
    explicit TMapSurface(bool seeThrough = false) : SeeThrough(seeThrough) {}
    TMapSurface(const TMapSurface&) = delete;
    TMapSurface& operator=(const TMapSurface&) = delete;

    // Creates the image at the first call, with the size given then; later
    // calls keep that image and its size. Throws EOutOfMemory, and creates
    // nothing, when an image of that size cannot be had.
    void EnsureCreated(std::int32_t width, std::int32_t height);

    const QImage& Image() const { return Picture; }

    // The drawing operations below are valid only between BeginPaint and
    // EndPaint; both nest, so a caller may begin while a painting is open.
    void BeginPaint();
    void EndPaint();

    // Every pixel with left <= x < right and top <= y < bottom turns white.
    void FillRect(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom);

    // One pixel; outside the image nothing happens.
    void SetPixel(std::int32_t x, std::int32_t y, QRgb colour) {
        if (static_cast<std::uint32_t>(x) < static_cast<std::uint32_t>(Width) &&
            static_cast<std::uint32_t>(y) < static_cast<std::uint32_t>(Height)) {
            reinterpret_cast<QRgb*>(Bits + static_cast<std::ptrdiff_t>(y) * Stride)[x] = colour;
        }
    }

    void SetPenColour(QRgb colour);

    // A see-through surface keeps the rectangle its drawing may have
    // reached, as the drawer marks it before drawing there, so that clearing
    // and copying cover that much only.
    bool IsSeeThrough() const { return SeeThrough; }
    void MarkDrawn(const QRect& reach) { Drawn |= reach & Picture.rect(); }
    // A see-through surface: every pixel back to not drawn. Not while
    // painting.
    void ClearDrawn();
    // A see-through surface: every pixel drawn on it (all drawing is
    // opaque) onto target, of the same size, which is being painted.
    void CopyDrawnOnto(TMapSurface& target) const;

    // The closed outline through points (n >= 2), filled white by the
    // even-odd rule and outlined with the pen, pixel for pixel as
    // QPainter::drawPolygon draws it; box holds every point. Where most
    // polygons of a zoomed-out map end up, within 2 x 2 pixels, Qt's drawing
    // is known without asking it when the vertices fall on one pixel
    // (nothing: the outline has no length) or on two (both in the pen
    // colour, nothing filled); on three or four, which vertex pixels it sets
    // depends on the order of the vertices, so Qt draws those.
    void Polygon(const QPoint* points, int n, const TPixelBox& box) {
        if (box.FitsInTwoByTwo()) {
            const int hit = PixelsHit(points, n, box);
            if (hit == 2) {
                for (int k = 0; k < n; ++k) {
                    SetPixel(points[k].x(), points[k].y(), PenColour);
                }
            }
            if (hit <= 2 || SmallPolygon(points, n, box)) {
                return;
            }
        }
        FillAndOutline(points, n);
    }

private:
    void FillAndOutline(const QPoint* points, int n);
    // A polygon within 2 x 2 pixels, of up to 16 vertices, drawn as Qt drew
    // the same sequence of corners before: Qt's drawing of it depends on
    // nothing else (not on where it lies), so it is asked once per sequence
    // and thread, on a scratch image. False when the sequence is too long
    // to keep, for the caller to draw it.
    bool SmallPolygon(const QPoint* points, int n, const TPixelBox& box);

    QImage Picture;
    QPainter Painter;
    bool SeeThrough;
    QRect Drawn; // of a see-through surface: no pixel outside is drawn
    bool Created = false;
    int PaintDepth = 0;
    QRgb PenColour = qRgb(0, 0, 0);
    std::uint8_t* Bits = nullptr;
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::ptrdiff_t Stride = 0;
};

} // namespace mapview
