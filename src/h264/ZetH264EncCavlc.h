// The CAVLC macroblock writer: a decided macroblock (its record and the
// band's levels and cbp) as macroblock_layer syntax, AVC or SVC, with the
// standard's code tables. Writers return the bits they wrote; the slice loop
// owns the skip run and the snapshot it restores to take a macroblock out.
#pragma once

#include "h264/ZetH264EncBandCtx.h"

// P_Skip writes nothing and grows *skipRun. Before a coded macroblock the
// writer is saved into *saved (before a run of 0, after a longer run, whose
// ue(v) goes first), then the run restarts. *residualBits gets the residual's
// share of the returned bits.
uint32_t ZetH264WriteMbCavlc(const ZetH264EncLayerState *layer, ZetH264EncBandCtx *band, uint8_t neighbours,
                             uint32_t mbAddr, uint32_t *residualBits, ZetBitstream *saved, uint32_t *skipRun);
// One residual block: levels at coefficients[y * stride + x], scan positions
// first..last (last 3: chroma DC; interleave: the 8x8 block's positions 4k +
// subBlock), nC class 0..3 or 4 for chroma DC (ZetH264CoeffTokenClass).
uint32_t ZetH264WriteResidualBlockCavlc(ZetBitstream *writer, const int16_t *coefficients, int32_t stride,
                                        uint32_t first, uint32_t last, uint32_t tokenClass, uint8_t *totalCoeff,
                                        ZetBool interleave, uint32_t subBlock);
// mb_qp_delta of qp against the predictor, into -26..25.
int32_t ZetH264EncMbQpDelta(int32_t qp, int32_t qpPred);
