// The coding state of one spatial/quality layer of the encoder (pictures,
// buffer, per-macroblock records and maps, vector limits) and the small
// helpers around it. Construct fills only what a caller set beforehand
// (size, links, settings); a failed construction leaves nothing allocated.
#pragma once

#include "Os/ZetAllocator.h"
#include "h264/ZetH264Dpb.h"
#include "h264/ZetH264Layer.h"
#include "h264/ZetH264MbData.h"
#include "h264/ZetH264ParameterSets.h"
#include "h264/ZetH264Picture.h"
#include "video/ZetVideoEncoderRecords.h"

// The pre-analysis result of one macroblock: the kernel's flags byte (bit 0
// luma static, 1 Cb, 2 Cr, 4 flat) and its SAD against the previous picture.
typedef struct ZetH264EncMbAnalysis {
    uint8_t flags;
    uint32_t sad;
    // The inter decision's part: `sad` serves as the zero-vector cost (in
    // enhancement layers, after the inter-layer pre-analysis, the inherited
    // vectors' cost). The HME pre-pass's best cost and vector; the inherited
    // vectors' costs by the first 4x4 block of each partition; the
    // neighbour-motion flags; per 8x8 block, may it use the second reference
    // with the zero vector; the macroblock keeps its base's mode and vectors.
    uint32_t prepassCost;
    ZetH264MotionVector prepassVector;
    uint8_t prepassHasVector;
    uint32_t inheritedCosts[16];
    uint32_t neighbourMotionFlags;
    uint8_t background[4];
    uint8_t unchangedFromBase;
    // Picture analysis: pictures left before a non-background macroblock may
    // be refreshed (top layer), background pictures in a row, and the coarse
    // pre-search's partition hint (0 static, 3 four 8x8 vectors).
    int16_t refreshCounter;
    int32_t staticCount;
    uint8_t partitionHint;
} ZetH264EncMbAnalysis;

enum ZetH264EncPictureState : uint32_t {
    ZET_H264_ENC_PICTURE_ABSENT = 0,
    ZET_H264_ENC_PICTURE_PRESENT = 2,
};

typedef struct ZetH264EncLayerState {
    // Set by the caller before construction.
    uint32_t width; // samples, multiples of 16
    uint32_t height;
    struct ZetH264EncLayerState *lowerLayer; // the base this layer predicts from
    struct ZetH264EncLayerState *upperLayer; // the layer that predicts from this one
    ZetBool spatialBase;                     // the base is a dyadic spatial base
    uint8_t dependencyId;
    uint8_t qualityId;
    uint32_t temporalLayeringMode;
    const ZetH264Sps *sps; // the layer's (subset) sequence parameter set
    uint32_t meMethod;
    uint32_t hmeLayers;
    uint32_t refreshStep; // coprime refresh step (ZetH264EncCoprimeStep)
    // Built by construction.
    ZetAllocator *allocator;
    uint32_t mbWidth;
    uint32_t mbHeight;
    uint32_t mbCount;
    // Without a layer above: the two pictures of the layer. With one: the
    // inter-layer texture (padded) and residual (16-bit), and the layer's own
    // picture when it has a base too.
    ZetH264Picture *pictures[3];
    uint32_t pictureCount;
    ZetH264Picture *extraPicture;
    uint32_t extraPictureState; // ZetH264EncPictureState
    ZetH264Dpb *dpb;
    ZetBool subsampledPictures;
    ZetH264MbData *mbRecords;
    ZetH264EncMbAnalysis *analysis;
    uint8_t *neighbourMap;
    uint8_t *codingMaps[2];
    uint8_t *motionEdgeMap;
    const struct ZetRCState *rateControl; // per picture: the macroblock QP's settings; null: the slice QP
    uint8_t *refreshMap; // layers without a base only
    uint32_t refreshIndex;
    uint32_t refreshCount;
    ZetH264MvRange *mvRangeHorizontal; // quarter samples, per column
    ZetH264MvRange *mvRangeVertical;   // per row
    ZetH264MvRange *searchRangeHorizontal; // whole samples, full search
    ZetH264MvRange *searchRangeVertical;
    // Per picture.
    uint32_t frameCounter;  // reference pictures since the last IDR picture
    uint32_t pictureType;   // position in the temporal pattern
    uint8_t tcoeffLevelPrediction; // from the sequence parameter set, per slice header reset
    // Macroblock coding settings of the current picture.
    const ZetH264Pps *pps;    // the picture parameter set its slices name
    uint32_t intraCodingMode; // 0 full intra search, 1 gradient pre-selection, 2 and up no Intra 4x4
    ZetBool modeSwitchC;      // drop inter coefficients not worth their bits
    ZetBool reconstruct;      // something will predict from the picture
    ZetH264EncTLyrCfg motion; // the motion settings of the picture's temporal level
    uint32_t rcMethod;        // ZetH264EncRateControl of the layer (2 and 3 take costs from the pre-passes)
    uint32_t intraSkipMode;    // 0 intra always costed .. 4 only without an inter cost
    uint32_t transform8x8Mode; // inter transform size: 0 4x4, 1 8x8, 2 8x8 unless levels reach far, 3 by cost
    ZetBool deblockOffsetByQp; // slice deblocking offsets from the slice QP
} ZetH264EncLayerState;

// The header values of the current slice, reset before each layer picture.
typedef struct ZetH264EncSliceHeader {
    uint16_t firstMbInSlice;
    uint16_t frameNum;
    uint8_t sliceType;
    uint8_t numRefIdxActiveOverrideFlag;
    uint8_t numRefIdxL0ActiveMinus1;
    uint8_t cabacInitIdc;
    uint8_t sliceSkipFlag;
    uint16_t numMbsInSliceMinus1;
    uint8_t adaptiveBaseModeFlag;
    uint8_t defaultBaseModeFlag;
    uint8_t adaptiveMotionPredictionFlag;
    uint8_t defaultMotionPredictionFlag;
    uint8_t adaptiveResidualPredictionFlag;
    uint8_t defaultResidualPredictionFlag;
    uint8_t scanIdxStart;
    uint8_t scanIdxEnd;
    uint8_t disableDeblockingFilterIdc;
    int8_t sliceAlphaC0OffsetDiv2;
    int8_t sliceBetaOffsetDiv2;
} ZetH264EncSliceHeader;

// Null (everything built so far released) when an allocation or a picture or
// buffer construction fails.
ZetH264EncLayerState *ZetH264EncLayerStateConstruct(ZetH264EncLayerState *state, uint32_t maxReferences,
                                                    ZetAllocator *allocator);
void ZetH264EncLayerStateDestruct(ZetH264EncLayerState *state);
// The optional extra picture of the layer's size; false when it cannot be built.
ZetBool ZetH264EncLayerStateAllocPicture(ZetH264EncLayerState *state);
void ZetH264EncLayerStateFreePicture(ZetH264EncLayerState *state);

// An 8-bit picture (padded, no half-sample planes) or a 16-bit one (wide),
// record and planes from the allocator; null on failure.
ZetH264Picture *ZetH264EncPictureNew(ZetAllocator *allocator, uint32_t width, uint32_t height, ZetBool wide);
// Null is ignored; the pointer is cleared.
void ZetH264EncPictureDelete(ZetAllocator *allocator, ZetH264Picture *&picture);

// Temporal class 0..3 of the current picture from its type and the layering mode.
uint32_t ZetH264EncLayerTemporalClass(const ZetH264EncLayerState *state);
// The first step from n up that is coprime with the macroblock count (617 once
// a candidate failed and the next reaches 617); 0 for n 0.
uint32_t ZetH264EncCoprimeStep(uint32_t mbCount, uint32_t n);
void ZetH264EncSliceHeaderDefaults(ZetH264EncLayerState *layer, ZetH264EncSliceHeader *header);
