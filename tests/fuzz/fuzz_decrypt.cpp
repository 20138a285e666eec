// DecryptFile on any file: no stream below 8 bytes, otherwise the body
// XORed with the key its header makes, byte for byte.
#include "storage/U_Quill.h"
#include "tests/support/MemoryFileSystem.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mapview::fuzz::TMemoryFileSystem files;
    files.Add("f.container", data, size);
    const mapview::TMasterKey key = {0x13, 0x57, 0x9b, 0xdf, 0x24, 0x68, 0xac, 0xe0};
    mapview::TQuillEncrypt cipher(key);
    const auto stream = cipher.DecryptFile("f.container", files);
    if (size < 8) {
        if (stream) {
            std::abort();
        }
        return 0;
    }
    if (!stream || stream->Size() != static_cast<std::int64_t>(size - 8) ||
        stream->Position() != 0) {
        std::abort();
    }
    mapview::TQuillEncrypt reference(key);
    reference.SetKey(data);
    for (std::size_t j = 0; j + 8 < size; ++j) {
        if (stream->Bytes()[j] != (data[8 + j] ^ reference.Key[j % 8])) {
            std::abort();
        }
    }
    return 0;
}
