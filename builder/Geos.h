// The few GEOS operations map building needs, on plain coordinate vectors.
// GEOS does the geometry (cutting at rectangle edges, noding, merging and
// simplifying lines); this file only moves coordinates in and out of it.
// Every thread has a GEOS context of its own, so these may run on several
// threads at once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace mapview::make {

struct TPointD {
    double X = 0;
    double Y = 0;
};
using TLineD = std::vector<TPointD>;

struct TIntPoint {
    std::int32_t X = 0;
    std::int32_t Y = 0;
    bool operator==(const TIntPoint& other) const { return X == other.X && Y == other.Y; }
    bool operator!=(const TIntPoint& other) const { return !(*this == other); }
};
using TIntLine = std::vector<TIntPoint>;

struct TRectD {
    double MinX = 0;
    double MinY = 0;
    double MaxX = 0;
    double MaxY = 0;
};

// The box holding a and b; b alone when there is no a.
inline TRectD Covering(const std::optional<TRectD>& a, const TRectD& b) {
    if (!a) {
        return b;
    }
    return {std::min(a->MinX, b.MinX), std::min(a->MinY, b.MinY), std::max(a->MaxX, b.MaxX),
            std::max(a->MaxY, b.MaxY)};
}

// The parts of line inside rect, edges included (a piece running along an
// edge is kept), as lines of two or more distinct points. Throws EMapError if GEOS reports a
// failure.
std::vector<TLineD> ClipLine(const TLineD& line, const TRectD& rect);

// Nodes lines with integer coordinates where they cross or touch, removes
// repeated pieces (two countries share a border) and merges what is left
// into maximal chains. The result keeps integer coordinates: crossings are
// snap-rounded to the unit grid. Costs grow with the number of crossings.
std::vector<TIntLine> SnapRoundAndMerge(const std::vector<TIntLine>& lines);

// Douglas-Peucker simplification of an open line: keeps both end points and
// a subset of the others, so a chain stays joined to its neighbours.
TIntLine SimplifyLine(const TIntLine& line, double tolerance);

} // namespace mapview::make
