/*
 * Checks conversion between UTF-8 and UTF-16, splitting text into tokens, and four-character
 * format codes. Random text goes through both conversions and is compared with the utf8 library,
 * while fixed tables cover malformed input and the places where the conversion is more lenient or
 * stricter than that library. The token cases run through one helper that drains a lexer into a
 * list, so each table row states the complete result.
 */
#include <gtest/gtest.h>

#include <utf8.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Os/ZetSimpleLexer.h"
#include "Os/ZetMediaFormat.h"
#include "Os/ZetUtf8.h"

namespace {

std::u16string RandomBmpText(std::mt19937 &random, size_t length) {
    // Weighted towards each encoded length; surrogates and NUL are left out
    // because the reference library treats them differently by design.
    std::uniform_int_distribution<int> band(0, 2), ascii(1, 0x7F), two(0x80, 0x7FF), three(0x800, 0xFFFF);
    std::u16string text;
    while (text.size() < length) {
        // The second band draw is independent of the first, so before surrogates are dropped about
        // 3/9 of the units take one byte, 2/9 two and 4/9 three.
        char16_t u = (char16_t)(band(random) == 0 ? ascii(random) : band(random) == 1 ? two(random) : three(random));
        // A rejected unit is drawn again, so the text still reaches the wanted length.
        if (u >= 0xD800 && u <= 0xDFFF)
            continue;
        text.push_back(u);
    }
    return text;
}

TEST(Utf8, ConversionsMatchReferenceOnValidText) {
    // The fixed seed repeats the same sequence on each run, so a failing round can be reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        const std::u16string units = RandomBmpText(random, (size_t)round % 40);
        std::string reference;
        utf8::utf16to8(units.begin(), units.end(), std::back_inserter(reference));

        // A unit needs at most three bytes, and one more holds the NUL.
        std::vector<char> bytes(units.size() * 3 + 1);
        EXPECT_EQ(ZetUtf16ToUtf8(reinterpret_cast<const uint16_t *>(units.c_str()), bytes.data()), reference.size());
        EXPECT_EQ(std::string(bytes.data()), reference);

        // Decoding never yields more units than there are bytes. The 0xEEEE filling ensures that
        // the zero found behind the last unit was written by the conversion.
        std::vector<uint16_t> decoded(reference.size() + 1, 0xEEEE);
        ZetSizeT count = 999;
        ASSERT_TRUE(ZetUtf8ToUtf16(reference.c_str(), decoded.data(), &count));
        std::u16string back;
        utf8::utf8to16(reference.begin(), reference.end(), std::back_inserter(back));
        ASSERT_EQ(count, back.size());
        EXPECT_EQ(std::u16string(decoded.begin(), decoded.begin() + (ptrdiff_t)count), back);
        EXPECT_EQ(decoded[count], 0u);
    }
}

TEST(Utf8, InvalidSequencesAreRejected) {
    const char *cases[] = {
        "\xE2\x82",         // cut by the NUL
        "a\xC3",            // lead at the end
        "\x80",             // lone continuation
        "\xBF",
        "\xC3\x41",         // continuation of another form
        "\xE2\x28\xA1",
        "\xF8\x88\x80\x80\x80",
        "\xFF",
    };
    for (const char *text : cases) {
        EXPECT_FALSE(utf8::is_valid(text, text + strlen(text))) << "the reference agrees";
        uint16_t out[8];
        ZetSizeT count = 42;
        EXPECT_FALSE(ZetUtf8ToUtf16(text, out, &count)) << text;
        EXPECT_EQ(count, 42u) << "the count is written only on success";
    }
    // The four-byte form would need two units, and the decoder writes one unit per sequence, so it
    // refuses the text.
    const char *astral = "\xF0\x9F\x98\x80"; // valid UTF-8, but beyond one unit per sequence
    uint16_t out[8];
    EXPECT_FALSE(ZetUtf8ToUtf16(astral, out, nullptr));
    const char *cursor = "\xE2\x82";
    uint16_t unit = 7;
    EXPECT_FALSE(ZetUtf8DecodeChar(&cursor, &unit));
    EXPECT_STREQ(cursor, "\xE2\x82") << "the cursor stays on failure";
}

TEST(Utf8, LenientFormsFollowTheUnitRules) {
    struct Case {
        const char *text;
        std::vector<uint16_t> units;
    } cases[] = {
        {"\xC3\xA9", {0x00E9}},
        {"\xED\xA0\x80", {0xD800}},  // a surrogate value passes
        {"\xC1\x81", {0x0041}},      // an overlong form passes
        {"ab\xC0\x80zz", {'a', 'b'}}, // an overlong NUL ends the text
    };
    // The payload bits are joined without a range check: C1 81 gives (1 << 6) | 1 = 0x41. C0 80
    // gives 0 in the same way, which ends the text, so "zz" is not read and the count is 2.
    for (const Case &c : cases) {
        uint16_t out[16];
        ZetSizeT count = 0;
        ASSERT_TRUE(ZetUtf8ToUtf16(c.text, out, &count)) << c.text;
        EXPECT_EQ(std::vector<uint16_t>(out, out + count), c.units);
        EXPECT_EQ(out[count], 0u);
    }
    const uint16_t euro[] = {0x20AC, 0};
    char bytes[8];
    EXPECT_EQ(ZetUtf16ToUtf8(euro, bytes), 3u);
    EXPECT_STREQ(bytes, "\xE2\x82\xAC");
    const uint16_t pair[] = {0xD83D, 0xDE00, 0};
    EXPECT_EQ(ZetUtf16ToUtf8(pair, bytes), 6u) << "surrogates are encoded one by one";
    EXPECT_STREQ(bytes, "\xED\xA0\xBD\xED\xB8\x80");
}

std::vector<std::string> Tokens(const char *input, const char *delimiters, ZetBool skip, ZetBool unescape) {
    // The lexer works on a writable copy, which has to stay alive while it runs. Each token is
    // copied into the list before the next call.
    std::string text = input;
    ZetSimpleLexer lexer;
    ZetSimpleLexerConstruct(&lexer, text.data());
    std::vector<std::string> tokens;
    // An empty token is not null, so it is collected and the loop goes on.
    while (const char *token = ZetSimpleLexerNextToken(&lexer, delimiters, skip, unescape))
        tokens.push_back(token);
    EXPECT_EQ(ZetSimpleLexerNextToken(&lexer, delimiters, skip, unescape), nullptr) << "stays used up";
    ZetSimpleLexerDestruct(&lexer);
    return tokens;
}

TEST(SimpleLexer, Tokenizes) {
    using V = std::vector<std::string>;
    // Without skipping, each delimiter separates two tokens, so "a," gives "a" and "". With it,
    // empty tokens vanish, and ",,," gives none. Unescaping removes a backslash and takes the next
    // character literally, so "x\,y" stays one token.
    struct Case {
        const char *text, *delimiters;
        ZetBool skip, unescape;
        V tokens;
    } cases[] = {
        {"a,,b", ",", ZET_FALSE, ZET_FALSE, V{"a", "", "b"}},
        {"a,,b", ",", ZET_TRUE, ZET_FALSE, V{"a", "b"}},
        {"x\\,y,z", ",", ZET_FALSE, ZET_TRUE, V{"x,y", "z"}},
        {"x\\,y,z", ",", ZET_FALSE, ZET_FALSE, V{"x\\", "y", "z"}},
        {"a\\\\,b", ",", ZET_FALSE, ZET_TRUE, V{"a\\", "b"}},
        {"  one \t two  ", " \t", ZET_TRUE, ZET_FALSE, V{"one", "two"}},
        {"a,", ",", ZET_FALSE, ZET_FALSE, V{"a", ""}},
        {"a,", ",", ZET_TRUE, ZET_FALSE, V{"a"}},
        {",,,", ",", ZET_TRUE, ZET_FALSE, V{}},
        {"", ",", ZET_FALSE, ZET_FALSE, V{""}},
        {"end\\", ",", ZET_FALSE, ZET_TRUE, V{"end"}}, // a trailing backslash stops at the end
    };
    for (const Case &c : cases)
        EXPECT_EQ(Tokens(c.text, c.delimiters, c.skip, c.unescape), c.tokens) << c.text;
}

TEST(MediaFormat, PacksCharactersLowByteFirst) {
    ZetMediaFormat f, g;
    ZetMediaFormatConstructFromString(&f, "I420");
    // 'I' is 0x49 and fills the lowest byte, then come '4', '2' and '0' (0x30) at the top. Shorter
    // text leaves the upper bytes zero, so "ab" is 0x6261, and characters after the fourth are
    // ignored.
    EXPECT_EQ(ZetMediaFormatGetValue(&f), 0x30323449u);
    char text[5];
    EXPECT_STREQ(ZetMediaFormatGetString(&f, text), "I420");
    ZetMediaFormatConstructFromString(&g, "ab");
    EXPECT_EQ(ZetMediaFormatGetValue(&g), 0x6261u);
    ZetMediaFormatConstructFromString(&g, "*PCMextra");
    EXPECT_STREQ(ZetMediaFormatGetString(&g, text), "*PCM");
    EXPECT_FALSE(ZetMediaFormatEqual(&f, &g));
    EXPECT_NE(ZetMediaFormatLess(&f, &g), ZetMediaFormatLess(&g, &f)) << "a strict order";
    ZetMediaFormatAssign(&g, &f);
    EXPECT_TRUE(ZetMediaFormatEqual(&f, &g));
    EXPECT_FALSE(ZetMediaFormatLess(&f, &g));
}

} // namespace
