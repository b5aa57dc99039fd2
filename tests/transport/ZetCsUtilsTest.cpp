/*
 * Starts the TLS module and then the utilities module, and ends only the second start, to show
 * that the version text survives while the TLS module still needs it.
 */
#include <gtest/gtest.h>

#include <string>

#include "Os/ZetLog.h"
#include "transport/ZetCsTls.h"
#include "transport/ZetCsUtils.h"

namespace {

TEST(CsUtils, CountedStartKeepsVersionTextsAndCategories) {
    ASSERT_TRUE(ZetCsTlsInitialize());
    ASSERT_TRUE(ZetCsUtilsInitialize());
    EXPECT_STREQ(ZetStringCStr(ZetCsUtilsGetVersion()), "REL_NWP_1_0_3_00060");
    // rfind with position 0 can match only at index 0, so this is a prefix test.
    EXPECT_EQ(std::string(ZetCsUtilsGetOpenSslVersion()).rfind("OpenSSL ", 0), 0u);
    EXPECT_EQ(ZetLogGetCategoryId("ZetCsTls"), gZetCsTlsLogCategory);
    EXPECT_NE(ZetLogGetCategoryId("ZetCsUtils"), ZET_LOG_CATEGORY_INVALID);
    ZetCsUtilsUninitialize();
    EXPECT_STREQ(ZetStringCStr(ZetCsUtilsGetVersion()), "REL_NWP_1_0_3_00060") << "still up for the TLS module";
    ZetCsTlsUninitialize();
}

} // namespace
