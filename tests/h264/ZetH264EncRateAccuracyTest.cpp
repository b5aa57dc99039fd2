// Rate control with the real slice coder on ffmpeg's moving test sources:
// the bits of 300 input pictures (10 s at 30 fps, dropped pictures included)
// against the target bit rate.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "h264/ZetH264EncSlice.h"
#include "ZetH264EncStream.h"

using namespace zet_h264_enc_test;

namespace {

constexpr uint32_t kWidth = 640, kHeight = 360, kPictures = 300, kFps = 30;

struct Outcome {
    uint64_t bits = 0;
    uint32_t coded = 0;
};

class RateAccuracy : public EncoderTest {
  protected:
    // Every picture of the source through the encoder at `kbps`; bits of all slices.
    Outcome Encode(const char *source, uint32_t method, uint32_t kbps) {
        Config c(kWidth, kHeight, 1, 2);
        c.slyr[0].qLyr[0].rateControl.rcMethod = method;
        c.cfg.gd.gdEnabled = ZET_TRUE;
        // The encoder derives its QP range from the rate: the fixed default
        // ceiling of 37 cannot bring the fractal down to 300 kbit/s at any frame rate.
        c.slyr[0].qLyr[0].rateControl.autoQpRange = ZET_TRUE;
        Build(c);
        e.banding.encodeSlice = ZetH264EncodeSlice;
        EXPECT_EQ(ZetH264EncoderSetFrameRate(&e, kFps), 0u);
        EXPECT_EQ(ZetH264EncoderSetTargetBitrate(&e, kbps), 0u);
        Output out(allocator);
        out.capacity = 1400;
        // Both low picture flags: the shares between temporal levels adapt, so
        // bits a level-0 picture cannot spend at the minimum QP go to the others.
        const uint32_t hints[1] = {ZET_RC_FLAG_BOTH_LOW};
        Image image(kWidth, kHeight, allocator);
        LavfiSource input(source, kWidth, kHeight, kPictures);
        Outcome run;
        uint32_t pictures = 0;
        while (input.Next(&image.image)) {
            EXPECT_EQ(ZetH264EncoderEncodeFromYuv420Image(&e, nullptr, &image.image, Output::Get, Output::Done, &out,
                                                          nullptr, hints, 0, 0),
                      0u);
            run.coded += ZetH264EncoderGetGdFrameDropped(&e) ? 0 : 1;
            ++pictures;
        }
        EXPECT_EQ(pictures, kPictures);
        for (uint32_t bytes : out.doneBytes)
            run.bits += 8ull * bytes;
        ZetH264EncoderDestruct(&e);
        built = false;
        return run;
    }
};

struct AccuracyCase {
    const char *source;
    uint32_t method;
    uint32_t kbps;
};

class RateAccuracyCases : public RateAccuracy, public ::testing::WithParamInterface<AccuracyCase> {};

TEST_P(RateAccuracyCases, BitRateWithinTenPercentOfTheTarget) {
    const AccuracyCase &k = GetParam();
    const Outcome run = Encode(k.source, k.method, k.kbps);
    const double kbps = (double)run.bits * kFps / kPictures / 1000.0;
    EXPECT_NEAR(kbps, k.kbps, 0.1 * k.kbps) << k.source << " method " << k.method << ", " << run.coded
                                            << " pictures coded";
}

INSTANTIATE_TEST_SUITE_P(
    Sources, RateAccuracyCases,
    ::testing::Values(AccuracyCase{"testsrc2", 2, 300}, AccuracyCase{"testsrc2", 2, 800},
                      AccuracyCase{"testsrc2", 2, 2000}, AccuracyCase{"testsrc2", 1, 300},
                      AccuracyCase{"testsrc2", 1, 800}, AccuracyCase{"testsrc2", 1, 2000},
                      AccuracyCase{"mandelbrot", 2, 300}, AccuracyCase{"mandelbrot", 2, 800},
                      AccuracyCase{"mandelbrot", 2, 2000}, AccuracyCase{"mandelbrot", 1, 300},
                      AccuracyCase{"mandelbrot", 1, 800}, AccuracyCase{"mandelbrot", 1, 2000}),
    [](const ::testing::TestParamInfo<AccuracyCase> &info) {
        return std::string(info.param.source) + "_method" + std::to_string(info.param.method) + "_" +
               std::to_string(info.param.kbps);
    });

} // namespace
