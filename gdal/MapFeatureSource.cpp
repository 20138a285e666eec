/*
 * Reads a map's cells as features: for each cell the points that fall in it, in output
 * coordinates. TMapFeatureSource reads the catalogue when it is made, but checks a tile's files
 * and deciphers its points only when they are needed, and keeps the tiles used last in memory.
 * TCellCursor walks the filled cells tile by tile, picks them by point count and box, and asks the
 * source for the points. The source compares the index file with the one it opened and, once that
 * differs, gives no more cells. Tiles whose points cannot be used are left out with one warning
 * each.
 */
#include "gdal/MapFeatureSource.h"

#include "storage/Errors.h"
#include "storage/MapKeySetting.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

namespace mapview::gdal {
namespace {

constexpr std::int64_t CellsPerTile = TCellId::PerTile;

// A map-unit coordinate of a filter, kept well inside 64 bits.
std::int64_t PlaneCoordinate(double value, bool up) {
    // Converting a double beyond the range of 64 bits, or a NaN, to an integer is undefined, so
    // the value is clamped first and a NaN becomes 0. An infinite filter edge becomes 1e15 or
    // -1e15.
    constexpr double Limit = 1e15;
    const double clamped = std::clamp(std::isnan(value) ? 0.0 : value, -Limit, Limit);
    return static_cast<std::int64_t>(up ? std::ceil(clamped) : std::floor(clamped));
}

TPlaneBox CellPlaneBox(const MapInfo& tile, std::int32_t column, std::int32_t row) {
    // Widened to 64 bits before multiplying and adding, so a tile near the end of the 32-bit range
    // does not overflow.
    const std::int64_t left = std::int64_t{tile.X} + std::int64_t{CellSpan} * column;
    const std::int64_t top = std::int64_t{tile.Y} + std::int64_t{CellSpan} * row;
    return {left, top, left + CellSpan, top + CellSpan};
}

bool Overlap(const TPlaneBox& a, const TPlaneBox& b) {
    // Edges count as part of both boxes: a box that ends at 10 overlaps one that starts at 10. A
    // point that lies exactly on a filter's edge is thus not lost.
    return a.Left <= b.Right && b.Left <= a.Right && a.Top <= b.Bottom && b.Top <= a.Bottom;
}

} // namespace

// An absent first box stands for nothing gathered yet, so callers can start from nullopt and need
// no first box of their own.
std::optional<TOutputBox> Union(const std::optional<TOutputBox>& a, const TOutputBox& b) {
    if (!a) {
        return b;
    }
    return TOutputBox{std::min(a->MinX, b.MinX), std::min(a->MinY, b.MinY),
                      std::max(a->MaxX, b.MaxX), std::max(a->MaxY, b.MaxY)};
}

// The walk is closed: its last vertex leads back to its first. An edge walked a second time, in
// either direction, is dropped and ends the current line. The walk A, B, C, B, D, B gives the
// lines A-B-C and B-D, and the triangle A, B, C gives A-B-C-A.
std::vector<std::vector<TOutputPoint>> DrawnLines(const std::vector<TOutputPoint>& walk) {
    using TPlace = std::pair<double, double>;
    const auto place = [](const TOutputPoint& p) { return TPlace{p.X, p.Y}; };
    std::set<std::pair<TPlace, TPlace>> walked; // each edge once, its ends in order
    std::vector<std::vector<TOutputPoint>> lines;
    bool extending = false; // the last edge was new: the next new one may go on from it
    for (std::size_t k = 0; k < walk.size(); ++k) {
        const TOutputPoint& a = walk[k];
        const TOutputPoint& b = walk[(k + 1) % walk.size()];
        const TPlace from = place(a), to = place(b);
        // A step between two vertices at the same place draws nothing and does not break the line
        // being extended.
        if (from == to) {
            continue;
        }
        // The smaller end goes first, so A to B and B to A make the same entry and the way back is
        // recognised. Places are compared exactly, without a tolerance.
        if (!walked.insert(from < to ? std::make_pair(from, to) : std::make_pair(to, from))
                 .second) {
            extending = false; // on the way back
            continue;
        }
        if (!extending || place(lines.back().back()) != from) {
            lines.push_back({a});
        }
        lines.back().push_back(b);
        extending = true;
    }
    // A walk whose vertices all lie at one place has no edges; it still gives one line of zero
    // length, so the feature is not empty.
    if (lines.empty() && !walk.empty()) {
        lines.push_back({walk.front(), walk.front()});
    }
    return lines;
}

TMapFeatureSource::TMapFeatureSource(TFileSystem& files, const TMasterKey& key,
                                     const std::string& framePath)
    : Files(files), Key(key), Cipher(std::make_unique<TQuillEncrypt>(key)) {
    // A tile's files are looked at when it is first needed: a spatial
    // filter then opens only the tiles it meets.
    Check = CheckMapCatalogue(key, files, Catalogue, /*decipherPointFiles=*/false,
                              TTileFileChecks::Later);
    // Both failures leave the constructor by a throw, so a source that exists has a readable
    // catalogue and a key without a reported problem.
    if (Check.Unreadable) {
        throw EMapError(Check.LoadError);
    }
    if (!Check.KeyProblem.empty()) {
        throw EMapError(Check.KeyProblem);
    }
    Check.Frame = ReadMapFrame(framePath, files);
    // These run parallel to Catalogue, one flag for each tile, and are indexed by the tile's place
    // in it.
    Warned.assign(Catalogue.size(), false);
    Unusable.assign(Catalogue.size(), false);
    Checked.assign(Catalogue.size(), false);
    IndexAtOpen = FileStatusAt(IndexPath, Files);
}

// Once a change is seen the answer stays false, even if the old index comes back, and Fail is
// called that one time only. Without a status from the opening there is nothing to compare with,
// and the map counts as unchanged.
bool TMapFeatureSource::IndexStillTheSame(bool lookedAtLately) {
    if (MapChanged || !IndexAtOpen) {
        return !MapChanged;
    }
    // A look costs an open and a status of the index, more than reading a
    // cell: a read of millions of cells looks once a millisecond. A rebuild
    // takes far longer than that, so the first cell read after one sees it.
    const auto now = std::chrono::steady_clock::now();
    // After a look at 0 ms, a cell read at 0.4 ms is answered without touching the file, and one
    // at 1.2 ms looks again. The clock is a steady one, so setting the system time does not
    // disturb this.
    if (lookedAtLately && now - LastLook < std::chrono::milliseconds(1)) {
        return true;
    }
    LastLook = now;
    const std::optional<TFileStatus> status = FileStatusAt(IndexPath, Files);
    // An index that can no longer be looked at counts as changed too.
    MapChanged = !status || !status->SameFileAs(*IndexAtOpen);
    if (MapChanged && Fail) {
        Fail("the map changed since it was opened (rebuilt, or its index replaced); its point "
             "files are no longer read with the key it was opened with. Open it again");
    }
    return !MapChanged;
}

TOutputPoint TMapFeatureSource::Output(double mapX, double mapY) const {
    if (!Check.Frame) {
        // Map units with Y growing north, as every GIS expects of a plane:
        // map Y grows south, and a frame-less map would show mirrored.
        return {mapX, -mapY};
    }
    return {Check.Frame->ProjectedX(mapX), Check.Frame->ProjectedY(mapY)};
}

namespace {
// Takes two opposite corners in any order. Output can turn the Y axis round: without a frame, map
// corners (0, 0) and (10, 10) become (0, 0) and (10, -10), so the map's top edge is not the
// smaller Y.
TOutputBox BoxOfCorners(const TOutputPoint& a, const TOutputPoint& b) {
    return {std::min(a.X, b.X), std::min(a.Y, b.Y), std::max(a.X, b.X), std::max(a.Y, b.Y)};
}
} // namespace

TOutputBox TMapFeatureSource::TileBox(std::size_t tile) const {
    const MapInfo& info = Catalogue[tile];
    return BoxOfCorners(Output(info.X, info.Y), Output(static_cast<double>(info.X) + TileSpan,
                                                       static_cast<double>(info.Y) + TileSpan));
}

// The part of the tile's box inside Limits, or nullopt when nothing with an area is left, as when
// the two only share an edge. The condition is written as a negation so that a NaN bound gives
// nullopt as well.
std::optional<TOutputBox> TMapFeatureSource::TileBoxWithinLimits(std::size_t tile) const {
    TOutputBox box = TileBox(tile);
    if (!Limits) {
        return box;
    }
    box = {std::max(box.MinX, Limits->MinX), std::max(box.MinY, Limits->MinY),
           std::min(box.MaxX, Limits->MaxX), std::min(box.MaxY, Limits->MaxY)};
    if (!(box.MinX < box.MaxX && box.MinY < box.MaxY)) {
        return std::nullopt;
    }
    return box;
}

TOutputBox TMapFeatureSource::CellBox(std::size_t tile, std::int32_t column,
                                      std::int32_t row) const {
    const TPlaneBox cell = CellPlaneBox(Catalogue[tile], column, row);
    return BoxOfCorners(Output(static_cast<double>(cell.Left), static_cast<double>(cell.Top)),
                        Output(static_cast<double>(cell.Right), static_cast<double>(cell.Bottom)));
}

// The inverse of Output for a box, in whole map units. Without a frame, Y from 2 to 7 becomes top
// -7 and bottom -2, since the sign change swaps the ends.
TPlaneBox TMapFeatureSource::MapBoxOf(const TOutputBox& box) const {
    double left = box.MinX, right = box.MaxX, top = -box.MaxY, bottom = -box.MinY;
    if (Check.Frame) {
        left = Check.Frame->MapX(box.MinX);
        right = Check.Frame->MapX(box.MaxX);
        top = Check.Frame->MapY(box.MaxY); // projected Y grows north, map Y south
        bottom = Check.Frame->MapY(box.MinY);
    }
    // Rounded outwards, so the whole-number box never cuts into the one asked for: 10.3 to 12.1
    // becomes 10 to 13. The filter may let in a cell just outside, but drops none that meets it.
    return {PlaneCoordinate(left, false), PlaneCoordinate(top, false), PlaneCoordinate(right, true),
            PlaneCoordinate(bottom, true)};
}

// Checks the tile's files at the first call and answers from Check.Tiles after that. Ask through
// this method rather than reading Check.Tiles directly, as an entry not yet checked does not tell
// the state of the files.
const TTileReport& TMapFeatureSource::TileReport(std::size_t tile) {
    if (!Checked[tile]) {
        TQuillEncrypt cipher(Key);
        CheckTileFiles(Check, Catalogue, tile, cipher, Files, /*decipherPointFiles=*/false,
                       Check.Tiles[tile]);
        Checked[tile] = true;
    }
    return Check.Tiles[tile];
}

// Does for the whole catalogue what TileReport does for one tile. All tiles are marked as checked
// afterwards, so later calls of TileReport do not look at the files again.
void TMapFeatureSource::CheckEveryTile() {
    if (AllChecked) {
        return;
    }
    CheckTilesFiles(Check, Catalogue, Key, Files, /*decipherPointFiles=*/false, &Checked);
    Checked.assign(Catalogue.size(), true);
    AllChecked = true;
}

// Judges by the report alone, without deciphering. If the grid asks for 100 points, a body of 100
// records or more will do and one of 99 will not; a tile that asks for none has nothing to read
// and is not usable.
bool TMapFeatureSource::PointsUsable(std::size_t tile) {
    const TTileReport& report = TileReport(tile);
    return report.PointsAsked > 0 && report.Points.State == "present" &&
           report.Points.BodySize >= PointRecordSize * report.PointsAsked;
}

void TMapFeatureSource::WarnOnce(std::size_t tile, const std::string& why) {
    if (Warned[tile]) {
        return;
    }
    // Marked whether or not Warn is set, so a receiver set later does not hear of tiles already
    // left out.
    Warned[tile] = true;
    if (Warn) {
        const TTileReport& report = TileReport(tile);
        Warn("Tile \"" + ShortenedForMessage(report.Name) + "\" (index line " +
             std::to_string(report.Line) + ") is left out: " + why);
    }
}

// Gives the tile's deciphered points, at least as many as its grid asks for, or null after a
// warning. ReadCell relies on that size when it reads records without a check of its own.
std::unique_ptr<TDecipheredStream> TMapFeatureSource::DecipherPoints(std::size_t tile) {
    const TTileReport& report = TileReport(tile);
    if (!PointsUsable(tile)) {
        if (report.Points.State != "present") {
            WarnOnce(tile,
                     "its point file is " + report.Points.State +
                         (report.Points.Error.empty() ? "" : " (" + report.Points.Error + ")"));
        } else {
            WarnOnce(tile, "its point file holds fewer points than its grid asks for");
        }
        return nullptr;
    }
    const std::int64_t needed = PointRecordSize * report.PointsAsked;
    std::unique_ptr<TDecipheredStream> points;
    // An error in one point file costs that tile only: it becomes a warning, and the read goes on
    // with the other tiles.
    try {
        bool exists = false;
        const auto path = TileFilePath(report.Name, PointFileSuffix);
        points = Cipher->DecryptFileIfExists(*path, Files, exists, needed);
    } catch (const EMapError& error) {
        WarnOnce(tile, "its point file cannot be read (" + ErrorText(error.what()) + ")");
        return nullptr;
    }
    // The report may be much older than this read, so the size is checked again on what was really
    // deciphered.
    if (!points || points->Size() < needed) {
        WarnOnce(tile, "its point file changed while it was read");
        return nullptr;
    }
    return points;
}

// Held is ordered by last use, the newest in front. The pointer returned is good only until the
// next call, which may reorder Held or drop tiles from it.
const TMapFeatureSource::THeldTile* TMapFeatureSource::LoadPoints(std::size_t tile) {
    const auto held = std::find_if(Held.begin(), Held.end(),
                                   [tile](const THeldTile& h) { return h.Tile == tile; });
    if (held != Held.end()) {
        // Brings the tile to the front and keeps the order of the others: with A, B, C held, using
        // C gives C, A, B.
        std::rotate(Held.begin(), held, held + 1);
        return &Held.front();
    }
    // A tile that failed once is not tried again, so its other cells do not each cost another read
    // of the file.
    if (Unusable[tile]) {
        return nullptr;
    }
    std::unique_ptr<TDecipheredStream> points = DecipherPoints(tile);
    // Looked at after deciphering and before the result is used: bytes read during a rebuild may
    // belong to the new map, while Catalogue describes the old one. A failure caused by the
    // rebuild is not put down to the tile either.
    if (!IndexStillTheSame()) {
        return nullptr; // rebuilt while the point file was read
    }
    if (!points) {
        Unusable[tile] = true;
        return nullptr;
    }
    // The columns' first records are worked out once for each load and kept beside the points, for
    // ReadCell to find any cell's records with.
    THeldTile loaded{tile, std::move(points), Catalogue[tile].Cells.ColumnFirstRecords()};
    Held.insert(Held.begin(), std::move(loaded));
    // The least recently used go first; the tile just read always stays.
    std::int64_t bytes = 0;
    std::size_t keep = 0;
    // Stops at the first tile that would pass either limit. If the byte limit were 100, sizes of
    // 60, 30 and 20 would keep the first two, 90 in all. The first is kept whatever its size,
    // because the caller is about to read from it.
    while (keep < Held.size() && keep < HeldTilesAtMost &&
           (keep == 0 || bytes + Held[keep].Points->Size() <= HeldBytesAtMost)) {
        bytes += Held[keep].Points->Size();
        ++keep;
    }
    Held.resize(keep);
    return &Held.front();
}

// Fills cell and returns true, or returns false for a cell outside the grid, an empty one, a
// changed map or a tile whose points cannot be used. On false, cell is left as it was.
bool TMapFeatureSource::ReadCell(std::size_t tile, std::int32_t column, std::int32_t row,
                                 TCellFeature& cell) {
    if (tile >= Catalogue.size() || column < 0 || column >= GridSize || row < 0 ||
        row >= GridSize) {
        return false;
    }
    const int count = Catalogue[tile].Cells[column][row];
    if (count == 0) {
        return false;
    }
    // Every cell read looks at the index first: a tile held from before a
    // rebuild belongs to a map that is no longer there.
    if (!IndexStillTheSame(/*lookedAtLately=*/true)) {
        // Frees the deciphered points of the old map; IndexStillTheSame stays false from here on,
        // so they could not be used again.
        Held.clear();
        return false;
    }
    const THeldTile* held = LoadPoints(tile);
    if (held == nullptr) {
        return false;
    }
    cell.Tile = tile;
    cell.Column = column;
    cell.Row = row;
    cell.Vertices.clear();
    // A cell's records lie one after another in the file; FirstRecordOf gives the place of the
    // first, counted in records, hence the multiplication to get bytes.
    const std::uint8_t* first =
        held->Points->Bytes() +
        PointRecordSize * Catalogue[tile].Cells.FirstRecordOf(column, row, held->ColumnRecords);
    // The viewer draws the cell's points in reverse file order.
    for (int k = count - 1; k >= 0; --k) {
        const TPointRecord point = DecodePointRecord(first + PointRecordSize * k);
        cell.Vertices.push_back(Output(point.X, point.Y));
    }
    return true;
}

// Both bounds are inclusive: 1 and 1 pick the cells with a single point.
TCellCursor::TCellCursor(TMapFeatureSource& source, int minCount, int maxCount)
    : Source(source), MinCount(minCount), MaxCount(maxCount) {}

// The box is turned into map units once, here, so that Next compares whole numbers for each cell.
// The walk starts again, since the place reached under the old filter means nothing under the new
// one.
void TCellCursor::SetFilter(std::optional<TOutputBox> filter) {
    Filter.reset();
    if (filter) {
        Filter = Source.MapBoxOf(*filter);
    }
    Reset();
}

void TCellCursor::Reset() {
    Tile = 0;
    Cell = 0;
}

bool TCellCursor::Matches(std::size_t tile, std::int32_t column, std::int32_t row) const {
    const MapInfo& info = Source.Tiles()[tile];
    const int count = info.Cells[column][row];
    return count >= MinCount && count <= MaxCount &&
           (!Filter || Overlap(CellPlaneBox(info, column, row), *Filter));
}

// Tile and Cell keep the place between calls, so each call goes on after the cell returned last. A
// tile that is passed over also goes through the loop's step, which sets Cell back to 0 for the
// next one.
bool TCellCursor::Next(TCellFeature& cell) {
    const TTileCatalogue& tiles = Source.Tiles();
    for (; Tile < tiles.size(); ++Tile, Cell = 0) {
        const MapInfo& info = tiles[Tile];
        if (!info.Cells.HasOwnGrid()) {
            continue;
        }
        // The renderer passes over a tile out of view without looking at
        // its cells.
        const TPlaneBox tileBox{info.X, info.Y, std::int64_t{info.X} + TileSpan,
                                std::int64_t{info.Y} + TileSpan};
        if (Filter && !Overlap(tileBox, *Filter)) {
            continue;
        }
        // Only the cells that hold points, the order the same.
        while ((Cell = info.Cells.NextFilledCell(Cell)) < CellsPerTile) {
            // Cells are numbered down one column after another: number GridSize + 2 is column 1,
            // row 2.
            const std::int32_t column = static_cast<std::int32_t>(Cell / GridSize);
            const std::int32_t row = static_cast<std::int32_t>(Cell % GridSize);
            // Moved on before the cell is tried, because the return below leaves the loop;
            // otherwise the next call would find the same cell again.
            ++Cell;
            // Matches comes first as it needs only the grid: a tile with no matching cell never
            // has its point file deciphered. A cell that cannot be read is passed over and the
            // walk goes on.
            if (Matches(Tile, column, row) && Source.ReadCell(Tile, column, row, cell)) {
                return true;
            }
        }
    }
    return false;
}

// Visits the cells within the count range in all tiles with usable points. It takes no notice of
// Filter and of the place Next has reached, so the counts and extents below are those of the whole
// map and can be asked for in the middle of a walk.
template <typename Visit> void TCellCursor::ForEachCountedCell(Visit&& visit) const {
    Source.CheckEveryTile(); // on threads, rather than one tile after another
    const TTileCatalogue& tiles = Source.Tiles();
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        if (!Source.PointsUsable(t)) {
            continue;
        }
        // Every count asked for is at least 1: the filled cells hold them.
        tiles[t].Cells.ForEachFilledCell([&](std::int32_t i, std::int32_t j, int n) {
            if (n >= MinCount && n <= MaxCount) {
                visit(t, i, j);
            }
        });
    }
}

std::int64_t TCellCursor::CountFromGrids() const {
    std::int64_t count = 0;
    ForEachCountedCell([&](std::size_t, std::int32_t, std::int32_t) { ++count; });
    return count;
}

// Made of whole cell boxes from the grids, without deciphering a point, so it can reach further
// than the points do; PointExtent gives the closer box at the cost of reading them.
std::optional<TOutputBox> TCellCursor::CellExtent() const {
    std::optional<TOutputBox> extent;
    ForEachCountedCell([&](std::size_t t, std::int32_t i, std::int32_t j) {
        extent = Union(extent, Source.CellBox(t, i, j));
    });
    return extent;
}

std::optional<TOutputBox> TCellCursor::PointExtent() const {
    std::optional<TOutputBox> extent;
    // One cell serves for all reads, as ReadCell clears its vertices before filling them.
    TCellFeature cell;
    ForEachCountedCell([&](std::size_t t, std::int32_t i, std::int32_t j) {
        if (Source.ReadCell(t, i, j, cell)) {
            for (const TOutputPoint& p : cell.Vertices) {
                // A point joins as a box of no size, and a cell that cannot be read adds nothing.
                // If no point is read at all, the result stays nullopt.
                extent = Union(extent, TOutputBox{p.X, p.Y, p.X, p.Y});
            }
        }
    });
    return extent;
}

} // namespace mapview::gdal
