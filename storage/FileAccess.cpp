#include "FileAccess.h"

#include "Errors.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace mapview {
namespace {

class TPosixFile final : public TReadFile {
public:
    explicit TPosixFile(int fd) : Fd(fd) {}
    ~TPosixFile() override { ::close(Fd); }
    TPosixFile(const TPosixFile&) = delete;
    TPosixFile& operator=(const TPosixFile&) = delete;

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
        status.Size = st.st_size;
        return true;
    }

    std::int64_t Position() override { return Pos; }
    int LastError() const override { return Error; }

private:
    int Fd;
    std::int64_t Pos = 0;
    int Error = 0;
};

class TPosixFileSystem final : public TFileSystem {
public:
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
};

} // namespace

TFileSystem& SystemFileSystem() {
    static TPosixFileSystem instance;
    return instance;
}

std::string SystemErrorText(int error) {
    return std::strerror(error);
}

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

std::string MessagePath(const std::string& path) {
    return ShortenedForMessage(AbsolutePathOf(path));
}

} // namespace mapview
