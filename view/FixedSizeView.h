// A map view without a window: a drawing area of fixed size and a progress
// indicator that only keeps its values. For the tools and the benchmarks,
// which draw exactly as the window does.
#pragma once

#include "view/MapView.h"

namespace mapview {

class TFixedSizeView : public TMapView {
public:
    // The view's cipher reads the map with key.
    TFixedSizeView(std::int32_t width, std::int32_t height, const TMasterKey& key)
        : Width(width), Height(height) {
        Cipher = std::make_unique<TQuillEncrypt>(key);
    }

    // Origin and scale as given, and the far corner worked out for them.
    void SetView(std::int32_t scale, std::int32_t originX, std::int32_t originY) {
        Scale = scale;
        OriginX = originX;
        OriginY = originY;
        UpdateViewExtent(Width, Height);
    }

    const std::int32_t Width;
    const std::int32_t Height;
    TSilentProgress Bar;

protected:
    std::int32_t DrawingAreaWidth() const override { return Width; }
    std::int32_t DrawingAreaHeight() const override { return Height; }
    TProgressIndicator& Progress() override { return Bar; }
};

} // namespace mapview
