// The client library's counted set-up: six categories registered once, and a
// row that fails takes every row before it back down (the base layer, which
// eight of them hold, goes down with the last).
#include <gtest/gtest.h>

#include <vector>

#include "Os/ZetLog.h"
#include "Os/ZetOs.h"
#include "client/ZetClient.h"

namespace {

std::vector<uint32_t> gOsRowsDown;
std::vector<uint32_t> gClientRowsDown;
uint32_t gFailingClientRow = 0;

ZetBool RecordOsRow(uint32_t row, ZetBool initialising) {
    if (!initialising)
        gOsRowsDown.push_back(row);
    return ZET_TRUE;
}

ZetBool ClientRow(uint32_t row, ZetBool initialising) {
    if (!initialising)
        gClientRowsDown.push_back(row);
    return initialising && row == gFailingClientRow ? ZET_FALSE : ZET_TRUE;
}

TEST(ClientModule, InitialiseTwiceRegistersEachCategoryOnce) {
    const struct {
        const char *name, *description;
        ZetLogCategory *id;
    } categories[] = {
        {"ZetClient", "General client library logging", &gZetClientLogCategory},
        {"ZetClientSender", "Codec-independent aspects of media transmission", &gZetClientSenderLogCategory},
        {"ZetClientReceiver", "Codec-independent aspects of media reception", &gZetClientReceiverLogCategory},
        {"ZetClientBw", "Bandwidth allocation for different connections", &gZetClientBwLogCategory},
        {"ZetClientBitRate", "Bit rate setting for individual sources", &gZetClientBitRateLogCategory},
        {"ZetClientBitRateDebug", "Debug info about bit rate setting for individual sources",
         &gZetClientBitRateDebugLogCategory},
    };
    ASSERT_TRUE(ZetClientInitialize());
    const ZetSizeT count = ZetLogGetCategoryCount();
    for (const auto &c : categories) {
        ASSERT_NE(*c.id, ZET_LOG_CATEGORY_INVALID) << c.name;
        EXPECT_EQ(ZetLogGetCategoryId(c.name), *c.id);
        EXPECT_STREQ(ZetLogGetCategoryDescription(*c.id), c.description);
    }
    // The rows below bring their own categories up too.
    for (const char *name : {"ZetRtp", "ZetRateShaper", "ZetAudio"})
        EXPECT_NE(ZetLogGetCategoryId(name), ZET_LOG_CATEGORY_INVALID) << name;
    ASSERT_TRUE(ZetClientInitialize());
    EXPECT_EQ(ZetLogGetCategoryCount(), count);
    ZetClientUninitialize();
    ZetClientUninitialize();
}

TEST(ClientModule, AFailingRowUndoesTheRowsBeforeIt) {
    ZetOsSetRowHook(RecordOsRow);
    ZetClientSetRowHook(ClientRow);
    for (uint32_t failing : {2u, 9u, 10u}) {
        gOsRowsDown.clear();
        gClientRowsDown.clear();
        gFailingClientRow = failing;
        EXPECT_FALSE(ZetClientInitialize()) << failing;
        std::vector<uint32_t> undone;
        for (uint32_t row = failing - 1; row >= 1; --row)
            undone.push_back(row);
        EXPECT_EQ(gClientRowsDown, undone) << failing;
        // Row 2 is the base layer itself: it never came up. Beyond it, every
        // row that holds it let go, so it went down.
        EXPECT_EQ(gOsRowsDown.size(), failing > 2 ? (size_t)ZET_OS_ROW_COUNT : 0u) << failing;
    }
    gFailingClientRow = 0;
    gClientRowsDown.clear();
    ASSERT_TRUE(ZetClientInitialize()) << "a failed set-up leaves the counter where it was";
    ZetClientUninitialize();
    EXPECT_EQ(gClientRowsDown.size(), (size_t)ZET_CLIENT_ROW_COUNT);
    ZetClientSetRowHook(nullptr);
    ZetOsSetRowHook(nullptr);
}

} // namespace
