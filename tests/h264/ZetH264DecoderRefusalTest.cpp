// Streams the decoder refuses, fed whole: every refusal carries its status
// and log text, and no access unit with a refused unit hands out a picture.
#include <gtest/gtest.h>

#include "ZetH264DecoderOracle.h"
#include "support/ZetLogCapture.h"

using namespace zet_h264_test;

namespace {

bool IsSlice(const Unit &u) { return u.type == ZET_H264_NAL_SLICE || u.type == ZET_H264_NAL_IDR_SLICE; }

} // namespace

// Parameter sets the decoder does not implement are refused where they
// arrive, and every slice naming them fails with the same refusal; B slices
// are refused one by one. No access unit with a refused unit hands out a picture.
TEST(H264DecoderRefusal, RefusedStreamsHandOutNoPicture) {
    const std::string sps = "Unsupported Sequence Parameter Set", pps = "Unsupported Picture Parameter Set";
    const std::string spsSlice = sps + ": pic_parameter_set_id 0, seq_parameter_set_id 0";
    const std::string ppsSlice = pps + ": pic_parameter_set_id 0, seq_parameter_set_id 0";
    const struct {
        const char *name;
        uint8_t refusedType;  // the parameter set refused, 0 for none
        uint32_t sliceStatus; // what the refused slices return
        std::vector<std::string> logs;
    } cases[] = {
        {"refuse_fake_interlaced", ZET_H264_NAL_SPS, ZET_H264_STATUS_UNSUPPORTED_SPS,
         {"Field coding is not supported", sps, spsSlice}},
        {"refuse_mbaff", ZET_H264_NAL_SPS, ZET_H264_STATUS_UNSUPPORTED_SPS,
         {"Field coding is not supported", sps, spsSlice}},
        {"refuse_gray", ZET_H264_NAL_SPS, ZET_H264_STATUS_UNSUPPORTED_SPS, {"Unsupported chroma format", sps, spsSlice}},
        {"refuse_422", ZET_H264_NAL_SPS, ZET_H264_STATUS_UNSUPPORTED_SPS, {"Unsupported chroma format", sps, spsSlice}},
        {"refuse_10bit", ZET_H264_NAL_SPS, ZET_H264_STATUS_UNSUPPORTED_SPS,
         {"Unsupported luma bit depth", sps, spsSlice}},
        {"refuse_lossless", ZET_H264_NAL_SPS, ZET_H264_STATUS_UNSUPPORTED_SPS,
         {"Transform bypass not supported", sps, spsSlice}},
        {"refuse_cqm", ZET_H264_NAL_PPS, ZET_H264_STATUS_UNSUPPORTED_PPS, {pps, ppsSlice}},
        {"refuse_bframes", 0, ZET_H264_STATUS_UNSUPPORTED_SLICE_TYPE, {"Unsupported slice type: 1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::vector<Unit>> aus = AccessUnits(SplitUnits(ReadBytes(DecoderFixture(c.name))));
        TestDecoder d;
        ZetLogCapture log;
        uint32_t timestamp = 0;
        size_t refusedUnits = 0, pictures = 0;
        for (const std::vector<Unit> &au : aus) {
            bool refused = false;
            for (const Unit &u : au) {
                const uint32_t status = d.Decode(u.bytes, timestamp);
                if (u.type == c.refusedType) {
                    EXPECT_EQ(status, c.refusedType == ZET_H264_NAL_SPS ? ZET_H264_STATUS_UNSUPPORTED_SPS
                                                                         : ZET_H264_STATUS_UNSUPPORTED_PPS);
                } else if (IsSlice(u) && c.refusedType != 0) {
                    EXPECT_EQ(status, c.sliceStatus) << "access unit " << timestamp / 3000;
                }
                if (IsSlice(u) && status != 0) {
                    refused = true;
                    refusedUnits += status == c.sliceStatus;
                }
            }
            Frame f;
            const uint32_t output = d.Output(&f);
            pictures += output == 0;
            if (refused) {
                EXPECT_NE(output, 0u) << "a picture of refused access unit " << timestamp / 3000;
            }
            timestamp += 3000;
        }
        EXPECT_GT(refusedUnits, 0u);
        if (c.refusedType != 0) {
            EXPECT_EQ(pictures, 0u);
        }
        for (const std::string &line : c.logs)
            EXPECT_GE(log.count(ZET_LOG_LEVEL_DEBUG, line), 1u) << line;
    }
}

// A single-slice 720p IDR above the 100000-byte bound is refused (34): no
// picture of its group is handed out, and the next IDR and its group decode
// as libavcodec decodes them, as does the group before.
TEST(H264DecoderRefusal, OversizedIdrLosesItsGroupOnly) {
    const std::vector<std::vector<Unit>> aus = AccessUnits(SplitUnits(ReadBytes(DecoderFixture("big_idr"))));
    ASSERT_EQ(aus.size(), 15u);
    const std::vector<Frame> theirs = OracleDecode(aus);
    ASSERT_EQ(theirs.size(), 15u);
    TestDecoder d;
    ZetLogCapture log;
    for (size_t k = 0; k < aus.size(); ++k) {
        const bool lostGroup = k >= 5 && k < 10;
        uint32_t failure = 0;
        for (const Unit &u : aus[k]) {
            if (u.type == ZET_H264_NAL_IDR_SLICE) {
                ASSERT_EQ(u.bytes.size() > 100000, k == 5) << "IDR of " << u.bytes.size() << " bytes at " << k;
            }
            const uint32_t status = d.Decode(u.bytes, (uint32_t)k * 3000);
            if (u.type == ZET_H264_NAL_IDR_SLICE && k == 5) {
                EXPECT_EQ(status, ZET_H264_STATUS_BITSTREAM_TOO_LARGE);
            }
            if (IsSlice(u) && failure == 0)
                failure = status;
        }
        Frame f;
        const uint32_t output = d.Output(&f);
        if (lostGroup) {
            EXPECT_NE(failure, 0u) << "access unit " << k;
            EXPECT_NE(output, 0u) << "access unit " << k;
            continue;
        }
        EXPECT_EQ(failure, 0u) << "access unit " << k;
        ASSERT_EQ(output, 0u) << "access unit " << k;
        EXPECT_EQ(FirstDifference(f, theirs[k]), "") << "access unit " << k;
    }
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Bitstream too large"), 1u);
}
