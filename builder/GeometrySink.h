// Where read geometry goes, one line or point at a time.
#pragma once

#include "builder/Geos.h"

namespace mapview::make {

// Receives geometry in projection units (metres for Web Mercator), y growing
// north. Either call may throw to stop the read.
class TGeometrySink {
public:
    virtual ~TGeometrySink() = default;
    virtual void Line(TLineD&& line) = 0;
    virtual void Point(const TPointD& point) = 0;
};

} // namespace mapview::make
