// The state of one map view and every operation on it: the catalogue load,
// the viewport and the drawing. Holds no widgets, so the window, the tools,
// the tests and the benchmarks all build on it; the window derives from it
// and supplies the drawing area's size and the progress indicator.
#pragma once

#include "storage/FileAccess.h"
#include "storage/Threads.h"
#include "storage/TileCatalogue.h"
#include "storage/U_Quill.h"
#include "view/MapSurface.h"
#include "view/Viewport.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace mapview {

class TParallelDrawing;

// Where a drawing reports how many tiles it has handled.
class TProgressIndicator {
public:
    virtual ~TProgressIndicator() = default;
    virtual void SetMin(int value) = 0;
    virtual void SetMax(int value) = 0; // never below the minimum
    virtual void StepBy(int delta) = 0; // the position stays within the range
    virtual void SetPosition(int value) = 0;
};

// A progress indicator that shows nothing but keeps its values, for
// drawing without a window.
class TSilentProgress final : public TProgressIndicator {
public:
    void SetMin(int value) override { Min = value; }
    void SetMax(int value) override { Max = value; }
    void StepBy(int delta) override;
    void SetPosition(int value) override;

    int Min = 0;
    int Max = 100;
    int Position = 0;
};

// Called from one thread; a drawing may use helper threads of its own, which
// end before it returns.
class TMapView : public TViewport {
public:
    TMapView() = default;
    virtual ~TMapView() = default;
    TMapView(const TMapView&) = delete;
    TMapView& operator=(const TMapView&) = delete;

    // Appends the map folder's tiles to Tiles (see mapview::LoadMapIndex for
    // the errors). Needs Cipher.
    void LoadMapIndex();

    // Clears the drawing area to white and draws every tile in view, in
    // catalogue order, stepping the progress indicator once per tile and
    // setting it back to 0 at the end. An error from a point file ends the
    // drawing at once; what was drawn stays and the progress position is left
    // where it was. The surface is created at the first drawing with the
    // drawing area's size then, and never resized.
    //
    // A large drawing splits the visible tiles into chunks, in order; this
    // thread draws the first, and helper threads (see DrawThreads) decipher
    // and draw later ones on layers laid over the surface in order: the
    // picture, the progress, the errors and what is held after are the same
    // as on one thread.
    void DrawMap();

    // Threads that draw, the calling one included: 0 (the default) uses one
    // per core when the drawing is large enough to gain and Files reads in
    // parallel; 1 keeps all work on the calling thread; more forces that
    // many, whatever the drawing's size.
    int DrawThreads = 0;

    // Draws tile index: its point file is deciphered at the first drawing and
    // kept in the record; then every cell in view gets a black pixel per
    // point inside the view and, with more than one point, a polygon with a
    // red outline and a white inside. Does nothing for an index past the
    // catalogue's end or a tile whose point file does not exist (tested on
    // every call).
    void DrawTile(std::int32_t index);

    // What the drawing area shows; null before the first drawing.
    const QImage& SurfaceImage() const { return Surface.Image(); }

    TTileCatalogue Tiles;
    // The one cipher for every map file; created by the window at start.
    std::unique_ptr<TQuillEncrypt> Cipher;
    // Every file access goes through here; tests swap in a fake. Not owned.
    TFileSystem* Files = &SystemFileSystem();

protected:
    // The drawing area's current size in pixels.
    virtual std::int32_t DrawingAreaWidth() const = 0;
    virtual std::int32_t DrawingAreaHeight() const = 0;
    virtual TProgressIndicator& Progress() = 0;
    // Called once at the end of every drawing, also one ended by an error,
    // so the area can show the surface.
    virtual void SurfaceChanged() {}

private:
    // Draws tile on surface, deciphering its point file when its points are
    // not held yet; those new points are left in newPoints, and the file's
    // key in key once its header is read. False when there is no point file
    // to draw. Changes nothing of this view: threads may draw at once.
    bool DrawTileOn(TMapSurface& surface, const MapInfo& tile,
                    std::unique_ptr<TTilePoints>& newPoints, std::optional<TFileKey>& key) const;
    void DrawCells(TMapSurface& surface, const MapInfo& tile, const TTilePoints& points) const;
    // Threads for a drawing of the visible tiles, for a DrawThreads other
    // than 1 and Files that reads in parallel.
    int ThreadsForDrawing(const std::vector<bool>& visible) const;
    // False, having drawn nothing, when there is no memory for the layers
    // or no helper thread can be started.
    bool DrawTilesInParallel(const std::vector<bool>& visible, int threads,
                             TProgressIndicator& progress);
    friend class TParallelDrawing; // the threaded drawing's own state and steps

    TMapSurface Surface;
    // The helper threads' see-through surfaces, kept from drawing to drawing.
    std::vector<std::unique_ptr<TMapSurface>> Layers;
    // Declared last, so its threads end before anything they use goes.
    std::unique_ptr<TKeptTeam> Helpers;
};

} // namespace mapview
