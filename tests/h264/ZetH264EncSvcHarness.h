// Scalable streams of the encoder through our own decoder: the NAL units of
// each access unit in (no start codes), one spatial layer's picture out. The
// enhancement layers use inter-layer prediction, which no other decoder here
// reads.
#pragma once

#include "ZetH264DecoderOracle.h"
#include "ZetH264EncSliceHarness.h"

namespace zet_h264_enc_test {

// Decodes the lowest `layers` spatial layers in multi-loop mode.
class OwnDecoder {
  public:
    explicit OwnDecoder(uint32_t layers) : layers_(layers) {
        static const bool logHeld = ZetLogInitialize() != ZET_FALSE;
        EXPECT_TRUE(logHeld);
        EXPECT_TRUE(ZetH264DecoderInitialize());
        ZetH264DecCfg cfg;
        ZetH264DecCfgConstruct(&cfg);
        ZetH264DecCfgSetMaxThreads(&cfg, 1);
        built_ = ZetH264DecoderConstruct(&decoder_, &cfg, allocator_) != nullptr;
        EXPECT_TRUE(built_);
        EXPECT_EQ(ZetH264DecoderSetNumSLyrsToDecode(&decoder_, layers, ZET_H264_LOOP_MULTI), 0u);
    }
    ~OwnDecoder() {
        if (built_)
            ZetH264DecoderDestruct(&decoder_);
        ZetH264DecoderUninitialize();
    }
    OwnDecoder(const OwnDecoder &) = delete;
    OwnDecoder &operator=(const OwnDecoder &) = delete;

    // The first non-zero status of the unit's NAL units (0: all decoded).
    uint32_t DecodeAccessUnit(const std::vector<uint8_t> &annexB) {
        uint32_t first = 0;
        for (const zet_h264_test::RawNal &raw : zet_h264_test::SplitRaw(annexB)) {
            // Slices of layers above the decoded ones are the caller's to leave out.
            if (raw.type == ZET_H264_NAL_SLICE_EXTENSION && (raw.rbsp.at(1) >> 4 & 7) >= layers_)
                continue;
            zet_h264_test::Bytes unit = {(uint8_t)(raw.ref << 5 | raw.type)};
            unit.insert(unit.end(), raw.payload.begin(), raw.payload.end());
            const uint32_t status = zet_h264_test::DecodeBytes(&decoder_, unit, timestamp_, 0, nullptr);
            if (status != 0 && first == 0)
                first = status;
        }
        timestamp_ += 3000;
        return first;
    }
    // Layer `layer` of the last access unit (status 0), or the status.
    uint32_t Output(uint32_t layer, Yuv420 *out) {
        ZetYuv420Image image;
        ZetYuv420ImageConstructDefault(&image, allocator_);
        ZetH264DecodedImageInfo info;
        uint8_t more = 0;
        const uint32_t status = ZetH264DecoderGetYuv420Image(&decoder_, layer, &image, &info, &more);
        if (status == ZET_H264_STATUS_OK) {
            const zet_h264_test::Frame f = zet_h264_test::ImageFrame(&image);
            *out = Yuv420((int32_t)f.width, (int32_t)f.height);
            out->y = f.planes[0];
            out->u = f.planes[1];
            out->v = f.planes[2];
        }
        ZetYuv420ImageDestruct(&image);
        return status;
    }

  private:
    ZetTestAllocator allocator_;
    ZetH264Decoder decoder_;
    uint32_t layers_;
    bool built_ = false;
    uint32_t timestamp_ = 0;
};

// Coded macroblocks of an enhancement picture by the inter-layer tool they use.
struct ToolCounts {
    uint32_t intraBase = 0;     // base mode over an intra base macroblock
    uint32_t baseModeInter = 0; // base mode with the inherited motion
    uint32_t motionPredicted = 0; // own partitions, inherited motion as predictor
    uint32_t residualPredicted = 0;
    uint32_t skipped = 0;
    uint32_t other = 0;

    void Add(const ZetH264MbData *records, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            const ZetH264MbData &r = records[i];
            if (r.kind == ZET_H264_MB_P_SKIP)
                ++skipped;
            else if (r.baseModeFlag && r.kind == ZET_H264_MB_INTRA_BASE)
                ++intraBase;
            else if (r.baseModeFlag)
                ++baseModeInter;
            else if (r.kind >= ZET_H264_MB_UNUSABLE_BASE && r.motionPredictionFlagL0[0])
                ++motionPredicted;
            else
                ++other;
            residualPredicted += r.residualPredictionFlag && r.kind != ZET_H264_MB_P_SKIP ? 1 : 0;
        }
    }
};

// A scalable stream as the plug-in sends it: parameter sets of every layer
// first, a prefix unit before each base-layer slice.
class ScalableCoding : public SliceCoding {
  protected:
    zet_h264_test::Bytes Prefix() {
        ZetDataBuffer buffer;
        ZetDataBufferConstructWithCapacity(&buffer, 64, allocator);
        EXPECT_EQ(ZetH264EncoderWritePrefixNalUnit(&e, &buffer), 0u);
        zet_h264_test::Bytes prefix(buffer.data, buffer.data + buffer.length);
        ZetDataBufferDestruct(&buffer);
        return prefix;
    }
    zet_h264_test::Bytes AllHeaders() {
        zet_h264_test::Bytes out;
        for (uint32_t n = 0; n < e.codedLayers; ++n) {
            const zet_h264_test::Bytes h = Headers(n);
            out.insert(out.end(), h.begin(), h.end());
        }
        return out;
    }
    const ZetH264Picture *Reconstruction(uint32_t n) { return e.banding.bands[n][0].work->reconstruction; }
};

} // namespace zet_h264_enc_test
