/*
 * Checks that registering the application's log category yields an id whose name, description and
 * lookup by name agree, with the log initialized before the test and uninitialized after it.
 */
#include <gtest/gtest.h>

#include "Os/ZetLog.h"
#include "app/AppLogCategory.h"

namespace {

class AppLog : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(ZetLogInitialize()); }
    void TearDown() override { ZetLogUninitialize(); }
};

TEST_F(AppLog, RegistersTheAppCategory) {
    ASSERT_TRUE(AppLogRegisterCategory());
    EXPECT_STREQ(ZetLogGetCategoryName(AppLogCategory()), "App");
    EXPECT_STREQ(ZetLogGetCategoryDescription(AppLogCategory()), "Main Application");
    EXPECT_EQ(ZetLogGetCategoryId("App"), AppLogCategory());
}

} // namespace
