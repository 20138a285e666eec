// The map folder's format in one place: the layout of the folder, the
// container's header, the grid, and the point record with its encoding and
// decoding side by side. Every reader and writer of map files uses these.
#pragma once

#include "storage/Int32.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace mapview {

// The folder and index file, relative to the working directory.
inline constexpr const char* MapFolder = "map";
inline constexpr const char* IndexPath = "map/whole";
inline constexpr const char* IndexFileName = "whole";

// A tile's files: its name with these suffixes, in the map folder.
inline constexpr const char* GridFileSuffix = ".pit";
inline constexpr const char* PointFileSuffix = ".pat";

// The paths of a tile's grid and point file, for a plain name. Names read
// from an index go through TileFilePath, which refuses those that would
// leave the map folder.
inline std::string GridFilePath(const std::string& name) {
    return std::string(MapFolder) + "/" + name + GridFileSuffix;
}
inline std::string PointFilePath(const std::string& name) {
    return std::string(MapFolder) + "/" + name + PointFileSuffix;
}

// The byte that ends the index file when it starts a line.
constexpr char IndexEndOfFile = 26;

// The enciphered container: a header of this many bytes, then the body.
constexpr std::int64_t ContainerHeaderSize = 8;

constexpr std::int32_t GridSize = 128;   // cells along each edge of a tile
constexpr std::int32_t CellSpan = 256;   // map units along a cell's edge
constexpr std::int32_t TileSpan = 32768; // map units along a tile's edge
static_assert(TileSpan == GridSize * CellSpan, "a tile is a whole number of cells");

// A grid body holds one byte per cell, column by column; bytes beyond are
// never read.
constexpr std::int64_t GridBodySize = std::int64_t{GridSize} * GridSize;

// The point counts of a tile's cells: Counts[i][j] for cell (i, j), i the
// column along X, j the row along Y. Its memory order is the grid file's
// body order, and the point file holds the cells' records in that order.
struct TCellGrid {
    std::uint8_t Counts[GridSize][GridSize];
};

// The map coordinate of a cell's edge: the tile's corner (its left or top
// edge) plus index cells. Map coordinates wrap around as 32-bit integers, so
// the cells of a tile at the end of the plane go on at its other end.
inline std::int32_t CellEdge(std::int32_t tileCorner, std::int32_t index) {
    return WrapAdd(tileCorner, WrapMul(CellSpan, index));
}

// A cell of a map: its tile's place in the catalogue, and its column (along
// X) and row (along Y) in the tile's grid.
struct TCellId {
    static constexpr std::int64_t PerTile = std::int64_t{GridSize} * GridSize;

    std::size_t Tile = 0;
    std::int32_t Column = 0;
    std::int32_t Row = 0;

    // Its byte in the grid body, which is also its turn among the cells
    // whose records the point file holds one after another.
    std::int32_t GridIndex() const { return Column * GridSize + Row; }

    // A number unique across the map, in map order (tile by tile, then the
    // grid's order): the GDAL driver's feature id. FromNumber undoes it for
    // any number at least 0.
    std::int64_t Number() const { return static_cast<std::int64_t>(Tile) * PerTile + GridIndex(); }
    static TCellId FromNumber(std::int64_t number) {
        return {static_cast<std::size_t>(number / PerTile),
                static_cast<std::int32_t>(number % PerTile / GridSize),
                static_cast<std::int32_t>(number % GridSize)};
    }

    bool operator==(const TCellId& other) const {
        return Tile == other.Tile && Column == other.Column && Row == other.Row;
    }
};

// Where each cell's records start in a point file whose grid gives counts,
// by GridIndex(), with the count of all records after the last: the records
// of the cell with index c are starts[c] up to starts[c + 1]. Counts is
// anything indexed counts[column][row].
template <typename TCounts> std::vector<std::int64_t> RecordStarts(const TCounts& counts) {
    std::vector<std::int64_t> starts(static_cast<std::size_t>(TCellId::PerTile) + 1);
    std::int64_t next = 0;
    for (std::int32_t i = 0; i < GridSize; ++i) {
        for (std::int32_t j = 0; j < GridSize; ++j) {
            starts[static_cast<std::size_t>(i * GridSize + j)] = next;
            next += counts[i][j];
        }
    }
    starts.back() = next;
    return starts;
}

// One point of a point file: map X, map Y and a third field that is read
// and ignored, each 32 bits little-endian.
struct TPointRecord {
    std::int32_t X = 0;
    std::int32_t Y = 0;
    std::int32_t Extra = 0;
};
constexpr std::int64_t PointRecordSize = 12;

// Writes record's PointRecordSize bytes at out.
inline void EncodePointRecord(const TPointRecord& record, std::uint8_t* out) {
    const std::int32_t fields[3] = {record.X, record.Y, record.Extra};
    for (int f = 0; f < 3; ++f) {
        const auto bits = static_cast<std::uint32_t>(fields[f]);
        for (int b = 0; b < 4; ++b) {
            out[4 * f + b] = static_cast<std::uint8_t>(bits >> (8 * b));
        }
    }
}

// The 32-bit field whose first byte is at bytes.
inline std::int32_t DecodePointField(const std::uint8_t* bytes) {
    const std::uint32_t bits = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) |
                               (static_cast<std::uint32_t>(bytes[3]) << 24);
    return FromBits(bits);
}

// The record whose PointRecordSize bytes are at bytes.
inline TPointRecord DecodePointRecord(const std::uint8_t* bytes) {
    return {DecodePointField(bytes), DecodePointField(bytes + 4), DecodePointField(bytes + 8)};
}

} // namespace mapview
