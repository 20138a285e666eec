// The one door through which the map code reaches files.
//
// Everything that reads the map folder (the cipher, the catalogue loader, the
// renderer) goes through TFileSystem, so tests can replace it to produce
// faults that a real machine cannot make on demand (a refused open, a read
// error halfway through, a file that shrinks). The layer only reads: it has no
// operation that creates, changes or removes a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mapview {

// What the system says of an open file.
struct TFileStatus {
    bool Regular = false;  // a regular file, not a folder or a device
    bool Folder = false;   // a folder
    std::int64_t Size = 0; // in bytes
    // Which file it is, and when it last changed: a file replaced or
    // rewritten differs in one of them. Zero where the file system has none.
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    std::int64_t ModifiedNs = 0; // since the epoch

    // Whether both describe the same file in the same state.
    bool SameFileAs(const TFileStatus& other) const {
        return Device == other.Device && Inode == other.Inode && Size == other.Size &&
               ModifiedNs == other.ModifiedNs;
    }
};

// A file open for reading. Closing happens in the destructor.
// Not thread-safe; one reader at a time.
class TReadFile {
public:
    virtual ~TReadFile() = default;

    // Reads up to n bytes into buffer. Returns the count delivered (0 at the
    // end of the file), or -1 on failure with the system's error number in
    // LastError().
    virtual std::int64_t Read(void* buffer, std::size_t n) = 0;

    // The file's status, taken afresh on every call. Returns false on
    // failure, with the system's error number in LastError().
    virtual bool Status(TFileStatus& status) = 0;

    // The file's current size in bytes; -1 on failure.
    std::int64_t Size() {
        TFileStatus status;
        return Status(status) ? status.Size : -1;
    }

    // The read position in bytes from the start.
    virtual std::int64_t Position() = 0;

    // Moves the read position to offset. Returns false on failure, with the
    // system's error number in LastError(), where the system gave one.
    // Files that cannot seek read forward to it, and cannot go back.
    virtual bool SeekTo(std::int64_t offset);

    // The system's error number of the last failed call.
    virtual int LastError() const = 0;
};

class TFileSystem {
public:
    virtual ~TFileSystem() = default;

    // True when a regular file exists at path; a directory does not count.
    virtual bool FileExists(const std::string& path) = 0;

    // Opens an existing file for reading without locking it. Returns null and
    // sets error to the system's error number when that fails. Never creates
    // a file.
    virtual std::unique_ptr<TReadFile> OpenRead(const std::string& path, int& error) = 0;

    // Whether FileExists and OpenRead may be called from several threads at
    // once (each file then read by one thread). Readers that would use
    // threads keep to one thread otherwise.
    virtual bool ReadsInParallel() const { return false; }
};

// The real file system of the machine. The returned object lives for the
// whole run and may be shared.
TFileSystem& SystemFileSystem();

// base seen from folder: a relative path is taken inside folder, as if folder
// were the working directory; an absolute path is passed on as it is. For
// readers that open a map folder without changing the process's working
// directory (a library, a GDAL driver). Holds base by reference.
class TFolderFileSystem final : public TFileSystem {
public:
    TFolderFileSystem(std::string folder, TFileSystem& base);
    bool FileExists(const std::string& path) override;
    std::unique_ptr<TReadFile> OpenRead(const std::string& path, int& error) override;
    bool ReadsInParallel() const override { return Base.ReadsInParallel(); }

    // The path base is asked for.
    std::string Resolve(const std::string& path) const;

private:
    std::string Folder;
    TFileSystem& Base;
};

// What stands at path in files, as far as it can be opened and asked;
// nothing when it cannot.
std::optional<TFileStatus> FileStatusAt(const std::string& path, TFileSystem& files);

// The whole text of file, a small file opened from path: a regular file of
// at most maxBytes without NUL bytes, its UTF-8 byte-order mark dropped.
// what names the file in messages ("Settings file"). Throws EInOutError when
// it cannot be read, and ESettingError when it is no regular file (a FIFO or
// device could block or never end), is larger or is not text.
std::string ReadSmallTextFile(const std::string& path, TReadFile& file, const char* what,
                              std::int64_t maxBytes = 64 * 1024);

// text without the blanks (spaces, tabs) at either end, and without the CR
// of a line that ended in CR LF: a line or field of such a file as written.
inline std::string_view TrimLine(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// The message of an input/output error for a system error number, as the
// loader reports it: "File access denied" for EACCES, and so on.
std::string InOutErrorText(int error);

// The system's text for an error number, e.g. "Permission denied".
std::string SystemErrorText(int error);

// path made absolute against the working directory, without resolving links
// (so the user sees the path as the program built it).
std::string AbsolutePathOf(const std::string& path);

// A path as messages show it: absolute, and shortened in the middle only past
// LongestMessageText bytes, which no real path reaches.
std::string MessagePath(const std::string& path);

} // namespace mapview
