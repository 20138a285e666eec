// Writes map folders: the enciphered container, the index, grids and point
// files. For the map-building tools and the tests; the viewer never links it,
// since it never writes a file.
#pragma once

#include "storage/MapFrame.h"
#include "storage/TileCatalogue.h"
#include "storage/U_Quill.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace mapview {

using TContainerHeader = std::array<std::uint8_t, 8>;

// A container header from the system's secure random source: each file of a
// built map gets its own, so no two share a key stream.
TContainerHeader RandomContainerHeader();

// The container for body under masterKey and header: the header, then body
// XORed with the key that header makes.
std::vector<std::uint8_t> EncipherContainer(const std::vector<std::uint8_t>& body,
                                            const TContainerHeader& header,
                                            const TMasterKey& masterKey);
// The same in place: container holds room for the header, then the body,
// which is enciphered where it lies.
void EncipherContainerInPlace(std::vector<std::uint8_t>& container, const TContainerHeader& header,
                              const TMasterKey& masterKey);

// Writes bytes to path through QSaveFile, replacing any file there whole; the
// file gets mode (less the umask) before any byte goes in, so a private file
// is never readable by others, not even for a moment. Throws EInOutError
// naming the path when that fails.
void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes,
                    unsigned mode = 0644);
void WriteFileText(const std::string& path, const std::string& text);

// Writes bytes to a new file at path, straight, with mode (less the umask)
// from the start: for folders that are published whole once written (a
// staging folder), where a file-by-file swap and sync would only cost time.
// Throws EInOutError naming the path when that fails, or when the file
// exists.
// With writeBack, the file's writing to disk starts as it closes (see
// TFiles::NewWrittenBack).
void WriteNewFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes,
                       unsigned mode = 0644, bool writeBack = false);

// The plain body of a point file: 12 little-endian bytes per record.
std::vector<std::uint8_t> PointFileBody(const std::vector<TPointRecord>& records);

// A tile as the map-building code sees it: its place, name, and the points of
// each cell. Cells[i][j] lists the points of column i, row j.
struct TTileContent {
    std::int32_t X = 0;
    std::int32_t Y = 0;
    std::string Name;
    std::vector<std::vector<std::vector<TPointRecord>>> Cells =
        std::vector<std::vector<std::vector<TPointRecord>>>(
            GridSize, std::vector<std::vector<TPointRecord>>(GridSize));
    // The cells that may hold points, as i * GridSize + j in increasing
    // order, or none to say any may. Most tiles fill few of their 16,384
    // cells: the writer then looks at these alone.
    std::vector<std::uint16_t> Filled;
};

// Writes a map folder one tile at a time, so a large map never has to be
// held whole: each AddTile writes the tile's grid and point file at once;
// Finish writes the index, last, so a folder without one is an unfinished
// write. Throws EInOutError naming the file that could not be written.
// AddTile may be called from several threads at once.
class TMapFolderWriter {
public:
    // Where a tile stands in the index: tiles are listed in order of these.
    using TIndexOrder = std::array<std::int64_t, 3>;

    // How files are written: each replaced whole and synced (WriteFileBytes),
    // or, in a fresh folder that is published whole later, written straight
    // (WriteNewFileBytes; the publisher syncs). NewWrittenBack is New with
    // each file handed to the disk as it closes, for a folder that is then
    // synced file by file (SyncFolderTree): the sync has little left to wait
    // for, where a sync of the whole file system waits for everything.
    enum class TFiles { Replaced, New, NewWrittenBack };

    // Creates folder/map. Headers come from nextHeader, or when it is unset
    // from the tile's place in the calls, so the output is repeatable.
    // nextHeader must be safe to call from several threads.
    TMapFolderWriter(const std::string& folder, const TMasterKey& masterKey,
                     std::function<TContainerHeader()> nextHeader = {},
                     TFiles files = TFiles::Replaced);
    // The tile goes into the index after the tiles added before it.
    void AddTile(const TTileContent& tile);
    // The tile goes into the index in order of order, whenever it is added.
    void AddTile(const TTileContent& tile, const TIndexOrder& order);
    // A tile whose files' plain bytes are made already: grid holds room for
    // the container's header, then the GridSize x GridSize point counts;
    // points holds room for the header, then the point records. Both are
    // enciphered where they lie, and written.
    void AddEncodedTile(std::int32_t x, std::int32_t y, const std::string& name,
                        const TIndexOrder& order, std::vector<std::uint8_t>& grid,
                        std::vector<std::uint8_t>& points);
    // Returns the number of bytes written, index included.
    std::uint64_t Finish();

    // A tile written as its cells come, in file order: its point file grows
    // as each cell's records are added, and its grid file is written at the
    // end, for a tile whose points are too many to hold at once. Only for a
    // writer of new files. Not thread-safe: one thread adds at a time.
    class TStreamedTile {
    public:
        ~TStreamedTile();
        TStreamedTile(const TStreamedTile&) = delete;
        TStreamedTile& operator=(const TStreamedTile&) = delete;
        // The records of the cell at grid index cell (column * GridSize +
        // row), after every cell before it that holds records; at most 255.
        void AddCell(std::size_t cell, const std::vector<TPointRecord>& records);
        // Cells whose records are encoded already: the counts of cells cells
        // from grid index firstCell on, one byte each as a grid holds them,
        // and their records, PointRecordSize bytes each, in cell order; after
        // every cell added before. Throws std::invalid_argument when the
        // cells leave the grid or the bytes are not the records counted.
        void AddEncodedCells(std::size_t firstCell, const std::uint8_t* counts, std::size_t cells,
                             const std::uint8_t* points, std::size_t bytes);
        // Writes the grid and puts the tile into the index.
        void Finish();

    private:
        friend class TMapFolderWriter;
        TStreamedTile(TMapFolderWriter& writer, std::int32_t x, std::int32_t y, std::string name,
                      const TIndexOrder& order);
        void WriteAll(int descriptor, const std::uint8_t* bytes, std::size_t size);
        void Flush();
        // Enciphers size bytes of plain where they lie, for their place at
        // the point file's end, and writes them there.
        void Append(std::uint8_t* plain, std::size_t size);
        [[noreturn]] void Fail(int error) const;

        TMapFolderWriter& Writer;
        std::int32_t X;
        std::int32_t Y;
        std::string Name;
        TIndexOrder Order;
        std::string PointPath;
        TContainerHeader Header{};
        bool Created = false; // the point file, with its header
        TFileKey Key;
        std::uint64_t BodyBytes = 0;      // written after the header
        std::uint64_t Bytes = 0;          // written, header included
        std::vector<std::uint8_t> Counts; // the grid, GridSize x GridSize
        std::vector<std::uint8_t> Buffer; // records not written yet, plain
        bool Finished = false;
    };
    // A streamed tile; it goes into the index in order of order once
    // finished.
    std::unique_ptr<TStreamedTile> StartTile(std::int32_t x, std::int32_t y,
                                             const std::string& name, const TIndexOrder& order);

private:
    std::uint64_t Write(const std::string& path, const std::vector<std::uint8_t>& bytes);

    std::filesystem::path Map;
    TMasterKey MasterKey;
    std::function<TContainerHeader()> NextHeader;
    TFiles Files;
    std::mutex Lock; // guards what follows
    std::vector<std::pair<TIndexOrder, std::string>> Index;
    std::uint64_t Written = 0;
    std::uint32_t Tiles = 0;
};

// Writes folder/map/whole listing tiles in order, and each tile's grid and
// point file, enciphered under masterKey with headers made from the tile's
// position in the list. Cells hold at most 255 points. Creates folder/map.
// The index is written last, so a folder without one is an unfinished write.
void WriteMapFolder(const std::string& folder, const std::vector<TTileContent>& tiles,
                    const TMasterKey& masterKey);

// Writes folder's frame file (beside folder/map) for frame; with
// TFiles::New, as a new file in a folder its publisher syncs.
void WriteFrameFile(const std::string& folder, const TMapFrame& frame,
                    TMapFolderWriter::TFiles files = TMapFolderWriter::TFiles::Replaced);

// Writes folder/mapview.ini holding masterKey, readable by its owner only;
// with TFiles::New, as a new file in a folder its publisher syncs.
void WriteSettingsFile(const std::string& folder, const TMasterKey& masterKey,
                       TMapFolderWriter::TFiles files = TMapFolderWriter::TFiles::Replaced);

// A deterministic synthetic map of columns x rows tiles from the map origin:
// about a third of the cells hold a polygon of 4 to 12 points around the
// cell's middle, and a few hold a single point. For benchmarks and for a
// demo folder.
std::vector<TTileContent> SyntheticMap(int columns, int rows, std::uint32_t seed);
// The same tiles handed to take one at a time, so a large synthetic map is
// never held whole.
void ForEachSyntheticTile(int columns, int rows, std::uint32_t seed,
                          const std::function<void(const TTileContent&)>& take);

} // namespace mapview
