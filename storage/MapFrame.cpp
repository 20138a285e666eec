#include "storage/MapFrame.h"

#include "storage/Errors.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

namespace mapview {
namespace {

constexpr const char* FileWhat = "Frame file";

// The shortest text that reads back as value; locale-independent.
std::string NumberText(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// The top keyword of WKT (WKT1 or WKT2) and where its element ends: the
// keyword before the first bracket, and the position just past the bracket
// that closes it (quoted text, where "" is a quote, may hold brackets).
// Nothing when the brackets do not match.
std::optional<std::pair<std::string, std::size_t>> TopElement(std::string_view wkt) {
    const std::size_t open = wkt.find_first_of("[(");
    if (open == std::string_view::npos) {
        return std::nullopt;
    }
    std::string keyword(TrimLine(wkt.substr(0, open)));
    for (char& c : keyword) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    int depth = 0;
    bool quoted = false;
    for (std::size_t k = open; k < wkt.size(); ++k) {
        const char c = wkt[k];
        if (quoted) {
            quoted = c != '"' || (k + 1 < wkt.size() && wkt[k + 1] == '"' && ++k);
        } else if (c == '"') {
            quoted = true;
        } else if (c == '[' || c == '(') {
            ++depth;
        } else if ((c == ']' || c == ')') && --depth == 0) {
            return std::pair{keyword, k + 1};
        }
    }
    return std::nullopt;
}

// Why wkt is not one projected coordinate system as WKT; empty when it is.
// Judged from its words: the tools that give it meaning (GDAL, PROJ) are
// not this library's.
std::string ProjectedWktProblem(std::string_view wkt) {
    const auto top = TopElement(wkt);
    if (!top) {
        return "has a projection that is not WKT (its brackets do not match)";
    }
    if (!TrimLine(wkt.substr(top->second)).empty()) {
        return "has a projection with more text after its WKT";
    }
    const std::string& keyword = top->first;
    if (keyword == "PROJCS" || keyword == "PROJCRS" || keyword == "PROJECTEDCRS" ||
        keyword == "DERIVEDPROJCRS") {
        return "";
    }
    if (keyword == "BOUNDCRS") { // a system with its datum shift: the source counts
        const std::size_t source = wkt.find("SOURCECRS");
        if (source != std::string_view::npos && source + 10 < wkt.size()) {
            // What follows "SOURCECRS[" is the source system's own element.
            const auto inner = TopElement(wkt.substr(source + 10));
            if (inner && (inner->first == "PROJCRS" || inner->first == "PROJECTEDCRS")) {
                return "";
            }
        }
    }
    return "has a projection that is not a projected coordinate system (" + keyword +
           "): map units need one of metres or feet on a plane";
}

// The farthest map coordinates are +-2^31 (a signed 32-bit plane).
constexpr double PlaneReach = 2147483648.0;
// Below this, map units are too small for any coordinate system to tell
// them apart in a meaningful way (a nanometre, for a system in metres).
constexpr double SmallestUnit = 1e-9;

// Why unit and origin do not give every map point of the plane its own
// finite coordinate; empty when they do.
std::string PlaneProblem(double unit, double originX, double originY) {
    if (unit < SmallestUnit) {
        return "has a unit under " + NumberText(SmallestUnit) +
               ": its map units could not be told apart";
    }
    const double far = std::max(std::abs(originX), std::abs(originY)) + PlaneReach * unit;
    if (!std::isfinite(far)) {
        return "has a unit and origin that put the map's far edges beyond the largest number";
    }
    // Neighbouring map points must differ by more than the rounding of
    // numbers that large.
    if (far * std::numeric_limits<double>::epsilon() > unit / 4) {
        return "has an origin so far out for its unit that neighbouring map points would get "
               "the same coordinates";
    }
    return "";
}

} // namespace

std::string MapFrameText(const TMapFrame& frame) {
    return "# The frame of a mapview map: where its map units lie on Earth.\n"
           "# Map point (x, y) lies at (origin_x + x * unit, origin_y - y * unit)\n"
           "# in the projection below: map X grows east, map Y grows south.\n"
           "unit = " +
           NumberText(frame.Unit) + "\norigin_x = " + NumberText(frame.OriginX) +
           "\norigin_y = " + NumberText(frame.OriginY) + "\nprojection = " + frame.Projection +
           "\n";
}

TMapFrame ParseMapFrame(const std::string& text, const std::string& path) {
    const auto fail = [&](const std::string& why) {
        throw ESettingError(std::string(FileWhat) + " \"" + MessagePath(path) + "\" " + why);
    };
    std::optional<double> unit, originX, originY;
    std::optional<std::string> projection;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = TrimLine(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const std::size_t equals = line.find('=');
        if (line.empty() || line.front() == '#' || equals == std::string_view::npos) {
            continue;
        }
        const std::string_view name = TrimLine(line.substr(0, equals));
        const std::string_view value = TrimLine(line.substr(equals + 1));
        const auto number = [&](std::optional<double>& into) {
            double parsed = 0;
            const auto result = std::from_chars(value.data(), value.data() + value.size(), parsed);
            if (result.ec != std::errc() || result.ptr != value.data() + value.size() ||
                !std::isfinite(parsed)) {
                fail("has an entry \"" + std::string(name) + "\" that is not a finite number");
            }
            into = parsed;
        };
        // The first entry of each name counts, as in the settings file.
        if (name == "unit" && !unit) {
            number(unit);
        } else if (name == "origin_x" && !originX) {
            number(originX);
        } else if (name == "origin_y" && !originY) {
            number(originY);
        } else if (name == "projection" && !projection) {
            projection = std::string(value);
        }
    }
    for (const auto& [present, name] :
         {std::pair{unit.has_value(), "unit"}, std::pair{originX.has_value(), "origin_x"},
          std::pair{originY.has_value(), "origin_y"},
          std::pair{projection.has_value(), "projection"}}) {
        if (!present) {
            fail(std::string("has no entry \"") + name + "\"");
        }
    }
    if (!(*unit > 0)) {
        fail("has a unit that is not above 0");
    }
    if (projection->empty()) {
        fail("has an empty projection");
    }
    for (const std::string& problem :
         {PlaneProblem(*unit, *originX, *originY), ProjectedWktProblem(*projection)}) {
        if (!problem.empty()) {
            fail(problem);
        }
    }
    return {*projection, *unit, *originX, *originY};
}

std::optional<TMapFrame> ReadMapFrame(const std::string& path, TFileSystem& files) {
    int openError = 0;
    const auto file = files.OpenRead(path, openError);
    if (!file) {
        if (openError == ENOENT) {
            return std::nullopt;
        }
        throw EFOpenError("Cannot open file \"" + MessagePath(path) + "\". " +
                          SystemErrorText(openError));
    }
    return ParseMapFrame(ReadSmallTextFile(path, *file, FileWhat), path);
}

} // namespace mapview
