// Vector versions of the codec primitives (slots 28 to 57): the 4- and 8-wide
// ones on 64-bit vectors (SSE level, ending with EMMS), the 8- and 16-wide
// ones on 128-bit vectors (SSE2). Results equal the portable routines except
// where prediction + residual exceeds 32767: reconstruction and the SAD with
// residual add in 16-bit lanes and wrap there, as the vector forms always have.
#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstring>

#include "video/ZetVideoKernelTableInternal.h"
#include "video/ZetVideoSimdInternal.h"

namespace {

// ---- 64-bit vectors ---------------------------------------------------------

inline __m64 Load64(const void *p) {
    // Going through memcpy lets p have any alignment and any element type, so bytes and 16-bit
    // coefficients share this loader.
    int64_t value;
    std::memcpy(&value, p, 8);
    return _mm_cvtsi64_m64(value);
}
inline void Store64(void *p, __m64 v) {
    const int64_t value = _mm_cvtm64_si64(v);
    std::memcpy(p, &value, 8);
}
// Reads exactly four bytes, so nothing beyond a 4-wide row is touched, and clears the upper 32
// bits. Sad64 relies on those zeros.
inline __m64 Load32(const void *p) {
    int32_t value;
    std::memcpy(&value, p, 4);
    return _mm_cvtsi32_si64(value);
}
// Stores only the low four bytes, leaving the samples to the right of a 4-wide block unchanged.
inline void Store32(void *p, __m64 v) {
    const int32_t value = _mm_cvtsi64_si32(v);
    std::memcpy(p, &value, 4);
}
// W samples of a row (4 or 8) in the low bytes.
template <int W> inline __m64 LoadRow64(const uint8_t *p) {
    // W is resolved at compile time, and each value other than 4 takes the 8-byte path, so only 4
    // and 8 are meaningful.
    if constexpr (W == 4)
        return Load32(p);
    else
        return Load64(p);
}
template <int W> inline void StoreRow64(uint8_t *p, __m64 v) {
    if constexpr (W == 4)
        Store32(p, v);
    else
        Store64(p, v);
}

// Sum of absolute differences: one packed sum per row (the high bytes of a
// 4-wide row are zero in both operands).
template <int W, int H> uint32_t Sad64(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch) {
    // One row adds at most 8 * 255 = 2040, so the largest block used here, 8x8, stays at or below
    // 16320 and fits the low 32-bit lane.
    __m64 sum = _mm_setzero_si64();
    for (int y = 0; y < H; ++y, cur += curPitch, ref += refPitch)
        sum = _mm_add_pi32(sum, _mm_sad_pu8(LoadRow64<W>(cur), LoadRow64<W>(ref)));
    // The total is moved to an integer register before EMMS releases the vector registers.
    const uint32_t result = (uint32_t)_mm_cvtsi64_si32(sum);
    // The 64-bit registers share storage with the x87 floating-point stack. Without EMMS, later
    // x87 code could find the stack still marked as in use.
    _mm_empty();
    return result;
}

template <int W, int H> void Copy64(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch) {
    // Each row is loaded whole before it is stored. EMMS follows once after the last row, since no
    // x87 code runs inside the loop.
    for (int y = 0; y < H; ++y, src += srcPitch, dst += dstPitch)
        StoreRow64<W>(dst, LoadRow64<W>(src));
    _mm_empty();
}

// The four samples of a 4-wide row widened to 16-bit lanes.
inline __m64 Widen4(const uint8_t *p) { return _mm_unpacklo_pi8(Load32(p), _mm_setzero_si64()); }

// ---- 128-bit vectors --------------------------------------------------------

inline __m128i Load16(const void *p) { return ZetSimdLoad<false>(p); }
inline void VideoPrimitivesSimdStore16(void *p, __m128i v) { ZetSimdStore<false>(p, v); }
// Interleaving with zero turns bytes 0 to 7 into 16-bit lanes holding 0..255, so they are
// non-negative under the signed arithmetic used later. WidenHigh does the same for bytes 8 to 15.
inline __m128i WidenLow(__m128i v) { return _mm_unpacklo_epi8(v, _mm_setzero_si128()); }
inline __m128i WidenHigh(__m128i v) { return _mm_unpackhi_epi8(v, _mm_setzero_si128()); }
// Folds four lanes into one: the first shuffle swaps the 64-bit halves, the second swaps
// neighbours. Lanes 1, 2, 3, 4 become 4, 6, 4, 6 and then 10 in every lane, of which the lowest is
// returned.
inline uint32_t HorizontalSum32(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return (uint32_t)_mm_cvtsi128_si32(v);
}

// The packed SAD yields two separate sums per row, one in each 64-bit half, for the left and right
// eight samples. They accumulate side by side and are joined only at the end.
template <int H> uint32_t Sad16(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch) {
    __m128i sum = _mm_setzero_si128();
    for (int y = 0; y < H; ++y, cur += curPitch, ref += refPitch)
        sum = _mm_add_epi32(sum, _mm_sad_epu8(Load16(cur), Load16(ref)));
    // Shifting by 8 bytes brings the upper half's sum down to the lowest lane. Lanes 1 and 3 stay
    // zero, so HorizontalSum32 is not needed.
    return (uint32_t)(_mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_srli_si128(sum, 8)));
}

// Two 8-sample rows per 128-bit difference.
template <int H> uint32_t Sad8Pairs(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch) {
    __m128i sum = _mm_setzero_si128();
    // H must be even, as each pass takes two rows: eight rows need four passes. The doubled pitch
    // is computed in ptrdiff_t to avoid 32-bit overflow.
    for (int y = 0; y < H; y += 2, cur += 2 * (ptrdiff_t)curPitch, ref += 2 * (ptrdiff_t)refPitch) {
        // Each load reads only eight bytes, so nothing to the right of the block is touched. The
        // first row of the pair fills the lower half and the second row the upper half; ref is
        // paired the same way, so rows stay matched.
        const __m128i c = _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i *)cur),
                                             _mm_loadl_epi64((const __m128i *)(cur + curPitch)));
        const __m128i r = _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i *)ref),
                                             _mm_loadl_epi64((const __m128i *)(ref + refPitch)));
        sum = _mm_add_epi32(sum, _mm_sad_epu8(c, r));
    }
    return (uint32_t)(_mm_cvtsi128_si32(sum) + _mm_cvtsi128_si32(_mm_srli_si128(sum, 8)));
}

// d = a - b in 16-bit lanes, squares summed in pairs into 32-bit lanes.
inline __m128i SquaredPairs(__m128i a, __m128i b) {
    // The inputs must already be widened bytes, which keeps d in -255..255. Two squares then add
    // up to at most 130050, far below the limit of a signed 32-bit lane.
    const __m128i d = _mm_sub_epi16(a, b);
    return _mm_madd_epi16(d, d);
}

template <int N> uint32_t Ssd128(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch) {
    __m128i sum = _mm_setzero_si128();
    for (int y = 0; y < N; ++y, cur += curPitch, ref += refPitch) {
        // The 8-wide case needs only the low half of a register. Any other N is treated as 16
        // samples wide, with both halves squared separately.
        if constexpr (N == 8) {
            sum = _mm_add_epi32(sum, SquaredPairs(WidenLow(ZetSimdLoad8(cur)), WidenLow(ZetSimdLoad8(ref))));
        } else {
            const __m128i c = Load16(cur), r = Load16(ref);
            sum = _mm_add_epi32(sum, SquaredPairs(WidenLow(c), WidenLow(r)));
            sum = _mm_add_epi32(sum, SquaredPairs(WidenHigh(c), WidenHigh(r)));
        }
    }
    return HorizontalSum32(sum);
}

// Copies of W bytes (16 or 8 per load) per row.
template <int W, int H> void Copy128(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch) {
    for (int y = 0; y < H; ++y, src += srcPitch, dst += dstPitch) {
        // Each step moves 16 bytes, so W must be a multiple of 16: a width of 16 takes one step
        // and 32 takes two.
        for (int x = 0; x < W; x += 16)
            VideoPrimitivesSimdStore16(dst + x, Load16(src + x));
    }
}

// pred + residual in 16-bit lanes (wrapping), clamped to 0..255 by the pack.
inline __m128i Reconstruct8(__m128i pred16, const int16_t *residual) {
    // Only the addition happens here; callers must pack the result to get the clamp. 255 + 32767
    // wraps to -32514, which the pack turns into 0 where the portable routine gives 255.
    return _mm_add_epi16(pred16, Load16(residual));
}

// Uses the wrapping add, not the saturating one, to match the portable cast to 16 bits. Eight
// lanes are loaded before they are stored, so out may be a or b at the same pitch. N must be a
// multiple of 8.
template <int N> void AddCoefs128(const int16_t *a, int32_t aPitch, const int16_t *b, int32_t bPitch, int16_t *out,
                                  int32_t outPitch) {
    for (int y = 0; y < N; ++y, a += aPitch, b += bPitch, out += outPitch) {
        for (int x = 0; x < N; x += 8)
            VideoPrimitivesSimdStore16(out + x, _mm_add_epi16(Load16(a + x), Load16(b + x)));
    }
}

} // namespace

// ---- SSE level --------------------------------------------------------------

uint32_t ZetVideoSad4x4Sse(const uint8_t *c, int32_t cp, const uint8_t *r, int32_t rp) {
    return Sad64<4, 4>(c, cp, r, rp);
}
uint32_t ZetVideoSad8x4Sse(const uint8_t *c, int32_t cp, const uint8_t *r, int32_t rp) {
    return Sad64<8, 4>(c, cp, r, rp);
}
uint32_t ZetVideoSad4x8Sse(const uint8_t *c, int32_t cp, const uint8_t *r, int32_t rp) {
    return Sad64<4, 8>(c, cp, r, rp);
}
// The 8x8 size also has a 128-bit form, ZetVideoSad8x8Sse2, which takes two rows at a time. Both
// give the same sum.
uint32_t ZetVideoSad8x8Sse(const uint8_t *c, int32_t cp, const uint8_t *r, int32_t rp) {
    return Sad64<8, 8>(c, cp, r, rp);
}

// Bytes are widened to 16 bits before subtracting so the sign survives. The multiply-add then
// leaves two 32-bit sums per row, for samples 0 and 1 and for samples 2 and 3.
uint32_t ZetVideoSsd4x4Sse(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch) {
    __m64 sum = _mm_setzero_si64();
    for (int y = 0; y < 4; ++y, cur += curPitch, ref += refPitch) {
        const __m64 d = _mm_sub_pi16(Widen4(cur), Widen4(ref));
        sum = _mm_add_pi32(sum, _mm_madd_pi16(d, d));
    }
    // Joins the two running sums by shifting the upper one down. The total is at most 16 * 65025 =
    // 1040400.
    const uint32_t result = (uint32_t)(_mm_cvtsi64_si32(sum) + _mm_cvtsi64_si32(_mm_srli_si64(sum, 32)));
    _mm_empty();
    return result;
}

void ZetVideoCopy4x4Sse(const uint8_t *s, int32_t sp, uint8_t *d, int32_t dp) { Copy64<4, 4>(s, sp, d, dp); }
void ZetVideoCopy8x4Sse(const uint8_t *s, int32_t sp, uint8_t *d, int32_t dp) { Copy64<8, 4>(s, sp, d, dp); }
void ZetVideoCopy4x8Sse(const uint8_t *s, int32_t sp, uint8_t *d, int32_t dp) { Copy64<4, 8>(s, sp, d, dp); }
void ZetVideoCopy8x8Sse(const uint8_t *s, int32_t sp, uint8_t *d, int32_t dp) { Copy64<8, 8>(s, sp, d, dp); }
// An 8-wide block stays on 64-bit moves because Copy128 works in steps of 16 bytes and would write
// past the block.
void ZetVideoCopy8x16Sse(const uint8_t *s, int32_t sp, uint8_t *d, int32_t dp) { Copy64<8, 16>(s, sp, d, dp); }

void ZetVideoCopyCoefs4x4Sse(const int16_t *src, int32_t srcPitch, int16_t *dst, int32_t dstPitch) {
    // Four coefficients are exactly eight bytes, so one load and one store cover a row. The
    // pitches stay in elements because the pointers are int16_t.
    for (int y = 0; y < 4; ++y, src += srcPitch, dst += dstPitch)
        Store64(dst, Load64(src));
    _mm_empty();
}

void ZetVideoResidual4x4Sse(const uint8_t *src, int32_t srcPitch, const uint8_t *pred, int32_t predPitch,
                            int16_t *out, int32_t outPitch) {
    // Subtracting widened bytes gives -255..255, so the 16-bit lanes hold the exact residual.
    for (int y = 0; y < 4; ++y, src += srcPitch, pred += predPitch, out += outPitch)
        Store64(out, _mm_sub_pi16(Widen4(src), Widen4(pred)));
    _mm_empty();
}

void ZetVideoResidualLessBase4x4Sse(const uint8_t *src, int32_t srcPitch, const uint8_t *pred, int32_t predPitch,
                                    const int16_t *base, int32_t basePitch, int16_t *out, int32_t outPitch) {
    // The two subtractions wrap separately, yet keep the same low 16 bits as the portable
    // expression. For src 0, pred 255 and base 32767 the true value is -33022, and both forms
    // store 32514.
    for (int y = 0; y < 4; ++y, src += srcPitch, pred += predPitch, base += basePitch, out += outPitch)
        Store64(out, _mm_sub_pi16(_mm_sub_pi16(Widen4(src), Widen4(pred)), Load64(base)));
    _mm_empty();
}

void ZetVideoReconstruct4x4Sse(const uint8_t *pred, int32_t predPitch, const int16_t *residual,
                               int32_t residualPitch, uint8_t *dst, int32_t dstPitch) {
    for (int y = 0; y < 4; ++y, pred += predPitch, residual += residualPitch, dst += dstPitch) {
        // The lanes wrap here before the pack can clamp, so the result matches the portable
        // routine only while the sum is at most 32767.
        const __m64 sum = _mm_add_pi16(Widen4(pred), Load64(residual));
        // The pack reads lanes as signed and saturates to 0..255, so -7 becomes 0 and 260 becomes
        // 255. Both operands are the same sum because only the low four bytes are stored.
        Store32(dst, _mm_packs_pu16(sum, sum));
    }
    _mm_empty();
}

void ZetVideoAddCoefs4x4Sse(const int16_t *a, int32_t aPitch, const int16_t *b, int32_t bPitch, int16_t *out,
                            int32_t outPitch) {
    // The plain 16-bit add wraps like the portable cast. Both inputs of a row are loaded before
    // the store, so adding in place works when the pitches match.
    for (int y = 0; y < 4; ++y, a += aPitch, b += bPitch, out += outPitch)
        Store64(out, _mm_add_pi16(Load64(a), Load64(b)));
    _mm_empty();
}

// ---- SSE2 level -------------------------------------------------------------

uint32_t ZetVideoSad8x8Sse2(const uint8_t *c, int32_t cp, const uint8_t *r, int32_t rp) {
    return Sad8Pairs<8>(c, cp, r, rp);
}
// Sixteen rows make eight pairs. Like the other routines of this level it works on 128-bit
// registers, which are separate from the x87 stack, so no EMMS is needed.
uint32_t ZetVideoSad8x16Sse2(const uint8_t *c, int32_t cp, const uint8_t *r, int32_t rp) {
    return Sad8Pairs<16>(c, cp, r, rp);
}
uint32_t ZetVideoSad16x8Sse2(const uint8_t *c, int32_t cp, const uint8_t *r, int32_t rp) {
    return Sad16<8>(c, cp, r, rp);
}
uint32_t ZetVideoSad16x16Sse2(const uint8_t *c, int32_t cp, const uint8_t *r, int32_t rp) {
    return Sad16<16>(c, cp, r, rp);
}

// A byte-wise SAD cannot be used, because prediction + residual may be negative or above 255. The
// work is done in 16-bit lanes, with the sum left unclamped as in the portable routine.
uint32_t ZetVideoSadWithResidual16x16Sse2(const uint8_t *src, int32_t srcPitch, const uint8_t *pred,
                                          int32_t predPitch, const int16_t *residual, int32_t residualPitch) {
    __m128i sum = _mm_setzero_si128();
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < 16; ++y, src += srcPitch, pred += predPitch, residual += residualPitch) {
        const __m128i s = Load16(src), p = Load16(pred);
        // Half 0 covers columns 0 to 7 and half 1 columns 8 to 15. The residual offset of 8 * half
        // must follow the choice of low or high bytes.
        for (int half = 0; half < 2; ++half) {
            const __m128i source = half == 0 ? WidenLow(s) : WidenHigh(s);
            const __m128i sample = _mm_add_epi16(half == 0 ? WidenLow(p) : WidenHigh(p), Load16(residual + 8 * half));
            // max - min as an unsigned 16-bit value: up to 32768 + 255, which fits.
            const __m128i diff =
                _mm_sub_epi16(_mm_max_epi16(sample, source), _mm_min_epi16(sample, source));
            // Interleaving with zero widens the differences as unsigned values. Sign extension
            // would be wrong, since a difference such as 33023 has its top bit set.
            sum = _mm_add_epi32(sum, _mm_add_epi32(_mm_unpacklo_epi16(diff, zero), _mm_unpackhi_epi16(diff, zero)));
        }
    }
    return HorizontalSum32(sum);
}

uint32_t ZetVideoSsd8x8Sse2(const uint8_t *c, int32_t cp, const uint8_t *r, int32_t rp) {
    return Ssd128<8>(c, cp, r, rp);
}
uint32_t ZetVideoSsd16x16Sse2(const uint8_t *c, int32_t cp, const uint8_t *r, int32_t rp) {
    return Ssd128<16>(c, cp, r, rp);
}

void ZetVideoCopy16x8Sse2(const uint8_t *s, int32_t sp, uint8_t *d, int32_t dp) { Copy128<16, 8>(s, sp, d, dp); }
void ZetVideoCopy16x16Sse2(const uint8_t *s, int32_t sp, uint8_t *d, int32_t dp) { Copy128<16, 16>(s, sp, d, dp); }

// 8 elements are 16 bytes: the byte copies serve the 16-bit blocks.
void ZetVideoCopyCoefs8x8Sse2(const int16_t *s, int32_t sp, int16_t *d, int32_t dp) {
    // The pitches are doubled because Copy128 advances byte pointers: a coefficient pitch of 8
    // becomes 16 bytes.
    Copy128<16, 8>(reinterpret_cast<const uint8_t *>(s), 2 * sp, reinterpret_cast<uint8_t *>(d), 2 * dp);
}
void ZetVideoCopyCoefs16x16Sse2(const int16_t *s, int32_t sp, int16_t *d, int32_t dp) {
    // A row of sixteen coefficients is 32 bytes, hence the width of 32 and two moves per row,
    // while the height stays at 16.
    Copy128<32, 16>(reinterpret_cast<const uint8_t *>(s), 2 * sp, reinterpret_cast<uint8_t *>(d), 2 * dp);
}

void ZetVideoResidual8x8Sse2(const uint8_t *src, int32_t srcPitch, const uint8_t *pred, int32_t predPitch,
                             int16_t *out, int32_t outPitch) {
    // Both operands are widened first, so a negative difference such as 0 - 255 is kept as -255
    // and not wrapped to a byte.
    for (int y = 0; y < 8; ++y, src += srcPitch, pred += predPitch, out += outPitch)
        VideoPrimitivesSimdStore16(out, _mm_sub_epi16(WidenLow(ZetSimdLoad8(src)), WidenLow(ZetSimdLoad8(pred))));
}

void ZetVideoReconstruct8x8Sse2(const uint8_t *pred, int32_t predPitch, const int16_t *residual,
                                int32_t residualPitch, uint8_t *dst, int32_t dstPitch) {
    for (int y = 0; y < 8; ++y, pred += predPitch, residual += residualPitch, dst += dstPitch) {
        const __m128i sum = Reconstruct8(WidenLow(ZetSimdLoad8(pred)), residual);
        // Packing the sum with itself puts the same eight clamped bytes in both halves, as only
        // one row of eight is available.
        ZetSimdStore8(dst, _mm_packus_epi16(sum, sum));
    }
}

void ZetVideoReconstruct16x16Sse2(const uint8_t *pred, int32_t predPitch, const int16_t *residual,
                                  int32_t residualPitch, uint8_t *dst, int32_t dstPitch) {
    for (int y = 0; y < 16; ++y, pred += predPitch, residual += residualPitch, dst += dstPitch) {
        // The whole prediction row is loaded before the store, so dst may be the prediction block
        // at the same pitch.
        const __m128i p = Load16(pred);
        // The pack places its first operand in bytes 0 to 7 and its second in bytes 8 to 15. The
        // low half with residual and the high half with residual + 8 must keep this order, or the
        // two sides of the row change places.
        VideoPrimitivesSimdStore16(
            dst, _mm_packus_epi16(Reconstruct8(WidenLow(p), residual), Reconstruct8(WidenHigh(p), residual + 8)));
    }
}

void ZetVideoAddCoefs8x8Sse2(const int16_t *a, int32_t ap, const int16_t *b, int32_t bp, int16_t *o, int32_t op) {
    AddCoefs128<8>(a, ap, b, bp, o, op);
}
// Each row takes two steps of eight coefficients, and the pitches are passed on in elements,
// unlike in the coefficient copies.
void ZetVideoAddCoefs16x16Sse2(const int16_t *a, int32_t ap, const int16_t *b, int32_t bp, int16_t *o,
                               int32_t op) {
    AddCoefs128<16>(a, ap, b, bp, o, op);
}
