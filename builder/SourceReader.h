// Reads vector GIS data through GDAL/OGR and projects it into the map's
// planar projection. Polygons become their outlines: the map draws coasts
// and borders as lines.
#pragma once

#include "builder/CellBuilder.h"
#include "builder/GeometrySink.h"
#include "builder/Geos.h"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mapview::make {

struct TSourceOptions {
    std::string InputCrs = "EPSG:4326"; // for layers that name no coordinate system
    std::string Projection = "EPSG:3857";
    std::string Where; // an attribute filter in OGR SQL for every layer read; empty: none
};

// One input: anything GDAL opens, and the layers to read of it.
struct TInput {
    std::string Path;
    std::vector<std::string> Layers;        // empty: every layer
    std::vector<std::string> OpenOptions{}; // GDAL's, NAME=VALUE, as ogr2ogr's -oo

    // A piece of an input, as TSourceReader::Pieces makes them: what GDAL
    // opens instead of Path (a byte range of it), with the one driver that
    // reads it, and the run of features read by their ids.
    std::string PieceOpen{};   // empty: Path itself
    std::string PieceDriver{}; // with PieceOpen
    std::uint64_t FirstFeature = 0;
    std::uint64_t FeatureCount = std::numeric_limits<std::uint64_t>::max(); // all
    std::uint64_t PieceBytes = 0; // of the file, where known: what reading it costs
    // A range of feature ids, FirstId up to EndId, read in id order with an
    // attribute filter (a GeoPackage's ids are its table's row ids).
    bool IdRange = false;
    std::int64_t FirstId = 0;
    std::int64_t EndId = 0;
};

// The sink of a read, and what the read counted.
struct TReadTarget {
    TGeometrySink* Sink = nullptr; // set before a read
    std::size_t Features = 0;
    std::size_t PointFeatures = 0;   // points handed over (members of multi-points each)
    std::size_t ClippedFeatures = 0; // reaching outside the projection's area of use
    std::size_t DroppedEdges = 0;    // along or across the 180th meridian, or along a pole
    std::map<std::string, std::size_t> LeftOut; // geometries the map cannot draw, by type name
};

class TSourceReader {
public:
    // Throws EMapError when a coordinate system text is not understood, or
    // when the projection is not planar (a geographic or geocentric system,
    // whose units are degrees or whose space has three dimensions).
    explicit TSourceReader(const TSourceOptions& options);
    // A reader of model's options for another thread, its coordinate systems
    // copied from model's instead of looked up again: a lookup in PROJ's
    // database takes milliseconds, and the threads of a build that look up
    // at once wait on each other there. Safe from several threads at once
    // while model itself reads nothing.
    static std::unique_ptr<TSourceReader> CopyOf(const TSourceReader& model);
    ~TSourceReader();
    TSourceReader(const TSourceReader&) = delete;
    TSourceReader& operator=(const TSourceReader&) = delete;

    // Hands every geometry of the input at path to data's sink, as it reads.
    // path is anything GDAL opens: a file or folder, a virtual path
    // (/vsizip/..., /vsicurl/...) or a connection string (PG:..., GPKG:...).
    // Throws EMapError with a one-line message when the input cannot be
    // opened or read, is a FIFO or device (which could block forever), a
    // named layer is missing, a coordinate is not a finite number, or a
    // geometry cannot be projected.
    //
    // Lines in geographic data lose their pieces along and across the 180th
    // meridian and at the poles: that is where the data was cut to fit the
    // globe, not coastline; each such edge is counted. Geometry is clipped to the projection's area
    // of use (Web Mercator stops at about 85 degrees of latitude), and each feature that lost
    // something to that clip is counted.
    //
    // Throws EMapError as well when Where is not a filter the layer takes.
    void Read(const TInput& input, TReadTarget& data, const TProgressFn& progress = {});

    // Throws EMapError for the first of inputs that is a path of the file
    // system and is not there, as Read would, before any is read: a missing
    // last input is told at once, not after the others are read. When an
    // earlier input has a layer of that name (an ogr2ogr habit: "mapmake
    // data.gpkg roads out"), the message says how --layer reads it.
    void RequireInputs(const std::vector<TInput>& inputs);

    // The box in the projection of every layer Read would read from the
    // input at path, from the extents GDAL reports, clipped to the
    // projection's area of use; nothing when no layer has one that can be
    // projected. Throws as Read does when the input cannot be opened.
    std::optional<TRectD> Extent(const TInput& input);

    // The north-west corner of the inputs as their headers give it, without
    // reading them: when every input's format keeps the exact extent of its
    // features in its header (FlatGeobuf, shapefiles) and every layer is in
    // the projection already, so that Read hands coordinates over as they
    // are. It is then the corner of what Read hands over, unless Read leaves
    // the outermost features out (a line of one point, a kind of geometry
    // the map cannot draw). Nothing otherwise, and with a --where filter.
    std::optional<TPointD> HeaderNorthWest(const std::vector<TInput>& inputs);

    // The input as at most count pieces that together hand over the same
    // geometry in the same order, each read on its own (by another reader,
    // on another thread) when read in order: runs of features by id, for a
    // FlatGeobuf with its index and a shapefile with its .shx (and no
    // record marked deleted), ranges of feature ids, for a GeoPackage of
    // one layer, or runs of whole records, for a file of GeoJSON text
    // sequences. The input alone (one piece) for any other
    // source, and with a --where filter. Up to threads threads check the
    // input's layout. Throws as Read does when the input cannot be opened.
    std::vector<TInput> Pieces(const TInput& input, std::size_t count, std::size_t threads = 1);

    // The projection of a longitude and latitude (WGS 84, degrees). Throws
    // EMapError when it has none.
    TPointD Project(double longitude, double latitude) const;

    // The longitude and latitude (WGS 84, degrees) of a projected point;
    // nothing when it has none.
    std::optional<TPointD> Unproject(const TPointD& projected) const;

    // The projection as WKT (WKT2:2019) on one line.
    std::string ProjectionWkt() const;

private:
    TSourceReader();

    struct TImpl;
    std::unique_ptr<TImpl> Impl;
};

// Releases what GDAL holds for the process, so leak checkers stay quiet.
void ShutDownGdal();

} // namespace mapview::make
