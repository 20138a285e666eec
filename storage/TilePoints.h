// A tile's points as the renderer reads them, made from the deciphered point
// file: the X and Y of every record the grid asks for. The third field is
// never drawn, so it is not kept; and where every point lies within 16 bits
// of its cell's corner (as in every map mapmake writes) a point takes 4 bytes
// instead of the file's 12. Narrow points also keep the box of each cell's
// points, so that a zoomed-out drawing can place a whole cell at once.
#pragma once

#include "storage/CellCounts.h"
#include "storage/Int32.h"
#include "storage/MapFormat.h"
#include "storage/MemoryBlocks.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace mapview {

class TTilePoints {
public:
    // The box of a cell's points, as offsets from the cell's corner.
    struct TOffsetBox {
        std::int16_t MinX;
        std::int16_t MinY;
        std::int16_t MaxX;
        std::int16_t MaxY;
    };

    // The box of all of a tile's points, as offsets from the tile's corner.
    struct TTileBox {
        std::int32_t MinX;
        std::int32_t MinY;
        std::int32_t MaxX;
        std::int32_t MaxY;
    };

    // The records of the cells counts counts, in file order, from body (size bytes) of
    // the tile whose top-left corner is (tileX, tileY). A record cut by the
    // end of the body keeps the bytes present as the low-order bytes of its
    // fields, with zeros above them; a record past the end is (0, 0): as a
    // reader of the file sees them. Throws std::bad_alloc.
    TTilePoints(const std::uint8_t* body, std::int64_t size, std::int32_t tileX, std::int32_t tileY,
                const TCellCounts& counts);

    std::int64_t Count() const { return PointCount; }
    // Whether points are held as offsets from their cell's corner.
    bool Narrow() const { return !Offsets.empty() || PointCount == 0; }
    // Two per point, X then Y, from the cell's corner; when Narrow().
    const std::int16_t* NarrowOffsets() const { return Offsets.data(); }
    // Two per point, X then Y; when not Narrow().
    const std::int32_t* WidePoints() const { return Wide.data(); }
    // One per cell that holds points, in file order; when Narrow().
    const TOffsetBox* CellBoxes() const { return Boxes.data(); }
    // The box of every point; when Narrow() and Count() > 0. Its sides lie
    // from -32768 to TileSpan - CellSpan + 32767.
    const TTileBox& TileBox() const { return Box; }

    // Point k of the cell whose corner is (cellX, cellY).
    void Get(std::int64_t k, std::int32_t cellX, std::int32_t cellY, std::int32_t& x,
             std::int32_t& y) const {
        if (Narrow()) {
            x = WrapAdd(cellX, Offsets[2 * k]);
            y = WrapAdd(cellY, Offsets[2 * k + 1]);
        } else {
            x = Wide[2 * k];
            y = Wide[2 * k + 1];
        }
    }

private:
    // Reads every point as an offset, with the cells' boxes; false, with
    // nothing kept, at the first point that does not fit in one.
    bool ReadNarrow(const std::uint8_t* body, std::int64_t size, std::int32_t tileX,
                    std::int32_t tileY, const TCellCounts& counts);
    void ReadWide(const std::uint8_t* body, std::int64_t size);

    std::int64_t PointCount = 0;
    TTileBox Box = {0, 0, 0, 0};
    std::vector<std::int16_t, TArenaAllocator<std::int16_t>> Offsets;
    std::vector<TOffsetBox, TArenaAllocator<TOffsetBox>> Boxes;
    std::vector<std::int32_t, TArenaAllocator<std::int32_t>> Wide;
};

} // namespace mapview
