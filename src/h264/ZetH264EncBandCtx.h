// The coding context of one band of a layer picture: the slice's bit writer
// and header values, the QP predictor, and the buffers through which the
// macroblock coding of the band passes (prediction, residual, levels). One
// band thread owns a context while it codes; nothing here is shared.
#pragma once

#include "Os/ZetBitstream.h"
#include "h264/ZetH264EncCabac.h"
#include "h264/ZetH264EncLayerState.h"
#include "h264/ZetH264EncModule.h"

// Slice types as the encoder keeps them; the SVC ones are written less 10.
enum ZetH264EncSliceType : uint8_t {
    ZET_H264_ENC_SLICE_P = 0,
    ZET_H264_ENC_SLICE_I = 2,
    ZET_H264_ENC_SLICE_EP = 10,
    ZET_H264_ENC_SLICE_EI = 12,
};

// Where the levels lie in the band's buffers: luma as four 8x8 blocks of 64
// (row stride 8; 4x4 block k of quadrant q at 64q + 32(k / 2) + 4(k % 2)),
// chroma as Cb then Cr, each four contiguous 4x4 blocks (stride 4), chroma DC
// as Cb then Cr, each 2x2 in raster order.
enum {
    ZET_H264_ENC_LUMA_STRIDE = 8,
    ZET_H264_ENC_CHROMA_STRIDE = 4,
};

typedef struct ZetH264EncBandCtx {
    ZetBitstream writer; // the current slice's output
    ZetH264EncSliceHeader sliceHeader;
    uint8_t sliceQp;
    uint8_t qpPred; // mb_qp_delta's predictor: the last coded macroblock's QP
    uint32_t mbAddr;
    uint32_t mbX;
    uint32_t mbY;
    uint32_t bits; // residual bits of the band's macroblocks
    // Coded block pattern of the macroblock being written (luma bits 0..3,
    // chroma 0, 1 DC only, 2 AC), and the intra coding's own pair.
    uint8_t cbpLuma;
    uint8_t cbpChroma;
    uint8_t intraCbpLuma;
    uint8_t intraCbpChroma;
    ZetH264EncInverseTransformKernel inverseTransform4x4;
    int16_t coeffLuma[256];
    int16_t coeffLumaDc[16]; // Intra 16x16, raster order of its blocks
    int16_t coeffChroma[128];
    int16_t coeffChromaDc[8];
    // Prediction of the macroblock (strides 16 and 8).
    uint8_t predLuma[256];
    uint8_t predCb[64];
    uint8_t predCr[64];
    // The reference layer's residual for residual prediction (strides 16 and 8).
    int16_t refResidualLuma[256];
    int16_t refResidualCb[64];
    int16_t refResidualCr[64];
    // Where a spatial layer above predicts from this one: the reconstructed
    // residual (with the reference residual when used) of each inter
    // macroblock goes to the layer's residual planes at these pointers
    // (null: kept nowhere).
    int16_t *residualOutY;
    int16_t *residualOutCb;
    int16_t *residualOutCr;
    int32_t residualOutStride;
    int32_t residualOutChromaStride;
    // CABAC slices: the arithmetic encoder over `writer` and the slice's contexts.
    ZetH264CabacEncEngine cabacEngine;
    ZetH264CabacContext cabacContexts[ZET_H264_CABAC_CONTEXT_COUNT];
} ZetH264EncBandCtx;

// λ by QP: weighs bits against SAD in every cost of the encoder.
extern const uint16_t kZetH264EncLambda[52];

// The chroma QP of a luma QP with the picture parameter set's offset.
uint8_t ZetH264EncChromaQp(int32_t qp, int32_t offset);
// True for P and EP slices.
inline ZetBool ZetH264EncSliceIsPredicted(uint8_t sliceType) {
    return sliceType == ZET_H264_ENC_SLICE_P || sliceType == ZET_H264_ENC_SLICE_EP;
}
