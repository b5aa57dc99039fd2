// The parameter record of the encoder's macroblock pre-processing (slots 75
// and 76 of the kernel table read it). A plain value: no allocation; the
// kernels read only the thresholds, the first byte switches the analysis on.
#pragma once

#include "Os/ZetTypes.h"

typedef struct ZetVideoMbAnalysisParams {
    uint8_t enabled; // not read by the kernels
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
    int32_t selectThreshold; // passed to slot 77 by the pre-processing
    uint32_t maxActivityY;
    uint8_t changeThresholdLow;
    uint8_t changeThresholdHigh;
    uint8_t tail[2]; // kept for the encoder; only the first default sets them
} ZetVideoMbAnalysisParams;

ZetVideoMbAnalysisParams *ZetVideoMbAnalysisParamsConstructDefault(ZetVideoMbAnalysisParams *params);
// The thresholds only: the first byte and the two last bytes keep their values.
ZetVideoMbAnalysisParams *ZetVideoMbAnalysisParamsConstructDefault2(ZetVideoMbAnalysisParams *params);
ZetVideoMbAnalysisParams *ZetVideoMbAnalysisParamsCopy(ZetVideoMbAnalysisParams *destination,
                                                       const ZetVideoMbAnalysisParams *source);
ZetVideoMbAnalysisParams *ZetVideoMbAnalysisParamsCopyAlt(ZetVideoMbAnalysisParams *destination,
                                                          const ZetVideoMbAnalysisParams *source);
void ZetVideoMbAnalysisParamsDestruct(ZetVideoMbAnalysisParams *params);

uint8_t ZetVideoMbAnalysisParamsGetEnabled(const ZetVideoMbAnalysisParams *params);
int32_t ZetVideoMbAnalysisParamsSetEnabled(ZetVideoMbAnalysisParams *params, uint8_t enabled);
int32_t ZetVideoMbAnalysisParamsSetDcThresholds(ZetVideoMbAnalysisParams *params, uint16_t luma, uint16_t chroma);
void ZetVideoMbAnalysisParamsGetBlendThresholdsLow(const ZetVideoMbAnalysisParams *params, uint8_t *luma,
                                                   uint8_t *chroma);
int32_t ZetVideoMbAnalysisParamsSetBlendThresholdsLow(ZetVideoMbAnalysisParams *params, uint8_t luma, uint8_t chroma);
void ZetVideoMbAnalysisParamsGetBlendThresholdsHigh(const ZetVideoMbAnalysisParams *params, uint8_t *luma,
                                                    uint8_t *chroma);
int32_t ZetVideoMbAnalysisParamsSetBlendThresholdsHigh(ZetVideoMbAnalysisParams *params, uint8_t luma,
                                                       uint8_t chroma);
int32_t ZetVideoMbAnalysisParamsSetLimits(ZetVideoMbAnalysisParams *params, uint32_t maxSadY, uint8_t maxChangedY,
                                          uint8_t maxChangedU, uint8_t maxChangedV);
