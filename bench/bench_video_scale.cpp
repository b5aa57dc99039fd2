// Scaling of one 1280x720 I420 picture by the engine's plane scaler with the
// portable and the vector kernel tables, beside libswscale (one thread, the
// filter that fits each ratio) on the same planes: 2:1, 4:1, 4:3 and 800x450
// (bicubic). Each engine run also reports its time over libswscale's in the
// same run. Then the sharpening and the three smoothing filters, in ms per
// 720p frame (all three planes), portable and vector.
#include <benchmark/benchmark.h>

#include "ZetBenchSwscale.h"

#include <cstdint>
#include <string>
#include <vector>

#include "video/ZetVideoCommon.h"
#include "video/ZetVideoKernelTableInternal.h"
#include "video/ZetVideoScale.h"

namespace {

// The libswscale contexts are created for this source size, so Source() must return a picture of
// exactly these dimensions.
constexpr int32_t kWidth = 1280, kHeight = 720;

// An I420 picture without row padding: the luma stride is width and the chroma stride width / 2.
// The halves round down, which is exact for the even sizes used here, such as 800 x 450 with
// chroma 400 x 225. v takes its size from u, so their order must stay.
struct Picture {
    int32_t width, height;
    std::vector<uint8_t> y, u, v;
    Picture(int32_t w, int32_t h)
        : width(w), height(h), y((size_t)w * h), u((size_t)(w / 2) * (h / 2)), v(u.size()) {}
};

// Filled once, on the first call. The benchmarks bind it as const and write to pictures of their
// own, so every run starts from the same input.
Picture &Source() {
    static Picture picture = [] {
        Picture p(kWidth, kHeight);
        // Smooth gradients with texture, so no path is trivially flat.
        for (int32_t r = 0; r < kHeight; ++r) {
            // Luma stays within 16 to 235, and the XOR term adds the fine texture to the gradient.
            for (int32_t x = 0; x < kWidth; ++x)
                p.y[(size_t)r * kWidth + x] = (uint8_t)(16 + (x * 3 + r * 2 + (x ^ r) % 17) % 220);
        }
        for (size_t i = 0; i < p.u.size(); ++i)
            p.u[i] = (uint8_t)(64 + i * 7 % 128), p.v[i] = (uint8_t)(80 + i * 5 % 120);
        return p;
    }();
    return picture;
}

// Builds both tables on the first call and keeps them for the life of the program. BM_Filter calls
// kernels through the returned reference, while BM_Scale copies the table into the global one.
const ZetVideoKernels &Table(bool vector) {
    static const struct Tables {
        ZetVideoKernels portable{}, vector{};
        Tables() {
            ZetVideoCommonInitialize();
            ZetVideoKernelTableBuild(&portable, ZET_VIDEO_CPU_NONE, ZetVideoKernelVersionsGet());
            ZetVideoKernelTableBuild(&vector, ZetVideoKernelFeaturesFromProcessor(), ZetVideoKernelVersionsGet());
        }
    } tables;
    return vector ? tables.vector : tables.portable;
}


enum class Implementation { Portable, Vector, Swscale };

// Owns a context that is tied to one output size and one filter. The pictures given to Run must
// have the source size and the w and h passed here, because sws_scale takes the output size from
// the context and not from the call.
struct Swscale {
    SwsContext *context = nullptr;
    Swscale(int32_t w, int32_t h, int flags)
        : context(ZetBenchSwscaleContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, w, h, AV_PIX_FMT_YUV420P, flags)) {}
    ~Swscale() { sws_freeContext(context); }
    void Run(const Picture &s, Picture &d) {
        // The fourth plane stays empty, as 4:2:0 without alpha has three.
        const uint8_t *src[4] = {s.y.data(), s.u.data(), s.v.data(), nullptr};
        const int srcStride[4] = {s.width, s.width / 2, s.width / 2, 0};
        uint8_t *dst[4] = {d.y.data(), d.u.data(), d.v.data(), nullptr};
        const int dstStride[4] = {d.width, d.width / 2, d.width / 2, 0};
        sws_scale(context, src, srcStride, 0, s.height, dst, dstStride);
    }
};

// There is no kernel table among the arguments, so the caller has to set ZetVideoKernelTable
// before calling this.
void EngineScale(const Picture &s, Picture &d) {
    ZetVideoScaleI420PlanesFiltered(s.y.data(), s.width, s.u.data(), s.width / 2, s.v.data(), s.width / 2, s.width,
                                    s.height, d.y.data(), d.width, d.u.data(), d.width / 2, d.v.data(), d.width / 2,
                                    d.width, d.height, ZetVideoCommonGetDefaultAllocator());
}

void BM_Scale(benchmark::State &state, int32_t w, int32_t h, int flags, Implementation impl) {
    const Picture &s = Source();
    // The output picture and the context are made before the loop, so neither is part of the time.
    Picture d(w, h);
    Swscale sws(w, h, flags);
    if (sws.context == nullptr) {
        state.SkipWithError("libswscale refused the scaling");
        return;
    }
    if (impl == Implementation::Swscale) {
        for (auto _ : state) {
            sws.Run(s, d);
            benchmark::ClobberMemory();
        }
    } else {
        // The plane scaler calls the process-wide table: it is set for this run.
        ZetVideoKernelTable = Table(impl == Implementation::Vector);
        for (auto _ : state) {
            EngineScale(s, d);
            benchmark::ClobberMemory();
        }
        // Measured while the table chosen above is still set, so the ratio belongs to the same
        // implementation as the timed loop. A value of 0.5 means half of libswscale's time.
        const double engine = ZetBenchSecondsPerRun([&] { EngineScale(s, d); }, 20);
        const double reference = ZetBenchSecondsPerRun([&] { sws.Run(s, d); }, 20);
        state.counters["time_vs_swscale"] = engine / reference;
    }
}

enum class Filter { Sharpen, Smooth, Blur, SmoothStrength };

// Calls the kernels straight from the chosen table, so the global one plays no part here. There is
// no libswscale counterpart, hence a plain flag in place of Implementation.
void BM_Filter(benchmark::State &state, Filter f, bool vector) {
    const ZetVideoKernels &k = Table(vector);
    const Picture &s = Source();
    // work is used by Sharpen alone, as its intermediate plane. The other filters write directly
    // to the destination.
    Picture d(kWidth, kHeight), work(kWidth, kHeight);
    // Sized for the luma plane and reused for the smaller chroma planes, which are filtered one
    // after the other.
    std::vector<uint8_t> scratch(ZetVideoSmoothPlaneStrengthScratchSize(kWidth, kHeight));
    // Filters one plane. The width is passed as the stride throughout, which relies on Picture
    // having no row padding.
    auto plane = [&](const std::vector<uint8_t> &src, std::vector<uint8_t> &dst, std::vector<uint8_t> &tmp,
                     int32_t w, int32_t h) {
        switch (f) {
        case Filter::Sharpen:
            k.SharpenPlane(src.data(), w, w, h, tmp.data(), w, dst.data(), w, 3);
            break;
        case Filter::Smooth:
            k.SmoothPlane(src.data(), w, w, h, dst.data(), w, ZET_FALSE, ZET_FALSE);
            break;
        case Filter::Blur:
            k.BlurPlane(src.data(), w, w, h, dst.data(), w, ZET_FALSE, ZET_FALSE);
            break;
        case Filter::SmoothStrength:
            k.SmoothPlaneStrength(src.data(), w, w, h, dst.data(), w, scratch.data(), ZET_FALSE, ZET_FALSE,
                                  ZET_FALSE, ZET_FALSE, 6);
            break;
        }
    };
    // One round is a whole frame: 921,600 luma samples plus twice 230,400 for chroma, so the time
    // per iteration reads directly as ms per frame.
    for (auto _ : state) {
        plane(s.y, d.y, work.y, kWidth, kHeight);
        plane(s.u, d.u, work.u, kWidth / 2, kHeight / 2);
        plane(s.v, d.v, work.v, kWidth / 2, kHeight / 2);
        benchmark::ClobberMemory();
    }
}

void Register() {
    // The sizes in the names are plain text and must be kept in step with w and h by hand. The
    // flags affect libswscale only, as the engine's scaler is not given a filter.
    const struct {
        const char *name;
        int32_t w, h;
        int flags;
    } scales[] = {
        {"Half_1280x720_to_640x360", 640, 360, SWS_AREA},
        {"Quarter_1280x720_to_320x180", 320, 180, SWS_AREA},
        {"ThreeQuarters_1280x720_to_960x540", 960, 540, SWS_BILINEAR},
        {"Bicubic_1280x720_to_800x450", 800, 450, SWS_BICUBIC},
    };
    const struct {
        const char *name;
        Implementation impl;
    } impls[] = {{"portable", Implementation::Portable},
                 {"vector", Implementation::Vector},
                 {"swscale", Implementation::Swscale}};
    // Gives 4 x 3 = 12 scaling runs, named like Half_1280x720_to_640x360/vector.
    for (const auto &s : scales) {
        for (const auto &i : impls) {
            benchmark::RegisterBenchmark((std::string(s.name) + "/" + i.name).c_str(), BM_Scale, s.w, s.h, s.flags,
                                         i.impl)
                ->Unit(benchmark::kMillisecond);
        }
    }
    const struct {
        const char *name;
        Filter f;
    } filters[] = {{"Sharpen720p", Filter::Sharpen},
                   {"Smooth720p", Filter::Smooth},
                   {"Blur720p", Filter::Blur},
                   {"SmoothStrength720p", Filter::SmoothStrength}};
    // Adds 4 x 2 = 8 filter runs, with the portable one of each pair registered first.
    for (const auto &f : filters) {
        for (bool vector : {false, true}) {
            benchmark::RegisterBenchmark((std::string(f.name) + (vector ? "/vector" : "/portable")).c_str(),
                                         BM_Filter, f.f, vector)
                ->Unit(benchmark::kMillisecond);
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    // The runs must be registered before RunSpecifiedBenchmarks looks for them.
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
