// The map folder: index lines, grid layout, the safe path rule and every
// failure of the load with what it leaves in the catalogue.
#include "storage/Errors.h"
#include "storage/MapCheck.h"
#include "storage/TileCatalogue.h"
#include "tests/support/TestSupport.h"

#include <QTest>

#include <cerrno>
#include <cstring>

using namespace mapview;
using namespace mapview::test;

namespace {

// One master key for both sides: the helpers encipher with it and Load deciphers with it. If the
// two differed, the grid bodies would not read back as the bytes a test wrote.
const TMasterKey Key = {9, 8, 7, 6, 5, 4, 3, 2};

// Creates the map folder under the current directory and stores the bytes unaltered, so line ends,
// NULs and missing final newlines reach the loader as given. A TScratchFolder must be alive, or
// the file lands in the caller's own directory.
void WriteIndex(const QByteArray& bytes) {
    QDir().mkpath("map");
    WriteFileBytes("map/whole", std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// Callers make the map folder first, through WriteIndex or mkpath. The header is the same for
// every file written here, so a test that must tell grid files apart by their file key needs its
// own headers, as loadOnThreadsEndsAsInIndexOrder has.
void WriteGrid(const std::string& name, const std::vector<std::uint8_t>& body) {
    WriteFileBytes(GridFilePath(name), EncipherContainer(body, {1, 2, 3, 4, 5, 6, 7, 8}, Key));
}

// Each record as "X|Y|Name", for comparing whole catalogues at once.
QByteArrayList Describe(const TTileCatalogue& tiles) {
    // The name is copied byte for byte, and cells are left out, so tests check those separately. A
    // row such as "7|0|" is a record whose Y and name were never filled in.
    QByteArrayList rows;
    for (const MapInfo& t : tiles) {
        rows << QByteArray::number(t.X) + "|" + QByteArray::number(t.Y) + "|" +
                    QByteArray::fromStdString(t.Name);
    }
    return rows;
}

// Loads the index in the current folder; the error's message, or "" when
// the load succeeded.
QString Load(TTileCatalogue& tiles, TFileSystem& files = SystemFileSystem()) {
    // A fresh cipher for each call, so no file key carries over from an earlier load. The
    // catalogue belongs to the caller and is not cleared here, which lets a test look at the
    // records a failed load leaves behind.
    TQuillEncrypt cipher(Key);
    try {
        LoadMapIndex(tiles, cipher, files);
    } catch (const EMapError& e) {
        return QString::fromLatin1(e.what()); // messages hold the index bytes unchanged
    }
    return QString();
}

// Reads through the same index operator as other users of the counts, so it holds both for a tile
// that got an all-zero grid and for one that got no grid.
bool AllCellsZero(const MapInfo& tile) {
    for (std::int32_t i = 0; i < GridSize; ++i)
        for (std::int32_t j = 0; j < GridSize; ++j)
            if (tile.Cells[i][j] != 0)
                return false;
    return true;
}

} // namespace

// Qt Test runs a slot ending in _data first, then the slot of the same name once for each row it
// added. Tests that touch files make their own TScratchFolder. That changes the working directory
// of the whole process, so these tests must not run side by side in one process.
class TestCatalogue : public QObject {
    Q_OBJECT

private slots:
    // In rows with an error, the last expected record is the failing line's own: it is appended
    // before its fields are converted. "0|0|" therefore means X failed, and "7|0|" means X was
    // stored and Y failed.
    void indexLines_data() {
        QTest::addColumn<QByteArray>("index");
        QTest::addColumn<QByteArrayList>("records");
        QTest::addColumn<QString>("error");
        const QString none;
        QTest::newRow("empty file") << QByteArray() << QByteArrayList() << none;
        // The literal is split after \x1a because a hex escape takes every hex digit that follows;
        // joined, the 1 of "1,2,a" would become part of the escape.
        QTest::newRow("Ctrl-Z first") << QByteArray("\x1a"
                                                    "1,2,a\n")
                                      << QByteArrayList() << none;
        QTest::newRow("one line") << QByteArray("100,200,abc") << QByteArrayList{"100|200|abc"}
                                  << none;
        // Only the first two commas separate fields; what follows the second one is the name,
        // commas included.
        QTest::newRow("name with commas")
            << QByteArray("0,0,a,b\n") << QByteArrayList{"0|0|a,b"} << none;
        // In order: no comma, one comma, empty X, empty Y, empty name, empty line. Each is passed
        // over without an error or a record, and only "3,4,ok" remains.
        QTest::newRow("skipped lines") << QByteArray("abc\n1,abc\n,2,abc\n1,,abc\n1,2,\n\n3,4,ok\n")
                                       << QByteArrayList{"3|4|ok"} << none;
        // Blanks before a number and a plus sign are accepted, so " 5" gives 5 and "+7" gives 7.
        // The name is not trimmed on either side.
        QTest::newRow("blanks kept in name")
            << QByteArray(" 5,+7, t \n") << QByteArrayList{"5|7| t "} << none;
        // Hex may be marked by $, 0x or x, with the sign before the mark: $8000 is 32768, 0x10000
        // is 65536 and -x10 is -16.
        QTest::newRow("hex fields") << QByteArray("$8000,0x10000,t\n-x10,0,u\n")
                                    << QByteArrayList{"32768|65536|t", "-16|0|u"} << none;
        // Both ends of the 32-bit range convert; the "out of range" row below is one past the
        // upper end.
        QTest::newRow("range ends") << QByteArray("2147483647,-2147483648,a\n")
                                    << QByteArrayList{"2147483647|-2147483648|a"} << none;
        QTest::newRow("LF") << QByteArray("1,2,a\n3,4,b\n") << QByteArrayList{"1|2|a", "3|4|b"}
                            << none;
        QTest::newRow("CR LF") << QByteArray("1,2,a\r\n3,4,b\r\n")
                               << QByteArrayList{"1|2|a", "3|4|b"} << none;
        QTest::newRow("no final line end")
            << QByteArray("1,2,a\n3,4,b") << QByteArrayList{"1|2|a", "3|4|b"} << none;
        // The CR vanishes even in the middle of a name, and the text on both sides of it joins up.
        QTest::newRow("lone CR dropped")
            << QByteArray("1,2,a\rb\n") << QByteArrayList{"1|2|ab"} << none;
        // Without an LF the whole file is a single line. Its CRs are dropped, its first two commas
        // split it, and the rest, "a3,4,b", becomes the name.
        QTest::newRow("CR-only lines are one line")
            << QByteArray("1,2,a\r3,4,b\r") << QByteArrayList{"1|2|a3,4,b"} << none;
        // Nothing after the mark is read, not even the whole line "5,6,c" that follows the marked
        // one.
        QTest::newRow("Ctrl-Z at a line start ends the file") << QByteArray("1,2,a\n\x1a"
                                                                            "3,4,b\n5,6,c\n")
                                                              << QByteArrayList{"1|2|a"} << none;
        // Here the mark drops only "xyz", the rest of its own line; the next line is read as
        // usual. The escape needs no split, since x is not a hex digit.
        QTest::newRow("Ctrl-Z inside a line ends that line")
            << QByteArray("1,2,a\x1axyz\n3,4,b\n") << QByteArrayList{"1|2|a", "3|4|b"} << none;
        // Names are not keys: two equal lines make two records.
        QTest::newRow("same name twice")
            << QByteArray("0,0,t\n0,0,t\n") << QByteArrayList{"0|0|t", "0|0|t"} << none;
        QTest::newRow("8-bit name kept byte for byte")
            << QByteArray("0,0,caf\xe9\n") << QByteArrayList{"0|0|caf\xe9"} << none;

        // Blanks are accepted before a number but not after it. The record was appended before X
        // was converted, so it stays with zero coordinates and no name.
        QTest::newRow("X with trailing blank")
            << QByteArray("1,2,a\n5 ,0,b\n") << QByteArrayList{"1|2|a", "0|0|"}
            << "'5 ' is not a valid integer value";
        // X is stored before Y is tried, so 7 survives. The load ends here and "9,9,c" gets no
        // record.
        QTest::newRow("bad Y keeps converted X")
            << QByteArray("7,- 5,b\n9,9,c\n") << QByteArrayList{"7|0|"}
            << "'- 5' is not a valid integer value";
        // One above the largest 32-bit value is an error; it must not wrap round to a negative
        // coordinate.
        QTest::newRow("out of range") << QByteArray("2147483648,0,a\n") << QByteArrayList{"0|0|"}
                                      << "'2147483648' is not a valid integer value";
        QTest::newRow("byte-order mark belongs to X")
            << QByteArray("\xEF\xBB\xBF"
                          "100,200,abc\n")
            << QByteArrayList{"0|0|"}
            << QString::fromLatin1("'\xEF\xBB\xBF"
                                   "100' is not a valid integer value");
        // Fields of any length convert exactly, in bounded memory.
        QTest::newRow("X of a million zeros") << QByteArray(1 << 20, '0') + "32768,1,t\n"
                                              << QByteArrayList{"32768|1|t"} << none;
        // 1 << 20 is 1,048,576 blanks, all skipped before "-$10", which is -16.
        QTest::newRow("Y of a million blanks") << "1," + QByteArray(1 << 20, ' ') + "-$10,t\n"
                                               << QByteArrayList{"1|-16|t"} << none;
        // The field has 1,048,577 characters and the message shows 32,768 of them: the first
        // 16,384 zeros, a three-byte UTF-8 ellipsis, then the last 16,384 characters, which are
        // 16,383 zeros and the Q.
        QTest::newRow("a million zeros then a letter")
            << QByteArray(1 << 20, '0') + "Q,1,t\n"
            << QByteArrayList{"0|0|"}
            << QString::fromLatin1("'" + QByteArray(16384, '0') + "\xE2\x80\xA6" +
                                   QByteArray(16383, '0') + "Q' is not a valid integer value");
        // The number is far out of range, but its text is short enough for the message to quote it
        // uncut.
        QTest::newRow("250 digits shown whole")
            << QByteArray(250, '9') + ",1,t\n"
            << QByteArrayList{"0|0|"}
            << QString::fromLatin1("'" + QByteArray(250, '9') + "' is not a valid integer value");
        // "skip" has no commas and makes no record, so "x,3,c" is the third record begun. The two
        // before it stay complete, and "4,4,d" is never reached.
        QTest::newRow("error on the third accepted line")
            << QByteArray("1,1,a\nskip\n2,2,b\nx,3,c\n4,4,d\n")
            << QByteArrayList{"1|1|a", "2|2|b", "0|0|"} << "'x' is not a valid integer value";
    }

    void indexLines() {
        QFETCH(QByteArray, index);
        QFETCH(QByteArrayList, records);
        QFETCH(QString, error);
        TScratchFolder folder;
        WriteIndex(index);
        TTileCatalogue tiles;
        // Both sides go back to single bytes, so the rows with a byte-order mark or an ellipsis
        // are compared byte by byte.
        QCOMPARE(Load(tiles).toLatin1(), error.toLatin1());
        QCOMPARE(Describe(tiles), records);
        // No grid files exist in this folder, so every record, including one left half filled by
        // an error, must be in its starting state: not visible, no points held, all counts zero.
        for (const MapInfo& t : tiles) {
            QVERIFY(!t.Visible);
            QVERIFY(!t.Points);
            QVERIFY(AllCellsZero(t));
        }
    }

    void gridFillsCellsColumnByColumn_data() {
        QTest::addColumn<int>("bodySize");
        // 128 bytes fill exactly column 0; the row of 130 goes two cells into column 1.
        QTest::newRow("one column") << 128;
        QTest::newRow("130 bytes") << 130;
        QTest::newRow("full grid") << 16384;
        // The 100 bytes beyond the 16,384 cells must be ignored and must not make the load fail.
        QTest::newRow("longer than a grid") << 16384 + 100;
        QTest::newRow("empty body") << 0;
    }

    void gridFillsCellsColumnByColumn() {
        QFETCH(int, bodySize);
        TScratchFolder folder;
        WriteIndex("0,0,g\n");
        std::vector<std::uint8_t> body(static_cast<std::size_t>(bodySize));
        for (int k = 0; k < bodySize; ++k) {
            // The values run from 1 to 251, so no written byte can pass for an unfilled cell. The
            // period of 251 does not divide evenly into columns of 128, so bytes 0 and 128 differ
            // (1 and 129) and a swap of column and row shows up.
            body[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(k % 251 + 1);
        }
        WriteGrid("g", body);
        TTileCatalogue tiles;
        QCOMPARE(Load(tiles), QString());
        QCOMPARE(tiles.size(), std::size_t{1});
        // Goes over all 128 x 128 cells, not just the body's length, so the cells that a short
        // body does not reach are checked to be 0.
        for (int k = 0; k < 16384; ++k) {
            const std::uint8_t expected = k < bodySize ? body[static_cast<std::size_t>(k)] : 0;
            // The quotient is the column and the remainder the row: body byte 300 belongs to cell
            // (2, 44), as 300 = 2 * 128 + 44.
            if (tiles[0].Cells[k / 128][k % 128] != expected) {
                QFAIL(qPrintable(QString("cell of body byte %1").arg(k)));
            }
        }
        if (bodySize > 129) {
            QCOMPARE(tiles[0].Cells[1][1], body[129]); // byte 129 is cell (1, 1)
        }
    }

    // The catalogue holds only the filled cells; every way the renderer,
    // the checker and the driver read them must give the grid back: each
    // count and where its records start, the filled cells in file order,
    // the next filled cell from any place, and where each column's cells
    // and records start. Cells sit at
    // the edges of the 64-bit words the rows and columns are kept in.
    void cellCountsReadAsTheirGrid_data() {
        QTest::addColumn<QByteArray>("cells"); // "column,row,count;..." or a pattern's name
        QTest::newRow("no filled cell") << QByteArray("");
        QTest::newRow("first cell") << QByteArray("0,0,1");
        QTest::newRow("last cell") << QByteArray("127,127,255");
        // Bits 63 and 64 are the last of one 64-bit word and the first of the next. The cells pair
        // them in both directions, and the last two sit at the far ends of a column and of the
        // grid.
        QTest::newRow("word edges")
            << QByteArray("63,63,2;63,64,3;64,63,4;64,64,5;0,127,6;127,0,7");
        QTest::newRow("one full column") << QByteArray("column 64");
        QTest::newRow("columns of 15, 16, 95, 96 and 127 cells") << QByteArray("fills");
        QTest::newRow("full grid of 255") << QByteArray("full");
        QTest::newRow("diagonal") << QByteArray("diagonal");
        QTest::newRow("scattered") << QByteArray("scattered");
    }

    // Fills a plain grid from the row's text or pattern name, builds the compact counts from it,
    // and then checks each way of reading them against a simple walk of the plain grid.
    void cellCountsReadAsTheirGrid() {
        QFETCH(QByteArray, cells);
        TCellGrid grid{};
        if (cells == "column 64") {
            for (int j = 0; j < GridSize; ++j) {
                grid.Counts[64][j] = std::uint8_t(j + 1);
            }
        } else if (cells == "fills") {
            // Around where a column's rows become a set and its counts
            // all 128, with gaps at either end.
            const int fills[] = {15, 16, 95, 96, 127};
            // Each fill gets its own column, from 10 on. In column 10, j = 0 makes the remainder
            // 0, so its count goes to row 127 instead of row 1; the column then holds rows 2 to 15
            // and row 127.
            for (int k = 0; k < 5; ++k) {
                for (int j = 0; j < fills[k]; ++j) {
                    grid.Counts[10 + k][(j * 3 + k) % 128 == 0 ? 127 : j + 1] = std::uint8_t(j + 2);
                }
            }
        } else if (cells == "full") {
            // Every count byte becomes 255, the largest a cell can hold. The record numbers then
            // run up to 16,384 * 255 = 4,177,920, far beyond 16 bits.
            std::memset(&grid, 255, sizeof grid);
        } else if (cells == "diagonal") {
            for (int i = 0; i < GridSize; ++i) {
                // One cell in each column, each in a different row, with counts 1 to 128.
                grid.Counts[i][i] = std::uint8_t(i + 1);
            }
        } else if (cells == "scattered") {
            // The counts are 1 to 250 and so never 0. A later k may land on a cell already filled,
            // and then its count replaces the earlier one; the checks below read the finished grid
            // and do not depend on k.
            for (int k = 0; k < 900; ++k) {
                grid.Counts[(k * 37) % 128][(k * k + 11) % 128] = std::uint8_t(k % 250 + 1);
            }
        } else if (!cells.isEmpty()) {
            for (const QByteArray& cell : cells.split(';')) {
                const QList<QByteArray> f = cell.split(',');
                grid.Counts[f[0].toInt()][f[1].toInt()] = std::uint8_t(f[2].toInt());
            }
        }
        const TCellCounts counts(grid);
        // A grid was given, so this holds even in the row with no filled cell. That is how an
        // all-zero grid differs from no grid.
        QVERIFY(counts.HasOwnGrid());

        // One entry for each filled column, in column order, then a last one with the total number
        // of records. Empty columns have no entry.
        const std::vector<std::int64_t> columnRecords = counts.ColumnFirstRecords();
        std::int64_t points = 0;
        std::vector<std::array<int, 3>> filled; // by a plain walk of the grid
        for (int i = 0; i < GridSize; ++i) {
            for (int j = 0; j < GridSize; ++j) {
                // Checked before this cell's count is added, so points is the number of records in
                // front of it; an empty cell must give that number too. In the "word edges" row,
                // (0,127) starts at 0, (63,63) at 6, (63,64) at 8, (64,63) at 11, (64,64) at 15
                // and (127,0) at 20.
                if (counts[i][j] != grid.Counts[i][j] ||
                    counts.FirstRecordOf(i, j, columnRecords) != points) {
                    QFAIL(qPrintable(QString("cell %1,%2").arg(i).arg(j)));
                }
                if (grid.Counts[i][j] != 0) {
                    filled.push_back({i, j, grid.Counts[i][j]});
                    points += grid.Counts[i][j];
                }
            }
        }
        QCOMPARE(counts.PointCount(), points);
        QCOMPARE(counts.FilledCellCount(), std::int64_t(filled.size()));
        std::vector<std::array<int, 3>> walked;
        // The order counts as much as the contents: column by column and by row within a column,
        // as the records lie in the point file.
        counts.ForEachFilledCell([&](int i, int j, int n) { walked.push_back({i, j, n}); });
        QVERIFY(walked == filled);
        TCellGrid back;
        // CopyTo must write the zero cells as well as the filled ones, since the comparison below
        // covers every byte of the grid.
        counts.CopyTo(back);
        QVERIFY(std::memcmp(&back, &grid, sizeof grid) == 0);

        // The next filled cell from every place.
        std::size_t next = 0;
        // A place is column * GridSize + row. Because from only grows, next only moves forward and
        // the whole check is a single pass over the filled cells.
        for (std::int64_t from = 0; from < TCellId::PerTile; ++from) {
            while (next < filled.size() && filled[next][0] * GridSize + filled[next][1] < from) {
                ++next;
            }
            // A filled cell at from itself counts as the next one, and PerTile is the answer once
            // none is left. With only cell (127,127) filled, every start gives 127 * 128 + 127 =
            // 16383.
            const std::int64_t expected = next < filled.size()
                                              ? filled[next][0] * GridSize + filled[next][1]
                                              : TCellId::PerTile;
            if (counts.NextFilledCell(from) != expected) {
                QFAIL(qPrintable(QString("next filled cell from %1").arg(from)));
            }
        }
        // Each filled column's first cell and first record.
        std::int64_t cell = 0;
        std::int64_t record = 0;
        // Counts the filled columns met so far. FilledColumn and columnRecords are indexed by this
        // number, not by the column's place in the grid.
        int k = 0;
        for (int i = 0; i < GridSize; ++i) {
            const std::int64_t cellsBefore = cell;
            const std::int64_t recordsBefore = record;
            for (int j = 0; j < GridSize; ++j) {
                cell += grid.Counts[i][j] != 0;
                record += grid.Counts[i][j];
            }
            // Nothing was added, so the column is empty: it must be missing from the set, and it
            // must not use up a value of k.
            if (cell == cellsBefore) {
                QVERIFY(!counts.FilledColumns().Contains(i));
                continue;
            }
            QVERIFY(counts.FilledColumns().Contains(i));
            const TCountColumn column = counts.FilledColumn(k++);
            QCOMPARE(column.FirstCell, cellsBefore);
            // k has already moved on to the next filled column, hence the k - 1.
            QCOMPARE(columnRecords[std::size_t(k - 1)], recordsBefore);
            QCOMPARE(std::int64_t(column.Rows.Count()), cell - cellsBefore);
        }
        // The closing entry is the total. With no filled cell it is the only entry that the vector
        // must still have, and it is 0.
        QCOMPARE(columnRecords.back(), points);
        // Memory follows the filled cells: a head, 4 bytes a filled column,
        // 2 a filled cell (the row's set of 16 bytes, in a column of 16 or
        // more, is 1 a cell at most).
        QVERIFY(counts.HeldBytes() <= 32 + 4 * std::size_t(k + 1) + 2 * filled.size());
    }

    void missingOrShortGridLeavesZeroCellsInPlace() {
        TScratchFolder folder;
        WriteIndex("0,0,a\n0,32768,missing\n0,65536,short\n0,98304,dir\n");
        WriteGrid("a", std::vector<std::uint8_t>(16384, 3));
        // Three bytes do not even fill the 8-byte header, so there is no body to decipher. This
        // counts as no grid, not as a failed load.
        WriteFileBytes(GridFilePath("short"), {1, 2, 3});
        QDir().mkpath(
            QString::fromStdString(GridFilePath("dir"))); // a folder of that name is no grid file
        TTileCatalogue tiles;
        QCOMPARE(Load(tiles), QString());
        // None of the three unusable grids may drop or move a record: the catalogue keeps one for
        // each accepted line, in index order.
        QCOMPARE(Describe(tiles),
                 (QByteArrayList{"0|0|a", "0|32768|missing", "0|65536|short", "0|98304|dir"}));
        QCOMPARE(tiles[0].Cells[127][127], std::uint8_t(3));
        QVERIFY(AllCellsZero(tiles[1]));
        QVERIFY(AllCellsZero(tiles[2]));
        QVERIFY(AllCellsZero(tiles[3]));
    }

    void namesWithFoldersAndUnsafeNames_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("path"); // "" when the name is refused
        QTest::newRow("plain") << QByteArray("a") << QByteArray::fromStdString(GridFilePath("a"));
        QTest::newRow("backslash folder")
            << QByteArray("sub\\t1") << QByteArray::fromStdString(GridFilePath("sub/t1"));
        QTest::newRow("slash folder")
            << QByteArray("sub/t1") << QByteArray::fromStdString(GridFilePath("sub/t1"));
        QTest::newRow("dots inside a name")
            << QByteArray("a..b") << QByteArray::fromStdString(GridFilePath("a..b"));
        QTest::newRow("parent folder") << QByteArray("../secret") << QByteArray();
        QTest::newRow("parent by backslash") << QByteArray("sub\\..\\..\\secret") << QByteArray();
        // Going through the folders: a leads one level in, the first .. leads back to the map
        // folder, and the second leaves it. One step outside is enough for a refusal, wherever the
        // path ends.
        QTest::newRow("back out after going in") << QByteArray("a/../../b") << QByteArray();
        // Names whose path stays inside the map folder when read lexically.
        QTest::newRow("back into the folder")
            << QByteArray("x/../t0_0") << QByteArray::fromStdString(GridFilePath("t0_0"));
        QTest::newRow("name ending in ..")
            << QByteArray("sub/..") << QByteArray::fromStdString(GridFilePath("sub/.."));
        // The last part is a file name, not a folder step: with the suffix added it no longer
        // means the parent folder.
        QTest::newRow("name ..") << QByteArray("..")
                                 << QByteArray::fromStdString(GridFilePath(".."));
        // Leading separators are dropped, so the path stays relative to the map folder and never
        // starts at the root of the file system.
        QTest::newRow("leading slash")
            << QByteArray("/t0_0") << QByteArray::fromStdString(GridFilePath("t0_0"));
        QTest::newRow("leading backslash, doubled and dot folders")
            << QByteArray("\\etc\\\\.\\passwd")
            << QByteArray::fromStdString(GridFilePath("etc/passwd"));
        // The name is 4,201 bytes long and is refused, while the next row's 4,001 bytes pass. Both
        // would shrink to plain "t", so the length is judged before the "./" parts are dropped.
        QTest::newRow("longer than the system opens")
            << QByteArray("./").repeated(2100) + "t" << QByteArray();
        QTest::newRow("long, within what the system opens")
            << QByteArray("./").repeated(2000) + "t"
            << QByteArray::fromStdString(GridFilePath("t"));
        // The length is given because a QByteArray made from a plain C string would end at the NUL
        // and hold just "a".
        QTest::newRow("NUL byte") << QByteArray("a\0b", 3) << QByteArray();
    }

    void namesWithFoldersAndUnsafeNames() {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, path);
        // The name goes in with its full length, so the row with a NUL byte reaches the function
        // whole.
        const auto built = TileFilePath(name.toStdString(), GridFileSuffix);
        QCOMPARE(built.has_value(), !path.isEmpty());
        if (built) {
            QCOMPARE(QByteArray::fromStdString(*built), path);
        }
    }

    void unsafeNameNeverOpensAFile() {
        TScratchFolder folder;
        QDir().mkpath("inside/map");
        // Moves one level down, so that the folder above the map's parent is still inside the
        // scratch folder. TScratchFolder restores the earlier directory at the end all the same.
        QDir::setCurrent("inside");
        // Puts a readable grid exactly where the name would lead: map/../../outside is ../outside
        // seen from here. If the loader followed the name, the cells would be 7 and the check for
        // zero cells would fail.
        WriteFileBytes(std::string("../outside") + GridFileSuffix,
                       EncipherContainer(std::vector<std::uint8_t>(16384, 7), {}, Key));
        WriteIndex("0,0,../../outside\n5,5,ok\n");
        WriteGrid("ok", {4});
        TFaultyFileSystem files;
        TTileCatalogue tiles;
        QCOMPARE(Load(tiles, files), QString());
        QCOMPARE(Describe(tiles), (QByteArrayList{"0|0|../../outside", "5|5|ok"}));
        QVERIFY(AllCellsZero(tiles[0]));
        QCOMPARE(tiles[1].Cells[0][0], std::uint8_t(4));
        // OpenRead notes each path before it tries it, so this exact list shows that not even an
        // attempt was made for the first tile. Its record is kept all the same.
        QCOMPARE(files.Opened, (std::vector<std::string>{"map/whole", GridFilePath("ok")}));
    }

    // Each row pairs an error number of the open with the message the load must give. Causes
    // without a text of their own are reported by number.
    void indexCannotBeOpened_data() {
        QTest::addColumn<int>("openError");
        QTest::addColumn<QString>("message");
        QTest::newRow("no such file") << ENOENT << "File not found";
        QTest::newRow("folder is no folder") << ENOTDIR << "Invalid filename";
        QTest::newRow("access refused") << EACCES << "File access denied";
        QTest::newRow("not permitted") << EPERM << "File access denied";
        QTest::newRow("too many files") << EMFILE << "Too many open files";
        QTest::newRow("too many in the system") << ENFILE << "Too many open files";
        QTest::newRow("other cause") << EIO << QString("I/O error %1").arg(EIO);
    }

    void indexCannotBeOpened() {
        QFETCH(int, openError);
        QFETCH(QString, message);
        TScratchFolder folder;
        // The index is there and valid, so the injected fault is the only thing that can make the
        // load fail.
        WriteIndex("1,2,a\n");
        TFaultyFileSystem files;
        files.Faults["map/whole"].OpenError = openError;
        TTileCatalogue tiles;
        QCOMPARE(Load(tiles, files), message);
        QVERIFY(tiles.empty());
    }

    // Three states of one folder, each built on the one before: no map folder, a map folder
    // without an index, and a folder where the index should be. The same catalogue goes through
    // all three and must stay empty.
    void missingIndexOrFolder() {
        TScratchFolder folder;
        TTileCatalogue tiles;
        // Without the map folder the message is the one ENOTDIR gives in the table above; once the
        // folder exists, a missing index gives the ENOENT one.
        QCOMPARE(Load(tiles), QString("Invalid filename"));
        QDir().mkpath("map");
        QCOMPARE(Load(tiles), QString("File not found"));
        QDir().mkpath("map/whole");
        QCOMPARE(Load(tiles), QString("I/O error %1").arg(EISDIR)); // a folder fails its read
        QVERIFY(tiles.empty());
    }

    void readErrorInIndexKeepsEarlierRecords() {
        TScratchFolder folder;
        QByteArray index;
        for (int i = 0; i < 10000; ++i) {
            index += QByteArray::number(i) + ",0,t" + QByteArray::number(i) + "\n";
        }
        WriteIndex(index);
        TFaultyFileSystem files;
        files.Faults["map/whole"].FailAt = 64 * 1024; // after the first buffer
        TTileCatalogue tiles;
        QCOMPARE(Load(tiles, files), QString("I/O error %1").arg(EIO));
        QVERIFY(tiles.size() > 1000 && tiles.size() < 10000);
        // If X equals the record's index, no line before the failure was lost or doubled, and the
        // last record is a whole one.
        QCOMPARE(tiles.back().X, std::int32_t(tiles.size() - 1));
        QCOMPARE(files.OpenFiles, 0); // the index was closed
    }

    void gridThatCannotBeOpenedEndsLoad_data() {
        QTest::addColumn<int>("openError");
        QTest::newRow("access refused") << EACCES;
        QTest::newRow("too many files") << EMFILE;
        QTest::newRow("input/output error") << EIO;
    }

    // A grid that is missing leaves zero cells and the load goes on, but one that exists and
    // cannot be opened ends it. The fault is on the middle tile, to show what happens on both
    // sides of it.
    void gridThatCannotBeOpenedEndsLoad() {
        QFETCH(int, openError);
        TScratchFolder folder;
        WriteIndex("1,2,a\n3,4,b\n5,6,c\n");
        WriteGrid("a", {1});
        WriteGrid("b", {2});
        WriteGrid("c", {3});
        TFaultyFileSystem files;
        files.Faults[GridFilePath("b")].OpenError = openError;
        TTileCatalogue tiles;
        // The message names the file by its absolute path although it was opened by a relative
        // one, and ends with the system's own text for the error number.
        QCOMPARE(Load(tiles, files),
                 "Cannot open file \"" +
                     QDir::current().absoluteFilePath(QString::fromStdString(GridFilePath("b"))) +
                     "\". " + QString::fromLocal8Bit(std::strerror(openError)));
        // The record of b was complete before its grid was opened, so it stays, with zero cells; c
        // is never begun.
        QCOMPARE(Describe(tiles), (QByteArrayList{"1|2|a", "3|4|b"}));
        QVERIFY(AllCellsZero(tiles[1]));
        QCOMPARE(files.OpenFiles, 0);
    }

    void gridReadFaultsKeepNoPartialGrid_data() {
        QTest::addColumn<qint64>("failAt");
        QTest::addColumn<qint64>("shrinkTo");
        QTest::addColumn<QString>("reason");
        // Offset 8 + 1000 is past the 8-byte header and 1,000 bytes into the body, so part of the
        // grid has been delivered when the fault strikes. A value of -1 turns a fault off.
        QTest::newRow("read error halfway")
            << qint64(8 + 1000) << qint64(-1) << "Input/output error";
        // The first size query gives the real size; after it, reads stop at byte 1008 and later
        // queries report that size. The loader can notice this only by comparing what it got with
        // what it was first told.
        QTest::newRow("file shrinks while read")
            << qint64(-1) << qint64(8 + 1000) << "The file changed size while it was read";
    }

    void gridReadFaultsKeepNoPartialGrid() {
        QFETCH(qint64, failAt);
        QFETCH(qint64, shrinkTo);
        QFETCH(QString, reason);
        TScratchFolder folder;
        WriteIndex("1,2,a\n3,4,b\n");
        WriteGrid("a", std::vector<std::uint8_t>(16384, 5));
        WriteGrid("b", std::vector<std::uint8_t>(16384, 6));
        TFaultyFileSystem files;
        files.Faults[GridFilePath("a")].FailAt = failAt;
        files.Faults[GridFilePath("a")].ShrinkTo = shrinkTo;
        TTileCatalogue tiles;
        QCOMPARE(Load(tiles, files),
                 "Cannot read file \"" +
                     QDir::current().absoluteFilePath(QString::fromStdString(GridFilePath("a"))) +
                     "\". " + reason);
        // b has a good grid, but the load ended at a, so it has no record.
        QCOMPARE(tiles.size(), std::size_t{1});
        QVERIFY(AllCellsZero(tiles[0])); // nothing of the half-read grid
        QCOMPARE(files.OpenFiles, 0);
    }

    // Grid files are read on threads, thousands of lines at a time; the
    // load must still end as one line after another would: at the first
    // failing line in index order, with the records before it and its own
    // fields, the observer told of every line before it, and the cipher
    // holding the key of the last grid file read. Lines are 5,000, so
    // failures fall in the first and second batches.
    void loadOnThreadsEndsAsInIndexOrder_data() {
        // Lines divisible by 9 are blank and those divisible by 7 have no files. The lines chosen
        // for faults are neither: 701, for instance, leaves 1 when divided by 7 and 8 when divided
        // by 9.
        QTest::addColumn<int>("refusedGrid");   // line whose grid cannot be opened, or 0
        QTest::addColumn<int>("badX");          // line whose X is not a number, or 0
        QTest::addColumn<int>("badY");          // line whose Y is not a number, or 0
        QTest::addColumn<qint64>("indexFails"); // byte of the index where reading fails, or -1
        QTest::addColumn<int>("lastLine");      // the line of the last record
        QTest::addColumn<QString>("error");     // the start of the message, "" for none

        QTest::newRow("whole map") << 0 << 0 << 0 << qint64(-1) << 5000 << "";
        QTest::newRow("grid refused in the first batch")
            << 701 << 0 << 0 << qint64(-1) << 701 << "Cannot open file";
        QTest::newRow("grid refused in the second batch")
            << 4502 << 0 << 0 << qint64(-1) << 4502 << "Cannot open file";
        QTest::newRow("grid refused before a bad X of the same batch")
            << 4502 << 4990 << 0 << qint64(-1) << 4502 << "Cannot open file";
        QTest::newRow("bad X before a refused grid")
            << 4990 << 4400 << 0 << qint64(-1) << 4400 << "'x'";
        QTest::newRow("bad Y keeps the X") << 0 << 0 << 4097 << qint64(-1) << 4097 << "'y'";
        QTest::newRow("index read fails before a refused grid")
            << 4901 << 0 << 0 << qint64(70'000) << -1 << "I/O error";
    }

    void loadOnThreadsEndsAsInIndexOrder() {
        QFETCH(int, refusedGrid);
        QFETCH(int, badX);
        QFETCH(int, badY);
        QFETCH(qint64, indexFails);
        QFETCH(int, lastLine);
        QFETCH(QString, error);
        TScratchFolder folder;
        QDir().mkpath("map");
        QByteArray index;
        // Indexed by line number, which starts at 1; entry 0 is unused.
        std::vector<TContainerHeader> headers(5001);
        for (int line = 1; line <= 5000; ++line) {
            const std::string name = "t" + std::to_string(line);
            if (line % 9 == 0) {
                index += "\n"; // skipped, and told so
                continue;
            }
            index += (line == badX ? QByteArray("x") : QByteArray::number(line)) + "," +
                     (line == badY ? QByteArray("y") : QByteArray::number(-line)) + "," +
                     QByteArray::fromStdString(name) + "\n";
            if (line % 7 == 0) {
                continue; // a tile without files
            }
            headers[line] = {std::uint8_t(line), std::uint8_t(line >> 8), 3, 4, 5, 6, 7, 8};
            std::vector<std::uint8_t> body(std::size_t(line % 300), 0);
            if (!body.empty()) {
                body[std::size_t(line) % body.size()] = std::uint8_t(1 + line % 200);
            }
            WriteNewFileBytes(GridFilePath(name), EncipherContainer(body, headers[line], Key));
        }
        WriteIndex(index);

        // What the observer is told, and the catalogue, as text.
        struct TLog final : TIndexObserver {
            // Skipped lines and appended tiles go into one list, so their order relative to each
            // other is compared too.
            QStringList Lines;
            void LineSkipped(std::size_t line, const char* reason) override {
                Lines << QString("%1 skipped: %2").arg(line).arg(reason);
            }
            void TileAppended(std::size_t line) override { Lines << QString::number(line); }
        };
        // HasOwnGrid separates a tile without a grid file from one whose grid is all zero, and the
        // hash stands for all 16,384 counts.
        const auto describe = [](const TTileCatalogue& tiles) {
            QStringList rows;
            for (const MapInfo& t : tiles) {
                TCellGrid grid;
                t.Cells.CopyTo(grid);
                rows << QString("%1|%2|%3|%4|%5")
                            .arg(t.X)
                            .arg(t.Y)
                            .arg(QString::fromStdString(t.Name))
                            .arg(t.Cells.HasOwnGrid())
                            .arg(qHash(QByteArray(reinterpret_cast<const char*>(&grid),
                                                  int(sizeof grid))));
            }
            return rows;
        };
        QStringList logs[2], catalogues[2], errors[2];
        QByteArray keys[2];
        // The run without threads comes first and fills entry 0 of each array; the run with
        // threads fills entry 1 and is measured against it.
        for (const bool parallel : {false, true}) {
            TFaultyFileSystem files;
            files.Parallel = parallel;
            if (refusedGrid != 0) {
                files.Faults[GridFilePath("t" + std::to_string(refusedGrid))].OpenError = EACCES;
            }
            // Set in every row; -1 means that no read fails.
            files.Faults["map/whole"].FailAt = indexFails;
            TQuillEncrypt cipher(Key);
            TTileCatalogue tiles;
            TLog log;
            try {
                LoadMapIndex(tiles, cipher, files, &log);
            } catch (const EMapError& e) {
                errors[parallel] << QString::fromLatin1(e.what());
            }
            logs[parallel] = log.Lines;
            catalogues[parallel] = describe(tiles);
            keys[parallel] = QByteArray(reinterpret_cast<const char*>(cipher.Key), 8);
            // Also after a failure: grid files opened ahead for lines beyond the failing one must
            // be closed by the time the load returns.
            QCOMPARE(files.OpenFiles, 0);
            if (lastLine > 0) {
                // A line that fails to convert keeps the fields before it.
                const bool converted = lastLine != badX && lastLine != badY;
                // The observer hears of the failing line as well, because its record was appended
                // before the failure, and of nothing after it.
                QCOMPARE(log.Lines.back(), QString::number(lastLine));
                QCOMPARE(QString::fromStdString(tiles.back().Name),
                         converted ? "t" + QString::number(lastLine) : QString());
                // With a bad X both coordinates stay 0; with a bad Y the X is already stored. A
                // refused grid leaves all the fields filled.
                QCOMPARE(tiles.back().X, lastLine == badX ? 0 : lastLine);
                QCOMPARE(tiles.back().Y, converted ? -lastLine : 0);
            }
            // The key of the last grid file read, failed or not.
            int lastRead = 0;
            for (const MapInfo& t : tiles) {
                const int line = t.Name.empty() ? 0 : std::stoi(t.Name.substr(1));
                if (line != 0 && line % 7 != 0 && line != refusedGrid) {
                    lastRead = line;
                }
            }
            QVERIFY(lastRead > 0);
            // The file key follows from the file's header and the master key, so it can be
            // computed here without reading the file.
            const TFileKey expected = MakeFileKey(headers[lastRead].data(), Key);
            QCOMPARE(keys[parallel], QByteArray(reinterpret_cast<const char*>(expected.Key), 8));
        }
        QCOMPARE(errors[1].join(""), errors[0].join(""));
        // Only the start is compared, since the rest may hold the scratch folder's path, which
        // changes from run to run.
        QVERIFY(error.isEmpty() || errors[1].join("").startsWith(error));
        // The check above passes whenever no error is expected; this one fails if an unexpected
        // error turned up.
        QCOMPARE(error.isEmpty(), errors[1].isEmpty());
        QCOMPARE(logs[1], logs[0]);
        QCOMPARE(catalogues[1], catalogues[0]);
        QCOMPARE(keys[1], keys[0]);
    }

    void millionsOfSkippedLinesLoad() {
        // Room for a record per line would be more memory than the machine
        // has; the lines describe no tile, so the load must still succeed.
        TScratchFolder folder;
        // Six million bytes in lines with all three fields empty. The one real line comes last, so
        // it is found only if the whole file has been read.
        WriteIndex(QByteArray(",,\n").repeated(2'000'000) + "1,2,a\n");
        TTileCatalogue tiles;
        QCOMPARE(Load(tiles), QString());
        QCOMPARE(Describe(tiles), QByteArrayList{"1|2|a"});
    }

    // A large map's tiles are checked on threads where the file system
    // allows it: the report is the one a single thread makes, tile by tile,
    // damaged tiles included.
    void largeMapChecksAlikeOnThreads() {
        TScratchFolder folder;
        QDir().mkpath("map");
        QByteArray index;
        // The remainders of k by 11, 13, 5, 7 and 3 pick the damage, so the kinds overlap in many
        // combinations and are spread over the whole index.
        for (int k = 0; k < 1100; ++k) {
            const std::string name = "t" + std::to_string(k);
            index +=
                QByteArray::number(k * TileSpan) + ",0," + QByteArray::fromStdString(name) + "\n";
            if (k % 11 == 0) {
                continue; // no grid at all
            }
            std::vector<std::uint8_t> grid(k % 13 == 0 ? 100 : GridBodySize, 0);
            // The first cell asks for 0, 1 or 2 points and all others for none, so the tile's
            // whole demand is k % 3.
            grid[0] = static_cast<std::uint8_t>(k % 3);
            WriteGrid(name, grid);
            if (k % 5 != 0) { // every fifth has no point file; every seventh one too short
                // Tile 14 asks for 2 points and gets an empty body, which is too short; tile 16
                // asks for 1 and gets its 12 bytes. Tile 21 asks for none, so its empty body is
                // enough.
                const std::size_t points = k % 7 == 0 ? 0 : std::size_t(k % 3);
                WriteFileBytes(PointFilePath(name),
                               EncipherContainer(std::vector<std::uint8_t>(12 * points, 1),
                                                 {1, 2, 3, 4, 5, 6, 7, 8}, Key));
            }
        }
        WriteIndex(index);
        std::vector<TMapReport> reports;
        for (const bool parallel : {false, true}) {
            TFaultyFileSystem files;
            files.Parallel = parallel;
            // A new catalogue and file system for each run, so the second report owes nothing to
            // the first.
            TTileCatalogue tiles;
            reports.push_back(CheckMapCatalogue(Key, files, tiles));
        }
        // Checked before the loop below, which indexes both reports up to 1,100.
        QCOMPARE(reports[1].Tiles.size(), std::size_t{1100});
        const auto text = [](const TTileReport& t) {
            // Turns a tile's report into one line of text, so that a mismatch is printed with all
            // its fields.
            return QString("%1 %2 %3 %4 %5 %6 %7 %8 %9")
                .arg(t.Line)
                .arg(t.X)
                .arg(QString::fromStdString(t.Name))
                .arg(t.PointsAsked)
                .arg(QString::fromStdString(t.Grid.State))
                .arg(t.Grid.BodySize)
                .arg(QString::fromStdString(t.Points.State) + " " +
                     QString::number(t.Points.BodySize))
                .arg(QString::fromStdString(t.PointBody))
                .arg(t.Problem);
        };
        int problems = 0;
        for (std::size_t t = 0; t < 1100; ++t) {
            QCOMPARE(text(reports[1].Tiles[t]), text(reports[0].Tiles[t]));
            problems += reports[0].Tiles[t].Problem ? 1 : 0;
        }
        QVERIFY(problems > 200); // the damage is there to be told alike
        QCOMPARE(reports[1].ProblemCount(), reports[0].ProblemCount());
    }

    // The loader adds to the catalogue it is given and never empties it; a caller that wants a
    // fresh map must clear it first.
    void secondLoadAppendsAgain() {
        TScratchFolder folder;
        WriteIndex("1,2,a\n");
        TTileCatalogue tiles;
        Load(tiles);
        Load(tiles);
        QCOMPARE(Describe(tiles), (QByteArrayList{"1|2|a", "1|2|a"}));
    }
};

// No application object is created: these tests use files, threads and plain Qt value types, and
// need neither an event loop nor a window.
QTEST_APPLESS_MAIN(TestCatalogue)
#include "tst_catalogue.moc"
