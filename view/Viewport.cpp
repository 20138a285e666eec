#include "Viewport.h"

#include "Int32.h"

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

bool TViewport::RectInView(const TRect& rect) const {
    return RangesOverlap(rect.Left, rect.Right, OriginX, ViewRight) &&
           RangesOverlap(rect.Top, rect.Bottom, OriginY, ViewBottom);
}

} // namespace mapview
