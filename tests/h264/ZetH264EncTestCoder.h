// Test support for the encode call and the band jobs: a configured encoder, a
// stand-in slice coder that writes a few recognisable bytes per slice and
// "takes" a seeded time on a per-thread clock, and output buffers that record
// every slice handed back.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Os/ZetTime.h"
#include "h264/ZetH264Bitstream.h"
#include "h264/ZetH264EncModule.h"
#include "h264/ZetH264Encoder.h"
#include "support/ZetTestAllocator.h"
#include "video/ZetYuv420Image.h"

namespace zet_h264_enc_test {

// `layers` dyadic spatial layers over a w x h input, `bands` threads.
struct Config {
    ZetH264EncCfg cfg;
    ZetH264EncSLyrCfg slyr[3];
    // The encoder takes this as a null-ended list: the fourth entry stays null, so three layers
    // still have an end. The pointers lead into this object's own `slyr`, so a copied Config would
    // go on pointing into the first one.
    const ZetH264EncSLyrCfg *list[4] = {};
    Config(uint32_t w, uint32_t h, uint32_t layers = 1, uint32_t bands = 1, uint32_t mode = 4) {
        ZetH264EncCfgConstructDefault(&cfg);
        cfg.width = w;
        cfg.height = h;
        cfg.maxThreads = bands;
        for (uint32_t s = 0; s < 3; ++s) {
            ZetH264EncSLyrCfgConstruct(&slyr[s], 1);
            slyr[s].temporalLayeringMode = mode;
            list[s] = s < layers ? &slyr[s] : nullptr;
        }
    }
};

// What the stand-in coder saw of one slice.
struct SliceRecord {
    const ZetH264EncLayerState *layer;
    uint32_t firstMb;
    uint32_t count;
    uint16_t frameNum;
    uint8_t sliceType;
    uint8_t skipFlag;
    uint16_t numMbsMinus1;
    uint8_t idc;
    std::thread::id thread;
};

// The slice coder's behaviour, shared by every band thread.
struct StubCoder {
    uint32_t maxMbsPerSlice = 0xFFFFFFFF;
    uint32_t bytesPerSlice = 6; // NAL header, then 0xAA bytes: nothing to escape
    uint32_t seed = 1;
    // Nanoseconds per macroblock of the band starting at a macroblock, else the seeded time.
    std::vector<std::pair<uint32_t, ZetTime>> costByBandStart;
    // Guards `slices` and `codedCount`, which band threads fill; the settings above are read
    // without it, so set them before encoding starts.
    std::mutex lock;
    std::vector<SliceRecord> slices;
    std::vector<uint32_t> codedCount[ZET_H264_ENC_MAX_CODED_LAYERS];
};

// The slice-coder callback has no user pointer, so it finds its settings here; EncoderTest sets
// and clears it.
inline StubCoder *gStub = nullptr;
// One clock per thread lets bands run side by side without one band's work showing up in another's
// time.
inline thread_local ZetTime tNow = 0;

inline ZetTime StubClock(void *) { return tNow; }

inline uint32_t Mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    return x ^ (x >> 16);
}

// Takes the first macroblock from the band's slice header, writes a fixed number of bytes,
// advances this thread's clock by count x cost and logs the slice. With a band end of 43 and a
// limit of 4, slices starting at 33, 37 and 41 get 4, 4 and 3 macroblocks.
inline uint32_t StubEncodeSlice(ZetH264EncBandState *band, ZetH264EncLayerState *layer, ZetH264Encoder *encoder,
                                uint32_t *lastMbOut, uint32_t capacity, ZetBool startCode) {
    StubCoder *stub = gStub;
    // A band's first slice sets the thread's clock to the band's start, since the same thread may
    // have run another band before.
    if (band->mbsDone == 0)
        tNow = band->startTime;
    const uint32_t first = band->sliceHeader.firstMbInSlice;
    const bool skipped = band->sliceHeader.sliceSkipFlag != 0;
    // A skipped slice spans the whole layer, beyond this band's own rows.
    const uint32_t remaining = skipped ? layer->mbCount : band->bandLastMb - first + 1;
    const uint32_t count = std::min(remaining, stub->maxMbsPerSlice);
    const uint32_t bytes = (startCode ? 4 : 0) + stub->bytesPerSlice;
    // Checked before the first write, so a refusal leaves the writer, the counts and the log as
    // they were and the call can be repeated with more room.
    if (bytes > capacity)
        return ZET_H264_ENC_NO_ROOM;
    if (startCode)
        ZetH264BitWriterPutBits(&band->writer, 1, 32);
    ZetH264BitWriterPutBits(&band->writer, 0x65, 8);
    for (uint32_t i = 1; i < stub->bytesPerSlice; ++i)
        ZetH264BitWriterPutBits(&band->writer, 0xAA, 8);
    // 1 to 1000 ns, never 0, and fixed by seed, band and slice start, so the times repeat from run
    // to run whatever the thread scheduling.
    ZetTime perMb = (ZetTime)(Mix(stub->seed * 7919u + band->bandFirstMb * 31u + first) % 1000 + 1);
    for (const auto &[start, cost] : stub->costByBandStart)
        if (start == band->bandFirstMb)
            perMb = cost;
    tNow += perMb * count;
    uint32_t n = 0;
    while (n < encoder->codedLayers && encoder->layers[n].state != layer)
        ++n;
    {
        std::lock_guard<std::mutex> guard(stub->lock);
        stub->slices.push_back(SliceRecord{layer, first, count, band->sliceHeader.frameNum,
                                           band->sliceHeader.sliceType, band->sliceHeader.sliceSkipFlag,
                                           band->sliceHeader.numMbsInSliceMinus1,
                                           band->sliceHeader.disableDeblockingFilterIdc, std::this_thread::get_id()});
        std::vector<uint32_t> &counts = stub->codedCount[n];
        // Growing keeps earlier counts and adds zeros, so the counts add up across slices and
        // pictures.
        counts.resize(layer->mbCount);
        for (uint32_t i = first; i < first + count && i < layer->mbCount; ++i)
            ++counts[i];
    }
    // A skipped slice is credited with the band's own size, not the layer's, so a band coded by
    // one skipped slice ends exactly at its total.
    band->mbsDone += skipped ? band->bandLastMb - band->bandFirstMb + 1 : count;
    band->qpSum += band->sliceQp * count;
    *lastMbOut = first + count - 1;
    return ZET_H264_ENC_OK;
}

// Output buffers for the callbacks; `missingBand` gets none.
struct Output {
    ZetAllocator *allocator;
    uint32_t capacity = 4096;
    int32_t missingBand = -1;
    std::mutex lock;
    // A deque, since appending leaves the addresses of earlier elements valid: band threads still
    // hold pointers from Get.
    std::deque<ZetDataBuffer> buffers;
    // Lengths stand in the order slices finish, which need not be band order.
    std::vector<uint32_t> doneBytes;
    std::atomic<uint32_t> lastSlices{0};

    explicit Output(ZetAllocator *a) : allocator(a) {}
    ~Output() {
        for (ZetDataBuffer &b : buffers)
            ZetDataBufferDestruct(&b);
    }
    static ZetDataBuffer *Get(void *user, const ZetH264EncBandJob *job) {
        auto *self = static_cast<Output *>(user);
        if ((int32_t)job->bandIndex == self->missingBand)
            return nullptr;
        std::lock_guard<std::mutex> guard(self->lock);
        self->buffers.emplace_back();
        ZetDataBufferConstructWithCapacity(&self->buffers.back(), self->capacity, self->allocator);
        return &self->buffers.back();
    }
    static void Done(void *user, ZetDataBuffer *buffer, const ZetH264EncBandJob *job) {
        auto *self = static_cast<Output *>(user);
        {
            std::lock_guard<std::mutex> guard(self->lock);
            self->doneBytes.push_back(buffer->length);
        }
        if (job->bandDone)
            ++self->lastSlices;
    }
};

// A w x h I420 image with a pattern that differs per picture.
struct Image {
    ZetYuv420Image image{};
    Image(uint32_t w, uint32_t h, ZetAllocator *allocator, uint32_t seed = 0) {
        ZetYuv420ImageConstruct(&image, w, h, allocator, allocator);
        Fill(seed);
    }
    ~Image() { ZetYuv420ImageDestruct(&image); }
    void Fill(uint32_t seed) {
        const uint32_t w = ZetYuv420ImageGetWidth(&image), h = ZetYuv420ImageGetHeight(&image);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                ZetYuv420ImageGetYData(&image)[y * ZetYuv420ImageGetYStride(&image) + x] =
                    (uint8_t)Mix(seed * 131071u + y * 4099u + x);
        for (uint32_t y = 0; y < h / 2; ++y)
            for (uint32_t x = 0; x < w / 2; ++x) {
                ZetYuv420ImageGetUData(&image)[y * ZetYuv420ImageGetUStride(&image) + x] = (uint8_t)(x + 3 * y + seed);
                // Unsigned arithmetic wraps before the cast: with seed 1 the first V sample is
                // 255.
                ZetYuv420ImageGetVData(&image)[y * ZetYuv420ImageGetVStride(&image) + x] = (uint8_t)(5 * x + y - seed);
            }
    }
};

// A started encoder module and stand-in coder on the test clock.
class EncoderTest : public ::testing::Test {
  protected:
    ZetTestAllocator allocator;
    StubCoder stub;
    ZetH264Encoder e{};
    bool built = false;

    void SetUp() override {
        ASSERT_TRUE(ZetH264EncoderInitialize());
        gStub = &stub;
        ZetTimeSetMonotonicClock(StubClock, nullptr);
    }
    // Order matters: the encoder goes while the clock and the stub are still in place, and the
    // leak count comes after it has freed its memory.
    void TearDown() override {
        if (built)
            ZetH264EncoderDestruct(&e);
        ZetTimeSetMonotonicClock(nullptr, nullptr);
        gStub = nullptr;
        EXPECT_EQ(allocator.liveBlocks(), 0u);
        ZetH264EncoderUninitialize();
    }
    void Build(const Config &c) {
        ASSERT_EQ(ZetH264EncoderConstruct(&e, &c.cfg, c.list, allocator), &e);
        // The stub goes in once construction has succeeded; on failure the assertion returns first
        // and `built` stays false, so TearDown destroys nothing.
        e.banding.encodeSlice = StubEncodeSlice;
        built = true;
    }
    uint32_t Encode(Output &out, const ZetYuv420Image *image, const uint32_t *requests = nullptr) {
        return ZetH264EncoderEncodeFromYuv420Image(&e, requests, image, Output::Get, Output::Done, &out, nullptr,
                                                   nullptr, 0, 0);
    }
};

} // namespace zet_h264_enc_test
