// The encoder's per-layer setting records: QP range and rate control, the
// motion search per temporal level, subjective improvement and background
// refresh, and the QP-to-quality mapping of decoded frames. Plain values: no
// allocation; setters store their argument and return 0 unless noted.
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

// One per quality layer. Words 5, 7, 8 and 9 are percentages the encoder hands
// to its rate control; words 6, 10 and 12 are kept and copied.
typedef struct ZetH264EncQpCfg {
    uint32_t rateControl; // ZetH264EncRateControl
    uint32_t qp;
    uint32_t minQp;
    uint32_t maxQp;
    uint8_t autoRange; // 1: the encoder derives the range from the bit rate
    uint8_t atba;
    int32_t word5;
    int32_t word6;
    int32_t word7;
    int32_t word8;
    int32_t word9;
    int32_t word10;
    uint32_t qpLimit; // upper bound of qp, minQp and maxQp
    int32_t word12;
} ZetH264EncQpCfg;

// The hierarchical search of a temporal level.
typedef struct ZetH264EncTLyrSubCfg {
    uint32_t sparseLevelX;
    uint32_t sparseLevelY;
    uint32_t bottomRangeX;
    uint32_t bottomRangeY;
    uint32_t layerCount;
} ZetH264EncTLyrSubCfg;

// Motion search of one temporal level.
typedef struct ZetH264EncTLyrCfg {
    uint32_t searchMethod; // ZetH264EncSearchMethod
    uint32_t accuracy;     // ZetH264EncSearchAccuracy
    uint32_t searchRangeX;
    uint32_t searchRangeY;
    uint8_t earlyExit;
    uint32_t nonSquareMode;
    uint8_t firstFlag;
    uint8_t secondFlag;
    uint8_t thirdFlag;
    // Set by the encoder directly; neither the default nor Assign touches them.
    ZetH264EncTLyrSubCfg hierarchical;
    uint8_t fourthFlag;
    uint8_t search4x4;
} ZetH264EncTLyrCfg;

// Subjective improvement of one quality layer.
typedef struct ZetH264EncRateCfg {
    int32_t strength;  // word 0: 0 is off
    int32_t mbParam;   // word 1: passed to the per-macroblock analysis
    uint8_t mbAnalysis; // flag: per-macroblock analysis on
} ZetH264EncRateCfg;

// Background refresh.
typedef struct ZetH264EncModeCfg {
    int32_t qpStep;   // 0 switches the refresh off
    int32_t lowestQp;
    uint8_t keepMarks;
} ZetH264EncModeCfg;

ZetH264EncQpCfg *ZetH264EncQpCfgConstructDefault(ZetH264EncQpCfg *cfg, uint32_t qpLimit);
// Method 1, qp 25, range 2..25 and the limit; other fields untouched.
ZetH264EncQpCfg *ZetH264EncQpCfgConstructDefault2(ZetH264EncQpCfg *cfg, uint32_t qpLimit);
ZetH264EncQpCfg *ZetH264EncQpCfgAssign(ZetH264EncQpCfg *destination, const ZetH264EncQpCfg *source);
ZetH264EncQpCfg *ZetH264EncQpCfgCopy(ZetH264EncQpCfg *destination, const ZetH264EncQpCfg *source);
void ZetH264EncQpCfgDestruct(ZetH264EncQpCfg *cfg);
uint32_t ZetH264EncQpCfgGetParam0(const ZetH264EncQpCfg *cfg);
int32_t ZetH264EncQpCfgSetParam0(ZetH264EncQpCfg *cfg, uint32_t rateControl);
uint32_t ZetH264EncQpCfgGetParam0Alt(const ZetH264EncQpCfg *cfg);
int32_t ZetH264EncQpCfgSetParam0Alt(ZetH264EncQpCfg *cfg, uint32_t rateControl);
uint32_t ZetH264EncQpCfgGetQp(const ZetH264EncQpCfg *cfg);
uint32_t ZetH264EncQpCfgGetMinQp(const ZetH264EncQpCfg *cfg);
uint32_t ZetH264EncQpCfgGetMaxQp(const ZetH264EncQpCfg *cfg);
// 2 and nothing changed when a value exceeds qpLimit or maxQp < minQp.
int32_t ZetH264EncQpCfgSetQpRange(ZetH264EncQpCfg *cfg, uint32_t qp, uint32_t minQp, uint32_t maxQp);
uint8_t ZetH264EncQpCfgGetParam16(const ZetH264EncQpCfg *cfg);
int32_t ZetH264EncQpCfgSetParam16(ZetH264EncQpCfg *cfg, uint8_t autoRange);
int32_t ZetH264EncQpCfgGetParam36(const ZetH264EncQpCfg *cfg);
int32_t ZetH264EncQpCfgSetParam36(ZetH264EncQpCfg *cfg, int32_t word9);
int32_t ZetH264EncQpCfgGetParam40(const ZetH264EncQpCfg *cfg);
int32_t ZetH264EncQpCfgSetParam40(ZetH264EncQpCfg *cfg, int32_t word10);
int32_t ZetH264EncQpCfgGetParam48(const ZetH264EncQpCfg *cfg);
int32_t ZetH264EncQpCfgSetParam48(ZetH264EncQpCfg *cfg, int32_t word12);

ZetH264EncTLyrCfg *ZetH264EncTLyrCfgConstructDefault(ZetH264EncTLyrCfg *cfg);
// Copies neither the sub-record, the fourth flag nor the 4x4 switch.
ZetH264EncTLyrCfg *ZetH264EncTLyrCfgAssign(ZetH264EncTLyrCfg *destination, const ZetH264EncTLyrCfg *source);
ZetH264EncTLyrCfg *ZetH264EncTLyrCfgCopy(ZetH264EncTLyrCfg *destination, const ZetH264EncTLyrCfg *source);
uint32_t ZetH264EncTLyrCfgGetParam0(const ZetH264EncTLyrCfg *cfg);
int32_t ZetH264EncTLyrCfgSetParam0(ZetH264EncTLyrCfg *cfg, uint32_t searchMethod);
uint32_t ZetH264EncTLyrCfgGetParam4(const ZetH264EncTLyrCfg *cfg);
int32_t ZetH264EncTLyrCfgSetParam4(ZetH264EncTLyrCfg *cfg, uint32_t accuracy);
uint32_t ZetH264EncTLyrCfgGetParam8(const ZetH264EncTLyrCfg *cfg);
uint32_t ZetH264EncTLyrCfgGetParam12(const ZetH264EncTLyrCfg *cfg);
int32_t ZetH264EncTLyrCfgSetParams8(ZetH264EncTLyrCfg *cfg, uint32_t rangeX, uint32_t rangeY);
uint8_t ZetH264EncTLyrCfgGetParam16(const ZetH264EncTLyrCfg *cfg);
int32_t ZetH264EncTLyrCfgSetParam16(ZetH264EncTLyrCfg *cfg, uint8_t earlyExit);
uint32_t ZetH264EncTLyrCfgGetParam20(const ZetH264EncTLyrCfg *cfg);
int32_t ZetH264EncTLyrCfgSetParam20(ZetH264EncTLyrCfg *cfg, uint32_t nonSquareMode);
uint8_t ZetH264EncTLyrCfgGetFlag24(const ZetH264EncTLyrCfg *cfg);
uint8_t ZetH264EncTLyrCfgGetFlag25(const ZetH264EncTLyrCfg *cfg);
uint8_t ZetH264EncTLyrCfgGetFlag26(const ZetH264EncTLyrCfg *cfg);
int32_t ZetH264EncTLyrCfgSetFlag24(ZetH264EncTLyrCfg *cfg, uint8_t flag);
int32_t ZetH264EncTLyrCfgSetFlag25(ZetH264EncTLyrCfg *cfg, uint8_t flag);
int32_t ZetH264EncTLyrCfgSetFlag26(ZetH264EncTLyrCfg *cfg, uint8_t flag);

ZetH264EncTLyrSubCfg *ZetH264EncTLyrSubCfgConstructDefault(ZetH264EncTLyrSubCfg *cfg);
ZetH264EncTLyrSubCfg *ZetH264EncTLyrSubCfgAssign(ZetH264EncTLyrSubCfg *destination, const ZetH264EncTLyrSubCfg *source);
ZetH264EncTLyrSubCfg *ZetH264EncTLyrSubCfgCopy(ZetH264EncTLyrSubCfg *destination, const ZetH264EncTLyrSubCfg *source);
uint32_t ZetH264EncTLyrSubCfgGetParam0(const ZetH264EncTLyrSubCfg *cfg);
uint32_t ZetH264EncTLyrSubCfgGetParam4(const ZetH264EncTLyrSubCfg *cfg);
uint32_t ZetH264EncTLyrSubCfgGetParam8(const ZetH264EncTLyrSubCfg *cfg);
uint32_t ZetH264EncTLyrSubCfgGetParam12(const ZetH264EncTLyrSubCfg *cfg);
uint32_t ZetH264EncTLyrSubCfgGetParam16(const ZetH264EncTLyrSubCfg *cfg);
int32_t ZetH264EncTLyrSubCfgSetParam0(ZetH264EncTLyrSubCfg *cfg, uint32_t value);
int32_t ZetH264EncTLyrSubCfgSetParam4(ZetH264EncTLyrSubCfg *cfg, uint32_t value);
int32_t ZetH264EncTLyrSubCfgSetParam8(ZetH264EncTLyrSubCfg *cfg, uint32_t value);
int32_t ZetH264EncTLyrSubCfgSetParam12(ZetH264EncTLyrSubCfg *cfg, uint32_t value);
int32_t ZetH264EncTLyrSubCfgSetParam16(ZetH264EncTLyrSubCfg *cfg, uint32_t value);

ZetH264EncRateCfg *ZetH264EncRateCfgConstruct(ZetH264EncRateCfg *cfg, uint8_t flag, int32_t strength, int32_t mbParam);
ZetH264EncRateCfg *ZetH264EncRateCfgAssign(ZetH264EncRateCfg *destination, const ZetH264EncRateCfg *source);
ZetH264EncRateCfg *ZetH264EncRateCfgCopy(ZetH264EncRateCfg *destination, const ZetH264EncRateCfg *source);
void ZetH264EncRateCfgDestruct(ZetH264EncRateCfg *cfg);
uint8_t ZetH264EncRateCfgGetFlag(const ZetH264EncRateCfg *cfg);
int32_t ZetH264EncRateCfgSetFlag(ZetH264EncRateCfg *cfg, uint8_t flag);
int32_t ZetH264EncRateCfgGetParam0(const ZetH264EncRateCfg *cfg);
int32_t ZetH264EncRateCfgSetParam0(ZetH264EncRateCfg *cfg, int32_t strength);
int32_t ZetH264EncRateCfgGetParam4(const ZetH264EncRateCfg *cfg);
int32_t ZetH264EncRateCfgSetParam4(ZetH264EncRateCfg *cfg, int32_t mbParam);
int32_t ZetH264EncRateCfgCheck(void);

ZetH264EncModeCfg *ZetH264EncModeCfgConstructDefault(ZetH264EncModeCfg *cfg);
ZetH264EncModeCfg *ZetH264EncModeCfgAssign(ZetH264EncModeCfg *destination, const ZetH264EncModeCfg *source);
ZetH264EncModeCfg *ZetH264EncModeCfgCopy(ZetH264EncModeCfg *destination, const ZetH264EncModeCfg *source);
void ZetH264EncModeCfgDestruct(ZetH264EncModeCfg *cfg);
void ZetH264EncModeCfgSetParam0(ZetH264EncModeCfg *cfg, int32_t qpStep);
void ZetH264EncModeCfgSetParam4(ZetH264EncModeCfg *cfg, int32_t lowestQp);
void ZetH264EncModeCfgSetParam8(ZetH264EncModeCfg *cfg, uint8_t keepMarks);
int32_t ZetH264EncModeCfgGetParam0(const ZetH264EncModeCfg *cfg);
int32_t ZetH264EncModeCfgGetParam4(const ZetH264EncModeCfg *cfg);
uint8_t ZetH264EncModeCfgGetParam8(const ZetH264EncModeCfg *cfg);

// 4 below QP 18, 3 for 18..22, 2 for 23..32, 1 above.
uint32_t ZetVideoQualityFromQp(uint32_t qp);
