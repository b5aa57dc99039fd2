// The encoder's configuration records kept in the video library. Every setter
// stores its argument and returns 0 unless its comment says otherwise; paired
// routines (Assign/Copy, the Alt accessors) are one routine under two names.
#include "video/ZetVideoEncoderRecords.h"

#include <cstring>

// Presets, copies and gives access to plain settings records for H.264 rate control, motion search
// and macroblock analysis, and maps a QP to a quality level. The caller owns the memory: nothing
// here allocates, and the construct and copy routines return the record they were given to fill. A
// record has to be constructed or copied into before it is read, as the getters hand back whatever
// it holds. Pointers are used without a null check. Only the QP range setter tests its arguments,
// against the limit stored at construction, so that limit must be in place before the setter runs.
ZetH264EncQpCfg *ZetH264EncQpCfgConstructDefault(ZetH264EncQpCfg *cfg, uint32_t qpLimit) {
    std::memset(cfg, 0, sizeof(*cfg)); // padding too, so records compare bytewise
    cfg->rcMethod = ZET_H264_ENC_RATE_HIERARCHICAL;
    cfg->initialQp = 40;
    cfg->minQp = 15;
    cfg->maxQp = 37;
    cfg->atbaEnabled = 1;
    cfg->tbaRatio0 = 60;
    cfg->tbaRatio1 = 60;
    cfg->tbaRatio2 = 20;
    cfg->tbaRatio3 = 10;
    cfg->tbaRatio4 = 60;
    cfg->qpLimit = qpLimit;
    return cfg;
}

// Writes only these five fields. The TBA ratios, the auto range flag and the bitrate fields keep
// what the memory held, and padding isn't cleared either. Run on a record that ConstructDefault
// filled, it changes the method and QPs but keeps the ratios 60, 60, 20, 10, 60; on raw memory
// those fields stay indeterminate until something sets them.
ZetH264EncQpCfg *ZetH264EncQpCfgConstructDefault2(ZetH264EncQpCfg *cfg, uint32_t qpLimit) {
    cfg->rcMethod = ZET_H264_ENC_RATE_NORMAL;
    cfg->initialQp = 25;
    cfg->minQp = 2;
    cfg->maxQp = 25;
    // Stored as given; the presets above are neither checked against it nor clamped to it. It
    // takes effect in later calls to ZetH264EncQpCfgSetQpRange.
    cfg->qpLimit = qpLimit;
    return cfg;
}

ZetH264EncQpCfg *ZetH264EncQpCfgAssign(ZetH264EncQpCfg *dst, const ZetH264EncQpCfg *src) {
    // Copies padding along with the fields, which keeps a copy bytewise equal to its source. The
    // records must not overlap, as memcpy requires. The source's qpLimit comes too, so later range
    // checks on the copy use that limit.
    std::memcpy(dst, src, sizeof(*dst));
    return dst;
}

ZetH264EncQpCfg *ZetH264EncQpCfgCopy(ZetH264EncQpCfg *dst, const ZetH264EncQpCfg *src) {
    return ZetH264EncQpCfgAssign(dst, src);
}

// Nothing to release: construction only writes into the caller's memory.
void ZetH264EncQpCfgDestruct(ZetH264EncQpCfg *) {}

uint32_t ZetH264EncQpCfgGetParam0(const ZetH264EncQpCfg *cfg) { return cfg->rcMethod; }
uint32_t ZetH264EncQpCfgSetParam0(ZetH264EncQpCfg *cfg, uint32_t value) {
    cfg->rcMethod = value;
    return 0;
}
uint32_t ZetH264EncQpCfgGetParam0Alt(const ZetH264EncQpCfg *cfg) { return ZetH264EncQpCfgGetParam0(cfg); }
uint32_t ZetH264EncQpCfgSetParam0Alt(ZetH264EncQpCfg *cfg, uint32_t value) {
    return ZetH264EncQpCfgSetParam0(cfg, value);
}
uint32_t ZetH264EncQpCfgGetQp(const ZetH264EncQpCfg *cfg) { return cfg->initialQp; }
uint32_t ZetH264EncQpCfgGetMinQp(const ZetH264EncQpCfg *cfg) { return cfg->minQp; }
uint32_t ZetH264EncQpCfgGetMaxQp(const ZetH264EncQpCfg *cfg) { return cfg->maxQp; }

// Changes the three QPs together or not at all: the test comes before the first store, so a
// refused call returns 2 and leaves the old range whole. The limit itself has no setter here; it
// changes only by constructing or copying the record.
uint32_t ZetH264EncQpCfgSetQpRange(ZetH264EncQpCfg *cfg, uint32_t qp, uint32_t minQp, uint32_t maxQp) {
    // Values equal to the limit pass, and so does minQp equal to maxQp. The starting qp is
    // compared with the limit only, not with the range: with a limit of 51, (10, 20, 30) is
    // accepted, (25, 30, 20) fails because the maximum is below the minimum, and (52, 20, 30)
    // fails on the limit.
    if (qp > cfg->qpLimit || minQp > cfg->qpLimit || maxQp > cfg->qpLimit || maxQp < minQp)
        return 2;
    cfg->initialQp = qp;
    cfg->minQp = minQp;
    cfg->maxQp = maxQp;
    return 0;
}

// Off after ConstructDefault, which zeroes the record. The flag is only kept here:
// ZetH264EncQpCfgSetQpRange neither reads nor changes it.
ZetBool ZetH264EncQpCfgGetParam16(const ZetH264EncQpCfg *cfg) { return cfg->autoQpRange; }
uint32_t ZetH264EncQpCfgSetParam16(ZetH264EncQpCfg *cfg, ZetBool value) {
    cfg->autoQpRange = value;
    return 0;
}
// Reaches the last of the five TBA ratios, preset to 60 by ConstructDefault. The other four have
// no accessor in this group and change only when the whole record is constructed or copied.
uint32_t ZetH264EncQpCfgGetParam36(const ZetH264EncQpCfg *cfg) { return cfg->tbaRatio4; }
uint32_t ZetH264EncQpCfgSetParam36(ZetH264EncQpCfg *cfg, uint32_t value) {
    cfg->tbaRatio4 = value;
    return 0;
}
// This ratio and the bitrate limit below start at 0 from the memset in ConstructDefault;
// ConstructDefault2 leaves both alone.
uint32_t ZetH264EncQpCfgGetParam40(const ZetH264EncQpCfg *cfg) { return cfg->bitrateRatio; }
uint32_t ZetH264EncQpCfgSetParam40(ZetH264EncQpCfg *cfg, uint32_t value) {
    cfg->bitrateRatio = value;
    return 0;
}
uint32_t ZetH264EncQpCfgGetParam48(const ZetH264EncQpCfg *cfg) { return cfg->bitrateLimit; }
uint32_t ZetH264EncQpCfgSetParam48(ZetH264EncQpCfg *cfg, uint32_t value) {
    cfg->bitrateLimit = value;
    return 0;
}

// Sets the fields one by one without clearing the memory first, so any padding keeps its old
// bytes. Compare these records by field, not with memcmp.
ZetH264EncTLyrCfg *ZetH264EncTLyrCfgConstructDefault(ZetH264EncTLyrCfg *cfg) {
    cfg->meMethod = ZET_H264_ENC_SEARCH_DIAMOND;
    cfg->meAccuracy = ZET_H264_ENC_ACCURACY_QUARTER;
    cfg->searchRangeX = 8;
    cfg->searchRangeY = 8;
    cfg->meEarlyExit = 0;
    cfg->nonSquareBlockMode = 1;
    cfg->modeSwitchA = 0;
    cfg->modeSwitchB = 0;
    cfg->modeSwitchC = 0;
    return cfg;
}

// Copies member by member, which leaves any padding in dst untouched and makes assigning a record
// to itself harmless. A field added to the record needs a line here and in the constructor, or
// copies would silently drop it.
ZetH264EncTLyrCfg *ZetH264EncTLyrCfgAssign(ZetH264EncTLyrCfg *dst, const ZetH264EncTLyrCfg *src) {
    dst->meMethod = src->meMethod;
    dst->meAccuracy = src->meAccuracy;
    dst->searchRangeX = src->searchRangeX;
    dst->searchRangeY = src->searchRangeY;
    dst->meEarlyExit = src->meEarlyExit;
    dst->nonSquareBlockMode = src->nonSquareBlockMode;
    dst->modeSwitchA = src->modeSwitchA;
    dst->modeSwitchB = src->modeSwitchB;
    dst->modeSwitchC = src->modeSwitchC;
    return dst;
}

ZetH264EncTLyrCfg *ZetH264EncTLyrCfgCopy(ZetH264EncTLyrCfg *dst, const ZetH264EncTLyrCfg *src) {
    return ZetH264EncTLyrCfgAssign(dst, src);
}

uint32_t ZetH264EncTLyrCfgGetParam0(const ZetH264EncTLyrCfg *cfg) { return cfg->meMethod; }
uint32_t ZetH264EncTLyrCfgSetParam0(ZetH264EncTLyrCfg *cfg, uint32_t value) {
    cfg->meMethod = value;
    return 0;
}
uint32_t ZetH264EncTLyrCfgGetParam4(const ZetH264EncTLyrCfg *cfg) { return cfg->meAccuracy; }
uint32_t ZetH264EncTLyrCfgSetParam4(ZetH264EncTLyrCfg *cfg, uint32_t value) {
    cfg->meAccuracy = value;
    return 0;
}
uint32_t ZetH264EncTLyrCfgGetParam8(const ZetH264EncTLyrCfg *cfg) { return cfg->searchRangeX; }
uint32_t ZetH264EncTLyrCfgGetParam12(const ZetH264EncTLyrCfg *cfg) { return cfg->searchRangeY; }
// Both ranges are set in one call though they are read by separate getters; to change one, pass
// the current value of the other. No bounds are applied, so 0 is stored like any other value.
uint32_t ZetH264EncTLyrCfgSetParams8(ZetH264EncTLyrCfg *cfg, uint32_t x, uint32_t y) {
    cfg->searchRangeX = x;
    cfg->searchRangeY = y;
    return 0;
}
ZetBool ZetH264EncTLyrCfgGetParam16(const ZetH264EncTLyrCfg *cfg) { return cfg->meEarlyExit; }
uint32_t ZetH264EncTLyrCfgSetParam16(ZetH264EncTLyrCfg *cfg, ZetBool value) {
    cfg->meEarlyExit = value;
    return 0;
}
uint32_t ZetH264EncTLyrCfgGetParam20(const ZetH264EncTLyrCfg *cfg) { return cfg->nonSquareBlockMode; }
uint32_t ZetH264EncTLyrCfgSetParam20(ZetH264EncTLyrCfg *cfg, uint32_t value) {
    cfg->nonSquareBlockMode = value;
    return 0;
}
// The three mode switches are separate fields, all 0 by default, and setting one leaves the other
// two as they were.
ZetBool ZetH264EncTLyrCfgGetFlag24(const ZetH264EncTLyrCfg *cfg) { return cfg->modeSwitchA; }
ZetBool ZetH264EncTLyrCfgGetFlag25(const ZetH264EncTLyrCfg *cfg) { return cfg->modeSwitchB; }
ZetBool ZetH264EncTLyrCfgGetFlag26(const ZetH264EncTLyrCfg *cfg) { return cfg->modeSwitchC; }
uint32_t ZetH264EncTLyrCfgSetFlag24(ZetH264EncTLyrCfg *cfg, ZetBool value) {
    cfg->modeSwitchA = value;
    return 0;
}
uint32_t ZetH264EncTLyrCfgSetFlag25(ZetH264EncTLyrCfg *cfg, ZetBool value) {
    cfg->modeSwitchB = value;
    return 0;
}
uint32_t ZetH264EncTLyrCfgSetFlag26(ZetH264EncTLyrCfg *cfg, ZetBool value) {
    cfg->modeSwitchC = value;
    return 0;
}

// The values are matched to the members by declaration order, not by name, so reordering the
// struct would move these defaults to other fields without an error. A member added at the end
// without an initializer of its own would become 0.
ZetH264EncTLyrSubCfg *ZetH264EncTLyrSubCfgConstructDefault(ZetH264EncTLyrSubCfg *cfg) {
    *cfg = ZetH264EncTLyrSubCfg{1, 1, 8, 8, 2};
    return cfg;
}
ZetH264EncTLyrSubCfg *ZetH264EncTLyrSubCfgAssign(ZetH264EncTLyrSubCfg *dst, const ZetH264EncTLyrSubCfg *src) {
    std::memcpy(dst, src, sizeof(*dst));
    return dst;
}
ZetH264EncTLyrSubCfg *ZetH264EncTLyrSubCfgCopy(ZetH264EncTLyrSubCfg *dst, const ZetH264EncTLyrSubCfg *src) {
    return ZetH264EncTLyrSubCfgAssign(dst, src);
}
uint32_t ZetH264EncTLyrSubCfgGetParam0(const ZetH264EncTLyrSubCfg *cfg) { return cfg->hmeSparseX; }
uint32_t ZetH264EncTLyrSubCfgGetParam4(const ZetH264EncTLyrSubCfg *cfg) { return cfg->hmeSparseY; }
uint32_t ZetH264EncTLyrSubCfgGetParam8(const ZetH264EncTLyrSubCfg *cfg) { return cfg->hmeBottomRangeX; }
uint32_t ZetH264EncTLyrSubCfgGetParam12(const ZetH264EncTLyrSubCfg *cfg) { return cfg->hmeBottomRangeY; }
uint32_t ZetH264EncTLyrSubCfgGetParam16(const ZetH264EncTLyrSubCfg *cfg) { return cfg->hmeLayers; }
uint32_t ZetH264EncTLyrSubCfgSetParam0(ZetH264EncTLyrSubCfg *cfg, uint32_t value) {
    cfg->hmeSparseX = value;
    return 0;
}
uint32_t ZetH264EncTLyrSubCfgSetParam4(ZetH264EncTLyrSubCfg *cfg, uint32_t value) {
    cfg->hmeSparseY = value;
    return 0;
}
uint32_t ZetH264EncTLyrSubCfgSetParam8(ZetH264EncTLyrSubCfg *cfg, uint32_t value) {
    cfg->hmeBottomRangeX = value;
    return 0;
}
uint32_t ZetH264EncTLyrSubCfgSetParam12(ZetH264EncTLyrSubCfg *cfg, uint32_t value) {
    cfg->hmeBottomRangeY = value;
    return 0;
}
uint32_t ZetH264EncTLyrSubCfgSetParam16(ZetH264EncTLyrSubCfg *cfg, uint32_t value) {
    cfg->hmeLayers = value;
    return 0;
}

// Has no defaults: all three values come from the caller. The flag is the first argument after the
// record, ahead of the two words, so (cfg, 1, 3, 500) gives siEnabled 1, siDeltaQp 3 and
// siThreshold 500.
ZetH264EncRateCfg *ZetH264EncRateCfgConstruct(ZetH264EncRateCfg *cfg, ZetBool flag, uint32_t word0, uint32_t word1) {
    cfg->siDeltaQp = word0;
    cfg->siThreshold = word1;
    cfg->siEnabled = flag;
    return cfg;
}
ZetH264EncRateCfg *ZetH264EncRateCfgAssign(ZetH264EncRateCfg *dst, const ZetH264EncRateCfg *src) {
    std::memcpy(dst, src, sizeof(*dst));
    return dst;
}
ZetH264EncRateCfg *ZetH264EncRateCfgCopy(ZetH264EncRateCfg *dst, const ZetH264EncRateCfg *src) {
    return ZetH264EncRateCfgAssign(dst, src);
}
void ZetH264EncRateCfgDestruct(ZetH264EncRateCfg *) {}
ZetBool ZetH264EncRateCfgGetFlag(const ZetH264EncRateCfg *cfg) { return cfg->siEnabled; }
uint32_t ZetH264EncRateCfgSetFlag(ZetH264EncRateCfg *cfg, ZetBool value) {
    cfg->siEnabled = value;
    return 0;
}
uint32_t ZetH264EncRateCfgGetParam0(const ZetH264EncRateCfg *cfg) { return cfg->siDeltaQp; }
uint32_t ZetH264EncRateCfgSetParam0(ZetH264EncRateCfg *cfg, uint32_t value) {
    cfg->siDeltaQp = value;
    return 0;
}
uint32_t ZetH264EncRateCfgGetParam4(const ZetH264EncRateCfg *cfg) { return cfg->siThreshold; }
uint32_t ZetH264EncRateCfgSetParam4(ZetH264EncRateCfg *cfg, uint32_t value) {
    cfg->siThreshold = value;
    return 0;
}
// Takes no record, so the result can't depend on stored settings; it is always 0, the value the
// setters return.
uint32_t ZetH264EncRateCfgCheck(void) { return 0; }

ZetH264EncModeCfg *ZetH264EncModeCfgConstructDefault(ZetH264EncModeCfg *cfg) {
    // Has to come first, since it would wipe the presets below. It also clears any padding, so
    // freshly constructed records match byte for byte.
    std::memset(cfg, 0, sizeof(*cfg));
    cfg->qpStep = 1;
    cfg->minQp = 25;
    cfg->enabled = 1;
    return cfg;
}
ZetH264EncModeCfg *ZetH264EncModeCfgAssign(ZetH264EncModeCfg *dst, const ZetH264EncModeCfg *src) {
    std::memcpy(dst, src, sizeof(*dst));
    return dst;
}
ZetH264EncModeCfg *ZetH264EncModeCfgCopy(ZetH264EncModeCfg *dst, const ZetH264EncModeCfg *src) {
    return ZetH264EncModeCfgAssign(dst, src);
}
void ZetH264EncModeCfgDestruct(ZetH264EncModeCfg *) {}
// The setters of this record return nothing, unlike those of the other records, so callers have no
// status to test.
void ZetH264EncModeCfgSetParam0(ZetH264EncModeCfg *cfg, uint32_t value) { cfg->qpStep = value; }
void ZetH264EncModeCfgSetParam4(ZetH264EncModeCfg *cfg, uint32_t value) { cfg->minQp = value; }
void ZetH264EncModeCfgSetParam8(ZetH264EncModeCfg *cfg, ZetBool value) { cfg->enabled = value; }
uint32_t ZetH264EncModeCfgGetParam0(const ZetH264EncModeCfg *cfg) { return cfg->qpStep; }
uint32_t ZetH264EncModeCfgGetParam4(const ZetH264EncModeCfg *cfg) { return cfg->minQp; }
ZetBool ZetH264EncModeCfgGetParam8(const ZetH264EncModeCfg *cfg) { return cfg->enabled; }

// Resets the fourteen limits and thresholds but leaves enabled and bkgDetectionLumaBlkThresh as
// they were. A record in use can thus get its default thresholds back without being switched on or
// off; a new one needs the full constructor below.
ZetVideoMbAnalysisParams *ZetVideoMbAnalysisParamsConstructDefault2(ZetVideoMbAnalysisParams *params) {
    params->maxChangedY = 1;
    params->maxChangedU = 1;
    params->maxChangedV = 1;
    params->dcThresholdY = 256;
    params->dcThresholdC = 64;
    // Low and High name two threshold sets, not an order of size: the Low defaults are 10 and the
    // High ones 2, and likewise for the change thresholds below. The setters enforce no relation
    // between them.
    params->blendThresholdYLow = 10;
    params->blendThresholdCLow = 10;
    params->blendThresholdYHigh = 2;
    params->blendThresholdCHigh = 2;
    params->maxSadY = 1024;
    params->selectThreshold = 20;
    params->maxActivityY = 64;
    params->changeThresholdLow = 10;
    params->changeThresholdHigh = 2;
    return params;
}

// Sets the two fields the shared routine leaves out, then delegates the rest. The two parts touch
// different fields, so neither overwrites the other.
ZetVideoMbAnalysisParams *ZetVideoMbAnalysisParamsConstructDefault(ZetVideoMbAnalysisParams *params) {
    params->enabled = 1;
    params->bkgDetectionLumaBlkThresh = 128;
    return ZetVideoMbAnalysisParamsConstructDefault2(params);
}

ZetVideoMbAnalysisParams *ZetVideoMbAnalysisParamsCopy(ZetVideoMbAnalysisParams *dst,
                                                       const ZetVideoMbAnalysisParams *src) {
    std::memcpy(dst, src, sizeof(*dst));
    return dst;
}
ZetVideoMbAnalysisParams *ZetVideoMbAnalysisParamsCopyAlt(ZetVideoMbAnalysisParams *dst,
                                                          const ZetVideoMbAnalysisParams *src) {
    return ZetVideoMbAnalysisParamsCopy(dst, src);
}
void ZetVideoMbAnalysisParamsDestruct(ZetVideoMbAnalysisParams *) {}
uint8_t ZetVideoMbAnalysisParamsGetEnabled(const ZetVideoMbAnalysisParams *params) { return params->enabled; }
uint32_t ZetVideoMbAnalysisParamsSetEnabled(ZetVideoMbAnalysisParams *params, uint8_t value) {
    params->enabled = value;
    return 0;
}
// Takes 16-bit values where the blend setters take bytes: the default luma threshold of 256 would
// not fit in a byte.
uint32_t ZetVideoMbAnalysisParamsSetDcThresholds(ZetVideoMbAnalysisParams *params, uint16_t luma, uint16_t chroma) {
    params->dcThresholdY = luma;
    params->dcThresholdC = chroma;
    return 0;
}
// Writes through both pointers unconditionally, so a caller that wants only one value still has to
// supply room for the other.
void ZetVideoMbAnalysisParamsGetBlendThresholdsLow(const ZetVideoMbAnalysisParams *params, uint8_t *luma,
                                                   uint8_t *chroma) {
    *luma = params->blendThresholdYLow;
    *chroma = params->blendThresholdCLow;
}
uint32_t ZetVideoMbAnalysisParamsSetBlendThresholdsLow(ZetVideoMbAnalysisParams *params, uint8_t luma, uint8_t chroma) {
    params->blendThresholdYLow = luma;
    params->blendThresholdCLow = chroma;
    return 0;
}
void ZetVideoMbAnalysisParamsGetBlendThresholdsHigh(const ZetVideoMbAnalysisParams *params, uint8_t *luma,
                                                    uint8_t *chroma) {
    *luma = params->blendThresholdYHigh;
    *chroma = params->blendThresholdCHigh;
}
uint32_t ZetVideoMbAnalysisParamsSetBlendThresholdsHigh(ZetVideoMbAnalysisParams *params, uint8_t luma,
                                                        uint8_t chroma) {
    params->blendThresholdYHigh = luma;
    params->blendThresholdCHigh = chroma;
    return 0;
}
// The SAD limit comes first, then the changed limits in Y, U, V order; the defaults correspond to
// (1024, 1, 1, 1). The select, activity and change thresholds have no setter here and are set by
// construction or copying.
uint32_t ZetVideoMbAnalysisParamsSetLimits(ZetVideoMbAnalysisParams *params, uint32_t maxSadY, uint8_t maxChangedY,
                                           uint8_t maxChangedU, uint8_t maxChangedV) {
    params->maxSadY = maxSadY;
    params->maxChangedY = maxChangedY;
    params->maxChangedU = maxChangedU;
    params->maxChangedV = maxChangedV;
    return 0;
}

// Maps a QP to a level from 4 (lowest QP) down to 1. The tests run in rising order, so each one
// only sees values the earlier ones let through: 17 gives 4, 18 to 22 give 3, 23 to 32 give 2.
// Everything from 33 up gives 1, with no upper bound checked, so 0 is never returned.
uint32_t ZetVideoQualityFromQp(uint32_t qp) {
    // Strictly below, while the next two bounds are inclusive: 18 itself already belongs to level
    // 3.
    if (qp < 18)
        return 4;
    if (qp <= 22)
        return 3;
    if (qp <= 32)
        return 2;
    return 1;
}
