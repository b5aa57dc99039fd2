// Operating modes (complexity, rate, scalability, each Low/Medium/High) and
// the four CPU profiles, turned into complete layer and tool settings, and the
// adaptive compute level that cheapens spatial layer 0 when pictures wait.
// Everything here works on configuration records; nothing takes a lock.
#pragma once

#include "h264/ZetH264EncCfg.h"

enum {
    ZET_H264_ENC_CPU_PROFILES = 4,
    ZET_H264_ENC_NO_CPU_PROFILE = 4, // accepted wherever a profile is, meaning none
    ZET_H264_ENC_CODING_AVC = 2,     // the coding mode of plain AVC; any other is SVC
};

// What ZetH264EncSLyrCfgsFromCpuProfile fills.
typedef struct ZetH264EncCpuProfileCfgs {
    uint32_t head;
    ZetH264EncSLyrCfg slyr[ZET_H264_ENC_MAX_SPATIAL_LAYERS];
} ZetH264EncCpuProfileCfgs;

ZetH264OperatingMode *ZetH264OperatingModeConstructDefault(ZetH264OperatingMode *mode);
ZetH264OperatingMode *ZetH264OperatingModeConstructCopy(ZetH264OperatingMode *dst, const ZetH264OperatingMode *src);
ZetH264OperatingMode *ZetH264OperatingModeAssign(ZetH264OperatingMode *dst, const ZetH264OperatingMode *src);
void ZetH264OperatingModeDestruct(ZetH264OperatingMode *mode);
void ZetH264OperatingModeSetComplexity(ZetH264OperatingMode *mode, uint32_t value);
void ZetH264OperatingModeSetRate(ZetH264OperatingMode *mode, uint32_t value);
void ZetH264OperatingModeSetScalability(ZetH264OperatingMode *mode, uint32_t value);
uint32_t ZetH264OperatingModeGetComplexity(const ZetH264OperatingMode *mode);
uint32_t ZetH264OperatingModeGetRate(const ZetH264OperatingMode *mode);
uint32_t ZetH264OperatingModeGetScalability(const ZetH264OperatingMode *mode);
uint32_t ZetH264OperatingModeGetNumSpatialLayers(const ZetH264OperatingMode *mode);
uint32_t ZetH264OperatingModeGetNumTemporalLayers(const ZetH264OperatingMode *mode);

// The CPU profile a mode selects (the compute matrix); components must be 0..2.
uint32_t ZetH264OperatingModeGetCpuProfile(const ZetH264OperatingMode *mode);

// Rewrites cfg and the first n spatial-layer records (n from the mode; the
// caller supplies them). False, nothing changed, for a component above 2.
ZetBool ZetH264EncCfgSetOperatingMode(ZetH264EncCfg *cfg, ZetH264EncSLyrCfg *slyrCfgs, const ZetH264OperatingMode *mode);

// 0 after filling out from row `profile`; 1 with out untouched for a profile above 3.
uint32_t ZetH264EncSLyrCfgsFromCpuProfile(uint32_t codingMode, uint32_t profile, ZetH264EncCpuProfileCfgs *out);
// Applies row `profile` to up to three records (the array ends at the first
// null): 0; profile 4 changes nothing; 1 for a record with more than two
// quality layers (earlier records stay changed) or a profile above 4.
uint32_t ZetH264EncoderEncSLyrCfgsGetCpuProfile(ZetH264EncSLyrCfg *const *slyrCfgs, uint32_t profile);
// Overwrites from row `profile` what a profile sets in one record: the entropy
// modes below numQLyr, the four temporal-level entries and bkgPersistence.
void ZetH264EncSLyrCfgApplyCpuProfileRow(ZetH264EncSLyrCfg *slyr, uint32_t layer, uint32_t profile);

// One step of the adaptive compute level for a picture that waited ageNs
// (called per picture while computeModeEnabled is 1 and the age is known);
// with cpuProfile 2 or 3 the level's settings go into baseLayer.
void ZetH264EncoderSetComputeMode_(ZetH264EncCfg *cfg, ZetH264EncSLyrCfg *baseLayer, uint64_t ageNs);
