// mapmake: builds a map folder for the viewer from vector GIS data.
//
//   mapmake [options] INPUT... OUTPUT_FOLDER
//
// Exit status 0 on success, 1 when the build fails, 2 for a wrong command
// line, 130 when interrupted. Nothing is left behind unless it succeeds.
#include "CellBuilder.h"
#include "Errors.h"
#include "MapKeySetting.h"
#include "MapWriter.h"
#include "SourceReader.h"
#include "StagingFolder.h"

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

const char* const Usage = R"(Usage: mapmake [options] INPUT... OUTPUT_FOLDER
Builds a map folder for mapview (OUTPUT_FOLDER/map and OUTPUT_FOLDER/mapview.ini)
from vector GIS data in any format GDAL reads: GeoJSON, TopoJSON, Shapefile,
GeoPackage and more.

Options:
  --projection CRS  planar projection of the map: EPSG:n, a PROJ string or WKT
                    (default EPSG:3857, Web Mercator)
  --unit SIZE       the size of one map unit in the projection's units
                    (default 100: a map unit is 100 m in Web Mercator)
  --origin LON,LAT  the point, in degrees of WGS 84, that becomes map (0, 0):
                    the top-left corner of the viewer's start view
                    (default: the north-west corner of the data)
  --layer NAME      read only this layer of each input; may be repeated
                    (default: every layer)
  --input-crs CRS   the coordinate system of inputs that name none
                    (default EPSG:4326, longitude and latitude)
  --key-file FILE   take the map key from FILE, a settings file with
                    MasterKey= in section [map], such as an earlier build's
                    mapview.ini (default: a new key from the system's secure
                    random source). The key is never printed.
  --simplify        simplify lines (Douglas-Peucker) where a connected group
                    of lines needs more than one path of 255 points in its
                    cell; the default keeps every point
  --quiet           no progress on standard error
  -h, --help        show this text
)";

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
    TOptions options;
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (int k = 1; k < argc; ++k) {
        std::string arg = argv[k];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            std::cout << Usage;
            std::exit(0);
        }
        if (arg == "--quiet") {
            options.Quiet = true;
            continue;
        }
        if (arg == "--simplify") {
            options.Simplify = true;
            continue;
        }
        std::string value;
        const std::size_t equals = arg.find('=');
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg.resize(equals);
        } else if (k + 1 < argc) {
            value = argv[++k];
        } else {
            throw EUsage("Option " + arg + " needs a value");
        }
        if (arg == "--projection") {
            options.Source.Projection = value;
        } else if (arg == "--unit") {
            options.Unit = ParseNumber(value, arg);
            if (options.Unit <= 0) {
                throw EUsage("Option --unit needs a size above 0");
            }
        } else if (arg == "--origin") {
            options.Origin = ParseOrigin(value);
        } else if (arg == "--layer") {
            options.Source.Layers.push_back(value);
        } else if (arg == "--input-crs") {
            options.Source.InputCrs = value;
        } else if (arg == "--key-file") {
            options.KeyFile = value;
        } else {
            throw EUsage("Unknown option " + ShortenedForMessage(arg));
        }
    }
    if (positional.size() < 2) {
        throw EUsage("Give at least one INPUT and the OUTPUT_FOLDER");
    }
    options.Output = positional.back();
    positional.pop_back();
    options.Inputs = positional;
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
    std::string Line() const {
        std::string line = "mapmake: " + Stage + " " + std::to_string(Done);
        if (Total > 0) {
            line += "/" + std::to_string(Total);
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
