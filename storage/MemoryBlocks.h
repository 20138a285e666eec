// Memory for the big in-memory copies of map files: deciphered streams and
// the catalogue.
//
// Reading a map touches every byte of these blocks, and on virtual machines
// the first touch of memory in 4 KiB pages is markedly slower than in 2 MiB
// huge pages (each page costs a round trip to the host). So blocks of 2 MiB
// and more get mappings of their own, aligned and marked for huge pages;
// smaller blocks come from operator new.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace mapview {

// A block of at least bytes bytes, aligned for any type. Throws
// std::bad_alloc when memory runs out. Thread-safe.
void* AllocateLargeBlock(std::size_t bytes);

// Gives back a block from AllocateLargeBlock; bytes must be the size asked
// for. Thread-safe.
void FreeLargeBlock(void* block, std::size_t bytes) noexcept;

// Fixed-size slots carved from large blocks (huge pages), for the many
// equal records a map holds (the tiles' grids): one allocation per block
// instead of per slot. Slots given back are reused; the blocks stay for the
// run. Thread-safe.
class TSlotPool {
public:
    explicit TSlotPool(std::size_t slotBytes);
    TSlotPool(const TSlotPool&) = delete;
    TSlotPool& operator=(const TSlotPool&) = delete;

    // An uninitialised slot. Throws std::bad_alloc when memory runs out.
    void* Take();
    void Give(void* slot) noexcept;

private:
    struct TState;
    TState* State; // never freed: slots may be given back at exit
};

// Memory for arrays that are many, mid-sized and long-lived (the points of
// every tile drawn): carved one after another from 32 MiB blocks in huge
// pages, so filling them costs a page fault per 2 MiB rather than per
// 4 KiB. A block goes back to the system once every array in it has.
// Thread-safe.
class TArena {
public:
    static TArena& Shared();
    // At least bytes bytes, aligned for any type. Throws std::bad_alloc.
    void* Take(std::size_t bytes);
    void Give(void* memory, std::size_t bytes) noexcept;

private:
    TArena() = default;
    struct TState;
    TState* State = nullptr; // never freed: arrays may be given back at exit
};

// A standard allocator over the shared TArena that leaves new elements
// uninitialised.
template <typename T> struct TArenaAllocator : std::allocator<T> {
    template <typename U> struct rebind { using other = TArenaAllocator<U>; };
    using std::allocator<T>::allocator;
    T* allocate(std::size_t n) { return static_cast<T*>(TArena::Shared().Take(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { TArena::Shared().Give(p, n * sizeof(T)); }
    template <typename U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <typename U, typename... Args> void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A standard allocator over AllocateLargeBlock.
template <typename T> struct TLargeBlockAllocator : std::allocator<T> {
    template <typename U> struct rebind { using other = TLargeBlockAllocator<U>; };
    using std::allocator<T>::allocator;
    T* allocate(std::size_t n) { return static_cast<T*>(AllocateLargeBlock(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { FreeLargeBlock(p, n * sizeof(T)); }
};

// As TLargeBlockAllocator, and leaves new elements uninitialised when a
// vector grows, so reading a file into it does not first fill it with zeros.
template <typename T> struct TNoInitAllocator : TLargeBlockAllocator<T> {
    template <typename U> struct rebind { using other = TNoInitAllocator<U>; };
    using TLargeBlockAllocator<T>::TLargeBlockAllocator;
    template <typename U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <typename U, typename... Args> void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

} // namespace mapview
