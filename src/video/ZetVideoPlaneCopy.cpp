// Portable plane routines of the kernel table (copy, row-pair average, chroma
// de-interleaving, mirror, rotation, flip) and the three-plane helpers built on
// them. They work on raw plane pointers and pitches; the callers size the planes.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "video/ZetVideoConvert.h"
#include "video/ZetVideoKernelTableInternal.h"

namespace {

// Where source sample (column x, row y) of a width x height grid lands after a
// clockwise turn; false for angles that are not a quarter turn.
using Turn = ZetVideoTurn;

// Exchanges rows i and rows - 1 - i of a plane, in place.
void FlipPlane(uint8_t *plane, int32_t pitch, int32_t width, int32_t rows) {
    for (int32_t i = 0; i < rows / 2; ++i) {
        uint8_t *top = plane + (ptrdiff_t)i * pitch;
        uint8_t *bottom = plane + (ptrdiff_t)(rows - 1 - i) * pitch;
        std::swap_ranges(top, top + width, bottom);
    }
}

// A height below 1 turns the three planes into bottom-up reads of |height| rows
// (chroma |height| / 2): each starts at its last row and steps backwards.
void ReadBottomUp(const uint8_t **y, int32_t *pitchY, const uint8_t **u, int32_t *pitchU, const uint8_t **v,
                  int32_t *pitchV, int32_t *height) {
    if (*height >= 1)
        return;
    *height = -*height;
    const auto flip = [](const uint8_t **plane, int32_t *pitch, int32_t rows) {
        if (rows > 0)
            *plane += (ptrdiff_t)(rows - 1) * *pitch;
        *pitch = -*pitch;
    };
    flip(y, pitchY, *height);
    flip(u, pitchU, *height / 2);
    flip(v, pitchV, *height / 2);
}

} // namespace

void ZetVideoCopyPlane(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch, int32_t width,
                       int32_t height) {
    for (int32_t r = 0; r < height; ++r, src += srcPitch, dst += dstPitch)
        memcpy(dst, src, (size_t)width);
}

void ZetVideoAverageRowPairs(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch, int32_t width,
                             int32_t height) {
    for (int32_t r = 0; r < height; ++r, src += 2 * (ptrdiff_t)srcPitch, dst += dstPitch) {
        for (int32_t j = 0; j < width; ++j)
            dst[j] = (uint8_t)((src[j] + src[srcPitch + j] + 1) >> 1);
    }
}

void ZetVideoDeinterleaveUv(const uint8_t *src, int32_t srcPitch, uint8_t *dstU, int32_t pitchU, uint8_t *dstV,
                            int32_t pitchV, int32_t width, int32_t height) {
    for (int32_t r = 0; r < height; ++r, src += srcPitch, dstU += pitchU, dstV += pitchV) {
        for (int32_t j = 0; j < width; ++j) {
            dstU[j] = src[2 * j];
            dstV[j] = src[2 * j + 1];
        }
    }
}

void ZetVideoMirrorPlane(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch, int32_t width,
                         int32_t height) {
    for (int32_t r = 0; r < height; ++r, src += srcPitch, dst += dstPitch)
        std::reverse_copy(src, src + width, dst);
}

void ZetVideoDeinterleaveUvMirrored(const uint8_t *src, int32_t srcPitch, uint8_t *dstU, int32_t pitchU,
                                    uint8_t *dstV, int32_t pitchV, int32_t width, int32_t height) {
    for (int32_t r = 0; r < height; ++r, src += srcPitch, dstU += pitchU, dstV += pitchV) {
        for (int32_t j = 0; j < width; ++j) {
            dstU[width - 1 - j] = src[2 * j];
            dstV[width - 1 - j] = src[2 * j + 1];
        }
    }
}

void ZetVideoRotatePlane(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch, int32_t width,
                         int32_t height, int32_t angle) {
    const Turn turn{angle, width, height};
    if (!turn.Valid() || (angle == 0 && src == dst))
        return;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x)
            dst[turn.Offset(x, y, dstPitch)] = src[(ptrdiff_t)y * srcPitch + x];
    }
}

void ZetVideoDeinterleaveUvRotated(const uint8_t *src, int32_t srcPitch, uint8_t *dstU, int32_t pitchU,
                                   uint8_t *dstV, int32_t pitchV, int32_t width, int32_t height, int32_t angle) {
    const Turn turn{angle, width, height};
    if (!turn.Valid())
        return;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            dstU[turn.Offset(x, y, pitchU)] = src[(ptrdiff_t)y * srcPitch + 2 * x];
            dstV[turn.Offset(x, y, pitchV)] = src[(ptrdiff_t)y * srcPitch + 2 * x + 1];
        }
    }
}

// Chroma planes are taken as width / 2 by height / 2 (integer halves), so an
// odd height leaves the chroma's last allocated row in place.
void ZetVideoFlipI420(uint8_t *y, int32_t pitchY, uint8_t *u, int32_t pitchU, uint8_t *v, int32_t pitchV,
                      int32_t width, int32_t height) {
    FlipPlane(y, pitchY, width, height);
    FlipPlane(u, pitchU, width / 2, height / 2);
    FlipPlane(v, pitchV, width / 2, height / 2);
}

void ZetVideoCopyI420Planes(const uint8_t *srcY, int32_t srcPitchY, const uint8_t *srcU, int32_t srcPitchU,
                            const uint8_t *srcV, int32_t srcPitchV, uint8_t *dstY, int32_t dstPitchY, uint8_t *dstU,
                            int32_t dstPitchU, uint8_t *dstV, int32_t dstPitchV, int32_t width, int32_t height) {
    ReadBottomUp(&srcY, &srcPitchY, &srcU, &srcPitchU, &srcV, &srcPitchV, &height);
    ZetVideoKernelTable.CopyPlane(srcY, srcPitchY, dstY, dstPitchY, width, height);
    ZetVideoKernelTable.CopyPlane(srcU, srcPitchU, dstU, dstPitchU, width / 2, height / 2);
    ZetVideoKernelTable.CopyPlane(srcV, srcPitchV, dstV, dstPitchV, width / 2, height / 2);
}

void ZetVideoRotateI420Planes(const uint8_t *srcY, int32_t srcPitchY, const uint8_t *srcU, int32_t srcPitchU,
                              const uint8_t *srcV, int32_t srcPitchV, uint8_t *dstY, int32_t dstPitchY,
                              uint8_t *dstU, int32_t dstPitchU, uint8_t *dstV, int32_t dstPitchV, int32_t width,
                              int32_t height, int32_t angle) {
    ReadBottomUp(&srcY, &srcPitchY, &srcU, &srcPitchU, &srcV, &srcPitchV, &height);
    ZetVideoKernelTable.RotatePlane(srcY, srcPitchY, dstY, dstPitchY, width, height, angle);
    ZetVideoKernelTable.RotatePlane(srcU, srcPitchU, dstU, dstPitchU, width / 2, height / 2, angle);
    ZetVideoKernelTable.RotatePlane(srcV, srcPitchV, dstV, dstPitchV, width / 2, height / 2, angle);
}
