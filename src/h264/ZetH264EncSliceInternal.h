// Internal to the slice coder: the macroblock step both entropy coders' loops
// share, and the CABAC slice data of a base-layer slice and of the skipped
// picture (after the slice header, up to the flush, zero alignment and one
// cabac_zero_word).
#pragma once

#include "h264/ZetH264EncSlice.h"

// Sets the band's macroblock position and runs the driver (intra forced where
// refresh is on and its map marks the macroblock); the record takes the
// slice's deblocking values.
ZetH264MbData *ZetH264EncSliceDecideMb(ZetH264EncLayerState *layer, ZetH264EncSliceWork *work, uint32_t mbAddr,
                                       ZetBool refresh);

// Macroblocks from the header's firstMbInSlice up to the band's last one or
// until the budget (bytes, outstanding bits counted) is reached; the
// macroblock that reached it is taken out again unless it is the first.
// refresh: intra refresh forces the macroblocks its map marks.
void ZetH264EncodeSliceDataCabac(ZetH264EncLayerState *layer, ZetH264EncSliceWork *work,
                                 const ZetH264EncBandState *band, uint32_t budget, ZetBool refresh,
                                 uint32_t *count, uint32_t *residualBits, uint32_t *qpSum);
// The slice data of a picture whose macroblocks are all P_Skip: one mb_skip_flag
// each. The bands record their own macroblocks.
void ZetH264EncodeSkippedPictureCabac(ZetH264EncLayerState *layer, ZetH264EncSliceWork *work);
