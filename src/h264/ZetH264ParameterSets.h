// Sequence, subset sequence and picture parameter sets with their VUI, HRD and
// SVC VUI extension: the encoder's SPS filling and writers, the decoder's
// parsers. The parsers take hostile input: anything this codec does not
// implement, or a set that ran past its RBSP, is refused, never misparsed.
#pragma once

#include "Os/ZetAllocator.h"
#include "h264/ZetH264Bitstream.h"

#define ZET_H264_MAX_HRD_SCHEDULES 32
#define ZET_H264_MAX_SPS 32
#define ZET_H264_MAX_PPS 256
#define ZET_H264_MAX_SVC_VUI_ENTRIES 24

// Refusal codes of the SPS parser (texts: ZetH264SpsParseErrorGetString).
enum {
    ZET_H264_SPS_OK = 0,
    ZET_H264_SPS_INVALID_ID = 1,
    ZET_H264_SPS_CHROMA_FORMAT = 2,
    ZET_H264_SPS_LUMA_BIT_DEPTH = 3,
    ZET_H264_SPS_CHROMA_BIT_DEPTH = 4,
    ZET_H264_SPS_TRANSFORM_BYPASS = 5,
    ZET_H264_SPS_SCALING_MATRIX = 6,
    ZET_H264_SPS_MAX_FRAME_NUM = 7,
    ZET_H264_SPS_FIELD_CODING = 8,
    ZET_H264_SPS_PROFILE = 9,
    ZET_H264_SPS_EXTENDED_SPATIAL_SCALABILITY = 10,
    ZET_H264_SPS_ADDITIONAL_EXTENSION_2 = 11,
    ZET_H264_SPS_GENERAL_ERROR = 12,
};

typedef struct ZetH264Hrd {
    uint8_t cpb_cnt_minus1;
    uint8_t bit_rate_scale;
    uint8_t cpb_size_scale;
    uint32_t bit_rate_value_minus1[ZET_H264_MAX_HRD_SCHEDULES];
    uint32_t cpb_size_value_minus1[ZET_H264_MAX_HRD_SCHEDULES];
    uint8_t cbr_flag[ZET_H264_MAX_HRD_SCHEDULES];
    uint8_t initial_cpb_removal_delay_length_minus1;
    uint8_t cpb_removal_delay_length_minus1;
    uint8_t dpb_output_delay_length_minus1;
    uint8_t time_offset_length;
} ZetH264Hrd;

typedef struct ZetH264Vui {
    uint8_t aspect_ratio_info_present_flag;
    uint8_t aspect_ratio_idc;
    uint16_t sar_width;
    uint16_t sar_height;
    uint8_t overscan_info_present_flag;
    uint8_t overscan_appropriate_flag;
    uint8_t video_signal_type_present_flag;
    uint8_t video_format;
    uint8_t video_full_range_flag;
    uint8_t colour_description_present_flag;
    uint8_t colour_primaries;
    uint8_t transfer_characteristics;
    uint8_t matrix_coefficients;
    uint8_t chroma_loc_info_present_flag;
    uint8_t chroma_sample_loc_type_top_field;
    uint8_t chroma_sample_loc_type_bottom_field;
    uint8_t timing_info_present_flag;
    uint32_t num_units_in_tick;
    uint32_t time_scale;
    uint8_t fixed_frame_rate_flag;
    uint8_t nal_hrd_parameters_present_flag;
    uint8_t vcl_hrd_parameters_present_flag;
    uint8_t low_delay_hrd_flag;
    uint8_t pic_struct_present_flag;
    uint8_t bitstream_restriction_flag;
    uint8_t motion_vectors_over_pic_boundaries_flag;
    uint8_t max_bytes_per_pic_denom;
    uint8_t max_bits_per_mb_denom;
    uint8_t log2_max_mv_length_horizontal;
    uint8_t log2_max_mv_length_vertical;
    uint8_t max_num_reorder_frames;
    uint8_t max_dec_frame_buffering;
    ZetH264Hrd nal_hrd;
    ZetH264Hrd vcl_hrd;
} ZetH264Vui;

typedef struct ZetH264SvcVuiExtEntry {
    uint8_t vui_ext_dependency_id;
    uint8_t vui_ext_quality_id;
    uint8_t vui_ext_temporal_id;
    uint8_t vui_ext_timing_info_present_flag;
    uint32_t vui_ext_num_units_in_tick;
    uint32_t vui_ext_time_scale;
    uint8_t vui_ext_fixed_frame_rate_flag;
    uint8_t vui_ext_nal_hrd_parameters_present_flag;
    uint8_t vui_ext_vcl_hrd_parameters_present_flag;
    uint8_t vui_ext_low_delay_hrd_flag;
    uint8_t vui_ext_pic_struct_present_flag;
    ZetH264Hrd nal_hrd;
    ZetH264Hrd vcl_hrd;
} ZetH264SvcVuiExtEntry;

// Owns its entries, allocated from allocator.
typedef struct ZetH264SvcVuiExt {
    ZetAllocator *allocator;
    uint16_t capacity; // entries allocated
    uint16_t vui_ext_num_entries_minus1;
    ZetH264SvcVuiExtEntry *entries;
} ZetH264SvcVuiExt;

// Chroma 4:2:0, 8-bit samples, no transform bypass and frames only have no
// fields: the writer writes them fixed and the parser refuses anything else.
typedef struct ZetH264Sps {
    uint8_t profile_idc;
    uint8_t level_idc;
    uint8_t seq_parameter_set_id;
    uint8_t seq_scaling_matrix_present_flag;
    uint8_t log2_max_frame_num_minus4;
    uint8_t pic_order_cnt_type;
    uint8_t log2_max_pic_order_cnt_lsb_minus4;
    uint8_t delta_pic_order_always_zero_flag;
    int32_t offset_for_non_ref_pic;
    int32_t offset_for_top_to_bottom_field;
    int32_t offset_for_ref_frame[256];
    uint8_t num_ref_frames_in_pic_order_cnt_cycle;
    uint8_t max_num_ref_frames;
    uint8_t gaps_in_frame_num_value_allowed_flag;
    uint8_t direct_8x8_inference_flag;
    uint16_t pic_width_in_mbs_minus1;
    uint16_t pic_height_in_map_units_minus1;
    uint16_t frame_crop_left_offset; // in 2 luma samples
    uint16_t frame_crop_right_offset;
    uint16_t frame_crop_top_offset;
    uint16_t frame_crop_bottom_offset;
    uint8_t frame_cropping_flag;
    uint8_t vui_parameters_present_flag; // written, not set by the parser
    // SVC extension (subset SPS).
    uint8_t inter_layer_deblocking_filter_control_present_flag;
    uint8_t extended_spatial_scalability_idc;
    uint8_t chroma_phase_x_plus1_flag;
    uint8_t chroma_phase_y_plus1;
    uint8_t seq_ref_layer_chroma_phase_x_plus1_flag;
    uint8_t seq_ref_layer_chroma_phase_y_plus1;
    int16_t seq_scaled_ref_layer_left_offset;
    int16_t seq_scaled_ref_layer_top_offset;
    int16_t seq_scaled_ref_layer_right_offset;
    int16_t seq_scaled_ref_layer_bottom_offset;
    uint8_t seq_tcoeff_level_prediction_flag;
    uint8_t adaptive_tcoeff_level_prediction_flag;
    uint8_t slice_header_restriction_flag;
    uint8_t svc_vui_parameters_present_flag; // written, not set by the parser
    ZetH264Vui vui;
    ZetH264SvcVuiExt svc_vui_ext;
} ZetH264Sps;

typedef struct ZetH264Pps {
    uint8_t pic_parameter_set_id;
    uint8_t seq_parameter_set_id;
    uint8_t entropy_coding_mode_flag;
    uint8_t bottom_field_pic_order_in_frame_present_flag;
    uint8_t num_slice_groups_minus1;
    uint8_t num_ref_idx_l0_default_active_minus1;
    uint8_t num_ref_idx_l1_default_active_minus1;
    int8_t pic_init_qp_minus26;
    int8_t chroma_qp_index_offset;
    uint8_t deblocking_filter_control_present_flag;
    uint8_t constrained_intra_pred_flag;
    uint8_t redundant_pic_cnt_present_flag;
    uint8_t transform_8x8_mode_flag;
    uint8_t pic_scaling_matrix_present_flag;
    int8_t second_chroma_qp_index_offset;
    uint8_t weighted_bipred_idc;
    uint8_t weighted_pred_flag;
} ZetH264Pps;

// Records.
ZetH264Hrd *ZetH264HrdConstructDefault(ZetH264Hrd *hrd);
ZetH264Hrd *ZetH264HrdConstructCopy(ZetH264Hrd *hrd, const ZetH264Hrd *source);
ZetH264Hrd *ZetH264HrdAssign(ZetH264Hrd *hrd, const ZetH264Hrd *source);
void ZetH264HrdDestruct(ZetH264Hrd *hrd);
ZetH264Vui *ZetH264VuiConstructDefault(ZetH264Vui *vui);
ZetH264Vui *ZetH264VuiConstructCopy(ZetH264Vui *vui, const ZetH264Vui *source);
ZetH264Vui *ZetH264VuiAssign(ZetH264Vui *vui, const ZetH264Vui *source);
void ZetH264VuiDestruct(ZetH264Vui *vui);
// A null entry gives null.
ZetH264SvcVuiExtEntry *ZetH264SvcVuiExtEntryConstructDefault(ZetH264SvcVuiExtEntry *entry);
ZetH264SvcVuiExtEntry *ZetH264SvcVuiExtEntryConstructCopy(ZetH264SvcVuiExtEntry *entry,
                                                          const ZetH264SvcVuiExtEntry *source);
ZetH264SvcVuiExtEntry *ZetH264SvcVuiExtEntryAssign(ZetH264SvcVuiExtEntry *entry, const ZetH264SvcVuiExtEntry *source);
void ZetH264SvcVuiExtEntryDestruct(ZetH264SvcVuiExtEntry *entry);
// count zeroed entries (below 1024); null when the count is too large or allocation fails.
ZetH264SvcVuiExt *ZetH264SvcVuiExtConstruct(ZetH264SvcVuiExt *list, uint32_t count, ZetAllocator *allocator);
ZetH264SvcVuiExt *ZetH264SvcVuiExtConstructCopy(ZetH264SvcVuiExt *list, const ZetH264SvcVuiExt *source,
                                                ZetAllocator *allocator);
// Null when the destination has no room for the source's entries.
ZetH264SvcVuiExt *ZetH264SvcVuiExtAssign(ZetH264SvcVuiExt *list, const ZetH264SvcVuiExt *source);
void ZetH264SvcVuiExtDestruct(ZetH264SvcVuiExt *list);

// Limits of one level (Table A-1 of the standard): frame size, macroblock
// rate and DPB size, in macroblocks.
typedef struct ZetH264LevelLimits {
    uint32_t maxFs;
    uint32_t maxMbps;
    uint32_t maxDpbMbs;
} ZetH264LevelLimits;

// False for a level_idc the table does not have (limits untouched).
ZetBool ZetH264LevelLimitsFind(uint8_t levelIdc, ZetH264LevelLimits *limits);
// MaxDpbFrames of a level for frames of `frameMbs` macroblocks: MaxDpbMbs / frameMbs, 16 at most.
uint32_t ZetH264LevelMaxDpbFrames(const ZetH264LevelLimits *limits, uint64_t frameMbs);
// The first level from `lowest` on (in the table's order) that holds the
// picture: frame size, each side at most sqrt(8 MaxFS), the macroblock rate
// at `frameRate` and `references` frames in the DPB; 0 when none does.
uint8_t ZetH264LevelForPicture(uint8_t lowest, uint32_t widthInMbs, uint32_t heightInMbs, uint32_t frameRate,
                               uint32_t references);

// Encoder side: fills the record for one layer, then writes it. The level is
// the size's customary one (12, 13, 22, 30, 40, 50) or the first above it that
// holds the picture; false (level_idc 0) when no level does.
ZetBool ZetH264SpsInitForEncoder(ZetH264Sps *sps, uint8_t profile_idc, uint8_t seq_parameter_set_id, uint8_t levelFlag,
                              uint16_t width, uint16_t height, uint16_t widthInMbs, uint16_t heightInMbs,
                              uint8_t max_num_ref_frames, uint32_t frameRate);
// Type 15 for profile 83, else 7; no emulation prevention on this path.
uint32_t ZetH264WriteSpsNalUnit(ZetBitstream *stream, const ZetH264Sps *sps, uint8_t startCode);
uint32_t ZetH264WriteSpsRbsp(ZetBitstream *stream, const ZetH264Sps *sps);
uint32_t ZetH264WriteVuiParameters(const ZetH264Vui *vui, ZetBitstream *stream);
uint32_t ZetH264WriteHrdParameters(const ZetH264Hrd *hrd, ZetBitstream *stream);
// 0 bits when num_entries_minus1 is not below the capacity.
uint32_t ZetH264WriteSvcVuiExt(const ZetH264SvcVuiExt *list, ZetBitstream *stream);
uint32_t ZetH264WriteSvcVuiExtEntry(const ZetH264SvcVuiExtEntry *entry, ZetBitstream *stream);

// Decoder side. The cursor is byte aligned at the first RBSP byte. The SPS
// records must be zeroed or parsed before; a record's SVC VUI entries are
// taken from allocator and freed when the record is parsed again.
// -1 for an id of 32 or more (no entry touched), 0 for a refused SPS (logged),
// else the bits the SPS took.
int32_t ZetGetSpsRbspToTheList(ZetBitstream *stream, ZetH264Sps *list, ZetH264Sps **chosen, uint8_t subset,
                               ZetAllocator *allocator);
// A refusal code, 0 when accepted.
uint32_t ZetH264ParseSps(ZetBitstream *stream, ZetH264Sps *sps, uint8_t subset, uint32_t *bitCount,
                         ZetAllocator *allocator);
// 0 for a refused PPS (logged), else the bits it took.
uint32_t ZetGetPpsRbsp(ZetBitstream *stream, ZetH264Pps *list, ZetH264Pps **chosen);
// The parsers return the bits read, 0 when they refuse.
uint32_t ZetH264ParseVuiParameters(ZetH264Vui *vui, ZetBitstream *stream);
uint32_t ZetH264ParseHrdParameters(ZetH264Hrd *hrd, ZetBitstream *stream);
uint32_t ZetH264ParseSvcVuiExt(ZetH264SvcVuiExt *list, ZetBitstream *stream);
uint32_t ZetH264ParseSvcVuiExtEntry(ZetH264SvcVuiExtEntry *entry, ZetBitstream *stream);
