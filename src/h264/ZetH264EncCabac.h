// The CABAC arithmetic encoder and macroblock writer: bins go straight into
// the slice's bit writer (no byte-oriented low register), and the contexts are
// the decoder's slots, initialised by the decoder's own routine.
#pragma once

#include "Os/ZetBitstream.h"
#include "h264/ZetH264Cabac.h"

struct ZetH264EncBandCtx;
struct ZetH264EncLayerState;

typedef struct ZetH264CabacEncEngine {
    uint16_t codIRange;      // 9 significant bits
    uint16_t codILow;        // 10 significant bits
    uint32_t bitsOutstanding;
    uint32_t firstBitFlag;   // 0 until the slice's first bit was produced (and dropped)
} ZetH264CabacEncEngine;

// codIRange 510, codILow 0, nothing outstanding, the first bit still to drop.
void ZetH264CabacEngineInit(ZetH264CabacEncEngine *engine);
void ZetH264CabacEncodeDecision(ZetH264CabacEncEngine *engine, ZetBitstream *writer, ZetH264CabacContext *context,
                                uint32_t bin);
void ZetH264CabacEncodeBypass(ZetH264CabacEncEngine *engine, ZetBitstream *writer, uint32_t bin);
// Bin 1 ends the arithmetic code; ZetH264CabacFlush must follow.
void ZetH264CabacEncodeTerminate(ZetH264CabacEncEngine *engine, ZetBitstream *writer, uint32_t bin);
// The last bits of the code, the stop bit and zeros to the byte boundary.
void ZetH264CabacFlush(ZetH264CabacEncEngine *engine, ZetBitstream *writer);
// The bit, then the outstanding bits as its inverse.
void ZetH264CabacPutBit(ZetBitstream *writer, ZetH264CabacEncEngine *engine, uint32_t bit);
// Bits written so far, outstanding ones included: what rate control counts.
inline uint32_t ZetH264CabacBitCount(const ZetH264CabacEncEngine *engine, const ZetBitstream *writer) {
    return writer->bitPosition + engine->bitsOutstanding;
}

// Element writers; `contexts` points at the element's first slot (ZetH264CabacSlot).
// mb_type of I slices: 0 I_NxN, 1..24 Intra 16x16 (25, I_PCM, is never coded).
void ZetH264CabacWriteMbTypeI(ZetH264CabacEncEngine *engine, ZetBitstream *writer, ZetH264CabacContext *contexts,
                              uint32_t increment, uint32_t mbType);
// mb_type of P slices: 0..3 inter, 5..29 intra.
void ZetH264CabacWriteMbTypeP(ZetH264CabacEncEngine *engine, ZetBitstream *writer, ZetH264CabacContext *contexts,
                              uint32_t mbType);
void ZetH264CabacWriteSubMbType(ZetH264CabacEncEngine *engine, ZetBitstream *writer, ZetH264CabacContext *contexts,
                                uint32_t subMbType);
// a: condition terms of the left macroblock's 8x8 blocks 1 and 3, b: of the top's blocks 2 and 3.
void ZetH264CabacWriteCbpLuma(ZetH264CabacEncEngine *engine, ZetBitstream *writer, ZetH264CabacContext *contexts,
                              const uint8_t a[2], const uint8_t b[2], uint32_t cbpLuma);
void ZetH264CabacWriteCbpChroma(ZetH264CabacEncEngine *engine, ZetBitstream *writer, ZetH264CabacContext *contexts,
                                uint32_t increment0, uint32_t increment1, uint32_t cbpChroma);
// delta in -26..25.
void ZetH264CabacWriteMbQpDelta(ZetH264CabacEncEngine *engine, ZetBitstream *writer, ZetH264CabacContext *contexts,
                                uint32_t increment, int32_t delta);
void ZetH264CabacWriteRemIntraMode(ZetH264CabacEncEngine *engine, ZetBitstream *writer, ZetH264CabacContext *context,
                                   uint32_t mode);
void ZetH264CabacWriteIntraChromaMode(ZetH264CabacEncEngine *engine, ZetBitstream *writer,
                                      ZetH264CabacContext *contexts, uint32_t increment, uint32_t mode);
void ZetH264CabacWriteRefIdx(ZetH264CabacEncEngine *engine, ZetBitstream *writer, ZetH264CabacContext *contexts,
                             uint32_t increment, uint32_t refIdx);
void ZetH264CabacWriteMvd(ZetH264CabacEncEngine *engine, ZetBitstream *writer, ZetH264CabacContext *contexts,
                          uint32_t increment, int32_t mvd);
// residual_block_cabac: cbf null for 64-coefficient blocks (last 63). Levels at
// coefficients[y * stride + x] over scan positions first..last (last 3: the 2x2
// chroma DC in raster order). *count gets the non-zero levels; returns 1 when
// the block had any.
uint32_t ZetH264WriteResidualBlockCabac(ZetH264CabacEncEngine *engine, ZetBitstream *writer, ZetH264CabacContext *cbf,
                                        uint32_t cbfIncrement, ZetH264CabacContext *significant,
                                        ZetH264CabacContext *last, ZetH264CabacContext *level,
                                        const int16_t *coefficients, int32_t stride, uint32_t first, uint32_t lastIdx,
                                        uint8_t *count);

// One macroblock of a CABAC slice from its record and the band's levels and
// cbp, into the band's engine and writer. P_Skip codes only its flag and
// reports 0 bits. A P_8x8ref0 decision is written (and recorded) as P_8x8.
// *residualBits gets the residual's share of the returned bits.
uint32_t ZetH264WriteMbCabac(const struct ZetH264EncLayerState *layer, struct ZetH264EncBandCtx *band,
                             uint8_t neighbours, uint32_t mbAddr, uint32_t *residualBits);
