// Slices of one picture decoded by four caller threads at once give the
// one-thread pictures (also run under ThreadSanitizer by scripts/tsan).
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "ZetH264DecoderOracle.h"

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
