// Fonts on DejaVu Sans: every measured advance, in cell heights, agrees with the
// face's own tables as fontTools reads them (hmtx advance over hhea ascent minus
// descent); unmapped units give the default glyph; invalid UTF-8 cannot render.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "appframework/ZetUi.h"
#include "appframework/ZetUiFont.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetToolRun.h"

namespace {

// ZetUiInitialize runs once for the suite and its counterpart after the last test, so each test
// must destruct the fonts it took before returning. The allocator is new for each test.
class UiFont : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(ZetUiInitialize()); }
    static void TearDownTestSuite() { ZetUiUninitialize(); }
    ZetTestAllocator allocator_;
};

// The script asks fontconfig for the regular face's file and prints one pair of code and advance
// per mapped unit, the advance divided by ascent minus descent. Codes from 0x10000 up are left out
// because ZetUiFontFindGlyph takes a 16-bit unit.
TEST_F(UiFont, AdvancesAgreeWithFontToolsOnDejaVuSans) {
    const std::string script =
        "import subprocess\n"
        "from fontTools.ttLib import TTFont\n"
        "path = subprocess.check_output(['fc-match', '-f', '%{file}', 'DejaVu Sans:weight=80:slant=0']).decode()\n"
        "f = TTFont(path)\n"
        "cell = f['hhea'].ascent - f['hhea'].descent\n"
        "cmap = f.getBestCmap()\n"
        "for code in sorted(cmap):\n"
        "    if code < 0x10000:\n"
        "        print(code, f['hmtx'][cmap[code]][0] / cell)\n";
    // The Debian package python3-fonttools serves the system interpreter.
    const auto [status, printed] = ZetRunToolOnDocuments({script}, "/usr/bin/python3");
    // The script prints thousands of lines, so a failure shows just the first 2000 characters.
    ASSERT_EQ(status, 0) << printed.substr(0, 2000);
    ZetSharedPtr font;
    ASSERT_NE(ZetUiFontGet(&font, "DejaVu Sans", 0, allocator_), nullptr);
    EXPECT_STREQ(ZetUiFontGetName(&font), "DejaVu Sans");
    EXPECT_EQ(ZetUiFontGetStyle(&font), 0u);
    EXPECT_NE(ZetUiFontGetHandle(&font), nullptr);
    std::istringstream lines(printed);
    unsigned code;
    double advance;
    size_t count = 0;
    while (lines >> code >> advance) {
        const ZetUiGlyph *glyph = ZetUiFontFindGlyph(&font, (uint16_t)code);
        // EXPECT lets the walk go on past a missing glyph and report the others too; the null
        // check below then guards the dereference.
        EXPECT_NE(glyph, nullptr) << "U+" << std::hex << code;
        if (glyph != nullptr) {
            EXPECT_NEAR(glyph->advance, advance, 0.001) << "U+" << std::hex << code;
        }
        count++;
    }
    // Without this count, output that could not be parsed would end the loop at once and the test
    // would pass with nothing compared.
    EXPECT_GT(count, 3000u);
    // Ascent and descent are the extremes of the glyphs seen.
    EXPECT_GT(ZetUiFontGetAscent(&font), 0.5f);
    // The descent is signed, negative below the baseline.
    EXPECT_LT(ZetUiFontGetDescent(&font), -0.1f);
    ZetSharedPtrDestruct(&font);
}

TEST_F(UiFont, UnmappedUnitsGiveTheDefaultGlyph) {
    ZetSharedPtr font;
    ASSERT_NE(ZetUiFontGet(&font, nullptr, 0, allocator_), nullptr);
    EXPECT_EQ(ZetUiFontGetName(&font), nullptr);
    // U+E000 is private use: no glyph in the default faces.
    EXPECT_FALSE(ZetUiFontHasGlyph(&font, 0xe000));
    // Find reports a missing glyph as null, whereas Get below answers the same unit with the
    // default glyph.
    EXPECT_EQ(ZetUiFontFindGlyph(&font, 0xe000), nullptr);
    const ZetUiGlyph *fallback = ZetUiFontGetGlyph(&font, 0xe000);
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback, static_cast<const ZetUiFont *>(ZetSharedPtrGet(&font))->defaultGlyph);
    EXPECT_TRUE(ZetUiFontHasGlyph(&font, 'A'));
    EXPECT_NE(ZetUiFontGetGlyph(&font, 'A'), fallback);
    EXPECT_EQ(ZetUiFontGetKerning(&font, 'A', 'V'), 0.0f);

    EXPECT_TRUE(ZetUiFontCanRenderUtf8(&font, "Caf\xc3\xa9"));
    // The lead byte c3 needs a continuation byte and the string ends instead.
    EXPECT_FALSE(ZetUiFontCanRenderUtf8(&font, "Caf\xc3"));
    // The bytes ee 80 80 are well-formed UTF-8 for U+E000, so this refusal comes from the missing
    // glyph and not from the encoding.
    EXPECT_FALSE(ZetUiFontCanRenderUtf8(&font, "\xee\x80\x80"));
    // Wide strings carry no length here; the zero unit ends them.
    const uint16_t wide[] = {'o', 'k', 0};
    const uint16_t unmapped[] = {'o', 0xe000, 0};
    EXPECT_TRUE(ZetUiFontCanRenderWide(&font, wide));
    EXPECT_FALSE(ZetUiFontCanRenderWide(&font, unmapped));
    ZetSharedPtrDestruct(&font);
}

TEST_F(UiFont, StylesAndDefaultReplacement) {
    ZetSharedPtr bold, marker, previous, current;
    ASSERT_NE(ZetUiFontGet(&bold, "DejaVu Sans", ZET_UI_FONT_BOLD | ZET_UI_FONT_UNDERLINE, allocator_), nullptr);
    EXPECT_EQ(ZetUiFontGetStyle(&bold), ZET_UI_FONT_BOLD | ZET_UI_FONT_UNDERLINE);
    // The bold face is wider than the regular one.
    ASSERT_NE(ZetUiFontGet(&marker, ZetUiFontDefaultFace, 0, allocator_), nullptr);
    EXPECT_EQ(ZetUiFontGetName(&marker), nullptr);
    EXPECT_GT(ZetUiFontGetGlyph(&bold, 'm')->advance, ZetUiFontGetGlyph(&marker, 'm')->advance);

    // Holding the present default lets the test put it back below; the default outlives this test
    // and would otherwise stay bold for later ones.
    ASSERT_NE(ZetUiFontGet(&previous, nullptr, 0, allocator_), nullptr);
    ZetUiFontSetDefault(&bold);
    ASSERT_NE(ZetUiFontGet(&current, nullptr, 0, allocator_), nullptr);
    // The same object is expected, not an equal font: a null name hands out the default itself.
    EXPECT_EQ(ZetSharedPtrGet(&current), ZetSharedPtrGet(&bold));
    ZetUiFontSetDefault(&previous);
    for (ZetSharedPtr *p : {&bold, &marker, &previous, &current})
        ZetSharedPtrDestruct(p);
}

} // namespace
