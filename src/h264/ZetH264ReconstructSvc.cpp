// Reconstruction of macroblocks inferred from the lower layer (skipped slices
// and concealment): an intra base macroblock is the lower layer's inter-layer
// intra source, upsampled for a spatial layer and copied for a layer of the
// same size; an inter one is motion compensated with the motion it inherited.
#include <cstring>

#include "h264/ZetH264Decoder.h"
#include "h264/ZetH264Dsp.h"
#include "h264/ZetH264MotionComp.h"
#include "h264/ZetH264ParameterSets.h"
#include "h264/ZetH264Picture.h"
#include "h264/ZetH264SliceDecode.h"
#include "video/ZetVideoKernelTable.h"

namespace {

// The prediction buffers of the context into the picture (no residual: the
// macroblock carries no levels of its own).
void StorePrediction(const ZetH264SliceCtx *c, ZetH264Picture *picture, const ZetH264MbData *mb) {
    ZetVideoKernelTable.Copy16x16(c->predLuma, 16, picture->luma + mb->lumaOffset, picture->lumaStride);
    ZetVideoKernelTable.Copy8x8(c->predCb, 8, picture->cb + mb->chromaOffset, picture->chromaStride);
    ZetVideoKernelTable.Copy8x8(c->predCr, 8, picture->cr + mb->chromaOffset, picture->chromaStride);
}

} // namespace

uint32_t ZetH264PredictIntraBase(const ZetH264SqLyrData *layer, ZetH264SliceCtx *c, uint32_t mbAddr) {
    const ZetH264SqLyrData *lower = layer->lowerLayer;
    const ZetH264Picture *source = lower != nullptr ? lower->interLayerIntraSource : nullptr;
    if (source == nullptr)
        return ZET_H264_STATUS_MISSING_BASE_LAYER;
    if (layer->spatial && layer->intraUpsample != nullptr)
        return (uint32_t)layer->intraUpsample(source, lower->mbData, lower->mbWidth, lower->mbHeight, c,
                                              layer->constrained_intra_resampling_flag);
    const ZetH264MbData *lowerMb = &lower->mbData[mbAddr];
    ZetVideoKernelTable.Copy16x16(source->luma + lowerMb->lumaOffset, source->lumaStride, c->predLuma, 16);
    ZetVideoKernelTable.Copy8x8(source->cb + lowerMb->chromaOffset, source->chromaStride, c->predCb, 8);
    ZetVideoKernelTable.Copy8x8(source->cr + lowerMb->chromaOffset, source->chromaStride, c->predCr, 8);
    return ZET_H264_STATUS_OK;
}

uint32_t ZetH264ReconstructBaseModeMb(ZetH264SqLyrData *layer, ZetH264SliceCtx *c, uint32_t mbAddr,
                                      uint32_t singleLoop) {
    ZetH264MbData *mb = &layer->mbData[mbAddr];
    ZetH264Picture *picture = layer->currentPicture;
    const ZetH264Pps *pps = layer->pps;
    mb->lumaQp = c->qpY;
    mb->chromaQp = ZetH264ChromaQp(c->qpY, pps->chroma_qp_index_offset);
    mb->crQp = ZetH264ChromaQp(c->qpY, pps->second_chroma_qp_index_offset);
    mb->codedBlockPattern = 0;
    if (layer->upperLayer != nullptr && layer->residualPicture != nullptr) {
        ZetH264Picture *residual = layer->residualPicture;
        ZetH264DecoderRoutineTable.ClearMbCoefficients(residual->wideLuma[0] + mb->lumaOffset,
                                                       residual->wideCb + mb->chromaOffset,
                                                       residual->wideCr + mb->chromaOffset, residual->lumaStride,
                                                       residual->chromaStride);
    }
    if (mb->kind <= ZET_H264_MB_INTRA_BASE) {
        const uint32_t status = ZetH264PredictIntraBase(layer, c, mbAddr);
        if (status != ZET_H264_STATUS_OK)
            return status;
        StorePrediction(c, picture, mb);
        mb->kind = ZET_H264_MB_INTRA_BASE;
        memset(mb->refIdxL0, 0xFF, sizeof mb->refIdxL0);
        return ZET_H264_STATUS_OK;
    }
    // In single-loop decoding a layer below the target keeps only its levels.
    if (layer->upperLayer != nullptr && singleLoop)
        return ZET_H264_STATUS_OK;
    const uint8_t sliceKind = c->sliceHeader.sliceKind;
    if (sliceKind != ZET_H264_SLICE_P && sliceKind != ZET_H264_SLICE_EP)
        return ZET_H264_STATUS_UNSUPPORTED_MB_MODE;
    const ZetH264CodecStatus status = ZetH264MbMotionCompensate(layer, c, mb);
    if (status != ZET_H264_STATUS_OK)
        return status;
    const bool skip = mb->kind == ZET_H264_MB_P_SKIP;
    if (pps->weighted_pred_flag) {
        if (skip)
            ZetH264MbWeightedPrediction(&c->sliceHeader.predWeightTable, mb->refIdxL0, picture->luma + mb->lumaOffset,
                                        picture->lumaStride, picture->cb + mb->chromaOffset,
                                        picture->cr + mb->chromaOffset, picture->chromaStride);
        else
            ZetH264MbWeightedPrediction(&c->sliceHeader.predWeightTable, mb->refIdxL0, c->predLuma, 16, c->predCb,
                                        c->predCr, 8);
    }
    if (!skip)
        StorePrediction(c, picture, mb);
    return ZET_H264_STATUS_OK;
}
