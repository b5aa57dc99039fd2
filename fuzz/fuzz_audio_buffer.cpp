// libFuzzer target over the adaptive audio buffer (input format in ZetFuzzAudioBuffer.h).
#include "ZetFuzzAudioBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool started = ZetAudioInitialize() != ZET_FALSE;
    if (started)
        ZetFuzzAudioBufferRun(data, size);
    return 0;
}
