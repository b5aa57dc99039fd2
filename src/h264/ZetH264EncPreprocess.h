// Input preprocessing before the layers are coded: the caller's picture made
// whole macroblocks (in the encoder's own copy, never in the caller's image),
// the two work-picture slots, the lower layers' 2:1 downscaled sources, the
// 28-sample border extension of reference pictures and the base layer's coarse
// motion pre-search, run as one job per band with barriers between the phases.
#pragma once

#include "Os/ZetSemaphore.h"
#include "Os/ZetTypes.h"
#include "h264/ZetH264Dpb.h"
#include "h264/ZetH264EncAnalysis.h"
#include "h264/ZetH264EncCfg.h"
#include "h264/ZetH264EncCoarseMotion.h"
#include "h264/ZetH264Picture.h"
#include "video/ZetYuv420Image.h"

struct ZetH264Encoder;

enum {
    ZET_H264_ENC_EXTEND_BORDER = 28, // luma samples; chroma half of it
    ZET_H264_ENC_HME_LEVELS = 4, // pyramid levels at most
    // Seven phases, three for the coarse motion pre-search, one per layer step
    // of carrying background down, and one per pyramid level after the first.
    ZET_H264_ENC_PRE_BARRIERS = 10 + ZET_H264_ENC_MAX_CODED_LAYERS + ZET_H264_ENC_HME_LEVELS,
};

typedef struct ZetH264EncPreJob {
    struct ZetH264Encoder *encoder;
    uint32_t band;
} ZetH264EncPreJob;

typedef struct ZetH264EncPreprocessing {
    ZetH264Picture header;   // wraps the caller's image when it needs no copy
    ZetH264Picture *aligned; // whole-macroblock copy of an input that is not
    ZetH264Picture *input;   // what the jobs read: &header or aligned
    ZetH264Picture *sources[ZET_H264_ENC_MAX_CODED_LAYERS]; // downscaled or filtered sources
    ZetBool slotValid[2];
    uint32_t previousSlot;
    uint32_t currentSlot;
    uint32_t filterStrength;      // 0 off, 1, 2
    uint32_t temporalFilterLevel; // handed over by the encode call
    // Coded layer 0's macroblock records are reset by the jobs, each band its
    // own, with the strides of the source the picture was set up with.
    ZetBool recordsDue;
    int32_t recordLumaStride;
    int32_t recordChromaStride;
    uint32_t barrierCounts[ZET_H264_ENC_PRE_BARRIERS];
    ZetSemaphore barriers[ZET_H264_ENC_PRE_BARRIERS];
    uint32_t barriersBuilt;
    ZetH264EncPreJob jobs[ZET_H264_ENC_MAX_THREADS];
    // Reference pictures whose borders are extended, and those this picture extends.
    const ZetH264Picture *extended[ZET_H264_ENC_MAX_CODED_LAYERS][ZET_H264_DPB_MAX_PICTURES];
    uint32_t extendedCount[ZET_H264_ENC_MAX_CODED_LAYERS];
    ZetH264Picture *toExtend[ZET_H264_ENC_MAX_CODED_LAYERS][ZET_H264_DPB_MAX_PICTURES];
    uint32_t toExtendCount[ZET_H264_ENC_MAX_CODED_LAYERS];
    // Picture analysis of the top layer: one record per macroblock, whether
    // this picture ran it, and the static flags as the classification left
    // them (the clean-up reads these, never flags a band is changing).
    ZetH264EncPreAnalysis *preAnalysis;
    uint8_t *classified;
    uint32_t preAnalysisCount;
    ZetBool analysed;
    // Coarse motion pre-search of coded layer 0 (hierarchical search only).
    // A picture coded into a buffer picture leaves its pyramid in that
    // picture's half-size chain, where it serves as a reference pyramid
    // later; `pyramidFilled` lists the buffer pictures whose chain holds one.
    ZetH264CoarsePicture *pyramid; // for pictures without a chain
    ZetH264CoarseMotionLevel coarse;
    ZetBool coarseBuilt;
    // What the motion fields were last fitted to (width, height, sparse x and
    // y, ranges x and y, levels); all 0 until a picture fits them.
    uint32_t coarseFit[7];
    uint32_t pyramidCapacity;
    const ZetH264Picture *pyramidFilled[ZET_H264_DPB_MAX_PICTURES];
    uint32_t pyramidFilledCount;
    // This picture's plan: levels built (0: none), whether static blocks are
    // marked, the searched level (null: no search), the HME pre-pass's reference.
    uint32_t pyramidLevels;
    ZetH264Picture *levels[ZET_H264_ENC_HME_LEVELS];
    ZetBool marksStatic;
    ZetH264CoarseMotionLevel *searchLevel;
    ZetH264CoarsePlanes coarsePlanes;
    const ZetH264Picture *prepassReference;
} ZetH264EncPreprocessing;

// Pictures and barriers for the encoder's layers and bands (called with the
// encoder lock held after the layers are built); 3 when an allocation fails.
uint32_t ZetH264EncPreprocessingBuild(struct ZetH264Encoder *encoder);
void ZetH264EncPreprocessingFree(struct ZetH264Encoder *encoder);

// Called with the encoder lock held; always 0.
uint32_t ZetImagePreprocess_(struct ZetH264Encoder *encoder, const ZetYuv420Image *image);

// Coded layer 0's records are to be reset for the next picture with these
// source strides: by the preprocessing jobs, or at once by the second call
// when the picture is not coded.
void ZetH264EncDeferRecordReset(struct ZetH264Encoder *encoder, int32_t lumaStride, int32_t chromaStride);
void ZetH264EncResetDueRecords(struct ZetH264Encoder *encoder);

// Internal, exposed for tests.
// Extends a W x H picture inside its Wm x Hm planes: repeated edge samples
// when fewer than 8 are missing, else 128.
void ZetH264EncExtendEdges(ZetH264Picture *picture, uint32_t width, uint32_t height);
// The picture's borders count as extended (padded) or are to be redone (coded anew).
void ZetH264EncSetExtended(struct ZetH264Encoder *encoder, uint32_t layer, const ZetH264Picture *picture,
                           ZetBool extended);
// The picture coded layer `layer` codes from.
ZetH264Picture *ZetH264EncSourcePicture(struct ZetH264Encoder *encoder, uint32_t layer);
