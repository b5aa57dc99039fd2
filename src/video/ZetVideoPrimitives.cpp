// Portable codec pixel primitives of the kernel table: sums of differences,
// block copies, residuals, reconstruction, residual addition and the 2:1, 4:1
// and 3:4 downscalers. They keep no state and check nothing: callers pass
// valid blocks. The vector versions must give these results byte for byte.
#include <cstdlib>
#include <cstring>

#include "video/ZetVideoKernelTableInternal.h"

namespace {

// Takes the full 32-bit sum, so an overshoot is still visible when it is tested: 250 + 10 = 260
// becomes 255, and 3 - 10 = -7 becomes 0. Casting to a byte first would turn 260 into 4.
inline uint8_t ClampByte(int32_t v) { return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The bytes are promoted to int before the subtraction, so the difference is signed and abs sees
// its true size. The largest block used here, 16x16, sums to at most 256 * 255 = 65280.
template <int W, int H>
uint32_t SumAbsolute(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch) {
    uint32_t sum = 0;
    for (int y = 0; y < H; ++y, cur += curPitch, ref += refPitch) {
        for (int x = 0; x < W; ++x)
            sum += (uint32_t)std::abs(cur[x] - ref[x]);
    }
    return sum;
}

// Squares reach 255 * 255 = 65025, so a 16x16 block sums to at most 16646400, well inside 32 bits.
// A much larger block size would need that bound checked again.
template <int W, int H>
uint32_t SumSquared(const uint8_t *cur, int32_t curPitch, const uint8_t *ref, int32_t refPitch) {
    uint32_t sum = 0;
    for (int y = 0; y < H; ++y, cur += curPitch, ref += refPitch) {
        for (int x = 0; x < W; ++x) {
            const int32_t d = cur[x] - ref[x];
            sum += (uint32_t)(d * d);
        }
    }
    return sum;
}

// Both pitches count elements of Sample, not bytes, because they advance typed pointers. Only the
// memcpy length is in bytes: a row of four int16_t is 8 bytes.
template <typename Sample, int W, int H>
void CopyBlock(const Sample *src, int32_t srcPitch, Sample *dst, int32_t dstPitch) {
    // Rows are copied with memcpy, so a source row and its destination row must not overlap.
    for (int y = 0; y < H; ++y, src += srcPitch, dst += dstPitch)
        memcpy(dst, src, W * sizeof(Sample));
}

// The difference of two bytes lies in -255..255, so the cast to int16_t loses nothing. Reconstruct
// with the same prediction then gives the source back exactly.
template <int N>
void Residual(const uint8_t *src, int32_t srcPitch, const uint8_t *pred, int32_t predPitch, int16_t *out,
              int32_t outPitch) {
    for (int y = 0; y < N; ++y, src += srcPitch, pred += predPitch, out += outPitch) {
        for (int x = 0; x < N; ++x)
            out[x] = (int16_t)(src[x] - pred[x]);
    }
}

// The sum is formed in int and clamped afterwards, so even 255 + 32767 = 33022 ends as 255. Each
// sample is read before its place is written, so dst may be the prediction block itself when both
// use the same pitch.
template <int N>
void Reconstruct(const uint8_t *pred, int32_t predPitch, const int16_t *residual, int32_t residualPitch, uint8_t *dst,
                 int32_t dstPitch) {
    for (int y = 0; y < N; ++y, pred += predPitch, residual += residualPitch, dst += dstPitch) {
        for (int x = 0; x < N; ++x)
            dst[x] = ClampByte(pred[x] + residual[x]);
    }
}

// Each element is read before it is written, so out may be a or b.
template <int N>
void AddCoefs(const int16_t *a, int32_t aPitch, const int16_t *b, int32_t bPitch, int16_t *out, int32_t outPitch) {
    // The addition is done in int and only the stored value is cut: 30000 + 10000 = 40000 is
    // stored as -25536. There is no saturation, and a vector form must wrap in the same way.
    for (int y = 0; y < N; ++y, a += aPitch, b += bPitch, out += outPitch) {
        for (int x = 0; x < N; ++x)
            out[x] = (int16_t)(a[x] + b[x]); // wraps to the low 16 bits
    }
}

} // namespace

// The exported functions fix the template sizes, width first and height second, so 8x4 means eight
// samples across and four rows. Each has a plain signature without template arguments.
uint32_t ZetVideoSad4x4(const uint8_t *c, int32_t cp, const uint8_t *r, int32_t rp) {
    return SumAbsolute<4, 4>(c, cp, r, rp);
}
uint32_t ZetVideoSad8x4(const uint8_t *c, int32_t cp, const uint8_t *r, int32_t rp) {
    return SumAbsolute<8, 4>(c, cp, r, rp);
}
uint32_t ZetVideoSad4x8(const uint8_t *c, int32_t cp, const uint8_t *r, int32_t rp) {
    return SumAbsolute<4, 8>(c, cp, r, rp);
}
uint32_t ZetVideoSad8x8(const uint8_t *c, int32_t cp, const uint8_t *r, int32_t rp) {
    return SumAbsolute<8, 8>(c, cp, r, rp);
}
uint32_t ZetVideoSad8x16(const uint8_t *c, int32_t cp, const uint8_t *r, int32_t rp) {
    return SumAbsolute<8, 16>(c, cp, r, rp);
}
uint32_t ZetVideoSad16x8(const uint8_t *c, int32_t cp, const uint8_t *r, int32_t rp) {
    return SumAbsolute<16, 8>(c, cp, r, rp);
}
uint32_t ZetVideoSad16x16(const uint8_t *c, int32_t cp, const uint8_t *r, int32_t rp) {
    return SumAbsolute<16, 16>(c, cp, r, rp);
}

// Measures the source against prediction + residual without clamping that sum, so the result can
// differ from a SAD against the reconstructed block. With pred 250, residual 10 and src 255 this
// adds 5, while Reconstruct would give 255 and a difference of 0.
uint32_t ZetVideoSadWithResidual16x16(const uint8_t *src, int32_t srcPitch, const uint8_t *pred, int32_t predPitch,
                                      const int16_t *residual, int32_t residualPitch) {
    uint32_t sum = 0;
    for (int y = 0; y < 16; ++y, src += srcPitch, pred += predPitch, residual += residualPitch) {
        for (int x = 0; x < 16; ++x)
            sum += (uint32_t)std::abs(pred[x] + residual[x] - src[x]);
    }
    return sum;
}

uint32_t ZetVideoSsd4x4(const uint8_t *c, int32_t cp, const uint8_t *r, int32_t rp) {
    return SumSquared<4, 4>(c, cp, r, rp);
}
uint32_t ZetVideoSsd8x8(const uint8_t *c, int32_t cp, const uint8_t *r, int32_t rp) {
    return SumSquared<8, 8>(c, cp, r, rp);
}
uint32_t ZetVideoSsd16x16(const uint8_t *c, int32_t cp, const uint8_t *r, int32_t rp) {
    return SumSquared<16, 16>(c, cp, r, rp);
}

void ZetVideoCopy4x4(const uint8_t *s, int32_t sp, uint8_t *d, int32_t dp) { CopyBlock<uint8_t, 4, 4>(s, sp, d, dp); }
void ZetVideoCopy8x4(const uint8_t *s, int32_t sp, uint8_t *d, int32_t dp) { CopyBlock<uint8_t, 8, 4>(s, sp, d, dp); }
void ZetVideoCopy4x8(const uint8_t *s, int32_t sp, uint8_t *d, int32_t dp) { CopyBlock<uint8_t, 4, 8>(s, sp, d, dp); }
void ZetVideoCopy8x8(const uint8_t *s, int32_t sp, uint8_t *d, int32_t dp) { CopyBlock<uint8_t, 8, 8>(s, sp, d, dp); }
void ZetVideoCopy16x8(const uint8_t *s, int32_t sp, uint8_t *d, int32_t dp) {
    CopyBlock<uint8_t, 16, 8>(s, sp, d, dp);
}
void ZetVideoCopy8x16(const uint8_t *s, int32_t sp, uint8_t *d, int32_t dp) {
    CopyBlock<uint8_t, 8, 16>(s, sp, d, dp);
}
void ZetVideoCopy16x16(const uint8_t *s, int32_t sp, uint8_t *d, int32_t dp) {
    CopyBlock<uint8_t, 16, 16>(s, sp, d, dp);
}
// The pitches of the coefficient copies are in int16_t elements, so a tightly packed 4x4 block has
// pitch 4, not 8.
void ZetVideoCopyCoefs4x4(const int16_t *s, int32_t sp, int16_t *d, int32_t dp) {
    CopyBlock<int16_t, 4, 4>(s, sp, d, dp);
}
void ZetVideoCopyCoefs8x8(const int16_t *s, int32_t sp, int16_t *d, int32_t dp) {
    CopyBlock<int16_t, 8, 8>(s, sp, d, dp);
}
void ZetVideoCopyCoefs16x16(const int16_t *s, int32_t sp, int16_t *d, int32_t dp) {
    CopyBlock<int16_t, 16, 16>(s, sp, d, dp);
}

void ZetVideoResidual4x4(const uint8_t *s, int32_t sp, const uint8_t *p, int32_t pp, int16_t *o, int32_t op) {
    Residual<4>(s, sp, p, pp, o, op);
}
void ZetVideoResidual8x8(const uint8_t *s, int32_t sp, const uint8_t *p, int32_t pp, int16_t *o, int32_t op) {
    Residual<8>(s, sp, p, pp, o, op);
}

// Subtracts a second, already known residual as well, leaving what is still to be added on top of
// it: src 100, pred 90 and base 4 give 6. Adding base and this result with AddCoefs gives src -
// pred again, since both steps wrap modulo 65536.
void ZetVideoResidualLessBase4x4(const uint8_t *src, int32_t srcPitch, const uint8_t *pred, int32_t predPitch,
                                 const int16_t *base, int32_t basePitch, int16_t *out, int32_t outPitch) {
    for (int y = 0; y < 4; ++y, src += srcPitch, pred += predPitch, base += basePitch, out += outPitch) {
        for (int x = 0; x < 4; ++x)
            out[x] = (int16_t)(src[x] - pred[x] - base[x]); // kept to 16 bits
    }
}

void ZetVideoReconstruct4x4(const uint8_t *p, int32_t pp, const int16_t *r, int32_t rp, uint8_t *d, int32_t dp) {
    Reconstruct<4>(p, pp, r, rp, d, dp);
}
void ZetVideoReconstruct8x8(const uint8_t *p, int32_t pp, const int16_t *r, int32_t rp, uint8_t *d, int32_t dp) {
    Reconstruct<8>(p, pp, r, rp, d, dp);
}
void ZetVideoReconstruct16x16(const uint8_t *p, int32_t pp, const int16_t *r, int32_t rp, uint8_t *d, int32_t dp) {
    Reconstruct<16>(p, pp, r, rp, d, dp);
}

void ZetVideoAddCoefs4x4(const int16_t *a, int32_t ap, const int16_t *b, int32_t bp, int16_t *o, int32_t op) {
    AddCoefs<4>(a, ap, b, bp, o, op);
}
void ZetVideoAddCoefs8x8(const int16_t *a, int32_t ap, const int16_t *b, int32_t bp, int16_t *o, int32_t op) {
    AddCoefs<8>(a, ap, b, bp, o, op);
}
void ZetVideoAddCoefs16x16(const int16_t *a, int32_t ap, const int16_t *b, int32_t bp, int16_t *o, int32_t op) {
    AddCoefs<16>(a, ap, b, bp, o, op);
}

// Fills rows with pointers into the source, not copies, for the four rows 2r-1 to 2r+2 centred on
// the source pair 2r and 2r+1. At the borders two entries may point to the same row.
void ZetVideoDownscaleHalfFilteredRows(const uint8_t *src, int32_t srcPitch, int32_t r, int32_t dstHeight,
                                       ZetBool rowAboveValid, ZetBool rowBelowValid, const uint8_t *rows[4]) {
    const int32_t srcHeight = 2 * dstHeight;
    for (int32_t i = 0; i < 4; ++i) {
        int32_t row = 2 * r - 1 + i;
        // Only r = 0 reaches above the picture, at row -1. Without a readable row there, row 0 is
        // used twice, giving rows 0, 0, 1, 2.
        if (row < 0 && !rowAboveValid)
            row = 0;
        // Only the last destination row reaches past the bottom. With dstHeight 4 and r = 3 the
        // window is rows 5 to 8, and row 8 becomes 7 unless the caller vouches for it.
        if (row >= srcHeight && !rowBelowValid)
            row = srcHeight - 1;
        // The cast widens the product before the multiplication, and a row of -1 gives a valid
        // negative offset when the row above is readable.
        rows[i] = src + (ptrdiff_t)row * srcPitch;
    }
}

uint8_t ZetVideoDownscaleHalfFilteredSample(const uint8_t *const rows[4], int32_t k, int32_t dstWidth) {
    // The sixteen weights add up to 64, which is why the sum is shifted by 6. If a weight changes,
    // the total must stay 64 or flat areas change brightness.
    static constexpr int32_t kWeights[4][4] = {{1, 2, 2, 1}, {2, 11, 11, 2}, {2, 11, 11, 2}, {1, 2, 2, 1}};
    const int32_t srcWidth = 2 * dstWidth;
    // Starting at 32, half the divisor, rounds to nearest. The largest sum is 64 * 255 + 32 =
    // 16352, and 16352 >> 6 is 255, so no clamp is needed.
    int32_t sum = 32;
    for (int32_t j = 0; j < 4; ++j) {
        int32_t column = 2 * k - 1 + j;
        // Columns have no counterpart to the row flags. For dstWidth 4, k = 0 reads columns 0, 0,
        // 1, 2 and k = 3 reads 5, 6, 7, 7.
        column = column < 0 ? 0 : (column >= srcWidth ? srcWidth - 1 : column);
        for (int32_t i = 0; i < 4; ++i)
            sum += kWeights[i][j] * rows[i][column];
    }
    return (uint8_t)(sum >> 6);
}

// A 4x4 window with weights 1 2 2 1 / 2 11 11 2 (rows and columns mirrored)
// around each destination sample; the window is clamped to the source at the
// left and right always, and at the top and bottom unless the caller says the
// row beyond is readable.
void ZetVideoDownscaleHalfFiltered(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch,
                                   int32_t dstWidth, int32_t dstHeight, ZetBool rowAboveValid,
                                   ZetBool rowBelowValid) {
    for (int32_t r = 0; r < dstHeight; ++r) {
        const uint8_t *rows[4];
        // The row choice depends only on r, so it is made once and shared by all samples of the
        // destination row.
        ZetVideoDownscaleHalfFilteredRows(src, srcPitch, r, dstHeight, rowAboveValid, rowBelowValid, rows);
        for (int32_t k = 0; k < dstWidth; ++k)
            dst[(ptrdiff_t)r * dstPitch + k] = ZetVideoDownscaleHalfFilteredSample(rows, k, dstWidth);
    }
}

// Plain 2x2 mean, rounded to nearest with halves going up: 1, 2, 2, 1 sums to 6, and (6 + 2) >> 2
// gives 2. It reads exactly 2 * dstWidth by 2 * dstHeight samples, so no border handling is
// needed.
void ZetVideoDownscaleHalf(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch, int32_t dstWidth,
                           int32_t dstHeight) {
    for (int32_t r = 0; r < dstHeight; ++r, src += 2 * (ptrdiff_t)srcPitch, dst += dstPitch) {
        const uint8_t *below = src + srcPitch;
        for (int32_t k = 0; k < dstWidth; ++k)
            dst[k] = (uint8_t)((src[2 * k] + src[2 * k + 1] + below[2 * k] + below[2 * k + 1] + 2) >> 2);
    }
}

// Vertical 1 3 3 1 into the packed work rows, then horizontal 1 3 3 1.
void ZetVideoDownscaleQuarter(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch, uint8_t *work,
                              int32_t dstWidth, int32_t dstHeight) {
    // The work rows keep the full source width because only the height has been reduced so far.
    // The caller's buffer must hold 4 * dstWidth * dstHeight bytes.
    const int32_t workPitch = 4 * dstWidth;
    for (int32_t r = 0; r < dstHeight; ++r) {
        const uint8_t *s = src + 4 * (ptrdiff_t)r * srcPitch;
        uint8_t *w = work + (ptrdiff_t)r * workPitch;
        // The weights add up to 8, so adding 4 rounds: 10, 20, 30, 40 gives (200 + 4) >> 3 = 25.
        // The result is rounded to a byte here and again in the second pass, so merging or
        // swapping the passes can change the output.
        for (int32_t x = 0; x < workPitch; ++x)
            w[x] = (uint8_t)((s[x] + 3 * s[srcPitch + x] + 3 * s[2 * srcPitch + x] + s[3 * srcPitch + x] + 4) >> 3);
    }
    for (int32_t r = 0; r < dstHeight; ++r) {
        const uint8_t *w = work + (ptrdiff_t)r * workPitch;
        uint8_t *d = dst + (ptrdiff_t)r * dstPitch;
        for (int32_t k = 0; k < dstWidth; ++k)
            d[k] = (uint8_t)((w[4 * k] + 3 * w[4 * k + 1] + 3 * w[4 * k + 2] + w[4 * k + 3] + 4) >> 3);
    }
}

// Maps one 4x4 tile to 3x3 and reads nothing outside it, so tiles are independent and need no
// border rule. Corners lean on the nearest source corner, edges on the two middle samples of a
// side, and the centre on the inner four.
void ZetVideoDownscaleThreeQuartersTile(const uint8_t *t, int32_t srcPitch, uint8_t *d, int32_t dstPitch) {
    auto s = [&](int32_t row, int32_t column) -> int32_t { return t[(ptrdiff_t)row * srcPitch + column]; };
    // Expects weights totalling 256: 177 + 36 + 36 + 7 for corners and 2 * 107 + 2 * 21 for edges.
    // A corner of 200 with its three neighbours at 100 gives 43300, and (43300 + 128) >> 8 is 169.
    auto put = [&](int32_t i, int32_t j, int32_t weighted) {
        d[(ptrdiff_t)i * dstPitch + j] = (uint8_t)((weighted + 128) >> 8);
    };
    put(0, 0, 177 * s(0, 0) + 36 * s(0, 1) + 36 * s(1, 0) + 7 * s(1, 1));
    put(0, 1, 107 * (s(0, 1) + s(0, 2)) + 21 * (s(1, 1) + s(1, 2)));
    put(0, 2, 177 * s(0, 3) + 36 * s(0, 2) + 36 * s(1, 3) + 7 * s(1, 2));
    put(1, 0, 107 * (s(1, 0) + s(2, 0)) + 21 * (s(1, 1) + s(2, 1)));
    // The centre is an even mean with a divisor of 4, so it is written directly instead of through
    // put, which divides by 256.
    d[dstPitch + 1] = (uint8_t)((s(1, 1) + s(1, 2) + s(2, 1) + s(2, 2) + 2) >> 2);
    put(1, 2, 107 * (s(1, 3) + s(2, 3)) + 21 * (s(1, 2) + s(2, 2)));
    // The bottom row mirrors the top one: source row 3 takes the heavy weights and row 2 the light
    // ones.
    put(2, 0, 177 * s(3, 0) + 36 * s(3, 1) + 36 * s(2, 0) + 7 * s(2, 1));
    put(2, 1, 107 * (s(3, 1) + s(3, 2)) + 21 * (s(2, 1) + s(2, 2)));
    put(2, 2, 177 * s(3, 3) + 36 * s(3, 2) + 36 * s(2, 3) + 7 * s(2, 2));
}

// Each 4x4 source tile gives a 3x3 destination tile; destination sizes are multiples of 3.
void ZetVideoDownscaleThreeQuarters(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch,
                                    int32_t dstWidth, int32_t dstHeight) {
    // Both loops round up to whole tiles, and each tile writes all nine samples. A height of 6
    // gives two tile rows; a height of 7 would give three and write nine rows.
    for (int32_t tr = 0; tr < (dstHeight + 2) / 3; ++tr) {
        for (int32_t tc = 0; 3 * tc < dstWidth; ++tc)
            ZetVideoDownscaleThreeQuartersTile(src + 4 * (ptrdiff_t)tr * srcPitch + 4 * tc, srcPitch,
                                               dst + 3 * (ptrdiff_t)tr * dstPitch + 3 * tc, dstPitch);
    }
}
