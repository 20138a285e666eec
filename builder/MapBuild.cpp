/*
 * Runs the steps of a build or a join in order, leaving the geometry and the tile files to other
 * classes. BuildMap reads the inputs into blocks, builds all of them or one part's share through a
 * writer, and writes the settings, the frame and, for a part, a record of what was built.
 * MergeParts goes the other way: ReadParts compares those records, keys and frames and gathers the
 * tile indexes, then JoinTiles fills the new map. Both work in a staging folder whose Commit comes
 * after the last check, so an exception before it publishes nothing. StartViewHoldsData looks at a
 * finished map through its grid files.
 */
#include "builder/MapBuild.h"

#include "builder/BuildRun.h"
#include "builder/Parts.h"
#include "builder/TileJoin.h"
#include "mapwrite/MapWriter.h"
#include "mapwrite/StagingFolder.h"
#include "storage/FileAccess.h"
#include "storage/MapFrame.h"
#include "storage/MapKeySetting.h"
#include "storage/TileCatalogue.h"
#include "storage/TileNames.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

namespace mapview::make {
namespace {

// The blocks of part K of N: the blocks shared by their bytes, so that each
// part has about as much work as another, whatever the data's shape.
std::vector<TBlockKey> BlocksOfPart(const std::map<TBlockKey, std::uint64_t>& blockBytes, long part,
                                    long parts) {
    // The map iterates in key order, so runs over the same blocks list them alike; separate part
    // runs must arrive at the same sharing, or blocks would be built twice or left out.
    std::vector<TBlockKey> all;
    std::vector<std::uint64_t> bytes;
    for (const auto& [block, size] : blockBytes) {
        all.push_back(block);
        bytes.push_back(size);
    }
    const std::vector<std::size_t> share = ShareByBytes(bytes, static_cast<std::size_t>(parts));
    std::vector<TBlockKey> mine;
    for (std::size_t k = 0; k < all.size(); ++k) {
        // Parts count from 1 and shares from 0: part 2 of 4 takes the blocks whose share is 1.
        if (share[k] == static_cast<std::size_t>(part - 1)) {
            mine.push_back(all[k]);
        }
    }
    return mine;
}

} // namespace

TMasterKey ReadKeyFile(const std::string& path) {
    const std::optional<TMasterKey> key = FindMasterKeySetting(path);
    if (!key) {
        throw EMapError("Key file \"" + path + "\" has no entry MasterKey in section [map]");
    }
    return *key;
}

bool StartViewHoldsData(const std::string& output) {
    namespace fs = std::filesystem;
    const fs::path map = fs::path(output) / MapFolder;
    TQuillEncrypt cipher(ReadMasterKeySetting((fs::path(output) / SettingsFileName).string()));
    // The cells of tile position 0,0 the view reaches: those are all it
    // shows, since a tile is wider and taller than the view. Its tiles are
    // the layers mapmake names one after another, so the index need not be
    // read.
    static_assert(StartViewWidth <= TileSpan && StartViewHeight <= TileSpan, "one tile");
    // Rounded up, so that a cell the view only partly covers is searched too: with a cell span of
    // 1000, the width of 11360 would give 12 columns.
    const std::int64_t columns = (StartViewWidth + CellSpan - 1) / CellSpan;
    const std::int64_t rows = (StartViewHeight + CellSpan - 1) / CellSpan;
    // Only the returns end this loop: true at the first filled cell, false at the first layer
    // number without a grid file. A gap in the numbering would therefore hide the layers behind
    // it.
    for (std::size_t layer = 0;; ++layer) {
        bool exists = false;
        const std::unique_ptr<TDecipheredStream> grid =
            cipher.DecryptFileIfExists((map / (TileName(0, 0, layer) + GridFileSuffix)).string(),
                                       SystemFileSystem(), exists, GridBodySize);
        if (!exists) {
            return false;
        }
        // A grid file that exists but yields no stream is passed over, and the search goes on with
        // the next layer.
        for (std::int64_t i = 0; grid && i < columns; ++i) {
            for (std::int64_t j = 0; j < rows; ++j) {
                // The grid is stored column by column: column 2, row 3 is byte 2 * GridSize + 3.
                // The size test below treats cells past the end of a shorter grid as empty.
                const std::int64_t k = i * GridSize + j;
                if (k < grid->Size() && grid->Bytes()[k] != 0) {
                    return true;
                }
            }
        }
    }
}

TBuildReport BuildMap(const TBuildOptions& options, const TBuildProgress& progress) {
    // The key comes first, so that a key file without an entry is refused before a staging folder
    // is made.
    const TMasterKey key =
        options.KeyFile.empty() ? RandomMasterKey() : ReadKeyFile(options.KeyFile);
    // Declared before run, whose scratch folder lies inside it: locals are destroyed in reverse
    // order, so run is gone before staging is.
    TStagingFolder staging(options.Output, "mapmake");
    TBuildRun run(options, progress, std::filesystem::path(staging.Path()) / ".scratch");
    run.Reader().RequireInputs(options.Inputs);
    TBuildReport report;
    report.Origin = run.ReadIntoBlocks();
    // Written now, so that they reach the disk with the tiles and the last
    // sync has only the last tiles to wait for.
    WriteSettingsFile(staging.Path(), key, TMapFolderWriter::TFiles::New);
    // The origin written here comes from ReadIntoBlocks, so the frame cannot be written before the
    // inputs are read.
    WriteFrameFile(staging.Path(),
                   {run.Reader().ProjectionWkt(), options.Unit, report.Origin.X, report.Origin.Y},
                   TMapFolderWriter::TFiles::New);

    const std::map<TBlockKey, std::uint64_t> blockBytes = run.BlockBytes();
    std::vector<TBlockKey> blocks;
    for (const auto& entry : blockBytes) {
        blocks.push_back(entry.first);
    }
    if (options.Part) {
        blocks = BlocksOfPart(blockBytes, options.Part->first, options.Part->second);
        run.KeepOnly(blocks); // the others are other parts' work
    }
    // The blocks, one after another, on every thread.
    TMapFolderWriter writer(staging.Path(), key, RandomContainerHeader,
                            TMapFolderWriter::TFiles::New);
    report.Stats = run.BuildBlocks(blocks, writer, [&staging] { staging.StartWriteBack(); });
    // Finish has to come before Commit, as its byte count includes the index.
    report.Bytes = writer.Finish();
    if (options.Part) {
        // MergeParts relies on this record: the fingerprint and part count tell whether parts
        // belong together, and the tile count is handed to ReadBuiltIndex with the part's index.
        WritePartRecord(staging.Path(), {options.Part->first, options.Part->second,
                                         BuildFingerprint(options), report.Stats.Tiles});
    }
    // (--merge-points may join every point into one on purpose.)
    if (report.Stats.Points < 2 && (options.MergePoints == 0 || report.Stats.MergedPoints == 0) &&
        !options.Part) {
        run.RefuseCollapsedInput();
    }
    // The last chance to stop: after this the folder is published.
    progress.ThrowIfStopped();
    staging.Commit();
    report.Read = run.Counted();
    // The report outlives the run, so it keeps the counts without the pointer to where the
    // geometry went.
    report.Read.Sink = nullptr;
    for (const TFullPosition& position : report.Stats.Fullest) {
        // Adding 0.5 gives the middle of the cell. Map rows grow downwards while projection Y
        // grows north, so Y is subtracted: cell (2, 3) lies 2.5 spans right of the origin and 3.5
        // spans below it, each scaled by Unit.
        const TPointD middle{report.Origin.X +
                                 (position.CellColumn + 0.5) * CellSpan * options.Unit,
                             report.Origin.Y - (position.CellRow + 0.5) * CellSpan * options.Unit};
        report.FullestWhere.push_back(run.Reader().Unproject(middle));
    }
    report.OriginWhere = run.Reader().Unproject(report.Origin);
    return report;
}

namespace {

// The parts to join, read and checked: every part of one run once, one key,
// one frame, each part's index whole, and each tile position in one part.
struct TParts {
    TMasterKey Key{};
    std::string Frame;
    std::vector<TJoinedTile> Tiles;
};

// Checks that records are every part of one --part run, each once.
void CheckPartRecords(const std::vector<std::string>& folders,
                      const std::vector<TPartRecord>& records) {
    // The first record is the measure for the others, so records must not be empty; MergeParts
    // refuses an empty list beforehand.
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
        // When the number is taken, emplace leaves the earlier entry and returns it, so the
        // message can name both folders.
        const auto [at, added] = given.emplace(records[p].Part, p);
        if (!added) {
            throw EMapError("Two parts are --part " + std::to_string(records[p].Part) + "/" +
                            std::to_string(first.Count) + " (\"" +
                            ShortenedForMessage(folders[at->second]) + "\" and \"" + shown + "\")");
        }
    }
    // Counts agree by now, so one pass over 1 to Count finds what is missing: with parts 1 and 3
    // of 3 given, k = 2 fails.
    for (long k = 1; k <= first.Count; ++k) {
        if (given.count(k) == 0) {
            throw EMapError("No part is --part " + std::to_string(k) + "/" +
                            std::to_string(first.Count) + ": give every part of the --part run");
        }
    }
}

TParts ReadParts(const std::vector<std::string>& folders) {
    namespace fs = std::filesystem;
    std::vector<TPartRecord> records;
    for (const std::string& folder : folders) {
        records.push_back(ReadPartRecord(folder));
    }
    // The small records are compared before any index is read, so a wrong set of folders is
    // refused early.
    CheckPartRecords(folders, records);
    TParts parts;
    for (std::size_t p = 0; p < folders.size(); ++p) {
        const fs::path folder = folders[p];
        const std::string shown = ShortenedForMessage(folders[p]);
        const TMasterKey partKey = ReadMasterKeySetting((folder / SettingsFileName).string());
        const std::string partFrame = ReadBuildText(folder / FrameFileName, "frame file");
        // The first folder has nothing to be compared with. Later ones meet the key of the folder
        // before, which already equalled the first one's.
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
        std::vector<TJoinedTile> tiles =
            ReadBuiltIndex(folders[p], p, "Part \"" + shown + "\"", records[p].Tiles);
        if (parts.Tiles.empty()) {
            parts.Tiles = std::move(tiles); // an index of millions of lines, held once
        } else {
            parts.Tiles.insert(parts.Tiles.end(), std::make_move_iterator(tiles.begin()),
                               std::make_move_iterator(tiles.end()));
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
    // The result is dropped: the call is there to throw on a frame that does not parse, before the
    // text is copied unchanged into the new map.
    ParseMapFrame(frame, (fs::path(folders[0]) / FrameFileName).string()); // one that reads

    // Made only once the parts have passed their checks, so refused parts leave no staging folder
    // to clear away.
    TStagingFolder staging(output, "mapmake");
    const fs::path map = fs::path(staging.Path()) / MapFolder;
    fs::create_directories(map);
    JoinTiles(tiles, folders, map, TTileTaking::Link, progress, "joining parts");
    // ReadParts found this key in every part, so one settings file serves all the joined tiles.
    WriteSettingsFile(staging.Path(), key);
    WriteFileText((fs::path(staging.Path()) / FrameFileName).string(), frame);
    progress.ThrowIfStopped();
    staging.Commit();
    return {folders.size(), tiles.size()};
}

} // namespace mapview::make
