#include "view/Viewport.h"

#include "storage/Int32.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace mapview {

bool RangesOverlap(std::int32_t aLow, std::int32_t aHigh, std::int32_t bLow, std::int32_t bHigh) {
    if (aHigh < aLow) {
        std::swap(aLow, aHigh);
    }
    if (bHigh < bLow) {
        std::swap(bLow, bHigh);
    }
    return aLow != aHigh && aLow < bHigh && bLow < aHigh;
}

void TViewport::UpdateViewExtent(std::int32_t width, std::int32_t height) {
    ViewRight = WrapAdd(WrapMul(width, Scale), OriginX);
    ViewBottom = WrapAdd(WrapMul(height, Scale), OriginY);
}

void TViewport::MapToScreen(std::int32_t& pixelX, std::int32_t& pixelY, std::int32_t mapX,
                            std::int32_t mapY) const {
    if (Scale == 0) {
        return;
    }
    pixelX = MapToPixel(mapX, OriginX, Scale);
    pixelY = MapToPixel(mapY, OriginY, Scale);
}

bool TViewport::StepScaleDown() {
    // The step is taken when Scale - 1 is positive, in wrapping 32-bit
    // arithmetic: at the most negative scale it wraps to the largest one.
    const std::int32_t smaller = WrapSub(Scale, 1);
    if (smaller <= 0) {
        return false;
    }
    Scale = smaller;
    return true;
}

void TViewport::StepScaleUp() {
    Scale = WrapAdd(Scale, 1);
}

void TViewport::PanByPixels(std::int32_t fromX, std::int32_t fromY, std::int32_t toX,
                            std::int32_t toY) {
    OriginX = WrapAdd(OriginX, WrapMul(WrapSub(fromX, toX), Scale));
    OriginY = WrapAdd(OriginY, WrapMul(WrapSub(fromY, toY), Scale));
}

bool TViewport::RectInView(const TRect& rect) const {
    return RangesOverlap(rect.Left, rect.Right, OriginX, ViewRight) &&
           RangesOverlap(rect.Top, rect.Bottom, OriginY, ViewBottom);
}

std::optional<TViewChoice> ViewFitting(const TMapBox& box, std::int32_t width,
                                       std::int32_t height) {
    constexpr double Low = std::numeric_limits<std::int32_t>::min();
    constexpr double High = std::numeric_limits<std::int32_t>::max();
    if (width < 1 || height < 1 || !(box.Left <= box.Right) || !(box.Top <= box.Bottom)) {
        return std::nullopt;
    }
    const double needed = std::max((box.Right - box.Left) / width, (box.Bottom - box.Top) / height);
    const double scale = std::max(1.0, std::ceil(needed));
    const double originX = std::floor((box.Left + box.Right) / 2 - scale * width / 2);
    const double originY = std::floor((box.Top + box.Bottom) / 2 - scale * height / 2);
    // The whole view must lie in the plane, or its far edge would wrap.
    const double right = originX + scale * width;
    const double bottom = originY + scale * height;
    if (!(scale <= High) || !(originX >= Low) || !(originY >= Low) || !(right <= High) ||
        !(bottom <= High)) {
        return std::nullopt;
    }
    return TViewChoice{static_cast<std::int32_t>(scale), static_cast<std::int32_t>(originX),
                       static_cast<std::int32_t>(originY)};
}

TNearPixels::TNearPixels(std::int32_t map, std::int32_t origin, std::int32_t scale)
    : Distance(WrapSub(map, origin)), Pixel(MapToPixel(map, origin, scale)) {
    // Distance d lies on pixel q or beyond when d / scale rounded half to
    // even is at least q: 2d > (2q - 1) * scale, or equal to it (a tie,
    // only with an even scale) when q is even.
    const auto start = [scale](std::int64_t q) {
        const std::int64_t twice = (2 * q - 1) * scale;
        const std::int64_t half = (twice - (twice & 1)) / 2; // rounded down
        if (twice & 1) {
            return half + 1;
        }
        return half + (q & 1);
    };
    // A pixel next to the most negative or the largest one would wrap.
    if (Pixel == std::numeric_limits<std::int32_t>::min() ||
        Pixel >= std::numeric_limits<std::int32_t>::max() - 1) {
        return;
    }
    for (int k = 0; k < 4; ++k) {
        Starts[k] = start(std::int64_t{Pixel} - 1 + k);
    }
}

} // namespace mapview
