// Slices of one picture decoded by four caller threads at once give the
// one-thread pictures, and rows deblocked as they complete give the
// picture-wide pass (also run under ThreadSanitizer by scripts/tsan).
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "ZetH264DecoderOracle.h"
#include "h264/ZetH264Layer.h"
#include "h264/ZetH264Picture.h"

using namespace zet_h264_test;

TEST(H264DecoderThreads, FourThreadsDecodingTheSlicesOfEachPictureGiveTheOneThreadResult) {
    const std::vector<std::vector<Unit>> aus = AccessUnits(SplitUnits(ReadBytes(DecoderFixture("base_slices"))));
    const OurRun single = OurDecode(aus);
    ASSERT_EQ(single.firstFailure, 0u);
    ASSERT_GE(single.frames.size(), 12u);
    TestDecoder d(4);
    std::vector<Frame> frames;
    for (const std::vector<Unit> &au : aus) {
        std::vector<const Unit *> slices;
        for (const Unit &u : au) {
            if (u.type == ZET_H264_NAL_SLICE || u.type == ZET_H264_NAL_IDR_SLICE) {
                slices.push_back(&u);
            } else if (u.type != ZET_H264_NAL_SEI) {
                ASSERT_EQ(d.Decode(u.bytes), 0u);
            }
        }
        ASSERT_EQ(slices.size(), 4u);
        std::latch start(4);
        uint32_t statuses[4] = {};
        std::vector<std::thread> threads;
        for (size_t k = 0; k < slices.size(); ++k)
            threads.emplace_back([&, k] {
                start.arrive_and_wait();
                statuses[k] = d.Decode(slices[k]->bytes);
            });
        for (std::thread &t : threads)
            t.join();
        for (uint32_t status : statuses)
            ASSERT_EQ(status, 0u);
        Frame f;
        ASSERT_EQ(d.Output(&f), 0u);
        frames.push_back(std::move(f));
    }
    ASSERT_EQ(frames.size(), single.frames.size());
    for (size_t k = 0; k < frames.size(); ++k)
        ASSERT_EQ(FirstDifference(frames[k], single.frames[k]), "") << "frame " << k;
}

// A decoder of one layer filters rows as they complete and pads their borders;
// one of two layers asked for one (the same stream, the same layer) filters
// and pads the whole picture at its end. After every access unit both hold
// the same reference picture, borders included, across slice edges in the
// middle of rows, on one thread and with the slices on four.
TEST(H264DecoderThreads, RowByRowDeblockingGivesThePictureWideResultBordersIncluded) {
    const auto planes = [](const ZetH264Decoder &d) {
        const ZetH264Picture *p = d.activeList[0]->currentPicture;
        EXPECT_NE(p, nullptr);
        if (p == nullptr)
            return std::vector<uint8_t>();
        std::vector<uint8_t> bytes;
        const auto add = [&](const uint8_t *origin, int32_t stride, uint32_t height, uint32_t border) {
            const uint8_t *first = origin - (ptrdiff_t)border * stride - border;
            bytes.insert(bytes.end(), first, first + (ptrdiff_t)(height + 2 * border) * stride);
        };
        add(p->luma, p->lumaStride, p->height, ZET_H264_LUMA_BORDER);
        add(p->cb, p->chromaStride, p->height / 2, ZET_H264_CHROMA_BORDER);
        add(p->cr, p->chromaStride, p->height / 2, ZET_H264_CHROMA_BORDER);
        return bytes;
    };
    for (const char *name : {"base_slices", "base_maxsize", "openh264_slices", "main_cabac", "high_cabac",
                             "base_deblock", "base_constrained"}) {
        const std::vector<std::vector<Unit>> aus = AccessUnits(SplitUnits(ReadBytes(DecoderFixture(name))));
        for (const uint32_t threads : {1u, 4u}) {
            TestDecoder rows(threads);
            TestDecoder whole(threads);
            ZetH264DecoderDestruct(&whole.decoder);
            ZetH264DecCfg cfg;
            ZetH264DecCfgConstruct(&cfg);
            ZetH264DecCfgSetMaxSLyrs(&cfg, 2);
            ZetH264DecCfgSetMaxThreads(&cfg, threads);
            ASSERT_NE(ZetH264DecoderConstruct(&whole.decoder, &cfg, whole.allocator), nullptr);
            ASSERT_EQ(ZetH264DecoderSetNumSLyrsToDecode(&whole.decoder, 1, ZET_H264_LOOP_MULTI), 0u);
            uint32_t timestamp = 0, compared = 0;
            for (const std::vector<Unit> &au : aus) {
                for (TestDecoder *d : {&rows, &whole}) {
                    std::vector<const Unit *> slices;
                    for (const Unit &u : au)
                        if (u.type == ZET_H264_NAL_SLICE || u.type == ZET_H264_NAL_IDR_SLICE)
                            slices.push_back(&u);
                        else
                            d->Decode(u.bytes, timestamp);
                    // The slices of a picture at once, as many as there are threads.
                    for (size_t k = 0; k < slices.size(); k += threads) {
                        std::vector<std::thread> running;
                        for (size_t j = k; j < k + threads && j < slices.size(); ++j)
                            running.emplace_back([d, &slices, j, timestamp] {
                                EXPECT_EQ(d->Decode(slices[j]->bytes, timestamp), 0u);
                            });
                        for (std::thread &t : running)
                            t.join();
                    }
                }
                Frame a, b;
                ASSERT_EQ(rows.Output(&a), 0u) << name;
                ASSERT_EQ(whole.Output(&b), 0u) << name;
                ASSERT_EQ(FirstDifference(a, b), "") << name << " threads " << threads << " picture " << compared;
                ASSERT_TRUE(planes(rows.decoder) == planes(whole.decoder))
                    << name << " threads " << threads << " picture " << compared;
                ++compared;
                timestamp += 3000;
            }
            EXPECT_GE(compared, 10u) << name;
        }
    }
}
