// mapmake: builds a map folder for the viewer from vector GIS data.
//
//   mapmake [options] INPUT... OUTPUT_FOLDER
//
// Exit status 0 on success, 1 when the build fails, 2 for a wrong command
// line, 130 when interrupted. Nothing is left behind unless it succeeds.
#include "cli/ProgramCommandLine.h"
#include "mapwrite/MapWriter.h"
#include "mapwrite/StagingFolder.h"
#include "storage/Errors.h"
#include "storage/FileAccess.h"
#include "storage/MapFrame.h"
#include "storage/MapKeySetting.h"
#include "storage/TileCatalogue.h"
#include "tools/mapmake/CellBuilder.h"
#include "tools/mapmake/Cores.h"
#include "tools/mapmake/PipedSink.h"
#include "tools/mapmake/ReadSinks.h"
#include "tools/mapmake/SourceReader.h"
#include "tools/mapmake/Spill.h"

#include <QCommandLineParser>
#include <QStringList>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mapview::make {
namespace {

class EUsage : public EMapError {
public:
    using EMapError::EMapError;
};

class EInterrupted : public EMapError {
public:
    EInterrupted() : EMapError("Interrupted") {}
};

std::atomic<bool> InterruptRequested{false};

extern "C" void OnInterrupt(int) {
    InterruptRequested = true;
}

struct TOptions {
    TSourceOptions Source;
    double Unit = 100;
    std::optional<TPointD> Origin;
    std::string KeyFile;
    bool Quiet = false;
    bool Simplify = false;
    std::size_t Threads = 1;
    int BlockTiles = 4;
    double MergePoints = 0; // 0: every point feature is kept
    // --part K/N: this build makes part Part.first (from 1) of Part.second.
    std::optional<std::pair<long, long>> Part;
    bool Merge = false;         // Output is the map, Inputs the part folders
    std::vector<TInput> Inputs; // with --merge, the part folders' paths
    std::string Output;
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

std::pair<long, long> ParsePart(const std::string& text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) {
        throw EUsage("Option --part needs K/N, not \"" + ShortenedForMessage(text) + "\"");
    }
    const long count = ParseCount(text.substr(slash + 1), "--part", 1, 1000000);
    return {ParseCount(text.substr(0, slash), "--part", 1, count), count};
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
        "Build only part K of N (from 1) into OUTPUT_FOLDER: a share of the map's tile "
        "positions, chosen from the inputs' extent, read with a spatial filter where the source "
        "has one. Needs --origin and --key-file, the same for every part. Join the parts with "
        "--merge.",
        "K/N");
    const QCommandLineOption merge(
        "merge",
        "Join part folders into one map: mapmake --merge OUTPUT_FOLDER PART_FOLDER... The parts "
        "must share a key and a frame and hold disjoint tile positions.");
    const QCommandLineOption quiet("quiet", "No progress on standard error.");
    return {projection, unit,    origin,     layer,       where, inputCrs, keyFile,
            simplify,   threads, blockTiles, mergePoints, part,  merge,    quiet};
}

// The settings every build takes, from the parsed command line.
TOptions BuildSettings(const QCommandLineParser& parser) {
    TOptions options;
    options.Source.Projection = parser.value("projection").toStdString();
    options.Source.InputCrs = parser.value("input-crs").toStdString();
    options.Source.Where = parser.value("where").toStdString();
    options.Unit = ParseNumber(parser.value("unit").toStdString(), "--unit");
    if (options.Unit <= 0) {
        throw EUsage("Option --unit needs a size above 0");
    }
    if (parser.isSet("origin")) {
        options.Origin = ParseOrigin(parser.value("origin").toStdString());
    }
    options.KeyFile = parser.value("key-file").toStdString();
    options.Quiet = parser.isSet("quiet");
    options.Simplify = parser.isSet("simplify");
    options.Threads = static_cast<std::size_t>(
        ParseCount(parser.value("threads").toStdString(), "--threads", 1, 1024));
    options.BlockTiles = static_cast<int>(
        ParseCount(parser.value("block-tiles").toStdString(), "--block-tiles", 1, 1024));
    if (parser.isSet("merge-points")) {
        options.MergePoints =
            ParseNumber(parser.value("merge-points").toStdString(), "--merge-points");
        if (options.MergePoints <= 0) {
            throw EUsage("Option --merge-points needs a distance above 0");
        }
    }
    return options;
}

// --merge OUTPUT_FOLDER PART_FOLDER...: the parts go in options.Inputs.
TOptions WithMergeFolders(const QCommandLineParser& parser, QStringList positional,
                          TOptions options) {
    if (positional.size() < 2) {
        throw EUsage("Give the OUTPUT_FOLDER and at least one PART_FOLDER to --merge");
    }
    if (parser.isSet("part")) {
        throw EUsage("Give either --part or --merge");
    }
    options.Output = positional.takeFirst().toStdString();
    if (parser.isSet("layer") || parser.isSet("where")) {
        throw EUsage("--merge joins built parts; --layer and --where are for building");
    }
    for (const QString& folder : positional) {
        options.Inputs.push_back({folder.toStdString(), {}});
    }
    return options;
}

// INPUT... OUTPUT_FOLDER, each input with the --layer names that belong to it.
TOptions WithInputs(const QCommandLineParser& parser, const QStringList& arguments,
                    const QList<QCommandLineOption>& all, QStringList positional,
                    TOptions options) {
    if (parser.isSet("part")) {
        options.Part = ParsePart(parser.value("part").toStdString());
        if (!options.Origin || options.KeyFile.empty()) {
            throw EUsage("Option --part needs --origin and --key-file, the same for every part, "
                         "so that the parts fit together");
        }
    }
    if (positional.size() < 2) {
        throw EUsage("Give at least one INPUT and the OUTPUT_FOLDER");
    }
    options.Output = positional.takeLast().toStdString();
    QList<QCommandLineOption> valued;
    std::copy_if(all.begin(), all.end(), std::back_inserter(valued),
                 [](const QCommandLineOption& o) { return !o.valueName().isEmpty(); });
    const std::vector<std::vector<std::string>> layers = LayersOfInputs(arguments, valued, "layer");
    for (int k = 0; k < positional.size(); ++k) {
        options.Inputs.push_back({positional[k].toStdString(), k < static_cast<int>(layers.size())
                                                                   ? layers[k]
                                                                   : std::vector<std::string>{}});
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

TContainerHeader RandomHeader() {
    TContainerHeader header{};
    static_assert(sizeof(TMasterKey) == sizeof(TContainerHeader));
    const TMasterKey bytes = RandomMasterKey();
    std::copy(bytes.begin(), bytes.end(), header.begin());
    return header;
}

TMasterKey KeyFromFile(const std::string& path) {
    const std::optional<TMasterKey> key = FindMasterKeySetting(path);
    if (!key) {
        throw EMapError("Key file \"" + path + "\" has no entry MasterKey in section [map]");
    }
    return *key;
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

// The block columns a build keeps: every one for a whole map, a share of
// them for a part.
struct TPartShare {
    std::int64_t First = std::numeric_limits<std::int64_t>::min();
    std::int64_t Last = std::numeric_limits<std::int64_t>::max();
    bool Keeps(std::int64_t blockColumn) const {
        return First <= blockColumn && blockColumn <= Last;
    }
    bool Empty() const { return First > Last; }
};

// The box of every input's extent, as the sources report them; nothing
// when none reports one.
std::optional<TRectD> InputsExtent(const TOptions& options, TSourceReader& reader) {
    std::optional<TRectD> all;
    for (const TInput& input : options.Inputs) {
        if (const std::optional<TRectD> box = reader.Extent(input)) {
            all = Covering(all, *box);
        }
    }
    return all;
}

// Part K of N takes the K-th of N runs of block columns across the inputs'
// extent, the first and the last reaching on to the end of the plane, so
// that the parts together hold every tile position once. The reader is
// told to read that share only.
TPartShare ShareOfPart(const TOptions& options, TSourceReader& reader, const TPointD& origin) {
    const std::optional<TRectD> extent = InputsExtent(options, reader);
    const auto [k, n] = *options.Part;
    TPartShare share;
    if (!extent) { // nothing to split by: the first part takes everything
        if (k > 1) {
            share.First = 1;
            share.Last = 0;
        }
        return share;
    }
    const double blockSpan = double(TileSpan) * options.BlockTiles * options.Unit;
    const auto blockOf = [&](double x) {
        return static_cast<std::int64_t>(std::floor((x - origin.X) / blockSpan));
    };
    const std::int64_t first = blockOf(extent->MinX);
    const std::int64_t count = blockOf(extent->MaxX) - first + 1;
    if (k > 1) {
        share.First = first + (k - 1) * count / n;
    }
    if (k < n) {
        share.Last = first + k * count / n - 1;
    }
    if (!share.Empty()) {
        TRectD box = *extent;
        if (k > 1) {
            box.MinX = origin.X + static_cast<double>(share.First) * blockSpan;
        }
        if (k < n) {
            box.MaxX = origin.X + static_cast<double>(share.Last + 1) * blockSpan;
        }
        reader.SetShare(box);
    }
    return share;
}

// A tile of a part: parts are joined by file name, so only names mapmake
// writes are taken ("t<column>_<row>" and its layers ".<k>"); any other
// could reach outside the part.
struct TPartTile {
    std::int64_t X = 0;
    std::int64_t Y = 0;
    std::string Name;
    std::size_t Part = 0;
};

std::optional<TPartTile> ParsePartTile(const std::string& line, std::size_t part) {
    static const std::regex Line("(-?[0-9]{1,10}),(-?[0-9]{1,10}),(t-?[0-9]{1,8}_-?[0-9]{1,8}"
                                 "(\\.[0-9]{1,9})?)");
    std::smatch match;
    if (!std::regex_match(line, match, Line)) {
        return std::nullopt;
    }
    return TPartTile{std::stoll(match[1]), std::stoll(match[2]), match[3], part};
}

std::string ReadWholeText(const std::filesystem::path& path, const char* what) {
    int error = 0;
    const std::unique_ptr<TReadFile> file = SystemFileSystem().OpenRead(path.string(), error);
    if (!file) {
        throw EMapError(std::string("Cannot read ") + what + " \"" + MessagePath(path.string()) +
                        "\": " + SystemErrorText(error));
    }
    return ReadSmallTextFile(path.string(), *file, what, std::int64_t{1} << 30);
}

// A file of a part taken into the merged map: linked where the two folders
// share a file system, copied where they do not.
void TakeFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    std::filesystem::create_hard_link(from, to, error);
    if (error) {
        std::filesystem::copy_file(from, to, error);
    }
    if (error) {
        throw EMapError("Cannot take \"" + MessagePath(from.string()) +
                        "\" into the map: " + error.message());
    }
}

// The parts to join, read and checked: one key, one frame, and each tile
// position in one part only.
struct TParts {
    TMasterKey Key{};
    std::string Frame;
    std::vector<TPartTile> Tiles;
};

TParts ReadParts(const TOptions& options) {
    namespace fs = std::filesystem;
    TParts parts;
    std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> owners;
    for (std::size_t p = 0; p < options.Inputs.size(); ++p) {
        const fs::path folder = options.Inputs[p].Path;
        const std::string shown = ShortenedForMessage(options.Inputs[p].Path);
        const TMasterKey partKey = ReadMasterKeySetting((folder / SettingsFileName).string());
        const std::string partFrame = ReadWholeText(folder / FrameFileName, "frame file");
        if (p > 0 && partKey != parts.Key) {
            throw EMapError("Part \"" + shown + "\" has another key than \"" +
                            ShortenedForMessage(options.Inputs[0].Path) +
                            "\": build every part with the same --key-file");
        }
        if (p > 0 && partFrame != parts.Frame) {
            throw EMapError("Part \"" + shown + "\" has another frame than \"" +
                            ShortenedForMessage(options.Inputs[0].Path) +
                            "\": build every part with the same --projection, --unit and "
                            "--origin");
        }
        parts.Key = partKey;
        parts.Frame = partFrame;
        std::istringstream index(ReadWholeText(folder / MapFolder / IndexFileName, "index"));
        for (std::string line; std::getline(index, line);) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.empty()) {
                continue;
            }
            const std::optional<TPartTile> tile = ParsePartTile(line, p);
            if (!tile) {
                throw EMapError("Part \"" + shown +
                                "\" has an index line mapmake does not write: \"" +
                                ShortenedForMessage(line) + "\"");
            }
            const auto [owner, added] = owners.emplace(std::make_pair(tile->X, tile->Y), p);
            if (!added && owner->second != p) {
                throw EMapError(
                    "Parts \"" + ShortenedForMessage(options.Inputs[owner->second].Path) +
                    "\" and \"" + shown + "\" both hold the tile at " + std::to_string(tile->X) +
                    "," + std::to_string(tile->Y) + ": give each part once, all of one --part run");
            }
            parts.Tiles.push_back(*tile);
        }
    }
    return parts;
}

int Merge(const TOptions& options, TTerminalProgress& progress) {
    namespace fs = std::filesystem;
    auto [key, frame, tiles] = ReadParts(options);
    ParseMapFrame(frame,
                  (fs::path(options.Inputs[0].Path) / FrameFileName).string()); // one that reads

    TStagingFolder staging(options.Output, "mapmake");
    const fs::path map = fs::path(staging.Path()) / MapFolder;
    fs::create_directories(map);
    // Positions in the order one build lists them; a position's layers are
    // all in one part, already in order.
    std::stable_sort(tiles.begin(), tiles.end(), [](const TPartTile& a, const TPartTile& b) {
        return std::tie(a.X, a.Y) < std::tie(b.X, b.Y);
    });
    std::string index;
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        const fs::path from = fs::path(options.Inputs[tiles[t].Part].Path) / MapFolder;
        for (const char* suffix : {GridFileSuffix, PointFileSuffix}) {
            TakeFile(from / (tiles[t].Name + suffix), map / (tiles[t].Name + suffix));
        }
        index += std::to_string(tiles[t].X) + "," + std::to_string(tiles[t].Y) + "," +
                 tiles[t].Name + "\n";
        progress.Update("joining parts", t + 1, tiles.size());
    }
    WriteFileText((map / IndexFileName).string(), index);
    WriteSettingsFile(staging.Path(), key);
    WriteFileText((fs::path(staging.Path()) / FrameFileName).string(), frame);
    if (InterruptRequested) {
        throw EInterrupted();
    }
    staging.Commit();
    progress.Finish();
    std::cout << "mapmake: wrote " << options.Output << ": " << options.Inputs.size()
              << " parts joined, " << tiles.size() << " tiles" << std::endl;
    return 0;
}

// Memory the block store may hold before it writes out, on top of the
// blocks being built.
constexpr std::size_t BlockStoreMemory = 64 << 20;

// The most of the block store's scratch files read back into memory at once,
// so that the files can go while the last blocks build: a quarter of what
// the store holds as it is filled.
constexpr std::size_t ReadBackMemory = BlockStoreMemory / 4;

// Builds the blocks of store one after another on every thread, and hands
// their tiles to writer. Progress counts the scratch bytes of the cells
// built on every thread, shown on this one, which also notices an interrupt
// there and starts the staging folder's write-back after each block.
TBuildStats BuildAllBlocks(TBucketStores& store, const TOptions& options, TMapFolderWriter& writer,
                           TStagingFolder& staging, TTerminalProgress& progress) {
    const std::vector<TBlockKey> keys = store.Keys();
    std::uint64_t total = 0;
    for (const TBlockKey& block : keys) {
        total += store.BytesOf(block);
    }
    const auto sink = [&writer](const TTileContent& tile, std::size_t layer) {
        writer.AddTile(tile,
                       {tile.X / TileSpan, tile.Y / TileSpan, static_cast<std::int64_t>(layer)});
    };
    if (total == 0) {
        return {};
    }
    constexpr std::size_t Steps = 1000; // progress in tenths of a percent
    std::size_t blocksSynced = 0;
    const auto tick = [&](std::uint64_t bytesBuilt, std::size_t blocksBuilt) {
        if (blocksBuilt > blocksSynced) {
            blocksSynced = blocksBuilt;
            staging.StartWriteBack();
        }
        progress.Update("building tiles", static_cast<std::size_t>(bytesBuilt * Steps / total),
                        Steps);
    };
    // Once what is left on disk fits in memory, it is read back, and the
    // scratch files go on a thread of their own while the last blocks build:
    // closing them frees their disk space, which waits for the disk (a
    // write-back under way, discards), and the cells should not.
    std::thread closing;
    struct TJoin {
        std::thread& Thread;
        ~TJoin() {
            if (Thread.joinable()) {
                Thread.join();
            }
        }
    } joinClosing{closing};
    bool readBack = false;
    const auto take = [&](std::size_t k) {
        TBucketRecords records = store.Take(keys[k]);
        if (!readBack && store.UnreadBytes() <= ReadBackMemory) {
            readBack = true;
            store.ReadAllBack();
            try {
                closing = std::thread([&store] { store.CloseFiles(); });
            } catch (const std::system_error&) {
                store.CloseFiles(); // no thread to spare
            }
        }
        return records;
    };
    const TBuildStats stats = BuildBlocks(
        keys.size(), take, {options.Simplify, options.MergePoints}, options.Threads, sink, tick);
    progress.Update("building tiles", Steps, Steps);
    return stats;
}

int Build(const TOptions& options, TTerminalProgress& progress, const TProgressFn& report);

int Run(const TOptions& options) {
    TTerminalProgress progress(options.Quiet);
    const TProgressFn report = [&progress](const char* stage, std::size_t done, std::size_t total) {
        progress.Update(stage, done, total);
    };
    try {
        return options.Merge ? Merge(options, progress) : Build(options, progress, report);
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

// A map of at most one point from input that spans more than a point: the
// unit swallowed it all, and the map would show nothing of it. Throws then.
void RefuseCollapsedInput(TSourceReader& reader, const TOptions& options) {
    const std::optional<TRectD> all = InputsExtent(options, reader);
    if (all && (all->MaxX > all->MinX || all->MaxY > all->MinY)) {
        std::ostringstream text;
        text << "At --unit " << options.Unit << " the input (" << all->MaxX - all->MinX << " by "
             << all->MaxY - all->MinY
             << " in the projection's units) falls into fewer than two map points; use a "
                "smaller --unit";
        throw EMapError(text.str());
    }
}

// Files cut pieces by block into blocks, keeping only a part's share; cuts
// on up to threads threads.
TBlockSorter FilingSorter(const TOptions& options, std::size_t threads, TBucketStore& blocks,
                          const TPartShare& share) {
    return TBlockSorter(
        options.BlockTiles, threads,
        [&blocks, share](const TBlockKey& block, const std::uint8_t* record, std::size_t size) {
            if (share.Keeps(block.first)) { // the rest is other parts' share
                blocks.Append(block, record, size);
            }
        });
}

// Map X grows east and map Y grows south, both in units of unit.
TToMap ToMapFrom(const TPointD& origin, double unit) {
    return {origin, unit};
}

// Reads every input into target; with a second thread, what target does
// runs beside the reading.
void ReadInto(TGeometrySink& target, const TOptions& options, TSourceReader& reader,
              TReadTarget& read, const TPartShare& share, const TProgressFn& report) {
    FeedThroughThread(target, options.Threads, [&](TGeometrySink& sink) {
        read.Sink = &sink;
        for (std::size_t k = 0; k < options.Inputs.size() && !share.Empty(); ++k) {
            reader.Read(options.Inputs[k], read, report);
        }
    });
    read.Sink = nullptr; // the sinks end here; what the read counted stays
}

void RefuseEmptyInput(std::size_t items, const TOptions& options) {
    if (items == 0 && !options.Part) { // a part's share may hold nothing
        throw EMapError("The input holds no geometry the map can show");
    }
}

// Calls read, which hands lines and points on to sorter, then cuts what
// sorter still holds. Should read fail, what sorter holds is cut all the
// same: a failure of a line given before (outside the plane) comes first.
template <typename Read> void ReadIntoSorter(TBlockSorter& sorter, Read&& read) {
    try {
        read();
    } catch (...) {
        sorter.Finish(); // throws what an earlier line failed on, if one did
        throw;
    }
    sorter.Finish();
}

// What cutting while reading gave: how many lines and points, and their
// north-west corner in the projection.
struct TCutCount {
    std::size_t Items = 0;
    TNorthWest Corner;
};

// Reads every input and cuts it from origin into one block store.
TCutCount CutInOneRun(const TOptions& options, TSourceReader& reader, TReadTarget& read,
                      TBucketStores& blocks, const std::string& scratch, const TPointD& origin,
                      const TProgressFn& report) {
    const TPartShare share = options.Part ? ShareOfPart(options, reader, origin) : TPartShare{};
    TBlockSorter sorter =
        FilingSorter(options, options.Threads, blocks.Add(scratch, BlockStoreMemory), share);
    TCuttingSink cutting(ToMapFrom(origin, options.Unit), sorter, TCuttingSink::TRepeats::Drop);
    ReadIntoSorter(sorter, [&] { ReadInto(cutting, options, reader, read, share, report); });
    return {cutting.Count(), cutting.CornerSeen()};
}

// Stops a piece's reading from within, once its work is of no use.
struct TPieceStopped {};

// Reads pieces of the input on one thread, each cut from origin into a
// block store of its own, with a reader of its own (GDAL's readers and
// transformations serve one thread at a time). What it counted and the
// corner it saw add up over its pieces.
class TPieceReader {
public:
    TPieceReader(const TOptions& options, const TPointD& origin)
        : Reader(options.Source),
          Sorter(options.BlockTiles, 1,
                 [this](const TBlockKey& block, const std::uint8_t* record, std::size_t size) {
                     Store->Append(block, record, size);
                 }),
          Cutting(ToMapFrom(origin, options.Unit), Sorter, TCuttingSink::TRepeats::Drop) {
        Counts.Sink = &Cutting;
    }

    // Reads piece k of the input.
    void Read(const TInput& piece, std::size_t k, TBucketStore& store,
              const TProgressFn& progress) {
        Store = &store;
        Cutting.StartPiece(k);
        // The last records go to this piece's store.
        ReadIntoSorter(Sorter, [&] { Reader.Read(piece, Counts, progress); });
    }

    const TReadTarget& Counted() const { return Counts; }
    TCutCount Cut() const { return {Cutting.Count(), Cutting.CornerSeen()}; }

private:
    TSourceReader Reader;
    TBucketStore* Store = nullptr;
    TBlockSorter Sorter;
    TCuttingSink Cutting;
    TReadTarget Counts;
};

// Adds what a read counted to read.
void AddCounts(TReadTarget& read, const TReadTarget& more) {
    read.Features += more.Features;
    read.ClippedFeatures += more.ClippedFeatures;
    read.DroppedEdges += more.DroppedEdges;
    for (const auto& [type, count] : more.LeftOut) {
        read.LeftOut[type] += count;
    }
}

// Shows the progress of threads reading pieces until they end, on this
// thread, where an interrupt is noticed too: then they are told to stop,
// and the interrupt is thrown once they have.
class TPieceProgress {
public:
    TPieceProgress(std::size_t pieces, std::size_t threads) : Pieces(pieces), Running(threads) {}

    // A piece's reader reports a feature read; throws TPieceStopped when
    // the piece's work is of no use any more.
    void FeatureRead(bool first, std::size_t pieceTotal, bool useless) {
        if (first) { // a piece's total is known once it is open
            Known += pieceTotal;
            ++Counted;
        }
        ++Done;
        if (Stop || useless) {
            throw TPieceStopped();
        }
    }
    bool Stopped() const { return Stop; }
    void ThreadEnded() {
        const std::lock_guard<std::mutex> guard(Lock);
        --Running;
        Ended.notify_all();
    }
    void ShowUntilEnded(std::vector<std::thread>& threads, const TProgressFn& report) {
        const auto joinAll = [&threads] {
            for (std::thread& thread : threads) {
                thread.join();
            }
        };
        try {
            for (std::unique_lock<std::mutex> wait(Lock); !Ended.wait_for(
                     wait, std::chrono::milliseconds(100), [&] { return Running == 0; });) {
                wait.unlock();
                report("reading features", Done, Total());
                wait.lock();
            }
        } catch (...) { // interrupted
            Stop = true;
            joinAll();
            throw;
        }
        joinAll();
        report("reading features", Done, Total());
    }

private:
    std::size_t Total() const { return Counted == Pieces ? Known.load() : 0; }

    const std::size_t Pieces;
    std::atomic<std::size_t> Done{0}, Counted{0}, Known{0};
    std::atomic<bool> Stop{false};
    std::mutex Lock;
    std::condition_variable Ended;
    std::size_t Running;
};

// The order to read pieces in: the largest first (ties in their order), so
// that the last ones read, which decide how long the other threads wait at
// the end, are small, even where a single feature makes a piece large.
std::vector<std::size_t> LargestFirst(const std::vector<TInput>& pieces) {
    std::vector<std::size_t> order(pieces.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return pieces[a].PieceBytes > pieces[b].PieceBytes;
    });
    return order;
}

// Reads pieces (by their numbers, 0 ... count - 1, largest first) on up to
// threads threads, each thread with a reader of its own from make() (GDAL's
// readers and PROJ's transformations serve one thread at a time), calling
// read(reader, piece, progress) for the next piece it takes; returns the
// readers. This thread reads nothing itself: it shows the progress and
// notices an interrupt. Throws the failure of the first piece that failed,
// which a single reader would have met first.
template <typename Reader, typename Make, typename Read>
std::vector<std::unique_ptr<Reader>> ReadPieces(const std::vector<TInput>& pieces,
                                                std::size_t threads, const TProgressFn& report,
                                                Make&& make, Read&& read) {
    const std::size_t count = pieces.size();
    const std::vector<std::size_t> order = LargestFirst(pieces);
    const std::size_t threadCount = std::min(threads, count);
    std::vector<std::unique_ptr<Reader>> readers(threadCount);
    std::vector<std::exception_ptr> failures(count), setupFailures(threadCount);
    std::atomic<std::size_t> next{0}, firstFailed{count};
    TPieceProgress progress(count, threadCount);
    const int creator = CurrentCore();
    const auto work = [&](std::size_t t) {
        MoveToCore(creator, t); // this thread only waits
        try {
            readers[t] = make();
        } catch (...) {
            setupFailures[t] = std::current_exception();
        }
        for (std::size_t taken = next++; readers[t] && taken < count && !progress.Stopped();
             taken = next++) {
            const std::size_t k = order[taken];
            if (k >= firstFailed) {
                continue; // one before it failed
            }
            // Back to its own core: a reader woken by another (GDAL and PROJ
            // take locks of their own) may have been put on that one's core.
            MoveToCore(creator, t);
            bool first = true;
            try {
                read(*readers[t], k, [&](const char*, std::size_t, std::size_t total) {
                    progress.FeatureRead(std::exchange(first, false), total, k > firstFailed);
                });
            } catch (const TPieceStopped&) {
            } catch (...) {
                failures[k] = std::current_exception();
                for (std::size_t f = firstFailed;
                     k < f && !firstFailed.compare_exchange_weak(f, k);) {
                }
            }
        }
        progress.ThreadEnded();
    };
    std::vector<std::thread> running;
    for (std::size_t t = 0; t < threadCount; ++t) {
        running.emplace_back(work, t);
    }
    progress.ShowUntilEnded(running, report);
    for (const std::exception_ptr& failure : setupFailures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    if (firstFailed < count) {
        std::rethrow_exception(failures[firstFailed]);
    }
    return readers;
}

// Reads pieces, the runs of one input, on up to options.Threads threads,
// each cut from origin into a block store of its own, the stores in the
// pieces' order, so that together they read back as the one store of a
// single reader.
TCutCount CutPieces(const TOptions& options, const std::vector<TInput>& pieces, TReadTarget& read,
                    TBucketStores& blocks, const std::string& scratch, const TPointD& origin,
                    const TProgressFn& report) {
    const std::size_t threadCount = std::min(options.Threads, pieces.size());
    // A quarter of the one store's memory for the stores being filled, a
    // quarter for those whose pieces are read (past that, a piece's store
    // goes to disk when read): each bucket of each store keeps room to grow,
    // and many small stores keep more of it than one large one.
    std::vector<TBucketStore*> stores;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        stores.push_back(
            &blocks.Add(scratch + "-" + std::to_string(k), BlockStoreMemory / 4 / threadCount));
    }
    std::atomic<std::size_t> readHeld{0};
    const auto readers = ReadPieces<TPieceReader>(
        pieces, options.Threads, report,
        [&] { return std::make_unique<TPieceReader>(options, origin); },
        [&](TPieceReader& reader, std::size_t k, const TProgressFn& progress) {
            reader.Read(pieces[k], k, *stores[k], progress);
            if ((readHeld += stores[k]->HeldBytes()) > BlockStoreMemory / 4) {
                readHeld -= stores[k]->HeldBytes();
                stores[k]->WriteOut();
            }
        });
    TCutCount cut;
    for (const auto& reader : readers) {
        AddCounts(read, reader->Counted());
        const TCutCount its = reader->Cut();
        cut.Items += its.Items;
        cut.Corner.Take(its.Corner);
    }
    return cut;
}

// Pieces of the input per thread: several, so that a thread that drew a
// large piece does not keep the others waiting at the end.
constexpr std::size_t PiecesPerThread = 16;

// The one input as pieces to read a piece a thread, where it comes apart;
// else the inputs.
std::vector<TInput> PiecesToRead(const TOptions& options, TSourceReader& reader) {
    return options.Inputs.size() == 1 && !options.Part && options.Threads > 1
               ? reader.Pieces(options.Inputs[0], options.Threads * PiecesPerThread)
               : options.Inputs;
}

// Cuts pieces as they are read, from origin. A guessed origin (the corner
// the inputs' headers give) is right only when it is the corner of what is
// read: false otherwise, the pieces filed then being of no use. One input
// that comes apart into pieces is read a piece a thread.
bool CutWhileReading(const TOptions& options, TSourceReader& reader, TReadTarget& read,
                     TBucketStores& blocks, const std::string& scratch, const TPointD& origin,
                     bool guessed, const TProgressFn& report) {
    const std::vector<TInput> pieces = PiecesToRead(options, reader);
    TCutCount cut;
    try {
        cut = pieces.size() > 1
                  ? CutPieces(options, pieces, read, blocks, scratch, origin, report)
                  : CutInOneRun(options, reader, read, blocks, scratch, origin, report);
    } catch (const EOutsidePlane&) {
        if (guessed) {
            return false; // from the data's own corner, all of it may fit
        }
        throw;
    }
    const TPointD corner = cut.Corner.NorthWest();
    if (guessed && !(cut.Items > 0 && corner.X == origin.X && corner.Y == origin.Y)) {
        return false;
    }
    RefuseEmptyInput(cut.Items, options);
    return true;
}

// Reads pieces of the input on one thread, each into a scratch copy of its
// own, with a reader of its own; lines given again are left out across its
// pieces.
struct TPieceCopier {
    explicit TPieceCopier(const TOptions& options) : Reader(options.Source) {}
    TSourceReader Reader;
    TRepeatedLines Repeats;
    TReadTarget Counts;
};

// Scratch copies of the input, in its order: one, or one per piece of the
// one input, read a piece a thread.
using TScratchCopies = std::vector<std::unique_ptr<TProjectedSpill>>;

TScratchCopies CopyInput(const TOptions& options, TSourceReader& reader, TReadTarget& read,
                         const TPartShare& share, const std::string& scratch,
                         TRepeatedLines& repeats, const TProgressFn& report) {
    const std::vector<TInput> pieces = PiecesToRead(options, reader);
    TScratchCopies copies(pieces.size() > 1 ? pieces.size() : 1);
    if (pieces.size() < 2) {
        copies[0] = std::make_unique<TProjectedSpill>(scratch, repeats);
        ReadInto(*copies[0], options, reader, read, share, report);
        return copies;
    }
    const auto copiers = ReadPieces<TPieceCopier>(
        pieces, options.Threads, report, [&] { return std::make_unique<TPieceCopier>(options); },
        [&](TPieceCopier& copier, std::size_t k, const TProgressFn& progress) {
            copies[k] = std::make_unique<TProjectedSpill>(scratch + "-" + std::to_string(k),
                                                          copier.Repeats);
            copier.Counts.Sink = copies[k].get();
            copier.Repeats.StartPiece(k);
            copier.Reader.Read(pieces[k], copier.Counts, progress);
            copies[k]->Finish();
        });
    for (const auto& copier : copiers) {
        AddCounts(read, copier->Counts);
    }
    return copies;
}

// Reads everything into a scratch copy first, since the map's origin, the
// data's north-west corner, is known only once all is read; then cuts the
// copy from there. Files the same pieces in the same order as
// CutWhileReading from that corner. Returns the corner.
TPointD CutAfterReading(const TOptions& options, TSourceReader& reader, TReadTarget& read,
                        TBucketStores& blocks, const std::filesystem::path& scratch,
                        const TProgressFn& report) {
    const TPartShare share = options.Part ? ShareOfPart(options, reader, {}) : TPartShare{};
    TBlockSorter sorter =
        FilingSorter(options, options.Threads,
                     blocks.Add(scratch.string() + "-blocks", BlockStoreMemory), share);
    TRepeatedLines repeats;
    const TScratchCopies copies =
        CopyInput(options, reader, read, share, scratch.string() + "-projected", repeats, report);
    std::size_t items = 0;
    TNorthWest corner;
    for (const auto& copy : copies) {
        items += copy->Count();
        corner.Take(copy->NorthWest()); // an empty copy's corner changes nothing
    }
    RefuseEmptyInput(items, options);
    const TPointD origin = corner.NorthWest();
    TCuttingSink fromScratch(ToMapFrom(origin, options.Unit), sorter,
                             TCuttingSink::TRepeats::NoneGiven);
    FeedThroughThread(fromScratch, options.Threads, [&](TGeometrySink& sink) {
        std::size_t done = 0;
        for (const auto& copy : copies) {
            copy->ForEach(
                [&](TLineD& line) {
                    sink.Line(std::move(line));
                    report("cutting into cells", ++done, items);
                },
                [&](const TPointD& p) {
                    sink.Point(p);
                    report("cutting into cells", ++done, items);
                });
        }
    });
    sorter.Finish();
    // The unlinked scratch copies are closed on return, before the syncs
    // that follow could write them to disk.
    return origin;
}

// Reads every input, cuts what it holds into cells and files the pieces by
// block into a new block store in blocks; returns the map's origin in the
// projection: the given one, or else the north-west corner of the data.
// With the origin given, pieces are cut and filed as they come. Without
// it, where the inputs' headers tell the corner, pieces are cut from there
// as they come, and read again should the data's corner prove another;
// else everything goes to a scratch copy first. All file the same pieces.
TPointD ReadIntoBlocks(const TOptions& options, TSourceReader& reader, TReadTarget& read,
                       TBucketStores& blocks, const std::filesystem::path& scratch,
                       const TProgressFn& report) {
    const std::string blockScratch = scratch.string() + "-blocks";
    try {
        TPointD origin;
        if (options.Origin) {
            origin = reader.Project(options.Origin->X, options.Origin->Y);
            CutWhileReading(options, reader, read, blocks, blockScratch, origin, false, report);
        } else {
            const std::optional<TPointD> corner =
                options.Part ? std::nullopt : reader.HeaderNorthWest(options.Inputs);
            if (corner && CutWhileReading(options, reader, read, blocks, blockScratch, *corner,
                                          true, report)) {
                origin = *corner;
            } else {
                if (corner) {       // read again, counted again
                    blocks.Clear(); // their scratch files go first
                    read = TReadTarget();
                }
                origin = CutAfterReading(options, reader, read, blocks, scratch, report);
            }
        }
        blocks.Finish();
        return origin;
    } catch (const EOutsidePlane& error) {
        throw EMapError(std::string(error.what()) + "; use a larger --unit or another --origin");
    }
}

// The summary line of a build, after "mapmake: wrote OUTPUT".
void PrintSummary(const TOptions& options, const TBuildStats& stats, std::uint64_t bytes,
                  const TReadTarget& read, const TSourceReader& reader, const TPointD& origin) {
    std::cout << "mapmake: wrote " << options.Output;
    if (options.Part) {
        std::cout << " (part " << options.Part->first << " of " << options.Part->second << ")";
    }
    std::cout << ": " << stats.Tiles << " tiles (" << stats.Layers << " of them layers), "
              << stats.Cells << " cells, " << stats.Points << " points, " << bytes << " bytes";
    if (options.Simplify) {
        std::cout << "; " << stats.SimplifiedCells << " cells simplified";
    }
    if (options.MergePoints > 0) {
        std::cout << "; " << stats.MergedPoints << " point features merged";
    }
    if (!stats.Fullest.empty() && stats.Fullest.front().Tiles >= CrowdedTiles) {
        std::cout << "; most tiles at a position:";
        const char* separator = " ";
        for (const TFullPosition& position : stats.Fullest) {
            if (position.Tiles < CrowdedTiles) {
                break;
            }
            std::cout << separator << position.Tiles << " at t" << position.Column << "_"
                      << position.Row;
            const TPointD middle{origin.X + (position.CellColumn + 0.5) * CellSpan * options.Unit,
                                 origin.Y - (position.CellRow + 0.5) * CellSpan * options.Unit};
            if (const std::optional<TPointD> where = reader.Unproject(middle)) {
                std::cout << " (" << DegreesText(where->X, "E", "W") << " "
                          << DegreesText(where->Y, "N", "S") << ")";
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

int Build(const TOptions& options, TTerminalProgress& progress, const TProgressFn& report) {
    const TMasterKey key =
        options.KeyFile.empty() ? RandomMasterKey() : KeyFromFile(options.KeyFile);
    TStagingFolder staging(options.Output, "mapmake");
    const std::filesystem::path scratch = std::filesystem::path(staging.Path()) / ".scratch";

    TSourceReader reader(options.Source);
    TBucketStores blocks;
    TReadTarget read;
    const TPointD origin = ReadIntoBlocks(options, reader, read, blocks, scratch, report);
    // Written now, so that they reach the disk with the tiles and the last
    // sync has only the last tiles to wait for.
    WriteSettingsFile(staging.Path(), key, TMapFolderWriter::TFiles::New);
    WriteFrameFile(staging.Path(), {reader.ProjectionWkt(), options.Unit, origin.X, origin.Y},
                   TMapFolderWriter::TFiles::New);

    // The blocks, one after another, on every thread.
    TMapFolderWriter writer(staging.Path(), key, RandomHeader, TMapFolderWriter::TFiles::New);
    const TBuildStats stats = BuildAllBlocks(blocks, options, writer, staging, progress);
    const std::uint64_t bytes = writer.Finish();
    // (--merge-points may join every point into one on purpose.)
    if (stats.Points < 2 && stats.MergedPoints == 0 && !options.Part) {
        RefuseCollapsedInput(reader, options);
    }
    if (InterruptRequested) {
        throw EInterrupted();
    }
    staging.Commit();
    progress.Finish();
    PrintSummary(options, stats, bytes, read, reader, origin);
    return 0;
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
