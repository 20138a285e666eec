// The GDAL driver: loaded as a plugin from the build tree, in this process
// and in the real ogrinfo and ogr2ogr. Round trips go from GeoJSON through
// mapmake and back through ogr2ogr to GeoPackage, and are compared with the
// source by geometry alone.
#include "gdal/MapFeatureSource.h"
#include "mapwrite/MapWriter.h"
#include "storage/MapFrame.h"
#include "storage/MapKeySetting.h"
#include "tests/support/TestSupport.h"

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>

#include <cmath>
#include <filesystem>
#include <set>

using namespace mapview;
using namespace mapview::gdal;
using namespace mapview::test;

namespace {

// The maps written straight from this file are enciphered with this key and carry it in their
// settings file; maps built by mapmake get a key of their own. Two tests also search output and
// messages for its text form, which must not show up there.
const TMasterKey Key{0x3a, 0x11, 0x5c, 0x02, 0x77, 0x90, 0x4e, 0x21};

// One position in whatever coordinates the caller compares, projected or map units. Both sides of
// a comparison must be in the same system, since the distances below are plain planar ones.
struct TXY {
    double X = 0;
    double Y = 0;
};
using TPolyline = std::vector<TXY>;

// The distance from p to the segment a-b.
double SegmentDistance(const TXY& p, const TXY& a, const TXY& b) {
    // The fraction t says how far along a-b the foot of the perpendicular from p lies. Clamping it
    // to 0..1 turns the distance to the endless line into one to the segment: for a = (0,0), b =
    // (10,0), p = (12,3), t is 1.2, becomes 1, and the distance is hypot(2, 3), about 3.61.
    const double dx = b.X - a.X, dy = b.Y - a.Y;
    const double length2 = dx * dx + dy * dy;
    // A segment of no length would divide by zero; t = 0 makes the result the distance to a
    // instead.
    double t = length2 > 0 ? ((p.X - a.X) * dx + (p.Y - a.Y) * dy) / length2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(p.X - (a.X + t * dx), p.Y - (a.Y + t * dy));
}

double DistanceToLines(const TXY& p, const std::vector<TPolyline>& lines) {
    // With no lines at all the answer stays infinite, so a check against a tolerance fails rather
    // than passing on an empty result.
    double best = INFINITY;
    for (const TPolyline& line : lines) {
        // A point is stored as a line of one vertex. It has no segments, so the loop below, which
        // starts at 1, would pass it by and the point could never be matched.
        if (line.size() == 1) {
            best = std::min(best, std::hypot(p.X - line[0].X, p.Y - line[0].Y));
        }
        for (std::size_t k = 1; k < line.size(); ++k) {
            best = std::min(best, SegmentDistance(p, line[k - 1], line[k]));
        }
    }
    return best;
}

// Lines and points of a geometry, rings as closed lines.
void CollectLines(const OGRGeometry* geometry, std::vector<TPolyline>& out) {
    // A feature may have no geometry; it then adds nothing to the list.
    if (geometry == nullptr) {
        return;
    }
    // wkbFlatten strips the Z and M variants of a type, so a line with heights takes the same
    // branch as a plain one.
    switch (wkbFlatten(geometry->getGeometryType())) {
    case wkbPoint: {
        const auto* point = geometry->toPoint();
        out.push_back({{point->getX(), point->getY()}});
        break;
    }
    case wkbLineString:
    case wkbLinearRing: {
        const auto* line = geometry->toSimpleCurve();
        TPolyline polyline;
        for (int k = 0; k < line->getNumPoints(); ++k) {
            polyline.push_back({line->getX(k), line->getY(k)});
        }
        out.push_back(polyline);
        break;
    }
    case wkbPolygon:
        // The outer ring and the holes come one after another, each as a line of its own, so a
        // lake's shore is compared just as an island's coast is.
        for (const OGRLinearRing* ring : *geometry->toPolygon()) {
            CollectLines(ring, out);
        }
        break;
    default:
        // Whatever is left is taken to be a collection: multipoints, multilinestrings and
        // multipolygons derive from it, and their parts recurse into the cases above. A type that
        // is not a collection must get a case of its own before it may reach this cast.
        for (const OGRGeometry* part : *geometry->toGeometryCollection()) {
            CollectLines(part, out);
        }
    }
}

// Lets a unique_ptr hand a dataset back through GDALClose, the counterpart of GDALDataset::Open. A
// failed open leaves the pointer null, and unique_ptr does not call its deleter then.
struct TDatasetCloser {
    void operator()(GDALDataset* dataset) const { GDALClose(dataset); }
};
using TDataset = std::unique_ptr<GDALDataset, TDatasetCloser>;

// Opens a dataset read-only and gives an empty pointer on failure, which the tests of refusals
// rely on. With onlyMapView no other driver may take the path, so success or failure is this
// plugin's answer; without it GDAL picks the driver, as for the GeoJSON and GeoPackage files.
TDataset OpenVector(const std::string& path, bool onlyMapView = false,
                    const char* keyFile = nullptr, std::vector<std::string> openOptions = {}) {
    const char* drivers[] = {"MapView", nullptr};
    if (keyFile) {
        openOptions.push_back(std::string("KEY_FILE=") + keyFile);
    }
    // The pointers are taken once openOptions has its last entry. Adding a string afterwards could
    // move the others and leave pointers to freed text. The list ends in a null pointer, by which
    // GDAL finds its end.
    std::vector<const char*> options;
    for (const std::string& option : openOptions) {
        options.push_back(option.c_str());
    }
    options.push_back(nullptr);
    return TDataset(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY,
                                      onlyMapView ? drivers : nullptr, options.data()));
}

// Every geometry of a layer of path, in the layer's own coordinates.
std::vector<TPolyline> LayerLines(GDALDataset& dataset, const char* layerName) {
    std::vector<TPolyline> lines;
    OGRLayer* layer = dataset.GetLayerByName(layerName);
    // A missing layer gives an empty list, so the caller's comparison fails on its numbers instead
    // of the test crashing.
    if (layer == nullptr) {
        return lines;
    }
    layer->ResetReading();
    for (const auto& feature : *layer) {
        CollectLines(feature->GetGeometryRef(), lines);
    }
    return lines;
}

// Collects the messages GDAL raises while alive.
class TGdalMessages {
public:
    // GDAL keeps its error handlers on a stack for each thread, so collectors must end in the
    // reverse order of their making, which local variables do. The handler holds a pointer to this
    // object: it must stay where it was built.
    TGdalMessages() { CPLPushErrorHandlerEx(&Collect, this); }
    ~TGdalMessages() { CPLPopErrorHandler(); }
    QStringList Warnings;
    QStringList Failures;

private:
    // GDAL calls a plain function, so the object comes back through the user data given when the
    // handler was pushed. Anything but a warning lands in Failures, whatever its class; tests
    // therefore search that list for a text and count entries in Warnings alone.
    static void CPL_STDCALL Collect(CPLErr type, CPLErrorNum, const char* message) {
        auto* self = static_cast<TGdalMessages*>(CPLGetErrorHandlerUserData());
        (type == CE_Warning ? self->Warnings : self->Failures) << QString::fromUtf8(message);
    }
};

// The environment for GDAL's own programs: our plugin, and under the
// sanitizers their runtime loaded first, as an uninstrumented program needs.
QProcessEnvironment GdalProgramEnvironment() {
    // Starts from this process's environment so that PATH and the like still work for the child.
    // The plugin path has to be passed here again: the option initTestCase sets with
    // CPLSetConfigOption lives in this process and is not inherited.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("GDAL_DRIVER_PATH", MAPVIEW_GDAL_PLUGIN_PATH);
    if (QString(SANITIZER_PRELOAD).size() > 0) {
        environment.insert("LD_PRELOAD", SANITIZER_PRELOAD);
        // Leak detection is off because what the GDAL programs leave unfreed at exit would
        // otherwise give a failing exit code, which the tests would take for a failed conversion.
        environment.insert("ASAN_OPTIONS", "detect_leaks=0");
    }
    return environment;
}

// Runs one of GDAL's programs, found through PATH, and waits up to two minutes. A crash is
// reported as -1, since the exit code of a crashed process means nothing and could be taken for
// success.
TToolRun RunGdalProgram(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessEnvironment(GdalProgramEnvironment());
    process.start(program, arguments);
    process.waitForFinished(120000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput(), process.readAllStandardError()};
}

TToolRun RunMapmake(const QStringList& arguments) {
    return RunTool(MAPMAKE_PATH, arguments, 120000);
}

// A GeoJSON file in longitude and latitude: an island with a lake, a long
// wavy coast crossing many cells, a cluster of small islands that share
// cells, and two points.
void WriteSourceGeoJson(const QString& path, double lon0, double lat0) {
    // Gives a closed ring of n + 1 points around an offset from (lon0, lat0). The remainder k % n
    // brings the last point back to angle 0, so its text equals the first point's exactly, as
    // GeoJSON asks: with n = 8, k = 8 gives the same angle as k = 0.
    const auto ring = [&](double cx, double cy, double r, int n) {
        QStringList points;
        for (int k = 0; k <= n; ++k) {
            const double a = 2 * M_PI * (k % n) / n;
            // Five lobes vary the radius by up to 15 percent. The island of radius 1 therefore
            // never comes nearer its centre than 0.85, while the lake, 0.14 off centre with radius
            // 0.3, reaches at most 0.14 + 0.345, about 0.49, and stays inside.
            const double wobble = 1 + 0.15 * std::sin(5 * a);
            points << QString("[%1,%2]")
                          .arg(lon0 + cx + r * wobble * std::cos(a), 0, 'g', 12)
                          .arg(lat0 + cy + r * wobble * std::sin(a), 0, 'g', 12);
        }
        return "[" + points.join(",") + "]";
    };
    QStringList coast;
    // 401 vertices, 0.02 degrees apart, run from 3 degrees west of lon0 to 5 degrees east. They
    // are the larger part of the vertices the round trip counts, so shortening the coast can bring
    // that count under its limit.
    for (int k = 0; k <= 400; ++k) {
        coast << QString("[%1,%2]")
                     .arg(lon0 - 3 + 8.0 * k / 400, 0, 'g', 12)
                     .arg(lat0 - 2 + 0.3 * std::sin(k / 7.0), 0, 'g', 12);
    }
    QStringList features;
    const auto feature = [&](const QString& geometry) {
        features << R"({"type":"Feature","properties":{},"geometry":)" + geometry + "}";
    };
    feature(R"({"type":"Polygon","coordinates":[)" + ring(0, 0, 1.0, 90) + "," +
            ring(0.1, 0.1, 0.3, 40) + "]}");
    feature(R"({"type":"LineString","coordinates":[)" + coast.join(",") + "]}");
    // Four columns by three rows, 0.05 degrees apart: k = 7 lands in column 3, row 1, centred on
    // (2.15, 1.05). A radius of 0.012, at most 0.0138 with the wobble, keeps neighbours from
    // touching.
    for (int k = 0; k < 12; ++k) {
        feature(R"({"type":"Polygon","coordinates":[)" +
                ring(2 + 0.05 * (k % 4), 1 + 0.05 * (k / 4), 0.012, 8) + "]}");
    }
    feature(QString(R"({"type":"Point","coordinates":[%1,%2]})").arg(lon0 + 3).arg(lat0 - 1));
    feature(QString(R"({"type":"Point","coordinates":[%1,%2]})").arg(lon0 - 1).arg(lat0 + 1.5));
    QFile file(path);
    // QVERIFY returns from the function it stands in, so this helper must be void. The calling
    // test is marked as failed but runs on.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(("{\"type\":\"FeatureCollection\",\"features\":[" + features.join(",\n") + "]}\n")
                   .toUtf8());
}

// The source's lines and points projected into crs.
std::vector<TPolyline> ProjectedSource(const QString& path, const QString& crs) {
    // The expected shapes come from GDAL's own transformation of the source, so they owe nothing
    // to what mapmake wrote. The result has the layer's coordinates and can be compared with a
    // read map directly.
    TDataset source = OpenVector(path.toStdString());
    OGRSpatialReference target;
    target.SetFromUserInput(crs.toUtf8().constData());
    // Keeps x as easting or longitude on both sides. Without it GDAL follows the axis order of the
    // authority, which for some systems is latitude first, and the coordinates would come out
    // swapped.
    target.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    OGRSpatialReference wgs84;
    wgs84.SetWellKnownGeogCS("WGS84");
    wgs84.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> transform(
        OGRCreateCoordinateTransformation(&wgs84, &target));
    std::vector<TPolyline> lines;
    for (const auto& feature : *source->GetLayer(0)) {
        // The geometry belongs to its feature and transform changes it in place, so a copy is
        // projected.
        std::unique_ptr<OGRGeometry> geometry(feature->GetGeometryRef()->clone());
        geometry->transform(transform.get());
        CollectLines(geometry.get(), lines);
    }
    return lines;
}

// A small map written directly: three tiles with lines and points, one at
// negative coordinates.
void WriteSmallMap(const std::string& folder, bool withFrame) {
    std::vector<TTileContent> tiles = SyntheticMap(2, 1, 11);
    TTileContent negative;
    negative.X = -TileSpan;
    negative.Y = -TileSpan;
    negative.Name = "neg";
    // Three points in one cell make a feature of the paths layer. Their offsets from the cell's
    // corner, (10,20), (90,30) and (40,200), all differ, so coordinatesFollowTheFrame can tell
    // their order when they are read back.
    negative.Cells[5][7] = {{-TileSpan + 5 * CellSpan + 10, -TileSpan + 7 * CellSpan + 20, 0},
                            {-TileSpan + 5 * CellSpan + 90, -TileSpan + 7 * CellSpan + 30, 0},
                            {-TileSpan + 5 * CellSpan + 40, -TileSpan + 7 * CellSpan + 200, 0}};
    // A cell with a single point makes a feature of the points layer rather than of paths.
    negative.Cells[6][7] = {{-TileSpan + 6 * CellSpan + 1, -TileSpan + 7 * CellSpan + 1, 0}};
    // The order of this list is the tiles' numbering: this tile comes third and is number 2, which
    // the feature ids in coordinatesFollowTheFrame are built on, and t1_0 is number 1 in the test
    // of damaged tiles. Insert new tiles after it.
    tiles.push_back(negative);
    std::filesystem::create_directories(folder);
    WriteMapFolder(folder, tiles, Key);
    // The settings file carries the key into the folder; a dataset opened without KEY_FILE depends
    // on it.
    WriteSettingsFile(folder, Key);
    if (withFrame) {
        OGRSpatialReference mercator;
        mercator.importFromEPSG(3857);
        char* wkt = nullptr;
        // GDAL allocates the text and the caller frees it, here after the frame file has been
        // written from it.
        mercator.exportToWkt(&wkt);
        // Unit 10 and origin (1000, 5000): a map position (X, Y) becomes (1000 + 10 X, 5000 - 10
        // Y), so (100, 50) lands on (2000, 4500). The three numbers differ so that a mix-up
        // between them shows.
        WriteFrameFile(folder, {wkt, 10, 1000, 5000});
        CPLFree(wkt);
    }
}

// Reads the layer from its start, through whatever spatial filter is set on it. Ids collapse in a
// set, so two features sharing one id make it smaller than the layer's count, and the tests that
// compare the two fail.
std::set<GIntBig> FeatureIds(OGRLayer& layer) {
    std::set<GIntBig> ids;
    layer.ResetReading();
    for (const auto& feature : layer) {
        ids.insert(feature->GetFID());
    }
    return ids;
}

} // namespace

// Qt Test runs the private slots. A slot whose name ends in _data fills a table for the slot of
// the same name, which then runs once for each row, so the column names and types there must match
// the QFETCH lines exactly.
class TestGdalDriver : public QObject {
    Q_OBJECT

private slots:
    // Runs once before the other tests, and none of them run if it fails. The plugin path must be
    // set before GDALAllRegister, which is when GDAL looks for plugins.
    void initTestCase() {
        CPLSetConfigOption("GDAL_DRIVER_PATH", MAPVIEW_GDAL_PLUGIN_PATH);
        GDALAllRegister();
        QVERIFY2(GDALGetDriverByName("MapView") != nullptr, "the plugin did not load");
    }

    void roundTripThroughOgr2ogr_data() {
        QTest::addColumn<QString>("projection");
        QTest::addColumn<double>("unit");
        QTest::addColumn<double>("lon0");
        QTest::addColumn<double>("lat0");
        // The rows vary the unit as well as the place. In Web Mercator the coast's 8 degrees are
        // about 890,600 m: some 8,900 map units at 100 m, which fits in one tile's width, but
        // about 178,000 at 5 m, which needs more than five tiles of 32,768.
        QTest::newRow("Web Mercator, 100 m") << "EPSG:3857" << 100.0 << 10.0 << 50.0;
        QTest::newRow("equidistant cylindrical, 500 m") << "EPSG:4087" << 500.0 << -60.0 << -20.0;
        QTest::newRow("a fine unit: many layers") << "EPSG:3857" << 5.0 << 150.0 << 10.0;
    }
    void roundTripThroughOgr2ogr() {
        QFETCH(QString, projection);
        QFETCH(double, unit);
        QFETCH(double, lon0);
        QFETCH(double, lat0);
        QTemporaryDir scratch;
        const QString source = scratch.filePath("source.geojson");
        WriteSourceGeoJson(source, lon0, lat0);
        const QString map = scratch.filePath("map");
        const TToolRun make = RunMapmake(
            {"--quiet", "--projection", projection, "--unit", QString::number(unit), source, map});
        QVERIFY2(make.ExitCode == 0, make.Err.constData());

        const QString gpkg = scratch.filePath("out.gpkg");
        // No layer is named, so ogr2ogr converts the layers the driver lists of its own accord.
        // That is why the output must hold two, without the tiles.
        const TToolRun convert = RunGdalProgram("ogr2ogr", {"-f", "GPKG", gpkg, map});
        QVERIFY2(convert.ExitCode == 0, convert.Err.constData());
        // A warning leaves the exit code at 0, so silence on the error stream is asked for
        // separately.
        QVERIFY2(convert.Err.isEmpty(), convert.Err.constData());

        TDataset result = OpenVector(gpkg.toStdString());
        QVERIFY(result);
        QCOMPARE(result->GetLayerCount(), 2); // the tiles are listed only when asked for
        for (const char* name : {"paths", "points"}) {
            const OGRSpatialReference* srs = result->GetLayerByName(name)->GetSpatialRef();
            QVERIFY2(srs != nullptr, name);
            OGRSpatialReference expected;
            expected.SetFromUserInput(projection.toUtf8().constData());
            QVERIFY2(srs->IsSame(&expected), name);
        }
        std::vector<TPolyline> readBack = LayerLines(*result, "paths");
        const std::vector<TPolyline> expected = ProjectedSource(source, projection);
        // Each line comes back as the line it is, not out and back: as long
        // as its source, give or take the rounding of its vertices.
        const auto length = [](const std::vector<TPolyline>& lines) {
            double sum = 0;
            for (const TPolyline& line : lines) {
                for (std::size_t k = 1; k < line.size(); ++k) {
                    sum += std::hypot(line[k].X - line[k - 1].X, line[k].Y - line[k - 1].Y);
                }
            }
            return sum;
        };
        // A line drawn out and back would double its length and give a ratio of 2, a difference of
        // 1 against the 0.02 allowed. The distance checks further down cannot see this, as a
        // doubled line lies exactly on the source.
        QVERIFY2(std::abs(length(readBack) / length(expected) - 1) < 0.02,
                 qPrintable(QString("%1 against %2").arg(length(readBack)).arg(length(expected))));
        const std::vector<TPolyline> points = LayerLines(*result, "points");
        // From here on readBack holds both layers, because the source's two points are checked
        // along with its lines.
        readBack.insert(readBack.end(), points.begin(), points.end());

        // Rounding to whole map units moves a vertex by at most half a unit
        // along each axis.
        const double tolerance = unit;
        int checked = 0;
        for (const TPolyline& line : expected) {
            for (const TXY& vertex : line) {
                const double distance = DistanceToLines(vertex, readBack);
                QVERIFY2(distance <= tolerance,
                         qPrintable(QString("source vertex %1,%2 is %3 from the map")
                                        .arg(vertex.X, 0, 'f')
                                        .arg(vertex.Y, 0, 'f')
                                        .arg(distance)));
                ++checked;
            }
        }
        // The source has 643 vertices: 91 and 41 for the island and its lake, 401 for the coast,
        // 12 times 9 for the small islands and 2 points. The limit makes sure the loop above did
        // not pass by looking at next to nothing.
        QVERIFY(checked > 600);
        // Nothing comes back that the source lacks: every vertex, and the
        // middle of every segment (a stray closing edge would show there).
        for (const TPolyline& line : readBack) {
            for (std::size_t k = 0; k < line.size(); ++k) {
                QVERIFY(DistanceToLines(line[k], expected) <= tolerance);
                // Both ends of a stray edge may lie on the source, so checking vertices alone
                // would let it through; its middle lies away from the source. The first vertex has
                // no segment before it.
                if (k > 0) {
                    const TXY middle{(line[k - 1].X + line[k].X) / 2,
                                     (line[k - 1].Y + line[k].Y) / 2};
                    QVERIFY(DistanceToLines(middle, expected) <= tolerance);
                }
            }
        }
    }

    void ogrinfoSummarisesTheMap() {
        QTemporaryDir scratch;
        const std::string folder = scratch.filePath("small").toStdString();
        WriteSmallMap(folder, true);
        // The tiles layer is asked for by name, which works although it is not among the listed
        // ones. The three features are the two synthetic tiles and the negative one.
        const TToolRun info =
            RunGdalProgram("ogrinfo", {"-so", "-ro", QString::fromStdString(folder), "tiles"});
        QVERIFY2(info.ExitCode == 0, info.Err.constData());
        const QString out = QString::fromUtf8(info.Out);
        QVERIFY2(out.contains("using driver `MapView' successful"), qPrintable(out));
        QVERIFY2(out.contains("Feature Count: 3"), qPrintable(out));
        QVERIFY2(out.contains("Pseudo-Mercator"), qPrintable(out));
        // The key is in the folder ogrinfo has just opened, yet its text must not reach the
        // output, which users paste and share.
        QVERIFY(!out.contains(QString::fromStdString(MasterKeyText(Key))));
    }

    // GIS clients add a folder's layers in the driver's order, the first on
    // top. The tile squares, which QGIS fills over the whole map, are listed
    // only when the open option TILES asks for them, last.
    void layersListPathsFirstAndTilesLast_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("layers");
        QTest::newRow("by default") << QStringList{} << QStringList{"paths", "points"};
        QTest::newRow("TILES=YES")
            << QStringList{"-oo", "TILES=YES"} << QStringList{"paths", "points", "tiles"};
    }

    void layersListPathsFirstAndTilesLast() {
        QFETCH(QStringList, options);
        QFETCH(QStringList, layers);
        QTemporaryDir scratch;
        const std::string folder = scratch.filePath("small").toStdString();
        WriteSmallMap(folder, true);
        const TToolRun info = RunGdalProgram(
            "ogrinfo", QStringList{"-ro", "-q", QString::fromStdString(folder)} + options);
        QVERIFY2(info.ExitCode == 0, info.Err.constData());
        QStringList listed;
        for (const QString& line : QString::fromUtf8(info.Out).split('\n')) {
            // In quiet mode ogrinfo gives each layer a line such as "1: paths (Multi Line
            // String)", from which the name is taken. Other lines do not match and are skipped,
            // and the comparison then covers both the order and the number of layers.
            const QRegularExpressionMatch match = QRegularExpression("^\\d+: (\\w+) ").match(line);
            if (match.hasMatch()) {
                listed << match.captured(1);
            }
        }
        QCOMPARE(listed, layers);
    }

    // A folder opened by a relative path stays the same folder when the
    // caller changes its working folder afterwards.
    void relativeFolderOutlivesAChangeOfFolder() {
        QTemporaryDir scratch;
        WriteSmallMap(scratch.filePath("small").toStdString(), true);
        const QString previous = QDir::currentPath();
        QDir::setCurrent(scratch.path());
        TDataset dataset = OpenVector("small", true);
        // The working folder goes back before the first check, because a failing check leaves the
        // test at once, and before the layers are read, which is the point: a driver that kept the
        // bare name "small" would now look in the wrong place.
        QDir::setCurrent(previous);
        QVERIFY(dataset);
        for (const char* name : {"paths", "points", "tiles"}) {
            OGRLayer& layer = *dataset->GetLayerByName(name);
            // Reading gives the number of distinct ids, the layer its own count. The check below
            // keeps two zeros from passing as agreement.
            QCOMPARE(static_cast<GIntBig>(FeatureIds(layer).size()), layer.GetFeatureCount(TRUE));
            QVERIFY(layer.GetFeatureCount(TRUE) > 0);
        }
    }

    // Counting paths or points means looking at every tile's point file,
    // which a large map's open no longer does: until some call has, an
    // unforced count is unknown and not offered as fast; the catalogue's
    // tiles are counted at once. After a forced count both are at hand.
    void unforcedCountsAreUnknownUntilCounted_data() {
        QTest::addColumn<QString>("layerName");
        QTest::addColumn<bool>("knownAtOnce");
        QTest::newRow("paths") << "paths" << false;
        QTest::newRow("points") << "points" << false;
        QTest::newRow("tiles") << "tiles" << true;
    }

    void unforcedCountsAreUnknownUntilCounted() {
        QFETCH(QString, layerName);
        QFETCH(bool, knownAtOnce);
        QTemporaryDir scratch;
        const std::string folder = scratch.filePath("small").toStdString();
        WriteSmallMap(folder, true);
        TDataset dataset = OpenVector(folder, true);
        QVERIFY(dataset);
        OGRLayer& layer = *dataset->GetLayerByName(layerName.toUtf8().constData());
        // Reading the features on one dataset gives the true number. The checks then use a second,
        // fresh one, since the first has already looked at the point files and would know its
        // counts.
        const GIntBig features = static_cast<GIntBig>(FeatureIds(layer).size());
        QVERIFY(features > 0);
        TDataset fresh = OpenVector(folder, true);
        OGRLayer& counted = *fresh->GetLayerByName(layerName.toUtf8().constData());
        // These checks depend on their order: the forced count two lines on changes the state that
        // this line and the next one look at. An unknown count is reported as -1.
        QCOMPARE(counted.TestCapability(OLCFastFeatureCount) != 0, knownAtOnce);
        QCOMPARE(counted.GetFeatureCount(FALSE), knownAtOnce ? features : GIntBig(-1));
        QCOMPARE(counted.GetFeatureCount(TRUE), features);
        QVERIFY(counted.TestCapability(OLCFastFeatureCount));
        QCOMPARE(counted.GetFeatureCount(FALSE), features);
    }

    // Tile names are bytes; GDAL's clients are promised UTF-8. A name that
    // is not valid UTF-8, or holds control characters, comes escaped as
    // mapcheck shows it, its bytes exact in name_bytes; ogr2ogr's GeoJSON of
    // the tiles stays valid JSON.
    void tileNamesAreValidUtf8_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("shown");
        // The literal is cut in two because a hexadecimal escape takes as many hex digits as
        // follow it, and the letter b would become part of the number.
        QTest::newRow("not UTF-8") << QByteArray("t\xff"
                                                 "b")
                                   << "t\\xFFb";
        QTest::newRow("a control character") << QByteArray("t\x1b[2J") << "t\\x1B[2J";
        // This name is valid UTF-8, yet its backslash comes out doubled. Otherwise it could not be
        // told apart from an escape the driver wrote itself.
        QTest::newRow("a backslash") << QByteArray("t\\u00e9") << "t\\\\u00e9";
        QTest::newRow("UTF-8") << QByteArray("K\xc3\xb8"
                                             "benhavn")
                               << QString::fromUtf8("K\xc3\xb8"
                                                    "benhavn");
    }
    void tileNamesAreValidUtf8() {
        QFETCH(QByteArray, name);
        QFETCH(QString, shown);
        QTemporaryDir scratch;
        const std::string folder = scratch.filePath("named").toStdString();
        std::vector<TTileContent> tiles = SyntheticMap(1, 1, 5);
        // The tile's name is also part of its file names, so these bytes go through the file
        // system as well as through the index.
        tiles[0].Name = name.toStdString();
        std::filesystem::create_directories(folder);
        WriteMapFolder(folder, tiles, Key);
        WriteSettingsFile(folder, Key);
        // Writing to /vsistdout/ puts the GeoJSON on standard output, so run.Out must be one whole
        // JSON document with nothing else mixed in.
        const TToolRun run = RunGdalProgram(
            "ogr2ogr", {"-f", "GeoJSON", "/vsistdout/", QString::fromStdString(folder), "tiles"});
        QVERIFY2(run.ExitCode == 0, run.Err.constData());
        QJsonParseError error;
        const QJsonDocument json = QJsonDocument::fromJson(run.Out, &error);
        QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
        const QJsonObject properties =
            json.object()["features"].toArray()[0].toObject()["properties"].toObject();
        QCOMPARE(properties["name"].toString(), shown);
        // ogr2ogr writes binary fields to GeoJSON in hexadecimal.
        QCOMPARE(QByteArray::fromHex(properties["name_bytes"].toString().toLatin1()),
                 shown == QString::fromUtf8(name) ? QByteArray() : name);
    }

    // Random reads that go back and forth between two tiles decipher each
    // tile's point file once, and read the same cells as a fresh reader.
    void pointFilesAreHeldForRandomReads() {
        QTemporaryDir scratch;
        WriteSmallMap(scratch.filePath("small").toStdString(), false);
        const QString previous = QDir::currentPath();
        // The source is given no folder and reads the map of the working folder, so that has to be
        // the map's own.
        QDir::setCurrent(scratch.filePath("small"));
        TFaultyFileSystem files;
        TMapFeatureSource source(files, Key);
        source.CheckEveryTile(); // each tile's file sizes, checked once, before the reads
        // Forgets what the check opened, so the count at the end covers the reads alone.
        files.Opened.clear();
        std::vector<std::tuple<std::size_t, std::int32_t, std::int32_t>> firstCells;
        for (std::size_t t = 0; t < 2; ++t) {
            // Looks for the first cell with points in tile t, column by column, and stops as soon
            // as firstCells has grown past t. The index splits back into a cell by GridSize: with
            // 128, i = 130 is column 1, row 2.
            for (std::int32_t i = 0; i < GridSize * GridSize && firstCells.size() == t; ++i) {
                if (source.Tiles()[t].Cells[i / GridSize][i % GridSize] > 0) {
                    firstCells.emplace_back(t, i / GridSize, i % GridSize);
                }
            }
        }
        QCOMPARE(firstCells.size(), std::size_t{2});
        for (int k = 0; k < 10; ++k) {
            // Tile 0 and tile 1 take turns. A source that held a single tile would open a point
            // file on each of the ten reads, where two openings are expected.
            const auto [tile, column, row] = firstCells[k % 2];
            TCellFeature held, fresh;
            QVERIFY(source.ReadCell(tile, column, row, held));
            // The fresh source goes through the system's files rather than the recording ones, so
            // its openings do not disturb the count.
            TMapFeatureSource freshSource(SystemFileSystem(), Key);
            QVERIFY(freshSource.ReadCell(tile, column, row, fresh));
            QCOMPARE(held.Vertices.size(), fresh.Vertices.size());
            for (std::size_t v = 0; v < held.Vertices.size(); ++v) {
                QCOMPARE(held.Vertices[v].X, fresh.Vertices[v].X);
                QCOMPARE(held.Vertices[v].Y, fresh.Vertices[v].Y);
            }
        }
        QDir::setCurrent(previous);
        const auto pointFiles =
            std::count_if(files.Opened.begin(), files.Opened.end(), [](const std::string& path) {
                return QString::fromStdString(path).endsWith(PointFileSuffix);
            });
        QCOMPARE(pointFiles, 2);
        // The source is still alive here, so what it holds between reads is the content of the
        // files and not open handles.
        QCOMPARE(files.OpenFiles, 0);
    }

    // mapmake gives every build a new key. A dataset opened before a
    // rebuild must not decipher the new point files with the old key (the
    // coordinates would be noise): it fails the read with a message.
    void aRebuiltMapIsNotReadWithTheOldKey() {
        QTemporaryDir scratch;
        const QString source = scratch.filePath("source.geojson");
        WriteSourceGeoJson(source, 10, 50);
        const QString map = scratch.filePath("map");
        // Both builds use the same arguments and the same target, so the second replaces the map
        // under the open dataset with one of the same shape, and the key is what tells the two
        // apart.
        const QStringList build{"--quiet", "--projection", "EPSG:3857", "--unit",
                                "10",      source,         map};
        const TToolRun first = RunMapmake(build);
        QVERIFY2(first.ExitCode == 0, first.Err.constData());
        TDataset dataset = OpenVector(map.toStdString(), true);
        QVERIFY(dataset);
        OGRLayer& paths = *dataset->GetLayerByName("paths");
        paths.ResetReading();
        // One feature is read before the rebuild so that the dataset already holds a tile's points
        // when the files change beneath it.
        std::unique_ptr<OGRFeature> feature(paths.GetNextFeature());
        QVERIFY(feature);
        const GIntBig firstTile = feature->GetFieldAsInteger64("tile");

        QVERIFY(feature->GetFieldAsInteger64("tile") == firstTile);

        const TToolRun second = RunMapmake(build);
        QVERIFY2(second.ExitCode == 0, second.Err.constData());
        TGdalMessages messages;
        // No feature comes from the map that is gone: not the rest of the
        // tile held from the first read, nor a reset read's first tiles.
        for (const bool reset : {false, true}) {
            if (reset) {
                paths.ResetReading();
            }
            feature.reset(paths.GetNextFeature());
            QVERIFY2(!feature, reset ? "a feature after a reset" : "a feature of the held tile");
        }
        QVERIFY2(messages.Failures.join('\n').contains("the map changed since it was opened"),
                 qPrintable(messages.Failures.join('\n')));
    }

    // Messages about a map's settings and frame files name the files of
    // the folder opened, whatever the working folder.
    void messagesNameTheOpenedFolder_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("a key that does not read")
            << "mapview.ini" << QByteArray("[map]\nMasterKey=00\n");
        QTest::newRow("a frame that does not read") << "mapframe.txt" << QByteArray("nonsense\n");
    }
    void messagesNameTheOpenedFolder() {
        QFETCH(QString, file);
        QFETCH(QByteArray, text);
        QTemporaryDir scratch;
        const QString folder = scratch.filePath("small");
        WriteSmallMap(folder.toStdString(), true);
        QFile damaged(folder + "/" + file);
        QVERIFY(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
        damaged.write(text);
        damaged.close();
        const QString previous = QDir::currentPath();
        // The working folder is moved away from the map, so a message built from a relative name
        // could not contain the full path looked for below. It is put back before the checks,
        // which may leave the test early.
        QDir::setCurrent(QDir::rootPath());
        TGdalMessages messages;
        TDataset dataset = OpenVector(folder.toStdString(), true);
        QDir::setCurrent(previous);
        QVERIFY(!dataset);
        QVERIFY2(messages.Failures.join('\n').contains(folder + "/" + file),
                 qPrintable(messages.Failures.join('\n')));
    }

    // Tile squares stop at the projection's area of use: beyond it GIS
    // clients cannot carry them into another system. A map of 30,000 km
    // tiles in Web Mercator: two are cut, one lies wholly outside.
    void tilesStopAtTheProjectionsAreaOfUse() {
        QTemporaryDir scratch;
        const std::string folder = scratch.filePath("small").toStdString();
        WriteSmallMap(folder, true);
        OGRSpatialReference mercator;
        mercator.importFromEPSG(3857);
        // As mapmake writes it: WKT2, which carries the area of use.
        const char* const format[] = {"FORMAT=WKT2_2019", "MULTILINE=NO", nullptr};
        char* wkt = nullptr;
        mercator.exportToWkt(&wkt, format);
        // Replaces the frame WriteSmallMap wrote. The unit is chosen so that a tile is 30,000 km
        // wide: the negative tile runs from -30,000 km to 0 and is cut at about -20,037 km, while
        // a tile starting at X = TileSpan begins at 30,000 km, beyond the edge altogether.
        WriteFrameFile(folder, {wkt, 30e6 / TileSpan, 0, 0});
        CPLFree(wkt);
        TDataset dataset = OpenVector(folder, true);
        QVERIFY(dataset);
        OGRLayer& tiles = *dataset->GetLayerByName("tiles");
        OGRSpatialReference degrees;
        degrees.SetWellKnownGeogCS("WGS84");
        degrees.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        int withGeometry = 0, without = 0;
        for (const auto& tile : tiles) {
            const OGRGeometry* square = tile->GetGeometryRef();
            // A tile wholly outside stays in the layer as a feature without a geometry, so the
            // three tiles are still accounted for.
            if (square == nullptr) {
                ++without;
                continue;
            }
            ++withGeometry;
            OGREnvelope box;
            square->getEnvelope(&box);
            // Half the Mercator world's width is pi times 6,378,137, or 20,037,508.34 m; the limit
            // is that, rounded up to the next metre. The limit on Y is rounded up likewise.
            QVERIFY(box.MinX >= -20037509 && box.MaxX <= 20037509);
            QVERIFY(box.MinY >= -20048967 && box.MaxY <= 20048967);
            std::unique_ptr<OGRGeometry> carried(square->clone());
            // The cut is there for this step: each square must go over into degrees without an
            // error, and give latitudes that exist.
            QCOMPARE(carried->transformTo(&degrees), OGRERR_NONE);
            carried->getEnvelope(&box);
            QVERIFY2(box.MinY >= -90 && box.MaxY <= 90, qPrintable(QString::number(box.MinY)));
        }
        QCOMPARE(withGeometry, 2);
        QCOMPARE(without, 1);
        // The layer's extent has to follow the cut squares too. Taken from the uncut tiles, it
        // would run past 30,000 km.
        OGREnvelope extent;
        QCOMPARE(tiles.GetExtent(&extent, TRUE), OGRERR_NONE);
        QVERIFY(extent.MaxX <= 20037509 && extent.MinY >= -20048967);
    }

    void identifiesOnlyMapFolders_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("opens");
        QTest::newRow("a map folder") << "map" << true;
        QTest::newRow("an empty folder") << "empty" << false;
        QTest::newRow("map/ without an index") << "no index" << false;
        QTest::newRow("map/whole is a folder") << "index folder" << false;
        QTest::newRow("the index file itself") << "index file" << false;
    }
    void identifiesOnlyMapFolders() {
        QFETCH(QString, setup);
        QFETCH(bool, opens);
        QTemporaryDir scratch;
        std::string folder = scratch.filePath("f").toStdString();
        std::filesystem::create_directories(folder);
        if (setup == "map" || setup == "index file") {
            WriteSmallMap(folder, false);
        } else if (setup == "no index") {
            std::filesystem::create_directories(folder + "/map");
        } else if (setup == "index folder") {
            std::filesystem::create_directories(folder + "/map/whole");
        }
        // The map itself is sound here; what must be refused is the path to its index in place of
        // the folder.
        if (setup == "index file") {
            folder += "/map/whole";
        }
        // Takes in whatever GDAL says about the refused folders, so it does not clutter the test's
        // output; the messages are not checked.
        TGdalMessages messages;
        TDataset dataset = OpenVector(folder, true);
        QCOMPARE(dataset != nullptr, opens);
    }

    // The lines a stored walk draws: out and back becomes the line, a ring
    // stays a ring, a branching group its branches, each vertex once.
    void drawnLinesOfWalks_data() {
        QTest::addColumn<QString>("walk");      // points "x,y x,y ...", closed by the last
        QTest::addColumn<QStringList>("lines"); // the same form, one a line
        // The walk closes from its last point to its first. Here the edges 0,0 to 1,0 and 1,0 to
        // 2,1 are each walked twice, once in each direction, and are drawn once. In the ring
        // below, the three edges are walked once each, so the first point returns at the end.
        QTest::newRow("a line out and back") << "0,0 1,0 2,1 1,0" << QStringList{"0,0 1,0 2,1"};
        QTest::newRow("two points") << "0,0 5,5" << QStringList{"0,0 5,5"};
        QTest::newRow("a ring once round") << "0,0 4,0 4,4" << QStringList{"0,0 4,0 4,4 0,0"};
        QTest::newRow("a star of three branches")
            << "0,0 1,0 0,0 0,1 0,0 -1,0" << QStringList{"0,0 1,0", "0,0 0,1", "0,0 -1,0"};
        QTest::newRow("a ring with a spur out and back")
            << "0,0 9,9 0,0 4,0 4,4" << QStringList{"0,0 9,9", "0,0 4,0 4,4 0,0"};
        QTest::newRow("a point repeated draws no edge of its own")
            << "0,0 0,0 3,0" << QStringList{"0,0 3,0"};
        // With no edge of any length there would be nothing to draw; the place is kept as a line
        // of two equal points instead of being lost.
        QTest::newRow("one place") << "2,2 2,2" << QStringList{"2,2 2,2"};
    }

    void drawnLinesOfWalks() {
        QFETCH(QString, walk);
        QFETCH(QStringList, lines);
        // Reads the form used in the table, "x,y x,y". The numbers are small and whole, so
        // printing them back below gives the same text and the lines can be compared as strings.
        const auto pointsOf = [](const QString& text) {
            std::vector<TOutputPoint> points;
            for (const QString& pair : text.split(' ')) {
                points.push_back(
                    {pair.section(',', 0, 0).toDouble(), pair.section(',', 1).toDouble()});
            }
            return points;
        };
        QStringList drawn;
        for (const std::vector<TOutputPoint>& line : DrawnLines(pointsOf(walk))) {
            QStringList points;
            for (const TOutputPoint& p : line) {
                points << QString("%1,%2").arg(p.X).arg(p.Y);
            }
            drawn << points.join(' ');
        }
        QCOMPARE(drawn, lines);
    }

    void coordinatesFollowTheFrame_data() {
        QTest::addColumn<bool>("withFrame");
        QTest::addColumn<bool>("walks"); // the open option WALKS=YES
        QTest::newRow("with a frame: projected") << true << false;
        QTest::newRow("without: map units, Y growing north, no SRS") << false << false;
        QTest::newRow("the stored walks") << true << true;
    }
    void coordinatesFollowTheFrame() {
        QFETCH(bool, withFrame);
        QFETCH(bool, walks);
        QTemporaryDir scratch;
        const std::string folder = scratch.filePath("small").toStdString();
        WriteSmallMap(folder, withFrame);
        TDataset dataset =
            OpenVector(folder, true, nullptr,
                       walks ? std::vector<std::string>{"WALKS=YES"} : std::vector<std::string>{});
        QVERIFY(dataset);
        OGRLayer* paths = dataset->GetLayerByName("paths");
        QCOMPARE(paths->GetSpatialRef() != nullptr, withFrame);
        // The path of the negative tile's cell (5, 7): its file order is
        // reversed and the line is closed.
        const GIntBig id = 2 * 16384 + 5 * 128 + 7;
        // An id is the tile's number times 16,384 plus column times 128 plus row. Tile 2, column
        // 5, row 7 gives 32,768 + 640 + 7 = 33,415.
        std::unique_ptr<OGRFeature> feature(paths->GetFeature(id));
        QVERIFY(feature);
        QCOMPARE(feature->GetFieldAsInteger("points"), 3);
        // A ring, walked once round: the line it draws is the walk itself.
        const OGRGeometry* geometry = feature->GetGeometryRef();
        // By default a path comes as the lines it draws, a multilinestring; with WALKS=YES as the
        // one stored walk, a linestring. For this ring both hold the same points, so the checks
        // below serve either case.
        QCOMPARE(wkbFlatten(geometry->getGeometryType()),
                 walks ? wkbLineString : wkbMultiLineString);
        QCOMPARE(walks ? 1 : geometry->toMultiLineString()->getNumGeometries(), 1);
        const OGRLineString* line =
            walks ? geometry->toLineString() : geometry->toMultiLineString()->getGeometryRef(0);
        // Three stored points, and the first one read once more to close the ring.
        QCOMPARE(line->getNumPoints(), 4);
        const double mapX[] = {-TileSpan + 5 * CellSpan + 40, -TileSpan + 5 * CellSpan + 90,
                               -TileSpan + 5 * CellSpan + 10, -TileSpan + 5 * CellSpan + 40};
        const double mapY[] = {-TileSpan + 7 * CellSpan + 200, -TileSpan + 7 * CellSpan + 30,
                               -TileSpan + 7 * CellSpan + 20, -TileSpan + 7 * CellSpan + 200};
        for (int k = 0; k < 4; ++k) {
            // With a TileSpan of 32,768 and a CellSpan of 256, the first point is at map (-31,448,
            // -30,776). The frame turns that into (-313,480, 312,760); without one it is (-31,448,
            // 30,776), as just the sign of Y changes.
            QCOMPARE(line->getX(k), withFrame ? 1000 + 10 * mapX[k] : mapX[k]);
            QCOMPARE(line->getY(k), withFrame ? 5000 - 10 * mapY[k] : -mapY[k]);
        }
        // The lone point of cell (6, 7) is found under the same numbering in the points layer.
        std::unique_ptr<OGRFeature> point(
            dataset->GetLayerByName("points")->GetFeature(2 * 16384 + 6 * 128 + 7));
        QVERIFY(point);
        QCOMPARE(point->GetFieldAsInteger("column"), 6);
    }

    void countsAndFiltersAgreeWithReading_data() {
        QTest::addColumn<bool>("withFrame");
        QTest::newRow("projected") << true;
        QTest::newRow("map units, Y growing north") << false;
    }
    void countsAndFiltersAgreeWithReading() {
        QFETCH(bool, withFrame);
        QTemporaryDir scratch;
        const std::string folder = scratch.filePath("small").toStdString();
        WriteSmallMap(folder, withFrame);
        TDataset dataset = OpenVector(folder, true);
        QVERIFY(dataset);
        for (const char* name : {"tiles", "paths", "points"}) {
            OGRLayer& layer = *dataset->GetLayerByName(name);
            const std::set<GIntBig> all = FeatureIds(layer);
            QVERIFY(!all.empty());
            QCOMPARE(layer.GetFeatureCount(TRUE), static_cast<GIntBig>(all.size()));
            OGREnvelope whole;
            QCOMPARE(layer.GetExtent(&whole, TRUE), OGRERR_NONE);
            // The exact extent is the envelope of what a read gives.
            OGREnvelope read;
            for (const auto& feature : layer) {
                OGREnvelope box;
                feature->GetGeometryRef()->getEnvelope(&box);
                // A new envelope is empty and takes over the first box merged into it, so no
                // starting value distorts the result.
                read.Merge(box);
            }
            QCOMPARE(whole.MinX, read.MinX);
            QCOMPARE(whole.MinY, read.MinY);
            QCOMPARE(whole.MaxX, read.MaxX);
            QCOMPARE(whole.MaxY, read.MaxY);
            // A quarter of the map: what a filtered read gives is exactly
            // what intersects the box in a full read.
            const double midX = (whole.MinX + whole.MaxX) / 2, midY = (whole.MinY + whole.MaxY) / 2;
            // The box is the quarter with the low X and the high Y. As it differs in both axes
            // from the whole, a filter that mixed up the axes or the direction of Y would pick
            // other features.
            layer.SetSpatialFilterRect(whole.MinX, midY, midX, whole.MaxY);
            const std::set<GIntBig> filtered = FeatureIds(layer);
            // The filter geometry belongs to the layer, which drops it when the filter is cleared
            // on the next line, so a copy is taken first. The clearing itself lets the loop below
            // see the whole layer again.
            std::unique_ptr<OGRGeometry> quarter(layer.GetSpatialFilter()->clone());
            layer.SetSpatialFilter(nullptr);
            std::set<GIntBig> expected;
            for (const auto& feature : layer) {
                if (feature->GetGeometryRef()->Intersects(quarter.get())) {
                    expected.insert(feature->GetFID());
                }
            }
            QVERIFY2(filtered == expected, name);
            // The filter must have left something out. If all features met the box, a filter that
            // did nothing would pass the check above.
            QVERIFY2(filtered.size() < all.size(), name);
        }
    }

    void damagedTilesAreLeftOutWithAWarning_data() {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("reason");
        QTest::newRow("point file cut short") << "cut"
                                              << "fewer points than its grid asks";
        QTest::newRow("point file missing") << "missing"
                                            << "point file is missing";
        QTest::newRow("point file of 3 bytes") << "tiny"
                                               << "point file is too short";
    }
    void damagedTilesAreLeftOutWithAWarning() {
        QFETCH(QString, damage);
        QFETCH(QString, reason);
        QTemporaryDir scratch;
        const std::string folder = scratch.filePath("small").toStdString();
        WriteSmallMap(folder, true);
        // The second synthetic tile, number 1. The synthetic tile before it and the negative one
        // after it stay whole.
        const std::string points = folder + "/map/t1_0" + PointFileSuffix;
        if (damage == "cut") {
            // The grid file keeps its counts, so it now asks for more points than the halved file
            // holds.
            std::filesystem::resize_file(points, std::filesystem::file_size(points) / 2);
        } else if (damage == "missing") {
            std::filesystem::remove(points);
        } else {
            // A point file begins with 8 bytes of header, so 3 bytes do not even reach the first
            // record.
            std::filesystem::resize_file(points, 3);
        }
        TGdalMessages messages;
        TDataset dataset = OpenVector(folder, true);
        QVERIFY(dataset);
        OGRLayer& paths = *dataset->GetLayerByName("paths");
        const std::set<GIntBig> ids = FeatureIds(paths);
        QCOMPARE(paths.GetFeatureCount(TRUE), static_cast<GIntBig>(ids.size()));
        // The other tiles are all there; none of the damaged one.
        bool otherTiles = false;
        for (GIntBig id : ids) {
            // Dividing an id by 16,384 drops the cell and leaves the tile's number.
            QVERIFY(id / 16384 != 1);
            otherTiles = otherTiles || id / 16384 == 0;
        }
        QVERIFY(otherTiles);
        // The layer has been read through and counted by now, yet the tile may be reported just
        // once.
        QCOMPARE(messages.Warnings.size(), 1);
        QVERIFY2(messages.Warnings[0].contains("\"t1_0\"") && messages.Warnings[0].contains(reason),
                 qPrintable(messages.Warnings[0]));
        // The tiles layer still lists it, with its state.
        std::unique_ptr<OGRFeature> tile(dataset->GetLayerByName("tiles")->GetFeature(1));
        QVERIFY(tile);
        QCOMPARE(tile->GetFieldAsInteger("problem"), 1);
    }

    void openFailsClearly_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("message");
        QTest::newRow("another key") << "other key"
                                     << "does not fit this map";
        QTest::newRow("no key") << "no key"
                                << "There is no key";
        QTest::newRow("a frame without a unit") << "bad frame"
                                                << "has no entry \"unit\"";
        QTest::newRow("a key file without the key") << "empty key file"
                                                    << "no entry MasterKey";
    }
    void openFailsClearly() {
        QFETCH(QString, setup);
        QFETCH(QString, message);
        QTemporaryDir scratch;
        const std::string folder = scratch.filePath("small").toStdString();
        WriteSmallMap(folder, true);
        const char* keyFile = nullptr;
        // Declared out here because keyFile points into this string and is used after the branches
        // have ended.
        const std::string otherFile = scratch.filePath("other.ini").toStdString();
        if (setup == "other key") {
            // The key is well formed, so reading the settings succeeds; the open has to notice
            // that it does not match the map's files.
            WriteSettingsFile(folder, TMasterKey{9, 8, 7, 6, 5, 4, 3, 2});
        } else if (setup == "no key") {
            std::filesystem::remove(folder + "/" + SettingsFileName);
        } else if (setup == "bad frame") {
            WriteFileText(folder + "/" + FrameFileName, "origin_x = 0\norigin_y = 0\n");
        } else {
            WriteFileText(otherFile, "[map]\n");
            // The folder still has its own settings with the right key. The open must fail all the
            // same: a key file that was named is not quietly passed over for the folder's key.
            keyFile = otherFile.c_str();
        }
        TGdalMessages messages;
        TDataset dataset = OpenVector(folder, true, keyFile);
        QVERIFY(!dataset);
        QVERIFY2(messages.Failures.join("\n").contains(message),
                 qPrintable(messages.Failures.join("\n")));
        // An error message may say what is wrong with a key but must not quote the map's own.
        QVERIFY(!messages.Failures.join("\n").contains(QString::fromStdString(MasterKeyText(Key))));
    }

    void keyFileOptionOpensAMapWithoutItsSettings() {
        QTemporaryDir scratch;
        const std::string folder = scratch.filePath("small").toStdString();
        WriteSmallMap(folder, true);
        const std::string elsewhere = scratch.filePath("key.ini").toStdString();
        // Moves the settings out of the folder, so the key can come from KEY_FILE alone.
        std::filesystem::rename(folder + "/" + SettingsFileName, elsewhere);
        TDataset dataset = OpenVector(folder, true, elsewhere.c_str());
        QVERIFY(dataset);
        // Opening alone does not look at the points, so a forced count is asked for, which goes
        // through the point files.
        QVERIFY(dataset->GetLayerByName("paths")->GetFeatureCount(TRUE) > 100);
    }
};

// Supplies main with an application object that needs no display, so the tests run on a machine
// without a screen. The include after it brings in the code Qt's moc generates for the class, as
// Q_OBJECT in a source file requires.
QTEST_GUILESS_MAIN(TestGdalDriver)
#include "tst_gdal.moc"
