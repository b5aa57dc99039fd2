// Tile layout: one compute for N = 1..18 tiles in a 1920x1080 window and one snap
// on a warm range cache, beside the plain square-root grid (columns =
// ceil(sqrt(N))) that a caller without the arrangement table would write.
#include <benchmark/benchmark.h>

#include <cmath>

#include "Os/ZetMemory.h"
#include "appframework/ZetAppRenderer2dLayout.h"

namespace {

// Times layout computation and size snapping for given tile counts, with a hand-written grid as
// the yardstick. The tile count comes from state.range(0), and setup stays ahead of the timed
// loop. The layout is constructed on the allocator, so the allocator is built first and destructed
// last.
struct BenchLayout {
    BenchLayout() {
        ZetMemoryAllocatorConstruct(&allocator);
        ZetAppRenderer2dLayoutConstruct(&layout, 16, 9, 30, 0, 1, 1, 1, &allocator);
    }
    ~BenchLayout() {
        ZetAppRenderer2dLayoutDestruct(&layout);
        ZetMemoryAllocatorDestruct(&allocator);
    }
    ZetAllocator allocator;
    ZetAppRenderer2dLayout layout;
};

void BM_LayoutCompute(benchmark::State &state) {
    BenchLayout bench;
    const uint32_t n = (uint32_t)state.range(0);
    ZetRect rects[ZET_APP_RENDERER_2D_LAYOUT_MAX_TILES];
    uint32_t ranks[ZET_APP_RENDERER_2D_LAYOUT_MAX_TILES];
    for (auto _ : state) {
        benchmark::DoNotOptimize(ZetAppRenderer2dLayoutCompute(&bench.layout, n, 1, 1920, 1080, rects, ranks));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LayoutCompute)->DenseRange(1, 18);

void BM_SquareRootGrid(benchmark::State &state) {
    const uint32_t n = (uint32_t)state.range(0);
    ZetRect rects[ZET_APP_RENDERER_2D_LAYOUT_MAX_TILES];
    uint32_t width = 1920, height = 1080;
    for (auto _ : state) {
        benchmark::DoNotOptimize(width);
        // Five tiles give ceil(2.236) = 3 columns and (5 + 2) / 3 = 2 rows; adding columns - 1
        // rounds up, so a partly filled last row counts.
        const uint32_t columns = (uint32_t)std::ceil(std::sqrt((double)n));
        const uint32_t rows = (n + columns - 1) / columns;
        for (uint32_t k = 0; k < n; k++) {
            const uint32_t x = k % columns, y = k / columns;
            // Multiplying before dividing gives neighbours the same shared edge, without gap or
            // overlap. With n = 5, tile k = 4 has x = 1, y = 1 and spans 640, 540 to 1280, 1080.
            rects[k] = ZetRect{(int32_t)(width * x / columns), (int32_t)(height * y / rows),
                               (int32_t)(width * (x + 1) / columns), (int32_t)(height * (y + 1) / rows)};
        }
        benchmark::DoNotOptimize(rects);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SquareRootGrid)->DenseRange(1, 18);

void BM_LayoutSnapWarm(benchmark::State &state) {
    BenchLayout bench;
    const uint32_t n = (uint32_t)state.range(0);
    uint32_t w = 1000, h = 1000;
    // Untimed call with the loop's tile count and limits, so the first timed pass does not pay for
    // filling the cache.
    ZetAppRenderer2dLayoutSnapSize(&bench.layout, n, 0, &w, &h, 1000, 1000, 160, 90, 7680, 4320, 0, 0);
    uint32_t step = 0;
    for (auto _ : state) {
        // The masks keep w in 700..1723 and h in 500..1011: step 74 gives 774 and 500 + (518 &
        // 511) = 506.
        w = 700 + (step & 1023);
        h = 500 + ((step * 7) & 511);
        step++;
        ZetAppRenderer2dLayoutSnapSize(&bench.layout, n, 0, &w, &h, 1000, 1000, 160, 90, 7680, 4320, 0, 0);
        benchmark::DoNotOptimize(w);
        benchmark::DoNotOptimize(h);
    }
}
// A stride of 17 from 1 yields just 1 and 18; Arg(9) adds a middle count.
BENCHMARK(BM_LayoutSnapWarm)->DenseRange(1, 18, 17)->Arg(9);

} // namespace

BENCHMARK_MAIN();
