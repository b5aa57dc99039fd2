// DTMF tone generator and the level meter. The generator is shared between the
// thread that queues digits and the audio thread that mixes: every operation
// but IsActive runs under its lock. The meter has no state.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetDeque.h"
#include "Os/ZetMutex.h"
#include "Os/ZetTypes.h"

// One queued tone (16 bytes). Equal when digit and continuous are.
typedef struct ZetAudioToneEntry {
    uint8_t digit;       // the character; an unknown one plays silence
    uint32_t remaining;  // samples still to play; ZET_AUDIO_TONE_ENDLESS until stopped
    uint32_t played;     // samples played so far
    ZetBool continuous;  // started by StartTone
} ZetAudioToneEntry;

#define ZET_AUDIO_TONE_ENDLESS ((uint32_t)0xFFFFFFFFu)

ZET_ELEMENT_PLAIN(ZetAudioToneEntry);
ZET_DECLARE_DEQUE(ZetAudioToneEntry);

typedef struct ZetAudioToneGenerator {
    ZetBool active;              // a tone is queued or playing
    ZetAudioToneEntry *current;  // the queue's front while it plays, null between tones
    ZetDeque_ZetAudioToneEntry queue;
    uint32_t lowPhase;           // phase accumulators, a full circle is 2^32
    uint32_t lowStep;
    uint32_t highPhase;
    uint32_t highStep;
    ZetMutex lock;
} ZetAudioToneGenerator;

ZetAudioToneGenerator *ZetAudioToneGeneratorConstruct(ZetAudioToneGenerator *generator, ZetAllocator *allocator);
void ZetAudioToneGeneratorDestruct(ZetAudioToneGenerator *generator);

// Queues durationMs x (sampleRate / 1000) samples (the rate divided first, in
// integers); ZET_FALSE when the queue cannot grow.
ZetBool ZetAudioToneGeneratorAddTone(ZetAudioToneGenerator *generator, char digit, uint32_t durationMs,
                                     uint32_t sampleRate);
// Queues a tone that plays until Stop.
ZetBool ZetAudioToneGeneratorStartTone(ZetAudioToneGenerator *generator, char digit);
// Drops the playing and every queued tone.
void ZetAudioToneGeneratorStop(ZetAudioToneGenerator *generator);
ZetBool ZetAudioToneGeneratorIsActive(const ZetAudioToneGenerator *generator);
// Replaces numFrames interleaved frames with the tone (every channel alike),
// zeros after the tone's end. ZET_FALSE, block untouched, when nothing is
// queued or the rate or channel count is 0.
ZetBool ZetAudioToneGeneratorMix(ZetAudioToneGenerator *generator, int16_t *samples, uint32_t numFrames,
                                 uint32_t sampleRate, uint32_t numChannels);

// Index 0..15 of a DTMF digit ('0'..'9', 'A'..'D' in either case, '*', '#'), -1 otherwise.
int32_t ZetAudioToneDigitIndex(char digit);
// (frequency x 2^32) / rate, the phase step per sample; 0 for rate 0.
uint32_t ZetAudioPhaseStep(uint32_t frequency, uint32_t rate);

// The loudest channel's mean square over the block (numSamples counts all
// channels), or its level in dB full scale: -96 for silence, -6 at most for 16
// bits. Fewer samples than channels, or no channels, read as silence.
int32_t ZetAudioCalculateEnergy(const int16_t *samples, uint32_t numSamples, uint32_t numChannels, ZetBool inDb);
// The largest k - 96 with round(10^(k/10)) <= meanSquare (k 0..92); -96 for 0 or below.
int32_t ZetAudioEnergyToDb(int32_t meanSquare);
