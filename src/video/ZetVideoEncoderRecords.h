// The encoder's small configuration records that live in the video library:
// QP and rate control, motion search with its hierarchical sub-record,
// subjective improvement, background refresh and the macroblock pre-analysis
// parameters, and the QP-to-quality mapping of decoded frames. Plain values:
// no allocation, copied field by field.
#pragma once

#include "Os/ZetTypes.h"

enum ZetH264EncRateControl : uint32_t {
    ZET_H264_ENC_RATE_FIXED_QP = 0,
    ZET_H264_ENC_RATE_NORMAL = 1,
    ZET_H264_ENC_RATE_HIERARCHICAL = 2,
};

enum ZetH264EncSearchMethod : uint32_t {
    ZET_H264_ENC_SEARCH_FULL = 0,
    ZET_H264_ENC_SEARCH_DIAMOND = 1,
    ZET_H264_ENC_SEARCH_HIERARCHICAL = 2, // the sub-record applies
};

enum ZetH264EncSearchAccuracy : uint32_t {
    ZET_H264_ENC_ACCURACY_WHOLE = 0,
    ZET_H264_ENC_ACCURACY_HALF = 1,
    ZET_H264_ENC_ACCURACY_QUARTER = 2,
};

// One per quality layer. The TBA ratios 0, 2, 3 and 4 are percentages the
// encoder hands to its rate control; ratio 1 is kept and copied.
typedef struct ZetH264EncQpCfg {
    uint32_t rcMethod; // ZetH264EncRateControl
    uint32_t initialQp;
    uint32_t minQp; // minQp and maxQp apply while autoQpRange is 0
    uint32_t maxQp;
    ZetBool autoQpRange; // 1: the encoder derives the range from the bit rate
    ZetBool atbaEnabled;
    uint32_t tbaRatio0;
    uint32_t tbaRatio1;
    uint32_t tbaRatio2;
    uint32_t tbaRatio3;
    uint32_t tbaRatio4;
    uint32_t bitrateRatio;
    uint32_t qpLimit; // upper bound of initialQp, minQp and maxQp
    uint32_t bitrateLimit;
} ZetH264EncQpCfg;

// The hierarchical search of a temporal level.
typedef struct ZetH264EncTLyrSubCfg {
    uint32_t hmeSparseX;
    uint32_t hmeSparseY;
    uint32_t hmeBottomRangeX;
    uint32_t hmeBottomRangeY;
    uint32_t hmeLayers;
} ZetH264EncTLyrSubCfg;

// Motion search of one temporal level. The head (method .. modeSwitchC) is
// what the default, Assign and Copy touch; the rest is set by the encoder.
typedef struct ZetH264EncTLyrCfg {
    uint32_t meMethod;   // ZetH264EncSearchMethod
    uint32_t meAccuracy; // ZetH264EncSearchAccuracy
    uint32_t searchRangeX;
    uint32_t searchRangeY;
    ZetBool meEarlyExit;
    uint32_t nonSquareBlockMode;
    ZetBool modeSwitchA;
    ZetBool modeSwitchB;
    ZetBool modeSwitchC;
    ZetH264EncTLyrSubCfg hme;
    ZetBool modeSwitchD;
    ZetBool me4x4;
} ZetH264EncTLyrCfg;

// Subjective improvement of one quality layer.
typedef struct ZetH264EncRateCfg {
    uint32_t siDeltaQp;   // strength; 0 is off
    uint32_t siThreshold; // passed to the per-macroblock analysis
    ZetBool siEnabled;    // per-macroblock analysis on
} ZetH264EncRateCfg;

// Background refresh.
typedef struct ZetH264EncModeCfg {
    uint32_t qpStep; // 0 switches the refresh off
    uint32_t minQp;  // lowest QP the refresh may reach
    ZetBool enabled; // 0 clears the per-macroblock refresh marks
} ZetH264EncModeCfg;

// The encoder's pre-processing parameters; slots 75 and 76 of the kernel table
// read the thresholds.
typedef struct ZetVideoMbAnalysisParams {
    uint8_t enabled; // switches the analysis on; not read by the kernels
    uint8_t maxChangedY;
    uint8_t maxChangedU;
    uint8_t maxChangedV;
    uint16_t dcThresholdY; // block-sum difference above which the high thresholds apply
    uint16_t dcThresholdC;
    uint8_t blendThresholdYLow;
    uint8_t blendThresholdCLow;
    uint8_t blendThresholdYHigh;
    uint8_t blendThresholdCHigh;
    uint32_t maxSadY;
    uint32_t selectThreshold; // passed to slot 77 by the pre-processing
    uint32_t maxActivityY;
    uint8_t changeThresholdLow;
    uint8_t changeThresholdHigh;
    uint16_t bkgDetectionLumaBlkThresh; // adapted by the encoder while it runs
} ZetVideoMbAnalysisParams;

// QP record.
ZetH264EncQpCfg *ZetH264EncQpCfgConstructDefault(ZetH264EncQpCfg *cfg, uint32_t qpLimit);
ZetH264EncQpCfg *ZetH264EncQpCfgConstructDefault2(ZetH264EncQpCfg *cfg, uint32_t qpLimit);
ZetH264EncQpCfg *ZetH264EncQpCfgAssign(ZetH264EncQpCfg *dst, const ZetH264EncQpCfg *src);
ZetH264EncQpCfg *ZetH264EncQpCfgCopy(ZetH264EncQpCfg *dst, const ZetH264EncQpCfg *src);
void ZetH264EncQpCfgDestruct(ZetH264EncQpCfg *cfg);
uint32_t ZetH264EncQpCfgGetParam0(const ZetH264EncQpCfg *cfg);
uint32_t ZetH264EncQpCfgSetParam0(ZetH264EncQpCfg *cfg, uint32_t value);
uint32_t ZetH264EncQpCfgGetParam0Alt(const ZetH264EncQpCfg *cfg);
uint32_t ZetH264EncQpCfgSetParam0Alt(ZetH264EncQpCfg *cfg, uint32_t value);
uint32_t ZetH264EncQpCfgGetQp(const ZetH264EncQpCfg *cfg);
uint32_t ZetH264EncQpCfgGetMinQp(const ZetH264EncQpCfg *cfg);
uint32_t ZetH264EncQpCfgGetMaxQp(const ZetH264EncQpCfg *cfg);
// 2 and nothing changed when a value exceeds qpLimit or maxQp < minQp; else 0.
uint32_t ZetH264EncQpCfgSetQpRange(ZetH264EncQpCfg *cfg, uint32_t qp, uint32_t minQp, uint32_t maxQp);
ZetBool ZetH264EncQpCfgGetParam16(const ZetH264EncQpCfg *cfg);
uint32_t ZetH264EncQpCfgSetParam16(ZetH264EncQpCfg *cfg, ZetBool value);
uint32_t ZetH264EncQpCfgGetParam36(const ZetH264EncQpCfg *cfg);
uint32_t ZetH264EncQpCfgSetParam36(ZetH264EncQpCfg *cfg, uint32_t value);
uint32_t ZetH264EncQpCfgGetParam40(const ZetH264EncQpCfg *cfg);
uint32_t ZetH264EncQpCfgSetParam40(ZetH264EncQpCfg *cfg, uint32_t value);
uint32_t ZetH264EncQpCfgGetParam48(const ZetH264EncQpCfg *cfg);
uint32_t ZetH264EncQpCfgSetParam48(ZetH264EncQpCfg *cfg, uint32_t value);

// Motion record: the defaults 1, 2, 8, 8, 0, 1, 0, 0, 0 of the head only.
ZetH264EncTLyrCfg *ZetH264EncTLyrCfgConstructDefault(ZetH264EncTLyrCfg *cfg);
ZetH264EncTLyrCfg *ZetH264EncTLyrCfgAssign(ZetH264EncTLyrCfg *dst, const ZetH264EncTLyrCfg *src);
ZetH264EncTLyrCfg *ZetH264EncTLyrCfgCopy(ZetH264EncTLyrCfg *dst, const ZetH264EncTLyrCfg *src);
uint32_t ZetH264EncTLyrCfgGetParam0(const ZetH264EncTLyrCfg *cfg);
uint32_t ZetH264EncTLyrCfgSetParam0(ZetH264EncTLyrCfg *cfg, uint32_t value);
uint32_t ZetH264EncTLyrCfgGetParam4(const ZetH264EncTLyrCfg *cfg);
uint32_t ZetH264EncTLyrCfgSetParam4(ZetH264EncTLyrCfg *cfg, uint32_t value);
uint32_t ZetH264EncTLyrCfgGetParam8(const ZetH264EncTLyrCfg *cfg);
uint32_t ZetH264EncTLyrCfgGetParam12(const ZetH264EncTLyrCfg *cfg);
uint32_t ZetH264EncTLyrCfgSetParams8(ZetH264EncTLyrCfg *cfg, uint32_t x, uint32_t y);
ZetBool ZetH264EncTLyrCfgGetParam16(const ZetH264EncTLyrCfg *cfg);
uint32_t ZetH264EncTLyrCfgSetParam16(ZetH264EncTLyrCfg *cfg, ZetBool value);
uint32_t ZetH264EncTLyrCfgGetParam20(const ZetH264EncTLyrCfg *cfg);
uint32_t ZetH264EncTLyrCfgSetParam20(ZetH264EncTLyrCfg *cfg, uint32_t value);
ZetBool ZetH264EncTLyrCfgGetFlag24(const ZetH264EncTLyrCfg *cfg);
ZetBool ZetH264EncTLyrCfgGetFlag25(const ZetH264EncTLyrCfg *cfg);
ZetBool ZetH264EncTLyrCfgGetFlag26(const ZetH264EncTLyrCfg *cfg);
uint32_t ZetH264EncTLyrCfgSetFlag24(ZetH264EncTLyrCfg *cfg, ZetBool value);
uint32_t ZetH264EncTLyrCfgSetFlag25(ZetH264EncTLyrCfg *cfg, ZetBool value);
uint32_t ZetH264EncTLyrCfgSetFlag26(ZetH264EncTLyrCfg *cfg, ZetBool value);

// Hierarchical-search sub-record: defaults 1, 1, 8, 8, 2.
ZetH264EncTLyrSubCfg *ZetH264EncTLyrSubCfgConstructDefault(ZetH264EncTLyrSubCfg *cfg);
ZetH264EncTLyrSubCfg *ZetH264EncTLyrSubCfgAssign(ZetH264EncTLyrSubCfg *dst, const ZetH264EncTLyrSubCfg *src);
ZetH264EncTLyrSubCfg *ZetH264EncTLyrSubCfgCopy(ZetH264EncTLyrSubCfg *dst, const ZetH264EncTLyrSubCfg *src);
uint32_t ZetH264EncTLyrSubCfgGetParam0(const ZetH264EncTLyrSubCfg *cfg);
uint32_t ZetH264EncTLyrSubCfgGetParam4(const ZetH264EncTLyrSubCfg *cfg);
uint32_t ZetH264EncTLyrSubCfgGetParam8(const ZetH264EncTLyrSubCfg *cfg);
uint32_t ZetH264EncTLyrSubCfgGetParam12(const ZetH264EncTLyrSubCfg *cfg);
uint32_t ZetH264EncTLyrSubCfgGetParam16(const ZetH264EncTLyrSubCfg *cfg);
uint32_t ZetH264EncTLyrSubCfgSetParam0(ZetH264EncTLyrSubCfg *cfg, uint32_t value);
uint32_t ZetH264EncTLyrSubCfgSetParam4(ZetH264EncTLyrSubCfg *cfg, uint32_t value);
uint32_t ZetH264EncTLyrSubCfgSetParam8(ZetH264EncTLyrSubCfg *cfg, uint32_t value);
uint32_t ZetH264EncTLyrSubCfgSetParam12(ZetH264EncTLyrSubCfg *cfg, uint32_t value);
uint32_t ZetH264EncTLyrSubCfgSetParam16(ZetH264EncTLyrSubCfg *cfg, uint32_t value);

// Subjective-improvement record.
ZetH264EncRateCfg *ZetH264EncRateCfgConstruct(ZetH264EncRateCfg *cfg, ZetBool flag, uint32_t word0, uint32_t word1);
ZetH264EncRateCfg *ZetH264EncRateCfgAssign(ZetH264EncRateCfg *dst, const ZetH264EncRateCfg *src);
ZetH264EncRateCfg *ZetH264EncRateCfgCopy(ZetH264EncRateCfg *dst, const ZetH264EncRateCfg *src);
void ZetH264EncRateCfgDestruct(ZetH264EncRateCfg *cfg);
ZetBool ZetH264EncRateCfgGetFlag(const ZetH264EncRateCfg *cfg);
uint32_t ZetH264EncRateCfgSetFlag(ZetH264EncRateCfg *cfg, ZetBool value);
uint32_t ZetH264EncRateCfgGetParam0(const ZetH264EncRateCfg *cfg);
uint32_t ZetH264EncRateCfgSetParam0(ZetH264EncRateCfg *cfg, uint32_t value);
uint32_t ZetH264EncRateCfgGetParam4(const ZetH264EncRateCfg *cfg);
uint32_t ZetH264EncRateCfgSetParam4(ZetH264EncRateCfg *cfg, uint32_t value);
uint32_t ZetH264EncRateCfgCheck(void);

// Background-refresh record: defaults 1, 25, 1.
ZetH264EncModeCfg *ZetH264EncModeCfgConstructDefault(ZetH264EncModeCfg *cfg);
ZetH264EncModeCfg *ZetH264EncModeCfgAssign(ZetH264EncModeCfg *dst, const ZetH264EncModeCfg *src);
ZetH264EncModeCfg *ZetH264EncModeCfgCopy(ZetH264EncModeCfg *dst, const ZetH264EncModeCfg *src);
void ZetH264EncModeCfgDestruct(ZetH264EncModeCfg *cfg);
void ZetH264EncModeCfgSetParam0(ZetH264EncModeCfg *cfg, uint32_t value);
void ZetH264EncModeCfgSetParam4(ZetH264EncModeCfg *cfg, uint32_t value);
void ZetH264EncModeCfgSetParam8(ZetH264EncModeCfg *cfg, ZetBool value);
uint32_t ZetH264EncModeCfgGetParam0(const ZetH264EncModeCfg *cfg);
uint32_t ZetH264EncModeCfgGetParam4(const ZetH264EncModeCfg *cfg);
ZetBool ZetH264EncModeCfgGetParam8(const ZetH264EncModeCfg *cfg);

// Pre-analysis parameters. Default2 leaves the enable byte and the last
// (background) threshold as they are.
ZetVideoMbAnalysisParams *ZetVideoMbAnalysisParamsConstructDefault(ZetVideoMbAnalysisParams *params);
ZetVideoMbAnalysisParams *ZetVideoMbAnalysisParamsConstructDefault2(ZetVideoMbAnalysisParams *params);
ZetVideoMbAnalysisParams *ZetVideoMbAnalysisParamsCopy(ZetVideoMbAnalysisParams *dst,
                                                       const ZetVideoMbAnalysisParams *src);
ZetVideoMbAnalysisParams *ZetVideoMbAnalysisParamsCopyAlt(ZetVideoMbAnalysisParams *dst,
                                                          const ZetVideoMbAnalysisParams *src);
void ZetVideoMbAnalysisParamsDestruct(ZetVideoMbAnalysisParams *params);
uint8_t ZetVideoMbAnalysisParamsGetEnabled(const ZetVideoMbAnalysisParams *params);
uint32_t ZetVideoMbAnalysisParamsSetEnabled(ZetVideoMbAnalysisParams *params, uint8_t value);
uint32_t ZetVideoMbAnalysisParamsSetDcThresholds(ZetVideoMbAnalysisParams *params, uint16_t luma, uint16_t chroma);
void ZetVideoMbAnalysisParamsGetBlendThresholdsLow(const ZetVideoMbAnalysisParams *params, uint8_t *luma,
                                                   uint8_t *chroma);
uint32_t ZetVideoMbAnalysisParamsSetBlendThresholdsLow(ZetVideoMbAnalysisParams *params, uint8_t luma, uint8_t chroma);
void ZetVideoMbAnalysisParamsGetBlendThresholdsHigh(const ZetVideoMbAnalysisParams *params, uint8_t *luma,
                                                    uint8_t *chroma);
uint32_t ZetVideoMbAnalysisParamsSetBlendThresholdsHigh(ZetVideoMbAnalysisParams *params, uint8_t luma,
                                                        uint8_t chroma);
uint32_t ZetVideoMbAnalysisParamsSetLimits(ZetVideoMbAnalysisParams *params, uint32_t maxSadY, uint8_t maxChangedY,
                                           uint8_t maxChangedU, uint8_t maxChangedV);

// 4 below QP 18, 3 for 18..22, 2 for 23..32, 1 above.
uint32_t ZetVideoQualityFromQp(uint32_t qp);
