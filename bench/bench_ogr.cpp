// Reading a map through the GDAL driver with GDAL's own ogr2ogr: the 1:10m
// map to GeoPackage, against ogr2ogr of the same data as GeoJSON to
// GeoPackage, in the same run. Also ogrinfo's summary (counts from the grids)
// of the same map. Figures only; the goal is that every run succeeds.
#include "bench/BenchSupport.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <cstdio>

using namespace mapview::bench;

namespace {

// Waits without a time limit, as a build or conversion may take long. With out, it hands back the
// standard output trimmed, so that a printed path can be passed on as an argument. On failure it
// prints the program's own error text.
bool Run(const QString& program, const QStringList& arguments, QByteArray* out = nullptr) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Lets the GDAL tools find the plugin that reads the map folder.
    environment.insert("GDAL_DRIVER_PATH", GDAL_PLUGIN_PATH);
    environment.insert("MAPMAKE", MAPMAKE_PATH);
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    process.waitForFinished(-1);
    if (out != nullptr) {
        *out = process.readAllStandardOutput().trimmed();
    }
    const bool ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!ok) {
        std::fprintf(stderr, "bench_ogr: %s failed: %s\n", qPrintable(program),
                     process.readAllStandardError().constData());
    }
    return ok;
}

} // namespace

int main() {
    TBenchFolder folder;
    const QString scratch = QString::fromStdString(folder.Path.string());
    const QString map = scratch + "/10m";
    const QString geojson = scratch + "/countries-10m.geojson";
    QByteArray topojson;
    // The order matters: the first command prints the path of the source data, which the third
    // converts. A failure skips the rest, as nothing could be compared.
    bool ok = Run(DEMO_DATA_PATH, {"10m"}, &topojson) &&
              Run(MAKE_DEMO_PATH, {map, "10m", "--quiet"}) &&
              Run("ogr2ogr", {"-f", "GeoJSON", geojson, QString::fromUtf8(topojson), "countries"});
    if (!ok) {
        return 1;
    }
    const auto convert = [&](const QString& input, const QString& output) {
        // ogr2ogr does not by default write over an existing GeoPackage, and the turns reuse one
        // name.
        QFile::remove(output);
        // Run stands before ok so that it still runs after an earlier failure, while ok stays
        // false.
        ok = Run("ogr2ogr", {"-f", "GPKG", output, input}) && ok;
    };
    // The GeoJSON source is the baseline and the map is what is measured, so a ratio of 2 means
    // the map took twice as long.
    const TPairMs pair = BestPairMs(
        6, [&] { convert(geojson, scratch + "/source.gpkg"); },
        [&] { convert(map, scratch + "/map.gpkg"); });
    QByteArray summary;
    const double summaryMs = BestMs(3, [&] {
        ok = Run("ogrinfo", {"-ro", "-so", "-al", map}, &summary) && ok;
    });
    QByteArray paths;
    Run("ogrinfo", {"-ro", "-so", scratch + "/map.gpkg", "paths"}, &paths);
    // The label is 15 characters long, so "Feature Count: 1234" gives 1234, cut at the line's end.
    // Without the label the count prints as "?" and ok is unchanged.
    const int count = paths.indexOf("Feature Count: ");
    Detail("1:10m map to GeoPackage with ogr2ogr: %.0f ms (%s paths); its source as "
           "GeoJSON to GeoPackage: %.0f ms; ratio %.2f\n",
           pair.Measured, count < 0 ? "?" : paths.mid(count + 15).split('\n')[0].constData(),
           pair.Baseline, pair.Ratio());
    // The verdict rests on ok alone; no time can miss a goal here.
    ReportValue("ogr2ogr -f GPKG of the 1:10m map / of its GeoJSON source", pair.Ratio(), "ratio",
                "every run succeeds", ok);
    ReportValue("ogrinfo -so -al of the 1:10m map", summaryMs, "ms", "every run succeeds", ok);
    std::printf("%s\n", ok ? "met" : "MISSED");
    return ok ? 0 : 1;
}
