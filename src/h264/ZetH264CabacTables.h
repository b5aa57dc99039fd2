// The probability tables of the arithmetic coder, shared by the CABAC decoder
// and encoder: rangeTabLPS by pStateIdx and quantised range, and the state
// transitions after a least and a most probable symbol.
#pragma once

#include "Os/ZetTypes.h"

extern const uint8_t ZetH264CabacRangeTabLps[64][4];
extern const uint8_t ZetH264CabacTransIdxLps[64];
extern const uint8_t ZetH264CabacTransIdxMps[64];

// Increments of significant_coeff_flag and last_significant_coeff_flag in
// 64-coefficient blocks (frame-coded), by scan position.
inline constexpr uint8_t kZetH264CabacSignificant8x8[63] = {
    0, 1, 2,  3,  4,  5,  5,  4, 4, 3, 3,  4,  4, 4, 5, 5,  4,  4,  4,  4, 3, 3,  6,  7,  7,  7,  8,  9,  10, 9,  8,  7,
    7, 6, 11, 12, 13, 11, 6,  7, 8, 9, 14, 10, 9, 8, 6, 11, 12, 13, 11, 6, 9, 14, 10, 9, 11, 12, 13, 11, 14, 10, 12};
inline constexpr uint8_t kZetH264CabacLast8x8[63] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2,
                                                      2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4,
                                                      4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7, 8, 8, 8};
