// Internal to the image constructors and their tests: the Bayer demosaic.
#pragma once

#include "Os/ZetTypes.h"

// width x rows mosaic samples (blue at even row and column, red at odd row and
// column), rows `rowDistance` bytes apart, into B, G, R, 255 pixels packed
// width x 4 bytes per row. Outside neighbours come from the mirrored row or column.
void ZetVideoBayerToBgra(const uint8_t *mosaic, int32_t rowDistance, int32_t width, int32_t rows, uint8_t *out);
