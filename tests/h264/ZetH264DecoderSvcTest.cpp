// Scalable decoding: the two-layer libopenh264 stream against libavcodec (the
// base layer as sent, the enhancement layer rewritten as an AVC stream), and
// the layer chain and loop modes around it.
#include <gtest/gtest.h>

#include "ZetH264DecoderOracle.h"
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
        ZetDataBuffer buffer{nullptr, const_cast<uint8_t *>(bytes.data()), (uint32_t)bytes.size(), 0};
        uint32_t ignored = 0;
        return ZetH264DecoderDecode(&decoder, &buffer, rList, timestamp, progress != nullptr ? progress : &ignored);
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
        if (status == ZET_H264_STATUS_OK && out != nullptr) {
            const uint8_t *data[3] = {ZetYuv420ImageGetYData(&image), ZetYuv420ImageGetUData(&image),
                                      ZetYuv420ImageGetVData(&image)};
            const int32_t stride[3] = {(int32_t)ZetYuv420ImageGetYStride(&image),
                                       (int32_t)ZetYuv420ImageGetUStride(&image),
                                       (int32_t)ZetYuv420ImageGetVStride(&image)};
            *out = CopyPlanes(ZetYuv420ImageGetWidth(&image), ZetYuv420ImageGetHeight(&image), data, stride);
        }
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
