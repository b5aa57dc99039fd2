// Language files written by iconv from UTF-8, read into the host's slots.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "app/AppLogCategory.h"
#include "app/AppStrings.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

namespace {

// Builds language tables from files written into a fresh temporary folder, picks a language and
// compares the texts found by index. The files are written first, Construct then loads them, and a
// language has to be selected before AppStringsGet finds its texts. AppStringsGet takes no object,
// so it reads shared state, and each test destructs its strings before the next test builds new
// ones. This helper turns a null text into an empty one, so only the direct slot checks tell the
// two apart.
std::u16string Text(const uint16_t *text) {
    std::u16string s;
    while (text != nullptr && *text != 0)
        s.push_back(char16_t(*text++));
    return s;
}

class AppStringsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        AppLogRegisterCategory();
        char pattern[] = "/tmp/appstrings_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = std::string(pattern) + "/";
    }
    void TearDown() override { std::system(("rm -rf " + folder).c_str()); }
    // printf's escapes give the UTF-8 text; iconv makes the language file.
    void Write(const std::string &name, const std::string &printfText, const char *extraByte = "") {
        // The text passes through the shell in single quotes and then through printf, so it must
        // hold no single quote and no stray percent sign. With UTF-16LE as the target iconv adds
        // no byte order mark; a test that wants one puts it in the text.
        std::string command = "printf '" + printfText + "' | iconv -f UTF-8 -t UTF-16LE > " + folder + name;
        ASSERT_EQ(std::system(command.c_str()), 0);
        if (*extraByte != '\0') {
            ASSERT_EQ(std::system(("printf '" + std::string(extraByte) + "' >> " + folder + name).c_str()), 0);
        }
    }
    // Builds the strings over the given files with four slots.
    bool Construct(std::initializer_list<const char *> files) {
        names.assign(files.begin(), files.end());
        for (auto &slot : slots)
            slot = nullptr;
        // The parameters point into the fixture's own members, which outlive the
        // AppStringsDestruct at the end of each test. Four slots leave room for three texts, the
        // count each file has to match.
        params = NorvuClientStringTableParams{slots, 4, names.data(), uint32_t(names.size()), folder.c_str(), &mask};
        return AppStringsConstruct(&strings, &params, allocator) != nullptr;
    }

    ZetLogCapture capture;
    ZetTestAllocator allocator;
    std::string folder;
    std::vector<const char *> names;
    const uint16_t *slots[4] = {};
    NorvuClientStringTableParams params{};
    uint32_t mask = 0;
    AppStrings strings{};
};

TEST_F(AppStringsTest, ThreeTextsFillTheFirstThreeSlots) {
    Write("en.txt", "red\\r\\ngreen\\r\\nblue\\r\\n");
    ASSERT_TRUE(Construct({"en.txt"}));
    EXPECT_EQ(mask, 1u);
    ASSERT_TRUE(AppStringsSetCurrentLanguage(&strings, 0));
    EXPECT_EQ(Text(AppStringsGet(0)), u"red");
    EXPECT_EQ(Text(AppStringsGet(1)), u"green");
    EXPECT_EQ(Text(AppStringsGet(2)), u"blue");
    EXPECT_EQ(slots[3], nullptr); // the last slot is the host's
    EXPECT_EQ(Text(AppStringsGet(4)), u"");
    AppStringsDestruct(&strings);
}

TEST_F(AppStringsTest, RefusedFilesLeaveTheirLanguageEmpty) {
    // The last text has no line end and so isn't counted, which leaves 2 entries against the 3
    // expected.
    Write("short.txt", "red\\r\\ngreen\\r\\nblue");
    // The 18 characters make 36 bytes, and the extra one gives 37, which can't be whole 16-bit
    // units.
    Write("odd.txt", "red\\r\\ngreen\\r\\nblue\\r\\n", "x");
    ASSERT_TRUE(Construct({"short.txt", "odd.txt", "missing.txt"}));
    // Bit 0 is set although no file was accepted.
    EXPECT_EQ(mask, 1u);
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_WARNING, "Table 0 with 2 entries does not match master table with 3 entries!"),
              1u);
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_WARNING, "length of file " + folder + "odd.txt incorrrect!"), 1u);
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_WARNING, "fopen() returned error for file " + folder +
                                                       "missing.txt! with error No such file or directory"),
              1u);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_FALSE(AppStringsSetCurrentLanguage(&strings, i));
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_WARNING, "Table for language index 1 unavailable!"), 1u);
    EXPECT_EQ(slots[0], nullptr);
    AppStringsDestruct(&strings);
}

TEST_F(AppStringsTest, AnUnknownIndexPicksTheFirstLanguage) {
    // A lone line feed also ends a text, and the empty line is skipped; if it counted, blue would
    // be the fourth entry.
    Write("en.txt", "red\\ngreen\\n\\r\\nblue\\n");
    Write("de.txt", "rot\\r\\ngr\\303\\274n\\r\\nblau\\r\\n");
    ASSERT_TRUE(Construct({"en.txt", "de.txt"}));
    EXPECT_EQ(mask, 3u);
    ASSERT_TRUE(AppStringsSetCurrentLanguage(&strings, 1));
    EXPECT_EQ(Text(AppStringsGet(1)), u"grün");
    ASSERT_TRUE(AppStringsSetCurrentLanguage(&strings, 5));
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_WARNING,
                            "Language index 5 invalid, only 2 languages supported. Setting to default (English)!"),
              1u);
    EXPECT_EQ(Text(AppStringsGet(0)), u"red");
    EXPECT_EQ(Text(AppStringsGet(2)), u"blue");
    AppStringsDestruct(&strings);
}

TEST_F(AppStringsTest, AByteOrderMarkIsSkippedAndSurrogatePairsKept) {
    Write("bom.txt", "\\357\\273\\277smile \\360\\237\\230\\200\\r\\ntwo\\r\\nthree\\r\\n");
    ASSERT_TRUE(Construct({"bom.txt"}));
    ASSERT_TRUE(AppStringsSetCurrentLanguage(&strings, 0));
    EXPECT_EQ(Text(AppStringsGet(0)), u"smile \U0001F600");
    // Six units for the word and its space, and two for the surrogate pair.
    EXPECT_EQ(Text(AppStringsGet(0)).size(), 8u);
    EXPECT_EQ(Text(AppStringsGet(2)), u"three");
    AppStringsDestruct(&strings);
}

TEST_F(AppStringsTest, WithoutTablesEverySlotIsEmpty) {
    ASSERT_NE(AppStringsConstruct(&strings, nullptr, allocator), nullptr);
    EXPECT_EQ(AppStringsGetTableCount(), 0u);
    EXPECT_EQ(Text(AppStringsGet(0)), u"");
    EXPECT_FALSE(AppStringsSetCurrentLanguage(&strings, 0));
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_WARNING, "Table for language is empty!"), 1u);
    AppStringsDestruct(&strings);
}

} // namespace
