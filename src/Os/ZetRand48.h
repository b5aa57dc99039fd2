// A 48-bit linear congruential generator (the multiplier and increment of
// drand48), the RTCP session's source of pseudo-random numbers, and a random
// source object over it with the same one-entry table as the system source.
#pragma once

#include "Os/ZetTypes.h"

typedef struct ZetRand48 {
    uint32_t low;  // bits 0..31 of the state
    uint32_t high; // bits 32..47 in its low 16 bits
} ZetRand48;

ZetRand48 *ZetRand48Construct(ZetRand48 *state, uint32_t low, uint32_t high);
void ZetRand48Destruct(ZetRand48 *state);
ZetRand48 *ZetRand48ConstructCopy(ZetRand48 *dst, const ZetRand48 *src);
ZetRand48 *ZetRand48Assign(ZetRand48 *dst, const ZetRand48 *src);
// Returns bits 16..47 of the current state, then advances it.
uint32_t ZetRand48Next(ZetRand48 *state);

struct ZetRandomSource;
typedef struct ZetRandomSourceTable {
    void (*getBytes)(struct ZetRandomSource *source, void *buffer, ZetSizeT length);
} ZetRandomSourceTable;

typedef struct ZetRandomSource {
    const ZetRandomSourceTable *table;
} ZetRandomSource;

typedef struct ZetRand48RandomSource {
    ZetRandomSource base;
    ZetRand48 state;
} ZetRand48RandomSource;

ZetRand48RandomSource *ZetRand48RandomSourceConstruct(ZetRand48RandomSource *source, uint32_t low, uint32_t high);
void ZetRand48RandomSourceDestruct(ZetRand48RandomSource *source);
ZetRand48RandomSource *ZetRand48RandomSourceConstructCopy(ZetRand48RandomSource *dst,
                                                          const ZetRand48RandomSource *src);
// One draw per 4 bytes stored little-endian; a 1-3 byte tail takes one more
// draw, lowest bytes first.
void ZetRandomSourceGetBytes(ZetRandomSource *source, void *buffer, ZetSizeT length);
