// The encoder's setting records: defaults, the QP range check, the partial
// copy of the motion-search record, and the QP-to-quality mapping.
#include <gtest/gtest.h>

#include <cstring>

#include "video/ZetVideoEncoderRecords.h"

namespace {

TEST(VideoEncoderRecords, QpRecordDefaultsAndRangeCheck) {
    ZetH264EncQpCfg cfg;
    // The 0xCC fill makes a field that the constructor skips show up as garbage. Without it, the
    // fields expected to be 0 could pass by luck.
    memset(&cfg, 0xCC, sizeof cfg);
    ZetH264EncQpCfgConstructDefault(&cfg, 51);
    EXPECT_EQ(ZetH264EncQpCfgGetParam0(&cfg), 2u);
    EXPECT_EQ(ZetH264EncQpCfgGetQp(&cfg), 40u);
    EXPECT_EQ(ZetH264EncQpCfgGetMinQp(&cfg), 15u);
    EXPECT_EQ(ZetH264EncQpCfgGetMaxQp(&cfg), 37u);
    EXPECT_EQ(ZetH264EncQpCfgGetParam16(&cfg), 0);
    EXPECT_EQ(cfg.atbaEnabled, 1);
    // The failure message adds 5 to the index to give the 32-bit word's place in the record.
    // Element 4, tbaRatio4, is word 9, that is byte 36, which fits the 36 in the accessor that
    // reads it.
    const uint32_t words[] = {cfg.tbaRatio0, cfg.tbaRatio1, cfg.tbaRatio2, cfg.tbaRatio3, cfg.tbaRatio4,
                              cfg.bitrateRatio};
    const uint32_t expected[] = {60, 60, 20, 10, 60, 0};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(words[i], expected[i]) << "word " << i + 5;
    EXPECT_EQ(cfg.qpLimit, 51u);
    EXPECT_EQ(ZetH264EncQpCfgGetParam48(&cfg), 0u);
    EXPECT_EQ(ZetH264EncQpCfgGetParam36(&cfg), 60u);
    EXPECT_EQ(ZetH264EncQpCfgGetParam40(&cfg), 0u);

    // 30 and 20 are acceptable values in themselves, so finding 40, 15 and 37 still in place shows
    // that the setter checks the whole triple before it stores any part of it.
    EXPECT_EQ(ZetH264EncQpCfgSetQpRange(&cfg, 30, 20, 19), 2u); // max below min
    EXPECT_EQ(cfg.initialQp, 40u);
    EXPECT_EQ(cfg.minQp, 15u);
    EXPECT_EQ(cfg.maxQp, 37u);
    // A maximum equal to qpLimit is accepted, so the limit is inclusive; the call after these
    // checks goes one past it, to 52.
    EXPECT_EQ(ZetH264EncQpCfgSetQpRange(&cfg, 30, 20, 51), 0u);
    EXPECT_EQ(cfg.initialQp, 30u);
    EXPECT_EQ(cfg.minQp, 20u);
    EXPECT_EQ(cfg.maxQp, 51u);
    EXPECT_EQ(ZetH264EncQpCfgSetQpRange(&cfg, 30, 20, 52), 2u);
    EXPECT_EQ(ZetH264EncQpCfgSetQpRange(&cfg, 52, 20, 40), 2u);
    // Minimum and maximum are equal here, so their order is fine and the refusal comes from 52
    // being above the limit of 51.
    EXPECT_EQ(ZetH264EncQpCfgSetQpRange(&cfg, 30, 52, 52), 2u);
    // Unsigned: a "negative" QP is a huge one.
    EXPECT_EQ(ZetH264EncQpCfgSetQpRange(&cfg, 30, (uint32_t)-1, 40), 2u);
    EXPECT_EQ(cfg.maxQp, 51u);

    // Starting from a filled record, 7 and 9 serve as markers: the first default would have turned
    // them into 1 and 0, while this one writes a smaller set of fields and leaves them alone.
    ZetH264EncQpCfg second = cfg;
    second.atbaEnabled = 7;
    second.bitrateLimit = 9;
    ZetH264EncQpCfgConstructDefault2(&second, 45);
    EXPECT_EQ(second.rcMethod, 1u);
    EXPECT_EQ(second.initialQp, 25u);
    EXPECT_EQ(second.minQp, 2u);
    EXPECT_EQ(second.maxQp, 25u);
    EXPECT_EQ(second.qpLimit, 45u);
    EXPECT_EQ(second.atbaEnabled, 7); // untouched
    EXPECT_EQ(second.bitrateLimit, 9u);

    // The copy starts out uninitialised and is compared byte for byte, so it has to carry the
    // whole record, including the fields that the second default left alone.
    ZetH264EncQpCfg copy;
    ZetH264EncQpCfgCopy(&copy, &second);
    EXPECT_EQ(0, memcmp(&copy, &second, sizeof copy));
    EXPECT_EQ(ZetH264EncQpCfgSetParam0Alt(&copy, 0), 0u);
    EXPECT_EQ(ZetH264EncQpCfgGetParam0(&copy), 0u);
    EXPECT_EQ(ZetH264EncQpCfgSetParam16(&copy, 1), 0u);
    EXPECT_EQ(ZetH264EncQpCfgSetParam36(&copy, 33), 0u);
    EXPECT_EQ(ZetH264EncQpCfgSetParam40(&copy, 44), 0u);
    EXPECT_EQ(ZetH264EncQpCfgSetParam48(&copy, 55), 0u);
    EXPECT_EQ(copy.autoQpRange, 1);
    EXPECT_EQ(copy.tbaRatio4, 33u);
    EXPECT_EQ(copy.bitrateRatio, 44u);
    EXPECT_EQ(copy.bitrateLimit, 55u);
}

TEST(VideoEncoderRecords, MotionSearchRecordAssignLeavesTheEncoderFields) {
    ZetH264EncTLyrCfg source, destination;
    // Two different fills tell the steps apart: 0x5A left in the source means the default did not
    // write there, and 0xA5 left in the destination means the assignment did not.
    memset(&source, 0x5A, sizeof source);
    memset(&destination, 0xA5, sizeof destination);
    ZetH264EncTLyrCfgConstructDefault(&source);
    EXPECT_EQ(ZetH264EncTLyrCfgGetParam0(&source), 1u);
    EXPECT_EQ(ZetH264EncTLyrCfgGetParam4(&source), 2u);
    EXPECT_EQ(ZetH264EncTLyrCfgGetParam8(&source), 8u);
    EXPECT_EQ(ZetH264EncTLyrCfgGetParam12(&source), 8u);
    EXPECT_EQ(ZetH264EncTLyrCfgGetParam16(&source), 0);
    EXPECT_EQ(ZetH264EncTLyrCfgGetParam20(&source), 1u);
    EXPECT_EQ(ZetH264EncTLyrCfgGetFlag24(&source), 0);
    EXPECT_EQ(ZetH264EncTLyrCfgGetFlag25(&source), 0);
    EXPECT_EQ(ZetH264EncTLyrCfgGetFlag26(&source), 0);
    EXPECT_EQ(source.hme.hmeLayers, 0x5A5A5A5Au); // not set by the default
    EXPECT_EQ(source.modeSwitchD, 0x5A);

    ZetH264EncTLyrCfgSetParam0(&source, 2);
    ZetH264EncTLyrCfgSetParam4(&source, 1);
    ZetH264EncTLyrCfgSetParams8(&source, 16, 12);
    ZetH264EncTLyrCfgSetParam16(&source, 1);
    ZetH264EncTLyrCfgSetParam20(&source, 3);
    ZetH264EncTLyrCfgSetFlag24(&source, 1);
    ZetH264EncTLyrCfgSetFlag25(&source, 1);
    EXPECT_EQ(ZetH264EncTLyrCfgSetFlag26(&source, 1), 0u);
    ZetH264EncTLyrCfgAssign(&destination, &source);
    EXPECT_EQ(destination.meMethod, 2u);
    EXPECT_EQ(destination.meAccuracy, 1u);
    EXPECT_EQ(destination.searchRangeX, 16u);
    EXPECT_EQ(destination.searchRangeY, 12u);
    EXPECT_EQ(destination.meEarlyExit, 1);
    EXPECT_EQ(destination.nonSquareBlockMode, 3u);
    // Each of these flags was set to 1. One that was not copied would still hold 0xA5, which is
    // 165, and the sum would be 167.
    EXPECT_EQ(destination.modeSwitchA + destination.modeSwitchB + destination.modeSwitchC, 3);
    // Assignment keeps the destination's own values from here on, although the source holds
    // 0x5A5A5A5A in hmeLayers. The destination must therefore be initialised beforehand; assigning
    // into raw memory leaves these fields undefined.
    EXPECT_EQ(destination.hme.hmeSparseX, 0xA5A5A5A5u);
    EXPECT_EQ(destination.hme.hmeLayers, 0xA5A5A5A5u);
    EXPECT_EQ(destination.modeSwitchD, 0xA5);
    EXPECT_EQ(destination.me4x4, 0xA5);
    ZetH264EncTLyrCfg viaCopy = destination;
    // viaCopy already equals the source in the assigned fields, so one of them has to change first
    // or the copy would have no visible effect.
    ZetH264EncTLyrCfgSetParam0(&source, 0);
    ZetH264EncTLyrCfgCopy(&viaCopy, &source);
    EXPECT_EQ(viaCopy.meMethod, 0u);
    EXPECT_EQ(viaCopy.modeSwitchD, 0xA5);

    ZetH264EncTLyrSubCfg sub, subCopy;
    ZetH264EncTLyrSubCfgConstructDefault(&sub);
    const uint32_t values[] = {ZetH264EncTLyrSubCfgGetParam0(&sub), ZetH264EncTLyrSubCfgGetParam4(&sub),
                               ZetH264EncTLyrSubCfgGetParam8(&sub), ZetH264EncTLyrSubCfgGetParam12(&sub),
                               ZetH264EncTLyrSubCfgGetParam16(&sub)};
    const uint32_t defaults[] = {1, 1, 8, 8, 2};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(values[i], defaults[i]) << i;
    ZetH264EncTLyrSubCfgSetParam0(&sub, 2);
    ZetH264EncTLyrSubCfgSetParam4(&sub, 3);
    ZetH264EncTLyrSubCfgSetParam8(&sub, 4);
    ZetH264EncTLyrSubCfgSetParam12(&sub, 5);
    ZetH264EncTLyrSubCfgSetParam16(&sub, 6);
    // This copy takes all five fields: subCopy was uninitialised, and both the sum 2 + 3 + 4 + 5 =
    // 14 and the 6 have to come from sub.
    ZetH264EncTLyrSubCfgCopy(&subCopy, &sub);
    EXPECT_EQ(subCopy.hmeSparseX + subCopy.hmeSparseY + subCopy.hmeBottomRangeX + subCopy.hmeBottomRangeY, 14u);
    EXPECT_EQ(subCopy.hmeLayers, 6u);
}

TEST(VideoEncoderRecords, RateAndModeRecords) {
    ZetH264EncRateCfg rate, rateCopy;
    ZetH264EncRateCfgConstruct(&rate, 1, 100, 16);
    EXPECT_EQ(ZetH264EncRateCfgGetFlag(&rate), 1);
    EXPECT_EQ(ZetH264EncRateCfgGetParam0(&rate), 100u);
    EXPECT_EQ(ZetH264EncRateCfgGetParam4(&rate), 16u);
    EXPECT_EQ(ZetH264EncRateCfgSetParam0(&rate, 0), 0u);
    ZetH264EncRateCfgSetParam4(&rate, 3);
    ZetH264EncRateCfgSetFlag(&rate, 0);
    ZetH264EncRateCfgCopy(&rateCopy, &rate);
    EXPECT_EQ(rateCopy.siDeltaQp, 0u);
    EXPECT_EQ(rateCopy.siThreshold, 3u);
    EXPECT_EQ(rateCopy.siEnabled, 0);
    // The check is handed no record, so its 0 says nothing about the values set above.
    EXPECT_EQ(ZetH264EncRateCfgCheck(), 0u);

    ZetH264EncModeCfg mode, modeCopy;
    ZetH264EncModeCfgConstructDefault(&mode);
    EXPECT_EQ(ZetH264EncModeCfgGetParam0(&mode), 1u);
    EXPECT_EQ(ZetH264EncModeCfgGetParam4(&mode), 25u);
    EXPECT_EQ(ZetH264EncModeCfgGetParam8(&mode), 1);
    ZetH264EncModeCfgSetParam0(&mode, 0);
    ZetH264EncModeCfgSetParam4(&mode, 30);
    ZetH264EncModeCfgSetParam8(&mode, 0);
    ZetH264EncModeCfgAssign(&modeCopy, &mode);
    EXPECT_EQ(modeCopy.qpStep, 0u);
    EXPECT_EQ(modeCopy.minQp, 30u);
    EXPECT_EQ(modeCopy.enabled, 0);
}

TEST(VideoEncoderRecords, MbAnalysisParamsDefaults) {
    ZetVideoMbAnalysisParams p;
    // Clearing comes first because the second default leaves some fields as they were, and the
    // test reads two of them. The zeroed first byte differs from the 1 that the full default gives
    // it.
    memset(&p, 0, sizeof p);
    p.bkgDetectionLumaBlkThresh = 77;
    ZetVideoMbAnalysisParamsConstructDefault2(&p);
    EXPECT_EQ(ZetVideoMbAnalysisParamsGetEnabled(&p), 0); // the second default keeps the first byte
    EXPECT_EQ(p.bkgDetectionLumaBlkThresh, 77);            // and the last field
    ZetVideoMbAnalysisParamsConstructDefault(&p);
    EXPECT_EQ(p.enabled, 1);
    EXPECT_EQ(p.maxChangedY + p.maxChangedU + p.maxChangedV, 3);
    EXPECT_EQ(p.dcThresholdY, 256);
    EXPECT_EQ(p.dcThresholdC, 64);
    uint8_t luma = 0, chroma = 0;
    // Both outputs start at 0 and are then reused, so each call must write both. The Low pair
    // holds the larger number, 10 against 2 for High; taking the names as an order would swap
    // them.
    ZetVideoMbAnalysisParamsGetBlendThresholdsLow(&p, &luma, &chroma);
    EXPECT_EQ(luma, 10);
    EXPECT_EQ(chroma, 10);
    ZetVideoMbAnalysisParamsGetBlendThresholdsHigh(&p, &luma, &chroma);
    EXPECT_EQ(luma, 2);
    EXPECT_EQ(chroma, 2);
    EXPECT_EQ(p.maxSadY, 1024u);
    EXPECT_EQ(p.selectThreshold, 20u);
    EXPECT_EQ(p.maxActivityY, 64u);
    EXPECT_EQ(p.changeThresholdLow, 10);
    EXPECT_EQ(p.changeThresholdHigh, 2);
    // The last two bytes of the record are 128, 0.
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&p);
    // Counting from the end also pins the layout: a field or padding added at the tail would move
    // these two bytes.
    EXPECT_EQ(bytes[sizeof p - 2], 128);
    EXPECT_EQ(bytes[sizeof p - 1], 0);

    EXPECT_EQ(ZetVideoMbAnalysisParamsSetEnabled(&p, 0), 0u);
    EXPECT_EQ(ZetVideoMbAnalysisParamsSetDcThresholds(&p, 300, 70), 0u);
    EXPECT_EQ(ZetVideoMbAnalysisParamsSetBlendThresholdsLow(&p, 11, 12), 0u);
    EXPECT_EQ(ZetVideoMbAnalysisParamsSetBlendThresholdsHigh(&p, 5, 6), 0u);
    EXPECT_EQ(ZetVideoMbAnalysisParamsSetLimits(&p, 2000, 3, 4, 5), 0u);
    ZetVideoMbAnalysisParams copy, alt;
    ZetVideoMbAnalysisParamsCopy(&copy, &p);
    ZetVideoMbAnalysisParamsCopyAlt(&alt, &p);
    EXPECT_EQ(0, memcmp(&copy, &p, sizeof copy));
    EXPECT_EQ(0, memcmp(&copy, &alt, sizeof copy));
    EXPECT_EQ(copy.enabled, 0);
    EXPECT_EQ(copy.dcThresholdY, 300);
    EXPECT_EQ(copy.dcThresholdC, 70);
    EXPECT_EQ(copy.blendThresholdYLow + copy.blendThresholdCLow, 23);
    EXPECT_EQ(copy.blendThresholdYHigh + copy.blendThresholdCHigh, 11);
    EXPECT_EQ(copy.maxSadY, 2000u);
    // Giving each value its own decimal digit checks the order as well: 3, 4, 5 make 345, while
    // swapped U and V would make 354.
    EXPECT_EQ(copy.maxChangedY * 100 + copy.maxChangedU * 10 + copy.maxChangedV, 345);
}

TEST(VideoEncoderRecords, QualityFromQp) {
    // The cases sit on both sides of each step: 17 to 18, 22 to 23 and 32 to 33. Quality falls as
    // QP rises, and a value far past 51 gets 1 instead of an error. The last case needs an
    // unsigned comparison, as a signed one would see -1 and answer 4.
    const struct {
        uint32_t qp, quality;
    } cases[] = {{0, 4}, {17, 4}, {18, 3}, {22, 3}, {23, 2}, {32, 2}, {33, 1}, {51, 1}, {0xFFFFFFFFu, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(ZetVideoQualityFromQp(c.qp), c.quality) << c.qp;
}

} // namespace
