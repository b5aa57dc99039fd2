// Hands arbitrary bytes to the synthetic microphone as its WAV file, the way
// a user's NORVU_FAKE_MICROPHONE_WAV would: start the capturer, run its thread
// through a few periods (the file loops), stop. The sanitizers check that the
// parser and the looping reads stay inside the file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Os/ZetMemory.h"
#include "devices/ZetAudioCapturer.h"
#include "devices/ZetAudioFake.h"

namespace {

void Ignore(ZetAudioCapturer *, ZetMediaFrame *, void *) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = "/tmp/zet_fuzz_microphone_" + std::to_string(getpid()) + ".wav";
    static const bool up = [] {
        setenv("NORVU_AUDIO_FRAMEWORK", "Fake", 1);
        setenv("NORVU_FAKE_MICROPHONE_WAV", path.c_str(), 1);
        ZetAudioFakeSetManualPacing(ZET_TRUE);
        return ZetAudioCapturerInitialize() != ZET_FALSE;
    }();
    if (!up)
        return 0;
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr)
        return 0;
    fwrite(data, 1, size, file);
    fclose(file);
    ZetAudioCapturer capturer;
    if (ZetAudioCapturerConstruct(&capturer, "fuzz", "fuzz", "fuzz", nullptr, ZET_FALSE, ZET_FALSE,
                                  ZetAllocatorGetDefault()) == nullptr)
        return 0;
    if (ZetAudioCapturerStart(&capturer, Ignore, 16000, 1, 16, 20, nullptr))
        ZetAudioFakeCapturerStep(&capturer, 3);
    ZetAudioCapturerDestruct(&capturer);
    return 0;
}
