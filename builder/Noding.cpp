#include "builder/Noding.h"

#include "builder/FlatTable.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

namespace mapview::make {
namespace {

struct TSegment {
    TIntPoint A;
    TIntPoint B;
};

std::int64_t Cross(std::int64_t ax, std::int64_t ay, std::int64_t bx, std::int64_t by) {
    return ax * by - ay * bx;
}

int Sign(std::int64_t v) {
    return (v > 0) - (v < 0);
}

// Whether s and t cross at a point inside both.
bool CrossProperly(const TSegment& s, const TSegment& t) {
    // Most segments compared lie apart: their boxes tell that at once.
    if (std::max(s.A.X, s.B.X) <= std::min(t.A.X, t.B.X) ||
        std::max(t.A.X, t.B.X) <= std::min(s.A.X, s.B.X) ||
        std::max(s.A.Y, s.B.Y) <= std::min(t.A.Y, t.B.Y) ||
        std::max(t.A.Y, t.B.Y) <= std::min(s.A.Y, s.B.Y)) {
        return false;
    }
    const auto orient = [](const TIntPoint& a, const TIntPoint& b, const TIntPoint& c) {
        return Sign(Cross(std::int64_t{b.X} - a.X, std::int64_t{b.Y} - a.Y, std::int64_t{c.X} - a.X,
                          std::int64_t{c.Y} - a.Y));
    };
    return orient(s.A, s.B, t.A) * orient(s.A, s.B, t.B) < 0 &&
           orient(t.A, t.B, s.A) * orient(t.A, t.B, s.B) < 0;
}

// Whether s, which does not end at p, meets the square of half a unit
// around p (edges included), where snap rounding would bend it through p.
// In doubled coordinates everything stays whole.
bool PassesNear(const TSegment& s, const TIntPoint& p) {
    if (s.A == p || s.B == p) {
        return false;
    }
    const std::int64_t ax = 2 * std::int64_t{s.A.X}, ay = 2 * std::int64_t{s.A.Y};
    const std::int64_t bx = 2 * std::int64_t{s.B.X}, by = 2 * std::int64_t{s.B.Y};
    const std::int64_t px = 2 * std::int64_t{p.X}, py = 2 * std::int64_t{p.Y};
    if (std::max(ax, bx) < px - 1 || std::min(ax, bx) > px + 1 || std::max(ay, by) < py - 1 ||
        std::min(ay, by) > py + 1) {
        return false;
    }
    int positive = 0, negative = 0;
    for (const std::int64_t cx : {px - 1, px + 1}) {
        for (const std::int64_t cy : {py - 1, py + 1}) {
            const int side = Sign(Cross(bx - ax, by - ay, cx - ax, cy - ay));
            positive += side > 0;
            negative += side < 0;
        }
    }
    return positive < 4 && negative < 4;
}

// A box of the plane, edges included.
struct TBox {
    std::int32_t X0, Y0, X1, Y1;
};

TBox BoxOfEnds(const TIntPoint& a, const TIntPoint& b) {
    return {std::min(a.X, b.X), std::min(a.Y, b.Y), std::max(a.X, b.X), std::max(a.Y, b.Y)};
}

// The distinct segments of some lines as a graph: each segment once, in
// order of first appearance, without those of no length; points numbered in
// order of first appearance among them, each listing its segments in order.
// A segment is checked against those before it only when both its ends were
// seen before: it can repeat none otherwise. So a line's segments mostly
// cost one lookup each, of their second end. Its arrays are kept from call
// to call, so that a cell's merge costs no allocation once a thread has
// merged a larger one.
class TSegmentGraph {
public:
    // The distinct segments of those forEach hands to its callback (at most
    // count of them).
    template <typename ForEach> void Build(std::size_t count, ForEach&& forEach) {
        Ids.Reset(2 * count);
        // Room for every point and end given, so that numbering one is a
        // store, not a growth.
        PointTotal = 0;
        Points.resize(2 * count);
        Degrees.resize(2 * count);
        First.resize(2 * count);
        Last.resize(2 * count);
        Next.resize(2 * count);
        Segments.clear();
        Ends.clear();
        Segments.reserve(count);
        Pairs = false;
        bool joined = false; // whether the last end given was numbered as last
        std::uint32_t last = 0;
        TIntPoint lastPoint{};
        forEach([&](const TIntPoint& from, const TIntPoint& to) {
            if (from == to) {
                return;
            }
            // Mostly each segment starts where the one before it ended.
            bool newA = false, newB = false;
            const std::uint32_t a = joined && lastPoint == from ? last : IdOf(from, newA);
            const std::uint32_t b = IdOf(to, newB);
            joined = true;
            last = b;
            lastPoint = to;
            if (!newA && !newB) {
                if (Repeats(a, b)) {
                    return;
                }
            } else if (Pairs) {
                AddPair(a, b);
            }
            const auto k = static_cast<std::uint32_t>(Segments.size());
            Segments.push_back({from, to});
            Ends.emplace_back(a, b);
            Next[2 * k] = Next[2 * k + 1] = None;
            Link(a, 2 * k);
            Link(b, 2 * k + 1);
        });
        UsedSegments.assign(Segments.size(), 0);
    }

    // The distinct segments of lines.
    void Build(const std::vector<TIntLine>& lines) {
        std::size_t count = 0;
        for (const TIntLine& line : lines) {
            count += line.size();
        }
        Build(count, [&](auto&& take) {
            for (const TIntLine& line : lines) {
                for (std::size_t k = 1; k < line.size(); ++k) {
                    take(line[k - 1], line[k]);
                }
            }
        });
    }

    // The distinct segments of segments.
    void Build(const std::vector<TSegment>& segments) {
        Build(segments.size(), [&](auto&& take) {
            for (const TSegment& segment : segments) {
                take(segment.A, segment.B);
            }
        });
    }

    const std::vector<TSegment>& Distinct() const { return Segments; }
    std::size_t PointCount() const { return PointTotal; }
    std::size_t Degree(std::size_t p) const { return Degrees[p]; }
    std::size_t FirstEnd(std::size_t k) const { return Ends[k].first; }
    bool Used(std::size_t k) const { return UsedSegments[k] != 0; }

    // Calls take(k) for each segment at point p, in order.
    template <typename Take> void ForEachAt(std::size_t p, Take&& take) const {
        for (std::uint32_t end = First[p]; end != None; end = Next[end]) {
            take(static_cast<std::size_t>(end / 2));
        }
    }

    // The chain from point from along segment k, on through points where
    // just two segments meet; its segments count as used.
    TIntLine Follow(std::size_t from, std::size_t k) {
        // Gathered in a kept array, then copied once at its length.
        Chain.assign(1, Points[from]);
        std::size_t at = from;
        for (;;) {
            UsedSegments[k] = 1;
            at = Ends[k].first == at ? Ends[k].second : Ends[k].first;
            Chain.push_back(Points[at]);
            if (Degree(at) != 2) {
                break;
            }
            const std::size_t one = First[at] / 2, other = Next[First[at]] / 2;
            const std::size_t next = one == k ? other : one;
            if (UsedSegments[next]) {
                break; // back round to the start of a closed chain
            }
            k = next;
        }
        return TIntLine(Chain.begin(), Chain.end());
    }

private:
    static constexpr std::uint32_t None = UINT32_MAX;
    static constexpr std::uint32_t MostScanned = 16;

    std::uint32_t IdOf(const TIntPoint& p, bool& added) {
        const auto found = Ids.Insert(PointKey(p), static_cast<std::uint32_t>(PointTotal));
        added = found.second;
        if (added) {
            Points[PointTotal] = p;
            Degrees[PointTotal] = 0;
            First[PointTotal] = None;
            ++PointTotal;
        }
        return found.first;
    }

    // Whether a segment between points a and b came before: looked for
    // among the segments at whichever end has fewer, or, once both ends of
    // one had more than a few (a web of segments between the same points,
    // given again and again), in a table of every segment's two points.
    bool Repeats(std::uint32_t a, std::uint32_t b) {
        if (!Pairs && std::min(Degrees[a], Degrees[b]) > MostScanned) {
            Pairs = true;
            PairTable.Reset(Segments.capacity());
            for (const auto& [p, q] : Ends) {
                AddPair(p, q);
            }
        }
        if (Pairs) {
            return !AddPair(a, b);
        }
        const std::uint32_t from = Degrees[a] <= Degrees[b] ? a : b;
        const std::uint32_t to = from == a ? b : a;
        for (std::uint32_t end = First[from]; end != None; end = Next[end]) {
            const auto& [p, q] = Ends[end / 2];
            if ((end % 2 == 0 ? q : p) == to) {
                return true;
            }
        }
        return false;
    }

    // Enters the segment between points a and b in the table; false when
    // it was there.
    bool AddPair(std::uint32_t a, std::uint32_t b) {
        const std::uint64_t key = std::uint64_t{std::min(a, b)} << 32 | std::max(a, b);
        return PairTable.Insert(key, 0).second;
    }

    // Adds end (2k for segment k's first end, 2k + 1 for its second) to the
    // list of point p.
    void Link(std::uint32_t p, std::uint32_t end) {
        if (First[p] == None) {
            First[p] = end;
        } else {
            Next[Last[p]] = end;
        }
        Last[p] = end;
        ++Degrees[p];
    }

    TFlatTable<std::uint64_t, TPointHash> Ids;
    std::size_t PointTotal = 0;
    std::vector<TIntPoint> Points; // the first PointTotal
    std::vector<TSegment> Segments;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> Ends;
    std::vector<std::uint32_t> Degrees;
    std::vector<std::uint32_t> First; // of each point's ends
    std::vector<std::uint32_t> Last;
    std::vector<std::uint32_t> Next; // of each segment end in its point's list
    std::vector<char> UsedSegments;
    std::vector<TIntPoint> Chain;
    bool Pairs = false; // whether PairTable holds every segment so far
    TFlatTable<std::uint64_t, TPointHash> PairTable;
};

// The calling thread's graph, kept from cell to cell.
TSegmentGraph& KeptGraph() {
    thread_local TSegmentGraph graph;
    return graph;
}

// The graph's segments merged into maximal chains, in the order of their
// first segment.
std::vector<TIntLine> MergedChains(TSegmentGraph& graph) {
    std::vector<std::pair<std::size_t, TIntLine>> chains; // first segment, chain
    for (std::size_t p = 0; p < graph.PointCount(); ++p) {
        if (graph.Degree(p) == 2) {
            continue;
        }
        graph.ForEachAt(p, [&](std::size_t k) {
            if (!graph.Used(k)) {
                chains.emplace_back(k, graph.Follow(p, k));
            }
        });
    }
    for (std::size_t k = 0; k < graph.Distinct().size(); ++k) { // closed chains are left
        if (!graph.Used(k)) {
            chains.emplace_back(k, graph.Follow(graph.FirstEnd(k), k));
        }
    }
    std::stable_sort(chains.begin(), chains.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<TIntLine> result;
    result.reserve(chains.size());
    for (auto& chain : chains) {
        result.push_back(std::move(chain.second));
    }
    return result;
}

using TWide = __int128;

// round(p / q) with halves going up, for q > 0, exactly.
std::int64_t RoundedQuotient(TWide p, TWide q) {
    TWide n = 2 * p + q;
    TWide d = 2 * q;
    TWide quotient = n / d;
    if ((n % d != 0) && ((n < 0) != (d < 0))) {
        --quotient; // floor, not truncation
    }
    return static_cast<std::int64_t>(quotient);
}

// The crossing of s and t, which cross properly, rounded to the grid.
TIntPoint RoundedCrossing(const TSegment& s, const TSegment& t) {
    const TWide ax = s.A.X, ay = s.A.Y;
    const TWide rx = TWide(s.B.X) - s.A.X, ry = TWide(s.B.Y) - s.A.Y;
    const TWide sx = TWide(t.B.X) - t.A.X, sy = TWide(t.B.Y) - t.A.Y;
    TWide denominator = rx * sy - ry * sx;
    TWide numerator = (TWide(t.A.X) - ax) * sy - (TWide(t.A.Y) - ay) * sx;
    if (denominator < 0) {
        denominator = -denominator;
        numerator = -numerator;
    }
    return {
        static_cast<std::int32_t>(RoundedQuotient(ax * denominator + rx * numerator, denominator)),
        static_cast<std::int32_t>(RoundedQuotient(ay * denominator + ry * numerator, denominator))};
}

// Whether the segment p-q meets the span {x = at, low <= y < low + 2} of a
// vertical line (the coordinates are doubled, so everything is whole).
bool MeetsVerticalSpan(std::int64_t px, std::int64_t py, std::int64_t qx, std::int64_t qy,
                       std::int64_t at, std::int64_t low) {
    if (px == at && qx == at) {
        return std::max(py, qy) >= low && std::min(py, qy) < low + 2;
    }
    if ((px - at) * (qx - at) > 0 || px == qx) {
        return false;
    }
    // y = py + (qy - py) * (at - px) / (qx - px), compared without division.
    TWide numerator = TWide(py) * (qx - px) + TWide(qy - py) * (at - px);
    TWide denominator = qx - px;
    if (denominator < 0) {
        numerator = -numerator;
        denominator = -denominator;
    }
    return numerator >= TWide(low) * denominator && numerator < TWide(low + 2) * denominator;
}

// Whether segment s meets the hot pixel around h: the half-open square
// [h - 1/2, h + 1/2) on both axes, so that the pixels tile the plane and a
// point lies in exactly one.
bool MeetsPixel(const TSegment& s, const TIntPoint& h) {
    const std::int64_t px = 2 * std::int64_t{s.A.X}, py = 2 * std::int64_t{s.A.Y};
    const std::int64_t qx = 2 * std::int64_t{s.B.X}, qy = 2 * std::int64_t{s.B.Y};
    const std::int64_t left = 2 * std::int64_t{h.X} - 1, bottom = 2 * std::int64_t{h.Y} - 1;
    // Doubled, the ends are even and the pixel's edges odd: a segment whose
    // box misses the closed square misses the pixel. Most candidates do.
    if (std::max(px, qx) < left || std::min(px, qx) > left + 2 || std::max(py, qy) < bottom ||
        std::min(py, qy) > bottom + 2) {
        return false;
    }
    const auto inside = [&](std::int64_t x, std::int64_t y) {
        return left <= x && x < left + 2 && bottom <= y && y < bottom + 2;
    };
    if (inside(px, py) || inside(qx, qy)) {
        return true;
    }
    // Through the open square: no axis separates them.
    if (std::max(px, qx) > left && std::min(px, qx) < left + 2 && std::max(py, qy) > bottom &&
        std::min(py, qy) < bottom + 2) {
        int above = 0, below = 0;
        for (const std::int64_t cx : {left, left + 2}) {
            for (const std::int64_t cy : {bottom, bottom + 2}) {
                const int side = Sign(Cross(qx - px, qy - py, cx - px, cy - py));
                above += side > 0;
                below += side < 0;
            }
        }
        if (above > 0 && below > 0) {
            return true;
        }
    }
    // Along its left or its lower edge, which the pixel holds.
    return MeetsVerticalSpan(px, py, qx, qy, left, bottom) ||
           MeetsVerticalSpan(py, px, qy, qx, bottom, left);
}

// A monotone chain: a run of segments First to Last in the list, each
// starting where the one before it ends, that never turns back on either
// axis. So the box of any run of its segments is the box of the run's two
// ends, and two of its segments meet only where one follows the other, and
// no point of it comes within a unit of another's segment: a chain never
// bends itself.
struct TChain {
    std::uint32_t First;
    std::uint32_t Last;
};

// A long chain's box is mostly empty when it runs on a slant: the tree
// would pair it with many chains it comes nowhere near.
constexpr std::uint32_t LongestChain = 32;

void MonotoneChains(const std::vector<TSegment>& segments, std::vector<TChain>& chains) {
    chains.clear();
    int headingX = 0, headingY = 0;
    for (std::uint32_t k = 0; k < segments.size(); ++k) {
        const TSegment& s = segments[k];
        const int dx = Sign(std::int64_t{s.B.X} - s.A.X);
        const int dy = Sign(std::int64_t{s.B.Y} - s.A.Y);
        if (!chains.empty() && segments[k - 1].B == s.A && dx * headingX >= 0 &&
            dy * headingY >= 0 && k - chains.back().First < LongestChain) {
            chains.back().Last = k;
        } else {
            chains.push_back({k, k});
            headingX = headingY = 0;
        }
        headingX = dx != 0 ? dx : headingX;
        headingY = dy != 0 ? dy : headingY;
    }
}

bool BoxesMeet(const TBox& a, const TBox& b) {
    return a.X0 <= b.X1 && b.X0 <= a.X1 && a.Y0 <= b.Y1 && b.Y0 <= a.Y1;
}

// Boxes in a binary tree over their order: a node's box holds two
// neighbouring runs of boxes. Given in an order that keeps neighbours near
// (see SortAlongCurve), a run's box stays close about it. Meeting pairs are
// found by descending from each node into where its two halves meet, which
// is a small part of both.
class TBoxTree {
public:
    // The leaves, to be filled before Build; the arrays are kept from one
    // tree to the next, so that a thread's trees cost no allocation once it
    // has built a larger one.
    std::vector<TBox>& Leaves(std::size_t count) {
        Levels.resize(std::max<std::size_t>(Levels.size(), 1));
        Levels[0].resize(count);
        return Levels[0];
    }

    void Build() {
        std::size_t level = 0;
        for (; Levels[level].size() > 1; ++level) {
            if (Levels.size() == level + 1) {
                Levels.emplace_back();
            }
            const std::vector<TBox>& below = Levels[level];
            std::vector<TBox>& above = Levels[level + 1];
            above.resize((below.size() + 1) / 2);
            for (std::size_t i = 0; i < above.size(); ++i) {
                above[i] = below[2 * i];
                if (2 * i + 1 < below.size()) {
                    const TBox& b = below[2 * i + 1];
                    above[i] = {std::min(above[i].X0, b.X0), std::min(above[i].Y0, b.Y0),
                                std::max(above[i].X1, b.X1), std::max(above[i].Y1, b.Y1)};
                }
            }
        }
        Height = level + 1;
    }

    // Calls meet(i, j) once for each pair of leaves i < j whose boxes meet
    // (edges included), nearest neighbours first, until stop() says so.
    template <typename Meet, typename Stop>
    void ForEachMeetingPair(Meet&& meet, Stop&& stop) const {
        for (std::size_t level = 1; level < Height; ++level) {
            const std::vector<TBox>& below = Levels[level - 1];
            for (std::size_t i = 0; 2 * i + 1 < below.size(); ++i) {
                if (stop()) {
                    return;
                }
                if (BoxesMeet(below[2 * i], below[2 * i + 1])) {
                    Cross(level - 1, 2 * i, level - 1, 2 * i + 1, meet, stop);
                }
            }
        }
    }

    const TBox& Leaf(std::size_t i) const { return Levels[0][i]; }

    // Calls visit(i) for each leaf whose box meets box.
    template <typename Visit> void ForEachMeeting(const TBox& box, Visit&& visit) const {
        if (!Levels[0].empty()) {
            Down(Height - 1, 0, box, visit);
        }
    }

private:
    template <typename Visit>
    void Down(std::size_t level, std::size_t i, const TBox& box, Visit& visit) const {
        if (!BoxesMeet(Levels[level][i], box)) {
            return;
        }
        if (level == 0) {
            visit(i);
            return;
        }
        Down(level - 1, 2 * i, box, visit);
        if (2 * i + 1 < Levels[level - 1].size()) {
            Down(level - 1, 2 * i + 1, box, visit);
        }
    }

    // Node a of levelA against node b of levelB, whose boxes meet: each
    // child is checked before it is descended into, which most are not.
    template <typename Meet, typename Stop>
    void Cross(std::size_t levelA, std::size_t a, std::size_t levelB, std::size_t b, Meet& meet,
               Stop& stop) const {
        if (stop()) {
            return;
        }
        if (levelA == 0 && levelB == 0) {
            meet(a, b);
        } else if (levelA >= levelB) {
            const std::vector<TBox>& below = Levels[levelA - 1];
            const TBox& other = Levels[levelB][b];
            if (BoxesMeet(below[2 * a], other)) {
                Cross(levelA - 1, 2 * a, levelB, b, meet, stop);
            }
            if (2 * a + 1 < below.size() && BoxesMeet(below[2 * a + 1], other)) {
                Cross(levelA - 1, 2 * a + 1, levelB, b, meet, stop);
            }
        } else {
            const std::vector<TBox>& below = Levels[levelB - 1];
            const TBox& other = Levels[levelA][a];
            if (BoxesMeet(other, below[2 * b])) {
                Cross(levelA, a, levelB - 1, 2 * b, meet, stop);
            }
            if (2 * b + 1 < below.size() && BoxesMeet(other, below[2 * b + 1])) {
                Cross(levelA, a, levelB - 1, 2 * b + 1, meet, stop);
            }
        }
    }

    std::vector<std::vector<TBox>> Levels; // the leaves first; more may be left from before
    std::size_t Height = 0;                // levels in use
};

// Calls test(s, t) for each segment s of the run i0..i1 and t of the run
// j0..j1 (of two chains) whose boxes meet, halving the longer run while the
// runs' boxes meet. The runs' boxes, boxI and boxJ, meet. test takes its two
// segments either way round.
template <typename Test>
void ForEachMeetingPair(const std::vector<TSegment>& segments, std::uint32_t i0, std::uint32_t i1,
                        const TBox& boxI, std::uint32_t j0, std::uint32_t j1, const TBox& boxJ,
                        Test& test) {
    if (i0 == i1 && j0 == j1) {
        test(i0, j0);
        return;
    }
    if (i1 - i0 < j1 - j0) { // halve the other run
        ForEachMeetingPair(segments, j0, j1, boxJ, i0, i1, boxI, test);
        return;
    }
    const std::uint32_t middle = i0 + (i1 - i0) / 2;
    const TBox first = BoxOfEnds(segments[i0].A, segments[middle].B);
    if (BoxesMeet(first, boxJ)) {
        ForEachMeetingPair(segments, i0, middle, first, j0, j1, boxJ, test);
    }
    const TBox second = BoxOfEnds(segments[middle + 1].A, segments[i1].B);
    if (BoxesMeet(second, boxJ)) {
        ForEachMeetingPair(segments, middle + 1, i1, second, j0, j1, boxJ, test);
    }
}

// Bits of x and y interleaved (a Morton code): near points mostly get
// near codes.
std::uint64_t Interleaved(std::uint32_t x, std::uint32_t y) {
    const auto spread = [](std::uint64_t v) {
        v = (v | (v << 16)) & 0x0000FFFF0000FFFFull;
        v = (v | (v << 8)) & 0x00FF00FF00FF00FFull;
        v = (v | (v << 4)) & 0x0F0F0F0F0F0F0F0Full;
        v = (v | (v << 2)) & 0x3333333333333333ull;
        return (v | (v << 1)) & 0x5555555555555555ull;
    };
    return spread(x) | (spread(y) << 1);
}

// Chains in the order of their boxes' centres along a Z curve, so that
// neighbours in the tree lie near each other whatever order the lines came
// in (features in a file's order can lie anywhere in the cell).
void SortAlongCurve(std::vector<TChain>& chains, const std::vector<TSegment>& segments) {
    thread_local std::vector<std::pair<std::uint64_t, TChain>> keyed;
    keyed.resize(chains.size());
    for (std::size_t c = 0; c < chains.size(); ++c) {
        const TIntPoint& a = segments[chains[c].First].A;
        const TIntPoint& b = segments[chains[c].Last].B;
        // Centres, offset by half the range to order as unsigned.
        const auto centre = [](std::int32_t u, std::int32_t v) {
            return static_cast<std::uint32_t>((std::int64_t{u} + v) / 2 + 0x80000000ll);
        };
        keyed[c] = {Interleaved(centre(a.X, b.X), centre(a.Y, b.Y)), chains[c]};
    }
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& l, const auto& r) { return l.first < r.first; });
    for (std::size_t c = 0; c < chains.size(); ++c) {
        chains[c] = keyed[c].second;
    }
}

// A cell's segments as monotone chains, in a tree of their boxes. One is
// kept per thread and rebuilt for each cell, its arrays with it.
struct TChainIndex {
    std::vector<TChain> Chains;
    TBoxTree Tree;

    void Build(const std::vector<TSegment>& segments) {
        MonotoneChains(segments, Chains);
        SortAlongCurve(Chains, segments);
        std::vector<TBox>& boxes = Tree.Leaves(Chains.size());
        for (std::size_t c = 0; c < Chains.size(); ++c) {
            boxes[c] = BoxOfEnds(segments[Chains[c].First].A, segments[Chains[c].Last].B);
        }
        Tree.Build();
    }
};

// The chain index of segments, in the calling thread's index.
const TChainIndex& ChainIndexOf(const std::vector<TSegment>& segments) {
    thread_local TChainIndex index;
    index.Build(segments);
    return index;
}

// Calls visit(k) for each segment k of the run i0..i1 (of a chain) whose
// box meets box, halving the run while its box does.
template <typename Visit>
void ForEachSegmentMeeting(const std::vector<TSegment>& segments, std::uint32_t i0,
                           std::uint32_t i1, const TBox& box, Visit&& visit) {
    if (!BoxesMeet(BoxOfEnds(segments[i0].A, segments[i1].B), box)) {
        return;
    }
    if (i0 == i1) {
        visit(i0);
        return;
    }
    const std::uint32_t middle = i0 + (i1 - i0) / 2;
    ForEachSegmentMeeting(segments, i0, middle, box, visit);
    ForEachSegmentMeeting(segments, middle + 1, i1, box, visit);
}

// The hot pixels of snap rounding that can bend a segment: every rounded
// crossing, and every point that a segment not ending there passes within
// half a unit of. Any other hot pixel a segment meets is one of its own
// ends, so these are all snap rounding needs; none means that the lines
// are noded as they are. With firstOnly, stops at the first found.
//
// Only segments of different monotone chains can bend each other, and only
// where their boxes meet: on the whole grid, a point's half-unit square
// meets a box just when the point lies in the box. So each pair of chains
// whose boxes meet in the index is halved down to the pairs of segments
// whose boxes meet.
std::vector<TIntPoint> BendingPixels(const std::vector<TSegment>& segments,
                                     const TChainIndex& index, bool firstOnly) {
    std::vector<TIntPoint> pixels;
    if (segments.size() < 2) {
        return pixels;
    }
    thread_local TFlatTable<std::uint64_t, TPointHash> found;
    found.Reset(16);
    const auto add = [&](const TIntPoint& p) {
        if (found.Insert(PointKey(p), 0).second) {
            pixels.push_back(p);
        }
    };
    const auto test = [&](std::uint32_t i, std::uint32_t j) {
        const TSegment& s = segments[std::min(i, j)];
        const TSegment& t = segments[std::max(i, j)];
        for (const TIntPoint& p : {s.A, s.B}) {
            if (PassesNear(t, p)) {
                add(p);
            }
        }
        for (const TIntPoint& p : {t.A, t.B}) {
            if (PassesNear(s, p)) {
                add(p);
            }
        }
        if (CrossProperly(s, t)) {
            add(RoundedCrossing(s, t));
        }
    };
    const std::vector<TChain>& chains = index.Chains;
    index.Tree.ForEachMeetingPair(
        [&](std::size_t c, std::size_t d) {
            ForEachMeetingPair(segments, chains[c].First, chains[c].Last, index.Tree.Leaf(c),
                               chains[d].First, chains[d].Last, index.Tree.Leaf(d), test);
        },
        [&] { return firstOnly && !pixels.empty(); });
    return pixels;
}

// Snap rounding on the unit grid (Hobby): every point and every crossing,
// rounded, is a hot pixel, and each segment becomes the path through the
// centres of the hot pixels it meets, in order along it. Snapped segments
// meet only at hot pixel centres: the result is noded. Only the bending
// pixels (above) can add to a segment's own ends, so only they are sought.
std::vector<TSegment> SnapRound(const std::vector<TSegment>& segments, const TChainIndex& index,
                                const std::vector<TIntPoint>& bending) {
    // A segment that meets a pixel has the pixel's centre in its box: the
    // ends and the centre are all on the grid.
    std::vector<std::pair<std::size_t, TIntPoint>> bends; // segment, a pixel it meets
    for (const TIntPoint& h : bending) {
        const TBox at{h.X, h.Y, h.X, h.Y};
        index.Tree.ForEachMeeting(at, [&](std::size_t c) {
            ForEachSegmentMeeting(segments, index.Chains[c].First, index.Chains[c].Last, at,
                                  [&](std::size_t k) {
                                      const TSegment& s = segments[k];
                                      if (s.A != h && s.B != h && MeetsPixel(s, h)) {
                                          bends.emplace_back(k, h);
                                      }
                                  });
        });
    }
    std::sort(bends.begin(), bends.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<TSegment> snapped;
    snapped.reserve(segments.size() + bends.size());
    std::vector<std::pair<std::int64_t, TIntPoint>> along;
    auto bend = bends.begin();
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const TSegment& s = segments[k];
        if (bend == bends.end() || bend->first != k) {
            snapped.push_back(s);
            continue;
        }
        const std::int64_t dx = std::int64_t{s.B.X} - s.A.X, dy = std::int64_t{s.B.Y} - s.A.Y;
        along.assign({{0, s.A}, {dx * dx + dy * dy, s.B}});
        for (; bend != bends.end() && bend->first == k; ++bend) {
            const TIntPoint& h = bend->second;
            along.emplace_back((h.X - std::int64_t{s.A.X}) * dx + (h.Y - std::int64_t{s.A.Y}) * dy,
                               h);
        }
        std::sort(along.begin(), along.end(), [](const auto& a, const auto& b) {
            return std::tie(a.first, a.second.X, a.second.Y) <
                   std::tie(b.first, b.second.X, b.second.Y);
        });
        for (std::size_t i = 1; i < along.size(); ++i) {
            if (along[i].second != along[i - 1].second) {
                snapped.push_back({along[i - 1].second, along[i].second});
            }
        }
    }
    return snapped;
}

} // namespace

std::vector<TIntLine> MergeAtSharedPoints(const std::vector<TIntLine>& lines) {
    TSegmentGraph& graph = KeptGraph();
    graph.Build(lines);
    return MergedChains(graph);
}

bool NeedsSnapRounding(const std::vector<TIntLine>& lines) {
    TSegmentGraph& graph = KeptGraph();
    graph.Build(lines);
    return !BendingPixels(graph.Distinct(), ChainIndexOf(graph.Distinct()), true).empty();
}

TNodedLines NodeAndMerge(const std::vector<TIntLine>& lines) {
    TSegmentGraph& graph = KeptGraph();
    graph.Build(lines);
    const std::vector<TSegment>& segments = graph.Distinct();
    // Past the limit, only whether a crossing is left unnoded matters: the
    // first one found tells.
    const bool tangle = segments.size() > SnapRoundingLimit;
    const TChainIndex& index = ChainIndexOf(segments);
    const std::vector<TIntPoint> bending = BendingPixels(segments, index, tangle);
    if (!bending.empty() && !tangle) {
        graph.Build(SnapRound(segments, index, bending));
    }
    return {MergedChains(graph), bending.empty() || !tangle};
}

} // namespace mapview::make
