// PACE: fits the resolution, frame rate and operating mode of one video
// encoder to the conference server's limits and the session's target bit rate.
// It never touches the encoder; a changed recommendation is handed to the
// application's callback as a ZetPaceInfo. Decisions run over a table of up to
// three operating points (4/4, 3/4, 2/4 of the maximum input) with up to two
// frame-rate points each, through nine thresholds whose crossings a 20-second
// hysteresis confirms; the server response runs at most once per 5 s.
// Locking: every function takes the record's own lock (paceLock, recursive);
// the encoder plug-in takes its encoderLock first. The callback runs on the
// caller of ZetPaceUpdate after paceLock is released (its handler takes the
// application's and the encoder's locks), on a copy of the recommendation.
// Time is ZetTimeGetCurrentMonotonicTime.
#pragma once

#include "Os/ZetMutex.h"
#include "Os/ZetTypes.h"
#include "h264/ZetH264EncCfg.h"
#include "h264/ZetH264EncGracefulDegradation.h"

enum {
    ZET_PACE_MAX_OPERATING_POINTS = 3,
    ZET_PACE_MAX_FRAME_RATE_POINTS = 2,
    ZET_PACE_THRESHOLDS = 9,
};

// The nine thresholds, by index.
enum ZetPaceThreshold : uint32_t {
    ZET_PACE_PR_MIN_TO_ALLOW_1SL = 0,
    ZET_PACE_PR_MIN_TO_FORCE_3SL = 1,
    ZET_PACE_BW_MIN_TO_FORCE_AT_LEAST_2SL = 2,
    ZET_PACE_BW_MIN_TO_FORCE_3SL = 3,
    ZET_PACE_BW_MIN_TO_ALLOW_LOW_BITRATE_MODE = 4,
    ZET_PACE_TARGET_MAX_FOR_RESOLUTION_CHANGE = 5,
    ZET_PACE_TARGET_MAX_FOR_LOW_BITRATE_MODE = 6,
    ZET_PACE_TARGET_MIN_TO_ALLOW_2SL = 7,
    ZET_PACE_TARGET_MIN_TO_ALLOW_3SL = 8,
};

// The recommendation handed to the callback. Sizes in pixels, rates in bps.
typedef struct ZetPaceInfo {
    uint8_t resolutionChanged;
    uint8_t frameRateChanged;
    uint8_t bitrateChanged;
    uint8_t layersChanged;
    uint32_t width; // recommended
    uint32_t height;
    uint32_t frameRate;
    ZetH264OperatingMode operatingMode;
    uint32_t minBitrate;
    uint32_t maxBitrate; // always 0: no upper bound is recommended
    uint32_t currentWidth; // the encoder's
    uint32_t currentHeight;
} ZetPaceInfo;

uint8_t ZetPaceInfoGetResolutionChanged(const ZetPaceInfo *info);
uint8_t ZetPaceInfoGetFrameRateChanged(const ZetPaceInfo *info);
uint8_t ZetPaceInfoGetBitrateChanged(const ZetPaceInfo *info);
uint8_t ZetPaceInfoGetLayersChanged(const ZetPaceInfo *info);
uint32_t ZetPaceInfoGetWidth(const ZetPaceInfo *info);
uint32_t ZetPaceInfoGetHeight(const ZetPaceInfo *info);
uint32_t ZetPaceInfoGetFrameRate(const ZetPaceInfo *info);
const ZetH264OperatingMode *ZetPaceInfoGetOperatingMode(const ZetPaceInfo *info);
uint32_t ZetPaceInfoGetMinBitrate(const ZetPaceInfo *info);
uint32_t ZetPaceInfoGetCurrentWidth(const ZetPaceInfo *info);
uint32_t ZetPaceInfoGetCurrentHeight(const ZetPaceInfo *info);

typedef void (*ZetPaceInfoCallback)(void *user, ZetPaceInfo *info);

typedef struct ZetPaceResolution {
    uint32_t width;
    uint32_t height;
} ZetPaceResolution;

// One frame-rate point of an operating point.
typedef struct ZetPaceFrameRatePoint {
    uint32_t frameRate;
    uint32_t allowedLayers;       // of the last decision; 2 when not allowed
    uint32_t resolutionMaxLayers; // 1, 2 or 3 by area
    uint32_t threshold[ZET_PACE_THRESHOLDS];
    uint8_t decision[ZET_PACE_THRESHOLDS]; // 1 over, 0 under
    uint64_t aboveNs[ZET_PACE_THRESHOLDS]; // time over the threshold in the current window
} ZetPaceFrameRatePoint;

typedef struct ZetPaceOperatingPoint {
    uint32_t width; // even
    uint32_t height;
    ZetPaceFrameRatePoint rates[ZET_PACE_MAX_FRAME_RATE_POINTS];
} ZetPaceOperatingPoint;

// A limit from the server and whether it counts (0 and -1 do not).
typedef struct ZetPaceLimit {
    uint32_t value;
    ZetBool valid;
} ZetPaceLimit;

typedef struct ZetPace {
    ZetMutex lock; // paceLock

    // Server limits.
    ZetPaceResolution minResolution, maxResolution;
    ZetBool minResolutionValid, maxResolutionValid;
    ZetPaceLimit minFrameRate, maxFrameRate, minPixelRate, maxPixelRate, bwMin, bwMax;
    ZetBool limitsReceived;

    // Table.
    uint32_t operatingPointCount; // 3, or 1 with a single spatial layer
    uint32_t frameRatePointCount; // 1 or 2
    ZetPaceOperatingPoint points[ZET_PACE_MAX_OPERATING_POINTS];
    uint32_t currentOperatingPoint;
    uint32_t minOperatingPoint; // the lowest index graceful degradation still allows

    // Encoder view.
    ZetBool paramsSet;
    uint32_t encoderWidth, encoderHeight;
    uint32_t measuredFrameRate;
    uint32_t spatialLayers;
    ZetH264OperatingMode currentMode;

    // Hysteresis.
    uint32_t thresholdLevel; // 0, 1, 2
    int64_t targetBitRate;   // bps; -1 unset
    uint32_t hysteresisBwMin;
    ZetTime lastDecisionTime[ZET_PACE_THRESHOLDS]; // 0: never timed
    ZetTime previousTime[ZET_PACE_THRESHOLDS];

    // Settings.
    ZetBool enabled;
    ZetBool singleSpatialLayer;
    ZetBool lowRateHdMode;
    uint32_t minPixelRateThresholdLevel; // 0 low, 1 medium, 2 high
    uint32_t maxInputWidth, maxInputHeight, maxInputFrameRate;
    ZetBool maxInputSet;
    ZetBool frameEncoded;

    // Output.
    ZetPaceInfo info;
    ZetPaceInfoCallback infoCallback;
    void *infoUserData;
    ZetTime lastResponseTime;
} ZetPace;

// Disabled, empty table, 3 operating points, 2 frame-rate points, no target.
ZetPace *ZetPaceConstruct(ZetPace *pace);
void ZetPaceDestruct(ZetPace *pace);

// Enabling a disabled PACE resets the hysteresis with initial decisions;
// disabling keeps every state.
void ZetPaceEnable(ZetPace *pace);
void ZetPaceDisable(ZetPace *pace);
// The application's minimum-pixel-rate level (0 to 2); a new level recomputes the thresholds.
void ZetPaceSetMinPixelRateThreshold(ZetPace *pace, uint32_t level);
// One operating point when on, three when off; a built table is rebuilt.
void ZetPaceSetSingleSpatialLayer(ZetPace *pace, ZetBool on);
void ZetPaceSetLowRateHdMode(ZetPace *pace, ZetBool on);
// Flags set while no callback is installed wait for the next update after one is.
void ZetPaceSetInfoCallback(ZetPace *pace, ZetPaceInfoCallback callback);
void ZetPaceSetInfoUserData(ZetPace *pace, void *user);
// The encoder's measured frame rate, between configurations.
void ZetPaceSetMeasuredFrameRate(ZetPace *pace, uint32_t frameRate);

// The conference server's limits for the source; 0 and -1 (0xFFFFFFFF) are not valid.
void ZetPaceSetServerParams(ZetPace *pace, ZetPaceResolution minResolution, ZetPaceResolution maxResolution,
                            uint32_t minFrameRate, uint32_t maxFrameRate, uint32_t minPixelRate,
                            uint32_t maxPixelRate, uint32_t bwMin, uint32_t bwMax);
// After every encoder configuration; mode may be null. False when PACE is disabled.
ZetBool ZetPaceSetEncoderParams(ZetPace *pace, uint32_t width, uint32_t height, uint32_t frameRate,
                                uint32_t spatialLayers, const ZetH264OperatingMode *mode, ZetBool rebuilt);
// Builds the table of operating points from the maximum input.
void ZetPaceSetMaxInputParams(ZetPace *pace, uint32_t width, uint32_t height, uint32_t fps);
// After every encoded picture: marks a picture encoded, runs the server
// response when more than 5 s passed since the last, and calls the callback
// when a change flag is set. The per-layer rates (bps) are not weighed.
void ZetPaceUpdate(ZetPace *pace, const uint32_t *layerBitrates, uint32_t layerCount);
// The session's target bit rate in bps.
void ZetPaceEncoderParamsUpdateTargetBitrate(ZetPace *pace, uint32_t bps);
// Graceful degradation: downsample raises the lowest allowed operating point
// past the current one, upsample lowers it by one.
void ZetPaceSetGdParams(ZetPace *pace, const ZetGdSignal *signal);
// 1 or 2 frame-rate points (3 or more become 2); a built table is rebuilt.
void ZetPaceSetMaxNumberOfFrameRatePoints(ZetPace *pace, uint32_t n);

// --- Internal steps, public for the plug-in and the tests ---

// Clears decision times and accumulated times; withDecisions also sets every
// decision to its initial value.
void ZetPaceEncodeParamsResetHisteresis(ZetPace *pace, ZetBool withDecisions);
// Recomputes every threshold but BwMinToAllowLowBitrateMode for a new level.
void ZetPaceEncoderParamsUpdateThreshLevel(uint32_t level, ZetPace *pace);
// Moves the decisions of thresholds [first, last] of every point for a value
// that went from oldValue to newValue; replacement, when given, stands for
// every threshold value.
void ZetPaceEncoderParamsUpdateWithHisteresis(ZetPace *pace, uint32_t oldValue, uint32_t newValue, uint32_t first,
                                              uint32_t last, const uint32_t *replacement);
void ZetPaceEncoderParamsUpdateMinPixelRate(ZetPace *pace, uint32_t oldValue, uint32_t newValue);
void ZetPaceEncoderParamsUpdateBWmin(ZetPace *pace, uint32_t bwMin);

// The point chosen from the current decisions.
typedef struct ZetPaceChoice {
    uint32_t operatingPoint;
    uint32_t frameRatePoint;
    uint32_t layers;
    ZetBool found;            // false: best effort at the smallest point, lowest rate
    ZetBool lowBitrate;       // low-bit-rate mode chosen
    ZetBool resolutionDiffers; // from the encoder's size
} ZetPaceChoice;
// Sets allowedLayers of every frame-rate point and chooses one.
ZetPaceChoice ZetPaceFindAllowedSLsBasedOnEncoderParams(ZetPace *pace);
// Fills info from the choice and the limits, setting the change flags.
void ZetPaceServerResponse(ZetPace *pace);

// The threshold's name in logs; "error" for an index above 8.
const char *ZetPaceThresholdName(uint32_t index);
