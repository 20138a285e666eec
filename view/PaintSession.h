// Painting on a map surface, closed however the drawing ends.
#pragma once

#include "view/MapSurface.h"

namespace mapview {

// Keeps a surface open for painting while alive, or until Close, and closes
// it on the way out, also when an error ends the drawing.
class TPaintSession {
public:
    TPaintSession() = default; // none open yet
    explicit TPaintSession(TMapSurface& surface) { Open(surface); }
    ~TPaintSession() { Close(); }
    TPaintSession(const TPaintSession&) = delete;
    TPaintSession& operator=(const TPaintSession&) = delete;

    // Opens surface, unless one is open already.
    void Open(TMapSurface& surface) {
        if (!Surface) {
            surface.BeginPaint();
            Surface = &surface;
        }
    }
    void Close() {
        if (Surface) {
            Surface->EndPaint();
            Surface = nullptr;
        }
    }

private:
    TMapSurface* Surface = nullptr;
};

} // namespace mapview
