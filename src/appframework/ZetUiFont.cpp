// Fonts over fontconfig and FreeType. Construction matches the face, opens it at
// 1000 pixels without hinting and measures every mapped code unit below 0x10000
// into the two-level glyph table; the default font is guarded by gDefaultLock.
#include "appframework/ZetUiFont.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "Os/ZetLog.h"
#include "Os/ZetMemory.h"
#include "Os/ZetMutex.h"
#include "Os/ZetNamedLogCategory.h"
#include "Os/ZetUtf8.h"

// Turns a family name and style into a measured font and answers glyph queries from its table. A
// build runs from the fontconfig match through opening the FreeType face to measuring, and a
// failure at any stage unwinds whatever was made. Queries afterwards only read the table, so they
// take no lock. Initialise must run before a font is built, since matching uses the module's
// configuration. A finished font no longer needs that configuration, because it owns its face and
// library instance.
const char ZetUiFontDefaultFace[] = "";

namespace {

ZetNamedLogCategory gUiFontUiCategory("ZetUi");

// Pixels per em while measuring. Metrics are divided by the cell height at this same size, so the
// stored values do not depend on it beyond rounding.
constexpr FT_UInt kMeasureSize = 1000;

ZetMutex gDefaultLock;
ZetSharedPtr gDefaultFont;
// The module's own fontconfig configuration, from ZetUiFontInitialize to ZetUiFontUninitialize,
// so nothing of fontconfig's process-wide default outlives the module.
FcConfig *gFontConfig;

const ZetUiFont *FontOf(const ZetSharedPtr *font) { return static_cast<const ZetUiFont *>(ZetSharedPtrGet(font)); }

// Also serves half-built fonts: blocks are zeroed when allocated, so slots never reached are null
// and skipped. Clearing the pointers makes a second call harmless.
void FreeGlyphs(ZetUiFont *font) {
    for (ZetUiGlyph **&block : font->glyphs) {
        if (block == nullptr)
            continue;
        for (ZetSizeT i = 0; i < ZET_UI_FONT_BLOCK_SIZE; i++)
            if (block[i] != nullptr)
                ZetAllocatorDeallocate(font->allocator, block[i], sizeof(ZetUiGlyph));
        ZetAllocatorDeallocate(font->allocator, block, ZET_UI_FONT_BLOCK_SIZE * sizeof(ZetUiGlyph *));
        block = nullptr;
    }
    if (font->defaultGlyph != nullptr) {
        ZetAllocatorDeallocate(font->allocator, font->defaultGlyph, sizeof(ZetUiGlyph));
        font->defaultGlyph = nullptr;
    }
}

// The face goes first, because FT_Done_FreeType destroys the faces of its library and would leave
// the handle dangling.
void CloseFace(ZetUiFont *font) {
    if (font->handle != nullptr)
        FT_Done_Face(static_cast<FT_Face>(font->handle));
    if (font->library != nullptr)
        FT_Done_FreeType(static_cast<FT_Library>(font->library));
    font->handle = font->library = nullptr;
}

// The file and face index fontconfig picks for the family, weight and slant.
bool MatchFace(const char *family, uint32_t style, ZetString *file, int *index, ZetAllocator *allocator) {
    // When this returns true the caller owns the string in file and must destruct it; otherwise
    // there is nothing to release. Underline and strike-out bits play no part in the match.
    FcPattern *pattern = FcPatternCreate();
    if (pattern == nullptr)
        return false;
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8 *>(family));
    FcPatternAddInteger(pattern, FC_WEIGHT, (style & ZET_UI_FONT_BOLD) ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, (style & ZET_UI_FONT_ITALIC) ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    // FcFontMatch expects both substitutions to have been applied to the pattern. It returns the
    // nearest font, so an unknown family usually yields a substitute rather than a failure.
    FcConfigSubstitute(gFontConfig, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern *match = FcFontMatch(gFontConfig, pattern, &result);
    FcPatternDestroy(pattern);
    bool found = false;
    FcChar8 *path = nullptr;
    // The path belongs to the match, so it is copied into file before the match is destroyed.
    if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch) {
        if (FcPatternGetInteger(match, FC_INDEX, 0, index) != FcResultMatch)
            *index = 0;
        found = ZetStringConstructCStr(file, reinterpret_cast<const char *>(path), allocator) != nullptr;
    }
    if (match != nullptr)
        FcPatternDestroy(match);
    return found;
}

// Loads one glyph's metrics, in cell heights, and widens the font's ascent and descent.
ZetUiGlyph *MeasureGlyph(ZetUiFont *font, FT_Face face, FT_UInt index, float cell) {
    if (FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0)
        return nullptr;
    auto *glyph = static_cast<ZetUiGlyph *>(ZetAllocatorAllocate(font->allocator, sizeof(ZetUiGlyph)));
    if (glyph == nullptr)
        return nullptr;
    const FT_Glyph_Metrics &m = face->glyph->metrics;
    // FreeType reports these metrics in 1/64 pixel. With a cell of 1150 pixels, an advance of
    // 36800 becomes 36800 / (64 * 1150) = 0.5 cell heights.
    const float scale = 1.0f / (64.0f * cell);
    glyph->left = (float)m.horiBearingX * scale;
    glyph->top = (float)m.horiBearingY * scale;
    glyph->right = (float)(m.horiBearingX + m.width) * scale;
    // Height is measured down from the top bearing, so the result is negative for a glyph reaching
    // below the baseline.
    glyph->bottom = (float)(m.horiBearingY - m.height) * scale;
    glyph->advance = (float)m.horiAdvance * scale;
    font->ascent = std::max(font->ascent, glyph->top);
    font->descent = std::min(font->descent, glyph->bottom);
    return glyph;
}

// Needs the pixel size set beforehand, since y_scale comes from the face's active size. Returning
// false may leave the table partly filled; the constructor frees it.
bool MeasureFace(ZetUiFont *font) {
    auto face = static_cast<FT_Face>(font->handle);
    // The size record rounds ascender and descender to whole pixels; scale them here unrounded.
    const float cell = (float)FT_MulFix(face->ascender - face->descender, face->size->metrics.y_scale) / 64.0f;
    if (cell <= 0.0f)
        return false;
    FT_UInt index = 0;
    // FreeType walks the codes in ascending order and sets index to 0 at the end. Stopping at
    // 0x10000 keeps code >> 7 below the 512 blocks. For example, 0xE9 (233) goes to block 1, slot
    // 105.
    for (FT_ULong code = FT_Get_First_Char(face, &index); index != 0 && code < 0x10000;
         code = FT_Get_Next_Char(face, code, &index)) {
        ZetUiGlyph **&block = font->glyphs[code >> 7];
        if (block == nullptr) {
            const ZetSizeT bytes = ZET_UI_FONT_BLOCK_SIZE * sizeof(ZetUiGlyph *);
            block = static_cast<ZetUiGlyph **>(ZetAllocatorAllocate(font->allocator, bytes));
            if (block == nullptr)
                return false;
            memset(block, 0, bytes);
        }
        if ((block[code & 127] = MeasureGlyph(font, face, index, cell)) == nullptr)
            return false;
    }
    // Glyph 0 is measured like the others, so it too can widen the ascent and descent.
    font->defaultGlyph = MeasureGlyph(font, face, 0, cell);
    return font->defaultGlyph != nullptr;
}

// Fills memory the caller owns. On null everything acquired here has been released again, so the
// caller frees only the record itself.
ZetUiFont *ZetUiFontConstruct(ZetUiFont *font, const char *face, uint32_t style, ZetAllocator *allocator) {
    memset(static_cast<void *>(font), 0, sizeof(*font));
    font->style = style;
    font->allocator = allocator;
    // Both bounds start far on the wrong side, so the first measured glyph replaces them.
    font->ascent = -32.0f;
    font->descent = 32.0f;
    // The default face is recognised by its address, not by comparing text.
    const char *name = (face == ZetUiFontDefaultFace || face == nullptr) ? "" : face;
    if (ZetStringConstructCStr(&font->faceName, name, allocator) == nullptr)
        return nullptr;
    ZetString file;
    int index = 0;
    FT_Library library = nullptr;
    FT_Face ftFace = nullptr;
    const bool opened = MatchFace(*name != 0 ? name : "sans-serif", style, &file, &index, allocator);
    if (opened) {
        if (FT_Init_FreeType(&library) == 0) {
            font->library = library;
            if (FT_New_Face(library, ZetStringCStr(&file), index, &ftFace) == 0)
                font->handle = ftFace;
        }
        ZetStringDestruct(&file);
    }
    // The order matters: the null check keeps a face that never opened away from FreeType, and the
    // size must be set before measuring. A width of 0 means the same as the height.
    if (font->handle == nullptr || FT_Set_Pixel_Sizes(ftFace, 0, kMeasureSize) != 0 || !MeasureFace(font)) {
        FreeGlyphs(font);
        CloseFace(font);
        ZetStringDestruct(&font->faceName);
        return nullptr;
    }
    return font;
}

void ZetUiFontDestruct(ZetUiFont *font) {
    FreeGlyphs(font);
    CloseFace(font);
    ZetStringDestruct(&font->faceName);
}

void DeleteFont(void *pointer, ZetAllocator *allocator) {
    ZetUiFontDestruct(static_cast<ZetUiFont *>(pointer));
    ZetAllocatorDeallocate(allocator, pointer, sizeof(ZetUiFont));
}

} // namespace

// With a null face, style and allocator are ignored and the caller gets a share of the current
// default. Any other face builds a separate font on each call; nothing is cached.
ZetSharedPtr *ZetUiFontGet(ZetSharedPtr *font, const char *face, uint32_t style, ZetAllocator *allocator) {
    if (face == nullptr) {
        ZetMutexGuard guard(&gDefaultLock);
        return ZetSharedPtrConstructCopy(font, &gDefaultFont);
    }
    ZetSharedPtrConstructDefault(font);
    auto *built = static_cast<ZetUiFont *>(ZetAllocatorAllocate(allocator, sizeof(ZetUiFont)));
    if (built == nullptr)
        return nullptr;
    if (ZetUiFontConstruct(built, face, style, allocator) == nullptr) {
        ZetAllocatorDeallocate(allocator, built, sizeof(ZetUiFont));
        ZET_LOG_WARNING(gUiFontUiCategory.Get(), "Unable to build the font \"%s\" with style %" PRIu32, face, style);
        return nullptr;
    }
    // Until the shared pointer exists the font is still owned here, so a failure must delete it by
    // hand.
    if (ZetSharedPtrConstruct(font, built, allocator, DeleteFont) == nullptr) {
        DeleteFont(built, allocator);
        return nullptr;
    }
    return font;
}

void ZetUiFontSetDefault(const ZetSharedPtr *font) {
    ZetSharedPtr previous;
    {
        ZetMutexGuard guard(&gDefaultLock);
        // Moves the old share out without touching its count, so the copy below can construct over
        // the slot.
        previous = gDefaultFont;
        ZetSharedPtrConstructCopy(&gDefaultFont, font);
    }
    // The old default may be its last share: freed outside the lock.
    ZetSharedPtrDestruct(&previous);
}

// The configuration comes first because building the default font matches against it, and the lock
// must exist before anyone asks for that font.
ZetBool ZetUiFontInitialize(void) {
    gFontConfig = FcInitLoadConfigAndFonts();
    if (gFontConfig == nullptr) {
        ZET_LOG_ERROR(gUiFontUiCategory.Get(), "Unable to load the font configuration");
        return ZET_FALSE;
    }
    if (ZetMutexConstruct(&gDefaultLock) == nullptr) {
        FcConfigDestroy(gFontConfig);
        return ZET_FALSE;
    }
    ZetSharedPtrConstructDefault(&gDefaultFont);
    ZetSharedPtr font;
    // A non-null face takes the building path; a null one would ask for the default that is only
    // being created here.
    if (ZetUiFontGet(&font, ZetUiFontDefaultFace, 0, ZetAllocatorGetDefault()) == nullptr) {
        ZetMutexDestruct(&gDefaultLock);
        FcConfigDestroy(gFontConfig);
        return ZET_FALSE;
    }
    // Hands the share over to the global, which is why the local is not destructed.
    gDefaultFont = font;
    return ZET_TRUE;
}

// Fonts still shared elsewhere stay usable and can be freed later, as their deletion uses only
// their own face, library and allocator.
void ZetUiFontUninitialize(void) {
    ZetSharedPtrDestruct(&gDefaultFont);
    ZetMutexDestruct(&gDefaultLock);
    FcConfigDestroy(gFontConfig);
    gFontConfig = nullptr;
}

const char *ZetUiFontGetName(const ZetSharedPtr *font) {
    const ZetUiFont *f = FontOf(font);
    // The returned text lives inside the font, so it is valid only while a share is held.
    return f->faceName.length == 0 ? nullptr : ZetStringCStr(&f->faceName);
}
uint32_t ZetUiFontGetStyle(const ZetSharedPtr *font) { return FontOf(font)->style; }
void *ZetUiFontGetHandle(const ZetSharedPtr *font) { return FontOf(font)->handle; }
float ZetUiFontGetAscent(const ZetSharedPtr *font) { return FontOf(font)->ascent; }
float ZetUiFontGetDescent(const ZetSharedPtr *font) { return FontOf(font)->descent; }

const ZetUiGlyph *ZetUiFontFindGlyph(const ZetSharedPtr *font, uint16_t unit) {
    // A 16-bit unit shifted by 7 is at most 511, so no range check is needed.
    ZetUiGlyph *const *block = FontOf(font)->glyphs[unit >> 7];
    return block == nullptr ? nullptr : block[unit & 127];
}

ZetBool ZetUiFontHasGlyph(const ZetSharedPtr *font, uint16_t unit) {
    return ZetUiFontFindGlyph(font, unit) != nullptr ? ZET_TRUE : ZET_FALSE;
}

// Never null for a constructed font, since construction fails without a default glyph.
const ZetUiGlyph *ZetUiFontGetGlyph(const ZetSharedPtr *font, uint16_t unit) {
    const ZetUiGlyph *glyph = ZetUiFontFindGlyph(font, unit);
    return glyph != nullptr ? glyph : FontOf(font)->defaultGlyph;
}

float ZetUiFontGetKerning(const ZetSharedPtr *, uint16_t, uint16_t) { return 0.0f; }

// Decoding advances the cursor. Empty text counts as renderable.
ZetBool ZetUiFontCanRenderUtf8(const ZetSharedPtr *font, const char *text) {
    const char *cursor = text;
    while (*cursor != 0) {
        uint16_t unit = 0;
        if (!ZetUtf8DecodeChar(&cursor, &unit) || !ZetUiFontHasGlyph(font, unit))
            return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Units are looked up singly, so a surrogate pair is tested as two units rather than as one
// character.
ZetBool ZetUiFontCanRenderWide(const ZetSharedPtr *font, const uint16_t *text) {
    for (; *text != 0; text++)
        if (!ZetUiFontHasGlyph(font, *text))
            return ZET_FALSE;
    return ZET_TRUE;
}
