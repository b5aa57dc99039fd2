// Internal to the video library: the pieces the portable conversions share
// with their vector versions. A vector version converts the leading column
// pairs of each row pair and hands the rest to the portable walk below, which
// starts at a given column pair and reads the same dither noise by position.
#pragma once

#include <cstddef>

#include "Os/ZetTypes.h"
#include "video/ZetVideoKernelTable.h"

enum class ZetVideoRgbOutput : uint8_t { Rgba, Bgra, BgraBt709, Argb, Abgr };
enum class ZetVideoPackedLayout : uint8_t { Yuyv, Uyvy };
enum class ZetVideoRgb24Layout : uint8_t { Rgb, Bgr };

// Factors of Y, U and V over R, G and B (all >> 8), for the RGB importers.
struct ZetVideoRgbFactors {
    int32_t yr, yg, yb, ur, ug, ub, vr, vg, vb;
};
inline constexpr ZetVideoRgbFactors gZetVideoRgbBt601 = {66, 129, 25, -38, -74, 112, 112, -94, -18};
inline constexpr ZetVideoRgbFactors gZetVideoRgbBt709 = {47, 157, 16, -26, -87, 112, 112, -102, -10};

// The exports to RGB in the vector versions' fixed point (16-bit lanes):
// red (v rv >> 7) - ro, green go - ((u gu + v gv) >> 6), blue (u bu >> 6) - bo,
// each added to (y 149 >> 7) and saturated to a byte.
struct ZetVideoToRgbFactors {
    int16_t rv, ro, gu, gv, go, bu, bo;
};
inline constexpr ZetVideoToRgbFactors gZetVideoToRgbBt601 = {204, 223, 25, 52, 135, 129, 277};
inline constexpr ZetVideoToRgbFactors gZetVideoToRgbBt709 = {229, 248, 14, 34, 78, 135, 289};

// Byte order of an output pixel: which of R, G, B, A comes first in memory.
enum class ZetVideoChannel : uint8_t { R, G, B, A };
struct ZetVideoPixelOrder {
    ZetVideoChannel c[4];
};
inline constexpr ZetVideoPixelOrder gZetVideoOrderRgba = {
    {ZetVideoChannel::R, ZetVideoChannel::G, ZetVideoChannel::B, ZetVideoChannel::A}};
inline constexpr ZetVideoPixelOrder gZetVideoOrderBgra = {
    {ZetVideoChannel::B, ZetVideoChannel::G, ZetVideoChannel::R, ZetVideoChannel::A}};
inline constexpr ZetVideoPixelOrder gZetVideoOrderArgb = {
    {ZetVideoChannel::A, ZetVideoChannel::R, ZetVideoChannel::G, ZetVideoChannel::B}};
inline constexpr ZetVideoPixelOrder gZetVideoOrderAbgr = {
    {ZetVideoChannel::A, ZetVideoChannel::B, ZetVideoChannel::G, ZetVideoChannel::R}};

// Dither level (0 off, at most 3) and the three noise cursors of one conversion.
struct ZetVideoDitherCursors {
    int32_t level;
    uint32_t luma, u, v;
};

// A source of |height| rows: starts at the last row for a negative height.
struct ZetVideoSourceRows {
    const uint8_t *start;
    ptrdiff_t pitch;
    int32_t rows;
    ZetVideoSourceRows(const uint8_t *src, int32_t srcPitch, int32_t height)
        : start(src), pitch(srcPitch), rows(height < 0 ? -height : height) {
        if (height < 0) {
            start += (ptrdiff_t)(rows - 1) * srcPitch;
            pitch = -pitch;
        }
    }
    const uint8_t *Row(int32_t r) const { return start + r * pitch; }
};

// Row pairs [firstRowPair, endRowPair) from column pair firstPair on; an end
// of -1 stands for every row pair, the repeated odd last row included.
struct ZetVideoPairRegion {
    int32_t firstRowPair, endRowPair, firstPair;
};

// Levels above 3 act as 3, below 0 as 0. Three ZetRandomGetBytes draws when on;
// a failed draw gives the cursor of a zeroed value.
ZetVideoDitherCursors ZetVideoDitherCursorsDraw(int32_t ditherLevel, uint32_t chromaMask);

#define ZET_VIDEO_IMPORT_ARGS_                                                                                         \
    uint8_t *dstY, int32_t pitchY, uint8_t *dstU, int32_t pitchU, uint8_t *dstV, int32_t pitchV, const uint8_t *src,  \
        int32_t srcPitch, int32_t width, int32_t height
#define ZET_VIDEO_EXPORT_ARGS_                                                                                         \
    const uint8_t *y, int32_t pitchY, const uint8_t *u, int32_t pitchU, const uint8_t *v, int32_t pitchV,             \
        uint8_t *dst, int32_t dstPitch, uint32_t width, uint32_t height
// The portable conversions from column pair firstPair on.
void ZetVideoI420ToRgbFrom(ZET_VIDEO_EXPORT_ARGS_, const ZetVideoDitherCursors *dither, ZetVideoRgbOutput output,
                           uint32_t firstPair);
void ZetVideoI420ToPackedFrom(ZET_VIDEO_EXPORT_ARGS_, const ZetVideoDitherCursors *dither,
                              ZetVideoPackedLayout layout, uint32_t firstPair);
// Every row pair, the odd last row paired with itself.
void ZetVideoPackedToI420From(ZET_VIDEO_IMPORT_ARGS_, ZetVideoPackedLayout layout, int32_t firstPair);
void ZetVideoYuyvSignedToI420From(ZET_VIDEO_IMPORT_ARGS_, int32_t firstPair);
// Whole row pairs from firstPair on; the odd last row and column in full.
// The 4-byte forms are named by the layout of the matching export.
// M420 (two luma rows and one interleaved chroma row per group) with the
// given plane copy and U/V split; bottom-up M420 converts nothing.
void ZetVideoM420ToI420Using(ZET_VIDEO_IMPORT_ARGS_, ZetVideoPlaneKernel copy, ZetVideoSplitKernel split);
void ZetVideoRgb32ToI420From(ZET_VIDEO_IMPORT_ARGS_, ZetVideoRgbOutput form, int32_t firstPair);
void ZetVideoRgb24ToI420From(ZET_VIDEO_IMPORT_ARGS_, ZetVideoRgb24Layout layout, int32_t firstPair);
void ZetVideoPackedToI420RotatedRegion(ZET_VIDEO_IMPORT_ARGS_, int32_t angle, ZetVideoPackedLayout layout,
                                       const ZetVideoPairRegion *region);
#undef ZET_VIDEO_IMPORT_ARGS_
#undef ZET_VIDEO_EXPORT_ARGS_
