// Parameter sets: every SPS and PPS of streams from two independent encoders
// is compared field by field with ffmpeg's trace of the same stream; the
// engine's own SPS is read back by the same trace; refusals are checked with
// their log lines.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "h264/ZetH264DecoderMemory.h"
#include "h264/ZetH264ParameterSets.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "ZetH264Fixtures.h"

namespace {

using namespace zet_h264_test;

// Flattens an HRD into name and value pairs so two records, or a record and a trace, compare as
// maps. The prefix keeps the NAL and VCL copies apart: both hold the same field names, and merge
// leaves a key that is already there untouched, so without it the second HRD would drop out of the
// comparison unnoticed.
Fields HrdFields(const ZetH264Hrd &h, const std::string &prefix) {
    Fields f = {
        {prefix + "cpb_cnt_minus1", h.cpb_cnt_minus1},
        {prefix + "bit_rate_scale", h.bit_rate_scale},
        {prefix + "cpb_size_scale", h.cpb_size_scale},
        {prefix + "initial_cpb_removal_delay_length_minus1", h.initial_cpb_removal_delay_length_minus1},
        {prefix + "cpb_removal_delay_length_minus1", h.cpb_removal_delay_length_minus1},
        {prefix + "dpb_output_delay_length_minus1", h.dpb_output_delay_length_minus1},
        {prefix + "time_offset_length", h.time_offset_length},
    };
    // The count is stored minus one, so the bound is inclusive: cpb_cnt_minus1 2 yields [0], [1]
    // and [2]. The second condition holds the index below ZET_H264_MAX_HRD_SCHEDULES whatever
    // count the record carries.
    for (int i = 0; i <= h.cpb_cnt_minus1 && i < ZET_H264_MAX_HRD_SCHEDULES; ++i) {
        const std::string n = "[" + std::to_string(i) + "]";
        f[prefix + "bit_rate_value_minus1" + n] = h.bit_rate_value_minus1[i];
        f[prefix + "cpb_size_value_minus1" + n] = h.cpb_size_value_minus1[i];
        f[prefix + "cbr_flag" + n] = h.cbr_flag[i];
    }
    return f;
}

// The keys are what ties a record to the trace, so they follow the trace's spelling even where the
// member differs: gaps_in_frame_num_allowed_flag reads gaps_in_frame_num_value_allowed_flag.
// Renaming a key breaks the match with the trace, though two records would still compare equal.
// vui_parameters_present_flag and the constraint flags are left out, and tests that care about
// them check them separately.
Fields SpsFields(const ZetH264Sps &s) {
    const ZetH264Vui &v = s.vui;
    Fields f = {
        {"profile_idc", s.profile_idc},
        {"level_idc", s.level_idc},
        {"seq_parameter_set_id", s.seq_parameter_set_id},
        {"seq_scaling_matrix_present_flag", s.seq_scaling_matrix_present_flag},
        {"log2_max_frame_num_minus4", s.log2_max_frame_num_minus4},
        {"pic_order_cnt_type", s.pic_order_cnt_type},
        {"log2_max_pic_order_cnt_lsb_minus4", s.log2_max_pic_order_cnt_lsb_minus4},
        {"delta_pic_order_always_zero_flag", s.delta_pic_order_always_zero_flag},
        {"offset_for_non_ref_pic", s.offset_for_non_ref_pic},
        {"offset_for_top_to_bottom_field", s.offset_for_top_to_bottom_field},
        {"num_ref_frames_in_pic_order_cnt_cycle", s.num_ref_frames_in_pic_order_cnt_cycle},
        {"max_num_ref_frames", s.max_num_ref_frames},
        {"gaps_in_frame_num_allowed_flag", s.gaps_in_frame_num_value_allowed_flag},
        {"pic_width_in_mbs_minus1", s.pic_width_in_mbs_minus1},
        {"pic_height_in_map_units_minus1", s.pic_height_in_map_units_minus1},
        {"direct_8x8_inference_flag", s.direct_8x8_inference_flag},
        {"frame_cropping_flag", s.frame_cropping_flag},
        {"frame_crop_left_offset", s.frame_crop_left_offset},
        {"frame_crop_right_offset", s.frame_crop_right_offset},
        {"frame_crop_top_offset", s.frame_crop_top_offset},
        {"frame_crop_bottom_offset", s.frame_crop_bottom_offset},
        {"aspect_ratio_info_present_flag", v.aspect_ratio_info_present_flag},
        {"aspect_ratio_idc", v.aspect_ratio_idc},
        {"sar_width", v.sar_width},
        {"sar_height", v.sar_height},
        {"overscan_info_present_flag", v.overscan_info_present_flag},
        {"overscan_appropriate_flag", v.overscan_appropriate_flag},
        {"video_signal_type_present_flag", v.video_signal_type_present_flag},
        {"video_format", v.video_format},
        {"video_full_range_flag", v.video_full_range_flag},
        {"colour_description_present_flag", v.colour_description_present_flag},
        {"colour_primaries", v.colour_primaries},
        {"transfer_characteristics", v.transfer_characteristics},
        {"matrix_coefficients", v.matrix_coefficients},
        {"chroma_loc_info_present_flag", v.chroma_loc_info_present_flag},
        {"chroma_sample_loc_type_top_field", v.chroma_sample_loc_type_top_field},
        {"chroma_sample_loc_type_bottom_field", v.chroma_sample_loc_type_bottom_field},
        {"timing_info_present_flag", v.timing_info_present_flag},
        {"num_units_in_tick", v.num_units_in_tick},
        {"time_scale", v.time_scale},
        {"fixed_frame_rate_flag", v.fixed_frame_rate_flag},
        {"nal_hrd_parameters_present_flag", v.nal_hrd_parameters_present_flag},
        {"vcl_hrd_parameters_present_flag", v.vcl_hrd_parameters_present_flag},
        {"low_delay_hrd_flag", v.low_delay_hrd_flag},
        {"pic_struct_present_flag", v.pic_struct_present_flag},
        {"bitstream_restriction_flag", v.bitstream_restriction_flag},
        {"motion_vectors_over_pic_boundaries_flag", v.motion_vectors_over_pic_boundaries_flag},
        {"max_bytes_per_pic_denom", v.max_bytes_per_pic_denom},
        {"max_bits_per_mb_denom", v.max_bits_per_mb_denom},
        {"log2_max_mv_length_horizontal", v.log2_max_mv_length_horizontal},
        {"log2_max_mv_length_vertical", v.log2_max_mv_length_vertical},
        {"max_num_reorder_frames", v.max_num_reorder_frames},
        {"max_dec_frame_buffering", v.max_dec_frame_buffering},
    };
    // One key per entry of the picture order count cycle, so a cycle length of 0 adds none.
    for (int i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle; ++i)
        f["offset_for_ref_frame[" + std::to_string(i) + "]"] = s.offset_for_ref_frame[i];
    // An HRD joins the map only when its flag says it was sent, so whatever an absent one holds
    // cannot make two sets differ.
    if (v.nal_hrd_parameters_present_flag)
        f.merge(HrdFields(v.nal_hrd, "nal_hrd."));
    if (v.vcl_hrd_parameters_present_flag)
        f.merge(HrdFields(v.vcl_hrd, "vcl_hrd."));
    return f;
}

// The PPS counterpart of SpsFields. second_chroma_qp_index_offset is listed even for a PPS that
// did not send it, which is why the trace comparison supplies a fallback value for that key.
Fields PpsFields(const ZetH264Pps &p) {
    return {
        {"pic_parameter_set_id", p.pic_parameter_set_id},
        {"seq_parameter_set_id", p.seq_parameter_set_id},
        {"entropy_coding_mode_flag", p.entropy_coding_mode_flag},
        {"bottom_field_pic_order_in_frame_present_flag", p.bottom_field_pic_order_in_frame_present_flag},
        {"num_slice_groups_minus1", p.num_slice_groups_minus1},
        {"num_ref_idx_l0_default_active_minus1", p.num_ref_idx_l0_default_active_minus1},
        {"num_ref_idx_l1_default_active_minus1", p.num_ref_idx_l1_default_active_minus1},
        {"weighted_pred_flag", p.weighted_pred_flag},
        {"weighted_bipred_idc", p.weighted_bipred_idc},
        {"pic_init_qp_minus26", p.pic_init_qp_minus26},
        {"chroma_qp_index_offset", p.chroma_qp_index_offset},
        {"deblocking_filter_control_present_flag", p.deblocking_filter_control_present_flag},
        {"constrained_intra_pred_flag", p.constrained_intra_pred_flag},
        {"redundant_pic_cnt_present_flag", p.redundant_pic_cnt_present_flag},
        {"transform_8x8_mode_flag", p.transform_8x8_mode_flag},
        {"pic_scaling_matrix_present_flag", p.pic_scaling_matrix_present_flag},
        {"second_chroma_qp_index_offset", p.second_chroma_qp_index_offset},
    };
}

// Gives a reader placed at the first bit. It is built on the vector's own storage, so callers keep
// the bytes alive while they parse.
ZetBitstream Reader(const Bytes &bytes) {
    ZetBitstream s;
    ZetBitstreamConstruct(&s, bytes.data(), (uint32_t)bytes.size(), ZET_FALSE);
    return s;
}

// Parameter-set lists as the decoder holds them; SVC VUI entries freed at the end.
struct Lists {
    // Zeroed lists stand for a decoder that has received nothing. The destructor visits every SPS
    // entry, parsed or not, so each svc_vui_ext needs a defined state from the start.
    explicit Lists(ZetAllocator *a) : allocator(a) {
        memset(sps, 0, sizeof sps);
        memset(subset, 0, sizeof subset);
        memset(pps, 0, sizeof pps);
    }
    // Covers the ordinary and the subset list alike. Because it runs on every entry, a test that
    // fills a list with a byte pattern has to zero it again before the object goes out of scope.
    ~Lists() {
        for (ZetH264Sps *list : {sps, subset})
            for (int i = 0; i < ZET_H264_MAX_SPS; ++i)
                ZetH264SvcVuiExtDestruct(&list[i].svc_vui_ext);
    }
    // Picks the list and tells the parser which kind of set it is by the same flag, so the two
    // cannot disagree. The result has three forms in these tests: the bits consumed on success, 0
    // for a refused set, and -1 for an id outside the list, in which case chosen stays null.
    int32_t ParseSps(const Bytes &rbsp, uint8_t isSubset, ZetH264Sps **chosen) {
        ZetBitstream s = Reader(rbsp);
        return ZetGetSpsRbspToTheList(&s, isSubset ? subset : sps, chosen, isSubset, allocator);
    }
    // The result is unsigned, so a refusal shows as 0. No SPS list is passed in: a PPS parses on
    // its own, and one naming an SPS that has not arrived is still accepted, which lets the
    // picture set tests run with empty lists.
    uint32_t ParsePps(const Bytes &rbsp, ZetH264Pps **chosen) {
        ZetBitstream s = Reader(rbsp);
        return ZetGetPpsRbsp(&s, pps, chosen);
    }
    ZetAllocator *allocator;
    ZetH264Sps sps[ZET_H264_MAX_SPS];
    ZetH264Sps subset[ZET_H264_MAX_SPS];
    ZetH264Pps pps[ZET_H264_MAX_PPS];
};

std::string Fixture(const std::string &name) { return FixtureDir() + "/" + name; }

// For each fixture the units are parsed in stream order, and each parsed set is looked up in the
// trace by the id the parser just read. A wrongly parsed id therefore finds another unit or none,
// and fails as surely as a wrong field does.
TEST(H264ParameterSets, EverySetOfTheFixtureStreamsMatchesTheReferenceTrace) {
    ZetTestAllocator allocator;
    const struct {
        const char *name;
        int64_t spsFieldCheck; // one value read independently of the trace: level_idc or a crop
        const char *field;
    } fixtures[] = {
        {"x264_baseline", 66, "profile_idc"},
        {"x264_main", 77, "profile_idc"},
        {"x264_high8x8", 100, "profile_idc"},
        {"x264_crop", 6, "frame_crop_right_offset"},
        {"x264_vui", 1, "nal_hrd_parameters_present_flag"},
        {"openh264_svc", 66, "profile_idc"},
        {"openh264_ltr", 66, "profile_idc"},
        {"openh264_slices", 66, "profile_idc"},
        {"openh264_temporal", 66, "profile_idc"},
    };
    for (const auto &fixture : fixtures) {
        SCOPED_TRACE(fixture.name);
        const std::vector<TraceUnit> trace = ParseTrace(ReadText(Fixture(std::string(fixture.name) + ".trace")));
        const std::vector<NalUnit> units = SplitStream(ReadBytes(Fixture(std::string(fixture.name) + ".264")));
        // Fresh lists for each stream, so a set left by the previous fixture cannot stand in for
        // one that failed to parse.
        Lists lists(allocator);
        int spsCount = 0, ppsCount = 0;
        for (const NalUnit &unit : units) {
            if (unit.type == ZET_H264_NAL_SPS) {
                // Starts null so that the assertion after the parse proves the parser chose an
                // entry, before anything dereferences it.
                ZetH264Sps *sps = nullptr;
                // Each set takes its whole RBSP, trailing bits included.
                EXPECT_EQ(lists.ParseSps(unit.rbsp, 0, &sps), (int32_t)(8 * unit.rbsp.size()));
                ASSERT_NE(sps, nullptr);
                const TraceUnit *traced = FindTraced(trace, "Sequence Parameter Set", "seq_parameter_set_id",
                                                     sps->seq_parameter_set_id);
                ASSERT_NE(traced, nullptr);
                ExpectFieldsMatch(SpsFields(*sps), *traced, "SPS");
                // A number given here by hand rather than by the trace: x264_crop, for example,
                // must show 6 in frame_crop_right_offset. It fails if a fixture was made with
                // other settings than its name says, which the trace comparison alone would
                // accept.
                EXPECT_EQ(SpsFields(*sps)[fixture.field], fixture.spsFieldCheck);
                ++spsCount;
            } else if (unit.type == ZET_H264_NAL_PPS) {
                ZetH264Pps *pps = nullptr;
                // Eight times the byte count means that the parser went through the whole RBSP and
                // stopped neither early nor late.
                EXPECT_EQ(lists.ParsePps(unit.rbsp, &pps), 8 * unit.rbsp.size());
                ASSERT_NE(pps, nullptr);
                const TraceUnit *traced =
                    FindTraced(trace, "Picture Parameter Set", "pic_parameter_set_id", pps->pic_parameter_set_id);
                ASSERT_NE(traced, nullptr);
                // Absent, the second offset is the first (the standard's inference).
                ExpectFieldsMatch(PpsFields(*pps), *traced, "PPS",
                                  {{"second_chroma_qp_index_offset", traced->fields.at("chroma_qp_index_offset")}});
                ++ppsCount;
            }
        }
        // Without these counts a missing or empty fixture would run no comparison and still pass.
        EXPECT_GT(spsCount, 0);
        EXPECT_GT(ppsCount, 0);
    }
}

// The subset SPS is checked against the settings file stored beside the stream instead of the
// trace: the picture size is worked out from macroblocks and cropping and must equal the size
// listed for the profile 83 layer.
TEST(H264ParameterSets, SubsetSpsOfTheScalableStreamMatchesTheHarnessSettings) {
    ZetTestAllocator allocator;
    int layer = -1, profile = 0, width = 0, height = 0;
    const std::string settings = ReadText(Fixture("openh264_svc.264.settings"));
    std::istringstream in(settings);
    std::string line;
    // Stops at the first line that gives all four numbers with profile 83, leaving that layer's
    // size in width and height. Other lines overwrite the same variables, so after a search
    // without success profile holds some other value, or its initial 0, and the assertion below
    // ends the test.
    while (std::getline(in, line))
        if (sscanf(line.c_str(), "layer %d profile %d width %d height %d", &layer, &profile, &width, &height) == 4 &&
            profile == 83)
            break;
    ASSERT_EQ(profile, 83);
    Lists lists(allocator);
    int subsetCount = 0;
    for (const NalUnit &unit : SplitStream(ReadBytes(Fixture("openh264_svc.264")))) {
        // The stream carries other units as well, and only this type belongs in the subset list.
        if (unit.type != ZET_H264_NAL_SUBSET_SPS)
            continue;
        ZetH264Sps *sps = nullptr;
        EXPECT_EQ(lists.ParseSps(unit.rbsp, 1, &sps), (int32_t)(8 * unit.rbsp.size()));
        ASSERT_NE(sps, nullptr);
        EXPECT_EQ(sps->profile_idc, 83);
        // A macroblock is 16 luma samples wide, and a crop unit is 2 of them in a 4:2:0 frame-only
        // picture. With 12 macroblocks and a right offset of 6 this gives 192 - 12 = 180. The
        // height below works the same way.
        EXPECT_EQ(16 * (sps->pic_width_in_mbs_minus1 + 1) - 2 * (sps->frame_crop_left_offset + sps->frame_crop_right_offset),
                  width);
        EXPECT_EQ(16 * (sps->pic_height_in_map_units_minus1 + 1) -
                      2 * (sps->frame_crop_top_offset + sps->frame_crop_bottom_offset),
                  height);
        EXPECT_EQ(sps->extended_spatial_scalability_idc, 0);
        ++subsetCount;
    }
    EXPECT_GT(subsetCount, 0);
}

TEST(H264ParameterSets, EncoderSpsLevelsAndCropping) {
    // level_idc is ten times the level, so 13 is level 1.3. CIF shows what each input does: 30
    // frames a second give 13, 15 give 12, and levelFlag 1 turns the first into 22. The offsets
    // are the unused samples halved and rounded up: 180 in 12 macroblocks leaves 12, so 6; 1080 in
    // 68 rows leaves 8, so 4; 175 in 11 macroblocks leaves 1, so 1.
    const struct {
        uint16_t width, height, widthMbs, heightMbs;
        uint8_t levelFlag;
        uint32_t fps;
        uint8_t level, cropping;
        uint16_t right, bottom;
    } cases[] = {
        {1280, 720, 80, 45, 0, 30, 40, 0, 0, 0},   {1920, 1088, 120, 68, 0, 30, 50, 0, 0, 0},
        {352, 288, 22, 18, 0, 30, 13, 0, 0, 0},    {352, 288, 22, 18, 0, 15, 12, 0, 0, 0},
        {352, 288, 22, 18, 1, 30, 22, 0, 0, 0},    {176, 144, 11, 9, 0, 30, 12, 0, 0, 0},
        {640, 480, 40, 30, 0, 30, 30, 0, 0, 0},    {656, 480, 41, 30, 0, 30, 40, 0, 0, 0},
        {1920, 1080, 120, 68, 0, 30, 50, 1, 0, 4}, {180, 100, 12, 7, 0, 30, 12, 1, 6, 6},
        {175, 143, 11, 9, 0, 30, 12, 1, 1, 1},
    };
    for (const auto &c : cases) {
        ZetH264Sps sps;
        // The pattern makes a field that the init function forgets to write visible. On zeroed
        // memory the checks for 0 below, such as the left offset and the capacity, would pass even
        // if nothing had set them.
        memset(&sps, 0xA5, sizeof sps);
        ZetH264SpsInitForEncoder(&sps, 66, 3, c.levelFlag, c.width, c.height, c.widthMbs, c.heightMbs, 2, c.fps);
        EXPECT_EQ(sps.level_idc, c.level) << c.width << "x" << c.height;
        EXPECT_EQ(sps.frame_cropping_flag, c.cropping) << c.width << "x" << c.height;
        EXPECT_EQ(sps.frame_crop_right_offset, c.right);
        EXPECT_EQ(sps.frame_crop_bottom_offset, c.bottom);
        EXPECT_EQ(sps.frame_crop_left_offset, 0);
        EXPECT_EQ(sps.pic_order_cnt_type, 2);
        // The field is stored minus 4, so 4 means 8 bits, and frame_num wraps after 256 frames.
        EXPECT_EQ(sps.log2_max_frame_num_minus4, 4);
        // Capacity 0 says the record holds no SVC VUI entries, so it can go out of scope without
        // being destructed.
        EXPECT_EQ(sps.svc_vui_ext.capacity, 0);
    }
}

// Pictures the customary level does not hold take the first level of Table
// A-1 that does (values worked by hand from the table), and the decoder's
// level check accepts what is chosen; a side no level holds is refused.
TEST(H264ParameterSets, EncoderLevelHoldsSizeRateAndReferences) {
    // Each case is meant to be decided by one limit. The 120 x 10 picture has only 1200
    // macroblocks, but sqrt(8 x 1620) is about 113, less than its width of 120, so level 3 gives
    // way to 3.1 with sqrt(8 x 3600), about 169. With 7 references, level 2 holds 6 such frames,
    // so the choice moves on to 2.1, whose 4752 macroblocks hold 12. A level of 0 in the table
    // means refused.
    const struct {
        const char *what;
        uint16_t widthMbs, heightMbs;
        uint32_t fps;
        uint8_t references, level;
    } cases[] = {
        {"22600 macroblocks, past level 5's 22080", 200, 113, 30, 2, 51},
        {"1080p at 30 keeps 5", 120, 68, 30, 2, 50},
        {"1080p at 120: 979200 macroblocks a second", 120, 68, 120, 2, 51},
        {"CIF at 60: 23760 a second", 22, 18, 60, 2, 30},
        {"1200 macroblocks 120 wide: side above sqrt(8 x 1620)", 120, 10, 30, 2, 31},
        {"QCIF at 15 with 7 references: 2376 / 396 = 6 frames", 22, 18, 15, 7, 21},
        {"1201 x 1: no level has such a side", 1201, 1, 30, 2, 0},
    };
    for (const auto &c : cases) {
        ZetH264Sps sps;
        // The size in samples is exactly 16 times the macroblock count, so no cropping arises and
        // only size, rate and references steer the choice.
        const ZetBool held = ZetH264SpsInitForEncoder(&sps, 66, 0, 0, (uint16_t)(16 * c.widthMbs),
                                                      (uint16_t)(16 * c.heightMbs), c.widthMbs, c.heightMbs,
                                                      c.references, c.fps);
        EXPECT_EQ(sps.level_idc, c.level) << c.what;
        EXPECT_EQ(held, c.level != 0 ? ZET_TRUE : ZET_FALSE) << c.what;
        // A refused size leaves level_idc at 0, which names no level to check. For the rest, a
        // result of 0 from the check means accepted, so the encoder does not choose a level its
        // own decoder would turn down.
        if (c.level != 0) {
            EXPECT_EQ(ZetH264SpsCheckLevel(&sps), 0u) << c.what;
        }
    }
}

using RbspWriter = BufferWriter;

// The engine's writer is judged twice on the same bytes: by the reference trace, which shares no
// code with it, and by the engine's own parser. The parser alone would not do, since a misreading
// common to writer and parser would cancel out.
TEST(H264ParameterSets, EngineSpsReadsBackTheSameInTheReferenceTrace) {
    // The ids differ from layer to layer because the trace lookup goes by id; with a repeated id,
    // two records would be compared with one traced unit. A sample aspect ratio of 0 means that no
    // VUI is added.
    const struct {
        uint8_t profile, id;
        uint16_t width, height, widthMbs, heightMbs;
        uint8_t levelFlag, refs;
        uint16_t sarWidth, sarHeight;
    } layers[] = {
        {66, 0, 176, 144, 11, 9, 0, 1, 0, 0},
        {100, 1, 1920, 1080, 120, 68, 0, 4, 0, 0},
        {66, 2, 352, 288, 22, 18, 1, 2, 0, 0},
        {100, 3, 1280, 720, 80, 45, 0, 3, 16, 11},
        {66, 4, 640, 360, 40, 23, 0, 1, 4, 3},
    };
    RbspWriter stream(4096);
    // The records are kept after writing because both readings below compare against them field by
    // field.
    std::vector<ZetH264Sps> records(ZET_COUNTOF(layers));
    for (size_t i = 0; i < ZET_COUNTOF(layers); ++i) {
        const auto &l = layers[i];
        ZetH264Sps &sps = records[i];
        ZetH264SpsInitForEncoder(&sps, l.profile, l.id, l.levelFlag, l.width, l.height, l.widthMbs, l.heightMbs,
                                 l.refs, 30);
        // The init function takes no aspect ratio, so the VUI is switched on afterwards. Both
        // presence flags are needed: without either one the ratio would not be sent.
        if (l.sarWidth != 0) {
            sps.vui_parameters_present_flag = 1;
            sps.vui.aspect_ratio_info_present_flag = 1;
            sps.vui.aspect_ratio_idc = 255; // Extended_SAR
            sps.vui.sar_width = l.sarWidth;
            sps.vui.sar_height = l.sarHeight;
        }
        ZetH264WriteSpsNalUnit(&stream.s, &sps, 1);
    }
    const std::string path = FixtureDir() + "/engine_sps.264";
    {
        const Bytes written = stream.Written();
        // The file stream is a temporary that closes at the end of this statement, so the whole
        // stream is on disk before the trace reads it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(written.data()),
                                                    (std::streamsize)written.size());
    }
    const std::vector<TraceUnit> trace = TraceFile(path);
    for (const ZetH264Sps &sps : records) {
        SCOPED_TRACE(std::to_string(sps.seq_parameter_set_id));
        const TraceUnit *traced =
            FindTraced(trace, "Sequence Parameter Set", "seq_parameter_set_id", sps.seq_parameter_set_id);
        ASSERT_NE(traced, nullptr);
        ExpectFieldsMatch(SpsFields(sps), *traced, "engine SPS");
        // These are checked one by one because SpsFields leaves them out. For profile 66 the
        // engine is expected to set constraint_set1_flag, and for profile 100 to leave it clear.
        EXPECT_EQ(traced->fields.at("vui_parameters_present_flag"), sps.vui_parameters_present_flag);
        EXPECT_EQ(traced->fields.at("constraint_set1_flag"), sps.profile_idc == 66 ? 1 : 0);
        EXPECT_EQ(traced->fields.at("frame_mbs_only_flag"), 1);
        // A profile 66 set does not send chroma_format_idc, so looking it up there would throw;
        // the check is kept to the profile that does.
        if (sps.profile_idc == 100) {
            EXPECT_EQ(traced->fields.at("chroma_format_idc"), 1);
        }
    }
    // The same units read back by the engine's own parser.
    ZetTestAllocator allocator;
    Lists lists(allocator);
    size_t i = 0;
    for (const NalUnit &unit : SplitStream(stream.Written())) {
        ZetH264Sps *parsed = nullptr;
        // Units come back in the order they were written, so i pairs each with its record without
        // a lookup by id. The count after the loop shows that none was lost.
        EXPECT_GT(lists.ParseSps(unit.rbsp, 0, &parsed), 0);
        ASSERT_NE(parsed, nullptr);
        EXPECT_EQ(SpsFields(*parsed), SpsFields(records[i++]));
    }
    EXPECT_EQ(i, ZET_COUNTOF(layers));
}

// The first SPS RBSP of a fixture stream.
Bytes FirstSps(const std::string &name) {
    for (const NalUnit &unit : SplitStream(ReadBytes(Fixture(name + ".264"))))
        if (unit.type == ZET_H264_NAL_SPS)
            return unit.rbsp;
    // Marks the test as failed but lets it go on. The empty RBSP returned next gives the caller
    // something to pass on instead of a crash.
    ADD_FAILURE() << "no SPS in " << name;
    return {};
}

// An SPS RBSP from the engine's writer after a change to the record.
Bytes WrittenSps(uint8_t profile, const std::function<void(ZetH264Sps &)> &change) {
    // The change is made between init and writing, so each refusal case starts from a valid 176 x
    // 144 set and differs only in the fields its lambda touches. The writer does not reject the
    // bad values used here, so it can produce the sets that the parser has to refuse.
    ZetH264Sps sps;
    ZetH264SpsInitForEncoder(&sps, profile, 0, 0, 176, 144, 11, 9, 1, 30);
    change(sps);
    RbspWriter w;
    ZetH264WriteSpsRbsp(&w.s, &sps);
    return w.Written();
}

// Maps a signed value to the unsigned Exp-Golomb code number: positive v becomes 2v - 1, the
// others -2v. So 0, 1, -1, 2 become 0, 1, 2, 3, and a QP offset of -27 becomes 54.
void PutSe(ZetBitstream *s, int32_t v) { ZetH264BitWriterPutUe32(s, v > 0 ? 2u * (uint32_t)v - 1 : 2u * (uint32_t)-v); }

// A subset SPS (176x144, profile 83) with extended_spatial_scalability_idc 1.
Bytes ScalableSps(int32_t left, int32_t right, uint8_t refPhaseY) {
    // The fields are put down by hand in the order of the syntax, so inserting or dropping one
    // shifts the meaning of everything after it. The three parameters are the values the parser
    // judges: a left offset other than 0, or a reference phase other than this layer's, makes it
    // refuse the set.
    RbspWriter w;
    ZetBitstream &s = w.s;
    ZetH264BitWriterPutBits(&s, 83, 8);
    ZetH264BitWriterPutBits(&s, 0x80, 8);
    ZetH264BitWriterPutBits(&s, 30, 8);
    ZetH264BitWriterPutUe32(&s, 1); // id
    for (uint32_t v : {1u, 0u, 0u})
        ZetH264BitWriterPutUe32(&s, v); // chroma 4:2:0, 8-bit
    ZetH264BitWriterPutBits(&s, 0, 2);  // no bypass, no scaling matrix
    for (uint32_t v : {4u, 2u, 1u})
        ZetH264BitWriterPutUe32(&s, v); // log2_max_frame_num_minus4, poc type 2, one reference
    ZetH264BitWriterPutBits(&s, 0, 1);
    // Width and height are stored minus one: 10 and 8 stand for 11 x 9 macroblocks, which is 176 x
    // 144.
    ZetH264BitWriterPutUe32(&s, 10);
    ZetH264BitWriterPutUe32(&s, 8);
    ZetH264BitWriterPutBits(&s, 0xC, 4); // frames only, direct 8x8, no crop, no VUI
    ZetH264BitWriterPutBits(&s, 1, 1);   // inter_layer_deblocking_filter_control_present_flag
    ZetH264BitWriterPutBits(&s, 1, 2);   // extended_spatial_scalability_idc
    ZetH264BitWriterPutBits(&s, 1, 1);   // chroma_phase_x_plus1_flag
    ZetH264BitWriterPutBits(&s, 1, 2);   // chroma_phase_y_plus1
    ZetH264BitWriterPutBits(&s, 1, 1);   // seq_ref_layer_chroma_phase_x_plus1_flag
    // The layer's own vertical phase was written as 1 above, so refPhaseY 1 agrees with it and 2
    // is the mismatch that one of the refusal cases needs.
    ZetH264BitWriterPutBits(&s, refPhaseY, 2);
    // The order is left, top, right, bottom, each signed. Top and bottom stay 0 so that a refusal
    // can only come from left.
    for (int32_t v : {left, 0, right, 0})
        PutSe(&s, v);
    ZetH264BitWriterPutBits(&s, 0, 4); // tcoeff, slice header restriction, SVC VUI, extension 2
    return w.Finish();
}

// Each bad set must return 0, still report the entry it was meant for, and log exactly one line.
// An id that is too large is treated separately below, since there is no entry to report for it.
TEST(H264ParameterSets, RefusedSequenceSetsAreLoggedWithTheirReason) {
    ZetLogCapture capture;
    ZetTestAllocator allocator;
    Bytes profile86 = WrittenSps(83, [](ZetH264Sps &) {});
    // profile_idc is the first byte of the RBSP, so patching that byte changes the profile and
    // leaves the other fields as written.
    profile86[0] = 86;
    const struct {
        const char *what;
        Bytes rbsp;
        uint8_t subset;
        const char *log;
    } cases[] = {
        {"x264 --interlaced", FirstSps("x264_interlaced"), 0, "Field coding is not supported"},
        {"scaling matrix", WrittenSps(100, [](ZetH264Sps &s) { s.seq_scaling_matrix_present_flag = 1; }), 0,
         "Scaling matix not supported"},
        {"x264 4:2:2", FirstSps("x264_422"), 0, "Unsupported chroma format"},
        {"x264 10-bit", FirstSps("x264_10bit"), 0, "Unsupported luma bit depth"},
        {"log2_max_frame_num 13", WrittenSps(66, [](ZetH264Sps &s) { s.log2_max_frame_num_minus4 = 13; }), 0,
         "Maximum frame num is too large"},
        {"17 references", WrittenSps(100, [](ZetH264Sps &s) { s.max_num_ref_frames = 17; }), 0,
         "General error: max_num_ref_frames 17"},
        {"crop of the whole width", WrittenSps(66, [](ZetH264Sps &s) {
             // Crop offsets count 2 samples each: 40 + 48 = 88 units are 176 samples, the whole
             // width, so no picture would be left.
             s.frame_cropping_flag = 1;
             s.frame_crop_left_offset = 40;
             s.frame_crop_right_offset = 48;
         }), 0, "General error: frame_crop_left_offset + frame_crop_right_offset 88"},
        {"crop of the whole height", WrittenSps(66, [](ZetH264Sps &s) {
             // 72 units of 2 rows are the 144 rows of the picture.
             s.frame_cropping_flag = 1;
             s.frame_crop_bottom_offset = 72;
         }), 0, "General error: frame_crop_top_offset + frame_crop_bottom_offset 72"},
        {"pic_order_cnt_type 3", WrittenSps(66, [](ZetH264Sps &s) { s.pic_order_cnt_type = 3; }), 0,
         "General error: pic_order_cnt_type 3"},
        {"subset profile 86", profile86, 1, "Unsupported profile"},
        {"subset flag on a profile 66 set", WrittenSps(66, [](ZetH264Sps &) {}), 1, "Unsupported profile"},
        {"scaled reference layer left offset 2", ScalableSps(2, 8, 1), 1, "Unsupported extended_spatial_scalability"},
        {"reference layer chroma phase differs", ScalableSps(0, 8, 2), 1, "Unsupported extended_spatial_scalability"},
        {"cut before its stop bit", [] {
             // 64 bits of fields, so the stop bit has a byte of its own.
             Bytes b = WrittenSps(100, [](ZetH264Sps &s) { s.seq_parameter_set_id = 1; });
             // Id 1 takes three bits where id 0 takes one, which brings the fields from 62 bits to
             // 64. The stop bit then starts a ninth byte, and removing that byte leaves 8 complete
             // bytes of fields, the length the expected message names.
             b.pop_back();
             return b;
         }(), 0, "General error: length 8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        capture.clear();
        Lists lists(allocator);
        ZetH264Sps *chosen = nullptr;
        EXPECT_EQ(lists.ParseSps(c.rbsp, c.subset, &chosen), 0);
        // A refusal still hands back the entry, because the id was valid. A caller must therefore
        // go by the return value and not by chosen being set.
        EXPECT_NE(chosen, nullptr);
        const std::vector<ZetLogCapture::Entry> entries = capture.entries();
        // Asserted rather than expected, since the checks that follow index the first entry. It
        // also fails if one fault is reported twice.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].message, c.log);
        EXPECT_EQ(entries[0].level, ZET_LOG_LEVEL_DEBUG);
        EXPECT_EQ(entries[0].category, "ZetH264Decoder");
        EXPECT_EQ(entries[0].file, "ZetH264DecSyntax");
        EXPECT_EQ(entries[0].function, "ZetGetSpsRbspToTheList");
    }

    // An id of 32 touches no entry of the list.
    capture.clear();
    Lists lists(allocator);
    // A pattern no parse would leave behind, so a write to any of the entries shows up. On zeroed
    // memory a stray write of 0 would go unseen.
    memset(lists.sps, 0x5A, sizeof lists.sps);
    const Bytes before(reinterpret_cast<const uint8_t *>(lists.sps), reinterpret_cast<const uint8_t *>(lists.sps + ZET_H264_MAX_SPS));
    ZetH264Sps *chosen = nullptr;
    // One past the last valid id. The different return value tells this case from a set that was
    // refused after its entry had been found.
    EXPECT_EQ(lists.ParseSps(WrittenSps(66, [](ZetH264Sps &s) { s.seq_parameter_set_id = 32; }), 0, &chosen), -1);
    EXPECT_EQ(chosen, nullptr);
    EXPECT_EQ(memcmp(lists.sps, before.data(), before.size()), 0);
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_DEBUG, "Invalid SPS ID"), 1u);
    // The destructor of lists goes through every svc_vui_ext, and the pattern bytes would be taken
    // for real entries.
    memset(lists.sps, 0, sizeof lists.sps);

    // A right offset of the scaled reference layer is fine.
    ZetH264Sps *scalable = nullptr;
    // The accepted counterpart of the two refusals above: left offset 0 and equal phases, with
    // only the right offset differing from 0. It shows that those cases fail for their stated
    // reason and not because the set built by hand is malformed.
    EXPECT_EQ(lists.ParseSps(ScalableSps(0, 8, 1), 1, &scalable), (int32_t)(8 * ScalableSps(0, 8, 1).size()));
    ASSERT_NE(scalable, nullptr);
    EXPECT_EQ(scalable->seq_scaled_ref_layer_right_offset, 8);
    EXPECT_EQ(scalable->seq_scaled_ref_layer_left_offset, 0);
    EXPECT_EQ(scalable->extended_spatial_scalability_idc, 1);
}

// The defaults describe a PPS the parser accepts, so a case names just the fields it changes. The
// cases use designated initialisers, which have to follow the order of declaration here.
struct PpsShape {
    uint32_t spsId = 0, sliceGroups = 0, refIdxL0 = 0;
    int32_t qp = 0, chromaOffset = 0;
    // Decides whether the optional fields at the end are written at all. A parser learns of them
    // only from there being data left before the stop bit, so a PPS with a tail of zeros is not
    // the same as one without.
    bool tail = false;
    uint8_t transform8x8 = 0, scalingMatrix = 0;
    int32_t secondChromaOffset = 0;
};

Bytes BuildPps(const PpsShape &p) {
    RbspWriter w;
    ZetBitstream &s = w.s;
    ZetH264BitWriterPutUe32(&s, 7); // pic_parameter_set_id
    ZetH264BitWriterPutUe32(&s, p.spsId);
    // Two single flags, entropy coding mode and bottom field picture order, both off. The three
    // bits further down are the weighted prediction flag and the two-bit bipred mode.
    ZetH264BitWriterPutBits(&s, 0, 2);
    // For a count above 0 the syntax would continue with the slice group map. It is not written
    // here, since the parser is expected to refuse the PPS on the count.
    ZetH264BitWriterPutUe32(&s, p.sliceGroups);
    ZetH264BitWriterPutUe32(&s, p.refIdxL0);
    ZetH264BitWriterPutUe32(&s, 0);
    ZetH264BitWriterPutBits(&s, 0, 3);
    PutSe(&s, p.qp);
    PutSe(&s, 0);
    PutSe(&s, p.chromaOffset);
    ZetH264BitWriterPutBits(&s, 0x4, 3); // deblocking control only
    if (p.tail) {
        ZetH264BitWriterPutBits(&s, p.transform8x8, 1);
        ZetH264BitWriterPutBits(&s, p.scalingMatrix, 1);
        // With the scaling matrix flag set, the PPS ends after it: the parser is expected to
        // refuse at the flag, so neither the lists nor the second offset is needed.
        if (!p.scalingMatrix)
            PutSe(&s, p.secondChromaOffset);
    }
    return w.Finish();
}

TEST(H264ParameterSets, PictureSetsAreRangeCheckedAndRefused) {
    ZetLogCapture capture;
    ZetTestAllocator allocator;
    const struct {
        const char *what;
        PpsShape shape;
        // The two chroma offsets are treated differently. The first is pulled into range, 14
        // becoming 12 and -13 becoming -12, and the second follows the clamped value when absent.
        // A second offset of 13 that was actually sent refuses the PPS.
        bool accepted;
        const char *log; // null: no log line
        int8_t chroma, secondChroma;
        uint8_t transform8x8;
    } cases[] = {
        {"plain", {}, true, nullptr, 0, 0, 0},
        {"chroma offset 14 is clamped", {.chromaOffset = 14}, true, nullptr, 12, 12, 0},
        {"chroma offset -13 is clamped", {.chromaOffset = -13}, true, nullptr, -12, -12, 0},
        {"transform 8x8 and a second offset", {.chromaOffset = 2, .tail = true, .transform8x8 = 1, .secondChromaOffset = -3},
         true, nullptr, 2, -3, 1},
        {"qp -26 and 25 are the limits", {.qp = -26}, true, nullptr, 0, 0, 0},
        {"two slice groups", {.sliceGroups = 1}, false, "Unsupported number of slice groups", 0, 0, 0},
        {"SPS id 32", {.spsId = 32}, false, "Invalid SPS ID", 0, 0, 0},
        {"16 default references", {.refIdxL0 = 16}, false, "Unsupported num_ref_idx_l0_default_active_minus1 16", 0, 0, 0},
        {"qp -27", {.qp = -27}, false, "Invalid pic_init_qp_minus26 -27", 0, 0, 0},
        {"qp 26", {.qp = 26}, false, "Invalid pic_init_qp_minus26 26", 0, 0, 0},
        {"second offset 13", {.tail = true, .secondChromaOffset = 13}, false, "Invalid second_chroma_qp_index_offset 13", 0, 0, 0},
        {"scaling matrix", {.tail = true, .scalingMatrix = 1}, false, nullptr, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        capture.clear();
        Lists lists(allocator);
        const Bytes rbsp = BuildPps(c.shape);
        ZetH264Pps *pps = nullptr;
        const uint32_t bits = lists.ParsePps(rbsp, &pps);
        // The PPS id is the index into the list, and BuildPps writes 7. The entry is reported for
        // refused sets too, so the pointer says nothing about success.
        ASSERT_EQ(pps, &lists.pps[7]);
        EXPECT_EQ(bits, c.accepted ? 8 * rbsp.size() : 0u);
        if (c.accepted) {
            EXPECT_EQ(pps->chroma_qp_index_offset, c.chroma);
            EXPECT_EQ(pps->second_chroma_qp_index_offset, c.secondChroma);
            EXPECT_EQ(pps->transform_8x8_mode_flag, c.transform8x8);
            EXPECT_EQ(pps->pic_init_qp_minus26, c.shape.qp);
            EXPECT_EQ(pps->deblocking_filter_control_present_flag, 1);
        }
        const std::vector<ZetLogCapture::Entry> entries = capture.entries();
        // No log line does not mean accepted: the scaling matrix case is refused in silence, and
        // only the bit count above tells it from a good PPS.
        if (c.log == nullptr) {
            EXPECT_TRUE(entries.empty());
        } else {
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].message, c.log);
            EXPECT_EQ(entries[0].function, "ZetGetPpsRbsp");
        }
    }

    // x264 --cqm jvt sends its matrices in the PPS: refused without a log line.
    capture.clear();
    Lists lists(allocator);
    int refused = 0;
    // Only the picture sets are parsed. The sequence sets are passed over, which works because the
    // PPS parser does not ask for them.
    for (const NalUnit &unit : SplitStream(ReadBytes(Fixture("x264_cqm.264")))) {
        ZetH264Pps *pps = nullptr;
        if (unit.type == ZET_H264_NAL_PPS) {
            EXPECT_EQ(lists.ParsePps(unit.rbsp, &pps), 0u);
            ++refused;
        }
    }
    // Proves that the fixture held at least one PPS; otherwise the check for an empty log would
    // pass without having tested anything.
    EXPECT_GT(refused, 0);
    EXPECT_TRUE(capture.entries().empty());
}

// Builds an HRD that strains the coding. The seed makes two HRDs in one record differ, so a parser
// that mixed up NAL and VCL would be caught. schedules has to be at least 1, because it is stored
// minus one.
ZetH264Hrd SampleHrd(uint8_t schedules, uint32_t seed) {
    ZetH264Hrd h;
    // Gives the entries beyond the schedules in use their default values, which matters because
    // records are later compared or copied as a whole.
    ZetH264HrdConstructDefault(&h);
    h.cpb_cnt_minus1 = (uint8_t)(schedules - 1);
    h.bit_rate_scale = 3;
    h.cpb_size_scale = 9;
    for (int i = 0; i < schedules; ++i) {
        h.bit_rate_value_minus1[i] = seed * 1000u + (uint32_t)i * 77u;
        // Close to the largest value an unsigned Exp-Golomb code holds in 32 bits: 0xFFFFFFFE
        // takes 31 zeros and 32 further bits, 63 in all, so a writer or reader that handles only
        // shorter codes fails here.
        h.cpb_size_value_minus1[i] = 0xFFFFFFFEu - (uint32_t)i;
        h.cbr_flag[i] = (uint8_t)(i & 1);
    }
    h.initial_cpb_removal_delay_length_minus1 = 23;
    h.cpb_removal_delay_length_minus1 = 31;
    h.dpb_output_delay_length_minus1 = 5;
    h.time_offset_length = 24;
    return h;
}

// Unlike SpsFields, this lists both HRDs whatever the presence flags say. An entry compared
// through it therefore needs its absent HRDs in the default state.
Fields EntryFields(const ZetH264SvcVuiExtEntry &e) {
    Fields f = {
        {"dependency_id", e.vui_ext_dependency_id},
        {"quality_id", e.vui_ext_quality_id},
        {"temporal_id", e.vui_ext_temporal_id},
        {"timing_info_present_flag", e.vui_ext_timing_info_present_flag},
        {"num_units_in_tick", e.vui_ext_num_units_in_tick},
        {"time_scale", e.vui_ext_time_scale},
        {"fixed_frame_rate_flag", e.vui_ext_fixed_frame_rate_flag},
        {"nal_hrd_parameters_present_flag", e.vui_ext_nal_hrd_parameters_present_flag},
        {"vcl_hrd_parameters_present_flag", e.vui_ext_vcl_hrd_parameters_present_flag},
        {"low_delay_hrd_flag", e.vui_ext_low_delay_hrd_flag},
        {"pic_struct_present_flag", e.vui_ext_pic_struct_present_flag},
    };
    f.merge(HrdFields(e.nal_hrd, "nal_hrd."));
    f.merge(HrdFields(e.vcl_hrd, "vcl_hrd."));
    return f;
}

// Writes structures with nearly every optional part switched on and reads them back, first a whole
// SPS with VUI and two HRDs, then the SVC VUI extension on its own, followed by the limits of the
// extension's list.
TEST(H264ParameterSets, VuiHrdAndSvcVuiExtensionRoundTrip) {
    ZetTestAllocator allocator;
    ZetH264Sps sps;
    ZetH264SpsInitForEncoder(&sps, 83, 5, 0, 352, 288, 22, 18, 4, 30);
    ZetH264Vui &v = sps.vui;
    sps.vui_parameters_present_flag = 1;
    // The values go to the members in declaration order, so reordering ZetH264Vui changes what
    // they mean. The aspect ratio code 255 is what makes 16:11 travel as explicit numbers, 1001
    // and 60000 are a tick and time scale, and the HRDs have 3 and 32 schedules, the latter being
    // the most the parser takes.
    v = {1, 255, 16, 11, 1, 1, 1, 5, 1, 1, 9, 16, 9, 1, 2, 3, 1, 1001, 60000, 1, 1, 1, 1, 1, 1, 1, 2, 1, 15, 14, 3, 4,
         SampleHrd(3, 7), SampleHrd(32, 9)};
    sps.slice_header_restriction_flag = 1;
    sps.seq_tcoeff_level_prediction_flag = 0;

    Bytes bytes(2048);
    ZetBitstream w;
    ZetBitstreamConstruct(&w, bytes.data(), (uint32_t)bytes.size(), ZET_FALSE);
    ZetBitstreamDestruct(&w);
    const uint32_t written = ZetH264WriteSpsRbsp(&w, &sps);
    // Trims the buffer to what was written, since the parser takes the end of the data from the
    // size. Left at 2048 bytes, the zeros behind the stop bit would count as part of the set.
    bytes.resize(w.byteIndex);
    EXPECT_EQ(written, 8 * bytes.size());

    // The subset parser finds the SVC fields after the VUI's bitstream restriction.
    Lists lists(allocator);
    ZetH264Sps *parsed = nullptr;
    EXPECT_EQ(lists.ParseSps(bytes, 1, &parsed), (int32_t)written);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(SpsFields(*parsed), SpsFields(sps));
    EXPECT_EQ(parsed->slice_header_restriction_flag, 1);
    // The test does not set these two. The 1s come from the engine's own init and writer for
    // profile 83, so this also checks what the encoder sends by default.
    EXPECT_EQ(parsed->chroma_phase_y_plus1, 1);
    EXPECT_EQ(parsed->inter_layer_deblocking_filter_control_present_flag, 1);

    // An HRD of more than 32 schedules is refused.
    const Bytes manySchedules = {0x04, 0x20}; // cpb_cnt_minus1 ue 32
    ZetBitstream r;
    ZetBitstreamConstruct(&r, manySchedules.data(), (uint32_t)manySchedules.size(), ZET_FALSE);
    ZetH264Hrd hrd;
    ZetH264HrdConstructDefault(&hrd);
    EXPECT_EQ(ZetH264ParseHrdParameters(&hrd, &r), 0u);
    // The count read from the stream is 32, but a refused HRD keeps its old count, so a later loop
    // over the record stays within its arrays.
    EXPECT_EQ(hrd.cpb_cnt_minus1, 0);

    // The SVC VUI extension grows from its own allocator and reads back equal.
    ZetH264SvcVuiExt list;
    ASSERT_NE(ZetH264SvcVuiExtConstruct(&list, 3, allocator), nullptr);
    list.vui_ext_num_entries_minus1 = 2;
    for (int i = 0; i < 3; ++i) {
        ZetH264SvcVuiExtEntry &e = list.entries[i];
        // The presence flags vary with i to cover different layouts: entry 0 has timing and a VCL
        // HRD, entry 1 has neither timing nor an HRD, entry 2 has timing and a NAL HRD. Both HRDs
        // are filled in regardless, so one written without its flag would shift all that follows.
        e = {(uint8_t)i, (uint8_t)(i + 1), (uint8_t)(7 - i), (uint8_t)(i != 1), 1000u + (uint32_t)i, 30000, 1,
             (uint8_t)(i == 2), (uint8_t)(i == 0), (uint8_t)(i != 1), 1, SampleHrd(2, 3), SampleHrd(1, 4)};
        // Entry 1 sends no timing, and the parser gives these fields as 0. The source has to hold
        // 0 as well, or the comparison would fail on values that were not sent.
        if (i == 1)
            e.vui_ext_num_units_in_tick = e.vui_ext_time_scale = e.vui_ext_fixed_frame_rate_flag = 0;
        if (i == 1)
            e.vui_ext_low_delay_hrd_flag = 0;
    }
    Bytes ext(1024);
    ZetBitstreamConstruct(&w, ext.data(), (uint32_t)ext.size(), ZET_FALSE);
    ZetBitstreamDestruct(&w);
    const uint32_t extBits = ZetH264WriteSvcVuiExt(&list, &w);
    ZetH264SvcVuiExt read;
    // Starts with no room, so the parse has to enlarge the list itself; the capacity of 3 checked
    // below shows that it did.
    ASSERT_NE(ZetH264SvcVuiExtConstruct(&read, 0, allocator), nullptr);
    // The extra byte keeps a partly filled last byte within reach. Spare bits behind the syntax do
    // not disturb the check, because the parser returns the bits it used and these must equal the
    // bits written.
    ZetBitstreamConstruct(&r, ext.data(), w.byteIndex + 1, ZET_FALSE);
    EXPECT_EQ(ZetH264ParseSvcVuiExt(&read, &r), extBits);
    // An assertion, because the loop below reads three entries and must not run on a shorter list.
    ASSERT_EQ(read.capacity, 3);
    EXPECT_EQ(read.vui_ext_num_entries_minus1, 2);
    for (int i = 0; i < 3; ++i) {
        // Only the fields on the wire count: absent HRDs were never read.
        ZetH264SvcVuiExtEntry expected = list.entries[i];
        if (!expected.vui_ext_nal_hrd_parameters_present_flag)
            ZetH264HrdConstructDefault(&expected.nal_hrd);
        if (!expected.vui_ext_vcl_hrd_parameters_present_flag)
            ZetH264HrdConstructDefault(&expected.vcl_hrd);
        EXPECT_EQ(EntryFields(read.entries[i]), EntryFields(expected)) << i;
    }

    // Assign needs room; ConstructCopy takes the source's capacity.
    ZetH264SvcVuiExt small, copy;
    ASSERT_NE(ZetH264SvcVuiExtConstruct(&small, 2, allocator), nullptr);
    // Assign does not grow its target: three entries do not fit a capacity of 2, so it returns
    // null. A copy of any size goes through ConstructCopy, which allocates to suit the source.
    EXPECT_EQ(ZetH264SvcVuiExtAssign(&small, &list), nullptr);
    ASSERT_NE(ZetH264SvcVuiExtConstructCopy(&copy, &list, allocator), nullptr);
    EXPECT_EQ(copy.capacity, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(EntryFields(copy.entries[i]), EntryFields(list.entries[i]));
    EXPECT_EQ(ZetH264SvcVuiExtConstruct(&small, 1024, allocator), nullptr);

    // 25 entries stop the parse; a list with no room writes nothing.
    const Bytes tooMany = {0x0C, 0x80}; // ue 24: 0000 11001
    ZetBitstreamConstruct(&r, tooMany.data(), (uint32_t)tooMany.size(), ZET_FALSE);
    EXPECT_EQ(ZetH264ParseSvcVuiExt(&read, &r), 0u);
    // Claims four entries while the list holds three. The writer has to notice this against the
    // capacity and return 0 rather than read past the end.
    list.vui_ext_num_entries_minus1 = 3;
    EXPECT_EQ(ZetH264WriteSvcVuiExt(&list, &w), 0u);

    for (ZetH264SvcVuiExt *l : {&list, &read, &small, &copy})
        ZetH264SvcVuiExtDestruct(l);
}

} // namespace
