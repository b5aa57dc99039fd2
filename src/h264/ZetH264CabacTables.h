// The probability tables of the arithmetic coder, shared by the CABAC decoder
// and encoder: rangeTabLPS by pStateIdx and quantised range, and the state
// transitions after a least and a most probable symbol.
#pragma once

#include "Os/ZetTypes.h"

extern const uint8_t ZetH264CabacRangeTabLps[64][4];
extern const uint8_t ZetH264CabacTransIdxLps[64];
extern const uint8_t ZetH264CabacTransIdxMps[64];
