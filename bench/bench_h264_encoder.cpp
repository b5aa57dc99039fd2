// Encoder figures that need no slice coder: the block SADs over a 720p
// picture, portable against vector, and the coarse motion pre-search of a
// 720p picture (one band) at the settings the camera profiles use.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ZetBenchCodecTables.h"
#include "ZetBenchRatio.h"
#include "video/ZetVideoCommon.h"
#include "h264/ZetH264EncCoarseMotion.h"

namespace {

constexpr int32_t kWidth = 1280, kHeight = 720, kBorder = 32, kStride = kWidth + 2 * kBorder;

struct Plane {
    std::vector<uint8_t> samples;
    uint8_t *origin;
    explicit Plane(uint32_t seed) : samples((size_t)kStride * (kHeight + 2 * kBorder)) {
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = (uint8_t)((i * 2654435761u + seed) >> 24);
        origin = samples.data() + (size_t)kBorder * kStride + kBorder;
    }
};

// Every 16x16 (or 4x4) block of the picture against the block 3 samples right and 1 down.
void Sad(benchmark::State &state, bool wide) {
    const ZetVideoKernels &k = ZetBenchVideoTable((int)state.range(0));
    const Plane cur(1), ref(2);
    const int32_t size = wide ? 16 : 4;
    const ZetVideoSumKernel sad = wide ? k.Sad16x16 : k.Sad4x4;
    for (auto _ : state) {
        uint32_t total = 0;
        for (int32_t y = 0; y < kHeight; y += size)
            for (int32_t x = 0; x < kWidth; x += size)
                total += sad(cur.origin + (ptrdiff_t)y * kStride + x, kStride,
                             ref.origin + (ptrdiff_t)(y + 1) * kStride + x + 3, kStride);
        benchmark::DoNotOptimize(total);
    }
}
void Sad16x16(benchmark::State &state) { Sad(state, true); }
void Sad4x4(benchmark::State &state) { Sad(state, false); }

// Search and refinement over a 720p picture: one level, grid 2 x 2, window ±4.
void CoarsePreSearch(benchmark::State &state) {
    ZetVideoCommonInitialize(); // installs the vector kernels the search calls, and the allocator
    ZetAllocator *allocator = ZetVideoCommonGetDefaultAllocator();
    ZetH264CoarsePicture *current = ZetH264CoarsePicturesConstruct(1, kWidth, kHeight, allocator);
    ZetH264CoarsePicture *reference = ZetH264CoarsePicturesConstruct(1, kWidth, kHeight, allocator);
    ZetH264CoarseMotionLevel level0{};
    if (current == nullptr || reference == nullptr ||
        ZetH264CoarseMotionConstruct(&level0, kWidth, kHeight, 2, 2, 4, 4, 1, allocator) != 0) {
        state.SkipWithError("no memory");
        return;
    }
    const uint32_t qp[4] = {27, 27, 27, 27};
    ZetH264CoarseMotionSetLambda(&level0, qp, 0);
    for (ZetH264CoarsePicture *p : {current, reference}) {
        ZetH264Picture *picture = p->picture;
        for (uint32_t y = 0; y < picture->height; ++y)
            for (uint32_t x = 0; x < picture->width; ++x)
                picture->luma[(ptrdiff_t)y * picture->lumaStride + x] =
                    (uint8_t)(((x + (p == current ? 3 : 0)) * 7 + y * 3) ^ (y >> 2));
        ZetH264PicturePadBorders(picture);
    }
    ZetH264EncLayerState layer{};
    layer.mbWidth = kWidth / 16;
    layer.mbHeight = kHeight / 16;
    layer.mbCount = layer.mbWidth * layer.mbHeight;
    std::vector<ZetH264EncMbAnalysis> analysis(layer.mbCount);
    std::vector<ZetH264MbData> records(layer.mbCount);
    layer.analysis = analysis.data();
    layer.mbRecords = records.data();
    const ZetH264CoarsePlanes planes{current->picture, reference->picture};
    for (auto _ : state) {
        ZetH264CoarseMotionSearch(&level0, &planes, &layer, 0, layer.mbCount - 1);
        ZetH264CoarseMotionRefine(&level0, &planes, &layer, 0, layer.mbCount - 1);
        benchmark::DoNotOptimize(records[0].mv[0]);
    }
    ZetH264CoarseMotionDestruct(&level0);
    ZetH264CoarsePicturesDestruct(current);
    ZetH264CoarsePicturesDestruct(reference);
}

const char *const kNames[] = {"Sad16x16", "Sad4x4"};

BENCHMARK(Sad16x16)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(Sad4x4)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(CoarsePreSearch)->Unit(benchmark::kMillisecond);

} // namespace

// Argument 0 is the portable table, 1 this processor's vector table.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::vector<std::vector<std::string>> rows;
    for (const char *name : kNames)
        rows.push_back({std::string(name) + " portable / vector", std::string(name) + "/0", std::string(name) + "/1"});
    reporter.PrintRatios(rows);
    benchmark::Shutdown();
    return 0;
}
