#include <gtest/gtest.h>

#include "Os/ZetLog.h"
#include "Os/ZetOs.h"
#include "devices/ZetScreenManager.h"

namespace {

// The log is held up around the base layer, so its restarts keep the table.
class ScreenManagerCategory : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(ZetLogInitialize()); }
    void TearDown() override { ZetLogUninitialize(); }
};

// Whether or not an earlier start in this process registered the category,
// a base-layer start leaves it registered under its name, the screen manager
// finds it by that name, and a stop and restart keep the same id without
// registering it again.
TEST_F(ScreenManagerCategory, BaseLayerRegistersItOncePerProcess) {
    ASSERT_TRUE(ZetOsInitialize());
    const ZetLogCategory id = ZetScreenManagerLogCategory();
    ASSERT_NE(id, ZET_LOG_CATEGORY_INVALID);
    EXPECT_STREQ(ZetLogGetCategoryName(id), "ZetScreenManager");
    EXPECT_STREQ(ZetLogGetCategoryDescription(id), "Screen Manager");
    EXPECT_EQ(ZetLogGetCategoryId("ZetScreenManager"), id);

    const ZetSizeT count = ZetLogGetCategoryCount();
    for (int restart = 0; restart < 2; ++restart) {
        ZetOsUninitialize();
        ASSERT_TRUE(ZetOsInitialize());
        EXPECT_EQ(ZetScreenManagerLogCategory(), id);
        EXPECT_EQ(ZetLogGetCategoryCount(), count);
    }
    ZetOsUninitialize();
}

} // namespace
