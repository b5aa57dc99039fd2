// The decoder against streams a hostile sender may send: every input that
// once wrote past a picture, leaked picture buffers or took gigabytes runs
// to the end with all memory back, huge pictures are refused before they
// cost anything, and each SPS is held to its level and the decoder's budget.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../fuzz/ZetFuzzH264Svc.h"
#include "ZetH264DecoderOracle.h"
#include "ZetH264Fixtures.h"
#include "ZetH264StreamEscape.h"
#include "h264/ZetH264Bitstream.h"
#include "h264/ZetH264DecoderMemory.h"
#include "h264/ZetH264ParameterSets.h"

namespace {

using zet_h264_test::Bytes;

const std::string kHostile = ZET_SOURCE_DIR "/tests/h264/data/hostile/";

std::vector<std::string> HostileInputs(const std::string &suffix) {
    std::vector<std::string> names;
    if (DIR *dir = opendir(kHostile.c_str())) {
        while (const dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// An Annex B stream as one driver record: `layers` layers to decode, Annex B on.
Bytes AsDriverInput(const Bytes &stream, uint8_t layers) {
    Bytes input = {(uint8_t)(0x20 | (layers - 1)), 0, 2, (uint8_t)(stream.size() >> 8), (uint8_t)stream.size()};
    input.insert(input.end(), stream.begin(), stream.end());
    return input;
}

class DecoderHostileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static const bool logHeld = ZetLogInitialize() != ZET_FALSE;
        ASSERT_TRUE(logHeld);
        ASSERT_TRUE(ZetH264DecoderInitialize());
    }
    void TearDown() override {
        ZetH264DecoderSetDefaultMemoryBudget(0);
        ZetH264DecoderUninitialize();
    }

    // Runs a driver input; every byte the decoder took is back after it, and
    // it never held more than 200 MB.
    void ExpectClean(const Bytes &input, const std::string &name) {
        ZetFuzzByteCounter heap;
        ASSERT_TRUE(ZetFuzzH264SvcDecode(input.data(), input.size(), &heap)) << name;
        EXPECT_EQ(heap.live, 0u) << name;
        EXPECT_LT(heap.peak, 200u << 20) << name;
    }
};

// Heap writes past a picture (quality layers over smaller pictures, through
// slices, concealment at output and a failed slice's borrowed picture),
// picture buffers leaked on quality switches and prefix units, and pictures
// of 16x640000 with 16 references in one, two and six layers.
TEST_F(DecoderHostileTest, EveryHostileInputRunsCleanWithAllMemoryBack) {
    const std::vector<std::string> inputs = HostileInputs(".bin");
    ASSERT_GE(inputs.size(), 13u);
    for (const std::string &name : inputs)
        ExpectClean(zet_h264_test::ReadBytes(kHostile + name), name);
    const struct {
        const char *name;
        uint8_t layers;
    } streams[] = {{"h264_quality_id_overflow_intra.264", 2}, {"h264_memory_16x640000_ref16_annexb.264", 1}};
    for (const auto &s : streams)
        ExpectClean(AsDriverInput(zet_h264_test::ReadBytes(kHostile + s.name), s.layers), s.name);
}

// The driver input's records as the decode calls they are, with the status of each.
std::vector<uint32_t> RecordStatuses(ZetH264Decoder *decoder, const Bytes &input) {
    std::vector<uint32_t> statuses;
    for (size_t at = 2; at + 3 <= input.size();) {
        const size_t length = std::min<size_t>((size_t)(input[at + 1] << 8 | input[at + 2]), input.size() - at - 3);
        const Bytes unit(input.begin() + (ptrdiff_t)at + 3, input.begin() + (ptrdiff_t)(at + 3 + length));
        statuses.push_back(zet_h264_test::DecodeBytes(decoder, unit, 0, input[at] & 1, nullptr));
        at += 3 + length;
    }
    return statuses;
}

// A quality layer of 4x4 macroblocks over a 2x2 lower layer is refused (42)
// before a macroblock is written, and nothing is handed out for it.
TEST_F(DecoderHostileTest, QualityLayerLargerThanItsLowerLayerIsRefused) {
    ZetTestAllocator allocator;
    ZetH264DecCfg cfg;
    ZetH264DecCfgConstruct(&cfg);
    ZetH264DecCfgSetMaxSLyrs(&cfg, 2);
    ZetH264Decoder decoder;
    ASSERT_NE(ZetH264DecoderConstruct(&decoder, &cfg, allocator), nullptr);
    ASSERT_EQ(ZetH264DecoderSetNumSLyrsToDecode(&decoder, 2, ZET_H264_LOOP_MULTI), 0u);
    const std::vector<uint32_t> statuses =
        RecordStatuses(&decoder, zet_h264_test::ReadBytes(kHostile + "h264_quality_id_overflow_intra.bin"));
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), ZET_H264_STATUS_UNSUPPORTED_SPATIAL_SCALABILITY),
              statuses.end());
    ZetYuv420Image image;
    ZetYuv420ImageConstructDefault(&image, allocator);
    ZetH264DecodedImageInfo info;
    uint8_t more = 0;
    const uint32_t top = ZetH264DecoderGetYuv420Image(&decoder, 1, &image, &info, &more);
    if (top == ZET_H264_STATUS_OK) {
        EXPECT_EQ(ZetYuv420ImageGetWidth(&image), 32u); // concealed from the 2x2 layer, never the 4x4 one
    }
    ZetYuv420ImageDestruct(&image);
    ZetH264DecoderDestruct(&decoder);
}

// A slice whose PPS or SPS never arrived: "SPS not assigned yet", no picture.
TEST_F(DecoderHostileTest, SliceWithoutItsParameterSetsIsRefusedWithStatus10) {
    const Bytes idr = {0x65, 0x88, 0x84, 0x09, 0x3c};
    const Bytes pps = {0x68, 0xce, 0x38, 0x80}; // PPS 0 naming SPS 0
    {
        zet_h264_test::TestDecoder t;
        EXPECT_EQ(t.Decode(idr), ZET_H264_STATUS_NO_SPS);
        zet_h264_test::Frame frame;
        EXPECT_NE(t.Output(&frame), ZET_H264_STATUS_OK);
    }
    {
        zet_h264_test::TestDecoder t;
        ASSERT_EQ(t.Decode(pps), ZET_H264_STATUS_OK);
        EXPECT_EQ(t.Decode(idr), ZET_H264_STATUS_NO_SPS);
        zet_h264_test::Frame frame;
        EXPECT_NE(t.Output(&frame), ZET_H264_STATUS_OK);
    }
}

// One IDR access unit of a width x height picture at `level` with `references`
// reference frames: SPS 0, PPS 0, and an I slice whose macroblocks are all
// Intra 16x16 DC without residual (every sample 128).
Bytes GreyIdr(uint32_t width, uint32_t height, uint8_t level, uint8_t references) {
    const uint32_t mbWidth = (width + 15) / 16, mbHeight = (height + 15) / 16;
    ZetH264Sps sps;
    ZetH264SpsInitForEncoder(&sps, 66, 0, 0, (uint16_t)width, (uint16_t)height, (uint16_t)mbWidth,
                             (uint16_t)mbHeight, references, 30);
    sps.level_idc = level;
    sps.gaps_in_frame_num_value_allowed_flag = 0;
    zet_h264_test::BufferWriter spsWriter;
    ZetH264WriteSpsNalUnit(&spsWriter.s, &sps, 0);
    const Bytes spsUnit = zet_h264_test::Escape(spsWriter.Written());

    zet_h264_test::BufferWriter slice((size_t)mbWidth * mbHeight + 64);
    ZetBitstream *s = &slice.s;
    ZetH264BitWriterPutBits(s, 0x65, 8);      // nal_ref_idc 3, IDR
    ZetH264BitWriterPutBits(s, 1, 1);         // first_mb_in_slice 0
    ZetH264BitWriterPutBits(s, 0b0001000, 7); // slice_type 7 (I)
    ZetH264BitWriterPutBits(s, 1, 1);         // pic_parameter_set_id 0
    ZetH264BitWriterPutBits(s, 0, sps.log2_max_frame_num_minus4 + 4u); // frame_num
    ZetH264BitWriterPutBits(s, 1, 1);         // idr_pic_id 0
    ZetH264BitWriterPutBits(s, 0, 2);         // no_output_of_prior_pics, long_term_reference
    ZetH264BitWriterPutBits(s, 1, 1);         // slice_qp_delta 0
    // mb_type 3 (I_16x16_2_0_0), intra_chroma_pred_mode 0, mb_qp_delta 0, no DC coefficients.
    for (uint32_t k = 0; k < mbWidth * mbHeight; ++k)
        ZetH264BitWriterPutBits(s, 0b00100111, 8);
    Bytes unit = zet_h264_test::Escape(slice.Finish());

    const Bytes pps = {0x68, 0xce, 0x38, 0x80}; // PPS 0 naming SPS 0, CAVLC
    Bytes au;
    for (const Bytes &u : {spsUnit, pps, unit}) {
        au.insert(au.end(), {0, 0, 0, 1});
        au.insert(au.end(), u.begin(), u.end());
    }
    return au;
}

// Level and budget checks, each stream with the status it gets: within
// Table A-1 it decodes; beyond MaxFS, a side beyond sqrt(8 MaxFS), more
// references than MaxDpbMbs allows or an unknown level is 52; within its level
// but beyond the decoder's budget is 3. Refusals take no picture memory.
TEST_F(DecoderHostileTest, LevelAndBudgetTable) {
    const struct {
        const char *name;
        uint32_t width, height;
        uint8_t level, references;
        uint64_t budget; // 0: the default
        uint32_t status;
    } cases[] = {
        {"720p, level 3.1, 5 references", 1280, 720, 31, 5, 0, ZET_H264_STATUS_OK},
        {"1080p, level 4, 4 references", 1920, 1080, 40, 4, 0, ZET_H264_STATUS_OK},
        {"1080p, level 4.2, 4 references", 1920, 1080, 42, 4, 0, ZET_H264_STATUS_OK},
        {"1080p at level 3.1 (oversize)", 1920, 1080, 31, 1, 0, ZET_H264_STATUS_UNSUPPORTED_RESOLUTION},
        {"16x640000 at level 5.1 (a side too long)", 16, 640000, 51, 1, 0, ZET_H264_STATUS_UNSUPPORTED_RESOLUTION},
        {"4112x160 at level 4 (a side too long)", 4112, 160, 40, 1, 0, ZET_H264_STATUS_UNSUPPORTED_RESOLUTION},
        {"720p, level 3.1, 6 references (too many)", 1280, 720, 31, 6, 0, ZET_H264_STATUS_UNSUPPORTED_RESOLUTION},
        {"1080p, level 4, 5 references (too many)", 1920, 1080, 40, 5, 0, ZET_H264_STATUS_UNSUPPORTED_RESOLUTION},
        {"1080p, level 5.1, 16 references", 1920, 1080, 51, 16, 0, ZET_H264_STATUS_OK},
        {"CIF at unknown level 14", 352, 288, 14, 1, 0, ZET_H264_STATUS_UNSUPPORTED_RESOLUTION},
        {"1080p, level 4, over a 16 MB budget", 1920, 1080, 40, 4, 16u << 20, ZET_H264_STATUS_OUT_OF_MEMORY},
        {"CIF, level 2, under a 16 MB budget", 352, 288, 20, 1, 16u << 20, ZET_H264_STATUS_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ZetH264DecoderSetDefaultMemoryBudget(c.budget);
        zet_h264_test::TestDecoder t(1, 1);
        ZetH264DecoderSetDefaultMemoryBudget(0);
        const uint64_t before = ZetH264DecoderGetHeldBytes(&t.decoder);
        EXPECT_EQ(t.Decode(GreyIdr(c.width, c.height, c.level, c.references)), c.status);
        zet_h264_test::Frame frame;
        if (c.status != ZET_H264_STATUS_OK) {
            EXPECT_NE(t.Output(&frame), ZET_H264_STATUS_OK);
            EXPECT_LT(ZetH264DecoderGetHeldBytes(&t.decoder), before + (1u << 20));
            continue;
        }
        ASSERT_EQ(t.Output(&frame), ZET_H264_STATUS_OK);
        EXPECT_EQ(frame.width, c.width);
        EXPECT_EQ(frame.height, c.height);
        EXPECT_EQ(std::count(frame.planes[0].begin(), frame.planes[0].end(), 128), (ptrdiff_t)(c.width * c.height));
    }
}

// Table A-1 as the standard has it, at the levels' edges.
TEST_F(DecoderHostileTest, LevelLimitsFollowTableA1) {
    const struct {
        uint8_t level;
        uint32_t maxFs, maxDpbMbs;
    } rows[] = {{9, 99, 396},       {10, 99, 396},       {11, 396, 900},      {12, 396, 2376},
                {13, 396, 2376},    {20, 396, 2376},     {21, 792, 4752},     {22, 1620, 8100},
                {30, 1620, 8100},   {31, 3600, 18000},   {32, 5120, 20480},   {40, 8192, 32768},
                {41, 8192, 32768},  {42, 8704, 34816},   {50, 22080, 110400}, {51, 36864, 184320},
                {52, 36864, 184320}, {60, 139264, 696320}, {61, 139264, 696320}, {62, 139264, 696320}};
    for (const auto &r : rows) {
        ZetH264LevelLimits limits{};
        ASSERT_TRUE(ZetH264LevelLimitsFind(r.level, &limits)) << (int)r.level;
        EXPECT_EQ(limits.maxFs, r.maxFs) << (int)r.level;
        EXPECT_EQ(limits.maxDpbMbs, r.maxDpbMbs) << (int)r.level;
    }
    ZetH264LevelLimits limits{};
    for (uint8_t level : {0, 14, 23, 33, 43, 53, 63, 255})
        EXPECT_FALSE(ZetH264LevelLimitsFind(level, &limits)) << (int)level;
}

} // namespace
