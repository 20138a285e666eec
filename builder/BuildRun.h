// One build's work, from the inputs to the tiles: the run owns what its
// stages share (the options, the reader, the block stores, the counts and
// the scratch path), so that each stage is a method, not a function handed
// the same half-dozen things.
//
//   reading:  every input is read (a piece a thread where it comes apart),
//             projected, cut into cells, and its records filed by strip of
//             a tile position's cells (TStripFiling);
//   building: the strips go together as units of about equal bytes (whole
//             blocks of positions where they are light), built one after
//             another on every thread, and their tiles handed to a writer.
#pragma once

#include "builder/BuildOptions.h"
#include "builder/CellBuilder.h"
#include "builder/ReadSinks.h"
#include "builder/SourceReader.h"
#include "builder/Spill.h"
#include "mapwrite/MapWriter.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace mapview::make {

// Throws EMapError when nothing of the inputs can be drawn (items, the
// lines and points read, is 0): that no feature matched the --where filter
// when none did (features, those read), else that nothing could be drawn.
void RefuseEmptyInput(const TBuildOptions& options, std::size_t items, std::size_t features);

class TBuildRun {
public:
    // Scratch files go to paths that start with scratch; records are filed
    // by strips (ProcessStrips for a build in one process, TaskStrips for
    // a read task).
    TBuildRun(const TBuildOptions& options, const TBuildProgress& progress,
              std::filesystem::path scratch, const TStripFiling& strips = ProcessStrips);

    // The reading stage: files every input's records by strip; returns the
    // map's origin in the projection: the given one, or else the north-west
    // corner of the data. Throws EMapError when the input holds nothing the
    // map can show (unless this is a part) or reaches outside the plane.
    TPointD ReadIntoBlocks();

    // The reading stage of a read task: reads pieces (runs of the inputs,
    // as TSourceReader::Pieces makes them), in order, from the given
    // origin, and files their records by strip; nothing to
    // read is no error. Returns the lines and points cut.
    std::size_t ReadPiecesIntoBlocks(const std::vector<TInput>& pieces);
    // The records filed, for a read task to write out.
    TBucketStores& Records() { return Stores; }

    // The blocks of positions (squares of Options.BlockTiles) that hold
    // records, in key order, and the bytes of each.
    std::map<TBlockKey, std::uint64_t> BlockBytes() const;
    // Forgets the records of every other block: other builds build them.
    // blocks in key order.
    void KeepOnly(const std::vector<TBlockKey>& blocks);

    // The building stage: builds blocks (in key order) on every thread and
    // hands their tiles to writer. The blocks go as units of about equal
    // bytes (see PlanUnits), the units of a dense position streamed into
    // its tiles. blockDone is called on this thread after each unit, to
    // start the writing back of what was written.
    TBuildStats BuildBlocks(const std::vector<TBlockKey>& blocks, TMapFolderWriter& writer,
                            const std::function<void()>& blockDone);

    // What the reading counted.
    const TReadTarget& Counted() const { return Read; }
    TSourceReader& Reader() { return Source; }

    // Throws when the map holds fewer than two points while the input spans
    // more than a point: the unit swallowed it all.
    void RefuseCollapsedInput();

private:
    struct TCutCount {
        std::size_t Items = 0;
        TNorthWest Corner;
    };
    std::vector<TInput> PiecesToRead();
    TBlockSorter FilingSorter(std::size_t threads, TBucketStore& strips);
    TBlockKey BlockOfStrip(const TBlockKey& strip) const;
    void ReadInto(TGeometrySink& target, TReadTarget& read);
    TCutCount CutInOneRun(const std::string& scratch, const TPointD& origin);
    TCutCount CutPieces(const std::vector<TInput>& pieces, const std::string& scratch,
                        const TPointD& origin);
    TCutCount CutGiven(const std::vector<TInput>& pieces, const std::string& scratch,
                       const TPointD& origin);
    bool CutWhileReading(const std::string& scratch, const TPointD& origin, bool guessed);
    TPointD CutAfterReading();
    void RefuseEmptyInput(std::size_t items) const;

    const TBuildOptions& Options;
    const TBuildProgress& Progress;
    std::filesystem::path Scratch;
    TStripFiling Strips;
    std::vector<TInput> Inputs; // what is read: the inputs, or a read task's pieces
    bool MayBeEmpty;            // a part or task may hold nothing
    TSourceReader Source;
    TBucketStores Stores;
    TReadTarget Read;
};

// For a map of fewer than two points: throws when the inputs span more than
// a point, which the unit swallowed.
void RefuseCollapsedInput(const TBuildOptions& options, TSourceReader& reader);

// Memory the block store may hold before it writes out, on top of the
// blocks being built.
constexpr std::size_t BlockStoreMemory = 64 << 20;

// Builds count blocks, taking block k's records from take(k) (in order,
// each once; totalBytes in all), on options.Threads threads, and hands
// their tiles to writer, reporting progress; blockDone is called on this
// thread after each block.
TBuildStats BuildTakenBlocks(std::size_t count, std::uint64_t totalBytes,
                             const std::function<TBucketRecords(std::size_t)>& take,
                             const TBuildOptions& options, TMapFolderWriter& writer,
                             const TBuildProgress& progress, const std::function<void()>& blockDone,
                             const std::function<TCellShare(std::size_t)>& share = {},
                             const TShareSink& shareSink = {});

} // namespace mapview::make
