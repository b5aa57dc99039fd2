// CABAC encoding: the decoder's parse run backwards. Probability tables,
// context slots and the neighbour increments are the decoder's, so encoder and
// parser cannot disagree on a context.
#include "h264/ZetH264EncCabac.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "h264/ZetH264Bitstream.h"
#include "h264/ZetH264CabacTables.h"
#include "h264/ZetH264EncBandCtx.h"
#include "h264/ZetH264EncCavlc.h"
#include "h264/ZetH264EncIntra.h"
#include "h264/ZetH264EncResidual.h"
#include "h264/ZetH264MvPred.h"
#include "h264/ZetH264SyntaxInternal.h"

namespace {

using zet_h264_syntax::kZigZag4x4;
using zet_h264_syntax::kZigZag8x8;


// First slots of coded_block_flag, significance, last and level per block category.
struct Category {
    // Offsets into the slice's context array. The map slots advance by scan position and the level
    // slots by the running counts in ZetH264WriteResidualBlockCabac, so each start needs enough
    // room before the next one.
    uint32_t cbf, significant, last, level;
};
// The spacing follows the block size, because the last scan position has no map bins. Sixteen luma
// DC levels use 15 significance slots, 81 to 95, and the 15 AC levels use 14, 96 to 109.
constexpr Category kLumaDc = {61, 81, 157, 233}, kLumaAc = {65, 96, 172, 243}, kLuma4x4 = {69, 110, 186, 253},
                   kChromaDc = {73, 140, 216, 273}, kChromaAc = {77, 143, 219, 282};

using Engine = ZetH264CabacEncEngine;

// Doubles the range until it is at least 256 again, moving one bit out of codILow per step. With
// range 100 and low 300 the first step only counts an outstanding bit (low 88, range 200); the
// second settles a 0, so 0 then 1 goes out and low becomes 176, range 400.
void H264EncCabacRenormalise(Engine *e, ZetBitstream *w) {
    while (e->codIRange < 256) {
        if (e->codILow < 256) {
            ZetH264CabacPutBit(w, e, 0);
        } else if (e->codILow >= 512) {
            e->codILow = (uint16_t)(e->codILow - 512);
            ZetH264CabacPutBit(w, e, 1);
        } else {
            // Low is in 256..511, so a later addition may still carry into this bit. It is only
            // counted here, and the next settled bit decides its value in ZetH264CabacPutBit.
            e->codILow = (uint16_t)(e->codILow - 256);
            ++e->bitsOutstanding;
        }
        e->codIRange = (uint16_t)(e->codIRange << 1);
        e->codILow = (uint16_t)(e->codILow << 1);
    }
}

// Exp-Golomb suffix of order k in bypass bins.
void H264EncCabacExpGolombBypass(Engine *e, ZetBitstream *w, uint32_t value, uint32_t k) {
    // Each 1 bin takes 2^k off the value and widens the suffix by a bit. Value 10 with k 3 gives
    // 1, leaving 2 with k 4, then 0 and the four bits 0010.
    while (value >= (1u << k)) {
        ZetH264CabacEncodeBypass(e, w, 1);
        value -= 1u << k;
        ++k;
    }
    ZetH264CabacEncodeBypass(e, w, 0);
    // The decrement happens before the shift in the body, so the k remaining bits go out from bit
    // k - 1 down to bit 0.
    while (k-- > 0)
        ZetH264CabacEncodeBypass(e, w, value >> k & 1);
}

// value ones (the first at first, the second at second, later at rest), then a
// zero unless value reached cMax.
void Unary(Engine *e, ZetBitstream *w, ZetH264CabacContext *first, ZetH264CabacContext *second,
           ZetH264CabacContext *rest, uint32_t value, uint32_t cMax) {
    // With cMax 3, value 1 gives 1 0 and value 3 gives 1 1 1: at the maximum a reader stops by
    // itself. A cMax of 0xFFFFFFFF means that the closing zero is written for every value in
    // practical use.
    for (uint32_t i = 0; i <= value && i < cMax; ++i)
        ZetH264CabacEncodeDecision(e, w, i == 0 ? first : i == 1 ? second : rest, i < value ? 1 : 0);
}

// The bins of an Intra 16x16 type 0..23 after the terminate bin.
void H264EncCabacIntra16x16(Engine *e, ZetBitstream *w, uint32_t type, ZetH264CabacContext *luma,
                            ZetH264CabacContext *chroma, ZetH264CabacContext *chroma2, ZetH264CabacContext *prediction1,
                            ZetH264CabacContext *prediction2) {
    // The type is mode + 4 * chroma + 12 * (luma coded). Type 18 has mode 2, chroma value 1 and
    // luma coded, which gives the bins 1, 1, 0, 1, 0.
    const uint32_t chromaValue = type / 4 % 3, mode = type % 4;
    ZetH264CabacEncodeDecision(e, w, luma, type >= 12 ? 1 : 0);
    ZetH264CabacEncodeDecision(e, w, chroma, chromaValue != 0 ? 1 : 0);
    // The second chroma bin only separates value 1 from 2, so it is left out when the first bin
    // already said 0.
    if (chromaValue != 0)
        ZetH264CabacEncodeDecision(e, w, chroma2, chromaValue == 2 ? 1 : 0);
    ZetH264CabacEncodeDecision(e, w, prediction1, mode >> 1);
    ZetH264CabacEncodeDecision(e, w, prediction2, mode & 1);
}

} // namespace

// Must run before the first bin of an arithmetic codeword. It resets the engine only; the context
// states are separate and are not touched.
void ZetH264CabacEngineInit(Engine *e) {
    e->codIRange = 510;
    e->codILow = 0;
    e->bitsOutstanding = 0;
    e->firstBitFlag = 0;
}

// Writes one settled bit, followed by the outstanding bits as its inverse. A carry turns 0111 into
// 1000, so the waiting bits are the opposite of whichever bit was finally settled.
void ZetH264CabacPutBit(ZetBitstream *w, Engine *e, uint32_t bit) {
    // The interval starts as 0..510 within a 10-bit register, so the first settled bit is 0 and
    // carries no information. It is dropped, but outstanding bits behind it are still written.
    if (e->firstBitFlag == 0)
        e->firstBitFlag = 1;
    else
        ZetH264BitWriterPutBits(w, bit, 1);
    const uint32_t inverse = bit ? 0u : 0xFFFFFFFFu;
    // The mask below shifts by the remaining count, which must stay under 32. For 35 outstanding
    // bits after a 0, this loop writes 32 ones and the code below writes the last three.
    for (; e->bitsOutstanding >= 32; e->bitsOutstanding -= 32)
        ZetH264BitWriterPutBits(w, inverse, 32);
    if (e->bitsOutstanding > 0)
        ZetH264BitWriterPutBits(w, inverse & ((1u << e->bitsOutstanding) - 1), e->bitsOutstanding);
    e->bitsOutstanding = 0;
}

// Splits the range into a lower part for the more probable symbol and an upper part for the other,
// picks the part for bin, adapts the context and renormalises. The context changes with each bin,
// so bins have to be coded in exactly the order a decoder reads them.
void ZetH264CabacEncodeDecision(Engine *e, ZetBitstream *w, ZetH264CabacContext *c, uint32_t bin) {
    // Between bins the range is in 256..510, so bits 6 and 7 select one of four table columns: 300
    // >> 6 is 4, column 0, and 500 >> 6 is 7, column 3. This relies on the previous call having
    // renormalised.
    const uint32_t lps = ZetH264CabacRangeTabLps[c->pStateIdx & 63][(e->codIRange >> 6) & 3];
    e->codIRange = (uint16_t)(e->codIRange - lps);
    if (bin != c->valMPS) {
        // Low moves up by the already reduced range, which is where the upper part begins. Only
        // after that may codIRange be replaced by lps.
        e->codILow = (uint16_t)(e->codILow + e->codIRange);
        e->codIRange = (uint16_t)lps;
        // State 0 is the least certain one, so a miss there swaps which symbol counts as more
        // probable. The test needs the old state and so comes before the transition.
        if (c->pStateIdx == 0)
            c->valMPS = (uint16_t)(1 - c->valMPS);
        c->pStateIdx = ZetH264CabacTransIdxLps[c->pStateIdx & 63];
    } else {
        c->pStateIdx = ZetH264CabacTransIdxMps[c->pStateIdx & 63];
    }
    H264EncCabacRenormalise(e, w);
}

// Codes an equiprobable bin without a context. Doubling low stands in for halving the range, so
// codIRange stays as it is and no renormalisation is needed; exactly one bit is settled or becomes
// outstanding per bin.
void ZetH264CabacEncodeBypass(Engine *e, ZetBitstream *w, uint32_t bin) {
    e->codILow = (uint16_t)(e->codILow << 1);
    if (bin)
        e->codILow = (uint16_t)(e->codILow + e->codIRange);
    // Low is already doubled, so the limits are twice those of the renormalisation. With low 200,
    // range 400 and bin 1, low becomes 800: between 512 and 1023, hence one outstanding bit and
    // low 288.
    if (e->codILow >= 1024) {
        ZetH264CabacPutBit(w, e, 1);
        e->codILow = (uint16_t)(e->codILow - 1024);
    } else if (e->codILow < 512) {
        ZetH264CabacPutBit(w, e, 0);
    } else {
        e->codILow = (uint16_t)(e->codILow - 512);
        ++e->bitsOutstanding;
    }
}

// Sets aside a fixed 2 units at the top of the range for bin 1. Bin 0 costs almost nothing, at
// most one doubling from 254; bin 1 leaves range 2, which takes seven doublings to reach 256 and
// so pushes low out for the flush.
void ZetH264CabacEncodeTerminate(Engine *e, ZetBitstream *w, uint32_t bin) {
    e->codIRange = (uint16_t)(e->codIRange - 2);
    if (bin) {
        e->codILow = (uint16_t)(e->codILow + e->codIRange);
        e->codIRange = 2;
    }
    H264EncCabacRenormalise(e, w);
}

// Ends the codeword and expects that a terminate bin of 1 was the last thing coded. Bit 9 goes
// through ZetH264CabacPutBit so that outstanding bits are settled too; bits 8 and 7 follow
// directly, with bit 7 forced to 1 as the stop bit.
void ZetH264CabacFlush(Engine *e, ZetBitstream *w) {
    ZetH264CabacPutBit(w, e, e->codILow >> 9 & 1);
    // The last bit of the code and the stop bit.
    ZetH264BitWriterPutBits(w, ((e->codILow >> 7) & 3) | 1, 2);
    // Fills the current byte with zeros after the stop bit: a bitOffset of 3 adds five.
    if (w->bitOffset != 0)
        ZetH264BitWriterPutBits(w, 0, 8 - w->bitOffset);
}

// Takes 0 for Intra NxN and 1..24 for Intra 16x16. The terminate bin is written as 0, which tells
// a decoder that the macroblock is not I_PCM, so type 25 cannot be passed here.
void ZetH264CabacWriteMbTypeI(Engine *e, ZetBitstream *w, ZetH264CabacContext *c, uint32_t increment,
                              uint32_t mbType) {
    ZetH264CabacEncodeDecision(e, w, c + increment, mbType != 0 ? 1 : 0);
    if (mbType == 0)
        return;
    ZetH264CabacEncodeTerminate(e, w, 0);
    H264EncCabacIntra16x16(e, w, mbType - 1, c + 3, c + 4, c + 5, c + 6, c + 7);
}

// Types from 5 up are the intra types shifted by 5: 5 is Intra NxN and 6 is the first Intra 16x16
// type. Type 4 would get the same bins as type 0, which is why ZetH264WriteMbCabac turns it into 3
// before calling.
void ZetH264CabacWriteMbTypeP(Engine *e, ZetBitstream *w, ZetH264CabacContext *c, uint32_t mbType) {
    if (mbType < 5) {
        // 0: 000, 1: 011, 2: 010, 3: 001.
        ZetH264CabacEncodeDecision(e, w, c, 0);
        ZetH264CabacEncodeDecision(e, w, c + 1, mbType == 1 || mbType == 2 ? 1 : 0);
        if (mbType == 1 || mbType == 2)
            ZetH264CabacEncodeDecision(e, w, c + 3, mbType == 1 ? 1 : 0);
        else
            ZetH264CabacEncodeDecision(e, w, c + 2, mbType == 3 ? 1 : 0);
        return;
    }
    ZetH264CabacEncodeDecision(e, w, c, 1);
    ZetH264CabacEncodeDecision(e, w, c + 3, mbType != 5 ? 1 : 0);
    if (mbType == 5)
        return;
    ZetH264CabacEncodeTerminate(e, w, 0);
    H264EncCabacIntra16x16(e, w, mbType - 6, c + 4, c + 5, c + 5, c + 6, c + 6);
}

void ZetH264CabacWriteSubMbType(Engine *e, ZetBitstream *w, ZetH264CabacContext *c, uint32_t subMbType) {
    // 0: 1, 1: 00, 2: 011, 3: 010.
    ZetH264CabacEncodeDecision(e, w, c, subMbType == 0 ? 1 : 0);
    if (subMbType == 0)
        return;
    ZetH264CabacEncodeDecision(e, w, c + 1, subMbType >= 2 ? 1 : 0);
    if (subMbType >= 2)
        ZetH264CabacEncodeDecision(e, w, c + 2, subMbType == 2 ? 1 : 0);
}

// Codes one bin per 8x8 block in raster order. a holds the terms of the two blocks to the left and
// b those of the two above, already inverted, so they are added to the context index as they are.
void ZetH264CabacWriteCbpLuma(Engine *e, ZetBitstream *w, ZetH264CabacContext *c, const uint8_t a[2],
                              const uint8_t b[2], uint32_t cbpLuma) {
    // Condition terms: 1 when the neighbouring 8x8 block's bit is 0.
    const auto inside = [&](uint32_t block) { return (cbpLuma >> block & 1) ? 0u : 1u; };
    for (uint32_t block = 0; block < 4; ++block) {
        // Blocks 1 and 3 have their left neighbour inside this macroblock, blocks 2 and 3 the one
        // above. For cbpLuma 1, block 1 sees block 0 coded, so condA is 0; with b[1] equal to 1
        // the bin 0 uses c + 2.
        const uint32_t condA = (block & 1) ? inside(block - 1) : a[block >> 1];
        const uint32_t condB = (block & 2) ? inside(block - 2) : b[block & 1];
        ZetH264CabacEncodeDecision(e, w, c + condA + 2 * condB, cbpLuma >> block & 1);
    }
}

// Values 0, 1 and 2 become 0, 10 and 11. increment1 is added unchanged, so an offset that
// separates the second bin's contexts from the first bin's must already be part of it.
void ZetH264CabacWriteCbpChroma(Engine *e, ZetBitstream *w, ZetH264CabacContext *c, uint32_t increment0,
                                uint32_t increment1, uint32_t cbpChroma) {
    ZetH264CabacEncodeDecision(e, w, c + increment0, cbpChroma != 0 ? 1 : 0);
    if (cbpChroma != 0)
        ZetH264CabacEncodeDecision(e, w, c + increment1, cbpChroma == 2 ? 1 : 0);
}

void ZetH264CabacWriteMbQpDelta(Engine *e, ZetBitstream *w, ZetH264CabacContext *c, uint32_t increment,
                                int32_t delta) {
    // Interleaves the signs so that small changes stay short: 0, 1, -1, 2, -2 map to 0, 1, 2, 3,
    // 4. A delta of -2 is therefore four ones and a zero.
    const uint32_t k = delta > 0 ? 2u * (uint32_t)delta - 1u : 2u * (uint32_t)-delta;
    Unary(e, w, c + increment, c + 2, c + 3, k, 0xFFFFFFFFu);
}

// The three bits go out lowest first and share one context, so mode 4 is written as 0, 0, 1.
void ZetH264CabacWriteRemIntraMode(Engine *e, ZetBitstream *w, ZetH264CabacContext *c, uint32_t mode) {
    for (uint32_t i = 0; i < 3; ++i)
        ZetH264CabacEncodeDecision(e, w, c, mode >> i & 1);
}

void ZetH264CabacWriteIntraChromaMode(Engine *e, ZetBitstream *w, ZetH264CabacContext *c, uint32_t increment,
                                      uint32_t mode) {
    Unary(e, w, c + increment, c + 3, c + 3, mode, 3);
}

void ZetH264CabacWriteRefIdx(Engine *e, ZetBitstream *w, ZetH264CabacContext *c, uint32_t increment,
                             uint32_t refIdx) {
    Unary(e, w, c + increment, c + 4, c + 5, refIdx, 0xFFFFFFFFu);
}

// Codes the magnitude as up to nine context-coded ones, then an order-3 Exp-Golomb suffix and a
// bypass sign. For -12 that is nine ones, the suffix 0 011 for the remaining 3, and sign 1.
void ZetH264CabacWriteMvd(Engine *e, ZetBitstream *w, ZetH264CabacContext *c, uint32_t increment, int32_t mvd) {
    // Entry 0 is a placeholder: the first bin takes its slot from increment, which depends on the
    // neighbouring differences.
    static constexpr uint8_t kPrefixIncrements[9] = {0, 3, 4, 5, 6, 6, 6, 6, 6};
    const uint32_t magnitude = (uint32_t)std::abs(mvd);
    const uint32_t prefix = std::min(magnitude, 9u);
    for (uint32_t i = 0; i <= prefix && i < 9; ++i)
        ZetH264CabacEncodeDecision(e, w, c + (i == 0 ? increment : kPrefixIncrements[i]), i < prefix ? 1 : 0);
    if (magnitude >= 9)
        H264EncCabacExpGolombBypass(e, w, magnitude - 9, 3);
    // Zero has no sign, and a decoder does not read one after a zero magnitude.
    if (magnitude != 0)
        ZetH264CabacEncodeBypass(e, w, mvd < 0 ? 1 : 0);
}

// Codes one block as flag, position map and levels, stores the number of nonzero levels in count
// and returns the coded flag for later neighbours. With a null cbf no bin can announce an empty
// block, so the caller must then pass a block with at least one nonzero level.
uint32_t ZetH264WriteResidualBlockCabac(Engine *e, ZetBitstream *w, ZetH264CabacContext *cbf, uint32_t cbfIncrement,
                                        ZetH264CabacContext *significant, ZetH264CabacContext *last,
                                        ZetH264CabacContext *level, const int16_t *coefficients, int32_t stride,
                                        uint32_t first, uint32_t lastIdx, uint8_t *count) {
    // lastIdx also selects the layout: 63 is an 8x8 block, 3 the 2x2 chroma DC block, and other
    // values a 4x4 block in zigzag order.
    const bool block8x8 = lastIdx == 63;
    const uint32_t numCoeff = lastIdx - first + 1;
    // Levels in scan order, relative to the first position.
    int32_t levels[64];
    // highest is relative to first, like the index of levels, and means something only when total
    // is not zero.
    uint32_t total = 0, highest = 0;
    for (uint32_t i = 0; i < numCoeff; ++i) {
        const uint32_t position = first + i;
        uint32_t x, y;
        if (block8x8) {
            x = kZigZag8x8[position] & 15u;
            y = kZigZag8x8[position] >> 4;
        } else if (lastIdx == 3) {
            x = position & 1;
            y = position >> 1;
        } else {
            x = kZigZag4x4[position] & 15u;
            y = kZigZag4x4[position] >> 4;
        }
        levels[i] = coefficients[(int32_t)y * stride + (int32_t)x];
        if (levels[i] != 0) {
            ++total;
            highest = i;
        }
    }
    *count = (uint8_t)total;
    if (cbf != nullptr)
        ZetH264CabacEncodeDecision(e, w, cbf + cbfIncrement, total != 0 ? 1 : 0);
    if (total == 0)
        return 0;
    // Writes a significance bin per position and, after each nonzero one, whether it was the last.
    // Levels 5, 0, -1, 0 give 1 0, then 0, then 1 1. The final position gets no bins: if no
    // earlier level was marked last, a decoder knows that it is nonzero.
    for (uint32_t i = 0; i + 1 < numCoeff && i <= highest; ++i) {
        const uint32_t nonzero = levels[i] != 0 ? 1 : 0;
        ZetH264CabacEncodeDecision(e, w, significant + (block8x8 ? kZetH264CabacSignificant8x8[i] : i), nonzero);
        if (nonzero)
            ZetH264CabacEncodeDecision(e, w, last + (block8x8 ? kZetH264CabacLast8x8[i] : i), i == highest ? 1 : 0);
    }
    uint32_t equal1 = 0, greater1 = 0;
    // Levels go out from the highest position down, since the contexts adapt to the counts of ones
    // and larger levels seen so far. For 5, 0, -1, 0 the -1 comes first with increment 1, then the
    // 5 with increment 2.
    for (uint32_t i = highest + 1; i-- > 0;) {
        if (levels[i] == 0)
            continue;
        const uint32_t minus1 = (uint32_t)std::abs(levels[i]) - 1;
        // Once a level above 1 has been seen, increment 0 is used for the first bin in the rest of
        // the block. Before that it grows from 1 to 4 with the number of levels of magnitude 1.
        const uint32_t firstIncrement = greater1 != 0 ? 0 : std::min(4u, 1 + equal1);
        // Slots 5 to 9 of the category. A chroma DC block has four levels, so greater1 is at most
        // 3 here and its smaller set of nine slots is not exceeded.
        ZetH264CabacContext *rest = level + 5 + std::min(4u, greater1);
        Unary(e, w, level + firstIncrement, rest, rest, std::min(minus1, 14u), 14);
        // Fourteen ones without a closing zero announce a suffix. Level 16 has minus1 15, so 1 is
        // left for the order-0 suffix, written as 1 0 0.
        if (minus1 >= 14)
            H264EncCabacExpGolombBypass(e, w, minus1 - 14, 0);
        ZetH264CabacEncodeBypass(e, w, levels[i] < 0 ? 1 : 0);
        if (minus1 == 0)
            ++equal1;
        else
            ++greater1;
    }
    return 1;
}

namespace {

// The reference-cache entry of a quadrant.
uint32_t H264EncCabacRefEntry(uint32_t quadrant) { return 5 + (quadrant & 1) + 4 * (quadrant >> 1); }

// Partitions of P 16x16, 16x8 and 8x16: first quadrant, quadrants covered, position and size in 4x4 blocks.
struct Partition {
    // Bit q of quadrantMask stands for quadrant q: 3 covers the upper two, 12 the lower two, 5 the
    // left and 10 the right two.
    uint8_t quadrant, quadrantMask, x, y, width, height;
};
// Indexed by mbType 0..2. The second entry for 16x16 is empty, so loops over a row must stop at
// the partition count.
constexpr Partition kPartitions[3][2] = {
    {{0, 15, 0, 0, 4, 4}, {}},
    {{0, 3, 0, 0, 4, 2}, {2, 12, 0, 2, 4, 2}},
    {{0, 5, 0, 0, 2, 4}, {1, 10, 2, 0, 2, 4}},
};
// Sub-partitions per sub_mb_type: count, first blocks, size in 4x4 blocks.
struct SubPartitions {
    uint8_t count;
    // Block numbers inside the quadrant: bit 0 is the column and bit 1 the row.
    uint8_t first[4];
    uint8_t width, height;
};
constexpr SubPartitions kSubPartitions[4] = {
    {1, {0}, 2, 2}, {2, {0, 2}, 2, 1}, {2, {0, 1}, 1, 2}, {4, {0, 1, 2, 3}, 1, 1}};

// Writes a macroblock with its neighbourhood loaded as the decoder loads it.
struct MbWriter {
    const ZetH264EncLayerState *layer;
    ZetH264EncBandCtx *band;
    // Points into the layer's records. It is input for the bins and also updated with what
    // following macroblocks read as neighbours.
    ZetH264MbData *mb;
    uint32_t mbAddr;
    uint8_t neighbours;
    Engine *e;
    ZetBitstream *w;
    ZetH264CabacContext *c;
    ZetH264SliceCtx n; // only the caches and increments the neighbour loader fills

    void Decision(uint32_t slot, uint32_t bin) { ZetH264CabacEncodeDecision(e, w, &c[slot], bin); }

    // Codes both components with contexts from the cached differences to the left and above, then
    // stores this difference over the whole partition so that the next partition of the macroblock
    // finds it as a neighbour.
    void Mvd(uint32_t x, uint32_t y, uint32_t width, uint32_t height, ZetH264MotionVector mvd) {
        const uint32_t entry = ZetH264MvCacheEntry(x, y);
        ZetH264CabacWriteMvd(e, w, &c[ZET_H264_CABAC_MVD_X], ZetH264CabacMvdCtxIdxIncX(n.mvdCache, entry), mvd.x);
        ZetH264CabacWriteMvd(e, w, &c[ZET_H264_CABAC_MVD_Y], ZetH264CabacMvdCtxIdxIncY(n.mvdCache, entry), mvd.y);
        ZetH264MvCacheFill(n.mvdCache, x, y, width, height, mvd);
    }
    void RefIdx(uint32_t quadrant, uint32_t quadrantMask, bool coded, bool motionPredicted) {
        const uint32_t refIdx = mb->refIdxL0[quadrant];
        if (coded)
            ZetH264CabacWriteRefIdx(e, w, &c[ZET_H264_CABAC_REF_IDX],
                                    ZetH264CabacRefIdxCtxIdxInc(n.refCtxCache, H264EncCabacRefEntry(quadrant)), refIdx);
        // The cache is filled even when no index was coded, because later partitions read it. A
        // motion-predicted partition is entered as 0, so that it does not raise a neighbour's
        // context increment.
        for (uint32_t q = 0; q < 4; ++q)
            if (quadrantMask >> q & 1)
                n.refCtxCache[H264EncCabacRefEntry(q)] = motionPredicted ? 0 : (int16_t)refIdx;
    }
    void Inter(bool svc, bool *smallPartitions);
    void Residual(bool intra16x16, bool countsForDeblock);
};

// Writes the sections in syntax order: all motion prediction flags, then all reference indices,
// then all vector differences. They cannot be merged into one loop per partition. smallPartitions
// is only ever set, so the caller must start it at false.
void MbWriter::Inter(bool svc, bool *smallPartitions) {
    const ZetH264EncSliceHeader &h = band->sliceHeader;
    // Zero means a single active reference, in which case the index is implied and not written.
    const uint32_t references = h.numRefIdxL0ActiveMinus1;
    // Uses the per-quadrant flag when the slice codes such flags and the slice default otherwise.
    // Outside scalable slice types it is false.
    const auto motionPredicted = [&](uint32_t q) {
        return svc && (h.adaptiveMotionPredictionFlag ? mb->motionPredictionFlagL0[q] != 0
                                                      : h.defaultMotionPredictionFlag != 0);
    };
    const auto motionFlag = [&](uint32_t q) {
        if (svc && h.adaptiveMotionPredictionFlag)
            Decision(ZET_H264_CABAC_MOTION_PREDICTION, mb->motionPredictionFlagL0[q] ? 1 : 0);
    };
    if (mb->mbType < 3) {
        const Partition *parts = kPartitions[mb->mbType];
        const uint32_t count = mb->mbType == 0 ? 1 : 2;
        for (uint32_t i = 0; i < count; ++i)
            motionFlag(parts[i].quadrant);
        for (uint32_t i = 0; i < count; ++i) {
            const bool predicted = motionPredicted(parts[i].quadrant);
            RefIdx(parts[i].quadrant, parts[i].quadrantMask, references > 0 && !predicted, predicted);
        }
        for (uint32_t i = 0; i < count; ++i) {
            const Partition &p = parts[i];
            // Differences are stored as four per quadrant, so the lower 16x8 partition, which
            // starts at quadrant 2, reads mvd[8].
            Mvd(p.x, p.y, p.width, p.height, mb->mvd[4 * p.quadrant]);
        }
        return;
    }
    for (uint8_t subType : mb->subMbType) {
        ZetH264CabacWriteSubMbType(e, w, &c[ZET_H264_CABAC_SUB_MB_TYPE], subType);
        *smallPartitions |= subType != 0;
    }
    for (uint32_t q = 0; q < 4; ++q)
        motionFlag(q);
    for (uint32_t q = 0; q < 4; ++q) {
        const bool predicted = motionPredicted(q);
        RefIdx(q, 1u << q, references > 0 && !predicted, predicted);
    }
    for (uint32_t q = 0; q < 4; ++q) {
        const SubPartitions &subs = kSubPartitions[mb->subMbType[q] & 3];
        for (uint32_t j = 0; j < subs.count; ++j) {
            const uint32_t sub = subs.first[j];
            // Turns quadrant and block number into a position in 4x4 units: quadrant 3 with
            // sub-block 1 is x 3, y 2 and reads mvd[13].
            Mvd(2 * (q & 1) + (sub & 1), 2 * (q >> 1) + (sub >> 1), subs.width, subs.height, mb->mvd[4 * q + sub]);
        }
    }
}

// Writes luma DC, luma, both chroma DC blocks and then chroma AC. It depends on clearResidual
// having zeroed codedBlockFlags and the totals, since skipped blocks are not written there but
// still serve as neighbours.
void MbWriter::Residual(bool intra16x16, bool countsForDeblock) {
    const ZetH264CabacIncrements &inc = n.cabacIncrements;
    // An unavailable neighbour counts as coded for intra macroblocks.
    const uint8_t unavailable = mb->kind < ZET_H264_MB_INTRA_BASE ? 1 : 0;
    const bool hasLeft = (neighbours & ZET_H264_NEIGHBOUR_LEFT) != 0, hasTop = (neighbours & ZET_H264_NEIGHBOUR_TOP) != 0;
    const auto edge = [&](bool available, uint8_t flag) { return available ? flag : unavailable; };
    const auto block = [&](const Category &cat, uint32_t increment, const int16_t *levels, int32_t stride,
                           uint32_t first, uint32_t last, uint8_t *count) {
        return (uint8_t)ZetH264WriteResidualBlockCabac(e, w, &c[cat.cbf], increment, &c[cat.significant],
                                                       &c[cat.last], &c[cat.level], levels, stride, first, last,
                                                       count);
    };
    uint8_t count;
    // The DC block of Intra 16x16 is written whatever cbpLuma says; its own coded flag tells
    // whether it is empty.
    if (intra16x16) {
        const uint32_t increment = edge(hasLeft, inc.cbfDcA[0]) + 2u * edge(hasTop, inc.cbfDcB[0]);
        mb->codedBlockFlags[ZET_H264_CBF_LUMA_DC] = block(kLumaDc, increment, band->coeffLumaDc, 4, 0, 15, &count);
    }
    const Category &lumaCategory = intra16x16 ? kLumaAc : kLuma4x4;
    for (uint32_t q = 0; q < 4; ++q) {
        // The totals and coded flags of this quadrant are already zero. nonzeroLuma is not covered
        // by clearResidual, so it is cleared here when it belongs to this pass.
        if ((band->cbpLuma >> q & 1) == 0) {
            if (countsForDeblock)
                memset(mb->nonzeroLuma + 4 * q, 0, 4);
            continue;
        }
        if (mb->transformSize8x8Flag) {
            ZetH264WriteResidualBlockCabac(e, w, nullptr, 0, &c[ZET_H264_CABAC_SIGNIFICANT_8X8],
                                           &c[ZET_H264_CABAC_LAST_8X8], &c[ZET_H264_CABAC_LEVEL_8X8],
                                           band->coeffLuma + 64 * q, ZET_H264_ENC_LUMA_STRIDE, 0, 63, &count);
            // One 8x8 block stands for four 4x4 blocks, so each gets the full count. The flags are
            // set to 1 because no flag bin was written and neighbouring 4x4 blocks need a value
            // for their contexts.
            for (uint32_t sub = 0; sub < 4; ++sub) {
                mb->totalCoeffLuma[4 * q + sub] = count;
                if (countsForDeblock)
                    mb->nonzeroLuma[4 * q + sub] = count;
                mb->codedBlockFlags[4 * q + sub] = 1;
            }
            continue;
        }
        for (uint32_t sub = 0; sub < 4; ++sub) {
            const uint32_t k = 4 * q + sub;
            const uint32_t x = 2 * (q & 1) + (sub & 1), y = 2 * (q >> 1) + (sub >> 1);
            // Maps a 4x4 position to quadrant order. Block 6 is at x 2, y 1: its left neighbour
            // (1, 1) is index 3 and the one above, (2, 0), is index 4.
            const auto index = [](uint32_t bx, uint32_t by) {
                return (bx & 1) + 2 * (by & 1) + 4 * ((bx >> 1) + 2 * (by >> 1));
            };
            const uint32_t a = x > 0 ? mb->codedBlockFlags[index(x - 1, y)] : edge(hasLeft, inc.cbfLumaA[y]);
            const uint32_t b = y > 0 ? mb->codedBlockFlags[index(x, y - 1)] : edge(hasTop, inc.cbfLumaB[x]);
            // For Intra 16x16 the scan starts at 1, as the DC level already went out in its own
            // block.
            mb->codedBlockFlags[k] = block(lumaCategory, a + 2 * b, band->coeffLuma + ZetH264EncLumaBlockOffset(k),
                                           ZET_H264_ENC_LUMA_STRIDE, intra16x16 ? 1 : 0, 15, &count);
            mb->totalCoeffLuma[k] = count;
            if (countsForDeblock)
                mb->nonzeroLuma[k] = count;
        }
    }
    // The DC blocks of both planes come before any chroma AC block, so this loop cannot be joined
    // with the AC loop below.
    if (band->cbpChroma != 0)
        for (uint32_t p = 0; p < 2; ++p) {
            const uint32_t increment = edge(hasLeft, inc.cbfDcA[1 + p]) + 2u * edge(hasTop, inc.cbfDcB[1 + p]);
            mb->codedBlockFlags[ZET_H264_CBF_CB_DC + p] =
                block(kChromaDc, increment, band->coeffChromaDc + 4 * p, 2, 0, 3, &count);
        }
    uint8_t *totals[2] = {mb->totalCoeffCb, mb->totalCoeffCr};
    uint8_t *nonzero[2] = {mb->nonzeroCb, mb->nonzeroCr};
    // Runs without AC levels too, so that the chroma counts are reset to 0 instead of keeping
    // older values.
    for (uint32_t p = 0; p < 2; ++p)
        for (uint32_t k = 0; k < 4; ++k) {
            count = 0;
            if (band->cbpChroma == 2) {
                // The chroma AC flags follow the 16 luma flags: 16..19 for Cb and 20..23 for Cr.
                uint8_t *flags = &mb->codedBlockFlags[16 + 4 * p];
                const uint32_t a = (k & 1) ? flags[k - 1] : edge(hasLeft, inc.cbfChromaA[p][k >> 1]);
                const uint32_t b = (k & 2) ? flags[k - 2] : edge(hasTop, inc.cbfChromaB[p][k & 1]);
                flags[k] = block(kChromaAc, a + 2 * b, band->coeffChroma + 64 * p + 16 * k, ZET_H264_ENC_CHROMA_STRIDE,
                                 1, 15, &count);
            }
            totals[p][k] = count;
            if (countsForDeblock)
                nonzero[p][k] = count;
        }
}

} // namespace

// Encodes one macroblock from its record and the band's coefficients, and rewrites the record to
// hold what a decoder would derive. Macroblocks of a slice must come in order, because contexts,
// engine state and qpPred carry over. Returns the bits used, with the part for levels in
// residualBits; a skipped macroblock reports 0.
uint32_t ZetH264WriteMbCabac(const ZetH264EncLayerState *layer, ZetH264EncBandCtx *band, uint8_t neighbours,
                             uint32_t mbAddr, uint32_t *residualBits) {
    MbWriter m;
    m.layer = layer;
    m.band = band;
    m.mb = &layer->mbRecords[mbAddr];
    m.mbAddr = mbAddr;
    m.neighbours = neighbours;
    m.e = &band->cabacEngine;
    m.w = &band->writer;
    m.c = band->cabacContexts;
    ZetH264MbData *mb = m.mb;
    const ZetH264EncSliceHeader &h = band->sliceHeader;
    const ZetH264Pps *pps = layer->pps;
    const int32_t chromaOffset = pps != nullptr ? pps->chroma_qp_index_offset : 0;
    const bool svc = h.sliceType >= ZET_H264_ENC_SLICE_EP;
    const bool predicted = ZetH264EncSliceIsPredicted(h.sliceType);
    const auto setQp = [&](uint8_t qp) {
        mb->lumaQp = qp;
        mb->chromaQp = ZetH264EncChromaQp(qp, chromaOffset);
        mb->crQp = mb->chromaQp;
    };
    // Leaves the nonzero counts used for deblocking alone; MbWriter::Residual decides whether
    // those may be overwritten.
    const auto clearResidual = [&] {
        memset(mb->totalCoeffLuma, 0, sizeof mb->totalCoeffLuma);
        memset(mb->totalCoeffCb, 0, sizeof mb->totalCoeffCb);
        memset(mb->totalCoeffCr, 0, sizeof mb->totalCoeffCr);
        memset(mb->codedBlockFlags, 0, sizeof mb->codedBlockFlags);
    };
    *residualBits = 0;
    // Must precede the first bin, as it fills the caches and increments from which the contexts
    // below are chosen.
    ZetH264LoadNeighbourMotionCabac(mb, neighbours, layer->mbWidth, &m.n);
    const ZetH264CabacIncrements &inc = m.n.cabacIncrements;
    const uint32_t start = ZetH264CabacBitCount(m.e, m.w);
    if (predicted) {
        const bool skip = mb->kind == ZET_H264_MB_P_SKIP;
        m.Decision(ZET_H264_CABAC_MB_SKIP + inc.mbSkip, skip ? 1 : 0);
        if (skip) {
            // A skipped macroblock sends no QP, so it takes the predicted one and qpPred stays
            // unchanged. The other fields are reset because later macroblocks use them for their
            // own contexts.
            setQp(band->qpPred);
            clearResidual();
            memset(mb->mvd, 0, sizeof mb->mvd);
            memset(mb->motionPredictionFlagL0, 0, sizeof mb->motionPredictionFlagL0);
            mb->intraChromaPredMode = 0;
            mb->codedBlockPattern = 0;
            mb->transformSize8x8Flag = 0;
            mb->baseModeFlag = 0;
            mb->residualPredictionFlag = 0;
            mb->mbQpDelta = 0;
            return 0;
        }
    }

    // The slice default applies unless the slice codes the flag per macroblock. With base mode on,
    // type, prediction modes and motion are not written, and the three kind flags below are all
    // false.
    bool base = svc && h.defaultBaseModeFlag != 0;
    if (svc && h.adaptiveBaseModeFlag) {
        base = mb->baseModeFlag != 0;
        m.Decision(ZET_H264_CABAC_BASE_MODE + inc.baseMode, base ? 1 : 0);
    }
    const bool intra4x4 = !base && mb->kind == ZET_H264_MB_INTRA_4X4;
    const bool intra16x16 = !base && mb->kind == ZET_H264_MB_INTRA_16X16;
    const bool inter = !base && mb->kind >= ZET_H264_MB_UNUSABLE_BASE;
    bool smallPartitions = false;
    if (!base) {
        // P_8x8ref0 has no CABAC binarisation: its zero references go as P_8x8.
        if (inter && mb->mbType == 4)
            mb->mbType = 3;
        if (predicted)
            ZetH264CabacWriteMbTypeP(m.e, m.w, &m.c[ZET_H264_CABAC_MB_TYPE], mb->mbType);
        else
            ZetH264CabacWriteMbTypeI(m.e, m.w, &m.c[ZET_H264_CABAC_MB_TYPE], inc.mbTypeI, mb->mbType);
        if (intra4x4) {
            // No Intra 8x8: the flag is 0.
            mb->transformSize8x8Flag = 0;
            if (pps != nullptr && pps->transform_8x8_mode_flag)
                m.Decision(ZET_H264_CABAC_TRANSFORM_8X8 + inc.transform8x8, 0);
            // Each byte holds the mode in its low four bits plus flags on how it relates to the
            // predicted mode. The predicted mode itself is ruled out when a remainder is sent, so
            // modes above it move down by one: mode 5 with prediction 2 is sent as 4, mode 1 stays
            // 1.
            for (uint8_t mode : mb->intraPredModes) {
                const bool same = (mode & ZET_H264_ENC_MODE_IS_PREDICTED) != 0;
                m.Decision(ZET_H264_CABAC_PREV_INTRA_PRED, same ? 1 : 0);
                if (!same)
                    ZetH264CabacWriteRemIntraMode(m.e, m.w, &m.c[ZET_H264_CABAC_REM_INTRA_PRED],
                                                  (mode & 15u) - ((mode & ZET_H264_ENC_PREDICTED_BELOW) ? 1u : 0u));
            }
        }
        if (intra4x4 || intra16x16)
            ZetH264CabacWriteIntraChromaMode(m.e, m.w, &m.c[ZET_H264_CABAC_CHROMA_PRED], inc.chromaPred,
                                             mb->intraChromaPredMode);
        else
            m.Inter(svc, &smallPartitions);
    }
    if (svc && h.adaptiveResidualPredictionFlag && h.sliceType != ZET_H264_ENC_SLICE_EI && (base || inter))
        m.Decision(ZET_H264_CABAC_RESIDUAL_PREDICTION + (base ? 0 : 1), mb->residualPredictionFlag ? 1 : 0);

    clearResidual();
    // Luma takes bits 0..3 and chroma the bits from 4 up: luma 15 with chroma 2 is 47.
    const uint8_t cbp = (uint8_t)(band->cbpLuma | band->cbpChroma << 4);
    mb->codedBlockPattern = cbp;
    // An empty scan range means that the slice carries no coefficients, so the macroblock ends
    // before the coded block pattern.
    if (h.scanIdxEnd < h.scanIdxStart)
        return ZetH264CabacBitCount(m.e, m.w) - start;
    // Intra 16x16 carries its pattern inside the macroblock type, so mbType has to agree with the
    // band's cbpLuma and cbpChroma.
    if (!intra16x16) {
        ZetH264CabacWriteCbpLuma(m.e, m.w, &m.c[ZET_H264_CABAC_CBP_LUMA], inc.cbpLumaA, inc.cbpLumaB, band->cbpLuma);
        ZetH264CabacWriteCbpChroma(m.e, m.w, &m.c[ZET_H264_CABAC_CBP_CHROMA], inc.cbpChroma[0], inc.cbpChroma[1],
                                   band->cbpChroma);
        // The 8x8 transform cannot span partitions smaller than 8x8, so the flag is sent only
        // without them and only when luma levels follow.
        if (band->cbpLuma != 0 && pps != nullptr && pps->transform_8x8_mode_flag && !intra4x4 &&
            (base || (inter && !smallPartitions)))
            m.Decision(ZET_H264_CABAC_TRANSFORM_8X8 + inc.transform8x8, mb->transformSize8x8Flag ? 1 : 0);
        else
            mb->transformSize8x8Flag = 0; // what a decoder infers, and deblocking reads
    }
    // Without coefficients no QP delta is written, so the record must fall back to the predicted
    // QP a decoder will use. Intra 16x16 goes on, since its delta and DC block are always present.
    if (cbp == 0 && !intra16x16) {
        setQp(band->qpPred);
        mb->transformSize8x8Flag = 0;
        mb->mbQpDelta = 0;
        return ZetH264CabacBitCount(m.e, m.w) - start;
    }
    const int32_t delta = ZetH264EncMbQpDelta(mb->lumaQp, band->qpPred);
    // The previous macroblock of the slice changed the QP with coefficients (or as Intra 16x16).
    const ZetH264MbData *previous = mbAddr > h.firstMbInSlice ? mb - 1 : nullptr;
    const uint32_t increment = previous != nullptr && previous->kind != ZET_H264_MB_P_SKIP &&
                                       previous->mbQpDelta != 0 &&
                                       (previous->kind == ZET_H264_MB_INTRA_16X16 || previous->codedBlockPattern != 0)
                                   ? 1
                                   : 0;
    ZetH264CabacWriteMbQpDelta(m.e, m.w, &m.c[ZET_H264_CABAC_MB_QP_DELTA], increment, delta);
    mb->mbQpDelta = (int8_t)delta;
    // The next macroblock's delta is relative to this QP. It is updated only after the delta has
    // been computed from the old value.
    band->qpPred = mb->lumaQp;
    // Taken after the QP delta, so residualBits covers the coefficient blocks alone.
    const uint32_t residualStart = ZetH264CabacBitCount(m.e, m.w);
    // Levels as seen by deblocking stay the driver's where a quality layer
    // predicts the residual from its reference layer.
    const bool countsForDeblock =
        !(inter && mb->residualPredictionFlag && layer->lowerLayer != nullptr && layer->lowerLayer->width == layer->width);
    m.Residual(intra16x16, countsForDeblock);
    *residualBits = ZetH264CabacBitCount(m.e, m.w) - residualStart;
    return ZetH264CabacBitCount(m.e, m.w) - start;
}
