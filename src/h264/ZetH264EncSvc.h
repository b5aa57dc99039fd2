// Scalable layers of the encoder: the NAL header extension of a layer
// picture, and the planes a layer keeps for the spatial layer above it (its
// intra texture before deblocking, its reconstructed residual), from which
// that layer's base mode and residual prediction take their samples.
#pragma once

#include "h264/ZetH264Bitstream.h"
#include "h264/ZetH264EncBands.h"
#include "h264/ZetH264EncLayerState.h"

struct ZetH264EncCodedLayer;

// nal_unit_header_svc_extension of the layer's current picture: priority 0,
// no reference base pictures, output, not discardable.
ZetH264NalHeader ZetH264EncSvcNalHeader(const ZetH264EncLayerState *layer, const struct ZetH264EncCodedLayer *coded,
                                        const ZetH264EncLayerPicture *picture);

// Inter-layer deblocking of the texture a layer above upsamples (its slices
// carry this idc and zero offsets), and no constrained intra resampling.
enum : uint8_t {
    ZET_H264_ENC_INTER_LAYER_IDC = 0,
    ZET_H264_ENC_CONSTRAINED_INTRA_RESAMPLING = 0,
};

// The intra texture planes (8-bit, padded) and residual planes (16-bit) of a
// layer that a layer above predicts from; null for a top layer.
inline ZetH264Picture *ZetH264EncIntraTexture(const ZetH264EncLayerState *layer) {
    return layer->upperLayer != nullptr ? layer->pictures[0] : nullptr;
}
inline ZetH264Picture *ZetH264EncResidualPlanes(const ZetH264EncLayerState *layer) {
    return layer->upperLayer != nullptr && layer->upperLayer->spatialBase ? layer->pictures[1] : nullptr;
}
// The texture of macroblocks first..last filtered as the layer above asks
// (idc 1: untouched), ready for its upsampling.
void ZetH264UpsampleBaseLayer(ZetH264Picture *texture, const ZetH264MbData *records, uint32_t mbWidth,
                              const uint8_t *neighbourMap, uint32_t first, uint32_t last, uint8_t idc,
                              int32_t alpha2, int32_t beta2, ZetBool spatial);
