// Inter-layer intra prediction: a reference quadrant with 2 samples (chroma 1)
// around it is copied into windows, the samples of unusable neighbours are
// built from the usable ones, and slot 7 upsamples by 2. The other three
// quadrants are mirror images of the top-left one: their routines run the
// top-left construction on a mirrored view of their windows.
#include <algorithm>

#include "h264/ZetH264DspInternal.h"
#include "h264/ZetH264InterLayer.h"
#include "h264/ZetH264MbData.h"
#include "h264/ZetH264Picture.h"
#include "video/ZetVideoKernelTable.h"

namespace {

inline uint8_t F(int32_t a, int32_t b, int32_t c) { return (uint8_t)((a + 2 * b + c + 2) >> 2); }

// Window coordinates of the top-left quadrant's construction: (x, y) relative
// to the quadrant's first sample, optionally transposed, then mirrored.
struct View {
    uint8_t *luma, *chroma[2];
    int32_t lumaStride, chromaStride;
    bool mirrorX, mirrorY, transpose;

    uint8_t &W(int32_t x, int32_t y) const {
        if (transpose)
            std::swap(x, y);
        return luma[(mirrorY ? 7 - y : y) * lumaStride + (mirrorX ? 7 - x : x)];
    }
    uint8_t &C(int32_t c, int32_t x, int32_t y) const {
        if (transpose)
            std::swap(x, y);
        return chroma[c][(mirrorY ? 3 - y : y) * chromaStride + (mirrorX ? 3 - x : x)];
    }
    View Transposed() const {
        View v = *this;
        v.transpose = !transpose;
        return v;
    }
};

// Rows 8 and 9 of the left columns and chroma row 4: copied from column 0
// when the neighbour beyond the side is unusable, else filtered down it.
void LeftTail(const View &v, bool beyondUnusable) {
    if (beyondUnusable) {
        for (int32_t y = 8; y <= 9; ++y)
            v.W(-1, y) = v.W(-2, y) = v.W(0, y);
        for (int c = 0; c < 2; ++c)
            v.C(c, -1, 4) = v.C(c, 0, 4);
        return;
    }
    v.W(-1, 8) = F(v.W(0, 8), v.W(0, 9), v.W(0, 10));
    v.W(-1, 9) = v.W(-2, 8) = F(v.W(0, 9), v.W(0, 10), v.W(0, 11));
    v.W(-2, 9) = F(v.W(0, 10), v.W(0, 11), v.W(0, 12));
    for (int c = 0; c < 2; ++c)
        v.C(c, -1, 4) = F(v.C(c, 0, 4), v.C(c, 0, 5), v.C(c, 0, 6));
}

// The left columns along 45-degree lines from column 0 and the corner; with
// the top unusable too, the sample above column 0 is the average of the
// corner and the first sample while this runs.
void LeftDiagonal(const View &v, bool topUnusable) {
    const uint8_t kept[3] = {v.W(0, -1), v.C(0, 0, -1), v.C(1, 0, -1)};
    if (topUnusable) {
        v.W(0, -1) = (uint8_t)((v.W(0, 0) + v.W(-1, -1) + 1) >> 1);
        for (int c = 0; c < 2; ++c)
            v.C(c, 0, -1) = (uint8_t)((v.C(c, 0, 0) + v.C(c, -1, -1) + 1) >> 1);
    }
    v.W(-2, 0) = F(v.W(-2, -1), v.W(-1, -1), v.W(0, -1));
    v.W(-1, 0) = F(v.W(-1, -1), v.W(0, -1), v.W(0, 0));
    v.W(-1, 1) = F(v.W(0, -1), v.W(0, 0), v.W(0, 1));
    for (int32_t y = 2; y <= 7; ++y)
        v.W(-1, y) = F(v.W(0, y - 2), v.W(0, y - 1), v.W(0, y));
    for (int32_t y = 7; y >= 1; --y)
        v.W(-2, y) = v.W(-1, y - 1);
    for (int c = 0; c < 2; ++c) {
        v.C(c, -1, 0) = F(v.C(c, -1, -1), v.C(c, 0, -1), v.C(c, 0, 0));
        v.C(c, -1, 1) = F(v.C(c, 0, -1), v.C(c, 0, 0), v.C(c, 0, 1));
        for (int32_t y = 2; y <= 3; ++y)
            v.C(c, -1, y) = F(v.C(c, 0, y - 2), v.C(c, 0, y - 1), v.C(c, 0, y));
    }
    v.W(0, -1) = kept[0];
    v.C(0, 0, -1) = kept[1];
    v.C(1, 0, -1) = kept[2];
}

// Left columns (rows first..7, chroma rows chromaFirst..3) copied from column 0.
void LeftCopy(const View &v, int32_t first, int32_t chromaFirst) {
    for (int32_t y = first; y <= 7; ++y)
        v.W(-2, y) = v.W(-1, y) = v.W(0, y);
    for (int c = 0; c < 2; ++c)
        for (int32_t y = chromaFirst; y <= 3; ++y)
            v.C(c, -1, y) = v.C(c, 0, y);
}

void ConstructWithCorner(const View &v, uint32_t unusable) {
    const bool side = unusable & ZET_H264_UNUSABLE_SIDE, top = unusable & ZET_H264_UNUSABLE_VERTICAL;
    const View t = v.Transposed();
    if (side) {
        LeftDiagonal(v, top);
        LeftTail(v, unusable & ZET_H264_UNUSABLE_BEYOND_SIDE);
    }
    if (top) {
        LeftDiagonal(t, side);
        LeftTail(t, unusable & ZET_H264_UNUSABLE_FAR_CORNER);
    }
}

void ConstructWithoutCorner(const View &v, uint32_t unusable) {
    const bool side = unusable & ZET_H264_UNUSABLE_SIDE, top = unusable & ZET_H264_UNUSABLE_VERTICAL;
    const View t = v.Transposed();
    if (!side && !top) {
        v.W(-1, -1) = v.W(-2, -2) = F(v.W(0, -1), v.W(0, 0), v.W(-1, 0));
        v.W(-1, -2) = F(v.W(0, -2), v.W(0, -1), v.W(0, 0));
        v.W(-2, -1) = F(v.W(-2, 0), v.W(-1, 0), v.W(0, 0));
        for (int c = 0; c < 2; ++c)
            v.C(c, -1, -1) = F(v.C(c, 0, -1), v.C(c, 0, 0), v.C(c, -1, 0));
        return;
    }
    if (side) {
        // Without the top the corner rows come along; with it they are rebuilt below.
        LeftCopy(v, top ? 0 : -2, top ? 0 : -1);
        LeftTail(v, unusable & ZET_H264_UNUSABLE_BEYOND_SIDE);
    }
    if (top) {
        LeftCopy(t, -2, -1);
        LeftTail(t, unusable & ZET_H264_UNUSABLE_FAR_CORNER);
    }
}

View MakeView(uint8_t *luma, uint8_t *cb, uint8_t *cr, int32_t lumaStride, int32_t chromaStride, bool mirrorX,
              bool mirrorY) {
    return View{luma, {cb, cr}, lumaStride, chromaStride, mirrorX, mirrorY, false};
}

} // namespace

#define ZET_H264_CONSTRUCT_(name, body, mirrorX, mirrorY)                                                              \
    void name(uint8_t *luma, uint8_t *cb, uint8_t *cr, int32_t lumaStride, int32_t chromaStride, uint32_t unusable) {  \
        body(MakeView(luma, cb, cr, lumaStride, chromaStride, mirrorX, mirrorY), unusable);                            \
    }
ZET_H264_CONSTRUCT_(ZetH264ConstructTopLeft, ConstructWithCorner, false, false)
ZET_H264_CONSTRUCT_(ZetH264ConstructTopLeftNoCorner, ConstructWithoutCorner, false, false)
ZET_H264_CONSTRUCT_(ZetH264ConstructTopRight, ConstructWithCorner, true, false)
ZET_H264_CONSTRUCT_(ZetH264ConstructTopRightNoCorner, ConstructWithoutCorner, true, false)
ZET_H264_CONSTRUCT_(ZetH264ConstructBottomLeft, ConstructWithCorner, false, true)
ZET_H264_CONSTRUCT_(ZetH264ConstructBottomLeftNoCorner, ConstructWithoutCorner, false, true)
ZET_H264_CONSTRUCT_(ZetH264ConstructBottomRight, ConstructWithCorner, true, true)
ZET_H264_CONSTRUCT_(ZetH264ConstructBottomRightNoCorner, ConstructWithoutCorner, true, true)
#undef ZET_H264_CONSTRUCT_

void ZetH264UpsampleIntraMb2x(ZetH264SliceCtx *slice, const uint8_t *lumaWindow, const uint8_t *cbWindow,
                              const uint8_t *crWindow) {
    // The quadrant starts at (2, 2) of the luma window and (1, 1) of the chroma ones.
    const uint8_t *luma = lumaWindow + 2 * 16 + 2, *cb = cbWindow + 8 + 1, *cr = crWindow + 8 + 1;
    // Luma: 4-tap phases 12 and 4 (sixteenths), vertical pass first into
    // unrounded intermediates over columns -2..9.
    int32_t rows[16][12];
    for (int32_t k = 0; k < 8; ++k)
        for (int32_t x = -2; x <= 9; ++x) {
            auto w = [&](int32_t y) { return (int32_t)luma[y * 16 + x]; };
            rows[2 * k][x + 2] = -w(k - 2) + 8 * w(k - 1) + 28 * w(k) - 3 * w(k + 1);
            rows[2 * k + 1][x + 2] = -3 * w(k - 1) + 28 * w(k) + 8 * w(k + 1) - w(k + 2);
        }
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t k = 0; k < 8; ++k) {
            const int32_t *i = &rows[y][k + 2];
            slice->predLuma[16 * y + 2 * k] =
                (uint8_t)std::clamp((-i[-2] + 8 * i[-1] + 28 * i[0] - 3 * i[1] + 512) >> 10, 0, 255);
            slice->predLuma[16 * y + 2 * k + 1] =
                (uint8_t)std::clamp((-3 * i[-1] + 28 * i[0] + 8 * i[1] - i[2] + 512) >> 10, 0, 255);
        }
    // Chroma: bilinear at 1/4 and 3/4.
    const uint8_t *planes[2] = {cb, cr};
    uint8_t *outputs[2] = {slice->predCb, slice->predCr};
    for (int c = 0; c < 2; ++c) {
        int32_t mid[8][6];
        for (int32_t k = 0; k < 4; ++k)
            for (int32_t x = -1; x <= 4; ++x) {
                auto s = [&](int32_t y) { return (int32_t)planes[c][y * 8 + x]; };
                mid[2 * k][x + 1] = 4 * s(k - 1) + 12 * s(k);
                mid[2 * k + 1][x + 1] = 12 * s(k) + 4 * s(k + 1);
            }
        for (int32_t y = 0; y < 8; ++y)
            for (int32_t k = 0; k < 4; ++k) {
                const int32_t *i = &mid[y][k + 1];
                outputs[c][8 * y + 2 * k] = (uint8_t)std::clamp((4 * i[-1] + 12 * i[0] + 128) >> 8, 0, 255);
                outputs[c][8 * y + 2 * k + 1] = (uint8_t)std::clamp((12 * i[0] + 4 * i[1] + 128) >> 8, 0, 255);
            }
    }
}

int32_t ZetH264InterLayerIntraPredictMb(const ZetH264Picture *reference, const ZetH264MbData *referenceRecords,
                                        uint32_t referenceMbsPerRow, uint32_t referenceMbRows, ZetH264SliceCtx *slice,
                                        uint8_t constrainedIntraResampling) {
    const int32_t rx = (int32_t)slice->mbX / 2, ry = (int32_t)slice->mbY / 2;
    const bool right = slice->mbX % 2, bottom = slice->mbY % 2;
    const ZetH264MbData *r = &referenceRecords[ry * (int32_t)referenceMbsPerRow + rx];

    // 1. Windows 2 luma / 1 chroma samples beyond the quadrant's outer sides.
    alignas(16) uint8_t luma[16 * 16], chroma[2][8 * 8];
    const int32_t lx = right ? 2 : -2, ly = bottom ? 2 : -2, cx = right ? 1 : -1, cy = bottom ? 1 : -1;
    ZetVideoKernelTable.Copy16x16(reference->luma + r->lumaOffset + ly * reference->lumaStride + lx,
                                  reference->lumaStride, luma, 16);
    const int32_t chromaAt = r->chromaOffset + cy * reference->chromaStride + cx;
    ZetVideoKernelTable.Copy8x8(reference->cb + chromaAt, reference->chromaStride, chroma[0], 8);
    ZetVideoKernelTable.Copy8x8(reference->cr + chromaAt, reference->chromaStride, chroma[1], 8);

    // 2. Usability of the neighbours on the outer sides, in the top-left quadrant's roles.
    auto usable = [&](int32_t dx, int32_t dy) {
        const int32_t x = rx + dx, y = ry + dy;
        if (x < 0 || y < 0 || x >= (int32_t)referenceMbsPerRow || y >= (int32_t)referenceMbRows)
            return false;
        const ZetH264MbData *n = &referenceRecords[y * (int32_t)referenceMbsPerRow + x];
        return n->kind < ZET_H264_MB_UNUSABLE_BASE && (!constrainedIntraResampling || n->sliceNumber == r->sliceNumber);
    };
    const int32_t sx = right ? 1 : -1, sy = bottom ? 1 : -1;
    uint32_t unusable = 0;
    if (!usable(sx, 0))
        unusable |= ZET_H264_UNUSABLE_SIDE;
    if (!usable(0, sy))
        unusable |= ZET_H264_UNUSABLE_VERTICAL;
    if (!usable(-sx, sy))
        unusable |= ZET_H264_UNUSABLE_FAR_CORNER;
    if (!usable(sx, -sy))
        unusable |= ZET_H264_UNUSABLE_BEYOND_SIDE;

    // 3. The quadrant family's construction, with or without the corner.
    static constexpr ZetH264ConstructRoutine kRoutines[4][2] = {
        {ZetH264ConstructTopLeftNoCorner, ZetH264ConstructTopLeft},
        {ZetH264ConstructTopRightNoCorner, ZetH264ConstructTopRight},
        {ZetH264ConstructBottomLeftNoCorner, ZetH264ConstructBottomLeft},
        {ZetH264ConstructBottomRightNoCorner, ZetH264ConstructBottomRight},
    };
    // 4. The quadrant's first sample at (2, 2) and (1, 1) of the moved pointers.
    uint8_t *quadrantLuma = luma + (ly == 2 ? 4 : 0) * 16 + (lx == 2 ? 4 : 0) + 2 * 16 + 2;
    const int32_t chromaShift = (cy == 1 ? 2 : 0) * 8 + (cx == 1 ? 2 : 0) + 8 + 1;
    kRoutines[2 * bottom + right][usable(sx, sy) ? 1 : 0](quadrantLuma, chroma[0] + chromaShift,
                                                          chroma[1] + chromaShift, 16, 8, unusable);
    ZetH264DspTable.UpsampleIntraMb2x(slice, quadrantLuma - 2 * 16 - 2, chroma[0] + chromaShift - 9,
                                      chroma[1] + chromaShift - 9);
    return 0;
}
