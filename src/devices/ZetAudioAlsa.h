// The ALSA back-end: device lists from the PCM name hints, the "default" PCM
// as the default device, capture and playback threads and the mixer. The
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

// Capture on ALSA: S16_LE in the requested rate and channels as near as the
// PCM grants them (the granted ones become the native format), 10 ms periods
// in a 16-period buffer, read by the "ZetAudioCapturer" thread in a poll loop
// that an eventfd ends. Start runs under the capturer's lock, stop without it.
ZetBool ZetAudioCapturerCoreAudioConstruct(ZetAudioCapturer *capturer);
void ZetAudioCapturerCoreAudioDestruct(ZetAudioCapturer *capturer);
ZetBool ZetAudioCapturerCoreAudioStart(ZetAudioCapturer *capturer);
void ZetAudioCapturerCoreAudioStop(ZetAudioCapturer *capturer);

// Playback on ALSA: S16_LE in the nearest granted rate and channels (they
// replace the device's), 20 ms chunks into a 40 ms buffer, written by the
// "ZetAudioPlaybackDevice" thread in a poll loop that an eventfd ends;
// underruns are recovered and logged.
ZetBool ZetAudioPlaybackDeviceCoreAudioConstruct(ZetAudioPlaybackDevice *device);
void ZetAudioPlaybackDeviceCoreAudioDestruct(ZetAudioPlaybackDevice *device);
ZetBool ZetAudioPlaybackDeviceCoreAudioStart(ZetAudioPlaybackDevice *device);
void ZetAudioPlaybackDeviceCoreAudioStop(ZetAudioPlaybackDevice *device);
// The card's "Capture" mixer element, as a percent of its range; ZET_FALSE
// (logged) when the card has none. The card is the PCM's ("plughw:1,0" uses
// "hw:1"), else the "default" mixer.
ZetBool ZetAudioCapturerCoreAudioSetMasterVolume(ZetAudioCapturer *capturer, uint32_t percent);
ZetBool ZetAudioCapturerCoreAudioGetMasterVolume(ZetAudioCapturer *capturer, uint32_t *percent);
