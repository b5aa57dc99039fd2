// Portable smoothing, blur and sharpening kernels of the kernel table (slots 70
// to 73) and the 16 x 16 block sum difference. A flag of 1 at an edge means
// the caller's plane goes on beyond it, so the kernel reads the rows there.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "video/ZetVideoConvert.h"
#include "video/ZetVideoKernelTableInternal.h"
#include "video/ZetVideoTemporalFilter.h"

namespace {

inline uint8_t Clamp255(int32_t v) { return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Sum of the 8 neighbours of p (a sample inside a plane of the given pitch).
inline int32_t Neighbours8(const uint8_t *p, ptrdiff_t pitch) {
    return p[-pitch - 1] + p[-pitch] + p[-pitch + 1] + p[-1] + p[1] + p[pitch - 1] + p[pitch] + p[pitch + 1];
}

void CopyRow(const uint8_t *src, uint8_t *dst, int32_t width) {
    if (src != dst)
        std::memmove(dst, src, (size_t)width);
}

} // namespace

void ZetVideoBlurPlane(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height, uint8_t *dst,
                       int32_t dstPitch, ZetBool rowAboveValid, ZetBool rowBelowValid) {
    if (width <= 0)
        return;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t *s = src + (ptrdiff_t)y * srcPitch;
        uint8_t *d = dst + (ptrdiff_t)y * dstPitch;
        if ((y == 0 && !rowAboveValid) || (y == height - 1 && !rowBelowValid)) {
            CopyRow(s, d, width);
            continue;
        }
        d[0] = s[0];
        for (int32_t x = 1; x < width - 1; ++x)
            d[x] = (uint8_t)((8 * s[x] + Neighbours8(s + x, srcPitch) + 8) >> 4);
        d[width - 1] = s[width - 1];
    }
}

void ZetVideoSmoothEdgeRow(const uint8_t *s, uint8_t *d, int32_t width, ptrdiff_t inward) {
    d[0] = (uint8_t)((2 * s[0] + s[1] + s[inward] + 2) >> 2);
    for (int32_t x = 1; x < width - 1; ++x)
        d[x] = (uint8_t)((s[x - 1] + 4 * s[x] + s[x + 1] + 2 * s[x + inward] + 4) >> 3);
    d[width - 1] = (uint8_t)((2 * s[width - 1] + s[width - 2] + s[width - 1 + inward] + 2) >> 2);
}

void ZetVideoSmoothEdgeColumns(const uint8_t *s, ptrdiff_t p, uint8_t *d, int32_t width) {
    d[0] = (uint8_t)((3 * s[0] + s[-p] + s[p] + s[1] + s[-p + 1] + s[p + 1] + 4) >> 3);
    const int32_t r = width - 1;
    d[r] = (uint8_t)((3 * s[r] + s[r - p] + s[r + p] + s[r - 1] + s[r - 1 - p] + s[r - 1 + p] + 4) >> 3);
}

void ZetVideoSmoothPlaneRows(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height, uint8_t *dst,
                             int32_t dstPitch, ZetBool rowAboveValid, ZetBool rowBelowValid,
                             ZetVideoSmoothInnerColumns inner) {
    const ptrdiff_t p = srcPitch;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t *s = src + y * p;
        uint8_t *d = dst + (ptrdiff_t)y * dstPitch;
        const bool top = y == 0 && !rowAboveValid, bottom = y == height - 1 && !rowBelowValid;
        if (top || bottom) {
            // "Beyond" is the row on the picture's side of the edge row.
            ZetVideoSmoothEdgeRow(s, d, width, top ? p : -p);
            continue;
        }
        inner(s, p, d, width);
        ZetVideoSmoothEdgeColumns(s, p, d, width);
    }
}

// A plane of one row or one column has no 2 x 3 neighbourhood: it is copied.
void ZetVideoSmoothPlane(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height, uint8_t *dst,
                         int32_t dstPitch, ZetBool rowAboveValid, ZetBool rowBelowValid) {
    if (height <= 1 || width < 2) {
        for (int32_t y = 0; y < height; ++y)
            CopyRow(src + (ptrdiff_t)y * srcPitch, dst + (ptrdiff_t)y * dstPitch, width);
        return;
    }
    ZetVideoSmoothPlaneRows(src, srcPitch, width, height, dst, dstPitch, rowAboveValid, rowBelowValid,
                            [](const uint8_t *s, ptrdiff_t p, uint8_t *d, int32_t w) {
                                for (int32_t x = 1; x < w - 1; ++x)
                                    d[x] = (uint8_t)((8 * s[x] + Neighbours8(s + x, p) + 8) >> 4);
                            });
}

// Weights outside 0..255 (strength above 10) give values beyond a byte; they
// are held at 0 and 255 instead of wrapping.
void ZetVideoSmoothPlaneStrength(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height, uint8_t *dst,
                                 int32_t dstPitch, void *, ZetBool leftValid, ZetBool rightValid, ZetBool topValid,
                                 ZetBool bottomValid, uint32_t strength) {
    const int32_t f = (int32_t)(uint16_t)strength;
    const int32_t firstRow = topValid ? 0 : 2, endRow = bottomValid ? height : height - 2;
    const int32_t firstColumn = leftValid ? 0 : 2, endColumn = rightValid ? width : width - 2;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t *s = src + (ptrdiff_t)y * srcPitch;
        uint8_t *d = dst + (ptrdiff_t)y * dstPitch;
        const bool rowFiltered = height >= 2 && y >= firstRow && y < endRow;
        for (int32_t x = 0; x < width; ++x) {
            if (!rowFiltered || x < firstColumn || x >= endColumn) {
                d[x] = s[x];
                continue;
            }
            int32_t sum = 0;
            for (int32_t dy = -2; dy <= 2; ++dy) {
                for (int32_t dx = -2; dx <= 2; ++dx)
                    sum += s[dy * (ptrdiff_t)srcPitch + x + dx];
            }
            sum -= s[x];
            d[x] = Clamp255((f * sum + (256 - 24 * f) * s[x] + 128) >> 8);
        }
    }
}

ZetSizeT ZetVideoSmoothPlaneStrengthScratchSize(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0)
        return 15;
    return (ZetSizeT)(height + 4) * 16 * (((ZetSizeT)width + 4 + 7) / 8) + 15;
}

void ZetVideoSharpenPlane(const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height, uint8_t *work,
                          int32_t workPitch, uint8_t *dst, int32_t dstPitch, int32_t shift) {
    if (width <= 0)
        return;
    ZetVideoBlurPlane(src, srcPitch, width, height, work, workPitch, ZET_FALSE, ZET_FALSE);
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t *s = src + (ptrdiff_t)y * srcPitch;
        const uint8_t *b = work + (ptrdiff_t)y * workPitch;
        uint8_t *d = dst + (ptrdiff_t)y * dstPitch;
        if (y == 0 || y == height - 1) {
            CopyRow(s, d, width);
            continue;
        }
        d[0] = s[0];
        for (int32_t x = 1; x < width - 1; ++x)
            d[x] = Clamp255(((8 * b[x] - Neighbours8(b + x, workPitch)) >> shift) + s[x]);
        d[width - 1] = s[width - 1];
    }
}

uint32_t ZetVideoBlockSumDifference16x16(const uint8_t *a, int32_t aPitch, const uint8_t *b, int32_t bPitch,
                                         int32_t width, int32_t height) {
    int64_t sum = 0;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x)
            sum += (int32_t)a[(ptrdiff_t)y * aPitch + x] - (int32_t)b[(ptrdiff_t)y * bPitch + x];
    }
    return (uint32_t)(sum < 0 ? -sum : sum);
}
