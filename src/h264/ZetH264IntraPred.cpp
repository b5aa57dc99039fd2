// Intra predictors. The eight directional modes of 4x4 and 8x8 blocks share
// one template over an edge line: left column bottom to top, the corner, then
// the top row with its top-right part, so every diagonal mode is a 3-tap or
// 2-tap filter at one index of that line.
#include "h264/ZetH264IntraPred.h"

#include <algorithm>
#include <cstring>

#include "h264/ZetH264MbData.h"
#include "h264/ZetH264Picture.h"
#include "video/ZetVideoKernelTable.h"

namespace {

// Needed by plane prediction, whose ramp can run below 0 or above 255 towards the block's edges.
// The averaging filters below stay within the range of their inputs, so they cast without
// clipping.
inline uint8_t H264IntraPredClip1(int32_t v) { return (uint8_t)std::clamp(v, 0, 255); }

// Rounded 1-2-1 filter: 10, 20, 40 gives (10 + 40 + 40 + 2) >> 2 = 23. Three samples of 255 still
// give 255, so the cast loses nothing.
inline uint8_t Tap3(int32_t a, int32_t b, int32_t c) { return (uint8_t)((a + 2 * b + c + 2) >> 2); }
inline uint8_t Tap2(int32_t a, int32_t b) { return (uint8_t)((a + b + 1) >> 1); }

void FillRows(uint8_t *dst, int32_t dstStride, int32_t size, const uint8_t *row) {
    for (int32_t y = 0; y < size; ++y)
        memcpy(dst + y * dstStride, row, (size_t)size);
}

void FillLeft(uint8_t *dst, int32_t dstStride, int32_t size, const uint8_t *left) {
    for (int32_t y = 0; y < size; ++y)
        memset(dst + y * dstStride, left[y], (size_t)size);
}

void FillValue(uint8_t *dst, int32_t dstStride, int32_t width, int32_t height, uint8_t value) {
    for (int32_t y = 0; y < height; ++y)
        memset(dst + y * dstStride, value, (size_t)width);
}

// Edge line of an NxN block: line[N - 1 - y] = left[y], line[N] = corner,
// line[N + 1 + x] = top[x] for x < 2N, one extra copy of the last top sample.
template <int N> struct EdgeLine {
    // For N = 4 this is 14 entries: 0..3 left, 4 corner, 5..12 top and top-right, 13 the copy.
    // Adjacent entries are adjacent along the block's border, which lets one filter run across the
    // corner without a special case.
    uint8_t s[3 * N + 2];
    uint8_t Left(int y) const { return s[N - 1 - y]; }
    uint8_t Top(int x) const { return s[N + 1 + x]; }
    // Valid for i from 1 to 3N. The extra last entry exists for i = 3N, where the filter would
    // otherwise run off the array.
    uint8_t F(int i) const { return Tap3(s[i - 1], s[i], s[i + 1]); }
    uint8_t A(int i) const { return Tap2(s[i], s[i + 1]); }
};

// The flags matter only to the DC mode. The other modes use the edge as given, so whoever fills it
// must already have put substitutes in place of absent neighbours. An unknown mode returns before
// anything is written to dst.
template <int N>
ZetH264CodecStatus PredictNxN(const EdgeLine<N> &e, uint8_t *dst, int32_t dstStride, uint32_t flags, uint32_t mode) {
    const bool left = (flags & ZET_H264_NEIGHBOUR_LEFT) != 0, top = (flags & ZET_H264_NEIGHBOUR_TOP) != 0;
    auto put = [&](int x, int y, uint8_t v) { dst[y * dstStride + x] = v; };
    switch (mode) {
    case ZET_H264_INXN_VERTICAL:
        for (int y = 0; y < N; ++y)
            memcpy(dst + y * dstStride, &e.s[N + 1], N);
        break;
    case ZET_H264_INXN_HORIZONTAL:
        for (int y = 0; y < N; ++y)
            memset(dst + y * dstStride, e.Left(y), N);
        break;
    case ZET_H264_INXN_DC: {
        // count ends as 0, N or 2N, so a single division covers one or two present sides, with
        // half of count added for rounding. With neither side the block becomes mid-grey, 128.
        int32_t sum = 0, count = 0;
        if (top)
            for (int x = 0; x < N; ++x, ++count)
                sum += e.Top(x);
        if (left)
            for (int y = 0; y < N; ++y, ++count)
                sum += e.Left(y);
        FillValue(dst, dstStride, N, N, count ? (uint8_t)((sum + count / 2) / count) : 128);
        break;
    }
    case ZET_H264_INXN_DIAGONAL_DOWN_LEFT:
        // The index depends on x + y alone, so values repeat along each anti-diagonal. The far
        // corner of a 4x4 block uses F(12), which reads entries 11, 12 and 13 and so depends on
        // the duplicated last sample.
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x)
                put(x, y, e.F(N + 2 + x + y));
        break;
    case ZET_H264_INXN_DIAGONAL_DOWN_RIGHT:
        // The main diagonal is F(N), centred on the corner. Samples right of it draw on the top
        // row, samples below it on the left column; at N = 4, x = 0, y = 3 gives F(1), the lowest
        // index that still has a lower neighbour.
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x)
                put(x, y, e.F(N + x - y));
        break;
    case ZET_H264_INXN_VERTICAL_RIGHT:
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x) {
                // z tells where the prediction direction meets the border. Even values from 0 up
                // fall between two entries (2-tap), odd ones on an entry (3-tap), and negative
                // ones reach the left column. At N = 4, x = 0, y = 3 gives z = -3 and F(2),
                // centred on left sample 1.
                const int z = 2 * x - y;
                if (z >= 0)
                    put(x, y, (z & 1) ? e.F(N + x - (y >> 1)) : e.A(N + x - (y >> 1)));
                else
                    put(x, y, e.F(N + 1 + 2 * x - y));
            }
        break;
    case ZET_H264_INXN_HORIZONTAL_DOWN:
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x) {
                // The vertical-right case with x and y exchanged, so a negative z now reaches the
                // top row: at N = 4, x = 3, y = 0 gives z = -3 and F(6), centred on top sample 1.
                const int z = 2 * y - x;
                if (z >= 0)
                    put(x, y, (z & 1) ? e.F(N - y + (x >> 1)) : e.A(N - 1 - y + (x >> 1)));
                else
                    put(x, y, e.F(N - 1 + x - 2 * y));
            }
        break;
    case ZET_H264_INXN_VERTICAL_LEFT:
        // Each pair of rows moves one sample along the top edge; even rows take 2-tap values and
        // odd rows 3-tap values. At N = 4 the last sample is F(10), which already reads top-right
        // samples, so these must be filled in.
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x)
                put(x, y, (y & 1) ? e.F(N + 2 + x + (y >> 1)) : e.A(N + 1 + x + (y >> 1)));
        break;
    case ZET_H264_INXN_HORIZONTAL_UP: {
        // Along the left column downwards, the last sample repeated.
        int32_t l[N + 2];
        for (int y = 0; y < N; ++y)
            l[y] = e.Left(y);
        l[N] = l[N + 1] = l[N - 1];
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x) {
                // k equals z >> 1. At N = 4 the last filtered position is z = 5, where k = 2 and
                // the repeated sample gives (l[2] + 3 * l[3] + 2) >> 2. Beyond it the left column
                // has run out and the last sample is used unfiltered.
                const int z = x + 2 * y, k = y + (x >> 1);
                if (z > 2 * N - 3)
                    put(x, y, (uint8_t)l[N - 1]);
                else
                    put(x, y, (z & 1) ? Tap3(l[k], l[k + 1], l[k + 2]) : Tap2(l[k], l[k + 1]));
            }
        break;
    }
    default: return ZET_H264_STATUS_UNSUPPORTED_PREDICTION;
    }
    return ZET_H264_STATUS_OK;
}

// The six diagonal 4x4 modes with each filtered edge value taken once: the
// template's formulas at N = 4, worked out per sample (F(i) is the 3-tap value
// at edge index i, A(i) the 2-tap value of i and i + 1). Other modes: the template.
ZetH264CodecStatus Predict4x4(const EdgeLine<4> &e, uint8_t *dst, int32_t dstStride, uint32_t flags, uint32_t mode) {
    // The diagonal cases build the block here and share the row copy at the end. The default case
    // returns directly, before that copy, because it leaves r unset.
    uint8_t r[4][4];
    const auto rows = [&](int y, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
        r[y][0] = a;
        r[y][1] = b;
        r[y][2] = c;
        r[y][3] = d;
    };
    switch (mode) {
    case ZET_H264_INXN_DIAGONAL_DOWN_LEFT: {
        // x + y takes only the values 0 to 6, so seven filtered values serve all sixteen samples
        // and each row is the previous one moved by one.
        uint8_t f[7]; // F(6) .. F(12)
        for (int i = 0; i < 7; ++i)
            f[i] = e.F(6 + i);
        for (int y = 0; y < 4; ++y)
            rows(y, f[y], f[y + 1], f[y + 2], f[y + 3]);
        break;
    }
    case ZET_H264_INXN_DIAGONAL_DOWN_RIGHT: {
        // The sample at (x, y) is F(4 + x - y), stored at f[3 + x - y]. Row 0 therefore starts at
        // f[3] and row 3 at f[0].
        uint8_t f[7]; // F(1) .. F(7)
        for (int i = 0; i < 7; ++i)
            f[i] = e.F(1 + i);
        for (int y = 0; y < 4; ++y)
            rows(y, f[3 - y], f[4 - y], f[5 - y], f[6 - y]);
        break;
    }
    case ZET_H264_INXN_VERTICAL_RIGHT:
    case ZET_H264_INXN_HORIZONTAL_DOWN: {
        // Four 2-tap values, then six 3-tap values, placed by the mode's table.
        const bool right = mode == ZET_H264_INXN_VERTICAL_RIGHT;
        // v[0..3] holds A(first2) onwards and v[4..9] holds F(first3) onwards: A(4)..A(7) with
        // F(2)..F(7) for vertical-right, A(0)..A(3) with F(1)..F(6) for horizontal-down. The
        // placement table relies on these starting points.
        const int first2 = right ? 4 : 0, first3 = right ? 2 : 1;
        uint8_t v[10];
        for (int i = 0; i < 4; ++i)
            v[i] = e.A(first2 + i);
        for (int i = 0; i < 6; ++i)
            v[4 + i] = e.F(first3 + i);
        // Entries are indices into v in raster order. For vertical-right, x = 0, y = 2 is entry 8,
        // which holds 5; v[5] is F(3), the same as the template's F(N + 1 + 2 * x - y).
        static constexpr uint8_t kPlace[2][16] = {
            {0, 1, 2, 3, 6, 7, 8, 9, 5, 0, 1, 2, 4, 6, 7, 8}, // A4..A7 / F4..F7 / F3 A4..A6 / F2 F4..F6
            {3, 7, 8, 9, 2, 6, 3, 7, 1, 5, 2, 6, 0, 4, 1, 5}, // A3 F4..F6 / A2 F3 A3 F4 / A1 F2 A2 F3 / A0 F1 A1 F2
        };
        for (int k = 0; k < 16; ++k)
            r[k / 4][k % 4] = v[kPlace[right ? 0 : 1][k]];
        break;
    }
    case ZET_H264_INXN_VERTICAL_LEFT: {
        uint8_t a[5], f[5]; // A(5) .. A(9), F(6) .. F(10)
        for (int i = 0; i < 5; ++i) {
            a[i] = e.A(5 + i);
            f[i] = e.F(6 + i);
        }
        rows(0, a[0], a[1], a[2], a[3]);
        rows(1, f[0], f[1], f[2], f[3]);
        rows(2, a[1], a[2], a[3], a[4]);
        rows(3, f[1], f[2], f[3], f[4]);
        break;
    }
    case ZET_H264_INXN_HORIZONTAL_UP: {
        // Along the left column downwards (edge indices 3, 2, 1, 0), the last repeated.
        const int32_t l0 = e.s[3], l1 = e.s[2], l2 = e.s[1], l3 = e.s[0];
        // h is indexed by x + 2 * y, so each row starts two entries further on. The four trailing
        // copies of l3 let row 3 read h[6..9] without a test for the end of the column.
        const uint8_t h[10] = {Tap2(l0, l1), Tap3(l0, l1, l2), Tap2(l1, l2), Tap3(l1, l2, l3), Tap2(l2, l3),
                               Tap3(l2, l3, l3), (uint8_t)l3, (uint8_t)l3, (uint8_t)l3, (uint8_t)l3};
        for (int y = 0; y < 4; ++y)
            rows(y, h[2 * y], h[2 * y + 1], h[2 * y + 2], h[2 * y + 3]);
        break;
    }
    // Takes vertical, horizontal and DC, and also reports an unsupported mode.
    default: return PredictNxN<4>(e, dst, dstStride, flags, mode);
    }
    for (int y = 0; y < 4; ++y)
        memcpy(dst + y * dstStride, r[y], 4);
    return ZET_H264_STATUS_OK;
}

// Plane prediction of a size x size block (16 luma, 8 chroma).
void PredictPlane(const uint8_t *origin, int32_t stride, uint8_t *dst, int32_t dstStride, int32_t size,
                  int32_t factor) {
    const int32_t half = size / 2;
    // No flags are checked here, so the top row, left column and corner must all be present. The
    // terms are complete before the first write, so dst may be the block at origin itself.
    const ZetH264PlaneTerms t = ZetH264PlanePredictionTerms(origin, stride, size, factor);
    for (int32_t y = 0; y < size; ++y)
        for (int32_t x = 0; x < size; ++x)
            dst[y * dstStride + x] =
                H264IntraPredClip1((t.a + t.b * (x - (half - 1)) + t.c * (y - (half - 1)) + 16) >> 5);
}

// Samples of an absent neighbour are never read: another slice of the
// picture may be writing them on another thread.
void LeftColumn(const uint8_t *origin, int32_t stride, int32_t size, uint8_t *out, uint32_t flags) {
    // The 128 fill gives callers a defined column whatever the flags say, so they can sum it or
    // copy from it before deciding whether it counts.
    if ((flags & ZET_H264_NEIGHBOUR_LEFT) == 0) {
        memset(out, 128, (size_t)size);
        return;
    }
    for (int32_t y = 0; y < size; ++y)
        out[y] = origin[y * stride - 1];
}

int32_t Sum(const uint8_t *v, int32_t n) {
    int32_t s = 0;
    for (int32_t i = 0; i < n; ++i)
        s += v[i];
    return s;
}

} // namespace

// The gradients are in 1/32 of a sample. A top row rising by 2 per sample at size 16 gives h = 4 *
// 204 = 816, and with factor 5 a slope of (4080 + 32) >> 6 = 64, that is 2 * 32.
ZetH264PlaneTerms ZetH264PlanePredictionTerms(const uint8_t *origin, int32_t stride, int32_t size, int32_t factor) {
    const int32_t half = size / 2;
    const uint8_t *top = origin - stride, *left = origin - 1;
    int32_t h = 0, v = 0;
    // Samples are paired around position half - 1 and weighted by their distance from it. In the
    // last round half - 2 - i is -1, so both sums read the corner sample, top[-1] and
    // left[-stride].
    for (int32_t i = 0; i < half; ++i) {
        h += (i + 1) * (top[half + i] - top[half - 2 - i]);
        v += (i + 1) * (left[(half + i) * stride] - left[(half - 2 - i) * stride]);
    }
    return ZetH264PlaneTerms{16 * (left[(size - 1) * stride] + top[size - 1]), (factor * h + 32) >> 6,
                             (factor * v + 32) >> 6};
}

ZetH264CodecStatus ZetH264PredictIntra16x16(const uint8_t *origin, int32_t stride, uint8_t *dst, int32_t dstStride,
                                            uint32_t flags, uint32_t mode) {
    uint8_t left[16];
    LeftColumn(origin, stride, 16, left, flags);
    // Vertical and plane read this row without checking the flags, so those modes require the
    // neighbour to be present; DC adapts to what is there.
    const uint8_t *top = origin - stride;
    switch (mode) {
    case ZET_H264_I16_VERTICAL: FillRows(dst, dstStride, 16, top); break;
    case ZET_H264_I16_HORIZONTAL: FillLeft(dst, dstStride, 16, left); break;
    case ZET_H264_I16_DC: {
        // With both sides, 32 samples are averaged: a top row of 100 and a left column of 50 give
        // (1600 + 800 + 16) >> 5 = 75. With one side the sum covers 16 samples, hence the shift by
        // 4.
        const bool hasTop = flags & ZET_H264_NEIGHBOUR_TOP, hasLeft = flags & ZET_H264_NEIGHBOUR_LEFT;
        uint8_t dc = 128;
        if (hasTop && hasLeft)
            dc = (uint8_t)((Sum(top, 16) + Sum(left, 16) + 16) >> 5);
        else if (hasTop || hasLeft)
            dc = (uint8_t)((Sum(hasTop ? top : left, 16) + 8) >> 4);
        FillValue(dst, dstStride, 16, 16, dc);
        break;
    }
    case ZET_H264_I16_PLANE: PredictPlane(origin, stride, dst, dstStride, 16, 5); break;
    default: return ZET_H264_STATUS_UNSUPPORTED_PREDICTION;
    }
    return ZET_H264_STATUS_OK;
}

void ZetH264Intra4x4EdgeLoad(ZetH264Intra4x4Edge *edge, const uint8_t *origin, int32_t stride, uint32_t flags) {
    uint8_t *s = edge->s;
    const bool hasLeft = flags & ZET_H264_NEIGHBOUR_LEFT, hasTop = flags & ZET_H264_NEIGHBOUR_TOP;
    for (int y = 0; y < 4; ++y)
        s[3 - y] = hasLeft ? origin[y * stride - 1] : 128;
    s[4] = (flags & ZET_H264_NEIGHBOUR_TOP_LEFT) ? origin[-stride - 1] : 128;
    const uint8_t *top = origin - stride;
    // Without top-right neighbours the last sample above the block, top[3], is repeated four
    // times. Without a top row all eight entries are 128, and the top-right flag is not consulted.
    for (int x = 0; x < 8; ++x)
        s[5 + x] = !hasTop ? 128 : (x < 4 || (flags & ZET_H264_NEIGHBOUR_TOP_RIGHT)) ? top[x] : top[3];
    s[13] = s[12];
}

ZetH264CodecStatus ZetH264PredictIntra4x4FromEdge(const ZetH264Intra4x4Edge *edge, uint8_t *dst, int32_t dstStride,
                                                  uint32_t flags, uint32_t mode) {
    EdgeLine<4> e;
    // The public edge and the template's edge line must have the same size, since the bytes are
    // copied across as they are. The edge is only read, so one loaded edge can serve several
    // modes.
    static_assert(sizeof e.s == sizeof edge->s);
    memcpy(e.s, edge->s, sizeof e.s);
    return Predict4x4(e, dst, dstStride, flags, mode);
}

ZetH264CodecStatus ZetH264PredictIntra4x4(const uint8_t *origin, int32_t stride, uint8_t *dst, int32_t dstStride,
                                          uint32_t flags, uint32_t mode) {
    ZetH264Intra4x4Edge edge;
    // All neighbours are copied before prediction writes anything, so dst may overlap the samples
    // at origin.
    ZetH264Intra4x4EdgeLoad(&edge, origin, stride, flags);
    return ZetH264PredictIntra4x4FromEdge(&edge, dst, dstStride, flags, mode);
}

void ZetH264FilterTopSamples8x8(uint32_t flags, uint8_t out[16], const uint8_t *topLeft) {
    int32_t p[18]; // p[0] corner, p[1 + x] top sample x, p[17] = p[16]
    p[0] = (flags & ZET_H264_NEIGHBOUR_TOP_LEFT) ? topLeft[0] : 128;
    for (int x = 0; x < 16; ++x)
        p[1 + x] = !(flags & ZET_H264_NEIGHBOUR_TOP)                        ? 128
                   : (x < 8 || (flags & ZET_H264_NEIGHBOUR_TOP_RIGHT)) ? topLeft[1 + x]
                                                                        : topLeft[8];
    p[17] = p[16];
    // Must follow the loop that sets p[1]. Without a corner the first top sample stands in for it,
    // replacing the 128 set above: samples 40 and 60 then give (3 * 40 + 60 + 2) >> 2 = 45.
    if (!(flags & ZET_H264_NEIGHBOUR_TOP_LEFT))
        p[0] = p[1];
    for (int x = 0; x < 16; ++x)
        out[x] = Tap3(p[x], p[x + 1], p[x + 2]);
}

void ZetH264FilterLeftSamples8x8(int32_t stride, uint8_t out[8], const uint8_t *topLeft, uint32_t flags) {
    int32_t p[10]; // p[0] corner, p[1 + y] left sample y, p[9] = p[8]
    for (int y = 0; y < 8; ++y)
        p[1 + y] = (flags & ZET_H264_NEIGHBOUR_LEFT) ? topLeft[(y + 1) * stride] : 128;
    // Comes after the loop because a missing corner borrows p[1]. The output runs from top to
    // bottom, and the 8x8 predictor reverses it into its edge line.
    p[0] = (flags & ZET_H264_NEIGHBOUR_TOP_LEFT) ? topLeft[0] : p[1];
    p[9] = p[8];
    for (int y = 0; y < 8; ++y)
        out[y] = Tap3(p[y], p[y + 1], p[y + 2]);
}

// Takes no flags and reads the corner, the first top sample and the first left sample directly, so
// all three must be readable.
uint8_t ZetH264FilterCornerSample8x8(const uint8_t *topLeft, int32_t stride) {
    return Tap3(topLeft[1], topLeft[0], topLeft[stride]);
}

ZetH264CodecStatus ZetH264PredictIntra8x8(const uint8_t *origin, int32_t stride, uint8_t *dst, int32_t dstStride,
                                          uint32_t flags, uint32_t mode) {
    // Rejects a bad mode before any neighbour is read or filtered.
    if (mode > ZET_H264_INXN_HORIZONTAL_UP)
        return ZET_H264_STATUS_UNSUPPORTED_PREDICTION;
    const uint8_t *topLeft = origin - stride - 1;
    EdgeLine<8> e;
    uint8_t left[8];
    ZetH264FilterLeftSamples8x8(stride, left, topLeft, flags);
    for (int y = 0; y < 8; ++y)
        e.s[7 - y] = left[y];
    e.s[8] = (flags & ZET_H264_NEIGHBOUR_TOP_LEFT) ? ZetH264FilterCornerSample8x8(topLeft, stride) : 128;
    ZetH264FilterTopSamples8x8(flags, &e.s[9], topLeft);
    // The copy is made from the filtered last sample, so it has to follow the top filter, which
    // fills entries 9 to 24.
    e.s[25] = e.s[24];
    return PredictNxN<8>(e, dst, dstStride, flags, mode);
}

ZetH264CodecStatus ZetH264PredictChroma(const uint8_t *origin, int32_t stride, uint8_t *dst, int32_t dstStride,
                                        uint32_t flags, uint32_t mode) {
    uint8_t left[8];
    LeftColumn(origin, stride, 8, left, flags);
    const uint8_t *top = origin - stride;
    switch (mode) {
    case ZET_H264_CHROMA_DC: {
        const bool hasTop = flags & ZET_H264_NEIGHBOUR_TOP, hasLeft = flags & ZET_H264_NEIGHBOUR_LEFT;
        for (int by = 0; by < 2; ++by)
            for (int bx = 0; bx < 2; ++bx) {
                // An absent left column arrives as 128s, so l is then a meaningless sum; useLeft
                // keeps it out of the result.
                const int32_t t = hasTop ? Sum(top + 4 * bx, 4) : 0, l = Sum(left + 4 * by, 4);
                // Blocks off the diagonal prefer the side they touch.
                const bool useTop = hasTop && (bx == by || bx == 1 || !hasLeft);
                // For the top-right block (bx = 1, by = 0) with both sides present, useTop is true
                // and useLeft false, so it averages four top samples. If the top is missing, it
                // falls back to the left side. The bottom-left block works the other way round.
                const bool useLeft = hasLeft && (bx == by || by == 1 || !hasTop);
                uint8_t dc = 128;
                if (useTop && useLeft)
                    dc = (uint8_t)((t + l + 4) >> 3);
                else if (useTop)
                    dc = (uint8_t)((t + 2) >> 2);
                else if (useLeft)
                    dc = (uint8_t)((l + 2) >> 2);
                FillValue(dst + 4 * by * dstStride + 4 * bx, dstStride, 4, 4, dc);
            }
        break;
    }
    case ZET_H264_CHROMA_HORIZONTAL: FillLeft(dst, dstStride, 8, left); break;
    case ZET_H264_CHROMA_VERTICAL: FillRows(dst, dstStride, 8, top); break;
    // Factor 34 gives size 8 the same 1/32 scale as factor 5 at size 16: a rise of 2 per sample
    // makes h = 4 * 30 = 120, and 34 * 120 is again 4080.
    case ZET_H264_CHROMA_PLANE: PredictPlane(origin, stride, dst, dstStride, 8, 34); break;
    default: return ZET_H264_STATUS_UNSUPPORTED_PREDICTION;
    }
    return ZET_H264_STATUS_OK;
}

void ZetH264GatherChromaDc(int16_t dc[4], const int16_t *coefficients, int32_t blockStride) {
    // First coefficients of the four 4x4 blocks, in the order top-left, top-right, bottom-left,
    // bottom-right. blockStride counts coefficients per row; a stride of 8 gives offsets 0, 4, 32
    // and 36.
    const int32_t offsets[4] = {0, 4, 4 * blockStride, 4 * blockStride + 4};
    for (int i = 0; i < 4; ++i)
        dc[i] = coefficients[offsets[i]];
}

void ZetH264CopyIntraMbs(ZetH264Picture *destination, const ZetH264Picture *source, const ZetH264MbData *records,
                         uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const ZetH264MbData *r = &records[i];
        // Only kinds up to and including the intra base value are copied; other macroblocks in
        // destination keep their contents.
        if (r->kind > ZET_H264_MB_INTRA_BASE)
            continue;
        // The same record offset is applied to both pictures while each keeps its own stride, so
        // an offset has to locate the same macroblock in both.
        ZetVideoKernelTable.Copy16x16(source->luma + r->lumaOffset, source->lumaStride,
                                      destination->luma + r->lumaOffset, destination->lumaStride);
        ZetVideoKernelTable.Copy8x8(source->cb + r->chromaOffset, source->chromaStride,
                                    destination->cb + r->chromaOffset, destination->chromaStride);
        ZetVideoKernelTable.Copy8x8(source->cr + r->chromaOffset, source->chromaStride,
                                    destination->cr + r->chromaOffset, destination->chromaStride);
    }
}

namespace {
// Entry k is the raster index of the k-th block when the 8x8 quadrants are walked one after
// another: block 2 is raster 4, the start of the second row. The table is its own inverse, so it
// converts in either direction.
constexpr uint8_t kRasterBlockOrder[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
} // namespace

// When apply is false, destination is returned untouched and source is not copied. The arrays must
// not overlap: entry 2 is written from source[4] before entry 4 is read from source[2].
uint8_t *ZetH264RasterToBlockOrder(uint8_t destination[16], const uint8_t source[16], ZetBool apply) {
    if (apply)
        for (int k = 0; k < 16; ++k)
            destination[k] = source[kRasterBlockOrder[k]];
    return destination;
}

void ZetH264MergeNonzero8x8(uint8_t destination[16], const uint8_t source[16], ZetBool toBlockOrder) {
    uint8_t merged[4];
    // All four quadrants are merged before the first write, so destination may be the same array
    // as source. The result is the bitwise OR of four entries, nonzero if one of them is; quadrant
    // 3 merges raster entries 10, 11, 14 and 15.
    for (int q = 0; q < 4; ++q) {
        const int first = 8 * (q >> 1) + 2 * (q & 1); // raster index of the quadrant's top-left block
        merged[q] = (uint8_t)(source[first] | source[first + 1] | source[first + 4] | source[first + 5]);
    }
    for (int q = 0; q < 4; ++q) {
        const int first = 8 * (q >> 1) + 2 * (q & 1);
        // In block order a quadrant fills four consecutive entries, so quadrant 3 is 12 to 15; in
        // raster order its entries lie in two rows.
        if (toBlockOrder)
            memset(destination + 4 * q, merged[q], 4);
        else
            destination[first] = destination[first + 1] = destination[first + 4] = destination[first + 5] = merged[q];
    }
}
