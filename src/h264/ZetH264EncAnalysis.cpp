// Background classification and its carrying down the layers. Neighbour reads
// go to values no band changes in the same phase (SADs, a snapshot), so the
// result is the same for any band count.
#include "h264/ZetH264EncAnalysis.h"

#include <algorithm>
#include <cstdlib>

#include "video/ZetVideoKernelTable.h"

namespace {

enum : uint32_t {
    // With persistence on, the quiet count must exceed this, so the seventh quiet picture in a row
    // is the first that can be background.
    kPersistentQuiet = 6,
    kEarlyPictures = 24,
    kMaxThreshold = 320,
};

// Marking a macroblock sets this whole mask, while the background tests below read the luma bit
// alone.
constexpr uint8_t kBackground = ZET_H264_ENC_STATIC_ALL;

// Neighbours matching `pass`, plus the edge grant.
template <typename Pass>
uint32_t CountNeighbours(uint32_t mbWidth, uint32_t mbHeight, uint32_t mb, Pass pass) {
    // Signed coordinates let the offset of -1 from column or row 0 give a negative number that the
    // bounds test can reject; unsigned ones would wrap.
    const int32_t x = (int32_t)(mb % mbWidth), y = (int32_t)(mb / mbWidth);
    if (x > 0 && y > 0 && x + 1 < (int32_t)mbWidth && y + 1 < (int32_t)mbHeight) {
        // Inside the picture: all eight neighbours, no edge grant.
        const uint32_t above = mb - mbWidth, below = mb + mbWidth;
        return (uint32_t)pass(above - 1) + (uint32_t)pass(above) + (uint32_t)pass(above + 1) + (uint32_t)pass(mb - 1) +
               (uint32_t)pass(mb + 1) + (uint32_t)pass(below - 1) + (uint32_t)pass(below) + (uint32_t)pass(below + 1);
    }
    // A border macroblock has fewer real neighbours, so each axis on which it touches the border
    // adds 2. A corner has three neighbours and gets 4, an edge has five and gets 2, so both reach
    // at most 7. A corner therefore starts at 4 even if no neighbour matches.
    uint32_t n = 0;
    for (int32_t dy = -1; dy <= 1; ++dy)
        for (int32_t dx = -1; dx <= 1; ++dx) {
            const int32_t nx = x + dx, ny = y + dy;
            // The bounds are tested before `pass` is called, so it never receives an index outside
            // the picture.
            if ((dx != 0 || dy != 0) && nx >= 0 && ny >= 0 && nx < (int32_t)mbWidth && ny < (int32_t)mbHeight &&
                pass((uint32_t)ny * mbWidth + (uint32_t)nx))
                ++n;
        }
    if (y == 0 || y + 1 == (int32_t)mbHeight)
        n += 2;
    if (x == 0 || x + 1 == (int32_t)mbWidth)
        n += 2;
    return n;
}

// Takes the magnitude first, so a negative count resumes upwards: -3 gives 4, and 0 gives 1.
int32_t CountUp(int32_t count) { return std::abs(count) + 1; }

} // namespace

// Counts by the luma flag, not by SAD, with the same border grant. ZetH264EncClassifyBackground
// changes that flag, so the result is settled only once the neighbours have been classified.
uint32_t ZetH264EncBackgroundNeighbours(const ZetH264EncPreAnalysis *pre, uint32_t mbWidth, uint32_t mbHeight,
                                        uint32_t mb) {
    return CountNeighbours(mbWidth, mbHeight, mb,
                           [pre](uint32_t i) { return (pre[i].flags & ZET_H264_ENC_STATIC_LUMA) != 0; });
}

// Phase 0 decides from the SADs and the quiet history and stores its verdict in the record; later
// phases can only confirm or drop it, so phase 0 must come first on the same records. `first` and
// `last` are both included, and neighbours outside the band are read through their SAD, which is
// not written here.
void ZetH264EncClassifyBackground(const ZetH264EncClassifyParams *p, ZetH264EncPreAnalysis *pre,
                                  ZetH264EncMbAnalysis *layer, uint32_t first, uint32_t last) {
    const uint32_t t = p->threshold;
    const uint32_t quietLimit = p->persistence ? (uint32_t)kPersistentQuiet : 0u;
    for (uint32_t mb = first; mb <= last; ++mb) {
        ZetH264EncPreAnalysis *r = &pre[mb];
        // Kept from before any change, because the early pictures hand these flags to the layer
        // instead of the new verdict.
        const uint8_t before = r->flags;
        const uint32_t n =
            CountNeighbours(p->mbWidth, p->mbHeight, mb, [pre, t](uint32_t i) { return pre[i].sad < t; });
        const bool lumaStatic = (r->flags & ZET_H264_ENC_STATIC_LUMA) != 0;
        bool background;
        if (p->phase == 0) {
            r->flags |= ZET_H264_ENC_STATIC_LEVEL0;
            // With a threshold of 100, a SAD of 99 is quiet by itself, 150 needs at least seven
            // neighbours in the count, and 200 is quiet only if the luma flag was already set on
            // entry.
            const bool quiet = r->sad < t || lumaStatic || (r->sad < 2 * t && n > 6);
            // The count stops at 65535; wrapping to 0 would drop a long-standing background. One
            // picture that is not quiet starts it again from 0.
            r->quietCount = quiet ? (uint16_t)std::min<uint32_t>(r->quietCount + 1u, UINT16_MAX) : 0;
            background = r->quietCount > quietLimit && n > 3;
            r->background = background ? 1 : 0;
        } else {
            // Later phases accept up to twice the threshold without asking the neighbours, but
            // only where phase 0 found background.
            background = (r->sad < 2 * t || lumaStatic) && r->background == 1;
        }
        if (background) {
            r->flags |= kBackground;
            r->sinceBackground = 0;
        } else {
            r->flags &= (uint8_t)~ZET_H264_ENC_STATIC_LUMA;
            ++r->sinceBackground;
        }
        ZetH264EncMbAnalysis *a = &layer[mb];
        // Relies on sinceBackground having just been updated: it is zero exactly when this call
        // found background. Then the counter drops by one per call down to its floor; otherwise it
        // goes back to the start value.
        a->refreshCounter = r->sinceBackground != 0
                                ? (int16_t)ZET_H264_ENC_REFRESH_START
                                : (int16_t)std::max<int32_t>(a->refreshCounter - 1, ZET_H264_ENC_REFRESH_FLOOR);
        // For the first 24 coded pictures the layer does not see the verdict, though the record's
        // flags and counts already follow it. The level 0 bit is added again because `before` was
        // taken before it was set.
        if (p->codedPictures < kEarlyPictures)
            a->flags = (uint8_t)(before | (p->phase == 0 ? ZET_H264_ENC_STATIC_LEVEL0 : 0));
        else
            a->flags = r->flags;
    }
}

// Adding half the divisor rounds to nearest. In strong mode a counter of 300 gives 360 / 120 + 2 =
// 5, while 299 gives 4, which is also the minimum; otherwise 150 gives 3 and the minimum is 2. A
// counter of zero or less yields the minimum.
uint32_t ZetH264EncBackgroundFilterStrength(int32_t counter, uint32_t filterStrength) {
    const bool strong = filterStrength == 2;
    int32_t strength = 0;
    if (counter > 0)
        strength = strong ? (counter + 60) / 120 + 2 : (counter + 150) / 300 + 2;
    return (uint32_t)std::max(strength, strong ? 4 : 2);
}

void ZetH264EncFilterMacroblock(const ZetH264Picture *from, ZetH264Picture *to, uint32_t mbWidth, uint32_t mbHeight,
                                uint32_t x, uint32_t y, uint32_t strength) {
    // The vector routine keeps 16-bit row sums of the block and two rows and
    // columns around it: 975 bytes for 16 x 16 samples.
    alignas(16) uint8_t work[1024];
    // Each flag says whether a macroblock exists on that side, so the kernel can tell picture
    // borders from inner edges.
    const ZetBool left = x > 0 ? ZET_TRUE : ZET_FALSE, right = x + 1 < mbWidth ? ZET_TRUE : ZET_FALSE;
    const ZetBool top = y > 0 ? ZET_TRUE : ZET_FALSE, bottom = y + 1 < mbHeight ? ZET_TRUE : ZET_FALSE;
    struct Plane {
        const uint8_t *from;
        uint8_t *to;
        int32_t fromStride, toStride, size;
    };
    // The cast makes the product signed and pointer-sized; multiplying the unsigned row by the
    // stride directly would turn a negative stride into a huge offset. For x = 2, y = 3 the result
    // is 24 strides plus 16.
    const ptrdiff_t fromChroma = (ptrdiff_t)(8 * y) * from->chromaStride + 8 * x;
    const ptrdiff_t toChroma = (ptrdiff_t)(8 * y) * to->chromaStride + 8 * x;
    const Plane planes[3] = {
        {from->luma + (ptrdiff_t)(16 * y) * from->lumaStride + 16 * x,
         to->luma + (ptrdiff_t)(16 * y) * to->lumaStride + 16 * x, from->lumaStride, to->lumaStride, 16},
        {from->cb + fromChroma, to->cb + toChroma, from->chromaStride, to->chromaStride, 8},
        {from->cr + fromChroma, to->cr + toChroma, from->chromaStride, to->chromaStride, 8}};
    for (const Plane &p : planes)
        ZetVideoKernelTable.SmoothPlaneStrength(p.from, p.fromStride, p.size, p.size, p.to, p.toStride, work, left,
                                                right, top, bottom, strength);
}

// The histogram is both input and output: counts build up over calls, so the caller keeps it
// between pictures and clears it before the first.
uint32_t ZetH264EncAdaptThreshold(uint32_t histogram[ZET_H264_ENC_HISTOGRAM_BINS], const ZetH264EncPreAnalysis *pre,
                                  uint32_t mbCount, uint32_t percent) {
    for (uint32_t mb = 0; mb < mbCount; ++mb) {
        // SADs below 16 land in bin 0 and 16 opens bin 1; 100 gives 25 - 3 = 22. The signed type
        // is needed because small SADs go below zero before the clamp.
        const int32_t bin = (int32_t)(pre[mb].sad / 4) - 3;
        ++histogram[std::clamp<int32_t>(bin, 0, ZET_H264_ENC_HISTOGRAM_BINS - 1)];
    }
    // The first and last bins are left out of the peak search because the clamp gathers all
    // outlying SADs there. On a tie the lower bin wins.
    uint32_t peak = 1;
    for (uint32_t b = 2; b < ZET_H264_ENC_HISTOGRAM_BINS - 1; ++b)
        if (histogram[b] > histogram[peak])
            peak = b;
    // Walks up from the peak to the first bin holding less than `percent` of the peak's count:
    // with a peak of 200 and 10 percent, the first one below 20. The 64-bit product cannot
    // overflow. If nothing was counted the floor is 0 and the walk ends at the last bin.
    const uint64_t floor = (uint64_t)histogram[peak] * percent / 100;
    uint32_t bin = peak + 1;
    while (bin < ZET_H264_ENC_HISTOGRAM_BINS - 1 && histogram[bin] >= floor)
        ++bin;
    // Shrinks old counts so that newer pictures weigh more. This comes after the bin is chosen, so
    // it affects later calls only.
    if (histogram[peak] > 2 * mbCount)
        for (uint32_t b = 0; b < ZET_H264_ENC_HISTOGRAM_BINS; ++b)
            histogram[b] /= 4;
    // Bin 22 holds SADs 100 to 103 and gives 120. The chosen bin is at least 2, so the threshold
    // is at least 40, and the cap takes hold from bin 72.
    return std::min(4 * bin + 32, (uint32_t)kMaxThreshold);
}

void ZetH264EncCleanBackground(const uint8_t *snapshot, ZetH264EncMbAnalysis *layer, uint32_t mbWidth,
                               uint32_t mbHeight, uint32_t first, uint32_t last) {
    // Reads the snapshot, never the layer being changed, so a corrected macroblock cannot
    // influence the next one. The snapshot must cover the whole layer and be taken before any band
    // starts.
    auto background = [snapshot](uint32_t i) { return (snapshot[i] & ZET_H264_ENC_STATIC_LUMA) != 0; };
    for (uint32_t mb = first; mb <= last; ++mb) {
        const uint32_t x = mb % mbWidth, y = mb / mbWidth;
        const bool hasLeft = x > 0, hasRight = x + 1 < mbWidth, hasUp = y > 0, hasDown = y + 1 < mbHeight;
        const bool left = hasLeft && background(mb - 1), right = hasRight && background(mb + 1);
        const bool up = hasUp && background(mb - mbWidth), down = hasDown && background(mb + mbWidth);
        if (background(mb)) {
            // Removal needs both neighbours on an axis to exist and to be non-background, as in a
            // strip one macroblock wide. Filling a hole is the opposite case: there, a missing
            // neighbour counts as background.
            const bool horizontal = hasLeft && hasRight && !left && !right;
            const bool vertical = hasUp && hasDown && !up && !down;
            if (horizontal || vertical)
                layer[mb].flags &= (uint8_t)~kBackground;
        } else if ((!hasLeft || left) && (!hasRight || right) && (!hasUp || up) && (!hasDown || down)) {
            layer[mb].flags |= kBackground;
        }
    }
}

void ZetH264EncCarryDyadic(ZetH264EncMbAnalysis *upper, uint32_t upperWidth, uint32_t upperHeight,
                           ZetH264EncMbAnalysis *lower, uint32_t lowerWidth, uint32_t first, uint32_t last,
                           ZetBool phase0) {
    for (uint32_t mb = first; mb <= last; ++mb) {
        // Each lower macroblock covers its own 2x2 group above, so bands never share an upper
        // entry. With a lower width of 11, macroblock 25 is at column 3, row 2, and its group
        // starts at column 6, row 4.
        const uint32_t x = 2 * (mb % lowerWidth), y = 2 * (mb / lowerWidth);
        ZetH264EncMbAnalysis *quad[4];
        uint32_t n = 0;
        for (uint32_t dy = 0; dy < 2; ++dy)
            for (uint32_t dx = 0; dx < 2; ++dx)
                if (x + dx < upperWidth && y + dy < upperHeight)
                    quad[n++] = &upper[(y + dy) * upperWidth + x + dx];
        // The test for n guards a group lying wholly outside the upper layer: all_of is true for
        // an empty range, and quad[0] would then be read unset.
        const bool all = n > 0 && std::all_of(quad, quad + n, [](const ZetH264EncMbAnalysis *a) {
                             return (a->flags & ZET_H264_ENC_STATIC_LUMA) != 0;
                         });
        ZetH264EncMbAnalysis *l = &lower[mb];
        if (all) {
            l->flags = quad[0]->flags;
        } else {
            // One macroblock that is not background clears the whole group and the one below it,
            // so both layers agree. Only the level 0 bit survives in the lower flags.
            l->flags &= ZET_H264_ENC_STATIC_LEVEL0;
            for (uint32_t i = 0; i < n; ++i)
                quad[i]->flags &= (uint8_t)~kBackground;
        }
        // Counting in phase 0 alone makes the count advance once per picture however many phases
        // follow.
        if (phase0) {
            l->staticCount = all ? CountUp(l->staticCount) : 0;
            for (uint32_t i = 0; i < n; ++i)
                quad[i]->staticCount = all ? CountUp(quad[i]->staticCount) : 0;
        }
    }
}

void ZetH264EncCarryEqual(ZetH264EncMbAnalysis *upper, ZetH264EncMbAnalysis *lower, uint32_t first, uint32_t last,
                          ZetBool phase0) {
    for (uint32_t mb = first; mb <= last; ++mb) {
        lower[mb].flags = upper[mb].flags;
        // Copied before the upper count moves on: if that is 4 and the macroblock is static, phase
        // 0 leaves 4 below and 5 above.
        lower[mb].staticCount = upper[mb].staticCount;
        if (phase0)
            upper[mb].staticCount =
                (upper[mb].flags & ZET_H264_ENC_STATIC_LUMA) != 0 ? CountUp(upper[mb].staticCount) : 0;
    }
}

// Each call advances the count of static macroblocks and zeroes the others, so a second call for
// the same picture would count it twice.
void ZetH264EncCountStatic(ZetH264EncMbAnalysis *layer, uint32_t first, uint32_t last) {
    for (uint32_t mb = first; mb <= last; ++mb)
        layer[mb].staticCount = (layer[mb].flags & ZET_H264_ENC_STATIC_LUMA) != 0 ? CountUp(layer[mb].staticCount) : 0;
}
