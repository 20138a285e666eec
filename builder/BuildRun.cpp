#include "builder/BuildRun.h"

#include "builder/PieceReading.h"
#include "builder/PipedSink.h"
#include "builder/StagePlan.h"
#include "storage/TileCatalogue.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

// tcmalloc's, where the program links it (mapmake does); null otherwise.
extern "C" int MallocExtension_SetNumericProperty(const char* property, std::size_t value)
    __attribute__((weak));

namespace mapview::make {
namespace {

// A build's threads free much of what other threads made (a dense
// position's bands are written and freed by whichever thread appends them),
// and tcmalloc keeps what a thread frees in that thread's cache, up to
// 32 MiB over all threads by default: as much as the rest of a dense build
// holds. 2 MiB a thread (at least 8 MiB) keeps the speed at about half the
// memory (bench_mapmake_cluster's 40 M vertices on 8 threads).
void LimitThreadCaches(std::size_t threads) {
    if (MallocExtension_SetNumericProperty) {
        const std::size_t bytes = std::clamp<std::size_t>(
            threads * (std::size_t{2} << 20), std::size_t{8} << 20, std::size_t{32} << 20);
        MallocExtension_SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", bytes);
    }
}

// The most of the block store's scratch files read back into memory at once,
// so that the files can go while the last blocks build: a quarter of what
// the store holds as it is filled.
constexpr std::size_t ReadBackMemory = BlockStoreMemory / 4;

// Build units per thread, and the bytes of records a unit holds at least
// and at most (but for a strip of more): see BuildBlocks.
constexpr std::size_t UnitsPerThread = 8;
constexpr std::uint64_t LeastUnitBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t MostUnitBytes = std::uint64_t{4} << 20;

// Pieces of the input per thread: several, so that a thread that drew a
// large piece does not keep the others waiting at the end.
constexpr std::size_t PiecesPerThread = 16;

// Map X grows east and map Y grows south, both in units of unit.
TToMap ToMapFrom(const TPointD& origin, double unit) {
    return {origin, unit};
}

// Calls read, which hands lines and points on to sorter, then cuts what
// sorter still holds. Should read fail, what sorter holds is cut all the
// same: a failure of a line given before (outside the plane) comes first.
template <typename Read> void ReadIntoSorter(TBlockSorter& sorter, Read&& read) {
    try {
        read();
    } catch (...) {
        sorter.Finish(); // throws what an earlier line failed on, if one did
        throw;
    }
    sorter.Finish();
}

// Reads pieces of the input on one thread, each cut from origin into a
// block store of its own, with a reader of its own. What it counted and the
// corner it saw add up over its pieces.
class TPieceReader {
public:
    TPieceReader(const TBuildOptions& options, const TSourceReader& model, const TPointD& origin,
                 std::pair<std::int64_t, std::int64_t> filing)
        : Reader(TSourceReader::CopyOf(model)),
          Sorter(filing, 1,
                 [this](const TBlockKey& block, const std::uint8_t* record, std::size_t size) {
                     Store->Append(block, record, size);
                 }),
          Cutting(ToMapFrom(origin, options.Unit), Sorter, TCuttingSink::TRepeats::Drop) {
        Counts.Sink = &Cutting;
    }

    // Reads piece k of the input.
    void Read(const TInput& piece, std::size_t k, TBucketStore& store,
              const TProgressFn& progress) {
        Store = &store;
        Cutting.StartPiece(k, piece.PieceBytes);
        // The last records go to this piece's store.
        ReadIntoSorter(Sorter, [&] { Reader->Read(piece, Counts, progress); });
    }

    const TReadTarget& Counted() const { return Counts; }
    std::size_t Items() const { return Cutting.Count(); }
    TNorthWest Corner() const { return Cutting.CornerSeen(); }

private:
    std::unique_ptr<TSourceReader> Reader;
    TBucketStore* Store = nullptr;
    TBlockSorter Sorter;
    TCuttingSink Cutting;
    TReadTarget Counts;
};

// Reads pieces of the input on one thread, each into a scratch copy of its
// own, with a reader of its own; lines given again are left out across its
// pieces.
struct TPieceCopier {
    explicit TPieceCopier(const TSourceReader& model) : Reader(TSourceReader::CopyOf(model)) {}
    std::unique_ptr<TSourceReader> Reader;
    TRepeatedLines Repeats;
    TReadTarget Counts;
};

// Scratch copies of the input, in its order: one, or one per piece of the
// one input, read a piece a thread.
using TScratchCopies = std::vector<std::unique_ptr<TProjectedSpill>>;

// The box of every input's extent, as the sources report them; nothing
// when none reports one.
std::optional<TRectD> InputsExtent(const TBuildOptions& options, TSourceReader& reader) {
    std::optional<TRectD> all;
    for (const TInput& input : options.Inputs) {
        if (const std::optional<TRectD> box = reader.Extent(input)) {
            all = Covering(all, *box);
        }
    }
    return all;
}

} // namespace

TBuildRun::TBuildRun(const TBuildOptions& options, const TBuildProgress& progress,
                     std::filesystem::path scratch, const TStripFiling& strips)
    : Options(options), Progress(progress), Scratch(std::move(scratch)), Strips(strips),
      Inputs(options.Inputs), MayBeEmpty(options.Part.has_value()), Source(options.Source) {
    LimitThreadCaches(options.Threads);
}

void RefuseEmptyInput(const TBuildOptions& options, std::size_t items, std::size_t features) {
    if (items > 0) {
        return;
    }
    if (features == 0 && !options.Source.Where.empty()) {
        throw EMapError("No feature matches the filter --where \"" +
                        ShortenedForMessage(options.Source.Where) + "\"");
    }
    throw EMapError("The input holds no geometry the map can show");
}

void TBuildRun::RefuseEmptyInput(std::size_t items) const {
    if (!MayBeEmpty) {
        make::RefuseEmptyInput(Options, items, Read.Features);
    }
}

void RefuseCollapsedInput(const TBuildOptions& options, TSourceReader& reader) {
    const std::optional<TRectD> all = InputsExtent(options, reader);
    if (all && (all->MaxX > all->MinX || all->MaxY > all->MinY)) {
        std::ostringstream text;
        text << "At --unit " << options.Unit << " the input (" << all->MaxX - all->MinX << " by "
             << all->MaxY - all->MinY
             << " in the projection's units) falls into fewer than two map points; use a "
                "smaller --unit";
        throw EMapError(text.str());
    }
}

void TBuildRun::RefuseCollapsedInput() {
    mapview::make::RefuseCollapsedInput(Options, Source);
}

// Files cut pieces by strip into strips; cuts on up to threads threads.
TBlockSorter TBuildRun::FilingSorter(std::size_t threads, TBucketStore& strips) {
    return TBlockSorter(Strips.Filing(), threads,
                        [&strips](const TBlockKey& strip, const std::uint8_t* record,
                                  std::size_t size) { strips.Append(strip, record, size); });
}

// Reads every input into target; with a second thread, what target does
// runs beside the reading.
void TBuildRun::ReadInto(TGeometrySink& target, TReadTarget& read) {
    FeedThroughThread(target, Options.Threads, [&](TGeometrySink& sink) {
        read.Sink = &sink;
        for (const TInput& input : Inputs) {
            Source.Read(input, read, Progress.Report);
        }
    });
    read.Sink = nullptr; // the sinks end here; what the read counted stays
}

// The one input as pieces to read a piece a thread, where it comes apart;
// else the inputs.
std::vector<TInput> TBuildRun::PiecesToRead() {
    // A part reads with one reader: pieces on threads leave out lines given
    // again by thread, so their blocks' bytes, by which every part of a run
    // must share the blocks alike, would change from run to run.
    return Inputs.size() == 1 && Options.Threads > 1 && !Options.Part
               ? Source.Pieces(Inputs[0], Options.Threads * PiecesPerThread, Options.Threads)
               : Inputs;
}

// Reads every input and cuts it from origin into one block store.
TBuildRun::TCutCount TBuildRun::CutInOneRun(const std::string& scratch, const TPointD& origin) {
    TBlockSorter sorter = FilingSorter(Options.Threads, Stores.Add(scratch, BlockStoreMemory));
    TCuttingSink cutting(ToMapFrom(origin, Options.Unit), sorter, TCuttingSink::TRepeats::Drop);
    ReadIntoSorter(sorter, [&] { ReadInto(cutting, Read); });
    return {cutting.Count(), cutting.CornerSeen()};
}

// Reads pieces, the runs of one input, on up to Options.Threads threads,
// each cut from origin into a block store of its own, the stores in the
// pieces' order, so that together they read back as the one store of a
// single reader.
TBuildRun::TCutCount TBuildRun::CutPieces(const std::vector<TInput>& pieces,
                                          const std::string& scratch, const TPointD& origin) {
    const std::size_t threadCount = std::min(Options.Threads, pieces.size());
    // A quarter of the one store's memory for the stores being filled, a
    // quarter for those whose pieces are read (past that, a piece's store
    // goes to disk when read): each bucket of each store keeps room to grow,
    // and many small stores keep more of it than one large one.
    std::vector<TBucketStore*> stores;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        stores.push_back(
            &Stores.Add(scratch + "-" + std::to_string(k), BlockStoreMemory / 4 / threadCount));
    }
    std::atomic<std::size_t> readHeld{0};
    const auto readers = ReadPieces<TPieceReader>(
        pieces, Options.Threads, Progress.Report,
        [&] { return std::make_unique<TPieceReader>(Options, Source, origin, Strips.Filing()); },
        [&](TPieceReader& reader, std::size_t k, const TProgressFn& progress) {
            reader.Read(pieces[k], k, *stores[k], progress);
            if ((readHeld += stores[k]->HeldBytes()) > BlockStoreMemory / 4) {
                readHeld -= stores[k]->HeldBytes();
                stores[k]->WriteOut();
            }
        });
    TCutCount cut;
    for (const auto& reader : readers) {
        AddCounts(Read, reader->Counted());
        cut.Items += reader->Items();
        cut.Corner.Take(reader->Corner());
    }
    return cut;
}

// Pieces a thread each where there are several, else the inputs in one run.
TBuildRun::TCutCount TBuildRun::CutGiven(const std::vector<TInput>& pieces,
                                         const std::string& scratch, const TPointD& origin) {
    return pieces.size() > 1 ? CutPieces(pieces, scratch, origin) : CutInOneRun(scratch, origin);
}

std::size_t TBuildRun::ReadPiecesIntoBlocks(const std::vector<TInput>& pieces) {
    if (!Options.Origin) {
        throw EMapError("A read task needs --origin: every task must place the map alike");
    }
    Inputs = pieces;
    MayBeEmpty = true;
    std::size_t items = 0;
    try {
        if (!pieces.empty()) {
            const TPointD origin = Source.Project(Options.Origin->X, Options.Origin->Y);
            items = CutGiven(pieces, Scratch.string() + "-blocks", origin).Items;
        }
    } catch (const EOutsidePlane& error) {
        throw EMapError(std::string(error.what()) + "; use a larger --unit or another --origin");
    }
    Stores.Finish();
    return items;
}

// Cuts pieces as they are read, from origin. A guessed origin (the corner
// the inputs' headers give) is right only when it is the corner of what is
// read: false otherwise, the pieces filed then being of no use. One input
// that comes apart into pieces is read a piece a thread.
bool TBuildRun::CutWhileReading(const std::string& scratch, const TPointD& origin, bool guessed) {
    const std::vector<TInput> pieces = PiecesToRead();
    TCutCount cut;
    try {
        cut = CutGiven(pieces, scratch, origin);
    } catch (const EOutsidePlane&) {
        if (guessed) {
            return false; // from the data's own corner, all of it may fit
        }
        throw;
    }
    const TPointD corner = cut.Corner.NorthWest();
    if (guessed && !(cut.Items > 0 && corner.X == origin.X && corner.Y == origin.Y)) {
        return false;
    }
    RefuseEmptyInput(cut.Items);
    return true;
}

// Reads everything into a scratch copy first, since the map's origin, the
// data's north-west corner, is known only once all is read; then cuts the
// copy from there. Files the same pieces in the same order as
// CutWhileReading from that corner. Returns the corner.
TPointD TBuildRun::CutAfterReading() {
    TBlockSorter sorter =
        FilingSorter(Options.Threads, Stores.Add(Scratch.string() + "-blocks", BlockStoreMemory));
    TRepeatedLines repeats;
    const std::string copyPath = Scratch.string() + "-projected";
    const std::vector<TInput> pieces = PiecesToRead();
    TScratchCopies copies(pieces.size() > 1 ? pieces.size() : 1);
    if (pieces.size() < 2) {
        copies[0] = std::make_unique<TProjectedSpill>(copyPath, repeats);
        ReadInto(*copies[0], Read);
    } else {
        const auto copiers = ReadPieces<TPieceCopier>(
            pieces, Options.Threads, Progress.Report,
            [&] { return std::make_unique<TPieceCopier>(Source); },
            [&](TPieceCopier& copier, std::size_t k, const TProgressFn& progress) {
                copies[k] = std::make_unique<TProjectedSpill>(copyPath + "-" + std::to_string(k),
                                                              copier.Repeats);
                copier.Counts.Sink = copies[k].get();
                copier.Repeats.StartPiece(k, pieces[k].PieceBytes);
                copier.Reader->Read(pieces[k], copier.Counts, progress);
                copies[k]->Finish();
            });
        for (const auto& copier : copiers) {
            AddCounts(Read, copier->Counts);
        }
    }
    std::size_t items = 0;
    TNorthWest corner;
    for (const auto& copy : copies) {
        items += copy->Count();
        corner.Take(copy->NorthWest()); // an empty copy's corner changes nothing
    }
    RefuseEmptyInput(items);
    const TPointD origin = corner.NorthWest();
    TCuttingSink fromScratch(ToMapFrom(origin, Options.Unit), sorter,
                             TCuttingSink::TRepeats::NoneGiven);
    FeedThroughThread(fromScratch, Options.Threads, [&](TGeometrySink& sink) {
        std::size_t done = 0;
        for (const auto& copy : copies) {
            copy->ForEach(
                [&](TLineD& line) {
                    sink.Line(std::move(line));
                    Progress.Report("cutting into cells", ++done, items);
                },
                [&](const TPointD& p) {
                    sink.Point(p);
                    Progress.Report("cutting into cells", ++done, items);
                });
        }
    });
    sorter.Finish();
    // The unlinked scratch copies are closed on return, before the syncs
    // that follow could write them to disk.
    return origin;
}

// With the origin given, pieces are cut and filed as they come. Without
// it, where the inputs' headers tell the corner, pieces are cut from there
// as they come, and read again should the data's corner prove another;
// else everything goes to a scratch copy first. All file the same pieces.
TPointD TBuildRun::ReadIntoBlocks() {
    const std::string blockScratch = Scratch.string() + "-blocks";
    try {
        TPointD origin;
        if (Options.Origin) {
            origin = Source.Project(Options.Origin->X, Options.Origin->Y);
            CutWhileReading(blockScratch, origin, false);
        } else {
            const std::optional<TPointD> corner = Source.HeaderNorthWest(Options.Inputs);
            if (corner && CutWhileReading(blockScratch, *corner, true)) {
                origin = *corner;
            } else {
                if (corner) {       // read again, counted again
                    Stores.Clear(); // their scratch files go first
                    Read = TReadTarget();
                }
                origin = CutAfterReading();
            }
        }
        // Where the records did not all fit, what is still held goes out
        // too: the build then holds the units in work, not the stores'
        // leftovers scattered over every strip until the strips are taken.
        if (Stores.UnreadBytes() > 0) {
            Stores.WriteOut();
        }
        Stores.Finish();
        return origin;
    } catch (const EOutsidePlane& error) {
        throw EMapError(std::string(error.what()) + "; use a larger --unit or another --origin");
    }
}

TBuildStats BuildTakenBlocks(std::size_t count, std::uint64_t total,
                             const std::function<TBucketRecords(std::size_t)>& take,
                             const TBuildOptions& options, TMapFolderWriter& writer,
                             const TBuildProgress& progress, const std::function<void()>& blockDone,
                             const std::function<TCellShare(std::size_t)>& share,
                             const TShareSink& shareSink) {
    const auto sink = [&writer](const TTileContent& tile, std::size_t layer) {
        writer.AddTile(tile,
                       {tile.X / TileSpan, tile.Y / TileSpan, static_cast<std::int64_t>(layer)});
    };
    if (total == 0) {
        return {};
    }
    // Progress counts the scratch bytes of the cells built on every thread,
    // shown on this one, which also notices an interrupt there.
    constexpr std::size_t Steps = 1000; // progress in tenths of a percent
    std::size_t blocksSynced = 0;
    const auto tick = [&](std::uint64_t bytesBuilt, std::size_t blocksBuilt) {
        if (blocksBuilt > blocksSynced) {
            blocksSynced = blocksBuilt;
            blockDone();
        }
        progress.Report("building tiles", static_cast<std::size_t>(bytesBuilt * Steps / total),
                        Steps);
    };
    const TBuildStats stats = BuildBlocks(count, take, {options.Simplify, options.MergePoints},
                                          options.Threads, sink, tick, share, shareSink, &writer);
    progress.Report("building tiles", Steps, Steps);
    return stats;
}

TBlockKey TBuildRun::BlockOfStrip(const TBlockKey& strip) const {
    return BlockOf(Strips.TileOf(strip), Options.BlockTiles);
}

std::map<TBlockKey, std::uint64_t> TBuildRun::BlockBytes() const {
    std::map<TBlockKey, std::uint64_t> blocks;
    for (const auto& [strip, bytes] : Stores.KeyBytes()) {
        blocks[BlockOfStrip(strip)] += bytes;
    }
    return blocks;
}

void TBuildRun::KeepOnly(const std::vector<TBlockKey>& blocks) {
    for (const TBlockKey& strip : Stores.Keys()) {
        if (!std::binary_search(blocks.begin(), blocks.end(), BlockOfStrip(strip))) {
            Stores.Drop(strip);
        }
    }
}

TBuildStats TBuildRun::BuildBlocks(const std::vector<TBlockKey>& blocks, TMapFolderWriter& writer,
                                   const std::function<void()>& blockDone) {
    TStripBytes stripBytes = Stores.KeyBytes();
    stripBytes.erase(std::remove_if(stripBytes.begin(), stripBytes.end(),
                                    [&](const auto& strip) {
                                        return !std::binary_search(blocks.begin(), blocks.end(),
                                                                   BlockOfStrip(strip.first));
                                    }),
                     stripBytes.end());
    std::uint64_t total = 0;
    for (const auto& strip : stripBytes) {
        total += strip.second;
    }
    // Units of a few times a band each, so that every thread has several
    // at a time and the records held stay a few units', however dense the
    // data: a dense position is shared among units, streamed into its
    // tiles in cell order.
    const std::uint64_t target = std::clamp<std::uint64_t>(
        total / (std::max<std::size_t>(Options.Threads, 1) * UnitsPerThread), LeastUnitBytes,
        MostUnitBytes);
    const TBuildPlan plan = PlanUnits(stripBytes, Options.BlockTiles, target, Strips);
    // Once what is left on disk fits in memory, it is read back, and the
    // scratch files go on a thread of their own while the last units build:
    // closing them frees their disk space, which waits for the disk (a
    // write-back under way, discards), and the cells should not.
    std::thread closing;
    struct TJoin {
        std::thread& Thread;
        ~TJoin() {
            if (Thread.joinable()) {
                Thread.join();
            }
        }
    } joinClosing{closing};
    bool readBack = false;
    const auto take = [&](std::size_t k) {
        TBucketRecords records;
        for (const TBlockKey& strip : plan.Units[k].Strips) {
            Stores.TakeInto(strip, records);
        }
        if (!readBack && Stores.UnreadBytes() <= ReadBackMemory) {
            readBack = true;
            Stores.ReadAllBack();
            try {
                closing = std::thread([this] { Stores.CloseFiles(); });
            } catch (const std::system_error&) {
                Stores.CloseFiles(); // no thread to spare
            }
        }
        return records;
    };
    const auto share = [&](std::size_t k) { return plan.Units[k].Share; };
    return BuildTakenBlocks(plan.Units.size(), total, take, Options, writer, Progress, blockDone,
                            share);
}

} // namespace mapview::make
