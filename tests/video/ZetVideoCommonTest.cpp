#include <gtest/gtest.h>

#include <vector>

#include "Os/ZetLog.h"
#include "Os/ZetMemory.h"
#include "Os/ZetOs.h"
#include "Os/ZetString.h"
#include "video/ZetVideoCommon.h"

namespace {

std::vector<uint32_t> gOsRowsDown;

ZetBool RecordOsRow(uint32_t row, ZetBool initialising) {
    if (!initialising)
        gOsRowsDown.push_back(row);
    return ZET_TRUE;
}

} // namespace

// The module is counted: a second start only counts, and the base layer stays
// up until the last stop.
TEST(VideoCommon, StartsAreCountedAndTheSetUpRegistersItsCategories) {
    gOsRowsDown.clear();
    ZetOsSetRowHook(RecordOsRow);
    ASSERT_TRUE(ZetVideoCommonInitialize());
    ASSERT_TRUE(ZetVideoCommonInitialize());
    ZetVideoCommonUninitialize();
    EXPECT_TRUE(gOsRowsDown.empty());
    EXPECT_NE(gZetVideoCommonLogCategory, ZET_LOG_CATEGORY_INVALID);
    EXPECT_STREQ(ZetLogGetCategoryName(gZetVideoCommonLogCategory), "ZetVideoCommon");
    EXPECT_STREQ(ZetLogGetCategoryDescription(gZetVideoCommonLogCategory), "VideoCommon related log");
    EXPECT_STREQ(ZetLogGetCategoryName(gZetVideoBufferLogCategory), "ZetVideoBuffer");
    EXPECT_STREQ(ZetLogGetCategoryDescription(gZetVideoBufferLogCategory), "Video Buffer logging");
    EXPECT_EQ(ZetVideoCommonGetDefaultAllocator(), ZetAllocatorGetDefault());

    ZetString text;
    ZetStringConstructCStr(&text, "version ", ZetVideoCommonGetDefaultAllocator());
    EXPECT_EQ(ZetVideoCommonGetVersionString(&text), &text);
    // The build tag reads as 0.1.0.3 (its first number field is the product word).
    EXPECT_STREQ(ZetStringCStr(&text), "version 0.1.0.3");
    ZetStringDestruct(&text);

    ZetVideoCommonUninitialize();
    EXPECT_EQ(gOsRowsDown.size(), (size_t)ZET_OS_ROW_COUNT);
    ZetOsSetRowHook(nullptr);
}

// After the log stops and starts again, its categories are numbered anew: a
// restarted module must name its records under its own category, not under an
// id kept from the first run (which another category may now hold).
TEST(VideoCommon, ARestartAfterTheLogRestartedRegistersTheCategoriesAgain) {
    ASSERT_TRUE(ZetVideoCommonInitialize());
    ZetVideoCommonUninitialize();
    ASSERT_TRUE(ZetLogInitialize());
    const ZetLogCategory first = ZetLogRegisterCategory("VideoCommonTestFirst", "registered before the module");
    ASSERT_NE(first, ZET_LOG_CATEGORY_INVALID);
    ASSERT_TRUE(ZetVideoCommonInitialize());
    EXPECT_NE(gZetVideoCommonLogCategory, first);
    EXPECT_STREQ(ZetLogGetCategoryName(gZetVideoCommonLogCategory), "ZetVideoCommon");
    EXPECT_STREQ(ZetLogGetCategoryName(gZetVideoBufferLogCategory), "ZetVideoBuffer");
    ZetVideoCommonUninitialize();
    ZetLogUninitialize();
}
