// Scalable slices: the NAL header extension of a layer picture and the
// inter-layer deblocking of the texture the layer above upsamples (the
// decoder's filter, so both sides upsample the same samples).
#include "h264/ZetH264EncSvc.h"

#include "h264/ZetH264Deblock.h"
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

void ZetH264UpsampleBaseLayer(ZetH264Picture *texture, const ZetH264MbData *records, uint32_t mbWidth,
                              const uint8_t *neighbourMap, uint32_t first, uint32_t last, uint8_t idc, int32_t alpha2,
                              int32_t beta2, ZetBool spatial) {
    ZetH264DeblockReferenceLayerIntra(texture, records, mbWidth, neighbourMap, first, last, idc, alpha2, beta2,
                                      spatial);
}
