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

const TMasterKey Key = {9, 8, 7, 6, 5, 4, 3, 2};

void WriteIndex(const QByteArray& bytes) {
    QDir().mkpath("map");
    WriteFileBytes("map/whole", std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

void WriteGrid(const std::string& name, const std::vector<std::uint8_t>& body) {
    WriteFileBytes(GridFilePath(name), EncipherContainer(body, {1, 2, 3, 4, 5, 6, 7, 8}, Key));
}

// Each record as "X|Y|Name", for comparing whole catalogues at once.
QByteArrayList Describe(const TTileCatalogue& tiles) {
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
    TQuillEncrypt cipher(Key);
    try {
        LoadMapIndex(tiles, cipher, files);
    } catch (const EMapError& e) {
        return QString::fromLatin1(e.what()); // messages hold the index bytes unchanged
    }
    return QString();
}

bool AllCellsZero(const MapInfo& tile) {
    for (const auto& column : tile.Cells.Grid().Counts)
        for (const std::uint8_t c : column)
            if (c != 0)
                return false;
    return true;
}

} // namespace

class TestCatalogue : public QObject {
    Q_OBJECT

private slots:
    void indexLines_data() {
        QTest::addColumn<QByteArray>("index");
        QTest::addColumn<QByteArrayList>("records");
        QTest::addColumn<QString>("error");
        const QString none;
        QTest::newRow("empty file") << QByteArray() << QByteArrayList() << none;
        QTest::newRow("Ctrl-Z first") << QByteArray("\x1a"
                                                    "1,2,a\n")
                                      << QByteArrayList() << none;
        QTest::newRow("one line") << QByteArray("100,200,abc") << QByteArrayList{"100|200|abc"}
                                  << none;
        QTest::newRow("name with commas")
            << QByteArray("0,0,a,b\n") << QByteArrayList{"0|0|a,b"} << none;
        QTest::newRow("skipped lines") << QByteArray("abc\n1,abc\n,2,abc\n1,,abc\n1,2,\n\n3,4,ok\n")
                                       << QByteArrayList{"3|4|ok"} << none;
        QTest::newRow("blanks kept in name")
            << QByteArray(" 5,+7, t \n") << QByteArrayList{"5|7| t "} << none;
        QTest::newRow("hex fields") << QByteArray("$8000,0x10000,t\n-x10,0,u\n")
                                    << QByteArrayList{"32768|65536|t", "-16|0|u"} << none;
        QTest::newRow("range ends") << QByteArray("2147483647,-2147483648,a\n")
                                    << QByteArrayList{"2147483647|-2147483648|a"} << none;
        QTest::newRow("LF") << QByteArray("1,2,a\n3,4,b\n") << QByteArrayList{"1|2|a", "3|4|b"}
                            << none;
        QTest::newRow("CR LF") << QByteArray("1,2,a\r\n3,4,b\r\n")
                               << QByteArrayList{"1|2|a", "3|4|b"} << none;
        QTest::newRow("no final line end")
            << QByteArray("1,2,a\n3,4,b") << QByteArrayList{"1|2|a", "3|4|b"} << none;
        QTest::newRow("lone CR dropped")
            << QByteArray("1,2,a\rb\n") << QByteArrayList{"1|2|ab"} << none;
        QTest::newRow("CR-only lines are one line")
            << QByteArray("1,2,a\r3,4,b\r") << QByteArrayList{"1|2|a3,4,b"} << none;
        QTest::newRow("Ctrl-Z at a line start ends the file") << QByteArray("1,2,a\n\x1a"
                                                                            "3,4,b\n5,6,c\n")
                                                              << QByteArrayList{"1|2|a"} << none;
        QTest::newRow("Ctrl-Z inside a line ends that line")
            << QByteArray("1,2,a\x1axyz\n3,4,b\n") << QByteArrayList{"1|2|a", "3|4|b"} << none;
        QTest::newRow("same name twice")
            << QByteArray("0,0,t\n0,0,t\n") << QByteArrayList{"0|0|t", "0|0|t"} << none;
        QTest::newRow("8-bit name kept byte for byte")
            << QByteArray("0,0,caf\xe9\n") << QByteArrayList{"0|0|caf\xe9"} << none;

        QTest::newRow("X with trailing blank")
            << QByteArray("1,2,a\n5 ,0,b\n") << QByteArrayList{"1|2|a", "0|0|"}
            << "'5 ' is not a valid integer value";
        QTest::newRow("bad Y keeps converted X")
            << QByteArray("7,- 5,b\n9,9,c\n") << QByteArrayList{"7|0|"}
            << "'- 5' is not a valid integer value";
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
        QTest::newRow("Y of a million blanks") << "1," + QByteArray(1 << 20, ' ') + "-$10,t\n"
                                               << QByteArrayList{"1|-16|t"} << none;
        QTest::newRow("a million zeros then a letter")
            << QByteArray(1 << 20, '0') + "Q,1,t\n"
            << QByteArrayList{"0|0|"}
            << QString::fromLatin1("'" + QByteArray(16384, '0') + "\xE2\x80\xA6" +
                                   QByteArray(16383, '0') + "Q' is not a valid integer value");
        QTest::newRow("250 digits shown whole")
            << QByteArray(250, '9') + ",1,t\n"
            << QByteArrayList{"0|0|"}
            << QString::fromLatin1("'" + QByteArray(250, '9') + "' is not a valid integer value");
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
        QCOMPARE(Load(tiles).toLatin1(), error.toLatin1());
        QCOMPARE(Describe(tiles), records);
        for (const MapInfo& t : tiles) {
            QVERIFY(!t.Visible);
            QVERIFY(!t.Points);
            QVERIFY(AllCellsZero(t));
        }
    }

    void gridFillsCellsColumnByColumn_data() {
        QTest::addColumn<int>("bodySize");
        QTest::newRow("one column") << 128;
        QTest::newRow("130 bytes") << 130;
        QTest::newRow("full grid") << 16384;
        QTest::newRow("longer than a grid") << 16384 + 100;
        QTest::newRow("empty body") << 0;
    }

    void gridFillsCellsColumnByColumn() {
        QFETCH(int, bodySize);
        TScratchFolder folder;
        WriteIndex("0,0,g\n");
        std::vector<std::uint8_t> body(static_cast<std::size_t>(bodySize));
        for (int k = 0; k < bodySize; ++k) {
            body[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(k % 251 + 1);
        }
        WriteGrid("g", body);
        TTileCatalogue tiles;
        QCOMPARE(Load(tiles), QString());
        QCOMPARE(tiles.size(), std::size_t{1});
        for (int k = 0; k < 16384; ++k) {
            const std::uint8_t expected = k < bodySize ? body[static_cast<std::size_t>(k)] : 0;
            if (tiles[0].Cells[k / 128][k % 128] != expected) {
                QFAIL(qPrintable(QString("cell of body byte %1").arg(k)));
            }
        }
        if (bodySize > 129) {
            QCOMPARE(tiles[0].Cells[1][1], body[129]); // byte 129 is cell (1, 1)
        }
    }

    void missingOrShortGridLeavesZeroCellsInPlace() {
        TScratchFolder folder;
        WriteIndex("0,0,a\n0,32768,missing\n0,65536,short\n0,98304,dir\n");
        WriteGrid("a", std::vector<std::uint8_t>(16384, 3));
        WriteFileBytes(GridFilePath("short"), {1, 2, 3});
        QDir().mkpath(
            QString::fromStdString(GridFilePath("dir"))); // a folder of that name is no grid file
        TTileCatalogue tiles;
        QCOMPARE(Load(tiles), QString());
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
        QTest::newRow("back out after going in") << QByteArray("a/../../b") << QByteArray();
        // Names whose path stays inside the map folder when read lexically.
        QTest::newRow("back into the folder")
            << QByteArray("x/../t0_0") << QByteArray::fromStdString(GridFilePath("t0_0"));
        QTest::newRow("name ending in ..")
            << QByteArray("sub/..") << QByteArray::fromStdString(GridFilePath("sub/.."));
        QTest::newRow("name ..") << QByteArray("..")
                                 << QByteArray::fromStdString(GridFilePath(".."));
        QTest::newRow("leading slash")
            << QByteArray("/t0_0") << QByteArray::fromStdString(GridFilePath("t0_0"));
        QTest::newRow("leading backslash, doubled and dot folders")
            << QByteArray("\\etc\\\\.\\passwd")
            << QByteArray::fromStdString(GridFilePath("etc/passwd"));
        QTest::newRow("longer than the system opens")
            << QByteArray("./").repeated(2100) + "t" << QByteArray();
        QTest::newRow("long, within what the system opens")
            << QByteArray("./").repeated(2000) + "t"
            << QByteArray::fromStdString(GridFilePath("t"));
        QTest::newRow("NUL byte") << QByteArray("a\0b", 3) << QByteArray();
    }

    void namesWithFoldersAndUnsafeNames() {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, path);
        const auto built = TileFilePath(name.toStdString(), GridFileSuffix);
        QCOMPARE(built.has_value(), !path.isEmpty());
        if (built) {
            QCOMPARE(QByteArray::fromStdString(*built), path);
        }
    }

    void unsafeNameNeverOpensAFile() {
        TScratchFolder folder;
        QDir().mkpath("inside/map");
        QDir::setCurrent("inside");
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
        QCOMPARE(files.Opened, (std::vector<std::string>{"map/whole", GridFilePath("ok")}));
    }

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
        WriteIndex("1,2,a\n");
        TFaultyFileSystem files;
        files.Faults["map/whole"].OpenError = openError;
        TTileCatalogue tiles;
        QCOMPARE(Load(tiles, files), message);
        QVERIFY(tiles.empty());
    }

    void missingIndexOrFolder() {
        TScratchFolder folder;
        TTileCatalogue tiles;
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
        QCOMPARE(tiles.back().X, std::int32_t(tiles.size() - 1));
        QCOMPARE(files.OpenFiles, 0); // the index was closed
    }

    void gridThatCannotBeOpenedEndsLoad_data() {
        QTest::addColumn<int>("openError");
        QTest::newRow("access refused") << EACCES;
        QTest::newRow("too many files") << EMFILE;
        QTest::newRow("input/output error") << EIO;
    }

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
        QCOMPARE(Load(tiles, files),
                 "Cannot open file \"" +
                     QDir::current().absoluteFilePath(QString::fromStdString(GridFilePath("b"))) +
                     "\". " + QString::fromLocal8Bit(std::strerror(openError)));
        QCOMPARE(Describe(tiles), (QByteArrayList{"1|2|a", "3|4|b"}));
        QVERIFY(AllCellsZero(tiles[1]));
        QCOMPARE(files.OpenFiles, 0);
    }

    void gridReadFaultsKeepNoPartialGrid_data() {
        QTest::addColumn<qint64>("failAt");
        QTest::addColumn<qint64>("shrinkTo");
        QTest::addColumn<QString>("reason");
        QTest::newRow("read error halfway")
            << qint64(8 + 1000) << qint64(-1) << "Input/output error";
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
        QCOMPARE(tiles.size(), std::size_t{1});
        QVERIFY(AllCellsZero(tiles[0])); // nothing of the half-read grid
        QCOMPARE(files.OpenFiles, 0);
    }

    void millionsOfSkippedLinesLoad() {
        // Room for a record per line would be more memory than the machine
        // has; the lines describe no tile, so the load must still succeed.
        TScratchFolder folder;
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
        for (int k = 0; k < 1100; ++k) {
            const std::string name = "t" + std::to_string(k);
            index +=
                QByteArray::number(k * TileSpan) + ",0," + QByteArray::fromStdString(name) + "\n";
            if (k % 11 == 0) {
                continue; // no grid at all
            }
            std::vector<std::uint8_t> grid(k % 13 == 0 ? 100 : GridBodySize, 0);
            grid[0] = static_cast<std::uint8_t>(k % 3);
            WriteGrid(name, grid);
            if (k % 5 != 0) { // every fifth has no point file; every seventh one too short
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
            TTileCatalogue tiles;
            reports.push_back(CheckMapCatalogue(Key, files, tiles));
        }
        QCOMPARE(reports[1].Tiles.size(), std::size_t{1100});
        const auto text = [](const TTileReport& t) {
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

    void secondLoadAppendsAgain() {
        TScratchFolder folder;
        WriteIndex("1,2,a\n");
        TTileCatalogue tiles;
        Load(tiles);
        Load(tiles);
        QCOMPARE(Describe(tiles), (QByteArrayList{"1|2|a", "1|2|a"}));
    }
};

QTEST_APPLESS_MAIN(TestCatalogue)
#include "tst_catalogue.moc"
