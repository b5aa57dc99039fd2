// Intra mode decisions and intra macroblock coding. The order in which modes
// are tried matters: a later mode wins only with a strictly lower cost, so
// equal costs keep Vertical over the rest and Intra 16x16 over Intra 4x4.
#include "h264/ZetH264EncIntra.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "h264/ZetH264Dsp.h"
#include "h264/ZetH264IntraPred.h"
#include "video/ZetVideoKernelTable.h"

namespace {

constexpr uint8_t kLeft = ZET_H264_NEIGHBOUR_LEFT, kTop = ZET_H264_NEIGHBOUR_TOP,
                  kTopLeft = ZET_H264_NEIGHBOUR_TOP_LEFT;
constexpr uint32_t kNoCost = 0xFFFFFFFFu;
constexpr int32_t kLocalStride = 32;

// The neighbours an NxN block may be predicted from, copied where the flags
// say they exist (128 elsewhere): row 0 holds the corner and the top row,
// column 0 the left column. origin() is the block's first sample.
struct Neighbourhood {
    uint8_t samples[17 * kLocalStride];
    Neighbourhood(const uint8_t *origin, int32_t stride, uint8_t flags, int32_t size, int32_t topCount) {
        memset(samples, 128, sizeof samples);
        if (flags & kTop)
            memcpy(samples + 1, origin - stride, (size_t)topCount);
        if (flags & kTopLeft)
            samples[0] = origin[-stride - 1];
        if (flags & kLeft)
            for (int32_t y = 0; y < size; ++y)
                samples[(y + 1) * kLocalStride] = origin[y * stride - 1];
    }
    const uint8_t *Origin() const { return samples + kLocalStride + 1; }
};

// Plane prediction of a size x size block (16 with factor 5, 8 with 34)
// into dst of stride size: the codec predictor's values, from its terms.
// The row values a + b (x - c0) + c (y - c0) + 16 stay within -11472..19648,
// so eight of them are one row of 16-bit lanes.
void EncIntraPlane(const uint8_t *origin, int32_t stride, int32_t size, int32_t factor, uint8_t *dst) {
    const int32_t half = size / 2;
    const ZetH264PlaneTerms terms = ZetH264PlanePredictionTerms(origin, stride, size, factor);
    const int32_t a = terms.a, b = terms.b, c = terms.c;
#if defined(__SSE2__)
    const __m128i steps = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    // Columns 0..7 and 8..15 of row 0.
    const __m128i first = _mm_add_epi16(_mm_set1_epi16((int16_t)(a + 16 - (b + c) * (half - 1))),
                                        _mm_mullo_epi16(steps, _mm_set1_epi16((int16_t)b)));
    const __m128i second = _mm_add_epi16(first, _mm_set1_epi16((int16_t)(8 * b)));
    const __m128i down = _mm_set1_epi16((int16_t)c);
    __m128i row = first, rowHigh = second;
    for (int32_t y = 0; y < size; ++y) {
        const __m128i low = _mm_srai_epi16(row, 5);
        if (size == 16)
            _mm_storeu_si128((__m128i *)(dst + 16 * y), _mm_packus_epi16(low, _mm_srai_epi16(rowHigh, 5)));
        else
            _mm_storel_epi64((__m128i *)(dst + 8 * y), _mm_packus_epi16(low, low));
        row = _mm_add_epi16(row, down);
        rowHigh = _mm_add_epi16(rowHigh, down);
    }
#else
    for (int32_t y = 0; y < size; ++y)
        for (int32_t x = 0; x < size; ++x)
            dst[y * size + x] =
                (uint8_t)std::clamp((a + b * (x - (half - 1)) + c * (y - (half - 1)) + 16) >> 5, 0, 255);
#endif
}

// SAD of 16 samples against 16 (aligned) values.
inline uint32_t RowSad16(const uint8_t *samples, const uint8_t *values) {
#if defined(__SSE2__)
    const __m128i s = _mm_sad_epu8(_mm_loadu_si128((const __m128i *)samples), _mm_load_si128((const __m128i *)values));
    return (uint32_t)(_mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
#else
    uint32_t sad = 0;
    for (int32_t x = 0; x < 16; ++x)
        sad += (uint32_t)std::abs(samples[x] - values[x]);
    return sad;
#endif
}

// SAD of an 8x8 block against 64 contiguous (aligned) values.
inline uint32_t ChromaSad8x8(const uint8_t *src, int32_t stride, const uint8_t *values) {
#if defined(__SSE2__)
    __m128i sum = _mm_setzero_si128();
#pragma GCC unroll 4
    for (int32_t y = 0; y < 8; y += 2) {
        const __m128i rows = _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i *)(src + y * stride)),
                                                _mm_loadl_epi64((const __m128i *)(src + (y + 1) * stride)));
        sum = _mm_add_epi64(sum, _mm_sad_epu8(rows, _mm_load_si128((const __m128i *)(values + 8 * y))));
    }
    return (uint32_t)(_mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_srli_si128(sum, 8)));
#else
    uint32_t sad = 0;
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x)
            sad += (uint32_t)std::abs(src[y * stride + x] - values[8 * y + x]);
    return sad;
#endif
}

// Block (x, y) of a 4x4 block index in 4x4 block order, from tables: the
// macroblock loops ask for them per block.
constexpr uint8_t kEncIntraBlockX[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
constexpr uint8_t kEncIntraBlockY[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};
uint32_t BlockX(uint32_t block) { return kEncIntraBlockX[block & 15]; }
uint32_t BlockY(uint32_t block) { return kEncIntraBlockY[block & 15]; }
uint32_t BlockIndex(uint32_t x, uint32_t y) { return (x & 1) + 2 * (y & 1) + 4 * ((x >> 1) + 2 * (y >> 1)); }
int32_t BlockOffset(uint32_t block, int32_t stride) {
    return 4 * (int32_t)BlockY(block) * stride + 4 * (int32_t)BlockX(block);
}

// Keeps the cheapest of the modes offered in turn; the first offered sets it.
struct Best {
    uint32_t mode = 0;
    uint32_t cost = kNoCost;
    bool Offer(uint32_t m, uint32_t c) {
        if (c >= cost)
            return false;
        mode = m;
        cost = c;
        return true;
    }
};

// Every value a 4x4 prediction is made of, from the edge line s (left
// column bottom to top, corner, top row and top right, the last repeated):
// the samples, each 3-tap value F(i) of s[i - 1..i + 1], each 2-tap value
// A(i) of s[i..i + 1], Horizontal_Up's last filtered value, DC, and
// Horizontal_Up's ten values in the order its rows take them. A mode is then
// sixteen picks from the pool, in raster order (the predictor's formulas,
// worked out per sample).
enum : uint8_t {
    kPoolF = 14,  // F(i) at kPoolF + i, i = 1..12
    kPoolA = 27,  // A(i) at kPoolA + i, i = 0..12
    kPoolUp = 40, // (s1 + 3 s0 + 2) >> 2
    kPoolDc = 41,
    kPoolUpRows = 42, // Horizontal_Up row y is the four values from kPoolUpRows + 2 y
    kPoolSize = 52,
};

constexpr auto kIntra4x4Picks = [] {
    std::array<std::array<uint8_t, 16>, 9> t{};
    // Vertical_Right and Horizontal_Down: four 2-tap values from A(first2),
    // then six 3-tap values from F(first3), placed by the mode's table.
    constexpr uint8_t kPlace[2][16] = {{0, 1, 2, 3, 6, 7, 8, 9, 5, 0, 1, 2, 4, 6, 7, 8},
                                       {3, 7, 8, 9, 2, 6, 3, 7, 1, 5, 2, 6, 0, 4, 1, 5}};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const int k = 4 * y + x;
            t[ZET_H264_INXN_VERTICAL][k] = (uint8_t)(5 + x);
            t[ZET_H264_INXN_HORIZONTAL][k] = (uint8_t)(3 - y);
            t[ZET_H264_INXN_DC][k] = kPoolDc;
            t[ZET_H264_INXN_DIAGONAL_DOWN_LEFT][k] = (uint8_t)(kPoolF + 6 + x + y);
            t[ZET_H264_INXN_DIAGONAL_DOWN_RIGHT][k] = (uint8_t)(kPoolF + 4 + x - y);
            for (int right = 0; right < 2; ++right) {
                const int v = kPlace[right != 0 ? 0 : 1][k], first2 = right != 0 ? 4 : 0, first3 = right != 0 ? 2 : 1;
                t[right != 0 ? ZET_H264_INXN_VERTICAL_RIGHT : ZET_H264_INXN_HORIZONTAL_DOWN][k] =
                    (uint8_t)(v < 4 ? kPoolA + first2 + v : kPoolF + first3 + v - 4);
            }
            t[ZET_H264_INXN_VERTICAL_LEFT][k] =
                (uint8_t)((y & 1) != 0 ? kPoolF + 6 + x + (y >> 1) : kPoolA + 5 + x + (y >> 1));
            t[ZET_H264_INXN_HORIZONTAL_UP][k] = (uint8_t)(kPoolUpRows + 2 * y + x);
        }
    return t;
}();
// Horizontal_Up's ten values.
constexpr std::array<uint8_t, 10> kIntra4x4UpValues = {kPoolA + 2, kPoolF + 2, kPoolA + 1, kPoolF + 1, kPoolA + 0,
                                                       kPoolUp,    0,          0,          0,          0};

// How a mode's candidate is built from its picks: four rows of four
// consecutive pool values, four rows each of one value, or sample by sample.
enum class Intra4x4Shape : uint8_t { kRows, kBroadcast, kPicks };
struct Intra4x4Build {
    Intra4x4Shape shape;
    uint8_t rowStart[4];
};
constexpr auto kIntra4x4Builds = [] {
    std::array<Intra4x4Build, 9> t{};
    for (size_t mode = 0; mode < 9; ++mode) {
        bool rows = true, broadcast = true;
        for (int y = 0; y < 4; ++y) {
            t[mode].rowStart[y] = kIntra4x4Picks[mode][(size_t)(4 * y)];
            for (int x = 1; x < 4; ++x) {
                rows = rows && kIntra4x4Picks[mode][(size_t)(4 * y + x)] == t[mode].rowStart[y] + x;
                broadcast = broadcast && kIntra4x4Picks[mode][(size_t)(4 * y + x)] == t[mode].rowStart[y];
            }
        }
        t[mode].shape = rows ? Intra4x4Shape::kRows : broadcast ? Intra4x4Shape::kBroadcast : Intra4x4Shape::kPicks;
    }
    return t;
}();

#if !defined(__SSE2__)
// The edge line of a 4x4 block as ZetH264Intra4x4EdgeLoad has it (128 where
// the flags have no neighbour, the fourth top sample repeated without the
// top right, the last again), in 16 bytes with two zeros after it.
void Intra4x4Line(const uint8_t *origin, int32_t stride, uint32_t flags, uint8_t line[16]) {
    memset(line, 128, 14);
    line[14] = line[15] = 0;
    if (flags & kLeft)
#pragma GCC unroll 4
        for (int32_t y = 0; y < 4; ++y)
            line[3 - y] = origin[y * stride - 1];
    if (flags & kTopLeft)
        line[4] = origin[-stride - 1];
    if (flags & kTop) {
        const uint8_t *top = origin - stride;
        memcpy(line + 5, top, 4);
        if (flags & ZET_H264_NEIGHBOUR_TOP_RIGHT)
            memcpy(line + 9, top + 4, 4);
        else
            memset(line + 9, top[3], 4);
    }
    line[13] = line[12];
}

// The pool of a block from its edge line, loaded with `flags`.
void Intra4x4Pool(const uint8_t line[16], uint8_t flags, uint8_t pool[kPoolSize]) {
    const uint8_t *e = line;
    memcpy(pool, e, 14);
    pool[kPoolF] = 0;
    for (int i = 1; i <= 12; ++i)
        pool[kPoolF + i] = (uint8_t)((e[i - 1] + 2 * e[i] + e[i + 1] + 2) >> 2);
    for (int i = 0; i <= 12; ++i)
        pool[kPoolA + i] = (uint8_t)((e[i] + e[i + 1] + 1) >> 1);
    pool[kPoolUp] = (uint8_t)((e[1] + 3 * e[0] + 2) >> 2);
    int32_t sum = 0, count = 0;
    if (flags & kTop) {
        sum += e[5] + e[6] + e[7] + e[8];
        count += 4;
    }
    if (flags & kLeft) {
        sum += e[0] + e[1] + e[2] + e[3];
        count += 4;
    }
    // count is 0, 4 or 8: the rounded mean by a shift.
    pool[kPoolDc] = count != 0 ? (uint8_t)((sum + count / 2) >> (count == 8 ? 3 : 2)) : 128;
#pragma GCC unroll 10
    for (size_t i = 0; i < kIntra4x4UpValues.size(); ++i)
        pool[kPoolUpRows + i] = pool[kIntra4x4UpValues[i]];
}
#endif

#if defined(__SSE2__)
// The nine candidates of a 4x4 block built in registers from its edge line
// (the pool's values as lanes: F(i + 1) at lane i of f, A(i) at lane i of a),
// four rows to a vector: candidates written bytewise and read back whole
// would wait on the stores each time.
struct Intra4x4Candidates {
    __m128i a, f, p; // p: Horizontal_Up's values A2 F2 A1 F1 A0 Up s0 s0
    __m128i line;
    uint8_t dc;
    Intra4x4Candidates(const uint8_t *origin, int32_t stride, uint32_t flags) {
        // The edge line of Intra4x4Line, put together in two 64-bit words.
        uint64_t left = 0x80808080u, corner = 0x80, top = 0x8080808080808080ull;
        if (flags & kLeft)
            left = (uint64_t)origin[-1] << 24 | (uint64_t)origin[stride - 1] << 16 |
                   (uint64_t)origin[2 * stride - 1] << 8 | origin[3 * stride - 1];
        if (flags & kTopLeft)
            corner = origin[-stride - 1];
        if (flags & kTop) {
            if (flags & ZET_H264_NEIGHBOUR_TOP_RIGHT) {
                // Two loads, one per block above: each block was just
                // reconstructed in four-byte rows, and one load across both
                // would wait for the stores to leave instead of taking them.
                uint32_t above, aboveRight;
                memcpy(&above, origin - stride, 4);
                memcpy(&aboveRight, origin - stride + 4, 4);
                top = above | (uint64_t)aboveRight << 32;
            } else {
                uint32_t four;
                memcpy(&four, origin - stride, 4);
                top = four | (uint64_t)((four >> 24) * 0x01010101u) << 32;
            }
        }
        const uint64_t low = left | corner << 32 | top << 40;
        const uint64_t high = top >> 24 | (top >> 56) << 40;
        line = _mm_set_epi64x((int64_t)high, (int64_t)low);
        const __m128i x = line, y = _mm_srli_si128(x, 1), z = _mm_srli_si128(x, 2);
        const __m128i outer = _mm_sub_epi8(_mm_avg_epu8(x, z), _mm_and_si128(_mm_xor_si128(x, z), _mm_set1_epi8(1)));
        f = _mm_avg_epu8(y, outer);
        a = _mm_avg_epu8(x, y);
        const uint32_t s0 = (uint32_t)low & 0xFF, s1 = (uint32_t)(low >> 8) & 0xFF;
        const uint32_t up = (s1 + 3 * s0 + 2) >> 2;
        // Horizontal_Up's pairs (A2 F2) (A1 F1) (A0 Up) (s0 s0).
        const __m128i g = _mm_or_si128(_mm_slli_si128(f, 1), _mm_cvtsi32_si128((int32_t)up));
        const __m128i pairs = _mm_insert_epi16(_mm_unpacklo_epi8(a, g), (int32_t)(s0 * 0x0101u), 3);
        p = _mm_shufflelo_epi16(pairs, _MM_SHUFFLE(3, 0, 1, 2));
        // DC of the top samples (lanes 5..8) and of the left ones (lanes 0..3).
        const __m128i topLanes = _mm_setr_epi8(0, 0, 0, 0, 0, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0);
        const __m128i leftLanes = _mm_setr_epi8(-1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        __m128i lanes = _mm_setzero_si128();
        uint32_t count = 0;
        if (flags & kTop) {
            lanes = topLanes;
            count += 4;
        }
        if (flags & kLeft) {
            lanes = _mm_or_si128(lanes, leftLanes);
            count += 4;
        }
        const __m128i sums = _mm_sad_epu8(_mm_and_si128(line, lanes), _mm_setzero_si128());
        const uint32_t sum = (uint32_t)(_mm_cvtsi128_si32(sums) + _mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
        dc = count != 0 ? (uint8_t)((sum + count / 2) >> (count == 8 ? 3 : 2)) : 128;
    }
    // Rows 0..3 from the low four bytes of each.
    static __m128i Rows(__m128i r0, __m128i r1, __m128i r2, __m128i r3) {
        return _mm_unpacklo_epi64(_mm_unpacklo_epi32(r0, r1), _mm_unpacklo_epi32(r2, r3));
    }
    // `rows` with the bytes where `mask` is set from `from`.
    static __m128i Blend(__m128i rows, __m128i from, __m128i mask) {
        return _mm_or_si128(_mm_andnot_si128(mask, rows), _mm_and_si128(mask, from));
    }
    __m128i operator()(uint32_t mode) const {
        switch (mode) {
        case ZET_H264_INXN_VERTICAL: return _mm_shuffle_epi32(_mm_srli_si128(line, 5), 0);
        case ZET_H264_INXN_HORIZONTAL: {
            const __m128i pairs = _mm_unpacklo_epi8(line, line);
            return _mm_shuffle_epi32(_mm_unpacklo_epi16(pairs, pairs), _MM_SHUFFLE(0, 1, 2, 3));
        }
        case ZET_H264_INXN_DC: return _mm_set1_epi8((char)dc);
        case ZET_H264_INXN_DIAGONAL_DOWN_LEFT:
            return Rows(_mm_srli_si128(f, 5), _mm_srli_si128(f, 6), _mm_srli_si128(f, 7), _mm_srli_si128(f, 8));
        case ZET_H264_INXN_DIAGONAL_DOWN_RIGHT:
            return Rows(_mm_srli_si128(f, 3), _mm_srli_si128(f, 2), _mm_srli_si128(f, 1), f);
        case ZET_H264_INXN_VERTICAL_RIGHT: {
            // Rows 2 and 3 start with F3 and F2, then go on as A and F.
            const __m128i rows =
                Rows(_mm_srli_si128(a, 4), _mm_srli_si128(f, 3), _mm_srli_si128(a, 3), _mm_srli_si128(f, 2));
            const __m128i firsts = _mm_unpacklo_epi64(f, _mm_unpacklo_epi32(_mm_srli_si128(f, 2), _mm_srli_si128(f, 1)));
            return Blend(rows, firsts, _mm_setr_epi32(0, 0, 0xFF, 0xFF));
        }
        case ZET_H264_INXN_HORIZONTAL_DOWN: {
            // A and F interleaved, row 0 going on with F alone after its first A.
            const __m128i zipped = _mm_unpacklo_epi8(a, f);
            const __m128i rows =
                Rows(_mm_srli_si128(f, 2), _mm_srli_si128(zipped, 4), _mm_srli_si128(zipped, 2), zipped);
            return Blend(rows, _mm_srli_si128(a, 3), _mm_setr_epi32(0xFF, 0, 0, 0));
        }
        case ZET_H264_INXN_VERTICAL_LEFT:
            return Rows(_mm_srli_si128(a, 5), _mm_srli_si128(f, 5), _mm_srli_si128(a, 6), _mm_srli_si128(f, 6));
        default:
            return Rows(p, _mm_srli_si128(p, 2), _mm_srli_si128(p, 4), _mm_shufflelo_epi16(p, _MM_SHUFFLE(3, 3, 3, 3)));
        }
    }
};
#endif

// The source block's samples in raster order, and their SAD against a candidate.
struct Intra4x4Source {
#if defined(__SSE2__)
    __m128i rows;
    Intra4x4Source(const uint8_t *src, int32_t stride) {
        int32_t r[4];
        for (int32_t y = 0; y < 4; ++y)
            memcpy(&r[y], src + y * stride, 4);
        rows = _mm_setr_epi32(r[0], r[1], r[2], r[3]);
    }
    uint32_t Sad(__m128i candidate) const {
        const __m128i s = _mm_sad_epu8(rows, candidate);
        return (uint32_t)(_mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
    }
#else
    uint8_t rows[16];
    Intra4x4Source(const uint8_t *src, int32_t stride) {
        for (int32_t y = 0; y < 4; ++y)
            memcpy(rows + 4 * y, src + y * stride, 4);
    }
    uint32_t Sad(const uint8_t candidate[16]) const {
        uint32_t sad = 0;
        for (int i = 0; i < 16; ++i)
            sad += (uint32_t)std::abs(rows[i] - candidate[i]);
        return sad;
    }
#endif
};

uint8_t MbFlags(const ZetH264EncLayerState *layer, const ZetH264MbData *record, uint8_t neighbours) {
    if (layer->pps != nullptr && layer->pps->constrained_intra_pred_flag)
        return (uint8_t)ZetH264MaskIntraNeighbours(record, layer->mbWidth, neighbours);
    return neighbours;
}

uint32_t SliceOffset(const ZetH264EncBandCtx *band) {
    return ZetH264EncSliceIsPredicted(band->sliceHeader.sliceType) ? 5 : 0;
}

} // namespace

const uint16_t kZetH264EncIntra4x4Penalty[52] = {
    0,   0,   0,   3,   6,   8,   10,  11,  18,  20,  25,  26,  27,  28,   30,   33,   46,   49,
    59,  74,  80,  86,  110, 121, 146, 153, 179, 210, 224, 256, 296, 315,  375,  415,  473,  512,
    578, 620, 740, 778, 892, 1032, 1076, 1126, 1252, 1356, 1487, 1719, 1832, 2350, 3000, 5000};

void ZetH264EncPredictIntra4x4(const uint8_t *origin, int32_t stride, uint8_t flags, uint32_t mode, uint8_t *dst,
                               int32_t dstStride) {
    ZetH264PredictIntra4x4(origin, stride, dst, dstStride, flags, mode);
}

void ZetH264EncPredictIntra16x16(const uint8_t *origin, int32_t stride, uint8_t flags, uint32_t mode, uint8_t *dst) {
    constexpr uint8_t kAll = kLeft | kTop | kTopLeft;
    if (mode == ZET_H264_I16_PLANE && (flags & kAll) == kAll) {
        EncIntraPlane(origin, stride, 16, 5, dst);
        return;
    }
    const Neighbourhood n(origin, stride, flags, 16, 16);
    ZetH264PredictIntra16x16(n.Origin(), kLocalStride, dst, 16, flags, mode);
}

void ZetH264EncPredictChroma(const uint8_t *origin, int32_t stride, uint8_t flags, uint32_t mode, uint8_t *dst) {
    // Vertical, Horizontal and DC as rows of eight, reading only the
    // neighbours the flags have (128 for the others, as the copy has them);
    // Plane in place when all three neighbours are there.
    const bool top = (flags & kTop) != 0, left = (flags & kLeft) != 0;
    const uint8_t *above = origin - stride;
    constexpr uint64_t kBytes = 0x0101010101010101ull;
    uint64_t rows[8];
    switch (mode) {
    case ZET_H264_CHROMA_VERTICAL:
        rows[0] = 128 * kBytes;
        if (top)
            memcpy(&rows[0], above, 8);
        for (int32_t y = 1; y < 8; ++y)
            rows[y] = rows[0];
        break;
    case ZET_H264_CHROMA_HORIZONTAL:
        for (int32_t y = 0; y < 8; ++y)
            rows[y] = (left ? origin[y * stride - 1] : 128u) * kBytes;
        break;
    case ZET_H264_CHROMA_DC: {
        int32_t t[2] = {0, 0}, l[2] = {0, 0};
#pragma GCC unroll 4
        for (int32_t i = 0; i < 4; ++i) {
            if (top) {
                t[0] += above[i];
                t[1] += above[4 + i];
            }
            if (left) {
                l[0] += origin[i * stride - 1];
                l[1] += origin[(4 + i) * stride - 1];
            }
        }
        uint64_t half[2] = {0, 0}; // the four values of rows 0..3 and 4..7
#pragma GCC unroll 2
        for (int by = 0; by < 2; ++by)
#pragma GCC unroll 2
            for (int bx = 0; bx < 2; ++bx) {
                // Blocks off the diagonal prefer the side they touch.
                const bool useTop = top && (bx == by || bx == 1 || !left);
                const bool useLeft = left && (bx == by || by == 1 || !top);
                uint32_t dc = 128;
                if (useTop && useLeft)
                    dc = (uint32_t)(t[bx] + l[by] + 4) >> 3;
                else if (useTop)
                    dc = (uint32_t)(t[bx] + 2) >> 2;
                else if (useLeft)
                    dc = (uint32_t)(l[by] + 2) >> 2;
                half[by] |= (uint64_t)(dc * 0x01010101u) << (32 * bx);
            }
        for (int32_t y = 0; y < 8; ++y)
            rows[y] = half[y >> 2];
        break;
    }
    case ZET_H264_CHROMA_PLANE:
        if ((flags & (kLeft | kTop | kTopLeft)) == (kLeft | kTop | kTopLeft)) {
            EncIntraPlane(origin, stride, 8, 34, dst);
        } else {
            const Neighbourhood n(origin, stride, flags, 8, 8);
            EncIntraPlane(n.Origin(), kLocalStride, 8, 34, dst);
        }
        return;
    default: {
        const Neighbourhood n(origin, stride, flags, 8, 8);
        ZetH264PredictChroma(n.Origin(), kLocalStride, dst, 8, flags, mode);
        return;
    }
    }
    memcpy(dst, rows, sizeof rows);
}

uint32_t ZetH264PredIntra4x4Mode(const ZetH264MbData *record, uint32_t mbsPerRow, uint8_t blockFlags,
                                 uint32_t block) {
    if ((blockFlags & kLeft) == 0 || (blockFlags & kTop) == 0)
        return ZET_H264_INXN_DC;
    const uint32_t x = BlockX(block), y = BlockY(block);
    const auto modeOf = [](const ZetH264MbData *mb, uint32_t b) -> uint32_t {
        return mb->kind == ZET_H264_MB_INTRA_4X4 ? (mb->intraPredModes[b] & 15u) : (uint32_t)ZET_H264_INXN_DC;
    };
    // Blocks of this macroblock are Intra 4x4 whatever its kind says yet: the
    // decision fills their modes in order.
    const auto own = [&](uint32_t b) -> uint32_t { return record->intraPredModes[b] & 15u; };
    const uint32_t left = x > 0 ? own(BlockIndex(x - 1, y)) : modeOf(record - 1, BlockIndex(3, y));
    const uint32_t top = y > 0 ? own(BlockIndex(x, y - 1)) : modeOf(record - mbsPerRow, BlockIndex(x, 3));
    return std::min(left, top);
}

namespace {

// A block's mode mask from its four gradient tests (vertical and horizontal
// at two lines each, the two diagonals), with its class in *gradient.
constexpr uint32_t GradientMaskOf(bool vertical, bool horizontal, bool d1, bool d2, uint32_t *gradient) {
    *gradient = (vertical ? ZET_H264_ENC_GRADIENT_VERTICAL : 0u) | (horizontal ? ZET_H264_ENC_GRADIENT_HORIZONTAL : 0u);
    constexpr uint32_t dc = 1u << ZET_H264_INXN_DC;
    if (vertical && horizontal)
        return dc;
    if (vertical)
        return dc | 1u << ZET_H264_INXN_VERTICAL;
    if (horizontal)
        return dc | 1u << ZET_H264_INXN_HORIZONTAL;
    if (!d1 && !d2)
        return ZET_H264_ENC_I4_ALL;
    uint32_t mask = dc;
    if (d1)
        mask |= 1u << ZET_H264_INXN_DIAGONAL_DOWN_RIGHT | 1u << ZET_H264_INXN_VERTICAL_RIGHT |
                1u << ZET_H264_INXN_HORIZONTAL_DOWN;
    if (d2)
        mask |= 1u << ZET_H264_INXN_DIAGONAL_DOWN_LEFT | 1u << ZET_H264_INXN_VERTICAL_LEFT |
                1u << ZET_H264_INXN_HORIZONTAL_UP;
    return mask;
}

// The mask of each outcome of the four tests: bit 0 vertical, 1 horizontal,
// 2 and 3 the diagonals (the class is the low two bits).
constexpr auto kGradientMasks = [] {
    std::array<uint16_t, 16> t{};
    for (uint32_t i = 0; i < 16; ++i) {
        uint32_t gradient = 0;
        t[i] = (uint16_t)GradientMaskOf((i & 1) != 0, (i & 2) != 0, (i & 4) != 0, (i & 8) != 0, &gradient);
    }
    return t;
}();

} // namespace

uint32_t ZetH264IntraGradientMask(const uint8_t *src, int32_t stride, int32_t threshold, uint32_t *gradient) {
    const auto p = [&](int32_t x, int32_t y) { return (int32_t)src[y * stride + x]; };
    const auto small = [&](int32_t v) { return std::abs(v) < threshold; };
    const bool vertical = small(3 * p(0, 0) - p(0, 1) - p(0, 2) - p(0, 3)) &&
                          small(3 * p(2, 0) - p(2, 1) - p(2, 2) - p(2, 3));
    const bool horizontal = small(3 * p(0, 0) - p(1, 0) - p(2, 0) - p(3, 0)) &&
                            small(3 * p(0, 2) - p(1, 2) - p(2, 2) - p(3, 2));
    const bool d1 = small(3 * p(0, 0) - p(1, 1) - p(2, 2) - p(3, 3));
    const bool d2 = small(3 * p(3, 0) - p(2, 1) - p(1, 2) - p(0, 3));
    return GradientMaskOf(vertical, horizontal, d1, d2, gradient);
}

void ZetH264IntraGradientMasks16x16(const uint8_t *src, int32_t stride, int32_t threshold, uint32_t masks[16],
                                    uint32_t gradients[16]) {
#if defined(__SSE2__)
    // Four blocks side by side: their rows as 16-bit lanes, two blocks per
    // vector; each test is taken at every lane and read at the lanes of the
    // blocks' columns 0 (and 2). A test value lies within -765..765.
    const __m128i zero = _mm_setzero_si128(), limit = _mm_set1_epi16((int16_t)threshold);
    const auto triple = [](__m128i v) { return _mm_add_epi16(_mm_add_epi16(v, v), v); };
    // Bit 2 lane of the 16-bit lanes whose |v| is below the threshold.
    const auto small = [&](__m128i v) {
        const __m128i magnitude = _mm_max_epi16(v, _mm_sub_epi16(zero, v));
        return (uint32_t)_mm_movemask_epi8(_mm_cmpgt_epi16(limit, magnitude));
    };
    const auto down = [](__m128i v, int lanes) {
        switch (lanes) {
        case 1: return _mm_srli_si128(v, 2);
        case 2: return _mm_srli_si128(v, 4);
        default: return _mm_srli_si128(v, 6);
        }
    };
    for (uint32_t by = 0; by < 4; ++by) {
        __m128i rows[2][4];
#pragma GCC unroll 4
        for (int32_t y = 0; y < 4; ++y) {
            const __m128i bytes = _mm_loadu_si128((const __m128i *)(src + (ptrdiff_t)(4 * by + (uint32_t)y) * stride));
            rows[0][y] = _mm_unpacklo_epi8(bytes, zero);
            rows[1][y] = _mm_unpackhi_epi8(bytes, zero);
        }
#pragma GCC unroll 2
        for (uint32_t half = 0; half < 2; ++half) {
            const __m128i *r = rows[half];
            const uint32_t columns = small(_mm_sub_epi16(triple(r[0]), _mm_add_epi16(_mm_add_epi16(r[1], r[2]), r[3])));
            const auto across = [&](__m128i v) {
                return small(_mm_sub_epi16(triple(v), _mm_add_epi16(_mm_add_epi16(down(v, 1), down(v, 2)), down(v, 3))));
            };
            const uint32_t line0 = across(r[0]), line2 = across(r[2]);
            const uint32_t d1 = small(_mm_sub_epi16(
                triple(r[0]), _mm_add_epi16(_mm_add_epi16(down(r[1], 1), down(r[2], 2)), down(r[3], 3))));
            const uint32_t d2 = small(_mm_sub_epi16(
                triple(down(r[0], 3)), _mm_add_epi16(_mm_add_epi16(down(r[1], 2), down(r[2], 1)), r[3])));
#pragma GCC unroll 2
            for (uint32_t side = 0; side < 2; ++side) {
                const uint32_t at = 8 * side; // the byte of the block's column 0 in the mask
                const uint32_t block = BlockIndex(2 * half + side, by);
                const uint32_t outcome = (columns >> at & columns >> (at + 4) & 1) |
                                         (line0 >> at & line2 >> at & 1) << 1 | (d1 >> at & 1) << 2 |
                                         (d2 >> at & 1) << 3;
                masks[block] = kGradientMasks[outcome];
                gradients[block] = outcome & 3;
            }
        }
    }
#else
    for (uint32_t block = 0; block < 16; ++block)
        masks[block] = ZetH264IntraGradientMask(src + BlockOffset(block, stride), stride, threshold, &gradients[block]);
#endif
}

uint32_t ZetH264SearchIntra4x4Mode(const uint8_t *src, int32_t srcStride, const uint8_t *ref, int32_t refStride,
                                   uint8_t blockFlags, uint32_t mask, uint32_t predMode, uint32_t lambda,
                                   uint8_t *pred, int32_t predStride, uint32_t *cost) {
    // Only the neighbours the flags have are read.
    const Intra4x4Source source(src, srcStride);
    mask |= 1u << predMode;
    Best best;
#if defined(__SSE2__)
    const Intra4x4Candidates candidates(ref, refStride, blockFlags);
    // Each offer keeps its candidate and a key of cost, offer order and mode;
    // the least key is the first of the cheapest, as one offer after another
    // keeping only a cheaper one would choose. The keys meet in a tree of
    // minima without a branch (which mode wins is hard to foresee), instead of
    // a chain through every offer.
    __m128i made[9];
    uint32_t keys[9] = {kNoCost, kNoCost, kNoCost, kNoCost, kNoCost, kNoCost, kNoCost, kNoCost, kNoCost};
    uint32_t order = 0;
    const auto offer = [&](uint32_t mode, bool forced) {
        const uint32_t k = order++;
        if (!forced && (mask >> mode & 1) == 0)
            return;
        made[k] = candidates(mode);
        const uint32_t c = source.Sad(made[k]) + (mode == predMode ? 0 : 4 * lambda);
        keys[k] = c << 8 | k << 4 | mode;
    };
#else
    // Each candidate is picked from the block's pool of filtered edge values.
    uint8_t line[16];
    Intra4x4Line(ref, refStride, blockFlags, line);
    uint8_t pool[kPoolSize];
    Intra4x4Pool(line, blockFlags, pool);
    alignas(16) uint8_t candidate[16], winner[16];
    const auto offer = [&](uint32_t mode, bool forced) {
        if (!forced && (mask >> mode & 1) == 0)
            return;
        const Intra4x4Build &build = kIntra4x4Builds[mode];
        if (build.shape == Intra4x4Shape::kPicks) {
            const std::array<uint8_t, 16> &picks = kIntra4x4Picks[mode];
            for (int i = 0; i < 16; ++i)
                candidate[i] = pool[picks[(size_t)i]];
        } else {
            for (int y = 0; y < 4; ++y) {
                uint32_t row;
                if (build.shape == Intra4x4Shape::kRows)
                    memcpy(&row, pool + build.rowStart[y], 4);
                else
                    row = pool[build.rowStart[y]] * 0x01010101u;
                memcpy(candidate + 4 * y, &row, 4);
            }
        }
        const uint32_t c = source.Sad(candidate) + (mode == predMode ? 0 : 4 * lambda);
        if (best.Offer(mode, c))
            memcpy(winner, candidate, sizeof winner);
    };
#endif
    const bool top = (blockFlags & kTop) != 0, left = (blockFlags & kLeft) != 0;
    if (top) {
        offer(ZET_H264_INXN_VERTICAL, true);
        offer(ZET_H264_INXN_DIAGONAL_DOWN_LEFT, false);
        offer(ZET_H264_INXN_VERTICAL_LEFT, false);
        if (left) {
            offer(ZET_H264_INXN_HORIZONTAL, false);
            offer(ZET_H264_INXN_HORIZONTAL_UP, false);
            // Only where the corner sample exists, even when the predicted mode needs it.
            if (blockFlags & kTopLeft) {
                offer(ZET_H264_INXN_DIAGONAL_DOWN_RIGHT, false);
                offer(ZET_H264_INXN_VERTICAL_RIGHT, false);
                offer(ZET_H264_INXN_HORIZONTAL_DOWN, false);
            }
        }
        offer(ZET_H264_INXN_DC, false);
    } else if (left) {
        offer(ZET_H264_INXN_HORIZONTAL, true);
        offer(ZET_H264_INXN_HORIZONTAL_UP, false);
        offer(ZET_H264_INXN_DC, false);
    } else {
        offer(ZET_H264_INXN_DC, true);
    }
#if defined(__SSE2__)
    const auto least = [](uint32_t a, uint32_t b) { return a < b ? a : b; };
    const uint32_t key = least(least(least(least(keys[0], keys[1]), least(keys[2], keys[3])),
                                     least(least(keys[4], keys[5]), least(keys[6], keys[7]))),
                               keys[8]);
    best.mode = key & 15;
    best.cost = key >> 8;
    __m128i winner = made[key >> 4 & 15];
    for (int32_t y = 0; y < 4; ++y) {
        const uint32_t row = (uint32_t)_mm_cvtsi128_si32(winner);
        memcpy(pred + y * predStride, &row, 4);
        winner = _mm_srli_si128(winner, 4);
    }
#else
    for (int32_t y = 0; y < 4; ++y)
        memcpy(pred + y * predStride, winner + 4 * y, 4);
#endif
    *cost = best.cost;
    return best.mode;
}

uint32_t ZetH264SearchIntra16x16Mode(const uint8_t *src, int32_t srcStride, const uint8_t *ref, int32_t refStride,
                                     uint8_t flags, uint32_t mask, uint32_t *cost) {
    // Vertical, Horizontal and DC are costed row by row against the one row
    // or value each row of them is (reading only the neighbours the flags
    // have); Plane, offered only with all three, is built in place.
    const bool top = (flags & kTop) != 0, left = (flags & kLeft) != 0;
    const uint8_t *above = ref - refStride;
    uint8_t leftColumn[16] = {};
    if (left)
        for (int32_t y = 0; y < 16; ++y)
            leftColumn[y] = ref[y * refStride - 1];
    // The SAD of the 16 source rows against the rows rowOf(y, row) fills in.
    const auto rowsCost = [&](auto rowOf) {
        uint32_t sad = 0;
        for (int32_t y = 0; y < 16; ++y) {
            alignas(16) uint8_t row[16];
            rowOf(y, row);
            sad += RowSad16(src + y * srcStride, row);
        }
        return sad;
    };
    const auto modeCost = [&](uint32_t mode) -> uint32_t {
        switch (mode) {
        case ZET_H264_I16_VERTICAL: return rowsCost([&](int32_t, uint8_t *row) { memcpy(row, above, 16); });
        case ZET_H264_I16_HORIZONTAL:
            return rowsCost([&](int32_t y, uint8_t *row) { memset(row, leftColumn[y], 16); });
        case ZET_H264_I16_DC: {
            uint32_t sum = 0;
            for (int32_t i = 0; i < 16; ++i)
                sum += (top ? above[i] : 0u) + leftColumn[i];
            const uint8_t dc = (uint8_t)(top && left ? (sum + 16) >> 5 : top || left ? (sum + 8) >> 4 : 128);
            return rowsCost([&](int32_t, uint8_t *row) { memset(row, dc, 16); });
        }
        default: {
            uint8_t candidate[256];
            EncIntraPlane(ref, refStride, 16, 5, candidate);
            return ZetVideoKernelTable.Sad16x16(src, srcStride, candidate, 16);
        }
        }
    };
    Best best;
    const auto offer = [&](uint32_t mode, bool forced) {
        if (!forced && (mask >> mode & 1) == 0)
            return;
        best.Offer(mode, modeCost(mode));
    };
    if (top) {
        offer(ZET_H264_I16_VERTICAL, true);
        if (left) {
            offer(ZET_H264_I16_HORIZONTAL, false);
            if (flags & kTopLeft)
                offer(ZET_H264_I16_PLANE, false);
        }
        offer(ZET_H264_I16_DC, false);
    } else if (left) {
        offer(ZET_H264_I16_HORIZONTAL, true);
        offer(ZET_H264_I16_DC, false);
    } else {
        offer(ZET_H264_I16_DC, true);
    }
    *cost = best.cost;
    return best.mode;
}

uint32_t ZetH264SearchIntraChromaMode(const uint8_t *srcCb, const uint8_t *srcCr, int32_t srcStride,
                                      const uint8_t *refCb, const uint8_t *refCr, int32_t refStride, uint8_t flags,
                                      uint32_t lambda, uint32_t *cost) {
    Best best;
    const auto offer = [&](uint32_t mode) {
        // ue(v) lengths of intra_chroma_pred_mode 0..3.
        static constexpr uint32_t kModeBits[4] = {1, 3, 3, 5};
        alignas(16) uint8_t predCb[64], predCr[64];
        ZetH264EncPredictChroma(refCb, refStride, flags, mode, predCb);
        ZetH264EncPredictChroma(refCr, refStride, flags, mode, predCr);
        best.Offer(mode, ChromaSad8x8(srcCb, srcStride, predCb) + ChromaSad8x8(srcCr, srcStride, predCr) +
                             lambda * kModeBits[mode]);
    };
    const bool top = (flags & kTop) != 0, left = (flags & kLeft) != 0;
    if (top)
        offer(ZET_H264_CHROMA_VERTICAL);
    if (left)
        offer(ZET_H264_CHROMA_HORIZONTAL);
    if (top && left && (flags & kTopLeft))
        offer(ZET_H264_CHROMA_PLANE);
    offer(ZET_H264_CHROMA_DC);
    *cost = best.cost;
    return best.mode;
}

void ZetH264ForwardHadamard4x4(const int16_t *src, int32_t srcStride, int16_t *dst, int32_t dstStride) {
    int32_t t[16];
    for (int32_t i = 0; i < 4; ++i) {
        const int16_t *row = src + i * srcStride;
        const int32_t s01 = row[0] + row[1], d01 = row[0] - row[1], s23 = row[2] + row[3], d23 = row[2] - row[3];
        t[4 * i] = s01 + s23;
        t[4 * i + 1] = s01 - s23;
        t[4 * i + 2] = d01 - d23;
        t[4 * i + 3] = d01 + d23;
    }
    for (int32_t j = 0; j < 4; ++j) {
        const int32_t s01 = t[j] + t[4 + j], d01 = t[j] - t[4 + j], s23 = t[8 + j] + t[12 + j],
                      d23 = t[8 + j] - t[12 + j];
        dst[j] = (int16_t)((s01 + s23) >> 1);
        dst[dstStride + j] = (int16_t)((s01 - s23) >> 1);
        dst[2 * dstStride + j] = (int16_t)((d01 - d23) >> 1);
        dst[3 * dstStride + j] = (int16_t)((d01 + d23) >> 1);
    }
}

void ZetH264EncodeIntra4x4Block(ZetH264EncBandCtx *band, uint32_t block, const uint8_t *src, int32_t srcStride,
                                const uint8_t *pred, int32_t predStride, uint8_t *rec, int32_t recStride,
                                int32_t qp) {
    int16_t *levels = band->coeffLuma + ZetH264EncLumaBlockOffset(block);
    ZetVideoKernelTable.Residual4x4(src, srcStride, pred, predStride, levels, ZET_H264_ENC_LUMA_STRIDE);
    ZetH264DspTable.ForwardTransform4x4(levels, ZET_H264_ENC_LUMA_STRIDE, levels, ZET_H264_ENC_LUMA_STRIDE);
    uint32_t result = 0;
    ZetH264DspTable.Quantize4x4(levels, ZET_H264_ENC_LUMA_STRIDE, levels, ZET_H264_ENC_LUMA_STRIDE, qp, 1, &result);
    if ((result & 0x1F) == 0) {
        // No levels: the residual is zero and the block is its prediction.
        ZetVideoKernelTable.Copy4x4(pred, predStride, rec, recStride);
        return;
    }
    band->intraCbpLuma |= (uint8_t)(1u << (block >> 2));
    // The prediction, and the levels dequantised, transformed and added in place.
    ZetVideoKernelTable.Copy4x4(pred, predStride, rec, recStride);
    ZetH264DecoderRoutineTable.AddResidual4x4(levels, ZET_H264_ENC_LUMA_STRIDE, qp, 0, rec, recStride);
}

void ZetH264EncodeIntra16x16Residual(const ZetH264EncMbPlanes *planes, ZetH264EncBandCtx *band, int32_t qp) {
    int16_t dc[16];
    ZetH264EncLumaResidualQuadrants(planes->srcY, planes->srcStride, band->predLuma, band->coeffLuma);
    // The transform's first coefficient is the block's sample sum; the DC
    // levels go through the Hadamard path, so the quantised ones are dropped.
#if defined(__SSE2__)
    // Per quadrant, a row of the upper and of the lower block pair are eight
    // lanes each: four rows added (within 16 bits), then the lanes of a block.
    for (uint32_t q = 0; q < 4; ++q)
        for (uint32_t half = 0; half < 2; ++half) {
            const int16_t *rows = band->coeffLuma + 64 * q + 32 * half;
            __m128i sum = _mm_loadu_si128((const __m128i *)rows);
            for (int32_t y = 1; y < 4; ++y)
                sum = _mm_add_epi16(sum, _mm_loadu_si128((const __m128i *)(rows + ZET_H264_ENC_LUMA_STRIDE * y)));
            const __m128i pairs = _mm_madd_epi16(sum, _mm_set1_epi16(1));
            const __m128i blocks = _mm_add_epi32(pairs, _mm_srli_epi64(pairs, 32)); // lanes 0 and 2
            const uint32_t block = 4 * q + 2 * half;
            dc[4 * BlockY(block) + BlockX(block)] = (int16_t)_mm_cvtsi128_si32(blocks);
            dc[4 * BlockY(block + 1) + BlockX(block + 1)] = (int16_t)_mm_cvtsi128_si32(_mm_unpackhi_epi64(blocks, blocks));
        }
#else
    for (uint32_t block = 0; block < 16; ++block) {
        const int16_t *residual = band->coeffLuma + ZetH264EncLumaBlockOffset(block);
        int32_t sum = 0;
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 4; ++x)
                sum += residual[y * ZET_H264_ENC_LUMA_STRIDE + x];
        dc[4 * BlockY(block) + BlockX(block)] = (int16_t)sum;
    }
#endif
    uint8_t coded = 0;
    ZetH264DspTable.TransformQuantizeLuma4x4Blocks(band->coeffLuma, qp, 1, &coded);
    uint64_t ac = 0;
    for (uint32_t block = 0; block < 16; ++block) {
        int16_t *levels = band->coeffLuma + ZetH264EncLumaBlockOffset(block);
        levels[0] = 0;
        for (int32_t y = 0; y < 4; ++y) {
            uint64_t row;
            memcpy(&row, levels + y * ZET_H264_ENC_LUMA_STRIDE, sizeof row);
            ac |= row;
        }
    }
    band->intraCbpLuma = ac != 0 ? 15 : 0;
    int16_t transformed[16], inverse[16], scaledDc[16];
    uint32_t result = 0;
    ZetH264ForwardHadamard4x4(dc, 4, transformed, 4);
    ZetH264DspTable.QuantizeLumaDc4x4(transformed, 4, band->coeffLumaDc, 4, qp, &result);
    ZetH264InverseHadamard4x4(band->coeffLumaDc, 4, inverse, 4);
    ZetH264DequantizeDc4x4(inverse, 4, scaledDc, 4, qp);
    if (ac != 0) {
        // The prediction, and each block with a residual dequantised (its DC
        // level cleared above, the Hadamard path's value added), transformed
        // and added in place.
        ZetVideoKernelTable.Copy16x16(band->predLuma, 16, planes->recY, planes->recStride);
        for (uint32_t block = 0; block < 16; ++block) {
            const int16_t *levels = band->coeffLuma + ZetH264EncLumaBlockOffset(block);
            const int32_t blockDc = scaledDc[4 * BlockY(block) + BlockX(block)];
            uint64_t rows = 0;
            for (int32_t y = 0; y < 4; ++y) {
                uint64_t row;
                memcpy(&row, levels + y * ZET_H264_ENC_LUMA_STRIDE, sizeof row);
                rows |= row;
            }
            if (rows != 0 || (blockDc + 32) >> 6 != 0)
                ZetH264DecoderRoutineTable.AddResidual4x4(levels, ZET_H264_ENC_LUMA_STRIDE, qp, blockDc,
                                                          planes->recY + BlockOffset(block, planes->recStride),
                                                          planes->recStride);
        }
        return;
    }
    int16_t residual[256];
    for (uint32_t block = 0; block < 16; ++block)
        ZetH264DequantizeSetDcAndTransform4x4(band->coeffLuma + ZetH264EncLumaBlockOffset(block),
                                              ZET_H264_ENC_LUMA_STRIDE, residual + BlockOffset(block, 16), 16, qp,
                                              scaledDc[4 * BlockY(block) + BlockX(block)], band->inverseTransform4x4);
    ZetVideoKernelTable.Reconstruct16x16(band->predLuma, 16, residual, 16, planes->recY, planes->recStride);
}

void ZetH264EncodeIntraChromaResidual(const ZetH264EncMbPlanes *planes, ZetH264EncBandCtx *band, int32_t qp,
                                      int32_t chromaQp) {
    const uint8_t *sources[2] = {planes->srcCb, planes->srcCr};
    const uint8_t *predictions[2] = {band->predCb, band->predCr};
    for (uint32_t p = 0; p < 2; ++p)
        ZetH264EncChromaResidualBlocks(sources[p], planes->srcChromaStride, predictions[p], band->coeffChroma + 64 * p,
                                       band->coeffChromaDc + 4 * p);
    ZetH264QuantizeChroma(band, qp, chromaQp, ZET_TRUE, ZET_FALSE);
    band->intraCbpChroma = band->cbpChroma;
    ZetH264ReconstructChroma(planes, band, chromaQp, ZET_FALSE);
}

void ZetH264EncodeDecideIntraLuma(ZetH264EncBandCtx *band, const uint8_t *srcY, const ZetH264EncLayerState *layer,
                                  ZetH264MbData *record, uint8_t neighbours, int32_t srcStride, uint8_t *recY,
                                  int32_t recStride, uint32_t *cost, uint32_t *kind) {
    const int32_t qp = record->lumaQp;
    const uint32_t lambda = kZetH264EncLambda[qp];
    const uint8_t flags = MbFlags(layer, record, neighbours);
    const uint32_t codingMode = layer->intraCodingMode;
    uint32_t masks[16];
    uint32_t mask16 = ZET_H264_ENC_I16_ALL, bias = 0;
    bool tryIntra4x4 = codingMode < 2;
    if (codingMode == 1) {
        uint32_t flat = 0, vertical = 0, horizontal = 0, gradients[16];
        ZetH264IntraGradientMasks16x16(srcY, srcStride, ZET_H264_ENC_GRADIENT_THRESHOLD, masks, gradients);
        for (uint32_t block = 0; block < 16; ++block) {
            const uint32_t gradient = gradients[block];
            flat += gradient == ZET_H264_ENC_GRADIENT_FLAT;
            vertical += (gradient & ZET_H264_ENC_GRADIENT_VERTICAL) != 0;
            horizontal += (gradient & ZET_H264_ENC_GRADIENT_HORIZONTAL) != 0;
        }
        if (flat >= 12 || vertical >= 12 || horizontal >= 12) {
            tryIntra4x4 = false;
            ++bias;
            constexpr uint32_t dc = 1u << ZET_H264_I16_DC;
            mask16 = flat >= 12       ? dc
                     : vertical >= 12 ? dc | 1u << ZET_H264_I16_VERTICAL
                                      : dc | 1u << ZET_H264_I16_HORIZONTAL;
        }
    }
    uint32_t cost4 = kNoCost, chosen[3] = {0, 0, 0};
    if (tryIntra4x4) {
        uint8_t blockFlags[ZET_H264_BLOCK_MAP_SIZE];
        ZetH264BlockAvailabilityInit(blockFlags, flags);
        const uint8_t *ref = codingMode == 0 ? recY : srcY;
        const int32_t refStride = codingMode == 0 ? recStride : srcStride;
        band->intraCbpLuma = 0;
        uint32_t sum = 0;
        for (uint32_t block = 0; block < 16; ++block) {
            const uint32_t predicted = ZetH264PredIntra4x4Mode(record, layer->mbWidth, blockFlags[block], block);
            uint8_t *pred = band->predLuma + BlockOffset(block, 16);
            uint32_t blockCost;
            const uint32_t mode = ZetH264SearchIntra4x4Mode(
                srcY + BlockOffset(block, srcStride), srcStride, ref + BlockOffset(block, refStride), refStride,
                blockFlags[block], codingMode == 1 ? masks[block] : ZET_H264_ENC_I4_ALL, predicted, lambda, pred, 16,
                &blockCost);
            record->intraPredModes[block] = (uint8_t)(mode | (mode == predicted ? ZET_H264_ENC_MODE_IS_PREDICTED : 0) |
                                                      (predicted < mode ? ZET_H264_ENC_PREDICTED_BELOW : 0));
            if (mode <= ZET_H264_INXN_DC)
                ++chosen[mode];
            if (codingMode == 0)
                ZetH264EncodeIntra4x4Block(band, block, srcY + BlockOffset(block, srcStride), srcStride, pred, 16,
                                           recY + BlockOffset(block, recStride), recStride, qp);
            sum += blockCost;
        }
        cost4 = sum + 24 * lambda + (codingMode == 1 ? kZetH264EncIntra4x4Penalty[qp] : 0u);
    }
    if ((flags & (kLeft | kTop)) == 0)
        ++bias;
    uint32_t cost16;
    const uint32_t mode16 = ZetH264SearchIntra16x16Mode(srcY, srcStride, recY, recStride, flags, mask16, &cost16);
    const bool uniform = chosen[0] == 16 || chosen[1] == 16 || chosen[2] == 16;
    if (cost4 < cost16 && !uniform) {
        *kind = ZET_H264_MB_INTRA_4X4;
        *cost = cost4;
        return;
    }
    *kind = ZET_H264_MB_INTRA_16X16;
    *cost = cost16 - (cost16 / 4) * bias;
    record->intraPredModes[0] = (uint8_t)mode16;
}

uint32_t ZetH264EncodeDecideIntraChroma(const ZetH264EncLayerState *layer, ZetH264MbData *record,
                                        ZetH264EncBandCtx *, uint8_t neighbours, const uint8_t *srcCb,
                                        const uint8_t *srcCr, int32_t srcStride, const uint8_t *recCb,
                                        const uint8_t *recCr, int32_t recStride, uint32_t *cost, uint32_t *mode) {
    const uint8_t flags = MbFlags(layer, record, neighbours);
    *mode = ZetH264SearchIntraChromaMode(srcCb, srcCr, srcStride, recCb, recCr, recStride, flags,
                                         kZetH264EncLambda[record->lumaQp], cost);
    record->intraChromaPredMode = (uint8_t)*mode;
    return *cost;
}

void ZetH264EncodeIntraMb(ZetH264MbData *record, const ZetH264EncLayerState *layer, const ZetH264EncMbPlanes *planes,
                          ZetH264EncBandCtx *band, int32_t qp, uint8_t neighbours) {
    const uint8_t flags = MbFlags(layer, record, neighbours);
    const int32_t chromaQp = ZetH264EncChromaQp(qp, layer->pps != nullptr ? layer->pps->chroma_qp_index_offset : 0);
    ZetH264EncPredictChroma(planes->recCb, planes->recChromaStride, flags, record->intraChromaPredMode, band->predCb);
    ZetH264EncPredictChroma(planes->recCr, planes->recChromaStride, flags, record->intraChromaPredMode, band->predCr);
    ZetH264EncodeIntraChromaResidual(planes, band, qp, chromaQp);
    if (record->kind == ZET_H264_MB_INTRA_16X16) {
        const uint32_t mode = record->intraPredModes[0];
        ZetH264EncPredictIntra16x16(planes->recY, planes->recStride, flags, mode, band->predLuma);
        ZetH264EncodeIntra16x16Residual(planes, band, qp);
        record->mbType = (uint8_t)(SliceOffset(band) + 1 + mode + 4 * band->intraCbpChroma +
                                   (band->intraCbpLuma == 15 ? 12 : 0));
    } else {
        record->mbType = (uint8_t)SliceOffset(band);
        if (layer->intraCodingMode != 0) {
            uint8_t blockFlags[ZET_H264_BLOCK_MAP_SIZE];
            ZetH264BlockAvailabilityInit(blockFlags, flags);
            band->intraCbpLuma = 0;
            for (uint32_t block = 0; block < 16; ++block) {
                uint8_t *rec = planes->recY + BlockOffset(block, planes->recStride);
                uint8_t *pred = band->predLuma + BlockOffset(block, 16);
                ZetH264EncPredictIntra4x4(rec, planes->recStride, blockFlags[block],
                                          record->intraPredModes[block] & 15u, pred, 16);
                ZetH264EncodeIntra4x4Block(band, block, planes->srcY + BlockOffset(block, planes->srcStride),
                                           planes->srcStride, pred, 16, rec, planes->recStride, qp);
            }
        }
    }
    band->cbpLuma = band->intraCbpLuma;
    band->cbpChroma = band->intraCbpChroma;
    record->codedBlockPattern = (uint8_t)(band->intraCbpLuma | band->intraCbpChroma << 4);
}
