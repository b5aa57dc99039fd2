// CABAC bins per second: the encoder's arithmetic engine over a realistic mix
// (mostly likely symbols, some bypass bins), beside the decoder's engine
// reading the same bins back (no outside library exposes a bin-level coder).
// Whole High-profile CABAC pictures, one thread, beside libx264 (veryfast,
// zerolatency, CABAC) at the same constant QP on the same moving scene.
#include <benchmark/benchmark.h>

extern "C" {
#include <x264.h>
}

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "h264/ZetH264Bitstream.h"
#include "h264/ZetH264Cabac.h"
#include "h264/ZetH264EncCabac.h"
#include "h264/ZetH264EncModule.h"
#include "h264/ZetH264Encoder.h"
#include "video/ZetYuv420Image.h"
#include "ZetBenchHeap.h"

namespace {

// Runs four benchmarks over two seeded inputs that are built once, on first use, and shared
// read-only, so both sides of a comparison get the same data. The bin pair sends one list through
// the arithmetic coder: the encode run writes it to memory, while the decode run first makes that
// stream itself, untimed, then reads it back in the same order. The picture pair copies each scene
// picture into an input image with the clock stopped, times the encode call and adds up the output
// bytes.
constexpr size_t kBins = 1 << 20;

// Three parallel arrays, one entry per bin, plus the 32 starting contexts. For a context-coded
// bin, value 1 means "the less likely symbol"; for a bypass bin it is the bit itself.
struct Bins {
    std::vector<uint8_t> context, value, bypass;
    std::vector<ZetH264CabacContext> start = std::vector<ZetH264CabacContext>(32);
    Bins() {
        std::mt19937 random(1);
        for (ZetH264CabacContext &c : start) {
            c.pStateIdx = (uint16_t)(random() % 40);
            c.valMPS = (uint16_t)(random() & 1);
        }
        // The draw order (context, bypass, value) is part of the data: changing it gives another
        // sequence from the same seed. About 1 bin in 8 is bypass, and about 1 in 6 of the rest is
        // a less likely symbol, so roughly 153,000 of the 1,048,576 bins.
        for (size_t i = 0; i < kBins; ++i) {
            context.push_back((uint8_t)(random() % 32));
            bypass.push_back(random() % 8 == 0 ? 1 : 0);
            value.push_back((uint8_t)(random() % 6 == 0 ? 1 : 0)); // XOR with the MPS when written
        }
    }
};

const Bins &TheBins() {
    static const Bins bins;
    return bins;
}

// Writes every bin into buffer; returns the bytes written.
uint32_t Encode(const Bins &b, std::vector<uint8_t> &buffer) {
    // Coding adapts the contexts, so each run works on a copy and starts from the same states.
    std::vector<ZetH264CabacContext> contexts = b.start;
    ZetBitstream w;
    ZetBitstreamConstruct(&w, buffer.data(), (uint32_t)buffer.size(), ZET_FALSE);
    ZetH264CabacEncEngine e;
    ZetH264CabacEngineInit(&e);
    for (size_t i = 0; i < kBins; ++i) {
        if (b.bypass[i])
            ZetH264CabacEncodeBypass(&e, &w, b.value[i]);
        else {
            ZetH264CabacContext *c = &contexts[b.context[i]];
            // valMPS is read at the moment of coding because adaptation can flip it. With valMPS
            // 1, value 0 codes bin 1 (the likely one) and value 1 codes bin 0.
            ZetH264CabacEncodeDecision(&e, &w, c, c->valMPS ^ b.value[i]);
        }
    }
    // A terminate bin of 1 closes the arithmetic codeword; the flush must follow it to push out
    // the bits still held in the engine, and only then is the byte index read.
    ZetH264CabacEncodeTerminate(&e, &w, 1);
    ZetH264CabacFlush(&e, &w);
    return w.byteIndex;
}

void EncodeBins(benchmark::State &state) {
    const Bins &b = TheBins();
    // One byte per bin is ample: an H.264 bin shifts out fewer than 8 bits even for the least
    // likely symbol.
    std::vector<uint8_t> buffer(kBins);
    for (auto _ : state)
        benchmark::DoNotOptimize(Encode(b, buffer));
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)kBins);
}

void DecodeBins(benchmark::State &state) {
    const Bins &b = TheBins();
    std::vector<uint8_t> bytes(kBins);
    // The stream is cut to its coded length, so the reader is constructed over coded bytes only.
    bytes.resize(Encode(b, bytes));
    for (auto _ : state) {
        std::vector<ZetH264CabacContext> contexts = b.start;
        ZetBitstream r;
        ZetBitstreamConstruct(&r, bytes.data(), (uint32_t)bytes.size(), ZET_FALSE);
        ZetH264CabacEngine d;
        ZetH264CabacInitEngine(&d, &r);
        uint32_t sum = 0;
        // Each bin must be read with the same call and context as it was written; one mismatch
        // would throw off the bins after it. The sum gives the decoded values a use, so the calls
        // cannot be optimised away.
        for (size_t i = 0; i < kBins; ++i)
            sum += b.bypass[i] ? ZetH264CabacDecodeBypass(&d, &r)
                               : ZetH264CabacDecodeDecision(&d, &r, &contexts[b.context[i]]);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)kBins);
}

constexpr uint32_t kWidth = 1280, kHeight = 720, kQp = 30, kScenePictures = 32;

// I420 pictures of a textured background panning under a drifting square, with noise.
struct Scene {
    std::vector<std::vector<uint8_t>> pictures;
    Scene() {
        std::mt19937 random(7);
        const size_t lumaSize = (size_t)kWidth * kHeight;
        for (uint32_t t = 0; t < kScenePictures; ++t) {
            std::vector<uint8_t> p(lumaSize * 3 / 2);
            for (uint32_t y = 0; y < kHeight; ++y)
                for (uint32_t x = 0; x < kWidth; ++x) {
                    // The background moves 2 left and 1 up per picture: x=100, y=10 at t=0 and
                    // x=98, y=9 at t=1 both give 320 & 255 = 64.
                    uint32_t v = ((x + 2 * t) * 3 + (y + t) * 2) & 0xFF;
                    // The square moves the other way, 5 right and 2 down per picture. At t=31 it
                    // spans x 455 to 654 and y 262 to 461, still inside the picture. Its texture
                    // depends on x and y alone, so it does not travel with the square.
                    if (x >= 300 + 5 * t && x < 500 + 5 * t && y >= 200 + 2 * t && y < 400 + 2 * t)
                        v = 180 + ((x ^ y) & 31);
                    p[(size_t)y * kWidth + x] = (uint8_t)std::min(v + (uint32_t)(random() % 6), 255u);
                }
            // One index runs through U and then V, giving values 96 to 127 without noise, in a
            // pattern that shifts by 3 samples per picture.
            for (size_t i = lumaSize; i < p.size(); ++i)
                p[i] = (uint8_t)(96 + ((i + 3 * t) & 31));
            pictures.push_back(std::move(p));
        }
    }
};

const Scene &TheScene() {
    static const Scene scene;
    return scene;
}

// Output side of our encoder, reached through the user pointer. Every job gets the same buffer, so
// Done must have counted and emptied it before Get hands it out again.
struct Sink {
    ZetDataBuffer buffer;
    uint64_t bytes = 0;
    static ZetDataBuffer *Get(void *user, const ZetH264EncBandJob *) { return &static_cast<Sink *>(user)->buffer; }
    static void Done(void *user, ZetDataBuffer *buffer, const ZetH264EncBandJob *) {
        static_cast<Sink *>(user)->bytes += buffer->length;
        buffer->length = 0;
    }
};

// Our encoder, profile 100 with CABAC and transform8x8Mode 1, one band.
void OursHighCabac(benchmark::State &state) {
    const Scene &scene = TheScene();
    ZetH264EncoderInitialize();
    ZetH264EncCfg cfg;
    ZetH264EncCfgConstructDefault(&cfg);
    cfg.width = kWidth;
    cfg.height = kHeight;
    cfg.maxThreads = 1;
    cfg.startCodes = ZET_TRUE;
    ZetH264EncSLyrCfg slyr;
    ZetH264EncSLyrCfgConstruct(&slyr, 1);
    slyr.temporalLayeringMode = ZET_H264_TEMPORAL_FLAT;
    slyr.transform8x8Mode = 1;
    slyr.qLyr[0].entropyCodingMode = 1;
    slyr.qLyr[0].rateControl.initialQp = kQp;
    slyr.qLyr[0].rateControl.rcMethod = ZET_H264_ENC_RATE_FIXED_QP;
    // Clears the per-level QP offsets, so that the fixed QP applies unchanged at each temporal
    // level.
    for (ZetH264EncTLevelCfg &level : slyr.tLevel)
        level.deltaQp = 0;
    const ZetH264EncSLyrCfg *list[2] = {&slyr, nullptr};
    ZetH264Encoder encoder{};
    if (ZetH264EncoderConstruct(&encoder, &cfg, list, ZetBenchHeap()) == nullptr) {
        state.SkipWithError("encoder construction failed");
        return;
    }
    ZetYuv420Image image;
    ZetYuv420ImageConstruct(&image, kWidth, kHeight, ZetBenchHeap(), ZetBenchHeap());
    Sink sink;
    ZetDataBufferConstructWithCapacity(&sink.buffer, 4u << 20, ZetBenchHeap());
    uint32_t t = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<uint8_t> &p = scene.pictures[t++ % kScenePictures];
        // Planes are copied row by row because the image's stride may exceed the width. In the
        // source, U starts at byte 921,600 and V at 1,152,000.
        for (uint32_t y = 0; y < kHeight; ++y)
            memcpy(ZetYuv420ImageGetYData(&image) + (size_t)y * ZetYuv420ImageGetYStride(&image),
                   p.data() + (size_t)y * kWidth, kWidth);
        const size_t chroma = (size_t)kWidth * kHeight / 4;
        for (uint32_t y = 0; y < kHeight / 2; ++y) {
            memcpy(ZetYuv420ImageGetUData(&image) + (size_t)y * ZetYuv420ImageGetUStride(&image),
                   p.data() + (size_t)kWidth * kHeight + (size_t)y * kWidth / 2, kWidth / 2);
            memcpy(ZetYuv420ImageGetVData(&image) + (size_t)y * ZetYuv420ImageGetVStride(&image),
                   p.data() + (size_t)kWidth * kHeight + chroma + (size_t)y * kWidth / 2, kWidth / 2);
        }
        state.ResumeTiming();
        if (ZetH264EncoderEncodeFromYuv420Image(&encoder, nullptr, &image, Sink::Get, Sink::Done, &sink, nullptr,
                                                nullptr, 0, 0) != 0) {
            state.SkipWithError("encode failed");
            // SkipWithError does not leave a range-based loop by itself, so the break is required.
            break;
        }
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    state.counters["bytes/picture"] = (double)sink.bytes / (double)std::max<int64_t>(1, (int64_t)state.iterations());
    ZetDataBufferDestruct(&sink.buffer);
    ZetYuv420ImageDestruct(&image);
    ZetH264EncoderDestruct(&encoder);
    ZetH264EncoderUninitialize();
}

// libx264, High profile with CABAC: veryfast, zerolatency, one thread.
void X264HighCabac(benchmark::State &state) {
    const Scene &scene = TheScene();
    x264_param_t param;
    // The preset fills the whole parameter struct, so it has to come before the individual
    // settings; the profile is applied last, to constrain the final values.
    x264_param_default_preset(&param, "veryfast", "zerolatency");
    param.i_threads = 1;
    param.i_width = (int)kWidth;
    param.i_height = (int)kHeight;
    param.i_csp = X264_CSP_I420;
    param.b_cabac = 1;
    param.rc.i_rc_method = X264_RC_CQP;
    param.rc.i_qp_constant = (int)kQp;
    param.i_log_level = X264_LOG_ERROR;
    x264_param_apply_profile(&param, "high");
    x264_t *encoder = x264_encoder_open(&param);
    if (encoder == nullptr) {
        state.SkipWithError("x264_encoder_open failed");
        return;
    }
    x264_picture_t in, out;
    x264_picture_alloc(&in, X264_CSP_I420, (int)kWidth, (int)kHeight);
    uint64_t bytes = 0;
    int64_t pts = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<uint8_t> &p = scene.pictures[(size_t)pts % kScenePictures];
        const size_t luma = (size_t)kWidth * kHeight, chroma = luma / 4;
        for (uint32_t y = 0; y < kHeight; ++y)
            memcpy(in.img.plane[0] + (size_t)y * in.img.i_stride[0], p.data() + (size_t)y * kWidth, kWidth);
        for (uint32_t y = 0; y < kHeight / 2; ++y) {
            memcpy(in.img.plane[1] + (size_t)y * in.img.i_stride[1], p.data() + luma + (size_t)y * kWidth / 2,
                   kWidth / 2);
            memcpy(in.img.plane[2] + (size_t)y * in.img.i_stride[2],
                   p.data() + luma + chroma + (size_t)y * kWidth / 2, kWidth / 2);
        }
        // pts is both the scene index, modulo 32, and the timestamp, which has to keep rising when
        // the scene starts over.
        in.i_pts = pts++;
        state.ResumeTiming();
        x264_nal_t *nals = nullptr;
        int count = 0;
        // Returns the total size of the NAL units, or a negative value on error. The units belong
        // to the encoder and are not freed here. With zerolatency no pictures are held back, so
        // nothing needs draining after the loop.
        const int size = x264_encoder_encode(encoder, &nals, &count, &in, &out);
        if (size < 0) {
            state.SkipWithError("x264_encoder_encode failed");
            break;
        }
        bytes += (uint64_t)size;
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    state.counters["bytes/picture"] = (double)bytes / (double)std::max<int64_t>(1, (int64_t)state.iterations());
    x264_picture_clean(&in);
    x264_encoder_close(encoder);
}

} // namespace

BENCHMARK(EncodeBins)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeBins)->Unit(benchmark::kMillisecond);
// The fixed count makes both encoders code the same 64 pictures, two passes over the scene, so
// bytes per picture can be compared.
BENCHMARK(OursHighCabac)->Unit(benchmark::kMillisecond)->Iterations(64);
BENCHMARK(X264HighCabac)->Unit(benchmark::kMillisecond)->Iterations(64);
BENCHMARK_MAIN();
