// The byte and bit cursor that the H.264 bit reader works on. Bits are
// numbered from the most significant bit of each byte; the reader moves the
// cursor words itself.
#pragma once

#include "Os/ZetTypes.h"

typedef struct ZetBitstream {
    const uint8_t *data;
    uint32_t length;    // bytes
    uint32_t bytesLeft; // equal to length at construction
    uint32_t bitPosition;
    uint32_t byteIndex; // bitPosition / 8
    uint32_t bitOffset; // bitPosition % 8
    uint32_t state[2];  // the reader's own state
} ZetBitstream;

ZetBitstream *ZetBitstreamConstruct(ZetBitstream *stream, const uint8_t *data, uint32_t length, ZetBool flag);
// Clears the bytes left and the cursor words.
void ZetBitstreamDestruct(ZetBitstream *stream);
