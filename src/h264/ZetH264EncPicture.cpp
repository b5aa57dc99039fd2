// The encode call: per picture and coded layer the picture kind, temporal
// level, reference picture and slice-header ids, then preprocessing and the
// banded coding of every layer. Rate control and graceful degradation are
// asked through the few helpers at the top.
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "Os/ZetLog.h"
#include "h264/ZetH264EncBitrate.h"
#include "h264/ZetH264EncModule.h"
#include "h264/ZetH264EncOperatingMode.h"
#include "h264/ZetH264Encoder.h"

namespace {

// The kKind values are also what a caller passes as requests, so their numbers are part of the
// interface.
enum : uint32_t {
    kCycleLength = 4,
    kIdrPicIdModulo = 8192,
    kNoReferenceLayer = 240,
    kSvcProfile = 83,
    kSmallerImage = 61,
    kKindNone = 0,
    kKindLevelZero = 1,
    kKindLongTermChoice = 2,
    kKindIdr = 3,
    kSharingMaxQp = 46,
    kSharingQpLimit = 26,
    kSharingForcedPictures = 10,
    kTemporalFilterMbs = 2024,
    kAutoMinQp = 15,
    kH264EncPictureTypeDyadic = 1,
    kH264EncPictureQpMax = 51,
};

// The slice header's internal slice types.
enum : uint8_t {
    kSliceP = 0,
    kSliceI = 2,
    kSliceEp = 10,
    kSliceEi = 12,
};

// Graceful degradation's drop decision (off: every picture is coded).
bool GdDropsPicture(ZetH264Encoder *e) {
    // The flag is cleared because the resolution update at the end of the encode call reads it
    // even while degradation is off.
    if (!e->gd.enabled) {
        e->gd.frameDropped = ZET_FALSE;
        return false;
    }
    return ZetGdShouldDropPicture(&e->gd) != ZET_FALSE;
}

uint32_t GdTemporalLevel(const ZetH264Encoder *e) { return e->gd.enabled ? e->gd.temporalLevel : 0; }

// With degradation off, a configured rate of 0 is raised to 1.
uint32_t GdFrameRate(const ZetH264Encoder *e) {
    return e->gd.enabled ? ZetGdFrameRate(&e->gd, e->frameRate) : std::max(e->frameRate, 1u);
}

// What rate control is told of layer n's picture.
ZetRCPicture RcPicture(const ZetH264Encoder *e, uint32_t n, uint32_t hint) {
    const ZetH264EncCodedLayer *layer = &e->layers[n];
    const ZetH264EncLayerPicture *p = &e->banding.pictures[n];
    const ZetH264EncLayerState *state = layer->state;
    ZetRCPicture picture{};
    picture.temporalLevel = p->temporalLevel;
    picture.intra = p->sliceType == kSliceI || p->sliceType == kSliceEi ? ZET_TRUE : ZET_FALSE;
    picture.flags = hint;
    picture.gdTemporalLevel = GdTemporalLevel(e);
    // Both levels are read from the degradation state directly, whether or not it is enabled.
    picture.gdLevelChanged = e->gd.temporalLevel != e->gd.previousTemporalLevel ? ZET_TRUE : ZET_FALSE;
    picture.complexity = ZetRCPictureComplexity(state->analysis, state->mbCount,
                                                n == 0 && state->meMethod == 2 ? ZET_TRUE : ZET_FALSE);
    // Entries 0 and 1 keep the zero from the initialisation above, so a configured offset for
    // those levels has no effect here.
    for (uint32_t t = 2; t < ZET_RC_LEVELS; ++t)
        picture.deltaQp[t] = e->slyr[layer->spatialLayer].tLevel[t].deltaQp;
    return picture;
}

// The picture QP; a failed query keeps the previous QP.
uint32_t PictureQp(ZetH264Encoder *e, uint32_t n, const ZetRCPicture *picture) {
    ZetRCState *rc = &e->layers[n].rc;
    // The query leaves its answer in rc->qp, so the old value has to be saved before the call.
    const uint32_t previous = rc->qp;
    const uint32_t status = ZetRCGetFrameQP(rc, picture);
    if (status != ZET_RC_OK) {
        ZET_LOG_WARNING(gZetH264EncoderStsLogCategory, "Rate control error %u, layer %u keeps QP %u",
                        (unsigned)status, (unsigned)n, (unsigned)previous);
        rc->qp = previous;
    }
    return rc->qp;
}

// Per picture: what rate control takes from the layer and the encoder.
void RcSetUp(ZetH264Encoder *e, uint32_t n) {
    ZetH264EncCodedLayer *layer = &e->layers[n];
    ZetRCState *rc = &layer->rc;
    rc->frameRate = layer->frameRate;
    ZetRCSetBitrate(rc, layer->rc.currentBitrate);
    rc->temporalLayeringMode = layer->temporalLayeringMode;
    rc->minEstimate = layer->minBitrate;
    rc->topLayerDrop = e->gd.enabled && e->cfg.gdTopLayerLevel == 1 ? ZET_TRUE : ZET_FALSE;
    rc->windowSharing = e->cfg.windowSharing;
    rc->topCoded = n + 1 == e->codedLayers ? ZET_TRUE : ZET_FALSE;
    // The links let rate control reach the neighbouring layers; they are null below the base and
    // above the top layer.
    rc->lower = n > 0 ? &e->layers[n - 1].rc : nullptr;
    rc->upper = n + 1 < e->codedLayers ? &e->layers[n + 1].rc : nullptr;
    const ZetH264EncQpCfg *qp = &e->slyr[layer->spatialLayer].qLyr[layer->qualityLayer].rateControl;
    rc->atbaEnabled = qp->atbaEnabled;
    ZetRCSetShares(rc, qp->tbaRatio0, qp->tbaRatio2, qp->tbaRatio3);
    // Shifts the shares down by one: the share of level t lands in fractions[t - 1], and entry 0
    // is not copied. This has to follow ZetRCSetShares.
    std::copy(rc->configuredShare + 1, rc->configuredShare + ZET_RC_LEVELS, rc->fractions);
}

// The base layer's motion-edge flags for the next picture (cleared without
// subjective improvement or before the first coded picture).
void MotionEdges(ZetH264Encoder *e, uint32_t n) {
    const ZetH264EncCodedLayer *layer = &e->layers[n];
    ZetH264EncLayerState *state = layer->state;
    // A layer without a map has nothing to clear or fill.
    if (state->motionEdgeMap == nullptr)
        return;
    const ZetH264EncRateCfg *si = &e->slyr[layer->spatialLayer].qLyr[layer->qualityLayer].subjectiveImprovement;
    if (!si->siEnabled || e->banding.pictures[n].pictureCount == 0) {
        // One byte per macroblock; clearing keeps flags of an earlier picture from steering the
        // next one.
        std::memset(state->motionEdgeMap, 0, state->mbCount);
        return;
    }
    // One pass over the records on the calling thread: about 20 us for 720p,
    // less than waking the band threads to share it costs.
    const uint32_t rule = e->intraRefresh ? 1u : 0u;
    // With intra refresh the configured threshold is ignored. As the encode call passes only layer
    // 0, the value is 8 for a single coded layer and 4 when layers lie above it.
    const int32_t threshold = !e->intraRefresh ? (int32_t)si->siThreshold : n + 1 == e->codedLayers ? 8 : 4;
    ZetRCMotionEdgeMap(state->mbRecords, state->mbWidth, state->mbHeight, rule, threshold, state->motionEdgeMap);
}

// What the macroblock QP of the layer's picture reads: background refresh,
// subjective improvement and, for the base layer on temporal class 0, the
// motion-edge flags left by its previous picture.
void MacroblockQpSettings(ZetH264Encoder *e, uint32_t n, const ZetRCPicture *picture) {
    ZetH264EncCodedLayer *layer = &e->layers[n];
    ZetRCState *rc = &layer->rc;
    const ZetH264EncRateCfg *si = &e->slyr[layer->spatialLayer].qLyr[layer->qualityLayer].subjectiveImprovement;
    rc->refresh = e->cfg.bkgRefresh;
    rc->pictureFlags = picture->flags;
    rc->intraPicture = picture->intra;
    rc->siEnabled = si->siEnabled;
    rc->siDeltaQp = si->siDeltaQp;
    // On other layers and temporal classes the map may still hold flags, so this switch, not the
    // map's content, decides whether they count.
    rc->edgeMapApplies = n == 0 && ZetH264EncLayerTemporalClass(layer->state) == 0 ? ZET_TRUE : ZET_FALSE;
    // The encode call wraps refreshCycle at this period after the picture is coded.
    rc->refreshPeriod = e->intraRefreshCycle;
    layer->state->rateControl = rc;
}

// The rounded mean of the QPs the layer's macroblocks were coded with.
uint32_t MeanMacroblockQp(const ZetH264Encoder *e, uint32_t n, uint32_t pictureQp) {
    // Adds up what the bands counted, treating a band count of 0 as one band. Adding half the
    // count rounds to nearest: a sum of 275 over 10 macroblocks gives 280 / 10 = 28, a sum of 274
    // gives 27. With no macroblock coded the picture QP is returned, which avoids dividing by
    // zero.
    uint64_t sum = 0, count = 0;
    for (uint32_t k = 0; k < std::max(e->bandCount, 1u); ++k) {
        sum += e->banding.bands[n][k].qpSum;
        count += e->banding.bands[n][k].mbsDone;
    }
    return count == 0 ? pictureQp : (uint32_t)((sum + count / 2) / count);
}

// Gathers the layers' rate-control states as the pointer array the degradation helpers take. Only
// the first codedLayers entries are set, so the count must travel with the array. Used as a
// temporary, it lives until the end of the calling statement, so a callee must not keep the
// pointer.
struct RcStates {
    ZetRCState *states[ZET_H264_ENC_MAX_CODED_LAYERS];
    explicit RcStates(ZetH264Encoder *e) {
        for (uint32_t n = 0; n < e->codedLayers; ++n)
            states[n] = &e->layers[n].rc;
    }
};

// A dropped input picture: charged to every layer's buffer.
void GdChargeDrop(ZetH264Encoder *e) {
    ZetGdChargeDroppedPicture(&e->gd, RcStates(e).states, e->codedLayers, GdFrameRate(e));
}

// An enhancement picture the layer job skipped: its budget is shared out.
void GdChargeSkip(ZetH264Encoder *e, uint32_t n, uint32_t t) {
    ZetGdChargeSkippedPicture(RcStates(e).states, e->codedLayers, n, t);
}

// Points into the live configuration, so limits that WindowSharing rewrites earlier in the call
// are what QpRange reads later.
const ZetH264EncQpCfg *QpCfg(const ZetH264Encoder *e, uint32_t n) {
    const ZetH264EncCodedLayer *layer = &e->layers[n];
    return &e->slyr[layer->spatialLayer].qLyr[layer->qualityLayer].rateControl;
}

// Phases 0 to 4 give levels 0, 3, 2, 3, 0: phase 1 is the exception, and phase 4 wraps to level 0
// as the start of the next cycle.
uint32_t TemporalLevelOfPhase(uint32_t phase) { return phase == 1 ? 3 : phase & 3; }

// Sets phase and level together, so the two cannot disagree.
void SetPhase(ZetH264EncLayerPicture *p, uint32_t phase) {
    p->phase = phase;
    p->temporalLevel = TemporalLevelOfPhase(phase);
}

// Step 5 of the call for one layer, after the kinds are settled.
void PrepareLayer(ZetH264Encoder *e, uint32_t n) {
    ZetH264EncCodedLayer *layer = &e->layers[n];
    ZetH264EncLayerState *state = layer->state;
    ZetH264EncLayerPicture *p = &e->banding.pictures[n];
    const uint32_t kind = p->kind;
    // Level-zero and IDR pictures restart the pattern at phase 0 without asking the buffer for its
    // phase.
    SetPhase(p, kind == kKindLevelZero || kind == kKindIdr ? 0 : ZetH264DpbGetTemporalPhase(state->dpb, kind));
    if (p->pictureCount > 0 && kind != kKindIdr) {
        const uint32_t held = state->dpb->shortTermCount + state->dpb->longTermCount;
        // The long-term choice needs an alternative: with a single held picture the request falls
        // back to the ordinary reference list.
        ZetH264DpbSetupReferenceList(state->dpb, kind == kKindLongTermChoice && held > 1 ? ZET_TRUE : ZET_FALSE,
                                     e->cfg.multipleReferenceFrames, p->phase);
    }
    layer->rc.method = QpCfg(e, n)->rcMethod;
    // Every picture a layer may code from has the layer's padded geometry.
    const ZetH264Picture *source = ZetH264EncSourcePicture(e, n);
    // The base layer's records are reset in parallel by the preprocessing
    // bands; the ones above inherit from the layer below while it is coded.
    if (n == 0) {
        ZetH264EncDeferRecordReset(e, source->lumaStride, source->chromaStride);
    } else {
        ZetH264MbDataInit(state->mbRecords, state->mbCount);
        // The table is built from the source picture's strides, so these must match those of the
        // picture the layer is coded from.
        ZetH264MbPositionTableInit(state->width, state->height, state->mbRecords, source->lumaStride,
                                   source->chromaStride);
    }
    ZetH264MbNeighbourMapInit(state->neighbourMap, state->mbWidth, state->mbHeight);
    std::memset(state->codingMaps[0], 0, state->mbCount);
}

// Applies the configured initial QP only when it differs from the one applied last. Setting it for
// each picture would throw away the QP that rate control has reached.
void RestartQp(ZetH264Encoder *e, uint32_t n) {
    const uint32_t initialQp = QpCfg(e, n)->initialQp;
    ZetH264EncLayerPicture *p = &e->banding.pictures[n];
    if (initialQp != p->initialQp) {
        p->initialQp = initialQp;
        e->layers[n].rc.qp = e->layers[n].rc.initialQp = initialQp;
    }
}

// Adjusts the settled picture kinds and the configuration for shared windows, and otherwise only
// picks the temporal filter level. It must run after the kinds are known, since it may override
// them, and before PrepareLayer, which derives the phases from them.
void WindowSharing(ZetH264Encoder *e) {
    const uint32_t top = e->codedLayers - 1;
    if (!e->cfg.windowSharing) {
        const ZetH264EncCodedLayer *layer = &e->layers[top];
        // The filter needs a top layer above 2024 macroblocks: 1280x720 has 80 x 45 = 3600 and
        // gets the configured level, 640x480 has 1200 and gets 0.
        e->preprocessing.temporalFilterLevel =
            layer->mbWidth * layer->mbHeight > kTemporalFilterMbs ? e->cfg.temporalFilterLevel : 0;
        return;
    }
    // This changes the stored configuration. The encode call has already copied the switch into
    // e->gd.enabled, so the change counts from the next picture.
    e->cfg.gd.gdEnabled = ZET_FALSE;
    for (uint32_t s = 0; s < e->spatialLayers; ++s)
        for (ZetH264EncTLevelCfg &level : e->slyr[s].tLevel)
            level.deltaQp = 0;
    if (e->banding.pictures[0].kind == kKindIdr)
        return;
    for (uint32_t s = 0; s < e->spatialLayers; ++s)
        for (ZetH264EncQLyrCfg &q : e->slyr[s].qLyr)
            q.rateControl.maxQp = kSharingMaxQp;
    if (e->layers[top].temporalLayeringMode != ZET_H264_TEMPORAL_FOUR_LEVELS)
        return;
    // A top-layer QP of 26 or less ends a run of forced pictures and allows a new run of up to
    // ten. Once ten have been forced, pictures follow the normal pattern until the QP has come
    // down that far.
    if (e->layers[top].rc.qp <= kSharingQpLimit) {
        e->windowSharingForced = 0;
        return;
    }
    if (e->windowSharingForced >= kSharingForcedPictures)
        return;
    ++e->windowSharingForced;
    for (uint32_t n = 0; n < e->codedLayers; ++n) {
        e->banding.pictures[n].kind = kKindLevelZero;
        // Phase 4 is the value at which ZetGdPictureKind itself chooses level zero, so the
        // buffer's pattern agrees with the forced kind.
        e->layers[n].state->dpb->phase = kCycleLength;
    }
}

// Sets the QP limits of one layer. Fixed limits come straight from the configuration; automatic
// ones are computed for layer 0 and copied upwards, so the layers must be handled in ascending
// order.
void QpRange(ZetH264Encoder *e, uint32_t n) {
    ZetH264EncCodedLayer *layer = &e->layers[n];
    const ZetH264EncQpCfg *qp = QpCfg(e, n);
    if (!qp->autoQpRange) {
        layer->rc.minQp = qp->minQp;
        layer->rc.maxQp = qp->maxQp;
        return;
    }
    if (n > 0) {
        layer->rc.minQp = e->layers[n - 1].rc.minQp;
        layer->rc.maxQp = e->layers[n - 1].rc.maxQp;
        return;
    }
    const uint32_t bitrate = layer->rc.currentBitrate;
    // The two branches differ in the upper bound, 45 or 41, and in the lower bitrate. The second
    // scales the minimum by 10/13 but keeps at least 50: 130 becomes 100, while 60 gives 46 and is
    // raised to 50.
    if (e->cfg.gd.gdFrameRatePreference == 1)
        layer->rc.maxQp = ZetH264EncAutoMaxQp(layer->maxBitrate, layer->minBitrate, bitrate, 37, 45);
    else
        layer->rc.maxQp =
            ZetH264EncAutoMaxQp(layer->maxBitrate, std::max(layer->minBitrate * 10 / 13, 50u), bitrate, 37, 41);
    layer->rc.minQp = kAutoMinQp;
}

// Derives the degradation thresholds from the base layer's QP range, so QpRange must have run for
// layer 0 first.
void GdThresholds(ZetH264Encoder *e) {
    const ZetH264EncGdCfg *gd = &e->cfg.gd;
    const uint32_t limit = QpCfg(e, 0)->qpLimit;
    for (uint32_t i = 0; i < ZET_H264_ENC_TEMPORAL_LEVELS; ++i) {
        if (gd->bitrateLimitEnabled) {
            const uint32_t m = e->layers[0].rc.maxQp;
            // With a maximum QP of 37 and a limit of 51 the four levels get 37, 37, 39 and 40, the
            // ceilings 44, 44, 46 and 47, and the floor is 30.
            const uint32_t t = i < 2 ? m : m + i;
            e->gd.qp[i] = std::min(t, limit);
            e->gd.qpCeiling[i] = std::min(t + 7, limit);
            // The test keeps the unsigned subtraction from wrapping for a maximum of 7 or less.
            e->gd.qpFloor[i] = m > 7 ? m - 7 : 0;
        } else {
            e->gd.qp[i] = std::min(gd->temporalLevelQp[i], limit);
            e->gd.qpCeiling[i] = std::min(gd->temporalLevelQpCeiling[i], limit);
            e->gd.qpFloor[i] = gd->temporalLevelQpFloor[i];
        }
    }
}

// The per-picture set-up of one coded layer; 15 when its buffer has no free picture.
uint32_t SetUpLayer(ZetH264Encoder *e, uint32_t n) {
    ZetH264EncCodedLayer *layer = &e->layers[n];
    ZetH264EncLayerState *state = layer->state;
    ZetH264EncLayerPicture *p = &e->banding.pictures[n];
    layer->frameRate = GdFrameRate(e);
    // The pending rate becomes current here, before RcSetUp and QpRange read it.
    layer->rc.currentBitrate = layer->nextBitrate;
    RcSetUp(e, n);
    QpRange(e, n);
    if (n == 0)
        GdThresholds(e);
    const bool svc = layer->sets.sps.profile_idc == kSvcProfile;
    const ZetBool allReference = e->cfg.markAllAsReference;
    if (p->pictureCount > 0 && p->kind != kKindIdr) {
        layer->idr = ZET_FALSE;
        // Unless everything is marked as reference, only temporal level 0 is kept for prediction,
        // so pictures of higher levels can be left out without harming others.
        const ZetBool reference = p->temporalLevel == 0 || allReference ? ZET_TRUE : ZET_FALSE;
        p->reconstructed = ZetH264DpbGetFreePicture(state->dpb, &p->marking, state->frameCounter, reference, p->kind,
                                                    allReference);
        if (p->reconstructed == nullptr)
            return ZET_H264_ENC_NO_FREE_PICTURE;
        // The patterns name their references in the slice header's modification commands.
        p->marking.ref_pic_list_modification_flag_l0 = 0;
        if (state->dpb->temporalMode > ZET_H264_TEMPORAL_FLAT) {
            const uint32_t held = state->dpb->shortTermCount + state->dpb->longTermCount;
            const uint32_t options = p->kind == kKindLongTermChoice && held > 1 ? ZET_H264_DPB_OLDER_LONG_TERM : 0;
            ZetH264DpbBuildReferenceList(state->dpb, &p->marking, p->reconstructed, p->phase, options,
                                         ZET_FALSE, ZET_FALSE, e->cfg.multipleReferenceFrames, allReference, ZET_FALSE);
        }
        // NAL type 20 carries slices of the scalable extension; plain AVC layers use 1, or 5 for
        // an IDR picture.
        p->nalUnitType = svc ? 20 : 1;
        p->sliceType = svc ? kSliceEp : kSliceP;
        if (p->temporalLevel == 0)
            ++layer->tl0PicIdx;
    } else {
        layer->idr = ZET_TRUE;
        SetPhase(p, 0);
        // Consecutive IDR pictures must carry different ids. The one-bit form alternates 0 and 1,
        // the other counts up and goes from 8191 back to 0.
        layer->idrPicId =
            (uint16_t)(e->cfg.oneBitIdrPicId ? layer->idrPicId ^ 1 : (layer->idrPicId + 1) % kIdrPicIdModulo);
        p->pictureCount = 0;
        state->frameCounter = 0;
        if (e->resetTl0PicIdxOnIdr)
            layer->tl0PicIdx = 0;
        // Nothing before an IDR picture may be referenced after it, so the buffer is emptied
        // before a picture is requested from it.
        ZetH264DpbFlush(state->dpb, nullptr);
        p->reconstructed = ZetH264DpbGetFreePicture(state->dpb, &p->marking, 0, ZET_TRUE, kKindIdr, allReference);
        if (p->reconstructed == nullptr)
            return ZET_H264_ENC_NO_FREE_PICTURE;
        p->nalUnitType = svc ? 20 : 5;
        p->sliceType = svc ? kSliceEi : kSliceI;
    }
    // Read while the picture is still attached: the encode call may later clear p->reconstructed.
    p->nalRefIdc = p->reconstructed->reference;
    layer->temporalId = p->temporalLevel;
    state->pictureType = p->phase;
    p->ppsId = e->cfg.secondaryMode == 1 ? (uint8_t)(2 * n + (p->temporalLevel == 0 ? 0 : 1))
                                         : layer->sets.pps[0].pic_parameter_set_id;
    // Spatial layer 1 with quality layer 1 gives 17 and refers to 16. Its quality layer 0 gives 16
    // and refers to the coded layer just below, whose id was set earlier in the same ascending
    // loop.
    p->dqId = (uint8_t)(16 * layer->spatialLayer + layer->qualityLayer);
    p->refDqId = layer->qualityLayer > 0     ? (uint8_t)(p->dqId - 1)
                 : layer->spatialLayer > 0 ? e->banding.pictures[n - 1].dqId
                                           : (uint8_t)kNoReferenceLayer;
    return ZET_H264_ENC_OK;
}

// Whether the layer's reconstruction is built.
bool Reconstructed(const ZetH264Encoder *e, uint32_t n) {
    const ZetH264EncCodedLayer *layer = &e->layers[n];
    const ZetH264EncLayerPicture *p = &e->banding.pictures[n];
    if (layer->spatialLayer == 0 && !layer->sets.pps[0].constrained_intra_pred_flag)
        return true;
    // A lower layer is always rebuilt. The top one is rebuilt on request or when it serves as a
    // reference, except on temporal level 2 while top-layer degradation is active.
    const bool top = n + 1 == e->codedLayers;
    const bool gdTopMode = e->gd.enabled && e->cfg.gdTopLayerLevel == 1 && p->temporalLevel == 2;
    return !top || e->cfg.reconstructTopLayer || (p->nalRefIdc != 0 && !gdTopMode);
}

// What the macroblock coding of the layer's picture reads from the layer state.
void SetCodingSettings(ZetH264Encoder *e, uint32_t n) {
    ZetH264EncCodedLayer *layer = &e->layers[n];
    ZetH264EncLayerState *state = layer->state;
    const ZetH264EncLayerPicture *p = &e->banding.pictures[n];
    const ZetH264EncSLyrCfg *slyr = &e->slyr[layer->spatialLayer];
    // The clamp keeps the index inside the four configured levels.
    const ZetH264EncTLevelCfg *level = &slyr->tLevel[std::min(p->temporalLevel, ZET_H264_ENC_TEMPORAL_LEVELS - 1u)];
    // The first set is the fallback; the loop replaces it when another set has the picture's id.
    state->pps = &layer->sets.pps[0];
    for (uint32_t i = 0; i < layer->sets.ppsCount && i < 2; ++i)
        if (layer->sets.pps[i].pic_parameter_set_id == p->ppsId)
            state->pps = &layer->sets.pps[i];
    state->intraCodingMode = level->intraCodingMode;
    state->intraSkipMode = level->intraSkipMode;
    state->motion = level->motion;
    state->modeSwitchC = level->motion.modeSwitchC;
    state->reconstruct = p->reconstruct;
    state->rcMethod = layer->rc.method;
    state->transform8x8Mode = layer->transform8x8Mode;
    // A picture graceful degradation dropped but that is coded anyway keeps the default offsets.
    const bool gdDropped = e->gd.enabled && e->gd.frameDropped;
    state->deblockOffsetByQp = slyr->qLyr[layer->qualityLayer].deblockOffsetByQp && !gdDropped ? ZET_TRUE : ZET_FALSE;
}

// Keeps the last four entries, oldest first: 10, 20, 30, 40 followed by 50 becomes 20, 30, 40, 50
// with a sum of 140.
void PushBits(ZetH264Encoder *e, uint32_t value) {
    std::copy(e->bitsHistory + 1, e->bitsHistory + 4, e->bitsHistory);
    e->bitsHistory[3] = value;
    e->bitsHistorySum = e->bitsHistory[0] + e->bitsHistory[1] + e->bitsHistory[2] + e->bitsHistory[3];
}

} // namespace

// Settles one layer's kind in order of priority: a first picture or an IDR request wins, modes
// other than four levels ignore the remaining requests, and a counter that has reached a nonzero
// period forces level zero over the request. The counter is the buffer's phase and may be advanced
// here.
uint32_t ZetGdPictureKind(uint32_t request, uint32_t mode, uint32_t pictureCount, uint32_t period,
                          uint32_t dividedFrameRate, uint32_t *patternCounter) {
    if (pictureCount == 0 || request == kKindIdr)
        return kKindIdr;
    if (mode != ZET_H264_TEMPORAL_FOUR_LEVELS)
        return kKindNone;
    // At 10 pictures per second or fewer, odd phases are passed over: 1 becomes 2 and 3 becomes 4.
    // Both odd phases belong to level 3, so that level is not used, and 4 equals the period, which
    // makes the picture level zero.
    if (dividedFrameRate <= 10 && (*patternCounter & 1) != 0)
        ++*patternCounter;
    return period != 0 && period == *patternCounter ? kKindLevelZero : request;
}

// Codes one image into all layers, or drops it, with the lock held throughout. Requests are
// indexed by spatial layer but rcHints by coded layer, and either may be null. An error return
// from set-up or layer coding leaves at once, skipping the bit history and the closing updates and
// undoing nothing.
ZetH264CodecStatus ZetH264EncoderEncodeFromYuv420Image(ZetH264Encoder *e, const uint32_t *requests,
                                                       const ZetYuv420Image *image,
                                                       ZetH264EncGetBufferCallback getOutputBuffer,
                                                       ZetH264EncSliceDoneCallback encodedBuffer, void *userData,
                                                       const void *, const uint32_t *rcHints, uint32_t ageLow,
                                                       uint32_t ageHigh) {
    if (e == nullptr)
        return ZET_H264_ENC_NULL_ENCODER;
    ZetMutexGuard guard(&e->lock);
    if (!e->layersReady || !e->bandsReady || e->preprocessing.barriersBuilt == 0 || image == nullptr) {
        ZET_LOG_ERROR(gZetH264EncoderStsLogCategory, "Error! Encoder not constructed/configured correctly.");
        return ZET_H264_ENC_NOT_READY;
    }
    const uint32_t width = ZetYuv420ImageGetWidth(image), height = ZetYuv420ImageGetHeight(image);
    // Only a smaller image is refused; a larger one goes on to preprocessing.
    if (width < e->cfg.width || height < e->cfg.height) {
        ZET_LOG_WARNING(gZetH264EncoderStsLogCategory,
                        "Encoder not configured to encode the input resolution (%d x %d), configured to encode %d x "
                        "%d",
                        (int)width, (int)height, (int)e->cfg.width, (int)e->cfg.height);
        return kSmallerImage;
    }
    // Top-layer degradation switches the mechanism on whatever gdEnabled says. This must come
    // before GdFrameRate, which depends on the flag.
    e->gd.enabled = e->cfg.gdTopLayerLevel == 1 ? ZET_TRUE : e->cfg.gd.gdEnabled;
    ZetGdSetLowestTemporalLevel(&e->gd, e->cfg.gd.gdLowestTemporalLevel);
    ZetBool containsIdr = ZET_FALSE;
    const uint32_t dividedRate = GdFrameRate(e);
    for (uint32_t n = 0; n < e->codedLayers; ++n) {
        ZetH264EncCodedLayer *layer = &e->layers[n];
        ZetH264EncLayerPicture *p = &e->banding.pictures[n];
        const uint32_t request = requests != nullptr ? requests[layer->spatialLayer] : kKindNone;
        p->kind = ZetGdPictureKind(request, layer->temporalLayeringMode, p->pictureCount, kCycleLength, dividedRate,
                                   &layer->state->dpb->phase);
        if (e->forceIdr)
            p->kind = kKindIdr;
        if (p->kind == kKindIdr)
            containsIdr = ZET_TRUE;
        RestartQp(e, n);
    }
    // Cleared only after the loop, so that one forced request reaches every coded layer.
    e->forceIdr = ZET_FALSE;
    e->preprocessing.temporalFilterLevel = 0;
    WindowSharing(e);
    for (uint32_t n = 0; n < e->codedLayers; ++n)
        PrepareLayer(e, n);
    ZetH264EncoderCalculateBitrate_(e);
    uint32_t bits = 0;
    // The drop decision is asked first so that it is made and recorded for IDR pictures too. Such
    // a picture is coded anyway, and SetCodingSettings then sees frameDropped.
    if (!GdDropsPicture(e) || containsIdr) {
        // The high word counts units of 2^32 ns, about 4.29 s. An age of 0 means unknown and
        // leaves the compute level alone.
        const uint64_t age = (uint64_t)ageHigh << 32 | ageLow;
        if (e->cfg.computeModeEnabled == 1 && age != 0)
            ZetH264EncoderSetComputeMode_(&e->cfg, &e->slyr[0], age);
        // Every layer is set up before preprocessing starts and before any layer is coded.
        for (uint32_t n = 0; n < e->codedLayers; ++n) {
            const uint32_t status = SetUpLayer(e, n);
            if (status != ZET_H264_ENC_OK)
                return status;
        }
        ZetImagePreprocess_(e, image);
        for (uint32_t n = 0; n < e->codedLayers; ++n) {
            ZetH264EncLayerPicture *p = &e->banding.pictures[n];
            const ZetRCPicture rcPicture = RcPicture(e, n, rcHints != nullptr ? rcHints[n] : 0);
            p->qp = PictureQp(e, n, &rcPicture);
            MacroblockQpSettings(e, n, &rcPicture);
            p->source = ZetH264EncSourcePicture(e, n);
            p->reconstruct = Reconstructed(e, n) || e->banding.deblockEveryPicture ? ZET_TRUE : ZET_FALSE;
            // Without a reconstruction the picture pointer is dropped; SetCodingSettings then
            // copies the reconstruct flag, so it has to come afterwards.
            if (!p->reconstruct)
                p->reconstructed = nullptr;
            SetCodingSettings(e, n);
            uint32_t layerBits = 0;
            const uint32_t status = ZetH264EncodeLayerPicture(e, n, getOutputBuffer, encodedBuffer, userData,
                                                              e->cfg.startCodes, &layerBits, nullptr);
            if (status != ZET_H264_ENC_OK)
                return status;
            bits += layerBits;
            ZetRCState *rc = &e->layers[n].rc;
            // A skipped layer hands its budget on and does not pass through ZetRCFinishFrame, so
            // its refresh cycle does not advance either.
            if (p->gdSkip) {
                GdChargeSkip(e, n, p->temporalLevel);
                continue;
            }
            // The counter runs from 0 to the period inclusive: with a period of 3 it goes 0, 1, 2,
            // 3, 0, and with 0 it stays at 0.
            rc->refreshCycle = rc->refreshCycle >= rc->refreshPeriod ? 0 : rc->refreshCycle + 1;
            if (ZetRCFinishFrame(rc, &rcPicture, layerBits, MeanMacroblockQp(e, n, p->qp), ZET_FALSE) != ZET_RC_OK)
                ZET_LOG_WARNING(gZetH264EncoderStsLogCategory, "Rate control error %u, layer %u",
                                (unsigned)ZET_RC_BAD_METHOD, (unsigned)n);
            // The next degradation level is worked out from the base layer alone, after its rate
            // control has taken in this picture.
            if (n == 0 && e->gd.enabled)
                ZetGdCalculateNextLevel_(&e->gd, rc, p->temporalLevel);
            if (n == 0 && (rcPicture.flags & ZET_RC_FLAG_BOTH_LOW) == 0)
                MotionEdges(e, n);
        }
        const uint32_t top = e->codedLayers - 1;
        if (e->cfg.windowSharing)
            ZET_LOG_INFO(gZetH264EncoderAppSharingLogCategory,
                         "Assigned Rate = %d, TId = %u, QP = %u, Bits Produced = %u kbits", (int)e->targetBitrate,
                         (unsigned)e->layers[0].temporalId, (unsigned)e->banding.pictures[top].qp, bits / 1000);
        // The bits are scaled down by the degradation level: 90000 bits at level 2 enter the
        // history as 30000.
        PushBits(e, bits / (GdTemporalLevel(e) + 1));
    } else {
        // PrepareLayer left the base layer's record reset to preprocessing, which a dropped
        // picture does not reach, so it is done here.
        ZetH264EncResetDueRecords(e);
        GdChargeDrop(e);
        // The history is not shifted for a dropped picture. The newest entry grows by the one
        // before it, and the sum by the same amount: 10, 20, 30, 40 becomes 10, 20, 30, 70 with a
        // sum of 130.
        e->bitsHistory[3] += e->bitsHistory[2];
        e->bitsHistorySum += e->bitsHistory[2];
    }
    const ZetRCState *base = &e->layers[0].rc;
    // The callback and its user pointer are refreshed just before the update, which runs for coded
    // and dropped pictures alike.
    e->gd.callback = e->gdCallback;
    e->gd.user = e->gdUser;
    ZetGdResolutionChangeUpdate_(&e->gd, e->gd.frameDropped, e->banding.pictures[0].temporalLevel, base->qp,
                                 base->minQp, base->maxQp, e->frameRate, e->cfg.width, e->cfg.height);
    if (e->settingsChanged && !e->cfg.windowSharing)
        ZetH264EncoderOutputSettings_(e);
    return ZET_H264_ENC_OK;
}
