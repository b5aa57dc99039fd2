// The macroblock drivers: layers without a reference layer cost intra only
// when inter looks poor (the evaluation threshold by intraSkipMode and QP;
// equal costs choose intra); enhancement layers predict from the layer below
// (base mode, inherited motion, the upsampled residual and intra texture).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "h264/ZetH264Dsp.h"
#include "h264/ZetH264EncInterDecision.h"
#include "h264/ZetH264EncIntra.h"
#include "h264/ZetH264EncRateControl.h"
#include "h264/ZetH264EncSlice.h"
#include "h264/ZetH264EncSvc.h"
#include "h264/ZetH264InterLayer.h"
#include "h264/ZetH264Picture.h"
#include "h264/ZetH264SyntaxInternal.h"
#include "video/ZetVideoKernelTable.h"

namespace {

constexpr uint32_t kH264EncMbDriverNoCost = 4026531839u;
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
    // Worked out once: two powers per macroblock cost more than the decision they feed.
    static const auto kTable = [] {
        constexpr double kFirst[3] = {307, 615, 1229}, kLast[3] = {2309, 4619, 9237};
        std::array<std::array<uint32_t, 52>, 3> table{};
        for (uint32_t row = 0; row < 3; ++row) {
            const double step = std::pow(kLast[row] / kFirst[row], 1.0 / 51.0);
            for (uint32_t q = 0; q < 52; ++q)
                table[row][q] = (uint32_t)std::lround(kFirst[row] * std::pow(step, (double)q));
        }
        return table;
    }();
    return kTable[mode - 1][std::min(qp, 51u)];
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

// A macroblock coded without levels: its prediction is its reconstruction.
void PredictIntoReconstruction(ZetH264MeContext *c, const ZetH264MbData *r, const ZetH264EncMbPlanes &p) {
    ZetH264EncodePredictMacroblock(c, r, p.recY, p.recStride, p.recCb, p.recCr, p.recChromaStride);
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
    r->baseModeFlag = 0;
    r->residualPredictionFlag = 0;
    memset(r->motionPredictionFlagL0, 0, sizeof(r->motionPredictionFlagL0));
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

// The PPS allows the 8x8 transform and no partition is smaller than 8x8.
bool Transform8x8Allowed(const ZetH264EncLayerState *layer, const ZetH264MbData *r) {
    const bool small = r->mbType >= ZET_H264_ENC_P8X8 &&
                       std::any_of(r->subMbType, r->subMbType + 4, [](uint8_t s) { return s != ZET_H264_ENC_SUB_8X8; });
    return layer->pps != nullptr && layer->pps->transform_8x8_mode_flag && !small;
}

void CodeInter(const ZetH264EncLayerState *layer, ZetH264EncBandCtx *band, ZetH264MbData *r,
               const ZetH264EncMbPlanes &p) {
    const int32_t qp = r->lumaQp, chromaQp = r->chromaQp;
    const uint32_t mode = Transform8x8Allowed(layer, r) ? layer->transform8x8Mode : 0;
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

void SetMbQp(const ZetH264EncLayerState *layer, ZetH264MbData *r, uint8_t qp) {
    r->lumaQp = qp;
    r->chromaQp = ZetH264EncChromaQp(qp, layer->pps != nullptr ? layer->pps->chroma_qp_index_offset : 0);
    r->crQp = r->chromaQp;
}

// The common start: the record cleared, rate control's QP, the band's patterns cleared.
uint8_t StartMb(ZetH264EncLayerState *layer, ZetH264EncBandCtx *band, ZetH264MbData *r, uint32_t mbAddr) {
    ZetH264MbRecordClear(r);
    const uint8_t qp = (uint8_t)ZetRCLayerMacroblockQp(layer, mbAddr, band->sliceQp);
    SetMbQp(layer, r, qp);
    band->cbpLuma = band->cbpChroma = band->intraCbpLuma = band->intraCbpChroma = 0;
    return qp;
}

// A layer above predicts from this one: its intra macroblocks (and those
// coded from the base) are kept before deblocking as the texture it upsamples.
void KeepIntraTexture(const ZetH264EncLayerState *layer, const ZetH264MbData *r, const ZetH264EncMbPlanes &p) {
    ZetH264Picture *texture = ZetH264EncIntraTexture(layer);
    if (texture == nullptr || r->kind > ZET_H264_MB_INTRA_BASE)
        return;
    ZetVideoKernelTable.Copy16x16(p.recY, p.recStride, texture->luma + r->lumaOffset, texture->lumaStride);
    ZetVideoKernelTable.Copy8x8(p.recCb, p.recChromaStride, texture->cb + r->chromaOffset, texture->chromaStride);
    ZetVideoKernelTable.Copy8x8(p.recCr, p.recChromaStride, texture->cr + r->chromaOffset, texture->chromaStride);
}

// While an inter macroblock is coded, its reconstructed residual goes to the
// layer's residual planes when a spatial layer above predicts from them.
struct ResidualKept {
    ZetH264EncBandCtx *band;
    ResidualKept(const ZetH264EncLayerState *layer, ZetH264EncBandCtx *b, const ZetH264MbData *r) : band(b) {
        ZetH264Picture *planes = ZetH264EncResidualPlanes(layer);
        if (planes == nullptr)
            return;
        band->residualOutY = planes->wideLuma[0] + r->lumaOffset;
        band->residualOutCb = planes->wideCb + r->chromaOffset;
        band->residualOutCr = planes->wideCr + r->chromaOffset;
        band->residualOutStride = planes->lumaStride;
        band->residualOutChromaStride = planes->chromaStride;
    }
    ~ResidualKept() { band->residualOutY = band->residualOutCb = band->residualOutCr = nullptr; }
    ResidualKept(const ResidualKept &) = delete;
    ResidualKept &operator=(const ResidualKept &) = delete;
};

// The next macroblock's record and analysis record requested while this one
// is coded, and at the first macroblock of each 64-byte column of source
// luma (chroma) the next column's rows: the picture analysis went over the
// whole picture before, so they have left the cache, and the decision's first
// loads would wait on them. The reconstruction's rows likewise, to be
// written: its slot is a picture old, and the stores that miss fill the store
// queue until the next record's reset waits behind them. Inlined by force: a function of prefetches alone
// counts as free of effects, and its calls go.
[[gnu::always_inline]] inline void PrefetchNextMb(const ZetH264EncLayerState *layer, uint32_t mbAddr,
                                                  const ZetH264EncMbPlanes &p) {
    const uint32_t next = mbAddr + 1;
    if (next >= layer->mbCount)
        return;
    const char *record = (const char *)&layer->mbRecords[next];
    for (size_t at = 0; at < sizeof(ZetH264MbData); at += 64)
        __builtin_prefetch(record + at, 1);
    if (layer->analysis != nullptr) {
        const char *analysis = (const char *)&layer->analysis[next];
        __builtin_prefetch(analysis);
        __builtin_prefetch(analysis + sizeof(ZetH264EncMbAnalysis) - 1);
    }
    const uint32_t column = mbAddr % layer->mbWidth;
    if (column % 4 != 0)
        return;
    for (int32_t y = 0; y < 16; ++y) {
        __builtin_prefetch(p.srcY + 64 + y * p.srcStride);
        __builtin_prefetch(p.recY + 64 + y * p.recStride, 1);
    }
    if (column % 8 != 0)
        return;
    for (int32_t y = 0; y < 8; ++y) {
        __builtin_prefetch(p.srcCb + 64 + y * p.srcChromaStride);
        __builtin_prefetch(p.srcCr + 64 + y * p.srcChromaStride);
        __builtin_prefetch(p.recCb + 64 + y * p.recChromaStride, 1);
        __builtin_prefetch(p.recCr + 64 + y * p.recChromaStride, 1);
    }
}

} // namespace

uint32_t ZetH264EncodeMbBase(ZetH264EncLayerState *layer, ZetH264EncSliceWork *work, uint32_t mbAddr,
                             ZetBool forcedIntra) {
    ZetH264EncBandCtx *band = &work->coding;
    ZetH264MeContext *motion = &work->motion;
    ZetH264MbData *r = &layer->mbRecords[mbAddr];
    const uint8_t qp = StartMb(layer, band, r, mbAddr);
    const uint8_t neighbours = layer->neighbourMap[mbAddr];
    const ZetH264EncMbPlanes p = Planes(r, work->source, work->reconstruction);
    PrefetchNextMb(layer, mbAddr, p);
    uint32_t cost = 0;
    Intra intra;
    const bool predicted = ZetH264EncSliceIsPredicted(band->sliceHeader.sliceType);
    uint32_t inter = predicted && !forcedIntra ? ZetH264EncodeDecideInterMode(layer, motion, mbAddr) : UINT32_MAX;
    if (inter == UINT32_MAX) {
        cost = CodeIntra(layer, band, r, p, neighbours, intra);
    } else {
        const bool decidedSkip = r->mbType == ZET_H264_ENC_SKIP;
        r->kind = decidedSkip ? ZET_H264_MB_P_SKIP : ZET_H264_MB_P;
        ZetH264EncodeStoreVectors(motion, r, ZET_FALSE);
        const bool still = work->temporalId > 0 && layer->analysis != nullptr && (layer->analysis[mbAddr].flags & 1);
        if (decidedSkip || still) {
            PredictIntoReconstruction(motion, r, p);
            if (decidedSkip || IsSkipMotion(r, motion))
                MakeSkip(r);
            cost = inter;
        } else {
            ZetH264EncodePredictMacroblock(motion, r, band->predLuma, 16, band->predCb, band->predCr, 8);
            const uint32_t chromaSad = motion->sad[ZET_H264_ME_8X8](p.srcCb, p.srcChromaStride, band->predCb, 8) +
                                       motion->sad[ZET_H264_ME_8X8](p.srcCr, p.srcChromaStride, band->predCr, 8);
            const uint32_t threshold = IntraThreshold(layer->intraSkipMode, qp);
            if (inter > threshold || chromaSad > threshold / 2) {
                // The intra decision overwrites the record's motion: keep it.
                const ZetH264MbData saved = *r;
                DecideIntra(layer, band, r, p, neighbours, &intra);
                if (inter > kInterCeiling[qp] || chromaSad > 4 * intra.chroma)
                    inter = kH264EncMbDriverNoCost;
                else
                    inter += chromaSad;
                if (intra.cost > inter)
                    *r = saved;
            }
            if (intra.decided && intra.cost <= inter) {
                cost = CodeIntra(layer, band, r, p, neighbours, intra);
            } else {
                // The intra trial may have left its reconstruction and levels behind.
                if (intra.decided)
                    ZetH264EncodePredictMacroblock(motion, r, band->predLuma, 16, band->predCb, band->predCr, 8);
                const ResidualKept kept(layer, band, r);
                CodeInter(layer, band, r, p);
                if (band->cbpLuma == 0 && band->cbpChroma == 0 && IsSkipMotion(r, motion))
                    MakeSkip(r);
                cost = inter;
            }
        }
    }
    r->codedBlockPattern = (uint8_t)(band->cbpChroma << 4 | band->cbpLuma);
    KeepIntraTexture(layer, r, p);
    // A refreshed macroblock starts its background-refresh count again.
    if (work->temporalId == 0 && r->kind < ZET_H264_MB_INTRA_BASE && layer->analysis != nullptr)
        layer->analysis[mbAddr].staticCount = 0;
    return cost;
}

namespace {

// What inter-layer prediction left in an enhancement record before coding.
struct Inherited {
    uint16_t kind;
    uint8_t mbType;
    uint8_t subMbType[4];
    uint8_t refIdxL0[4];
    ZetH264MotionVector mv[16];

    explicit Inherited(const ZetH264MbData *r) : kind(r->kind), mbType(r->mbType) {
        memcpy(subMbType, r->subMbType, sizeof subMbType);
        memcpy(refIdxL0, r->refIdxL0, sizeof refIdxL0);
        memcpy(mv, r->mv, sizeof mv);
    }
    void Restore(ZetH264MbData *r) const {
        r->kind = kind;
        r->mbType = mbType;
        memcpy(r->subMbType, subMbType, sizeof subMbType);
        memcpy(r->refIdxL0, refIdxL0, sizeof refIdxL0);
        memcpy(r->mv, mv, sizeof mv);
    }
    // The coded motion is the inherited one: base mode signals it in one flag.
    bool Same(const ZetH264MbData *r) const {
        if (r->mbType != mbType || memcmp(r->refIdxL0, refIdxL0, sizeof refIdxL0) != 0 ||
            memcmp(r->mv, mv, sizeof mv) != 0)
            return false;
        return mbType != ZET_H264_ENC_P8X8 || memcmp(r->subMbType, subMbType, sizeof subMbType) == 0;
    }
};

// The inter-layer routines run on the decoder's context at the macroblock's position.
ZetH264SliceCtx *InterLayerAt(ZetH264EncSliceWork *work, const ZetH264EncLayerState *layer, uint32_t mbAddr) {
    ZetH264SliceCtx *c = &work->interLayer;
    c->mbAddr = mbAddr;
    c->mbX = mbAddr % layer->mbWidth;
    c->mbY = mbAddr / layer->mbWidth;
    return c;
}

void TakePrediction(ZetH264EncBandCtx *band, const ZetH264SliceCtx *c) {
    memcpy(band->predLuma, c->predLuma, sizeof band->predLuma);
    memcpy(band->predCb, c->predCb, sizeof band->predCb);
    memcpy(band->predCr, c->predCr, sizeof band->predCr);
}

// The base layer's upsampled intra texture as the prediction.
void PredictIntraBase(const ZetH264EncLayerState *layer, ZetH264EncSliceWork *work, uint32_t mbAddr) {
    const ZetH264EncLayerState *base = layer->lowerLayer;
    ZetH264SliceCtx *c = InterLayerAt(work, layer, mbAddr);
    ZetH264InterLayerIntraPredictMb(ZetH264EncIntraTexture(base), base->mbRecords, base->mbWidth, base->mbHeight, c,
                                    ZET_H264_ENC_CONSTRAINED_INTRA_RESAMPLING);
    TakePrediction(&work->coding, c);
}

// The co-located base residual upsampled into the band's reference residual;
// false when the base has none to give. A base macroblock coded with the
// 8x8 transform gives none: the upsampling works on its 4x4 blocks.
bool PredictResidual(const ZetH264EncLayerState *layer, ZetH264EncSliceWork *work, uint32_t mbAddr) {
    const ZetH264EncLayerState *base = layer->lowerLayer;
    ZetH264SliceCtx *c = InterLayerAt(work, layer, mbAddr);
    const ZetH264MbData *reference = &base->mbRecords[(c->mbY / 2) * base->mbWidth + c->mbX / 2];
    ZetH264Picture *planes = ZetH264EncResidualPlanes(base);
    if (planes == nullptr || reference->transformSize8x8Flag ||
        !ZetH264InterLayerResidualForMb(planes, base->mbRecords, base->mbWidth, c))
        return false;
    ZetH264EncBandCtx *band = &work->coding;
    memcpy(band->refResidualLuma, c->residualLuma, sizeof band->refResidualLuma);
    memcpy(band->refResidualCb, c->residualCb, sizeof band->refResidualCb);
    memcpy(band->refResidualCr, c->residualCr, sizeof band->refResidualCr);
    return true;
}

// SAD of the source against the prediction plus the reference residual.
uint32_t SadWithResidual(const ZetH264EncBandCtx *band, const ZetH264EncMbPlanes &p) {
    uint32_t sad = 0;
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 16; ++x)
            sad += (uint32_t)std::abs((int32_t)p.srcY[y * p.srcStride + x] - band->predLuma[16 * y + x] -
                                      band->refResidualLuma[16 * y + x]);
    return sad;
}

// Per 4x4 block in raster order: does the predicted residual hold a non-zero sample.
void MarkPredictedResidual(const ZetH264EncBandCtx *band, ZetH264MbData *r) {
    ZetH264DspTable.NonzeroBlockMap16x16(band->refResidualLuma, 16, r->residualPredNonzero);
}

// Enhancement macroblocks take the 8x8 transform whenever it is configured and allowed.
uint8_t EnhancementTransform8x8(const ZetH264EncLayerState *layer, const ZetH264MbData *r) {
    return layer->transform8x8Mode != 0 && Transform8x8Allowed(layer, r) ? 1 : 0;
}

} // namespace

uint32_t ZetH264EncodeMbEnhancement(ZetH264EncLayerState *layer, ZetH264EncSliceWork *work, uint32_t mbAddr,
                                    ZetBool forcedIntra) {
    ZetH264EncBandCtx *band = &work->coding;
    ZetH264MeContext *motion = &work->motion;
    ZetH264MbData *r = &layer->mbRecords[mbAddr];
    const Inherited inherited(r);
    const uint8_t qp = StartMb(layer, band, r, mbAddr);
    const uint8_t neighbours = layer->neighbourMap[mbAddr];
    const ZetH264EncMbPlanes p = Planes(r, work->source, work->reconstruction);
    const bool predicted = ZetH264EncSliceIsPredicted(band->sliceHeader.sliceType);
    uint32_t cost = 0;
    if (inherited.kind == ZET_H264_MB_INTRA_BASE && !layer->tcoeffLevelPrediction) {
        // Intra in the base: the upsampled base texture predicts, the residual is coded as inter.
        inherited.Restore(r);
        r->baseModeFlag = 1;
        for (uint8_t &flag : r->motionPredictionFlagL0)
            flag = 1;
        PredictIntraBase(layer, work, mbAddr);
        // Texture, not motion, is predicted: intra rounding and no coefficient elimination.
        uint8_t t8 = EnhancementTransform8x8(layer, r);
        ZetH264CodeInterResidual(&p, band, qp, r->chromaQp, ZET_TRUE, &t8, ZET_FALSE, layer->reconstruct, ZET_FALSE);
        r->transformSize8x8Flag = t8;
    } else {
        inherited.Restore(r);
        uint32_t inter = UINT32_MAX;
        if (predicted && !forcedIntra && inherited.kind == ZET_H264_MB_INTER_INHERITED)
            inter = ZetH264EncodeDecideInheritedMode(layer, motion, mbAddr);
        if (inter == UINT32_MAX) {
            cost = CodeIntra(layer, band, r, p, neighbours, Intra{});
        } else {
            for (uint8_t &flag : r->motionPredictionFlagL0)
                flag = 1;
            ZetH264EncodeStoreVectors(motion, r, ZET_TRUE);
            const bool baseMode = inherited.Same(r);
            r->baseModeFlag = baseMode ? 1 : 0;
            r->kind = baseMode ? ZET_H264_MB_INTER_INHERITED : ZET_H264_MB_P;
            ZetH264MePredictMacroblock(motion, r, band->predLuma, 16, band->predCb, band->predCr, 8);
            bool residualPrediction = false;
            if (!work->residualPredictionOff && PredictResidual(layer, work, mbAddr)) {
                const uint32_t plain =
                    ZetVideoKernelTable.Sad16x16(p.srcY, p.srcStride, band->predLuma, 16);
                residualPrediction = SadWithResidual(band, p) < plain;
            }
            r->residualPredictionFlag = residualPrediction ? 1 : 0;
            if (residualPrediction)
                MarkPredictedResidual(band, r);
            uint8_t t8 = EnhancementTransform8x8(layer, r);
            {
                const ResidualKept kept(layer, band, r);
                ZetH264CodeInterResidual(&p, band, qp, r->chromaQp, ZET_FALSE, &t8, layer->modeSwitchC,
                                         layer->reconstruct, residualPrediction ? ZET_TRUE : ZET_FALSE);
            }
            r->transformSize8x8Flag = t8;
            if (!residualPrediction && band->cbpLuma == 0 && band->cbpChroma == 0 && IsSkipMotion(r, motion))
                MakeSkip(r);
            cost = inter;
        }
    }
    r->codedBlockPattern = (uint8_t)(band->cbpChroma << 4 | band->cbpLuma);
    KeepIntraTexture(layer, r, p);
    if (work->temporalId == 0 && r->kind < ZET_H264_MB_INTRA_BASE && layer->analysis != nullptr &&
        (layer->analysis[mbAddr].flags & 1) == 0)
        layer->analysis[mbAddr].staticCount = 0;
    return cost;
}

void ZetH264EncodeInferredMb(ZetH264EncLayerState *layer, ZetH264EncSliceWork *work, uint32_t mbAddr) {
    // Inter-layer prediction of the base layer's bands left the inherited kind
    // and motion in the record; the decoder infers the rest, and so does this.
    ZetH264EncBandCtx *band = &work->coding;
    ZetH264MbData *r = &layer->mbRecords[mbAddr];
    SetMbQp(layer, r, band->sliceQp);
    r->baseModeFlag = 1;
    r->residualPredictionFlag = r->kind >= ZET_H264_MB_UNUSABLE_BASE ? 1 : 0;
    for (uint8_t &flag : r->motionPredictionFlagL0)
        flag = 1;
    r->codedBlockPattern = 0;
    r->mbQpDelta = 0;
    r->transformSize8x8Flag = 0;
    r->disableDeblockingFilterIdc = band->sliceHeader.disableDeblockingFilterIdc;
    r->filterOffsetA = (int8_t)(2 * band->sliceHeader.sliceAlphaC0OffsetDiv2);
    r->filterOffsetB = (int8_t)(2 * band->sliceHeader.sliceBetaOffsetDiv2);
    memset(r->nonzeroLuma, 0, sizeof r->nonzeroLuma);
    memset(r->nonzeroCb, 0, sizeof r->nonzeroCb);
    memset(r->nonzeroCr, 0, sizeof r->nonzeroCr);
    memset(r->residualPredNonzero, 0, sizeof r->residualPredNonzero);
    if (work->reconstruction == nullptr || layer->lowerLayer == nullptr)
        return;
    const ZetH264EncMbPlanes p = Planes(r, work->source, work->reconstruction);
    if (r->kind <= ZET_H264_MB_INTRA_BASE) {
        r->kind = ZET_H264_MB_INTRA_BASE;
        PredictIntraBase(layer, work, mbAddr);
        CopyPrediction(band, p);
        KeepIntraTexture(layer, r, p);
        return;
    }
    ZetH264MeSetReferenceList(&work->motion, layer);
    ZetH264MeSetMacroblock(&work->motion, layer, mbAddr);
    if (!ZetH264MePredictMacroblock(&work->motion, r, band->predLuma, 16, band->predCb, band->predCr, 8))
        return;
    const bool residual = PredictResidual(layer, work, mbAddr);
    if (!residual) {
        memset(band->refResidualLuma, 0, sizeof band->refResidualLuma);
        memset(band->refResidualCb, 0, sizeof band->refResidualCb);
        memset(band->refResidualCr, 0, sizeof band->refResidualCr);
    }
    if (ZetH264Picture *planes = ZetH264EncResidualPlanes(layer)) {
        // The layer above reads the residual this macroblock inferred.
        for (int32_t y = 0; y < 16; ++y)
            memcpy(planes->wideLuma[0] + r->lumaOffset + y * planes->lumaStride, band->refResidualLuma + 16 * y, 32);
        for (int32_t y = 0; y < 8; ++y) {
            memcpy(planes->wideCb + r->chromaOffset + y * planes->chromaStride, band->refResidualCb + 8 * y, 16);
            memcpy(planes->wideCr + r->chromaOffset + y * planes->chromaStride, band->refResidualCr + 8 * y, 16);
        }
    }
    if (residual) {
        MarkPredictedResidual(band, r);
        ZetVideoKernelTable.Reconstruct16x16(band->predLuma, 16, band->refResidualLuma, 16, p.recY, p.recStride);
        ZetVideoKernelTable.Reconstruct8x8(band->predCb, 8, band->refResidualCb, 8, p.recCb, p.recChromaStride);
        ZetVideoKernelTable.Reconstruct8x8(band->predCr, 8, band->refResidualCr, 8, p.recCr, p.recChromaStride);
    } else {
        CopyPrediction(band, p);
    }
}

void ZetH264EncodeSkipMb(ZetH264EncLayerState *layer, ZetH264EncSliceWork *work, uint32_t mbAddr) {
    ZetH264EncBandCtx *band = &work->coding;
    ZetH264MbData *r = &layer->mbRecords[mbAddr];
    ZetH264MbRecordClear(r);
    SetMbQp(layer, r, band->sliceQp);
    MakeSkip(r);
    ZetH264MeSetReferenceList(&work->motion, layer);
    ZetH264MeSetMacroblock(&work->motion, layer, mbAddr);
    ZetH264EncodeStoreVectors(&work->motion, r, ZET_FALSE);
    if (work->reconstruction != nullptr)
        PredictIntoReconstruction(&work->motion, r, Planes(r, work->source, work->reconstruction));
}
