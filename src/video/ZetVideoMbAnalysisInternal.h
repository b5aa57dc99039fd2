// Internal to the video library and its tests: the macroblock pre-processing
// kernels (slots 74 to 77) and the block sums their SSE2 versions build on.
// Word arguments min, max, offset and gain carry their value in the low byte.
#pragma once

#include "video/ZetVideoEncoderRecords.h"
#include "video/ZetVideoKernelTable.h"

#define ZET_VIDEO_MB_ANALYZE_ARGS_                                                                                     \
    const ZetVideoMbAnalysisParams *params, const uint8_t *curY, const uint8_t *curU, const uint8_t *curV,             \
        int32_t curPitchY, int32_t curPitchC, const uint8_t *prevY, const uint8_t *prevU, const uint8_t *prevV,        \
        int32_t prevPitchY, int32_t prevPitchC, uint8_t *outY, uint8_t *outU, uint8_t *outV, int32_t outPitchY,        \
        int32_t outPitchC, uint32_t *dcDiffOut, uint32_t min, uint32_t max, uint32_t offset, uint32_t gain,            \
        uint8_t *work, uint32_t *lumaSadOut
#define ZET_VIDEO_MB_SELECT_ARGS_                                                                                      \
    uint32_t threshold, const uint8_t *aY, const uint8_t *aU, const uint8_t *aV, int32_t aPitchY, int32_t aPitchC,     \
        const uint8_t *bY, const uint8_t *bU, const uint8_t *bV, int32_t bPitchY, int32_t bPitchC, uint8_t *outY,      \
        uint8_t *outU, uint8_t *outV, int32_t outPitchY, int32_t outPitchC, uint32_t planeMask

// Portable routines.
void ZetVideoLevelAdjust16x16(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch, uint32_t min,
                              uint32_t max, uint32_t offset, uint32_t gain);
uint8_t ZetVideoMbAnalyzeCopy(ZET_VIDEO_MB_ANALYZE_ARGS_);
uint8_t ZetVideoMbAnalyzeBlend(ZET_VIDEO_MB_ANALYZE_ARGS_);
void ZetVideoMbSelect(ZET_VIDEO_MB_SELECT_ARGS_);

// SSE2 versions: per-sample differences are limited to 127 and compared with
// the thresholds as signed bytes (equal for thresholds 0..126); slot 77 reads
// only the low byte of its threshold.
void ZetVideoLevelAdjust16x16Sse2(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch, uint32_t min,
                                  uint32_t max, uint32_t offset, uint32_t gain);
uint8_t ZetVideoMbAnalyzeCopySse2(ZET_VIDEO_MB_ANALYZE_ARGS_);
uint8_t ZetVideoMbAnalyzeBlendSse2(ZET_VIDEO_MB_ANALYZE_ARGS_);
void ZetVideoMbSelectSse2(ZET_VIDEO_MB_SELECT_ARGS_);

// AVX2 versions of slots 75 and 76: the SSE2 results, two luma rows per vector.
uint8_t ZetVideoMbAnalyzeCopyAvx2(ZET_VIDEO_MB_ANALYZE_ARGS_);
uint8_t ZetVideoMbAnalyzeBlendAvx2(ZET_VIDEO_MB_ANALYZE_ARGS_);

// The vector analyses' luma start: the current block level-adjusted into work
// where the gain is set (*lumaY, *lumaPitch: the block to analyse), and the
// distance of its sum from the previous block's.
uint32_t ZetVideoMbAnalysisLumaDc(const uint8_t *curY, int32_t curPitchY, const uint8_t *prevY, int32_t prevPitchY,
                                  uint32_t min, uint32_t max, uint32_t offset, uint32_t gain, uint8_t *work,
                                  const uint8_t **lumaY, int32_t *lumaPitch);
// The analyses' flags from the counts and sums.
uint8_t ZetVideoMbAnalysisFlags(const ZetVideoMbAnalysisParams *params, uint32_t changedY, uint32_t sadY,
                                uint32_t changedU, uint32_t changedV, uint32_t activityY);
// Sums of the samples of a block (exact: the largest, 65280, fits 16 bits).
uint32_t ZetVideoBlockSum8x8Sse(const uint8_t *block, int32_t pitch);
uint32_t ZetVideoBlockSum16x16Sse2(const uint8_t *block, int32_t pitch);
// Level adjustment with gain applied (also for gain 0); returns the sum of the
// adjusted samples.
uint32_t ZetVideoLevelAdjustSum16x16Sse2(const uint8_t *src, int32_t srcPitch, uint8_t *dst, int32_t dstPitch,
                                         uint32_t min, uint32_t max, uint32_t offset, uint32_t gain);

