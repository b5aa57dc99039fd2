// SSE2 versions of the conversions between I420 and packed RGB, packed 4:2:2
// and M420, the in-place flip and the rotating 4:2:2 imports (slots 8, 11, 12,
// 14, 16 to 27). Each must give the portable routine's bytes for every input:
// the vectors take the leading column pairs of each row pair and the portable
// walk (ZetVideoConvertInternal.h) finishes the rest with the same dither noise.
#include <emmintrin.h>

#include <cstddef>
#include <cstring>

#include "video/ZetVideoConvert.h"
#include "video/ZetVideoConvertInternal.h"
#include "video/ZetVideoKernelTableInternal.h"
#include "video/ZetVideoSimdInternal.h"

namespace {

// ---- loads, stores, small helpers --------------------------------------------

template <bool Aligned> inline __m128i Load(const uint8_t *p) { return ZetSimdLoad<Aligned>(p); }
// The Aligned flag is a compile-time choice that callers make once per frame from base addresses
// and pitches. An aligned SSE2 access faults on an address that is not a multiple of 16, so pass
// true only when each address of the loop is known to be one.
template <bool Aligned> inline void Store(uint8_t *p, __m128i v) { ZetSimdStore<Aligned>(p, v); }
inline __m128i Load8(const void *p) { return ZetSimdLoad8(p); }
inline __m128i LoadNoise(const int16_t *d) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(d)); }
inline void Store8(void *p, __m128i v) { ZetSimdStore8(p, v); }
inline void Store4(void *p, __m128i v) { ZetSimdStore4(p, v); }
inline __m128i Set16(int16_t value) { return _mm_set1_epi16(value); }

inline bool Aligned16(const void *p) { return ((uintptr_t)p & 15) == 0; }
// A negative pitch passes the test just as well: -32 & 15 is 0 in two's complement, so rows walked
// upwards can still be aligned.
inline bool Aligned16(int32_t pitch) { return (pitch & 15) == 0; }

// As used below, this gathers bytes 0, 2, 4 and so on of a, then those of b, so two vectors of
// alternating samples become one vector of a single kind. OddBytes gives the other kind.
inline __m128i EvenBytes(__m128i a, __m128i b) { return ZetSimdEvenBytes(a, b); }
inline __m128i OddBytes(__m128i a, __m128i b) { return ZetSimdOddBytes(a, b); }

// Noise of one dithered sample vector: (d + rounding) >> shift, added to the
// samples and clamped to 0..255 (all in 16-bit lanes).
inline __m128i AddNoise(__m128i samples, __m128i noise, __m128i rounding, __m128i shift) {
    // The shift is arithmetic because noise can be negative. At level 1 a luma noise of -7 gives
    // (-7 + 2) >> 2 = -2, so a sample of 100 becomes 98. The saturating adds keep extreme sums
    // from wrapping round.
    const __m128i moved = _mm_adds_epi16(samples, _mm_sra_epi16(_mm_adds_epi16(noise, rounding), shift));
    // The clamp has to come before any further arithmetic: the RGB path multiplies the sample as
    // an unsigned value, and a lane left at -1 would turn into a huge product.
    return _mm_min_epi16(_mm_max_epi16(moved, _mm_setzero_si128()), Set16(255));
}

// Rounding terms and shifts of a dither level (1..3): luma (d + (t >> 1)) >> s,
// chroma (d + t) >> (s + 1), with s = 3 - level and t = 1 << s.
struct NoiseTerms {
    // The roundings are full vectors, but the shifts hold a single count in the low bits, the form
    // _mm_sra_epi16 takes for a count known only at run time.
    __m128i lumaRounding, lumaShift, chromaRounding, chromaShift;
    explicit NoiseTerms(int32_t level) {
        // Level 1 gives s = 2, t = 4: luma (d + 2) >> 2, chroma (d + 4) >> 3. Level 3 gives s = 0,
        // t = 1: luma takes d unchanged, chroma (d + 1) >> 1. A higher level therefore means
        // stronger noise, and chroma gets about half of what luma gets.
        const int32_t s = 3 - level, t = 1 << s;
        lumaRounding = Set16((int16_t)(t >> 1));
        chromaRounding = Set16((int16_t)t);
        lumaShift = _mm_cvtsi32_si128(s);
        chromaShift = _mm_cvtsi32_si128(s + 1);
    }
};
// Only the start of a run is wrapped into the table. The caller then reads 8 or 16 entries in a
// row from there, so the entries behind the table's end must repeat its beginning.
inline const int16_t *NoiseAt(uint32_t position) {
    return ZetVideoDitherTable + position % ZET_VIDEO_DITHER_TABLE_SIZE;
}

// ---- I420 to 32-bit RGB (slots 8, 11, 12, 14, 16) ----------------------------------

using ToRgbFactors = ZetVideoToRgbFactors;

// The chroma terms of 8 U and 8 V samples (16-bit lanes): red, green, blue
// offsets that every luma sample of the block adds. Products stay below 65536
// and are shifted as unsigned values, as the portable routine's are.
struct VideoConvertSse2ChromaTerms {
    __m128i red, green, blue;
    VideoConvertSse2ChromaTerms(__m128i u, __m128i v, const ToRgbFactors &k) {
        // The product uses all 16 bits, so a signed shift would misread large values of v. The
        // result after the subtraction is signed and may be negative, which Channel16 relies on.
        red = _mm_sub_epi16(_mm_srli_epi16(_mm_mullo_epi16(v, Set16(k.rv)), 7), Set16(k.ro));
        const __m128i g = _mm_add_epi16(_mm_mullo_epi16(u, Set16(k.gu)), _mm_mullo_epi16(v, Set16(k.gv)));
        // Green falls as U and V rise, so the weighted sum is subtracted from the offset. Both
        // products are added before the one shift; shifting them apart could differ by one from
        // the portable bytes.
        green = _mm_sub_epi16(Set16(k.go), _mm_srli_epi16(g, 6));
        blue = _mm_sub_epi16(_mm_srli_epi16(_mm_mullo_epi16(u, Set16(k.bu)), 6), Set16(k.bo));
    }
};

using Channel = ZetVideoChannel;
using PixelOrder = ZetVideoPixelOrder;

// 16 pixels of R, G, B bytes interleaved with 255 into 64 bytes.
template <const PixelOrder &Order>
inline void VideoConvertSse2StorePixels(uint8_t *dst, __m128i r, __m128i g, __m128i b, bool aligned) {
    // The constant fills whichever output place is not R, G or B, which makes the pixels opaque.
    const __m128i a = _mm_set1_epi8((char)0xFF);
    // Order is a template argument, so the choice of channels is fixed for each instantiation and
    // does not depend on the pixel data.
    auto pick = [&](Channel c) { return c == Channel::R ? r : (c == Channel::G ? g : (c == Channel::B ? b : a)); };
    const __m128i c0 = pick(Order.c[0]), c1 = pick(Order.c[1]), c2 = pick(Order.c[2]), c3 = pick(Order.c[3]);
    // Bytes are paired first and the pairs are paired next: c0 and c1 give c0[0] c1[0] c0[1]
    // c1[1], and joining 16-bit units with the c2/c3 pairs gives c0[0] c1[0] c2[0] c3[0], one
    // whole pixel. Each of the four output vectors holds 4 pixels in order.
    const __m128i lo01 = _mm_unpacklo_epi8(c0, c1), lo23 = _mm_unpacklo_epi8(c2, c3);
    const __m128i hi01 = _mm_unpackhi_epi8(c0, c1), hi23 = _mm_unpackhi_epi8(c2, c3);
    const __m128i out[4] = {_mm_unpacklo_epi16(lo01, lo23), _mm_unpackhi_epi16(lo01, lo23),
                            _mm_unpacklo_epi16(hi01, hi23), _mm_unpackhi_epi16(hi01, hi23)};
    for (int32_t i = 0; i < 4; ++i) {
        // One flag serves the whole frame, because dst and its pitch are multiples of 16 and each
        // call starts a multiple of 64 bytes into a row.
        if (aligned)
            Store<true>(dst + 16 * i, out[i]);
        else
            Store<false>(dst + 16 * i, out[i]);
    }
}

// Luma (16-bit lanes) plus the chroma terms, saturated to bytes.
inline __m128i Channel16(__m128i scaledLow, __m128i scaledHigh, __m128i termLow, __m128i termHigh) {
    // The pack reads its lanes as signed, so sums below 0 become 0 and sums above 255 become 255.
    // This is the only clamp of the colour result.
    return _mm_packus_epi16(_mm_add_epi16(scaledLow, termLow), _mm_add_epi16(scaledHigh, termHigh));
}
// 149 * 255 = 37995 needs the unsigned shift. The scaled luma can exceed a byte, for example 235
// gives 273, so it stays in 16 bits until the chroma term has been added.
inline __m128i VideoConvertSse2ScaleLuma(__m128i y16) { return _mm_srli_epi16(_mm_mullo_epi16(y16, Set16(149)), 7); }

// 16 pixels of each row of a row pair per step; with dither, the noise of
// the samples is added first (a luma noise run of 16 may pass the table's
// end, where its copy of the first 16 stands).
template <const PixelOrder &Order, bool Dithered>
void I420ToRgbStepsSse2(const uint8_t *y, int32_t pitchY, const uint8_t *u, int32_t pitchU, const uint8_t *v,
                        int32_t pitchV, uint8_t *dst, int32_t dstPitch, uint32_t width, uint32_t height,
                        const ZetVideoDitherCursors &dither, const ToRgbFactors &k, uint32_t done) {
    // Precondition: done is a multiple of 8 and at most width / 2. The loads of 8 chroma and 16
    // luma bytes then end inside the rows.
    const __m128i zero = _mm_setzero_si128();
    const bool aligned = Aligned16(dst) && Aligned16(dstPitch);
    // The undithered variant builds the terms from level 1 merely to have valid shift counts; it
    // does not read them.
    const NoiseTerms noise(Dithered ? dither.level : 1);
    // These are the noise positions one row uses up, not pixel counts. Luma is rounded up to 8 but
    // chroma is not: a width of 20 advances 24 and 10. The portable tail reads the same noise, so
    // the strides have to agree with it.
    const uint32_t lumaRow = (width + 7) & ~7u, chromaRow = width / 2;
    // The loop runs over whole row pairs, so an odd last row lies outside it.
    for (uint32_t p = 0; p < height / 2; ++p) {
        const uint8_t *rowY = y + (ptrdiff_t)(2 * p) * pitchY;
        const uint8_t *rowU = u + (ptrdiff_t)p * pitchU, *rowV = v + (ptrdiff_t)p * pitchV;
        uint8_t *rowDst = dst + (ptrdiff_t)(2 * p) * dstPitch;
        // The noise position is computed from row and column instead of being carried along. This
        // lets the vector steps and the portable tail work on different columns of one row without
        // disturbing each other's noise.
        const uint32_t lumaBase = dither.luma + 2 * p * lumaRow;
        for (uint32_t q = 0; q < done; q += 8) {
            __m128i cu = _mm_unpacklo_epi8(Load8(rowU + q), zero), cv = _mm_unpacklo_epi8(Load8(rowV + q), zero);
            if constexpr (Dithered) {
                // U and V have cursors of their own, so their noise runs start independently. The
                // noise goes in before the terms are computed, and both luma rows then share the
                // same dithered chroma.
                cu = AddNoise(cu, LoadNoise(NoiseAt(dither.u + p * chromaRow + q)), noise.chromaRounding,
                              noise.chromaShift);
                cv = AddNoise(cv, LoadNoise(NoiseAt(dither.v + p * chromaRow + q)), noise.chromaRounding,
                              noise.chromaShift);
            }
            const VideoConvertSse2ChromaTerms terms(cu, cv, k);
            // Unpacking a vector with itself doubles each lane: terms r0 r1 r2 become r0 r0 r1 r1
            // r2 r2. Each chroma sample thereby covers its two neighbouring luma columns, 8 in the
            // low vector and 8 in the high one.
            const __m128i rl = _mm_unpacklo_epi16(terms.red, terms.red), rh = _mm_unpackhi_epi16(terms.red, terms.red);
            const __m128i gl = _mm_unpacklo_epi16(terms.green, terms.green),
                          gh = _mm_unpackhi_epi16(terms.green, terms.green);
            const __m128i bl = _mm_unpacklo_epi16(terms.blue, terms.blue),
                          bh = _mm_unpackhi_epi16(terms.blue, terms.blue);
            // Both rows of the pair reuse the chroma terms computed above; only luma and its noise
            // differ between them.
            for (uint32_t r = 0; r < 2; ++r) {
                const __m128i luma = Load<false>(rowY + r * pitchY + 2 * q);
                __m128i low = _mm_unpacklo_epi8(luma, zero), high = _mm_unpackhi_epi8(luma, zero);
                if constexpr (Dithered) {
                    // The 16 luma samples need two loads of 8 noise values, the second at d + 8.
                    // Only d was wrapped into the table.
                    const int16_t *d = NoiseAt(lumaBase + r * lumaRow + 2 * q);
                    low = AddNoise(low, LoadNoise(d), noise.lumaRounding, noise.lumaShift);
                    high = AddNoise(high, LoadNoise(d + 8), noise.lumaRounding, noise.lumaShift);
                }
                const __m128i sl = VideoConvertSse2ScaleLuma(low), sh = VideoConvertSse2ScaleLuma(high);
                // q counts column pairs, so it stands for 2q pixels of 4 bytes: 8q bytes into the
                // row.
                VideoConvertSse2StorePixels<Order>(rowDst + (ptrdiff_t)r * dstPitch + 8 * q, Channel16(sl, sh, rl, rh),
                                   Channel16(sl, sh, gl, gh), Channel16(sl, sh, bl, bh), aligned);
            }
        }
    }
}

// Splits the frame by columns: the vector steps take the left part, the portable routine the
// right. Order and k drive the vectors while output selects the same format for the portable part,
// so the three must describe one format or the picture changes at the seam.
template <const PixelOrder &Order>
void I420ToRgbSse2(const uint8_t *y, int32_t pitchY, const uint8_t *u, int32_t pitchU, const uint8_t *v,
                   int32_t pitchV, uint8_t *dst, int32_t dstPitch, uint32_t width, uint32_t height,
                   int32_t ditherLevel, const ToRgbFactors &k, ZetVideoRgbOutput output) {
    // The cursors are drawn once per call and handed to both parts. A second draw for the tail
    // would give its columns noise that does not belong to the rest of the frame.
    const ZetVideoDitherCursors dither = ZetVideoDitherCursorsDraw(ditherLevel, 0x3fffu);
    // A width of 38 has 19 column pairs: 16 are done by vectors, which is 32 pixels, and the last
    // 3 pairs go to the portable routine.
    const uint32_t done = (width / 2) & ~7u; // column pairs converted by vector steps
    // The level is tested here, once, so that the inner loop of each variant carries no dither
    // test.
    if (done > 0 && dither.level == 0)
        I420ToRgbStepsSse2<Order, false>(y, pitchY, u, pitchU, v, pitchV, dst, dstPitch, width, height, dither, k,
                                         done);
    else if (done > 0)
        I420ToRgbStepsSse2<Order, true>(y, pitchY, u, pitchU, v, pitchV, dst, dstPitch, width, height, dither, k,
                                        done);
    if (done < width / 2)
        ZetVideoI420ToRgbFrom(y, pitchY, u, pitchU, v, pitchV, dst, dstPitch, width, height, &dither, output, done);
}

// ---- 24-bit RGB to I420 (slots 17, 18) ---------------------------------------------

// 8 pixels of 3 bytes as three 16-bit vectors of their first, second and third
// bytes. Reads exactly the 24 bytes of the pixels.
inline void SplitRgb24(const uint8_t *p, __m128i *first, __m128i *second, __m128i *third) {
    // 16 bytes plus 8 bytes make exactly the 24 of 8 pixels. Two full loads would read past the
    // end of a row that stops after this block.
    const __m128i head = Load<false>(p), tail = Load8(p + 16);
    // Pixels 0..3 in bytes 0..11 of `a`, pixels 4..7 in bytes 0..11 of `b`.
    const __m128i a = head;
    // Bytes 12..15 of the head move to 0..3, and source bytes 16..23 follow at 4..11, so pixel 4
    // starts at byte 0 just as pixel 0 does in a.
    const __m128i b = _mm_or_si128(_mm_srli_si128(head, 12), _mm_slli_si128(tail, 4));
    // Each mask keeps the three bytes of one pixel in its own 32-bit lane and clears the fourth
    // byte. This also drops the bytes 12..15 of a, which belong to pixels 4 and 5.
    const __m128i m0 = _mm_setr_epi32(0x00FFFFFF, 0, 0, 0), m1 = _mm_setr_epi32(0, 0x00FFFFFF, 0, 0);
    const __m128i m2 = _mm_setr_epi32(0, 0, 0x00FFFFFF, 0), m3 = _mm_setr_epi32(0, 0, 0, 0x00FFFFFF);
    // Pixel j moves from byte 3j to byte 4j: one 32-bit lane each.
    auto spread = [&](__m128i x) {
        // A shift by j bytes closes the gap between 3j and 4j. Pixel 2, for example, sits at bytes
        // 6..8 and moves by 2 to bytes 8..10, the start of lane 2.
        return _mm_or_si128(_mm_or_si128(_mm_and_si128(x, m0), _mm_and_si128(_mm_slli_si128(x, 1), m1)),
                            _mm_or_si128(_mm_and_si128(_mm_slli_si128(x, 2), m2),
                                         _mm_and_si128(_mm_slli_si128(x, 3), m3)));
    };
    const __m128i pa = spread(a), pb = spread(b);
    // Every lane is masked to 0..255 before packing, so the signed saturation of _mm_packs_epi32
    // cannot alter a value.
    const __m128i byte = _mm_set1_epi32(0xFF);
    *first = _mm_packs_epi32(_mm_and_si128(pa, byte), _mm_and_si128(pb, byte));
    *second = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(pa, 8), byte), _mm_and_si128(_mm_srli_epi32(pb, 8), byte));
    *third = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(pa, 16), byte), _mm_and_si128(_mm_srli_epi32(pb, 16), byte));
}

template <ZetVideoRgb24Layout Layout>
void Rgb24ToI420Sse2(uint8_t *dstY, int32_t pitchY, uint8_t *dstU, int32_t pitchU, uint8_t *dstV, int32_t pitchV,
                     const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height) {
    const ZetVideoSourceRows rows(src, srcPitch, height);
    // Rounds down to whole pixel pairs, then to blocks of 8: a width of 15 gives 14, then 8.
    // Unlike in the I420 to RGB path, done counts pixels here, hence the halving where chroma or
    // the portable routine is involved.
    const int32_t done = (2 * (width / 2)) & ~7; // pixels converted by vector steps
    for (int32_t p = 0; done > 0 && p < rows.rows / 2; ++p) {
        for (int32_t x = 0; x < done; x += 8) {
            // The two rows of a pair are added up here before the division. A sample lies in
            // 16..239, so a sum of two is at most 478 and fits its lane easily.
            __m128i chromaU = _mm_setzero_si128(), chromaV = _mm_setzero_si128();
            for (int32_t r = 0; r < 2; ++r) {
                __m128i c0, c1, c2;
                SplitRgb24(rows.Row(2 * p + r) + 3 * x, &c0, &c1, &c2);
                // The layout only decides which end of the pixel is red; green is the middle byte
                // in both.
                const __m128i red = Layout == ZetVideoRgb24Layout::Rgb ? c0 : c2, green = c1;
                const __m128i blue = Layout == ZetVideoRgb24Layout::Rgb ? c2 : c0;
                // 66 R + 129 G + 25 B stays below 65536: an unsigned shift.
                const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(red, Set16(66)),
                                                                _mm_mullo_epi16(green, Set16(129))),
                                                  _mm_mullo_epi16(blue, Set16(25)));
                // The weights add up to 220, so white gives 220 * 255 = 56100, >> 8 = 219, plus 16
                // = 235, and black gives 16. The pack below therefore never has to clamp.
                const __m128i luma = _mm_add_epi16(_mm_srli_epi16(sum, 8), Set16(16));
                Store8(dstY + (ptrdiff_t)(2 * p + r) * pitchY + x, _mm_packus_epi16(luma, luma));
                // u and v lie in -28560..28560 before the shift: exact in 16 bits.
                const __m128i pu = _mm_srai_epi16(
                    _mm_sub_epi16(_mm_sub_epi16(_mm_mullo_epi16(blue, Set16(112)), _mm_mullo_epi16(green, Set16(74))),
                                  _mm_mullo_epi16(red, Set16(38))),
                    8);
                // In both chroma formulas the negative weights cancel the 112, here 94 + 18 = 112.
                // A grey pixel thus gives 0 and ends up at exactly 128. The arithmetic shift
                // rounds down: -28560 >> 8 is -112, not -111.
                const __m128i pv = _mm_srai_epi16(
                    _mm_sub_epi16(_mm_sub_epi16(_mm_mullo_epi16(red, Set16(112)), _mm_mullo_epi16(green, Set16(94))),
                                  _mm_mullo_epi16(blue, Set16(18))),
                    8);
                // Each sample is shifted and offset before the averaging. Averaging the RGB values
                // first would take less work but give different low bits from the portable
                // routine.
                chromaU = _mm_add_epi16(chromaU, _mm_add_epi16(pu, Set16(128)));
                chromaV = _mm_add_epi16(chromaV, _mm_add_epi16(pv, Set16(128)));
            }
            // Sum the two columns of each block, add 2 and shift: the rounded mean.
            auto mean = [](__m128i columnSums) {
                // Multiplying by 1 and adding neighbours turns 8 column sums into 4 block sums of
                // four samples each, widened to 32 bits.
                const __m128i blocks = _mm_madd_epi16(columnSums, Set16(1));
                // Samples 100, 100, 101 and 101 sum to 402; (402 + 2) >> 2 = 101, so a half rounds
                // up.
                const __m128i m = _mm_srai_epi32(_mm_add_epi32(blocks, _mm_set1_epi32(2)), 2);
                const __m128i words = _mm_packs_epi32(m, m);
                return _mm_packus_epi16(words, words);
            };
            // 8 pixels yield 4 chroma samples. Just 4 bytes are written, so the last block does
            // not run over the end of a tightly sized plane.
            Store4(dstU + (ptrdiff_t)p * pitchU + x / 2, mean(chromaU));
            Store4(dstV + (ptrdiff_t)p * pitchV + x / 2, mean(chromaV));
        }
    }
    // The start is given in column pairs, so done is halved. There is no test before this call: a
    // width of 16 passes 8, equal to width / 2, and the portable routine has to accept that start.
    ZetVideoRgb24ToI420From(dstY, pitchY, dstU, pitchU, dstV, pitchV, src, srcPitch, width, height, Layout, done / 2);
}

// ---- packed 4:2:2 to I420 (slots 19, 21) ---------------------------------------------

// 32 pixels of two rows: luma of each row, pair-averaged chroma into U and V.
template <ZetVideoPackedLayout Layout, bool Aligned>
inline void SplitPacked32(const uint8_t *upper, const uint8_t *lower, __m128i lumaUpper[2], __m128i lumaLower[2],
                          __m128i *u, __m128i *v) {
    // The chroma averages stay interleaved as U V U V until both halves of the 32 pixels are
    // there; the last step then separates them into 16 U and 16 V.
    __m128i chroma[4];
    for (int32_t i = 0; i < 2; ++i) {
        const __m128i a0 = Load<Aligned>(upper + 32 * i), a1 = Load<Aligned>(upper + 32 * i + 16);
        const __m128i b0 = Load<Aligned>(lower + 32 * i), b1 = Load<Aligned>(lower + 32 * i + 16);
        if constexpr (Layout == ZetVideoPackedLayout::Yuyv) {
            lumaUpper[i] = EvenBytes(a0, a1), lumaLower[i] = EvenBytes(b0, b1);
            // _mm_avg_epu8 rounds up, (a + b + 1) >> 1, so 100 and 101 give 101. Only the rows are
            // averaged, since packed 4:2:2 already has one chroma pair for two columns.
            chroma[i] = _mm_avg_epu8(OddBytes(a0, a1), OddBytes(b0, b1));
        } else {
            lumaUpper[i] = OddBytes(a0, a1), lumaLower[i] = OddBytes(b0, b1);
            chroma[i] = _mm_avg_epu8(EvenBytes(a0, a1), EvenBytes(b0, b1));
        }
    }
    *u = EvenBytes(chroma[0], chroma[1]);
    *v = OddBytes(chroma[0], chroma[1]);
}

template <ZetVideoPackedLayout Layout, bool Aligned>
void PackedToI420Steps(uint8_t *dstY, ptrdiff_t pitchY, uint8_t *dstU, ptrdiff_t pitchU, uint8_t *dstV,
                       ptrdiff_t pitchV, const ZetVideoSourceRows &rows, int32_t steps) {
    // With 5 rows there are 3 pairs. The last one reads row 4 twice, and averaging a value with
    // itself leaves it unchanged.
    const int32_t pairs = (rows.rows + 1) / 2; // an odd last row pairs with itself
    for (int32_t p = 0; p < pairs; ++p) {
        const uint8_t *upper = rows.Row(2 * p), *lower = rows.Row(2 * p + 1 < rows.rows ? 2 * p + 1 : 2 * p);
        // y1 is written for an odd last row too, as a copy of that row. The luma plane must
        // therefore have room for an even number of rows.
        uint8_t *y0 = dstY + (2 * p) * pitchY, *y1 = y0 + pitchY;
        // A step advances 64 source bytes, 32 luma bytes and 16 bytes in each chroma plane. All
        // are multiples of 16, so alignment at the start of a row holds along the whole row.
        for (int32_t s = 0; s < steps; ++s) {
            __m128i lu[2], ll[2], u, v;
            SplitPacked32<Layout, Aligned>(upper + 64 * s, lower + 64 * s, lu, ll, &u, &v);
            Store<Aligned>(y0 + 32 * s, lu[0]), Store<Aligned>(y0 + 32 * s + 16, lu[1]);
            Store<Aligned>(y1 + 32 * s, ll[0]), Store<Aligned>(y1 + 32 * s + 16, ll[1]);
            Store<Aligned>(dstU + p * pitchU + 16 * s, u);
            Store<Aligned>(dstV + p * pitchV + 16 * s, v);
        }
    }
}

template <ZetVideoPackedLayout Layout>
void PackedToI420Sse2(uint8_t *dstY, int32_t pitchY, uint8_t *dstU, int32_t pitchU, uint8_t *dstV, int32_t pitchV,
                      const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height) {
    const ZetVideoSourceRows rows(src, srcPitch, height);
    // A width of 70 has 35 column pairs, which gives 2 steps of 16; the remaining 3 pairs are left
    // to the portable routine.
    const int32_t steps = (width / 2) / 16;
    if (steps > 0) {
        // One flag covers loads and stores alike, so a single unaligned plane or pitch sends the
        // whole frame to the unaligned variant. The pitches count as much as the bases, because
        // each row start must be aligned.
        const bool aligned = Aligned16(dstY) && Aligned16(dstU) && Aligned16(dstV) && Aligned16(rows.start) &&
                             Aligned16(pitchY) && Aligned16(pitchU) && Aligned16(pitchV) && Aligned16(srcPitch);
        if (aligned)
            PackedToI420Steps<Layout, true>(dstY, pitchY, dstU, pitchU, dstV, pitchV, rows, steps);
        else
            PackedToI420Steps<Layout, false>(dstY, pitchY, dstU, pitchU, dstV, pitchV, rows, steps);
    }
    if (16 * steps < width / 2)
        ZetVideoPackedToI420From(dstY, pitchY, dstU, pitchU, dstV, pitchV, src, srcPitch, width, height, Layout,
                                 16 * steps);
}

// ---- I420 to packed 4:2:2 (slots 20, 22) ---------------------------------------------

// 16 luma samples (bytes) and 8 U, 8 V (bytes in the low halves) into 32 bytes.
template <ZetVideoPackedLayout Layout> inline void StorePacked(uint8_t *dst, __m128i luma, __m128i u, __m128i v) {
    // Only the low 8 bytes of u and v are used. They become U0 V0 U1 V1, and interleaving with
    // luma gives Y0 U0 Y1 V0 for Yuyv or U0 Y0 V0 Y1 for Uyvy.
    const __m128i uv = _mm_unpacklo_epi8(u, v);
    if constexpr (Layout == ZetVideoPackedLayout::Yuyv) {
        Store<false>(dst, _mm_unpacklo_epi8(luma, uv));
        Store<false>(dst + 16, _mm_unpackhi_epi8(luma, uv));
    } else {
        Store<false>(dst, _mm_unpacklo_epi8(uv, luma));
        Store<false>(dst + 16, _mm_unpackhi_epi8(uv, luma));
    }
}

template <ZetVideoPackedLayout Layout>
void I420ToPackedSse2(const uint8_t *y, int32_t pitchY, const uint8_t *u, int32_t pitchU, const uint8_t *v,
                      int32_t pitchV, uint8_t *dst, int32_t dstPitch, uint32_t width, uint32_t height,
                      int32_t ditherLevel) {
    const ZetVideoDitherCursors dither = ZetVideoDitherCursorsDraw(ditherLevel, 0x3ff8u);
    const uint32_t done = (width / 2) & ~7u;
    // Here the chroma stride is rounded up to 8 as well: a width of 20 uses 24 luma and 16 chroma
    // positions, against 10 chroma positions in the RGB path. The two paths must not share this
    // calculation.
    const uint32_t lumaRow = (width + 7) & ~7u, chromaRow = (width / 2 + 7) & ~7u;
    // Level 0 is replaced by 3 so that the constructor stays within its levels 1..3; the terms are
    // not used in that case, as both calls of noisy are guarded.
    const NoiseTerms noise(dither.level == 0 ? 3 : dither.level);
    const __m128i zero = _mm_setzero_si128();
    // Widens bytes to 16 bits, adds noise and packs them again. Luma uses all 16 bytes and two
    // noise runs, while chroma has only 8 bytes in the low half and must take only 8 noise values.
    auto noisy = [&](__m128i bytes, uint32_t position, bool luma) {
        const int16_t *d = NoiseAt(position);
        const __m128i low = AddNoise(_mm_unpacklo_epi8(bytes, zero), LoadNoise(d),
                                     luma ? noise.lumaRounding : noise.chromaRounding,
                                     luma ? noise.lumaShift : noise.chromaShift);
        // The upper half repeats the lower one. StorePacked reads just the low 8 bytes, so the
        // copy has no effect.
        if (!luma)
            return _mm_packus_epi16(low, low);
        const __m128i high =
            AddNoise(_mm_unpackhi_epi8(bytes, zero), LoadNoise(d + 8), noise.lumaRounding, noise.lumaShift);
        return _mm_packus_epi16(low, high);
    };
    for (uint32_t p = 0; done > 0 && p < height / 2; ++p) {
        const uint8_t *rowY = y + (ptrdiff_t)(2 * p) * pitchY;
        const uint8_t *rowU = u + (ptrdiff_t)p * pitchU, *rowV = v + (ptrdiff_t)p * pitchV;
        uint8_t *rowDst = dst + (ptrdiff_t)(2 * p) * dstPitch;
        const uint32_t lumaBase = dither.luma + 2 * p * lumaRow;
        for (uint32_t q = 0; q < done; q += 8) {
            // Chroma is loaded and dithered once per row pair and then written into both output
            // rows, which is how the 4:2:0 planes are stretched to 4:2:2.
            __m128i cu = Load8(rowU + q), cv = Load8(rowV + q);
            if (dither.level != 0) {
                cu = noisy(cu, dither.u + p * chromaRow + q, false);
                cv = noisy(cv, dither.v + p * chromaRow + q, false);
            }
            for (uint32_t r = 0; r < 2; ++r) {
                __m128i luma = Load<false>(rowY + r * pitchY + 2 * q);
                if (dither.level != 0)
                    luma = noisy(luma, lumaBase + r * lumaRow + 2 * q, true);
                // q column pairs are 2q pixels of 2 bytes, so the offset is 4q; one call fills 32
                // bytes.
                StorePacked<Layout>(rowDst + (ptrdiff_t)r * dstPitch + 4 * q, luma, cu, cv);
            }
        }
    }
    if (done < width / 2)
        ZetVideoI420ToPackedFrom(y, pitchY, u, pitchU, v, pitchV, dst, dstPitch, width, height, &dither, Layout, done);
}

// ---- signed 4:2:2 to I420 (slot 23) --------------------------------------------------

void YuyvSignedToI420Sse2(uint8_t *dstY, int32_t pitchY, uint8_t *dstU, int32_t pitchU, uint8_t *dstV,
                          int32_t pitchV, const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height) {
    const ZetVideoSourceRows rows(src, srcPitch, height);
    // Each step loads 16 source bytes, exactly 8 pixels. A width of 21 gives 16 here and leaves
    // column pairs 8 and 9 to the portable routine.
    const int32_t done = width & ~7; // pixels by vector steps
    const int32_t pairs = (rows.rows + 1) / 2;
    // The odd last row pairs with itself: (2 ch + 257) >> 1 is ch + 128.
    for (int32_t p = 0; done > 0 && p < pairs; ++p) {
        const uint8_t *row[2] = {rows.Row(2 * p), rows.Row(2 * p + 1 < rows.rows ? 2 * p + 1 : 2 * p)};
        for (int32_t x = 0; x < done; x += 8) {
            // 257 is twice the offset 128 plus 1 for rounding, added up front so that one shift at
            // the end does it all. Chroma bytes 10 and 20 scale to 8 and 17, and (8 + 17 + 257) >>
            // 1 = 141.
            __m128i chroma = Set16(257);
            for (int32_t r = 0; r < 2; ++r) {
                const __m128i bytes = Load<false>(row[r] + 2 * x);
                // The low byte of each lane is luma. It is scaled from 0..255 to 16..235: 255 *
                // 220 = 56100, >> 8 = 219, plus 16 = 235. The product passes 32767, hence the
                // logical shift.
                const __m128i luma = _mm_add_epi16(
                    _mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(bytes, Set16(0x00FF)), Set16(220)), 8), Set16(16));
                Store8(dstY + (ptrdiff_t)(2 * p + r) * pitchY + x, _mm_packus_epi16(luma, luma));
                // The chroma byte sits in the high half of each lane: an
                // arithmetic shift reads it as signed.
                const __m128i signedChroma = _mm_srai_epi16(bytes, 8);
                // The largest product is 128 * 113 = 14464, so it fits a signed lane. Each row is
                // scaled and shifted down to -113..112 before the rows are added; combining them
                // first would change the rounding.
                chroma = _mm_add_epi16(chroma, _mm_srai_epi16(_mm_mullo_epi16(signedChroma, Set16(113)), 7));
            }
            const __m128i both = _mm_srai_epi16(chroma, 1); // U0 V0 U1 V1 ... in 16-bit lanes
            // The lanes lie in 15..240 here, so the pack does not clamp. It leaves U0 V0 U1 V1 as
            // bytes.
            const __m128i packed = _mm_packus_epi16(both, both);
            // Seen as 16-bit lanes, each U is now the low byte and each V the high one, so a mask
            // and a shift separate them.
            const __m128i uBytes = _mm_and_si128(packed, Set16(0x00FF)), vBytes = _mm_srli_epi16(packed, 8);
            Store4(dstU + (ptrdiff_t)p * pitchU + x / 2, _mm_packus_epi16(uBytes, uBytes));
            Store4(dstV + (ptrdiff_t)p * pitchV + x / 2, _mm_packus_epi16(vBytes, vBytes));
        }
    }
    // Compares column pairs, not pixels: for a width of 9, done / 2 and width / 2 are both 4 and
    // the call is skipped.
    if (done / 2 < width / 2)
        ZetVideoYuyvSignedToI420From(dstY, pitchY, dstU, pitchU, dstV, pitchV, src, srcPitch, width, height, done / 2);
}

// ---- M420 to I420 (slot 24) ------------------------------------------------------------

template <bool AlignedLoads, bool AlignedStores>
void M420Steps(uint8_t *dstY, ptrdiff_t pitchY, uint8_t *dstU, ptrdiff_t pitchU, uint8_t *dstV, ptrdiff_t pitchV,
               const uint8_t *src, ptrdiff_t srcPitch, int32_t width, int32_t pairs, int32_t chromaPairs) {
    // Luma is a plain copy in blocks of 32; the last 0 to 31 bytes of a row go through memcpy, so
    // no vector passes the end of the row.
    const int32_t blocks = width & ~31;
    for (int32_t p = 0; p < pairs; ++p) {
        // srcPitch is the distance between groups, not between rows. A group holds two luma rows
        // of width bytes back to back, followed by one row of interleaved U and V for both.
        const uint8_t *group = src + p * srcPitch;
        for (int32_t r = 0; r < 2; ++r) {
            const uint8_t *from = group + (ptrdiff_t)r * width;
            uint8_t *to = dstY + (2 * p + r) * pitchY;
            for (int32_t x = 0; x < blocks; x += 32) {
                Store<AlignedStores>(to + x, Load<AlignedLoads>(from + x));
                Store<AlignedStores>(to + x + 16, Load<AlignedLoads>(from + x + 16));
            }
            std::memcpy(to + blocks, from + blocks, (size_t)(width - blocks));
        }
        const uint8_t *chroma = group + 2 * (ptrdiff_t)width;
        // chromaPairs is already a multiple of 16, so this loop leaves no remainder of its own;
        // the caller finishes the columns beyond it.
        for (int32_t i = 0; i < chromaPairs; i += 16) {
            const __m128i a = Load<AlignedLoads>(chroma + 2 * i), b = Load<AlignedLoads>(chroma + 2 * i + 16);
            Store<AlignedStores>(dstU + p * pitchU + i, EvenBytes(a, b));
            Store<AlignedStores>(dstV + p * pitchV + i, OddBytes(a, b));
        }
    }
}

// Bottom-up M420 has no defined layout: nothing is converted, as portably.
void M420ToI420Sse2(uint8_t *dstY, int32_t pitchY, uint8_t *dstU, int32_t pitchU, uint8_t *dstV, int32_t pitchV,
                    const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height) {
    const int32_t chromaPairs = (width / 2) & ~15;
    // Below 32 pixels there is no full chroma vector, so the portable routine does the whole
    // frame. It also receives the empty and negative sizes, which keeps the behaviour for those in
    // one place.
    if (height < 0 || width <= 0 || height == 0 || chromaPairs == 0) {
        ZetVideoM420ToI420(dstY, pitchY, dstU, pitchU, dstV, pitchV, src, srcPitch, width, height);
        return;
    }
    // Only whole groups of two rows are converted; an odd last row has none.
    const int32_t pairs = height / 2;
    // The width has to be a multiple of 16 too, because the second luma row and the chroma row
    // start width and 2 * width bytes into the group.
    const bool loads = Aligned16(src) && Aligned16(srcPitch) && Aligned16(width);
    const bool stores = Aligned16(dstY) && Aligned16(dstU) && Aligned16(dstV) && Aligned16(pitchY) &&
                        Aligned16(pitchU) && Aligned16(pitchV);
    using Steps = void (*)(uint8_t *, ptrdiff_t, uint8_t *, ptrdiff_t, uint8_t *, ptrdiff_t, const uint8_t *,
                           ptrdiff_t, int32_t, int32_t, int32_t);
    // The first index is the loads flag, the second the stores flag. Source and destination
    // alignment are independent here, so an aligned source still helps when the planes are
    // unaligned.
    static constexpr Steps kVariants[2][2] = {{M420Steps<false, false>, M420Steps<false, true>},
                                              {M420Steps<true, false>, M420Steps<true, true>}};
    kVariants[loads][stores](dstY, pitchY, dstU, pitchU, dstV, pitchV, src, srcPitch, width, pairs, chromaPairs);
    // The first condition does not change inside the loop: it skips the loop when the vectors
    // covered all of the chroma. For a width of 70, pairs 32..34 remain, starting 64 bytes into
    // the chroma row.
    for (int32_t p = 0; chromaPairs < width / 2 && p < pairs; ++p) {
        const uint8_t *chroma = src + (ptrdiff_t)p * srcPitch + 2 * (ptrdiff_t)width;
        // Each call handles a single row, so there is no next row to step to and the pitches are
        // passed as 0.
        ZetVideoDeinterleaveUv(chroma + 2 * chromaPairs, 0, dstU + (ptrdiff_t)p * pitchU + chromaPairs, 0,
                               dstV + (ptrdiff_t)p * pitchV + chromaPairs, 0, width / 2 - chromaPairs, 1);
    }
}

// ---- flip (slot 25) -------------------------------------------------------------------

void ExchangeRows(uint8_t *plane, ptrdiff_t pitch, int32_t width, int32_t rows) {
    const int32_t blocks = width & ~15;
    // Going only half way is essential, since a full pass would swap every row back. With 5 rows,
    // 0 and 4 are exchanged, then 1 and 3, and the middle row stays where it is.
    for (int32_t i = 0; i < rows / 2; ++i) {
        uint8_t *top = plane + i * pitch, *bottom = plane + (rows - 1 - i) * pitch;
        for (int32_t x = 0; x < blocks; x += 16) {
            // Both vectors are loaded before either is stored, so neither row is overwritten
            // before it has been read.
            const __m128i a = Load<false>(top + x), b = Load<false>(bottom + x);
            Store<false>(top + x, b);
            Store<false>(bottom + x, a);
        }
        for (int32_t x = blocks; x < width; ++x) {
            const uint8_t t = top[x];
            top[x] = bottom[x];
            bottom[x] = t;
        }
    }
}

void FlipI420Sse2(uint8_t *y, int32_t pitchY, uint8_t *u, int32_t pitchU, uint8_t *v, int32_t pitchV, int32_t width,
                  int32_t height) {
    // Only the order of the rows changes, not the samples, so the three planes are independent.
    // The chroma planes are passed with half the width and half the rows, rounded down.
    ExchangeRows(y, pitchY, width, height);
    ExchangeRows(u, pitchU, width / 2, height / 2);
    ExchangeRows(v, pitchV, width / 2, height / 2);
}

// ---- rotating packed 4:2:2 to I420 (slots 26, 27) ----------------------------------------

// The 16 bytes of a vector in reverse order.
inline __m128i Reverse16(__m128i x) {
    // SSE2 has no general byte shuffle, so the order is reversed in three stages: the four 32-bit
    // lanes, the two words within each lane, and finally the two bytes within each word.
    x = _mm_shuffle_epi32(x, _MM_SHUFFLE(0, 1, 2, 3));
    x = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
}

// 180 degrees: the pair's samples written from the right end of the mirrored rows.
template <ZetVideoPackedLayout Layout, bool Aligned>
void Rotate180Steps(uint8_t *dstY, ptrdiff_t pitchY, uint8_t *dstU, ptrdiff_t pitchU, uint8_t *dstV,
                    ptrdiff_t pitchV, const ZetVideoSourceRows &rows, int32_t width, int32_t pairs, int32_t steps) {
    // The picture is mirrored within a height rounded up to even, the size the destination has for
    // an odd source. 5 rows are turned within 6, and source row 0 lands in row 5.
    const int32_t evenRows = rows.rows + rows.rows % 2, halfWidth = width / 2;
    for (int32_t p = 0; p < pairs; ++p) {
        const uint8_t *upper = rows.Row(2 * p), *lower = rows.Row(2 * p + 1);
        // The upper source row goes to the lower destination row and the lower one just above it,
        // so the pair is reversed as well as its position. The chroma row is counted from the end
        // in the same way.
        uint8_t *y0 = dstY + (evenRows - 1 - 2 * p) * pitchY, *y1 = y0 - pitchY;
        uint8_t *rowU = dstU + (evenRows / 2 - 1 - p) * pitchU, *rowV = dstV + (evenRows / 2 - 1 - p) * pitchV;
        for (int32_t s = 0; s < steps; ++s) {
            __m128i lu[2], ll[2], u, v;
            SplitPacked32<Layout, Aligned>(upper + 64 * s, lower + 64 * s, lu, ll, &u, &v);
            // For a width of 70 the first step writes columns 38..69 and the second 6..37, which
            // leaves columns 0..5 to the portable walk. Such starts are rarely multiples of 16, so
            // the stores are unaligned even when Aligned is true; the flag covers the source
            // loads.
            const int32_t x = width - 1 - 32 * s - 31; // leftmost destination column of the 32
            // lu[1] holds the right half of the 32 source pixels and so belongs on the left.
            // Reversing the bytes without swapping the halves would mirror each group of 16 in the
            // wrong place.
            Store<false>(y0 + x, Reverse16(lu[1])), Store<false>(y0 + x + 16, Reverse16(lu[0]));
            Store<false>(y1 + x, Reverse16(ll[1])), Store<false>(y1 + x + 16, Reverse16(ll[0]));
            // With 35 chroma columns the first step starts at 19 and the second at 3, leaving
            // columns 0..2 in line with the luma columns that remain.
            const int32_t c = halfWidth - 1 - 16 * s - 15;
            Store<false>(rowU + c, Reverse16(u));
            Store<false>(rowV + c, Reverse16(v));
        }
    }
}

// Transposes 8 rows of 8 bytes (low halves) in place: row i of the result
// holds byte i of each input row, in input-row order.
inline void Transpose8x8(__m128i r[8]) {
    // Each round doubles the number of rows gathered per column: bytes of 2 rows, then of 4, then
    // of all 8. After the last round c0 holds columns 0 and 1, c1 columns 2 and 3, and so on.
    const __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]), a1 = _mm_unpacklo_epi8(r[2], r[3]);
    const __m128i a2 = _mm_unpacklo_epi8(r[4], r[5]), a3 = _mm_unpacklo_epi8(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
    const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
    const __m128i c0 = _mm_unpacklo_epi32(b0, b2), c1 = _mm_unpackhi_epi32(b0, b2);
    const __m128i c2 = _mm_unpacklo_epi32(b1, b3), c3 = _mm_unpackhi_epi32(b1, b3);
    // The odd results are the upper halves moved down. The even ones keep the next column in their
    // upper half, so callers may use only the low 8 bytes.
    r[0] = c0, r[1] = _mm_srli_si128(c0, 8), r[2] = c1, r[3] = _mm_srli_si128(c1, 8);
    r[4] = c2, r[5] = _mm_srli_si128(c2, 8), r[6] = c3, r[7] = _mm_srli_si128(c3, 8);
}
// The same for 4 rows of 4 bytes (low 32 bits).
inline void Transpose4x4(__m128i r[4]) {
    // Bytes 4 and up of the inputs do not reach the result, so a row may carry other samples
    // there, as the U rows of RotateQuarterSteps do with V. In the results just the low 4 bytes
    // count.
    const __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]), a1 = _mm_unpacklo_epi8(r[2], r[3]);
    const __m128i b = _mm_unpacklo_epi16(a0, a1);
    r[0] = b, r[1] = _mm_srli_si128(b, 4), r[2] = _mm_srli_si128(b, 8), r[3] = _mm_srli_si128(b, 12);
}

// 90 and 270 degrees: blocks of 8 source rows by 8 source columns.
template <ZetVideoPackedLayout Layout>
void RotateQuarterSteps(uint8_t *dstY, ptrdiff_t pitchY, uint8_t *dstU, ptrdiff_t pitchU, uint8_t *dstV,
                        ptrdiff_t pitchV, const ZetVideoSourceRows &rows, int32_t width, int32_t blockPairs, int32_t blockColumns,
                        bool clockwise) {
    // After a quarter turn the source rows become destination columns, so the destination is
    // evenRows wide and its chroma planes halfRows wide. blockPairs and blockColumns must be
    // multiples of 4, since each block takes 8 rows and 8 columns.
    const int32_t evenRows = rows.rows + rows.rows % 2, halfRows = evenRows / 2, halfWidth = width / 2;
    for (int32_t p = 0; p < blockPairs; p += 4) {
        for (int32_t q = 0; q < blockColumns; q += 4) {
            __m128i luma[8], chroma[4]; // chroma: U in bytes 0..3, V in bytes 4..7 of each pair row
            for (int32_t i = 0; i < 4; ++i) {
                // 4 bytes per column pair: the 16 bytes loaded are the 8 pixels of this block, so
                // no row is read beyond the block's last column.
                const __m128i a = Load<false>(rows.Row(2 * (p + i)) + 4 * q);
                const __m128i b = Load<false>(rows.Row(2 * (p + i) + 1) + 4 * q);
                // The same vector is passed twice because one load has all 8 pixels. The samples
                // wanted are in the low half and the upper half merely repeats them.
                const __m128i la = Layout == ZetVideoPackedLayout::Yuyv ? EvenBytes(a, a) : OddBytes(a, a);
                const __m128i lb = Layout == ZetVideoPackedLayout::Yuyv ? EvenBytes(b, b) : OddBytes(b, b);
                const __m128i ca = Layout == ZetVideoPackedLayout::Yuyv ? OddBytes(a, a) : EvenBytes(a, a);
                const __m128i cb = Layout == ZetVideoPackedLayout::Yuyv ? OddBytes(b, b) : EvenBytes(b, b);
                const __m128i mean = _mm_avg_epu8(ca, cb); // U V U V U V U V
                // The upper half of mean repeats the lower, so both selections begin with 4 useful
                // bytes. Joining their first 32 bits packs U0..U3 and V0..V3 into one register.
                chroma[i] = _mm_unpacklo_epi32(EvenBytes(mean, mean), OddBytes(mean, mean));
                // Clockwise, each destination row lists the source rows bottom-up.
                luma[clockwise ? 7 - 2 * i : 2 * i] = la;
                // For i = 1, rows 2 and 3 of the block go to slots 5 and 4 clockwise, otherwise to
                // 2 and 3. Choosing the slot before transposing reverses the order without another
                // shuffle.
                luma[clockwise ? 6 - 2 * i : 2 * i + 1] = lb;
            }
            // From here on luma[x] is source column 2q + x with its 8 rows side by side, which is
            // a run of 8 bytes in a destination row.
            Transpose8x8(luma);
            __m128i chromaU[4], chromaV[4];
            for (int32_t i = 0; i < 4; ++i) {
                // Chroma follows the same order as luma, reversed for clockwise, so that colours
                // stay with their pixels.
                chromaU[clockwise ? 3 - i : i] = chroma[i];
                chromaV[clockwise ? 3 - i : i] = _mm_srli_si128(chroma[i], 4);
            }
            Transpose4x4(chromaU);
            Transpose4x4(chromaV);
            for (int32_t x = 0; x < 8; ++x) {
                // Source column 2q + x lands in row 2q + x (90) or width - 1 - (2q + x) (270).
                const int32_t column = 2 * q + x;
                // Source row 0 must end in the last column for a clockwise turn. With 16 rows,
                // block p = 0 fills columns 8..15 and p = 4 columns 0..7; with 9 rows, evenRows is
                // 10 and the first block fills columns 2..9.
                uint8_t *to = clockwise ? dstY + column * pitchY + (evenRows - 2 * p - 8)
                                        : dstY + (width - 1 - column) * pitchY + 2 * p;
                Store8(to, luma[x]);
            }
            for (int32_t i = 0; i < 4; ++i) {
                const int32_t column = q + i;
                // The chroma position is the luma one in halved units: 4 columns per block,
                // counted back from halfRows when clockwise, with the destination rows counted
                // back from halfWidth when not.
                const ptrdiff_t rowU = clockwise ? column * pitchU + (halfRows - p - 4)
                                                 : (halfWidth - 1 - column) * pitchU + p;
                const ptrdiff_t rowV = clockwise ? column * pitchV + (halfRows - p - 4)
                                                 : (halfWidth - 1 - column) * pitchV + p;
                Store4(dstU + rowU, chromaU[i]);
                Store4(dstV + rowV, chromaV[i]);
            }
        }
    }
}

template <ZetVideoPackedLayout Layout>
void PackedToI420RotatedSse2(uint8_t *dstY, int32_t pitchY, uint8_t *dstU, int32_t pitchU, uint8_t *dstV,
                             int32_t pitchV, const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height,
                             int32_t angle) {
    // Any other angle returns before a plane is touched, so the destination keeps its old
    // contents.
    if (angle != 0 && angle != 90 && angle != 180 && angle != 270)
        return;
    const ZetVideoSourceRows rows(src, srcPitch, height);
    // rows already resolves a bottom-up source, so its start, pitch and row count are passed on.
    // Passing src and the original height as well would mix two descriptions of the same picture.
    if (angle == 0) {
        // Straight to the plain conversion, the bottom-up source already turned.
        (Layout == ZetVideoPackedLayout::Yuyv ? PackedToI420Sse2<ZetVideoPackedLayout::Yuyv>
                                              : PackedToI420Sse2<ZetVideoPackedLayout::Uyvy>)(
            dstY, pitchY, dstU, pitchU, dstV, pitchV, rows.start, (int32_t)rows.pitch, width, rows.rows);
        return;
    }
    // Unlike in the plain conversion, an odd last row is not paired with itself here; it is left
    // to the portable region below.
    const int32_t pairs = rows.rows / 2;
    int32_t vectorPairs = 0, vectorColumns = 0;
    if (angle == 180) {
        const int32_t steps = (width / 2) / 16;
        // Without a full step no pair counts as converted, so the portable walk gets the whole
        // picture.
        vectorPairs = steps > 0 ? pairs : 0;
        vectorColumns = 16 * steps;
        // Only the source is tested, because the mirrored stores do not depend on alignment.
        if (Aligned16(rows.start) && Aligned16(srcPitch))
            Rotate180Steps<Layout, true>(dstY, pitchY, dstU, pitchU, dstV, pitchV, rows, width, vectorPairs, steps);
        else
            Rotate180Steps<Layout, false>(dstY, pitchY, dstU, pitchU, dstV, pitchV, rows, width, vectorPairs, steps);
    } else {
        // Blocks need 4 row pairs and 4 column pairs. 21 rows give 10 pairs, of which 8 are used;
        // a width of 70 gives 35 column pairs, of which 32 are used.
        vectorPairs = pairs & ~3;
        vectorColumns = (width / 2) & ~3;
        if (vectorColumns == 0)
            vectorPairs = 0;
        RotateQuarterSteps<Layout>(dstY, pitchY, dstU, pitchU, dstV, pitchV, rows, width, vectorPairs,
                                   vectorColumns, angle == 90);
    }
    // Keeps the two numbers consistent: with no converted pairs there are no converted columns to
    // skip either.
    if (vectorPairs == 0)
        vectorColumns = 0;
    // What remains has the shape of an L: first the columns right of the vector area in the
    // converted pairs, then all columns of the pairs after it up to the end, written as -1. With
    // 21 rows, a width of 70 and a quarter turn, that is pairs 0..7 from column pair 32, then
    // everything from pair 8 on.
    const ZetVideoPairRegion rest[2] = {{0, vectorPairs, vectorColumns}, {vectorPairs, -1, 0}};
    // The portable routine gets the original src, pitch, height and angle and works out positions
    // itself; only the region tells it what is left. An empty first region, such as 0 to 0, is
    // passed as well.
    for (const ZetVideoPairRegion &region : rest)
        ZetVideoPackedToI420RotatedRegion(dstY, pitchY, dstU, pitchU, dstV, pitchV, src, srcPitch, width, height,
                                          angle, Layout, &region);
}

} // namespace

// In this and the next four functions the byte order, the factors and the output value must name
// the same format: the first two steer the vectors, the last one the portable tail.
void ZetVideoI420ToRgbaSse2(const uint8_t *y, int32_t py, const uint8_t *u, int32_t pu, const uint8_t *v, int32_t pv,
                            uint8_t *d, int32_t pd, uint32_t w, uint32_t h, int32_t dither) {
    I420ToRgbSse2<gZetVideoOrderRgba>(y, py, u, pu, v, pv, d, pd, w, h, dither, gZetVideoToRgbBt601,
                                      ZetVideoRgbOutput::Rgba);
}
void ZetVideoI420ToBgraSse2(const uint8_t *y, int32_t py, const uint8_t *u, int32_t pu, const uint8_t *v, int32_t pv,
                            uint8_t *d, int32_t pd, uint32_t w, uint32_t h, int32_t dither) {
    I420ToRgbSse2<gZetVideoOrderBgra>(y, py, u, pu, v, pv, d, pd, w, h, dither, gZetVideoToRgbBt601,
                                      ZetVideoRgbOutput::Bgra);
}
// Same byte order as the other BGRA conversion, but with the BT.709 factors. The separate output
// value is what makes the tail columns use them too.
void ZetVideoI420ToBgraBt709Sse2(const uint8_t *y, int32_t py, const uint8_t *u, int32_t pu, const uint8_t *v,
                                 int32_t pv, uint8_t *d, int32_t pd, uint32_t w, uint32_t h, int32_t dither) {
    I420ToRgbSse2<gZetVideoOrderBgra>(y, py, u, pu, v, pv, d, pd, w, h, dither, gZetVideoToRgbBt709,
                                      ZetVideoRgbOutput::BgraBt709);
}
void ZetVideoI420ToArgbSse2(const uint8_t *y, int32_t py, const uint8_t *u, int32_t pu, const uint8_t *v, int32_t pv,
                            uint8_t *d, int32_t pd, uint32_t w, uint32_t h, int32_t dither) {
    I420ToRgbSse2<gZetVideoOrderArgb>(y, py, u, pu, v, pv, d, pd, w, h, dither, gZetVideoToRgbBt601,
                                      ZetVideoRgbOutput::Argb);
}
void ZetVideoI420ToAbgrSse2(const uint8_t *y, int32_t py, const uint8_t *u, int32_t pu, const uint8_t *v, int32_t pv,
                            uint8_t *d, int32_t pd, uint32_t w, uint32_t h, int32_t dither) {
    I420ToRgbSse2<gZetVideoOrderAbgr>(y, py, u, pu, v, pv, d, pd, w, h, dither, gZetVideoToRgbBt601,
                                      ZetVideoRgbOutput::Abgr);
}
void ZetVideoRgb24ToI420Sse2(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv,
                             const uint8_t *s, int32_t ps, int32_t w, int32_t h) {
    Rgb24ToI420Sse2<ZetVideoRgb24Layout::Rgb>(y, py, u, pu, v, pv, s, ps, w, h);
}
// Differs from the RGB version only in which outer byte is taken as red; the weights stay with the
// colours.
void ZetVideoBgr24ToI420Sse2(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv,
                             const uint8_t *s, int32_t ps, int32_t w, int32_t h) {
    Rgb24ToI420Sse2<ZetVideoRgb24Layout::Bgr>(y, py, u, pu, v, pv, s, ps, w, h);
}
void ZetVideoYuyvToI420Sse2(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv, const uint8_t *s,
                            int32_t ps, int32_t w, int32_t h) {
    PackedToI420Sse2<ZetVideoPackedLayout::Yuyv>(y, py, u, pu, v, pv, s, ps, w, h);
}
void ZetVideoUyvyToI420Sse2(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv, const uint8_t *s,
                            int32_t ps, int32_t w, int32_t h) {
    PackedToI420Sse2<ZetVideoPackedLayout::Uyvy>(y, py, u, pu, v, pv, s, ps, w, h);
}
void ZetVideoI420ToYuyvSse2(const uint8_t *y, int32_t py, const uint8_t *u, int32_t pu, const uint8_t *v, int32_t pv,
                            uint8_t *d, int32_t pd, uint32_t w, uint32_t h, int32_t dither) {
    I420ToPackedSse2<ZetVideoPackedLayout::Yuyv>(y, py, u, pu, v, pv, d, pd, w, h, dither);
}
void ZetVideoI420ToUyvySse2(const uint8_t *y, int32_t py, const uint8_t *u, int32_t pu, const uint8_t *v, int32_t pv,
                            uint8_t *d, int32_t pd, uint32_t w, uint32_t h, int32_t dither) {
    I420ToPackedSse2<ZetVideoPackedLayout::Uyvy>(y, py, u, pu, v, pv, d, pd, w, h, dither);
}
void ZetVideoYuyvSignedToI420Sse2(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv,
                                  const uint8_t *s, int32_t ps, int32_t w, int32_t h) {
    YuyvSignedToI420Sse2(y, py, u, pu, v, pv, s, ps, w, h);
}
// The width also sets where the rows lie inside a source group, so a wrong width misplaces the
// second luma row and the chroma, not just the right edge.
void ZetVideoM420ToI420Sse2(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv, const uint8_t *s,
                            int32_t ps, int32_t w, int32_t h) {
    M420ToI420Sse2(y, py, u, pu, v, pv, s, ps, w, h);
}
// Works in place on all three planes, so a second call restores the picture.
void ZetVideoFlipI420Sse2(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv, int32_t w,
                          int32_t h) {
    FlipI420Sse2(y, py, u, pu, v, pv, w, h);
}
// For 90 and 270 degrees w and h still describe the source, so the planes must be sized for the
// turned picture, with the source height rounded up to even as the row length.
void ZetVideoYuyvToI420RotatedSse2(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv,
                                   const uint8_t *s, int32_t ps, int32_t w, int32_t h, int32_t angle) {
    PackedToI420RotatedSse2<ZetVideoPackedLayout::Yuyv>(y, py, u, pu, v, pv, s, ps, w, h, angle);
}
void ZetVideoUyvyToI420RotatedSse2(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv,
                                   const uint8_t *s, int32_t ps, int32_t w, int32_t h, int32_t angle) {
    PackedToI420RotatedSse2<ZetVideoPackedLayout::Uyvy>(y, py, u, pu, v, pv, s, ps, w, h, angle);
}
