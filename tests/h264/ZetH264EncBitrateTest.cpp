// Bitrate estimates, the automatic maximum QP, the split of the target over
// coded layers and the codec-version SEI payload (values worked by hand).
#include <gtest/gtest.h>

#include <string>

#include "h264/ZetH264EncBitrate.h"
#include "h264/ZetH264EncCfg.h"
#include "h264/ZetH264EncModule.h"
#include "h264/ZetH264Sei.h"
#include "Os/ZetInit.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "ZetH264Fixtures.h"

using namespace zet_h264_test;

TEST(H264EncBitrate, EstimatesBySizeRateAndLayers) {
    const struct {
        uint32_t width, height, fps, layers, minimum, maximum;
    } cases[] = {
        {640, 480, 30, 1, 278, 826},   // x = 36000 on the 4x / 11x lines, less 13 %
        {176, 144, 15, 1, 50, 157},    // x = 2970; the minimum raised to its floor
        {640, 480, 30, 2, 320, 950},   // two layers: no change
        {640, 480, 30, 3, 368, 1092},  // three: 15 % more
        {1280, 720, 60, 2, 1500, 3000}, // x = 108000: 9x / 14x lines, half again at 60 fps
        {320, 240, 30, 2, 100, 500},   // x = 9000: 7x + 37000, 40x + 140000
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ZetH264CalculateMinBitrate(c.width, c.height, c.fps, c.layers), c.minimum)
            << c.width << "x" << c.height << "@" << c.fps << " L" << c.layers;
        EXPECT_EQ(ZetH264CalculateMaxBitrate(c.width, c.height, c.fps, c.layers), c.maximum)
            << c.width << "x" << c.height << "@" << c.fps << " L" << c.layers;
    }
}

TEST(H264EncBitrate, AutoMaxQp) {
    const struct {
        uint32_t maximum, minimum, bitrate, base, cap, qp;
    } cases[] = {
        {826, 278, 200, 37, 45, 48}, // below the minimum: 48 whatever the cap
        {826, 278, 200, 37, 60, 48},
        {826, 278, 800, 37, 45, 37}, // p 95: no offset
        {378, 278, 318, 37, 45, 38}, // p 40: x 88, first step below it is 77 (1)
        {378, 278, 308, 37, 45, 40}, // p 30: x 63, 60 (3)
        {378, 278, 298, 37, 45, 44}, // p 20: x 38, 36 (7)
        {378, 278, 288, 37, 41, 41}, // p 10: x 13, none (14), capped
        {378, 278, 278, 37, 60, 51}, // p 0: none
        {278, 278, 300, 37, 45, 37}, // equal estimates: past the range
    };
    for (const auto &c : cases)
        EXPECT_EQ(ZetH264EncAutoMaxQp(c.maximum, c.minimum, c.bitrate, c.base, c.cap), c.qp)
            << c.maximum << " " << c.minimum << " " << c.bitrate;
}

namespace {

struct Layers {
    ZetH264EncQpCfg rc[3];
    ZetH264EncBitrateLayer layers[3];
    Layers() {
        for (uint32_t i = 0; i < 3; ++i) {
            ZetH264EncQpCfgConstructDefault(&rc[i], 51);
            layers[i] = ZetH264EncBitrateLayer{i, &rc[i], 50, 0, 0};
        }
    }
};

} // namespace

TEST(H264EncBitrate, DistributionOverCodedLayers) {
    ASSERT_TRUE(ZetH264EncoderInitialize());
    {
        Layers d; // default ratios: 1 : 2 : 4
        ZetH264EncDistributeBitrate(d.layers, 3, 700, 0);
        EXPECT_EQ(d.rc[0].bitrateRatio, 100u);
        EXPECT_EQ(d.rc[2].bitrateRatio, 200u);
        EXPECT_EQ(d.layers[0].bitrate, 100u);
        EXPECT_EQ(d.layers[1].bitrate, 200u);
        EXPECT_EQ(d.layers[2].bitrate, 400u);
    }
    {
        Layers d; // the top layer's limit caps the total
        d.rc[2].bitrateLimit = 350;
        ZetH264EncDistributeBitrate(d.layers, 3, 700, 0);
        EXPECT_EQ(d.layers[0].bitrate, 50u);
        EXPECT_EQ(d.layers[1].bitrate, 100u);
        EXPECT_EQ(d.layers[2].bitrate, 200u);
        EXPECT_EQ(d.layers[2].unlimitedShare, 400u);
    }
    {
        ZetLogCapture log;
        Layers d; // a base limit below its minimum (50 + 30 % = 65) is raised, the rest re-split
        d.rc[0].bitrateLimit = 20;
        ZetH264EncDistributeBitrate(d.layers, 3, 700, 0);
        EXPECT_EQ(d.layers[0].bitrate, 65u);
        EXPECT_EQ(d.layers[1].bitrate, 211u); // 635 x 200 / 600
        EXPECT_EQ(d.layers[2].bitrate, 423u); // 635 x 400 / 600
        EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO,
                            "Target layer (sLyr 0) rate being limited to a bitrate value (20kbps) lower than the "
                            "nominal rate (65kbps), limit being increased to the nominal rate"),
                  1u);
    }
    {
        Layers d; // with the high-frame-rate preference the minimum is taken as it is
        d.rc[0].bitrateLimit = 60;
        d.rc[1].bitrateRatio = 300;
        ZetH264EncDistributeBitrate(d.layers, 2, 800, 1);
        EXPECT_EQ(d.layers[0].bitrate, 60u);
        EXPECT_EQ(d.layers[1].bitrate, 740u); // the top layer takes what the limit left
    }
    ZetH264EncoderUninitialize();
}

TEST(H264EncBitrate, CodecVersionSeiReadsBack) {
    ASSERT_TRUE(ZetH264EncoderInitialize());
    ZetLogCapture log;
    ZetTestAllocator allocator;
    BufferWriter w;
    const uint32_t bits = ZetH264EncoderPutNorvuCodecVersionNumberInSei(allocator, &w.s, 2);
    const Bytes written = w.Written();
    ASSERT_GT(bits, 0u);
    ASSERT_EQ(bits, 8 * written.size());
    char version[32];
    ZetVersionFormat(ZetVersionGet(), version, sizeof version);
    const std::string text = std::string("2:") + version;
    EXPECT_EQ(written[0], 16 + text.size()); // payloadSize
    EXPECT_EQ(std::string(written.begin() + 1, written.begin() + 17), "NorvuCodecVerNum");
    EXPECT_EQ(std::string(written.begin() + 17, written.end()), text);

    ZetH264UserDataSei sei;
    ZetH264UserDataSeiConstructDefault(&sei, allocator);
    ZetBitstream s;
    ZetBitstreamConstruct(&s, written.data() + 1, (uint32_t)written.size() - 1, ZET_FALSE);
    EXPECT_EQ(ZetH264ParseUserDataUnregisteredSei(&sei, &s, written[0]), 8u * written[0]);
    EXPECT_EQ(std::string((const char *)sei.payload, sei.length), text);
    ZetH264UserDataSeiDestruct(&sei);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Putting unregistered SEI message (id NorvuCodecVerNum, value: " + text +
                                                 ") into bitstream "),
              1u);
    EXPECT_EQ(allocator.liveBlocks(), 0u);
    ZetH264EncoderUninitialize();
}
