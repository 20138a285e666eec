/*
 * Writes what one task of a build leaves in the work folder for later tasks, and reads it back
 * with checks. Binary files, a read task's blocks and the share of a position, open with magic, a
 * byte order marker and the build's fingerprint; task records are text, a name and a value a line.
 * Output goes through TStagedFile, which takes its real name at Commit. A read task commits its
 * blocks before its record, so a record found means the blocks were put in place. Writer and
 * reader of a file agree on field order or field names, so the two must change together.
 */
#include "builder/StageFiles.h"

#include "mapwrite/MapWriter.h"
#include "storage/Errors.h"
#include "storage/FileAccess.h"
#include "storage/MapFormat.h"
#include "storage/MemoryBlocks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <unistd.h>

namespace mapview::make {
namespace {

// The blocks file: a header, a directory of (column, row, offset, size) by
// block in key order, then each block's records. Records are in the
// machine's byte order and sizes: the marker refuses a file of a machine of
// another kind.
constexpr char BlocksMagic[8] = {'M', 'M', 'B', 'L', 'O', 'C', 'K', '1'};
// The four bytes differ, so a machine of the opposite byte order reads 0x04030201 and the
// comparison fails.
constexpr std::uint32_t ByteOrderMarker = 0x01020304;
constexpr std::size_t FingerprintSize = 16;
// Magic 8, marker 4, a zero word 4, fingerprint 16 and block count 8 make 40 bytes. With 32 bytes
// an entry, a file of 3 blocks has its first record at 40 + 3 * 32 = 136.
constexpr std::size_t HeaderSize = 8 + 4 + 4 + FingerprintSize + 8;
constexpr std::size_t EntrySize = 4 * 8;

// Takes the error as a number because building the message makes calls that may change errno.
[[noreturn]] void ThrowWriteError(const std::string& path, int error) {
    throw EInOutError("Cannot write \"" + MessagePath(path) + "\": " + SystemErrorText(error),
                      error);
}

// A file written in order through a buffer under a name of its own, and
// renamed to its path once whole.
class TStagedFile {
public:
    // Path is declared before Temporary and so is set first, which lets Temporary be made from it.
    explicit TStagedFile(std::string path)
        : Path(std::move(path)), Temporary(TemporaryNameFor(Path)) {
        // O_TRUNC empties a file left under this same name. When the open fails the constructor
        // throws, the destructor does not run, and no descriptor is left to close.
        Descriptor = ::open(Temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (Descriptor < 0) {
            ThrowWriteError(Temporary, errno);
        }
    }
    // A descriptor still open here means that Commit was not reached or its Flush threw, so the
    // partial file is removed and whatever stands at Path stays as it was.
    ~TStagedFile() {
        if (Descriptor >= 0) {
            ::close(Descriptor);
            ::unlink(Temporary.c_str());
        }
    }
    // A copy would close the same descriptor and unlink the same temporary file a second time.
    TStagedFile(const TStagedFile&) = delete;
    TStagedFile& operator=(const TStagedFile&) = delete;

    // Bytes reach the file in call order. A piece of BufferSize or more skips the buffer, which is
    // empty by then: either the first test flushed it, or the piece is exactly BufferSize and
    // nothing was held.
    void Append(const void* data, std::size_t n) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        if (Buffer.size() + n > BufferSize) {
            Flush();
        }
        if (n >= BufferSize) {
            WriteAll(bytes, n);
            return;
        }
        Buffer.insert(Buffer.end(), bytes, bytes + n);
    }
    // Writes the value's own bytes, so T decides how many land in the file. Callers cast to a
    // fixed-width type that the reader asks for again.
    template <typename T> void Put(T value) { Append(&value, sizeof value); }

    // Needed for the file to appear at all. If Flush throws, the descriptor is still held and the
    // destructor cleans up; past that point the clean-up is done here.
    void Commit() {
        Flush();
        // Given up before the close, so that the destructor does not close the number again,
        // failed close or not.
        const int descriptor = std::exchange(Descriptor, -1);
        // Some file systems report a failed write only at close, so its result decides whether the
        // file may take its name.
        if (::close(descriptor) != 0) {
            // Saved before unlink, which may set errno itself.
            const int error = errno;
            ::unlink(Temporary.c_str());
            ThrowWriteError(Path, error);
        }
        // Replaces a file already at Path in one step, so a reader opening Path finds the old file
        // or the whole new one.
        if (::rename(Temporary.c_str(), Path.c_str()) != 0) {
            const int error = errno;
            ::unlink(Temporary.c_str());
            ThrowWriteError(Path, error);
        }
    }

private:
    static constexpr std::size_t BufferSize = 1 << 20;

    void Flush() {
        WriteAll(Buffer.data(), Buffer.size());
        Buffer.clear();
    }
    void WriteAll(const std::uint8_t* bytes, std::size_t n) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped. A call
        // interrupted by a signal is repeated.
        while (n > 0) {
            const ssize_t wrote = ::write(Descriptor, bytes, n);
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            if (wrote <= 0) {
                // A write of 0 bytes sets no errno; it is reported as a full disk, which also
                // keeps the loop from turning forever.
                ThrowWriteError(Path, wrote < 0 ? errno : ENOSPC);
            }
            bytes += wrote;
            n -= static_cast<std::size_t>(wrote);
        }
    }

    std::string Path;
    std::string Temporary;
    int Descriptor = -1;
    std::vector<std::uint8_t> Buffer;
};

void WriteText(const std::string& path, const std::string& text) {
    TStagedFile file(path);
    file.Append(text.data(), text.size());
    file.Commit();
}

// The lines of a record, "name value", read back by name.
class TRecordLines {
public:
    // Splits each line at its first space, so a value may hold spaces itself: "leftout 3 some
    // type" gives the name "leftout" and the value "3 some type". A line without a space, an empty
    // one included, refuses the whole record.
    TRecordLines(const std::string& text, std::string path) : Path(std::move(path)) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t space = line.find(' ');
            if (space == std::string::npos) {
                Refuse();
            }
            // A multimap, since names such as "leftout" and "fullest" repeat. Equal names keep the
            // order of their lines.
            Values.emplace(line.substr(0, space), line.substr(space + 1));
        }
    }
    // For names that must be there: a missing one refuses the record. The reference lasts as long
    // as this object.
    const std::string& Text(const std::string& name) const {
        const auto found = Values.find(name);
        if (found == Values.end()) {
            Refuse();
        }
        return found->second;
    }
    std::uint64_t Number(const std::string& name) const { return Parse(Text(name)); }
    // Unlike Text, a name that is not there is no error and gives an empty list, for lines written
    // zero or more times.
    std::vector<std::string> All(const std::string& name) const {
        std::vector<std::string> all;
        for (auto [at, end] = Values.equal_range(name); at != end; ++at) {
            all.push_back(at->second);
        }
        return all;
    }
    // Takes plain digits only, as stoull would also accept blanks, a sign or trailing text. The
    // largest value of 19 digits, 9999999999999999999, is below 2^64, so stoull cannot run out of
    // range.
    std::uint64_t Parse(const std::string& text) const {
        if (text.empty() || text.size() > 19 ||
            text.find_first_not_of("0123456789") != std::string::npos) {
            Refuse();
        }
        return std::stoull(text);
    }
    // Strips one leading minus and leaves the rest to Parse: "-12" gives -12, while "-" and "--12"
    // are refused.
    std::int64_t Signed(const std::string& text) const {
        return !text.empty() && text[0] == '-' ? -static_cast<std::int64_t>(Parse(text.substr(1)))
                                               : static_cast<std::int64_t>(Parse(text));
    }
    [[noreturn]] void Refuse() const {
        throw EMapError("\"" + MessagePath(Path) + "\" is not a task record mapmake writes");
    }

private:
    std::string Path;
    std::multimap<std::string, std::string> Values;
};

// An absent record is how an unfinished task shows itself, so the caller's missing text leads the
// message, followed by the path and the system's reason.
std::string ReadRecordText(const std::string& path, const std::string& missing) {
    int error = 0;
    const std::unique_ptr<TReadFile> file = SystemFileSystem().OpenRead(path, error);
    if (!file) {
        throw EMapError(missing + " (\"" + MessagePath(path) + "\": " + SystemErrorText(error) +
                        ")");
    }
    return ReadSmallTextFile(path, *file, "task record", 1 << 20);
}

void PutId(std::ostringstream& text, const TTaskId& id) {
    text << "task " << id.Task << "\ntasks " << id.Tasks << "\nbuild " << id.Fingerprint << "\n";
}

// Reads back what PutId wrote, by name, so the order of the lines does not matter. The task must
// lie in 1..Tasks, and the fingerprint must have the fixed length that the binary headers hold.
TTaskId GetId(const TRecordLines& lines) {
    TTaskId id{static_cast<long>(lines.Number("task")), static_cast<long>(lines.Number("tasks")),
               lines.Text("build")};
    if (id.Task < 1 || id.Task > id.Tasks || id.Fingerprint.size() != FingerprintSize) {
        lines.Refuse();
    }
    return id;
}

constexpr char ShareMagic[8] = {'M', 'M', 'S', 'H', 'A', 'R', 'E', '1'};

// Writes 32 bytes: magic 8, marker 4, zero word 4, fingerprint 16. The fingerprint must hold at
// least FingerprintSize characters, as that many are read from it whatever its length.
void PutHeader(TStagedFile& file, const char (&magic)[8], const std::string& fingerprint) {
    file.Append(magic, sizeof magic);
    file.Put(ByteOrderMarker);
    file.Put(std::uint32_t{0});
    file.Append(fingerprint.data(), FingerprintSize);
}

// A whole small file of the work folder, read through the file-access layer
// and checked to start with magic, this machine's byte order and the
// build's fingerprint; reads its fields in order.
class TWorkFileReader {
public:
    // Loads the file, then takes the header through Get, which leaves At on the first field after
    // the fingerprint.
    TWorkFileReader(std::string path, const char (&magic)[8], const std::string& fingerprint,
                    std::string what)
        : Path(std::move(path)), What(std::move(what)) {
        int error = 0;
        const std::unique_ptr<TReadFile> file = SystemFileSystem().OpenRead(Path, error);
        if (!file) {
            Refuse("cannot be read: " + SystemErrorText(error));
        }
        // Read whole into room made once for the size the file has, not
        // in chunks appended to a growing copy: a share of a dense position
        // runs to tens of megabytes. A file that grew meanwhile is read on.
        const std::int64_t size = file->Size();
        // One byte more than the size leaves room for the read that finds the end: a file of 100
        // bytes gets 101, and after 100 are filled the next read returns 0 without doubling the
        // buffer. An unknown, negative size starts with 1 byte.
        Bytes.resize(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)) + 1);
        std::size_t filled = 0;
        for (;;) {
            // A read into no room would return 0 and pass for the end of the file, so the buffer
            // grows first.
            if (filled == Bytes.size()) {
                Bytes.resize(2 * Bytes.size());
            }
            const std::int64_t got = file->Read(Bytes.data() + filled, Bytes.size() - filled);
            if (got < 0) {
                Refuse("cannot be read: " + SystemErrorText(file->LastError()));
            }
            if (got == 0) {
                break;
            }
            filled += static_cast<std::size_t>(got);
        }
        // Drops the spare room, since the checks for a short file and for its end measure against
        // Bytes.size().
        Bytes.resize(filled);
        char found[8];
        Get(found, sizeof found);
        if (std::memcmp(found, magic, sizeof found) != 0) {
            Refuse("is not a file mapmake writes");
        }
        if (Get<std::uint32_t>() != ByteOrderMarker) {
            Refuse("was written by a machine of another byte order; run every task on machines "
                   "of one kind");
        }
        // The zero word that PutHeader writes after the marker; read to step over it, its value
        // not checked.
        Get<std::uint32_t>();
        char print[FingerprintSize];
        Get(print, sizeof print);
        // The stored print has no closing zero, so its length is given.
        if (std::string(print, sizeof print) != fingerprint) {
            Refuse("is of another build (other inputs or options)");
        }
    }
    template <typename T> T Get() {
        T value{};
        Get(&value, sizeof value);
        return value;
    }
    void Get(void* data, std::size_t n) {
        // At never passes the end, so the subtraction cannot wrap, as At + n could for a huge n.
        if (Bytes.size() - At < n) {
            Refuse("is cut short");
        }
        if (n == 0) {
            return; // an empty path's data may be null
        }
        std::memcpy(data, Bytes.data() + At, n);
        At += n;
    }
    // A count of items of at least itemSize bytes each that can be there.
    std::uint64_t Count(std::size_t itemSize) {
        // Checked before callers size a vector by it, so a damaged count is refused instead of
        // asking for huge memory. Dividing the bytes left, rather than multiplying the count,
        // cannot overflow.
        const auto count = Get<std::uint64_t>();
        if (count > (Bytes.size() - At) / std::max<std::size_t>(itemSize, 1)) {
            Refuse("is cut short");
        }
        return count;
    }
    bool AtEnd() const { return At == Bytes.size(); }
    [[noreturn]] void Refuse(const std::string& why) const {
        throw EMapError(What + " \"" + MessagePath(Path) + "\" " + why);
    }

private:
    std::string Path;
    std::string What;
    std::vector<char, TNoInitAllocator<char>> Bytes; // not zeroed first
    std::size_t At = 0;
};

} // namespace

// Names a share by its position and first cell column, so shares of one position do not collide:
// position 3,-2 from column 64 is "share-3_-2-64.cells".
std::string PositionSharePath(const std::string& work, std::int64_t column, std::int64_t row,
                              int firstColumn) {
    return (std::filesystem::path(work) /
            ("share-" + std::to_string(column) + "_" + std::to_string(row) + "-" +
             std::to_string(firstColumn) + ".cells"))
        .string();
}

// Needs at least one cell, as the position is taken from the first; the other cells must lie in
// that position and in the given columns. The cells are used up: the vector comes back empty.
TPositionShare EncodePositionShare(std::vector<TBuiltCell>& cells, int firstColumn, int endColumn,
                                   std::size_t merged) {
    TPositionShare share;
    // Must round down for negative cells too, since the place worked out below counts from the
    // position's first cell and may not be negative.
    share.Column = FloorDivide(cells.front().Column, GridSize);
    share.Row = FloorDivide(cells.front().Row, GridSize);
    share.FirstColumn = firstColumn;
    share.EndColumn = endColumn;
    share.Merged = merged;
    share.FullestColumn = cells.front().Column;
    share.FullestRow = cells.front().Row;
    for (const TBuiltCell& cell : cells) {
        const std::vector<TIntLine>& paths = cell.Paths.Paths;
        share.SimplifiedCells += cell.Paths.Simplified ? 1 : 0;
        // Strictly more, so of cells with equally many paths the first one is kept.
        if (paths.size() > share.FullestLayers) {
            share.FullestLayers = paths.size();
            share.FullestColumn = cell.Column;
            share.FullestRow = cell.Row;
        }
        // Layers appear when a cell first needs them. Their counts start at zero for the whole
        // share, so cells passed earlier, and cells with no path in that layer, read as 0 points.
        while (share.Layers.size() < paths.size()) {
            share.Layers.emplace_back();
            share.Layers.back().Counts.assign(
                static_cast<std::size_t>(endColumn - firstColumn) * GridSize, 0);
        }
        // Counts run down one column of cells before the next: the fifth cell of the share's third
        // column is at 2 * GridSize + 4.
        const std::size_t place =
            static_cast<std::size_t>(cell.Column - share.Column * GridSize - firstColumn) *
                GridSize +
            static_cast<std::size_t>(cell.Row - share.Row * GridSize);
        for (std::size_t layer = 0; layer < paths.size(); ++layer) {
            TPositionShare::TLayer& its = share.Layers[layer];
            // A count is one byte, so it can stand for at most 255 points in a path.
            its.Counts[place] = static_cast<std::uint8_t>(paths[layer].size());
            ++its.Cells;
            // Points carry no cell number; a cell's points are found by adding up the counts
            // before it. The cells must therefore come in the order of their places, column by
            // column.
            const std::size_t at = its.Points.size();
            its.Points.resize(at + paths[layer].size() * PointRecordSize);
            // Taken after the resize, which may move the storage.
            std::uint8_t* out = its.Points.data() + at;
            for (const TIntPoint& p : paths[layer]) {
                EncodePointRecord({p.X, p.Y, 0}, out);
                out += PointRecordSize;
            }
        }
    }
    cells.clear();
    return share;
}

// Fields go out in the order ReadPositionShare takes them. The length of Counts is not written, as
// it follows from the two columns; the length of Points is.
void WritePositionShare(const std::string& work, const std::string& fingerprint,
                        const TPositionShare& share) {
    TStagedFile file(PositionSharePath(work, share.Column, share.Row, share.FirstColumn));
    PutHeader(file, ShareMagic, fingerprint);
    file.Put(static_cast<std::int64_t>(share.Column));
    file.Put(static_cast<std::int64_t>(share.Row));
    file.Put(static_cast<std::int32_t>(share.FirstColumn));
    file.Put(static_cast<std::int32_t>(share.EndColumn));
    file.Put(static_cast<std::uint64_t>(share.Merged));
    file.Put(static_cast<std::uint64_t>(share.SimplifiedCells));
    file.Put(static_cast<std::uint64_t>(share.FullestLayers));
    file.Put(static_cast<std::int64_t>(share.FullestColumn));
    file.Put(static_cast<std::int64_t>(share.FullestRow));
    file.Put(static_cast<std::uint64_t>(share.Layers.size()));
    for (const TPositionShare::TLayer& layer : share.Layers) {
        file.Put(static_cast<std::uint64_t>(layer.Cells));
        file.Append(layer.Counts.data(), layer.Counts.size());
        file.Put(static_cast<std::uint64_t>(layer.Points.size()));
        file.Append(layer.Points.data(), layer.Points.size());
    }
    file.Commit();
}

TPositionShare ReadPositionShare(const std::string& work, const std::string& fingerprint,
                                 std::int64_t column, std::int64_t row, int firstColumn) {
    TWorkFileReader file(PositionSharePath(work, column, row, firstColumn), ShareMagic, fingerprint,
                         "The share of position " + std::to_string(column) + "," +
                             std::to_string(row));
    TPositionShare share;
    share.Column = file.Get<std::int64_t>();
    share.Row = file.Get<std::int64_t>();
    share.FirstColumn = file.Get<std::int32_t>();
    share.EndColumn = file.Get<std::int32_t>();
    // Checked before the columns are used: their difference sizes the counts below, so it must be
    // positive and no more than GridSize.
    if (share.Column != column || share.Row != row || share.FirstColumn != firstColumn ||
        share.EndColumn <= share.FirstColumn || share.EndColumn > GridSize) {
        file.Refuse("is of another position");
    }
    share.Merged = file.Get<std::uint64_t>();
    share.SimplifiedCells = file.Get<std::uint64_t>();
    share.FullestLayers = file.Get<std::uint64_t>();
    share.FullestColumn = file.Get<std::int64_t>();
    share.FullestRow = file.Get<std::int64_t>();
    const std::size_t counts =
        static_cast<std::size_t>(share.EndColumn - share.FirstColumn) * GridSize;
    // A layer takes at least its cell number, its counts and its point length, 8 + counts + 8
    // bytes even with no points, which bounds how many layers the rest of the file can hold.
    share.Layers.resize(file.Count(8 + counts + 8));
    for (TPositionShare::TLayer& layer : share.Layers) {
        layer.Cells = file.Get<std::uint64_t>();
        layer.Counts.resize(counts);
        file.Get(layer.Counts.data(), counts);
        layer.Points.resize(file.Count(1));
        file.Get(layer.Points.data(), layer.Points.size());
        std::uint64_t points = 0;
        // The counts are what divides the points among cells, so their sum must account for the
        // point bytes exactly; otherwise later cells would take points of others or run past the
        // end.
        for (const std::uint8_t count : layer.Counts) {
            points += count;
        }
        if (points * PointRecordSize != layer.Points.size()) {
            file.Refuse("holds other points than its counts say");
        }
    }
    if (!file.AtEnd()) {
        file.Refuse("holds more than it says");
    }
    return share;
}

std::string ReadTaskBlocksPath(const std::string& work, long task) {
    return (std::filesystem::path(work) / ("read-" + std::to_string(task) + ".blocks")).string();
}

std::string ReadTaskRecordPath(const std::string& work, long task) {
    return (std::filesystem::path(work) / ("read-" + std::to_string(task) + ".txt")).string();
}

std::string BuildTaskFolder(const std::string& work, long task) {
    return (std::filesystem::path(work) / ("build-" + std::to_string(task))).string();
}

// Asks for the sizes first because the directory stands before the records. The record comes last,
// since its presence is what tells later tasks that this one finished.
void WriteReadTask(const std::string& work, const TReadTaskRecord& record, TBucketStores& stores) {
    const std::vector<std::pair<TBlockKey, std::uint64_t>> keys = stores.KeyBytes();
    TStagedFile blocks(ReadTaskBlocksPath(work, record.Id.Task));
    blocks.Append(BlocksMagic, sizeof BlocksMagic);
    blocks.Put(ByteOrderMarker);
    blocks.Put(std::uint32_t{0});
    blocks.Append(record.Id.Fingerprint.data(), FingerprintSize);
    blocks.Put(static_cast<std::uint64_t>(keys.size()));
    // Offsets count from the start of the file. Two blocks of 100 and 50 bytes begin at 40 + 64 =
    // 104 and at 204, and the file ends at 254.
    std::uint64_t offset = HeaderSize + EntrySize * keys.size();
    for (const auto& [key, size] : keys) {
        blocks.Put(static_cast<std::int64_t>(key.Column));
        blocks.Put(static_cast<std::int64_t>(key.Row));
        blocks.Put(offset);
        blocks.Put(size);
        offset += size;
    }
    // Same order as the directory, one block taken at a time. Each must give as many bytes as
    // KeyBytes said, or TReadTaskBlocks refuses the file.
    for (const auto& entry : keys) {
        const TBucketRecords records = stores.Take(entry.first);
        for (const TBucketRecords::TRun& run : records.Runs()) {
            blocks.Append(run.Data, run.Size);
        }
    }
    blocks.Commit();

    std::ostringstream text;
    PutId(text, record.Id);
    text << "features " << record.Read.Features << "\npoints " << record.Read.PointFeatures
         << "\nclipped " << record.Read.ClippedFeatures << "\ndropped " << record.Read.DroppedEdges
         << "\nitems " << record.Items << "\n";
    // The count goes before the type, so that the reader can split at the first space and a type
    // may hold spaces.
    for (const auto& [type, count] : record.Read.LeftOut) {
        text << "leftout " << count << " " << type << "\n";
    }
    WriteText(ReadTaskRecordPath(work, record.Id.Task), text.str());
}

// Counterpart of the text part of WriteReadTask; the names must match those written there.
TReadTaskRecord ReadReadTaskRecord(const std::string& work, long task) {
    const std::string path = ReadTaskRecordPath(work, task);
    const TRecordLines lines(
        ReadRecordText(path, "Read task " + std::to_string(task) + " has not finished"), path);
    TReadTaskRecord record;
    record.Id = GetId(lines);
    record.Read.Features = lines.Number("features");
    record.Read.PointFeatures = lines.Number("points");
    record.Read.ClippedFeatures = lines.Number("clipped");
    record.Read.DroppedEdges = lines.Number("dropped");
    record.Items = lines.Number("items");
    for (const std::string& leftOut : lines.All("leftout")) {
        const std::size_t space = leftOut.find(' ');
        if (space == std::string::npos) {
            lines.Refuse();
        }
        // Adds rather than sets, so a type on two lines, 3 and 4, counts as 7.
        record.Read.LeftOut[leftOut.substr(space + 1)] += lines.Parse(leftOut.substr(0, space));
    }
    return record;
}

// Reads just the header and the directory, and leaves the records on disk for Read. The directory
// is checked against the file's size here, so a cut file is refused before a block is asked for.
TReadTaskBlocks::TReadTaskBlocks(const std::string& work, const TTaskId& id)
    : Path(ReadTaskBlocksPath(work, id.Task)) {
    const auto refuse = [&](const std::string& why) {
        throw EMapError("Read task " + std::to_string(id.Task) + "'s blocks \"" +
                        MessagePath(Path) + "\" " + why);
    };
    int error = 0;
    File = SystemFileSystem().OpenRead(Path, error);
    if (!File) {
        refuse("cannot be read: " + SystemErrorText(error));
    }
    // A read may return less than asked, so it is repeated until n bytes are there; an end before
    // that is a cut file.
    const auto readExactly = [&](void* data, std::size_t n) {
        auto* bytes = static_cast<std::uint8_t*>(data);
        while (n > 0) {
            const std::int64_t got = File->Read(bytes, n);
            if (got <= 0) {
                refuse(got < 0 ? "cannot be read: " + SystemErrorText(File->LastError())
                               : std::string("is cut short"));
            }
            bytes += got;
            n -= static_cast<std::size_t>(got);
        }
    };
    char magic[sizeof BlocksMagic];
    std::uint32_t marker = 0, reserved = 0;
    char fingerprint[FingerprintSize];
    std::uint64_t count = 0;
    readExactly(magic, sizeof magic);
    if (std::memcmp(magic, BlocksMagic, sizeof magic) != 0) {
        refuse("is not a file of blocks mapmake writes");
    }
    readExactly(&marker, sizeof marker);
    readExactly(&reserved, sizeof reserved);
    if (marker != ByteOrderMarker) {
        refuse("was written by a machine of another byte order; run every task on machines "
               "of one kind");
    }
    readExactly(fingerprint, sizeof fingerprint);
    if (std::string(fingerprint, FingerprintSize) != id.Fingerprint) {
        refuse("is of another build (other inputs or options)");
    }
    readExactly(&count, sizeof count);
    const std::int64_t size = File->Size();
    // Limits the loop below, and keeps EntrySize * count from overflowing, before the count is
    // used.
    if (size < 0 || count > static_cast<std::uint64_t>(size) / EntrySize) {
        refuse("is cut short");
    }
    // Follows where the next block must begin: the first right after the directory, each other one
    // where the block before it ends. This leaves no gaps or overlaps.
    std::uint64_t expected = HeaderSize + EntrySize * count;
    for (std::uint64_t k = 0; k < count; ++k) {
        std::int64_t column = 0, row = 0;
        std::uint64_t offset = 0, bytes = 0;
        readExactly(&column, sizeof column);
        readExactly(&row, sizeof row);
        readExactly(&offset, sizeof offset);
        readExactly(&bytes, sizeof bytes);
        // The emplace comes last, so an entry is kept once its range has passed; it fails for a
        // block listed twice.
        if (offset != expected || bytes > static_cast<std::uint64_t>(size) - offset ||
            !Directory.emplace(TBlockKey{column, row}, std::make_pair(offset, bytes)).second) {
            refuse("does not hold what its directory says");
        }
        expected += bytes;
    }
    // The last block must end exactly where the file does, so missing and extra bytes both show.
    if (expected != static_cast<std::uint64_t>(size)) {
        refuse("does not hold what its directory says");
    }
}

// Defined here because the header only declares TReadFile, and deleting the File member needs the
// whole type.
TReadTaskBlocks::~TReadTaskBlocks() = default;

// 0 stands both for a block not held and for an empty one.
std::uint64_t TReadTaskBlocks::BytesOf(const TBlockKey& block) const {
    const auto found = Directory.find(block);
    return found == Directory.end() ? 0 : found->second.second;
}

// Moves the file's single position by a seek and then reads from there, so two calls at once would
// take each other's bytes.
TBucketBytes TReadTaskBlocks::Read(const TBlockKey& block) {
    const auto found = Directory.find(block);
    if (found == Directory.end()) {
        return {};
    }
    const auto [offset, size] = found->second;
    TBucketBytes bytes(static_cast<std::size_t>(size));
    if (!File->SeekTo(static_cast<std::int64_t>(offset))) {
        throw EInOutError("Cannot read \"" + MessagePath(Path) +
                              "\": " + SystemErrorText(File->LastError()),
                          File->LastError());
    }
    for (std::size_t done = 0; done < bytes.size();) {
        const std::int64_t got = File->Read(bytes.data() + done, bytes.size() - done);
        if (got <= 0) {
            // An end of file has no system error, so the code passed on is then 0.
            throw EInOutError("Cannot read \"" + MessagePath(Path) + "\": " +
                                  (got < 0 ? SystemErrorText(File->LastError())
                                           : std::string("it was cut short")),
                              got < 0 ? File->LastError() : 0);
        }
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

// The names must match those in ReadBuildTaskRecord. The folder is used as given, so it may still
// have its temporary name and the record moves along with it when the folder is renamed.
void WriteBuildTaskRecord(const std::string& folder, const TBuildTaskRecord& record) {
    std::ostringstream text;
    PutId(text, record.Id);
    const TBuildStats& stats = record.Stats;
    text << "tiles " << stats.Tiles << "\nlayers " << stats.Layers << "\ncells " << stats.Cells
         << "\npoints " << stats.Points << "\nsimplified " << stats.SimplifiedCells << "\nmerged "
         << stats.MergedPoints << "\nbytes " << record.Bytes << "\nunits " << record.Units
         << "\nunitbytes " << record.UnitBytes << "\n";
    // One line a position, the five numbers in the order in which the reader takes them.
    for (const TFullPosition& position : stats.Fullest) {
        text << "fullest " << position.Tiles << " " << position.Column << " " << position.Row << " "
             << position.CellColumn << " " << position.CellRow << "\n";
    }
    WriteText((std::filesystem::path(folder) / BuildTaskRecordName).string(), text.str());
}

TBuildTaskRecord ReadBuildTaskRecord(const std::string& folder) {
    const std::string path = (std::filesystem::path(folder) / BuildTaskRecordName).string();
    const TRecordLines lines(
        ReadRecordText(path, "Build task \"" + MessagePath(folder) + "\" has not finished"), path);
    TBuildTaskRecord record;
    record.Id = GetId(lines);
    TBuildStats& stats = record.Stats;
    stats.Tiles = lines.Number("tiles");
    stats.Layers = lines.Number("layers");
    stats.Cells = lines.Number("cells");
    stats.Points = lines.Number("points");
    stats.SimplifiedCells = lines.Number("simplified");
    stats.MergedPoints = lines.Number("merged");
    record.Bytes = lines.Number("bytes");
    record.Units = lines.Number("units");
    record.UnitBytes = lines.Number("unitbytes");
    for (const std::string& fullest : lines.All("fullest")) {
        // The fields are taken as text and then parsed, so a letter or a sign on the tile count
        // refuses the record. Columns and rows may be negative.
        std::istringstream fields(fullest);
        std::string tiles, column, row, cellColumn, cellRow;
        if (!(fields >> tiles >> column >> row >> cellColumn >> cellRow)) {
            lines.Refuse();
        }
        stats.Fullest.push_back({lines.Parse(tiles), lines.Signed(column), lines.Signed(row),
                                 lines.Signed(cellColumn), lines.Signed(cellRow)});
    }
    return record;
}

// For "a.txt" on host node1 in process 41 this gives "a.txt.tmp-node1-41". Keeping the same folder
// keeps the rename within one file system. Calls for the same path in one process give the same
// name.
std::string TemporaryNameFor(const std::string& path) {
    char host[256] = {};
    // The last byte is held back and stays zero, as a long host name may be cut without a closing
    // one. If the call fails, the host part is empty.
    if (::gethostname(host, sizeof host - 1) != 0) {
        host[0] = '\0';
    }
    return path + ".tmp-" + host + "-" + std::to_string(::getpid());
}

void ReplaceWith(const std::string& from, const std::string& to) {
    std::error_code error;
    // Cleared first, since rename does not replace a folder that holds files. An error here is not
    // reported by itself; what is left behind makes the rename fail.
    std::filesystem::remove_all(to, error); // an earlier run's, of the same task
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int code = errno;
        // Another run of the task may fill the folder between the removal and the rename. If its
        // record is there, that output stands and this run's is dropped, which counts as success;
        // without a record the failure is thrown.
        if ((code == ENOTEMPTY || code == EEXIST) &&
            std::filesystem::exists(std::filesystem::path(to) / BuildTaskRecordName, error)) {
            std::filesystem::remove_all(from, error); // the same task, run twice, finished first
            return;
        }
        throw EInOutError(
            "Cannot put \"" + MessagePath(to) + "\" in place: " + SystemErrorText(code), code);
    }
}

} // namespace mapview::make
