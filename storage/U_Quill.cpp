#include "storage/U_Quill.h"

#include "storage/Errors.h"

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
    std::memcpy(buffer, Bytes() + Pos, count);
    Pos += static_cast<std::int64_t>(count);
    return count;
}

void TDecipheredStream::Write(const void* buffer, std::size_t n) {
    const std::size_t end = Start + static_cast<std::size_t>(Pos) + n;
    if (end > Data.size()) {
        Data.resize(end);
    }
    std::memcpy(Data.data() + Start + Pos, buffer, n);
    Pos += static_cast<std::int64_t>(n);
}

TQuillEncrypt::TQuillEncrypt(const TMasterKey& masterKey)
    : Key{}, HeaderMix{}, MasterKey(masterKey) {}

TFileKey MakeFileKey(const std::uint8_t header[8], const TMasterKey& masterKey) {
    std::uint8_t fold = 0;
    for (const std::uint8_t b : masterKey) {
        fold ^= b;
    }
    TFileKey key;
    for (int k = 0; k < 8; ++k) {
        key.HeaderMix[k] = header[k] ^ fold;
    }
    for (int k = 0; k < 8; ++k) {
        key.Key[k] = key.HeaderMix[k] ^ masterKey[k];
    }
    return key;
}

void TQuillEncrypt::SetKey(const std::uint8_t header[8]) {
    Adopt(MakeFileKey(header, MasterKey));
}

void TQuillEncrypt::Adopt(const TFileKey& key) {
    std::copy(key.HeaderMix, key.HeaderMix + 8, HeaderMix);
    std::copy(key.Key, key.Key + 8, Key);
}

void TQuillEncrypt::DecryptBlock(const std::uint8_t input[8], std::int32_t count,
                                 std::uint8_t output[8]) const {
    for (std::int32_t i = 0; i < count && i < 8; ++i) {
        output[i] = Key[i] ^ input[i];
    }
}

void XorWithKey(std::uint8_t* data, std::size_t n, const std::uint8_t key[8],
                std::size_t keyOffset) {
    // The key repeated over a block whose length is a multiple of 8, so
    // every block starts at the same key byte; XORing fixed-size blocks is a
    // loop the compiler turns into vector instructions.
    constexpr std::size_t Block = 32;
    std::uint8_t pattern[Block];
    for (std::size_t j = 0; j < Block; ++j) {
        pattern[j] = key[(keyOffset + j) % 8];
    }
    std::size_t i = 0;
    for (; i + Block <= n; i += Block) {
        std::uint8_t* block = data + i;
        for (std::size_t j = 0; j < Block; ++j) {
            block[j] ^= pattern[j];
        }
    }
    for (; i < n; ++i) {
        data[i] ^= pattern[i % Block];
    }
}

namespace {

// Large reads keep the system calls few; the chunk is XORed while it is still
// in the cache.
constexpr std::size_t ChunkSize = std::size_t{256} << 10;

[[noreturn]] void ThrowReadError(const std::string& path, int error) {
    throw EInOutError("Cannot read file \"" + MessagePath(path) + "\". " + SystemErrorText(error),
                      error);
}

[[noreturn]] void ThrowOpenError(const std::string& path, int error) {
    throw EFOpenError("Cannot open file \"" + MessagePath(path) + "\". " + SystemErrorText(error));
}

TFileStatus StatusOf(TReadFile& file, const std::string& path) {
    TFileStatus status;
    if (!file.Status(status)) {
        ThrowReadError(path, file.LastError());
    }
    return status;
}

[[noreturn]] void ThrowChangedWhileRead(const std::string& path) {
    throw EInOutError("Cannot read file \"" + MessagePath(path) +
                          "\". The file changed size while it was read",
                      0);
}

// Gives a file key read by a stateless reader to the cipher when the call
// ends, however it ends: the cipher keeps the key of the file read last.
class TAdoptKeyOnExit {
public:
    explicit TAdoptKeyOnExit(TQuillEncrypt& cipher) : Cipher(cipher) {}
    ~TAdoptKeyOnExit() {
        if (Key) {
            Cipher.Adopt(*Key);
        }
    }
    std::optional<TFileKey> Key;

private:
    TQuillEncrypt& Cipher;
};

} // namespace

std::unique_ptr<TDecipheredStream>
TQuillEncrypt::DecryptFile(const std::string& path, TFileSystem& files, std::int64_t bodyLimit) {
    int openError = 0;
    const std::unique_ptr<TReadFile> file = files.OpenRead(path, openError);
    if (!file) {
        ThrowOpenError(path, openError);
    }
    TAdoptKeyOnExit adopt(*this);
    return ReadContainer(*file, path, StatusOf(*file, path).Size, MasterKey, bodyLimit, adopt.Key);
}

std::unique_ptr<TDecipheredStream> TQuillEncrypt::DecryptFileIfExists(const std::string& path,
                                                                      TFileSystem& files,
                                                                      bool& exists,
                                                                      std::int64_t bodyLimit) {
    TAdoptKeyOnExit adopt(*this);
    return ReadContainerIfExists(path, files, MasterKey, exists, bodyLimit, adopt.Key);
}

std::unique_ptr<TDecipheredStream>
ReadContainerIfExists(const std::string& path, TFileSystem& files, const TMasterKey& masterKey,
                      bool& exists, std::int64_t bodyLimit, std::optional<TFileKey>& key) {
    int openError = 0;
    const std::unique_ptr<TReadFile> file = files.OpenRead(path, openError);
    if (!file) {
        // Only a file that is there but refused is an error.
        exists = files.FileExists(path);
        if (exists) {
            ThrowOpenError(path, openError);
        }
        return nullptr;
    }
    const TFileStatus status = StatusOf(*file, path);
    exists = status.Regular;
    return exists ? ReadContainer(*file, path, status.Size, masterKey, bodyLimit, key) : nullptr;
}

std::unique_ptr<TDecipheredStream> ReadContainer(TReadFile& file, const std::string& path,
                                                 std::int64_t fileSize, const TMasterKey& masterKey,
                                                 std::int64_t bodyLimit,
                                                 std::optional<TFileKey>& key) {
    constexpr std::size_t HeaderSize = 8;
    // How much of a file of fileSize bytes is read: all of it, or the header
    // and at most bodyLimit bytes of content.
    const auto wanted = [bodyLimit](std::int64_t fileSize) {
        return bodyLimit < 0
                   ? fileSize
                   : std::min(fileSize, static_cast<std::int64_t>(HeaderSize) + bodyLimit);
    };
    std::int64_t size = wanted(fileSize);
    auto stream = std::make_unique<TDecipheredStream>();
    TByteBuffer& data = stream->Data;
    key.reset();
    try {
        data.reserve(static_cast<std::size_t>(std::max<std::int64_t>(size, HeaderSize)));
        // Read until the position meets the size, which is asked again at
        // the end so that a file still growing is followed. A file too short
        // for the header, or whose header cannot be read, gives no stream;
        // after the header, a failed read or one that delivers nothing before
        // the size is reached (the file shrank) is an error.
        for (;;) {
            const std::size_t position = data.size();
            if (static_cast<std::int64_t>(position) >= size && position >= HeaderSize) {
                fileSize = file.Size();
                if (fileSize < 0) {
                    ThrowReadError(path, file.LastError());
                }
                if (fileSize < static_cast<std::int64_t>(position)) {
                    ThrowChangedWhileRead(path);
                }
                size = wanted(fileSize);
                if (size == static_cast<std::int64_t>(position)) {
                    break;
                }
            }
            const std::size_t want = static_cast<std::int64_t>(position) < size
                                         ? static_cast<std::size_t>(std::min<std::int64_t>(
                                               size - static_cast<std::int64_t>(position),
                                               static_cast<std::int64_t>(ChunkSize)))
                                         : HeaderSize - position;
            data.resize(position + want);
            const std::int64_t got = file.Read(data.data() + position, want);
            data.resize(position + static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
            if (got <= 0) {
                if (data.size() < HeaderSize) {
                    return nullptr;
                }
                if (got < 0) {
                    ThrowReadError(path, file.LastError());
                }
                ThrowChangedWhileRead(path);
            }
            if (!key && data.size() >= HeaderSize) {
                key = MakeFileKey(data.data(), masterKey);
            }
            if (key) {
                const std::size_t from = std::max(position, HeaderSize);
                XorWithKey(data.data() + from, data.size() - from, key->Key, from - HeaderSize);
            }
        }
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory();
    }
    stream->Start = HeaderSize;
    stream->Pos = 0;
    return stream;
}

} // namespace mapview
