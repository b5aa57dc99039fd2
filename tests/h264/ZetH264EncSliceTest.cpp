// Whole pictures through the encode call with the real slice coder: every
// access unit goes to libavcodec (one thread, in-process) and each decoded
// picture must equal the encoder's reconstruction.
#include <gtest/gtest.h>

#include <sstream>

#include "support/ZetToolRun.h"
#include "ZetH264EncSliceHarness.h"
#include "ZetH264EncSvcHarness.h"
#include "ZetH264RtpPcap.h"
#include "ZetH264SliceFixtures.h"

using namespace zet_h264_enc_test;
using zet_h264_test::Bytes;
using zet_h264_test::RawNal;
using zet_h264_test::SliceBench;
using zet_h264_test::SplitRaw;

namespace {

// The flow is the plainest of these tests: RoundTrip draws, encodes, decodes and compares each
// picture in turn, and stops at the first one that differs, since a wrong reference would spoil
// the pictures after it.
TEST_F(SliceCoding, IntraAndPredictedPicturesDecodeToTheReconstruction) {
    Config c(176, 144, 1, 1, ZET_H264_TEMPORAL_FLAT);
    BuildReal(c, 28);
    Collector out(allocator);
    RoundTrip(c, 6, 28, out);
    // TakeAccessUnit clears the slices and their per-band order but leaves sliceCount, so this is
    // the total over the stream. One band and buffers of 1 << 20 bytes give one slice per picture,
    // 6 in all. A fatal assertion inside RoundTrip returns from RoundTrip alone, so this check
    // still runs after one.
    EXPECT_EQ(out.sliceCount, 6u);
}

// The first macroblock of a slice is kept when it alone passes the budget but
// fits the buffer; one that does not fit the buffer fails the picture with 11.
TEST_F(SliceCoding, AFirstMacroblockOverTheBudgetIsKeptOverTheBufferFails) {
    Config c(176, 144, 1, 1, ZET_H264_TEMPORAL_FLAT);
    BuildReal(c, 10);
    Image noise(176, 144, allocator, 3); // every macroblock costs hundreds of bytes at QP 10
    uint32_t failed = 0, keptOverBudget = 0;
    // The capacities run 40, 52, 64 and so on up to 640, 51 of them. The range has to reach from
    // buffers too small for one macroblock to buffers that hold a macroblock past the budget, as
    // the two counters below need both outcomes.
    SweepCapacities(noise, 40, 640, 12, &failed, [&](uint32_t capacity, const Collector &out) {
        bool over = false;
        for (const auto &[key, bytes] : out.slices) {
            EXPECT_LE(bytes.size(), capacity);
            // The budget is the capacity less the reserve. A slice longer than that but within the
            // capacity, which the line above checks, is the case this test looks for.
            over = over || bytes.size() > capacity - ZET_H264_ENC_SLICE_RESERVE;
        }
        // Counts capacities, not slices: several slices over the budget in one picture still add
        // 1.
        keptOverBudget += over ? 1 : 0;
    });
    // Both counters must move. If no capacity failed, or no slice passed its budget, the checks
    // inside the sweep would hold without having met either case.
    EXPECT_GT(failed, 0u);
    EXPECT_GT(keptOverBudget, 0u);
}

// Bands that start mid-row: slices from the band's second row on filter their
// upper edge, the band's first ones do not; the picture decodes as coded.
TEST_F(SliceCoding, BandsStartingMidRowDecodeToTheReconstruction) {
    Config c(176, 144, 1, 3, ZET_H264_TEMPORAL_FLAT);
    BuildReal(c, 30);
    // The limits of three bands are overwritten next, so the encoder must really have made three.
    ASSERT_EQ(e.bandCount, 3u);
    // 99 macroblocks in rows of 11: bands 0..27, 28..71, 72..98.
    e.bands[0].lastMb[0] = 27;
    // The bands must cover the picture with no gap or overlap: each firstMb is the previous band's
    // inclusive lastMb plus 1. With rows of 11, macroblock 28 is column 6 of row 2 and 72 is
    // column 6 of row 6, so both boundaries fall inside a row. The first band's start and the last
    // band's end stay as built.
    e.bands[1].firstMb[0] = 28;
    e.bands[1].lastMb[0] = 71;
    e.bands[2].firstMb[0] = 72;
    Collector out(allocator);
    // Small buffers are there to cut the bands. A band coded as a single slice starts in its own
    // first row, and the case of a slice starting in a later row would not come up.
    out.capacity = 500;
    RoundTrip(c, 4, 30, out);
}

// Band threads code the same pictures to the same bytes run after run. The
// test clock stands still, so band boundaries stay where they start and any
// difference would come from one band reading what another is writing.
TEST_F(SliceCoding, FourBandThreadsCodeTheSameBytesTwice) {
    struct Row {
        const char *name;
        uint32_t layers;
        bool cabac;
    };
    // The rows vary the entropy coder and the layer count one at a time, as each adds state that
    // bands of one picture could share by mistake.
    for (const Row &row : {Row{"CAVLC", 1, false}, Row{"CABAC", 1, true}, Row{"two layers", 2, false}}) {
        std::vector<Bytes> runs[2];
        // Taken by reference, so the units gathered in each pass land in runs[0] and then runs[1].
        for (std::vector<Bytes> &units : runs) {
            Config c(352, 288, row.layers, 4, ZET_H264_TEMPORAL_FLAT);
            c.cfg.oneBitIdrPicId = ZET_TRUE; // idr_pic_id is otherwise random
            for (ZetH264EncSLyrCfg &s : c.slyr)
                s.qLyr[0].entropyCodingMode = row.cabac ? 1 : 0;
            BuildReal(c, 27);
            ASSERT_EQ(e.bandCount, 4u);
            // A new collector for each run, because its slice order counters and buffers belong to
            // one stream. Its callbacks take a lock, as several band threads may call them at
            // once.
            Collector out(allocator);
            Image image(352, 288, allocator);
            for (uint32_t t = 0; t < 8; ++t) {
                Scene(&image.image, t);
                ASSERT_EQ(ZetH264EncoderEncodeFromYuv420Image(&e, nullptr, &image.image, Collector::Get,
                                                              Collector::Done, &out, nullptr, nullptr, 0, 0),
                          0u)
                    << row.name << " picture " << t;
                // TakeAccessUnit joins the slices by layer, band and order within the band, not by
                // the time they were finished. Threads that finish in another order therefore give
                // the same unit, and a difference between runs lies in the coded bytes.
                units.push_back(out.TakeAccessUnit());
            }
            // The next run must start from a newly built encoder; with this one's reference
            // pictures and counters it would code another first picture. Clearing the flag records
            // that there is no encoder left to destruct.
            ZetH264EncoderDestruct(&e);
            built = false;
        }
        // Fatal on purpose: the loop below indexes both runs by the length of the first.
        ASSERT_EQ(runs[0].size(), runs[1].size()) << row.name;
        for (size_t t = 0; t < runs[0].size(); ++t)
            EXPECT_EQ(runs[0][t], runs[1][t]) << row.name << " picture " << t;
    }
}

// The written header fields read back by an outside parser: QP-adaptive
// offsets by slice QP, the slice kinds, frame_num, idr_pic_id, the override
// and the idc (2 for a band's first row, 0 below it).
TEST_F(SliceCoding, TraceHeadersReadsTheFieldsWritten) {
    struct Row {
        uint32_t qp;
        int offset;
    };
    // The expected offsets are in the header's div2 units, so 6 stands for an offset of 12 in the
    // filter and is the largest value the field may hold. They do not simply grow with QP: 22
    // gives 1, 35 and 45 give 6, and 51 falls back to 0.
    for (const Row &row : {Row{35, 6}, Row{45, 6}, Row{51, 0}, Row{22, 1}}) {
        ZetH264EncoderDestruct(&e);
        built = false;
        Config c(176, 144, 1, 2, ZET_H264_TEMPORAL_FLAT);
        BuildReal(c, row.qp);
        Collector out(allocator);
        out.capacity = 200;
        // The parameter sets go first because the slice headers cannot be parsed without them.
        std::vector<uint8_t> stream = Headers();
        Image image(176, 144, allocator);
        for (uint32_t t = 0; t < 2; ++t) {
            Scene(&image.image, t);
            ASSERT_EQ(ZetH264EncoderEncodeFromYuv420Image(&e, nullptr, &image.image, Collector::Get,
                                                          Collector::Done, &out, nullptr, nullptr, 0, 0),
                      0u);
            const std::vector<uint8_t> unit = out.TakeAccessUnit();
            stream.insert(stream.end(), unit.begin(), unit.end());
        }
        // `ok` holds the tool's exit status, so 0 is success; on failure the printed text is shown
        // as the message.
        const auto [ok, headers] = TraceHeaders(stream);
        ASSERT_EQ(ok, 0) << headers;
        const std::vector<int> types = TracedField(headers, "slice_type");
        const std::vector<int> firstMbs = TracedField(headers, "first_mb_in_slice");
        const std::vector<int> frameNums = TracedField(headers, "frame_num");
        const std::vector<int> idcs = TracedField(headers, "disable_deblocking_filter_idc");
        // Two pictures of two bands give at least 4 slices, even when no buffer cuts one.
        ASSERT_GE(types.size(), 4u);
        // At QP 45 and 51 a whole band may fit into 200 bytes, so a cut is demanded for the rows
        // at 22 and 35 alone.
        if (row.qp < 40) {
            EXPECT_GT(types.size(), 4u) << "200-byte buffers cut the slices";
        }
        // These fields are expected once per slice header. Equal lengths are what lets index i
        // mean the same slice in all four lists, and the loop below relies on it.
        ASSERT_EQ(firstMbs.size(), types.size());
        ASSERT_EQ(frameNums.size(), types.size());
        ASSERT_EQ(idcs.size(), types.size());
        EXPECT_EQ(TracedField(headers, "idr_pic_id").size(), (size_t)std::count(types.begin(), types.end(), 2));
        EXPECT_EQ(TracedField(headers, "num_ref_idx_active_override_flag").size(),
                  (size_t)std::count(types.begin(), types.end(), 0));
        for (int v : TracedField(headers, "num_ref_idx_active_override_flag"))
            EXPECT_EQ(v, 1);
        // A delta of 0 means the picture parameter set already carries the QP of the slice, which
        // holds here because BuildReal fixes the QP.
        for (int v : TracedField(headers, "slice_qp_delta"))
            EXPECT_EQ(v, 0);
        for (int v : TracedField(headers, "slice_alpha_c0_offset_div2"))
            EXPECT_EQ(v, row.offset) << "QP " << row.qp;
        for (int v : TracedField(headers, "slice_beta_offset_div2"))
            EXPECT_EQ(v, row.offset) << "QP " << row.qp;
        // Two bands of 4 and 5 rows: a slice starting in its band's first row keeps idc 2.
        for (size_t i = 0; i < types.size(); ++i) {
            // The picture has 9 rows of 11 macroblocks. The first band's 4 rows are macroblocks 0
            // to 43, so the second band starts at 44.
            const int bandFirst = firstMbs[i] < 44 ? 0 : 44;
            // For the second band the limit is 44 + 11 = 55: a slice from macroblock 54 is still
            // in the band's first row and has idc 2, one from 55 has idc 0. With 2 the filter
            // leaves slice boundaries alone; with 0 it crosses them.
            EXPECT_EQ(idcs[i], firstMbs[i] < bandFirst + 11 ? 2 : 0) << "slice from " << firstMbs[i];
            EXPECT_EQ(types[i], frameNums[i] == 0 ? 2 : 0);
        }
    }
}

// A picture graceful degradation drops but that an IDR request codes anyway:
// every slice carries idc 0 and the default offsets instead of the QP ones.
TEST_F(SliceCoding, PictureCodedDespiteAGdDropTakesDefaultDeblocking) {
    Config c(176, 144, 1, 2, ZET_H264_TEMPORAL_FLAT);
    BuildReal(c, 35);
    Collector out(allocator);
    Image image(176, 144, allocator);
    Scene(&image.image, 0);
    // Passing this array instead of null is the IDR request. Both passes then code a picture that
    // can be parsed from the parameter sets and its own slices, so each pass traces a stream of
    // one picture.
    const uint32_t idr[3] = {3, 3, 3};
    for (const bool dropping : {false, true}) {
        // The degradation state is written straight into the encoder, so the outcome does not
        // depend on how many pictures or how much bandwidth it has seen.
        e.gd.enabled = ZET_TRUE;
        // At temporal level 3 a picture after three coded ones is dropped.
        e.gd.temporalLevel = dropping ? 3 : 0;
        // Set to the same value, so that the picture is coded with no change of level pending.
        e.gd.previousTemporalLevel = e.gd.temporalLevel;
        ASSERT_EQ(ZetH264EncoderEncodeFromYuv420Image(&e, idr, &image.image, Collector::Get, Collector::Done, &out,
                                                      nullptr, nullptr, 0, 0),
                  0u);
        // The encoder still reports the picture as dropped although its slices were handed to the
        // collector; the trace below shows that they are there.
        EXPECT_EQ(ZetH264EncoderGetGdFrameDropped(&e), dropping ? ZET_TRUE : ZET_FALSE);
        std::vector<uint8_t> stream = Headers();
        const std::vector<uint8_t> unit = out.TakeAccessUnit();
        stream.insert(stream.end(), unit.begin(), unit.end());
        const auto [ok, headers] = TraceHeaders(stream);
        ASSERT_EQ(ok, 0) << headers;
        const std::vector<int> alphas = TracedField(headers, "slice_alpha_c0_offset_div2");
        // With no field found the loop below would pass without checking anything.
        ASSERT_FALSE(alphas.empty());
        // 6 is the offset that goes with QP 35, as in the header test above; 0 is the default
        // taken when the picture was meant to be dropped.
        for (int v : alphas)
            EXPECT_EQ(v, dropping ? 0 : 6);
        // The buffers here do not cut the bands, so each slice starts in its band's first row and
        // would normally have idc 2. The value 0 in the dropping pass thus comes from the default
        // settings and not from a slice's position.
        for (int v : TracedField(headers, "disable_deblocking_filter_idc"))
            EXPECT_EQ(v, dropping ? 0 : 2);
    }
}

// A P picture after a cut: with intraSkipMode 4 intra is never tried while an
// inter cost exists; with 0 it is costed for every macroblock. Both decode to
// the reconstruction.
TEST_F(SliceCoding, IntraSkipModeDecidesWhetherIntraIsTried) {
    // Each mode gets its own encoder, decoder and collector, so the P picture of the second mode
    // cannot refer to anything coded under the first.
    for (const uint32_t mode : {0u, 4u}) {
        if (built)
            ZetH264EncoderDestruct(&e);
        built = false;
        Config c(176, 144, 1, 1, ZET_H264_TEMPORAL_FLAT);
        // Set for all temporal levels and before BuildReal, which builds the encoder from this
        // configuration.
        for (ZetH264EncTLevelCfg &level : c.slyr[0].tLevel)
            level.intraSkipMode = mode;
        BuildReal(c, 30);
        Collector out(allocator);
        Decoder decoder;
        Image image(176, 144, allocator);
        // Holds the parameter sets alone; they are put in front of the first unit and the decoder
        // keeps them for the second.
        std::vector<uint8_t> stream = Headers();
        uint32_t intra = 0;
        for (uint32_t t = 0; t < 2; ++t) {
            // The first picture is the scene, the second is noise. With such a poor reference
            // intra coding looks attractive, which is what gives a count of 0 in mode 4 its
            // meaning.
            if (t == 0)
                Scene(&image.image, 0);
            else
                image.Fill(9); // noise: nothing in the reference matches it
            ASSERT_EQ(ZetH264EncoderEncodeFromYuv420Image(&e, nullptr, &image.image, Collector::Get,
                                                          Collector::Done, &out, nullptr, nullptr, 0, 0),
                      0u);
            std::vector<uint8_t> unit = out.TakeAccessUnit();
            if (t == 0)
                unit.insert(unit.begin(), stream.begin(), stream.end());
            Yuv420 decoded;
            ASSERT_TRUE(decoder.Decode(unit, &decoded));
            EXPECT_EQ(FirstDifferingMacroblock(Reconstruction(e.banding.bands[0][0].work->reconstruction, 176, 144),
                                               decoded),
                      "");
        }
        // Read after the loop, so the records are those of the last picture, the P picture. The
        // IDR picture's intra macroblocks are not counted.
        const ZetH264EncLayerState *layer = e.layers[0].state;
        for (uint32_t i = 0; i < layer->mbCount; ++i)
            intra += layer->mbRecords[i].kind < ZET_H264_MB_INTRA_BASE ? 1 : 0;
        // Mode 0 only has intra costed, and the cheaper choice may still be inter, so its count is
        // left open. Mode 4 must give exactly 0.
        if (mode == 4) {
            EXPECT_EQ(intra, 0u);
        }
    }
}

// A still scene with intra refresh: the macroblocks refreshed (coded intra) in
// a temporal-level-0 picture start their background-refresh count again, the
// others keep counting.
TEST_F(SliceCoding, IntraMacroblocksRestartTheRefreshCount) {
    Config c(176, 144, 1, 1, ZET_H264_TEMPORAL_FLAT);
    BuildReal(c, 30);
    // Called after BuildReal because it acts on the built encoder, not on the configuration.
    ZetH264EncoderSetIntraRefreshCycle(&e, 7);
    Collector out(allocator);
    Image image(176, 144, allocator);
    // Drawn once, outside the loop: six encodes of identical content are what makes the scene
    // still and lets the counts grow.
    Scene(&image.image, 0);
    const ZetH264EncLayerState *layer = e.layers[0].state;
    uint32_t refreshed = 0, counting = 0;
    for (uint32_t t = 0; t < 6; ++t) {
        ASSERT_EQ(ZetH264EncoderEncodeFromYuv420Image(&e, nullptr, &image.image, Collector::Get, Collector::Done,
                                                      &out, nullptr, nullptr, 0, 0),
                  0u);
        out.TakeAccessUnit();
        // Pictures 3 to 5 are checked. Picture 0 is an IDR picture and all intra, so counting it
        // would satisfy `refreshed` without a single refresh.
        if (t < 3)
            continue;
        for (uint32_t i = 0; i < layer->mbCount; ++i) {
            const bool intra = layer->mbRecords[i].kind < ZET_H264_MB_INTRA_BASE;
            if (intra) {
                EXPECT_EQ(layer->analysis[i].staticCount, 0) << "picture " << t << " macroblock " << i;
                ++refreshed;
            } else {
                // Counted and not asserted for each macroblock, as one that is not intra may still
                // have a count of 0.
                counting += layer->analysis[i].staticCount > 0 ? 1 : 0;
            }
        }
    }
    // Both kinds must have been met; otherwise the loop may have checked no refreshed macroblock,
    // or no count may have grown.
    EXPECT_GT(refreshed, 0u);
    EXPECT_GT(counting, 0u);
}

// One encoder setting per row; the rest stay at their defaults.
struct Case {
    const char *name;
    uint32_t w, h, bands, mode, qp;
    // From here on the fields have defaults. The rows are filled by position, so a row must spell
    // out every field before the one it changes: buffer200 gives 0 here in order to set the
    // capacity to 200. A new field belongs at the end, or the values of existing rows shift into
    // the wrong fields.
    uint32_t transform8x8Mode = 0;
    uint32_t capacity = 1 << 20;
    uint32_t meMethod = 1, meAccuracy = ZET_H264_ENC_ACCURACY_QUARTER;
    bool twoReferences = false, markAll = false, offsetByQp = true;
    uint32_t secondaryMode = 0, refreshCycle = 0, pictures = 5;
    uint32_t filterLevel = 1; // temporalFilterLevel: 3 filters pictures above 2024 macroblocks
};

class SliceCases : public SliceCoding, public ::testing::WithParamInterface<Case> {};

TEST_P(SliceCases, DecodedPicturesEqualTheReconstruction) {
    const Case &k = GetParam();
    Config c(k.w, k.h, 1, k.bands, k.mode);
    c.cfg.multipleReferenceFrames = k.twoReferences ? ZET_TRUE : ZET_FALSE;
    c.cfg.markAllAsReference = k.markAll ? ZET_TRUE : ZET_FALSE;
    c.cfg.secondaryMode = k.secondaryMode;
    c.cfg.temporalFilterLevel = k.filterLevel;
    c.slyr[0].transform8x8Mode = k.transform8x8Mode;
    c.slyr[0].qLyr[0].deblockOffsetByQp = k.offsetByQp ? ZET_TRUE : ZET_FALSE;
    // Applied to all temporal levels. The zero deltaQp keeps pictures of upper levels at the row's
    // QP, so that the row covers the QP it names.
    for (ZetH264EncTLevelCfg &level : c.slyr[0].tLevel) {
        level.motion.meMethod = k.meMethod;
        level.motion.meAccuracy = k.meAccuracy;
        level.deltaQp = 0;
    }
    // Everything above edits the configuration and must come before this call; the refresh cycle
    // and the banding switch below act on the built encoder and must come after it.
    BuildReal(c, k.qp);
    if (k.refreshCycle != 0)
        ZetH264EncoderSetIntraRefreshCycle(&e, k.refreshCycle);
    // Pictures of the upper temporal levels are built only with the switch.
    if (k.mode > ZET_H264_TEMPORAL_FLAT)
        e.banding.deblockEveryPicture = ZET_TRUE;
    Collector out(allocator);
    out.capacity = k.capacity;
    RoundTrip(c, k.pictures, k.qp, out);
    // The two filteredHd720 rows come here, with 80 x 45 = 3600 macroblocks. The comparison in
    // RoundTrip is against the reconstruction and not the source, so it would pass just as well if
    // the filter had never run.
    if (k.filterLevel >= 2) {
        EXPECT_NE(e.preprocessing.filterStrength, 0u) << "the layer codes from the filtered copy";
    }
    // Applies to buffer200, which must give more than 5 slices, and buffer600, which must give
    // more than 5 x 2 = 10. The 1400-byte row is not held to it.
    if (k.capacity < 1000) {
        EXPECT_GT(out.sliceCount, k.pictures * k.bands) << "small buffers cut slices";
    }
}

// The row odd180x100 is a multiple of 16 in neither direction: it is coded as 12 x 7 macroblocks,
// 192x112, and compared after cropping to 180x100. The names become test names, so they must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Settings, SliceCases,
    ::testing::Values(Case{"qp10", 176, 144, 1, 1, 10}, Case{"qp22", 176, 144, 1, 1, 22},
                      Case{"qp35", 176, 144, 1, 1, 35}, Case{"qp45", 176, 144, 1, 1, 45},
                      Case{"qp51", 176, 144, 1, 1, 51},
                      Case{"qp30NoOffsets", 176, 144, 1, 1, 30, 0, 1 << 20, 1, 2, false, false, false},
                      Case{"odd180x100", 180, 100, 1, 1, 30}, Case{"bands2", 176, 144, 2, 1, 30},
                      Case{"bands4", 176, 144, 4, 1, 30}, Case{"bands8", 176, 144, 8, 1, 30},
                      Case{"mode0", 176, 144, 1, 0, 30}, Case{"mode2", 176, 144, 1, 2, 30, 0, 1 << 20, 1, 2},
                      Case{"mode3", 176, 144, 1, 3, 30, 0, 1 << 20, 1, 2, false, false, true, 0, 0, 9},
                      Case{"mode4", 176, 144, 1, 4, 30, 0, 1 << 20, 1, 2, false, false, true, 0, 0, 9},
                      Case{"transform8x8Mode1", 176, 144, 1, 1, 26, 1},
                      Case{"transform8x8Mode2", 176, 144, 1, 1, 26, 2},
                      Case{"transform8x8Mode3", 176, 144, 1, 1, 26, 3},
                      Case{"buffer200", 176, 144, 1, 1, 30, 0, 200}, Case{"buffer600", 176, 144, 2, 1, 24, 0, 600},
                      Case{"buffer1400", 176, 144, 4, 1, 20, 0, 1400},
                      Case{"fullSearchWhole", 176, 144, 1, 1, 30, 0, 1 << 20, 0, ZET_H264_ENC_ACCURACY_WHOLE},
                      Case{"fullSearchHalf", 176, 144, 1, 1, 30, 0, 1 << 20, 0, ZET_H264_ENC_ACCURACY_HALF},
                      Case{"diamondHalf", 176, 144, 1, 1, 30, 0, 1 << 20, 1, ZET_H264_ENC_ACCURACY_HALF},
                      Case{"method2Quarter", 176, 144, 1, 1, 30, 0, 1 << 20, 2, ZET_H264_ENC_ACCURACY_QUARTER},
                      Case{"bands2Method2", 176, 144, 2, 1, 30, 0, 1 << 20, 2, ZET_H264_ENC_ACCURACY_QUARTER},
                      Case{"bands4Method2", 176, 144, 4, 1, 30, 0, 1 << 20, 2, ZET_H264_ENC_ACCURACY_QUARTER},
                      Case{"bands8Method2", 176, 144, 8, 1, 30, 0, 1 << 20, 2, ZET_H264_ENC_ACCURACY_QUARTER},
                      Case{"bands4Mode4Method2", 176, 144, 4, 4, 30, 0, 1 << 20, 2, ZET_H264_ENC_ACCURACY_QUARTER,
                           false, false, true, 0, 0, 9},
                      Case{"method2Hd720", 1280, 720, 4, 1, 32, 0, 1 << 20, 2, 2, false, false, true, 0, 0, 3},
                      Case{"twoReferences", 176, 144, 1, 1, 30, 0, 1 << 20, 1, 2, true},
                      Case{"markAll", 176, 144, 1, 4, 30, 0, 1 << 20, 1, 2, false, true, true, 0, 0, 9},
                      Case{"secondary1", 176, 144, 1, 4, 30, 0, 1 << 20, 1, 2, false, false, true, 1},
                      Case{"secondary2", 176, 144, 1, 4, 30, 0, 1 << 20, 1, 2, false, false, true, 2},
                      Case{"refresh", 176, 144, 1, 1, 30, 0, 1 << 20, 1, 2, false, false, true, 0, 7},
                      Case{"hd720", 1280, 720, 4, 1, 32, 0, 1 << 20, 1, 2, false, false, true, 0, 0, 3},
                      Case{"filteredHd720", 1280, 720, 4, 1, 32, 0, 1 << 20, 1, 2, false, false, true, 0, 0, 4, 3},
                      Case{"filteredHd720Mode4", 1280, 720, 2, 4, 28, 0, 1 << 20, 1, 2, false, false, true, 0, 0, 5,
                           2}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });


// Bits of an RBSP, read and written one at a time.
struct Bits {
    // One element per bit, each 0 or 1, in stream order. That is wasteful but lets a header be cut
    // at any bit position with plain iterators.
    std::vector<uint8_t> bits;
    // Writes the low n bits of the value, highest first: Put(5, 3) appends 1, 0, 1. With n = 0
    // nothing is written, which Ue relies on for the value 0.
    void Put(uint32_t value, uint32_t n) {
        for (uint32_t i = n; i-- > 0;)
            bits.push_back((value >> i) & 1);
    }
    // Exp-Golomb code: n zeros, then v + 1 in n + 1 bits. For v = 4, v + 1 is 101 in binary, n is
    // 2 and the code is 00101. v + 1 must be nonzero and below 2^31, so that the shift stays under
    // 32.
    void Ue(uint32_t v) {
        uint32_t n = 0;
        while ((v + 1) >> (n + 1))
            ++n;
        Put(0, n);
        Put(v + 1, n + 1);
    }
    // Signed values map to unsigned ones in the order 0, 1, -1, 2, -2, so 1 becomes 1, -1 becomes
    // 2 and 2 becomes 3.
    void Se(int32_t v) { Ue(v > 0 ? 2u * (uint32_t)v - 1 : 2u * (uint32_t)-v); }
    // Expects bytes with the emulation prevention already taken out; Escaped puts it in again, and
    // bytes still escaped would end up escaped twice.
    static Bits Of(const Bytes &rbsp) {
        Bits b;
        for (uint8_t byte : rbsp)
            b.Put(byte, 8);
        return b;
    }
    // Escaped bytes, zero-padded to the byte boundary.
    Bytes Escaped() const {
        // Rounds up to whole bytes, so 9 bits take 2. The bytes start at zero and bits are only
        // set, which leaves the padding zero.
        Bytes raw((bits.size() + 7) / 8), out;
        for (size_t i = 0; i < bits.size(); ++i)
            raw[i / 8] |= (uint8_t)(bits[i] << (7 - i % 8));
        uint32_t zeros = 0;
        for (uint8_t byte : raw) {
            // After two zero bytes, a byte of 3 or less would look like a start code or an escape,
            // so a 3 goes in first: 00 00 01 becomes 00 00 03 01. The count restarts at the
            // inserted byte, so 00 00 00 00 becomes 00 00 03 00 00.
            if (zeros >= 2 && byte <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(byte);
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        return out;
    }
};

// Finds the length by writing the code, so it cannot disagree with Ue: 0 takes 1 bit, 4 takes 5.
// Rewrite uses it to walk back over fields the parser has already read.
uint32_t UeLength(uint32_t v) {
    Bits b;
    b.Ue(v);
    return (uint32_t)b.bits.size();
}

// The signed counterpart: 0 takes 1 bit, -1 maps to 2 and takes 3.
uint32_t SeLength(int32_t v) {
    Bits b;
    b.Se(v);
    return (uint32_t)b.bits.size();
}

// One enhancement layer of a scalable stream rewritten as plain H.264, as an
// AVC decoder can take it: the subset SPS as an SPS of profile 100, each type
// 20 slice as type 1 or 5 with the scalable header fields taken out (found
// with the codec's own parser) and idc 3 read as 0, which equals it for a
// picture of one slice. Slice data bits are copied unchanged.
struct LayerAsAvc {
    // Holds the parameter sets and the parser's state from one Rewrite call to the next. Parameter
    // sets come with the first unit alone, so one object must see all units of a stream, in order.
    SliceBench bench;
    // The layer to extract. The code also takes it as the layer's seq_parameter_set_id, so the
    // encoder has to number its sets by layer.
    uint32_t dependencyId;
    std::vector<ZetH264SliceHeader> headers; // every slice of the layer, as parsed
    // This list and the two below grow together with `headers`, one entry per slice of the layer,
    // so index i means the same slice in all four.
    std::vector<uint8_t> skipFlags;
    std::vector<uint32_t> refLayerDqIds;
    std::vector<ZetH264NalHeader> nals;

    explicit LayerAsAvc(uint32_t d) : dependencyId(d) {}

    Bytes Sps(const ZetH264Sps &s) {
        Bits w;
        // Profile 100 obliges the writer to include the chroma format and bit depth fields below,
        // which a baseline SPS would not have.
        w.Put(100, 8);
        w.Put(0, 8);
        w.Put(s.level_idc, 8);
        w.Ue(s.seq_parameter_set_id);
        w.Ue(1); // chroma_format_idc
        // This and the next field are the luma and chroma bit depths less 8; after them come two
        // flag bits, for lossless bypass and scaling matrices, both off.
        w.Ue(0);
        w.Ue(0);
        w.Put(0, 2);
        w.Ue(s.log2_max_frame_num_minus4);
        w.Ue(s.pic_order_cnt_type);
        // Type 2 has no further fields, so max_num_ref_frames can follow directly. Types 0 and 1
        // carry more values here, and without them the rest of the set would be read from the
        // wrong bits.
        EXPECT_EQ(s.pic_order_cnt_type, 2) << "the rewrite writes POC type 2 only";
        w.Ue(s.max_num_ref_frames);
        w.Put(s.gaps_in_frame_num_value_allowed_flag, 1);
        w.Ue(s.pic_width_in_mbs_minus1);
        w.Ue(s.pic_height_in_map_units_minus1);
        w.Put(1, 1); // frame_mbs_only_flag
        w.Put(s.direct_8x8_inference_flag, 1);
        // The rewritten set always says that there is no cropping, so a cropped source would
        // decode to another size.
        EXPECT_EQ(s.frame_cropping_flag, 0);
        w.Put(0, 2); // no cropping, no VUI
        // The stop bit; the zero padding added by Escaped completes the trailing bits.
        w.Put(1, 1);
        return w.Escaped();
    }

    // This layer's parameter sets and slices of an Annex B stream, rewritten.
    Bytes Rewrite(const Bytes &stream) {
        Bytes out;
        // Adds a four-byte start code and the NAL header byte. The payload must be escaped
        // already, as it is copied as it stands.
        const auto append = [&](uint8_t header, const Bytes &payload) {
            out.insert(out.end(), {0, 0, 0, 1, header});
            out.insert(out.end(), payload.begin(), payload.end());
        };
        for (const RawNal &unit : SplitRaw(stream)) {
            // The extension header takes the first three bytes, and dependency_id is bits 6 to 4
            // of the second: 0x10 gives layer 1. The byte is read for slice extensions alone, as
            // the first test settles the other types.
            const bool mine = unit.type != ZET_H264_NAL_SLICE_EXTENSION || (unit.rbsp[1] >> 4 & 7) == dependencyId;
            if (unit.type == ZET_H264_NAL_SUBSET_SPS) {
                bench.TakeParameterSet(unit);
                // The search covers all the subset sets the bench holds, and profile and id pick
                // out this layer's. The header byte 0x67 is type 7, a plain SPS, with nal_ref_idc
                // 3.
                for (const ZetH264Sps &s : bench.subset)
                    if (s.profile_idc == 83 && s.seq_parameter_set_id == dependencyId)
                        append(0x67, Sps(s));
                continue;
            }
            // The bench takes each PPS whatever its layer. The first two fields, its own id and
            // that of its SPS, then decide whether it goes into the output; its payload has the
            // same syntax in both formats and is copied.
            if (unit.type == ZET_H264_NAL_PPS) {
                bench.TakeParameterSet(unit);
                ZetBitstream s;
                ZetBitstreamConstruct(&s, unit.rbsp.data(), (uint32_t)unit.rbsp.size(), ZET_FALSE);
                uint32_t ppsId = 0, spsId = 0;
                ZetH264BitReaderGetUe32(&s, &ppsId);
                ZetH264BitReaderGetUe32(&s, &spsId);
                if (spsId == dependencyId)
                    append((uint8_t)(unit.ref << 5 | unit.type), unit.payload);
                continue;
            }
            // Base layer slices, prefix units and the slices of other enhancement layers end here.
            if (unit.type != ZET_H264_NAL_SLICE_EXTENSION || !mine)
                continue;
            ZetBitstream s;
            ZetBitstreamConstruct(&s, unit.rbsp.data(), (uint32_t)unit.rbsp.size(), ZET_FALSE);
            // A reference into the bench, because the slice parser reads the flags set here. It is
            // cleared first so that no value of the previous slice stays behind.
            ZetH264NalHeader &nal = bench.layer.nal;
            nal = {};
            nal.nal_ref_idc = unit.ref;
            nal.nal_unit_type = unit.type;
            EXPECT_EQ(ZetH264ReadSvcNalHeaderExtension(&s, &nal), 0u);
            // The three extension bytes are dropped, so all bit positions below, including `n`,
            // count from the first bit of the slice header.
            const Bytes rbsp(unit.rbsp.begin() + 3, unit.rbsp.end());
            uint32_t n = 0;
            uint32_t status = bench.Parse(rbsp, true, &n);
            // Reported when a slice brings a new SPS into use, and no failure here. The picture
            // size is then taken from that SPS: 352x288 has the fields 21 and 17, giving 22 x 18 =
            // 396 macroblocks.
            if (status == ZET_H264_STATUS_SPS_CHANGED) {
                bench.layer.mbWidth = (uint16_t)(bench.layer.sps->pic_width_in_mbs_minus1 + 1);
                bench.layer.mbHeight = (uint16_t)(bench.layer.sps->pic_height_in_map_units_minus1 + 1);
                bench.layer.mbCount = (uint32_t)bench.layer.mbWidth * bench.layer.mbHeight;
                status = 0;
            }
            EXPECT_EQ(status, 0u);
            const ZetH264SliceHeader &h = bench.context.sliceHeader;
            const ZetH264SqLyrData &l = bench.layer;
            const ZetH264Sps &sps = *l.sps;
            // The parsed header is overwritten by the next slice, so a copy is kept. It is stored
            // before the skip test below, so that skipped slices are counted too.
            headers.push_back(h);
            nals.push_back(nal);
            skipFlags.push_back(h.slice_skip_flag);
            refLayerDqIds.push_back(l.ref_layer_dq_id);
            if (h.slice_skip_flag)
                continue; // nothing an AVC decoder could take
            // The scalable fields after the deblocking ones, counted from the parsed values.
            uint32_t tail = sps.slice_header_restriction_flag ? 0 : 8;
            // The count starts at 8 for the two 4-bit scan index fields, unless the SPS restricts
            // the header. The conditions below must follow the slice header syntax exactly, since
            // one bit too many or too few would move the cut.
            if (!nal.no_inter_layer_pred_flag) {
                if (nal.quality_id == 0) {
                    // The reference layer id plus one bit for constrained intra resampling. An id
                    // of 0 takes 1 + 1 bits, an id of 16 takes 9 + 1.
                    tail += UeLength(l.ref_layer_dq_id) + 1;
                    if (sps.inter_layer_deblocking_filter_control_present_flag) {
                        tail += UeLength(l.disable_inter_layer_deblocking_filter_idc);
                        if (l.disable_inter_layer_deblocking_filter_idc != 1)
                            tail += SeLength(l.inter_layer_slice_alpha_c0_offset_div2) +
                                    SeLength(l.inter_layer_slice_beta_offset_div2);
                    }
                }
                // The 3 are the skip flag and the adaptive flags for base mode and residual
                // prediction; a default flag follows each adaptive flag that is 0. With all
                // adaptive flags set and default base mode 0, this and the motion flag below come
                // to 3 + 1 = 4 bits.
                tail += 3 + (h.adaptive_base_mode_flag ? 0 : 1) + (h.adaptive_residual_prediction_flag ? 0 : 1);
                if (!h.default_base_mode_flag)
                    tail += 1 + (h.adaptive_motion_prediction_flag ? 0 : 1);
                tail += sps.adaptive_tcoeff_level_prediction_flag ? 1 : 0;
            }
            // The filter fields sit between the QP delta and the scalable ones. An idc of 1 turns
            // the filter off and has no offsets after it.
            uint32_t deblocking = 0;
            if (l.pps->deblocking_filter_control_present_flag) {
                deblocking = UeLength(h.disable_deblocking_filter_idc);
                if (h.disable_deblocking_filter_idc != 1)
                    deblocking += SeLength(h.slice_alpha_c0_offset_div2) + SeLength(h.slice_beta_offset_div2);
            }
            // `n` is where the slice data begins, and the QP delta is found by counting back from
            // there. With 14 scalable bits, 3 bits for idc 0 and two zero offsets, and 1 bit for a
            // zero delta, it starts at n - 18.
            const uint32_t qpAt = n - tail - deblocking - SeLength(h.slice_qp_delta);
            const bool store = unit.ref != 0 && nal.quality_id == 0 && !sps.slice_header_restriction_flag;
            const Bits in = Bits::Of(rbsp);
            Bits avc;
            avc.bits.assign(in.bits.begin(), in.bits.begin() + (qpAt - (store ? 1 : 0)));
            avc.Se(h.slice_qp_delta);
            if (l.pps->deblocking_filter_control_present_flag) {
                avc.Ue(h.disable_deblocking_filter_idc == 3 ? 0 : h.disable_deblocking_filter_idc);
                if (h.disable_deblocking_filter_idc != 1) {
                    avc.Se(h.slice_alpha_c0_offset_div2);
                    avc.Se(h.slice_beta_offset_div2);
                }
            }
            // Slice data up to its stop bit; the alignment is written again.
            size_t end = in.bits.size();
            // Walks back over the zero padding to the last 1, the stop bit, which is kept. The new
            // header has another length, so the old padding would no longer end on a byte
            // boundary.
            while (end > n && in.bits[end - 1] == 0)
                --end;
            avc.bits.insert(avc.bits.end(), in.bits.begin() + n, in.bits.begin() + end);
            // The plain NAL type has to carry what idr_flag said in the extension; nal_ref_idc is
            // kept, so reference pictures stay references.
            append((uint8_t)(unit.ref << 5 | (nal.idr_flag ? 5 : 1)), avc.Escaped());
        }
        return out;
    }
};

struct ScalableCase {
    const char *name;
    // `w` and `h` are the size of the picture handed to the encoder, which is the top layer's;
    // lower layers are smaller and are compared at their own size.
    uint32_t layers, w, h, mode, qp, pictures;
    bool residualPrediction = true;
    bool cabac = false;
    uint32_t bands = 1;
    uint32_t capacity = 1 << 20; // bytes of each output buffer
};

class ScalableCases : public ScalableCoding, public ::testing::WithParamInterface<ScalableCase> {};

// Every layer decodes to its reconstruction: the base layer by libavcodec
// from the whole scalable stream (it passes over types 14, 15 and 20), each
// enhancement layer by our decoder, which reads the inter-layer prediction.
TEST_P(ScalableCases, EveryLayerDecodesToItsReconstruction) {
    const ScalableCase &k = GetParam();
    Config c(k.w, k.h, k.layers, k.bands, k.mode);
    for (ZetH264EncSLyrCfg &s : c.slyr)
        s.qLyr[0].entropyCodingMode = k.cabac ? 1 : 0;
    BuildReal(c, k.qp);
    // All pictures are compared below, so the reconstruction is needed for those of the upper
    // temporal levels as well.
    e.banding.deblockEveryPicture = ZET_TRUE;
    e.banding.residualPredictionOff = k.residualPrediction ? ZET_FALSE : ZET_TRUE;
    Collector out(allocator);
    out.capacity = k.capacity;
    // For each layer, the number of slices in the first picture, so that the checks at the end can
    // tell IDR slices from the rest. Entry 0 stays unused.
    std::vector<size_t> firstPictureSlices(k.layers, 0);
    Image image(k.w, k.h, allocator);
    Decoder base;
    // A deque builds its elements in place and does not move them as it grows. Index n - 1 belongs
    // to layer n here and in `headers`.
    std::deque<OwnDecoder> own;
    std::deque<LayerAsAvc> headers; // each enhancement layer's slice headers
    for (uint32_t n = 1; n < k.layers; ++n) {
        // The decoder is given n + 1 layers and later asked for output n: layer 1 uses
        // OwnDecoder(2) and reads Output(1).
        own.emplace_back(n + 1);
        headers.emplace_back(n);
    }
    const Bytes parameterSets = AllHeaders();
    for (uint32_t t = 0; t < k.pictures; ++t) {
        Scene(&image.image, t);
        ASSERT_EQ(ZetH264EncoderEncodeFromYuv420Image(&e, nullptr, &image.image, Collector::Get, Collector::Done,
                                                      &out, nullptr, nullptr, 0, 0),
                  0u)
            << "picture " << t;
        // Must come before TakeAccessUnit, which empties the collector. With one band and
        // full-size buffers there is nothing to cut a slice.
        if (k.bands == 1 && k.capacity >= (1u << 20)) {
            ASSERT_EQ(out.slices.size(), k.layers) << "one slice per layer picture";
        }
        Bytes unit = out.TakeAccessUnit(Prefix());
        if (t == 0)
            unit.insert(unit.begin(), parameterSets.begin(), parameterSets.end());
        // The same access unit goes to the decoder of each layer. These decoders predict from
        // earlier pictures, so none may miss a unit.
        for (uint32_t n = 0; n < k.layers; ++n) {
            const ZetH264EncLayerState *layer = e.layers[n].state;
            const Yuv420 expected = zet_h264_enc_test::Reconstruction(Reconstruction(n), (int32_t)layer->width,
                                                                      (int32_t)layer->height);
            Yuv420 decoded;
            if (n == 0) {
                ASSERT_TRUE(base.Decode(unit, &decoded)) << "picture " << t;
            } else {
                // Called for the headers it records, which are checked once all pictures are
                // coded.
                headers[n - 1].Rewrite(unit);
                // After the first unit the list holds the slices of the IDR picture and no others.
                if (t == 0)
                    firstPictureSlices[n] = headers[n - 1].headers.size();
                const uint32_t status = own[n - 1].DecodeAccessUnit(unit);
                ASSERT_EQ(status, 0u) << "layer " << n << " picture " << t;
                ASSERT_EQ(own[n - 1].Output(n, &decoded), 0u) << "layer " << n << " picture " << t;
            }
            EXPECT_EQ(FirstDifferingMacroblock(expected, decoded), "") << "layer " << n << " picture " << t;
        }
    }
    for (uint32_t n = 1; n < k.layers; ++n) {
        const LayerAsAvc &r = headers[n - 1];
        ASSERT_GE(r.headers.size(), k.pictures);
        for (size_t i = 0; i < r.headers.size(); ++i) {
            const bool idr = i < firstPictureSlices[n];
            // The id is 16 times the dependency id plus the quality id. Layer 1 must therefore
            // refer to 0 and layer 2 to 16: each predicts from the layer directly below it.
            EXPECT_EQ(r.refLayerDqIds[i], 16u * (n - 1)) << "layer " << n;
            EXPECT_EQ(r.skipFlags[i], 0);
            EXPECT_EQ(r.headers[i].sliceKind, idr ? ZET_H264_SLICE_EI : ZET_H264_SLICE_EP);
            if (idr) {
                EXPECT_EQ(r.headers[i].frame_num, 0);
            }
        }
    }
}

// Fields left out at the end of a row keep their defaults: twoFlat runs with residual prediction,
// without CABAC, in one band and with buffers of 1 << 20 bytes.
INSTANTIATE_TEST_SUITE_P(Layers, ScalableCases,
                         ::testing::Values(ScalableCase{"twoFlat", 2, 352, 288, 0, 30, 4},
                                           ScalableCase{"twoMode4", 2, 352, 288, 4, 26, 5},
                                           ScalableCase{"twoQp45", 2, 352, 288, 1, 45, 3},
                                           ScalableCase{"threeLayers", 3, 704, 576, 1, 32, 3},
                                           // Base mode, intra base and motion prediction alone.
                                           ScalableCase{"twoFlatNoResidual", 2, 352, 288, 0, 30, 4, false},
                                           ScalableCase{"twoMode4NoResidual", 2, 352, 288, 4, 26, 5, false},
                                           ScalableCase{"twoQp45NoResidual", 2, 352, 288, 1, 45, 3, false},
                                           ScalableCase{"threeLayersNoResidual", 3, 704, 576, 1, 32, 3, false},
                                           // CABAC in every layer.
                                           ScalableCase{"twoCabac", 2, 352, 288, 0, 30, 4, true, true},
                                           ScalableCase{"twoCabacNoResidual", 2, 352, 288, 0, 30, 4, false, true},
                                           ScalableCase{"threeCabacNoResidual", 3, 704, 576, 4, 28, 5, false, true},
                                           // Bands and buffers cutting the layers' slices mid-row.
                                           ScalableCase{"twoBandsNoResidual", 2, 352, 288, 4, 30, 5, false, false, 2,
                                                        600},
                                           ScalableCase{"fourBandsCabacNoResidual", 2, 352, 288, 1, 26, 4, false,
                                                        true, 4, 500},
                                           ScalableCase{"fourBands", 2, 352, 288, 1, 26, 4, true, false, 4, 500}),
                         [](const ::testing::TestParamInfo<ScalableCase> &info) {
                             return std::string(info.param.name);
                         });


// Two bands and 600-byte buffers with graceful degradation keeping the top
// layer's level-3 pictures out: each of those is one slice with
// slice_skip_flag covering the picture; the base layer still decodes to its
// reconstruction. tshark dissects every prefix unit's extension and the type
// of every scalable slice (it reads no further there: the codec's own parser
// reads those extensions).
TEST_F(ScalableCoding, DroppedTopPicturesAreOneSkippedSliceAndTsharkReadsEveryExtension) {
    Config c(352, 288, 2, 2, ZET_H264_TEMPORAL_FOUR_LEVELS);
    c.cfg.gd.gdEnabled = ZET_TRUE;
    // Keeps the base layer's level-3 pictures at the QP of the others. As described for
    // DroppedPictures, a base layer at QP 38 or more would have nothing dropped.
    c.slyr[0].tLevel[3].deltaQp = 0;
    BuildReal(c, 30);
    ASSERT_EQ(ZetH264EncoderSetGdTopLayerLevel(&e, 1), 0u);
    e.banding.deblockEveryPicture = ZET_TRUE;
    Collector out(allocator);
    out.capacity = 600;
    Image image(352, 288, allocator);
    Decoder decoder;
    LayerAsAvc top(1);
    // Starts with the parameter sets and gathers the units of all pictures, for tshark to read at
    // the end.
    Bytes stream = AllHeaders();
    std::vector<uint32_t> topTemporalIds;
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> expected; // (type, dependency_id, temporal_id) per unit
    for (uint32_t t = 0; t < 5; ++t) {
        Scene(&image.image, t);
        ASSERT_EQ(ZetH264EncoderEncodeFromYuv420Image(&e, nullptr, &image.image, Collector::Get, Collector::Done,
                                                      &out, nullptr, nullptr, 0, 0),
                  0u);
        const uint32_t tid = e.layers[1].temporalId;
        topTemporalIds.push_back(tid);
        Bytes unit = out.TakeAccessUnit(Prefix());
        // Listed before the parameter sets are put in front, so the list has the picture's own
        // units alone.
        for (const RawNal &raw : SplitRaw(unit))
            expected.emplace_back(raw.type, raw.type == ZET_H264_NAL_SLICE_EXTENSION ? 1 : 0, tid);
        if (t == 0)
            unit.insert(unit.begin(), stream.begin(), stream.end());
        // The first unit now begins with a copy of the parameter sets that `stream` already holds,
        // so that many bytes are left out: with 100 bytes of sets, copying starts at byte 100.
        // Later units are added whole.
        stream.insert(stream.end(), unit.begin() + (t == 0 ? (ptrdiff_t)stream.size() : 0), unit.end());
        Yuv420 decoded;
        ASSERT_TRUE(decoder.Decode(unit, &decoded)) << t;
        // From here to the end of the loop body this name hides the list of expected units outside
        // it.
        const Yuv420 expected = zet_h264_enc_test::Reconstruction(Reconstruction(0), 176, 144);
        EXPECT_EQ(FirstDifferingMacroblock(expected, decoded), "") << t;
        // The header list keeps growing from picture to picture, so the entries from this index on
        // are the current picture's.
        const size_t before = top.headers.size();
        top.Rewrite(unit);
        const size_t slices = top.headers.size() - before;
        for (size_t i = before; i < top.headers.size(); ++i) {
            EXPECT_EQ(top.nals[i].dependency_id, 1);
            EXPECT_EQ(top.nals[i].temporal_id, tid);
            EXPECT_EQ(top.nals[i].idr_flag, t == 0 ? 1 : 0);
            EXPECT_EQ(top.nals[i].no_inter_layer_pred_flag, 0);
        }
        // Level-3 pictures are the dropped ones. Neither the two bands nor the small buffers may
        // split them, since one skipped slice stands for the whole layer picture.
        if (tid == 3) {
            ASSERT_EQ(slices, 1u) << t;
            EXPECT_EQ(top.skipFlags.back(), 1);
            EXPECT_EQ(top.headers.back().first_mb_in_slice, 0);
            // 352x288 is 22 x 18 = 396 macroblocks, and the field holds the count less 1.
            EXPECT_EQ(top.headers.back().num_mbs_in_slice_minus1, 395);
        } else {
            // Two bands alone would give 2 slices, so a third shows that the buffers cut as well.
            EXPECT_GT(slices, 2u) << "two bands and small buffers cut the coded pictures";
            for (size_t i = before; i < top.headers.size(); ++i)
                EXPECT_EQ(top.skipFlags[i], 0);
        }
    }
    // Two of the five pictures must be at level 3; with none, the skipped-slice branch above would
    // not have been tested.
    ASSERT_EQ(std::count(topTemporalIds.begin(), topTemporalIds.end(), 3u), 2);

    std::vector<Bytes> units;
    for (const RawNal &raw : SplitRaw(stream)) {
        // RTP carries NAL units without start codes, so each is put together again from its header
        // byte and its payload, which is still escaped.
        Bytes u = {(uint8_t)(raw.ref << 5 | raw.type)};
        u.insert(u.end(), raw.payload.begin(), raw.payload.end());
        units.push_back(u);
    }
    // The port and payload type are named because a capture does not say that its UDP packets hold
    // RTP or that the RTP holds H.264; they must match what RtpPcap writes. Error output is
    // dropped so that `printed` has just the field lines.
    const auto [status, printed] = ZetRunToolOnDocuments(
        {zet_h264_test::RtpPcap(units)},
        "sh -c 'tshark -r \"$0\" -d udp.port==5004,rtp -d rtp.pt==96,h264 -T fields -e h264.nal_unit_hdr "
        "-e h264.nal_hdr_ext.did -e h264.nal_hdr_ext.tid -E separator=, 2>/dev/null'");
    ASSERT_EQ(status, 0) << printed;
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> dissected;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        uint32_t type = 0, did = 0, tid = 0;
        // The number of values read tells the units apart. A prefix unit printed as 14,0,3 gives
        // 3, while a slice extension printed as 20,, stops at the empty field and gives 1. Other
        // unit types are passed over.
        const int read = std::sscanf(line.c_str(), "%u,%u,%u", &type, &did, &tid);
        if (type == ZET_H264_NAL_PREFIX && read == 3)
            dissected.emplace_back(type, did, tid);
        else if (type == ZET_H264_NAL_SLICE_EXTENSION && read == 1)
            dissected.emplace_back(type, 1, 0);
    }
    // The expected list cut down to what tshark can confirm: layer and temporal id for prefix
    // units, and fixed values of 1 and 0 for slice extensions, the same ones filled in above.
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> scalable;
    for (const auto &[type, did, tid] : expected)
        if (type == ZET_H264_NAL_PREFIX)
            scalable.emplace_back(type, did, tid);
        else if (type == ZET_H264_NAL_SLICE_EXTENSION)
            scalable.emplace_back(type, 1, 0);
    // Guards the comparison below, which two empty lists would pass. That comparison also covers
    // the order of the units.
    EXPECT_GT(scalable.size(), 20u);
    EXPECT_EQ(dissected, scalable) << printed;
}

// A picture of 22600 macroblocks is past level 5's 22080: the SPS says level
// 5.1, and both decoders take the stream to the reconstruction.
TEST_F(ScalableCoding, PictureAboveLevelFiveDecodesInBothDecoders) {
    constexpr uint32_t w = 3200, h = 1808;
    Config c(w, h, 1, 1, ZET_H264_TEMPORAL_FLAT);
    BuildReal(c, 36);
    // level_idc is ten times the level, so 51 means 5.1.
    EXPECT_EQ(e.layers[0].sets.sps.level_idc, 51);
    Collector out(allocator);
    out.capacity = 1400; // slices of RTP packets, each far below the decoder's bound
    Image image(w, h, allocator);
    // Both decoders get the same units, and each is compared with the encoder on its own, so a
    // failure tells which of them disagrees.
    Decoder theirs;
    OwnDecoder ours(1);
    const Bytes headers = Headers();
    for (uint32_t t = 0; t < 2; ++t) {
        Scene(&image.image, t);
        ASSERT_EQ(ZetH264EncoderEncodeFromYuv420Image(&e, nullptr, &image.image, Collector::Get, Collector::Done,
                                                      &out, nullptr, nullptr, 0, 0),
                  0u);
        Bytes unit = out.TakeAccessUnit();
        if (t == 0)
            unit.insert(unit.begin(), headers.begin(), headers.end());
        const Yuv420 expected = zet_h264_enc_test::Reconstruction(Reconstruction(0), (int32_t)w, (int32_t)h);
        Yuv420 decoded;
        ASSERT_TRUE(theirs.Decode(unit, &decoded)) << "picture " << t;
        EXPECT_EQ(FirstDifferingMacroblock(expected, decoded), "") << "libavcodec, picture " << t;
        ASSERT_EQ(ours.DecodeAccessUnit(unit), 0u) << "picture " << t;
        // Replaces the picture from libavcodec, which has already been compared.
        ASSERT_EQ(ours.Output(0, &decoded), 0u) << "picture " << t;
        EXPECT_EQ(FirstDifferingMacroblock(expected, decoded), "") << "ours, picture " << t;
    }
}
} // namespace
