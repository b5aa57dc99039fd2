// SSE2 versions of the macroblock pre-processing kernels. Sums, counts and
// activity are exact (sums of absolute differences); per-sample differences
// are limited to 127 and compared with a threshold as signed bytes, which
// agrees with the portable kernels for thresholds 0..126.
#include <emmintrin.h>
#include <xmmintrin.h>

#include <cstddef>

#include "video/ZetVideoMbAnalysisInternal.h"

namespace {

// SSE2 kernels that work on whole rows of bytes and keep running sums in vector lanes, folding
// them into one integer at the end of a block. The analysis first asks ZetVideoMbAnalysisLumaDc
// which luma block to use and how far its sum lies from the previous one. One loop over the luma
// then yields the difference sum, changed count, output and activity; the chroma blocks follow,
// and ZetVideoMbAnalysisFlags turns the numbers into bits. Stand-alone level adjustment shares its
// arithmetic with the analysis through the routine that adjusts and sums in one pass. Loads and
// stores accept unaligned addresses.
__m128i VideoMbAnalysisSse2Load16(const uint8_t *p) { return _mm_loadu_si128((const __m128i *)p); }
// Reads exactly 8 bytes and clears the upper half, so an 8-sample row is not read past its end.
__m128i VideoMbAnalysisSse2Load8(const uint8_t *p) { return _mm_loadl_epi64((const __m128i *)p); }
void VideoMbAnalysisSse2Store16(uint8_t *p, __m128i v) { _mm_storeu_si128((__m128i *)p, v); }
void VideoMbAnalysisSse2Store8(uint8_t *p, __m128i v) { _mm_storel_epi64((__m128i *)p, v); }

// Taking 32 bits of each half is enough, because the sums folded here come from at most 256 byte
// values and so stay within 65280.
uint32_t HorizontalSum(__m128i sads) { // two 64-bit partial sums
    return (uint32_t)(_mm_cvtsi128_si32(sads) + _mm_cvtsi128_si32(_mm_srli_si128(sads, 8)));
}

// Saturating subtraction gives 0 in whichever direction would be negative, so the OR leaves the
// absolute difference: for 10 and 14 it is 0 | 4 = 4.
__m128i AbsDiff(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }

// All ones where min(|a - b|, 127) > threshold as signed bytes.
__m128i Exceeds(__m128i difference, __m128i threshold) {
    // SSE2 compares bytes only as signed values. A difference of 200 would read as -56 and seem to
    // lie below a threshold of 20; capped to 127 it compares correctly.
    return _mm_cmpgt_epi8(_mm_min_epu8(difference, _mm_set1_epi8(127)), threshold);
}

__m128i BlendRow(__m128i cur, __m128i prev) { // (7 cur + 9 prev + 8) >> 4 per byte
    // Widened to 16 bits because the weighted sum reaches 16 * 255 + 8 = 4088, far beyond a byte.
    const __m128i zero = _mm_setzero_si128();
    const __m128i seven = _mm_set1_epi16(7), nine = _mm_set1_epi16(9), eight = _mm_set1_epi16(8);
    const __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(cur, zero), seven),
                                                                  _mm_mullo_epi16(_mm_unpacklo_epi8(prev, zero), nine)),
                                                    eight),
                                      4);
    const __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(cur, zero), seven),
                                                                  _mm_mullo_epi16(_mm_unpackhi_epi8(prev, zero), nine)),
                                                    eight),
                                      4);
    // The low and high halves go back in the order they were unpacked, which restores sample
    // order. Both hold values up to 255, so the saturation changes nothing.
    return _mm_packus_epi16(lo, hi);
}

// The product is at most 255 * 255 = 65025, which fits 16 bits only as unsigned, so the shift has
// to be the logical one. An arithmetic shift would turn 255 * 200 = 51000 negative instead of
// giving 398. With the offset the result stays at or below 763, which the signed input of the
// later pack can hold.
__m128i AdjustHalf(__m128i samples16, __m128i gain, __m128i offset) {
    return _mm_add_epi16(_mm_srli_epi16(_mm_mullo_epi16(samples16, gain), 7), offset);
}

// Ordered subtraction, since a plain a - b would wrap when b is larger.
uint32_t Distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// Changed count and output of one chroma block.
uint32_t ChromaPlane(const uint8_t *cur, int32_t curPitch, const uint8_t *prev, int32_t prevPitch, uint8_t *out,
                     int32_t outPitch, const ZetVideoMbAnalysisParams *params, bool blend) {
    // The comparison is between sums, so opposite changes cancel: 32 samples up by 10 and 32 down
    // by 10 give a distance of 0 and select the low thresholds.
    const bool high = Distance(ZetVideoBlockSum8x8Sse(cur, curPitch), ZetVideoBlockSum8x8Sse(prev, prevPitch)) >
                      params->dcThresholdC;
    const __m128i change = _mm_set1_epi8((char)(high ? params->changeThresholdHigh : params->changeThresholdLow));
    const __m128i blendThreshold =
        _mm_set1_epi8((char)(high ? params->blendThresholdCHigh : params->blendThresholdCLow));
    __m128i count = _mm_setzero_si128();
    // Two rows per vector: row y in the low half, row y + 1 in the high half.
    const auto rows = [](const uint8_t *p, int32_t pitch) {
        return _mm_unpacklo_epi64(VideoMbAnalysisSse2Load8(p), VideoMbAnalysisSse2Load8(p + pitch));
    };
    for (int32_t y = 0; y < 8; y += 2) {
        const __m128i c = rows(cur + (ptrdiff_t)y * curPitch, curPitch),
                      p = rows(prev + (ptrdiff_t)y * prevPitch, prevPitch);
        const __m128i d = AbsDiff(c, p);
        // The mask is -1 in each lane that exceeds, so subtracting it adds one. Four vectors per
        // block leave at most 4 in a lane, so the byte counters cannot wrap.
        count = _mm_sub_epi8(count, Exceeds(d, change));
        __m128i o = c;
        if (blend) {
            // Where the mask is set the current sample stays, elsewhere the blend replaces it.
            // With a threshold of 4, cur 100 against prev 120 stays 100, while cur 100 against
            // prev 103 becomes 1635 >> 4 = 102.
            const __m128i keep = Exceeds(d, blendThreshold);
            o = _mm_or_si128(_mm_and_si128(keep, c), _mm_andnot_si128(keep, BlendRow(c, p)));
        }
        VideoMbAnalysisSse2Store8(out + (ptrdiff_t)y * outPitch, o);
        // The 8-byte store writes only the low half, so the second row is moved down first.
        VideoMbAnalysisSse2Store8(out + (ptrdiff_t)(y + 1) * outPitch, _mm_unpackhi_epi64(o, o));
    }
    // A sum of absolute differences against zero adds up the byte counters.
    return HorizontalSum(_mm_sad_epu8(count, _mm_setzero_si128()));
}

// Shared body of the copy and blend entry points. dcDiffOut is written unconditionally and must be
// valid; lumaSadOut may be null.
uint8_t VideoMbAnalysisSse2Analyze(bool blend, const ZetVideoMbAnalysisParams *params, const uint8_t *curY,
                                   const uint8_t *curU, const uint8_t *curV, int32_t curPitchY, int32_t curPitchC,
                                   const uint8_t *prevY, const uint8_t *prevU, const uint8_t *prevV, int32_t prevPitchY,
                                   int32_t prevPitchC, uint8_t *outY, uint8_t *outU, uint8_t *outV, int32_t outPitchY,
                                   int32_t outPitchC, uint32_t *dcDiffOut, uint32_t min, uint32_t max, uint32_t offset,
                                   uint32_t gain, uint8_t *work, uint32_t *lumaSadOut) {
    const uint8_t *lumaY = curY;
    int32_t lumaPitch = curPitchY;
    // This call also sets lumaY and lumaPitch, so it has to come before the row loop that reads
    // through them.
    const uint32_t dc =
        ZetVideoMbAnalysisLumaDc(curY, curPitchY, prevY, prevPitchY, min, max, offset, gain, work, &lumaY, &lumaPitch);
    *dcDiffOut = dc;
    const bool highY = dc > params->dcThresholdY;
    const __m128i change = _mm_set1_epi8((char)(highY ? params->changeThresholdHigh : params->changeThresholdLow));
    const __m128i blendThreshold =
        _mm_set1_epi8((char)(highY ? params->blendThresholdYHigh : params->blendThresholdYLow));
    const __m128i evenMask = _mm_set1_epi16(0x00FF);
    __m128i total = _mm_setzero_si128(), activity = _mm_setzero_si128(), count = _mm_setzero_si128();
    for (int32_t y = 0; y < 16; ++y) {
        const __m128i c = VideoMbAnalysisSse2Load16(lumaY + (ptrdiff_t)y * lumaPitch),
                      p = VideoMbAnalysisSse2Load16(prevY + (ptrdiff_t)y * prevPitchY);
        const __m128i d = AbsDiff(c, p);
        // Summed from the full differences, not the values capped at 127 for the comparisons, and
        // taken before blending.
        total = _mm_add_epi64(total, _mm_sad_epu8(c, p));
        count = _mm_sub_epi8(count, Exceeds(d, change)); // at most 16 per lane
        __m128i o = c;
        if (blend) {
            const __m128i keep = Exceeds(d, blendThreshold);
            o = _mm_or_si128(_mm_and_si128(keep, c), _mm_andnot_si128(keep, BlendRow(c, p)));
        }
        VideoMbAnalysisSse2Store16(outY + (ptrdiff_t)y * outPitchY, o);
        // Even samples sit in the low byte of each word and odd ones in the high byte. Packing
        // both sets into the low 8 bytes lines up each pair, and the zero upper halves add
        // nothing. A row starting 10 14 20 17 contributes 4 + 3 = 7 from those samples. Using o
        // means that the activity describes the written output, blended or not.
        const __m128i even = _mm_packus_epi16(_mm_and_si128(o, evenMask), _mm_setzero_si128());
        const __m128i odd = _mm_packus_epi16(_mm_srli_epi16(o, 8), _mm_setzero_si128());
        activity = _mm_add_epi64(activity, _mm_sad_epu8(even, odd));
    }
    const uint32_t changed = HorizontalSum(_mm_sad_epu8(count, _mm_setzero_si128()));
    const uint32_t changedU = ChromaPlane(curU, curPitchC, prevU, prevPitchC, outU, outPitchC, params, blend);
    const uint32_t changedV = ChromaPlane(curV, curPitchC, prevV, prevPitchC, outV, outPitchC, params, blend);
    const uint32_t sad = HorizontalSum(total);
    if (lumaSadOut != nullptr)
        *lumaSadOut = sad;
    return ZetVideoMbAnalysisFlags(params, changed, sad, changedU, changedV, HorizontalSum(activity));
}

// A size of 16 takes whole vectors; any other value is handled as rows of 8 samples.
void SelectRows(__m128i threshold, const uint8_t *a, int32_t aPitch, const uint8_t *b, int32_t bPitch, uint8_t *out,
                int32_t outPitch, int32_t size) {
    for (int32_t y = 0; y < size; ++y) {
        const uint8_t *ra = a + (ptrdiff_t)y * aPitch, *rb = b + (ptrdiff_t)y * bPitch;
        const __m128i va = size == 16 ? VideoMbAnalysisSse2Load16(ra) : VideoMbAnalysisSse2Load8(ra),
                      vb = size == 16 ? VideoMbAnalysisSse2Load16(rb) : VideoMbAnalysisSse2Load8(rb);
        // Set where a and b differ by more than the threshold, which takes a; a difference equal
        // to it takes b.
        const __m128i takeA = Exceeds(AbsDiff(va, vb), threshold);
        const __m128i o = _mm_or_si128(_mm_and_si128(takeA, va), _mm_andnot_si128(takeA, vb));
        if (size == 16)
            VideoMbAnalysisSse2Store16(out + (ptrdiff_t)y * outPitch, o);
        else
            VideoMbAnalysisSse2Store8(out + (ptrdiff_t)y * outPitch, o);
    }
}

} // namespace

// Returns the distance of the luma sums and tells the caller, through lumaY and lumaPitch, which
// block to analyse from here on. Both analysis vector widths rely on it, so a change here affects
// the AVX2 kernels as well.
uint32_t ZetVideoMbAnalysisLumaDc(const uint8_t *curY, int32_t curPitchY, const uint8_t *prevY, int32_t prevPitchY,
                                  uint32_t min, uint32_t max, uint32_t offset, uint32_t gain, uint8_t *work,
                                  const uint8_t **lumaY, int32_t *lumaPitch) {
    uint32_t curSum;
    if ((gain & 0xFF) != 0) {
        // Adjusting and summing in one pass makes the distance describe the adjusted samples, the
        // same ones the analysis then compares. work needs room for 16 rows of 16 bytes.
        curSum = ZetVideoLevelAdjustSum16x16Sse2(curY, curPitchY, work, 16, min, max, offset, gain);
        *lumaY = work;
        *lumaPitch = 16;
    } else {
        // Without a gain work is left alone and the caller's own block and pitch are handed back.
        curSum = ZetVideoBlockSum16x16Sse2(curY, curPitchY);
        *lumaY = curY;
        *lumaPitch = curPitchY;
    }
    return Distance(curSum, ZetVideoBlockSum16x16Sse2(prevY, prevPitchY));
}

// Applies the same limits and bits as the portable analysis; the two must change together or the
// kernels will disagree on the same block.
uint8_t ZetVideoMbAnalysisFlags(const ZetVideoMbAnalysisParams *params, uint32_t changedY, uint32_t sadY,
                                uint32_t changedU, uint32_t changedV, uint32_t activityY) {
    uint8_t flags = 0;
    // Both luma conditions must hold: few changed samples alone do not set the bit if their
    // differences add up to more than maxSadY.
    if (changedY <= params->maxChangedY && sadY <= params->maxSadY)
        flags |= 0x01;
    if (changedU <= params->maxChangedU)
        flags |= 0x02;
    if (changedV <= params->maxChangedV)
        flags |= 0x04;
    if (activityY < params->maxActivityY)
        flags |= 0x10;
    return flags;
}

// Uses 64-bit MMX registers with the SSE byte-sum instruction, one row at a time. The total is at
// most 64 * 255 = 16320, so the 16-bit additions cannot wrap.
__attribute__((target("sse"))) uint32_t ZetVideoBlockSum8x8Sse(const uint8_t *block, int32_t pitch) {
    __m64 sum = _mm_setzero_si64();
    for (int32_t y = 0; y < 8; ++y) {
        // Copying through memcpy allows any alignment of the block and reads exactly 8 bytes per
        // row.
        __m64 row;
        __builtin_memcpy(&row, block + (ptrdiff_t)y * pitch, 8);
        sum = _mm_add_pi16(sum, _mm_sad_pu8(row, _mm_setzero_si64()));
    }
    const uint32_t result = (uint32_t)_mm_cvtsi64_si32(sum);
    // MMX registers share their state with the x87 floating-point unit. Without this reset, later
    // x87 code could find its register stack full. The result has to be moved out of the MMX
    // register before it.
    _mm_empty();
    return result;
}

// Each row adds one partial sum for its left 8 samples and one for its right 8; they are joined
// only after the last row.
uint32_t ZetVideoBlockSum16x16Sse2(const uint8_t *block, int32_t pitch) {
    __m128i sum = _mm_setzero_si128();
    for (int32_t y = 0; y < 16; ++y)
        sum = _mm_add_epi64(sum,
                            _mm_sad_epu8(VideoMbAnalysisSse2Load16(block + (ptrdiff_t)y * pitch), _mm_setzero_si128()));
    return HorizontalSum(sum);
}

uint32_t ZetVideoLevelAdjustSum16x16Sse2(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch,
                                         uint32_t min, uint32_t max, uint32_t offset, uint32_t gain) {
    const __m128i zero = _mm_setzero_si128();
    // Masking to the low byte keeps both factors within 0 to 255, whatever the upper bits of the
    // words hold.
    const __m128i g = _mm_set1_epi16((int16_t)(gain & 0xFF)), o = _mm_set1_epi16((int16_t)(offset & 0xFF));
    const __m128i lo = _mm_set1_epi8((char)min), hi = _mm_set1_epi8((char)max);
    __m128i sum = zero;
    for (int32_t y = 0; y < 16; ++y) {
        const __m128i s = VideoMbAnalysisSse2Load16(src + (ptrdiff_t)y * srcPitch);
        // Values above 255 saturate, then the max limit (at most 255) applies as before.
        __m128i v = _mm_packus_epi16(AdjustHalf(_mm_unpacklo_epi8(s, zero), g, o),
                                     AdjustHalf(_mm_unpackhi_epi8(s, zero), g, o));
        // The order matters: the max limit comes first and the min limit second, so min wins when
        // min > max, as in the portable Adjust.
        v = _mm_max_epu8(_mm_min_epu8(v, hi), lo);
        VideoMbAnalysisSse2Store16(dst + (ptrdiff_t)y * dstPitch, v);
        // Added after the limits, so the returned sum matches the bytes just stored.
        sum = _mm_add_epi64(sum, _mm_sad_epu8(v, zero));
    }
    return HorizontalSum(sum);
}

void ZetVideoLevelAdjust16x16Sse2(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch, uint32_t min,
                                  uint32_t max, uint32_t offset, uint32_t gain) {
    // Gain 0 has to be caught here, because the summing routine would multiply every sample by 0
    // and leave a flat block: with offset 16 and wide limits, all samples would become 16.
    if ((gain & 0xFF) == 0) {
        for (int32_t y = 0; y < 16; ++y)
            VideoMbAnalysisSse2Store16(dst + (ptrdiff_t)y * dstPitch,
                                       VideoMbAnalysisSse2Load16(src + (ptrdiff_t)y * srcPitch));
        return;
    }
    // Only the stored samples matter here; the returned sum is dropped.
    ZetVideoLevelAdjustSum16x16Sse2(src, srcPitch, dst, dstPitch, min, max, offset, gain);
}

uint8_t ZetVideoMbAnalyzeCopySse2(const ZetVideoMbAnalysisParams *params, const uint8_t *curY, const uint8_t *curU,
                                  const uint8_t *curV, int32_t curPitchY, int32_t curPitchC, const uint8_t *prevY,
                                  const uint8_t *prevU, const uint8_t *prevV, int32_t prevPitchY, int32_t prevPitchC,
                                  uint8_t *outY, uint8_t *outU, uint8_t *outV, int32_t outPitchY, int32_t outPitchC,
                                  uint32_t *dcDiffOut, uint32_t min, uint32_t max, uint32_t offset, uint32_t gain,
                                  uint8_t *work, uint32_t *lumaSadOut) {
    return VideoMbAnalysisSse2Analyze(false, params, curY, curU, curV, curPitchY, curPitchC, prevY, prevU, prevV,
                                      prevPitchY, prevPitchC, outY, outU, outV, outPitchY, outPitchC, dcDiffOut, min,
                                      max, offset, gain, work, lumaSadOut);
}

uint8_t ZetVideoMbAnalyzeBlendSse2(const ZetVideoMbAnalysisParams *params, const uint8_t *curY, const uint8_t *curU,
                                   const uint8_t *curV, int32_t curPitchY, int32_t curPitchC, const uint8_t *prevY,
                                   const uint8_t *prevU, const uint8_t *prevV, int32_t prevPitchY, int32_t prevPitchC,
                                   uint8_t *outY, uint8_t *outU, uint8_t *outV, int32_t outPitchY, int32_t outPitchC,
                                   uint32_t *dcDiffOut, uint32_t min, uint32_t max, uint32_t offset, uint32_t gain,
                                   uint8_t *work, uint32_t *lumaSadOut) {
    return VideoMbAnalysisSse2Analyze(true, params, curY, curU, curV, curPitchY, curPitchC, prevY, prevU, prevV,
                                      prevPitchY, prevPitchC, outY, outU, outV, outPitchY, outPitchC, dcDiffOut, min,
                                      max, offset, gain, work, lumaSadOut);
}

void ZetVideoMbSelectSse2(uint32_t threshold, const uint8_t *aY, const uint8_t *aU, const uint8_t *aV,
                          int32_t aPitchY, int32_t aPitchC, const uint8_t *bY, const uint8_t *bU, const uint8_t *bV,
                          int32_t bPitchY, int32_t bPitchC, uint8_t *outY, uint8_t *outU, uint8_t *outV,
                          int32_t outPitchY, int32_t outPitchC, uint32_t planeMask) {
    const __m128i t = _mm_set1_epi8((char)threshold); // low byte only
    // Each mask bit enables one plane: 1 for Y, 2 for U, 4 for V. For a clear bit nothing is read
    // or written in that plane.
    if ((planeMask & 1) != 0)
        SelectRows(t, aY, aPitchY, bY, bPitchY, outY, outPitchY, 16);
    if ((planeMask & 2) != 0)
        SelectRows(t, aU, aPitchC, bU, bPitchC, outU, outPitchC, 8);
    if ((planeMask & 4) != 0)
        SelectRows(t, aV, aPitchC, bV, bPitchC, outV, outPitchC, 8);
}
