#include "builder/TileJoin.h"

#include "mapwrite/MapWriter.h"
#include "storage/FileAccess.h"
#include "storage/TileCatalogue.h"
#include "storage/TileNames.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <tuple>

namespace mapview::make {
namespace {

// A tile's file taken into the joined map. Only a regular file is taken: a
// link would resolve from the new map to wherever it points. Returns its
// size.
std::uint64_t TakeFile(const std::filesystem::path& from, const std::filesystem::path& to,
                       TTileTaking taking) {
    std::error_code error;
    struct stat about {};
    if (::lstat(from.c_str(), &about) != 0) {
        error.assign(errno, std::generic_category());
    } else if (!S_ISREG(about.st_mode)) {
        throw EMapError("Cannot take \"" + MessagePath(from.string()) +
                        "\" into the map: it is not a regular file");
    }
    const auto size = static_cast<std::uint64_t>(about.st_size);
    if (!error && taking == TTileTaking::Move) {
        if (std::rename(from.c_str(), to.c_str()) != 0) {
            error.assign(errno, std::generic_category());
        }
    } else if (!error) {
        std::filesystem::create_hard_link(from, to, error);
    }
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
    std::istringstream index(
        ReadBuildText(std::filesystem::path(folder) / MapFolder / IndexFileName, "index"));
    std::vector<TJoinedTile> read;
    for (std::string line; std::getline(index, line);) {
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
    if (read.size() != tiles) {
        throw EMapError(what + " has " + std::to_string(read.size()) +
                        " tiles in its index where its build wrote " + std::to_string(tiles) +
                        ": build it again");
    }
    return read;
}

std::uint64_t JoinTiles(std::vector<TJoinedTile>& tiles, const std::vector<std::string>& sources,
                        const std::filesystem::path& map, TTileTaking taking,
                        const TBuildProgress& progress, const char* stage) {
    std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> owners;
    for (const TJoinedTile& tile : tiles) {
        const auto [owner, added] = owners.emplace(std::make_pair(tile.X, tile.Y), tile.Source);
        if (!added && owner->second != tile.Source) {
            throw EMapError("\"" + ShortenedForMessage(sources[owner->second]) + "\" and \"" +
                            ShortenedForMessage(sources[tile.Source]) +
                            "\" both hold the tile at " + std::to_string(tile.X) + "," +
                            std::to_string(tile.Y) + ": give each part once, all of one run");
        }
    }
    std::stable_sort(tiles.begin(), tiles.end(), [](const TJoinedTile& a, const TJoinedTile& b) {
        return std::tie(a.X, a.Y) < std::tie(b.X, b.Y);
    });
    std::string index;
    std::uint64_t bytes = 0;
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        const std::filesystem::path from =
            std::filesystem::path(sources[tiles[t].Source]) / MapFolder;
        for (const char* suffix : {GridFileSuffix, PointFileSuffix}) {
            bytes +=
                TakeFile(from / (tiles[t].Name + suffix), map / (tiles[t].Name + suffix), taking);
        }
        index += IndexLine(tiles[t].X, tiles[t].Y, tiles[t].Name);
        progress.Report(stage, t + 1, tiles.size());
    }
    WriteFileText((map / IndexFileName).string(), index);
    return bytes + index.size();
}

} // namespace mapview::make
