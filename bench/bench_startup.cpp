// maprender's cost as a whole process: drawing a one-tile map against
// mapcheck reading the same map, both started afresh each run. What a
// script that draws many small views pays is mostly start-up: the shared
// libraries loaded and the catalogue read, which both programs share, and
// whatever else a render links.
#include "bench/BenchSupport.h"
#include "mapwrite/MapWriter.h"

#include <QProcess>
#include <QStringList>

#include <cstdlib>

using namespace mapview;
using namespace mapview::bench;

namespace {

void Run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        std::fprintf(stderr, "bench_startup: %s failed: %s\n", qPrintable(program),
                     process.readAllStandardError().constData());
        std::exit(1);
    }
}

} // namespace

int main() {
    TBenchFolder folder;
    const std::string map = (folder.Path / "one-tile").string();
    const TMasterKey key = {3, 1, 4, 1, 5, 9, 2, 6};
    WriteMapFolder(map, SyntheticMap(1, 1, 7), key);
    WriteSettingsFile(map, key);
    const QString image = QString::fromStdString((folder.Path / "view.png").string());
    const QString mapFolder = QString::fromStdString(map);

    const auto check = [&] { Run(MAPCHECK_PATH, {mapFolder}); };
    const auto render = [&] {
        Run(MAPRENDER_PATH, {"--map", mapFolder, "--size", "256x256", "--out", image});
    };
    const TMedianPair pair = MedianPair(21, check, render);
    Detail("one-tile map: mapcheck %.1f ms, maprender %.1f ms (medians of 21 pairs)\n",
           pair.BaselineMs, pair.MeasuredMs);
    const bool met = Report("maprender / mapcheck, one tile, whole processes", pair.Ratio, 3.0);
    return met ? 0 : 1;
}
