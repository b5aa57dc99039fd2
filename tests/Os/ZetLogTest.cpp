/*
 * Drives a single log consumer through its configuration calls and checks which pairs of level and
 * category it then takes. Settings go in as text, as level masks for a category or as category
 * sets for a level, and come back through the getters or as text that can be configured again. The
 * fixture's consumer is never put on the log's list, so no record reaches it. Input that is
 * refused and allocations that fail must leave the settings as they were.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Os/ZetLog.h"
#include "Os/ZetString.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

namespace {

// Each test starts from a fresh table with "App" and "Net" registered.
class Log : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetLogInitialize());
        app_ = ZetLogRegisterCategory("App", "Main Application");
        net_ = ZetLogRegisterCategory("Net", "Network");
        // This category is looked up, not registered, because initialising the log already creates
        // it. The tests use it to see what applies to categories that a text does not name.
        unknown_ = ZetLogGetCategoryId("ZetUnknown");
        ZetLogConsumerConstruct(&consumer_, Ignore, nullptr, allocator_);
    }
    void TearDown() override {
        // The consumer is destructed while the log and its category table are still up.
        ZetLogConsumerDestruct(&consumer_);
        ZetLogUninitialize();
    }
    static void Ignore(ZetLogConsumer *, const ZetLogRecord *) {}

    std::string Describe() {
        char buffer[256];
        const ZetSizeT n = ZetLogConsumerDescribe(&consumer_, buffer, sizeof buffer);
        // The function returns the length the full text needs, so a value below the buffer size
        // shows that nothing was cut.
        EXPECT_LT(n, sizeof buffer);
        return buffer;
    }

    ZetLogCategory app_ = 0, net_ = 0, unknown_ = 0;
    ZetTestAllocator allocator_;
    ZetLogConsumer consumer_{};
};

TEST(LogLevel, NamesLookupsAndClamp) {
    // The position in this array is the level number, from FATAL at 0 to LEAVE at 8.
    const char *names[] = {"FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "SENT", "RECEIVED", "ENTER", "LEAVE"};
    for (ZetLogLevel level = 0; level < 9; ++level) {
        EXPECT_STREQ(ZetLogLevelGetName(level), names[level]);
        EXPECT_EQ(ZetLogLevelFromName(names[level]), level);
        EXPECT_EQ(ZetLogLevelClamp(level), level);
    }
    EXPECT_EQ(ZetLogLevelFromName("wArNiNg"), (ZetLogLevel)ZET_LOG_LEVEL_WARNING);
    // Case does not matter in a level name, but an abbreviation is not accepted.
    EXPECT_EQ(ZetLogLevelFromName("warn"), (ZetLogLevel)ZET_LOG_LEVEL_NONE);
    EXPECT_EQ(ZetLogLevelGetName(9), nullptr);
    // A level out of range becomes NONE, not the nearest valid level.
    EXPECT_EQ(ZetLogLevelClamp(42), (ZetLogLevel)ZET_LOG_LEVEL_NONE);
}

TEST_F(Log, RegistrationKeepsFirstEntryAndStopsAt512) {
    // Registering a known name returns the first id and keeps the first description. Unlike level
    // names, category names are case sensitive, so "app" gets an entry of its own.
    EXPECT_EQ(ZetLogRegisterCategory("App", "Other text"), app_);
    EXPECT_STREQ(ZetLogGetCategoryDescription(app_), "Main Application");
    EXPECT_STREQ(ZetLogGetCategoryName(net_), "Net");
    EXPECT_NE(ZetLogRegisterCategory("app", "Lower case is another name"), app_);
    EXPECT_EQ(ZetLogGetCategoryId("Nope"), ZET_LOG_CATEGORY_INVALID);

    // Static storage outlives the test body, so the names stay valid until TearDown whether or not
    // the table copies them.
    static char names[ZET_LOG_MAX_CATEGORIES][16];
    const ZetSizeT before = ZetLogGetCategoryCount();
    // Ids are handed out in sequence, so the count before a registration is the id it returns. The
    // loop fills the table up to its last entry.
    for (ZetSizeT i = before; i < ZET_LOG_MAX_CATEGORIES; ++i) {
        snprintf(names[i], sizeof names[i], "Fill%zu", i);
        EXPECT_EQ(ZetLogRegisterCategory(names[i], "filler"), (ZetLogCategory)i);
    }
    EXPECT_EQ(ZetLogRegisterCategory("OneTooMany", "x"), ZET_LOG_CATEGORY_INVALID);
    EXPECT_EQ(ZetLogRegisterCategory("App", "x"), app_) << "a known name still resolves when full";
    EXPECT_EQ(ZetLogValidateCategory(ZET_LOG_MAX_CATEGORIES - 1), ZET_LOG_MAX_CATEGORIES - 1);
    EXPECT_EQ(ZetLogValidateCategory(ZET_LOG_MAX_CATEGORIES), ZET_LOG_CATEGORY_INVALID);
    EXPECT_EQ(ZetLogGetCategoryName(ZET_LOG_MAX_CATEGORIES), nullptr);
}

struct ConfigureCase {
    // In the masks below, bit n stands for level n: FATAL 1, ERROR 2, WARNING 4, INFO 8, DEBUG 16,
    // SENT 32, RECEIVED 64, ENTER 128 and LEAVE 256, together 511.
    const char *text;
    uint64_t unknownLevels; // stands for every category the text does not name
    uint64_t appLevels;
    uint64_t netLevels;
};

TEST_F(Log, ConfigureTexts) {
    // A plain severity word includes the more severe ones, so "info" is 1+2+4+8 = 15. SENT and
    // RECEIVED come as a pair (96), as do ENTER and LEAVE (384). "=" takes one level alone. "!"
    // and "-" remove: "debug !info" is 31-8 = 23. With "@none" the word's whole range goes, so
    // "debug info@none" is 31-15 = 16.
    const ConfigureCase cases[] = {
        {"info", 15, 15, 15},
        {"fatal", 1, 1, 1},
        {"debug !info", 23, 23, 23},
        {"=debug@App", 0, 16, 0},
        {"error, =sent\t=leave", 3 | 32 | 256, 3 | 32 | 256, 3 | 32 | 256},
        {"all", 511, 511, 511},
        {"*@App warning@Net", 0, 511, 7},
        {"info none", 0, 0, 0},
        {"debug info@none", 16, 16, 16},
        {"received enter", 96 | 384, 96 | 384, 96 | 384},
        {"DEBUG -=fatal@App", 31, 30, 31},
    };
    for (const ConfigureCase &c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from everything enabled shows that each text replaces the earlier settings and
        // does not merely add to them.
        ASSERT_TRUE(ZetLogConsumerConfigure(&consumer_, "all", ZET_FALSE));
        ASSERT_TRUE(ZetLogConsumerConfigure(&consumer_, c.text, ZET_FALSE));
        EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, unknown_), c.unknownLevels);
        EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, app_), c.appLevels);
        EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, net_), c.netLevels);
    }
}

TEST_F(Log, ConfigureKeepsOrReplacesEarlierSettings) {
    ASSERT_TRUE(ZetLogConsumerConfigure(&consumer_, "info", ZET_FALSE));
    // A leading "+" or "!" keeps the earlier settings although the flag is false: 15 gains 96, and
    // then Net loses 4, leaving 11 and 96.
    ASSERT_TRUE(ZetLogConsumerConfigure(&consumer_, "+sent", ZET_FALSE));
    EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, net_), 15u | 96u);
    ASSERT_TRUE(ZetLogConsumerConfigure(&consumer_, "!warning@Net", ZET_FALSE));
    EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, net_), 11u | 96u);
    // The true flag keeps the earlier settings even for a text without a leading sign, so App only
    // gains 128.
    ASSERT_TRUE(ZetLogConsumerConfigure(&consumer_, "=enter@App", ZET_TRUE));
    EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, app_), 15u | 96u | 128u);
    ASSERT_TRUE(ZetLogConsumerConfigure(&consumer_, "error", ZET_FALSE));
    EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, app_), 3u);
    // This is the union over the categories, not the mask of one of them.
    EXPECT_EQ(ZetLogConsumerGetLevels(&consumer_), 3u);
}

TEST_F(Log, CategoriesRegisteredLaterAreTakenByAllCategoryWords) {
    ASSERT_TRUE(ZetLogConsumerConfigure(&consumer_, "info", ZET_FALSE));
    const ZetLogCategory later = ZetLogRegisterCategory("Later", "registered after configuring");
    // A word without a category also covers ids that are not registered yet, so the new category
    // starts with 15 without another configure call.
    EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, later), 15u);
}

TEST_F(Log, BadTextFailsAndChangesNothing) {
    // In turn: an unknown category, an unknown level, a category in the wrong case, a category
    // without a level and a sign without a level. Most begin with a valid "info", which must not
    // take effect when a later word fails.
    const char *bad[] = {"warning@NoSuchCategory", "info verbose", "info debug@app", "info @App", "info !"};
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        // Set afresh on each turn, so that SENT on Net alone (32) is what every bad text has to
        // leave behind.
        ASSERT_TRUE(ZetLogConsumerConfigure(&consumer_, "=sent@Net", ZET_FALSE));
        EXPECT_FALSE(ZetLogConsumerConfigure(&consumer_, text, ZET_FALSE));
        EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, net_), 32u);
        EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, app_), 0u);
        EXPECT_EQ(ZetLogConsumerGetLevels(&consumer_), 32u);
    }
}

TEST_F(Log, BadTextIsReported) {
    ZetLogCapture capture;
    EXPECT_FALSE(ZetLogConsumerConfigure(&consumer_, "info bogus@App", ZET_FALSE));
    // Cut at 1023 bytes this would read "info", taking INFO for every category.
    std::string tooLong(1019, ' ');
    tooLong += "info@App";
    EXPECT_FALSE(ZetLogConsumerConfigure(&consumer_, tooLong.c_str(), ZET_FALSE));
    EXPECT_EQ(ZetLogConsumerGetLevels(&consumer_), 0u);
    // Dropping four of the spaces leaves 1015+8 = 1023 bytes, the longest text that is accepted.
    // It succeeds, so it adds no third line to the capture.
    EXPECT_TRUE(ZetLogConsumerConfigure(&consumer_, tooLong.substr(4).c_str(), ZET_FALSE)) << "1023 bytes fit";
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "WARNING|ZetUnknown|Log configuration not applied: unknown level or category \"bogus\"",
                  "WARNING|ZetUnknown|Log configuration not applied: longer than 1023 bytes"}));
}

struct DescribeCase {
    const char *text;
    const char *description;
};

TEST_F(Log, DescribeRoundTrips) {
    // Levels shared by every category come first, then the extras by category. In the last case
    // Net has 511-8 = 503, which is 7 for "warning", 16 for "=debug", 96 for "sent" and 384 for
    // "enter". App and ZetUnknown have everything and are therefore named with "all".
    const DescribeCase cases[] = {
        {"info,debug@App", "info debug@App"},
        {"", ""},
        {"none", ""},
        {"all", "all"},
        {"debug !info", "warning =debug"},
        {"=debug@App", "=debug@App"},
        {"info +sent", "info sent"},
        {"fatal =leave@Net warning@App", "fatal warning@App =leave@Net"},
        {"error enter", "error enter"},
        {"=received =enter", "=received =enter"},
        {"all !info@Net", "warning =debug sent enter all@App all@ZetUnknown"},
    };
    for (const DescribeCase &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(ZetLogConsumerConfigure(&consumer_, "none", ZET_FALSE));
        ASSERT_TRUE(ZetLogConsumerConfigure(&consumer_, c.text, ZET_FALSE));
        const std::string description = Describe();
        EXPECT_EQ(description, c.description);

        // These masks are kept because the consumer is cleared next; the description alone then
        // has to bring them back.
        uint64_t before[3] = {ZetLogConsumerGetCategoryLevels(&consumer_, unknown_),
                              ZetLogConsumerGetCategoryLevels(&consumer_, app_),
                              ZetLogConsumerGetCategoryLevels(&consumer_, net_)};
        ASSERT_TRUE(ZetLogConsumerConfigure(&consumer_, "none", ZET_FALSE));
        ASSERT_TRUE(ZetLogConsumerConfigure(&consumer_, description.c_str(), ZET_FALSE));
        EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, unknown_), before[0]);
        EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, app_), before[1]);
        EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, net_), before[2]);
    }
}

TEST_F(Log, DescribeReportsTheLengthItNeeds) {
    ASSERT_TRUE(ZetLogConsumerConfigure(&consumer_, "info,debug@App", ZET_FALSE));
    char small[6];
    // The result is the full 14 characters even though the buffer holds only five and the
    // terminator. A null buffer of size 0 is therefore a way to ask for the length.
    EXPECT_EQ(ZetLogConsumerDescribe(&consumer_, small, sizeof small), strlen("info debug@App"));
    EXPECT_STREQ(small, "info ");
    EXPECT_EQ(ZetLogConsumerDescribe(&consumer_, nullptr, 0), strlen("info debug@App"));
}

TEST_F(Log, LevelAndCategoryOperations) {
    EXPECT_TRUE(ZetLogConsumerSetEnabled(&consumer_, ZET_LOG_LEVEL_DEBUG, app_, ZET_TRUE));
    EXPECT_TRUE(ZetLogConsumerIsEnabled(&consumer_, ZET_LOG_LEVEL_DEBUG, app_));
    EXPECT_FALSE(ZetLogConsumerSetEnabled(&consumer_, 9, app_, ZET_TRUE));
    EXPECT_FALSE(ZetLogConsumerSetEnabled(&consumer_, 0, 400, ZET_TRUE)) << "not registered";
    EXPECT_FALSE(ZetLogConsumerIsEnabled(&consumer_, 9, app_));
    // Only the DEBUG bit is set, so the refused calls for level 9 and for the unregistered id 400
    // left nothing behind.
    EXPECT_EQ(ZetLogConsumerGetLevels(&consumer_), 16u);

    // Net goes from 5 to 7 when 2 is added, and to 3 when 4 is removed.
    EXPECT_TRUE(ZetLogConsumerSetCategoryLevels(&consumer_, 5, net_));
    EXPECT_TRUE(ZetLogConsumerAddCategoryLevels(&consumer_, 2, net_));
    EXPECT_TRUE(ZetLogConsumerRemoveCategoryLevels(&consumer_, 4, net_));
    EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, net_), 3u);
    // Bits above the nine levels must be all set or all clear. All ones is accepted and stored as
    // 511, while a lone bit 12 is refused.
    EXPECT_TRUE(ZetLogConsumerSetCategoryLevels(&consumer_, ~(uint64_t)0, net_)) << "all high bits set is valid";
    EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, net_), 511u);
    EXPECT_FALSE(ZetLogConsumerSetCategoryLevels(&consumer_, 1u << 12, net_));
    EXPECT_FALSE(ZetLogConsumerAddCategoryLevels(&consumer_, 1, 300));
    EXPECT_EQ(ZetLogConsumerGetLevels(&consumer_), 511u);

    EXPECT_TRUE(ZetLogConsumerClear(&consumer_));
    EXPECT_EQ(ZetLogConsumerGetLevels(&consumer_), 0u);
    EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, net_), 0u);
}

} // namespace

namespace {

class LogSets : public Log {
  protected:
    void SetUp() override {
        // The base fixture goes first because the set uses its allocator and the tests use its
        // category ids as bit positions. TearDown runs in the opposite order.
        Log::SetUp();
        ZetBitSetConstruct(&set_, allocator_);
    }
    void TearDown() override {
        ZetBitSetDestruct(&set_);
        Log::TearDown();
    }
    ZetBitSet set_{};
};

TEST_F(LogSets, CategorySetsPerLevel) {
    ASSERT_TRUE(ZetBitSetSet(&set_, app_));
    EXPECT_TRUE(ZetLogConsumerSetCategorySet(&consumer_, &set_, ZET_LOG_LEVEL_SENT));
    // Net is added to the set after it was used for SENT. Net ends with INFO only (8), so the
    // consumer does not follow later changes to the caller's set.
    ASSERT_TRUE(ZetBitSetSet(&set_, net_));
    EXPECT_TRUE(ZetLogConsumerAddCategorySet(&consumer_, &set_, ZET_LOG_LEVEL_INFO));
    EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, app_), 8u | 32u);
    EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, net_), 8u);
    EXPECT_EQ(ZetLogConsumerGetLevels(&consumer_), 8u | 32u);

    ZetBitSetClear(&set_);
    ASSERT_TRUE(ZetBitSetSet(&set_, app_));
    EXPECT_TRUE(ZetLogConsumerRemoveCategorySet(&consumer_, &set_, ZET_LOG_LEVEL_INFO));
    // The call overwrites the set: the App bit put there for the removal is gone, and Net is what
    // INFO still takes.
    EXPECT_TRUE(ZetLogConsumerGetCategorySet(&consumer_, ZET_LOG_LEVEL_INFO, &set_));
    EXPECT_FALSE(ZetBitSetTest(&set_, app_));
    EXPECT_TRUE(ZetBitSetTest(&set_, net_));
    // Collects categories over the levels: App is there through SENT and Net through INFO.
    EXPECT_TRUE(ZetLogConsumerGetCategories(&consumer_, &set_));
    EXPECT_TRUE(ZetBitSetTest(&set_, app_) && ZetBitSetTest(&set_, net_));
    // A level out of range still succeeds and empties the set, whereas setting a category set for
    // level 9 fails in the next test.
    EXPECT_TRUE(ZetLogConsumerGetCategorySet(&consumer_, 9, &set_));
    EXPECT_TRUE(ZetBitSetIsEmpty(&set_)) << "no level yields an empty set";
}

TEST_F(LogSets, SetsMustTreatUnregisteredIdsAlike) {
    ASSERT_TRUE(ZetBitSetSetRange(&set_, 0, ZET_LOG_MAX_CATEGORIES));
    EXPECT_TRUE(ZetLogConsumerSetCategorySet(&consumer_, &set_, ZET_LOG_LEVEL_ERROR)) << "a full set";
    ZetBitSetReset(&set_, app_);
    EXPECT_TRUE(ZetLogConsumerSetCategorySet(&consumer_, &set_, ZET_LOG_LEVEL_ERROR)) << "registered ids may differ";
    // Id 300 is not registered. Clearing it alone makes the unregistered ids differ from one
    // another, and setting, adding and removing all refuse such a set.
    ZetBitSetReset(&set_, 300);
    EXPECT_FALSE(ZetLogConsumerSetCategorySet(&consumer_, &set_, ZET_LOG_LEVEL_ERROR));
    EXPECT_FALSE(ZetLogConsumerAddCategorySet(&consumer_, &set_, ZET_LOG_LEVEL_ERROR));
    EXPECT_FALSE(ZetLogConsumerRemoveCategorySet(&consumer_, &set_, ZET_LOG_LEVEL_ERROR));
    ZetBitSetClear(&set_);
    EXPECT_FALSE(ZetLogConsumerSetCategorySet(&consumer_, &set_, 9));
    // The last accepted set was full except for App, so ERROR (2) is on for Net and off for App;
    // the refused calls changed neither.
    EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, app_), 0u);
    EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, net_), 2u);
}

TEST_F(Log, DescribeIntoString) {
    ZetString text;
    ZetStringConstructDefault(&text, allocator_);
    EXPECT_TRUE(ZetLogConsumerDescribeString(&consumer_, &text));
    EXPECT_STREQ(ZetStringCStr(&text), "");
    ASSERT_TRUE(ZetLogConsumerConfigure(&consumer_, "info,debug@App =leave@Net", ZET_FALSE));
    EXPECT_TRUE(ZetLogConsumerDescribeString(&consumer_, &text));
    EXPECT_STREQ(ZetStringCStr(&text), "info debug@App =leave@Net");
    ASSERT_TRUE(ZetLogConsumerConfigure(&consumer_, "fatal", ZET_FALSE));
    EXPECT_TRUE(ZetLogConsumerDescribeString(&consumer_, &text));
    // The text is replaced, not appended to: "fatal" leaves a length of 5 where 25 characters
    // stood.
    EXPECT_EQ(ZetStringLength(&text), 5u);
    ASSERT_TRUE(ZetLogConsumerConfigure(&consumer_, "sent@App", ZET_FALSE));
    // Armed only after configuring, so it can hit nothing but the describe call. Eight characters
    // fit the storage left from the 25 character text, so no allocation is needed.
    allocator_.failNext(1);
    EXPECT_TRUE(ZetLogConsumerDescribeString(&consumer_, &text)) << "fits the storage it has";
    EXPECT_STREQ(ZetStringCStr(&text), "sent@App");
    ZetStringDestruct(&text);
}

TEST_F(Log, FailedGrowthLeavesConsumerUnchanged) {
    ASSERT_TRUE(ZetLogConsumerConfigure(&consumer_, "=sent@Net", ZET_FALSE));
    // The configure call needs memory before it can commit, so a failure there leaves SENT on Net
    // (32) as the only setting.
    allocator_.failNext(1);
    EXPECT_FALSE(ZetLogConsumerConfigure(&consumer_, "info", ZET_FALSE)) << "the copy of the SENT set fails";
    EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, net_), 32u);
    EXPECT_EQ(ZetLogConsumerGetLevels(&consumer_), 32u);
    allocator_.failNext(1);
    EXPECT_FALSE(ZetLogConsumerSetEnabled(&consumer_, ZET_LOG_LEVEL_INFO, app_, ZET_TRUE));
    // With memory available again the same text applies in full, and 15 replaces the 32.
    EXPECT_TRUE(ZetLogConsumerConfigure(&consumer_, "info", ZET_FALSE));
    EXPECT_EQ(ZetLogConsumerGetCategoryLevels(&consumer_, net_), 15u);
}

} // namespace
