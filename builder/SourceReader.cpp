#include "builder/SourceReader.h"

#include "storage/Errors.h"
#include "storage/FileAccess.h"
#include "storage/Threads.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <gdal_priv.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>

namespace mapview::make {
namespace {

// name as an SQL identifier: in double quotes, each of its own doubled, so
// that a name from the file cannot become SQL.
std::string QuotedName(const std::string& name) {
    std::string quoted = "\"";
    for (const char c : name) {
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

// Degrees within which a geographic line counts as running along the 180th
// meridian or a pole.
constexpr double MeridianTolerance = 1e-6;
constexpr double PoleTolerance = 0.01;

std::string GdalMessage(const char* fallback) {
    const std::string message = CPLGetLastErrorMsg();
    return message.empty() ? fallback : message;
}

OGRSpatialReference SpatialReference(const std::string& text, const char* what) {
    OGRSpatialReference reference;
    CPLErrorReset();
    if (text.empty() || reference.SetFromUserInput(text.c_str()) != OGRERR_NONE) {
        // The text comes from a command line and GDAL may quote it: both
        // are shortened, as every value echoed from a command line is.
        throw EMapError(
            std::string("Unknown ") + what + " \"" + ShortenedForMessage(text) +
            "\": " + ShortenedForMessage(GdalMessage("not a coordinate system GDAL knows"), 1000));
    }
    reference.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return reference;
}

struct TTransformDeleter {
    void operator()(OGRCoordinateTransformation* t) const {
        OGRCoordinateTransformation::DestroyCT(t);
    }
};
using TTransform = std::unique_ptr<OGRCoordinateTransformation, TTransformDeleter>;

TTransform MakeTransform(const OGRSpatialReference& from, const OGRSpatialReference& to) {
    CPLErrorReset();
    TTransform transform(OGRCreateCoordinateTransformation(&from, &to));
    if (!transform) {
        throw EMapError("No transformation between the coordinate systems: " +
                        GdalMessage("GDAL found none"));
    }
    return transform;
}

bool AlongWorldEdge(const TPointD& a, const TPointD& b) {
    const double edge = 180 - MeridianTolerance;
    const bool meridian = std::abs(a.X) >= edge && std::abs(b.X) >= edge;
    // A segment that spans more than half the globe joins its ends the short
    // way round, across the 180th meridian, which a flat map cannot draw.
    const bool acrossMeridian = std::abs(a.X - b.X) > 180;
    const double pole = 90 - PoleTolerance;
    const bool atPole = (a.Y >= pole && b.Y >= pole) || (a.Y <= -pole && b.Y <= -pole);
    return meridian || acrossMeridian || atPole;
}

// The line without its segments along the edge of the geographic world;
// dropped counts them.
std::vector<TLineD> WithoutWorldEdges(TLineD line, std::size_t& dropped) {
    bool anyEdge = false;
    for (std::size_t k = 1; k < line.size() && !anyEdge; ++k) {
        anyEdge = AlongWorldEdge(line[k - 1], line[k]);
    }
    if (!anyEdge) { // the common case, with no copy of a line of millions of points
        std::vector<TLineD> whole;
        whole.push_back(std::move(line));
        return whole;
    }
    std::vector<TLineD> pieces(1);
    for (std::size_t k = 0; k < line.size(); ++k) {
        if (k > 0 && AlongWorldEdge(line[k - 1], line[k])) {
            ++dropped;
            if (pieces.back().size() >= 2) {
                pieces.emplace_back();
            } else {
                pieces.back().clear();
            }
        }
        pieces.back().push_back(line[k]);
    }
    if (pieces.back().size() < 2) {
        pieces.pop_back();
    }
    return pieces;
}

// longitude in (-180, 180].
double WrappedLongitude(double longitude) {
    double wrapped = std::fmod(longitude, 360.0);
    if (wrapped > 180) {
        wrapped -= 360;
    } else if (wrapped <= -180) {
        wrapped += 360;
    }
    return wrapped;
}

// The meridian where the projection cuts the globe open: opposite its
// central meridian (and prime meridian). 180 for most world maps.
double SeamLongitude(const OGRSpatialReference& target) {
    double centre = target.GetNormProjParm(SRS_PP_CENTRAL_MERIDIAN, HUGE_VAL);
    if (centre == HUGE_VAL) {
        centre = target.GetNormProjParm(SRS_PP_LONGITUDE_OF_CENTER, 0);
    }
    CPLErrorReset();
    return WrappedLongitude(centre + target.GetPrimeMeridian() + 180);
}

// Degrees by which a point on the seam is moved to the side it is drawn on.
constexpr double SeamNudge = 1e-9;

// line (longitudes and latitudes, no step longer than half the globe) cut
// where it crosses the seam meridian: the two sides of a crossing lie at
// the map's opposite edges, and a segment between them would run across
// the whole map. Each cut ends and starts just off the seam, on its own
// side. A seam at 180 leaves points on it as they are (the data's own
// +-180 tells the side).
std::vector<TLineD> SplitAtSeam(TLineD line, double seam) {
    const bool atAntimeridian = seam == 180;
    // The side of the seam: negative west of it, positive east of it.
    const auto side = [seam](const TPointD& p) { return WrappedLongitude(p.X - seam); };
    TLineD& nudged = line; // in place: the line is this function's own
    if (!atAntimeridian) {
        for (std::size_t k = 0; k < nudged.size(); ++k) {
            if (side(nudged[k]) != 0) {
                continue;
            }
            // On the seam: to the side of the point before it (already off
            // the seam), or for the first, of the first point off it.
            double neighbour = k > 0 ? side(nudged[k - 1]) : 0;
            for (std::size_t n = k + 1; n < nudged.size() && neighbour == 0; ++n) {
                neighbour = side(nudged[n]);
            }
            nudged[k].X += neighbour < 0 ? -SeamNudge : SeamNudge;
        }
    }
    const auto crosses = [&](const TPointD& a, const TPointD& b) {
        const double da = side(a), db = side(b);
        // Opposite sides, the short way round through the seam (not
        // through the central meridian, half a globe away).
        return da * db < 0 && std::abs(da - db) < 180;
    };
    const auto wrapped = [atAntimeridian](TLineD& piece) {
        for (TPointD& p : piece) {
            p.X = atAntimeridian && std::abs(p.X) == 180 ? p.X : WrappedLongitude(p.X);
        }
    };
    bool anyCrossing = false;
    for (std::size_t k = 1; k < nudged.size() && !anyCrossing; ++k) {
        anyCrossing = crosses(nudged[k - 1], nudged[k]);
    }
    if (!anyCrossing) { // the common case, with no copy
        std::vector<TLineD> whole;
        if (nudged.size() >= 2) {
            wrapped(nudged);
            whole.push_back(std::move(nudged));
        }
        return whole;
    }
    std::vector<TLineD> pieces(1);
    for (std::size_t k = 0; k < nudged.size(); ++k) {
        if (k > 0) {
            const TPointD& a = nudged[k - 1];
            const TPointD& b = nudged[k];
            const double da = side(a), db = side(b);
            if (crosses(a, b)) {
                const double t = da / (da - db);
                const double latitude = a.Y + t * (b.Y - a.Y);
                pieces.back().push_back({seam + (da < 0 ? -SeamNudge : SeamNudge), latitude});
                pieces.emplace_back();
                pieces.back().push_back({seam + (db < 0 ? -SeamNudge : SeamNudge), latitude});
            }
        }
        pieces.back().push_back(nudged[k]);
    }
    for (TLineD& piece : pieces) {
        wrapped(piece);
    }
    pieces.erase(std::remove_if(pieces.begin(), pieces.end(),
                                [](const TLineD& piece) { return piece.size() < 2; }),
                 pieces.end());
    return pieces;
}

} // namespace

struct TSourceReader::TImpl {
    TSourceOptions Options;
    OGRSpatialReference Target;
    OGRSpatialReference Geographic;
    TTransform GeographicToTarget;
    // The area of use in longitude and latitude. One that crosses the 180th
    // meridian runs past 180: its east edge is given plus 360.
    std::optional<TRectD> DefinedArea;
    double Seam = 180; // where the projection cuts the globe open

    // p's longitude moved by a whole turn into the span of an area of use
    // across the 180th meridian, where that brings it inside.
    TPointD IntoArea(const TPointD& p) const {
        return DefinedArea && DefinedArea->MaxX > 180 && p.X < DefinedArea->MinX &&
                       p.X + 360 <= DefinedArea->MaxX
                   ? TPointD{p.X + 360, p.Y}
                   : p;
    }

    // Where the current layer's geometry goes.
    struct TLayerPath {
        bool Direct = false; // already in the target projection
        bool SourceGeographic = false;
        TTransform ToGeographic;
    };

    void Transform(OGRCoordinateTransformation& transform, TLineD& line,
                   const std::string& where) const {
        // In runs of points: a line of millions costs no copy of itself.
        constexpr std::size_t Run = 4096;
        const std::size_t most = std::min(line.size(), Run);
        std::vector<double> x(most), y(most);
        std::vector<int> success(most);
        for (std::size_t from = 0; from < line.size(); from += Run) {
            const std::size_t count = std::min(Run, line.size() - from);
            for (std::size_t k = 0; k < count; ++k) {
                x[k] = line[from + k].X;
                y[k] = line[from + k].Y;
                success[k] = 0;
            }
            const bool ok = transform.Transform(static_cast<int>(count), x.data(), y.data(),
                                                nullptr, success.data()) != 0;
            for (std::size_t k = 0; k < count; ++k) {
                if (!ok || !success[k] || !std::isfinite(x[k]) || !std::isfinite(y[k])) {
                    throw EMapError(
                        "Cannot project a geometry of " + where + " into \"" + Options.Projection +
                        "\": it lies where that projection shows nothing (some show only part "
                        "of the globe, as +proj=ortho shows one side); choose another "
                        "projection, or leave that part of the input out");
                }
                line[from + k] = {x[k], y[k]};
            }
        }
    }

    static void CheckFinite(const TLineD& line, const std::string& where) {
        for (const TPointD& p : line) {
            if (!std::isfinite(p.X) || !std::isfinite(p.Y)) {
                throw EMapError("A geometry of " + where +
                                " has a coordinate that is not a number");
            }
        }
    }

    bool OutsideArea(const TPointD& point) const {
        const TPointD p = IntoArea(point);
        return DefinedArea && (p.X < DefinedArea->MinX || p.X > DefinedArea->MaxX ||
                               p.Y < DefinedArea->MinY || p.Y > DefinedArea->MaxY);
    }

    // The parts of piece (continuous in longitude) inside the area of use.
    std::vector<TLineD> ClippedToArea(TLineD piece) const {
        if (!DefinedArea || std::none_of(piece.begin(), piece.end(), [this](const TPointD& p) {
                return OutsideArea(p);
            })) { // nothing to clip: the piece itself, with no copy
            std::vector<TLineD> whole;
            whole.push_back(std::move(piece));
            return whole;
        }
        if (DefinedArea->MaxX <= 180) {
            return ClipLine(piece, *DefinedArea);
        }
        // Across the 180th meridian: clipped with longitudes unwrapped
        // into the area's span, then wrapped back.
        TLineD unwrapped;
        for (const TPointD& p : piece) {
            TPointD q = IntoArea(p);
            if (!unwrapped.empty()) { // keep the line continuous
                while (q.X - unwrapped.back().X > 180) {
                    q.X -= 360;
                }
                while (unwrapped.back().X - q.X > 180) {
                    q.X += 360;
                }
            }
            unwrapped.push_back(q);
        }
        std::vector<TLineD> parts = ClipLine(unwrapped, *DefinedArea);
        for (TLineD& part : parts) {
            for (TPointD& p : part) {
                p.X = WrappedLongitude(p.X);
            }
        }
        return parts;
    }

    // Adds line; true when the clip to the area of use took something off.
    bool AddLine(TLineD line, const TLayerPath& path, TReadTarget& data,
                 const std::string& where) const {
        if (line.size() < 2) {
            return false;
        }
        CheckFinite(line, where);
        if (path.Direct) {
            data.Sink->Line(std::move(line));
            return false;
        }
        Transform(*path.ToGeographic, line, where);
        const bool clipped = std::any_of(line.begin(), line.end(),
                                         [this](const TPointD& p) { return OutsideArea(p); });
        std::vector<TLineD> pieces;
        if (path.SourceGeographic) {
            pieces = WithoutWorldEdges(std::move(line), data.DroppedEdges);
        } else {
            pieces.push_back(std::move(line));
        }
        // Each stage takes its line and hands it on whole where it changes
        // nothing, so one polygon of millions of points is held about once.
        for (TLineD& piece : pieces) {
            for (TLineD& side : SplitAtSeam(std::move(piece), Seam)) {
                for (TLineD& part : ClippedToArea(std::move(side))) {
                    Transform(*GeographicToTarget, part, where);
                    data.Sink->Line(std::move(part));
                }
            }
        }
        return clipped;
    }

    // Adds point; true when it lies outside the area of use and is left out.
    bool AddPoint(TPointD point, const TLayerPath& path, TReadTarget& data,
                  const std::string& where) const {
        TLineD one{point};
        CheckFinite(one, where);
        if (!path.Direct) {
            Transform(*path.ToGeographic, one, where);
            if (OutsideArea(one[0])) {
                return true;
            }
            Transform(*GeographicToTarget, one, where);
        }
        data.Sink->Point(one[0]);
        ++data.PointFeatures;
        return false;
    }

    static TLineD LineOf(const OGRSimpleCurve& curve) {
        TLineD line;
        line.reserve(static_cast<std::size_t>(curve.getNumPoints()));
        for (int k = 0; k < curve.getNumPoints(); ++k) {
            line.push_back({curve.getX(k), curve.getY(k)});
        }
        return line;
    }

    // Adds geometry; true when the clip to the area of use took something off.
    bool AddGeometry(const OGRGeometry& geometry, const TLayerPath& path, TReadTarget& data,
                     const std::string& where) const {
        switch (wkbFlatten(geometry.getGeometryType())) {
        case wkbPoint: {
            const auto& point = *geometry.toPoint();
            return !point.IsEmpty() && AddPoint({point.getX(), point.getY()}, path, data, where);
        }
        case wkbLineString:
            return AddLine(LineOf(*geometry.toLineString()), path, data, where);
        case wkbPolygon:
        case wkbTriangle: { // a polygon of three corners
            bool clipped = false;
            for (const OGRLinearRing* ring : *geometry.toPolygon()) {
                clipped |= AddLine(LineOf(*ring), path, data, where);
            }
            return clipped;
        }
        case wkbPolyhedralSurface:
        case wkbTIN: { // faces, each a polygon (a TIN's are triangles)
            bool clipped = false;
            for (const OGRPolygon* face : *geometry.toPolyhedralSurface()) {
                clipped |= AddGeometry(*face, path, data, where);
            }
            return clipped;
        }
        case wkbMultiPoint:
        case wkbMultiLineString:
        case wkbMultiPolygon:
        case wkbGeometryCollection: {
            bool clipped = false;
            for (const OGRGeometry* member : *geometry.toGeometryCollection()) {
                clipped |= AddGeometry(*member, path, data, where);
            }
            return clipped;
        }
        default:
            if (geometry.hasCurveGeometry()) {
                const std::unique_ptr<OGRGeometry> linear(geometry.getLinearGeometry());
                if (linear && !linear->hasCurveGeometry()) {
                    return AddGeometry(*linear, path, data, where);
                }
            }
            // Kinds the map cannot draw: counted for the summary.
            ++data.LeftOut[OGRGeometryTypeToName(wkbFlatten(geometry.getGeometryType()))];
            return false;
        }
    }

    // The path of the coordinate system read last, kept: making a
    // transformation costs milliseconds, and the pieces of an input, or the
    // layers of one, mostly share theirs.
    mutable std::optional<OGRSpatialReference> LastSource;
    mutable TLayerPath LastPath;

    const TLayerPath& PathFor(OGRLayer& layer) const {
        const OGRSpatialReference source = SourceReference(layer);
        if (LastSource && LastSource->IsSame(&source)) {
            return LastPath;
        }
        LastSource.reset();
        TLayerPath path;
        path.Direct = source.IsSame(&Target) != 0;
        if (!path.Direct) {
            path.SourceGeographic = source.IsGeographic() != 0;
            path.ToGeographic = MakeTransform(source, Geographic);
        }
        LastPath = std::move(path);
        LastSource = source;
        return LastPath;
    }

    // The input pieces were last read from, kept open for the next piece.
    std::string PieceOpen;
    GDALDatasetUniquePtr Piece;

    // rect carried from one coordinate system to the other, as the box of
    // its densified outline; nothing when that fails.
    static std::optional<TRectD> CarryBox(const OGRSpatialReference& from,
                                          const OGRSpatialReference& to, const TRectD& rect) {
        if (from.IsSame(&to)) {
            return rect;
        }
        CPLErrorReset();
        const TTransform transform(OGRCreateCoordinateTransformation(&from, &to));
        TRectD box;
        if (!transform ||
            !transform->TransformBounds(rect.MinX, rect.MinY, rect.MaxX, rect.MaxY, &box.MinX,
                                        &box.MinY, &box.MaxX, &box.MaxY, 21) ||
            !(box.MinX <= box.MaxX && box.MinY <= box.MaxY) || !std::isfinite(box.MinX) ||
            !std::isfinite(box.MaxX) || !std::isfinite(box.MinY) || !std::isfinite(box.MaxY)) {
            CPLErrorReset();
            return std::nullopt;
        }
        return box;
    }

    OGRSpatialReference SourceReference(OGRLayer& layer) const {
        const OGRSpatialReference* declared = layer.GetSpatialRef();
        OGRSpatialReference source =
            declared ? *declared : SpatialReference(Options.InputCrs, "input coordinate system");
        source.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        return source;
    }

    // The layer's extent in the projection, through longitude and latitude
    // so that it is clipped to the area of use on the way.
    std::optional<TRectD> LayerExtent(OGRLayer& layer) const {
        OGREnvelope envelope;
        if (layer.GetExtent(&envelope, TRUE) != OGRERR_NONE) {
            CPLErrorReset();
            return std::nullopt;
        }
        const OGRSpatialReference source = SourceReference(layer);
        const TRectD box{envelope.MinX, envelope.MinY, envelope.MaxX, envelope.MaxY};
        if (source.IsSame(&Target)) {
            return box;
        }
        std::optional<TRectD> degrees = CarryBox(source, Geographic, box);
        if (!degrees) {
            return std::nullopt;
        }
        if (DefinedArea) {
            // An area across the 180th meridian bounds latitudes only here:
            // the box then holds the extent, if loosely.
            if (DefinedArea->MaxX <= 180) {
                degrees->MinX = std::max(degrees->MinX, DefinedArea->MinX);
                degrees->MaxX = std::min(degrees->MaxX, DefinedArea->MaxX);
            }
            degrees->MinY = std::max(degrees->MinY, DefinedArea->MinY);
            degrees->MaxY = std::min(degrees->MaxY, DefinedArea->MaxY);
            if (degrees->MinX > degrees->MaxX || degrees->MinY > degrees->MaxY) {
                return std::nullopt;
            }
        }
        return CarryBox(Geographic, Target, *degrees);
    }

    // Reads layer's features, done counting them on from the input's
    // earlier layers toward total, those of all its layers (0: unknown).
    void ReadLayer(OGRLayer& layer, const TInput& piece, TReadTarget& data,
                   const TProgressFn& progress, std::size_t& done, std::size_t total) const {
        const std::string& input = piece.Path;
        const TLayerPath& path = PathFor(layer);
        const std::string where =
            "layer \"" + std::string(layer.GetName()) + "\" in \"" + input + "\"";
        if (piece.IdRange) { // pieces are made only without --where
            const std::string filter =
                QuotedName(layer.GetFIDColumn()) + " >= " + std::to_string(piece.FirstId) +
                " AND " + QuotedName(layer.GetFIDColumn()) + " < " + std::to_string(piece.EndId);
            CPLErrorReset();
            if (layer.SetAttributeFilter(filter.c_str()) != OGRERR_NONE) {
                throw EMapError("Cannot read the features " + std::to_string(piece.FirstId) +
                                " to " + std::to_string(piece.EndId - 1) + " of " + where + ": " +
                                GdalMessage("its ids cannot be filtered"));
            }
        } else if (!Options.Where.empty()) {
            CPLErrorReset();
            if (layer.SetAttributeFilter(Options.Where.c_str()) != OGRERR_NONE) {
                // GDAL points at the fault on lines of its own; one line here.
                std::string reason = GdalMessage("not valid OGR SQL");
                std::replace(reason.begin(), reason.end(), '\n', ' ');
                throw EMapError("The filter --where \"" + ShortenedForMessage(Options.Where) +
                                "\" does not fit " + where + ": " + reason);
            }
        }
        layer.ResetReading();
        CPLErrorReset();
        const bool run = piece.FeatureCount != std::numeric_limits<std::uint64_t>::max();
        for (std::uint64_t k = 0;; ++k) {
            // A run of features by id: ids are places in the file in the
            // formats that Pieces splits so.
            const std::unique_ptr<OGRFeature> feature(
                !run ? layer.GetNextFeature()
                : k < piece.FeatureCount
                    ? layer.GetFeature(static_cast<GIntBig>(piece.FirstFeature + k))
                    : nullptr);
            if (!feature && run && k < piece.FeatureCount) { // nothing may go missing quietly
                throw EMapError("Cannot read feature " + std::to_string(piece.FirstFeature + k) +
                                " of " + where + ": " + GdalMessage("it is not there"));
            }
            if (!feature) {
                break;
            }
            const OGRGeometry* geometry = feature->GetGeometryRef();
            if (geometry && AddGeometry(*geometry, path, data, where)) {
                ++data.ClippedFeatures;
            }
            ++data.Features;
            if (progress) {
                progress("reading features", ++done, total);
            }
        }
        if (CPLGetLastErrorType() >= CE_Failure) {
            throw EMapError("Cannot read " + where + ": " + GdalMessage("read error"));
        }
    }
};

TSourceReader::TSourceReader(const TSourceOptions& options) : Impl(std::make_unique<TImpl>()) {
    GDALAllRegister();
    // Messages reach the user through the errors thrown here, as one line.
    CPLSetErrorHandler(CPLQuietErrorHandler);
    Impl->Options = options;
    Impl->Target = SpatialReference(options.Projection, "projection");
    if (Impl->Target.IsGeographic() || Impl->Target.IsGeocentric()) {
        // Degrees are no map units: a whole country would fit in one cell.
        throw EMapError("Projection \"" + options.Projection +
                        "\" is not planar (its coordinates are " +
                        (Impl->Target.IsGeographic() ? "degrees" : "geocentric") +
                        "); use a projected coordinate system, such as EPSG:3857 (Web Mercator) "
                        "or EPSG:4087 (equidistant cylindrical)");
    }
    Impl->Geographic.SetWellKnownGeogCS("WGS84");
    Impl->Geographic.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    Impl->GeographicToTarget = MakeTransform(Impl->Geographic, Impl->Target);
    double west = 0, south = 0, east = 0, north = 0;
    if (Impl->Target.GetAreaOfUse(&west, &south, &east, &north, nullptr) && south < north &&
        west != east) {
        // West past east: the area crosses the 180th meridian.
        Impl->DefinedArea = TRectD{west, south, west < east ? east : east + 360, north};
    }
    Impl->Seam = SeamLongitude(Impl->Target);
}

TSourceReader::TSourceReader() : Impl(std::make_unique<TImpl>()) {}

std::unique_ptr<TSourceReader> TSourceReader::CopyOf(const TSourceReader& model) {
    // One copy at a time: copying a coordinate system reads model's, which
    // may bring its own up to date first.
    static std::mutex copying;
    const std::lock_guard<std::mutex> guard(copying);
    std::unique_ptr<TSourceReader> copy(new TSourceReader);
    TImpl& to = *copy->Impl;
    const TImpl& from = *model.Impl;
    to.Options = from.Options;
    // Copies of PROJ's objects for this thread's PROJ context.
    to.Target = from.Target;
    to.Geographic = from.Geographic;
    to.GeographicToTarget.reset(from.GeographicToTarget->Clone());
    if (!to.GeographicToTarget) {
        throw EMapError("No transformation between the coordinate systems: " +
                        GdalMessage("GDAL found none"));
    }
    to.DefinedArea = from.DefinedArea;
    to.Seam = from.Seam;
    return copy;
}

TSourceReader::~TSourceReader() = default;

namespace {

// Whether path names a file as it stands: not one of GDAL's virtual paths
// (/vsizip/..., /vsicurl/...) nor a connection string (PG:..., GPKG:file:layer).
bool PlainPath(const std::string& path) {
    return path.rfind("/vsi", 0) != 0 && path.find(':') == std::string::npos;
}

// What a GeoJSON text sequence's bytes show before GDAL reads it. GDAL
// takes a sequence that starts with a byte-order mark for one GeoJSON object
// and reads its first feature; in a sequence whose records start with RS
// (0x1E), it reads the first JSON text of a record and drops whatever
// follows it up to the next RS (plain lines of records without their RS).
// Both end the read early without an error.
struct TTextSequenceLayout {
    std::uint64_t Start = 0; // past a UTF-8 byte-order mark
    bool Separators = false; // records start with RS
};

bool HoldsDriver(const char* const* drivers, const char* name) {
    for (; *drivers != nullptr; ++drivers) {
        if (std::strcmp(*drivers, name) == 0) {
            return true;
        }
    }
    return false;
}

// The layout of the file at path; with checkRecords, throws EMapError when
// its records start with RS and one of them holds more than one JSON text.
TTextSequenceLayout TextSequenceLayout(const std::string& path, bool checkRecords) {
    TTextSequenceLayout layout;
    VSILFILE* file = VSIFOpenL(path.c_str(), "rb");
    if (file == nullptr) {
        return layout;
    }
    char first[4] = {};
    const std::size_t firstBytes = VSIFReadL(first, 1, sizeof first, file);
    if (firstBytes >= 3 && std::memcmp(first, "\xEF\xBB\xBF", 3) == 0) {
        layout.Start = 3;
    }
    layout.Separators = firstBytes > layout.Start && first[layout.Start] == '\x1e';
    if (!checkRecords || !layout.Separators || VSIFSeekL(file, layout.Start, SEEK_SET) != 0) {
        VSIFCloseL(file);
        return layout;
    }
    // Each record holds one JSON text: after it only blanks may come
    // before the next RS. Strings are skipped, so braces in them do not
    // count.
    std::vector<char> buffer(std::size_t{1} << 20);
    std::uint64_t record = 0;
    int depth = 0;
    bool inString = false, escaped = false, textEnded = false;
    for (std::size_t got = 0; (got = VSIFReadL(buffer.data(), 1, buffer.size(), file)) > 0;) {
        for (std::size_t k = 0; k < got; ++k) {
            const char c = buffer[k];
            if (inString) {
                if (escaped) {
                    escaped = false;
                } else if (c == '\\') {
                    escaped = true;
                } else if (c == '"') {
                    inString = false;
                    textEnded = depth == 0;
                }
                continue;
            }
            if (c == '\x1e') {
                ++record;
                depth = 0;
                textEnded = false;
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                continue;
            }
            if (textEnded) {
                VSIFCloseL(file);
                throw EMapError("Cannot read input \"" + ShortenedForMessage(path) +
                                "\": its records start with RS (0x1E), but record " +
                                std::to_string(record) +
                                " goes on after its JSON text; each record of a GeoJSON text "
                                "sequence holds one, so GDAL would read no further");
            }
            if (c == '"') {
                inString = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                depth = std::max(0, depth - 1);
                textEnded = depth == 0;
            }
        }
    }
    VSIFCloseL(file);
    return layout;
}

// The GDAL name of the bytes of path from start to end, as a file of their
// own. The driver names a text sequence's layer after the last component of
// the path, which an absolute path keeps the file's own.
std::string ByteRangeOf(const std::string& path, std::uint64_t start, std::uint64_t end) {
    return "/vsisubfile/" + std::to_string(start) + "_" + std::to_string(end - start) + "," +
           AbsolutePathOf(path);
}

// Opens path as vector data. With drivers, only those formats are tried
// (others may read a whole file just to open it), and a path none of them
// opens gives nothing instead of an error.
// The open options as GDAL takes them: a list of C strings, ending in null.
class TOpenOptions {
public:
    explicit TOpenOptions(const std::vector<std::string>& options) {
        for (const std::string& option : options) {
            List.push_back(option.c_str());
        }
        List.push_back(nullptr);
    }
    const char* const* Get() const { return List.size() > 1 ? List.data() : nullptr; }

private:
    std::vector<const char*> List;
};

GDALDatasetUniquePtr OpenInput(const TInput& input, const char* const* drivers = nullptr) {
    const std::string& path = input.Path;
    const TOpenOptions openOptions(input.OpenOptions);
    const std::string shown = ShortenedForMessage(path);
    // Whatever is not in the file system is GDAL's to open; what is must not
    // be a FIFO or device, which could keep the read waiting forever.
    struct stat status {};
    const bool inFileSystem = ::stat(path.c_str(), &status) == 0;
    const int statError = inFileSystem ? 0 : errno;
    if (inFileSystem && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
        throw EMapError("Input \"" + shown +
                        "\" is a FIFO or device, which could keep mapmake waiting forever; "
                        "give a file or folder");
    }
    const bool regularFile = inFileSystem && S_ISREG(status.st_mode) && PlainPath(path);
    const TTextSequenceLayout layout =
        regularFile ? TextSequenceLayout(path, /*checkRecords=*/false) : TTextSequenceLayout{};
    CPLErrorReset();
    GDALDatasetUniquePtr dataset;
    if (layout.Start > 0 && (drivers == nullptr || HoldsDriver(drivers, "GeoJSONSeq"))) {
        // GDAL takes a text sequence that starts with a byte-order mark for
        // one GeoJSON object and reads its first feature; past the mark it
        // knows the sequence for what it is.
        const char* const textSequence[] = {"GeoJSONSeq", nullptr};
        const std::string pastMark =
            ByteRangeOf(path, layout.Start, static_cast<std::uint64_t>(status.st_size));
        dataset.reset(GDALDataset::Open(pastMark.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY,
                                        textSequence, openOptions.Get()));
        CPLErrorReset();
    }
    if (!dataset) {
        dataset.reset(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, drivers,
                                        openOptions.Get()));
    }
    if (!dataset && drivers) {
        CPLErrorReset();
        return nullptr;
    }
    if (!dataset) {
        // For a plain path that is not there, the system's reason is the
        // clearest one.
        const std::string reason = !inFileSystem && PlainPath(path)
                                       ? std::string(std::strerror(statError))
                                       : GdalMessage("not a vector format GDAL knows");
        throw EMapError("Cannot read input \"" + shown + "\": " + reason);
    }
    if (dataset->GetLayerCount() == 0 && CPLGetLastErrorType() >= CE_Failure) {
        // Opened, but what it holds could not be read (a FlatGeobuf whose
        // header size is broken): GDAL's error says why.
        throw EMapError("Cannot read input \"" + shown + "\": " + GdalMessage("it holds no layer"));
    }
    if (regularFile && std::string(dataset->GetDriverName()) == "GeoJSONSeq") {
        TextSequenceLayout(path, /*checkRecords=*/true); // throws for mixed forms
    }
    return dataset;
}

// The layers of dataset to read: the named ones, or every one.
std::vector<OGRLayer*> LayersToRead(GDALDataset& dataset, const std::vector<std::string>& names,
                                    const std::string& path) {
    std::vector<OGRLayer*> layers;
    if (names.empty()) {
        for (OGRLayer* layer : dataset.GetLayers()) {
            layers.push_back(layer);
        }
        return layers;
    }
    for (const std::string& name : names) {
        OGRLayer* layer = dataset.GetLayerByName(name.c_str());
        if (layer == nullptr) {
            throw EMapError("Input \"" + ShortenedForMessage(path) + "\" has no layer \"" +
                            ShortenedForMessage(name) + "\"");
        }
        layers.push_back(layer);
    }
    return layers;
}

// Opens a piece of an input with the one driver that reads it.
GDALDatasetUniquePtr OpenPiece(const TInput& piece) {
    const char* const drivers[] = {piece.PieceDriver.c_str(), nullptr};
    CPLErrorReset();
    GDALDatasetUniquePtr dataset(GDALDataset::Open(piece.PieceOpen.c_str(),
                                                   GDAL_OF_VECTOR | GDAL_OF_READONLY, drivers,
                                                   TOpenOptions(piece.OpenOptions).Get()));
    if (!dataset) {
        throw EMapError("Cannot read input \"" + ShortenedForMessage(piece.Path) +
                        "\": " + GdalMessage("not a vector format GDAL knows"));
    }
    return dataset;
}

// Where piece k of count pieces of total (features, bytes) starts, total
// for k = count. The pieces shrink from 1.8 to 0.2 times their mean size:
// threads take the largest first, so the last ones taken, which decide how
// long the others wait at the end, are small.
std::uint64_t PieceStart(std::uint64_t total, std::size_t k, std::size_t count) {
    if (k >= count) {
        return total;
    }
    const double x = double(k) / double(count);
    return std::min(total, static_cast<std::uint64_t>(double(total) * x * (1.8 - 0.8 * x)));
}

// Where the features of a FlatGeobuf with a spatial index lie, from the
// leaves of its packed R-tree: leaf k, the k-th feature's, holds that
// feature's offset in the section of features that follows the tree. The
// layout: 8 bytes of magic, the header's size (4 bytes), the header (a
// flatbuffer table), the tree (nodes of 40 bytes, the leaves last), the
// features (each a 4-byte size, then its flatbuffer). All little-endian.
std::uint64_t LittleEndian(const std::uint8_t* bytes, int n) {
    std::uint64_t value = 0;
    for (int k = n - 1; k >= 0; --k) {
        value = value << 8 | bytes[k];
    }
    return value;
}

class TFlatGeobufOffsets {
public:
    // Null unless path lays out its features as above, count of them;
    // checked on up to threads threads.
    static std::unique_ptr<TFlatGeobufOffsets> Open(const std::string& path, std::uint64_t count,
                                                    std::size_t threads) {
        std::unique_ptr<TFlatGeobufOffsets> offsets(new TFlatGeobufOffsets);
        offsets->Path = path;
        offsets->File = VSIFOpenL(path.c_str(), "rb");
        return offsets->File && offsets->ReadLayout(count, threads) ? std::move(offsets) : nullptr;
    }
    ~TFlatGeobufOffsets() {
        if (File) {
            VSIFCloseL(File);
        }
    }
    TFlatGeobufOffsets(const TFlatGeobufOffsets&) = delete;
    TFlatGeobufOffsets& operator=(const TFlatGeobufOffsets&) = delete;

    // The offset of feature k in the section; the section's size for k =
    // the count. Offsets grow with k.
    std::uint64_t Offset(std::uint64_t k) {
        std::uint64_t at = 0;
        return k >= Count ? SectionSize : Read(LeavesAt + k * NodeBytes + 32, 8, at) ? at : 0;
    }
    // The first feature at or after byte of the section (the count if none).
    std::uint64_t FeatureAt(std::uint64_t byte) {
        std::uint64_t low = 0, high = Count; // Offset(high) >= byte
        while (low < high) {
            const std::uint64_t middle = low + (high - low) / 2;
            if (Offset(middle) < byte) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        return low;
    }
    std::uint64_t Size() const { return SectionSize; }

private:
    static constexpr std::uint64_t NodeBytes = 40;

    TFlatGeobufOffsets() = default;

    // n little-endian bytes at offset as an unsigned number.
    bool Read(std::uint64_t offset, int n, std::uint64_t& value) {
        std::uint8_t bytes[8] = {};
        if (VSIFSeekL(File, offset, SEEK_SET) != 0 ||
            VSIFReadL(bytes, 1, static_cast<std::size_t>(n), File) != static_cast<std::size_t>(n)) {
            return false;
        }
        value = LittleEndian(bytes, n);
        return true;
    }

    bool ReadLayout(std::uint64_t count, std::size_t threads) {
        static const std::uint8_t magic[8] = {'f', 'g', 'b', 3, 'f', 'g', 'b', 0};
        std::uint8_t start[8] = {};
        std::uint64_t headerSize = 0, fileSize = 0;
        if (VSIFReadL(start, 1, 8, File) != 8 || std::memcmp(start, magic, 7) != 0 ||
            !Read(8, 4, headerSize) || VSIFSeekL(File, 0, SEEK_END) != 0) {
            return false;
        }
        fileSize = VSIFTellL(File);
        constexpr std::uint64_t HeaderAt = 12;
        if (count < 2 || headerSize < 4 || HeaderAt + headerSize > fileSize) {
            return false;
        }
        // The header table's fields 8 (features_count, 8 bytes) and 9
        // (index_node_size, 2 bytes; 16 when left out), through its vtable.
        std::uint64_t table = 0, back = 0, vtableSize = 0;
        if (!Read(HeaderAt, 4, table) || table + 4 > headerSize ||
            !Read(HeaderAt + table, 4, back)) {
            return false;
        }
        const std::int64_t vtable = std::int64_t(table) - std::int32_t(std::uint32_t(back));
        if (vtable < 0 || std::uint64_t(vtable) + 4 > headerSize ||
            !Read(HeaderAt + std::uint64_t(vtable), 2, vtableSize)) {
            return false;
        }
        const auto field = [&](int k, int bytes, std::uint64_t absent, std::uint64_t& value) {
            std::uint64_t at = 0; // none past the vtable's end
            if (std::uint64_t(4 + 2 * k + 2) <= vtableSize &&
                !Read(HeaderAt + std::uint64_t(vtable) + 4 + 2 * std::uint64_t(k), 2, at)) {
                return false;
            }
            if (at == 0) {
                value = absent;
                return true;
            }
            return table + at + std::uint64_t(bytes) <= headerSize &&
                   Read(HeaderAt + table + at, bytes, value);
        };
        std::uint64_t features = 0, nodeSize = 0;
        if (!field(8, 8, 0, features) || !field(9, 2, 16, nodeSize) || features != count ||
            nodeSize < 2) {
            return false;
        }
        // The tree's nodes: the leaves, then each level above until the root.
        std::uint64_t nodes = count;
        for (std::uint64_t level = count; level != 1 && nodes < fileSize;) {
            level = (level + nodeSize - 1) / nodeSize;
            nodes += level;
        }
        if (nodes >= fileSize / NodeBytes) {
            return false;
        }
        const std::uint64_t treeAt = HeaderAt + headerSize;
        const std::uint64_t sectionAt = treeAt + nodes * NodeBytes;
        if (sectionAt >= fileSize) {
            return false;
        }
        Count = count;
        LeavesAt = treeAt + (nodes - count) * NodeBytes;
        SectionSize = fileSize - sectionAt;
        return LeavesFollowTheFeatures(sectionAt, threads);
    }

    // Whether every leaf holds the offset its feature has when the features
    // are read one after another (each starts where the one before ends, by
    // its size): a piece reads its features by these offsets, a single
    // reader by their sizes, and a file whose leaves lie would give another
    // map on threads. The leaves come in one read; the sizes cost one small
    // read a feature, which threads share: a file of a million features
    // takes a million reads, and the threads that will read the pieces
    // have nothing else to do yet.
    bool LeavesFollowTheFeatures(std::uint64_t sectionAt, std::size_t threads) {
        std::vector<std::uint8_t> leaves(static_cast<std::size_t>(Count * NodeBytes));
        if (VSIFSeekL(File, LeavesAt, SEEK_SET) != 0 ||
            VSIFReadL(leaves.data(), 1, leaves.size(), File) != leaves.size()) {
            return false;
        }
        // Where each feature starts, and the section's end after the last.
        const std::size_t features = static_cast<std::size_t>(Count);
        std::vector<std::uint64_t> starts(features + 1, SectionSize);
        for (std::size_t k = 0; k < features; ++k) {
            starts[k] = LittleEndian(&leaves[k * NodeBytes + 32], 8);
        }
        if (starts[0] != 0) {
            return false;
        }
        std::atomic<bool> follow{true};
        threads = std::max<std::size_t>(threads, 1);
        const std::size_t run = std::max<std::size_t>(16, features / (4 * threads));
        ForEachRun(features, threads, run, [&](std::size_t first, std::size_t end) {
            int error = 0;
            const std::unique_ptr<TReadFile> file = SystemFileSystem().OpenRead(Path, error);
            if (!file) {
                follow = false;
                return;
            }
            for (std::size_t k = first; k < end && follow.load(); ++k) {
                std::uint8_t bytes[4] = {};
                const bool read = starts[k] + 4 <= SectionSize &&
                                  file->SeekTo(static_cast<std::int64_t>(sectionAt + starts[k])) &&
                                  file->Read(bytes, 4) == 4;
                const std::uint64_t size = LittleEndian(bytes, 4);
                if (!read || starts[k] + 4 + size != starts[k + 1]) {
                    follow = false;
                }
            }
        });
        return follow.load();
    }

    std::string Path;
    VSILFILE* File = nullptr;
    std::uint64_t Count = 0;
    std::uint64_t LeavesAt = 0;
    std::uint64_t SectionSize = 0;
};

// The features of dataset's one layer, where it is the layer input asks for
// and reads features by id; 0 otherwise (no dataset, other layers).
GIntBig FeaturesByIdOf(GDALDataset* dataset, const TInput& input) {
    if (!dataset || dataset->GetLayerCount() != 1) {
        return 0;
    }
    OGRLayer& layer = *dataset->GetLayer(0);
    const bool named =
        input.Layers.empty() || (input.Layers.size() == 1 && input.Layers[0] == layer.GetName());
    const GIntBig features =
        named && layer.TestCapability(OLCRandomRead) ? layer.GetFeatureCount(FALSE) : 0;
    CPLErrorReset();
    return features;
}

// The input as runs runs of its total features, read by id with driver,
// of about the bytes PieceStart gives: offsets tells where each feature
// lies (Offset(k), FeatureAt(byte), Size()).
template <typename TOffsets>
std::vector<TInput> RunsOfFeatures(const TInput& input, TOffsets& offsets, std::uint64_t total,
                                   std::size_t runs, const char* driver) {
    std::vector<std::uint64_t> starts{0};
    for (std::size_t k = 1; k <= runs; ++k) {
        const std::uint64_t start =
            k == runs ? total : offsets.FeatureAt(PieceStart(offsets.Size(), k, runs));
        if (start > starts.back()) {
            starts.push_back(start);
        }
    }
    std::vector<TInput> pieces;
    for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
        TInput piece = input;
        piece.PieceOpen = input.Path;
        piece.PieceDriver = driver;
        piece.FirstFeature = starts[k];
        piece.FeatureCount = starts[k + 1] - starts[k];
        piece.PieceBytes = offsets.Offset(starts[k + 1]) - offsets.Offset(starts[k]);
        pieces.push_back(piece);
    }
    return pieces;
}

// A FlatGeobuf as runs of features (see PieceStart), read by id: with its
// index, a feature's id is its place in the file and reading one by id
// costs no more than reading it in turn. The runs are of about the sizes
// PieceStart gives in bytes, where the index tells where the features lie.
// Without the index (no random reads), with an index whose leaves do not
// follow the features (read by id, the features would differ from those
// read in turn), or with a layer that is not the one asked for, the input
// whole.
std::vector<TInput> FeatureRuns(const TInput& input, std::size_t count, std::size_t threads) {
    const char* const flatGeobuf[] = {"FlatGeobuf", nullptr};
    GDALDatasetUniquePtr dataset = OpenInput(input, flatGeobuf);
    const GIntBig features = FeaturesByIdOf(dataset.get(), input);
    if (features < 2) {
        return {input};
    }
    const auto total = static_cast<std::uint64_t>(features);
    const auto runs = static_cast<std::size_t>(std::min<std::uint64_t>(count, total));
    const std::unique_ptr<TFlatGeobufOffsets> offsets =
        TFlatGeobufOffsets::Open(input.Path, total, threads);
    CPLErrorReset();
    if (!offsets) {
        return {input};
    }
    return RunsOfFeatures(input, *offsets, total, runs, "FlatGeobuf");
}

// Where the records of a shapefile lie, from its index (.shx): after a
// header of 100 bytes, 8 bytes a record, its offset and its length in
// 16-bit words, big-endian. Null unless the index is there, whole, for
// count records, and the attribute table (.dbf) marks none of them deleted:
// reading in turn skips those, reading by id would not.
class TShapeOffsets {
public:
    static std::unique_ptr<TShapeOffsets> Open(const std::string& shp, std::uint64_t count) {
        const std::string stem = shp.substr(0, shp.size() - 4);
        const bool upper = shp.compare(shp.size() - 4, 4, ".SHP") == 0;
        std::unique_ptr<TShapeOffsets> offsets(new TShapeOffsets);
        return offsets->ReadIndex(stem + (upper ? ".SHX" : ".shx"), count) &&
                       NoneDeleted(stem + (upper ? ".DBF" : ".dbf"), count)
                   ? std::move(offsets)
                   : nullptr;
    }

    // The offset of record k in the .shp; its end for k = the count.
    std::uint64_t Offset(std::uint64_t k) const { return Starts[static_cast<std::size_t>(k)]; }
    std::uint64_t Size() const { return Starts.back() - Starts.front(); }
    // The first record at or after byte (counted from the first record).
    std::uint64_t FeatureAt(std::uint64_t byte) const {
        const auto at = std::lower_bound(Starts.begin(), Starts.end() - 1, Starts.front() + byte);
        return static_cast<std::uint64_t>(at - Starts.begin());
    }

private:
    TShapeOffsets() = default;

    bool ReadIndex(const std::string& path, std::uint64_t count) {
        VSILFILE* file = VSIFOpenL(path.c_str(), "rb");
        if (file == nullptr) {
            return false;
        }
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(100 + 8 * count));
        const bool read = VSIFReadL(bytes.data(), 1, bytes.size(), file) == bytes.size();
        VSIFCloseL(file);
        const auto word = [&bytes](std::size_t at) {
            return std::uint64_t{bytes[at]} << 24 | std::uint64_t{bytes[at + 1]} << 16 |
                   std::uint64_t{bytes[at + 2]} << 8 | std::uint64_t{bytes[at + 3]};
        };
        for (std::uint64_t k = 0; read && k < count; ++k) {
            const std::uint64_t offset = 2 * word(static_cast<std::size_t>(100 + 8 * k));
            const std::uint64_t end = offset + 8 + 2 * word(static_cast<std::size_t>(104 + 8 * k));
            if (!Starts.empty() && offset < Starts.back()) {
                return false; // records out of order: by id is not in turn
            }
            Starts.push_back(offset);
            if (k + 1 == count) {
                Starts.push_back(end);
            }
        }
        return read && Starts.size() == count + 1;
    }

    // True when the .dbf at path holds count records and none is marked
    // deleted ("*" as a record's first byte), or there is no .dbf.
    static bool NoneDeleted(const std::string& path, std::uint64_t count) {
        VSILFILE* file = VSIFOpenL(path.c_str(), "rb");
        if (file == nullptr) {
            return true;
        }
        std::uint8_t header[32] = {};
        bool none = VSIFReadL(header, 1, sizeof header, file) == sizeof header;
        const std::uint64_t records =
            header[4] | header[5] << 8 | header[6] << 16 | std::uint64_t{header[7]} << 24;
        const std::uint64_t headerBytes = header[8] | header[9] << 8;
        const std::uint64_t recordBytes = header[10] | header[11] << 8;
        none = none && records == count && recordBytes > 0 &&
               VSIFSeekL(file, headerBytes, SEEK_SET) == 0;
        std::vector<std::uint8_t> chunk(static_cast<std::size_t>(recordBytes * 4096));
        for (std::uint64_t k = 0; none && k < records;) {
            const std::size_t want =
                static_cast<std::size_t>(recordBytes * std::min<std::uint64_t>(4096, records - k));
            none = VSIFReadL(chunk.data(), 1, want, file) == want;
            for (std::size_t r = 0; none && r < want; r += recordBytes, ++k) {
                none = chunk[r] != '*';
            }
        }
        VSIFCloseL(file);
        return none;
    }

    std::vector<std::uint64_t> Starts;
};

// A shapefile as runs of records of about the bytes PieceStart gives, read
// by id (a record's id is its place): its index tells where each lies.
// Without a whole index, or with deleted records, the input whole.
std::vector<TInput> RecordRunsOfShapefile(const TInput& input, std::size_t count) {
    const char* const shapefile[] = {"ESRI Shapefile", nullptr};
    const std::string& path = input.Path;
    if (path.size() < 5 || (path.compare(path.size() - 4, 4, ".shp") != 0 &&
                            path.compare(path.size() - 4, 4, ".SHP") != 0)) {
        return {input};
    }
    GDALDatasetUniquePtr dataset = OpenInput(input, shapefile);
    const GIntBig features = FeaturesByIdOf(dataset.get(), input);
    const std::unique_ptr<TShapeOffsets> offsets =
        features >= 2 ? TShapeOffsets::Open(path, static_cast<std::uint64_t>(features)) : nullptr;
    CPLErrorReset();
    if (!offsets) {
        return {input};
    }
    const auto total = static_cast<std::uint64_t>(features);
    const auto runs = static_cast<std::size_t>(std::min<std::uint64_t>(count, total));
    return RunsOfFeatures(input, *offsets, total, runs, "ESRI Shapefile");
}

// A GeoPackage of one layer (or with the one layer asked for) as ranges of
// its feature ids, read in id order, which is the order of its table and so
// of reading it whole; each range of about an equal span of ids. The input
// whole otherwise.
std::vector<TInput> IdRanges(const TInput& input, std::uint64_t size, std::size_t count) {
    const char* const geoPackage[] = {"GPKG", nullptr};
    GDALDatasetUniquePtr dataset = OpenInput(input, geoPackage);
    if (!dataset || dataset->GetLayerCount() != 1) {
        return {input};
    }
    OGRLayer& layer = *dataset->GetLayer(0);
    const bool named =
        input.Layers.empty() || (input.Layers.size() == 1 && input.Layers[0] == layer.GetName());
    const std::string fid = layer.GetFIDColumn();
    if (!named || fid.empty()) {
        return {input};
    }
    CPLErrorReset();
    const std::string sql = "SELECT MIN(" + QuotedName(fid) + "), MAX(" + QuotedName(fid) +
                            ") FROM " + QuotedName(layer.GetName());
    OGRLayer* range = dataset->ExecuteSQL(sql.c_str(), nullptr, "SQLITE");
    std::int64_t first = 0, last = -1;
    if (range) {
        if (const std::unique_ptr<OGRFeature> row(range->GetNextFeature());
            row && row->IsFieldSetAndNotNull(0) && row->IsFieldSetAndNotNull(1)) {
            first = row->GetFieldAsInteger64(0);
            last = row->GetFieldAsInteger64(1);
        }
        dataset->ReleaseResultSet(range);
    }
    CPLErrorReset();
    if (last <= first) {
        return {input};
    }
    // The span as unsigned, so that ids near the ends of their range cannot
    // overflow it.
    const std::uint64_t span = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first);
    const auto runs = static_cast<std::size_t>(std::min<std::uint64_t>(count, span + 1));
    std::vector<TInput> pieces;
    std::uint64_t begin = 0;
    for (std::size_t k = 1; k <= runs; ++k) {
        const std::uint64_t end = k == runs ? span + 1 : PieceStart(span + 1, k, runs);
        if (end <= begin) {
            continue;
        }
        TInput piece = input;
        piece.Layers = {layer.GetName()};
        piece.PieceOpen = input.Path;
        piece.PieceDriver = "GPKG";
        piece.IdRange = true;
        piece.FirstId = static_cast<std::int64_t>(static_cast<std::uint64_t>(first) + begin);
        piece.EndId = k == runs
                          ? last + 1
                          : static_cast<std::int64_t>(static_cast<std::uint64_t>(first) + end);
        piece.PieceBytes =
            static_cast<std::uint64_t>(static_cast<long double>(size) * (end - begin) / (span + 1));
        pieces.push_back(piece);
        begin = end;
    }
    return pieces;
}

// Where the record that holds the byte at offset ends and the next one
// starts, in a GeoJSON text sequence of size bytes: before a record
// separator (RS) when the file uses them, else after a line feed between
// "}" and "{", which JSON allows nowhere inside a record. size when no
// record starts after offset.
std::uint64_t NextRecordStart(VSILFILE* file, std::uint64_t offset, std::uint64_t size,
                              bool separators) {
    std::vector<char> buffer(std::size_t{1} << 16);
    char before = 0, last = 0; // the two bytes read before the buffer
    if (VSIFSeekL(file, offset, SEEK_SET) != 0) {
        return size;
    }
    for (std::uint64_t at = offset; at < size;) {
        const std::size_t got = VSIFReadL(buffer.data(), 1, buffer.size(), file);
        if (got == 0) {
            return size;
        }
        for (std::size_t k = 0; k < got; ++k, ++at) {
            const char c = buffer[k];
            if (separators ? c == '\x1e' && at > offset
                           : c == '{' && last == '\n' && before == '}') {
                return at;
            }
            if (!(last == '\r' && c == '\n')) {
                before = last;
            }
            last = c;
        }
    }
    return size;
}

// A file of GeoJSON text sequences as runs of whole records (their sizes
// as PieceStart gives them), each opened as a file of its own (/vsisubfile/).
std::vector<TInput> RecordRuns(const TInput& input, std::uint64_t size, std::size_t count) {
    if (!input.Layers.empty() || size == 0) {
        return {input}; // a piece's layer is named after its file as the whole's is, but unchecked
    }
    // Checked here too: pieces open their ranges, not the file.
    const TTextSequenceLayout layout = TextSequenceLayout(input.Path, /*checkRecords=*/true);
    VSILFILE* file = VSIFOpenL(input.Path.c_str(), "rb");
    if (file == nullptr) {
        return {input};
    }
    const bool separators = layout.Separators;
    std::vector<std::uint64_t> starts{layout.Start};
    for (std::size_t k = 1; k < count; ++k) {
        const std::uint64_t start =
            NextRecordStart(file, PieceStart(size, k, count), size, separators);
        if (start < size && start > starts.back()) {
            starts.push_back(start);
        }
    }
    VSIFCloseL(file);
    starts.push_back(size);
    std::vector<TInput> pieces;
    for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
        TInput piece = input;
        // The prefix tells the driver the piece is its format, whatever the
        // piece's first bytes show.
        piece.PieceOpen = "GeoJSONSeq:" + ByteRangeOf(input.Path, starts[k], starts[k + 1]);
        piece.PieceDriver = "GeoJSONSeq";
        piece.PieceBytes = starts[k + 1] - starts[k];
        pieces.push_back(piece);
    }
    return pieces;
}

} // namespace

void TSourceReader::Read(const TInput& input, TReadTarget& data, const TProgressFn& progress) {
    GDALDatasetUniquePtr whole;
    if (input.PieceOpen.empty()) {
        whole = OpenInput(input);
    } else if (Impl->PieceOpen != input.PieceOpen) {
        // Runs of features of one file are read from one open dataset.
        Impl->Piece = OpenPiece(input);
        Impl->PieceOpen = input.PieceOpen;
    }
    GDALDataset* dataset = whole ? whole.get() : Impl->Piece.get();
    const std::vector<OGRLayer*> layers = LayersToRead(*dataset, input.Layers, input.Path);
    // The progress counts the features of every layer read, where the
    // format knows each layer's count cheaply; a piece, its run.
    std::size_t total = 0;
    if (input.FeatureCount != std::numeric_limits<std::uint64_t>::max()) {
        total = static_cast<std::size_t>(input.FeatureCount);
    } else if (Impl->Options.Where.empty()) { // a filter's count is known only once read
        for (OGRLayer* layer : layers) {
            const GIntBig count = layer->GetFeatureCount(FALSE);
            if (count < 0) {
                total = 0;
                break;
            }
            total += static_cast<std::size_t>(count);
        }
        CPLErrorReset();
    }
    std::size_t done = 0;
    for (OGRLayer* layer : layers) {
        Impl->ReadLayer(*layer, input, data, progress, done, total);
    }
}

std::vector<TInput> TSourceReader::Pieces(const TInput& input, std::size_t count,
                                          std::size_t threads) {
    struct stat status {};
    if (count < 2 || !Impl->Options.Where.empty() || !PlainPath(input.Path) ||
        ::stat(input.Path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return {input};
    }
    const char* const splittable[] = {"FlatGeobuf", "GeoJSONSeq", "GPKG", "ESRI Shapefile",
                                      nullptr};
    CPLErrorReset();
    GDALDriverH driver =
        GDALIdentifyDriverEx(input.Path.c_str(), GDAL_OF_VECTOR, splittable, nullptr);
    const TTextSequenceLayout layout = TextSequenceLayout(input.Path, /*checkRecords=*/false);
    if (layout.Start > 0) { // a text sequence is known past its byte-order mark (OpenInput)
        const char* const textSequence[] = {"GeoJSONSeq", nullptr};
        driver = GDALIdentifyDriverEx(
            ByteRangeOf(input.Path, layout.Start, static_cast<std::uint64_t>(status.st_size))
                .c_str(),
            GDAL_OF_VECTOR, textSequence, nullptr);
    }
    CPLErrorReset();
    if (driver == nullptr) {
        return {input};
    }
    const std::string name = GDALGetDriverShortName(driver);
    const auto size = static_cast<std::uint64_t>(status.st_size);
    return name == "FlatGeobuf"       ? FeatureRuns(input, count, threads)
           : name == "GPKG"           ? IdRanges(input, size, count)
           : name == "ESRI Shapefile" ? RecordRunsOfShapefile(input, count)
                                      : RecordRuns(input, size, count);
}

void TSourceReader::RequireInputs(const std::vector<TInput>& inputs) {
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        struct stat status {};
        const std::string& path = inputs[k].Path;
        if (!PlainPath(path) || ::stat(path.c_str(), &status) == 0) {
            continue;
        }
        const int error = errno;
        std::string hint;
        for (std::size_t earlier = 0; earlier < k && hint.empty(); ++earlier) {
            const char* const* any = nullptr;
            CPLErrorReset();
            const GDALDatasetUniquePtr dataset(
                GDALDataset::Open(inputs[earlier].Path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY,
                                  any, TOpenOptions(inputs[earlier].OpenOptions).Get()));
            CPLErrorReset();
            if (dataset && dataset->GetLayerByName(path.c_str()) != nullptr) {
                hint = "; to read the layer \"" + ShortenedForMessage(path) + "\" of \"" +
                       ShortenedForMessage(inputs[earlier].Path) + "\", give --layer " +
                       ShortenedForMessage(path) + " before that input";
            }
        }
        throw EMapError("Cannot read input \"" + ShortenedForMessage(path) +
                        "\": " + std::strerror(error) + hint);
    }
}

std::optional<TRectD> TSourceReader::Extent(const TInput& input) {
    GDALDatasetUniquePtr dataset = OpenInput(input);
    std::optional<TRectD> all;
    for (OGRLayer* layer : LayersToRead(*dataset, input.Layers, input.Path)) {
        if (const std::optional<TRectD> box = Impl->LayerExtent(*layer)) {
            all = Covering(all, *box);
        }
    }
    return all;
}

std::optional<TPointD> TSourceReader::HeaderNorthWest(const std::vector<TInput>& inputs) {
    if (inputs.empty() || !Impl->Options.Where.empty()) {
        return std::nullopt;
    }
    std::optional<TPointD> corner;
    // The formats whose headers hold the exact extent of their features.
    const char* const headerExtents[] = {"FlatGeobuf", "ESRI Shapefile", nullptr};
    for (const TInput& input : inputs) {
        GDALDatasetUniquePtr dataset = OpenInput(input, headerExtents);
        if (!dataset) {
            return std::nullopt;
        }
        for (OGRLayer* layer : LayersToRead(*dataset, input.Layers, input.Path)) {
            OGREnvelope envelope;
            if (!Impl->SourceReference(*layer).IsSame(&Impl->Target) ||
                layer->GetExtent(&envelope, FALSE) != OGRERR_NONE ||
                !std::isfinite(envelope.MinX) || !std::isfinite(envelope.MaxY)) {
                CPLErrorReset();
                return std::nullopt;
            }
            corner = corner ? TPointD{std::min(corner->X, envelope.MinX),
                                      std::max(corner->Y, envelope.MaxY)}
                            : TPointD{envelope.MinX, envelope.MaxY};
        }
    }
    return corner;
}

TPointD TSourceReader::Project(double longitude, double latitude) const {
    TLineD one{{longitude, latitude}};
    Impl->Transform(*Impl->GeographicToTarget, one, "the origin point");
    return one[0];
}

std::optional<TPointD> TSourceReader::Unproject(const TPointD& projected) const {
    CPLErrorReset();
    const TTransform inverse(OGRCreateCoordinateTransformation(&Impl->Target, &Impl->Geographic));
    double x = projected.X, y = projected.Y;
    if (!inverse || !inverse->Transform(1, &x, &y) || !std::isfinite(x) || !std::isfinite(y)) {
        CPLErrorReset();
        return std::nullopt;
    }
    return TPointD{x, y};
}

std::string TSourceReader::ProjectionWkt() const {
    const char* const options[] = {"FORMAT=WKT2_2019", "MULTILINE=NO", nullptr};
    char* wkt = nullptr;
    if (Impl->Target.exportToWkt(&wkt, options) != OGRERR_NONE || wkt == nullptr) {
        CPLFree(wkt);
        throw EMapError("Cannot write the projection as WKT: " + GdalMessage("GDAL failed"));
    }
    std::string text(wkt);
    CPLFree(wkt);
    return text;
}

void ShutDownGdal() {
    GDALDestroyDriverManager();
    OGRCleanupAll();
    OSRCleanup();
}

} // namespace mapview::make
