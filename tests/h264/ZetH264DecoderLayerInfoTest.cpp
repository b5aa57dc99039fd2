// The decoder's copies of the scalability information and the layers-not-
// present list, read from the SEI units of a two-layer stream of our encoder.
#include <gtest/gtest.h>

#include "ZetH264EncSvcHarness.h"

using namespace zet_h264_enc_test;
using zet_h264_test::Bytes;

namespace {

// The fixture pairs the encoder that ScalableCoding sets up with a separate decoder on its own
// allocator, so a test can take an SEI unit from the encoder and feed it straight to the decoder.
// SetUp builds the decoder before the two-layer encoder configuration, and TearDown releases the
// decoder before the base class takes its own state down.
class DecoderLayerInfo : public ScalableCoding {
  protected:
    void SetUp() override {
        ScalableCoding::SetUp();
        static const bool logHeld = ZetLogInitialize() != ZET_FALSE;
        ASSERT_TRUE(logHeld);
        ASSERT_TRUE(ZetH264DecoderInitialize());
        ZetH264DecCfg cfg;
        ZetH264DecCfgConstruct(&cfg);
        ZetH264DecCfgSetMaxThreads(&cfg, 1);
        ASSERT_NE(ZetH264DecoderConstruct(&decoder_, &cfg, decoderAllocator_), nullptr);
        // Set only once construction has succeeded: gtest runs TearDown even after a fatal failure
        // in SetUp, and the flag keeps it from destructing a decoder that was never built.
        decoderBuilt_ = true;
        Config c(352, 288, 2, 1, ZET_H264_TEMPORAL_FLAT);
        BuildReal(c, 30);
    }
    void TearDown() override {
        if (decoderBuilt_)
            ZetH264DecoderDestruct(&decoder_);
        ZetH264DecoderUninitialize();
        ScalableCoding::TearDown();
    }
    // The encoder's scalability SEI unit, without its start code.
    Bytes ScalabilitySei() {
        ZetDataBuffer buffer;
        ZetDataBufferConstructWithCapacity(&buffer, 1024, allocator);
        EXPECT_EQ(ZetH264EncoderWriteSeiNalUnit(&e, ZET_H264_SEI_SCALABILITY_INFO, &buffer), 0u);
        // The bytes are copied because the buffer is destructed on the next line.
        const Bytes annexB(buffer.data, buffer.data + buffer.length);
        ZetDataBufferDestruct(&buffer);
        const auto units = zet_h264_test::SplitRaw(annexB);
        EXPECT_EQ(units.size(), 1u);
        // SplitRaw delivers the header as separate fields, so the byte is put together again: ref
        // 0 and type 6 give 0x06.
        Bytes unit = {(uint8_t)(units.at(0).ref << 5 | units.at(0).type)};
        unit.insert(unit.end(), units.at(0).payload.begin(), units.at(0).payload.end());
        return unit;
    }
    uint32_t Decode(const Bytes &unit) { return zet_h264_test::DecodeBytes(&decoder_, unit, 0, 1, nullptr); }

    ZetTestAllocator decoderAllocator_;
    ZetH264Decoder decoder_;
    bool decoderBuilt_ = false;
};

// Layers 3 and 17 not present: size byte, payload and the RBSP stop bit.
const Bytes kLayersNotPresent = {0x06, ZET_H264_SEI_LAYERS_NOT_PRESENT, 0x03, 0x64, 0x09, 0x40, 0x80};

TEST_F(DecoderLayerInfo, CopiesFollowTheLastSeiUnits) {
    ZetH264ScalabilityInfo info;
    ASSERT_NE(ZetH264ScalabilityInfoConstruct(&info, 1, decoderAllocator_), nullptr);
    ZetH264LayersNotPresent absent{};
    EXPECT_FALSE(ZetH264DecoderGetScalabilityInfo(&decoder_, &info)); // nothing received yet
    EXPECT_FALSE(ZetH264DecoderGetLayersNotPresent(&decoder_, &absent));

    ASSERT_EQ(Decode(ScalabilitySei()), 0u);
    ASSERT_TRUE(ZetH264DecoderGetScalabilityInfo(&decoder_, &info));
    // Fatal, because the loop below dereferences layers[0] and layers[1].
    ASSERT_EQ(ZetH264ScalabilityInfoGetNumLayers(&info), 2u);
    // Sizes are in macroblocks of 16 samples: 22 x 18 is the configured 352 x 288, and 11 x 9 is
    // 176 x 144, half of it each way.
    const struct {
        uint16_t id;
        uint8_t dependency;
        uint16_t widthMbs, heightMbs;
    } expected[] = {{0, 0, 11, 9}, {128, 1, 22, 18}};
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const ZetH264SsiLayer *l = info.layers[i];
        EXPECT_EQ(l->layer_id, expected[i].id);
        EXPECT_EQ(l->dependency_id, expected[i].dependency);
        EXPECT_EQ(l->temporal_id, 0);
        ASSERT_TRUE(l->frm_size_info_present_flag);
        EXPECT_EQ(l->frm_width_in_mbs_minus1 + 1, expected[i].widthMbs);
        EXPECT_EQ(l->frm_height_in_mbs_minus1 + 1, expected[i].heightMbs);
    }
    ASSERT_TRUE(ZetH264DecoderGetLayersNotPresent(&decoder_, &absent));
    // An empty list is still a received one: the getter now succeeds with count 0, where it failed
    // before the first unit.
    EXPECT_EQ(absent.count, 0);

    // The payload 0x64 0x09 0x40 reads as Exp-Golomb codes: 011 is the count 2, 00100 is layer 3
    // and 000010010 is layer 17. A one bit and six zeros then fill the third byte.
    ASSERT_EQ(Decode(kLayersNotPresent), 0u);
    ASSERT_TRUE(ZetH264DecoderGetLayersNotPresent(&decoder_, &absent));
    ASSERT_EQ(absent.count, 2);
    EXPECT_EQ(absent.layer_id[0], 3);
    EXPECT_EQ(absent.layer_id[1], 17);

    // A new scalability unit clears the decoder's list; the copies taken stay.
    ASSERT_EQ(Decode(ScalabilitySei()), 0u);
    EXPECT_EQ(absent.count, 2);
    EXPECT_EQ(ZetH264ScalabilityInfoGetNumLayers(&info), 2u);
    ZetH264LayersNotPresent after{};
    ASSERT_TRUE(ZetH264DecoderGetLayersNotPresent(&decoder_, &after));
    EXPECT_EQ(after.count, 0);
    ZetH264ScalabilityInfoDestruct(&info);
}

} // namespace
