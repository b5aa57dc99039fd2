/*
 * Checks the bounded C string helpers at their edges: size 0, exact fit, truncation and missing
 * terminators. The copy, append and format functions return the length they would have needed, so
 * a result not below the buffer size tells the caller that text was cut.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Os/ZetCString.h"

namespace {

TEST(CString, StrICmpFoldsOnlyAsciiLetters) {
    EXPECT_EQ(ZetStrICmp("fatal", "FATAL"), 0);
    EXPECT_EQ(ZetStrICmp("a", "b"), -1);
    // The two characters are 32 apart, like an upper and lower case letter, so folding by flipping
    // that bit without a letter check would make them equal.
    EXPECT_EQ(ZetStrICmp("[", "{"), '[' - '{'); // not letters: compared unchanged
    EXPECT_EQ(ZetStrICmp("\xC4", "\xE4"), 0xC4 - 0xE4);
    EXPECT_EQ(ZetStrICmp("abc", "ab"), 'c');
    EXPECT_EQ(ZetStrICmp("", ""), 0);
}

TEST(CString, StrLCpyCutsAndReportsSourceLength) {
    char buffer[8] = "xxxxxxx";
    EXPECT_EQ(ZetStrLCpy(buffer, "hello", 0), 5u);
    EXPECT_STREQ(buffer, "xxxxxxx") << "size 0 writes nothing";
    EXPECT_EQ(ZetStrLCpy(buffer, "hello world", sizeof buffer), 11u);
    EXPECT_STREQ(buffer, "hello w");
    EXPECT_EQ(ZetStrLCpy(buffer, "hi", sizeof buffer), 2u);
    EXPECT_STREQ(buffer, "hi");
}

TEST(CString, StrLCatAppendsWithinSize) {
    char buffer[8] = "abc";
    // The result is 3 + 5 = 8, although just four characters fit before the terminator.
    EXPECT_EQ(ZetStrLCat(buffer, "defgh", sizeof buffer), 8u);
    EXPECT_STREQ(buffer, "abcdefg");
    // Without a terminator the existing length counts as the size, so the result is 4 + 2 = 6 and
    // nothing is written. memcmp is used since the array is no valid C string.
    char full[4] = {'a', 'b', 'c', 'd'}; // no terminator within size
    EXPECT_EQ(ZetStrLCat(full, "xy", sizeof full), 6u);
    EXPECT_EQ(memcmp(full, "abcd", 4), 0);
}

TEST(CString, VSNPrintfHasC99Results) {
    char buffer[6];
    // A null buffer with size 0 measures the text without writing it.
    EXPECT_EQ(ZetSNPrintf(nullptr, 0, "%s", "hello"), 5);
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(ZetSNPrintf(buffer, 0, "%d", 42), 2);
    EXPECT_EQ(buffer[0], 'x') << "size 0 writes nothing";
    EXPECT_EQ(ZetSNPrintf(buffer, 5, "%s", "abcde"), 5) << "exactly size characters are cut to size - 1";
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(ZetSNPrintf(buffer, sizeof buffer, "%zu", (size_t)12345), 5);
    EXPECT_STREQ(buffer, "12345");
    EXPECT_EQ(ZetSNPrintf(buffer, sizeof buffer, "%%zu"), 3) << "a z after an escaped percent is text";
    EXPECT_STREQ(buffer, "%zu");
    std::string longText(1000, 'q');
    EXPECT_EQ(ZetSNPrintf(buffer, sizeof buffer, "%s", longText.c_str()), 1000);
    EXPECT_STREQ(buffer, "qqqqq");
}

TEST(CString, Utf16ToAsciiNarrowsWithinSize) {
    const uint16_t text[] = {'H', 'i', '!', 0};
    // Three bytes hold two characters and the terminator, so the exclamation mark is dropped.
    char out[3];
    EXPECT_STREQ(ZetUtf16ToAscii(out, text, sizeof out), "Hi");
}

TEST(CString, MemMemFindsFirstOccurrence) {
    const char data[] = "abcabcd";
    // The match at 0 breaks off at the fourth byte, and the search has to go on to offset 3, where
    // the match ends exactly at the end of the data.
    EXPECT_EQ(ZetMemMem(data, 7, "abcd", 4), data + 3);
    EXPECT_EQ(ZetMemMem(data, 7, "", 0), data);
    // The array does start with abc, but the given length of 2 hides the third byte.
    EXPECT_EQ(ZetMemMem(data, 2, "abc", 3), nullptr);
    EXPECT_EQ(ZetMemMem(data, 7, "x", 1), nullptr);
}

} // namespace
