// The chunk walk over a WAVE image: every read is checked against the length.
#include "app/AppWave.h"

#include <string.h>

namespace {

// Reads little-endian numbers byte by byte, so neither alignment nor the host's byte order
// matters, and uses them to walk a WAVE image. AppWaveParse fills an AppWave whose data points
// into the image, so the image must outlive it; its fields count only on APP_WAVE_OK. The other
// two functions work on that result.
uint16_t Le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

} // namespace

AppWaveResult AppWaveParse(const uint8_t *image, ZetSizeT length, AppWave *wave) {
    *wave = AppWave{};
    if (image == nullptr || length < 4 || memcmp(image, "RIFF", 4) != 0)
        return APP_WAVE_NOT_RIFF;
    if (length < 12 || memcmp(image + 8, "WAVE", 4) != 0)
        return APP_WAVE_NOT_WAVE;
    bool haveFormat = false, haveData = false;
    ZetSizeT offset = 12;
    while (offset + 8 <= length && !(haveFormat && haveData)) {
        const uint8_t *chunk = image + offset;
        const uint32_t size = Le32(chunk + 4);
        const ZetSizeT body = offset + 8;
        // The loop condition keeps body at or below length, so this subtraction cannot wrap, which
        // body + size could.
        if (size > length - body)
            return APP_WAVE_TRUNCATED;
        if (!haveFormat && memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 14)
                return APP_WAVE_SHORT_FORMAT;
            const uint8_t *f = image + body;
            wave->formatTag = Le16(f);
            wave->channels = Le16(f + 2);
            wave->sampleRate = Le32(f + 4);
            wave->byteRate = Le32(f + 8);
            wave->blockAlign = Le16(f + 12);
            wave->bitsPerSample = size >= 16 ? Le16(f + 14) : 0;
            haveFormat = true;
        } else if (!haveData && memcmp(chunk, "data", 4) == 0) {
            wave->data = image + body;
            wave->dataLength = size;
            haveData = true;
        }
        // A size of 5 moves on by 6, past the pad byte.
        offset = body + size + (size & 1u);
    }
    if (!haveData) {
        *wave = AppWave{};
        return APP_WAVE_NO_DATA;
    }
    if (!haveFormat) {
        *wave = AppWave{};
        return APP_WAVE_NO_FORMAT;
    }
    return APP_WAVE_OK;
}

ZetBool AppWaveIsPlayable(const AppWave *wave) {
    return wave->channels == 1 && wave->bitsPerSample == 16 ? ZET_TRUE : ZET_FALSE;
}

// 3000 bytes give 2 frames, with 440 bytes left over.
uint32_t AppWaveFrameCount(const AppWave *wave) { return wave->dataLength / APP_SOUND_FRAME_BYTES; }
