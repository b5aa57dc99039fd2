// Slice header and prefix NAL unit parsers. Values whose range matters are
// read 32 bits wide and checked before they are stored, so a long code cannot
// alias into a valid value; each command loop is followed by an end-of-data check.
#include "h264/ZetH264SliceHeader.h"

#include <cstring>

#include "h264/ZetH264Layer.h"
#include "h264/ZetH264ParameterSets.h"
#include "h264/ZetH264SyntaxInternal.h"

namespace {

// The helpers below serve more than one parser, so each caller hands its own name down as the
// function argument and a refusal is logged under the entry point that was running.
const char kAvc[] = "ZetGetSliceHeaderAvc";
const char kSvc[] = "ZetGetSliceHeaderSvc";
const char kPrefix[] = "ZetGetPrefixNalUnitRbsp";

using namespace zet_h264_syntax;

// A command loop that read past the data parsed garbage.
uint32_t CheckInside(ZetBitstream *s, const char *function, const char *what) {
    // One test after a loop is enough because the loops are bounded by fixed arrays or by a
    // checked reference count. A truncated stream can fill entries with meaningless values but
    // cannot run on, and the status returned here stops the caller from going further.
    if (!ZetH264BitReaderIsPastEnd(s))
        return ZET_H264_STATUS_OK;
    ZET_H264_SYNTAX_LOG(function, "Invalid bitstream: %s runs past the end of the slice data", what);
    return ZET_H264_STATUS_INVALID_BITSTREAM;
}

uint32_t ParseListModification(ZetBitstream *s, ZetH264RefPicHandling *r, bool predicted, const char *function) {
    r->ref_pic_list_modification_flag_l0 = 0;
    if (!predicted)
        return ZET_H264_STATUS_OK;
    r->ref_pic_list_modification_flag_l0 = (uint8_t)Bits(s, 1);
    if (!r->ref_pic_list_modification_flag_l0)
        return ZET_H264_STATUS_OK;
    // The list ends at code 3 or when the array is full. The code is stored before it is tested,
    // so the terminating 3 is kept in the array as well. Codes 0 and 1 share the picture number
    // difference, while code 2 takes a long-term number instead.
    for (ZetH264RefListModification &m : r->modifications) {
        m.modification_of_pic_nums_idc = UeByte(s);
        if (m.modification_of_pic_nums_idc == 0 || m.modification_of_pic_nums_idc == 1)
            m.abs_diff_pic_num_minus1 = Ue16(s);
        else if (m.modification_of_pic_nums_idc == 2)
            m.long_term_pic_num = UeByte(s);
        else if (m.modification_of_pic_nums_idc == 3)
            break;
    }
    return CheckInside(s, function, "ref_pic_list_modification");
}

// Weights outside the standard's ranges are refused: the weighting kernels
// rely on them to stay exact.
uint32_t ParseWeights(ZetBitstream *s, ZetH264PredWeightTable *w, uint32_t references, const char *function) {
    // Both denominators are shift counts, so they are checked before the shift below uses them.
    // The largest accepted value, 7, gives a default weight of 128, which fits the 16-bit field.
    const uint32_t lumaDenominator = Ue(s);
    const uint32_t chromaDenominator = Ue(s);
    if (lumaDenominator > 7 || chromaDenominator > 7) {
        ZET_H264_SYNTAX_LOG(function, "%s: log2 weight denominators %u and %u",
                            ZetH264GetErrorString(ZET_H264_STATUS_INVALID_SLICE_HEADER), lumaDenominator,
                            chromaDenominator);
        return ZET_H264_STATUS_INVALID_SLICE_HEADER;
    }
    w->luma_log2_weight_denom = (uint16_t)lumaDenominator;
    w->chroma_log2_weight_denom = (uint16_t)chromaDenominator;
    bool inRange = true;
    // Reads a weight and an offset, or sets the defaults.
    auto pair = [&](bool present, uint32_t denominator, int16_t *weight, int16_t *offset) {
        *weight = (int16_t)(1 << denominator);
        *offset = 0;
        // The defaults leave the prediction unchanged: with denominator 5 the weight is 32, and
        // multiplying by 32 then shifting right by 5 gives the sample back. They skip the range
        // test, which matters at denominator 7, where the default of 128 lies above the 127
        // allowed for a coded weight.
        if (!present)
            return;
        // The two declarators are evaluated left to right, so the weight is taken from the stream
        // before the offset. As two arguments of one call their order would not be guaranteed.
        const int32_t wv = Se(s), ov = Se(s);
        // The test uses the 32-bit values, since 65537 would become a harmless looking 1 once
        // narrowed. A failure is only remembered here and turned into a status after the loop.
        inRange = inRange && wv >= -128 && wv <= 127 && ov >= -128 && ov <= 127;
        *weight = (int16_t)wv;
        *offset = (int16_t)ov;
    };
    // Each reference has one luma flag with one pair, then one chroma flag that covers two pairs,
    // one for each chroma plane. Entries past the reference count are not written.
    for (uint32_t i = 0; i < references; ++i) {
        w->luma_weight_l0_flag[i] = (uint8_t)Bits(s, 1);
        pair(w->luma_weight_l0_flag[i], lumaDenominator, &w->luma_weight_l0[i], &w->luma_offset_l0[i]);
        w->chroma_weight_l0_flag[i] = (uint8_t)Bits(s, 1);
        for (int j = 0; j < 2; ++j)
            pair(w->chroma_weight_l0_flag[i], chromaDenominator, &w->chroma_weight_l0[i][j],
                 &w->chroma_offset_l0[i][j]);
    }
    if (!inRange) {
        ZET_H264_SYNTAX_LOG(function, "%s: a weight or offset outside -128..127",
                            ZetH264GetErrorString(ZET_H264_STATUS_INVALID_SLICE_HEADER));
        return ZET_H264_STATUS_INVALID_SLICE_HEADER;
    }
    return CheckInside(s, function, "pred_weight_table");
}

// Reads how the decoded picture is to be marked as a reference. The flags are cleared first
// because r persists in the layer and the IDR and non-IDR forms set different ones; without this,
// an IDR slice could inherit the adaptive flag of an earlier picture.
uint32_t ParseMarking(ZetBitstream *s, ZetH264RefPicHandling *r, bool idr, const char *function) {
    r->no_output_of_prior_pics_flag = 0;
    r->long_term_reference_flag = 0;
    r->adaptive_ref_pic_marking_mode_flag = 0;
    if (idr) {
        r->no_output_of_prior_pics_flag = (uint8_t)Bits(s, 1);
        r->long_term_reference_flag = (uint8_t)Bits(s, 1);
        return CheckInside(s, function, "dec_ref_pic_marking");
    }
    r->adaptive_ref_pic_marking_mode_flag = (uint8_t)Bits(s, 1);
    if (!r->adaptive_ref_pic_marking_mode_flag)
        return CheckInside(s, function, "dec_ref_pic_marking");
    // As with the list commands, the ending 0 is stored too. Code 5 has no operand, so none of the
    // tests below matches it.
    for (ZetH264MemoryManagementOperation &op : r->operations) {
        const uint8_t mmco = UeByte(s);
        op.memory_management_control_operation = mmco;
        if (mmco == 0)
            break;
        // The tests are separate ifs rather than an else chain because code 3 has two operands:
        // the picture number difference here, then the long-term index further down. Their order
        // is the order in the stream.
        if (mmco == 1 || mmco == 3)
            op.difference_of_pic_nums_minus1 = Ue16(s);
        if (mmco == 2)
            op.long_term_pic_num = UeByte(s);
        if (mmco == 3 || mmco == 6)
            op.long_term_frame_idx = UeByte(s);
        if (mmco == 4)
            op.max_long_term_frame_idx_plus1 = UeByte(s);
    }
    return CheckInside(s, function, "dec_ref_pic_marking");
}

// Reads the marking commands for base pictures. Slice headers and prefix units share it, and both
// call it only for non-IDR units that use or store a base picture, because the syntax is present
// only then.
uint32_t ParseBaseMarking(ZetBitstream *s, ZetH264RefPicHandling *r, const char *function) {
    r->adaptive_ref_base_pic_marking_mode_flag = (uint8_t)Bits(s, 1);
    if (r->adaptive_ref_base_pic_marking_mode_flag) {
        for (ZetH264BaseMarkingOperation &op : r->baseOperations) {
            const uint8_t mmco = UeByte(s);
            op.memory_management_base_control_operation = mmco;
            if (mmco == 0)
                break;
            if (mmco == 1)
                op.difference_of_base_pic_nums_minus1 = Ue16(s);
            else if (mmco == 2)
                op.long_term_base_pic_num = UeByte(s);
        }
    }
    return CheckInside(s, function, "dec_ref_base_pic_marking");
}

// The SVC fields after the deblocking syntax.
uint32_t ParseInterLayerFields(ZetBitstream *s, const ZetH264Sps *sps, ZetH264SqLyrData *layer,
                               ZetH264SliceHeader *h) {
    const ZetH264NalHeader &nal = layer->nal;
    // Dependency and quality are packed into one number, four bits for quality: dependency 1 with
    // quality 2 gives 18.
    const uint8_t dqId = (uint8_t)(nal.dependency_id * 16 + nal.quality_id);
    ZetH264SqLyrDataUpdate(&layer->dqId, dqId);
    // The sequence-wide value holds unless the slice carries its own bit, which is read only with
    // inter-layer prediction on and the adaptive flag set in the SPS.
    uint8_t levelPrediction = sps->seq_tcoeff_level_prediction_flag;
    if (!nal.no_inter_layer_pred_flag) {
        // A quality layer always refers to the quality level just below it, so nothing is read: 18
        // refers to 17. Only quality 0 names its reference layer in the stream, together with the
        // resampling fields.
        if (nal.quality_id > 0) {
            ZetH264SqLyrDataUpdate(&layer->ref_layer_dq_id, (uint8_t)(dqId - 1));
        } else {
            ZetH264SqLyrDataUpdate(&layer->ref_layer_dq_id, UeByte(s));
            if (sps->inter_layer_deblocking_filter_control_present_flag) {
                const uint8_t disable = UeByte(s);
                ZetH264SqLyrDataUpdate(&layer->disable_inter_layer_deblocking_filter_idc, disable);
                if (disable != 1) {
                    ZetH264SqLyrDataUpdate(&layer->inter_layer_slice_alpha_c0_offset_div2, Se8(s));
                    ZetH264SqLyrDataUpdate(&layer->inter_layer_slice_beta_offset_div2, Se8(s));
                }
            }
            ZetH264SqLyrDataUpdate(&layer->constrained_intra_resampling_flag, (uint8_t)Bits(s, 1));
            // The geometry starts from the SPS values for the whole sequence.
            h->ref_layer_chroma_phase_x_plus1_flag = sps->seq_ref_layer_chroma_phase_x_plus1_flag;
            h->ref_layer_chroma_phase_y_plus1 = sps->seq_ref_layer_chroma_phase_y_plus1;
            h->scaled_ref_layer_left_offset = sps->seq_scaled_ref_layer_left_offset;
            h->scaled_ref_layer_top_offset = sps->seq_scaled_ref_layer_top_offset;
            h->scaled_ref_layer_right_offset = sps->seq_scaled_ref_layer_right_offset;
            h->scaled_ref_layer_bottom_offset = sps->seq_scaled_ref_layer_bottom_offset;
            // With this setting the slice header would carry its own geometry here. It is not
            // parsed, so the position of every later field is unknown and parsing has to stop. The
            // level prediction flag is stored first, since this return bypasses the update at the
            // end.
            if (sps->extended_spatial_scalability_idc == 2) {
                ZET_H264_SYNTAX_LOG(kSvc, "%s",
                                    ZetH264GetErrorString(ZET_H264_STATUS_UNSUPPORTED_SPATIAL_SCALABILITY));
                ZetH264SqLyrDataUpdate(&layer->tcoeff_level_prediction_flag, levelPrediction);
                return ZET_H264_STATUS_UNSUPPORTED_SPATIAL_SCALABILITY;
            }
        }
        h->slice_skip_flag = (uint8_t)Bits(s, 1);
        if (h->slice_skip_flag) {
            // A skipped slice has no macroblock data, so its length is given here and the mode
            // flags below are absent.
            h->num_mbs_in_slice_minus1 = Ue16(s);
        } else {
            // Preset to 1 because the bit is read only when the base mode is not the default. For
            // example, bits 0 and 1 mean not adaptive but base mode by default; the motion flags
            // are then skipped and the next bit is already the residual flag.
            h->adaptive_motion_prediction_flag = 1;
            h->adaptive_base_mode_flag = (uint8_t)Bits(s, 1);
            if (!h->adaptive_base_mode_flag)
                h->default_base_mode_flag = (uint8_t)Bits(s, 1);
            if (!h->default_base_mode_flag) {
                h->adaptive_motion_prediction_flag = (uint8_t)Bits(s, 1);
                if (!h->adaptive_motion_prediction_flag)
                    h->default_motion_prediction_flag = (uint8_t)Bits(s, 1);
            }
            h->adaptive_residual_prediction_flag = (uint8_t)Bits(s, 1);
            if (!h->adaptive_residual_prediction_flag)
                h->default_residual_prediction_flag = (uint8_t)Bits(s, 1);
        }
        if (sps->adaptive_tcoeff_level_prediction_flag)
            levelPrediction = (uint8_t)Bits(s, 1);
    }
    ZetH264SqLyrDataUpdate(&layer->tcoeff_level_prediction_flag, levelPrediction);
    // When these bits are absent, the range stays at 0 to 15, from the zeroed header and the value
    // set by the caller.
    if (!sps->slice_header_restriction_flag && !h->slice_skip_flag) {
        h->scan_idx_start = (uint8_t)Bits(s, 4);
        h->scan_idx_end = (uint8_t)Bits(s, 4);
    }
    return ZET_H264_STATUS_OK;
}

// Parses both header forms in stream order, with svc selecting the extra fields. Values for this
// slice go to the context, while picture-level ones go to the layer, where a layer above can
// inherit them. A refusal returns at once and leaves whatever was stored up to that point; a
// changed SPS is only noted and reported after the whole header has been read.
uint32_t ParseSliceHeader(ZetH264Sps *spsList, ZetH264Pps *ppsList, ZetH264SqLyrData *layer,
                          ZetH264SliceCtx *context, uint32_t *bitCount, bool svc) {
    const char *const function = svc ? kSvc : kAvc;
    ZetBitstream *s = &context->bitstream;
    ZetH264SliceHeader *h = &context->sliceHeader;
    const ZetH264NalHeader &nal = layer->nal;
    const uint32_t start = s->bitPosition;
    uint32_t result = ZET_H264_STATUS_OK;

    const uint32_t firstMb = Ue(s);
    if (firstMb > UINT16_MAX) {
        ZET_H264_SYNTAX_LOG(function, "%s: first_mb_in_slice %u",
                            ZetH264GetErrorString(ZET_H264_STATUS_INVALID_SLICE_HEADER), firstMb);
        return ZET_H264_STATUS_INVALID_SLICE_HEADER;
    }
    h->first_mb_in_slice = (uint16_t)firstMb;
    // A start address at or beyond the layer's end gives 0 rather than wrapping to a huge unsigned
    // count. With 99 macroblocks and a start at 90, 9 remain.
    context->mbsRemaining = firstMb < layer->mbCount ? layer->mbCount - firstMb : 0;

    uint32_t sliceType = Ue(s);
    if (sliceType > 4 && sliceType < 10)
        sliceType -= 5;
    const uint32_t kind = sliceType + (svc ? 10u : 0u);
    const uint32_t p = svc ? ZET_H264_SLICE_EP : ZET_H264_SLICE_P, i = svc ? ZET_H264_SLICE_EI : ZET_H264_SLICE_I;
    if (kind != p && kind != i) {
        ZET_H264_SYNTAX_LOG(function, "%s: %u", ZetH264GetErrorString(ZET_H264_STATUS_UNSUPPORTED_SLICE_TYPE), kind);
        return ZET_H264_STATUS_UNSUPPORTED_SLICE_TYPE;
    }
    h->sliceKind = (uint8_t)kind;
    const bool predicted = kind == p;

    const uint32_t ppsId = Ue(s);
    // Checked before it is used as an index; the SPS index on the next lines is kept within its
    // list by the modulo.
    if (ppsId >= ZET_H264_MAX_PPS) {
        ZET_H264_SYNTAX_LOG(function, "%s: pic_parameter_set_id %u",
                            ZetH264GetErrorString(ZET_H264_STATUS_INVALID_SLICE_HEADER), ppsId);
        return ZET_H264_STATUS_INVALID_SLICE_HEADER;
    }
    const ZetH264Pps *pps = &ppsList[ppsId];
    const ZetH264Sps *sps = &spsList[pps->seq_parameter_set_id % ZET_H264_MAX_SPS];
    if (svc && (sps->profile_idc != 83 || sps->level_idc > 50)) {
        ZET_H264_SYNTAX_LOG(function, "Unsupported profile_idc (%u) or level_idc (%u)", sps->profile_idc,
                            sps->level_idc);
        return ZET_H264_STATUS_UNSUPPORTED_SPS;
    }
    // Unlike the SVC case above, another profile or level is only logged and the slice is still
    // parsed.
    if (!svc && (sps->profile_idc != 66 || sps->level_idc > 50))
        ZET_H264_SYNTAX_LOG(function,
                            "Not fully supported profile_idc (%u) or level_idc (%u), decoding might have problems",
                            sps->profile_idc, sps->level_idc);
    // The pointer alone is not enough: an SPS stored again under the same id keeps its address
    // while its contents differ. The layer therefore keeps copies of the values to compare. Its
    // width and height are not updated here, so a size mismatch is reported again until the layer
    // itself is resized.
    if (layer->sps != sps || layer->activeMaxNumRefFrames != sps->max_num_ref_frames ||
        layer->activeLog2MaxFrameNumMinus4 != sps->log2_max_frame_num_minus4 ||
        layer->mbWidth != sps->pic_width_in_mbs_minus1 + 1 ||
        layer->mbHeight != sps->pic_height_in_map_units_minus1 + 1) {
        layer->sps = sps;
        layer->activeMaxNumRefFrames = sps->max_num_ref_frames;
        layer->activeLog2MaxFrameNumMinus4 = sps->log2_max_frame_num_minus4;
        result = ZET_H264_STATUS_SPS_CHANGED;
    }
    // Slices of one picture may be decoding on other threads: no write of an unchanged value.
    if (layer->pps != pps)
        layer->pps = pps;

    // The field length comes from the SPS, so the right SPS has to be chosen first. A stored 0
    // means 4 bits.
    h->frame_num = (uint16_t)Bits(s, sps->log2_max_frame_num_minus4 + 4u);
    // An SVC slice signals IDR through the flag in its NAL header extension rather than through
    // the unit type.
    const bool idr = nal.nal_unit_type == ZET_H264_NAL_IDR_SLICE || nal.idr_flag;
    if (idr)
        layer->idr_pic_id = Ue16(s);
    // Order count type 2 has no fields in the slice header, so it passes both branches without
    // reading.
    if (sps->pic_order_cnt_type == 0) {
        layer->pic_order_cnt_lsb = (uint16_t)Bits(s, sps->log2_max_pic_order_cnt_lsb_minus4 + 4u);
        if (pps->bottom_field_pic_order_in_frame_present_flag)
            layer->delta_pic_order_cnt_bottom = Se(s);
    } else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
        layer->delta_pic_order_cnt[0] = Se(s);
        if (pps->bottom_field_pic_order_in_frame_present_flag)
            layer->delta_pic_order_cnt[1] = Se(s);
    }
    // The value is not used, but it must be read to keep the cursor on the next field.
    if (pps->redundant_pic_cnt_present_flag)
        Ue(s);

    ZetH264RefPicHandling *r = &layer->refPicHandling;
    if (!svc || nal.quality_id == 0) {
        if (predicted) {
            h->num_ref_idx_active_override_flag = (uint8_t)Bits(s, 1);
            // The PPS default goes through the same check as a coded count. The limit also bounds
            // the loop in ParseWeights: 15 is accepted and means 16 references.
            const uint32_t references =
                h->num_ref_idx_active_override_flag ? Ue(s) : pps->num_ref_idx_l0_default_active_minus1;
            if (references >= ZET_H264_MAX_REF_IDX) {
                ZET_H264_SYNTAX_LOG(function, "%s: num_ref_idx_l0_active_minus1 %u",
                                    ZetH264GetErrorString(ZET_H264_STATUS_INVALID_SLICE_HEADER), references);
                return ZET_H264_STATUS_INVALID_SLICE_HEADER;
            }
            h->num_ref_idx_l0_active_minus1 = (uint8_t)references;
        }
        uint32_t status = ParseListModification(s, r, predicted, function);
        if (status != ZET_H264_STATUS_OK)
            return status;
        if (predicted && pps->weighted_pred_flag) {
            if (svc && !nal.no_inter_layer_pred_flag)
                h->base_pred_weight_table_flag = (uint8_t)Bits(s, 1);
            if (!h->base_pred_weight_table_flag) {
                status = ParseWeights(s, &h->predWeightTable, h->num_ref_idx_l0_active_minus1 + 1u, function);
                if (status != ZET_H264_STATUS_OK)
                    return status;
                // Kept in the layer as well, because a layer above may inherit the table instead
                // of coding its own.
                layer->predWeightTable = h->predWeightTable;
            } else if (layer->lowerLayer != nullptr) {
                h->predWeightTable = layer->lowerLayer->predWeightTable;
            }
        }
        if (nal.nal_ref_idc != 0) {
            status = ParseMarking(s, r, idr, function);
            if (status != ZET_H264_STATUS_OK)
                return status;
            // These bits follow the ordinary marking syntax, so ParseMarking has to run first.
            if (svc && !sps->slice_header_restriction_flag) {
                layer->store_ref_base_pic_flag = (uint8_t)Bits(s, 1);
                r->adaptive_ref_base_pic_marking_mode_flag = 0;
                if ((nal.use_ref_base_pic_flag || layer->store_ref_base_pic_flag) && !nal.idr_flag) {
                    status = ParseBaseMarking(s, r, function);
                    if (status != ZET_H264_STATUS_OK)
                        return status;
                }
            }
        }
    } else if (layer->lowerLayer != nullptr) {
        // A quality layer carries no reference handling: it is its base quality layer's.
        const ZetH264SqLyrData *lower = layer->lowerLayer;
        *r = lower->refPicHandling;
        layer->store_ref_base_pic_flag = lower->store_ref_base_pic_flag;
        layer->predWeightTable = lower->predWeightTable;
        if (predicted) {
            h->num_ref_idx_l0_active_minus1 = lower->refPicHandling.num_ref_idx_l0_active_minus1;
            h->predWeightTable = lower->predWeightTable;
        }
    }

    // Intra slices have a single set of CABAC start values, so the choice is coded only for
    // predicted ones.
    if (pps->entropy_coding_mode_flag && !(kind == ZET_H264_SLICE_I || kind == ZET_H264_SLICE_EI))
        h->cabac_init_idc = UeByte(s);
    const int32_t qpDelta = Se(s);
    // Summed in 64 bits because the delta is an unchecked 32-bit value and could overflow. With an
    // initial value of 2 and a delta of -4 the QP is 24. The range test comes before the narrowing
    // below.
    const int64_t qp = (int64_t)qpDelta + pps->pic_init_qp_minus26 + 26;
    if (qp < 0 || qp > 51) {
        ZET_H264_SYNTAX_LOG(function, "Invalid slice_qp_delta (%d) resulting in invalid QP value of %u", qpDelta,
                            (unsigned)(uint8_t)qp);
        return ZET_H264_STATUS_INVALID_QP;
    }
    h->slice_qp_delta = (int8_t)qpDelta;
    context->sliceQp = (uint8_t)qp;
    context->qpY = (uint8_t)qp;
    layer->sliceQp = (uint32_t)qp;
    if (pps->deblocking_filter_control_present_flag) {
        h->disable_deblocking_filter_idc = UeByte(s);
        // A value of 1 turns the filter off, so no offsets follow. Without the control syntax the
        // zeroed header stands: filter on, offsets 0.
        if (h->disable_deblocking_filter_idc != 1) {
            h->slice_alpha_c0_offset_div2 = Se8(s);
            h->slice_beta_offset_div2 = Se8(s);
        }
    }

    // Set before the SVC fields are parsed, as they may replace it with a coded value.
    h->scan_idx_end = 15;
    if (svc) {
        const uint32_t status = ParseInterLayerFields(s, sps, layer, h);
        if (status != ZET_H264_STATUS_OK)
            return status;
    }
    *bitCount = s->bitPosition - start;
    // Slice data must follow the header, so a header that uses up the payload is refused even if
    // every field was valid. The bit count has already been set by then.
    if (s->byteIndex >= s->bytesLeft) {
        ZET_H264_SYNTAX_LOG(function, "Invalid bitstream: no more bits to read after the slice header");
        return ZET_H264_STATUS_INVALID_BITSTREAM;
    }
    return result;
}

} // namespace

// Both lists are indexed directly by id, so they need room for ZET_H264_MAX_SPS and
// ZET_H264_MAX_PPS entries.
uint32_t ZetGetSliceHeaderAvc(ZetH264Sps *spsList, ZetH264Pps *ppsList, ZetH264SqLyrData *layer,
                              ZetH264SliceCtx *context, uint32_t *bitCount) {
    return ParseSliceHeader(spsList, ppsList, layer, context, bitCount, false);
}

// SVC slices look up their SPS in the list of subset SPSs, which has its own ids; the PPS list is
// used in the same way as for AVC.
uint32_t ZetGetSliceHeaderSvc(ZetH264Sps *subsetSpsList, ZetH264Pps *ppsList, ZetH264SqLyrData *layer,
                              ZetH264SliceCtx *context, uint32_t *bitCount) {
    return ParseSliceHeader(subsetSpsList, ppsList, layer, context, bitCount, true);
}

// Stores the base picture fields straight in the layer, without a slice context. The store flag is
// cleared first, so a unit that is not a reference leaves it at 0 instead of at the value of an
// earlier unit.
uint32_t ZetGetPrefixNalUnitRbsp(ZetBitstream *stream, ZetH264SqLyrData *layer) {
    const ZetH264NalHeader &nal = layer->nal;
    layer->store_ref_base_pic_flag = 0;
    if (nal.nal_ref_idc != 0) {
        layer->store_ref_base_pic_flag = (uint8_t)Bits(stream, 1);
        layer->refPicHandling.adaptive_ref_base_pic_marking_mode_flag = 0;
        if ((nal.use_ref_base_pic_flag || layer->store_ref_base_pic_flag) && !nal.idr_flag) {
            const uint32_t status = ParseBaseMarking(stream, &layer->refPicHandling, kPrefix);
            if (status != ZET_H264_STATUS_OK)
                return status;
        }
        // Extension data would follow a set bit and is not parsed, so the unit is refused before
        // the trailing bits are skipped.
        if (Bits(stream, 1) != 0) {
            ZET_H264_SYNTAX_LOG(kPrefix, "Decoding of prefix_nal_unit_additional_extension_flag is not supported");
            return ZET_H264_STATUS_PREFIX_EXTENSION;
        }
    }
    ZetH264BitReaderSkipTrailingBits(stream);
    return ZET_H264_STATUS_OK;
}

uint32_t ZetH264ReadRbspTrailingBits(ZetBitstream *stream) { return ZetH264BitReaderSkipTrailingBits(stream); }
