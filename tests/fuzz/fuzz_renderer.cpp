// The renderer on any catalogue, point bodies and view: scales of 0, 1,
// negative and extreme, origins near the wrap-around, counts that disagree
// with the bodies. It must never crash, must draw what the reference
// renderer draws, pixel for pixel, and a second drawing must show the same
// picture from the points it kept.
#include "tests/support/MemoryFileSystem.h"
#include "tests/support/ReferenceRenderer.h"
#include "view/FixedSizeView.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdlib>

namespace {

std::int32_t Coordinate(FuzzedDataProvider& input) {
    static const std::int32_t special[] = {
        0, 1, -1, 256, 32768, -32768, INT_MAX, INT_MIN, INT_MAX - 32767, INT_MIN + 32768};
    return input.ConsumeBool() ? input.PickValueInArray(special)
                               : input.ConsumeIntegral<std::int32_t>();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const int width = input.ConsumeIntegralInRange(1, 64);
    const int height = input.ConsumeIntegralInRange(1, 48);
    mapview::fuzz::TMemoryFileSystem files;
    // The zero key with a zero header leaves a body as it is.
    mapview::TFixedSizeView view(width, height, mapview::TMasterKey{});
    view.Files = &files;

    const int tileCount = input.ConsumeIntegralInRange(0, 3);
    for (int t = 0; t < tileCount; ++t) {
        mapview::MapInfo& tile = view.Tiles.emplace_back();
        tile.X = Coordinate(input);
        tile.Y = Coordinate(input);
        tile.Name = "t" + std::to_string(t);
        const int filled = input.ConsumeIntegralInRange(0, 24);
        mapview::TCellGrid grid{};
        for (int c = 0; c < filled; ++c) {
            const int i = input.ConsumeIntegralInRange(0, 127);
            const int j = input.ConsumeIntegralInRange(0, 127);
            grid.Counts[i][j] = input.ConsumeIntegral<std::uint8_t>();
        }
        if (filled > 0) {
            tile.Cells = mapview::TCellCounts(grid);
        }
        if (input.ConsumeBool()) {
            std::string file(8, '\0');
            file += input.ConsumeRandomLengthString(4096);
            files.Add(mapview::PointFilePath(tile.Name), file.data(), file.size());
        }
    }
    static const std::int32_t scales[] = {0, 1, -1, 2, 20, -20, 1000, INT_MAX, INT_MIN};
    const std::int32_t scale = input.ConsumeBool() ? input.PickValueInArray(scales)
                                                   : input.ConsumeIntegral<std::int32_t>();
    view.SetView(scale, Coordinate(input), Coordinate(input));
    // Helper threads, forced for these small maps, must draw the same.
    view.DrawThreads = input.ConsumeBool() ? 3 : 1;

    // The reference first: it deciphers for itself, before the renderer
    // holds any point file.
    const QImage expected = mapview::test::ReferenceDrawing(view, width, height);
    view.DrawMap();
    const QImage first = view.SurfaceImage().copy();
    if (first != expected) {
        std::abort(); // the renderer and the rules disagree
    }
    view.DrawMap();
    if (view.SurfaceImage() != first || first.size() != QSize(width, height) ||
        view.Bar.Position != 0) {
        std::abort();
    }
    return 0;
}
