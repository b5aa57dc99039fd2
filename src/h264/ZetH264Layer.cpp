// Geometry tables of a layer: neighbour template, macroblock positions and
// motion-vector ranges; the record's NAL unit header as slices bring it.
#include "h264/ZetH264Layer.h"

#include <cstring>

// Builds a layer's lookup tables from the picture size and brings its stored NAL header up to date
// field by field. The neighbour template starts with all six bits set and loses those that point
// outside the picture: in a 2 x 2 picture, macroblock 0 keeps right and bottom (48) and macroblock
// 3 keeps top-left, top and left (13). Slice boundaries play no part in it.
void ZetH264MbNeighbourMapInit(uint8_t *neighbourTemplate, uint32_t mbWidth, uint32_t mbHeight) {
    constexpr uint8_t kAll = 0x3F;
    constexpr uint8_t kAbove = ZET_H264_NEIGHBOUR_TOP | ZET_H264_NEIGHBOUR_TOP_RIGHT | ZET_H264_NEIGHBOUR_TOP_LEFT;
    const uint32_t count = mbWidth * mbHeight;
    // Without this return, the mbHeight - 1 and mbWidth - 1 indices below would wrap around for an
    // empty picture.
    if (count == 0)
        return;
    memset(neighbourTemplate, kAll, count);
    for (uint32_t x = 0; x < mbWidth; ++x) {
        neighbourTemplate[x] &= (uint8_t)~kAbove;
        neighbourTemplate[(mbHeight - 1) * mbWidth + x] &= (uint8_t)~ZET_H264_NEIGHBOUR_BOTTOM;
    }
    neighbourTemplate[0] &= (uint8_t)~ZET_H264_NEIGHBOUR_LEFT;
    neighbourTemplate[mbWidth - 1] &= (uint8_t)~ZET_H264_NEIGHBOUR_RIGHT;
    for (uint32_t y = 1; y < mbHeight; ++y) {
        neighbourTemplate[y * mbWidth] &= (uint8_t)~(ZET_H264_NEIGHBOUR_TOP_LEFT | ZET_H264_NEIGHBOUR_LEFT);
        neighbourTemplate[y * mbWidth + mbWidth - 1] &=
            (uint8_t)~(ZET_H264_NEIGHBOUR_TOP_RIGHT | ZET_H264_NEIGHBOUR_RIGHT);
    }
}

void ZetH264MbPositionTableInit(uint32_t width, uint32_t height, ZetH264MbData *records, int32_t lumaStride,
                                int32_t chromaStride) {
    const uint32_t mbWidth = width / 16, mbHeight = height / 16;
    for (uint32_t y = 0; y < mbHeight; ++y)
        for (uint32_t x = 0; x < mbWidth; ++x) {
            ZetH264MbData *record = &records[y * mbWidth + x];
            // The casts keep the product signed, as the strides are. With strides 128 and 64, the
            // macroblock at x 2, y 1 gets luma 16 * 128 + 32 = 2080 and chroma 8 * 64 + 16 = 528.
            record->lumaOffset = (int32_t)(16 * y) * lumaStride + (int32_t)(16 * x);
            record->chromaOffset = (int32_t)(8 * y) * chromaStride + (int32_t)(8 * x);
        }
}

void ZetH264MvRangeInit(uint32_t width, uint32_t height, ZetH264MvRange *horizontal, ZetH264MvRange *vertical) {
    const struct {
        uint32_t size;
        ZetH264MvRange *ranges;
    } axes[2] = {{width, horizontal}, {height, vertical}};
    for (const auto &axis : axes)
        for (uint32_t b = 0; b < axis.size / 16; ++b) {
            // Both limits let a 16-sample block reach 18 samples past the edge. For size 64 and b
            // = 1 they are -136 and 200, so the block starts between -18 and 66 and ends at 82 at
            // most. int16_t holds them for sizes up to 8176.
            axis.ranges[b].min = (int16_t)(-64 * (int32_t)b - 72);
            axis.ranges[b].max = (int16_t)(4 * (int32_t)axis.size - 64 * (int32_t)b + 8);
        }
}

// A field added to the header needs its own line here. The layer's dqId is not refreshed from
// dependency_id and quality_id.
void ZetH264SqLyrDataUpdateNal(ZetH264SqLyrData *layer, const ZetH264NalHeader &nal) {
    ZetH264NalHeader *to = &layer->nal;
    ZetH264SqLyrDataUpdate(&to->nal_ref_idc, nal.nal_ref_idc);
    ZetH264SqLyrDataUpdate(&to->nal_unit_type, nal.nal_unit_type);
    ZetH264SqLyrDataUpdate(&to->idr_flag, nal.idr_flag);
    ZetH264SqLyrDataUpdate(&to->priority_id, nal.priority_id);
    ZetH264SqLyrDataUpdate(&to->no_inter_layer_pred_flag, nal.no_inter_layer_pred_flag);
    ZetH264SqLyrDataUpdate(&to->dependency_id, nal.dependency_id);
    ZetH264SqLyrDataUpdate(&to->quality_id, nal.quality_id);
    ZetH264SqLyrDataUpdate(&to->temporal_id, nal.temporal_id);
    ZetH264SqLyrDataUpdate(&to->use_ref_base_pic_flag, nal.use_ref_base_pic_flag);
    ZetH264SqLyrDataUpdate(&to->discardable_flag, nal.discardable_flag);
    ZetH264SqLyrDataUpdate(&to->output_flag, nal.output_flag);
}
