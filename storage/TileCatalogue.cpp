#include "storage/TileCatalogue.h"

#include "storage/Errors.h"
#include "storage/IndexReader.h"
#include "storage/IntegerText.h"
#include "storage/MemoryBlocks.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <numeric>
#include <string_view>

namespace mapview {

namespace {

// Grids come from huge-page blocks: a map of thousands of tiles would
// otherwise cost a page fault per 4 KiB of every grid.
TSlotPool& GridPool() {
    static TSlotPool pool(sizeof(TCellGrid));
    return pool;
}

} // namespace

void TGridRef::TGiveBack::operator()(TCellGrid* grid) const noexcept {
    GridPool().Give(grid);
}

std::int64_t TGridRef::PointCount() const {
    const std::uint8_t* counts = &Grid().Counts[0][0];
    return std::accumulate(counts, counts + GridBodySize, std::int64_t{0});
}

TCellGrid& TGridRef::Own() {
    if (!Owned) {
        // Zeroed: a short grid body leaves the rest of the cells 0.
        Owned.reset(new (GridPool().Take()) TCellGrid{});
    }
    return *Owned;
}

const TCellGrid& TGridRef::EmptyGrid() {
    static const TCellGrid empty{};
    return empty;
}

std::optional<std::string> TileFilePath(const std::string& name, const char* extension) {
    if (name.empty() || name.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    std::string relative = name + extension;
    if (std::strlen(MapFolder) + 1 + relative.size() >= PATH_MAX) {
        return std::nullopt; // the system opens no path this long
    }
    std::replace(relative.begin(), relative.end(), '\\', '/');
    // Taken lexically, as the path reads: "." and empty components stay
    // where they are, ".." goes back one; a ".." with nothing left to go
    // back over leaves the map folder. The extension ends the last
    // component, so it is never "." or "..".
    std::vector<std::string_view> kept;
    const std::string_view text(relative);
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t slash = std::min(text.find('/', start), text.size());
        const std::string_view component = text.substr(start, slash - start);
        start = slash + 1;
        if (component.empty() || component == ".") {
            continue;
        }
        if (component == "..") {
            if (kept.empty()) {
                return std::nullopt;
            }
            kept.pop_back();
            continue;
        }
        kept.push_back(component);
    }
    std::string path(MapFolder);
    for (const std::string_view component : kept) {
        path += '/';
        path += component;
    }
    return path;
}

namespace {

bool GridLooksWrongKeyed(const TCellGrid& grid) {
    const std::uint8_t* bytes = &grid.Counts[0][0];
    std::size_t zeros = 0;
    std::size_t repeats = 0;
    for (std::int64_t k = 0; k < GridBodySize; ++k) {
        zeros += bytes[k] == 0 ? 1 : 0;
        repeats += k >= 8 && bytes[k] == bytes[k - 8] ? 1 : 0;
    }
    // Noise repeats a byte 8 places on about once in 256; a grid read with
    // the wrong key wherever its cells are empty, which in a map is often.
    return zeros * 20 < GridBodySize && repeats * 10 > GridBodySize;
}

// The point records of a tile are the evidence a real map cannot fake: read
// with the map's key each lies in or near its cell (mapmake keeps them in
// it); read with another key they are noise, spread over the whole 32-bit
// plane. True when most of the tile's first records lie far from their
// cells; false when they lie near, and when the point file gives no
// evidence (missing, short or unreadable: that is damage, not a key).
bool PointsLookWrongKeyed(const MapInfo& tile, const TMasterKey& key, TFileSystem& files) {
    constexpr std::int64_t Sample = 32; // records
    const std::int64_t records = std::min<std::int64_t>(tile.Cells.PointCount(), Sample);
    const std::optional<std::string> path = TileFilePath(tile.Name, PointFileSuffix);
    if (records == 0 || !path) {
        return false;
    }
    std::unique_ptr<TDecipheredStream> points;
    try {
        TQuillEncrypt cipher(key);
        bool exists = false;
        points = cipher.DecryptFileIfExists(*path, files, exists, PointRecordSize * records);
    } catch (const EMapError&) {
        return false;
    }
    if (!points || points->Size() < PointRecordSize * records) {
        return false;
    }
    std::int64_t far = 0;
    std::int64_t record = 0;
    for (std::int32_t i = 0; i < GridSize && record < records; ++i) {
        for (std::int32_t j = 0; j < GridSize && record < records; ++j) {
            const std::int64_t left = std::int64_t{tile.X} + std::int64_t{CellSpan} * i;
            const std::int64_t top = std::int64_t{tile.Y} + std::int64_t{CellSpan} * j;
            for (int n = 0; n < tile.Cells[i][j] && record < records; ++n, ++record) {
                const TPointRecord p =
                    DecodePointRecord(points->Bytes() + PointRecordSize * record);
                // Near: within a tile's span of the cell, whatever a builder
                // may do at cell edges.
                const bool near = p.X >= left - TileSpan && p.X <= left + CellSpan + TileSpan &&
                                  p.Y >= top - TileSpan && p.Y <= top + CellSpan + TileSpan;
                far += near ? 0 : 1;
            }
        }
    }
    return far * 2 > records;
}

} // namespace

bool LooksDecipheredWithAnotherKey(const TTileCatalogue& tiles, const TMasterKey& key,
                                   TFileSystem& files) {
    std::size_t withGrid = 0;
    std::vector<const MapInfo*> suspects;
    for (const MapInfo& tile : tiles) {
        if (tile.Cells.HasOwnGrid()) {
            ++withGrid;
            if (GridLooksWrongKeyed(tile.Cells.Grid())) {
                suspects.push_back(&tile);
            }
        }
    }
    // The grids only pick the suspects: a sound map can hold grids that look
    // like noise (a fully covered tile whose cells hold the same count), so
    // the point files decide. A handful of suspects tell; most of them must
    // hold noise.
    if (suspects.empty() || suspects.size() * 2 <= withGrid) {
        return false;
    }
    constexpr std::size_t Examined = 8;
    suspects.resize(std::min(suspects.size(), Examined));
    std::size_t confirmed = 0;
    for (const MapInfo* tile : suspects) {
        confirmed += PointsLookWrongKeyed(*tile, key, files) ? 1 : 0;
    }
    return confirmed * 2 > suspects.size();
}

namespace {

std::unique_ptr<TReadFile> OpenIndex(TFileSystem& files) {
    int error = 0;
    auto file = files.OpenRead(IndexPath, error);
    if (!file) {
        // A missing folder and a missing file both come back as ENOENT;
        // which one it was changes the message.
        if (error == ENOENT) {
            int folderError = 0;
            if (!files.OpenRead(MapFolder, folderError) &&
                (folderError == ENOENT || folderError == ENOTDIR)) {
                error = ENOTDIR;
            }
        }
        throw EInOutError(InOutErrorText(error), error);
    }
    // A FIFO, device or folder could be read forever (a link to /dev/zero).
    TFileStatus status;
    if (!file->Status(status)) {
        throw EInOutError(InOutErrorText(file->LastError()), file->LastError());
    }
    if (status.Folder) {
        // Opened, a folder fails at its first read, with the system's error.
        throw EInOutError(InOutErrorText(EISDIR), EISDIR);
    }
    if (!status.Regular) {
        throw EInOutError("Cannot read file \"" + MessagePath(IndexPath) + "\". Not a regular file",
                          0);
    }
    return file;
}

void LoadGrid(MapInfo& tile, TQuillEncrypt& cipher, TFileSystem& files) {
    const auto path = TileFilePath(tile.Name, GridFileSuffix);
    if (!path) {
        return;
    }
    bool exists = false;
    const auto grid = cipher.DecryptFileIfExists(*path, files, exists, GridBodySize);
    if (!grid) {
        return;
    }
    // Body byte k is Cells[k / 128][k % 128], which is the array's own memory
    // order; bytes past a full grid are never read.
    grid->Read(&tile.Cells.Own().Counts[0][0], sizeof(TCellGrid));
}

} // namespace

namespace {

// Why a line describes no tile.
const char* SkipReason(const TIndexLine& line) {
    if (line.Empty) {
        return "empty line";
    }
    if (line.Commas < 2) {
        return "fewer than two commas";
    }
    if (line.X.Empty()) {
        return "empty X field";
    }
    if (line.Y.Empty()) {
        return "empty Y field";
    }
    return "empty name";
}

} // namespace

namespace {
void LoadIndexLines(TTileCatalogue& tiles, TQuillEncrypt& cipher, TFileSystem& files,
                    TIndexObserver* observer);
} // namespace

void LoadMapIndex(TTileCatalogue& tiles, TQuillEncrypt& cipher, TFileSystem& files,
                  TIndexObserver* observer) {
    try {
        LoadIndexLines(tiles, cipher, files, observer);
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory();
    }
}

namespace {

void LoadIndexLines(TTileCatalogue& tiles, TQuillEncrypt& cipher, TFileSystem& files,
                    TIndexObserver* observer) {
    const auto file = OpenIndex(files);
    // Read as a stream: the records are small (the grids live apart), so
    // the catalogue grows as lines are taken, and an index of a gigabyte
    // costs no more memory than its tiles.
    TIndexReader reader(*file);
    std::size_t lineNumber = 0;
    while (!reader.AtEnd()) {
        TIndexLine line = reader.ReadLine();
        ++lineNumber;
        if (line.Commas < 2 || line.X.Empty() || line.Y.Empty() || line.Name.empty()) {
            if (observer) {
                observer->LineSkipped(lineNumber, SkipReason(line));
            }
            continue;
        }
        // The record goes in first and is filled field by field, so a
        // conversion error leaves it holding what was set before it.
        tiles.emplace_back();
        if (observer) {
            observer->TileAppended(lineNumber);
        }
        tiles.back().X = line.X.ValueOrThrow();
        tiles.back().Y = line.Y.ValueOrThrow();
        tiles.back().Name = std::move(line.Name);
        LoadGrid(tiles.back(), cipher, files);
    }
}

} // namespace
std::optional<TPlaneBox> FilledCellExtent(const TTileCatalogue& tiles) {
    std::optional<TPlaneBox> box;
    for (const MapInfo& tile : tiles) {
        if (!tile.Cells.HasOwnGrid()) {
            continue;
        }
        for (std::int32_t i = 0; i < GridSize; ++i) {
            for (std::int32_t j = 0; j < GridSize; ++j) {
                if (tile.Cells[i][j] == 0) {
                    continue;
                }
                const std::int64_t left = std::int64_t{tile.X} + std::int64_t{CellSpan} * i;
                const std::int64_t top = std::int64_t{tile.Y} + std::int64_t{CellSpan} * j;
                const TPlaneBox cell{left, top, left + CellSpan, top + CellSpan};
                if (!box) {
                    box = cell;
                } else {
                    box->Left = std::min(box->Left, cell.Left);
                    box->Top = std::min(box->Top, cell.Top);
                    box->Right = std::max(box->Right, cell.Right);
                    box->Bottom = std::max(box->Bottom, cell.Bottom);
                }
            }
        }
    }
    return box;
}

} // namespace mapview
