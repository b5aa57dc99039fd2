// SEI framing, user data and scalability information. Writers that must know
// a payload's size first write a placeholder size byte and fix it (and any
// 0xFF bytes it needs) once the payload is complete.
#include "h264/ZetH264Sei.h"

#include <cstdio>
#include <cstring>

#include "Os/ZetInit.h"
#include "h264/ZetH264SeiLayers.h"

namespace {

uint32_t U(ZetBitstream *s, uint32_t n) { return ZetH264BitReaderGetBits(s, n); }

// The full 32-bit value is returned so that callers can range-check a count before they narrow it
// to a 16-bit field.
uint32_t H264SeiUe(ZetBitstream *s) {
    uint32_t v;
    ZetH264BitReaderGetUe32(s, &v);
    return v;
}

uint32_t Put(ZetBitstream *s, uint32_t value, uint32_t n) { return ZetH264BitWriterPutBits(s, value, n); }
// The parameter is 16 bits wide, so a larger argument loses its high bits on the way in. Callers
// check their counts or pass 16-bit fields.
uint32_t PutUe(ZetBitstream *s, uint16_t value) { return ZetH264BitWriterPutUe(s, value); }

// Whole bytes between the position and the end of the valid data.
uint64_t BytesLeft(const ZetBitstream *s) {
    // bytesLeft is compared with the absolute bit position, so here it acts as the total of valid
    // bytes and not as a running remainder. With bytesLeft 10 and bitPosition 20 the result is (80
    // - 20) / 8 = 7, the partial byte being dropped.
    const uint64_t end = (uint64_t)s->bytesLeft * 8;
    return s->bitPosition < end ? (end - s->bitPosition) / 8 : 0;
}

// The comparison is strict: a cursor exactly at the end has read everything and is not past it.
// The parsers use this to leave count-driven loops early when a payload is shorter than its counts
// claim.
bool PastLength(const ZetBitstream *s) { return s->byteIndex > s->bytesLeft; }

// Reads the byte-sum coding that SEI uses for both type and size: bytes are added up until one
// differs from 0xFF. The bytes FF FF 5A give 255 + 255 + 90 = 600 and a return of 24 bits. With a
// null value nothing is read and the cursor stays put.
uint32_t ReadFfSum(ZetBitstream *s, uint64_t *value) {
    if (value == nullptr)
        return 0;
    // The sum is 64 bits wide so that a long run of 0xFF bytes cannot wrap round to a small,
    // plausible value.
    uint64_t sum = 0;
    uint32_t bits = 0;
    for (;;) {
        const uint32_t byte = U(s, 8);
        bits += 8;
        sum += byte;
        if (byte != 0xFF)
            break;
    }
    *value = sum;
    return bits;
}

// Writes payloadSize before the payload that follows the placeholder byte at
// sizeIndex, moving the payload on by one byte per 255. Returns the size bits.
uint32_t FixPayloadSize(ZetBitstream *s, uint32_t sizeIndex) {
    uint8_t *data = const_cast<uint8_t *>(s->data);
    // The size comes from the cursor and not from a bit count, so the payload has to end on a byte
    // boundary before this is called. The placeholder itself is excluded by the - 1.
    const uint32_t size = s->byteIndex - sizeIndex - 1;
    // A size of 600 gives extra = 2 and the bytes FF FF 5A. A size of exactly 255 gives extra = 1
    // and FF 00, because the last byte must differ from 0xFF to end the sum.
    const uint32_t extra = size / 255;
    if (extra > 0 && sizeIndex + 1 + extra < s->length) {
        const uint32_t room = s->length - (sizeIndex + 1 + extra);
        // Source and destination overlap whenever the payload is longer than the shift, hence
        // memmove. The move is clipped to the room left in the buffer, and it must come before the
        // size bytes are stored, since those overwrite the payload's first bytes.
        memmove(data + sizeIndex + 1 + extra, data + sizeIndex + 1, size < room ? size : room);
    }
    for (uint32_t i = 0; i <= extra; ++i)
        if (sizeIndex + i < s->length)
            data[sizeIndex + i] = i < extra ? 0xFF : (uint8_t)(size % 255);
    // The cursor follows the shifted payload even where the copy was clipped, so its position then
    // lies beyond the buffer length. bitOffset needs no change because the shift is in whole
    // bytes.
    s->bitPosition += 8 * extra;
    s->byteIndex += extra;
    return 8 * (extra + 1);
}

// A 1 bit and zeros up to the byte boundary, when not aligned.
uint32_t H264SeiAlignWithStopBit(ZetBitstream *s) { return s->bitOffset != 0 ? ZetH264BitWriterPutTrailingBits(s) : 0; }

// The entry starts zeroed, so its presence flags and counts are all clear until a parser, a copy
// or a setter fills them. Null means the allocation failed.
ZetH264SsiLayer *H264SeiNewLayer(ZetAllocator *allocator) {
    void *memory = ZetAllocatorAllocate(allocator, sizeof(ZetH264SsiLayer));
    return memory == nullptr ? nullptr : static_cast<ZetH264SsiLayer *>(memset(memory, 0, sizeof(ZetH264SsiLayer)));
}

// Entries up to count exist (allocatedLayers grows as they are made).
bool EnsureLayers(ZetH264ScalabilityInfo *info, uint32_t count) {
    // Growing is the one thing this does: a smaller count leaves the surplus entries in place for
    // reuse. A missing allocator matters only when a new entry is needed.
    while (info->allocatedLayers < count) {
        if (info->allocator == nullptr)
            return false;
        ZetH264SsiLayer *layer = H264SeiNewLayer(info->allocator);
        if (layer == nullptr)
            return false;
        // The count goes up with each stored entry, so after a failure part-way the entries
        // already made are still known and ZetH264ScalabilityInfoDestruct can release them.
        info->layers[info->allocatedLayers++] = layer;
    }
    return true;
}

// Both records must already hold num_layers_minus1 + 1 entries; ZetH264ScalabilityInfoAssign sees
// to that first. Layer contents are copied into the target's own entries, while the entry
// pointers, allocatedLayers and the allocator are left alone, so the two records share no memory.
void CopyHeader(ZetH264ScalabilityInfo *info, const ZetH264ScalabilityInfo *source) {
    info->temporal_id_nesting_flag = source->temporal_id_nesting_flag;
    info->priority_layer_info_present_flag = source->priority_layer_info_present_flag;
    info->priority_id_setting_flag = source->priority_id_setting_flag;
    info->num_layers_minus1 = source->num_layers_minus1;
    info->pr_num_dIds_minus1 = source->pr_num_dIds_minus1;
    memcpy(info->pr_dependency_id, source->pr_dependency_id, sizeof info->pr_dependency_id);
    memcpy(info->pr_num_minus1, source->pr_num_minus1, sizeof info->pr_num_minus1);
    memcpy(info->pr_id, source->pr_id, sizeof info->pr_id);
    memcpy(info->pr_profile_level_idc, source->pr_profile_level_idc, sizeof info->pr_profile_level_idc);
    memcpy(info->pr_avg_bitrate, source->pr_avg_bitrate, sizeof info->pr_avg_bitrate);
    memcpy(info->pr_max_bitrate, source->pr_max_bitrate, sizeof info->pr_max_bitrate);
    memcpy(info->priority_id_setting_uri, source->priority_id_setting_uri, sizeof info->priority_id_setting_uri);
    for (uint32_t i = 0; i <= source->num_layers_minus1; ++i)
        memcpy(info->layers[i], source->layers[i], sizeof(ZetH264SsiLayer));
}

// Tests the same conditions for its optional groups as ParseLayer does, so a change to one needs
// the same change in the other. On false, *bits is not updated, but whatever was put before the
// refusal stays in the stream and the cursor is not moved back.
bool WriteLayer(ZetBitstream *s, const ZetH264SsiLayer *l, uint32_t *bits) {
    uint32_t b = PutUe(s, l->layer_id);
    b += Put(s, l->priority_id, 6) + Put(s, l->discardable_flag, 1) + Put(s, l->dependency_id, 3) +
         Put(s, l->quality_id, 4) + Put(s, l->temporal_id, 3);
    // The list order is the order of the flags in the stream and must match the pointer list in
    // ParseLayer. A swapped pair would still parse, but would switch on the wrong optional groups.
    for (uint8_t flag : {l->sub_pic_layer_flag, l->sub_region_layer_flag, l->iroi_division_info_present_flag,
                         l->profile_level_info_present_flag, l->bitrate_info_present_flag,
                         l->frm_rate_info_present_flag, l->frm_size_info_present_flag,
                         l->layer_dependency_info_present_flag, l->parameter_sets_info_present_flag,
                         l->bitstream_restriction_info_present_flag, l->exact_inter_layer_pred_flag})
        b += Put(s, flag, 1);
    if (l->sub_pic_layer_flag || l->iroi_division_info_present_flag)
        b += Put(s, l->exact_sample_value_match_flag, 1);
    b += Put(s, l->layer_conversion_flag, 1) + Put(s, l->layer_output_flag, 1);
    if (l->profile_level_info_present_flag)
        b += Put(s, 0, 16) + Put(s, l->layer_level, 8);
    if (l->bitrate_info_present_flag)
        b += Put(s, l->avg_bitrate, 16) + Put(s, l->max_bitrate_layer, 16) +
             Put(s, l->max_bitrate_layer_representation, 16) + Put(s, l->max_bitrate_calc_window, 16);
    if (l->frm_rate_info_present_flag)
        b += Put(s, l->constant_frm_rate_idc, 2) + Put(s, l->avg_frm_rate, 16);
    // The frame size also goes out when only the region division flag is set, even though
    // frm_size_info_present_flag is then clear.
    if (l->frm_size_info_present_flag || l->iroi_division_info_present_flag)
        b += PutUe(s, l->frm_width_in_mbs_minus1) + PutUe(s, l->frm_height_in_mbs_minus1);
    if (l->sub_region_layer_flag) {
        b += PutUe(s, l->base_region_layer_id) + Put(s, l->dynamic_rect_flag, 1);
        if (!l->dynamic_rect_flag)
            b += Put(s, l->horizontal_offset, 16) + Put(s, l->vertical_offset, 16) + Put(s, l->region_width, 16) +
                 Put(s, l->region_height, 16);
    }
    if (l->sub_pic_layer_flag)
        b += PutUe(s, l->roi_id);
    if (l->iroi_division_info_present_flag) {
        b += Put(s, l->iroi_grid_flag, 1);
        if (l->iroi_grid_flag) {
            b += PutUe(s, l->grid_width_in_mbs_minus1) + PutUe(s, l->grid_height_in_mbs_minus1);
        } else {
            if (l->num_rois_minus1 != 0)
                return false; // the record holds one region
            b += PutUe(s, 0) + PutUe(s, l->first_mb_in_roi) + PutUe(s, l->roi_width_in_mbs_minus1) +
                 PutUe(s, l->roi_height_in_mbs_minus1);
        }
    }
    if (l->layer_dependency_info_present_flag) {
        // The limit is checked before the loop, because the count is also the bound for indexing
        // the delta array.
        if (l->num_directly_dependent_layers > ZET_H264_MAX_SSI_LAYERS)
            return false;
        b += PutUe(s, l->num_directly_dependent_layers);
        for (uint32_t j = 0; j < l->num_directly_dependent_layers; ++j)
            b += PutUe(s, l->directly_dependent_layer_id_delta_minus1[j]);
    } else {
        b += PutUe(s, l->layer_dependency_info_src_layer_id_delta);
    }
    if (l->parameter_sets_info_present_flag) {
        // These are the limits ParseLayer enforces, so a layer it would refuse is not written. The
        // loops below run up to and including the count, so a count of 31 uses 32 array entries.
        if (l->num_seq_parameter_sets > 31 || l->num_subset_seq_parameter_sets > 31 ||
            l->num_pic_parameter_sets_minus1 > 255)
            return false;
        // One more SPS and subset-SPS delta than the standard: what peers running this engine read.
        b += PutUe(s, l->num_seq_parameter_sets);
        for (uint32_t j = 0; j <= l->num_seq_parameter_sets; ++j)
            b += PutUe(s, l->seq_parameter_set_id_delta[j]);
        b += PutUe(s, l->num_subset_seq_parameter_sets);
        for (uint32_t j = 0; j <= l->num_subset_seq_parameter_sets; ++j)
            b += PutUe(s, l->subset_seq_parameter_set_id_delta[j]);
        b += PutUe(s, l->num_pic_parameter_sets_minus1);
        // This count is stored minus one, so the inclusive bound gives the exact number: a value
        // of 0 writes one delta and 255 writes 256.
        for (uint32_t j = 0; j <= l->num_pic_parameter_sets_minus1; ++j)
            b += PutUe(s, l->pic_parameter_set_id_delta[j]);
    } else {
        b += PutUe(s, l->parameter_sets_info_src_layer_id_delta);
    }
    if (l->bitstream_restriction_info_present_flag) {
        b += Put(s, l->motion_vectors_over_pic_boundaries_flag, 1);
        for (uint16_t v : {l->max_bytes_per_pic_denom, l->max_bits_per_mb_denom, l->log2_max_mv_length_horizontal,
                           l->log2_max_mv_length_vertical, l->max_num_reorder_frames, l->max_dec_frame_buffering})
            b += PutUe(s, v);
    }
    if (l->layer_conversion_flag) {
        b += PutUe(s, l->conversion_type_idc);
        for (int j = 0; j < 2; ++j) {
            b += Put(s, l->rewriting_info_flag[j], 1);
            if (l->rewriting_info_flag[j])
                b += Put(s, l->rewriting_profile_level_idc[j], 24) + Put(s, l->rewriting_avg_bitrate[j], 16) +
                     Put(s, l->rewriting_max_bitrate[j], 16);
        }
    }
    *bits += b;
    return true;
}

// One layer of a message; false refuses the message.
bool ParseLayer(ZetBitstream *s, ZetH264ScalabilityInfo *info, ZetH264SsiLayer *l) {
    // Nothing of an older message survives in an entry this one carries.
    memset(l, 0, sizeof *l);
    l->layer_id = (uint16_t)H264SeiUe(s);
    l->priority_id = (uint8_t)U(s, 6);
    l->discardable_flag = (uint8_t)U(s, 1);
    l->dependency_id = (uint8_t)U(s, 3);
    l->quality_id = (uint8_t)U(s, 4);
    l->temporal_id = (uint8_t)U(s, 3);
    // Pointers are listed so that one loop can fill the flags in stream order, the same order as
    // the flag list in WriteLayer. The values read here decide which of the later groups are
    // present.
    for (uint8_t *flag : {&l->sub_pic_layer_flag, &l->sub_region_layer_flag, &l->iroi_division_info_present_flag,
                          &l->profile_level_info_present_flag, &l->bitrate_info_present_flag,
                          &l->frm_rate_info_present_flag, &l->frm_size_info_present_flag,
                          &l->layer_dependency_info_present_flag, &l->parameter_sets_info_present_flag,
                          &l->bitstream_restriction_info_present_flag, &l->exact_inter_layer_pred_flag})
        *flag = (uint8_t)U(s, 1);
    if (l->sub_pic_layer_flag || l->iroi_division_info_present_flag)
        l->exact_sample_value_match_flag = (uint8_t)U(s, 1);
    l->layer_conversion_flag = (uint8_t)U(s, 1);
    l->layer_output_flag = (uint8_t)U(s, 1);
    // The field is 24 bits wide, but the cast keeps just its low 8 bits, the level. A value of
    // 0x64001E leaves 0x1E, so layer_level becomes 30 and the upper 16 bits are dropped.
    if (l->profile_level_info_present_flag)
        l->layer_level = (uint8_t)U(s, 24);
    if (l->bitrate_info_present_flag) {
        l->avg_bitrate = (uint16_t)U(s, 16);
        l->max_bitrate_layer = (uint16_t)U(s, 16);
        l->max_bitrate_layer_representation = (uint16_t)U(s, 16);
        l->max_bitrate_calc_window = (uint16_t)U(s, 16);
    }
    if (l->frm_rate_info_present_flag) {
        l->constant_frm_rate_idc = (uint8_t)U(s, 2);
        l->avg_frm_rate = (uint16_t)U(s, 16);
    }
    if (l->frm_size_info_present_flag || l->iroi_division_info_present_flag) {
        l->frm_width_in_mbs_minus1 = (uint16_t)H264SeiUe(s);
        l->frm_height_in_mbs_minus1 = (uint16_t)H264SeiUe(s);
    }
    if (l->sub_region_layer_flag) {
        l->base_region_layer_id = (uint16_t)H264SeiUe(s);
        l->dynamic_rect_flag = (uint8_t)U(s, 1);
        if (!l->dynamic_rect_flag) {
            l->horizontal_offset = (uint16_t)U(s, 16);
            l->vertical_offset = (uint16_t)U(s, 16);
            l->region_width = (uint16_t)U(s, 16);
            l->region_height = (uint16_t)U(s, 16);
        }
    }
    if (l->sub_pic_layer_flag)
        l->roi_id = (uint16_t)H264SeiUe(s);
    if (l->iroi_division_info_present_flag) {
        l->iroi_grid_flag = (uint8_t)U(s, 1);
        if (l->iroi_grid_flag) {
            l->grid_width_in_mbs_minus1 = (uint16_t)H264SeiUe(s);
            l->grid_height_in_mbs_minus1 = (uint16_t)H264SeiUe(s);
        } else {
            // The value is the region count minus one. The record has room for one region, so
            // anything but 0 refuses the message, as WriteLayer does for num_rois_minus1.
            if (H264SeiUe(s) != 0)
                return false;
            l->first_mb_in_roi = (uint16_t)H264SeiUe(s);
            l->roi_width_in_mbs_minus1 = (uint16_t)H264SeiUe(s);
            l->roi_height_in_mbs_minus1 = (uint16_t)H264SeiUe(s);
        }
    }
    if (l->layer_dependency_info_present_flag) {
        // The count is kept in 32 bits until it has passed the limit. Narrowed first, 65537 would
        // turn into 1 and slip through the check.
        const uint32_t count = H264SeiUe(s);
        if (count > ZET_H264_MAX_SSI_LAYERS)
            return false;
        l->num_directly_dependent_layers = (uint16_t)count;
        for (uint32_t j = 0; j < count; ++j) {
            l->directly_dependent_layer_id_delta_minus1[j] = (uint16_t)H264SeiUe(s);
            // Turns the coded distance into an absolute id: in layer 5 a coded value of 1 gives 5
            // - 1 - 1 = 3. Both forms are kept, since WriteLayer uses the deltas and
            // ZetH264SsiLayerGetDependentLayerIds hands out the ids.
            l->dependent_layer_id[j] = (uint16_t)(l->layer_id - l->directly_dependent_layer_id_delta_minus1[j] - 1);
        }
    } else {
        // Without dependency data of its own, the layer takes over the list of an earlier one,
        // found by going back delta positions.
        const uint32_t delta = H264SeiUe(s);
        l->layer_dependency_info_src_layer_id_delta = (uint16_t)delta;
        // The subtraction is done in signed 64 bits so that a delta larger than the layer's id
        // shows up as a negative position instead of wrapping. Layer 4 with delta 2 gives position
        // 2.
        const int64_t position = (int64_t)l->layer_id - delta;
        if (position < 0 || position >= ZET_H264_MAX_SSI_LAYERS || position >= info->allocatedLayers)
            return false;
        // The position is an index into the entry table, not a search for a matching layer_id, so
        // this relies on layers being stored at the index equal to their id.
        const ZetH264SsiLayer *from = info->layers[position];
        l->num_directly_dependent_layers = from->num_directly_dependent_layers;
        // The resolved ids are copied, but the source's delta array is not, so the coded deltas of
        // this entry stay zero.
        memcpy(l->dependent_layer_id, from->dependent_layer_id, sizeof l->dependent_layer_id);
    }
    if (l->parameter_sets_info_present_flag) {
        // Entries 0..n after each SPS count: one more than the standard, as peers running this engine write.
        const uint32_t sps = H264SeiUe(s);
        if (sps > 31)
            return false;
        l->num_seq_parameter_sets = (uint16_t)sps;
        // The end test stops the loop once the payload has run out, so entries not reached keep
        // the zeros set at the top of the function.
        for (uint32_t j = 0; j <= sps && !PastLength(s); ++j)
            l->seq_parameter_set_id_delta[j] = (uint16_t)H264SeiUe(s);
        const uint32_t subset = H264SeiUe(s);
        if (subset > 31)
            return false;
        l->num_subset_seq_parameter_sets = (uint16_t)subset;
        for (uint32_t j = 0; j <= subset && !PastLength(s); ++j)
            l->subset_seq_parameter_set_id_delta[j] = (uint16_t)H264SeiUe(s);
        const uint32_t pps = H264SeiUe(s);
        if (pps > 255)
            return false;
        l->num_pic_parameter_sets_minus1 = (uint16_t)pps;
        for (uint32_t j = 0; j <= pps && !PastLength(s); ++j)
            l->pic_parameter_set_id_delta[j] = (uint16_t)H264SeiUe(s);
    } else {
        // Unlike the dependency delta above, this one is just stored. The parameter set ids of the
        // layer it refers to are not looked up or copied.
        l->parameter_sets_info_src_layer_id_delta = (uint16_t)H264SeiUe(s);
    }
    if (l->bitstream_restriction_info_present_flag) {
        l->motion_vectors_over_pic_boundaries_flag = (uint8_t)U(s, 1);
        for (uint16_t *v : {&l->max_bytes_per_pic_denom, &l->max_bits_per_mb_denom, &l->log2_max_mv_length_horizontal,
                            &l->log2_max_mv_length_vertical, &l->max_num_reorder_frames, &l->max_dec_frame_buffering})
            *v = (uint16_t)H264SeiUe(s);
    }
    if (l->layer_conversion_flag) {
        l->conversion_type_idc = (uint16_t)H264SeiUe(s);
        for (int j = 0; j < 2; ++j) {
            l->rewriting_info_flag[j] = (uint8_t)U(s, 1);
            if (l->rewriting_info_flag[j]) {
                l->rewriting_profile_level_idc[j] = (uint16_t)U(s, 24);
                l->rewriting_avg_bitrate[j] = (uint16_t)U(s, 16);
                l->rewriting_max_bitrate[j] = (uint16_t)U(s, 16);
            }
        }
    }
    return true;
}

// Walks the messages of an SEI RBSP. The visitor sees each message's index,
// type, size and the cursor at its payload; it returns false to stop.
template <typename Visit> ZetH264CodecStatus WalkMessages(const ZetDataBuffer *rbsp, Visit visit) {
    // The limit is tested before the cursor is built, so an oversized RBSP is refused without a
    // single visit.
    if (rbsp->length > ZET_H264_MAX_NAL_UNIT_SIZE)
        return ZET_H264_STATUS_BITSTREAM_TOO_LARGE;
    ZetBitstream s;
    ZetBitstreamConstruct(&s, rbsp->data, rbsp->length, ZET_FALSE);
    // When there is no message data at all, the visitor does not run and the result is OK.
    for (uint32_t index = 0; ZetH264MoreRbspData(&s); ++index) {
        uint64_t type, size;
        ZetH264SeiReadPayloadType(&s, &type);
        ZetH264SeiReadPayloadSize(&s, &size);
        // A payload is never read past the RBSP.
        if (size > BytesLeft(&s))
            return ZET_H264_STATUS_INVALID_SEI;
        // The status starts as OK, so a visitor that returns false without setting it ends the
        // walk early as a success. One that wants an error sets it before returning false.
        ZetH264CodecStatus status = ZET_H264_STATUS_OK;
        if (!visit(index, type, size, &s, &status))
            return status;
        // The walk moves on by the announced size, not by what the visitor read. The size was
        // checked against the remaining bytes, so the narrowing loses nothing. All three position
        // fields have to be updated together, or later reads would start from a mixed position.
        s.bitPosition += (uint32_t)size * 8;
        s.byteIndex = s.bitPosition >> 3;
        s.bitOffset = s.bitPosition & 7;
    }
    return ZET_H264_STATUS_OK;
}

} // namespace

// Type and size share one coding, so both functions go through ReadFfSum and return the number of
// bits consumed.
uint32_t ZetH264SeiReadPayloadType(ZetBitstream *s, uint64_t *value) { return ReadFfSum(s, value); }
uint32_t ZetH264SeiReadPayloadSize(ZetBitstream *s, uint64_t *value) { return ReadFfSum(s, value); }

ZetH264CodecStatus ZetH264SeiScanMessages(const ZetDataBuffer *rbsp, ZetH264SeiMessageList *list) {
    // The count is cleared first, so after an error the list holds the messages found before it
    // and nothing from an earlier scan.
    list->count = 0;
    return WalkMessages(rbsp, [&](uint32_t, uint64_t type, uint64_t, ZetBitstream *, ZetH264CodecStatus *status) {
        // Reaching the capacity is an error only when a further message turns up; an RBSP with
        // exactly that many messages still succeeds.
        if (list->count >= ZET_H264_MAX_SEI_MESSAGES) {
            *status = ZET_H264_STATUS_SEI_NUM_TOO_LARGE;
            return false;
        }
        // Oversized types are clamped instead of cut off. Plain narrowing would store 4294967301
        // as 5 and make the message look like another type.
        list->payloadTypes[list->count++] = type > UINT32_MAX ? UINT32_MAX : (uint32_t)type;
        return true;
    });
}

ZetH264CodecStatus ZetH264SeiParseMessage(const ZetDataBuffer *rbsp, uint32_t index, uint32_t payloadType,
                                          void *record) {
    return WalkMessages(rbsp, [&](uint32_t i, uint64_t type, uint64_t size, ZetBitstream *s,
                                  ZetH264CodecStatus *status) {
        // Messages before the wanted one are skipped by WalkMessages without being parsed. If the
        // index lies past the last message, the walk ends with OK and the record is untouched.
        if (i != index)
            return true;
        // The record is passed as an untyped pointer, and payloadType is the caller's statement of
        // what it points to. Checking it against the stream keeps the casts below from treating
        // the record as a different structure.
        if (type != payloadType) {
            *status = ZET_H264_STATUS_INVALID_SEI;
            return false;
        }
        // The parser sees only its payload: bytes after it read as 0.
        ZetBitstream payload;
        // The payload gets its own cursor that starts at zero. The parsers therefore measure
        // positions from the payload's start, and the walk's cursor is not disturbed.
        ZetBitstreamConstruct(&payload, s->data + s->byteIndex, (uint32_t)size, ZET_FALSE);
        uint32_t bits;
        switch (type) {
        case ZET_H264_SEI_SCALABILITY_INFO:
            bits = ZetH264ParseScalabilityInfoSei(static_cast<ZetH264ScalabilityInfo *>(record), &payload);
            break;
        case ZET_H264_SEI_LAYERS_NOT_PRESENT:
            bits = ZetH264ParseLayersNotPresentSei(static_cast<ZetH264LayersNotPresent *>(record), &payload);
            break;
        case ZET_H264_SEI_SCALABLE_NESTING:
            bits = ZetH264ParseScalableNestingSei(static_cast<ZetH264ScalableNesting *>(record), &payload);
            break;
        case ZET_H264_SEI_TL0_DEP_REP_INDEX:
            bits = ZetH264ParseTl0PicIdxSei(static_cast<ZetH264Tl0PicIdx *>(record), &payload);
            break;
        // A type without a parser here ends the walk with OK and leaves the record as it was.
        default:
            return false;
        }
        // A parser returns the bits it consumed, or 0 when it refuses. A 12-byte payload must give
        // exactly 96, so both a refusal and a payload with bytes left over or too few are reported
        // as invalid.
        if (bits != 8 * size)
            *status = ZET_H264_STATUS_INVALID_SEI;
        return false;
    });
}

// Leaves an empty record that owns nothing. The allocator is kept because assigning or parsing may
// need to grow the payload later.
ZetH264UserDataSei *ZetH264UserDataSeiConstructDefault(ZetH264UserDataSei *sei, ZetAllocator *allocator) {
    memset(sei, 0, sizeof *sei);
    sei->allocator = allocator;
    return sei;
}

ZetH264UserDataSei *ZetH264UserDataSeiConstruct(ZetH264UserDataSei *sei, const uint8_t *uuid, const uint8_t *payload,
                                                uint32_t length, ZetAllocator *allocator) {
    ZetH264UserDataSeiConstructDefault(sei, allocator);
    memcpy(sei->uuid_iso_iec_11578, uuid, ZET_H264_USER_DATA_UUID_SIZE);
    // Zero length needs no buffer, so payload stays null and capacity 0, which the destructor
    // takes as nothing to free.
    if (length == 0)
        return sei;
    sei->payload = static_cast<uint8_t *>(ZetAllocatorAllocate(allocator, length));
    // On failure the record is still in its empty state with the UUID set, because capacity is
    // assigned only after the allocation has succeeded.
    if (sei->payload == nullptr)
        return nullptr;
    sei->capacity = length;
    // A null payload reserves the buffer but leaves length at 0, so the reserved bytes do not
    // count as content.
    if (payload != nullptr) {
        memcpy(sei->payload, payload, length);
        sei->length = length;
    }
    return sei;
}

ZetH264UserDataSei *ZetH264UserDataSeiConstructCodecVersion(ZetH264UserDataSei *sei, uint32_t codecVersion,
                                                            ZetAllocator *allocator) {
    char text[64];
    // The text starts with the codec version in decimal and a colon, for example \"3:\". The
    // largest 32-bit value takes 10 digits, so the prefix is at most 11 characters and leaves at
    // least 53 of the 64 for the version text.
    const int prefix = snprintf(text, sizeof text, "%u:", codecVersion);
    const int length = prefix + ZetVersionFormat(ZetVersionGet(), text + prefix, sizeof text - (size_t)prefix);
    return ZetH264UserDataSeiConstruct(sei, reinterpret_cast<const uint8_t *>(ZET_H264_CODEC_VERSION_UUID),
                                       reinterpret_cast<const uint8_t *>(text), (uint32_t)length, allocator);
}

ZetH264UserDataSei *ZetH264UserDataSeiAssign(ZetH264UserDataSei *sei, const ZetH264UserDataSei *source) {
    // The new buffer is obtained before the old one is released, so a failed allocation leaves the
    // record as it was. It is sized by the source's capacity, not its length: a source of 20 bytes
    // in a buffer of 32 gives 32 here. A buffer that is already large enough is reused.
    if (sei->capacity < source->length) {
        uint8_t *payload = static_cast<uint8_t *>(ZetAllocatorAllocate(sei->allocator, source->capacity));
        if (payload == nullptr)
            return nullptr;
        if (sei->capacity > 0)
            ZetAllocatorDeallocate(sei->allocator, sei->payload, sei->capacity);
        sei->payload = payload;
        sei->capacity = source->capacity;
    }
    memcpy(sei->uuid_iso_iec_11578, source->uuid_iso_iec_11578, ZET_H264_USER_DATA_UUID_SIZE);
    // The source may have no buffer at all when its length is 0, so the copy is skipped.
    if (source->length > 0)
        memcpy(sei->payload, source->payload, source->length);
    sei->length = source->length;
    return sei;
}

void ZetH264UserDataSeiDestruct(ZetH264UserDataSei *sei) {
    // A nonzero capacity marks an owned buffer. It is cleared below, so a second call frees
    // nothing, and the allocator stays so that the record can be filled again.
    if (sei->capacity > 0)
        ZetAllocatorDeallocate(sei->allocator, sei->payload, sei->capacity);
    sei->payload = nullptr;
    sei->capacity = sei->length = 0;
}

uint32_t ZetH264WriteUserDataUnregisteredSei(const ZetH264UserDataSei *sei, ZetBitstream *s) {
    // The total is computed in 64 bits so that a very large length cannot wrap below the limit. At
    // 255 the single size byte would be 0xFF, which announces another size byte, so 254 is the
    // largest total. A refusal returns 0 before anything is written.
    const uint64_t size = (uint64_t)sei->length + ZET_H264_USER_DATA_UUID_SIZE;
    // The size is written as one byte.
    if (size >= 255)
        return 0;
    uint32_t bits = Put(s, (uint32_t)size, 8);
    for (uint8_t byte : sei->uuid_iso_iec_11578)
        bits += Put(s, byte, 8);
    for (uint32_t i = 0; i < sei->length; ++i)
        bits += Put(s, sei->payload[i], 8);
    return bits;
}

// The caller has already read the type and size, and the cursor stands at the UUID. The returned
// bits cover the payload alone, whereas the writer's result also includes its size byte.
uint32_t ZetH264ParseUserDataUnregisteredSei(ZetH264UserDataSei *sei, ZetBitstream *s, uint64_t payloadSize) {
    if (payloadSize < ZET_H264_USER_DATA_UUID_SIZE || payloadSize > BytesLeft(s))
        return 0;
    const uint32_t length = (uint32_t)payloadSize - ZET_H264_USER_DATA_UUID_SIZE;
    // The buffer is grown before the first read, so a failed allocation leaves the cursor and the
    // previous content unchanged.
    if (sei->capacity < length) {
        uint8_t *payload = static_cast<uint8_t *>(ZetAllocatorAllocate(sei->allocator, length));
        if (payload == nullptr)
            return 0;
        if (sei->capacity > 0)
            ZetAllocatorDeallocate(sei->allocator, sei->payload, sei->capacity);
        sei->payload = payload;
        sei->capacity = length;
    }
    for (uint8_t &byte : sei->uuid_iso_iec_11578)
        byte = (uint8_t)U(s, 8);
    for (uint32_t i = 0; i < length; ++i)
        sei->payload[i] = (uint8_t)U(s, 8);
    sei->length = length;
    return (uint32_t)payloadSize * 8;
}

ZetH264ScalabilityInfo *ZetH264ScalabilityInfoConstruct(ZetH264ScalabilityInfo *info, uint32_t layers,
                                                        ZetAllocator *allocator) {
    // Valid counts run from 1 to the maximum. Zero is refused because the count is stored minus
    // one and could not be represented.
    if (info == nullptr || layers == 0 || layers > ZET_H264_MAX_SSI_LAYERS)
        return nullptr;
    memset(info, 0, sizeof *info);
    info->allocator = allocator;
    if (!EnsureLayers(info, layers)) {
        ZetH264ScalabilityInfoDestruct(info);
        return nullptr;
    }
    info->num_layers_minus1 = (uint16_t)(layers - 1);
    // Default ids come from the index like digits: temporal runs fastest over 8 values, then
    // dependency over 8, then quality. Index 75 gets temporal 75 % 8 = 3, dependency (75 >> 3) % 8
    // = 1 and quality 75 >> 6 = 1.
    for (uint32_t i = 0; i < layers; ++i) {
        info->layers[i]->layer_id = (uint16_t)i;
        info->layers[i]->temporal_id = (uint8_t)(i % 8);
        info->layers[i]->dependency_id = (uint8_t)((i >> 3) % 8);
        info->layers[i]->quality_id = (uint8_t)((i >> 6) % 16);
    }
    return info;
}

ZetH264ScalabilityInfo *ZetH264ScalabilityInfoConstructCopy(ZetH264ScalabilityInfo *info,
                                                            const ZetH264ScalabilityInfo *source) {
    // Clearing the record first leaves it without entries or an allocator, so the assignment takes
    // over the source's allocator and makes new entries with it.
    memset(info, 0, sizeof *info);
    return ZetH264ScalabilityInfoAssign(info, source);
}

ZetH264ScalabilityInfo *ZetH264ScalabilityInfoAssign(ZetH264ScalabilityInfo *info,
                                                     const ZetH264ScalabilityInfo *source) {
    // A source whose count goes beyond its existing entries is refused, since the copy would
    // follow missing pointers.
    if (info == nullptr || source == nullptr || source->num_layers_minus1 >= source->allocatedLayers)
        return nullptr;
    // Entries already held stay with the allocator that made them.
    if (info->allocator == nullptr)
        info->allocator = source->allocator;
    // Room is made before anything is copied, so when this fails the target's header and layer
    // contents are unchanged, though it may have gained some blank entries.
    if (!EnsureLayers(info, source->num_layers_minus1 + 1u))
        return nullptr;
    CopyHeader(info, source);
    return info;
}

void ZetH264ScalabilityInfoDestruct(ZetH264ScalabilityInfo *info) {
    // The loop goes by allocatedLayers and not by the message's layer count, which may be lower
    // after a shorter message was parsed or the count was reduced. Otherwise the surplus entries
    // would leak.
    for (uint32_t i = 0; i < info->allocatedLayers; ++i) {
        ZetAllocatorDeallocate(info->allocator, info->layers[i], sizeof(ZetH264SsiLayer));
        info->layers[i] = nullptr;
    }
    info->allocatedLayers = 0;
    info->num_layers_minus1 = 0;
}

uint32_t ZetH264WriteScalabilityInfoSei(ZetBitstream *s, const ZetH264ScalabilityInfo *info) {
    // The payload size is worked out from byte positions, so writing has to start on a byte
    // boundary. These checks come before the first write; a refusal further down also returns 0,
    // but by then the cursor has moved.
    if (s->bitOffset != 0 || info->num_layers_minus1 >= ZET_H264_MAX_SSI_LAYERS ||
        info->num_layers_minus1 >= info->allocatedLayers)
        return 0;
    const uint32_t sizeIndex = s->byteIndex;
    Put(s, 0, 8); // payloadSize, fixed at the end (counted there)
    uint32_t bits = Put(s, info->temporal_id_nesting_flag, 1) + Put(s, info->priority_layer_info_present_flag, 1) +
                    Put(s, info->priority_id_setting_flag, 1) + PutUe(s, info->num_layers_minus1);
    // The layer count is stored minus one, hence the inclusive bound. A single refused layer gives
    // up the whole message.
    for (uint32_t i = 0; i <= info->num_layers_minus1; ++i)
        if (!WriteLayer(s, info->layers[i], &bits))
            return 0;
    if (info->priority_layer_info_present_flag) {
        // Limits on the minus-one counts: at most three dependency ids here and at most two
        // priority entries for each below, the same as the parser accepts.
        if (info->pr_num_dIds_minus1 > 2)
            return 0;
        bits += PutUe(s, info->pr_num_dIds_minus1);
        for (uint32_t i = 0; i <= info->pr_num_dIds_minus1; ++i) {
            if (info->pr_num_minus1[i] > 1)
                return 0;
            bits += Put(s, info->pr_dependency_id[i], 3) + PutUe(s, info->pr_num_minus1[i]);
            for (uint32_t j = 0; j <= info->pr_num_minus1[i]; ++j)
                bits += PutUe(s, info->pr_id[i][j]) + Put(s, info->pr_profile_level_idc[i][j], 24) +
                        Put(s, info->pr_avg_bitrate[i][j], 16) + Put(s, info->pr_max_bitrate[i][j], 16);
        }
    }
    if (info->priority_id_setting_flag) {
        const void *end = memchr(info->priority_id_setting_uri, 0, ZET_H264_SSI_URI_SIZE);
        if (end == nullptr)
            return 0; // no terminator within 100 bytes
        // The terminator is counted and written, because the parser finds the end of the string by
        // it.
        const uint32_t length = (uint32_t)(static_cast<const char *>(end) - info->priority_id_setting_uri) + 1;
        for (uint32_t k = 0; k < length; ++k)
            bits += Put(s, (uint8_t)info->priority_id_setting_uri[k], 8);
    }
    // The stop bit and padding belong to the payload, so they have to be written before
    // FixPayloadSize measures it in whole bytes.
    bits += H264SeiAlignWithStopBit(s);
    // The placeholder was left out of bits because FixPayloadSize returns the final number of size
    // bits. A 10-byte payload gives 80 + 8 = 88; one of 300 bytes gives 2400 + 16 = 2416.
    return bits + FixPayloadSize(s, sizeIndex);
}

// Fills the record as it reads, so a return of 0 can leave it partly overwritten. The result
// counts the bits from the starting position, and ZetH264SeiParseMessage compares it with the
// announced size.
uint32_t ZetH264ParseScalabilityInfoSei(ZetH264ScalabilityInfo *info, ZetBitstream *s) {
    const uint32_t start = s->bitPosition;
    info->temporal_id_nesting_flag = (uint8_t)U(s, 1);
    info->priority_layer_info_present_flag = (uint8_t)U(s, 1);
    info->priority_id_setting_flag = (uint8_t)U(s, 1);
    const uint32_t layers = H264SeiUe(s);
    // The coded value is the count minus one, so it must stay below the maximum. The entries are
    // made before num_layers_minus1 is set, which keeps the count from pointing past what exists.
    if (layers >= ZET_H264_MAX_SSI_LAYERS || !EnsureLayers(info, layers + 1))
        return 0;
    info->num_layers_minus1 = (uint16_t)layers;
    // Layers are parsed in ascending order because a later one may copy its dependencies from an
    // entry already filled. The end test stops the loop when the payload runs out.
    for (uint32_t i = 0; i <= layers && !PastLength(s); ++i)
        if (!ParseLayer(s, info, info->layers[i]))
            return 0;
    if (info->priority_layer_info_present_flag) {
        const uint32_t dIds = H264SeiUe(s);
        if (dIds > 2)
            return 0;
        info->pr_num_dIds_minus1 = (uint16_t)dIds;
        for (uint32_t i = 0; i <= dIds; ++i) {
            info->pr_dependency_id[i] = (uint8_t)U(s, 3);
            const uint32_t n = H264SeiUe(s);
            if (n > 1)
                return 0;
            info->pr_num_minus1[i] = (uint16_t)n;
            for (uint32_t j = 0; j <= n; ++j) {
                info->pr_id[i][j] = (uint16_t)H264SeiUe(s);
                info->pr_profile_level_idc[i][j] = U(s, 24);
                info->pr_avg_bitrate[i][j] = (uint16_t)U(s, 16);
                info->pr_max_bitrate[i][j] = (uint16_t)U(s, 16);
            }
        }
    }
    // The string has no length in the stream. Reading stops at the zero byte, which is stored too,
    // so an accepted string is always terminated inside its array.
    if (info->priority_id_setting_flag) {
        uint32_t k = 0;
        for (; k < ZET_H264_SSI_URI_SIZE; ++k) {
            info->priority_id_setting_uri[k] = (char)U(s, 8);
            if (info->priority_id_setting_uri[k] == 0)
                break;
        }
        if (k == ZET_H264_SSI_URI_SIZE)
            return 0; // no terminator within 100 bytes
    }
    // Alignment is judged from the payload's start. A payload that already ends on a byte boundary
    // has no trailing bits to skip, which matches H264SeiAlignWithStopBit on the writing side.
    if ((s->bitPosition - start) % 8 != 0)
        ZetH264BitReaderSkipTrailingBits(s);
    return s->bitPosition - start;
}

// The count is stored minus one, so a zeroed or destructed record still reports 1 although it has
// no entries. ZetH264ScalabilityInfoGetLayer returns null in that case.
uint32_t ZetH264ScalabilityInfoGetNumLayers(const ZetH264ScalabilityInfo *info) {
    return info == nullptr ? 0 : info->num_layers_minus1 + 1u;
}

ZetH264SsiLayer *ZetH264ScalabilityInfoGetLayer(const ZetH264ScalabilityInfo *info, uint32_t index) {
    // Two bounds apply: the layers the message carries and the entries that exist. The returned
    // entry still belongs to the record and is gone once the record is destructed.
    return info == nullptr || index > info->num_layers_minus1 || index >= info->allocatedLayers ? nullptr
                                                                                                 : info->layers[index];
}

ZetH264SsiLayer *ZetH264ScalabilityInfoFindLayerById(const ZetH264ScalabilityInfo *info, uint16_t id) {
    // A linear search in which the first entry wins when ids repeat. A null record fails the loop
    // condition at once and gives null.
    for (uint32_t i = 0; info != nullptr && i <= info->num_layers_minus1 && i < info->allocatedLayers; ++i)
        if (info->layers[i]->layer_id == id)
            return info->layers[i];
    return nullptr;
}

ZetH264SsiLayer *ZetH264ScalabilityInfoFindLayer(const ZetH264ScalabilityInfo *info, uint8_t temporalId,
                                                 uint8_t dependencyId, uint8_t qualityId) {
    for (uint32_t i = 0; info != nullptr && i <= info->num_layers_minus1 && i < info->allocatedLayers; ++i) {
        const ZetH264SsiLayer *l = info->layers[i];
        // All three ids must match, and the first such entry is returned.
        if (l->temporal_id == temporalId && l->dependency_id == dependencyId && l->quality_id == qualityId)
            return info->layers[i];
    }
    return nullptr;
}

ZetBool ZetH264ScalabilityInfoSetNumLayers(ZetH264ScalabilityInfo *info, uint32_t layers) {
    // Only as many layers as there are entries: a count of entries that do not exist would be followed.
    if (info == nullptr || layers == 0 || layers > info->allocatedLayers)
        return ZET_FALSE;
    // Entries above a lowered count are kept with their contents, so raising the count again
    // brings the old data back and does not give blank layers.
    info->num_layers_minus1 = (uint16_t)(layers - 1);
    return ZET_TRUE;
}

// For the three getters below, 255 cannot be a parsed value, because those ids have 3 or 4 bits. A
// layer id has 16 bits and can be 255 itself, so a caller that needs to tell the cases apart tests
// the pointer.
uint16_t ZetH264SsiLayerGetLayerId(const ZetH264SsiLayer *l) { return l == nullptr ? 255 : l->layer_id; }
uint8_t ZetH264SsiLayerGetTemporalId(const ZetH264SsiLayer *l) { return l == nullptr ? 255 : l->temporal_id; }
uint8_t ZetH264SsiLayerGetDependencyId(const ZetH264SsiLayer *l) { return l == nullptr ? 255 : l->dependency_id; }
uint8_t ZetH264SsiLayerGetQualityId(const ZetH264SsiLayer *l) { return l == nullptr ? 255 : l->quality_id; }
// The presence tests and the frame rate getter read through the pointer directly, so unlike the id
// getters they need a layer that is not null.
ZetBool ZetH264SsiLayerHasFrameRateInfo(const ZetH264SsiLayer *l) { return l->frm_rate_info_present_flag != 0; }
ZetBool ZetH264SsiLayerHasFrameSizeInfo(const ZetH264SsiLayer *l) { return l->frm_size_info_present_flag != 0; }
ZetBool ZetH264SsiLayerHasParameterSetsInfo(const ZetH264SsiLayer *l) {
    return l->parameter_sets_info_present_flag != 0;
}
ZetBool ZetH264SsiLayerHasDependencyInfo(const ZetH264SsiLayer *l) {
    // Dependencies are either listed in the layer itself or taken from another layer through a
    // nonzero delta.
    return l->layer_dependency_info_present_flag != 0 || l->layer_dependency_info_src_layer_id_delta != 0;
}
// The stored rate is fixed point with 256 steps to the unit: 7680 gives 30.0.
double ZetH264SsiLayerGetAverageFrameRate(const ZetH264SsiLayer *l) { return l->avg_frm_rate / 256.0; }
uint32_t ZetH264SsiLayerGetWidthInMbs(const ZetH264SsiLayer *l) {
    // The dimension is stored minus one, so 79 gives 80. A layer without size data holds 0 and
    // would report 1, which is why a caller needs to check for the size first; 0 is returned only
    // for a null layer.
    return l == nullptr ? 0 : l->frm_width_in_mbs_minus1 + 1u;
}
uint32_t ZetH264SsiLayerGetHeightInMbs(const ZetH264SsiLayer *l) {
    return l == nullptr ? 0 : l->frm_height_in_mbs_minus1 + 1u;
}
uint16_t ZetH264SsiLayerGetNumDependentLayers(const ZetH264SsiLayer *l) {
    // The 255 for a null layer is a marker and must not be used as a loop bound, since the id
    // getter below returns null for that same layer.
    return l == nullptr ? 255 : l->num_directly_dependent_layers;
}
const uint16_t *ZetH264SsiLayerGetDependentLayerIds(const ZetH264SsiLayer *l) {
    // Points into the layer itself, so it lives as long as the entry does. The number of
    // meaningful ids comes from ZetH264SsiLayerGetNumDependentLayers. WriteLayer does not use this
    // array but the coded deltas.
    return l == nullptr ? nullptr : l->dependent_layer_id;
}
uint16_t ZetH264SsiLayerGetSpsIdDelta(const ZetH264SsiLayer *l) {
    // Gives the first listed delta. It is also 0 when the layer was parsed without parameter set
    // data, so ZetH264SsiLayerHasParameterSetsInfo is needed to tell the two apart.
    return l == nullptr ? 255 : l->seq_parameter_set_id_delta[0];
}
uint16_t ZetH264SsiLayerGetPpsIdDelta(const ZetH264SsiLayer *l) {
    return l == nullptr ? 255 : l->pic_parameter_set_id_delta[0];
}

// Each setter returns its argument, so calls can be chained and a null passes through. Changing an
// id here does not adjust deltas or dependency lists that were based on the old one.
ZetH264SsiLayer *ZetH264SsiLayerSetLayerId(ZetH264SsiLayer *l, uint16_t id) {
    if (l != nullptr)
        l->layer_id = id;
    return l;
}
ZetH264SsiLayer *ZetH264SsiLayerSetTemporalId(ZetH264SsiLayer *l, uint8_t id) {
    // The value is stored unchecked, but WriteLayer gives this field 3 bits, so it should lie in 0
    // to 7. The same holds for the dependency id.
    if (l != nullptr)
        l->temporal_id = id;
    return l;
}
ZetH264SsiLayer *ZetH264SsiLayerSetDependencyId(ZetH264SsiLayer *l, uint8_t id) {
    if (l != nullptr)
        l->dependency_id = id;
    return l;
}
ZetH264SsiLayer *ZetH264SsiLayerSetQualityId(ZetH264SsiLayer *l, uint8_t id) {
    // The stream has 4 bits for this field, so usable values are 0 to 15.
    if (l != nullptr)
        l->quality_id = id;
    return l;
}
