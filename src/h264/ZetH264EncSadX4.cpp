// The motion search's SADs: one source block against four reference blocks
// that share a pitch, so the source rows are loaded once and the search pays
// one call for four candidates; the same against four averaged pairs; and
// one candidate alone; the choice of the cheapest of up to eight scored
// candidates; up to eight candidates' SADs, plain or averaged, with that
// choice in one call, 16x16 ones also with their four 8x8 sums; and a 4x4
// block against a row of sixteen positions.
#include <immintrin.h>

#include <cstdlib>

#include "h264/ZetH264EncModule.h"
#include "h264/ZetH264EncMotionSearch.h"
#include "h264/ZetH264Sse2Internal.h"

namespace {

// Scores candidate blocks for the motion search and picks the one with the least SAD plus
// λ-weighted vector bits. Portable, SSE2 and AVX2 routines are instantiated for the same seven
// block shapes and gathered into one constant table per instruction set; the writable
// gZetH264EncSadX4 starts as the portable one. The portable and SSE2 scorers put their sums in an
// array for CheapestPortable, while the AVX2 ones hand a register of eight lanes to CheapestLanes.
// The choice shares bestCost with its caller: a candidate must be strictly below it to win, the
// earliest wins a tie, and -1 leaves it unchanged, so a search can carry one best cost through
// several batches.
int32_t CheapestPortable(const ZetH264MotionVector *v, const uint32_t *sads, uint32_t n, int32_t px, int32_t py,
                         uint32_t lambda, uint32_t *bestCost) {
    // Stays -1 when n is 0 or when no candidate gets below the cost the caller brought in; the
    // caller's earlier best then still stands.
    int32_t last = -1;
    for (uint32_t i = 0; i < n; ++i) {
        // The rate is counted on the difference from (px, py), not on the vector itself. A SAD of
        // 100 with 6 bits for the two differences and a lambda of 4 costs 100 + 4 * 6 = 124. The
        // sum is unsigned 32-bit arithmetic, which the vector version's low 32-bit products match.
        const uint32_t cost = sads[i] + lambda * (ZetH264MeVectorBits(v[i].x - px) + ZetH264MeVectorBits(v[i].y - py));
        // Strictly less, so of two equal costs the lower index is kept. CheapestLanes reproduces
        // this order by taking the lowest matching lane; changing one without the other would make
        // the tables choose different vectors.
        if (cost < *bestCost) {
            *bestCost = cost;
            last = (int32_t)i;
        }
    }
    return last;
}

template <int W, int H>
void SadX4(const uint8_t *source, int32_t sourcePitch, const uint8_t *const references[4], int32_t referencePitch,
           uint32_t sums[4]) {
    // The reference behaviour for the vector versions: sums[k] belongs to references[k], and the
    // four results do not depend on each other, so the same block may be passed more than once.
    for (int k = 0; k < 4; ++k) {
        uint32_t sum = 0;
        const uint8_t *s = source, *r = references[k];
        for (int y = 0; y < H; ++y, s += sourcePitch, r += referencePitch)
            for (int x = 0; x < W; ++x)
                sum += (uint32_t)std::abs((int32_t)s[x] - (int32_t)r[x]);
        sums[k] = sum;
    }
}

template <int W, int H>
uint32_t SadOne(const uint8_t *source, int32_t sourcePitch, const uint8_t *reference, int32_t referencePitch) {
    uint32_t sum = 0;
    for (int y = 0; y < H; ++y, source += sourcePitch, reference += referencePitch)
        for (int x = 0; x < W; ++x)
            sum += (uint32_t)std::abs((int32_t)source[x] - (int32_t)reference[x]);
    return sum;
}

template <int W, int H>
void SadAverageX4(const uint8_t *source, int32_t sourcePitch, const uint8_t *const first[4],
                  const uint8_t *const second[4], int32_t referencePitch, uint32_t sums[4]) {
    for (int k = 0; k < 4; ++k) {
        uint32_t sum = 0;
        const uint8_t *s = source, *a = first[k], *b = second[k];
        // The + 1 rounds halves up, the same rounding as the byte average instruction of the
        // vector versions: samples 3 and 4 average to 4. Without it the portable sums would drift
        // from the vector ones.
        for (int y = 0; y < H; ++y, s += sourcePitch, a += referencePitch, b += referencePitch)
            for (int x = 0; x < W; ++x)
                sum += (uint32_t)std::abs((int32_t)s[x] - (((int32_t)a[x] + (int32_t)b[x] + 1) >> 1));
        sums[k] = sum;
    }
}

// count candidates one by one through `one`, then the portable choice.
template <uint32_t (*One)(const uint8_t *, int32_t, const uint8_t *, int32_t)>
int32_t SadsThenCheapest(const uint8_t *source, int32_t sourcePitch, const uint8_t *const *references, uint32_t count,
                         int32_t referencePitch, const ZetH264MotionVector *v, int32_t px, int32_t py,
                         uint32_t lambda, uint32_t *bestCost) {
    uint32_t sums[8];
    // The clamp protects the eight-entry array; candidates past the eighth are not scored. A count
    // of 0 skips the loop and gives -1 from the choice.
    count = count < 8 ? count : 8;
    for (uint32_t i = 0; i < count; ++i)
        sums[i] = One(source, sourcePitch, references[i], referencePitch);
    return CheapestPortable(v, sums, count, px, py, lambda, bestCost);
}

template <int W, int H>
int32_t SadCheapest(const uint8_t *source, int32_t sourcePitch, const uint8_t *const *references, uint32_t count,
                    int32_t referencePitch, const ZetH264MotionVector *v, int32_t px, int32_t py, uint32_t lambda,
                    uint32_t *bestCost) {
    // Passing the SAD routine as a template argument fixes it at compile time, so it can be
    // inlined into the loop over the candidates instead of being called through a pointer.
    return SadsThenCheapest<SadOne<W, H>>(source, sourcePitch, references, count, referencePitch, v, px, py, lambda,
                                          bestCost);
}

// count averaged candidates, the sums of the four-candidate routine `four`
// taken one candidate at a time, then the portable choice.
template <void (*Four)(const uint8_t *, int32_t, const uint8_t *const[4], const uint8_t *const[4], int32_t,
                       uint32_t[4])>
int32_t AveragesThenCheapest(const uint8_t *source, int32_t sourcePitch, const uint8_t *const *first,
                             const uint8_t *const *second, uint32_t count, int32_t referencePitch,
                             const ZetH264MotionVector *v, int32_t px, int32_t py, uint32_t lambda,
                             uint32_t *bestCost) {
    uint32_t sums[8];
    count = count < 8 ? count : 8;
    // Steps through whole groups of four because the averaging routine takes exactly four pairs.
    // For six candidates the second group starts at 4 and passes the indices 4, 5, 4, 4.
    for (uint32_t i = 0; i < count; i += 4) {
        // A short last group repeats its first candidate; those sums are not read.
        const uint8_t *a[4], *b[4];
        for (uint32_t k = 0; k < 4; ++k) {
            // Falling back to i keeps the read inside the caller's count pointers: i itself is
            // below count by the loop condition, so it is a valid entry for the routine to read
            // through.
            const uint32_t at = i + k < count ? i + k : i;
            a[k] = first[at];
            b[k] = second[at];
        }
        uint32_t four[4];
        Four(source, sourcePitch, a, b, referencePitch, four);
        // The second condition drops the sums of the repeated candidates. It also keeps the
        // choice's input dense, with sums[j] for candidate j.
        for (uint32_t k = 0; k < 4 && i + k < count; ++k)
            sums[i + k] = four[k];
    }
    return CheapestPortable(v, sums, count, px, py, lambda, bestCost);
}

template <int W, int H>
int32_t SadAverageCheapest(const uint8_t *source, int32_t sourcePitch, const uint8_t *const *first,
                           const uint8_t *const *second, uint32_t count, int32_t referencePitch,
                           const ZetH264MotionVector *v, int32_t px, int32_t py, uint32_t lambda, uint32_t *bestCost) {
    return AveragesThenCheapest<SadAverageX4<W, H>>(source, sourcePitch, first, second, count, referencePitch, v, px,
                                                    py, lambda, bestCost);
}

// count 16x16 candidates as four 8x8 sums each through `one`, the halves
// their pairs, then the portable choice.
template <uint32_t (*One)(const uint8_t *, int32_t, const uint8_t *, int32_t)>
int32_t QuadrantsThenCheapest(const uint8_t *source, int32_t sourcePitch, const uint8_t *const *references,
                              uint32_t count, int32_t referencePitch, const ZetH264MotionVector *v, int32_t px,
                              int32_t py, uint32_t lambda, uint32_t *bestCost, uint16_t (*parts)[8]) {
    uint32_t sums[8];
    count = count < 8 ? count : 8;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t q[4];
        for (uint32_t k = 0; k < 4; ++k) {
            // Quadrants in raster order: k = 1 is the top right at (8, 0), k = 2 the bottom left
            // at (0, 8). The order of the partition sums below depends on it.
            const int32_t x = 8 * (int32_t)(k & 1), y = 8 * (int32_t)(k >> 1);
            q[k] = One(source + (ptrdiff_t)y * sourcePitch + x, sourcePitch,
                       references[i] + (ptrdiff_t)y * referencePitch + x, referencePitch);
        }
        // The layout of a parts row: four quadrants, then top, bottom, left and right halves.
        // Quadrant sums 10, 20, 30, 40 give 10, 20, 30, 40, 30, 70, 40, 60. QuadrantLanesAvx2 has
        // to write the same order.
        const uint32_t all[8] = {q[0], q[1], q[2], q[3], q[0] + q[1], q[2] + q[3], q[0] + q[2], q[1] + q[3]};
        // Narrowing loses nothing: an 8x8 sum is at most 64 * 255 = 16320, and a half at most
        // 32640. Rows are written for each scored candidate, whether or not it wins.
        for (uint32_t k = 0; k < 8; ++k)
            parts[i][k] = (uint16_t)all[k];
        sums[i] = q[0] + q[1] + q[2] + q[3];
    }
    return CheapestPortable(v, sums, count, px, py, lambda, bestCost);
}

inline __m128i H264EncSadX4LoadU(const uint8_t *p) { return _mm_loadu_si128((const __m128i *)p); }
// Reads exactly eight bytes and zeroes the upper half, so a block 8 wide at the end of a buffer is
// not read past its own samples.
inline __m128i Load8(const uint8_t *p) { return _mm_loadl_epi64((const __m128i *)p); }
inline __m128i Load4(const uint8_t *p) {
    int32_t v;
    // The copy reads exactly four bytes at whatever alignment p has, which a cast to an int32_t
    // pointer would not be entitled to do.
    __builtin_memcpy(&v, p, sizeof v);
    return _mm_cvtsi32_si128(v);
}

// Sixteen samples of a block: one row of 16, two rows of 8 or four rows of 4.
template <int W> inline __m128i Rows(const uint8_t *p, int32_t pitch) {
    // The order of the rows inside the vector does not matter to the total, only that source and
    // reference are packed alike. Both sides therefore have to go through this same template with
    // the same W.
    if constexpr (W == 16)
        return H264EncSadX4LoadU(p);
    else if constexpr (W == 8)
        return _mm_unpacklo_epi64(Load8(p), Load8(p + pitch));
    else
        return _mm_unpacklo_epi64(_mm_unpacklo_epi32(Load4(p), Load4(p + pitch)),
                                  _mm_unpacklo_epi32(Load4(p + 2 * pitch), Load4(p + 3 * pitch)));
}

// The SAD instruction leaves one sum in the low bits of each 64-bit lane, one for each eight
// bytes. The total is lane 0 plus lane 1, the latter brought down by the shift of 8 bytes.
inline uint32_t Total(__m128i v) { return (uint32_t)(_mm_cvtsi128_si32(v) + _mm_cvtsi128_si32(_mm_srli_si128(v, 8))); }

template <int W, int H>
void SadX4Sse2(const uint8_t *source, int32_t sourcePitch, const uint8_t *const references[4], int32_t referencePitch,
               uint32_t sums[4]) {
    // 1, 2 or 4 rows for widths 16, 8 and 4. H has to be a multiple of it, as the instantiated
    // shapes are; otherwise the last step would read rows below the block.
    constexpr int kRows = 16 / W; // rows per vector
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    const uint8_t *r0 = references[0], *r1 = references[1], *r2 = references[2], *r3 = references[3];
    // The source vector is built once per step and compared with four references, which is what
    // four candidates in one call save over four separate calls.
    for (int y = 0; y < H; y += kRows) {
        const __m128i s = Rows<W>(source, sourcePitch);
        // 32-bit additions are enough although the lanes are 64 bits wide: a 16x16 block sums to
        // at most 256 * 255 = 65280, so no carry ever reaches the upper half of a lane.
        a0 = _mm_add_epi32(a0, _mm_sad_epu8(s, Rows<W>(r0, referencePitch)));
        a1 = _mm_add_epi32(a1, _mm_sad_epu8(s, Rows<W>(r1, referencePitch)));
        a2 = _mm_add_epi32(a2, _mm_sad_epu8(s, Rows<W>(r2, referencePitch)));
        a3 = _mm_add_epi32(a3, _mm_sad_epu8(s, Rows<W>(r3, referencePitch)));
        source += kRows * sourcePitch;
        const ptrdiff_t step = (ptrdiff_t)kRows * referencePitch;
        r0 += step;
        r1 += step;
        r2 += step;
        r3 += step;
    }
    sums[0] = Total(a0);
    sums[1] = Total(a1);
    sums[2] = Total(a2);
    sums[3] = Total(a3);
}

template <int W, int H>
uint32_t SadOneSse2(const uint8_t *source, int32_t sourcePitch, const uint8_t *reference, int32_t referencePitch) {
    constexpr int kRows = 16 / W; // rows per vector
    __m128i a = _mm_setzero_si128();
    // Same row packing as in SadX4Sse2, but with offsets from fixed base pointers instead of
    // pointers that move on, since only one candidate is followed.
    for (int y = 0; y < H; y += kRows)
        a = _mm_add_epi32(a, _mm_sad_epu8(Rows<W>(source + (ptrdiff_t)y * sourcePitch, sourcePitch),
                                          Rows<W>(reference + (ptrdiff_t)y * referencePitch, referencePitch)));
    return Total(a);
}

template <int W, int H>
void SadAverageX4Sse2(const uint8_t *source, int32_t sourcePitch, const uint8_t *const first[4],
                      const uint8_t *const second[4], int32_t referencePitch, uint32_t sums[4]) {
    constexpr int kRows = 16 / W; // rows per vector
    __m128i a[4] = {};
    for (int y = 0; y < H; y += kRows) {
        const __m128i s = Rows<W>(source + (ptrdiff_t)y * sourcePitch, sourcePitch);
        const ptrdiff_t at = (ptrdiff_t)y * referencePitch;
        for (int k = 0; k < 4; ++k) {
            // The average is taken on the packed samples before the SAD, with halves rounded up as
            // in the portable version. Averaging two SADs instead would give a different number.
            const __m128i r =
                _mm_avg_epu8(Rows<W>(first[k] + at, referencePitch), Rows<W>(second[k] + at, referencePitch));
            a[k] = _mm_add_epi32(a[k], _mm_sad_epu8(s, r));
        }
    }
    for (int k = 0; k < 4; ++k)
        sums[k] = Total(a[k]);
}

template <int W, int H>
int32_t SadCheapestSse2(const uint8_t *source, int32_t sourcePitch, const uint8_t *const *references, uint32_t count,
                        int32_t referencePitch, const ZetH264MotionVector *v, int32_t px, int32_t py, uint32_t lambda,
                        uint32_t *bestCost) {
    return SadsThenCheapest<SadOneSse2<W, H>>(source, sourcePitch, references, count, referencePitch, v, px, py,
                                              lambda, bestCost);
}

template <int W, int H>
int32_t SadAverageCheapestSse2(const uint8_t *source, int32_t sourcePitch, const uint8_t *const *first,
                               const uint8_t *const *second, uint32_t count, int32_t referencePitch,
                               const ZetH264MotionVector *v, int32_t px, int32_t py, uint32_t lambda,
                               uint32_t *bestCost) {
    return AveragesThenCheapest<SadAverageX4Sse2<W, H>>(source, sourcePitch, first, second, count, referencePitch, v,
                                                        px, py, lambda, bestCost);
}

// Turns on AVX2 for single functions, so that only those carrying the mark need a CPU that has it.
// Helpers taking or returning 256-bit vectors carry it too, which lets them be inlined into the
// marked callers.
#define ZET_H264_SADX4_AVX2 __attribute__((target("avx2")))

// Two rows of 8 in one vector: a 64-bit load and a load into the upper half.
inline __m128i TwoRows8(const uint8_t *p, int32_t pitch) {
    return zet_h264_sse2::LoadHigh64(Load8(p), p + pitch);
}

// Thirty-two samples of a block: two rows of 16 or four rows of 8.
template <int W> ZET_H264_SADX4_AVX2 inline __m256i Rows32(const uint8_t *p, int32_t pitch) {
    // Row pairs go to separate 128-bit lanes because the 256-bit SAD works on each lane by itself.
    // For width 16 the low lane is the first row and the high lane the second, which
    // QuadrantLanesAvx2 relies on to tell left from right.
    if constexpr (W == 16)
        return _mm256_inserti128_si256(_mm256_castsi128_si256(H264EncSadX4LoadU(p)), H264EncSadX4LoadU(p + pitch), 1);
    else
        return _mm256_inserti128_si256(_mm256_castsi128_si256(TwoRows8(p, pitch)), TwoRows8(p + 2 * pitch, pitch), 1);
}

// The four accumulators' totals at once: each 64-bit lane holds a sum below
// 2^32, so two accumulators share a lane pair before the lanes are added.
ZET_H264_SADX4_AVX2 inline __m128i Totals4(const __m256i a[4]) {
    // The shift moves the odd accumulator's sums into the empty upper 32 bits, so t01 holds a[0]
    // and a[1] side by side in each 64-bit lane. This works only while the upper half of each lane
    // is zero.
    const __m256i t01 = _mm256_or_si256(a[0], _mm256_slli_epi64(a[1], 32));
    const __m256i t23 = _mm256_or_si256(a[2], _mm256_slli_epi64(a[3], 32));
    // Interleaving the 64-bit lanes puts a[0], a[1], a[2], a[3] in order in each 128-bit half,
    // with the left and right eight-byte sums added. The next line adds the two halves and leaves
    // total k in lane k.
    const __m256i u = _mm256_add_epi32(_mm256_unpacklo_epi64(t01, t23), _mm256_unpackhi_epi64(t01, t23));
    return _mm_add_epi32(_mm256_castsi256_si128(u), _mm256_extracti128_si256(u, 1));
}
ZET_H264_SADX4_AVX2 inline void Totals32(const __m256i a[4], uint32_t sums[4]) {
    _mm_storeu_si128((__m128i *)sums, Totals4(a));
}
// The same for 128-bit accumulators.
ZET_H264_SADX4_AVX2 inline __m128i Totals4Narrow(const __m128i a[4]) {
    // One 128-bit half of what Totals4 does, so the final addition across halves is not needed;
    // total k again ends in lane k.
    const __m128i t01 = _mm_or_si128(a[0], _mm_slli_epi64(a[1], 32));
    const __m128i t23 = _mm_or_si128(a[2], _mm_slli_epi64(a[3], 32));
    return _mm_add_epi32(_mm_unpacklo_epi64(t01, t23), _mm_unpackhi_epi64(t01, t23));
}

// The rows of candidate k: a block, or the rounded average of two; 256 bits
// of them, or 128 (Narrow) for blocks 4 wide.
template <int W> struct PlainRows {
    const uint8_t *const *references;
    int32_t pitch;
    ZET_H264_SADX4_AVX2 __m256i operator()(int k, ptrdiff_t at) const { return Rows32<W>(references[k] + at, pitch); }
    ZET_H264_SADX4_AVX2 __m128i Narrow(int k, ptrdiff_t at) const { return Rows<W>(references[k] + at, pitch); }
};
// The counterpart of PlainRows for pairs: the same calls and the same pitch member, so either can
// be the Candidates argument. Both references of a pair share that one pitch.
template <int W> struct AveragedRows {
    const uint8_t *const *first;
    const uint8_t *const *second;
    int32_t pitch;
    ZET_H264_SADX4_AVX2 __m256i operator()(int k, ptrdiff_t at) const {
        // Rounds halves up like the portable average. Both operands are packed by the same Rows32,
        // so each byte meets its partner at the same position of the block.
        return _mm256_avg_epu8(Rows32<W>(first[k] + at, pitch), Rows32<W>(second[k] + at, pitch));
    }
    ZET_H264_SADX4_AVX2 __m128i Narrow(int k, ptrdiff_t at) const {
        return _mm_avg_epu8(Rows<W>(first[k] + at, pitch), Rows<W>(second[k] + at, pitch));
    }
};

// Four candidates of a block 8 or 16 wide, 256-bit rows at a time.
template <int W, int H, typename Candidates>
ZET_H264_SADX4_AVX2 inline void SadsAvx2(const uint8_t *source, int32_t sourcePitch, Candidates candidates,
                                         uint32_t sums[4]) {
    // 2 rows for width 16 and 4 for width 8, so a 16x16 block takes eight steps and an 8x4 block a
    // single one. H has to be a multiple of this.
    constexpr int kRows = 32 / W; // rows per vector
    __m256i a[4] = {};
#pragma GCC unroll 8
    for (int y = 0; y < H; y += kRows) {
        const __m256i s = Rows32<W>(source + (ptrdiff_t)y * sourcePitch, sourcePitch);
        const ptrdiff_t at = (ptrdiff_t)y * candidates.pitch;
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k)
            a[k] = _mm256_add_epi32(a[k], _mm256_sad_epu8(s, candidates(k, at)));
    }
    Totals32(a, sums);
}

// Blocks 8 and 16 wide take 256-bit rows; 4 wide the 128-bit routine in AVX encoding.
template <int W, int H>
ZET_H264_SADX4_AVX2 void SadX4Avx2(const uint8_t *source, int32_t sourcePitch, const uint8_t *const references[4],
                                   int32_t referencePitch, uint32_t sums[4]) {
    // One 4-wide load already covers four rows, the full height of the smallest shape, so 256 bits
    // could not be filled for a 4x4 block.
    if constexpr (W == 4)
        SadX4Sse2<W, H>(source, sourcePitch, references, referencePitch, sums);
    else
        SadsAvx2<W, H>(source, sourcePitch, PlainRows<W>{references, referencePitch}, sums);
}

template <int W, int H>
ZET_H264_SADX4_AVX2 uint32_t SadOneAvx2(const uint8_t *source, int32_t sourcePitch, const uint8_t *reference,
                                        int32_t referencePitch) {
    if constexpr (W == 4) {
        return SadOneSse2<W, H>(source, sourcePitch, reference, referencePitch);
    } else {
        constexpr int kRows = 32 / W; // rows per vector
        __m256i a = _mm256_setzero_si256();
#pragma GCC unroll 8
        for (int y = 0; y < H; y += kRows)
            a = _mm256_add_epi32(a, _mm256_sad_epu8(Rows32<W>(source + (ptrdiff_t)y * sourcePitch, sourcePitch),
                                                    Rows32<W>(reference + (ptrdiff_t)y * referencePitch,
                                                              referencePitch)));
        // Adds the two 128-bit halves first, which leaves the two-lane form Total expects.
        return Total(_mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)));
    }
}

template <int W, int H>
ZET_H264_SADX4_AVX2 void SadAverageX4Avx2(const uint8_t *source, int32_t sourcePitch, const uint8_t *const first[4],
                                          const uint8_t *const second[4], int32_t referencePitch, uint32_t sums[4]) {
    if constexpr (W == 4)
        SadAverageX4Sse2<W, H>(source, sourcePitch, first, second, referencePitch, sums);
    else
        SadsAvx2<W, H>(source, sourcePitch, AveragedRows<W>{first, second, referencePitch}, sums);
}

// The se(v) lengths of eight differences: 2 floor(log2(codeNum + 1)) + 1,
// codeNum + 1 being 2|d| for d > 0 and 2|d| + 1 otherwise, below 2^18 for
// 16-bit vectors, so the exponent of its float is the logarithm exactly.
ZET_H264_SADX4_AVX2 inline __m256i VectorBits8(__m256i d) {
    // An all-ones lane, that is -1, where d is 0 or negative. Subtracting it below adds the 1
    // those differences need, without a branch.
    const __m256i notPositive = _mm256_cmpgt_epi32(_mm256_set1_epi32(1), d);
    const __m256i a = _mm256_abs_epi32(d);
    const __m256i m = _mm256_sub_epi32(_mm256_add_epi32(a, a), notPositive);
    // m is at least 1, so the sign bit is clear and the shift leaves just the biased exponent. For
    // d = 3, m = 6 = 1.5 * 2^2, the exponent field is 129, the logarithm 2 and the length 5; for d
    // = 0, m = 1 and the length is 1.
    const __m256i log = _mm256_sub_epi32(_mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(m)), 23),
                                         _mm256_set1_epi32(127));
    return _mm256_add_epi32(_mm256_add_epi32(log, log), _mm256_set1_epi32(1));
}

// The cheapest of the first n of eight SADs in s: all eight costs at once;
// lanes past n cost the most, so they never win and never load.
ZET_H264_SADX4_AVX2 inline int32_t CheapestLanes(__m256i s, const ZetH264MotionVector *v, uint32_t n, int32_t px,
                                                 int32_t py, uint32_t lambda, uint32_t *bestCost) {
    // Lane i is all ones when i < n. The same mask limits the load of the vectors and, inverted,
    // rules out the unused lanes further down.
    const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32((int32_t)n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    // The masked load does not touch the elements past n, so the vector array needs no padding to
    // eight entries. It takes each vector as one 32-bit element.
    const __m256i packed = _mm256_maskload_epi32((const int *)(const void *)v, live);
    // x is the low 16 bits of an element and y the high 16. Shifting left and then arithmetically
    // right extends the sign of x; y needs the right shift only. A changed layout of the vector
    // type would break both.
    const __m256i x = _mm256_srai_epi32(_mm256_slli_epi32(packed, 16), 16);
    const __m256i y = _mm256_srai_epi32(packed, 16);
    const __m256i bits = _mm256_add_epi32(VectorBits8(_mm256_sub_epi32(x, _mm256_set1_epi32(px))),
                                          VectorBits8(_mm256_sub_epi32(y, _mm256_set1_epi32(py))));
    // Or-ing with the inverted mask makes an unused lane 0xFFFFFFFF, the largest unsigned cost.
    // The minimum has to be unsigned as well, because a signed one would read that value as -1 and
    // pick it.
    const __m256i cost = _mm256_or_si256(
        _mm256_add_epi32(s, _mm256_mullo_epi32(bits, _mm256_set1_epi32((int32_t)lambda))),
        _mm256_xor_si256(live, _mm256_set1_epi32(-1)));
    __m128i least = _mm_min_epu32(_mm256_castsi256_si128(cost), _mm256_extracti128_si256(cost, 1));
    // Halves the candidates for the minimum twice: first the 64-bit halves are swapped and
    // compared, then the neighbours, after which each lane holds the least cost.
    least = _mm_min_epu32(least, _mm_shuffle_epi32(least, _MM_SHUFFLE(1, 0, 3, 2)));
    least = _mm_min_epu32(least, _mm_shuffle_epi32(least, _MM_SHUFFLE(2, 3, 0, 1)));
    const uint32_t lowest = (uint32_t)_mm_cvtsi128_si32(least);
    // Equality counts as no improvement, like the strict comparison of CheapestPortable. It also
    // covers n = 0: the least cost is then 0xFFFFFFFF, which cannot be below any bestCost.
    if (lowest >= *bestCost)
        return -1;
    *bestCost = lowest;
    const __m256i at = _mm256_cmpeq_epi32(cost, _mm256_broadcastd_epi32(least));
    // One mask bit per lane, and the lowest set bit is the earliest candidate. Costs 40, 37, 37,
    // 50 against a bestCost of 45 give the mask 0110 in binary and the answer 1, as the portable
    // loop does. The mask is not zero here, since the minimum came from one of the lanes.
    return __builtin_ctz((uint32_t)_mm256_movemask_ps(_mm256_castsi256_ps(at)));
}

ZET_H264_SADX4_AVX2 int32_t CheapestAvx2(const ZetH264MotionVector *v, const uint32_t *sads, uint32_t n, int32_t px,
                                         int32_t py, uint32_t lambda, uint32_t *bestCost) {
    const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32((int32_t)n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    // The sums are loaded under the mask too, so the caller's array needs only n entries.
    return CheapestLanes(_mm256_maskload_epi32((const int *)(const void *)sads, live), v, n, px, py, lambda, bestCost);
}

// The SADs of N candidates (1..8) in the first N lanes, the rest 0: N
// accumulators over one pass of the source rows.
template <int W, int H, int N, typename Candidates>
ZET_H264_SADX4_AVX2 inline __m256i SadLanesAvx2(const uint8_t *source, int32_t sourcePitch, Candidates candidates) {
    if constexpr (W == 4) {
        __m128i a[8];
        // Clears the accumulators past N as well: the totals are taken four at a time, so for N =
        // 3 the fourth is read and has to give 0.
        for (__m128i &x : a)
            x = _mm_setzero_si128();
#pragma GCC unroll 4
        for (int y = 0; y < H; y += 4) {
            const __m128i s = Rows<4>(source + (ptrdiff_t)y * sourcePitch, sourcePitch);
            const ptrdiff_t at = (ptrdiff_t)y * candidates.pitch;
#pragma GCC unroll 8
            for (int k = 0; k < N; ++k)
                a[k] = _mm_add_epi32(a[k], _mm_sad_epu8(s, candidates.Narrow(k, at)));
        }
        const __m128i low = Totals4Narrow(a);
        // N is a compile-time constant, so for four candidates or fewer the second group costs
        // nothing but the zero that fills the upper lanes.
        const __m128i high = N > 4 ? Totals4Narrow(a + 4) : _mm_setzero_si128();
        return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    } else {
        constexpr int kRows = 32 / W; // rows per vector
        __m256i a[8];
        // As with the narrow blocks, accumulators that no candidate uses still enter the totals
        // and therefore have to start at 0.
        for (__m256i &x : a)
            x = _mm256_setzero_si256();
        // Unrolled further, the compiler loads every source row first and
        // spills the accumulators.
#pragma GCC unroll 2
        for (int y = 0; y < H; y += kRows) {
            const __m256i s = Rows32<W>(source + (ptrdiff_t)y * sourcePitch, sourcePitch);
            const ptrdiff_t at = (ptrdiff_t)y * candidates.pitch;
#pragma GCC unroll 8
            for (int k = 0; k < N; ++k)
                a[k] = _mm256_add_epi32(a[k], _mm256_sad_epu8(s, candidates(k, at)));
        }
        const __m128i low = Totals4(a);
        const __m128i high = N > 4 ? Totals4(a + 4) : _mm_setzero_si128();
        return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    }
}

// The sums stay in registers from the SADs to the choice; each count has its
// own unrolled pass, so three candidates cost three, not four.
template <int W, int H, typename Candidates>
ZET_H264_SADX4_AVX2 inline int32_t ScoredAvx2(const uint8_t *source, int32_t sourcePitch, Candidates candidates,
                                              uint32_t count, const ZetH264MotionVector *v, int32_t px, int32_t py,
                                              uint32_t lambda, uint32_t *bestCost) {
    __m256i sums;
    // Turns the run-time count into the template argument N, so the inner loop over the candidates
    // can be unrolled completely with no test of the count in it.
    switch (count) {
    case 1: sums = SadLanesAvx2<W, H, 1>(source, sourcePitch, candidates); break;
    case 2: sums = SadLanesAvx2<W, H, 2>(source, sourcePitch, candidates); break;
    case 3: sums = SadLanesAvx2<W, H, 3>(source, sourcePitch, candidates); break;
    case 4: sums = SadLanesAvx2<W, H, 4>(source, sourcePitch, candidates); break;
    case 5: sums = SadLanesAvx2<W, H, 5>(source, sourcePitch, candidates); break;
    case 6: sums = SadLanesAvx2<W, H, 6>(source, sourcePitch, candidates); break;
    case 7: sums = SadLanesAvx2<W, H, 7>(source, sourcePitch, candidates); break;
    case 8: sums = SadLanesAvx2<W, H, 8>(source, sourcePitch, candidates); break;
    // A count outside 1..8 scores nothing and leaves bestCost as it was.
    default: return -1;
    }
    return CheapestLanes(sums, v, count, px, py, lambda, bestCost);
}

// Rows y0 .. y0 + 7 of N 16x16 candidates into their accumulators.
template <int N, typename Candidates>
ZET_H264_SADX4_AVX2 inline void HalfRows16Avx2(const uint8_t *source, int32_t sourcePitch, Candidates candidates,
                                               int32_t y0, __m256i a[8]) {
#pragma GCC unroll 2
    // Adds to whatever a already holds and does not clear it. QuadrantLanesAvx2 depends on this:
    // it calls for rows 0 and 8 in turn and gets the whole block's sums at the end.
    for (int32_t y = y0; y < y0 + 8; y += 2) {
        const __m256i s = Rows32<16>(source + (ptrdiff_t)y * sourcePitch, sourcePitch);
        const ptrdiff_t at = (ptrdiff_t)y * candidates.pitch;
#pragma GCC unroll 8
        for (int k = 0; k < N; ++k)
            a[k] = _mm256_add_epi32(a[k], _mm256_sad_epu8(s, candidates(k, at)));
    }
}

// SadLanesAvx2 of N 16x16 candidates, each one's partition sums on the
// way: an accumulator's 64-bit lanes hold the left and right halves of its
// even and odd rows, so the top half's sums are a copy taken at row 8.
template <int N, typename Candidates>
ZET_H264_SADX4_AVX2 inline __m256i QuadrantLanesAvx2(const uint8_t *source, int32_t sourcePitch,
                                                     Candidates candidates, uint16_t (*parts)[8]) {
    __m256i a[8], top[8];
    for (__m256i &x : a)
        x = _mm256_setzero_si256();
    HalfRows16Avx2<N>(source, sourcePitch, candidates, 0, a);
#pragma GCC unroll 8
    // The copy has to be taken between the two passes; after the second, the accumulators hold
    // both halves of the block and the top can no longer be separated.
    for (int k = 0; k < N; ++k)
        top[k] = a[k];
    HalfRows16Avx2<N>(source, sourcePitch, candidates, 8, a);
#pragma GCC unroll 8
    for (int k = 0; k < N; ++k) {
        // Bottom is whole minus top, which saves a second set of accumulators and leaves a[k]
        // complete for the total of the 16x16 block.
        const __m256i bottom = _mm256_sub_epi64(a[k], top[k]);
        // 32-bit lanes (top left, 0, top right, 0) and (bottom left, 0, bottom right, 0).
        const __m128i t = _mm_add_epi64(_mm256_castsi256_si128(top[k]), _mm256_extracti128_si256(top[k], 1));
        const __m128i b = _mm_add_epi64(_mm256_castsi256_si128(bottom), _mm256_extracti128_si256(bottom, 1));
        // (top left, top right, bottom left, bottom right), each below 2^16.
        const __m128i q = _mm_unpacklo_epi64(_mm_shuffle_epi32(t, _MM_SHUFFLE(2, 0, 2, 0)),
                                             _mm_shuffle_epi32(b, _MM_SHUFFLE(2, 0, 2, 0)));
        // (top, bottom, left, right): the 16x8 and 8x16 halves.
        const __m128i halves = _mm_add_epi32(_mm_shuffle_epi32(q, _MM_SHUFFLE(1, 0, 2, 0)),
                                             _mm_shuffle_epi32(q, _MM_SHUFFLE(3, 2, 3, 1)));
        // The pack saturates at 65535, which no value here reaches: a half is at most 32640. The
        // eight results match the order of the portable parts row, quadrants first.
        _mm_storeu_si128((__m128i *)(void *)parts[k], _mm_packus_epi32(q, halves));
    }
    const __m128i low = Totals4(a);
    const __m128i high = N > 4 ? Totals4(a + 4) : _mm_setzero_si128();
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

ZET_H264_SADX4_AVX2 int32_t SadQuadrantsCheapestAvx2(const uint8_t *source, int32_t sourcePitch,
                                                     const uint8_t *const *references, uint32_t count, int32_t pitch,
                                                     const ZetH264MotionVector *v, int32_t px, int32_t py,
                                                     uint32_t lambda, uint32_t *bestCost, uint16_t (*parts)[8]) {
    const PlainRows<16> rows{references, pitch};
    __m256i sums;
    // Same dispatch on the count as in ScoredAvx2. Rows of parts are filled for the first count
    // candidates before the choice is made, so they are valid even when the answer is -1.
    switch (count) {
    case 1: sums = QuadrantLanesAvx2<1>(source, sourcePitch, rows, parts); break;
    case 2: sums = QuadrantLanesAvx2<2>(source, sourcePitch, rows, parts); break;
    case 3: sums = QuadrantLanesAvx2<3>(source, sourcePitch, rows, parts); break;
    case 4: sums = QuadrantLanesAvx2<4>(source, sourcePitch, rows, parts); break;
    case 5: sums = QuadrantLanesAvx2<5>(source, sourcePitch, rows, parts); break;
    case 6: sums = QuadrantLanesAvx2<6>(source, sourcePitch, rows, parts); break;
    case 7: sums = QuadrantLanesAvx2<7>(source, sourcePitch, rows, parts); break;
    case 8: sums = QuadrantLanesAvx2<8>(source, sourcePitch, rows, parts); break;
    default: return -1;
    }
    return CheapestLanes(sums, v, count, px, py, lambda, bestCost);
}

template <int W, int H>
ZET_H264_SADX4_AVX2 int32_t SadCheapestAvx2(const uint8_t *source, int32_t sourcePitch,
                                            const uint8_t *const *references, uint32_t count, int32_t pitch,
                                            const ZetH264MotionVector *v, int32_t px, int32_t py, uint32_t lambda,
                                            uint32_t *bestCost) {
    return ScoredAvx2<W, H>(source, sourcePitch, PlainRows<W>{references, pitch}, count, v, px, py, lambda, bestCost);
}

template <int W, int H>
ZET_H264_SADX4_AVX2 int32_t SadAverageCheapestAvx2(const uint8_t *source, int32_t sourcePitch,
                                                   const uint8_t *const *first, const uint8_t *const *second,
                                                   uint32_t count, int32_t pitch, const ZetH264MotionVector *v,
                                                   int32_t px, int32_t py, uint32_t lambda, uint32_t *bestCost) {
    return ScoredAvx2<W, H>(source, sourcePitch, AveragedRows<W>{first, second, pitch}, count, v, px, py, lambda,
                            bestCost);
}

// Each 128-bit lane's multiple-SAD takes the four source bytes against
// eight sliding windows of its reference row: the low lane the positions
// 0 .. 7, the high lane 8 .. 15; a 4x4 sum stays below 2^16.
ZET_H264_SADX4_AVX2 void Sad4x4RowAvx2(const uint8_t *source, int32_t sourcePitch, const uint8_t *reference,
                                       int32_t referencePitch, uint16_t sums[16]) {
    __m256i total = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int y = 0; y < 4; ++y) {
        // Each row reads 24 reference bytes, r[0] to r[23], although the sixteen positions use
        // only r[0] to r[18]. The reference needs that much readable margin to the right.
        const uint8_t *r = reference + (ptrdiff_t)y * referencePitch;
        // The same four source bytes go to both 128-bit lanes, because each lane compares its own
        // windows with its own copy.
        const __m256i s = _mm256_broadcastd_epi32(Load4(source + (ptrdiff_t)y * sourcePitch));
        const __m256i windows =
            _mm256_inserti128_si256(_mm256_castsi128_si256(H264EncSadX4LoadU(r)), H264EncSadX4LoadU(r + 8), 1);
        // The windows have to be the first operand: the instruction slides over that one and takes
        // a fixed group of four bytes from the second, the first group for the constant 0.
        // Sixteen-bit sums suffice, 16 * 255 being 4080.
        total = _mm256_add_epi16(total, _mm256_mpsadbw_epu8(windows, s, 0));
    }
    _mm256_storeu_si256((__m256i *)(void *)sums, total);
}

#undef ZET_H264_SADX4_AVX2

} // namespace

// The plain form of Sad4x4RowAvx2: sums[k] is the 4x4 SAD at k samples right of reference. It
// reads 19 reference bytes per row, r[0] to r[18].
void ZetH264EncSad4x4Row(const uint8_t *source, int32_t sourcePitch, const uint8_t *reference, int32_t referencePitch,
                         uint16_t sums[16]) {
    for (int k = 0; k < 16; ++k)
        sums[k] = (uint16_t)SadOne<4, 4>(source, sourcePitch, reference + k, referencePitch);
}

// Fixes the order of the shapes in each kernel array. An index selects a block size by position
// alone, so reordering, adding or dropping an entry changes what existing indices mean.
#define ZET_H264_SADX4_SHAPES(name)                                                                            \
    {name<16, 16>, name<16, 8>, name<8, 16>, name<8, 8>, name<8, 4>, name<4, 8>, name<4, 4>}

// The null entry is the slot of the 4x4 row kernel, so a caller has to test it before calling;
// ZetH264EncSad4x4Row does the same work without the table.
const ZetH264EncSadX4Kernels kZetH264EncSadX4Portable = {
    ZET_H264_SADX4_SHAPES(SadX4), ZET_H264_SADX4_SHAPES(SadAverageX4), ZET_H264_SADX4_SHAPES(SadOne),
    CheapestPortable, ZET_H264_SADX4_SHAPES(SadCheapest), ZET_H264_SADX4_SHAPES(SadAverageCheapest), nullptr,
    QuadrantsThenCheapest<SadOne<8, 8>>};
// Only the sums are vectorised here. The choice stays CheapestPortable, and the loops over the
// candidates are the portable templates with SSE2 routines plugged in.
const ZetH264EncSadX4Kernels kZetH264EncSadX4Sse2 = {
    ZET_H264_SADX4_SHAPES(SadX4Sse2), ZET_H264_SADX4_SHAPES(SadAverageX4Sse2), ZET_H264_SADX4_SHAPES(SadOneSse2),
    CheapestPortable, ZET_H264_SADX4_SHAPES(SadCheapestSse2), ZET_H264_SADX4_SHAPES(SadAverageCheapestSse2),
    nullptr, QuadrantsThenCheapest<SadOneSse2<8, 8>>};
// A copy of a whole table rather than a pointer to one, so switching kernels means assigning the
// full structure. Until that happens the portable routines run.
ZetH264EncSadX4Kernels gZetH264EncSadX4 = kZetH264EncSadX4Portable;
// To be used only on a CPU with AVX2, since the functions are built for it whatever the rest of
// the build targets. This is the one table here that fills the 4x4 row slot and has a vectorised
// choice.
const ZetH264EncSadX4Kernels kZetH264EncSadX4Avx2 = {
    ZET_H264_SADX4_SHAPES(SadX4Avx2), ZET_H264_SADX4_SHAPES(SadAverageX4Avx2), ZET_H264_SADX4_SHAPES(SadOneAvx2),
    CheapestAvx2, ZET_H264_SADX4_SHAPES(SadCheapestAvx2), ZET_H264_SADX4_SHAPES(SadAverageCheapestAvx2),
    Sad4x4RowAvx2, SadQuadrantsCheapestAvx2};

#undef ZET_H264_SADX4_SHAPES
