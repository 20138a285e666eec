// The map folder and the in-memory tile catalogue.
//
// The folder "map" in the working directory holds a plain-text index
// ("whole"), and for each tile a grid file (Name + ".pit") that gives the
// number of points in each of the tile's 128 x 128 cells, and a point file
// (Name + ".pat") read by the renderer. The catalogue is loaded once; its
// records are only ever appended.
#pragma once

#include "storage/CellCounts.h"
#include "storage/FileAccess.h"
#include "storage/MapFormat.h"
#include "storage/TilePoints.h"
#include "storage/U_Quill.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mapview {

// One tile of the catalogue: a small record, so the catalogue is one
// contiguous array; it owns its counts (when its grid file was read; a line
// naming no files costs the record alone) and its deciphered points.
struct MapInfo {
    std::int32_t X = 0;   // map X of the tile's left edge
    std::int32_t Y = 0;   // map Y of the tile's top edge
    std::string Name;     // base file name, byte for byte from the index
    bool Visible = false; // overlapped the view at the last drawing
    TCellCounts Cells;    // Cells[i][j]: points of cell (i, j)
    // The points of the deciphered point file, set by the renderer at the
    // tile's first drawing and kept for the run.
    std::unique_ptr<TTilePoints> Points;
};

// The catalogue: one contiguous array, in huge pages once it is large.
using TTileCatalogue = std::vector<MapInfo, TLargeBlockAllocator<MapInfo>>;

// The path of a tile's file: "map/" + name + extension, a backslash in the
// name counting as a folder separator (maps made on Windows), read
// lexically: "." and empty components are dropped and ".." takes back the
// component before it, so "/t", "x/../t" and "./t" all name "map/t". Nothing
// when the path so read leaves the map folder, when the name is empty or
// holds a NUL byte, and when the path as written is longer than the system
// opens (PATH_MAX): such a tile's files are treated as missing.
std::optional<std::string> TileFilePath(const std::string& name, const char* extension);

// Told about each index line as the load reads it, for tools that explain a
// map folder. Lines are numbered from 1.
class TIndexObserver {
public:
    virtual ~TIndexObserver() = default;
    // The line describes no tile; reason says why ("empty line", ...).
    virtual void LineSkipped(std::size_t line, const char* reason) = 0;
    // The line's record has just been appended (its fields are set next).
    virtual void TileAppended(std::size_t line) = 0;
};

// Reads the index file and appends one record per accepted line to tiles,
// with its grid deciphered from the grid file. Only appends: a second call
// appends every tile again.
//
// Throws EInOutError with "File not found" (no index), "Invalid filename" (no
// map folder), "File access denied", "Too many open files" or "I/O error N"
// when the index cannot be opened or read ("I/O error 21" when it is a
// folder), and "Cannot read file "<path>". Not a regular file" when it is a
// device or FIFO (which could be read forever); EConvertError for a coordinate that is not integer
// text; EOutOfMemory when the catalogue outgrows memory; and the cipher's
// errors for a grid file that exists but cannot be read. The records
// appended before an error stay, including the one for the failing line
// with the fields set before it.
//
// Cost: one pass over the index; per tile one existence test and one
// DecryptFile of at most the header and 16 KiB, whatever the file's size.
// No point file is opened.
void LoadMapIndex(TTileCatalogue& tiles, TQuillEncrypt& cipher,
                  TFileSystem& files = SystemFileSystem(), TIndexObserver* observer = nullptr);

// A box of the map plane in map units, as 64-bit numbers so that it never
// wraps: [Left, Right) x [Top, Bottom).
struct TPlaneBox {
    std::int64_t Left = 0;
    std::int64_t Top = 0;
    std::int64_t Right = 0;
    std::int64_t Bottom = 0;
};

// The box of the cells that hold points, from the grids alone: where the map
// has something to show. Nothing when no cell holds a point.
std::optional<TPlaneBox> FilledCellExtent(const TTileCatalogue& tiles);

// Whether the map was deciphered with a key other than its own (key, with
// which tiles was loaded). A wrong key XORs every byte with a pattern of 8
// (the difference of the two keys' streams), and grids are mostly zeros, so
// such a grid shows that pattern over and over: most of the tiles with a
// grid must hold one with almost no zeros in which many bytes repeat 8
// places on. That alone a sound map can show too (a fully covered tile
// whose cells all hold the same count), so it only picks the tiles to look
// at: their first point records must be noise, far from their cells, where
// with the map's key they lie in or near them. A missing or damaged point
// file is no evidence. Reads the first records of up to 8 point files.
bool LooksDecipheredWithAnotherKey(const TTileCatalogue& tiles, const TMasterKey& key,
                                   TFileSystem& files = SystemFileSystem());

} // namespace mapview
