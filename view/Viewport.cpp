#include "Viewport.h"

#include "Int32.h"

#include <cmath>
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

std::int32_t MapToPixel(std::int32_t map, std::int32_t origin, std::int32_t scale) {
    const double quotient = static_cast<double>(WrapSub(map, origin)) / scale;
    // |distance| <= 2^31, so the quotient is exact enough that rounding it
    // half to even (the default rounding mode) is exact; the one result out
    // of range, 2^31 from -2^31 / -1, wraps.
    const auto rounded = static_cast<std::int64_t>(std::nearbyint(quotient));
    return FromBits(static_cast<std::uint32_t>(rounded));
}

void TViewport::MapToScreen(std::int32_t& pixelX, std::int32_t& pixelY, std::int32_t mapX,
                            std::int32_t mapY) const {
    if (Scale == 0) {
        return;
    }
    pixelX = MapToPixel(mapX, OriginX, Scale);
    pixelY = MapToPixel(mapY, OriginY, Scale);
}

bool TViewport::RectInView(const TRect& rect) const {
    return RangesOverlap(rect.Left, rect.Right, OriginX, ViewRight) &&
           RangesOverlap(rect.Top, rect.Bottom, OriginY, ViewBottom);
}

} // namespace mapview
