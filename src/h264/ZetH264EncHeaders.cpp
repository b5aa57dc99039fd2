// The encoder's header writers (ITU-T H.264 7.3.2.2, G.7.3.1.1, G.7.3.2.12.1).
#include "h264/ZetH264EncHeaders.h"

#include <cstring>

namespace {

// se(v): k > 0 maps to 2k - 1, k <= 0 to -2k.
uint32_t WriteSe(ZetBitstream *stream, int32_t value) {
    // Widened before negation, since the most negative int32_t has no positive counterpart. 3
    // gives 5, -3 gives 6 and 0 gives 0.
    const uint32_t code = value > 0 ? 2u * (uint32_t)value - 1u : 2u * (uint32_t)(-(int64_t)value);
    return ZetH264BitWriterPutUe32(stream, code);
}

} // namespace

uint32_t ZetH264WriteSe8(ZetBitstream *stream, int8_t value) { return WriteSe(stream, value); }

uint32_t ZetH264WriteSe16(ZetBitstream *stream, int16_t value) { return WriteSe(stream, value); }

uint32_t ZetH264WriteTe(ZetBitstream *stream, uint32_t range, uint32_t value) {
    if (range > 1)
        return ZetH264BitWriterPutUe32(stream, value);
    // A range of 0 comes here too. Value 0 writes a 1 bit and any other value a 0 bit.
    return ZetH264BitWriterPutBits(stream, value == 0 ? 1 : 0, 1);
}

uint32_t ZetH264WriteNalHeaderSvcExtension(ZetBitstream *stream, const ZetH264NalHeader *h) {
    // The fields are packed from the top bit down and sent in one 24-bit write; the masks keep an
    // oversized value from spilling into the field next to it.
    uint32_t bits = 1u << 23; // svc_extension_flag
    bits |= (uint32_t)(h->idr_flag & 1) << 22;
    bits |= (uint32_t)(h->priority_id & 0x3F) << 16;
    bits |= (uint32_t)(h->no_inter_layer_pred_flag & 1) << 15;
    bits |= (uint32_t)(h->dependency_id & 7) << 12;
    bits |= (uint32_t)(h->quality_id & 0xF) << 8;
    bits |= (uint32_t)(h->temporal_id & 7) << 5;
    bits |= (uint32_t)(h->use_ref_base_pic_flag & 1) << 4;
    bits |= (uint32_t)(h->discardable_flag & 1) << 3;
    bits |= (uint32_t)(h->output_flag & 1) << 2;
    bits |= 3u; // reserved_three_2bits
    return ZetH264BitWriterPutBits(stream, bits, 24);
}

ZetH264Pps *ZetH264EncPpsInit(ZetH264Pps *pps, uint8_t ppsId, uint8_t spsId, uint8_t entropyCodingMode,
                              uint8_t initialQp, uint8_t constrainedIntra) {
    // Leaves the two reference counts minus 1 at 0, so slices default to one reference per list.
    std::memset(pps, 0, sizeof(*pps));
    pps->pic_parameter_set_id = ppsId;
    pps->seq_parameter_set_id = spsId;
    pps->entropy_coding_mode_flag = entropyCodingMode;
    // Signed arithmetic, as a QP below 26 gives a negative value: 20 becomes -6 and 30 becomes 4.
    pps->pic_init_qp_minus26 = (int8_t)((int32_t)initialQp - 26);
    pps->deblocking_filter_control_present_flag = 1;
    pps->constrained_intra_pred_flag = constrainedIntra;
    return pps;
}

uint32_t ZetH264WritePps(ZetBitstream *s, const ZetH264Pps *pps) {
    uint32_t bits = ZetH264BitWriterPutUeByte(s, pps->pic_parameter_set_id);
    bits += ZetH264BitWriterPutUeByte(s, pps->seq_parameter_set_id);
    bits += ZetH264BitWriterPutBits(s, pps->entropy_coding_mode_flag, 1);
    bits += ZetH264BitWriterPutBits(s, pps->bottom_field_pic_order_in_frame_present_flag, 1);
    bits += ZetH264BitWriterPutUeByte(s, 0); // num_slice_groups_minus1: one slice group
    bits += ZetH264BitWriterPutUeByte(s, pps->num_ref_idx_l0_default_active_minus1);
    bits += ZetH264BitWriterPutUeByte(s, pps->num_ref_idx_l1_default_active_minus1);
    bits += ZetH264BitWriterPutBits(s, pps->weighted_pred_flag, 1);
    bits += ZetH264BitWriterPutBits(s, pps->weighted_bipred_idc, 2);
    bits += ZetH264WriteSe8(s, pps->pic_init_qp_minus26);
    bits += ZetH264WriteSe8(s, 0); // pic_init_qs_minus26
    bits += ZetH264WriteSe8(s, pps->chroma_qp_index_offset);
    bits += ZetH264BitWriterPutBits(s, pps->deblocking_filter_control_present_flag, 1);
    bits += ZetH264BitWriterPutBits(s, pps->constrained_intra_pred_flag, 1);
    bits += ZetH264BitWriterPutBits(s, pps->redundant_pic_cnt_present_flag, 1);
    // These fields have no presence flag of their own: a decoder finds them because data remains
    // before the trailing bits. A single nonzero one therefore sends all three.
    if (pps->transform_8x8_mode_flag != 0 || pps->pic_scaling_matrix_present_flag != 0 ||
        pps->second_chroma_qp_index_offset != 0) {
        bits += ZetH264BitWriterPutBits(s, pps->transform_8x8_mode_flag, 1);
        bits += ZetH264BitWriterPutBits(s, pps->pic_scaling_matrix_present_flag, 1);
        // No list is sent (each falls back): a set flag alone would leave the
        // list flags out and break the unit.
        if (pps->pic_scaling_matrix_present_flag != 0)
            bits += ZetH264BitWriterPutBits(s, 0, pps->transform_8x8_mode_flag != 0 ? 8 : 6);
        bits += ZetH264WriteSe8(s, pps->second_chroma_qp_index_offset);
    }
    return bits + ZetH264BitWriterPutTrailingBits(s);
}

uint32_t ZetH264WritePpsNal(ZetBitstream *s, const ZetH264Pps *pps, uint8_t startCode) {
    // A 32-bit 1 is the four-byte start code 00 00 00 01; it counts towards the returned bits.
    uint32_t bits = startCode ? ZetH264BitWriterPutBits(s, 1, 32) : 0;
    // nal_ref_idc is 1 because the standard forbids 0 for a parameter set.
    bits += ZetH264BitWriterPutNalHeader(s, 1, ZET_H264_NAL_PPS);
    return bits + ZetH264WritePps(s, pps);
}

uint32_t ZetH264WritePrefixNal(ZetBitstream *s, const ZetH264EncPrefixHeader *header, uint8_t startCode) {
    const ZetH264NalHeader *nal = &header->nal;
    uint32_t bits = startCode ? ZetH264BitWriterPutBits(s, 1, 32) : 0;
    bits += ZetH264BitWriterPutNalHeader(s, nal->nal_ref_idc, ZET_H264_NAL_PREFIX);
    bits += ZetH264WriteNalHeaderSvcExtension(s, nal);
    // One header byte and three extension bytes end on a byte boundary, and an empty payload
    // carries no trailing bits.
    if (nal->nal_ref_idc == 0)
        return bits;
    bits += ZetH264BitWriterPutBits(s, header->store_ref_base_pic_flag, 1);
    // A decoder derives the presence of this bit from the same three flags, so the condition must
    // match the syntax; with idr_flag set the marking part is left out.
    if ((nal->use_ref_base_pic_flag != 0 || header->store_ref_base_pic_flag != 0) && nal->idr_flag == 0)
        bits += ZetH264BitWriterPutBits(s, 0, 1); // adaptive_ref_base_pic_marking_mode_flag
    bits += ZetH264BitWriterPutBits(s, 0, 1);     // additional_prefix_nal_unit_extension_flag
    return bits + ZetH264BitWriterPutTrailingBits(s);
}

uint32_t ZetH264WriteSliceDataEnd(ZetBitstream *s, ZetBool cabac) {
    if (!cabac)
        return ZetH264BitWriterPutTrailingBits(s);
    uint32_t bits = 0;
    // An aligned stream must skip this, or 8 extra zero bits would go out. At bitOffset 3 five
    // bits fill the byte.
    if (s->bitOffset != 0)
        bits += ZetH264BitWriterPutBits(s, 0, 8 - s->bitOffset);
    return bits + ZetH264BitWriterPutBits(s, 0, 16); // cabac_zero_word
}
