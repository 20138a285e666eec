// Deciphering a 32 MiB container that is in the page cache, against reading
// the same file into memory with large reads.
#include "bench/BenchSupport.h"
#include "mapwrite/MapWriter.h"
#include "storage/U_Quill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

using namespace mapview;
using namespace mapview::bench;

namespace {

// The whole file into one buffer of its size, with 1 MiB reads. The buffer
// is left uninitialised; hugePages asks for it in huge pages, as the
// deciphered stream does, so that the two differ only in the deciphering.
std::size_t RawRead(const std::string& path, bool hugePages) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    struct stat st {};
    ::fstat(fd, &st);
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    std::uint8_t* data =
        hugePages ? static_cast<std::uint8_t*>(AllocateLargeBlock(size)) : new std::uint8_t[size];
    std::size_t total = 0;
    while (total < size) {
        const std::size_t want = std::min<std::size_t>(size - total, 1 << 20);
        const ssize_t got = ::read(fd, data + total, want);
        if (got <= 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (hugePages) {
        FreeLargeBlock(data, size);
    } else {
        delete[] data;
    }
    return total;
}

} // namespace

int main() {
    TBenchFolder folder;
    const std::string path = (folder.Path / "big.container").string();
    std::vector<std::uint8_t> body(32u << 20);
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    const TMasterKey key = {1, 2, 3, 4, 5, 6, 7, 8};
    WriteFileBytes(path, EncipherContainer(body, {9, 8, 7, 6, 5, 4, 3, 2}, key));

    TQuillEncrypt cipher(key);
    std::size_t sink = 0;
    RawRead(path, false); // into the page cache
    auto decipher = [&] { sink += static_cast<std::size_t>(cipher.DecryptFile(path)->Size()); };
    const TPairMs plain = BestPairMs(
        20, [&] { sink += RawRead(path, false); }, decipher);
    const TPairMs huge = BestPairMs(
        20, [&] { sink += RawRead(path, true); }, decipher);
    Detail("raw read %.2f ms (%.2f ms into huge pages), DecryptFile %.2f ms (%zu)\n",
           plain.Baseline, huge.Baseline, huge.Measured, sink % 7);
    Report("DecryptFile / raw read into ordinary memory (information)", plain.Ratio(), 1.3);
    return Report("DecryptFile of 32 MiB / raw read into huge pages", huge.Ratio(), 1.3) ? 0 : 1;
}
