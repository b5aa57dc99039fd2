// Macroblock pre-processing: level adjustment, analysis against the previous
// picture (copy or temporal blend) and per-sample selection. The kernels keep
// no state; outputs never overlap inputs.
#include "video/ZetVideoMbAnalysisInternal.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "video/ZetVideoTemporalFilter.h"

namespace {

// Scalar kernels that compare a 16x16 luma block and its two 8x8 chroma blocks with the previous
// picture. Both analysis entry points run one shared routine and differ only in a blend flag. It
// level-adjusts the luma into work when a gain is given, picks low or high thresholds for each
// plane from the difference of the block sums, writes the output while counting changed samples,
// and turns the counts into flag bits. Luma activity is read back from the output, so the output
// has to be written first. Selection is independent of this and merges two candidate blocks under
// a plane mask.
struct Level {
    uint8_t min, max, offset, gain;
};

// The casts drop everything above bit 7, so a gain word of 0x100 becomes gain 0, which the callers
// treat as no adjustment.
Level LowBytes(uint32_t min, uint32_t max, uint32_t offset, uint32_t gain) {
    return {(uint8_t)min, (uint8_t)max, (uint8_t)offset, (uint8_t)gain};
}

// Limited to max first, then raised to min: min wins when min > max.
uint8_t Adjust(uint8_t s, const Level &l) {
    // A gain of 128 leaves the sample unscaled. With s = 200, gain 160 and offset 10 this gives 10
    // + (32000 >> 7) = 260, which a max of 235 then limits to 235. The sum can reach 763, so it
    // must stay wider than a byte until the limits are applied.
    uint32_t v = (uint32_t)l.offset + (((uint32_t)s * l.gain) >> 7);
    if (v > l.max)
        v = l.max;
    if (v < l.min)
        v = l.min;
    return (uint8_t)v;
}

// The weights add up to 16 and the 8 rounds to nearest, so equal inputs come back unchanged and
// the result fits a byte. For cur 100 and prev 120 it is 1788 >> 4 = 111.
uint8_t Blend(uint8_t cur, uint8_t prev) { return (uint8_t)((7 * cur + 9 * prev + 8) >> 4); }

// One square plane to analyse: size is both width and height, and each picture has its own pitch
// in bytes.
struct PlaneRun {
    const uint8_t *cur;
    int32_t curPitch;
    const uint8_t *prev;
    int32_t prevPitch;
    uint8_t *out;
    int32_t outPitch;
    int32_t size;
};

// Counts samples whose difference exceeds the change threshold and writes
// the output (copy or blend); returns the changed count, adds to *total.
uint32_t AnalyzePlane(const PlaneRun &p, uint8_t changeThreshold, bool blend, uint8_t blendThreshold,
                      uint32_t *total) {
    uint32_t changed = 0;
    for (int32_t y = 0; y < p.size; ++y) {
        const uint8_t *c = p.cur + (ptrdiff_t)y * p.curPitch;
        const uint8_t *r = p.prev + (ptrdiff_t)y * p.prevPitch;
        uint8_t *o = p.out + (ptrdiff_t)y * p.outPitch;
        for (int32_t x = 0; x < p.size; ++x) {
            const uint32_t d = (uint32_t)std::abs((int32_t)c[x] - (int32_t)r[x]);
            *total += d;
            // A difference equal to the threshold does not count as changed.
            changed += d > changeThreshold ? 1u : 0u;
            // Counting and blending use separate thresholds, so a sample can be counted as changed
            // and still be blended. The difference is taken from the input, so blending does not
            // alter the count or the total.
            o[x] = (blend && d <= blendThreshold) ? Blend(c[x], r[x]) : c[x];
        }
    }
    return changed;
}

// Sums |odd - even| over the eight separate pairs of each row. The step from sample 1 to sample 2
// lies between pairs and adds nothing: 10 10 50 50 yields 0.
uint32_t Activity16x16(const uint8_t *block, int32_t pitch) {
    uint32_t activity = 0;
    for (int32_t y = 0; y < 16; ++y) {
        const uint8_t *row = block + (ptrdiff_t)y * pitch;
        for (int32_t k = 0; k < 8; ++k)
            activity += (uint32_t)std::abs((int32_t)row[2 * k + 1] - (int32_t)row[2 * k]);
    }
    return activity;
}

uint8_t Analyze(bool blend, const ZetVideoMbAnalysisParams *params, const uint8_t *curY, const uint8_t *curU,
                const uint8_t *curV, int32_t curPitchY, int32_t curPitchC, const uint8_t *prevY, const uint8_t *prevU,
                const uint8_t *prevV, int32_t prevPitchY, int32_t prevPitchC, uint8_t *outY, uint8_t *outU,
                uint8_t *outV, int32_t outPitchY, int32_t outPitchC, uint32_t *dcDiffOut, uint32_t min, uint32_t max,
                uint32_t offset, uint32_t gain, uint8_t *work, uint32_t *lumaSadOut) {
    const uint8_t *lumaY = curY;
    int32_t lumaPitch = curPitchY;
    // The test looks at the low byte, as LowBytes does. With a gain, work must hold 256 bytes,
    // packed at pitch 16; without one it is not touched and the source is analysed in place.
    if ((gain & 0xFF) != 0) {
        ZetVideoLevelAdjust16x16(curY, curPitchY, work, 16, min, max, offset, gain);
        lumaY = work;
        lumaPitch = 16;
    }
    const uint32_t dc = ZetVideoBlockSumDifference16x16(prevY, prevPitchY, lumaY, lumaPitch, 16, 16);
    *dcDiffOut = dc;
    // Strictly greater: a difference equal to dcThresholdY still selects the low thresholds.
    const bool highY = dc > params->dcThresholdY;
    uint32_t total = 0;
    const uint32_t changed =
        AnalyzePlane({lumaY, lumaPitch, prevY, prevPitchY, outY, outPitchY, 16},
                     highY ? params->changeThresholdHigh : params->changeThresholdLow, blend,
                     highY ? params->blendThresholdYHigh : params->blendThresholdYLow, &total);
    if (lumaSadOut != nullptr)
        *lumaSadOut = total;
    // Measured on what was written: the blend for slot 76, the prepared luma for 75.
    const uint32_t activity = Activity16x16(outY, outPitchY);

    uint32_t changedC[2];
    const uint8_t *cur[2] = {curU, curV}, *prev[2] = {prevU, prevV};
    uint8_t *out[2] = {outU, outV};
    // Chroma gets no level adjustment. Each plane chooses its thresholds from its own block sums,
    // so U may use the high set while V uses the low one.
    for (int plane = 0; plane < 2; ++plane) {
        const bool high =
            ZetVideoBlockSumDifference16x16(cur[plane], curPitchC, prev[plane], prevPitchC, 8, 8) >
            params->dcThresholdC;
        // AnalyzePlane adds to its total unconditionally, so it needs a valid target even though
        // no flag depends on the chroma sum.
        uint32_t unused = 0;
        changedC[plane] = AnalyzePlane({cur[plane], curPitchC, prev[plane], prevPitchC, out[plane], outPitchC, 8},
                                       high ? params->changeThresholdHigh : params->changeThresholdLow, blend,
                                       high ? params->blendThresholdCHigh : params->blendThresholdCLow, &unused);
    }

    // Bits 0x01, 0x02 and 0x04 stand for Y, U and V within their change limits, and 0x10 for low
    // luma activity; 0x08 stays clear. The limits for changes are inclusive. As maxChangedY is a
    // byte, a luma block with all 256 samples changed cannot get 0x01.
    uint8_t flags = 0;
    if (changed <= params->maxChangedY && total <= params->maxSadY)
        flags |= 0x01;
    if (changedC[0] <= params->maxChangedU)
        flags |= 0x02;
    if (changedC[1] <= params->maxChangedV)
        flags |= 0x04;
    // Strict, unlike the limits above: a maxActivityY of 0 keeps this bit clear even for a flat
    // block.
    if (activity < params->maxActivityY)
        flags |= 0x10;
    return flags;
}

// Takes a where it differs from b by more than the threshold and b otherwise, ties included. The
// full 32-bit threshold counts, so 255 or more yields b everywhere.
void SelectPlane(uint32_t threshold, const uint8_t *a, int32_t aPitch, const uint8_t *b, int32_t bPitch, uint8_t *out,
                 int32_t outPitch, int32_t size) {
    for (int32_t y = 0; y < size; ++y) {
        for (int32_t x = 0; x < size; ++x) {
            const uint8_t va = a[(ptrdiff_t)y * aPitch + x], vb = b[(ptrdiff_t)y * bPitch + x];
            out[(ptrdiff_t)y * outPitch + x] = (uint32_t)std::abs((int32_t)va - (int32_t)vb) > threshold ? va : vb;
        }
    }
}

} // namespace

void ZetVideoLevelAdjust16x16(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch, uint32_t min,
                              uint32_t max, uint32_t offset, uint32_t gain) {
    const Level level = LowBytes(min, max, offset, gain);
    for (int32_t y = 0; y < 16; ++y) {
        const uint8_t *s = src + (ptrdiff_t)y * srcPitch;
        uint8_t *d = dst + (ptrdiff_t)y * dstPitch;
        // Gain 0 means a plain copy: offset, min and max are ignored too.
        if (level.gain == 0) {
            memcpy(d, s, 16);
            continue;
        }
        for (int32_t x = 0; x < 16; ++x)
            d[x] = Adjust(s[x], level);
    }
}

uint8_t ZetVideoMbAnalyzeCopy(const ZetVideoMbAnalysisParams *params, const uint8_t *curY, const uint8_t *curU,
                              const uint8_t *curV, int32_t curPitchY, int32_t curPitchC, const uint8_t *prevY,
                              const uint8_t *prevU, const uint8_t *prevV, int32_t prevPitchY, int32_t prevPitchC,
                              uint8_t *outY, uint8_t *outU, uint8_t *outV, int32_t outPitchY, int32_t outPitchC,
                              uint32_t *dcDiffOut, uint32_t min, uint32_t max, uint32_t offset, uint32_t gain,
                              uint8_t *work, uint32_t *lumaSadOut) {
    return Analyze(false, params, curY, curU, curV, curPitchY, curPitchC, prevY, prevU, prevV, prevPitchY, prevPitchC,
                   outY, outU, outV, outPitchY, outPitchC, dcDiffOut, min, max, offset, gain, work, lumaSadOut);
}

uint8_t ZetVideoMbAnalyzeBlend(const ZetVideoMbAnalysisParams *params, const uint8_t *curY, const uint8_t *curU,
                               const uint8_t *curV, int32_t curPitchY, int32_t curPitchC, const uint8_t *prevY,
                               const uint8_t *prevU, const uint8_t *prevV, int32_t prevPitchY, int32_t prevPitchC,
                               uint8_t *outY, uint8_t *outU, uint8_t *outV, int32_t outPitchY, int32_t outPitchC,
                               uint32_t *dcDiffOut, uint32_t min, uint32_t max, uint32_t offset, uint32_t gain,
                               uint8_t *work, uint32_t *lumaSadOut) {
    return Analyze(true, params, curY, curU, curV, curPitchY, curPitchC, prevY, prevU, prevV, prevPitchY, prevPitchC,
                   outY, outU, outV, outPitchY, outPitchC, dcDiffOut, min, max, offset, gain, work, lumaSadOut);
}

void ZetVideoMbSelect(uint32_t threshold, const uint8_t *aY, const uint8_t *aU, const uint8_t *aV, int32_t aPitchY,
                      int32_t aPitchC, const uint8_t *bY, const uint8_t *bU, const uint8_t *bV, int32_t bPitchY,
                      int32_t bPitchC, uint8_t *outY, uint8_t *outU, uint8_t *outV, int32_t outPitchY,
                      int32_t outPitchC, uint32_t planeMask) {
    // A plane whose bit is clear is skipped, and its output keeps its former contents.
    if ((planeMask & 1) != 0)
        SelectPlane(threshold, aY, aPitchY, bY, bPitchY, outY, outPitchY, 16);
    if ((planeMask & 2) != 0)
        SelectPlane(threshold, aU, aPitchC, bU, bPitchC, outU, outPitchC, 8);
    if ((planeMask & 4) != 0)
        SelectPlane(threshold, aV, aPitchC, bV, bPitchC, outV, outPitchC, 8);
}
