// Graceful degradation: lowers the frame rate (temporal level) and trims the
// top layer's temporal levels (spatial level) when pictures get too expensive,
// drops input pictures to match, and asks the owner to resize the input.
#pragma once

#include <cstdint>

#include "h264/ZetH264EncRateControl.h"

enum {
    ZET_GD_MAX_LAYERS = 6,
    ZET_GD_LEVELS = 4,
    ZET_GD_HISTORY = 96,
    ZET_GD_NORM = 100000,
};

enum ZetGdResizeSignal : uint32_t {
    ZET_GD_KEEP = 0,
    ZET_GD_DOWNSAMPLE = 1,
    ZET_GD_UPSAMPLE = 2,
};

typedef struct ZetGdSignal {
    uint32_t signal; // ZetGdResizeSignal
    uint32_t width;
    uint32_t height;
} ZetGdSignal;

typedef void (*ZetGdCallback)(const ZetGdSignal *signal, void *user);

typedef struct ZetGdState {
    ZetBool enabled;
    ZetBool frameDropped;
    uint32_t layers;
    uint32_t level[ZET_GD_MAX_LAYERS];        // 0 full quality .. 2
    uint32_t lowestLevel[ZET_GD_MAX_LAYERS];  // worst allowed
    uint32_t highestLevel[ZET_GD_MAX_LAYERS]; // best allowed
    uint8_t output[ZET_GD_MAX_LAYERS][ZET_GD_LEVELS]; // per temporal level: coded
    uint32_t temporalLevel;
    uint32_t previousTemporalLevel;
    uint32_t lowestTemporalLevel;
    uint32_t highestTemporalLevel;
    uint8_t history[ZET_GD_HISTORY]; // 1 coded, 0 dropped
    uint32_t writePosition;          // the newest entry
    uint32_t readPosition;
    uint32_t entries;
    int32_t counter;
    uint32_t qp[ZET_GD_LEVELS];        // medium
    uint32_t qpCeiling[ZET_GD_LEVELS]; // high
    uint32_t qpFloor[ZET_GD_LEVELS];   // low
    uint32_t resizeAverage;            // of ZET_GD_NORM
    uint32_t lastSignal;               // ZetGdResizeSignal
    ZetBool firstSignalPending;
    ZetGdSignal signal;
    ZetGdCallback callback;
    void *user;
} ZetGdState;

void ZetGdConstruct(ZetGdState *gd, uint32_t layers);
void ZetGdReset(ZetGdState *gd);
void ZetGdResetLayers(ZetGdState *gd);
void ZetGdResizeStateInit(ZetGdState *gd);
// Sets the layer's level and its four output flags.
void ZetGdSetLayerLevel(ZetGdState *gd, uint32_t layer, uint32_t level);
void ZetGdSetLowestTemporalLevel(ZetGdState *gd, uint32_t level);
// Thresholds are stored clamped (medium and high 1..50, low 1..49).
void ZetGdSetQp(ZetGdState *gd, uint32_t level, uint32_t medium, uint32_t high, uint32_t low);

// The input rate at temporal level L (rate / (L + 1), rounded, at least 1).
uint32_t ZetGdDividedFrameRate(uint32_t rate, uint32_t level);
// The divisor in force: the lower of the current and the previous level.
uint32_t ZetGdFrameRate(const ZetGdState *gd, uint32_t rate);
// Decides, records and returns whether the next input picture is dropped.
ZetBool ZetGdShouldDropPicture(ZetGdState *gd);
// Coded pictures among the newest k history entries.
uint32_t ZetGdCountCoded(const ZetGdState *gd, uint32_t k);
// Charges a dropped picture to every layer's buffer (a drop the previous level
// would not have made); method-3 layers count it instead.
void ZetGdChargeDroppedPicture(const ZetGdState *gd, ZetRCState *const *rc, uint32_t count, uint32_t frameRate);
// A skipped enhancement picture of layer `skipped` at temporal level t.
void ZetGdChargeSkippedPicture(ZetRCState *const *rc, uint32_t count, uint32_t skipped, uint32_t t);
// After rate control of a coded base-layer picture.
void ZetGdCalculateNextLevel_(ZetGdState *gd, const ZetRCState *base, uint32_t temporalLevel);
void ZetGdDegrade(ZetGdState *gd);
void ZetGdImprove(ZetGdState *gd);
// After every input picture: dropped, or the base layer's QP and range at level t.
void ZetGdResolutionChangeUpdate_(ZetGdState *gd, ZetBool dropped, uint32_t temporalLevel, uint32_t qp,
                                  uint32_t minQp, uint32_t maxQp, uint32_t frameRate, uint32_t width,
                                  uint32_t height);
