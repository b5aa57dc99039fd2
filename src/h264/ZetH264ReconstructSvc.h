// What a macroblock takes from its lower layer beyond its mode and motion:
// residual prediction (upsampled samples across a spatial step, scaled
// coefficients between layers of one size) and coefficient level prediction.
// In single-loop decoding the lower layers kept only their levels, so the
// co-located residual is rebuilt from them first, once per macroblock.
#pragma once

#include "h264/ZetH264Layer.h"

// The inter-layer contributions of one macroblock, decided before its residual is built.
typedef struct ZetH264MbInterLayer {
    // Same size: the lower layer's scaled coefficients (its residual picture at
    // the macroblock), added before the inverse transform; null when none.
    const int16_t *scaled[3];
    int32_t scaledStride[2]; // luma, chroma
    // The summed luma coefficients come in 8x8 blocks: set by the lower layer
    // for a macroblock that codes no luma of its own.
    ZetBool lowerLarge;
    // Spatial: the upsampled lower residual waits in the context's residual buffers.
    ZetBool upsampled;
    // The lower layer's levels were added to the macroblock's (level prediction).
    ZetBool levelsPredicted;
    // An intra base macroblock under level prediction took the lower
    // macroblock's intra kind and its derived prediction modes.
    ZetBool derivedIntraModes;
    // The macroblock became a copy of the lower layer's I_PCM macroblock and is complete.
    ZetBool copiedPcm;
} ZetH264MbInterLayer;

// Decides and prepares the contributions for macroblock mbAddr (the context's
// current one). levels are the macroblock's level blocks (luma, Cb, Cr) with
// their strides; buildResidual is clear when the macroblock keeps only its
// levels (single-loop decoding below the target layer). 0, or 31 for a
// combination this decoder does not reconstruct.
uint32_t ZetH264PrepareInterLayerMb(ZetH264SqLyrData *layer, ZetH264SliceCtx *context, uint32_t mbAddr,
                                    uint32_t singleLoop, ZetBool buildResidual, int16_t *const levels[3],
                                    const int32_t levelStrides[2], ZetH264MbInterLayer *out);
// A residual added to a macroblock's own: the record's predicted-residual
// nonzero map (raster order), merged per 8x8 quadrant for the 8x8 transform
// from codec version 3 on.
void ZetH264SetResidualPredNonzero(ZetH264MbData *mb, const int16_t *luma, int32_t stride, uint32_t codecVersion);
// Brings chain layer L's scaled coefficients (its residual picture) up to date
// from lower layer P's for the part of L's macroblock mbAddr under the current
// macroblock: shift 0 the whole macroblock, 1 a quadrant (x mod 2, y mod 2),
// 2 and above one 4x4 luma block. Both layers' levels are scaled first. 0.
uint32_t ZetH264AccumulateCgsChain(ZetH264SqLyrData *lower, uint32_t mbAddr, ZetH264SqLyrData *chain,
                                   ZetH264SliceCtx *context, uint32_t shift);
