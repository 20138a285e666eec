// mapcheck [--json] [FOLDER]: loads the map in FOLDER (default: the working
// folder) exactly as the viewer does and reports every tile's files, the
// index lines that were skipped and the error that ended the load.
// Exit status: 0 complete and consistent, 1 problems, 2 not readable at all.
// Never writes a file.
#include "MapCheck.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <iostream>

using namespace mapview;

namespace {

QString Text(const std::string& bytes) {
    return QString::fromUtf8(bytes.data(), static_cast<int>(bytes.size()));
}

QJsonObject FileJson(const TFileReport& file) {
    QJsonObject object{{"state", Text(file.State)}};
    if (file.BodySize >= 0) {
        object["bodySize"] = static_cast<double>(file.BodySize);
    }
    if (!file.Error.empty()) {
        object["error"] = Text(file.Error);
    }
    return object;
}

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
        if (!tile.PointBody.empty()) {
            entry["pointBody"] = Text(tile.PointBody);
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
        {"problems", report.ProblemCount()}};
    return QJsonDocument(root);
}

std::string FileText(const TFileReport& file) {
    std::string text = file.State;
    if (file.BodySize >= 0) {
        text += ", " + std::to_string(file.BodySize) + " bytes";
    }
    if (!file.Error.empty()) {
        text += " (" + file.Error + ")";
    }
    return text;
}

void PrintText(const TMapReport& report) {
    for (const TTileReport& tile : report.Tiles) {
        std::cout << (tile.Problem ? "PROBLEM" : "ok") << "  line " << tile.Line << ": " << tile.X
                  << "," << tile.Y << ",\"" << tile.Name << "\"  grid " << FileText(tile.Grid)
                  << "; points " << FileText(tile.Points) << "; grid asks for " << tile.PointsAsked
                  << " points";
        if (!tile.PointBody.empty()) {
            std::cout << ", point body " << tile.PointBody;
        }
        std::cout << "\n";
    }
    for (const TSkippedLine& line : report.Skipped) {
        std::cout << "PROBLEM  line " << line.Line << " skipped: " << line.Reason << "\n";
    }
    if (!report.LoadError.empty()) {
        std::cout << "PROBLEM  the load ended: " << report.LoadError << "\n";
    }
    std::cout << report.Tiles.size() << " tiles, " << report.Skipped.size() << " skipped lines, "
              << report.ProblemCount() << " problems\n";
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Loads a map folder as the viewer does and reports what is missing or inconsistent.\n"
        "Exit status: 0 complete and consistent, 1 problems, 2 not readable at all.");
    parser.addHelpOption();
    const QCommandLineOption json("json", "Print the report as one JSON document.");
    parser.addOption(json);
    parser.addPositionalArgument("FOLDER", "The folder that holds map/ and mapview.ini.",
                                 "[FOLDER]");
    parser.process(application);
    const QStringList folders = parser.positionalArguments();
    if (folders.size() > 1) {
        std::cerr << "mapcheck: give at most one folder\n";
        return 2;
    }
    if (!folders.isEmpty() && !QDir::setCurrent(folders.first())) {
        std::cerr << "mapcheck: cannot enter folder \"" << folders.first().toStdString() << "\"\n";
        return 2;
    }

    const TMapReport report = CheckMapFolder();
    if (parser.isSet(json)) {
        std::cout << ReportJson(report).toJson(QJsonDocument::Indented).toStdString();
    } else {
        PrintText(report);
    }
    return report.Unreadable ? 2 : report.ProblemCount() > 0 ? 1 : 0;
}
