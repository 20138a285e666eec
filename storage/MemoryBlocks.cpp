#include "storage/MemoryBlocks.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
    State->SlotBytes = RoundUp(slotBytes, alignof(std::max_align_t));
}

void* TSlotPool::Take() {
    const std::lock_guard<std::mutex> hold(State->Lock);
    if (State->Free.empty()) {
        const std::size_t count = std::max<std::size_t>(1, HugePage / State->SlotBytes);
        auto* block = static_cast<std::uint8_t*>(AllocateLargeBlock(count * State->SlotBytes));
        State->Free.reserve(State->Free.size() + count);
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

void FreeLargeBlock(void* block, std::size_t bytes) noexcept {
    if (bytes >= HugePage) {
        ::munmap(block, RoundUp(bytes, HugePage));
    } else {
        ::operator delete(block);
    }
}

} // namespace mapview
