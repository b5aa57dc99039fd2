// The synthetic audio back-end: one capture thread per started microphone
// that delivers 10 ms of a 440 Hz tone (48000 Hz stereo) or of the looping WAV
// named by NORVU_FAKE_MICROPHONE_WAV, and one playback thread per started
// speaker that pulls 20 ms chunks and appends them to the WAV named by
// NORVU_FAKE_SPEAKER_WAV when it is set. Both variables are read when a device
// starts. Master volume lives in memory. With manual pacing (a test seam) the
// threads run one period each time a test steps them, instead of on the clock.
#pragma once

#include "Os/ZetTypes.h"
#include "devices/ZetAudioCapturer.h"
#include "devices/ZetAudioPlaybackDevice.h"

#define ZET_AUDIO_FAKE_TONE_RATE 48000u
#define ZET_AUDIO_FAKE_TONE_CHANNELS 2u
#define ZET_AUDIO_FAKE_TONE_FREQUENCY 440u

// The 16-bit PCM part of a WAV file: samples point into the bytes parsed.
typedef struct ZetAudioFakeWav {
    uint32_t sampleRate;
    uint32_t numChannels;
    const uint8_t *samples; // little-endian 16-bit, interleaved
    uint32_t numSamples;    // all channels together
} ZetAudioFakeWav;

// Walks the RIFF chunks to "fmt " and "data"; ZET_FALSE unless it is 16-bit
// PCM with 1..8 channels and a rate of 8000..192000 Hz, every chunk inside the bytes.
ZetBool ZetAudioFakeWavParse(const uint8_t *bytes, ZetSizeT size, ZetAudioFakeWav *wav);

// Test seam: devices started from now on wait for ZetAudioFake*Step instead of the clock.
void ZetAudioFakeSetManualPacing(ZetBool manual);
// Runs the started device's thread through count periods and returns when
// they are done; ZET_FALSE when the device's thread is not running.
ZetBool ZetAudioFakeCapturerStep(ZetAudioCapturer *capturer, uint32_t count);
ZetBool ZetAudioFakePlaybackStep(ZetAudioPlaybackDevice *device, uint32_t count);

// Test seam: how the synthetic microphones' master volume misbehaves from now on.
typedef struct ZetAudioFakeVolumeFaults {
    ZetBool notSettable; // it can be read, not set
    ZetBool setFails;    // a set is refused and changes nothing
    ZetBool readFails;
} ZetAudioFakeVolumeFaults;
void ZetAudioFakeSetVolumeFaults(const ZetAudioFakeVolumeFaults *faults);
// Test seam: from now on every read of a synthetic microphone's master volume
// answers percent (some drivers report values above 100); -1: the device's own.
void ZetAudioFakeSetMasterVolumeReading(int32_t percent);

// The back-end's operations, reached through ZetAudioBackEnd.cpp.
ZetBool ZetAudioCapturerFakeConstruct(ZetAudioCapturer *capturer);
void ZetAudioCapturerFakeDestruct(ZetAudioCapturer *capturer);
ZetBool ZetAudioCapturerFakeCopyPlatform(ZetAudioCapturer *capturer, ZetAudioCapturer *source);
ZetBool ZetAudioCapturerFakeStart(ZetAudioCapturer *capturer);
void ZetAudioCapturerFakeStop(ZetAudioCapturer *capturer);
ZetBool ZetAudioCapturerFakeSetMasterVolume(ZetAudioCapturer *capturer, uint32_t percent);
ZetBool ZetAudioCapturerFakeGetMasterVolume(ZetAudioCapturer *capturer, uint32_t *percent);
ZetBool ZetAudioCapturerFakeIsMasterVolumeSettable(ZetAudioCapturer *capturer);
ZetBool ZetAudioPlaybackDeviceFakeConstruct(ZetAudioPlaybackDevice *device);
void ZetAudioPlaybackDeviceFakeDestruct(ZetAudioPlaybackDevice *device);
ZetBool ZetAudioPlaybackDeviceFakeStart(ZetAudioPlaybackDevice *device);
void ZetAudioPlaybackDeviceFakeStop(ZetAudioPlaybackDevice *device);

struct ZetAudioDeviceInfo;
// Test seam: the synthetic devices of one direction (render: speakers) and the
// default's id. Until set, each direction has one device, its default.
ZetBool ZetAudioFakeSetDevices(ZetBool render, const char *const *names, const char *const *ids, uint32_t count,
                               const char *defaultId);
// The lists the device managers read under the synthetic back-end.
ZetBool ZetAudioFakeGetDevices(ZetBool render, struct ZetVector<struct ZetAudioDeviceInfo> *list);
ZetBool ZetAudioFakeGetDefaultDeviceId(ZetBool render, ZetString *id);
// Test seam: the synthetic devices stand for the hardware back-end's, which
// have no default device to follow (no virtual device, no switch).
void ZetAudioFakeSetStandsForHardware(ZetBool hardware);
ZetBool ZetAudioFakeStandsForHardware(void);
