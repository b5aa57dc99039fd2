// Rate control of one coded layer: budgets per temporal level, the picture QP
// from the last bits and the analysis complexity, the virtual buffer, and the
// macroblock QP. Arithmetic is fixed point with 20 fraction bits (1.0 = 1 << 20).
#pragma once

#include <cstdint>

#include "h264/ZetH264Dsp.h"
#include "h264/ZetH264EncLayerState.h"
#include "h264/ZetH264MbData.h"
#include "video/ZetVideoEncoderRecords.h"

enum ZetRCMethod : uint32_t {
    ZET_RC_FIXED_QP = 0,
    ZET_RC_NORMAL = 1,
    ZET_RC_HME = 2,
    ZET_RC_SHARED = 3, // HME costs, the budget shared between the layers
};

enum ZetRCStatus : uint32_t {
    ZET_RC_OK = 0,
    ZET_RC_BAD_SHARE = 1,
    ZET_RC_BAD_LAYERING_MODE = 37,
    ZET_RC_BAD_METHOD = 38,
};

// Adaptive temporal bit allocation: what the next level-0 picture does to the shares.
enum ZetRCAtbaState : uint32_t {
    ZET_RC_ATBA_RESET = 0,   // copy the configured shares
    ZET_RC_ATBA_STEADY = 1,  // leave them
    ZET_RC_ATBA_TO_BASE = 2, // move bits to level 0
    ZET_RC_ATBA_TO_TOP = 3,  // move bits to levels 2 and 3
    ZET_RC_ATBA_EVEN = 4,    // graceful degradation changed the frame rate
};

// The caller's picture flags (the layer's rcHints word).
enum : uint32_t {
    ZET_RC_FLAG_LOW0 = 1,
    ZET_RC_FLAG_LOW1 = 2,
    ZET_RC_FLAG_HALVE = 4, // level-0 target halved, its bits counted twice
    ZET_RC_FLAG_BOTH_LOW = ZET_RC_FLAG_LOW0 | ZET_RC_FLAG_LOW1,
};

enum {
    ZET_RC_LEVELS = 4,
    ZET_RC_ONE = 1 << 20,
};

typedef struct ZetRCState {
    uint32_t method; // ZetRCMethod
    uint32_t qp;     // the picture QP (after clamping)
    uint32_t minQp;
    uint32_t maxQp;
    uint32_t currentBitrate;       // kbps, this picture
    uint32_t fractions[3];         // configured shares of levels 0, 2, 3 (printed)
    uint32_t temporalLayeringMode; // values below 2 count as 0
    uint32_t frameRate;
    uint32_t bitrate; // bits per second
    uint32_t initialQp;
    uint32_t minEstimate; // the layer's minimum bit rate estimate, kbps
    uint32_t mbCount;
    uint32_t layerIndex;
    uint32_t layerCount; // layer index + 1 for the top coded layer
    ZetBool topLayerDrop;
    ZetBool windowSharing;
    ZetBool atbaEnabled;
    ZetBool spatialFilter;
    ZetBool topCoded; // no layer predicts from it
    uint32_t framesCoded; // saturates at 8
    int64_t budget[ZET_RC_LEVELS];
    uint32_t lastQp[ZET_RC_LEVELS];
    uint32_t lastBits[ZET_RC_LEVELS];
    uint32_t lastComplexity[ZET_RC_LEVELS];
    int32_t qpFraction[ZET_RC_LEVELS];
    uint32_t qpSum[ZET_RC_LEVELS];
    uint32_t qpCount[ZET_RC_LEVELS];
    uint32_t statPictures;
    uint32_t configuredShare[ZET_RC_LEVELS];
    uint32_t share[ZET_RC_LEVELS];
    uint32_t maxBaseShare;
    uint32_t minTopShare;
    uint32_t atbaState; // ZetRCAtbaState
    int64_t fullness;
    int64_t bound;
    int64_t negativeBound;
    int64_t target;
    uint32_t unclampedQp;
    uint32_t complexity;
    uint32_t longTermQp; // 10 fraction bits
    uint32_t filterLevel;
    int64_t accumulatedBits; // shared budget: since the last level-0 picture
    uint32_t accumulatedCount;
    struct ZetRCState *lower;
    struct ZetRCState *upper;
    // What the macroblock QP reads during the picture; set by the encode call.
    ZetH264EncModeCfg refresh;
    uint32_t pictureFlags;
    ZetBool intraPicture;
    ZetBool edgeMapApplies; // the motion-edge flags of the previous picture are used
    ZetBool siEnabled;
    uint32_t siDeltaQp;
    uint32_t refreshCycle;  // 0 to refreshPeriod, one step per picture
    uint32_t refreshPeriod;
} ZetRCState;

// What the encode call knows of the picture about to be coded.
typedef struct ZetRCPicture {
    uint32_t temporalLevel;
    ZetBool intra;
    uint32_t flags;             // ZET_RC_FLAG_*
    uint32_t gdTemporalLevel;   // graceful degradation's level now
    ZetBool gdLevelChanged;     // differs from the previous picture's
    uint32_t complexity;        // ZetRCPictureComplexity
    uint32_t deltaQp[ZET_RC_LEVELS]; // fixed QP: per temporal level
} ZetRCPicture;

void ZetRCStateConstruct(ZetRCState *rc, uint32_t layerIndex, uint32_t layerCount);
// Shares as percentages of levels 0/1, 2 and 3.
void ZetRCSetShares(ZetRCState *rc, uint32_t percent0, uint32_t percent2, uint32_t percent3);
uint32_t ZetRCSetMaxBaseShare(ZetRCState *rc, uint32_t percent);
// Bit rate in kbps (0 counts as 100 bits per second).
void ZetRCSetBitrate(ZetRCState *rc, uint32_t kbps);
uint32_t ZetRCSetBudgets(ZetRCState *rc);
// Fills rc->qp (and the unclamped QP); ZET_RC_BAD_LAYERING_MODE keeps the previous QP.
uint32_t ZetRCGetFrameQP(ZetRCState *rc, const ZetRCPicture *picture);
// After coding: bits produced, the rounded mean of the macroblock QPs; notCoded
// keeps a tiny bit count as it is.
uint32_t ZetRCFinishFrame(ZetRCState *rc, const ZetRCPicture *picture, uint32_t bits, uint32_t meanMbQp,
                          ZetBool notCoded);

// Mean cost per macroblock, at least 10 (zero-vector costs, or the pre-pass costs).
uint32_t ZetRCPictureComplexity(const ZetH264EncMbAnalysis *records, uint32_t count, ZetBool prepass);

// Fixed point: square root of a 20-fraction-bit value; base-2 logarithm of an integer.
uint64_t ZetRCSqrt(uint64_t value);
int64_t ZetRCLog2(uint64_t value);
// 16 x round(2^(14 + qp/6)).
uint64_t ZetRCQstep(uint32_t qp);

// The number of refresh start indices not above m (m limited to 220).
uint32_t ZetRCRefreshReduction(uint32_t m);
// Background refresh QP; counter is the macroblock's static counter, updated.
uint32_t ZetRCBackgroundRefreshQp(const ZetRCState *rc, const ZetH264EncModeCfg *cfg, uint32_t pictureQp,
                                  ZetBool cycleAtEnd, int32_t *counter);
// Motion-edge QP: siDeltaQp 100 selects the table.
uint32_t ZetRCEdgeQp(uint32_t pictureQp, uint32_t siDeltaQp);

// Sixteen vectors in 4x4-block order (luma4x4BlkIdx); null for a missing or
// intra neighbour.
typedef struct ZetRCEdgeBlocks {
    const ZetH264MotionVector *self;
    const ZetH264MotionVector *left;
    const ZetH264MotionVector *right;
    const ZetH264MotionVector *above;
    const ZetH264MotionVector *below;
} ZetRCEdgeBlocks;
// Rule 0: divergence next to stillness; rule 1: converging motion.
ZetBool ZetRCMotionEdge(const ZetRCEdgeBlocks *blocks, uint32_t rule, int32_t threshold);
// Motion-edge flags (1 edge) of every macroblock of the picture just coded;
// only inter macroblocks and inter neighbours take part.
void ZetRCMotionEdgeMap(const ZetH264MbData *records, uint32_t mbWidth, uint32_t mbHeight, uint32_t rule,
                        int32_t threshold, uint8_t *flags);
// The flags of macroblock rows firstRow..endRow - 1 only (they read the rows
// around them): disjoint row ranges may be done at the same time.
void ZetRCMotionEdgeRows(const ZetH264MbData *records, uint32_t mbWidth, uint32_t mbHeight, uint32_t firstRow,
                         uint32_t endRow, uint32_t rule, int32_t threshold, uint8_t *flags);

// What the band job knows of one macroblock before its mode decision.
typedef struct ZetRCMacroblock {
    uint32_t pictureQp;
    uint32_t pictureFlags; // the caller's flags; refresh only when 0
    ZetBool intraPicture;
    ZetBool cycleAtEnd;     // the refresh cycle counter is at its end
    int32_t *staticCounter; // the analysis record's counter, updated
    ZetBool edge;           // the motion-edge flag that applies to it
    ZetBool siEnabled;
    uint32_t siDeltaQp;
} ZetRCMacroblock;
// The lower of the refresh and motion-edge QPs that apply, else the picture QP.
uint32_t ZetRCMacroblockQp(const ZetRCState *rc, const ZetH264EncModeCfg *refresh, const ZetRCMacroblock *mb);
// The macroblock driver's QP of one macroblock of the layer's picture: the
// picture QP without a rate control attached to the layer.
uint32_t ZetRCLayerMacroblockQp(ZetH264EncLayerState *layer, uint32_t mbAddr, uint32_t pictureQp);
