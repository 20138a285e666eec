/*
 * Gathers appended bytes per key in memory and spills them to a scratch file when the memory held
 * passes a limit, then hands each key's bytes back in the order they came. Appends fill pieces of
 * a bucket; a write-out turns the pieces into chunks, each an offset and size in the store's file,
 * and a take joins the chunks read back with the pieces still held. The counters of held memory
 * and unread bytes must move with every such step, since the limit and the progress of reading
 * rest on them. A group of stores answers as one by asking its members in the order they were
 * added. All appends come first, then Finish, then the takes; a file may be closed once
 * ReadAllBack has emptied the chunk lists.
 */
#include "builder/Spill.h"

#include "storage/Errors.h"
#include "storage/FileAccess.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace mapview::make {
namespace {

// 1 MiB, both the fill at which a spill file writes its buffer out and the most a TSpillReader
// fetches at once.
constexpr std::size_t FileBufferSize = 1 << 20;

// The error code comes in as an argument, so errno is read before the building of the message can
// change it.
[[noreturn]] void ThrowScratchError(const std::string& path, const char* action, int error) {
    throw EInOutError("Cannot " + std::string(action) + " scratch file \"" + MessagePath(path) +
                          "\": " + SystemErrorText(error),
                      error);
}

} // namespace

TSpillFile::TSpillFile(const std::string& path) : Path(path) {}

// Bytes still buffered are discarded here, not written: the file has no name left to read them by.
TSpillFile::~TSpillFile() {
    Close();
}

void TSpillFile::Close() {
    if (Descriptor >= 0) {
        ::close(Descriptor);
        Descriptor = -1;
    }
}

void TSpillFile::Create() {
    // O_EXCL makes an existing file at the path an error instead of overwriting it, and O_CLOEXEC
    // keeps the descriptor out of programs the process starts.
    Descriptor = ::open(Path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (Descriptor < 0) {
        ThrowScratchError(Path, "create", errno);
    }
    ::unlink(Path.c_str());
}

void TSpillFile::Append(const void* data, std::size_t n) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    Buffer.reserve(FileBufferSize); // after a Release
    // With 1,000,000 bytes buffered and 100,000 coming, the sum passes 1,048,576, so the old bytes
    // go out first and the new ones start an empty buffer.
    if (Buffer.size() + n > FileBufferSize) {
        Flush();
    }
    // Such an n always took the branch above, so the buffer is empty here and assign overwrites
    // nothing.
    if (n > FileBufferSize) {
        Buffer.assign(bytes, bytes + n);
        Flush();
        return;
    }
    Buffer.insert(Buffer.end(), bytes, bytes + n);
}

void TSpillFile::Flush() {
    if (Buffer.empty()) {
        return;
    }
    if (Descriptor < 0) {
        Create();
    }
    std::size_t done = 0;
    while (done < Buffer.size()) {
        // The offset is explicit, so after a short write the loop carries on at exactly the first
        // byte not yet written.
        const ssize_t n = ::pwrite(Descriptor, Buffer.data() + done, Buffer.size() - done,
                                   static_cast<off_t>(Written + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is reported as a full disk.
            ThrowScratchError(Path, "write", n < 0 ? errno : ENOSPC);
        }
        done += static_cast<std::size_t>(n);
    }
    // Moved from one term of Size to the other: a flush leaves Size unchanged, which chunk offsets
    // depend on.
    Written += Buffer.size();
    Buffer.clear();
}

void TSpillFile::Release() {
    Flush();
    // Swapping with an empty vector frees the memory; clear would keep the capacity.
    std::vector<std::uint8_t>().swap(Buffer);
}

void TSpillFile::ReadAt(std::uint64_t offset, void* data, std::size_t n) const {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(Descriptor, static_cast<std::uint8_t*>(data) + done, n - done,
                                    static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // A return of 0 is the end of the file before n bytes came, which has no errno of its
            // own.
            ThrowScratchError(Path, "read", got < 0 ? errno : EIO);
        }
        done += static_cast<std::size_t>(got);
    }
}

void TSpillReader::Read(void* data, std::size_t n) {
    auto* out = static_cast<std::uint8_t*>(data);
    while (n > 0) {
        // Refilled only when used up, so Position, which counts bytes handed out, is then also the
        // file offset to fetch from. A file of 2.5 MiB comes in as 1, 1 and 0.5 MiB.
        if (BufferAt == Buffer.size()) {
            const std::uint64_t left = End - (Position);
            if (left == 0) {
                throw EMapError("A scratch file of the build ended early");
            }
            Buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, FileBufferSize)));
            File.ReadAt(Position, Buffer.data(), Buffer.size());
            BufferAt = 0;
        }
        const std::size_t take = std::min(n, Buffer.size() - BufferAt);
        std::copy(Buffer.begin() + BufferAt, Buffer.begin() + BufferAt + take, out);
        BufferAt += take;
        Position += take;
        out += take;
        n -= take;
    }
}

namespace {

// The first piece of a bucket, and the most one piece holds.
constexpr std::size_t FirstPiece = 256;
constexpr std::size_t LargestPiece = std::size_t{2} << 20;

} // namespace

TBucketStore::TBucketStore(const std::string& path, std::size_t memoryLimit)
    : File(path), MemoryLimit(memoryLimit) {}

// Pieces are raw blocks that their vector does not free, so each bucket has to release them.
TBucketStore::~TBucketStore() {
    for (auto& entry : Buckets) {
        Release(entry.second);
    }
}

// Leaves the store's own Held total alone: WriteOut zeroes it for all buckets together, Drop
// subtracts this bucket's share beforehand.
void TBucketStore::Release(TBucket& bucket) {
    for (const TPiece& piece : bucket.Held) {
        FreeLargeBlock(piece.Data, piece.Capacity);
    }
    // The list's room too: a store of strips holds hundreds of thousands of
    // buckets, most of which get nothing more once written out.
    std::vector<TPiece>().swap(bucket.Held);
    bucket.HeldBytes = 0;
    bucket.HeldMemory = 0;
}

void TBucketStore::Append(const TKey& key, const std::uint8_t* bytes, std::size_t size) {
    // A line's pieces mostly go to the strip of the one before.
    if (!LastBucket || !(LastKey == key)) {
        // Pointers to elements of an unordered_map survive rehashing, so this one and those in
        // HeldBuckets hold until the bucket is erased.
        LastBucket = &Buckets[key];
        LastKey = key;
    }
    TBucket& bucket = *LastBucket;
    if (size == 0) {
        return;
    }
    bucket.Bytes += size;
    bucket.HeldBytes += size;
    // A bucket taken and then filled again is listed twice; WriteOut empties it at the first entry
    // and skips the second.
    if (bucket.Held.empty()) {
        HeldBuckets.push_back(&bucket);
    }
    if (bucket.Held.empty() || bucket.Held.back().Capacity - bucket.Held.back().Used < size) {
        // Sizes run 256, 512, 1024 and so on. If 700 bytes do not fit the first piece, the next
        // would be 512, so it is made 700, and the one after it 1400.
        const std::size_t next = bucket.Held.empty()
                                     ? FirstPiece
                                     : std::min(LargestPiece, bucket.Held.back().Capacity * 2);
        const std::size_t capacity = std::max(next, size);
        bucket.Held.push_back(
            {static_cast<std::uint8_t*>(AllocateLargeBlock(capacity)), capacity, 0});
        bucket.HeldMemory += capacity;
        Held += capacity;
    }
    TPiece& piece = bucket.Held.back();
    std::copy(bytes, bytes + size, piece.Data + piece.Used);
    piece.Used += size;
    // Checked after filing, so Held can pass the limit by the piece just added before everything
    // is written out.
    if (Held > MemoryLimit) {
        WriteOut();
    }
}

void TBucketStore::WriteOut() {
    // Only the buckets holding memory: a store of strips holds hundreds of
    // thousands of buckets, most of them written out or taken already.
    for (TBucket* held : HeldBuckets) {
        TBucket& bucket = *held;
        if (bucket.Held.empty()) {
            continue; // taken since
        }
        // Size counts buffered bytes too, so it is where this bucket's first byte will land.
        // Pieces filled to 256 and 300 at size 1000 become one chunk (1000, 556), and the next
        // bucket starts at 1556.
        bucket.Chunks.emplace_back(File.Size(), bucket.HeldBytes);
        Unread += bucket.HeldBytes;
        for (const TPiece& piece : bucket.Held) {
            File.Append(piece.Data, piece.Used);
        }
        Release(bucket); // give the memory back
    }
    HeldBuckets.clear();
    Held = 0;
    File.Release(); // and the file's buffer: many stores may be written out
}

void TBucketStore::Finish() {
    File.Flush();
}

std::vector<TBucketStore::TKey> TBucketStore::Keys() const {
    std::vector<TKey> keys;
    for (const auto& entry : KeyBytes()) {
        keys.push_back(entry.first);
    }
    return keys;
}

std::uint64_t TBucketStore::BytesOf(const TKey& key) const {
    const auto found = Buckets.find(key);
    return found == Buckets.end() ? 0 : found->second.Bytes;
}

// Frees only the pieces taken over from a bucket; ReadBack frees itself. The runs merely point
// into both, so they are valid no longer than the records.
TBucketRecords::~TBucketRecords() {
    for (const auto& [data, capacity] : Pieces) {
        FreeLargeBlock(data, capacity);
    }
}

std::vector<std::uint8_t> TBucketRecords::Joined() const {
    std::vector<std::uint8_t> bytes;
    for (const TRun& run : RunList) {
        bytes.insert(bytes.end(), run.Data, run.Data + run.Size);
    }
    return bytes;
}

TBucketRecords TBucketStore::Take(const TKey& key) {
    TBucketRecords records;
    TakeInto(key, records);
    return records;
}

void TBucketStore::TakeInto(const TKey& key, TBucketRecords& records) {
    const auto found = Buckets.find(key);
    if (found == Buckets.end()) {
        return;
    }
    TBucket& bucket = found->second;
    // Chunks come before held pieces because whatever was written out was filed earlier than what
    // is still in memory.
    ReadChunks(bucket);
    for (TBucketBytes& bytes : bucket.ReadBack) {
        records.ReadBack.push_back(std::move(bytes)); // its data stays where it is
        records.RunList.push_back({records.ReadBack.back().data(), records.ReadBack.back().size()});
    }
    bucket.ReadBack.clear();
    // Room first: once a piece is the records', nothing may throw before the
    // bucket lets go of it.
    records.Pieces.reserve(records.Pieces.size() + bucket.Held.size());
    records.RunList.reserve(records.RunList.size() + bucket.Held.size());
    for (TPiece& piece : bucket.Held) {
        records.Pieces.emplace_back(piece.Data, piece.Capacity);
        records.RunList.push_back({piece.Data, piece.Used});
    }
    std::vector<TPiece>().swap(bucket.Held); // the pieces are the records' now
    // The bucket keeps its own count, so BytesOf and KeyBytes still report it after the take.
    records.Bytes += bucket.Bytes;
    Held -= bucket.HeldMemory;
    bucket.HeldBytes = 0;
    bucket.HeldMemory = 0;
}

void TBucketStore::Drop(const TKey& key) {
    const auto found = Buckets.find(key);
    if (found == Buckets.end()) {
        return;
    }
    TBucket& bucket = found->second;
    // Only chunks not yet read still count in Unread; ReadChunks has subtracted the others.
    for (const auto& chunk : bucket.Chunks) {
        Unread -= chunk.second;
    }
    Held -= bucket.HeldMemory;
    Release(bucket);
    // The entry would otherwise point to an erased bucket at the next write-out, and so would
    // LastBucket at the next Append.
    HeldBuckets.erase(std::remove(HeldBuckets.begin(), HeldBuckets.end(), &bucket),
                      HeldBuckets.end());
    LastBucket = nullptr;
    Buckets.erase(found);
}

void TBucketStore::ReadChunks(TBucket& bucket) {
    for (const auto& [offset, size] : bucket.Chunks) {
        TBucketBytes bytes(static_cast<std::size_t>(size));
        File.ReadAt(offset, bytes.data(), bytes.size());
        bucket.ReadBack.push_back(std::move(bytes));
        Unread -= size;
    }
    // With the list empty, a later call reads nothing and leaves Unread alone, so takes after
    // ReadAllBack do not touch the file.
    bucket.Chunks.clear();
}

void TBucketStore::ReadAllBack() {
    for (auto& entry : Buckets) {
        ReadChunks(entry.second);
    }
}

// The reference stays valid as more stores are added, since the list holds pointers. The order of
// the calls is the order in which a bucket's bytes are joined.
TBucketStore& TBucketStores::Add(const std::string& path, std::size_t memoryLimit) {
    Stores.push_back(std::make_unique<TBucketStore>(path, memoryLimit));
    return *Stores.back();
}

void TBucketStores::Clear() {
    Stores.clear();
}

void TBucketStores::WriteOut() {
    for (const auto& store : Stores) {
        store->WriteOut();
    }
}

void TBucketStores::Finish() {
    for (const auto& store : Stores) {
        store->Finish();
    }
}

std::vector<TBucketStore::TKey> TBucketStores::Keys() const {
    std::vector<TBucketStore::TKey> keys;
    for (const auto& entry : KeyBytes()) {
        keys.push_back(entry.first);
    }
    return keys;
}

std::vector<std::pair<TBucketStore::TKey, std::uint64_t>> TBucketStore::KeyBytes() const {
    std::vector<std::pair<TKey, std::uint64_t>> bytes;
    bytes.reserve(Buckets.size());
    for (const auto& [key, bucket] : Buckets) {
        bytes.emplace_back(key, bucket.Bytes);
    }
    // The hash map has no useful order, so the keys are sorted here.
    std::sort(bytes.begin(), bytes.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return bytes;
}

std::vector<std::pair<TBucketStore::TKey, std::uint64_t>> TBucketStores::KeyBytes() const {
    std::vector<std::vector<std::pair<TBucketStore::TKey, std::uint64_t>>> each;
    std::size_t count = 0;
    for (const auto& store : Stores) {
        each.push_back(store->KeyBytes());
        count += each.back().size();
    }
    std::vector<std::pair<TBucketStore::TKey, std::uint64_t>> all;
    all.reserve(count);
    for (auto& its : each) {
        all.insert(all.end(), its.begin(), its.end());
        // Frees each list as soon as it is copied, so that not all of them stay in memory beside
        // the joined one.
        std::vector<std::pair<TBucketStore::TKey, std::uint64_t>>().swap(its);
    }
    std::sort(all.begin(), all.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // One entry a key, its bytes over every store.
    std::size_t kept = 0;
    // Sorting put equal keys side by side, so they merge in place: A 10, A 5, B 7 becomes A 15, B
    // 7. kept never passes k, so no entry is overwritten before it is read.
    for (std::size_t k = 0; k < all.size(); ++k) {
        if (kept > 0 && all[kept - 1].first == all[k].first) {
            all[kept - 1].second += all[k].second;
        } else {
            all[kept++] = all[k];
        }
    }
    all.resize(kept);
    return all;
}

TBucketRecords TBucketStores::Take(const TBucketStore::TKey& key) {
    TBucketRecords records;
    TakeInto(key, records);
    return records;
}

void TBucketStores::TakeInto(const TBucketStore::TKey& key, TBucketRecords& records) {
    for (const auto& store : Stores) {
        store->TakeInto(key, records);
    }
}

void TBucketStores::Drop(const TBucketStore::TKey& key) {
    for (const auto& store : Stores) {
        store->Drop(key);
    }
}

std::uint64_t TBucketStores::UnreadBytes() const {
    std::uint64_t bytes = 0;
    for (const auto& store : Stores) {
        bytes += store->UnreadBytes();
    }
    return bytes;
}

void TBucketStores::ReadAllBack() {
    for (const auto& store : Stores) {
        store->ReadAllBack();
    }
}

void TBucketStores::CloseFiles() {
    for (const auto& store : Stores) {
        store->CloseFile();
    }
}

void TRecordReader::CheckLeft(std::size_t n) const {
    // Compares the bytes left with n instead of advancing the pointer, which a huge n could carry
    // past the end of the record. An n equal to what is left passes.
    if (static_cast<std::size_t>(End - Data) < n) {
        throw EMapError("A scratch record of the build is cut short");
    }
}

} // namespace mapview::make
