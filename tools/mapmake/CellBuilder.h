// Turns lines and points in map units into tiles of cells the viewer can
// draw: at most one closed path of at most 255 points per cell, or one point.
//
// Lines are cut at cell edges. In each cell the pieces are noded and merged
// into connected groups. Each group becomes one closed path that runs along
// every line of the group and back, so the viewer draws lines, not filled
// cells (a lone ring, such as a small island, is stored once round and drawn
// filled with the background). A path of more than 255 points is simplified
// until it fits.
//
// Where several groups meet in one cell, the longest keeps the cell. Point
// features then go into cells that hold nothing else. Each other group moves
// into an empty neighbouring cell if there is one: the viewer draws a path
// where its points lie, so it still shows in place, except when its host
// cell lies just outside the view while the group itself is inside. Groups
// and points that find no free cell are left out and counted.
#pragma once

#include "Errors.h"
#include "Geos.h"
#include "MapWriter.h"

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace mapview::make {

inline constexpr int MaxCellPoints = 255;

// Map coordinates must keep every tile edge representable, so the last
// TileSpan units below 2^31 are outside the usable plane.
inline constexpr double PlaneMin = -2147483648.0;
inline constexpr double PlaneEnd = 2147483648.0 - TileSpan;

// A coordinate outside the usable plane, or not a number at all.
class EOutsidePlane : public EMapError {
public:
    using EMapError::EMapError;
};

// The closed paths of the connected groups of lines in one cell.
struct TCellGroups {
    std::vector<TIntLine> Walks; // longest group first; each of at most maxPoints
    bool Simplified = false;     // some group needed simplifying
};

// The groups of one cell from the line pieces inside it (integer map units).
TCellGroups CellGroupsOf(const std::vector<TIntLine>& pieces, int maxPoints = MaxCellPoints);

// The closed walk along every chain reachable from the first chain's start,
// each traversed out and back; a lone closed chain is walked once round.
// Consecutive points differ; the last point joins back to the first.
TIntLine ClosedWalk(const std::vector<TIntLine>& chains);

struct TBuildStats {
    std::size_t Tiles = 0;
    std::size_t Cells = 0;         // cells holding a path or a point
    std::size_t Points = 0;        // point records written
    std::size_t MovedGroups = 0;   // line groups stored in a neighbouring cell
    std::size_t DroppedGroups = 0; // line groups that found no free cell
    std::size_t DroppedPoints = 0; // point features left out of occupied cells
    std::size_t SimplifiedCells = 0;
};

// stage, done, total. Called often; cheap callers only.
using TProgressFn = std::function<void(const char*, std::size_t, std::size_t)>;

class TCellBuilder {
public:
    // Throws EOutsidePlane when any coordinate lies outside the usable plane
    // (PlaneMin up to PlaneEnd) or is not a finite number.
    void AddLine(const TLineD& line);
    void AddPoint(const TPointD& point);

    // Hands each tile to sink, in order of column then row, each named
    // "t<column>_<row>" and placed at a multiple of TileSpan. One tile is
    // held at a time. Reports "building cells", then "writing tiles" after
    // each tile the sink took.
    using TTileSink = std::function<void(const TTileContent&)>;
    TBuildStats Build(const TTileSink& sink, const TProgressFn& progress = {});

private:
    void Cut(const TLineD& line);

    std::unordered_map<std::uint64_t, std::vector<TLineD>> CellPieces;
    std::vector<TIntPoint> Points;
};

} // namespace mapview::make
