// Colour conversions of one 1920x1080 picture through the video kernel table,
// portable and vector, beside libswscale (sws_scale, one thread, same-size
// conversion between the matching pixel formats) on the same buffers. Each
// engine run also reports its time over libswscale's, measured in the same run.
#include <benchmark/benchmark.h>

#include "ZetBenchSwscale.h"

#include <cstdint>
#include <vector>

#include "video/ZetVideoCommon.h"
#include "video/ZetVideoKernelTableInternal.h"

namespace {

// Both are even, so the halved chroma sizes, 960 x 540, are exact.
constexpr int32_t kWidth = 1920, kHeight = 1080;

// Source and destination planes large enough for every conversion here.
struct Buffers {
    std::vector<uint8_t> y, u, v, packed, uv;
    Buffers()
        : y((size_t)(kWidth + 64) * (kHeight + 2)), u((size_t)(kWidth / 2 + 32) * (kHeight / 2 + 1)), v(u.size()),
          packed((size_t)4 * kWidth * kHeight), uv((size_t)kWidth * kHeight / 2) {
        // A smooth picture with some texture, so that no path is trivially flat.
        for (int32_t r = 0; r < kHeight; ++r) {
            // Rows are packed at a stride of kWidth, so the extra columns and rows in the
            // allocation lie behind the picture as slack. The values stay within 16 to 235.
            for (int32_t x = 0; x < kWidth; ++x)
                y[(size_t)r * kWidth + x] = (uint8_t)(16 + (x * 3 + r * 2 + (x ^ r) % 17) % 220);
        }
        for (size_t i = 0; i < u.size(); ++i)
            u[i] = (uint8_t)(64 + i * 7 % 128), v[i] = (uint8_t)(80 + i * 5 % 120);
        // The i / 4096 term shifts the pattern by one every 4096 bytes. Without it the bytes would
        // repeat every 256.
        for (size_t i = 0; i < packed.size(); ++i)
            packed[i] = (uint8_t)(i * 13 + i / 4096);
        for (size_t i = 0; i < uv.size(); ++i)
            uv[i] = (uint8_t)(60 + i * 3 % 140);
    }
};

// Built on the first call and then shared by all runs. Conversions overwrite what others read:
// YuyvToI420 replaces the planes that I420ToBgra takes as input, so the picture's content depends
// on which runs came before, while its size and layout do not.
Buffers &SharedBuffers() {
    static Buffers buffers;
    return buffers;
}

// Both tables are built once, on the first call, and live until the program ends, so the returned
// reference stays valid. The two differ only in the feature set handed to the builder: none for
// portable, the processor's own for vector.
const ZetVideoKernels &Table(bool vector) {
    static const struct Tables {
        ZetVideoKernels portable{}, vector{};
        Tables() {
            ZetVideoCommonInitialize(); // the random pool for the dither draws
            ZetVideoKernelTableBuild(&portable, ZET_VIDEO_CPU_NONE, ZetVideoKernelVersionsGet());
            ZetVideoKernelTableBuild(&vector, ZetVideoKernelFeaturesFromProcessor(), ZetVideoKernelVersionsGet());
        }
    } tables;
    return vector ? tables.vector : tables.portable;
}

enum class Case { I420ToBgra, I420ToBgraDither2, YuyvToI420, UyvyToI420, Nv12ToI420, BgraToI420, Rgb24ToI420 };

// One conversion by the engine's table.
void RunEngine(const ZetVideoKernels &k, Case c, Buffers &b) {
    const int32_t cw = kWidth / 2;
    switch (c) {
    case Case::I420ToBgra:
    case Case::I420ToBgraDither2:
        // The planes come first and the packed picture last, in this direction as in the opposite
        // one. The final argument is 0 for the plain case and 2 for the dithered one.
        k.I420ToBgra(b.y.data(), kWidth, b.u.data(), cw, b.v.data(), cw, b.packed.data(), 4 * kWidth, kWidth, kHeight,
                     c == Case::I420ToBgra ? 0 : 2);
        break;
    case Case::YuyvToI420:
        k.YuyvToI420(b.y.data(), kWidth, b.u.data(), cw, b.v.data(), cw, b.packed.data(), 2 * kWidth, kWidth, kHeight);
        break;
    case Case::UyvyToI420:
        k.UyvyToI420(b.y.data(), kWidth, b.u.data(), cw, b.v.data(), cw, b.packed.data(), 2 * kWidth, kWidth, kHeight);
        break;
    case Case::Nv12ToI420:
        // NV12 takes two kernels: the luma is a straight plane copy out of packed, and the chroma
        // is split from uv. The split is given cw = 960 pairs per row, which are the 1920 bytes of
        // its source stride.
        k.CopyPlane(b.packed.data(), kWidth, b.y.data(), kWidth, kWidth, kHeight);
        k.DeinterleaveUv(b.uv.data(), kWidth, b.u.data(), cw, b.v.data(), cw, cw, kHeight / 2);
        break;
    case Case::BgraToI420:
        k.BgraToI420(b.y.data(), kWidth, b.u.data(), cw, b.v.data(), cw, b.packed.data(), 4 * kWidth, kWidth, kHeight);
        break;
    case Case::Rgb24ToI420:
        k.Rgb24ToI420(b.y.data(), kWidth, b.u.data(), cw, b.v.data(), cw, b.packed.data(), 3 * kWidth, kWidth,
                      kHeight);
        break;
    }
}

// libswscale's context and plane pointers for the same conversion.
struct Swscale {
    SwsContext *context = nullptr;
    // sws_scale takes arrays of planes and strides. Entries a format does not use stay null and
    // zero.
    const uint8_t *src[4] = {};
    int srcStride[4] = {};
    uint8_t *dst[4] = {};
    int dstStride[4] = {};

    Swscale(Case c, Buffers &b) {
        // Both sides start as planar 4:2:0, and the switch replaces the one that differs.
        AVPixelFormat from = AV_PIX_FMT_YUV420P, to = AV_PIX_FMT_YUV420P;
        uint8_t *packed = b.packed.data();
        const int cw = kWidth / 2;
        auto planar = [&](const uint8_t **p, int *s) {
            p[0] = b.y.data(), p[1] = b.u.data(), p[2] = b.v.data();
            s[0] = kWidth, s[1] = cw, s[2] = cw;
        };
        // Does the same as planar, but a separate lambda is needed because uint8_t ** does not
        // convert to const uint8_t **.
        auto planarOut = [&](uint8_t **p, int *s) {
            p[0] = b.y.data(), p[1] = b.u.data(), p[2] = b.v.data();
            s[0] = kWidth, s[1] = cw, s[2] = cw;
        };
        switch (c) {
        case Case::I420ToBgra:
        // Both BGRA cases get the same libswscale conversion, so the dithered engine run is
        // measured against the same reference as the plain one.
        case Case::I420ToBgraDither2:
            to = AV_PIX_FMT_BGRA;
            planar(src, srcStride);
            dst[0] = packed, dstStride[0] = 4 * kWidth;
            break;
        case Case::YuyvToI420:
        case Case::UyvyToI420:
        case Case::BgraToI420:
        case Case::Rgb24ToI420: {
            const bool packed422 = c == Case::YuyvToI420 || c == Case::UyvyToI420;
            from = c == Case::YuyvToI420   ? AV_PIX_FMT_YUYV422
                   : c == Case::UyvyToI420 ? AV_PIX_FMT_UYVY422
                   : c == Case::BgraToI420 ? AV_PIX_FMT_BGRA
                                           : AV_PIX_FMT_RGB24;
            // The stride follows from the bytes per pixel: 2 x 1920 = 3840 for the 4:2:2 formats,
            // 7680 for BGRA and 5760 for RGB24.
            src[0] = packed, srcStride[0] = (packed422 ? 2 : (c == Case::BgraToI420 ? 4 : 3)) * kWidth;
            planarOut(dst, dstStride);
            break;
        }
        case Case::Nv12ToI420:
            from = AV_PIX_FMT_NV12;
            src[0] = packed, srcStride[0] = kWidth, src[1] = b.uv.data(), srcStride[1] = kWidth;
            planarOut(dst, dstStride);
            break;
        }
        // Comes last because the switch settles both formats first. The result may be null, which
        // BM_Convert checks before any Run.
        context = ZetBenchSwscaleContext(kWidth, kHeight, from, kWidth, kHeight, to, SWS_BILINEAR);
    }
    // sws_freeContext accepts null, so a failed setup needs no special case.
    ~Swscale() { sws_freeContext(context); }
    void Run() { sws_scale(context, src, srcStride, 0, kHeight, dst, dstStride); }
};


enum class Implementation { Portable, Vector, Swscale };

// The libswscale context is set up for engine runs too, since they need it for the ratio. If it is
// refused, the engine run is skipped as well.
void BM_Convert(benchmark::State &state, Case c, Implementation impl) {
    Buffers &b = SharedBuffers();
    Swscale sws(c, b);
    if (sws.context == nullptr) {
        state.SkipWithError("libswscale refused the conversion");
        return;
    }
    if (impl == Implementation::Swscale) {
        for (auto _ : state) {
            sws.Run();
            // Makes the compiler treat the planes as read, so the writes of each round cannot be
            // dropped.
            benchmark::ClobberMemory();
        }
    } else {
        // Fetched before the loop, so building the tables on first use is not timed.
        const ZetVideoKernels &k = Table(impl == Implementation::Vector);
        for (auto _ : state) {
            RunEngine(k, c, b);
            benchmark::ClobberMemory();
        }
        // The ratio to libswscale, both timed here on the same buffers.
        const double engine = ZetBenchSecondsPerRun([&] { RunEngine(k, c, b); }, 20);
        const double reference = ZetBenchSecondsPerRun([&] { sws.Run(); }, 20);
        // Below 1 the engine is faster: 1 ms against 4 ms gives 0.25.
        state.counters["time_vs_swscale"] = engine / reference;
    }
    // A round handles 2.0736 million pixels, and kIsRate divides the total by the measured time,
    // so 1 ms per round shows as about 2074. The extra runs for the ratio lie outside the loop and
    // count neither as rounds nor as time.
    state.counters["Mpixel/s"] =
        benchmark::Counter((double)kWidth * kHeight * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

void Register() {
    const struct {
        const char *name;
        Case c;
    } cases[] = {
        {"I420ToBgra", Case::I420ToBgra}, {"I420ToBgraDither2", Case::I420ToBgraDither2},
        {"YuyvToI420", Case::YuyvToI420}, {"UyvyToI420", Case::UyvyToI420}, {"Nv12ToI420", Case::Nv12ToI420},
        {"BgraToI420", Case::BgraToI420}, {"Rgb24ToI420", Case::Rgb24ToI420},
    };
    const struct {
        const char *name;
        Implementation impl;
    } impls[] = {{"portable", Implementation::Portable},
                 {"vector", Implementation::Vector},
                 {"swscale", Implementation::Swscale}};
    // Gives 7 x 3 = 21 benchmarks with names like Nv12ToI420/vector. The trailing arguments of
    // RegisterBenchmark are handed to BM_Convert after the state.
    for (const auto &c : cases) {
        for (const auto &i : impls) {
            benchmark::RegisterBenchmark((std::string(c.name) + "/" + i.name).c_str(), BM_Convert, c.c, i.impl)
                ->Unit(benchmark::kMillisecond);
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    // Has to precede RunSpecifiedBenchmarks, which runs what is registered by then.
    Register();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
