// Main and High profile streams with CABAC through the encode call and the
// real slice coder: libavcodec decodes every access unit, and our decoder the
// whole stream, to the encoder's reconstruction of each picture.
#include <gtest/gtest.h>

#include "ZetH264DecoderOracle.h"
#include "ZetH264EncSliceHarness.h"
#include "support/ZetToolRun.h"

using namespace zet_h264_enc_test;

namespace {

zet_h264_test::Frame AsFrame(const Yuv420 &p) {
    return zet_h264_test::Frame{(uint32_t)p.width, (uint32_t)p.height, {p.y, p.u, p.v}};
}

// Codes every picture as the skipped picture.
uint32_t SkippedPictureCoder(ZetH264EncBandState *band, ZetH264EncLayerState *layer, ZetH264Encoder *encoder,
                             uint32_t *lastMbOut, uint32_t capacity, ZetBool startCode) {
    band->skipPicture = 1;
    return ZetH264EncodeSlice(band, layer, encoder, lastMbOut, capacity, startCode);
}

class CabacStreams : public SliceCoding {
  protected:
    std::vector<uint8_t> stream;
    std::vector<Yuv420> reconstructions;
    uint32_t p8x8 = 0, skipped = 0; // macroblocks over the stream

    void BuildCabac(Config &c, uint32_t qp) {
        for (ZetH264EncSLyrCfg &s : c.slyr)
            s.qLyr[0].entropyCodingMode = 1;
        BuildReal(c, qp);
        // Temporal levels leave pictures nothing refers to: the switch builds
        // them too, so that every picture is compared.
        if (c.slyr[0].temporalLayeringMode > ZET_H264_TEMPORAL_FLAT)
            e.banding.deblockEveryPicture = ZET_TRUE;
    }
    // Codes picture t of the scene (or `image` when given); libavcodec's picture must equal the reconstruction.
    void Code(const Config &c, uint32_t t, Collector &out, Decoder &decoder, const Image *image = nullptr) {
        Image scene(c.cfg.width, c.cfg.height, allocator);
        Scene(&scene.image, t);
        ASSERT_EQ(ZetH264EncoderEncodeFromYuv420Image(&e, nullptr, image != nullptr ? &image->image : &scene.image,
                                                      Collector::Get, Collector::Done, &out, nullptr, nullptr, 0, 0),
                  0u)
            << "picture " << t;
        std::vector<uint8_t> unit = out.TakeAccessUnit();
        if (stream.empty()) {
            const std::vector<uint8_t> headers = Headers();
            unit.insert(unit.begin(), headers.begin(), headers.end());
        }
        stream.insert(stream.end(), unit.begin(), unit.end());
        const ZetH264EncLayerState *layer = e.layers[0].state;
        for (uint32_t i = 0; i < layer->mbCount; ++i) {
            p8x8 += layer->mbRecords[i].kind >= ZET_H264_MB_UNUSABLE_BASE && layer->mbRecords[i].mbType == 3;
            skipped += layer->mbRecords[i].kind == ZET_H264_MB_P_SKIP;
        }
        reconstructions.push_back(
            Reconstruction(e.banding.bands[0][0].work->reconstruction, (int32_t)c.cfg.width, (int32_t)c.cfg.height));
        Yuv420 decoded;
        ASSERT_TRUE(decoder.Decode(unit, &decoded)) << "picture " << t;
        ASSERT_EQ(FirstDifferingMacroblock(reconstructions.back(), decoded), "") << "picture " << t;
    }
    // Our decoder over the whole stream gives every reconstruction.
    void CheckOwnDecoder() {
        const zet_h264_test::OurRun run =
            zet_h264_test::OurDecode(zet_h264_test::AccessUnits(zet_h264_test::SplitUnits(stream)));
        EXPECT_EQ(run.firstFailure, 0u);
        ASSERT_EQ(run.frames.size(), reconstructions.size());
        for (size_t i = 0; i < reconstructions.size(); ++i)
            EXPECT_EQ(zet_h264_test::FirstDifference(run.frames[i], AsFrame(reconstructions[i])), "") << "picture " << i;
    }
};

struct Case {
    const char *name;
    uint32_t w, h, bands, mode, qp;
    uint32_t transform8x8Mode = 0;
    uint32_t capacity = 1 << 20;
    bool twoReferences = false;
    uint32_t refreshCycle = 0, pictures = 5;
};

class CabacCases : public CabacStreams, public ::testing::WithParamInterface<Case> {};

TEST_P(CabacCases, BothDecodersGiveTheReconstruction) {
    const Case &k = GetParam();
    Config c(k.w, k.h, 1, k.bands, k.mode);
    c.cfg.multipleReferenceFrames = k.twoReferences ? ZET_TRUE : ZET_FALSE;
    c.slyr[0].transform8x8Mode = k.transform8x8Mode;
    for (ZetH264EncTLevelCfg &level : c.slyr[0].tLevel)
        level.deltaQp = 0;
    BuildCabac(c, k.qp);
    if (k.refreshCycle != 0)
        ZetH264EncoderSetIntraRefreshCycle(&e, k.refreshCycle);
    Collector out(allocator);
    out.capacity = k.capacity;
    Decoder decoder;
    for (uint32_t t = 0; t < k.pictures; ++t)
        ASSERT_NO_FATAL_FAILURE(Code(c, t, out, decoder));
    CheckOwnDecoder();
    if (k.capacity < 1000) {
        EXPECT_GT(out.sliceCount, k.pictures * k.bands) << "small buffers cut slices";
    }
    if (k.twoReferences) {
        EXPECT_GT(p8x8, 0u) << "no 8x8 partitions on zero references";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, CabacCases,
    ::testing::Values(Case{"main", 176, 144, 1, 1, 28}, Case{"mainQp10", 176, 144, 1, 1, 10},
                      Case{"mainQp45", 176, 144, 1, 1, 45}, Case{"mainBands2", 176, 144, 2, 1, 30},
                      Case{"mainBands8", 176, 144, 8, 1, 30}, Case{"odd180x100", 180, 100, 1, 1, 30},
                      Case{"high1", 176, 144, 1, 1, 26, 1}, Case{"high2", 176, 144, 2, 1, 26, 2},
                      Case{"high3", 176, 144, 8, 1, 26, 3}, Case{"buffer200", 176, 144, 1, 1, 30, 0, 200},
                      Case{"buffer600High", 176, 144, 2, 1, 24, 3, 600},
                      Case{"twoReferences", 176, 144, 1, 1, 30, 0, 1 << 20, true},
                      Case{"mode4", 176, 144, 1, 4, 30, 0, 1 << 20, false, 0, 9},
                      Case{"refresh", 176, 144, 1, 1, 30, 0, 1 << 20, false, 7},
                      Case{"hd720Main", 1280, 720, 1, 1, 32, 0, 1 << 20, false, 0, 3},
                      Case{"hd720Bands2", 1280, 720, 2, 1, 32, 1, 1 << 20, false, 0, 3},
                      Case{"hd720Bands8", 1280, 720, 8, 1, 32, 3, 1 << 20, false, 0, 3}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// A capacity sweep cuts slices at every kind of point, outstanding bits
// pending included: no slice passes its buffer, and the pictures decode as
// coded; a first macroblock that alone passes the buffer fails with 11.
TEST_F(CabacStreams, BufferCutsKeepEverySliceInsideItsBuffer) {
    Config c(176, 144, 1, 1, ZET_H264_TEMPORAL_FLAT);
    BuildCabac(c, 12);
    Image noise(176, 144, allocator, 5);
    uint32_t failed = 0, slices = 0;
    SweepCapacities(noise, 30, 700, 9, &failed, [&](uint32_t capacity, const Collector &out) {
        for (const auto &[key, bytes] : out.slices) {
            EXPECT_LE(bytes.size(), capacity);
            // The slice ends in the stop bit's byte and one cabac_zero_word, whose
            // final 0x03 keeps the zeros inside the unit.
            ASSERT_GE(bytes.size(), 4u);
            EXPECT_NE(bytes[bytes.size() - 4], 0);
            EXPECT_EQ(bytes[bytes.size() - 3], 0);
            EXPECT_EQ(bytes[bytes.size() - 2], 0);
            EXPECT_EQ(bytes[bytes.size() - 1], 3);
        }
        slices += (uint32_t)out.slices.size();
        stream = Headers();
        for (const auto &[key, bytes] : out.slices)
            stream.insert(stream.end(), bytes.begin(), bytes.end());
        reconstructions = {Reconstruction(e.banding.bands[0][0].work->reconstruction, 176, 144)};
        CheckOwnDecoder();
    });
    EXPECT_GT(failed, 0u);
    EXPECT_GT(slices, 500u);
}

// A still scene codes long skip runs; the skipped picture (one band writes it
// for the whole picture) repeats the picture before it in both decoders.
TEST_F(CabacStreams, SkipRunsAndTheSkippedPicture) {
    for (const uint32_t bands : {1u, 3u}) {
        if (built)
            ZetH264EncoderDestruct(&e);
        built = false;
        stream.clear();
        reconstructions.clear();
        skipped = 0;
        Config c(176, 144, 1, bands, ZET_H264_TEMPORAL_FLAT);
        BuildCabac(c, 30);
        Collector out(allocator);
        Decoder decoder;
        Image still(176, 144, allocator, 7);
        for (uint32_t t = 0; t < 3; ++t)
            ASSERT_NO_FATAL_FAILURE(Code(c, t, out, decoder, &still));
        EXPECT_GT(skipped, 150u) << "a still picture is mostly skipped";
        ASSERT_NO_FATAL_FAILURE(Code(c, 3, out, decoder)); // moving: coded
        e.banding.encodeSlice = SkippedPictureCoder;
        for (uint32_t t = 4; t < 6; ++t)
            ASSERT_NO_FATAL_FAILURE(Code(c, t, out, decoder));
        EXPECT_EQ(FirstDifferingMacroblock(reconstructions[4], reconstructions[3]), "") << bands << " bands";
        EXPECT_EQ(FirstDifferingMacroblock(reconstructions[5], reconstructions[3]), "") << bands << " bands";
        CheckOwnDecoder();
    }
}

// cabac_init_idc 0 in every P slice, none in I slices, and the entropy flag
// and 8x8 transform flag of the picture parameter set, read by an outside parser.
TEST_F(CabacStreams, TraceHeadersReadsTheCabacFields) {
    Config c(176, 144, 1, 2, ZET_H264_TEMPORAL_FLAT);
    c.slyr[0].transform8x8Mode = 1;
    BuildCabac(c, 30);
    Collector out(allocator);
    out.capacity = 300;
    Decoder decoder;
    for (uint32_t t = 0; t < 3; ++t)
        ASSERT_NO_FATAL_FAILURE(Code(c, t, out, decoder));
    const auto [ok, trace] =
        ZetRunToolOnDocuments({std::string(stream.begin(), stream.end())},
                              "sh -c 'ffmpeg -hide_banner -f h264 -i \"$0\" -c copy -bsf:v trace_headers -f null -'");
    ASSERT_EQ(ok, 0) << trace;
    const std::vector<int> types = TracedField(trace, "slice_type");
    const std::vector<int> idcs = TracedField(trace, "cabac_init_idc");
    EXPECT_GT(types.size(), 6u) << "300-byte buffers cut the slices";
    EXPECT_EQ(idcs.size(), (size_t)std::count(types.begin(), types.end(), 0));
    EXPECT_GT(idcs.size(), 0u);
    for (int v : idcs)
        EXPECT_EQ(v, 0);
    const std::vector<int> entropy = TracedField(trace, "entropy_coding_mode_flag");
    const std::vector<int> transform = TracedField(trace, "transform_8x8_mode_flag");
    ASSERT_FALSE(entropy.empty());
    EXPECT_EQ(transform.size(), entropy.size());
    for (int v : entropy)
        EXPECT_EQ(v, 1);
    for (int v : transform)
        EXPECT_EQ(v, 1);
    for (int v : TracedField(trace, "profile_idc"))
        EXPECT_EQ(v, 100);
}

} // namespace
