// Fonts with per-character metrics for the labels drawn over video. A font is
// always held through a shared pointer; the face is found with fontconfig and
// measured with FreeType once, at 1000 pixels, and every metric is stored in
// units of the cell height (ascender minus descender at that size). Fonts carry
// no lock: after construction they are read only. The process default font is
// read and replaced under its own lock. Build fonts while the UI module is up: it
// owns the fontconfig configuration faces are matched in.
#pragma once

#include "Os/ZetSharedPtr.h"
#include "Os/ZetString.h"
#include "Os/ZetTypes.h"

#define ZET_UI_FONT_BOLD 1u
#define ZET_UI_FONT_ITALIC 2u
#define ZET_UI_FONT_UNDERLINE 4u // drawn by the label drawer
#define ZET_UI_FONT_STRIKE_OUT 8u

#define ZET_UI_FONT_BLOCK_COUNT 512u
#define ZET_UI_FONT_BLOCK_SIZE 128u

// Black box and advance of one glyph, in cell heights; bottom and top from the baseline up.
typedef struct ZetUiGlyph {
    float left;
    float bottom;
    float right;
    float top;
    float advance;
} ZetUiGlyph;

typedef struct ZetUiFont {
    ZetString faceName; // empty for the system default face
    uint32_t style;     // ZET_UI_FONT_* bits
    void *handle;       // the FreeType face (FT_Face)
    void *library;      // the FreeType library instance that owns the face
    float ascent;       // highest glyph top seen
    float descent;      // lowest glyph bottom seen
    // Code unit u lives in block u >> 7, slot u & 127; blocks only for units the face maps.
    ZetUiGlyph **glyphs[ZET_UI_FONT_BLOCK_COUNT];
    ZetUiGlyph *defaultGlyph; // glyph 0 of the face
    ZetAllocator *allocator;
} ZetUiFont;

// Passed as the face to ZetUiFontGet: a new font on the system default face.
extern const char ZetUiFontDefaultFace[];

// Null face: a share of the default font. Otherwise a new font in a new shared
// pointer; null (logged) when the face cannot be found or measured.
ZetSharedPtr *ZetUiFontGet(ZetSharedPtr *font, const char *face, uint32_t style, ZetAllocator *allocator);
void ZetUiFontSetDefault(const ZetSharedPtr *font);

ZetBool ZetUiFontInitialize(void);
void ZetUiFontUninitialize(void);

const char *ZetUiFontGetName(const ZetSharedPtr *font); // null for the default face
uint32_t ZetUiFontGetStyle(const ZetSharedPtr *font);
void *ZetUiFontGetHandle(const ZetSharedPtr *font);
float ZetUiFontGetAscent(const ZetSharedPtr *font);
float ZetUiFontGetDescent(const ZetSharedPtr *font);
const ZetUiGlyph *ZetUiFontFindGlyph(const ZetSharedPtr *font, uint16_t unit); // null when unmapped
ZetBool ZetUiFontHasGlyph(const ZetSharedPtr *font, uint16_t unit);
const ZetUiGlyph *ZetUiFontGetGlyph(const ZetSharedPtr *font, uint16_t unit); // the default glyph when unmapped
float ZetUiFontGetKerning(const ZetSharedPtr *font, uint16_t first, uint16_t second);
// False on invalid UTF-8 or the first character without a glyph.
ZetBool ZetUiFontCanRenderUtf8(const ZetSharedPtr *font, const char *text);
ZetBool ZetUiFontCanRenderWide(const ZetSharedPtr *font, const uint16_t *text);
