// Slice headers (AVC types 1 and 5, SVC type 20) and prefix NAL units, parsed
// into the slice context and the layer record. The parsers refuse what this
// codec does not decode (B slices, more than 16 references, weights outside
// the standard's ranges) and any header that ran past its RBSP.
#pragma once

#include "Os/ZetBitstream.h"
#include "Os/ZetTypes.h"
#include "h264/ZetH264PredWeight.h"

struct ZetH264Pps;
struct ZetH264SliceCtx;
struct ZetH264Sps;
struct ZetH264SqLyrData;

// Slice kinds as stored: slice_type modulo 5, plus 10 for SVC slices.
enum ZetH264SliceKind : uint8_t {
    ZET_H264_SLICE_P = 0,
    ZET_H264_SLICE_I = 2,
    ZET_H264_SLICE_EP = 10,
    ZET_H264_SLICE_EI = 12,
};

enum { ZET_H264_MAX_REF_IDX = 16 };

typedef struct ZetH264SliceHeader {
    uint16_t first_mb_in_slice;
    uint16_t frame_num;
    uint8_t sliceKind; // ZetH264SliceKind
    uint8_t num_ref_idx_active_override_flag;
    uint8_t num_ref_idx_l0_active_minus1; // P, and EP of quality_id 0; else 0
    uint8_t cabac_init_idc;
    int8_t slice_qp_delta;
    uint8_t disable_deblocking_filter_idc;
    int8_t slice_alpha_c0_offset_div2;
    int8_t slice_beta_offset_div2;
    uint8_t base_pred_weight_table_flag;
    uint8_t slice_skip_flag;
    uint16_t num_mbs_in_slice_minus1;
    uint8_t adaptive_base_mode_flag;
    uint8_t default_base_mode_flag;
    uint8_t adaptive_motion_prediction_flag;
    uint8_t default_motion_prediction_flag;
    uint8_t adaptive_residual_prediction_flag;
    uint8_t default_residual_prediction_flag;
    uint8_t scan_idx_start;
    uint8_t scan_idx_end;
    uint8_t ref_layer_chroma_phase_x_plus1_flag;
    uint8_t ref_layer_chroma_phase_y_plus1;
    int16_t scaled_ref_layer_left_offset;
    int16_t scaled_ref_layer_top_offset;
    int16_t scaled_ref_layer_right_offset;
    int16_t scaled_ref_layer_bottom_offset;
    ZetH264PredWeightTable predWeightTable; // P and EP with weighted_pred_flag
} ZetH264SliceHeader;

// The caller zeroes the context's header first; the cursor is at the first
// RBSP byte. Status 0, or 17 when the slice activates another SPS (parsed, not
// a failure); refusals (24, 26, 29, 33, 35, 42) are logged once at DEBUG.
// bitCount gets the header's length in bits.
uint32_t ZetGetSliceHeaderAvc(struct ZetH264Sps *spsList, struct ZetH264Pps *ppsList, struct ZetH264SqLyrData *layer,
                              struct ZetH264SliceCtx *context, uint32_t *bitCount);
uint32_t ZetGetSliceHeaderSvc(struct ZetH264Sps *subsetSpsList, struct ZetH264Pps *ppsList,
                              struct ZetH264SqLyrData *layer, struct ZetH264SliceCtx *context, uint32_t *bitCount);
// The layer already holds the prefix unit's NAL header. Status 0 or 50.
uint32_t ZetGetPrefixNalUnitRbsp(ZetBitstream *stream, struct ZetH264SqLyrData *layer);
// One bit, then up to the byte boundary; returns the bits skipped.
uint32_t ZetH264ReadRbspTrailingBits(ZetBitstream *stream);
