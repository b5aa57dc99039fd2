// The macroblock driver of layers without a reference layer. Intra is costed
// only when inter looks poor (the evaluation threshold by intraSkipMode and
// QP); equal costs choose intra.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "h264/ZetH264EncInterDecision.h"
#include "h264/ZetH264EncIntra.h"
#include "h264/ZetH264EncRateControl.h"
#include "h264/ZetH264EncSlice.h"
#include "h264/ZetH264Picture.h"
#include "h264/ZetH264SyntaxInternal.h"
#include "video/ZetVideoKernelTable.h"

namespace {

constexpr uint32_t kNoCost = 4026531839u;
constexpr uint32_t kNeverEvaluate = 3758096383u;

constexpr uint16_t kInterCeiling[52] = {
    1232, 1270, 1310, 1350, 1392, 1435, 1480, 1526, 1573, 1622, 1673, 1725, 1778, 1834, 1891, 1949, 2010, 2072,
    2137, 2203, 2272, 2342, 2415, 2490, 2567, 2647, 2729, 2814, 2902, 2992, 3085, 3181, 3279, 3381, 3486, 3595,
    3706, 3822, 3940, 4063, 4189, 4319, 4453, 4592, 4735, 4882, 5033, 5190, 5351, 5517, 5689, 5865};

// Rows 1..3 rise about 4 % per QP step from their first value to their last;
// each row doubles the one before.
uint32_t IntraThreshold(uint32_t mode, uint32_t qp) {
    if (mode == 0)
        return 0;
    if (mode >= 4)
        return kNeverEvaluate;
    constexpr double kFirst[3] = {307, 615, 1229}, kLast[3] = {2309, 4619, 9237};
    const double step = std::pow(kLast[mode - 1] / kFirst[mode - 1], 1.0 / 51.0);
    return (uint32_t)std::lround(kFirst[mode - 1] * std::pow(step, (double)std::min(qp, 51u)));
}

ZetH264EncMbPlanes Planes(const ZetH264MbData *r, const ZetH264Picture *source, ZetH264Picture *rec) {
    ZetH264EncMbPlanes p;
    p.srcY = source->luma + r->lumaOffset;
    p.srcCb = source->cb + r->chromaOffset;
    p.srcCr = source->cr + r->chromaOffset;
    p.srcStride = source->lumaStride;
    p.srcChromaStride = source->chromaStride;
    p.recY = rec->luma + r->lumaOffset;
    p.recCb = rec->cb + r->chromaOffset;
    p.recCr = rec->cr + r->chromaOffset;
    p.recStride = rec->lumaStride;
    p.recChromaStride = rec->chromaStride;
    return p;
}

void CopyPrediction(const ZetH264EncBandCtx *band, const ZetH264EncMbPlanes &p) {
    for (int32_t y = 0; y < 16; ++y)
        memcpy(p.recY + y * p.recStride, band->predLuma + 16 * y, 16);
    for (int32_t y = 0; y < 8; ++y) {
        memcpy(p.recCb + y * p.recChromaStride, band->predCb + 8 * y, 8);
        memcpy(p.recCr + y * p.recChromaStride, band->predCr + 8 * y, 8);
    }
}

bool IsSkipMotion(const ZetH264MbData *r, const ZetH264MeContext *c) {
    return r->mbType == ZET_H264_ENC_P16X16 && r->refIdxL0[0] == 0 && r->mv[0].x == c->predSkip.x &&
           r->mv[0].y == c->predSkip.y;
}

void MakeSkip(ZetH264MbData *r) {
    r->kind = ZET_H264_MB_P_SKIP;
    r->mbType = ZET_H264_ENC_SKIP;
    memset(r->mvd, 0, sizeof(r->mvd));
    r->transformSize8x8Flag = 0;
}

// Sum of |level| over zigzag positions 16..63 of the four 8x8 luma blocks.
uint32_t LevelsBeyond15(const ZetH264EncBandCtx *band) {
    uint32_t sum = 0;
    for (uint32_t q = 0; q < 4; ++q)
        for (uint32_t pos = 16; pos < 64; ++pos) {
            const uint8_t xy = zet_h264_syntax::kZigZag8x8[pos];
            sum += (uint32_t)std::abs(band->coeffLuma[64 * q + (xy >> 4) * ZET_H264_ENC_LUMA_STRIDE + (xy & 15)]);
        }
    return sum;
}

struct Intra {
    bool decided = false;
    uint32_t kind = 0;
    uint32_t cost = 0;
    uint32_t chroma = 0;
};

void DecideIntra(const ZetH264EncLayerState *layer, ZetH264EncBandCtx *band, ZetH264MbData *r,
                 const ZetH264EncMbPlanes &p, uint8_t neighbours, Intra *intra) {
    uint32_t luma = 0, kind = 0, chroma = 0, chromaMode = 0;
    ZetH264EncodeDecideIntraLuma(band, p.srcY, layer, r, neighbours, p.srcStride, p.recY, p.recStride, &luma, &kind);
    ZetH264EncodeDecideIntraChroma(layer, r, band, neighbours, p.srcCb, p.srcCr, p.srcChromaStride, p.recCb, p.recCr,
                                   p.recChromaStride, &chroma, &chromaMode);
    const uint32_t typeBits = kind == ZET_H264_MB_INTRA_4X4 ? 5 : 6 + (r->intraPredModes[0] & 15u);
    intra->decided = true;
    intra->kind = kind;
    intra->chroma = chroma;
    intra->cost = luma + kZetH264EncLambda[r->lumaQp] * typeBits + chroma;
}

uint32_t CodeIntra(const ZetH264EncLayerState *layer, ZetH264EncBandCtx *band, ZetH264MbData *r,
                   const ZetH264EncMbPlanes &p, uint8_t neighbours, Intra intra) {
    if (!intra.decided)
        DecideIntra(layer, band, r, p, neighbours, &intra);
    memset(r->mv, 0, sizeof(r->mv));
    memset(r->mvd, 0, sizeof(r->mvd));
    memset(r->refIdxL0, 0, sizeof(r->refIdxL0));
    memset(r->subMbType, 0, sizeof(r->subMbType));
    r->kind = (uint16_t)intra.kind;
    ZetH264EncodeIntraMb(r, layer, &p, band, r->lumaQp, neighbours);
    band->cbpLuma = band->intraCbpLuma;
    band->cbpChroma = band->intraCbpChroma;
    return intra.cost;
}

void CodeInter(const ZetH264EncLayerState *layer, ZetH264EncBandCtx *band, ZetH264MbData *r,
               const ZetH264EncMbPlanes &p) {
    const int32_t qp = r->lumaQp, chromaQp = r->chromaQp;
    const bool small = r->mbType >= ZET_H264_ENC_P8X8 &&
                       std::any_of(r->subMbType, r->subMbType + 4, [](uint8_t s) { return s != ZET_H264_ENC_SUB_8X8; });
    const bool allowed = layer->pps != nullptr && layer->pps->transform_8x8_mode_flag && !small;
    const uint32_t mode = allowed ? layer->transform8x8Mode : 0;
    const auto code = [&](bool t8) {
        uint8_t flag = t8 ? 1 : 0;
        ZetH264CodeInterResidual(&p, band, qp, chromaQp, ZET_FALSE, &flag, layer->modeSwitchC, layer->reconstruct,
                                 ZET_FALSE);
        r->transformSize8x8Flag = flag;
    };
    if (mode == 0) {
        code(false);
    } else if (mode == 1) {
        code(true);
    } else if (mode == 2) {
        code(true);
        if (band->cbpLuma != 0 && LevelsBeyond15(band) > 1)
            code(false);
    } else {
        code(true);
        const double cost8 = ZetH264TransformSizeCost(band, ZET_TRUE, qp, p.srcY, p.srcStride, p.recY, p.recStride);
        code(false);
        const double cost4 = ZetH264TransformSizeCost(band, ZET_FALSE, qp, p.srcY, p.srcStride, p.recY, p.recStride);
        if (cost4 > cost8)
            code(true);
    }
}

} // namespace

uint32_t ZetH264EncodeMbBase(ZetH264EncLayerState *layer, ZetH264EncSliceWork *work, uint32_t mbAddr,
                             ZetBool forcedIntra) {
    ZetH264EncBandCtx *band = &work->coding;
    ZetH264MeContext *motion = &work->motion;
    ZetH264MbData *r = &layer->mbRecords[mbAddr];
    ZetH264MbRecordClear(r);
    const uint8_t qp = (uint8_t)ZetRCLayerMacroblockQp(layer, mbAddr, band->sliceQp);
    r->lumaQp = qp;
    r->chromaQp = ZetH264EncChromaQp(qp, layer->pps != nullptr ? layer->pps->chroma_qp_index_offset : 0);
    r->crQp = r->chromaQp;
    band->cbpLuma = band->cbpChroma = band->intraCbpLuma = band->intraCbpChroma = 0;
    const uint8_t neighbours = layer->neighbourMap[mbAddr];
    const ZetH264EncMbPlanes p = Planes(r, work->source, work->reconstruction);
    uint32_t cost = 0;
    Intra intra;
    const bool predicted = ZetH264EncSliceIsPredicted(band->sliceHeader.sliceType);
    uint32_t inter = predicted && !forcedIntra ? ZetH264EncodeDecideInterMode(layer, motion, mbAddr) : UINT32_MAX;
    if (inter == UINT32_MAX) {
        cost = CodeIntra(layer, band, r, p, neighbours, intra);
    } else {
        const bool decidedSkip = r->mbType == ZET_H264_ENC_SKIP;
        r->kind = decidedSkip ? ZET_H264_MB_P_SKIP : ZET_H264_MB_P;
        ZetH264EncodeStoreVectors(layer, motion, r, ZET_FALSE);
        const bool still = work->temporalId > 0 && layer->analysis != nullptr && (layer->analysis[mbAddr].flags & 1);
        ZetH264MePredictMacroblock(motion, r, band->predLuma, 16, band->predCb, band->predCr, 8);
        if (decidedSkip || still) {
            CopyPrediction(band, p);
            if (decidedSkip || IsSkipMotion(r, motion))
                MakeSkip(r);
            cost = inter;
        } else {
            const uint32_t chromaSad = ZetVideoKernelTable.Sad8x8(p.srcCb, p.srcChromaStride, band->predCb, 8) +
                                       ZetVideoKernelTable.Sad8x8(p.srcCr, p.srcChromaStride, band->predCr, 8);
            const uint32_t threshold = IntraThreshold(layer->intraSkipMode, qp);
            if (inter > threshold || chromaSad > threshold / 2) {
                // The intra decision overwrites the record's motion: keep it.
                const ZetH264MbData saved = *r;
                DecideIntra(layer, band, r, p, neighbours, &intra);
                if (inter > kInterCeiling[qp] || chromaSad > 4 * intra.chroma)
                    inter = kNoCost;
                else
                    inter += chromaSad;
                if (intra.cost > inter)
                    *r = saved;
            }
            if (intra.decided && intra.cost <= inter) {
                cost = CodeIntra(layer, band, r, p, neighbours, intra);
            } else {
                // The intra trial may have left its reconstruction and levels behind.
                ZetH264MePredictMacroblock(motion, r, band->predLuma, 16, band->predCb, band->predCr, 8);
                CodeInter(layer, band, r, p);
                if (band->cbpLuma == 0 && band->cbpChroma == 0 && IsSkipMotion(r, motion))
                    MakeSkip(r);
                cost = inter;
            }
        }
    }
    r->codedBlockPattern = (uint8_t)(band->cbpChroma << 4 | band->cbpLuma);
    // A refreshed macroblock starts its background-refresh count again.
    if (work->temporalId == 0 && r->kind < ZET_H264_MB_INTRA_BASE && layer->analysis != nullptr)
        layer->analysis[mbAddr].staticCount = 0;
    return cost;
}

void ZetH264EncodeSkipMb(ZetH264EncLayerState *layer, ZetH264EncSliceWork *work, uint32_t mbAddr) {
    ZetH264EncBandCtx *band = &work->coding;
    ZetH264MbData *r = &layer->mbRecords[mbAddr];
    ZetH264MbRecordClear(r);
    r->lumaQp = band->sliceQp;
    r->chromaQp = ZetH264EncChromaQp(band->sliceQp, layer->pps != nullptr ? layer->pps->chroma_qp_index_offset : 0);
    r->crQp = r->chromaQp;
    MakeSkip(r);
    ZetH264MeSetReferenceList(&work->motion, layer);
    ZetH264MeSetMacroblock(&work->motion, layer, mbAddr);
    ZetH264EncodeStoreVectors(layer, &work->motion, r, ZET_FALSE);
    if (work->reconstruction != nullptr &&
        ZetH264MePredictMacroblock(&work->motion, r, band->predLuma, 16, band->predCb, band->predCr, 8))
        CopyPrediction(band, Planes(r, work->source, work->reconstruction));
}
