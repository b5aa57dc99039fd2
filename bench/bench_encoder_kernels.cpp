// The encoder's kernels, portable against SSE2 on the same buffers: the codec
// quantisers, forward transforms, combined transform-and-quantise kernels and
// half-sample planes, and the macroblock analysis slots 75 and 76. There is no
// outside library to compare with; the ratio portable / SSE2 is printed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ZetBenchCodecTables.h"
#include "ZetBenchRatio.h"
#include "h264/ZetH264DspInternal.h"
#include "video/ZetVideoKernelTableInternal.h"
#include "video/ZetVideoMbAnalysisInternal.h"

namespace {

// Each benchmark fetches its table once before the timed loop, so the loop pays for calls through
// the kernel pointers but not for choosing them.
const ZetH264DspRoutines &Codec(int vector) { return ZetBenchCodecTable(vector); }

const ZetVideoKernels &Video(int vector) { return ZetBenchVideoTable(vector); }

std::vector<int16_t> Residuals(size_t n) {
    std::vector<int16_t> r(n);
    // Scatters the index and folds it into -255 to 255, the range a difference of two 8-bit
    // samples can take. Index 0 gives -255; index 1 gives 2654435761 >> 20 = 2531, 2531 % 511 =
    // 487, and so 232. The sequence is fixed, so both tables get the same input on every run.
    for (size_t i = 0; i < n; ++i)
        r[i] = (int16_t)((int32_t)(i * 2654435761u >> 20) % 511 - 255);
    return r;
}

void Quantize4x4(benchmark::State &state) {
    const auto &k = Codec((int)state.range(0));
    std::vector<int16_t> src = Residuals(16 * 64), dst(16);
    uint32_t result = 0;
    for (auto _ : state)
        for (int b = 0; b < 64; ++b) {
            // One iteration is 64 blocks stored one after another, 16 values each. b & 1 switches
            // that argument between 0 and 1, so each value accounts for half of the calls. All
            // blocks write to the same small dst, which keeps the output in cache.
            k.Quantize4x4(src.data() + 16 * b, 4, dst.data(), 4, 28, b & 1, &result);
            benchmark::DoNotOptimize(result);
        }
}

void Quantize8x8(benchmark::State &state) {
    const auto &k = Codec((int)state.range(0));
    // 16 blocks of 64 values are 1024 residuals, as many as the 4x4 benchmark handles, so the
    // times per iteration cover equal amounts of data.
    std::vector<int16_t> src = Residuals(64 * 16), dst(64);
    uint32_t result = 0;
    for (auto _ : state)
        for (int b = 0; b < 16; ++b) {
            k.Quantize8x8(src.data() + 64 * b, 8, dst.data(), 8, 28, b & 1, &result);
            benchmark::DoNotOptimize(result);
        }
}

void QuantizeDc(benchmark::State &state) {
    const auto &k = Codec((int)state.range(0));
    std::vector<int16_t> src = Residuals(16 * 64), dst(16);
    uint32_t result = 0;
    for (auto _ : state)
        for (int b = 0; b < 64; ++b) {
            k.QuantizeLumaDc4x4(src.data() + 16 * b, 4, dst.data(), 4, 28, &result);
            // Runs on the same source position and output as the luma call before it, so this row
            // is the sum of both DC kernels and cannot show which of them changed.
            k.QuantizeChromaDc2x2(src.data() + 16 * b, dst.data(), 28, 1, &result);
            benchmark::DoNotOptimize(result);
        }
}

// Covers the 8x8 transform alone. The 4x4 luma work is timed together with its quantiser in
// CombinedKernels.
void ForwardTransforms(benchmark::State &state) {
    const auto &k = Codec((int)state.range(0));
    std::vector<int16_t> src = Residuals(64 * 16), dst(64);
    for (auto _ : state)
        for (int b = 0; b < 16; ++b) {
            k.ForwardTransform8x8(src.data() + 64 * b, 8, dst.data(), 8);
            benchmark::DoNotOptimize(dst.data());
        }
}

void CombinedKernels(benchmark::State &state) {
    const auto &k = Codec((int)state.range(0));
    const std::vector<int16_t> src = Residuals(256 + 128);
    std::vector<int16_t> luma(256), chroma(128);
    uint8_t coded = 0, cb = 0, cr = 0;
    for (auto _ : state) {
        // The kernels overwrite the buffers they are given, so the residuals are restored each
        // time; without this, the second iteration would work on the first one's output. The copy
        // of 256 luma and 128 chroma values is timed, equally for both tables.
        memcpy(luma.data(), src.data(), 256 * sizeof(int16_t));
        memcpy(chroma.data(), src.data() + 256, 128 * sizeof(int16_t));
        k.TransformQuantizeLuma4x4Blocks(luma.data(), 28, 0, &coded);
        cb = cr = 0;
        k.TransformQuantizeChroma(chroma.data(), 28, 0, &cb, &cr);
        // Rebuilt in each iteration because the kernel gets a writable pointer and may change the
        // values.
        int16_t dc[8] = {1, 0, 0, 0, 3, 0, 0, 0};
        k.ThresholdChromaDc(dc, &cb);
        benchmark::DoNotOptimize(coded + cb + cr);
    }
}

// A 1280x720 reference picture with the planes' 32-sample borders.
void HalfSamplePlanes(benchmark::State &state) {
    const auto &k = Codec((int)state.range(0));
    // The width is 8 less than the stride. Starting at column 4, a row covers columns 4 to 1339 of
    // 1344 and leaves four on each side for the filter's neighbouring samples.
    constexpr int32_t kWidth = 1280 + 56, kHeight = 720, kStride = 1280 + 64;
    std::vector<uint8_t> src((size_t)kStride * (kHeight + 8));
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = (uint8_t)(i * 7 + i / kStride * 3);
    std::vector<uint8_t> h(src.size()), v(src.size()), c(src.size());
    std::vector<int16_t> work(2 * (kWidth + 16 + 8));
    // Row 3, column 4, the same offset in all four planes. The 720 rows end at row 722 of 728,
    // which leaves three rows above and five below, enough for H.264's six-tap filter with its two
    // samples before and three after.
    const size_t origin = (size_t)3 * kStride + 4;
    for (auto _ : state) {
        k.InterpolateHalfSamplePlanes(src.data() + origin, h.data() + origin, v.data() + origin, c.data() + origin,
                                      kStride, kWidth, kHeight, work.data());
        benchmark::DoNotOptimize(c.data());
    }
}

// The same picture in the 64 x 16 tiles the encoder builds on first read:
// short rows, so the per-row work around the vector steps shows.
void HalfSampleTiles(benchmark::State &state) {
    const auto &k = Codec((int)state.range(0));
    // Here width and height include the 32-sample borders, 1344 x 784, so the tiles cover more
    // rows than the plane benchmark does.
    constexpr int32_t kWidth = 1280 + 64, kHeight = 720 + 64, kStride = 1280 + 64, kTileWidth = 64, kTileHeight = 16;
    std::vector<uint8_t> src((size_t)kStride * (kHeight + 8) + 8);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = (uint8_t)(i * 7 + i / kStride * 3);
    std::vector<uint8_t> h(src.size()), v(src.size()), c(src.size());
    std::vector<int16_t> work(2 * (kTileWidth + 16));
    const size_t origin = (size_t)3 * kStride + 4;
    for (auto _ : state) {
        // 784 / 16 gives 49 rows of tiles. Across, x runs from 0 to 1216, which is 20 tiles, so
        // one iteration makes 980 kernel calls. The 8 taken off the width rules out a tile at x =
        // 1280, which from column 4 would run past the end of its row.
        for (int32_t y = 0; y + kTileHeight <= kHeight; y += kTileHeight)
            for (int32_t x = 0; x + kTileWidth <= kWidth - 8; x += kTileWidth) {
                const size_t at = origin + (size_t)y * kStride + (size_t)x;
                k.InterpolateHalfSamplePlanes(src.data() + at, h.data() + at, v.data() + at, c.data() + at, kStride,
                                              kTileWidth, kTileHeight, work.data());
            }
        benchmark::DoNotOptimize(c.data());
    }
}

// 396 macroblocks (a 352x288 picture's worth) through slot 75 or 76.
void MbAnalysis(benchmark::State &state, bool blend) {
    const auto &k = Video((int)state.range(0));
    ZetVideoMbAnalysisParams params;
    ZetVideoMbAnalysisParamsConstructDefault(&params);
    // One macroblock in a single buffer: 256 luma bytes, then two chroma blocks of 64 at offsets
    // 256 and 320. The kernel call below uses these offsets with strides of 16 and 8.
    std::vector<uint8_t> cur(16 * 16 + 2 * 64), prev(cur.size()), out(cur.size()), work(256);
    for (size_t i = 0; i < cur.size(); ++i)
        cur[i] = (uint8_t)(i * 13), prev[i] = (uint8_t)(i * 13 + (i % 5));
    uint32_t dc = 0;
    // Chosen before the loop, so the test of blend is not timed.
    const auto kernel = blend ? k.MbAnalyzeBlend : k.MbAnalyzeCopy;
    for (auto _ : state)
        for (int mb = 0; mb < 396; ++mb) {
            // The same macroblock goes through 396 times, so its data stays in cache and the time
            // is the kernel's, not the memory's. The argument that alternates between 0 and 140
            // gives odd and even calls different input.
            const uint8_t flags = kernel(&params, cur.data(), cur.data() + 256, cur.data() + 320, 16, 8, prev.data(),
                                         prev.data() + 256, prev.data() + 320, 16, 8, out.data(), out.data() + 256,
                                         out.data() + 320, 16, 8, &dc, 16, 235, 0, mb & 1 ? 140 : 0, work.data(),
                                         nullptr);
            benchmark::DoNotOptimize(flags);
        }
}
// These wrappers give the two variants names of their own, which BENCHMARK registers and kNames
// repeats.
void MbAnalyzeCopy(benchmark::State &state) { MbAnalysis(state, false); }
void MbAnalyzeBlend(benchmark::State &state) { MbAnalysis(state, true); }

// main derives its ratio rows from this list, so a benchmark registered below without an entry
// here runs but gets no ratio, and the spelling must match the function's name.
const char *const kNames[] = {"Quantize4x4", "Quantize8x8", "QuantizeDc", "ForwardTransforms", "CombinedKernels",
                              "HalfSamplePlanes", "HalfSampleTiles", "MbAnalyzeCopy", "MbAnalyzeBlend"};

BENCHMARK(Quantize4x4)->Arg(0)->Arg(1);
BENCHMARK(Quantize8x8)->Arg(0)->Arg(1);
BENCHMARK(QuantizeDc)->Arg(0)->Arg(1);
BENCHMARK(ForwardTransforms)->Arg(0)->Arg(1);
BENCHMARK(CombinedKernels)->Arg(0)->Arg(1);
// One iteration handles a whole picture, hence milliseconds. The unit is not part of the
// benchmark's name, so the lookup in main is unaffected.
BENCHMARK(HalfSamplePlanes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(HalfSampleTiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(MbAnalyzeCopy)->Arg(0)->Arg(1);
BENCHMARK(MbAnalyzeBlend)->Arg(0)->Arg(1);

} // namespace

// Argument 0 is the portable table, 1 this processor's vector table.
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::vector<std::vector<std::string>> rows;
    // Quantize4x4 becomes the label "Quantize4x4 portable / SSE2" with the runs "Quantize4x4/0"
    // and "Quantize4x4/1", the names the library forms from function and argument.
    for (const char *name : kNames)
        rows.push_back({std::string(name) + " portable / SSE2", std::string(name) + "/0", std::string(name) + "/1"});
    reporter.PrintRatios(rows);
    benchmark::Shutdown();
    return 0;
}
