// The encoder's configuration records: one ZetH264EncCfg for the whole encoder
// and one ZetH264EncSLyrCfg per spatial layer (at most three), plain values the
// caller owns; the encoder copies them and never keeps a pointer to them.
// Setters return 0, 1 (value refused), 2 (null record), 7 or 8; a refused
// value leaves the record unchanged.
#pragma once

#include "Os/ZetTypes.h"
#include "video/ZetVideoEncoderRecords.h"

// Declares plain configuration records and the functions that build, copy and edit them. A caller
// constructs a record, adjusts it through setters that answer with the result codes below, and
// nests finished quality and temporal records into a spatial layer by copy. The limits in this
// first enum size the nested arrays and bound the setters' index checks, so changing one affects
// record layout, default tables and checks together. Records are filled and copied as raw memory,
// so their members must stay trivially copyable.
enum {
    ZET_H264_ENC_MAX_SPATIAL_LAYERS = 3,
    ZET_H264_ENC_MAX_QUALITY_LAYERS = 2,
    // The product of the two limits above: 3 spatial layers times 2 quality layers.
    ZET_H264_ENC_MAX_CODED_LAYERS = 6,
    // Sizes the per-level arrays here. The default tables and the literal level checks in the
    // implementation are written for 4 and must change with it.
    ZET_H264_ENC_TEMPORAL_LEVELS = 4,
    ZET_H264_ENC_MAX_THREADS = 32,
    // The highest QP of 8-bit H.264 video, given to the rate control defaults of each quality
    // layer.
    ZET_H264_ENC_QP_LIMIT = 51,
};

// Results of the configuration setters.
enum {
    ZET_H264_ENC_CFG_OK = 0,
    // Besides values out of range, this covers a null quality layer passed to
    // ZetH264EncSLyrCfgSetQLyrRateControl.
    ZET_H264_ENC_CFG_REFUSED = 1,
    // Reported only by setters that test the record; many others use the pointer unchecked.
    // ZetH264EncCfgSetPixelAspectRatio also returns it for a zero term.
    ZET_H264_ENC_CFG_NULL = 2,
    ZET_H264_ENC_CFG_INVALID_QUALITY_LAYER = 7,
    ZET_H264_ENC_CFG_INVALID_TEMPORAL_LAYER = 8,
};

// The fixed uint32_t type matches the fields of ZetH264OperatingMode, so the constants can be used
// there in a braced initializer without a cast.
enum ZetH264OperatingLevel : uint32_t {
    ZET_H264_OP_LOW = 0,
    ZET_H264_OP_MEDIUM = 1,
    ZET_H264_OP_HIGH = 2,
};

// Three independent settings, all ZET_H264_OP_MEDIUM by default. They are changed through the
// pointer from ZetH264EncCfgGetOperatingMode.
typedef struct ZetH264OperatingMode {
    uint32_t complexity; // ZetH264OperatingLevel
    uint32_t rate;
    uint32_t scalability;
} ZetH264OperatingMode;

// GD settings with one QP, ceiling and floor per temporal level; index 2 of each array belongs to
// level 2. The setters check the level but not how the three values relate.
typedef struct ZetH264EncGdCfg {
    ZetBool gdEnabled;
    ZetBool bitrateLimitEnabled;
    uint32_t gdFrameRatePreference;
    // A level from 0 to 3, by default 3. Two setters write it and differ in how they report a null
    // record: one returns 2, the other 1.
    uint32_t gdLowestTemporalLevel;
    uint32_t temporalLevelQp[ZET_H264_ENC_TEMPORAL_LEVELS];
    uint32_t temporalLevelQpCeiling[ZET_H264_ENC_TEMPORAL_LEVELS];
    uint32_t temporalLevelQpFloor[ZET_H264_ENC_TEMPORAL_LEVELS];
} ZetH264EncGdCfg;

// Settings for the encoder as a whole. The default constructor zeroes the record, so a new field
// starts at 0 unless that constructor gives it a value.
typedef struct ZetH264EncCfg {
    uint32_t maxThreads;
    // Defaults to 352 by 288. The size setter stores 16 in place of a zero.
    uint32_t width;
    uint32_t height;
    ZetBool windowSharing;
    uint32_t secondaryMode;
    ZetBool markAllAsReference;
    ZetBool startCodes;
    ZetBool oneBitIdrPicId;
    ZetBool multipleReferenceFrames;
    // Nested library record, changed as a whole by the ToolCfg functions or in parts by the
    // PreAnalysis setters. It is separate from preAnalysisLimits below.
    ZetVideoMbAnalysisParams preAnalysis;
    ZetH264EncModeCfg bkgRefresh;
    ZetBool reservedFlag; // stored and copied; nothing acts on it
    ZetBool twoStageDeblocking;
    uint32_t cpuProfile;
    uint32_t computeModeEnabled;
    // Starts at 4. No setter is declared for this field, for computeLevel or for
    // reconstructTopLayer, so a caller changes them in the record directly.
    uint32_t computeCounter;
    uint32_t computeLevel;
    uint32_t codecVersion;
    ZetBool reconstructTopLayer;
    uint32_t temporalFilterLevel;
    // The aspect ratio starts at 1:1, and its setter refuses a zero in either term, so neither can
    // become zero that way.
    uint16_t sarWidth;
    uint16_t sarHeight;
    uint32_t gdTopLayerLevel;
    // Held in the order first to fourth, matching getters 0 to 3 but not the parameter order of
    // the setter.
    uint8_t preAnalysisLimits[4];
    ZetH264EncGdCfg gd;
    ZetH264OperatingMode operatingMode;
} ZetH264EncCfg;

// Settings of one quality layer. A spatial layer embeds its own copies, so editing the source
// record after handing it over has no effect on the layer.
typedef struct ZetH264EncQLyrCfg {
    uint32_t entropyCodingMode; // 0 CAVLC, 1 CABAC
    ZetH264EncQpCfg rateControl;
    ZetH264EncRateCfg subjectiveImprovement;
    ZetBool deblockOffsetByQp;
} ZetH264EncQLyrCfg;

typedef struct ZetH264EncTLevelCfg {
    // Unsigned, 0 by default, and stored without a range check.
    uint32_t deltaQp;
    // 2 in a level constructed on its own, but 1 for levels 0 and 1 of a default spatial layer.
    uint32_t intraSkipMode;
    uint32_t intraCodingMode;
    ZetH264EncTLyrCfg motion;
} ZetH264EncTLevelCfg;

// One spatial layer with all its quality layers and temporal levels embedded, so copying the
// record copies everything and leaves no pointers shared between the two.
typedef struct ZetH264EncSLyrCfg {
    uint32_t type; // 1 dyadic
    // How many entries of qLyr count, 1 by default. All entries are constructed regardless.
    uint8_t numQLyr;
    // 0 to 4, where 4 is the default and the reset value.
    uint32_t temporalLayeringMode;
    uint32_t transform8x8Mode;
    ZetH264EncQLyrCfg qLyr[ZET_H264_ENC_MAX_QUALITY_LAYERS];
    ZetH264EncTLevelCfg tLevel[ZET_H264_ENC_TEMPORAL_LEVELS];
    uint32_t layerWidth; // written by the encoder
    uint32_t layerHeight;
    uint32_t bkgPersistence;
} ZetH264EncSLyrCfg;

// Whole configuration.
ZetH264EncCfg *ZetH264EncCfgConstructDefault(ZetH264EncCfg *cfg);
// Null for maxThreads 0 or above 32, or a zero size (stored as 16).
ZetH264EncCfg *ZetH264EncCfgConstruct(ZetH264EncCfg *cfg, uint32_t maxThreads, uint32_t width, uint32_t height);
// Neither pointer may be null unless both are the same, as the copy is made without a check.
// Assigning a record to itself does nothing.
ZetH264EncCfg *ZetH264EncCfgAssign(ZetH264EncCfg *dst, const ZetH264EncCfg *src);
void ZetH264EncCfgDestruct(ZetH264EncCfg *cfg);

// Spatial, quality and temporal layers.
ZetH264EncSLyrCfg *ZetH264EncSLyrCfgConstructDefault(ZetH264EncSLyrCfg *slyr);
// Null comes back only for a null record. An unsupported type is not reported here; call
// ZetH264EncSLyrCfgSetType to see the refusal.
ZetH264EncSLyrCfg *ZetH264EncSLyrCfgConstruct(ZetH264EncSLyrCfg *slyr, uint32_t type);
// Every field but layerWidth and layerHeight.
ZetH264EncSLyrCfg *ZetH264EncSLyrCfgAssign(ZetH264EncSLyrCfg *dst, const ZetH264EncSLyrCfg *src);
void ZetH264EncSLyrCfgDestruct(ZetH264EncSLyrCfg *slyr);
ZetH264EncQLyrCfg *ZetH264EncQLyrCfgConstructDefault(ZetH264EncQLyrCfg *qlyr);
ZetH264EncQLyrCfg *ZetH264EncQLyrCfgConstructCopy(ZetH264EncQLyrCfg *dst, const ZetH264EncQLyrCfg *src);
// Returns null without copying if either record is null, whereas the temporal level and GD
// versions below need valid pointers.
ZetH264EncQLyrCfg *ZetH264EncQLyrCfgAssign(ZetH264EncQLyrCfg *dst, const ZetH264EncQLyrCfg *src);
ZetH264EncTLevelCfg *ZetH264EncTLevelCfgConstructDefault(ZetH264EncTLevelCfg *tl);
ZetH264EncTLevelCfg *ZetH264EncTLevelCfgAssign(ZetH264EncTLevelCfg *dst, const ZetH264EncTLevelCfg *src);
ZetH264EncGdCfg *ZetH264EncGdCfgConstructDefault(ZetH264EncGdCfg *gd);
ZetH264EncGdCfg *ZetH264EncGdCfgAssign(ZetH264EncGdCfg *dst, const ZetH264EncGdCfg *src);
// 100 for the base layer (0, 0), 200 for any other.
uint32_t ZetH264EncDefaultBitrateRatio(uint32_t spatialLayer, uint32_t qualityLayer);

// Setters of ZetH264EncCfg.
uint32_t ZetH264EncCfgSetMaxThreads(ZetH264EncCfg *cfg, uint32_t n);
// A refusal here still writes the record: a zero dimension becomes 16 and the other is stored as
// passed.
uint32_t ZetH264EncCfgSetInputSize(ZetH264EncCfg *cfg, uint32_t width, uint32_t height);
uint32_t ZetH264EncCfgSetWindowSharing(ZetH264EncCfg *cfg, ZetBool value);
uint32_t ZetH264EncCfgSetSecondaryMode(ZetH264EncCfg *cfg, uint32_t mode);
uint32_t ZetH264EncCfgResetSecondaryMode(ZetH264EncCfg *cfg);
uint32_t ZetH264EncCfgSetMarkAllAsReference(ZetH264EncCfg *cfg, ZetBool value);
uint32_t ZetH264EncCfgSetStartCodes(ZetH264EncCfg *cfg, ZetBool value);
uint32_t ZetH264EncCfgSetOneBitIdrPicId(ZetH264EncCfg *cfg, ZetBool value);
uint32_t ZetH264EncCfgSetMultipleReferenceFrames(ZetH264EncCfg *cfg, ZetBool value);
// Copies the whole record in, so apply it before any of the PreAnalysis setters.
uint32_t ZetH264EncCfgSetToolCfg(ZetH264EncCfg *cfg, const ZetVideoMbAnalysisParams *params);
uint32_t ZetH264EncCfgResetToolCfg(ZetH264EncCfg *cfg);
uint32_t ZetH264EncCfgSetPreAnalysis(ZetH264EncCfg *cfg, ZetBool value);
uint32_t ZetH264EncCfgSetPreAnalysisThresholds(ZetH264EncCfg *cfg, uint16_t lumaSad, uint16_t chromaSad, uint8_t f0,
                                               uint8_t f1, uint8_t f2, uint8_t f3);
uint32_t ZetH264EncCfgSetPreAnalysisCounts(ZetH264EncCfg *cfg, uint32_t diffSumLimit, uint8_t countY,
                                           uint8_t countCb, uint8_t countCr);
// Copies the whole refresh record, so the step, minimum QP and enable setters go after it.
uint32_t ZetH264EncCfgSetBkgRefreshCfg(ZetH264EncCfg *cfg, const ZetH264EncModeCfg *refresh);
uint32_t ZetH264EncCfgResetBkgRefreshCfg(ZetH264EncCfg *cfg);
// Steps above 20 are refused.
uint32_t ZetH264EncCfgSetBkgRefreshQpStep(ZetH264EncCfg *cfg, uint32_t step);
uint32_t ZetH264EncCfgSetBkgRefreshMinQp(ZetH264EncCfg *cfg, uint32_t qp);
uint32_t ZetH264EncCfgSetBkgRefresh(ZetH264EncCfg *cfg, ZetBool value);
uint32_t ZetH264EncCfgSetGdEnabled(ZetH264EncCfg *cfg, ZetBool value);
uint32_t ZetH264EncCfgSetBitrateLimitEnabled(ZetH264EncCfg *cfg, ZetBool value);
uint32_t ZetH264EncCfgSetGdFrameRatePreference(ZetH264EncCfg *cfg, uint32_t value);
uint32_t ZetH264EncCfgSetGdLowestTemporalLevel(ZetH264EncCfg *cfg, uint32_t level);
// The same field, logging a warning for a level above 3; 1 for any refusal.
uint32_t ZetH264EncoderSetGdLowestTemporalLevel(ZetH264EncCfg *cfg, uint32_t level);
// Levels above 3 are refused and a null record returns 2; the same holds for the ceiling and floor
// setters.
uint32_t ZetH264EncCfgSetGdQp(ZetH264EncCfg *cfg, uint32_t level, uint32_t qp);
uint32_t ZetH264EncCfgSetGdQpCeiling(ZetH264EncCfg *cfg, uint32_t level, uint32_t qp);
uint32_t ZetH264EncCfgSetGdQpFloor(ZetH264EncCfg *cfg, uint32_t level, uint32_t qp);
// This and the next two are second names for the GD QP setters above and write the same arrays.
uint32_t ZetH264EncCfgSetTemporalLevelQp(ZetH264EncCfg *cfg, uint32_t level, uint32_t qp);
uint32_t ZetH264EncCfgSetTemporalLevelQpCeiling(ZetH264EncCfg *cfg, uint32_t level, uint32_t qp);
uint32_t ZetH264EncCfgSetTemporalLevelQpFloor(ZetH264EncCfg *cfg, uint32_t level, uint32_t qp);
uint32_t ZetH264EncCfgSetCpuProfile(ZetH264EncCfg *cfg, uint32_t profile);
uint32_t ZetH264EncCfgSetComputeModeEnabled(ZetH264EncCfg *cfg, uint32_t value);
uint32_t ZetH264EncCfgSetCodecVersion(ZetH264EncCfg *cfg, uint32_t version);
uint32_t ZetH264EncCfgSetPixelAspectRatio(ZetH264EncCfg *cfg, uint16_t width, uint16_t height);
uint32_t ZetH264EncCfgSetTemporalFilterLevel(ZetH264EncCfg *cfg, uint32_t level);
uint32_t ZetH264EncCfgResetTemporalFilterLevel(ZetH264EncCfg *cfg);
uint32_t ZetH264EncCfgSetGdTopLayerLevel(ZetH264EncCfg *cfg, uint32_t level);
// Taken in the order third, fourth, first, second.
uint32_t ZetH264EncCfgSetPreAnalysisLimits(ZetH264EncCfg *cfg, uint8_t third, uint8_t fourth, uint8_t first,
                                           uint8_t second);
uint32_t ZetH264EncCfgClearPreAnalysisLimits(ZetH264EncCfg *cfg);
uint32_t ZetH264EncCfgSetTwoStageDeblocking(ZetH264EncCfg *cfg, ZetBool value);
uint32_t ZetH264EncCfgClearTwoStageDeblocking(ZetH264EncCfg *cfg);
uint32_t ZetH264EncCfgSetReservedFlag(ZetH264EncCfg *cfg, ZetBool value);

// Getters of ZetH264EncCfg.
void ZetH264EncCfgGetPixelAspectRatio(const ZetH264EncCfg *cfg, uint16_t *width, uint16_t *height); // null: 1:1
ZetBool ZetH264EncCfgGetTwoStageDeblocking(const ZetH264EncCfg *cfg);
uint32_t ZetH264EncCfgGetTemporalFilterLevel(const ZetH264EncCfg *cfg);
uint32_t ZetH264EncCfgGetGdTopLayerLevel(const ZetH264EncCfg *cfg);
uint8_t ZetH264EncCfgGetPreAnalysisLimit0(const ZetH264EncCfg *cfg);
uint8_t ZetH264EncCfgGetPreAnalysisLimit1(const ZetH264EncCfg *cfg);
uint8_t ZetH264EncCfgGetPreAnalysisLimit2(const ZetH264EncCfg *cfg);
uint8_t ZetH264EncCfgGetPreAnalysisLimit3(const ZetH264EncCfg *cfg);
// The result points into cfg; do not use it after the record is gone.
ZetH264OperatingMode *ZetH264EncCfgGetOperatingMode(ZetH264EncCfg *cfg);

// Setters of ZetH264EncSLyrCfg.
uint32_t ZetH264EncSLyrCfgSetType(ZetH264EncSLyrCfg *slyr, uint32_t type);
// Counts above 2 are refused.
uint32_t ZetH264EncSLyrCfgSetNumQLyr(ZetH264EncSLyrCfg *slyr, uint8_t n);
uint32_t ZetH264EncSLyrCfgSetTemporalLayeringMode(ZetH264EncSLyrCfg *slyr, uint32_t mode);
uint32_t ZetH264EncSLyrCfgResetTemporalLayeringMode(ZetH264EncSLyrCfg *slyr);
uint32_t ZetH264EncSLyrCfgSetTransform8x8Mode(ZetH264EncSLyrCfg *slyr, uint32_t mode);
// Returns 7 for a layer index of 2 or more and 1 for a null qlyr, testing the index first.
uint32_t ZetH264EncSLyrCfgSetQLyrRateControl(ZetH264EncSLyrCfg *slyr, uint32_t q, const ZetH264EncQLyrCfg *qlyr);
// Acts on quality layer 0 only and passes on the library setter's result.
uint32_t ZetH264EncSLyrCfgSetBitrateLimit(ZetH264EncSLyrCfg *slyr, uint32_t kbps);
uint32_t ZetH264EncSLyrCfgGetBitrateLimit(const ZetH264EncSLyrCfg *slyr);
uint32_t ZetH264EncSLyrCfgSetBkgPersistence(ZetH264EncSLyrCfg *slyr, uint32_t value);
// Returns 8 for a level of 4 or more; otherwise the level's previous settings are all replaced by
// those of tl.
uint32_t ZetH264EncSLyrCfgSetTLevelCfg(ZetH264EncSLyrCfg *slyr, uint32_t t, const ZetH264EncTLevelCfg *tl);

// Setters of ZetH264EncQLyrCfg.
uint32_t ZetH264EncQLyrCfgSetEntropyCodingMode(ZetH264EncQLyrCfg *qlyr, uint32_t mode);
uint32_t ZetH264EncQLyrCfgSetRateControl(ZetH264EncQLyrCfg *qlyr, const ZetH264EncQpCfg *qp);
uint32_t ZetH264EncQLyrCfgSetSubjectiveImprovement(ZetH264EncQLyrCfg *qlyr, const ZetH264EncRateCfg *si);
uint32_t ZetH264EncQLyrCfgResetSubjectiveImprovement(ZetH264EncQLyrCfg *qlyr);
uint32_t ZetH264EncQLyrCfgSetDeblockOffsetByQp(ZetH264EncQLyrCfg *qlyr, ZetBool value);

// Setters of ZetH264EncTLevelCfg (no checks, result 0).
uint32_t ZetH264EncTLevelCfgSetDeltaQp(ZetH264EncTLevelCfg *tl, uint32_t value);
uint32_t ZetH264EncTLevelCfgSetIntraSkipMode(ZetH264EncTLevelCfg *tl, uint32_t value);
uint32_t ZetH264EncTLevelCfgSetIntraCodingMode(ZetH264EncTLevelCfg *tl, uint32_t value);
// Replaces the complete motion record, so the motion setters that follow should be called after
// it.
uint32_t ZetH264EncTLevelCfgSetMotion(ZetH264EncTLevelCfg *tl, const ZetH264EncTLyrCfg *motion);
uint32_t ZetH264EncTLevelCfgSetMeAccuracy(ZetH264EncTLevelCfg *tl, uint32_t value);
uint32_t ZetH264EncTLevelCfgSetSearchRange(ZetH264EncTLevelCfg *tl, uint32_t x, uint32_t y);
uint32_t ZetH264EncTLevelCfgSetMeEarlyExit(ZetH264EncTLevelCfg *tl, ZetBool value);
uint32_t ZetH264EncTLevelCfgSetModeSwitchA(ZetH264EncTLevelCfg *tl, ZetBool value);
uint32_t ZetH264EncTLevelCfgSetModeSwitchB(ZetH264EncTLevelCfg *tl, ZetBool value);
uint32_t ZetH264EncTLevelCfgSetModeSwitchC(ZetH264EncTLevelCfg *tl, ZetBool value);
uint32_t ZetH264EncTLevelCfgSetNonSquareBlockMode(ZetH264EncTLevelCfg *tl, uint32_t value);
uint32_t ZetH264EncTLevelCfgSetMe4x4(ZetH264EncTLevelCfg *tl, ZetBool value);
uint32_t ZetH264EncTLevelCfgSetModeSwitchD(ZetH264EncTLevelCfg *tl, ZetBool value);
// Sets all five hme values at once; there is no call here to change just one, so pass the current
// values for those that should stay.
uint32_t ZetH264EncTLevelCfgSetHme(ZetH264EncTLevelCfg *tl, uint32_t sparseX, uint32_t sparseY, uint32_t bottomRangeX,
                                   uint32_t bottomRangeY, uint32_t layers);
