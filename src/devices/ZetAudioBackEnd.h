// The audio back-end choice and the platform operations of the microphone and
// speaker modules. NORVU_AUDIO_FRAMEWORK is read once per process: "Fake"
// picks the synthetic back-end, "DirectSound" (any case) the polled hardware
// back-end, anything else the ALSA back-end when its probe passes, else the
// hardware one. Each audio module copies the choice when it initialises, so a
// choice made later only reaches modules initialised after it.
#pragma once

#include "Os/ZetLog.h"
#include "Os/ZetTypes.h"

typedef enum ZetAudioBackEnd {
    ZET_AUDIO_BACK_END_ALSA = 0,     // the default-device back-end, with the virtual default device
    ZET_AUDIO_BACK_END_HARDWARE = 1, // plain hardware devices, no virtual default device
    ZET_AUDIO_BACK_END_FAKE = 2,     // synthetic devices on WAV files and tones
} ZetAudioBackEnd;

// The choice for a value of NORVU_AUDIO_FRAMEWORK (null reads as empty).
ZetAudioBackEnd ZetAudioBackEndFromText(const char *value, ZetBool alsaUsable);
// The process's choice, made at the first call (which logs it).
ZetAudioBackEnd ZetAudioBackEndGet(void);
// ZET_TRUE unless the hardware back-end was chosen (or the synthetic one
// stands for it): the others have a default device that the virtual "Same as
// system" device follows.
ZetBool ZetCoreAudioIsSupported(void);
// Whether the ALSA "default" PCM opens.
ZetBool ZetAudioBackEndAlsaProbe(void);
// Test seam: forgets the choice, so the next ZetAudioBackEndGet reads the variable again.
void ZetAudioBackEndReset(void);

// "ZetAudioCommonCoreAudio", registered by the audio device modules.
ZetLogCategory ZetAudioCommonLogCategory(void);
ZetBool ZetAudioCommonRegisterCategory(void);
