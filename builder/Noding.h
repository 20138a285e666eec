// Noding the lines of one cell: where lines meet or cross they must share a
// point, so that a walk can turn from one onto the other.
#pragma once

#include "builder/Geos.h"

#include <cstddef>
#include <vector>

namespace mapview::make {

// Cells with more segments than this that also need snap rounding are only
// joined where they share points: snap rounding's cost grows with the number
// of crossings, which in a dense tangle grows with the square of the
// segments.
inline constexpr std::size_t SnapRoundingLimit = 4096;

struct TNodedLines {
    std::vector<TIntLine> Chains;
    // false when crossings were left unnoded (a tangle past the limit): a
    // chain may then cross another without a shared point.
    bool Complete = true;
};

// The lines noded, without repeated segments, merged into maximal chains
// (which end where three or more segments meet, or at a loose end). Lines
// that only meet at shared points are joined there exactly; lines that cross
// elsewhere, or pass within half a unit of another's point, are snap-rounded
// to the unit grid (Hobby's snap rounding: every point and every rounded
// crossing is a hot pixel, and each segment is bent through the centres of
// the hot pixels it meets), up to SnapRoundingLimit segments. Since every
// point is already on the grid, this needs no floating point: crossings are
// rounded exactly. GEOS's snap rounding (SnapRoundAndMerge) is the oracle
// the tests hold it against.
TNodedLines NodeAndMerge(const std::vector<TIntLine>& lines);

// The lines split where they share points and merged into maximal chains;
// repeated segments go once. Chains come in the order of their first
// segment in lines; a closed chain starts at its first point there.
std::vector<TIntLine> MergeAtSharedPoints(const std::vector<TIntLine>& lines);

// Whether some segments of lines cross, or pass within half a unit of a
// point of another segment: only then does noding need more than shared
// points.
bool NeedsSnapRounding(const std::vector<TIntLine>& lines);

} // namespace mapview::make
