#include "storage/TileCatalogue.h"

#include "storage/Errors.h"
#include "storage/IndexReader.h"
#include "storage/IntegerText.h"
#include "storage/MemoryBlocks.h"
#include "storage/Threads.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <new>
#include <numeric>
#include <string_view>

namespace mapview {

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

bool GridLooksWrongKeyed(const TCellCounts& counts) {
    // Almost no zeros first: that alone rules out nearly every tile of a
    // map, without spreading its grid out.
    const std::int64_t zeros = GridBodySize - counts.FilledCellCount();
    if (zeros * 20 >= GridBodySize) {
        return false;
    }
    TCellGrid grid;
    counts.CopyTo(grid);
    const std::uint8_t* bytes = &grid.Counts[0][0];
    std::size_t repeats = 0;
    for (std::int64_t k = 8; k < GridBodySize; ++k) {
        repeats += bytes[k] == bytes[k - 8] ? 1 : 0;
    }
    // Noise repeats a byte 8 places on about once in 256; a grid read with
    // the wrong key wherever its cells are empty, which in a map is often.
    return repeats * 10 > GridBodySize;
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
            if (GridLooksWrongKeyed(tile.Cells)) {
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

// The counts of a grid file's body: byte k is Cells[k / 128][k % 128], the
// array's own memory order; bytes past a full grid are never read, and a
// short body leaves the rest of the cells 0.
TCellCounts CountsOfBody(const TDecipheredStream& body) {
    if (body.Size() >= GridBodySize) {
        return TCellCounts(*reinterpret_cast<const TCellGrid*>(body.Bytes()));
    }
    TCellGrid grid{};
    std::memcpy(&grid.Counts[0][0], body.Bytes(), static_cast<std::size_t>(body.Size()));
    return TCellCounts(grid);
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

// An index line as the load takes it, before it joins the catalogue: grid
// files are read on threads, a batch of lines at a time, and the lines then
// join in index order, each as reading it alone would leave it.
struct TPendingLine {
    std::size_t Number = 0;
    const char* SkipReason = nullptr; // set when the line describes no tile
    MapInfo Record;
    bool ReadGrid = false;       // X, Y and name were set
    std::optional<TFileKey> Key; // the key of its grid file, once its header was read
    std::exception_ptr Failure;  // what ended the load at this line
};

// What a batch may hold: enough lines to keep every thread reading between
// the teams' starts, few enough that a load ending early reads little more.
constexpr std::size_t BatchRecords = 4096;
constexpr std::size_t BatchLines = 16 * BatchRecords;
constexpr std::size_t RecordsPerRun = 16;

void ReadGridOf(TPendingLine& line, const TMasterKey& master, TFileSystem& files) {
    const auto path = TileFilePath(line.Record.Name, GridFileSuffix);
    if (!path) {
        return;
    }
    try {
        bool exists = false;
        const auto body =
            ReadContainerIfExists(*path, files, master, exists, GridBodySize, line.Key);
        if (body) {
            line.Record.Cells = CountsOfBody(*body);
        }
    } catch (const std::bad_alloc&) {
        line.Failure = std::make_exception_ptr(EOutOfMemory());
    } catch (...) {
        line.Failure = std::current_exception();
    }
}

// Takes index lines into batch until it holds BatchRecords records or
// BatchLines lines, the index ends, or a line fails (its failure kept with it, as the last line).
void TakeLines(TIndexReader& reader, std::size_t& lineNumber, std::vector<TPendingLine>& batch) {
    std::size_t records = 0;
    // Lines that describe no tile count too: an index of millions of them
    // must cost no more memory than a batch.
    while (records < BatchRecords && batch.size() < BatchLines) {
        TIndexLine line;
        try {
            if (reader.AtEnd()) {
                return;
            }
            line = reader.ReadLine();
        } catch (...) {
            // A read of the index failed: the lines before it still count.
            batch.emplace_back().Failure = std::current_exception();
            return;
        }
        TPendingLine& pending = batch.emplace_back();
        pending.Number = ++lineNumber;
        if (line.Commas < 2 || line.X.Empty() || line.Y.Empty() || line.Name.empty()) {
            pending.SkipReason = SkipReason(line);
            continue;
        }
        ++records;
        // Filled field by field, so a conversion error leaves the record
        // holding what was set before it.
        try {
            pending.Record.X = line.X.ValueOrThrow();
            pending.Record.Y = line.Y.ValueOrThrow();
        } catch (...) {
            pending.Failure = std::current_exception();
            return;
        }
        pending.Record.Name = std::move(line.Name);
        pending.ReadGrid = true;
    }
}

std::size_t LoadThreads(TFileSystem& files) {
    return files.ReadsInParallel() ? FileThreadCount() : 1;
}

void LoadIndexLines(TTileCatalogue& tiles, TQuillEncrypt& cipher, TFileSystem& files,
                    TIndexObserver* observer) {
    const auto file = OpenIndex(files);
    // Read as a stream: the records are small (the counts live apart), so
    // the catalogue grows as lines are taken, and an index of a gigabyte
    // costs no more memory than its tiles.
    TIndexReader reader(*file);
    const std::size_t threads = LoadThreads(files);
    const TTeamHooks hooks = OneCoreEachHooks();
    std::size_t lineNumber = 0;
    std::vector<TPendingLine> batch;
    for (;;) {
        batch.clear();
        TakeLines(reader, lineNumber, batch);
        if (batch.empty()) {
            return;
        }
        std::vector<TPendingLine*> grids;
        for (TPendingLine& line : batch) {
            if (line.ReadGrid) {
                grids.push_back(&line);
            }
        }
        ForEachRun(
            grids.size(), threads, RecordsPerRun,
            [&](std::size_t first, std::size_t end) {
                for (std::size_t k = first; k < end; ++k) {
                    ReadGridOf(*grids[k], cipher.Master(), files);
                }
            },
            hooks);
        // In index order, as one line after another: the cipher keeps the
        // key of the last grid file read, and the first failure ends the
        // load with the records before it, its own included.
        for (TPendingLine& line : batch) {
            if (line.SkipReason) {
                if (observer) {
                    observer->LineSkipped(line.Number, line.SkipReason);
                }
                continue;
            }
            if (line.Number == 0) {
                std::rethrow_exception(line.Failure); // the index itself failed to read
            }
            tiles.push_back(std::move(line.Record));
            if (observer) {
                observer->TileAppended(line.Number);
            }
            if (line.Key) {
                cipher.Adopt(*line.Key);
            }
            if (line.Failure) {
                std::rethrow_exception(line.Failure);
            }
        }
    }
}

} // namespace

std::optional<TPlaneBox> FilledCellExtent(const TTileCatalogue& tiles) {
    std::optional<TPlaneBox> box;
    for (const MapInfo& tile : tiles) {
        const TLineSet columns = tile.Cells.FilledColumns();
        if (columns.Empty()) {
            continue;
        }
        // The first and last filled columns, and the rows any column fills.
        TLineSet rows;
        for (int k = 0; k < columns.Count(); ++k) {
            rows = rows | tile.Cells.FilledColumn(k).Rows;
        }
        const std::int64_t left = std::int64_t{tile.X} + std::int64_t{CellSpan} * *columns.begin();
        const std::int64_t right =
            std::int64_t{tile.X} + std::int64_t{CellSpan} * (columns.Last() + 1);
        const std::int64_t upper = std::int64_t{tile.Y} + std::int64_t{CellSpan} * *rows.begin();
        const std::int64_t lower =
            std::int64_t{tile.Y} + std::int64_t{CellSpan} * (rows.Last() + 1);
        if (!box) {
            box = TPlaneBox{left, upper, right, lower};
        } else {
            box->Left = std::min(box->Left, left);
            box->Top = std::min(box->Top, upper);
            box->Right = std::max(box->Right, right);
            box->Bottom = std::max(box->Bottom, lower);
        }
    }
    return box;
}

} // namespace mapview
