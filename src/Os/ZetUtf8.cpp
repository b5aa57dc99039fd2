// UTF-8 <-> UTF-16 conversions on the engine's one-unit-per-sequence rules.
#include "Os/ZetUtf8.h"

namespace {
// Converts text one sequence at a time between bytes and 16-bit units. ZetUtf8ToUtf16 repeats
// ZetUtf8DecodeChar until a unit of 0 comes out, while ZetUtf16ToUtf8 picks the byte count from
// the unit's size. Neither knows the size of its output, so the caller has to provide enough room.
inline bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }
} // namespace

ZetBool ZetUtf8DecodeChar(const char **cursor, uint16_t *unit) {
    const auto *p = reinterpret_cast<const unsigned char *>(*cursor);
    const unsigned char lead = p[0];
    if (lead < 0x80) {
        *unit = lead;
        *cursor += 1;
        return ZET_TRUE;
    }
    if (lead >= 0xC0 && lead <= 0xDF) {
        // A NUL after the lead is no continuation, so nothing past the text is read.
        if (!IsContinuation(p[1]))
            return ZET_FALSE;
        *unit = (uint16_t)((lead & 0x1F) << 6 | (p[1] & 0x3F));
        *cursor += 2;
        return ZET_TRUE;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        // The second test runs only when p[1] is a continuation byte, so a NUL there ends the
        // reading. The bytes E2 82 AC pass and give 0x20AC.
        if (!IsContinuation(p[1]) || !IsContinuation(p[2]))
            return ZET_FALSE;
        *unit = (uint16_t)((lead & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
        *cursor += 3;
        return ZET_TRUE;
    }
    return ZET_FALSE;
}

ZetBool ZetUtf8ToUtf16(const char *text, uint16_t *out, ZetSizeT *count) {
    ZetSizeT n = 0;
    for (;;) {
        uint16_t unit;
        // The decoder advances this function's own copy of text, so the caller's pointer stays
        // put.
        if (!ZetUtf8DecodeChar(&text, &unit))
            return ZET_FALSE;
        out[n] = unit;
        if (unit == 0)
            break;
        ++n;
    }
    if (count != nullptr)
        *count = n;
    return ZET_TRUE;
}

ZetSizeT ZetUtf16ToUtf8(const uint16_t *units, char *out) {
    auto *p = reinterpret_cast<unsigned char *>(out);
    for (; *units != 0; ++units) {
        // Units below 0x80 take one byte and those below 0x800 take two: 0xE9 becomes C3 A9.
        // Larger ones take three.
        const uint16_t u = *units;
        if (u < 0x80) {
            *p++ = (unsigned char)u;
        } else if (u < 0x800) {
            *p++ = (unsigned char)(0xC0 | u >> 6);
            *p++ = (unsigned char)(0x80 | (u & 0x3F));
        } else {
            *p++ = (unsigned char)(0xE0 | u >> 12);
            *p++ = (unsigned char)(0x80 | ((u >> 6) & 0x3F));
            *p++ = (unsigned char)(0x80 | (u & 0x3F));
        }
    }
    *p = 0;
    return (ZetSizeT)(p - reinterpret_cast<unsigned char *>(out));
}
