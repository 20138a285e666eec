// Scratch files of a build. The input is written out once as it is read and
// read back in order, so a build holds what it is working on, never its
// whole input: a map of any size builds in bounded memory.
#pragma once

#include "builder/PlanePlaces.h"
#include "storage/MemoryBlocks.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mapview::make {

// An unnamed scratch file: created at path when its first bytes are written
// out, and unlinked at once, so it goes away with the process however that
// ends, and nothing is left behind; one that is never written costs no file.
// Appends go through a buffer; reads by offset (pread) may run on several
// threads at once after Flush.
class TSpillFile {
public:
    // Flush (and so Append) throws EInOutError when the file cannot be made.
    explicit TSpillFile(const std::string& path);
    ~TSpillFile();
    TSpillFile(const TSpillFile&) = delete;
    TSpillFile& operator=(const TSpillFile&) = delete;

    void Append(const void* data, std::size_t n);
    void Flush();
    // Flushes, and gives the buffer's memory back until the next Append.
    void Release();
    // Bytes appended so far, buffered ones included.
    std::uint64_t Size() const { return Written + Buffer.size(); }
    // Reads n bytes at offset, which must lie in what was flushed.
    void ReadAt(std::uint64_t offset, void* data, std::size_t n) const;
    // Lets the file go, and with it its disk space, which may take a while
    // (the file system can be writing it out); nothing is read after.
    void Close();

private:
    void Create();

    std::string Path;    // for messages
    int Descriptor = -1; // none until bytes are written out
    std::vector<std::uint8_t> Buffer;
    std::uint64_t Written = 0;
};

// Reads a spill file from the start, in order, through a buffer.
class TSpillReader {
public:
    explicit TSpillReader(const TSpillFile& file) : File(file), End(file.Size()) {}
    bool AtEnd() const { return Position == End; }
    void Read(void* data, std::size_t n);

private:
    const TSpillFile& File;
    std::uint64_t End;
    std::uint64_t Position = 0; // of the next byte to hand out
    std::vector<std::uint8_t> Buffer;
    std::size_t BufferAt = 0;
};

// Bytes read back from a scratch file: in huge pages, not zeroed first.
using TBucketBytes = std::vector<std::uint8_t, TNoInitAllocator<std::uint8_t>>;

// The bytes of a bucket taken whole, as the runs they were gathered in: the
// memory they were filed into, handed over as it is, and what was written
// out, read back. Bytes given to the bucket in one Append lie in one run.
class TBucketRecords {
public:
    struct TRun {
        const std::uint8_t* Data;
        std::size_t Size;
    };

    TBucketRecords() = default;
    TBucketRecords(TBucketRecords&& other) noexcept { Swap(other); }
    TBucketRecords& operator=(TBucketRecords&& other) noexcept {
        TBucketRecords().Swap(*this);
        Swap(other);
        return *this;
    }
    ~TBucketRecords();

    // Adds bytes read from elsewhere (another process's records) as the
    // last run.
    void Add(TBucketBytes bytes) {
        Bytes += bytes.size();
        ReadBack.push_back(std::move(bytes)); // its data stays where it is
        RunList.push_back({ReadBack.back().data(), ReadBack.back().size()});
    }

    // In the order the bytes were given.
    const std::vector<TRun>& Runs() const { return RunList; }
    std::uint64_t Size() const { return Bytes; }
    bool Empty() const { return Bytes == 0; }
    // The runs one after another (for tests).
    std::vector<std::uint8_t> Joined() const;

private:
    friend class TBucketStore;
    void Swap(TBucketRecords& other) noexcept {
        RunList.swap(other.RunList);
        Pieces.swap(other.Pieces);
        ReadBack.swap(other.ReadBack);
        std::swap(Bytes, other.Bytes);
    }

    std::vector<TRun> RunList;
    std::vector<std::pair<std::uint8_t*, std::size_t>> Pieces; // held memory: data, capacity
    std::vector<TBucketBytes> ReadBack;
    std::uint64_t Bytes = 0;
};

// Records sorted into buckets (strips or blocks of the map) on disk: each
// bucket's bytes are gathered in memory and written out as chunks once the
// memory of all buckets, room to grow included, passes a limit. A bucket
// reads back as the bytes given to it, in the order given.
//
// A bucket gathers its bytes in a list of pieces, each twice the size of the
// one before up to 2 MiB (those in huge pages), so that filing never moves
// what was filed before: a growing array would copy it and touch fresh
// memory each time it doubles. The bytes of one Append go into one piece
// (one larger than 2 MiB, if they need it), so that they are taken as one
// run, and a record never straddles two; what is left of a piece when the
// next bytes do not fit stays unused.
class TBucketStore {
public:
    using TKey = TBlockKey;

    TBucketStore(const std::string& path, std::size_t memoryLimit);
    void Append(const TKey& key, const std::uint8_t* bytes, std::size_t size);
    // Memory held for bytes not yet written out: the pieces they fill,
    // room to grow included, which the memory limit counts.
    std::size_t HeldBytes() const { return Held; }
    // Writes out every bytes held, giving the memory back.
    void WriteOut();
    // Makes what was written out readable; call before taking buckets. What
    // is still held stays in memory: a store that never reached its limit
    // costs no disk at all.
    void Finish();
    // Every bucket given bytes, in key order.
    std::vector<TKey> Keys() const;
    std::uint64_t BytesOf(const TKey& key) const;
    // Every bucket given bytes and its bytes, in key order.
    std::vector<std::pair<TKey, std::uint64_t>> KeyBytes() const;
    // The bytes of the bucket at key, after Finish; what it held in memory
    // is handed over, not copied, so the bucket is taken once.
    TBucketRecords Take(const TKey& key);
    // As Take, adding the bucket's runs after those of records.
    void TakeInto(const TKey& key, TBucketRecords& records);
    // Forgets the bucket at key, what it holds in memory and on disk: it is
    // another build's work.
    void Drop(const TKey& key);
    // Bytes written out and not yet taken.
    std::uint64_t UnreadBytes() const { return Unread; }
    // Reads back, after Finish, all that was written out and not yet taken,
    // so that the buckets are taken from memory from now on and the
    // scratch file can be closed.
    void ReadAllBack();
    // Closes the scratch file, after ReadAllBack; Take may run meanwhile.
    void CloseFile() { File.Close(); }

    TBucketStore(const TBucketStore&) = delete;
    TBucketStore& operator=(const TBucketStore&) = delete;
    ~TBucketStore();

private:
    struct TPiece {
        std::uint8_t* Data = nullptr;
        std::size_t Capacity = 0;
        std::size_t Used = 0;
    };
    struct TBucket {
        std::vector<TPiece> Held;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> Chunks; // offset, size
        std::vector<TBucketBytes> ReadBack; // chunks read from the file, not yet taken
        std::uint64_t Bytes = 0;
        std::size_t HeldBytes = 0;  // filed into Held
        std::size_t HeldMemory = 0; // the capacity of Held
    };
    static void Release(TBucket& bucket);
    // Reads the bucket's chunks from the file into its ReadBack.
    void ReadChunks(TBucket& bucket);

    TSpillFile File;
    std::size_t MemoryLimit;
    std::size_t Held = 0;
    std::uint64_t Unread = 0;
    // Hashed, not ordered: a store of strips holds hundreds of thousands,
    // and every record filed looks its bucket up.
    struct TKeyHash {
        std::size_t operator()(const TKey& key) const {
            std::uint64_t h = static_cast<std::uint64_t>(key.Column) * 0x9E3779B97F4A7C15ull ^
                              (static_cast<std::uint64_t>(key.Row) + 0x632BE59BD9B4E019ull);
            h ^= h >> 29;
            return static_cast<std::size_t>(h * 0xBF58476D1CE4E5B9ull);
        }
    };
    std::unordered_map<TKey, TBucket, TKeyHash> Buckets;
    // Those given memory since the last write-out (some taken since), in
    // the order they were: what the next write-out goes through.
    std::vector<TBucket*> HeldBuckets;
    TKey LastKey;                  // of the last Append,
    TBucket* LastBucket = nullptr; // and its bucket
};

// Bucket stores filled from consecutive runs of the input, read as one: a
// bucket holds the bytes each store was given for it, store after store, as
// one store filled from the whole input in order would hold them.
class TBucketStores {
public:
    // A new store after the others, its scratch file at path.
    TBucketStore& Add(const std::string& path, std::size_t memoryLimit);
    // Drops every store and its scratch file.
    void Clear();
    // As the store's, for every store.
    void WriteOut();
    void Finish();
    std::vector<TBucketStore::TKey> Keys() const;
    // Every bucket given bytes, and its bytes over every store, in key
    // order.
    std::vector<std::pair<TBucketStore::TKey, std::uint64_t>> KeyBytes() const;
    TBucketRecords Take(const TBucketStore::TKey& key);
    // As Take, adding the bucket's runs after those of records.
    void TakeInto(const TBucketStore::TKey& key, TBucketRecords& records);
    void Drop(const TBucketStore::TKey& key);
    // As the store's, for every store.
    std::uint64_t UnreadBytes() const;
    void ReadAllBack();
    void CloseFiles();

private:
    std::vector<std::unique_ptr<TBucketStore>> Stores;
};

// The numbers records are made of, in the machine's own byte order: scratch
// records never leave the process that wrote them.
// The writer fills room made beforehand, bytes the record's size: a record
// is put with one resize of its vector, not one per number.
class TRecordWriter {
public:
    TRecordWriter(std::vector<std::uint8_t>& out, std::size_t bytes) {
        const std::size_t at = out.size();
        out.resize(at + bytes);
        To = out.data() + at;
        End = To + bytes;
    }
    template <typename T> void Put(T value) {
        static_assert(std::is_arithmetic_v<T>);
        if (static_cast<std::size_t>(End - To) < sizeof(T)) {
            throw std::logic_error("A scratch record is longer than its room");
        }
        std::memcpy(To, &value, sizeof(T));
        To += sizeof(T);
    }
    // The bytes of n values as they lie in memory, as Put would write them
    // one by one.
    template <typename T> void PutArray(const T* values, std::size_t n) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (static_cast<std::size_t>(End - To) / sizeof(T) < n) {
            throw std::logic_error("A scratch record is longer than its room");
        }
        if (n > 0) { // an empty array's data may be null
            std::memcpy(To, values, n * sizeof(T));
            To += n * sizeof(T);
        }
    }

private:
    std::uint8_t* To;
    std::uint8_t* End;
};

class TRecordReader {
public:
    TRecordReader(const std::uint8_t* data, std::size_t size) : Data(data), End(data + size) {}
    bool AtEnd() const { return Data == End; }
    std::size_t Left() const { return static_cast<std::size_t>(End - Data); }
    void Skip(std::size_t n) {
        CheckLeft(n);
        Data += n;
    }
    template <typename T> T Get() {
        static_assert(std::is_arithmetic_v<T>);
        T value;
        CheckLeft(sizeof(T));
        std::copy(Data, Data + sizeof(T), reinterpret_cast<std::uint8_t*>(&value));
        Data += sizeof(T);
        return value;
    }
    // n values written by PutArray, checked to be there before anything is
    // made of them.
    template <typename T> std::vector<T> GetArray(std::size_t n) {
        static_assert(std::is_trivially_copyable_v<T>);
        CheckLeft(n <= Left() / sizeof(T) ? n * sizeof(T) : Left() + 1); // not overflowing
        std::vector<T> values(n);
        if (n > 0) { // an empty array's data may be null
            std::memcpy(values.data(), Data, n * sizeof(T));
            Data += n * sizeof(T);
        }
        return values;
    }

private:
    void CheckLeft(std::size_t n) const;

    const std::uint8_t* Data;
    const std::uint8_t* End;
};

} // namespace mapview::make
