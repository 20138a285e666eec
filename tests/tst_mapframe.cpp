// The frame file: what mapmake writes reads back exactly, and a damaged one
// is refused with a message that names the file and the entry.
#include "mapwrite/MapWriter.h"
#include "storage/Errors.h"
#include "storage/MapFrame.h"
#include "tests/support/TestSupport.h"

#include <QTest>

#include <filesystem>

using namespace mapview;
using namespace mapview::test;

// A minimal projected system as WKT2.
const QString Wkt = R"(PROJCRS["x",BASEGEOGCRS["WGS 84"]])";

// Checks the frame file in both directions: frames written by WriteFrameFile are read back through
// ReadMapFrame, and hand-made texts go straight to ParseMapFrame. The parse rows are mostly one
// good text with a single entry changed, so each error can be traced to that change. An empty
// expected error means the row must parse; otherwise it names a fragment the exception's message
// must contain. The last test separates a frame file that is absent, which gives no frame, from
// one that is present but unusable, which throws.
class TestMapFrame : public QObject {
    Q_OBJECT

private slots:
    void writtenFrameReadsBackExactly_data() {
        QTest::addColumn<double>("unit");
        QTest::addColumn<double>("originX");
        QTest::addColumn<double>("originY");
        QTest::newRow("Web Mercator corner") << 100.0 << -20037508.342789244 << 19971868.880408563;
        // Thirds have no finite decimal or binary form, so they come back only if enough digits
        // are written.
        QTest::newRow("fractions that print long") << 0.1 << 1.0 / 3 << -2.0 / 3;
        // 4.9e-324 is the smallest double above 0; a writer or parser that flushed such values to
        // 0 would lose the origin.
        QTest::newRow("tiny") << 1e-9 << 4.9e-324 << -4.9e-324;
        QTest::newRow("huge") << 1e290 << 1e300 << -1e300;
    }
    void writtenFrameReadsBackExactly() {
        QFETCH(double, unit);
        QFETCH(double, originX);
        QFETCH(double, originY);
        TScratchFolder folder;
        const TMapFrame written{"PROJCRS[\"x\",BASEGEOGCRS[\"WGS 84\"]]", unit, originX, originY};
        // The frame goes to the current folder, where ReadMapFrame without an argument has to find
        // it.
        WriteFrameFile(".", written);
        const std::optional<TMapFrame> read = ReadMapFrame();
        QVERIFY(read);
        QCOMPARE(read->Projection, written.Projection);
        QCOMPARE(read->Unit, unit);
        QCOMPARE(read->OriginX, originX);
        QCOMPARE(read->OriginY, originY);
        // Map Y grows south, projected Y north.
        QVERIFY(read->ProjectedY(10) < read->ProjectedY(0));
    }

    void parses_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error"); // empty: parses, with unit 5
        const QString good = "unit = 5\norigin_x = 1\norigin_y = -2\nprojection = " + Wkt + "\n";
        QTest::newRow("plain") << good << "";
        QTest::newRow("CR LF, comments, blanks and unknown names")
            << "# comment\r\n\r\n  unit=5  \r\nnew_entry = x\r\norigin_x=1\r\norigin_y=-2\r\n"
               "projection=" +
                   Wkt + "\r\n"
            << "";
        // The parses test requires unit 5, so this row passes only if the later 7 is ignored.
        QTest::newRow("the first of a repeated entry counts") << good + "unit = 7\n"
                                                              << "";
        // P is no WKT either, yet the missing entry is what must be reported.
        QTest::newRow("no unit") << "origin_x = 1\norigin_y = 1\nprojection = P\n"
                                 << "has no entry \"unit\"";
        QTest::newRow("no projection") << "unit = 5\norigin_x = 1\norigin_y = 1\n"
                                       << "has no entry \"projection\"";
        // QString::replace changes the string in place, so each row edits its own copy of good.
        QTest::newRow("a unit with letters") << QString(good).replace("unit = 5", "unit = 5m")
                                             << "entry \"unit\" that is not a finite number";
        // The largest double is about 1.8e308, so 1e999 has no finite value.
        QTest::newRow("an origin out of range")
            << QString(good).replace("origin_x = 1", "origin_x = 1e999")
            << "entry \"origin_x\" that is not a finite number";
        QTest::newRow("a comma for a point")
            << QString(good).replace("origin_y = -2", "origin_y = -2,5")
            << "entry \"origin_y\" that is not a finite number";
        QTest::newRow("unit 0") << QString(good).replace("unit = 5", "unit = 0")
                                << "has a unit that is not above 0";
        QTest::newRow("an empty projection")
            << QString(good).replace("projection = " + Wkt, "projection =")
            << "has an empty projection";
        // Every point of the 32-bit plane needs a finite coordinate of its own.
        QTest::newRow("a unit past the largest number")
            << QString(good).replace("unit = 5", "unit = 1e308") << "beyond the largest number";
        QTest::newRow("a unit too small to tell points apart")
            << QString(good).replace("unit = 5", "unit = 1e-300") << "has a unit under 1e-09";
        // Near 1.7e308 neighbouring doubles lie about 2e292 apart, so adding a unit of 5 leaves
        // the coordinate unchanged.
        QTest::newRow("an origin too far out for the unit")
            << QString(good).replace("origin_x = 1", "origin_x = 1.7e308")
            << "neighbouring map points would get the same coordinates";
        const auto projection = [&](const QString& wkt) {
            return QString(good).replace("projection = " + Wkt, "projection = " + wkt);
        };
        // The outermost keyword is BOUNDCRS; the projected system is the one inside SOURCECRS, and
        // that is enough to be accepted.
        QTest::newRow("WKT2 with its datum shift")
            << projection("BOUNDCRS[SOURCECRS[PROJCRS[\"x\",BASEGEOGCRS[\"y\"]]],"
                          "TARGETCRS[GEOGCRS[\"WGS 84\"]]]")
            << "";
        // In WKT a doubled quote stands for a quote within the name, so the name here is a [b] "c(
        // and its brackets must not count towards the balance.
        QTest::newRow("brackets in a quoted name")
            << projection("PROJCS[\"a [b] \"\"c(\",GEOGCS[\"d\"]]") << "";
        QTest::newRow("a geocentric system") << projection("GEOCCS[\"WGS 84\",DATUM[\"WGS_1984\"]]")
                                             << "not a projected coordinate system (GEOCCS)";
        QTest::newRow("a geographic system") << projection("GEOGCRS[\"WGS 84\",DATUM[\"x\"]]")
                                             << "not a projected coordinate system (GEOGCRS)";
        QTest::newRow("text after the WKT")
            << projection(Wkt + " garbage") << "more text after its WKT";
        // Two brackets open and only one closes.
        QTest::newRow("brackets that do not close")
            << projection("PROJCRS[\"x\",BASEGEOGCRS[\"y\"]") << "brackets do not match";
        QTest::newRow("no WKT at all") << projection("EPSG:3857") << "brackets do not match";
    }
    void parses() {
        QFETCH(QString, text);
        QFETCH(QString, error);
        try {
            const TMapFrame frame = ParseMapFrame(text.toStdString(), "mapframe.txt");
            // Reaching this line means nothing was thrown, which fails a row that expects an
            // error.
            QVERIFY2(error.isEmpty(), "parsed");
            QCOMPARE(frame.Unit, 5.0);
            // Each accepted row keeps origin_y at -2, so one fixed value serves them all.
            QCOMPARE(frame.OriginY, -2.0);
            // The second search is for the older spelling PROJCS[, which does not contain CRS[.
            QVERIFY(frame.Projection.find("CRS[") != std::string::npos ||
                    frame.Projection.find("CS[") != std::string::npos);
        } catch (const ESettingError& e) {
            QVERIFY2(!error.isEmpty() && QString(e.what()).contains(error), e.what());
            QVERIFY(QString(e.what()).startsWith("Frame file \""));
        }
    }

    void missingAndRefusedFiles() {
        TScratchFolder folder;
        QVERIFY(!ReadMapFrame());
        // A folder takes the file's name: something is there but cannot be read as a frame, so it
        // must not pass for a missing file.
        std::filesystem::create_directory(FrameFileName);
        QVERIFY_THROWS_EXCEPTION(ESettingError, ReadMapFrame());
    }
};

QTEST_GUILESS_MAIN(TestMapFrame)
#include "tst_mapframe.moc"
