#include "builder/MapBuild.h"

#include "builder/BuildRun.h"
#include "builder/Parts.h"
#include "mapwrite/MapWriter.h"
#include "mapwrite/StagingFolder.h"
#include "storage/FileAccess.h"
#include "storage/MapFrame.h"
#include "storage/MapKeySetting.h"
#include "storage/TileCatalogue.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

namespace mapview::make {
namespace {

TContainerHeader RandomHeader() {
    TContainerHeader header{};
    static_assert(sizeof(TMasterKey) == sizeof(TContainerHeader));
    const TMasterKey bytes = RandomMasterKey();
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

// The blocks of part K of N: the blocks shared by their bytes, so that each
// part has about as much work as another, whatever the data's shape.
std::vector<TBlockKey> BlocksOfPart(const TBuildRun& run, long part, long parts) {
    const std::vector<TBlockKey> all = run.Blocks();
    std::vector<std::uint64_t> bytes;
    for (const TBlockKey& block : all) {
        bytes.push_back(run.BytesOf(block));
    }
    const std::vector<std::size_t> share = ShareByBytes(bytes, static_cast<std::size_t>(parts));
    std::vector<TBlockKey> mine;
    for (std::size_t k = 0; k < all.size(); ++k) {
        if (share[k] == static_cast<std::size_t>(part - 1)) {
            mine.push_back(all[k]);
        }
    }
    return mine;
}

} // namespace

TBuildReport BuildMap(const TBuildOptions& options, const TBuildProgress& progress) {
    const TMasterKey key =
        options.KeyFile.empty() ? RandomMasterKey() : KeyFromFile(options.KeyFile);
    TStagingFolder staging(options.Output, "mapmake");
    TBuildRun run(options, progress, std::filesystem::path(staging.Path()) / ".scratch");
    TBuildReport report;
    report.Origin = run.ReadIntoBlocks();
    // Written now, so that they reach the disk with the tiles and the last
    // sync has only the last tiles to wait for.
    WriteSettingsFile(staging.Path(), key, TMapFolderWriter::TFiles::New);
    WriteFrameFile(staging.Path(),
                   {run.Reader().ProjectionWkt(), options.Unit, report.Origin.X, report.Origin.Y},
                   TMapFolderWriter::TFiles::New);

    std::vector<TBlockKey> blocks = run.Blocks();
    if (options.Part) {
        const std::vector<TBlockKey> mine =
            BlocksOfPart(run, options.Part->first, options.Part->second);
        for (const TBlockKey& block : blocks) {
            if (!std::binary_search(mine.begin(), mine.end(), block)) {
                run.Drop(block); // other parts' work
            }
        }
        blocks = mine;
    }
    // The blocks, one after another, on every thread.
    TMapFolderWriter writer(staging.Path(), key, RandomHeader, TMapFolderWriter::TFiles::New);
    report.Stats = run.BuildBlocks(blocks, writer, [&staging] { staging.StartWriteBack(); });
    report.Bytes = writer.Finish();
    if (options.Part) {
        WritePartRecord(staging.Path(), {options.Part->first, options.Part->second,
                                         BuildFingerprint(options), report.Stats.Tiles});
    }
    // (--merge-points may join every point into one on purpose.)
    if (report.Stats.Points < 2 && report.Stats.MergedPoints == 0 && !options.Part) {
        run.RefuseCollapsedInput();
    }
    progress.ThrowIfStopped();
    staging.Commit();
    report.Read = run.Counted();
    report.Read.Sink = nullptr;
    for (const TFullPosition& position : report.Stats.Fullest) {
        const TPointD middle{report.Origin.X +
                                 (position.CellColumn + 0.5) * CellSpan * options.Unit,
                             report.Origin.Y - (position.CellRow + 0.5) * CellSpan * options.Unit};
        report.FullestWhere.push_back(run.Reader().Unproject(middle));
    }
    return report;
}

namespace {

// A tile of a part: parts are joined by file name, so only names mapmake
// writes are taken ("t<column>_<row>" and its layers ".<k>"); any other
// could reach outside the part.
struct TPartTile {
    std::int64_t X = 0;
    std::int64_t Y = 0;
    std::string Name;
    std::size_t Part = 0;
};

std::optional<TPartTile> ParsePartTile(const std::string& line, std::size_t part) {
    static const std::regex Line("(-?[0-9]{1,10}),(-?[0-9]{1,10}),(t-?[0-9]{1,8}_-?[0-9]{1,8}"
                                 "(\\.[0-9]{1,9})?)");
    std::smatch match;
    if (!std::regex_match(line, match, Line)) {
        return std::nullopt;
    }
    return TPartTile{std::stoll(match[1]), std::stoll(match[2]), match[3], part};
}

std::string ReadWholeText(const std::filesystem::path& path, const char* what) {
    int error = 0;
    const std::unique_ptr<TReadFile> file = SystemFileSystem().OpenRead(path.string(), error);
    if (!file) {
        throw EMapError(std::string("Cannot read ") + what + " \"" + MessagePath(path.string()) +
                        "\": " + SystemErrorText(error));
    }
    return ReadSmallTextFile(path.string(), *file, what, std::int64_t{1} << 30);
}

// A file of a part taken into the merged map: linked where the two folders
// share a file system, copied where they do not. Only a regular file is
// taken: a link would resolve from the new map to wherever it points.
void TakeFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(from, error);
    if (!error && status.type() != std::filesystem::file_type::regular) {
        throw EMapError("Cannot take \"" + MessagePath(from.string()) +
                        "\" into the map: it is not a regular file");
    }
    if (!error) {
        std::filesystem::create_hard_link(from, to, error);
    }
    if (error) {
        error.clear();
        std::filesystem::copy_file(from, to, error);
    }
    if (error) {
        throw EMapError("Cannot take \"" + MessagePath(from.string()) +
                        "\" into the map: " + error.message());
    }
}

// The parts to join, read and checked: every part of one run once, one key,
// one frame, each part's index whole, and each tile position in one part.
struct TParts {
    TMasterKey Key{};
    std::string Frame;
    std::vector<TPartTile> Tiles;
};

// Checks that records are the parts 1 to N of one build, each once.
void CheckPartRecords(const std::vector<std::string>& folders,
                      const std::vector<TPartRecord>& records) {
    const TPartRecord& first = records.front();
    std::map<long, std::size_t> given;
    for (std::size_t p = 0; p < records.size(); ++p) {
        const std::string shown = ShortenedForMessage(folders[p]);
        if (records[p].Count != first.Count || records[p].Fingerprint != first.Fingerprint) {
            throw EMapError("Part \"" + shown + "\" is of another build than \"" +
                            ShortenedForMessage(folders[0]) +
                            "\" (other inputs, options or part count): give the parts of one "
                            "--part run");
        }
        const auto [at, added] = given.emplace(records[p].Part, p);
        if (!added) {
            throw EMapError("Part " + std::to_string(records[p].Part) + " of " +
                            std::to_string(first.Count) + " is given twice (\"" +
                            ShortenedForMessage(folders[at->second]) + "\" and \"" + shown + "\")");
        }
    }
    for (long k = 1; k <= first.Count; ++k) {
        if (given.count(k) == 0) {
            throw EMapError("Part " + std::to_string(k) + " of " + std::to_string(first.Count) +
                            " is missing: give every part of the --part run");
        }
    }
}

TParts ReadParts(const std::vector<std::string>& folders) {
    namespace fs = std::filesystem;
    std::vector<TPartRecord> records;
    for (const std::string& folder : folders) {
        records.push_back(ReadPartRecord(folder));
    }
    CheckPartRecords(folders, records);
    TParts parts;
    std::map<std::pair<std::int64_t, std::int64_t>, std::size_t> owners;
    for (std::size_t p = 0; p < folders.size(); ++p) {
        const fs::path folder = folders[p];
        const std::string shown = ShortenedForMessage(folders[p]);
        const TMasterKey partKey = ReadMasterKeySetting((folder / SettingsFileName).string());
        const std::string partFrame = ReadWholeText(folder / FrameFileName, "frame file");
        if (p > 0 && partKey != parts.Key) {
            throw EMapError("Part \"" + shown + "\" has another key than \"" +
                            ShortenedForMessage(folders[0]) +
                            "\": build every part with the same --key-file");
        }
        if (p > 0 && partFrame != parts.Frame) {
            throw EMapError("Part \"" + shown + "\" has another frame than \"" +
                            ShortenedForMessage(folders[0]) +
                            "\": build every part with the same --projection, --unit and "
                            "--origin");
        }
        parts.Key = partKey;
        parts.Frame = partFrame;
        std::istringstream index(ReadWholeText(folder / MapFolder / IndexFileName, "index"));
        std::size_t lines = 0;
        for (std::string line; std::getline(index, line);) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.empty()) {
                continue;
            }
            const std::optional<TPartTile> tile = ParsePartTile(line, p);
            if (!tile) {
                throw EMapError("Part \"" + shown +
                                "\" has an index line mapmake does not write: \"" +
                                ShortenedForMessage(line) + "\"");
            }
            const auto [owner, added] = owners.emplace(std::make_pair(tile->X, tile->Y), p);
            if (!added && owner->second != p) {
                throw EMapError("Parts \"" + ShortenedForMessage(folders[owner->second]) +
                                "\" and \"" + shown + "\" both hold the tile at " +
                                std::to_string(tile->X) + "," + std::to_string(tile->Y) +
                                ": give each part once, all of one --part run");
            }
            parts.Tiles.push_back(*tile);
            ++lines;
        }
        if (lines != records[p].Tiles) {
            throw EMapError("Part \"" + shown + "\" has " + std::to_string(lines) +
                            " tiles in its index where its build wrote " +
                            std::to_string(records[p].Tiles) + ": build it again");
        }
    }
    return parts;
}

} // namespace

TMergeReport MergeParts(const std::vector<std::string>& folders, const std::string& output,
                        const TBuildProgress& progress) {
    namespace fs = std::filesystem;
    if (folders.empty()) {
        throw EMapError("No part to join");
    }
    auto [key, frame, tiles] = ReadParts(folders);
    ParseMapFrame(frame, (fs::path(folders[0]) / FrameFileName).string()); // one that reads

    TStagingFolder staging(output, "mapmake");
    const fs::path map = fs::path(staging.Path()) / MapFolder;
    fs::create_directories(map);
    // Positions in the order one build lists them; a position's layers are
    // all in one part, already in order.
    std::stable_sort(tiles.begin(), tiles.end(), [](const TPartTile& a, const TPartTile& b) {
        return std::tie(a.X, a.Y) < std::tie(b.X, b.Y);
    });
    std::string index;
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        const fs::path from = fs::path(folders[tiles[t].Part]) / MapFolder;
        for (const char* suffix : {GridFileSuffix, PointFileSuffix}) {
            TakeFile(from / (tiles[t].Name + suffix), map / (tiles[t].Name + suffix));
        }
        index += std::to_string(tiles[t].X) + "," + std::to_string(tiles[t].Y) + "," +
                 tiles[t].Name + "\n";
        progress.Report("joining parts", t + 1, tiles.size());
    }
    WriteFileText((map / IndexFileName).string(), index);
    WriteSettingsFile(staging.Path(), key);
    WriteFileText((fs::path(staging.Path()) / FrameFileName).string(), frame);
    progress.ThrowIfStopped();
    staging.Commit();
    return {folders.size(), tiles.size()};
}

} // namespace mapview::make
