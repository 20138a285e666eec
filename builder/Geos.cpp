/*
 * Moves lines between coordinate vectors and GEOS geometries, and turns GEOS failures into
 * exceptions. ClipLine, SnapRoundAndMerge and SimplifyLine share one path: MakeLine builds a GEOS
 * line string, GEOS calls work on it, and ForEachLineString walks the result so that its
 * coordinates can be copied out. Results that GEOS hands over pass through Checked, which takes
 * ownership or throws with the text the context's handler stored. The context belongs to the
 * calling thread, so a geometry is made, used and destroyed on one thread.
 */
#include "builder/Geos.h"

#include "storage/Errors.h"

#include <geos_c.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

namespace mapview::make {
namespace {

// One GEOS context per thread: blocks of the map are built on several.
class TGeosContext {
public:
    TGeosContext() : Handle(GEOS_init_r()) {
        // The handler gets the address of LastError, so the context must stay where it was built;
        // this is also why copying is deleted, besides the handle being finished twice.
        GEOSContext_setErrorMessageHandler_r(Handle, &TGeosContext::OnError, &LastError);
    }
    ~TGeosContext() { GEOS_finish_r(Handle); }
    TGeosContext(const TGeosContext&) = delete;
    TGeosContext& operator=(const TGeosContext&) = delete;

    GEOSContextHandle_t Handle;
    std::string LastError;

private:
    // Keeps only the latest text, and a later success does not clear it: LastError means something
    // only right after a call that failed.
    static void OnError(const char* message, void* userdata) {
        *static_cast<std::string*>(userdata) = message;
    }
};

TGeosContext& Geos() {
    thread_local TGeosContext context;
    return context;
}

// Destroys through the context of whichever thread runs the deleter, not one remembered from
// creation.
struct TGeometryDeleter {
    void operator()(GEOSGeometry* g) const { GEOSGeom_destroy_r(Geos().Handle, g); }
};
using TGeometry = std::unique_ptr<GEOSGeometry, TGeometryDeleter>;

[[noreturn]] void ThrowGeosError(const char* operation) {
    // GEOS catches its own allocation failures and hands over their text;
    // they are the program's "Out of memory.", not a fault of the geometry.
    if (Geos().LastError.find("bad_alloc") != std::string::npos) {
        throw std::bad_alloc();
    }
    throw EMapError(std::string("Geometry operation ") + operation +
                    " failed: " + Geos().LastError);
}

// Takes ownership of g. Null is how GEOS reports failure, so a TGeometry from here holds a
// geometry.
TGeometry Checked(GEOSGeometry* g, const char* operation) {
    if (g == nullptr) {
        ThrowGeosError(operation);
    }
    return TGeometry(g);
}

// A GEOS line string from a TLineD or a TIntLine.
template <typename Line> TGeometry MakeLine(const Line& line) {
    // GEOS reads the buffer as x, y pairs: the points (1, 2) and (3, 4) become 1, 2, 3, 4.
    std::vector<double> xy;
    xy.reserve(line.size() * 2);
    for (const auto& p : line) {
        xy.push_back(p.X);
        xy.push_back(p.Y);
    }
    GEOSCoordSequence* sequence = GEOSCoordSeq_copyFromBuffer_r(
        Geos().Handle, xy.data(), static_cast<unsigned>(line.size()), /*hasZ=*/0, /*hasM=*/0);
    if (sequence == nullptr) {
        ThrowGeosError("line creation");
    }
    // The line string takes over the sequence, so it is not destroyed here.
    return Checked(GEOSGeom_createLineString_r(Geos().Handle, sequence), "line creation");
}

std::vector<double> Coordinates(const GEOSGeometry* lineString) {
    const GEOSCoordSequence* sequence = GEOSGeom_getCoordSeq_r(Geos().Handle, lineString);
    unsigned size = 0;
    if (sequence == nullptr || !GEOSCoordSeq_getSize_r(Geos().Handle, sequence, &size)) {
        ThrowGeosError("coordinate access");
    }
    std::vector<double> xy(size * 2u);
    // An empty vector may have no buffer to point at, so an empty line skips the copy and gives an
    // empty result.
    if (size > 0 &&
        !GEOSCoordSeq_copyToBuffer_r(Geos().Handle, sequence, xy.data(), /*hasZ=*/0, 0)) {
        ThrowGeosError("coordinate access");
    }
    return xy;
}

// Calls visit for every line string in g, however deeply it is nested in
// collections; points and polygons are ignored.
template <typename Visit> void ForEachLineString(const GEOSGeometry* g, Visit&& visit) {
    const int type = GEOSGeomTypeId_r(Geos().Handle, g);
    if (type == GEOS_LINESTRING || type == GEOS_LINEARRING) {
        visit(g);
        return;
    }
    if (type == GEOS_MULTILINESTRING || type == GEOS_GEOMETRYCOLLECTION) {
        const int n = GEOSGetNumGeometries_r(Geos().Handle, g);
        for (int k = 0; k < n; ++k) {
            // The member still belongs to g, so visit may read it but must not destroy it or keep
            // it after g is gone.
            ForEachLineString(GEOSGetGeometryN_r(Geos().Handle, g, k), visit);
        }
    }
}

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. The rounded value must fit 32 bits.
std::int32_t ToInt(double v) {
    return static_cast<std::int32_t>(std::llround(v));
}

TIntLine IntLineOf(const GEOSGeometry* lineString) {
    const std::vector<double> xy = Coordinates(lineString);
    TIntLine line;
    line.reserve(xy.size() / 2);
    // Testing k + 1 rather than size() - 1 keeps an empty vector from wrapping round to a huge
    // count.
    for (std::size_t k = 0; k + 1 < xy.size(); k += 2) {
        const TIntPoint p{ToInt(xy[k]), ToInt(xy[k + 1])};
        // Rounding can make neighbours equal: (0.2, 0) and (0.4, 0) both become (0, 0), kept once.
        // A short line may thus shrink to one point, which the callers check for.
        if (line.empty() || line.back() != p) {
            line.push_back(p);
        }
    }
    return line;
}

// True when some segment of line lies on an edge of rect. GEOS's fast
// rectangle clip drops such segments, so those lines take the general
// intersection, which keeps them.
bool RunsAlongEdge(const TLineD& line, const TRectD& rect) {
    for (std::size_t k = 1; k < line.size(); ++k) {
        const TPointD& a = line[k - 1];
        const TPointD& b = line[k];
        // Only the edge's coordinate is compared, not its extent. For a box from 0 to 10, a
        // segment at X = 10 from Y = 20 to 30 also counts; that merely sends the line to the
        // general intersection.
        if ((a.X == b.X && (a.X == rect.MinX || a.X == rect.MaxX)) ||
            (a.Y == b.Y && (a.Y == rect.MinY || a.Y == rect.MaxY))) {
            return true;
        }
    }
    return false;
}

TGeometry Intersection(const GEOSGeometry* line, const TRectD& rect) {
    const TGeometry box = Checked(
        GEOSGeom_createRectangle_r(Geos().Handle, rect.MinX, rect.MinY, rect.MaxX, rect.MaxY),
        "rectangle");
    return Checked(GEOSIntersection_r(Geos().Handle, line, box.get()), "intersection");
}

} // namespace

std::vector<TLineD> ClipLine(const TLineD& line, const TRectD& rect) {
    std::vector<TLineD> parts;
    // GEOS refuses a line string of one point, so such a line is dropped here instead of raising
    // an error.
    if (line.size() < 2) {
        return parts;
    }
    const TGeometry source = MakeLine(line);
    const TGeometry clipped = RunsAlongEdge(line, rect)
                                  ? Intersection(source.get(), rect)
                                  : Checked(GEOSClipByRect_r(Geos().Handle, source.get(), rect.MinX,
                                                             rect.MinY, rect.MaxX, rect.MaxY),
                                            "clip");
    ForEachLineString(clipped.get(), [&](const GEOSGeometry* g) {
        const std::vector<double> xy = Coordinates(g);
        TLineD part;
        for (std::size_t k = 0; k + 1 < xy.size(); k += 2) {
            const TPointD p{xy[k], xy[k + 1]};
            if (part.empty() || part.back().X != p.X || part.back().Y != p.Y) {
                part.push_back(p);
            }
        }
        if (part.size() >= 2) {
            parts.push_back(std::move(part));
        }
    });
    return parts;
}

std::vector<TIntLine> SnapRoundAndMerge(const std::vector<TIntLine>& lines) {
    std::vector<GEOSGeometry*> members;
    // With the room reserved, push_back cannot throw after release() has given up ownership, which
    // would leak the geometry.
    members.reserve(lines.size());
    try {
        for (const TIntLine& line : lines) {
            if (line.size() >= 2) {
                members.push_back(MakeLine(line).release());
            }
        }
    } catch (...) {
        // Until the collection exists the members are bare pointers, so a failure part way has to
        // destroy those already made.
        for (GEOSGeometry* g : members) {
            GEOSGeom_destroy_r(Geos().Handle, g);
        }
        throw;
    }
    std::vector<TIntLine> chains;
    if (members.empty()) {
        return chains;
    }
    // The collection takes ownership of its members, also when it fails.
    const TGeometry collection =
        Checked(GEOSGeom_createCollection_r(Geos().Handle, GEOS_MULTILINESTRING, members.data(),
                                            static_cast<unsigned>(members.size())),
                "collection");
    // The union on a grid of 1.0 splits lines where they meet and keeps shared pieces once; the
    // merge then joins pieces end to end where just two meet. Lines (0, 0)-(10, 10) and (0,
    // 10)-(10, 0) leave four chains, since four pieces meet at (5, 5).
    const TGeometry noded =
        Checked(GEOSUnaryUnionPrec_r(Geos().Handle, collection.get(), 1.0), "union");
    const TGeometry merged = Checked(GEOSLineMerge_r(Geos().Handle, noded.get()), "merge");
    ForEachLineString(merged.get(), [&](const GEOSGeometry* g) {
        TIntLine chain = IntLineOf(g);
        if (chain.size() >= 2) {
            chains.push_back(std::move(chain));
        }
    });
    return chains;
}

TIntLine SimplifyLine(const TIntLine& line, double tolerance) {
    if (line.size() <= 2) {
        return line;
    }
    const TGeometry source = MakeLine(line);
    const TGeometry simple =
        Checked(GEOSSimplify_r(Geos().Handle, source.get(), tolerance), "simplify");
    TIntLine result;
    ForEachLineString(simple.get(), [&](const GEOSGeometry* g) { result = IntLineOf(g); });
    // When fewer than two distinct points are left, the straight line between the original ends
    // stands in, so the caller still gets a line.
    if (result.size() < 2) {
        return {line.front(), line.back()};
    }
    return result;
}

} // namespace mapview::make
