#include "storage/MapFrame.h"

#include "storage/Errors.h"

#include <cerrno>
#include <charconv>
#include <cmath>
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
