// TMapView's catalogue: loading the map's index, with progress that no one
// watches when there is no window.
#include "view/MapView.h"

#include <algorithm>

namespace mapview {

void TSilentProgress::StepBy(int delta) {
    Position = std::clamp(Position + delta, Min, std::max(Min, Max));
}

void TSilentProgress::SetPosition(int value) {
    Position = std::clamp(value, Min, std::max(Min, Max));
}

void TMapView::LoadMapIndex() {
    mapview::LoadMapIndex(Tiles, *Cipher, *Files);
}

} // namespace mapview
