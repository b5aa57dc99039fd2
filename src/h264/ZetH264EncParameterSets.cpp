// Parameter sets of a coded layer.
#include "h264/ZetH264EncParameterSets.h"

#include <cstring>

#include "h264/ZetH264Dpb.h"
#include "h264/ZetH264EncHeaders.h"

namespace {

// These numbers go into the stream as profile_idc, so the H.264 standard fixes them.
enum : uint8_t {
    kProfileBaseline = 66,
    kProfileMain = 77,
    kProfileHigh = 100,
    kProfileScalable = 83,
};

// Compared with cfg->secondaryMode; a value that is neither gives one picture parameter set
// without constrained intra prediction.
enum : uint32_t {
    kOnePpsConstrained = 0,
    kTwoPps = 1, // temporal level 0 without constrained intra prediction, the others with it
};

} // namespace

ZetH264CodecStatus ZetH264EncLayerParameterSetsInit(ZetH264EncLayerParameterSets *sets, const ZetH264EncCfg *cfg,
                                                    const ZetH264EncSLyrCfg *slyr,
                                                    const ZetH264EncCodedLayerShape *shape) {
    // Refusing here leaves sets as it was, while the later return of 13 comes after the memset and
    // leaves it cleared or partly filled.
    if (shape->mbWidth * shape->mbHeight > ZET_H264_ENC_MAX_LAYER_MBS)
        return 13;
    const ZetH264EncQLyrCfg *qlyr = &slyr->qLyr[shape->qualityLayer];
    const uint8_t cabac = qlyr->entropyCodingMode != 0 ? 1 : 0;
    uint8_t profile = kProfileScalable;
    // Only coded layer 0 gets a plain AVC profile, chosen by its tools: the 8x8 transform needs
    // High, CABAC without it Main.
    if (shape->index == 0)
        profile = slyr->transform8x8Mode != 0 ? kProfileHigh : cabac ? kProfileMain : kProfileBaseline;
    // One reference per temporal level, so three levels ask for 3, or for 5 with
    // markAllAsReference.
    uint32_t references = ZetH264GetNumTemporalLevels(slyr->temporalLayeringMode);
    if (cfg->markAllAsReference)
        references += 2;
    std::memset(sets, 0, sizeof(*sets));
    ZetH264Sps *sps = &sets->sps;
    // No level holds a picture with a side too long for its size.
    if (!ZetH264SpsInitForEncoder(sps, profile, (uint8_t)shape->index, cabac, (uint16_t)slyr->layerWidth,
                                  (uint16_t)slyr->layerHeight, (uint16_t)shape->mbWidth, (uint16_t)shape->mbHeight,
                                  (uint8_t)references, shape->frameRate))
        return 13;
    // A single temporal level never skips frame numbers.
    if (ZetH264GetNumTemporalLevels(slyr->temporalLayeringMode) == 1)
        sps->gaps_in_frame_num_value_allowed_flag = 0;
    // A ratio of 1:1 writes nothing, but the test is on the numbers themselves, so 2:2 is still
    // written out.
    if (cfg->sarWidth != cfg->sarHeight || cfg->sarWidth != 1) {
        sps->vui_parameters_present_flag = 1;
        sps->vui.aspect_ratio_info_present_flag = 1;
        sps->vui.aspect_ratio_idc = 255; // Extended_SAR
        sps->vui.sar_width = cfg->sarWidth;
        sps->vui.sar_height = cfg->sarHeight;
    }
    const uint8_t initialQp = (uint8_t)qlyr->rateControl.initialQp;
    const uint8_t n = (uint8_t)shape->index;
    if (cfg->secondaryMode == kTwoPps) {
        // Layer n owns the ids 2n and 2n+1, so layer 1 has 2 and 3. SetUpLayer computes the same
        // ids when it picks one by temporal level, so the two must change together. The top layer
        // gets 0 in both sets.
        const bool top = shape->index + 1 == shape->count;
        ZetH264EncPpsInit(&sets->pps[0], (uint8_t)(2 * n), n, cabac, initialQp, 0);
        ZetH264EncPpsInit(&sets->pps[1], (uint8_t)(2 * n + 1), n, cabac, initialQp, top ? 0 : 1);
        sets->ppsCount = 2;
    } else {
        ZetH264EncPpsInit(&sets->pps[0], n, n, cabac, initialQp, cfg->secondaryMode == kOnePpsConstrained ? 1 : 0);
        sets->ppsCount = 1;
    }
    // The 8x8 transform paths read this flag; without it they would never run.
    for (uint32_t i = 0; i < sets->ppsCount; ++i)
        sets->pps[i].transform_8x8_mode_flag = shape->transform8x8Mode != 0 ? 1 : 0;
    return 0;
}
