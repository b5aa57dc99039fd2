// The Audio module's counted set-up: categories registered once, the Os layer
// held until the last uninitialise.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Os/ZetLog.h"
#include "Os/ZetOs.h"
#include "audio/ZetAudio.h"
#include "audio/ZetAudioLimiter.h"
#include "audio/ZetAudioSupport.h"

namespace {

// Checks that the audio set-up is counted and that each set-up chooses its volume routine anew. A
// row hook collects in this vector the Os rows being uninitialised, so the first test can see that
// they go down with the last user and not before.
std::vector<uint32_t> gOsUninitialisedRows;

ZetBool RecordRow(uint32_t row, ZetBool initialising) {
    // Only the way down is recorded; set-up calls pass through with success.
    if (!initialising)
        gOsUninitialisedRows.push_back(row);
    return ZET_TRUE;
}

} // namespace

TEST(AudioModule, InitialiseTwiceRegistersEachCategoryOnceAndHoldsTheOsLayer) {
    const struct {
        const char *name, *description;
        // A pointer, because the ids are assigned by the initialise call and read after it.
        ZetLogCategory *id;
    } categories[] = {
        {"ZetAudio", "Common Audio logging", &gZetAudioLogCategory},
        {"ZetAudioBuffer", "Audio Buffer logging", &gZetAudioBufferLogCategory},
        {"ZetAudioAec", "Acoustic Echo Cancellation Audio logging", &gZetAudioAecLogCategory},
        {"ZetAudioOldAgc", "Audio auto gain control logging", &gZetAudioOldAgcLogCategory},
        {"ZetAudioAutoGain", "System audio auto gain control logging", &gZetAudioAutoGainLogCategory},
    };
    ZetOsSetRowHook(RecordRow);
    ASSERT_TRUE(ZetAudioInitialize());
    // Taken after the first set-up; the second must leave it unchanged.
    const ZetSizeT count = ZetLogGetCategoryCount();
    for (const auto &c : categories) {
        ASSERT_NE(*c.id, ZET_LOG_CATEGORY_INVALID) << c.name;
        EXPECT_EQ(ZetLogGetCategoryId(c.name), *c.id);
        EXPECT_STREQ(ZetLogGetCategoryName(*c.id), c.name);
        EXPECT_STREQ(ZetLogGetCategoryDescription(*c.id), c.description);
    }
    ASSERT_TRUE(ZetAudioInitialize());
    EXPECT_EQ(ZetLogGetCategoryCount(), count);

    ZetAudioUninitialize();
    EXPECT_TRUE(gOsUninitialisedRows.empty()) << "the Os layer went down with one user left";
    ZetAudioUninitialize();
    // As many entries as there are rows, now that the second of two users has left.
    EXPECT_EQ(gOsUninitialisedRows.size(), (size_t)ZET_OS_ROW_COUNT);

    // The base layer rebuilt its table: a new cycle's ids name the audio categories again.
    ASSERT_TRUE(ZetAudioInitialize());
    for (const auto &c : categories)
        EXPECT_STREQ(ZetLogGetCategoryName(*c.id), c.name);
    ZetAudioUninitialize();
    // The hook is global, so it is removed before other tests run.
    ZetOsSetRowHook(nullptr);
}

TEST(AudioModule, EachSetUpPicksTheVolumeRoutineOfTheProcessor) {
    // 3 at 50 %: the plain form truncates 1.5 to 1, the vector form rounds to 2.
    const struct {
        bool sse2;
        int16_t expected;
    } cycles[] = {{true, 2}, {false, 1}, {true, 2}, {false, 1}};
    // Both choices come round twice, so a routine kept from an earlier set-up would give the wrong
    // value.
    for (const auto &c : cycles) {
        // Lives for one cycle; its end makes room for the next set-up.
        ZetAudioTest::Module module(c.sse2);
        ASSERT_TRUE(module.ok());
        std::vector<int16_t> block(8, 3);
        ZetAudioApplyVolume(block.data(), block.data(), 8, 50);
        EXPECT_EQ(block[0], c.expected) << "sse2 " << c.sse2;
    }
}
