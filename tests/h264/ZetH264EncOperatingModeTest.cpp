// Operating modes, CPU profiles and the compute level, against tables taken
// from the mode rules by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "h264/ZetH264EncModule.h"
#include "h264/ZetH264EncOperatingMode.h"
#include "support/ZetLogCapture.h"

namespace {

// One row of expectations for a complexity, rate and scalability triple. The first three fields
// are the input to the mode setter, and the rest are what the encoder configuration and the layer
// records must hold afterwards.
struct ModeCase {
    uint32_t complexity, rate, scalability;
    uint32_t layers, temporalMode;
    // The two strings hold one digit per spatial layer, so their length must equal layers. "001"
    // with three layers means that only layer 2 has the 8x8 transform on.
    const char *transform8x8; // per layer
    const char *cabac;        // quality layer 0, per layer
    uint32_t minQp, maxQp;
    // switchCLevel0 speaks for temporal levels 0 and 1 only. Levels 2 and 3 are expected to be 1
    // in each mode, so they have no column.
    uint32_t switchA, switchB, switchCLevel0;
    uint32_t filterLevel, secondaryMode, refresh, twoStage, gdLowest, profile;
};

// The 27 rows cover each combination of the three components from 0 to 2, with scalability
// changing fastest and complexity slowest. A new column has to be added to all rows in the
// struct's field order, because the initialisers are positional.
const ModeCase kModes[] = {
    {0, 0, 0, 1, 2, "1", "0", 20, 44, 1, 0, 1, 2, 2, 0, 0, 2, 1},
    {0, 0, 1, 1, 4, "1", "0", 20, 44, 1, 0, 0, 2, 2, 0, 0, 2, 1},
    {0, 0, 2, 2, 4, "01", "00", 20, 44, 1, 0, 0, 2, 2, 0, 0, 2, 1},
    {0, 1, 0, 1, 4, "0", "0", 15, 37, 1, 0, 0, 1, 2, 1, 0, 3, 0},
    {0, 1, 1, 2, 4, "01", "00", 15, 37, 1, 0, 0, 1, 1, 1, 0, 3, 0},
    {0, 1, 2, 3, 4, "001", "000", 15, 37, 1, 0, 0, 1, 1, 1, 0, 3, 0},
    {0, 2, 0, 1, 4, "0", "0", 15, 37, 1, 0, 0, 1, 2, 1, 0, 2, 0},
    {0, 2, 1, 2, 4, "01", "00", 15, 37, 1, 0, 0, 1, 1, 1, 0, 2, 0},
    {0, 2, 2, 3, 4, "001", "000", 15, 37, 1, 0, 0, 1, 1, 1, 0, 2, 0},
    {1, 0, 0, 1, 2, "1", "1", 20, 43, 1, 0, 1, 2, 2, 0, 0, 2, 2},
    {1, 0, 1, 1, 4, "1", "1", 20, 43, 1, 0, 0, 2, 2, 0, 0, 2, 2},
    {1, 0, 2, 2, 4, "01", "00", 20, 43, 1, 0, 0, 2, 2, 0, 0, 2, 2},
    {1, 1, 0, 1, 4, "0", "0", 15, 37, 1, 0, 0, 1, 2, 1, 0, 3, 1},
    {1, 1, 1, 2, 4, "01", "00", 15, 37, 1, 0, 0, 1, 1, 1, 0, 3, 1},
    {1, 1, 2, 3, 4, "001", "000", 15, 37, 1, 0, 0, 1, 1, 1, 0, 3, 1},
    {1, 2, 0, 1, 4, "0", "0", 15, 37, 1, 0, 0, 1, 2, 1, 0, 2, 1},
    {1, 2, 1, 2, 4, "01", "00", 15, 37, 1, 0, 0, 1, 1, 1, 0, 2, 1},
    {1, 2, 2, 3, 4, "001", "000", 15, 37, 1, 0, 0, 1, 1, 1, 0, 2, 1},
    {2, 0, 0, 1, 2, "1", "1", 20, 42, 0, 1, 1, 2, 2, 0, 1, 2, 2},
    {2, 0, 1, 1, 4, "1", "1", 20, 42, 0, 1, 0, 2, 2, 0, 1, 2, 2},
    {2, 0, 2, 2, 4, "01", "01", 20, 42, 0, 1, 0, 2, 2, 0, 1, 2, 2},
    {2, 1, 0, 1, 4, "0", "0", 15, 37, 1, 0, 0, 1, 2, 1, 0, 3, 2},
    {2, 1, 1, 2, 4, "01", "01", 15, 37, 1, 0, 0, 1, 1, 1, 0, 3, 2},
    {2, 1, 2, 3, 4, "001", "011", 15, 37, 1, 0, 0, 1, 1, 1, 0, 3, 2},
    {2, 2, 0, 1, 4, "0", "0", 15, 37, 1, 0, 0, 1, 2, 1, 0, 2, 2},
    {2, 2, 1, 2, 4, "01", "01", 15, 37, 1, 0, 0, 1, 1, 1, 0, 2, 2},
    {2, 2, 2, 3, 4, "001", "011", 15, 37, 1, 0, 0, 1, 1, 1, 0, 2, 2},
};

// Gives a test an encoder configuration and three layer records in their default state. The
// refusal tests compare instances with memcmp, so they count on two freshly built ones being equal
// byte for byte.
struct Configured {
    ZetH264EncCfg cfg;
    ZetH264EncSLyrCfg slyr[3];
    Configured() {
        ZetH264EncCfgConstructDefault(&cfg);
        for (ZetH264EncSLyrCfg &s : slyr)
            ZetH264EncSLyrCfgConstructDefault(&s);
    }
};

class H264EncOperatingMode : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against an encoder
    // that failed to initialise.
    void SetUp() override { ASSERT_TRUE(ZetH264EncoderInitialize()); }
    void TearDown() override { ZetH264EncoderUninitialize(); }
};

} // namespace

// Applies each row to freshly built defaults, so a setting left behind by one mode cannot satisfy
// the next. Per-layer fields are checked first, then the fields shared by the whole encoder.
TEST_F(H264EncOperatingMode, EveryModeGivesItsLayerAndToolSettings) {
    for (const ModeCase &m : kModes) {
        SCOPED_TRACE("mode " + std::to_string(m.complexity) + std::to_string(m.rate) + std::to_string(m.scalability));
        Configured c;
        const ZetH264OperatingMode mode{m.complexity, m.rate, m.scalability};
        EXPECT_EQ(ZetH264OperatingModeGetNumSpatialLayers(&mode), m.layers);
        // Two temporal layers are expected only when rate and scalability are both 0. These are
        // the same three rows whose temporalMode is 2; the others have 4.
        EXPECT_EQ(ZetH264OperatingModeGetNumTemporalLayers(&mode), m.rate == 0 && m.scalability == 0 ? 2u : 4u);
        ASSERT_TRUE(ZetH264EncCfgSetOperatingMode(&c.cfg, c.slyr, &mode));
        // Rate 0 is the odd one out: rates 1 and 2 share their values in the checks below. The
        // flag also serves as a row index into the QP tables further down.
        const bool low = m.rate == 0;
        for (uint32_t i = 0; i < 3; ++i) {
            const ZetH264EncSLyrCfg &s = c.slyr[i];
            if (i >= m.layers) { // records beyond n stay as they were
                // 4 and 37 are the values the default constructor leaves. With mode 0,0,0 only
                // layer 0 is written, so layers 1 and 2 must still show them.
                EXPECT_EQ(s.temporalLayeringMode, 4u);
                EXPECT_EQ(s.qLyr[0].rateControl.maxQp, 37u);
                continue;
            }
            EXPECT_EQ(s.type, 1u);
            EXPECT_EQ(s.temporalLayeringMode, m.temporalMode);
            // Turns the layer's digit into a number: for "01", layer 0 gives 0 and layer 1 gives
            // 1. The check above has already skipped indexes past the end of the string.
            EXPECT_EQ(s.transform8x8Mode, uint32_t(m.transform8x8[i] - '0')) << "layer " << i;
            EXPECT_EQ(s.qLyr[0].entropyCodingMode, uint32_t(m.cabac[i] - '0')) << "layer " << i;
            EXPECT_EQ(s.qLyr[0].rateControl.initialQp, 40u);
            EXPECT_EQ(s.qLyr[0].rateControl.minQp, m.minQp);
            EXPECT_EQ(s.qLyr[0].rateControl.maxQp, m.maxQp);
            EXPECT_EQ(s.qLyr[0].subjectiveImprovement.siDeltaQp, low ? 0u : 100u);
            EXPECT_EQ(s.qLyr[0].subjectiveImprovement.siThreshold, low ? 0u : 16u);
            EXPECT_EQ(s.qLyr[0].subjectiveImprovement.siEnabled, low ? 0 : 1);
            // Persistence follows the CPU profile the mode selects: it is 0 for profile 0 and 1
            // for profiles 1 and 2, in agreement with the first three profile rows tested below.
            EXPECT_EQ(s.bkgPersistence, m.profile == 0 ? 0u : 1u);
            for (uint32_t t = 0; t < 4; ++t) {
                const ZetH264EncTLyrCfg &mo = s.tLevel[t].motion;
                EXPECT_EQ(mo.modeSwitchA, m.switchA) << "level " << t;
                EXPECT_EQ(mo.modeSwitchB, m.switchB) << "level " << t;
                // In mode 0,0,0 all four levels expect 1. In mode 0,0,1 levels 0 and 1 expect 0
                // while levels 2 and 3 still expect 1.
                EXPECT_EQ(mo.modeSwitchC, t >= 2 ? 1u : m.switchCLevel0) << "level " << t;
                EXPECT_EQ(mo.meMethod, 2u);
                EXPECT_EQ(mo.nonSquareBlockMode, 0u);
            }
        }
        EXPECT_EQ(c.cfg.cpuProfile, m.profile);
        EXPECT_EQ(c.cfg.temporalFilterLevel, m.filterLevel);
        EXPECT_EQ(c.cfg.secondaryMode, m.secondaryMode);
        EXPECT_EQ(c.cfg.bkgRefresh.qpStep, m.refresh);
        // One column serves both the QP step and the enable flag, as refresh is 0 or 1. It is 1
        // just where rate is not 0, while the minimum QP is 25 either way.
        EXPECT_EQ(c.cfg.bkgRefresh.enabled, m.refresh);
        EXPECT_EQ(c.cfg.bkgRefresh.minQp, 25u);
        // Rate 0 expects the bytes 0, 115, 0, 255, and the other rates expect four zeros. The
        // casts are needed because a braced list does not allow a narrowing conversion from a
        // run-time int.
        const uint8_t limits[4] = {0, uint8_t(low ? 115 : 0), 0, uint8_t(low ? 255 : 0)};
        EXPECT_EQ(std::memcmp(c.cfg.preAnalysisLimits, limits, 4), 0);
        EXPECT_EQ(c.cfg.twoStageDeblocking, m.twoStage);
        EXPECT_EQ(c.cfg.preAnalysis.blendThresholdYHigh, low ? 5 : 2);
        EXPECT_EQ(c.cfg.preAnalysis.blendThresholdCHigh, low ? 5 : 2);
        EXPECT_EQ(c.cfg.gd.gdLowestTemporalLevel, m.gdLowest);
        // Row 0 is for rates 1 and 2 and row 1 for rate 0, since the bool low is the index. At low
        // rate, level 3 expects QP 44 within 34 to 49, against 40 within 30 to 48 otherwise.
        const uint32_t qp[2][4] = {{37, 37, 39, 40}, {42, 42, 43, 44}};
        const uint32_t ceiling[2][4] = {{44, 44, 46, 48}, {45, 45, 47, 49}};
        const uint32_t floor[2][4] = {{30, 30, 30, 30}, {34, 34, 34, 34}};
        // The size is that of one table row, four 32-bit values, so all four temporal levels are
        // compared at once. The fields must keep that layout for the comparison to hold.
        EXPECT_EQ(std::memcmp(c.cfg.gd.temporalLevelQp, qp[low], sizeof qp[0]), 0);
        EXPECT_EQ(std::memcmp(c.cfg.gd.temporalLevelQpCeiling, ceiling[low], sizeof ceiling[0]), 0);
        EXPECT_EQ(std::memcmp(c.cfg.gd.temporalLevelQpFloor, floor[low], sizeof floor[0]), 0);
        EXPECT_EQ(c.cfg.operatingMode.complexity, m.complexity);
        EXPECT_EQ(c.cfg.operatingMode.rate, m.rate);
        EXPECT_EQ(c.cfg.operatingMode.scalability, m.scalability);
    }
}

// Covers the accepted path's log line and the refusal path. The mode 2, 0, 1 has three different
// components, so a swap of any two in the message would show.
TEST_F(H264EncOperatingMode, ModeIsLoggedAndAComponentOfThreeChangesNothing) {
    ZetLogCapture log;
    Configured c;
    const ZetH264OperatingMode mode{2, 0, 1};
    ASSERT_TRUE(ZetH264EncCfgSetOperatingMode(&c.cfg, c.slyr, &mode));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Changing the operating mode to : High complexity Low rate Med scalability"),
              1u);
    // Each bad mode puts 3, the first value past the range, in one component and keeps the others
    // valid. This way each component's range check is exercised alone.
    for (const ZetH264OperatingMode bad : {ZetH264OperatingMode{3, 1, 1}, ZetH264OperatingMode{1, 3, 1},
                                           ZetH264OperatingMode{1, 1, 3}}) {
        Configured before, after;
        // The setter must check all three components before its first write, since both the
        // configuration and the layer records are compared whole afterwards.
        EXPECT_FALSE(ZetH264EncCfgSetOperatingMode(&after.cfg, after.slyr, &bad));
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    }
}

// Runs profiles 0 to 3 through the function that fills a complete output structure and through the
// one that updates existing layer records. Both must give the same motion and intra settings, but
// they differ in how they treat the transform.
TEST_F(H264EncOperatingMode, ProfileRowsThroughBothFunctions) {
    // Per row: head, bkgPersistence, entropy of layer 0 q1 and layers 1-2 q0/q1,
    // then for levels 0 and 3: intraSkip, intraCoding, accuracy, range, A, C, D, bottom, 4x4.
    struct Row {
        uint32_t head, persistence, l0q1, upper;
        uint32_t level0[9], level3[9];
    } const rows[] = {
        {0, 0, 0, 0, {2, 1, 2, 16, 1, 0, 1, 4, 0}, {3, 1, 0, 1, 1, 1, 0, 4, 0}},
        {0, 1, 0, 0, {0, 1, 2, 16, 1, 0, 1, 4, 0}, {2, 1, 1, 8, 1, 1, 1, 4, 0}},
        {0, 1, 1, 1, {0, 0, 2, 16, 0, 0, 1, 8, 1}, {0, 0, 2, 8, 0, 1, 1, 8, 1}},
        {1, 1, 0, 0, {0, 0, 2, 16, 0, 0, 1, 8, 1}, {0, 0, 2, 8, 0, 1, 1, 8, 1}},
    };
    // Compares one temporal level with nine table entries, then with the values that are the same
    // in each profile. The order of got must match the order of the numbers in level0 and level3,
    // because a failure reports only the entry index.
    auto check = [](const ZetH264EncTLevelCfg &tl, const uint32_t *e) {
        const ZetH264EncTLyrCfg &m = tl.motion;
        const uint32_t got[9] = {tl.intraSkipMode, tl.intraCodingMode, m.meAccuracy, m.searchRangeX, m.modeSwitchA,
                                 m.modeSwitchC, m.modeSwitchD, m.hme.hmeBottomRangeX, m.me4x4};
        for (int k = 0; k < 9; ++k)
            EXPECT_EQ(got[k], e[k]) << "entry " << k;
        // Vertical ranges must equal the horizontal ones, which is why the table lists only one
        // number for each pair.
        EXPECT_EQ(m.searchRangeY, m.searchRangeX);
        EXPECT_EQ(m.hme.hmeBottomRangeY, m.hme.hmeBottomRangeX);
        EXPECT_EQ(m.meMethod, 2u);
        EXPECT_EQ(m.meEarlyExit, 0);
        EXPECT_EQ(m.nonSquareBlockMode, 0u);
        EXPECT_EQ(m.modeSwitchB, 0);
        EXPECT_EQ(m.hme.hmeSparseX, 2u);
        EXPECT_EQ(m.hme.hmeSparseY, 2u);
        EXPECT_EQ(m.hme.hmeLayers, 2u);
    };
    for (uint32_t p = 0; p < 4; ++p) {
        SCOPED_TRACE("profile " + std::to_string(p));
        const Row &row = rows[p];
        // The coding mode changes only the expected temporal layering, 1 for coding mode 2 and 4
        // for coding mode 0. The rest of the row must hold for both.
        for (uint32_t codingMode : {2u, 0u}) {
            ZetH264EncCpuProfileCfgs out;
            // Filling the output with a nonzero pattern first means that a field the function
            // forgets to write cannot pass as an expected zero.
            std::memset(&out, 0xAB, sizeof out);
            ASSERT_EQ(ZetH264EncSLyrCfgsFromCpuProfile(codingMode, p, &out), 0u);
            EXPECT_EQ(out.head, row.head);
            for (uint32_t i = 0; i < 3; ++i) {
                const ZetH264EncSLyrCfg &s = out.slyr[i];
                EXPECT_EQ(s.type, 1u);
                EXPECT_EQ(s.numQLyr, 1);
                EXPECT_EQ(s.temporalLayeringMode, codingMode == 2 ? 1u : 4u);
                EXPECT_EQ(s.transform8x8Mode, i > 0 ? 1u : 0u);
                EXPECT_EQ(s.qLyr[0].rateControl.bitrateRatio, i > 0 ? 200u : 100u);
                EXPECT_EQ(s.qLyr[1].rateControl.bitrateRatio, 100u);
                EXPECT_EQ(s.bkgPersistence, row.persistence);
                EXPECT_EQ(s.tLevel[0].deltaQp, 0u);
                check(s.tLevel[0], row.level0);
                // Level 1 shares the expectations of level 0. Level 2 has no column in the table
                // and is checked for profile 1 after the loop.
                check(s.tLevel[1], row.level0);
                check(s.tLevel[3], row.level3);
            }
        }
        Configured c;
        // Starts from values that differ from the expected ones, so the checks show that the
        // function wrote the fields. Two quality layers are set because the entropy mode of
        // qLyr[1] is checked too.
        for (ZetH264EncSLyrCfg &s : c.slyr) {
            s.numQLyr = 2;
            s.temporalLayeringMode = 2;
            s.transform8x8Mode = 3;
        }
        // The list carries no count: a null pointer ends it, so the array needs one entry more
        // than there are records.
        ZetH264EncSLyrCfg *const list[4] = {&c.slyr[0], &c.slyr[1], &c.slyr[2], nullptr};
        ASSERT_EQ(ZetH264EncoderEncSLyrCfgsGetCpuProfile(list, p), 0u);
        for (uint32_t i = 0; i < 3; ++i) {
            const ZetH264EncSLyrCfg &s = c.slyr[i];
            EXPECT_EQ(s.temporalLayeringMode, 4u);
            // Here only the last of three records gets the 8x8 transform, whereas the output
            // structure above has it on for layers 1 and 2.
            EXPECT_EQ(s.transform8x8Mode, i == 2 ? 1u : 0u);
            // Quality layer 0 of the base layer stays at entropy mode 0 in each profile. In
            // profile 2 its second quality layer and both upper layers switch to 1.
            EXPECT_EQ(s.qLyr[0].entropyCodingMode, i == 0 ? 0u : row.upper);
            EXPECT_EQ(s.qLyr[1].entropyCodingMode, i == 0 ? row.l0q1 : row.upper);
            EXPECT_EQ(s.bkgPersistence, row.persistence);
            check(s.tLevel[0], row.level0);
            check(s.tLevel[3], row.level3);
        }
    }
    // Level 2 of row 1 is quarter sample, level 3 half sample.
    ZetH264EncCpuProfileCfgs out;
    ZetH264EncSLyrCfgsFromCpuProfile(0, 1, &out);
    EXPECT_EQ(out.slyr[0].tLevel[2].motion.meAccuracy, 2u);
    EXPECT_EQ(out.slyr[0].tLevel[3].motion.meAccuracy, 1u);
}

TEST_F(H264EncOperatingMode, ProfileRefusals) {
    ZetH264EncCpuProfileCfgs out, copy;
    std::memset(&out, 0x5A, sizeof out);
    // The copy is taken after the fill, so the comparison shows that profile 4, one past the last
    // valid value, returns 1 without touching the output.
    copy = out;
    EXPECT_EQ(ZetH264EncSLyrCfgsFromCpuProfile(0, 4, &out), 1u);
    EXPECT_EQ(std::memcmp(&out, &copy, sizeof out), 0);

    Configured c, before;
    ZetH264EncSLyrCfg *const single[2] = {&c.slyr[0], nullptr};
    // The list function answers the same bad profile differently: it returns 0 and leaves the
    // record as it was. A caller cannot detect a bad profile from its result.
    EXPECT_EQ(ZetH264EncoderEncSLyrCfgsGetCpuProfile(single, 4), 0u);
    EXPECT_EQ(std::memcmp(&c.slyr[0], &before.slyr[0], sizeof c.slyr[0]), 0);
    // A single record gets transform mode 0.
    c.slyr[0].transform8x8Mode = 1;
    EXPECT_EQ(ZetH264EncoderEncSLyrCfgsGetCpuProfile(single, 2), 0u);
    EXPECT_EQ(c.slyr[0].transform8x8Mode, 0u);

    ZetLogCapture log;
    c.slyr[1].numQLyr = 3;
    ZetH264EncSLyrCfg *const two[3] = {&c.slyr[0], &c.slyr[1], nullptr};
    c.slyr[0].bkgPersistence = 7;
    // Records are handled in order and the call returns 1 at the unsupported one. This is not all
    // or nothing: the 7 planted in the first record has already become 0.
    EXPECT_EQ(ZetH264EncoderEncSLyrCfgsGetCpuProfile(two, 0), 1u);
    EXPECT_EQ(c.slyr[0].bkgPersistence, 0u); // the first record was handled
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING,
                        "sLyrCfg[1] numQLyr 3 is not supported, the encoder configuration can be invalid"),
              1u);
}

// Feeds picture times to the compute mode function and follows its counter and level. The two
// constants sit on either side of the limit: 10000000 counts as late and 9999999 as on time.
TEST_F(H264EncOperatingMode, ComputeLevelFollowsLatePictures) {
    constexpr uint64_t kLate = 10000000, kOnTime = 9999999;
    ZetLogCapture log;
    Configured c;
    c.cfg.cpuProfile = 2;
    // Late and on-time pictures alternate, starting with a late one. The counter only swings
    // between 3 and 5, so the level stays at 0.
    for (int i = 0; i < 20; ++i) {
        ZetH264EncoderSetComputeMode_(&c.cfg, &c.slyr[0], i % 2 ? kOnTime : kLate);
        EXPECT_GE(c.cfg.computeCounter, 3u);
        EXPECT_LE(c.cfg.computeCounter, 5u);
        EXPECT_EQ(c.cfg.computeLevel, 0u);
    }
    Configured late;
    late.cfg.cpuProfile = 2;
    // Each step up takes four late pictures in a row: calls 0 to 2 leave level 0, call 3 gives 1,
    // calls 4 to 6 hold it, and call 7 gives 2.
    const uint32_t levels[8] = {0, 0, 0, 1, 1, 1, 1, 2};
    for (int i = 0; i < 8; ++i) {
        ZetH264EncoderSetComputeMode_(&late.cfg, &late.slyr[0], kLate);
        EXPECT_EQ(late.cfg.computeLevel, levels[i]) << "picture " << i;
    }
    // Level 1 lasts for four pictures but is logged once, so the message belongs to the change of
    // level and not to each picture.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Encoder Compute level: 1"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Encoder Compute level: 2"), 1u);
    // Level 2: intra skip 2, 2, 2, 3; intra coding 1; no 4x4 search; bottom range 4.
    const uint32_t skip[4] = {2, 2, 2, 3};
    for (uint32_t t = 0; t < 4; ++t) {
        const ZetH264EncTLevelCfg &tl = late.slyr[0].tLevel[t];
        EXPECT_EQ(tl.intraSkipMode, skip[t]);
        EXPECT_EQ(tl.intraCodingMode, 1u);
        EXPECT_EQ(tl.motion.me4x4, 0);
        EXPECT_EQ(tl.motion.hme.hmeBottomRangeX, 4u);
        EXPECT_EQ(tl.motion.hme.hmeBottomRangeY, 4u);
    }
    EXPECT_EQ(memcmp(&late.slyr[1], &c.slyr[1], sizeof c.slyr[1]), 0); // only layer 0
    // Back down to level 0: intra skip 0, coding 0, 4x4 on, bottom range 8.
    for (int i = 0; i < 8; ++i)
        ZetH264EncoderSetComputeMode_(&late.cfg, &late.slyr[0], 0);
    // Eight on-time pictures are enough to undo the two steps that eight late ones caused, and the
    // layer settings must follow the level down.
    EXPECT_EQ(late.cfg.computeLevel, 0u);
    EXPECT_EQ(late.slyr[0].tLevel[3].intraSkipMode, 0u);
    EXPECT_EQ(late.slyr[0].tLevel[3].intraCodingMode, 0u);
    EXPECT_EQ(late.slyr[0].tLevel[3].motion.me4x4, 1);
    EXPECT_EQ(late.slyr[0].tLevel[3].motion.hme.hmeBottomRangeX, 8u);

    for (uint32_t profile : {0u, 1u}) {
        Configured kept;
        kept.cfg.cpuProfile = profile;
        const ZetH264EncSLyrCfg before = kept.slyr[0];
        for (int i = 0; i < 12; ++i)
            ZetH264EncoderSetComputeMode_(&kept.cfg, &kept.slyr[0], kLate);
        // Twelve late pictures at four per step reach level 3. With profiles 0 and 1 the level is
        // still tracked, but the layer record must stay unchanged, unlike with profile 2.
        EXPECT_EQ(kept.cfg.computeLevel, 3u);
        EXPECT_EQ(memcmp(&kept.slyr[0], &before, sizeof before), 0) << "profile " << profile;
    }
}
