/*
 * Formats tile names and index lines and parses such lines back by matching the whole line, so a
 * name with a slash or trailing text gives nullopt.
 */
#include "storage/TileNames.h"

#include <regex>

namespace mapview {

std::string TileName(std::int64_t column, std::int64_t row, std::size_t layer) {
    std::string name = "t" + std::to_string(column) + "_" + std::to_string(row);
    if (layer > 0) {
        name += "." + std::to_string(layer);
    }
    return name;
}

std::string IndexLine(std::int64_t x, std::int64_t y, const std::string& name) {
    return std::to_string(x) + "," + std::to_string(y) + "," + name + "\n";
}

std::optional<TWrittenIndexLine> ParseWrittenIndexLine(const std::string& line) {
    // At most ten digits keep std::stoll within 64 bits; the pattern is static because compiling a
    // regex for each line would be slow.
    static const std::regex Line("(-?[0-9]{1,10}),(-?[0-9]{1,10}),(t-?[0-9]{1,8}_-?[0-9]{1,8}"
                                 "(\\.[0-9]{1,9})?)");
    std::smatch match;
    if (!std::regex_match(line, match, Line)) {
        return std::nullopt;
    }
    return TWrittenIndexLine{std::stoll(match[1]), std::stoll(match[2]), match[3]};
}

} // namespace mapview
