/*
 * Joins tiles that several builds wrote into one map folder under one index. ReadBuiltIndex turns
 * each source's index text into tile entries tagged with their source, and JoinTiles takes the
 * entries of all sources together. It sorts them by position and refuses a position held by two
 * sources before any file is touched. Then it takes each tile's files into the map through
 * TakeFile and writes the index last, so a failure on the way throws before this code has written
 * an index.
 */
#include "builder/TileJoin.h"

#include "mapwrite/MapWriter.h"
#include "storage/FileAccess.h"
#include "storage/TileCatalogue.h"
#include "storage/TileNames.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <numeric>
#include <sys/stat.h>
#include <tuple>

namespace mapview::make {
namespace {

// A tile's file taken into the joined map. Only a regular file is taken: a
// link would resolve from the new map to wherever it points. Returns its
// size.
std::uint64_t TakeFile(const std::filesystem::path& from, const std::filesystem::path& to,
                       TTileTaking taking) {
    // A failure of the system is only noted here and thrown at the end, because one of them,
    // EXDEV, still has a second way to succeed.
    std::error_code error;
    struct stat about {};
    if (::lstat(from.c_str(), &about) != 0) {
        error.assign(errno, std::generic_category());
    } else if (!S_ISREG(about.st_mode)) {
        throw EMapError("Cannot take \"" + MessagePath(from.string()) +
                        "\" into the map: it is not a regular file");
    }
    // Taken before the file is moved: after a rename the source's name no longer exists to be
    // asked.
    const auto size = static_cast<std::uint64_t>(about.st_size);
    if (!error && taking == TTileTaking::Move) {
        if (std::rename(from.c_str(), to.c_str()) != 0) {
            error.assign(errno, std::generic_category());
        }
    } else if (!error) {
        // A hard link costs no copy of the data and fails with EEXIST where the name is taken, as
        // copy_file without options does below; neither replaces a tile already there.
        std::filesystem::create_hard_link(from, to, error);
    }
    // Neither a rename nor a hard link can cross file systems. The copy leaves the source file in
    // place, even when the tile was to be moved.
    if (error && error.value() == EXDEV) { // another file system: copied
        error.clear();
        std::filesystem::copy_file(from, to, error);
    }
    if (error && error.value() == EEXIST) {
        throw EMapError("Cannot take \"" + MessagePath(from.string()) +
                        "\" into the map: it already holds a tile of that name (an index that "
                        "names a tile twice, or two parts that hold the same tile)");
    }
    if (error) {
        throw EMapError("Cannot take \"" + MessagePath(from.string()) +
                        "\" into the map: " + error.message());
    }
    return size;
}

} // namespace

std::string ReadBuildText(const std::filesystem::path& path, const char* what) {
    int error = 0;
    const std::unique_ptr<TReadFile> file = SystemFileSystem().OpenRead(path.string(), error);
    if (!file) {
        throw EMapError(std::string("Cannot read ") + what + " \"" + MessagePath(path.string()) +
                        "\": " + SystemErrorText(error));
    }
    return ReadSmallTextFile(path.string(), *file, what, std::int64_t{1} << 30);
}

std::vector<TJoinedTile> ReadBuiltIndex(const std::string& folder, std::size_t source,
                                        const std::string& what, std::size_t tiles) {
    const std::string index =
        ReadBuildText(std::filesystem::path(folder) / MapFolder / IndexFileName, "index");
    std::vector<TJoinedTile> read;
    // Reserves by the smaller of two counts, so neither a wrong count nor a long text alone
    // decides how much memory is asked for: 3 line ends against a count of a million reserve 3
    // places.
    read.reserve(std::min<std::size_t>(
        tiles, static_cast<std::size_t>(std::count(index.begin(), index.end(), '\n'))));
    std::string line;
    for (std::size_t from = 0; from < index.size();) {
        // The last line may lack its line end: find then gives npos and min cuts it to the text's
        // size. For "a\nb" the ends are 1 and 3, and from becomes 2 and then 4, which ends the
        // loop.
        const std::size_t end = std::min(index.find('\n', from), index.size());
        line.assign(index, from, end - from);
        from = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        const std::optional<TWrittenIndexLine> tile = ParseWrittenIndexLine(line);
        if (!tile) {
            throw EMapError(what + " has an index line mapmake does not write: \"" +
                            ShortenedForMessage(line) + "\"");
        }
        read.push_back({tile->X, tile->Y, tile->Name, source});
    }
    // Blank lines are not counted. An index cut short at a line end still parses line by line, so
    // only this count shows that tiles are absent.
    if (read.size() != tiles) {
        throw EMapError(what + " has " + std::to_string(read.size()) +
                        " tiles in its index where its build wrote " + std::to_string(tiles) +
                        ": build it again");
    }
    return read;
}

std::uint64_t JoinTiles(const std::vector<TJoinedTile>& tiles,
                        const std::vector<std::string>& sources, const std::filesystem::path& map,
                        TTileTaking taking, const TBuildProgress& progress, const char* stage) {
    // In order of position, each position's tiles as given: sorted as
    // places in tiles, which costs a few bytes a tile where a stable sort of
    // the tiles themselves would hold a second copy of them all.
    std::vector<std::size_t> order(tiles.size());
    // With the place in tiles as the last key no two entries compare equal, so std::sort gives one
    // result. Tiles at (5,1), (2,7), (5,1) come out as places 1, 0, 2.
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&tiles](std::size_t a, std::size_t b) {
        return std::tie(tiles[a].X, tiles[a].Y, a) < std::tie(tiles[b].X, tiles[b].Y, b);
    });
    // A position's tiles now lie together, the first given first: all of
    // them must come from its folder.
    for (std::size_t k = 1, first = order.empty() ? 0 : order[0]; k < order.size(); ++k) {
        const TJoinedTile& tile = tiles[order[k]];
        if (tile.X != tiles[first].X || tile.Y != tiles[first].Y) {
            first = order[k];
        } else if (tile.Source != tiles[first].Source) {
            throw EMapError("\"" + ShortenedForMessage(sources[tiles[first].Source]) + "\" and \"" +
                            ShortenedForMessage(sources[tile.Source]) +
                            "\" both hold the tile at " + std::to_string(tile.X) + "," +
                            std::to_string(tile.Y) + ": give each part once, all of one run");
        }
    }
    std::string index;
    std::uint64_t bytes = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const TJoinedTile& tile = tiles[order[k]];
        const std::filesystem::path from = std::filesystem::path(sources[tile.Source]) / MapFolder;
        // A tile needs both files: if either is absent, lstat fails in TakeFile and the join stops
        // with an error.
        for (const char* suffix : {GridFileSuffix, PointFileSuffix}) {
            bytes += TakeFile(from / (tile.Name + suffix), map / (tile.Name + suffix), taking);
        }
        index += IndexLine(tile.X, tile.Y, tile.Name);
        progress.Report(stage, k + 1, tiles.size());
    }
    WriteFileText((map / IndexFileName).string(), index);
    return bytes + index.size();
}

} // namespace mapview::make
