// The explicit weighted-prediction table of a P slice (pred_weight_table), as
// the slice header parser stores it and motion compensation reads it. Values
// are trusted to lie in the standard's ranges (denominators 0..7, weights and
// offsets -128..127): the parser refuses others.
#pragma once

#include "Os/ZetTypes.h"

enum { ZET_H264_WEIGHT_ENTRIES = 16 };

typedef struct ZetH264PredWeightTable {
    uint16_t luma_log2_weight_denom;
    uint16_t chroma_log2_weight_denom;
    uint8_t luma_weight_l0_flag[ZET_H264_WEIGHT_ENTRIES];
    int16_t luma_weight_l0[ZET_H264_WEIGHT_ENTRIES];
    int16_t luma_offset_l0[ZET_H264_WEIGHT_ENTRIES];
    uint8_t chroma_weight_l0_flag[ZET_H264_WEIGHT_ENTRIES];
    int16_t chroma_weight_l0[ZET_H264_WEIGHT_ENTRIES][2]; // Cb, Cr
    int16_t chroma_offset_l0[ZET_H264_WEIGHT_ENTRIES][2];
} ZetH264PredWeightTable;
