// Constructors, copies and setters of the encoder's configuration records.
#include "h264/ZetH264EncCfg.h"

#include <cinttypes>
#include <cstring>

#include "h264/ZetH264EncModule.h"

namespace {

// Fills, copies and edits the plain configuration records. Construction works from the outside in:
// a spatial layer zeroes itself, builds its quality layers and temporal levels, then overrides
// some per-level values from the tables below, and the whole-encoder record builds its nested
// records in a similar way. Setters check at most a range or a null pointer, store the value or
// hand it to the video library's own record functions, and return a result code. No state is
// shared between calls, so what matters is that a record is constructed before its setters run,
// because a later construction overwrites what they stored.
constexpr uint32_t kGdQp[4] = {37, 37, 39, 40};
// Each default QP sits between its floor and its ceiling, for example 30 <= 40 <= 48 at level 3.
// Keep that true when changing one of the three tables.
constexpr uint32_t kGdQpCeiling[4] = {44, 44, 46, 48};
constexpr uint32_t kGdQpFloor[4] = {30, 30, 30, 30};

// Per temporal level of a default spatial layer.
struct LevelDefaults {
    // Replaces the 2 that ZetH264EncTLevelCfgConstructDefault stores, so levels 0 and 1 end up
    // with 1 while levels 2 and 3 keep 2.
    uint32_t intraSkipMode;
    uint32_t meAccuracy;
    // One value serves both axes: the layer constructor passes it as x and as y, so levels 0 and 1
    // get 16 by 16 and levels 2 and 3 get 8 by 8.
    uint32_t searchRange;
};
// Indexed by temporal level in ZetH264EncSLyrCfgConstructDefault, whose loop runs to
// ZET_H264_ENC_TEMPORAL_LEVELS. The table must have that many rows, or the loop would read past
// its end.
constexpr LevelDefaults kLevelDefaults[4] = {{1, 2, 16}, {1, 2, 16}, {2, 2, 8}, {2, 1, 8}};

// The video library's motion defaults, then the encoder's own values on top.
ZetH264EncTLyrCfg *MotionConstructDefault(ZetH264EncTLyrCfg *motion) {
    // The library defaults have to come first, since running them after the lines below would
    // overwrite the encoder's values.
    ZetH264EncTLyrCfgConstructDefault(motion);
    ZetH264EncTLyrCfgSetParam0(motion, 2);
    // Flag 24 is the one ZetH264EncTLevelCfgSetModeSwitchA writes, so mode switch A starts on, as
    // does D below. B and C keep whatever the library default gives them.
    ZetH264EncTLyrCfgSetFlag24(motion, ZET_TRUE);
    // The nested hme record gets its own default pass before two of its parameters are set to 2.
    // The spatial layer constructor later sets two more of them to 4.
    ZetH264EncTLyrSubCfgConstructDefault(&motion->hme);
    ZetH264EncTLyrSubCfgSetParam0(&motion->hme, 2);
    ZetH264EncTLyrSubCfgSetParam4(&motion->hme, 2);
    motion->modeSwitchD = ZET_TRUE;
    motion->me4x4 = ZET_FALSE;
    return motion;
}

// Shared body of the three GD QP setters. The member pointer selects which array of cfg->gd is
// written, so the null and level checks exist once. Its type names an array of exactly 4, so the
// callers stop compiling if ZET_H264_ENC_TEMPORAL_LEVELS changes. Only the level is checked; qp is
// stored as given.
uint32_t SetGdEntry(ZetH264EncCfg *cfg, uint32_t (ZetH264EncGdCfg::*array)[4], uint32_t level, uint32_t qp) {
    if (cfg == nullptr)
        return ZET_H264_ENC_CFG_NULL;
    if (level > 3)
        return ZET_H264_ENC_CFG_REFUSED;
    (cfg->gd.*array)[level] = qp;
    return ZET_H264_ENC_CFG_OK;
}

} // namespace

// Builds the default record in place and returns the same pointer. The record must not be null, as
// it is written at once without a check.
ZetH264EncCfg *ZetH264EncCfgConstructDefault(ZetH264EncCfg *cfg) {
    // Zeroing comes first because the lines below set only the fields whose default is not zero.
    // Fields such as startCodes, markAllAsReference, computeLevel and preAnalysisLimits get their
    // default from this line alone, and running it later would wipe the nested records.
    std::memset(cfg, 0, sizeof(*cfg));
    cfg->maxThreads = 1;
    cfg->width = 352;
    cfg->height = 288;
    ZetVideoMbAnalysisParamsConstructDefault(&cfg->preAnalysis);
    ZetH264EncModeCfgConstructDefault(&cfg->bkgRefresh);
    cfg->reservedFlag = ZET_TRUE;
    cfg->cpuProfile = 1;
    cfg->computeCounter = 4;
    cfg->codecVersion = 2;
    cfg->temporalFilterLevel = 1;
    cfg->sarWidth = 1;
    cfg->sarHeight = 1;
    ZetH264EncGdCfgConstructDefault(&cfg->gd);
    cfg->operatingMode = ZetH264OperatingMode{ZET_H264_OP_MEDIUM, ZET_H264_OP_MEDIUM, ZET_H264_OP_MEDIUM};
    return cfg;
}

// Defaults first, then the caller's three values through the checking setters. A null result means
// a value was refused, not that the record was left untouched: with maxThreads 0 the function
// returns before the size is set, so the record holds 1 thread and 352 by 288.
ZetH264EncCfg *ZetH264EncCfgConstruct(ZetH264EncCfg *cfg, uint32_t maxThreads, uint32_t width, uint32_t height) {
    ZetH264EncCfgConstructDefault(cfg);
    if (ZetH264EncCfgSetMaxThreads(cfg, maxThreads) != ZET_H264_ENC_CFG_OK)
        return nullptr;
    if (ZetH264EncCfgSetInputSize(cfg, width, height) != ZET_H264_ENC_CFG_OK)
        return nullptr;
    return cfg;
}

ZetH264EncCfg *ZetH264EncCfgAssign(ZetH264EncCfg *dst, const ZetH264EncCfg *src) {
    // memcpy does not allow overlapping source and destination, so assigning a record to itself
    // skips the copy.
    if (dst != src)
        std::memcpy(dst, src, sizeof(*dst));
    return dst;
}

// The record holds plain values and owns nothing, so there is nothing to release.
void ZetH264EncCfgDestruct(ZetH264EncCfg *) {}

// Builds the quality layer without zeroing it first, as each of its four fields is set or
// constructed here. A null record is passed back as null.
ZetH264EncQLyrCfg *ZetH264EncQLyrCfgConstructDefault(ZetH264EncQLyrCfg *qlyr) {
    if (qlyr == nullptr)
        return nullptr;
    qlyr->entropyCodingMode = 0;
    ZetH264EncQpCfgConstructDefault(&qlyr->rateControl, ZET_H264_ENC_QP_LIMIT);
    // The same three arguments appear in ZetH264EncQLyrCfgResetSubjectiveImprovement. Change both
    // together, or a reset will no longer restore the constructed state.
    ZetH264EncRateCfgConstruct(&qlyr->subjectiveImprovement, ZET_TRUE, 100, 16);
    qlyr->deblockOffsetByQp = ZET_TRUE;
    return qlyr;
}

ZetH264EncQLyrCfg *ZetH264EncQLyrCfgConstructCopy(ZetH264EncQLyrCfg *dst, const ZetH264EncQLyrCfg *src) {
    // Copy construction and assignment are the same operation here, because the old contents of
    // dst need no cleanup before they are overwritten.
    return ZetH264EncQLyrCfgAssign(dst, src);
}

// Copies the whole layer, or returns null and writes nothing when either pointer is null. The two
// records must be distinct, since memcpy does not allow overlap.
ZetH264EncQLyrCfg *ZetH264EncQLyrCfgAssign(ZetH264EncQLyrCfg *dst, const ZetH264EncQLyrCfg *src) {
    if (dst == nullptr || src == nullptr)
        return nullptr;
    std::memcpy(dst, src, sizeof(*dst));
    return dst;
}

// Defaults for a temporal level on its own. Inside a spatial layer they are only a starting point,
// because intraSkipMode and several motion values are then replaced for each level.
ZetH264EncTLevelCfg *ZetH264EncTLevelCfgConstructDefault(ZetH264EncTLevelCfg *tl) {
    tl->deltaQp = 0;
    tl->intraSkipMode = 2;
    tl->intraCodingMode = 1;
    MotionConstructDefault(&tl->motion);
    return tl;
}

ZetH264EncTLevelCfg *ZetH264EncTLevelCfgAssign(ZetH264EncTLevelCfg *dst, const ZetH264EncTLevelCfg *src) {
    std::memcpy(dst, src, sizeof(*dst)); // every field, the motion record's tail included
    return dst;
}

ZetH264EncGdCfg *ZetH264EncGdCfgConstructDefault(ZetH264EncGdCfg *gd) {
    gd->gdEnabled = ZET_TRUE;
    gd->bitrateLimitEnabled = ZET_FALSE;
    gd->gdFrameRatePreference = 0;
    gd->gdLowestTemporalLevel = 3;
    // The copy length is that of the source table, 4 entries of 4 bytes, which fills the
    // destination exactly as long as ZET_H264_ENC_TEMPORAL_LEVELS stays 4.
    std::memcpy(gd->temporalLevelQp, kGdQp, sizeof(kGdQp));
    std::memcpy(gd->temporalLevelQpCeiling, kGdQpCeiling, sizeof(kGdQpCeiling));
    std::memcpy(gd->temporalLevelQpFloor, kGdQpFloor, sizeof(kGdQpFloor));
    return gd;
}

ZetH264EncGdCfg *ZetH264EncGdCfgAssign(ZetH264EncGdCfg *dst, const ZetH264EncGdCfg *src) {
    std::memcpy(dst, src, sizeof(*dst));
    return dst;
}

// Produces a layer with one quality layer and four temporal levels, and returns null for a null
// record. The order is zeroing, then nested defaults, then per-level overrides; each step relies
// on the one before it and would undo the one after it.
ZetH264EncSLyrCfg *ZetH264EncSLyrCfgConstructDefault(ZetH264EncSLyrCfg *slyr) {
    if (slyr == nullptr)
        return nullptr;
    // This also clears layerWidth and layerHeight, which no later line here sets. Reconstructing a
    // layer therefore loses its size, while assigning to it does not.
    std::memset(slyr, 0, sizeof(*slyr));
    slyr->type = 1;
    slyr->numQLyr = 1;
    slyr->temporalLayeringMode = 4;
    slyr->transform8x8Mode = 0;
    // Both array entries are built although numQLyr is 1, so raising the count to 2 later exposes
    // a layer that already holds valid defaults.
    for (ZetH264EncQLyrCfg &qlyr : slyr->qLyr)
        ZetH264EncQLyrCfgConstructDefault(&qlyr);
    for (uint32_t t = 0; t < ZET_H264_ENC_TEMPORAL_LEVELS; ++t) {
        ZetH264EncTLevelCfg *tl = &slyr->tLevel[t];
        // Has to run before the overrides below. Level 3, for example, first gets the general
        // defaults, then intraSkipMode 2, accuracy 1 and a search range of 8 by 8.
        ZetH264EncTLevelCfgConstructDefault(tl);
        tl->intraSkipMode = kLevelDefaults[t].intraSkipMode;
        ZetH264EncTLyrCfgSetParam4(&tl->motion, kLevelDefaults[t].meAccuracy);
        ZetH264EncTLyrCfgSetParams8(&tl->motion, kLevelDefaults[t].searchRange, kLevelDefaults[t].searchRange);
        ZetH264EncTLyrSubCfgSetParam8(&tl->motion.hme, 4);
        ZetH264EncTLyrSubCfgSetParam12(&tl->motion.hme, 4);
    }
    slyr->bkgPersistence = 1;
    return slyr;
}

ZetH264EncSLyrCfg *ZetH264EncSLyrCfgConstruct(ZetH264EncSLyrCfg *slyr, uint32_t type) {
    if (ZetH264EncSLyrCfgConstructDefault(slyr) == nullptr)
        return nullptr;
    // The result is not looked at: any type other than 1 is refused by the setter, the default 1
    // stays, and the caller still gets a non-null layer.
    ZetH264EncSLyrCfgSetType(slyr, type);
    return slyr;
}

ZetH264EncSLyrCfg *ZetH264EncSLyrCfgAssign(ZetH264EncSLyrCfg *dst, const ZetH264EncSLyrCfg *src) {
    if (dst == nullptr || src == nullptr)
        return nullptr;
    // The destination's own size is saved before the copy and put back after it. Copying a 1280 by
    // 720 layer's settings into a 640 by 360 layer thus leaves the latter at 640 by 360.
    const uint32_t width = dst->layerWidth;
    const uint32_t height = dst->layerHeight;
    std::memcpy(dst, src, sizeof(*dst));
    dst->layerWidth = width;
    dst->layerHeight = height;
    return dst;
}

void ZetH264EncSLyrCfgDestruct(ZetH264EncSLyrCfg *) {}

uint32_t ZetH264EncDefaultBitrateRatio(uint32_t spatialLayer, uint32_t qualityLayer) {
    return spatialLayer == 0 && qualityLayer == 0 ? 100 : 200;
}

// Accepts 1 to 32 and leaves the old count in place otherwise. The record itself is not checked
// for null.
uint32_t ZetH264EncCfgSetMaxThreads(ZetH264EncCfg *cfg, uint32_t n) {
    if (n == 0 || n > ZET_H264_ENC_MAX_THREADS)
        return ZET_H264_ENC_CFG_REFUSED;
    cfg->maxThreads = n;
    return ZET_H264_ENC_CFG_OK;
}

// Each dimension is handled separately, and a zero is replaced by 16 while the call still reports
// a refusal. Passing 0 and 720 stores 16 by 720 and returns ZET_H264_ENC_CFG_REFUSED, so here a
// refusal does change the record.
uint32_t ZetH264EncCfgSetInputSize(ZetH264EncCfg *cfg, uint32_t width, uint32_t height) {
    cfg->width = width == 0 ? 16 : width;
    cfg->height = height == 0 ? 16 : height;
    return width == 0 || height == 0 ? ZET_H264_ENC_CFG_REFUSED : ZET_H264_ENC_CFG_OK;
}

uint32_t ZetH264EncCfgSetWindowSharing(ZetH264EncCfg *cfg, ZetBool value) {
    cfg->windowSharing = value;
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncCfgSetSecondaryMode(ZetH264EncCfg *cfg, uint32_t mode) {
    cfg->secondaryMode = mode;
    return ZET_H264_ENC_CFG_OK;
}
// Goes back to 0, the value the zeroing in the default constructor gives.
uint32_t ZetH264EncCfgResetSecondaryMode(ZetH264EncCfg *cfg) { return ZetH264EncCfgSetSecondaryMode(cfg, 0); }
uint32_t ZetH264EncCfgSetMarkAllAsReference(ZetH264EncCfg *cfg, ZetBool value) {
    cfg->markAllAsReference = value;
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncCfgSetStartCodes(ZetH264EncCfg *cfg, ZetBool value) {
    cfg->startCodes = value;
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncCfgSetOneBitIdrPicId(ZetH264EncCfg *cfg, ZetBool value) {
    cfg->oneBitIdrPicId = value;
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncCfgSetMultipleReferenceFrames(ZetH264EncCfg *cfg, ZetBool value) {
    cfg->multipleReferenceFrames = value;
    return ZET_H264_ENC_CFG_OK;
}
// Replaces the whole pre-analysis record, so call it before the setters below that adjust its
// enable state, thresholds or counts; otherwise their values are overwritten.
uint32_t ZetH264EncCfgSetToolCfg(ZetH264EncCfg *cfg, const ZetVideoMbAnalysisParams *params) {
    ZetVideoMbAnalysisParamsCopy(&cfg->preAnalysis, params);
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncCfgResetToolCfg(ZetH264EncCfg *cfg) {
    // This is a different library default from the one ZetH264EncCfgConstructDefault calls, so do
    // not assume that a reset restores the values of a freshly constructed record.
    ZetVideoMbAnalysisParamsConstructDefault2(&cfg->preAnalysis);
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncCfgSetPreAnalysis(ZetH264EncCfg *cfg, ZetBool value) {
    ZetVideoMbAnalysisParamsSetEnabled(&cfg->preAnalysis, value);
    return ZET_H264_ENC_CFG_OK;
}
// Splits its values over three library calls: the two SAD limits, then f0 and f1 as the low blend
// pair, and f2 and f3 as the high one.
uint32_t ZetH264EncCfgSetPreAnalysisThresholds(ZetH264EncCfg *cfg, uint16_t lumaSad, uint16_t chromaSad, uint8_t f0,
                                               uint8_t f1, uint8_t f2, uint8_t f3) {
    ZetVideoMbAnalysisParamsSetDcThresholds(&cfg->preAnalysis, lumaSad, chromaSad);
    ZetVideoMbAnalysisParamsSetBlendThresholdsLow(&cfg->preAnalysis, f0, f1);
    ZetVideoMbAnalysisParamsSetBlendThresholdsHigh(&cfg->preAnalysis, f2, f3);
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncCfgSetPreAnalysisCounts(ZetH264EncCfg *cfg, uint32_t diffSumLimit, uint8_t countY,
                                           uint8_t countCb, uint8_t countCr) {
    ZetVideoMbAnalysisParamsSetLimits(&cfg->preAnalysis, diffSumLimit, countY, countCb, countCr);
    return ZET_H264_ENC_CFG_OK;
}
// Overwrites the refresh record as a whole, so the single-value setters for QP step, minimum QP
// and enable state belong after it.
uint32_t ZetH264EncCfgSetBkgRefreshCfg(ZetH264EncCfg *cfg, const ZetH264EncModeCfg *refresh) {
    ZetH264EncModeCfgAssign(&cfg->bkgRefresh, refresh);
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncCfgResetBkgRefreshCfg(ZetH264EncCfg *cfg) {
    ZetH264EncModeCfgConstructDefault(&cfg->bkgRefresh);
    return ZET_H264_ENC_CFG_OK;
}
// Accepts 0 to 20; a step of 21 is refused before the refresh record is touched.
uint32_t ZetH264EncCfgSetBkgRefreshQpStep(ZetH264EncCfg *cfg, uint32_t step) {
    if (step > 20)
        return ZET_H264_ENC_CFG_REFUSED;
    ZetH264EncModeCfgSetParam0(&cfg->bkgRefresh, step);
    return ZET_H264_ENC_CFG_OK;
}
// Accepts 0 to 50, one less than ZET_H264_ENC_QP_LIMIT.
uint32_t ZetH264EncCfgSetBkgRefreshMinQp(ZetH264EncCfg *cfg, uint32_t qp) {
    if (qp > 50)
        return ZET_H264_ENC_CFG_REFUSED;
    ZetH264EncModeCfgSetParam4(&cfg->bkgRefresh, qp);
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncCfgSetBkgRefresh(ZetH264EncCfg *cfg, ZetBool value) {
    ZetH264EncModeCfgSetParam8(&cfg->bkgRefresh, value);
    return ZET_H264_ENC_CFG_OK;
}

uint32_t ZetH264EncCfgSetGdEnabled(ZetH264EncCfg *cfg, ZetBool value) {
    if (cfg == nullptr)
        return ZET_H264_ENC_CFG_NULL;
    cfg->gd.gdEnabled = value;
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncCfgSetBitrateLimitEnabled(ZetH264EncCfg *cfg, ZetBool value) {
    if (cfg == nullptr)
        return ZET_H264_ENC_CFG_NULL;
    cfg->gd.bitrateLimitEnabled = value;
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncCfgSetGdFrameRatePreference(ZetH264EncCfg *cfg, uint32_t value) {
    if (cfg == nullptr)
        return ZET_H264_ENC_CFG_NULL;
    cfg->gd.gdFrameRatePreference = value;
    return ZET_H264_ENC_CFG_OK;
}
// Tests the record before the level, so a null record with a bad level reports
// ZET_H264_ENC_CFG_NULL.
uint32_t ZetH264EncCfgSetGdLowestTemporalLevel(ZetH264EncCfg *cfg, uint32_t level) {
    if (cfg == nullptr)
        return ZET_H264_ENC_CFG_NULL;
    if (level > 3)
        return ZET_H264_ENC_CFG_REFUSED;
    cfg->gd.gdLowestTemporalLevel = level;
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncoderSetGdLowestTemporalLevel(ZetH264EncCfg *cfg, uint32_t level) {
    // The level is tested before the record, so an invalid level is logged even when cfg is null.
    // The message uses only the level and needs no record.
    if (level > 3) {
        ZET_LOG_WARNING(gZetH264EncoderStsLogCategory,
                        "ZetH264EncoderSetGdLowestTemporalLevel : temporal level not valid l = %" PRIu32, level);
        return ZET_H264_ENC_CFG_REFUSED;
    }
    if (cfg == nullptr)
        return ZET_H264_ENC_CFG_REFUSED;
    cfg->gd.gdLowestTemporalLevel = level;
    return ZET_H264_ENC_CFG_OK;
}
// Together with the ceiling and floor setters this only picks an array for SetGdEntry. The three
// values are not compared with each other, so the calls may come in any order.
uint32_t ZetH264EncCfgSetGdQp(ZetH264EncCfg *cfg, uint32_t level, uint32_t qp) {
    return SetGdEntry(cfg, &ZetH264EncGdCfg::temporalLevelQp, level, qp);
}
uint32_t ZetH264EncCfgSetGdQpCeiling(ZetH264EncCfg *cfg, uint32_t level, uint32_t qp) {
    return SetGdEntry(cfg, &ZetH264EncGdCfg::temporalLevelQpCeiling, level, qp);
}
uint32_t ZetH264EncCfgSetGdQpFloor(ZetH264EncCfg *cfg, uint32_t level, uint32_t qp) {
    return SetGdEntry(cfg, &ZetH264EncGdCfg::temporalLevelQpFloor, level, qp);
}
// These refuse like the GD setters: reporting 0 for an ignored value would
// tell the caller a refused level was stored.
uint32_t ZetH264EncCfgSetTemporalLevelQp(ZetH264EncCfg *cfg, uint32_t level, uint32_t qp) {
    // Stores into the same gd array as ZetH264EncCfgSetGdQp; there is no second copy, so whichever
    // of the two is called last decides the value.
    return ZetH264EncCfgSetGdQp(cfg, level, qp);
}
uint32_t ZetH264EncCfgSetTemporalLevelQpCeiling(ZetH264EncCfg *cfg, uint32_t level, uint32_t qp) {
    return ZetH264EncCfgSetGdQpCeiling(cfg, level, qp);
}
uint32_t ZetH264EncCfgSetTemporalLevelQpFloor(ZetH264EncCfg *cfg, uint32_t level, uint32_t qp) {
    return ZetH264EncCfgSetGdQpFloor(cfg, level, qp);
}

uint32_t ZetH264EncCfgSetCpuProfile(ZetH264EncCfg *cfg, uint32_t profile) {
    cfg->cpuProfile = profile;
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncCfgSetComputeModeEnabled(ZetH264EncCfg *cfg, uint32_t value) {
    if (cfg == nullptr)
        return ZET_H264_ENC_CFG_NULL;
    cfg->computeModeEnabled = value;
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncCfgSetCodecVersion(ZetH264EncCfg *cfg, uint32_t version) {
    if (cfg == nullptr)
        return ZET_H264_ENC_CFG_NULL;
    cfg->codecVersion = version;
    return ZET_H264_ENC_CFG_OK;
}
// A zero in either term is rejected with the same code as a null record, and neither term is
// stored, so the old ratio stays whole.
uint32_t ZetH264EncCfgSetPixelAspectRatio(ZetH264EncCfg *cfg, uint16_t width, uint16_t height) {
    if (cfg == nullptr || width == 0 || height == 0)
        return ZET_H264_ENC_CFG_NULL;
    cfg->sarWidth = width;
    cfg->sarHeight = height;
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncCfgSetTemporalFilterLevel(ZetH264EncCfg *cfg, uint32_t level) {
    cfg->temporalFilterLevel = level;
    return ZET_H264_ENC_CFG_OK;
}
// Returns to 1, the level the default constructor sets, which is not the zero of a cleared record.
uint32_t ZetH264EncCfgResetTemporalFilterLevel(ZetH264EncCfg *cfg) { return ZetH264EncCfgSetTemporalFilterLevel(cfg, 1); }
uint32_t ZetH264EncCfgSetGdTopLayerLevel(ZetH264EncCfg *cfg, uint32_t level) {
    if (cfg == nullptr)
        return ZET_H264_ENC_CFG_NULL;
    cfg->gdTopLayerLevel = level;
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncCfgSetPreAnalysisLimits(ZetH264EncCfg *cfg, uint8_t third, uint8_t fourth, uint8_t first,
                                           uint8_t second) {
    if (cfg == nullptr)
        return ZET_H264_ENC_CFG_NULL;
    // The arguments arrive in a different order from the array: a call with 30, 40, 10, 20 stores
    // 10, 20, 30, 40. Swapping these lines to follow the parameter list would change what the four
    // getters return.
    cfg->preAnalysisLimits[0] = first;
    cfg->preAnalysisLimits[1] = second;
    cfg->preAnalysisLimits[2] = third;
    cfg->preAnalysisLimits[3] = fourth;
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncCfgClearPreAnalysisLimits(ZetH264EncCfg *cfg) { return ZetH264EncCfgSetPreAnalysisLimits(cfg, 0, 0, 0, 0); }
uint32_t ZetH264EncCfgSetTwoStageDeblocking(ZetH264EncCfg *cfg, ZetBool value) {
    if (cfg == nullptr)
        return ZET_H264_ENC_CFG_NULL;
    cfg->twoStageDeblocking = value;
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncCfgClearTwoStageDeblocking(ZetH264EncCfg *cfg) { return ZetH264EncCfgSetTwoStageDeblocking(cfg, ZET_FALSE); }
uint32_t ZetH264EncCfgSetReservedFlag(ZetH264EncCfg *cfg, ZetBool value) {
    if (cfg == nullptr)
        return ZET_H264_ENC_CFG_NULL;
    cfg->reservedFlag = value;
    return ZET_H264_ENC_CFG_OK;
}

// Unlike the getters that follow, this one accepts a null record. Both output pointers are written
// without a check and must be valid.
void ZetH264EncCfgGetPixelAspectRatio(const ZetH264EncCfg *cfg, uint16_t *width, uint16_t *height) {
    *width = cfg == nullptr ? 1 : cfg->sarWidth;
    *height = cfg == nullptr ? 1 : cfg->sarHeight;
}
ZetBool ZetH264EncCfgGetTwoStageDeblocking(const ZetH264EncCfg *cfg) { return cfg->twoStageDeblocking; }
uint32_t ZetH264EncCfgGetTemporalFilterLevel(const ZetH264EncCfg *cfg) { return cfg->temporalFilterLevel; }
uint32_t ZetH264EncCfgGetGdTopLayerLevel(const ZetH264EncCfg *cfg) { return cfg->gdTopLayerLevel; }
uint8_t ZetH264EncCfgGetPreAnalysisLimit0(const ZetH264EncCfg *cfg) { return cfg->preAnalysisLimits[0]; }
uint8_t ZetH264EncCfgGetPreAnalysisLimit1(const ZetH264EncCfg *cfg) { return cfg->preAnalysisLimits[1]; }
uint8_t ZetH264EncCfgGetPreAnalysisLimit2(const ZetH264EncCfg *cfg) { return cfg->preAnalysisLimits[2]; }
uint8_t ZetH264EncCfgGetPreAnalysisLimit3(const ZetH264EncCfg *cfg) { return cfg->preAnalysisLimits[3]; }
// Hands out a pointer into the record itself, so writes through it change cfg directly and it is
// valid only as long as cfg is.
ZetH264OperatingMode *ZetH264EncCfgGetOperatingMode(ZetH264EncCfg *cfg) { return &cfg->operatingMode; }

uint32_t ZetH264EncSLyrCfgSetType(ZetH264EncSLyrCfg *slyr, uint32_t type) {
    if (type != 1)
        return ZET_H264_ENC_CFG_REFUSED;
    slyr->type = type;
    return ZET_H264_ENC_CFG_OK;
}
// Stores counts from 0 up to 2. Only the count changes; the entries of qLyr keep their contents.
uint32_t ZetH264EncSLyrCfgSetNumQLyr(ZetH264EncSLyrCfg *slyr, uint8_t n) {
    if (n > ZET_H264_ENC_MAX_QUALITY_LAYERS)
        return ZET_H264_ENC_CFG_REFUSED;
    slyr->numQLyr = n;
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncSLyrCfgSetTemporalLayeringMode(ZetH264EncSLyrCfg *slyr, uint32_t mode) {
    if (mode > 4)
        return ZET_H264_ENC_CFG_REFUSED;
    slyr->temporalLayeringMode = mode;
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncSLyrCfgResetTemporalLayeringMode(ZetH264EncSLyrCfg *slyr) {
    // 4 is both the constructor's default and the highest mode the setter accepts.
    return ZetH264EncSLyrCfgSetTemporalLayeringMode(slyr, 4);
}
uint32_t ZetH264EncSLyrCfgSetTransform8x8Mode(ZetH264EncSLyrCfg *slyr, uint32_t mode) {
    slyr->transform8x8Mode = mode;
    return ZET_H264_ENC_CFG_OK;
}
// Copies the complete quality layer, entropy mode, subjective improvement and deblocking flag
// included, not just its rate control. The index is checked against the array size rather than
// numQLyr, so layer 1 can be prepared before the count is raised to 2.
uint32_t ZetH264EncSLyrCfgSetQLyrRateControl(ZetH264EncSLyrCfg *slyr, uint32_t q, const ZetH264EncQLyrCfg *qlyr) {
    if (q >= ZET_H264_ENC_MAX_QUALITY_LAYERS)
        return ZET_H264_ENC_CFG_INVALID_QUALITY_LAYER;
    if (qlyr == nullptr)
        return ZET_H264_ENC_CFG_REFUSED;
    ZetH264EncQLyrCfgAssign(&slyr->qLyr[q], qlyr);
    return ZET_H264_ENC_CFG_OK;
}
// The limit lives in the rate control of quality layer 0 whatever numQLyr says. Replacing that
// layer through ZetH264EncSLyrCfgSetQLyrRateControl therefore replaces the limit too.
uint32_t ZetH264EncSLyrCfgSetBitrateLimit(ZetH264EncSLyrCfg *slyr, uint32_t kbps) {
    return ZetH264EncQpCfgSetParam48(&slyr->qLyr[0].rateControl, kbps);
}
uint32_t ZetH264EncSLyrCfgGetBitrateLimit(const ZetH264EncSLyrCfg *slyr) {
    return ZetH264EncQpCfgGetParam48(&slyr->qLyr[0].rateControl);
}
uint32_t ZetH264EncSLyrCfgSetBkgPersistence(ZetH264EncSLyrCfg *slyr, uint32_t value) {
    slyr->bkgPersistence = value;
    return ZET_H264_ENC_CFG_OK;
}
// Checks the level index before copying, which keeps the write inside the four-entry array. The
// source tl is not checked and must be a valid record.
uint32_t ZetH264EncSLyrCfgSetTLevelCfg(ZetH264EncSLyrCfg *slyr, uint32_t t, const ZetH264EncTLevelCfg *tl) {
    if (t >= ZET_H264_ENC_TEMPORAL_LEVELS)
        return ZET_H264_ENC_CFG_INVALID_TEMPORAL_LAYER;
    ZetH264EncTLevelCfgAssign(&slyr->tLevel[t], tl);
    return ZET_H264_ENC_CFG_OK;
}

uint32_t ZetH264EncQLyrCfgSetEntropyCodingMode(ZetH264EncQLyrCfg *qlyr, uint32_t mode) {
    if (mode > 1)
        return ZET_H264_ENC_CFG_REFUSED;
    qlyr->entropyCodingMode = mode;
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncQLyrCfgSetRateControl(ZetH264EncQLyrCfg *qlyr, const ZetH264EncQpCfg *qp) {
    ZetH264EncQpCfgAssign(&qlyr->rateControl, qp);
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncQLyrCfgSetSubjectiveImprovement(ZetH264EncQLyrCfg *qlyr, const ZetH264EncRateCfg *si) {
    ZetH264EncRateCfgAssign(&qlyr->subjectiveImprovement, si);
    return ZET_H264_ENC_CFG_OK;
}
// Restores the constructor's values for this one nested record and leaves the rest of the quality
// layer alone.
uint32_t ZetH264EncQLyrCfgResetSubjectiveImprovement(ZetH264EncQLyrCfg *qlyr) {
    ZetH264EncRateCfgConstruct(&qlyr->subjectiveImprovement, ZET_TRUE, 100, 16);
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncQLyrCfgSetDeblockOffsetByQp(ZetH264EncQLyrCfg *qlyr, ZetBool value) {
    qlyr->deblockOffsetByQp = value;
    return ZET_H264_ENC_CFG_OK;
}

uint32_t ZetH264EncTLevelCfgSetDeltaQp(ZetH264EncTLevelCfg *tl, uint32_t value) {
    tl->deltaQp = value;
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncTLevelCfgSetIntraSkipMode(ZetH264EncTLevelCfg *tl, uint32_t value) {
    tl->intraSkipMode = value;
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncTLevelCfgSetIntraCodingMode(ZetH264EncTLevelCfg *tl, uint32_t value) {
    tl->intraCodingMode = value;
    return ZET_H264_ENC_CFG_OK;
}
// Replaces the full motion record, its hme part, me4x4 and modeSwitchD included. Call it before
// the single-value motion setters below, as it discards what they stored.
uint32_t ZetH264EncTLevelCfgSetMotion(ZetH264EncTLevelCfg *tl, const ZetH264EncTLyrCfg *motion) {
    std::memcpy(&tl->motion, motion, sizeof(*motion));
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncTLevelCfgSetMeAccuracy(ZetH264EncTLevelCfg *tl, uint32_t value) {
    return ZetH264EncTLyrCfgSetParam4(&tl->motion, value);
}
// Takes separate ranges for x and y, although the layer defaults use the same number for both. The
// result comes from the library setter.
uint32_t ZetH264EncTLevelCfgSetSearchRange(ZetH264EncTLevelCfg *tl, uint32_t x, uint32_t y) {
    return ZetH264EncTLyrCfgSetParams8(&tl->motion, x, y);
}
uint32_t ZetH264EncTLevelCfgSetMeEarlyExit(ZetH264EncTLevelCfg *tl, ZetBool value) {
    return ZetH264EncTLyrCfgSetParam16(&tl->motion, value);
}
uint32_t ZetH264EncTLevelCfgSetModeSwitchA(ZetH264EncTLevelCfg *tl, ZetBool value) {
    return ZetH264EncTLyrCfgSetFlag24(&tl->motion, value);
}
uint32_t ZetH264EncTLevelCfgSetModeSwitchB(ZetH264EncTLevelCfg *tl, ZetBool value) {
    return ZetH264EncTLyrCfgSetFlag25(&tl->motion, value);
}
uint32_t ZetH264EncTLevelCfgSetModeSwitchC(ZetH264EncTLevelCfg *tl, ZetBool value) {
    return ZetH264EncTLyrCfgSetFlag26(&tl->motion, value);
}
uint32_t ZetH264EncTLevelCfgSetNonSquareBlockMode(ZetH264EncTLevelCfg *tl, uint32_t value) {
    return ZetH264EncTLyrCfgSetParam20(&tl->motion, value);
}
uint32_t ZetH264EncTLevelCfgSetMe4x4(ZetH264EncTLevelCfg *tl, ZetBool value) {
    tl->motion.me4x4 = value;
    return ZET_H264_ENC_CFG_OK;
}
// Writes the field directly, while switches A, B and C go through the library's flag setters.
uint32_t ZetH264EncTLevelCfgSetModeSwitchD(ZetH264EncTLevelCfg *tl, ZetBool value) {
    tl->motion.modeSwitchD = value;
    return ZET_H264_ENC_CFG_OK;
}
uint32_t ZetH264EncTLevelCfgSetHme(ZetH264EncTLevelCfg *tl, uint32_t sparseX, uint32_t sparseY, uint32_t bottomRangeX,
                                   uint32_t bottomRangeY, uint32_t layers) {
    // Builds a new hme record from five values in member order and replaces the old one entirely.
    // The initializer is positional, so reordering the members of ZetH264EncTLyrSubCfg would
    // silently put values in the wrong fields.
    tl->motion.hme = ZetH264EncTLyrSubCfg{sparseX, sparseY, bottomRangeX, bottomRangeY, layers};
    return ZET_H264_ENC_CFG_OK;
}
