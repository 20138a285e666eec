#include "storage/TilePoints.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace mapview {
namespace {

// The field whose first byte is at offset, with the bytes past size read as 0.
std::int32_t CutField(const std::uint8_t* body, std::int64_t size, std::int64_t offset) {
    std::uint8_t bytes[4] = {0, 0, 0, 0};
    const std::int64_t present = std::clamp<std::int64_t>(size - offset, 0, 4);
    std::copy(body + std::min(offset, size), body + std::min(offset, size) + present, bytes);
    return DecodePointField(bytes);
}

bool FitsInOffset(std::int32_t value, std::int32_t corner) {
    const std::int32_t offset = WrapSub(value, corner);
    return offset >= std::numeric_limits<std::int16_t>::min() &&
           offset <= std::numeric_limits<std::int16_t>::max();
}

// Calls visit(record, cellX, cellY, x, y) for every record of the grid's
// cells, in file order.
template <typename F>
void ForEachRecord(const std::uint8_t* body, std::int64_t size, std::int32_t tileX,
                   std::int32_t tileY, const TCellGrid& grid, F&& visit) {
    std::int64_t record = 0;
    for (std::int32_t i = 0; i < GridSize; ++i) {
        const std::int32_t cellX = WrapAdd(tileX, WrapMul(CellSpan, i));
        for (std::int32_t j = 0; j < GridSize; ++j) {
            const std::int32_t cellY = WrapAdd(tileY, WrapMul(CellSpan, j));
            for (int k = grid.Counts[i][j]; k > 0; --k, ++record) {
                const std::int64_t at = PointRecordSize * record;
                std::int32_t x, y;
                if (at + 8 <= size) {
                    x = DecodePointField(body + at);
                    y = DecodePointField(body + at + 4);
                } else {
                    x = CutField(body, size, at);
                    y = CutField(body, size, at + 4);
                }
                visit(record, cellX, cellY, x, y);
            }
        }
    }
}

} // namespace

TTilePoints::TTilePoints(const std::uint8_t* body, std::int64_t size, std::int32_t tileX,
                         std::int32_t tileY, const TCellGrid& grid) {
    const std::uint8_t* counts = &grid.Counts[0][0];
    PointCount = std::accumulate(counts, counts + GridBodySize, std::int64_t{0});
    if (PointCount == 0) {
        return;
    }
    // Narrow until a point does not fit; then what was read so far is
    // widened and the rest is read wide.
    Offsets.resize(static_cast<std::size_t>(2 * PointCount));
    bool narrow = true;
    ForEachRecord(body, size, tileX, tileY, grid,
                  [&](std::int64_t k, std::int32_t cellX, std::int32_t cellY, std::int32_t x,
                      std::int32_t y) {
                      if (narrow) {
                          if (FitsInOffset(x, cellX) && FitsInOffset(y, cellY)) {
                              Offsets[2 * k] = static_cast<std::int16_t>(WrapSub(x, cellX));
                              Offsets[2 * k + 1] = static_cast<std::int16_t>(WrapSub(y, cellY));
                              return;
                          }
                          Widen(k, tileX, tileY, grid);
                          narrow = false;
                      }
                      Wide[2 * k] = x;
                      Wide[2 * k + 1] = y;
                  });
}

void TTilePoints::Widen(std::int64_t count, std::int32_t tileX, std::int32_t tileY,
                        const TCellGrid& grid) {
    Wide.resize(static_cast<std::size_t>(2 * PointCount));
    std::int64_t k = 0;
    for (std::int32_t i = 0; i < GridSize && k < count; ++i) {
        const std::int32_t cellX = WrapAdd(tileX, WrapMul(CellSpan, i));
        for (std::int32_t j = 0; j < GridSize && k < count; ++j) {
            const std::int32_t cellY = WrapAdd(tileY, WrapMul(CellSpan, j));
            for (int n = grid.Counts[i][j]; n > 0 && k < count; --n, ++k) {
                Wide[2 * k] = WrapAdd(cellX, Offsets[2 * k]);
                Wide[2 * k + 1] = WrapAdd(cellY, Offsets[2 * k + 1]);
            }
        }
    }
    decltype(Offsets)().swap(Offsets);
}

} // namespace mapview
