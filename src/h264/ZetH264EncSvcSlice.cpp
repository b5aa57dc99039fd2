// Scalable slices: the NAL header extension of a layer picture, the flags of
// coded enhancement slices, and the macroblocks of a skipped slice (all
// inferred from the reference layer, nothing written for them).
#include "h264/ZetH264EncSvc.h"

#include "h264/ZetH264EncSlice.h"
#include "h264/ZetH264Encoder.h"

ZetH264NalHeader ZetH264EncSvcNalHeader(const ZetH264EncLayerState *layer, const ZetH264EncCodedLayer *coded,
                                        const ZetH264EncLayerPicture *p) {
    ZetH264NalHeader h{};
    h.nal_ref_idc = p->nalRefIdc;
    h.nal_unit_type = p->nalUnitType;
    h.idr_flag = coded->idr ? 1 : 0;
    h.no_inter_layer_pred_flag = layer->lowerLayer == nullptr ? 1 : 0;
    h.dependency_id = layer->dependencyId;
    h.quality_id = layer->qualityId;
    h.temporal_id = (uint8_t)coded->temporalId;
    h.output_flag = 1;
    return h;
}

void ZetH264EncSvcSliceFlags(ZetH264EncSliceHeader *h) {
    if (h->sliceSkipFlag)
        return;
    h->adaptiveBaseModeFlag = 0;
    h->defaultBaseModeFlag = 0;
    h->adaptiveMotionPredictionFlag = 0;
    h->defaultMotionPredictionFlag = 0;
    h->adaptiveResidualPredictionFlag = 0;
    h->defaultResidualPredictionFlag = 0;
}

void ZetH264EncodeInferredMb(ZetH264EncLayerState *layer, ZetH264EncSliceWork *work, uint32_t mbAddr) {
    // The inter-layer prediction of the reference layer's bands left the
    // inherited kind and motion in the record; the decoder infers the rest.
    ZetH264MbData *r = &layer->mbRecords[mbAddr];
    const uint8_t qp = work->coding.sliceQp;
    r->lumaQp = qp;
    r->chromaQp = ZetH264EncChromaQp(qp, layer->pps != nullptr ? layer->pps->chroma_qp_index_offset : 0);
    r->crQp = r->chromaQp;
    r->baseModeFlag = 1;
    r->residualPredictionFlag = r->kind >= ZET_H264_MB_UNUSABLE_BASE ? 1 : 0;
    for (uint8_t &flag : r->motionPredictionFlagL0)
        flag = 1;
    r->codedBlockPattern = 0;
    r->mbQpDelta = 0;
    r->transformSize8x8Flag = 0;
}
