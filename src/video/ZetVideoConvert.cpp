// Portable colour conversions of the kernel table (slots 7 to 24, 26, 27) and
// the matrix and signed-chroma conversions beside them. Integer arithmetic
// only; the vector versions must give these bytes, so every factor, shift
// and rounding term here binds them too. A negative source height reads the
// source bottom-up.
#include <cstddef>

#include "Os/ZetRandom.h"
#include "video/ZetVideoConvert.h"
#include "video/ZetVideoConvertInternal.h"
#include "video/ZetVideoKernelTableInternal.h"

namespace {

// Converts RGB and packed 4:2:2 pictures to planar I420 and back, with optional noise on the way
// out. Small layout and factor records hold the byte order and the colour matrix, so one walker
// can serve several pixel formats: WalkRgb reads RGB, ForEachBlock reads I420, and a callback does
// the arithmetic of a 2 x 2 block. The entry points that take a first column pair finish rows
// whose left part vector code has done. For dithered output both parts must use the same cursors,
// so these are drawn once per picture and passed in.
constexpr std::array<uint8_t, 896> MakeClampTable() {
    std::array<uint8_t, 896> table{};
    for (int32_t i = 0; i < 896; ++i) {
        const int32_t v = i - ZET_VIDEO_CLAMP_OFFSET;
        table[i] = (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
    return table;
}

// Clamps by comparison, so it takes any int32_t. It serves sums whose range the clamp table may
// not cover, such as those built from a caller's matrix.
inline uint8_t ClampAny(int32_t v) { return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v)); }

using Source = ZetVideoSourceRows;

struct Plane {
    uint8_t *start;
    ptrdiff_t pitch;
    // The pitch's type makes the product a ptrdiff_t, so a large plane does not overflow 32-bit
    // arithmetic on a 64-bit platform. No bounds are checked: for odd sizes WalkRgb writes at
    // column == width and row == s.rows, so the luma plane needs room for both dimensions rounded
    // up to even.
    uint8_t &At(int32_t row, int32_t column) const { return start[row * pitch + column]; }
};

// ---- RGB to I420 -------------------------------------------------------------

using RgbFactors = ZetVideoRgbFactors;
constexpr const RgbFactors &kBt601 = gZetVideoRgbBt601;
constexpr const RgbFactors &kBt709 = gZetVideoRgbBt709;

// Byte positions of R, G and B in a pixel of `size` bytes.
struct RgbLayout {
    int32_t size, r, g, b;
};
// The first number is the pixel size, the others the offsets of R, G and B. In kBgra red is the
// third byte, so r is 2. The fourth byte of a pixel is not read.
constexpr RgbLayout kRgba = {4, 0, 1, 2}, kBgra = {4, 2, 1, 0}, kArgb = {4, 1, 2, 3}, kAbgr = {4, 3, 2, 1};
constexpr RgbLayout kRgb24 = {3, 0, 1, 2}, kBgr24 = {3, 2, 1, 0};

struct Rgb {
    int32_t r, g, b;
};

inline Rgb PixelAt(const uint8_t *row, int32_t column, const RgbLayout &l) {
    const uint8_t *p = row + column * l.size;
    return {p[l.r], p[l.g], p[l.b]};
}
// Halves round up: Mean(10, 13) is 24 >> 1 = 12.
inline int32_t Mean(int32_t a, int32_t b) { return (a + b + 1) >> 1; }
inline Rgb Mean(const Rgb &a, const Rgb &b) { return {Mean(a.r, b.r), Mean(a.g, b.g), Mean(a.b, b.b)}; }
// There is no clamp, so the factors must keep the shifted sum within 0..239; a larger one would
// wrap in the cast to a byte.
inline uint8_t LumaOf(const Rgb &p, const RgbFactors &k) { return (uint8_t)(((k.yr * p.r + k.yg * p.g + k.yb * p.b) >> 8) + 16); }
// The sum may be negative, and the shift then rounds downwards: a sum of -1 becomes -1, not 0, and
// gives 127. Vector code needs an arithmetic shift to match.
inline uint8_t UOf(const Rgb &p, const RgbFactors &k) { return (uint8_t)(((k.ur * p.r + k.ug * p.g + k.ub * p.b) >> 8) + 128); }
inline uint8_t VOf(const Rgb &p, const RgbFactors &k) { return (uint8_t)(((k.vr * p.r + k.vg * p.g + k.vb * p.b) >> 8) + 128); }

// Walks an RGB picture in 2 x 2 blocks and writes its luma; odd sizes write
// one spare luma column / row (the last pixel's Y again). Each chroma sample
// is left to chroma(row, column, pixels, count): four pixels (upper pair, then
// lower pair), two (the vertical pair of an odd last column or the horizontal
// pair of an odd last row) or one (the corner of odd sizes).
// Row pairs start at column pair firstPair (the vector versions did the ones
// before it); the odd last row is always walked in full.
template <typename Chroma>
void WalkRgb(const Source &s, const Plane &y, int32_t width, const RgbLayout &l, const RgbFactors &k, Chroma chroma,
             int32_t firstPair = 0) {
    // Both counts round down and the branches below take the remainder. A 5 x 3 picture has one
    // row pair and two column pairs; chroma is called for two full blocks, one vertical pair, two
    // horizontal pairs and one corner, which fills 3 x 2 samples.
    const int32_t pairs = s.rows / 2, columnPairs = width / 2;
    for (int32_t p = 0; p < pairs; ++p) {
        const uint8_t *upper = s.Row(2 * p), *lower = s.Row(2 * p + 1);
        for (int32_t q = firstPair; q < columnPairs; ++q) {
            // The order is part of the contract with the callback: upper pair, then lower pair.
            // The luma loop relies on it to get the row from i / 2 and the column from i % 2, and
            // RgbToI420 takes 0 with 2 and 1 with 3 as its vertical pairs.
            const Rgb block[4] = {PixelAt(upper, 2 * q, l), PixelAt(upper, 2 * q + 1, l), PixelAt(lower, 2 * q, l),
                                  PixelAt(lower, 2 * q + 1, l)};
            for (int32_t i = 0; i < 4; ++i)
                y.At(2 * p + i / 2, 2 * q + i % 2) = LumaOf(block[i], k);
            chroma(p, q, block, 4);
        }
        // This runs whatever firstPair is, so the odd last column is done here even when vector
        // code has covered all the whole column pairs.
        if (width % 2 == 1) {
            const Rgb pair[2] = {PixelAt(upper, width - 1, l), PixelAt(lower, width - 1, l)};
            for (int32_t i = 0; i < 2; ++i)
                y.At(2 * p + i, width - 1) = y.At(2 * p + i, width) = LumaOf(pair[i], k);
            chroma(p, columnPairs, pair, 2);
        }
    }
    // The last row fills two luma rows and one more chroma row, whose index is pairs. With three
    // rows, luma goes to rows 2 and 3 and chroma to row 1.
    if (s.rows % 2 == 1) {
        const int32_t last = s.rows - 1;
        const uint8_t *row = s.Row(last);
        for (int32_t q = 0; q < columnPairs; ++q) {
            const Rgb pair[2] = {PixelAt(row, 2 * q, l), PixelAt(row, 2 * q + 1, l)};
            for (int32_t i = 0; i < 2; ++i)
                y.At(last, 2 * q + i) = y.At(last + 1, 2 * q + i) = LumaOf(pair[i], k);
            chroma(pairs, q, pair, 2);
        }
        if (width % 2 == 1) {
            const Rgb corner = PixelAt(row, width - 1, l);
            const uint8_t luma = LumaOf(corner, k);
            // The corner's luma is stored before its chroma call, and that call is the last of the
            // walk. Rgb24ToI420 needs both: it replaces this luma and averages chroma samples
            // stored by earlier calls.
            y.At(last, width - 1) = y.At(last, width) = y.At(last + 1, width - 1) = y.At(last + 1, width) = luma;
            chroma(pairs, columnPairs, &corner, 1);
        }
    }
}

// 4-byte pixels: chroma from the rounded means of the vertical pairs, then of
// the two results; a pair or a lone pixel gives its own mean.
void RgbToI420(uint8_t *dstY, int32_t pitchY, uint8_t *dstU, int32_t pitchU, uint8_t *dstV, int32_t pitchV,
               const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height, const RgbLayout &l,
               const RgbFactors &k, int32_t firstPair = 0) {
    const Plane u{dstU, pitchU}, v{dstV, pitchV};
    WalkRgb(Source(src, srcPitch, height), Plane{dstY, pitchY}, width, l, k,
            [&](int32_t row, int32_t column, const Rgb *pixels, int32_t count) {
                // The mean is rounded twice, vertically first, and another order can give other
                // bytes. Channel values 1, 1 above 0, 2 give vertical means 1 and 2 and a result
                // of 2; pairing horizontally first would give 1 and 1, and so 1.
                const Rgb mean = count == 4   ? Mean(Mean(pixels[0], pixels[2]), Mean(pixels[1], pixels[3]))
                                 : count == 2 ? Mean(pixels[0], pixels[1])
                                              : pixels[0];
                u.At(row, column) = UOf(mean, k);
                v.At(row, column) = VOf(mean, k);
            },
            firstPair);
}

// 3-byte pixels: chroma per pixel first, then the rounded mean plus 128,
// clamped. The corner of odd sizes takes the luma of the row above it and the
// mean of the chroma above and to the left.
void Rgb24ToI420(uint8_t *dstY, int32_t pitchY, uint8_t *dstU, int32_t pitchU, uint8_t *dstV, int32_t pitchV,
                 const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height, const RgbLayout &l,
                 int32_t firstPair) {
    const RgbFactors &k = kBt601;
    const Source s(src, srcPitch, height);
    const Plane y{dstY, pitchY}, u{dstU, pitchU}, v{dstV, pitchV};
    // These leave out the 128 offset, so the results are signed and can be summed before rounding.
    // The offset is added once, after the mean.
    auto cu = [&](const Rgb &p) { return (k.ur * p.r + k.ug * p.g + k.ub * p.b) >> 8; };
    auto cv = [&](const Rgb &p) { return (k.vr * p.r + k.vg * p.g + k.vb * p.b) >> 8; };
    WalkRgb(s, y, width, l, k, [&](int32_t row, int32_t column, const Rgb *pixels, int32_t count) {
        if (count > 1) {
            int32_t sumU = 0, sumV = 0;
            for (int32_t i = 0; i < count; ++i)
                sumU += cu(pixels[i]), sumV += cv(pixels[i]);
            // The shift divides by the pixel count, 4 or 2, and half of the divisor is added
            // first. Four values summing to -9 give (-9 + 2) >> 2 = -2, stored as 126.
            const int32_t shift = count == 4 ? 2 : 1;
            u.At(row, column) = ClampAny(((sumU + (1 << (shift - 1))) >> shift) + 128);
            v.At(row, column) = ClampAny(((sumV + (1 << (shift - 1))) >> shift) + 128);
            return;
        }
        // A one-row or one-column picture has no neighbours there; it takes
        // its own pixel instead of reading outside the planes.
        const bool above = row > 0, left = column > 0;
        const int32_t last = s.rows - 1;
        // Overwrites the luma that WalkRgb has just stored, in the last real column and the spare
        // one. In a 3 x 3 picture, columns 2 and 3 of row 1 are copied down to rows 2 and 3.
        for (int32_t x : {width - 1, width}) {
            if (above)
                y.At(last, x) = y.At(last + 1, x) = y.At(last - 1, x);
        }
        // Both neighbours are final by now: the one above came from the odd column of the previous
        // row pair, the one to the left from the last row's own loop. That loop starts at pair 0
        // whatever firstPair is, so the left sample exists after a vector pass too.
        for (const Plane *plane : {&u, &v}) {
            int32_t sum = 0, found = 0;
            if (above)
                sum += plane->At(row - 1, column), ++found;
            if (left)
                sum += plane->At(row, column - 1), ++found;
            const int32_t own = ClampAny((plane == &u ? cu(pixels[0]) : cv(pixels[0])) + 128);
            // Two neighbours give their rounded mean, so 100 and 103 become 102. A single
            // neighbour is copied as it is, and with none, in a 1 x 1 picture, the pixel's own
            // chroma is used.
            plane->At(row, column) = (uint8_t)(found == 2 ? (sum + 1) >> 1 : (found == 1 ? sum : own));
        }
    }, firstPair);
}

// ---- dither --------------------------------------------------------------------

// Noise cursors into the dither table, drawn from the random pool; level 0
// (or below) is off and levels above 3 act as 3.
struct Dither : ZetVideoDitherCursors {
    Dither(int32_t ditherLevel, uint32_t chromaMask)
        : ZetVideoDitherCursors(ZetVideoDitherCursorsDraw(ditherLevel, chromaMask)) {}
    explicit Dither(const ZetVideoDitherCursors &cursors) : ZetVideoDitherCursors(cursors) {}
    // The modulo lets an index run past the end of the table and start over, so callers can add
    // row and column steps to a cursor without checking them.
    static int32_t Noise(uint32_t index) { return ZetVideoDitherTable[index % ZET_VIDEO_DITHER_TABLE_SIZE]; }
    uint8_t Luma(uint8_t sample, uint32_t index) const {
        if (level == 0)
            return sample;
        // Level 3 needs its own case because 1 << (2 - level) would shift by -1. A noise value of
        // 6 adds (6 + 2) >> 2 = 2 at level 1, (6 + 1) >> 1 = 3 at level 2, and the full 6 at level
        // 3.
        const int32_t rounding = level == 3 ? 0 : 1 << (2 - level);
        return ZetVideoClamp(sample + ((Noise(index) + rounding) >> (3 - level)));
    }
    uint8_t Chroma(uint8_t sample, uint32_t index) const {
        if (level == 0)
            return sample;
        // One more bit of shift than for luma, so chroma gets about half the noise. A noise value
        // of 6 adds 10 >> 3 = 1 at level 1, 8 >> 2 = 2 at level 2 and 7 >> 1 = 3 at level 3.
        return ZetVideoClamp(sample + ((Noise(index) + (1 << (3 - level))) >> (4 - level)));
    }
};

// Walks the whole 2 x 2 blocks of an I420 picture with dithered samples:
// visit(p, q, y00, y01, y10, y11, u, v) for row pair p and column pair q.
// The luma cursor steps one per sample along the upper row, the lower row
// reads one rounded-up-to-8 row further on; chroma cursors step one per
// sample, and by chromaRowStep per row pair when it is not 0.
// Column pairs start at firstPair; the cursors are absolute, so any split of a
// row between vector and scalar code reads the same noise.
template <typename Visit>
void ForEachBlock(const uint8_t *y, int32_t pitchY, const uint8_t *u, int32_t pitchU, const uint8_t *v,
                  int32_t pitchV, uint32_t width, uint32_t height, const Dither &dither, uint32_t chromaRowStep,
                  Visit visit, uint32_t firstPair = 0) {
    // With a width of 10 the lower row reads its noise 16 entries after the upper one, and the
    // next row pair starts 32 entries further on. The step depends on the width alone, not on a
    // pitch, so the same cursors give the same picture in any buffer.
    const uint32_t lumaRow = (width + 7) & ~7u;
    const uint32_t chromaStep = chromaRowStep != 0 ? chromaRowStep : width / 2;
    // Both loops stop at whole pairs, so an odd last row or column is not visited and its output
    // bytes stay as they were.
    for (uint32_t p = 0; p < height / 2; ++p) {
        const uint8_t *upper = y + (ptrdiff_t)(2 * p) * pitchY, *lower = upper + pitchY;
        const uint8_t *uRow = u + (ptrdiff_t)p * pitchU, *vRow = v + (ptrdiff_t)p * pitchV;
        const uint32_t lumaBase = dither.luma + 2 * p * lumaRow;
        for (uint32_t q = firstPair; q < width / 2; ++q) {
            const uint32_t j = 2 * q;
            visit(p, q, dither.Luma(upper[j], lumaBase + j), dither.Luma(upper[j + 1], lumaBase + j + 1),
                  dither.Luma(lower[j], lumaBase + lumaRow + j), dither.Luma(lower[j + 1], lumaBase + lumaRow + j + 1),
                  dither.Chroma(uRow[q], dither.u + p * chromaStep + q),
                  dither.Chroma(vRow[q], dither.v + p * chromaStep + q));
        }
    }
}

// Factors of the I420-to-RGB forms: Y' = (149 Y) >> 7, then
// B = Y' + ((bu U) >> 6) - bo, G = Y' + go - ((gu U + gv V) >> 6), R = Y' + ((rv V) >> 7) - ro.
struct YuvFactors {
    int32_t bu, bo, go, gu, gv, rv, ro;
};
// The offsets take in both the chroma centre of 128 and the luma base of 16. With this record, U =
// V = 128 gives -19 for blue, green and red; Y = 16 then scales to 18 and clamps to 0, while Y =
// 235 scales to 273 and gives 254.
constexpr YuvFactors kToRgb601 = {129, 277, 135, 25, 52, 204, 223};
constexpr YuvFactors kToRgb709 = {135, 289, 78, 14, 34, 229, 248};

// Byte positions of R, G, B and the constant 255 in a 4-byte output pixel.
struct OutLayout {
    int32_t r, g, b, a;
};
constexpr OutLayout kOutRgba = {0, 1, 2, 3}, kOutBgra = {2, 1, 0, 3}, kOutArgb = {1, 2, 3, 0},
                    kOutAbgr = {3, 2, 1, 0};

void I420ToRgb(const uint8_t *y, int32_t pitchY, const uint8_t *u, int32_t pitchU, const uint8_t *v, int32_t pitchV,
               uint8_t *dst, int32_t dstPitch, uint32_t width, uint32_t height, const Dither &dither,
               const OutLayout &o, const YuvFactors &k, uint32_t firstPair) {
    ForEachBlock(y, pitchY, u, pitchU, v, pitchV, width, height, dither, 0,
                 [&](uint32_t p, uint32_t q, uint8_t y00, uint8_t y01, uint8_t y10, uint8_t y11, uint8_t cu,
                     uint8_t cv) {
                     // The four pixels of a block share one chroma pair, so the colour terms are
                     // worked out once and added to four luma values. The shift is taken before
                     // the offset is applied; merging the two steps could change the rounding.
                     const int32_t blue = ((k.bu * cu) >> 6) - k.bo;
                     const int32_t green = k.go - ((k.gu * cu + k.gv * cv) >> 6);
                     const int32_t red = ((k.rv * cv) >> 7) - k.ro;
                     const uint8_t luma[4] = {y00, y01, y10, y11};
                     for (int i = 0; i < 4; ++i) {
                         // The cast comes before the multiplication because p is unsigned: a
                         // negative dstPitch then steps upwards through memory instead of
                         // wrapping. i / 2 picks the row of the block and i % 2 the column.
                         uint8_t *pixel = dst + (ptrdiff_t)(2 * p + i / 2) * dstPitch + 4 * (2 * q + i % 2);
                         const int32_t scaled = (149 * luma[i]) >> 7;
                         pixel[o.b] = ZetVideoClamp(scaled + blue);
                         pixel[o.g] = ZetVideoClamp(scaled + green);
                         pixel[o.r] = ZetVideoClamp(scaled + red);
                         pixel[o.a] = 255;
                     }
                 },
                 firstPair);
}

// ---- packed 4:2:2 ----------------------------------------------------------------

// Byte positions of Y0, U, Y1 and V in a 4-byte pixel pair.
struct PairLayout {
    int32_t y0, u, y1, v;
};
// The numbers follow the member order y0, u, y1, v, not the byte order. In kUyvy the first byte is
// U, so u is 0 and y0 is 1.
constexpr PairLayout kYuyv = {0, 1, 2, 3}, kUyvy = {1, 0, 3, 2};

// Chroma of a row pair by rounded mean; an odd last row is written twice with
// its own chroma. The last column of an odd width is not converted.
void PackedToI420(uint8_t *dstY, int32_t pitchY, uint8_t *dstU, int32_t pitchU, uint8_t *dstV, int32_t pitchV,
                  const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height, const PairLayout &l,
                  int32_t firstPair) {
    const Source s(src, srcPitch, height);
    const Plane y{dstY, pitchY}, u{dstU, pitchU}, v{dstV, pitchV};
    const int32_t rows = s.rows + s.rows % 2; // an odd last row pairs with itself
    for (int32_t p = 0; p < rows / 2; ++p) {
        // With five rows, the last pair has p = 2 and 2 * p + 1 = 5 is outside the picture, so
        // lower becomes row 4 again. The chroma mean of two equal bytes is that byte.
        const uint8_t *upper = s.Row(2 * p), *lower = s.Row(2 * p + 1 < s.rows ? 2 * p + 1 : 2 * p);
        for (int32_t q = firstPair; q < width / 2; ++q) {
            const uint8_t *a = upper + 4 * q, *b = lower + 4 * q;
            y.At(2 * p, 2 * q) = a[l.y0];
            y.At(2 * p, 2 * q + 1) = a[l.y1];
            y.At(2 * p + 1, 2 * q) = b[l.y0];
            y.At(2 * p + 1, 2 * q + 1) = b[l.y1];
            // Packed 4:2:2 already has one U and one V per two columns, so only the two rows are
            // averaged.
            u.At(p, q) = (uint8_t)Mean(a[l.u], b[l.u]);
            v.At(p, q) = (uint8_t)Mean(a[l.v], b[l.v]);
        }
    }
}

// The same with the picture turned; the even-height picture (odd last row
// repeated) is placed sample by sample, so an odd height gives one extra line.
// Only row pairs [region.firstRowPair, region.endRowPair) from column pair
// region.firstPair on are placed (an end of -1: every pair).
void PackedToI420Rotated(uint8_t *dstY, int32_t pitchY, uint8_t *dstU, int32_t pitchU, uint8_t *dstV,
                         int32_t pitchV, const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height,
                         int32_t angle, const PairLayout &l, const ZetVideoPairRegion &region) {
    // Any other angle, including negative ones and 360, returns before a byte is written, and the
    // caller gets no sign of it.
    if (angle != 0 && angle != 90 && angle != 180 && angle != 270)
        return;
    const Source s(src, srcPitch, height);
    const int32_t rows = s.rows + s.rows % 2, halfWidth = width / 2, halfRows = rows / 2;
    // Maps sample (x, y) of a w x h picture to its offset in the turned plane. In a 4 x 2 picture
    // turned by 90, sample (0, 0) lands at offset 1, the right end of the first line, so the turn
    // is clockwise. For 90 and 270 the output lines are h samples long, and the pitches must suit
    // that.
    const auto place = [angle](int32_t x, int32_t y, int32_t w, int32_t h, ptrdiff_t pitch) -> ptrdiff_t {
        switch (angle) {
        case 90:
            return x * pitch + (h - 1 - y);
        case 180:
            return (h - 1 - y) * pitch + (w - 1 - x);
        case 270:
            return (w - 1 - x) * pitch + y;
        default:
            return y * pitch + x;
        }
    };
    const int32_t endRowPair = region.endRowPair < 0 ? halfRows : region.endRowPair;
    // An output sample depends on one source row pair alone, and no output is read back. Regions
    // can therefore be converted separately and in any order, as long as together they cover the
    // picture.
    for (int32_t p = region.firstRowPair; p < endRowPair; ++p) {
        const uint8_t *pair[2] = {s.Row(2 * p), s.Row(2 * p + 1 < s.rows ? 2 * p + 1 : 2 * p)};
        for (int32_t q = region.firstPair; q < halfWidth; ++q) {
            for (int32_t i = 0; i < 2; ++i) {
                const uint8_t *a = pair[i] + 4 * q;
                dstY[place(2 * q, 2 * p + i, width, rows, pitchY)] = a[l.y0];
                dstY[place(2 * q + 1, 2 * p + i, width, rows, pitchY)] = a[l.y1];
            }
            // The chroma planes turn with the same mapping at half size, after the two rows are
            // averaged in source order. Averaging along the output lines instead would mix the
            // wrong samples at 90 and 270.
            dstU[place(q, p, halfWidth, halfRows, pitchU)] = (uint8_t)Mean(pair[0][4 * q + l.u], pair[1][4 * q + l.u]);
            dstV[place(q, p, halfWidth, halfRows, pitchV)] = (uint8_t)Mean(pair[0][4 * q + l.v], pair[1][4 * q + l.v]);
        }
    }
}

void I420ToPacked(const uint8_t *y, int32_t pitchY, const uint8_t *u, int32_t pitchU, const uint8_t *v,
                  int32_t pitchV, uint8_t *dst, int32_t dstPitch, uint32_t width, uint32_t height, const Dither &dither,
                  const PairLayout &l, uint32_t firstPair) {
    // The chroma noise step is half the width rounded up to 8: width 10 has 5 samples per row but
    // steps by 8. The RGB forms pass 0 and step by 5 there, so the two families use different
    // noise positions for the same picture.
    ForEachBlock(y, pitchY, u, pitchU, v, pitchV, width, height, dither, ((width / 2) + 7) & ~7u,
                 [&](uint32_t p, uint32_t q, uint8_t y00, uint8_t y01, uint8_t y10, uint8_t y11, uint8_t cu,
                     uint8_t cv) {
                     uint8_t *upper = dst + (ptrdiff_t)(2 * p) * dstPitch + 4 * q, *lower = upper + dstPitch;
                     upper[l.y0] = y00, upper[l.y1] = y01, lower[l.y0] = y10, lower[l.y1] = y11;
                     // I420 has one chroma row for two luma rows, so the sample is repeated in
                     // both lines without interpolation.
                     upper[l.u] = lower[l.u] = cu;
                     upper[l.v] = lower[l.v] = cv;
                 },
                 firstPair);
}

} // namespace

// The entry at i holds the clamped value of i - ZET_VIDEO_CLAMP_OFFSET, so the table covers 896
// consecutive inputs. Undithered or dithered, the sums in I420ToRgb run from -289 to 544, a span
// to recheck when a factor changes. Being constinit, the table is ready before any dynamic
// initialiser runs.
constinit const std::array<uint8_t, 896> ZetVideoClampTable = MakeClampTable();

ZetVideoDitherCursors ZetVideoDitherCursorsDraw(int32_t ditherLevel, uint32_t chromaMask) {
    ZetVideoDitherCursors cursors = {ditherLevel > 3 ? 3 : (ditherLevel < 0 ? 0 : ditherLevel), 0, 0, 0};
    // With dithering off the random pool is not touched, and the zero cursors go unused because
    // level 0 returns samples unchanged.
    if (cursors.level == 0)
        return cursors;
    uint32_t draws[3] = {0, 0, 0};
    for (uint32_t &draw : draws) {
        // A failed draw falls back to the start of the noise table, so the conversion still goes
        // ahead, with a fixed pattern instead of a random one.
        if (!ZetRandomGetBytes(&draw, sizeof draw))
            draw = 0;
    }
    // The mask gives a multiple of 8 below 16384. The luma row step in ForEachBlock is a multiple
    // of 8 as well, so all luma rows begin at such an index. The chroma mask is left to the caller
    // because the RGB forms do not step chroma that way.
    cursors.luma = draws[0] & 0x3ff8u;
    cursors.u = draws[1] & chromaMask;
    cursors.v = draws[2] & chromaMask;
    return cursors;
}

void ZetVideoRgbaToI420(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv, const uint8_t *s,
                        int32_t ps, int32_t w, int32_t h) {
    RgbToI420(y, py, u, pu, v, pv, s, ps, w, h, kRgba, kBt601);
}
void ZetVideoBgraToI420(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv, const uint8_t *s,
                        int32_t ps, int32_t w, int32_t h) {
    RgbToI420(y, py, u, pu, v, pv, s, ps, w, h, kBgra, kBt601);
}
void ZetVideoBgraToI420Bt709(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv,
                             const uint8_t *s, int32_t ps, int32_t w, int32_t h) {
    RgbToI420(y, py, u, pu, v, pv, s, ps, w, h, kBgra, kBt709);
}
void ZetVideoArgbToI420(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv, const uint8_t *s,
                        int32_t ps, int32_t w, int32_t h) {
    RgbToI420(y, py, u, pu, v, pv, s, ps, w, h, kArgb, kBt601);
}
void ZetVideoAbgrToI420(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv, const uint8_t *s,
                        int32_t ps, int32_t w, int32_t h) {
    RgbToI420(y, py, u, pu, v, pv, s, ps, w, h, kAbgr, kBt601);
}
void ZetVideoBgraToI420Matrix(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv,
                              const uint8_t *s, int32_t ps, int32_t w, int32_t h, const ZetVideoColorMatrix *m) {
    const int32_t *f = m->factors;
    // The entries are scaled by 256, as the shared arithmetic shifts by 8 and then adds its fixed
    // 16 and 128. That path does not clamp, so the matrix itself must keep the results within a
    // byte.
    const RgbFactors factors = {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]};
    RgbToI420(y, py, u, pu, v, pv, s, ps, w, h, kBgra, factors);
}
void ZetVideoRgb32ToI420From(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv,
                             const uint8_t *s, int32_t ps, int32_t w, int32_t h, ZetVideoRgbOutput form,
                             int32_t firstPair) {
    // Indexed by the enum value, so the rows must stay in enumerator order. kBgra stands twice
    // because the BT.709 form has the same byte order and differs only in its factors.
    static constexpr RgbLayout kLayouts[] = {kRgba, kBgra, kBgra, kArgb, kAbgr};
    const RgbFactors &k = form == ZetVideoRgbOutput::BgraBt709 ? kBt709 : kBt601;
    RgbToI420(y, py, u, pu, v, pv, s, ps, w, h, kLayouts[(int)form], k, firstPair);
}
void ZetVideoRgb24ToI420From(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv,
                             const uint8_t *s, int32_t ps, int32_t w, int32_t h, ZetVideoRgb24Layout layout,
                             int32_t firstPair) {
    Rgb24ToI420(y, py, u, pu, v, pv, s, ps, w, h, layout == ZetVideoRgb24Layout::Rgb ? kRgb24 : kBgr24, firstPair);
}
void ZetVideoRgb24ToI420(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv, const uint8_t *s,
                         int32_t ps, int32_t w, int32_t h) {
    Rgb24ToI420(y, py, u, pu, v, pv, s, ps, w, h, kRgb24, 0);
}
void ZetVideoBgr24ToI420(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv, const uint8_t *s,
                         int32_t ps, int32_t w, int32_t h) {
    Rgb24ToI420(y, py, u, pu, v, pv, s, ps, w, h, kBgr24, 0);
}

void ZetVideoI420ToRgbFrom(const uint8_t *y, int32_t py, const uint8_t *u, int32_t pu, const uint8_t *v, int32_t pv,
                           uint8_t *d, int32_t pd, uint32_t w, uint32_t h, const ZetVideoDitherCursors *dither,
                           ZetVideoRgbOutput output, uint32_t firstPair) {
    struct Form {
        OutLayout layout;
        YuvFactors factors;
    };
    // The rows follow the same order as kLayouts in ZetVideoRgb32ToI420From; a new output form
    // needs a row in both tables.
    static constexpr Form kForms[] = {{kOutRgba, kToRgb601}, {kOutBgra, kToRgb601}, {kOutBgra, kToRgb709},
                                      {kOutArgb, kToRgb601}, {kOutAbgr, kToRgb601}};
    const Form &form = kForms[(uint32_t)output];
    // Wraps the caller's cursors instead of drawing new ones, so the noise carries on without a
    // seam where a vector part ended.
    I420ToRgb(y, py, u, pu, v, pv, d, pd, w, h, Dither(*dither), form.layout, form.factors, firstPair);
}
namespace {
void I420ToRgbAll(const uint8_t *y, int32_t py, const uint8_t *u, int32_t pu, const uint8_t *v, int32_t pv,
                  uint8_t *d, int32_t pd, uint32_t w, uint32_t h, int32_t ditherLevel, ZetVideoRgbOutput output) {
    // The mask keeps 14 bits, so chroma may start at any index and not just at multiples of 8 as
    // in the packed forms.
    const ZetVideoDitherCursors dither = ZetVideoDitherCursorsDraw(ditherLevel, 0x3fffu);
    ZetVideoI420ToRgbFrom(y, py, u, pu, v, pv, d, pd, w, h, &dither, output, 0);
}
} // namespace

void ZetVideoI420ToRgba(const uint8_t *y, int32_t py, const uint8_t *u, int32_t pu, const uint8_t *v, int32_t pv,
                        uint8_t *d, int32_t pd, uint32_t w, uint32_t h, int32_t dither) {
    I420ToRgbAll(y, py, u, pu, v, pv, d, pd, w, h, dither, ZetVideoRgbOutput::Rgba);
}
void ZetVideoI420ToBgra(const uint8_t *y, int32_t py, const uint8_t *u, int32_t pu, const uint8_t *v, int32_t pv,
                        uint8_t *d, int32_t pd, uint32_t w, uint32_t h, int32_t dither) {
    I420ToRgbAll(y, py, u, pu, v, pv, d, pd, w, h, dither, ZetVideoRgbOutput::Bgra);
}
void ZetVideoI420ToBgraBt709(const uint8_t *y, int32_t py, const uint8_t *u, int32_t pu, const uint8_t *v,
                             int32_t pv, uint8_t *d, int32_t pd, uint32_t w, uint32_t h, int32_t dither) {
    I420ToRgbAll(y, py, u, pu, v, pv, d, pd, w, h, dither, ZetVideoRgbOutput::BgraBt709);
}
void ZetVideoI420ToArgb(const uint8_t *y, int32_t py, const uint8_t *u, int32_t pu, const uint8_t *v, int32_t pv,
                        uint8_t *d, int32_t pd, uint32_t w, uint32_t h, int32_t dither) {
    I420ToRgbAll(y, py, u, pu, v, pv, d, pd, w, h, dither, ZetVideoRgbOutput::Argb);
}
void ZetVideoI420ToAbgr(const uint8_t *y, int32_t py, const uint8_t *u, int32_t pu, const uint8_t *v, int32_t pv,
                        uint8_t *d, int32_t pd, uint32_t w, uint32_t h, int32_t dither) {
    I420ToRgbAll(y, py, u, pu, v, pv, d, pd, w, h, dither, ZetVideoRgbOutput::Abgr);
}

// R, G, B from (Y - 16, U - 128, V - 128) and the record's rows, written B, G, R, 255.
void ZetVideoI420ToRgbMatrix(const uint8_t *y, int32_t pitchY, const uint8_t *u, int32_t pitchU, const uint8_t *v,
                             int32_t pitchV, uint8_t *dst, int32_t dstPitch, uint32_t width, uint32_t height,
                             const ZetVideoColorMatrix *matrix, int32_t ditherLevel) {
    const int32_t *f = matrix->factors;
    const Dither dither(ditherLevel, 0x3fffu);
    ForEachBlock(y, pitchY, u, pitchU, v, pitchV, width, height, dither, 0,
                 [&](uint32_t p, uint32_t q, uint8_t y00, uint8_t y01, uint8_t y10, uint8_t y11, uint8_t cu,
                     uint8_t cv) {
                     const int32_t du = cu - 128, dv = cv - 128;
                     const uint8_t luma[4] = {y00, y01, y10, y11};
                     for (int i = 0; i < 4; ++i) {
                         uint8_t *pixel = dst + (ptrdiff_t)(2 * p + i / 2) * dstPitch + 4 * (2 * q + i % 2);
                         const int32_t dy = luma[i] - 16;
                         // The matrix is scaled by 256 and 128 rounds to nearest. With f[0] = 298
                         // and neutral chroma, Y = 235 gives (298 * 219 + 128) >> 8 = 255. The
                         // factors come from the caller, so the sum is clamped by comparison and
                         // not by table.
                         pixel[2] = ClampAny((f[0] * dy + f[1] * du + f[2] * dv + 128) >> 8);
                         pixel[1] = ClampAny((f[3] * dy + f[4] * du + f[5] * dv + 128) >> 8);
                         pixel[0] = ClampAny((f[6] * dy + f[7] * du + f[8] * dv + 128) >> 8);
                         pixel[3] = 255;
                     }
                 });
}

void ZetVideoPackedToI420From(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv,
                              const uint8_t *s, int32_t ps, int32_t w, int32_t h, ZetVideoPackedLayout layout,
                              int32_t firstPair) {
    PackedToI420(y, py, u, pu, v, pv, s, ps, w, h, layout == ZetVideoPackedLayout::Yuyv ? kYuyv : kUyvy, firstPair);
}
void ZetVideoPackedToI420RotatedRegion(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv,
                                       const uint8_t *s, int32_t ps, int32_t w, int32_t h, int32_t angle,
                                       ZetVideoPackedLayout layout, const ZetVideoPairRegion *region) {
    PackedToI420Rotated(y, py, u, pu, v, pv, s, ps, w, h, angle,
                        layout == ZetVideoPackedLayout::Yuyv ? kYuyv : kUyvy, *region);
}
void ZetVideoYuyvToI420(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv, const uint8_t *s,
                        int32_t ps, int32_t w, int32_t h) {
    PackedToI420(y, py, u, pu, v, pv, s, ps, w, h, kYuyv, 0);
}
void ZetVideoUyvyToI420(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv, const uint8_t *s,
                        int32_t ps, int32_t w, int32_t h) {
    PackedToI420(y, py, u, pu, v, pv, s, ps, w, h, kUyvy, 0);
}
void ZetVideoYuyvToI420Rotated(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv,
                               const uint8_t *s, int32_t ps, int32_t w, int32_t h, int32_t angle) {
    PackedToI420Rotated(y, py, u, pu, v, pv, s, ps, w, h, angle, kYuyv, ZetVideoPairRegion{0, -1, 0});
}
void ZetVideoUyvyToI420Rotated(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv,
                               const uint8_t *s, int32_t ps, int32_t w, int32_t h, int32_t angle) {
    PackedToI420Rotated(y, py, u, pu, v, pv, s, ps, w, h, angle, kUyvy, ZetVideoPairRegion{0, -1, 0});
}

// Y0 Cb Y1 Cr with full-range luma and signed chroma.
void ZetVideoYuyvSignedToI420From(uint8_t *dstY, int32_t pitchY, uint8_t *dstU, int32_t pitchU, uint8_t *dstV,
                                  int32_t pitchV, const uint8_t *src, int32_t srcPitch, int32_t width,
                                  int32_t height, int32_t firstPair) {
    const Source s(src, srcPitch, height);
    const Plane y{dstY, pitchY}, u{dstU, pitchU}, v{dstV, pitchV};
    // Squeezes 0..255 into 16..235: 255 gives (56100 >> 8) + 16 = 235.
    auto luma = [](uint8_t sample) { return (uint8_t)(((sample * 220) >> 8) + 16); };
    // The byte is reinterpreted as signed before scaling, so 0x80 counts as -128 and gives -113.
    // With the later 128 the stored range is 15 to 240, which needs no clamp.
    auto scaled = [](uint8_t sample) { return ((int32_t)(int8_t)sample * 113) >> 7; };
    const int32_t rows = s.rows + s.rows % 2;
    for (int32_t p = 0; p < rows / 2; ++p) {
        const bool single = 2 * p + 1 >= s.rows;
        const uint8_t *upper = s.Row(2 * p), *lower = s.Row(single ? 2 * p : 2 * p + 1);
        for (int32_t q = firstPair; q < width / 2; ++q) {
            const uint8_t *a = upper + 4 * q, *b = lower + 4 * q;
            y.At(2 * p, 2 * q) = luma(a[0]);
            y.At(2 * p, 2 * q + 1) = luma(a[2]);
            y.At(2 * p + 1, 2 * q) = luma(b[0]);
            y.At(2 * p + 1, 2 * q + 1) = luma(b[2]);
            // 257 is the 128 offset of both samples plus 1 for rounding: scaled values 10 and 13
            // give 280 >> 1 = 140. With a single row the same formula would come to scaled + 128,
            // which the short branch writes directly.
            u.At(p, q) = (uint8_t)(single ? scaled(a[1]) + 128 : (scaled(a[1]) + scaled(b[1]) + 257) >> 1);
            v.At(p, q) = (uint8_t)(single ? scaled(a[3]) + 128 : (scaled(a[3]) + scaled(b[3]) + 257) >> 1);
        }
    }
}

void ZetVideoYuyvSignedToI420(uint8_t *y, int32_t py, uint8_t *u, int32_t pu, uint8_t *v, int32_t pv,
                              const uint8_t *s, int32_t ps, int32_t w, int32_t h) {
    ZetVideoYuyvSignedToI420From(y, py, u, pu, v, pv, s, ps, w, h, 0);
}

// Groups of three lines (upper luma, lower luma, interleaved U V), the given
// pitch apart. A bottom-up source has no defined layout: nothing is converted.
void ZetVideoM420ToI420Using(uint8_t *dstY, int32_t pitchY, uint8_t *dstU, int32_t pitchU, uint8_t *dstV,
                             int32_t pitchV, const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height,
                             ZetVideoPlaneKernel copy, ZetVideoSplitKernel split) {
    if (height < 0)
        return;
    for (int32_t p = 0; p < height / 2; ++p) {
        // srcPitch is the distance between groups, while the lines inside a group lie width bytes
        // apart. With a width of 4, the luma lines start at bytes 0 and 4 and the U V line at byte
        // 8, so a group takes 12 bytes.
        const uint8_t *group = src + (ptrdiff_t)p * srcPitch;
        copy(group, width, dstY + (ptrdiff_t)(2 * p) * pitchY, pitchY, width, 2);
        // A single line is split per call, so the pitches are passed as 0 and the row offsets are
        // worked out here.
        split(group + 2 * (ptrdiff_t)width, 0, dstU + (ptrdiff_t)p * pitchU, 0, dstV + (ptrdiff_t)p * pitchV, 0,
              width / 2, 1);
    }
}

void ZetVideoM420ToI420(uint8_t *dstY, int32_t pitchY, uint8_t *dstU, int32_t pitchU, uint8_t *dstV, int32_t pitchV,
                        const uint8_t *src, int32_t srcPitch, int32_t width, int32_t height) {
    ZetVideoM420ToI420Using(dstY, pitchY, dstU, pitchU, dstV, pitchV, src, srcPitch, width, height,
                            ZetVideoCopyPlane, ZetVideoDeinterleaveUv);
}

void ZetVideoI420ToPackedFrom(const uint8_t *y, int32_t py, const uint8_t *u, int32_t pu, const uint8_t *v,
                              int32_t pv, uint8_t *d, int32_t pd, uint32_t w, uint32_t h,
                              const ZetVideoDitherCursors *dither, ZetVideoPackedLayout layout, uint32_t firstPair) {
    const PairLayout &l = layout == ZetVideoPackedLayout::Yuyv ? kYuyv : kUyvy;
    I420ToPacked(y, py, u, pu, v, pv, d, pd, w, h, Dither(*dither), l, firstPair);
}
void ZetVideoI420ToYuyv(const uint8_t *y, int32_t py, const uint8_t *u, int32_t pu, const uint8_t *v, int32_t pv,
                        uint8_t *d, int32_t pd, uint32_t w, uint32_t h, int32_t dither) {
    // The mask starts chroma at a multiple of 8, matching the rounded row step in I420ToPacked, so
    // all chroma rows begin their noise at such an index.
    const ZetVideoDitherCursors cursors = ZetVideoDitherCursorsDraw(dither, 0x3ff8u);
    ZetVideoI420ToPackedFrom(y, py, u, pu, v, pv, d, pd, w, h, &cursors, ZetVideoPackedLayout::Yuyv, 0);
}
void ZetVideoI420ToUyvy(const uint8_t *y, int32_t py, const uint8_t *u, int32_t pu, const uint8_t *v, int32_t pv,
                        uint8_t *d, int32_t pd, uint32_t w, uint32_t h, int32_t dither) {
    const ZetVideoDitherCursors cursors = ZetVideoDitherCursorsDraw(dither, 0x3ff8u);
    ZetVideoI420ToPackedFrom(y, py, u, pu, v, pv, d, pd, w, h, &cursors, ZetVideoPackedLayout::Uyvy, 0);
}

void ZetVideoI420ToYuyvSigned(const uint8_t *y, int32_t pitchY, const uint8_t *u, int32_t pitchU, const uint8_t *v,
                              int32_t pitchV, uint8_t *dst, int32_t dstPitch, uint32_t width, uint32_t height) {
    // Chroma outside 16..240 would leave the signed byte's range; it is held
    // at its ends instead of wrapping to the other sign.
    auto toSigned = [](uint8_t sample) {
        // 18560 is 145 * 128, so this is (sample - 128) * 145 / 128, rounded down. 240 gives 126,
        // while 241 gives 128 and is held at 127. 145 nearly undoes the 113 used for signed input,
        // as 113 * 145 = 16385 against 128 * 128 = 16384.
        const int32_t t = (145 * sample - 18560) >> 7;
        return (uint8_t)(int8_t)(t < -128 ? -128 : (t > 127 ? 127 : t));
    };
    // Cursors with level 0 make the dither pass samples through unchanged, so ForEachBlock serves
    // here purely as the block walker.
    ForEachBlock(y, pitchY, u, pitchU, v, pitchV, width, height, Dither(ZetVideoDitherCursors{0, 0, 0, 0}), 0,
                 [&](uint32_t p, uint32_t q, uint8_t y00, uint8_t y01, uint8_t y10, uint8_t y11, uint8_t cu,
                     uint8_t cv) {
                     uint8_t *upper = dst + (ptrdiff_t)(2 * p) * dstPitch + 4 * q, *lower = upper + dstPitch;
                     upper[0] = y00, upper[2] = y01, lower[0] = y10, lower[2] = y11;
                     upper[1] = lower[1] = toSigned(cu);
                     upper[3] = lower[3] = toSigned(cv);
                 });
}
