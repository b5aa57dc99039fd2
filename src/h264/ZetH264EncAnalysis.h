// Picture analysis of the encoder: background classification of the top
// layer, the adaptive background threshold, the background filter strength,
// and the carrying of background flags down the layers. Every routine writes
// only the macroblocks first..last it is given, so bands never share a write.
#pragma once

#include "Os/ZetTypes.h"
#include "h264/ZetH264EncLayerState.h"

// Bits of the analysis flags and of the layers' static flags.
enum ZetH264EncStaticFlag : uint8_t {
    ZET_H264_ENC_STATIC_LUMA = 1, // after the classification: background
    ZET_H264_ENC_STATIC_CB = 2,
    ZET_H264_ENC_STATIC_CR = 4,
    ZET_H264_ENC_STATIC_ALL = 7,
    ZET_H264_ENC_STATIC_LEVEL0 = 8, // set on temporal-level-0 pictures
    ZET_H264_ENC_STATIC_FLAT = 16,
};

enum {
    ZET_H264_ENC_HISTOGRAM_BINS = 120,
    ZET_H264_ENC_REFRESH_START = 600,
    ZET_H264_ENC_REFRESH_FLOOR = -240,
    ZET_H264_ENC_THRESHOLD_START = 128,
};

// One macroblock of the top layer against the previous picture.
typedef struct ZetH264EncPreAnalysis {
    uint8_t flags;      // ZetH264EncStaticFlag, written by the kernel then the classification
    uint8_t background; // 1 background
    uint16_t quietCount;
    uint32_t sad;
    uint32_t sinceBackground; // pictures since the macroblock was last background
} ZetH264EncPreAnalysis;
static_assert(sizeof(ZetH264EncPreAnalysis) == 12);

typedef struct ZetH264EncClassifyParams {
    uint32_t mbWidth;
    uint32_t mbHeight;
    uint32_t threshold;     // bkgDetectionLumaBlkThresh
    uint32_t phase;         // temporal phase 0..3 of the picture
    ZetBool persistence;    // bkgPersistence: six quiet pictures before background
    uint32_t codedPictures; // of the top layer so far
} ZetH264EncClassifyParams;

// Background classification of macroblocks first..last; reads the SADs of
// their neighbours, writes the pre-analysis records and the layer's refresh
// counters and static flags.
void ZetH264EncClassifyBackground(const ZetH264EncClassifyParams *params, ZetH264EncPreAnalysis *pre,
                                  ZetH264EncMbAnalysis *layer, uint32_t first, uint32_t last);
// Neighbours (8-neighbourhood) with a set bit 0 of their flags, with 2 granted
// on the top or bottom row and 2 on the first or last column.
uint32_t ZetH264EncBackgroundNeighbours(const ZetH264EncPreAnalysis *pre, uint32_t mbWidth, uint32_t mbHeight,
                                        uint32_t mb);
// Temporal filter strength of a background macroblock for filter strength
// 1 or 2 by its refresh counter: 2..4 or 4..7.
uint32_t ZetH264EncBackgroundFilterStrength(int32_t refreshCounter, uint32_t filterStrength);
// Macroblock (x, y) of `from` into `to` through the library's 5 x 5 smoothing
// with `strength` (luma and chroma); the rows and columns at the picture's
// edges are copied. Reads two samples around the macroblock in `from`.
void ZetH264EncFilterMacroblock(const ZetH264Picture *from, ZetH264Picture *to, uint32_t mbWidth,
                                uint32_t mbHeight, uint32_t x, uint32_t y, uint32_t strength);

// Adds the SADs to the histogram and returns the new threshold: the first bin
// right of the peak below percent of it, as 4 x bin + 32, at most 320. The
// bins are divided by 4 once the peak exceeds twice the macroblock count.
uint32_t ZetH264EncAdaptThreshold(uint32_t histogram[ZET_H264_ENC_HISTOGRAM_BINS], const ZetH264EncPreAnalysis *pre,
                                  uint32_t mbCount, uint32_t percent);

// Isolated background macroblocks lose it, holes in background gain it,
// judged on `snapshot` (the flags as the classification left them).
void ZetH264EncCleanBackground(const uint8_t *snapshot, ZetH264EncMbAnalysis *layer, uint32_t mbWidth,
                               uint32_t mbHeight, uint32_t first, uint32_t last);
// Background of a dyadic upper layer carried to lower macroblocks first..last
// (each writes its four co-located upper ones); phase0 updates the counts.
void ZetH264EncCarryDyadic(ZetH264EncMbAnalysis *upper, uint32_t upperWidth, uint32_t upperHeight,
                           ZetH264EncMbAnalysis *lower, uint32_t lowerWidth, uint32_t first, uint32_t last,
                           ZetBool phase0);
// The same between layers of equal size.
void ZetH264EncCarryEqual(ZetH264EncMbAnalysis *upper, ZetH264EncMbAnalysis *lower, uint32_t first, uint32_t last,
                          ZetBool phase0);
// Static counts of a single layer on a phase-0 picture.
void ZetH264EncCountStatic(ZetH264EncMbAnalysis *layer, uint32_t first, uint32_t last);

// The preprocessing job's analysis phases for band k, each after a barrier:
// pre-analysis against the previous picture, classification, the background
// decisions and smoothing, the temporal filter into the top layer's source;
// then, when carrying, the clean-up of the top layer, one carry per layer
// pair from the top down, and the zero-vector SADs of coded layer 0.
struct ZetH264Encoder;
void ZetH264EncAnalyseBand(struct ZetH264Encoder *encoder, uint32_t k);
void ZetH264EncClassifyBand(struct ZetH264Encoder *encoder, uint32_t k);
void ZetH264EncBackgroundBand(struct ZetH264Encoder *encoder, uint32_t k);
void ZetH264EncFilterBand(struct ZetH264Encoder *encoder, uint32_t k);
ZetBool ZetH264EncCarrying(const struct ZetH264Encoder *encoder);
// Whether the classification, the background phase and the temporal filter
// do anything for this picture (the same answer for every band): a phase
// that does nothing needs no barrier after it.
ZetBool ZetH264EncClassifies(const struct ZetH264Encoder *encoder);
ZetBool ZetH264EncSmooths(const struct ZetH264Encoder *encoder);
ZetBool ZetH264EncFilters(const struct ZetH264Encoder *encoder);
// Whether the background phase replaces samples (else it changes only its
// band's own flags, which no other band reads before the next barrier).
ZetBool ZetH264EncSelectsSamples(const struct ZetH264Encoder *encoder);
void ZetH264EncCleanBand(struct ZetH264Encoder *encoder, uint32_t k);
// Layer n onto layer n - 1.
void ZetH264EncCarryPair(struct ZetH264Encoder *encoder, uint32_t k, uint32_t n);
void ZetH264EncZeroVectorBand(struct ZetH264Encoder *encoder, uint32_t k);
// After the jobs: the threshold on every fourth picture, and its log line.
void ZetH264EncAnalysisFinish(struct ZetH264Encoder *encoder);
