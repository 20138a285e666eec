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
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <sys/random.h>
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
    const QCommandLineOption quiet("quiet", "No progress on standard error.");
    parser.addOptions({projection, unit, origin, layer, inputCrs, keyFile, simplify, quiet});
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

TPointD NorthWestCorner(const TProjectedData& data) {
    double minX = std::numeric_limits<double>::infinity();
    double maxY = -std::numeric_limits<double>::infinity();
    for (const TLineD& line : data.Lines) {
        for (const TPointD& p : line) {
            minX = std::min(minX, p.X);
            maxY = std::max(maxY, p.Y);
        }
    }
    for (const TPointD& p : data.Points) {
        minX = std::min(minX, p.X);
        maxY = std::max(maxY, p.Y);
    }
    return {minX, maxY};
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

int Build(const TOptions& options, TTerminalProgress& progress, const TProgressFn& report) {
    const TMasterKey key = options.KeyFile.empty() ? RandomKey() : KeyFromFile(options.KeyFile);
    TStagingFolder staging(options.Output, "mapmake");

    TSourceReader reader(options.Source);
    TProjectedData data;
    for (const std::string& input : options.Inputs) {
        reader.Read(input, data, report);
    }
    if (data.Lines.empty() && data.Points.empty()) {
        throw EMapError("The input holds no geometry the map can show");
    }
    const TPointD origin = options.Origin ? reader.Project(options.Origin->X, options.Origin->Y)
                                          : NorthWestCorner(data);

    // Map X grows east and map Y grows south, both in units of options.Unit.
    const auto toMap = [&](const TPointD& p) {
        return TPointD{(p.X - origin.X) / options.Unit, (origin.Y - p.Y) / options.Unit};
    };
    TCellBuilder builder(options.Simplify);
    std::size_t done = 0;
    const std::size_t total = data.Lines.size() + data.Points.size();
    const std::vector<bool> repeated = RepeatedLines(data.Lines);
    try {
        for (std::size_t k = 0; k < data.Lines.size(); ++k) {
            TLineD& line = data.Lines[k];
            for (TPointD& p : line) {
                p = toMap(p);
            }
            if (!repeated[k]) {
                builder.AddLine(line);
            }
            report("cutting into cells", ++done, total);
        }
        for (const TPointD& p : data.Points) {
            builder.AddPoint(toMap(p));
            report("cutting into cells", ++done, total);
        }
    } catch (const EOutsidePlane& error) {
        throw EMapError(std::string(error.what()) + "; use a larger --unit or another --origin");
    }
    const std::size_t clippedFeatures = data.ClippedFeatures;
    const std::size_t droppedEdges = data.DroppedEdges; // there is no true line to draw
    data = TProjectedData{};

    TMapFolderWriter writer(staging.Path(), key, RandomHeader);
    const TBuildStats stats =
        builder.Build([&writer](const TTileContent& tile) { writer.AddTile(tile); }, report);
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
    if (clippedFeatures > 0) {
        std::cout << "; " << clippedFeatures << " features clipped to the projection's area of use";
    }
    if (droppedEdges > 0) {
        std::cout << "; " << droppedEdges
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
