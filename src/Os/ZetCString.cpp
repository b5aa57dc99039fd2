// C-string helpers with the exact results that logging and strings rely on.
#include "Os/ZetCString.h"

#include <cstdio>
#include <cstring>

namespace {
// Compares, copies, formats and searches text without depending on the locale for case, since
// folding touches only A to Z. The copying and formatting helpers take the size of the whole
// buffer, terminator included, and return the untruncated length, so a result of at least size
// means text was cut. Appending is built on the bounded copy, and ZetSNPrintf only wraps
// ZetVSNPrintf.
inline unsigned char Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + ('a' - 'A')) : c; }
} // namespace

int ZetStrICmp(const char *a, const char *b) {
    const auto *x = reinterpret_cast<const unsigned char *>(a);
    const auto *y = reinterpret_cast<const unsigned char *>(b);
    for (;; ++x, ++y) {
        const int d = (int)Fold(*x) - (int)Fold(*y);
        // With d at 0 both bytes match, so testing one string for its end covers both.
        if (d != 0 || *x == '\0')
            return d;
    }
}

ZetSizeT ZetStrLCpy(char *dst, const char *src, ZetSizeT size) {
    const ZetSizeT length = strlen(src);
    if (size > 0) {
        // Size 4 and "hello" store "hel" and return 5.
        const ZetSizeT n = length < size - 1 ? length : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return length;
}

ZetSizeT ZetStrLCat(char *dst, const char *src, ZetSizeT size) {
    const ZetSizeT srcLength = strlen(src);
    const void *end = memchr(dst, '\0', size);
    // Without a terminator within size there is no place to append, so dst stays untouched.
    if (end == nullptr)
        return size + srcLength;
    const ZetSizeT dstLength = (ZetSizeT)(static_cast<const char *>(end) - dst);
    // With "ab" in 5 bytes, appending "cdef" has 3 bytes left, giving "abcd" and a result of 6.
    ZetStrLCpy(dst + dstLength, src, size - dstLength);
    return dstLength + srcLength;
}

int ZetVSNPrintf(char *buffer, ZetSizeT size, const char *format, va_list args) {
    // glibc's vsnprintf is C99: it terminates within size and returns the full
    // length, and it knows the 'z' modifier, so no rewriting is needed here.
    const int n = vsnprintf(size > 0 ? buffer : nullptr, size, format, args);
    // Leaves an empty string rather than unspecified contents when formatting fails.
    if (n < 0 && size > 0)
        buffer[0] = '\0';
    return n;
}

int ZetSNPrintf(char *buffer, ZetSizeT size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int n = ZetVSNPrintf(buffer, size, format, args);
    va_end(args);
    return n;
}

char *ZetUtf16ToAscii(char *dst, const uint16_t *src, ZetSizeT size) {
    if (size == 0)
        return dst;
    ZetSizeT i = 0;
    // Stops one short of size to keep room for the terminator. A surrogate pair becomes two
    // question marks.
    for (; i + 1 < size && src[i] != 0; ++i)
        dst[i] = src[i] < 128 ? (char)src[i] : '?';
    dst[i] = '\0';
    return dst;
}

const void *ZetMemMem(const void *data, ZetSizeT length, const void *pattern, ZetSizeT patternLength) {
    // Holds even when length is 0.
    if (patternLength == 0)
        return data;
    if (length < patternLength)
        return nullptr;
    return memmem(data, length, pattern, patternLength);
}
