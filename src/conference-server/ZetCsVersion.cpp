// The version splitter.
#include "conference-server/ZetCsVersion.h"

// Zeroes the given outputs, then walks the text once, one part per output; a null output still
// uses up its part, so later numbers keep their places.
ZetBool ZetCsVersionParse(const char *text, uint32_t *major, uint32_t *minor, uint32_t *sub, uint32_t *build) {
    uint32_t *const outputs[] = {major, minor, sub, build};
    for (uint32_t *output : outputs)
        if (output != nullptr)
            *output = 0;
    if (text == nullptr || *text == '\0' || *text == '.')
        return ZET_FALSE;
    const char *p = text;
    for (uint32_t *output : outputs) {
        if (*p == '\0' || *p == '.')
            break;
        uint64_t value = 0;
        // Once value reaches 0xFFFFFFFF further digits leave it there, and the 64-bit sum cannot
        // wrap.
        for (; *p >= '0' && *p <= '9'; ++p)
            value = value * 10 + uint64_t(*p - '0') > 0xFFFFFFFFu ? 0xFFFFFFFFu : value * 10 + uint64_t(*p - '0');
        if (output != nullptr)
            *output = uint32_t(value);
        // Skips a suffix, so "6b" reads as 6.
        while (*p != '\0' && *p != '.')
            ++p;
        if (*p == '\0')
            break;
        ++p;
    }
    return ZET_TRUE;
}
