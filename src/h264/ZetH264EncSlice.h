// Slice coding of the encoder: the AVC slice header, the CAVLC macroblock
// loop with its byte budget (the macroblock that passes it is taken out
// again and opens the next slice), the skipped picture, and the macroblock
// driver that decides and codes each macroblock just before it is written.
#pragma once

#include "h264/ZetH264EncBandCtx.h"
#include "h264/ZetH264EncBands.h"
#include "h264/ZetH264EncMotionSearch.h"

struct ZetH264Encoder;

enum {
    ZET_H264_ENC_SLICE_RESERVE = 10, // bytes kept free after the budget
};

// What one band needs to code macroblocks: the coding context and the motion
// search workspace. Allocated per band and layer on first use.
typedef struct ZetH264EncSliceWork {
    ZetH264EncBandCtx coding;
    ZetH264MeContext motion;
    const ZetH264Picture *source;  // of the picture being coded
    ZetH264Picture *reconstruction;
    uint32_t temporalId;
    ZetBool residualPredictionOff; // the banding's test switch
    // The decoder's context, through which the shared inter-layer routines
    // (intra and residual upsampling) read the macroblock position and leave
    // their prediction.
    ZetH264SliceCtx interLayer;
} ZetH264EncSliceWork;

// The header values a slice takes from its layer picture.
typedef struct ZetH264EncSliceParams {
    const ZetH264Sps *sps;
    const ZetH264Pps *pps;
    const ZetH264RefPicHandling *marking;
    uint8_t nalRefIdc;
    uint8_t nalUnitType;
    uint16_t idrPicId;
    uint32_t temporalId;
    uint32_t temporalLayeringMode;
    // Scalable slices: the NAL header extension (null for plain H.264 slices)
    // and the DQId of the layer predicted from.
    const ZetH264NalHeader *svc;
    uint8_t refLayerDqId;
} ZetH264EncSliceParams;

// The slice coder the band jobs call (ZetH264EncSliceCoder). 0, or 11 when the
// slice's first macroblock alone does not fit the buffer.
uint32_t ZetH264EncodeSlice(ZetH264EncBandState *band, ZetH264EncLayerState *layer, struct ZetH264Encoder *encoder,
                            uint32_t *lastMbOut, uint32_t capacity, ZetBool startCode);
// Bits written, the start code included.
uint32_t ZetH264WriteSliceHeaderAvc(ZetBitstream *writer, const ZetH264EncSliceParams *params,
                                    const ZetH264EncSliceHeader *header, uint8_t sliceQpDelta, ZetBool startCode);
// The same in scalable extension (NAL unit type 20); plain H.264 when params->svc is null.
uint32_t ZetH264WriteSliceHeaderSvc(ZetBitstream *writer, const ZetH264EncSliceParams *params,
                                    const ZetH264EncSliceHeader *header, uint8_t sliceQpDelta, ZetBool startCode);
// The QP-adaptive deblocking offset (alpha and beta alike) of a slice QP.
int8_t ZetH264EncDeblockOffsetOfQp(uint32_t qp);

// The macroblock driver of a layer without a reference layer: decides skip,
// inter or intra, codes and reconstructs; returns the chosen cost.
uint32_t ZetH264EncodeMbBase(ZetH264EncLayerState *layer, ZetH264EncSliceWork *work, uint32_t mbAddr,
                             ZetBool forcedIntra);
// The driver of an enhancement layer: the record holds the motion and kind
// inherited from the layer below; base mode (intra from the upsampled base
// texture, or the inherited motion), inherited motion as predictor, and the
// upsampled base residual where it lowers the SAD. Returns the chosen cost.
uint32_t ZetH264EncodeMbEnhancement(ZetH264EncLayerState *layer, ZetH264EncSliceWork *work, uint32_t mbAddr,
                                    ZetBool forcedIntra);
// A P_Skip macroblock: the skip prediction into the reconstruction, no residual.
void ZetH264EncodeSkipMb(ZetH264EncLayerState *layer, ZetH264EncSliceWork *work, uint32_t mbAddr);
// A macroblock of a skipped scalable slice: everything inferred from the
// reference layer (the upsampled base texture, or the inherited motion with
// the upsampled base residual), reconstructed as the decoder infers it.
void ZetH264EncodeInferredMb(ZetH264EncLayerState *layer, ZetH264EncSliceWork *work, uint32_t mbAddr);

// Half-sample planes of a padded reference picture over everything a vector
// within the border reaches: the rows of part `part` of `parts` equal shares.
void ZetH264EncBuildHalfPlaneRows(ZetH264Picture *picture, uint32_t part, uint32_t parts);
// Marks every tile of the half-sample planes unbuilt: readers build them on
// first use with ZetH264EncEnsureHalfTiles. False when the picture has no tiles.
ZetBool ZetH264EncResetHalfTiles(ZetH264Picture *picture);
// Builds the tiles of the half-sample planes under the luma rectangle
// [x0, x1) x [y0, y1) (samples from the first visible one) that are not built
// yet. Threads may call it at once: a tile is built by the thread that claims
// it, and a thread that finds it being built waits for it. With `ready`, the
// rectangle of the tiles it covered (all built now): x0, y0, x1, y1.
void ZetH264EncEnsureHalfTiles(const ZetH264Picture *picture, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                               int32_t *ready = nullptr);
// Band work of every band and layer; the encoder's allocator.
ZetBool ZetH264EncSliceWorkEnsure(struct ZetH264Encoder *encoder, uint32_t layerIndex, uint32_t bands);
void ZetH264EncSliceWorkRelease(struct ZetH264Encoder *encoder);
