// mapmake: builds a map folder for the viewer from vector GIS data.
//
//   mapmake [options] INPUT... OUTPUT_FOLDER
//
// Exit status 0 on success, 1 when the build fails, 2 for a wrong command
// line, 130 when interrupted. Nothing is left behind unless it succeeds.
#include "storage/Errors.h"
#include "storage/MapKeySetting.h"
#include "tools/mapmake/CellBuilder.h"
#include "tools/mapmake/SourceReader.h"
#include "tools/mapmake/Spill.h"
#include "tools/mapwrite/MapWriter.h"
#include "tools/mapwrite/StagingFolder.h"
#include "view/ProgramCommandLine.h"

#include <QCommandLineParser>
#include <QStringList>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <sys/random.h>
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
    int BlockTiles = 8;
    std::vector<std::string> Inputs;
    std::string Output;
};

double ParseNumber(const std::string& text, const std::string& option) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE ||
        !std::isfinite(value)) {
        throw EUsage("Option " + option + " needs a number, not \"" + ShortenedForMessage(text) +
                     "\"");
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

std::size_t DefaultThreads() {
    return std::max(1u, std::thread::hardware_concurrency());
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
        "layer", "Read only this layer of each input; may be repeated (default: every layer).",
        "NAME");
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
        "Build the map in blocks of N x N tile positions (default 8). Memory grows with the "
        "fullest block, not with the input; the map is the same whatever N.",
        "N", "8");
    const QCommandLineOption quiet("quiet", "No progress on standard error.");
    parser.addOptions(
        {projection, unit, origin, layer, inputCrs, keyFile, simplify, threads, blockTiles, quiet});
    parser.addPositionalArgument("INPUT", "GIS data to read; one or more.", "INPUT...");
    parser.addPositionalArgument("OUTPUT_FOLDER", "The map folder to write.");
    ParseProgramCommandLine(parser, arguments, "mapmake");

    TOptions options;
    options.Source.Projection = parser.value(projection).toStdString();
    options.Source.InputCrs = parser.value(inputCrs).toStdString();
    for (const QString& name : parser.values(layer)) {
        options.Source.Layers.push_back(name.toStdString());
    }
    options.Unit = ParseNumber(parser.value(unit).toStdString(), "--unit");
    if (options.Unit <= 0) {
        throw EUsage("Option --unit needs a size above 0");
    }
    if (parser.isSet(origin)) {
        options.Origin = ParseOrigin(parser.value(origin).toStdString());
    }
    options.KeyFile = parser.value(keyFile).toStdString();
    options.Quiet = parser.isSet(quiet);
    options.Simplify = parser.isSet(simplify);
    options.Threads = static_cast<std::size_t>(
        ParseCount(parser.value(threads).toStdString(), "--threads", 1, 1024));
    options.BlockTiles = static_cast<int>(
        ParseCount(parser.value(blockTiles).toStdString(), "--block-tiles", 1, 1024));
    QStringList positional = parser.positionalArguments();
    if (positional.size() < 2) {
        throw EUsage("Give at least one INPUT and the OUTPUT_FOLDER");
    }
    options.Output = positional.takeLast().toStdString();
    for (const QString& input : positional) {
        options.Inputs.push_back(input.toStdString());
    }
    return options;
}

TMasterKey RandomKey() {
    TMasterKey key{};
    std::size_t done = 0;
    while (done < key.size()) {
        const ssize_t n = ::getrandom(key.data() + done, key.size() - done, 0);
        if (n < 0 && errno != EINTR) {
            throw EMapError(std::string("Cannot draw a random key: ") + std::strerror(errno));
        }
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return key;
}

TContainerHeader RandomHeader() {
    TContainerHeader header{};
    static_assert(sizeof(TMasterKey) == sizeof(TContainerHeader));
    const TMasterKey bytes = RandomKey();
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

// What the reader hands over, projected, written to a scratch file as it
// comes; and the north-west corner of it all, which the map's origin
// defaults to and which is known only once everything has been read.
class TProjectedSpill final : public TGeometrySink {
public:
    explicit TProjectedSpill(const std::string& path) : File(path) {}

    void Line(TLineD&& line) override { Put(Kind::Line, line.data(), line.size()); }
    void Point(const TPointD& point) override { Put(Kind::Point, &point, 1); }

    std::size_t Count() const { return Items; }
    TPointD NorthWest() const { return {MinX, MaxY}; }

    // Calls line(const TLineD&) and point(const TPointD&) for everything
    // written, in order.
    template <typename OnLine, typename OnPoint> void ForEach(OnLine&& line, OnPoint&& point) {
        File.Flush();
        TSpillReader reader(File);
        TLineD points;
        while (!reader.AtEnd()) {
            Kind kind{};
            std::uint32_t count = 0;
            reader.Read(&kind, sizeof kind);
            reader.Read(&count, sizeof count);
            points.resize(count);
            reader.Read(points.data(), count * sizeof(TPointD));
            if (kind == Kind::Line) {
                line(points);
            } else {
                point(points[0]);
            }
        }
    }

private:
    enum class Kind : std::uint8_t { Line, Point };

    void Put(Kind kind, const TPointD* points, std::size_t count) {
        const auto n = static_cast<std::uint32_t>(count);
        File.Append(&kind, sizeof kind);
        File.Append(&n, sizeof n);
        File.Append(points, count * sizeof(TPointD));
        for (std::size_t k = 0; k < count; ++k) {
            MinX = std::min(MinX, points[k].X);
            MaxY = std::max(MaxY, points[k].Y);
        }
        ++Items;
    }

    TSpillFile File;
    std::size_t Items = 0;
    double MinX = std::numeric_limits<double>::infinity();
    double MaxY = -std::numeric_limits<double>::infinity();
};

// Builds the blocks of store one after another, each on every thread, and
// hands their tiles to writer. Progress counts the scratch bytes of the
// blocks done, and of the cells done in the block at hand, on this thread,
// which also notices an interrupt there.
TBuildStats BuildBlocks(const TBucketStore& store, const TOptions& options,
                        TMapFolderWriter& writer, TTerminalProgress& progress) {
    std::uint64_t total = 0;
    for (const TBlockKey& block : store.Keys()) {
        total += store.BytesOf(block);
    }
    const auto sink = [&writer](const TTileContent& tile, std::size_t layer) {
        writer.AddTile(tile,
                       {tile.X / TileSpan, tile.Y / TileSpan, static_cast<std::int64_t>(layer)});
    };
    constexpr std::size_t Steps = 1000; // progress in tenths of a percent
    TBuildStats stats;
    std::uint64_t done = 0;
    for (const TBlockKey& block : store.Keys()) {
        const std::vector<std::uint8_t> records = store.Read(block);
        const std::size_t cells = std::max<std::size_t>(1, CountCells(records));
        const auto tick = [&](std::size_t cellsDone) {
            const double share = static_cast<double>(records.size()) * cellsDone / cells;
            progress.Update("building tiles",
                            static_cast<std::size_t>((done + share) * Steps / total), Steps);
        };
        stats += BuildBlock(records, options.Simplify, options.Threads, sink, tick);
        done += records.size();
        progress.Update("building tiles", static_cast<std::size_t>(done * Steps / total), Steps);
    }
    return stats;
}

int Build(const TOptions& options, TTerminalProgress& progress, const TProgressFn& report);

int Run(const TOptions& options) {
    TTerminalProgress progress(options.Quiet);
    const TProgressFn report = [&progress](const char* stage, std::size_t done, std::size_t total) {
        progress.Update(stage, done, total);
    };
    try {
        return Build(options, progress, report);
    } catch (...) {
        progress.Finish(); // the error goes on a line of its own
        throw;
    }
}

// Memory the block store may hold before it writes out, on top of the
// blocks being built.
constexpr std::size_t BlockStoreMemory = 64 << 20;

int Build(const TOptions& options, TTerminalProgress& progress, const TProgressFn& report) {
    const TMasterKey key = options.KeyFile.empty() ? RandomKey() : KeyFromFile(options.KeyFile);
    TStagingFolder staging(options.Output, "mapmake");
    const std::filesystem::path scratch = std::filesystem::path(staging.Path()) / ".scratch";

    // First pass: read, project and clip, into a scratch file.
    TSourceReader reader(options.Source);
    TProjectedSpill projected((scratch.string() + "-projected"));
    TReadTarget read(projected);
    for (const std::string& input : options.Inputs) {
        reader.Read(input, read, report);
    }
    if (projected.Count() == 0) {
        throw EMapError("The input holds no geometry the map can show");
    }
    const TPointD origin = options.Origin ? reader.Project(options.Origin->X, options.Origin->Y)
                                          : projected.NorthWest();

    // Second pass: into map units, cut into cells and filed by block. Map X
    // grows east and map Y grows south, both in units of options.Unit.
    const auto toMap = [&](const TPointD& p) {
        return TPointD{(p.X - origin.X) / options.Unit, (origin.Y - p.Y) / options.Unit};
    };
    TBucketStore blocks(scratch.string() + "-blocks", BlockStoreMemory);
    TBlockSorter sorter(options.BlockTiles,
                        [&blocks](const TBlockKey& block, const std::vector<std::uint8_t>& record) {
                            blocks.Append(block, record);
                        });
    std::size_t done = 0;
    try {
        projected.ForEach(
            [&](TLineD& line) {
                for (TPointD& p : line) {
                    p = toMap(p);
                }
                sorter.AddLine(line);
                report("cutting into cells", ++done, projected.Count());
            },
            [&](const TPointD& p) {
                sorter.AddPoint(toMap(p));
                report("cutting into cells", ++done, projected.Count());
            });
    } catch (const EOutsidePlane& error) {
        throw EMapError(std::string(error.what()) + "; use a larger --unit or another --origin");
    }
    blocks.Finish();

    // Third pass: the blocks, each on its own, on every thread.
    TMapFolderWriter writer(staging.Path(), key, RandomHeader);
    const TBuildStats stats = BuildBlocks(blocks, options, writer, progress);
    const std::uint64_t bytes = writer.Finish();
    WriteSettingsFile(staging.Path(), key);
    WriteFrameFile(staging.Path(), {reader.ProjectionWkt(), options.Unit, origin.X, origin.Y});
    if (InterruptRequested) {
        throw EInterrupted();
    }
    staging.Commit();
    progress.Finish();

    std::cout << "mapmake: wrote " << options.Output << ": " << stats.Tiles << " tiles ("
              << stats.Layers << " of them layers), " << stats.Cells << " cells, " << stats.Points
              << " points, " << bytes << " bytes";
    if (options.Simplify) {
        std::cout << "; " << stats.SimplifiedCells << " cells simplified";
    }
    if (read.ClippedFeatures > 0) {
        std::cout << "; " << read.ClippedFeatures
                  << " features clipped to the projection's area of use";
    }
    if (read.DroppedEdges > 0) {
        std::cout << "; " << read.DroppedEdges
                  << " edges along or across the 180th meridian or along a pole left out";
    }
    std::cout << std::endl;
    return 0;
}

} // namespace
} // namespace mapview::make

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

    int status = 1;
    try {
        status = Run(ParseCommandLine(argc, argv));
    } catch (const EUsage& error) {
        std::cerr << "mapmake: " << mapview::ErrorText(error.what()) << "\nTry 'mapmake --help'.\n";
        status = 2;
    } catch (const EInterrupted&) {
        std::cerr << "\nmapmake: interrupted; nothing was written\n";
        status = 130;
    } catch (const std::bad_alloc&) {
        std::cerr << "mapmake: Out of memory.\n";
    } catch (const std::exception& error) {
        std::cerr << "mapmake: " << mapview::ErrorText(error.what()) << "\n";
    }
    ShutDownGdal();
    return status;
}
