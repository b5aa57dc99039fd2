// Reconstruction of macroblocks inferred from the lower layer (skipped slices
// and concealment), and the inter-layer residual and level prediction of every
// macroblock: an intra base macroblock is the lower layer's inter-layer intra
// source, upsampled for a spatial layer and copied for a layer of the same
// size; an inter one is motion compensated with the motion it inherited and
// takes the lower layer's residual.
#include "h264/ZetH264ReconstructSvc.h"

#include <cstring>

#include "h264/ZetH264Decoder.h"
#include "h264/ZetH264Dsp.h"
#include "h264/ZetH264InterLayer.h"
#include "h264/ZetH264IntraPred.h"
#include "h264/ZetH264ParameterSets.h"
#include "h264/ZetH264Picture.h"
#include "h264/ZetH264SliceDecode.h"
#include "video/ZetVideoKernelTable.h"

namespace {

// The prediction buffers of the context into the picture (no residual: the
// macroblock carries no levels of its own).
void StorePrediction(const ZetH264SliceCtx *c, ZetH264Picture *picture, const ZetH264MbData *mb) {
    ZetVideoKernelTable.Copy16x16(c->predLuma, 16, picture->luma + mb->lumaOffset, picture->lumaStride);
    ZetVideoKernelTable.Copy8x8(c->predCb, 8, picture->cb + mb->chromaOffset, picture->chromaStride);
    ZetVideoKernelTable.Copy8x8(c->predCr, 8, picture->cr + mb->chromaOffset, picture->chromaStride);
}

bool IsInter(const ZetH264MbData *mb) { return mb->kind >= ZET_H264_MB_UNUSABLE_BASE; }

// The 4x4 luma and chroma blocks of a macroblock that a chain step treats
// (column, row and count per side, in blocks of the macroblock).
struct ChainRegion {
    uint32_t lumaX, lumaY, lumaBlocks;
    uint32_t chromaX, chromaY, chromaBlocks;
};

ChainRegion RegionAt(uint32_t x, uint32_t y, uint32_t shift) {
    if (shift == 0)
        return {0, 0, 4, 0, 0, 2};
    const uint32_t cx = (x >> (shift - 1)) & 1, cy = (y >> (shift - 1)) & 1;
    if (shift == 1)
        return {2 * cx, 2 * cy, 2, cx, cy, 1};
    return {(x >> (shift - 2)) & 3, (y >> (shift - 2)) & 3, 1, cx, cy, 1};
}

// 8x8 coefficients are summed over whole quadrants.
ChainRegion Widened(ChainRegion g, bool large) {
    if (large && g.lumaBlocks == 1) {
        g.lumaX &= ~1u;
        g.lumaY &= ~1u;
        g.lumaBlocks = 2;
    }
    return g;
}

// A layer's levels of the region scaled into its residual picture; each chroma
// block keeps the scaled DC coefficient stored at its first position.
void ScaleLevels(const ZetH264SqLyrData *l, const ZetH264MbData *mb, const ChainRegion &g) {
    const ZetH264Picture *lv = l->coefficientPicture;
    ZetH264Picture *rs = l->residualPicture;
    // A region narrower than a quadrant holds no 8x8 levels (see Widened).
    const uint32_t step = mb->transformSize8x8Flag && g.lumaBlocks >= 2 ? 2 : 1;
    for (uint32_t by = g.lumaY; by < g.lumaY + g.lumaBlocks; by += step)
        for (uint32_t bx = g.lumaX; bx < g.lumaX + g.lumaBlocks; bx += step) {
            const int32_t x = 4 * (int32_t)bx, y = 4 * (int32_t)by;
            const int16_t *level = lv->wideLuma[0] + mb->lumaOffset + y * lv->lumaStride + x;
            int16_t *scaled = rs->wideLuma[0] + mb->lumaOffset + y * rs->lumaStride + x;
            if (step == 2)
                ZetH264DspTable.Dequantize8x8(level, lv->lumaStride, scaled, rs->lumaStride, mb->lumaQp);
            else
                ZetH264DspTable.Dequantize4x4(level, lv->lumaStride, scaled, rs->lumaStride, mb->lumaQp);
        }
    for (int k = 0; k < 2; ++k)
        for (uint32_t by = g.chromaY; by < g.chromaY + g.chromaBlocks; ++by)
            for (uint32_t bx = g.chromaX; bx < g.chromaX + g.chromaBlocks; ++bx) {
                const int32_t at = mb->chromaOffset + (int32_t)(4 * by) * rs->chromaStride + 4 * (int32_t)bx;
                int16_t *out = (k ? rs->wideCr : rs->wideCb) + at;
                const int16_t dc = out[0];
                ZetH264DspTable.Dequantize4x4((k ? lv->wideCr : lv->wideCb) + at, lv->chromaStride, out,
                                              rs->chromaStride, k ? mb->crQp : mb->chromaQp);
                out[0] = dc;
            }
}

// Chain layer L's scaled region plus lower layer P's (already up to date
// unless scaleLower), DC coefficients included.
void AccumulateRegion(ZetH264SqLyrData *p, ZetH264SqLyrData *l, uint32_t mbAddr, const ChainRegion &g,
                      bool scaleLower) {
    const ZetH264MbData *pm = &p->mbData[mbAddr], *lm = &l->mbData[mbAddr];
    if (scaleLower)
        ScaleLevels(p, pm, g);
    ScaleLevels(l, lm, g);
    const ZetH264Picture *ps = p->residualPicture;
    ZetH264Picture *ls = l->residualPicture;
    for (uint32_t by = g.lumaY; by < g.lumaY + g.lumaBlocks; ++by)
        for (uint32_t bx = g.lumaX; bx < g.lumaX + g.lumaBlocks; ++bx) {
            int16_t *out = ls->wideLuma[0] + lm->lumaOffset + (int32_t)(4 * by) * ls->lumaStride + 4 * (int32_t)bx;
            ZetVideoKernelTable.AddCoefs4x4(out, ls->lumaStride,
                                            ps->wideLuma[0] + pm->lumaOffset + (int32_t)(4 * by) * ps->lumaStride +
                                                4 * (int32_t)bx,
                                            ps->lumaStride, out, ls->lumaStride);
        }
    for (int k = 0; k < 2; ++k)
        for (uint32_t by = g.chromaY; by < g.chromaY + g.chromaBlocks; ++by)
            for (uint32_t bx = g.chromaX; bx < g.chromaX + g.chromaBlocks; ++bx) {
                int16_t *out = (k ? ls->wideCr : ls->wideCb) + lm->chromaOffset +
                               (int32_t)(4 * by) * ls->chromaStride + 4 * (int32_t)bx;
                const int16_t *add = (k ? ps->wideCr : ps->wideCb) + pm->chromaOffset +
                                     (int32_t)(4 * by) * ps->chromaStride + 4 * (int32_t)bx;
                ZetVideoKernelTable.AddCoefs4x4(out, ls->chromaStride, add, ps->chromaStride, out, ls->chromaStride);
            }
}

bool KeepsResidual(const ZetH264SqLyrData *l) {
    return l != nullptr && l->coefficientPicture != nullptr && l->residualPicture != nullptr;
}

// The lower layer of l that inter-layer prediction reads, or null.
ZetH264SqLyrData *PredictionSource(const ZetH264SqLyrData *l) {
    return l->nal.no_inter_layer_pred_flag ? nullptr : l->lowerLayer;
}

// The luma coefficients a same-size chain of residual prediction sums at
// macroblock m of layer l: none, 4x4 or 8x8 blocks, or both sizes (which no
// sum can join). A macroblock coding no luma takes the size from below.
enum class Coefficients { None, Small, Large, Mixed };

Coefficients LumaCoefficients(const ZetH264SqLyrData *l, uint32_t m) {
    const ZetH264MbData *mb = &l->mbData[m];
    if (!IsInter(mb) || mb->kind == ZET_H264_MB_P_SKIP)
        return Coefficients::None;
    const Coefficients own = (mb->codedBlockPattern & 15) == 0 ? Coefficients::None
                             : mb->transformSize8x8Flag        ? Coefficients::Large
                                                               : Coefficients::Small;
    const ZetH264SqLyrData *p = PredictionSource(l);
    if (!mb->residualPredictionFlag || l->spatial || !KeepsResidual(p) || p->mbWidth != l->mbWidth)
        return own;
    const Coefficients below = LumaCoefficients(p, m);
    return below == Coefficients::None || below == own ? own
           : own == Coefficients::None                 ? below
                                                       : Coefficients::Mixed;
}

// Whether a macroblock coding luma of one size (its flag) or none can take
// the lower coefficients: sums of 4x4 and 8x8 blocks have no meaning.
bool Summable(Coefficients below, const ZetH264SliceCtx *c, const ZetH264MbData *mb) {
    if (below == Coefficients::Mixed)
        return false;
    return c->cbpLuma == 0 || below == Coefficients::None ||
           (below == Coefficients::Large) == (mb->transformSize8x8Flag != 0);
}

// Single-loop chain walk below the target layer: the same-size layers from
// `first` down whose macroblock (x, y) predicts its residual are accumulated
// bottom-up over the part under the current macroblock (the shift's region),
// so each one's scaled coefficients include all below it. A layer with level
// prediction ends the chain (its levels hold those below). 31 for 4x4 and
// 8x8 blocks in one chain; *accumulated tells whether `first` now holds a sum.
uint32_t WalkCgsChain(ZetH264SqLyrData *first, ZetH264SliceCtx *c, uint32_t x, uint32_t y, uint32_t shift,
                      bool *accumulated) {
    ZetH264SqLyrData *chain[ZET_H264_DECODER_MAX_LAYERS];
    uint32_t count = 0;
    *accumulated = false;
    for (ZetH264SqLyrData *l = first; l != nullptr && count < ZET_H264_DECODER_MAX_LAYERS && !l->spatial;) {
        ZetH264SqLyrData *p = PredictionSource(l);
        if (p == nullptr || !KeepsResidual(l) || !KeepsResidual(p) || p->mbWidth != l->mbWidth)
            break;
        const ZetH264MbData *mb = &l->mbData[y * l->mbWidth + x];
        if (!IsInter(mb) || !mb->residualPredictionFlag || l->tcoeff_level_prediction_flag)
            break;
        chain[count++] = l;
        l = p;
    }
    if (count == 0)
        return ZET_H264_STATUS_OK;
    const uint32_t m = y * first->mbWidth + x;
    const Coefficients kind = LumaCoefficients(first, m);
    if (kind == Coefficients::Mixed)
        return ZET_H264_STATUS_UNSUPPORTED_MB_MODE;
    // The lowest pair starts from levels; each layer above adds the sum below it.
    ZetH264AccumulateCgsChain(PredictionSource(chain[count - 1]), m, chain[count - 1], c, shift);
    const ChainRegion g = Widened(RegionAt(c->mbX, c->mbY, shift), kind == Coefficients::Large);
    for (uint32_t k = count - 1; k > 0; --k)
        AccumulateRegion(PredictionSource(chain[k - 1]), chain[k - 1], m, g, false);
    *accumulated = true;
    return ZET_H264_STATUS_OK;
}

// The spatial layer at the foot of the same-size layers from `lower` down
// whose co-located macroblock predicts its residual, or null. Coefficients
// carry their residuals up; what that layer upsampled stays in samples.
ZetH264SqLyrData *SpatialStepBelow(ZetH264SqLyrData *lower, uint32_t mbAddr) {
    for (ZetH264SqLyrData *l = lower; l != nullptr;) {
        const ZetH264MbData *mb = &l->mbData[mbAddr];
        if (!IsInter(mb) || mb->kind == ZET_H264_MB_P_SKIP || !mb->residualPredictionFlag)
            return nullptr;
        if (l->spatial)
            return l;
        ZetH264SqLyrData *p = PredictionSource(l);
        if (p == nullptr || p->mbWidth != l->mbWidth || p->mbHeight != l->mbHeight)
            return nullptr;
        l = p;
    }
    return nullptr;
}

// One macroblock's residual samples.
struct MbResidual {
    int16_t luma[256] = {};
    int16_t cb[64] = {};
    int16_t cr[64] = {};
};

// Quadrant (qx, qy) of a macroblock's residual upsampled to a whole one, each
// 4x4 block on its own: added to `sum`.
void AddUpsampledQuadrant(const MbResidual &r, uint32_t qx, uint32_t qy, MbResidual *sum) {
    MbResidual up;
    for (uint32_t b = 0; b < 4; ++b)
        ZetH264DspTable.UpsampleResidual8x8(r.luma + (8 * qy + 4 * (b >> 1)) * 16 + 8 * qx + 4 * (b & 1), 16,
                                            up.luma + 8 * (b >> 1) * 16 + 8 * (b & 1), 16);
    ZetH264DspTable.UpsampleResidual8x8(r.cb + 4 * qy * 8 + 4 * qx, 8, up.cb, 8);
    ZetH264DspTable.UpsampleResidual8x8(r.cr + 4 * qy * 8 + 4 * qx, 8, up.cr, 8);
    ZetVideoKernelTable.AddCoefs16x16(sum->luma, 16, up.luma, 16, sum->luma, 16);
    ZetVideoKernelTable.AddCoefs8x8(sum->cb, 8, up.cb, 8, sum->cb, 8);
    ZetVideoKernelTable.AddCoefs8x8(sum->cr, 8, up.cr, 8, sum->cr, 8);
}

// Single-loop decoding of chains with more than one rebuilt level: the whole
// residual of macroblock (x, y) of lower layer l from the levels of l and of
// every layer below that it predicts from, its coefficients summed over its
// same-size chain and the spatial step at that chain's foot rebuilt in turn
// one level down. Intra and skipped macroblocks have none. 0 or 31.
uint32_t RebuildMbResidual(ZetH264SqLyrData *l, ZetH264SliceCtx *c, uint32_t x, uint32_t y, MbResidual *out) {
    *out = MbResidual{};
    if (!KeepsResidual(l) || x >= l->mbWidth || y >= l->mbHeight)
        return ZET_H264_STATUS_OK;
    const uint32_t m = y * l->mbWidth + x;
    const ZetH264MbData *mb = &l->mbData[m];
    if (!IsInter(mb) || mb->kind == ZET_H264_MB_P_SKIP)
        return ZET_H264_STATUS_OK;
    bool accumulated = false;
    uint32_t status = WalkCgsChain(l, c, x, y, 0, &accumulated);
    if (status != ZET_H264_STATUS_OK)
        return status;
    if (!accumulated)
        ScaleLevels(l, mb, RegionAt(0, 0, 0));
    // The sums stay coefficients in the residual picture, so a later walk starts over.
    const ZetH264Picture *rs = l->residualPicture;
    const int16_t *luma = rs->wideLuma[0] + mb->lumaOffset;
    const bool large = LumaCoefficients(l, m) == Coefficients::Large;
    for (uint32_t q = 0; q < 4; ++q) {
        const int32_t qx = 8 * (int32_t)(q & 1), qy = 8 * (int32_t)(q >> 1);
        if (large) {
            ZetH264DspTable.InverseTransform8x8(luma + qy * rs->lumaStride + qx, rs->lumaStride,
                                                out->luma + qy * 16 + qx, 16);
            continue;
        }
        for (int32_t b = 0; b < 4; ++b) {
            const int32_t bx = qx + 4 * (b & 1), by = qy + 4 * (b >> 1);
            c->inverseTransform4x4(luma + by * rs->lumaStride + bx, rs->lumaStride, out->luma + by * 16 + bx, 16);
        }
    }
    for (int k = 0; k < 2; ++k)
        for (int32_t b = 0; b < 4; ++b) {
            const int32_t at = 4 * (b >> 1) * rs->chromaStride + 4 * (b & 1);
            c->inverseTransform4x4((k ? rs->wideCr : rs->wideCb) + mb->chromaOffset + at, rs->chromaStride,
                                   (k ? out->cr : out->cb) + 4 * (b >> 1) * 8 + 4 * (b & 1), 8);
        }
    ZetH264SqLyrData *step = SpatialStepBelow(l, m);
    if (step == nullptr)
        return ZET_H264_STATUS_OK;
    MbResidual below;
    status = RebuildMbResidual(PredictionSource(step), c, x / 2, y / 2, &below);
    if (status == ZET_H264_STATUS_OK)
        AddUpsampledQuadrant(below, x % 2, y % 2, out);
    return status;
}

// Whether the residual under lower macroblock r reaches further down than one
// rebuild of r (with its same-size chain, or with the layer below a spatial r) covers.
bool ReachesBeyondOneRebuild(ZetH264SqLyrData *lower, uint32_t rAddr, uint32_t x, uint32_t y) {
    const ZetH264MbData *r = &lower->mbData[rAddr];
    if (!r->residualPredictionFlag)
        return false;
    if (!lower->spatial)
        return SpatialStepBelow(lower, rAddr) != nullptr;
    ZetH264SqLyrData *below = PredictionSource(lower);
    if (!KeepsResidual(below) || x / 2 >= below->mbWidth || y / 2 >= below->mbHeight)
        return false;
    const ZetH264MbData *e = &below->mbData[(y / 2) * below->mbWidth + x / 2];
    return IsInter(e) && e->kind != ZET_H264_MB_P_SKIP && e->residualPredictionFlag &&
           PredictionSource(below) != nullptr;
}

// Spatial residual prediction into the context's residual buffers.
uint32_t UpsampleLowerResidual(ZetH264SqLyrData *lower, ZetH264SliceCtx *c, uint32_t singleLoop, ZetBool *done) {
    *done = ZET_FALSE;
    if (!KeepsResidual(lower))
        return ZET_H264_STATUS_OK;
    ZetH264ResidualLayerSet set{};
    set.layers[0] = {lower->coefficientPicture, lower->residualPicture, lower->mbData, lower->mbWidth, ZET_FALSE};
    set.count = 1;
    bool twoLevel = false;
    // Scaled offsets can leave macroblocks of this layer beyond the lower picture.
    if (c->mbX / 2 >= lower->mbWidth || c->mbY / 2 >= lower->mbHeight)
        return ZET_H264_STATUS_OK;
    if (singleLoop) {
        const uint32_t x = c->mbX / 2, y = c->mbY / 2, rAddr = y * lower->mbWidth + x;
        const ZetH264MbData *r = &lower->mbData[rAddr];
        if (!IsInter(r) || r->kind == ZET_H264_MB_P_SKIP)
            return ZET_H264_STATUS_OK;
        if (ReachesBeyondOneRebuild(lower, rAddr, x, y)) {
            MbResidual whole, up;
            const uint32_t status = RebuildMbResidual(lower, c, x, y, &whole);
            if (status != ZET_H264_STATUS_OK)
                return status;
            AddUpsampledQuadrant(whole, c->mbX % 2, c->mbY % 2, &up);
            memcpy(c->residualLuma, up.luma, sizeof up.luma);
            memcpy(c->residualCb, up.cb, sizeof up.cb);
            memcpy(c->residualCr, up.cr, sizeof up.cr);
            *done = ZET_TRUE;
            return ZET_H264_STATUS_OK;
        }
        const uint32_t walked = WalkCgsChain(lower, c, x, y, 1, &twoLevel);
        if (walked != ZET_H264_STATUS_OK)
            return walked;
        set.layers[0].transform8x8 = twoLevel ? (LumaCoefficients(lower, rAddr) == Coefficients::Large ? ZET_TRUE
                                                                                                        : ZET_FALSE)
                                              : r->transformSize8x8Flag;
        ZetH264SqLyrData *below = PredictionSource(lower);
        if (!twoLevel && lower->spatial && KeepsResidual(below) && c->mbX / 4 < below->mbWidth &&
            c->mbY / 4 < below->mbHeight) {
            const ZetH264MbData *e = &below->mbData[(c->mbY / 4) * below->mbWidth + c->mbX / 4];
            set.layers[1] = {below->coefficientPicture, below->residualPicture, below->mbData, below->mbWidth,
                             e->transformSize8x8Flag};
            set.count = 2;
        }
    }
    *done = ZetH264InterLayerResidualPrediction(&set, c, twoLevel ? ZET_TRUE : ZET_FALSE,
                                                singleLoop ? ZET_TRUE : ZET_FALSE, ZET_FALSE);
    return ZET_H264_STATUS_OK;
}

// Same-size residual prediction: the lower layer's scaled coefficients at the
// macroblock, brought up to date from its levels in single-loop decoding.
uint32_t LowerScaledCoefficients(ZetH264SqLyrData *layer, ZetH264SqLyrData *lower, ZetH264SliceCtx *c,
                                 uint32_t mbAddr, uint32_t singleLoop, ZetH264MbInterLayer *out) {
    const ZetH264MbData *mb = &layer->mbData[mbAddr], *lowerMb = &lower->mbData[mbAddr];
    if (!KeepsResidual(lower) || !IsInter(lowerMb))
        return ZET_H264_STATUS_OK;
    const Coefficients below = LumaCoefficients(lower, mbAddr);
    if (!Summable(below, c, mb))
        return ZET_H264_STATUS_UNSUPPORTED_MB_MODE;
    out->lowerLarge = c->cbpLuma == 0 && below == Coefficients::Large ? ZET_TRUE : ZET_FALSE;
    if (singleLoop) {
        bool accumulated = false;
        const uint32_t walked = WalkCgsChain(lower, c, c->mbX, c->mbY, 0, &accumulated);
        if (walked != ZET_H264_STATUS_OK)
            return walked;
        if (!accumulated)
            ScaleLevels(lower, lowerMb, RegionAt(0, 0, 0));
    }
    const ZetH264Picture *rs = lower->residualPicture;
    out->scaled[0] = rs->wideLuma[0] + lowerMb->lumaOffset;
    out->scaled[1] = rs->wideCb + lowerMb->chromaOffset;
    out->scaled[2] = rs->wideCr + lowerMb->chromaOffset;
    out->scaledStride[0] = rs->lumaStride;
    out->scaledStride[1] = rs->chromaStride;
    return ZET_H264_STATUS_OK;
}

// Level prediction: the lower macroblock's levels, scaled for the QP
// difference, added to the macroblock's. Chroma DC levels (and the Intra 16x16
// luma DC) sit apart in the context; the lower layer keeps them at the first
// position of each block, so those positions go to the DC levels only.
void PredictLevels(const ZetH264SqLyrData *lower, ZetH264SliceCtx *c, const ZetH264MbData *mb,
                   const ZetH264MbData *lowerMb, int16_t *const levels[3], const int32_t strides[2]) {
    const ZetH264Picture *lv = lower->coefficientPicture;
    const int16_t *refLuma = lv->wideLuma[0] + lowerMb->lumaOffset;
    const int16_t *refCb = lv->wideCb + lowerMb->chromaOffset, *refCr = lv->wideCr + lowerMb->chromaOffset;
    const bool intra16x16 = mb->kind == ZET_H264_MB_INTRA_16X16;
    int16_t kept[3][16];
    for (int k = 0; k < 3; ++k)
        for (int b = 0; b < (k == 0 ? 16 : 4); ++b) {
            const int32_t stride = strides[k == 0 ? 0 : 1], blocks = k == 0 ? 4 : 2;
            kept[k][b] = levels[k][4 * (b / blocks) * stride + 4 * (b % blocks)];
        }
    ZetH264PredictCoefficientLevels(levels[0], levels[1], levels[2], strides[0], strides[1], refLuma, refCb, refCr,
                                    lv->lumaStride, lv->chromaStride, mb->lumaQp, mb->chromaQp, lowerMb->lumaQp,
                                    lowerMb->chromaQp);
    for (int k = intra16x16 ? 0 : 1; k < 3; ++k)
        for (int b = 0; b < (k == 0 ? 16 : 4); ++b) {
            const int32_t stride = strides[k == 0 ? 0 : 1], blocks = k == 0 ? 4 : 2;
            levels[k][4 * (b / blocks) * stride + 4 * (b % blocks)] = kept[k][b];
        }
    ZetH264PredictDcLevels(c, refLuma, refCb, refCr, lv->lumaStride, lv->chromaStride, mb->lumaQp, mb->chromaQp,
                           lowerMb->lumaQp, lowerMb->chromaQp);
}

// The upsampled part of the lower layers' residual, for a same-size macroblock.
uint32_t UpsampleBelowSpatialStep(ZetH264SqLyrData *lower, ZetH264SliceCtx *c, uint32_t mbAddr, uint32_t singleLoop,
                                  ZetH264MbInterLayer *out) {
    ZetH264SqLyrData *step = SpatialStepBelow(lower, mbAddr);
    if (step == nullptr)
        return ZET_H264_STATUS_OK;
    return UpsampleLowerResidual(PredictionSource(step), c, singleLoop, &out->upsampled);
}

// Level prediction over an I_PCM macroblock: no transform carries levels
// there, so the macroblock is a copy of the lower one's samples, with QP 0
// as any I_PCM macroblock; levels of its own have nothing to refine (31).
uint32_t CopyLowerPcm(ZetH264SqLyrData *layer, ZetH264SliceCtx *c, uint32_t mbAddr, ZetH264MbInterLayer *out) {
    if (c->cbpLuma != 0 || c->cbpChroma != 0)
        return ZET_H264_STATUS_UNSUPPORTED_MB_MODE;
    const uint32_t status = ZetH264PredictIntraBase(layer, c, mbAddr);
    if (status != ZET_H264_STATUS_OK)
        return status;
    ZetH264MbData *mb = &layer->mbData[mbAddr];
    StorePrediction(c, layer->currentPicture, mb);
    mb->kind = ZET_H264_MB_I_PCM;
    mb->lumaQp = 0;
    mb->chromaQp = ZetH264ChromaQp(0, layer->pps->chroma_qp_index_offset);
    mb->crQp = ZetH264ChromaQp(0, layer->pps->second_chroma_qp_index_offset);
    memset(mb->refIdxL0, 0xFF, sizeof mb->refIdxL0);
    out->copiedPcm = ZET_TRUE;
    return ZET_H264_STATUS_OK;
}

} // namespace

uint32_t ZetH264PrepareInterLayerMb(ZetH264SqLyrData *layer, ZetH264SliceCtx *c, uint32_t mbAddr,
                                    uint32_t singleLoop, ZetBool buildResidual, int16_t *const levels[3],
                                    const int32_t levelStrides[2], ZetH264MbInterLayer *out) {
    *out = ZetH264MbInterLayer{};
    ZetH264MbData *mb = &layer->mbData[mbAddr];
    ZetH264SqLyrData *lower = PredictionSource(layer);
    const bool inter = mb->kind > ZET_H264_MB_INTRA_BASE;
    const bool residualPrediction = inter && mb->residualPredictionFlag;
    if (lower == nullptr)
        return residualPrediction ? (uint32_t)ZET_H264_STATUS_UNSUPPORTED_MB_MODE : (uint32_t)ZET_H264_STATUS_OK;
    // Between layers of one size macroblocks pair by address, which needs one geometry.
    const bool sameGeometry = lower->mbWidth == layer->mbWidth && lower->mbHeight == layer->mbHeight;
    const bool levelPrediction = layer->tcoeff_level_prediction_flag &&
                                 (residualPrediction || (mb->kind == ZET_H264_MB_INTRA_BASE && mb->baseModeFlag));
    if (levelPrediction) {
        // Coefficient levels only carry over between layers of one size.
        if (layer->spatial || !sameGeometry || !KeepsResidual(lower))
            return ZET_H264_STATUS_UNSUPPORTED_MB_MODE;
        const ZetH264MbData *lowerMb = &lower->mbData[mbAddr];
        if (!inter && lowerMb->kind == ZET_H264_MB_I_PCM)
            return CopyLowerPcm(layer, c, mbAddr, out);
        if (!inter) {
            // Predicted as the lower macroblock was, from this layer's own samples.
            if (lowerMb->kind > ZET_H264_MB_INTRA_16X16)
                return ZET_H264_STATUS_UNSUPPORTED_MB_MODE;
            mb->kind = lowerMb->kind;
            mb->transformSize8x8Flag = lowerMb->transformSize8x8Flag;
            memcpy(mb->intraPredModes, lowerMb->intraPredModes, sizeof mb->intraPredModes);
            mb->intraChromaPredMode = lowerMb->intraChromaPredMode;
            out->derivedIntraModes = ZET_TRUE;
        } else {
            const Coefficients below = LumaCoefficients(lower, mbAddr);
            if (!Summable(below, c, mb))
                return ZET_H264_STATUS_UNSUPPORTED_MB_MODE;
            // The levels become the lower ones' where this macroblock codes no luma.
            if (c->cbpLuma == 0 && below == Coefficients::Large)
                mb->transformSize8x8Flag = 1;
        }
        PredictLevels(lower, c, mb, lowerMb, levels, levelStrides);
        out->levelsPredicted = ZET_TRUE;
        return inter && buildResidual ? UpsampleBelowSpatialStep(lower, c, mbAddr, singleLoop, out)
                                      : (uint32_t)ZET_H264_STATUS_OK;
    }
    if (!residualPrediction || !buildResidual)
        return ZET_H264_STATUS_OK;
    if (layer->spatial)
        return UpsampleLowerResidual(lower, c, singleLoop, &out->upsampled);
    if (!sameGeometry)
        return ZET_H264_STATUS_UNSUPPORTED_MB_MODE;
    const uint32_t status = LowerScaledCoefficients(layer, lower, c, mbAddr, singleLoop, out);
    return status != ZET_H264_STATUS_OK ? status : UpsampleBelowSpatialStep(lower, c, mbAddr, singleLoop, out);
}

void ZetH264SetResidualPredNonzero(ZetH264MbData *mb, const int16_t *luma, int32_t stride, uint32_t codecVersion) {
    uint8_t map[16];
    ZetH264DspTable.NonzeroBlockMap16x16(luma, stride, map);
    if (mb->transformSize8x8Flag && codecVersion > 2)
        ZetH264MergeNonzero8x8(mb->residualPredNonzero, map, ZET_FALSE);
    else
        memcpy(mb->residualPredNonzero, map, sizeof map);
}

uint32_t ZetH264AccumulateCgsChain(ZetH264SqLyrData *lower, uint32_t mbAddr, ZetH264SqLyrData *chain,
                                   ZetH264SliceCtx *c, uint32_t shift) {
    const bool large = LumaCoefficients(chain, mbAddr) == Coefficients::Large;
    AccumulateRegion(lower, chain, mbAddr, Widened(RegionAt(c->mbX, c->mbY, shift), large), true);
    return ZET_H264_STATUS_OK;
}

uint32_t ZetH264PredictIntraBase(const ZetH264SqLyrData *layer, ZetH264SliceCtx *c, uint32_t mbAddr) {
    const ZetH264SqLyrData *lower = layer->lowerLayer;
    const ZetH264Picture *source = lower != nullptr ? lower->interLayerIntraSource : nullptr;
    if (source == nullptr)
        return ZET_H264_STATUS_MISSING_BASE_LAYER;
    if (layer->spatial && layer->intraUpsample != nullptr)
        return (uint32_t)layer->intraUpsample(source, lower->mbData, lower->mbWidth, lower->mbHeight, c,
                                              layer->constrained_intra_resampling_flag);
    const ZetH264MbData *lowerMb = &lower->mbData[mbAddr];
    ZetVideoKernelTable.Copy16x16(source->luma + lowerMb->lumaOffset, source->lumaStride, c->predLuma, 16);
    ZetVideoKernelTable.Copy8x8(source->cb + lowerMb->chromaOffset, source->chromaStride, c->predCb, 8);
    ZetVideoKernelTable.Copy8x8(source->cr + lowerMb->chromaOffset, source->chromaStride, c->predCr, 8);
    return ZET_H264_STATUS_OK;
}

uint32_t ZetH264ReconstructBaseModeMb(ZetH264SqLyrData *layer, ZetH264SliceCtx *c, uint32_t mbAddr,
                                      uint32_t singleLoop) {
    ZetH264MbData *mb = &layer->mbData[mbAddr];
    mb->codedBlockPattern = 0;
    if (mb->kind > ZET_H264_MB_INTRA_BASE) {
        // Inherited motion with no levels of its own, and the lower layer's residual.
        mb->transformSize8x8Flag = 0;
        c->cbpLuma = 0;
        c->cbpChroma = 0;
        if (PredictionSource(layer) == nullptr)
            mb->residualPredictionFlag = 0;
        return ZetH264ReconstructMb(c, layer, mbAddr, singleLoop);
    }
    const ZetH264Pps *pps = layer->pps;
    mb->lumaQp = c->qpY;
    mb->chromaQp = ZetH264ChromaQp(c->qpY, pps->chroma_qp_index_offset);
    mb->crQp = ZetH264ChromaQp(c->qpY, pps->second_chroma_qp_index_offset);
    if (layer->upperLayer != nullptr && layer->residualPicture != nullptr) {
        ZetH264Picture *residual = layer->residualPicture;
        ZetH264DecoderRoutineTable.ClearMbCoefficients(residual->wideLuma[0] + mb->lumaOffset,
                                                       residual->wideCb + mb->chromaOffset,
                                                       residual->wideCr + mb->chromaOffset, residual->lumaStride,
                                                       residual->chromaStride);
    }
    const uint32_t status = ZetH264PredictIntraBase(layer, c, mbAddr);
    if (status != ZET_H264_STATUS_OK)
        return status;
    StorePrediction(c, layer->currentPicture, mb);
    mb->kind = ZET_H264_MB_INTRA_BASE;
    memset(mb->refIdxL0, 0xFF, sizeof mb->refIdxL0);
    return ZET_H264_STATUS_OK;
}
