// The files the tasks of a staged build leave in its work folder, for the
// tasks after them, written and read side by side:
//
//   read-K.blocks  read task K's records, by strip of cells (TaskStrips)
//                  in key order;
//   read-K.txt     its record: which task of how many, the build's
//                  fingerprint, what it read;
//   build-K/       build task K's tiles (map/ and its index) and its record
//                  task.txt: which task, the fingerprint, what it built;
//   share-C_R-F.cells  the built cells of the share of position C,R that
//                  starts at cell column F, for a position shared among
//                  build tasks;
//   position-C_R/  that position's tiles, once every share is built.
//
// Each is written under a name of its own and renamed into place, so that a
// task run twice (a worker lost and its task run again) or killed halfway
// leaves either its whole output or none.
#pragma once

#include "builder/CellBuilder.h"
#include "builder/SourceReader.h"
#include "builder/Spill.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace mapview {
class TReadFile;
}

namespace mapview::make {

// Which task of how many, of which build.
struct TTaskId {
    long Task = 0; // from 1
    long Tasks = 0;
    std::string Fingerprint;
};

struct TReadTaskRecord {
    TTaskId Id;
    TReadTarget Read;      // what it counted (no sink)
    std::size_t Items = 0; // lines and points cut
};

std::string ReadTaskBlocksPath(const std::string& work, long task);
std::string ReadTaskRecordPath(const std::string& work, long task);
std::string BuildTaskFolder(const std::string& work, long task);

// Writes read task record.Id.Task's blocks, every block of stores taken in
// key order, then its record. Throws EInOutError naming the file that
// could not be written.
void WriteReadTask(const std::string& work, const TReadTaskRecord& record, TBucketStores& stores);

// Throws EMapError when the record is missing (the task has not run, or did
// not finish) or is not one mapmake writes.
TReadTaskRecord ReadReadTaskRecord(const std::string& work, long task);

// The blocks a read task wrote, read by block.
class TReadTaskBlocks {
public:
    // Throws EMapError when the file is missing, is of another build
    // (fingerprint), or does not hold what its directory says.
    TReadTaskBlocks(const std::string& work, const TTaskId& id);
    ~TReadTaskBlocks();

    // The blocks it holds, in key order, and the bytes of each.
    const std::map<TBlockKey, std::pair<std::uint64_t, std::uint64_t>>& Blocks() const {
        return Directory;
    }
    std::uint64_t BytesOf(const TBlockKey& block) const;
    // The block's records, nothing where it has none. One caller at a time.
    TBucketBytes Read(const TBlockKey& block);

private:
    std::string Path;
    std::unique_ptr<TReadFile> File;
    std::map<TBlockKey, std::pair<std::uint64_t, std::uint64_t>> Directory; // offset, size
};

// One share of a position shared among build tasks (share-C_R-F.cells), as
// the parts of the position's tiles' files it makes: for each layer, the
// point counts of its columns' cells (GridSize a column) and their point
// records, as the grid and point files hold them. A position's tiles are
// its shares' parts one after another, cells being in column order.
struct TPositionShare {
    std::int64_t Column = 0; // of the tile
    std::int64_t Row = 0;
    int FirstColumn = 0;
    int EndColumn = 0;
    std::size_t Merged = 0;          // point features its cells left out
    std::size_t SimplifiedCells = 0; // cells whose groups were simplified
    // The first of its cells with the most paths, and how many.
    std::size_t FullestLayers = 0;
    std::int64_t FullestColumn = 0; // over the whole plane
    std::int64_t FullestRow = 0;
    struct TLayer {
        std::vector<std::uint8_t> Counts; // (EndColumn - FirstColumn) * GridSize
        std::vector<std::uint8_t> Points; // PointRecordSize bytes a point
        std::size_t Cells = 0;            // holding a path in this layer
    };
    std::vector<TLayer> Layers;
};

// The share of cells, the built cells of the columns from firstColumn up to
// endColumn of one position, in cell order.
TPositionShare EncodePositionShare(std::vector<TBuiltCell>& cells, int firstColumn, int endColumn,
                                   std::size_t merged);

std::string PositionSharePath(const std::string& work, std::int64_t column, std::int64_t row,
                              int firstColumn);
void WritePositionShare(const std::string& work, const std::string& fingerprint,
                        const TPositionShare& share);
// Throws EMapError when the file is missing, of another build, or damaged.
TPositionShare ReadPositionShare(const std::string& work, const std::string& fingerprint,
                                 std::int64_t column, std::int64_t row, int firstColumn);

struct TBuildTaskRecord {
    TTaskId Id;
    TBuildStats Stats;
    std::uint64_t Bytes = 0;     // written, index included
    std::size_t Units = 0;       // of the plan, that it built
    std::uint64_t UnitBytes = 0; // their records' bytes
};

constexpr const char* BuildTaskRecordName = "task.txt";

void WriteBuildTaskRecord(const std::string& folder, const TBuildTaskRecord& record);
TBuildTaskRecord ReadBuildTaskRecord(const std::string& folder);

// A name beside path for writing it before it is renamed into place: of this
// host and process, since the same task may run twice at once on two hosts
// of a cluster.
std::string TemporaryNameFor(const std::string& path);

// Renames the folder or file at from to to, replacing a folder left there
// by an earlier run of the same task. Throws EInOutError.
void ReplaceWith(const std::string& from, const std::string& to);

} // namespace mapview::make
