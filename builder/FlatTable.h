// A small open-addressing hash table for the per-cell work of the builder,
// where a node-based map would cost an allocation per point.
#pragma once

#include "builder/Geos.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace mapview::make {

inline std::uint64_t PointKey(const TIntPoint& p) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(p.X)) << 32 |
           static_cast<std::uint32_t>(p.Y);
}

// An open-addressing table from point or segment keys to small numbers.
// Kept per thread and reset from cell to cell, it costs no allocation once
// the thread has seen a larger cell.
template <typename Key, typename Hash> class TFlatTable {
public:
    // Empties the table, sized for count keys (it grows past that).
    void Reset(std::size_t count) {
        std::size_t size = 16;
        while (size < 2 * count) {
            size *= 2;
        }
        Keys.resize(size);
        Values.assign(size, Empty);
        Count = 0;
    }

    // The value of key, given value when it is new; and whether it was new.
    std::pair<std::uint32_t, bool> Insert(const Key& key, std::uint32_t value) {
        if (2 * (Count + 1) > Values.size()) {
            Grow();
        }
        const std::size_t mask = Values.size() - 1;
        for (std::size_t slot = Hash()(key) & mask;; slot = (slot + 1) & mask) {
            if (Values[slot] == Empty) {
                Keys[slot] = key;
                Values[slot] = value;
                ++Count;
                return {value, true};
            }
            if (Keys[slot] == key) {
                return {Values[slot], false};
            }
        }
    }

private:
    void Grow() {
        std::vector<Key> keys = std::move(Keys);
        std::vector<std::uint32_t> values = std::move(Values);
        Keys = {};
        Values = {};
        Reset(std::max<std::size_t>(values.size(), 8));
        for (std::size_t slot = 0; slot < values.size(); ++slot) {
            if (values[slot] != Empty) {
                Insert(keys[slot], values[slot]);
            }
        }
    }

    static constexpr std::uint32_t Empty = UINT32_MAX;
    std::vector<Key> Keys;
    std::vector<std::uint32_t> Values;
    std::size_t Count = 0;
};

struct TPointHash {
    std::size_t operator()(std::uint64_t key) const {
        key *= 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(key ^ (key >> 29));
    }
};

struct TPairHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& s) const {
        return TPointHash()(s.first * 0x9E3779B97F4A7C15ull ^ s.second);
    }
};

} // namespace mapview::make
