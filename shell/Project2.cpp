// The program entry of mapview: the command line, the application, the main
// window and the event loop.
//
//   mapview [FOLDER]
//
// FOLDER (default: the working directory) is the folder that holds map/
// and mapview.ini; the viewer starts in it as if started there. --help and
// --version print and exit without a window.
#include "cli/ProgramCommandLine.h"
#include "shell/ErrorBox.h"
#include "shell/Unit1.h"
#include "storage/MapFormat.h"
#include "storage/MapKeySetting.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// The program's own arguments: argv without the options Qt's application
// object takes for itself (-platform offscreen, -style fusion, ...), which
// are read before it exists so that --help needs no display.
QStringList OwnArguments(int argc, char** argv) {
    static const QStringList withValue{
        "-platform",    "-platformpluginpath", "-platformtheme", "-plugin", "-qwindowgeometry",
        "-qwindowicon", "-qwindowtitle",       "-session",       "-style",  "-stylesheet",
        "-display",     "-geometry",           "-title",         "-name"};
    static const QStringList flags{"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync"};
    QStringList arguments;
    for (int k = 0; k < argc; ++k) {
        const QString argument = QString::fromLocal8Bit(argv[k]);
        if (k > 0 && withValue.contains(argument)) {
            ++k;
        } else if (k == 0 || !flags.contains(argument)) {
            arguments << argument;
        }
    }
    return arguments;
}

int ProgramArgc = 0;
char** ProgramArgv = nullptr;

// The platform the application object would use: "-platform NAME" on the
// command line, else QT_QPA_PLATFORM, else the desktop's own.
QString PlatformName() {
    for (int k = 1; k + 1 < ProgramArgc; ++k) {
        if (std::strcmp(ProgramArgv[k], "-platform") == 0) {
            return QString::fromLocal8Bit(ProgramArgv[k + 1]);
        }
    }
    return qEnvironmentVariable("QT_QPA_PLATFORM");
}

// Whether a box would be seen: a display to show it on, and a platform
// that shows windows (offscreen and minimal draw into memory; the box would
// wait for a click no one can give).
bool BoxWouldBeSeen() {
    const QString platform = PlatformName();
    if (platform.startsWith("offscreen") || platform.startsWith("minimal")) {
        return false;
    }
    return !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// Started from a launcher or a file manager, the viewer's standard error
// goes to a log no one reads: a wrong folder is then also shown in a box.
void ShowUsageErrorInBox(const QString& text) {
    if (::isatty(STDERR_FILENO) || !BoxWouldBeSeen()) {
        return;
    }
    QApplication application(ProgramArgc, ProgramArgv);
    QMessageBox::critical(nullptr, "mapview", text);
}

} // namespace

int main(int argc, char** argv) {
    mapview::KeepKeyOutOfCoreDumps();
    const QStringList arguments = OwnArguments(argc, argv);
    ProgramArgc = argc;
    ProgramArgv = argv;
    mapview::SetUsageErrorHook(ShowUsageErrorInBox);
    const QString name = "mapview";
    QCommandLineParser parser;
    parser.setApplicationDescription("Shows a tiled vector map.\n"
                                     "Exit status: 0 closed, 2 bad usage.");
    parser.addPositionalArgument(
        "FOLDER",
        "The map folder, which holds map/ and mapview.ini; one without map/whole is refused "
        "(default: the working directory).",
        "[FOLDER]");
    mapview::ParseProgramCommandLine(parser, arguments, name);
    const QStringList folders = parser.positionalArguments();
    if (folders.size() > 1) {
        mapview::ExitWithUsageError(name, "give at most one FOLDER");
    }
    if (!folders.isEmpty()) {
        mapview::EnterMapFolderOrExit(name, folders.first());
        // A folder named on the command line must be a map's: without
        // map/whole the window would open on "Invalid filename." and name
        // nothing. Started without one, the window behaves as it always has.
        if (!QFileInfo::exists(mapview::IndexPath)) {
            mapview::ExitWithUsageError(name, "\"" + folders.first() +
                                                  "\" is not a map folder (it has no " +
                                                  mapview::IndexPath + ")");
        }
    }
    mapview::TApplication application(argc, argv);
    application.setWindowIcon(QIcon(":/mapview.xpm"));
    mapview::Form1 = new mapview::TForm1;
    mapview::Form1->show();
    application.exec();
    delete mapview::Form1;
    mapview::Form1 = nullptr;
    return 0;
}
