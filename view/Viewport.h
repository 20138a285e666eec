// The map plane seen through the drawing area.
//
// The view shows the map from the origin (at the area's top-left pixel) at an
// integer scale of map units per pixel. All sums, differences and products
// wrap around in 32 bits, so the view behaves the same at the edges of the
// plane as anywhere else. Scale 0 and negative scales are valid states: the
// user can type them.
#pragma once

#include "storage/Int32.h"

#include <cstdint>
#include <optional>

namespace mapview {

// left, top, right, bottom; the right and bottom edges are excluded.
struct TRect {
    std::int32_t Left = 0;
    std::int32_t Top = 0;
    std::int32_t Right = 0;
    std::int32_t Bottom = 0;
};

// Whether the half-open ranges [aLow, aHigh) and [bLow, bHigh) overlap, after
// each is put in order; a is empty when aLow == aHigh, b is never treated as
// empty (a point or line must lie strictly inside a). Split by axis so that a
// grid of cells can test its columns and rows once each.
bool RangesOverlap(std::int32_t aLow, std::int32_t aHigh, std::int32_t bLow, std::int32_t bHigh);

class TViewport {
public:
    // Sets the far corner to the map point one pixel beyond the area's last
    // column and row: ViewRight = width * Scale + OriginX, likewise down.
    void UpdateViewExtent(std::int32_t width, std::int32_t height);

    // The pixel of map point (mapX, mapY): its distance from the origin
    // divided by Scale, rounded to nearest with ties to even. Leaves pixelX
    // and pixelY untouched when Scale is 0.
    void MapToScreen(std::int32_t& pixelX, std::int32_t& pixelY, std::int32_t mapX,
                     std::int32_t mapY) const;

    // True when rect overlaps the view (OriginX, OriginY, ViewRight,
    // ViewBottom), both put in order first. A rect of no area is never in
    // view; a view of no area (Scale 0) must lie strictly inside rect.
    // Needs an up-to-date UpdateViewExtent.
    bool RectInView(const TRect& rect) const;

    // One scale step in ("enlarge"): Scale - 1 in wrapping arithmetic,
    // taken only when that is positive. A scale of 1 to the most negative
    // but one is left alone; the most negative wraps round to the largest.
    // Returns whether the scale changed.
    bool StepScaleDown();

    // One scale step out ("reduce"): Scale + 1, wrapping from the largest
    // to the most negative.
    void StepScaleUp();

    // Moves the origin by a drag from pixel (fromX, fromY) to (toX, toY): the
    // map point under the pointer follows it. Every step wraps around.
    void PanByPixels(std::int32_t fromX, std::int32_t fromY, std::int32_t toX, std::int32_t toY);

    std::int32_t Scale = 0;
    std::int32_t OriginX = 0;
    std::int32_t OriginY = 0;
    std::int32_t ViewRight = 0;
    std::int32_t ViewBottom = 0;
};

// A box of the map plane in map units, not wrapped: Left <= Right and
// Top <= Bottom (map Y grows downwards).
struct TMapBox {
    double Left = 0;
    double Top = 0;
    double Right = 0;
    double Bottom = 0;
};

// The view of a width x height drawing area that shows all of box, centred:
// the smallest scale of at least 1 at which the box fits, and the origin
// that puts the box's centre at the area's centre. Nothing when that view
// cannot be written in 32 bits (the box reaches past the plane).
struct TViewChoice {
    std::int32_t Scale = 1;
    std::int32_t OriginX = 0;
    std::int32_t OriginY = 0;
};
std::optional<TViewChoice> ViewFitting(const TMapBox& box, std::int32_t width, std::int32_t height);

// One axis of MapToScreen: (map - origin) / scale rounded half to even, for a
// scale other than 0. Inline: the renderer calls it twice per point.
inline std::int32_t MapToPixel(std::int32_t map, std::int32_t origin, std::int32_t scale) {
    // |distance| <= 2^31, so the double quotient is exact enough that rounding
    // it half to even is exact. Adding and taking away 1.5 * 2^52 rounds to
    // an integer in the default rounding mode (nearest, ties to even) without
    // a library call. The one result out of range, 2^31 from -2^31 / -1,
    // wraps.
    constexpr double RoundingShift = 6755399441055744.0; // 1.5 * 2^52
    const double quotient = static_cast<double>(WrapSub(map, origin)) / scale;
    const double rounded = (quotient + RoundingShift) - RoundingShift;
    return FromBits(static_cast<std::uint32_t>(static_cast<std::int64_t>(rounded)));
}

// The pixels next to the one of a map coordinate, along one axis, for a
// positive scale: where each begins, as a distance from the origin. Pixels of
// coordinates near it then take two comparisons instead of a division. A
// renderer of zoomed-out views makes one per column and row of a tile's
// cells.
class TNearPixels {
public:
    TNearPixels() = default;
    TNearPixels(std::int32_t map, std::int32_t origin, std::int32_t scale);

    // MapToPixel of map + offset (wrapped), into pixel, when it is this
    // coordinate's pixel or a neighbour; false, with pixel untouched, when
    // it lies further away or the distance from the origin wraps on the way.
    bool PixelAt(std::int32_t offset, std::int32_t& pixel) const {
        const std::int64_t distance = Distance + offset;
        if (distance < Starts[0] || distance >= Starts[3] || distance != std::int32_t(distance)) {
            return false;
        }
        pixel = Pixel - 1 + int{distance >= Starts[1]} + int{distance >= Starts[2]};
        return true;
    }

private:
    std::int64_t Distance = 0; // of the coordinate from the origin
    std::int32_t Pixel = 0;    // of the coordinate
    // Where pixels Pixel - 1 to Pixel + 2 begin; empty when they cannot all
    // be written in 32 bits.
    std::int64_t Starts[4] = {0, 0, 0, 0};
};

} // namespace mapview
