// The encoder's configuration records: defaults, setters with what they
// accept and refuse, and copies.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "h264/ZetH264EncCfg.h"
#include "h264/ZetH264EncModule.h"
#include "support/ZetLogCapture.h"

namespace {

ZetH264EncCfg DefaultCfg() {
    ZetH264EncCfg cfg;
    ZetH264EncCfgConstructDefault(&cfg);
    return cfg;
}

ZetH264EncSLyrCfg DefaultSLyr() {
    ZetH264EncSLyrCfg slyr;
    ZetH264EncSLyrCfgConstructDefault(&slyr);
    return slyr;
}

bool Same(const ZetH264EncCfg &a, const ZetH264EncCfg &b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool Same(const ZetH264EncSLyrCfg &a, const ZetH264EncSLyrCfg &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

} // namespace

TEST(H264EncCfg, DefaultsOfTheWholeConfiguration) {
    const ZetH264EncCfg c = DefaultCfg();
    EXPECT_EQ(c.maxThreads, 1u);
    EXPECT_EQ(c.width, 352u);
    EXPECT_EQ(c.height, 288u);
    EXPECT_EQ(c.windowSharing, 0);
    EXPECT_EQ(c.secondaryMode, 0u);
    EXPECT_EQ(c.markAllAsReference, 0);
    EXPECT_EQ(c.startCodes, 0);
    EXPECT_EQ(c.oneBitIdrPicId, 0);
    EXPECT_EQ(c.multipleReferenceFrames, 0);
    const ZetVideoMbAnalysisParams &p = c.preAnalysis;
    const uint32_t pre[] = {p.enabled, p.maxChangedY, p.maxChangedU, p.maxChangedV, p.dcThresholdY, p.dcThresholdC,
                            p.blendThresholdYLow, p.blendThresholdCLow, p.blendThresholdYHigh, p.blendThresholdCHigh,
                            p.maxSadY, p.selectThreshold, p.maxActivityY, p.changeThresholdLow,
                            p.changeThresholdHigh, p.bkgDetectionLumaBlkThresh};
    const uint32_t expectedPre[] = {1, 1, 1, 1, 256, 64, 10, 10, 2, 2, 1024, 20, 64, 10, 2, 128};
    for (size_t i = 0; i < std::size(pre); ++i)
        EXPECT_EQ(pre[i], expectedPre[i]) << "pre-analysis field " << i;
    EXPECT_EQ(c.bkgRefresh.qpStep, 1u);
    EXPECT_EQ(c.bkgRefresh.minQp, 25u);
    EXPECT_EQ(c.bkgRefresh.enabled, 1);
    EXPECT_EQ(c.reservedFlag, 1);
    EXPECT_EQ(c.twoStageDeblocking, 0);
    EXPECT_EQ(c.cpuProfile, 1u);
    EXPECT_EQ(c.computeModeEnabled, 0u);
    EXPECT_EQ(c.computeCounter, 4u);
    EXPECT_EQ(c.computeLevel, 0u);
    EXPECT_EQ(c.codecVersion, 2u);
    EXPECT_EQ(c.reconstructTopLayer, 0);
    EXPECT_EQ(c.temporalFilterLevel, 1u);
    EXPECT_EQ(c.sarWidth, 1);
    EXPECT_EQ(c.sarHeight, 1);
    EXPECT_EQ(c.gdTopLayerLevel, 0u);
    for (uint8_t limit : c.preAnalysisLimits)
        EXPECT_EQ(limit, 0);
    EXPECT_EQ(c.gd.gdEnabled, 1);
    EXPECT_EQ(c.gd.bitrateLimitEnabled, 0);
    EXPECT_EQ(c.gd.gdFrameRatePreference, 0u);
    EXPECT_EQ(c.gd.gdLowestTemporalLevel, 3u);
    const uint32_t qp[4] = {37, 37, 39, 40}, ceiling[4] = {44, 44, 46, 48}, floor[4] = {30, 30, 30, 30};
    EXPECT_EQ(std::memcmp(c.gd.temporalLevelQp, qp, sizeof qp), 0);
    EXPECT_EQ(std::memcmp(c.gd.temporalLevelQpCeiling, ceiling, sizeof ceiling), 0);
    EXPECT_EQ(std::memcmp(c.gd.temporalLevelQpFloor, floor, sizeof floor), 0);
    EXPECT_EQ(c.operatingMode.complexity, 1u);
    EXPECT_EQ(c.operatingMode.rate, 1u);
    EXPECT_EQ(c.operatingMode.scalability, 1u);
}

TEST(H264EncCfg, DefaultsOfASpatialLayer) {
    const ZetH264EncSLyrCfg s = DefaultSLyr();
    EXPECT_EQ(s.type, 1u);
    EXPECT_EQ(s.numQLyr, 1);
    EXPECT_EQ(s.temporalLayeringMode, 4u);
    EXPECT_EQ(s.transform8x8Mode, 0u);
    EXPECT_EQ(s.bkgPersistence, 1u);
    for (const ZetH264EncQLyrCfg &q : s.qLyr) {
        EXPECT_EQ(q.entropyCodingMode, 0u);
        const ZetH264EncQpCfg &r = q.rateControl;
        const uint32_t got[] = {r.rcMethod, r.initialQp, r.minQp, r.maxQp, r.autoQpRange, r.atbaEnabled,
                                r.tbaRatio0, r.tbaRatio1, r.tbaRatio2, r.tbaRatio3, r.tbaRatio4, r.bitrateRatio,
                                r.qpLimit, r.bitrateLimit};
        const uint32_t expected[] = {2, 40, 15, 37, 0, 1, 60, 60, 20, 10, 60, 0, 51, 0};
        for (size_t i = 0; i < std::size(got); ++i)
            EXPECT_EQ(got[i], expected[i]) << "rate-control field " << i;
        EXPECT_EQ(q.subjectiveImprovement.siDeltaQp, 100u);
        EXPECT_EQ(q.subjectiveImprovement.siThreshold, 16u);
        EXPECT_EQ(q.subjectiveImprovement.siEnabled, 1);
        EXPECT_EQ(q.deblockOffsetByQp, 1);
    }
    // level: intraSkipMode, meAccuracy, search range
    const uint32_t levels[4][3] = {{1, 2, 16}, {1, 2, 16}, {2, 2, 8}, {2, 1, 8}};
    for (uint32_t t = 0; t < 4; ++t) {
        const ZetH264EncTLevelCfg &tl = s.tLevel[t];
        const ZetH264EncTLyrCfg &m = tl.motion;
        EXPECT_EQ(tl.deltaQp, 0u);
        EXPECT_EQ(tl.intraSkipMode, levels[t][0]) << t;
        EXPECT_EQ(tl.intraCodingMode, 1u);
        EXPECT_EQ(m.meMethod, 2u);
        EXPECT_EQ(m.meAccuracy, levels[t][1]) << t;
        EXPECT_EQ(m.searchRangeX, levels[t][2]) << t;
        EXPECT_EQ(m.searchRangeY, levels[t][2]) << t;
        EXPECT_EQ(m.meEarlyExit, 0);
        EXPECT_EQ(m.nonSquareBlockMode, 1u);
        EXPECT_EQ(m.modeSwitchA, 1);
        EXPECT_EQ(m.modeSwitchB, 0);
        EXPECT_EQ(m.modeSwitchC, 0);
        EXPECT_EQ(m.modeSwitchD, 1);
        EXPECT_EQ(m.me4x4, 0);
        EXPECT_EQ(m.hme.hmeSparseX, 2u);
        EXPECT_EQ(m.hme.hmeSparseY, 2u);
        EXPECT_EQ(m.hme.hmeBottomRangeX, 4u);
        EXPECT_EQ(m.hme.hmeBottomRangeY, 4u);
        EXPECT_EQ(m.hme.hmeLayers, 2u);
    }
    // A lone temporal level: intra skip mode 2 and the record defaults (range 8, bottom range 8).
    ZetH264EncTLevelCfg tl;
    ZetH264EncTLevelCfgConstructDefault(&tl);
    EXPECT_EQ(tl.intraSkipMode, 2u);
    EXPECT_EQ(tl.intraCodingMode, 1u);
    EXPECT_EQ(tl.motion.searchRangeX, 8u);
    EXPECT_EQ(tl.motion.hme.hmeBottomRangeX, 8u);
    EXPECT_EQ(ZetH264EncDefaultBitrateRatio(0, 0), 100u);
    EXPECT_EQ(ZetH264EncDefaultBitrateRatio(0, 1), 200u);
    EXPECT_EQ(ZetH264EncDefaultBitrateRatio(2, 0), 200u);
}

TEST(H264EncCfg, ConstructorsRefuseThreadsAndSizes) {
    ZetH264EncCfg c;
    EXPECT_EQ(ZetH264EncCfgConstruct(&c, 4, 640, 480), &c);
    EXPECT_EQ(c.maxThreads, 4u);
    EXPECT_EQ(c.width, 640u);
    EXPECT_EQ(ZetH264EncCfgConstruct(&c, 0, 640, 480), nullptr);
    EXPECT_EQ(ZetH264EncCfgConstruct(&c, 33, 640, 480), nullptr);
    EXPECT_EQ(ZetH264EncCfgConstruct(&c, 32, 0, 480), nullptr);
    EXPECT_EQ(c.width, 16u);
    EXPECT_EQ(c.height, 480u);
    ZetH264EncSLyrCfg s;
    EXPECT_EQ(ZetH264EncSLyrCfgConstruct(&s, 2), &s);
    EXPECT_EQ(s.type, 1u);
    EXPECT_EQ(ZetH264EncSLyrCfgConstructDefault(nullptr), nullptr);
    EXPECT_EQ(ZetH264EncQLyrCfgConstructDefault(nullptr), nullptr);
    ZetH264EncQLyrCfg q;
    EXPECT_EQ(ZetH264EncQLyrCfgAssign(&q, nullptr), nullptr);
    EXPECT_EQ(ZetH264EncQLyrCfgConstructCopy(nullptr, &q), nullptr);
}

TEST(H264EncCfg, SettersAcceptAndRefuse) {
    struct Case {
        const char *name;
        std::function<uint32_t(ZetH264EncCfg *)> call;
        uint32_t result;
        std::function<bool(const ZetH264EncCfg &)> changed; // null: the record stays unchanged
    };
    const Case cases[] = {
        {"threads 32", [](auto *c) { return ZetH264EncCfgSetMaxThreads(c, 32); }, 0,
         [](auto &c) { return c.maxThreads == 32; }},
        {"threads 0", [](auto *c) { return ZetH264EncCfgSetMaxThreads(c, 0); }, 1, nullptr},
        {"threads 33", [](auto *c) { return ZetH264EncCfgSetMaxThreads(c, 33); }, 1, nullptr},
        {"size 0 x 480", [](auto *c) { return ZetH264EncCfgSetInputSize(c, 0, 480); }, 1,
         [](auto &c) { return c.width == 16 && c.height == 480; }},
        {"size 640 x 0", [](auto *c) { return ZetH264EncCfgSetInputSize(c, 640, 0); }, 1,
         [](auto &c) { return c.width == 640 && c.height == 16; }},
        {"size 640 x 480", [](auto *c) { return ZetH264EncCfgSetInputSize(c, 640, 480); }, 0,
         [](auto &c) { return c.width == 640 && c.height == 480; }},
        {"window sharing", [](auto *c) { return ZetH264EncCfgSetWindowSharing(c, 1); }, 0,
         [](auto &c) { return c.windowSharing == 1; }},
        {"secondary mode", [](auto *c) { return ZetH264EncCfgSetSecondaryMode(c, 2); }, 0,
         [](auto &c) { return c.secondaryMode == 2; }},
        {"mark all", [](auto *c) { return ZetH264EncCfgSetMarkAllAsReference(c, 1); }, 0,
         [](auto &c) { return c.markAllAsReference == 1; }},
        {"start codes", [](auto *c) { return ZetH264EncCfgSetStartCodes(c, 1); }, 0,
         [](auto &c) { return c.startCodes == 1; }},
        {"one-bit idr", [](auto *c) { return ZetH264EncCfgSetOneBitIdrPicId(c, 1); }, 0,
         [](auto &c) { return c.oneBitIdrPicId == 1; }},
        {"multiple references", [](auto *c) { return ZetH264EncCfgSetMultipleReferenceFrames(c, 1); }, 0,
         [](auto &c) { return c.multipleReferenceFrames == 1; }},
        {"pre-analysis off", [](auto *c) { return ZetH264EncCfgSetPreAnalysis(c, 0); }, 0,
         [](auto &c) { return c.preAnalysis.enabled == 0; }},
        {"thresholds", [](auto *c) { return ZetH264EncCfgSetPreAnalysisThresholds(c, 300, 70, 11, 12, 13, 14); }, 0,
         [](auto &c) {
             const auto &p = c.preAnalysis;
             return p.dcThresholdY == 300 && p.dcThresholdC == 70 && p.blendThresholdYLow == 11 &&
                    p.blendThresholdCLow == 12 && p.blendThresholdYHigh == 13 && p.blendThresholdCHigh == 14;
         }},
        {"counts", [](auto *c) { return ZetH264EncCfgSetPreAnalysisCounts(c, 2000, 3, 4, 5); }, 0,
         [](auto &c) {
             const auto &p = c.preAnalysis;
             return p.maxSadY == 2000 && p.maxChangedY == 3 && p.maxChangedU == 4 && p.maxChangedV == 5;
         }},
        {"refresh step 20", [](auto *c) { return ZetH264EncCfgSetBkgRefreshQpStep(c, 20); }, 0,
         [](auto &c) { return c.bkgRefresh.qpStep == 20; }},
        {"refresh step 21", [](auto *c) { return ZetH264EncCfgSetBkgRefreshQpStep(c, 21); }, 1, nullptr},
        {"refresh min qp 50", [](auto *c) { return ZetH264EncCfgSetBkgRefreshMinQp(c, 50); }, 0,
         [](auto &c) { return c.bkgRefresh.minQp == 50; }},
        {"refresh min qp 51", [](auto *c) { return ZetH264EncCfgSetBkgRefreshMinQp(c, 51); }, 1, nullptr},
        {"refresh off", [](auto *c) { return ZetH264EncCfgSetBkgRefresh(c, 0); }, 0,
         [](auto &c) { return c.bkgRefresh.enabled == 0; }},
        {"gd off", [](auto *c) { return ZetH264EncCfgSetGdEnabled(c, 0); }, 0,
         [](auto &c) { return c.gd.gdEnabled == 0; }},
        {"bitrate limit", [](auto *c) { return ZetH264EncCfgSetBitrateLimitEnabled(c, 1); }, 0,
         [](auto &c) { return c.gd.bitrateLimitEnabled == 1; }},
        {"frame-rate preference", [](auto *c) { return ZetH264EncCfgSetGdFrameRatePreference(c, 1); }, 0,
         [](auto &c) { return c.gd.gdFrameRatePreference == 1; }},
        {"lowest level 0", [](auto *c) { return ZetH264EncCfgSetGdLowestTemporalLevel(c, 0); }, 0,
         [](auto &c) { return c.gd.gdLowestTemporalLevel == 0; }},
        {"lowest level 4", [](auto *c) { return ZetH264EncCfgSetGdLowestTemporalLevel(c, 4); }, 1, nullptr},
        {"encoder lowest level 2", [](auto *c) { return ZetH264EncoderSetGdLowestTemporalLevel(c, 2); }, 0,
         [](auto &c) { return c.gd.gdLowestTemporalLevel == 2; }},
        {"gd qp level 3", [](auto *c) { return ZetH264EncCfgSetGdQp(c, 3, 45); }, 0,
         [](auto &c) { return c.gd.temporalLevelQp[3] == 45; }},
        {"gd qp level 4", [](auto *c) { return ZetH264EncCfgSetGdQp(c, 4, 45); }, 1, nullptr},
        {"gd ceiling level 4", [](auto *c) { return ZetH264EncCfgSetGdQpCeiling(c, 4, 45); }, 1, nullptr},
        {"gd floor level 0", [](auto *c) { return ZetH264EncCfgSetGdQpFloor(c, 0, 20); }, 0,
         [](auto &c) { return c.gd.temporalLevelQpFloor[0] == 20; }},
        {"gd floor level 4", [](auto *c) { return ZetH264EncCfgSetGdQpFloor(c, 4, 20); }, 1, nullptr},
        {"level qp 1", [](auto *c) { return ZetH264EncCfgSetTemporalLevelQp(c, 1, 41); }, 0,
         [](auto &c) { return c.gd.temporalLevelQp[1] == 41; }},
        {"level qp 4", [](auto *c) { return ZetH264EncCfgSetTemporalLevelQp(c, 4, 41); }, 1, nullptr},
        {"level ceiling 2", [](auto *c) { return ZetH264EncCfgSetTemporalLevelQpCeiling(c, 2, 50); }, 0,
         [](auto &c) { return c.gd.temporalLevelQpCeiling[2] == 50; }},
        {"level ceiling 4", [](auto *c) { return ZetH264EncCfgSetTemporalLevelQpCeiling(c, 4, 50); }, 1, nullptr},
        {"level floor 4", [](auto *c) { return ZetH264EncCfgSetTemporalLevelQpFloor(c, 4, 10); }, 1, nullptr},
        {"cpu profile", [](auto *c) { return ZetH264EncCfgSetCpuProfile(c, 3); }, 0,
         [](auto &c) { return c.cpuProfile == 3; }},
        {"compute mode", [](auto *c) { return ZetH264EncCfgSetComputeModeEnabled(c, 1); }, 0,
         [](auto &c) { return c.computeModeEnabled == 1; }},
        {"codec version 7", [](auto *c) { return ZetH264EncCfgSetCodecVersion(c, 7); }, 0,
         [](auto &c) { return c.codecVersion == 7; }},
        {"aspect 16:11", [](auto *c) { return ZetH264EncCfgSetPixelAspectRatio(c, 16, 11); }, 0,
         [](auto &c) { return c.sarWidth == 16 && c.sarHeight == 11; }},
        {"aspect 0:11", [](auto *c) { return ZetH264EncCfgSetPixelAspectRatio(c, 0, 11); }, 2, nullptr},
        {"aspect 16:0", [](auto *c) { return ZetH264EncCfgSetPixelAspectRatio(c, 16, 0); }, 2, nullptr},
        {"filter level", [](auto *c) { return ZetH264EncCfgSetTemporalFilterLevel(c, 3); }, 0,
         [](auto &c) { return c.temporalFilterLevel == 3; }},
        {"top layer level", [](auto *c) { return ZetH264EncCfgSetGdTopLayerLevel(c, 1); }, 0,
         [](auto &c) { return c.gdTopLayerLevel == 1; }},
        {"limits", [](auto *c) { return ZetH264EncCfgSetPreAnalysisLimits(c, 3, 4, 1, 2); }, 0,
         [](auto &c) {
             return ZetH264EncCfgGetPreAnalysisLimit0(&c) == 1 && ZetH264EncCfgGetPreAnalysisLimit1(&c) == 2 &&
                    ZetH264EncCfgGetPreAnalysisLimit2(&c) == 3 && ZetH264EncCfgGetPreAnalysisLimit3(&c) == 4;
         }},
        {"two-stage", [](auto *c) { return ZetH264EncCfgSetTwoStageDeblocking(c, 1); }, 0,
         [](auto &c) { return ZetH264EncCfgGetTwoStageDeblocking(&c) == 1; }},
        {"reserved flag", [](auto *c) { return ZetH264EncCfgSetReservedFlag(c, 0); }, 0,
         [](auto &c) { return c.reservedFlag == 0; }},
    };
    for (const Case &k : cases) {
        ZetH264EncCfg c = DefaultCfg();
        EXPECT_EQ(k.call(&c), k.result) << k.name;
        if (k.changed)
            EXPECT_TRUE(k.changed(c)) << k.name;
        else
            EXPECT_TRUE(Same(c, DefaultCfg())) << k.name;
    }
}

TEST(H264EncCfg, NullRecordsAndResets) {
    EXPECT_EQ(ZetH264EncCfgSetGdEnabled(nullptr, 1), 2u);
    EXPECT_EQ(ZetH264EncCfgSetBitrateLimitEnabled(nullptr, 1), 2u);
    EXPECT_EQ(ZetH264EncCfgSetGdFrameRatePreference(nullptr, 1), 2u);
    EXPECT_EQ(ZetH264EncCfgSetGdLowestTemporalLevel(nullptr, 1), 2u);
    EXPECT_EQ(ZetH264EncoderSetGdLowestTemporalLevel(nullptr, 1), 1u);
    EXPECT_EQ(ZetH264EncCfgSetGdQp(nullptr, 4, 1), 2u);
    EXPECT_EQ(ZetH264EncCfgSetGdQpCeiling(nullptr, 0, 1), 2u);
    EXPECT_EQ(ZetH264EncCfgSetGdQpFloor(nullptr, 0, 1), 2u);
    EXPECT_EQ(ZetH264EncCfgSetTemporalLevelQp(nullptr, 0, 1), 2u);
    EXPECT_EQ(ZetH264EncCfgSetTemporalLevelQpCeiling(nullptr, 0, 1), 2u);
    EXPECT_EQ(ZetH264EncCfgSetTemporalLevelQpFloor(nullptr, 0, 1), 2u);
    EXPECT_EQ(ZetH264EncCfgSetComputeModeEnabled(nullptr, 1), 2u);
    EXPECT_EQ(ZetH264EncCfgSetCodecVersion(nullptr, 1), 2u);
    EXPECT_EQ(ZetH264EncCfgSetPixelAspectRatio(nullptr, 1, 1), 2u);
    EXPECT_EQ(ZetH264EncCfgSetGdTopLayerLevel(nullptr, 1), 2u);
    EXPECT_EQ(ZetH264EncCfgSetPreAnalysisLimits(nullptr, 1, 1, 1, 1), 2u);
    EXPECT_EQ(ZetH264EncCfgClearPreAnalysisLimits(nullptr), 2u);
    EXPECT_EQ(ZetH264EncCfgSetTwoStageDeblocking(nullptr, 1), 2u);
    EXPECT_EQ(ZetH264EncCfgClearTwoStageDeblocking(nullptr), 2u);
    EXPECT_EQ(ZetH264EncCfgSetReservedFlag(nullptr, 1), 2u);
    uint16_t w = 0, h = 0;
    ZetH264EncCfgGetPixelAspectRatio(nullptr, &w, &h);
    EXPECT_EQ(w, 1);
    EXPECT_EQ(h, 1);

    ZetH264EncCfg c = DefaultCfg();
    ZetH264EncCfgSetSecondaryMode(&c, 1);
    ZetH264EncCfgSetTemporalFilterLevel(&c, 3);
    ZetH264EncCfgSetPreAnalysisLimits(&c, 1, 2, 3, 4);
    ZetH264EncCfgSetTwoStageDeblocking(&c, 1);
    ZetH264EncCfgSetBkgRefreshQpStep(&c, 7);
    ZetH264EncCfgSetBkgRefresh(&c, 0);
    ZetH264EncCfgSetPreAnalysisThresholds(&c, 1, 2, 3, 4, 5, 6);
    ZetH264EncCfgSetPreAnalysisCounts(&c, 7, 8, 9, 10);
    c.preAnalysis.changeThresholdLow = 99;
    c.preAnalysis.enabled = 0;
    c.preAnalysis.bkgDetectionLumaBlkThresh = 300;
    EXPECT_EQ(ZetH264EncCfgResetSecondaryMode(&c), 0u);
    EXPECT_EQ(ZetH264EncCfgResetTemporalFilterLevel(&c), 0u);
    EXPECT_EQ(ZetH264EncCfgClearPreAnalysisLimits(&c), 0u);
    EXPECT_EQ(ZetH264EncCfgClearTwoStageDeblocking(&c), 0u);
    EXPECT_EQ(ZetH264EncCfgResetBkgRefreshCfg(&c), 0u);
    EXPECT_EQ(ZetH264EncCfgResetToolCfg(&c), 0u);
    // The reset keeps the enable byte and the adapted background threshold.
    EXPECT_EQ(c.preAnalysis.enabled, 0);
    EXPECT_EQ(c.preAnalysis.bkgDetectionLumaBlkThresh, 300);
    c.preAnalysis.enabled = 1;
    c.preAnalysis.bkgDetectionLumaBlkThresh = 128;
    EXPECT_TRUE(Same(c, DefaultCfg()));
}

TEST(H264EncCfg, EncoderLowestLevelWarns) {
    ASSERT_TRUE(ZetH264EncoderInitialize());
    {
        ZetLogCapture log;
        ZetH264EncCfg c = DefaultCfg();
        EXPECT_EQ(ZetH264EncoderSetGdLowestTemporalLevel(&c, 4), 1u);
        EXPECT_EQ(c.gd.gdLowestTemporalLevel, 3u);
        EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING,
                            "ZetH264EncoderSetGdLowestTemporalLevel : temporal level not valid l = 4"),
                  1u);
    }
    ZetH264EncoderUninitialize();
}

TEST(H264EncCfg, AssignmentCopiesEverythingButTheLayerSize) {
    ZetH264EncCfg a = DefaultCfg(), b = DefaultCfg();
    a.operatingMode = ZetH264OperatingMode{2, 0, 2};
    a.gd.temporalLevelQp[2] = 17;
    a.codecVersion = 3;
    EXPECT_EQ(ZetH264EncCfgAssign(&b, &a), &b);
    EXPECT_TRUE(Same(a, b));
    EXPECT_EQ(ZetH264EncCfgAssign(&a, &a), &a);
    EXPECT_EQ(a.operatingMode.complexity, 2u);
    EXPECT_EQ(a.operatingMode.rate, 0u);
    EXPECT_EQ(a.operatingMode.scalability, 2u);
    EXPECT_EQ(ZetH264EncCfgGetOperatingMode(&a), &a.operatingMode);

    ZetH264EncSLyrCfg src = DefaultSLyr(), dst = DefaultSLyr();
    src.layerWidth = 320;
    src.layerHeight = 240;
    src.tLevel[1].motion.hme.hmeLayers = 5;
    src.tLevel[1].motion.me4x4 = 1;
    src.tLevel[1].motion.modeSwitchD = 0;
    dst.layerWidth = 16;
    EXPECT_EQ(ZetH264EncSLyrCfgAssign(&dst, &src), &dst);
    EXPECT_EQ(dst.layerWidth, 16u);
    EXPECT_EQ(dst.layerHeight, 0u);
    dst.layerWidth = 320;
    dst.layerHeight = 240;
    EXPECT_TRUE(Same(src, dst)); // the motion record's tail is copied too
    EXPECT_EQ(ZetH264EncSLyrCfgAssign(nullptr, &src), nullptr);

    ZetH264EncTLevelCfg tl;
    EXPECT_EQ(ZetH264EncTLevelCfgAssign(&tl, &src.tLevel[1]), &tl);
    EXPECT_EQ(std::memcmp(&tl, &src.tLevel[1], sizeof tl), 0);
}

TEST(H264EncCfg, SpatialQualityAndTemporalSetters) {
    ZetH264EncSLyrCfg s = DefaultSLyr();
    struct Case {
        const char *name;
        std::function<uint32_t(ZetH264EncSLyrCfg *)> call;
        uint32_t result;
        std::function<bool(const ZetH264EncSLyrCfg &)> changed;
    };
    ZetH264EncQLyrCfg cabac;
    ZetH264EncQLyrCfgConstructDefault(&cabac);
    cabac.entropyCodingMode = 1;
    ZetH264EncTLevelCfg level;
    ZetH264EncTLevelCfgConstructDefault(&level);
    level.deltaQp = 3;
    const Case cases[] = {
        {"type 1", [](auto *x) { return ZetH264EncSLyrCfgSetType(x, 1); }, 0, nullptr},
        {"type 2", [](auto *x) { return ZetH264EncSLyrCfgSetType(x, 2); }, 1, nullptr},
        {"quality layers 0", [](auto *x) { return ZetH264EncSLyrCfgSetNumQLyr(x, 0); }, 0,
         [](auto &x) { return x.numQLyr == 0; }},
        {"quality layers 2", [](auto *x) { return ZetH264EncSLyrCfgSetNumQLyr(x, 2); }, 0,
         [](auto &x) { return x.numQLyr == 2; }},
        {"quality layers 3", [](auto *x) { return ZetH264EncSLyrCfgSetNumQLyr(x, 3); }, 1, nullptr},
        {"layering 0", [](auto *x) { return ZetH264EncSLyrCfgSetTemporalLayeringMode(x, 0); }, 0,
         [](auto &x) { return x.temporalLayeringMode == 0; }},
        {"layering 5", [](auto *x) { return ZetH264EncSLyrCfgSetTemporalLayeringMode(x, 5); }, 1, nullptr},
        {"transform 3", [](auto *x) { return ZetH264EncSLyrCfgSetTransform8x8Mode(x, 3); }, 0,
         [](auto &x) { return x.transform8x8Mode == 3; }},
        {"quality layer 1", [&](auto *x) { return ZetH264EncSLyrCfgSetQLyrRateControl(x, 1, &cabac); }, 0,
         [](auto &x) { return x.qLyr[1].entropyCodingMode == 1 && x.qLyr[0].entropyCodingMode == 0; }},
        {"quality layer 2", [&](auto *x) { return ZetH264EncSLyrCfgSetQLyrRateControl(x, 2, &cabac); }, 7, nullptr},
        {"quality layer null", [](auto *x) { return ZetH264EncSLyrCfgSetQLyrRateControl(x, 0, nullptr); }, 1,
         nullptr},
        {"bitrate limit", [](auto *x) { return ZetH264EncSLyrCfgSetBitrateLimit(x, 500); }, 0,
         [](auto &x) { return ZetH264EncSLyrCfgGetBitrateLimit(&x) == 500 && x.qLyr[1].rateControl.bitrateLimit == 0; }},
        {"persistence", [](auto *x) { return ZetH264EncSLyrCfgSetBkgPersistence(x, 0); }, 0,
         [](auto &x) { return x.bkgPersistence == 0; }},
        {"level 3", [&](auto *x) { return ZetH264EncSLyrCfgSetTLevelCfg(x, 3, &level); }, 0,
         [](auto &x) { return x.tLevel[3].deltaQp == 3 && x.tLevel[3].motion.hme.hmeBottomRangeX == 8; }},
        {"level 4", [&](auto *x) { return ZetH264EncSLyrCfgSetTLevelCfg(x, 4, &level); }, 8, nullptr},
    };
    for (const Case &k : cases) {
        ZetH264EncSLyrCfg x = DefaultSLyr();
        EXPECT_EQ(k.call(&x), k.result) << k.name;
        if (k.changed)
            EXPECT_TRUE(k.changed(x)) << k.name;
        else
            EXPECT_TRUE(Same(x, DefaultSLyr())) << k.name;
    }
    ZetH264EncSLyrCfgSetTemporalLayeringMode(&s, 1);
    EXPECT_EQ(ZetH264EncSLyrCfgResetTemporalLayeringMode(&s), 0u);
    EXPECT_EQ(s.temporalLayeringMode, 4u);

    ZetH264EncQLyrCfg q;
    ZetH264EncQLyrCfgConstructDefault(&q);
    EXPECT_EQ(ZetH264EncQLyrCfgSetEntropyCodingMode(&q, 2), 1u);
    EXPECT_EQ(q.entropyCodingMode, 0u);
    EXPECT_EQ(ZetH264EncQLyrCfgSetEntropyCodingMode(&q, 1), 0u);
    EXPECT_EQ(q.entropyCodingMode, 1u);
    const ZetH264EncRateCfg off{0, 0, 0};
    EXPECT_EQ(ZetH264EncQLyrCfgSetSubjectiveImprovement(&q, &off), 0u);
    EXPECT_EQ(q.subjectiveImprovement.siEnabled, 0);
    EXPECT_EQ(ZetH264EncQLyrCfgResetSubjectiveImprovement(&q), 0u);
    EXPECT_EQ(q.subjectiveImprovement.siDeltaQp, 100u);
    EXPECT_EQ(q.subjectiveImprovement.siThreshold, 16u);
    EXPECT_EQ(q.subjectiveImprovement.siEnabled, 1);
    EXPECT_EQ(ZetH264EncQLyrCfgSetDeblockOffsetByQp(&q, 0), 0u);
    EXPECT_EQ(q.deblockOffsetByQp, 0);
    // The default quality layer starts above its own range; SetQpRange keeps it so.
    EXPECT_EQ(ZetH264EncQpCfgSetQpRange(&q.rateControl, 30, 20, 19), 2u);
    EXPECT_EQ(q.rateControl.minQp, 15u);
    EXPECT_EQ(ZetH264EncQpCfgSetQpRange(&q.rateControl, 30, 20, 52), 2u);
    EXPECT_EQ(ZetH264EncQpCfgSetQpRange(&q.rateControl, 30, 20, 51), 0u);
    EXPECT_EQ(q.rateControl.maxQp, 51u);

    ZetH264EncTLevelCfg tl;
    ZetH264EncTLevelCfgConstructDefault(&tl);
    EXPECT_EQ(ZetH264EncTLevelCfgSetDeltaQp(&tl, 2), 0u);
    EXPECT_EQ(ZetH264EncTLevelCfgSetIntraSkipMode(&tl, 4), 0u);
    EXPECT_EQ(ZetH264EncTLevelCfgSetIntraCodingMode(&tl, 2), 0u);
    EXPECT_EQ(ZetH264EncTLevelCfgSetMeAccuracy(&tl, 0), 0u);
    EXPECT_EQ(ZetH264EncTLevelCfgSetSearchRange(&tl, 32, 24), 0u);
    EXPECT_EQ(ZetH264EncTLevelCfgSetMeEarlyExit(&tl, 1), 0u);
    EXPECT_EQ(ZetH264EncTLevelCfgSetModeSwitchA(&tl, 0), 0u);
    EXPECT_EQ(ZetH264EncTLevelCfgSetModeSwitchB(&tl, 1), 0u);
    EXPECT_EQ(ZetH264EncTLevelCfgSetModeSwitchC(&tl, 1), 0u);
    EXPECT_EQ(ZetH264EncTLevelCfgSetNonSquareBlockMode(&tl, 2), 0u);
    EXPECT_EQ(ZetH264EncTLevelCfgSetMe4x4(&tl, 1), 0u);
    EXPECT_EQ(ZetH264EncTLevelCfgSetModeSwitchD(&tl, 0), 0u);
    EXPECT_EQ(ZetH264EncTLevelCfgSetHme(&tl, 3, 4, 5, 6, 7), 0u);
    const ZetH264EncTLyrCfg &m = tl.motion;
    const uint32_t got[] = {tl.deltaQp, tl.intraSkipMode, tl.intraCodingMode, m.meMethod, m.meAccuracy,
                            m.searchRangeX, m.searchRangeY, m.meEarlyExit, m.modeSwitchA, m.modeSwitchB,
                            m.modeSwitchC, m.nonSquareBlockMode, m.me4x4, m.modeSwitchD, m.hme.hmeSparseX,
                            m.hme.hmeSparseY, m.hme.hmeBottomRangeX, m.hme.hmeBottomRangeY, m.hme.hmeLayers};
    const uint32_t expected[] = {2, 4, 2, 2, 0, 32, 24, 1, 0, 1, 1, 2, 1, 0, 3, 4, 5, 6, 7};
    for (size_t i = 0; i < std::size(got); ++i)
        EXPECT_EQ(got[i], expected[i]) << "field " << i;
    ZetH264EncTLyrCfg full{0, 1, 2, 3, 1, 2, 0, 1, 1, {9, 9, 9, 9, 9}, 0, 1};
    EXPECT_EQ(ZetH264EncTLevelCfgSetMotion(&tl, &full), 0u);
    EXPECT_EQ(tl.motion.meMethod, 0u);
    EXPECT_EQ(tl.motion.searchRangeY, 3u);
    EXPECT_EQ(tl.motion.hme.hmeLayers, 9u);
    EXPECT_EQ(tl.motion.modeSwitchD, 0);
    EXPECT_EQ(tl.motion.me4x4, 1);
}
