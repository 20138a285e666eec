// The renderer's walk over a tile: which of its cells a view shows and
// which pixels their points fall on, and the reach of a tile in the image.
// Every drawing thread walks tiles with it; it holds no state of its own.
// What runs for every cell is inline here; what runs once a tile is in
// CellWalk.cpp.
#pragma once

#include "storage/CellCounts.h"
#include "storage/Int32.h"
#include "storage/MapFormat.h"
#include "view/MapView.h"

#include <QPoint>
#include <QRect>

#include <algorithm>
#include <cstdint>

namespace mapview {

// The tile's points: held ones are counted already; otherwise its grid's
// counts are added up.
std::int64_t HeldOrCountedPoints(const MapInfo& tile);

// The pixels along one axis of the points from before to after (offsets
// from the tile's edge at map); false when the distance from the origin
// wraps on the way.
bool AxisReach(std::int32_t map, std::int32_t before, std::int32_t after, std::int32_t origin,
               std::int32_t scale, std::int32_t& first, std::int32_t& last);

// The part of the image a tile's points can reach, an outline's pixel to
// spare; the whole image when that is not known (points held wide, a scale
// that is not positive, distances that wrap). Empty for a tile without
// points.
QRect TileReach(const TViewport& view, const MapInfo& tile, const TTilePoints& points);

TRect TileRect(const MapInfo& tile);

// The pixels every point in box (offsets from a cell's corner, whose
// column and row are column and row) falls on, when they are one pixel, or
// two neighbours in a row or a column, into pixels; their number, or 0 when
// the box does not tell.
inline int FewPixelsOfBox(const TNearPixels& column, const TNearPixels& row,
                          const TTilePoints::TOffsetBox& box, QPoint* pixels) {
    std::int32_t left, right, top, bottom;
    if (!column.PixelAt(box.MinX, left) || !column.PixelAt(box.MaxX, right) ||
        !row.PixelAt(box.MinY, top) || !row.PixelAt(box.MaxY, bottom)) {
        return 0;
    }
    const int wide = right - left;
    const int high = bottom - top;
    // In a 2 x 2 box which corners are hit takes the points themselves.
    if (wide > 1 || high > 1 || wide + high == 2) {
        return 0;
    }
    // The points at the box's ends hit its end pixels.
    pixels[0] = QPoint(left, top);
    pixels[1] = QPoint(right, bottom);
    return wide + high == 0 ? 1 : 2;
}

enum class TViewShare { None, Some, All };

// How many of the points in box (offsets from the cell's corner cellX,
// cellY) lie inside the view: none, all, or some (also when the box wraps
// around the plane and cannot tell).
inline TViewShare ShareInView(const TViewport& view, std::int32_t cellX, std::int32_t cellY,
                              const TTilePoints::TOffsetBox& box) {
    const std::int32_t left = WrapAdd(cellX, box.MinX);
    const std::int32_t right = WrapAdd(cellX, box.MaxX);
    const std::int32_t top = WrapAdd(cellY, box.MinY);
    const std::int32_t bottom = WrapAdd(cellY, box.MaxY);
    if (left > right || top > bottom) {
        return TViewShare::Some;
    }
    if (view.OriginX <= left && right <= view.ViewRight && view.OriginY <= top &&
        bottom <= view.ViewBottom) {
        return TViewShare::All;
    }
    if (right < view.OriginX || left > view.ViewRight || bottom < view.OriginY ||
        top > view.ViewBottom) {
        return TViewShare::None;
    }
    return TViewShare::Some;
}

// The columns (X ranges) and rows (Y ranges) of tile that overlap the view:
// a cell is in view when both its column and its row are, so 128 + 128
// range tests decide all 16384 cells.
inline void ColumnsAndRowsInView(const TViewport& view, const MapInfo& tile,
                                 bool (&columnInView)[GridSize], TLineSet& rowsInView) {
    for (std::int32_t i = 0; i < GridSize; ++i) {
        columnInView[i] = RangesOverlap(CellEdge(tile.X, i), CellEdge(tile.X, i + 1), view.OriginX,
                                        view.ViewRight);
        if (RangesOverlap(CellEdge(tile.Y, i), CellEdge(tile.Y, i + 1), view.OriginY,
                          view.ViewBottom)) {
            rowsInView.Add(i);
        }
    }
}

// A cell's points as pixels, in drawing order, and whether each lies inside
// the view. A cell holds at most 255 points, so one fixed list serves every
// cell. At scale 0 the pixel is kept from point to point (and from cell to
// cell), so X and Y carry over.
struct TCellPixels {
    QPoint List[255];
    bool Inside[255];
    std::int32_t X = 0;
    std::int32_t Y = 0;

    // Point k as the map point (x, y), its pixel already in X and Y.
    void Put(int k, std::int32_t x, std::int32_t y, const TViewport& view) {
        Inside[k] =
            view.OriginX <= x && x <= view.ViewRight && view.OriginY <= y && y <= view.ViewBottom;
        List[k] = QPoint(X, Y);
    }
};

// The cell at cellX, cellY of n > 1 points whose box is cellBox, settled by
// its box when the box shows its points fall on one pixel, or on two
// neighbours each of which one of them hits: visitFew is called with them
// and whether any point lies inside the view. False when the box does not
// settle it (also when it straddles the view's edge on one pixel).
template <typename VisitFew>
bool VisitCellByBox(const TViewport& view, const TNearPixels& columnPixels,
                    const TNearPixels& rowPixels, std::int32_t cellX, std::int32_t cellY,
                    const TTilePoints::TOffsetBox& cellBox, VisitFew&& visitFew) {
    QPoint few[2];
    const int count = FewPixelsOfBox(columnPixels, rowPixels, cellBox, few);
    const TViewShare share =
        count == 1 ? ShareInView(view, cellX, cellY, cellBox) : TViewShare::All;
    if (count == 0 || share == TViewShare::Some) {
        return false;
    }
    visitFew(few, count, share == TViewShare::All);
    return true;
}

// A cell of one point at cellX, cellY, whose box is the point.
template <typename Visit>
void VisitOnePointCell(const TViewport& view, const TNearPixels& columnPixels,
                       const TNearPixels& rowPixels, std::int32_t cellX, std::int32_t cellY,
                       const TTilePoints::TOffsetBox& point, TCellPixels& pixels, Visit&& visit) {
    const std::int32_t x = WrapAdd(cellX, point.MinX);
    const std::int32_t y = WrapAdd(cellY, point.MinY);
    if (!columnPixels.PixelAt(point.MinX, pixels.X)) {
        pixels.X = MapToPixel(x, view.OriginX, view.Scale);
    }
    if (!rowPixels.PixelAt(point.MinY, pixels.Y)) {
        pixels.Y = MapToPixel(y, view.OriginY, view.Scale);
    }
    pixels.Put(0, x, y, view);
    TPixelBox box;
    box.Add(pixels.X, pixels.Y);
    visit(1, pixels.List, pixels.Inside, box);
}

// The cell at cellX, cellY whose n points are records first onwards, each
// converted to its pixel. The first record becomes the last vertex, so the
// polygon runs through the points in reverse file order.
template <typename Visit>
void VisitCellPoints(const TViewport& view, const TTilePoints& points, std::int64_t first, int n,
                     std::int32_t cellX, std::int32_t cellY, TCellPixels& pixels, Visit&& visit) {
    const bool narrow = points.Narrow();
    const std::int16_t* offsets = points.NarrowOffsets();
    const std::int32_t* wide = points.WidePoints();
    TPixelBox box;
    for (int k = n; k >= 1; --k) {
        const std::int64_t record = first + (n - k);
        std::int32_t x;
        std::int32_t y;
        if (narrow) {
            x = WrapAdd(cellX, offsets[2 * record]);
            y = WrapAdd(cellY, offsets[2 * record + 1]);
        } else {
            x = wide[2 * record];
            y = wide[2 * record + 1];
        }
        // MapToScreen, inline: with scale 0 it writes nothing.
        if (view.Scale != 0) {
            pixels.X = MapToPixel(x, view.OriginX, view.Scale);
            pixels.Y = MapToPixel(y, view.OriginY, view.Scale);
        }
        pixels.Put(k - 1, x, y, view);
        box.Add(pixels.X, pixels.Y);
    }
    visit(n, pixels.List, pixels.Inside, box);
}

// Calls visit(n, list, inside, box) for every cell of tile in view that
// holds points, in file order: its n points as pixels in drawing order (the
// file's order reversed), whether each lies inside the view, and their box.
// A cell of two or more points whose box shows they all fall on one pixel,
// or on two neighbours each of which one of them hits, is a polygon within
// 2 x 2 pixels; for it visitFew(pixels, count, anyInside) is called instead,
// with those one or two pixels and whether any of its points lies inside
// the view (known from the box, or the cell takes the general way), and its
// points are not converted one by one.
template <typename Visit, typename VisitFew>
void ForEachCellInView(const TViewport& view, const MapInfo& tile, const TTilePoints& points,
                       Visit&& visit, VisitFew&& visitFew) {
    bool columnInView[GridSize];
    TLineSet rowsInView;
    ColumnsAndRowsInView(view, tile, columnInView, rowsInView);
    // Rounding the distance from the origin is monotonic for a positive
    // scale, so a box's corners bound the pixels of the points inside it.
    // At scale 0 the pixel is kept from point to point, so every point is
    // visited. Closer in than cells of 4 pixels a box seldom settles a cell,
    // and trying costs a close-up its time.
    constexpr std::int32_t BoxesFromScale = CellSpan / 4;
    const TTilePoints::TOffsetBox* boxes =
        points.Narrow() && view.Scale >= BoxesFromScale ? points.CellBoxes() : nullptr;
    TNearPixels rowPixels[GridSize];
    if (boxes) {
        for (const int j : rowsInView) {
            rowPixels[j] = TNearPixels(CellEdge(tile.Y, j), view.OriginY, view.Scale);
        }
    }
    TCellPixels pixels;

    // Only the columns and cells that hold points are walked, in file
    // order; those out of view are passed over.
    const TCellCounts& counts = tile.Cells;
    int filledColumn = 0;
    std::int64_t columnStart = 0; // the number of the current column's first record
    for (const int i : counts.FilledColumns()) {
        const TCountColumn column = counts.FilledColumn(filledColumn++);
        const std::int64_t columnFirst = columnStart;
        columnStart += column.Points();
        if (!columnInView[i]) {
            continue;
        }
        // The number of the first record of the cell whose count is at
        // rowRecordOf in the column's counts, counted on only as far as a
        // cell whose points are read needs, since zoomed out a cell's box
        // mostly does.
        int rowRecordOf = 0;
        std::int64_t rowRecord = columnFirst;
        const std::int32_t cellX = CellEdge(tile.X, i);
        const TNearPixels columnPixels =
            boxes ? TNearPixels(cellX, view.OriginX, view.Scale) : TNearPixels();
        const TLineSet shown = column.Rows & rowsInView;
        for (const int j : shown) {
            const int c = column.Rows.CountBelow(j);
            const int countAt = column.CountIndex(c, j);
            const int n = column.Counts[countAt];
            const std::int64_t cellNumber = column.FirstCell + c;
            const std::int32_t cellY = CellEdge(tile.Y, j);
            // Zoomed out, most cells are decided by their box, and their
            // points, scattered through memory, are never read.
            if (boxes && n > 1 &&
                VisitCellByBox(view, columnPixels, rowPixels[j], cellX, cellY, boxes[cellNumber],
                               visitFew)) {
                continue;
            }
            if (boxes && n == 1) {
                VisitOnePointCell(view, columnPixels, rowPixels[j], cellX, cellY, boxes[cellNumber],
                                  pixels, visit);
                continue;
            }
            for (; rowRecordOf < countAt; ++rowRecordOf) {
                rowRecord += column.Counts[rowRecordOf];
            }
            VisitCellPoints(view, points, rowRecord, n, cellX, cellY, pixels, visit);
        }
    }
}

} // namespace mapview
