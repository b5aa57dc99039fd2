/*
 * Runs a small table of init and uninit functions through the plain and the counted table calls,
 * and also checks version tags and failed assertions. Each table function appends its name to one
 * shared list, so comparing that list proves both which rows ran and in what order. The list and
 * the failure switch are globals that outlive a test, so the fixture resets them before each table
 * test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Os/ZetAssert.h"
#include "Os/ZetInit.h"

namespace {

std::vector<std::string> gCalls;
// When set, Init3 still records its call before it reports failure, so a failed row shows as
// "init3" with no "uninit3" after it.
bool gFailRow3 = false;

ZetBool Init1() { gCalls.push_back("init1"); return ZET_TRUE; }
ZetBool Init2() { gCalls.push_back("init2"); return ZET_TRUE; }
ZetBool Init3() { gCalls.push_back("init3"); return gFailRow3 ? ZET_FALSE : ZET_TRUE; }
void Uninit1() { gCalls.push_back("uninit1"); }
void Uninit2() { gCalls.push_back("uninit2"); }
void Uninit3() { gCalls.push_back("uninit3"); }

// The null row sits between real ones, so the forward and the backward walk both have to step over
// it and carry on.
const ZetInitTableEntry kTable[] = {
    {Init1, Uninit1},
    {nullptr, nullptr},
    {Init2, Uninit2},
    {Init3, Uninit3},
};

class InitTable : public ::testing::Test {
  protected:
    void SetUp() override {
        gCalls.clear();
        gFailRow3 = false;
    }
};

using Calls = std::vector<std::string>;

TEST_F(InitTable, FailingRowUndoesEarlierRowsBackwardsOnly) {
    gFailRow3 = true;
    EXPECT_FALSE(ZetInitTableInitialize(kTable, ZET_COUNTOF(kTable)));
    EXPECT_EQ(gCalls, (Calls{"init1", "init2", "init3", "uninit2", "uninit1"}));
}

TEST_F(InitTable, NullRowsAreSkippedBothWays) {
    EXPECT_TRUE(ZetInitTableInitialize(kTable, ZET_COUNTOF(kTable)));
    ZetInitTableUninitialize(kTable, ZET_COUNTOF(kTable));
    EXPECT_EQ(gCalls, (Calls{"init1", "init2", "init3", "uninit3", "uninit2", "uninit1"}));
    // A count of 0 succeeds without touching a row.
    EXPECT_TRUE(ZetInitTableInitialize(kTable, 0));
}

TEST_F(InitTable, CountedRunsBalance) {
    int32_t counter = 0;
    EXPECT_TRUE(ZetInitTableInitializeCounted(kTable, ZET_COUNTOF(kTable), &counter));
    EXPECT_TRUE(ZetInitTableInitializeCounted(kTable, ZET_COUNTOF(kTable), &counter));
    EXPECT_EQ(counter, 2);
    EXPECT_EQ(gCalls.size(), 3u) << "the second initialise runs nothing";
    ZetInitTableUninitializeCounted(kTable, ZET_COUNTOF(kTable), &counter);
    EXPECT_EQ(gCalls.size(), 3u) << "the module stays up while a user is left";
    ZetInitTableUninitializeCounted(kTable, ZET_COUNTOF(kTable), &counter);
    EXPECT_EQ(gCalls, (Calls{"init1", "init2", "init3", "uninit3", "uninit2", "uninit1"}));
    EXPECT_EQ(counter, 0);
}

TEST_F(InitTable, CountedFailureLeavesCounterAndOverReleaseRunsNothing) {
    int32_t counter = 0;
    gFailRow3 = true;
    EXPECT_FALSE(ZetInitTableInitializeCounted(kTable, ZET_COUNTOF(kTable), &counter));
    // The counter goes 0, back to 0 after the failed start, then -1 after the surplus release,
    // which runs no uninit function. The next start brings it from -1 to 0 and still runs all
    // three init functions.
    EXPECT_EQ(counter, 0);
    gCalls.clear();
    ZetInitTableUninitializeCounted(kTable, ZET_COUNTOF(kTable), &counter);
    EXPECT_EQ(counter, -1);
    EXPECT_TRUE(gCalls.empty());
    gFailRow3 = false;
    EXPECT_TRUE(ZetInitTableInitializeCounted(kTable, ZET_COUNTOF(kTable), &counter));
    EXPECT_EQ(gCalls.size(), 3u) << "a counter below 0 runs the table again";
    EXPECT_EQ(counter, 0);
}

TEST(Version, ParsesBuildTags) {
    // The first four numbers fill one byte each, highest first, so 2_3_4_5 gives 0x02030405 and
    // the fifth token is left out. Absent or non-numeric tokens count as 0.
    struct Case {
        const char *tag;
        uint32_t version;
    } cases[] = {
        {ZetVersionBuildTag(), 65539u}, // the product word makes this build read 0.1.0.3
        {"$Name: REL_2_3_4_5_00060 $", 0x02030405u},
        {"$Name: REL_1_2 $", 0x01020000u},
        {"$Name: REL_x_7_y_9 $", 0x00070009u},
        {"no underscore at all", 0u},
        {"", 0u},
        {"$Name: REL__4_5_6 $", 0x00040506u}, // empty tokens are kept
    };
    for (const Case &c : cases)
        EXPECT_EQ(ZetVersionParse(c.tag), c.version) << c.tag;
    ZetVersionInitialize();
    char text[32];
    EXPECT_EQ(ZetVersionFormat(ZetVersionGet(), text, sizeof text), 7);
    EXPECT_STREQ(text, "0.1.0.3");
}

void RecordingHandler(const char *expression, const char *function, const char *, int line) {
    fprintf(stderr, "handler saw %s in %s at %d\n", expression, function, line);
}

TEST(AssertDeathTest, PrintsAndAborts) {
    // The expected text is a regular expression matched against stderr, hence the escaped brackets
    // and full stop. A null function name drops the "function" part.
    EXPECT_DEATH(ZetAssertFailed("x > 0", "Fn", "f.c", 12), "Assertion failed: \\(x > 0\\), function Fn, file f.c, line 12\\.");
    EXPECT_DEATH(ZetAssertFailed("x", nullptr, "f.c", 3), "Assertion failed: \\(x\\), file f.c, line 3\\.");
    // The handler is installed inside the death statement, which runs in a child process, so the
    // other tests keep the default one. The handler returns, and the process must still die.
    EXPECT_DEATH(
        {
            ZetAssertSetHandler(RecordingHandler);
            ZET_ASSERT(1 == 2);
        },
        "handler saw 1 == 2 in");
}

} // namespace
