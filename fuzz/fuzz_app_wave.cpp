// Walks arbitrary bytes as the WAVE image of a sound or ringtone, exactly the
// length given: the sanitizers check that no chunk is read past it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/AppWave.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A copy of exactly the input's size, so a read past it is caught.
    uint8_t *image = static_cast<uint8_t *>(malloc(size == 0 ? 1 : size));
    if (image == nullptr)
        return 0;
    memcpy(image, data, size);
    AppWave wave;
    if (AppWaveParse(image, size, &wave) == APP_WAVE_OK) {
        if (wave.data < image || wave.data + wave.dataLength > image + size)
            __builtin_trap();
        // Touch every sample a sound would hand over.
        volatile uint8_t sum = 0;
        for (uint32_t i = 0; i < AppWaveFrameCount(&wave) * APP_SOUND_FRAME_BYTES; ++i)
            sum = uint8_t(sum + wave.data[i]);
        (void)sum;
    }
    free(image);
    return 0;
}
