// Playing a sound or a ringtone image as 40 ms frames, paced to the rate the
// speaker consumes them. The pacing core is separate from the speaker: it
// hands frames to an output that tells whether its stream is still connected,
// and reads its clock and the call state through the same output, so one
// sound thread runs at a time and tests drive it on a virtual clock.
#pragma once

#include <stdint.h>

#include "Os/ZetTime.h"
#include "Os/ZetTypes.h"
#include "app/AppWave.h"

typedef struct AppSoundOutput {
    // One frame of APP_SOUND_FRAME_BYTES; ZET_FALSE when the stream is disconnected.
    ZetBool (*play)(const uint8_t *samples, uint32_t bytes, uint64_t timestamp, uint64_t wallClock, void *context);
    // Whether the call state still allows playing (checked before every frame).
    ZetBool (*keepPlaying)(void *context);
    ZetTime (*now)(void *context); // monotonic
    ZetTime (*wallClock)(void *context);
    void (*sleepUntil)(ZetTime deadline, void *context);
    void *context;
} AppSoundOutput;

// The clocks and sleep of the system (play and keepPlaying left null).
AppSoundOutput AppSoundOutputSystemClock(void);

// A sound: each frame stamped 40 ms after the one before (0 first), followed
// by a sleep to 40 ms after that frame's start. Returns the frames played;
// *disconnected tells whether the stream ended it.
uint32_t AppSoundPlayOnce(const AppWave *wave, const AppSoundOutput *output, ZetBool *disconnected);
// A ringtone: the whole samples again and again, each pass's k-th frame stamped
// and slept to 40 ms × k after the pass's start, while keepPlaying holds.
// Samples under one frame play nothing.
uint32_t AppSoundPlayRingtone(const AppWave *wave, const AppSoundOutput *output, ZetBool *disconnected);
