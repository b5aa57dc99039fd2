// The media library's counted module pair, watched through the base layer's
// row hook: the base layer goes down only with the last user, and a row that
// fails undoes the rows before it. Runs in a child process, where the holds of
// the rest of the program can be dropped without disturbing the other tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "Os/ZetLog.h"
#include "Os/ZetOs.h"
#include "Rtp/ZetMediaPayload.h"

namespace {

int gOsRowsUp = 0;   // base-layer rows initialised
int gOsRowsDown = 0; // base-layer rows undone
uint32_t gFailRow = 0; // a base-layer row that refuses to come up; 0: none

ZetBool CountRows(uint32_t row, ZetBool initialising) {
    if (initialising && row == gFailRow)
        return ZET_FALSE;
    ++(initialising ? gOsRowsUp : gOsRowsDown);
    return ZET_TRUE;
}

#define CHILD_CHECK(condition)                                                                                         \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "failed: %s (line %d, up %d, down %d)\n", #condition, __LINE__, gOsRowsUp,          \
                         gOsRowsDown);                                                                                 \
            std::exit(1);                                                                                              \
        }                                                                                                              \
    } while (0)

void CountedPairAndRollback() {
    ZetOsSetRowHook(CountRows);
    // Drop this program's holds on the base layer (the media module's test
    // environment and the ICE and STUN test modules), so the media module is its only user.
    ZetMediaPayloadUninitialize();
    for (int holds = 0; gOsRowsDown == 0 && holds < 100; ++holds)
        ZetOsUninitialize();
    CHILD_CHECK(gOsRowsDown == (int)ZET_OS_ROW_COUNT);

    // Row 2 (the base layer) fails at its fifth row: its four rows and row 1
    // are undone, and nothing is counted.
    gFailRow = 5;
    gOsRowsUp = gOsRowsDown = 0;
    CHILD_CHECK(!ZetMediaPayloadInitialize());
    CHILD_CHECK(gOsRowsUp == 4 && gOsRowsDown == 4);
    gFailRow = 0;

    gOsRowsUp = gOsRowsDown = 0;
    CHILD_CHECK(ZetMediaPayloadInitialize());
    CHILD_CHECK(gOsRowsUp == (int)ZET_OS_ROW_COUNT); // the failed call left no count behind
    CHILD_CHECK(ZetMediaPayloadInitialize());
    CHILD_CHECK(gOsRowsUp == (int)ZET_OS_ROW_COUNT);
    CHILD_CHECK(ZetLogGetCategoryId("ZetMediaConnection") != ZET_LOG_CATEGORY_INVALID);
    ZetMediaPayloadUninitialize();
    CHILD_CHECK(gOsRowsDown == 0);
    ZetMediaPayloadUninitialize();
    CHILD_CHECK(gOsRowsDown == (int)ZET_OS_ROW_COUNT);
    std::exit(0);
}

TEST(MediaModuleDeathTest, CountedPairAndRollback) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CountedPairAndRollback(), ::testing::ExitedWithCode(0), "");
}

} // namespace
