// The viewport: far corner, map-to-pixel rounding and the overlap test,
// including zero and negative scales and 32-bit wrap-around.
#include "view/Viewport.h"

#include <QPoint>
#include <QTest>

#include <climits>
#include <cstdint>
#include <cstdlib>

using namespace mapview;

// Test data columns travel through Qt's meta-type system, so addColumn and QFETCH need TRect
// declared to it. The macro specialises a Qt template, which is why it stands outside every
// namespace and ahead of the first use.
Q_DECLARE_METATYPE(mapview::TRect)

namespace {

// Sets scale and origin before UpdateViewExtent, because the far corner is worked out from them; a
// field changed afterwards leaves ViewRight and ViewBottom as they were. The rows that expect 568
// * 20 and 429 * 20 rely on the default width and height here.
TViewport View(int scale, int originX, int originY, int width = 568, int height = 429) {
    TViewport view;
    view.Scale = scale;
    view.OriginX = originX;
    view.OriginY = originY;
    view.UpdateViewExtent(width, height);
    return view;
}

} // namespace

Q_DECLARE_METATYPE(mapview::TMapBox)

class TestViewport : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs a slot named with the suffix _data first and then calls the slot of the same
    // name once for each row. Column names and types must match the QFETCH lines there, since they
    // are looked up by name at run time.
    void updateViewExtent_data() {
        QTest::addColumn<int>("scale");
        QTest::addColumn<int>("originX");
        QTest::addColumn<int>("right");
        QTest::addColumn<int>("bottom");
        QTest::newRow("start view") << 20 << 0 << 568 * 20 << 429 * 20;
        QTest::newRow("scale 0") << 0 << 0 << 0 << 0;
        QTest::newRow("negative scale") << -20 << 0 << -(568 * 20) << -(429 * 20);
        // 2147483547 + 11360 = 2147494907, which is past INT_MAX; less 2^32 it is -2147472389. The
        // vertical origin stays 0, so the bottom does not wrap.
        QTest::newRow("sum wraps past the top") << 20 << INT_MAX - 100 << -2147472389 << 429 * 20;
        // Modulo 2^32, INT_MAX * n is -n for an even n and 2^31 - n for an odd one. So 568 gives
        // -568 and 429 gives 2147483219.
        QTest::newRow("product wraps") << INT_MAX << 0 << -568 << 2147483219;
    }

    void updateViewExtent() {
        QFETCH(int, scale);
        QFETCH(int, originX);
        QFETCH(int, right);
        QFETCH(int, bottom);
        const TViewport view = View(scale, originX, 0);
        QCOMPARE(view.ViewRight, right);
        QCOMPARE(view.ViewBottom, bottom);
    }

    void mapToScreen_data() {
        QTest::addColumn<int>("scale");
        QTest::addColumn<int>("originX");
        QTest::addColumn<int>("mapX");
        QTest::addColumn<int>("pixelX");
        // Halves go to the even neighbour.
        QTest::newRow("30/20 = 1.5 -> 2") << 20 << 0 << 30 << 2;
        QTest::newRow("50/20 = 2.5 -> 2") << 20 << 0 << 50 << 2;
        QTest::newRow("70/20 = 3.5 -> 4") << 20 << 0 << 70 << 4;
        QTest::newRow("9/20 -> 0") << 20 << 0 << 9 << 0;
        QTest::newRow("11/20 -> 1") << 20 << 0 << 11 << 1;
        QTest::newRow("-10/20 = -0.5 -> 0") << 20 << 0 << -10 << 0;
        QTest::newRow("-30/20 = -1.5 -> -2") << 20 << 0 << -30 << -2;
        QTest::newRow("negative scale mirrors") << -20 << 0 << -200 << 10;
        // INT_MAX - INT_MIN is 2^32 - 1, which wraps to -1 before the division by 1.
        QTest::newRow("distance wraps") << 1 << INT_MIN << INT_MAX << -1;
        // The true quotient 2^31 has no 32-bit value and comes back as INT_MIN. A plain int
        // division of these operands would be undefined, so the row pins down the wrapped result.
        QTest::newRow("-2^31 / -1 wraps") << -1 << 0 << INT_MIN << INT_MIN;
        // The quotient is -715827882.67, and the nearest whole number is the one further from
        // zero.
        QTest::newRow("most negative distance, scale 3") << 3 << 0 << INT_MIN << -715827883;
        // -2147483647 / 2 is -1073741823.5, and of its two neighbours -1073741824 is even.
        // Arithmetic in float would lose the half at this size.
        QTest::newRow("tie at huge distance") << 2 << 0 << -2147483647 << -1073741824;
    }

    void mapToScreen() {
        QFETCH(int, scale);
        QFETCH(int, originX);
        QFETCH(int, mapX);
        QFETCH(int, pixelX);
        // Both axes get the same origin and map coordinate, so one expected pixel checks X and Y
        // alike. The start value 12345 is no row's answer, so an output left unwritten shows up.
        const TViewport view = View(scale, originX, originX);
        std::int32_t px = 12345;
        std::int32_t py = 12345;
        view.MapToScreen(px, py, mapX, mapX);
        QCOMPARE(px, pixelX);
        QCOMPARE(py, pixelX);
    }

    // With scale 0 there is nothing to divide by, and the call must leave the caller's values
    // alone. The two start values differ so that a swap or a shared write would be noticed.
    void mapToScreenScaleZeroLeavesOutputs() {
        const TViewport view = View(0, 0, 0);
        std::int32_t px = 77;
        std::int32_t py = -9;
        view.MapToScreen(px, py, 1000, 1000);
        QCOMPARE(px, 77);
        QCOMPARE(py, -9);
    }

    // Every offset a cell's box can hold, against MapToPixel: a pixel given
    // is MapToPixel's, and every neighbour reached without a wrap is given.
    void nearPixels_data() {
        QTest::addColumn<int>("scale");
        QTest::addColumn<int>("origin");
        QTest::addColumn<int>("map");
        QTest::addColumn<bool>("hasNeighbours"); // false: the pixel is at an end
        QTest::newRow("scale 1") << 1 << 0 << 100 << true;
        QTest::newRow("scale 2: ties to even") << 2 << 0 << 7 << true;
        QTest::newRow("odd scale") << 3 << -5 << 1000 << true;
        // The distance -300000 is -586 * 512 + 32, so offset 224 lands on -585.5 and offset -288
        // on -586.5. Both ties go to the even pixel -586, so that pixel owns both of its end
        // offsets.
        QTest::newRow("even scale, ties, left of the origin") << 512 << 0 << -300000 << true;
        QTest::newRow("zoomed out, odd") << 925 << 12345 << 700000 << true;
        // 35000 / 70000 is a tie that goes to pixel 0. The offsets reach distances 2232 to 67767
        // only, so pixels 0 and 1 occur and pixel -1 is never met.
        QTest::newRow("cell wider than an offset reaches") << 70000 << 0 << 35000 << true;
        // Offsets above 20000 push the distance past INT_MAX. PixelAt may decline those, but a
        // pixel it does give must still equal the wrapped MapToPixel result.
        QTest::newRow("distance wraps within reach") << 1000 << 0 << INT_MAX - 20000 << true;
        QTest::newRow("distance wraps, other side") << 1000 << 5 << INT_MIN + 20000 << true;
        QTest::newRow("largest scale") << INT_MAX << INT_MIN << -1 << true;
        QTest::newRow("most negative pixel: no neighbour below") << 1 << 0 << INT_MIN << false;
        QTest::newRow("largest pixel: no neighbour above") << 1 << 0 << INT_MAX << false;
    }

    void nearPixels() {
        QFETCH(int, scale);
        QFETCH(int, origin);
        QFETCH(int, map);
        QFETCH(bool, hasNeighbours);
        const TNearPixels near(map, origin, scale);
        // Held in 64 bits so that expected - own below cannot overflow when the two pixels lie at
        // opposite ends of the 32-bit range.
        const std::int64_t own = MapToPixel(map, origin, scale);
        const std::int64_t distance = WrapSub(map, origin);
        int given = 0;
        // The counter is wider than the 16-bit offsets it runs through; an int16_t could never
        // exceed INT16_MAX and the loop would not end.
        for (std::int32_t offset = INT16_MIN; offset <= INT16_MAX; ++offset) {
            const std::int32_t expected = MapToPixel(WrapAdd(map, offset), origin, scale);
            // The sum is taken in 64 bits and compared with its 32-bit truncation; they differ
            // exactly when the distance leaves the 32-bit range.
            const bool wraps = distance + offset != std::int32_t(distance + offset);
            std::int32_t pixel = 12345;
            // A refusal is a failure only for the own pixel or one beside it, reached without a
            // wrap. Pixels further off may be given or refused, but if given they must be right.
            if (near.PixelAt(offset, pixel)) {
                ++given;
                QCOMPARE(pixel, expected);
            } else if (hasNeighbours && !wraps && std::abs(expected - own) <= 1) {
                QFAIL(
                    qPrintable(QString("offset %1 not given, pixel %2").arg(offset).arg(expected)));
            }
        }
        // At either end of the pixel range no offset at all may be given, not even those that fall
        // on the own pixel.
        QCOMPARE(given > 0, hasNeighbours);
    }

    void rectInView_data() {
        QTest::addColumn<int>("scale");
        QTest::addColumn<int>("origin");
        QTest::addColumn<TRect>("rect");
        QTest::addColumn<bool>("inView");
        QTest::newRow("tile at origin") << 20 << 0 << TRect{0, 0, 32768, 32768} << true;
        // Edges that only meet do not overlap: the tile ends at 0, where the view begins.
        QTest::newRow("tile touching left edge") << 20 << 0 << TRect{-32768, 0, 0, 32768} << false;
        QTest::newRow("tile starting at ViewRight")
            << 20 << 0 << TRect{568 * 20, 0, 568 * 20 + 32768, 32768} << false;
        QTest::newRow("tile ending one unit inside")
            << 20 << 0 << TRect{-32767, 0, 1, 32768} << true;
        QTest::newRow("cell inside") << 20 << 0 << TRect{256, 256, 512, 512} << true;
        // The corners are put in order first, so this counts as the rectangle from 0 to 100.
        QTest::newRow("reversed rect") << 20 << 0 << TRect{100, 100, 0, 0} << true;
        // A rectangle without area is never in view, even with its line well inside. An empty view
        // is treated differently: see the scale 0 rows, where a view shrunk to a point still
        // counts when strictly inside the tile.
        QTest::newRow("zero width") << 20 << 0 << TRect{100, 0, 100, 500} << false;
        QTest::newRow("zero height") << 20 << 0 << TRect{0, 100, 500, 100} << false;
        QTest::newRow("scale 0, point on corner") << 0 << 0 << TRect{0, 0, 32768, 32768} << false;
        QTest::newRow("scale 0, point inside") << 0 << 100 << TRect{0, 0, 32768, 32768} << true;
        // The far corner is (-11360, -8580), so the view covers the plane left of and above the
        // origin and meets this tile, while the next row's tile only touches it at 0.
        QTest::newRow("negative scale, mirrored tile")
            << -20 << 0 << TRect{-32768, -32768, 0, 0} << true;
        QTest::newRow("negative scale, tile at origin")
            << -20 << 0 << TRect{0, 0, 32768, 32768} << false;
        // A far corner that wrapped is put in order like any other, so the
        // view then spans the plane below the origin instead.
        QTest::newRow("wrapped view, below the origin")
            << 20 << INT_MAX - 100 << TRect{INT_MAX - 200, INT_MAX - 200, INT_MAX, INT_MAX} << true;
        // Put in order, the view runs from -2147472389 to 2147483547, and this rectangle starts at
        // 2147483597, beyond its end.
        QTest::newRow("wrapped view, beyond the origin")
            << 20 << INT_MAX - 100 << TRect{INT_MAX - 50, INT_MAX - 50, INT_MAX, INT_MAX} << false;
    }

    void rectInView() {
        QFETCH(int, scale);
        QFETCH(int, origin);
        QFETCH(TRect, rect);
        QFETCH(bool, inView);
        QCOMPARE(View(scale, origin, origin).RectInView(rect), inView);
    }

    // The scale steps of enlarge and reduce.
    void scaleSteps_data() {
        QTest::addColumn<int>("scale");
        QTest::addColumn<int>("down"); // after StepScaleDown
        QTest::addColumn<bool>("changed");
        QTest::addColumn<int>("up"); // after StepScaleUp
        QTest::newRow("20") << 20 << 19 << true << 21;
        QTest::newRow("2 steps down to 1") << 2 << 1 << true << 3;
        QTest::newRow("1 stays") << 1 << 1 << false << 2;
        QTest::newRow("0 stays") << 0 << 0 << false << 1;
        QTest::newRow("negative stays") << -5 << -5 << false << -4;
        // A step down is refused when it would end at 0 or below, but INT_MIN - 1 wraps to
        // INT_MAX, which is positive, so this step counts as a change.
        QTest::newRow("most negative wraps to the largest")
            << INT_MIN << INT_MAX << true << INT_MIN + 1;
        QTest::newRow("largest: up wraps to the most negative")
            << INT_MAX << INT_MAX - 1 << true << INT_MIN;
    }

    void scaleSteps() {
        QFETCH(int, scale);
        QFETCH(int, down);
        QFETCH(bool, changed);
        QFETCH(int, up);
        TViewport view = View(scale, 0, 0);
        QCOMPARE(view.StepScaleDown(), changed);
        QCOMPARE(view.Scale, down);
        // StepScaleDown may have changed the scale, so it is put back to let the step up start
        // from the row's value.
        view.Scale = scale;
        view.StepScaleUp();
        QCOMPARE(view.Scale, up);
    }

    // A drag moves the origin so that the map follows the pointer.
    void panByPixels_data() {
        QTest::addColumn<int>("scale");
        QTest::addColumn<QPoint>("origin");
        QTest::addColumn<QPoint>("from");
        QTest::addColumn<QPoint>("to");
        QTest::addColumn<QPoint>("expected");
        // The origin moves by (from - to) * scale: (100 - 150) * 20 = -1000 and (100 - 120) * 20 =
        // -400.
        QTest::newRow("drag right and down")
            << 20 << QPoint(0, 0) << QPoint(100, 100) << QPoint(150, 120) << QPoint(-1000, -400);
        QTest::newRow("drag left and up")
            << 3 << QPoint(10, 10) << QPoint(5, 5) << QPoint(0, 1) << QPoint(25, 22);
        QTest::newRow("no movement")
            << 20 << QPoint(7, 8) << QPoint(9, 9) << QPoint(9, 9) << QPoint(7, 8);
        QTest::newRow("negative scale mirrors")
            << -2 << QPoint(0, 0) << QPoint(10, 0) << QPoint(0, 10) << QPoint(-20, 20);
        // INT_MAX - 5 + 10 * 10 is INT_MAX + 95, which wraps to INT_MIN + 94.
        QTest::newRow("origin wraps past the largest")
            << 10 << QPoint(INT_MAX - 5, 0) << QPoint(10, 0) << QPoint(0, 0)
            << QPoint(INT_MIN + 94, 0);
        QTest::newRow("product wraps")
            << INT_MAX << QPoint(0, 0) << QPoint(2, 0) << QPoint(0, 0) << QPoint(-2, 0);
        // INT_MIN - 1 wraps to INT_MAX before it is multiplied by the scale.
        QTest::newRow("pixel difference wraps")
            << 1 << QPoint(0, 0) << QPoint(INT_MIN, 0) << QPoint(1, 0) << QPoint(INT_MAX, 0);
    }

    void panByPixels() {
        QFETCH(int, scale);
        QFETCH(QPoint, origin);
        QFETCH(QPoint, from);
        QFETCH(QPoint, to);
        QFETCH(QPoint, expected);
        TViewport view = View(scale, origin.x(), origin.y());
        view.OriginY = origin.y();
        view.PanByPixels(from.x(), from.y(), to.x(), to.y());
        QCOMPARE(QPoint(view.OriginX, view.OriginY), expected);
    }

    // A box is shown whole and centred at the smallest scale that fits it.
    void viewFitting_data() {
        QTest::addColumn<TMapBox>("box");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("fits");
        QTest::addColumn<int>("scale");
        QTest::addColumn<QPoint>("origin");
        QTest::newRow("exact fit")
            << TMapBox{0, 0, 1000, 500} << QSize(100, 50) << true << 10 << QPoint(0, 0);
        // The width needs scale 1000 / 100 = 10. The view is then 1000 units high for a box of
        // 100, and half of the spare 900 goes above it: 0 - 450.
        QTest::newRow("wide box: width decides")
            << TMapBox{0, 0, 1000, 100} << QSize(100, 100) << true << 10 << QPoint(0, -450);
        // 1001 / 100 rounds up to 11, since 10 would cut the box off. The view is 1100 wide, 99 to
        // spare, and the left edge -49.5 becomes -50.
        QTest::newRow("a fraction rounds the scale up")
            << TMapBox{0, 0, 1001, 10} << QSize(100, 100) << true << 11 << QPoint(-50, -545);
        QTest::newRow("tiny box: scale 1, centred")
            << TMapBox{10, 10, 12, 12} << QSize(4, 4) << true << 1 << QPoint(9, 9);
        QTest::newRow("negative coordinates")
            << TMapBox{-2000, -1000, 0, 0} << QSize(200, 100) << true << 10 << QPoint(-2000, -1000);
        // The size alone would fit at scale 10, but the right edge lies beyond INT_MAX, so no view
        // is offered.
        QTest::newRow("reaches past the plane") << TMapBox{2147483000.0, 0, 2147484000.0, 10}
                                                << QSize(100, 100) << false << 0 << QPoint();
        // 6e9 units on one pixel would need a scale larger than an int can hold.
        QTest::newRow("too wide for any scale")
            << TMapBox{-3e9, 0, 3e9, 10} << QSize(1, 1) << false << 0 << QPoint();
        QTest::newRow("inverted box")
            << TMapBox{10, 0, 0, 10} << QSize(10, 10) << false << 0 << QPoint();
    }

    void viewFitting() {
        QFETCH(TMapBox, box);
        QFETCH(QSize, size);
        QFETCH(bool, fits);
        QFETCH(int, scale);
        QFETCH(QPoint, origin);
        const std::optional<TViewChoice> choice = ViewFitting(box, size.width(), size.height());
        QCOMPARE(choice.has_value(), fits);
        // Scale and origin in the rows that do not fit are fillers; reading them against an empty
        // optional would be undefined.
        if (fits) {
            QCOMPARE(choice->Scale, scale);
            QCOMPARE(QPoint(choice->OriginX, choice->OriginY), origin);
            // The view holds the box.
            QVERIFY(choice->OriginX <= box.Left && choice->OriginY <= box.Top);
            // Computed in double, so a far edge near the end of the plane cannot overflow an int
            // and pass or fail wrongly.
            QVERIFY(choice->OriginX + double(scale) * size.width() >= box.Right);
            QVERIFY(choice->OriginY + double(scale) * size.height() >= box.Bottom);
        }
    }

    void rangesOverlapMatchesRectTest() {
        // The per-axis test the renderer uses for cell columns and rows is
        // the rectangle test split in two.
        const int values[] = {INT_MIN, -300, -1, 0, 1, 255, 256, 300, INT_MAX};
        // The view spans -5 to 275 across and 3 to 213 down, so the values fall outside, inside
        // and at the extremes. Pairing each with each also yields reversed and zero-width ranges.
        const TViewport view = View(7, -5, 3, 40, 30);
        for (int l : values)
            for (int r : values)
                for (int t : {0, 10})
                    QCOMPARE(view.RectInView({l, t, r, t + 5}),
                             RangesOverlap(l, r, view.OriginX, view.ViewRight) &&
                                 RangesOverlap(t, t + 5, view.OriginY, view.ViewBottom));
    }
};

// The tests use plain value types and need no event loop, so no application object is created. The
// moc output is included below because the Q_OBJECT class is defined in a source file.
QTEST_APPLESS_MAIN(TestViewport)
#include "tst_viewport.moc"
