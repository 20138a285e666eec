#include "builder/CellBuilder.h"

#include "builder/CellCut.h"
#include "builder/Cores.h"
#include "builder/FlatTable.h"
#include "builder/Spill.h"
#include "storage/Errors.h"
#include "storage/TileNames.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>

namespace mapview::make {
namespace {

[[noreturn]] void ThrowOutsidePlane(const TPointD& p) {
    std::ostringstream text;
    text.precision(15);
    text << "A geometry falls outside the signed 32-bit map plane, at map point (" << p.X << ", "
         << p.Y << ")";
    throw EOutsidePlane(text.str());
}

void CheckInPlane(const TPointD& p) {
    if (std::isnan(p.X) || std::isnan(p.Y)) {
        throw EMapError("A geometry has a coordinate that is not a number");
    }
    // Infinite map coordinates come from a unit too small for the data;
    // the comparison below reports them as outside the plane.
    // Checked as rounded, since that is what is stored.
    const double end = PlaneEnd - 0.5;
    if (!(p.X >= PlaneMin && p.X < end && p.Y >= PlaneMin && p.Y < end)) {
        ThrowOutsidePlane(p);
    }
}

double LengthOf(const TIntLine& line) {
    double length = 0;
    for (std::size_t k = 1; k < line.size(); ++k) {
        // Points of one cell: the squares are exact, and so is the root's
        // rounding, as std::hypot's (several times slower) need not be.
        const double dx = double(line[k].X) - line[k - 1].X;
        const double dy = double(line[k].Y) - line[k - 1].Y;
        length += std::sqrt(dx * dx + dy * dy);
    }
    return length;
}

// Numbers distinct points (the ends of chains, the keys of cells), in order
// of first appearance.
class TNodeIndex {
public:
    explicit TNodeIndex(std::size_t expected = 0) { Ids.Reset(expected); }
    int Of(const TIntPoint& p) {
        const auto found = Ids.Insert(PointKey(p), static_cast<std::uint32_t>(Numbered));
        Numbered += found.second ? 1 : 0;
        return static_cast<int>(found.first);
    }
    int Count() const { return Numbered; }

private:
    TFlatTable<std::uint64_t, TPointHash> Ids;
    int Numbered = 0;
};

// The chains that end at each node, numbered by nodes in order of the
// chains' first and last points: (chain, true) where a chain starts,
// (chain, false) where it ends, each node's in order of the chains. Two
// flat arrays instead of a list per node: a cell's groups are many and
// small, and each list was an allocation of its own.
class TChainEnds {
public:
    using TEnd = std::pair<std::size_t, bool>; // chain, forward
    // Chains: anything with front() and back(), as TIntLine.
    template <typename Chains> TChainEnds(const Chains& chains, TNodeIndex& nodes) {
        std::vector<std::pair<int, int>> ends;
        ends.reserve(chains.size());
        for (const auto& chain : chains) {
            const int a = nodes.Of(chain.front());
            const int b = nodes.Of(chain.back());
            ends.emplace_back(a, b);
        }
        // Each node's count, summed into where its run ends; then the ends
        // placed from the last chain back, each run filled from its end, so
        // that every First[n] ends up where node n's run starts.
        First.assign(static_cast<std::size_t>(nodes.Count()) + 1, 0);
        for (const auto& [a, b] : ends) {
            ++First[static_cast<std::size_t>(a)];
            ++First[static_cast<std::size_t>(b)];
        }
        for (std::size_t n = 1; n < First.size(); ++n) {
            First[n] += First[n - 1];
        }
        Ends.resize(2 * chains.size());
        for (std::size_t c = ends.size(); c-- > 0;) {
            Ends[--First[static_cast<std::size_t>(ends[c].second)]] = {c, false};
            Ends[--First[static_cast<std::size_t>(ends[c].first)]] = {c, true};
        }
    }
    std::size_t Count(int node) const {
        return First[static_cast<std::size_t>(node) + 1] - First[static_cast<std::size_t>(node)];
    }
    const TEnd& At(int node, std::size_t k) const {
        return Ends[First[static_cast<std::size_t>(node)] + k];
    }

private:
    std::vector<std::size_t> First; // of each node's ends, and the end
    std::vector<TEnd> Ends;
};

int FindRoot(std::vector<int>& parent, int node) {
    while (parent[node] != node) {
        parent[node] = parent[parent[node]];
        node = parent[node];
    }
    return node;
}

// The chains of each connected group, biggest total length first.
std::vector<std::vector<TIntLine>> ConnectedGroups(std::vector<TIntLine> chains) {
    TNodeIndex nodes(2 * chains.size());
    std::vector<std::pair<int, int>> ends;
    for (const TIntLine& chain : chains) {
        ends.emplace_back(nodes.Of(chain.front()), nodes.Of(chain.back()));
    }
    std::vector<int> parent(static_cast<std::size_t>(nodes.Count()));
    std::iota(parent.begin(), parent.end(), 0);
    for (const auto& [a, b] : ends) {
        parent[FindRoot(parent, a)] = FindRoot(parent, b);
    }
    std::map<int, std::vector<TIntLine>> byRoot;
    for (std::size_t c = 0; c < chains.size(); ++c) {
        byRoot[FindRoot(parent, ends[c].first)].push_back(std::move(chains[c]));
    }
    std::vector<std::pair<double, std::vector<TIntLine>>> groups;
    for (auto& [root, members] : byRoot) {
        double length = 0;
        for (const TIntLine& chain : members) {
            length += LengthOf(chain);
        }
        groups.emplace_back(length, std::move(members));
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::vector<TIntLine>> result;
    for (auto& group : groups) {
        result.push_back(std::move(group.second));
    }
    return result;
}

// Simplifies a chain keeping its ends; a closed chain is cut in two halves
// first so that it keeps at least three points and stays a ring.
TIntLine SimplifyChain(const TIntLine& chain, double tolerance) {
    if (chain.size() > 3 && chain.front() == chain.back()) {
        const std::size_t middle = chain.size() / 2;
        TIntLine first =
            SimplifyLine(TIntLine(chain.begin(), chain.begin() + middle + 1), tolerance);
        const TIntLine second =
            SimplifyLine(TIntLine(chain.begin() + middle, chain.end()), tolerance);
        first.insert(first.end(), second.begin() + 1, second.end());
        return first;
    }
    return SimplifyLine(chain, tolerance);
}

bool IsRing(const TIntLine& chain) {
    return chain.size() >= 4 && chain.front() == chain.back();
}

// Whether p lies inside the closed ring or on it, by the even-odd rule the
// viewer fills with. Both lie in one cell, so the products stay small.
bool InsideOrOn(const TIntLine& ring, const TIntPoint& p) {
    bool inside = false;
    for (std::size_t k = 1; k < ring.size(); ++k) {
        const std::int64_t ax = ring[k - 1].X, ay = ring[k - 1].Y;
        const std::int64_t bx = ring[k].X, by = ring[k].Y;
        const std::int64_t cross = (bx - ax) * (p.Y - ay) - (p.X - ax) * (by - ay);
        if (cross == 0 && std::min(ax, bx) <= p.X && p.X <= std::max(ax, bx) &&
            std::min(ay, by) <= p.Y && p.Y <= std::max(ay, by)) {
            return true; // on the outline
        }
        if ((ay > p.Y) != (by > p.Y) && (cross > 0) == (by > ay)) {
            inside = !inside;
        }
    }
    return inside;
}

// Whether none of points lies inside ring or on it.
bool NothingInside(const TIntLine& ring, const std::vector<TIntPoint>& points) {
    std::int32_t minX = ring[0].X, maxX = ring[0].X, minY = ring[0].Y, maxY = ring[0].Y;
    for (const TIntPoint& p : ring) {
        minX = std::min(minX, p.X);
        maxX = std::max(maxX, p.X);
        minY = std::min(minY, p.Y);
        maxY = std::max(maxY, p.Y);
    }
    for (const TIntPoint& p : points) {
        if (p.X >= minX && p.X <= maxX && p.Y >= minY && p.Y <= maxY && InsideOrOn(ring, p)) {
            return false;
        }
    }
    return true;
}

// The paths of one connected group: once round for a lone ring that fits
// and encloses none of others, else one out-and-back walk, else several.
std::vector<TIntLine> GroupPaths(const std::vector<TIntLine>& group,
                                 const std::vector<TIntPoint>& others, int maxPoints,
                                 bool ringsOnceRound) {
    if (ringsOnceRound && group.size() == 1 && IsRing(group[0]) &&
        static_cast<int>(group[0].size()) - 1 <= maxPoints && NothingInside(group[0], others)) {
        return {TIntLine(group[0].begin(), group[0].end() - 1)};
    }
    // The walk's size is known before it is made: a group too large for
    // one goes straight to the split.
    if (ClosedWalkSize(group) <= static_cast<std::size_t>(maxPoints)) {
        return {ClosedWalk(group)};
    }
    return SplitWalks(group, maxPoints);
}

// The same group simplified until its paths fit in one, or as simple as it
// gets. Only the ends of each chain are sure to stay, so joins stay joined.
std::vector<TIntLine> SimplifiedGroupPaths(const std::vector<TIntLine>& group,
                                           const std::vector<TIntPoint>& others, int maxPoints,
                                           bool ringsOnceRound) {
    std::vector<TIntLine> paths;
    // Each doubling of the tolerance halves roughly what is left; a cell is
    // 256 units wide, so beyond 512 only the chain ends remain anyway.
    for (double tolerance = 0.5; tolerance <= 512; tolerance *= 2) {
        std::vector<TIntLine> simpler;
        for (const TIntLine& chain : group) {
            simpler.push_back(SimplifyChain(chain, tolerance));
        }
        paths = GroupPaths(simpler, others, maxPoints, ringsOnceRound);
        if (paths.size() == 1) {
            break;
        }
    }
    return paths;
}

} // namespace

std::size_t ClosedWalkSize(const std::vector<TIntLine>& chains) {
    // Each chain is walked out and back, each step to a point other than
    // the last; the walk's return to its start is dropped.
    std::size_t steps = 0;
    for (const TIntLine& chain : chains) {
        for (std::size_t k = 1; k < chain.size(); ++k) {
            steps += chain[k] != chain[k - 1] ? 1 : 0;
        }
    }
    return steps == 0 ? (chains.empty() ? 0 : 1) : 2 * steps;
}

TIntLine ClosedWalk(const std::vector<TIntLine>& chains) {
    if (chains.empty()) {
        return {};
    }
    TNodeIndex nodes(2 * chains.size());
    const TChainEnds adjacent(chains, nodes);
    std::vector<bool> used(chains.size(), false);
    TIntLine walk;
    walk.reserve(ClosedWalkSize(chains) + 1);
    walk.push_back(chains[0].front());
    auto append = [&walk](const TIntPoint& p) {
        if (walk.back() != p) {
            walk.push_back(p);
        }
    };
    // Depth first over the chains; each is walked out, everything beyond its
    // far end is visited, and it is walked back. The explicit stack keeps
    // deep groups off the call stack.
    struct TStep {
        int Node;
        std::size_t Next;
        std::size_t ArrivedBy;
        bool ArrivedForward;
    };
    std::vector<TStep> stack{{nodes.Of(chains[0].front()), 0, chains.size(), true}};
    while (!stack.empty()) {
        TStep& step = stack.back();
        if (step.Next < adjacent.Count(step.Node)) {
            const auto [c, forward] = adjacent.At(step.Node, step.Next++);
            if (used[c]) {
                continue;
            }
            used[c] = true;
            const TIntLine& chain = chains[c];
            if (forward) {
                std::for_each(chain.begin() + 1, chain.end(), append);
            } else {
                std::for_each(chain.rbegin() + 1, chain.rend(), append);
            }
            const int far = nodes.Of(forward ? chain.back() : chain.front());
            stack.push_back({far, 0, c, forward});
            continue;
        }
        if (step.ArrivedBy < chains.size()) {
            const TIntLine& chain = chains[step.ArrivedBy];
            if (step.ArrivedForward) {
                std::for_each(chain.rbegin() + 1, chain.rend(), append);
            } else {
                std::for_each(chain.begin() + 1, chain.end(), append);
            }
        }
        stack.pop_back();
    }
    while (walk.size() > 1 && walk.back() == walk.front()) {
        walk.pop_back();
    }
    return walk;
}

namespace {

// SplitWalks' work: the chains cut into pieces of at most a part's budget,
// a depth-first visit of the pieces as ClosedWalk goes, the visits packed
// into parts, and a walk out and back per part.
class TWalkSplitter {
public:
    TWalkSplitter(const std::vector<TIntLine>& chains, int maxPoints)
        // A walk out and back along s segments has 2s points, so a part
        // holds at most Budget segments; chains longer than that are cut.
        : Budget(static_cast<std::size_t>(std::max(maxPoints, 4) / 2)) {
        CutChains(chains);
        Adjacent.emplace(Pieces, Nodes);
        VisitDepthFirst();
        PackParts();
    }

    std::vector<TIntLine> Walks() const {
        std::vector<TIntLine> walks;
        for (const TPart& part : Parts) {
            TIntLine walk;
            walk.reserve(2 * part.Segments + 1);
            walk.push_back(part.Start);
            for (const std::size_t v : part.Visits) {
                WalkVisit(v, walk);
            }
            while (walk.size() > 1 && walk.back() == walk.front()) {
                walk.pop_back();
            }
            if (walk.size() > 1) {
                walks.push_back(std::move(walk));
            }
        }
        return walks;
    }

private:
    // A run of a chain's points, first to last, both included.
    struct TPiece {
        const TIntPoint* First;
        const TIntPoint* Last;
        const TIntPoint& front() const { return *First; }
        const TIntPoint& back() const { return *Last; }
        std::size_t Segments() const { return static_cast<std::size_t>(Last - First); }
    };
    // Each piece visited is a child of the piece by which the walk reached
    // its near end; roots are the pieces left from a start node. A visit's
    // children are a run of Children, of which it keeps the first Kept.
    struct TVisit {
        std::size_t Piece;
        bool Forward;
        std::size_t Parent;   // a visit, or NoParent
        std::size_t Segments; // of this piece and the children kept with it
        std::size_t FirstChild = 0;
        std::size_t Kept = 0;
    };
    struct TPart {
        TIntPoint Start;
        std::vector<std::size_t> Visits;
        std::size_t Segments = 0;
    };
    static constexpr std::size_t NoParent = static_cast<std::size_t>(-1);

    void CutChains(const std::vector<TIntLine>& chains) {
        for (const TIntLine& chain : chains) {
            for (std::size_t first = 0; first + 1 < chain.size(); first += Budget) {
                const std::size_t last = std::min(first + Budget, chain.size() - 1);
                Pieces.push_back({chain.data() + first, chain.data() + last});
            }
        }
    }

    void VisitDepthFirst() {
        std::vector<bool> used(Pieces.size(), false);
        Visits.reserve(Pieces.size());
        for (std::size_t first = 0; first < Pieces.size(); ++first) {
            if (used[first]) {
                continue;
            }
            RootChildren.emplace_back();
            RootPoints.push_back(Pieces[first].front());
            struct TStep {
                int Node;
                std::size_t Next;
                std::size_t Visit; // the visit that reached Node, or NoParent
            };
            std::vector<TStep> stack{{Nodes.Of(Pieces[first].front()), 0, NoParent}};
            while (!stack.empty()) {
                TStep& step = stack.back();
                if (step.Next == Adjacent->Count(step.Node)) {
                    stack.pop_back();
                    continue;
                }
                const auto [c, forward] = Adjacent->At(step.Node, step.Next++);
                if (used[c]) {
                    continue;
                }
                used[c] = true;
                const std::size_t visit = Visits.size();
                Visits.push_back({c, forward, step.Visit, Pieces[c].Segments()});
                if (step.Visit == NoParent) {
                    RootChildren.back().push_back(visit);
                }
                const TPiece& piece = Pieces[c];
                stack.push_back({Nodes.Of(forward ? piece.back() : piece.front()), 0, visit});
            }
        }
        // Each visit's children, in the order they were reached, as one run.
        std::vector<std::size_t> counts(Visits.size() + 1, 0);
        for (const TVisit& visit : Visits) {
            if (visit.Parent != NoParent) {
                ++counts[visit.Parent + 1];
            }
        }
        for (std::size_t v = 0; v < Visits.size(); ++v) {
            counts[v + 1] += counts[v];
            Visits[v].FirstChild = counts[v];
        }
        Children.resize(counts.back());
        for (std::size_t v = 0; v < Visits.size(); ++v) {
            const std::size_t parent = Visits[v].Parent;
            if (parent != NoParent) {
                Children[Visits[parent].FirstChild + Visits[parent].Kept++] = v;
            }
        }
    }

    // Children before parents: a parent keeps its smallest children's
    // subtrees while they fit in its part; the others start at its far end
    // and are packed into parts of their own there, largest first.
    void PackParts() {
        for (std::size_t v = Visits.size(); v-- > 0;) {
            TVisit& visit = Visits[v];
            const TPiece& piece = Pieces[visit.Piece];
            const auto kept = Children.begin() + static_cast<std::ptrdiff_t>(visit.FirstChild);
            const std::size_t fit =
                Settle(kept, kept + static_cast<std::ptrdiff_t>(visit.Kept), piece.Segments(),
                       visit.Forward ? piece.back() : piece.front(), visit.Segments);
            visit.Kept = fit;
        }
        for (std::size_t r = 0; r < RootChildren.size(); ++r) {
            std::vector<std::size_t>& kept = RootChildren[r];
            std::size_t segments = 0;
            kept.resize(Settle(kept.begin(), kept.end(), 0, RootPoints[r], segments));
            if (!kept.empty()) {
                Parts.push_back({RootPoints[r], kept, segments});
            }
        }
    }

    // Keeps the smallest of the visits from first to end that fit beside
    // own segments, moved to the front in walking order; packs the others
    // into new parts starting at at. Sets segments to those kept, returns
    // how many are kept.
    template <typename Iterator>
    std::size_t Settle(Iterator first, Iterator end, std::size_t own, TIntPoint at,
                       std::size_t& segments) {
        const auto bySize = [&](std::size_t a, std::size_t b) {
            return Visits[a].Segments < Visits[b].Segments;
        };
        std::stable_sort(first, end, bySize);
        const auto count = static_cast<std::size_t>(end - first);
        std::size_t total = own;
        std::size_t fit = 0;
        while (fit < count &&
               total + Visits[first[static_cast<std::ptrdiff_t>(fit)]].Segments <= Budget) {
            total += Visits[first[static_cast<std::ptrdiff_t>(fit++)]].Segments;
        }
        const std::size_t firstPart = Parts.size();
        for (std::size_t k = count; k-- > fit;) {
            const std::size_t v = first[static_cast<std::ptrdiff_t>(k)];
            std::size_t p = firstPart;
            while (p < Parts.size() && Parts[p].Segments + Visits[v].Segments > Budget) {
                ++p;
            }
            if (p == Parts.size()) {
                Parts.push_back({at, {}, 0});
            }
            Parts[p].Visits.push_back(v);
            Parts[p].Segments += Visits[v].Segments;
        }
        std::sort(first, first + static_cast<std::ptrdiff_t>(fit)); // back into walking order
        segments = total;
        return fit;
    }

    // Out along the piece, through what is kept beyond it, and back.
    void WalkVisit(std::size_t v, TIntLine& walk) const {
        const auto append = [&walk](const TIntPoint& p) {
            if (walk.empty() || walk.back() != p) {
                walk.push_back(p);
            }
        };
        const TVisit& visit = Visits[v];
        const TPiece& piece = Pieces[visit.Piece];
        const auto forward = [&] { std::for_each(piece.First + 1, piece.Last + 1, append); };
        const auto backward = [&] {
            for (const TIntPoint* p = piece.Last; p != piece.First;) {
                append(*--p);
            }
        };
        visit.Forward ? forward() : backward();
        for (std::size_t k = 0; k < visit.Kept; ++k) {
            WalkVisit(Children[visit.FirstChild + k], walk);
        }
        visit.Forward ? backward() : forward();
    }

    std::size_t Budget;
    std::vector<TPiece> Pieces; // of the chains, which outlive the splitter
    TNodeIndex Nodes;
    std::optional<TChainEnds> Adjacent; // of the pieces
    std::vector<TVisit> Visits;
    std::vector<std::size_t> Children;                  // of every visit, a run each
    std::vector<std::vector<std::size_t>> RootChildren; // per start node
    std::vector<TIntPoint> RootPoints;
    std::vector<TPart> Parts;
};

} // namespace

std::vector<TIntLine> SplitWalks(const std::vector<TIntLine>& chains, int maxPoints) {
    return TWalkSplitter(chains, maxPoints).Walks();
}

TCellPaths CellPathsOf(const std::vector<TIntLine>& pieces, const std::vector<TIntPoint>& points,
                       bool simplify, int maxPoints) {
    TCellPaths result;
    TNodedLines noded = NodeAndMerge(pieces); // a shared border goes once
    const std::vector<std::vector<TIntLine>> groups = ConnectedGroups(std::move(noded.Chains));
    // What a ring's fill could hide: every other point of the cell. Lines of
    // other groups cannot cross a ring (they would have been joined to it),
    // so one of their points lies inside a ring whenever the line does.
    std::vector<std::size_t> firstOfGroup;
    std::vector<TIntPoint> all(points.begin(), points.end());
    for (const std::vector<TIntLine>& group : groups) {
        firstOfGroup.push_back(all.size());
        for (const TIntLine& chain : group) {
            all.insert(all.end(), chain.begin(), chain.end());
        }
    }
    firstOfGroup.push_back(all.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        std::vector<TIntPoint> others;
        if (groups[g].size() == 1 && IsRing(groups[g][0])) {
            others.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(firstOfGroup[g]));
            others.insert(others.end(),
                          all.begin() + static_cast<std::ptrdiff_t>(firstOfGroup[g + 1]),
                          all.end());
        }
        // Unnoded crossings could hide a line under a ring's fill.
        std::vector<TIntLine> paths = GroupPaths(groups[g], others, maxPoints, noded.Complete);
        if (simplify && paths.size() > 1) {
            paths = SimplifiedGroupPaths(groups[g], others, maxPoints, noded.Complete);
            result.Simplified = true;
        }
        for (TIntLine& path : paths) {
            result.Paths.push_back(std::move(path));
        }
    }
    std::vector<TIntPoint> distinct(points);
    std::sort(distinct.begin(), distinct.end(), [](const TIntPoint& a, const TIntPoint& b) {
        return std::tie(a.X, a.Y) < std::tie(b.X, b.Y);
    });
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (const TIntPoint& p : distinct) {
        result.Paths.push_back({p});
    }
    return result;
}

TBuildStats& TBuildStats::operator+=(const TBuildStats& other) {
    Tiles += other.Tiles;
    Layers += other.Layers;
    Cells += other.Cells;
    Points += other.Points;
    SimplifiedCells += other.SimplifiedCells;
    MergedPoints += other.MergedPoints;
    Fullest.insert(Fullest.end(), other.Fullest.begin(), other.Fullest.end());
    std::sort(Fullest.begin(), Fullest.end(), [](const TFullPosition& a, const TFullPosition& b) {
        return std::tie(b.Tiles, a.Column, a.Row) < std::tie(a.Tiles, b.Column, b.Row);
    });
    if (Fullest.size() > FullestKept) {
        Fullest.resize(FullestKept);
    }
    return *this;
}

namespace {

// Scratch records of a block, one after another:
//   kind (u8), cell column (i32), cell row (i32), point count (u32),
//   then the points (i32 x, i32 y) in map units, copied as they lie in
//   memory (the scratch files never leave the process).
static_assert(sizeof(TIntPoint) == 2 * sizeof(std::int32_t) && offsetof(TIntPoint, Y) == 4);
enum class TRecordKind : std::uint8_t { Piece = 0, Speck = 1, Point = 2 };
constexpr std::size_t RecordHeadSize = 1 + 3 * sizeof(std::int32_t);
constexpr std::size_t RecordPointSize = 2 * sizeof(std::int32_t);

// std::llround (halves away from zero) for the coordinates of the plane,
// without the call: every point read goes through it. What the truncation
// leaves is exact.
std::int32_t RoundedCoordinate(double v) {
    const auto truncated = static_cast<std::int64_t>(v);
    const double left = v - static_cast<double>(truncated);
    return static_cast<std::int32_t>(truncated + (left >= 0.5 ? 1 : 0) - (left <= -0.5 ? 1 : 0));
}

TIntPoint Rounded(const TPointD& p) {
    return {RoundedCoordinate(p.X), RoundedCoordinate(p.Y)};
}

void PutRecord(std::vector<std::uint8_t>& out, TRecordKind kind, std::int64_t column,
               std::int64_t row, const TIntLine& points) {
    TRecordWriter writer(out, RecordHeadSize + points.size() * RecordPointSize);
    writer.Put(static_cast<std::uint8_t>(kind));
    writer.Put(static_cast<std::int32_t>(column));
    writer.Put(static_cast<std::int32_t>(row));
    writer.Put(static_cast<std::uint32_t>(points.size()));
    writer.PutArray(points.data(), points.size());
}

// What the input put into one cell.
struct TCellInput {
    std::vector<TIntLine> Pieces;  // two or more distinct points each
    std::vector<TIntPoint> Points; // point features
    std::vector<TIntPoint> Specks; // pieces shorter than a map unit
};

// The header of one scratch record; its count points follow.
struct TRecordHead {
    TRecordKind Kind{};
    TCellPlace Key;
    std::uint32_t Count = 0;
};

TRecordHead ReadRecordHead(TRecordReader& reader) {
    TRecordHead head;
    head.Kind = static_cast<TRecordKind>(reader.Get<std::uint8_t>());
    head.Key.Column = reader.Get<std::int32_t>();
    head.Key.Row = reader.Get<std::int32_t>();
    head.Count = reader.Get<std::uint32_t>();
    return head;
}

// The records of a block grouped by cell, in cell order, each cell's in the
// order they were filed: only where they start, so that each cell is decoded
// on the thread that builds it. Each record was checked to lie whole in its
// run of the block's records.
struct TCellIndex {
    std::vector<TCellPlace> Keys;
    std::vector<std::size_t> First; // of each cell's starts in Starts, and the end
    std::vector<const std::uint8_t*> Starts;
    std::vector<std::uint64_t> Bytes; // of each cell's records
};

TCellIndex IndexCells(const TBucketRecords& records) {
    // Each record's cell, numbered in order of first appearance; then the
    // cells in key order, and the records counted into place under them
    // (in the order filed): linear in the records, where sorting them
    // would not be.
    std::vector<std::pair<std::uint32_t, const std::uint8_t*>> starts; // cell number, start
    std::vector<TCellPlace> keys;                                      // by cell number
    std::vector<std::uint64_t> bytes;                                  // by cell number
    TNodeIndex numbers(1024);
    for (const TBucketRecords::TRun& run : records.Runs()) {
        TRecordReader reader(run.Data, run.Size);
        while (!reader.AtEnd()) {
            const std::uint8_t* start = run.Data + (run.Size - reader.Left());
            const TRecordHead head = ReadRecordHead(reader);
            reader.Skip(std::size_t{head.Count} * RecordPointSize);
            const TIntPoint key{static_cast<std::int32_t>(head.Key.Column),
                                static_cast<std::int32_t>(head.Key.Row)};
            const auto number = static_cast<std::uint32_t>(numbers.Of(key));
            if (number == keys.size()) {
                keys.push_back(head.Key);
                bytes.push_back(0);
            }
            bytes[number] += RecordHeadSize + std::size_t{head.Count} * RecordPointSize;
            starts.emplace_back(number, start);
        }
    }
    std::vector<std::uint32_t> byKey(keys.size());
    std::iota(byKey.begin(), byKey.end(), 0);
    std::sort(byKey.begin(), byKey.end(),
              [&keys](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
    std::vector<std::uint32_t> rank(keys.size());
    TCellIndex index;
    index.Keys.reserve(keys.size());
    index.Bytes.reserve(keys.size());
    for (std::uint32_t r = 0; r < byKey.size(); ++r) {
        rank[byKey[r]] = r;
        index.Keys.push_back(keys[byKey[r]]);
        index.Bytes.push_back(bytes[byKey[r]]);
    }
    index.First.assign(keys.size() + 1, 0);
    for (const auto& [number, start] : starts) {
        ++index.First[rank[number] + 1];
    }
    for (std::size_t c = 1; c < index.First.size(); ++c) {
        index.First[c] += index.First[c - 1];
    }
    index.Starts.resize(starts.size());
    std::vector<std::size_t> next(index.First.begin(), index.First.end() - 1);
    for (const auto& [number, start] : starts) {
        index.Starts[next[rank[number]]++] = start;
    }
    return index;
}

// What the records of cell c of index put into it; adds their size to bytes.
TCellInput DecodeCell(const TCellIndex& index, std::size_t c, std::uint64_t& bytes) {
    TCellInput cell;
    for (std::size_t k = index.First[c]; k < index.First[c + 1]; ++k) {
        // IndexCells found the record whole: its head, then its points.
        TRecordReader head(index.Starts[k], RecordHeadSize);
        const TRecordHead record = ReadRecordHead(head);
        const std::size_t size = std::size_t{record.Count} * RecordPointSize;
        TRecordReader reader(index.Starts[k] + RecordHeadSize, size);
        TIntLine points = reader.GetArray<TIntPoint>(record.Count);
        switch (record.Kind) {
        case TRecordKind::Piece:
            cell.Pieces.push_back(std::move(points));
            break;
        case TRecordKind::Speck:
            cell.Specks.insert(cell.Specks.end(), points.begin(), points.end());
            break;
        case TRecordKind::Point:
            cell.Points.insert(cell.Points.end(), points.begin(), points.end());
            break;
        default:
            throw EMapError("A scratch record of the build is damaged");
        }
        bytes += RecordHeadSize + size;
    }
    return cell;
}

// The points without those within distance of one kept before them, in
// order of x, then y; returns how many were left out.
std::size_t MergeNearPoints(std::vector<TIntPoint>& points, double distance) {
    std::sort(points.begin(), points.end(), [](const TIntPoint& a, const TIntPoint& b) {
        return std::tie(a.X, a.Y) < std::tie(b.X, b.Y);
    });
    std::vector<TIntPoint> kept;
    const double squared = distance * distance;
    for (const TIntPoint& p : points) {
        // Kept points are sorted by x: only those within distance in x can be near.
        bool near = false;
        for (auto q = kept.rbegin(); q != kept.rend() && p.X - q->X <= distance && !near; ++q) {
            const double dx = double(p.X) - q->X, dy = double(p.Y) - q->Y;
            near = dx * dx + dy * dy <= squared;
        }
        if (!near) {
            kept.push_back(p);
        }
    }
    const std::size_t merged = points.size() - kept.size();
    points = std::move(kept);
    return merged;
}

// The points without repeats of a point kept before them, in order of x,
// then y; returns how many were left out.
std::size_t DropRepeatedPoints(std::vector<TIntPoint>& points) {
    std::sort(points.begin(), points.end(), [](const TIntPoint& a, const TIntPoint& b) {
        return std::tie(a.X, a.Y) < std::tie(b.X, b.Y);
    });
    const std::size_t before = points.size();
    points.erase(std::unique(points.begin(), points.end()), points.end());
    return before - points.size();
}

TCellPaths PathsOfCell(TCellInput& cell, const TCellOptions& options, std::size_t& merged) {
    // Point features on one map point draw as one, and each kept would
    // need a layer of its own: they are stored once, and counted.
    merged += options.MergePoints > 0 ? MergeNearPoints(cell.Points, options.MergePoints)
                                      : DropRepeatedPoints(cell.Points);
    // A speck shows as a point unless a line of the cell already runs
    // through it (a line that just touches the cell's corner).
    if (!cell.Specks.empty()) {
        std::set<std::pair<std::int32_t, std::int32_t>> drawn;
        for (const TIntLine& piece : cell.Pieces) {
            for (const TIntPoint& p : piece) {
                drawn.insert({p.X, p.Y});
            }
        }
        for (const TIntPoint& p : cell.Specks) {
            if (drawn.count({p.X, p.Y}) == 0) {
                cell.Points.push_back(p);
            }
        }
    }
    return CellPathsOf(cell.Pieces, cell.Points, options.Simplify);
}

} // namespace

namespace {} // namespace

namespace {

// What a batch of lines holds before it is cut: large enough that the
// threads' start costs nothing, small enough that the batch and its records
// stay a few megabytes whatever the unit (a fine unit cuts a line into many
// pieces). A sorter of one thread starts none, and keeps its batches small:
// several of them read an input's pieces side by side.
constexpr std::size_t BatchPoints = std::size_t{1} << 18;
constexpr double BatchPieces = double(std::size_t{1} << 17);
constexpr std::size_t OneThreadBatchPoints = std::size_t{1} << 15;
constexpr double OneThreadBatchPieces = double(std::size_t{1} << 14);

// Runs of items cut by each thread at a time: several a thread, so that one
// long line does not keep the others waiting.
constexpr std::size_t RunsPerThread = 4;

// The most pieces line can be cut into: each segment meets at most one cell
// more than the cell columns and rows it crosses. Infinite for coordinates
// that are not numbers.
double PiecesAtMost(const TLineD& line) {
    if (line.empty()) {
        return 0;
    }
    // Each point's cell once, carried on to the next segment.
    double pieces = 0;
    double column = std::floor(line[0].X / CellSpan), row = std::floor(line[0].Y / CellSpan);
    for (std::size_t k = 1; k < line.size(); ++k) {
        const double nextColumn = std::floor(line[k].X / CellSpan);
        const double nextRow = std::floor(line[k].Y / CellSpan);
        pieces += std::abs(nextColumn - column) + std::abs(nextRow - row) + 1;
        column = nextColumn;
        row = nextRow;
    }
    return std::isnan(pieces) ? std::numeric_limits<double>::infinity() : pieces;
}

// Cuts an item (a line, or a point feature when point) into cell records,
// calling file(kind, column, row, points) for each, in order.
template <typename File> void CutItem(const TLineD& line, bool point, File&& file) {
    for (const TPointD& p : line) {
        CheckInPlane(p);
    }
    if (point) {
        const TIntPoint p = Rounded(line[0]);
        file(TRecordKind::Point, FloorDivide(p.X, CellSpan), FloorDivide(p.Y, CellSpan),
             TIntLine{p});
        return;
    }
    // A speck (a piece that rounds to one point) where the line crosses into
    // a cell only by a fraction of a unit repeats the end of the piece beside
    // it, which already draws that point: it is left out. A speck is held
    // until the next record shows whether that one starts at it; the order
    // of what is filed does not change.
    TIntLine rounded;
    std::optional<std::tuple<std::int64_t, std::int64_t, TIntPoint>> heldSpeck;
    std::optional<TIntPoint> lastFiled; // the last point filed for this line
    const auto fileHeldSpeck = [&] {
        if (heldSpeck) {
            const auto& [column, row, p] = *heldSpeck;
            file(TRecordKind::Speck, column, row, TIntLine{p});
            lastFiled = p;
            heldSpeck.reset();
        }
    };
    CutIntoCells(line, [&](std::int64_t column, std::int64_t row, const TLineD& piece) {
        rounded.clear();
        for (const TPointD& p : piece) {
            const TIntPoint q = Rounded(p);
            if (rounded.empty() || rounded.back() != q) {
                rounded.push_back(q);
            }
        }
        if (rounded.size() == 1) {
            fileHeldSpeck();
            if (lastFiled != rounded[0]) {
                heldSpeck.emplace(column, row, rounded[0]);
            }
            return;
        }
        if (heldSpeck && std::get<2>(*heldSpeck) == rounded.front()) {
            heldSpeck.reset();
        }
        fileHeldSpeck();
        file(TRecordKind::Piece, column, row, rounded);
        lastFiled = rounded.back();
    });
    fileHeldSpeck();
}

} // namespace

TBlockSorter::TBlockSorter(int blockTiles, std::size_t threads, TBlockSink sink)
    : TBlockSorter(
          std::make_pair(std::int64_t{GridSize} * blockTiles, std::int64_t{GridSize} * blockTiles),
          threads, std::move(sink)) {}

TBlockSorter::TBlockSorter(std::pair<std::int64_t, std::int64_t> filing, std::size_t threads,
                           TBlockSink sink)
    : Filing(filing), Threads(std::max<std::size_t>(1, threads)), Sink(std::move(sink)),
      MostPoints(Threads == 1 ? OneThreadBatchPoints : BatchPoints),
      MostPieces(Threads == 1 ? OneThreadBatchPieces : BatchPieces) {}

void TBlockSorter::AddLine(const TLineD& line) {
    const double pieces = PiecesAtMost(line);
    if (pieces > MostPieces) {
        // Too many pieces to hold: cut after what came before it, on this
        // thread, each record filed as it is made.
        CutBatch();
        std::vector<std::uint8_t> record;
        CutItem(
            line, false,
            [&](TRecordKind kind, std::int64_t column, std::int64_t row, const TIntLine& points) {
                record.clear();
                PutRecord(record, kind, column, row, points);
                Sink(BlockOf(column, row), record.data(), record.size());
            });
        return;
    }
    Items.push_back({Points.size(), line.size(), false});
    Points.insert(Points.end(), line.begin(), line.end());
    BatchPiecesAtMost += pieces;
    if (Points.size() >= MostPoints || BatchPiecesAtMost > MostPieces) {
        CutBatch();
    }
}

void TBlockSorter::AddPoint(const TPointD& point) {
    Items.push_back({Points.size(), 1, true});
    Points.push_back(point);
    BatchPiecesAtMost += 1;
    if (Points.size() >= MostPoints || BatchPiecesAtMost > MostPieces) {
        CutBatch();
    }
}

void TBlockSorter::Finish() {
    CutBatch();
}

void TBlockSorter::CutBatch() {
    // Runs of about equal numbers of points, in order.
    const std::size_t runs = std::min(Items.size(), Threads == 1 ? 1 : Threads * RunsPerThread);
    std::vector<std::size_t> starts{0};
    for (std::size_t k = 0, points = 0; k < Items.size() && starts.size() < runs; ++k) {
        points += Items[k].Count;
        if (points * runs >= Points.size() * starts.size()) {
            starts.push_back(k + 1);
        }
    }
    starts.push_back(Items.size());
    Cuts.resize(starts.size() - 1);
    ParallelFor(Cuts.size(), Threads,
                [&](std::size_t r) { Cut(starts[r], starts[r + 1], Cuts[r]); }, {});
    Items.clear();
    Points.clear();
    BatchPiecesAtMost = 0;
    for (TCut& cut : Cuts) {
        std::size_t begin = 0;
        for (const auto& [block, end] : cut.Ends) {
            Sink(block, cut.Bytes.data() + begin, end - begin);
            begin = end;
        }
        if (cut.Failure) {
            std::rethrow_exception(cut.Failure);
        }
    }
}

void TBlockSorter::Cut(std::size_t firstItem, std::size_t endItem, TCut& out) const {
    out.Bytes.clear();
    out.Ends.clear();
    out.Failure = nullptr;
    TLineD line;
    try {
        for (std::size_t k = firstItem; k < endItem; ++k) {
            const TItem& item = Items[k];
            line.assign(Points.begin() + static_cast<std::ptrdiff_t>(item.First),
                        Points.begin() + static_cast<std::ptrdiff_t>(item.First + item.Count));
            CutItem(line, item.Point,
                    [&](TRecordKind kind, std::int64_t column, std::int64_t row,
                        const TIntLine& points) {
                        PutRecord(out.Bytes, kind, column, row, points);
                        out.Ends.emplace_back(BlockOf(column, row), out.Bytes.size());
                    });
        }
    } catch (...) {
        out.Failure = std::current_exception();
    }
}

TBlockKey TBlockSorter::BlockOf(std::int64_t column, std::int64_t row) const {
    return {FloorDivide(column, Filing.first), FloorDivide(row, Filing.second)};
}

namespace {

// The tiles of one tile position, from the paths built for its cells
// (built[k] those of cell members[k]): as many as its fullest cell has
// paths, layer k holding each cell's path k. Hands them to sink and frees
// the paths; merged counts the point features the cells left out.
TBuildStats WritePosition(const TTilePlace& tilePosition, const std::vector<std::size_t>& members,
                          const std::vector<TCellPlace>& keys, std::vector<TCellPaths>& built,
                          std::size_t merged, const TTileSink& sink) {
    const auto [tileColumn, tileRow] = tilePosition;
    TBuildStats position;
    position.MergedPoints = merged;
    std::size_t layers = 0;
    std::size_t fullest = members.front();
    for (std::size_t k = 0; k < members.size(); ++k) {
        if (built[k].Paths.size() > layers) {
            layers = built[k].Paths.size();
            fullest = members[k];
        }
        position.SimplifiedCells += built[k].Simplified ? 1 : 0;
    }
    position.Fullest.push_back(
        {layers, tileColumn, tileRow, keys[fullest].Column, keys[fullest].Row});
    // One tile for every layer, its cells emptied after each: a tile's grid
    // of empty cells costs more to make than most layers cost to fill, so
    // a thread keeps one grid for all its positions. Only the position's
    // own cells are filled (and listed in Filled), and they are freed
    // again below.
    static thread_local TTileContent tile;
    tile.Filled.clear();
    tile.X = static_cast<std::int32_t>(tileColumn * TileSpan);
    tile.Y = static_cast<std::int32_t>(tileRow * TileSpan);
    const TCellPlace first = FirstCellOf(tilePosition);
    const auto placeOf = [&](std::size_t c) {
        return static_cast<std::size_t>(keys[c].Column - first.Column) * GridSize +
               static_cast<std::size_t>(keys[c].Row - first.Row);
    };
    const auto cellOf = [&](std::size_t c) -> std::vector<TPointRecord>& {
        const std::size_t place = placeOf(c);
        return tile.Cells[place / GridSize][place % GridSize];
    };
    for (const std::size_t c : members) {
        tile.Filled.push_back(static_cast<std::uint16_t>(placeOf(c)));
    }
    std::sort(tile.Filled.begin(), tile.Filled.end());
    for (std::size_t layer = 0; layer < layers; ++layer) {
        tile.Name = TileName(tileColumn, tileRow, layer);
        if (layer > 0) {
            ++position.Layers;
        }
        for (std::size_t k = 0; k < members.size(); ++k) {
            std::vector<TPointRecord>& cell = cellOf(members[k]);
            cell.clear();
            const std::vector<TIntLine>& paths = built[k].Paths;
            if (layer >= paths.size()) {
                continue;
            }
            cell.reserve(paths[layer].size());
            for (const TIntPoint& p : paths[layer]) {
                cell.push_back({p.X, p.Y, 0});
            }
            ++position.Cells;
            position.Points += paths[layer].size();
        }
        ++position.Tiles;
        sink(tile, layer);
    }
    for (const std::size_t c : members) {
        std::vector<TPointRecord>().swap(cellOf(c));
    }
    built.clear();
    return position;
}

} // namespace

namespace {

// The records a band of cells holds at least, unless its position has no
// more: small enough that a dense position (a city at a coarse unit) is
// shared by every thread, large enough that a band costs far more to build
// than to hand out.
constexpr std::uint64_t BandBytes = std::uint64_t{1} << 18;

// The most bands of a streamed position built ahead of their turn before
// the threads that build more wait for the writing to catch up.
constexpr std::size_t MostWaitingBands = 16;

// A position whose tiles are written band by band as its bands are built,
// in cell order: its paths are never all held, only those of bands built
// ahead of their turn. Its cells come in shares, runs of its cell columns
// each held by one block job (one share, all of it, unless the position is
// shared among units), registered as their jobs are made, in column order.
struct TStreamedPosition {
    struct TShare {
        int EndColumn = GridSize;
        std::size_t Cells = 0;
    };
    // A band built ahead of its turn: its cells and their paths.
    struct TWaiting {
        std::vector<TCellPlace> Keys;
        std::vector<TCellPaths> Paths;
    };

    explicit TStreamedPosition(const TTilePlace& key) : Key(key) {}

    const TTilePlace Key;
    std::mutex Lock;                  // guards what follows, up to the appending thread's own
    std::condition_variable Appended; // a band went out, or the appending stopped
    std::map<int, TShare> Shares;     // by first column
    // By the first column of their share and their first cell in it.
    std::map<std::pair<int, std::size_t>, TWaiting> Waiting;
    int NextShare = 0;        // the band due next: its share's first column,
    std::size_t NextCell = 0; // and its first cell in that share
    bool Appending = false;   // a thread is appending bands
    bool Complete = false;
    std::size_t Merged = 0;
    // Only the appending thread touches these.
    std::vector<std::unique_ptr<TMapFolderWriter::TStreamedTile>> Layers;
    TBuildStats Streamed;
    bool AnyCell = false;
    std::size_t FullestLayers = 0;
    TCellPlace FullestCell;
};

// The positions shared among block jobs that are being streamed, by
// position: made by the job of their first share, forgotten once complete.
class TStreamedPositions {
public:
    std::shared_ptr<TStreamedPosition> Of(const TTilePlace& key) {
        const std::lock_guard<std::mutex> guard(Lock);
        std::shared_ptr<TStreamedPosition>& position = Positions[key];
        if (!position) {
            position = std::make_shared<TStreamedPosition>(key);
        }
        return position;
    }
    void Forget(const TTilePlace& key) {
        const std::lock_guard<std::mutex> guard(Lock);
        Positions.erase(key);
    }

private:
    std::mutex Lock;
    std::map<TTilePlace, std::shared_ptr<TStreamedPosition>> Positions;
};

// One block being built. Its tile positions are handed out in bands of
// cells, one band at a time, in order, to whichever thread asks: a position
// of few records is one band, so that its paths are made, read and freed on
// one core (handing out single cells left half of them in the other core's
// cache, and their memory in its allocator's), while a dense one is shared
// by every thread. The thread that builds a position's last band writes its
// tiles and frees its paths. Only the positions being worked on hold paths,
// so a block's memory follows the threads, not the block's size; and once
// every cell is decoded, the records go too.
class TBlockJob {
public:
    // A band taken, its cells decoded, to be built.
    struct TBand {
        std::size_t Band = 0;
        std::vector<TCellInput> Inputs; // of its cells, in order
        std::uint64_t Bytes = 0;        // of their records
    };
    enum class TTaken { None, Band, LastBand };

    // streamed, where given, holds the positions shared among jobs: a
    // share of one streams into its tiles, unless shareSink takes it.
    TBlockJob(TBucketRecords records, const TCellOptions& options, const TTileSink& sink,
              TMapFolderWriter* streaming, TCellShare share = {},
              const TShareSink* shareSink = nullptr, TStreamedPositions* streamed = nullptr)
        : Records(std::move(records)), Index(IndexCells(Records)), Options(options), Sink(sink),
          Streaming(share.Partial && (!streamed || (shareSink && *shareSink)) ? nullptr
                                                                              : streaming),
          Share(std::move(share)), ShareSink(shareSink), Streamed(streamed) {
        const std::vector<TCellPlace>& keys = Index.Keys;
        std::sort(Share.Positions.begin(), Share.Positions.end());
        std::map<TTilePlace, std::vector<std::size_t>> tileCells; // its cells, by position
        for (std::size_t c = 0; c < keys.size(); ++c) {
            const TTilePlace tile = TileOf(keys[c]);
            // The records given are those of the share: a cell outside it
            // means records filed another way than the share was planned.
            const std::int64_t column = keys[c].Column - FirstCellOf(tile).Column;
            if ((!Share.Positions.empty() &&
                 !std::binary_search(Share.Positions.begin(), Share.Positions.end(), tile)) ||
                (Share.Partial && (column < Share.FirstColumn || column >= Share.EndColumn))) {
                throw EMapError("A scratch record of the build lies outside the share it was "
                                "read for: its tasks were not all run by one mapmake");
            }
            tileCells[tile].push_back(c);
        }
        Positions = std::vector<TPosition>(tileCells.size());
        std::size_t p = 0;
        for (auto& [key, cells] : tileCells) {
            TPosition& position = Positions[p];
            position.Key = key;
            position.Cells = std::move(cells);
            // Bands of consecutive cells of at least BandBytes of records.
            std::uint64_t bytes = 0;
            std::size_t first = 0;
            for (std::size_t k = 0; k < position.Cells.size(); ++k) {
                bytes += Index.Bytes[position.Cells[k]];
                if (bytes >= BandBytes || k + 1 == position.Cells.size()) {
                    Bands.push_back({p, first, k + 1});
                    ++position.BandsLeft;
                    first = k + 1;
                    bytes = 0;
                }
            }
            if (Streaming && (Share.Partial || position.BandsLeft > 1)) {
                StartStreaming(position);
            }
            ++p;
        }
    }

    std::size_t Cells() const { return Bands.empty() ? 0 : Index.Keys.size(); }

    // The next band, its cells decoded, unless every one was taken. The
    // thread that takes the last one frees the records, which no cell needs
    // after, and can go on to the next block at once.
    TTaken Take(TBand& band) {
        const std::size_t b = Next++;
        if (b >= Bands.size()) {
            return TTaken::None;
        }
        band.Band = b;
        band.Bytes = 0;
        const TBandCells& cells = Bands[b];
        const std::vector<std::size_t>& positionCells = Positions[cells.Position].Cells;
        band.Inputs.resize(cells.End - cells.First);
        for (std::size_t k = cells.First; k < cells.End; ++k) {
            band.Inputs[k - cells.First] = DecodeCell(Index, positionCells[k], band.Bytes);
        }
        if (++Decoded < Bands.size()) {
            return TTaken::Band;
        }
        Records = TBucketRecords();
        return TTaken::LastBand;
    }

    // Builds a band taken and, when it was its position's last, writes the
    // position's tiles; true when it was the block's last to finish.
    bool Build(TBand& band) {
        const TBandCells& cells = Bands[band.Band];
        TPosition& position = Positions[cells.Position];
        if (position.Stream) {
            StreamBuilt(position, band);
        } else if (cells.First == 0 && cells.End == position.Cells.size()) {
            // A position of one band: its paths stay with this thread.
            std::size_t merged = 0;
            std::vector<TCellPaths> built = PathsOfBand(band, merged);
            WriteBuilt(position, built, merged);
        } else {
            {
                const std::lock_guard<std::mutex> guard(position.Lock);
                if (position.Built.empty()) {
                    position.Built.resize(position.Cells.size());
                }
            }
            std::size_t merged = 0;
            for (std::size_t k = cells.First; k < cells.End; ++k) {
                TCellInput& input = band.Inputs[k - cells.First];
                TCellPaths paths = PathsOfCell(input, Options, merged);
                input = TCellInput();
                const std::lock_guard<std::mutex> guard(position.Lock);
                position.Built[k] = std::move(paths);
            }
            bool last = false;
            {
                const std::lock_guard<std::mutex> guard(position.Lock);
                position.Merged += merged;
                last = --position.BandsLeft == 0;
            }
            if (last) { // every other band's paths are in, under the lock
                std::vector<TCellPaths> built = std::move(position.Built);
                WriteBuilt(position, built, position.Merged);
            }
        }
        // The count orders every band's stats before the last one's reader
        // takes them.
        return ++Finished == Bands.size();
    }

    // Once the last band is built.
    const TBuildStats& BlockStats() const { return Stats; }

private:
    struct TPosition {
        TTilePlace Key;
        std::vector<std::size_t> Cells; // its cells in the index, in order
        std::mutex Lock;                // guards what follows
        std::vector<TCellPaths> Built;  // of its cells, as its bands are built
        std::size_t BandsLeft = 0;
        std::size_t Merged = 0;
        std::shared_ptr<TStreamedPosition> Stream; // when it goes to its tiles band by band
        int FirstColumn = 0;                       // of its share
    };
    struct TBandCells {
        std::size_t Position = 0;
        std::size_t First = 0; // of the position's cells
        std::size_t End = 0;
    };

    // Registers the job's share of a position that goes to its tiles band
    // by band: the whole position, or one share of one that is shared.
    void StartStreaming(TPosition& position) {
        position.FirstColumn = Share.Partial ? Share.FirstColumn : 0;
        position.Stream = Share.Partial ? Streamed->Of(position.Key)
                                        : std::make_shared<TStreamedPosition>(position.Key);
        const std::lock_guard<std::mutex> guard(position.Stream->Lock);
        position.Stream->Shares[position.FirstColumn] = {Share.Partial ? Share.EndColumn : GridSize,
                                                         position.Cells.size()};
    }

    // Builds a band of a streamed position and leaves it for its turn; the
    // thread that finds no other appending appends the bands in turn while
    // there are any, the others build on.
    void StreamBuilt(TPosition& position, TBand& band) {
        const TBandCells& cells = Bands[band.Band];
        TStreamedPosition& stream = *position.Stream;
        std::size_t merged = 0;
        TStreamedPosition::TWaiting built;
        built.Paths = PathsOfBand(band, merged);
        for (std::size_t k = cells.First; k < cells.End; ++k) {
            built.Keys.push_back(Index.Keys[position.Cells[k]]);
        }
        {
            std::unique_lock<std::mutex> guard(stream.Lock);
            stream.Merged += merged;
            stream.Waiting.emplace(std::make_pair(position.FirstColumn, cells.First),
                                   std::move(built));
            if (stream.Appending) {
                // The thread appending takes it. Should the writing fall
                // behind (a slow disk), the bands built ahead wait here
                // rather than pile up: the paths held stay a few bands'.
                stream.Appended.wait(guard, [&] {
                    return stream.Waiting.size() <= MostWaitingBands || !stream.Appending;
                });
                return;
            }
            stream.Appending = true;
        }
        bool complete = false;
        for (;;) {
            TStreamedPosition::TWaiting next;
            {
                const std::lock_guard<std::mutex> guard(stream.Lock);
                // Past shares appended whole.
                for (auto share = stream.Shares.find(stream.NextShare);
                     share != stream.Shares.end() && stream.NextCell == share->second.Cells;
                     share = stream.Shares.find(stream.NextShare)) {
                    stream.NextShare = share->second.EndColumn;
                    stream.NextCell = 0;
                }
                const auto due = stream.Waiting.find({stream.NextShare, stream.NextCell});
                if (due == stream.Waiting.end()) {
                    // Decided under the lock: only the thread that appended
                    // the last band finds the position complete.
                    complete = stream.NextShare == GridSize && !stream.Complete;
                    stream.Complete = stream.Complete || complete;
                    stream.Appending = false;
                    stream.Appended.notify_all();
                    break;
                }
                next = std::move(due->second);
                stream.Waiting.erase(due);
                stream.NextCell += next.Keys.size();
                stream.Appended.notify_all();
            }
            try {
                StreamBand(stream, next);
            } catch (...) {
                // The build stops; the threads waiting for this one go on.
                const std::lock_guard<std::mutex> guard(stream.Lock);
                stream.Appending = false;
                stream.Appended.notify_all();
                throw;
            }
        }
        if (complete) {
            FinishStreamed(stream);
            if (Share.Partial) {
                Streamed->Forget(stream.Key);
            }
        }
    }

    // The paths of a band's cells, in order, each cell's input freed once
    // it is built.
    std::vector<TCellPaths> PathsOfBand(TBand& band, std::size_t& merged) const {
        std::vector<TCellPaths> built;
        built.reserve(band.Inputs.size());
        for (TCellInput& input : band.Inputs) {
            built.push_back(PathsOfCell(input, Options, merged));
            input = TCellInput();
        }
        return built;
    }

    // The cells of the band whose turn it is into the position's tiles, a
    // layer for each path of a cell.
    void StreamBand(TStreamedPosition& position, TStreamedPosition::TWaiting& built) {
        const TCellPlace first = FirstCellOf(position.Key);
        const auto [tileColumn, tileRow] = position.Key;
        std::vector<TPointRecord> records;
        for (std::size_t i = 0; i < built.Paths.size(); ++i) {
            const TCellPlace& key = built.Keys[i];
            const std::vector<TIntLine>& paths = built.Paths[i].Paths;
            if (!position.AnyCell) {
                position.AnyCell = true;
                position.FullestCell = key;
            }
            if (paths.size() > position.FullestLayers) {
                position.FullestLayers = paths.size();
                position.FullestCell = key;
            }
            position.Streamed.SimplifiedCells += built.Paths[i].Simplified ? 1 : 0;
            const std::size_t place =
                static_cast<std::size_t>(key.Column - first.Column) * GridSize +
                static_cast<std::size_t>(key.Row - first.Row);
            for (std::size_t layer = 0; layer < paths.size(); ++layer) {
                if (layer == position.Layers.size()) {
                    position.Layers.push_back(Streaming->StartTile(
                        static_cast<std::int32_t>(tileColumn * TileSpan),
                        static_cast<std::int32_t>(tileRow * TileSpan),
                        TileName(tileColumn, tileRow, layer),
                        {tileColumn, tileRow, static_cast<std::int64_t>(layer)}));
                }
                records.clear();
                for (const TIntPoint& p : paths[layer]) {
                    records.push_back({p.X, p.Y, 0});
                }
                position.Layers[layer]->AddCell(place, records);
                ++position.Streamed.Cells;
                position.Streamed.Points += paths[layer].size();
            }
        }
        built = TStreamedPosition::TWaiting();
    }

    void FinishStreamed(TStreamedPosition& position) {
        for (const auto& layer : position.Layers) {
            layer->Finish();
        }
        TBuildStats& stats = position.Streamed;
        const std::size_t layers = position.Layers.size();
        stats.Tiles = layers;
        stats.Layers = layers > 0 ? layers - 1 : 0;
        {
            const std::lock_guard<std::mutex> guard(position.Lock);
            stats.MergedPoints = position.Merged; // every band's is in by now
        }
        stats.Fullest.push_back({layers, position.Key.Column, position.Key.Row,
                                 position.FullestCell.Column, position.FullestCell.Row});
        position.Layers.clear();
        // Counted with this job's, which is not done before this band is.
        const std::lock_guard<std::mutex> guard(Lock);
        Stats += stats;
    }

    void WriteBuilt(const TPosition& position, std::vector<TCellPaths>& built, std::size_t merged) {
        if (Share.Partial) { // its tiles are made where every share of it comes together
            std::vector<TBuiltCell> cells(built.size());
            for (std::size_t k = 0; k < built.size(); ++k) {
                const TCellPlace& key = Index.Keys[position.Cells[k]];
                cells[k] = {key.Column, key.Row, std::move(built[k])};
            }
            (*ShareSink)(Share, std::move(cells), merged);
            return;
        }
        const TBuildStats written =
            WritePosition(position.Key, position.Cells, Index.Keys, built, merged, Sink);
        const std::lock_guard<std::mutex> guard(Lock);
        Stats += written;
    }

    TBucketRecords Records;
    const TCellIndex Index;
    const TCellOptions Options;
    const TTileSink& Sink;
    TMapFolderWriter* Streaming; // where positions of several bands go, when set
    TCellShare Share;
    const TShareSink* ShareSink;
    TStreamedPositions* Streamed;
    std::vector<TPosition> Positions;
    std::vector<TBandCells> Bands;
    std::atomic<std::size_t> Next{0};
    std::atomic<std::size_t> Decoded{0};
    std::atomic<std::size_t> Finished{0};
    std::mutex Lock; // guards Stats
    TBuildStats Stats;
};

} // namespace

TBuildStats BuildBlocks(std::size_t blocks, const std::function<TBucketRecords(std::size_t)>& take,
                        const TCellOptions& cellOptions, std::size_t threads, const TTileSink& sink,
                        const TBuildTick& tick, const std::function<TCellShare(std::size_t)>& share,
                        const TShareSink& shareSink, TMapFolderWriter* streaming) {
    std::mutex lock;
    std::condition_variable changed;
    std::shared_ptr<TBlockJob> current; // null once every block is taken
    std::size_t taken = 0;              // blocks
    bool stop = false;
    std::exception_ptr failure;
    TBuildStats stats;
    std::atomic<std::uint64_t> builtBytes{0};
    std::atomic<std::size_t> blocksBuilt{0};
    TStreamedPositions streamed; // positions shared among blocks, while they are built

    // The next block with cells, or null; on one thread at a time, since
    // only the thread that took a block's last position (or the caller, at the
    // start) calls it.
    const auto nextJob = [&]() -> std::shared_ptr<TBlockJob> {
        for (;;) {
            std::size_t k = 0;
            {
                const std::lock_guard<std::mutex> guard(lock);
                if (taken == blocks || stop) {
                    return nullptr;
                }
                k = taken++;
            }
            auto job =
                std::make_shared<TBlockJob>(take(k), cellOptions, sink, streaming,
                                            share ? share(k) : TCellShare{}, &shareSink, &streamed);
            if (job->Cells() > 0) {
                return job;
            }
            ++blocksBuilt;
        }
    };
    bool started = false; // the first block is taken (or there is none)
    // Set with stop, under the lock, and read without it between positions.
    std::atomic<bool> stopping{false};
    // Where the threads run: the caller's core, and the cores after it.
    const int creator = CurrentCore();
    // place: 0 for the caller (the only thread that ticks), then the helpers'.
    const auto work = [&](std::size_t place) {
        const bool caller = place == 0;
        try {
            TBlockJob::TBand position;
            // A thread keeps the block it works on and looks at the shared
            // state only when that block's cells run out: not a lock and a
            // shared count each position.
            std::shared_ptr<TBlockJob> job;
            {
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(guard, [&] { return started; });
                if (stop || !current) {
                    return;
                }
                job = current;
            }
            for (;;) {
                if (stopping.load(std::memory_order_relaxed)) {
                    return;
                }
                const TBlockJob::TTaken taken = job->Take(position);
                if (taken == TBlockJob::TTaken::None) {
                    // The thread that took the last position is reading the
                    // next block; the others wait for it.
                    {
                        std::unique_lock<std::mutex> guard(lock);
                        changed.wait(guard, [&] { return stop || current != job; });
                        if (stop || !current) {
                            return;
                        }
                        job = current;
                    }
                    // Woken by the thread that read the block, this one may
                    // have been put on that thread's core, and the two would
                    // share it for a while with the other core idle.
                    if (threads > 1) {
                        MoveToCore(creator, place);
                    }
                    continue;
                }
                TBlockJob* const building = job.get();
                std::shared_ptr<TBlockJob> left; // the block, once job is the next one
                if (taken == TBlockJob::TTaken::LastBand) {
                    std::shared_ptr<TBlockJob> next = nextJob();
                    const std::lock_guard<std::mutex> guard(lock);
                    current = next;
                    changed.notify_all();
                    left = std::exchange(job, std::move(next));
                }
                if (building->Build(position)) {
                    const std::lock_guard<std::mutex> guard(lock);
                    stats += building->BlockStats();
                    ++blocksBuilt;
                }
                builtBytes += position.Bytes;
                if (caller && tick) {
                    tick(builtBytes, blocksBuilt);
                }
                if (!job) {
                    return; // every block is taken; this one's cells are built
                }
            }
        } catch (...) {
            const std::lock_guard<std::mutex> guard(lock);
            if (!failure) {
                failure = std::current_exception();
            }
            stop = true;
            stopping = true;
            changed.notify_all();
        }
    };
    // The helpers start (and move to cores of their own) before the first
    // block is taken, and wait for it.
    std::vector<std::thread> helpers;
    struct TJoinAll {
        std::vector<std::thread>& Threads;
        ~TJoinAll() {
            for (std::thread& thread : Threads) {
                thread.join();
            }
        }
    };
    const auto begin = [&](std::shared_ptr<TBlockJob> first, std::exception_ptr failed) {
        const std::lock_guard<std::mutex> guard(lock);
        current = std::move(first);
        failure = failed;
        stop = stop || failed != nullptr;
        stopping = stop;
        started = true;
        changed.notify_all();
    };
    {
        const TJoinAll joinHelpers{helpers};
        try {
            for (std::size_t t = 1; t < threads && blocks > 0; ++t) {
                helpers.emplace_back([&work, t, creator] {
                    MoveToCore(creator, t);
                    work(t);
                });
            }
        } catch (...) {
            // fewer helpers than asked for: the map is the same
        }
        try {
            begin(nextJob(), nullptr);
        } catch (...) {
            begin(nullptr, std::current_exception());
        }
        work(0);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    return stats;
}

} // namespace mapview::make
