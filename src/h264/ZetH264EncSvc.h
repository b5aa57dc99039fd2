// Scalable slices of the encoder: the NAL header extension of a layer picture
// and the slice flags its macroblocks are coded with. Enhancement macroblocks
// use no inter-layer tool (no base mode, motion or residual prediction), so a
// coded enhancement slice reconstructs exactly as its layer alone would.
#pragma once

#include "h264/ZetH264Bitstream.h"
#include "h264/ZetH264EncBands.h"
#include "h264/ZetH264EncLayerState.h"

struct ZetH264EncCodedLayer;

// nal_unit_header_svc_extension of the layer's current picture: priority 0,
// no reference base pictures, output, not discardable.
ZetH264NalHeader ZetH264EncSvcNalHeader(const ZetH264EncLayerState *layer, const struct ZetH264EncCodedLayer *coded,
                                        const ZetH264EncLayerPicture *picture);
// A coded (not skipped) enhancement slice signals no inter-layer prediction
// of modes, motion or residual.
void ZetH264EncSvcSliceFlags(ZetH264EncSliceHeader *header);
