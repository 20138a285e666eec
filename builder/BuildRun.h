// One build's work, from the inputs to the tiles: the run owns what its
// stages share (the options, the reader, the block stores, the counts and
// the scratch path), so that each stage is a method, not a function handed
// the same half-dozen things.
//
//   reading:  every input is read (a piece a thread where it comes apart),
//             projected, cut into cells, and its records filed by block;
//   building: blocks are taken whole, one after another on every thread,
//             and their tiles handed to a writer.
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
#include <string>
#include <vector>

namespace mapview::make {

class TBuildRun {
public:
    // Scratch files go to paths that start with scratch.
    TBuildRun(const TBuildOptions& options, const TBuildProgress& progress,
              std::filesystem::path scratch);

    // The reading stage: files every input's records by block; returns the
    // map's origin in the projection: the given one, or else the north-west
    // corner of the data. Throws EMapError when the input holds nothing the
    // map can show (unless this is a part) or reaches outside the plane.
    TPointD ReadIntoBlocks();

    // The blocks filed, in key order, and the bytes of each.
    std::vector<TBlockKey> Blocks() const { return Stores.Keys(); }
    std::uint64_t BytesOf(const TBlockKey& block) const { return Stores.BytesOf(block); }
    // Forgets a block's records: another build builds it.
    void Drop(const TBlockKey& block) { Stores.Drop(block); }

    // The building stage: builds blocks (in the order given, each taken
    // once) on every thread and hands their tiles to writer. blockDone is
    // called on this thread after each block, to start the writing back of
    // what was written.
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
    TBlockSorter FilingSorter(std::size_t threads, TBucketStore& blocks);
    void ReadInto(TGeometrySink& target, TReadTarget& read);
    TCutCount CutInOneRun(const std::string& scratch, const TPointD& origin);
    TCutCount CutPieces(const std::vector<TInput>& pieces, const std::string& scratch,
                        const TPointD& origin);
    bool CutWhileReading(const std::string& scratch, const TPointD& origin, bool guessed);
    TPointD CutAfterReading();
    void RefuseEmptyInput(std::size_t items) const;

    const TBuildOptions& Options;
    const TBuildProgress& Progress;
    std::filesystem::path Scratch;
    TSourceReader Source;
    TBucketStores Stores;
    TReadTarget Read;
};

// Memory the block store may hold before it writes out, on top of the
// blocks being built.
constexpr std::size_t BlockStoreMemory = 64 << 20;

} // namespace mapview::make
