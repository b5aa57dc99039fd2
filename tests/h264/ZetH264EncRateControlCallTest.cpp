// Rate control and graceful degradation through the encode call, with the
// stand-in coder producing scripted slice sizes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ZetH264EncTestCoder.h"

using namespace zet_h264_enc_test;

namespace {

// Feeds scripted slice sizes through the whole encode call and reads back what rate control made
// of them. Each test builds an encoder from Make, sets a target bit rate, fixes stub.bytesPerSlice
// and encodes one image repeatedly, so the only thing that moves the QP or the drop flag is the
// feedback from earlier pictures.
class RateControlCall : public EncoderTest {
  protected:
    Config Make(uint32_t method, bool gd) {
        Config c(176, 144);
        c.slyr[0].qLyr[0].rateControl.rcMethod = method;
        // With the automatic range off, 20 and 45 stay the hard ends that QpFollowsTheBitsProduced
        // expects to reach exactly.
        c.slyr[0].qLyr[0].rateControl.autoQpRange = ZET_FALSE;
        c.slyr[0].qLyr[0].rateControl.minQp = 20;
        c.slyr[0].qLyr[0].rateControl.maxQp = 45;
        c.cfg.gd.gdEnabled = gd ? ZET_TRUE : ZET_FALSE;
        return c;
    }
};

TEST_F(RateControlCall, QpFollowsTheBitsProduced) {
    // 100 kbps at 30 fps: a level-0 budget of about 1000 bytes.
    const struct {
        uint32_t bytes;
        uint32_t finalQp;
    } cases[] = {{3000, 45}, {6, 20}};
    for (const auto &c : cases) {
        Build(Make(ZET_H264_ENC_RATE_NORMAL, false));
        ASSERT_EQ(ZetH264EncoderSetTargetBitrate(&e, 100), 0u);
        Output out(allocator);
        Image image(176, 144, allocator);
        stub.bytesPerSlice = c.bytes;
        // The QP moves only a few steps per picture, so reaching an end of the range takes a run
        // of pictures.
        for (int i = 0; i < 60; ++i)
            ASSERT_EQ(Encode(out, &image.image), 0u);
        EXPECT_EQ(ZetH264EncoderGetLayerQp(&e, 0), c.finalQp) << c.bytes;
        EXPECT_FALSE(ZetH264EncoderGetGdFrameDropped(&e));
        ZetH264EncoderDestruct(&e);
        built = false;
    }
}

struct Signals {
    std::atomic<uint32_t> downsample{0};
    std::atomic<uint32_t> other{0};
    static void Take(const ZetGdSignal *s, void *user) {
        auto *self = static_cast<Signals *>(user);
        ++(s->signal == ZET_GD_DOWNSAMPLE ? self->downsample : self->other);
    }
};

TEST_F(RateControlCall, ExpensivePicturesDegradeDropAndAskForASmallerInput) {
    Build(Make(ZET_H264_ENC_RATE_HIERARCHICAL, true));
    ASSERT_EQ(ZetH264EncoderSetTargetBitrate(&e, 100), 0u);
    Signals signals;
    ZetH264EncoderSetGdCallbackLocked(&e, &Signals::Take, &signals);
    // The owner's setters run on another thread while pictures are coded.
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        // The setter repeats the values already in force, so it adds concurrency without changing
        // the expected result.
        while (!stop) {
            ZetH264EncoderSetGdCallbackLocked(&e, &Signals::Take, &signals);
            ZetH264EncoderSetTargetBitrate(&e, 100);
            std::this_thread::yield();
        }
    });
    Output out(allocator);
    Image image(176, 144, allocator);
    stub.bytesPerSlice = 3000;
    // Dropping 3 of 4 would give 225 of 300; the bound of 150 leaves room for the pictures coded
    // before the lowest level is reached.
    uint32_t dropped = 0;
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(Encode(out, &image.image), 0u);
        dropped += ZetH264EncoderGetGdFrameDropped(&e) ? 1 : 0;
    }
    // The thread is joined first because the checks below read e.gd directly.
    stop = true;
    setter.join();
    EXPECT_EQ(e.gd.temporalLevel, e.gd.lowestTemporalLevel);
    // At the lowest level 3 of every 4 input pictures are dropped.
    EXPECT_GT(dropped, 150u);
    EXPECT_EQ(signals.downsample.load(), 1u);
}

} // namespace
