// The CABAC arithmetic decoding engine (decision, bypass, terminate) over the
// bounded bit reader, context initialisation from (m, n), and the
// binarisations of the macroblock syntax elements. Loops over unary and
// Exp-Golomb bins stop at the data end and at the largest value the syntax
// allows; the engine's `bounded` word then is nonzero and the caller refuses
// the slice. Contexts are addressed by slot (ZetH264CabacSlot).
#pragma once

#include "Os/ZetBitstream.h"
#include "Os/ZetTypes.h"

struct ZetH264MbData;
struct ZetH264MotionVector;
struct ZetH264SliceCtx;
struct ZetH264SqLyrData;

// codIOffset is the top of `value`: value = codIOffset << count | the next
// `count` bits of the data, read ahead four bytes at a time from byte `next`
// (bytes at or past the capacity read as 0, as the bit reader gives them).
// Every call leaves the stream's cursor at the bits the decoding consumed, so
// ZetH264BitReaderIsPastEnd holds between calls; reading the stream directly
// (I_PCM samples) needs ZetH264CabacInitEngine after.
typedef struct ZetH264CabacEngine {
    uint64_t value;
    uint32_t codIRange;
    uint32_t count;
    uint32_t next;
    uint32_t bounded; // 0 at initialisation; set when a loop stopped at its bound
} ZetH264CabacEngine;

typedef struct ZetH264CabacContext {
    uint16_t pStateIdx; // 0..62 after initialisation
    uint16_t valMPS;
} ZetH264CabacContext;

// The first slot of each syntax element in the slice context's 298 contexts.
enum ZetH264CabacSlot : uint32_t {
    ZET_H264_CABAC_MB_SKIP = 0,
    ZET_H264_CABAC_MB_TYPE = 3,
    ZET_H264_CABAC_CBP_LUMA = 11,
    ZET_H264_CABAC_CBP_CHROMA = 15,
    ZET_H264_CABAC_MB_QP_DELTA = 23,
    ZET_H264_CABAC_TRANSFORM_8X8 = 27,
    ZET_H264_CABAC_PREV_INTRA_PRED = 32,
    ZET_H264_CABAC_REM_INTRA_PRED = 33,
    ZET_H264_CABAC_CHROMA_PRED = 34,
    ZET_H264_CABAC_REF_IDX = 38,
    ZET_H264_CABAC_MVD_X = 44,
    ZET_H264_CABAC_MVD_Y = 51,
    ZET_H264_CABAC_SUB_MB_TYPE = 58,
    ZET_H264_CABAC_CODED_BLOCK_FLAG = 61,
    ZET_H264_CABAC_SIGNIFICANT = 81,
    ZET_H264_CABAC_SIGNIFICANT_8X8 = 125,
    ZET_H264_CABAC_LAST = 157,
    ZET_H264_CABAC_LAST_8X8 = 201,
    ZET_H264_CABAC_LEVEL = 233,
    ZET_H264_CABAC_LEVEL_8X8 = 263,
    ZET_H264_CABAC_BASE_MODE = 292,
    ZET_H264_CABAC_MOTION_PREDICTION = 295,
    ZET_H264_CABAC_RESIDUAL_PREDICTION = 296,
    ZET_H264_CABAC_CONTEXT_COUNT = 298,
};

// Context increments from the neighbour macroblocks, filled before each
// macroblock (ZetH264LoadNeighbourMotionCabac). A is the left, B the top one.
typedef struct ZetH264CabacIncrements {
    uint8_t mbSkip;       // A, B available and not P_Skip
    uint8_t mbTypeI;      // A, B available and not Intra 4x4 / 8x8
    uint8_t cbpLumaA[2];  // A's 8x8 blocks 1 and 3 uncoded (a P_Skip A counts)
    uint8_t cbpLumaB[2];  // B's 8x8 blocks 2 and 3 likewise
    uint8_t cbpChroma[2]; // bin 0, bin 1 (4 included)
    uint8_t chromaPred;   // A, B with a nonzero intra_chroma_pred_mode
    uint8_t baseMode;     // A, B unavailable or without base_mode_flag
    uint8_t transform8x8; // A, B with transform_size_8x8_flag
    // coded_block_flag of the neighbour blocks: DC (luma, Cb, Cr); the left
    // column (luma blocks 5, 7, 13, 15; chroma 1, 3) and the bottom row (luma
    // 10, 11, 14, 15; chroma 2, 3). 1 for I_PCM, 0 when unavailable.
    uint8_t cbfDcA[3];
    uint8_t cbfDcB[3];
    uint8_t cbfLumaA[4];
    uint8_t cbfLumaB[4];
    uint8_t cbfChromaA[2][2];
    uint8_t cbfChromaB[2][2];
} ZetH264CabacIncrements;

// One macroblock of a CABAC slice into the same record fields and buffers as
// the CAVLC parse; the caller has loaded the caches and increments. Nonzero
// when parsed, 0 on failure (logged; the slice is refused with 33).
uint32_t ZetGetMbDataCabac(struct ZetH264SqLyrData *layer, struct ZetH264SliceCtx *context, uint32_t mbAddr,
                           uint32_t flag);
// codIRange 510, codIOffset the next 9 bits.
void ZetH264CabacInitEngine(ZetH264CabacEngine *engine, ZetBitstream *stream);
// Every slot for the slice kind, SliceQPY 0..51 and cabac_init_idc (above 2
// counts as 2). Always ZET_TRUE. The 8x8-transform contexts of cabac_init_idc
// 1 are not held (ZetGetMbDataCabac refuses their use).
ZetBool ZetH264CabacInitContexts(ZetH264CabacContext *contexts, uint8_t sliceKind, uint32_t sliceQp,
                                 uint8_t cabac_init_idc);
// One context from the standard's (m, n) at SliceQPY 0..51.
void ZetH264CabacContextInit(ZetH264CabacContext *context, int32_t m, int32_t n, int32_t sliceQp);
uint32_t ZetH264CabacDecodeDecision(ZetH264CabacEngine *engine, ZetBitstream *stream, ZetH264CabacContext *context);
uint32_t ZetH264CabacDecodeBypass(ZetH264CabacEngine *engine, ZetBitstream *stream);
uint32_t ZetH264CabacDecodeTerminate(ZetH264CabacEngine *engine, ZetBitstream *stream);
// The engine has no closing step.
void ZetH264CabacFinishSlice(void);

// Binarisations; `contexts` points at the element's first slot.
uint32_t ZetH264CabacDecodeFlag(ZetH264CabacEngine *engine, ZetBitstream *stream, ZetH264CabacContext *base,
                                uint32_t increment);
// mb_type of I and EI slices: 0 I_NxN, 1..24 Intra 16x16, 25 I_PCM.
uint32_t ZetH264CabacDecodeMbTypeI(ZetH264CabacEngine *engine, ZetBitstream *stream, ZetH264CabacContext *contexts,
                                   uint32_t increment);
// mb_type of P and EP slices: 0..3 inter, 5..30 intra.
uint32_t ZetH264CabacDecodeMbTypeP(ZetH264CabacEngine *engine, ZetBitstream *stream, ZetH264CabacContext *contexts);
uint32_t ZetH264CabacDecodeSubMbTypeP(ZetH264CabacEngine *engine, ZetBitstream *stream,
                                      ZetH264CabacContext *contexts);
// a: condition terms of the left macroblock's 8x8 blocks 1 and 3, b: of the top's blocks 2 and 3.
uint32_t ZetH264CabacDecodeCbpLuma(ZetH264CabacEngine *engine, ZetBitstream *stream, ZetH264CabacContext *contexts,
                                   const uint8_t a[2], const uint8_t b[2]);
uint32_t ZetH264CabacDecodeCbpChroma(ZetH264CabacEngine *engine, ZetBitstream *stream, ZetH264CabacContext *contexts,
                                     uint32_t increment0, uint32_t increment1);
int8_t ZetH264CabacDecodeMbQpDelta(ZetH264CabacEngine *engine, ZetBitstream *stream, ZetH264CabacContext *contexts,
                                   uint32_t increment);
// Bin i is bit i.
uint32_t ZetH264CabacDecodeRemIntraPredMode(ZetH264CabacEngine *engine, ZetBitstream *stream,
                                            ZetH264CabacContext *context);
uint32_t ZetH264CabacDecodeIntraChromaPredMode(ZetH264CabacEngine *engine, ZetBitstream *stream,
                                               ZetH264CabacContext *contexts, uint32_t increment);
uint32_t ZetH264CabacDecodeRefIdx(ZetH264CabacEngine *engine, ZetBitstream *stream, ZetH264CabacContext *contexts,
                                  uint32_t increment);
int16_t ZetH264CabacDecodeMvd(ZetH264CabacEngine *engine, ZetBitstream *stream, ZetH264CabacContext *contexts,
                              uint32_t increment);
// transform_size_8x8_flag: available neighbours (neighbour byte) with the flag.
uint32_t ZetH264CabacCtxIdxIncFromNeighbours(uint8_t neighbourByte, const struct ZetH264MbData *a,
                                            const struct ZetH264MbData *b);
// Reference-context cache (4 wide) at the partition's entry: (left > 0) + 2 x (top > 0).
uint32_t ZetH264CabacRefIdxCtxIdxInc(const int16_t *refCtxCache, uint32_t position);
// mvd cache (6 wide) at the partition's first block: |left| + |top| below 3 gives 0, up to 32 gives 1, else 2.
uint32_t ZetH264CabacMvdCtxIdxIncX(const struct ZetH264MotionVector *mvdCache, uint32_t position);
uint32_t ZetH264CabacMvdCtxIdxIncY(const struct ZetH264MotionVector *mvdCache, uint32_t position);
// residual_block_cabac: cbf null for 8x8 blocks (endIdx 63). Levels at their
// sample positions in array (row stride); count gets the levels decoded.
// Returns coded_block_flag (1 for 8x8 blocks).
uint32_t ZetH264CabacDecodeResidualBlock(ZetH264CabacEngine *engine, ZetBitstream *stream, ZetH264CabacContext *cbf,
                                         uint32_t cbfIncrement, ZetH264CabacContext *significant,
                                         ZetH264CabacContext *last, ZetH264CabacContext *level, int16_t *array,
                                         int32_t stride, uint32_t startIdx, uint32_t endIdx, uint8_t *count);
