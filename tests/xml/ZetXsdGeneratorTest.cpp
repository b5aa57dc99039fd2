// The schema generator on a toy vocabulary with every member kind: the output
// compiles (this file builds), random records survive write and parse in both
// forms, documents validate against the toy schema and its compact twin.
#include <gtest/gtest.h>

#include "ZetToyTestRandom.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetToolRun.h"

namespace {

TEST(XsdGenerator, ToyRecordsRoundTripAndValidate) {
    ASSERT_TRUE(ZetXmlInitialize());
    ZetTestAllocator allocator;
    std::mt19937 random(5);
    std::vector<std::string> documents[2];
    for (int i = 0; i < 200; ++i) {
        ZetToyBox box;
        ZetToyBoxConstructDefault(&box, allocator);
        const bool kept = i % 2 == 0;
        ZetToyTestRandom::Fill(&box, random, 0, kept);
        for (ZetBool compact : {ZET_FALSE, ZET_TRUE}) {
            ZetString text;
            ZetStringConstructDefault(&text, allocator);
            ASSERT_TRUE(ZetToySerialize(&box, ZET_TRUE, compact, &text));
            ZetToyBox *back = ZetToyParse(ZetStringCStr(&text), ZetStringLength(&text), allocator);
            ASSERT_NE(back, nullptr) << ZetStringCStr(&text);
            EXPECT_TRUE(ZetToyBoxEqual(back, &box)) << ZetStringCStr(&text);
            // A copy is equal too, and stays so once the original goes.
            ZetToyBox copy;
            ASSERT_NE(ZetToyBoxConstructCopy(&copy, back), nullptr);
            ZetToyDestroy(back);
            EXPECT_TRUE(ZetToyBoxEqual(&copy, &box));
            ZetToyBoxDestruct(&copy);
            if (!kept)
                documents[compact].push_back(ZetStringCStr(&text));
            ZetStringDestruct(&text);
        }
        ZetToyBoxDestruct(&box);
        if (HasFailure())
            break;
    }
    auto lint = ZetRunToolOnDocuments(documents[0], "xmllint --noout --schema " ZET_TOY_SCHEMA);
    EXPECT_EQ(lint.first, 0) << lint.second;
    lint = ZetRunToolOnDocuments(documents[1], "xmllint --noout --schema " ZET_GENERATED_DIR "/ZetToyCompact.xsd");
    EXPECT_EQ(lint.first, 0) << lint.second;
    ZetXmlUninitialize();
}

TEST(XsdGenerator, AbsentMembersAreNeitherWrittenNorReturnedAndWrongTextIsRefused) {
    ASSERT_TRUE(ZetXmlInitialize());
    ZetTestAllocator allocator;
    ZetToyBox box;
    ASSERT_NE(ZetToyBoxConstructCStr(&box, ZetToyColor_green, -3, "me", allocator), nullptr);
    EXPECT_EQ(ZetToyBoxGetLabel(&box), nullptr);
    EXPECT_EQ(ZetToyBoxGetShade(&box), nullptr);
    EXPECT_STREQ(ZetToyBoxGetOwnerCStr(&box), "me");
    ZetString text;
    ZetStringConstructDefault(&text, allocator);
    ASSERT_TRUE(ZetToySerialize(&box, ZET_FALSE, ZET_TRUE, &text));
    EXPECT_STREQ(ZetStringCStr(&text), "<box owner=\"me\"><c>green</c><n>-3</n></box>");
    ZetToyBoxSetShade(&box, 7);
    ZetStringClear(&text);
    ASSERT_TRUE(ZetToySerialize(&box, ZET_FALSE, ZET_FALSE, &text));
    EXPECT_STREQ(ZetStringCStr(&text), "<box owner=\"me\" shade=\"\"><color>green</color><count>-3</count></box>");
    ZetStringDestruct(&text);
    ZetToyBoxDestruct(&box);
    for (const char *wrong : {"<box owner=\"me\"><color>purple</color><count>1</count></box>",
                              "<box owner=\"me\" shade=\"Red\"><color>red</color><count>1</count></box>",
                              "<box><color>red</color><count>1</count></box>"})
        EXPECT_EQ(ZetToyParseCStr(wrong, allocator), nullptr) << wrong;
    ZetXmlUninitialize();
}

} // namespace
