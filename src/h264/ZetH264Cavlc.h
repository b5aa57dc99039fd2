// CAVLC macroblock parsing: one coded macroblock (AVC and SVC syntax) into its
// record, the coefficient levels at their sample positions, the motion vectors
// reconstructed through the neighbour caches. The caller has set the
// macroblock address and loaded the caches; input is hostile, so every value
// outside its syntax range fails the parse (0) with one DEBUG log line.
#pragma once

#include "Os/ZetBitstream.h"
#include "h264/ZetH264MbData.h"

struct ZetH264SqLyrData;

// coeff_token columns of the standard's table: nC 0..1, 2..3, 4..7, 8 and up, -1.
enum ZetH264CoeffTokenClass : uint32_t {
    ZET_H264_COEFF_TOKEN_NC0 = 0,
    ZET_H264_COEFF_TOKEN_NC2 = 1,
    ZET_H264_COEFF_TOKEN_NC4 = 2,
    ZET_H264_COEFF_TOKEN_NC8 = 3,
    ZET_H264_COEFF_TOKEN_CHROMA_DC = 4,
};

// The class of a block whose neighbours give nC.
inline uint32_t ZetH264CavlcTokenClassOf(uint32_t nC) {
    return nC < 2 ? ZET_H264_COEFF_TOKEN_NC0 : nC < 4 ? ZET_H264_COEFF_TOKEN_NC2 : nC < 8 ? ZET_H264_COEFF_TOKEN_NC4
                                                                                       : ZET_H264_COEFF_TOKEN_NC8;
}

// Nonzero when parsed, 0 on failure (the slice is then refused with 33).
uint32_t ZetGetMbDataCavlc(struct ZetH264SqLyrData *layer, ZetH264SliceCtx *context, uint32_t mbAddr,
                           uint32_t flag);
// Bits read, 0 for an invalid block. Levels go to array[y * stride + x].
uint32_t ZetH264CavlcReadResidualBlock(ZetBitstream *stream, int16_t *array, int32_t stride, uint32_t startIdx,
                                       uint32_t endIdx, uint32_t tokenClass, uint8_t *totalCoeff, ZetBool interleave,
                                       uint32_t subBlock);
// One macroblock's residual blocks: where their levels go (luma and chroma at
// their sample positions, the DC blocks apart), its coded_block_pattern and
// the neighbours (null where unavailable) whose counts give the token classes.
struct ZetH264CavlcMbResidual {
    ZetH264MbData *mb; // its counts and nonzero flags are written
    const ZetH264MbData *left, *top;
    int16_t *luma;
    int32_t lumaStride;
    int16_t *chroma[2];
    int32_t chromaStride;
    int16_t *lumaDc;      // stride 4, read for Intra 16x16
    int16_t *chromaDc[2]; // stride 2
    uint8_t cbpLuma, cbpChroma;
    bool intra16x16;
};
// False on an invalid block; the stream is then left where that block's read stopped.
bool ZetH264CavlcReadMbResidual(ZetBitstream *stream, const ZetH264CavlcMbResidual *residual);
// Code length in bits (0 when no code of the table matches).
uint32_t ZetH264CavlcReadCoeffToken(uint32_t tokenClass, ZetBitstream *stream, uint8_t *totalCoeff,
                                    uint8_t *trailingOnes);
// Block 0..15 luma, 16..19 Cb, 20..23 Cr; the neighbours' macroblocks are
// given by address in records. Returns the coeff_token class 0..3.
uint32_t ZetH264CavlcNC(uint8_t availability, uint32_t leftMbAddr, uint32_t topMbAddr, const ZetH264MbData *records,
                        uint32_t block);
uint32_t ZetH264BitReaderGetTe(ZetBitstream *stream, uint32_t range, uint32_t *value);
// The standard's code tables as lengths and codes, shared with the encoder's
// writer: coeff_token per 4 x TotalCoeff + TrailingOnes (nC classes 0..2, then
// chroma DC), total_zeros per TotalCoeff - 1 and value (4x4 blocks, chroma DC),
// run_before per zerosLeft - 1 (row 6 for more than six) and run.
extern const uint8_t (&kZetH264CoeffTokenLength)[3][68];
extern const uint8_t (&kZetH264CoeffTokenCode)[3][68];
extern const uint8_t (&kZetH264ChromaDcCoeffTokenLength)[20];
extern const uint8_t (&kZetH264ChromaDcCoeffTokenCode)[20];
extern const uint8_t (&kZetH264TotalZerosLength)[15][16];
extern const uint8_t (&kZetH264TotalZerosCode)[15][16];
extern const uint8_t (&kZetH264ChromaDcTotalZerosLength)[3][4];
extern const uint8_t (&kZetH264ChromaDcTotalZerosCode)[3][4];
extern const uint8_t (&kZetH264RunBeforeLength)[7][7];
extern const uint8_t (&kZetH264RunBeforeCode)[7][7];
inline int32_t ZetH264Clip3(int32_t lo, int32_t hi, int32_t x) { return x < lo ? lo : x > hi ? hi : x; }
