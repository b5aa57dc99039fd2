// The sequence and picture parameter sets of one coded layer, as the encoder
// builds them when it sets up its layers: profile by layer, entropy coding and
// transform mode, level and cropping from the size, the aspect ratio in the VUI,
// and one or two picture parameter sets by the configuration's secondary mode.
#pragma once

#include "h264/ZetH264Bitstream.h"
#include "h264/ZetH264EncCfg.h"
#include "h264/ZetH264ParameterSets.h"

enum { ZET_H264_ENC_MAX_LAYER_MBS = 40000 };

typedef struct ZetH264EncLayerParameterSets {
    ZetH264Sps sps;
    ZetH264Pps pps[2];
    uint32_t ppsCount;
} ZetH264EncLayerParameterSets;

// The shape of coded layer n (spatial layer slyr, quality layer q) among count.
typedef struct ZetH264EncCodedLayerShape {
    uint32_t index;            // n; also the SPS id
    uint32_t count;            // coded layers in all
    uint32_t qualityLayer;     // q
    uint32_t transform8x8Mode; // the top spatial layer's for its coded layers, else 0
    uint32_t mbWidth;
    uint32_t mbHeight;
    uint32_t frameRate;
} ZetH264EncCodedLayerShape;

// 0, or 13 for more than 40000 macroblocks or a picture no level holds (a side
// above sqrt(8 MaxFS) of the largest level, or its rate).
ZetH264CodecStatus ZetH264EncLayerParameterSetsInit(ZetH264EncLayerParameterSets *sets, const ZetH264EncCfg *cfg,
                                                    const ZetH264EncSLyrCfg *slyr,
                                                    const ZetH264EncCodedLayerShape *shape);
