/*
 * Bounds a tile's pixels by mapping only the ends of its points' box on each axis, falling back to
 * a rectangle around the whole image when those ends cannot be relied on.
 */
#include "view/CellWalk.h"

#include <climits>
#include <numeric>

namespace mapview {

std::int64_t HeldOrCountedPoints(const MapInfo& tile) {
    if (tile.Points) {
        return tile.Points->Count();
    }
    return tile.Cells.HasOwnGrid() ? tile.Cells.PointCount() : 0;
}

bool AxisReach(std::int32_t map, std::int32_t before, std::int32_t after, std::int32_t origin,
               std::int32_t scale, std::int32_t& first, std::int32_t& last) {
    const std::int64_t distance = WrapSub(map, origin);
    // Summed in 64 bits so that leaving the 32-bit range shows: distance 2147483600 with after 100
    // gives 2147483700, above 2147483647, and first and last stay unset.
    if (distance + before < INT32_MIN || distance + after > INT32_MAX) {
        return false;
    }
    first = MapToPixel(WrapAdd(map, before), origin, scale);
    last = MapToPixel(WrapAdd(map, after), origin, scale);
    return true;
}

QRect TileReach(const TViewport& view, const MapInfo& tile, const TTilePoints& points) {
    // Starting at INT_MIN / 2 keeps the far edge, left + width - 1 = 1073741822, within int.
    const QRect everything(INT_MIN / 2, INT_MIN / 2, INT_MAX, INT_MAX);
    if (points.Count() == 0) {
        return QRect();
    }
    const TTilePoints::TTileBox& box = points.TileBox();
    std::int32_t left, right, top, bottom;
    // The order matters: the edges are read only after both AxisReach calls have set them, and
    // these limits keep the one-pixel margin below from overflowing.
    if (!points.Narrow() || view.Scale <= 0 ||
        !AxisReach(tile.X, box.MinX, box.MaxX, view.OriginX, view.Scale, left, right) ||
        !AxisReach(tile.Y, box.MinY, box.MaxY, view.OriginY, view.Scale, top, bottom) ||
        right >= INT_MAX - 1 || bottom >= INT_MAX - 1 || left <= INT_MIN + 1 ||
        top <= INT_MIN + 1) {
        return everything;
    }
    return QRect(QPoint(left - 1, top - 1), QPoint(right + 1, bottom + 1));
}

TRect TileRect(const MapInfo& tile) {
    return {tile.X, tile.Y, WrapAdd(tile.X, TileSpan), WrapAdd(tile.Y, TileSpan)};
}

} // namespace mapview
