// Macroblock records (one per macroblock of a layer, raster order), the
// one-byte neighbour availability of a macroblock, the 24-byte availability map
// of its 4x4 blocks, slice starts, and the slice context. A set availability
// bit means the neighbour exists and lies in the same slice.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetBitstream.h"
#include "Os/ZetTypes.h"
#include "h264/ZetH264Cabac.h"
#include "h264/ZetH264Dsp.h"
#include "h264/ZetH264SliceHeader.h"

struct ZetH264Picture;

// Kinds of 10 and above count as inter for constrained intra prediction; kinds
// below 100 count as intra for deblocking and inter-layer prediction.
enum ZetH264MbKind : uint16_t {
    ZET_H264_MB_INTRA_4X4 = 0,
    ZET_H264_MB_INTRA_8X8 = 1,
    ZET_H264_MB_INTRA_16X16 = 2,
    ZET_H264_MB_I_PCM = 3,
    ZET_H264_MB_INTRA_BASE = 10,
    ZET_H264_MB_UNUSABLE_BASE = 100,
    ZET_H264_MB_P_SKIP = 101,
    ZET_H264_MB_P = 102,
    ZET_H264_MB_INTER_INHERITED = 110,
};

// Bits of the neighbour byte and of the block availability map; right and
// bottom exist only in the layer's neighbour map.
enum ZetH264Neighbour : uint8_t {
    ZET_H264_NEIGHBOUR_TOP_LEFT = 1,
    ZET_H264_NEIGHBOUR_TOP_RIGHT = 2,
    ZET_H264_NEIGHBOUR_TOP = 4,
    ZET_H264_NEIGHBOUR_LEFT = 8,
    ZET_H264_NEIGHBOUR_RIGHT = 16,
    ZET_H264_NEIGHBOUR_BOTTOM = 32,
};

// coded_block_flag bytes: 16 luma, 4 Cb AC, 4 Cr AC, then the three DC flags.
enum { ZET_H264_CBF_LUMA_DC = 24, ZET_H264_CBF_CB_DC = 25, ZET_H264_CBF_CR_DC = 26, ZET_H264_CBF_COUNT = 27 };

typedef struct ZetH264MbData {
    uint16_t kind; // ZetH264MbKind
    uint8_t lumaQp;
    uint8_t chromaQp;
    ZetH264MotionVector mv[16]; // luma4x4BlkIdx order
    // total_coeff per 4x4 block. With the 8x8 transform CAVLC keeps each 4x4
    // block's count (its nC needs them); CABAC stores the 8x8 block's count in
    // all four entries. Other readers use only the nonzero flags.
    uint8_t totalCoeffLuma[16];
    uint8_t totalCoeffCb[4];
    uint8_t totalCoeffCr[4];
    uint8_t nonzeroLuma[16]; // with the 8x8 transform, all four of a coded 8x8 block
    uint8_t nonzeroCb[4];
    uint8_t nonzeroCr[4];
    uint8_t residualPredNonzero[16]; // raster order of the 4x4 blocks
    // prev_intra_pred_mode_flag << 7 | rem_intra_pred_mode; Intra 16x16: byte 0 is the mode.
    uint8_t intraPredModes[16];
    // Set when the layer is set up; the resets leave these four alone.
    int32_t layerValues[2];
    int32_t lumaOffset;
    int32_t chromaOffset;
    uint8_t decoded;
    uint8_t deblocked;
    uint8_t disableDeblockingFilterIdc;
    int8_t filterOffsetA;
    int8_t filterOffsetB;
    uint8_t mbType; // as coded; 9 for a skipped macroblock
    uint8_t transformSize8x8Flag;
    uint8_t intraChromaPredMode;
    uint8_t subMbType[4];
    uint8_t refIdxL0[4];
    ZetH264MotionVector mvd[16];
    uint8_t codedBlockPattern; // luma in bits 0..3, chroma << 4
    int8_t mbQpDelta;
    uint8_t codedBlockFlags[ZET_H264_CBF_COUNT];
    uint8_t sliceNumber;
    uint8_t baseModeFlag;
    uint8_t residualPredictionFlag;
    uint8_t motionPredictionFlagL0[4];
    // The reference picture motion compensation used per 8x8 partition.
    const struct ZetH264Picture *refPic[4];
    // QP of Cr (from second_chroma_qp_index_offset, which equals the first
    // offset when the PPS has none).
    uint8_t crQp;
} ZetH264MbData;

// The 24-byte block availability map: 16 luma blocks in 4x4 block order,
// then 4 Cb and 4 Cr blocks in raster order.
enum { ZET_H264_BLOCK_MAP_CB = 16, ZET_H264_BLOCK_MAP_CR = 20, ZET_H264_BLOCK_MAP_SIZE = 24 };

// The slice context sizes its RBSP buffer between these bounds; every RBSP
// copy carries 500 filler bytes.
enum {
    ZET_H264_RBSP_INITIAL = 2000,
    ZET_H264_RBSP_FILLER = 500,
    ZET_H264_RBSP_MAX = 100000,
    ZET_H264_REF_LIST_SIZE = 17,
};

typedef struct ZetH264SliceCtx {
    ZetAllocator *allocator;
    ZetBool free; // not taken by a decoding call
    uint32_t mbAddr;
    uint32_t mbX;
    uint32_t mbY;
    ZetBool mbActive;
    uint32_t mbCounters[2]; // cleared per macroblock
    uint8_t blockAvailability[ZET_H264_BLOCK_MAP_SIZE];
    uint8_t *rbsp;
    uint32_t rbspCapacity;
    ZetBitstream bitstream; // over rbsp
    ZetH264BlockKernel inverseTransform4x4;
    // Reference lists 0 and 1 (list 1 stays cleared: P slices only).
    struct ZetH264Picture *refPicList[2][ZET_H264_REF_LIST_SIZE];
    uint32_t refPicCount[2]; // entries in use of each list
    // Inter and inter-layer intra prediction of the current macroblock (strides 16 and 8).
    uint8_t predLuma[256];
    uint8_t predCb[64];
    uint8_t predCr[64];
    // Inter-layer residual of the current macroblock (strides 16 and 8).
    int16_t residualLuma[256];
    int16_t residualCb[64];
    int16_t residualCr[64];
    ZetH264SliceHeader sliceHeader;
    uint8_t sliceQp;
    uint8_t qpY;                // running luma QP of the macroblock parse
    uint32_t mbsRemaining;      // first_mb_in_slice to the end of the picture
    // Motion of the current macroblock's neighbourhood: 5 rows of 6 vectors
    // and 3 rows of 4 references (ZetH264MvPred.h).
    ZetH264MotionVector mvCache[30];
    int16_t refCache[12];
    uint8_t cbpLuma;   // bits 0..3
    uint8_t cbpChroma; // 0, 1 or 2
    // Levels at their sample positions (cleared per macroblock), and I_PCM samples.
    int16_t coeffLuma[256];  // stride 16
    int16_t coeffCb[64];     // stride 8
    int16_t coeffCr[64];
    int16_t coeffLumaDc[16]; // Intra 16x16, stride 4
    int16_t coeffCbDc[4];    // stride 2
    int16_t coeffCrDc[4];
    // CABAC: the engine over the cursor, the slice's contexts, the mvd and
    // reference-context caches (layouts of mvCache and refCache), the increments.
    ZetH264CabacEngine cabacEngine;
    ZetH264CabacContext cabacContexts[ZET_H264_CABAC_CONTEXT_COUNT];
    ZetH264MotionVector mvdCache[30];
    int16_t refCtxCache[12];
    ZetH264CabacIncrements cabacIncrements;
    uint32_t decodedMbs;   // by the last slice decoded in this context
    uint32_t codecVersion; // the sender's, copied per slice
    // Taken under the decoder lock for the loops, which run without it.
    uint8_t singleLoop;
    uint8_t sliceNumber;
} ZetH264SliceCtx;

// Resets `count` records: kind Intra 16x16, mb_type 1, all else 0 except the
// four layer values.
void ZetH264MbDataInit(ZetH264MbData *records, uint32_t count);
// A picture whose records are reset as their macroblocks begin: at its end
// the records no slice decoded (decoded[i] 0) get the reset they missed, so
// every record ends as with ZetH264MbDataInit.
void ZetH264MbDataInitUndecoded(ZetH264MbData *records, const uint8_t *decoded, uint32_t count);
// Before the encoder codes a macroblock: clears what coding fills.
void ZetH264MbRecordClear(ZetH264MbData *record);
// The block map from a macroblock's neighbour byte.
void ZetH264BlockAvailabilityInit(uint8_t map[ZET_H264_BLOCK_MAP_SIZE], uint8_t neighbourByte);
// Marks a slice starting at firstMb: the neighbours before it become absent.
void ZetH264MarkSliceStart(uint8_t *neighbourBytes, uint8_t *sliceStarts, uint32_t firstMb, uint32_t mbsPerRow,
                           uint32_t mbCount);

// Null when the 2000-byte RBSP buffer cannot be allocated.
ZetH264SliceCtx *ZetH264SliceCtxConstruct(ZetH264SliceCtx *context, ZetAllocator *allocator);
void ZetH264SliceCtxDestruct(ZetH264SliceCtx *context);
void ZetH264SliceCtxSetMbAddr(ZetH264SliceCtx *context, uint32_t mbAddr, uint8_t neighbourByte, uint32_t mbsPerRow);
// Makes the RBSP buffer hold byteCount + 500 bytes (at most 100000); false
// beyond that or when the allocation fails (then the capacity is 0).
ZetBool ZetH264SliceCtxReserve(ZetH264SliceCtx *context, uint32_t byteCount);
void ZetH264SliceCtxSelectInverseTransform(ZetH264SliceCtx *context, ZetBool columnsFirst);
