// The floor of every load: reading files whole with plain system calls, on
// threads, nothing kept, as the baseline of what reads a map's grids.
#pragma once

#include "storage/Threads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace mapview::bench {

// Reads every file of paths once, whole (open, read to its end, close), on
// threads threads, each reusing one buffer; returns the bytes read.
inline std::size_t RawReadFiles(const std::vector<std::string>& paths, std::size_t threads) {
    std::atomic<std::size_t> total{0};
    ForEachRun(
        paths.size(), threads, 16,
        [&](std::size_t first, std::size_t end) {
            std::vector<char> buffer(64 * 1024);
            std::size_t bytes = 0;
            for (std::size_t k = first; k < end; ++k) {
                const int fd = ::open(paths[k].c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) {
                    continue;
                }
                for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) {
                    bytes += static_cast<std::size_t>(got);
                }
                ::close(fd);
            }
            total += bytes;
        },
        OneCoreEachHooks());
    return total;
}

} // namespace mapview::bench
