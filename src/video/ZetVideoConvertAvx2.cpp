// AVX2 versions of the exports from I420 to 32-bit RGB (slots 8, 11, 12, 14,
// 16): 32 pixels of each row of a row pair per step, in the SSE2 versions'
// fixed point, so every byte equals the portable result. Only the functions
// marked for AVX2 use it (no file-wide flag).
#include <immintrin.h>

#include <cstddef>

#include "video/ZetVideoConvert.h"
#include "video/ZetVideoConvertInternal.h"
#include "video/ZetVideoKernelTableInternal.h"

// Each exported wrapper at the end fixes a byte order, a factor set and the matching output code,
// then calls one shared driver. The driver draws the dither cursors once, runs the vector loop
// over the leading column pairs in groups of 16, and passes the remaining pairs to the portable
// walk with the same cursors, so the noise continues unbroken across the seam. Nothing here tests
// the processor, so a wrapper may be called only where AVX2 is available. The helpers carry the
// target mark too, as their intrinsics need it.
#define ZET_AVX2 __attribute__((target("avx2")))

namespace {

ZET_AVX2 inline __m256i VideoConvertAvx2Set16(int16_t value) { return _mm256_set1_epi16(value); }

// 16 noise values from the table at a position; runs past the table's end
// read the copy of its first 16 behind it.
ZET_AVX2 inline __m256i Noise16(uint32_t position) {
    // The modulo keeps the start at 16383 or below, so the last entry read is at most 16398 of
    // 16400. Positions may wrap at 2^32 without a jump in the noise, because 16384 divides 2^32.
    return _mm256_loadu_si256(
        reinterpret_cast<const __m256i *>(ZetVideoDitherTable + position % ZET_VIDEO_DITHER_TABLE_SIZE));
}

// (d + rounding) >> shift added to the samples, held to 0..255 (16-bit lanes).
ZET_AVX2 inline __m256i VideoConvertAvx2AddNoise(__m256i samples, __m256i noise, __m256i rounding, __m128i shift) {
    // The shift is arithmetic because noise is signed: at level 1 a luma noise of -16 gives (-16 +
    // 2) >> 2 = -4. The limit to 0..255 must come before the factors are applied, since the
    // products are later shifted as unsigned values: a sample left at -4 would give 507 from the
    // luma scaling instead of a small negative number.
    const __m256i moved = _mm256_adds_epi16(samples, _mm256_sra_epi16(_mm256_adds_epi16(noise, rounding), shift));
    return _mm256_min_epi16(_mm256_max_epi16(moved, _mm256_setzero_si256()), VideoConvertAvx2Set16(255));
}

// Rounding terms and shifts of a dither level (1..3): luma (d + (t >> 1)) >> s,
// chroma (d + t) >> (s + 1), with s = 3 - level and t = 1 << s.
struct VideoConvertAvx2NoiseTerms {
    __m256i lumaRounding, chromaRounding;
    __m128i lumaShift, chromaShift;
    ZET_AVX2 explicit VideoConvertAvx2NoiseTerms(int32_t level) {
        // The level must be 1..3 for the dither to be meaningful; a level above 3 would make the
        // shift count negative. A higher level means stronger noise: level 1 has s = 2 and t = 4,
        // so luma noise spans -4..4 and chroma noise -2..2, while level 3 has s = 0 and leaves
        // luma noise at its full -16..15.
        const int32_t s = 3 - level, t = 1 << s;
        lumaRounding = VideoConvertAvx2Set16((int16_t)(t >> 1));
        chromaRounding = VideoConvertAvx2Set16((int16_t)t);
        // The shift counts are known only at run time, so they sit in the low 64 bits of a vector
        // register, where the 16-bit shift intrinsic reads its count.
        lumaShift = _mm_cvtsi32_si128(s);
        chromaShift = _mm_cvtsi32_si128(s + 1);
    }
};

// Red, green and blue terms of 16 U and 16 V samples (16-bit lanes).
struct ChromaTerms {
    __m256i red, green, blue;
    ZET_AVX2 ChromaTerms(__m256i u, __m256i v, const ZetVideoToRgbFactors &k) {
        // Products can pass 32767 but stay below 65536 (255 * 229 = 58395), so the low 16 bits
        // hold them whole and the shift has to be logical; the offset is subtracted afterwards and
        // the term may go negative. For BT.601 and V = 128: 26112 >> 7 = 204, less 223, is -19.
        red = _mm256_sub_epi16(_mm256_srli_epi16(_mm256_mullo_epi16(v, VideoConvertAvx2Set16(k.rv)), 7),
                               VideoConvertAvx2Set16(k.ro));
        const __m256i g = _mm256_add_epi16(_mm256_mullo_epi16(u, VideoConvertAvx2Set16(k.gu)),
                                           _mm256_mullo_epi16(v, VideoConvertAvx2Set16(k.gv)));
        green = _mm256_sub_epi16(VideoConvertAvx2Set16(k.go), _mm256_srli_epi16(g, 6));
        blue = _mm256_sub_epi16(_mm256_srli_epi16(_mm256_mullo_epi16(u, VideoConvertAvx2Set16(k.bu)), 6),
                                VideoConvertAvx2Set16(k.bo));
    }
};

// Samples must be within 0..255: 255 * 149 = 37995 fits 16 bits only as an unsigned value, hence
// the logical shift. Luma 16 gives 18, which with the neutral chroma term of -19 makes -1 and
// packs to 0; luma 235 gives 273 and ends as 254.
ZET_AVX2 inline __m256i ScaleLuma(__m256i y16) {
    return _mm256_srli_epi16(_mm256_mullo_epi16(y16, VideoConvertAvx2Set16(149)), 7);
}

// Any channel other than R, G or B selects the fourth argument, the constant alpha.
ZET_AVX2 inline __m256i Pick(ZetVideoChannel c, __m256i r, __m256i g, __m256i b, __m256i a) {
    return c == ZetVideoChannel::R ? r : (c == ZetVideoChannel::G ? g : (c == ZetVideoChannel::B ? b : a));
}

// 32 pixels of R, G, B bytes (in pixel order) interleaved with 255 into 128
// bytes. The in-lane unpacks leave pixels 0-3 | 16-19, 4-7 | 20-23, 8-11 |
// 24-27 and 12-15 | 28-31, which the lane permutes put in order.
template <const ZetVideoPixelOrder &Order>
ZET_AVX2 inline void StorePixels(uint8_t *dst, __m256i r, __m256i g, __m256i b) {
    const __m256i a = _mm256_set1_epi8((char)0xFF);
    const __m256i c0 = Pick(Order.c[0], r, g, b, a), c1 = Pick(Order.c[1], r, g, b, a);
    const __m256i c2 = Pick(Order.c[2], r, g, b, a), c3 = Pick(Order.c[3], r, g, b, a);
    // Bytes are paired first and the pairs then joined as 16-bit units, so for the order A, R, G,
    // B the steps give A0 R0 A1 R1, then A0 R0 G0 B0.
    const __m256i lo01 = _mm256_unpacklo_epi8(c0, c1), lo23 = _mm256_unpacklo_epi8(c2, c3);
    const __m256i hi01 = _mm256_unpackhi_epi8(c0, c1), hi23 = _mm256_unpackhi_epi8(c2, c3);
    const __m256i p0 = _mm256_unpacklo_epi16(lo01, lo23), p4 = _mm256_unpackhi_epi16(lo01, lo23);
    const __m256i p8 = _mm256_unpacklo_epi16(hi01, hi23), p12 = _mm256_unpackhi_epi16(hi01, hi23);
    auto *out = reinterpret_cast<__m256i *>(dst);
    _mm256_storeu_si256(out, _mm256_permute2x128_si256(p0, p4, 0x20));
    _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(p8, p12, 0x20));
    _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(p0, p4, 0x31));
    _mm256_storeu_si256(out + 3, _mm256_permute2x128_si256(p8, p12, 0x31));
}

// Luma lanes hold samples 0-7 | 16-23 (low) and 8-15 | 24-31 (high), the
// chroma terms pixel pairs 0-3 | 8-11 and 4-7 | 12-15: their byte packing
// comes out in pixel order. Luma noise runs are read as two runs of 16, each
// within the table's copied tail.
template <const ZetVideoPixelOrder &Order, bool Dithered>
ZET_AVX2 void I420ToRgbSteps(const uint8_t *y, int32_t pitchY, const uint8_t *u, int32_t pitchU, const uint8_t *v,
                             int32_t pitchV, uint8_t *dst, int32_t dstPitch, uint32_t width, uint32_t height,
                             const ZetVideoDitherCursors &dither, const ZetVideoToRgbFactors &k, uint32_t done) {
    const __m256i zero = _mm256_setzero_si256();
    // Without dither the terms are never used; level 1 merely gives the constructor a valid input.
    const VideoConvertAvx2NoiseTerms noise(Dithered ? dither.level : 1);
    // Noise positions advance by these row lengths, not by the plane pitches. Luma rows round up
    // to a multiple of 8, so width 70 steps by 72 in luma and by 35 in chroma.
    const uint32_t lumaRow = (width + 7) & ~7u, chromaRow = width / 2;
    for (uint32_t p = 0; p < height / 2; ++p) {
        const uint8_t *rowY = y + (ptrdiff_t)(2 * p) * pitchY;
        const uint8_t *rowU = u + (ptrdiff_t)p * pitchU, *rowV = v + (ptrdiff_t)p * pitchV;
        uint8_t *rowDst = dst + (ptrdiff_t)(2 * p) * dstPitch;
        const uint32_t lumaBase = dither.luma + 2 * p * lumaRow;
        // Here q counts column pairs: one pair is one chroma sample, two luma bytes and eight
        // output bytes. As done is a multiple of 16 and at most width / 2, no load or store runs
        // past the row's width.
        for (uint32_t q = 0; q < done; q += 16) {
            __m256i cu = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(rowU + q)));
            __m256i cv = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(rowV + q)));
            if constexpr (Dithered) {
                cu = VideoConvertAvx2AddNoise(cu, Noise16(dither.u + p * chromaRow + q), noise.chromaRounding,
                                              noise.chromaShift);
                cv = VideoConvertAvx2AddNoise(cv, Noise16(dither.v + p * chromaRow + q), noise.chromaRounding,
                                              noise.chromaShift);
            }
            const ChromaTerms terms(cu, cv, k);
            // Doubling each term gives both pixels of a pair the same chroma. The pair is also
            // shared by the two rows below, so the terms are computed once per row pair.
            const __m256i rl = _mm256_unpacklo_epi16(terms.red, terms.red),
                          rh = _mm256_unpackhi_epi16(terms.red, terms.red);
            const __m256i gl = _mm256_unpacklo_epi16(terms.green, terms.green),
                          gh = _mm256_unpackhi_epi16(terms.green, terms.green);
            const __m256i bl = _mm256_unpacklo_epi16(terms.blue, terms.blue),
                          bh = _mm256_unpackhi_epi16(terms.blue, terms.blue);
            for (uint32_t r = 0; r < 2; ++r) {
                const __m256i luma =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rowY + r * pitchY + 2 * q));
                __m256i low = _mm256_unpacklo_epi8(luma, zero), high = _mm256_unpackhi_epi8(luma, zero);
                if constexpr (Dithered) {
                    const uint32_t at = lumaBase + r * lumaRow + 2 * q;
                    const __m256i first = Noise16(at), second = Noise16(at + 16);
                    // The two noise runs cover pixels 0-15 and 16-31 in order, while the luma
                    // lanes are split by the unpack; the permutes regroup the noise so that each
                    // value meets its own pixel.
                    low = VideoConvertAvx2AddNoise(low, _mm256_permute2x128_si256(first, second, 0x20),
                                                   noise.lumaRounding, noise.lumaShift);
                    high = VideoConvertAvx2AddNoise(high, _mm256_permute2x128_si256(first, second, 0x31),
                                                    noise.lumaRounding, noise.lumaShift);
                }
                const __m256i sl = ScaleLuma(low), sh = ScaleLuma(high);
                // The sums stay within 16 bits and the unsigned pack limits them to 0..255, so no
                // separate clamp is needed.
                StorePixels<Order>(rowDst + (ptrdiff_t)r * dstPitch + 8 * q,
                                   _mm256_packus_epi16(_mm256_add_epi16(sl, rl), _mm256_add_epi16(sh, rh)),
                                   _mm256_packus_epi16(_mm256_add_epi16(sl, gl), _mm256_add_epi16(sh, gh)),
                                   _mm256_packus_epi16(_mm256_add_epi16(sl, bl), _mm256_add_epi16(sh, bh)));
            }
        }
    }
}

template <const ZetVideoPixelOrder &Order>
ZET_AVX2 void I420ToRgbAvx2(const uint8_t *y, int32_t pitchY, const uint8_t *u, int32_t pitchU, const uint8_t *v,
                            int32_t pitchV, uint8_t *dst, int32_t dstPitch, uint32_t width, uint32_t height,
                            int32_t ditherLevel, const ZetVideoToRgbFactors &k, ZetVideoRgbOutput output) {
    const ZetVideoDitherCursors dither = ZetVideoDitherCursorsDraw(ditherLevel, 0x3fffu);
    // Width 70 has 35 pairs: 32 go through the vector loop and 3 are left over. Below 32 pixels
    // done is 0 and the portable walk converts everything.
    const uint32_t done = (width / 2) & ~15u; // column pairs converted by vector steps
    // The level tested is the one held in the cursors, already limited to 0..3, not the caller's
    // raw argument.
    if (done > 0 && dither.level == 0)
        I420ToRgbSteps<Order, false>(y, pitchY, u, pitchU, v, pitchV, dst, dstPitch, width, height, dither, k, done);
    else if (done > 0)
        I420ToRgbSteps<Order, true>(y, pitchY, u, pitchU, v, pitchV, dst, dstPitch, width, height, dither, k, done);
    if (done < width / 2)
        ZetVideoI420ToRgbFrom(y, pitchY, u, pitchU, v, pitchV, dst, dstPitch, width, height, &dither, output, done);
}

} // namespace

void ZetVideoI420ToRgbaAvx2(const uint8_t *y, int32_t py, const uint8_t *u, int32_t pu, const uint8_t *v, int32_t pv,
                            uint8_t *d, int32_t pd, uint32_t w, uint32_t h, int32_t dither) {
    I420ToRgbAvx2<gZetVideoOrderRgba>(y, py, u, pu, v, pv, d, pd, w, h, dither, gZetVideoToRgbBt601,
                                      ZetVideoRgbOutput::Rgba);
}
void ZetVideoI420ToBgraAvx2(const uint8_t *y, int32_t py, const uint8_t *u, int32_t pu, const uint8_t *v, int32_t pv,
                            uint8_t *d, int32_t pd, uint32_t w, uint32_t h, int32_t dither) {
    I420ToRgbAvx2<gZetVideoOrderBgra>(y, py, u, pu, v, pv, d, pd, w, h, dither, gZetVideoToRgbBt601,
                                      ZetVideoRgbOutput::Bgra);
}
// Shares the BGRA byte order with the version above; only the factors and the output code differ.
// The two must be changed together, since the vector loop reads the factors and the portable walk
// receives only the code.
void ZetVideoI420ToBgraBt709Avx2(const uint8_t *y, int32_t py, const uint8_t *u, int32_t pu, const uint8_t *v,
                                 int32_t pv, uint8_t *d, int32_t pd, uint32_t w, uint32_t h, int32_t dither) {
    I420ToRgbAvx2<gZetVideoOrderBgra>(y, py, u, pu, v, pv, d, pd, w, h, dither, gZetVideoToRgbBt709,
                                      ZetVideoRgbOutput::BgraBt709);
}
void ZetVideoI420ToArgbAvx2(const uint8_t *y, int32_t py, const uint8_t *u, int32_t pu, const uint8_t *v, int32_t pv,
                            uint8_t *d, int32_t pd, uint32_t w, uint32_t h, int32_t dither) {
    I420ToRgbAvx2<gZetVideoOrderArgb>(y, py, u, pu, v, pv, d, pd, w, h, dither, gZetVideoToRgbBt601,
                                      ZetVideoRgbOutput::Argb);
}
void ZetVideoI420ToAbgrAvx2(const uint8_t *y, int32_t py, const uint8_t *u, int32_t pu, const uint8_t *v, int32_t pv,
                            uint8_t *d, int32_t pd, uint32_t w, uint32_t h, int32_t dither) {
    I420ToRgbAvx2<gZetVideoOrderAbgr>(y, py, u, pu, v, pv, d, pd, w, h, dither, gZetVideoToRgbBt601,
                                      ZetVideoRgbOutput::Abgr);
}

#undef ZET_AVX2
