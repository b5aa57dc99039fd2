// The SHA-1 compression kernels and the 80 rounds they share. Each kernel
// differs only in how it produces the message schedule.
#pragma once

#include "Os/ZetHashBlock.h"

inline constexpr uint32_t kZetSha1RoundConstants[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};

// The 80 rounds; scheduleWithConstant(t) gives W[t] + K[t / 20], in order.
template <class Schedule>
[[gnu::always_inline]] inline void ZetSha1Rounds(uint32_t *state, Schedule scheduleWithConstant) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    auto round = [&](uint32_t f, uint32_t wk) {
        const uint32_t next = ((a << 5) | (a >> 27)) + f + e + wk;
        e = d;
        d = c;
        c = (b << 30) | (b >> 2);
        b = a;
        a = next;
    };
    int t = 0;
    // Unrolled so the five working variables rotate by renaming, not by moves.
#pragma GCC unroll 20
    for (; t < 20; ++t)
        round((b & c) | (~b & d), scheduleWithConstant(t));
#pragma GCC unroll 20
    for (; t < 40; ++t)
        round(b ^ c ^ d, scheduleWithConstant(t));
#pragma GCC unroll 20
    for (; t < 60; ++t)
        round((b & c) | (b & d) | (c & d), scheduleWithConstant(t));
#pragma GCC unroll 20
    for (; t < 80; ++t)
        round(b ^ c ^ d, scheduleWithConstant(t));
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

// The installed compression function (null when none is); for tests.
ZetHashCompressFunction ZetSha1ActiveCompress(void);

void ZetSha1CompressPortable(uint32_t *state, const uint8_t *blocks, ZetSizeT blockCount);
void ZetSha1CompressSsse3(uint32_t *state, const uint8_t *blocks, ZetSizeT blockCount);
void ZetSha1CompressShaNi(uint32_t *state, const uint8_t *blocks, ZetSizeT blockCount);
