// The ALSA back-end: device lists from the PCM name hints, the "default" PCM
// as the default device, and (to come) capture and playback threads. The
// lists keep "default", the "sysdefault:" and "plughw:" PCMs and the sound
// servers' PCMs; the id is the PCM name, the name and manufacturer the first
// and second lines of its description.
#pragma once

#include "Os/ZetString.h"
#include "Os/ZetTypes.h"
#include "devices/ZetAudioDeviceManager.h"

// Whether the "default" PCM opens (non-blocking, closed at once).
ZetBool ZetAudioDeviceManagerCoreAudioProbe(void);
// The PCMs of one direction (render: playback), in the hints' order.
ZetBool ZetAudioDeviceManagerCoreAudioGetDevices(ZetBool render, ZetVector_ZetAudioDeviceInfo *list);
ZetBool ZetAudioDeviceManagerCoreAudioGetDefaultDeviceId(ZetBool render, ZetString *id);
