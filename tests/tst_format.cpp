// The map files' bytes, pinned by known answers: every expected byte below
// was worked out by hand from the format's rules, never by the code under
// test, so a mistake made the same way by the writer and the reader shows.
#include "mapwrite/MapWriter.h"
#include "storage/MapFormat.h"
#include "storage/U_Quill.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QTest>

#include <stdexcept>

using namespace mapview;
using namespace mapview::test;

namespace {

// The fold of this key (all its bytes XORed) is 0x88.
const TMasterKey Key = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
const TContainerHeader Header = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
// The file key of Header under Key: header[k] ^ 0x88 ^ Key[k].
const std::uint8_t FileKey[8] = {0x39, 0x0B, 0x19, 0x6F, 0x79, 0x4B, 0x59, 0xA7};

QByteArray Bytes(std::initializer_list<int> values) {
    QByteArray bytes;
    for (const int v : values) {
        bytes.append(static_cast<char>(v));
    }
    return bytes;
}

QByteArray Bytes(const std::vector<std::uint8_t>& values) {
    return QByteArray(reinterpret_cast<const char*>(values.data()),
                      static_cast<int>(values.size()));
}

QByteArray ReadWhole(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A container's body deciphered with the hand-made FileKey.
QByteArray PlainBody(const QByteArray& container) {
    QByteArray plain = container.mid(8);
    for (int j = 0; j < plain.size(); ++j) {
        plain[j] = static_cast<char>(plain[j] ^ FileKey[j % 8]);
    }
    return plain;
}

} // namespace

class TestFormat : public QObject {
    Q_OBJECT

private slots:
    // Plain bytes 00 01 02 ... 0A in a container, both ways.
    void container_data() {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("enciphered");
        // A zero header makes the file key the fold XOR the master key:
        // 99 AA BB CC DD EE FF 00.
        QTest::newRow("zero header")
            << Bytes({0, 0, 0, 0, 0, 0, 0, 0})
            << Bytes({0x99, 0xAB, 0xB9, 0xCF, 0xD9, 0xEB, 0xF9, 0x07, 0x91, 0xA3, 0xB1});
        QTest::newRow("A0 to A7, a block of 8 and one of 3")
            << Bytes({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7})
            << Bytes({0x39, 0x0A, 0x1B, 0x6C, 0x7D, 0x4E, 0x5F, 0xA0, 0x31, 0x02, 0x13});
    }

    void container() {
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, enciphered);
        std::vector<std::uint8_t> plain(11);
        for (std::size_t k = 0; k < plain.size(); ++k) {
            plain[k] = static_cast<std::uint8_t>(k);
        }
        TContainerHeader containerHeader;
        std::copy(header.begin(), header.end(), containerHeader.begin());
        QCOMPARE(Bytes(EncipherContainer(plain, containerHeader, Key)), header + enciphered);

        TScratchFolder folder;
        QFile file("c.pat");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(header + enciphered);
        file.close();
        TQuillEncrypt cipher(Key);
        const std::unique_ptr<TDecipheredStream> stream = cipher.DecryptFile("c.pat");
        QVERIFY(stream);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(stream->Bytes()),
                            static_cast<int>(stream->Size())),
                 Bytes(plain));
    }

    // Three little-endian two's-complement 32-bit fields.
    void pointRecord_data() {
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        QTest::addColumn<int>("extra");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("small, negative")
            << 1 << -1 << 0 << Bytes({1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
        QTest::newRow("byte order and range ends")
            << 0x12345678 << std::numeric_limits<int>::min() << std::numeric_limits<int>::max()
            << Bytes({0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0x7F});
    }

    void pointRecord() {
        QFETCH(int, x);
        QFETCH(int, y);
        QFETCH(int, extra);
        QFETCH(QByteArray, bytes);
        std::uint8_t encoded[PointRecordSize] = {};
        EncodePointRecord({x, y, extra}, encoded);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(encoded), PointRecordSize), bytes);
        const TPointRecord decoded =
            DecodePointRecord(reinterpret_cast<const std::uint8_t*>(bytes.constData()));
        QCOMPARE(decoded.X, x);
        QCOMPARE(decoded.Y, y);
        QCOMPARE(decoded.Extra, extra);
    }

    // A cell's number is its tile times 16,384 plus column times 128 plus
    // row, worked out by hand; its edges step 256 map units a cell and wrap
    // past the end of the 32-bit plane.
    void cellId_data() {
        QTest::addColumn<qulonglong>("tile");
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("row");
        QTest::addColumn<qlonglong>("number");
        QTest::addColumn<int>("tileX");
        QTest::addColumn<int>("left");
        QTest::newRow("first cell") << 0ull << 0 << 0 << 0ll << 0 << 0;
        QTest::newRow("last cell of the first tile") << 0ull << 127 << 127 << 16383ll << 0 << 32512;
        QTest::newRow("column 1, row 2 of tile 3") << 3ull << 1 << 2 << 49282ll << -32768 << -32512;
        QTest::newRow("a tile at the plane's end wraps")
            << 131071ull << 127 << 0 << 2147483520ll << 2147451136 << int(-2147483647 - 1);
        QTest::newRow("past 2^31 cells")
            << 200000ull << 5 << 7 << 3276800647ll << int(-2147483647 - 1) << -2147482368;
    }

    void cellId() {
        QFETCH(qulonglong, tile);
        QFETCH(int, column);
        QFETCH(int, row);
        QFETCH(qlonglong, number);
        QFETCH(int, tileX);
        QFETCH(int, left);
        const TCellId cell{static_cast<std::size_t>(tile), column, row};
        QCOMPARE(cell.Number(), number);
        QVERIFY(TCellId::FromNumber(number) == cell);
        QCOMPARE(cell.GridIndex(), column * 128 + row);
        QCOMPARE(CellEdge(tileX, column), left);
    }

    // Records follow the grid's order, column by column: with 2 points in
    // cell (0, 1), 3 in (0, 127) and 1 in (1, 0), the records start at 0, 2
    // and 5, and 6 in all.
    void recordStarts() {
        TCellGrid grid{};
        grid.Counts[0][1] = 2;
        grid.Counts[0][127] = 3;
        grid.Counts[1][0] = 1;
        const std::vector<std::int64_t> starts = RecordStarts(grid.Counts);
        QCOMPARE(starts.size(), std::size_t{16385});
        QCOMPARE(starts[0], 0ll);
        QCOMPARE(starts[1], 0ll);
        QCOMPARE(starts[2], 2ll);
        QCOMPARE(starts[127], 2ll);
        QCOMPARE(starts[128], 5ll);
        QCOMPARE(starts[129], 6ll);
        QCOMPARE(starts[16384], 6ll);
    }

    // A tile at (32768, -32768) with one point in cell (0, 5) and two in
    // cell (1, 2): the index line, the grid (one byte per cell, column by
    // column: cell (i, j) at i * 128 + j) and the point file (the cells'
    // records in grid order), as the writer puts them on disk, whether it
    // looks at every cell or only at those the tile names as filled.
    void writtenTile_data() {
        QTest::addColumn<std::vector<std::uint16_t>>("filled");
        QTest::newRow("every cell looked at") << std::vector<std::uint16_t>{};
        QTest::newRow("the filled cells named") << std::vector<std::uint16_t>{5, 130};
        QTest::newRow("empty cells named too") << std::vector<std::uint16_t>{0, 5, 6, 130, 16383};
    }

    void writtenTile() {
        QFETCH(std::vector<std::uint16_t>, filled);
        TScratchFolder folder;
        TTileContent tile;
        tile.X = 32768;
        tile.Y = -32768;
        tile.Name = "t1_-1";
        tile.Cells[1][2] = {{33027, -32252, 0}, {33030, -32250, 0}};
        tile.Cells[0][5] = {{32778, -31468, 0}};
        tile.Filled = filled;
        TMapFolderWriter writer(".", Key, [] { return Header; });
        writer.AddTile(tile);
        writer.Finish();

        QCOMPARE(ReadWhole("map/whole"), QByteArray("32768,-32768,t1_-1\n"));

        const QByteArray grid = ReadWhole("map/t1_-1.pit");
        QCOMPARE(grid.size(), 8 + 16384);
        QCOMPARE(grid.left(8), Bytes({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}));
        QByteArray counts(16384, '\0');
        counts[5] = 1;
        counts[130] = 2;
        QCOMPARE(PlainBody(grid), counts);
        QCOMPARE(grid.at(8 + 130), static_cast<char>(0x1B)); // 2 under FileKey[2]

        const QByteArray points = ReadWhole("map/t1_-1.pat");
        QCOMPARE(points.left(8), grid.left(8));
        QCOMPARE(PlainBody(points),
                 Bytes({0x0A, 0x80, 0x00, 0x00, 0x14, 0x85, 0xFF, 0xFF, 0, 0, 0, 0, // cell (0, 5)
                        0x03, 0x81, 0x00, 0x00, 0x04, 0x82, 0xFF, 0xFF, 0, 0, 0, 0, // cell (1, 2)
                        0x06, 0x81, 0x00, 0x00, 0x06, 0x82, 0xFF, 0xFF, 0, 0, 0, 0}));
    }

    // Filled cells out of order would put records under the wrong cells.
    void filledCellsOutOfOrderAreRefused_data() {
        QTest::addColumn<std::vector<std::uint16_t>>("filled");
        QTest::newRow("backwards") << std::vector<std::uint16_t>{130, 5};
        QTest::newRow("twice") << std::vector<std::uint16_t>{5, 5, 130};
        QTest::newRow("past the grid") << std::vector<std::uint16_t>{5, 130, 16384};
    }

    void filledCellsOutOfOrderAreRefused() {
        QFETCH(std::vector<std::uint16_t>, filled);
        TScratchFolder folder;
        TTileContent tile;
        tile.Name = "t0_0";
        tile.Cells[1][2] = {{300, 520, 0}};
        tile.Cells[0][5] = {{10, 1300, 0}};
        tile.Filled = filled;
        TMapFolderWriter writer(".", Key, [] { return Header; });
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, writer.AddTile(tile));
    }
};

QTEST_GUILESS_MAIN(TestFormat)
#include "tst_format.moc"
