/*
 * Puts the shared command-line convention into effect: the answers to --help and --version, and an
 * exit status for each kind of failure. Wrong command lines and unusable map folders go through
 * ExitWithUsageError, which ends the process, while errors thrown by a program's work are caught
 * in RunProgram and become a returned status. The hook is the one piece of shared state and must
 * be set before the usage error it is to receive.
 */
#include "cli/ProgramCommandLine.h"

#include "cli/Version.h"
#include "storage/Errors.h"
#include "storage/MapFormat.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>

namespace mapview {

QString ProgramVersion() {
    return QString::fromLatin1(ProgramVersionText);
}

namespace {
TUsageErrorHook UsageErrorHook = nullptr;
} // namespace

int RunProgram(const QString& name, const std::function<int()>& body) {
    std::string error;
    try {
        return body();
    } catch (const std::bad_alloc&) {
        // std::bad_alloc is itself a std::exception, so its handler has to come first, or the
        // library's own wording would be printed.
        error = EOutOfMemory().what();
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    std::fprintf(stderr, "%s: %s\n", qPrintable(name), ErrorText(error).c_str());
    std::fflush(stderr);
    return ExitFailure;
}

void SetUsageErrorHook(TUsageErrorHook hook) {
    UsageErrorHook = hook;
}

void ExitWithUsageError(const QString& name, const QString& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", qPrintable(name), qPrintable(message),
                 qPrintable(name));
    std::fflush(stderr);
    if (UsageErrorHook != nullptr) {
        UsageErrorHook(name + ": " + message);
    }
    std::exit(ExitUsage);
}

void EnterMapFolderOrExit(const QString& name, const QString& folder) {
    // The working folder belongs to the whole process: relative paths used after this call are
    // resolved inside the map folder.
    if (::chdir(QFile::encodeName(folder).constData()) != 0) {
        ExitWithUsageError(name, "cannot enter folder \"" + folder +
                                     "\": " + QString::fromLocal8Bit(std::strerror(errno)));
    }
    // A map folder holds map/, and map/ holds the index "whole".
    if (!QFileInfo::exists(MapFolder) && QFileInfo(IndexFileName).isFile() &&
        QDir::current().dirName() == MapFolder) {
        // The name compared is that of the folder just entered, not the argument, so "." is
        // recognised too.
        ExitWithUsageError(name, "\"" + folder + "\" is the " + MapFolder +
                                     "/ folder of a map; give the folder that holds it");
    }
}

void ParseProgramCommandLine(QCommandLineParser& parser, const QStringList& arguments,
                             const QString& name) {
    const QCommandLineOption help({"h", "help"}, "Show this help and exit.");
    const QCommandLineOption version("version", "Show the version and exit.");
    parser.addOption(help);
    parser.addOption(version);
    // parse() only reports failure, where process() would print and exit by itself; wording and
    // status stay with ExitWithUsageError.
    if (!parser.parse(arguments)) {
        ExitWithUsageError(name, parser.errorText());
    }
    if (parser.isSet(help)) {
        // helpText() names the program by its path, or not at all before the
        // application object exists; the usage line names it plainly.
        QString text = parser.helpText();
        // For example, "Usage: ./build/mapcheck [options]" becomes "Usage: mapcheck [options]".
        text.replace(QRegularExpression("^Usage: \\S+"), "Usage: " + name);
        std::fputs(qPrintable(text), stdout);
        std::exit(ExitSuccess);
    }
    if (parser.isSet(version)) {
        std::printf("%s %s\n", qPrintable(name), qPrintable(ProgramVersion()));
        std::exit(ExitSuccess);
    }
}

} // namespace mapview
