// Parses arbitrary bytes as an AVC or SVC slice header or a prefix NAL unit
// over fixed parameter sets, then the rest of an accepted slice as CAVLC or
// CABAC macroblocks in raster order. Byte 0 chooses the parser and the NAL header
// values, byte 1 the layer and SPS variant; the RBSP follows.
#include <cstring>
#include <vector>

#include "ZetFuzzHeap.h"
#include "h264/ZetH264Cabac.h"
#include "h264/ZetH264Cavlc.h"
#include "h264/ZetH264Layer.h"
#include "h264/ZetH264MvPred.h"
#include "h264/ZetH264ParameterSets.h"
#include "h264/ZetH264Picture.h"
#include "h264/ZetH264SliceHeader.h"

namespace {

// The picture is 4 by 3 macroblocks, 64x48 pixels, so valid macroblock addresses are 0 to 11.
constexpr uint32_t kMbWidth = 4, kMbHeight = 3, kMbCount = kMbWidth * kMbHeight;

// Built once and kept across inputs. Only slot 0 of each SPS table and slots 0 to 2 of the PPS
// table are filled; the others stay zeroed. The fields that vary by input are rewritten on each
// run.
struct Fixed {
    ZetH264Sps sps[ZET_H264_MAX_SPS];
    ZetH264Sps subset[ZET_H264_MAX_SPS];
    ZetH264Pps pps[ZET_H264_MAX_PPS];
    ZetH264Picture levels;
    bool levelsBuilt;
    Fixed() : sps{}, subset{}, pps{}, levels{} {
        for (ZetH264Sps *s : {&sps[0], &subset[0]}) {
            // 66 is the Baseline profile, for the AVC parser's table, and 83 Scalable Baseline,
            // for the SVC parser's.
            s->profile_idc = s == &sps[0] ? 66 : 83;
            s->level_idc = 30;
            // The stored value is the width less 4, so frame_num takes 6 bits; the picture order
            // count field below works the same way.
            s->log2_max_frame_num_minus4 = 2;
            s->log2_max_pic_order_cnt_lsb_minus4 = 2;
            s->max_num_ref_frames = 4;
            s->pic_width_in_mbs_minus1 = kMbWidth - 1;
            s->pic_height_in_map_units_minus1 = kMbHeight - 1;
        }
        subset[0].inter_layer_deblocking_filter_control_present_flag = 1;
        subset[0].adaptive_tcoeff_level_prediction_flag = 1;
        // The slice names its PPS: 0 deblocking control; 1 weights, 8x8, two
        // references; 2 POC and redundancy extras with CABAC (header only).
        pps[0].deblocking_filter_control_present_flag = 1;
        pps[1].weighted_pred_flag = 1;
        pps[1].transform_8x8_mode_flag = 1;
        pps[1].deblocking_filter_control_present_flag = 1;
        pps[1].num_ref_idx_l0_default_active_minus1 = 1;
        pps[2].bottom_field_pic_order_in_frame_present_flag = 1;
        pps[2].redundant_pic_cnt_present_flag = 1;
        pps[2].entropy_coding_mode_flag = 1;
        // A failed allocation is only recorded; slices are then parsed without the coefficient
        // picture.
        levelsBuilt = ZetH264PictureConstructPadded(&levels, 16 * kMbWidth, 16 * kMbHeight, ZET_FALSE,
                                                    ZetFuzzHeap()) != nullptr;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Fixed fixed;
    if (size < 2)
        return 0;
    // From the top, mode holds nal_ref_idc (2 bits), the IDR flag, the base-reference flag,
    // no_inter_layer_pred_flag, quality_id and the parser (2 bits). For example, 0xE5 means
    // nal_ref_idc 3, IDR, quality_id 1 and the SVC parser.
    const uint8_t mode = data[0], variant = data[1];
    std::vector<uint8_t> rbsp(data + 2, data + size);
    // The RBSP copy keeps room behind the data, as the decoder's does.
    rbsp.resize(rbsp.size() + 8, 0);

    static ZetH264MbData records[kMbCount];
    static uint8_t neighbourTemplate[kMbCount], neighbourMap[kMbCount], sliceStarts[kMbCount];
    ZetH264SqLyrData lower{}, layer{};
    layer.nal.nal_ref_idc = mode >> 6;
    layer.nal.idr_flag = (mode >> 5) & 1;
    layer.nal.nal_unit_type = layer.nal.idr_flag ? ZET_H264_NAL_IDR_SLICE : ZET_H264_NAL_SLICE;
    layer.nal.use_ref_base_pic_flag = (mode >> 4) & 1;
    // 1 selects the SVC header and 2 the prefix NAL unit; 0 and 3 both go to the AVC header.
    const uint32_t parser = mode & 3;
    if (parser == 1) {
        layer.nal.nal_unit_type = ZET_H264_NAL_SLICE_EXTENSION;
        layer.nal.dependency_id = 1;
        layer.nal.quality_id = (mode >> 2) & 1;
        layer.nal.no_inter_layer_pred_flag = (mode >> 3) & 1;
        // The lower layer is an all-zero record, so the parser sees either no layer below or an
        // empty one.
        layer.lowerLayer = (variant & 0x80) ? &lower : nullptr;
    }
    // The flag is written both ways because the parameter sets outlive the input; otherwise an
    // earlier input's choice would carry over and a finding would not reproduce by itself.
    if (variant & 0x40)
        fixed.subset[0].slice_header_restriction_flag = 1;
    else
        fixed.subset[0].slice_header_restriction_flag = 0;
    fixed.sps[0].pic_order_cnt_type = fixed.subset[0].pic_order_cnt_type = (variant >> 4) & 1;

    if (parser == 2) {
        ZetBitstream s;
        ZetBitstreamConstruct(&s, rbsp.data(), (uint32_t)rbsp.size(), ZET_FALSE);
        // The stream is constructed over the padded buffer, then limited to the real data: a
        // 10-byte input leaves 8 RBSP bytes in a 16-byte buffer, and bytesLeft is 8.
        s.bytesLeft = (uint32_t)(size - 2);
        layer.nal.nal_unit_type = ZET_H264_NAL_PREFIX;
        ZetGetPrefixNalUnitRbsp(&s, &layer);
        return 0;
    }

    layer.mbWidth = kMbWidth;
    layer.mbHeight = kMbHeight;
    layer.mbCount = kMbCount;
    layer.width = 16 * kMbWidth;
    layer.height = 16 * kMbHeight;
    layer.mbData = records;
    layer.neighbourTemplate = neighbourTemplate;
    layer.neighbourMap = neighbourMap;
    layer.sliceStarts = sliceStarts;
    // Variant bit 3 makes the slice one with a layer above it and gives it a picture for
    // coefficients, if that picture could be allocated.
    if ((variant & 8) && fixed.levelsBuilt) {
        layer.upperLayer = &lower;
        layer.coefficientPicture = &fixed.levels;
    }
    ZetH264MbNeighbourMapInit(neighbourTemplate, kMbWidth, kMbHeight);
    ZetH264MbDataInit(records, kMbCount);
    ZetH264MbPositionTableInit(layer.width, layer.height, records, (int32_t)layer.width + 64,
                               (int32_t)layer.width / 2 + 32);
    // The map is copied afresh from the template because marking a slice start changes it, and the
    // static array would keep the marks of the previous input.
    memcpy(neighbourMap, neighbourTemplate, kMbCount);
    memset(sliceStarts, 0, kMbCount);

    static ZetH264SliceCtx context;
    static bool constructed = ZetH264SliceCtxConstruct(&context, ZetFuzzHeap()) != nullptr;
    // The reserve counts the 8 padding bytes too, so the copy below fits.
    if (!constructed || !ZetH264SliceCtxReserve(&context, (uint32_t)rbsp.size()))
        return 0;
    memcpy(context.rbsp, rbsp.data(), rbsp.size());
    ZetBitstreamConstruct(&context.bitstream, context.rbsp, context.rbspCapacity, ZET_FALSE);
    context.bitstream.bytesLeft = (uint32_t)(size - 2);
    // The context is reused across inputs, so the previous slice header is cleared before parsing.
    memset(&context.sliceHeader, 0, sizeof context.sliceHeader);
    uint32_t bits = 0;
    const uint32_t status = parser == 1 ? ZetGetSliceHeaderSvc(fixed.subset, fixed.pps, &layer, &context, &bits)
                                        : ZetGetSliceHeaderAvc(fixed.sps, fixed.pps, &layer, &context, &bits);
    if (status != ZET_H264_STATUS_OK && status != ZET_H264_STATUS_SPS_CHANGED)
        return 0;
    // The address comes from the input and indexes the 12-entry tables below, so 12 and above end
    // the run here.
    const uint32_t first = context.sliceHeader.first_mb_in_slice;
    if (first >= kMbCount)
        return 0;
    ZetH264MarkSliceStart(neighbourMap, sliceStarts, first, kMbWidth, kMbCount);
    // The layer started zeroed, so its PPS is the one the header parse chose; only PPS 2 switches
    // to CABAC.
    const bool cabac = layer.pps->entropy_coding_mode_flag != 0;
    if (cabac) {
        // The engine starts where the header parse left the bitstream, and the contexts depend on
        // the slice kind, QP and cabac_init_idc, so both must follow the header.
        ZetH264CabacInitEngine(&context.cabacEngine, &context.bitstream);
        if (!ZetH264CabacInitContexts(context.cabacContexts, context.sliceHeader.sliceKind, context.sliceQp,
                                      context.sliceHeader.cabac_init_idc))
            return 0;
    }
    // Parsing runs to the picture's end or to the first macroblock that returns 0. A slice
    // starting at 5 covers at most 7 macroblocks, 5 to 11.
    for (uint32_t address = first; address < kMbCount; ++address) {
        // The order matters: the address is set first, then the neighbours' motion is loaded into
        // the context, and then the macroblock parser uses both.
        ZetH264SliceCtxSetMbAddr(&context, address, neighbourMap[address], kMbWidth);
        if (cabac) {
            ZetH264LoadNeighbourMotionCabac(&records[address], neighbourMap[address], kMbWidth, &context);
            if (ZetGetMbDataCabac(&layer, &context, address, 1) == 0)
                break;
        } else {
            ZetH264LoadNeighbourMotion(&records[address], neighbourMap[address], kMbWidth, context.mvCache,
                                       context.refCache);
            if (ZetGetMbDataCavlc(&layer, &context, address, 1) == 0)
                break;
        }
        // Reached only when the macroblock parsed; a refused one leaves the loop unmarked.
        records[address].decoded = 1;
    }
    return 0;
}
