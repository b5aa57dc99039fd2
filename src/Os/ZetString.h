// The engine's text type: a byte string owning capacity + 1 bytes from its
// allocator, always NUL-terminated when it has storage. A string without
// storage reads as the shared empty text. Appends grow geometrically (doubling);
// copies allocate exactly what they need. No operation logs; on failure
// (allocation, allocator maximum, position past the end) the string is unchanged.
#pragma once

#include <cstdarg>

#include "Os/ZetAllocator.h"
#include "Os/ZetTypes.h"

typedef struct ZetString {
    ZetAllocator *allocator;
    char *chars;        // own storage or NULL
    ZetSizeT length;    // bytes of text, terminator not counted
    ZetSizeT capacity;  // text bytes the storage holds; 0 without storage
} ZetString;

// Not found, and "from the last byte" for the backward searches.
#define ZET_STRING_NPOS ((ZetSizeT)-1)

// Construction. Copies allocate exactly length + 1 bytes; a count of 0 gives a
// string without storage. A failed constructor returns NULL and holds nothing.
ZetString *ZetStringConstructDefault(ZetString *s, ZetAllocator *allocator);
ZetString *ZetStringConstructCStr(ZetString *s, const char *text, ZetAllocator *allocator);
ZetString *ZetStringConstructCStrLen(ZetString *s, const char *chars, ZetSizeT count, ZetAllocator *allocator);
ZetString *ZetStringConstructRange(ZetString *s, const char *first, const char *last, ZetAllocator *allocator);
// NULL when position exceeds the source's length; count is clipped.
ZetString *ZetStringConstructSubstring(ZetString *s, const ZetString *src, ZetSizeT position, ZetSizeT count,
                                       ZetAllocator *allocator);
// Takes the source's allocator.
ZetString *ZetStringConstructCopy(ZetString *s, const ZetString *src);
ZetString *ZetStringConstructFormatted(ZetString *s, ZetAllocator *allocator, const char *format, ...)
    ZET_PRINTF_FORMAT(3, 4);
ZetString *ZetStringConstructFormattedV(ZetString *s, const char *format, va_list args, ZetAllocator *allocator)
    ZET_PRINTF_FORMAT(2, 0);
// Takes over a block of bufferSize bytes from allocator holding length bytes of text.
ZetString *ZetStringConstructFromBuffer(ZetString *s, char *buffer, ZetSizeT length, ZetSizeT bufferSize,
                                        ZetAllocator *allocator);
// Frees the storage and zeroes every field; the record may be constructed again.
void ZetStringDestruct(ZetString *s);

// Assign. A source may lie inside the string's own text. Formatted arguments
// must not point into the string being changed.
ZetString *ZetStringAssign(ZetString *s, const ZetString *src);
ZetString *ZetStringAssignSubstring(ZetString *s, const ZetString *src, ZetSizeT position, ZetSizeT count);
ZetString *ZetStringAssignCStr(ZetString *s, const char *text);
ZetString *ZetStringAssignCStrLen(ZetString *s, const char *chars, ZetSizeT count);
ZetString *ZetStringAssignRange(ZetString *s, const char *first, const char *last);
ZetString *ZetStringAssignChar(ZetString *s, char c);
ZetString *ZetStringAssignFormatted(ZetString *s, const char *format, ...) ZET_PRINTF_FORMAT(2, 3);
ZetString *ZetStringAssignFormattedV(ZetString *s, const char *format, va_list args) ZET_PRINTF_FORMAT(2, 0);

// Append.
ZetString *ZetStringAppend(ZetString *s, const ZetString *src);
ZetString *ZetStringAppendSubstring(ZetString *s, const ZetString *src, ZetSizeT position, ZetSizeT count);
ZetString *ZetStringAppendCStr(ZetString *s, const char *text);
ZetString *ZetStringAppendCStrLen(ZetString *s, const char *chars, ZetSizeT count);
ZetString *ZetStringAppendRange(ZetString *s, const char *first, const char *last);
ZetString *ZetStringAppendChar(ZetString *s, char c);
ZetString *ZetStringAppendChars(ZetString *s, ZetSizeT count, char c);
ZetString *ZetStringAppendFormatted(ZetString *s, const char *format, ...) ZET_PRINTF_FORMAT(2, 3);
ZetString *ZetStringAppendFormattedV(ZetString *s, const char *format, va_list args) ZET_PRINTF_FORMAT(2, 0);

// Insert before position (NULL when position exceeds the length).
ZetString *ZetStringInsert(ZetString *s, ZetSizeT position, const ZetString *src);
ZetString *ZetStringInsertSubstring(ZetString *s, ZetSizeT position, const ZetString *src, ZetSizeT srcPosition,
                                    ZetSizeT count);
ZetString *ZetStringInsertCStr(ZetString *s, ZetSizeT position, const char *text);
ZetString *ZetStringInsertCStrLen(ZetString *s, ZetSizeT position, const char *chars, ZetSizeT count);
ZetString *ZetStringInsertFormatted(ZetString *s, ZetSizeT position, const char *format, ...) ZET_PRINTF_FORMAT(3, 4);
ZetString *ZetStringInsertFormattedV(ZetString *s, ZetSizeT position, const char *format, va_list args)
    ZET_PRINTF_FORMAT(3, 0);
// Iterators are pointers into the text; the result points at the inserted character.
char *ZetStringInsertCharAt(ZetString *s, const char *at, char c);
ZetBool ZetStringInsertRangeAt(ZetString *s, const char *at, const char *first, const char *last);

// Replace count bytes (clipped) from position.
ZetString *ZetStringReplace(ZetString *s, ZetSizeT position, ZetSizeT count, const ZetString *src);
ZetString *ZetStringReplaceSubstring(ZetString *s, ZetSizeT position, ZetSizeT count, const ZetString *src,
                                     ZetSizeT srcPosition, ZetSizeT srcCount);
ZetString *ZetStringReplaceCStr(ZetString *s, ZetSizeT position, ZetSizeT count, const char *text);
ZetString *ZetStringReplaceCStrLen(ZetString *s, ZetSizeT position, ZetSizeT count, const char *chars,
                                   ZetSizeT srcCount);
ZetString *ZetStringReplaceFormatted(ZetString *s, ZetSizeT position, ZetSizeT count, const char *format, ...)
    ZET_PRINTF_FORMAT(4, 5);
ZetString *ZetStringReplaceFormattedV(ZetString *s, ZetSizeT position, ZetSizeT count, const char *format,
                                      va_list args) ZET_PRINTF_FORMAT(4, 0);
ZetString *ZetStringReplaceRange(ZetString *s, const char *first, const char *last, const char *srcFirst,
                                 const char *srcLast);

// Remove; never allocates.
ZetString *ZetStringErase(ZetString *s, ZetSizeT position, ZetSizeT count);
char *ZetStringEraseRange(ZetString *s, const char *first, const char *last);
char *ZetStringEraseChar(ZetString *s, const char *at);
void ZetStringClear(ZetString *s);

// Size. Reserve builds a new storage of max(n, length) (doubled when between
// length and twice the length); 0 frees the storage. AddLength is for callers
// that wrote into the storage after Reserve: NULL when it would pass the capacity.
ZetBool ZetStringResize(ZetString *s, ZetSizeT length, char fill);
ZetBool ZetStringReserve(ZetString *s, ZetSizeT capacity);
ZetString *ZetStringAddLength(ZetString *s, ZetSizeT delta);
// Exchanges all four fields, allocators included.
ZetBool ZetStringSwap(ZetString *a, ZetString *b);

// Reading.
ZetSizeT ZetStringLength(const ZetString *s);
const char *ZetStringCStr(const ZetString *s);
// index == length gives the terminator; NULL past it.
const char *ZetStringCStrAt(const ZetString *s, ZetSizeT index);
ZetBool ZetStringEqual(const ZetString *a, const ZetString *b);
ZetBool ZetStringEqualCStr(const ZetString *s, const char *text);
ZetBool ZetStringEqualCStrLen(const ZetString *s, const char *chars, ZetSizeT count);
// Unsigned bytes over the common prefix, then the shorter is less.
int ZetStringCompare(const ZetString *a, const ZetString *b);
int ZetStringCompareCStr(const ZetString *s, const char *text);
int ZetStringCompareCStrLen(const ZetString *s, const char *chars, ZetSizeT count);
// h = 33 * h + b over signed bytes, wrapping at 32 bits.
uint32_t ZetStringHash(const ZetString *s);

// Searches return ZET_STRING_NPOS when nothing matches.
ZetSizeT ZetStringFindChar(const ZetString *s, ZetSizeT position, char c);
ZetSizeT ZetStringFindFirstOf(const ZetString *s, ZetSizeT position, const char *chars, ZetSizeT count);
ZetSizeT ZetStringFindFirstOfString(const ZetString *s, ZetSizeT position, const ZetString *set);
ZetSizeT ZetStringFindFirstNotOf(const ZetString *s, ZetSizeT position, const char *chars, ZetSizeT count);
ZetSizeT ZetStringFindFirstNotOfString(const ZetString *s, ZetSizeT position, const ZetString *set);
ZetSizeT ZetStringFindFirstNotOfChar(const ZetString *s, ZetSizeT position, char c);
// Backward forms: position ZET_STRING_NPOS (or past the end) starts at the last byte.
ZetSizeT ZetStringFindLastOf(const ZetString *s, ZetSizeT position, const char *chars, ZetSizeT count);
ZetSizeT ZetStringRFindChar(const ZetString *s, ZetSizeT position, char c);

// Formats a version number a.b.c.d as "%u.%u.%u.%u" into out.
ZetBool ZetVersionFormatString(uint32_t version, ZetString *out);
