// Texts and labels: the two text forms convert once and as Python's codecs do,
// label copies share the picture and never the renderer's cache, and the vector
// equality of texts and labels is identity.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "Os/ZetMemory.h"
#include "appframework/ZetUi.h"
#include "appframework/ZetUiFont.h"
#include "appframework/ZetUiLabel.h"
#include "appframework/ZetUiText.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetToolRun.h"

namespace {

class UiText : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(ZetUiInitialize()); }
    static void TearDownTestSuite() { ZetUiUninitialize(); }

    // Copies by the reported length, so comparisons cover the units without the terminator and
    // also check that length.
    std::vector<uint16_t> Wide(ZetUiText *text) {
        const ZetWideChar *w = ZetUiTextGetWide(text);
        return std::vector<uint16_t>(w, w + ZetUiTextGetWideLength(text));
    }

    ZetTestAllocator allocator_;
};

TEST_F(UiText, Utf8ReadAsUtf16ConvertsOnceAndBack) {
    ZetUiText text;
    // Six bytes make three units: 61 is one byte, c3 a9 is U+00E9 and e2 82 ac is U+20AC. No alpha
    // is passed, and the text starts opaque.
    ASSERT_NE(ZetUiTextConstruct(&text, "a\xc3\xa9\xe2\x82\xac", nullptr, 1, 2, 3, allocator_), nullptr);
    EXPECT_EQ(text.alpha, 255);
    // Construction leaves the wide form unmade; the first ZetUiTextGetWide converts it.
    EXPECT_EQ(text.utf16Valid, 0);
    const ZetWideChar *first = ZetUiTextGetWide(&text);
    // Taken after the first read, so the conversion's own allocation is not counted against the
    // second.
    const size_t allocations = allocator_.allocations();
    EXPECT_EQ(ZetUiTextGetWide(&text), first);
    EXPECT_EQ(allocator_.allocations(), allocations) << "a second read must not convert again";
    EXPECT_EQ(Wide(&text), (std::vector<uint16_t>{0x61, 0xe9, 0x20ac}));

    const ZetWideChar replacement[] = {0x4e2d, 0x41, 0};
    ASSERT_TRUE(ZetUiTextSetWide(&text, replacement));
    // Setting one form makes the other stale until it is next asked for, which is what the two
    // valid flags track.
    EXPECT_EQ(text.utf8Valid, 0);
    // The literal is split because a hex escape takes as many hex digits as follow, and the A
    // would become part of it.
    EXPECT_STREQ(ZetUiTextGetCStr(&text), "\xe4\xb8\xad" "A");
    EXPECT_EQ(text.utf8Valid, 1);
    // Formatting writes the UTF-8 form, so the wide form read next must be converted afresh and
    // not be the earlier replacement.
    ASSERT_TRUE(ZetUiTextSetFormatted(&text, "%d-%s", 42, "x"));
    EXPECT_EQ(Wide(&text), (std::vector<uint16_t>{'4', '2', '-', 'x'}));
    ZetUiTextDestruct(&text);
}

TEST_F(UiText, ConversionsAgreeWithPythonCodecs) {
    // UTF-8 inputs (hex) read as UTF-16, and UTF-16 inputs written as UTF-8; the
    // converter takes the BMP only, one unit per sequence, surrogates passed through.
    const std::vector<std::string> utf8 = {"", "41", "c3a9", "e282ac", "eda080", "eda080edb080", "f09f9880",
                                           "c3", "e282", "80", "ff", "41c328", "e4b8ad41"};
    // The last row sits on the edges of the encoded lengths: 0x7f takes one byte, 0x80 and 0x7ff
    // two, 0x800 and 0xffff three. The pair d83d de00 is written as two sequences of three bytes,
    // not one of four.
    const std::vector<std::vector<uint16_t>> utf16 = {
        {0x41}, {0xd83d, 0xde00}, {0xdc00}, {0xd800, 0x41}, {0xffff, 0x7ff, 0x800, 0x80, 0x7f}};
    // The Python side answers an empty line both for malformed input and for a code above 0xffff,
    // such as f09f9880, which is U+1F600. The converter is therefore expected to give an empty
    // text in those cases, even where valid bytes come first, as in 41c328.
    std::ostringstream script;
    script << "import binascii\n"
              "def decode(h):\n"
              "    try:\n"
              "        s = binascii.unhexlify(h).decode('utf-8', 'surrogatepass')\n"
              "    except UnicodeDecodeError:\n"
              "        return ''\n"
              "    return '' if any(ord(c) > 0xffff for c in s) else ' '.join('%x' % ord(c) for c in s)\n";
    // Each input prints exactly one line, UTF-8 inputs first; the loops below read the lines in
    // that same order, so the two sides must be changed together.
    for (const std::string &h : utf8)
        script << "print(decode('" << h << "'))\n";
    for (const auto &units : utf16) {
        script << "print(''.join(chr(u) for u in [";
        for (uint16_t u : units)
            script << u << ",";
        script << "]).encode('utf-8', 'surrogatepass').hex())\n";
    }
    const auto [status, printed] = ZetRunToolOnDocuments({script.str()}, "python3");
    ASSERT_EQ(status, 0) << printed;
    std::istringstream lines(printed);
    std::string expected;
    for (const std::string &h : utf8) {
        // getline keeps the empty lines that stand for refused input; extraction with >> would
        // skip them and shift later answers.
        std::getline(lines, expected);
        std::string bytes;
        // Two hex digits make one byte. Writing the bound as i + 1 keeps the empty input from
        // wrapping an unsigned subtraction.
        for (size_t i = 0; i + 1 < h.size(); i += 2)
            bytes += char(std::stoi(h.substr(i, 2), nullptr, 16));
        ZetUiText text;
        ASSERT_NE(ZetUiTextConstruct(&text, bytes.c_str(), nullptr, 0, 0, 0, allocator_), nullptr);
        std::ostringstream mine;
        for (uint16_t u : Wide(&text))
            mine << (mine.tellp() > 0 ? " " : "") << std::hex << u;
        EXPECT_EQ(mine.str(), expected) << "UTF-8 " << h;
        ZetUiTextDestruct(&text);
    }
    for (const auto &units : utf16) {
        std::getline(lines, expected);
        ZetUiText text;
        ASSERT_NE(ZetUiTextConstruct(&text, "", nullptr, 0, 0, 0, allocator_), nullptr);
        // ZetUiTextSetWide is given no length, so the units need a closing zero.
        std::vector<uint16_t> terminated = units;
        terminated.push_back(0);
        ASSERT_TRUE(ZetUiTextSetWide(&text, terminated.data()));
        std::ostringstream mine;
        // Going through uint8_t stops bytes from 0x80 up being sign-extended, and printing the two
        // halves separately matches Python's two digits per byte.
        for (const char *c = ZetUiTextGetCStr(&text); *c != 0; c++)
            mine << std::hex << (((unsigned)(uint8_t)*c) >> 4) << (((unsigned)(uint8_t)*c) & 15);
        EXPECT_EQ(mine.str(), expected);
        ZetUiTextDestruct(&text);
    }
}

TEST_F(UiText, CopySharesFontAndCurrentFormsNotCache) {
    ZetSharedPtr defaultFont;
    ASSERT_NE(ZetUiFontGet(&defaultFont, nullptr, 0, allocator_), nullptr);
    ZetUiText text;
    ASSERT_NE(ZetUiTextConstruct(&text, "abc", nullptr, 9, 8, 7, allocator_), nullptr);
    // With a null font the text takes the default one, the same object.
    EXPECT_EQ(ZetSharedPtrGet(&text.font), ZetSharedPtrGet(&defaultFont));
    // A recognisable value, so that the zeros expected in the copy prove the cache was reset and
    // not merely empty in the source.
    text.cache[1] = 1234;
    text.alpha = 77;
    ZetUiText copy;
    ASSERT_NE(ZetUiTextConstructCopy(&copy, &text), nullptr);
    EXPECT_EQ(copy.cache[0], 0u);
    EXPECT_EQ(copy.cache[1], 0u);
    // The source was never read as UTF-16, so there is no wide form to take over.
    EXPECT_EQ(copy.utf16Valid, 0);
    EXPECT_EQ(copy.alpha, 77);
    EXPECT_EQ(copy.blue, 7);
    EXPECT_EQ(ZetSharedPtrGet(&copy.font), ZetSharedPtrGet(&defaultFont));
    EXPECT_STREQ(ZetUiTextGetCStr(&copy), "abc");
    ZetUiTextDestruct(&copy);
    ZetUiTextDestruct(&text);
    ZetSharedPtrDestruct(&defaultFont);
}

TEST_F(UiText, LabelCopySharesPictureWithoutCache) {
    ZetUiLabel label;
    ZetUiLabelConstruct(&label, 10, 90, 80, 8, allocator_);
    EXPECT_EQ(label.pictureAlignment, 2u);
    EXPECT_EQ(label.secondAlignment, 2u);
    EXPECT_EQ(label.textAlignment, 1u);
    EXPECT_EQ(label.backgroundAlpha, 0u);
    // Two pixels in one row, four bytes each.
    const uint8_t pixels[2 * 1 * 4] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(ZetUiLabelSetPicture(&label, pixels, 2, 1, 55));
    EXPECT_EQ(memcmp(label.pixels, pixels, sizeof pixels), 0);
    ZetUiText text;
    ASSERT_NE(ZetUiTextConstruct(&text, "caption", nullptr, 255, 255, 255, allocator_), nullptr);
    ASSERT_TRUE(ZetVector_ZetUiTextPushBack(&label.texts, &text));
    // The vector keeps its own copy: the caption is still read from the label's texts after this
    // one is gone.
    ZetUiTextDestruct(&text);
    // The address serves just as a non-null marker for the cache pointer; nothing reads the
    // integer.
    int node = 0;
    label.cacheNode = &node;

    ZetUiLabel copy;
    ASSERT_NE(ZetUiLabelConstructCopy(&copy, &label), nullptr);
    EXPECT_EQ(copy.pictureBlock, label.pictureBlock);
    EXPECT_EQ(copy.pixels, label.pixels);
    // One count for each label: the copy takes a share of the block and does not duplicate the
    // pixels.
    EXPECT_EQ(copy.pictureBlock->refCount.load(), 2);
    EXPECT_EQ(copy.cacheNode, nullptr);
    EXPECT_EQ(copy.pictureValue, 55u);
    ASSERT_EQ(ZetVector_ZetUiTextSize(&copy.texts), 1u);
    EXPECT_STREQ(ZetUiTextGetCStr(ZetVector_ZetUiTextAt(&copy.texts, 0)), "caption");

    // Equal contents, separate vectors: not equal. Two empty vectors, or one with itself: equal.
    EXPECT_FALSE(ZetVector_ZetUiTextEqual(&copy.texts, &label.texts));
    // Comparing a vector with itself is the one case where non-empty vectors are equal.
    EXPECT_TRUE(ZetVector_ZetUiTextEqual(&label.texts, &label.texts));
    ZetVector_ZetUiLabel a, b;
    ZetVector_ZetUiLabelConstructDefault(&a, allocator_);
    ZetVector_ZetUiLabelConstructDefault(&b, allocator_);
    EXPECT_TRUE(ZetVector_ZetUiLabelEqual(&a, &b));
    ASSERT_TRUE(ZetVector_ZetUiLabelPushBack(&a, &label));
    ASSERT_TRUE(ZetVector_ZetUiLabelPushBack(&b, &label));
    EXPECT_FALSE(ZetVector_ZetUiLabelEqual(&a, &b));
    // The label pushed had its cacheNode set, so the null here shows that entering a vector drops
    // the cache as copying does.
    EXPECT_EQ(ZetVector_ZetUiLabelAt(&a, 0)->cacheNode, nullptr);
    // Both vectors go before the count is read below, so that their labels no longer share the
    // picture block.
    ZetVector_ZetUiLabelDestruct(&a);
    ZetVector_ZetUiLabelDestruct(&b);

    // A new picture releases the old block; an empty one holds none.
    ASSERT_TRUE(ZetUiLabelSetPicture(&label, nullptr, 0, 0, 0));
    EXPECT_EQ(label.pictureBlock, nullptr);
    EXPECT_EQ(copy.pictureBlock->refCount.load(), 1);
    // Makes the next allocation fail. ZetUiLabelSetPicture must get its new block before it
    // touches the old picture or its value, or the label would be left half changed.
    allocator_.failNext(1);
    EXPECT_FALSE(ZetUiLabelSetPicture(&copy, pixels, 2, 1, 0));
    EXPECT_EQ(copy.pictureValue, 55u) << "a failed picture leaves the old one";
    ZetUiLabelDestruct(&copy);
    ZetUiLabelDestruct(&label);
}

} // namespace
