// Where mapmake's reading puts what it reads: a scratch copy of the
// projected input, or the cut into cells; and what both share, the check
// for lines given again and the data's north-west corner.
#pragma once

#include "builder/CellBuilder.h"
#include "builder/GeometrySink.h"
#include "builder/Spill.h"
#include "storage/MemoryBlocks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace mapview::make {

// Remembers recent lines by a 128-bit hash that does not depend on their
// direction, in a table of fixed size, so that a line given again (the same
// border in two layers, a feature given many times) is left out before it
// costs anything. It is only a saving: each cell drops repeated segments
// anyway, keeping their first appearance, so the map is the same whatever
// this catches, as long as the first copy of a line in the input's order
// is never left out. Pieces of an input may be read out of their order, so
// a line counts as seen only where it came in the same piece or an earlier
// one.
class TRepeatedLines {
public:
    // The lines from now on are of piece piece (their place in the input's
    // order; 0 at first), of bytes bytes of input (0 when unknown). The
    // table is sized by the largest piece so far: a small input read on
    // many threads costs small tables.
    void StartPiece(std::size_t piece, std::uint64_t bytes = 0) {
        Piece = piece;
        const std::size_t wanted = SlotsFor(bytes);
        if (Slots.size() < wanted) {
            // Lines seen so far are forgotten: fewer copies are caught,
            // which the cells make up for.
            Slots = std::vector<TSlot, TLargeBlockAllocator<TSlot>>(wanted);
        }
    }

    // True when line was seen before (as far as the table remembers) in the
    // current piece or an earlier one.
    bool SeenBefore(const TLineD& line) {
        // Hashed from whichever end comes first (by its points, read from
        // both ends at once until they differ), the line and its reverse
        // hash alike.
        bool forward = true;
        for (std::size_t i = 0, j = line.size(); i + 1 < j; ++i) {
            --j;
            if (line[i].X != line[j].X || line[i].Y != line[j].Y) {
                forward =
                    std::make_pair(line[i].X, line[i].Y) < std::make_pair(line[j].X, line[j].Y);
                break;
            }
        }
        const auto key =
            forward ? Hash(line.begin(), line.end()) : Hash(line.rbegin(), line.rend());
        if (Slots.empty()) {
            Slots = std::vector<TSlot, TLargeBlockAllocator<TSlot>>(MostSlots);
        }
        TSlot& slot = Slots[key.first & (Slots.size() - 1)];
        if (slot.Key == key && slot.Piece <= Piece) {
            return true;
        }
        slot = {key, Piece};
        return false;
    }

private:
    template <typename Iterator>
    static std::pair<std::uint64_t, std::uint64_t> Hash(Iterator begin, Iterator end) {
        std::uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
        for (Iterator p = begin; p != end; ++p) {
            for (const double v : {p->X, p->Y}) {
                std::uint64_t bits;
                std::memcpy(&bits, &v, sizeof bits);
                a = (a ^ bits) * 0x100000001b3ull;
                b = (b + bits) * 0x9E3779B97F4A7C15ull;
                b ^= b >> 29;
            }
        }
        return {a ^ (a >> 31), b};
    }

    struct TSlot {
        std::pair<std::uint64_t, std::uint64_t> Key;
        std::size_t Piece;
    };
    // At most 2^16 slots, 1.5 MB a reading thread: enough for the copies
    // that come close together (a feature given many times); repeats far
    // apart still go once per cell. A piece of known size gets a slot for
    // every 32 bytes (a line takes more), a power of two from 2^12 up.
    static constexpr std::size_t MostSlots = std::size_t{1} << 16;
    static std::size_t SlotsFor(std::uint64_t bytes) {
        std::size_t count = std::size_t{1} << 12;
        while (count < MostSlots && (bytes == 0 || count * 32 < bytes)) {
            count *= 2;
        }
        return count;
    }
    // In huge pages: every thread reading a piece makes a table, and 1,536
    // first touches of small pages cost a few milliseconds on a virtual
    // machine, the three of huge pages next to nothing. Made at the first
    // piece or line.
    std::vector<TSlot, TLargeBlockAllocator<TSlot>> Slots;
    std::size_t Piece = 0;
};

// The north-west corner of the points it is shown: the least X, the
// greatest Y (the projection's Y grows north).
class TNorthWest {
public:
    void Take(const TPointD& p) {
        MinX = std::min(MinX, p.X);
        MaxY = std::max(MaxY, p.Y);
    }
    void Take(const TNorthWest& other) {
        MinX = std::min(MinX, other.MinX);
        MaxY = std::max(MaxY, other.MaxY);
    }
    TPointD NorthWest() const { return {MinX, MaxY}; }

private:
    double MinX = std::numeric_limits<double>::infinity();
    double MaxY = -std::numeric_limits<double>::infinity();
};

// What the reader hands over, projected, written to a scratch file as it
// comes; and the north-west corner of it all, which the map's origin
// defaults to and which is known only once everything has been read.
class TProjectedSpill final : public TGeometrySink {
public:
    // repeats remembers the lines seen; several copies may share one, one
    // after another.
    TProjectedSpill(const std::string& path, TRepeatedLines& repeats)
        : File(path), Repeats(repeats) {}

    // Puts what is written on disk and gives the buffer back, for a copy
    // that waits to be read among others.
    void Finish() { File.Release(); }

    void Line(TLineD&& line) override {
        if (!Repeats.SeenBefore(line)) {
            Put(Kind::Line, line.data(), line.size());
        }
    }
    void Point(const TPointD& point) override { Put(Kind::Point, &point, 1); }

    std::size_t Count() const { return Items; }
    TPointD NorthWest() const { return Corner.NorthWest(); }

    // Calls line(const TLineD&) and point(const TPointD&) for everything
    // written, in order.
    template <typename OnLine, typename OnPoint> void ForEach(OnLine&& line, OnPoint&& point) {
        File.Flush();
        TSpillReader reader(File);
        TLineD points;
        while (!reader.AtEnd()) {
            Kind kind{};
            std::uint32_t count = 0;
            reader.Read(&kind, sizeof kind);
            reader.Read(&count, sizeof count);
            points.resize(count);
            reader.Read(points.data(), count * sizeof(TPointD));
            if (kind == Kind::Line) {
                line(points);
            } else {
                point(points[0]);
            }
        }
    }

private:
    enum class Kind : std::uint8_t { Line, Point };

    void Put(Kind kind, const TPointD* points, std::size_t count) {
        const auto n = static_cast<std::uint32_t>(count);
        File.Append(&kind, sizeof kind);
        File.Append(&n, sizeof n);
        File.Append(points, count * sizeof(TPointD));
        for (std::size_t k = 0; k < count; ++k) {
            Corner.Take(points[k]);
        }
        ++Items;
    }

    TSpillFile File;
    TRepeatedLines& Repeats;
    std::size_t Items = 0;
    TNorthWest Corner;
};

// From the projection to map units: from the origin, y downwards. A value,
// not a function object, so that a line converts in one tight loop.
struct TToMap {
    TPointD Origin;
    double Unit = 1;
    TPointD operator()(const TPointD& p) const {
        return {(p.X - Origin.X) / Unit, (Origin.Y - p.Y) / Unit};
    }
};

// Cuts what it is given into cells: what the reader hands over, for a build
// whose origin is known before reading (no scratch copy of the input), or
// the scratch copy. Lines given again are left out as TProjectedSpill leaves
// them out; the scratch copy holds none.
class TCuttingSink final : public TGeometrySink {
public:
    enum class TRepeats { Drop, NoneGiven };
    TCuttingSink(const TToMap& toMap, TBlockSorter& sorter, TRepeats repeats)
        : ToMap(toMap), Sorter(sorter), DropRepeats(repeats == TRepeats::Drop) {}

    void Line(TLineD&& line) override {
        if (DropRepeats && Repeats.SeenBefore(line)) {
            return;
        }
        for (TPointD& p : line) {
            Corner.Take(p);
            p = ToMap(p);
        }
        Sorter.AddLine(line);
        ++Items;
    }
    void Point(const TPointD& point) override {
        Corner.Take(point);
        Sorter.AddPoint(ToMap(point));
        ++Items;
    }

    std::size_t Count() const { return Items; }
    // The north-west corner of what it was given, in the projection.
    TNorthWest CornerSeen() const { return Corner; }
    // What it is given from now on is of the input's piece piece.
    void StartPiece(std::size_t piece, std::uint64_t bytes = 0) {
        Repeats.StartPiece(piece, bytes);
    }

private:
    TToMap ToMap;
    TBlockSorter& Sorter;
    bool DropRepeats;
    TRepeatedLines Repeats;
    TNorthWest Corner;
    std::size_t Items = 0;
};

} // namespace mapview::make
