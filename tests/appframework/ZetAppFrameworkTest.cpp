// The framework module: its rows come up in order, a failing row takes the
// earlier ones down again, and the default transports sit in the global
// transport manager exactly while the module is up.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "appframework/ZetAppFramework.h"
#include "support/ZetLogCapture.h"

namespace {

// Each entry is a row number plus true for bringing it up or false for taking it down. It lives at
// file scope because the hook is a plain function with no context argument.
std::vector<std::pair<uint32_t, bool>> gFrameworkRowCalls;
// Rows are numbered from 1, so 0 matches no row and lets every one succeed.
uint32_t gFrameworkFailingRow = 0;

// The call is logged before the result is chosen, so a failing row still shows up in the list.
// Only bring-up can be made to fail; take-down calls get ZET_TRUE whatever the row.
ZetBool RecordFrameworkRow(uint32_t row, ZetBool initialising) {
    gFrameworkRowCalls.emplace_back(row, initialising != ZET_FALSE);
    return (initialising && row == gFrameworkFailingRow) ? ZET_FALSE : ZET_TRUE;
}

class AppFrameworkRows : public ::testing::Test {
  protected:
    void SetUp() override {
        gFrameworkRowCalls.clear();
        gFrameworkFailingRow = 0;
        ZetAppFrameworkSetRowHook(RecordFrameworkRow);
    }
    // The hook is global to the module, so it is cleared here to keep later tests from recording
    // into this list. gtest runs this even when an ASSERT ends the test body early.
    void TearDown() override { ZetAppFrameworkSetRowHook(nullptr); }
};

} // namespace

TEST_F(AppFrameworkRows, RowsComeUpInOrderAndGoDownBackwards) {
    ASSERT_TRUE(ZetAppFrameworkInitialize());
    ASSERT_NE(ZetAppGetSocketTimerLoop(), nullptr);
    ZetAppFrameworkUninitialize();
    EXPECT_EQ(ZetAppGetSocketTimerLoop(), nullptr);

    std::vector<std::pair<uint32_t, bool>> expected;
    for (uint32_t row = 1; row <= ZET_APP_FRAMEWORK_ROW_COUNT; ++row)
        expected.emplace_back(row, true);
    // The counter is unsigned, so the loop has to stop on reaching 0; a `row >= 0` condition would
    // never end.
    for (uint32_t row = ZET_APP_FRAMEWORK_ROW_COUNT; row >= 1; --row)
        expected.emplace_back(row, false);
    EXPECT_EQ(gFrameworkRowCalls, expected);
}

TEST_F(AppFrameworkRows, FailingRowUndoesTheRowsBeforeIt) {
    for (uint32_t failing = 1; failing <= ZET_APP_FRAMEWORK_ROW_COUNT; ++failing) {
        SCOPED_TRACE(failing);
        // The list would otherwise carry over the calls of the previous pass.
        gFrameworkRowCalls.clear();
        gFrameworkFailingRow = failing;
        EXPECT_FALSE(ZetAppFrameworkInitialize());
        EXPECT_EQ(ZetAppGetSocketTimerLoop(), nullptr);
        EXPECT_EQ(ZetAppGetTcpTransport(), nullptr);

        std::vector<std::pair<uint32_t, bool>> expected;
        for (uint32_t row = 1; row <= failing; ++row)
            expected.emplace_back(row, true);
        // The failing row itself gets no take-down call. With failing = 3 the calls are up 1, 2,
        // 3, then down 2, 1; with failing = 1 this loop adds nothing.
        for (uint32_t row = failing - 1; row >= 1; --row)
            expected.emplace_back(row, false);
        EXPECT_EQ(gFrameworkRowCalls, expected);
    }
    // A later start after the failures still works.
    gFrameworkFailingRow = 0;
    ASSERT_TRUE(ZetAppFrameworkInitialize());
    ZetAppFrameworkUninitialize();
}

TEST(AppFrameworkTransports, DefaultTransportsRegisterOnceAndCanBeSwappedOut) {
    ASSERT_TRUE(ZetAppFrameworkInitialize());
    ZetTransportManager *manager = ZetTransportManagerGetGlobal();
    ZetTransport *tcp = ZetAppGetTcpTransport();
    ZetTransport *udp = ZetAppGetUdpTransport();
    ASSERT_NE(tcp, nullptr);
    ASSERT_NE(udp, nullptr);
    EXPECT_EQ(ZetTransportManagerGetTransport(manager, (*tcp)->typeName), tcp);
    EXPECT_EQ(ZetTransportManagerGetTransport(manager, (*udp)->typeName), udp);
    EXPECT_NE(gZetAppFrameworkLogCategory, ZET_LOG_CATEGORY_INVALID);
    {
        // The capture starts after initialisation and covers just the two repeat registrations,
        // each of which must be refused with exactly one warning.
        ZetLogCapture capture;
        EXPECT_FALSE(ZetAppRegisterSignalingTransport());
        EXPECT_FALSE(ZetAppRegisterMediaTransport());
        EXPECT_EQ(capture.count(ZET_LOG_LEVEL_WARNING, std::string("Transport ") + (*tcp)->typeName +
                                                           " already registered."),
                  1u);
        EXPECT_EQ(capture.count(ZET_LOG_LEVEL_WARNING, std::string("Transport ") + (*udp)->typeName +
                                                           " already registered."),
                  1u);
    }
    // A call's own transport of a kind takes the default's place and gives it back.
    ZetAppUnregisterMediaTransport();
    EXPECT_EQ(ZetTransportManagerGetTransport(manager, (*udp)->typeName), nullptr);
    EXPECT_TRUE(ZetAppRegisterMediaTransport());
    // The pointer must equal the one fetched at the start: unregistering takes the transport out
    // of the manager, and registering puts the same one back.
    EXPECT_EQ(ZetTransportManagerGetTransport(manager, (*udp)->typeName), udp);
    ZetAppFrameworkUninitialize();
    EXPECT_EQ(ZetAppGetUdpTransport(), nullptr);
}
