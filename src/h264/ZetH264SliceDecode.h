// Slice decoding between the decoder's NAL driver and the pixels: preparing a
// layer for a slice (parameter-set activation, layer memory, DPB, picture,
// reference list), the CAVLC and CABAC macroblock loops, macroblock
// reconstruction, and finishing a layer picture (deblocking, borders,
// reference marking). Preparation and finishing run under the decoder lock;
// the loops run without it, each caller in its own slice context.
#pragma once

#include "h264/ZetH264Layer.h"

struct ZetH264Decoder;

// Layer records: sized from the layer's SPS (null on any failure, nothing
// kept), a copy sharing the source's DPB and range tables, and release.
ZetH264SqLyrData *ZetH264SqLyrDataAllocate(ZetH264SqLyrData *layer, ZetAllocator *allocator);
ZetH264SqLyrData *ZetH264SqLyrDataCopyGeometry(ZetH264SqLyrData *destination, const ZetH264SqLyrData *source);
void ZetH264SqLyrDataRelease(ZetH264SqLyrData *layer);
// The three inter-layer pictures of a layer that gains an upper layer; false
// when an allocation fails.
ZetBool ZetH264SqLyrDataAllocateInterLayerPictures(ZetH264SqLyrData *layer);
// Finishes the layer's picture and those of the layers below it.
void ZetH264SqLyrDataFinishPicture(ZetH264SqLyrData *layer, ZetBool fullReconstruction, ZetBool deferred,
                                   ZetBool keep);

// Parses the slice header in the context and prepares the layer; under the lock.
uint32_t ZetGetReadyToDecodeSlice(struct ZetH264Decoder *decoder, ZetH264SqLyrData *layer, uint32_t index,
                                  ZetH264SliceCtx *context, uint8_t rList);
// Decodes the slice's macroblocks; without the lock.
uint32_t ZetDecodeSlice(struct ZetH264Decoder *decoder, ZetH264SqLyrData *layer, ZetH264SliceCtx *context);
uint32_t ZetH264DecodeSliceMbsCavlc(ZetH264SqLyrData *layer, ZetH264SliceCtx *context, uint32_t singleLoop);
uint32_t ZetH264DecodeSliceMbsCabac(ZetH264SqLyrData *layer, ZetH264SliceCtx *context, uint32_t singleLoop);
// The macroblocks of a skipped slice, all inferred from the lower layer.
uint32_t ZetH264DecodeSkippedSliceMbs(ZetH264SliceCtx *context, ZetH264SqLyrData *layer, uint32_t singleLoop);
// The pool's half of a skipped slice (a ZetH264SkippedSliceJob); releases semThread once.
void ZetH264DecodeSkippedSliceJob(void *job);
// Conceals the current picture of a layer from its lower layer (43 without one).
uint32_t ZetConcealSlice(ZetH264SliceCtx *context, struct ZetH264Decoder *decoder, ZetH264SqLyrData *layer,
                         uint8_t rAtStart);
// Zeroes the context's coefficient storage of one macroblock.
void ZetH264SliceCtxClearMbState(ZetH264SliceCtx *context);

// Reconstructs a parsed macroblock into the layer's current picture: 0, 31 for
// a kind this decoder does not reconstruct, or a prediction routine's status.
uint32_t ZetH264ReconstructMb(ZetH264SliceCtx *context, ZetH264SqLyrData *layer, uint32_t mbAddr,
                              uint32_t singleLoop);
// Reconstructs a macroblock inferred from the lower layer (skipped slices,
// concealment): intra base macroblocks from the lower layer's inter-layer
// intra source, inter ones motion compensated with the inherited motion.
uint32_t ZetH264ReconstructBaseModeMb(ZetH264SqLyrData *layer, ZetH264SliceCtx *context, uint32_t mbAddr,
                                      uint32_t singleLoop);
// The intra base prediction of a macroblock into the context's prediction
// buffers: upsampled (spatial layer) or co-located samples (same size).
uint32_t ZetH264PredictIntraBase(const ZetH264SqLyrData *layer, ZetH264SliceCtx *context, uint32_t mbAddr);
// QPc of a luma QP plus a chroma offset (clipped to 0..51 first).
uint8_t ZetH264ChromaQp(int32_t qp, int32_t offset);
// The layer's current picture out of its DPB's lists and back to free; the layer counts as complete.
void ZetH264DecoderDropLayerPicture(ZetH264SqLyrData *layer);
