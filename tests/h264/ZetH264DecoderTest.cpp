// The decoder against libavcodec on generated streams (every frame bit-exact),
// the streams it refuses, and its interface cases.
#include <gtest/gtest.h>

#include "ZetH264DecoderOracle.h"

using namespace zet_h264_test;

namespace {

struct OracleCase {
    const char *name;
    size_t minimumFrames;
};

void ExpectBitExact(const std::vector<std::vector<Unit>> &aus, const std::string &what, size_t minimumFrames) {
    const std::vector<Frame> theirs = OracleDecode(aus);
    const OurRun ours = OurDecode(aus);
    EXPECT_EQ(ours.firstFailure, 0u) << what;
    ASSERT_GE(theirs.size(), minimumFrames) << what;
    ASSERT_EQ(ours.frames.size(), theirs.size()) << what;
    for (size_t k = 0; k < theirs.size(); ++k) {
        const std::string difference = FirstDifference(ours.frames[k], theirs[k]);
        ASSERT_EQ(difference, "") << what << " frame " << k;
    }
}

} // namespace

TEST(H264Decoder, EveryFrameEqualsLibavcodec) {
    const OracleCase cases[] = {
        {"base_ref1", 12},        {"base_ref4", 12},         {"base_slices", 12},      {"base_maxsize", 12},
        {"base_nodeblock", 12},   {"base_deblock", 12},      {"base_constrained", 12}, {"base_refresh", 40},
        {"base_crop", 12},        {"main_cabac", 12},        {"high_cabac", 12},       {"main_weightp1", 12},
        {"main_weightp2", 12},    {"high_cavlc", 12},        {"openh264_ltr", 10},     {"openh264_ltrmark", 10},
        {"openh264_slices", 10},  {"openh264_temporal", 10}, {"openh264_cabac", 10},
    };
    for (const OracleCase &c : cases) {
        const std::string path = DecoderFixture(c.name);
        ExpectBitExact(AccessUnits(SplitUnits(ReadBytes(path))), c.name, c.minimumFrames);
    }
}
