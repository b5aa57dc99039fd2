// The decoder's inner kernels, portable against this processor's vector table
// on the same buffers: luma interpolation per fraction and block size, and
// deblocking of whole macroblocks (strengths and the six edge filter calls).
// The ratio portable / vector is printed for each.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ZetBenchCodecTables.h"
#include "ZetBenchRatio.h"
#include "h264/ZetH264Deblock.h"
#include "h264/ZetH264DspInternal.h"
#include "h264/ZetH264MbData.h"
#include "video/ZetVideoKernelTableInternal.h"

namespace {

const ZetH264DspRoutines &Codec(int vector) { return ZetBenchCodecTable(vector); }

// A smooth picture with some noise, as decoded pictures look.
std::vector<uint8_t> Picture(int32_t width, int32_t height) {
    std::vector<uint8_t> p((size_t)width * height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            p[(size_t)y * width + x] = (uint8_t)(96 + (x + 2 * y) / 3 % 64 + (int32_t)((x * 7 + y * 13) % 5));
    return p;
}

constexpr int32_t kStride = 256, kRows = 96;

// Arguments: vector, width, dx, dy. Height = width; 16 blocks per iteration.
void InterpolateLuma(benchmark::State &state) {
    const auto &k = Codec((int)state.range(0));
    const int32_t size = (int32_t)state.range(1), dx = (int32_t)state.range(2), dy = (int32_t)state.range(3);
    const std::vector<uint8_t> src = Picture(kStride, kRows);
    std::vector<uint8_t> dst((size_t)kStride * kRows);
    for (auto _ : state) {
        for (int32_t b = 0; b < 16; ++b) {
            const size_t at = (size_t)(8 + 4 * (b / 4)) * kStride + 8 + 40 * (b % 4);
            k.InterpolateLuma(src.data() + at, kStride, dst.data() + at, kStride, dx, dy, size, size);
        }
        benchmark::DoNotOptimize(dst.data());
    }
}

// One macroblock: both directions' inner strengths, then luma and both chroma
// planes across columns and rows, as the decoder's deblocking pass calls them.
void DeblockMacroblock(benchmark::State &state) {
    const auto &k = Codec((int)state.range(0));
    // Filtered again each iteration: smoothed samples keep passing the edge tests.
    std::vector<uint8_t> work = Picture(kStride, kRows);
    ZetH264MbData record{};
    record.kind = ZET_H264_MB_P;
    record.mbType = 3;
    for (int i = 0; i < 16; ++i) {
        record.nonzeroLuma[i] = (uint8_t)(i % 3 == 0);
        record.mv[i] = {(int16_t)(i * 3 % 7), (int16_t)(i % 4)};
    }
    const uint8_t alpha[2] = {40, 40}, beta[2] = {8, 8};
    const uint8_t tc0[16] = {2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    uint8_t bS[2][16];
    for (auto _ : state) {
        for (int32_t mb = 0; mb < 8; ++mb) {
            uint8_t *luma = work.data() + 8 * kStride + 8 + 20 * mb;
            uint8_t *chroma = work.data() + 40 * kStride + 8 + 20 * mb;
            for (int d = 0; d < 2; ++d) {
                bS[d][0] = bS[d][1] = bS[d][2] = bS[d][3] = (uint8_t)(mb % 2 ? 4 : 2);
                k.DeblockInnerEdgeStrengths(&record, kZetH264DeblockBlockTables[d], d == 0 ? ZET_TRUE : ZET_FALSE,
                                            ZET_FALSE, bS[d] + 4);
            }
            k.DeblockLumaVerticalEdges(luma, kStride, alpha, beta, tc0, bS[0]);
            k.DeblockChromaVerticalEdges(chroma, kStride, alpha, beta, tc0, bS[0]);
            k.DeblockChromaVerticalEdges(chroma + 24 * kStride, kStride, alpha, beta, tc0, bS[0]);
            k.DeblockLumaHorizontalEdges(luma, kStride, alpha, beta, tc0, bS[1]);
            k.DeblockChromaHorizontalEdges(chroma, kStride, alpha, beta, tc0, bS[1]);
            k.DeblockChromaHorizontalEdges(chroma + 24 * kStride, kStride, alpha, beta, tc0, bS[1]);
        }
        benchmark::DoNotOptimize(work.data());
    }
}

void LumaArguments(benchmark::internal::Benchmark *b) {
    for (int64_t size : {4, 8, 16})
        for (int64_t dy = 0; dy < 4; ++dy)
            for (int64_t dx = 0; dx < 4; ++dx)
                if (dx != 0 || dy != 0)
                    for (int64_t vector : {0, 1})
                        b->Args({vector, size, dx, dy});
}

BENCHMARK(InterpolateLuma)->Apply(LumaArguments);
BENCHMARK(DeblockMacroblock)->Arg(0)->Arg(1);

} // namespace

// Argument 0 is the portable table, 1 this processor's vector table.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::vector<std::vector<std::string>> rows;
    for (int size : {4, 8, 16})
        for (int dy = 0; dy < 4; ++dy)
            for (int dx = 0; dx < 4; ++dx) {
                if (dx == 0 && dy == 0)
                    continue;
                const std::string tail =
                    "/" + std::to_string(size) + "/" + std::to_string(dx) + "/" + std::to_string(dy);
                rows.push_back({"InterpolateLuma " + std::to_string(size) + "x" + std::to_string(size) + " (" +
                                    std::to_string(dx) + ", " + std::to_string(dy) + ") portable / vector",
                                "InterpolateLuma/0" + tail, "InterpolateLuma/1" + tail});
            }
    rows.push_back({"DeblockMacroblock portable / vector", "DeblockMacroblock/0", "DeblockMacroblock/1"});
    reporter.PrintRatios(rows);
    benchmark::Shutdown();
    return 0;
}
