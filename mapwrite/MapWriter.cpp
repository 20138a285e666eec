/*
 * Turns tiles of point records into the files of a map folder. Each grid and point file is an
 * 8-byte header in the clear, then a body XORed with a key made from that header and the master
 * key. A whole tile is encoded into two buffers, enciphered in place and written at once; a
 * streamed tile appends its points as they arrive and writes its grid last. Both routes add an
 * index line under the writer's lock, and the writer's Finish sorts those lines and writes the
 * index, so it belongs after the last tile. TFiles decides whether files are replaced whole or
 * created new.
 */
#include "mapwrite/MapWriter.h"

#include "storage/Errors.h"
#include "storage/FileAccess.h"
#include "storage/MapKeySetting.h"
#include "storage/TileNames.h"

#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace mapview {
namespace {

mode_t CurrentUmask() {
    // umask can only be read by setting it; put it straight back.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

} // namespace

std::vector<std::uint8_t> EncipherContainer(const std::vector<std::uint8_t>& body,
                                            const TContainerHeader& header,
                                            const TMasterKey& masterKey) {
    // The header's place is left as zeros here; the in-place version fills it.
    std::vector<std::uint8_t> bytes(header.size() + body.size());
    std::copy(body.begin(), body.end(), bytes.begin() + header.size());
    EncipherContainerInPlace(bytes, header, masterKey);
    return bytes;
}

void EncipherContainerInPlace(std::vector<std::uint8_t>& container, const TContainerHeader& header,
                              const TMasterKey& masterKey) {
    // A container of exactly the header's size passes: it is a file with an empty body.
    if (container.size() < header.size()) {
        throw std::invalid_argument("A container is shorter than its header");
    }
    const TFileKey key = MakeFileKey(header.data(), masterKey);
    // The header stays unenciphered, since the key cannot be made again without it.
    std::copy(header.begin(), header.end(), container.begin());
    XorWithKey(container.data() + header.size(), container.size() - header.size(), key.Key);
}

void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes,
                    unsigned mode) {
    // Written beside the target and renamed into place: a reader sees the
    // old file or the new one, never half of either, and a failed write
    // leaves the old one as it was.
    QSaveFile file(QFile::decodeName(path.c_str()));
    // Reads the file's error text only when called, so one lambda serves a failed open, write or
    // commit. Qt gives a text and no errno, hence the 0.
    const auto fail = [&path, &file] {
        throw EInOutError("Cannot write file \"" + MessagePath(path) + "\". " +
                              file.errorString().toStdString(),
                          0);
    };
    if (!file.open(QIODevice::WriteOnly)) {
        fail();
    }
    // Set while the new file is still empty, so that a private file is
    // never readable by others, not even for a moment.
    const unsigned allowed = mode & ~static_cast<unsigned>(CurrentUmask());
    QFileDevice::Permissions permissions;
    // Qt names the file's owner and the current user apart, so each owner bit turns on both flags.
    const std::pair<unsigned, QFileDevice::Permissions> bits[] = {
        {0400, QFileDevice::ReadOwner | QFileDevice::ReadUser},
        {0200, QFileDevice::WriteOwner | QFileDevice::WriteUser},
        {0100, QFileDevice::ExeOwner | QFileDevice::ExeUser},
        {040, QFileDevice::ReadGroup},
        {020, QFileDevice::WriteGroup},
        {010, QFileDevice::ExeGroup},
        {04, QFileDevice::ReadOther},
        {02, QFileDevice::WriteOther},
        {01, QFileDevice::ExeOther}};
    for (const auto& [bit, permission] : bits) {
        if (allowed & bit) {
            permissions |= permission;
        }
    }
    // The order matters, and each step runs only if the one before it succeeded: permissions, then
    // content, then the commit that renames the file into place. A short write counts as a
    // failure. Without a commit, QSaveFile drops its temporary file and the target stays
    // untouched.
    if (!file.setPermissions(permissions) ||
        file.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()) ||
        !file.commit()) {
        fail();
    }
}

namespace {

// Writes size bytes to descriptor, through short writes and interruptions;
// 0, or the system's error number (ENOSPC for a write that takes nothing).
int WriteWhole(int descriptor, const std::uint8_t* bytes, std::size_t size) {
    // Counts what the system has taken so far. If a write of 100 bytes takes 60, the next one
    // starts at byte 60 and asks for 40. A size of 0 makes no call at all and succeeds.
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(descriptor, bytes + done, size - done);
        // An interrupted write took nothing, so the same range is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A return of 0 does not set errno, so an error number has to be supplied here.
            return n < 0 ? errno : ENOSPC;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Starts writing what descriptor's file holds to disk, without waiting:
// the sync that follows (and reports any failure) then finds it done.
void StartWriteBack(int descriptor) {
    ::sync_file_range(descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
}

} // namespace

void WriteNewFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes,
                       unsigned mode, bool writeBack) {
    const auto fail = [&path](int error) {
        throw EInOutError(
            "Cannot write file \"" + MessagePath(path) + "\". " + SystemErrorText(error), error);
    };
    // O_EXCL makes an existing file an error instead of overwriting it. The kernel takes the umask
    // off mode itself, unlike the permissions set in WriteFileBytes.
    const int descriptor =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (descriptor < 0) {
        fail(errno);
    }
    const int error = WriteWhole(descriptor, bytes.data(), bytes.size());
    // The error number is held in a variable, so the close below cannot change what is reported.
    if (error != 0) {
        ::close(descriptor);
        fail(error);
    }
    if (writeBack) {
        // Needs the open descriptor, so it comes before the close.
        StartWriteBack(descriptor);
    }
    // Some file systems report a failed write only at close, so its result counts as well.
    if (::close(descriptor) != 0) {
        fail(errno);
    }
}

void WriteFileText(const std::string& path, const std::string& text) {
    WriteFileBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

TContainerHeader RandomContainerHeader() {
    TContainerHeader header{};
    // A master key serves here merely as a source of random bytes; the sizes must agree for the
    // copy to fill the header exactly.
    static_assert(sizeof(TMasterKey) == sizeof(TContainerHeader));
    const TMasterKey bytes = RandomMasterKey();
    std::copy(bytes.begin(), bytes.end(), header.begin());
    return header;
}

std::vector<std::uint8_t> PointFileBody(const std::vector<TPointRecord>& records) {
    std::vector<std::uint8_t> body(records.size() * PointRecordSize);
    for (std::size_t k = 0; k < records.size(); ++k) {
        // Record k starts at k times the record size: with 12 bytes per record, record 2 fills
        // bytes 24 to 35.
        EncodePointRecord(records[k], body.data() + k * PointRecordSize);
    }
    return body;
}

TMapFolderWriter::TMapFolderWriter(const std::string& folder, const TMasterKey& masterKey,
                                   std::function<TContainerHeader()> nextHeader, TFiles files)
    : Map(std::filesystem::path(folder) / MapFolder), MasterKey(masterKey),
      NextHeader(std::move(nextHeader)), Files(files) {
    // Makes missing parent folders too, and accepts a folder that is already there.
    std::filesystem::create_directories(Map);
}

void TMapFolderWriter::AddTile(const TTileContent& tile) {
    std::int64_t place = 0;
    {
        // Held only to read the size: the other AddTile ends in AddEncodedTile, which takes this
        // same non-recursive lock. Two threads may therefore read the same place; the stable sort
        // in Finish then keeps their lines in the order they were added.
        const std::lock_guard<std::mutex> guard(Lock);
        place = static_cast<std::int64_t>(Index.size());
    }
    AddTile(tile, {place, 0, 0});
}

void TMapFolderWriter::AddTile(const TTileContent& tile, const TIndexOrder& order) {
    // Checked before anything is indexed or written. Cells must lie in the grid and strictly
    // increase: a repeated cell would put its points into the file twice, and a step back would
    // break the file's cell order.
    for (std::size_t k = 0; k < tile.Filled.size(); ++k) {
        if (tile.Filled[k] >= GridSize * GridSize ||
            (k > 0 && tile.Filled[k] <= tile.Filled[k - 1])) {
            throw std::invalid_argument("A tile's filled cells are out of order");
        }
    }
    // Visits cells in increasing index order on both routes. When Filled is empty the first loop
    // takes the whole grid and the second has nothing to do. A cell left out of a non-empty Filled
    // is not looked at and keeps a count of 0.
    const auto forEachCell = [&tile](auto&& visit) {
        if (tile.Filled.empty()) {
            for (std::size_t c = 0; c < std::size_t{GridSize} * GridSize; ++c) {
                visit(c);
            }
        }
        for (const std::uint16_t c : tile.Filled) {
            visit(std::size_t{c});
        }
    };
    // Undoes i * GridSize + j: with 128 cells to a side, index 300 is column 2, row 44.
    const auto cellAt = [&tile](std::size_t c) -> const std::vector<TPointRecord>& {
        return tile.Cells[c / GridSize][c % GridSize];
    };
    std::size_t count = 0;
    // The first pass only counts, so the body is allocated once at its exact size. The second pass
    // writes through a bare pointer and relies on visiting the same cells.
    forEachCell([&](std::size_t c) { count += cellAt(c).size(); });
    // Both files are made where they are enciphered, after their headers.
    constexpr std::size_t HeaderSize = ContainerHeaderSize;
    std::vector<std::uint8_t> grid(HeaderSize + GridSize * GridSize, 0);
    std::vector<std::uint8_t> body(HeaderSize + count * PointRecordSize);
    std::uint8_t* out = body.data() + HeaderSize;
    forEachCell([&](std::size_t c) {
        const std::vector<TPointRecord>& cell = cellAt(c);
        // The point file holds no marks between cells; these counts, taken in the same order, are
        // what divides it. A count is one byte, which holds up to 255.
        grid[HeaderSize + c] = static_cast<std::uint8_t>(cell.size());
        for (const TPointRecord& record : cell) {
            EncodePointRecord(record, out);
            out += PointRecordSize;
        }
    });
    AddEncodedTile(tile.X, tile.Y, tile.Name, order, grid, body);
}

void TMapFolderWriter::AddEncodedTile(std::int32_t x, std::int32_t y, const std::string& name,
                                      const TIndexOrder& order, std::vector<std::uint8_t>& grid,
                                      std::vector<std::uint8_t>& body) {
    std::uint32_t number = 0;
    {
        // The index line and the tile's number are taken under the lock; enciphering and writing
        // happen outside it, so threads do the slow work side by side.
        const std::lock_guard<std::mutex> guard(Lock);
        Index.emplace_back(order, IndexLine(x, y, name));
        number = Tiles++;
    }
    TContainerHeader header{};
    for (int k = 0; k < 8; ++k) {
        // Spreads the tile's number over eight bytes, each taken four bits further along the
        // 32-bit product. Tile 1 gives B9 9B 79 77 37 E3 9E 09 in hexadecimal, and tile 0 gives
        // all zeros. These bytes are used only when NextHeader is unset.
        header[k] = static_cast<std::uint8_t>((number * 0x9E3779B9u) >> (4 * k));
    }
    const std::string base = (Map / name).string();
    // NextHeader is called once for each file, so twice for a tile. Without it, the grid takes the
    // derived header as it is and the point file takes it with the first byte changed: for tile 1,
    // B9 becomes E3.
    EncipherContainerInPlace(grid, NextHeader ? NextHeader() : header, MasterKey);
    std::uint64_t bytes = Write(base + GridFileSuffix, grid);
    header[0] ^= 0x5A; // point files get headers of their own
    EncipherContainerInPlace(body, NextHeader ? NextHeader() : header, MasterKey);
    bytes += Write(base + PointFileSuffix, body);
    // Taken again only for the total, after both files are written.
    const std::lock_guard<std::mutex> guard(Lock);
    Written += bytes;
}

std::uint64_t TMapFolderWriter::Finish() {
    const std::lock_guard<std::mutex> guard(Lock);
    // Orders compare number by number from the first, so {2, 0, 5} comes before {2, 1, 0}. Only
    // the order is compared, and tiles with equal orders stay as they were added.
    std::stable_sort(Index.begin(), Index.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text;
    for (const auto& entry : Index) {
        text += entry.second;
    }
    // The index is written as plain text, not enciphered. In a folder of new files this can
    // succeed only once, since a second index would find the first in its place.
    Written += Write((Map / "whole").string(), std::vector<std::uint8_t>(text.begin(), text.end()));
    return Written;
}

namespace {

// Writes path whole, as the folder's files are written.
void WriteFolderBytes(const std::string& path, const std::vector<std::uint8_t>& bytes,
                      unsigned mode, TMapFolderWriter::TFiles files) {
    // Both kinds of new file are written straight to their path and differ only in the write-back.
    if (files != TMapFolderWriter::TFiles::Replaced) {
        WriteNewFileBytes(path, bytes, mode, files == TMapFolderWriter::TFiles::NewWrittenBack);
    } else {
        WriteFileBytes(path, bytes, mode);
    }
}

} // namespace

std::unique_ptr<TMapFolderWriter::TStreamedTile>
TMapFolderWriter::StartTile(std::int32_t x, std::int32_t y, const std::string& name,
                            const TIndexOrder& order) {
    // A streamed tile reopens its point file by name and appends to it, which a file swapped in
    // whole does not allow.
    if (Files == TFiles::Replaced) {
        throw std::logic_error("A tile is streamed only into a folder of new files");
    }
    // The constructor is private, so std::make_unique cannot reach it. The tile keeps a reference
    // to this writer, which must outlive it.
    return std::unique_ptr<TStreamedTile>(new TStreamedTile(*this, x, y, name, order));
}

// PointPath is built from the member Name, not from the parameter, which has been moved from by
// then. This relies on Name being declared before PointPath in the class.
TMapFolderWriter::TStreamedTile::TStreamedTile(TMapFolderWriter& writer, std::int32_t x,
                                               std::int32_t y, std::string name,
                                               const TIndexOrder& order)
    : Writer(writer), X(x), Y(y), Name(std::move(name)), Order(order),
      PointPath((writer.Map / Name).string() + PointFileSuffix),
      Counts(std::size_t{GridSize} * GridSize, 0) {
    // The header is fixed now because every later append needs the key made from it. With
    // NextHeader unset it is random, so a streamed tile, unlike one given to AddTile, differs from
    // run to run.
    Header = Writer.NextHeader ? Writer.NextHeader() : RandomContainerHeader();
    Key = MakeFileKey(Header.data(), Writer.MasterKey);
}

// Does not finish the tile: without a call to Finish, buffered records are dropped and the tile
// gets neither a grid nor an index line.
TMapFolderWriter::TStreamedTile::~TStreamedTile() = default;

void TMapFolderWriter::TStreamedTile::Fail(int error) const {
    throw EInOutError(
        "Cannot write file \"" + MessagePath(PointPath) + "\". " + SystemErrorText(error), error);
}

// On failure this closes the descriptor itself before throwing, so a caller must not close it
// again. Bytes grows only by what was written in full.
void TMapFolderWriter::TStreamedTile::WriteAll(int descriptor, const std::uint8_t* bytes,
                                               std::size_t size) {
    const int error = WriteWhole(descriptor, bytes, size);
    if (error != 0) {
        ::close(descriptor);
        Fail(error);
    }
    Bytes += size;
}

void TMapFolderWriter::TStreamedTile::AddCell(std::size_t cell,
                                              const std::vector<TPointRecord>& records) {
    // Checked before any state changes, so a refused cell leaves the tile as it was; 255 is the
    // largest count a grid byte holds.
    if (cell >= Counts.size() || records.size() > 255) {
        throw std::invalid_argument("A streamed tile's cell is out of range");
    }
    Counts[cell] = static_cast<std::uint8_t>(records.size());
    // Cells are small: their records gather into writes of a good size.
    // The buffer grows by doubling up to a write and the cell that fills
    // it, no further: a dense position streams a tile for each of its many
    // layers at once, and doubling past that would hold twice the write.
    constexpr std::size_t WriteBytes = 64 * 1024;
    const std::size_t at = Buffer.size();
    const std::size_t size = at + records.size() * PointRecordSize;
    // With 12-byte records the cap is 65,536 + 3,060 = 68,596 bytes, so a full capacity of 40,000
    // grows to that and not to 80,000. The cap is enough, because the buffer holds less than
    // WriteBytes on entry and one cell adds at most 255 records.
    if (size > Buffer.capacity()) {
        Buffer.reserve(
            std::max(size, std::min(2 * Buffer.capacity(), WriteBytes + 255 * PointRecordSize)));
    }
    Buffer.resize(size);
    std::uint8_t* out = Buffer.data() + at;
    for (const TPointRecord& record : records) {
        EncodePointRecord(record, out);
        out += PointRecordSize;
    }
    if (Buffer.size() >= WriteBytes) {
        Flush();
    }
}

// Append enciphers the buffer where it lies, so its content is of no use afterwards. Clearing it
// keeps the memory for the next cells.
void TMapFolderWriter::TStreamedTile::Flush() {
    Append(Buffer.data(), Buffer.size());
    Buffer.clear();
}

void TMapFolderWriter::TStreamedTile::Append(std::uint8_t* plain, std::size_t size) {
    // Opened for each write and closed again: a dense position has a tile
    // per layer, and hundreds of layers held open could run into the
    // system's limit on open files.
    const int descriptor = Created
                               ? ::open(PointPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)
                               : ::open(PointPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                        static_cast<mode_t>(0644));
    if (descriptor < 0) {
        Fail(errno);
    }
    // The header goes in once, before the first body bytes; later calls open the file for
    // appending. This happens even when size is 0, which is how a tile without points still gets a
    // point file.
    if (!Created) {
        Created = true;
        WriteAll(descriptor, Header.data(), Header.size());
    }
    // The key repeats every 8 bytes, so each append must go on where the last one stopped: after 5
    // records, 60 bytes, the next byte takes key position 4. BodyBytes leaves the header out, so
    // the result matches a body enciphered in one go.
    XorWithKey(plain, size, Key.Key, static_cast<std::size_t>(BodyBytes % 8));
    WriteAll(descriptor, plain, size);
    BodyBytes += size;
    if (Writer.Files == TFiles::NewWrittenBack) {
        StartWriteBack(descriptor);
    }
    if (::close(descriptor) != 0) {
        Fail(errno);
    }
}

void TMapFolderWriter::TStreamedTile::AddEncodedCells(std::size_t firstCell,
                                                      const std::uint8_t* counts, std::size_t cells,
                                                      const std::uint8_t* points,
                                                      std::size_t bytes) {
    // Written as a subtraction so that a huge cells value cannot wrap the sum. In a grid of 16,384
    // cells, starting at 16,380 leaves room for 4, and starting at 16,384 is accepted only with no
    // cells.
    if (firstCell > Counts.size() || cells > Counts.size() - firstCell) {
        throw std::invalid_argument("A streamed tile's cells are out of range");
    }
    std::uint64_t records = 0;
    for (std::size_t k = 0; k < cells; ++k) {
        records += counts[k];
    }
    // Counts of 2, 0 and 3 make 5 records, so exactly 60 bytes must come with them. A mismatch
    // would shift the points of every later cell.
    if (records * PointRecordSize != bytes) {
        throw std::invalid_argument("A streamed tile's cells hold other points than they count");
    }
    // Records buffered by AddCell belong to earlier cells and must reach the file before these.
    if (!Buffer.empty()) {
        Flush();
    }
    std::copy(counts, counts + cells, Counts.begin() + static_cast<std::ptrdiff_t>(firstCell));
    // Enciphered through a copy of a write's size at a time: the records
    // are the caller's, and a dense layer's run them to megabytes.
    constexpr std::size_t WriteBytes = 256 * 1024;
    // 600,000 bytes go out as 262,144, 262,144 and 75,712. A run may end in the middle of a
    // record, which does no harm because the next append carries on from there. With no bytes the
    // run is empty and the loop never starts, so its zero step cannot spin.
    std::vector<std::uint8_t> run(std::min(bytes, WriteBytes));
    for (std::size_t at = 0; at < bytes; at += run.size()) {
        const std::size_t n = std::min(run.size(), bytes - at);
        std::copy(points + at, points + at + n, run.begin());
        Append(run.data(), n);
    }
}

void TMapFolderWriter::TStreamedTile::Finish() {
    // A second call does nothing, so the tile is not indexed or counted twice.
    if (Finished) {
        return;
    }
    Finished = true;
    // Called even when the buffer is empty, since this is what creates the point file of a tile
    // that had no points.
    Flush();
    // Swapping with an empty vector gives the memory back, which clear would not, so finished
    // tiles still held by a caller stay small.
    std::vector<std::uint8_t>().swap(Buffer);
    std::vector<std::uint8_t> grid(ContainerHeaderSize + Counts.size());
    std::copy(Counts.begin(), Counts.end(), grid.begin() + ContainerHeaderSize);
    // The grid takes a header of its own, not the point file's, so the two do not share a key.
    EncipherContainerInPlace(
        grid, Writer.NextHeader ? Writer.NextHeader() : RandomContainerHeader(), Writer.MasterKey);
    const std::uint64_t gridBytes =
        Writer.Write((Writer.Map / Name).string() + GridFileSuffix, grid);
    const std::lock_guard<std::mutex> guard(Writer.Lock);
    // The line is added only now that both files are written, so an unfinished tile is never
    // listed.
    Writer.Index.emplace_back(Order, IndexLine(X, Y, Name));
    ++Writer.Tiles;
    Writer.Written += gridBytes + Bytes;
}

std::uint64_t TMapFolderWriter::Write(const std::string& path,
                                      const std::vector<std::uint8_t>& bytes) {
    // Throws on failure, so the size returned below counts only files written in full.
    WriteFolderBytes(path, bytes, 0644, Files);
    return bytes.size();
}

void WriteMapFolder(const std::string& folder, const std::vector<TTileContent>& tiles,
                    const TMasterKey& masterKey) {
    // With no header source given, headers come from the tile's number, so the same list and key
    // give the same files.
    TMapFolderWriter writer(folder, masterKey);
    for (const TTileContent& tile : tiles) {
        writer.AddTile(tile);
    }
    writer.Finish();
}

namespace {

void WriteFolderFile(const std::string& path, const std::string& text, unsigned mode,
                     TMapFolderWriter::TFiles files) {
    WriteFolderBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()), mode, files);
}

} // namespace

void WriteFrameFile(const std::string& folder, const TMapFrame& frame,
                    TMapFolderWriter::TFiles files) {
    WriteFolderFile((std::filesystem::path(folder) / FrameFileName).string(), MapFrameText(frame),
                    0644, files);
}

void WriteSettingsFile(const std::string& folder, const TMasterKey& masterKey,
                       TMapFolderWriter::TFiles files) {
    // Mode 0600 because the master key opens every enciphered file of the map. The frame file
    // holds no key and gets 0644.
    WriteFolderFile((std::filesystem::path(folder) / SettingsFileName).string(),
                    "[map]\nMasterKey=" + MasterKeyText(masterKey) + "\n", 0600, files);
}

void ForEachSyntheticTile(int columns, int rows, std::uint32_t seed,
                          const std::function<void(const TTileContent&)>& take) {
    // The tiles depend on the exact order of the draws below: one roll per cell, then a vertex
    // count and a radius for polygons only. An added or moved draw changes everything after it for
    // the same seed. The standard fixes mt19937's output but not the distributions', so another
    // standard library may give another map.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<int> vertexCount(4, 12);
    std::uniform_int_distribution<int> radius(20, 120);
    for (int tx = 0; tx < columns; ++tx) {
        for (int ty = 0; ty < rows; ++ty) {
            // Made afresh for each tile and gone after take returns, so take must copy what it
            // wants to keep. Filled stays empty, which makes AddTile look at every cell.
            TTileContent tile;
            tile.X = tx * TileSpan;
            tile.Y = ty * TileSpan;
            tile.Name = "t" + std::to_string(tx) + "_" + std::to_string(ty);
            for (int i = 0; i < GridSize; ++i) {
                for (int j = 0; j < GridSize; ++j) {
                    const int roll = percent(random);
                    const int centreX = tile.X + i * CellSpan + CellSpan / 2;
                    const int centreY = tile.Y + j * CellSpan + CellSpan / 2;
                    auto& cell = tile.Cells[i][j];
                    // Of the rolls 0 to 99, 0 to 32 make a polygon, 33 to 35 a single point, and
                    // the other 64 leave the cell empty.
                    if (roll < 33) {
                        const int n = vertexCount(random);
                        const int r = radius(random);
                        for (int k = 0; k < n; ++k) {
                            // Corners are spaced evenly, starting to the right of the centre: 4
                            // corners at radius 20 lie at (20, 0), (0, 20), (-20, 0) and (0, -20)
                            // from it. The casts cut fractions towards zero, so no corner lies
                            // beyond the radius.
                            const double angle = 2 * M_PI * k / n;
                            cell.push_back({centreX + static_cast<int>(r * std::cos(angle)),
                                            centreY + static_cast<int>(r * std::sin(angle)), 0});
                        }
                    } else if (roll < 36) {
                        cell.push_back({centreX, centreY, 0});
                    }
                }
            }
            take(tile);
        }
    }
}

std::vector<TTileContent> SyntheticMap(int columns, int rows, std::uint32_t seed) {
    std::vector<TTileContent> tiles;
    // Copies each tile, since the one handed over does not outlast the call.
    ForEachSyntheticTile(columns, rows, seed,
                         [&tiles](const TTileContent& tile) { tiles.push_back(tile); });
    return tiles;
}

} // namespace mapview
