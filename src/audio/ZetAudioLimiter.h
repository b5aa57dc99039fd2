// The playback limiter and the volume routine. The limiter scales by the
// speaker volume and bends every magnitude above the knee linearly onto
// knee..ceiling, with the block peak followed by an envelope that never falls
// below 32767, so the curve is always on. One limiter per playback chain, no lock.
#pragma once

#include "Os/ZetTypes.h"

typedef struct ZetAudioLimiter {
    ZetBool enabled;      // off: samples are copied unchanged
    uint32_t numChannels; // 1 or 2; stored only
    uint64_t gain;        // Q30 volume factor
    uint64_t envelope;    // peak follower of the scaled signal, 32767 or more
    uint64_t knee;        // scaled magnitudes above this are compressed
    uint64_t ceiling;     // where a peak equal to the envelope lands
    uint64_t kneeWidth;   // ceiling - knee
} ZetAudioLimiter;

// Enabled, mono, gain 1.0, knee 16000, ceiling 24000; null for a null pointer.
ZetAudioLimiter *ZetAudioLimiterConstruct(ZetAudioLimiter *limiter);
void ZetAudioLimiterDestruct(ZetAudioLimiter *limiter);

// Percent up to 100 scales linearly; above, gain steps up to 1.99 with a
// higher knee and ceiling. Null, limiter unchanged, unless numChannels is 1 or 2.
ZetAudioLimiter *ZetAudioLimiterSetVolume(ZetAudioLimiter *limiter, uint64_t percent, uint32_t numChannels);
ZetAudioLimiter *ZetAudioLimiterConfigure(ZetAudioLimiter *limiter, uint64_t percent, uint32_t numChannels);
void ZetAudioLimiterEnable(ZetAudioLimiter *limiter);
void ZetAudioLimiterDisable(ZetAudioLimiter *limiter);
// source and destination may be the same block.
void ZetAudioLimiterProcess(const int16_t *source, int16_t *destination, uint32_t numSamples,
                            ZetAudioLimiter *limiter);

// destination[i] = source[i] * percent / 100, saturated; in place allowed. With
// SSE2 (chosen by ZetAudioInitialize) results round to nearest instead of
// truncating, so the forms may differ by one where the product is not a multiple of 100.
void ZetAudioApplyVolume(const int16_t *source, int16_t *destination, uint32_t numSamples, uint32_t percent);
