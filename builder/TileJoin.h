// Joining tiles that several builds wrote (the parts of a --part run, the
// build tasks of a staged build) into one map folder, listed as one build
// lists them.
#pragma once

#include "builder/BuildOptions.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mapview::make {

struct TJoinedTile {
    std::int64_t X = 0;
    std::int64_t Y = 0;
    std::string Name;
    std::size_t Source = 0; // which of the folders joined
};

// The whole text of a file a build wrote (an index, a frame file); what
// names it in messages. Throws EMapError when it cannot be read.
std::string ReadBuildText(const std::filesystem::path& path, const char* what);

// The tiles in folder/map/whole, the index of a build: only lines the
// builder writes, and as many as the build said it wrote (tiles). what names
// the folder in messages ("Part \"p1\""). Throws EMapError.
std::vector<TJoinedTile> ReadBuiltIndex(const std::string& folder, std::size_t source,
                                        const std::string& what, std::size_t tiles);

// How a tile's files reach the joined map: linked (or copied, across file
// systems), leaving the source whole, or moved.
enum class TTileTaking { Link, Move };

// Puts tiles, each from sources[tile.Source]/map, into map, and writes map's
// index listing them as one build would (by position; a position's layers
// come from one source, in order). Refuses a position that two sources hold
// and a tile file that is not a regular file. Returns the bytes the tiles'
// files and the index hold.
std::uint64_t JoinTiles(const std::vector<TJoinedTile>& tiles,
                        const std::vector<std::string>& sources, const std::filesystem::path& map,
                        TTileTaking taking, const TBuildProgress& progress, const char* stage);

} // namespace mapview::make
