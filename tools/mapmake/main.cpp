// mapmake: builds a map folder for the viewer from vector GIS data.
//
//   mapmake [options] INPUT... OUTPUT_FOLDER
//
// Exit status 0 on success, 1 when the build fails, 2 for a wrong command
// line, 130 when interrupted. Nothing is left behind unless it succeeds.
#include "builder/BuildOptions.h"
#include "builder/MapBuild.h"
#include "builder/SourceReader.h"
#include "builder/Stages.h"
#include "cli/ProgramCommandLine.h"
#include "storage/Errors.h"
#include "storage/MapKeySetting.h"

#include <QCommandLineParser>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <sched.h>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace mapview::make {
namespace {

class EUsage : public EMapError {
public:
    using EMapError::EMapError;
};

std::atomic<bool> InterruptRequested{false};

extern "C" void OnInterrupt(int) {
    InterruptRequested = true;
}

// The command line: the build's options, and the program's own.
struct TOptions {
    TBuildOptions Build;
    bool Quiet = false;
    bool Merge = false; // Build.Output is the map, Build.Inputs the part folders
    // --stage: one task of a staged build, its work in Work.
    enum class TStage { None, Read, Build, Commit } Stage = TStage::None;
    long Task = 0;
    long Tasks = 0;
    std::string Work;
};

// A decimal number as people write them: an optional sign, digits with an
// optional point, an optional exponent; no spaces, no hexadecimal, no
// infinity. One rule for every option.
double ParseNumber(const std::string& text, const std::string& option) {
    static const std::regex Decimal("[+-]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][+-]?[0-9]+)?");
    const auto refuse = [&](const char* what) {
        return EUsage("Option " + option + " needs " + what + ", not \"" +
                      ShortenedForMessage(text) + "\"");
    };
    if (!std::regex_match(text, Decimal)) {
        throw refuse("a number");
    }
    // Too small to tell from 0 is left to the option's own limits; too
    // large is no number at all.
    const double value = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(value)) {
        throw refuse("a number of a size a double holds");
    }
    return value;
}

// A whole number from least to most for option.
long ParseCount(const std::string& text, const std::string& option, long least, long most) {
    const double value = ParseNumber(text, option);
    if (value != std::floor(value) || value < least || value > most) {
        throw EUsage("Option " + option + " needs a whole number from " + std::to_string(least) +
                     " to " + std::to_string(most) + ", not \"" + ShortenedForMessage(text) + "\"");
    }
    return static_cast<long>(value);
}

// The cores this process may run on: fewer than the machine has under
// taskset or a container's CPU set.
std::size_t DefaultThreads() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
        return static_cast<std::size_t>(CPU_COUNT(&allowed));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// "K/N" of option: K from 1 to N.
std::pair<long, long> ParseShare(const std::string& text, const std::string& option) {
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) {
        throw EUsage("Option " + option + " needs K/N, not \"" + ShortenedForMessage(text) + "\"");
    }
    const long count = ParseCount(text.substr(slash + 1), option, 1, 1000000);
    return {ParseCount(text.substr(0, slash), option, 1, count), count};
}

// --stage read:K/N, build:K/N or commit, into options.
void ParseStage(const std::string& text, TOptions& options) {
    const std::size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    if (name == "commit" && colon == std::string::npos) {
        options.Stage = TOptions::TStage::Commit;
        return;
    }
    if ((name == "read" || name == "build") && colon != std::string::npos) {
        options.Stage = name == "read" ? TOptions::TStage::Read : TOptions::TStage::Build;
        std::tie(options.Task, options.Tasks) = ParseShare(text.substr(colon + 1), "--stage");
        return;
    }
    throw EUsage("Option --stage needs read:K/N, build:K/N or commit, not \"" +
                 ShortenedForMessage(text) + "\"");
}

TPointD ParseOrigin(const std::string& text) {
    const std::size_t comma = text.find(',');
    if (comma == std::string::npos) {
        throw EUsage("Option --origin needs LON,LAT, not \"" + ShortenedForMessage(text) + "\"");
    }
    const TPointD origin{ParseNumber(text.substr(0, comma), "--origin"),
                         ParseNumber(text.substr(comma + 1), "--origin")};
    if (origin.X < -180 || origin.X > 180 || origin.Y < -90 || origin.Y > 90) {
        throw EUsage("Option --origin needs a longitude in -180..180 and a latitude in -90..90");
    }
    return origin;
}

// The --layer names that belong to each positional argument, in order: the
// ones written before it, after the previous positional argument. Those
// written after the last input (before or after the output) are for every
// input that has none of its own, as are all of them when one input is
// given. QCommandLineParser keeps no order between options and positional
// arguments, so the arguments are walked here once more; valued lists the
// options that take a value.
std::vector<std::vector<std::string>> LayersOfInputs(const QStringList& arguments,
                                                     const QList<QCommandLineOption>& valued,
                                                     const QString& layer) {
    std::vector<std::vector<std::string>> perPositional;
    std::vector<std::string> pending;
    bool optionsEnded = false;
    for (int k = 1; k < arguments.size(); ++k) {
        const QString& argument = arguments[k];
        if (optionsEnded || !argument.startsWith("--") || argument == "--") {
            if (argument == "--" && !optionsEnded) {
                optionsEnded = true;
                continue;
            }
            perPositional.push_back(pending);
            pending.clear();
            continue;
        }
        const QString name = argument.mid(2).section('=', 0, 0);
        const bool inline_ = argument.contains('=');
        const bool takesValue = std::any_of(
            valued.begin(), valued.end(), [&](const auto& o) { return o.names().contains(name); });
        QString value;
        if (takesValue && !inline_ && k + 1 < arguments.size()) {
            value = arguments[++k];
        } else if (inline_) {
            value = argument.section('=', 1);
        }
        if (name == layer) {
            pending.push_back(value.toStdString());
        }
    }
    if (perPositional.empty()) {
        return perPositional;
    }
    // The output's own and the trailing ones: for inputs without any.
    std::vector<std::string> trailing = perPositional.back();
    trailing.insert(trailing.end(), pending.begin(), pending.end());
    perPositional.pop_back();
    for (std::vector<std::string>& layers : perPositional) {
        if (layers.empty()) {
            layers = trailing;
        }
    }
    return perPositional;
}

// mapmake's options, in the order --help lists them.
QList<QCommandLineOption> MapmakeOptions() {
    const QCommandLineOption projection(
        "projection",
        "Planar projection of the map: EPSG:n, a PROJ string or WKT (default EPSG:3857, Web "
        "Mercator).",
        "CRS", "EPSG:3857");
    const QCommandLineOption unit(
        "unit", "The size of one map unit in the projection's units (default 100).", "SIZE", "100");
    const QCommandLineOption origin("origin",
                                    "The point, in degrees of WGS 84, that becomes map (0, 0): "
                                    "the top-left corner of the viewer's start view (default: "
                                    "the north-west corner of the data).",
                                    "LON,LAT");
    const QCommandLineOption layer(
        "layer",
        "Read only this layer of the input that follows; may be repeated. Given after the "
        "last input, or before the only one, it is for every input that has none of its own "
        "(default: every layer).",
        "NAME");
    const QCommandLineOption where(
        "where",
        "Read only the features for which this attribute filter holds, in OGR SQL as "
        "ogr2ogr's -where takes it (\"population > 1e6\"), in every layer read.",
        "SQL");
    const QCommandLineOption inputCrs(
        "input-crs",
        "The coordinate system of inputs that name none (default EPSG:4326, longitude and "
        "latitude).",
        "CRS", "EPSG:4326");
    const QCommandLineOption keyFile(
        "key-file",
        "Take the map key from FILE, a settings file with MasterKey= in section [map], such as "
        "an earlier build's mapview.ini (default: a new key from the system's secure random "
        "source). The key is never printed.",
        "FILE");
    const QCommandLineOption simplify(
        "simplify", "Simplify lines (Douglas-Peucker) where a connected group of lines needs "
                    "more than one path of 255 points in its cell; the default keeps every "
                    "point.");
    const QCommandLineOption threads("threads",
                                     "Build on N threads (default: one per core). The map is the "
                                     "same whatever N.",
                                     "N", QString::number(DefaultThreads()));
    const QCommandLineOption blockTiles(
        "block-tiles",
        "Build the map in blocks of N x N tile positions (default 4). Memory grows with the "
        "fullest block, not with the input; the map is the same whatever N.",
        "N", "4");
    const QCommandLineOption mergePoints(
        "merge-points",
        "Keep one of the point features that lie within D map units of each other in a cell "
        "(default: keep every one). Each point takes a tile of its own where a cell holds "
        "several; the summary names the positions that need the most tiles.",
        "D");
    const QCommandLineOption part(
        "part",
        "Build only part K of N (from 1) into OUTPUT_FOLDER: a share of the map's blocks of "
        "about a part's share of the work. Every part reads the whole input. Needs --origin "
        "and --key-file, the same for every part. Join the parts with --merge.",
        "K/N");
    const QCommandLineOption merge(
        "merge",
        "Join part folders into one map: mapmake --merge OUTPUT_FOLDER PART_FOLDER... Give "
        "every part of one --part run, each once.");
    const QCommandLineOption stage(
        "stage",
        "Run one task of a staged build, for a cluster or a batch system: read:K/N reads the "
        "K-th of N runs of the input, build:K/N builds the K-th of N shares of the blocks once "
        "every read task is done, commit writes the map once every build task is done. Give "
        "every task the same options, inputs, OUTPUT_FOLDER and --work; needs --origin and "
        "--key-file.",
        "STAGE");
    const QCommandLineOption work(
        "work", "With --stage: the folder the tasks share, on storage every task sees.", "DIR");
    const QCommandLineOption quiet("quiet", "No progress on standard error.");
    return {projection, unit,       origin,      layer, where, inputCrs, keyFile, simplify,
            threads,    blockTiles, mergePoints, part,  merge, stage,    work,    quiet};
}

// The settings every build takes, from the parsed command line.
TOptions BuildSettings(const QCommandLineParser& parser) {
    TOptions options;
    options.Build.Source.Projection = parser.value("projection").toStdString();
    options.Build.Source.InputCrs = parser.value("input-crs").toStdString();
    options.Build.Source.Where = parser.value("where").toStdString();
    options.Build.Unit = ParseNumber(parser.value("unit").toStdString(), "--unit");
    if (options.Build.Unit <= 0) {
        throw EUsage("Option --unit needs a size above 0");
    }
    if (parser.isSet("origin")) {
        options.Build.Origin = ParseOrigin(parser.value("origin").toStdString());
    }
    options.Build.KeyFile = parser.value("key-file").toStdString();
    options.Quiet = parser.isSet("quiet");
    options.Build.Simplify = parser.isSet("simplify");
    options.Build.Threads = static_cast<std::size_t>(
        ParseCount(parser.value("threads").toStdString(), "--threads", 1, 1024));
    options.Build.BlockTiles = static_cast<int>(
        ParseCount(parser.value("block-tiles").toStdString(), "--block-tiles", 1, 1024));
    if (parser.isSet("merge-points")) {
        options.Build.MergePoints =
            ParseNumber(parser.value("merge-points").toStdString(), "--merge-points");
        if (options.Build.MergePoints <= 0) {
            throw EUsage("Option --merge-points needs a distance above 0");
        }
    }
    return options;
}

// --merge OUTPUT_FOLDER PART_FOLDER...: the parts go in options.Build.Inputs.
TOptions WithMergeFolders(const QCommandLineParser& parser, QStringList positional,
                          TOptions options) {
    if (positional.size() < 2) {
        throw EUsage("Give the OUTPUT_FOLDER and at least one PART_FOLDER to --merge");
    }
    if (parser.isSet("part") || parser.isSet("stage")) {
        throw EUsage("Give --merge alone, without --part or --stage");
    }
    options.Build.Output = positional.takeFirst().toStdString();
    if (parser.isSet("layer") || parser.isSet("where")) {
        throw EUsage("--merge joins built parts; --layer and --where are for building");
    }
    for (const QString& folder : positional) {
        options.Build.Inputs.push_back({folder.toStdString(), {}});
    }
    return options;
}

// INPUT... OUTPUT_FOLDER, each input with the --layer names that belong to it.
TOptions WithInputs(const QCommandLineParser& parser, const QStringList& arguments,
                    const QList<QCommandLineOption>& all, QStringList positional,
                    TOptions options) {
    if (parser.isSet("stage")) {
        ParseStage(parser.value("stage").toStdString(), options);
        options.Work = parser.value("work").toStdString();
        if (parser.isSet("part") || options.Work.empty() || !options.Build.Origin ||
            options.Build.KeyFile.empty()) {
            throw EUsage("Option --stage needs --work, --origin and --key-file, the same for "
                         "every task, and no --part");
        }
    } else if (parser.isSet("work")) {
        throw EUsage("Option --work is for --stage");
    }
    if (parser.isSet("part")) {
        options.Build.Part = ParseShare(parser.value("part").toStdString(), "--part");
        if (!options.Build.Origin || options.Build.KeyFile.empty()) {
            throw EUsage("Option --part needs --origin and --key-file, the same for every part, "
                         "so that the parts fit together");
        }
    }
    if (positional.size() < 2) {
        throw EUsage("Give at least one INPUT and the OUTPUT_FOLDER");
    }
    options.Build.Output = positional.takeLast().toStdString();
    QList<QCommandLineOption> valued;
    std::copy_if(all.begin(), all.end(), std::back_inserter(valued),
                 [](const QCommandLineOption& o) { return !o.valueName().isEmpty(); });
    const std::vector<std::vector<std::string>> layers = LayersOfInputs(arguments, valued, "layer");
    for (int k = 0; k < positional.size(); ++k) {
        options.Build.Inputs.push_back(
            {positional[k].toStdString(),
             k < static_cast<int>(layers.size()) ? layers[k] : std::vector<std::string>{}});
    }
    return options;
}

TOptions ParseCommandLine(int argc, char** argv) {
    QStringList arguments;
    for (int k = 0; k < argc; ++k) {
        arguments << QString::fromLocal8Bit(argv[k]);
    }
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Builds a map folder for mapview (OUTPUT_FOLDER/map and OUTPUT_FOLDER/mapview.ini)\n"
        "from vector GIS data in any format GDAL reads: GeoJSON, TopoJSON, Shapefile,\n"
        "GeoPackage and more. Nothing is lost but the rounding to whole map units.\n"
        "Exit status: 0 built, 1 failure, 2 bad usage, 130 interrupted.");
    const QList<QCommandLineOption> all = MapmakeOptions();
    parser.addOptions(all);
    parser.addPositionalArgument("INPUT", "GIS data to read; one or more.", "INPUT...");
    parser.addPositionalArgument("OUTPUT_FOLDER", "The map folder to write.");
    ParseProgramCommandLine(parser, arguments, "mapmake");

    TOptions options = BuildSettings(parser);
    options.Merge = parser.isSet("merge");
    return options.Merge
               ? WithMergeFolders(parser, parser.positionalArguments(), std::move(options))
               : WithInputs(parser, arguments, all, parser.positionalArguments(),
                            std::move(options));
}

// Progress on standard error: one line rewritten in place on a terminal,
// one line per finished stage otherwise. Also where an interrupt is noticed.
class TTerminalProgress {
public:
    explicit TTerminalProgress(bool quiet) : Quiet(quiet), Terminal(::isatty(2) != 0) {}

    void Update(const char* stage, std::size_t done, std::size_t total) {
        if (InterruptRequested) {
            throw EInterrupted();
        }
        if (Quiet) {
            return;
        }
        if (Stage != stage) {
            Finish();
            Stage = stage;
        }
        Done = done;
        Total = total;
        const auto now = std::chrono::steady_clock::now();
        if (Terminal && now - LastShown > std::chrono::milliseconds(100)) {
            LastShown = now;
            std::fprintf(stderr, "\r%s", Line().c_str());
            std::fflush(stderr);
        }
    }

    void Finish() {
        if (Quiet || Stage.empty()) {
            return;
        }
        std::fprintf(stderr, "%s%s\n", Terminal ? "\r" : "", Line().c_str());
        Stage.clear();
    }

private:
    // "stage 45% (450/1000)" when the total is known, as GIS tools show it.
    std::string Line() const {
        std::string line = "mapmake: " + Stage + " ";
        if (Total > 0) {
            line += std::to_string(std::min<std::size_t>(100, Done * 100 / Total)) + "% (" +
                    std::to_string(Done) + "/" + std::to_string(Total) + ")";
        } else {
            line += std::to_string(Done);
        }
        return line + "   ";
    }

    bool Quiet;
    bool Terminal;
    std::string Stage;
    std::size_t Done = 0;
    std::size_t Total = 0;
    std::chrono::steady_clock::time_point LastShown{};
};

// The summary line of a build, after "mapmake: wrote OUTPUT".
void PrintSummary(const TBuildOptions& options, const TBuildReport& report);

int Run(const TOptions& options) {
    TTerminalProgress progress(options.Quiet);
    TBuildProgress callbacks;
    callbacks.Report = [&progress](const char* stage, std::size_t done, std::size_t total) {
        progress.Update(stage, done, total);
    };
    callbacks.StopRequested = [] { return InterruptRequested.load(); };
    try {
        if (options.Merge) {
            std::vector<std::string> parts;
            for (const TInput& part : options.Build.Inputs) {
                parts.push_back(part.Path);
            }
            const TMergeReport merged = MergeParts(parts, options.Build.Output, callbacks);
            progress.Finish();
            std::cout << "mapmake: wrote " << options.Build.Output << ": " << merged.Parts
                      << " parts joined, " << merged.Tiles << " tiles" << std::endl;
        } else if (options.Stage == TOptions::TStage::Read) {
            RunReadTask(options.Build, options.Work, options.Task, options.Tasks, callbacks);
            progress.Finish();
            std::cout << "mapmake: read task " << options.Task << " of " << options.Tasks << " done"
                      << std::endl;
        } else if (options.Stage == TOptions::TStage::Build) {
            const TBuildTaskRecord built =
                RunBuildTask(options.Build, options.Work, options.Task, options.Tasks, callbacks);
            progress.Finish();
            std::cout << "mapmake: build task " << options.Task << " of " << options.Tasks
                      << " done: " << built.Stats.Tiles << " tiles, " << built.Stats.Cells
                      << " cells, " << built.Stats.Points << " points" << std::endl;
        } else if (options.Stage == TOptions::TStage::Commit) {
            const TBuildReport report = CommitTasks(options.Build, options.Work, callbacks);
            progress.Finish();
            PrintSummary(options.Build, report);
        } else {
            const TBuildReport report = BuildMap(options.Build, callbacks);
            progress.Finish();
            PrintSummary(options.Build, report);
        }
        return 0;
    } catch (...) {
        progress.Finish(); // the error goes on a line of its own
        throw;
    }
}

// A position that needs this many tiles is named in the summary.
constexpr std::size_t CrowdedTiles = 16;

// "12.35E" or "3.10S": degrees as a summary line gives them.
std::string DegreesText(double degrees, const char* positive, const char* negative) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f%s", std::abs(degrees),
                  degrees < 0 ? negative : positive);
    return text;
}

void PrintSummary(const TBuildOptions& options, const TBuildReport& report) {
    const TBuildStats& stats = report.Stats;
    const TReadTarget& read = report.Read;
    std::cout << "mapmake: wrote " << options.Output;
    if (options.Part) {
        std::cout << " (part " << options.Part->first << " of " << options.Part->second << ")";
    }
    std::cout << ": " << stats.Tiles << " tiles (" << stats.Layers << " of them layers), "
              << stats.Cells << " cells, " << stats.Points << " points, " << report.Bytes
              << " bytes";
    if (options.Simplify) {
        std::cout << "; " << stats.SimplifiedCells << " cells simplified";
    }
    if (options.MergePoints > 0) {
        std::cout << "; " << stats.MergedPoints << " point features merged";
    }
    if (!stats.Fullest.empty() && stats.Fullest.front().Tiles >= CrowdedTiles) {
        std::cout << "; most tiles at a position:";
        const char* separator = " ";
        for (std::size_t k = 0; k < stats.Fullest.size(); ++k) {
            const TFullPosition& position = stats.Fullest[k];
            if (position.Tiles < CrowdedTiles) {
                break;
            }
            std::cout << separator << position.Tiles << " at t" << position.Column << "_"
                      << position.Row;
            if (k < report.FullestWhere.size() && report.FullestWhere[k]) {
                const TPointD& where = *report.FullestWhere[k];
                std::cout << " (" << DegreesText(where.X, "E", "W") << " "
                          << DegreesText(where.Y, "N", "S") << ")";
            }
            separator = ", ";
        }
        std::cout << " (a smaller --unit spreads their cells"
                  << ", --merge-points joins near point features)";
    }
    if (read.ClippedFeatures > 0) {
        std::cout << "; " << read.ClippedFeatures
                  << " features clipped to the projection's area of use";
    }
    if (read.DroppedEdges > 0) {
        std::cout << "; " << read.DroppedEdges
                  << " edges along or across the 180th meridian or along a pole left out";
    }
    for (const auto& [type, count] : read.LeftOut) {
        std::cout << "; " << count << " " << type
                  << " geometries left out (the map cannot draw them)";
    }
    std::cout << std::endl;
}

} // namespace
} // namespace mapview::make

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MAPMAKE_CHECKS_LEAKS 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define MAPMAKE_CHECKS_LEAKS 1
#endif

// Ends the process once everything it made is written, closed and flushed:
// without freeing, one block at a time, what the threads' caches and the
// libraries still hold, as the system frees it all at once. A build with
// the leak checker ends as usual, so that the checker runs.
[[noreturn]] void EndWithoutTeardown(int status) {
#ifdef MAPMAKE_CHECKS_LEAKS
    std::exit(status);
#else
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
#endif
}

} // namespace

int main(int argc, char** argv) {
    using namespace mapview::make;
    mapview::KeepKeyOutOfCoreDumps();
    // The first Ctrl-C stops the build at the next step and cleans up; a
    // second one ends mapmake at once, also while GDAL is busy opening an
    // input (the next build removes what is left).
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr); // the terminal closed

    const int status = mapview::RunProgram("mapmake", [&] {
        try {
            return Run(ParseCommandLine(argc, argv));
        } catch (const EUsage& error) {
            std::cerr << "mapmake: " << mapview::ErrorText(error.what())
                      << "\nTry 'mapmake --help'.\n";
            return mapview::ExitUsage;
        } catch (const EInterrupted&) {
            std::cerr << "\nmapmake: interrupted; nothing was written\n";
            return 130;
        }
    });
    ShutDownGdal();
    EndWithoutTeardown(status);
}
