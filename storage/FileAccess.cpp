/*
 * Reads files through POSIX calls behind the TFileSystem and TReadFile interfaces, and turns
 * failures into message text. A file system's OpenRead hands out a file object, which then serves
 * reads, seeks and status queries. At that level failures come back as return values with an errno
 * number; ReadSmallTextFile turns them into exceptions. TFolderFileSystem only rewrites relative
 * paths and passes the call on to another file system.
 */
#include "storage/FileAccess.h"

#include "storage/Errors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace mapview {
namespace {

// Owns the descriptor and closes it, hence no copies: a second owner would close it again. Error
// keeps the last failure and is not reset by a later success, so it means something only right
// after a failed call.
class TPosixFile final : public TReadFile {
public:
    explicit TPosixFile(int fd) : Fd(fd) {}
    ~TPosixFile() override { ::close(Fd); }
    TPosixFile(const TPosixFile&) = delete;
    TPosixFile& operator=(const TPosixFile&) = delete;

    // Returns the bytes read, which may be fewer than n, 0 at the end of the file, or -1 on
    // failure. A call interrupted by a signal is repeated.
    std::int64_t Read(void* buffer, std::size_t n) override {
        for (;;) {
            const ssize_t got = ::read(Fd, buffer, n);
            if (got >= 0) {
                Pos += got;
                return got;
            }
            if (errno != EINTR) {
                Error = errno;
                return -1;
            }
        }
    }

    bool Status(TFileStatus& status) override {
        struct stat st {};
        if (::fstat(Fd, &st) != 0) {
            Error = errno;
            return false;
        }
        status.Regular = S_ISREG(st.st_mode);
        status.Folder = S_ISDIR(st.st_mode);
        status.Size = st.st_size;
        status.Device = static_cast<std::uint64_t>(st.st_dev);
        status.Inode = static_cast<std::uint64_t>(st.st_ino);
        status.ModifiedNs = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
        return true;
    }

    std::int64_t Position() override { return Pos; }
    int LastError() const override { return Error; }

    // Unlike the base version, this can also go back. Pos changes only once lseek has succeeded,
    // so it stays in step with the descriptor.
    bool SeekTo(std::int64_t offset) override {
        if (::lseek(Fd, offset, SEEK_SET) < 0) {
            Error = errno;
            return false;
        }
        Pos = offset;
        return true;
    }

private:
    int Fd;
    std::int64_t Pos = 0;
    int Error = 0;
};

class TPosixFileSystem final : public TFileSystem {
public:
    // stat follows symbolic links, so a link to a regular file counts; a folder, a dangling link
    // or a failed lookup gives false.
    bool FileExists(const std::string& path) override {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }

    std::unique_ptr<TReadFile> OpenRead(const std::string& path, int& error) override {
        // Non-blocking, so that opening a FIFO or device that stands where a
        // map file should be returns at once (the caller then finds it is no
        // regular file); for regular files the flag changes nothing.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            error = errno;
            return nullptr;
        }
        error = 0;
        return std::make_unique<TPosixFile>(fd);
    }

    bool ReadsInParallel() const override { return true; }
};

} // namespace

// Goes forward by reading and discarding: from 0 to 10,000 it asks for 4096, 4096 and 1808 bytes
// if each read is filled. When the file ends early the result is false and the position stays
// where reading stopped.
bool TReadFile::SeekTo(std::int64_t offset) {
    if (offset < Position()) {
        return false; // LastError() is the file's own; going back is not for it
    }
    char skipped[4096];
    while (Position() < offset) {
        const std::int64_t want = std::min<std::int64_t>(sizeof skipped, offset - Position());
        const std::int64_t got = Read(skipped, static_cast<std::size_t>(want));
        if (got <= 0) {
            return false;
        }
    }
    return true;
}

TFileSystem& SystemFileSystem() {
    static TPosixFileSystem instance;
    return instance;
}

// The file has to be opened for this, so one that exists but may not be read also gives no status.
std::optional<TFileStatus> FileStatusAt(const std::string& path, TFileSystem& files) {
    int error = 0;
    const auto file = files.OpenRead(path, error);
    TFileStatus status;
    if (!file || !file->Status(status)) {
        return std::nullopt;
    }
    return status;
}

TFolderFileSystem::TFolderFileSystem(std::string folder, TFileSystem& base)
    : Folder(std::move(folder)), Base(base) {}

// With folder "/maps", "a.txt" becomes "/maps/a.txt", and "/b.txt" stays as it is. An empty path
// stays empty, so it never turns into the folder itself.
std::string TFolderFileSystem::Resolve(const std::string& path) const {
    if (path.empty() || path.front() == '/' || Folder.empty()) {
        return path;
    }
    return Folder.back() == '/' ? Folder + path : Folder + "/" + path;
}

bool TFolderFileSystem::FileExists(const std::string& path) {
    return Base.FileExists(Resolve(path));
}

std::unique_ptr<TReadFile> TFolderFileSystem::OpenRead(const std::string& path, int& error) {
    return Base.OpenRead(Resolve(path), error);
}

std::string ReadSmallTextFile(const std::string& path, TReadFile& file, const char* what,
                              std::int64_t maxBytes) {
    const auto refuse = [&](const std::string& why) {
        throw ESettingError(std::string(what) + " \"" + MessagePath(path) + "\" " + why);
    };
    const auto readError = [&]() {
        throw EInOutError("Cannot read file \"" + MessagePath(path) + "\". " +
                              SystemErrorText(file.LastError()),
                          file.LastError());
    };
    TFileStatus status;
    if (!file.Status(status)) {
        readError();
    }
    if (!status.Regular) {
        refuse("is not a regular file");
    }
    std::string text;
    // Sized for the whole file at once: a string grown by doubling would
    // hold up to twice an index of a hundred megabytes while it grows.
    text.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(status.Size, 0, maxBytes) + 1));
    char buffer[4096];
    for (;;) {
        const std::int64_t got = file.Read(buffer, sizeof buffer);
        if (got < 0) {
            readError();
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
        // Checked after each append, so the text passes the limit by at most one buffer before it
        // is refused; exactly maxBytes is accepted.
        if (static_cast<std::int64_t>(text.size()) > maxBytes) {
            refuse("is larger than " + std::to_string(maxBytes / 1024) + " KB");
        }
    }
    if (text.find('\0') != std::string::npos) {
        refuse("is not a text file (it holds NUL bytes, as UTF-16 text does)");
    }
    // A UTF-8 byte-order mark, as some editors save it, is no part of the
    // first line.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text.erase(0, 3);
    }
    return text;
}

// The text is copied into the string at once, as a later strerror call may overwrite its buffer.
std::string SystemErrorText(int error) {
    return std::strerror(error);
}

// Works on the text of the path alone: "/maps/a/../b.txt" becomes "/maps/b.txt", symbolic links
// are not followed and the file need not exist.
std::string AbsolutePathOf(const std::string& path) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.lexically_normal().string();
}

} // namespace mapview

namespace mapview {

std::string InOutErrorText(int error) {
    switch (error) {
    case ENOENT:
        return "File not found";
    case ENOTDIR:
        return "Invalid filename";
    case EACCES:
    case EPERM:
        return "File access denied";
    case EMFILE:
    case ENFILE:
        return "Too many open files";
    default:
        return "I/O error " + std::to_string(error);
    }
}

// Made absolute before it is shortened, so the limit applies to the full path.
std::string MessagePath(const std::string& path) {
    return ShortenedForMessage(AbsolutePathOf(path), LongestMessageText);
}

} // namespace mapview
