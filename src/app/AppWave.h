// The RIFF "WAVE" images of sounds and ringtones: a walk over the image's
// chunks that reads nothing past the length it is given (chunk lengths beyond
// it are refused), and the 40 ms framing the speaker consumes.
#pragma once

#include <stdint.h>

#include "Os/ZetTypes.h"

enum AppWaveResult : uint32_t {
    APP_WAVE_OK = 0,
    APP_WAVE_NOT_RIFF = 1,
    APP_WAVE_NOT_WAVE = 2,
    APP_WAVE_NO_FORMAT = 3,
    APP_WAVE_SHORT_FORMAT = 4, // "fmt " under 14 bytes
    APP_WAVE_TRUNCATED = 5,    // a chunk runs past the image
    APP_WAVE_NO_DATA = 8,
};

typedef struct AppWave {
    uint16_t formatTag;
    uint16_t channels;
    uint32_t sampleRate;
    uint32_t byteRate;
    uint16_t blockAlign;
    uint16_t bitsPerSample; // 0 for a 14-byte format
    const uint8_t *data;    // into the image
    uint32_t dataLength;
} AppWave;

// Chunks follow from offset 12, each padded to an even length; the first
// "fmt " and "data" count, in either order.
AppWaveResult AppWaveParse(const uint8_t *image, ZetSizeT length, AppWave *wave);

// The frames of sound playing: 16 kHz mono 16-bit, 40 ms each.
#define APP_SOUND_RATE 16000u
#define APP_SOUND_FRAME_SAMPLES 640u
#define APP_SOUND_FRAME_BYTES 1280u
#define APP_SOUND_FRAME_NS 40000000ull

// Whether the engine plays this sound: mono 16-bit only.
ZetBool AppWaveIsPlayable(const AppWave *wave);
// Whole frames in the samples (a shorter tail is not played).
uint32_t AppWaveFrameCount(const AppWave *wave);
