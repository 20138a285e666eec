// Building the demo map with mapmake, as the run command does on its first
// run, and the viewer's start-up load of the result. Absolute goals: the
// build well under a minute, the catalogue load under a second.
#include "bench/BenchSupport.h"
#include "storage/MapKeySetting.h"
#include "storage/TileCatalogue.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <cstdio>

using namespace mapview;
using namespace mapview::bench;

namespace {

bool MakeDemo(const std::filesystem::path& output) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("MAPMAKE", MAPMAKE_PATH);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(MAKE_DEMO_PATH, {QString::fromStdString(output.string()), "--quiet"});
    process.waitForFinished(-1);
    const bool ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    std::printf("%s", process.readAllStandardOutput().constData());
    return ok;
}

} // namespace

int main() {
    TBenchFolder folder;
    // The first run also fetches the data when it is not there yet; it is
    // not timed.
    if (!MakeDemo(folder.Path / "first")) {
        std::fprintf(stderr, "bench_mapmake: the demo map could not be built\n");
        return 1;
    }
    int run = 0;
    bool ok = true;
    const double buildMs =
        BestMs(3, [&] { ok = MakeDemo(folder.Path / std::to_string(run++)) && ok; });

    std::filesystem::current_path(folder.Path / "first");
    std::size_t tileCount = 0;
    const double loadMs = BestMs(5, [&] {
        TQuillEncrypt cipher(ReadMasterKeySetting());
        TTileCatalogue tiles;
        LoadMapIndex(tiles, cipher);
        tileCount = tiles.size();
    });
    std::filesystem::current_path(folder.Path);

    Detail("demo map: %zu tiles\n", tileCount);
    bool met = ReportFigure("demo map build", buildMs / 1000, "s", 30) && ok;
    met = ReportFigure("start-up load of the demo map", loadMs, "ms", 1000) && met;
    std::printf("%s\n", met ? "met" : "MISSED");
    return met ? 0 : 1;
}
