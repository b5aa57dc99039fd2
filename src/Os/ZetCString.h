// Helpers on NUL-terminated 8-bit text that logging and strings build on.
#pragma once

#include <cstdarg>

#include "Os/ZetTypes.h"

// Compares with only A-Z folded to a-z; the difference of the first differing
// folded bytes (as unsigned), 0 when equal.
int ZetStrICmp(const char *a, const char *b);
// Copies at most size - 1 bytes and terminates when size > 0; returns strlen(src).
ZetSizeT ZetStrLCpy(char *dst, const char *src, ZetSizeT size);
// Appends within size bytes in all; returns the length it tried to create.
ZetSizeT ZetStrLCat(char *dst, const char *src, ZetSizeT size);
// C99 snprintf results: terminated when size > 0, returns the full length needed.
int ZetVSNPrintf(char *buffer, ZetSizeT size, const char *format, va_list args) ZET_PRINTF_FORMAT(3, 0);
int ZetSNPrintf(char *buffer, ZetSizeT size, const char *format, ...) ZET_PRINTF_FORMAT(3, 4);
// Narrows UTF-16 text into at most size - 1 bytes, one byte per code unit.
char *ZetUtf16ToAscii(char *dst, const uint16_t *src, ZetSizeT size);
// First occurrence of pattern in data, or null; an empty pattern matches at data.
const void *ZetMemMem(const void *data, ZetSizeT length, const void *pattern, ZetSizeT patternLength);
// The value of one hexadecimal digit of either case, or -1.
constexpr int ZetHexDigitValue(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}
