// The encoder's setting records. Paired routines (Assign/Copy, the Alt
// accessors) are one routine under two names.
#include "video/ZetH264EncCfg.h"

// Fills, copies and edits the encoder's plain setting records: QP and rate control, motion search,
// layered search, rate tuning and mode choice. The caller supplies the storage; a construct
// routine writes starting values into it and hands the same pointer back, after which setters
// change single fields and getters read them. The int32_t setters return 0, and only the QP range
// setter checks its input and can refuse it. The records share no state, no routine takes a lock,
// and pointers are used without a null test. A separate helper at the end grades a QP into a
// quality level.
ZetH264EncQpCfg *ZetH264EncQpCfgConstructDefault(ZetH264EncQpCfg *cfg, uint32_t qpLimit) {
    *cfg = ZetH264EncQpCfg{.rateControl = ZET_H264_ENC_RATE_HIERARCHICAL,
                           .qp = 40,
                           .minQp = 15,
                           .maxQp = 37,
                           .autoRange = 0,
                           .atba = 1,
                           .word5 = 60,
                           .word6 = 60,
                           .word7 = 20,
                           .word8 = 10,
                           .word9 = 60,
                           .word10 = 0,
                           .qpLimit = qpLimit,
                           .word12 = 0};
    // The defaults are not measured against qpLimit, so a caller who wants them to respect it must
    // pass at least 40. With a limit of 30 the record would still hold qp 40 and maxQp 37, values
    // that ZetH264EncQpCfgSetQpRange would refuse.
    return cfg;
}

// Writes only the rate control mode, the three QP values and the limit. Fields such as autoRange,
// atba and the numbered words keep whatever the storage held, so they need values from elsewhere
// before they are read.
ZetH264EncQpCfg *ZetH264EncQpCfgConstructDefault2(ZetH264EncQpCfg *cfg, uint32_t qpLimit) {
    cfg->rateControl = ZET_H264_ENC_RATE_NORMAL;
    cfg->qp = 25;
    cfg->minQp = 2;
    cfg->maxQp = 25;
    cfg->qpLimit = qpLimit;
    return cfg;
}

// Copies the whole record, including qpLimit, so later range checks on the destination use the
// source's limit.
ZetH264EncQpCfg *ZetH264EncQpCfgAssign(ZetH264EncQpCfg *destination, const ZetH264EncQpCfg *source) {
    *destination = *source;
    return destination;
}

ZetH264EncQpCfg *ZetH264EncQpCfgCopy(ZetH264EncQpCfg *destination, const ZetH264EncQpCfg *source) {
    return ZetH264EncQpCfgAssign(destination, source);
}

// Empty because no routine here allocates anything for the record; its storage stays with the
// caller.
void ZetH264EncQpCfgDestruct(ZetH264EncQpCfg *) {}

uint32_t ZetH264EncQpCfgGetParam0(const ZetH264EncQpCfg *cfg) { return cfg->rateControl; }

// Stores the mode unchecked, and the QP values stay as they were: switching mode does not load the
// defaults that a construct routine pairs with it.
int32_t ZetH264EncQpCfgSetParam0(ZetH264EncQpCfg *cfg, uint32_t rateControl) {
    cfg->rateControl = rateControl;
    return 0;
}

uint32_t ZetH264EncQpCfgGetParam0Alt(const ZetH264EncQpCfg *cfg) { return ZetH264EncQpCfgGetParam0(cfg); }

int32_t ZetH264EncQpCfgSetParam0Alt(ZetH264EncQpCfg *cfg, uint32_t rateControl) {
    return ZetH264EncQpCfgSetParam0(cfg, rateControl);
}

uint32_t ZetH264EncQpCfgGetQp(const ZetH264EncQpCfg *cfg) { return cfg->qp; }
uint32_t ZetH264EncQpCfgGetMinQp(const ZetH264EncQpCfg *cfg) { return cfg->minQp; }
uint32_t ZetH264EncQpCfgGetMaxQp(const ZetH264EncQpCfg *cfg) { return cfg->maxQp; }

// Replaces the three QP values together or not at all. A return of 2 means the record is
// unchanged. The limit comes from construction or a record copy, so one of those must come first.
int32_t ZetH264EncQpCfgSetQpRange(ZetH264EncQpCfg *cfg, uint32_t qp, uint32_t minQp, uint32_t maxQp) {
    // Values equal to the limit pass, and so does minQp equal to maxQp. qp is not compared with
    // the other two: under a limit of 51, qp 40 with range 15 to 37 is accepted, while range 28 to
    // 27 gives 2. The arguments are unsigned, so a negative number converted by the caller arrives
    // as a huge value and normally fails the limit test.
    if (qp > cfg->qpLimit || minQp > cfg->qpLimit || maxQp > cfg->qpLimit || maxQp < minQp)
        return 2;
    cfg->qp = qp;
    cfg->minQp = minQp;
    cfg->maxQp = maxQp;
    return 0;
}

uint8_t ZetH264EncQpCfgGetParam16(const ZetH264EncQpCfg *cfg) { return cfg->autoRange; }

int32_t ZetH264EncQpCfgSetParam16(ZetH264EncQpCfg *cfg, uint8_t autoRange) {
    cfg->autoRange = autoRange;
    return 0;
}

// The number in the name is four times the word's index: word9 is 36, word10 is 40 and word12 is
// 48.
int32_t ZetH264EncQpCfgGetParam36(const ZetH264EncQpCfg *cfg) { return cfg->word9; }

int32_t ZetH264EncQpCfgSetParam36(ZetH264EncQpCfg *cfg, int32_t word9) {
    cfg->word9 = word9;
    return 0;
}

int32_t ZetH264EncQpCfgGetParam40(const ZetH264EncQpCfg *cfg) { return cfg->word10; }

int32_t ZetH264EncQpCfgSetParam40(ZetH264EncQpCfg *cfg, int32_t word10) {
    cfg->word10 = word10;
    return 0;
}

int32_t ZetH264EncQpCfgGetParam48(const ZetH264EncQpCfg *cfg) { return cfg->word12; }

int32_t ZetH264EncQpCfgSetParam48(ZetH264EncQpCfg *cfg, int32_t word12) {
    cfg->word12 = word12;
    return 0;
}

// Starts from a diamond search at quarter accuracy with a range of 8 each way. The enumeration
// constants are kept in plain uint32_t fields, so the setters below accept other numbers too.
ZetH264EncTLyrCfg *ZetH264EncTLyrCfgConstructDefault(ZetH264EncTLyrCfg *cfg) {
    cfg->searchMethod = ZET_H264_ENC_SEARCH_DIAMOND;
    cfg->accuracy = ZET_H264_ENC_ACCURACY_QUARTER;
    cfg->searchRangeX = 8;
    cfg->searchRangeY = 8;
    cfg->earlyExit = 0;
    cfg->nonSquareMode = 1;
    cfg->firstFlag = cfg->secondFlag = cfg->thirdFlag = 0;
    return cfg;
}

// Copies field by field, so a field added to the record must be added here as well or copies will
// silently miss it. ZetH264EncTLyrCfgCopy picks up the change through its call.
ZetH264EncTLyrCfg *ZetH264EncTLyrCfgAssign(ZetH264EncTLyrCfg *destination, const ZetH264EncTLyrCfg *source) {
    destination->searchMethod = source->searchMethod;
    destination->accuracy = source->accuracy;
    destination->searchRangeX = source->searchRangeX;
    destination->searchRangeY = source->searchRangeY;
    destination->earlyExit = source->earlyExit;
    destination->nonSquareMode = source->nonSquareMode;
    destination->firstFlag = source->firstFlag;
    destination->secondFlag = source->secondFlag;
    destination->thirdFlag = source->thirdFlag;
    return destination;
}

ZetH264EncTLyrCfg *ZetH264EncTLyrCfgCopy(ZetH264EncTLyrCfg *destination, const ZetH264EncTLyrCfg *source) {
    return ZetH264EncTLyrCfgAssign(destination, source);
}

uint32_t ZetH264EncTLyrCfgGetParam0(const ZetH264EncTLyrCfg *cfg) { return cfg->searchMethod; }

int32_t ZetH264EncTLyrCfgSetParam0(ZetH264EncTLyrCfg *cfg, uint32_t searchMethod) {
    cfg->searchMethod = searchMethod;
    return 0;
}

uint32_t ZetH264EncTLyrCfgGetParam4(const ZetH264EncTLyrCfg *cfg) { return cfg->accuracy; }

int32_t ZetH264EncTLyrCfgSetParam4(ZetH264EncTLyrCfg *cfg, uint32_t accuracy) {
    cfg->accuracy = accuracy;
    return 0;
}

uint32_t ZetH264EncTLyrCfgGetParam8(const ZetH264EncTLyrCfg *cfg) { return cfg->searchRangeX; }
uint32_t ZetH264EncTLyrCfgGetParam12(const ZetH264EncTLyrCfg *cfg) { return cfg->searchRangeY; }

// Sets both ranges in one call, without bounds; to change one, pass the other's current value from
// its getter.
int32_t ZetH264EncTLyrCfgSetParams8(ZetH264EncTLyrCfg *cfg, uint32_t rangeX, uint32_t rangeY) {
    cfg->searchRangeX = rangeX;
    cfg->searchRangeY = rangeY;
    return 0;
}

uint8_t ZetH264EncTLyrCfgGetParam16(const ZetH264EncTLyrCfg *cfg) { return cfg->earlyExit; }

int32_t ZetH264EncTLyrCfgSetParam16(ZetH264EncTLyrCfg *cfg, uint8_t earlyExit) {
    cfg->earlyExit = earlyExit;
    return 0;
}

uint32_t ZetH264EncTLyrCfgGetParam20(const ZetH264EncTLyrCfg *cfg) { return cfg->nonSquareMode; }

int32_t ZetH264EncTLyrCfgSetParam20(ZetH264EncTLyrCfg *cfg, uint32_t nonSquareMode) {
    cfg->nonSquareMode = nonSquareMode;
    return 0;
}

uint8_t ZetH264EncTLyrCfgGetFlag24(const ZetH264EncTLyrCfg *cfg) { return cfg->firstFlag; }
uint8_t ZetH264EncTLyrCfgGetFlag25(const ZetH264EncTLyrCfg *cfg) { return cfg->secondFlag; }
uint8_t ZetH264EncTLyrCfgGetFlag26(const ZetH264EncTLyrCfg *cfg) { return cfg->thirdFlag; }

int32_t ZetH264EncTLyrCfgSetFlag24(ZetH264EncTLyrCfg *cfg, uint8_t flag) {
    cfg->firstFlag = flag;
    return 0;
}

int32_t ZetH264EncTLyrCfgSetFlag25(ZetH264EncTLyrCfg *cfg, uint8_t flag) {
    cfg->secondFlag = flag;
    return 0;
}

int32_t ZetH264EncTLyrCfgSetFlag26(ZetH264EncTLyrCfg *cfg, uint8_t flag) {
    cfg->thirdFlag = flag;
    return 0;
}

// The values are positional and depend on the field order in the header; reordering fields there
// would shift them without a compile error.
ZetH264EncTLyrSubCfg *ZetH264EncTLyrSubCfgConstructDefault(ZetH264EncTLyrSubCfg *cfg) {
    *cfg = ZetH264EncTLyrSubCfg{1, 1, 8, 8, 2};
    return cfg;
}

ZetH264EncTLyrSubCfg *ZetH264EncTLyrSubCfgAssign(ZetH264EncTLyrSubCfg *destination, const ZetH264EncTLyrSubCfg *source) {
    *destination = *source;
    return destination;
}

ZetH264EncTLyrSubCfg *ZetH264EncTLyrSubCfgCopy(ZetH264EncTLyrSubCfg *destination, const ZetH264EncTLyrSubCfg *source) {
    return ZetH264EncTLyrSubCfgAssign(destination, source);
}

uint32_t ZetH264EncTLyrSubCfgGetParam0(const ZetH264EncTLyrSubCfg *cfg) { return cfg->sparseLevelX; }
uint32_t ZetH264EncTLyrSubCfgGetParam4(const ZetH264EncTLyrSubCfg *cfg) { return cfg->sparseLevelY; }
uint32_t ZetH264EncTLyrSubCfgGetParam8(const ZetH264EncTLyrSubCfg *cfg) { return cfg->bottomRangeX; }
uint32_t ZetH264EncTLyrSubCfgGetParam12(const ZetH264EncTLyrSubCfg *cfg) { return cfg->bottomRangeY; }
uint32_t ZetH264EncTLyrSubCfgGetParam16(const ZetH264EncTLyrSubCfg *cfg) { return cfg->layerCount; }

// None of this record's setters checks its value or adjusts another field, so keeping the levels,
// ranges and layer count consistent is up to the caller.
int32_t ZetH264EncTLyrSubCfgSetParam0(ZetH264EncTLyrSubCfg *cfg, uint32_t value) {
    cfg->sparseLevelX = value;
    return 0;
}

int32_t ZetH264EncTLyrSubCfgSetParam4(ZetH264EncTLyrSubCfg *cfg, uint32_t value) {
    cfg->sparseLevelY = value;
    return 0;
}

int32_t ZetH264EncTLyrSubCfgSetParam8(ZetH264EncTLyrSubCfg *cfg, uint32_t value) {
    cfg->bottomRangeX = value;
    return 0;
}

int32_t ZetH264EncTLyrSubCfgSetParam12(ZetH264EncTLyrSubCfg *cfg, uint32_t value) {
    cfg->bottomRangeY = value;
    return 0;
}

int32_t ZetH264EncTLyrSubCfgSetParam16(ZetH264EncTLyrSubCfg *cfg, uint32_t value) {
    cfg->layerCount = value;
    return 0;
}

// There are no defaults here: the caller provides each value. The flag comes first in the argument
// list but lands in mbAnalysis, while strength and mbParam are what the Param0 and Param4
// accessors reach.
ZetH264EncRateCfg *ZetH264EncRateCfgConstruct(ZetH264EncRateCfg *cfg, uint8_t flag, int32_t strength, int32_t mbParam) {
    cfg->strength = strength;
    cfg->mbParam = mbParam;
    cfg->mbAnalysis = flag;
    return cfg;
}

ZetH264EncRateCfg *ZetH264EncRateCfgAssign(ZetH264EncRateCfg *destination, const ZetH264EncRateCfg *source) {
    *destination = *source;
    return destination;
}

ZetH264EncRateCfg *ZetH264EncRateCfgCopy(ZetH264EncRateCfg *destination, const ZetH264EncRateCfg *source) {
    return ZetH264EncRateCfgAssign(destination, source);
}

void ZetH264EncRateCfgDestruct(ZetH264EncRateCfg *) {}

uint8_t ZetH264EncRateCfgGetFlag(const ZetH264EncRateCfg *cfg) { return cfg->mbAnalysis; }

int32_t ZetH264EncRateCfgSetFlag(ZetH264EncRateCfg *cfg, uint8_t flag) {
    cfg->mbAnalysis = flag;
    return 0;
}

int32_t ZetH264EncRateCfgGetParam0(const ZetH264EncRateCfg *cfg) { return cfg->strength; }

int32_t ZetH264EncRateCfgSetParam0(ZetH264EncRateCfg *cfg, int32_t strength) {
    cfg->strength = strength;
    return 0;
}

int32_t ZetH264EncRateCfgGetParam4(const ZetH264EncRateCfg *cfg) { return cfg->mbParam; }

int32_t ZetH264EncRateCfgSetParam4(ZetH264EncRateCfg *cfg, int32_t mbParam) {
    cfg->mbParam = mbParam;
    return 0;
}

int32_t ZetH264EncRateCfgCheck(void) { return 0; }

// Positional values again, so they must follow the header's field order.
ZetH264EncModeCfg *ZetH264EncModeCfgConstructDefault(ZetH264EncModeCfg *cfg) {
    *cfg = ZetH264EncModeCfg{1, 25, 1};
    return cfg;
}

ZetH264EncModeCfg *ZetH264EncModeCfgAssign(ZetH264EncModeCfg *destination, const ZetH264EncModeCfg *source) {
    *destination = *source;
    return destination;
}

ZetH264EncModeCfg *ZetH264EncModeCfgCopy(ZetH264EncModeCfg *destination, const ZetH264EncModeCfg *source) {
    return ZetH264EncModeCfgAssign(destination, source);
}

void ZetH264EncModeCfgDestruct(ZetH264EncModeCfg *) {}

// Unlike the other records' setters, these three return nothing, so they cannot be used where a
// status is expected.
void ZetH264EncModeCfgSetParam0(ZetH264EncModeCfg *cfg, int32_t qpStep) { cfg->qpStep = qpStep; }
void ZetH264EncModeCfgSetParam4(ZetH264EncModeCfg *cfg, int32_t lowestQp) { cfg->lowestQp = lowestQp; }
void ZetH264EncModeCfgSetParam8(ZetH264EncModeCfg *cfg, uint8_t keepMarks) { cfg->keepMarks = keepMarks; }
int32_t ZetH264EncModeCfgGetParam0(const ZetH264EncModeCfg *cfg) { return cfg->qpStep; }
int32_t ZetH264EncModeCfgGetParam4(const ZetH264EncModeCfg *cfg) { return cfg->lowestQp; }
uint8_t ZetH264EncModeCfgGetParam8(const ZetH264EncModeCfg *cfg) { return cfg->keepMarks; }

// Maps a QP to a level from 4 down to 1, where a lower QP gives a higher level; 0 is never
// returned. The tests run in ascending order, so each one only needs its upper bound.
uint32_t ZetVideoQualityFromQp(uint32_t qp) {
    // This bound is exclusive, unlike the two below: 17 gives 4, but 18 already gives 3.
    if (qp < 18)
        return 4;
    if (qp <= 22)
        return 3;
    // Reached from 23 upward: 23 and 32 give 2, and 33 falls through to 1, as does any larger
    // value, since there is no upper check.
    if (qp <= 32)
        return 2;
    return 1;
}
