// The encoder object: construction and its refusals, layer and band geometry,
// in-place updates against rebuilds, setters, the settings dump, bitrate
// estimates and split, and the header writers read back by ffmpeg and the own
// parsers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Os/ZetRandom.h"
#include "Os/ZetInit.h"
#include "h264/ZetH264EncModule.h"
#include "h264/ZetH264EncOperatingMode.h"
#include "h264/ZetH264Encoder.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "ZetH264EncTestCoder.h"
#include "ZetH264Fixtures.h"

using namespace zet_h264_test;

namespace {

using zet_h264_enc_test::Config;

// Starts and stops the encoder module and nothing more; tests on this fixture destroy their own
// encoders and check for leaks themselves.
class Module : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(ZetH264EncoderInitialize()); }
    void TearDown() override { ZetH264EncoderUninitialize(); }
    ZetTestAllocator allocator;
};

// A started encoder that the fixture destroys.
class Encoder : public Module {
  protected:
    ZetH264Encoder e;
    // True while `e` holds a constructed encoder. A test that destroys `e` itself must clear it,
    // or TearDown destroys the encoder a second time.
    bool built = false;
    void Build(const Config &c) {
        // The assertion leaves Build only, not the calling test, and skips setting `built` when
        // construction fails.
        ASSERT_EQ(ZetH264EncoderConstruct(&e, &c.cfg, c.list, allocator), &e);
        built = true;
    }
    void TearDown() override {
        // The encoder goes before the leak count, since its own blocks would be counted otherwise,
        // and the module is shut down last.
        if (built)
            ZetH264EncoderDestruct(&e);
        EXPECT_EQ(allocator.liveBlocks(), 0u);
        Module::TearDown();
    }
};

// The struct is handed over by value and has no destructor at work: the caller must destruct the
// buffer, before the fixture counts live blocks.
ZetDataBuffer NewBuffer(ZetAllocator *allocator, uint32_t capacity = 4096) {
    ZetDataBuffer b;
    ZetDataBufferConstructWithCapacity(&b, capacity, allocator);
    return b;
}

Bytes Contents(const ZetDataBuffer &b) { return Bytes(b.data, b.data + b.length); }

std::vector<TraceUnit> TraceBytes(const Bytes &stream, const char *name) {
    // The process id keeps test programs of other build trees off the same file.
    const std::string path = std::string(::testing::TempDir()) + "/" + std::to_string(getpid()) + "-" + name;
    {
        // The inner scope closes the file, so its bytes are on disk before TraceFile opens it.
        std::ofstream out(path, std::ios::binary);
        out.write((const char *)stream.data(), (std::streamsize)stream.size());
    }
    std::vector<TraceUnit> traced = TraceFile(path);
    std::remove(path.c_str());
    return traced;
}

} // namespace

TEST_F(Module, RefusedConfigurationsAndTheirStatuses) {
    struct Case {
        const char *what;
        void (*change)(Config &);
        uint32_t status;
    };
    // Each case spoils one setting of an otherwise valid two-layer configuration, so the status
    // can be put down to that setting.
    const Case cases[] = {
        {"three quality layers", [](Config &c) { c.slyr[1].numQLyr = 3; }, 7},
        {"type 2 above the base", [](Config &c) { c.slyr[1].type = 2; }, 13},
        {"a second quality layer", [](Config &c) { c.slyr[0].numQLyr = 2; }, 13},
        {"temporal modes differ", [](Config &c) { c.slyr[0].temporalLayeringMode = 3; }, 14},
        {"codec version 4", [](Config &c) { c.cfg.codecVersion = 4; }, 58},
        {"33 threads", [](Config &c) { c.cfg.maxThreads = 33; }, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Config good(352, 288, 2);
        ZetH264Encoder e;
        ASSERT_EQ(ZetH264EncoderConstruct(&e, &good.cfg, good.list, allocator), &e);
        Config bad(352, 288, 2);
        k.change(bad);
        // Starts true so that a call which leaves it untouched is not mistaken for one that
        // reported no rebuild.
        ZetBool rebuilt = ZET_TRUE;
        EXPECT_EQ(ZetH264EncoderSetEncCfgs(&e, &bad.cfg, bad.list, &rebuilt), k.status);
        // Codec version is checked before anything changes; the others leave a torn-down encoder.
        EXPECT_EQ(ZetH264EncoderIsReady(&e), k.status == 58 ? ZET_TRUE : ZET_FALSE);
        ZetH264EncoderDestruct(&e);
        // The same settings must also be refused at construction. `never` is not destructed: a
        // failed constructor has to give back its memory itself, which the count after this block
        // checks.
        if (k.status != 58) {
            ZetH264Encoder never;
            EXPECT_EQ(ZetH264EncoderConstruct(&never, &bad.cfg, bad.list, allocator), nullptr);
        }
        EXPECT_EQ(allocator.liveBlocks(), 0u);
    }
    Config c(176, 144, 1);
    // A null encoder is refused with 5 although the configuration is valid.
    EXPECT_EQ(ZetH264EncoderSetEncCfgs(nullptr, &c.cfg, c.list, nullptr), 5u);
}

// Fails the first allocation, then the second, and so on until construction gets through. Each
// round covers the clean-up path of one more allocation, and the live-block count must be back at
// 0 after it.
TEST_F(Module, EveryFailingAllocationLeavesNothing) {
    // Two layers and four threads, so that the blocks for an upper layer and for several bands are
    // among those that fail.
    Config c(176, 144, 2, 4);
    int successes = 0;
    // The first success means that `failAt` has passed the last allocation, so the loop can end;
    // 2000 merely keeps it finite.
    for (long failAt = 1; successes == 0 && failAt < 2000; ++failAt) {
        ZetFailingAllocator failing(allocator, failAt);
        ZetH264Encoder e;
        if (ZetH264EncoderConstruct(&e, &c.cfg, c.list, &failing.base) != nullptr) {
            ++successes;
            ZetH264EncoderDestruct(&e);
        }
        EXPECT_EQ(allocator.liveBlocks(), 0u) << "failing allocation " << failAt;
    }
    // Tells an end by success from an end by the 2000 limit.
    EXPECT_EQ(successes, 1);
}

// The macroblock grid is rounded up, so that every layer has exactly twice the one below, while
// the picture sizes follow the input. 650 wide needs 41 macroblocks, which becomes 44, 22 and 11;
// the sizes are 650, then 325 cut to 324, then 162.5 cut to 162.
TEST_F(Encoder, LayerSizesRoundTheInputToWholeMacroblocksOfEveryLayer) {
    struct Case {
        uint32_t w, h, layers;
        uint32_t mbw[3], mbh[3];
        uint32_t lw[3], lh[3];
    };
    const Case cases[] = {
        // 11 x 9 macroblocks rounded to multiples of 2.
        {176, 144, 2, {6, 12}, {5, 10}, {88, 176}, {72, 144}},
        // 41 x 23 rounded to multiples of 4; odd halves rounded down to even.
        {650, 366, 3, {11, 22, 44}, {6, 12, 24}, {162, 324, 650}, {90, 182, 366}},
    };
    for (const Case &k : cases) {
        Config c(k.w, k.h, k.layers);
        Build(c);
        ASSERT_EQ(ZetH264EncoderGetNumCodedLayers(&e), k.layers);
        ZetH264EncSLyrCfg out[3];
        // The list ends with a null, like the one passed in.
        ZetH264EncSLyrCfg *outs[4] = {&out[0], &out[1], &out[2], nullptr};
        ZetH264EncoderGetEncSLyrCfgs(&e, outs);
        for (uint32_t i = 0; i < k.layers; ++i) {
            EXPECT_EQ(e.layers[i].mbWidth, k.mbw[i]) << i;
            EXPECT_EQ(e.layers[i].mbHeight, k.mbh[i]) << i;
            EXPECT_EQ(e.slyr[i].layerWidth, k.lw[i]) << i;
            EXPECT_EQ(e.slyr[i].layerHeight, k.lh[i]) << i;
            EXPECT_EQ(ZetH264EncoderGetLayerDependencyId(&e, i), i);
        }
        // The next case constructs into the same `e`, so this encoder must be gone first.
        ZetH264EncoderDestruct(&e);
        built = false;
    }
}

// The band count is the smaller of the thread count and the base layer's macroblock rows: 48 lines
// make three rows, so 8 threads give 3 bands.
TEST_F(Encoder, BandsFollowTheBaseLayerRows) {
    struct Case {
        uint32_t w, h, threads, bands;
        std::vector<uint32_t> heights; // chroma lines of coded layer 0
        bool pool;
    };
    // In the first case 72 chroma lines over 8 bands would be 9 each; rounded up to an even 10,
    // seven bands take 70 and leave 2 for the last.
    const Case cases[] = {
        {176, 144, 8, 8, {10, 10, 10, 10, 10, 10, 10, 2}, true},
        {64, 48, 8, 3, {8, 8, 8}, true},
        {176, 144, 1, 1, {72}, false},
        {176, 144, 2, 2, {36, 36}, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.w * 1000 + k.threads);
        Config c(k.w, k.h, 1, k.threads);
        Build(c);
        ASSERT_EQ(ZetH264EncoderGetNumBands(&e), k.bands);
        for (uint32_t b = 0; b < k.bands; ++b) {
            EXPECT_EQ(e.bands[b].height[0], k.heights[b]) << b;
            EXPECT_EQ(e.bands[b].first, b == 0 ? ZET_TRUE : ZET_FALSE);
            EXPECT_EQ(e.bands[b].last, b + 1 == k.bands ? ZET_TRUE : ZET_FALSE);
        }
        // The last band must reach the layer's final macroblock, however uneven the split was.
        EXPECT_EQ(e.bands[k.bands - 1].lastMb[0], e.layers[0].mbWidth * e.layers[0].mbHeight - 1);
        // One band runs without a thread pool; with more, the pool has one thread per band.
        EXPECT_EQ(e.poolBuilt, k.pool ? ZET_TRUE : ZET_FALSE);
        if (k.pool) {
            EXPECT_EQ(ZetThreadPoolGetThreadCount(&e.pool), k.bands);
        }
        ZetH264EncoderDestruct(&e);
        built = false;
    }
    // 176 x 144 in 8 bands: one row of 11 macroblocks each, the last takes the rest.
    Config c(176, 144, 1, 8);
    Build(c);
    // Band 3 is the fourth row: 3 x 11 = 33 up to 43. Band 7 starts at 77 and also takes the ninth
    // row.
    EXPECT_EQ(e.bands[3].firstMb[0], 33u);
    EXPECT_EQ(e.bands[3].lastMb[0], 43u);
    EXPECT_EQ(e.bands[7].firstMb[0], 77u);
    // This start comes from an even split by macroblock count, not by rows: 99 / 8 = 12, so 7 x 12
    // = 84, where the band itself starts at 77.
    EXPECT_EQ(e.bands[7].preFirstMb[0], 7 * (99u / 8));
}

TEST_F(Encoder, QpChangesUpdateInPlaceAndEntropyChangesRebuild) {
    Config c(352, 288, 2);
    Build(c);
    // Cleared by hand, so that a true value further down must come from the configuration call.
    e.forceIdr = ZET_FALSE;
    ZetBool rebuilt = ZET_TRUE;
    c.slyr[1].qLyr[0].rateControl.initialQp = 30;
    c.slyr[1].qLyr[0].rateControl.minQp = 20;
    ZetLogCapture log;
    EXPECT_EQ(ZetH264EncoderSetEncCfgs(&e, &c.cfg, c.list, &rebuilt), 0u);
    // The value was true before the call, so false here was written by it. No rebuild also means
    // no forced IDR picture: the stream goes on with the new QPs.
    EXPECT_EQ(rebuilt, ZET_FALSE);
    EXPECT_EQ(e.forceIdr, ZET_FALSE);
    EXPECT_EQ(e.slyr[1].qLyr[0].rateControl.initialQp, 30u);
    EXPECT_EQ(e.slyr[1].qLyr[0].rateControl.minQp, 20u);

    c.slyr[0].qLyr[0].entropyCodingMode = 1;
    EXPECT_EQ(ZetH264EncoderSetEncCfgs(&e, &c.cfg, c.list, &rebuilt), 0u);
    EXPECT_EQ(rebuilt, ZET_TRUE);
    EXPECT_EQ(e.forceIdr, ZET_TRUE);
    // Main profile: CABAC is not part of Baseline, so the new entropy mode shows in the rebuilt
    // parameter set.
    EXPECT_EQ(e.layers[0].sets.sps.profile_idc, 77);

    // An empty layer list tears the encoder down; a good configuration revives it.
    const ZetH264EncSLyrCfg *none[1] = {nullptr};
    EXPECT_NE(ZetH264EncoderSetEncCfgs(&e, &c.cfg, none, &rebuilt), 0u);
    EXPECT_EQ(ZetH264EncoderIsReady(&e), ZET_FALSE);
    EXPECT_EQ(ZetH264EncoderGetNumCodedLayers(&e), 0u);
    // With no layers left the highest layer index is 0 - 1, which is the -1 in the logged warning,
    // so the setter refuses the level.
    EXPECT_EQ(ZetH264EncoderSetGdTopLayerLevel(&e, 1), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING,
                        "ZetH264EncoderSetGdHighestSpatialLevel_ : value not valid sqLyr = -1, l = 1"),
              1u);
    EXPECT_EQ(ZetH264EncoderSetEncCfgs(&e, &c.cfg, c.list, &rebuilt), 0u);
    EXPECT_EQ(ZetH264EncoderIsReady(&e), ZET_TRUE);
}

// A layer's range runs from `lowest` to `highest` and is empty when the first is larger, as for
// layer 1 with {0, 1} and {0, 0}. Switching degradation off gives the same ranges as a top level
// of 0.
TEST_F(Encoder, GracefulDegradationRangesAfterARebuild) {
    struct Case {
        bool gd;
        uint32_t topLevel;
        uint32_t lowest[2], highest[2];
    };
    const Case cases[] = {
        {true, 1, {0, 0}, {0, 1}},
        {true, 0, {0, 1}, {0, 0}},
        {false, 1, {0, 1}, {0, 0}},
    };
    // Starts with one layer, so that going to two changes the layer count and cannot be done in
    // place.
    Config c(352, 288, 1);
    Build(c);
    for (const Case &k : cases) {
        Config two(352, 288, 2);
        two.cfg.gd.gdEnabled = k.gd ? ZET_TRUE : ZET_FALSE;
        two.cfg.gdTopLayerLevel = k.topLevel;
        ZetBool rebuilt = ZET_FALSE;
        ASSERT_EQ(ZetH264EncoderSetEncCfgs(&e, &two.cfg, two.list, &rebuilt), 0u);
        for (uint32_t i = 0; i < 2; ++i) {
            EXPECT_EQ(e.gd.lowestLevel[i], k.lowest[i]) << k.gd << k.topLevel << i;
            EXPECT_EQ(e.gd.highestLevel[i], k.highest[i]) << k.gd << k.topLevel << i;
        }
        // Back to one layer, so the next case again begins with a change of layer count.
        const ZetH264EncSLyrCfg *one[2] = {&c.slyr[0], nullptr};
        ASSERT_EQ(ZetH264EncoderSetEncCfgs(&e, &c.cfg, one, &rebuilt), 0u);
    }
}

TEST_F(Encoder, SetterTables) {
    Config c(176, 144, 1);
    Build(c);
    struct Rate {
        uint32_t fps, result, stored;
    };
    // The order matters: 122 is the highest rate accepted, and the two refusals after it must
    // leave that 122 stored.
    for (const Rate &r : {Rate{122, 0, 122}, Rate{123, 1, 122}, Rate{0, 1, 122}}) {
        EXPECT_EQ(ZetH264EncoderSetFrameRate(&e, r.fps), r.result) << r.fps;
        EXPECT_EQ(e.frameRate, r.stored) << r.fps;
    }
    ZetLogCapture log;
    struct Qp {
        uint32_t s, q, minQp, maxQp, result;
    };
    // The statuses tell which argument was refused: 7 the quality layer, 6 the spatial layer, 1
    // the values themselves, here a minimum above the maximum.
    for (const Qp &q : {Qp{0, 1, 10, 40, 7}, Qp{3, 0, 10, 40, 6}, Qp{0, 0, 40, 10, 1}, Qp{0, 0, 20, 30, 0}})
        EXPECT_EQ(ZetH264EncoderSetQp(&e, q.s, q.q, q.minQp, q.maxQp), q.result) << q.s << q.q;
    EXPECT_EQ(e.slyr[0].qLyr[0].rateControl.minQp, 20u);
    EXPECT_EQ(e.slyr[0].qLyr[0].rateControl.maxQp, 30u);
    // A narrow range draws a warning but is still stored. The count of 1 also shows that the
    // refused ranges before it logged no such line.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING,
                        "maxQP - minQP = 10 < 15; Graceful Degradation might not work properly."),
              1u);

    // 99 macroblocks: 50 is coprime.
    EXPECT_EQ(ZetH264EncoderSetIntraRefresh(&e, ZET_TRUE), 50u);
    // 99 = 3 x 3 x 11 and 50 = 2 x 5 x 5 share no factor, so adding 50 modulo 99 reaches all 99
    // positions before one repeats.
    EXPECT_EQ(e.layers[0].state->refreshStep, 50u);
    EXPECT_EQ(ZetH264EncoderIsIntraRefreshOn(&e), ZET_TRUE);
    EXPECT_EQ(ZetH264EncoderSetIntraRefresh(&e, ZET_FALSE), 0u);
    EXPECT_EQ(ZetH264EncoderIsIntraRefreshOn(&e), ZET_FALSE);

    EXPECT_EQ(ZetH264EncoderSetDeltaQp(&e, 3, 0, 1), 6u);
    // Four temporal levels, 0 to 3: level 4 is refused with 8, and level 3 in the next call is the
    // last valid one.
    EXPECT_EQ(ZetH264EncoderSetSearchRange(&e, 0, 4, 8, 8), 8u);
    EXPECT_EQ(ZetH264EncoderSetSearchRange(&e, 0, 3, 24, 12), 0u);
    EXPECT_EQ(e.slyr[0].tLevel[3].motion.searchRangeY, 12u);
    EXPECT_EQ(ZetH264EncoderSetPacketOverhead(&e, 6, 0, 1), 6u);
    EXPECT_EQ(ZetH264EncoderSetPacketOverhead(&e, 5, 4, 1), 8u);
    EXPECT_EQ(ZetH264EncoderSetLayerBitrate(&e, 0, 2, 100), 7u);
    // A bitrate of 0 is refused as a value, with the same status as the QP range above.
    EXPECT_EQ(ZetH264EncoderSetLayerBitrate(&e, 0, 0, 0), 1u);
    EXPECT_EQ(ZetH264EncoderSetLayerBitrate(&e, 0, 0, 123), 0u);
    EXPECT_EQ(ZetH264EncoderGetLayerBitrate(&e, 0), 123u);

    // Out-of-range per-layer getters and a null encoder read 0.
    for (uint32_t i : {1u, 6u, 1000u}) {
        EXPECT_EQ(ZetH264EncoderGetLayerQp(&e, i), 0u);
        EXPECT_EQ(ZetH264EncoderGetLayerIdrPicId(&e, i), 0u);
        EXPECT_EQ(ZetH264EncoderIsLayerIdr(&e, i), ZET_FALSE);
    }
    EXPECT_EQ(ZetH264EncoderGetLayerQp(nullptr, 0), 0u);
    EXPECT_EQ(ZetH264EncoderGetLayerQp(&e, 0), c.slyr[0].qLyr[0].rateControl.initialQp);
}

TEST_F(Encoder, IntraRefreshCycleOfAQvgaBase) {
    Config c(320, 240, 1);
    Build(c);
    // The base has 20 x 15 = 300 macroblocks. 50, 51 and 52 each share a factor 2, 3 or 5 with
    // 300; 53 does not, so steps of 53 reach every macroblock before repeating.
    EXPECT_EQ(ZetH264EncoderSetIntraRefresh(&e, ZET_TRUE), 53u); // 300 = 2^2 x 3 x 5^2
}

TEST_F(Encoder, IdrPicIdStartsFromRandomBytes) {
    ZetRandomSetTestSource(
        [](void *, uint8_t *buffer, ZetSizeT length) {
            for (ZetSizeT i = 0; i < length; ++i)
                buffer[i] = 0xFF;
            return ZET_TRUE;
        },
        nullptr);
    Config c(176, 144, 1);
    Build(c);
    // Put back before the first check, and reached even if Build fails, since its assertion
    // returns from Build alone. Later tests must not draw from the fixed source.
    ZetRandomSetTestSource(nullptr, nullptr);
    // The largest 13-bit number, 2^13 - 1: what all-ones bytes leave when the id is cut to 13
    // bits.
    EXPECT_EQ(ZetH264EncoderGetLayerIdrPicId(&e, 0), 8191u);
    c.cfg.oneBitIdrPicId = ZET_TRUE;
    ASSERT_EQ(ZetH264EncoderSetEncCfgs(&e, &c.cfg, c.list, nullptr), 0u);
    EXPECT_EQ(ZetH264EncoderGetLayerIdrPicId(&e, 0), 1u);
}

TEST_F(Encoder, OperatingModeRebuildsAndARefusedModeChangesNothing) {
    Config c(640, 360, 1);
    Build(c);
    ZetLogCapture log;
    const ZetH264OperatingMode three{ZET_H264_OP_HIGH, ZET_H264_OP_HIGH, ZET_H264_OP_HIGH};
    EXPECT_EQ(ZetH264EncoderSetOperatingMode(&e, &three), ZET_TRUE);
    // One layer went in; the new mode brings its own layer set, so the encoder has been rebuilt
    // with three.
    EXPECT_EQ(ZetH264EncoderGetNumCodedLayers(&e), 3u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Intra frame generated due to new operating mode. OP = 2 2 2"), 1u);

    // The middle value 3 is one past ZET_H264_OP_HIGH, which the log line above prints as 2. The
    // other two are valid, so one bad field must be enough to refuse the whole mode.
    const ZetH264OperatingMode refused{ZET_H264_OP_HIGH, 3, ZET_H264_OP_LOW};
    ZetH264EncCfg before;
    ZetH264EncoderGetEncCfg(&e, &before);
    EXPECT_EQ(ZetH264EncoderSetOperatingMode(&e, &refused), ZET_FALSE);
    ZetH264EncCfg after;
    ZetH264EncoderGetEncCfg(&e, &after);
    // Both copies come from the same getter, so comparing them byte for byte covers every field,
    // including those added later.
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(ZetH264EncoderGetNumCodedLayers(&e), 3u);
}

TEST_F(Encoder, CpuProfileOnARunningEncoder) {
    Config c(352, 288, 2);
    c.cfg.cpuProfile = 1;
    Build(c);
    e.forceIdr = ZET_FALSE;
    // Asking for the profile already in force succeeds and must not cost an IDR picture.
    EXPECT_EQ(ZetH264EncoderSetCpuProfile(&e, 0, 1, allocator), 0u);
    EXPECT_EQ(e.forceIdr, ZET_FALSE);
    EXPECT_EQ(ZetH264EncoderSetCpuProfile(&e, 0, 4, allocator), 2u);

    ZetH264EncCfg before;
    ZetH264EncoderGetEncCfg(&e, &before);
    // The very first allocation fails. The call then gives the same status as an unknown profile,
    // and the running configuration, old profile included, must still be there.
    ZetFailingAllocator failing(allocator, 1);
    EXPECT_EQ(ZetH264EncoderSetCpuProfile(&e, 0, 3, &failing.base), 2u);
    ZetH264EncCfg after;
    ZetH264EncoderGetEncCfg(&e, &after);
    EXPECT_EQ(after.cpuProfile, 1u);
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);

    // The same request with a working allocator goes through, so the refusal above was due to
    // memory and not to the profile.
    EXPECT_EQ(ZetH264EncoderSetCpuProfile(&e, 0, 3, allocator), 0u);
    ZetH264EncoderGetEncCfg(&e, &after);
    EXPECT_EQ(after.cpuProfile, 3u);
    EXPECT_EQ(e.slyr[1].temporalLayeringMode, 4u); // kept from the running configuration
}

TEST_F(Encoder, SettingsDump) {
    Config c(176, 144, 1);
    c.slyr[0].temporalLayeringMode = 1;
    Build(c);
    ZetLogCapture log;
    ZetH264EncoderOutputSettings_(&e);
    // Writing the dump clears the mark that says the settings have changed since the last one.
    EXPECT_EQ(e.settingsChanged, ZET_FALSE);
    std::vector<std::string> lines;
    // Other messages may be logged in between; filtering by category keeps the line numbers below
    // stable.
    for (const ZetLogCapture::Entry &entry : log.entries())
        if (entry.category == "ZetH264EncoderSettings")
            lines.push_back(entry.message);
    const ZetH264EncTLevelCfg &t = c.slyr[0].tLevel[0];
    const ZetH264EncQpCfg &rc = c.slyr[0].qLyr[0].rateControl;
    char buffer[200];
    // Formats into the shared buffer but returns a copy, so lines built earlier in the list
    // survive later calls.
    auto line = [&buffer](const char *format, auto... values) {
        snprintf(buffer, sizeof buffer, format, values...);
        return std::string(buffer);
    };
    // Settings that come from the defaults are formatted from the configuration, so a new default
    // does not break the test; the wording and the literal values are pinned as they stand.
    const std::vector<std::string> head = {
        "****** Encoder Settings ******",
        "num spatial+quality layers     : 1",
        "maximum number of threads      : 1",
        "width and height of the input  : 176x144",
        "encoding input from the camera (NOT window sharing mode)",
        "*----- Spatial Layer 0 Quality Layer 0 Settings -----* \n",
        "resolution                             :   176x144",
        "entropy coding mode(0:cavlc/1:cabac)   :   0",
        "temporal layering mode                 :   1",
        "multiple reference frames              :   off",
        "mark all frames as reference frames    :   off",
        "use 1 bit for idr_pic_id               :   off",
        line("background refresh qp step             :   %u", c.cfg.bkgRefresh.qpStep),
        line("background refresh min. qp             :   %u\n", c.cfg.bkgRefresh.minQp),
        line("rc method(0:fixed qp/1:normal/2:hme RC):   %u", rc.rcMethod),
        "fps                                    :   30",
        "bitrate(kbps)(current/next frame)      :   200/200",
        line("initial qp                             :   %u", rc.initialQp),
        line("min. qp                                :   %u", rc.minQp),
        line("max. qp                                :   %u", rc.maxQp),
    };
    // Stops here when lines are missing, since the checks below index up to 21 lines past the
    // head.
    ASSERT_GE(lines.size(), head.size() + 21);
    for (size_t i = 0; i < head.size(); ++i)
        EXPECT_EQ(lines[i], head[i]) << i;
    EXPECT_EQ(lines[head.size() + 4], "temporal bit allocation ratio          :   0.0 0.0 0.0");
    EXPECT_EQ(lines[head.size() + 8],
              "*------ Temporal Layer Settings (for spatial layer 0, quality layer 0) -----* \n");
    EXPECT_EQ(lines[head.size() + 9], "        Layer                   : 0 / 1 / 2 / 3");
    EXPECT_EQ(lines[head.size() + 14],
              line("search range(x,y)               : (%2u,%2u) / (%2u,%2u) / (%2u,%2u) / (%2u,%2u)",
                   t.motion.searchRangeX, t.motion.searchRangeY, c.slyr[0].tLevel[1].motion.searchRangeX,
                   c.slyr[0].tLevel[1].motion.searchRangeY, c.slyr[0].tLevel[2].motion.searchRangeX,
                   c.slyr[0].tLevel[2].motion.searchRangeY, c.slyr[0].tLevel[3].motion.searchRangeX,
                   c.slyr[0].tLevel[3].motion.searchRangeY));
    // 20 head lines and 21 more make 41: an extra line is caught here, a missing one by the
    // assertion above.
    EXPECT_EQ(lines.size(), head.size() + 21);
    EXPECT_EQ(lines.back().back(), '\n');
}

TEST_F(Encoder, BitrateEstimatesAndTheSplitOverLayers) {
    Config vga(640, 480, 1);
    Build(vga);
    EXPECT_EQ(ZetH264EncoderGetMinBitrate(&e), 278u);
    EXPECT_EQ(ZetH264EncoderGetMaxBitrate(&e), 826u);
    ZetH264EncoderDestruct(&e);
    // Without this the fixture would destroy the same encoder again if a later Build failed.
    built = false;

    Config qcif(176, 144, 1);
    Build(qcif);
    ZetH264EncoderSetFrameRate(&e, 15);
    EXPECT_EQ(ZetH264EncoderGetMinBitrate(&e), 50u);
    ZetH264EncoderDestruct(&e);
    built = false;

    // Each layer gets twice the rate of the one below, so the shares are 1 : 2 : 4 of seven parts:
    // 1400 / 7 = 200, then 400 and 800.
    Config c(704, 576, 3);
    Build(c);
    ZetH264EncoderSetTargetBitrate(&e, 1400);
    ZetH264EncoderCalculateBitrate_(&e);
    EXPECT_EQ(ZetH264EncoderGetLayerBitrate(&e, 0), 200u);
    EXPECT_EQ(ZetH264EncoderGetLayerBitrate(&e, 1), 400u);
    EXPECT_EQ(ZetH264EncoderGetLayerBitrate(&e, 2), 800u);
    EXPECT_EQ(e.slyr[2].qLyr[0].rateControl.bitrateRatio, 200u); // default written back

    // The top layer's limit bounds the total.
    e.slyr[2].qLyr[0].rateControl.bitrateLimit = 1050;
    ZetH264EncoderCalculateBitrate_(&e);
    EXPECT_EQ(ZetH264EncoderGetLayerBitrate(&e, 0), 150u);
    EXPECT_EQ(ZetH264EncoderGetLayerBitrate(&e, 2), 600u);
    // The share before the limit is kept beside the limited one: 4 x 200 = 800, not 600.
    EXPECT_EQ(e.layers[2].unlimitedShare, 800u);
}

TEST_F(Encoder, CodecVersionSeiReadsBackAndSplicesIntoAForeignStream) {
    Config c(176, 144, 1);
    c.cfg.codecVersion = 2;
    c.cfg.startCodes = ZET_TRUE;
    Build(c);
    ZetDataBuffer sei = NewBuffer(allocator);
    ASSERT_EQ(ZetH264EncoderWriteSeiNalUnit(&e, ZET_H264_SEI_USER_DATA_UNREGISTERED, &sei), 0u);
    const Bytes unit = Contents(sei);
    ZetDataBufferDestruct(&sei);
    const std::vector<NalUnit> units = SplitStream(unit);
    ASSERT_EQ(units.size(), 1u);
    ASSERT_EQ(units[0].type, 6);
    char version[32];
    ZetVersionFormat(ZetVersionGet(), version, sizeof version);
    const std::string text = std::string("2:") + version;
    const Bytes &rbsp = units[0].rbsp;
    // Two header bytes, the 16-byte identifier and at least one byte of text.
    ASSERT_GE(rbsp.size(), 19u);
    // Type 5 is the unregistered user data message. Its size counts the identifier and the text
    // and must fit in one byte, since the parser below starts right after it.
    EXPECT_EQ(rbsp[0], 5);
    EXPECT_EQ(rbsp[1], 16 + text.size());
    ZetH264UserDataSei parsed;
    ZetH264UserDataSeiConstructDefault(&parsed, allocator);
    ZetBitstream s;
    ZetBitstreamConstruct(&s, rbsp.data() + 2, (uint32_t)rbsp.size() - 2, ZET_FALSE);
    // The parser returns the bits it used, so eight per payload byte means that it read exactly to
    // the end.
    EXPECT_EQ(ZetH264ParseUserDataUnregisteredSei(&parsed, &s, rbsp[1]), 8u * rbsp[1]);
    EXPECT_EQ(std::string((const char *)parsed.uuid_iso_iec_11578, 16), "NorvuCodecVerNum");
    EXPECT_EQ(std::string((const char *)parsed.payload, parsed.length), text);
    ZetH264UserDataSeiDestruct(&parsed);

    // Spliced before the first slice of an x264 stream.
    Bytes stream = ReadBytes(FixtureDir() + "/x264_baseline.264");
    ASSERT_FALSE(stream.empty());
    size_t at = 0;
    for (size_t i = 0; i + 4 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && ((stream[i + 3] & 0x1F) == 5 ||
                                                                            (stream[i + 3] & 0x1F) == 1)) {
            // Steps back over the extra zero of a four-byte start code, so the inserted unit does
            // not split it.
            at = i > 0 && stream[i - 1] == 0 ? i - 1 : i;
            break;
        }
    }
    // 0 means that no slice was found: a stream's first slice comes after its parameter sets, so a
    // real position is larger.
    ASSERT_GT(at, 0u);
    stream.insert(stream.begin() + (long)at, unit.begin(), unit.end());
    const std::vector<TraceUnit> traced = TraceBytes(stream, "zet_enc_sei_splice.264");
    bool found = false;
    // Stops one short of the end, because the payload is read from the unit after the match.
    for (size_t k = 0; k + 1 < traced.size(); ++k) {
        const Fields &f = traced[k].fields;
        auto type = f.find("last_payload_type_byte");
        auto size = f.find("last_payload_size_byte");
        // An x264 stream may carry a type 5 message of its own, so the size has to match as well.
        if (type == f.end() || type->second != 5 || size == f.end() || size->second != (int64_t)(16 + text.size()))
            continue;
        found = true;
        // The payload is traced as the unit after the SEI header.
        const TraceUnit &payload = traced[k + 1];
        EXPECT_EQ(payload.kind, "User Data Unregistered");
        for (int i = 0; i < 16; ++i) {
            auto byte = payload.fields.find("uuid_iso_iec_11578[" + std::to_string(i) + "]");
            // An assertion, since the next line reads through the iterator.
            ASSERT_NE(byte, payload.fields.end()) << i;
            EXPECT_EQ(byte->second, "NorvuCodecVerNum"[i]) << i;
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(Encoder, ScalabilityInformationReadsBack) {
    Config c(704, 576, 3);
    c.cfg.startCodes = ZET_TRUE;
    Build(c);
    ZetDataBuffer sei = NewBuffer(allocator);
    ASSERT_EQ(ZetH264EncoderWriteSeiNalUnit(&e, ZET_H264_SEI_SCALABILITY_INFO, &sei), 0u);
    const std::vector<NalUnit> units = SplitStream(Contents(sei));
    ZetDataBufferDestruct(&sei);
    ASSERT_EQ(units.size(), 1u);
    ZetDataBuffer rbsp;
    ZetDataBufferConstruct(&rbsp, units[0].rbsp.data(), units[0].rbsp.size(), allocator);
    ZetH264ScalabilityInfo info;
    ASSERT_NE(ZetH264ScalabilityInfoConstruct(&info, 1, allocator), nullptr);
    EXPECT_EQ(ZetH264SeiParseMessage(&rbsp, 0, ZET_H264_SEI_SCALABILITY_INFO, &info), 0u);
    ZetDataBufferDestruct(&rbsp);
    // Three spatial layers with four temporal levels each.
    ASSERT_EQ(ZetH264ScalabilityInfoGetNumLayers(&info), 12u);
    // Frames per 256 seconds: 30 fps is 30 x 256 = 7680 at the top level, 3840 is 15 fps and 1920
    // is 7.5 fps.
    const uint32_t rates[4] = {1920, 1920, 3840, 7680};
    const uint32_t mbw[3] = {11, 22, 44}, mbh[3] = {9, 18, 36};
    for (uint32_t k = 0; k < 12; ++k) {
        SCOPED_TRACE(k);
        // Entries run through the four temporal levels of one spatial layer before the next: entry
        // 6 is layer 1, level 2.
        const uint32_t d = k / 4, j = k % 4;
        const ZetH264SsiLayer *l = ZetH264ScalabilityInfoGetLayer(&info, k);
        ASSERT_NE(l, nullptr);
        // The spatial layer sits above three bits of temporal level and four of quality, so entry
        // 6 has id 128 + 2 = 130.
        EXPECT_EQ(ZetH264SsiLayerGetLayerId(l), 16 * 8 * d + j);
        EXPECT_EQ(ZetH264SsiLayerGetTemporalId(l), j);
        EXPECT_EQ(ZetH264SsiLayerGetDependencyId(l), d);
        EXPECT_EQ(ZetH264SsiLayerGetQualityId(l), 0);
        EXPECT_EQ(l->avg_frm_rate, rates[j]);
        EXPECT_EQ(ZetH264SsiLayerGetWidthInMbs(l), mbw[d]);
        EXPECT_EQ(ZetH264SsiLayerGetHeightInMbs(l), mbh[d]);
        // The level below in the same layer, then (above the base) the DQId gap of 16 minus 1.
        const uint16_t expected = (uint16_t)((j > 0 ? 1 : 0) + (d > 0 ? 1 : 0));
        ASSERT_EQ(l->num_directly_dependent_layers, expected);
        uint32_t i = 0;
        if (j > 0) {
            // The increment moves the spatial reference to the second place when there is a
            // temporal one, and leaves it first when there is not.
            EXPECT_EQ(l->directly_dependent_layer_id_delta_minus1[i++], 0);
        }
        if (d > 0) {
            EXPECT_EQ(l->directly_dependent_layer_id_delta_minus1[i], 15);
        }
        EXPECT_EQ(ZetH264SsiLayerGetSpsIdDelta(l), d);
        EXPECT_EQ(ZetH264SsiLayerGetPpsIdDelta(l), d);
    }
    ZetH264ScalabilityInfoDestruct(&info);
    ZetDataBuffer other = NewBuffer(allocator);
    EXPECT_EQ(ZetH264EncoderWriteSeiNalUnit(nullptr, 5, &other), 5u);
    ZetDataBufferDestruct(&other);
}

TEST_F(Encoder, ParameterSetWritersReadBackByTheReferenceTrace) {
    Config c(704, 576, 3);
    c.cfg.secondaryMode = 1;
    c.cfg.startCodes = ZET_TRUE;
    c.slyr[2].transform8x8Mode = 1;
    Build(c);
    Bytes stream;
    for (uint32_t n = 0; n < 3; ++n) {
        ZetDataBuffer sps = NewBuffer(allocator);
        ASSERT_EQ(ZetH264EncoderWriteSpsNalUnit(&e, n, &sps), 0u);
        const Bytes spsBytes = Contents(sps);
        // The buffers built with the layer hold the same units.
        EXPECT_EQ(spsBytes, Contents(e.layers[n].spsBuffer));
        EXPECT_EQ(e.layers[n].parameterSetsWritten, 3u);
        ZetDataBufferDestruct(&sps);
        // The traced stream takes the base layer's units alone; the upper layers' SPS is covered
        // by the comparison with the stored buffer.
        if (n == 0)
            stream.insert(stream.end(), spsBytes.begin(), spsBytes.end());
        // Room for six, the most a layer may have; the secondary mode makes two of them here.
        ZetDataBuffer pps[6];
        for (ZetDataBuffer &b : pps)
            b = NewBuffer(allocator);
        uint32_t count = 0;
        ASSERT_EQ(ZetH264EncoderWritePpsNalUnits(&e, n, pps, &count), 0u);
        EXPECT_EQ(count, 2u);
        if (n == 0)
            for (uint32_t i = 0; i < count; ++i) {
                const Bytes p = Contents(pps[i]);
                stream.insert(stream.end(), p.begin(), p.end());
            }
        for (ZetDataBuffer &b : pps)
            ZetDataBufferDestruct(&b);
    }
    const std::vector<TraceUnit> traced = TraceBytes(stream, "zet_enc_headers.264");
    const TraceUnit *sps = FindTraced(traced, "Sequence Parameter Set", "seq_parameter_set_id", 0);
    ASSERT_NE(sps, nullptr);
    EXPECT_EQ(sps->fields.at("profile_idc"), 66);
    EXPECT_EQ(sps->fields.at("level_idc"), 12); // 99 macroblocks at 30 fps
    for (int64_t id : {0, 1}) {
        const TraceUnit *pps = FindTraced(traced, "Picture Parameter Set", "pic_parameter_set_id", id);
        ASSERT_NE(pps, nullptr) << id;
        // The two sets differ in this flag: set 0 has it clear and set 1 has it set, so the id
        // doubles as the expected value.
        EXPECT_EQ(pps->fields.at("constrained_intra_pred_flag"), id);
    }
    EXPECT_EQ(e.layers[2].sets.pps[0].transform_8x8_mode_flag, 1);

    // Refusals: layer out of range, no room, more than six picture parameter sets.
    ZetDataBuffer small = NewBuffer(allocator, 8);
    EXPECT_EQ(ZetH264EncoderWriteSpsNalUnit(&e, 3, &small), 9u);
    EXPECT_EQ(ZetH264EncoderWriteSpsNalUnit(&e, 0, &small), 11u);
    // A unit that does not fit must not leave part of itself in the buffer.
    EXPECT_EQ(small.length, 0u);
    EXPECT_EQ(ZetH264EncoderWriteSpsNalUnit(nullptr, 0, &small), 5u);
    ZetDataBufferDestruct(&small);
    ZetDataBuffer prefix = NewBuffer(allocator, 16);
    EXPECT_EQ(ZetH264EncoderWritePrefixNalUnit(&e, &prefix), 0u);
    const std::vector<NalUnit> prefixUnits = SplitStream(Contents(prefix));
    ASSERT_EQ(prefixUnits.size(), 1u);
    EXPECT_EQ(prefixUnits[0].type, ZET_H264_NAL_PREFIX);
    ZetDataBufferDestruct(&prefix);
    // Forced past the limit by hand. The refusal has to come before the buffers are touched, since
    // a null array is passed.
    e.layers[1].sets.ppsCount = 7;
    uint32_t count = 0;
    EXPECT_EQ(ZetH264EncoderWritePpsNalUnits(&e, 1, nullptr, &count), 12u);
    // The true count goes back before the fixture destroys the encoder.
    e.layers[1].sets.ppsCount = 2;
}
