// The names mapmake gives tiles and the index lines it writes, made and
// read side by side: the writer, the builder, the merge of parts and the
// commit of a staged build all use these, so that what one writes the
// others take. (The viewer reads any index by its own rules; these are the
// narrower forms the builder writes, and the only ones it takes back.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace mapview {

// "t<column>_<row>" for a position's first tile, "t<column>_<row>.<layer>"
// for the tiles after it.
std::string TileName(std::int64_t column, std::int64_t row, std::size_t layer = 0);

// "X,Y,NAME\n".
std::string IndexLine(std::int64_t x, std::int64_t y, const std::string& name);

struct TWrittenIndexLine {
    std::int64_t X = 0;
    std::int64_t Y = 0;
    std::string Name;
};

// A line of an index the builder wrote (no line end): X and Y of at most
// ten digits and a sign, and a name TileName makes. Nothing for any other
// line: a name of another form could reach outside the map folder.
std::optional<TWrittenIndexLine> ParseWrittenIndexLine(const std::string& line);

} // namespace mapview
