// Texts in two forms: a setter makes its form current and marks the other stale;
// a reader of the stale form converts once and marks it current again.
#include "appframework/ZetUiText.h"

#include <cstdarg>
#include <functional>

#include "Os/ZetUtf8.h"
#include "appframework/ZetUiFont.h"

namespace {

// Rebuilds the UTF-8 form from the UTF-16 units when it is stale. On failure utf8Valid stays 0, so
// the next read tries again.
bool MakeUtf8Current(ZetUiText *text) {
    if (text->utf8Valid)
        return true;
    // The size counts the terminator too: two letters are three units, giving room for 3 * 3 + 1 =
    // 10 bytes. One unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its
    // two units.
    const ZetSizeT units = ZetVector_ZetWideCharSize(&text->wide);
    // Three bytes per unit and the terminator; the string is cut to what was produced.
    char filler = 0;
    ZetString built;
    if (ZetStringConstructDefault(&built, text->allocator) == nullptr ||
        ZetStringAppendChars(&built, units * 3 + 1, filler) == nullptr) {
        ZetStringDestruct(&built);
        return false;
    }
    ZetSizeT length = 0;
    if (units > 0)
        length = ZetUtf16ToUtf8(text->wide.begin, built.chars);
    // The converter's length decides how much is kept, since the rest of the buffer is still
    // filler.
    const bool assigned = ZetStringAssignCStrLen(&text->text, built.chars, length) != nullptr;
    ZetStringDestruct(&built);
    if (assigned)
        text->utf8Valid = 1;
    return assigned;
}

// The reverse conversion, done in the vector itself. It is sized for the worst case, trimmed
// afterwards, and marked valid at the end.
bool MakeUtf16Current(ZetUiText *text) {
    if (text->utf16Valid)
        return true;
    const ZetWideChar zero = 0;
    // UTF-8 never yields more units than it has bytes, so length + 1 also holds the terminator. A
    // two-byte letter gets three units of room, converts to one and ends with size 2.
    if (!ZetVector_ZetWideCharResize(&text->wide, text->text.length + 1, &zero))
        return false;
    ZetSizeT count = 0;
    // Invalid UTF-8 reads as the empty text: a lone terminator.
    if (!ZetUtf8ToUtf16(ZetStringCStr(&text->text), text->wide.begin, &count))
        count = 0;
    text->wide.begin[count] = 0;
    ZetVector_ZetWideCharResize(&text->wide, count + 1, &zero);
    text->utf16Valid = 1;
    return true;
}

// Takes the new share before dropping the old one, so the text's own font may be passed in and a
// failed default lookup leaves the current font in place.
bool ShareFont(ZetUiText *text, const ZetSharedPtr *font) {
    ZetSharedPtr share;
    if (font != nullptr)
        ZetSharedPtrConstructCopy(&share, font);
    else if (ZetUiFontGet(&share, nullptr, 0, text->allocator) == nullptr)
        return false;
    ZetSharedPtrDestruct(&text->font);
    text->font = share;
    return true;
}

} // namespace

ZetUiText *ZetUiTextConstruct(ZetUiText *text, const char *utf8, const ZetSharedPtr *font, uint8_t red,
                              uint8_t green, uint8_t blue, ZetAllocator *allocator) {
    *text = ZetUiText{};
    text->allocator = allocator;
    ZetVector_ZetWideCharConstructDefault(&text->wide, allocator);
    ZetSharedPtrConstructDefault(&text->font);
    if (ZetStringConstructCStr(&text->text, utf8 != nullptr ? utf8 : "", allocator) == nullptr)
        return nullptr;
    if (!ShareFont(text, font)) {
        ZetStringDestruct(&text->text);
        return nullptr;
    }
    text->utf8Valid = 1;
    text->red = red;
    text->green = green;
    text->blue = blue;
    text->alpha = 255;
    return text;
}

// Copies the forms that are valid and leaves a stale one empty. The flags are set after both
// copies succeed, and the font share is taken last, so the failure path has no font to release.
ZetUiText *ZetUiTextConstructCopy(ZetUiText *text, const ZetUiText *src) {
    *text = ZetUiText{};
    text->allocator = src->allocator;
    ZetStringConstructDefault(&text->text, src->allocator);
    ZetVector_ZetWideCharConstructDefault(&text->wide, src->allocator);
    if ((src->utf8Valid && ZetStringAssign(&text->text, &src->text) == nullptr) ||
        (src->utf16Valid && !ZetVector_ZetWideCharAssign(&text->wide, &src->wide))) {
        ZetStringDestruct(&text->text);
        ZetVector_ZetWideCharDestruct(&text->wide);
        return nullptr;
    }
    text->utf8Valid = src->utf8Valid;
    text->utf16Valid = src->utf16Valid;
    ZetSharedPtrConstructCopy(&text->font, &src->font);
    text->red = src->red;
    text->green = src->green;
    text->blue = src->blue;
    text->alpha = src->alpha;
    return text;
}

ZetUiText *ZetUiTextAssign(ZetUiText *text, const ZetUiText *src) {
    if (text == src)
        return text;
    ZetUiText copy;
    if (ZetUiTextConstructCopy(&copy, src) == nullptr)
        return nullptr;
    // The old cache words are saved before the struct assignment overwrites them with the copy's
    // empty ones.
    const uintptr_t cache0 = text->cache[0], cache1 = text->cache[1];
    ZetUiTextDestruct(text);
    *text = copy;
    // The cache belongs to this text, not to the value it holds.
    text->cache[0] = cache0;
    text->cache[1] = cache1;
    return text;
}

void ZetUiTextDestruct(ZetUiText *text) {
    ZetStringDestruct(&text->text);
    ZetVector_ZetWideCharDestruct(&text->wide);
    ZetSharedPtrDestruct(&text->font);
}

ZetBool ZetUiTextEqual(const ZetUiText *a, const ZetUiText *b) { return a == b ? ZET_TRUE : ZET_FALSE; }

ZetBool ZetUiTextLess(const ZetUiText *a, const ZetUiText *b) {
    return std::less<const ZetUiText *>()(a, b) ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetUiTextSetFormatted(ZetUiText *text, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const bool ok = ZetStringAssignFormattedV(&text->text, format, args) != nullptr;
    va_end(args);
    if (!ok)
        return ZET_FALSE;
    // The old UTF-16 units stay in the vector but are now stale, and the next wide read replaces
    // them. A failed format returns earlier and leaves both flags alone.
    text->utf8Valid = 1;
    text->utf16Valid = 0;
    return ZET_TRUE;
}

ZetBool ZetUiTextSetWide(ZetUiText *text, const ZetWideChar *wide) {
    const ZetWideChar *end = wide;
    while (*end != 0)
        end++;
    // The units are gathered in a separate vector, so wide may point into this text's own buffer
    // and a failed insert keeps the old text. After the swap, copy holds the old units and
    // releases them.
    ZetVector_ZetWideChar copy;
    ZetVector_ZetWideCharConstructDefault(&copy, text->allocator);
    // end + 1 takes the terminator along, which the stored form has to include.
    if (!ZetVector_ZetWideCharInsertRange(&copy, copy.end, wide, end + 1)) {
        ZetVector_ZetWideCharDestruct(&copy);
        return ZET_FALSE;
    }
    ZetVector_ZetWideCharSwap(&copy, &text->wide);
    ZetVector_ZetWideCharDestruct(&copy);
    text->utf16Valid = 1;
    text->utf8Valid = 0;
    return ZET_TRUE;
}

ZetBool ZetUiTextAssignWide(ZetUiText *text, const ZetVector_ZetWideChar *wide) {
    if (!ZetVector_ZetWideCharAssign(&text->wide, wide))
        return ZET_FALSE;
    // A vector without its terminator still reads as a terminated text.
    const ZetWideChar zero = 0;
    // The empty test comes first because end[-1] may be read only when there is at least one unit.
    if ((ZetVector_ZetWideCharEmpty(&text->wide) || text->wide.end[-1] != 0) &&
        !ZetVector_ZetWideCharPushBack(&text->wide, &zero))
        return ZET_FALSE;
    text->utf16Valid = 1;
    text->utf8Valid = 0;
    return ZET_TRUE;
}

// The pointer leads into the text's own string, so it must not be kept across a later change or
// destruction of the text.
const char *ZetUiTextGetCStr(ZetUiText *text) { return MakeUtf8Current(text) ? ZetStringCStr(&text->text) : ""; }

const ZetString *ZetUiTextGetString(ZetUiText *text) {
    // utf8Valid stays 0 here, so the empty string is this call's answer and the next read converts
    // again.
    if (!MakeUtf8Current(text))
        ZetStringAssignCStr(&text->text, "");
    return &text->text;
}

const ZetWideChar *ZetUiTextGetWide(ZetUiText *text) {
    // Static, because the caller receives its address and reads it after the return.
    static const ZetWideChar empty = 0;
    return MakeUtf16Current(text) ? text->wide.begin : &empty;
}

const ZetVector_ZetWideChar *ZetUiTextGetWideVector(ZetUiText *text) {
    MakeUtf16Current(text);
    return &text->wide;
}

ZetSizeT ZetUiTextGetWideLength(ZetUiText *text) {
    if (!MakeUtf16Current(text))
        return 0;
    const ZetSizeT size = ZetVector_ZetWideCharSize(&text->wide);
    // The stored size includes the terminator: "abc" is held as four units and reported as 3.
    return size == 0 ? 0 : size - 1;
}

ZetBool ZetUiTextSetFont(ZetUiText *text, const ZetSharedPtr *font) {
    return ShareFont(text, font) ? ZET_TRUE : ZET_FALSE;
}
