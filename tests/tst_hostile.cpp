// Hostile inputs, each as the user would meet it: the tools run as processes
// on map folders, settings files, output targets and GIS data made to break
// them. Every case ends in its expected status and message, in bounded time
// and memory, and writes nothing where nothing belongs.
#include "storage/Errors.h"
#include "storage/MapKeySetting.h"
#include "tests/support/TestSupport.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace mapview;
using namespace mapview::test;

namespace {

const TMasterKey Key = {9, 8, 7, 6, 5, 4, 3, 2};

// What a process left, with its peak resident memory.
struct TMeasuredRun {
    int ExitCode = -1; // -1: killed, crashed or out of time
    QByteArray Out;
    QByteArray Err;
    long PeakMb = 0; // sampled every few milliseconds
};

// The high-water mark of the resident memory of process id, in MiB, or -1
// once it has ended.
long PeakMbOf(pid_t id) {
    QFile status(QString("/proc/%1/status").arg(id));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').first().toLong() / 1024;
        }
    }
    return -1;
}

// Runs program in the working folder with its output in files, ends it
// after timeoutSeconds, and measures its peak memory. The peak is sampled
// from the running process: a child's own accounting would include this
// test's memory, which it inherits until exec.
TMeasuredRun RunMeasured(const QString& program, const QStringList& arguments,
                         int timeoutSeconds = 60) {
    QTemporaryDir outputs;
    const QByteArray outPath = outputs.filePath("out").toLocal8Bit();
    const QByteArray errPath = outputs.filePath("err").toLocal8Bit();
    std::vector<QByteArray> words{program.toLocal8Bit()};
    for (const QString& a : arguments) {
        words.push_back(a.toLocal8Bit());
    }
    std::vector<char*> argv;
    for (QByteArray& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&files, 2, errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t child = 0;
    // posix_spawn returns once the program runs, so every sample is its own.
    const int spawned = posix_spawn(&child, argv[0], &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    TMeasuredRun run;
    if (spawned != 0) {
        return run;
    }
    int status = 0;
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        run.PeakMb = std::max(run.PeakMb, PeakMbOf(child));
        if (::waitpid(child, &status, WNOHANG) != 0) {
            break;
        }
        if (clock.elapsed() > timeoutSeconds * 1000) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        QThread::msleep(2);
    }
    run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    QFile out(outputs.filePath("out")), err(outputs.filePath("err"));
    if (out.open(QIODevice::ReadOnly)) {
        run.Out = out.readAll();
    }
    if (err.open(QIODevice::ReadOnly)) {
        run.Err = err.readAll();
    }
    return run;
}

QString ToolPath(const QString& tool) {
    if (tool == "maprender") {
        return MAPRENDER_PATH;
    }
    if (tool == "mapcheck") {
        return MAPCHECK_PATH;
    }
    if (tool == "mapdemo") {
        return MAPDEMO_PATH;
    }
    return MAPMAKE_PATH;
}

// A sparse file of size bytes: gigabytes that take no room on disk.
void WriteSparse(const QString& path, qint64 size) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.resize(size));
}

// Every entry below the working folder with its size and time of change,
// sorted: what a run that writes nothing leaves as it was.
QStringList FolderListing() {
    QStringList entries;
    QDirIterator it(".", QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        entries << QString("%1 %2 %3")
                       .arg(it.filePath())
                       .arg(info.isDir() ? -1 : info.size())
                       .arg(info.lastModified().toMSecsSinceEpoch());
    }
    entries.sort();
    return entries;
}

// The bytes of the file at path; empty when it cannot be read.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void WriteText(const QString& path, const QByteArray& text) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// One tile "t" at the origin holding count points in cell (0, 0).
void WriteOneTileMap(int count) {
    TTileContent tile;
    tile.Name = "t";
    for (int k = 0; k < count; ++k) {
        tile.Cells[0][0].push_back({10 + k, 10, 0});
    }
    WriteMapFolder(".", {tile}, Key);
    WriteSettingsFile(".", Key);
}

// Makes the map folder for a case by name.
void MakeCase(const QString& setup) {
    QDir().mkdir("map");
    if (setup == "index links to /dev/zero") {
        QVERIFY(QFile::link("/dev/zero", "map/whole"));
    } else if (setup == "index is a FIFO") {
        QCOMPARE(::mkfifo("map/whole", 0600), 0);
    } else if (setup.startsWith("point file is ")) { // a FIFO, a folder, /dev/zero
        WriteOneTileMap(3);
        const QString points = QString::fromStdString(PointFilePath("t"));
        QVERIFY(QFile::remove(points));
        if (setup.endsWith("FIFO")) {
            QCOMPARE(::mkfifo(QFile::encodeName(points).constData(), 0600), 0);
        } else if (setup.endsWith("folder")) {
            QVERIFY(QDir().mkdir(points));
        } else {
            QVERIFY(QFile::link("/dev/zero", points));
        }
    } else if (setup == "index links to /dev/null") {
        QVERIFY(QFile::link("/dev/null", "map/whole"));
    } else if (setup == "empty index") {
        WriteText("map/whole", "");
    } else if (setup == "index ends at once") {
        WriteText("map/whole", "\x1a"
                               "0,0,t\n");
    } else if (setup == "grid of 8 bytes") {
        WriteOneTileMap(0);
        WriteText(QString::fromStdString(GridFilePath("t")), QByteArray(8, '\1'));
    } else if (setup == "X field of 5 MB") {
        WriteText("map/whole", QByteArray(5 << 20, '7') + ",0,t\n");
    } else if (setup == "settings in UTF-16") {
        WriteOneTileMap(1);
        QByteArray text("\xFF\xFE");
        for (const char c : QByteArray("[map]\nMasterKey=0908070605040302\n")) {
            text += c;
            text += '\0';
        }
        WriteText("mapview.ini", text);
    } else if (setup == "settings is a folder") {
        WriteOneTileMap(1);
        QFile::remove("mapview.ini");
        QDir().mkdir("mapview.ini");
    } else if (setup == "index of 300 MB without a line end") {
        QDir().mkdir("map");
        WriteSparse("map/whole", 300ll << 20);
    } else if (setup == "settings of 1.2 GB") {
        WriteOneTileMap(1);
        WriteSparse("mapview.ini", 1200ll << 20);
    } else if (setup == "40,000 lines naming no files") {
        QByteArray index;
        for (int k = 0; k < 40000; ++k) {
            index += "0,0,none" + QByteArray::number(k) + "\n";
        }
        WriteText("map/whole", index);
    } else if (setup == "grid of 3 GB") {
        WriteOneTileMap(1);
        WriteSparse(QString::fromStdString(GridFilePath("t")), 3ll << 30);
    } else if (setup == "point file of 3 GB") {
        WriteOneTileMap(3);
        WriteSparse(QString::fromStdString(PointFilePath("t")), 3ll << 30);
    } else if (setup == "twenty lines naming one 300 MB point file") {
        WriteOneTileMap(3);
        WriteSparse(QString::fromStdString(PointFilePath("t")), 300ll << 20);
        QByteArray index;
        for (int k = 0; k < 20; ++k) {
            index += "0,0,t\n";
        }
        WriteText("map/whole", index);
    } else {
        QFAIL("unknown case");
    }
}

} // namespace

class TestHostile : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // Under the sanitizers, an allocation that cannot be had fails as it
        // would without them, instead of ending the program with a report.
        qputenv("ASAN_OPTIONS", "allocator_may_return_null=1");
    }

    // Map folders and settings files: the expected status and message, in
    // bounded time. Files that are not what they should be are refused
    // rather than read forever or taken for something else.
    void mapFolders_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("tool");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message"); // in standard output or error

        QTest::newRow("render: index links to /dev/zero")
            << "index links to /dev/zero"
            << "maprender" << 1 << "Not a regular file";
        QTest::newRow("check: index links to /dev/zero") << "index links to /dev/zero"
                                                         << "mapcheck" << 1 << "Not a regular file";
        QTest::newRow("render: index is a FIFO") << "index is a FIFO"
                                                 << "maprender" << 1 << "Not a regular file";
        QTest::newRow("check: index is a FIFO") << "index is a FIFO"
                                                << "mapcheck" << 1 << "Not a regular file";
        // A map file that is no regular file is said to be one, not missing.
        QTest::newRow("check: point file is a FIFO") << "point file is a FIFO"
                                                     << "mapcheck" << 1 << "not a regular file";
        QTest::newRow("check: point file is a folder") << "point file is a folder"
                                                       << "mapcheck" << 1 << "not a regular file";
        QTest::newRow("check: point file is /dev/zero") << "point file is /dev/zero"
                                                        << "mapcheck" << 1 << "not a regular file";
        QTest::newRow("render: point file is a FIFO") << "point file is a FIFO"
                                                      << "maprender" << 0 << "";
        QTest::newRow("check: index links to /dev/null") << "index links to /dev/null"
                                                         << "mapcheck" << 1 << "Not a regular file";
        QTest::newRow("check: empty index") << "empty index"
                                            << "mapcheck" << 1 << "the index lists no tiles";
        QTest::newRow("check: index ends at once") << "index ends at once"
                                                   << "mapcheck" << 1 << "the index lists no tiles";
        QTest::newRow("check: grid of 8 bytes") << "grid of 8 bytes"
                                                << "mapcheck" << 1 << "grid present, 0 bytes";
        QTest::newRow("render: X field of 5 MB") << "X field of 5 MB"
                                                 << "maprender" << 1
                                                 << QString::fromUtf8("7\xE2\x80\xA6"
                                                                      "7"); // cut in the middle
        QTest::newRow("render: settings in UTF-16") << "settings in UTF-16"
                                                    << "maprender" << 1 << "is not a text file";
        QTest::newRow("render: settings is a folder")
            << "settings is a folder"
            << "maprender" << 1 << "is not a regular file";
        QTest::newRow("check: settings is a folder") << "settings is a folder"
                                                     << "mapcheck" << 2 << "is not a regular file";
    }

    void mapFolders() {
        QFETCH(QString, setup);
        QFETCH(QString, tool);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        TScratchFolder folder;
        MakeCase(setup);
        const QStringList before = FolderListing();
        const TMeasuredRun run = RunMeasured(ToolPath(tool), {}, 30);
        const QString output = QString::fromUtf8(run.Out + run.Err);
        QVERIFY2(run.ExitCode == exitCode, qPrintable(output));
        QVERIFY2(output.contains(message), qPrintable(output.left(1000)));
        // A field of megabytes cannot flood a terminal: messages show map
        // texts whole only up to a bound no real path or number reaches.
        QVERIFY2(output.size() < 2 * int(LongestMessageText), "a message of sane length");
        // Neither tool writes anything but maprender's image, and that only
        // on success (its default map.png), nor changes the map it read.
        QStringList after = FolderListing();
        if (tool == "maprender" && run.ExitCode == 0) {
            QCOMPARE(after.removeIf([](const QString& e) { return e.startsWith("./map.png "); }),
                     1);
        }
        QCOMPARE(after, before);
    }

    // Memory follows what is on disk, not what a file's size or the index
    // claims: sparse gigabytes and tens of thousands of empty lines cost
    // little. (Peak figures include the sanitizers' own memory. 40,000 lines
    // are enough: 16 KB held per line would show as 640 MB; bench_hostile
    // runs 400,000.)
    void memoryStaysBounded_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("tool");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("peakMb");

        QTest::newRow("render: settings of 1.2 GB")
            << "settings of 1.2 GB"
            << "maprender" << 1 << "is larger than 64 KB" << 400;
        QTest::newRow("check: settings of 1.2 GB")
            << "settings of 1.2 GB"
            << "mapcheck" << 2 << "is larger than 64 KB" << 400;
        QTest::newRow("render: 40,000 lines naming no files") << "40,000 lines naming no files"
                                                              << "maprender" << 0 << "" << 300;
        QTest::newRow("check: 40,000 lines naming no files")
            << "40,000 lines naming no files"
            << "mapcheck" << 1 << "40000 tiles" << 300;
        // Read as a stream: a line costs its fields' first MiB, not its length.
        QTest::newRow("check: index of 300 MB without a line end")
            << "index of 300 MB without a line end"
            << "mapcheck" << 1 << "line 1 skipped" << 200;
        QTest::newRow("render: grid of 3 GB") << "grid of 3 GB"
                                              << "maprender" << 0 << "" << 400;
        QTest::newRow("check: grid of 3 GB")
            << "grid of 3 GB"
            << "mapcheck" << 1 << "grid present, 3221225464 bytes" << 400;
        QTest::newRow("render: point file of 3 GB") << "point file of 3 GB"
                                                    << "maprender" << 0 << "" << 400;
        QTest::newRow("check: point file of 3 GB") << "point file of 3 GB"
                                                   << "mapcheck" << 1 << "point body longer" << 400;
        QTest::newRow("render: twenty lines naming one 300 MB point file")
            << "twenty lines naming one 300 MB point file"
            << "maprender" << 0 << "" << 400;
    }

    void memoryStaysBounded() {
        QFETCH(QString, setup);
        QFETCH(QString, tool);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        QFETCH(int, peakMb);
        TScratchFolder folder;
        MakeCase(setup);
        const TMeasuredRun run = RunMeasured(ToolPath(tool), {}, 120);
        const QString output = QString::fromUtf8(run.Out + run.Err);
        QVERIFY2(run.ExitCode == exitCode, qPrintable(output.left(1000)));
        QVERIFY2(output.contains(message), qPrintable(output.left(1000)));
        QVERIFY2(run.PeakMb <= peakMb, qPrintable(QString("peak %1 MB").arg(run.PeakMb)));
    }

    // maprender writes a regular file or standard output, nothing else, and
    // an image too large to allocate is a message, not a crash.
    void maprenderTargets_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        QTest::newRow("a FIFO") << QStringList{"--out", "fifo"} << 1 << "Not a regular file";
        QTest::newRow("a folder") << QStringList{"--out", "folder"} << 1 << "Not a regular file";
        QTest::newRow("/dev/stdout")
            << QStringList{"--out", "/dev/stdout"} << 1 << "--out - writes to standard output";
        QTest::newRow("standard output")
            << QStringList{"--out", "-"} << 0 << QString::fromLatin1("\x89PNG");
        QTest::newRow("100000 x 100000 pixels")
            << QStringList{"--size", "100000x100000", "--out", "big.png"} << 1 << "Out of memory.";
        QTest::newRow("2147483647 x 1 pixels")
            << QStringList{"--size", "2147483647x1", "--out", "big.png"} << 1 << "Out of memory.";
        // The map's own files are never replaced by the image.
        QTest::newRow("the map's index")
            << QStringList{"--out", "map/whole"} << 2 << "is part of the map being drawn";
        QTest::newRow("the index by another way")
            << QStringList{"--out", "folder/../map/./whole"} << 2 << "is part of the map";
        QTest::newRow("a new file in map/")
            << QStringList{"--out", "map/view.png"} << 2 << "is part of the map";
        QTest::newRow("the settings file")
            << QStringList{"--out", "mapview.ini"} << 2 << "cannot write images of type 'ini'";
        QTest::newRow("the frame file")
            << QStringList{"--out", "mapframe.txt"} << 2 << "cannot write images of type 'txt'";
        QTest::newRow("a link to the index")
            << QStringList{"--out", "link.png"} << 2 << "is part of the map";
        QTest::newRow("the index of a map named by --map")
            << QStringList{"--map", "folder/..", "--out", "map/whole"} << 2 << "is part of the map";
        QTest::newRow("an empty name")
            << QStringList{"--out", ""} << 2 << "--out needs a file name";
    }

    void maprenderTargets() {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        TScratchFolder folder;
        WriteOneTileMap(1);
        QCOMPARE(::mkfifo("fifo", 0600), 0);
        QVERIFY(QDir().mkdir("folder"));
        QCOMPARE(::symlink("map/whole", "link.png"), 0);
        const QByteArray index = ReadAll("map/whole");
        const QByteArray settings = ReadAll("mapview.ini");
        // Through QProcess: standard output is a pipe, as in a shell pipeline.
        const TToolRun run = RunTool(MAPRENDER_PATH, arguments, 60000);
        QVERIFY2(run.ExitCode == exitCode, run.Err.constData());
        QVERIFY2((run.Out + run.Err).contains(message.toLatin1()), run.Err.constData());
        // The targets are what they were.
        struct stat status {};
        QVERIFY(::lstat("fifo", &status) == 0 && S_ISFIFO(status.st_mode));
        QVERIFY(QFileInfo("folder").isDir() && QDir("folder").isEmpty());
        QVERIFY(!QFile::exists("big.png"));
        QCOMPARE(ReadAll("map/whole"), index);
        QCOMPARE(ReadAll("mapview.ini"), settings);
        QVERIFY(!QFile::exists("mapframe.txt") && !QFile::exists("map/view.png"));
    }

    // Names that would garble a terminal or cannot be shown as UTF-8 are
    // escaped in text, and given exactly in JSON.
    void mapcheckNames_data() {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("text");  // as the text report shows it
        QTest::addColumn<QString>("bytes"); // JSON's nameBytes, empty when absent
        QTest::newRow("control characters") << QByteArray("t\x1b[2Jx") << "\"t\\x1B[2Jx\""
                                            << "";
        QTest::newRow("not UTF-8") << QByteArray("t\xff"
                                                 "b")
                                   << "\"t\\xFFb\""
                                   << "t\\xFFb";
        QTest::newRow("UTF-8") << QByteArray("K\xc3\xb8"
                                             "benhavn")
                               << QString::fromUtf8("\"K\xc3\xb8"
                                                    "benhavn\"")
                               << "";
    }

    void mapcheckNames() {
        QFETCH(QByteArray, name);
        QFETCH(QString, text);
        QFETCH(QString, bytes);
        TScratchFolder folder;
        QDir().mkdir("map");
        WriteText("map/whole", "0,0," + name + "\n");
        const TToolRun plain = RunTool(MAPCHECK_PATH, {});
        QVERIFY2(QString::fromUtf8(plain.Out).contains(text), plain.Out.constData());
        QVERIFY(!plain.Out.contains('\x1b'));
        const TToolRun json = RunTool(MAPCHECK_PATH, {"--json"});
        const QJsonObject tile =
            QJsonDocument::fromJson(json.Out).object()["tiles"].toArray()[0].toObject();
        QCOMPARE(tile["nameBytes"].toString(), bytes);
        QVERIFY(tile.contains("name"));
    }

    // mapmake and mapdemo: nothing lost, nothing left behind, no hang.
    void mapmakeAndMapdemo_data() {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("arguments"); // IN: a small GeoJSON, OUT: the output
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        QTest::newRow("mapmake into a map folder with notes")
            << "mapmake" << QStringList{"IN", "busy"} << 1 << "holds files that are not a map";
        QTest::newRow("mapdemo into a map folder with notes")
            << "mapdemo" << QStringList{"busy"} << 1 << "holds files that are not a map";
        QTest::newRow("mapmake from a FIFO")
            << "mapmake" << QStringList{"fifo", "OUT"} << 1 << "is a FIFO or device";
        QTest::newRow("mapmake, a coordinate that is not a number")
            << "mapmake" << QStringList{"nan.geojson", "OUT"} << 1
            << "has a coordinate that is not a number";
        QTest::newRow("mapmake, a polygon 200 degrees wide")
            << "mapmake"
            << QStringList{"--projection", "EPSG:4087", "--unit", "10000", "wide.geojson", "OUT"}
            << 0 << "; 2 edges along or across the 180th meridian or along a pole left out";
        QTest::newRow("mapmake over a map left by a killed build")
            << "mapmake" << QStringList{"IN", "OUT"} << 0 << "mapmake: wrote OUT";
        QTest::newRow("mapdemo over an earlier map")
            << "mapdemo" << QStringList{"OUT"} << 0 << "mapdemo: wrote 128 tiles to OUT";
    }

    void mapmakeAndMapdemo() {
        QFETCH(QString, tool);
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        TScratchFolder folder;
        WriteText("in.geojson",
                  R"({"type":"FeatureCollection","features":[{"type":"Feature",)"
                  R"("properties":{},"geometry":{"type":"Point","coordinates":[1,1]}}]})");
        WriteText("nan.geojson",
                  R"({"type":"FeatureCollection","crs":{"type":"name","properties":)"
                  R"({"name":"EPSG:3857"}},"features":[{"type":"Feature","properties":{},)"
                  R"("geometry":{"type":"LineString","coordinates":[[0,0],[NaN,5]]}}]})");
        WriteText("wide.geojson",
                  R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},)"
                  R"("geometry":{"type":"Polygon","coordinates":[[[-100,0],[100,0],[100,10],)"
                  R"([-100,10],[-100,0]]]}}]})");
        QCOMPARE(::mkfifo("fifo", 0600), 0);
        QDir().mkpath("busy/map");
        WriteText("busy/map/notes.txt", "keep me");
        // An earlier map, and the staging folder of a build that was killed:
        // its process is gone.
        QCOMPARE(RunTool(MAPMAKE_PATH, {"--quiet", "in.geojson", "OUT"}).ExitCode, 0);
        const TMasterKey earlierKey = ReadMasterKeySetting("OUT/mapview.ini");
        const pid_t gone = ::fork();
        if (gone == 0) {
            ::_exit(0);
        }
        ::waitpid(gone, nullptr, 0);
        const QString abandoned = QString(".OUT.%1-%2-abcdef").arg(tool).arg(gone);
        QVERIFY(QDir().mkpath(abandoned + "/map"));

        QStringList resolved;
        for (const QString& a : arguments) {
            resolved << (a == "IN" ? "in.geojson" : a);
        }
        const TMeasuredRun run = RunMeasured(ToolPath(tool), resolved, 60);
        const QString output = QString::fromUtf8(run.Out + run.Err);
        QVERIFY2(run.ExitCode == exitCode, qPrintable(output));
        QVERIFY2(output.contains(message), qPrintable(output));
        QVERIFY2(!output.contains("--unit"), qPrintable(output));
        QCOMPARE(QFile("busy/map/notes.txt").size(), qint64(7));
        if (run.ExitCode == 0) {
            QVERIFY2(!QFileInfo::exists(abandoned), "the killed build's folder is removed");
            // mapdemo keeps the key of the earlier map; mapmake draws a new
            // one unless given --key-file.
            QCOMPARE(ReadMasterKeySetting("OUT/mapview.ini") == earlierKey, tool == "mapdemo");
            // Key and tiles belong together.
            QDir::setCurrent("OUT");
            const TToolRun check = RunTool(MAPCHECK_PATH, {});
            QDir::setCurrent("..");
            QVERIFY2(check.ExitCode == 0, check.Out.constData());
        }
        // Nothing else beside the output.
        QStringList left = QDir().entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        left.removeAll(abandoned.section('/', 0, 0));
        for (const char* expected :
             {"in.geojson", "nan.geojson", "wide.geojson", "fifo", "busy", "OUT"}) {
            left.removeAll(expected);
        }
        QCOMPARE(left, QStringList{});
    }
};

QTEST_GUILESS_MAIN(TestHostile)
#include "tst_hostile.moc"
