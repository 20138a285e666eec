// The map file container and its cipher.
//
// A container is an 8-byte header followed by the body: the plain content
// XORed, 8 bytes at a time, with a key made from the header and the master
// key. There is no magic number, length or checksum: the content's length is
// the file's size less 8, and a wrong master key deciphers to wrong bytes
// without any error.
#pragma once

#include "storage/FileAccess.h"
#include "storage/MemoryBlocks.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mapview {

// The 8-byte key shared by every file of a map. Kept out of every message
// and log: nothing prints it.
using TMasterKey = std::array<std::uint8_t, 8>;

// The key of one file, made from its header and the map's master key:
// HeaderMix[k] = header[k] ^ F, Key[k] = HeaderMix[k] ^ masterKey[k], F being
// all master key bytes XORed together.
struct TFileKey {
    std::uint8_t HeaderMix[8] = {};
    std::uint8_t Key[8] = {};
};
TFileKey MakeFileKey(const std::uint8_t header[8], const TMasterKey& masterKey);

// The bytes of a deciphered file: not zero-filled when they grow, since a
// read fills them at once.
using TByteBuffer = std::vector<std::uint8_t, TNoInitAllocator<std::uint8_t>>;

// An in-memory byte stream with a size and a read position, holding a file's
// deciphered content. Reads past the end deliver nothing and report no error.
class TDecipheredStream {
public:
    std::int64_t Size() const { return static_cast<std::int64_t>(Data.size() - Start); }
    std::int64_t Position() const { return Pos; }

    // Any absolute offset is allowed, also beyond the end.
    void SetPosition(std::int64_t position) { Pos = position < 0 ? 0 : position; }

    // Copies min(n, Size() - Position()) bytes from the position into buffer
    // and advances the position by that count, which it returns.
    std::size_t Read(void* buffer, std::size_t n);

    // Writes n bytes at the position, growing the stream where the write
    // passes its end, and advances the position.
    void Write(const void* buffer, std::size_t n);

    // The content for fast sequential access. Valid until the next Write.
    const std::uint8_t* Bytes() const { return Data.data() + Start; }

private:
    friend std::unique_ptr<TDecipheredStream> ReadContainer(TReadFile&, const std::string&,
                                                            std::int64_t, const TMasterKey&,
                                                            std::int64_t, std::optional<TFileKey>&);
    // The file is read into Data whole, header and all, in as few reads as
    // possible; the content starts after the header.
    TByteBuffer Data;
    std::size_t Start = 0;
    std::int64_t Pos = 0;
};

// Reads the container file at path (read from its start, size bytes long
// when it was opened) and deciphers it into a new stream positioned at 0.
// Holds no state: threads may read different files at once. key is set to
// the file's key as soon as its header is read, also when the read fails
// later. bodyLimit, the result and the errors are those of
// TQuillEncrypt::DecryptFile.
std::unique_ptr<TDecipheredStream> ReadContainer(TReadFile& file, const std::string& path,
                                                 std::int64_t size, const TMasterKey& masterKey,
                                                 std::int64_t bodyLimit,
                                                 std::optional<TFileKey>& key);

// ReadContainer for the file at path, which may be missing: sets exists to
// whether a regular file is there, and deciphers it when one is. Errors as
// TQuillEncrypt::DecryptFileIfExists.
std::unique_ptr<TDecipheredStream>
ReadContainerIfExists(const std::string& path, TFileSystem& files, const TMasterKey& masterKey,
                      bool& exists, std::int64_t bodyLimit, std::optional<TFileKey>& key);

// The cipher. One instance serves every file of the map; it keeps the key of
// the file it read last and holds no file or stream between calls.
// Not thread-safe: DecryptFile rewrites Key and HeaderMix.
class TQuillEncrypt {
public:
    // Key and HeaderMix start at zero; masterKey is the map's key setting.
    explicit TQuillEncrypt(const TMasterKey& masterKey = {});

    // Makes the working key of the file whose header this is:
    // HeaderMix[k] = header[k] ^ F, Key[k] = HeaderMix[k] ^ MasterKey[k],
    // F being all master key bytes XORed together.
    void SetKey(const std::uint8_t header[8]);

    // output[i] = Key[i] ^ input[i] for i < count; bytes of output from count
    // on are left as they were, and nothing is written when count <= 0.
    void DecryptBlock(const std::uint8_t input[8], std::int32_t count,
                      std::uint8_t output[8]) const;

    // Deciphers the whole container at path (relative to the working
    // directory unless absolute) into a new stream positioned at 0, owned by
    // the caller.
    //
    // With bodyLimit of 0 or more, at most that many bytes of content are
    // read and deciphered: the caller can never use more, and a sparse or
    // huge file then costs no more memory than that.
    //
    // Returns null when the file holds fewer than 8 bytes. Throws
    // EFOpenError naming the file's full path and the system's reason when
    // the file cannot be opened, EInOutError when a read fails or the file
    // changes size while it is read (no partial content is ever returned),
    // and EOutOfMemory when the content does not fit in memory.
    //
    // Cost: one open, two size queries and reads of up to 256 KiB at a time,
    // the header read with the content; the whole content is held in memory.
    std::unique_ptr<TDecipheredStream> DecryptFile(const std::string& path,
                                                   TFileSystem& files = SystemFileSystem(),
                                                   std::int64_t bodyLimit = -1);

    // DecryptFile for a file that may be missing, which is no error: sets
    // exists to whether a regular file is at path, and deciphers it when
    // one is. Testing and opening in one step saves a system call per file.
    std::unique_ptr<TDecipheredStream> DecryptFileIfExists(const std::string& path,
                                                           TFileSystem& files, bool& exists,
                                                           std::int64_t bodyLimit = -1);

    // The map's key, for readers of files that use no instance
    // (ReadContainer), and a file key such a reader made, which this
    // instance then keeps as the key of the file read last.
    const TMasterKey& Master() const { return MasterKey; }
    void Adopt(const TFileKey& key);

    std::uint8_t Key[8];
    std::uint8_t HeaderMix[8];

private:
    TMasterKey MasterKey;
};

// XORs n bytes of data in place with key, key byte (keyOffset + i) mod 8 for
// byte i. Shared with the container writer, since the same XOR enciphers.
void XorWithKey(std::uint8_t* data, std::size_t n, const std::uint8_t key[8],
                std::size_t keyOffset = 0);

} // namespace mapview
