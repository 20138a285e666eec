// Turns lines and points in map units into tiles of cells the viewer can
// draw, losing nothing but the rounding to whole map units.
//
// Lines are cut at cell edges. In each cell the pieces are noded and merged
// into connected groups, and each group becomes closed paths of at most 255
// points that run along every line of the group and back: the viewer fills
// each path with the background, and a path that runs out and back encloses
// nothing. A lone ring (a small island) is stored once round only when
// nothing else of the cell lies inside it, so its fill hides nothing. A
// group too large for one path is split into connected parts. Each point
// feature is a path of its own.
//
// A cell can hold only one path, so a cell's second, third, ... path goes
// into the same cell of an extra tile at the same position: a layer. The
// viewer draws every tile in view and culls each cell by its own rectangle,
// so a path in a layer shows exactly where and when the first one does.
// Layers are made only where some cell of the tile needs them.
#pragma once

#include "builder/Geos.h"
#include "builder/Noding.h"
#include "builder/PlanePlaces.h"
#include "builder/Spill.h"
#include "mapwrite/MapWriter.h"
#include "storage/Errors.h"

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace mapview::make {

inline constexpr int MaxCellPoints = 255;

// Map coordinates must keep every tile edge representable, so the last
// TileSpan units below 2^31 are outside the usable plane.
inline constexpr double PlaneMin = -2147483648.0;
inline constexpr double PlaneEnd = 2147483648.0 - TileSpan;

// A coordinate outside the usable plane.
class EOutsidePlane : public EMapError {
public:
    using EMapError::EMapError;
};

// The closed paths of one cell, each of at most maxPoints points, in the
// order they go into layers: line groups longest first, then points.
struct TCellPaths {
    std::vector<TIntLine> Paths;
    bool Simplified = false; // some group was simplified (only when asked)
};

// The paths of one cell from the line pieces and the points inside it
// (integer map units). With simplify, a group whose path would need more
// than maxPoints points is first simplified (Douglas-Peucker, keeping the
// ends of its lines) until it fits or no simpler form is left; without it,
// or when that is not enough, the group is split.
TCellPaths CellPathsOf(const std::vector<TIntLine>& pieces, const std::vector<TIntPoint>& points,
                       bool simplify = false, int maxPoints = MaxCellPoints);

// The closed walk along every chain reachable from the first chain's start,
// each traversed out and back, so that it encloses nothing. Consecutive
// points differ; the last point joins back to the first.
TIntLine ClosedWalk(const std::vector<TIntLine>& chains);

// The number of points ClosedWalk gives for chains that are all reachable
// from the first chain's start (a connected group), without making it.
std::size_t ClosedWalkSize(const std::vector<TIntLine>& chains);

// Closed out-and-back walks over connected parts of chains, one group, each
// walk of at most maxPoints (at least 4) points, that together run along
// every segment of the chains.
std::vector<TIntLine> SplitWalks(const std::vector<TIntLine>& chains, int maxPoints);

// How cells are made.
struct TCellOptions {
    bool Simplify = false;  // see CellPathsOf
    double MergePoints = 0; // above 0: keep one of the point features within this distance
};

// A tile position and the number of tiles it needed, with the cell that
// needed them.
struct TFullPosition {
    std::size_t Tiles = 0;
    std::int64_t Column = 0; // of the tile
    std::int64_t Row = 0;
    std::int64_t CellColumn = 0; // of its fullest cell, over the whole plane
    std::int64_t CellRow = 0;
};

struct TBuildStats {
    std::size_t Tiles = 0;  // tiles written, layers included
    std::size_t Layers = 0; // of those, the extra tiles at a position already taken
    std::size_t Cells = 0;  // cells holding a path or a point, over every layer
    std::size_t Points = 0; // point records written
    std::size_t SimplifiedCells = 0;
    std::size_t MergedPoints = 0; // point features left out: on the map point of
                                  // another, or within MergePoints of one
    // The positions that needed the most tiles, most first (at most
    // FullestKept), ties by column and row.
    std::vector<TFullPosition> Fullest;
    static constexpr std::size_t FullestKept = 3;

    TBuildStats& operator+=(const TBuildStats& other);
};

// stage, done, total. Called often; cheap callers only.
using TProgressFn = std::function<void(const char*, std::size_t, std::size_t)>;

// Cuts lines and points in map units into the pieces of each cell and files
// them by block as scratch records of the block, in the order given. What a
// cell holds does not depend on the block size. Lines are cut a batch at a
// time on up to threads threads, the caller among them; records are handed
// to the sink on the calling thread, in the order of the lines and points
// they come from, so the records are the same whatever threads. A batch
// holds a bounded number of points and of pieces; a line that alone could
// give more pieces is cut on the calling thread, its records handed on as
// they are made.
class TBlockSorter {
public:
    using TBlockSink = std::function<void(const TBlockKey&, const std::uint8_t*, std::size_t)>;
    TBlockSorter(int blockTiles, std::size_t threads, TBlockSink sink);
    // Files by blocks of filing.first cell columns by filing.second cell
    // rows instead of squares of tile positions.
    TBlockSorter(std::pair<std::int64_t, std::int64_t> filing, std::size_t threads,
                 TBlockSink sink);

    // Throw EOutsidePlane when any coordinate lies outside the usable plane
    // (PlaneMin up to PlaneEnd), EMapError when one is not a finite number,
    // for this item or one given before it (batches are cut later).
    void AddLine(const TLineD& line);
    void AddPoint(const TPointD& point);
    // Cuts and files what is still waiting; throws as AddLine does.
    void Finish();

private:
    struct TItem {
        std::size_t First = 0; // in Points
        std::size_t Count = 0;
        bool Point = false;
    };
    // The records cut from a run of items, and where each ends.
    struct TCut {
        std::vector<std::uint8_t> Bytes;
        std::vector<std::pair<TBlockKey, std::size_t>> Ends;
        std::exception_ptr Failure;
    };
    void CutBatch();
    void Cut(std::size_t firstItem, std::size_t endItem, TCut& out) const;
    TBlockKey BlockOf(std::int64_t column, std::int64_t row) const;

    std::pair<std::int64_t, std::int64_t> Filing; // cells across and down a block
    std::size_t Threads;
    TBlockSink Sink;
    std::vector<TPointD> Points;
    std::vector<TItem> Items;
    double BatchPiecesAtMost = 0;
    std::size_t MostPoints; // in a batch
    double MostPieces;
    std::vector<TCut> Cuts;
};

// The tiles of a map's blocks, from each block's scratch records: take(k)
// gives block k's, for k from 0 up to blocks, in order, each once. Cells are
// built on up to threads threads, the caller among them, every thread
// going on to the next block as soon as the one before has no cell left to
// hand out; the thread that took that last cell takes the next block's
// records meanwhile. A block's records are freed once its every cell is
// decoded, so only one block's are held at a time. Each tile position's
// tiles go out as soon as its cells are built: each tile to sink, from any
// of those threads, with its layer (0 for the first tile at a position).
// The first tile at a position is named "t<column>_<row>", layer k
// "t<column>_<row>.<k>"; all are placed at multiples of TileSpan. The tiles
// are the same whatever threads.
//
// tick(bytes of records built so far, blocks built so far), on every
// thread, is called on the calling thread after each cell it built (for
// progress, and to stop by throwing). The first exception on any thread
// stops the others and is thrown again here.
//
// share(k), where given, says which of block k's cells to build (see
// TCellShare); the paths of a position shared among builds go to shareSink
// where it is given, else (with streaming) to the position's tiles.
using TTileSink = std::function<void(const TTileContent&, std::size_t layer)>;
using TBuildTick = std::function<void(std::uint64_t bytesBuilt, std::size_t blocksBuilt)>;

// The cells of a block one build takes: those of the listed tile positions
// (every position when none is listed); of a position shared among builds,
// only its cell columns from FirstColumn up to EndColumn, counted from the
// tile's left edge: their paths are handed on to a share sink, or streamed
// into the position's tiles by one build that takes every share of the
// position, in column order. The records taken hold these cells only: a
// cell outside stops the build (EMapError).
struct TCellShare {
    std::vector<TTilePlace> Positions;
    bool Partial = false; // one position, the columns below
    int FirstColumn = 0;
    int EndColumn = GridSize;
};

// The paths of one cell, by its column and row over the whole plane.
struct TBuiltCell {
    std::int64_t Column = 0;
    std::int64_t Row = 0;
    TCellPaths Paths;
};
// The share built, its cells in cell order, and the point features they
// left out (MergePoints).
using TShareSink = std::function<void(const TCellShare& share, std::vector<TBuiltCell>&& cells,
                                      std::size_t merged)>;

//
// streaming, where given, takes the tiles of every position built in more
// than one band (a dense one) or shared among blocks: they go to it band
// by band, in cell order, so that such a position's paths are never all
// held at once; sink gets the others. The tiles are the same either way.
TBuildStats BuildBlocks(std::size_t blocks, const std::function<TBucketRecords(std::size_t)>& take,
                        const TCellOptions& cellOptions, std::size_t threads, const TTileSink& sink,
                        const TBuildTick& tick = {},
                        const std::function<TCellShare(std::size_t)>& share = {},
                        const TShareSink& shareSink = {}, TMapFolderWriter* streaming = nullptr);

// A build files its records by strips of a tile position's cells, a few
// cell columns wide and the tile high, so that a dense position can be
// built in shares, each reading only its strips. A strip's key is its row
// of tile positions and its column counted in strips.
class TStripFiling {
public:
    explicit constexpr TStripFiling(int columns) : Columns(columns) {}

    constexpr int CellColumns() const { return Columns; }
    constexpr std::int64_t Across() const { return GridSize / Columns; } // strips of a position
    // The block size a TBlockSorter files by.
    constexpr std::pair<std::int64_t, std::int64_t> Filing() const { return {Columns, GridSize}; }
    TTilePlace TileOf(const TBlockKey& strip) const {
        return {FloorDivide(strip.Column, Across()), strip.Row};
    }
    // The key of a position's strip, place strips from its left edge.
    TBlockKey KeyOf(const TTilePlace& position, std::int64_t place) const {
        return {position.Column * Across() + place, position.Row};
    }

private:
    int Columns;
};

// One process shares a dense position among its threads; a strip's
// bookkeeping costs a sparse map (the 1:50m world at 1 m files 427,000 of
// them) time and memory, so the strips are as wide as the threads' units
// allow.
inline constexpr TStripFiling ProcessStrips{8};
// A staged build shares it among build tasks, which are many more and
// smaller than a process's units: the densest strip of a city must stay
// within one task's part of the work when dozens of tasks share a map.
inline constexpr TStripFiling TaskStrips{4};

} // namespace mapview::make
