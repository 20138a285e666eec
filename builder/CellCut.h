// Cutting lines in map units at the edges of cells.
#pragma once

#include "builder/Geos.h"
#include "storage/MapFormat.h"

#include <cstdint>
#include <functional>

namespace mapview::make {

// The cell of a map coordinate, floor(coordinate / CellSpan), for the
// coordinates of the plane (whose cells an int64 holds). Inline, and without
// a call to floor: every point read goes through it.
inline std::int64_t CellOf(double coordinate) {
    const double cells = coordinate / CellSpan;
    const auto truncated = static_cast<std::int64_t>(cells);
    return truncated - (static_cast<double>(truncated) > cells ? 1 : 0);
}

// Hands each piece of line that lies in one cell to sink, with the cell's
// column and row, in order along the line. A piece running along a cell
// edge belongs to the cell on its right or lower side.
//
// Each crossing with an edge is worked out from the two ends of the source
// segment alone (taken in the same order whichever way the segment runs),
// so a piece does not depend on other cuts: the same line read backwards
// gives the same pieces, and a block edge changes nothing.
using TCellPieceSink = std::function<void(std::int64_t column, std::int64_t row, const TLineD&)>;
void CutIntoCells(const TLineD& line, const TCellPieceSink& sink);

} // namespace mapview::make
