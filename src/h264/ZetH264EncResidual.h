// Residual coding of a macroblock: source minus prediction into levels and a
// coded block pattern, dropping coefficients not worth their bits, and the
// reconstruction exactly as a decoder makes it. The prediction, the levels
// and the cbp live in the band context (ZetH264EncBandCtx.h); every kernel
// runs through the codec's and the video library's routine tables.
#pragma once

#include "h264/ZetH264EncBandCtx.h"

// The source and reconstruction planes of one macroblock, each pointer at the
// macroblock's first sample.
typedef struct ZetH264EncMbPlanes {
    const uint8_t *srcY;
    const uint8_t *srcCb;
    const uint8_t *srcCr;
    int32_t srcStride;
    int32_t srcChromaStride;
    uint8_t *recY;
    uint8_t *recCb;
    uint8_t *recCr;
    int32_t recStride;
    int32_t recChromaStride;
} ZetH264EncMbPlanes;

// Residual, transform and quantisation, then (when reconstruct is set) the
// reconstruction. transform8x8 comes back 0 when no luma level is left.
void ZetH264CodeInterResidual(const ZetH264EncMbPlanes *planes, ZetH264EncBandCtx *band, int32_t qp,
                              int32_t chromaQp, ZetBool intraRounding, uint8_t *transform8x8, ZetBool modeSwitchC,
                              ZetBool reconstruct, ZetBool useRefResidual);

// Source minus the band's prediction (minus the reference residual) into the
// level buffers, and each chroma 4x4 block's sample sum into the DC buffer.
void ZetH264ComputeInterResidual(const ZetH264EncMbPlanes *planes, ZetH264EncBandCtx *band, ZetBool useRefResidual);
// Forward transforms and quantisers over the residual; sets cbpLuma and cbpChroma.
void ZetH264TransformQuantize(ZetH264EncBandCtx *band, int32_t qp, int32_t chromaQp, ZetBool intraRounding,
                              ZetBool transform8x8, ZetBool modeSwitchC);
// Dequantisation, inverse transforms, the reference residual when used, the
// prediction added with clipping into the reconstruction.
void ZetH264ReconstructInter(const ZetH264EncMbPlanes *planes, ZetH264EncBandCtx *band, int32_t qp,
                             int32_t chromaQp, ZetBool transform8x8, ZetBool useRefResidual);
// The chroma half of quantisation alone (intra macroblocks share it): the AC
// kernel, the 2x2 DC transform and quantiser, elimination when asked, cbpChroma.
void ZetH264QuantizeChroma(ZetH264EncBandCtx *band, int32_t qp, int32_t chromaQp, ZetBool intraRounding,
                           ZetBool eliminate);
// Coefficient elimination over the luma levels: an 8x8 block worth 4 or
// less goes, and all luma when the blocks that had levels are worth 5 or less.
void ZetH264EliminateLuma(ZetH264EncBandCtx *band);
// cbpChroma from the levels, acFlags[plane] 2 where a plane has AC levels:
// with eliminate, AC worth less than 4 goes; at QP 17 and below a DC-only
// pattern gets the codec's DC clean-up.
void ZetH264EncChromaCbp(ZetH264EncBandCtx *band, int32_t qp, const uint8_t acFlags[2], ZetBool eliminate);
// The chroma half of reconstruction alone.
void ZetH264ReconstructChroma(const ZetH264EncMbPlanes *planes, ZetH264EncBandCtx *band, int32_t chromaQp,
                              ZetBool useRefResidual);

// What the levels of `blocks` 4x4 blocks (two to a row of 4x4 blocks, at the
// given row stride) are worth: 255 once a level exceeds 1, else per ±1 3, 2,
// 2, 1, 1, 1 for 0..5 zeros before it in zigzag order and 0 after more.
uint32_t ZetH264CoefficientCost(const int16_t *coefficients, uint32_t blocks, int32_t stride);
// SAD of source and reconstruction plus λ times the bits a linear model
// gives the luma levels.
double ZetH264TransformSizeCost(const ZetH264EncBandCtx *band, ZetBool transform8x8, int32_t qp, const uint8_t *src,
                                int32_t srcStride, const uint8_t *rec, int32_t recStride);
// One 8x8 block of source - prediction - reference residual.
void ZetH264ResidualMinusBase8x8(const uint8_t *src, int32_t srcStride, const uint8_t *pred, int32_t predStride,
                                 const int16_t *base, int32_t baseStride, int16_t *out, int32_t outStride);

// Internal, exposed for tests: source minus prediction (stride 8) of one 8x8
// chroma plane as four 4x4 blocks of 16 levels in raster block order, and
// each block's sum into dc[0..3]; the vector version where the build has SSE2.
void ZetH264EncChromaResidualBlocks(const uint8_t *src, int32_t srcStride, const uint8_t *pred, int16_t *out,
                                    int16_t *dc);
void ZetH264EncChromaResidualBlocksPortable(const uint8_t *src, int32_t srcStride, const uint8_t *pred, int16_t *out,
                                            int16_t *dc);
// Source minus prediction (stride 16) of a luma macroblock as four 8x8
// quadrants of 64 levels (stride 8), the layout of the band's luma levels.
void ZetH264EncLumaResidualQuadrants(const uint8_t *src, int32_t srcStride, const uint8_t *pred, int16_t *out);
void ZetH264EncLumaResidualQuadrantsPortable(const uint8_t *src, int32_t srcStride, const uint8_t *pred, int16_t *out);

// Two horizontally adjacent 4x4 luma blocks (rows of 8 levels, the band's
// luma layout) dequantised, inverse transformed and added in place to 8x4
// samples, as a decoder adds each block. The vector version keeps the
// transform in 16 bits, which holds for the levels the quantiser gives.
void ZetH264EncAddResidualPair4x4(const int16_t *levels, int32_t qp, uint8_t *samples, int32_t stride);
void ZetH264EncAddResidualPair4x4Portable(const int16_t *levels, int32_t qp, uint8_t *samples, int32_t stride);

// The same for two chroma blocks of 16 levels each (the band's chroma
// layout), whose DC levels are replaced by dc[0] and dc[1] (the DC path's,
// already scaled).
void ZetH264EncAddChromaResidualPair4x4(const int16_t *levels, int32_t qp, const int16_t dc[2], uint8_t *samples,
                                        int32_t stride);
void ZetH264EncAddChromaResidualPair4x4Portable(const int16_t *levels, int32_t qp, const int16_t dc[2],
                                                uint8_t *samples, int32_t stride);

// Offset of 4x4 block k (4x4 block order) in the band's luma level buffer.
inline int32_t ZetH264EncLumaBlockOffset(uint32_t k) {
    const uint32_t sub = k & 3;
    return (int32_t)(64 * (k >> 2) + 32 * (sub >> 1) + 4 * (sub & 1));
}
