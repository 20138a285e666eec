// The headless tools, run as the user runs them: maprender's image against
// the renderer's own drawing, and mapcheck's report and exit status for a
// sound map and for each kind of problem.
#include "storage/MapFrame.h"
#include "storage/MapKeySetting.h"
#include "tests/support/TestSupport.h"
#include "view/FixedSizeView.h"

#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

using namespace mapview;
using namespace mapview::test;

namespace {

// Starts the two command-line tools as child processes on small maps and checks what comes back:
// exit status, text output, JSON report and image file. A test makes a scratch folder, writes a
// map with its settings there, damages or changes them where its case needs it, and then runs a
// tool. Images are compared with what TFixedSizeView draws in the test process from the same
// files. The scratch folder has to come first, since map, settings and output are named by
// relative paths. Key enciphers the maps and is also written to mapview.ini, so wrong-key cases
// replace that setting afterwards.
const TMasterKey Key = {7, 7, 7, 1, 2, 3, 4, 5};

// Two tiles with polygons and single points, and the key setting.
void WriteSoundMap() {
    // The arguments are fixed because expected results depend on them: the --fit row's scale of
    // 328 and the report's count of two tiles hold for this map alone.
    auto tiles = SyntheticMap(2, 1, 7);
    WriteMapFolder(".", tiles, Key);
    // The tools get no key on their command line. They find it in this file, so it has to be the
    // one the tiles were enciphered with.
    WriteSettingsFile(".", Key);
}

// EPSG:4087 as WKT, written out so the test needs no GDAL.
std::string EquidistantCylindricalWkt() {
    // The linear unit is the metre, so a frame unit of 1000 makes one map unit a kilometre. With
    // the radius given here, a degree is 6378137 * pi / 180 = 111319 metres, or 111.32 map units.
    // The adjacent raw strings join into one line of text.
    return R"(PROJCS["WGS 84 / World Equidistant Cylindrical",GEOGCS["WGS 84",DATUM["WGS_1984",)"
           R"(SPHEROID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0],)"
           R"(UNIT["degree",0.0174532925199433]],PROJECTION["Equirectangular"],)"
           R"(PARAMETER["standard_parallel_1",0],PARAMETER["central_meridian",0],)"
           R"(PARAMETER["false_easting",0],PARAMETER["false_northing",0],UNIT["metre",1],)"
           R"(AXIS["Easting",EAST],AXIS["Northing",NORTH],AUTHORITY["EPSG","4087"]])";
}

// Runs mapcheck in the current folder and returns the top object of its JSON report. A wrong exit
// status is recorded as a test failure, but the report is still returned and the caller goes on.
// Output that does not parse gives an empty object.
QJsonObject Check(int expectedExit) {
    const TToolRun run = RunTool(MAPCHECK_PATH, {"--json"});
    // QCOMPARE would show the two numbers and nothing of the reason, so the tool's own output is
    // logged first.
    if (run.ExitCode != expectedExit) {
        qWarning() << run.Out << run.Err;
    }
    // QCOMPARE leaves its function with a plain return when it fails, which does not compile in a
    // function that returns a QJsonObject. The lambda gives it a void function to leave.
    [&] { QCOMPARE(run.ExitCode, expectedExit); }();
    return QJsonDocument::fromJson(run.Out).object();
}

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills the table for
// the slot it is named after, which then runs once per row and reads its columns with QFETCH, by
// the same names and types. Tests share nothing but Key, as each makes its own scratch folder and
// map.
class TestTools : public QObject {
    Q_OBJECT

private slots:
    void maprenderDrawsWhatTheViewerDraws_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("scale");
        QTest::addColumn<QPoint>("origin");
        QTest::addColumn<QSize>("size");
        // No option is passed here, so the row pins the tool's own defaults: scale 20, origin 0,0
        // and 568 by 429 pixels.
        QTest::newRow("defaults") << QStringList() << 20 << QPoint(0, 0) << QSize(568, 429);
        // The origin also covers an option value that begins with a minus sign, which must not be
        // taken for another option.
        QTest::newRow("zoomed out, moved, other size")
            << QStringList{"--scale", "150", "--origin", "-3000,2000", "--size", "300x200"} << 150
            << QPoint(-3000, 2000) << QSize(300, 200);
        // The dollar sign marks a hexadecimal number: $40 is 4 * 16 = 64.
        QTest::newRow("hexadecimal scale")
            << QStringList{"--scale", "$40"} << 64 << QPoint(0, 0) << QSize(568, 429);
    }

    void maprenderDrawsWhatTheViewerDraws() {
        QFETCH(QStringList, arguments);
        QFETCH(int, scale);
        QFETCH(QPoint, origin);
        QFETCH(QSize, size);
        TScratchFolder folder;
        WriteSoundMap();
        const TToolRun run = RunTool(MAPRENDER_PATH, arguments << "--out"
                                                               << "view.png");
        QCOMPARE(run.ExitCode, 0);
        // Standard error stays empty on success here. The line naming a chosen view belongs to
        // --bbox and --fit, which these rows do not use.
        QVERIFY(run.Err.isEmpty());

        // The reference drawing reads the same folder with the same key. The index is loaded and
        // the view set before DrawMap, so that it has tiles to draw and a place to draw them at.
        TFixedSizeView view(size.width(), size.height(), Key);
        view.LoadMapIndex();
        view.SetView(scale, origin.x(), origin.y());
        view.DrawMap();
        const QImage written(QStringLiteral("view.png"));
        QCOMPARE(written.size(), size);
        // QImage's comparison also looks at the pixel format, and a PNG may be read back in
        // another one than the surface uses. Converting first leaves the pixels as the thing
        // compared.
        QCOMPARE(written.convertToFormat(QImage::Format_RGB32), view.SurfaceImage());
        QVERIFY(view.SurfaceImage() != QImage(size, QImage::Format_RGB32)); // something drawn
        // Nothing but the PNG was written.
        QCOMPARE(QDir().entryList(QDir::Files | QDir::NoDotAndDotDot),
                 (QStringList{"mapview.ini", "view.png"}));
    }

    // Status 2 stands for a command line the tool refuses, including a --map folder it cannot use.
    // Status 1 stands for a well-formed request that fails while reading the map or writing the
    // image. A message column may hold just the start of the expected text.
    void maprenderErrors_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("withMap");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        QTest::newRow("no map folder")
            << QStringList() << false << 1 << "maprender: Invalid filename.\n";
        // The second character is the letter O, not a zero, so the value fails as a number.
        QTest::newRow("bad scale") << QStringList{"--scale", "2O"} << true << 2
                                   << "maprender: '2O' is not a valid integer value.\n"
                                      "Try 'maprender --help'.\n";
        // The x separates width from height, so this reads as 0 wide and 10 high, not as a
        // hexadecimal number. The width of 0 is what gets refused.
        QTest::newRow("bad size")
            << QStringList{"--size", "0x10"} << true << 2
            << "maprender: Invalid size '0x10': both sides must be at least 1 pixel.\n";
        // The extension is fine and the folder is missing, so the failure comes from writing the
        // file and gives status 1. The next row's extension is refused as a bad argument, with
        // status 2.
        QTest::newRow("unwritable output") << QStringList{"--out", "no/such/folder/x.png"} << true
                                           << 1 << "maprender: Cannot write file \"";
        QTest::newRow("a format Qt cannot write")
            << QStringList{"--out", "x.docx"} << true << 2
            << "maprender: cannot write images of type 'docx'";
        QTest::newRow("a map folder that is not there")
            << QStringList{"--map", "nowhere"} << true << 2
            << "maprender: cannot enter folder \"nowhere\": No such file or directory";
        // This needs withMap: the map/ folder must exist for the tool to recognise it, or the row
        // would meet the same error as the one above.
        QTest::newRow("the map/ folder inside the map folder")
            << QStringList{"--map", "map"} << true << 2
            << "maprender: \"map\" is the map/ folder of a map; give the folder that holds it";
    }

    void maprenderErrors() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, withMap);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        TScratchFolder folder;
        if (withMap) {
            WriteSoundMap();
        }
        const TToolRun run = RunTool(MAPRENDER_PATH, arguments);
        QCOMPARE(run.ExitCode, exitCode);
        // A prefix is compared because some rows leave out the end of the message. On a mismatch
        // the complete text is printed.
        QVERIFY2(QString(run.Err).startsWith(message), run.Err.constData());
        // A failed run must leave no image behind, neither map.png nor the file the docx row asks
        // for.
        QVERIFY(!QFile::exists("map.png"));
        QVERIFY(!QFile::exists("x.docx"));
    }

    // The image format follows the extension; --map draws another folder.
    void maprenderFormatsAndFolder_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("format");
        QTest::newRow("PNG") << "view.png" << QByteArray("png");
        QTest::newRow("JPEG") << "view.jpg" << QByteArray("jpeg");
        // The extension is matched without regard to case, and .jpg and .jpeg both mean the format
        // that Qt names "jpeg".
        QTest::newRow("upper-case JPEG") << "VIEW.JPEG" << QByteArray("jpeg");
    }

    void maprenderFormatsAndFolder() {
        QFETCH(QString, file);
        QFETCH(QByteArray, format);
        TScratchFolder folder;
        QDir().mkdir("maps");
        // WriteSoundMap writes into the current folder, so the test steps into maps for it. It
        // steps back out before the run, so that the map can be found through --map alone.
        QDir::setCurrent("maps");
        WriteSoundMap();
        QDir::setCurrent("..");
        const TToolRun run = RunTool(MAPRENDER_PATH, {"--map", "maps", "--out", file});
        QVERIFY2(run.ExitCode == 0, run.Err.constData());
        // The file is looked for beside maps, not in it: --out counts from the folder the tool was
        // started in, even when --map names another. No format is given to the reader, so it must
        // recognise the content, and a PNG saved under a .jpg name would not pass.
        QImageReader reader(file);
        QCOMPARE(reader.format(), format);
        QVERIFY(!reader.read().isNull());
    }

    // A map read with the wrong key, or with none, is named as such in one
    // line, never showing a key; a damaged tile still reads as a damaged
    // tile, and draws.
    void wrongKeyIsNamed_data() {
        // The setup column is matched by its text in the test below, so a renamed setup there has
        // to be renamed here too. A setup that is not recognised ends up in the noise branch.
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("keyLine"); // empty: no such line
        QTest::newRow("another key") << "another key"
                                     << "The key in mapview.ini does not fit this map";
        QTest::newRow("no key") << "no key"
                                << "There is no key in mapview.ini, and the map looks "
                                   "enciphered with one";
        QTest::newRow("one tile's grid is noise") << "noise in one"
                                                  << "";
        QTest::newRow("the only tile's grid is noise") << "noise in the only one"
                                                       << "";
    }

    void wrongKeyIsNamed() {
        QFETCH(QString, setup);
        QFETCH(QString, keyLine);
        TScratchFolder folder;
        // Three tiles leave two good grids beside the damaged one. With a single tile, all grids
        // of the map are noise, just as under a wrong key, and the tool has to tell the two cases
        // apart by other means.
        auto tiles = SyntheticMap(setup == "noise in the only one" ? 1 : 3, 1, 7);
        WriteMapFolder(".", tiles, Key);
        WriteSettingsFile(".", Key);
        if (setup == "another key") {
            // The tiles stay enciphered with Key. The setting alone changes, which is what a user
            // with the wrong key has.
            WriteSettingsFile(".", TMasterKey{1, 2, 3, 4, 5, 6, 7, 8});
        } else if (setup == "no key") {
            QFile::remove("mapview.ini");
        } else {
            // The length is that of a sound grid file, whose body is 16384 bytes, so the tile
            // fails for its content and is not reported as too short.
            std::vector<std::uint8_t> noise(8 + 16384);
            // A fixed start value and unsigned arithmetic, which wraps by definition, give the
            // same noise on each run. The top byte of the state is used because the low bits of
            // such a generator repeat after short periods.
            std::uint32_t state = 12345;
            for (std::uint8_t& b : noise) {
                state = state * 1664525u + 1013904223u;
                b = static_cast<std::uint8_t>(state >> 24);
            }
            // The point file of this tile stays as it was and still fits the key.
            WriteFileBytes(GridFilePath(tiles[0].Name), noise);
        }
        const TToolRun check = RunTool(MAPCHECK_PATH, {});
        const TToolRun render = RunTool(MAPRENDER_PATH, {});
        QCOMPARE(check.ExitCode, 1);
        // An empty keyLine would be contained in any output, so the second condition makes the
        // left side false for such rows. Both sides are then false and the comparison passes; with
        // a key line, the output must contain it.
        QCOMPARE(check.Out.contains(keyLine.toUtf8()) && !keyLine.isEmpty(), !keyLine.isEmpty());
        QVERIFY(!check.Out.contains("mapview.ini does not fit") || !keyLine.isEmpty());
        if (keyLine.isEmpty()) {
            QVERIFY2(check.Out.startsWith("PROBLEM  line 1:"), check.Out.constData());
            QCOMPARE(render.ExitCode, 0);
        } else {
            QCOMPARE(render.ExitCode, 1);
            // The two messages end differently. The one for a missing key already says "enciphered
            // with one" and takes a full stop, while the one for another key goes on to name the
            // noise.
            QCOMPARE(QString(render.Err),
                     "maprender: " + keyLine +
                         (keyLine.endsWith("one") ? ".\n" : ": its grids decipher to noise.\n"));
            QVERIFY(!QFile::exists("map.png"));
        }
        const QByteArray keyText = QByteArray::fromStdString(MasterKeyText(Key));
        QVERIFY(!check.Out.contains(keyText) && !render.Err.contains(keyText));
    }

    // Grids of a sound map can look like noise (every cell of a fully
    // covered tile holding the same count): the point files decide, so such
    // a map draws and checks clean under its key, and is still refused,
    // as a problem, under another.
    void noiseLikeGridsAreNotAWrongKey_data() {
        QTest::addColumn<bool>("otherKey");
        QTest::newRow("the map's key") << false;
        QTest::newRow("another key") << true;
    }
    void noiseLikeGridsAreNotAWrongKey() {
        QFETCH(bool, otherKey);
        TScratchFolder folder;
        std::vector<TTileContent> tiles(2);
        for (std::size_t t = 0; t < tiles.size(); ++t) {
            tiles[t].X = static_cast<std::int32_t>(t) * TileSpan;
            tiles[t].Name = "full" + std::to_string(t);
            // Each cell gets two points, so the grid has the same count throughout and no empty
            // cells. Cell (2,3) of tile 1 starts at x = TileSpan + 2 * CellSpan and y = 3 *
            // CellSpan, and its points lie 10,20 and 200,100 from there.
            for (std::int32_t i = 0; i < GridSize; ++i) {
                for (std::int32_t j = 0; j < GridSize; ++j) {
                    const std::int32_t x = tiles[t].X + i * CellSpan, y = j * CellSpan;
                    tiles[t].Cells[i][j] = {{x + 10, y + 20, 0}, {x + 200, y + 100, 0}};
                }
            }
        }
        WriteMapFolder(".", tiles, Key);
        WriteSettingsFile(".", otherKey ? TMasterKey{1, 2, 3, 4, 5, 6, 7, 8} : Key);
        const TToolRun check = RunTool(MAPCHECK_PATH, {});
        const TToolRun render = RunTool(MAPRENDER_PATH, {});
        // Under another key the status is 1 and not 2: the map could still be examined, and the
        // key counts as a problem found in it.
        QVERIFY2(check.ExitCode == (otherKey ? 1 : 0), check.Out.constData());
        QCOMPARE(check.Out.contains("does not fit this map"), otherKey);
        QCOMPARE(render.ExitCode, otherKey ? 1 : 0);
        if (otherKey) {
            // Counted: the last line must not say "0 problems".
            QVERIFY2(!check.Out.trimmed().endsWith(" 0 problems"), check.Out.constData());
        }
    }

    // --bbox and --fit choose the view, say which on standard error, and
    // draw exactly what --scale and --origin with those numbers draw.
    void maprenderChoosesTheView_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("chosen");
        // One map unit is 1 km of the equidistant cylindrical projection
        // from (0, 0): a degree is 111.32 units, both ways.
        QTest::newRow("bbox of a degree")
            << QStringList{"--bbox", "0,-1,1,0", "--size", "100x100"} << "scale 2, origin -45,-45";
        QTest::newRow("bbox, wide image")
            << QStringList{"--bbox", "0,-1,1,0", "--size", "400x100"} << "scale 2, origin -345,-45";
        // The two tiles side by side span 65536 by 32768 units. 65536 / 200 = 327.68 rounds up to
        // scale 328, which shows 65600 by 32800 units. Half of the excess goes to each side: -64 /
        // 2 = -32 and -32 / 2 = -16.
        QTest::newRow("fit: the cells that hold points")
            << QStringList{"--fit", "--size", "200x100"} << "scale 328, origin -32,-16";
    }
    void maprenderChoosesTheView() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, chosen);
        TScratchFolder folder;
        WriteSoundMap();
        // The values are the projection, the metres in a map unit and the map's origin. --bbox
        // needs them to turn degrees into map units.
        WriteFrameFile(".", {EquidistantCylindricalWkt(), 1000, 0, 0});
        const TToolRun run = RunTool(MAPRENDER_PATH, arguments << "--out"
                                                               << "view.png");
        QCOMPARE(run.ExitCode, 0);
        QCOMPARE(QString(run.Err), "maprender: " + chosen + "\n");

        // Splitting at runs of anything but digits and minus signs turns "scale 2, origin -45,-45"
        // into 2, -45 and -45, in the order SetView takes them. The empty piece before the first
        // number is skipped.
        const QStringList numbers =
            chosen.split(QRegularExpression("[^-0-9]+"), Qt::SkipEmptyParts);
        const QImage written(QStringLiteral("view.png"));
        // The size comes from the written file, so the table need not repeat it. The image
        // comparison thus covers scale and origin.
        TFixedSizeView view(written.width(), written.height(), Key);
        view.LoadMapIndex();
        view.SetView(numbers[0].toInt(), numbers[1].toInt(), numbers[2].toInt());
        view.DrawMap();
        QCOMPARE(written.convertToFormat(QImage::Format_RGB32), view.SurfaceImage());
    }

    // The rows with status 2 have a frame file, so its absence cannot be what stops them. The
    // first row leaves it out and gets status 1, since there the command line is in order and the
    // map lacks something.
    void maprenderChoiceErrors_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("withFrame");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        QTest::newRow("bbox without a frame file")
            << QStringList{"--bbox", "0,-1,1,0"} << false << 1
            << "maprender: --bbox needs the map's frame file mapframe.txt";
        QTest::newRow("bbox with a scale") << QStringList{"--bbox", "0,-1,1,0", "--scale", "3"}
                                           << true << 2 << "maprender: --bbox chooses the origin";
        QTest::newRow("fit and bbox") << QStringList{"--fit", "--bbox", "0,-1,1,0"} << true << 2
                                      << "maprender: give --bbox or --fit, not both";
        QTest::newRow("three numbers") << QStringList{"--bbox", "0,1,2"} << true << 2
                                       << "maprender: Invalid bbox '0,1,2': give WEST,SOUTH";
        // The order is west, south, east, north, so this box would run from 5 degrees back to 1.
        QTest::newRow("west east of east") << QStringList{"--bbox", "5,0,1,1"} << true << 2
                                           << "maprender: Invalid bbox '5,0,1,1': WEST must be";
        QTest::newRow("latitude past the pole") << QStringList{"--bbox", "0,0,1,91"} << true << 2
                                                << "maprender: Invalid bbox '0,0,1,91': longitudes";
    }
    void maprenderChoiceErrors() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, withFrame);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        TScratchFolder folder;
        WriteSoundMap();
        if (withFrame) {
            WriteFrameFile(".", {EquidistantCylindricalWkt(), 1000, 0, 0});
        }
        const TToolRun run = RunTool(MAPRENDER_PATH, arguments);
        QCOMPARE(run.ExitCode, exitCode);
        QVERIFY2(QString(run.Err).startsWith(message), run.Err.constData());
        QVERIFY(!QFile::exists("map.png"));
    }

    // A plain render loads nothing it does not use: GDAL's hundred shared
    // libraries cost more than drawing a small map, and PROJ is loaded only
    // for --bbox (whose rows above show it works).
    void maprenderLinksNoGisLibrary() {
        QProcess readelf;
        // The dynamic section lists the libraries the program itself is linked to. One that is
        // loaded while the program runs, as PROJ is for --bbox, does not appear there.
        readelf.start("readelf", {"--dynamic", MAPRENDER_PATH});
        QVERIFY(readelf.waitForFinished(30000));
        QCOMPARE(readelf.exitCode(), 0);
        const QString needed = readelf.readAllStandardOutput();
        // Finding a library that must be there shows that the listing was really read. Without
        // this, empty output would pass the checks below.
        QVERIFY2(needed.contains("libQt6Gui"), qPrintable(needed));
        for (const QString library : {"libgdal", "libproj", "libgeos"}) {
            QVERIFY2(!needed.contains(library), qPrintable(library + " in\n" + needed));
        }
    }

    // mapcheck shows the frame; one that does not read is a problem.
    void mapcheckShowsTheFrame_data() {
        QTest::addColumn<QString>("frame");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("line");
        // A map without a frame file is sound: status 0, and the text report does not mention a
        // frame.
        QTest::newRow("none") << "" << 0 << "";
        QTest::newRow("sound") << "sound" << 0
                               << "frame: WGS 84 / World Equidistant Cylindrical, map unit 1000, "
                                  "origin -5.5,7\n";
        // Quotes as they are: only a tile's name, printed between quotes,
        // has its own quotes escaped.
        QTest::newRow("no unit") << "origin_x = 0\n"
                                 << 1
                                 << "PROBLEM  Frame file \"{FOLDER}/mapframe.txt\" has no entry "
                                    "\"unit\"\n";
    }
    void mapcheckShowsTheFrame() {
        QFETCH(QString, frame);
        QFETCH(int, exitCode);
        QFETCH(QString, line);
        TScratchFolder folder;
        WriteSoundMap();
        if (frame == "sound") {
            WriteFrameFile(".", {EquidistantCylindricalWkt(), 1000, -5.5, 7});
        } else if (!frame.isEmpty()) {
            WriteFileText(FrameFileName, frame.toStdString());
        }
        // The message holds the full path of the scratch folder, which is known only once the test
        // runs, so the table carries a placeholder.
        line.replace("{FOLDER}", QDir::currentPath());
        const TToolRun text = RunTool(MAPCHECK_PATH, {});
        QCOMPARE(text.ExitCode, exitCode);
        QVERIFY2(line.isEmpty() ? !text.Out.contains("frame") : text.Out.contains(line.toUtf8()),
                 text.Out.constData());
        const QJsonValue json = Check(exitCode)["frame"];
        // The frame is null in the report when there is no frame file. One that exists but does
        // not read must give some other value, as the "no unit" row checks.
        QCOMPARE(json.isNull(), frame.isEmpty());
        if (frame == "sound") {
            QCOMPARE(json.toObject()["originX"].toDouble(), -5.5);
            QVERIFY(json.toObject()["projection"].toString().startsWith("PROJCS["));
        }
    }

    void mapcheckSoundMap() {
        TScratchFolder folder;
        WriteSoundMap();
        const QJsonObject report = Check(0);
        QCOMPARE(report["problems"].toInt(), 0);
        QCOMPARE(report["tiles"].toArray().size(), 2);
        const QJsonObject first = report["tiles"].toArray()[0].toObject();
        QCOMPARE(first["grid"].toObject()["bodySize"].toInt(), 16384);
        QCOMPARE(first["pointBody"].toString(), QString("matches"));
        // The grid tells how many points the tile should have, and the point file's body must hold
        // exactly that many records.
        QCOMPARE(first["points"].toObject()["bodySize"].toInt(),
                 PointRecordSize * first["pointsAsked"].toInt());
        // The report is const, so a missing entry would read as undefined, which is not null. The
        // entry must be there and be null.
        QVERIFY(report["loadError"].isNull());

        // The text form ends with a summary line; neither form shows the key.
        const TToolRun text = RunTool(MAPCHECK_PATH, {folder.Path().c_str()});
        QVERIFY(text.Out.endsWith("2 tiles, 0 skipped lines, 0 problems\n"));
        const QByteArray keyText = QByteArray::fromStdString(MasterKeyText(Key));
        QVERIFY(!text.Out.contains(keyText) &&
                !RunTool(MAPCHECK_PATH, {"--json"}).Out.contains(keyText));
    }

    void mapcheckFindsEachProblem() {
        TScratchFolder folder;
        TTileContent tile;
        // The grid of each tile asks for two points. The replaced point files below hold one
        // record and three, one too few and one too many.
        tile.Cells[0][0] = {{1, 1, 0}, {2, 2, 0}};
        std::vector<TTileContent> tiles;
        for (const char* name :
             {"good", "nogrid", "shortgrid", "nopoints", "shortbody", "longbody"}) {
            tile.Name = name;
            tiles.push_back(tile);
        }
        WriteMapFolder(".", tiles, Key);
        WriteSettingsFile(".", Key);
        QFile::remove(QString::fromStdString(GridFilePath("nogrid")));
        WriteFileBytes(GridFilePath("shortgrid"), {1, 2, 3});
        QFile::remove(QString::fromStdString(PointFilePath("nopoints")));
        WriteFileBytes(PointFilePath("shortbody"),
                       EncipherContainer(std::vector<std::uint8_t>(PointRecordSize), {}, Key));
        WriteFileBytes(PointFilePath("longbody"),
                       EncipherContainer(std::vector<std::uint8_t>(3 * PointRecordSize), {}, Key));
        QFile index("map/whole");
        QVERIFY(index.open(QIODevice::Append));
        index.write("skip me\n0,0,../outside\n5,x,bad\n9,9,never\n");
        // QFile buffers what is written, so the index is closed before mapcheck reads it.
        index.close();

        const QJsonObject report = Check(1);
        QStringList seen;
        for (const QJsonValue& value : report["tiles"].toArray()) {
            const QJsonObject t = value.toObject();
            seen << QString("%1 %2 grid=%3 points=%4 body=%5")
                        .arg(t["name"].toString(), t["problem"].toBool() ? "PROBLEM" : "ok",
                             t["grid"].toObject()["state"].toString(),
                             t["points"].toObject()["state"].toString(), t["pointBody"].toString());
        }
        QCOMPARE(seen, (QStringList{
                           "good ok grid=present points=present body=matches",
                           "nogrid PROBLEM grid=missing points=present body=longer",
                           "shortgrid PROBLEM grid=too short points=present body=longer",
                           "nopoints PROBLEM grid=present points=missing body=",
                           "shortbody PROBLEM grid=present points=present body=shorter",
                           "longbody PROBLEM grid=present points=present body=longer",
                           "../outside PROBLEM grid=refused name points=refused name body=",
                           " PROBLEM grid=no name points=no name body=",
                       }));
        const QJsonArray skipped = report["skippedLines"].toArray();
        QCOMPARE(skipped.size(), 1);
        QCOMPARE(skipped[0].toObject()["line"].toInt(), 7);
        QCOMPARE(skipped[0].toObject()["reason"].toString(), QString("fewer than two commas"));
        QCOMPARE(report["loadError"].toString(), QString("'x' is not a valid integer value."));
        // Seven of the eight tiles listed have a problem, and the skipped line and the load error
        // add one each, which makes 9.
        QCOMPARE(report["problems"].toInt(), 7 + 1 + 1);
    }

    void mapcheckUnreadableMap_data() {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<bool>("withMapFolder");
        QTest::addColumn<QString>("error");
        QTest::newRow("no map folder") << QByteArray() << false << "Invalid filename.";
        QTest::newRow("no index") << QByteArray() << true << "File not found.";
        // There is no index in this row either, yet the error is about the key: the settings are
        // read before the index is looked for.
        QTest::newRow("malformed key")
            << QByteArray("[map]\nMasterKey=12\n") << true << "Entry \"MasterKey\"";
    }

    void mapcheckUnreadableMap() {
        QFETCH(QByteArray, settings);
        QFETCH(bool, withMapFolder);
        QFETCH(QString, error);
        TScratchFolder folder;
        if (withMapFolder) {
            QDir().mkpath("map");
        }
        if (!settings.isEmpty()) {
            WriteFileText("mapview.ini", settings.toStdString());
        }
        // Status 2 means that the map could not be examined at all. A JSON report is still
        // printed, with the reason in loadError.
        const QJsonObject report = Check(2);
        QVERIFY(report["loadError"].toString().startsWith(error));
        QCOMPARE(report["readable"].toBool(), false);
    }
};

QTEST_MAIN(TestTools)
#include "tst_tools.moc"
