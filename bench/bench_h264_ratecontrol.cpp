// Rate control at 720p: 300 pictures of each ffmpeg-generated sequence
// (testsrc2, mandelbrot; 10 s at 30 fps) through the whole encoder at 1000,
// 2500 and 5000 kbit/s, graceful degradation on. Reports the achieved rate,
// its deviation from the target, the pictures coded and the downsample
// requests to the owner (which nobody acts on here); the time is the
// encoder's alone (reading the source is paused).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "h264/ZetH264EncModule.h"
#include "h264/ZetH264Encoder.h"
#include "video/ZetVideoCommon.h"
#include "video/ZetYuv420Image.h"

namespace {

constexpr uint32_t kWidth = 1280, kHeight = 720, kPictures = 300, kFps = 30;
const char *const kSources[] = {"testsrc2", "mandelbrot"};

// Output buffers for the band callbacks; only their sizes are kept.
struct Sink {
    ZetAllocator *allocator = nullptr;
    std::mutex lock;
    std::deque<ZetDataBuffer> buffers;
    uint64_t bytes = 0;
    static ZetDataBuffer *Get(void *user, const ZetH264EncBandJob *) {
        auto *self = static_cast<Sink *>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        self->buffers.emplace_back();
        ZetDataBufferConstructWithCapacity(&self->buffers.back(), 1400, self->allocator);
        return &self->buffers.back();
    }
    static void Done(void *user, ZetDataBuffer *buffer, const ZetH264EncBandJob *) {
        auto *self = static_cast<Sink *>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        self->bytes += buffer->length;
    }
    // Buffers of the picture just coded are returned.
    void Release() {
        for (ZetDataBuffer &b : buffers)
            ZetDataBufferDestruct(&b);
        buffers.clear();
    }
};

// Downsample requests of graceful degradation: where the QP range and the
// lowest frame rate no longer hold the rate, the owner is asked to shrink the input.
void CountDownsample(const ZetGdSignal *signal, void *user) {
    if (signal->signal == ZET_GD_DOWNSAMPLE)
        ++*static_cast<uint32_t *>(user);
}

bool ReadPicture(FILE *pipe, ZetYuv420Image *image) {
    const auto read = [&](uint8_t *plane, uint32_t stride, uint32_t w, uint32_t h) {
        for (uint32_t y = 0; y < h; ++y)
            if (fread(plane + (size_t)y * stride, 1, w, pipe) != w)
                return false;
        return true;
    };
    return read(ZetYuv420ImageGetYData(image), ZetYuv420ImageGetYStride(image), kWidth, kHeight) &&
           read(ZetYuv420ImageGetUData(image), ZetYuv420ImageGetUStride(image), kWidth / 2, kHeight / 2) &&
           read(ZetYuv420ImageGetVData(image), ZetYuv420ImageGetVStride(image), kWidth / 2, kHeight / 2);
}

// range(0): source index, range(1): kbit/s, range(2): rate-control method.
void RateControl720p(benchmark::State &state) {
    ZetVideoCommonInitialize();
    if (!ZetH264EncoderInitialize()) {
        state.SkipWithError("encoder module");
        return;
    }
    ZetAllocator *allocator = ZetVideoCommonGetDefaultAllocator();
    const uint32_t kbps = (uint32_t)state.range(1);
    ZetH264EncCfg cfg;
    ZetH264EncCfgConstructDefault(&cfg);
    cfg.width = kWidth;
    cfg.height = kHeight;
    cfg.maxThreads = 4;
    ZetH264EncSLyrCfg slyr;
    ZetH264EncSLyrCfgConstruct(&slyr, 1);
    slyr.qLyr[0].rateControl.rcMethod = (uint32_t)state.range(2);
    slyr.qLyr[0].rateControl.autoQpRange = ZET_TRUE;
    const ZetH264EncSLyrCfg *list[4] = {&slyr, nullptr, nullptr, nullptr};
    const uint32_t hints[1] = {3}; // both low picture flags: the temporal shares adapt
    uint64_t bits = 0;
    uint32_t coded = 0, downsample = 0;
    for (auto _ : state) {
        ZetH264Encoder e{};
        if (ZetH264EncoderConstruct(&e, &cfg, list, allocator) != &e) {
            state.SkipWithError("encoder");
            break;
        }
        ZetH264EncoderSetFrameRate(&e, kFps);
        ZetH264EncoderSetTargetBitrate(&e, kbps);
        downsample = 0;
        ZetH264EncoderSetGdCallback(&e, CountDownsample, &downsample);
        state.PauseTiming();
        const std::string command = std::string("ffmpeg -nostdin -loglevel error -f lavfi -i ") +
                                    kSources[state.range(0)] + "=size=1280x720:rate=30 -frames:v " +
                                    std::to_string(kPictures) + " -pix_fmt yuv420p -f rawvideo -";
        FILE *pipe = popen(command.c_str(), "r");
        ZetYuv420Image image{};
        ZetYuv420ImageConstruct(&image, kWidth, kHeight, allocator, allocator);
        Sink sink;
        sink.allocator = allocator;
        coded = 0;
        while (pipe != nullptr && ReadPicture(pipe, &image)) {
            state.ResumeTiming();
            ZetH264EncoderEncodeFromYuv420Image(&e, nullptr, &image, Sink::Get, Sink::Done, &sink, nullptr, hints, 0,
                                                0);
            state.PauseTiming();
            coded += ZetH264EncoderGetGdFrameDropped(&e) ? 0 : 1;
            sink.Release();
        }
        if (pipe != nullptr)
            pclose(pipe);
        ZetYuv420ImageDestruct(&image);
        bits = sink.bytes * 8;
        state.ResumeTiming();
        ZetH264EncoderDestruct(&e);
    }
    const double achieved = (double)bits * kFps / kPictures / 1000.0;
    state.counters["kbps"] = achieved;
    state.counters["deviation%"] = 100.0 * (achieved - kbps) / kbps;
    state.counters["coded"] = coded;
    state.counters["downsample"] = downsample;
    state.SetLabel(kSources[state.range(0)]);
    ZetH264EncoderUninitialize();
}

BENCHMARK(RateControl720p)
    ->ArgNames({"source", "kbps", "method"})
    ->ArgsProduct({{0, 1}, {1000, 2500, 5000}, {2, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
