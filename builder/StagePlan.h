// How a staged build shares its records among build tasks. The read tasks
// file records by strip of a tile position's cells (TaskStrips); the plan
// makes units of about equal bytes of them: whole blocks of positions where
// a block is light, runs of a block's whole positions, and runs of a dense
// position's strips, a share of that position each, whose tiles are made
// once every share is built. The units are dealt to the tasks largest
// first. Every task and the commit work the plan out alike from what the
// read tasks wrote.
#pragma once

#include "builder/CellBuilder.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace mapview::make {

// Part of a build task's work: the records of some strips, in order, and
// which of their cells to build.
struct TBuildUnit {
    std::vector<TBlockKey> Strips;
    TCellShare Share; // Partial for a share of a shared position
    std::uint64_t Bytes = 0;
};

// A position whose strips are shared among units: runs of its cell
// columns, left to right, first and end column of each.
struct TSharedPosition {
    std::int64_t Column = 0; // of the tile
    std::int64_t Row = 0;
    std::vector<std::pair<int, int>> Columns;
};

struct TBuildPlan {
    std::vector<TBuildUnit> Units;       // in block order
    std::vector<std::size_t> TaskOf;     // of each unit, from 0 (PlanBuild only)
    std::vector<TSharedPosition> Shared; // in position order
};

// Units of about 1 / (tasks * UnitsPerTask) of all bytes, so that each task
// gets several and the largest first evens them out.
inline constexpr std::size_t UnitsPerTask = 4;

// stripBytes: the bytes of every strip (TaskStrips) over the read tasks;
// blockTiles: the blocks light positions go together in.
TBuildPlan PlanBuild(const std::map<TBlockKey, std::uint64_t>& stripBytes, int blockTiles,
                     std::size_t tasks);

// The bytes of strips, in key order.
using TStripBytes = std::vector<std::pair<TBlockKey, std::uint64_t>>;

// The units alone, of about target bytes each: a block of at most target
// bytes is one unit, a heavier block's positions go together up to target,
// and a position of more than target bytes is shared among runs of its
// strips of at least target bytes each; the strips filed as strips are.
TBuildPlan PlanUnits(const TStripBytes& stripBytes, int blockTiles, std::uint64_t target,
                     const TStripFiling& strips);

} // namespace mapview::make
