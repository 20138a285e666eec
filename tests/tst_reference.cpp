// DrawMap against the reference renderer, pixel for pixel, on random maps
// and views: scales of 0, 1, negative, small and huge, origins near the
// wrap-around, points far outside their cells, empty and one-point cells,
// and point bodies shorter or longer than the counts ask for.
#include "tests/support/MemoryFileSystem.h"
#include "tests/support/ReferenceRenderer.h"
#include "view/FixedSizeView.h"

#include <QTest>

#include <algorithm>
#include <climits>
#include <random>

using namespace mapview;
using namespace mapview::test;

namespace {

constexpr int Width = 97;
constexpr int Height = 61;

// A random map of up to four tiles around (aroundX, aroundY), held in
// files, with a catalogue that names them.
struct TRandomMap {
    fuzz::TMemoryFileSystem Files;
    std::vector<std::tuple<std::int32_t, std::int32_t, std::vector<std::uint8_t>>> Tiles;

    TRandomMap(std::uint32_t seed, std::int32_t aroundX, std::int32_t aroundY) {
        std::mt19937 random(seed);
        const auto uniform = [&random](std::int64_t low, std::int64_t high) {
            return std::uniform_int_distribution<std::int64_t>(low, high)(random);
        };
        const int tiles = static_cast<int>(uniform(1, 4));
        for (int t = 0; t < tiles; ++t) {
            // The view's origin lies in the tile, so close views see cells.
            const std::int64_t intoX = uniform(0, TileSpan - 1);
            const std::int64_t intoY = uniform(0, TileSpan - 1);
            const auto x = static_cast<std::int32_t>(static_cast<std::uint32_t>(aroundX) -
                                                     static_cast<std::uint32_t>(intoX));
            const auto y = static_cast<std::int32_t>(static_cast<std::uint32_t>(aroundY) -
                                                     static_cast<std::uint32_t>(intoY));
            std::vector<std::uint8_t> counts(GridSize * GridSize, 0);
            std::vector<std::uint8_t> body(
                8, 0); // the zero header: the zero key leaves the body as it is
            const int filled = static_cast<int>(uniform(0, 300));
            for (int c = 0; c < filled; ++c) {
                // Half of the cells around the origin, on every side of it.
                std::int64_t column = uniform(0, GridSize - 1);
                std::int64_t row = uniform(0, GridSize - 1);
                if (c % 2 == 0) {
                    column = std::clamp<std::int64_t>(intoX / CellSpan + uniform(-2, 2), 0,
                                                      GridSize - 1);
                    row = std::clamp<std::int64_t>(intoY / CellSpan + uniform(-2, 2), 0,
                                                   GridSize - 1);
                }
                counts[static_cast<std::size_t>(column * GridSize + row)] =
                    static_cast<std::uint8_t>(uniform(0, 4) == 0 ? uniform(1, 2) : uniform(3, 40));
            }
            for (int cell = 0; cell < GridSize * GridSize; ++cell) {
                const std::int64_t left = std::int64_t{x} + (cell / GridSize) * CellSpan;
                const std::int64_t top = std::int64_t{y} + (cell % GridSize) * CellSpan;
                for (int k = 0; k < counts[static_cast<std::size_t>(cell)]; ++k) {
                    // Far points in every other tile: the others hold
                    // every point near its cell, as built maps do.
                    const bool far = t % 2 == 1 && uniform(0, 30) == 0;
                    const std::int64_t spread = uniform(0, 1) ? 40 : 300;
                    const std::int64_t px =
                        far ? uniform(INT_MIN, INT_MAX) : left + uniform(-spread, 256 + spread);
                    const std::int64_t py =
                        far ? uniform(INT_MIN, INT_MAX) : top + uniform(-spread, 256 + spread);
                    const std::int32_t record[3] = {
                        static_cast<std::int32_t>(static_cast<std::uint32_t>(px)),
                        static_cast<std::int32_t>(static_cast<std::uint32_t>(py)),
                        static_cast<std::int32_t>(uniform(INT_MIN, INT_MAX))};
                    const auto* bytes = reinterpret_cast<const std::uint8_t*>(record);
                    body.insert(body.end(), bytes, bytes + PointRecordSize);
                }
            }
            // Bodies that disagree with their counts: cut short (also inside
            // a record) or with bytes to spare.
            const int disagree = static_cast<int>(uniform(0, 3));
            if (disagree == 1 && body.size() > 8) {
                body.resize(8 + static_cast<std::size_t>(
                                    uniform(0, static_cast<std::int64_t>(body.size()) - 8)));
            } else if (disagree == 2) {
                body.resize(body.size() + static_cast<std::size_t>(uniform(1, 100)), 0x55);
            }
            Files.Add(PointFilePath("t" + std::to_string(t)), body.data(), body.size());
            Tiles.emplace_back(x, y, counts);
        }
    }

    // A view of this map with the catalogue set up as the loader would.
    std::unique_ptr<TFixedSizeView> View() {
        auto view = std::make_unique<TFixedSizeView>(Width, Height, TMasterKey{});
        view->Files = &Files;
        for (std::size_t t = 0; t < Tiles.size(); ++t) {
            MapInfo& tile = view->Tiles.emplace_back();
            tile.X = std::get<0>(Tiles[t]);
            tile.Y = std::get<1>(Tiles[t]);
            tile.Name = "t" + std::to_string(t);
            TCellGrid grid;
            std::memcpy(&grid.Counts[0][0], std::get<2>(Tiles[t]).data(), GridSize * GridSize);
            tile.Cells = TCellCounts(grid);
        }
        return view;
    }
};

} // namespace

class TestReference : public QObject {
    Q_OBJECT

private slots:
    void drawMapMatchesTheReference_data() {
        QTest::addColumn<int>("scale");
        QTest::addColumn<int>("originX");
        QTest::addColumn<int>("originY");
        QTest::addColumn<bool>("mapAcrossTheWrap");
        const struct {
            const char* Name;
            int Scale;
            int X;
            int Y;
            // The map lies 2^31 across from the origin, where distances
            // wrap, not around it.
            bool AcrossTheWrap = false;
        } views[] = {{"scale 1", 1, 0, 0},
                     {"scale 2", 2, -100, 50},
                     {"scale 7", 7, 300, -200},
                     {"scale 20", 20, -1000, -1000},
                     {"scale 200", 200, -20000, -10000},
                     {"scale 400: cells of one or two pixels", 400, -5000, -3000},
                     {"scale 512: ties between pixels", 512, 0, 0},
                     {"scale 5000", 5000, -100000, -100000},
                     {"map where distances wrap", 30000000, 0, 0, true},
                     {"map where distances wrap, origin near the most negative", 25000000,
                      INT_MIN + 20, INT_MIN + 70, true},
                     {"scale 0", 0, 130, 140},
                     {"scale -1", -1, 50, 40},
                     {"scale -30", -30, 900, 700},
                     {"huge scale", INT_MAX, INT_MIN, INT_MIN},
                     {"most negative scale", INT_MIN, 0, 0},
                     {"origin near the wrap-around", 10, INT_MAX - 500, INT_MAX - 300},
                     {"origin near the most negative", 3, INT_MIN + 40000, INT_MIN + 40100}};
        for (const auto& view : views) {
            QTest::newRow(view.Name) << view.Scale << view.X << view.Y << view.AcrossTheWrap;
        }
    }

    void drawMapMatchesTheReference() {
        QFETCH(int, scale);
        QFETCH(int, originX);
        QFETCH(int, originY);
        QFETCH(bool, mapAcrossTheWrap);
        // Across the wrap in X; in Y the map lies on row 30 of the view.
        const std::uint32_t acrossX = mapAcrossTheWrap ? 0x80000000u : 0;
        const std::uint32_t downY = mapAcrossTheWrap ? 30u * static_cast<std::uint32_t>(scale) : 0;
        const auto aroundX =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(originX) + acrossX);
        const auto aroundY = static_cast<std::int32_t>(static_cast<std::uint32_t>(originY) + downY);
        int inked = 0;            // over all seeds: the comparison must see drawings
        int narrow = 0, wide = 0; // tiles held each way: both forms are compared
        for (std::uint32_t seed = 1; seed <= 12; ++seed) {
            TRandomMap map(seed * 7919 + static_cast<std::uint32_t>(scale), aroundX, aroundY);
            // The reference first, deciphering for itself: the renderer's
            // held streams must not be what both read.
            auto reference = map.View();
            reference->SetView(scale, originX, originY);
            const QImage expected = ReferenceDrawing(*reference, Width, Height);
            // With helper threads, forced even for these small maps.
            auto threaded = map.View();
            threaded->DrawThreads = 3;
            threaded->SetView(scale, originX, originY);
            threaded->DrawMap();
            QCOMPARE(threaded->SurfaceImage(), expected);
            auto view = map.View();
            view->DrawThreads = 1;
            view->SetView(scale, originX, originY);
            view->DrawMap();
            const QImage drawn = view->SurfaceImage();
            int differing = 0;
            for (int y = 0; y < Height; ++y) {
                for (int x = 0; x < Width; ++x) {
                    differing += drawn.pixel(x, y) != expected.pixel(x, y) ? 1 : 0;
                    inked += expected.pixel(x, y) != qRgb(255, 255, 255) ? 1 : 0;
                }
            }
            QVERIFY2(differing == 0,
                     qPrintable(QString("seed %1: %2 pixels differ").arg(seed).arg(differing)));
            // A second drawing, from the held points, is the same picture.
            view->DrawMap();
            QCOMPARE(view->SurfaceImage(), expected);
            for (const MapInfo& tile : view->Tiles) {
                if (tile.Points) {
                    (tile.Points->Narrow() ? narrow : wide) += 1;
                }
            }
        }
        QVERIFY(narrow > 0 && wide > 0);
        qDebug("%d pixels drawn", inked);
        // At scale 0 every point falls on one pixel, where a polygon draws
        // nothing, and a view of no width holds none of them.
        QVERIFY(scale == 0 ? inked == 0 : inked > 0);
    }
};

QTEST_GUILESS_MAIN(TestReference)
#include "tst_reference.moc"
