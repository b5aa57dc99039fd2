// Scalable decoding: the two-layer libopenh264 stream against libavcodec (the
// base layer as sent, the enhancement layer rewritten as an AVC stream), and
// the layer chain and loop modes around it.
#include <gtest/gtest.h>

#include <string>

#include "ZetH264DecoderOracle.h"
#include "ZetH264ForcedFeatures.h"
#include "ZetH264StreamEscape.h"

using namespace zet_h264_test;

namespace {

// A decoder of up to six layers, `layers` of them decoded in `loopMode`.
struct SvcDecoder {
    ZetTestAllocator allocator;
    ZetH264Decoder decoder;
    bool built = false;

    SvcDecoder(uint32_t layers, uint32_t loopMode, uint32_t maxThreads = 1, uint32_t interpolation = 0) {
        static const bool logHeld = ZetLogInitialize() != ZET_FALSE;
        EXPECT_TRUE(logHeld);
        EXPECT_TRUE(ZetH264DecoderInitialize());
        ZetH264DecCfg cfg;
        ZetH264DecCfgConstruct(&cfg);
        ZetH264DecCfgSetMaxThreads(&cfg, maxThreads);
        ZetH264DecCfgSetInterpolationType(&cfg, interpolation);
        built = ZetH264DecoderConstruct(&decoder, &cfg, allocator) != nullptr;
        EXPECT_TRUE(built);
        EXPECT_EQ(ZetH264DecoderSetNumSLyrsToDecode(&decoder, layers, loopMode), 0u);
    }
    ~SvcDecoder() {
        if (built)
            ZetH264DecoderDestruct(&decoder);
        ZetH264DecoderUninitialize();
    }
    SvcDecoder(const SvcDecoder &) = delete;
    SvcDecoder &operator=(const SvcDecoder &) = delete;

    uint32_t Decode(const Bytes &bytes, uint32_t timestamp = 0, uint8_t rList = 0, uint32_t *progress = nullptr) {
        return DecodeBytes(&decoder, bytes, timestamp, rList, progress);
    }

    // The layer's image copied out (status 0), or the status.
    uint32_t Output(uint32_t layer, Frame *out, ZetH264DecodedImageInfo *info = nullptr, uint8_t *more = nullptr) {
        ZetYuv420Image image;
        ZetYuv420ImageConstructDefault(&image, allocator);
        ZetH264DecodedImageInfo localInfo;
        uint8_t localMore = 0;
        const uint32_t status = ZetH264DecoderGetYuv420Image(&decoder, layer, &image,
                                                             info != nullptr ? info : &localInfo,
                                                             more != nullptr ? more : &localMore);
        if (status == ZET_H264_STATUS_OK && out != nullptr)
            *out = ImageFrame(&image);
        ZetYuv420ImageDestruct(&image);
        return status;
    }
};

// Access units of a scalable stream: one starts at a prefix unit, or at a base
// slice with first_mb_in_slice 0 that no prefix announced.
std::vector<std::vector<Unit>> LayeredAccessUnits(const std::vector<Unit> &units) {
    std::vector<std::vector<Unit>> aus(1);
    bool sliceSeen = false;
    uint8_t previous = 0;
    for (const Unit &u : units) {
        const bool starts = u.type == ZET_H264_NAL_PREFIX || (u.startsPicture && previous != ZET_H264_NAL_PREFIX);
        if (starts && sliceSeen) {
            aus.emplace_back();
            sliceSeen = false;
        }
        sliceSeen = sliceSeen || u.type == ZET_H264_NAL_SLICE || u.type == ZET_H264_NAL_IDR_SLICE ||
                    u.type == ZET_H264_NAL_SLICE_EXTENSION;
        aus.back().push_back(u);
        previous = u.type;
    }
    return aus;
}

Bytes Rbsp(const Unit &u) {
    Bytes annexB = {0, 0, 1};
    annexB.insert(annexB.end(), u.bytes.begin(), u.bytes.end());
    return SplitRaw(annexB).at(0).rbsp;
}

// The subset SPS as an SPS of profile 100: its sequence data, without the
// scalable extension (10 bits when extended_spatial_scalability_idc is 0, no
// level prediction and no SVC VUI, as libopenh264 writes it).
Bytes SubsetSpsAsAvc(const Unit &u) {
    Bytes rbsp = Rbsp(u);
    while (!rbsp.empty() && rbsp.back() == 0)
        rbsp.pop_back();
    uint32_t stopBit = 8 * (uint32_t)rbsp.size() - 1;
    for (uint8_t last = rbsp.back(); (last & 1) == 0; last >>= 1)
        --stopBit;
    const uint32_t end = stopBit - 10;
    ZetBitstream r;
    ZetBitstreamConstruct(&r, rbsp.data(), (uint32_t)rbsp.size(), ZET_FALSE);
    BufferWriter w;
    ZetH264BitWriterPutNalHeader(&w.s, 3, ZET_H264_NAL_SPS);
    ZetH264BitReaderGetBits(&r, 8);
    ZetH264BitWriterPutBits(&w.s, 100, 8);
    for (uint32_t bit = 8; bit < end; ++bit)
        ZetH264BitWriterPutBits(&w.s, ZetH264BitReaderGetBits(&r, 1), 1);
    return Escape(w.Finish());
}

// The enhancement layer alone as AVC: subset SPS -> SPS, NAL 20 -> 1 or 5
// without the three extension bytes, the base layer's units dropped.
std::vector<Unit> EnhancementAsAvc(const std::vector<Unit> &units) {
    std::vector<Unit> out;
    for (const Unit &u : units) {
        if (u.type == ZET_H264_NAL_SUBSET_SPS) {
            out.push_back({SubsetSpsAsAvc(u), ZET_H264_NAL_SPS, false});
        } else if (u.type == ZET_H264_NAL_PPS) {
            out.push_back(u);
        } else if (u.type == ZET_H264_NAL_SLICE_EXTENSION) {
            const bool idr = (u.bytes[1] & 0x40) != 0;
            const uint8_t type = idr ? ZET_H264_NAL_IDR_SLICE : ZET_H264_NAL_SLICE;
            Unit avc{{(uint8_t)((u.bytes[0] & 0x60) | type)}, type, false};
            avc.bytes.insert(avc.bytes.end(), u.bytes.begin() + 4, u.bytes.end());
            ZetBitstream s;
            const Bytes rbsp = Rbsp(avc);
            ZetBitstreamConstruct(&s, const_cast<uint8_t *>(rbsp.data()), (uint32_t)rbsp.size(), ZET_FALSE);
            uint32_t firstMb = 1;
            ZetH264BitReaderGetUe32(&s, &firstMb);
            avc.startsPicture = firstMb == 0;
            out.push_back(std::move(avc));
        }
    }
    return out;
}

// Our frames of one layer, one output call per access unit.
std::vector<Frame> DecodeLayer(const std::vector<std::vector<Unit>> &aus, uint32_t layers, uint32_t loopMode,
                               uint32_t layer, uint32_t *firstFailure) {
    SvcDecoder d(layers, loopMode);
    std::vector<Frame> frames;
    uint32_t timestamp = 0;
    *firstFailure = 0;
    for (const std::vector<Unit> &au : aus) {
        for (const Unit &u : au) {
            const uint32_t status = d.Decode(u.bytes, timestamp);
            if (u.type == ZET_H264_NAL_SEI && status == ZET_H264_STATUS_UNSUPPORTED_SEI)
                continue;
            if (status != 0 && *firstFailure == 0)
                *firstFailure = status;
        }
        Frame f;
        const uint32_t status = d.Output(layer, &f);
        if (status == ZET_H264_STATUS_OK)
            frames.push_back(std::move(f));
        else if (*firstFailure == 0)
            *firstFailure = status;
        timestamp += 3000;
    }
    return frames;
}

void ExpectFramesEqual(const std::vector<Frame> &ours, const std::vector<Frame> &theirs, const std::string &what) {
    ASSERT_EQ(ours.size(), theirs.size()) << what;
    for (size_t k = 0; k < theirs.size(); ++k)
        ASSERT_EQ(FirstDifference(ours[k], theirs[k]), "") << what << " frame " << k;
}

std::vector<Unit> TwoLayerStream() { return SplitUnits(ReadBytes(FixtureDir() + "/openh264_svc.264")); }

} // namespace

TEST(H264DecoderSvc, TwoLayerStreamBaseLayerEqualsLibavcodec) {
    const std::vector<Unit> units = TwoLayerStream();
    const std::vector<Frame> theirs = OracleDecode(LayeredAccessUnits(units));
    ASSERT_EQ(theirs.size(), 8u); // the encoder's rate control drops two of the ten pictures
    ASSERT_EQ(theirs[0].width, 176u);
    uint32_t failure = 0;
    const std::vector<Frame> ours = DecodeLayer(LayeredAccessUnits(units), 2, ZET_H264_LOOP_MULTI, 0, &failure);
    EXPECT_EQ(failure, 0u);
    ExpectFramesEqual(ours, theirs, "base layer");
}

TEST(H264DecoderSvc, TwoLayerStreamEnhancementEqualsItsAvcRewriteInEveryLoopMode) {
    const std::vector<Unit> units = TwoLayerStream();
    const std::vector<Frame> theirs = OracleDecode(AccessUnits(EnhancementAsAvc(units)));
    ASSERT_EQ(theirs.size(), 8u); // the encoder's rate control drops two of the ten pictures
    ASSERT_EQ(theirs[0].width, 352u);
    for (uint32_t mode : {ZET_H264_LOOP_SINGLE, ZET_H264_LOOP_SINGLE_EXCEPT_R, ZET_H264_LOOP_MULTI}) {
        uint32_t failure = 0;
        const std::vector<Frame> ours = DecodeLayer(LayeredAccessUnits(units), 2, mode, 1, &failure);
        EXPECT_EQ(failure, 0u) << "mode " << mode;
        ExpectFramesEqual(ours, theirs, "enhancement layer, mode " + std::to_string(mode));
    }
}

// Both layers stay exact with the portable routines and under every mask of
// vector levels the processor has.
TEST(H264DecoderSvc, TwoLayerStreamEqualsLibavcodecUnderEveryFeatureMask) {
    const std::vector<Unit> units = TwoLayerStream();
    const std::vector<Frame> base = OracleDecode(LayeredAccessUnits(units));
    const std::vector<Frame> top = OracleDecode(AccessUnits(EnhancementAsAvc(units)));
    const uint32_t processor = ZetVideoKernelFeaturesFromProcessor();
    for (uint32_t mask : kDecoderFeatureMasks) {
        if ((mask & processor) != mask)
            continue;
        ForcedFeatures forced(mask);
        for (uint32_t layer : {0u, 1u}) {
            uint32_t failure = 0;
            const std::vector<Frame> ours = DecodeLayer(LayeredAccessUnits(units), 2, ZET_H264_LOOP_MULTI, layer,
                                                        &failure);
            EXPECT_EQ(failure, 0u) << "mask " << mask << " layer " << layer;
            ExpectFramesEqual(ours, layer == 0 ? base : top,
                              "mask " + std::to_string(mask) + " layer " + std::to_string(layer));
        }
    }
}

TEST(H264DecoderSvc, InterpolationHandsOutTheMidpointThenTheDecodedPicture) {
    const std::vector<std::vector<Unit>> aus = AccessUnits(SplitUnits(ReadBytes(DecoderFixture("base_ref1"))));
    const std::vector<Frame> theirs = OracleDecode(aus);
    ASSERT_GE(theirs.size(), 2u);
    SvcDecoder d(1, ZET_H264_LOOP_MULTI, 1, 1);
    const uint32_t timestamps[2] = {0, 2970}; // 33 ms apart
    for (uint32_t k = 0; k < 2; ++k) {
        for (const Unit &u : aus[k])
            ASSERT_EQ(d.Decode(u.bytes, timestamps[k]), 0u);
        Frame f;
        ZetH264DecodedImageInfo info;
        uint8_t more = 9;
        if (k == 1) {
            ASSERT_EQ(d.Output(0, &f, &info, &more), 0u);
            EXPECT_EQ(more, 1);
            EXPECT_EQ(info.interpolated, 1);
            EXPECT_EQ(info.display, 1);
            EXPECT_EQ(info.timestamp, 1485u);
            for (int p = 0; p < 3; ++p)
                for (size_t i = 0; i < f.planes[p].size(); ++i)
                    ASSERT_EQ(f.planes[p][i], (theirs[0].planes[p][i] + theirs[1].planes[p][i] + 1) >> 1);
        }
        ASSERT_EQ(d.Output(0, &f, &info, &more), 0u);
        EXPECT_EQ(more, 0);
        EXPECT_EQ(info.interpolated, 0);
        EXPECT_EQ(info.timestamp, timestamps[k]);
        EXPECT_EQ(FirstDifference(f, theirs[k]), "");
        EXPECT_EQ(d.Output(0, &f, &info, &more), ZET_H264_STATUS_NO_IMAGE);
    }
}

#include "h264/ZetH264Dpb.h"
#include "h264/ZetH264EncHeaders.h"
#include "h264/ZetH264Picture.h"
#include "h264/ZetH264SliceDecode.h"

namespace {

// Small two-layer streams written bit by bit: a base layer of I_PCM
// macroblocks (or P slices of one skip run) and an enhancement layer with
// inter-layer prediction whose slices are skipped (slice_skip_flag).
struct Built {
    static Bytes Sps(uint8_t profile, uint16_t mbWidth, uint16_t mbHeight) {
        ZetH264Sps sps;
        ZetH264SpsInitForEncoder(&sps, profile, 0, 0, (uint16_t)(16 * mbWidth), (uint16_t)(16 * mbHeight), mbWidth,
                                 mbHeight, 1, 30);
        sps.slice_header_restriction_flag = 1;
        sps.inter_layer_deblocking_filter_control_present_flag = 0;
        BufferWriter w;
        ZetH264WriteSpsNalUnit(&w.s, &sps, 0);
        return Escape(w.Written());
    }
    static Bytes Pps(uint8_t id) {
        ZetH264Pps pps{};
        pps.pic_parameter_set_id = id;
        BufferWriter w;
        ZetH264WritePpsNal(&w.s, &pps, 0);
        return Escape(w.Written());
    }
    static void QpDelta(ZetBitstream *s, int32_t delta) {
        ZetH264BitWriterPutUe32(s, delta > 0 ? (uint32_t)(2 * delta - 1) : (uint32_t)(-2 * delta));
    }
    // An IDR base slice of `count` I_PCM macroblocks, sample value = pattern(k).
    static Bytes PcmIdr(uint32_t count, uint8_t qp, uint8_t (*sample)(uint32_t mb, uint32_t k)) {
        BufferWriter w(200000);
        ZetBitstream *s = &w.s;
        ZetH264BitWriterPutNalHeader(s, 3, ZET_H264_NAL_IDR_SLICE);
        ZetH264BitWriterPutUe32(s, 0); // first_mb_in_slice
        ZetH264BitWriterPutUe32(s, 7); // I
        ZetH264BitWriterPutUe32(s, 0); // pic_parameter_set_id
        ZetH264BitWriterPutBits(s, 0, 8);
        ZetH264BitWriterPutUe32(s, 0);    // idr_pic_id
        ZetH264BitWriterPutBits(s, 0, 2); // dec_ref_pic_marking
        QpDelta(s, qp - 26);
        for (uint32_t mb = 0; mb < count; ++mb) {
            ZetH264BitWriterPutUe32(s, 25); // I_PCM
            while (s->bitOffset != 0)
                ZetH264BitWriterPutBits(s, 0, 1);
            for (uint32_t k = 0; k < 384; ++k)
                ZetH264BitWriterPutBits(s, sample(mb, k), 8);
        }
        return Escape(w.Finish());
    }
    // A P base slice of one skip run over `count` macroblocks.
    static Bytes SkipP(uint32_t count, uint32_t frameNum, uint8_t qp) {
        BufferWriter w;
        ZetBitstream *s = &w.s;
        ZetH264BitWriterPutNalHeader(s, 3, ZET_H264_NAL_SLICE);
        ZetH264BitWriterPutUe32(s, 0);
        ZetH264BitWriterPutUe32(s, 5); // P
        ZetH264BitWriterPutUe32(s, 0);
        ZetH264BitWriterPutBits(s, frameNum, 8);
        ZetH264BitWriterPutBits(s, 0, 2); // no override, no list modification
        ZetH264BitWriterPutBits(s, 0, 1); // adaptive_ref_pic_marking_mode_flag
        QpDelta(s, qp - 26);
        ZetH264BitWriterPutUe32(s, count);
        return Escape(w.Finish());
    }
    // An enhancement slice (NAL 20) skipped over first .. first + count - 1, or coded from 0.
    static Bytes Skipped(bool idr, uint32_t first, uint32_t count, uint8_t qp = 26, uint8_t dependency = 1,
                         uint8_t frameNum = 0, bool coded = false, uint8_t quality = 0) {
        BufferWriter w;
        ZetBitstream *s = &w.s;
        ZetH264BitWriterPutNalHeader(s, 3, ZET_H264_NAL_SLICE_EXTENSION);
        ZetH264BitWriterPutBits(s, 1, 1); // svc_extension_flag
        ZetH264BitWriterPutBits(s, idr, 1);
        ZetH264BitWriterPutBits(s, 0, 6);
        ZetH264BitWriterPutBits(s, 0, 1); // no_inter_layer_pred_flag
        ZetH264BitWriterPutBits(s, dependency, 3);
        ZetH264BitWriterPutBits(s, quality, 4);
        ZetH264BitWriterPutBits(s, 0, 3); // temporal_id
        ZetH264BitWriterPutBits(s, 0, 2); // use_ref_base_pic_flag, discardable_flag
        ZetH264BitWriterPutBits(s, 1, 1); // output_flag
        ZetH264BitWriterPutBits(s, 3, 2);
        ZetH264BitWriterPutUe32(s, first);
        ZetH264BitWriterPutUe32(s, idr ? 7 : 5); // EI or EP
        ZetH264BitWriterPutUe32(s, 1);           // the enhancement PPS
        ZetH264BitWriterPutBits(s, frameNum, 8);
        if (idr)
            ZetH264BitWriterPutUe32(s, 0);
        if (quality == 0) { // a quality layer's reference handling is its base layer's
            if (!idr)
                ZetH264BitWriterPutBits(s, 0, 2);
            ZetH264BitWriterPutBits(s, 0, idr ? 2 : 1);
        }
        QpDelta(s, qp - 26);
        if (quality == 0) {
            ZetH264BitWriterPutUe32(s, 0);    // ref_layer_dq_id
            ZetH264BitWriterPutBits(s, 0, 1); // constrained_intra_resampling_flag
        }
        if (!coded) {
            ZetH264BitWriterPutBits(s, 1, 1); // slice_skip_flag
            ZetH264BitWriterPutUe32(s, count - 1);
            return Escape(w.Finish());
        }
        // Coded: every macroblock in base mode (by default) without residual.
        ZetH264BitWriterPutBits(s, 0, 1); // slice_skip_flag
        ZetH264BitWriterPutBits(s, 1, 2); // adaptive_base_mode_flag 0, default_base_mode_flag 1
        ZetH264BitWriterPutBits(s, 0, 2); // no residual prediction
        for (uint32_t k = 0; k < count; ++k) {
            if (!idr)
                ZetH264BitWriterPutUe32(s, 0); // mb_skip_run
            ZetH264BitWriterPutUe32(s, 0);     // coded_block_pattern 0
        }
        return Escape(w.Finish());
    }
    static Bytes Coded(bool idr, uint32_t count, uint8_t qp = 26, uint8_t frameNum = 0) {
        return Skipped(idr, 0, count, qp, 1, frameNum, true);
    }
};

uint8_t Pattern(uint32_t mb, uint32_t k) { return (uint8_t)(mb * 7 + k * 3); }

// Where the luma of a 48x32 frame first differs from the six I_PCM macroblocks, or "".
std::string FirstLumaPatternDifference(const Frame &f) {
    for (uint32_t mb = 0; mb < 6; ++mb)
        for (uint32_t k = 0; k < 256; ++k) {
            const uint32_t x = 16 * (mb % 3) + k % 16, y = 16 * (mb / 3) + k / 16;
            if (f.planes[0][y * 48 + x] != Pattern(mb, k))
                return "macroblock " + std::to_string(mb) + " sample " + std::to_string(k);
        }
    return "";
}
uint8_t Flat(uint32_t, uint32_t) { return 90; }

// The base layer of mbWidth x mbHeight and an enhancement SPS of its own size, both IDR.
struct TwoLayers {
    SvcDecoder d{2, ZET_H264_LOOP_MULTI};
    uint32_t Start(uint16_t mbWidth, uint16_t mbHeight, uint16_t upperWidth, uint16_t upperHeight,
                   uint8_t (*sample)(uint32_t, uint32_t) = Pattern, uint8_t qp = 26) {
        for (const Bytes &unit : {Built::Sps(66, mbWidth, mbHeight), Built::Sps(83, upperWidth, upperHeight),
                                  Built::Pps(0), Built::Pps(1)})
            EXPECT_EQ(d.Decode(unit), 0u);
        return d.Decode(Built::PcmIdr((uint32_t)mbWidth * mbHeight, qp, sample));
    }
};

} // namespace

TEST(H264DecoderSvc, EnhancementSizeAgainstItsReferenceLayer) {
    const struct {
        const char *what;
        uint16_t width, height, upperWidth, upperHeight;
        uint32_t status;
    } cases[] = {
        {"1:1", 4, 3, 4, 3, 0},
        {"2:1", 4, 3, 8, 6, 0},
        {"3:2", 4, 4, 6, 6, ZET_H264_STATUS_UNSUPPORTED_SPATIAL_SCALABILITY},
        {"2:1 across only", 4, 3, 8, 3, ZET_H264_STATUS_UNSUPPORTED_SPATIAL_SCALABILITY},
    };
    for (const auto &c : cases) {
        TwoLayers t;
        ASSERT_EQ(t.Start(c.width, c.height, c.upperWidth, c.upperHeight, Flat), 0u) << c.what;
        const uint32_t total = (uint32_t)c.upperWidth * c.upperHeight;
        EXPECT_EQ(t.d.Decode(Built::Skipped(true, 0, total)), c.status) << c.what;
        EXPECT_EQ(t.d.decoder.interLayerSetupPending, c.status == 0 ? 0 : 1) << c.what;
        Frame f;
        if (c.status == 0) {
            // Intra base macroblocks: a flat picture stays flat through copy and upsampling.
            ASSERT_EQ(t.d.Output(1, &f), 0u) << c.what;
            EXPECT_EQ(f.width, 16u * c.upperWidth);
            for (const Bytes &plane : f.planes)
                for (uint8_t sample : plane)
                    ASSERT_EQ(sample, 90) << c.what;
        }
    }
}

TEST(H264DecoderSvc, SkippedSameSizeLayerCopiesTheBaseLayer) {
    TwoLayers t;
    ASSERT_EQ(t.Start(3, 2, 3, 2), 0u);
    // At QP 0 the deblocking filter changes nothing (alpha 0).
    ASSERT_EQ(t.d.Decode(Built::Skipped(true, 0, 6, 0)), 0u);
    Frame f;
    ASSERT_EQ(t.d.Output(1, &f), 0u);
    // I_PCM samples in raster order of each macroblock: luma, then Cb, then Cr.
    EXPECT_EQ(FirstLumaPatternDifference(f), "");
    for (uint32_t mb = 0; mb < 6; ++mb)
        for (uint32_t k = 0; k < 64; ++k) {
            const uint32_t x = 8 * (mb % 3) + k % 8, y = 8 * (mb / 3) + k / 8;
            ASSERT_EQ(f.planes[1][y * 24 + x], Pattern(mb, 256 + k)) << mb << " " << k;
            ASSERT_EQ(f.planes[2][y * 24 + x], Pattern(mb, 320 + k));
        }
}

TEST(H264DecoderSvc, SkippedSliceIsSplitOverItsOwnRange) {
    const struct {
        const char *what;
        uint32_t first, count;
        uint32_t poolFirst, poolCount;
    } cases[] = {
        {"whole 99-macroblock picture", 0, 99, 49, 50},
        {"part of the picture", 20, 51, 45, 26},
    };
    for (const auto &c : cases) {
        TwoLayers t;
        ASSERT_EQ(t.Start(11, 9, 11, 9, Flat), 0u);
        EXPECT_EQ(t.d.Decode(Built::Skipped(true, c.first, c.count)), 0u) << c.what;
        const ZetH264SliceHeader &pool = t.d.decoder.poolSliceCtx->sliceHeader;
        EXPECT_EQ(pool.first_mb_in_slice, c.poolFirst) << c.what;
        EXPECT_EQ(pool.num_mbs_in_slice_minus1 + 1u, c.poolCount) << c.what;
        const ZetH264SqLyrData *upper = t.d.decoder.activeList[1];
        EXPECT_EQ(upper->decodedMbCount, c.count) << c.what;
        for (uint32_t k = 0; k < 99; ++k)
            ASSERT_EQ(upper->mbData[k].decoded, k >= c.first && k < c.first + c.count) << c.what << " " << k;
    }
}

TEST(H264DecoderSvc, LayerIndexByArrival) {
    {
        // An enhancement slice first: index 0, no lower layer.
        SvcDecoder d(2, ZET_H264_LOOP_MULTI);
        for (const Bytes &unit : {Built::Sps(83, 2, 2), Built::Pps(1)})
            ASSERT_EQ(d.Decode(unit), 0u);
        EXPECT_EQ(d.Decode(Built::Skipped(true, 0, 4)), ZET_H264_STATUS_MISSING_BASE_LAYER);
    }
    {
        // One layer to decode: the enhancement unit's index 1 is refused.
        TwoLayers t;
        ASSERT_EQ(ZetH264DecoderSetNumSLyrsToDecode(&t.d.decoder, 1, ZET_H264_LOOP_MULTI), 0u);
        ASSERT_EQ(t.Start(2, 2, 2, 2), 0u);
        uint32_t progress = 9;
        EXPECT_EQ(t.d.Decode(Built::Skipped(true, 0, 4), 0, 0, &progress), ZET_H264_STATUS_INVALID_LAYER);
        EXPECT_EQ(progress, 1u);
    }
}

TEST(H264DecoderSvc, ConcealedLayerIsDisplayedOnlyUnderBaseQp40) {
    const struct {
        uint8_t baseQp;
        uint8_t display;
    } cases[] = {{39, 1}, {40, 0}};
    for (const auto &c : cases) {
        TwoLayers t;
        ASSERT_EQ(t.Start(2, 2, 2, 2, Pattern, c.baseQp), 0u);
        ASSERT_EQ(t.d.Decode(Built::Skipped(true, 0, 4)), 0u);
        Frame first;
        ASSERT_EQ(t.d.Output(1, &first), 0u);
        // The next access unit loses its enhancement layer: concealed from the base layer's skip run.
        ASSERT_EQ(t.d.Decode(Built::SkipP(4, 1, c.baseQp), 3000), 0u);
        Frame concealed;
        ZetH264DecodedImageInfo info;
        ASSERT_EQ(t.d.Output(1, &concealed, &info), 0u);
        EXPECT_EQ(info.concealed, 1);
        EXPECT_EQ(info.display, c.display) << (int)c.baseQp;
        EXPECT_EQ(FirstDifference(concealed, first), "");
    }
}

namespace {

// A scalability information SEI listing DQIds 0, 16 and 32 at temporal level 0.
Bytes ThreeLayerSei(ZetAllocator *allocator) {
    ZetH264ScalabilityInfo info;
    EXPECT_NE(ZetH264ScalabilityInfoConstruct(&info, 3, allocator), nullptr);
    for (uint32_t k = 0; k < 3; ++k) {
        info.layers[k]->dependency_id = (uint8_t)k;
        info.layers[k]->quality_id = 0;
        info.layers[k]->temporal_id = 0;
    }
    BufferWriter w;
    ZetH264BitWriterPutNalHeader(&w.s, 0, ZET_H264_NAL_SEI);
    ZetH264BitWriterPutBits(&w.s, ZET_H264_SEI_SCALABILITY_INFO, 8);
    EXPECT_GT(ZetH264WriteScalabilityInfoSei(&w.s, &info), 0u);
    ZetH264ScalabilityInfoDestruct(&info);
    return Escape(w.Finish());
}

} // namespace

TEST(H264DecoderSvc, LayerIndexBeforeAndAfterAScalabilitySei) {
    // dependency_id 2 right above the base layer: second by arrival, third in the table.
    const struct {
        bool sei;
        uint32_t status, progress;
    } cases[] = {{false, 0, 2}, {true, ZET_H264_STATUS_MISSING_BASE_LAYER, 2}};
    for (const auto &c : cases) {
        TwoLayers t;
        ASSERT_EQ(ZetH264DecoderSetNumSLyrsToDecode(&t.d.decoder, 3, ZET_H264_LOOP_MULTI), 0u);
        if (c.sei) {
            ASSERT_EQ(t.d.Decode(ThreeLayerSei(t.d.allocator)), 0u);
        }
        ASSERT_EQ(t.Start(2, 2, 2, 2), 0u);
        uint32_t progress = 9;
        EXPECT_EQ(t.d.Decode(Built::Skipped(true, 0, 4, 26, 2), 0, 0, &progress), c.status) << c.sei;
        EXPECT_EQ(progress, c.progress) << c.sei;
    }
}

TEST(H264DecoderSvc, SkippedSliceWhoseJobCannotBeQueuedIsDecodedWhole) {
    TwoLayers t;
    ASSERT_EQ(t.Start(11, 9, 11, 9, Flat), 0u);
    ASSERT_TRUE(ZetThreadPoolSetThreadCount(&t.d.decoder.pool, 0));
    ASSERT_EQ(t.d.Decode(Built::Skipped(true, 0, 99)), 0u);
    EXPECT_EQ(t.d.decoder.activeList[1]->decodedMbCount, 99u);
    Frame f;
    ASSERT_EQ(t.d.Output(1, &f), 0u);
    EXPECT_EQ(f.planes[0][98 * 16 + 8], 90);
}

TEST(H264DecoderSvc, ConcealmentUpToFourTimesTheMacroblocks) {
    TwoLayers t;
    ASSERT_EQ(t.Start(2, 2, 4, 4, Flat), 0u); // 2:1, four times the macroblocks
    ASSERT_EQ(t.d.Decode(Built::Skipped(true, 0, 16)), 0u);
    Frame first, concealed;
    ASSERT_EQ(t.d.Output(1, &first), 0u);
    ASSERT_EQ(t.d.Decode(Built::SkipP(4, 1, 26), 3000), 0u);
    ZetH264DecodedImageInfo info;
    ASSERT_EQ(t.d.Output(1, &concealed, &info), 0u);
    EXPECT_EQ(info.concealed, 1);
    EXPECT_EQ(FirstDifference(concealed, first), "");
    // More than four times, or no lower layer: 43 before anything is touched.
    ZetH264SqLyrData copy = *t.d.decoder.activeList[1];
    copy.mbCount = 4 * copy.lowerLayer->mbCount + 1;
    EXPECT_EQ(ZetConcealSlice(t.d.decoder.sliceCtx[0], &t.d.decoder, &copy, 0), ZET_H264_STATUS_CANNOT_CONCEAL);
    copy.lowerLayer = nullptr;
    EXPECT_EQ(ZetConcealSlice(t.d.decoder.sliceCtx[0], &t.d.decoder, &copy, 0), ZET_H264_STATUS_CANNOT_CONCEAL);
}

TEST(H264DecoderSvc, RSlotsAreOpenedTakenOverAndReleased) {
    TwoLayers t; // one R-list buffer
    ASSERT_EQ(t.Start(2, 2, 2, 2), 0u);
    const ZetH264Decoder &d = t.d.decoder;
    EXPECT_EQ(d.rSlotsInUse, 1u); // the IDR access unit's
    ASSERT_EQ(t.d.Decode(Built::Skipped(true, 0, 4)), 0u);
    EXPECT_EQ(d.rSlotsInUse, 0u); // released with its top layer
    EXPECT_EQ(d.rBufferInUse[0], 0);
    // A base layer in the R list opens a slot; a newer timestamp takes it over.
    ASSERT_EQ(t.d.Decode(Built::SkipP(4, 1, 26), 3000, 1), 0u);
    EXPECT_EQ(d.rSlotsInUse, 1u);
    EXPECT_EQ(d.rSlots[0].timestamp, 3000u);
    EXPECT_EQ(d.rBufferInUse[0], 1);
    ASSERT_EQ(t.d.Decode(Built::SkipP(4, 2, 26), 6000, 1), 0u);
    EXPECT_EQ(d.rSlotsInUse, 1u);
    EXPECT_EQ(d.rSlots[0].timestamp, 6000u);
    // An older access unit is dropped without a change.
    ASSERT_EQ(t.d.Decode(Built::SkipP(4, 3, 26), 4500, 1), 0u);
    EXPECT_EQ(d.rSlots[0].timestamp, 6000u);
    EXPECT_EQ(d.sqLyrDataRListBuff[0][0]->frameNum, 2u);
    // Its top layer releases the slot and the buffer.
    ASSERT_EQ(t.d.Decode(Built::Skipped(false, 0, 4, 26, 1, 2), 6000, 1), 0u);
    EXPECT_EQ(d.rSlotsInUse, 0u);
    EXPECT_EQ(d.rBufferInUse[0], 0);
}

TEST(H264DecoderSvc, CodedBaseModeMacroblocksWithoutResidual) {
    {
        // Same size: the base layer's samples, and its QP 0 (I_PCM), so no deblocking.
        TwoLayers t;
        ASSERT_EQ(t.Start(3, 2, 3, 2), 0u);
        ASSERT_EQ(t.d.Decode(Built::Coded(true, 6)), 0u);
        Frame base, upper;
        ASSERT_EQ(t.d.Output(1, &upper), 0u);
        EXPECT_EQ(t.d.decoder.activeList[1]->mbData[4].lumaQp, 0);
        for (uint32_t mb = 0; mb < 6; ++mb)
            for (uint32_t k = 0; k < 64; ++k) {
                const uint32_t x = 8 * (mb % 3) + k % 8, y = 8 * (mb / 3) + k / 8;
                ASSERT_EQ(upper.planes[1][y * 24 + x], Pattern(mb, 256 + k)) << mb << " " << k;
            }
        // Inherited motion: a skipped base picture keeps the enhancement picture.
        ASSERT_EQ(t.d.Decode(Built::SkipP(6, 1, 26), 3000), 0u);
        ASSERT_EQ(t.d.Decode(Built::Coded(false, 6, 26, 1), 3000), 0u);
        Frame next;
        ZetH264DecodedImageInfo info;
        ASSERT_EQ(t.d.Output(1, &next, &info), 0u);
        EXPECT_EQ(info.concealed, 0);
        EXPECT_EQ(FirstDifference(next, upper), "");
    }
    {
        // Twice the size: upsampled, flat stays flat.
        TwoLayers t;
        ASSERT_EQ(t.Start(2, 2, 4, 4, Flat), 0u);
        ASSERT_EQ(t.d.Decode(Built::Coded(true, 16)), 0u);
        Frame upper;
        ASSERT_EQ(t.d.Output(1, &upper), 0u);
        for (const Bytes &plane : upper.planes)
            for (uint8_t sample : plane)
                ASSERT_EQ(sample, 90);
    }
}

TEST(H264DecoderSvc, SkippedQualityLayerRefinesTheBasePictureInPlace) {
    TwoLayers t;
    ASSERT_EQ(t.Start(3, 2, 3, 2), 0u);
    // dependency_id 0, quality_id 1; at QP 0 the deblocking changes nothing.
    ASSERT_EQ(t.d.Decode(Built::Skipped(true, 0, 6, 0, 0, 0, false, 1)), 0u);
    const ZetH264SqLyrData *quality = t.d.decoder.activeList[1];
    EXPECT_EQ(quality->currentPicture, t.d.decoder.activeList[0]->currentPicture);
    EXPECT_EQ(quality->dpb, t.d.decoder.activeList[0]->dpb);
    Frame f;
    ASSERT_EQ(t.d.Output(1, &f), 0u);
    EXPECT_EQ(FirstLumaPatternDifference(f), "");
}

namespace {

// Streams for residual and level prediction: deblocking off (PPS 2 base, PPS 3
// enhancement, both with the deblocking syntax and constrained intra
// prediction, so single-loop decoding applies), a flat I_PCM base picture
// of 90, and P pictures whose first macroblock carries one coded level.
struct Residual {
    static void Put(ZetBitstream *s, const char *bits) {
        for (; *bits != 0; ++bits)
            ZetH264BitWriterPutBits(s, *bits == '1' ? 1u : 0u, 1);
    }
    static Bytes Sps(uint8_t profile, uint16_t mbWidth, uint16_t mbHeight, bool levelPrediction, uint8_t id = 0,
                     uint8_t references = 1) {
        ZetH264Sps sps;
        ZetH264SpsInitForEncoder(&sps, profile, id, 0, (uint16_t)(16 * mbWidth), (uint16_t)(16 * mbHeight), mbWidth,
                                 mbHeight, references, 30);
        sps.slice_header_restriction_flag = 1;
        sps.inter_layer_deblocking_filter_control_present_flag = 0;
        sps.seq_tcoeff_level_prediction_flag = levelPrediction ? 1 : 0;
        BufferWriter w;
        ZetH264WriteSpsNalUnit(&w.s, &sps, 0);
        return Escape(w.Written());
    }
    static Bytes Pps(uint8_t id, uint8_t spsId = 0, bool transform8x8 = false) {
        ZetH264Pps pps{};
        pps.pic_parameter_set_id = id;
        pps.seq_parameter_set_id = spsId;
        pps.transform_8x8_mode_flag = transform8x8 ? 1 : 0;
        pps.deblocking_filter_control_present_flag = 1;
        pps.constrained_intra_pred_flag = 1; // lets the layers above decode in a single loop
        BufferWriter w;
        ZetH264WritePpsNal(&w.s, &pps, 0);
        return Escape(w.Written());
    }
    // One 4x4 block of a single level +1 at zigzag position 1 (row 0, column 1), nC 0.
    static void LevelAtOne(ZetBitstream *s) { Put(s, "01" "0" "011"); }
    // coded_block_pattern 1 (first 8x8 luma block, inter code 2), mb_qp_delta 0,
    // the level in block 0 and empty blocks 1..3 (nC 1, 1, 0). Large: with
    // transform_size_8x8_flag 1, a DC level +1 of the 8x8 block, which is the
    // first coefficient of the first of its four interleaved 4x4 blocks.
    static void FirstBlockCoded(ZetBitstream *s, bool large = false) {
        if (large) {
            Put(s, "011" "1" "1" "0101" "111");
            return;
        }
        Put(s, "011" "1");
        LevelAtOne(s);
        Put(s, "111");
    }
    // A base P slice: macroblock 0 P_L0_16x16 with vector 0 and the level, a skip run for the rest.
    static Bytes BaseP(uint32_t count, uint8_t frameNum, uint8_t qp, bool large = false) {
        BufferWriter w;
        ZetBitstream *s = &w.s;
        ZetH264BitWriterPutNalHeader(s, 3, ZET_H264_NAL_SLICE);
        ZetH264BitWriterPutUe32(s, 0);
        ZetH264BitWriterPutUe32(s, 5);
        ZetH264BitWriterPutUe32(s, 2);
        ZetH264BitWriterPutBits(s, frameNum, 8);
        ZetH264BitWriterPutBits(s, 0, 3); // no override, no list modification, sliding window
        Built::QpDelta(s, qp - 26);
        ZetH264BitWriterPutUe32(s, 1); // disable_deblocking_filter_idc
        Put(s, "1" "1" "1" "1");       // mb_skip_run 0, P_L0_16x16, mvd (0, 0)
        FirstBlockCoded(s, large);
        ZetH264BitWriterPutUe32(s, count - 1);
        return Escape(w.Finish());
    }
    // An enhancement slice (NAL 20) over every macroblock: skipped, or in base
    // mode with residual_prediction_flag 1 where macroblock 0 carries the level
    // when ownLevel and the others code nothing.
    struct Slice {
        uint32_t count;
        uint8_t frameNum = 1;
        uint8_t qp = 36;
        bool ownLevel = false;
        bool large = false; // the own level is an 8x8 block's
        uint8_t dependency = 1;
        uint8_t pps = 3;
        bool idr = false;
        bool skipped = false;
        uint8_t nalRefIdc = 3;
    };
    static Bytes Enhancement(const Slice &e) {
        BufferWriter w;
        ZetBitstream *s = &w.s;
        ZetH264BitWriterPutNalHeader(s, e.nalRefIdc, ZET_H264_NAL_SLICE_EXTENSION);
        ZetH264BitWriterPutBits(s, 1, 1);
        ZetH264BitWriterPutBits(s, e.idr, 1);
        Put(s, "000000" "0"); // priority_id, no_inter_layer_pred_flag
        ZetH264BitWriterPutBits(s, e.dependency, 3);
        Put(s, "0000" "000" "0" "0" "1" "11"); // quality_id, temporal_id, flags, output_flag
        ZetH264BitWriterPutUe32(s, 0);
        ZetH264BitWriterPutUe32(s, e.idr ? 7 : 5); // EI or EP
        ZetH264BitWriterPutUe32(s, e.pps);
        ZetH264BitWriterPutBits(s, e.frameNum, 8);
        if (e.idr)
            ZetH264BitWriterPutUe32(s, 0);
        else
            ZetH264BitWriterPutBits(s, 0, 2); // no override, no list modification
        if (e.nalRefIdc != 0)
            ZetH264BitWriterPutBits(s, 0, e.idr ? 2 : 1);
        Built::QpDelta(s, e.qp - 26);
        ZetH264BitWriterPutUe32(s, 1);                                 // disable_deblocking_filter_idc
        ZetH264BitWriterPutUe32(s, 16 * (uint32_t)(e.dependency - 1)); // ref_layer_dq_id
        Put(s, "0");                                                   // constrained_intra_resampling_flag
        if (e.skipped) {
            Put(s, "1");
            ZetH264BitWriterPutUe32(s, e.count - 1);
            return Escape(w.Finish());
        }
        Put(s, "0" "01" "01"); // not skipped, base mode, residual prediction
        for (uint32_t mb = 0; mb < e.count; ++mb) {
            if (!e.idr)
                ZetH264BitWriterPutUe32(s, 0); // mb_skip_run
            if (mb == 0 && e.ownLevel)
                FirstBlockCoded(s, e.large);
            else
                Put(s, "1"); // coded_block_pattern 0
        }
        return Escape(w.Finish());
    }
};

// A base layer of mbWidth x mbHeight (flat I_PCM 90), an enhancement layer of
// its own size skipped over the whole IDR picture, so both start flat; then
// one P access unit with the base level and the enhancement slice, whose
// decoding status is `status`. Large levels are 8x8 blocks at QP 37.
struct ResidualStream {
    SvcDecoder d;
    ResidualStream(uint32_t loopMode, uint16_t mbWidth, uint16_t mbHeight, uint16_t upperWidth, uint16_t upperHeight,
                   bool levelPrediction, uint8_t enhancementQp, bool ownLevel, bool baseLarge = false,
                   bool ownLarge = false, uint32_t status = 0)
        : d(2, loopMode) {
        for (const Bytes &unit : {Built::Sps(66, mbWidth, mbHeight),
                                  Residual::Sps(83, upperWidth, upperHeight, levelPrediction), Built::Pps(0),
                                  Built::Pps(1), Residual::Pps(2, 0, baseLarge), Residual::Pps(3, 0, ownLarge)})
            EXPECT_EQ(d.Decode(unit), 0u);
        const uint32_t upperCount = (uint32_t)upperWidth * upperHeight;
        EXPECT_EQ(d.Decode(Built::PcmIdr((uint32_t)mbWidth * mbHeight, 26, Flat)), 0u);
        EXPECT_EQ(d.Decode(Built::Skipped(true, 0, upperCount)), 0u);
        Frame first;
        EXPECT_EQ(d.Output(1, &first), 0u);
        EXPECT_EQ(d.Decode(Residual::BaseP((uint32_t)mbWidth * mbHeight, 1, baseLarge ? 37 : 36, baseLarge), 3000),
                  0u);
        Residual::Slice e{upperCount};
        e.qp = enhancementQp;
        e.ownLevel = ownLevel;
        e.large = ownLarge;
        EXPECT_EQ(d.Decode(Residual::Enhancement(e), 3000), status);
    }
    // The luma plane of a layer's output.
    Bytes Luma(uint32_t layer, uint32_t *width) {
        Frame f;
        EXPECT_EQ(d.Output(layer, &f), 0u);
        *width = f.width;
        return f.planes[0];
    }
};

// Every luma sample is 90 plus the block's value at the top left, 90 elsewhere.
void ExpectTopLeft(const Bytes &luma, uint32_t width, const std::vector<std::vector<int>> &block,
                   const std::string &what) {
    ASSERT_GT(width, 0u) << what;
    for (uint32_t y = 0; y < (uint32_t)luma.size() / width; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const int expected = 90 + (y < block.size() && x < block[y].size() ? block[y][x] : 0);
            ASSERT_EQ(luma[y * width + x], expected) << what << " at " << x << "," << y;
        }
}

// `row` repeated down `rows` rows.
std::vector<std::vector<int>> Rows(const std::vector<int> &row, uint32_t rows) {
    return std::vector<std::vector<int>>(rows, row);
}

// Every luma sample is 90 plus `row` in the first rows x columns, repeated down the rows.
void ExpectOnlyTopLeftChanged(const Bytes &luma, uint32_t width, const std::vector<int> &row, uint32_t rows,
                              const std::string &what) {
    ExpectTopLeft(luma, width, Rows(row, rows), what);
}

} // namespace

// A base level +1 at (0, 1) of block 0, QP 36, is 832 after scaling and the
// residual row 13, 7, -6, -13 (rounded (x + 32) >> 6), the same in all four rows.
TEST(H264DecoderSvc, ResidualPredictionAcrossASpatialStepAddsTheUpsampledBaseResidual) {
    // Upsampled within the 4x4 block: ends copied, inner samples at 1/4 and 3/4
    // between two inputs, (12 a + 4 b + 8) >> 4 and (4 a + 12 b + 8) >> 4.
    const std::vector<int> upsampled = {13, 12, 9, 4, -3, -8, -11, -13};
    for (uint32_t mode : {ZET_H264_LOOP_SINGLE, ZET_H264_LOOP_MULTI}) {
        ResidualStream t(mode, 2, 2, 4, 4, false, 36, false);
        uint32_t width = 0;
        const Bytes upper = t.Luma(1, &width);
        EXPECT_EQ(width, 64u);
        ExpectOnlyTopLeftChanged(upper, width, upsampled, 8, "mode " + std::to_string(mode));
        const ZetH264MbData &mb = t.d.decoder.activeList[1]->mbData[0];
        EXPECT_EQ(mb.kind, ZET_H264_MB_INTER_INHERITED);
        // The predicted residual reaches the first two 4x4 block columns of the top two rows.
        for (uint32_t b = 0; b < 16; ++b)
            EXPECT_EQ(mb.residualPredNonzero[b] != 0, b == 0 || b == 1 || b == 4 || b == 5) << mode << " " << b;
    }
    // The base layer's own picture (multi-loop only: single-loop decoding never builds it).
    SvcDecoder d(1, ZET_H264_LOOP_MULTI);
    for (const Bytes &unit : {Built::Sps(66, 2, 2), Built::Pps(0), Residual::Pps(2)})
        ASSERT_EQ(d.Decode(unit), 0u);
    ASSERT_EQ(d.Decode(Built::PcmIdr(4, 26, Flat)), 0u);
    Frame f;
    ASSERT_EQ(d.Output(0, &f), 0u);
    ASSERT_EQ(d.Decode(Residual::BaseP(4, 1, 36), 3000), 0u);
    ASSERT_EQ(d.Output(0, &f), 0u);
    ExpectOnlyTopLeftChanged(f.planes[0], f.width, {13, 7, -6, -13}, 4, "base");
}

TEST(H264DecoderSvc, ResidualAndLevelPredictionBetweenLayersOfOneSize) {
    const struct {
        const char *what;
        bool levelPrediction;
        uint8_t qp;
        bool ownLevel;
        std::vector<int> row;
    } cases[] = {
        // The base residual alone, at the base QP.
        {"residual prediction", false, 36, false, {13, 7, -6, -13}},
        // Scaled coefficients add before the transform: 1664 gives 26, 13, -13,
        // -26 (added residuals would give 26, 14, -12, -26).
        {"residual prediction with own level", false, 36, true, {26, 13, -13, -26}},
        // At QP 30 the base level 1 (QP 36) counts 2 (8 << 10 >> 12), the own
        // level 1 makes 3: 3 x 416 = 1248 gives 20, 10, -10, -19.
        {"level prediction", true, 30, true, {20, 10, -10, -19}},
    };
    for (const auto &c : cases)
        for (uint32_t mode : {ZET_H264_LOOP_SINGLE, ZET_H264_LOOP_MULTI}) {
            ResidualStream t(mode, 2, 2, 2, 2, c.levelPrediction, c.qp, c.ownLevel);
            uint32_t width = 0;
            const Bytes upper = t.Luma(1, &width);
            ExpectOnlyTopLeftChanged(upper, width, c.row, 4, std::string(c.what) + " mode " + std::to_string(mode));
        }
}

// 8x8 blocks: a DC level 1 at QP 37 scales to 352, which the 8x8 transform
// makes 6 over the whole block ((352 + 32) >> 6); two of them summed as
// coefficients make 11 ((704 + 32) >> 6) where added residuals would make 12.
TEST(H264DecoderSvc, ResidualPredictionWithTheEightByEightTransform) {
    const struct {
        const char *what;
        uint16_t upper;
        bool levelPrediction, ownLevel, ownLarge;
        uint32_t status;
        int value;
        uint32_t size;
    } cases[] = {
        {"same size, coding nothing", 2, false, false, false, 0, 6, 8},
        {"same size, 8x8 levels summed", 2, false, true, true, 0, 11, 8},
        // A flat 4x4 block upsamples to a flat 8x8 block.
        {"twice the size", 4, false, false, false, 0, 6, 16},
        // 4x4 and 8x8 coefficients have no sum.
        {"same size, 4x4 levels over 8x8", 2, false, true, false, ZET_H264_STATUS_UNSUPPORTED_MB_MODE, 0, 0},
        // Levels 1 + 1 at one QP: 704 again.
        {"level prediction, 8x8 levels", 2, true, true, true, 0, 11, 8},
        {"level prediction, coding nothing", 2, true, false, false, 0, 6, 8},
    };
    for (const auto &c : cases)
        for (uint32_t mode : {ZET_H264_LOOP_SINGLE, ZET_H264_LOOP_MULTI}) {
            const std::string what = std::string(c.what) + " mode " + std::to_string(mode);
            ResidualStream t(mode, 2, 2, c.upper, c.upper, c.levelPrediction, 37, c.ownLevel, true, c.ownLarge,
                             c.status);
            if (c.status != 0)
                continue;
            uint32_t width = 0;
            const Bytes upper = t.Luma(1, &width);
            ExpectOnlyTopLeftChanged(upper, width, std::vector<int>(c.size, c.value), c.size, what);
        }
}

// Level prediction over an I_PCM macroblock, which has no levels: the
// macroblock copies the lower one's samples; levels of its own are refused.
TEST(H264DecoderSvc, LevelPredictedIntraBaseOverPcmCopiesTheLowerSamples) {
    for (uint32_t mode : {ZET_H264_LOOP_SINGLE, ZET_H264_LOOP_MULTI})
        for (bool ownLevel : {false, true}) {
            const std::string what = "mode " + std::to_string(mode) + (ownLevel ? " own level" : "");
            SvcDecoder d(2, mode);
            for (const Bytes &unit : {Built::Sps(66, 3, 2), Residual::Sps(83, 3, 2, true), Built::Pps(0),
                                      Residual::Pps(3)})
                ASSERT_EQ(d.Decode(unit), 0u) << what;
            ASSERT_EQ(d.Decode(Built::PcmIdr(6, 26, Pattern)), 0u) << what;
            Residual::Slice e{6};
            e.idr = true;
            e.frameNum = 0;
            e.ownLevel = ownLevel;
            e.qp = 0; // at QP 0 the deblocking filter changes nothing
            ASSERT_EQ(d.Decode(Residual::Enhancement(e)), ownLevel ? (uint32_t)ZET_H264_STATUS_UNSUPPORTED_MB_MODE : 0u)
                << what;
            if (ownLevel)
                continue;
            Frame f;
            ASSERT_EQ(d.Output(1, &f), 0u) << what;
            EXPECT_EQ(FirstLumaPatternDifference(f), "") << what;
            for (uint32_t mb = 0; mb < 6; ++mb) {
                EXPECT_EQ(d.decoder.activeList[1]->mbData[mb].kind, ZET_H264_MB_I_PCM) << what;
                EXPECT_EQ(d.decoder.activeList[1]->mbData[mb].lumaQp, 0) << what;
                for (uint32_t k = 0; k < 64; ++k) {
                    const uint32_t x = 8 * (mb % 3) + k % 8, y = 8 * (mb / 3) + k / 8;
                    ASSERT_EQ(f.planes[1][y * 24 + x], Pattern(mb, 256 + k)) << what << " " << mb << " " << k;
                    ASSERT_EQ(f.planes[2][y * 24 + x], Pattern(mb, 320 + k)) << what;
                }
            }
        }
}

// Chains of layers over a base of 2x2 macroblocks (sizes in macroblocks per
// side, each layer predicting from the one below); the top layer codes
// nothing unless said and shows the residual of the whole chain below it, in
// single- and multi-loop decoding.
TEST(H264DecoderSvc, ResidualPredictionThroughChainsOfLayers) {
    std::vector<std::vector<int>> overSpatial = Rows({13, 12, 9, 4, -3, -8, -11, -13}, 8);
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x)
            overSpatial[y][x] += std::vector<int>{26, 13, -13, -26}[x];
    // That residual upsampled once more: each 4x4 block has equal rows.
    std::vector<std::vector<int>> spatialOverIt =
        Rows({39, 36, 29, 18, 3, -8, -17, -22, -3, -4, -7, -9, -10, -11, -12, -13}, 8);
    for (const std::vector<int> &row : Rows({13, 13, 12, 11, 10, 8, 5, 4, -3, -4, -7, -9, -10, -11, -12, -13}, 8))
        spatialOverIt.push_back(row);
    const struct {
        const char *what;
        std::vector<uint16_t> sizes; // the layers above the base
        std::vector<bool> levels;    // which of them code the level
        bool baseLarge;              // the base level is an 8x8 DC level at QP 37: 6 over the block
        std::vector<std::vector<int>> block;
    } cases[] = {
        // Base and middle levels summed as coefficients (1664: 26, 13, -13, -26),
        // then upsampled within each 4x4 block.
        {"coarse-grain under spatial", {2, 4}, {true, false}, false, Rows({26, 23, 16, 7, -6, -16, -23, -26}, 8)},
        // Three levels of one size: 2496 gives 39, 20, -19, -39.
        {"coarse-grain under coarse-grain", {2, 2}, {true, true}, false, Rows({39, 20, -19, -39}, 4)},
        // Upsampled twice: 13, 12, 9, 4 and -3, -8, -11, -13 of the middle layer each again.
        {"spatial under spatial",
         {4, 8},
         {false, false},
         false,
         Rows({13, 13, 12, 11, 10, 8, 5, 4, -3, -4, -7, -9, -10, -11, -12, -13}, 16)},
        // The base residual upsampled (13, 12, 9, 4, -3, -8, -11, -13 in eight
        // rows) plus the middle and top levels summed as coefficients (26, 13,
        // -13, -26 in four rows).
        {"coarse-grain over spatial", {4, 4}, {true, true}, false, overSpatial},
        // A flat 8x8 base residual stays flat through both steps.
        {"spatial under spatial over 8x8", {4, 8}, {false, false}, true, Rows(std::vector<int>(32, 6), 32)},
        // Three steps: each 4x4 block of the last row upsampled again.
        {"three spatial steps",
         {4, 8, 16},
         {false, false, false},
         false,
         Rows({13, 13, 13, 13, 12, 12, 11, 11, 10, 10, 9,  7,   6,   5,   4,   4,
               -3, -3, -4, -5, -6, -7, -8, -9, -10, -10, -11, -11, -12, -12, -13, -13},
              32)},
        {"spatial over coarse-grain over spatial", {4, 4, 8}, {true, true, false}, false, spatialOverIt},
    };
    for (const auto &c : cases)
        for (uint32_t mode : {ZET_H264_LOOP_SINGLE, ZET_H264_LOOP_MULTI}) {
            const std::string what = std::string(c.what) + " mode " + std::to_string(mode);
            const uint32_t count = (uint32_t)c.sizes.size();
            SvcDecoder d(count + 1, mode);
            // Layer k: subset SPS k - 1, PPS k + 2, dependency_id k.
            std::vector<Bytes> units = {Built::Sps(66, 2, 2), Built::Pps(0), Residual::Pps(2, 0, c.baseLarge)};
            for (uint32_t k = 1; k <= count; ++k) {
                units.push_back(Residual::Sps(83, c.sizes[k - 1], c.sizes[k - 1], false, (uint8_t)(k - 1)));
                units.push_back(Residual::Pps((uint8_t)(k + 2), (uint8_t)(k - 1)));
            }
            for (const Bytes &unit : units)
                ASSERT_EQ(d.Decode(unit), 0u) << what;
            std::vector<Residual::Slice> layers;
            for (uint32_t k = 1; k <= count; ++k) {
                Residual::Slice e{(uint32_t)c.sizes[k - 1] * c.sizes[k - 1]};
                e.dependency = (uint8_t)k;
                e.pps = (uint8_t)(k + 2);
                layers.push_back(e);
            }
            ASSERT_EQ(d.Decode(Built::PcmIdr(4, 26, Flat)), 0u) << what;
            for (Residual::Slice idr : layers) {
                idr.idr = idr.skipped = true;
                idr.frameNum = 0;
                ASSERT_EQ(d.Decode(Residual::Enhancement(idr)), 0u) << what;
            }
            Frame f;
            ASSERT_EQ(d.Output(count, &f), 0u) << what;
            ASSERT_EQ(d.Decode(Residual::BaseP(4, 1, c.baseLarge ? 37 : 36, c.baseLarge), 3000), 0u) << what;
            for (uint32_t k = 0; k < count; ++k) {
                layers[k].ownLevel = c.levels[k];
                ASSERT_EQ(d.Decode(Residual::Enhancement(layers[k]), 3000), 0u) << what;
            }
            ASSERT_EQ(d.Output(count, &f), 0u) << what;
            ExpectTopLeft(f.planes[0], f.width, c.block, what);
        }
}

// A lost enhancement picture is concealed from this layer's own references:
// the picture the base layer predicts from must be one of them.
TEST(H264DecoderSvc, ConcealmentNeedsTheLowerLayersFirstReference) {
    const struct {
        bool held; // the base layer's first reference by its frame_num: 1 (held), or 5
        uint32_t status;
    } cases[] = {{true, ZET_H264_STATUS_OK}, {false, ZET_H264_STATUS_MISSING_REFERENCE}};
    for (const auto &c : cases) {
        TwoLayers t;
        ASSERT_EQ(t.Start(2, 2, 2, 2), 0u);
        ASSERT_EQ(t.d.Decode(Built::Skipped(true, 0, 4)), 0u);
        Frame f;
        ASSERT_EQ(t.d.Output(1, &f), 0u);
        ASSERT_EQ(t.d.Decode(Built::SkipP(4, 1, 26), 3000), 0u);
        ASSERT_EQ(t.d.Decode(Built::Skipped(false, 0, 4, 26, 1, 1), 3000), 0u);
        ASSERT_EQ(t.d.Output(1, &f), 0u);
        // The next enhancement picture is lost; its base picture refers to frame 1.
        ASSERT_EQ(t.d.Decode(Built::SkipP(4, 2, 26), 6000), 0u);
        ZetH264Picture *first = t.d.decoder.activeList[0]->dpb->list0[0];
        ASSERT_EQ(first->frameNum, 1u);
        if (!c.held)
            first->frameNum = 5;
        ZetH264DecodedImageInfo info;
        EXPECT_EQ(t.d.Output(1, &f, &info), c.status) << c.held;
        first->frameNum = 1;
        if (c.status == ZET_H264_STATUS_OK) {
            EXPECT_EQ(info.concealed, 1);
        }
    }
}

// A skipped slice infers every macroblock: an inter one takes the base
// residual (block 0 of the base's first macroblock: 13, 7, -6, -13 per row).
TEST(H264DecoderSvc, SkippedSliceTakesTheBaseResidual) {
    const struct {
        const char *what;
        uint16_t upper;
        std::vector<int> row;
        uint32_t rows;
    } cases[] = {
        {"same size", 2, {13, 7, -6, -13}, 4},
        {"twice the size", 4, {13, 12, 9, 4, -3, -8, -11, -13}, 8},
    };
    for (const auto &c : cases)
        for (uint32_t mode : {ZET_H264_LOOP_SINGLE, ZET_H264_LOOP_MULTI}) {
            const std::string what = std::string(c.what) + " mode " + std::to_string(mode);
            SvcDecoder d(2, mode);
            for (const Bytes &unit : {Built::Sps(66, 2, 2), Residual::Sps(83, c.upper, c.upper, false), Built::Pps(0),
                                      Residual::Pps(2), Residual::Pps(3)})
                ASSERT_EQ(d.Decode(unit), 0u) << what;
            Residual::Slice e{(uint32_t)c.upper * c.upper};
            e.idr = e.skipped = true;
            e.frameNum = 0;
            ASSERT_EQ(d.Decode(Built::PcmIdr(4, 26, Flat)), 0u) << what;
            ASSERT_EQ(d.Decode(Residual::Enhancement(e)), 0u) << what;
            Frame f;
            ASSERT_EQ(d.Output(1, &f), 0u) << what;
            e.idr = false;
            e.frameNum = 1;
            ASSERT_EQ(d.Decode(Residual::BaseP(4, 1, 36), 3000), 0u) << what;
            ASSERT_EQ(d.Decode(Residual::Enhancement(e), 3000), 0u) << what;
            ASSERT_EQ(d.Output(1, &f), 0u) << what;
            ExpectOnlyTopLeftChanged(f.planes[0], f.width, c.row, c.rows, what);
        }
}
