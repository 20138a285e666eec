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

bool TViewport::StepScaleDown() {
    if (Scale <= 1) {
        return false;
    }
    Scale = Scale - 1;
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

} // namespace mapview
