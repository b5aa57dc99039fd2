// CAVLC macroblock writing: the parse of the standard run backwards. The code
// tables are the decoder's (ZetH264Cavlc.h), so writer and parser cannot
// disagree on a code.
#include "h264/ZetH264EncCavlc.h"

#include <array>
#include <cassert>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "h264/ZetH264Cavlc.h"
#include "h264/ZetH264EncHeaders.h"
#include "h264/ZetH264EncIntra.h"
#include "h264/ZetH264SyntaxInternal.h"

namespace {

using zet_h264_syntax::kZigZag4x4;
using zet_h264_syntax::kZigZag8x8;

// coded_block_pattern -> codeNum (the inverse of the standard's mapping),
// Intra 4x4 column and inter column.
constexpr uint8_t kIntraCodeNum[48] = {3,  29, 30, 17, 31, 18, 37, 8,  32, 38, 19, 9,  20, 10, 11, 2,
                                       16, 33, 34, 21, 35, 22, 39, 4,  36, 40, 23, 5,  24, 6,  7,  1,
                                       41, 42, 43, 25, 44, 26, 46, 12, 45, 47, 27, 13, 28, 14, 15, 0};
constexpr uint8_t kInterCodeNum[48] = {0,  2,  3,  7,  4,  8,  17, 13, 5,  18, 9,  14, 10, 15, 16, 11,
                                       1,  32, 33, 36, 34, 37, 44, 40, 35, 45, 38, 41, 39, 42, 43, 19,
                                       6,  24, 25, 20, 26, 21, 46, 28, 27, 47, 22, 29, 23, 30, 31, 12};

// The 8x8 blocks each partition of P 16x16, 16x8 and 8x16 starts at.
struct Partitions {
    uint8_t count;
    uint8_t first[2];
};
constexpr Partitions kH264EncCavlcPartitions[3] = {{1, {0, 0}}, {2, {0, 2}}, {2, {0, 1}}};
// The 4x4 blocks each sub-partition of sub_mb_type 0..3 starts at.
struct H264EncCavlcSubPartitions {
    uint8_t count;
    uint8_t first[4];
};
constexpr H264EncCavlcSubPartitions kH264EncCavlcSubPartitions[4] = {
    {1, {0}}, {2, {0, 2}}, {2, {0, 1}}, {4, {0, 1, 2, 3}}};

// The macroblock's codes through a 64-bit accumulator that holds its own byte
// position over the writer's bytes: each drain stores the whole bytes out as
// one 8-byte store, however many there are, so no branch asks how full the
// accumulator is (such a flush check mispredicts). The writer's words are
// stale until Flush; within eight bytes of the capacity the bit layer writes.
struct BlockCodes {
    ZetBitstream *w;
    uint8_t *data;
    uint64_t index; // the byte the first pending bit goes to (the bits before it in that byte are pending too)
    int64_t last;   // the last index an 8-byte store may start at
    uint64_t bits;  // the pending bits in the low `count`; those above them are stale
    uint32_t count;

    explicit BlockCodes(ZetBitstream *writer) : w(writer) { Load(); }
    void Load() {
        data = const_cast<uint8_t *>(w->data);
        index = w->byteIndex;
        last = (int64_t)w->length - 8;
        count = w->bitOffset;
        bits = count != 0 && index < w->length ? (uint32_t)data[index] >> (8 - count) : 0u;
    }
    // A value below 2^n with no drain: at most 56 bits may be put between drains.
    void Put(uint64_t value, uint32_t n) {
        bits = bits << n | value;
        count += n;
    }
    void Drain() {
        assert(count < 64);
        if (__builtin_expect((int64_t)index > last, 0)) {
            PutNearEnd(w, index, bits, count);
            Load();
            return;
        }
        const uint64_t word = __builtin_bswap64(bits << (63 - count) << 1);
        memcpy(data + index, &word, sizeof word);
        index += count >> 3;
        count &= 7;
    }
    // The pending bits through the bit layer from byte `index` on. Static, so
    // that the accumulator's address does not escape and it stays in registers.
    __attribute__((noinline)) static void PutNearEnd(ZetBitstream *w, uint64_t index, uint64_t bits, uint32_t n) {
        w->bitPosition = (uint32_t)(8 * index);
        w->byteIndex = (uint32_t)index;
        w->bitOffset = 0;
        if (n > 32) {
            ZetH264BitWriterPutBits(w, (uint32_t)(bits >> (n - 32)), 32);
            n -= 32;
        }
        if (n != 0)
            ZetH264BitWriterPutBits(w, (uint32_t)bits, n); // the bits above n are dropped
    }
    // The writer's words brought up to date; the accumulator stays usable.
    void Flush() {
        Drain();
        w->bitPosition = Position();
        w->byteIndex = (uint32_t)index;
        w->bitOffset = count;
    }
    // Copies field by field: a block copy loads the fields wider than they
    // were just stored, and such a load waits until those stores are done.
    BlockCodes(const BlockCodes &from)
        : w(from.w), data(from.data), index(from.index), last(from.last), bits(from.bits), count(from.count) {}
    void CopyTo(BlockCodes &to) const {
        to.w = w;
        to.data = data;
        to.index = index;
        to.last = last;
        to.bits = bits;
        to.count = count;
    }
    // The bit position the writer reaches once the pending bits are out.
    uint32_t Position() const { return (uint32_t)(8 * index) + count; }
    // One value below 2^n, n 0..32, drained.
    void operator()(uint32_t value, uint32_t n) {
        Put(value, n);
        Drain();
    }
    // ue(v): below 2^16 - 1 as one field (value + 1 after as many zeros as it
    // has bits past the first); larger values through the bit layer's writer.
    void Ue(uint32_t value) {
        if (value >= 0xFFFF) {
            Flush();
            ZetH264BitWriterPutUe32(w, value);
            Load();
            return;
        }
        const uint32_t field = value + 1;
        (*this)(field, 2 * (31u - (uint32_t)__builtin_clz(field)) + 1);
    }
    // se(v) of a 16-bit value: k > 0 as 2k - 1, k <= 0 as -2k.
    void Se(int32_t value) { Ue(SeCodeNum(value)); }
    static uint32_t SeCodeNum(int32_t value) {
        const int32_t v = (int16_t)value;
        return v > 0 ? 2u * (uint32_t)v - 1u : 2u * (uint32_t)-v;
    }
    // ue(v) of a value below 1023 with no drain: at most 19 bits.
    void PutSmallUe(uint32_t value) {
        assert(value < 1023);
        const uint32_t field = value + 1;
        Put(field, 2 * (31u - (uint32_t)__builtin_clz(field)) + 1);
    }
};

// Bit k set where 16-bit lane k of a little-endian row of four is nonzero.
inline uint32_t NonzeroLanes(uint64_t row) {
    constexpr uint64_t kLow = 0x00FF00FF00FF00FFull;
    const uint64_t low = (row | row >> 8) & kLow;                  // a lane's bytes OR'ed into its low byte
    const uint64_t m = ((low + kLow) & 0x0100010001000100ull) >> 8; // bit 16 k where lane k is nonzero
    return (uint32_t)((m | m >> 15 | m >> 30 | m >> 45) & 0xF);
}

// Bit y * 4 + x set where the 4x4 block's level at row y, column x is nonzero.
inline uint32_t NonzeroRaster4x4(const int16_t *coefficients, int32_t stride) {
#if defined(__SSE2__)
    const auto row = [&](int32_t r) { return _mm_loadl_epi64((const __m128i *)(coefficients + r * stride)); };
    // Saturation keeps a nonzero level nonzero.
    const __m128i bytes = _mm_packs_epi16(_mm_unpacklo_epi64(row(0), row(1)), _mm_unpacklo_epi64(row(2), row(3)));
    return ~(uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())) & 0xFFFF;
#else
    uint32_t raster = 0;
    for (int32_t r = 0; r < 4; ++r) {
        uint64_t row;
        memcpy(&row, coefficients + r * stride, sizeof row);
        raster |= NonzeroLanes(row) << (4 * r);
    }
    return raster;
#endif
}

// A 4x4 block's raster positions (y * 4 + x) as scan positions, reversed
// (bit 15 - i for position i, so the highest position comes first from the
// low end): bits of the low and of the high raster byte to that mask.
constexpr auto kRasterToScan = [] {
    std::array<std::array<uint16_t, 256>, 2> t{};
    for (uint32_t half = 0; half < 2; ++half)
        for (uint32_t bits = 0; bits < 256; ++bits)
            for (uint32_t i = 0; i < 16; ++i) {
                const uint32_t raster = (uint32_t)(kZigZag4x4[i] >> 4) * 4 + (kZigZag4x4[i] & 15);
                if (raster / 8 == half && (bits >> (raster % 8) & 1) != 0)
                    t[half][bits] = (uint16_t)(t[half][bits] | 1u << (15 - i));
            }
    return t;
}();

// level_prefix and level_suffix of levelCode: as that many zeros and a one,
// then the suffix; prefixes 16 and up carry prefix - 3 suffix bits. Calls
// put(value, n) once or twice, each n at most 32.
template <typename Put>
constexpr void LevelCode(Put &&put, uint32_t levelCode, uint32_t suffixLength) {
    if (suffixLength == 0 && levelCode < 14)
        return put(1, levelCode + 1);
    if (suffixLength == 0 && levelCode < 30)
        return put(1u << 4 | (levelCode - 14), 19);
    if (suffixLength > 0 && levelCode < (15u << suffixLength))
        return put(1u << suffixLength | (levelCode & ((1u << suffixLength) - 1)),
                   (levelCode >> suffixLength) + 1 + suffixLength);
    const uint32_t escape = levelCode - (15u << suffixLength) - (suffixLength == 0 ? 15 : 0);
    if (escape < 4096)
        return put(1u << 12 | escape, 28);
    uint32_t prefix = 16;
    while (escape >= (2u << (prefix - 3)) - 4096)
        ++prefix;
    put(1, prefix + 1);
    put(escape + 4096 - (1u << (prefix - 3)), prefix - 3);
}

constexpr uint32_t LevelCodeOf(int32_t level) {
    return level > 0 ? 2u * (uint32_t)level - 2u : 2u * (uint32_t)-level - 1u;
}

// suffixLength after a level of magnitude `magnitude` coded with `suffixLength`.
constexpr uint32_t NextSuffixLength(uint32_t suffixLength, uint32_t magnitude) {
    if (suffixLength == 0)
        suffixLength = 1;
    return magnitude > (3u << (suffixLength - 1)) && suffixLength < 6 ? suffixLength + 1 : suffixLength;
}

// The code of each level in -64..63 under each suffixLength 0..6, and the
// suffixLength that follows it (all in one field: no escape above prefix 15).
struct LevelToken {
    uint32_t code;
    uint8_t length;
    uint8_t next;
};
constexpr int32_t kLevelTokenHalf = 64;
constexpr auto kLevelTokens = [] {
    std::array<std::array<LevelToken, 2 * kLevelTokenHalf>, 7> t{};
    for (uint32_t s = 0; s < 7; ++s)
        for (int32_t level = -kLevelTokenHalf; level < kLevelTokenHalf; ++level) {
            LevelToken &token = t[s][(size_t)(level + kLevelTokenHalf)];
            if (level == 0)
                continue;
            LevelCode([&](uint32_t value, uint32_t n) { token = LevelToken{value, (uint8_t)n, 0}; },
                      LevelCodeOf(level), s);
            token.next = (uint8_t)NextSuffixLength(s, (uint32_t)(level < 0 ? -level : level));
        }
    return t;
}();

// A code whose value fits a byte (leading zeros aside), and its length.
struct ShortCode {
    uint8_t code;
    uint8_t length;
};

// coeff_token by class and 4 x TotalCoeff + TrailingOnes in one lookup, the
// fixed-length nC >= 8 column and the chroma DC one included.
const auto kCoeffTokenCodes = [] {
    std::array<std::array<ShortCode, 68>, 5> t{};
    for (uint32_t index = 0; index < 68; ++index) {
        for (uint32_t c = ZET_H264_COEFF_TOKEN_NC0; c <= ZET_H264_COEFF_TOKEN_NC4; ++c)
            t[c][index] = {kZetH264CoeffTokenCode[c][index], kZetH264CoeffTokenLength[c][index]};
        const uint32_t total = index / 4, ones = index % 4;
        t[ZET_H264_COEFF_TOKEN_NC8][index] = {(uint8_t)(total == 0 ? 3 : (total - 1) << 2 | ones), 6};
        if (index < 20)
            t[ZET_H264_COEFF_TOKEN_CHROMA_DC][index] = {kZetH264ChromaDcCoeffTokenCode[index],
                                                        kZetH264ChromaDcCoeffTokenLength[index]};
    }
    return t;
}();

// run_before by zerosLeft 0..15 and run 0..zerosLeft in one lookup; no code
// once no zeros are left, where the standard stops coding runs.
const auto kRunBeforeCodes = [] {
    std::array<std::array<ShortCode, 16>, 16> t{};
    for (uint32_t zerosLeft = 1; zerosLeft < 16; ++zerosLeft)
        for (uint32_t run = 0; run <= zerosLeft; ++run) {
            const uint32_t row = zerosLeft < 7 ? zerosLeft - 1 : 6;
            t[zerosLeft][run] = run < 7 ? ShortCode{kZetH264RunBeforeCode[row][run], kZetH264RunBeforeLength[row][run]}
                                        : ShortCode{1, (uint8_t)(run - 3)}; // run - 4 zeros, then a one
        }
    return t;
}();

// nC's coeff_token class of each block of one macroblock (ZetH264CavlcNC's
// derivation) from a grid of level counts around the blocks: luma 5x5 and
// each chroma plane 3x3, row 0 the upper macroblock's last blocks, column 0
// the left one's, a cell 32 | count where that block is available, 0 where
// not. The macroblock's own cells are filled as its blocks are coded.
struct NcGrid {
    enum : uint8_t { kAvailable = 32, kLuma = 0, kCb = 25, kCr = 34, kSize = 43 };
    // The cell of block b of 0..15 (luma) and 16..23 (Cb, Cr).
    static constexpr auto kCell = [] {
        std::array<uint8_t, 24> t{};
        for (uint32_t b = 0; b < 16; ++b) {
            const uint32_t x = (b & 1) + ((b >> 1) & 2), y = ((b >> 1) & 1) + ((b >> 2) & 2);
            t[b] = (uint8_t)(kLuma + 5 * (y + 1) + x + 1);
        }
        for (uint32_t b = 16; b < 24; ++b) {
            const uint32_t k = (b - 16) & 3;
            t[b] = (uint8_t)((b < 20 ? kCb : kCr) + 3 * ((k >> 1) + 1) + (k & 1) + 1);
        }
        return t;
    }();
    // The class of nC 0..16.
    static constexpr uint8_t kClass[17] = {
        ZET_H264_COEFF_TOKEN_NC0, ZET_H264_COEFF_TOKEN_NC0, ZET_H264_COEFF_TOKEN_NC2, ZET_H264_COEFF_TOKEN_NC2,
        ZET_H264_COEFF_TOKEN_NC4, ZET_H264_COEFF_TOKEN_NC4, ZET_H264_COEFF_TOKEN_NC4, ZET_H264_COEFF_TOKEN_NC4,
        ZET_H264_COEFF_TOKEN_NC8, ZET_H264_COEFF_TOKEN_NC8, ZET_H264_COEFF_TOKEN_NC8, ZET_H264_COEFF_TOKEN_NC8,
        ZET_H264_COEFF_TOKEN_NC8, ZET_H264_COEFF_TOKEN_NC8, ZET_H264_COEFF_TOKEN_NC8, ZET_H264_COEFF_TOKEN_NC8,
        ZET_H264_COEFF_TOKEN_NC8};
    uint8_t cells[kSize];

    // The counts an edge reads from a neighbour: none, an I_PCM one's 16s, or its own.
    struct Edge {
        uint8_t available;
        const uint8_t *luma, *cb, *cr;
    };
    static Edge EdgeOf(const ZetH264MbData *r) {
        static constexpr uint8_t kNone[16] = {}, kPcm[16] = {16, 16, 16, 16, 16, 16, 16, 16,
                                                             16, 16, 16, 16, 16, 16, 16, 16};
        if (r == nullptr)
            return {0, kNone, kNone, kNone};
        if (r->kind == ZET_H264_MB_I_PCM)
            return {kAvailable, kPcm, kPcm, kPcm};
        return {kAvailable, r->totalCoeffLuma, r->totalCoeffCb, r->totalCoeffCr};
    }
    NcGrid(const ZetH264MbData *leftMb, const ZetH264MbData *topMb, bool chroma) {
        memset(cells, kAvailable, chroma ? kSize : kCb);
        const Edge left = EdgeOf(leftMb), top = EdgeOf(topMb);
        // Luma: the left one's blocks (3, y), the upper one's (x, 3).
        static constexpr uint8_t kLeftBlocks[4] = {5, 7, 13, 15}, kTopBlocks[4] = {10, 11, 14, 15};
        for (uint32_t i = 0; i < 4; ++i) {
            cells[kLuma + 5 * (i + 1)] = (uint8_t)(left.available | left.luma[kLeftBlocks[i]]);
            cells[kLuma + i + 1] = (uint8_t)(top.available | top.luma[kTopBlocks[i]]);
        }
        cells[kLuma] = 0;
        if (!chroma)
            return;
        // Chroma: blocks 1, 3 and 2, 3.
        for (uint32_t p = 0; p < 2; ++p) {
            const uint32_t base = p == 0 ? kCb : kCr;
            const uint8_t *l = p == 0 ? left.cb : left.cr, *t = p == 0 ? top.cb : top.cr;
            cells[base] = 0;
            cells[base + 1] = (uint8_t)(top.available | t[2]);
            cells[base + 2] = (uint8_t)(top.available | t[3]);
            cells[base + 3] = (uint8_t)(left.available | l[1]);
            cells[base + 6] = (uint8_t)(left.available | l[3]);
        }
    }
    uint32_t operator()(uint32_t block) const {
        const uint32_t cell = kCell[block], row = block < 16 ? 5 : 3;
        const uint32_t a = cells[cell - 1], b = cells[cell - row];
        const uint32_t sum = (a & 31) + (b & 31);
        return kClass[(a & b & kAvailable) != 0 ? (sum + 1) >> 1 : sum];
    }
    void Set(uint32_t block, uint32_t count) { cells[kCell[block]] = (uint8_t)(kAvailable | count); }
};

// A block's non-zero levels from the highest scan position down, and its
// total_zeros and run_before codes as one field (at most 9 + 42 bits): all of
// them follow from the mask of its non-zero positions, so one walk over the
// mask reads the levels and codes the runs. The first three levels are 0 past
// the count, so the trailing ones are counted without looking at it.
struct BlockLevels {
    int32_t levels[16];
    uint32_t total;
    uint32_t zerosLength;
    uint64_t zeros;
};

// `reversed` has bit last - i set where position i of first..last holds a
// level, which levelAt(i) reads: the lowest bit is the highest position.
template <typename LevelAt>
inline void GatherLevels(BlockLevels &b, uint32_t reversed, uint32_t first, uint32_t last, bool chromaDc,
                         LevelAt &&levelAt) {
    b.levels[0] = b.levels[1] = b.levels[2] = 0;
    b.total = 0;
    b.zerosLength = 0;
    b.zeros = 0;
    if (reversed == 0)
        return;
    const uint32_t total = (uint32_t)__builtin_popcount(reversed);
    uint32_t position = last - (uint32_t)__builtin_ctz(reversed);
    uint32_t zerosLeft = position + 1 - first - total;
    uint64_t zeros = 0;
    uint32_t length = 0;
    if (total < last - first + 1) {
        zeros = chromaDc ? kZetH264ChromaDcTotalZerosCode[total - 1][zerosLeft]
                         : kZetH264TotalZerosCode[total - 1][zerosLeft];
        length = chromaDc ? kZetH264ChromaDcTotalZerosLength[total - 1][zerosLeft]
                          : kZetH264TotalZerosLength[total - 1][zerosLeft];
    }
    b.levels[0] = levelAt(position);
    uint32_t k = 1;
    for (uint32_t m = reversed & (reversed - 1); m != 0; m &= m - 1, ++k) {
        const uint32_t next = last - (uint32_t)__builtin_ctz(m), run = position - next - 1;
        b.levels[k] = levelAt(next);
        const ShortCode code = kRunBeforeCodes[zerosLeft][run];
        zeros = zeros << code.length | code.code;
        length += code.length;
        zerosLeft -= run;
        position = next;
    }
    b.total = total;
    b.zeros = zeros;
    b.zerosLength = length;
}

// A 4x4 block's positions first..15 from its rows read whole (most positions are zero).
inline void GatherLevels4x4(BlockLevels &b, const int16_t *coefficients, int32_t stride, uint32_t first) {
    const uint32_t raster = NonzeroRaster4x4(coefficients, stride);
    const uint32_t reversed =
        (kRasterToScan[0][raster & 0xFF] | kRasterToScan[1][raster >> 8]) & ((2u << (15 - first)) - 1);
    GatherLevels(b, reversed, first, 15, false, [&](uint32_t i) -> int32_t {
        return coefficients[(int32_t)(kZigZag4x4[i] >> 4) * stride + (kZigZag4x4[i] & 15)];
    });
}

// Any other range of positions: the 8x8 block's positions 4i + subBlock when
// interleaved, the 2x2 raster for last 3.
inline void GatherLevelsOther(BlockLevels &b, const int16_t *coefficients, int32_t stride, uint32_t first,
                              uint32_t last, bool interleave, uint32_t subBlock) {
    const auto levelAt = [&](uint32_t i) -> int32_t {
        uint32_t x, y;
        if (interleave) {
            const uint8_t xy = kZigZag8x8[4 * i + subBlock];
            x = xy & 15u;
            y = xy >> 4;
        } else if (last == 3) {
            x = i & 1;
            y = i >> 1;
        } else {
            x = kZigZag4x4[i] & 15u;
            y = kZigZag4x4[i] >> 4;
        }
        return coefficients[(int32_t)y * stride + (int32_t)x];
    };
    uint32_t reversed = 0;
    for (uint32_t i = first; i <= last; ++i)
        reversed |= levelAt(i) != 0 ? 1u << (last - i) : 0u;
    GatherLevels(b, reversed, first, last, last == 3 && !interleave, levelAt);
}

// The codes of a gathered block into the accumulator, drained as it went in
// (at most 7 bits pending before and after); nothing is flushed.
inline void PutBlockCodes(BlockCodes &out, const BlockLevels &b, uint32_t tokenClass) {
    // A local copy of the accumulator stays in registers; it is stored back once.
    BlockCodes g(out);
    const uint32_t total = b.total;
    const int32_t *levels = b.levels;
    // Bit k where level k of the first three is +-1; the trailing ones are
    // the run of them from bit 0, their signs the three sign bits cut to it.
    uint32_t unit = 0, negative = 0;
#pragma GCC unroll 3
    for (uint32_t k = 0; k < 3; ++k) {
        unit |= (((uint32_t)levels[k] + 1u) & ~2u) == 0 ? 1u << k : 0u;
        negative = negative << 1 | (uint32_t)levels[k] >> 31;
    }
    const uint32_t ones = (uint32_t)__builtin_ctz(~unit);
    const ShortCode coeffToken = kCoeffTokenCodes[tokenClass][4 * total + ones];
    g.Put(coeffToken.code, coeffToken.length);
    if (total == 0) {
        g.Drain();
        g.CopyTo(out);
        return;
    }
    // Pending: up to 7 + 16 + 3 bits here, a level adds at most 28 before its drain.
    g.Put(negative >> (3 - ones), ones);
    uint32_t suffixLength = total > 10 && ones < 3 ? 1 : 0;
    for (uint32_t k = ones; k < total; ++k) {
        const int32_t level = levels[k];
        // After fewer than three trailing ones the first level cannot be ±1:
        // it is coded as the level one nearer zero.
        const int32_t coded = k == ones && ones < 3 ? level - (level < 0 ? -1 : 1) : level;
        if ((uint32_t)(level + kLevelTokenHalf) < 2 * (uint32_t)kLevelTokenHalf) {
            const LevelToken &token = kLevelTokens[suffixLength][(size_t)(coded + kLevelTokenHalf)];
            g.Put(token.code, token.length);
            g.Drain();
            suffixLength = kLevelTokens[suffixLength][(size_t)(level + kLevelTokenHalf)].next;
        } else {
            LevelCode(g, LevelCodeOf(coded), suffixLength);
            suffixLength = NextSuffixLength(suffixLength, (uint32_t)(level < 0 ? -level : level));
        }
    }
    // The zeros' codes as one field: at most 51 bits after a drained level,
    // at most 17 after only trailing ones (three levels leave two runs).
    g.Put(b.zeros, b.zerosLength);
    g.Drain();
    g.CopyTo(out);
}

// One 4x4 block of positions first..15 of the macroblock writer; returns its level count.
inline uint32_t PutBlock4x4(BlockCodes &g, const int16_t *coefficients, int32_t stride, uint32_t first,
                            uint32_t tokenClass) {
    BlockLevels b;
    GatherLevels4x4(b, coefficients, stride, first);
    PutBlockCodes(g, b, tokenClass);
    return b.total;
}

inline void PutChromaDc(BlockCodes &g, const int16_t dc[4]) {
    BlockLevels b;
    GatherLevelsOther(b, dc, 2, 0, 3, false, 0);
    PutBlockCodes(g, b, ZET_H264_COEFF_TOKEN_CHROMA_DC);
}

} // namespace

int32_t ZetH264EncMbQpDelta(int32_t qp, int32_t qpPred) {
    int32_t delta = qp - qpPred;
    if (delta > 25)
        delta -= 52;
    else if (delta < -26)
        delta += 52;
    return delta;
}

uint32_t ZetH264WriteResidualBlockCavlc(ZetBitstream *w, const int16_t *coefficients, int32_t stride, uint32_t first,
                                        uint32_t last, uint32_t tokenClass, uint8_t *totalCoeff, ZetBool interleave,
                                        uint32_t subBlock) {
    const uint32_t start = w->bitPosition;
    BlockLevels b;
    if (!interleave && last == 15)
        GatherLevels4x4(b, coefficients, stride, first);
    else
        GatherLevelsOther(b, coefficients, stride, first, last, interleave != 0, subBlock);
    *totalCoeff = (uint8_t)b.total;
    BlockCodes g{w};
    PutBlockCodes(g, b, tokenClass);
    g.Flush();
    return w->bitPosition - start;
}

uint32_t ZetH264WriteMbCavlc(const ZetH264EncLayerState *layer, ZetH264EncBandCtx *band, uint8_t neighbours,
                             uint32_t mbAddr, uint32_t *residualBits, ZetBitstream *saved, uint32_t *skipRun) {
    ZetBitstream *w = &band->writer;
    ZetH264MbData *mb = &layer->mbRecords[mbAddr];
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
    *residualBits = 0;
    const uint32_t start = w->bitPosition;
    if (predicted && mb->kind == ZET_H264_MB_P_SKIP) {
        setQp(band->qpPred);
        ++*skipRun;
        return 0;
    }
    // Every code of the macroblock goes through one accumulator, flushed before each return.
    BlockCodes g{w};
    if (predicted) {
        // Taking the macroblock out keeps a longer run: the slice may end with it.
        if (*skipRun == 0)
            ZetH264BitWriterCopy(saved, w);
        g.Ue(*skipRun);
        if (*skipRun != 0) {
            g.Flush();
            ZetH264BitWriterCopy(saved, w);
        }
        *skipRun = 0;
    } else {
        ZetH264BitWriterCopy(saved, w);
    }

    bool base = svc && h.defaultBaseModeFlag != 0;
    if (svc && h.adaptiveBaseModeFlag) {
        base = mb->baseModeFlag != 0;
        g(base ? 1 : 0, 1);
    }
    const bool intra4x4 = !base && mb->kind == ZET_H264_MB_INTRA_4X4;
    const bool intra16x16 = !base && mb->kind == ZET_H264_MB_INTRA_16X16;
    const bool inter = !base && mb->kind >= ZET_H264_MB_UNUSABLE_BASE;
    bool smallPartitions = false;
    if (!base) {
        g.Ue(mb->mbType);
        const uint32_t references = h.numRefIdxL0ActiveMinus1;
        const auto motionPredicted = [&](uint32_t q) {
            return svc && (h.adaptiveMotionPredictionFlag ? mb->motionPredictionFlagL0[q] != 0
                                                          : h.defaultMotionPredictionFlag != 0);
        };
        const auto putMotionFlag = [&](uint32_t q) {
            if (svc && h.adaptiveMotionPredictionFlag)
                g(mb->motionPredictionFlagL0[q] ? 1 : 0, 1);
        };
        // te(v): one inverted bit for two references, else ue(v).
        const auto putRef = [&](uint32_t refIdx) {
            if (references > 1)
                g.Ue(refIdx);
            else
                g(refIdx == 0 ? 1 : 0, 1);
        };
        // Both components in one drain when each codeNum is below 1023 (at most 19 bits each).
        const auto putMvd = [&](uint32_t block) {
            const uint32_t x = BlockCodes::SeCodeNum(mb->mvd[block].x), y = BlockCodes::SeCodeNum(mb->mvd[block].y);
            if (__builtin_expect((x | y) < 1023, 1)) {
                g.PutSmallUe(x);
                g.PutSmallUe(y);
                g.Drain();
            } else {
                g.Ue(x);
                g.Ue(y);
            }
        };
        if (intra4x4) {
            if (pps != nullptr && pps->transform_8x8_mode_flag)
                g.Put(0, 1);
            // Eight modes (at most 32 bits) between drains, each code made
            // by arithmetic, not a branch: whether a mode is predicted follows no pattern.
            static_assert(ZET_H264_ENC_MODE_IS_PREDICTED == 0x80 && ZET_H264_ENC_PREDICTED_BELOW == 0x40);
            for (uint32_t half = 0; half < 2; ++half) {
                for (uint32_t i = 0; i < 8; ++i) {
                    const uint32_t mode = mb->intraPredModes[8 * half + i];
                    // prev_intra4x4_pred_mode_flag (1), or a 0 and rem_intra4x4_pred_mode in 3 bits.
                    const uint32_t predictedMode = mode >> 7;
                    const uint32_t rem = (mode & 15u) - (mode >> 6 & 1u);
                    g.Put((rem & (predictedMode - 1u)) | predictedMode, 4u - 3u * predictedMode);
                }
                g.Drain();
            }
            g.PutSmallUe(mb->intraChromaPredMode);
            g.Drain();
        } else if (intra16x16) {
            g.Ue(mb->intraChromaPredMode);
        } else if (mb->mbType < 3) {
            const Partitions &parts = kH264EncCavlcPartitions[mb->mbType];
            for (uint32_t i = 0; i < parts.count; ++i)
                putMotionFlag(parts.first[i]);
            if (references > 0)
                for (uint32_t i = 0; i < parts.count; ++i)
                    if (!motionPredicted(parts.first[i]))
                        putRef(mb->refIdxL0[parts.first[i]]);
            for (uint32_t i = 0; i < parts.count; ++i)
                putMvd(4u * parts.first[i]);
        } else {
            for (uint8_t subType : mb->subMbType) {
                g.Ue(subType);
                smallPartitions |= subType != 0;
            }
            for (uint32_t q = 0; q < 4; ++q)
                putMotionFlag(q);
            if (references > 0 && mb->mbType != 4)
                for (uint32_t q = 0; q < 4; ++q)
                    if (!motionPredicted(q))
                        putRef(mb->refIdxL0[q]);
            for (uint32_t q = 0; q < 4; ++q) {
                const H264EncCavlcSubPartitions &subs = kH264EncCavlcSubPartitions[mb->subMbType[q] & 3];
                for (uint32_t j = 0; j < subs.count; ++j)
                    putMvd(4 * q + subs.first[j]);
            }
        }
    }
    if (svc && h.adaptiveResidualPredictionFlag && h.sliceType != ZET_H264_ENC_SLICE_EI && (base || inter))
        g(mb->residualPredictionFlag ? 1 : 0, 1);

    memset(mb->totalCoeffLuma, 0, sizeof mb->totalCoeffLuma);
    memset(mb->totalCoeffCb, 0, sizeof mb->totalCoeffCb);
    memset(mb->totalCoeffCr, 0, sizeof mb->totalCoeffCr);
    if (h.scanIdxEnd < h.scanIdxStart) {
        g.Flush();
        return w->bitPosition - start;
    }
    const uint8_t cbp = (uint8_t)(band->cbpLuma | band->cbpChroma << 4);
    if (!intra16x16) {
        // coded_block_pattern, the transform flag and mb_qp_delta (at most
        // 11 + 1 + 11 bits) go out in one drain.
        mb->codedBlockPattern = cbp;
        g.PutSmallUe(intra4x4 ? kIntraCodeNum[cbp] : kInterCodeNum[cbp]);
        if (band->cbpLuma != 0 && pps != nullptr && pps->transform_8x8_mode_flag && !intra4x4 &&
            (base || (inter && !smallPartitions)))
            g.Put(mb->transformSize8x8Flag ? 1 : 0, 1);
        else
            mb->transformSize8x8Flag = 0; // what a decoder infers, and deblocking reads
    }
    if (cbp == 0 && !intra16x16) {
        setQp(band->qpPred);
        mb->transformSize8x8Flag = 0;
        g.Flush();
        return w->bitPosition - start;
    }
    const int32_t delta = ZetH264EncMbQpDelta(mb->lumaQp, band->qpPred);
    mb->mbQpDelta = (int8_t)delta;
    g.PutSmallUe(BlockCodes::SeCodeNum(delta)); // delta is in -26..25
    g.Drain();
    band->qpPred = mb->lumaQp;
    const uint32_t residualStart = g.Position();

    // Levels as seen by deblocking stay the driver's where a quality layer
    // predicts the residual from its reference layer.
    const bool countsForDeblock =
        !(inter && mb->residualPredictionFlag && layer->lowerLayer != nullptr && layer->lowerLayer->width == layer->width);
    NcGrid tokenClass((neighbours & ZET_H264_NEIGHBOUR_LEFT) ? &layer->mbRecords[mbAddr - 1] : nullptr,
                      (neighbours & ZET_H264_NEIGHBOUR_TOP) ? &layer->mbRecords[mbAddr - layer->mbWidth] : nullptr,
                      band->cbpChroma == 2);
    if (intra16x16)
        PutBlock4x4(g, band->coeffLumaDc, 4, 0, tokenClass(0));
    const bool transform8x8 = !intra16x16 && !intra4x4 && mb->transformSize8x8Flag;
    for (uint32_t q = 0; q < 4; ++q) {
        if ((band->cbpLuma >> q & 1) == 0) {
            if (countsForDeblock)
                memset(mb->nonzeroLuma + 4 * q, 0, 4);
            continue;
        }
        uint32_t sum = 0;
        for (uint32_t sub = 0; sub < 4; ++sub) {
            const uint32_t block = 4 * q + sub;
            uint32_t count;
            if (transform8x8) {
                BlockLevels levels;
                GatherLevelsOther(levels, band->coeffLuma + 64 * q, ZET_H264_ENC_LUMA_STRIDE, 0, 15, true, sub);
                PutBlockCodes(g, levels, tokenClass(block));
                count = levels.total;
            } else {
                count = PutBlock4x4(g, band->coeffLuma + ZetH264EncLumaBlockOffset(block), ZET_H264_ENC_LUMA_STRIDE,
                                    intra16x16 ? 1 : 0, tokenClass(block));
            }
            mb->totalCoeffLuma[block] = (uint8_t)count;
            tokenClass.Set(block, count);
            if (countsForDeblock)
                mb->nonzeroLuma[block] = (uint8_t)count;
            sum += count;
        }
        if (transform8x8 && countsForDeblock)
            memset(mb->nonzeroLuma + 4 * q, sum > 0 ? 1 : 0, 4);
    }
    if (band->cbpChroma != 0)
        for (uint32_t p = 0; p < 2; ++p)
            PutChromaDc(g, band->coeffChromaDc + 4 * p);
    uint8_t *totals[2] = {mb->totalCoeffCb, mb->totalCoeffCr};
    uint8_t *nonzero[2] = {mb->nonzeroCb, mb->nonzeroCr};
    for (uint32_t p = 0; p < 2; ++p)
        for (uint32_t k = 0; k < 4; ++k) {
            uint32_t count = 0;
            if (band->cbpChroma == 2)
                count = PutBlock4x4(g, band->coeffChroma + 64 * p + 16 * k, ZET_H264_ENC_CHROMA_STRIDE, 1,
                                    tokenClass(16 + 4 * p + k));
            totals[p][k] = (uint8_t)count;
            tokenClass.Set(16 + 4 * p + k, count);
            if (countsForDeblock)
                nonzero[p][k] = (uint8_t)count;
        }
    g.Flush();
    *residualBits = w->bitPosition - residualStart;
    return w->bitPosition - start;
}
