// Internal to the 16-phase scalers, portable and vector: the positions of the
// output samples (left tap and phase in 32-bit fixed point) and the bicubic
// taps, so both forms read the same windows with the same weights.
#pragma once

#include <cstdint>

// Every size stays below 8192 so the fixed-point positions fit 32 bits.
#define ZET_VIDEO_SCALE_MAXIMUM_SIZE 8191

// Bicubic weights for taps left - 1 .. left + 2, by phase; each row sums to 32.
inline constexpr int16_t gZetVideoBicubicTaps[16][4] = {
    {0, 32, 0, 0},   {-1, 32, 2, -1}, {-2, 31, 4, -1}, {-3, 30, 6, -1}, {-3, 28, 8, -1},  {-4, 26, 11, -1},
    {-4, 24, 14, -2}, {-3, 22, 16, -3}, {-3, 19, 19, -3}, {-3, 16, 22, -3}, {-2, 14, 24, -4}, {-1, 11, 26, -4},
    {-1, 8, 28, -3},  {-1, 6, 30, -3},  {-1, 4, 31, -2},  {-1, 2, 32, -1},
};

// Output index i of a source of size s scaled to t: the left tap and phase.
struct ZetVideoScalePosition {
    int32_t left, phase;
};
struct ZetVideoScalePositions {
    uint32_t start, step;
    ZetVideoScalePositions(int32_t s, int32_t t)
        : start((uint32_t)((t / 2 + (uint32_t)s * (1u << 18)) / (uint32_t)t) + 16384u),
          step((uint32_t)(t / 2 + (uint32_t)s * (1u << 19)) / (uint32_t)t) {}
    ZetVideoScalePosition At(int32_t i) const {
        const int32_t x = (int32_t)((start + (uint32_t)i * step) >> 15);
        return {(x - 8) >> 4, (x - 8) & 15};
    }
};

namespace ZetVideoScaleInternal {
inline int32_t ClampIndex(int32_t i, int32_t size) { return i < 0 ? 0 : (i >= size ? size - 1 : i); }
} // namespace ZetVideoScaleInternal
