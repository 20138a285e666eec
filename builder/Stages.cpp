#include "builder/Stages.h"

#include "builder/BuildRun.h"
#include "builder/Parts.h"
#include "builder/PieceReading.h"
#include "builder/StagePlan.h"
#include "builder/TileJoin.h"
#include "mapwrite/MapWriter.h"
#include "mapwrite/StagingFolder.h"
#include "storage/FileAccess.h"
#include "storage/MapFormat.h"
#include "storage/MapFrame.h"
#include "storage/MapKeySetting.h"
#include "storage/Threads.h"
#include "storage/TileCatalogue.h"
#include "storage/TileNames.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace mapview::make {
namespace {

// Pieces asked of each input per read task: enough that the runs come out
// of about equal bytes and a task's own threads share its run. A fixed
// number, so that every machine makes the same pieces whatever its cores.
constexpr std::size_t PiecesPerReadTask = 32;

TMasterKey TaskKey(const TBuildOptions& options) {
    if (options.KeyFile.empty()) {
        throw EMapError("The tasks of a staged build need --key-file, the same for every task");
    }
    return ReadKeyFile(options.KeyFile);
}

void RequireOrigin(const TBuildOptions& options) {
    if (!options.Origin) {
        throw EMapError("The tasks of a staged build need --origin: every task must place the "
                        "map alike");
    }
}

// What a piece costs to read: its bytes, or the file's where a piece is an
// input whole.
std::uint64_t WeightOf(const TInput& piece) {
    if (piece.PieceBytes > 0) {
        return piece.PieceBytes;
    }
    struct stat status {};
    return ::stat(piece.Path.c_str(), &status) == 0 && status.st_size > 0
               ? static_cast<std::uint64_t>(status.st_size)
               : 1;
}

// The read tasks' records, checked to be every task of one build.
std::vector<TReadTaskRecord> ReadTaskRecords(const std::string& work,
                                             const std::string& fingerprint) {
    std::vector<TReadTaskRecord> records{ReadReadTaskRecord(work, 1)};
    const long tasks = records[0].Id.Tasks;
    for (long k = 2; k <= tasks; ++k) {
        records.push_back(ReadReadTaskRecord(work, k));
    }
    for (std::size_t k = 0; k < records.size(); ++k) {
        const TReadTaskRecord& record = records[k];
        if (record.Id.Fingerprint != fingerprint || record.Id.Tasks != tasks ||
            record.Id.Task != static_cast<long>(k + 1)) {
            throw EMapError("Read task " + std::to_string(record.Id.Task) +
                            " in the work folder is of another build (other inputs, options "
                            "or task count): start the build again in a new work folder");
        }
    }
    return records;
}

// What the read tasks of this build wrote: their records, their strips,
// and the bytes of every strip over all of them.
struct TReadWork {
    std::vector<TReadTaskRecord> Records;
    std::vector<std::unique_ptr<TReadTaskBlocks>> Strips;
    std::map<TBlockKey, std::uint64_t> StripBytes;
};

TReadWork OpenReadWork(const std::string& work, const std::string& fingerprint) {
    TReadWork read;
    read.Records = ReadTaskRecords(work, fingerprint);
    for (const TReadTaskRecord& record : read.Records) {
        read.Strips.push_back(std::make_unique<TReadTaskBlocks>(work, record.Id));
        for (const auto& [key, place] : read.Strips.back()->Blocks()) {
            read.StripBytes[key] += place.second;
        }
    }
    return read;
}

std::string SharedPositionFolder(const std::string& work, const TSharedPosition& position) {
    return (std::filesystem::path(work) /
            ("position-" + std::to_string(position.Column) + "_" + std::to_string(position.Row)))
        .string();
}

[[noreturn]] void ThrowNotOnDisk(const std::string& path, int error) {
    throw EInOutError(
        "Cannot write \"" + MessagePath(path) + "\" to disk: " + SystemErrorText(error), error);
}

// Writes the files under folder to disk, and only those: the work folder's
// other files are read back while the build lasts and never need the disk.
void SyncFolderOf(const std::string& folder) {
    std::string failed;
    if (const int error = SyncFolderTree(folder, failed)) {
        ThrowNotOnDisk(failed, error);
    }
}

// Whether the tiles of a shared position are in its folder.
bool SharedPositionWritten(const std::string& folder) {
    return SystemFileSystem().FileExists(
        (std::filesystem::path(folder) / BuildTaskRecordName).string());
}

// How a task comes to write a shared position: every task that holds a
// share of it and still builds when its last share appears finds it ready,
// and all would write the same tiles. A claim lets one of them do it.
enum class TClaim {
    Take,   // write it only when no other task has claimed or written it
    Ignore, // write it whatever: the commit, after every task has ended
};

// Takes the claim on the position whose folder is folder: false when
// another task holds it.
bool ClaimSharedPosition(const std::string& folder) {
    const std::string claim = folder + ".claim";
    const int descriptor = ::open(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        if (errno == EEXIST) {
            return false;
        }
        ThrowNotOnDisk(claim, errno);
    }
    ::close(descriptor);
    return true;
}

// Writes the tiles of a shared position once every share of it is built,
// into its folder of the work folder, as a build task writes its own; false
// while a share is missing. With TClaim::Take, true without writing when
// another task has written it or is writing it. A task that takes the claim
// and fails gives it back; one that dies keeps it, and the commit, which
// ignores claims, writes the position.
bool AssembleSharedPosition(const std::string& work, const std::string& fingerprint,
                            const TMasterKey& key, const TSharedPosition& position,
                            std::size_t threads, TClaim claim) {
    for (const auto& [first, end] : position.Columns) {
        if (!SystemFileSystem().FileExists(
                PositionSharePath(work, position.Column, position.Row, first))) {
            return false;
        }
    }
    const std::string folder = SharedPositionFolder(work, position);
    if (claim == TClaim::Take && (SharedPositionWritten(folder) || !ClaimSharedPosition(folder))) {
        return true;
    }
    TBuildStats stats;
    TFullPosition fullest{0, position.Column, position.Row, 0, 0};
    const std::string building = TemporaryNameFor(folder);
    std::error_code ignored;
    std::filesystem::remove_all(building, ignored);
    try {
        TMapFolderWriter writer(building, key, RandomContainerHeader,
                                TMapFolderWriter::TFiles::NewWrittenBack);
        // Each layer's tile is the shares' parts one after another, in
        // column order, so a share at a time goes to every layer's tile:
        // what is held is one share, not the position, however dense.
        std::vector<std::unique_ptr<TMapFolderWriter::TStreamedTile>> tiles;
        for (const auto& [first, end] : position.Columns) {
            const TPositionShare share =
                ReadPositionShare(work, fingerprint, position.Column, position.Row, first);
            if (share.EndColumn != end) {
                throw EMapError("The share of position " + std::to_string(position.Column) + "," +
                                std::to_string(position.Row) + " at column " +
                                std::to_string(first) +
                                " is of another plan: run every task of a build with one mapmake");
            }
            stats.MergedPoints += share.Merged;
            stats.SimplifiedCells += share.SimplifiedCells;
            if (share.FullestLayers > fullest.Tiles) { // the first cell with the most paths
                fullest = {share.FullestLayers, position.Column, position.Row, share.FullestColumn,
                           share.FullestRow};
            }
            while (tiles.size() < share.Layers.size()) {
                const auto layer = static_cast<std::int64_t>(tiles.size());
                tiles.push_back(writer.StartTile(
                    static_cast<std::int32_t>(position.Column * TileSpan),
                    static_cast<std::int32_t>(position.Row * TileSpan),
                    TileName(position.Column, position.Row, static_cast<std::size_t>(layer)),
                    {position.Column, position.Row, layer}));
            }
            // The layers are tiles of their own, written on every thread.
            ParallelFor(share.Layers.size(), threads,
                        [&](std::size_t layer) {
                            const TPositionShare::TLayer& its = share.Layers[layer];
                            tiles[layer]->AddEncodedCells(
                                static_cast<std::size_t>(share.FirstColumn) * GridSize,
                                its.Counts.data(), its.Counts.size(), its.Points.data(),
                                its.Points.size());
                        },
                        {});
            for (const TPositionShare::TLayer& layer : share.Layers) {
                stats.Cells += layer.Cells;
                stats.Points += layer.Points.size() / PointRecordSize;
            }
        }
        const std::size_t layers = fullest.Tiles;
        if (tiles.size() != layers) {
            throw EMapError("The shares of position " + std::to_string(position.Column) + "," +
                            std::to_string(position.Row) +
                            " hold other layers than they count: start the build again in a new "
                            "work folder");
        }
        ParallelFor(tiles.size(), threads, [&](std::size_t layer) { tiles[layer]->Finish(); }, {});
        tiles.clear();
        stats.Fullest.push_back(fullest);
        stats.Tiles = layers;
        stats.Layers = layers > 0 ? layers - 1 : 0;
        TBuildTaskRecord done;
        done.Stats = stats;
        done.Bytes = writer.Finish();
        SyncFolderOf(building);
        done.Id = {1, 1, fingerprint};
        WriteBuildTaskRecord(building, done);
        ReplaceWith(building, folder);
    } catch (...) {
        std::filesystem::remove_all(building, ignored);
        if (claim == TClaim::Take) {
            std::filesystem::remove(folder + ".claim", ignored);
        }
        throw;
    }
    return true;
}

// The writing of a build task's shared positions (see RunBuildTask): each
// started on a thread of its own once its every share is there, the rest
// written at the end.
class TSharedAssembly {
public:
    TSharedAssembly(const std::string& work, const std::string& fingerprint, const TMasterKey& key,
                    std::vector<const TSharedPosition*> positions)
        : Work(work), Fingerprint(fingerprint), Key(key), Positions(std::move(positions)),
          Started(Positions.size(), false), Written(Positions.size(), false),
          Failures(Positions.size()) {}
    TSharedAssembly(const TSharedAssembly&) = delete;
    TSharedAssembly& operator=(const TSharedAssembly&) = delete;
    ~TSharedAssembly() { JoinAll(); }

    // Starts the positions whose every share is there. Cheap where none is
    // new: called after every unit.
    void StartReady() {
        for (std::size_t k = 0; k < Positions.size(); ++k) {
            if (Started[k] || !EveryShareThere(*Positions[k])) {
                continue;
            }
            Started[k] = true;
            try {
                Threads.emplace_back([this, k] {
                    try {
                        Written[k] = AssembleSharedPosition(Work, Fingerprint, Key, *Positions[k],
                                                            1, TClaim::Take);
                    } catch (...) {
                        Failures[k] = std::current_exception();
                    }
                });
            } catch (const std::system_error&) {
                Started[k] = false; // no thread to spare: written at the end
            }
        }
    }

    // Waits for those started, then writes those not yet written whose
    // every share is there; throws the first failure.
    void Finish(std::size_t threads) {
        JoinAll();
        for (const std::exception_ptr& failure : Failures) {
            if (failure) {
                std::rethrow_exception(failure);
            }
        }
        for (std::size_t k = 0; k < Positions.size(); ++k) {
            if (!Written[k]) {
                AssembleSharedPosition(Work, Fingerprint, Key, *Positions[k], threads,
                                       TClaim::Take);
            }
        }
    }

private:
    bool EveryShareThere(const TSharedPosition& position) const {
        return std::all_of(position.Columns.begin(), position.Columns.end(), [&](const auto& run) {
            return SystemFileSystem().FileExists(
                PositionSharePath(Work, position.Column, position.Row, run.first));
        });
    }
    void JoinAll() {
        for (std::thread& thread : Threads) {
            thread.join();
        }
        Threads.clear();
    }

    const std::string& Work;
    const std::string& Fingerprint;
    const TMasterKey& Key;
    std::vector<const TSharedPosition*> Positions;
    std::vector<bool> Started;
    std::vector<char> Written; // set by the threads, one element each
    std::vector<std::exception_ptr> Failures;
    std::vector<std::thread> Threads;
};

// The tasks' files, once the map holds what they made; the work folder too
// once nothing else is in it.
void RemoveTaskFiles(const std::string& work) {
    std::error_code ignored;
    std::vector<std::filesystem::path> found;
    for (std::filesystem::directory_iterator entry(work, ignored), end; !ignored && entry != end;
         entry.increment(ignored)) {
        const std::string name = entry->path().filename().string();
        for (const char* prefix : {"read-", "build-", "share-", "position-"}) {
            if (name.rfind(prefix, 0) == 0) {
                found.push_back(entry->path());
            }
        }
    }
    // Thousands of files in a folder a task: the folders go on threads,
    // since each removal waits on its own folder only.
    ForEachRun(found.size(), FileThreadCount(), 1, [&](std::size_t first, std::size_t end) {
        for (std::size_t k = first; k < end; ++k) {
            std::error_code unused;
            std::filesystem::remove_all(found[k], unused);
        }
    });
    std::filesystem::remove(work, ignored); // only when empty
}

} // namespace

std::vector<TInput> PiecesOfReadTask(TSourceReader& reader, const std::vector<TInput>& inputs,
                                     long task, long tasks, std::size_t threads) {
    std::vector<TInput> all;
    for (const TInput& input : inputs) {
        for (TInput& piece :
             reader.Pieces(input, static_cast<std::size_t>(tasks) * PiecesPerReadTask, threads)) {
            all.push_back(std::move(piece));
        }
    }
    std::uint64_t total = 0;
    for (const TInput& piece : all) {
        total += WeightOf(piece);
    }
    // Each piece goes to the task in whose share of the bytes its middle
    // falls: runs in order, of about equal bytes.
    std::vector<TInput> mine;
    std::uint64_t before = 0;
    for (const TInput& piece : all) {
        const std::uint64_t weight = WeightOf(piece);
        const long owner =
            static_cast<long>(((static_cast<long double>(before) + weight / 2.0L) * tasks) / total);
        if (std::min(owner, tasks - 1) == task - 1) {
            mine.push_back(piece);
        }
        before += weight;
    }
    return mine;
}

void RunReadTask(const TBuildOptions& options, const std::string& work, long task, long tasks,
                 const TBuildProgress& progress) {
    RequireOrigin(options);
    TaskKey(options); // refused now, not after the reading
    std::error_code error;
    std::filesystem::create_directories(work, error);
    if (error) {
        throw EInOutError("Cannot make the work folder \"" + MessagePath(work) +
                              "\": " + error.message(),
                          error.value());
    }
    const std::filesystem::path scratch =
        std::filesystem::path(work) / (".scratch-read-" + std::to_string(task));
    TBuildRun run(options, progress, scratch, TaskStrips);
    run.Reader().RequireInputs(options.Inputs);
    const std::vector<TInput> pieces =
        PiecesOfReadTask(run.Reader(), options.Inputs, task, tasks, options.Threads);
    TReadTaskRecord record;
    record.Items = run.ReadPiecesIntoBlocks(pieces);
    record.Id = {task, tasks, BuildFingerprint(options)};
    record.Read = run.Counted();
    record.Read.Sink = nullptr;
    progress.ThrowIfStopped();
    WriteReadTask(work, record, run.Records());
}

TBuildTaskRecord RunBuildTask(const TBuildOptions& options, const std::string& work, long task,
                              long tasks, const TBuildProgress& progress) {
    RequireOrigin(options);
    const TMasterKey key = TaskKey(options);
    const std::string fingerprint = BuildFingerprint(options);
    const TReadWork read = OpenReadWork(work, fingerprint);
    const TBuildPlan plan =
        PlanBuild(read.StripBytes, options.BlockTiles, static_cast<std::size_t>(tasks));
    std::vector<const TBuildUnit*> units;
    std::uint64_t total = 0;
    for (std::size_t u = 0; u < plan.Units.size(); ++u) {
        if (plan.TaskOf[u] == static_cast<std::size_t>(task - 1)) {
            units.push_back(&plan.Units[u]);
            total += plan.Units[u].Bytes;
        }
    }
    // Shares first: the tasks that share a position then finish its shares
    // early, and whichever builds its last writes the position's tiles
    // while the other tasks still work.
    std::stable_partition(units.begin(), units.end(),
                          [](const TBuildUnit* unit) { return unit->Share.Partial; });
    // A unit's records, strip by strip, each from every read task in the
    // tasks' order: a cell lies in one strip, so its records come as one
    // process files them, in its order.
    std::mutex reading;
    const auto take = [&](std::size_t k) {
        const std::lock_guard<std::mutex> guard(reading);
        TBucketRecords records;
        for (const TBlockKey& strip : units[k]->Strips) {
            for (const auto& from : read.Strips) {
                TBucketBytes bytes = from->Read(strip);
                if (!bytes.empty()) {
                    records.Add(std::move(bytes));
                }
            }
        }
        return records;
    };
    const auto share = [&](std::size_t k) { return units[k]->Share; };
    // A share of a shared position goes to a file of its own, for the task
    // that writes the position's tiles.
    std::mutex sharing;
    const TShareSink shareSink = [&](const TCellShare& share, std::vector<TBuiltCell>&& cells,
                                     std::size_t merged) {
        const TPositionShare built =
            EncodePositionShare(cells, share.FirstColumn, share.EndColumn, merged);
        const std::lock_guard<std::mutex> guard(sharing);
        WritePositionShare(work, fingerprint, built);
    };
    // The shared positions this task builds a share of. Each is written
    // once its every share is built (see AssembleSharedPosition), on a
    // thread of its own as soon as this task finds it so, beside the units
    // still to build: the writing waits mostly on the disk, the building
    // on the cores. One whose last share is built later, elsewhere, is
    // written by that task.
    std::vector<const TSharedPosition*> sharedHere;
    for (const TSharedPosition& position : plan.Shared) {
        if (std::any_of(units.begin(), units.end(), [&](const TBuildUnit* unit) {
                return unit->Share.Partial &&
                       unit->Share.Positions.front() == TTilePlace{position.Column, position.Row};
            })) {
            sharedHere.push_back(&position);
        }
    }
    TSharedAssembly assembly(work, fingerprint, key, sharedHere);
    const std::string folder = BuildTaskFolder(work, task);
    const std::string building = TemporaryNameFor(folder);
    std::error_code ignored;
    std::filesystem::remove_all(building, ignored);
    TBuildTaskRecord done;
    try {
        TMapFolderWriter writer(building, key, RandomContainerHeader,
                                TMapFolderWriter::TFiles::NewWrittenBack);
        done.Stats = BuildTakenBlocks(
            units.size(), total, take, options, writer, progress,
            [&assembly] { assembly.StartReady(); }, share, shareSink);
        done.Bytes = writer.Finish();
        // The task's tiles reach the disk here, on its own machine and beside
        // the other tasks, not in the commit, which would wait for them all.
        SyncFolderOf(building);
        done.Id = {task, tasks, fingerprint};
        done.Units = units.size();
        done.UnitBytes = total;
        progress.ThrowIfStopped();
        WriteBuildTaskRecord(building, done);
        ReplaceWith(building, folder);
    } catch (...) {
        std::filesystem::remove_all(building, ignored);
        throw;
    }
    // Those whose every share is built only now, and those written beside.
    assembly.Finish(options.Threads);
    return done;
}

TBuildReport CommitTasks(const TBuildOptions& options, const std::string& work,
                         const TBuildProgress& progress) {
    namespace fs = std::filesystem;
    RequireOrigin(options);
    const TMasterKey key = TaskKey(options);
    const std::string fingerprint = BuildFingerprint(options);
    TBuildReport report;
    std::size_t items = 0;
    const TReadWork read = OpenReadWork(work, fingerprint);
    for (const TReadTaskRecord& record : read.Records) {
        AddCounts(report.Read, record.Read);
        items += record.Items;
    }
    RefuseEmptyInput(options, items, report.Read.Features);
    // Every build task of one run: their count from the first.
    std::vector<std::string> folders{BuildTaskFolder(work, 1)};
    std::vector<TBuildTaskRecord> built{ReadBuildTaskRecord(folders[0])};
    for (long k = 2; k <= built[0].Id.Tasks; ++k) {
        folders.push_back(BuildTaskFolder(work, k));
        built.push_back(ReadBuildTaskRecord(folders.back()));
    }
    for (std::size_t k = 0; k < built.size(); ++k) {
        const TTaskId& id = built[k].Id;
        if (id.Fingerprint != fingerprint || id.Tasks != built[0].Id.Tasks ||
            id.Task != static_cast<long>(k + 1)) {
            throw EMapError("Build task " + std::to_string(k + 1) +
                            " in the work folder is of another build (other inputs, options "
                            "or task count): start the build again in a new work folder");
        }
    }
    // Each task built what this plan gives it: tasks of another mapmake
    // could have planned otherwise.
    const TBuildPlan plan =
        PlanBuild(read.StripBytes, options.BlockTiles, static_cast<std::size_t>(built[0].Id.Tasks));
    std::vector<std::pair<std::size_t, std::uint64_t>> planned(built.size());
    for (std::size_t u = 0; u < plan.Units.size(); ++u) {
        ++planned[plan.TaskOf[u]].first;
        planned[plan.TaskOf[u]].second += plan.Units[u].Bytes;
    }
    for (std::size_t k = 0; k < built.size(); ++k) {
        if (planned[k] != std::make_pair(built[k].Units, built[k].UnitBytes)) {
            throw EMapError("Build task " + std::to_string(k + 1) +
                            " built another share of the map than this commit plans: run every "
                            "task of a build with one mapmake");
        }
    }
    // The shared positions, each written by the task that built its last
    // share, or here when that task could not see every share yet.
    for (const TSharedPosition& position : plan.Shared) {
        const std::string folder = SharedPositionFolder(work, position);
        if (!SharedPositionWritten(folder) &&
            !AssembleSharedPosition(work, fingerprint, key, position, options.Threads,
                                    TClaim::Ignore)) {
            throw EMapError("A share of position " + std::to_string(position.Column) + "," +
                            std::to_string(position.Row) +
                            " has not been built: run every build task");
        }
        folders.push_back(folder);
        built.push_back(ReadBuildTaskRecord(folder));
        if (built.back().Id.Fingerprint != fingerprint) {
            throw EMapError("Position " + std::to_string(position.Column) + "," +
                            std::to_string(position.Row) +
                            " in the work folder is of another build: start the build again "
                            "in a new work folder");
        }
    }
    std::vector<TJoinedTile> tiles;
    for (std::size_t k = 0; k < built.size(); ++k) {
        report.Stats += built[k].Stats;
        const std::vector<TJoinedTile> its = ReadBuiltIndex(
            folders[k], k, "\"" + ShortenedForMessage(folders[k]) + "\"", built[k].Stats.Tiles);
        tiles.insert(tiles.end(), its.begin(), its.end());
    }

    TSourceReader reader(options.Source);
    report.Origin = reader.Project(options.Origin->X, options.Origin->Y);
    TStagingFolder staging(options.Output, "mapmake");
    const fs::path map = fs::path(staging.Path()) / MapFolder;
    fs::create_directories(map);
    report.Bytes = JoinTiles(tiles, folders, map, TTileTaking::Link, progress, "committing tiles");
    WriteSettingsFile(staging.Path(), key, TMapFolderWriter::TFiles::New);
    WriteFrameFile(staging.Path(),
                   {reader.ProjectionWkt(), options.Unit, report.Origin.X, report.Origin.Y},
                   TMapFolderWriter::TFiles::New);
    if (report.Stats.Points < 2 && (options.MergePoints == 0 || report.Stats.MergedPoints == 0)) {
        RefuseCollapsedInput(options, reader);
    }
    progress.ThrowIfStopped();
    // The tasks wrote their tiles to disk and the map links them; the files
    // written here go now. The records of the read tasks and the shares,
    // gone once the map is in place, need never reach the disk.
    {
        std::string failed;
        const fs::path top(staging.Path());
        if (const int error =
                SyncFiles({(map / IndexFileName).string(), (top / SettingsFileName).string(),
                           (top / FrameFileName).string()},
                          failed)) {
            ThrowNotOnDisk(failed, error);
        }
    }
    staging.Commit(TStagingFolder::TSync::Folders);
    RemoveTaskFiles(work);
    for (const TFullPosition& position : report.Stats.Fullest) {
        const TPointD middle{report.Origin.X +
                                 (position.CellColumn + 0.5) * CellSpan * options.Unit,
                             report.Origin.Y - (position.CellRow + 0.5) * CellSpan * options.Unit};
        report.FullestWhere.push_back(reader.Unproject(middle));
    }
    report.OriginWhere = reader.Unproject(report.Origin);
    return report;
}

} // namespace mapview::make
