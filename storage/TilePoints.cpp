/*
 * Turns a deciphered point body into one of two in-memory forms. The constructor takes the point
 * count from the grid's counts, tries ReadNarrow, and falls back to ReadWide when a single
 * coordinate lies too far from its cell's corner. Both go through ReadPoint, which pads missing
 * bytes with zeros, so a short body still yields every point the grid asks for. Narrow() then
 * tells the forms apart by whether Offsets is empty.
 */
#include "storage/TilePoints.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace mapview {
namespace {

// The field whose first byte is at offset, with the bytes past size read as 0.
std::int32_t CutField(const std::uint8_t* body, std::int64_t size, std::int64_t offset) {
    std::uint8_t bytes[4] = {0, 0, 0, 0};
    // With size 14, record 1 starts at 12: its X has 2 bytes present, its Y at 16 has none, and
    // the min below keeps the source pointer from passing the end of body.
    const std::int64_t present = std::clamp<std::int64_t>(size - offset, 0, 4);
    std::copy(body + std::min(offset, size), body + std::min(offset, size) + present, bytes);
    return DecodePointField(bytes);
}

// The point of record number record, with the bytes past size read as 0.
void ReadPoint(const std::uint8_t* body, std::int64_t size, std::int64_t record, std::int32_t& x,
               std::int32_t& y) {
    const std::int64_t at = PointRecordSize * record;
    // Eight bytes suffice, as the record's third field is not read.
    if (at + 8 <= size) {
        x = DecodePointField(body + at);
        y = DecodePointField(body + at + 4);
    } else {
        x = CutField(body, size, at);
        y = CutField(body, size, at + 4);
    }
}

bool FitsInOffset(std::int32_t value, std::int32_t corner) {
    const std::int32_t offset = WrapSub(value, corner);
    return offset >= std::numeric_limits<std::int16_t>::min() &&
           offset <= std::numeric_limits<std::int16_t>::max();
}

} // namespace

TTilePoints::TTilePoints(const std::uint8_t* body, std::int64_t size, std::int32_t tileX,
                         std::int32_t tileY, const TCellCounts& counts) {
    PointCount = counts.PointCount();
    if (PointCount == 0) {
        return;
    }
    // Maps mapmake writes are always narrow; a point far from its cell
    // sends the whole tile to the wide form.
    if (!ReadNarrow(body, size, tileX, tileY, counts)) {
        ReadWide(body, size);
    }
}

bool TTilePoints::ReadNarrow(const std::uint8_t* body, std::int64_t size, std::int32_t tileX,
                             std::int32_t tileY, const TCellCounts& counts) {
    Offsets.resize(static_cast<std::size_t>(2 * PointCount));
    Boxes.resize(static_cast<std::size_t>(counts.FilledCellCount()));
    // No cell number is read from a record: this index runs on across cells, so the visiting order
    // alone ties a point to its cell.
    std::int64_t record = 0;
    std::size_t cell = 0;
    TTileBox tileBox = {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    bool fits = true;
    counts.ForEachFilledCell([&](const std::int32_t i, const std::int32_t j, const int n) {
        if (!fits) {
            return;
        }
        const std::int32_t cellX = CellEdge(tileX, i);
        const std::int32_t cellY = CellEdge(tileY, j);
        std::int32_t minX = std::numeric_limits<std::int16_t>::max();
        std::int32_t minY = minX;
        std::int32_t maxX = std::numeric_limits<std::int16_t>::min();
        std::int32_t maxY = maxX;
        for (int k = 0; k < n; ++k, ++record) {
            std::int32_t x, y;
            ReadPoint(body, size, record, x, y);
            if (!FitsInOffset(x, cellX) || !FitsInOffset(y, cellY)) {
                // The return below leaves only the lambda; if the walk goes on, the test at its
                // top skips the remaining cells.
                fits = false;
                return;
            }
            const std::int32_t dx = WrapSub(x, cellX);
            const std::int32_t dy = WrapSub(y, cellY);
            Offsets[2 * record] = static_cast<std::int16_t>(dx);
            Offsets[2 * record + 1] = static_cast<std::int16_t>(dy);
            minX = std::min(minX, dx);
            maxX = std::max(maxX, dx);
            minY = std::min(minY, dy);
            maxY = std::max(maxY, dy);
        }
        Boxes[cell++] = {static_cast<std::int16_t>(minX), static_cast<std::int16_t>(minY),
                         static_cast<std::int16_t>(maxX), static_cast<std::int16_t>(maxY)};
        // Cell offsets become tile offsets: in column 2 a minX of -5 gives 2 * CellSpan - 5.
        tileBox.MinX = std::min(tileBox.MinX, i * CellSpan + minX);
        tileBox.MaxX = std::max(tileBox.MaxX, i * CellSpan + maxX);
        tileBox.MinY = std::min(tileBox.MinY, j * CellSpan + minY);
        tileBox.MaxY = std::max(tileBox.MaxY, j * CellSpan + maxY);
    });
    if (!fits) {
        // Swapping with an empty vector gives the storage up, where clear() would keep the
        // capacity; the empty Offsets also makes Narrow() false.
        decltype(Offsets)().swap(Offsets);
        decltype(Boxes)().swap(Boxes);
        return false;
    }
    Box = tileBox;
    return true;
}

void TTilePoints::ReadWide(const std::uint8_t* body, std::int64_t size) {
    Wide.resize(static_cast<std::size_t>(2 * PointCount));
    for (std::int64_t record = 0; record < PointCount; ++record) {
        ReadPoint(body, size, record, Wide[2 * record], Wide[2 * record + 1]);
    }
}

} // namespace mapview
