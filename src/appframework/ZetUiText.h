// A styled text drawn over video, kept in UTF-8 and UTF-16: the form last set is
// current and the other is rebuilt on the first read that needs it. A text holds
// a share of its font. Texts are plain values without locks; the equality used
// by the text vector is identity (one text equals only itself).
#pragma once

#include "Os/ZetSharedPtr.h"
#include "Os/ZetString.h"
#include "Os/ZetVector.h"

typedef uint16_t ZetWideChar;
ZET_DECLARE_VECTOR(ZetWideChar);

typedef struct ZetUiText {
    ZetString text;             // UTF-8
    ZetVector_ZetWideChar wide; // UTF-16 units with the terminating 0
    uint8_t utf8Valid;
    uint8_t utf16Valid;
    ZetSharedPtr font; // a ZetUiFont
    uint8_t red;
    uint8_t green;
    uint8_t blue;
    uint8_t alpha;
    uintptr_t cache[2]; // never copied; cache[1] is the renderer's cache node
    ZetAllocator *allocator;
} ZetUiText;

// Null font: a share of the default font. Null when allocation fails.
ZetUiText *ZetUiTextConstruct(ZetUiText *text, const char *utf8, const ZetSharedPtr *font, uint8_t red,
                              uint8_t green, uint8_t blue, ZetAllocator *allocator);
// Copies the current forms, font share, colour and alpha; the cache starts empty.
ZetUiText *ZetUiTextConstructCopy(ZetUiText *text, const ZetUiText *src);
ZetUiText *ZetUiTextAssign(ZetUiText *text, const ZetUiText *src);
void ZetUiTextDestruct(ZetUiText *text);
ZetBool ZetUiTextEqual(const ZetUiText *a, const ZetUiText *b); // identity
ZetBool ZetUiTextLess(const ZetUiText *a, const ZetUiText *b);  // address order

ZetBool ZetUiTextSetFormatted(ZetUiText *text, const char *format, ...) ZET_PRINTF_FORMAT(2, 3);
ZetBool ZetUiTextSetWide(ZetUiText *text, const ZetWideChar *wide); // terminated by 0
ZetBool ZetUiTextAssignWide(ZetUiText *text, const ZetVector_ZetWideChar *wide);
// These make their form current first; "" / an empty string when it cannot be built.
const char *ZetUiTextGetCStr(ZetUiText *text);
const ZetString *ZetUiTextGetString(ZetUiText *text);
const ZetWideChar *ZetUiTextGetWide(ZetUiText *text);
const ZetVector_ZetWideChar *ZetUiTextGetWideVector(ZetUiText *text);
ZetSizeT ZetUiTextGetWideLength(ZetUiText *text); // without the terminator
ZetBool ZetUiTextSetFont(ZetUiText *text, const ZetSharedPtr *font);

ZET_ELEMENT_RECORD(ZetUiText);
ZET_DECLARE_VECTOR(ZetUiText);
