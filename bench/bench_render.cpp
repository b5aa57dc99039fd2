// A window's draw of one frame: an I420 1280 x 720 image filled into a
// 1920 x 1080 window with two labels (a caption bar with a text and a picture),
// beside what a user would otherwise write: libswscale's point scaling of the
// same image to BGRA on one thread plus pixman's composite of the two label
// rectangles. Frames per second per core, the ratio in one run, and the
// allocations of a steady frame (expected 0).
#include <benchmark/benchmark.h>

#include <pixman.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ZetBenchRatio.h"
#include "ZetBenchSwscale.h"
#include "Os/ZetMemory.h"
#include "appframework/ZetDirectXRenderer.h"
#include "appframework/ZetUi.h"
#include "appframework/ZetWindow.h"

namespace {

constexpr uint32_t kImageWidth = 1280;
constexpr uint32_t kImageHeight = 720;
constexpr uint32_t kWindowWidth = 1920;
constexpr uint32_t kWindowHeight = 1080;
// Side of the square label picture, in pixels.
constexpr uint32_t kPicture = 64;

// The heap with a count of allocations, to show that steady drawing takes none.
std::atomic<uint64_t> gAllocations{0};
// Wraps the heap in an allocator that counts allocations but not frees. Both are static because
// the callbacks capture nothing and the allocators must outlive everything built from them.
// Construction runs once; if it failed, each call returns null.
ZetAllocator *CountingHeap() {
    static ZetAllocator heap;
    static ZetAllocator counting;
    static const bool built = [] {
        if (ZetMemoryAllocatorConstruct(&heap) == nullptr)
            return false;
        return ZetAllocatorConstruct(
                   &counting,
                   [](ZetAllocator *, ZetSizeT size) -> void * {
                       gAllocations.fetch_add(1);
                       return ZetAllocatorAllocate(&heap, size);
                   },
                   [](ZetAllocator *, void *block, ZetSizeT size) { ZetAllocatorDeallocate(&heap, block, size); },
                   ZET_ALLOCATOR_UNLIMITED, nullptr) != nullptr;
    }();
    return built ? &counting : nullptr;
}

// Draws a diagonal luma ramp from 16 to 235 over constant chroma. Rows are addressed through the
// image's strides, which may be wider than the picture. Theirs fills its tightly packed planes
// with the same values.
void Fill(ZetYuv420Image *image) {
    for (uint32_t y = 0; y < kImageHeight; y++)
        for (uint32_t x = 0; x < kImageWidth; x++)
            ZetYuv420ImageGetYData(image)[y * ZetYuv420ImageGetYStride(image) + x] = (uint8_t)(16 + (x + y) % 220);
    // 4:2:0 chroma has half the width and half the height of the luma.
    for (uint32_t y = 0; y < kImageHeight / 2; y++) {
        std::memset(ZetYuv420ImageGetUData(image) + y * ZetYuv420ImageGetUStride(image), 110, kImageWidth / 2);
        std::memset(ZetYuv420ImageGetVData(image) + y * ZetYuv420ImageGetVStride(image), 140, kImageWidth / 2);
    }
}

// One flat colour in RGBA order. The alpha of 220 is below opaque, so drawing it needs real
// blending.
std::vector<uint8_t> Picture() {
    std::vector<uint8_t> rgba(kPicture * kPicture * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = 200;
        rgba[i + 1] = 60;
        rgba[i + 2] = 30;
        rgba[i + 3] = 220;
    }
    return rgba;
}

void Ours(benchmark::State &state) {
    ZetAllocator *allocator = CountingHeap();
    ZetWindow window;
    if (allocator == nullptr || ZetWindowConstruct(&window, "bench", kWindowWidth, kWindowHeight, nullptr, nullptr,
                                                   allocator) == nullptr) {
        state.SkipWithError("no window");
        return;
    }
    ZetWindowShow(&window);
    ZetUiLabel labels[2];
    // The numbers are percentages of the window: y 90 and height 10 of 1080 rows give a bar from
    // row 972, 108 rows high, which is the rectangle that Theirs composites.
    ZetUiLabelConstruct(&labels[0], 0, 90, 100, 10, allocator); // the caption bar
    labels[0].backgroundAlpha = 128;
    ZetUiText text;
    ZetUiTextConstruct(&text, "A participant's name", nullptr, 255, 255, 255, allocator);
    ZetVector_ZetUiTextPushBack(&labels[0].texts, &text);
    ZetUiTextDestruct(&text);
    ZetUiLabelConstruct(&labels[1], 2, 2, 10, 10, allocator); // a picture
    std::vector<uint8_t> picture = Picture();
    ZetUiLabelSetPicture(&labels[1], picture.data(), kPicture, kPicture, 0);
    ZetWindowSetLabels(&window, labels, 2);
    ZetUiLabelDestruct(&labels[0]);
    ZetUiLabelDestruct(&labels[1]);
    ZetYuv420Image image;
    ZetYuv420ImageConstruct(&image, kImageWidth, kImageHeight, nullptr, allocator);
    Fill(&image);
    const ZetRect rect{0, 0, (int32_t)kWindowWidth, (int32_t)kWindowHeight}; // fill of 16:9 into 16:9
    // The first frame builds the device, the surface and the labels.
    int32_t result = ZetDirectXRendererRenderImage(window.renderer, &window, &rect, &image);
    // Read after the first frame, so the allocations of that one-time setup stay out of the
    // per-frame count.
    uint64_t before = gAllocations.load();
    for (auto _ : state) {
        result = ZetDirectXRendererRenderImage(window.renderer, &window, &rect, &image);
        benchmark::DoNotOptimize(result);
    }
    if (result != ZET_DIRECTX_RESULT_DRAWN)
        state.SkipWithError("not drawn");
    // Counts what was requested through the counting allocator during the loop. A single
    // allocation in 100 frames would show as 0.01.
    state.counters["allocations/frame"] = (double)(gAllocations.load() - before) / (double)state.iterations();
    state.SetItemsProcessed(state.iterations());
    // The image and the window are released while the static allocator they were built with still
    // exists.
    ZetYuv420ImageDestruct(&image);
    ZetWindowDestruct(&window);
}

void Theirs(benchmark::State &state) {
    // The chroma planes hold a quarter of the luma samples each: 230400 against 921600. Their
    // values match those set in Fill.
    std::vector<uint8_t> y(kImageWidth * kImageHeight, 0), u(kImageWidth * kImageHeight / 4, 110),
        v(kImageWidth * kImageHeight / 4, 140);
    for (uint32_t row = 0; row < kImageHeight; row++)
        for (uint32_t x = 0; x < kImageWidth; x++)
            y[row * kImageWidth + x] = (uint8_t)(16 + (x + row) % 220);
    SwsContext *sws = ZetBenchSwscaleContext(kImageWidth, kImageHeight, AV_PIX_FMT_YUV420P, kWindowWidth,
                                             kWindowHeight, AV_PIX_FMT_BGRA, SWS_POINT);
    if (sws == nullptr) {
        state.SkipWithError("swscale refused");
        return;
    }
    // One 32-bit word per pixel. The scaler writes bytes in B, G, R, A order, which on a
    // little-endian machine is the x8r8g8b8 word that pixman reads.
    std::vector<uint32_t> frame(kWindowWidth * kWindowHeight);
    // Wraps the frame's memory without copying, so the composites blend straight onto the scaler's
    // output. The last argument is the stride in bytes.
    pixman_image_t *target = pixman_image_create_bits(PIXMAN_x8r8g8b8, kWindowWidth, kWindowHeight, frame.data(),
                                                      kWindowWidth * 4);
    // Black at half opacity. 0x8080 is 128 widened to 16 bits (128 * 257), the same alpha as the
    // caption bar in Ours.
    pixman_color_t gray{0, 0, 0, 0x8080};
    pixman_image_t *bar = pixman_image_create_solid_fill(&gray);
    std::vector<uint8_t> rgba = Picture();
    std::vector<uint32_t> premultiplied(kPicture * kPicture);
    // The OVER operator expects colours already multiplied by their alpha. Red 200 at alpha 220
    // becomes 200 * 220 / 255 = 172, green 60 becomes 51 and blue 30 becomes 25. The unsigned type
    // keeps the shift by 24 from overflowing a signed int.
    for (size_t i = 0; i < premultiplied.size(); i++) {
        uint32_t a = rgba[i * 4 + 3];
        premultiplied[i] = a << 24 | (rgba[i * 4] * a / 255) << 16 | (rgba[i * 4 + 1] * a / 255) << 8 |
                           (rgba[i * 4 + 2] * a / 255);
    }
    pixman_image_t *picture =
        pixman_image_create_bits(PIXMAN_a8r8g8b8, kPicture, kPicture, premultiplied.data(), kPicture * 4);
    // The picture scaled into its 192 x 108 label (bilinear), as the label drawer does.
    pixman_transform_t scale;
    // A pixman transform maps destination pixels to source pixels, so enlarging takes a factor
    // below 1: 64 / 108 is about 0.59 of a source pixel per step, and 108 steps cover the 64
    // source pixels.
    pixman_transform_init_scale(&scale, pixman_double_to_fixed((double)kPicture / 108),
                                pixman_double_to_fixed((double)kPicture / 108));
    pixman_image_set_transform(picture, &scale);
    pixman_image_set_filter(picture, PIXMAN_FILTER_BILINEAR, nullptr, 0);
    const uint8_t *planes[3] = {y.data(), u.data(), v.data()};
    const int strides[3] = {(int)kImageWidth, (int)kImageWidth / 2, (int)kImageWidth / 2};
    uint8_t *out[1] = {reinterpret_cast<uint8_t *>(frame.data())};
    const int outStrides[1] = {(int)kWindowWidth * 4};
    for (auto _ : state) {
        // Rewrites the whole frame, so each iteration blends onto fresh pixels. The composites
        // have to follow it, or the scaled image would cover them.
        sws_scale(sws, planes, strides, 0, kImageHeight, out, outStrides);
        pixman_image_composite32(PIXMAN_OP_OVER, bar, nullptr, target, 0, 0, 0, 0, 0, 972, kWindowWidth, 108);
        // The picture keeps its square shape, 108 pixels a side, at 2 percent of the window
        // rounded down: 38 of 1920 and 21 of 1080.
        pixman_image_composite32(PIXMAN_OP_OVER, picture, nullptr, target, 0, 0, 0, 0, 38, 21, 108, 108);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetItemsProcessed(state.iterations());
    // Drops the pixman images while the vectors holding their pixels are still alive; pixman does
    // not own that memory.
    pixman_image_unref(picture);
    pixman_image_unref(bar);
    pixman_image_unref(target);
    sws_freeContext(sws);
}

} // namespace

// UseRealTime appends /real_time to the reported name, and main looks the result up by that full
// name. Renaming a benchmark means changing the lookup too.
BENCHMARK(Ours)->Name("OursRender")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Theirs)->Name("SwscalePixman")->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ZetWindowSelectDisplay(""); // drawn in memory: the draw, not a display server, is measured
    // Comes before any benchmark, since Ours opens a window and builds labels. On failure the
    // program ends without measuring.
    if (!ZetUiInitialize())
        return 1;
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nTime per frame (items/s is frames per second on one core), theirs over ours (above 1: ours is faster)\n");
    // The reporter collected the times during the run above, so the ratio can only be printed
    // afterwards. Each entry names the label, then their benchmark, then ours.
    reporter.PrintRatios(
        {{"I420 720p filled into 1080p with two labels", "SwscalePixman/real_time", "OursRender/real_time"}});
    ZetUiUninitialize();
    benchmark::Shutdown();
    return 0;
}
