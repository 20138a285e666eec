// The redraw, the product's heartbeat: DrawMap on a synthetic map of 16 x 8
// tiles at three views, against drawing the same picture from the visible
// points and polygons, already converted to pixels, one primitive at a time
// with QPainter. The two pictures must be equal, pixel for pixel.
#include "bench/BenchSupport.h"
#include "mapwrite/MapWriter.h"
#include "view/FixedSizeView.h"

#include <QGuiApplication>
#include <QPainter>

#include <cstring>
#include <vector>

using namespace mapview;
using namespace mapview::bench;

namespace {

constexpr int AreaWidth = 568;
constexpr int AreaHeight = 429;
const TMasterKey Key = {3, 1, 4, 1, 5, 9, 2, 6};

// A view of the benchmark's drawing area, at the origin.
class TBenchView : public TFixedSizeView {
public:
    TBenchView() : TFixedSizeView(AreaWidth, AreaHeight, Key) {}
    void SetView(int scale) { TFixedSizeView::SetView(scale, 0, 0); }
};

// What a view shows, already in pixels: the black point pixels and the
// polygons, in drawing order.
struct TPrimitives {
    struct TCell {
        std::vector<QPoint> Pixels;  // black point pixels
        std::vector<QPoint> Polygon; // empty for a cell of one point
    };
    std::vector<TCell> Cells;
};

TPrimitives Collect(TBenchView& view) {
    TPrimitives result;
    for (MapInfo& tile : view.Tiles) {
        if (!view.RectInView({tile.X, tile.Y, tile.X + TileSpan, tile.Y + TileSpan})) {
            continue;
        }
        const TTilePoints& points = *tile.Points;
        std::int64_t counter = 0;
        for (int i = 0; i < GridSize; ++i) {
            for (int j = 0; j < GridSize; ++j) {
                const int n = tile.Cells[i][j];
                const TRect cell{tile.X + i * CellSpan, tile.Y + j * CellSpan,
                                 tile.X + (i + 1) * CellSpan, tile.Y + (j + 1) * CellSpan};
                if (n > 0 && view.RectInView(cell)) {
                    TPrimitives::TCell primitives;
                    for (int k = 0; k < n; ++k) {
                        std::int32_t xy[2];
                        points.Get(counter + k, cell.Left, cell.Top, xy[0], xy[1]);
                        std::int32_t px = 0, py = 0;
                        view.MapToScreen(px, py, xy[0], xy[1]);
                        if (view.OriginX <= xy[0] && xy[0] <= view.ViewRight &&
                            view.OriginY <= xy[1] && xy[1] <= view.ViewBottom) {
                            primitives.Pixels.emplace_back(px, py);
                        }
                        primitives.Polygon.insert(primitives.Polygon.begin(), QPoint(px, py));
                    }
                    if (n == 1) {
                        primitives.Polygon.clear();
                    }
                    result.Cells.push_back(std::move(primitives));
                }
                counter += n;
            }
        }
    }
    return result;
}

void DrawBaseline(QImage& image, const TPrimitives& primitives) {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillRect(0, 0, AreaWidth, AreaHeight, Qt::white);
    painter.setPen(QPen(QColor(255, 0, 0), 1));
    painter.setBrush(Qt::white);
    for (const auto& cell : primitives.Cells) {
        for (const QPoint& p : cell.Pixels) {
            if (image.rect().contains(p)) {
                image.setPixel(p, qRgb(0, 0, 0));
            }
        }
        if (!cell.Polygon.empty()) {
            painter.drawPolygon(cell.Polygon.data(), static_cast<int>(cell.Polygon.size()),
                                Qt::OddEvenFill);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    TBenchFolder folder;
    WriteMapFolder(folder.Path.string(), SyntheticMap(16, 8, 2026), Key);
    std::filesystem::current_path(folder.Path);

    TBenchView view;
    view.LoadMapIndex();
    // Whole map: 16 x 32768 map units across 568 pixels.
    const int wholeMapScale = (16 * TileSpan + AreaWidth - 1) / AreaWidth;
    view.SetView(wholeMapScale);
    view.DrawMap(); // deciphers every point file: the warm runs read memory only

    bool met = true;
    struct TCase {
        const char* Name;
        int Scale;
        double Goal; // baseline / DrawMap at least this
        int Runs;    // of each, in Blocks turns: a short drawing takes many
        int Blocks;
    };
    const TCase cases[] = {{"scale 20 at the origin", 20, 1.0, 600, 60},
                           {"scale 200", 200, 1.0, 150, 30},
                           {"whole map", wholeMapScale, 10.0, 15, 5}};
    for (const TCase& c : cases) {
        view.SetView(c.Scale);
        const TPrimitives primitives = Collect(view);
        QImage image(AreaWidth, AreaHeight, QImage::Format_RGB32);
        const TPairMs ms = BestPairMs(
            c.Runs, [&] { DrawBaseline(image, primitives); }, [&] { view.DrawMap(); }, c.Blocks);

        Detail("%-24s %6zu cells  DrawMap %8.3f ms  baseline %8.3f ms\n", c.Name,
               primitives.Cells.size(), ms.Measured, ms.Baseline);
        if (image != view.SurfaceImage()) {
            std::printf("FAIL  %s: the baseline's picture differs from DrawMap's\n", c.Name);
            met = false;
        }
        const std::string what = std::string("warm, ") + c.Name + ": baseline / DrawMap";
        met &= Report(what.c_str(), ms.Baseline / ms.Measured, c.Goal, false);
    }

    view.SetView(wholeMapScale);
    view.DrawThreads = 1;
    Detail("whole map on one thread: DrawMap %.3f ms\n", BestMs(15, [&] { view.DrawMap(); }));
    view.DrawThreads = 0;

    // Cold: a fresh catalogue each time, so every point file is deciphered.
    double cold = 1e300;
    for (int run = 0; run < 5; ++run) {
        TBenchView fresh;
        fresh.LoadMapIndex();
        fresh.SetView(wholeMapScale);
        cold = std::min(cold, BestMs(1, [&] { fresh.DrawMap(); }));
    }
    Detail("cold, whole map: DrawMap %.1f ms (deciphers all 128 point files)\n", cold);
    return met ? 0 : 1;
}
