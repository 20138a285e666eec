// A file system held in memory, for the fuzz targets: fast, and it can
// never touch the disk. A folder exists when some file's path lies in it.
#pragma once

#include "storage/FileAccess.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace mapview::fuzz {

// Serves whole files from byte vectors keyed by path, so a fuzz target fills it with Add and then
// lets the map code read it. OpenRead hands out a reader that refers to the stored vector without
// copying it; the file system must therefore outlive its readers, and a path must not be added
// again while one is reading it.
class TMemoryFileSystem final : public TFileSystem {
public:
    void Add(const std::string& path, const void* bytes, std::size_t size) {
        const auto* begin = static_cast<const std::uint8_t*>(bytes);
        Files[path].assign(begin, begin + size);
    }

    bool FileExists(const std::string& path) override { return Files.count(path) != 0; }

    // Once filled, it is only read: any number of threads may.
    bool ReadsInParallel() const override { return true; }

    std::unique_ptr<TReadFile> OpenRead(const std::string& path, int& error) override {
        const auto found = Files.find(path);
        if (found != Files.end()) {
            return std::make_unique<TMemoryFile>(found->second, true);
        }
        // The added slash keeps the match to whole folder names: "map" matches "map/whole" but not
        // "mapx/whole".
        const std::string folder = path + "/";
        for (const auto& entry : Files) {
            if (entry.first.compare(0, folder.size(), folder) == 0) {
                // Static because the reader keeps a reference that outlives this call.
                static const std::vector<std::uint8_t> none;
                return std::make_unique<TMemoryFile>(none, false);
            }
        }
        error = ENOENT;
        return nullptr;
    }

private:
    class TMemoryFile final : public TReadFile {
    public:
        TMemoryFile(const std::vector<std::uint8_t>& bytes, bool regular)
            : Bytes(bytes), Regular(regular) {}
        std::int64_t Read(void* buffer, std::size_t n) override {
            // Pos never passes the size, so the subtraction cannot wrap; at the end count is 0,
            // which callers see as end of file.
            const std::size_t count = std::min(n, Bytes.size() - Pos);
            if (count > 0) {
                std::memcpy(buffer, Bytes.data() + Pos, count);
            }
            Pos += count;
            return static_cast<std::int64_t>(count);
        }
        bool Status(TFileStatus& status) override {
            status.Regular = Regular;
            status.Size = static_cast<std::int64_t>(Bytes.size());
            return true;
        }
        std::int64_t Position() override { return static_cast<std::int64_t>(Pos); }
        int LastError() const override { return 0; }

    private:
        const std::vector<std::uint8_t>& Bytes;
        bool Regular;
        std::size_t Pos = 0;
    };

    std::map<std::string, std::vector<std::uint8_t>> Files;
};

} // namespace mapview::fuzz
