// mapcheck [--json] [FOLDER]: loads the map in FOLDER (default: the working
// folder) exactly as the viewer does and reports every tile's files, the
// index lines that were skipped and the error that ended the load.
// Exit status: 0 complete and consistent, 1 problems, 2 not readable at all.
// Never writes a file.
#include "cli/ProgramCommandLine.h"
#include "storage/Errors.h"
#include "storage/MapCheck.h"
#include "storage/MapKeySetting.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <iostream>
#include <new>

using namespace mapview;

namespace {

// The length is passed along, so a zero byte does not end the text. Bytes that are not UTF-8
// become replacement characters, which cannot be turned back.
QString Text(const std::string& bytes) {
    return QString::fromUtf8(bytes.data(), static_cast<int>(bytes.size()));
}

QJsonObject FileJson(const TFileReport& file) {
    QJsonObject object{{"state", Text(file.State)}};
    // A negative size means none was measured and the key is left out; 0 is a real size and is
    // reported. JSON numbers are doubles here, exact for whole numbers up to 2^53.
    if (file.BodySize >= 0) {
        object["bodySize"] = static_cast<double>(file.BodySize);
    }
    if (!file.Error.empty()) {
        object["error"] = Text(file.Error);
    }
    return object;
}

// The frame file's entries, an object with "error" for one that does not
// read, or null for a map without one.
QJsonValue FrameJson(const TMapReport& report) {
    // The error is tested first, so it wins even if frame entries are also set.
    if (!report.FrameError.empty()) {
        return QJsonObject{{"error", Text(report.FrameError)}};
    }
    if (!report.Frame) {
        return QJsonValue();
    }
    return QJsonObject{{"unit", report.Frame->Unit},
                       {"originX", report.Frame->OriginX},
                       {"originY", report.Frame->OriginY},
                       {"projection", Text(report.Frame->Projection)}};
}

// The shortest text that reads back as value.
std::string Number(double value) {
    // For example 0.1 gives "0.1", not "0.10000000000000001".
    return QString::number(value, 'g', QLocale::FloatingPointShortest).toStdString();
}

// The name a WKT text gives its coordinate system: the first quoted text.
std::string ProjectionName(const std::string& wkt) {
    // In PROJCS["A",GEOGCS["B"]] the quotes are found at 7 and 9, so one character from 8 is
    // taken: A. Text with no quote, or with an opening quote only, leaves close at npos and gives
    // "unnamed"; an empty pair of quotes gives an empty name.
    const std::size_t open = wkt.find('"');
    const std::size_t close = open == std::string::npos ? open : wkt.find('"', open + 1);
    return close == std::string::npos ? "unnamed" : wkt.substr(open + 1, close - open - 1);
}

// The keys of the root object are the same for every report, with null for an error that did not
// occur. Inside a tile or file object, optional keys are left out instead, so a reader has to test
// for their presence.
QJsonDocument ReportJson(const TMapReport& report) {
    QJsonArray tiles;
    for (const TTileReport& tile : report.Tiles) {
        QJsonObject entry{{"line", static_cast<double>(tile.Line)},
                          {"x", tile.X},
                          {"y", tile.Y},
                          {"name", Text(tile.Name)},
                          {"grid", FileJson(tile.Grid)},
                          {"points", FileJson(tile.Points)},
                          {"pointsAsked", static_cast<double>(tile.PointsAsked)},
                          {"problem", tile.Problem}};
        // Empty unless the point file was deciphered, since only then is there a body to compare.
        if (!tile.PointBody.empty()) {
            entry["pointBody"] = Text(tile.PointBody);
        }
        // "name" is for display; a name that is not UTF-8 is also given
        // exactly, so that the file it names can be found.
        if (!IsValidUtf8(tile.Name)) {
            entry["nameBytes"] = Text(EscapedText(tile.Name, /*escapeQuotes=*/true));
        }
        tiles.append(entry);
    }
    QJsonArray skipped;
    for (const TSkippedLine& line : report.Skipped) {
        skipped.append(
            QJsonObject{{"line", static_cast<double>(line.Line)}, {"reason", Text(line.Reason)}});
    }
    QJsonObject root{
        {"tiles", tiles},
        {"skippedLines", skipped},
        {"loadError", report.LoadError.empty() ? QJsonValue() : QJsonValue(Text(report.LoadError))},
        {"readable", !report.Unreadable},
        {"noTiles", report.NoTiles},
        {"keyProblem",
         report.KeyProblem.empty() ? QJsonValue() : QJsonValue(Text(report.KeyProblem))},
        {"frame", FrameJson(report)},
        {"problems", report.ProblemCount()}};
    return QJsonDocument(root);
}

// Gives, for example, "present, 40 bytes", or the state followed by the escaped error in brackets.
// A size of 0 is still printed; a negative one is not.
std::string FileText(const TFileReport& file) {
    std::string text = file.State;
    if (file.BodySize >= 0) {
        text += ", " + std::to_string(file.BodySize) + " bytes";
    }
    if (!file.Error.empty()) {
        text += " (" + EscapedText(file.Error) + ")";
    }
    return text;
}

// Prints one line for each tile, skipped line and error, then a closing summary. Names and load
// errors come from the map's own data, so they are escaped before they reach the terminal.
void PrintText(const TMapReport& report) {
    // First: with the wrong key every tile below reads as damaged.
    if (!report.KeyProblem.empty()) {
        std::cout << "PROBLEM  " << report.KeyProblem << "\n";
    }
    for (const TTileReport& tile : report.Tiles) {
        std::cout << (tile.Problem ? "PROBLEM" : "ok") << "  line " << tile.Line << ": " << tile.X
                  << "," << tile.Y << ",\""
                  << EscapedText(ShortenedForMessage(tile.Name), /*escapeQuotes=*/true)
                  << "\"  grid " << FileText(tile.Grid) << "; points " << FileText(tile.Points)
                  << "; grid asks for " << tile.PointsAsked << " points";
        if (!tile.PointBody.empty()) {
            std::cout << ", point body " << tile.PointBody;
        }
        std::cout << "\n";
    }
    for (const TSkippedLine& line : report.Skipped) {
        std::cout << "PROBLEM  line " << line.Line << " skipped: " << line.Reason << "\n";
    }
    if (!report.LoadError.empty()) {
        std::cout << "PROBLEM  the load ended: " << EscapedText(report.LoadError) << "\n";
    }
    if (!report.FrameError.empty()) {
        // A map with neither a frame nor a frame error prints nothing here; the JSON form shows
        // null for it.
        std::cout << "PROBLEM  " << EscapedText(report.FrameError) << "\n";
    } else if (report.Frame) {
        std::cout << "frame: "
                  << EscapedText(ShortenedForMessage(ProjectionName(report.Frame->Projection)))
                  << ", map unit " << Number(report.Frame->Unit) << ", origin "
                  << Number(report.Frame->OriginX) << "," << Number(report.Frame->OriginY) << "\n";
    }
    if (report.NoTiles) {
        std::cout << "PROBLEM  the index lists no tiles (it is empty or ends at once)\n";
    }
    // Skipped lines are also part of the problem count: 5 tiles with one bad, plus 2 skipped
    // lines, end as "5 tiles, 2 skipped lines, 3 problems" when the load itself did not fail.
    std::cout << report.Tiles.size() << " tiles, " << report.Skipped.size() << " skipped lines, "
              << report.ProblemCount() << " problems\n";
}

} // namespace

// Core dumps are dealt with first, before CheckMapFolder reads the key into memory. The
// application object must exist before its arguments are asked for.
int main(int argc, char** argv) {
    KeepKeyOutOfCoreDumps();
    QCoreApplication application(argc, argv);
    const QString name = "mapcheck";
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Loads a map folder as the viewer does and reports what is missing or inconsistent.\n"
        "Exit status: 0 complete and consistent, 1 problems, 2 not readable at all or bad "
        "usage.");
    const QCommandLineOption json("json", "Print the report as one JSON document.");
    parser.addOption(json);
    parser.addPositionalArgument("FOLDER", "The folder that holds map/ and mapview.ini.",
                                 "[FOLDER]");
    ParseProgramCommandLine(parser, application.arguments(), name);
    const QStringList folders = parser.positionalArguments();
    if (folders.size() > 1) {
        ExitWithUsageError(name, "give at most one folder");
    }
    // The folder is entered rather than passed on: CheckMapFolder gets no path and opens the
    // settings by their bare file name, so this has to come before it. A relative FOLDER is taken
    // from the folder the program was started in.
    if (!folders.isEmpty() && !QDir::setCurrent(folders.first())) {
        // Errors go to the error stream, which keeps standard output free for the report, so that
        // a JSON reader never meets stray text.
        std::cerr << "mapcheck: cannot enter folder \""
                  << ShortenedForMessage(folders.first().toStdString()) << "\"\n";
        return 2;
    }

    TMapReport report;
    try {
        report = CheckMapFolder();
    } catch (const std::bad_alloc&) {
        std::cerr << "mapcheck: Out of memory.\n";
        return 2;
    }
    if (parser.isSet(json)) {
        std::cout << ReportJson(report).toJson(QJsonDocument::Indented).toStdString();
    } else {
        PrintText(report);
    }
    // Unreadable is tested first because such a report also holds a load error: its problem count
    // is at least 1, and the other order would return 1 instead of 2.
    return report.Unreadable ? 2 : report.ProblemCount() > 0 ? 1 : 0;
}
