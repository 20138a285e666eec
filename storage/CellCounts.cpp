#include "storage/CellCounts.h"

#include "storage/MemoryBlocks.h"

#include <cstring>
#include <new>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mapview {

TLineSet TLineSet::NonZero(const std::uint8_t* counts) {
    TLineSet set;
#if defined(__SSE2__)
    // Sixteen counts at a time: compare with zero, gather one bit each.
    const __m128i zero = _mm_setzero_si128();
    for (int line = 0; line < GridSize; line += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + line));
        const auto empty = static_cast<std::uint64_t>(
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero))));
        set.Words[line >> 6] |= (~empty & 0xFFFF) << (line & 63);
    }
#else
    for (int line = 0; line < GridSize; ++line) {
        set.Words[line >> 6] |= std::uint64_t{counts[line] != 0} << (line & 63);
    }
#endif
    return set;
}

namespace {

// The points a column of a grid counts.
std::int64_t ColumnTotal(const std::uint8_t* counts) {
#if defined(__SSE2__) && defined(__x86_64__)
    // Sixteen counts at a time: two sums of eight bytes each.
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero;
    for (int row = 0; row < GridSize; row += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + row));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(bytes, zero));
    }
    return _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
#else
    return std::accumulate(counts, counts + GridSize, std::int64_t{0});
#endif
}

} // namespace

TCellCounts::TCellCounts(const TCellGrid& grid) {
    TLineSet rows[GridSize];
    TLineSet columns;
    std::int32_t cells = 0;
    for (std::int32_t i = 0; i < GridSize; ++i) {
        rows[i] = TLineSet::NonZero(grid.Counts[i]);
        if (!rows[i].Empty()) {
            columns.Add(i);
            cells += rows[i].Count();
        }
    }
    const std::int32_t columnCount = columns.Count();
    const std::size_t bytes = BytesFor(columnCount, cells);
    Block = static_cast<std::uint8_t*>(TArena::Shared().Take(bytes));

    THead head{{columns.Low(), columns.High()}, 0, columnCount, cells};
    auto* entry = reinterpret_cast<TColumnEntry*>(Block + sizeof(THead));
    std::uint8_t* packed = Block + sizeof(THead) + sizeof(TColumnEntry) * columnCount;
    std::uint32_t cell = 0;
    for (const int i : columns) {
        new (entry++) TColumnEntry{
            {rows[i].Low(), rows[i].High()}, cell, static_cast<std::uint32_t>(head.Points)};
        if (rows[i].Full()) {
            std::memcpy(packed + cell, grid.Counts[i], GridSize);
            cell += GridSize;
        } else {
            for (const int j : rows[i]) {
                packed[cell++] = grid.Counts[i][j];
            }
        }
        head.Points += ColumnTotal(grid.Counts[i]);
    }
    new (Block) THead(head);
}

TCellCounts& TCellCounts::operator=(TCellCounts&& other) noexcept {
    if (this != &other) {
        this->~TCellCounts();
        Block = other.Block;
        other.Block = nullptr;
    }
    return *this;
}

TCellCounts::~TCellCounts() {
    if (Block) {
        TArena::Shared().Give(Block, HeldBytes());
        Block = nullptr;
    }
}

std::size_t TCellCounts::HeldBytes() const {
    return Block ? BytesFor(Head().ColumnCount, Head().Cells) : 0;
}

TCountColumn TCellCounts::FilledColumn(int k) const {
    const TColumnEntry& entry = Entries()[k];
    return {TLineSet(entry.Rows[0], entry.Rows[1]), CountBytes() + entry.FirstCell, entry.FirstCell,
            entry.FirstRecord};
}

std::uint8_t TCellCounts::At(std::int32_t column, std::int32_t row) const {
    const TLineSet columns = FilledColumns();
    if (!columns.Contains(column)) {
        return 0;
    }
    const TColumnEntry& entry = Entries()[columns.CountBelow(column)];
    const TLineSet rows(entry.Rows[0], entry.Rows[1]);
    return rows.Contains(row) ? CountBytes()[entry.FirstCell + rows.CountBelow(row)] : 0;
}

void TCellCounts::CopyTo(TCellGrid& grid) const {
    std::memset(&grid, 0, sizeof(grid));
    ForEachFilledCell([&](int i, int j, std::uint8_t n) { grid.Counts[i][j] = n; });
}

std::int64_t TCellCounts::NextFilledCell(std::int64_t from) const {
    const TLineSet columns = FilledColumns();
    for (std::int64_t index = from; index < TCellId::PerTile;) {
        const int i = static_cast<int>(index / GridSize);
        const int row = static_cast<int>(index % GridSize);
        if (columns.Contains(i)) {
            const TColumnEntry& entry = Entries()[columns.CountBelow(i)];
            // The rows from row on.
            const std::uint64_t low = row < 64 ? entry.Rows[0] & (~std::uint64_t{0} << row) : 0;
            const std::uint64_t high =
                row < 64 ? entry.Rows[1] : entry.Rows[1] & (~std::uint64_t{0} << (row - 64));
            const TLineSet later(low, high);
            if (!later.Empty()) {
                return std::int64_t{i} * GridSize + *later.begin();
            }
        }
        index = std::int64_t{i + 1} * GridSize;
    }
    return TCellId::PerTile;
}

} // namespace mapview
