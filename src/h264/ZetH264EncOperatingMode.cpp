// Operating modes, the CPU profile table and the adaptive compute level.
#include "h264/ZetH264EncOperatingMode.h"

#include <cinttypes>
#include <cstring>

#include "h264/ZetH264EncModule.h"

namespace {

// CPU profile of a mode, by complexity (rows) and rate (columns).
constexpr uint32_t kComputeMatrix[3][3] = {{1, 0, 0}, {2, 1, 1}, {2, 2, 2}};

// One temporal level's share of a profile. ApplyLevels copies all three fields into the matching
// tLevel entry.
struct LevelEntry {
    uint32_t intraSkipMode;
    uint32_t intraCodingMode;
    ZetH264EncTLyrCfg motion;
};

// One CPU profile. Its parts reach the configuration by different routes: levels through
// ApplyLevels, entropy through ApplyEntropy, and head only through
// ZetH264EncSLyrCfgsFromCpuProfile.
struct ProfileRow {
    uint32_t head;
    uint32_t bkgPersistence;
    // Indexed by spatial layer, then by quality layer.
    uint32_t entropy[ZET_H264_ENC_MAX_SPATIAL_LAYERS][ZET_H264_ENC_MAX_QUALITY_LAYERS];
    LevelEntry levels[ZET_H264_ENC_TEMPORAL_LEVELS]; // the same in every spatial layer
};

// Every row: hierarchical search, no early exit, no non-square partitions,
// modeSwitchB off, sparse level 2 x 2 and two search layers.
constexpr LevelEntry Level(uint32_t intraSkip, uint32_t intraCoding, uint32_t accuracy, uint32_t range, ZetBool a,
                           ZetBool c, ZetBool d, uint32_t bottom, ZetBool me4x4) {
    // The initialiser is positional, so its order must follow the fields of ZetH264EncTLyrCfg. One
    // range fills both search directions, and bottom fills both bottom ranges.
    return LevelEntry{intraSkip, intraCoding,
                      ZetH264EncTLyrCfg{2, accuracy, range, range, 0, 0, a, 0, c, {2, 2, bottom, bottom, 2}, d, me4x4}};
}

// Temporal levels 0 and 1 of profiles 2 and 3 take this entry, levels 2 and 3 the next one. The
// two differ only in the range, 16 against 8, and in the c switch.
constexpr LevelEntry kRow2Low = Level(0, 0, 2, 16, 0, 0, 1, 8, 1);
constexpr LevelEntry kRow2High = Level(0, 0, 2, 8, 0, 1, 1, 8, 1);

// Indexed by the profile number. Rows 2 and 3 share their levels and bkgPersistence and differ
// only in head and entropy.
constexpr ProfileRow kProfiles[ZET_H264_ENC_CPU_PROFILES] = {
    {0, 0, {{0, 0}, {0, 0}, {0, 0}},
     {Level(2, 1, 2, 16, 1, 0, 1, 4, 0), Level(2, 1, 2, 16, 1, 0, 1, 4, 0), Level(3, 1, 0, 1, 1, 1, 0, 4, 0),
      Level(3, 1, 0, 1, 1, 1, 0, 4, 0)}},
    {0, 1, {{0, 0}, {0, 0}, {0, 0}},
     {Level(0, 1, 2, 16, 1, 0, 1, 4, 0), Level(0, 1, 2, 16, 1, 0, 1, 4, 0), Level(2, 1, 2, 8, 1, 1, 1, 4, 0),
      Level(2, 1, 1, 8, 1, 1, 1, 4, 0)}},
    {0, 1, {{0, 1}, {1, 1}, {1, 1}}, {kRow2Low, kRow2Low, kRow2High, kRow2High}},
    {1, 1, {{0, 0}, {0, 0}, {0, 0}}, {kRow2Low, kRow2Low, kRow2High, kRow2High}},
};

// Compute level (rows) by temporal level (columns), spatial layer 0 only.
constexpr uint32_t kComputeIntraSkip[4][4] = {{0, 0, 0, 0}, {1, 1, 2, 2}, {2, 2, 2, 3}, {3, 3, 3, 3}};
// Row 0 of both tables is all zero, which equals the intra values of profiles 2 and 3, so a return
// to compute level 0 restores what those profiles set.
constexpr uint32_t kComputeIntraCoding[4][4] = {{0, 0, 0, 0}, {0, 0, 1, 1}, {1, 1, 1, 1}, {1, 1, 2, 2}};

constexpr const char *kLevelNames[3] = {"Low", "Med", "High"};
// Indexed by complexity, not by rate: the more complex the mode, the lower the QP ceiling.
constexpr uint32_t kLowRateMaxQp[3] = {44, 43, 42};
// This table and the next two are indexed by temporal level and belong together: each QP lies
// between its floor and ceiling, for example 34, 44 and 49 at level 3.
constexpr uint32_t kGdQpLowRate[4] = {42, 42, 43, 44};
constexpr uint32_t kGdQpCeilingLowRate[4] = {45, 45, 47, 49};
constexpr uint32_t kGdQpFloorLowRate[4] = {34, 34, 34, 34};

// Replaces the whole motion entry of each temporal level, so individual motion switches have to be
// set after this call.
void ApplyLevels(ZetH264EncSLyrCfg *slyr, const ProfileRow &row) {
    for (uint32_t t = 0; t < ZET_H264_ENC_TEMPORAL_LEVELS; ++t) {
        ZetH264EncTLevelCfg *tl = &slyr->tLevel[t];
        ZetH264EncTLevelCfgSetIntraSkipMode(tl, row.levels[t].intraSkipMode);
        ZetH264EncTLevelCfgSetIntraCodingMode(tl, row.levels[t].intraCodingMode);
        ZetH264EncTLevelCfgSetMotion(tl, &row.levels[t].motion);
    }
    ZetH264EncSLyrCfgSetBkgPersistence(slyr, row.bkgPersistence);
}

// The loop stops at the layer's own quality layer count or at the table's width, whichever is
// smaller; entries past that keep their mode.
void ApplyEntropy(ZetH264EncSLyrCfg *slyr, uint32_t layer, const ProfileRow &row) {
    for (uint32_t q = 0; q < slyr->numQLyr && q < ZET_H264_ENC_MAX_QUALITY_LAYERS; ++q)
        ZetH264EncQLyrCfgSetEntropyCodingMode(&slyr->qLyr[q], row.entropy[layer][q]);
}

} // namespace

ZetH264OperatingMode *ZetH264OperatingModeConstructDefault(ZetH264OperatingMode *mode) {
    *mode = ZetH264OperatingMode{ZET_H264_OP_MEDIUM, ZET_H264_OP_MEDIUM, ZET_H264_OP_MEDIUM};
    return mode;
}
ZetH264OperatingMode *ZetH264OperatingModeConstructCopy(ZetH264OperatingMode *dst, const ZetH264OperatingMode *src) {
    return ZetH264OperatingModeAssign(dst, src);
}
ZetH264OperatingMode *ZetH264OperatingModeAssign(ZetH264OperatingMode *dst, const ZetH264OperatingMode *src) {
    // memcpy must not be given overlapping objects, so assigning a mode to itself skips the copy.
    if (dst != src)
        std::memcpy(dst, src, sizeof(*dst));
    return dst;
}
void ZetH264OperatingModeDestruct(ZetH264OperatingMode *) {}
// The setters store the value unchecked; ZetH264EncCfgSetOperatingMode does the range check before
// it uses a mode.
void ZetH264OperatingModeSetComplexity(ZetH264OperatingMode *mode, uint32_t value) { mode->complexity = value; }
void ZetH264OperatingModeSetRate(ZetH264OperatingMode *mode, uint32_t value) { mode->rate = value; }
void ZetH264OperatingModeSetScalability(ZetH264OperatingMode *mode, uint32_t value) { mode->scalability = value; }
uint32_t ZetH264OperatingModeGetComplexity(const ZetH264OperatingMode *mode) { return mode->complexity; }
uint32_t ZetH264OperatingModeGetRate(const ZetH264OperatingMode *mode) { return mode->rate; }
uint32_t ZetH264OperatingModeGetScalability(const ZetH264OperatingMode *mode) { return mode->scalability; }

// Scalability 2 gives three layers at a medium or high rate and two at a low one. Scalability 0
// gives one layer at every rate.
uint32_t ZetH264OperatingModeGetNumSpatialLayers(const ZetH264OperatingMode *mode) {
    if (mode->rate > ZET_H264_OP_LOW)
        return mode->scalability + 1;
    return mode->scalability > 0 ? mode->scalability : 1; // a low rate drops one spatial layer
}

// Two layers only when rate and scalability are both low, the same condition that makes
// ZetH264EncCfgSetOperatingMode choose temporal layering mode 2 instead of 4.
uint32_t ZetH264OperatingModeGetNumTemporalLayers(const ZetH264OperatingMode *mode) {
    return mode->rate > ZET_H264_OP_LOW || mode->scalability > ZET_H264_OP_LOW ? 4 : 2;
}

// Complexity and rate index the matrix directly, so both must be at most 2. Medium complexity
// gives profile 2 at a low rate and 1 otherwise; no mode leads to profile 3.
uint32_t ZetH264OperatingModeGetCpuProfile(const ZetH264OperatingMode *mode) {
    return kComputeMatrix[mode->complexity][mode->rate];
}

// Rejects an out-of-range mode before writing anything, so a false return leaves cfg and the
// layers as they were. slyrCfgs must hold as many entries as
// ZetH264OperatingModeGetNumSpatialLayers returns, up to three.
ZetBool ZetH264EncCfgSetOperatingMode(ZetH264EncCfg *cfg, ZetH264EncSLyrCfg *slyrCfgs, const ZetH264OperatingMode *mode) {
    if (mode->complexity > ZET_H264_OP_HIGH || mode->rate > ZET_H264_OP_HIGH || mode->scalability > ZET_H264_OP_HIGH)
        return ZET_FALSE;
    const uint32_t complexity = mode->complexity, rate = mode->rate, scalability = mode->scalability;
    const bool lowRate = rate == ZET_H264_OP_LOW;
    const bool bothLow = lowRate && scalability == ZET_H264_OP_LOW;
    const bool highComplexityLowRate = complexity == ZET_H264_OP_HIGH && lowRate;
    const uint32_t n = ZetH264OperatingModeGetNumSpatialLayers(mode);
    ZET_LOG_INFO(gZetH264EncoderSettingsLogCategory, "Changing the operating mode to : %s complexity %s rate %s scalability",
                 kLevelNames[complexity], kLevelNames[rate], kLevelNames[scalability]);

    const uint32_t profile = ZetH264OperatingModeGetCpuProfile(mode);
    ZetH264EncCfgSetCpuProfile(cfg, profile);
    for (uint32_t i = 0; i < n; ++i) {
        ZetH264EncSLyrCfg *slyr = &slyrCfgs[i];
        // The profile row comes first because later steps override parts of it: the entropy mode
        // of quality layer 0 and the mode switches. Further quality layers keep the row's entropy
        // mode.
        ZetH264EncSLyrCfgApplyCpuProfileRow(slyr, i, profile);
        ZetH264EncSLyrCfgSetType(slyr, 1);
        ZetH264EncSLyrCfgSetTemporalLayeringMode(slyr, bothLow ? 2 : 4);
        // With medium rate and medium scalability there are two layers and only layer 1 gets the
        // 8x8 transform. At a low rate with scalability below high, the single layer gets it too.
        const bool transform8x8 =
            (i == n - 1 && scalability > ZET_H264_OP_LOW) || (lowRate && scalability != ZET_H264_OP_HIGH);
        ZetH264EncSLyrCfgSetTransform8x8Mode(slyr, transform8x8 ? 1 : 0);
        // More than one spatial layer already implies scalability above low, so for the upper
        // layers complexity alone decides. Layer 0 needs a low rate, complexity above low and
        // scalability below high.
        const bool cabac = i == 0 ? complexity > ZET_H264_OP_LOW && lowRate && scalability != ZET_H264_OP_HIGH
                                  : complexity == ZET_H264_OP_HIGH && scalability > ZET_H264_OP_LOW;
        ZetH264EncQLyrCfg *q0 = &slyr->qLyr[0];
        ZetH264EncQLyrCfgSetEntropyCodingMode(q0, cabac ? 1 : 0);
        ZetH264EncQpCfg *qp = &q0->rateControl;
        // Passes the current QP back in, so only the limits are chosen here: 20 to 42..44 at a low
        // rate, 15 to 37 otherwise.
        ZetH264EncQpCfgSetQpRange(qp, ZetH264EncQpCfgGetQp(qp), lowRate ? 20 : 15,
                                  lowRate ? kLowRateMaxQp[complexity] : 37);
        ZetH264EncRateCfg si;
        std::memset(&si, 0, sizeof si);
        ZetH264EncRateCfgConstruct(&si, lowRate ? 0 : 1, lowRate ? 0 : 100, lowRate ? 0 : 16);
        ZetH264EncQLyrCfgSetSubjectiveImprovement(q0, &si);
        for (uint32_t t = 0; t < ZET_H264_ENC_TEMPORAL_LEVELS; ++t) {
            ZetH264EncTLevelCfg *tl = &slyr->tLevel[t];
            ZetH264EncTLevelCfgSetModeSwitchA(tl, highComplexityLowRate ? 0 : 1);
            ZetH264EncTLevelCfgSetModeSwitchB(tl, highComplexityLowRate ? 1 : 0);
            // On for temporal levels 2 and 3 in every mode, and for levels 0 and 1 as well when
            // rate and scalability are both low.
            ZetH264EncTLevelCfgSetModeSwitchC(tl, t >= 2 || bothLow ? 1 : 0);
        }
    }

    ZetH264EncCfgSetTemporalFilterLevel(cfg, lowRate ? 2 : 1);
    ZetH264EncCfgSetSecondaryMode(cfg, lowRate || n == 1 ? 2 : 1);
    if (lowRate) {
        ZetH264EncCfgSetBkgRefreshQpStep(cfg, 0);
        ZetH264EncCfgSetBkgRefresh(cfg, ZET_FALSE);
        ZetH264EncCfgSetPreAnalysisLimits(cfg, 0, 255, 0, 115);
    } else {
        // Resets what a previous low-rate mode may have set, so changing modes at run time does
        // not carry those settings over.
        ZetH264EncCfgResetBkgRefreshCfg(cfg);
        ZetH264EncCfgClearPreAnalysisLimits(cfg);
    }
    ZetH264EncCfgSetTwoStageDeblocking(cfg, highComplexityLowRate ? 1 : 0);
    const uint8_t busy = lowRate ? 5 : 2;
    ZetVideoMbAnalysisParamsSetBlendThresholdsHigh(&cfg->preAnalysis, busy, busy);
    ZetH264EncCfgSetGdLowestTemporalLevel(cfg, rate == ZET_H264_OP_MEDIUM ? 3 : 2);
    if (lowRate) {
        for (uint32_t t = 0; t < ZET_H264_ENC_TEMPORAL_LEVELS; ++t) {
            ZetH264EncCfgSetGdQp(cfg, t, kGdQpLowRate[t]);
            ZetH264EncCfgSetGdQpCeiling(cfg, t, kGdQpCeilingLowRate[t]);
            ZetH264EncCfgSetGdQpFloor(cfg, t, kGdQpFloorLowRate[t]);
        }
    } else {
        // A freshly constructed configuration supplies the standard QPs, which replace any
        // low-rate values left from an earlier mode.
        ZetH264EncGdCfg defaults;
        ZetH264EncGdCfgConstructDefault(&defaults);
        for (uint32_t t = 0; t < ZET_H264_ENC_TEMPORAL_LEVELS; ++t) {
            ZetH264EncCfgSetGdQp(cfg, t, defaults.temporalLevelQp[t]);
            ZetH264EncCfgSetGdQpCeiling(cfg, t, defaults.temporalLevelQpCeiling[t]);
            ZetH264EncCfgSetGdQpFloor(cfg, t, defaults.temporalLevelQpFloor[t]);
        }
    }
    // If mode already points at cfg->operatingMode, the self test in the assignment makes this a
    // no-op.
    ZetH264OperatingModeAssign(&cfg->operatingMode, mode);
    return ZET_TRUE;
}

// Both indices go straight into kProfiles and its entropy table, so layer must be below
// ZET_H264_ENC_MAX_SPATIAL_LAYERS and profile below ZET_H264_ENC_CPU_PROFILES.
void ZetH264EncSLyrCfgApplyCpuProfileRow(ZetH264EncSLyrCfg *slyr, uint32_t layer, uint32_t profile) {
    ApplyEntropy(slyr, layer, kProfiles[profile]);
    ApplyLevels(slyr, kProfiles[profile]);
}

// Builds a full set of spatial layers from defaults plus the profile's levels. Returns 0 on
// success, or 1 with out untouched for an unknown profile. The row's entropy modes are not applied
// here, so the quality layers keep their constructed ones.
uint32_t ZetH264EncSLyrCfgsFromCpuProfile(uint32_t codingMode, uint32_t profile, ZetH264EncCpuProfileCfgs *out) {
    // A larger number would read past the table.
    if (profile >= ZET_H264_ENC_CPU_PROFILES)
        return 1;
    const ProfileRow &row = kProfiles[profile];
    out->head = row.head;
    for (uint32_t i = 0; i < ZET_H264_ENC_MAX_SPATIAL_LAYERS; ++i) {
        ZetH264EncSLyrCfg *slyr = &out->slyr[i];
        ZetH264EncSLyrCfgConstructDefault(slyr);
        // Only one quality layer is active, yet the loop below constructs all of them, so the
        // inactive entries hold defined values too.
        slyr->numQLyr = 1;
        ZetH264EncSLyrCfgSetTemporalLayeringMode(slyr, codingMode == ZET_H264_ENC_CODING_AVC ? 1 : 4);
        ZetH264EncSLyrCfgSetTransform8x8Mode(slyr, i > 0 ? 1 : 0);
        for (uint32_t q = 0; q < ZET_H264_ENC_MAX_QUALITY_LAYERS; ++q) {
            ZetH264EncQLyrCfgConstructDefault(&slyr->qLyr[q]);
            ZetH264EncQpCfgSetParam40(&slyr->qLyr[q].rateControl, i > 0 && q == 0 ? 200 : 100);
        }
        for (ZetH264EncTLevelCfg &tl : slyr->tLevel)
            ZetH264EncTLevelCfgConstructDefault(&tl);
        // Has to follow the temporal level constructors, which would otherwise overwrite the
        // profile's values with defaults.
        ApplyLevels(slyr, row);
    }
    return 0;
}

// Applies a profile to existing layers in place. ZET_H264_ENC_NO_CPU_PROFILE succeeds and changes
// nothing. When a layer has too many quality layers the result is 1, and changes already made to
// it and to the layers before it remain.
uint32_t ZetH264EncoderEncSLyrCfgsGetCpuProfile(ZetH264EncSLyrCfg *const *slyrCfgs, uint32_t profile) {
    if (profile == ZET_H264_ENC_NO_CPU_PROFILE)
        return 0;
    if (profile > ZET_H264_ENC_CPU_PROFILES)
        return 1;
    uint32_t k = 0;
    // The list ends at the first null or at the maximum count. The count is tested first, so a
    // full list needs no terminating null.
    while (k < ZET_H264_ENC_MAX_SPATIAL_LAYERS && slyrCfgs[k] != nullptr)
        ++k;
    for (uint32_t i = 0; i < k; ++i) {
        ZetH264EncSLyrCfg *slyr = slyrCfgs[i];
        ZetH264EncSLyrCfgSetTemporalLayeringMode(slyr, 4);
        // Only the top one of several layers gets the 8x8 transform; a single layer does not.
        ZetH264EncSLyrCfgSetTransform8x8Mode(slyr, k > 1 && i == k - 1 ? 1 : 0);
        if (slyr->numQLyr > ZET_H264_ENC_MAX_QUALITY_LAYERS) {
            ZET_LOG_WARNING(gZetH264EncoderStsLogCategory,
                            "sLyrCfg[%" PRIu32 "] numQLyr %u is not supported, the encoder configuration can be invalid",
                            i, (unsigned)slyr->numQLyr);
            return 1;
        }
        ZetH264EncSLyrCfgApplyCpuProfileRow(slyr, i, profile);
    }
    return 0;
}

// Moves the compute level between 0 and 3 with hysteresis, then rewrites the base layer's settings
// from it. From a counter of 4, four more late calls than timely ones raise the level, and four
// more timely than late ones lower it.
void ZetH264EncoderSetComputeMode_(ZetH264EncCfg *cfg, ZetH264EncSLyrCfg *baseLayer, uint64_t ageNs) {
    // Late means an age of at least 10 ms: 9999999 ns divides down to 0, 10000000 ns to 1.
    const bool late = ageNs / 1000000u / 10u != 0;
    const uint32_t before = cfg->computeLevel;
    if (late) {
        if (++cfg->computeCounter >= 8) {
            // Restarting in the middle, at 4, keeps the next step equally far in both directions.
            // This also happens at level 3, where the level itself stays put.
            cfg->computeCounter = 4;
            if (cfg->computeLevel < 3)
                ++cfg->computeLevel;
        }
    } else if (cfg->computeCounter == 0 || --cfg->computeCounter == 0) {
        cfg->computeCounter = 4;
        if (cfg->computeLevel > 0)
            --cfg->computeLevel;
    }
    if (cfg->computeLevel != before)
        ZET_LOG_DEBUG(gZetH264EncoderStsLogCategory, "Encoder Compute level: %" PRIu32, cfg->computeLevel);
    // The level and counter are tracked for every profile, but only profiles 2 and 3 have their
    // settings adapted.
    if (cfg->cpuProfile != 2 && cfg->cpuProfile != 3)
        return;
    const uint32_t level = cfg->computeLevel;
    // Level 0 uses the bottom search range of 8 from row 2, which row 3 shares; higher levels use
    // the 4 of row 1.
    const ProfileRow &rangeRow = kProfiles[level == 0 ? 2 : 1];
    // Runs on every call, not only when the level changes, so settings rewritten in between by a
    // profile or mode change are brought back to the current level.
    for (uint32_t t = 0; t < ZET_H264_ENC_TEMPORAL_LEVELS; ++t) {
        ZetH264EncTLevelCfg *tl = &baseLayer->tLevel[t];
        ZetH264EncTLevelCfgSetIntraSkipMode(tl, kComputeIntraSkip[level][t]);
        ZetH264EncTLevelCfgSetIntraCodingMode(tl, kComputeIntraCoding[level][t]);
        ZetH264EncTLevelCfgSetMe4x4(tl, level == 0 ? 1 : 0);
        const ZetH264EncTLyrSubCfg &hme = rangeRow.levels[t].motion.hme;
        // Only the two bottom ranges are replaced; the other hme values stay as the profile set
        // them.
        ZetH264EncTLyrSubCfgSetParam8(&tl->motion.hme, hme.hmeBottomRangeX);
        ZetH264EncTLyrSubCfgSetParam12(&tl->motion.hme, hme.hmeBottomRangeY);
    }
}
