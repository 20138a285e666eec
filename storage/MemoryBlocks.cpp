/*
 * Requests of 2 MiB and more are mapped straight from the kernel, smaller ones go to operator new,
 * and the size alone tells the two apart again when a block is freed. The slot pool and the arena
 * carve their pieces from such blocks, each under a mutex of its own. The pool hands out equal
 * slots through a free list. The arena moves an offset through its current block and counts the
 * arrays still out to decide when a block can be reused or released.
 */
#include "storage/MemoryBlocks.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <vector>

namespace mapview {
namespace {

constexpr std::size_t HugePage = std::size_t{2} << 20;

std::size_t RoundUp(std::size_t n, std::size_t step) {
    return (n + step - 1) / step * step;
}

// A mapping of length bytes (a multiple of HugePage) starting on a huge-page
// boundary, marked for huge pages. Null when memory runs out.
void* MapHugePages(std::size_t length) {
    // Ask for one huge page more and trim the ends to the boundary.
    const std::size_t padded = length + HugePage;
    void* raw = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        return nullptr;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    // mmap promises only page alignment. For a length of 2 MiB mapped at 5 MiB, aligned is 6 MiB,
    // and 1 MiB is cut from each end; mapped at 4 MiB, the whole spare 2 MiB goes from the tail.
    const std::uintptr_t aligned = RoundUp(start, HugePage);
    if (aligned > start) {
        ::munmap(raw, aligned - start);
    }
    const std::uintptr_t end = aligned + length;
    if (start + padded > end) {
        ::munmap(reinterpret_cast<void*>(end), start + padded - end);
    }
    ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

} // namespace

void* AllocateLargeBlock(std::size_t bytes) {
    if (bytes >= HugePage) {
        void* block = MapHugePages(RoundUp(bytes, HugePage));
        if (!block) {
            throw std::bad_alloc();
        }
        return block;
    }
    return ::operator new(bytes);
}

struct TSlotPool::TState {
    std::mutex Lock;
    std::size_t SlotBytes;
    std::vector<void*> Free;
};

TSlotPool::TSlotPool(std::size_t slotBytes) : State(new TState) {
    // A rounded size keeps every slot in a block aligned, not just the first. slotBytes must be
    // above 0, since Take divides by it.
    State->SlotBytes = RoundUp(slotBytes, alignof(std::max_align_t));
}

void* TSlotPool::Take() {
    const std::lock_guard<std::mutex> hold(State->Lock);
    if (State->Free.empty()) {
        // Slots of 16384 bytes come 128 to a 2 MiB block; a slot larger than 2 MiB gets a block to
        // itself.
        const std::size_t count = std::max<std::size_t>(1, HugePage / State->SlotBytes);
        auto* block = static_cast<std::uint8_t*>(AllocateLargeBlock(count * State->SlotBytes));
        State->Free.reserve(State->Free.size() + count);
        // Pushed from the last slot down, so that taking from the back hands out the lowest
        // address first.
        for (std::size_t k = count; k-- > 0;) {
            State->Free.push_back(block + k * State->SlotBytes);
        }
    }
    void* slot = State->Free.back();
    State->Free.pop_back();
    return slot;
}

void TSlotPool::Give(void* slot) noexcept {
    const std::lock_guard<std::mutex> hold(State->Lock);
    State->Free.push_back(slot); // reserved when the slot's block was made
}

struct TArena::TState {
    struct TBlock {
        std::uint8_t* Base = nullptr;
        std::size_t Size = 0;
        std::size_t Used = 0;
        std::size_t Live = 0; // arrays taken and not yet given back
    };
    std::mutex Lock;
    std::map<std::uintptr_t, TBlock> Blocks; // by base address
    TBlock* Current = nullptr;               // the block being carved
};

TArena& TArena::Shared() {
    static TArena arena;
    static std::once_flag made;
    std::call_once(made, [] { arena.State = new TState; });
    return arena;
}

void* TArena::Take(std::size_t bytes) {
    constexpr std::size_t BlockBytes = std::size_t{32} << 20;
    // A request for 0 bytes still takes up room, so no two live arrays share an address.
    bytes = RoundUp(std::max<std::size_t>(bytes, 1), alignof(std::max_align_t));
    const std::lock_guard<std::mutex> hold(State->Lock);
    TState::TBlock* block = State->Current;
    if (!block || block->Size - block->Used < bytes) {
        const std::size_t size = RoundUp(std::max(bytes, BlockBytes), HugePage);
        auto* base = static_cast<std::uint8_t*>(AllocateLargeBlock(size));
        // Current may point into the map because std::map leaves its other elements in place on
        // insert and erase.
        auto& made = State->Blocks[reinterpret_cast<std::uintptr_t>(base)];
        made = {base, size, 0, 0};
        // The block given up keeps its arrays; it goes once they have.
        if (block && block->Live == 0) {
            // With no arrays left in it, no later Give would release this block.
            FreeLargeBlock(block->Base, block->Size);
            State->Blocks.erase(reinterpret_cast<std::uintptr_t>(block->Base));
        }
        block = State->Current = &made;
    }
    void* memory = block->Base + block->Used;
    block->Used += bytes;
    ++block->Live;
    return memory;
}

void TArena::Give(void* memory, std::size_t) noexcept {
    const std::lock_guard<std::mutex> hold(State->Lock);
    // The block holding memory is the last one whose base is not above it: with bases at 32 and 96
    // MiB, an array at 40 MiB finds 96 and steps back to 32.
    auto found = State->Blocks.upper_bound(reinterpret_cast<std::uintptr_t>(memory));
    if (found == State->Blocks.begin()) {
        return;
    }
    --found;
    TState::TBlock& block = found->second;
    if (--block.Live == 0) {
        if (&block == State->Current) {
            block.Used = 0; // start the block afresh
        } else {
            FreeLargeBlock(block.Base, block.Size);
            State->Blocks.erase(found);
        }
    }
}

void FreeLargeBlock(void* block, std::size_t bytes) noexcept {
    // This test must stay the same as in AllocateLargeBlock, or memory would go back the wrong
    // way.
    if (bytes >= HugePage) {
        ::munmap(block, RoundUp(bytes, HugePage));
    } else {
        ::operator delete(block);
    }
}

} // namespace mapview
