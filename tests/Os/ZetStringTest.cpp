/*
 * Checks ZetString through its C-style calls: building, growing, formatted and overlapping edits,
 * comparison, hashing and searches. The fixture supplies two zeroed strings and one checking
 * allocator; a typical test puts text into s, applies an operation, then reads back text, capacity
 * and the allocator's counters. Tables of cases destruct the string at the end of each round so
 * that the next round can construct it afresh. The fixture destructs both strings after every
 * test, so a test has to leave them in a state that can be destructed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "Os/ZetString.h"
#include "support/ZetTestAllocator.h"

namespace {

// A string under test, destructed with the fixture so that the checking
// allocator sees every block come back.
class StringTest : public ::testing::Test {
  protected:
    // Also runs on strings a test never constructed, which are still zeroed by their initialisers,
    // and on strings the test has already destructed. ZetStringDestruct has to accept both.
    void TearDown() override {
        ZetStringDestruct(&s);
        ZetStringDestruct(&t);
    }
    // Builds text with exactly the given capacity.
    void Make(ZetString *str, const char *text, ZetSizeT capacity) {
        // Construction gives a capacity equal to the text length, and the reserve then raises it.
        // The requested capacity must not be below the length, because a reserve stops there. The
        // ASSERT macros return from the enclosing function, so this helper has to return void.
        ASSERT_NE(ZetStringConstructCStr(str, text, heap), nullptr);
        ASSERT_TRUE(ZetStringReserve(str, capacity));
        ASSERT_EQ(str->capacity, capacity);
    }
    // Takes the stored length instead of looking for the terminator, so comparing the result also
    // checks the length field. Tests that care about the terminator use strlen or EXPECT_STREQ as
    // well.
    std::string Str(const ZetString *str) { return std::string(ZetStringCStr(str), ZetStringLength(str)); }

    ZetTestAllocator heap;
    ZetString s{};
    ZetString t{};
};

TEST_F(StringTest, DefaultHasNoStorageAndReadsEmpty) {
    ZetStringConstructDefault(&s, heap);
    EXPECT_EQ(s.length, 0u);
    EXPECT_EQ(s.capacity, 0u);
    EXPECT_EQ(s.chars, nullptr);
    // Although chars is null, readers get an empty C string. Position 0 equals the length and is
    // still readable, while position 1 lies past the end and gives null.
    EXPECT_STREQ(ZetStringCStr(&s), "");
    EXPECT_STREQ(ZetStringCStrAt(&s, 0), "");
    EXPECT_EQ(ZetStringCStrAt(&s, 1), nullptr);
    EXPECT_EQ(heap.allocations(), 0u);
}

TEST_F(StringTest, CopiesAllocateExactly) {
    ASSERT_NE(ZetStringConstructCStrLen(&s, "abc", 0, heap), nullptr);
    EXPECT_EQ(s.chars, nullptr) << "a count of 0 allocates nothing";
    ZetStringDestruct(&s);
    ASSERT_NE(ZetStringConstructCStr(&s, "abc", heap), nullptr);
    EXPECT_EQ(s.capacity, 3u);
    EXPECT_EQ(heap.liveBlocks(), 1u);
    // Raising the capacity of s to 40 first separates the two possible sources of the copy's
    // capacity: 3 shows that it comes from the length.
    ASSERT_TRUE(ZetStringReserve(&s, 40));
    ASSERT_NE(ZetStringConstructCopy(&t, &s), nullptr);
    EXPECT_EQ(t.capacity, 3u) << "a copy takes only what it needs";
    EXPECT_EQ(t.allocator, s.allocator);
    EXPECT_TRUE(ZetStringEqual(&s, &t));
    EXPECT_NE(t.chars, s.chars);
}

TEST_F(StringTest, ConstructorsFailCleanly) {
    // The failure is used up by one allocation. The constructor that hits it returns null, and the
    // same string can then be constructed again without further cleanup.
    heap.failNext(1);
    EXPECT_EQ(ZetStringConstructCStr(&s, "abc", heap), nullptr);
    ASSERT_NE(ZetStringConstructCStr(&t, "hello", heap), nullptr);
    // Start 6 is past the length of 5 and is refused. Start 3 with count 100 is valid, and the
    // count is clipped to the two characters left, "lo".
    EXPECT_EQ(ZetStringConstructSubstring(&s, &t, 6, 1, heap), nullptr);
    ASSERT_NE(ZetStringConstructSubstring(&s, &t, 3, 100, heap), nullptr);
    EXPECT_EQ(Str(&s), "lo");
    ZetStringDestruct(&s);
    heap.failNext(1);
    EXPECT_EQ(ZetStringConstructFormatted(&s, heap, "%d", 42), nullptr);
    ASSERT_NE(ZetStringConstructFormatted(&s, heap, "%s-%zu", "id", (size_t)7), nullptr);
    EXPECT_EQ(Str(&s), "id-7");
    EXPECT_EQ(s.capacity, 4u);
}

TEST_F(StringTest, AllocatorMaximumFailsBeforeAllocating) {
    // The copy still draws its blocks from heap, so heap's counters stay meaningful while the
    // lower maximum applies.
    ZetAllocator limited = *heap.get();
    limited.maximumSize = 8;
    ZetStringConstructDefault(&s, &limited);
    ASSERT_NE(ZetStringAppendCStr(&s, "12345678"), nullptr);
    // The text now has exactly the 8 characters allowed. A ninth must be refused by the size check
    // itself, which the unchanged allocation count proves for both the plain and the formatted
    // append.
    const size_t before = heap.allocations();
    EXPECT_EQ(ZetStringAppendChar(&s, '9'), nullptr);
    EXPECT_EQ(ZetStringAppendFormatted(&s, "%d", 9), nullptr);
    EXPECT_EQ(heap.allocations(), before);
    EXPECT_EQ(Str(&s), "12345678");
    // The string refers to limited, a local of this test, so its block must go back before limited
    // leaves scope. Waiting for TearDown would be too late.
    ZetStringDestruct(&s);
}

TEST_F(StringTest, AppendGrowsByDoubling) {
    // Growth takes the larger of twice the capacity and the length needed. From capacity 3, adding
    // one character needs 4 and gets 6; adding ten needs 13, more than 6, and gets exactly 13.
    struct Case {
        const char *append;
        ZetSizeT capacity;
    } cases[] = {{"d", 6}, {"0123456789", 13}};
    for (const Case &c : cases) {
        Make(&s, "abc", 3);
        ASSERT_NE(ZetStringAppendCStr(&s, c.append), nullptr);
        EXPECT_EQ(s.capacity, c.capacity) << c.append;
        EXPECT_EQ(Str(&s), std::string("abc") + c.append);
        ZetStringDestruct(&s);
    }
}

TEST_F(StringTest, FailedAppendKeepsText) {
    Make(&s, "abc", 3);
    // The append needs 6 characters and so a new block. When that block is refused, the old text
    // and capacity must both survive.
    heap.failNext(1);
    EXPECT_EQ(ZetStringAppendCStr(&s, "def"), nullptr);
    EXPECT_EQ(Str(&s), "abc");
    EXPECT_EQ(s.capacity, 3u);
}

TEST_F(StringTest, AppendFormattedInPlaceWhenRoomSuffices) {
    Make(&s, "x", 5);
    // Keeping the old pointer lets the test prove that the append wrote into the existing storage:
    // 1 character plus 1 fits in 5.
    char *storage = s.chars;
    ASSERT_NE(ZetStringAppendFormatted(&s, "%d", 7), nullptr);
    EXPECT_EQ(Str(&s), "x7");
    EXPECT_EQ(s.capacity, 5u);
    EXPECT_EQ(s.chars, storage);

    // Here the string is full, so the append must grow it. Doubling 1 gives 2, which is also
    // exactly what "x7" needs.
    Make(&t, "x", 1);
    ASSERT_NE(ZetStringAppendFormatted(&t, "%d", 7), nullptr);
    EXPECT_EQ(Str(&t), "x7");
    EXPECT_EQ(t.capacity, 2u);
}

TEST_F(StringTest, FormattedFamilies) {
    // Wrapping each call in a function lets calls with different format arguments share one table.
    // Every row starts from "hello world", 11 characters long. In "replace end" the count 99 is
    // clipped to the 5 characters after position 6.
    struct Case {
        const char *name;
        std::function<ZetString *(ZetString *)> op;
        const char *expected;
    } cases[] = {
        {"assign", [](ZetString *x) { return ZetStringAssignFormatted(x, "<%s>", "ab"); }, "<ab>"},
        {"append", [](ZetString *x) { return ZetStringAppendFormatted(x, "%03u", 5u); }, "hello world005"},
        {"insert mid", [](ZetString *x) { return ZetStringInsertFormatted(x, 5, "%c", ','); }, "hello, world"},
        {"insert end", [](ZetString *x) { return ZetStringInsertFormatted(x, 11, "%s", "!"); }, "hello world!"},
        {"replace mid", [](ZetString *x) { return ZetStringReplaceFormatted(x, 0, 5, "%s", "goodbye"); },
         "goodbye world"},
        {"replace end", [](ZetString *x) { return ZetStringReplaceFormatted(x, 6, 99, "%d", -1); }, "hello -1"},
        {"replace by empty", [](ZetString *x) { return ZetStringReplaceFormatted(x, 0, 6, "%s", ""); }, "world"},
    };
    for (const Case &c : cases) {
        // At capacity 11 the string is full, so rows that lengthen the text must reallocate. At 40
        // they have room to work in place. Both routes must give the same text.
        for (ZetSizeT capacity : {11, 40}) {
            Make(&s, "hello world", capacity);
            ASSERT_NE(c.op(&s), nullptr) << c.name;
            EXPECT_EQ(Str(&s), c.expected) << c.name << " capacity " << capacity;
            // Shows that the terminator moved with the text; after "replace by empty" a stale tail
            // would make strlen larger than the length.
            EXPECT_EQ(strlen(ZetStringCStr(&s)), s.length);
            ZetStringDestruct(&s);
        }
    }
    // Inserting at the length is allowed, as "insert end" shows, but position 6 in a text of 5 is
    // not.
    Make(&s, "hello", 5);
    EXPECT_EQ(ZetStringInsertFormatted(&s, 6, "%d", 1), nullptr);
}

TEST_F(StringTest, FailedFormattedAssignKeepsText) {
    Make(&s, "hello", 5);
    // Both results, 13 and 14 characters long, exceed the capacity of 5, so each call has to
    // allocate. The failure is armed again before the second call because the first one used it
    // up.
    heap.failNext(1);
    EXPECT_EQ(ZetStringAssignFormatted(&s, "%s", "a longer text"), nullptr);
    EXPECT_EQ(Str(&s), "hello");
    heap.failNext(1);
    EXPECT_EQ(ZetStringAppendFormatted(&s, "%s", " and more"), nullptr);
    EXPECT_EQ(Str(&s), "hello");
}

TEST_F(StringTest, FormattingErrorsChangeNothing) {
    // In the C locale a wide character above 0x7F cannot be converted: the
    // formatter reports an error instead of a length.
    const wchar_t bad[] = {(wchar_t)0x100, 0};
    EXPECT_EQ(ZetStringConstructFormatted(&s, heap, "%ls", bad), nullptr);
    // Capacity 20 leaves room to format in place, and the "x" before the bad argument could be
    // written before the error appears. The old text must nevertheless come through whole.
    Make(&s, "hello", 20);
    EXPECT_EQ(ZetStringAppendFormatted(&s, "x%ls", bad), nullptr);
    EXPECT_EQ(Str(&s), "hello");
    EXPECT_EQ(ZetStringAssignFormatted(&s, "x%ls", bad), nullptr);
    EXPECT_EQ(ZetStringReplaceFormatted(&s, 1, 2, "x%ls", bad), nullptr);
    EXPECT_EQ(Str(&s), "hello");
    EXPECT_EQ(s.capacity, 20u);
}

TEST_F(StringTest, SelfOverlappingEditsMatchCopies) {
    // Each edit takes its source from the string's own text; the result must
    // equal the same edit with a separate copy of that text.
    struct Case {
        // One replace call covers every kind of edit: count 0 inserts, position 10 appends, and
        // position 0 with count 10 assigns. In the first row, replacing the "2" by "012345" gives
        // "010123453456789".
        const char *name;
        ZetSizeT position, count, srcPosition, srcCount;
    } cases[] = {
        {"replace by own prefix, growing", 2, 1, 0, 6},
        {"replace by own tail, growing", 1, 1, 4, 6},
        {"replace by straddling range, growing", 2, 2, 1, 5},
        {"replace by own tail, shrinking", 0, 5, 6, 2},
        {"insert own text at start", 0, 0, 0, 10},
        {"insert own middle in middle", 5, 0, 3, 4},
        {"assign own suffix", 0, 10, 3, 7},
        {"append own text", 10, 0, 0, 10},
    };
    for (const Case &c : cases) {
        // Capacity 10 makes the growing rows move to a new block. Capacity 64 edits in place,
        // where shifting the tail could overwrite source characters that are still to be read.
        for (ZetSizeT capacity : {10, 64}) {
            Make(&s, "0123456789", capacity);
            ASSERT_NE(ZetStringConstructCopy(&t, &s), nullptr);
            ASSERT_NE(ZetStringReplaceSubstring(&s, c.position, c.count, &s, c.srcPosition, c.srcCount), nullptr);
            std::string expected = "0123456789";
            expected.replace(c.position, c.count, std::string("0123456789").substr(c.srcPosition, c.srcCount));
            EXPECT_EQ(Str(&s), expected) << c.name << " capacity " << capacity;
            // Puts the original text back, then repeats the edit with t as the source. Nothing
            // overlaps this time, so a failure in only the first half points at the overlap
            // handling.
            ASSERT_TRUE(ZetStringAssign(&s, &t));
            ASSERT_NE(ZetStringReplaceSubstring(&s, c.position, c.count, &t, c.srcPosition, c.srcCount), nullptr);
            EXPECT_EQ(Str(&s), expected) << c.name << " from a copy";
            ZetStringDestruct(&s);
            ZetStringDestruct(&t);
        }
    }
    Make(&s, "abc", 3);
    EXPECT_EQ(ZetStringAssign(&s, &s), &s);
    EXPECT_EQ(Str(&s), "abc");
}

TEST_F(StringTest, ReserveShrinksAndDoubles) {
    // Each round starts at length and capacity 5. A request for 10 is met exactly, 7 is raised to
    // the doubled capacity 10, and 2 stops at the length, 5.
    struct Case {
        ZetSizeT request, capacity;
    } cases[] = {{10, 10}, {7, 10}, {2, 5}};
    for (const Case &c : cases) {
        ASSERT_NE(ZetStringConstructCStr(&s, "hello", heap), nullptr);
        ASSERT_TRUE(ZetStringReserve(&s, c.request));
        EXPECT_EQ(s.capacity, c.capacity) << c.request;
        EXPECT_EQ(Str(&s), "hello");
        ZetStringDestruct(&s);
    }
    ZetStringConstructDefault(&s, heap);
    // Reserving for an empty string must also write a terminator. Reserving 0 while it is empty
    // gives the block back and returns chars to null.
    ASSERT_TRUE(ZetStringReserve(&s, 4));
    EXPECT_STREQ(s.chars, "");
    ASSERT_TRUE(ZetStringReserve(&s, 0));
    EXPECT_EQ(s.chars, nullptr);
    EXPECT_EQ(heap.liveBlocks(), 0u);
}

TEST_F(StringTest, ReserveThenAddLength) {
    ZetStringConstructDefault(&s, heap);
    ASSERT_TRUE(ZetStringReserve(&s, 8));
    // The caller may write straight into reserved space and then claim it with ZetStringAddLength.
    // The memcpy brings no terminator, so the string calls must supply it. Claiming 5 more would
    // make 9, above the capacity of 8.
    memcpy(s.chars, "abcd", 4);
    ASSERT_NE(ZetStringAddLength(&s, 4), nullptr);
    EXPECT_STREQ(ZetStringCStr(&s), "abcd");
    EXPECT_EQ(ZetStringAddLength(&s, 5), nullptr) << "past the capacity";
}

TEST_F(StringTest, EraseClipsAndRejectsPastEnd) {
    ASSERT_NE(ZetStringConstructCStr(&s, "hello", heap), nullptr);
    // Position 6 is past the length and fails. Position 5 is the end itself, which succeeds and
    // removes nothing.
    EXPECT_EQ(ZetStringErase(&s, 6, 1), nullptr);
    EXPECT_EQ(ZetStringErase(&s, 5, 1), &s);
    EXPECT_EQ(Str(&s), "hello");
    EXPECT_EQ(ZetStringErase(&s, 3, 100), &s);
    EXPECT_EQ(Str(&s), "hel");
    // The returned pointer designates the character that moved into the gap: removing "e" from
    // "hel" leaves it at "l".
    char *at = ZetStringEraseChar(&s, ZetStringCStr(&s) + 1);
    EXPECT_EQ(*at, 'l');
    EXPECT_EQ(Str(&s), "hl");
    EXPECT_EQ(s.capacity, 5u) << "erasing keeps the storage";
}

TEST_F(StringTest, IteratorInsertsAndResize) {
    ASSERT_NE(ZetStringConstructCStr(&s, "ac", heap), nullptr);
    // The string is full at 2 characters, so the insert reallocates and older pointers into it
    // die. Use the returned pointer, or fetch the text again as the next insert does.
    char *at = ZetStringInsertCharAt(&s, ZetStringCStr(&s) + 1, 'b');
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(*at, 'b');
    const char digits[] = "12";
    // The range is half open, so digits + 2 leaves out the array's own terminator.
    ASSERT_TRUE(ZetStringInsertRangeAt(&s, ZetStringCStr(&s) + 3, digits, digits + 2));
    EXPECT_EQ(Str(&s), "abc12");
    // Shrinking ignores the fill character; only the positions added by growing receive it.
    ASSERT_TRUE(ZetStringResize(&s, 2, '?'));
    EXPECT_EQ(Str(&s), "ab");
    ASSERT_TRUE(ZetStringResize(&s, 5, '.'));
    EXPECT_EQ(Str(&s), "ab...");
    ASSERT_NE(ZetStringAppendChars(&s, 0, 'x'), nullptr);
    ASSERT_NE(ZetStringAppendChars(&s, 2, 'x'), nullptr);
    EXPECT_EQ(Str(&s), "ab...xx");
    ZetStringClear(&s);
    EXPECT_EQ(Str(&s), "");
    EXPECT_NE(s.capacity, 0u);
}

TEST_F(StringTest, CompareIsUnsignedThenByLength) {
    // Bytes compare as unsigned: 0xE9 is 233 and sorts after "z", 122, whereas a signed char would
    // put it first. When one text is a prefix of the other, the shorter sorts first.
    struct Case {
        const char *a, *b;
        int sign;
    } cases[] = {{"ab", "abc", -1}, {"b", "abc", 1}, {"\xE9", "z", 1}, {"abc", "abc", 0}, {"", "", 0}, {"", "a", -1}};
    for (const Case &c : cases) {
        ASSERT_NE(ZetStringConstructCStr(&s, c.a, heap), nullptr);
        ASSERT_NE(ZetStringConstructCStr(&t, c.b, heap), nullptr);
        const int r = ZetStringCompare(&s, &t);
        // Reduces the result to -1, 0 or 1, because only its sign matters.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
        const int rc = ZetStringCompareCStr(&s, c.b);
        EXPECT_EQ((rc > 0) - (rc < 0), c.sign);
        EXPECT_EQ(ZetStringEqual(&s, &t), c.sign == 0);
        EXPECT_EQ(ZetStringEqualCStr(&s, c.b), c.sign == 0);
        ZetStringDestruct(&s);
        ZetStringDestruct(&t);
    }
}

TEST_F(StringTest, HashValues) {
    // The hash starts at 0, and each step multiplies by 33 and adds the character as a signed
    // value: "ab" gives 97 * 33 + 98 = 3299. Byte 0xFF therefore adds -1, which wraps to
    // 0xFFFFFFFF, and 0x80 subtracts 128. Hashing unsigned bytes would change these values.
    struct Case {
        const char *text;
        uint32_t hash;
    } cases[] = {{"", 0u}, {"a", 97u}, {"ab", 3299u}, {"\xFF", 0xFFFFFFFFu}, {"a\x80", 97u * 33u - 128u}};
    for (const Case &c : cases) {
        ASSERT_NE(ZetStringConstructCStr(&s, c.text, heap), nullptr);
        EXPECT_EQ(ZetStringHash(&s), c.hash) << c.text;
        ZetStringDestruct(&s);
    }
}

TEST_F(StringTest, Searches) {
    ASSERT_NE(ZetStringConstructCStr(&s, "x,y,z", heap), nullptr);
    // The commas sit at 1 and 3. Backward searches start at the given position, with
    // ZET_STRING_NPOS standing for the end, so starting at 2 finds only the comma at 1.
    EXPECT_EQ(ZetStringFindLastOf(&s, ZET_STRING_NPOS, ",", 1), 3u);
    EXPECT_EQ(ZetStringFindLastOf(&s, 2, ",", 1), 1u);
    EXPECT_EQ(ZetStringFindLastOf(&s, 0, ",", 1), ZET_STRING_NPOS);
    EXPECT_EQ(ZetStringFindLastOf(&s, ZET_STRING_NPOS, ",", 0), ZET_STRING_NPOS);
    EXPECT_EQ(ZetStringFindChar(&s, 2, ','), 3u);
    EXPECT_EQ(ZetStringFindChar(&s, 5, 'z'), ZET_STRING_NPOS);
    // The earliest match in the text wins, not the first character of the set: "y" at 2 comes
    // before "z" at 4.
    EXPECT_EQ(ZetStringFindFirstOf(&s, 0, "zy", 2), 2u);
    EXPECT_EQ(ZetStringFindFirstOf(&s, 0, "", 0), ZET_STRING_NPOS) << "an empty set never matches";
    EXPECT_EQ(ZetStringFindFirstNotOf(&s, 1, "", 0), 1u) << "an empty set is left at once";
    EXPECT_EQ(ZetStringFindFirstNotOf(&s, 0, "x,", 2), 2u);
    EXPECT_EQ(ZetStringFindFirstNotOfChar(&s, 1, ','), 2u);
    EXPECT_EQ(ZetStringRFindChar(&s, ZET_STRING_NPOS, 'x'), 0u);
    ZetStringConstructDefault(&t, heap);
    EXPECT_EQ(ZetStringRFindChar(&t, ZET_STRING_NPOS, 'x'), ZET_STRING_NPOS);
    EXPECT_EQ(ZetStringFindFirstNotOfString(&s, 0, &t), 0u);
}

TEST_F(StringTest, SwapExchangesAllocators) {
    ZetTestAllocator other;
    ASSERT_NE(ZetStringConstructCStr(&s, "one", heap), nullptr);
    ASSERT_NE(ZetStringConstructCStr(&t, "two", other), nullptr);
    EXPECT_TRUE(ZetStringSwap(&s, &t));
    EXPECT_EQ(s.allocator, other.get());
    EXPECT_EQ(Str(&s), "two");
    // After the swap s owns a block of other, which ends with this test, so it is released here.
    // The block now in t belongs to heap and can wait for TearDown.
    ZetStringDestruct(&s);
}

TEST_F(StringTest, FromBufferTakesOwnership) {
    // The buffer must come from the same allocator that is passed to the constructor, since
    // destructing the string returns it there. Of its 8 bytes one is kept for the terminator,
    // hence capacity 7.
    char *buffer = static_cast<char *>(ZetAllocatorAllocate(heap, 8));
    memcpy(buffer, "abc", 3);
    ASSERT_NE(ZetStringConstructFromBuffer(&s, buffer, 3, 8, heap), nullptr);
    EXPECT_EQ(s.capacity, 7u);
    EXPECT_EQ(Str(&s), "abc");
}

TEST_F(StringTest, VersionFormat) {
    ZetStringConstructDefault(&s, heap);
    // The number is printed byte by byte from the highest down, each as unsigned, so 0xFF reads
    // 255. The second call replaces the earlier text instead of adding to it.
    ASSERT_TRUE(ZetVersionFormatString(0x01020304u, &s));
    EXPECT_EQ(Str(&s), "1.2.3.4");
    ASSERT_TRUE(ZetVersionFormatString(0xFF000003u, &s));
    EXPECT_EQ(Str(&s), "255.0.0.3");
}

} // namespace
