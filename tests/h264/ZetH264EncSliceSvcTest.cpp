// Scalable encoding with inter-layer prediction: which tools the enhancement
// macroblocks choose on a panning picture, what they save against coding the
// same pictures alone, and layers cut into bands and small slices decoding to
// the encoder's reconstruction in our decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "ZetH264EncSliceHarness.h"
#include "ZetH264EncSvcHarness.h"

using namespace zet_h264_enc_test;
using zet_h264_test::Bytes;

namespace {

// A camera pan over a smooth, finely textured scene (the texture moves with
// the pan: nothing is new noise from one picture to the next).
void Pan(ZetYuv420Image *image, uint32_t t) {
    const uint32_t w = ZetYuv420ImageGetWidth(image), h = ZetYuv420ImageGetHeight(image);
    const auto texture = [](double u, double v) {
        return 128 + 60 * std::sin(u / 11.0) * std::cos(v / 17.0) + 20 * std::sin((u + 2 * v) / 5.0);
    };
    uint8_t *luma = ZetYuv420ImageGetYData(image);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            luma[y * ZetYuv420ImageGetYStride(image) + x] =
                (uint8_t)std::clamp(texture(x + 2.0 * t, y + 1.0 * t), 0.0, 255.0);
    for (uint32_t y = 0; y < h / 2; ++y)
        for (uint32_t x = 0; x < w / 2; ++x) {
            const double u = 2.0 * x + 2.0 * t, v = 2.0 * y + t;
            ZetYuv420ImageGetUData(image)[y * ZetYuv420ImageGetUStride(image) + x] =
                (uint8_t)(110 + 30 * std::sin(u / 23.0));
            ZetYuv420ImageGetVData(image)[y * ZetYuv420ImageGetVStride(image) + x] =
                (uint8_t)(140 + 30 * std::cos(v / 19.0));
        }
}

class SvcCoding : public ScalableCoding {
  protected:
    struct Run {
        std::vector<uint32_t> bytes; // per picture, of the layer looked at
        std::vector<ToolCounts> tools;
        double psnr = 0;             // mean luma PSNR of its reconstruction
    };

    // Encodes `pictures` panning pictures; layer `n` is measured.
    Run Encode(uint32_t pictures, uint32_t n, uint32_t w, uint32_t h) {
        Run run;
        Collector out(allocator);
        Image image(w, h, allocator);
        for (uint32_t t = 0; t < pictures; ++t) {
            Pan(&image.image, t);
            EXPECT_EQ(ZetH264EncoderEncodeFromYuv420Image(&e, nullptr, &image.image, Collector::Get, Collector::Done,
                                                          &out, nullptr, nullptr, 0, 0),
                      0u);
            uint32_t bytes = 0;
            for (const auto &[key, slice] : out.slices)
                bytes += std::get<0>(key) == n ? (uint32_t)slice.size() : 0;
            out.TakeAccessUnit();
            run.bytes.push_back(bytes);
            const ZetH264EncLayerState *layer = e.layers[n].state;
            ToolCounts counts;
            counts.Add(layer->mbRecords, layer->mbCount);
            run.tools.push_back(counts);
            run.psnr += LumaPsnr(image, e.banding.bands[n][0].work->reconstruction, w, h) / pictures;
        }
        return run;
    }

    static double LumaPsnr(const Image &image, const ZetH264Picture *rec, uint32_t w, uint32_t h) {
        const uint8_t *src = ZetYuv420ImageGetYData(const_cast<ZetYuv420Image *>(&image.image));
        const uint32_t stride = ZetYuv420ImageGetYStride(const_cast<ZetYuv420Image *>(&image.image));
        double sse = 0;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const double d = (double)src[y * stride + x] - rec->luma[(ptrdiff_t)y * rec->lumaStride + x];
                sse += d * d;
            }
        return 10 * std::log10(255.0 * 255.0 * w * h / std::max(sse, 1.0));
    }

    void Rebuild(Config &c, uint32_t qp) {
        ZetH264EncoderDestruct(&e);
        built = false;
        e = ZetH264Encoder{};
        BuildReal(c, qp);
    }
};

// A panning picture at two spatial layers: the enhancement IDR picture is all
// intra base macroblocks; its P pictures take the base layer's motion as it is
// (base mode), as predictor of their own partitions, and its residual.
TEST_F(SvcCoding, PanningPictureChoosesEveryInterLayerTool) {
    Config c(352, 288, 2, 1, ZET_H264_TEMPORAL_FLAT);
    BuildReal(c, 30);
    e.banding.deblockEveryPicture = ZET_TRUE;
    const Run run = Encode(6, 1, 352, 288);
    const uint32_t mbs = e.layers[1].state->mbCount;
    EXPECT_EQ(run.tools[0].intraBase, mbs);
    ToolCounts p;
    for (size_t t = 1; t < run.tools.size(); ++t) {
        p.intraBase += run.tools[t].intraBase;
        p.baseModeInter += run.tools[t].baseModeInter;
        p.motionPredicted += run.tools[t].motionPredicted;
        p.residualPredicted += run.tools[t].residualPredicted;
        p.skipped += run.tools[t].skipped;
        p.other += run.tools[t].other;
    }
    const uint32_t coded = 5 * mbs;
    EXPECT_GT(p.baseModeInter, coded / 10) << p.motionPredicted << " " << p.skipped << " " << p.other;
    EXPECT_GT(p.motionPredicted, coded / 20) << p.baseModeInter;
    EXPECT_GT(p.residualPredicted, coded / 20);
    EXPECT_EQ(p.other, 0u) << "every inter macroblock of the layer predicts its motion from the base";
}

// At equal QP the enhancement layer costs fewer bytes than the same pictures
// coded alone, and its reconstruction is as good.
TEST_F(SvcCoding, EnhancementLayerCostsLessThanTheSamePicturesCodedAlone) {
    for (const uint32_t qp : {26u, 34u}) {
        Config layered(352, 288, 2, 1, ZET_H264_TEMPORAL_FLAT);
        Rebuild(layered, qp);
        const Run enhancement = Encode(6, 1, 352, 288);
        Config alone(352, 288, 1, 1, ZET_H264_TEMPORAL_FLAT);
        Rebuild(alone, qp);
        const Run single = Encode(6, 0, 352, 288);
        uint32_t ours = 0, theirs = 0;
        for (size_t t = 0; t < 6; ++t) {
            ours += enhancement.bytes[t];
            theirs += single.bytes[t];
        }
        EXPECT_EQ(enhancement.bytes.size(), single.bytes.size());
        EXPECT_LT(enhancement.bytes[0], single.bytes[0] * 3 / 4) << "IDR picture at QP " << qp;
        EXPECT_LT(ours, theirs * 9 / 10) << "QP " << qp;
        EXPECT_GT(enhancement.psnr, single.psnr - 0.5) << "QP " << qp;
    }
}

// Graceful degradation drops the top layer's level-3 pictures, and with every
// picture kept as reference the next coded picture predicts from a dropped
// one, whose macroblocks were all inferred from the base layer (with the base
// residual where residual prediction is on). Our decoder infers them alike:
// every top picture, dropped or coded, equals the reconstruction, so nothing
// drifts. With the base layer at QP 38 or more nothing is dropped, and the
// level-3 pictures are coded from what they inherit.
struct DroppedCase {
    const char *name;
    bool residualPrediction;
    uint32_t baseQp, topQp;
    uint32_t dropped; // top pictures of the nine
};

class DroppedPictures : public SvcCoding, public ::testing::WithParamInterface<DroppedCase> {};

TEST_P(DroppedPictures, AreInferredAsTheDecoderInfersThem) {
    Config c(352, 288, 2, 1, ZET_H264_TEMPORAL_FOUR_LEVELS);
    c.cfg.gd.gdEnabled = ZET_TRUE;
    c.cfg.markAllAsReference = ZET_TRUE;
    c.slyr[0].tLevel[3].deltaQp = 0;
    c.cfg.startCodes = ZET_TRUE;
    for (ZetH264EncSLyrCfg &l : c.slyr) {
        l.qLyr[0].rateControl.rcMethod = ZET_H264_ENC_RATE_FIXED_QP;
        l.qLyr[0].rateControl.initialQp = &l == &c.slyr[1] ? GetParam().topQp : GetParam().baseQp;
    }
    Build(c);
    e.banding.encodeSlice = ZetH264EncodeSlice;
    ASSERT_EQ(ZetH264EncoderSetGdTopLayerLevel(&e, 1), 0u);
    e.banding.deblockEveryPicture = ZET_TRUE;
    e.banding.residualPredictionOff = GetParam().residualPrediction ? ZET_FALSE : ZET_TRUE;
    Collector out(allocator);
    Image image(352, 288, allocator);
    OwnDecoder decoder(2);
    const Bytes headers = AllHeaders();
    std::vector<Yuv420> expected, decoded;
    std::vector<bool> dropped;
    for (uint32_t t = 0; t < 9; ++t) {
        Pan(&image.image, t * (t + 1) / 2); // the pan speeds up: every picture inherits new motion
        ASSERT_EQ(ZetH264EncoderEncodeFromYuv420Image(&e, nullptr, &image.image, Collector::Get, Collector::Done,
                                                      &out, nullptr, nullptr, 0, 0),
                  0u);
        dropped.push_back(e.banding.pictures[1].gdSkip);
        ToolCounts tools;
        tools.Add(e.layers[1].state->mbRecords, e.layers[1].state->mbCount);
        EXPECT_EQ(tools.other, 0u) << "picture " << t << ": a coded macroblock predicted nothing from the base";
        Bytes unit = out.TakeAccessUnit(Prefix());
        if (t == 0)
            unit.insert(unit.begin(), headers.begin(), headers.end());
        const uint32_t status = decoder.DecodeAccessUnit(unit);
        ASSERT_EQ(status, 0u) << t;
        decoded.emplace_back();
        ASSERT_EQ(decoder.Output(1, &decoded.back()), 0u) << t;
        expected.push_back(zet_h264_enc_test::Reconstruction(Reconstruction(1), 352, 288));
    }
    for (size_t t = 0; t < decoded.size(); ++t)
        EXPECT_EQ(FirstDifferingMacroblock(expected[t], decoded[t]), "")
            << "picture " << t << (dropped[t] ? " (dropped)" : "");
    EXPECT_EQ((uint32_t)std::count(dropped.begin(), dropped.end(), true), GetParam().dropped);
}

INSTANTIATE_TEST_SUITE_P(Layers, DroppedPictures,
                         ::testing::Values(DroppedCase{"residualPrediction", true, 30, 30, 4},
                                           DroppedCase{"baseAtQp40KeepsTheTop", false, 40, 26, 0}),
                         [](const ::testing::TestParamInfo<DroppedCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
