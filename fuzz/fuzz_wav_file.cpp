// Checks arbitrary bytes as the WAV file the audio file capturer opens: the
// header is taken from the first bytes and the file size is the input's.
#include <cstring>

#include "devices/ZetAudioFileCapturer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ZetWavHeader header;
    char message[128];
    if (ZetWavHeaderParse(data, (ZetSizeT)(size < ZET_WAV_HEADER_SIZE ? size : ZET_WAV_HEADER_SIZE), (int64_t)size,
                          &header, message, sizeof message)) {
        if (header.bitsPerSample != 16 || header.channels == 0 || header.sampleRate == 0)
            __builtin_trap(); // the capturer's frame arithmetic relies on these
    } else if (strlen(message) == 0) {
        __builtin_trap(); // every refusal says why
    }
    return 0;
}
