// The bitstream the encoder ships: no test switch set, so only the pictures
// the encoder keeps for reference are reconstructed (and deblocked). Every
// layer picture decodes in our decoder, the base layer also in libavcodec
// (which passes over the scalable units), the two agree, and every reference
// picture equals the encoder's reconstruction.
#include <gtest/gtest.h>

#include "ZetH264EncSliceHarness.h"
#include "ZetH264EncSvcHarness.h"

using namespace zet_h264_enc_test;
using zet_h264_test::Bytes;

namespace {

// One row of the settings table at the end. The name becomes the suffix of the generated test
// name, so it must be unique and hold only characters GoogleTest accepts there. The mode is one of
// the ZET_H264_TEMPORAL_ values and decides whether non-reference pictures are expected.
struct ShippedCase {
    const char *name;
    uint32_t layers, w, h, mode, qp, pictures;
    bool cabac;
    uint32_t bands;
    uint32_t capacity; // bytes of each output buffer
};

class ShippedStreams : public ScalableCoding, public ::testing::WithParamInterface<ShippedCase> {};

TEST_P(ShippedStreams, DecodeToTheReferencePictures) {
    const ShippedCase &k = GetParam();
    Config c(k.w, k.h, k.layers, k.bands, k.mode);
    // Entropy coding is set for every layer before BuildReal receives the configuration.
    for (ZetH264EncSLyrCfg &s : c.slyr)
        s.qLyr[0].entropyCodingMode = k.cabac ? 1 : 0;
    BuildReal(c, k.qp);
    // Guards the premise of the test: with any of these switches on, the stream or the set of
    // reconstructed pictures would no longer be the one under test.
    ASSERT_EQ(e.banding.deblockEveryPicture, ZET_FALSE);
    ASSERT_EQ(e.banding.residualPredictionOff, ZET_FALSE);
    ASSERT_EQ(e.cfg.reconstructTopLayer, ZET_FALSE);
    Collector out(allocator);
    out.capacity = k.capacity;
    Image image(k.w, k.h, allocator);
    Decoder theirs;
    // A deque constructs each decoder in place and never moves it when another is appended.
    std::deque<OwnDecoder> ours; // decoder n decodes layers 0..n
    for (uint32_t n = 0; n < k.layers; ++n)
        ours.emplace_back(n + 1);
    const Bytes parameterSets = AllHeaders();
    uint32_t compared = 0, nonReference = 0;
    for (uint32_t t = 0; t < k.pictures; ++t) {
        Scene(&image.image, t);
        ASSERT_EQ(ZetH264EncoderEncodeFromYuv420Image(&e, nullptr, &image.image, Collector::Get, Collector::Done,
                                                      &out, nullptr, nullptr, 0, 0),
                  0u)
            << "picture " << t;
        Bytes unit = out.TakeAccessUnit(k.layers > 1 ? Prefix() : Bytes{});
        // The parameter sets go out once, ahead of the first picture. Later units rely on the
        // decoders having kept them.
        if (t == 0)
            unit.insert(unit.begin(), parameterSets.begin(), parameterSets.end());
        Yuv420 avc;
        ASSERT_TRUE(theirs.Decode(unit, &avc)) << "picture " << t;
        // Each decoder gets the whole access unit, and gets every one in order, because its later
        // pictures predict from those it decoded before.
        for (uint32_t n = 0; n < k.layers; ++n) {
            const ZetH264EncLayerPicture &p = e.banding.pictures[n];
            const ZetH264EncLayerState *layer = e.layers[n].state;
            Yuv420 decoded;
            ASSERT_EQ(ours[n].DecodeAccessUnit(unit), 0u) << "layer " << n << " picture " << t;
            ASSERT_EQ(ours[n].Output(n, &decoded), 0u) << "layer " << n << " picture " << t;
            // Checked before the non-reference skip below, so libavcodec also covers the base
            // pictures that have no reconstruction to compare with.
            if (n == 0) {
                EXPECT_EQ(FirstDifferingMacroblock(avc, decoded), "") << "base layer against libavcodec, picture " << t;
            }
            if (p.nalRefIdc == 0) {
                ++nonReference;
                continue;
            }
            ASSERT_NE(p.reconstructed, nullptr) << "layer " << n << " picture " << t;
            // The size comes from the layer, since k.w and k.h describe only the source image.
            const Yuv420 expected = zet_h264_enc_test::Reconstruction(p.reconstructed, (int32_t)layer->width,
                                                                      (int32_t)layer->height);
            EXPECT_EQ(FirstDifferingMacroblock(expected, decoded), "") << "layer " << n << " picture " << t;
            ++compared;
        }
    }
    // Both counters add up over layers as well as pictures, so this is a loose floor that one
    // layer can meet: 9 pictures need (9 + 1) / 2 = 5 comparisons, 6 need 3. It keeps the test
    // from passing with hardly anything compared.
    EXPECT_GE(compared, (k.pictures + 1) / 2);
    if (k.mode == ZET_H264_TEMPORAL_FLAT) {
        EXPECT_EQ(nonReference, 0u) << "one temporal level: every picture is a reference";
    } else {
        EXPECT_GT(nonReference, 0u) << "the temporal levels leave pictures nothing refers to";
    }
}

// The rows with several bands also use output buffers of 500 or 600 bytes at 352x288, where the
// others get 1 << 20 bytes.
INSTANTIATE_TEST_SUITE_P(
    Settings, ShippedStreams,
    ::testing::Values(ShippedCase{"avcCavlc", 1, 176, 144, ZET_H264_TEMPORAL_FOUR_LEVELS, 30, 9, false, 1, 1 << 20},
                      ShippedCase{"avcCabac", 1, 176, 144, ZET_H264_TEMPORAL_FOUR_LEVELS, 28, 9, true, 1, 1 << 20},
                      ShippedCase{"avcCavlcFlat", 1, 176, 144, ZET_H264_TEMPORAL_FLAT, 26, 5, false, 1, 1 << 20},
                      ShippedCase{"avcCabacTwoLevelsBands", 1, 352, 288, ZET_H264_TEMPORAL_TWO_LEVELS, 30, 6, true, 4,
                                  600},
                      ShippedCase{"twoLayersCavlc", 2, 352, 288, ZET_H264_TEMPORAL_FOUR_LEVELS, 30, 9, false, 1,
                                  1 << 20},
                      ShippedCase{"twoLayersCabac", 2, 352, 288, ZET_H264_TEMPORAL_FOUR_LEVELS, 28, 9, true, 1,
                                  1 << 20},
                      ShippedCase{"twoLayersCavlcBands", 2, 352, 288, ZET_H264_TEMPORAL_FOUR_LEVELS, 30, 9, false, 2,
                                  600},
                      ShippedCase{"twoLayersCabacFlatBands", 2, 352, 288, ZET_H264_TEMPORAL_FLAT, 26, 5, true, 4,
                                  500}),
    [](const ::testing::TestParamInfo<ShippedCase> &info) { return std::string(info.param.name); });

} // namespace
