// AVX2 versions of the macroblock analysis (slots 75, 76): the SSE2 versions'
// arithmetic with two luma rows or four chroma rows per vector. Sums, counts
// and activity are exact, so every result equals the SSE2 one (and the
// portable one for thresholds 0..126). Only the functions marked use AVX2.
#include <immintrin.h>

#include <cstddef>

#include "video/ZetVideoMbAnalysisInternal.h"

#define ZET_MB_AVX2 __attribute__((target("avx2")))

namespace {

ZET_MB_AVX2 inline __m256i MbAvx2Rows2(const uint8_t *p, int32_t pitch) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + pitch)), 1);
}

ZET_MB_AVX2 inline void MbAvx2Store2(uint8_t *p, int32_t pitch, __m256i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p + pitch), _mm256_extracti128_si256(v, 1));
}

inline __m128i MbAvx2Row8(const uint8_t *p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)); }

// Four 8-sample rows, in order, in one vector.
ZET_MB_AVX2 inline __m256i MbAvx2Rows4(const uint8_t *p, int32_t pitch) {
    const __m128i low = _mm_unpacklo_epi64(MbAvx2Row8(p), MbAvx2Row8(p + pitch));
    const __m128i high = _mm_unpacklo_epi64(MbAvx2Row8(p + 2 * pitch), MbAvx2Row8(p + 3 * pitch));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

ZET_MB_AVX2 inline void MbAvx2Store4(uint8_t *p, int32_t pitch, __m256i v) {
    const __m128i low = _mm256_castsi256_si128(v), high = _mm256_extracti128_si256(v, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p), low);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p + pitch), _mm_unpackhi_epi64(low, low));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p + 2 * pitch), high);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(p + 3 * pitch), _mm_unpackhi_epi64(high, high));
}

ZET_MB_AVX2 inline uint32_t MbAvx2Sum(__m256i sads) { // four 64-bit partial sums
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(sads), _mm256_extracti128_si256(sads, 1));
    return (uint32_t)(_mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
}

ZET_MB_AVX2 inline __m256i MbAvx2AbsDiff(__m256i a, __m256i b) {
    return _mm256_or_si256(_mm256_subs_epu8(a, b), _mm256_subs_epu8(b, a));
}

// All ones where min(|a - b|, 127) > threshold as signed bytes.
ZET_MB_AVX2 inline __m256i MbAvx2Exceeds(__m256i difference, __m256i threshold) {
    return _mm256_cmpgt_epi8(_mm256_min_epu8(difference, _mm256_set1_epi8(127)), threshold);
}

// Samples where the difference exceeds the threshold stay, the others are
// mixed with prev as (7 cur + 9 prev + 8) >> 4: byte pairs (cur, prev) by
// multiply-add (at most 16 x 255, exact in 16 bits); the pack of the low and
// high pairs is in sample order.
ZET_MB_AVX2 inline __m256i MbAvx2Blend(__m256i cur, __m256i prev, __m256i difference, __m256i threshold) {
    const __m256i weights = _mm256_set1_epi16(0x0907), eight = _mm256_set1_epi16(8);
    const __m256i low = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(cur, prev), weights), eight), 4);
    const __m256i high = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(cur, prev), weights), eight), 4);
    const __m256i blended = _mm256_packus_epi16(low, high);
    return _mm256_blendv_epi8(blended, cur, MbAvx2Exceeds(difference, threshold));
}

// |sum of the current samples - sum of the previous| from the per-lane sums
// of both (four 64-bit lanes each).
ZET_MB_AVX2 inline uint32_t MbAvx2SumDistance(__m256i current, __m256i previous) {
    const __m256i d = _mm256_sub_epi64(current, previous);
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(d), _mm256_extracti128_si256(d, 1));
    const int64_t sum = _mm_cvtsi128_si64(s) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s));
    return (uint32_t)(sum < 0 ? -sum : sum);
}

// The eight rows of a chroma block of the current and the previous picture.
struct MbAvx2ChromaRows {
    __m256i c[2], p[2];
};

ZET_MB_AVX2 inline MbAvx2ChromaRows MbAvx2LoadChroma(const uint8_t *cur, int32_t curPitch, const uint8_t *prev,
                                                     int32_t prevPitch) {
    return MbAvx2ChromaRows{{MbAvx2Rows4(cur, curPitch), MbAvx2Rows4(cur + (ptrdiff_t)4 * curPitch, curPitch)},
                            {MbAvx2Rows4(prev, prevPitch), MbAvx2Rows4(prev + (ptrdiff_t)4 * prevPitch, prevPitch)}};
}

// The block sums come from the rows the analysis loads anyway.
template <bool kBlend>
ZET_MB_AVX2 inline uint32_t MbAvx2Chroma(const MbAvx2ChromaRows &rows, uint8_t *out, int32_t outPitch,
                                         const ZetVideoMbAnalysisParams *params) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i *c = rows.c, *p = rows.p;
    const bool high =
        MbAvx2SumDistance(_mm256_add_epi64(_mm256_sad_epu8(c[0], zero), _mm256_sad_epu8(c[1], zero)),
                          _mm256_add_epi64(_mm256_sad_epu8(p[0], zero), _mm256_sad_epu8(p[1], zero))) >
        params->dcThresholdC;
    const __m256i change = _mm256_set1_epi8((char)(high ? params->changeThresholdHigh : params->changeThresholdLow));
    const __m256i blendThreshold =
        _mm256_set1_epi8((char)(high ? params->blendThresholdCHigh : params->blendThresholdCLow));
    __m256i count = zero;
    for (int32_t k = 0; k < 2; ++k) {
        const __m256i d = MbAvx2AbsDiff(c[k], p[k]);
        count = _mm256_sub_epi8(count, MbAvx2Exceeds(d, change));
        MbAvx2Store4(out + (ptrdiff_t)4 * k * outPitch, outPitch,
                     kBlend ? MbAvx2Blend(c[k], p[k], d, blendThreshold) : c[k]);
    }
    return MbAvx2Sum(_mm256_sad_epu8(count, zero));
}

// Without a gain the luma block is analysed in place, and the distance of the
// block sums is taken in a first pass over the rows.
ZET_MB_AVX2 uint32_t MbAvx2LumaDc(const uint8_t *curY, int32_t curPitchY, const uint8_t *prevY, int32_t prevPitchY) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i current = zero, previous = zero;
#pragma GCC unroll 8
    for (int32_t y = 0; y < 16; y += 2) {
        const __m256i c = MbAvx2Rows2(curY + (ptrdiff_t)y * curPitchY, curPitchY);
        const __m256i p = MbAvx2Rows2(prevY + (ptrdiff_t)y * prevPitchY, prevPitchY);
        current = _mm256_add_epi64(current, _mm256_sad_epu8(c, zero));
        previous = _mm256_add_epi64(previous, _mm256_sad_epu8(p, zero));
    }
    return MbAvx2SumDistance(current, previous);
}

// Slots 75 and 76 differ only in the blend: one instance each, without a
// branch in the row loops, which are unrolled.
// The chroma rows are loaded before any sample is stored: the stores of the
// luma rows would otherwise sit in the store buffer ahead of those loads, and
// planes whose rows share the low 12 address bits (4 KiB apart) make the loads
// wait for them.
template <bool kBlend> ZET_MB_AVX2 uint8_t MbAvx2Analyze(ZET_VIDEO_MB_ANALYZE_ARGS_) {
    const MbAvx2ChromaRows rowsU = MbAvx2LoadChroma(curU, curPitchC, prevU, prevPitchC);
    const MbAvx2ChromaRows rowsV = MbAvx2LoadChroma(curV, curPitchC, prevV, prevPitchC);
    const uint8_t *lumaY = curY;
    int32_t lumaPitch = curPitchY;
    const uint32_t dc =
        (gain & 0xFF) == 0
            ? MbAvx2LumaDc(curY, curPitchY, prevY, prevPitchY)
            : ZetVideoMbAnalysisLumaDc(curY, curPitchY, prevY, prevPitchY, min, max, offset, gain, work, &lumaY,
                                       &lumaPitch);
    *dcDiffOut = dc;
    const bool highY = dc > params->dcThresholdY;
    const __m256i change = _mm256_set1_epi8((char)(highY ? params->changeThresholdHigh : params->changeThresholdLow));
    const __m256i blendThreshold =
        _mm256_set1_epi8((char)(highY ? params->blendThresholdYHigh : params->blendThresholdYLow));
    const __m256i evenMask = _mm256_set1_epi16(0x00FF), zero = _mm256_setzero_si256();
    __m256i total = zero, activity = zero, count = zero;
#pragma GCC unroll 8
    for (int32_t y = 0; y < 16; y += 2) {
        const __m256i c = MbAvx2Rows2(lumaY + (ptrdiff_t)y * lumaPitch, lumaPitch),
                      p = MbAvx2Rows2(prevY + (ptrdiff_t)y * prevPitchY, prevPitchY);
        const __m256i d = MbAvx2AbsDiff(c, p);
        total = _mm256_add_epi64(total, _mm256_sad_epu8(c, p));
        count = _mm256_sub_epi8(count, MbAvx2Exceeds(d, change)); // at most 8 per lane
        const __m256i o = kBlend ? MbAvx2Blend(c, p, d, blendThreshold) : c;
        MbAvx2Store2(outY + (ptrdiff_t)y * outPitchY, outPitchY, o);
        // Even and odd samples in the low bytes of the words, the high bytes
        // 0 in both: the word-wise SAD is the sum of |odd - even|.
        activity = _mm256_add_epi64(activity,
                                    _mm256_sad_epu8(_mm256_and_si256(o, evenMask), _mm256_srli_epi16(o, 8)));
    }
    const uint32_t changed = MbAvx2Sum(_mm256_sad_epu8(count, zero));
    const uint32_t changedU = MbAvx2Chroma<kBlend>(rowsU, outU, outPitchC, params);
    const uint32_t changedV = MbAvx2Chroma<kBlend>(rowsV, outV, outPitchC, params);
    const uint32_t sad = MbAvx2Sum(total);
    if (lumaSadOut != nullptr)
        *lumaSadOut = sad;
    return ZetVideoMbAnalysisFlags(params, changed, sad, changedU, changedV, MbAvx2Sum(activity));
}

} // namespace

uint8_t ZetVideoMbAnalyzeCopyAvx2(ZET_VIDEO_MB_ANALYZE_ARGS_) {
    return MbAvx2Analyze<false>(params, curY, curU, curV, curPitchY, curPitchC, prevY, prevU, prevV, prevPitchY,
                         prevPitchC, outY, outU, outV, outPitchY, outPitchC, dcDiffOut, min, max, offset, gain, work,
                         lumaSadOut);
}

uint8_t ZetVideoMbAnalyzeBlendAvx2(ZET_VIDEO_MB_ANALYZE_ARGS_) {
    return MbAvx2Analyze<true>(params, curY, curU, curV, curPitchY, curPitchC, prevY, prevU, prevV, prevPitchY,
                         prevPitchC, outY, outU, outV, outPitchY, outPitchC, dcDiffOut, min, max, offset, gain, work,
                         lumaSadOut);
}

#undef ZET_MB_AVX2
