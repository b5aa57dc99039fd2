// The capturer's per-frame work on a 1280x720 camera: the centred 16:9 crop
// converted to I420 (and its 3/4 and 1/2 scaled forms) from YUY2, NV12 and
// the 32-bit "BGRA" layout (bytes x, R, G, B), beside libswscale doing the
// same on the same frames. The "theirs / ours" ratios print at the end.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Os/ZetMemory.h"
#include "ZetBenchRatio.h"
#include "ZetBenchSwscale.h"
#include "video/ZetVideoFormat.h"

namespace {

constexpr int kWidth = 1280, kHeight = 960; // a 4:3 camera: the crop is 1280x720
constexpr int kCropWidth = 1280, kCropHeight = 720;
// This gives (960 - 720) / 2 = 120 rows above the crop. It has to stay even, because the NV12
// chroma plane has half as many rows and its crop starts at row 120 / 2 = 60.
constexpr int kY = (kHeight - kCropHeight) / 2;

struct Source {
    const char *fourCc;
    AVPixelFormat pixelFormat;
    // The value 1 also marks the NV12 layout: Frame and BM_Swscale test for it to account for the
    // second, chroma plane.
    int bytesPerPixel; // of the first plane
};
constexpr Source kSources[] = {
    {"YUY2", AV_PIX_FMT_YUYV422, 2},
    {"NV12", AV_PIX_FMT_NV12, 1},
    {"BGRA", AV_PIX_FMT_ARGB, 4},
};
struct Scale {
    const char *name;
    uint32_t percent;
    int width, height;
};
// Each size must agree with its percentage, since our converter gets both: 1280 * 75 / 100 = 960
// and 720 * 75 / 100 = 540.
constexpr Scale kScales[] = {{"1/1", 100, 1280, 720}, {"3/4", 75, 960, 540}, {"1/2", 50, 640, 360}};

std::vector<uint8_t> Frame(const Source &s) {
    // NV12 holds a full luma plane and a half-height chroma plane, so 1280 * 960 * 3 / 2 = 1843200
    // bytes; YUY2 needs 2457600.
    const size_t size = s.bytesPerPixel == 1 ? (size_t)kWidth * kHeight * 3 / 2
                                             : (size_t)kWidth * kHeight * s.bytesPerPixel;
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = (uint8_t)(i * 7 / 5);
    return bytes;
}

void BM_Ours(benchmark::State &state, Source source, Scale scale) {
    const std::vector<uint8_t> frame = Frame(source);
    ZetMediaFormat format;
    ZetMediaFormatConstructFromString(&format, source.fourCc);
    ZetAllocator *allocator = ZetAllocatorGetDefault();
    const uint32_t finalWidth = scale.percent == 100 ? 0 : scale.width;
    const uint32_t finalHeight = scale.percent == 100 ? 0 : scale.height;
    for (auto _ : state) {
        // The image is built and destroyed inside the timed loop, so both count towards our time,
        // while the swscale run writes into one buffer allocated beforehand.
        ZetYuv420Image image;
        if (ZetYuv420ImageConstructConverted(frame.data(), kWidth, &image, &format, kWidth, kHeight, kCropWidth,
                                             kCropHeight, 0, kY, scale.percent, finalWidth, finalHeight, 0, allocator,
                                             allocator) == nullptr) {
            // SkipWithError only marks the run as failed and does not leave the loop, hence the
            // break.
            state.SkipWithError("conversion refused");
            break;
        }
        benchmark::DoNotOptimize(ZetYuv420ImageGetYData(&image));
        ZetYuv420ImageDestruct(&image);
    }
}

void BM_Swscale(benchmark::State &state, Source source, Scale scale) {
    const std::vector<uint8_t> frame = Frame(source);
    // The context knows only the crop's size; the position of the crop is expressed through the
    // plane pointers below.
    SwsContext *context = ZetBenchSwscaleContext(kCropWidth, kCropHeight, source.pixelFormat, scale.width,
                                                 scale.height, AV_PIX_FMT_YUV420P, SWS_BILINEAR);
    if (context == nullptr) {
        state.SkipWithError("libswscale refused the conversion");
        return;
    }
    const uint8_t *planes[4] = {};
    int strides[4] = {};
    strides[0] = kWidth * source.bytesPerPixel;
    planes[0] = frame.data() + (size_t)kY * strides[0];
    // Interleaved chroma rows are as long in bytes as the luma rows. The plane begins at 1280 *
    // 960 = 1228800 and the crop 60 rows later, at 1305600.
    if (source.bytesPerPixel == 1) {
        strides[1] = kWidth;
        planes[1] = frame.data() + (size_t)kWidth * kHeight + (size_t)(kY / 2) * kWidth;
    }
    // Holds the three I420 planes back to back. At 640x360, Y takes 230400 bytes, U starts there,
    // and V starts at 230400 * 5 / 4 = 288000.
    std::vector<uint8_t> out((size_t)scale.width * scale.height * 3 / 2);
    uint8_t *dst[4] = {out.data(), out.data() + (size_t)scale.width * scale.height,
                       out.data() + (size_t)scale.width * scale.height * 5 / 4, nullptr};
    int dstStrides[4] = {scale.width, scale.width / 2, scale.width / 2, 0};
    for (auto _ : state) {
        sws_scale(context, planes, strides, 0, kCropHeight, dst, dstStrides);
        benchmark::DoNotOptimize(out.data());
    }
    sws_freeContext(context);
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::vector<std::string>> ratios;
    for (const Source &s : kSources)
        for (const Scale &scale : kScales) {
            const std::string name = std::string(s.fourCc) + "/" + scale.name;
            benchmark::RegisterBenchmark(("ours/" + name).c_str(), BM_Ours, s, scale)->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("swscale/" + name).c_str(), BM_Swscale, s, scale)
                ->Unit(benchmark::kMicrosecond);
            // The names must match the registered ones exactly, with the swscale run first so that
            // it is the one divided by ours.
            ratios.push_back({name, "swscale/" + name, "ours/" + name});
        }
    benchmark::Initialize(&argc, argv);
    // BM_Ours fetches the default allocator, so it has to be up before the benchmarks run and may
    // go down only after them.
    if (!ZetDefaultAllocatorInitialize())
        return 1;
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios(ratios);
    benchmark::Shutdown();
    ZetDefaultAllocatorUninitialize();
    return 0;
}
