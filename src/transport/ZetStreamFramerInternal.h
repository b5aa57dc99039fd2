// Internal to the stream framers (the transport's and the STUN library's):
// byte helpers and the parse frame every framer's receive loop runs in.
#pragma once

#include "transport/ZetStreamFramer.h"

namespace zet_framer {

inline uint32_t ReadBe32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline uint16_t ReadBe16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

inline uint8_t *Bytes(ZetString *s) { return reinterpret_cast<uint8_t *>(s->chars); }

// Returns -1 for a malformed header, else the last-piece flag (1 or 0).
inline int CheckHeader(const uint8_t *h) {
    if (h[0] != 'Z' || h[1] != 'E' || h[2] != 0 || h[3] > 1)
        return -1;
    return h[3] == 0 ? 1 : 0;
}

inline ZetBool Append(ZetString *buffer, const uint8_t *data, ZetSizeT length) {
    return length == 0 || ZetStringAppendCStrLen(buffer, reinterpret_cast<const char *>(data), length) != nullptr;
}

enum class Parse { kDone, kBroken, kDestroyed };

// The common frame of every parser: append the bytes, point the framer's
// destructed flag at a local so a callback that destructs the framer is
// noticed, run the framer's own loop over the bytes present now (bytes that
// callbacks append are left for the next call), and erase what it consumed.
template <typename Loop>
ZetBool RunParse(ZetString *buffer, ZetBool **destructed, const uint8_t *data, ZetSizeT length, Loop loop) {
    if (!Append(buffer, data, length))
        return ZET_FALSE;
    ZetBool destroyed = ZET_FALSE;
    *destructed = &destroyed;
    uint64_t consumed = 0;
    const Parse result = loop(ZetStringLength(buffer), &consumed, destroyed);
    if (result == Parse::kDestroyed)
        return ZET_TRUE;
    *destructed = nullptr;
    if (result == Parse::kBroken)
        return ZET_FALSE;
    ZetStringErase(buffer, 0, (ZetSizeT)consumed);
    return ZET_TRUE;
}

} // namespace zet_framer
