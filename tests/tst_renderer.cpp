// The renderer, checked on the pixels of the drawing surface: culling,
// point pixels, polygons and their drawing order, the point file's life in
// memory, the progress indicator and failures.
#include "storage/Errors.h"
#include "tests/support/ReferenceRenderer.h"
#include "tests/support/TestSupport.h"

#include <QTest>

#include <climits>
#include <sys/stat.h>

using namespace mapview;
using namespace mapview::test;

namespace {

const TMasterKey Key = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
const QRgb White = qRgb(255, 255, 255);
const QRgb Black = qRgb(0, 0, 0);
const QRgb Red = qRgb(255, 0, 0);

TTileContent Tile(std::int32_t x, std::int32_t y, const std::string& name) {
    TTileContent tile;
    tile.X = x;
    tile.Y = y;
    tile.Name = name;
    return tile;
}

// Writes the map and loads it into a fresh view whose origin and scale are
// set and whose extent is up to date.
std::unique_ptr<TTestView> LoadView(const std::vector<TTileContent>& tiles, int scale,
                                    int originX = 0, int originY = 0) {
    WriteMapFolder(".", tiles, Key);
    auto view = std::make_unique<TTestView>(Key);
    view->LoadMapIndex();
    view->Scale = scale;
    view->OriginX = originX;
    view->OriginY = originY;
    view->UpdateViewExtent(view->Width, view->Height);
    return view;
}

QRgb PixelAt(const TMapView& view, int x, int y) {
    return view.SurfaceImage().pixel(x, y);
}

int CountPixels(const TMapView& view, QRgb colour) {
    const QImage& image = view.SurfaceImage();
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += image.pixel(x, y) == colour;
    return count;
}

// The calls a scroll bar was given, as a list QCOMPARE shows.
QStringList Listed(const std::vector<std::string>& calls) {
    QStringList listed;
    for (const std::string& call : calls) {
        listed << QString::fromStdString(call);
    }
    return listed;
}

} // namespace

class TestRenderer : public QObject {
    Q_OBJECT

private slots:
    void emptyCatalogueClearsToWhite() {
        TScratchFolder folder;
        auto view = LoadView({}, 20);
        view->DrawMap();
        QCOMPARE(view->SurfaceImage().size(), QSize(568, 429));
        QCOMPARE(CountPixels(*view, White), 568 * 429);
        QCOMPARE(Listed(view->Bar.Calls), (QStringList{"min 0", "max 0", "position 0"}));
        QCOMPARE(view->SurfaceChanges, 1);
    }

    void cullsTilesAndStepsProgressForEach() {
        TScratchFolder folder;
        auto far = Tile(TileSpan * 10, 0, "far");
        far.Cells[0][0] = {{TileSpan * 10 + 5, 5, 0}};
        auto nopoints = Tile(0, 0, "nopoints");
        nopoints.Cells[0][0] = {{20, 20, 0}};
        auto view = LoadView({far, nopoints}, 20);
        QFile::remove(QString::fromStdString(PointFilePath("nopoints")));
        TFaultyFileSystem files;
        view->Files = &files;
        view->DrawMap();
        QVERIFY(!view->Tiles[0].Visible);
        QVERIFY(view->Tiles[1].Visible); // in view although it has no point file
        // Only the tile in view was looked for.
        QCOMPARE(files.Opened, std::vector<std::string>{PointFilePath("nopoints")});
        QCOMPARE(CountPixels(*view, White), 568 * 429);
        QCOMPARE(Listed(view->Bar.Calls),
                 (QStringList{"min 0", "max 2", "step 1", "step 1", "position 0"}));
    }

    void singlePointsAreBlackPixelsInsideTheView_data() {
        QTest::addColumn<int>("mapX");
        QTest::addColumn<int>("mapY");
        QTest::addColumn<QPoint>("pixel"); // (-1, -1): no black pixel
        QTest::newRow("inside") << 30 << 50 << QPoint(2, 2);
        QTest::newRow("left of the origin") << -5 << 100 << QPoint(-1, -1);
        QTest::newRow("on ViewRight, one column beyond") << 568 * 20 << 0 << QPoint(-1, -1);
        QTest::newRow("last column") << 567 * 20 + 9 << 428 * 20 << QPoint(567, 428);
    }

    void singlePointsAreBlackPixelsInsideTheView() {
        QFETCH(int, mapX);
        QFETCH(int, mapY);
        QFETCH(QPoint, pixel);
        TScratchFolder folder;
        // Put the point in a cell that is in view wherever the point is.
        auto tile = Tile(0, 0, "p");
        tile.Cells[1][1] = {{mapX, mapY, 0x7FFFFFFF}};
        auto view = LoadView({tile}, 20);
        view->DrawMap();
        if (pixel.x() < 0) {
            QCOMPARE(CountPixels(*view, Black), 0);
        } else {
            QCOMPARE(PixelAt(*view, pixel.x(), pixel.y()), Black);
            QCOMPARE(CountPixels(*view, Black), 1);
        }
        QCOMPARE(CountPixels(*view, Red), 0); // one point makes no polygon
    }

    void polygonOutlineRedInsideWhiteOverEarlierDrawing() {
        TScratchFolder folder;
        auto tile = Tile(0, 0, "poly");
        // Cell (0, 0): a single point under where the next cell's square
        // will be; cell (0, 1), drawn later, covers it with white.
        tile.Cells[0][0] = {
            {20, 20, 0},
        };
        tile.Cells[0][1] = {{10, 10, 0}, {30, 10, 0}, {30, 30, 0}, {10, 30, 0}};
        // Cell (1, 0): a two-point cell draws as a line.
        tile.Cells[1][0] = {{100, 50, 0}, {140, 50, 0}};
        auto view = LoadView({tile}, 1);
        view->DrawMap();
        QCOMPARE(PixelAt(*view, 20, 10), Red); // outline
        QCOMPARE(PixelAt(*view, 10, 20), Red);
        QCOMPARE(PixelAt(*view, 20, 20), White); // inside, over the black point
        QCOMPARE(PixelAt(*view, 10, 10), Red);   // a vertex: outline over its point pixel
        QCOMPARE(PixelAt(*view, 120, 50), Red);  // the line
        QCOMPARE(PixelAt(*view, 120, 51), White);
        QCOMPARE(CountPixels(*view, Black), 0);
    }

    void evenOddFillLeavesStarCentreUncovered() {
        TScratchFolder folder;
        auto tile = Tile(0, 0, "star");
        tile.Cells[0][0] = {{100, 100, 0}};
        // A pentagram: its centre is inside by the nonzero rule but outside
        // by the even-odd rule, so the black point beneath stays visible.
        QVector<TPointRecord> star;
        for (int k = 0; k < 5; ++k) {
            const double angle = -M_PI / 2 + k * 4 * M_PI / 5;
            star.push_back(
                {100 + qRound(80 * std::cos(angle)), 100 + qRound(80 * std::sin(angle)), 0});
        }
        tile.Cells[0][1] = std::vector<TPointRecord>(star.begin(), star.end());
        auto view = LoadView({tile}, 1);
        view->DrawMap();
        QCOMPARE(PixelAt(*view, 100, 100), Black);
        QCOMPARE(PixelAt(*view, 100, 40), White); // a point of the star: filled
    }

    void recordsAreCountedAcrossCellsOutOfView() {
        TScratchFolder folder;
        auto tile = Tile(0, 0, "count");
        // Cell (0, 0) is above the view; its three records must be skipped
        // so that cell (0, 1) reads records 3 and 4.
        tile.Cells[0][0] = {{300, 300, 0}, {400, 300, 0}, {400, 400, 0}};
        tile.Cells[0][1] = {{256, 300, 0}, {266, 300, 0}};
        auto view = LoadView({tile}, 1, 0, 256);
        view->DrawMap();
        QCOMPARE(PixelAt(*view, 261, 44), Red);
        QCOMPARE(PixelAt(*view, 350, 44), White);
        QCOMPARE(CountPixels(*view, Red), 11);
    }

    void shortBodyReadsZeroFilledFields() {
        TScratchFolder folder;
        auto tile = Tile(0, 0, "cut");
        tile.Cells[0][0] = {{100, 0x00010028, 0}};
        tile.Cells[0][1] = {{60, 60, 0}}; // wholly past the end: reads as (0, 0)
        auto view = LoadView({tile}, 20);
        // Cut the point file after 6 bytes of the body: X whole, Y's two low
        // bytes (0x0028 = 40).
        auto bytes = EncipherContainer(PointFileBody({{100, 0x00010028, 0}}), {}, Key);
        bytes.resize(8 + 6);
        WriteFileBytes(PointFilePath("cut"), bytes);
        view->DrawMap();
        QCOMPARE(PixelAt(*view, 5, 2), Black);
        QCOMPARE(PixelAt(*view, 0, 0), Black);
        QCOMPARE(CountPixels(*view, Black), 2);
    }

    void pointFileIsDecipheredOnceAndTestedEveryTime() {
        TScratchFolder folder;
        auto tile = Tile(0, 0, "once");
        tile.Cells[0][0] = {{40, 40, 0}};
        auto view = LoadView({tile}, 20);
        TFaultyFileSystem files;
        view->Files = &files;
        view->DrawMap();
        view->DrawMap();
        // Opened once; the second drawing only looked for it.
        QCOMPARE(files.Opened, std::vector<std::string>{PointFilePath("once")});
        QCOMPARE(files.ExistsCalls, 1);
        QCOMPARE(PixelAt(*view, 2, 2), Black);

        // Later changes to the file are not seen; once it is gone, the tile
        // stays blank although its points are still held.
        QFile::remove(QString::fromStdString(PointFilePath("once")));
        view->DrawMap();
        QCOMPARE(CountPixels(*view, Black), 0);
        QVERIFY(view->Tiles[0].Points);
    }

    void fifoInPlaceOfPointFileIsSkippedWithoutHanging() {
        TScratchFolder folder;
        auto tile = Tile(0, 0, "fifo");
        tile.Cells[0][0] = {{40, 40, 0}};
        auto view = LoadView({tile}, 20);
        QFile::remove(QString::fromStdString(PointFilePath("fifo")));
        QCOMPARE(::mkfifo(PointFilePath("fifo").c_str(), 0600), 0);
        view->DrawMap(); // would block for ever if the FIFO were opened for a blocking read
        QVERIFY(view->Tiles[0].Visible);
        QVERIFY(!view->Tiles[0].Points);
        QCOMPARE(CountPixels(*view, Black), 0);
    }

    void shortPointFileIsTriedAgain() {
        TScratchFolder folder;
        auto tile = Tile(0, 0, "later");
        tile.Cells[0][0] = {{40, 40, 0}};
        auto view = LoadView({tile}, 20);
        WriteFileBytes(PointFilePath("later"), {1, 2, 3});
        view->DrawMap();
        QVERIFY(!view->Tiles[0].Points);
        WriteMapFolder(".", {tile}, Key);
        view->DrawMap();
        QVERIFY(view->Tiles[0].Points);
        QCOMPARE(PixelAt(*view, 2, 2), Black);
    }

    // Every way a point file can fail ends the drawing with the file's
    // message, keeps what was drawn and the progress where it stood, keeps
    // no half-read points, and the next drawing tries the file again.
    void pointFileFaults_data() {
        QTest::addColumn<int>("threads");
        QTest::addColumn<int>("openError");
        QTest::addColumn<qint64>("failAt");
        QTest::addColumn<qint64>("shrinkTo");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("failing"); // the tile whose point file fails
        struct TFault {
            const char* Name;
            int OpenError;
            qint64 FailAt;
            qint64 ShrinkTo;
            const char* Message;
        };
        const TFault faults[] = {
            {"open refused", EACCES, -1, -1, "Cannot open file \"%1\". Permission denied"},
            {"too many files", EMFILE, -1, -1, "Cannot open file \"%1\". Too many open files"},
            {"open I/O error", EIO, -1, -1, "Cannot open file \"%1\". Input/output error"},
            {"read error halfway", 0, 10, -1, "Cannot read file \"%1\". Input/output error"},
            {"shrinks while read", 0, -1, 10,
             "Cannot read file \"%1\". The file changed size while it was read"},
        };
        // With helper threads the drawing ends at the same tile, the same way,
        // whether that tile is the calling thread's or a helper's.
        for (const int threads : {1, 3}) {
            for (const TFault& fault : faults) {
                QTest::addRow("%s, %d thread(s)", fault.Name, threads)
                    << threads << fault.OpenError << fault.FailAt << fault.ShrinkTo
                    << QString(fault.Message) << 1;
            }
            const TFault& refused = faults[0];
            for (const int failing : {0, 2}) {
                QTest::addRow("%s on tile %d of 3, %d thread(s)", refused.Name, failing + 1,
                              threads)
                    << threads << refused.OpenError << refused.FailAt << refused.ShrinkTo
                    << QString(refused.Message) << failing;
            }
        }
    }

    void pointFileFaults() {
        QFETCH(int, threads);
        QFETCH(int, openError);
        QFETCH(qint64, failAt);
        QFETCH(qint64, shrinkTo);
        QFETCH(QString, message);
        QFETCH(int, failing);
        const std::string names[] = {"a", "b", "c"};
        const std::string failingFile = PointFilePath(names[failing]);
        TScratchFolder folder;
        auto a = Tile(0, 0, "a");
        a.Cells[0][0] = {{20, 20, 0}};
        auto b = Tile(0, 0, "b");
        b.Cells[0][1] = {{40, 300, 0}, {60, 300, 0}};
        auto c = Tile(0, 0, "c");
        c.Cells[0][0] = {{60, 60, 0}};
        auto view = LoadView({a, b, c}, 20);
        TFaultyFileSystem files;
        files.Faults[failingFile] = {openError, failAt, EIO, shrinkTo, -1};
        files.Parallel = threads > 1;
        view->Files = &files;
        view->DrawThreads = threads;
        try {
            view->DrawMap();
            QFAIL("no error raised");
        } catch (const EMapError& e) {
            QCOMPARE(QString(e.what()), message.arg(QDir::current().absoluteFilePath(
                                            QString::fromStdString(failingFile))));
        }
        QCOMPARE(view->Bar.Values.Position, failing); // the tiles before it finished
        // What was drawn stays; the failing tile and those after are not drawn.
        QCOMPARE(PixelAt(*view, 1, 1), failing > 0 ? Black : White);
        QCOMPARE(PixelAt(*view, 3, 3), White);
        for (int t = failing; t < 3; ++t) {
            // Nothing half-read is kept, nor a later tile read ahead.
            QVERIFY(!view->Tiles[t].Points);
        }
        for (int t = 0; t < failing; ++t) {
            QVERIFY(view->Tiles[t].Points);
        }
        QCOMPARE(view->SurfaceChanges, 1);
        QCOMPARE(files.OpenFiles, 0);
        // The cipher holds the key of the file read last, as when one thread
        // reads them: the failing file's once its header was read.
        if (threads > 1) {
            auto oneThread = LoadView({a, b, c}, 20);
            oneThread->Files = &files;
            QVERIFY_THROWS_EXCEPTION(EMapError, oneThread->DrawMap());
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(view->Cipher->Key), 8),
                     QByteArray(reinterpret_cast<const char*>(oneThread->Cipher->Key), 8));
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(view->Cipher->HeaderMix), 8),
                     QByteArray(reinterpret_cast<const char*>(oneThread->Cipher->HeaderMix), 8));
        }

        // The next drawing counts on from where the progress stood and
        // fails the same way; once the fault is gone it draws the tile.
        QVERIFY_THROWS_EXCEPTION(EMapError, view->DrawMap());
        QCOMPARE(view->Bar.Values.Position, std::min(2 * failing, 3)); // the bar stops at 3
        files.Faults.clear();
        view->DrawMap();
        QVERIFY(view->Tiles[failing].Points);
        QCOMPARE(view->Tiles[failing].Points->Count(), std::int64_t{failing == 1 ? 2 : 1});
        QCOMPARE(view->Bar.Values.Position, 0);
        QCOMPARE(PixelAt(*view, 3, 3), Black);
    }

    void surfaceKeepsItsFirstSize() {
        TScratchFolder folder;
        auto view = LoadView({}, 20);
        view->Width = 100;
        view->Height = 50;
        view->DrawMap();
        view->Width = 300;
        view->DrawMap();
        QCOMPARE(view->SurfaceImage().size(), QSize(100, 50));
    }

    void negativeScaleMirrorsPolygonsWithoutPointPixels() {
        TScratchFolder folder;
        auto tile = Tile(-TileSpan, -TileSpan, "neg");
        tile.Cells[127][127] = {{-200, -100, 0}, {-400, -100, 0}, {-400, -300, 0}, {-200, -300, 0}};
        tile.Cells[127][126] = {{-60, -400, 0}};
        auto view = LoadView({tile}, -20);
        view->DrawMap();
        QCOMPARE(PixelAt(*view, 10, 5), Red); // (-200, -100) mirrored
        QCOMPARE(PixelAt(*view, 15, 10), White);
        QCOMPARE(PixelAt(*view, 20, 15), Red);
        QCOMPARE(CountPixels(*view, Black), 0);
    }

    void scaleZeroDrawsAtPixelZero() {
        // With scale 0 no point gets a pixel of its own, so the pixel pair
        // keeps its start value (0, 0); the view is the origin point.
        TScratchFolder folder;
        auto tile = Tile(0, 0, "zero");
        tile.Cells[0][0] = {{100, 100, 0}};
        tile.Cells[5][5] = {{1300, 1300, 0}}; // out of view
        auto view = LoadView({tile}, 0, 100, 100);
        view->DrawMap();
        QCOMPARE(PixelAt(*view, 0, 0), Black);
        QCOMPARE(CountPixels(*view, Black), 1);
    }

    // Zoomed out until every vertex falls on one pixel, a polygon's outline
    // has no length: Qt draws nothing, and its points show black.
    void zoomedOutPolygonShowsItsPointsBlack() {
        TScratchFolder folder;
        auto tile = Tile(0, 0, "tiny");
        tile.Cells[40][40] = {{10250, 10250, 0}, {10300, 10250, 0}, {10300, 10300, 0}};
        auto view = LoadView({tile}, 1000);
        view->DrawMap();
        QCOMPARE(PixelAt(*view, 10, 10), Black);
        QCOMPARE(CountPixels(*view, Red), 0);
    }

    // Every vertex sequence of 2 to 6 points within 2 x 2 pixels, one per
    // cell, drawn as Qt's drawPolygon draws it: which vertex pixels it sets
    // depends on the order of the vertices. At scale 64 the cells' boxes
    // decide the polygons on one or two pixels; at 32 their points do.
    void polygonsWithinTwoByTwoPixelsAsQtDrawsThem_data() {
        QTest::addColumn<int>("scale");
        QTest::addColumn<int>("originX");
        QTest::newRow("scale 64: boxes") << 64 << 0;
        QTest::newRow("scale 32: points, left") << 32 << 0;
        QTest::newRow("scale 32: points, right") << 32 << 71 * CellSpan;
    }
    void polygonsWithinTwoByTwoPixelsAsQtDrawsThem() {
        QFETCH(int, scale);
        QFETCH(int, originX);
        TScratchFolder folder;
        auto tile = Tile(0, 0, "sequences");
        int cell = 0;
        for (int n = 2; n <= 6; ++n) {
            for (int code = 0; code < (1 << (2 * n)); ++code, ++cell) {
                const std::int32_t i = cell % GridSize, j = cell / GridSize;
                auto& points = tile.Cells[i][j];
                for (int k = 0; k < n; ++k) {
                    const int corner = (code >> (2 * k)) & 3;
                    // The middle of the pixel, so that the scale picks it.
                    points.push_back({i * CellSpan + (corner & 1) * scale + scale / 2,
                                      j * CellSpan + (corner >> 1) * scale + scale / 2, 0});
                }
            }
        }
        auto view = LoadView({tile}, scale, originX, 0);
        view->DrawMap();
        const QImage drawn = view->SurfaceImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(drawn, test::ReferenceDrawing(*view, 568, 429));
        QVERIFY(CountPixels(*view, Red) > 0 && CountPixels(*view, Black) > 0);
    }

    void extremeCoordinatesAreClipped_data() {
        QTest::addColumn<int>("scale");
        QTest::addColumn<int>("origin");
        QTest::newRow("scale 1 near the bottom of the plane") << 1 << INT_MIN;
        QTest::newRow("scale 1 near the top") << 1 << INT_MAX - 1000;
        QTest::newRow("largest scale") << INT_MAX << 0;
        QTest::newRow("smallest scale") << INT_MIN << 0;
        QTest::newRow("scale -1") << -1 << 0;
    }

    void extremeCoordinatesAreClipped() {
        QFETCH(int, scale);
        QFETCH(int, origin);
        TScratchFolder folder;
        // Polygons whose vertices lie far off the surface, as points from the
        // corners of the plane give at small scales.
        auto tile = Tile(INT_MIN, INT_MIN, "edge");
        for (int i = 0; i < GridSize; i += 9)
            for (int j = 0; j < GridSize; j += 9)
                tile.Cells[i][j] = {{INT_MIN, INT_MIN, 0},
                                    {INT_MAX, INT_MIN, 0},
                                    {INT_MAX, INT_MAX, 0},
                                    {0, 5, 0},
                                    {INT_MIN + i, INT_MAX - j, 0}};
        auto other = tile;
        other.X = origin;
        other.Y = origin;
        other.Name = "edge2";
        auto view = LoadView({tile, other}, scale, origin, origin);
        view->DrawMap();
        // Clipped, not dropped or wrapped: the drawing is the one the rules
        // give, pixel for pixel.
        const QImage drawn = view->SurfaceImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(drawn.size(), QSize(568, 429));
        QCOMPARE(drawn, test::ReferenceDrawing(*view, 568, 429));
    }

    void drawTileOutsideCatalogueDoesNothing() {
        TScratchFolder folder;
        auto view = LoadView({}, 20);
        TFaultyFileSystem files;
        view->Files = &files;
        view->DrawTile(0);
        view->DrawTile(-1);
        QCOMPARE(files.ExistsCalls, 0);
    }
};

QTEST_MAIN(TestRenderer)
#include "tst_renderer.moc"
