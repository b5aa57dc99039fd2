// The encoder's layer state and header writers: expected bits from the
// standard's syntax tables by hand, parameter sets read back by ffmpeg's
// trace_headers and the codec's own parser, the prefix NAL unit by tshark.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "h264/ZetH264EncHeaders.h"
#include "h264/ZetH264EncLayerState.h"
#include "support/ZetFailAtAllocator.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetToolRun.h"
#include "ZetH264Fixtures.h"
#include "ZetH264RtpPcap.h"

using namespace zet_h264_test;

namespace {

// Reads up to the writer's bit position rather than whole bytes, so a value that ends inside a
// byte is compared without the padding after it.
std::string Bits(const BufferWriter &w) {
    std::string bits;
    // Bits come from the high end of each byte first, the order in which H.264 sends them: i = 10
    // reads byte 1 shifted right by 5.
    for (uint32_t i = 0; i < w.s.bitPosition; ++i)
        bits += (w.bytes[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    return bits;
}

// The shell script sees the stream's document as $0, the first word after the script itself. The
// status is checked just against -1, so a failing exit of ffmpeg still leaves its printed trace to
// be parsed.
std::vector<TraceUnit> Trace(const Bytes &stream) {
    const auto [status, printed] = ZetRunToolOnDocuments(
        {std::string(stream.begin(), stream.end())},
        "sh -c 'ffmpeg -nostdin -hide_banner -f h264 -i \"$0\" -c copy -bsf:v trace_headers -f null -'");
    EXPECT_NE(status, -1) << printed; // without a picture ffmpeg fails after tracing
    return ParseTrace(printed);
}

} // namespace

// The step is the first number from n upwards that shares no factor with m: for m = 300 and n =
// 50, the numbers 50, 51 and 52 all share one, so 53 is chosen. An n of 0 gives 0. An n above 617
// stands if it is coprime itself, as 1000 is to 3; otherwise the result falls back to 617, as for
// 1400 and 700.
TEST(H264EncHeaders, CoprimeStep) {
    const struct {
        uint32_t m, n, step;
    } cases[] = {
        {99, 50, 50},  {300, 50, 53}, {1, 37, 37},    {1, 700, 700}, {300, 0, 0},   {396, 2, 5},
        {1400, 700, 617}, // 700 shares a factor; the next candidate is past 617
        {618, 616, 617},  {3, 1000, 1000}, {2, 617, 617}, {1400, 610, 611},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ZetH264EncCoprimeStep(c.m, c.n), c.step) << c.m << ", " << c.n;
}

// The class depends on the layering mode as well as on the picture type: type 1 is class 3 in mode
// 4 but class 2 in modes 1 and 2.
TEST(H264EncHeaders, TemporalClassOfEachPictureType) {
    const struct {
        uint32_t mode, type, temporalClass;
    } cases[] = {
        {4, 0, 0}, {4, 4, 1}, {4, 8, 1}, {4, 2, 2}, {4, 6, 2}, {4, 1, 3}, {4, 7, 3},
        {3, 0, 0}, {3, 4, 1}, {3, 2, 2}, {3, 3, 3}, {2, 0, 0}, {2, 1, 2}, {1, 1, 2},
        {1, 0, 0},
    };
    for (const auto &c : cases) {
        // The state is zeroed and not constructed, so the class has to come from the two fields
        // set here.
        ZetH264EncLayerState state{};
        state.temporalLayeringMode = c.mode;
        state.pictureType = c.type;
        EXPECT_EQ(ZetH264EncLayerTemporalClass(&state), c.temporalClass) << c.mode << " / " << c.type;
    }
}

// A signed value v becomes code number 2v - 1 when positive and -2v otherwise; that number plus
// one is written in binary behind one zero fewer than it has digits. So -128 gives 256, written as
// 257: eight zeros and nine digits. The extreme -32768 takes 33 bits, more than one 32-bit word
// holds.
TEST(H264EncHeaders, SignedAndTruncatedExpGolomb) {
    const struct {
        int32_t value;
        bool wide;
        const char *bits;
    } se[] = {
        {0, false, "1"},         {1, false, "010"},         {-1, false, "011"},
        {2, false, "00100"},     {-2, false, "00101"},      {127, false, "000000011111110"},
        {-128, false, "00000000100000001"}, {-32768, true, "000000000000000010000000000000001"},
        {32767, true, "0000000000000001111111111111110"},
    };
    for (const auto &c : se) {
        BufferWriter w;
        const uint32_t n = c.wide ? ZetH264WriteSe16(&w.s, (int16_t)c.value) : ZetH264WriteSe8(&w.s, (int8_t)c.value);
        EXPECT_EQ(Bits(w), c.bits) << c.value;
        EXPECT_EQ(n, std::strlen(c.bits)) << c.value;
    }
    // With a range of 1 the truncated code is a single inverted bit, so 1 is written as 0. Larger
    // ranges use the plain unsigned code: 7 is written as 8, which is 0001000.
    const struct {
        uint32_t range, value;
        const char *bits;
    } te[] = {{1, 0, "1"}, {1, 1, "0"}, {2, 0, "1"}, {2, 1, "010"}, {3, 2, "011"}, {15, 7, "0001000"}};
    for (const auto &c : te) {
        BufferWriter w;
        EXPECT_EQ(ZetH264WriteTe(&w.s, c.range, c.value), std::strlen(c.bits));
        EXPECT_EQ(Bits(w), c.bits) << c.range << " " << c.value;
    }
}

TEST(H264EncHeaders, SvcExtensionAndPrefixUnits) {
    ZetH264EncPrefixHeader h{};
    // The fields pack into three bytes: reserved bit 1, IDR 1 and priority 5 give C5;
    // no-inter-layer flag 1, dependency 2 and quality 3 give A3; temporal 4, the flags 0, 1, 1 and
    // two reserved one bits give 8F.
    h.nal = ZetH264NalHeader{0, 14, 1, 5, 1, 2, 3, 4, 0, 1, 1};
    BufferWriter ext;
    EXPECT_EQ(ZetH264WriteNalHeaderSvcExtension(&ext.s, &h.nal), 24u);
    EXPECT_EQ(ext.Written(), (Bytes{0xC5, 0xA3, 0x8F}));

    BufferWriter prefix;
    // With nal_ref_idc 0 the prefix unit is just its header: one byte for type 14 and the three
    // extension bytes, with no body and no stop bit.
    EXPECT_EQ(ZetH264WritePrefixNal(&prefix.s, &h, 0), 32u);
    const Bytes unit = prefix.Written();
    EXPECT_EQ(unit, (Bytes{0x0E, 0xC5, 0xA3, 0x8F}));
    // The unit travels as an RTP payload in a capture, and the port and payload type are mapped by
    // hand so that tshark decodes it as H.264. The fields print in the order they are asked for,
    // so the expected string reads like the initialiser above with the reserved bits in front and
    // behind.
    const auto [status, printed] = ZetRunToolOnDocuments(
        {RtpPcap(unit)}, "sh -c 'tshark -r \"$0\" -d udp.port==5004,rtp -d rtp.pt==96,h264 -T fields -e h264.nal_hdr_ext.r "
                         "-e h264.nal_hdr_ext.i -e h264.nal_hdr_ext.prid -e h264.nal_hdr_ext.n -e h264.nal_hdr_ext.did "
                         "-e h264.nal_hdr_ext.qid -e h264.nal_hdr_ext.tid -e h264.nal_hdr_ext.u -e h264.nal_hdr_ext.d "
                         "-e h264.nal_hdr_ext.o -e h264.nal_hdr_ext.rr -E separator=, 2>/dev/null'");
    EXPECT_NE(printed.find("1,1,5,1,2,3,4,0,1,1,0x03"), std::string::npos) << printed;

    // nal_ref_idc 1, no base-picture flags: store_ref_base_pic_flag 0,
    // additional_prefix_nal_unit_extension_flag 0, stop bit.
    h.nal.nal_ref_idc = 1;
    BufferWriter reference;
    // The last argument of 1 puts the four start code bytes in front, and they count in the
    // returned length: 32 bits of start code, 32 of header and 8 of body.
    EXPECT_EQ(ZetH264WritePrefixNal(&reference.s, &h, 1), 32u + 32u + 8u);
    EXPECT_EQ(reference.Written(), (Bytes{0, 0, 0, 1, 0x2E, 0xC5, 0xA3, 0x8F, 0x20}));
    // Storing the base picture of a non-IDR picture adds the marking flag 0.
    h.nal.idr_flag = 0;
    h.store_ref_base_pic_flag = 1;
    BufferWriter store;
    ZetH264WritePrefixNal(&store.s, &h, 0);
    // The first 32 bits are the header. The body is the store flag 1, the marking flag 0, the
    // extension flag 0, the stop bit 1 and four zeros to fill the byte.
    EXPECT_EQ(Bits(store).substr(32), "10010000");
}

// The returned length counts the bits added, not the writer's position. After 101, CAVLC adds a
// stop bit and four zeros, which is 5 bits and gives B0. CABAC adds no stop bit here: five zeros
// reach the byte boundary and two zero bytes follow, 21 bits in all. An aligned writer gets just
// the two bytes.
TEST(H264EncHeaders, SliceDataEnds) {
    BufferWriter cavlc, cabac, aligned;
    ZetH264BitWriterPutBits(&cavlc.s, 5, 3);
    ZetH264BitWriterPutBits(&cabac.s, 5, 3);
    EXPECT_EQ(ZetH264WriteSliceDataEnd(&cavlc.s, ZET_FALSE), 5u);
    EXPECT_EQ(cavlc.Written(), (Bytes{0xB0}));
    EXPECT_EQ(ZetH264WriteSliceDataEnd(&cabac.s, ZET_TRUE), 21u);
    EXPECT_EQ(cabac.Written(), (Bytes{0xA0, 0, 0}));
    ZetH264BitWriterPutBits(&aligned.s, 0xFF, 8);
    EXPECT_EQ(ZetH264WriteSliceDataEnd(&aligned.s, ZET_TRUE), 16u);
    EXPECT_EQ(aligned.Written(), (Bytes{0xFF, 0, 0}));
}

TEST(H264EncHeaders, PictureParameterSetsReadBack) {
    // pps 0, sps 0, CAVLC, QP 26, constrained intra off: the optional tail is left out.
    ZetH264Pps plain;
    ZetH264EncPpsInit(&plain, 0, 0, 0, 26, 0);
    BufferWriter rbsp;
    // The syntax elements fill CE 3C exactly, so the stop bit opens a third byte and seven zeros
    // complete it.
    EXPECT_EQ(ZetH264WritePps(&rbsp.s, &plain), 24u); // 17 bits, stop bit and alignment
    EXPECT_EQ(rbsp.Written(), (Bytes{0xCE, 0x3C, 0x80}));

    // Units behind an SPS: plain, CABAC with constrained intra and QP 40 (ids 2n
    // and 2n + 1), and one with the 8x8 transform flag that needs the tail.
    ZetH264Sps sps{};
    // The 11 and 9 are the macroblock counts of 176 x 144, each side divided by 16.
    ZetH264SpsInitForEncoder(&sps, 100, 0, 0, 176, 144, 11, 9, 1, 30);
    std::vector<ZetH264Pps> pps(4);
    ZetH264EncPpsInit(&pps[0], 0, 0, 0, 26, 0);
    ZetH264EncPpsInit(&pps[1], 2, 0, 1, 40, 1);
    ZetH264EncPpsInit(&pps[2], 3, 0, 1, 40, 0);
    ZetH264EncPpsInit(&pps[3], 4, 0, 0, 20, 1);
    pps[3].transform_8x8_mode_flag = 1;
    // Each unit escaped on its own, then behind a start code.
    Bytes written;
    // Escaping has to come before the start code is put in front: the start code holds the very
    // pattern that escaping breaks up, so escaping the joined bytes would destroy it.
    auto append = [&](const std::function<uint32_t(ZetBitstream *)> &write) {
        BufferWriter unit(256);
        EXPECT_GT(write(&unit.s), 8u);
        ZetH264BitWriterInsertEmulationPrevention(&unit.s);
        const Bytes bytes = unit.Written();
        written.insert(written.end(), {0, 0, 0, 1});
        written.insert(written.end(), bytes.begin(), bytes.end());
    };
    append([&](ZetBitstream *s) { return ZetH264WriteSpsNalUnit(s, &sps, 0); });
    for (const ZetH264Pps &p : pps)
        append([&](ZetBitstream *s) { return ZetH264WritePpsNal(s, &p, 0); });

    const std::vector<TraceUnit> trace = Trace(written);
    // The list is sized for the largest number of parameter sets and not for the four written,
    // because their ids, 0, 2, 3 and 4, leave a gap.
    std::vector<ZetH264Pps> list(ZET_H264_MAX_PPS);
    const std::vector<NalUnit> units = SplitStream(written);
    // Later lines index units[i + 1], as the sequence parameter set is unit 0. A wrong count has
    // to stop the test here, before that index can run past the end.
    ASSERT_EQ(units.size(), 5u);
    for (size_t i = 0; i < pps.size(); ++i) {
        const ZetH264Pps &p = pps[i];
        SCOPED_TRACE("pps " + std::to_string(p.pic_parameter_set_id));
        const TraceUnit *traced = FindTraced(trace, "Picture Parameter Set", "pic_parameter_set_id",
                                             p.pic_parameter_set_id);
        ASSERT_NE(traced, nullptr);
        EXPECT_EQ(traced->fields.at("entropy_coding_mode_flag"), p.entropy_coding_mode_flag);
        EXPECT_EQ(traced->fields.at("pic_init_qp_minus26"), p.pic_init_qp_minus26);
        EXPECT_EQ(traced->fields.at("pic_init_qs_minus26"), 0);
        EXPECT_EQ(traced->fields.at("deblocking_filter_control_present_flag"), 1);
        EXPECT_EQ(traced->fields.at("constrained_intra_pred_flag"), p.constrained_intra_pred_flag);
        // The flag sits in the optional tail, so for a set without it the trace must not show the
        // field at all; a traced 0 would mean that the tail was written.
        EXPECT_EQ(traced->fields.count("transform_8x8_mode_flag"), p.transform_8x8_mode_flag ? 1u : 0u);
        if (p.transform_8x8_mode_flag) {
            EXPECT_EQ(traced->fields.at("transform_8x8_mode_flag"), 1);
        }

        ASSERT_EQ(units[i + 1].type, ZET_H264_NAL_PPS);
        ZetBitstream s;
        ZetBitstreamConstruct(&s, units[i + 1].rbsp.data(), (uint32_t)units[i + 1].rbsp.size(), ZET_FALSE);
        ZetH264Pps *chosen = nullptr;
        // The parser has to return the length of the whole payload in bits, trailing bits
        // included, so one that stops early fails even if its fields match.
        EXPECT_EQ(ZetGetPpsRbsp(&s, list.data(), &chosen), 8 * units[i + 1].rbsp.size());
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(chosen->pic_parameter_set_id, p.pic_parameter_set_id);
        EXPECT_EQ(chosen->entropy_coding_mode_flag, p.entropy_coding_mode_flag);
        EXPECT_EQ(chosen->pic_init_qp_minus26, p.pic_init_qp_minus26);
        EXPECT_EQ(chosen->constrained_intra_pred_flag, p.constrained_intra_pred_flag);
        EXPECT_EQ(chosen->transform_8x8_mode_flag, p.transform_8x8_mode_flag);
    }
}

TEST(H264EncLayerState, BuildsGeometryAndMaps) {
    ZetTestAllocator allocator;
    ZetH264EncLayerState base{}, top{};
    base.width = 96;
    base.height = 64;
    base.temporalLayeringMode = 4;
    base.hmeLayers = 2;
    base.meMethod = 2;
    // The two layers point at each other before either is constructed, as construction looks at
    // the neighbours: the base has a layer above it, and its second picture comes out wide, while
    // that of the top does not.
    base.upperLayer = &top;
    top.width = 192;
    top.height = 128;
    top.temporalLayeringMode = 4;
    top.lowerLayer = &base;
    top.dependencyId = 1;
    ASSERT_EQ(ZetH264EncLayerStateConstruct(&base, 2, allocator), &base);
    ASSERT_EQ(ZetH264EncLayerStateConstruct(&top, 2, allocator), &top);
    EXPECT_EQ(base.mbWidth, 6u);
    EXPECT_EQ(base.mbHeight, 4u);
    EXPECT_EQ(base.mbCount, 24u);
    EXPECT_EQ(base.pictureCount, 2u);
    EXPECT_EQ(base.pictures[1]->wide, 1); // the inter-layer residual
    EXPECT_EQ(top.pictureCount, 2u);
    EXPECT_EQ(top.pictures[1]->wide, 0);
    EXPECT_NE(base.refreshMap, nullptr);
    EXPECT_EQ(top.refreshMap, nullptr);
    EXPECT_TRUE(base.subsampledPictures);
    EXPECT_FALSE(top.subsampledPictures);
    // Macroblock (2, 1) of the base: luma 32 + 16 x (96 + 64), chroma 16 + 8 x (48 + 32).
    const ZetH264MbData &mb = base.mbRecords[1 * 6 + 2];
    EXPECT_EQ(mb.lumaOffset, 32 + 16 * 160);
    EXPECT_EQ(mb.chromaOffset, 16 + 8 * 80);
    // Full-search limits: column 0 -8 .. 104, column 5 -88 .. 24; row 3 -56 .. 24.
    EXPECT_EQ(base.searchRangeHorizontal[0].min, -8);
    EXPECT_EQ(base.searchRangeHorizontal[0].max, 104);
    EXPECT_EQ(base.searchRangeHorizontal[5].min, -88);
    EXPECT_EQ(base.searchRangeHorizontal[5].max, 24);
    EXPECT_EQ(base.searchRangeVertical[3].min, -56);
    EXPECT_EQ(base.searchRangeVertical[3].max, 24);
    // Quarter-sample clamps: column 1 -136 .. 328.
    EXPECT_EQ(base.mvRangeHorizontal[1].min, -136);
    EXPECT_EQ(base.mvRangeHorizontal[1].max, 4 * 96 - 64 + 8);
    // Macroblock 0 is the top left corner and has neither neighbour; macroblock 7 is column 1 of
    // row 1 and has a left one.
    EXPECT_EQ(base.neighbourMap[0] & (ZET_H264_NEIGHBOUR_LEFT | ZET_H264_NEIGHBOUR_TOP), 0);
    EXPECT_NE(base.neighbourMap[7] & ZET_H264_NEIGHBOUR_LEFT, 0);
    EXPECT_TRUE(ZetH264EncLayerStateAllocPicture(&top));
    EXPECT_EQ(top.extraPictureState, ZET_H264_ENC_PICTURE_PRESENT);
    ZetH264EncLayerStateFreePicture(&top);
    EXPECT_EQ(top.extraPictureState, ZET_H264_ENC_PICTURE_ABSENT);

    ZetH264EncSliceHeader h;
    // The header is filled with a pattern first, so a field that the defaults leave unset shows up
    // as garbage instead of passing as a zero.
    std::memset(&h, 0x77, sizeof h);
    top.frameCounter = 5;
    ZetH264EncSliceHeaderDefaults(&top, &h);
    EXPECT_EQ(h.firstMbInSlice, 0);
    EXPECT_EQ(h.frameNum, 5);
    EXPECT_EQ(h.numRefIdxActiveOverrideFlag, 1);
    EXPECT_EQ(h.numRefIdxL0ActiveMinus1, 0);
    EXPECT_EQ(h.adaptiveBaseModeFlag, 1);
    EXPECT_EQ(h.defaultBaseModeFlag, 0);
    EXPECT_EQ(h.adaptiveMotionPredictionFlag, 0);
    EXPECT_EQ(h.defaultMotionPredictionFlag, 1);
    EXPECT_EQ(h.adaptiveResidualPredictionFlag, 1);
    EXPECT_EQ(h.defaultResidualPredictionFlag, 1);
    EXPECT_EQ(h.scanIdxEnd, 15);
    EXPECT_EQ(h.disableDeblockingFilterIdc, 0);
    // The same header is filled again for a layer with nothing below it, which must clear the
    // inter-layer flags that the top layer's call has just set.
    ZetH264EncSliceHeaderDefaults(&base, &h);
    EXPECT_EQ(h.adaptiveBaseModeFlag, 0);
    EXPECT_EQ(h.defaultMotionPredictionFlag, 0);
    EXPECT_EQ(h.adaptiveResidualPredictionFlag, 0);

    ZetH264EncLayerStateDestruct(&top);
    ZetH264EncLayerStateDestruct(&base);
    EXPECT_EQ(top.lowerLayer, nullptr);
    EXPECT_EQ(allocator.liveBlocks(), 0u);
}

TEST(H264EncLayerState, EachFailedAllocationLeavesNothing) {
    // A middle layer (base below, layer above) and a lone top layer.
    for (int shape = 0; shape < 2; ++shape) {
        size_t total = 0;
        // The loop has no bound of its own. It fails allocation 0, then 1, and so on, and ends
        // with the first construction that needs no more allocations than were let through.
        for (size_t failAt = 0;; ++failAt) {
            ZetTestAllocator parent;
            ZetFailAtAllocator allocator(parent, failAt);
            // Fresh zeroed states are needed on each round, as a failed construction may have left
            // values in the last ones. The neighbours are not constructed; they just make the
            // layer a middle one.
            ZetH264EncLayerState below{}, above{}, layer{};
            layer.width = 64;
            layer.height = 48;
            layer.temporalLayeringMode = 2;
            layer.hmeLayers = 2;
            if (shape == 0) {
                layer.lowerLayer = &below;
                layer.upperLayer = &above;
            }
            ZetH264EncLayerState *built = ZetH264EncLayerStateConstruct(&layer, 1, allocator);
            if (!allocator.failed()) {
                ASSERT_EQ(built, &layer);
                // The middle layer holds one picture more than the lone one.
                EXPECT_EQ(layer.pictureCount, shape == 0 ? 3u : 2u);
                ZetH264EncLayerStateDestruct(&layer);
                total = failAt;
                EXPECT_EQ(parent.liveBlocks(), 0u);
                break;
            }
            EXPECT_EQ(built, nullptr) << "failing allocation " << failAt;
            EXPECT_EQ(parent.liveBlocks(), 0u) << "failing allocation " << failAt;
        }
        // Guards the loop itself: if construction stopped using this allocator, the first round
        // would succeed and no failure would have been tried.
        EXPECT_GT(total, 10u);
    }
}
