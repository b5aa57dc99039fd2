// The decoder against libavcodec on generated streams (every frame bit-exact),
// the streams it refuses, and its interface cases.
#include <gtest/gtest.h>

#include "ZetH264DecoderOracle.h"
#include "ZetH264ForcedFeatures.h"

using namespace zet_h264_test;

namespace {

// One fixture by name, with the fewest frames libavcodec must produce from it. The minimum keeps a
// comparison from passing on an empty or badly shortened decode.
struct OracleCase {
    const char *name;
    size_t minimumFrames;
};

// The checks run in a needed order: the minimum is held against libavcodec's count, then equal
// counts make the index k valid in both vectors. An ASSERT returns from this function only, so a
// caller's loop goes on to its next case.
void ExpectFramesEqual(const OurRun &ours, const std::vector<Frame> &theirs, const std::string &what,
                       size_t minimumFrames) {
    // EXPECT and not ASSERT, so the frames are still compared after a refused unit and the report
    // shows both the status and the first wrong frame.
    EXPECT_EQ(ours.firstFailure, 0u) << what;
    ASSERT_GE(theirs.size(), minimumFrames) << what;
    ASSERT_EQ(ours.frames.size(), theirs.size()) << what;
    for (size_t k = 0; k < theirs.size(); ++k) {
        // An empty string means equal frames. The loop stops at the first difference, since later
        // P frames predict from earlier ones and would mostly repeat the same error.
        const std::string difference = FirstDifference(ours.frames[k], theirs[k]);
        ASSERT_EQ(difference, "") << what << " frame " << k;
    }
}

void ExpectBitExact(const std::vector<std::vector<Unit>> &aus, const std::string &what, size_t minimumFrames) {
    ExpectFramesEqual(OurDecode(aus), OracleDecode(aus), what, minimumFrames);
}

// The libavcodec matrix: generated fixtures, then P slices of every
// cabac_init_idc column with and without the 8x8 transform.
struct MatrixCase {
    std::string name;
    std::string path;
    size_t minimumFrames;
};

// Joins two kinds of fixture into one list, so both matrix tests cover the same streams. The name
// serves as the label in failure messages and the path is what gets read.
std::vector<MatrixCase> OracleMatrix() {
    const OracleCase fixtures[] = {
        {"base_ref1", 12},        {"base_ref2", 12},         {"base_ref3", 12},        {"base_ref4", 12},         {"base_slices", 12},      {"base_maxsize", 12},
        {"base_nodeblock", 12},   {"base_deblock", 12},      {"base_constrained", 12}, {"base_refresh", 40},
        {"base_crop", 12},        {"main_cabac", 12},        {"high_cabac", 12},       {"main_weightp1", 12},
        {"main_weightp2", 12},    {"high_cavlc", 12},        {"openh264_ltr", 10},     {"openh264_ltrmark", 10},
        {"openh264_slices", 10},  {"openh264_temporal", 10}, {"openh264_cabac", 10},
    };
    std::vector<MatrixCase> cases;
    for (const OracleCase &c : fixtures)
        cases.push_back({c.name, DecoderFixture(c.name), c.minimumFrames});
    // SliceFixture is given the file extension here, while DecoderFixture above takes the bare
    // name.
    for (const char *name : {"cabac_idc1", "cabac_idc1_8x8", "cabac_idc2"})
        cases.push_back({name, SliceFixture(std::string(name) + ".264"), 10});
    return cases;
}

} // namespace

TEST(H264Decoder, EveryFrameEqualsLibavcodec) {
    for (const MatrixCase &c : OracleMatrix())
        ExpectBitExact(AccessUnits(SplitUnits(ReadBytes(c.path))), c.name, c.minimumFrames);
}

// The same matrix with the portable routines and under every mask of vector
// levels the processor has: each mask mixes the routines differently (the SSE
// transforms without the SSE2 kernels and the other way round).
TEST(H264Decoder, EveryFrameEqualsLibavcodecUnderEveryFeatureMask) {
    const uint32_t processor = ZetVideoKernelFeaturesFromProcessor();
    for (const MatrixCase &c : OracleMatrix()) {
        const std::vector<std::vector<Unit>> aus = AccessUnits(SplitUnits(ReadBytes(c.path)));
        // libavcodec decodes each stream once and its frames serve as the reference for all masks,
        // as only the tested decoder runs under the forced features.
        const std::vector<Frame> theirs = OracleDecode(aus);
        for (uint32_t mask : kDecoderFeatureMasks) {
            // A mask runs only if the processor has all its bits: with mask 6 and processor 2, the
            // AND gives 2, which is not 6, so the mask is skipped. Otherwise routines with
            // unsupported instructions could be called.
            if ((mask & processor) != mask)
                continue;
            // Named so that it lives to the end of the loop body and covers the OurDecode call; an
            // unnamed temporary would be destroyed before that call.
            ForcedFeatures forced(mask);
            ExpectFramesEqual(OurDecode(aus), theirs, c.name + " mask " + std::to_string(mask), c.minimumFrames);
        }
    }
}

#include <random>
#include <thread>

#include "ZetH264StreamEscape.h"
#include "h264/ZetH264EncHeaders.h"
#include "support/ZetLogCapture.h"

namespace {

// Small streams written bit by bit: an SPS of the encoder's shape (frame_num
// in 8 bits, picture order type 2), a CAVLC PPS without deblocking control,
// and slices of Intra 16x16 DC macroblocks without residual (a flat 128
// picture) or of skipped macroblocks.
struct Crafted {
    // level 0: the encoder's choice for the size.
    static Bytes Sps(uint16_t mbWidth, uint16_t mbHeight, uint8_t references = 1, uint8_t level = 0) {
        // Sizes are given in macroblocks and passed on both as pixels and as macroblocks: 2 by 3
        // becomes 32 by 48 pixels, with no cropping. Profile 66 is Baseline.
        ZetH264Sps sps;
        ZetH264SpsInitForEncoder(&sps, 66, 0, 0, (uint16_t)(16 * mbWidth), (uint16_t)(16 * mbHeight), mbWidth,
                                 mbHeight, references, 30);
        if (level != 0)
            sps.level_idc = level;
        BufferWriter w;
        ZetH264WriteSpsNalUnit(&w.s, &sps, 0);
        return Escape(w.Written());
    }
    static Bytes Pps(int8_t chromaOffset = 0, int8_t secondOffset = 0) {
        // Zeroing the struct leaves the optional tools off, and Slice depends on that: it writes
        // no fields for CABAC, weighted prediction or deblocking control. An initial QP offset of
        // 0 means a starting QP of 26.
        ZetH264Pps pps{};
        pps.pic_init_qp_minus26 = 0;
        pps.chroma_qp_index_offset = chromaOffset;
        pps.second_chroma_qp_index_offset = secondOffset;
        BufferWriter w;
        ZetH264WritePpsNal(&w.s, &pps, 0);
        return Escape(w.Written());
    }
    // kind: 7 (I) or 5 (P); a P slice holds one skip run of `count`, an I
    // slice `count` flat macroblocks.
    static Bytes Slice(bool idr, uint32_t sliceType, uint32_t firstMb, uint32_t count, uint32_t frameNum = 0) {
        // The size is given because a slice can be long: 40000 flat macroblocks at 8 bits each
        // take 40000 bytes.
        BufferWriter w(200000);
        ZetBitstream *s = &w.s;
        // A reference idc of 3 marks the slice as part of a reference picture, which is why the
        // marking bits further down have to be present.
        ZetH264BitWriterPutNalHeader(s, 3, idr ? ZET_H264_NAL_IDR_SLICE : ZET_H264_NAL_SLICE);
        ZetH264BitWriterPutUe32(s, firstMb);
        ZetH264BitWriterPutUe32(s, sliceType);
        ZetH264BitWriterPutUe32(s, 0); // pic_parameter_set_id
        ZetH264BitWriterPutBits(s, frameNum, 8);
        if (idr)
            ZetH264BitWriterPutUe32(s, 0); // idr_pic_id
        // Slice types 5 to 9 repeat 0 to 4 with the promise that the whole picture uses one type,
        // so the remainder gives the basic type: 5 becomes 0 (P) and 7 becomes 2 (I).
        const bool p = sliceType % 5 == 0;
        if (p) {
            ZetH264BitWriterPutBits(s, 0, 1); // num_ref_idx_active_override_flag
            ZetH264BitWriterPutBits(s, 0, 1); // ref_pic_list_modification_flag_l0
        }
        // An IDR slice carries two flags here, for output of prior pictures and long-term
        // reference; other slices carry one, and its 0 selects the sliding window.
        ZetH264BitWriterPutBits(s, 0, idr ? 2 : 1); // dec_ref_pic_marking
        ZetH264BitWriterPutUe32(s, 0);             // slice_qp_delta se(0)
        if (p) {
            // The run is the whole slice data: no macroblock follows it, so a count beyond the
            // picture's end makes the slice invalid.
            ZetH264BitWriterPutUe32(s, count); // mb_skip_run
        } else {
            // 0x27 is 00100111 in bits: 00100 is ue(3), then three single 1 bits for chroma mode
            // 0, QP delta 0 and an empty luma DC block. That last code holds only while the
            // neighbouring blocks have no coefficients, as is the case here.
            for (uint32_t k = 0; k < count; ++k)
                ZetH264BitWriterPutBits(s, 0x27, 8); // mb_type 3, chroma DC, mb_qp_delta 0, no DC levels
        }
        return Escape(w.Finish());
    }
    // A user-data SEI: the UUID and the text.
    static Bytes UserData(const std::string &uuid, const std::string &text) {
        Bytes unit = {ZET_H264_NAL_SEI, ZET_H264_SEI_USER_DATA_UNREGISTERED, (uint8_t)(uuid.size() + text.size())};
        unit.insert(unit.end(), uuid.begin(), uuid.end());
        unit.insert(unit.end(), text.begin(), text.end());
        // The stop bit followed by seven zero bits, which ends the unit on a byte boundary.
        unit.push_back(0x80);
        return Escape(unit);
    }
};

// Checks the chroma planes as well as luma. DC prediction gives 128 without neighbours and the
// mean of 128s with them, so the flat slices give this value wherever the slice edges lie. A frame
// without samples also returns true.
bool AllSamples(const Frame &f, uint8_t value) {
    for (const Bytes &plane : f.planes)
        for (uint8_t sample : plane)
            if (sample != value)
                return false;
    return true;
}

} // namespace

TEST(H264Decoder, SecondChromaOffsetUnlikeTheFirst) {
    // x264 writes both offsets equal: the PPS is written again with Cr's own offset.
    std::vector<Unit> units = SplitUnits(ReadBytes(DecoderFixture("chroma_offset")));
    size_t rewritten = 0;
    for (Unit &u : units) {
        if (u.type != ZET_H264_NAL_PPS)
            continue;
        // SplitRaw takes an Annex B buffer, so a start code is put before the bare unit to get
        // back its RBSP.
        const std::vector<RawNal> raw = SplitRaw([&] {
            Bytes annexB = {0, 0, 1};
            annexB.insert(annexB.end(), u.bytes.begin(), u.bytes.end());
            return annexB;
        }());
        // The parser fills an entry of this list and points pps at it, so the list must outlive
        // the use of pps below.
        ZetH264Pps list[ZET_H264_MAX_PPS] = {};
        ZetH264Pps *pps = nullptr;
        ZetBitstream s;
        ZetBitstreamConstruct(&s, raw[0].rbsp.data(), (uint32_t)raw[0].rbsp.size(), ZET_FALSE);
        ASSERT_GT(ZetGetPpsRbsp(&s, list, &pps), 0u);
        // Confirms that the fixture starts with equal offsets, so the difference tested comes from
        // the next line alone.
        ASSERT_EQ(pps->chroma_qp_index_offset, pps->second_chroma_qp_index_offset);
        // Offsets may range from -12 to 12, so the fixture's own offset has to be at least -5 for
        // the result to stay legal.
        pps->second_chroma_qp_index_offset = (int8_t)(pps->chroma_qp_index_offset - 7);
        BufferWriter w;
        ZetH264WritePpsNal(&w.s, pps, 0);
        u.bytes = Escape(w.Written());
        ++rewritten;
    }
    // Without this check a stream whose PPS was not found would pass unchanged and test nothing
    // about the second offset.
    ASSERT_EQ(rewritten, 1u);
    // The slices still hold residuals coded for the old Cr offset, so the pictures differ from the
    // encoder's. That does not matter: both decoders read the same altered stream and must agree.
    ExpectBitExact(AccessUnits(units), "chroma_offset", 12);
}

TEST(H264Decoder, RefusedStreamsFailWithoutCrashing) {
    const struct {
        const char *name;
        uint32_t status;
    } cases[] = {
        {"refuse_bframes", ZET_H264_STATUS_UNSUPPORTED_SLICE_TYPE},
        {"refuse_interlaced", ZET_H264_STATUS_UNSUPPORTED_SPS},
        {"refuse_cqm", ZET_H264_STATUS_UNSUPPORTED_PPS},
        {"refuse_422", ZET_H264_STATUS_UNSUPPORTED_SPS},
        {"refuse_10bit", ZET_H264_STATUS_UNSUPPORTED_SPS},
    };
    for (const auto &c : cases) {
        // Only the first failing status is compared; what later units of the stream return is not
        // looked at.
        const OurRun run = OurDecode(AccessUnits(SplitUnits(ReadBytes(DecoderFixture(c.name)))));
        EXPECT_EQ(run.firstFailure, c.status) << c.name;
    }
}

TEST(H264Decoder, CraftedSliceCases) {
    // Four macroblocks, so a slice from 0 with a count of 4 fills the picture and two slices of 2
    // fill it in halves.
    const Bytes sps = Crafted::Sps(2, 2), pps = Crafted::Pps();
    struct Step {
        Bytes unit;
        uint32_t status;
    };
    // Parameter sets are accepted with status 0 even when they cannot be used; the refusal comes
    // with the slice that refers to them. So the 3 by 2 SPS fails only at the P slice, and 221 *
    // 181 = 40001 macroblocks only at the IDR slice. The skip run of 5 is one more than the
    // picture holds.
    const struct {
        const char *what;
        std::vector<Step> steps;
    } cases[] = {
        {"IDR with a P slice", {{sps, 0}, {pps, 0}, {Crafted::Slice(true, 5, 0, 4), ZET_H264_STATUS_UNSUPPORTED_SLICE_TYPE}}},
        {"SPS change outside IDR",
         {{sps, 0},
          {pps, 0},
          {Crafted::Slice(true, 7, 0, 4), 0},
          {Crafted::Sps(3, 2), 0},
          {Crafted::Slice(false, 5, 0, 6, 1), ZET_H264_STATUS_SPS_CHANGE_OUTSIDE_IDR}}},
        {"repeated slice",
         {{sps, 0},
          {pps, 0},
          {Crafted::Slice(true, 7, 0, 2), 0},
          {Crafted::Slice(true, 7, 0, 2), ZET_H264_STATUS_DUPLICATE_SLICE},
          {Crafted::Slice(true, 7, 2, 2), 0}}},
        {"skip run past the end",
         {{sps, 0},
          {pps, 0},
          {Crafted::Slice(true, 7, 0, 4), 0},
          {Crafted::Slice(false, 5, 0, 5, 1), ZET_H264_STATUS_INVALID_BITSTREAM}}},
        {"40001 macroblocks",
         {{Crafted::Sps(221, 181), 0}, {pps, 0}, {Crafted::Slice(true, 7, 0, 1), ZET_H264_STATUS_UNSUPPORTED_RESOLUTION}}},
    };
    for (const auto &c : cases) {
        // A new decoder for each case, so parameter sets and pictures of one case cannot affect
        // the next.
        TestDecoder d;
        for (size_t k = 0; k < c.steps.size(); ++k)
            EXPECT_EQ(d.Decode(c.steps[k].unit), c.steps[k].status) << c.what << " step " << k;
    }
}

TEST(H264Decoder, RepeatedSliceLeavesThePictureAsItWas) {
    TestDecoder d;
    for (const Bytes &unit : {Crafted::Sps(2, 2), Crafted::Pps(), Crafted::Slice(true, 7, 0, 2)})
        ASSERT_EQ(d.Decode(unit), 0u);
    // Macroblocks 0 and 1 are already decoded, so the slice is refused. The slice at macroblock 2
    // must then still complete the same picture.
    EXPECT_EQ(d.Decode(Crafted::Slice(true, 7, 0, 2)), ZET_H264_STATUS_DUPLICATE_SLICE);
    ASSERT_EQ(d.Decode(Crafted::Slice(true, 7, 2, 2)), 0u);
    Frame f;
    ASSERT_EQ(d.Output(&f), 0u);
    EXPECT_EQ(f.width, 32u);
    EXPECT_TRUE(AllSamples(f, 128));
}

TEST(H264Decoder, FortyThousandMacroblocksDecode) {
    TestDecoder d;
    // Level 6 is the first whose frames hold 40000 macroblocks.
    for (const Bytes &unit : {Crafted::Sps(200, 200, 1, 60), Crafted::Pps(), Crafted::Slice(true, 7, 0, 40000)})
        ASSERT_EQ(d.Decode(unit), 0u);
    Frame f;
    ASSERT_EQ(d.Output(&f), 0u);
    EXPECT_EQ(f.width, 3200u);
    // 200 macroblocks of 16 rows each. One macroblock more, as in the 40001 case above, is
    // refused.
    EXPECT_EQ(f.height, 3200u);
    EXPECT_TRUE(AllSamples(f, 128));
}

TEST(H264Decoder, BufferLimits) {
    TestDecoder d;
    // 100001 bytes: refused before any unit is read.
    EXPECT_EQ(d.Decode(Bytes(100001, 0x55)), ZET_H264_STATUS_BITSTREAM_TOO_LARGE);
    // A unit whose RBSP reaches 99501 bytes: refused, and the context is free again.
    Bytes big(99502, 0x55);
    big[0] = 0x0C; // filler data
    // One header byte leaves 99501 bytes of RBSP, one too many. The bytes are never zero, so there
    // are no emulation prevention bytes to shorten it.
    EXPECT_EQ(d.Decode(big), ZET_H264_STATUS_BITSTREAM_TOO_LARGE);
    // The first 0x0C is the header and the other 99500 are payload, exactly at the limit.
    EXPECT_EQ(d.Decode(Bytes(99501, 0x0C)), ZET_H264_STATUS_OK) << "an RBSP of 99500 bytes fits";
    EXPECT_TRUE(d.decoder.sliceCtx[0]->free);
    // The refusals must leave the decoder usable: a normal picture still decodes in the same
    // context.
    for (const Bytes &unit : {Crafted::Sps(2, 2), Crafted::Pps(), Crafted::Slice(true, 7, 0, 4)})
        EXPECT_EQ(d.Decode(unit), 0u);
}

TEST(H264Decoder, NalUnitTypes) {
    TestDecoder d;
    for (uint8_t type = 0; type < 32; ++type) {
        // Left out are slices, SEI, SPS, PPS and the scalable extension types, for which a
        // two-byte unit holds no usable payload.
        if (type == 1 || (type >= 5 && type <= 8) || type == 14 || type == 15 || type == 20)
            continue;
        // Type 0 and the data partitions 2 to 4 are refused; the remaining types are accepted
        // without effect on the status.
        const uint32_t expected = type >= 2 && type <= 4 ? ZET_H264_STATUS_UNSUPPORTED_NAL_TYPE
                                  : type == 0          ? ZET_H264_STATUS_UNSUPPORTED_NAL_TYPE
                                                       : ZET_H264_STATUS_OK;
        // A type below 32 fills only the low five bits, so the byte is a full header with
        // reference idc 0. The 0x80 is the stop bit.
        EXPECT_EQ(d.Decode(Bytes{type, 0x80}), expected) << "type " << (int)type;
    }
}

TEST(H264Decoder, AnnexBBufferWithSeveralUnits) {
    TestDecoder d(1, 1);
    Bytes buffer;
    for (const Bytes &unit : {Crafted::Sps(2, 2), Crafted::Pps(), Crafted::Slice(true, 7, 0, 4)}) {
        // Each unit gets its own start code and all three go into one Decode call, whereas the
        // other tests pass bare units one at a time.
        buffer.insert(buffer.end(), {0, 0, 0, 1});
        buffer.insert(buffer.end(), unit.begin(), unit.end());
    }
    ASSERT_EQ(d.Decode(buffer), 0u);
    Frame f;
    ASSERT_EQ(d.Output(&f), 0u);
    EXPECT_TRUE(AllSamples(f, 128));
}

TEST(H264Decoder, OneImagePerAccessUnit) {
    TestDecoder d;
    Frame f;
    ZetH264DecodedImageInfo info;
    EXPECT_EQ(d.Output(&f), ZET_H264_STATUS_NO_IMAGE) << "nothing decoded yet";
    for (const Bytes &unit : {Crafted::Sps(2, 2), Crafted::Pps(), Crafted::Slice(true, 7, 0, 4)})
        ASSERT_EQ(d.Decode(unit, 9000), 0u);
    ASSERT_EQ(d.Output(&f, &info), 0u);
    EXPECT_EQ(info.timestamp, 9000u);
    EXPECT_EQ(info.display, 1);
    // 26 from the PPS plus a slice QP delta of 0. Only layer 0 is decoded, so the next entry keeps
    // 255, the value a default info holds.
    EXPECT_EQ(info.qp[0], 26);
    EXPECT_EQ(info.qp[1], 255);
    // An image is handed out once: a second request before new slices finds none.
    EXPECT_EQ(d.Output(&f), ZET_H264_STATUS_NO_IMAGE);
    // The P slice carries frame number 1 because the IDR picture before it was a reference with
    // number 0. Its skipped macroblocks copy that picture, hence 128 again.
    ASSERT_EQ(d.Decode(Crafted::Slice(false, 5, 0, 4, 1), 12000), 0u);
    ASSERT_EQ(d.Output(&f, &info), 0u);
    EXPECT_EQ(info.timestamp, 12000u);
    EXPECT_TRUE(AllSamples(f, 128));
    EXPECT_EQ(d.Output(&f), ZET_H264_STATUS_NO_IMAGE);
}

TEST(H264Decoder, BusyContextRefusesOtherCalls) {
    // MaxThreads 1: a call running in the only context (its free flag clear) turns the others away.
    TestDecoder d;
    ZetH264Decoder *x = &d.decoder;
    ZetH264SliceCtx *running = x->sliceCtx[0];
    // Sets by hand the state a running call would leave, so the refusals can be tested without a
    // second thread or timing.
    running->free = ZET_FALSE;
    ZetYuv420Image image;
    ZetYuv420ImageConstructDefault(&image, d.allocator);
    ZetH264DecodedImageInfo info;
    uint8_t more;
    EXPECT_EQ(d.Decode(Crafted::Sps(2, 2)), ZET_H264_STATUS_THREADS_BUSY);
    EXPECT_EQ(ZetH264DecoderGetYuv420Image(x, 0, &image, &info, &more), ZET_H264_STATUS_THREADS_BUSY);
    EXPECT_EQ(ZetH264DecoderReset(x), ZET_H264_STATUS_THREADS_BUSY);
    EXPECT_EQ(ZetH264DecoderSetNumSLyrsToDecode(x, 1, 2), ZET_H264_STATUS_THREADS_BUSY);
    // The flag is given back before the same SPS is sent again, which shows that the refused calls
    // left the decoder working.
    running->free = ZET_TRUE;
    EXPECT_EQ(d.Decode(Crafted::Sps(2, 2)), 0u);
    // The image was built with the decoder's allocator, so it is destroyed while d still exists.
    ZetYuv420ImageDestruct(&image);
}

TEST(H264Decoder, ConcurrentCallsDecodeSlicesOfOnePicture) {
    // Two callers, two contexts: the two slices of one picture decode at once.
    TestDecoder d(2);
    // Both slices need the parameter sets, so these are decoded before the threads start. The SPS
    // gives 1600 macroblocks, 800 for each slice.
    for (const Bytes &unit : {Crafted::Sps(40, 40), Crafted::Pps()})
        ASSERT_EQ(d.Decode(unit), 0u);
    const Bytes halves[2] = {Crafted::Slice(true, 7, 0, 800), Crafted::Slice(true, 7, 800, 800)};
    // Starting at 1 makes a status that was never written count as a failure. Each thread writes
    // its own element and both are read only after the joins.
    uint32_t statuses[2] = {1, 1};
    std::thread first([&] { statuses[0] = d.Decode(halves[0]); });
    std::thread second([&] { statuses[1] = d.Decode(halves[1]); });
    first.join();
    second.join();
    EXPECT_EQ(statuses[0], 0u);
    EXPECT_EQ(statuses[1], 0u);
    Frame f;
    ASSERT_EQ(d.Output(&f), 0u);
    EXPECT_TRUE(AllSamples(f, 128));
}

TEST(H264Decoder, CodecVersionSei) {
    const std::string uuid = ZET_H264_CODEC_VERSION_UUID;
    // The number before the colon is the version, in decimal or hex, and 0 selects version 2. A
    // version of 4 is refused; a different UUID or a missing colon is passed over with status 0.
    // In these last three cases the version stays at 1.
    const struct {
        std::string uuid, text;
        uint32_t status, version;
    } cases[] = {
        {uuid, "3:1.2.3.4", 0, 3},
        {uuid, "0:1.2.3.4", 0, 2},
        {uuid, "0x3:hex", 0, 3},
        {uuid, "4:1.2.3.4", ZET_H264_STATUS_UNSUPPORTED_CODEC_VERSION, 1},
        {"OtherCodecVerNum", "3:1.2.3.4", 0, 1},
        {uuid, "3 without colon", 0, 1},
    };
    for (const auto &c : cases) {
        TestDecoder d;
        // Version 1 differs from the default 2 and from the versions the accepted messages set, so
        // an unchanged version can be told from a set one.
        ASSERT_TRUE(ZetH264DecoderSetCodecVersionNumber(&d.decoder, 1));
        ZetLogCapture log;
        EXPECT_EQ(d.Decode(Crafted::UserData(c.uuid, c.text)), c.status) << c.text;
        EXPECT_EQ(ZetH264DecoderGetCodecVersionNumber(&d.decoder), c.version) << c.text;
    }
    TestDecoder d;
    EXPECT_EQ(ZetH264DecoderGetCodecVersionNumber(&d.decoder), 2u) << "the default";
    EXPECT_FALSE(ZetH264DecoderSetCodecVersionNumber(&d.decoder, 4));
    EXPECT_EQ(ZetH264DecoderGetCodecVersionNumber(&d.decoder), 2u);
}

TEST(H264Decoder, UserDataIsLoggedEscaped) {
    TestDecoder d;
    ZetLogCapture log;
    std::string text = "3:ab";
    // Appended on its own because a hex escape takes in all hex digits that follow: "\x01c" in one
    // literal would be the single byte 0x1C.
    text += '\x01';
    text += "c";
    EXPECT_EQ(d.Decode(Crafted::UserData(ZET_H264_CODEC_VERSION_UUID, text)), 0u);
    // The control byte must appear in the log as the four characters \x01, followed by the plain
    // c.
    EXPECT_TRUE(log.count(ZET_LOG_LEVEL_DEBUG, "Received unregistered SEI message (id NorvuCodecVerNum, value: 3:ab\\x01c) from bitstream") == 1u);
    EXPECT_TRUE(log.count(ZET_LOG_LEVEL_DEBUG, "Setting codec version to 3") == 1u);
}

TEST(H264Decoder, ConfigurationSetters) {
    ZetH264DecCfg cfg;
    ZetH264DecCfgConstruct(&cfg);
    EXPECT_EQ(ZetH264DecCfgGetMaxThreads(&cfg), 1u);
    EXPECT_EQ(ZetH264DecCfgGetMaxSLyrs(&cfg), 6u);
    EXPECT_EQ(ZetH264DecCfgGetDecLoopMode(&cfg), 1u);
    EXPECT_FALSE(ZetH264DecCfgGetAnnexB(&cfg));
    EXPECT_EQ(ZetH264DecCfgGetInterpolationType(&cfg), 0u);
    EXPECT_EQ(ZetH264DecCfgGetMaxDRFrames(&cfg), 1u);
    ZetLogCapture log;
    // This setter clamps, 7 becoming 6, while the thread setter below ignores a bad value and
    // keeps the last good one, 32.
    ZetH264DecCfgSetMaxDRFrames(&cfg, 7);
    EXPECT_EQ(ZetH264DecCfgGetMaxDRFrames(&cfg), 6u);
    ZetH264DecCfgSetMaxThreads(&cfg, 32);
    ZetH264DecCfgSetMaxThreads(&cfg, 33);
    EXPECT_EQ(ZetH264DecCfgGetMaxThreads(&cfg), 32u);
    EXPECT_TRUE(log.count(ZET_LOG_LEVEL_DEBUG, "Unsupported number of threads 33") == 1u);
    ZetH264DecCfgSetMaxSLyrs(&cfg, 7);
    EXPECT_EQ(ZetH264DecCfgGetMaxSLyrs(&cfg), 6u);
    ZetH264DecCfgSetAnnexB(&cfg, 5);
    EXPECT_TRUE(ZetH264DecCfgGetAnnexB(&cfg));

    EXPECT_TRUE(ZetH264DecoderInitialize());
    ZetTestAllocator allocator;
    ZetH264Decoder decoder;
    for (uint32_t threads : {0u, 33u}) {
        // Written straight into the struct, since the setter does not let 33 through. The
        // constructor has to check the range itself.
        cfg.MaxThreads = threads;
        EXPECT_EQ(ZetH264DecoderConstruct(&decoder, &cfg, allocator), nullptr) << threads;
    }
    EXPECT_TRUE(log.count(ZET_LOG_LEVEL_DEBUG, "Decoder construct: invalid number of threads (0)") == 1u);
    // Back to a valid thread count, so that the zero layer count is the only reason for the next
    // refusal.
    cfg.MaxThreads = 1;
    cfg.MaxSLyrs = 0;
    EXPECT_EQ(ZetH264DecoderConstruct(&decoder, &cfg, allocator), nullptr);
    ZetH264DecoderUninitialize();

    ZetH264DecodedImageInfo info;
    ZetH264DecodedImageInfoConstructDefault(&info);
    EXPECT_EQ(ZetH264DecodedImageInfoGetDisplay(&info), 1);
    EXPECT_EQ(ZetH264DecodedImageInfoGetQp(&info, 5), 255);
    // Layers run from 0 to 5, so 6 is the first index refused.
    EXPECT_EQ(ZetH264DecodedImageInfoSetQp(&info, 6, 30), ZET_H264_STATUS_INVALID_DQ_LAYER);
    EXPECT_EQ(ZetH264DecodedImageInfoSetQp(&info, 2, 30), 0u);
    EXPECT_EQ(ZetH264DecodedImageInfoGetQp(&info, 2), 30);
    EXPECT_EQ(ZetH264DecodedImageInfoSetTimestamp(nullptr, 1), ZET_H264_STATUS_GENERAL_ERROR);
}

TEST(H264Decoder, LayerGetters) {
    TestDecoder d;
    ZetH264Decoder *x = &d.decoder;
    uint16_t a = 1, b = 1, c = 1, e = 1;
    EXPECT_EQ(ZetH264DecoderGetSLyrCropOffsets(x, 0, &a, &b, &c, &e), ZET_H264_STATUS_NO_SPS);
    EXPECT_EQ(ZetH264DecoderGetSLyrCropOffsets(x, 1, &a, &b, &c, &e), ZET_H264_STATUS_INVALID_LAYER);
    EXPECT_EQ(ZetH264DecoderSetNumSLyrsToDecode(x, 0, 2), ZET_H264_STATUS_INVALID_LAYER);
    EXPECT_EQ(ZetH264DecoderSetNumSLyrsToDecode(x, 2, 2), ZET_H264_STATUS_INVALID_LAYER);
    for (const Bytes &unit : {Crafted::Sps(2, 3), Crafted::Pps(), Crafted::Slice(true, 7, 0, 6)})
        ASSERT_EQ(d.Decode(unit), 0u);
    EXPECT_EQ(ZetH264DecoderGetSLyrWidth(x, 0), 32u);
    EXPECT_EQ(ZetH264DecoderGetSLyrHeight(x, 0), 48u);
    EXPECT_EQ(ZetH264DecoderGetSLyrWidth(x, 1), 0u);
    EXPECT_EQ(ZetH264DecoderGetMaxSLyrs(x), 1u);
    ASSERT_EQ(ZetH264DecoderGetSLyrCropOffsets(x, 0, &a, &b, &c, &e), 0u);
    // The four values are unsigned, so a sum of 0 means each is 0. They started at 1, so the call
    // must have written them.
    EXPECT_EQ(a + b + c + e, 0);

    // aspect_ratio_idc of the active SPS: 2 is 12:11, 255 the SPS's own, others 0:0.
    ZetH264Sps *sps = &x->spsList[0];
    // Used only with idc 255; the other ratios must not pick up 7:5. The values go directly into
    // the decoder's stored SPS, so no new stream is needed for each ratio.
    sps->vui.sar_width = 7;
    sps->vui.sar_height = 5;
    const struct {
        uint8_t idc;
        uint16_t width, height;
    } ratios[] = {{2, 12, 11}, {255, 7, 5}, {0, 0, 0}, {17, 0, 0}, {16, 2, 1}};
    for (const auto &r : ratios) {
        sps->vui.aspect_ratio_idc = r.idc;
        // 99 is in no expected ratio, so a result of 0:0 proves that the getter wrote it.
        uint16_t w = 99, h = 99;
        ASSERT_EQ(ZetH264DecoderVuiGetSampleAspectRatio(x, 0, &w, &h), 0u);
        EXPECT_EQ(w, r.width) << (int)r.idc;
        EXPECT_EQ(h, r.height) << (int)r.idc;
    }
}

TEST(H264Decoder, DamagedStreamsDecodeWithoutFaults) {
    // Cut and bit-flipped units of real streams: any status, no fault (run under ASan).
    std::mt19937 random(7);
    for (const char *name : {"base_slices", "high_cabac", "main_weightp1", "openh264_ltrmark"}) {
        const std::vector<std::vector<Unit>> aus = AccessUnits(SplitUnits(ReadBytes(DecoderFixture(name))));
        for (int round = 0; round < 6; ++round) {
            // Each round starts with a new decoder while the generator runs on, so the rounds
            // damage the stream differently. The fixed seed makes every run repeat the same
            // damage.
            TestDecoder d;
            for (const std::vector<Unit> &au : aus) {
                // A copy, so the damage of one round does not carry over into the next.
                for (Unit u : au) {
                    // Parameter sets stay whole, so that damaged slices get past the lookup and
                    // into the decoding itself. The size check keeps the divisors below above
                    // zero.
                    if (u.type != ZET_H264_NAL_SPS && u.type != ZET_H264_NAL_PPS && u.bytes.size() > 3) {
                        if (random() % 3 == 0)
                            u.bytes.resize(2 + random() % (u.bytes.size() - 2));
                        // Zero to three flips. Byte 0 is left alone, so the unit keeps its type. A
                        // cut unit still has at least 2 bytes: one of 10 bytes is cut to between 2
                        // and 9.
                        for (int flips = (int)(random() % 4); flips > 0; --flips)
                            u.bytes[1 + random() % (u.bytes.size() - 1)] ^= (uint8_t)(1u << (random() % 8));
                    }
                    EXPECT_LT(d.Decode(u.bytes), 62u);
                }
                Frame f;
                // The status is ignored, as a damaged access unit may give no image; the call is
                // made to run the output path on such pictures too.
                d.Output(&f);
            }
        }
    }
}
