// Fixed-point primitives of the audio code: Q15 samples and sines, Q30 weights,
// log2/exp2 and sine by table. Results are bit-exact integer functions: the
// converters and meters built on them give the same numbers on every machine.
#pragma once

#include <cstdio>

#include "Os/ZetTypes.h"

#define ZET_AUDIO_TABLE_SIZE 257u

// |x|, 32767 for -32768.
int16_t ZetAudioAbsSat(int16_t x);
// (c * (a >> 16) + ((c * (a & 0xFFFF)) >> 16)) >> 15.
int32_t ZetAudioMulQ15(int32_t a, int16_t c);
// Bit index 0..15 of the highest set bit, -1 for 0.
int32_t ZetAudioHighestBit(uint16_t x);
// Highest set bit of x (of ~x when x is negative) - 14, and its negation.
int32_t ZetAudioNormShift(int16_t x);
int32_t ZetAudioNormShiftNegated(int16_t x);

// log2(x / 32768) in Q15 for x 1..32767, by table with linear interpolation;
// (result + 0x7FFFF) >> 15 is ceil(log2 x). x <= 0 answers the value of 1.
int32_t ZetAudioLog2(int16_t x);
// The same normalisation with the mantissa used linearly.
int32_t ZetAudioLog2Coarse(int16_t x);
// 2^(x / 32768) in Q15 for x <= 0 (positive x reads as 0), by table.
int32_t ZetAudioExp2(int32_t x);
int32_t ZetAudioExp2Coarse(int32_t x);

// Sine of a 16-bit phase (a full circle is 65536) in Q15: by table with
// seven-bit interpolation, and the table-free polynomial (within 2 units).
int16_t ZetAudioSinTable(int16_t phase);
int16_t ZetAudioSin16(uint16_t phase);

// (2^30 - w) * x + w * y for a Q30 weight w.
int64_t ZetAudioInterpolateQ30(int32_t w, int32_t x, int32_t y);

// The constant tables and the generators they were made with. A generator
// fills its 257 entries and, given a stream, prints them as C rows and "\n\n".
extern const uint16_t kZetAudioLog2Table[ZET_AUDIO_TABLE_SIZE];
extern const uint16_t kZetAudioExp2Table[ZET_AUDIO_TABLE_SIZE];
extern const int16_t kZetAudioSineTable[ZET_AUDIO_TABLE_SIZE];
void ZetAudioLog2TableGenerate(uint16_t table[ZET_AUDIO_TABLE_SIZE], FILE *out);
void ZetAudioExp2TableGenerate(uint16_t table[ZET_AUDIO_TABLE_SIZE], FILE *out);
