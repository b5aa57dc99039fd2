// Internal: big-endian loads and stores of the RTP and RTCP wire formats. The
// callers check the bounds first; these only move bytes.
#pragma once

#include <cstdint>

inline uint16_t ZetRtpLoad16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
inline uint32_t ZetRtpLoad24(const uint8_t *p) { return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2]; }
inline uint32_t ZetRtpLoad32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline uint8_t *ZetRtpStore16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
    return p + 2;
}
inline uint8_t *ZetRtpStore24(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 16);
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)v;
    return p + 3;
}
inline uint8_t *ZetRtpStore32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
    return p + 4;
}
