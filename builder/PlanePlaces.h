// Places on the map plane as whole cells, tile positions and filing blocks,
// and the conversions between them.
#pragma once

#include "storage/MapFormat.h"

#include <cstdint>

namespace mapview::make {

// a / b rounded down, for the cell, tile and block a coordinate lies in.
inline std::int64_t FloorDivide(std::int64_t a, std::int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

// A place on the map plane as a column and a row counted from the map
// origin, in units of Tag: cells, tile positions or filing blocks. Each kind
// is a type of its own, so that one is never taken for another; the
// conversions below round down, so places west and north of the origin
// work as the others do. Ordered by column, then row.
template <typename Tag> struct TPlaceOf {
    std::int64_t Column = 0;
    std::int64_t Row = 0;

    friend bool operator<(const TPlaceOf& a, const TPlaceOf& b) {
        return a.Column < b.Column || (a.Column == b.Column && a.Row < b.Row);
    }
    friend bool operator==(const TPlaceOf& a, const TPlaceOf& b) {
        return a.Column == b.Column && a.Row == b.Row;
    }
    friend bool operator!=(const TPlaceOf& a, const TPlaceOf& b) { return !(a == b); }
};

// A cell: GridSize of them make a tile position's edge.
using TCellPlace = TPlaceOf<struct TCellTag>;
// A tile position, whose tiles are named TileName(Column, Row, layer).
using TTilePlace = TPlaceOf<struct TTileTag>;
// A filing block: a square of blockTiles x blockTiles tile positions, the
// unit of work of a build, or a strip of cell columns a tile high.
using TBlockKey = TPlaceOf<struct TBlockTag>;

// The tile position a cell lies in, and the first (north-west) cell of one.
inline TTilePlace TileOf(const TCellPlace& cell) {
    return {FloorDivide(cell.Column, GridSize), FloorDivide(cell.Row, GridSize)};
}
inline TCellPlace FirstCellOf(const TTilePlace& tile) {
    return {tile.Column * GridSize, tile.Row * GridSize};
}

// The block of blockTiles x blockTiles tile positions a tile position lies in.
inline TBlockKey BlockOf(const TTilePlace& tile, std::int64_t blockTiles) {
    return {FloorDivide(tile.Column, blockTiles), FloorDivide(tile.Row, blockTiles)};
}

} // namespace mapview::make
