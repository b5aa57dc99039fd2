// Four-character codes of pixel and sample formats ("I420", "*PCM"): an
// unsigned 32-bit value with the first character in the low byte, a plain
// value type that the containers hold by copy.
#pragma once

#include "Os/ZetTypes.h"

typedef struct ZetMediaFormat {
    uint32_t value;
} ZetMediaFormat;

inline ZetMediaFormat *ZetMediaFormatConstruct(ZetMediaFormat *format, uint32_t value) {
    format->value = value;
    return format;
}
// Packs up to four characters, stopping at the NUL; missing ones are 0.
inline ZetMediaFormat *ZetMediaFormatConstructFromString(ZetMediaFormat *format, const char *text) {
    format->value = 0;
    for (unsigned i = 0; i < 4 && text[i] != '\0'; ++i)
        format->value |= (uint32_t)(unsigned char)text[i] << (8 * i);
    return format;
}
inline ZetMediaFormat *ZetMediaFormatConstructCopy(ZetMediaFormat *dst, const ZetMediaFormat *src) {
    dst->value = src->value;
    return dst;
}
inline ZetMediaFormat *ZetMediaFormatAssign(ZetMediaFormat *dst, const ZetMediaFormat *src) {
    dst->value = src->value;
    return dst;
}
inline void ZetMediaFormatDestruct(ZetMediaFormat *) {}

inline ZetBool ZetMediaFormatEqual(const ZetMediaFormat *a, const ZetMediaFormat *b) { return a->value == b->value; }
// Orders codes by their numeric value.
inline ZetBool ZetMediaFormatLess(const ZetMediaFormat *a, const ZetMediaFormat *b) { return a->value < b->value; }
inline uint32_t ZetMediaFormatGetValue(const ZetMediaFormat *format) { return format->value; }
// Writes the four characters and a NUL into out (5 bytes); returns out.
inline char *ZetMediaFormatGetString(const ZetMediaFormat *format, char out[5]) {
    for (unsigned i = 0; i < 4; ++i)
        out[i] = (char)(format->value >> (8 * i));
    out[4] = '\0';
    return out;
}
