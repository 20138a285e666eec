// Whether a map built by mapmake shows what its source holds, measured
// without mapmake's own path code: for each view, GDAL rasterizes the
// source's lines (all touched) on exactly the pixel grid the renderer uses,
// and the renderer draws the built map. Recall is the share of the source's
// line pixels that the map draws within one pixel; precision the share of
// drawn pixels with a source line pixel within one pixel.
//
// Maps: the demo (Natural Earth 1:50m countries) and Natural Earth 1:10m
// countries at the demo's frame, both built by scripts/make-demo. Also
// timed here: both builds and their peak memory, the viewer's start-up load
// of the 1:10m map, and the whole-world redraw of the demo.
//
//   bench_fidelity [DEMO_FOLDER TEN_M_FOLDER]
//
// With two folders it measures those maps instead of building them.
#include "bench/BenchSupport.h"
#include "mapwrite/MapWriter.h"
#include "storage/MapKeySetting.h"
#include "view/FixedSizeView.h"

#include <QGuiApplication>

#include <gdal.h>
#include <gdal_alg.h>
#include <gdal_priv.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

using namespace mapview;
using namespace mapview::bench;

namespace {

// The demo's frame (scripts/make-demo): EPSG:4087, 500 m per map unit, map
// (0, 0) at 180 degrees west, 84 north.
constexpr double UnitMetres = 500;
constexpr double OriginLon = -180;
constexpr double OriginLat = 84;

// The whole-world redraw of the demo at scale 150 in the viewer's start-up
// image area, as a multiple of a reference drawing timed in the same run
// (the synthetic 16 x 8 tile map of bench_redraw, whole): this machine's
// speed varies by half from one run to the next, the ratio much less. For
// the lossy builder's demo map the ratio was 0.343 to 0.344 (three runs,
// 2026-12-15, the map rebuilt with that builder, the last before cells kept
// every group, drawn by the renderer that settles a zoomed-out cell by its
// box, each side's best over three loads; 0.331 to 0.334 from one load, and
// with the renderer before boxes 0.118 to 0.125); the goal allows 1.5 times
// that. A change of the renderer changes both drawings, and so this figure:
// measure it again then.
constexpr double LossyDemoRedrawRatio = 0.343;

constexpr double RecallGoal = 0.98;
constexpr double PrecisionGoal = 0.99;

struct TBuild {
    bool Ok = false;
    double Seconds = 0;
    double PeakMb = 0;
};

// Runs scripts/make-demo FOLDER SCALE --quiet with this build's mapmake.
TBuild MakeDemo(const std::string& folder, const char* scale) {
    setenv("MAPMAKE", MAPMAKE_PATH, 1);
    const char* argv[] = {MAKE_DEMO_PATH, folder.c_str(), scale, "--quiet", nullptr};
    TBuild build;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, MAKE_DEMO_PATH, nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0) {
        return build;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        return build;
    }
    build.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    build.PeakMb = usage.ru_maxrss / 1024.0; // the script execs mapmake: this is mapmake's
    build.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return build;
}

TBuild BestBuild(const std::string& folder, const char* scale, int runs) {
    TBuild best;
    best.Seconds = 1e300;
    for (int run = 0; run < runs; ++run) {
        std::filesystem::remove_all(folder);
        const TBuild build = MakeDemo(folder, scale);
        if (!build.Ok) {
            return build;
        }
        best.Ok = true;
        best.Seconds = std::min(best.Seconds, build.Seconds);
        best.PeakMb = std::max(best.PeakMb, build.PeakMb);
    }
    return best;
}

std::string DemoData(const char* scale) {
    const std::string command = std::string(DEMO_DATA_PATH) + " " + scale;
    FILE* pipe = popen(command.c_str(), "r");
    char line[4096] = {0};
    if (pipe == nullptr || std::fgets(line, sizeof line, pipe) == nullptr) {
        if (pipe) {
            pclose(pipe);
        }
        return {};
    }
    pclose(pipe);
    std::string path = line;
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) {
        path.pop_back();
    }
    // The script answers relative to the source tree.
    return std::filesystem::path(path).is_absolute() ? path : std::string(SOURCE_DIR) + "/" + path;
}

// The source's outlines in EPSG:4087, as a layer of line strings held in
// memory, ready to be rasterized for any view.
class TSourceLines {
public:
    explicit TSourceLines(const std::string& path) {
        GDALDatasetUniquePtr source(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR));
        if (!source || !source->GetLayerByName("countries")) {
            throw std::runtime_error("cannot read " + path);
        }
        OGRLayer& countries = *source->GetLayerByName("countries");
        OGRSpatialReference geographic;
        geographic.SetWellKnownGeogCS("WGS84");
        geographic.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        Target.importFromEPSG(4087);
        Target.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        std::unique_ptr<OGRCoordinateTransformation> toTarget(
            OGRCreateCoordinateTransformation(&geographic, &Target));
        double x = OriginLon, y = OriginLat;
        toTarget->Transform(1, &x, &y);
        FrameX = x;
        FrameY = y;

        GDALDriver* memory = GetGDALDriverManager()->GetDriverByName("Memory");
        Lines.reset(memory->Create("lines", 0, 0, 0, GDT_Unknown, nullptr));
        Layer = Lines->CreateLayer("lines", &Target, wkbLineString, nullptr);
        countries.ResetReading();
        for (auto& feature : countries) {
            const OGRGeometry* geometry = feature->GetGeometryRef();
            if (geometry == nullptr) {
                continue;
            }
            AddOutlines(*geometry, *toTarget);
        }
    }

    double FrameX = 0; // projected coordinates of map (0, 0)
    double FrameY = 0;

    // The source's line pixels (1) on the renderer's pixel grid for a view:
    // pixel (c, r) is centred on map (originX + c * scale, originY + r * scale).
    std::vector<std::uint8_t> Rasterize(int width, int height, int scale, int originX,
                                        int originY) {
        GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
        GDALDatasetUniquePtr raster(mem->Create("", width, height, 1, GDT_Byte, nullptr));
        const double pixel = UnitMetres * scale;
        double transform[6] = {FrameX + UnitMetres * (originX - 0.5 * scale), pixel, 0,
                               FrameY - UnitMetres * (originY - 0.5 * scale), 0,     -pixel};
        raster->SetGeoTransform(transform);
        raster->SetSpatialRef(&Target);
        int band = 1;
        double burn = 1;
        OGRLayerH layer = OGRLayer::ToHandle(Layer);
        char* options[] = {const_cast<char*>("ALL_TOUCHED=TRUE"), nullptr};
        if (GDALRasterizeLayers(GDALDataset::ToHandle(raster.get()), 1, &band, 1, &layer, nullptr,
                                nullptr, &burn, options, nullptr, nullptr) != CE_None) {
            throw std::runtime_error("rasterizing failed");
        }
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height);
        if (raster->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, width, height, pixels.data(), width,
                                               height, GDT_Byte, 0, 0, nullptr) != CE_None) {
            throw std::runtime_error("reading the raster failed");
        }
        return pixels;
    }

private:
    void AddLine(OGRLineString& line, OGRCoordinateTransformation& toTarget) {
        if (line.getNumPoints() < 2) {
            return;
        }
        if (line.transform(&toTarget) != OGRERR_NONE) {
            throw std::runtime_error("cannot project the source");
        }
        OGRFeature feature(Layer->GetLayerDefn());
        feature.SetGeometry(&line);
        if (Layer->CreateFeature(&feature) != OGRERR_NONE) {
            throw std::runtime_error("cannot hold the source's lines in memory");
        }
    }

    // A ring's outline in the target projection. A segment spanning more
    // than half the globe in longitude crosses the 180th meridian, which a
    // flat map of the world cannot draw: the ring is broken there.
    void AddOutline(const OGRLinearRing& ring, OGRCoordinateTransformation& toTarget) {
        OGRLineString line;
        for (int k = 0; k < ring.getNumPoints(); ++k) {
            if (k > 0 && std::abs(ring.getX(k) - ring.getX(k - 1)) > 180) {
                AddLine(line, toTarget);
                line.empty();
            }
            line.addPoint(ring.getX(k), ring.getY(k));
        }
        AddLine(line, toTarget);
    }

    void AddOutlines(const OGRGeometry& geometry, OGRCoordinateTransformation& toTarget) {
        switch (wkbFlatten(geometry.getGeometryType())) {
        case wkbPolygon:
            for (const OGRLinearRing* ring : *geometry.toPolygon()) {
                AddOutline(*ring, toTarget);
            }
            break;
        case wkbMultiPolygon:
        case wkbGeometryCollection:
            for (const OGRGeometry* member : *geometry.toGeometryCollection()) {
                AddOutlines(*member, toTarget);
            }
            break;
        default:
            break;
        }
    }

    OGRSpatialReference Target;
    GDALDatasetUniquePtr Lines;
    OGRLayer* Layer = nullptr;
};

// A map folder loaded as the viewer loads it.
class TBuiltMap {
public:
    TBuiltMap(const std::string& folder, int width, int height) {
        const auto here = std::filesystem::current_path();
        std::filesystem::current_path(folder);
        View = std::make_unique<TFixedSizeView>(width, height, ReadMasterKeySetting());
        View->LoadMapIndex();
        std::filesystem::current_path(here);
        Folder = folder;
    }

    const QImage& Draw(int scale, int originX, int originY) {
        const auto here = std::filesystem::current_path();
        std::filesystem::current_path(Folder);
        View->SetView(scale, originX, originY);
        View->DrawMap();
        std::filesystem::current_path(here);
        return View->SurfaceImage();
    }

    std::unique_ptr<TFixedSizeView> View;
    std::string Folder;
};

struct TView {
    const char* Name;
    int Scale;
    int OriginX;
    int OriginY;
};

// One degree is 222.64 map units in the demo's frame: map x = (lon + 180) *
// 222.64, map y = (84 - lat) * 222.64.
const TView Views[] = {
    {"Denmark, scale 2", 2, 41745, 5789},
    {"Aegean, scale 2", 2, 44973, 9640},
    {"Norway's west coast, scale 1", 1, 41077, 4787},
    {"Stockholm archipelago, scale 1", 1, 44083, 5121},
    {"Canadian Arctic, scale 10", 10, 15585, 891},
    {"Philippines, scale 5", 5, 66124, 14360},
    {"Chilean fjords, scale 5", 5, 22264, 28053},
    {"Denmark, edges through cells, 1", 1, 41999 + 131, 6017 + 77},
    {"Aegean, edges through cells, 3", 3, 45301 + 99, 9801 + 201},
};
constexpr int ViewWidth = 800;
constexpr int ViewHeight = 600;

struct TFidelity {
    double Recall = 0;
    double Precision = 0;
    std::size_t SourcePixels = 0;
    std::size_t DrawnPixels = 0;
};

TFidelity Compare(const std::vector<std::uint8_t>& source, const QImage& drawn) {
    const int w = drawn.width();
    const int h = drawn.height();
    std::vector<std::uint8_t> ink(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(drawn.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            ink[static_cast<std::size_t>(y) * w + x] = (row[x] & 0xFFFFFF) != 0xFFFFFF;
        }
    }
    const auto near = [w, h](const std::vector<std::uint8_t>& mask, int x, int y) {
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const int nx = x + dx, ny = y + dy;
                if (nx >= 0 && ny >= 0 && nx < w && ny < h &&
                    mask[static_cast<std::size_t>(ny) * w + nx]) {
                    return true;
                }
            }
        }
        return false;
    };
    TFidelity result;
    std::size_t recalled = 0, precise = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::size_t k = static_cast<std::size_t>(y) * w + x;
            if (source[k]) {
                ++result.SourcePixels;
                recalled += near(ink, x, y) ? 1 : 0;
            }
            if (ink[k]) {
                ++result.DrawnPixels;
                precise += near(source, x, y) ? 1 : 0;
            }
        }
    }
    result.Recall = result.SourcePixels ? double(recalled) / result.SourcePixels : 1;
    result.Precision = result.DrawnPixels ? double(precise) / result.DrawnPixels : 1;
    return result;
}

// With FIDELITY_IMAGES set to a folder, each view is saved there as a
// picture: the map as drawn, and in light blue the source's line pixels
// that the map leaves white.
void SaveComparison(const char* mapName, const TView& view, const std::vector<std::uint8_t>& source,
                    const QImage& drawn) {
    const QByteArray folder = qgetenv("FIDELITY_IMAGES");
    if (folder.isEmpty()) {
        return;
    }
    QImage picture = drawn.copy();
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const bool inSource = source[static_cast<std::size_t>(y) * picture.width() + x];
            const bool inked = (picture.pixel(x, y) & 0xFFFFFF) != 0xFFFFFF;
            if (inSource && !inked) {
                picture.setPixel(x, y, qRgb(190, 190, 255));
            }
        }
    }
    const QString name = QString("%1/%2 %3.png").arg(folder, mapName, view.Name);
    picture.save(name);
}

bool MeasureFidelity(const char* mapName, const std::string& folder, const std::string& data) {
    TSourceLines source(data);
    TBuiltMap map(folder, ViewWidth, ViewHeight);
    bool met = true;
    for (const TView& view : Views) {
        const std::vector<std::uint8_t> lines =
            source.Rasterize(ViewWidth, ViewHeight, view.Scale, view.OriginX, view.OriginY);
        const QImage& drawn = map.Draw(view.Scale, view.OriginX, view.OriginY);
        const TFidelity f = Compare(lines, drawn);
        SaveComparison(mapName, view, lines, drawn);
        const bool ok = f.Recall >= RecallGoal && f.Precision >= PrecisionGoal;
        met &= ok;
        std::printf("%-5s %-34s recall %.4f  precision %.4f  (%6zu source, %6zu drawn pixels)  "
                    "%s\n",
                    mapName, view.Name, f.Recall, f.Precision, f.SourcePixels, f.DrawnPixels,
                    ok ? "met" : "MISSED");
    }
    return met;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    GDALAllRegister();
    TBenchFolder scratch;
    std::string demo = (scratch.Path / "demo").string();
    std::string tenM = (scratch.Path / "10m").string();
    bool met = true;

    if (argc == 3) {
        demo = argv[1];
        tenM = argv[2];
    } else {
        // The first build also fetches the data when it is not there yet.
        if (!MakeDemo(demo, "50m").Ok) {
            std::fprintf(stderr, "bench_fidelity: the demo map could not be built\n");
            return 1;
        }
        const TBuild demoBuild = BestBuild(demo, "50m", 3);
        const TBuild tenMBuild = BestBuild(tenM, "10m", 2);
        if (!demoBuild.Ok || !tenMBuild.Ok) {
            std::fprintf(stderr, "bench_fidelity: a map could not be built\n");
            return 1;
        }
        met &= ReportFigure("demo build (best of 3)", demoBuild.Seconds, "s", 2);
        met &= ReportFigure("1:10m build (best of 2)", tenMBuild.Seconds, "s", 5);
        met &= ReportFigure("peak memory of a build", std::max(demoBuild.PeakMb, tenMBuild.PeakMb),
                            "MB", 300);
    }

    {
        const auto here = std::filesystem::current_path();
        std::filesystem::current_path(tenM);
        std::size_t tiles = 0;
        const double loadMs = BestMs(5, [&] {
            TQuillEncrypt cipher(ReadMasterKeySetting());
            TTileCatalogue catalogue;
            LoadMapIndex(catalogue, cipher);
            tiles = catalogue.size();
        });
        std::filesystem::current_path(here);
        const std::string what =
            "start-up load of the 1:10m map (" + std::to_string(tiles) + " tiles)";
        met &= ReportFigure(what.c_str(), loadMs, "ms", 50);
    }
    {
        const auto synthetic = scratch.Path / "synthetic";
        WriteMapFolder(synthetic.string(), SyntheticMap(16, 8, 2026), {});
        const int wholeScale = (16 * TileSpan + 567) / 568;
        // Where a view's points lie in memory changes its speed by up to a
        // third on this machine, so each side's best is taken over three
        // loads, all held to the end so that each lands elsewhere.
        std::vector<std::unique_ptr<TBuiltMap>> loads;
        TPairMs ms{1e300, 1e300};
        for (int load = 0; load < 3; ++load) {
            auto& map = *loads.emplace_back(std::make_unique<TBuiltMap>(demo, 568, 429));
            auto& reference =
                *loads.emplace_back(std::make_unique<TBuiltMap>(synthetic.string(), 568, 429));
            // Both on one thread, as when the lossy builder's figure was
            // taken: helper threads would speed up the larger reference
            // alone.
            reference.View->DrawThreads = 1;
            map.View->DrawThreads = 1;
            // The first drawings decipher every point file: the timed runs
            // read memory.
            map.Draw(150, 0, 0);
            reference.Draw(wholeScale, 0, 0);
            // Each drawing in its own map folder, as Draw does.
            const TPairMs turn = BestPairMs(
                10, [&] { reference.Draw(wholeScale, 0, 0); }, [&] { map.Draw(150, 0, 0); });
            ms.Baseline = std::min(ms.Baseline, turn.Baseline);
            ms.Measured = std::min(ms.Measured, turn.Measured);
        }
        Detail("whole-world redraw of the demo at scale 150: %.3f ms, reference drawing "
               "%.3f ms: ratio %.3f (the lossy builder's demo: %.3f)\n",
               ms.Measured, ms.Baseline, ms.Ratio(), LossyDemoRedrawRatio);
        met &= Report("whole-world redraw, against the lossy builder's",
                      ms.Ratio() / LossyDemoRedrawRatio, 1.5);
    }

    met &= MeasureFidelity("demo", demo, DemoData("50m"));
    met &= MeasureFidelity("1:10m", tenM, DemoData("10m"));
    std::printf("%s\n", met ? "met" : "MISSED");
    return met ? 0 : 1;
}
