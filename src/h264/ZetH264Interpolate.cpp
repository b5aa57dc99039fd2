// Portable sample interpolation of motion compensation: luma quarter samples
// with the 6-tap filter, chroma eighth samples, and the three half-sample
// planes of motion search. Kernels read 2 samples before and 3 after a luma
// block (1 after a chroma block) and check no positions.
#include <algorithm>

#include "h264/ZetH264DspInternal.h"

namespace {

// The weights sum to 32, so one pass is normalised by (sum + 16) >> 5 and two passes by (sum +
// 512) >> 10. For flat samples of 100, one pass gives 3200 and then 100. With 8-bit input the sum
// stays within -2550 .. 10710.
inline int32_t H264InterpolateTap6(int32_t e, int32_t f, int32_t g, int32_t h, int32_t i, int32_t j) {
    return e - 5 * f + 20 * g + 20 * h - 5 * i + j;
}
inline uint8_t Clip1(int32_t v) { return (uint8_t)std::clamp(v, 0, 255); }

// Unrounded 6-tap sums between p[0] and p[step].
inline int32_t Half1(const uint8_t *p, int32_t step) {
    // A step of 1 filters along the row, a step of the stride down the column.
    return H264InterpolateTap6(p[-2 * step], p[-step], p[0], p[step], p[2 * step], p[3 * step]);
}

struct LumaSamples {
    const uint8_t *src;
    int32_t stride;
    uint8_t G(int32_t x, int32_t y) const { return src[y * stride + x]; }
    // Horizontal half sample right of (x, y), vertical one below it, centre one.
    uint8_t B(int32_t x, int32_t y) const { return Clip1((Half1(src + y * stride + x, 1) + 16) >> 5); }
    uint8_t H(int32_t x, int32_t y) const { return Clip1((Half1(src + y * stride + x, stride) + 16) >> 5); }
    // Filters rows y - 2 .. y + 3 horizontally, then those six sums vertically. The sums stay
    // unrounded and unclipped, so rounding happens once, at the end; Clip1 on each row would
    // change the result.
    uint8_t J(int32_t x, int32_t y) const {
        int32_t v[6];
        for (int32_t k = 0; k < 6; ++k)
            v[k] = Half1(src + (y + k - 2) * stride + x, 1);
        return Clip1((H264InterpolateTap6(v[0], v[1], v[2], v[3], v[4], v[5]) + 512) >> 10);
    }
};

inline uint8_t Avg(uint8_t a, uint8_t b) { return (uint8_t)((a + b + 1) >> 1); }

// dx and dy are quarter-sample offsets in 0..3. Quarter positions average the two nearest whole or
// half samples: dx = 3, dy = 1 selects case 7, the half sample right of (x, y) with the one below
// (x + 1, y).
uint8_t LumaAt(const LumaSamples &s, int32_t x, int32_t y, int32_t dx, int32_t dy) {
    switch (dy * 4 + dx) {
    case 1: return Avg(s.G(x, y), s.B(x, y));
    case 2: return s.B(x, y);
    case 3: return Avg(s.B(x, y), s.G(x + 1, y));
    case 4: return Avg(s.G(x, y), s.H(x, y));
    case 5: return Avg(s.B(x, y), s.H(x, y));
    case 6: return Avg(s.B(x, y), s.J(x, y));
    case 7: return Avg(s.B(x, y), s.H(x + 1, y));
    case 8: return s.H(x, y);
    case 9: return Avg(s.H(x, y), s.J(x, y));
    case 10: return s.J(x, y);
    case 11: return Avg(s.J(x, y), s.H(x + 1, y));
    case 12: return Avg(s.G(x, y + 1), s.H(x, y));
    case 13: return Avg(s.H(x, y), s.B(x, y + 1));
    case 14: return Avg(s.J(x, y), s.B(x, y + 1));
    case 15: return Avg(s.H(x + 1, y), s.B(x, y + 1));
    default: return s.G(x, y);
    }
}

} // namespace

// dst must not overlap the source samples, since later positions still read up to 2 columns and
// rows back.
void ZetH264InterpolateLuma(const uint8_t *src, int32_t srcStride, uint8_t *dst, int32_t dstStride, int32_t dx,
                            int32_t dy, int32_t width, int32_t height) {
    const LumaSamples s{src, srcStride};
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            dst[y * dstStride + x] = LumaAt(s, x, y, dx, dy);
}

void ZetH264InterpolateChroma(const uint8_t *src, int32_t srcStride, uint8_t *dst, int32_t dstStride, int32_t dx,
                              int32_t dy, int32_t width, int32_t height) {
    // The weights sum to 64, so the result needs no clamp: dx = 2, dy = 4 gives 24, 8, 24 and 8.
    // The right column and the row below are read even when their weight is 0.
    const int32_t wa = (8 - dx) * (8 - dy), wb = dx * (8 - dy), wc = (8 - dx) * dy, wd = dx * dy;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t *row = src + y * srcStride;
        for (int32_t x = 0; x < width; ++x)
            dst[y * dstStride + x] = (uint8_t)((wa * row[x] + wb * row[x + 1] + wc * row[x + srcStride] +
                                                wd * row[x + srcStride + 1] + 32) >>
                                               6);
    }
}

// All four planes share one stride. work needs width + 5 entries and is refilled for each row; the
// 6-tap sums of 8-bit samples fit its int16_t.
void ZetH264InterpolateHalfSamplePlanes(const uint8_t *src, uint8_t *horizontal, uint8_t *vertical, uint8_t *centre,
                                        int32_t stride, int32_t width, int32_t height, int16_t *work) {
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t *row = src + y * stride;
        // Unrounded vertical sums of columns -2 .. width + 2 of this row.
        int16_t *v = work + 2;
        for (int32_t x = -2; x < width + 3; ++x)
            v[x] = (int16_t)Half1(row + x, stride);
        for (int32_t x = 0; x < width; ++x) {
            horizontal[y * stride + x] = Clip1((Half1(row + x, 1) + 16) >> 5);
            vertical[y * stride + x] = Clip1((v[x] + 16) >> 5);
            // Runs vertical before horizontal, the reverse of LumaSamples::J, yet yields the same
            // value because neither order rounds between passes.
            centre[y * stride + x] =
                Clip1((H264InterpolateTap6(v[x - 2], v[x - 1], v[x], v[x + 1], v[x + 2], v[x + 3]) + 512) >> 10);
        }
    }
}
