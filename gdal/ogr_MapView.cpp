// The GDAL/OGR driver "MapView": reads a mapview map folder (a folder holding
// map/whole) as three vector layers, so that ogrinfo, ogr2ogr, QGIS and
// every other GDAL client can read our maps.
//
//   paths   one closed line string per cell that holds two or more points:
//           the path the viewer draws, vertex for vertex. It is a line and
//           not a polygon because mapmake draws lines as paths that run out
//           and back and enclose nothing; as polygons they would be invalid
//           (they touch themselves everywhere), and filled they would hide
//           what lies under them.
//   points  one point per cell that holds exactly one point.
//   tiles   one polygon per catalogue record: the tile's square, with its
//           name, index line and the state of its grid and point files as
//           mapcheck reports them.
//
// With the frame file that mapmake writes (mapframe.txt), coordinates are in
// the map's projection and the layers carry its coordinate system; without
// it they are plain map units (Y growing north) and carry none.
//
// The key comes from the folder's mapview.ini, or from the settings file
// named by the open option KEY_FILE. It is never shown, logged or put into
// metadata. A damaged tile gives a warning and is left out; nothing here
// ends the process.
#include "gdal/MapFeatureSource.h"

#include "storage/Errors.h"
#include "storage/MapFormat.h"
#include "storage/MapKeySetting.h"

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace mapview::gdal {
namespace {

constexpr const char* DriverName = "MapView";

enum class TLayerKind { Tiles, Paths, Points };

// Runs body; a failure becomes a GDAL error instead of leaving through C
// code, and the call returns fallback.
template <typename T, typename F> T Guarded(T fallback, F&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        CPLError(CE_Failure, CPLE_OutOfMemory, "MapView: out of memory");
    } catch (const std::exception& error) {
        CPLError(CE_Failure, CPLE_AppDefined, "MapView: %s", ErrorText(error.what()).c_str());
    }
    return fallback;
}

// The projection's area of use as a box in its own coordinates; nothing
// when it has none, or one across the antimeridian.
std::optional<TOutputBox> AreaOfUse(const OGRSpatialReference& srs) {
    double west = 0, south = 0, east = 0, north = 0;
    if (!srs.GetAreaOfUse(&west, &south, &east, &north, nullptr) || !(west < east) ||
        !(south < north)) {
        return std::nullopt;
    }
    OGRSpatialReference degrees;
    degrees.SetWellKnownGeogCS("WGS84");
    degrees.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    const std::unique_ptr<OGRCoordinateTransformation> toMap(
        OGRCreateCoordinateTransformation(&degrees, &srs));
    TOutputBox box;
    if (!toMap ||
        !toMap->TransformBounds(west, south, east, north, &box.MinX, &box.MinY, &box.MaxX,
                                &box.MaxY, 21) ||
        !std::isfinite(box.MinX) || !std::isfinite(box.MaxX) || !std::isfinite(box.MinY) ||
        !std::isfinite(box.MaxY)) {
        CPLErrorReset();
        return std::nullopt;
    }
    return box;
}

OGRPolygon* BoxPolygon(const TOutputBox& box) {
    auto* ring = new OGRLinearRing();
    ring->addPoint(box.MinX, box.MinY);
    ring->addPoint(box.MinX, box.MaxY);
    ring->addPoint(box.MaxX, box.MaxY);
    ring->addPoint(box.MaxX, box.MinY);
    ring->addPoint(box.MinX, box.MinY);
    auto* polygon = new OGRPolygon();
    polygon->addRingDirectly(ring);
    return polygon;
}

class OGRMapViewLayer final : public OGRLayer {
public:
    // walks: paths as the closed walks the map stores, not as the lines they
    // draw.
    OGRMapViewLayer(TMapFeatureSource& source, TLayerKind kind, OGRSpatialReference* srs,
                    bool walks)
        : Source(source), Kind(kind), Walks(walks),
          Cursor(source, kind == TLayerKind::Paths ? 2 : 1, kind == TLayerKind::Paths ? 255 : 1) {
        const char* name = kind == TLayerKind::Tiles   ? "tiles"
                           : kind == TLayerKind::Paths ? "paths"
                                                       : "points";
        Definition = new OGRFeatureDefn(name);
        Definition->Reference();
        Definition->SetGeomType(kind == TLayerKind::Tiles ? wkbPolygon
                                : kind == TLayerKind::Paths
                                    ? (walks ? wkbLineString : wkbMultiLineString)
                                    : wkbPoint);
        Definition->GetGeomFieldDefn(0)->SetSpatialRef(srs);
        SetDescription(name);
        if (kind == TLayerKind::Tiles) {
            AddField("name", OFTString);
            // The name's bytes, where "name" had to escape some of them to
            // be valid UTF-8 (as mapcheck shows names): they name files.
            AddField("name_bytes", OFTBinary);
            AddField("line", OFTInteger64);
            AddField("x", OFTInteger);
            AddField("y", OFTInteger);
            AddField("grid", OFTString);
            AddField("grid_bytes", OFTInteger64);
            AddField("point_file", OFTString);
            AddField("point_bytes", OFTInteger64);
            AddField("points_asked", OFTInteger64);
            AddField("point_body", OFTString);
            AddField("problem", OFTInteger, OFSTBoolean);
        } else {
            AddField("tile", OFTInteger64);
            AddField("column", OFTInteger);
            AddField("row", OFTInteger);
            if (kind == TLayerKind::Paths) {
                AddField("points", OFTInteger);
            }
        }
    }
    ~OGRMapViewLayer() override { Definition->Release(); }

    OGRFeatureDefn* GetLayerDefn() override { return Definition; }

    void ResetReading() override {
        NextTile = 0;
        Cursor.Reset();
    }

    void SetSpatialFilter(OGRGeometry* geometry) override {
        if (InstallFilter(geometry)) {
            ResetReading();
        }
        Cursor.SetFilter(m_poFilterGeom ? std::optional<TOutputBox>(FilterBox()) : std::nullopt);
    }
    void SetSpatialFilter(int field, OGRGeometry* geometry) override {
        OGRLayer::SetSpatialFilter(field, geometry);
    }

    OGRFeature* GetNextFeature() override {
        return Guarded<OGRFeature*>(nullptr, [&]() -> OGRFeature* {
            for (;;) {
                std::unique_ptr<OGRFeature> feature(NextUnfiltered());
                if (!feature) {
                    return nullptr;
                }
                if ((m_poFilterGeom == nullptr || FilterGeometry(feature->GetGeometryRef())) &&
                    (m_poAttrQuery == nullptr || m_poAttrQuery->Evaluate(feature.get()))) {
                    return feature.release();
                }
            }
        });
    }

    OGRFeature* GetFeature(GIntBig id) override {
        return Guarded<OGRFeature*>(nullptr, [&]() -> OGRFeature* {
            if (id < 0) {
                return nullptr;
            }
            if (Kind == TLayerKind::Tiles) {
                return id < static_cast<GIntBig>(Source.Tiles().size())
                           ? TileFeature(static_cast<std::size_t>(id))
                           : nullptr;
            }
            const TCellId place = TCellId::FromNumber(id);
            TCellFeature cell;
            if (place.Tile >= Source.Tiles().size() ||
                !Source.Tiles()[place.Tile].Cells.HasOwnGrid()) {
                return nullptr;
            }
            const int count = Source.Tiles()[place.Tile].Cells[place.Column][place.Row];
            if ((Kind == TLayerKind::Paths ? count < 2 : count != 1) ||
                !Source.ReadCell(place.Tile, place.Column, place.Row, cell)) {
                return nullptr;
            }
            return CellFeature(cell);
        });
    }

    GIntBig GetFeatureCount(int force) override {
        if (m_poFilterGeom != nullptr || m_poAttrQuery != nullptr) {
            return OGRLayer::GetFeatureCount(force);
        }
        if (Kind == TLayerKind::Tiles) {
            return static_cast<GIntBig>(Source.Tiles().size());
        }
        // The grids give the count, but only of tiles whose point files can
        // give their cells: until every tile's files were looked at, an
        // unforced count is unknown, as in GDAL's drivers where counting
        // means reading.
        if (!force && !Source.EveryTileChecked()) {
            return -1;
        }
        return Guarded<GIntBig>(-1, [&]() -> GIntBig { return Cursor.CountFromGrids(); });
    }

    OGRErr GetExtent(OGREnvelope* extent, int force) override {
        return Guarded<OGRErr>(OGRERR_FAILURE, [&]() -> OGRErr {
            std::optional<TOutputBox> box;
            if (Kind == TLayerKind::Tiles) {
                for (std::size_t t = 0; t < Source.Tiles().size(); ++t) {
                    if (const std::optional<TOutputBox> square = Source.TileBoxWithinLimits(t)) {
                        box = mapview::gdal::Union(box, *square); // not OGRLayer::Union
                    }
                }
            } else if (force && m_poAttrQuery != nullptr) {
                return OGRLayer::GetExtent(extent, force); // of the features that pass
            } else if (force) {
                // Points may lie outside their cells: the exact extent needs
                // them all, read straight from the point files.
                box = Cursor.PointExtent();
            } else {
                box = Cursor.CellExtent();
            }
            if (!box) {
                return OGRERR_FAILURE;
            }
            extent->MinX = box->MinX;
            extent->MinY = box->MinY;
            extent->MaxX = box->MaxX;
            extent->MaxY = box->MaxY;
            return OGRERR_NONE;
        });
    }
    OGRErr GetExtent(int field, OGREnvelope* extent, int force) override {
        return field == 0 ? GetExtent(extent, force) : OGRLayer::GetExtent(field, extent, force);
    }

    int TestCapability(const char* capability) override {
        if (EQUAL(capability, OLCRandomRead) || EQUAL(capability, OLCFastSpatialFilter) ||
            EQUAL(capability, OLCStringsAsUTF8)) {
            return TRUE;
        }
        if (EQUAL(capability, OLCFastFeatureCount)) {
            return m_poFilterGeom == nullptr && m_poAttrQuery == nullptr &&
                   (Kind == TLayerKind::Tiles || Source.EveryTileChecked());
        }
        if (EQUAL(capability, OLCFastGetExtent)) {
            return Kind == TLayerKind::Tiles;
        }
        return FALSE;
    }

private:
    void AddField(const char* name, OGRFieldType type, OGRFieldSubType subType = OFSTNone) {
        OGRFieldDefn field(name, type);
        field.SetSubType(subType);
        Definition->AddFieldDefn(&field);
    }

    TOutputBox FilterBox() const {
        return {m_sFilterEnvelope.MinX, m_sFilterEnvelope.MinY, m_sFilterEnvelope.MaxX,
                m_sFilterEnvelope.MaxY};
    }

    OGRFeature* NextUnfiltered() {
        if (Kind == TLayerKind::Tiles) {
            while (NextTile < Source.Tiles().size()) {
                const std::size_t tile = NextTile++;
                const std::optional<TOutputBox> box = Source.TileBoxWithinLimits(tile);
                if (m_poFilterGeom == nullptr ||
                    (box && box->MinX <= m_sFilterEnvelope.MaxX &&
                     m_sFilterEnvelope.MinX <= box->MaxX && box->MinY <= m_sFilterEnvelope.MaxY &&
                     m_sFilterEnvelope.MinY <= box->MaxY)) {
                    return TileFeature(tile);
                }
            }
            return nullptr;
        }
        TCellFeature cell;
        return Cursor.Next(cell) ? CellFeature(cell) : nullptr;
    }

    OGRFeature* TileFeature(std::size_t tile) {
        const TTileReport& report = Source.TileReport(tile);
        auto feature = std::make_unique<OGRFeature>(Definition);
        feature->SetFID(static_cast<GIntBig>(tile));
        const std::string name = EscapedText(report.Name);
        feature->SetField("name", name.c_str());
        if (name != report.Name) {
            feature->SetField(feature->GetFieldIndex("name_bytes"),
                              static_cast<int>(report.Name.size()),
                              reinterpret_cast<const GByte*>(report.Name.data()));
        }
        feature->SetField("line", static_cast<GIntBig>(report.Line));
        feature->SetField("x", report.X);
        feature->SetField("y", report.Y);
        feature->SetField("grid", report.Grid.State.c_str());
        if (report.Grid.BodySize >= 0) {
            feature->SetField("grid_bytes", static_cast<GIntBig>(report.Grid.BodySize));
        }
        feature->SetField("point_file", report.Points.State.c_str());
        if (report.Points.BodySize >= 0) {
            feature->SetField("point_bytes", static_cast<GIntBig>(report.Points.BodySize));
        }
        feature->SetField("points_asked", static_cast<GIntBig>(report.PointsAsked));
        if (!report.PointBody.empty()) {
            feature->SetField("point_body", report.PointBody.c_str());
        }
        feature->SetField("problem", report.Problem ? 1 : 0);
        // Outside the projection's area of use a tile has no geometry.
        if (const std::optional<TOutputBox> box = Source.TileBoxWithinLimits(tile)) {
            OGRPolygon* polygon = BoxPolygon(*box);
            polygon->assignSpatialReference(Definition->GetGeomFieldDefn(0)->GetSpatialRef());
            feature->SetGeometryDirectly(polygon);
        }
        return feature.release();
    }

    OGRFeature* CellFeature(const TCellFeature& cell) {
        auto feature = std::make_unique<OGRFeature>(Definition);
        feature->SetFID(TCellId{cell.Tile, cell.Column, cell.Row}.Number());
        feature->SetField("tile", static_cast<GIntBig>(cell.Tile));
        feature->SetField("column", cell.Column);
        feature->SetField("row", cell.Row);
        OGRGeometry* geometry = nullptr;
        if (Kind == TLayerKind::Points) {
            geometry = new OGRPoint(cell.Vertices[0].X, cell.Vertices[0].Y);
        } else if (Walks) {
            feature->SetField("points", static_cast<int>(cell.Vertices.size()));
            auto* line = new OGRLineString();
            line->setNumPoints(static_cast<int>(cell.Vertices.size()) + 1, FALSE);
            for (std::size_t k = 0; k <= cell.Vertices.size(); ++k) {
                const TOutputPoint& p = cell.Vertices[k % cell.Vertices.size()];
                line->setPoint(static_cast<int>(k), p.X, p.Y);
            }
            geometry = line;
        } else {
            feature->SetField("points", static_cast<int>(cell.Vertices.size()));
            auto* lines = new OGRMultiLineString();
            for (const std::vector<TOutputPoint>& drawn : DrawnLines(cell.Vertices)) {
                auto* line = new OGRLineString();
                line->setNumPoints(static_cast<int>(drawn.size()), FALSE);
                for (std::size_t k = 0; k < drawn.size(); ++k) {
                    line->setPoint(static_cast<int>(k), drawn[k].X, drawn[k].Y);
                }
                lines->addGeometryDirectly(line);
            }
            geometry = lines;
        }
        geometry->assignSpatialReference(Definition->GetGeomFieldDefn(0)->GetSpatialRef());
        feature->SetGeometryDirectly(geometry);
        return feature.release();
    }

    TMapFeatureSource& Source;
    TLayerKind Kind;
    bool Walks;
    OGRFeatureDefn* Definition = nullptr;
    std::size_t NextTile = 0;
    TCellCursor Cursor;
};

class OGRMapViewDataset final : public GDALDataset {
public:
    // The open options WALKS and TILES: paths as the stored walks, and the
    // tiles layer among those listed.
    struct TChoices {
        bool Walks = false;
        bool ListTiles = false;
    };

    OGRMapViewDataset(const std::string& folder, const TMasterKey& key, TChoices choices)
        : Files(folder, SystemFileSystem()), Source(Files, key, Files.Resolve(FrameFileName)),
          ListTiles(choices.ListTiles) {
        Source.Warn = [](const std::string& message) {
            CPLError(CE_Warning, CPLE_AppDefined, "MapView: %s", message.c_str());
        };
        Source.Fail = [folder](const std::string& message) {
            CPLError(CE_Failure, CPLE_AppDefined, "MapView: %s: %s", MessagePath(folder).c_str(),
                     message.c_str());
        };
        if (!Source.Report().LoadError.empty()) {
            CPLError(CE_Warning, CPLE_AppDefined,
                     "MapView: the index could not be read to its end; the tiles before the "
                     "error are read (%s)",
                     Source.Report().LoadError.c_str());
        }
        OGRSpatialReference* srs = nullptr;
        if (Source.Frame()) {
            srs = new OGRSpatialReference();
            if (srs->importFromWkt(Source.Frame()->Projection.c_str()) != OGRERR_NONE) {
                srs->Release();
                throw EMapError(std::string("The projection in ") + FrameFileName +
                                " is not one GDAL knows");
            }
            srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
            if (const std::optional<TOutputBox> limits = AreaOfUse(*srs)) {
                Source.SetLimits(*limits);
            }
        }
        // Paths and points first: QGIS adds a folder's layers in this order,
        // the first on top. The tiles come last and are listed only when
        // asked for: QGIS fills their squares over the whole map.
        for (TLayerKind kind : {TLayerKind::Paths, TLayerKind::Points, TLayerKind::Tiles}) {
            Layers.push_back(std::make_unique<OGRMapViewLayer>(Source, kind, srs, choices.Walks));
        }
        if (srs != nullptr) {
            srs->Release();
        }
    }

    int GetLayerCount() override { return static_cast<int>(Layers.size()) - (ListTiles ? 0 : 1); }
    OGRLayer* GetLayer(int index) override {
        return index >= 0 && index < GetLayerCount() ? Layers[index].get() : nullptr;
    }
    // Unlisted, the tiles layer is still there by its name (ogrinfo FOLDER
    // tiles), as GDAL's drivers keep such tables.
    OGRLayer* GetLayerByName(const char* name) override {
        for (const auto& layer : Layers) {
            if (EQUAL(layer->GetName(), name)) {
                return layer.get();
            }
        }
        return nullptr;
    }
    int TestCapability(const char*) override { return FALSE; }

private:
    TFolderFileSystem Files;
    TMapFeatureSource Source;
    bool ListTiles;
    std::vector<std::unique_ptr<OGRMapViewLayer>> Layers;
};

std::string IndexPathIn(const char* folder) {
    return std::string(
        CPLFormFilename(CPLFormFilename(folder, MapFolder, nullptr), IndexFileName, nullptr));
}

// A map folder is a local folder holding the index map/whole as a regular
// file. GDAL's virtual file systems are not ours to read.
int Identify(GDALOpenInfo* info) {
    if (!info->bIsDirectory || STARTS_WITH(info->pszFilename, "/vsi")) {
        return FALSE;
    }
    VSIStatBufL status;
    return VSIStatL(IndexPathIn(info->pszFilename).c_str(), &status) == 0 &&
           VSI_ISREG(status.st_mode);
}

GDALDataset* Open(GDALOpenInfo* info) {
    if ((info->nOpenFlags & GDAL_OF_VECTOR) == 0 || !Identify(info)) {
        return nullptr;
    }
    if (info->eAccess == GA_Update) {
        CPLError(CE_Failure, CPLE_NotSupported, "MapView: map folders are read-only");
        return nullptr;
    }
    return Guarded<GDALDataset*>(nullptr, [&]() -> GDALDataset* {
        // Absolute, so that a caller changing its working folder later does
        // not take the map's files away from an open dataset.
        const std::string folder = AbsolutePathOf(info->pszFilename);
        const char* keyFile = CSLFetchNameValue(info->papszOpenOptions, "KEY_FILE");
        TMasterKey key{};
        if (keyFile != nullptr) {
            const std::string path = AbsolutePathOf(keyFile);
            const std::optional<TMasterKey> found = FindMasterKeySetting(path);
            if (!found) {
                throw EMapError("Settings file \"" + MessagePath(path) +
                                "\" has no entry MasterKey in section [map]");
            }
            key = *found;
        } else {
            // By its full path, which messages then name.
            TFolderFileSystem files(folder, SystemFileSystem());
            key = ReadMasterKeySetting(files.Resolve(SettingsFileName), files);
        }
        OGRMapViewDataset::TChoices choices;
        choices.Walks = CPLFetchBool(info->papszOpenOptions, "WALKS", false);
        choices.ListTiles = CPLFetchBool(info->papszOpenOptions, "TILES", false);
        auto dataset = std::make_unique<OGRMapViewDataset>(folder, key, choices);
        dataset->SetDescription(info->pszFilename);
        return dataset.release();
    });
}

} // namespace
} // namespace mapview::gdal

// GDAL calls this when it loads the plugin ogr_MapView.so.
extern "C" __attribute__((visibility("default"))) void RegisterOGRMapView() {
    if (!GDAL_CHECK_VERSION("MapView") || GDALGetDriverByName(mapview::gdal::DriverName)) {
        return;
    }
    auto* driver = new GDALDriver();
    driver->SetDescription(mapview::gdal::DriverName);
    driver->SetMetadataItem(GDAL_DCAP_VECTOR, "YES");
    driver->SetMetadataItem(GDAL_DMD_LONGNAME, "mapview map folder (read-only)");
    driver->SetMetadataItem(GDAL_DMD_OPENOPTIONLIST,
                            "<OpenOptionList>"
                            "  <Option name='KEY_FILE' type='string' description='Settings file "
                            "holding the map key (MasterKey in section [map]); default: the "
                            "folder&apos;s mapview.ini'/>"
                            "  <Option name='WALKS' type='boolean' default='NO' "
                            "description='Paths as the closed walks the map stores (out along "
                            "each line and back), instead of the lines they draw'/>"
                            "  <Option name='TILES' type='boolean' default='NO' "
                            "description='List the tiles layer (the tile squares) among the "
                            "layers; it is always there by its name'/>"
                            "</OpenOptionList>");
    driver->pfnIdentify = mapview::gdal::Identify;
    driver->pfnOpen = mapview::gdal::Open;
    GetGDALDriverManager()->RegisterDriver(driver);
}
