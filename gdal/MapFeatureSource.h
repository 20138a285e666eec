// A map folder read as GIS features, for the GDAL driver: the catalogue's
// tiles, and the cells the viewer draws as paths (two or more points) or
// single points. Uses the viewer's own loader and cipher; point files are
// deciphered tile by tile when a feature needs them. Knows nothing of GDAL,
// so the fuzz target drives it directly.
#pragma once

#include "storage/MapCheck.h"
#include "storage/MapFrame.h"
#include "storage/TileCatalogue.h"
#include "storage/U_Quill.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mapview::gdal {

// A point or box in the output's coordinates: the map's projection when it
// has a frame file, map units (Y growing north) otherwise.
struct TOutputPoint {
    double X = 0;
    double Y = 0;
};
struct TOutputBox {
    double MinX = 0;
    double MinY = 0;
    double MaxX = 0;
    double MaxY = 0;
};

// The box holding a and b; b alone when there is no a.
std::optional<TOutputBox> Union(const std::optional<TOutputBox>& a, const TOutputBox& b);

// The lines a cell's path draws. The map stores a path as a closed walk
// (its last point joins its first) that runs along every line of a
// connected group and back, or once round a lone ring. Walked in order, an
// edge met the second time is the way back along a line already drawn: the
// lines are the runs of edges met the first time, each vertex once, so a
// line out and back comes out as the line and a ring as the closed ring.
// Edges of no length draw nothing; a walk of one place gives its two points.
std::vector<std::vector<TOutputPoint>> DrawnLines(const std::vector<TOutputPoint>& walk);

// One cell drawn by the viewer, with its vertices in the order the viewer
// draws them (the point file's order reversed).
struct TCellFeature {
    std::size_t Tile = 0; // catalogue index
    std::int32_t Column = 0;
    std::int32_t Row = 0;
    std::vector<TOutputPoint> Vertices;
};

class TMapFeatureSource {
public:
    // Reads the map whose folder files sees as its working directory, under
    // key: the catalogue as the viewer loads it, checked as mapcheck checks
    // it (point files by their size only: none is deciphered yet), and the
    // frame file if there is one. Throws EMapError when the index cannot be
    // read at all, the key does not fit the map, or the frame file is there
    // but does not read; a load that ends early keeps the tiles before the
    // error (see Report().LoadError). Holds files by reference.
    // framePath names the frame file in files (and in messages).
    TMapFeatureSource(TFileSystem& files, const TMasterKey& key,
                      const std::string& framePath = FrameFileName);

    // The load's outcome; its tile reports are complete only through
    // TileReport.
    const TMapReport& Report() const { return Check; }
    const TTileCatalogue& Tiles() const { return Catalogue; }
    const std::optional<TMapFrame>& Frame() const { return Check.Frame; }

    TOutputPoint Output(double mapX, double mapY) const;
    TOutputBox TileBox(std::size_t tile) const;
    // The tile's square within the projection's area of use (SetLimits);
    // nothing when it lies wholly outside.
    std::optional<TOutputBox> TileBoxWithinLimits(std::size_t tile) const;
    // The box, in output coordinates, beyond which the projection means
    // nothing (its area of use): tile squares are cut to it, since a GIS
    // carrying them into another system would fail or draw nonsense there.
    void SetLimits(const TOutputBox& limits) { Limits = limits; }
    TOutputBox CellBox(std::size_t tile, std::int32_t column, std::int32_t row) const;
    // The map-unit box covering an output box.
    TPlaneBox MapBoxOf(const TOutputBox& box) const;

    // Whether a tile's point file can give its cells: present, and at least
    // as long as its grid asks.
    bool PointsUsable(std::size_t tile);

    // A tile's report, its files looked at when it is first asked for.
    const TTileReport& TileReport(std::size_t tile);
    // Looks at every tile's files not looked at yet, on threads: for what
    // needs the whole map (a count, an extent).
    void CheckEveryTile();
    bool EveryTileChecked() const { return AllChecked; }

    // The cell's feature: false when the cell is empty or its tile's points
    // cannot be read (a warning says why, once per tile), or when the map
    // changed on disk since it was opened (see Changed).
    bool ReadCell(std::size_t tile, std::int32_t column, std::int32_t row, TCellFeature& cell);

    // Whether the map's index is no longer the file that was opened (a
    // rebuild replaces it, and with it the key): from then on no cell is
    // read, neither from a point file (the key held would turn it into
    // noise) nor from one held from before (that map is gone).
    bool Changed() const { return MapChanged; }

    // Told of each damaged tile once, with a message that names the tile.
    std::function<void(const std::string&)> Warn;
    // Told once when the map is found changed.
    std::function<void(const std::string&)> Fail;

    // Deciphered point files held for reuse: random reads that go back and
    // forth between a few tiles decipher each once.
    static constexpr std::size_t HeldTilesAtMost = 4;
    static constexpr std::int64_t HeldBytesAtMost = std::int64_t{256} << 20;

private:
    struct THeldTile {
        std::size_t Tile = 0;
        std::unique_ptr<TDecipheredStream> Points;
        std::vector<std::int64_t> ColumnRecords; // where each filled column's records start
    };

    const THeldTile* LoadPoints(std::size_t tile);
    std::unique_ptr<TDecipheredStream> DecipherPoints(std::size_t tile);
    void WarnOnce(std::size_t tile, const std::string& message);
    // Whether the index is still the file opened; with lookedAtLately,
    // taken as so when it was looked at less than a millisecond ago.
    bool IndexStillTheSame(bool lookedAtLately = false);

    TFileSystem& Files;
    TMasterKey Key;
    std::optional<TOutputBox> Limits;
    TTileCatalogue Catalogue;
    TMapReport Check;
    std::unique_ptr<TQuillEncrypt> Cipher;
    std::optional<TFileStatus> IndexAtOpen;
    bool MapChanged = false;
    std::chrono::steady_clock::time_point LastLook{};
    std::vector<THeldTile> Held; // the most recently used first
    std::vector<bool> Unusable;  // tiles left out, each told once
    std::vector<bool> Warned;
    std::vector<bool> Checked; // tiles whose files were looked at
    bool AllChecked = false;
};

// Walks the cells of a map in file order (tile by tile, column by column,
// row by row), those with a point count in [MinCount, MaxCount] whose cell
// overlaps the filter box, as the renderer culls cells.
class TCellCursor {
public:
    TCellCursor(TMapFeatureSource& source, int minCount, int maxCount);

    void SetFilter(std::optional<TOutputBox> filter);
    void Reset();
    // The next cell's feature; false at the end.
    bool Next(TCellFeature& cell);
    // Cells that match, from the grids alone (no filter applied).
    std::int64_t CountFromGrids() const;
    // The box of their cells, from the grids alone.
    std::optional<TOutputBox> CellExtent() const;
    // The exact box of the points of those cells, as reading them gives it
    // (a tile left out is left out here too), without making a feature of
    // each: the extent a full read would find, at the cost of deciphering.
    std::optional<TOutputBox> PointExtent() const;

    bool Matches(std::size_t tile, std::int32_t column, std::int32_t row) const;

private:
    // Calls visit(tile, column, row) for every cell whose count matches, in
    // the tiles whose points can be read; from the grids alone.
    template <typename Visit> void ForEachCountedCell(Visit&& visit) const;

    TMapFeatureSource& Source;
    int MinCount;
    int MaxCount;
    std::optional<TPlaneBox> Filter; // in map units
    std::size_t Tile = 0;
    std::int64_t Cell = 0; // column * GridSize + row
};

} // namespace mapview::gdal
