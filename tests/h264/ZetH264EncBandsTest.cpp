// Banded coding: which thread codes the bands, completeness at every band
// count, a band without an output buffer, boundary rebalancing, the packet
// overhead, intra-refresh planning and the dropped enhancement picture; and a
// long run of pictures while another thread changes settings.
#include <gtest/gtest.h>

#include <set>

#include "ZetH264EncTestCoder.h"

using namespace zet_h264_enc_test;

namespace {

class Bands : public EncoderTest {
  protected:
    // Every macroblock of every layer coded exactly once since the last clear.
    void ExpectEachMbOnce(uint32_t layers) {
        for (uint32_t n = 0; n < layers; ++n) {
            const std::vector<uint32_t> &counts = stub.codedCount[n];
            ASSERT_EQ(counts.size(), e.layers[n].state->mbCount) << "layer " << n;
            for (uint32_t i = 0; i < counts.size(); ++i)
                ASSERT_EQ(counts[i], 1u) << "layer " << n << " mb " << i;
        }
    }
    void ClearCounts() {
        for (auto &counts : stub.codedCount)
            counts.clear();
        stub.slices.clear();
    }
};

TEST_F(Bands, NoneOrOneBandCodesOnTheCallingThread) {
    for (uint32_t count : {0u, 1u}) {
        Output out(allocator);
        Config c(176, 144);
        Build(c);
        e.bandCount = count;
        Image image(176, 144, allocator);
        ClearCounts();
        ASSERT_EQ(Encode(out, &image.image), 0u) << count;
        ExpectEachMbOnce(1);
        for (const SliceRecord &s : stub.slices)
            EXPECT_EQ(s.thread, std::this_thread::get_id());
        // Releases matched the waits: nothing is left to wake a later wait.
        EXPECT_EQ(e.semaphores[0].count, 0u) << count;
        ZetH264EncoderDestruct(&e);
        built = false;
    }
}

TEST_F(Bands, TwoToEightBandsCodeEveryMacroblockOnCodecThreads) {
    for (uint32_t count = 2; count <= 8; ++count) {
        Output out(allocator);
        Config c(352, 288, 2, count);
        Build(c);
        ASSERT_EQ(e.bandCount, count);
        stub.maxMbsPerSlice = 7; // several slices per band, cut mid-row
        Image image(352, 288, allocator);
        for (uint32_t picture = 0; picture < 3; ++picture) {
            ClearCounts();
            ASSERT_EQ(Encode(out, &image.image), 0u) << count;
            ExpectEachMbOnce(2);
            std::set<std::thread::id> threads;
            for (const SliceRecord &s : stub.slices)
                threads.insert(s.thread);
            EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
            EXPECT_EQ(out.lastSlices.exchange(0), 2 * count); // one band-done slice per band and layer
            // Every band of the base handed its macroblocks up to the layer above.
            const ZetH264EncLayerState *top = e.layers[1].state;
            for (uint32_t i = 0; i < top->mbCount; ++i)
                ASSERT_EQ(top->mbRecords[i].kind, ZET_H264_MB_INTRA_BASE) << count << " bands, mb " << i;
            EXPECT_EQ(e.semaphores[0].count, 0u);
        }
        ZetH264EncoderDestruct(&e);
        built = false;
    }
}

TEST_F(Bands, ABandWithoutABufferFailsThePictureAtEveryCount) {
    for (uint32_t count = 0; count <= 8; ++count) {
        Output out(allocator);
        Config c(352, 288, 1, std::max(count, 1u));
        Build(c);
        e.bandCount = count;
        out.missingBand = (int32_t)(std::max(count, 1u) - 1) / 2;
        Image image(352, 288, allocator);
        EXPECT_EQ(Encode(out, &image.image), 4u) << count;
        EXPECT_EQ(e.semaphores[0].count, 0u) << count;
        ZetH264EncoderDestruct(&e);
        built = false;
    }
}

TEST_F(Bands, RebalancingMovesHalfARowTowardsTheFastestBand) {
    struct Case {
        const char *name;
        uint32_t mbWidth, mbHeight;
        std::vector<uint32_t> first, last;
        std::vector<ZetTime> elapsed;
        std::vector<uint32_t> newFirst, newLast;
    };
    const Case cases[] = {
        {"equal times", 10, 6, {0, 20, 40}, {19, 39, 59}, {5, 5, 5}, {0, 20, 40}, {19, 39, 59}},
        {"two equal bands", 10, 4, {0, 20}, {19, 39}, {7, 7}, {0, 20}, {19, 39}},
        {"fastest above", 10, 6, {0, 20, 40}, {19, 39, 59}, {1, 5, 9}, {0, 25, 45}, {24, 44, 59}},
        {"fastest below", 10, 6, {0, 20, 40}, {19, 39, 59}, {9, 5, 1}, {0, 15, 35}, {14, 34, 59}},
        {"boundaries stay mid-row", 9, 4, {0, 18}, {17, 35}, {2, 1}, {0, 14}, {13, 35}},
        {"slowest of half a row", 10, 6, {0, 5, 40}, {4, 39, 59}, {9, 5, 1}, {0, 5, 40}, {4, 39, 59}},
        {"slowest just above half a row", 10, 6, {0, 7, 40}, {6, 39, 59}, {9, 5, 1}, {0, 2, 35}, {1, 34, 59}},
        {"eight bands, fastest at 20 percent", 10, 40,
         {0, 81, 130, 180, 230, 280, 330, 380}, {80, 129, 179, 229, 279, 329, 379, 399},
         {1, 9, 5, 5, 5, 5, 5, 5}, {0, 81, 130, 180, 230, 280, 330, 380}, {80, 129, 179, 229, 279, 329, 379, 399}},
        {"eight bands, fastest below 20 percent", 10, 40,
         {0, 79, 130, 180, 230, 280, 330, 380}, {78, 129, 179, 229, 279, 329, 379, 399},
         {1, 9, 5, 5, 5, 5, 5, 5}, {0, 84, 130, 180, 230, 280, 330, 380}, {83, 129, 179, 229, 279, 329, 379, 399}},
        {"the fastest of two at 60 percent", 10, 4, {0, 25}, {24, 39}, {1, 2}, {0, 25}, {24, 39}},
    };
    for (const Case &k : cases) {
        std::vector<uint32_t> first = k.first, last = k.last;
        ZetH264EncRebalanceBands(first.data(), last.data(), k.elapsed.data(), (uint32_t)first.size(), k.mbWidth,
                                 k.mbHeight);
        EXPECT_EQ(first, k.newFirst) << k.name;
        EXPECT_EQ(last, k.newLast) << k.name;
    }
}

TEST_F(Bands, MeasuredTimesMoveBoundariesForTheNextPicture) {
    Output out(allocator);
    Config c(176, 144, 1, 3); // 11 x 9 macroblocks, three rows per band
    Build(c);
    // Band 0 costs three times as much per macroblock as the others.
    stub.costByBandStart = {{0, 30}, {33, 10}, {66, 10}};
    Image image(176, 144, allocator);
    ASSERT_EQ(Encode(out, &image.image), 0u);
    EXPECT_EQ(e.bands[0].lastMb[0], 27u);
    EXPECT_EQ(e.bands[1].firstMb[0], 28u);
    stub.costByBandStart = {{0, 30}, {28, 10}, {66, 10}};
    ClearCounts();
    ASSERT_EQ(Encode(out, &image.image), 0u);
    ExpectEachMbOnce(1);
    // Band 2 is now the fastest: band 1 moves up with it.
    EXPECT_EQ(e.bands[0].lastMb[0], 22u);
    EXPECT_EQ(e.bands[1].firstMb[0], 23u);
    EXPECT_EQ(e.bands[1].lastMb[0], 60u);
    EXPECT_EQ(e.bands[2].firstMb[0], 61u);
}

TEST_F(Bands, PacketOverheadWithAndWithoutSplittingBySize) {
    Output out(allocator);
    out.capacity = 100;
    Config c(176, 144, 1, 3);
    Build(c);
    stub.maxMbsPerSlice = 10; // 4 slices per band of 33 macroblocks
    stub.bytesPerSlice = 60;
    stub.costByBandStart = {{0, 10}, {33, 10}, {66, 10}}; // equal times keep the bands
    ASSERT_EQ(ZetH264EncoderSetPacketOverhead(&e, 0, 0, 40), 0u);
    Image image(176, 144, allocator);
    ASSERT_EQ(Encode(out, &image.image), 0u);
    EXPECT_EQ(e.banding.pictures[0].sliceCounter, 12u);
    EXPECT_EQ(ZetH264EstimatePacketOverhead(&e, 0, 3, ZET_FALSE), 12u * 40);
    // The last slices hold 3 x 65 bytes (start code, escaped, and 60): 195 / 100 + 1 = 2 packets for 3.
    e.cfg.startCodes = ZET_TRUE;
    ASSERT_EQ(Encode(out, &image.image), 0u);
    EXPECT_EQ(ZetH264EstimatePacketOverhead(&e, 0, 3, ZET_TRUE), (12u + 2 - 3) * 416);
    e.banding.overheadCallback = [](void *) -> uint32_t { return 77; };
    ASSERT_EQ(Encode(out, &image.image), 0u);
    EXPECT_EQ(e.banding.pictures[0].overhead, 77u);
}

TEST_F(Bands, IntraRefreshGrid) {
    std::vector<ZetH264MbData> records(20);
    for (uint32_t i = 0; i < 20; ++i)
        records[i].kind = i == 10 ? ZET_H264_MB_INTRA_16X16 : i % 2 ? ZET_H264_MB_P : ZET_H264_MB_P_SKIP;
    struct Case {
        uint32_t period, offset;
        ZetBool refreshOn;
        std::vector<uint32_t> forced;
        std::vector<uint32_t> dueLeft;
    };
    const Case cases[] = {
        {7, 3, ZET_FALSE, {3, 17}, {5, 10, 12}},    // 10 is on the grid but intra
        {7, 3, ZET_TRUE, {3, 5, 12, 17}, {10}},     // due marks count while the switch is on
        {20, 0, ZET_FALSE, {0}, {5, 10, 12}},
    };
    for (const Case &k : cases) {
        std::vector<uint8_t> due(20, 0), forced(20, 9);
        due[5] = due[10] = due[12] = 1;
        ZetH264EncPlanIntraRefresh(records.data(), 20, k.period, k.offset, k.refreshOn, due.data(), forced.data());
        std::vector<uint32_t> forcedAt, dueAt;
        for (uint32_t i = 0; i < 20; ++i) {
            if (forced[i])
                forcedAt.push_back(i);
            if (due[i])
                dueAt.push_back(i);
        }
        EXPECT_EQ(forcedAt, k.forced) << k.period << "/" << k.offset << "/" << k.refreshOn;
        EXPECT_EQ(dueAt, k.dueLeft) << k.period << "/" << k.offset << "/" << k.refreshOn;
    }
}

TEST_F(Bands, ADroppedEnhancementPictureIsOneSkippedSlice) {
    struct Case {
        uint32_t baseQp;
        bool dropped; // only while the base layer's QP is below 38
    };
    for (const Case &k : {Case{30, true}, Case{37, true}, Case{38, false}}) {
        Output out(allocator);
        Config c(352, 288, 2, 4);
        c.cfg.gd.gdEnabled = ZET_TRUE;
        c.slyr[0].qLyr[0].rateControl.initialQp = k.baseQp;
        c.slyr[0].tLevel[3].deltaQp = 0;
        Build(c);
        // Graceful degradation keeps the top layer's level-3 pictures out.
        ASSERT_EQ(ZetH264EncoderSetGdTopLayerLevel(&e, 1), 0u);
        Image image(352, 288, allocator);
        ASSERT_EQ(Encode(out, &image.image), 0u);
        ClearCounts();
        ASSERT_EQ(Encode(out, &image.image), 0u);
        ASSERT_EQ(ZetH264EncoderGetLayerTemporalId(&e, 1), 3u);
        std::vector<SliceRecord> top;
        for (const SliceRecord &s : stub.slices)
            if (s.layer == e.layers[1].state)
                top.push_back(s);
        if (k.dropped) {
            ASSERT_EQ(top.size(), 1u) << k.baseQp;
            EXPECT_EQ(top[0].skipFlag, 1u);
            EXPECT_EQ(top[0].firstMb, 0u);
            EXPECT_EQ(top[0].numMbsMinus1 + 1u, e.layers[1].state->mbCount);
        } else {
            EXPECT_EQ(top.size(), 4u) << k.baseQp;
            ExpectEachMbOnce(2);
        }
        // The base layer is coded in its four bands either way.
        EXPECT_EQ(stub.slices.size() - top.size(), 4u) << k.baseQp;
        // The next level-2 picture is coded normally.
        ClearCounts();
        ASSERT_EQ(Encode(out, &image.image), 0u);
        ExpectEachMbOnce(2);
        ZetH264EncoderDestruct(&e);
        built = false;
    }
}

// Run under ThreadSanitizer by scripts/tsan.
TEST_F(Bands, ManyPicturesWhileAnotherThreadChangesSettings) {
    for (uint32_t layers = 1; layers <= 3; ++layers) {
        for (uint32_t count = 1; count <= 8; ++count) {
            Output out(allocator);
            Config c(320, 256, layers, count);
            // Degradation would drop or skip pictures by whichever bit rate the
            // other thread set last, so every macroblock is coded only without it.
            c.cfg.gd.gdEnabled = ZET_FALSE;
            Build(c);
            stub.maxMbsPerSlice = 13;
            stub.seed = count * 10 + layers;
            Image image(320, 256, allocator);
            std::atomic<bool> stop{false};
            std::thread setter([&] {
                for (uint32_t i = 0; !stop.load(); ++i) {
                    ZetH264EncoderSetDeltaQp(&e, 0, 2, i % 3);
                    ZetH264EncoderSetMeAccuracy(&e, layers - 1, i % 4, i % 3);
                    ZetH264EncoderSetIntraRefresh(&e, (i & 1) ? ZET_TRUE : ZET_FALSE);
                    ZetH264EncoderSetFrameRate(&e, 10 + i % 20);
                    ZetH264EncoderSetTargetBitrate(&e, 300 + i % 500);
                    std::this_thread::yield();
                }
            });
            const uint32_t pictures = 9; // 216 in all
            for (uint32_t p = 0; p < pictures; ++p) {
                ClearCounts();
                ASSERT_EQ(Encode(out, &image.image), 0u) << layers << " layers, " << count << " bands";
                ExpectEachMbOnce(layers);
            }
            stop = true;
            setter.join();
            ZetH264EncoderDestruct(&e);
            built = false;
        }
    }
}

} // namespace
