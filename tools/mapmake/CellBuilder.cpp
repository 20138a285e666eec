#include "CellBuilder.h"

#include "Errors.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <sstream>

namespace mapview::make {
namespace {

constexpr std::int64_t CellKeyBias = std::int64_t{1} << 23; // cells per half plane

std::uint64_t CellKey(std::int64_t column, std::int64_t row) {
    return static_cast<std::uint64_t>(column + CellKeyBias) << 32 |
           static_cast<std::uint64_t>(row + CellKeyBias);
}

std::int64_t KeyColumn(std::uint64_t key) {
    return static_cast<std::int64_t>(key >> 32) - CellKeyBias;
}

std::int64_t KeyRow(std::uint64_t key) {
    return static_cast<std::int64_t>(key & 0xFFFFFFFFu) - CellKeyBias;
}

// The cells around a cell, nearest first: sides, then corners, then the
// ring one further out. Further out, the group would too often be missed at
// the edges of the view.
constexpr int NeighbourOffsets[][2] = {{1, 0},  {-1, 0},  {0, 1},  {0, -1},  {1, 1},  {-1, 1},
                                       {1, -1}, {-1, -1}, {2, 0},  {-2, 0},  {0, 2},  {0, -2},
                                       {2, 1},  {2, -1},  {-2, 1}, {-2, -1}, {1, 2},  {-1, 2},
                                       {1, -2}, {-1, -2}, {2, 2},  {-2, 2},  {2, -2}, {-2, -2}};

// Whether cell column (or row) index lies wholly inside the usable plane.
bool InPlane(std::int64_t cell) {
    return cell >= static_cast<std::int64_t>(PlaneMin) / CellSpan &&
           cell < static_cast<std::int64_t>(PlaneEnd) / CellSpan;
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Cells a span of coordinates touches. A far end exactly on a cell edge does
// not reach into the next cell, so a piece cut at an edge stays in one cell.
void CellSpanOf(double min, double max, std::int64_t& first, std::int64_t& last) {
    first = static_cast<std::int64_t>(std::floor(min / CellSpan));
    last = std::max(first, static_cast<std::int64_t>(std::ceil(max / CellSpan)) - 1);
}

[[noreturn]] void ThrowOutsidePlane(const TPointD& p) {
    std::ostringstream text;
    text.precision(15);
    text << "A geometry falls outside the signed 32-bit map plane, at map point (" << p.X << ", "
         << p.Y << ")";
    throw EOutsidePlane(text.str());
}

void CheckInPlane(const TPointD& p) {
    // Checked as rounded, since that is what is stored.
    const double end = PlaneEnd - 0.5;
    if (!(p.X >= PlaneMin && p.X < end && p.Y >= PlaneMin && p.Y < end)) {
        ThrowOutsidePlane(p);
    }
}

double LengthOf(const TIntLine& line) {
    double length = 0;
    for (std::size_t k = 1; k < line.size(); ++k) {
        length += std::hypot(double(line[k].X) - line[k - 1].X, double(line[k].Y) - line[k - 1].Y);
    }
    return length;
}

// Numbers the distinct end points of chains.
class TNodeIndex {
public:
    int Of(const TIntPoint& p) {
        const auto found = Ids.emplace(std::make_pair(p.X, p.Y), static_cast<int>(Ids.size()));
        return found.first->second;
    }
    int Count() const { return static_cast<int>(Ids.size()); }

private:
    std::map<std::pair<std::int32_t, std::int32_t>, int> Ids;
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
    TNodeIndex nodes;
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

// Adds chains longest first while the walk still fits: the last resort for
// groups with more junctions than a path of maxPoints can visit.
std::vector<TIntLine> ChainsThatFit(std::vector<TIntLine> chains, int maxPoints) {
    std::stable_sort(chains.begin(), chains.end(), [](const TIntLine& a, const TIntLine& b) {
        return LengthOf(a) > LengthOf(b);
    });
    std::vector<TIntLine> kept;
    for (TIntLine& chain : chains) {
        kept.push_back(chain);
        const TIntLine walk = ClosedWalk(kept);
        if (static_cast<int>(walk.size()) > maxPoints) {
            kept.pop_back();
        }
    }
    return kept;
}

} // namespace

TIntLine ClosedWalk(const std::vector<TIntLine>& chains) {
    if (chains.empty()) {
        return {};
    }
    if (chains.size() == 1 && chains[0].size() >= 3 && chains[0].front() == chains[0].back()) {
        return TIntLine(chains[0].begin(), chains[0].end() - 1);
    }
    TNodeIndex nodes;
    std::vector<std::vector<std::pair<std::size_t, bool>>> adjacent; // chain, forward
    for (std::size_t c = 0; c < chains.size(); ++c) {
        const int a = nodes.Of(chains[c].front());
        const int b = nodes.Of(chains[c].back());
        adjacent.resize(static_cast<std::size_t>(nodes.Count()));
        adjacent[a].emplace_back(c, true);
        adjacent[b].emplace_back(c, false);
    }
    std::vector<bool> used(chains.size(), false);
    TIntLine walk{chains[0].front()};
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
        const auto& edges = adjacent[static_cast<std::size_t>(step.Node)];
        if (step.Next < edges.size()) {
            const auto [c, forward] = edges[step.Next++];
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

TCellGroups CellGroupsOf(const std::vector<TIntLine>& pieces, int maxPoints) {
    TCellGroups result;
    for (const std::vector<TIntLine>& group : ConnectedGroups(NodeAndMerge(pieces))) {
        TIntLine walk = ClosedWalk(group);
        // Each doubling of the tolerance halves roughly what is left; a cell
        // is 256 units wide, so beyond 512 only the chain ends remain anyway.
        for (double tolerance = 0.5; static_cast<int>(walk.size()) > maxPoints && tolerance <= 512;
             tolerance *= 2) {
            std::vector<TIntLine> simpler;
            for (const TIntLine& chain : group) {
                simpler.push_back(SimplifyChain(chain, tolerance));
            }
            walk = ClosedWalk(simpler);
            result.Simplified = true;
        }
        if (static_cast<int>(walk.size()) > maxPoints) {
            std::vector<TIntLine> simplest;
            for (const TIntLine& chain : group) {
                simplest.push_back(SimplifyChain(chain, 1024));
            }
            walk = ClosedWalk(ChainsThatFit(simplest, maxPoints));
        }
        result.Walks.push_back(std::move(walk));
    }
    return result;
}

void TCellBuilder::AddLine(const TLineD& line) {
    for (const TPointD& p : line) {
        CheckInPlane(p);
    }
    if (line.size() >= 2) {
        Cut(line);
    }
}

void TCellBuilder::AddPoint(const TPointD& point) {
    CheckInPlane(point);
    Points.push_back({static_cast<std::int32_t>(std::llround(point.X)),
                      static_cast<std::int32_t>(std::llround(point.Y))});
}

// Halves the piece's cell range along its longer side until each piece lies
// in one cell; GEOS does each cut.
void TCellBuilder::Cut(const TLineD& line) {
    std::vector<TLineD> pending{line};
    while (!pending.empty()) {
        const TLineD piece = std::move(pending.back());
        pending.pop_back();
        TRectD box{piece[0].X, piece[0].Y, piece[0].X, piece[0].Y};
        for (const TPointD& p : piece) {
            box.MinX = std::min(box.MinX, p.X);
            box.MaxX = std::max(box.MaxX, p.X);
            box.MinY = std::min(box.MinY, p.Y);
            box.MaxY = std::max(box.MaxY, p.Y);
        }
        std::int64_t column0, column1, row0, row1;
        CellSpanOf(box.MinX, box.MaxX, column0, column1);
        CellSpanOf(box.MinY, box.MaxY, row0, row1);
        if (column0 == column1 && row0 == row1) {
            CellPieces[CellKey(column0, row0)].push_back(piece);
            continue;
        }
        TRectD low{double(column0 * CellSpan), double(row0 * CellSpan),
                   double((column1 + 1) * CellSpan), double((row1 + 1) * CellSpan)};
        TRectD high = low;
        if (column1 - column0 >= row1 - row0) {
            low.MaxX = high.MinX = double((column0 + (column1 - column0 + 1) / 2) * CellSpan);
        } else {
            low.MaxY = high.MinY = double((row0 + (row1 - row0 + 1) / 2) * CellSpan);
        }
        for (const TRectD& half : {low, high}) {
            for (TLineD& part : ClipLine(piece, half)) {
                pending.push_back(std::move(part));
            }
        }
    }
}

TBuildStats TCellBuilder::Build(const TTileSink& sink, const TProgressFn& progress) {
    TBuildStats stats;
    std::map<std::uint64_t, TIntLine> cells; // ordered, so output is repeatable
    using TCellEntry = std::pair<const std::uint64_t, TIntLine>;
    std::map<std::uint64_t, std::vector<TIntLine>> leftovers;
    std::size_t done = 0;
    for (const auto& [key, lines] : CellPieces) {
        std::vector<TIntLine> pieces;
        for (const TLineD& line : lines) {
            TIntLine piece;
            for (const TPointD& p : line) {
                const TIntPoint q{static_cast<std::int32_t>(std::llround(p.X)),
                                  static_cast<std::int32_t>(std::llround(p.Y))};
                if (piece.empty() || piece.back() != q) {
                    piece.push_back(q);
                }
            }
            if (piece.size() >= 2) {
                pieces.push_back(std::move(piece));
            }
        }
        TCellGroups groups = CellGroupsOf(pieces);
        stats.SimplifiedCells += groups.Simplified ? 1 : 0;
        if (!groups.Walks.empty()) {
            cells.emplace(key, std::move(groups.Walks.front()));
            leftovers[key].assign(std::make_move_iterator(groups.Walks.begin() + 1),
                                  std::make_move_iterator(groups.Walks.end()));
        }
        if (progress) {
            progress("building cells", ++done, CellPieces.size());
        }
    }
    for (const TIntPoint& p : Points) {
        const std::uint64_t key = CellKey(FloorDiv(p.X, CellSpan), FloorDiv(p.Y, CellSpan));
        if (!cells.emplace(key, TIntLine{p}).second) {
            ++stats.DroppedPoints;
        }
    }
    // A group that lost its cell to a longer one moves into an empty
    // neighbouring cell where there is one. The viewer draws a cell's path
    // where its points lie, so the group still shows in its true place.
    for (auto& [key, walks] : leftovers) {
        const std::int64_t column = KeyColumn(key);
        const std::int64_t row = KeyRow(key);
        for (TIntLine& walk : walks) {
            bool placed = false;
            for (const auto& offset : NeighbourOffsets) {
                const std::int64_t c = column + offset[0];
                const std::int64_t r = row + offset[1];
                placed = InPlane(c) && InPlane(r) && cells.emplace(CellKey(c, r), walk).second;
                if (placed) {
                    break;
                }
            }
            stats.MovedGroups += placed ? 1 : 0;
            stats.DroppedGroups += placed ? 0 : 1;
        }
    }

    // Tiles are made and handed out one at a time: a tile's content is
    // large (a list per cell), the cells themselves are small.
    std::map<std::pair<std::int64_t, std::int64_t>, std::vector<const TCellEntry*>> tileCells;
    for (const TCellEntry& entry : cells) {
        tileCells[{FloorDiv(KeyColumn(entry.first), GridSize),
                   FloorDiv(KeyRow(entry.first), GridSize)}]
            .push_back(&entry);
    }
    for (const auto& [tileKey, members] : tileCells) {
        const auto [tileColumn, tileRow] = tileKey;
        TTileContent tile;
        tile.X = static_cast<std::int32_t>(tileColumn * TileSpan);
        tile.Y = static_cast<std::int32_t>(tileRow * TileSpan);
        tile.Name = "t" + std::to_string(tileColumn) + "_" + std::to_string(tileRow);
        for (const TCellEntry* entry : members) {
            auto& records =
                tile.Cells[static_cast<std::size_t>(KeyColumn(entry->first) -
                                                    tileColumn * GridSize)]
                          [static_cast<std::size_t>(KeyRow(entry->first) - tileRow * GridSize)];
            for (const TIntPoint& p : entry->second) {
                records.push_back({p.X, p.Y, 0});
            }
            ++stats.Cells;
            stats.Points += entry->second.size();
        }
        ++stats.Tiles;
        sink(tile);
        if (progress) {
            progress("writing tiles", stats.Tiles, tileCells.size());
        }
    }
    return stats;
}

} // namespace mapview::make
