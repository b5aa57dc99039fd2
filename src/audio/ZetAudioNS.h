// Noise suppressor for captured audio: per 10 ms sub-frame, a 20 ms sine
// window with 50 % overlap; learns a noise floor per band and bin outside
// speech, lowers bands near the floor by a depth that follows the noise
// loudness (8 to 28 dB) and fills what it removes with comfort noise shaped
// like the floor. The output lags the input by one sub-frame. Every call takes
// the suppressor's lock (the capture thread processes, another may reset);
// nothing is allocated after construction.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetMutex.h"
#include "Os/ZetTypes.h"
#include "audio/ZetAudioFft.h"
#include "audio/ZetAudioFrequencyDomain.h"

#define ZET_AUDIO_NS_MAX_SUBFRAMES 8
#define ZET_AUDIO_NS_VOICE_WINDOW 5
#define ZET_AUDIO_NS_SPECTRUM_DEPTH 4
#define ZET_AUDIO_NS_RING 5

typedef struct ZetAudioNS {
    ZetMutex lock;
    ZetBool on;
    uint32_t sampleRate;       // 8000, 11025, 16000, 22050, 24000, 32000, 44100 or 48000
    uint32_t subframeSamples;  // S = rate / 100
    uint32_t frameSamples;     // F = K x S
    uint32_t windowSamples;    // 2S
    uint32_t fftSize;          // N, the smallest power of two not below 2S
    uint32_t halfFft;          // N / 2
    uint32_t bandCount;        // 32, 48 or 64
    uint32_t subframesPerFrame; // K, 1 to 8
    uint32_t spectrumDepth;
    uint8_t voiceWindow[ZET_AUDIO_NS_VOICE_WINDOW]; // element 0 newest
    float *analysis;      // N: the previous and the current sub-frame
    float *spectrum;      // depth x N packed spectra, element 0 current
    float *power;         // depth x (N/2 + 1)
    float *powerRing;     // 5 x (N/2 + 1): the last five power spectra
    float *smoothedPower; // 5 x (N/2 + 1): their smoothed means
    float *comfortNoise;  // N
    float *noisePower;    // N/2 + 1
    uint32_t *noiseSequence; // 2S
    float *synthesis;     // N
    float *window;        // 2S + 1
    float *fftInput;      // N, entries from 2S on stay 0
    float *outputTail;    // S
    float *input;         // F
    float *scratch;       // N/2 + 1
    ZetAudioFft fft;
    ZetAllocator *allocator;
    float *binNoise;      // N/2 + 1: noise floor per bin
    float *bandLevel;     // B
    float *bandFloor;     // B: learnt band noise floor
    ZetBool bandFirst;
    float *bandGain;      // B
    float *binGain;       // N/2 + 1
    uint32_t adaptCount;  // sub-frames with sound since the reset
    uint32_t ringCount;   // spectra entered into powerRing
    float targetDb;       // attenuation target, -8 to -28 dB
    float shapeParameter;
    float targetGain;
    float floorGain;
    float exponent;
    // Per sub-frame of the last frame: the level L and targetDb, truncated.
    int32_t subframeLevelDb[ZET_AUDIO_NS_MAX_SUBFRAMES];
    int32_t subframeTargetDb[ZET_AUDIO_NS_MAX_SUBFRAMES];
    ZetAudioBandTables bands;
    ZetAudioComfortNoiseGenerator comfort;
} ZetAudioNS;

// Null (logged) for an unlisted rate, a frame that is not 1 to 8 whole
// sub-frames, or a failed allocation. Starts on.
ZetAudioNS *ZetAudioNSConstruct(ZetAudioNS *ns, uint32_t frameSamples, uint32_t sampleRate, ZetAllocator *allocator);
void ZetAudioNSDestruct(ZetAudioNS *ns);

// Null ns ignored / answered ZET_FALSE. There is no switch-off call.
void ZetAudioNSSetOn(ZetAudioNS *ns);
ZetBool ZetAudioNSIsOn(ZetAudioNS *ns);
void ZetAudioNSReset(ZetAudioNS *ns);
// Processes F samples with one voice flag per sub-frame (non-zero: speech) and
// writes F samples to out, which may be samples. Does not consult `on`.
void ZetAudioNSProcess(ZetAudioNS *ns, const int16_t *samples, const uint8_t *voiceFlags, int16_t *out);
