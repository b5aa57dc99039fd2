// Base64 encoding and decoding in groups of three bytes / four characters.
#include "Os/ZetBase64.h"

#include <array>

namespace {

// Converts between bytes and Base64 text by way of a 24-bit number that holds either three bytes
// or four six-bit digits. The decode table is computed from the encoder's alphabet at compile
// time, so the two directions cannot disagree. Neither direction checks the room in the output
// buffer; the caller sizes it with the header's two size functions.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
    std::array<int8_t, 256> table{};
    for (auto &v : table)
        v = -1;
    // Stops at 64 so that the literal's own terminator keeps -1, which is how the decoder comes to
    // reject a NUL inside a group.
    for (int i = 0; i < 64; ++i)
        table[(unsigned char)kAlphabet[i]] = (int8_t)i;
    return table;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

} // namespace

void ZetBase64Encode(const void *data, ZetSizeT length, char *output) {
    const auto *in = static_cast<const uint8_t *>(data);
    char *out = output;
    ZetSizeT i = 0;
    for (; i + 3 <= length; i += 3) {
        // The bytes of "Man" give 0x4D616E, whose six-bit digits 19, 22, 5 and 46 print as "TWFu".
        const uint32_t v = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8 | in[i + 2];
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = kAlphabet[v & 63];
    }
    // A single byte fills only two digits, the second padded with zero bits: "M" becomes "TQ==".
    if (length - i == 1) {
        const uint32_t v = (uint32_t)in[i] << 16;
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
    } else if (length - i == 2) {
        const uint32_t v = (uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8;
        *out++ = kAlphabet[v >> 18];
        *out++ = kAlphabet[(v >> 12) & 63];
        *out++ = kAlphabet[(v >> 6) & 63];
        *out++ = '=';
    }
    *out = '\0';
}

ZetBool ZetBase64Decode(const char *text, void *output, ZetSizeT *lengthOut) {
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    auto *out = static_cast<uint8_t *>(output);
    ZetSizeT written = 0;
    ZetBool ok = ZET_TRUE;
    while (*in != '\0') {
        // Each character is checked before the next is read, so a terminator
        // inside a group stops the decode without reading past it.
        int v[4];
        int pads = 0;
        for (int k = 0; k < 4; ++k) {
            const unsigned char c = in[k];
            // Padding counts only in the last two places, and once one '=' is seen the rest of the
            // group must be '=' as well.
            if (k >= 2 && c == '=') {
                v[k] = 0;
                ++pads;
            } else if (pads > 0 || (v[k] = kDecode[c]) < 0) {
                ok = ZET_FALSE; // outside the alphabet, a terminator, or data after '='
                break;
            }
        }
        if (!ok)
            break;
        const uint32_t bits = (uint32_t)v[0] << 18 | (uint32_t)v[1] << 12 | (uint32_t)v[2] << 6 | (uint32_t)v[3];
        // Each '=' drops one output byte, so "TQ==" writes just 0x4D. The low bits left over are
        // ignored.
        out[written++] = (uint8_t)(bits >> 16);
        if (pads < 2)
            out[written++] = (uint8_t)(bits >> 8);
        if (pads < 1)
            out[written++] = (uint8_t)bits;
        in += 4;
        if (pads == 2 && *in != '\0') {
            ok = ZET_FALSE; // a one-byte group must end the text
            break;
        }
    }
    // Also set on failure, when it counts the bytes of the groups decoded before the error was
    // found.
    if (lengthOut != nullptr)
        *lengthOut = written;
    return ok;
}
