// The command-line convention every program of the project follows, as
// GIS and Unix tools do:
//   --help     usage on standard output, exit 0
//   --version  "NAME VERSION" on standard output, exit 0
//   a wrong command line: "NAME: <what is wrong>" and "Try 'NAME --help'."
//   on standard error, exit 2
// Errors of the work itself are exit 1 (a checker's "problems found" too).
#pragma once

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <functional>

namespace mapview {

// Exit statuses shared by every program.
constexpr int ExitSuccess = 0;
constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

// The project's version, set once in CMake.
QString ProgramVersion();

// Adds --help and --version to parser, parses arguments (program name
// first) and handles both, and a wrong command line, by the convention
// above; returns only when the program is to run. name is the program's
// name as its messages start with it. Needs no QCoreApplication.
void ParseProgramCommandLine(QCommandLineParser& parser, const QStringList& arguments,
                             const QString& name);

// Prints "NAME: message" and the help hint to standard error and exits with
// ExitUsage: for a value the parser took but the program cannot use.
[[noreturn]] void ExitWithUsageError(const QString& name, const QString& message);

// Called with a usage error's text ("NAME: message") after it is printed and
// before the program exits: a desktop program started from a launcher shows
// it where its user can see it. None by default.
using TUsageErrorHook = void (*)(const QString& text);
void SetUsageErrorHook(TUsageErrorHook hook);

// Runs body, the work of the program called name, and returns its exit
// status. An error that escapes it is said as "NAME: <error>." on standard
// error (memory running out as "NAME: Out of memory.") and ends it with
// ExitFailure.
int RunProgram(const QString& name, const std::function<int()>& body);

// Makes folder, a map folder named on the command line, the working folder;
// a usage error (ExitWithUsageError) with the system's reason when it cannot
// be entered, and one that names the mistake when it is the map/ folder
// inside a map folder rather than the map folder itself.
void EnterMapFolderOrExit(const QString& name, const QString& folder);

} // namespace mapview
