// The encode call: readiness and input sizes, picture kinds and temporal
// levels by layering mode, the ids of the slice headers (idr_pic_id,
// frame_num, tl0_pic_idx, PPS id), window sharing and the bits history.
#include <gtest/gtest.h>

#include "Os/ZetRandom.h"
#include "support/ZetLogCapture.h"
#include "ZetH264EncTestCoder.h"

using namespace zet_h264_enc_test;

namespace {

// Each test pushes whole pictures through Encode and then reads what the encoder holds: layer
// getters, the pictures in e.banding, or the slice records in stub. Expected lists follow call
// order, because levels and ids depend on a picture's place since the first IDR. Tests that build
// several encoders destruct e at the end of a round and clear built, so each round starts at the
// first picture.
class EncodeCall : public EncoderTest {
  protected:
    // Temporal levels of coded layer `n` over `pictures` calls.
    std::vector<uint32_t> Levels(Output &out, const ZetYuv420Image *image, uint32_t pictures, uint32_t n = 0) {
        std::vector<uint32_t> levels;
        for (uint32_t i = 0; i < pictures; ++i) {
            // ASSERT_EQ works only in functions that return void, so a failed call is reported
            // here and the loop goes on; the list still gets one entry per call.
            EXPECT_EQ(Encode(out, image), 0u);
            levels.push_back(ZetH264EncoderGetLayerTemporalId(&e, n));
        }
        return levels;
    }
};

TEST_F(EncodeCall, ReadinessAndInputSize) {
    ZetLogCapture log;
    Output out(allocator);
    // All pointers null gives 5, distinct from the 61 for a refused size and the 2 for an unready
    // encoder below.
    EXPECT_EQ(ZetH264EncoderEncodeFromYuv420Image(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, 0, 0),
              5u);
    Config c(176, 144);
    c.cfg.preAnalysis.enabled = 0; // the layer codes the input itself, not a blend with the previous picture
    Build(c);
    struct Case {
        uint32_t w, h, status;
    };
    // One short dimension is enough for a refusal: 160 x 144 fails on width, 176 x 128 on height.
    // 240 x 160 covers the configured size in both directions and is accepted.
    for (const Case &k : {Case{176, 144, 0}, Case{160, 144, 61}, Case{176, 128, 61}, Case{240, 160, 0}}) {
        Image image(k.w, k.h, allocator);
        EXPECT_EQ(Encode(out, &image.image), k.status) << k.w << "x" << k.h;
    }
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "Encoder not configured to encode the input resolution (160 x 144), "
                                               "configured to encode 176 x 144"),
              1u);
    // The larger picture's top-left 176 x 144 is what the layer codes.
    Image larger(240, 160, allocator, 7);
    ASSERT_EQ(Encode(out, &larger.image), 0u);
    const ZetH264Picture *coded = e.banding.pictures[0].source;
    // The input rows are 240 samples wide and each plane has its own stride, so only the first 176
    // bytes of each row are compared.
    for (uint32_t y = 0; y < 144; ++y)
        ASSERT_EQ(0, std::memcmp(coded->luma + y * coded->lumaStride,
                                 ZetYuv420ImageGetYData(&larger.image) + y * ZetYuv420ImageGetYStride(&larger.image),
                                 176))
            << "row " << y;

    // A rebuild that fails leaves the encoder unready.
    Config bad(176, 144);
    bad.slyr[0].numQLyr = 3;
    EXPECT_NE(ZetH264EncoderSetEncCfgs(&e, &bad.cfg, bad.list, nullptr), 0u);
    // This image has the configured size, so the 2 comes from the encoder's state; a size mismatch
    // would give 61.
    Image image(176, 144, allocator);
    EXPECT_EQ(Encode(out, &image.image), 2u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Error! Encoder not constructed/configured correctly."), 1u);
}

TEST_F(EncodeCall, IdrInEveryLayerFirstAfterARebuildAndOnRequest) {
    Output out(allocator);
    Config c(352, 288, 3);
    Build(c);
    Image image(352, 288, allocator);
    auto idrs = [&]() {
        std::vector<bool> v;
        for (uint32_t n = 0; n < 3; ++n)
            v.push_back(ZetH264EncoderIsLayerIdr(&e, n) != ZET_FALSE);
        return v;
    };
    const std::vector<bool> all(3, true), none(3, false);
    ASSERT_EQ(Encode(out, &image.image), 0u);
    EXPECT_EQ(idrs(), all);
    ASSERT_EQ(Encode(out, &image.image), 0u);
    EXPECT_EQ(idrs(), none);
    // The change touches only the top spatial layer, yet the rebuild makes the next picture an IDR
    // in all three.
    c.slyr[2].qLyr[0].entropyCodingMode = 1; // rebuilds
    ZetBool rebuilt = ZET_FALSE;
    ASSERT_EQ(ZetH264EncoderSetEncCfgs(&e, &c.cfg, c.list, &rebuilt), 0u);
    ASSERT_TRUE(rebuilt);
    ASSERT_EQ(Encode(out, &image.image), 0u);
    EXPECT_EQ(idrs(), all);
    // A request names a spatial layer; only that layer restarts.
    const uint32_t requests[3] = {0, 3, 0};
    // Entry i belongs to spatial layer i. The 3 restarts layer 1, while layer 2 above it goes on
    // without an IDR.
    ASSERT_EQ(Encode(out, &image.image, requests), 0u);
    EXPECT_EQ(idrs(), (std::vector<bool>{false, true, false}));
}

TEST_F(EncodeCall, TemporalLevelsByLayeringMode) {
    struct Case {
        uint32_t mode;
        std::vector<uint32_t> levels;
    };
    // Modes 0 and 1 stay at level 0, mode 2 repeats every two pictures, and modes 3 and 4 repeat
    // 0, 3, 2, 3 every four. Eight pictures show at least two full periods.
    const Case cases[] = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {1, {0, 0, 0, 0, 0, 0, 0, 0}},
        {2, {0, 3, 0, 3, 0, 3, 0, 3}},
        {3, {0, 3, 2, 3, 0, 3, 2, 3}},
        {4, {0, 3, 2, 3, 0, 3, 2, 3}},
    };
    for (const Case &k : cases) {
        Output out(allocator);
        Config c(176, 144, 2, 1, k.mode);
        Build(c);
        Image image(176, 144, allocator);
        EXPECT_EQ(Levels(out, &image.image, 8, 1), k.levels) << "mode " << k.mode;
        ZetH264EncoderDestruct(&e);
        built = false;
    }
}

TEST_F(EncodeCall, FrameNumCountsReferencePictures) {
    Output out(allocator);
    Config c(176, 144);
    Build(c);
    Image image(176, 144, allocator);
    for (uint32_t i = 0; i < 8; ++i)
        ASSERT_EQ(Encode(out, &image.image), 0u);
    // Mode 4 keeps the pictures of levels 0 and 2 (phases 0 and 2) for reference.
    std::vector<uint32_t> frameNums;
    for (const SliceRecord &s : stub.slices)
        frameNums.push_back(s.frameNum);
    // The number moves on only after a reference picture. Picture 0 is one, so picture 1 gets 1;
    // picture 1 is not, so picture 2 also gets 1; picture 2 is one, so picture 3 gets 2.
    EXPECT_EQ(frameNums, (std::vector<uint32_t>{0, 1, 1, 2, 2, 3, 3, 4}));
    EXPECT_EQ(stub.slices[0].sliceType, 2u); // I
    EXPECT_EQ(stub.slices[1].sliceType, 0u); // P
}

TEST_F(EncodeCall, IdrPicIdTogglesOrCountsFromTheRandomStart) {
    // Fixed random bytes make the start of the count repeatable: with all bytes 0xFF the first id
    // is 0.
    ZetRandomSetTestSource(
        [](void *, uint8_t *buffer, ZetSizeT length) {
            std::memset(buffer, 0xFF, length);
            return ZET_TRUE;
        },
        nullptr);
    struct Case {
        ZetBool oneBit;
        std::vector<uint32_t> ids;
    };
    for (const Case &k : {Case{ZET_FALSE, {0, 1, 2, 3}}, Case{ZET_TRUE, {0, 1, 0, 1}}}) {
        Output out(allocator);
        Config c(176, 144);
        c.cfg.oneBitIdrPicId = k.oneBit;
        Build(c);
        Image image(176, 144, allocator);
        // Requesting an IDR on every call moves the id at each picture. Consecutive IDR pictures
        // must differ in idr_pic_id, which one toggling bit already achieves.
        const uint32_t idr[1] = {3};
        std::vector<uint32_t> ids;
        for (uint32_t i = 0; i < 4; ++i) {
            ASSERT_EQ(Encode(out, &image.image, idr), 0u);
            ids.push_back(ZetH264EncoderGetLayerIdrPicId(&e, 0));
        }
        EXPECT_EQ(ids, k.ids) << "oneBit " << k.oneBit;
        ZetH264EncoderDestruct(&e);
        built = false;
    }
    // Removes the fixed source, so that encoders built by later tests do not draw its bytes.
    ZetRandomSetTestSource(nullptr, nullptr);
}

TEST_F(EncodeCall, Tl0PicIdxWithAndWithoutTheRestartFlag) {
    struct Case {
        ZetBool restart;
        std::vector<uint32_t> values;
    };
    // Pictures 0..4 then an IDR request and 4 more: level 0 at 0, 4, (IDR) 5, 9.
    for (const Case &k : {Case{ZET_TRUE, {0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
                          Case{ZET_FALSE, {0, 0, 0, 0, 1, 1, 1, 1, 1, 2}}}) {
        // Picture 4 raises the index to 1 in both cases. With the flag, the IDR at picture 5 sets
        // it back to 0 and picture 9 gives 1; without it, the IDR keeps 1 and picture 9 gives 2.
        Output out(allocator);
        Config c(176, 144);
        Build(c);
        ASSERT_EQ(ZetH264EncoderSetResetTl0PicIdxOnIdr(&e, k.restart), 0u);
        Image image(176, 144, allocator);
        std::vector<uint32_t> values;
        const uint32_t idr[1] = {3};
        for (uint32_t i = 0; i < 10; ++i) {
            ASSERT_EQ(Encode(out, &image.image, i == 5 ? idr : nullptr), 0u);
            values.push_back(ZetH264EncoderGetLayerTl0PicIdx(&e, 0));
        }
        EXPECT_EQ(values, k.values) << "restart " << k.restart;
        ZetH264EncoderDestruct(&e);
        built = false;
    }
}

TEST_F(EncodeCall, SecondaryModeChoosesTheLayersPpsByLevel) {
    Output out(allocator);
    Config c(352, 288, 2);
    c.cfg.secondaryMode = 1;
    Build(c);
    Image image(352, 288, allocator);
    std::vector<std::pair<uint32_t, uint32_t>> ids;
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_EQ(Encode(out, &image.image), 0u);
        ids.emplace_back(e.banding.pictures[0].ppsId, e.banding.pictures[1].ppsId);
    }
    using P = std::pair<uint32_t, uint32_t>;
    // Layer 0 uses ids 0 and 1, layer 1 uses 2 and 3. The level 0 picture takes the lower id of
    // each pair, and the three pictures at levels 3, 2, 3 take the higher one.
    EXPECT_EQ(ids, (std::vector<P>{P{0, 2}, P{1, 3}, P{1, 3}, P{1, 3}}));
}

TEST_F(EncodeCall, WindowSharingForcesLevelZeroAboveQp26ForTenPictures) {
    ZetLogCapture log;
    Output out(allocator);
    Config c(176, 144);
    c.cfg.windowSharing = ZET_TRUE;
    // This switch and the deltaQp of 3 are set so that the checks below can see window sharing
    // override them in the encoder's own configuration.
    c.cfg.gd.gdEnabled = ZET_TRUE;
    c.slyr[0].tLevel[2].deltaQp = 3;
    c.slyr[0].qLyr[0].rateControl.initialQp = 30;
    // Fixed QP: the stand-in coder's empty pictures would pull a rate-controlled QP down.
    c.slyr[0].qLyr[0].rateControl.rcMethod = ZET_H264_ENC_RATE_FIXED_QP;
    Build(c);
    Image image(176, 144, allocator);
    // Forced pictures also restart the four-picture pattern: the last one, at index 10, counts as
    // phase 0, so index 11 is phase 1 with level 3 and index 12 is phase 2 with level 2.
    const std::vector<uint32_t> levels = Levels(out, &image.image, 16);
    // The IDR picture, ten forced pictures, then the pattern again.
    EXPECT_EQ(levels, (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 2, 3, 0, 3}));
    EXPECT_EQ(e.slyr[0].qLyr[0].rateControl.maxQp, 46u);
    EXPECT_EQ(e.slyr[0].tLevel[2].deltaQp, 0u);
    EXPECT_FALSE(e.cfg.gd.gdEnabled);
    // A QP of 26 restarts the count, so the next ten above it are forced again.
    c.slyr[0].qLyr[0].rateControl.initialQp = 26;
    ASSERT_EQ(ZetH264EncoderSetEncCfgs(&e, &c.cfg, c.list, nullptr), 0u);
    // The new QP causes no restart of the pattern: the previous call was phase 1, so these two are
    // phases 2 and 3.
    EXPECT_EQ(Levels(out, &image.image, 2), (std::vector<uint32_t>{2, 3}));
    c.slyr[0].qLyr[0].rateControl.initialQp = 30;
    ASSERT_EQ(ZetH264EncoderSetEncCfgs(&e, &c.cfg, c.list, nullptr), 0u);
    // No IDR comes first this time, so there are ten zeros and not eleven before level 3 returns.
    EXPECT_EQ(Levels(out, &image.image, 11), (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}));
    // Level 3 at QP 30 occurs at indices 11, 13 and 15 of the first run and once at the end of the
    // last. The level 3 picture in between had QP 26 and does not match.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Assigned Rate = 600, TId = 3, QP = 30, Bits Produced = 0 kbits"), 4u);
}

TEST_F(EncodeCall, BitsHistoryKeepsTheLastFourPictures) {
    Output out(allocator);
    Config c(176, 144);
    Build(c);
    Image image(176, 144, allocator);
    for (uint32_t bytes : {10u, 20u, 30u, 40u, 50u}) {
        stub.bytesPerSlice = bytes;
        ASSERT_EQ(Encode(out, &image.image), 0u);
    }
    // The history is in bits, oldest first. The five pictures make 80, 160, 240, 320 and 400 bits,
    // and the fifth pushes out the 80.
    EXPECT_EQ(std::vector<uint32_t>(e.bitsHistory, e.bitsHistory + 4), (std::vector<uint32_t>{160, 240, 320, 400}));
    // The sum must drop the evicted picture too: 160 + 240 + 320 + 400 = 1120, where a plain
    // running total would be 1200.
    EXPECT_EQ(e.bitsHistorySum, 1120u);
}

TEST_F(EncodeCall, SettingsArePrintedOnceAfterAChange) {
    ZetLogCapture log;
    Output out(allocator);
    Config c(176, 144);
    Build(c);
    Image image(176, 144, allocator);
    for (uint32_t i = 0; i < 3; ++i)
        ASSERT_EQ(Encode(out, &image.image), 0u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "****** Encoder Settings ******"), 1u);
    // The setter alone is not checked for output; the second print is expected once the next
    // picture has been coded.
    ASSERT_EQ(ZetH264EncoderSetMeEarlyExit(&e, 0, 0, ZET_TRUE), 0u);
    ASSERT_EQ(Encode(out, &image.image), 0u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "****** Encoder Settings ******"), 2u);
}

} // namespace
