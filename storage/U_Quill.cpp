#include "U_Quill.h"

#include "Errors.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace mapview {

std::size_t TDecipheredStream::Read(void* buffer, std::size_t n) {
    const std::int64_t size = Size();
    if (Pos >= size) {
        return 0;
    }
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), size - Pos));
    std::memcpy(buffer, Data.data() + Pos, count);
    Pos += static_cast<std::int64_t>(count);
    return count;
}

void TDecipheredStream::Write(const void* buffer, std::size_t n) {
    const std::size_t end = static_cast<std::size_t>(Pos) + n;
    if (end > Data.size()) {
        Data.resize(end);
    }
    std::memcpy(Data.data() + Pos, buffer, n);
    Pos = static_cast<std::int64_t>(end);
}

TQuillEncrypt::TQuillEncrypt(const TMasterKey& masterKey)
    : Key{}, HeaderMix{}, MasterKey(masterKey) {}

void TQuillEncrypt::SetKey(const std::uint8_t header[8]) {
    std::uint8_t fold = 0;
    for (const std::uint8_t b : MasterKey) {
        fold ^= b;
    }
    for (int k = 0; k < 8; ++k) {
        HeaderMix[k] = header[k] ^ fold;
    }
    for (int k = 0; k < 8; ++k) {
        Key[k] = HeaderMix[k] ^ MasterKey[k];
    }
}

void TQuillEncrypt::DecryptBlock(const std::uint8_t input[8], std::int32_t count,
                                 std::uint8_t output[8]) const {
    for (std::int32_t i = 0; i < count && i < 8; ++i) {
        output[i] = Key[i] ^ input[i];
    }
}

void XorWithKey(std::uint8_t* data, std::size_t n, const std::uint8_t key[8],
                std::size_t keyOffset) {
    std::size_t i = 0;
    // Align the key to whole 8-byte words, then XOR words: the compiler
    // vectorises the middle loop.
    for (; i < n && (keyOffset + i) % 8 != 0; ++i) {
        data[i] ^= key[(keyOffset + i) % 8];
    }
    std::uint64_t word;
    std::memcpy(&word, key, 8);
    for (; i + 8 <= n; i += 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, data + i, 8);
        chunk ^= word;
        std::memcpy(data + i, &chunk, 8);
    }
    for (; i < n; ++i) {
        data[i] ^= key[(keyOffset + i) % 8];
    }
}

namespace {

// Large reads keep the system calls few; the chunk is XORed while it is still
// in the cache.
constexpr std::size_t ChunkSize = std::size_t{256} << 10;

[[noreturn]] void ThrowReadError(const std::string& path, int error) {
    throw EInOutError(
        "Cannot read file \"" + AbsolutePathOf(path) + "\". " + SystemErrorText(error), error);
}

[[noreturn]] void ThrowChangedWhileRead(const std::string& path) {
    throw EInOutError("Cannot read file \"" + AbsolutePathOf(path) +
                          "\". The file changed size while it was read",
                      0);
}

} // namespace

std::unique_ptr<TDecipheredStream> TQuillEncrypt::DecryptFile(const std::string& path,
                                                              TFileSystem& files) {
    int openError = 0;
    const std::unique_ptr<TReadFile> file = files.OpenRead(path, openError);
    if (!file) {
        throw EFOpenError("Cannot open file \"" + AbsolutePathOf(path) + "\". " +
                          SystemErrorText(openError));
    }

    // A header that cannot be read in full means no container: no stream.
    std::uint8_t header[8];
    std::size_t headerGot = 0;
    while (headerGot < 8) {
        const std::int64_t got = file->Read(header + headerGot, 8 - headerGot);
        if (got <= 0) {
            return nullptr;
        }
        headerGot += static_cast<std::size_t>(got);
    }
    SetKey(header);

    auto stream = std::make_unique<TDecipheredStream>();
    TByteBuffer& data = stream->Data;
    try {
        std::int64_t size = file->Size();
        if (size < 0) {
            ThrowReadError(path, file->LastError());
        }
        data.reserve(static_cast<std::size_t>(std::max<std::int64_t>(size - 8, 0)));
        // Read until the position meets the size, which is asked again at
        // the end so that a file still growing is followed. A read that
        // delivers nothing before then means the file shrank under us.
        for (;;) {
            const std::int64_t position = 8 + static_cast<std::int64_t>(data.size());
            if (position >= size) {
                size = file->Size();
                if (size < 0) {
                    ThrowReadError(path, file->LastError());
                }
                if (size == position) {
                    break;
                }
                if (size < position) {
                    ThrowChangedWhileRead(path);
                }
            }
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::int64_t>(size - position, static_cast<std::int64_t>(ChunkSize)));
            const std::size_t old = data.size();
            data.resize(old + want);
            const std::int64_t got = file->Read(data.data() + old, want);
            if (got < 0) {
                ThrowReadError(path, file->LastError());
            }
            data.resize(old + static_cast<std::size_t>(got));
            if (got == 0) {
                ThrowChangedWhileRead(path);
            }
            XorWithKey(data.data() + old, static_cast<std::size_t>(got), Key, old);
        }
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory();
    }
    stream->Pos = 0;
    return stream;
}

} // namespace mapview
