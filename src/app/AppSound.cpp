// The pacing of sound frames: absolute deadlines 40 ms apart, so a late wake
// shortens the next sleep instead of drifting.
#include "app/AppSound.h"

#include "Os/ZetThread.h"
#include "app/AppLogCategory.h"

namespace {

ZetTime Monotonic(void *) { return ZetTimeGetCurrentMonotonicTime(); }
ZetTime Wall(void *) { return ZetTimeGetCurrentWallTime(); }
void SleepUntil(ZetTime deadline, void *) { ZetThreadSleepUntil(deadline); }

} // namespace

// The play and keepPlaying entries must be filled in before this output reaches either player
// below, because both call them without a null check.
AppSoundOutput AppSoundOutputSystemClock(void) {
    return AppSoundOutput{nullptr, nullptr, Monotonic, Wall, SleepUntil, nullptr};
}

uint32_t AppSoundPlayOnce(const AppWave *wave, const AppSoundOutput *output, ZetBool *disconnected) {
    *disconnected = ZET_FALSE;
    const uint32_t frames = AppWaveFrameCount(wave);
    uint32_t played = 0;
    // The call state is asked again before each frame, so a change ends the sound at a frame
    // boundary. The count then falls short of the wave's frames while *disconnected stays false.
    for (; played < frames && output->keepPlaying(output->context); ++played) {
        const ZetTime start = output->now(output->context);
        const uint8_t *samples = wave->data + uint64_t(played) * APP_SOUND_FRAME_BYTES;
        if (!output->play(samples, APP_SOUND_FRAME_BYTES, played * APP_SOUND_FRAME_NS,
                          uint64_t(output->wallClock(output->context)), output->context)) {
            ZET_LOG_INFO(AppLogCategory(), "Audio player is disconnected while playing tone.");
            *disconnected = ZET_TRUE;
            return played;
        }
        // The deadline counts from before the play call, so time spent there is part of the 40 ms:
        // a play of 15 ms leaves a sleep of 25 ms, and one of 40 ms or more leaves none.
        const ZetTime deadline = start + ZetTime(APP_SOUND_FRAME_NS);
        if (output->now(output->context) < deadline)
            output->sleepUntil(deadline, output->context);
    }
    return played;
}

uint32_t AppSoundPlayRingtone(const AppWave *wave, const AppSoundOutput *output, ZetBool *disconnected) {
    *disconnected = ZET_FALSE;
    const uint32_t frames = AppWaveFrameCount(wave);
    // Nothing to play would loop without ever sleeping.
    if (frames == 0)
        return 0;
    uint32_t played = 0;
    while (output->keepPlaying(output->context)) {
        const ZetTime start = output->now(output->context);
        // Counting from 1 makes the stamp the end of the frame, while k - 1 picks its samples: k =
        // 3 reads the third frame and sleeps to start + 120 ms. Since the deadlines of a pass
        // share one start, a late wake does not add up within it.
        for (uint32_t k = 1; k <= frames; ++k) {
            if (!output->keepPlaying(output->context))
                return played;
            const ZetTime stamp = start + ZetTime(k * APP_SOUND_FRAME_NS);
            const uint8_t *samples = wave->data + uint64_t(k - 1) * APP_SOUND_FRAME_BYTES;
            if (!output->play(samples, APP_SOUND_FRAME_BYTES, uint64_t(stamp),
                              uint64_t(output->wallClock(output->context)), output->context)) {
                ZET_LOG_INFO(AppLogCategory(), "Audio player is disconnected while playing ringing tone.");
                *disconnected = ZET_TRUE;
                return played;
            }
            ++played;
            output->sleepUntil(stamp, output->context);
        }
    }
    return played;
}
