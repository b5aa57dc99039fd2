// Tone generator and level meter. The queue is the base library's deque, so a
// push may move its storage: `current` is pointed at the front again after
// every push, and only ever names the front.
#include "audio/ZetAudioTone.h"

#include <algorithm>

#include "audio/ZetAudioFixedPoint.h"
#include "Os/ZetDecibel.h"
#include "Os/ZetMutex.h"

namespace {

// One key's pair of sine frequencies in Hz; Mix turns both into phase steps at the caller's sample
// rate.
struct DigitTones {
    uint32_t low;
    uint32_t high;
};

// By digit index: '0'..'9', 'A'..'D', '*', '#'.
constexpr DigitTones kDigitTones[16] = {
    {941, 1336}, {697, 1209}, {697, 1336}, {697, 1477}, {770, 1209}, {770, 1336}, {770, 1477}, {852, 1209},
    {852, 1336}, {852, 1477}, {697, 1633}, {770, 1633}, {852, 1633}, {941, 1633}, {941, 1209}, {941, 1477},
};

// High group 8099/32768 of full scale, low group 6434/32768: 2 dB apart.
constexpr int32_t kHighAmplitude = 8099;
// The two peaks add up to 8099 + 6434 = 14533, so the summed sample fits 16 bits without a clamp.
constexpr int32_t kLowAmplitude = 6434;

// Whether a tone is playing is read before the push, since the push may move the entries. With no
// tone playing, current stays null, which is how Mix recognises a new tone and restarts its
// phases.
ZetBool Queue(ZetAudioToneGenerator *generator, const ZetAudioToneEntry *entry) {
    ZetMutexGuard guard(&generator->lock);
    const bool playing = generator->current != nullptr;
    if (!ZetDeque_ZetAudioToneEntryPushBack(&generator->queue, entry))
        return ZET_FALSE;
    if (playing)
        generator->current = ZetDeque_ZetAudioToneEntryFront(&generator->queue);
    // IsActive reads this flag without the lock, hence the atomic store; relaxed order is enough
    // because the flag guards no other data.
    __atomic_store_n(&generator->active, ZET_TRUE, __ATOMIC_RELAXED);
    return ZET_TRUE;
}

} // namespace

ZetAudioToneGenerator *ZetAudioToneGeneratorConstruct(ZetAudioToneGenerator *generator, ZetAllocator *allocator) {
    generator->active = ZET_FALSE;
    generator->current = nullptr;
    ZetDeque_ZetAudioToneEntryConstructDefault(&generator->queue, allocator);
    generator->lowPhase = generator->lowStep = generator->highPhase = generator->highStep = 0;
    ZetMutexConstruct(&generator->lock);
    return generator;
}

void ZetAudioToneGeneratorDestruct(ZetAudioToneGenerator *generator) {
    ZetDeque_ZetAudioToneEntryDestruct(&generator->queue);
    ZetMutexDestruct(&generator->lock);
}

ZetBool ZetAudioToneGeneratorAddTone(ZetAudioToneGenerator *generator, char digit, uint32_t durationMs,
                                     uint32_t sampleRate) {
    // The rate is cut to whole samples per millisecond: 100 ms at 44100 Hz gives 100 x 44 = 4400
    // samples. A rate below 1000 gives 0 samples, and Mix then spends one all-zero block on the
    // entry.
    const ZetAudioToneEntry entry = {(uint8_t)digit, durationMs * (sampleRate / 1000), 0, ZET_FALSE};
    return Queue(generator, &entry);
}

ZetBool ZetAudioToneGeneratorStartTone(ZetAudioToneGenerator *generator, char digit) {
    const ZetAudioToneEntry entry = {(uint8_t)digit, ZET_AUDIO_TONE_ENDLESS, 0, ZET_TRUE};
    return Queue(generator, &entry);
}

// current points into the queue, so it is cleared under the same lock that covers the removal of
// the entries.
void ZetAudioToneGeneratorStop(ZetAudioToneGenerator *generator) {
    ZetMutexGuard guard(&generator->lock);
    __atomic_store_n(&generator->active, ZET_FALSE, __ATOMIC_RELAXED);
    generator->current = nullptr;
    ZetDeque_ZetAudioToneEntryClear(&generator->queue);
}

ZetBool ZetAudioToneGeneratorIsActive(const ZetAudioToneGenerator *generator) {
    return __atomic_load_n(&generator->active, __ATOMIC_RELAXED);
}

// Serves at most one queued tone per call. When a tone ends inside the block the rest is zeros,
// and the next tone begins with the following call.
ZetBool ZetAudioToneGeneratorMix(ZetAudioToneGenerator *generator, int16_t *samples, uint32_t numFrames,
                                 uint32_t sampleRate, uint32_t numChannels) {
    if (sampleRate == 0 || numChannels == 0)
        return ZET_FALSE;
    ZetMutexGuard guard(&generator->lock);
    // Phases restart only when a new front is taken up; within a tone they carry over from block
    // to block, which avoids a click at the boundary.
    if (generator->current == nullptr && !ZetDeque_ZetAudioToneEntryEmpty(&generator->queue)) {
        generator->current = ZetDeque_ZetAudioToneEntryFront(&generator->queue);
        generator->lowPhase = generator->highPhase = 0;
    }
    ZetAudioToneEntry *entry = generator->current;
    if (entry == nullptr)
        return ZET_FALSE;
    const int32_t index = ZetAudioToneDigitIndex((char)entry->digit);
    // An unknown digit keeps both phases at 0 but still uses up its duration.
    if (index < 0) {
        generator->lowPhase = generator->highPhase = 0;
        generator->lowStep = generator->highStep = 0;
    } else {
        // Steps are recomputed at each call, so a changed sample rate keeps the pitch.
        generator->lowStep = ZetAudioPhaseStep(kDigitTones[index].low, sampleRate);
        generator->highStep = ZetAudioPhaseStep(kDigitTones[index].high, sampleRate);
    }
    // With 100 samples remaining and 160 frames asked for, k is 100 and the last 60 frames become
    // zeros.
    const uint32_t k = numFrames < entry->remaining ? numFrames : entry->remaining;
    entry->remaining -= k;
    int16_t *out = samples;
    for (uint32_t frame = 0; frame < k; ++frame) {
        // The top 16 bits of each accumulator select the angle. The accumulators wrap at 2^32,
        // exactly one circle, so they need no range check.
        const int32_t value = ((ZetAudioSin16((uint16_t)(generator->highPhase >> 16)) * kHighAmplitude) >> 15) +
                              ((ZetAudioSin16((uint16_t)(generator->lowPhase >> 16)) * kLowAmplitude) >> 15);
        generator->highPhase += generator->highStep;
        generator->lowPhase += generator->lowStep;
        for (uint32_t c = 0; c < numChannels; ++c)
            *out++ = (int16_t)value;
    }
    for (uint64_t i = (uint64_t)k * numChannels; i < (uint64_t)numFrames * numChannels; ++i)
        *out++ = 0;
    entry->played += k;
    if (entry->remaining == 0) {
        // A started tone reloads its counter rather than ending; one load lasts about 24.8 hours
        // at 48000 Hz.
        if (entry->continuous) {
            entry->remaining = ZET_AUDIO_TONE_ENDLESS;
        } else {
            ZetDeque_ZetAudioToneEntryPopFront(&generator->queue);
            generator->current = nullptr;
        }
    }
    if (ZetDeque_ZetAudioToneEntryEmpty(&generator->queue))
        __atomic_store_n(&generator->active, ZET_FALSE, __ATOMIC_RELAXED);
    return ZET_TRUE;
}

// The order must match the rows of kDigitTones.
int32_t ZetAudioToneDigitIndex(char digit) {
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'A' && digit <= 'D')
        return 10 + (digit - 'A');
    if (digit >= 'a' && digit <= 'd')
        return 10 + (digit - 'a');
    if (digit == '*')
        return 14;
    if (digit == '#')
        return 15;
    return -1;
}

// For 697 Hz at 8000 Hz the step is 374199025, about 0.087 of a circle per sample.
uint32_t ZetAudioPhaseStep(uint32_t frequency, uint32_t rate) {
    if (rate == 0)
        return 0;
    return (uint32_t)(((int64_t)frequency << 32) / (int64_t)rate);
}

int32_t ZetAudioCalculateEnergy(const int16_t *samples, uint32_t numSamples, uint32_t numChannels, ZetBool inDb) {
    int64_t loudest = 0;
    // Samples beyond the last whole frame are ignored. A 16-bit mean square is at most 2^30, so
    // the narrowing to 32 bits below loses nothing.
    if (numChannels != 0 && numSamples >= numChannels) {
        const uint32_t frames = numSamples / numChannels;
        for (uint32_t c = 0; c < numChannels; ++c) {
            int64_t sum = 0;
            for (uint32_t f = 0; f < frames; ++f) {
                const int64_t s = samples[(uint64_t)f * numChannels + c];
                sum += s * s;
            }
            loudest = std::max(loudest, sum / (int64_t)frames);
        }
    }
    return inDb ? ZetAudioEnergyToDb((int32_t)loudest) : (int32_t)loudest;
}

// A binary search over the powers table: 1000 gives k = 30 and so -66, while the full-scale 2^30
// gives k = 90 and so -6.
int32_t ZetAudioEnergyToDb(int32_t meanSquare) {
    if (meanSquare <= 0)
        return -96;
    // Largest k <= 92 with 10^(k/10) <= meanSquare; k = 0 always qualifies.
    int32_t lo = 0;
    int32_t hi = 92;
    while (lo < hi) {
        // Rounding up makes the search end: with hi = lo + 1, rounding down would pick lo again
        // and repeat forever.
        const int32_t mid = (lo + hi + 1) / 2;
        if (gZetDecibelPowers[mid] <= (uint64_t)meanSquare)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo - 96;
}
