// Real FFT of the mixed-radix family (factors 4, 2, 3, 5, 7 ...) in single
// precision. The forward transform is scaled by 1/n, so inverse(forward(x)) = x.
// One object holds constant tables and one working buffer: it serves one
// transform at a time (its owner's lock serialises the calls) and never allocates
// after construction.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetTypes.h"

#define ZET_AUDIO_FFT_MAX_FACTORS 30

// Packed spectrum for even n: [Re0, Re1, Im1, ..., Re(n/2-1), Im(n/2-1), Re(n/2)];
// Im is minus the sine sum (X_k = 1/n sum x_j e^(-2 pi i jk/n)).
typedef struct ZetAudioFft {
    int32_t size;
    float *twiddles; // 3n floats: the working buffer (n), then the twiddle factors
    float *half;     // power-of-two n from 64: the vector form's tables after those 3n floats; else null
    // [0] = n, [1] = factor count, then the factors in the order the passes use them
    int32_t factors[ZET_AUDIO_FFT_MAX_FACTORS + 2];
    ZetAllocator *allocator;
} ZetAudioFft;

// Null when n is below 2 or the table cannot be allocated (nothing is logged).
ZetAudioFft *ZetAudioFftConstruct(ZetAudioFft *fft, int32_t n, ZetAllocator *allocator);
// Safe on an object whose construction failed.
void ZetAudioFftDestruct(ZetAudioFft *fft);

// out = forward transform of in, times 1/n. in and out of n floats; the same
// buffer works but prints "FFT should not be done in-place" on standard output.
void ZetAudioFftForward(ZetAudioFft *fft, const float *in, float *out);
// out = backward transform of the packed spectrum in, unscaled; in place as above.
void ZetAudioFftInverse(ZetAudioFft *fft, const float *in, float *out);
