// Slice headers and prefix NAL units: hand-built headers for each refusal and
// SVC rule, and every slice header of the x264 and libopenh264 fixtures
// against ffmpeg's trace_headers, field by field.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ZetH264SliceFixtures.h"
#include "support/ZetLogCapture.h"

using namespace zet_h264_test;

namespace {

// Writes the fields of a hand-built header.
struct HeaderWriter {
    // Fields go into this buffer bit by bit in the order of the chained calls, so a chain reads
    // like the header syntax. The calls return the writer itself, not a copy, and a later call
    // therefore continues the same header.
    BufferWriter w;
    HeaderWriter &Ue(uint32_t v) {
        ZetH264BitWriterPutUe32(&w.s, v);
        return *this;
    }
    // Signed values map to unsigned codes: a positive v becomes 2v - 1, and zero or a negative v
    // becomes -2v. So Se(3) writes code 5, Se(-4) writes code 8 and Se(0) writes code 0.
    HeaderWriter &Se(int32_t v) { return Ue(v > 0 ? 2 * (uint32_t)v - 1 : 2 * (uint32_t)(-v)); }
    HeaderWriter &Bits(uint32_t v, uint32_t n) {
        ZetH264BitWriterPutBits(&w.s, v, n);
        return *this;
    }
    // Slice data: a byte past the header.
    Bytes WithData() {
        // The extra byte matters because a header that uses up its data is refused with status 33.
        // A case that wants another outcome needs something behind the header. The byte goes into
        // the same writer, so a second call adds another one after an unchanged header.
        ZetH264BitWriterPutBits(&w.s, 0xA5, 8);
        return w.Finish();
    }
    // The bits written, the last byte completed with zeros.
    Bytes Bare() {
        // Without this test a header that already ends on a byte boundary would gain a whole zero
        // byte, since 8 - 0 is 8. That spare byte would count as slice data and defeat the case
        // where the header takes every byte.
        if (w.s.bitOffset != 0)
            ZetH264BitWriterPutBits(&w.s, 0, 8 - w.s.bitOffset);
        return w.Written();
    }
};

// SPS 0 (profile 66, 11 x 9 macroblocks, frame_num 4 bits, POC type 2) and PPS
// 0 with deblocking control; subset SPS 0 the same with profile 83. The layer
// has already activated SPS 0.
struct HeaderBench : SliceBench {
    // Both records get the same size and limits, so switching a test from the plain SPS to the
    // subset SPS changes the profile and the record's address and nothing else that the parser
    // compares.
    HeaderBench() {
        for (ZetH264Sps *s : {&sps[0], &subset[0]}) {
            s->profile_idc = s == &sps[0] ? 66 : 83;
            s->level_idc = 30;
            s->pic_order_cnt_type = 2;
            s->max_num_ref_frames = 1;
            s->pic_width_in_mbs_minus1 = 10;
            s->pic_height_in_map_units_minus1 = 8;
        }
        pps[0].deblocking_filter_control_present_flag = 1;
        Activate(&sps[0]);
    }
    // Does what the decoder's caller does after an SPS change: points the layer at the record and
    // copies the values that later headers are checked against. After editing a copied value such
    // as max_num_ref_frames, call it again, or the next parse reports status 17. For the bench's
    // SPS the size comes out as 10 + 1 by 8 + 1, 99 macroblocks.
    void Activate(const ZetH264Sps *s) {
        layer.sps = s;
        layer.activeMaxNumRefFrames = s->max_num_ref_frames;
        layer.activeLog2MaxFrameNumMinus4 = s->log2_max_frame_num_minus4;
        layer.mbWidth = (uint16_t)(s->pic_width_in_mbs_minus1 + 1);
        layer.mbHeight = (uint16_t)(s->pic_height_in_map_units_minus1 + 1);
        layer.mbCount = (uint32_t)layer.mbWidth * layer.mbHeight;
    }
    // The whole NAL header is cleared first, so flags such as no_inter_layer_pred_flag have to be
    // set after this call, not before it.
    void SetNal(uint8_t ref, uint8_t type, uint8_t dependency = 0, uint8_t quality = 0) {
        layer.nal = {};
        layer.nal.nal_ref_idc = ref;
        layer.nal.nal_unit_type = type;
        layer.nal.dependency_id = dependency;
        layer.nal.quality_id = quality;
    }
};

// first_mb 0, slice_type, PPS 0, frame_num 4 bits; a P slice without override
// or modification; no marking (nal_ref_idc 0).
HeaderWriter AvcStart(uint32_t sliceType) {
    // Types 0 and 5 are both P, hence the test modulo 5; the two zero bits are the override flag
    // and the modification flag. With type 5 this start is 1 + 5 + 1 + 4 + 1 + 1 = 13 bits, with
    // type 7 it is 1 + 7 + 1 + 4 = 13 bits. When nal_ref_idc is not 0, the caller must append the
    // marking bits next.
    HeaderWriter h;
    h.Ue(0).Ue(sliceType).Ue(0).Bits(3, 4);
    if (sliceType % 5 == 0)
        h.Bits(0, 1).Bits(0, 1);
    return h;
}

// One row of the table. Rows with status 0 are acceptances and must leave the log empty; a refusal
// must log exactly one message, the one given here.
struct Refusal {
    const char *what;
    std::function<void(HeaderBench &)> setUp;
    Bytes rbsp;
    bool svc;
    uint32_t status;
    const char *log; // null: no log expected
};

TEST(H264SliceHeader, AcceptsAndRefusesAsTheTableSays) {
    ZetLogCapture capture;
    auto nonReference = [](HeaderBench &b) { b.SetNal(0, ZET_H264_NAL_SLICE); };
    // By the SVC syntax these two flags leave nothing between the deblocking fields and the slice
    // data, so an AVC-style header is enough. Activating the subset record keeps a row from
    // reporting an SPS change in place of its own refusal.
    auto svcLayer = [](HeaderBench &b) {
        b.SetNal(0, ZET_H264_NAL_SLICE_EXTENSION, 1, 0);
        b.layer.nal.no_inter_layer_pred_flag = 1;
        b.subset[0].slice_header_restriction_flag = 1;
        b.Activate(&b.subset[0]);
    };
    // Slice types 5 to 9 fold onto 0 to 4, so type 6 is logged as 1; in an extension slice the
    // kind is 10 higher, so B is logged as 11. QP starts from 26: a delta of 26 gives 52, above
    // the limit of 51, and -27 gives -1, which is logged as the unsigned byte 255. The row where
    // the header takes every byte adds 1 + 7 + 3 bits to the 13 of AvcStart, 24 in total, so Bare
    // adds no padding.
    const std::vector<Refusal> cases = {
        {"slice_type 5 is P", nonReference, AvcStart(5).Se(0).Ue(1).WithData(), false, 0, nullptr},
        {"slice_type 7 is I", nonReference, AvcStart(7).Se(0).Ue(1).WithData(), false, 0, nullptr},
        {"slice_type 6 is B", nonReference, AvcStart(6).WithData(), false, 24, "Unsupported slice type: 1"},
        {"slice_type 1 is B", nonReference, AvcStart(1).WithData(), false, 24, "Unsupported slice type: 1"},
        {"SVC EB", svcLayer, HeaderWriter().Ue(0).Ue(1).WithData(), true, 24, "Unsupported slice type: 11"},
        {"SVC level 51",
         [&](HeaderBench &b) {
             svcLayer(b);
             // Changing the level after activation works because the layer holds a pointer to this
             // record and the level is not one of the copied values.
             b.subset[0].level_idc = 51;
         },
         AvcStart(7).Se(0).Ue(1).WithData(), true, 29, "Unsupported profile_idc (83) or level_idc (51)"},
        {"QP 52", nonReference, AvcStart(7).Se(26).Ue(1).WithData(), false, 35,
         "Invalid slice_qp_delta (26) resulting in invalid QP value of 52"},
        {"negative QP", nonReference, AvcStart(7).Se(-27).Ue(1).WithData(), false, 35,
         "Invalid slice_qp_delta (-27) resulting in invalid QP value of 255"},
        {"header takes every byte", [](HeaderBench &b) { b.SetNal(1, ZET_H264_NAL_SLICE); },
         AvcStart(7).Bits(0, 1).Se(-4).Ue(1).Bare(), false, 33,
         "Invalid bitstream: no more bits to read after the slice header"},
        {"17 references by override", nonReference,
         HeaderWriter().Ue(0).Ue(5).Ue(0).Bits(3, 4).Bits(1, 1).Ue(16).WithData(), false, 26,
         "The slice header contains an invalid value: num_ref_idx_l0_active_minus1 16"},
        {"16 references by override", nonReference,
         HeaderWriter().Ue(0).Ue(5).Ue(0).Bits(3, 4).Bits(1, 1).Ue(15).Bits(0, 1).Se(0).Ue(1).WithData(), false, 0,
         nullptr},
        {"17 references by the PPS",
         [&](HeaderBench &b) {
             nonReference(b);
             // The limit of 16 references, a minus1 value of 15, applies to the PPS default as
             // well. This header has no override, so the refused 16 comes from the PPS.
             b.pps[0].num_ref_idx_l0_default_active_minus1 = 16;
         },
         AvcStart(5).Se(0).Ue(1).WithData(), false, 26,
         "The slice header contains an invalid value: num_ref_idx_l0_active_minus1 16"},
        {"modification commands past the data", nonReference,
         HeaderWriter().Ue(0).Ue(5).Ue(0).Bits(3, 4).Bits(0, 1).Bits(1, 1).Ue(0).Bare(), false, 33,
         "Invalid bitstream: ref_pic_list_modification runs past the end of the slice data"},
        {"marking operations past the data", [](HeaderBench &b) { b.SetNal(1, ZET_H264_NAL_SLICE); },
         AvcStart(5).Bits(1, 1).Ue(1).Bare(), false, 33,
         "Invalid bitstream: dec_ref_pic_marking runs past the end of the slice data"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh bench per row keeps one row's changes to the SPS, PPS or NAL header from
        // reaching the next. The log capture is shared instead, and is cleared after the set-up so
        // that it holds the messages of this parse alone.
        HeaderBench b;
        c.setUp(b);
        capture.clear();
        EXPECT_EQ(b.Parse(c.rbsp, c.svc), c.status);
        std::vector<ZetLogCapture::Entry> entries = capture.entries();
        if (c.log == nullptr) {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        // Stops the test unless there is one entry, because the lines below index entries[0].
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].message, c.log);
        EXPECT_EQ(entries[0].level, ZET_LOG_LEVEL_DEBUG);
        EXPECT_EQ(entries[0].category, "ZetH264Decoder");
        EXPECT_EQ(entries[0].file, "ZetH264DecSyntax");
        EXPECT_EQ(entries[0].function, c.svc ? "ZetGetSliceHeaderSvc" : "ZetGetSliceHeaderAvc");
    }
}

TEST(H264SliceHeader, KindsQpAndDeblockingAreStored) {
    HeaderBench b;
    b.SetNal(0, ZET_H264_NAL_SLICE);
    uint32_t bits = 0;
    // Deblocking idc 0 is what makes the two offsets present; the other tests mostly write 1,
    // which leaves them out. The byte added by WithData is not part of the header length reported
    // in bits.
    ASSERT_EQ(b.Parse(AvcStart(5).Se(-4).Ue(0).Se(-2).Se(3).WithData(), false, &bits), 0u);
    const ZetH264SliceHeader &h = b.context.sliceHeader;
    EXPECT_EQ(h.sliceKind, ZET_H264_SLICE_P);
    EXPECT_EQ(h.frame_num, 3);
    EXPECT_EQ(h.slice_qp_delta, -4);
    // 26 - 4 = 22. The context and the layer each hold the slice QP, and the two must agree.
    EXPECT_EQ(b.context.sliceQp, 22);
    EXPECT_EQ(b.layer.sliceQp, 22u);
    EXPECT_EQ(h.disable_deblocking_filter_idc, 0);
    EXPECT_EQ(h.slice_alpha_c0_offset_div2, -2);
    EXPECT_EQ(h.slice_beta_offset_div2, 3);
    EXPECT_EQ(h.scan_idx_start, 0);
    // A plain slice carries no scan indexes, so the parser has to fill in the full range 0 to 15
    // itself.
    EXPECT_EQ(h.scan_idx_end, 15);
    EXPECT_EQ(b.context.mbsRemaining, 99u);
    // 1 + 5 (ue 5) + 1 + 4 + 1 + 1 + 7 (se -4) + 1 + 5 (se -2) + 5 (se 3)
    EXPECT_EQ(bits, 31u);
}

TEST(H264SliceHeader, MainProfileIsParsedAfterANote) {
    ZetLogCapture capture;
    HeaderBench b;
    // The profile is changed after the bench activated this SPS. It is not among the values
    // compared with the active ones, so the parse returns 0 with a note instead of the status for
    // a changed SPS.
    b.sps[0].profile_idc = 77;
    b.SetNal(0, ZET_H264_NAL_SLICE);
    EXPECT_EQ(b.Parse(AvcStart(7).Se(0).Ue(1).WithData(), false), 0u);
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_DEBUG,
                            "Not fully supported profile_idc (77) or level_idc (30), decoding might have problems"),
              1u);
}

TEST(H264SliceHeader, AnotherSpsOrChangedSpsActivates) {
    HeaderBench b;
    b.SetNal(3, ZET_H264_NAL_IDR_SLICE);
    // IDR: idr_pic_id, then no_output_of_prior_pics_flag and long_term_reference_flag.
    const Bytes idr = HeaderWriter().Ue(0).Ue(7).Ue(0).Bits(0, 4).Ue(5).Bits(1, 1).Bits(0, 1).Se(0).Ue(1).WithData();
    EXPECT_EQ(b.Parse(idr, false), 0u);
    EXPECT_EQ(b.layer.idr_pic_id, 5);
    EXPECT_EQ(b.layer.refPicHandling.no_output_of_prior_pics_flag, 1);
    // The same record parsed again with another max_num_ref_frames.
    b.sps[0].max_num_ref_frames = 2;
    // The layer still points at the same record, so what gives the change away is the copied
    // reference count, 1, against the record's 2.
    EXPECT_EQ(b.Parse(idr, false), 17u);
    b.Activate(&b.sps[0]);
    EXPECT_EQ(b.Parse(idr, false), 0u);
    // Another SPS record through another PPS.
    b.sps[1] = b.sps[0];
    b.pps[1] = b.pps[0];
    b.pps[1].seq_parameter_set_id = 1;
    const Bytes other = HeaderWriter().Ue(0).Ue(7).Ue(1).Bits(0, 4).Ue(5).Bits(0, 2).Se(0).Ue(1).WithData();
    // The second record is a copy with equal values, so here the different address alone counts as
    // a change. The layer already points at the new SPS and PPS when this status comes back, and
    // callers rely on that to read the new size.
    EXPECT_EQ(b.Parse(other, false), 17u);
    EXPECT_EQ(b.layer.sps, &b.sps[1]);
    EXPECT_EQ(b.layer.pps, &b.pps[1]);
}

TEST(H264SliceHeader, WeightsInsideTheRangesAreTakenOthersRefused) {
    ZetLogCapture capture;
    struct Case {
        const char *what;
        uint32_t lumaDenominator;
        int32_t weight, offset;
        uint32_t status;
    };
    // Each refused row puts one value just outside its range: the denominator ends at 7, and
    // explicit weights and offsets run from -128 to 127.
    const Case cases[] = {
        {"edges", 7, -128, 127, 0},
        {"denominator 8", 8, 1, 0, 26},
        {"weight 128", 6, 128, 0, 26},
        {"offset -129", 6, 64, -129, 26},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HeaderBench b;
        b.SetNal(0, ZET_H264_NAL_SLICE);
        // The weight table is read for a P slice only when this flag is set, and it has one entry
        // per active reference. The default of 1 below makes that two entries, to match the two
        // references written.
        b.pps[0].weighted_pred_flag = 1;
        b.pps[0].num_ref_idx_l0_default_active_minus1 = 1;
        // Reference 0: luma weights; reference 1: chroma weights only.
        const Bytes rbsp = AvcStart(5)
                               .Ue(c.lumaDenominator)
                               .Ue(2)
                               .Bits(1, 1)
                               .Se(c.weight)
                               .Se(c.offset)
                               .Bits(0, 1)
                               .Bits(0, 1)
                               .Bits(1, 1)
                               .Se(3)
                               .Se(-1)
                               .Se(5)
                               .Se(2)
                               .Se(0)
                               .Ue(1)
                               .WithData();
        ASSERT_EQ(b.Parse(rbsp, false), c.status);
        if (c.status != 0)
            continue;
        const ZetH264PredWeightTable &w = b.context.sliceHeader.predWeightTable;
        EXPECT_EQ(w.luma_log2_weight_denom, 7);
        EXPECT_EQ(w.luma_weight_l0[0], -128);
        EXPECT_EQ(w.luma_offset_l0[0], 127);
        EXPECT_EQ(w.chroma_weight_l0[0][0], 4) << "default 2^2";
        EXPECT_EQ(w.chroma_offset_l0[0][1], 0);
        // A reference without explicit weights gets 2 to the power of the denominator. With
        // denominator 7 that is 128, one more than the largest explicit weight, so the field that
        // stores it must be wider than a signed byte.
        EXPECT_EQ(w.luma_weight_l0[1], 128) << "default 2^7";
        EXPECT_EQ(w.chroma_weight_l0[1][0], 3);
        EXPECT_EQ(w.chroma_offset_l0[1][0], -1);
        EXPECT_EQ(w.chroma_weight_l0[1][1], 5);
        EXPECT_EQ(w.chroma_offset_l0[1][1], 2);
        // The layer keeps its own copy of the table, because a quality layer above takes its
        // weights from the lower layer's data and not from the slice header.
        EXPECT_EQ(b.layer.predWeightTable.chroma_weight_l0[1][1], 5);
    }
}

TEST(H264SliceHeader, ModificationAndMarkingCommandsAreKept) {
    HeaderBench b;
    b.SetNal(2, ZET_H264_NAL_SLICE);
    // Commands idc 0 (3), 2 (long term 1), 3; operations 1 (diff 4), 6 (idx 2), 4 (max 3), 0.
    HeaderWriter h;
    // AvcStart cannot be used here because it writes the modification flag as 0. With nal_ref_idc
    // 2, marking syntax follows the commands, and its adaptive flag is the first bit of the next
    // line.
    h.Ue(0).Ue(5).Ue(0).Bits(3, 4).Bits(0, 1).Bits(1, 1).Ue(0).Ue(3).Ue(2).Ue(1).Ue(3);
    h.Bits(1, 1).Ue(1).Ue(4).Ue(6).Ue(2).Ue(4).Ue(3).Ue(0).Se(0).Ue(1);
    ASSERT_EQ(b.Parse(h.WithData(), false), 0u);
    // This is a reference into the layer, so the checks after the second parse below see the new
    // commands and not these.
    const ZetH264RefPicHandling &r = b.layer.refPicHandling;
    EXPECT_EQ(r.ref_pic_list_modification_flag_l0, 1);
    EXPECT_EQ(r.modifications[0].modification_of_pic_nums_idc, 0);
    EXPECT_EQ(r.modifications[0].abs_diff_pic_num_minus1, 3);
    EXPECT_EQ(r.modifications[1].modification_of_pic_nums_idc, 2);
    EXPECT_EQ(r.modifications[1].long_term_pic_num, 1);
    // The end value is stored like any other command. Code that walks the list, such as OurFields,
    // needs it to know where to stop; the same holds for marking operation 0.
    EXPECT_EQ(r.modifications[2].modification_of_pic_nums_idc, 3);
    EXPECT_EQ(r.adaptive_ref_pic_marking_mode_flag, 1);
    EXPECT_EQ(r.operations[0].memory_management_control_operation, 1);
    EXPECT_EQ(r.operations[0].difference_of_pic_nums_minus1, 4);
    EXPECT_EQ(r.operations[1].memory_management_control_operation, 6);
    EXPECT_EQ(r.operations[1].long_term_frame_idx, 2);
    EXPECT_EQ(r.operations[2].memory_management_control_operation, 4);
    EXPECT_EQ(r.operations[2].max_long_term_frame_idx_plus1, 3);
    EXPECT_EQ(r.operations[3].memory_management_control_operation, 0);

    // Seventeen commands without the end value: cut at 16, the rest is slice data.
    HeaderWriter many;
    many.Ue(0).Ue(5).Ue(0).Bits(3, 4).Bits(0, 1).Bits(1, 1);
    // Sixteen pairs of idc 1 with differences 0 to 15, so the last pair lands in slot 15. No end
    // value 3 follows, and the next bit written is already the adaptive marking flag.
    for (int i = 0; i < 16; ++i)
        many.Ue(1).Ue((uint32_t)i);
    many.Bits(0, 1).Se(0).Ue(1);
    ASSERT_EQ(b.Parse(many.WithData(), false), 0u);
    EXPECT_EQ(r.modifications[15].modification_of_pic_nums_idc, 1);
    EXPECT_EQ(r.modifications[15].abs_diff_pic_num_minus1, 15);
}

// The SVC fields of an EP slice of dependency 1 (no restriction, inter-layer prediction).
struct SvcBench : HeaderBench {
    // The lower layer gets distinctive values, so a test can tell what was taken from it from what
    // was parsed. By field order, the modification is idc 1 with difference 6, and the marking
    // operation is 2 with long-term picture 5. Inter-layer prediction stays on because SetNal
    // clears the flag that would turn it off.
    SvcBench(uint8_t quality) {
        SetNal(1, ZET_H264_NAL_SLICE_EXTENSION, 1, quality);
        Activate(&subset[0]);
        lower.refPicHandling.num_ref_idx_l0_active_minus1 = 2;
        lower.refPicHandling.ref_pic_list_modification_flag_l0 = 1;
        lower.refPicHandling.modifications[0] = {1, 6, 0};
        lower.refPicHandling.adaptive_ref_pic_marking_mode_flag = 1;
        lower.refPicHandling.operations[0] = {2, 0, 5, 0, 0};
        lower.store_ref_base_pic_flag = 1;
        lower.predWeightTable.luma_weight_l0[1] = 77;
        layer.lowerLayer = &lower;
    }
    // The layer keeps a pointer to this member, so a bench must stay where it was built; a copy
    // would still point into the original.
    ZetH264SqLyrData lower{};
};

TEST(H264SliceHeader, QualityLayerTakesItsBaseQualityLayersReferenceHandling) {
    SvcBench b(1);
    // No reference syntax: QP, deblocking, then slice_skip_flag and the adaptive flags, scan indexes.
    HeaderWriter h;
    // Quality 1 means that the override, modification, marking and weight syntax are absent, even
    // though nal_ref_idc is 1. QP therefore follows frame_num directly.
    h.Ue(0).Ue(5).Ue(0).Bits(3, 4).Se(1).Ue(1);
    // In order: no skip, adaptive base mode on, adaptive motion prediction on, adaptive residual
    // prediction off with its default on, then scan indexes 2 and 9 in 4 bits each. A default flag
    // is present only where its adaptive flag is 0, so the base mode and motion defaults are not
    // written.
    h.Bits(0, 1).Bits(1, 1).Bits(1, 1).Bits(0, 1).Bits(1, 1).Bits(2, 4).Bits(9, 4);
    ASSERT_EQ(b.Parse(h.WithData(), true), 0u);
    const ZetH264SliceHeader &s = b.context.sliceHeader;
    EXPECT_EQ(s.sliceKind, ZET_H264_SLICE_EP);
    EXPECT_EQ(s.num_ref_idx_l0_active_minus1, 2);
    EXPECT_EQ(b.layer.refPicHandling.modifications[0].abs_diff_pic_num_minus1, 6);
    EXPECT_EQ(b.layer.refPicHandling.operations[0].long_term_pic_num, 5);
    EXPECT_EQ(b.layer.store_ref_base_pic_flag, 1);
    EXPECT_EQ(s.predWeightTable.luma_weight_l0[1], 77);
    // The layer identifier is dependency times 16 plus quality: 1 * 16 + 1 = 17. The reference is
    // the quality layer directly below, 16, and it is derived, since this header carries no field
    // for it.
    EXPECT_EQ(b.layer.dqId, 17);
    EXPECT_EQ(b.layer.ref_layer_dq_id, 16);
    EXPECT_EQ(s.adaptive_base_mode_flag, 1);
    EXPECT_EQ(s.default_base_mode_flag, 0);
    EXPECT_EQ(s.adaptive_motion_prediction_flag, 1);
    EXPECT_EQ(s.adaptive_residual_prediction_flag, 0);
    EXPECT_EQ(s.default_residual_prediction_flag, 1);
    EXPECT_EQ(s.scan_idx_start, 2);
    EXPECT_EQ(s.scan_idx_end, 9);
}

TEST(H264SliceHeader, SkippedEnhancementSliceKeepsTheFullScan) {
    SvcBench b(0);
    // With extended scalability idc 0 the header has no room for these geometry values, so the
    // slice must take them from the subset SPS; the checks below look for the same numbers.
    b.subset[0].seq_scaled_ref_layer_left_offset = -3;
    b.subset[0].seq_ref_layer_chroma_phase_y_plus1 = 2;
    HeaderWriter h;
    // EP, override 0, modification 0, marking: adaptive 0; store_ref_base_pic_flag 0.
    h.Ue(4).Ue(5).Ue(0).Bits(3, 4).Bits(0, 1).Bits(0, 1).Bits(0, 1).Bits(0, 1).Se(0).Ue(1);
    // ref_layer_dq_id 0, constrained_intra_resampling_flag 1, slice_skip_flag 1, 98 macroblocks.
    h.Ue(0).Bits(1, 1).Bits(1, 1).Ue(94);
    // The slice starts at macroblock 4 of 99 and the written 94 is a count less one, so it covers
    // 95 macroblocks, the rest of the picture. A skipped slice has no scan indexes, so the range
    // has to stay at 0 to 15.
    ASSERT_EQ(b.Parse(h.WithData(), true), 0u);
    const ZetH264SliceHeader &s = b.context.sliceHeader;
    EXPECT_EQ(s.slice_skip_flag, 1);
    EXPECT_EQ(s.num_mbs_in_slice_minus1, 94);
    EXPECT_EQ(s.scan_idx_start, 0);
    EXPECT_EQ(s.scan_idx_end, 15);
    EXPECT_EQ(s.scaled_ref_layer_left_offset, -3);
    EXPECT_EQ(s.ref_layer_chroma_phase_y_plus1, 2);
    EXPECT_EQ(b.layer.constrained_intra_resampling_flag, 1);
    EXPECT_EQ(b.context.mbsRemaining, 95u);

    // Extended spatial scalability 2 is refused after the inter-layer fields.
    ZetLogCapture capture;
    b.subset[0].extended_spatial_scalability_idc = 2;
    // WithData adds one more data byte to the same writer. The header bits stay as they were, and
    // the changed SPS is the reason for the different result.
    EXPECT_EQ(b.Parse(h.WithData(), true), 42u);
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_DEBUG, "Unsupported spatial scalability type"), 1u);
}

TEST(H264SliceHeader, PrefixUnitsReadBaseMarkingAndRefuseTheExtension) {
    ZetLogCapture capture;
    HeaderBench b;
    b.SetNal(2, ZET_H264_NAL_PREFIX);
    // store_ref_base_pic_flag 1, adaptive base marking: op 1 (diff 2), op 2 (long term 1), op 0; no extension.
    HeaderWriter h;
    h.Bits(1, 1).Bits(1, 1).Ue(1).Ue(2).Ue(2).Ue(1).Ue(0).Bits(0, 1);
    Bytes rbsp = h.w.Finish();
    ZetBitstream s;
    ZetBitstreamConstruct(&s, rbsp.data(), (uint32_t)rbsp.size(), ZET_FALSE);
    EXPECT_EQ(ZetGetPrefixNalUnitRbsp(&s, &b.layer), 0u);
    // Success alone is not enough: the reader must end at the last bit of the unit, past the
    // trailing bits and not just after the 16 bits of syntax.
    EXPECT_EQ(s.bitPosition, 8u * rbsp.size());
    const ZetH264RefPicHandling &r = b.layer.refPicHandling;
    EXPECT_EQ(b.layer.store_ref_base_pic_flag, 1);
    EXPECT_EQ(r.adaptive_ref_base_pic_marking_mode_flag, 1);
    EXPECT_EQ(r.baseOperations[0].difference_of_base_pic_nums_minus1, 2);
    EXPECT_EQ(r.baseOperations[1].long_term_base_pic_num, 1);
    EXPECT_EQ(r.baseOperations[2].memory_management_base_control_operation, 0);

    HeaderWriter extended;
    // With store_ref_base_pic_flag 0 no base marking follows, so the second bit is already the
    // extension flag.
    extended.Bits(0, 1).Bits(1, 1);
    rbsp = extended.w.Finish();
    ZetBitstreamConstruct(&s, rbsp.data(), (uint32_t)rbsp.size(), ZET_FALSE);
    EXPECT_EQ(ZetGetPrefixNalUnitRbsp(&s, &b.layer), 50u);
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_DEBUG, "Decoding of prefix_nal_unit_additional_extension_flag is not supported"),
              1u);

    // A non-reference prefix unit holds nothing but the trailing bits.
    b.layer.nal.nal_ref_idc = 0;
    // One stop bit and seven alignment zeros. With nal_ref_idc 0 the parser must not read the
    // first bit as store_ref_base_pic_flag, and it still has to consume the byte.
    const Bytes trailing = {0x80};
    ZetBitstreamConstruct(&s, trailing.data(), 1, ZET_FALSE);
    EXPECT_EQ(ZetGetPrefixNalUnitRbsp(&s, &b.layer), 0u);
    EXPECT_EQ(b.layer.store_ref_base_pic_flag, 0);
    EXPECT_EQ(s.bitPosition, 8u);
}

// Our parse as the trace names it (lists in syntax order).
std::vector<std::pair<std::string, int64_t>> OurFields(const SliceBench &b) {
    const ZetH264SliceHeader &h = b.context.sliceHeader;
    const ZetH264SqLyrData &l = b.layer;
    const ZetH264RefPicHandling &r = l.refPicHandling;
    // These scalars are listed whether or not the header carried them, which does no harm because
    // the comparison looks up only the names found in the trace. The PPS id is worked out as an
    // index, so the layer's PPS must point into the bench's own array.
    std::vector<std::pair<std::string, int64_t>> f = {
        {"first_mb_in_slice", h.first_mb_in_slice},
        {"pic_parameter_set_id", l.pps - b.pps},
        {"frame_num", h.frame_num},
        {"idr_pic_id", l.idr_pic_id},
        {"pic_order_cnt_lsb", l.pic_order_cnt_lsb},
        {"delta_pic_order_cnt_bottom", l.delta_pic_order_cnt_bottom},
        {"delta_pic_order_cnt[0]", l.delta_pic_order_cnt[0]},
        {"delta_pic_order_cnt[1]", l.delta_pic_order_cnt[1]},
        {"num_ref_idx_active_override_flag", h.num_ref_idx_active_override_flag},
        {"num_ref_idx_l0_active_minus1", h.num_ref_idx_l0_active_minus1},
        {"ref_pic_list_modification_flag_l0", r.ref_pic_list_modification_flag_l0},
        {"no_output_of_prior_pics_flag", r.no_output_of_prior_pics_flag},
        {"long_term_reference_flag", r.long_term_reference_flag},
        {"adaptive_ref_pic_marking_mode_flag", r.adaptive_ref_pic_marking_mode_flag},
        {"cabac_init_idc", h.cabac_init_idc},
        {"slice_qp_delta", h.slice_qp_delta},
        {"disable_deblocking_filter_idc", h.disable_deblocking_filter_idc},
        {"slice_alpha_c0_offset_div2", h.slice_alpha_c0_offset_div2},
        {"slice_beta_offset_div2", h.slice_beta_offset_div2},
        {"luma_log2_weight_denom", h.predWeightTable.luma_log2_weight_denom},
        {"chroma_log2_weight_denom", h.predWeightTable.chroma_log2_weight_denom},
    };
    if (r.ref_pic_list_modification_flag_l0)
        for (const ZetH264RefListModification &m : r.modifications) {
            // The idc is pushed before the test for 3, because the trace lists the end value too.
            // Commands 0 (difference 3), 2 (long term 1) and 3 thus yield five entries.
            f.push_back({"modification_of_pic_nums_idc", m.modification_of_pic_nums_idc});
            if (m.modification_of_pic_nums_idc < 2)
                f.push_back({"abs_diff_pic_num_minus1", m.abs_diff_pic_num_minus1});
            if (m.modification_of_pic_nums_idc == 2)
                f.push_back({"long_term_pic_num", m.long_term_pic_num});
            if (m.modification_of_pic_nums_idc == 3)
                break;
        }
    if (r.adaptive_ref_pic_marking_mode_flag)
        for (const ZetH264MemoryManagementOperation &op : r.operations) {
            const uint8_t mmco = op.memory_management_control_operation;
            f.push_back({"memory_management_control_operation", mmco});
            // Operation 3 has two operands and passes two of these tests, difference first and
            // frame index second, as in the syntax.
            if (mmco == 1 || mmco == 3)
                f.push_back({"difference_of_pic_nums_minus1", op.difference_of_pic_nums_minus1});
            // The modification commands above use this same name. Values are compared as one
            // ordered list per name, so the modification loop has to run before this one.
            if (mmco == 2)
                f.push_back({"long_term_pic_num", op.long_term_pic_num});
            if (mmco == 3 || mmco == 6)
                f.push_back({"long_term_frame_idx", op.long_term_frame_idx});
            if (mmco == 4)
                f.push_back({"max_long_term_frame_idx_plus1", op.max_long_term_frame_idx_plus1});
            if (mmco == 0)
                break;
        }
    const ZetH264PredWeightTable &w = h.predWeightTable;
    for (int i = 0; i < ZET_H264_MAX_REF_IDX; ++i) {
        // The trace puts indexes into the field names, so the names are built the same way, for
        // example luma_weight_l0_flag[0] or chroma_offset_l0[1][0].
        const std::string n = "[" + std::to_string(i) + "]";
        f.push_back({"luma_weight_l0_flag" + n, w.luma_weight_l0_flag[i]});
        f.push_back({"luma_weight_l0" + n, w.luma_weight_l0[i]});
        f.push_back({"luma_offset_l0" + n, w.luma_offset_l0[i]});
        f.push_back({"chroma_weight_l0_flag" + n, w.chroma_weight_l0_flag[i]});
        for (int j = 0; j < 2; ++j) {
            const std::string m = n + "[" + std::to_string(j) + "]";
            f.push_back({"chroma_weight_l0" + m, w.chroma_weight_l0[i][j]});
            f.push_back({"chroma_offset_l0" + m, w.chroma_offset_l0[i][j]});
        }
    }
    return f;
}

// Our parse of one slice: its fields as the trace names them, kind, header bits.
struct ParsedSlice {
    // The fields are copied out because the bench is reused for the next slice. Slices can then be
    // collected first and compared once a trace exists, as the scalable stream test does.
    std::vector<std::pair<std::string, int64_t>> fields;
    uint8_t sliceKind;
    // Counted from the first bit after the NAL header.
    uint32_t bits;
};

// Every traced field equals ours (lists of repeated names in order).
void ExpectSliceMatchesTrace(const ParsedSlice &parsed, const OrderedUnit &traced, const std::string &what) {
    // OurFields has no entry for these names, and without this list the check for an empty result
    // would fail on them.
    static const std::set<std::string> ignored = {"forbidden_zero_bit", "nal_ref_idc", "nal_unit_type",
                                                  "cabac_alignment_one_bit", "redundant_pic_cnt"};
    const OrderedUnit ours{"ours", parsed.fields};
    std::set<std::string> names;
    // A name can occur several times in one header; the set reduces it to one, and its values are
    // then compared together as a list.
    for (const auto &[name, value] : traced.fields)
        names.insert(name);
    for (const std::string &name : names) {
        if (ignored.count(name) != 0)
            continue;
        if (name == "slice_type") {
            // The trace has types 0 to 9, so modulo 5 removes the upper half. Extension kinds lie
            // 10 above the plain ones, which modulo 10 removes: a traced 6 and a kind of 11 both
            // become 1.
            EXPECT_EQ(traced.Values(name)[0] % 5, parsed.sliceKind % 10) << what;
            continue;
        }
        const std::vector<int64_t> expected = traced.Values(name);
        std::vector<int64_t> got = ours.Values(name);
        ASSERT_FALSE(got.empty()) << what << ": " << name << " not parsed";
        // Only a surplus at the end of our list is cut. Too few values still fail below, because
        // vectors of different length are not equal.
        if (got.size() > expected.size())
            got.resize(expected.size());
        EXPECT_EQ(got, expected) << what << ": " << name;
    }
    // The trace counts from the NAL header byte and our parser from the byte after it, hence the
    // 8: a header of 31 bits ends at 39.
    EXPECT_EQ(parsed.bits + 8, traced.headerEnd) << what << ": header length";
}

// Parses every slice of an AVC fixture, comparing each with the trace; returns the slice count.
size_t CheckAvcStream(const std::string &path, const std::string &tracePath) {
    // One bench serves the whole stream, since slices refer to parameter sets that arrived
    // earlier.
    SliceBench b;
    const std::vector<OrderedUnit> traced = TracedSlices(ReadText(tracePath));
    size_t n = 0;
    for (const RawNal &unit : SplitRaw(ReadBytes(path))) {
        // TakeParameterSet comes first in the condition because it also stores the set; units that
        // are neither parameter sets nor slices are skipped.
        if (b.TakeParameterSet(unit) || (unit.type != ZET_H264_NAL_SLICE && unit.type != ZET_H264_NAL_IDR_SLICE))
            continue;
        const std::string what = path + " slice " + std::to_string(n);
        b.layer.nal = {};
        b.layer.nal.nal_ref_idc = unit.ref;
        b.layer.nal.nal_unit_type = unit.type;
        uint32_t bits = 0;
        uint32_t status = b.Parse(unit.rbsp, false, &bits);
        // An SPS change is expected within a stream. The header fields are in place despite the
        // status, so after the size is updated the slice is compared like the others.
        if (status == ZET_H264_STATUS_SPS_CHANGED) {
            // Allocation takes the new size.
            b.layer.mbWidth = (uint16_t)(b.layer.sps->pic_width_in_mbs_minus1 + 1);
            b.layer.mbHeight = (uint16_t)(b.layer.sps->pic_height_in_map_units_minus1 + 1);
            b.layer.mbCount = (uint32_t)b.layer.mbWidth * b.layer.mbHeight;
            status = ZET_H264_STATUS_OK;
        }
        EXPECT_EQ(status, 0u) << what;
        // Guards the index when the stream has more slices than the trace; the count check after
        // the loop reports that difference.
        if (n < traced.size())
            ExpectSliceMatchesTrace({OurFields(b), b.context.sliceHeader.sliceKind, bits}, traced[n], what);
        ++n;
    }
    EXPECT_EQ(n, traced.size()) << path;
    return n;
}

TEST(H264SliceHeader, EveryFixtureSliceHeaderEqualsTheTrace) {
    struct Stream {
        std::string name;
        size_t minimumSlices;
    };
    // The minimum counts keep the test from passing on nothing: a stream and a trace that both
    // yield no slices would agree at 0.
    const std::vector<Stream> x264 = {{"slices_baseline", 40}, {"slices_maxsize", 11}, {"slices_ref4", 10},
                                      {"slices_weightp", 10},  {"slices_crop", 10},    {"slices_cavlc8x8", 10},
                                      {"slices_ltrmark", 10}, {"slices_cabac", 10},
                                      {"cabac_high", 10},     {"cabac_slices", 40},   {"cabac_ref4", 10},
                                      {"cabac_idc1", 20},     {"cabac_idc2", 20}};
    for (const Stream &s : x264)
        EXPECT_GE(CheckAvcStream(SliceFixture(s.name + ".264"), SliceFixture(s.name + ".trace")), s.minimumSlices);
    for (const char *name : {"openh264_ltr", "openh264_temporal", "openh264_slices", "x264_baseline"})
        EXPECT_GE(CheckAvcStream(FixtureDir() + "/" + name + ".264", FixtureDir() + "/" + name + ".trace"), 10u);
}

TEST(H264SliceHeader, FixturesCoverWeightsReferencesAndCommands) {
    // What the comparison above rests on: the streams carry the syntax in question.
    const auto count = [](const std::string &trace, const std::string &name) {
        // Counts values, not slices, so a single header with four marking operations adds 4.
        size_t n = 0;
        for (const OrderedUnit &u : TracedSlices(ReadText(trace)))
            n += u.Values(name).size();
        return n;
    };
    EXPECT_GT(count(SliceFixture("slices_weightp.trace"), "luma_weight_l0_flag[0]"), 0u);
    EXPECT_GT(count(SliceFixture("slices_ref4.trace"), "num_ref_idx_l0_active_minus1"), 0u);
    // Operations 1, 4 and 6 and the end operation; long-term list commands.
    EXPECT_GE(count(SliceFixture("slices_ltrmark.trace"), "memory_management_control_operation"), 4u);
    EXPECT_GT(count(SliceFixture("slices_ltrmark.trace"), "long_term_frame_idx"), 0u);
    EXPECT_GT(count(FixtureDir() + "/openh264_ltr.trace", "long_term_reference_flag"), 0u);
    EXPECT_GT(count(FixtureDir() + "/openh264_ltr.trace", "modification_of_pic_nums_idc"), 0u);
}

// The two-layer stream: prefix units before base slices, type 20 slices of
// dependency 1; the enhancement headers against the trace of that layer
// rewritten as AVC (subset SPS -> SPS of profile 100, NAL 20 -> 1 or 5).
TEST(H264SliceHeader, ScalableStreamMatchesTheHarnessAndItsLayerAsAvc) {
    const std::string path = FixtureDir() + "/openh264_svc.264";
    const std::string settings = ReadText(path + ".settings");
    ASSERT_NE(settings.find("layer 1 profile 83 width 352 height 288"), std::string::npos);
    SliceBench b;
    Bytes rewritten;
    const auto append = [&](uint8_t header, const Bytes &payload) {
        // Puts a four-byte start code and the one-byte NAL header before the payload, which makes
        // the collected units a plain AVC byte stream.
        rewritten.insert(rewritten.end(), {0, 0, 0, 1, header});
        rewritten.insert(rewritten.end(), payload.begin(), payload.end());
    };
    std::vector<ParsedSlice> enhancement;
    size_t prefixes = 0, baseSlices = 0;
    for (const RawNal &unit : SplitRaw(ReadBytes(path))) {
        // The result is ignored on purpose: the subset SPS and the PPS are stored here for our
        // parser and are also written to the new stream below.
        b.TakeParameterSet(unit);
        if (unit.type == ZET_H264_NAL_SUBSET_SPS) {
            // The same fields as an SPS of profile 100.
            const ZetH264Sps &s = b.subset[0];
            HeaderWriter w;
            w.Bits(100, 8).Bits(0, 8).Bits(s.level_idc, 8).Ue(s.seq_parameter_set_id);
            // Profile 100 has five fields here that the baseline syntax lacks: chroma format 1
            // (4:2:0), two bit depths of 8 written as 0, no transform bypass and no scaling
            // matrices.
            w.Ue(1).Ue(0).Ue(0).Bits(0, 1).Bits(0, 1);
            w.Ue(s.log2_max_frame_num_minus4).Ue(s.pic_order_cnt_type);
            ASSERT_EQ(s.pic_order_cnt_type, 0) << "the rewrite writes POC type 0 only";
            w.Ue(s.log2_max_pic_order_cnt_lsb_minus4).Ue(s.max_num_ref_frames).Bits(s.gaps_in_frame_num_value_allowed_flag, 1);
            w.Ue(s.pic_width_in_mbs_minus1).Ue(s.pic_height_in_map_units_minus1).Bits(1, 1).Bits(s.direct_8x8_inference_flag, 1);
            // No cropping and no VUI. The assertion that follows makes sure the first zero is true
            // of the source record.
            w.Bits(0, 1).Bits(0, 1);
            ASSERT_EQ(s.frame_cropping_flag, 0);
            // 0x67 is nal_ref_idc 3 with type 7, an SPS.
            append(0x67, w.w.Finish());
            continue;
        }
        if (unit.type == ZET_H264_NAL_PPS) {
            append((uint8_t)(unit.ref << 5 | unit.type), unit.payload);
            continue;
        }
        ZetBitstream s;
        ZetBitstreamConstruct(&s, unit.rbsp.data(), (uint32_t)unit.rbsp.size(), ZET_FALSE);
        if (unit.type == ZET_H264_NAL_PREFIX || unit.type == ZET_H264_NAL_SLICE_EXTENSION) {
            b.layer.nal = {};
            b.layer.nal.nal_ref_idc = unit.ref;
            b.layer.nal.nal_unit_type = unit.type;
            // Reads the three extension bytes into the layer's NAL header. For a prefix unit the
            // same reader then carries on into its payload, so the final position is counted from
            // before the extension.
            ASSERT_EQ(ZetH264ReadSvcNalHeaderExtension(&s, &b.layer.nal), 0u);
        }
        if (unit.type == ZET_H264_NAL_PREFIX) {
            EXPECT_EQ(b.layer.nal.dependency_id, 0);
            EXPECT_EQ(b.layer.nal.quality_id, 0);
            EXPECT_EQ(ZetGetPrefixNalUnitRbsp(&s, &b.layer), 0u);
            EXPECT_EQ(s.bitPosition, 8u * unit.rbsp.size()) << "prefix unit read to its end";
            ++prefixes;
        } else if (unit.type == ZET_H264_NAL_SLICE || unit.type == ZET_H264_NAL_IDR_SLICE) {
            // Base slices are only counted, to be matched with the prefix units. They are left out
            // of the new stream, which holds the enhancement layer alone.
            ++baseSlices;
        } else if (unit.type == ZET_H264_NAL_SLICE_EXTENSION) {
            EXPECT_EQ(b.layer.nal.dependency_id, 1);
            EXPECT_EQ(b.layer.nal.quality_id, 0);
            // The rewrite depends on this: with inter-layer prediction the headers would hold
            // fields that a plain AVC slice header does not have.
            EXPECT_EQ(b.layer.nal.no_inter_layer_pred_flag, 1);
            // Drops the three extension bytes, so the parse starts at first_mb_in_slice.
            const Bytes sliceRbsp(unit.rbsp.begin() + 3, unit.rbsp.end());
            uint32_t bits = 0;
            uint32_t status = b.Parse(sliceRbsp, true, &bits);
            if (status == ZET_H264_STATUS_SPS_CHANGED) {
                b.layer.mbWidth = (uint16_t)(b.layer.sps->pic_width_in_mbs_minus1 + 1);
                b.layer.mbHeight = (uint16_t)(b.layer.sps->pic_height_in_map_units_minus1 + 1);
                b.layer.mbCount = (uint32_t)b.layer.mbWidth * b.layer.mbHeight;
                status = 0;
            }
            ASSERT_EQ(status, 0u);
            EXPECT_EQ(b.layer.mbWidth * 16, 352);
            EXPECT_EQ(b.layer.mbHeight * 16, 288);
            EXPECT_EQ(b.layer.dqId, 16);
            enhancement.push_back({OurFields(b), b.context.sliceHeader.sliceKind, bits});
            const Bytes payload(unit.payload.begin() + 3, unit.payload.end());
            // The type comes from idr_flag, because type 20 covers both kinds of slice. An IDR
            // slice with nal_ref_idc 3 gets the header 0x65.
            append((uint8_t)(unit.ref << 5 | (b.layer.nal.idr_flag ? 5 : 1)), payload);
        }
    }
    EXPECT_GE(prefixes, 8u);
    EXPECT_EQ(prefixes, baseSlices);
    ASSERT_GE(enhancement.size(), 8u);

    // mkstemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char path2[] = "/tmp/zet_h264_svc_layer_XXXXXX";
    const int fd = mkstemp(path2);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, rewritten.data(), rewritten.size()), (ssize_t)rewritten.size());
    close(fd);
    const std::string text = TraceText(path2);
    // The trace text is already in memory, so the file can go before the comparisons start.
    unlink(path2);
    const std::vector<OrderedUnit> traced = TracedSlices(text);
    // The loop indexes both lists with one counter, so unequal sizes must end the test here.
    ASSERT_EQ(traced.size(), enhancement.size());
    for (size_t i = 0; i < traced.size(); ++i)
        ExpectSliceMatchesTrace(enhancement[i], traced[i], "enhancement slice " + std::to_string(i));
}

} // namespace
