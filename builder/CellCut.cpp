#include "builder/CellCut.h"

#include "storage/MapFormat.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace mapview::make {
namespace {

// Sub-segments shorter than this on both axes are slivers of a cut through
// a cell corner, not geometry: the pieces on either side already meet there.
constexpr double Sliver = 1e-7;

struct TCrossing {
    double T;
    TPointD At;
};

// The crossings of segment a-b with the cell edges strictly between its
// ends, in order from a. a sorts before b.
void EdgeCrossings(const TPointD& a, const TPointD& b, std::vector<TCrossing>& crossings) {
    crossings.clear();
    const double dx = b.X - a.X;
    const double dy = b.Y - a.Y;
    const auto addAxis = [&](double from, double to, bool alongX) {
        const double low = std::min(from, to);
        const double high = std::max(from, to);
        const std::int64_t first = static_cast<std::int64_t>(std::floor(low / CellSpan)) + 1;
        const std::int64_t last = static_cast<std::int64_t>(std::ceil(high / CellSpan)) - 1;
        for (std::int64_t k = first; k <= last; ++k) {
            const double edge = static_cast<double>(k * CellSpan);
            if (alongX) {
                const double t = (edge - a.X) / dx;
                crossings.push_back({t, {edge, a.Y + t * dy}});
            } else {
                const double t = (edge - a.Y) / dy;
                crossings.push_back({t, {a.X + t * dx, edge}});
            }
        }
    };
    if (dx != 0) {
        addAxis(a.X, b.X, true);
    }
    if (dy != 0) {
        addAxis(a.Y, b.Y, false);
    }
    std::sort(crossings.begin(), crossings.end(),
              [](const TCrossing& p, const TCrossing& q) { return p.T < q.T; });
}

bool Before(const TPointD& p, const TPointD& q) {
    return p.X < q.X || (p.X == q.X && p.Y < q.Y);
}

} // namespace

void CutIntoCells(const TLineD& line, const TCellPieceSink& sink) {
    TLineD piece;
    std::int64_t column = 0, row = 0;
    const auto finishPiece = [&] {
        if (piece.size() >= 2) {
            sink(column, row, piece);
        }
        piece.clear();
    };
    // Sub-segment u-v of cell c, r, unless it is a sliver.
    const auto add = [&](const TPointD& u, const TPointD& v, std::int64_t c, std::int64_t r) {
        if (std::abs(v.X - u.X) < Sliver && std::abs(v.Y - u.Y) < Sliver) {
            return;
        }
        if (piece.empty() || c != column || r != row) {
            finishPiece();
            column = c;
            row = r;
            piece.push_back(u);
        }
        piece.push_back(v);
    };
    std::vector<TCrossing> crossings;
    std::vector<TPointD> points;
    std::int64_t c = line.empty() ? 0 : CellOf(line[0].X), r = line.empty() ? 0 : CellOf(line[0].Y);
    for (std::size_t k = 1; k < line.size(); ++k) {
        const TPointD& p = line[k - 1];
        const TPointD& q = line[k];
        // Most segments lie in one cell: no edge between their ends, and
        // their middle in the cell of both.
        const std::int64_t cq = CellOf(q.X), rq = CellOf(q.Y);
        const bool oneCell = c == cq && r == rq;
        const std::int64_t cp = std::exchange(c, cq), rp = std::exchange(r, rq);
        if (oneCell) {
            add(p, q, cp, rp);
            continue;
        }
        const bool backwards = Before(q, p);
        EdgeCrossings(backwards ? q : p, backwards ? p : q, crossings);
        points.clear();
        points.push_back(p);
        if (backwards) {
            for (auto c = crossings.rbegin(); c != crossings.rend(); ++c) {
                points.push_back(c->At);
            }
        } else {
            for (const TCrossing& c : crossings) {
                points.push_back(c.At);
            }
        }
        points.push_back(q);
        for (std::size_t s = 1; s < points.size(); ++s) {
            const TPointD& u = points[s - 1];
            const TPointD& v = points[s];
            add(u, v, CellOf((u.X + v.X) / 2), CellOf((u.Y + v.Y) / 2));
        }
    }
    finishPiece();
}

} // namespace mapview::make
