// A tile's cell counts as the catalogue holds them: only the cells that hold
// points. A map of tens of thousands of tiles has a few hundred points in
// most of them, so a full 128 x 128 grid per tile (16 KiB) would be almost
// all zeros; here a tile costs 32 bytes, 4 per column that holds points, and
// for each cell that does its count and its row (a column of 16 or more
// filled cells keeps its rows as a 16-byte set instead, and one of 96 or
// more all 128 counts, zeros included, which are copied rather than
// sorted out). The renderer's walk reads the filled cells in file order
// without looking at the empty ones.
#pragma once

#include "storage/MapFormat.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mapview {

// The bits set in word. Written out: without a popcount instruction in the
// target (x86-64 has none by default) the builtin is a library call, and
// the walk counts for every cell it reads.
inline int BitCount(std::uint64_t word) {
    word = word - ((word >> 1) & 0x5555555555555555u);
    word = (word & 0x3333333333333333u) + ((word >> 2) & 0x3333333333333333u);
    word = (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<int>((word * 0x0101010101010101u) >> 56);
}

// A set of a tile's rows or columns (0 to 127) as two 64-bit words, walked
// in order.
class TLineSet {
public:
    TLineSet() = default;
    TLineSet(std::uint64_t low, std::uint64_t high) : Words{low, high} {}

    void Add(int line) { Words[line >> 6] |= std::uint64_t{1} << (line & 63); }

    // The lines of counts (128 of them) that are not zero.
    static TLineSet NonZero(const std::uint8_t* counts);

    int Count() const { return BitCount(Words[0]) + BitCount(Words[1]); }
    bool Empty() const { return (Words[0] | Words[1]) == 0; }
    bool Full() const { return (Words[0] & Words[1]) == ~std::uint64_t{0}; }

    bool Contains(int line) const { return (Words[line >> 6] >> (line & 63)) & 1; }

    // How many members lie below line: the place of line among them.
    int CountBelow(int line) const {
        const std::uint64_t lowBits = (std::uint64_t{1} << (line & 63)) - 1;
        return line < 64 ? BitCount(Words[0] & lowBits)
                         : BitCount(Words[0]) + BitCount(Words[1] & lowBits);
    }

    TLineSet operator&(const TLineSet& other) const {
        return {Words[0] & other.Words[0], Words[1] & other.Words[1]};
    }
    TLineSet operator|(const TLineSet& other) const {
        return {Words[0] | other.Words[0], Words[1] | other.Words[1]};
    }
    // The members from line on.
    TLineSet From(int line) const {
        const std::uint64_t all = ~std::uint64_t{0};
        return line < 64 ? TLineSet(Words[0] & (all << line), Words[1])
                         : TLineSet(0, Words[1] & (all << (line - 64)));
    }
    // The last member; the set must not be empty.
    int Last() const {
        return Words[1] != 0 ? 127 - __builtin_clzll(Words[1]) : 63 - __builtin_clzll(Words[0]);
    }

    std::uint64_t Low() const { return Words[0]; }
    std::uint64_t High() const { return Words[1]; }

    class TIterator {
    public:
        TIterator(std::uint64_t low, std::uint64_t high) : Low(low), High(high) {}
        int operator*() const {
            return Low != 0 ? __builtin_ctzll(Low) : 64 + __builtin_ctzll(High);
        }
        TIterator& operator++() {
            if (Low != 0) {
                Low &= Low - 1;
            } else {
                High &= High - 1;
            }
            return *this;
        }
        bool operator!=(const TIterator& other) const {
            return Low != other.Low || High != other.High;
        }

    private:
        std::uint64_t Low;
        std::uint64_t High;
    };

    TIterator begin() const { return {Words[0], Words[1]}; }
    TIterator end() const { return {0, 0}; }

private:
    std::uint64_t Words[2] = {0, 0};
};

// A column of a tile that holds points.
struct TCountColumn {
    TLineSet Rows; // the rows whose count is not zero
    // Their counts in row order; when Dense, the counts of all 128 rows.
    const std::uint8_t* Counts = nullptr;
    bool Dense = false;
    std::int64_t FirstCell = 0; // the number of its first filled cell among the tile's

    // Where in Counts the count of the filled cell of row row lies, place
    // being its place among the column's filled cells.
    int CountIndex(int place, int row) const { return Dense ? row : place; }
    // The points of its cells.
    std::int64_t Points() const;
};

class TCellCounts {
public:
    // No grid: every count is zero.
    TCellCounts() = default;
    // The counts of grid, which the tile then holds as its own (even when
    // every count is zero). Throws std::bad_alloc.
    explicit TCellCounts(const TCellGrid& grid);

    TCellCounts(TCellCounts&& other) noexcept : Block(other.Block) { other.Block = nullptr; }
    TCellCounts& operator=(TCellCounts&& other) noexcept;
    TCellCounts(const TCellCounts&) = delete;
    TCellCounts& operator=(const TCellCounts&) = delete;
    ~TCellCounts();

    // Whether the tile holds counts of its own: its grid file was read.
    bool HasOwnGrid() const { return Block != nullptr; }

    // The sum of the counts: the records the point file must hold.
    std::int64_t PointCount() const { return Block ? Head().Points : 0; }
    // The cells whose count is not zero.
    std::int64_t FilledCellCount() const { return Block ? Head().Cells : 0; }

    // The columns that hold points, and the k-th of them (k from 0 to
    // FilledColumns().Count() - 1).
    TLineSet FilledColumns() const {
        return Block ? TLineSet(Head().Columns[0], Head().Columns[1]) : TLineSet();
    }
    TCountColumn FilledColumn(int k) const;

    // The count of cell (column, row).
    std::uint8_t At(std::int32_t column, std::int32_t row) const;
    // Where each filled column's records start in the point file, in the
    // order of FilledColumns(), then the count of all records: for readers
    // that take cells one at a time.
    std::vector<std::int64_t> ColumnFirstRecords() const;
    // The number of the first record of cell (column, row) in the point
    // file, from columnFirstRecords (ColumnFirstRecords()).
    std::int64_t FirstRecordOf(std::int32_t column, std::int32_t row,
                               const std::vector<std::int64_t>& columnFirstRecords) const;

    // Cells[i][j] reads as the grid it stands for.
    class TColumnRef {
    public:
        std::uint8_t operator[](std::int32_t row) const { return Counts.At(Column, row); }

    private:
        friend class TCellCounts;
        TColumnRef(const TCellCounts& counts, std::int32_t column)
            : Counts(counts), Column(column) {}
        const TCellCounts& Counts;
        std::int32_t Column;
    };
    TColumnRef operator[](std::int32_t column) const { return {*this, column}; }

    // The grid these counts stand for, every cell of it.
    void CopyTo(TCellGrid& grid) const;

    // Calls visit(column, row, count) for every cell whose count is not
    // zero, in file order (column by column, each from row 0).
    template <typename Visit> void ForEachFilledCell(Visit&& visit) const {
        const TLineSet columns = FilledColumns();
        int k = 0;
        for (const int i : columns) {
            const TCountColumn column = FilledColumn(k++);
            int c = 0;
            for (const int j : column.Rows) {
                visit(i, j, column.Counts[column.CountIndex(c++, j)]);
            }
        }
    }

    // The grid index (column * 128 + row) of the first filled cell at or
    // after grid index from; TCellId::PerTile when there is none.
    std::int64_t NextFilledCell(std::int64_t from) const;

    // The bytes the counts take in memory.
    std::size_t HeldBytes() const;

private:
    // One block: the head; for each filled column where its cells start
    // among the tile's and where its data starts (ColumnCount + 1 of each,
    // 16 bits); then each column's data: its rows (a byte each, or a
    // 16-byte set for RowsAsSetFrom or more), then its counts (one per
    // filled cell, or all 128 from DenseFrom on).
    struct THead {
        std::uint64_t Columns[2]; // TLineSet of the filled columns
        std::int64_t Points;
        std::int32_t ColumnCount;
        std::int32_t Cells;
    };
    static_assert(sizeof(THead) == 32, "the head packs");
    static constexpr int RowsAsSetFrom = 16;
    static constexpr int DenseFrom = 96;

    const THead& Head() const { return *reinterpret_cast<const THead*>(Block); }
    const std::uint16_t* CellStarts() const {
        return reinterpret_cast<const std::uint16_t*>(Block + sizeof(THead));
    }
    const std::uint16_t* DataStarts() const { return CellStarts() + Head().ColumnCount + 1; }
    const std::uint8_t* Data() const {
        return reinterpret_cast<const std::uint8_t*>(DataStarts() + Head().ColumnCount + 1);
    }
    static std::size_t RowBytesFor(int cells) { return cells >= RowsAsSetFrom ? 16 : cells; }
    static std::size_t CountBytesFor(int cells) { return cells >= DenseFrom ? GridSize : cells; }

    std::uint8_t* Block = nullptr;
};

} // namespace mapview
