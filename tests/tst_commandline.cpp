// Every program's command line follows one convention: --help and
// --version print and exit 0, a wrong command line is one line naming the
// program and a hint, exit 2.
#include "tests/support/TestSupport.h"

#include <QTest>

using namespace mapview::test;

// Runs the six programs as child processes and compares their exit code, standard output and
// standard error with a table. QtTest calls convention_data once to fill the table, then
// convention once for each row of it. The rows for options all programs share come from a loop
// over the paths, and the rest pin one message of one program. The two methods are tied by the
// column names and types: QFETCH has to ask for them just as addColumn declared them.
class TestCommandLine : public QObject {
    Q_OBJECT

private slots:
    void convention_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out"); // standard output starts with it; empty: is empty
        QTest::addColumn<QString>("err"); // standard error is exactly it

        // Four shared rows for each of six programs give 24 rows, so a program added here gets the
        // whole convention tested without further code.
        const QString paths[] = {MAPVIEW_PATH,  MAPMAKE_PATH, MAPRENDER_PATH,
                                 MAPCHECK_PATH, MAPDEMO_PATH, MAPMAKE_DASK_PATH};
        for (const QString& path : paths) {
            // The expected texts are built from the file name of the executable, so a path ending
            // in bin/mapmake must yield "Try 'mapmake --help'.". Renaming an executable changes
            // what it has to print.
            const QString name = QFileInfo(path).fileName();
            const QString hint = "Try '" + name + " --help'.\n";
            QTest::addRow("%s --help", qPrintable(name))
                << path << QStringList{"--help"} << 0 << "Usage: " + name + " [options]"
                << "";
            QTest::addRow("%s -h", qPrintable(name))
                << path << QStringList{"-h"} << 0 << "Usage: " + name + " [options]"
                << "";
            QTest::addRow("%s --version", qPrintable(name))
                << path << QStringList{"--version"} << 0 << name + " 0.2.0\n"
                << "";
            // The stray x must not alter the message: the unknown option alone is reported,
            // without its dashes.
            QTest::addRow("%s, an unknown option", qPrintable(name))
                << path << QStringList{"--bogus", "x"} << 2 << ""
                << name + ": Unknown option 'bogus'.\n" + hint;
        }
        const QString render = MAPRENDER_PATH;
        const QString make = MAPMAKE_PATH;
        const QString check = MAPCHECK_PATH;
        const QString demo = MAPDEMO_PATH;
        const QString view = MAPVIEW_PATH;
        QTest::newRow("maprender, a missing value")
            << render << QStringList{"--scale"} << 2 << ""
            << "maprender: Missing value after '--scale'.\nTry 'maprender --help'.\n";
        // 1e3 would pass as a floating-point number, so this row fails if the scale is ever parsed
        // as one.
        QTest::newRow("maprender, a bad number")
            << render << QStringList{"--scale", "1e3"} << 2 << ""
            << "maprender: '1e3' is not a valid integer value.\nTry 'maprender --help'.\n";
        QTest::newRow("mapmake, a missing value")
            << make << QStringList{"a", "b", "--unit"} << 2 << ""
            << "mapmake: Missing value after '--unit'.\nTry 'mapmake --help'.\n";
        QTest::newRow("mapmake, a bad number")
            << make << QStringList{"--unit", "ten", "a", "b"} << 2 << ""
            << "mapmake: Option --unit needs a number, not \"ten\"\nTry 'mapmake --help'.\n";
        QTest::newRow("mapcheck, two folders")
            << check << QStringList{"a", "b"} << 2 << ""
            << "mapcheck: give at most one folder\nTry 'mapcheck --help'.\n";
        QTest::newRow("mapdemo, no folder") << demo << QStringList{} << 2 << ""
                                            << "mapdemo: give one FOLDER\nTry 'mapdemo --help'.\n";
        QTest::newRow("mapmake-dask, no origin")
            << QString(MAPMAKE_DASK_PATH) << QStringList{"in.geojson", "out"} << 2 << ""
            << "mapmake-dask: Give --origin LON,LAT: every task must place the map alike.\n"
               "Try 'mapmake-dask --help'.\n";
        QTest::newRow("mapmake-dask, a part of its own")
            << QString(MAPMAKE_DASK_PATH) << QStringList{"--part", "1/2", "in", "out"} << 2 << ""
            << "mapmake-dask: --part is mapmake-dask's to give.\nTry 'mapmake-dask --help'.\n";
        // The reason after the colon is the system's own error text, so the row needs a machine on
        // which this path does not exist.
        QTest::newRow("mapview, a folder that cannot be entered")
            << view << QStringList{"/no/such/folder"} << 2 << ""
            << "mapview: cannot enter folder \"/no/such/folder\": No such file or directory\n"
               "Try 'mapview --help'.\n";
        // The root folder can be entered, so the check gets past the error of the row above and on
        // to the search for map/whole.
        QTest::newRow("mapview, a folder that holds no map")
            << view << QStringList{"/"} << 2 << ""
            << "mapview: \"/\" is not a map folder (it has no map/whole)\n"
               "Try 'mapview --help'.\n";
        // Needs /etc/hostname to exist as a plain file; where it is absent the system reports a
        // different reason and the row fails.
        QTest::newRow("mapview, a file for a folder")
            << view << QStringList{"/etc/hostname"} << 2 << ""
            << "mapview: cannot enter folder \"/etc/hostname\": Not a directory\n"
               "Try 'mapview --help'.\n";
    }

    void convention() {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        // No display at all: nothing here may need one.
        QProcess process;
        // Starting from the system environment keeps the search paths the programs may need.
        // QT_QPA_PLATFORM goes as well, since a platform such as offscreen set for the test run
        // would hide a program's need for a display.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("DISPLAY");
        environment.remove("WAYLAND_DISPLAY");
        environment.remove("QT_QPA_PLATFORM");
        process.setProcessEnvironment(environment);
        process.start(program, arguments);
        // False after 30 seconds, and also when the program could not be started, so a wrong path
        // fails here and not in the comparisons below.
        QVERIFY(process.waitForFinished(30000));
        const QString stdOut = QString::fromUtf8(process.readAllStandardOutput());
        const QString stdErr = QString::fromUtf8(process.readAllStandardError());
        // Comes before the exit code, which means nothing after a crash.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QVERIFY2(process.exitCode() == exitCode, qPrintable(stdErr));
        // Nothing on standard output when none is expected.
        QVERIFY2(out.isEmpty() ? stdOut.isEmpty() : stdOut.startsWith(out), qPrintable(stdOut));
        // An exact match, so even a stray library warning on standard error fails the row.
        QCOMPARE(stdErr, err);
    }
};

// Makes a QCoreApplication, so the test itself runs without a display too.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
