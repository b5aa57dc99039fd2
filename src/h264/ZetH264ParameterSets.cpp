// Parameter-set records, writers and parsers. Every parser refusal is logged
// once at DEBUG under "ZetH264Decoder" with the file name "ZetH264DecSyntax";
// fields are read wide and range-checked, so a large code never aliases into a
// valid value by truncation.
#include "h264/ZetH264ParameterSets.h"

#include <cstring>

#include "h264/ZetH264SyntaxInternal.h"

namespace {

using namespace zet_h264_syntax;

// Profiles whose SPS carries chroma_format_idc and the bit depths.
bool HasChromaFields(uint8_t profile) {
    // In the H.264 SPS these profiles put chroma_format_idc, the bit depths, the bypass flag and
    // the scaling-matrix flag right after the id. For other profiles, such as 66 or 77,
    // log2_max_frame_num_minus4 comes next, so a wrong answer here would shift the reading of the
    // rest of the SPS.
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

// What a refused SPS is logged with.
struct SpsRefusal {
    // Name of the offending field, a string literal at the uses in this file. It stays null when
    // the error code alone says what was wrong.
    const char *field;
    uint32_t value;
};

// Fills in the detail and yields the general error code, so that a check can refuse in one return
// statement. Refusals with a code of their own bypass this and leave field null.
uint32_t Refuse(SpsRefusal *refusal, const char *field, uint32_t value) {
    refusal->field = field;
    refusal->value = value;
    return ZET_H264_SPS_GENERAL_ERROR;
}

// Parses one SPS, or subset SPS, from the reader's current position into sps. The record must be
// zeroed or hold an earlier parse, because its SVC VUI entries are released before it is cleared.
// A refusal after the id check leaves the record cleared and partly filled, so its content counts
// only with ZET_H264_SPS_OK. bitCount is not written by the refusals that come before the trailing
// bits.
uint32_t ParseSps(ZetBitstream *s, ZetH264Sps *sps, uint8_t subset, uint32_t *bitCount, ZetAllocator *allocator,
                  SpsRefusal *refusal) {
    const uint32_t start = s->bitPosition;
    // Profile, level and id are kept in locals until the id is accepted: an invalid id leaves the
    // old record as it was, and the memset below would wipe values stored earlier.
    const uint8_t profile = (uint8_t)Bits(s, 8);
    Bits(s, 8); // constraint flags
    const uint8_t level = (uint8_t)Bits(s, 8);
    const uint32_t id = Ue(s);
    if (id >= ZET_H264_MAX_SPS)
        return ZET_H264_SPS_INVALID_ID;
    // A record parsed before may hold SVC VUI entries; give them back first.
    ZetH264SvcVuiExtDestruct(&sps->svc_vui_ext);
    // Clearing gives the fields whose syntax is absent a value of 0, and sets the SVC VUI capacity
    // to 0, so a later extension allocates a fresh array.
    memset(sps, 0, sizeof *sps);
    sps->profile_idc = profile;
    sps->level_idc = level;
    sps->seq_parameter_set_id = (uint8_t)id;

    if (HasChromaFields(profile)) {
        // The accepted values are 4:2:0 chroma, 8-bit luma and chroma, no lossless bypass and no
        // scaling matrices. The scaling lists are not parsed, so reading cannot go on past a set
        // matrix flag.
        if (Ue(s) != 1)
            return ZET_H264_SPS_CHROMA_FORMAT;
        if (Ue(s) != 0)
            return ZET_H264_SPS_LUMA_BIT_DEPTH;
        if (Ue(s) != 0)
            return ZET_H264_SPS_CHROMA_BIT_DEPTH;
        if (Bits(s, 1) != 0)
            return ZET_H264_SPS_TRANSFORM_BYPASS;
        sps->seq_scaling_matrix_present_flag = (uint8_t)Bits(s, 1);
        if (sps->seq_scaling_matrix_present_flag)
            return ZET_H264_SPS_SCALING_MATRIX;
    }
    const uint32_t log2MaxFrameNum = Ue(s);
    // The limit of 12 gives 16-bit frame numbers: log2 is the value plus 4, so 12 means frame_num
    // wraps at 65536.
    if (log2MaxFrameNum > 12)
        return ZET_H264_SPS_MAX_FRAME_NUM;
    sps->log2_max_frame_num_minus4 = (uint8_t)log2MaxFrameNum;

    const uint32_t pocType = Ue(s);
    if (pocType > 2)
        return Refuse(refusal, "pic_order_cnt_type", pocType);
    sps->pic_order_cnt_type = (uint8_t)pocType;
    // Types 0 and 1 carry further fields, while type 2 has none and falls through to
    // max_num_ref_frames.
    if (pocType == 0) {
        const uint32_t lsb = Ue(s);
        if (lsb > 12)
            return Refuse(refusal, "log2_max_pic_order_cnt_lsb_minus4", lsb);
        sps->log2_max_pic_order_cnt_lsb_minus4 = (uint8_t)lsb;
    } else if (pocType == 1) {
        sps->delta_pic_order_always_zero_flag = (uint8_t)Bits(s, 1);
        sps->offset_for_non_ref_pic = Se(s);
        sps->offset_for_top_to_bottom_field = Se(s);
        const uint32_t cycle = Ue(s);
        // The bound keeps the count within its 8-bit field and limits the loop below to 255
        // offsets.
        if (cycle > 255)
            return Refuse(refusal, "num_ref_frames_in_pic_order_cnt_cycle", cycle);
        sps->num_ref_frames_in_pic_order_cnt_cycle = (uint8_t)cycle;
        for (uint32_t i = 0; i < cycle; ++i)
            sps->offset_for_ref_frame[i] = Se(s);
    }
    const uint32_t refFrames = Ue(s);
    if (refFrames > 16)
        return Refuse(refusal, "max_num_ref_frames", refFrames);
    sps->max_num_ref_frames = (uint8_t)refFrames;
    sps->gaps_in_frame_num_value_allowed_flag = (uint8_t)Bits(s, 1);
    // The size in macroblocks must fit 16 bits.
    const uint32_t widthMinus1 = Ue(s);
    // The value is a count minus 1, so 0xFFFE (65535 macroblocks) is the largest accepted; 0xFFFF
    // would mean 65536. A width of 1920 samples arrives as 119.
    if (widthMinus1 >= 0xFFFF)
        return Refuse(refusal, "pic_width_in_mbs_minus1", widthMinus1);
    const uint32_t heightMinus1 = Ue(s);
    if (heightMinus1 >= 0xFFFF)
        return Refuse(refusal, "pic_height_in_map_units_minus1", heightMinus1);
    sps->pic_width_in_mbs_minus1 = (uint16_t)widthMinus1;
    sps->pic_height_in_map_units_minus1 = (uint16_t)heightMinus1;
    // This is frame_mbs_only_flag. With 0, an mb_adaptive_frame_field_flag would follow and the
    // height would count field map units, so such streams are refused.
    if (Bits(s, 1) != 1)
        return ZET_H264_SPS_FIELD_CODING;
    sps->direct_8x8_inference_flag = (uint8_t)Bits(s, 1);
    sps->frame_cropping_flag = (uint8_t)Bits(s, 1);
    if (sps->frame_cropping_flag) {
        // The declarators are evaluated in order, which keeps the four reads in bitstream order.
        // The 64-bit type stops the sums and the doubling below from wrapping on large codes. For
        // 1080 lines in 68 macroblock rows, bottom is 4, and 2 * 4 is well below 16 * 68 = 1088.
        const uint64_t left = Ue(s), right = Ue(s), top = Ue(s), bottom = Ue(s);
        // Offsets count 2 luma samples; the crop must leave a picture.
        if (2 * (left + right) >= 16 * ((uint64_t)widthMinus1 + 1))
            return Refuse(refusal, "frame_crop_left_offset + frame_crop_right_offset", (uint32_t)(left + right));
        if (2 * (top + bottom) >= 16 * ((uint64_t)heightMinus1 + 1))
            return Refuse(refusal, "frame_crop_top_offset + frame_crop_bottom_offset", (uint32_t)(top + bottom));
        sps->frame_crop_left_offset = (uint16_t)left;
        sps->frame_crop_right_offset = (uint16_t)right;
        sps->frame_crop_top_offset = (uint16_t)top;
        sps->frame_crop_bottom_offset = (uint16_t)bottom;
    }
    // The short circuit skips the VUI parser when the present flag is 0. The parser's 0 can stand
    // for refusal because a parsed VUI takes up several bits even with its flags clear.
    if (Bits(s, 1) && ZetH264ParseVuiParameters(&sps->vui, s) == 0)
        return Refuse(refusal, "vui_parameters", 0);

    if (subset) {
        // The extension fields below belong to profile 83, scalable baseline. Other profiles in a
        // subset SPS are refused before any of its extension bits are read.
        if (profile != 83)
            return ZET_H264_SPS_PROFILE;
        sps->inter_layer_deblocking_filter_control_present_flag = (uint8_t)Bits(s, 1);
        sps->extended_spatial_scalability_idc = (uint8_t)Bits(s, 2);
        sps->chroma_phase_x_plus1_flag = (uint8_t)Bits(s, 1);
        sps->chroma_phase_y_plus1 = (uint8_t)Bits(s, 2);
        // Without explicit syntax the reference layer's chroma phase equals this layer's own. The
        // two copies stand unless extended_spatial_scalability_idc is 1, which brings its own
        // values.
        sps->seq_ref_layer_chroma_phase_x_plus1_flag = sps->chroma_phase_x_plus1_flag;
        sps->seq_ref_layer_chroma_phase_y_plus1 = sps->chroma_phase_y_plus1;
        if (sps->extended_spatial_scalability_idc == 1) {
            sps->seq_ref_layer_chroma_phase_x_plus1_flag = (uint8_t)Bits(s, 1);
            sps->seq_ref_layer_chroma_phase_y_plus1 = (uint8_t)Bits(s, 2);
            int32_t offsets[4];
            // The four offsets are read in the order left, top, right, bottom and checked at 32
            // bits, before the narrowing to int16_t below could change a value.
            for (int32_t &offset : offsets) {
                offset = Se(s);
                if (offset < INT16_MIN || offset > INT16_MAX)
                    return ZET_H264_SPS_EXTENDED_SPATIAL_SCALABILITY;
            }
            sps->seq_scaled_ref_layer_left_offset = (int16_t)offsets[0];
            sps->seq_scaled_ref_layer_top_offset = (int16_t)offsets[1];
            sps->seq_scaled_ref_layer_right_offset = (int16_t)offsets[2];
            sps->seq_scaled_ref_layer_bottom_offset = (int16_t)offsets[3];
            // Of the explicit geometry, just the right and bottom offsets may differ from zero:
            // the reference layer must share this layer's chroma phase and its top-left corner.
            if (sps->seq_ref_layer_chroma_phase_x_plus1_flag != sps->chroma_phase_x_plus1_flag ||
                sps->seq_ref_layer_chroma_phase_y_plus1 != sps->chroma_phase_y_plus1 || offsets[0] != 0 ||
                offsets[1] != 0)
                return ZET_H264_SPS_EXTENDED_SPATIAL_SCALABILITY;
        } else if (sps->extended_spatial_scalability_idc != 0) {
            // Reached for the values 2 and 3 of the two-bit field; 0 needs no further syntax here.
            return ZET_H264_SPS_EXTENDED_SPATIAL_SCALABILITY;
        }
        // The adaptive flag is in the stream only when this flag is set. Otherwise it keeps the 0
        // from the memset.
        sps->seq_tcoeff_level_prediction_flag = (uint8_t)Bits(s, 1);
        if (sps->seq_tcoeff_level_prediction_flag)
            sps->adaptive_tcoeff_level_prediction_flag = (uint8_t)Bits(s, 1);
        sps->slice_header_restriction_flag = (uint8_t)Bits(s, 1);
        // The memset cleared the allocator along with the record, so it has to be set again before
        // the extension parser, which refuses when it needs entries and has no allocator.
        sps->svc_vui_ext.allocator = allocator;
        if (Bits(s, 1) && ZetH264ParseSvcVuiExt(&sps->svc_vui_ext, s) == 0)
            return Refuse(refusal, "svc_vui_parameters_extension", 0);
        // This is additional_extension2_flag; the data that would follow a 1 is not parsed.
        if (Bits(s, 1) != 0)
            return ZET_H264_SPS_ADDITIONAL_EXTENSION_2;
    }
    // The trailing bits are consumed first, so the reported bit count includes them.
    ZetH264BitReaderSkipTrailingBits(s);
    *bitCount = s->bitPosition - start;
    // One length check after the last read stands in for a check after each field. It also refuses
    // an SPS whose HRD or SVC VUI loops stopped early because the data ran out.
    if (ZetH264BitReaderIsPastEnd(s))
        return Refuse(refusal, "length", s->bytesLeft);
    return ZET_H264_SPS_OK;
}

// Writes the two optional HRDs in the order ParseHrdPair reads them, NAL before VCL, and returns
// the number of bits written. The VUI and the SVC VUI entries share this part of the syntax.
uint32_t WriteHrdTimingFlags(ZetBitstream *s, uint8_t nalHrd, const ZetH264Hrd *nal, uint8_t vclHrd,
                             const ZetH264Hrd *vcl, uint8_t lowDelay) {
    uint32_t bits = ZetH264BitWriterPutBits(s, nalHrd, 1);
    if (nalHrd)
        bits += ZetH264WriteHrdParameters(nal, s);
    bits += ZetH264BitWriterPutBits(s, vclHrd, 1);
    if (vclHrd)
        bits += ZetH264WriteHrdParameters(vcl, s);
    // low_delay_hrd_flag exists in the stream only when at least one HRD does, so a set lowDelay
    // without an HRD is not written.
    if (nalHrd || vclHrd)
        bits += ZetH264BitWriterPutBits(s, lowDelay, 1);
    return bits;
}

// Both HRDs and the low-delay flag; false when an HRD is refused.
bool ParseHrdPair(ZetBitstream *s, uint8_t *nalHrd, ZetH264Hrd *nal, uint8_t *vclHrd, ZetH264Hrd *vcl,
                  uint8_t *lowDelay) {
    *nalHrd = (uint8_t)Bits(s, 1);
    if (*nalHrd && ZetH264ParseHrdParameters(nal, s) == 0)
        return false;
    *vclHrd = (uint8_t)Bits(s, 1);
    if (*vclHrd && ZetH264ParseHrdParameters(vcl, s) == 0)
        return false;
    // With neither HRD present, lowDelay keeps the value it had before the call.
    if (*nalHrd || *vclHrd)
        *lowDelay = (uint8_t)Bits(s, 1);
    return true;
}

// Loop guard for the HRD and SVC VUI parsers: a damaged count stops costing iterations once the
// reader has gone past its data. It does not refuse anything itself; for an SPS, ParseSps does
// that at its end.
bool H264ParameterSetsPastLength(const ZetBitstream *s) { return s->byteIndex > s->bytesLeft; }

} // namespace

// The HRD and VUI functions return the object they were given. An HRD owns no memory, so zeroing,
// struct assignment and an empty destructor are enough.
ZetH264Hrd *ZetH264HrdConstructDefault(ZetH264Hrd *hrd) { return (ZetH264Hrd *)memset(hrd, 0, sizeof *hrd); }
ZetH264Hrd *ZetH264HrdConstructCopy(ZetH264Hrd *hrd, const ZetH264Hrd *source) { return ZetH264HrdAssign(hrd, source); }
ZetH264Hrd *ZetH264HrdAssign(ZetH264Hrd *hrd, const ZetH264Hrd *source) {
    *hrd = *source;
    return hrd;
}
void ZetH264HrdDestruct(ZetH264Hrd *) {}

// A VUI contains its two HRDs by value, so one memset clears them and one assignment copies them
// along with the rest.
ZetH264Vui *ZetH264VuiConstructDefault(ZetH264Vui *vui) { return (ZetH264Vui *)memset(vui, 0, sizeof *vui); }
ZetH264Vui *ZetH264VuiConstructCopy(ZetH264Vui *vui, const ZetH264Vui *source) { return ZetH264VuiAssign(vui, source); }
ZetH264Vui *ZetH264VuiAssign(ZetH264Vui *vui, const ZetH264Vui *source) {
    *vui = *source;
    return vui;
}
void ZetH264VuiDestruct(ZetH264Vui *) {}

ZetH264SvcVuiExtEntry *ZetH264SvcVuiExtEntryConstructDefault(ZetH264SvcVuiExtEntry *entry) {
    // The entry functions pass null through as a null result, unlike their HRD and VUI
    // counterparts, which write to the object without a test.
    return entry == nullptr ? nullptr : (ZetH264SvcVuiExtEntry *)memset(entry, 0, sizeof *entry);
}
ZetH264SvcVuiExtEntry *ZetH264SvcVuiExtEntryConstructCopy(ZetH264SvcVuiExtEntry *entry,
                                                          const ZetH264SvcVuiExtEntry *source) {
    return ZetH264SvcVuiExtEntryAssign(entry, source);
}
ZetH264SvcVuiExtEntry *ZetH264SvcVuiExtEntryAssign(ZetH264SvcVuiExtEntry *entry, const ZetH264SvcVuiExtEntry *source) {
    // On a null argument nothing is copied. The copy constructor goes through here too, so it
    // follows the same rule.
    if (entry == nullptr || source == nullptr)
        return nullptr;
    *entry = *source;
    return entry;
}
void ZetH264SvcVuiExtEntryDestruct(ZetH264SvcVuiExtEntry *) {}

// Sets up a list with count zeroed entries that it owns until ZetH264SvcVuiExtDestruct. The old
// content of list is overwritten without being released, so a list that still holds entries has to
// be destructed first.
ZetH264SvcVuiExt *ZetH264SvcVuiExtConstruct(ZetH264SvcVuiExt *list, uint32_t count, ZetAllocator *allocator) {
    // This refusal comes before any write and leaves list unchanged. The limit also keeps count
    // within the 16-bit capacity.
    if (count >= 1024)
        return nullptr;
    memset(list, 0, sizeof *list);
    // The allocator is stored even for an empty list, so that a later parse can allocate, and
    // entries are returned to the allocator they came from.
    list->allocator = allocator;
    if (count == 0)
        return list;
    // If this fails, the list stays empty with capacity 0, and destructing it frees nothing.
    void *entries = ZetAllocatorAllocate(allocator, count * sizeof(ZetH264SvcVuiExtEntry));
    if (entries == nullptr)
        return nullptr;
    memset(entries, 0, count * sizeof(ZetH264SvcVuiExtEntry));
    list->entries = static_cast<ZetH264SvcVuiExtEntry *>(entries);
    list->capacity = (uint16_t)count;
    return list;
}

// Deep copy with an array of its own, taken from the given allocator rather than the source's. The
// whole capacity is copied, not just the entries in use. list and source must be different
// objects, because constructing list clears it before source is read again.
ZetH264SvcVuiExt *ZetH264SvcVuiExtConstructCopy(ZetH264SvcVuiExt *list, const ZetH264SvcVuiExt *source,
                                                ZetAllocator *allocator) {
    if (ZetH264SvcVuiExtConstruct(list, source->capacity, allocator) == nullptr)
        return nullptr;
    list->vui_ext_num_entries_minus1 = source->vui_ext_num_entries_minus1;
    if (source->capacity > 0)
        memcpy(list->entries, source->entries, source->capacity * sizeof(ZetH264SvcVuiExtEntry));
    return list;
}

// Copies into the existing array without allocating. Both lists need room for the entries in use:
// with vui_ext_num_entries_minus1 at 3, both capacities must be at least 4. An empty source
// (capacity 0, minus1 0) is refused as well, and a refusal leaves list unchanged.
ZetH264SvcVuiExt *ZetH264SvcVuiExtAssign(ZetH264SvcVuiExt *list, const ZetH264SvcVuiExt *source) {
    if (list->capacity <= source->vui_ext_num_entries_minus1 || source->capacity <= source->vui_ext_num_entries_minus1)
        return nullptr;
    list->vui_ext_num_entries_minus1 = source->vui_ext_num_entries_minus1;
    // The stored value is a count minus 1, hence the + 1; entries beyond it keep their old
    // content.
    memcpy(list->entries, source->entries, (source->vui_ext_num_entries_minus1 + 1u) * sizeof(ZetH264SvcVuiExtEntry));
    return list;
}

// The size handed back is rebuilt from capacity, so capacity must still be the count the array was
// allocated with. Zeroing it makes a second call do nothing. The allocator pointer stays, so the
// list can be filled again.
void ZetH264SvcVuiExtDestruct(ZetH264SvcVuiExt *list) {
    if (list->capacity != 0)
        ZetAllocatorDeallocate(list->allocator, list->entries, list->capacity * sizeof(ZetH264SvcVuiExtEntry));
    list->entries = nullptr;
    list->capacity = 0;
    list->vui_ext_num_entries_minus1 = 0;
}

namespace {

// One level_idc with its limits. The row order matters to ZetH264LevelForPicture, which takes the
// first row that fits.
struct LevelRow {
    uint8_t levelIdc;
    ZetH264LevelLimits limits;
};

// Table A-1 (MaxFS, MaxMBPS, MaxDpbMbs) in increasing order; level_idc 9 is
// level 1b. Level 1b written as level_idc 11 with constraint_set3_flag reads
// as 1.1 here, the larger of the two.
constexpr LevelRow kLevels[] = {
    {9, {99, 1485, 396}},          {10, {99, 1485, 396}},         {11, {396, 3000, 900}},
    {12, {396, 6000, 2376}},       {13, {396, 11880, 2376}},      {20, {396, 11880, 2376}},
    {21, {792, 19800, 4752}},      {22, {1620, 20250, 8100}},     {30, {1620, 40500, 8100}},
    {31, {3600, 108000, 18000}},   {32, {5120, 216000, 20480}},   {40, {8192, 245760, 32768}},
    {41, {8192, 245760, 32768}},   {42, {8704, 522240, 34816}},   {50, {22080, 589824, 110400}},
    {51, {36864, 983040, 184320}}, {52, {36864, 2073600, 184320}}, {60, {139264, 4177920, 696320}},
    {61, {139264, 8355840, 696320}}, {62, {139264, 16711680, 696320}},
};

// H.264 caps the decoded picture buffer at 16 frames, however small the picture is.
constexpr uint32_t kMaxDpbFrames = 16;

} // namespace

// An unknown level returns ZET_FALSE and leaves limits unwritten, so the result has to be tested
// before limits is used.
ZetBool ZetH264LevelLimitsFind(uint8_t levelIdc, ZetH264LevelLimits *limits) {
    for (const LevelRow &row : kLevels)
        if (row.levelIdc == levelIdc) {
            *limits = row.limits;
            return ZET_TRUE;
        }
    return ZET_FALSE;
}

// Whole frames that fit the level's picture buffer, at most 16. Level 3.0 with 396 macroblocks
// gives 8100 / 396 = 20, cut to 16; level 4.0 with 8160 gives 32768 / 8160 = 4.
uint32_t ZetH264LevelMaxDpbFrames(const ZetH264LevelLimits *limits, uint64_t frameMbs) {
    // An empty frame would divide by zero, so it takes the cap instead.
    const uint64_t frames = frameMbs == 0 ? kMaxDpbFrames : limits->maxDpbMbs / frameMbs;
    return (uint32_t)(frames < kMaxDpbFrames ? frames : kMaxDpbFrames);
}

// Returns the first level, from lowest upwards, that holds the picture size, the rate and the
// references, or 0 if none does. For 240 x 135 macroblocks at 30 frames with one reference,
// starting at 50, the frame of 32400 exceeds 22080, so the next row is tried: 36864 holds the
// frame and 983040 holds 972000 macroblocks a second, giving 51. At 60 frames the result is 52.
uint8_t ZetH264LevelForPicture(uint8_t lowest, uint32_t widthInMbs, uint32_t heightInMbs, uint32_t frameRate,
                               uint32_t references) {
    // The products are formed in 64 bits. With the 16-bit sizes ZetH264SpsInitForEncoder passes,
    // frame * frameRate stays below 2^64.
    const uint64_t width = widthInMbs, height = heightInMbs, frame = width * height;
    bool reached = false;
    for (const LevelRow &row : kLevels) {
        // Stays true from the row of lowest onwards. A lowest that is not in the table is never
        // reached, and the result is then 0.
        reached = reached || row.levelIdc == lowest;
        const ZetH264LevelLimits &l = row.limits;
        // Besides the area, H.264 limits each side to the square root of 8 * MaxFS, compared here
        // in squares to avoid the root. At level 5.0 that is 8 * 22080 = 176640, so a side may
        // have up to 420 macroblocks even if the area would fit.
        if (reached && frame <= l.maxFs && width * width <= 8ull * l.maxFs && height * height <= 8ull * l.maxFs &&
            frame * frameRate <= l.maxMbps && references <= ZetH264LevelMaxDpbFrames(&l, frame))
            return row.levelIdc;
    }
    return 0;
}

// Fills an SPS for the writer from the picture geometry. It returns ZET_FALSE when no level holds
// the picture; the record is filled in even then, but with level_idc 0. Both macroblock counts
// must be at least 1, because they are stored minus 1.
ZetBool ZetH264SpsInitForEncoder(ZetH264Sps *sps, uint8_t profile_idc, uint8_t seq_parameter_set_id, uint8_t levelFlag,
                                 uint16_t width, uint16_t height, uint16_t widthInMbs, uint16_t heightInMbs,
                                 uint8_t max_num_ref_frames, uint32_t frameRate) {
    memset(sps, 0, sizeof *sps);
    sps->profile_idc = profile_idc;
    sps->seq_parameter_set_id = seq_parameter_set_id;
    const uint32_t mbs = (uint32_t)widthInMbs * heightInMbs;
    // A starting level chosen by picture size, which the search below may raise but not lower. 80
    // x 45 = 3600 macroblocks start at 40, and 120 x 68 = 8160 start at 50.
    uint8_t customary = 50;
    if (mbs <= 396)
        customary = levelFlag ? 22 : mbs <= 99 ? 12 : frameRate > 15 ? 13 : 12;
    else if (mbs <= 1200)
        customary = 30;
    else if (mbs <= 3680)
        customary = 40;
    // Pictures above the customary level's limits (over 22080 macroblocks
    // at 50, a long side, a high rate) take the first level that holds them,
    // so that decoders holding streams to their level accept them.
    sps->level_idc = ZetH264LevelForPicture(customary, widthInMbs, heightInMbs, frameRate, max_num_ref_frames);
    sps->pic_width_in_mbs_minus1 = (uint16_t)(widthInMbs - 1);
    sps->pic_height_in_map_units_minus1 = (uint16_t)(heightInMbs - 1);
    sps->max_num_ref_frames = max_num_ref_frames;
    // Gives 8-bit frame numbers (4 + 4), so frame_num wraps at 256. Whatever writes slice headers
    // has to use the same width.
    sps->log2_max_frame_num_minus4 = 4;
    // With type 2 the output order follows the decoding order, so neither the SPS nor the slice
    // headers carry order-count fields. It rules out pictures that are output in a different
    // order.
    sps->pic_order_cnt_type = 2;
    sps->gaps_in_frame_num_value_allowed_flag = 1;
    sps->direct_8x8_inference_flag = 1;
    // Macroblocks cover multiples of 16 samples, so other sizes are cut at the right and bottom.
    // The offsets count 2 samples and round up: 1080 lines in 68 rows give (1088 - 1080 + 1) >> 1
    // = 4, while 1079 lines give 5 and leave 1078.
    if (width != 16u * widthInMbs || height != 16u * heightInMbs) {
        sps->frame_cropping_flag = 1;
        sps->frame_crop_right_offset = (uint16_t)((16u * widthInMbs - width + 1) >> 1);
        sps->frame_crop_bottom_offset = (uint16_t)((16u * heightInMbs - height + 1) >> 1);
    }
    // These three fields reach the stream just for profile 83; ZetH264WriteSpsRbsp passes over
    // them for other profiles.
    sps->inter_layer_deblocking_filter_control_present_flag = 1;
    sps->chroma_phase_x_plus1_flag = 1;
    sps->chroma_phase_y_plus1 = 1;
    return sps->level_idc != 0 ? ZET_TRUE : ZET_FALSE;
}

uint32_t ZetH264WriteSpsNalUnit(ZetBitstream *s, const ZetH264Sps *sps, uint8_t startCode) {
    // The value 1 in 32 bits is the four-byte start code 00 00 00 01. Without it the caller has to
    // frame the NAL unit in another way.
    uint32_t bits = startCode ? ZetH264BitWriterPutBits(s, 1, 32) : 0;
    // Profile 83 selects the subset SPS type, which must agree with the extension fields
    // ZetH264WriteSpsRbsp appends for the same profile.
    bits += ZetH264BitWriterPutNalHeader(s, 1, sps->profile_idc == 83 ? ZET_H264_NAL_SUBSET_SPS : ZET_H264_NAL_SPS);
    return bits + ZetH264WriteSpsRbsp(s, sps);
}

// Writes the fields in the order ParseSps reads them and returns the bits written, trailing bits
// included. A field added or moved here needs the same change in the parser, since the SPS has no
// markers by which a reader could find its place again.
uint32_t ZetH264WriteSpsRbsp(ZetBitstream *s, const ZetH264Sps *sps) {
    uint32_t bits = ZetH264BitWriterPutBits(s, sps->profile_idc, 8);
    bits += ZetH264BitWriterPutBits(s, sps->profile_idc == 66 ? 0xE0 : 0x80, 8);
    bits += ZetH264BitWriterPutBits(s, sps->level_idc, 8);
    bits += ZetH264BitWriterPutUeByte(s, sps->seq_parameter_set_id);
    if (sps->profile_idc == 83 || sps->profile_idc == 100) {
        // The constants in this block are the values ParseSps insists on: 4:2:0, 8 bits for both
        // components, no bypass.
        bits += ZetH264BitWriterPutUeByte(s, 1); // chroma_format_idc 4:2:0
        bits += ZetH264BitWriterPutUeByte(s, 0); // bit_depth_luma_minus8
        bits += ZetH264BitWriterPutUeByte(s, 0); // bit_depth_chroma_minus8
        bits += ZetH264BitWriterPutBits(s, 0, 1); // qpprime_y_zero_transform_bypass_flag
        bits += ZetH264BitWriterPutBits(s, sps->seq_scaling_matrix_present_flag, 1);
    }
    bits += ZetH264BitWriterPutUeByte(s, sps->log2_max_frame_num_minus4);
    // No type-specific fields follow, which fits type 2 as set by ZetH264SpsInitForEncoder. Types
    // 0 and 1 would need theirs at this point.
    bits += ZetH264BitWriterPutUeByte(s, sps->pic_order_cnt_type);
    bits += ZetH264BitWriterPutUeByte(s, sps->max_num_ref_frames);
    bits += ZetH264BitWriterPutBits(s, sps->gaps_in_frame_num_value_allowed_flag, 1);
    bits += ZetH264BitWriterPutUe(s, sps->pic_width_in_mbs_minus1);
    bits += ZetH264BitWriterPutUe(s, sps->pic_height_in_map_units_minus1);
    bits += ZetH264BitWriterPutBits(s, 1, 1); // frame_mbs_only_flag
    bits += ZetH264BitWriterPutBits(s, sps->direct_8x8_inference_flag, 1);
    bits += ZetH264BitWriterPutBits(s, sps->frame_cropping_flag, 1);
    if (sps->frame_cropping_flag) {
        bits += ZetH264BitWriterPutUe(s, sps->frame_crop_left_offset);
        bits += ZetH264BitWriterPutUe(s, sps->frame_crop_right_offset);
        bits += ZetH264BitWriterPutUe(s, sps->frame_crop_top_offset);
        bits += ZetH264BitWriterPutUe(s, sps->frame_crop_bottom_offset);
    }
    // The comparison reduces any nonzero flag to the single bit written, matching the test that
    // decides whether the VUI follows.
    bits += ZetH264BitWriterPutBits(s, sps->vui_parameters_present_flag != 0, 1);
    if (sps->vui_parameters_present_flag)
        bits += ZetH264WriteVuiParameters(&sps->vui, s);
    if (sps->profile_idc == 83) {
        bits += ZetH264BitWriterPutBits(s, sps->inter_layer_deblocking_filter_control_present_flag, 1);
        bits += ZetH264BitWriterPutBits(s, sps->extended_spatial_scalability_idc, 2);
        bits += ZetH264BitWriterPutBits(s, sps->chroma_phase_x_plus1_flag, 1);
        bits += ZetH264BitWriterPutBits(s, sps->chroma_phase_y_plus1, 2);
        bits += ZetH264BitWriterPutBits(s, sps->seq_tcoeff_level_prediction_flag, 1);
        if (sps->seq_tcoeff_level_prediction_flag)
            bits += ZetH264BitWriterPutBits(s, sps->adaptive_tcoeff_level_prediction_flag, 1);
        bits += ZetH264BitWriterPutBits(s, sps->slice_header_restriction_flag, 1);
        bits += ZetH264BitWriterPutBits(s, sps->svc_vui_parameters_present_flag, 1);
        bits += ZetH264BitWriterPutBits(s, 0, 1); // additional_extension2_flag
    }
    return bits + ZetH264BitWriterPutTrailingBits(s);
}

// Mirror image of ZetH264ParseVuiParameters: a group of fields goes out only after its present
// flag, so values left in a group whose flag is 0 do not reach the stream. Returns the number of
// bits written.
uint32_t ZetH264WriteVuiParameters(const ZetH264Vui *vui, ZetBitstream *s) {
    uint32_t bits = ZetH264BitWriterPutBits(s, vui->aspect_ratio_info_present_flag, 1);
    if (vui->aspect_ratio_info_present_flag) {
        bits += ZetH264BitWriterPutBits(s, vui->aspect_ratio_idc, 8);
        // 255 is Extended_SAR in H.264: the sample aspect ratio is then spelled out as width and
        // height instead of being taken from the standard's table.
        if (vui->aspect_ratio_idc == 255) {
            bits += ZetH264BitWriterPutBits(s, vui->sar_width, 16);
            bits += ZetH264BitWriterPutBits(s, vui->sar_height, 16);
        }
    }
    bits += ZetH264BitWriterPutBits(s, vui->overscan_info_present_flag, 1);
    if (vui->overscan_info_present_flag)
        bits += ZetH264BitWriterPutBits(s, vui->overscan_appropriate_flag, 1);
    bits += ZetH264BitWriterPutBits(s, vui->video_signal_type_present_flag, 1);
    if (vui->video_signal_type_present_flag) {
        bits += ZetH264BitWriterPutBits(s, vui->video_format, 3);
        bits += ZetH264BitWriterPutBits(s, vui->video_full_range_flag, 1);
        bits += ZetH264BitWriterPutBits(s, vui->colour_description_present_flag, 1);
        if (vui->colour_description_present_flag) {
            bits += ZetH264BitWriterPutBits(s, vui->colour_primaries, 8);
            bits += ZetH264BitWriterPutBits(s, vui->transfer_characteristics, 8);
            bits += ZetH264BitWriterPutBits(s, vui->matrix_coefficients, 8);
        }
    }
    bits += ZetH264BitWriterPutBits(s, vui->chroma_loc_info_present_flag, 1);
    if (vui->chroma_loc_info_present_flag) {
        bits += ZetH264BitWriterPutUeByte(s, vui->chroma_sample_loc_type_top_field);
        bits += ZetH264BitWriterPutUeByte(s, vui->chroma_sample_loc_type_bottom_field);
    }
    bits += ZetH264BitWriterPutBits(s, vui->timing_info_present_flag, 1);
    if (vui->timing_info_present_flag) {
        bits += ZetH264BitWriterPutBits(s, vui->num_units_in_tick, 32);
        bits += ZetH264BitWriterPutBits(s, vui->time_scale, 32);
        bits += ZetH264BitWriterPutBits(s, vui->fixed_frame_rate_flag, 1);
    }
    bits += WriteHrdTimingFlags(s, vui->nal_hrd_parameters_present_flag, &vui->nal_hrd,
                                vui->vcl_hrd_parameters_present_flag, &vui->vcl_hrd, vui->low_delay_hrd_flag);
    bits += ZetH264BitWriterPutBits(s, vui->pic_struct_present_flag, 1);
    bits += ZetH264BitWriterPutBits(s, vui->bitstream_restriction_flag, 1);
    if (vui->bitstream_restriction_flag) {
        bits += ZetH264BitWriterPutBits(s, vui->motion_vectors_over_pic_boundaries_flag, 1);
        // The order of this list is the bitstream order and has to stay the same as the six reads
        // at the end of ZetH264ParseVuiParameters.
        for (uint8_t v : {vui->max_bytes_per_pic_denom, vui->max_bits_per_mb_denom, vui->log2_max_mv_length_horizontal,
                          vui->log2_max_mv_length_vertical, vui->max_num_reorder_frames, vui->max_dec_frame_buffering})
            bits += ZetH264BitWriterPutUeByte(s, v);
    }
    return bits;
}

uint32_t ZetH264WriteHrdParameters(const ZetH264Hrd *hrd, ZetBitstream *s) {
    // A count beyond the record's arrays is cut to their last index. The loop below uses the same
    // cut value as the count written, so the stream stays consistent with itself.
    const uint32_t count = hrd->cpb_cnt_minus1 < ZET_H264_MAX_HRD_SCHEDULES ? hrd->cpb_cnt_minus1 : ZET_H264_MAX_HRD_SCHEDULES - 1;
    uint32_t bits = ZetH264BitWriterPutUeByte(s, (uint8_t)count);
    bits += ZetH264BitWriterPutBits(s, hrd->bit_rate_scale, 4);
    bits += ZetH264BitWriterPutBits(s, hrd->cpb_size_scale, 4);
    for (uint32_t i = 0; i <= count; ++i) {
        bits += ZetH264BitWriterPutUe32(s, hrd->bit_rate_value_minus1[i]);
        bits += ZetH264BitWriterPutUe32(s, hrd->cpb_size_value_minus1[i]);
        bits += ZetH264BitWriterPutBits(s, hrd->cbr_flag[i], 1);
    }
    // These lengths have 5 bits in the stream, so their range is 0 to 31.
    for (uint8_t v : {hrd->initial_cpb_removal_delay_length_minus1, hrd->cpb_removal_delay_length_minus1,
                      hrd->dpb_output_delay_length_minus1, hrd->time_offset_length})
        bits += ZetH264BitWriterPutBits(s, v, 5);
    return bits;
}

uint32_t ZetH264WriteSvcVuiExt(const ZetH264SvcVuiExt *list, ZetBitstream *s) {
    // Covers an empty list too, as 0 >= 0. Nothing has been written at this point, so a return of
    // 0 means the stream is unchanged.
    if (list->vui_ext_num_entries_minus1 >= list->capacity)
        return 0;
    uint32_t bits = ZetH264BitWriterPutUe(s, list->vui_ext_num_entries_minus1);
    for (uint32_t i = 0; i <= list->vui_ext_num_entries_minus1; ++i)
        bits += ZetH264WriteSvcVuiExtEntry(&list->entries[i], s);
    return bits;
}

// One entry: 10 bits naming the layer by dependency, quality and temporal id, then its timing,
// HRDs and pic_struct flag. ZetH264ParseSvcVuiExtEntry reads the same order.
uint32_t ZetH264WriteSvcVuiExtEntry(const ZetH264SvcVuiExtEntry *e, ZetBitstream *s) {
    uint32_t bits = ZetH264BitWriterPutBits(s, e->vui_ext_dependency_id, 3);
    bits += ZetH264BitWriterPutBits(s, e->vui_ext_quality_id, 4);
    bits += ZetH264BitWriterPutBits(s, e->vui_ext_temporal_id, 3);
    bits += ZetH264BitWriterPutBits(s, e->vui_ext_timing_info_present_flag, 1);
    if (e->vui_ext_timing_info_present_flag) {
        bits += ZetH264BitWriterPutBits(s, e->vui_ext_num_units_in_tick, 32);
        bits += ZetH264BitWriterPutBits(s, e->vui_ext_time_scale, 32);
        bits += ZetH264BitWriterPutBits(s, e->vui_ext_fixed_frame_rate_flag, 1);
    }
    bits += WriteHrdTimingFlags(s, e->vui_ext_nal_hrd_parameters_present_flag, &e->nal_hrd,
                                e->vui_ext_vcl_hrd_parameters_present_flag, &e->vcl_hrd, e->vui_ext_low_delay_hrd_flag);
    return bits + ZetH264BitWriterPutBits(s, e->vui_ext_pic_struct_present_flag, 1);
}

// Parses an SPS into the list slot named by its own id. Returns the bits consumed, 0 for a refused
// SPS and -1 for an invalid id. chosen is set in the first two cases and left alone on -1. A
// refused SPS has by then usually overwritten whatever its slot held.
int32_t ZetGetSpsRbspToTheList(ZetBitstream *s, ZetH264Sps *list, ZetH264Sps **chosen, uint8_t subset,
                               ZetAllocator *allocator) {
    // The start is remembered as a whole byte, so the SPS must begin on a byte boundary for the
    // rewind below to return to it.
    const uint32_t start = s->byteIndex;
    // The id must be known before a record can be picked, so the 24 bits of profile, constraint
    // flags and level in front of it are passed over here and read again by ParseSps.
    Bits(s, 24);
    const uint32_t id = Ue(s);
    if (id >= ZET_H264_MAX_SPS) {
        ZET_H264_SYNTAX_LOG("ZetGetSpsRbspToTheList", "Invalid SPS ID");
        return -1;
    }
    *chosen = &list[id];
    // The reader keeps its position in three fields, and the rewind must set them together. For a
    // start at byte 5 that is bit position 40, byte 5, offset 0.
    s->bitPosition = start * 8;
    s->byteIndex = start;
    s->bitOffset = 0;
    uint32_t bitCount = 0;
    SpsRefusal refusal = {nullptr, 0};
    const uint32_t code = ParseSps(s, *chosen, subset, &bitCount, allocator, &refusal);
    if (code == ZET_H264_SPS_OK)
        return (int32_t)bitCount;
    // field is null for refusals that have a code of their own; these are logged by their message
    // alone, without a name and value.
    if (refusal.field != nullptr)
        ZET_H264_SYNTAX_LOG("ZetGetSpsRbspToTheList", "%s: %s %u", ZetH264SpsParseErrorGetString(code), refusal.field,
                            refusal.value);
    else
        ZET_H264_SYNTAX_LOG("ZetGetSpsRbspToTheList", "%s", ZetH264SpsParseErrorGetString(code));
    return 0;
}

// The same parse into a record the caller has chosen, without looking at the list. The field and
// value of a refusal are dropped, so the caller learns just the code.
uint32_t ZetH264ParseSps(ZetBitstream *s, ZetH264Sps *sps, uint8_t subset, uint32_t *bitCount,
                         ZetAllocator *allocator) {
    SpsRefusal refusal = {nullptr, 0};
    return ParseSps(s, sps, subset, bitCount, allocator, &refusal);
}

// Parses a PPS into the list slot named by its id and returns the bits consumed, or 0 when it is
// refused. The slot is cleared and chosen is set before the checks, so after a 0 the slot holds a
// partial record. The referenced SPS is checked by its id range alone, not for having been
// received.
uint32_t ZetGetPpsRbsp(ZetBitstream *s, ZetH264Pps *list, ZetH264Pps **chosen) {
    const uint32_t start = s->bitPosition;
    const uint8_t id = UeByte(s);
    ZetH264Pps *pps = *chosen = &list[id];
    memset(pps, 0, sizeof *pps);
    pps->pic_parameter_set_id = id;
    const uint32_t spsId = Ue(s);
    if (spsId >= ZET_H264_MAX_SPS) {
        ZET_H264_SYNTAX_LOG("ZetGetPpsRbsp", "Invalid SPS ID");
        return 0;
    }
    pps->seq_parameter_set_id = (uint8_t)spsId;
    pps->entropy_coding_mode_flag = (uint8_t)Bits(s, 1);
    pps->bottom_field_pic_order_in_frame_present_flag = (uint8_t)Bits(s, 1);
    const uint32_t sliceGroups = Ue(s);
    // More than one slice group would bring a slice group map at this point, which is not parsed.
    // The fields after it could then not be located.
    if (sliceGroups != 0) {
        ZET_H264_SYNTAX_LOG("ZetGetPpsRbsp", "Unsupported number of slice groups");
        return 0;
    }
    const uint32_t refIdxL0 = Ue(s);
    // The default must be a count minus 1 of at most 16 references for frame coding.
    if (refIdxL0 > 15) {
        ZET_H264_SYNTAX_LOG("ZetGetPpsRbsp", "Unsupported num_ref_idx_l0_default_active_minus1 %u", refIdxL0);
        return 0;
    }
    pps->num_ref_idx_l0_default_active_minus1 = (uint8_t)refIdxL0;
    pps->num_ref_idx_l1_default_active_minus1 = UeByte(s);
    pps->weighted_pred_flag = (uint8_t)Bits(s, 1);
    pps->weighted_bipred_idc = (uint8_t)Bits(s, 2);
    const int32_t qp = Se(s);
    // The stored value is relative to 26, so -26 to 25 covers the 8-bit quantiser range of 0 to
    // 51.
    if (qp < -26 || qp > 25) {
        ZET_H264_SYNTAX_LOG("ZetGetPpsRbsp", "Invalid pic_init_qp_minus26 %d", qp);
        return 0;
    }
    pps->pic_init_qp_minus26 = (int8_t)qp;
    // The value is not kept, but it has to be read to bring the reader to the chroma offset.
    Se(s); // pic_init_qs_minus26
    const int32_t chromaOffset = Se(s);
    // An offset outside -12 to 12 is clamped here, for example 15 to 12, whereas the second offset
    // below is refused when out of range.
    pps->chroma_qp_index_offset = (int8_t)(chromaOffset < -12 ? -12 : chromaOffset > 12 ? 12 : chromaOffset);
    // H.264 infers the second offset from the first when the optional tail is absent, so it is set
    // before the tail is looked for.
    pps->second_chroma_qp_index_offset = pps->chroma_qp_index_offset;
    pps->deblocking_filter_control_present_flag = (uint8_t)Bits(s, 1);
    pps->constrained_intra_pred_flag = (uint8_t)Bits(s, 1);
    pps->redundant_pic_cnt_present_flag = (uint8_t)Bits(s, 1);
    // The last three fields were added to the end of the PPS syntax without a flag of their own.
    // Whether data remains before the trailing bits is the sole sign of their presence.
    if (ZetH264MoreRbspData(s)) {
        pps->transform_8x8_mode_flag = (uint8_t)Bits(s, 1);
        pps->pic_scaling_matrix_present_flag = (uint8_t)Bits(s, 1);
        if (pps->pic_scaling_matrix_present_flag)
            return 0;
        const int32_t second = Se(s);
        if (second < -12 || second > 12) {
            ZET_H264_SYNTAX_LOG("ZetGetPpsRbsp", "Invalid second_chroma_qp_index_offset %d", second);
            return 0;
        }
        pps->second_chroma_qp_index_offset = (int8_t)second;
    }
    ZetH264BitReaderSkipTrailingBits(s);
    // As for the SPS, a single check after the last read catches a PPS cut short in any of its
    // fields.
    if (ZetH264BitReaderIsPastEnd(s)) {
        ZET_H264_SYNTAX_LOG("ZetGetPpsRbsp", "PPS runs past its end");
        return 0;
    }
    return s->bitPosition - start;
}

// Reads a VUI and returns its length in bits, or 0 when one of its HRDs is refused. Fields of
// absent groups are not written, so vui should come in zeroed, as ParseSps hands it over. Running
// past the data is not reported here; the caller checks for that.
uint32_t ZetH264ParseVuiParameters(ZetH264Vui *vui, ZetBitstream *s) {
    const uint32_t start = s->bitPosition;
    vui->aspect_ratio_info_present_flag = (uint8_t)Bits(s, 1);
    if (vui->aspect_ratio_info_present_flag) {
        vui->aspect_ratio_idc = (uint8_t)Bits(s, 8);
        if (vui->aspect_ratio_idc == 255) {
            vui->sar_width = (uint16_t)Bits(s, 16);
            vui->sar_height = (uint16_t)Bits(s, 16);
        }
    }
    vui->overscan_info_present_flag = (uint8_t)Bits(s, 1);
    if (vui->overscan_info_present_flag)
        vui->overscan_appropriate_flag = (uint8_t)Bits(s, 1);
    vui->video_signal_type_present_flag = (uint8_t)Bits(s, 1);
    if (vui->video_signal_type_present_flag) {
        vui->video_format = (uint8_t)Bits(s, 3);
        vui->video_full_range_flag = (uint8_t)Bits(s, 1);
        vui->colour_description_present_flag = (uint8_t)Bits(s, 1);
        if (vui->colour_description_present_flag) {
            vui->colour_primaries = (uint8_t)Bits(s, 8);
            vui->transfer_characteristics = (uint8_t)Bits(s, 8);
            vui->matrix_coefficients = (uint8_t)Bits(s, 8);
        }
    }
    vui->chroma_loc_info_present_flag = (uint8_t)Bits(s, 1);
    if (vui->chroma_loc_info_present_flag) {
        vui->chroma_sample_loc_type_top_field = UeByte(s);
        vui->chroma_sample_loc_type_bottom_field = UeByte(s);
    }
    vui->timing_info_present_flag = (uint8_t)Bits(s, 1);
    if (vui->timing_info_present_flag) {
        vui->num_units_in_tick = Bits(s, 32);
        vui->time_scale = Bits(s, 32);
        vui->fixed_frame_rate_flag = (uint8_t)Bits(s, 1);
    }
    // The addresses of the present flags are passed because the parser stores them itself: an
    // HRD's flag has to be known before that HRD can be read.
    if (!ParseHrdPair(s, &vui->nal_hrd_parameters_present_flag, &vui->nal_hrd, &vui->vcl_hrd_parameters_present_flag,
                      &vui->vcl_hrd, &vui->low_delay_hrd_flag))
        return 0;
    vui->pic_struct_present_flag = (uint8_t)Bits(s, 1);
    vui->bitstream_restriction_flag = (uint8_t)Bits(s, 1);
    if (vui->bitstream_restriction_flag) {
        vui->motion_vectors_over_pic_boundaries_flag = (uint8_t)Bits(s, 1);
        vui->max_bytes_per_pic_denom = UeByte(s);
        vui->max_bits_per_mb_denom = UeByte(s);
        vui->log2_max_mv_length_horizontal = UeByte(s);
        vui->log2_max_mv_length_vertical = UeByte(s);
        vui->max_num_reorder_frames = UeByte(s);
        vui->max_dec_frame_buffering = UeByte(s);
    }
    return s->bitPosition - start;
}

// Returns the bits read, or 0 when the schedule count does not fit. Data that ends early still
// gives a nonzero result, which ParseSps refuses by its own length check.
uint32_t ZetH264ParseHrdParameters(ZetH264Hrd *hrd, ZetBitstream *s) {
    const uint32_t start = s->bitPosition;
    // More than 32 schedules is no HRD this record can hold: refused.
    const uint32_t count = Ue(s);
    // count is the number of schedules minus 1 and also the last index used, so it must stay below
    // the array size.
    if (count >= ZET_H264_MAX_HRD_SCHEDULES)
        return 0;
    hrd->cpb_cnt_minus1 = (uint8_t)count;
    hrd->bit_rate_scale = (uint8_t)Bits(s, 4);
    hrd->cpb_size_scale = (uint8_t)Bits(s, 4);
    // When the data runs out the loop stops early, leaving the later schedules unwritten although
    // cpb_cnt_minus1 still counts them.
    for (uint32_t i = 0; i <= count && !H264ParameterSetsPastLength(s); ++i) {
        hrd->bit_rate_value_minus1[i] = Ue(s);
        hrd->cpb_size_value_minus1[i] = Ue(s);
        hrd->cbr_flag[i] = (uint8_t)Bits(s, 1);
    }
    hrd->initial_cpb_removal_delay_length_minus1 = (uint8_t)Bits(s, 5);
    hrd->cpb_removal_delay_length_minus1 = (uint8_t)Bits(s, 5);
    hrd->dpb_output_delay_length_minus1 = (uint8_t)Bits(s, 5);
    hrd->time_offset_length = (uint8_t)Bits(s, 5);
    return s->bitPosition - start;
}

// Reads the entry list and returns its length in bits, or 0 on refusal. list->allocator must be
// set beforehand if the entries may not fit the present capacity. After a refusal the list may
// still own its array, which goes back on the next destruct.
uint32_t ZetH264ParseSvcVuiExt(ZetH264SvcVuiExt *list, ZetBitstream *s) {
    const uint32_t start = s->bitPosition;
    const uint32_t minus1 = Ue(s);
    if (minus1 >= ZET_H264_MAX_SVC_VUI_ENTRIES)
        return 0;
    // A large enough array is reused with its old entries in place. Otherwise it is replaced: a
    // capacity of 4 and minus1 of 5 gives a new array of 6.
    if (list->capacity <= minus1) {
        // Taken out first because constructing the list anew clears it and stores the allocator it
        // is passed.
        ZetAllocator *allocator = list->allocator;
        ZetH264SvcVuiExtDestruct(list);
        if (allocator == nullptr || ZetH264SvcVuiExtConstruct(list, minus1 + 1, allocator) == nullptr)
            return 0;
    }
    list->vui_ext_num_entries_minus1 = (uint16_t)minus1;
    // Stops at the end of the data like the HRD loop, so a large count in a short SPS does not run
    // through its full length.
    for (uint32_t i = 0; i <= minus1 && !H264ParameterSetsPastLength(s); ++i) {
        if (ZetH264ParseSvcVuiExtEntry(&list->entries[i], s) == 0)
            return 0;
    }
    return s->bitPosition - start;
}

// Reads one entry in the order ZetH264WriteSvcVuiExtEntry writes it. A refused HRD gives 0; a
// success includes at least the 10 id bits, so the two cannot be confused.
uint32_t ZetH264ParseSvcVuiExtEntry(ZetH264SvcVuiExtEntry *e, ZetBitstream *s) {
    const uint32_t start = s->bitPosition;
    e->vui_ext_dependency_id = (uint8_t)Bits(s, 3);
    e->vui_ext_quality_id = (uint8_t)Bits(s, 4);
    e->vui_ext_temporal_id = (uint8_t)Bits(s, 3);
    e->vui_ext_timing_info_present_flag = (uint8_t)Bits(s, 1);
    // In a reused array the timing fields of an entry without timing info keep their earlier
    // values, so the present flag has to be consulted before them.
    if (e->vui_ext_timing_info_present_flag) {
        e->vui_ext_num_units_in_tick = Bits(s, 32);
        e->vui_ext_time_scale = Bits(s, 32);
        e->vui_ext_fixed_frame_rate_flag = (uint8_t)Bits(s, 1);
    }
    if (!ParseHrdPair(s, &e->vui_ext_nal_hrd_parameters_present_flag, &e->nal_hrd,
                      &e->vui_ext_vcl_hrd_parameters_present_flag, &e->vcl_hrd, &e->vui_ext_low_delay_hrd_flag))
        return 0;
    e->vui_ext_pic_struct_present_flag = (uint8_t)Bits(s, 1);
    return s->bitPosition - start;
}
