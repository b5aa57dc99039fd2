// Parameter sets of coded layers, read back by ffmpeg's trace_headers (SPS and
// PPS) and by the codec's own parser (subset SPS).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "h264/ZetH264EncHeaders.h"
#include "h264/ZetH264EncParameterSets.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetToolRun.h"
#include "ZetH264Fixtures.h"

using namespace zet_h264_test;

namespace {

// One coded layer: the inputs for Build, then the values expected in the written sets.
// slyrTransform goes into the layer record and codedTransform into the coded shape, and it is the
// latter that the PPS flag is checked against.
struct Layer {
    const char *name;
    uint32_t index, count, width, height, fps;
    uint32_t entropy, slyrTransform, codedTransform, temporalMode, secondaryMode;
    uint16_t sarWidth, sarHeight;
    uint32_t initialQp;
    // Expected.
    uint32_t profile, level, cropRight, cropBottom, refs;
};

// Cropping is in units of two luma samples. 1080 lines need 68 macroblock rows, or 1088 lines, so
// 8 extra lines give a bottom offset of 4. 318x238 is coded as 320x240, giving 1 and 1. The
// expected reference count equals temporalMode in each row.
const Layer kLayers[] = {
    {"vga baseline", 0, 1, 640, 480, 30, 0, 0, 0, 4, 0, 1, 1, 40, 66, 30, 0, 0, 4},
    {"720p main", 0, 1, 1280, 720, 30, 1, 0, 0, 3, 2, 1, 1, 30, 77, 40, 0, 0, 3},
    {"1080p high", 0, 1, 1920, 1080, 30, 0, 1, 1, 2, 0, 16, 11, 26, 100, 50, 0, 4, 2},
    {"qcif cabac", 0, 3, 176, 144, 30, 1, 0, 0, 4, 1, 1, 1, 35, 77, 22, 0, 0, 4},
    {"qcif 30", 0, 1, 176, 144, 30, 0, 0, 0, 1, 0, 1, 1, 40, 66, 12, 0, 0, 1},
    {"qvga 30", 0, 1, 320, 240, 30, 0, 0, 0, 4, 0, 1, 1, 40, 66, 13, 0, 0, 4},
    {"qvga 15 cropped", 0, 1, 318, 238, 15, 0, 0, 0, 4, 0, 1, 1, 40, 66, 12, 1, 1, 4},
};

// Resets the caller's configuration and layer record to defaults before applying the row, so
// nothing carries over between rows. Both stay with the caller, while the parameter sets are
// returned by value.
ZetH264EncLayerParameterSets Build(const Layer &l, ZetH264EncCfg *cfg, ZetH264EncSLyrCfg *slyr) {
    ZetH264EncCfgConstructDefault(cfg);
    cfg->secondaryMode = l.secondaryMode;
    cfg->sarWidth = l.sarWidth;
    cfg->sarHeight = l.sarHeight;
    ZetH264EncSLyrCfgConstructDefault(slyr);
    slyr->qLyr[0].entropyCodingMode = l.entropy;
    slyr->qLyr[0].rateControl.initialQp = l.initialQp;
    slyr->transform8x8Mode = l.slyrTransform;
    slyr->temporalLayeringMode = l.temporalMode;
    slyr->layerWidth = l.width;
    slyr->layerHeight = l.height;
    // Rounds the size up to whole macroblocks: 1080 gives 68 and 318 gives 20, while 640 gives
    // exactly 40.
    const ZetH264EncCodedLayerShape shape{l.index, l.count, 0, l.codedTransform, (l.width + 15) / 16,
                                          (l.height + 15) / 16, l.fps};
    ZetH264EncLayerParameterSets sets;
    // A non-fatal check, because gtest's ASSERT macros can only be used in functions that return
    // void.
    EXPECT_EQ(ZetH264EncLayerParameterSetsInit(&sets, cfg, slyr, &shape), 0u);
    return sets;
}

// Turns one writer call into a complete Annex B unit, with start code, so that units can simply be
// joined into a stream.
Bytes Unit(const std::function<uint32_t(ZetBitstream *)> &write) {
    BufferWriter unit(512);
    write(&unit.s);
    // Must run after the payload is complete and before the start code is added. The start code
    // holds the very byte pattern that emulation prevention breaks up.
    ZetH264BitWriterInsertEmulationPrevention(&unit.s);
    Bytes bytes = {0, 0, 0, 1};
    const Bytes written = unit.Written();
    bytes.insert(bytes.end(), written.begin(), written.end());
    return bytes;
}

// The script sees the stream's file as $0, the first argument after an sh -c script. Copying
// instead of decoding lets the trace_headers filter print the header fields, and the null output
// discards the rest.
std::vector<TraceUnit> Trace(const Bytes &stream) {
    const auto [status, printed] = ZetRunToolOnDocuments(
        {std::string(stream.begin(), stream.end())},
        "sh -c 'ffmpeg -nostdin -hide_banner -f h264 -i \"$0\" -c copy -bsf:v trace_headers -f null -'");
    EXPECT_NE(status, -1);
    return ParseTrace(printed);
}

} // namespace

// Writes each base layer's SPS and PPS, has ffmpeg print them, and compares the fields by name.
// This checks the writer against an independent reader.
TEST(H264EncParameterSets, BaseLayersReadBackByTheReferenceTrace) {
    for (const Layer &l : kLayers) {
        SCOPED_TRACE(l.name);
        ZetH264EncCfg cfg;
        ZetH264EncSLyrCfg slyr;
        const ZetH264EncLayerParameterSets sets = Build(l, &cfg, &slyr);
        // The SPS goes first because each PPS refers to it, and a reader needs it to interpret
        // them.
        Bytes stream = Unit([&](ZetBitstream *s) { return ZetH264WriteSpsNalUnit(s, &sets.sps, 0); });
        for (uint32_t i = 0; i < sets.ppsCount; ++i) {
            const Bytes pps = Unit([&](ZetBitstream *s) { return ZetH264WritePpsNal(s, &sets.pps[i], 0); });
            stream.insert(stream.end(), pps.begin(), pps.end());
        }
        const std::vector<TraceUnit> trace = Trace(stream);
        const TraceUnit *sps = FindTraced(trace, "Sequence Parameter Set", "seq_parameter_set_id", 0);
        ASSERT_NE(sps, nullptr);
        EXPECT_EQ(sps->fields.at("profile_idc"), l.profile);
        EXPECT_EQ(sps->fields.at("level_idc"), l.level);
        EXPECT_EQ(sps->fields.at("max_num_ref_frames"), l.refs);
        // The flag is expected to be off only for the row with a single reference frame.
        EXPECT_EQ(sps->fields.at("gaps_in_frame_num_allowed_flag"), l.refs == 1 ? 0 : 1);
        EXPECT_EQ(sps->fields.at("frame_cropping_flag"), l.cropRight + l.cropBottom != 0 ? 1 : 0);
        // The offsets are present in the SPS only when the cropping flag is set, and at() would
        // throw on a missing field.
        if (l.cropRight + l.cropBottom != 0) {
            EXPECT_EQ(sps->fields.at("frame_crop_right_offset"), l.cropRight);
            EXPECT_EQ(sps->fields.at("frame_crop_bottom_offset"), l.cropBottom);
        }
        // Square samples need no VUI at all. The 16:11 row does, and 255 is the aspect ratio code
        // that is followed by an explicit width and height.
        const bool sar = l.sarWidth != 1 || l.sarHeight != 1;
        EXPECT_EQ(sps->fields.at("vui_parameters_present_flag"), sar ? 1 : 0);
        if (sar) {
            EXPECT_EQ(sps->fields.at("aspect_ratio_idc"), 255);
            EXPECT_EQ(sps->fields.at("sar_width"), l.sarWidth);
            EXPECT_EQ(sps->fields.at("sar_height"), l.sarHeight);
        }
        // secondaryMode 1: ids 2n and 2n + 1, constrained intra off then on
        // (layer 0 is not the top of its three); 0: one, on; 2: one, off.
        const std::vector<std::pair<int, int>> expected =
            l.secondaryMode == 1 ? std::vector<std::pair<int, int>>{{0, 0}, {1, 1}}
                                 : std::vector<std::pair<int, int>>{{0, l.secondaryMode == 0 ? 1 : 0}};
        ASSERT_EQ(sets.ppsCount, expected.size());
        for (const auto &[id, constrained] : expected) {
            const TraceUnit *pps = FindTraced(trace, "Picture Parameter Set", "pic_parameter_set_id", id);
            ASSERT_NE(pps, nullptr) << id;
            EXPECT_EQ(pps->fields.at("seq_parameter_set_id"), 0);
            EXPECT_EQ(pps->fields.at("entropy_coding_mode_flag"), l.entropy);
            // The cast keeps the subtraction signed, so an initial QP below 26 would compare as a
            // negative number. QP 40 gives 14.
            EXPECT_EQ(pps->fields.at("pic_init_qp_minus26"), (int64_t)l.initialQp - 26);
            EXPECT_EQ(pps->fields.at("constrained_intra_pred_flag"), constrained);
            // The flag belongs to an optional tail of the PPS, so a missing field counts as 0.
            EXPECT_EQ(pps->fields.count("transform_8x8_mode_flag") ? pps->fields.at("transform_8x8_mode_flag") : 0,
                      l.codedTransform != 0 ? 1 : 0);
        }
    }
}

// Builds layers 1 and 2 of three and reads their SPS back with the codec's own parser. The PPS are
// checked directly in the structures, without being written.
TEST(H264EncParameterSets, EnhancementLayersAreSubsetSets) {
    ZetTestAllocator allocator;
    std::vector<ZetH264Sps> list(ZET_H264_MAX_SPS);
    for (uint32_t n : {1u, 2u}) {
        ZetH264EncCfg cfg;
        ZetH264EncCfgConstructDefault(&cfg);
        cfg.secondaryMode = 1;
        ZetH264EncSLyrCfg slyr;
        ZetH264EncSLyrCfgConstructDefault(&slyr);
        slyr.qLyr[0].entropyCodingMode = 1;
        slyr.transform8x8Mode = 1;
        // Doubles QCIF once per layer: n = 1 gives 352x288, or 22x18 macroblocks, and n = 2 gives
        // 704x576, or 44x36.
        slyr.layerWidth = 176u << n;
        slyr.layerHeight = 144u << n;
        // The layer record asks for the 8x8 transform in both passes, but the shape has it only
        // for n = 2. The PPS flag must follow the shape.
        const ZetH264EncCodedLayerShape shape{n, 3, 0, n == 2 ? 1u : 0u, 11u << n, 9u << n, 30};
        ZetH264EncLayerParameterSets sets;
        ASSERT_EQ(ZetH264EncLayerParameterSetsInit(&sets, &cfg, &slyr, &shape), 0u);
        EXPECT_EQ(sets.sps.profile_idc, 83);
        const Bytes unit = Unit([&](ZetBitstream *s) { return ZetH264WriteSpsNalUnit(s, &sets.sps, 0); });
        const std::vector<NalUnit> units = SplitStream(unit);
        ASSERT_EQ(units.size(), 1u);
        // The same write function is used as for base layers. With profile 83 it must choose the
        // subset SPS unit type.
        EXPECT_EQ(units[0].type, ZET_H264_NAL_SUBSET_SPS);
        ZetBitstream s;
        ZetBitstreamConstruct(&s, units[0].rbsp.data(), (uint32_t)units[0].rbsp.size(), ZET_FALSE);
        ZetH264Sps *parsed = nullptr;
        // The parser returns a count of bits, so eight times the payload size means that it
        // consumed the unit to its very end.
        EXPECT_EQ(ZetGetSpsRbspToTheList(&s, list.data(), &parsed, 1, allocator), (int32_t)(8 * units[0].rbsp.size()));
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(parsed->seq_parameter_set_id, n);
        EXPECT_EQ(parsed->profile_idc, 83);
        EXPECT_EQ(parsed->pic_width_in_mbs_minus1, (11u << n) - 1);
        EXPECT_EQ(parsed->level_idc, n == 1 ? 22 : 40); // 396 macroblocks with CABAC, then 1584
        EXPECT_EQ(parsed->inter_layer_deblocking_filter_control_present_flag, 1);
        // Ids 2n and 2n + 1; the top layer keeps constrained intra off in both.
        ASSERT_EQ(sets.ppsCount, 2u);
        EXPECT_EQ(sets.pps[0].pic_parameter_set_id, 2 * n);
        EXPECT_EQ(sets.pps[1].pic_parameter_set_id, 2 * n + 1);
        EXPECT_EQ(sets.pps[0].constrained_intra_pred_flag, 0);
        EXPECT_EQ(sets.pps[1].constrained_intra_pred_flag, n == 2 ? 0 : 1);
        EXPECT_EQ(sets.pps[1].transform_8x8_mode_flag, n == 2 ? 1 : 0);
    }
    // The parsed sets stay in the list across both passes, so their VUI extensions are released
    // here, after the last read and while the allocator still exists.
    for (ZetH264Sps &sps : list)
        ZetH264SvcVuiExtDestruct(&sps.svc_vui_ext);
    ZetH264EncCfg cfg;
    ZetH264EncCfgConstructDefault(&cfg);
    ZetH264EncSLyrCfg slyr;
    ZetH264EncSLyrCfgConstructDefault(&slyr);
    // Brackets the size limit: 250x161 is 40250 macroblocks and is refused with 13, while 250x160
    // is 40000 and is accepted.
    const ZetH264EncCodedLayerShape huge{0, 1, 0, 0, 250, 161, 30};
    ZetH264EncLayerParameterSets sets;
    EXPECT_EQ(ZetH264EncLayerParameterSetsInit(&sets, &cfg, &slyr, &huge), 13u);
    const ZetH264EncCodedLayerShape largest{0, 1, 0, 0, 250, 160, 30};
    EXPECT_EQ(ZetH264EncLayerParameterSetsInit(&sets, &cfg, &slyr, &largest), 0u);
}
