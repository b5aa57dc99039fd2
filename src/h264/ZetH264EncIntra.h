// Intra decisions and intra macroblock coding: Intra 4x4 against Intra 16x16
// by SAD plus λ times the mode bits, the chroma mode, and the coding and
// reconstruction of the winner. Predictions are the codec core's predictors
// fed from a local copy of the available neighbours, so no plane needs a
// border and encoder and decoder predict alike.
#pragma once

#include "h264/ZetH264EncResidual.h"

// Intra 4x4 mode masks: bit m allows mode m (ZetH264IntraNxNMode).
enum : uint32_t {
    ZET_H264_ENC_I4_ALL = 0x1FF,
    ZET_H264_ENC_I16_ALL = 0xF,
};

// How a 4x4 block's gradients classify it (flags of ZetH264IntraGradientMask).
enum ZetH264EncGradient : uint32_t {
    ZET_H264_ENC_GRADIENT_VERTICAL = 1,
    ZET_H264_ENC_GRADIENT_HORIZONTAL = 2,
    ZET_H264_ENC_GRADIENT_FLAT = 3, // both
};

// Stored per block in the record's intraPredModes: the mode in bits 0..3.
enum : uint8_t {
    ZET_H264_ENC_MODE_IS_PREDICTED = 0x80,
    ZET_H264_ENC_PREDICTED_BELOW = 0x40, // rem_intra4x4_pred_mode is the mode less one
};

// The gradient pre-selection's threshold, and the fast path's Intra 4x4 penalty by QP.
enum { ZET_H264_ENC_GRADIENT_THRESHOLD = 10 };
extern const uint16_t kZetH264EncIntra4x4Penalty[52];

// Out kind 0 (Intra 4x4) or 2 (Intra 16x16) with its cost; the record gets the
// modes. Intra coding mode 0 codes and reconstructs each Intra 4x4 block as it
// is chosen. The record's lumaQp gives λ.
void ZetH264EncodeDecideIntraLuma(ZetH264EncBandCtx *band, const uint8_t *srcY, const ZetH264EncLayerState *layer,
                                  ZetH264MbData *record, uint8_t neighbours, int32_t srcStride, uint8_t *recY,
                                  int32_t recStride, uint32_t *cost, uint32_t *kind);
// The chroma mode into the record and out; returns its cost.
uint32_t ZetH264EncodeDecideIntraChroma(const ZetH264EncLayerState *layer, ZetH264MbData *record,
                                        ZetH264EncBandCtx *band, uint8_t neighbours, const uint8_t *srcCb,
                                        const uint8_t *srcCr, int32_t srcStride, const uint8_t *recCb,
                                        const uint8_t *recCr, int32_t recStride, uint32_t *cost, uint32_t *mode);
// Codes the record's kind (0 or 2) with its modes at qp: levels, cbp and
// mbType into band and record, the macroblock into the reconstruction.
void ZetH264EncodeIntraMb(ZetH264MbData *record, const ZetH264EncLayerState *layer, const ZetH264EncMbPlanes *planes,
                          ZetH264EncBandCtx *band, int32_t qp, uint8_t neighbours);

// The predicted Intra 4x4 mode of block (4x4 block order) under its block
// availability flags; record points into the layer's records.
uint32_t ZetH264PredIntra4x4Mode(const ZetH264MbData *record, uint32_t mbsPerRow, uint8_t blockFlags,
                                 uint32_t block);
// Mode mask and ZetH264EncGradient flags of a 4x4 source block.
uint32_t ZetH264IntraGradientMask(const uint8_t *src, int32_t stride, int32_t threshold, uint32_t *gradient);
// The same for the sixteen 4x4 blocks of a macroblock, by block index (SSE2).
void ZetH264IntraGradientMasks16x16(const uint8_t *src, int32_t stride, int32_t threshold, uint32_t masks[16],
                                    uint32_t gradients[16]);
// Best mode by SAD + 4λ for a mode other than predMode; the winner's
// prediction goes to pred. ref is the plane predicted from.
uint32_t ZetH264SearchIntra4x4Mode(const uint8_t *src, int32_t srcStride, const uint8_t *ref, int32_t refStride,
                                   uint8_t blockFlags, uint32_t mask, uint32_t predMode, uint32_t lambda,
                                   uint8_t *pred, int32_t predStride, uint32_t *cost);
uint32_t ZetH264SearchIntra16x16Mode(const uint8_t *src, int32_t srcStride, const uint8_t *ref, int32_t refStride,
                                     uint8_t flags, uint32_t mask, uint32_t *cost);
uint32_t ZetH264SearchIntraChromaMode(const uint8_t *srcCb, const uint8_t *srcCr, int32_t srcStride,
                                      const uint8_t *refCb, const uint8_t *refCr, int32_t refStride, uint8_t flags,
                                      uint32_t lambda, uint32_t *cost);
// Residual, transform, quantisation with intra rounding, reconstruction of
// one 4x4 block; a level sets the block's 8x8 bit of intraCbpLuma.
void ZetH264EncodeIntra4x4Block(ZetH264EncBandCtx *band, uint32_t block, const uint8_t *src, int32_t srcStride,
                                const uint8_t *pred, int32_t predStride, uint8_t *rec, int32_t recStride,
                                int32_t qp);
void ZetH264EncodeIntra16x16Residual(const ZetH264EncMbPlanes *planes, ZetH264EncBandCtx *band, int32_t qp);
void ZetH264EncodeIntraChromaResidual(const ZetH264EncMbPlanes *planes, ZetH264EncBandCtx *band, int32_t qp,
                                      int32_t chromaQp);
// Rows, then columns, of the 4x4 Hadamard transform, halved.
void ZetH264ForwardHadamard4x4(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride);

// The codec core's predictors over a local copy of the neighbours that the
// flags name; origin is the block's first sample.
void ZetH264EncPredictIntra4x4(const uint8_t *origin, int32_t stride, uint8_t flags, uint32_t mode, uint8_t *dst,
                               int32_t dstStride);
void ZetH264EncPredictIntra16x16(const uint8_t *origin, int32_t stride, uint8_t flags, uint32_t mode, uint8_t *dst);
void ZetH264EncPredictChroma(const uint8_t *origin, int32_t stride, uint8_t flags, uint32_t mode, uint8_t *dst);
