/*
 * Packs a tile's grid of byte counts into one arena block that leaves out empty columns, and
 * answers queries from it. The constructor first finds each column's filled rows and the block's
 * size, then writes the start tables and column data. Lookups go through FilledColumn, which takes
 * a column's place among the filled ones, not its number. The writer, FilledColumn and the size
 * calculations must all apply the thresholds RowsAsSetFrom and DenseFrom alike.
 */
#include "storage/CellCounts.h"

#include "storage/MemoryBlocks.h"

#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mapview {

TLineSet TLineSet::NonZero(const std::uint8_t* counts) {
    TLineSet set;
#if defined(__SSE2__)
    // Most columns of most tiles are empty: one test of all 128 counts
    // settles those.
    const auto* chunks = reinterpret_cast<const __m128i*>(counts);
    __m128i any = _mm_loadu_si128(chunks);
    for (int k = 1; k < GridSize / 16; ++k) {
        any = _mm_or_si128(any, _mm_loadu_si128(chunks + k));
    }
    const __m128i zero = _mm_setzero_si128();
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, zero)) == 0xFFFF) {
        return set;
    }
    // Sixteen counts at a time: compare with zero, gather one bit each.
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

// The sum of n bytes: sixteen at a time where the machine can, since a
// full grid has 16,384 of them.
std::int64_t SumOfBytes(const std::uint8_t* bytes, std::size_t n) {
    std::int64_t sum = 0;
    std::size_t k = 0;
#if defined(__SSE2__) && defined(__x86_64__)
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero;
    for (; k + 16 <= n; k += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k));
        // Against zero, the sum of absolute differences is the plain sum of eight bytes, one total
        // in each 64-bit half; the two halves are added after the loop.
        sums = _mm_add_epi64(sums, _mm_sad_epu8(chunk, zero));
    }
    sum = _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
#endif
    for (; k < n; ++k) {
        sum += bytes[k];
    }
    return sum;
}

} // namespace

std::int64_t TCountColumn::Points() const {
    return SumOfBytes(Counts, static_cast<std::size_t>(Dense ? GridSize : Rows.Count()));
}

TCellCounts::TCellCounts(const TCellGrid& grid) {
    // The filled columns, packed: their numbers, row sets and cell counts.
    // Left uninitialised: only the first columnCount entries are read.
    std::uint8_t filled[GridSize];
    std::uint64_t rowWords[GridSize][2];
    std::uint8_t sizes[GridSize];
    TLineSet columns;
    int columnCount = 0;
    std::int32_t cells = 0;
    std::size_t dataBytes = 0;
    for (std::int32_t i = 0; i < GridSize; ++i) {
        const TLineSet set = TLineSet::NonZero(grid.Counts[i]);
        if (set.Empty()) {
            continue;
        }
        const int n = set.Count();
        columns.Add(i);
        filled[columnCount] = static_cast<std::uint8_t>(i);
        rowWords[columnCount][0] = set.Low();
        rowWords[columnCount][1] = set.High();
        sizes[columnCount] = static_cast<std::uint8_t>(n - 1); // 1 to 128 cells
        ++columnCount;
        cells += n;
        dataBytes += RowBytesFor(n) + CountBytesFor(n);
    }
    // Must equal what HeldBytes works out later, because the destructor gives the block back with
    // that size. One filled column of 3 cells takes 32 + 2 * 2 * 2 + (3 + 3) = 46 bytes.
    const std::size_t bytes =
        sizeof(THead) + 2 * sizeof(std::uint16_t) * (columnCount + 1) + dataBytes;
    Block = static_cast<std::uint8_t*>(TArena::Shared().Take(bytes));
    auto* cellStarts = reinterpret_cast<std::uint16_t*>(Block + sizeof(THead));
    std::uint16_t* dataStarts = cellStarts + columnCount + 1;
    std::uint8_t* data = reinterpret_cast<std::uint8_t*>(dataStarts + columnCount + 1);

    std::int64_t points = 0;
    // Sixteen bits are enough: a full tile has 16,384 cells, and its data takes 128 * (16 + 128) =
    // 18,432 bytes.
    std::uint16_t cell = 0;
    std::uint16_t at = 0;
    for (int k = 0; k < columnCount; ++k) {
        cellStarts[k] = cell;
        dataStarts[k] = at;
        const int n = sizes[k] + 1;
        const TLineSet rows(rowWords[k][0], rowWords[k][1]);
        const std::uint8_t* column = grid.Counts[filled[k]];
        if (n < RowsAsSetFrom) {
            // Each row and its count in one pass.
            std::uint8_t* rowBytes = data + at;
            std::uint8_t* counts = rowBytes + n;
            int c = 0;
            for (const int j : rows) {
                rowBytes[c] = static_cast<std::uint8_t>(j);
                counts[c] = column[j];
                points += column[j];
                ++c;
            }
            at = static_cast<std::uint16_t>(at + 2 * n);
        } else {
            // The low word goes first, as FilledColumn reads it back. A column of 20 filled cells
            // takes 16 + 20 = 36 bytes, one of 100 takes 16 + 128 = 144.
            std::memcpy(data + at, rowWords[k], sizeof rowWords[k]);
            at += sizeof rowWords[k];
            if (n >= DenseFrom) {
                std::memcpy(data + at, column, GridSize);
                at += GridSize;
                points += SumOfBytes(column, GridSize);
            } else {
                for (const int j : rows) {
                    data[at++] = column[j];
                    points += column[j];
                }
            }
        }
        cell = static_cast<std::uint16_t>(cell + n);
    }
    // The closing entries let FilledColumn get the last column's size as a difference like the
    // others', and give HeldBytes the length of the data.
    cellStarts[columnCount] = cell;
    dataStarts[columnCount] = at;
    new (Block) THead{{columns.Low(), columns.High()}, points, columnCount, cells};
}

// The destructor call gives back the old block and leaves Block null. Without the self-check,
// assigning an object to itself would lose its counts.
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
    if (!Block) {
        return 0;
    }
    const std::int32_t columns = Head().ColumnCount;
    return sizeof(THead) + 2 * sizeof(std::uint16_t) * (columns + 1) + DataStarts()[columns];
}

// The returned Counts points into the block, so the column must not be used after this object is
// destroyed or assigned to. k must be below the number of filled columns.
TCountColumn TCellCounts::FilledColumn(int k) const {
    const std::uint16_t first = CellStarts()[k];
    const int n = CellStarts()[k + 1] - first;
    const std::uint8_t* data = Data() + DataStarts()[k];
    TCountColumn column;
    if (n >= RowsAsSetFrom) {
        std::uint64_t words[2];
        // Copied, not read in place: a column's data can start at any byte, such as 6 after a
        // column of 3 cells.
        std::memcpy(words, data, sizeof words);
        column.Rows = TLineSet(words[0], words[1]);
    } else {
        for (int c = 0; c < n; ++c) {
            column.Rows.Add(data[c]);
        }
    }
    column.Counts = data + RowBytesFor(n);
    column.Dense = n >= DenseFrom;
    column.FirstCell = first;
    return column;
}

std::uint8_t TCellCounts::At(std::int32_t column, std::int32_t row) const {
    const TLineSet columns = FilledColumns();
    if (!columns.Contains(column)) {
        return 0;
    }
    const TCountColumn filled = FilledColumn(columns.CountBelow(column));
    return filled.Rows.Contains(row)
               ? filled.Counts[filled.CountIndex(filled.Rows.CountBelow(row), row)]
               : 0;
}

// Running totals: filled columns of 7 and 4 points give 0, 7, 11. Without a grid the result is a
// single 0.
std::vector<std::int64_t> TCellCounts::ColumnFirstRecords() const {
    const int columns = FilledColumns().Count();
    std::vector<std::int64_t> starts(static_cast<std::size_t>(columns) + 1, 0);
    for (int k = 0; k < columns; ++k) {
        starts[k + 1] = starts[k] + FilledColumn(k).Points();
    }
    return starts;
}

// For an empty cell this is where its records would stand. With rows 2 and 5 holding 3 and 4
// points, row 5 starts 3 records into the column and row 6 starts 7 in. Past the last filled
// column the result is the count of all records.
std::int64_t TCellCounts::FirstRecordOf(std::int32_t column, std::int32_t row,
                                        const std::vector<std::int64_t>& columnFirstRecords) const {
    const TLineSet columns = FilledColumns();
    const int place = columns.CountBelow(column);
    if (!columns.Contains(column)) {
        // An empty column: its records start where the next filled one's do.
        return columnFirstRecords[static_cast<std::size_t>(place)];
    }
    const TCountColumn filled = FilledColumn(place);
    std::int64_t record = columnFirstRecords[static_cast<std::size_t>(place)];
    // A dense column's counts before the row are its filled cells' and zeros.
    const int before = filled.CountIndex(filled.Rows.CountBelow(row), row);
    for (int c = 0; c < before; ++c) {
        record += filled.Counts[c];
    }
    return record;
}

// Cleared first, since the walk writes nothing to empty cells.
void TCellCounts::CopyTo(TCellGrid& grid) const {
    std::memset(&grid, 0, sizeof(grid));
    ForEachFilledCell([&](int i, int j, std::uint8_t n) { grid.Counts[i][j] = n; });
}

// Index 300 means column 2, row 44: if that column has no filled row from 44 on, the search goes
// on at row 0 of column 3, index 384.
std::int64_t TCellCounts::NextFilledCell(std::int64_t from) const {
    const TLineSet columns = FilledColumns();
    for (std::int64_t index = from; index < TCellId::PerTile;) {
        const int i = static_cast<int>(index / GridSize);
        const int row = static_cast<int>(index % GridSize);
        if (columns.Contains(i)) {
            const TLineSet later = FilledColumn(columns.CountBelow(i)).Rows.From(row);
            if (!later.Empty()) {
                return std::int64_t{i} * GridSize + *later.begin();
            }
        }
        index = std::int64_t{i + 1} * GridSize;
    }
    return TCellId::PerTile;
}

} // namespace mapview
