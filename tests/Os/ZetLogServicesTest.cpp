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

TEST_F(LogServices, ScreenManagerRegistersOncePerProcess) {
    if (ZetScreenManagerLogCategory() != ZET_LOG_CATEGORY_INVALID)
        GTEST_SKIP() << "registered earlier in this process";
    EXPECT_TRUE(ZetScreenManagerInitialize());
    const ZetLogCategory id = ZetScreenManagerLogCategory();
    ASSERT_NE(id, ZET_LOG_CATEGORY_INVALID);
    EXPECT_STREQ(ZetLogGetCategoryName(id), "ZetScreenManager");
    EXPECT_STREQ(ZetLogGetCategoryDescription(id), "Screen Manager");

    ZetScreenManagerUninitialize();
    const ZetSizeT count = ZetLogGetCategoryCount();
    EXPECT_TRUE(ZetScreenManagerInitialize());
    EXPECT_EQ(ZetScreenManagerLogCategory(), id);
    EXPECT_EQ(ZetLogGetCategoryCount(), count);
}

TEST_F(LogServices, AppCategory) {
    ASSERT_TRUE(AppLogRegisterCategory());
    EXPECT_STREQ(ZetLogGetCategoryName(AppLogCategory()), "App");
    EXPECT_STREQ(ZetLogGetCategoryDescription(AppLogCategory()), "Main Application");
    EXPECT_EQ(ZetLogGetCategoryId("App"), AppLogCategory());
}

} // namespace
