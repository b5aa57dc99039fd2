// Plane scaling: the portable 16-phase kernels of the kernel table (slots 62
// to 69) and the two three-plane scalers, which take the exact 2:1, 4:1 and
// 4:3 kernels when the sizes allow. Positions are 32-bit fixed point, so
// every size must stay below 8192; larger ones are refused.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "video/ZetVideoKernelTableInternal.h"
#include "video/ZetVideoScaleInternal.h"
#include "video/ZetVideoScale.h"

namespace {

// Resamples planes of 8-bit samples. Horizontal and Vertical are the shared loops behind the eight
// exported kernels: each asks Positions for a source position, lets Filter weigh the samples
// around it and has Put turn the sum into an output sample. The picture scalers sit on top: they
// check sizes, let ExactPath look for a fixed ratio, and run one operation over Y, U and V through
// ForEachPlane. They reach kernels through ZetVideoKernelTable rather than by calling the
// functions here. Scratch memory is allocated once per call, shared by the three planes in turn
// and released before returning.
constexpr int32_t kMaximumSize = ZET_VIDEO_SCALE_MAXIMUM_SIZE;
using Position = ZetVideoScalePosition;
using Positions = ZetVideoScalePositions;
// Indexed by phase, then by tap 0 to 3. Put's shifts treat a set of taps as adding up to 32, the
// same scale as the bilinear weights.
constexpr auto &kBicubic = gZetVideoBicubicTaps;
using ZetVideoScaleInternal::ClampIndex;
// Saturates instead of wrapping, so a filter sum that falls below 0 or above 255 becomes 0 or 255.
inline uint8_t VideoScaleClamp255(int32_t v) { return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Sums of taps over samples read by sample(k) for source index k (clamped).
template <typename Sample> int32_t Bilinear(const Position &p, int32_t size, Sample sample) {
    // The two weights add up to 32 at each phase. With phase 4 and samples 100 and 200 the sum is
    // 24 * 100 + 8 * 200 = 4000, which Put<Byte8> turns into (4000 + 16) >> 5 = 125.
    return (32 - 2 * p.phase) * sample(ClampIndex(p.left, size)) + 2 * p.phase * sample(ClampIndex(p.left + 1, size));
}
// Four taps around the position: source samples left - 1 to left + 2. Each index is clamped on its
// own, so near an edge the edge sample is used by several taps.
template <typename Sample> int32_t Bicubic(const Position &p, int32_t size, Sample sample) {
    int32_t sum = 0;
    for (int32_t k = 0; k < 4; ++k)
        sum += kBicubic[p.phase][k] * sample(ClampIndex(p.left - 1 + k, size));
    return sum;
}

// Chosen at compile time, so the inner loops carry no branch for the filter or the output format.
enum class VideoScaleTaps : uint8_t { Bilinear, Bicubic };
// How a sum becomes an output sample.
enum class Output : uint8_t { Byte8, Sum16, Byte16 };

template <VideoScaleTaps T, typename Sample> int32_t Filter(const Position &p, int32_t size, Sample sample) {
    if constexpr (T == VideoScaleTaps::Bilinear)
        return Bilinear(p, size, sample);
    else
        return Bicubic(p, size, sample);
}

// Byte8 ends a single pass, with sums scaled by 32. Sum16 keeps such a sum unrounded for a second
// pass, and Byte16 ends that second pass, where the scales multiply to 32 * 32 = 1024. Pairing
// Sum16 with anything but Byte16 would leave the result scaled wrongly.
template <Output O, typename Out> inline void Put(Out *dst, int32_t sum) {
    // 16 and 512 are half of the divisors 32 and 1024, so the shift rounds to nearest. Clamping
    // comes after the shift because it works on sample values, not on scaled sums.
    if constexpr (O == Output::Byte8)
        *dst = VideoScaleClamp255((sum + 16) >> 5);
    else if constexpr (O == Output::Byte16)
        *dst = VideoScaleClamp255((sum + 512) >> 10);
    else
        *dst = (int16_t)sum;
}

// One output column at a time over all rows.
template <VideoScaleTaps T, Output O, typename In, typename Out>
void Horizontal(const In *src, ptrdiff_t srcPitch, int32_t srcWidth, int32_t rows, Out *dst, ptrdiff_t dstPitch,
                int32_t dstWidth) {
    // A refused size returns with dst untouched and nothing reported, so callers have to check
    // sizes themselves. A rows count of 0 needs no test, as the loop then does not run.
    if (srcWidth <= 0 || dstWidth <= 0 || srcWidth > kMaximumSize || dstWidth > kMaximumSize)
        return;
    const Positions positions(srcWidth, dstWidth);
    for (int32_t j = 0; j < dstWidth; ++j) {
        // The position depends on the column alone, so it is computed once and used for every row.
        const Position p = positions.At(j);
        for (int32_t r = 0; r < rows; ++r) {
            // Pitches count elements of In and Out, not bytes. For the 16-bit kernels a pitch of
            // 656 therefore means 1312 bytes.
            const In *row = src + r * srcPitch;
            Put<O>(dst + r * dstPitch + j, Filter<T>(p, srcWidth, [row](int32_t k) { return (int32_t)row[k]; }));
        }
    }
}

template <VideoScaleTaps T, Output O, typename In, typename Out>
void Vertical(const In *src, ptrdiff_t srcPitch, int32_t width, int32_t srcHeight, Out *dst, ptrdiff_t dstPitch,
              int32_t dstHeight) {
    // Width is tested here as well, since the padding below reads out[0] and out[width - 1], which
    // a row without samples does not have.
    if (srcHeight <= 0 || dstHeight <= 0 || srcHeight > kMaximumSize || dstHeight > kMaximumSize || width <= 0)
        return;
    const Positions positions(srcHeight, dstHeight);
    for (int32_t i = 0; i < dstHeight; ++i) {
        // One position serves the whole output row; the filter then runs down the source column x,
        // stepping by srcPitch.
        const Position p = positions.At(i);
        Out *out = dst + i * dstPitch;
        for (int32_t x = 0; x < width; ++x)
            Put<O>(out + x, Filter<T>(p, srcHeight, [&](int32_t k) { return (int32_t)src[k * srcPitch + x]; }));
        // Only the 16-bit intermediate is padded. Its destination therefore needs two writable
        // samples before the first row, and a pitch of at least width + 5 so that one row's
        // padding does not overwrite its neighbour.
        if constexpr (O == Output::Sum16) {
            // Padding for the horizontal pass: 2 before, 3 after each row.
            out[-2] = out[-1] = out[0];
            out[width] = out[width + 1] = out[width + 2] = out[width - 1];
        }
    }
}

// Source and target sizes of one scaling call and the three planes.
struct PlaneSet {
    // Pitches are in bytes, one per plane, because U and V may be laid out differently.
    const uint8_t *y, *u, *v;
    int32_t pitchY, pitchU, pitchV;
};
struct TargetSet {
    uint8_t *y, *u, *v;
    int32_t pitchY, pitchU, pitchV;
};

// Runs before any size arithmetic: with both ends bounded, products such as 4 * tw or sw * 256
// stay well inside 32 bits, and the divisions by tw and th cannot meet a zero.
bool SizesUsable(int32_t sw, int32_t sh, int32_t tw, int32_t th) {
    return sw > 0 && sh > 0 && tw > 0 && th > 0 && sw <= kMaximumSize && sh <= kMaximumSize && tw <= kMaximumSize &&
           th <= kMaximumSize;
}

// The exact 2:1, 4:1 and 4:3 reductions; false when none applies.
enum class Exact : uint8_t { None, Half, Quarter, ThreeQuarters };
// Both dimensions must shrink by the same ratio. 640 x 480 to 480 x 360 gives 3 * 640 = 4 * 480
// and 3 * 480 = 4 * 360, with chroma 240 x 180 divisible by 3, so it is ThreeQuarters. 12 x 12 to
// 9 x 9 has the ratio too, but its chroma is 4 x 4, so it is None.
Exact ExactPath(int32_t sw, int32_t sh, int32_t tw, int32_t th) {
    if (sw == 2 * tw && sh == 2 * th)
        return Exact::Half;
    if (sw == 4 * tw && sh == 4 * th)
        return Exact::Quarter;
    // The 4:3 kernel writes whole 3 x 3 tiles: every plane's size must be a
    // multiple of 3 (the chroma's too), or the general path is taken.
    if (3 * sw == 4 * tw && 3 * sh == 4 * th && (tw / 2) % 3 == 0 && (th / 2) % 3 == 0)
        return Exact::ThreeQuarters;
    return Exact::None;
}

// Calls plane(src, srcPitch, dst, dstPitch, targetWidth, targetHeight,
// sourceWidth, sourceHeight) for Y, U and V.
template <typename PerPlane>
void ForEachPlane(const PlaneSet &s, const TargetSet &t, int32_t sw, int32_t sh, int32_t tw, int32_t th,
                  PerPlane plane) {
    // The last argument, true for Y only, lets a caller pick a different filter for luma. Chroma
    // sizes are halved rounding down, so a target 1 sample wide has chroma planes of width 0.
    plane(s.y, s.pitchY, t.y, t.pitchY, tw, th, sw, sh, true);
    plane(s.u, s.pitchU, t.u, t.pitchU, tw / 2, th / 2, sw / 2, sh / 2, false);
    plane(s.v, s.pitchV, t.v, t.pitchV, tw / 2, th / 2, sw / 2, sh / 2, false);
}

// Returns false only when the scratch memory for the 4:1 path is refused, or for None, which the
// callers handle before coming here.
bool ScaleExact(Exact path, const PlaneSet &s, const TargetSet &t, int32_t sw, int32_t sh, int32_t tw, int32_t th,
                ZetAllocator *allocator) {
    const ZetVideoKernels &k = ZetVideoKernelTable;
    switch (path) {
    case Exact::Half:
        ForEachPlane(s, t, sw, sh, tw, th,
                     [&](const uint8_t *src, int32_t sp, uint8_t *dst, int32_t dp, int32_t w, int32_t h, int32_t,
                         int32_t, bool) {
                         // A target of width or height 1 halves to an empty chroma plane, which
                         // must not reach the kernel. The other two ratios are guarded the same
                         // way.
                         if (w > 0 && h > 0)
                             k.DownscaleHalfFiltered(src, sp, dst, dp, w, h, ZET_FALSE, ZET_FALSE);
                     });
        return true;
    case Exact::Quarter: {
        // Sized for luma, source width by target height, and reused for the smaller chroma planes.
        // 640 x 480 to 160 x 120 takes 640 * 120 = 76800 bytes.
        const size_t size = (size_t)sw * th;
        auto *work = static_cast<uint8_t *>(ZetAllocatorAllocate(allocator, size));
        if (work == nullptr)
            return false;
        ForEachPlane(s, t, sw, sh, tw, th,
                     [&](const uint8_t *src, int32_t sp, uint8_t *dst, int32_t dp, int32_t w, int32_t h, int32_t,
                         int32_t, bool) {
                         if (w > 0 && h > 0)
                             k.DownscaleQuarter(src, sp, dst, dp, work, w, h);
                     });
        ZetAllocatorDeallocate(allocator, work, size);
        return true;
    }
    case Exact::ThreeQuarters:
        ForEachPlane(s, t, sw, sh, tw, th,
                     [&](const uint8_t *src, int32_t sp, uint8_t *dst, int32_t dp, int32_t w, int32_t h, int32_t,
                         int32_t, bool) {
                         if (w > 0 && h > 0)
                             k.DownscaleThreeQuarters(src, sp, dst, dp, w, h);
                     });
        return true;
    case Exact::None:
        break;
    }
    return false;
}

// Bilinear with 8-bit fractions, no half-sample offset; chroma takes the luma
// tables' entries with its second tap held inside the chroma plane.
bool ScaleBilinear(const PlaneSet &s, const TargetSet &t, int32_t sw, int32_t sh, int32_t tw, int32_t th,
                   ZetAllocator *allocator) {
    // One column or row of the target: the source index of its first tap and two weights that add
    // up to 256.
    struct Entry {
        uint32_t first, second, weight0, weight1;
    };
    // Columns and rows share one block, so there is a single failure to handle, before anything is
    // written, and a single release. The same size must be given back to the allocator.
    const size_t size = sizeof(Entry) * (size_t)(tw + th);
    auto *entries = static_cast<Entry *>(ZetAllocatorAllocate(allocator, size));
    if (entries == nullptr)
        return false;
    Entry *columns = entries, *rows = entries + tw;
    // Source step per target sample in 1/256 units, rounded down. Scaling 100 to 80 gives 100 *
    // 256 / 80 = 320, a step of 1.25 samples.
    const uint32_t dx = (uint32_t)(sw * 256 / tw), dy = (uint32_t)(sh * 256 / th);
    for (int32_t j = 0; j < tw; ++j) {
        // With dx = 320, column 1 is at 320: first sample 1, weights 192 and 64. Because dx is
        // rounded down, the last luma column, (tw - 1) * dx / 256, stays below sw.
        const uint32_t p = (uint32_t)j * dx;
        columns[j] = {p >> 8, p >> 8, 256 - (p & 255), p & 255};
    }
    for (int32_t i = 0; i < th; ++i) {
        const uint32_t p = (uint32_t)i * dy;
        rows[i] = {p >> 8, p >> 8, 256 - (p & 255), p & 255};
    }
    ForEachPlane(s, t, sw, sh, tw, th,
                 [&](const uint8_t *src, int32_t sp, uint8_t *dst, int32_t dp, int32_t w, int32_t h, int32_t srcW,
                     int32_t srcH, bool) {
                     for (int32_t i = 0; i < h; ++i) {
                         // On the last source row y1 equals y0, so the row is blended with itself
                         // instead of reading past the plane.
                         const uint32_t y0 = rows[i].first, y1 = std::min(y0 + 1, (uint32_t)srcH - 1);
                         const uint8_t *r0 = src + (ptrdiff_t)y0 * sp, *r1 = src + (ptrdiff_t)y1 * sp;
                         for (int32_t j = 0; j < w; ++j) {
                             const Entry &c = columns[j];
                             const uint32_t x0 = c.first, x1 = std::min(x0 + 1, (uint32_t)srcW - 1);
                             // Blends horizontally in both rows first, rounding each result to 8
                             // bits, then vertically. As each weight pair adds up to 256, the
                             // largest result is (256 * 255 + 128) >> 8 = 255, and no clamp is
                             // needed.
                             const uint32_t h0 = (c.weight0 * r0[x0] + c.weight1 * r0[x1] + 128) >> 8;
                             const uint32_t h1 = (c.weight0 * r1[x0] + c.weight1 * r1[x1] + 128) >> 8;
                             const uint32_t value = (rows[i].weight0 * h0 + rows[i].weight1 * h1 + 128) >> 8;
                             dst[(ptrdiff_t)i * dp + j] = (uint8_t)value;
                         }
                     }
                 });
    ZetAllocatorDeallocate(allocator, entries, size);
    return true;
}

} // namespace

// The unnamed last parameter is the work area that the table's horizontal kernels accept. The
// portable kernels compute positions as they go and ignore it.
void ZetVideoScaleHorizontalBilinear(const uint8_t *src, int32_t srcPitch, int32_t srcWidth, int32_t rows,
                                     uint8_t *dst, int32_t dstPitch, int32_t dstWidth, void *) {
    Horizontal<VideoScaleTaps::Bilinear, Output::Byte8>(src, srcPitch, srcWidth, rows, dst, dstPitch, dstWidth);
}
void ZetVideoScaleHorizontalBicubic(const uint8_t *src, int32_t srcPitch, int32_t srcWidth, int32_t rows,
                                    uint8_t *dst, int32_t dstPitch, int32_t dstWidth, void *) {
    Horizontal<VideoScaleTaps::Bicubic, Output::Byte8>(src, srcPitch, srcWidth, rows, dst, dstPitch, dstWidth);
}
// First half of the two-pass luma path when the height grows. The output is 32 times the sample
// scale and must go through a From16 kernel; dstPitch counts 16-bit samples.
void ZetVideoScaleHorizontalBicubicTo16(const uint8_t *src, int32_t srcPitch, int32_t srcWidth, int32_t rows,
                                        int16_t *dst, int32_t dstPitch, int32_t dstWidth, void *) {
    Horizontal<VideoScaleTaps::Bicubic, Output::Sum16>(src, srcPitch, srcWidth, rows, dst, dstPitch, dstWidth);
}
void ZetVideoScaleHorizontalBicubicFrom16(const int16_t *src, int32_t srcPitch, int32_t srcWidth, int32_t rows,
                                          uint8_t *dst, int32_t dstPitch, int32_t dstWidth, void *) {
    Horizontal<VideoScaleTaps::Bicubic, Output::Byte16>(src, srcPitch, srcWidth, rows, dst, dstPitch, dstWidth);
}
void ZetVideoScaleVerticalBilinear(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t srcHeight,
                                   uint8_t *dst, int32_t dstPitch, int32_t dstHeight) {
    Vertical<VideoScaleTaps::Bilinear, Output::Byte8>(src, srcPitch, width, srcHeight, dst, dstPitch, dstHeight);
}
void ZetVideoScaleVerticalBicubic(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t srcHeight,
                                  uint8_t *dst, int32_t dstPitch, int32_t dstHeight) {
    Vertical<VideoScaleTaps::Bicubic, Output::Byte8>(src, srcPitch, width, srcHeight, dst, dstPitch, dstHeight);
}
// The one pairing that pads its rows, so dst must not point at the very start of a buffer.
void ZetVideoScaleVerticalBicubicTo16(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t srcHeight,
                                      int16_t *dst, int32_t dstPitch, int32_t dstHeight) {
    Vertical<VideoScaleTaps::Bicubic, Output::Sum16>(src, srcPitch, width, srcHeight, dst, dstPitch, dstHeight);
}
void ZetVideoScaleVerticalBicubicFrom16(const int16_t *src, int32_t srcPitch, int32_t width, int32_t srcHeight,
                                        uint8_t *dst, int32_t dstPitch, int32_t dstHeight) {
    Vertical<VideoScaleTaps::Bicubic, Output::Byte16>(src, srcPitch, width, srcHeight, dst, dstPitch, dstHeight);
}

// Unlike the filtered scaler this accepts odd sizes. Equal source and target sizes match no exact
// ratio and go through ScaleBilinear with a step of 256.
ZetBool ZetVideoScaleI420PlanesChecked(const uint8_t *srcY, int32_t srcPitchY, const uint8_t *srcU,
                                       int32_t srcPitchU, const uint8_t *srcV, int32_t srcPitchV, int32_t srcWidth,
                                       int32_t srcHeight, uint8_t *dstY, int32_t dstPitchY, uint8_t *dstU,
                                       int32_t dstPitchU, uint8_t *dstV, int32_t dstPitchV, int32_t dstWidth,
                                       int32_t dstHeight, ZetAllocator *allocator) {
    if (!SizesUsable(srcWidth, srcHeight, dstWidth, dstHeight))
        return ZET_FALSE;
    const PlaneSet s = {srcY, srcU, srcV, srcPitchY, srcPitchU, srcPitchV};
    const TargetSet t = {dstY, dstU, dstV, dstPitchY, dstPitchU, dstPitchV};
    const Exact path = ExactPath(srcWidth, srcHeight, dstWidth, dstHeight);
    if (path != Exact::None)
        return ScaleExact(path, s, t, srcWidth, srcHeight, dstWidth, dstHeight, allocator) ? ZET_TRUE : ZET_FALSE;
    return ScaleBilinear(s, t, srcWidth, srcHeight, dstWidth, dstHeight, allocator) ? ZET_TRUE : ZET_FALSE;
}

void ZetVideoScaleI420Planes(const uint8_t *srcY, int32_t srcPitchY, const uint8_t *srcU, int32_t srcPitchU,
                             const uint8_t *srcV, int32_t srcPitchV, int32_t srcWidth, int32_t srcHeight,
                             uint8_t *dstY, int32_t dstPitchY, uint8_t *dstU, int32_t dstPitchU, uint8_t *dstV,
                             int32_t dstPitchV, int32_t dstWidth, int32_t dstHeight, ZetAllocator *allocator) {
    // The result is dropped, so a caller that must know whether the target was written has to use
    // the checked version.
    ZetVideoScaleI420PlanesChecked(srcY, srcPitchY, srcU, srcPitchU, srcV, srcPitchV, srcWidth, srcHeight, dstY,
                                   dstPitchY, dstU, dstPitchU, dstV, dstPitchV, dstWidth, dstHeight, allocator);
}

ZetBool ZetVideoScaleI420PlanesFiltered(const uint8_t *srcY, int32_t srcPitchY, const uint8_t *srcU,
                                        int32_t srcPitchU, const uint8_t *srcV, int32_t srcPitchV, int32_t srcWidth,
                                        int32_t srcHeight, uint8_t *dstY, int32_t dstPitchY, uint8_t *dstU,
                                        int32_t dstPitchU, uint8_t *dstV, int32_t dstPitchV, int32_t dstWidth,
                                        int32_t dstHeight, ZetAllocator *allocator) {
    const int32_t sw = srcWidth, sh = srcHeight, tw = dstWidth, th = dstHeight;
    // Even sizes make each chroma plane exactly half of luma, so the comparisons of source and
    // target size below come out the same for all three planes.
    if (!SizesUsable(sw, sh, tw, th) || sw % 2 != 0 || sh % 2 != 0 || tw % 2 != 0 || th % 2 != 0)
        return ZET_FALSE;
    const PlaneSet s = {srcY, srcU, srcV, srcPitchY, srcPitchU, srcPitchV};
    const TargetSet t = {dstY, dstU, dstV, dstPitchY, dstPitchU, dstPitchV};
    const ZetVideoKernels &k = ZetVideoKernelTable;
    const Exact path = ExactPath(sw, sh, tw, th);
    if (path == Exact::Half) {
        // Blurred first, then averaged 2:1, a band of rows at a time so that
        // the blurred rows are read back from cache. Each blurred row depends
        // on the source alone, so the bands give the whole-plane result.
        constexpr int32_t kBand = 32;
        // Holds one band at luma width. Chroma bands use the same pitch sw and fill only the left
        // half.
        const size_t size = (size_t)kBand * sw;
        auto *work = static_cast<uint8_t *>(ZetAllocatorAllocate(allocator, size));
        if (work == nullptr)
            return ZET_FALSE;
        ForEachPlane(s, t, sw, sh, tw, th,
                     [&](const uint8_t *src, int32_t sp, uint8_t *dst, int32_t dp, int32_t w, int32_t, int32_t srcW,
                         int32_t srcH, bool) {
                         // The band height is even, so top / 2 is an exact target row. Targets are
                         // even as well, which leaves an even last band in each plane: 72 rows
                         // split into 32, 32 and 8 and give target rows 0 to 15, 16 to 31 and 32
                         // to 35.
                         for (int32_t top = 0; top < srcH; top += kBand) {
                             const int32_t rows = std::min(kBand, srcH - top);
                             // The two flags say whether the plane has rows above and below this
                             // band, which keeps band borders apart from the real top and bottom
                             // edges.
                             k.BlurPlane(src + (ptrdiff_t)top * sp, sp, srcW, rows, work, sw,
                                         top > 0 ? ZET_TRUE : ZET_FALSE, top + rows < srcH ? ZET_TRUE : ZET_FALSE);
                             k.DownscaleHalf(work, sw, dst + (ptrdiff_t)(top / 2) * dp, dp, w, rows / 2);
                         }
                     });
        ZetAllocatorDeallocate(allocator, work, size);
        return ZET_TRUE;
    }
    if (path != Exact::None)
        return ScaleExact(path, s, t, sw, sh, tw, th, allocator) ? ZET_TRUE : ZET_FALSE;
    // Pitch of the intermediate in 16-bit samples: a multiple of 16 and at least 16 more than the
    // wider size, which leaves room for the row padding. A width of 640 gives 671 & ~15 = 656.
    const int32_t e = (std::max(sw, tw) + 31) & ~15;
    const size_t areaSize = (size_t)2 * (e + 32) * (std::max(sh, th) + 8) + 48;
    // Then the horizontal kernels' work area: 8 bytes per destination column.
    const size_t size = areaSize + (size_t)8 * tw + 16;
    auto *block = static_cast<uint8_t *>(ZetAllocatorAllocate(allocator, size));
    if (block == nullptr)
        return ZET_FALSE;
    // Rounding the offset up moves it by at most 15 bytes, which the extra 16 bytes in size cover.
    void *columns = block + ((areaSize + 15) & ~(size_t)15);
    // 16-byte aligned, past the first four intermediate rows (room for the
    // padding the 16-bit vertical pass writes before each row).
    uint8_t *after = block + (size_t)4 * 2 * e;
    // Adds 0 to 15 bytes to reach the next multiple of 16. The slack in areaSize, 8 extra rows and
    // 48 bytes, covers this shift and the four skipped rows.
    auto *area = reinterpret_cast<int16_t *>(after + ((16 - ((uintptr_t)after & 15)) & 15));
    ForEachPlane(s, t, sw, sh, tw, th,
                 [&](const uint8_t *src, int32_t sp, uint8_t *dst, int32_t dp, int32_t w, int32_t h, int32_t srcW,
                     int32_t srcH, bool luma) {
                     if (srcW == w && srcH == h) {
                         k.CopyPlane(src, sp, dst, dp, w, h);
                     } else if (srcH == h) {
                         (luma ? k.ScaleHorizontalBicubic : k.ScaleHorizontalBilinear)(src, sp, srcW, h, dst, dp, w,
                                                                                      columns);
                     } else if (srcW == w) {
                         (luma ? k.ScaleVerticalBicubic : k.ScaleVerticalBilinear)(src, sp, w, srcH, dst, dp, h);
                     } else if (!luma) {
                         // Chroma keeps an 8-bit intermediate in the same memory. A pitch of 2 * e
                         // bytes equals e 16-bit samples, so its rows take the same space as
                         // luma's.
                         auto *bytes = reinterpret_cast<uint8_t *>(area);
                         k.ScaleVerticalBilinear(src, sp, srcW, srcH, bytes, 2 * e, h);
                         k.ScaleHorizontalBilinear(bytes, 2 * e, srcW, h, dst, dp, w, columns);
                     } else if (h < srcH) {
                         // The shrinking dimension first.
                         k.ScaleVerticalBicubicTo16(src, sp, srcW, srcH, area, e, h);
                         k.ScaleHorizontalBicubicFrom16(area, e, srcW, h, dst, dp, w, columns);
                     } else {
                         // When the height grows, the horizontal pass goes first, so the
                         // intermediate holds srcH rows rather than the larger h.
                         k.ScaleHorizontalBicubicTo16(src, sp, srcW, srcH, area, e, w, columns);
                         k.ScaleVerticalBicubicFrom16(area, e, w, srcH, dst, dp, h);
                     }
                 });
    ZetAllocatorDeallocate(allocator, block, size);
    return ZET_TRUE;
}

ZetYuv420Image *ZetYuv420ImageConstructScaledFromPlanes(ZetYuv420Image *image, uint32_t width, uint32_t height,
                                                        const uint8_t *y, int32_t pitchY, const uint8_t *u,
                                                        int32_t pitchU, const uint8_t *v, int32_t pitchV,
                                                        uint32_t srcWidth, uint32_t srcHeight, ZetAllocator *unused,
                                                        ZetAllocator *allocator) {
    // The sizes are unsigned here, and a value such as 0x80000000 would turn negative in a plain
    // cast. Capping at 8192 keeps it positive and still too large, so it is refused before the
    // image is constructed.
    if (!SizesUsable((int32_t)std::min(srcWidth, 8192u), (int32_t)std::min(srcHeight, 8192u),
                     (int32_t)std::min(width, 8192u), (int32_t)std::min(height, 8192u)))
        return nullptr;
    if (ZetYuv420ImageConstruct(image, width, height, unused, allocator) == nullptr)
        return nullptr;
    // The V plane is read with its own pitch (not the U plane's).
    if (!ZetVideoScaleI420PlanesChecked(y, pitchY, u, pitchU, v, pitchV, (int32_t)srcWidth, (int32_t)srcHeight,
                                        ZetYuv420ImageGetYData(image), (int32_t)ZetYuv420ImageGetYStride(image),
                                        ZetYuv420ImageGetUData(image), (int32_t)ZetYuv420ImageGetUStride(image),
                                        ZetYuv420ImageGetVData(image), (int32_t)ZetYuv420ImageGetVStride(image),
                                        (int32_t)width, (int32_t)height, allocator)) {
        // The image was already constructed, so it is destructed before null is returned; the
        // caller must not use or destruct it again.
        ZetYuv420ImageDestruct(image);
        return nullptr;
    }
    return image;
}

// Takes its sizes from the two images, so the even-size rule of the filtered scaler applies to
// both of them.
ZetBool ZetYuv420ImageScale(const ZetYuv420Image *source, ZetYuv420Image *destination, ZetAllocator *allocator) {
    return ZetYuv420ImageScaleRect(source, 0, 0, (int32_t)ZetYuv420ImageGetWidth(source),
                                   (int32_t)ZetYuv420ImageGetHeight(source), destination, 0, 0,
                                   (int32_t)ZetYuv420ImageGetWidth(destination),
                                   (int32_t)ZetYuv420ImageGetHeight(destination), allocator);
}

ZetBool ZetYuv420ImageScaleRect(const ZetYuv420Image *source, int32_t srcX, int32_t srcY, int32_t srcWidth,
                                int32_t srcHeight, ZetYuv420Image *destination, int32_t dstX, int32_t dstY,
                                int32_t dstWidth, int32_t dstHeight, ZetAllocator *allocator) {
    // A window outside its picture would read or write outside the planes.
    const auto inside = [](const ZetYuv420Image *image, int32_t x, int32_t y, int32_t w, int32_t h) {
        // The sums are made in 64 bits, so a large x plus w cannot wrap around and pass. Empty
        // windows pass this test and are refused later by SizesUsable.
        return x >= 0 && y >= 0 && w >= 0 && h >= 0 && (int64_t)x + w <= ZetYuv420ImageGetWidth(image) &&
               (int64_t)y + h <= ZetYuv420ImageGetHeight(image);
    };
    if (!inside(source, srcX, srcY, srcWidth, srcHeight) || !inside(destination, dstX, dstY, dstWidth, dstHeight))
        return ZET_FALSE;
    // Moves a plane pointer to the window's first sample; the pitch stays that of the whole plane.
    const auto at = [](uint8_t *data, uint32_t pitch, int32_t x, int32_t y) { return data + (ptrdiff_t)y * pitch + x; };
    const ZetYuv420Image *s = source;
    ZetYuv420Image *d = destination;
    // An odd luma origin rounds down in chroma: srcX = 3 starts at luma column 3 and chroma column
    // 1. Window origins may be odd, but window sizes may not.
    return ZetVideoScaleI420PlanesFiltered(
        at(ZetYuv420ImageGetYData(s), ZetYuv420ImageGetYStride(s), srcX, srcY), (int32_t)ZetYuv420ImageGetYStride(s),
        at(ZetYuv420ImageGetUData(s), ZetYuv420ImageGetUStride(s), srcX / 2, srcY / 2),
        (int32_t)ZetYuv420ImageGetUStride(s),
        at(ZetYuv420ImageGetVData(s), ZetYuv420ImageGetVStride(s), srcX / 2, srcY / 2),
        (int32_t)ZetYuv420ImageGetVStride(s), srcWidth, srcHeight,
        at(ZetYuv420ImageGetYData(d), ZetYuv420ImageGetYStride(d), dstX, dstY), (int32_t)ZetYuv420ImageGetYStride(d),
        at(ZetYuv420ImageGetUData(d), ZetYuv420ImageGetUStride(d), dstX / 2, dstY / 2),
        (int32_t)ZetYuv420ImageGetUStride(d),
        at(ZetYuv420ImageGetVData(d), ZetYuv420ImageGetVStride(d), dstX / 2, dstY / 2),
        (int32_t)ZetYuv420ImageGetVStride(d), dstWidth, dstHeight, allocator);
}
