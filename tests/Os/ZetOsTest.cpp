/*
 * Checks how the base layer brings its modules up as a numbered sequence of rows and takes them
 * down again. A hook records the rows as they run and can make one chosen row fail, so the tests
 * compare whole sequences of signed row numbers. Initialise and uninitialise calls are counted,
 * and the rows run only for the first and the last user. The final test works without the hook and
 * uses the modules instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Os/ZetLog.h"
#include "Os/ZetMemory.h"
#include "Os/ZetOs.h"
#include "Os/ZetPoolAllocator.h"
#include "Os/ZetRandom.h"

namespace {

std::vector<std::string> gRows;
uint32_t gFailingRow = 0;

// Records the row before refusing it, so a failing row shows with a plus and no matching minus.
// Rows count from 1, which lets 0 in gFailingRow mean that none fails; teardown answers true.
ZetBool RecordRow(uint32_t row, ZetBool initialising) {
    gRows.push_back((initialising ? "+" : "-") + std::to_string(row));
    return initialising && row == gFailingRow ? ZET_FALSE : ZET_TRUE;
}

// "+1".."+n" for initialisers run upwards, "-n".."-1" for uninitialisers run backwards.
std::vector<std::string> Up(uint32_t n) {
    std::vector<std::string> rows;
    for (uint32_t row = 1; row <= n; ++row)
        rows.push_back("+" + std::to_string(row));
    return rows;
}
std::vector<std::string> Down(uint32_t n) {
    std::vector<std::string> rows;
    // Counts down to 1 and stops at 0, before the unsigned value could wrap; n = 0 gives an empty
    // list.
    for (uint32_t row = n; row >= 1; --row)
        rows.push_back("-" + std::to_string(row));
    return rows;
}
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class BaseLayer : public ::testing::Test {
  protected:
    void SetUp() override {
        gRows.clear();
        gFailingRow = 0;
        ZetOsSetRowHook(RecordRow);
    }
    void TearDown() override { ZetOsSetRowHook(nullptr); }
};

TEST_F(BaseLayer, RowsRunInOrderAndOnlyTheLastUserTakesThemDown) {
    ASSERT_TRUE(ZetOsInitialize());
    EXPECT_EQ(gRows, Up(15));
    gRows.clear();

    EXPECT_TRUE(ZetOsInitialize());
    ZetOsUninitialize();
    EXPECT_TRUE(gRows.empty()) << "a second user only counts";

    ZetOsUninitialize();
    EXPECT_EQ(gRows, Down(15));
}

TEST_F(BaseLayer, AFailingRowUndoesTheRowsBeforeItBackwards) {
    for (uint32_t failing : {1u, 7u, 15u}) {
        SCOPED_TRACE(failing);
        gRows.clear();
        gFailingRow = failing;
        EXPECT_FALSE(ZetOsInitialize());
        // For row 7 this is +1 to +7 followed by -6 to -1; for row 1 there is nothing to undo.
        EXPECT_EQ(gRows, Join(Up(failing), Down(failing - 1)));
        EXPECT_FALSE(ZetPoolAllocatorIsInitialized()) << "nothing of the layer stays up";
    }

    // The failures left the counter at rest: the next start runs every row.
    gRows.clear();
    gFailingRow = 0;
    ASSERT_TRUE(ZetOsInitialize());
    EXPECT_EQ(gRows, Up(15));
    ZetOsUninitialize();
}

TEST_F(BaseLayer, ServesItsModulesWhileUp) {
    ZetOsSetRowHook(nullptr);
    ASSERT_TRUE(ZetOsInitialize());
    for (const char *name : {"ZetUnknown", "ZetMutex", "ZetMemory", "ZetPoolAllocator", "ZetTimer", "ZetQueue",
                             "ZetCom"})
        EXPECT_NE(ZetLogGetCategoryId(name), ZET_LOG_CATEGORY_INVALID) << name;
    EXPECT_TRUE(ZetPoolAllocatorIsInitialized());

    ZetAllocator *heap = ZetAllocatorGetDefault();
    void *block = ZetAllocatorAllocate(heap, 64);
    EXPECT_NE(block, nullptr);
    ZetAllocatorDeallocate(heap, block, 64);
    uint8_t bytes[32] = {};
    EXPECT_TRUE(ZetRandomGetBytes(bytes, sizeof bytes));

    ZetOsUninitialize();
    EXPECT_FALSE(ZetPoolAllocatorIsInitialized());
}

} // namespace
