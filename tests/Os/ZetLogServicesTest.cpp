#include <gtest/gtest.h>

#include "Os/ZetLog.h"
#include "app/AppLogCategory.h"
#include "devices/ZetScreenManager.h"

namespace {

class LogServices : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(ZetLogInitialize()); }
    void TearDown() override { ZetLogUninitialize(); }
};

// Whether or not an earlier start in this process registered the category,
// a start leaves it registered under its name, and a stop and restart keep
// the same id without registering it again.
TEST_F(LogServices, ScreenManagerRegistersOncePerProcess) {
    EXPECT_TRUE(ZetScreenManagerInitialize());
    const ZetLogCategory id = ZetScreenManagerLogCategory();
    ASSERT_NE(id, ZET_LOG_CATEGORY_INVALID);
    EXPECT_STREQ(ZetLogGetCategoryName(id), "ZetScreenManager");
    EXPECT_STREQ(ZetLogGetCategoryDescription(id), "Screen Manager");
    EXPECT_EQ(ZetLogGetCategoryId("ZetScreenManager"), id);

    const ZetSizeT count = ZetLogGetCategoryCount();
    for (int restart = 0; restart < 2; ++restart) {
        ZetScreenManagerUninitialize();
        EXPECT_TRUE(ZetScreenManagerInitialize());
        EXPECT_EQ(ZetScreenManagerLogCategory(), id);
        EXPECT_EQ(ZetLogGetCategoryCount(), count);
    }
}

TEST_F(LogServices, AppCategory) {
    ASSERT_TRUE(AppLogRegisterCategory());
    EXPECT_STREQ(ZetLogGetCategoryName(AppLogCategory()), "App");
    EXPECT_STREQ(ZetLogGetCategoryDescription(AppLogCategory()), "Main Application");
    EXPECT_EQ(ZetLogGetCategoryId("App"), AppLogCategory());
}

} // namespace
