// Rate control with the real slice coder on ffmpeg's moving test sources:
// the bits of 300 input pictures (10 s at 30 fps, dropped pictures included)
// against the target bit rate.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>

#include "h264/ZetH264EncSlice.h"
#include "ZetH264EncSliceHarness.h"
#include "support/ZetTestWorkload.h"

using namespace zet_h264_enc_test;

namespace {

constexpr uint32_t kWidth = 640, kHeight = 360, kPictures = 300, kFps = 30;

// I420 pictures of an ffmpeg lavfi source (e.g. "testsrc2"), read one at a
// time from a pipe so no file is kept.
class LavfiSource {
  public:
    LavfiSource(const std::string &source, uint32_t w, uint32_t h, uint32_t frames) : w_(w), h_(h) {
        const std::string command = "ffmpeg -nostdin -loglevel error -f lavfi -i " + source +
                                    "=size=" + std::to_string(w) + "x" + std::to_string(h) +
                                    ":rate=30 -frames:v " + std::to_string(frames) +
                                    " -pix_fmt yuv420p -f rawvideo -";
        pipe_ = popen(command.c_str(), "r");
    }
    ~LavfiSource() {
        if (pipe_ != nullptr)
            pclose(pipe_);
    }
    LavfiSource(const LavfiSource &) = delete;
    LavfiSource &operator=(const LavfiSource &) = delete;
    // The next picture into the image; false at the end of the source.
    bool Next(ZetYuv420Image *image) {
        if (pipe_ == nullptr)
            return false;
        const auto read = [&](uint8_t *plane, uint32_t stride, uint32_t w, uint32_t h) {
            for (uint32_t y = 0; y < h; ++y)
                if (fread(plane + (size_t)y * stride, 1, w, pipe_) != w)
                    return false;
            return true;
        };
        return read(ZetYuv420ImageGetYData(image), ZetYuv420ImageGetYStride(image), w_, h_) &&
               read(ZetYuv420ImageGetUData(image), ZetYuv420ImageGetUStride(image), w_ / 2, h_ / 2) &&
               read(ZetYuv420ImageGetVData(image), ZetYuv420ImageGetVStride(image), w_ / 2, h_ / 2);
    }

  private:
    uint32_t w_, h_;
    FILE *pipe_ = nullptr;
};


// One encoder per target, all fed the same pictures.
struct Target {
    uint32_t method;
    uint32_t kbps;
};
constexpr Target kAllTargets[] = {{2, 300}, {2, 800}, {2, 2000}, {1, 300}, {1, 800}, {1, 2000}};
// Sanitized builds take each method once, at the two ends of the range.
constexpr Target kSanitizedTargets[] = {{2, 300}, {1, 2000}};
constexpr auto kTargets = ZetTestWorkloadCases(kAllTargets, kSanitizedTargets);

struct Encoding {
    ZetH264Encoder encoder{};
    Output out;
    uint32_t coded = 0;
    explicit Encoding(ZetAllocator *allocator) : out(allocator) { out.capacity = 1400; }
};

class RateAccuracy : public SliceCoding {};

class RateAccuracySources : public RateAccuracy, public ::testing::WithParamInterface<const char *> {};

TEST_P(RateAccuracySources, BitRateWithinTenPercentOfEveryTarget) {
    std::deque<Encoding> runs;
    for (const Target &target : kTargets) {
        Config c(kWidth, kHeight, 1, 2);
        c.slyr[0].qLyr[0].rateControl.rcMethod = target.method;
        c.cfg.gd.gdEnabled = ZET_TRUE;
        // The encoder derives its QP range from the rate: the fixed default
        // ceiling of 37 cannot bring the fractal down to 300 kbit/s at any frame rate.
        c.slyr[0].qLyr[0].rateControl.autoQpRange = ZET_TRUE;
        Encoding &run = runs.emplace_back(allocator);
        ASSERT_EQ(ZetH264EncoderConstruct(&run.encoder, &c.cfg, c.list, allocator), &run.encoder);
        run.encoder.banding.encodeSlice = ZetH264EncodeSlice;
        EXPECT_EQ(ZetH264EncoderSetFrameRate(&run.encoder, kFps), 0u);
        EXPECT_EQ(ZetH264EncoderSetTargetBitrate(&run.encoder, target.kbps), 0u);
    }
    // Both low picture flags: the shares between temporal levels adapt, so
    // bits a level-0 picture cannot spend at the minimum QP go to the others.
    const uint32_t hints[1] = {ZET_RC_FLAG_BOTH_LOW};
    Image image(kWidth, kHeight, allocator);
    LavfiSource input(GetParam(), kWidth, kHeight, kPictures);
    uint32_t pictures = 0;
    for (; input.Next(&image.image); ++pictures)
        for (Encoding &run : runs) {
            EXPECT_EQ(ZetH264EncoderEncodeFromYuv420Image(&run.encoder, nullptr, &image.image, Output::Get,
                                                          Output::Done, &run.out, nullptr, hints, 0, 0),
                      0u);
            run.coded += ZetH264EncoderGetGdFrameDropped(&run.encoder) ? 0 : 1;
        }
    EXPECT_EQ(pictures, kPictures);
    for (size_t i = 0; i < runs.size(); ++i) {
        uint64_t bits = 0;
        for (uint32_t bytes : runs[i].out.doneBytes)
            bits += 8ull * bytes;
        const double kbps = (double)bits * kFps / kPictures / 1000.0;
        EXPECT_NEAR(kbps, kTargets[i].kbps, 0.1 * kTargets[i].kbps)
            << GetParam() << ", method " << kTargets[i].method << ", " << runs[i].coded << " pictures coded";
        ZetH264EncoderDestruct(&runs[i].encoder);
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, RateAccuracySources, ::testing::Values("testsrc2", "mandelbrot"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

// Far too few bits for the source: graceful degradation drops input pictures
// (nothing is written for them) and the macroblocks of the coded ones take
// rate control's QPs (background refresh on, motion edges by default). Every
// coded picture decodes through libavcodec to the encoder's reconstruction.
TEST_F(RateAccuracy, DroppedPicturesLeaveAStreamThatDecodesToTheReconstruction) {
    Config c(320, 176, 1, 2);
    c.cfg.startCodes = ZET_TRUE;
    c.cfg.bkgRefresh.qpStep = 2;
    c.cfg.bkgRefresh.minQp = 20;
    Build(c);
    e.banding.encodeSlice = ZetH264EncodeSlice;
    e.banding.deblockEveryPicture = ZET_TRUE;
    ASSERT_EQ(ZetH264EncoderSetFrameRate(&e, kFps), 0u);
    ASSERT_EQ(ZetH264EncoderSetTargetBitrate(&e, 60), 0u);
    Collector out(allocator);
    Decoder decoder;
    Image image(320, 176, allocator);
    LavfiSource input("testsrc2", 320, 176, 90);
    const std::vector<uint8_t> headers = Headers();
    uint32_t dropped = 0, coded = 0, otherQp = 0;
    for (uint32_t t = 0; input.Next(&image.image); ++t) {
        ASSERT_EQ(ZetH264EncoderEncodeFromYuv420Image(&e, nullptr, &image.image, Collector::Get, Collector::Done, &out,
                                                      nullptr, nullptr, 0, 0),
                  0u);
        std::vector<uint8_t> unit = out.TakeAccessUnit();
        if (ZetH264EncoderGetGdFrameDropped(&e)) {
            EXPECT_TRUE(unit.empty()) << "picture " << t;
            ++dropped;
            continue;
        }
        if (coded++ == 0)
            unit.insert(unit.begin(), headers.begin(), headers.end());
        Yuv420 decoded;
        ASSERT_TRUE(decoder.Decode(unit, &decoded)) << "picture " << t;
        ASSERT_EQ(zet_h264_test::FirstDifferingMacroblock(
                      Reconstruction(e.banding.bands[0][0].work->reconstruction, 320, 176), decoded),
                  "")
            << "picture " << t;
        const ZetH264EncLayerState *layer = e.layers[0].state;
        for (uint32_t mb = 0; mb < layer->mbCount; ++mb)
            otherQp += layer->mbRecords[mb].lumaQp != e.banding.pictures[0].qp ? 1 : 0;
    }
    EXPECT_EQ(dropped + coded, 90u);
    EXPECT_GT(dropped, 30u);
    EXPECT_GT(otherQp, 0u) << "some macroblocks differ from their picture's QP";
}

} // namespace
