// The macroblock parse shared by CAVLC and CABAC slices: one flow (SVC flags,
// mb_type, partitions, intra modes, coded_block_pattern, QP, residual) over an
// element reader of each entropy coder. Records and caches are written the
// same way by both; every value outside its syntax range fails the parse.
#include <array>
#include <cstring>
#include <span>

#include "h264/ZetH264Cabac.h"
#include "h264/ZetH264Cavlc.h"
#include "h264/ZetH264Layer.h"
#include "h264/ZetH264MvPred.h"
#include "h264/ZetH264ParameterSets.h"
#include "h264/ZetH264Picture.h"
#include "h264/ZetH264SyntaxInternal.h"

namespace {

using namespace zet_h264_syntax;

constexpr uint8_t kH264MbParseLeft = ZET_H264_NEIGHBOUR_LEFT, kH264MbParseTop = ZET_H264_NEIGHBOUR_TOP;

// coded_block_pattern by codeNum: Intra_4x4/Intra_8x8 column, Inter column.
constexpr uint8_t kCbpIntra[48] = {47, 31, 15, 0,  23, 27, 29, 30, 7,  11, 13, 14, 39, 43, 45, 46,
                                   16, 3,  5,  10, 12, 19, 21, 26, 28, 35, 37, 42, 44, 1,  2,  4,
                                   8,  17, 18, 20, 24, 6,  9,  22, 25, 32, 33, 34, 36, 40, 38, 41};
// The low four bits are the luma quadrants and the bits above them the chroma value, as ParseTail
// splits them. codeNum 0 gives 0 here, nothing coded, but 47 in the intra table: all four
// quadrants with chroma 2.
constexpr uint8_t kCbpInter[48] = {0,  16, 1,  2,  4,  8,  32, 3,  5,  10, 12, 15, 47, 7,  11, 13,
                                   14, 6,  9,  31, 35, 37, 42, 44, 33, 34, 36, 40, 39, 43, 45, 46,
                                   17, 18, 20, 24, 19, 21, 26, 28, 23, 27, 29, 30, 22, 25, 38, 41};

// Partitions of P_L0_16x16, P_L0_L0_16x8, P_L0_L0_8x16 (positions in 4x4 blocks).
struct H264MbParsePartition {
    std::array<uint8_t, 4> quadrants; // the first quadrantCount
    uint8_t quadrantCount;
    uint8_t x, y, width, height;
    // The span points into this object, so it must not outlive it; the partitions used here live
    // in a constant table.
    auto Quadrants() const { return std::span<const uint8_t>(quadrants.data(), quadrantCount); }
};
// Indexed by mb_type 0 to 2, then by partition. Row 0 has an empty second entry, which
// ParsePartitions does not reach because it counts one partition there. The last entry reads:
// quadrants 1 and 3, starting at column 2, row 0, two blocks wide and four high.
constexpr H264MbParsePartition kH264MbParsePartitions[3][2] = {
    {{{0, 1, 2, 3}, 4, 0, 0, 4, 4}, {}},
    {{{0, 1}, 2, 0, 0, 4, 2}, {{2, 3}, 2, 0, 2, 4, 2}},
    {{{0, 2}, 2, 0, 0, 2, 4}, {{1, 3}, 2, 2, 0, 2, 4}},
};

// Per sub_mb_type: sub-partitions, their first block in the quadrant, size, width class.
struct SubPartition {
    uint8_t count;
    // Block numbers inside the quadrant, 0 and 1 above 2 and 3. The lower 8x4 half therefore
    // starts at 2 and the right 4x8 half at 1.
    uint8_t firstBlocks[4];
    uint8_t width, height;
    uint8_t widthClass;
};
constexpr SubPartition kH264MbParseSubPartitions[4] = {
    {1, {0}, 2, 2, ZET_H264_WIDTH_8},
    {2, {0, 2}, 2, 1, ZET_H264_WIDTH_8},
    {2, {0, 1}, 1, 2, ZET_H264_WIDTH_4},
    {4, {0, 1, 2, 3}, 1, 1, ZET_H264_WIDTH_4},
};

// State of one macroblock's parse, filled by Begin and shared by reference with the element
// reader. The pointers borrow from the layer and the slice context, so both must outlive the
// parse.
struct MbParse {
    const char *function;
    ZetH264SqLyrData *layer;
    ZetH264SliceCtx *context;
    ZetBitstream *s;
    ZetH264MbData *mb;
    uint32_t mbAddr;
    uint8_t neighbours; // the macroblock's neighbour byte
    bool svc;
    bool predicted; // P or EP slice
    // Levels are written here directly: into the slice context's buffers or, for a reference
    // layer, at the macroblock's place in the coefficient picture. The stride differs between the
    // two, so it has to be used for each row step.
    int16_t *luma;
    int32_t lumaStride;
    int16_t *chroma[2];
    int32_t chromaStride;
};

// Returning the failure value lets a caller log and leave in one statement; 0 means failure
// through the whole parse.
uint32_t Fail(const MbParse &p, const char *message) {
    ZET_H264_SYNTAX_LOG(p.function, "%s", message);
    return 0;
}

// The sums are formed as int and cut back to 16 bits, so they wrap: 32767 + 1 becomes -32768.
ZetH264MotionVector Add(ZetH264MotionVector a, ZetH264MotionVector b) {
    return {(int16_t)(a.x + b.x), (int16_t)(a.y + b.y)};
}

// The reference-cache entry of a quadrant.
uint32_t RefEntry(uint32_t quadrant) { return 5 + (quadrant & 1) + 4 * (quadrant >> 1); }

// Elements of CAVLC slices.
struct CavlcReader {
    MbParse &p;
    uint32_t Bit() { return Bits(p.s, 1); }
    uint32_t BaseModeFlag() { return Bit(); }
    uint32_t MbType() { return Ue(p.s); }
    uint32_t SubMbType() { return Ue(p.s); }
    uint32_t MotionPredictionFlag() { return Bit(); }
    // The code is truncated by the largest index, so the active reference count must match the
    // stream or every later element is misread. The quadrant is ignored, as CAVLC has no neighbour
    // contexts here. ReadRefIdx checks the range.
    uint32_t RefIdx(uint32_t) {
        uint32_t value;
        ZetH264BitReaderGetTe(p.s, p.context->sliceHeader.num_ref_idx_l0_active_minus1, &value);
        return value;
    }
    ZetH264MotionVector Mvd(uint32_t) {
        ZetH264MotionVector v;
        // The horizontal component comes first in the stream; the two reads must not change
        // places.
        v.x = Se16(p.s);
        v.y = Se16(p.s);
        return v;
    }
    // StoreMotion then records an mvd only in the first block of a partition, since no element of
    // this reader depends on earlier mvds.
    static constexpr bool kMvdInEveryBlock = false;
    uint32_t Transform8x8Flag() { return Bit(); }
    uint32_t PrevIntraPredModeFlag() { return Bit(); }
    uint32_t RemIntraPredMode() { return Bits(p.s, 3); }
    uint32_t IntraChromaPredMode() { return Ue(p.s); }
    // Nothing to restart: the bit reader simply goes on behind the last sample.
    void AfterPcm() {}
    uint32_t ResidualPredictionFlag(bool) { return Bit(); }
    // The cbp byte; 0x100 for a codeNum out of range.
    uint32_t CodedBlockPattern(bool intraColumn) {
        const uint32_t codeNum = Ue(p.s);
        // Checked before both tables, which have 48 entries. 0x100 cannot be a pattern byte, so
        // ParseTail recognises it with its test against 0xFF.
        if (codeNum > 47)
            return 0x100;
        const ZetH264SliceHeader &h = p.context->sliceHeader;
        // Taken when the slice of an SVC layer codes at most 15 scan positions: a range of 0 to 14
        // gives 14 and enters, 0 to 15 gives 15 and does not. The left neighbour is preferred to
        // the top one, and without either the pattern is 0. codeNum 1 then reads table entry 0,
        // and 47 reads entry 46.
        if (p.svc && h.scan_idx_end - h.scan_idx_start <= 14) {
            // codeNum 0 repeats a neighbour's pattern; the others shift by one.
            if (codeNum == 0)
                return (p.neighbours & kH264MbParseLeft) ? p.layer->mbData[p.mbAddr - 1].codedBlockPattern
                       : (p.neighbours & kH264MbParseTop)
                           ? p.layer->mbData[p.mbAddr - p.layer->mbWidth].codedBlockPattern
                           : 0;
            return intraColumn ? kCbpIntra[codeNum - 1] : kCbpInter[codeNum - 1];
        }
        return intraColumn ? kCbpIntra[codeNum] : kCbpInter[codeNum];
    }
    // ParseTail then leaves the record's codedBlockPattern alone for Intra 16x16; the values
    // derived from mb_type stay in the context's cbpLuma and cbpChroma.
    static constexpr bool kCbpOfIntra16x16Stored = false;
    int32_t MbQpDelta() { return Se(p.s); }
    uint32_t Residual(bool intra16x16);
    uint32_t Finish() { return 1; }
};

// Gathers everything the coefficient reader needs into one argument: the record, its neighbours,
// the destinations for levels and DC values, and the pattern.
uint32_t CavlcReader::Residual(bool intra16x16) {
    ZetH264SliceCtx *c = p.context;
    ZetH264CavlcMbResidual r;
    r.mb = p.mb;
    // The availability test must come before the address is formed. For macroblock 0, mbAddr - 1
    // wraps to a huge unsigned index far outside mbData.
    r.left = (p.neighbours & kH264MbParseLeft) != 0 ? &p.layer->mbData[p.mbAddr - 1] : nullptr;
    r.top = (p.neighbours & kH264MbParseTop) != 0 ? &p.layer->mbData[p.mbAddr - p.layer->mbWidth] : nullptr;
    r.luma = p.luma;
    r.lumaStride = p.lumaStride;
    r.chroma[0] = p.chroma[0];
    r.chroma[1] = p.chroma[1];
    r.chromaStride = p.chromaStride;
    r.lumaDc = c->coeffLumaDc;
    r.chromaDc[0] = c->coeffCbDc;
    r.chromaDc[1] = c->coeffCrDc;
    // Taken from the context, not from the record, because the pattern of an Intra 16x16
    // macroblock is set only there for CAVLC.
    r.cbpLuma = c->cbpLuma;
    r.cbpChroma = c->cbpChroma;
    r.intra16x16 = intra16x16;
    return ZetH264CavlcReadMbResidual(p.s, &r) ? 1 : Fail(p, "Invalid coefficient bits");
}

// Elements of CABAC slices; the increments come from the neighbour loader.
struct CabacReader {
    // Must stay the first member: the initialisers below use it, and members are initialised in
    // the order of their declaration.
    MbParse &p;
    ZetH264CabacEngine *e = &p.context->cabacEngine;
    ZetH264CabacContext *c = p.context->cabacContexts;
    // A reference, so the increments have to be loaded for this macroblock before its first
    // element is decoded.
    const ZetH264CabacIncrements &inc = p.context->cabacIncrements;
    uint32_t Decision(uint32_t slot) { return ZetH264CabacDecodeDecision(e, p.s, &c[slot]); }
    uint32_t BaseModeFlag() { return Decision(ZET_H264_CABAC_BASE_MODE + inc.baseMode); }
    uint32_t MbType() {
        return p.predicted ? ZetH264CabacDecodeMbTypeP(e, p.s, &c[ZET_H264_CABAC_MB_TYPE])
                           : ZetH264CabacDecodeMbTypeI(e, p.s, &c[ZET_H264_CABAC_MB_TYPE], inc.mbTypeI);
    }
    uint32_t SubMbType() { return ZetH264CabacDecodeSubMbTypeP(e, p.s, &c[ZET_H264_CABAC_SUB_MB_TYPE]); }
    uint32_t MotionPredictionFlag() { return Decision(ZET_H264_CABAC_MOTION_PREDICTION); }
    // The increment is taken from refCtxCache, not refCache: SetReference enters 0 there for a
    // motion-predicted quadrant, so that it does not count as a larger index. Earlier quadrants
    // must already be stored.
    uint32_t RefIdx(uint32_t quadrant) {
        return ZetH264CabacDecodeRefIdx(e, p.s, &c[ZET_H264_CABAC_REF_IDX],
                                        ZetH264CabacRefIdxCtxIdxInc(p.context->refCtxCache, RefEntry(quadrant)));
    }
    // The entry is the block's position in mvdCache. The mvds of earlier partitions have to be in
    // that cache already, as the increment of each component is derived from them.
    ZetH264MotionVector Mvd(uint32_t entry) {
        ZetH264MotionVector v;
        v.x = ZetH264CabacDecodeMvd(e, p.s, &c[ZET_H264_CABAC_MVD_X],
                                    ZetH264CabacMvdCtxIdxIncX(p.context->mvdCache, entry));
        v.y = ZetH264CabacDecodeMvd(e, p.s, &c[ZET_H264_CABAC_MVD_Y],
                                    ZetH264CabacMvdCtxIdxIncY(p.context->mvdCache, entry));
        return v;
    }
    // The context of a later mvd depends on the mvds of the 4x4 blocks to its left and above, so
    // StoreMotion repeats the value in all blocks of the partition.
    static constexpr bool kMvdInEveryBlock = true;
    uint32_t Transform8x8Flag() {
        return Decision(ZET_H264_CABAC_TRANSFORM_8X8 + inc.transform8x8);
    }
    uint32_t PrevIntraPredModeFlag() { return Decision(ZET_H264_CABAC_PREV_INTRA_PRED); }
    uint32_t RemIntraPredMode() {
        return ZetH264CabacDecodeRemIntraPredMode(e, p.s, &c[ZET_H264_CABAC_REM_INTRA_PRED]);
    }
    uint32_t IntraChromaPredMode() {
        return ZetH264CabacDecodeIntraChromaPredMode(e, p.s, &c[ZET_H264_CABAC_CHROMA_PRED], inc.chromaPred);
    }
    // The samples end the arithmetic code; it starts again behind them.
    void AfterPcm() { ZetH264CabacInitEngine(e, p.s); }
    uint32_t ResidualPredictionFlag(bool baseMode) {
        return Decision(ZET_H264_CABAC_RESIDUAL_PREDICTION + (baseMode ? 0 : 1));
    }
    // The column argument has no use here, since luma and chroma are decoded as separate elements
    // rather than through a codeNum table. Luma 15 with chroma 2 gives 15 | 2 << 4 = 47.
    uint32_t CodedBlockPattern(bool) {
        const uint32_t luma = ZetH264CabacDecodeCbpLuma(e, p.s, &c[ZET_H264_CABAC_CBP_LUMA], inc.cbpLumaA, inc.cbpLumaB);
        const uint32_t chroma =
            ZetH264CabacDecodeCbpChroma(e, p.s, &c[ZET_H264_CABAC_CBP_CHROMA], inc.cbpChroma[0], inc.cbpChroma[1]);
        return luma | chroma << 4;
    }
    // Contexts of later macroblocks look at the pattern in their neighbours' records, so ParseTail
    // has to store it for Intra 16x16 as well.
    static constexpr bool kCbpOfIntra16x16Stored = true;
    int32_t MbQpDelta() {
        // The previous macroblock of the slice with a QP change and coefficients (or Intra 16x16).
        const ZetH264MbData *previous = p.mb - 1;
        // The address test stands first, so the first macroblock of a slice does not look at the
        // record before it. This parse writes mbQpDelta only when it reads one. The tests of kind
        // and pattern therefore keep a value left from earlier use of the record from counting.
        const uint32_t increment =
            p.mbAddr > p.context->sliceHeader.first_mb_in_slice && previous->mbQpDelta != 0 &&
                    previous->kind != ZET_H264_MB_I_PCM &&
                    (previous->kind == ZET_H264_MB_INTRA_16X16 || previous->codedBlockPattern != 0)
                ? 1
                : 0;
        return ZetH264CabacDecodeMbQpDelta(e, p.s, &c[ZET_H264_CABAC_MB_QP_DELTA], increment);
    }
    uint32_t Residual(bool intra16x16);
    // The engine notes an overlong element in a flag, which is looked at once per macroblock
    // instead of after each element.
    uint32_t Finish() {
        if (e->bounded)
            return Fail(p, "Invalid bitstream: a CABAC element runs beyond its largest value");
        return 1;
    }
};

// Reads luma DC, luma blocks, chroma DC and chroma AC in stream order. Each block's coded flag
// goes into the record at once, because the blocks to its right and below choose their context
// from it.
uint32_t CabacReader::Residual(bool intra16x16) {
    ZetH264MbData *mb = p.mb;
    ZetH264SliceCtx *ctx = p.context;
    // An unavailable neighbour counts as coded for intra macroblocks.
    const uint8_t unavailable = mb->kind < ZET_H264_MB_INTRA_BASE ? 1 : 0;
    const bool hasLeft = (p.neighbours & kH264MbParseLeft) != 0, hasTop = (p.neighbours & kH264MbParseTop) != 0;
    // Gives the flag of a block across the macroblock edge, or the default when that neighbour
    // cannot be used.
    const auto edge = [&](bool available, uint8_t flag) { return available ? flag : unavailable; };
    // Offsets into the context array at which the contexts of one block type begin, one for each
    // element of a residual block.
    struct Category {
        uint32_t cbf, significant, last, level;
    };
    constexpr Category kLumaDc = {61, 81, 157, 233}, kLumaAc = {65, 96, 172, 243}, kLuma4x4 = {69, 110, 186, 253},
                       kChromaDc = {73, 140, 216, 273}, kChromaAc = {77, 143, 219, 282};
    const auto read = [&](const Category &cat, uint32_t increment, int16_t *array, int32_t stride, uint32_t startIdx,
                          uint32_t endIdx, uint8_t *count) {
        return ZetH264CabacDecodeResidualBlock(e, p.s, &c[cat.cbf], increment, &c[cat.significant], &c[cat.last],
                                               &c[cat.level], array, stride, startIdx, endIdx, count);
    };
    uint8_t count;
    if (intra16x16) {
        // Left counts 1 and top counts 2, so the increment is 0 to 3. In an intra macroblock, a
        // left flag of 0 and a missing top neighbour give 0 + 2 * 1 = 2.
        const uint32_t increment = edge(hasLeft, inc.cbfDcA[0]) + 2u * edge(hasTop, inc.cbfDcB[0]);
        mb->codedBlockFlags[ZET_H264_CBF_LUMA_DC] =
            (uint8_t)read(kLumaDc, increment, ctx->coeffLumaDc, 4, 0, 15, &count);
    }
    const Category &lumaCategory = intra16x16 ? kLumaAc : kLuma4x4;
    for (uint32_t q = 0; q < 4; ++q) {
        // A skipped quadrant keeps its counts and flags as they were. Quadrant 1 still reads flags
        // 1 and 3 of quadrant 0 as its left neighbours, so the record's flags must be zero before
        // this call.
        if ((ctx->cbpLuma >> q & 1) == 0)
            continue;
        if (mb->transformSize8x8Flag) {
            int16_t *origin = p.luma + 8 * (int32_t)(q >> 1) * p.lumaStride + 8 * (int32_t)(q & 1);
            // No context for a coded flag is passed: with the 8x8 transform the stream has none
            // here, and the pattern bit already says that the quadrant is coded. All 64 levels
            // form one block.
            ZetH264CabacDecodeResidualBlock(e, p.s, nullptr, 0, &c[ZET_H264_CABAC_SIGNIFICANT_8X8],
                                            &c[ZET_H264_CABAC_LAST_8X8], &c[ZET_H264_CABAC_LEVEL_8X8], origin,
                                            p.lumaStride, 0, 63, &count);
            // The single count is repeated for the four 4x4 blocks, and their flags are set, so
            // that neighbours working in 4x4 blocks see coded blocks here.
            for (uint32_t sub = 0; sub < 4; ++sub) {
                mb->totalCoeffLuma[4 * q + sub] = count;
                mb->nonzeroLuma[4 * q + sub] = count;
                mb->codedBlockFlags[4 * q + sub] = 1;
            }
            continue;
        }
        for (uint32_t sub = 0; sub < 4; ++sub) {
            const uint32_t block = 4 * q + sub;
            const uint32_t x = 2 * (q & 1) + (sub & 1), y = 2 * (q >> 1) + (sub >> 1);
            // Turns a column and row back into the zigzag block number. Block 13 (q 3, sub 1) lies
            // at column 3, row 2; its left neighbour (2, 2) is block 12 and its top neighbour (3,
            // 1) is block 7.
            const auto index = [](uint32_t bx, uint32_t by) {
                return (bx & 1) + 2 * (by & 1) + 4 * ((bx >> 1) + 2 * (by >> 1));
            };
            const uint32_t a = x > 0 ? mb->codedBlockFlags[index(x - 1, y)] : edge(hasLeft, inc.cbfLumaA[y]);
            const uint32_t b = y > 0 ? mb->codedBlockFlags[index(x, y - 1)] : edge(hasTop, inc.cbfLumaB[x]);
            int16_t *origin = p.luma + 4 * (int32_t)y * p.lumaStride + 4 * (int32_t)x;
            // Intra 16x16 blocks start at scan position 1, because their DC levels were read above
            // as a block of their own.
            mb->codedBlockFlags[block] =
                (uint8_t)read(lumaCategory, a + 2 * b, origin, p.lumaStride, intra16x16 ? 1 : 0, 15, &count);
            mb->totalCoeffLuma[block] = count;
            mb->nonzeroLuma[block] = count;
        }
    }
    // Chroma value 1 means DC levels only and 2 means DC and AC, so the DC blocks are read for
    // both. Both components' DC blocks precede the first AC block.
    if (ctx->cbpChroma != 0) {
        int16_t *dc[2] = {ctx->coeffCbDc, ctx->coeffCrDc};
        for (uint32_t component = 0; component < 2; ++component) {
            const uint32_t increment =
                edge(hasLeft, inc.cbfDcA[1 + component]) + 2u * edge(hasTop, inc.cbfDcB[1 + component]);
            mb->codedBlockFlags[ZET_H264_CBF_CB_DC + component] =
                (uint8_t)read(kChromaDc, increment, dc[component], 2, 0, 3, &count);
        }
    }
    if (ctx->cbpChroma == 2) {
        uint8_t *counts[2] = {mb->totalCoeffCb, mb->totalCoeffCr};
        uint8_t *nonzero[2] = {mb->nonzeroCb, mb->nonzeroCr};
        for (uint32_t component = 0; component < 2; ++component)
            for (uint32_t k = 0; k < 4; ++k) {
                uint8_t *flags = &mb->codedBlockFlags[16 + 4 * component];
                // The four blocks of a component lie two by two. Block 3 takes flags 2 (left) and
                // 1 (top) from this macroblock, while block 0 takes both from the neighbours.
                const uint32_t a = (k & 1) ? flags[k - 1] : edge(hasLeft, inc.cbfChromaA[component][k >> 1]);
                const uint32_t b = (k & 2) ? flags[k - 2] : edge(hasTop, inc.cbfChromaB[component][k & 1]);
                int16_t *origin =
                    p.chroma[component] + 4 * (int32_t)(k >> 1) * p.chromaStride + 4 * (int32_t)(k & 1);
                flags[k] = (uint8_t)read(kChromaAc, a + 2 * b, origin, p.chromaStride, 1, 15, &count);
                counts[component][k] = count;
                nonzero[component][k] = count;
            }
    }
    return 1;
}

template <typename Reader> uint32_t ReadRefIdx(MbParse &p, Reader &r, uint32_t quadrant, uint32_t *value) {
    const uint32_t range = p.context->sliceHeader.num_ref_idx_l0_active_minus1;
    *value = r.RefIdx(quadrant);
    // The index is later narrowed to a byte and selects a reference picture, so a value above the
    // active range must stop here.
    if (*value > range) {
        ZET_H264_SYNTAX_LOG(p.function, "Invalid ref_idx_l0 %u", *value);
        return 0;
    }
    return 1;
}

// Outside an SVC layer nothing is read and the answer is false. Inside one, the slice header
// decides between a flag per partition and one default, and reading a bit in the default case
// would put the parse out of step.
template <typename Reader> bool MotionPredictionFlag(MbParse &p, Reader &r) {
    const ZetH264SliceHeader &h = p.context->sliceHeader;
    if (!p.svc)
        return false;
    return h.adaptive_motion_prediction_flag ? r.MotionPredictionFlag() != 0 : h.default_motion_prediction_flag != 0;
}

void SetReference(MbParse &p, uint32_t quadrant, uint32_t refIdx, bool motionPrediction) {
    p.mb->refIdxL0[quadrant] = (uint8_t)refIdx;
    // The cache is four entries wide with neighbours in its first row and column, so quadrants 0
    // to 3 land in entries 5, 6, 9 and 10.
    p.context->refCache[RefEntry(quadrant)] = (int16_t)refIdx;
    p.context->refCtxCache[RefEntry(quadrant)] = motionPrediction ? 0 : (int16_t)refIdx;
}

// The partition's vector and mvd into the record and the caches.
template <typename Reader>
void StoreMotion(MbParse &p, uint32_t x, uint32_t y, uint32_t width, uint32_t height, ZetH264MotionVector mv,
                 ZetH264MotionVector mvd) {
    // The 16x16 case covers all blocks of the record and needs no block numbers.
    if (width == 4 && height == 4) {
        ZetH264MvFillMacroblock(p.mb->mv, mv);
        if (Reader::kMvdInEveryBlock)
            ZetH264MvFillMacroblock(p.mb->mvd, mvd);
        else
            p.mb->mvd[0] = mvd;
    } else {
        for (uint32_t j = y; j < y + height; ++j)
            for (uint32_t i = x; i < x + width; ++i) {
                // Converts column and row to the zigzag block number: column 2, row 1 gives 0 + 2
                // + 4 * 1 = 6.
                const uint32_t block = (i & 1) + 2 * (j & 1) + 4 * ((i >> 1) + 2 * (j >> 1));
                p.mb->mv[block] = mv;
                if (Reader::kMvdInEveryBlock || (i == x && j == y))
                    p.mb->mvd[block] = mvd;
            }
    }
    // Both caches are filled before the next partition is read, since its vector prediction and
    // its mvd contexts use this one as a neighbour.
    ZetH264MvCacheFill(p.context->mvCache, x, y, width, height, mv);
    ZetH264MvCacheFill(p.context->mvdCache, x, y, width, height, mvd);
}

// P_L0_16x16, P_L0_L0_16x8, P_L0_L0_8x16.
template <typename Reader> uint32_t ParsePartitions(MbParse &p, Reader &r, uint32_t mbType) {
    // mb_type 0 is one 16x16 partition; 1 and 2 have two each. The stream holds all prediction
    // flags first, then all reference indices, then all mvds, hence three separate loops.
    const uint32_t count = mbType == 0 ? 1 : 2;
    const H264MbParsePartition *shapes = kH264MbParsePartitions[mbType];
    bool motionPrediction[2] = {false, false};
    for (uint32_t i = 0; i < count; ++i) {
        motionPrediction[i] = MotionPredictionFlag(p, r);
        for (uint8_t q : shapes[i].Quadrants())
            p.mb->motionPredictionFlagL0[q] = motionPrediction[i];
    }
    for (uint32_t i = 0; i < count; ++i) {
        // With motion prediction no index is read and the record's value is kept, so it must have
        // been put there before the parse.
        uint32_t refIdx = p.mb->refIdxL0[shapes[i].quadrants[0]];
        // With a single active reference the index is not in the stream.
        if (p.context->sliceHeader.num_ref_idx_l0_active_minus1 == 0)
            refIdx = 0;
        else if (!motionPrediction[i] && !ReadRefIdx(p, r, shapes[i].quadrants[0], &refIdx))
            return 0;
        // Stored before the next partition's index is read, as that index takes its CABAC context
        // from this one. All references are also in the cache before the first vector is
        // predicted.
        for (uint8_t q : shapes[i].Quadrants())
            SetReference(p, q, refIdx, motionPrediction[i]);
    }
    for (uint32_t i = 0; i < count; ++i) {
        const H264MbParsePartition &shape = shapes[i];
        const uint32_t first = 4 * shape.quadrants[0];
        const ZetH264MotionVector mvd = r.Mvd(ZetH264MvCacheEntry(shape.x, shape.y));
        // The vector already in the record serves as predictor when the motion prediction flag is
        // set; otherwise it is replaced below. It has to be fetched before StoreMotion overwrites
        // it.
        ZetH264MotionVector predictor = p.mb->mv[first];
        if (!motionPrediction[i]) {
            const int32_t refIdx = p.mb->refIdxL0[shape.quadrants[0]];
            // A whole macroblock uses the median of its neighbours, while the two halves of 16x8
            // and 8x16 have directional rules that depend on which half it is.
            if (mbType == 0)
                ZetH264PredictMotionVectorMedian(p.context->mvCache, p.context->refCache, refIdx, &predictor);
            else
                ZetH264PredictMotionVector(p.context->mvCache, p.context->refCache,
                                           mbType == 1 ? ZET_H264_PARTITION_16X8 : ZET_H264_PARTITION_8X16, refIdx,
                                           shape.quadrants[0], 0, mbType == 1 ? ZET_H264_WIDTH_16 : ZET_H264_WIDTH_8,
                                           &predictor);
        }
        StoreMotion<Reader>(p, shape.x, shape.y, shape.width, shape.height, Add(predictor, mvd), mvd);
    }
    return 1;
}

// P_8x8 and P_8x8ref0.
template <typename Reader> uint32_t ParseSubPartitions(MbParse &p, Reader &r, uint32_t mbType) {
    for (uint32_t q = 0; q < 4; ++q) {
        const uint32_t subType = r.SubMbType();
        // Larger values would index past the four shapes of kH264MbParseSubPartitions.
        if (subType > 3)
            return Fail(p, "Invalid sub_mb_type value");
        p.mb->subMbType[q] = (uint8_t)subType;
    }
    bool motionPrediction[4];
    for (uint32_t q = 0; q < 4; ++q) {
        motionPrediction[q] = MotionPredictionFlag(p, r);
        p.mb->motionPredictionFlagL0[q] = motionPrediction[q];
    }
    for (uint32_t q = 0; q < 4; ++q) {
        uint32_t refIdx = p.mb->refIdxL0[q];
        // mb_type 4 says that all four quadrants use reference 0, so no indices follow in the
        // stream.
        if (p.context->sliceHeader.num_ref_idx_l0_active_minus1 == 0 || mbType == 4)
            refIdx = 0;
        else if (!motionPrediction[q] && !ReadRefIdx(p, r, q, &refIdx))
            return 0;
        SetReference(p, q, refIdx, motionPrediction[q]);
    }
    for (uint32_t q = 0; q < 4; ++q) {
        const SubPartition &shape = kH264MbParseSubPartitions[p.mb->subMbType[q]];
        for (uint32_t j = 0; j < shape.count; ++j) {
            const uint32_t sub = shape.firstBlocks[j];
            // Quadrant 2 with sub-block 1 gives column 0 + 1 = 1 and row 2 + 0 = 2, counted in 4x4
            // blocks.
            const uint32_t x = 2 * (q & 1) + (sub & 1), y = 2 * (q >> 1) + (sub >> 1);
            const ZetH264MotionVector mvd = r.Mvd(ZetH264MvCacheEntry(x, y));
            ZetH264MotionVector predictor = p.mb->mv[4 * q + sub];
            if (!motionPrediction[q])
                ZetH264PredictMotionVector(p.context->mvCache, p.context->refCache, ZET_H264_PARTITION_OTHER,
                                           p.mb->refIdxL0[q], q, sub, shape.widthClass, &predictor);
            StoreMotion<Reader>(p, x, y, shape.width, shape.height, Add(predictor, mvd), mvd);
        }
    }
    return 1;
}

// Takes the type with the P slice offset already removed: 0 is Intra 4x4 or 8x8, 1 to 24 are Intra
// 16x16, and 25 is PCM.
template <typename Reader> uint32_t ParseIntra(MbParse &p, Reader &r, uint32_t type) {
    ZetH264MbData *mb = p.mb;
    ZetBitstream *s = p.s;
    if (type == 25) {
        // The samples go to the slice context whatever the layer, as reconstruction reads them there.
        mb->kind = ZET_H264_MB_I_PCM;
        // PCM samples begin on a byte boundary: at bit offset 3, five bits are skipped.
        if (s->bitOffset != 0)
            Bits(s, 8 - s->bitOffset);
        for (int16_t &sample : p.context->coeffLuma)
            sample = (int16_t)Bits(s, 8);
        for (int16_t &sample : p.context->coeffCb)
            sample = (int16_t)Bits(s, 8);
        for (int16_t &sample : p.context->coeffCr)
            sample = (int16_t)Bits(s, 8);
        r.AfterPcm();
        return 1;
    }
    if (type == 0) {
        // Read here, ahead of the prediction modes, because it decides whether 4 or 16 of them
        // follow. Without the mode in the PPS, the 0 from ParseMacroblock stands.
        if (p.layer->pps->transform_8x8_mode_flag)
            mb->transformSize8x8Flag = (uint8_t)r.Transform8x8Flag();
        mb->kind = mb->transformSize8x8Flag ? ZET_H264_MB_INTRA_8X8 : ZET_H264_MB_INTRA_4X4;
        const uint32_t count = mb->transformSize8x8Flag ? 4 : 16;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t flag = r.PrevIntraPredModeFlag();
            // Bit 7 says that the predicted mode is used, and then no remainder is in the stream.
            // Otherwise the low bits hold the remainder: the flag alone gives 0x80, remainder 5
            // gives 0x05.
            mb->intraPredModes[i] = (uint8_t)(flag << 7 | (flag ? 0 : r.RemIntraPredMode()));
        }
    } else {
        mb->kind = ZET_H264_MB_INTRA_16X16;
        // mb_type packs the prediction mode, chroma pattern and luma pattern. Type 18 gives mode
        // 17 & 3 = 1, luma 15 and chroma 5 >> 2 = 1; type 12 gives mode 3, luma 0 and chroma 11 >>
        // 2 = 2.
        mb->intraPredModes[0] = (uint8_t)((type - 1) & 3);
        p.context->cbpLuma = type <= 12 ? 0 : 15;
        p.context->cbpChroma = (uint8_t)(type <= 12 ? (type - 1) >> 2 : (type - 13) >> 2);
    }
    const uint32_t chromaMode = r.IntraChromaPredMode();
    if (chromaMode > 3) {
        ZET_H264_SYNTAX_LOG(p.function, "Invalid intra_chroma_pred_mode %u", chromaMode);
        return 0;
    }
    mb->intraChromaPredMode = (uint8_t)chromaMode;
    return 1;
}

// residual_prediction_flag, coded_block_pattern, the 8x8 flag, mb_qp_delta, residual.
template <typename Reader> uint32_t ParseTail(MbParse &p, Reader &r) {
    ZetH264MbData *mb = p.mb;
    ZetH264SliceCtx *c = p.context;
    const ZetH264SliceHeader &h = c->sliceHeader;
    const bool base = mb->baseModeFlag != 0;

    mb->residualPredictionFlag = 0;
    if (p.svc && h.sliceKind == ZET_H264_SLICE_EP && (base || mb->kind >= ZET_H264_MB_UNUSABLE_BASE)) {
        uint32_t flag = h.adaptive_residual_prediction_flag ? r.ResidualPredictionFlag(base)
                                                            : h.default_residual_prediction_flag;
        // The flag of a base-mode macroblock is read even when its kind cannot use it, to keep the
        // parse in step, and is dropped only afterwards.
        if (mb->kind < ZET_H264_MB_UNUSABLE_BASE)
            flag = 0;
        if (flag && p.layer->lowerLayer == nullptr)
            return Fail(p, "Invalid set residual_prediction_flag when there is no base layer");
        mb->residualPredictionFlag = (uint8_t)flag;
    }
    // In base mode no mb_type was read, so the kind in the record does not mean that a pattern was
    // derived from mb_type; the pattern is then read like that of an inter macroblock.
    const bool intra16x16 = mb->kind == ZET_H264_MB_INTRA_16X16 && !base;
    if (intra16x16 && Reader::kCbpOfIntra16x16Stored)
        mb->codedBlockPattern = (uint8_t)(c->cbpLuma | c->cbpChroma << 4);
    // An empty scan range means that the slice carries no pattern, QP change or levels, so the
    // macroblock ends here.
    if (h.scan_idx_end < h.scan_idx_start)
        return 1;
    if (!intra16x16) {
        const bool intraColumn = !base && (mb->kind == ZET_H264_MB_INTRA_4X4 || mb->kind == ZET_H264_MB_INTRA_8X8);
        const uint32_t cbp = r.CodedBlockPattern(intraColumn);
        if (cbp > 0xFF)
            return Fail(p, "Invalid cbp code num");
        c->cbpLuma = (uint8_t)(cbp & 15);
        c->cbpChroma = (uint8_t)(cbp >> 4);
        // A sub_mb_type other than 0 splits a quadrant below 8x8, and an 8x8 transform would cross
        // that split. The OR is nonzero as soon as one quadrant is split.
        const bool smallSubPartitions =
            p.predicted && (mb->mbType == 3 || mb->mbType == 4) &&
            (mb->subMbType[0] | mb->subMbType[1] | mb->subMbType[2] | mb->subMbType[3]) != 0;
        // The flag stands between the pattern and the QP change, and only where luma is coded.
        // Intra 4x4 and 8x8 macroblocks have had theirs read in ParseIntra.
        if (c->cbpLuma != 0 && p.layer->pps->transform_8x8_mode_flag &&
            (base || (mb->kind >= ZET_H264_MB_I_PCM && !smallSubPartitions)))
            mb->transformSize8x8Flag = (uint8_t)r.Transform8x8Flag();
        mb->codedBlockPattern = (uint8_t)cbp;
    }
    // Intra 16x16 comes here even with an empty pattern, since its luma DC block is always in the
    // stream.
    if (c->cbpLuma != 0 || c->cbpChroma != 0 || intra16x16) {
        const int32_t delta = r.MbQpDelta();
        if (delta < -26 || delta > 25) {
            ZET_H264_SYNTAX_LOG(p.function, "Invalid mb_qp_delta %d", delta);
            return 0;
        }
        mb->mbQpDelta = (int8_t)delta;
        // The slice's running QP wraps within 0 to 51: 50 + 5 becomes 3, and 3 - 10 becomes 45.
        // Adding 52 keeps the left side of the remainder from going negative.
        c->qpY = (uint8_t)((c->qpY + delta + 52) % 52);
        return r.Residual(intra16x16);
    }
    return 1;
}

template <typename Reader> uint32_t ParseMacroblock(MbParse &p, Reader &r) {
    ZetH264MbData *mb = p.mb;
    const ZetH264SliceHeader &h = p.context->sliceHeader;
    // These fields are set later only on some paths, so values from the record's last use must be
    // cleared first.
    mb->baseModeFlag = 0;
    mb->transformSize8x8Flag = 0;
    p.context->cbpLuma = 0;
    p.context->cbpChroma = 0;

    uint32_t baseMode = p.svc ? h.default_base_mode_flag : 0;
    if (p.svc && h.adaptive_base_mode_flag)
        baseMode = r.BaseModeFlag();
    if (baseMode) {
        if (p.layer->lowerLayer == nullptr)
            return Fail(p, "Invalid set of base_mode_flag when there is no base layer");
        mb->baseModeFlag = 1;
        // All motion comes from the lower layer in base mode, so each quadrant is marked as
        // predicted. No mb_type, index or vector follows in the stream.
        for (uint8_t &flag : mb->motionPredictionFlagL0)
            flag = 1;
        return ParseTail(p, r);
    }
    const uint32_t mbType = r.MbType();
    if (mbType > (p.predicted ? 30u : 25u)) {
        ZET_H264_SYNTAX_LOG(p.function, "Invalid mb_type %u", mbType);
        return 0;
    }
    mb->mbType = (uint8_t)mbType;
    if (p.predicted && mbType < 5) {
        mb->kind = ZET_H264_MB_P;
        const uint32_t parsed = mbType < 3 ? ParsePartitions(p, r, mbType) : ParseSubPartitions(p, r, mbType);
        return parsed ? ParseTail(p, r) : 0;
    }
    // In a P slice, mb_type 5 becomes intra type 0 and 30 becomes 25, PCM. The record keeps the
    // number before this shift.
    const uint32_t type = p.predicted ? mbType - 5 : mbType;
    if (!ParseIntra(p, r, type))
        return 0;
    // PCM carries its samples directly, so no pattern, QP change or residual follows.
    return type == 25 ? 1 : ParseTail(p, r);
}

// Collects the places a macroblock is read from and written to. The record's lumaOffset and
// chromaOffset must be set already, as they locate the levels in a coefficient picture.
MbParse Begin(const char *function, ZetH264SqLyrData *layer, ZetH264SliceCtx *context, uint32_t mbAddr) {
    MbParse p{};
    p.function = function;
    p.layer = layer;
    p.context = context;
    p.s = &context->bitstream;
    p.mb = &layer->mbData[mbAddr];
    p.mbAddr = mbAddr;
    p.neighbours = layer->neighbourMap[mbAddr];
    p.svc = layer->nal.dependency_id != 0 || layer->nal.quality_id != 0;
    const ZetH264SliceHeader &h = context->sliceHeader;
    p.predicted = h.sliceKind == ZET_H264_SLICE_P || h.sliceKind == ZET_H264_SLICE_EP;
    // A reference layer keeps its levels in its coefficient picture.
    const ZetH264Picture *levels = layer->upperLayer != nullptr ? layer->coefficientPicture : nullptr;
    if (levels != nullptr) {
        p.luma = levels->wideLuma[0] + p.mb->lumaOffset;
        p.lumaStride = levels->lumaStride;
        p.chroma[0] = levels->wideCb + p.mb->chromaOffset;
        p.chroma[1] = levels->wideCr + p.mb->chromaOffset;
        p.chromaStride = levels->chromaStride;
    } else {
        // Without an upper layer the levels go to the slice context, 16 per luma row and 8 per
        // chroma row.
        p.luma = context->coeffLuma;
        p.lumaStride = 16;
        p.chroma[0] = context->coeffCb;
        p.chroma[1] = context->coeffCr;
        p.chromaStride = 8;
    }
    return p;
}

template <typename Reader> uint32_t Run(MbParse &p) {
    Reader r{p};
    // Finish is asked only after a complete parse, so a failed element is not reported twice.
    if (ParseMacroblock(p, r) == 0 || r.Finish() == 0)
        return 0;
    // What was read from past the data is not the macroblock.
    if (ZetH264BitReaderIsPastEnd(p.s))
        return Fail(p, "Invalid bitstream: the macroblock runs past the end of the slice data");
    return 1;
}

} // namespace

// Returns 1 for a parsed macroblock and 0 for a failure. The record and caches may be partly
// written after a failure. The last argument is not used.
uint32_t ZetGetMbDataCavlc(ZetH264SqLyrData *layer, ZetH264SliceCtx *context, uint32_t mbAddr, uint32_t) {
    MbParse p = Begin("ZetGetMbDataCavlc", layer, context, mbAddr);
    return Run<CavlcReader>(p);
}

uint32_t ZetGetMbDataCabac(ZetH264SqLyrData *layer, ZetH264SliceCtx *context, uint32_t mbAddr, uint32_t) {
    MbParse p = Begin("ZetGetMbDataCabac", layer, context, mbAddr);
    return Run<CabacReader>(p);
}
