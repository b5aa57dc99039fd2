// One microphone: the portable half of the capturer, with a platform half
// chosen at run time (ZetAudioBackEnd.h). The platform's capture thread pushes
// raw PCM into ZetAudioCapturerAddSamples, which measures the device clock,
// cuts frames of a fixed duration in the requested format through an audio
// buffer, applies mute and volume, measures the energy and hands each frame to
// the frame callback. Three kinds of thread meet: application threads (start,
// stop, levels), the manager thread (construction, virtual switch) and the
// capture thread. The lock is recursive; start holds it across the platform
// start, stop clears the callback first and joins the capture thread without
// it. Muted and volume are atomics that the capture thread reads once a frame.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetMutex.h"
#include "Os/ZetString.h"
#include "Os/ZetTypes.h"
#include "audio/ZetAudioBuffer.h"
#include "audio/ZetAudioMediaFrame.h"

struct ZetAudioCapturer;

// The frame is lent for the call; keep a copy to hold it longer.
typedef void (*ZetAudioCapturerFrameCallback)(struct ZetAudioCapturer *capturer, ZetMediaFrame *frame,
                                              void *userData);
typedef ZetBool (*ZetAudioCapturerPropertySetter)(struct ZetAudioCapturer *capturer, ZetBool on);
typedef ZetBool (*ZetAudioCapturerPropertyGetter)(struct ZetAudioCapturer *capturer, ZetBool *on);

typedef enum ZetAudioDeviceState {
    ZET_AUDIO_DEVICE_STATE_STARTED = 0,
    ZET_AUDIO_DEVICE_STATE_TRANSITION = 1,
    ZET_AUDIO_DEVICE_STATE_STOPPED = 2,
} ZetAudioDeviceState;

// Operating-system processing of the captured sound.
typedef struct ZetAudioCapturerOsProperty {
    uint32_t id; // 0 voice processing, 1 automatic gain control
    uint8_t value;
    ZetAudioCapturerPropertySetter setter;
    ZetAudioCapturerPropertyGetter getter;
} ZetAudioCapturerOsProperty;

#define ZET_AUDIO_CAPTURER_RING_SIZE 4u

typedef struct ZetAudioCapturer {
    ZetMutex lock;
    ZetAllocator *allocator;
    ZetString physicalName; // the default microphone's name for the virtual capturer
    ZetString name;
    ZetString id;
    ZetString physicalId; // the device the platform opens
    ZetString manufacturer;
    ZetBool started;
    ZetAudioCapturerFrameCallback frameCallback; // null while stopped
    void *userData;
    uint32_t frameDurationMs;
    void *platform;           // the back-end's record
    uint32_t volume;          // atomic: percent 0..100
    ZetBool muted;            // atomic
    uint32_t nativeRate;      // what the device delivers
    uint32_t nativeChannels;
    uint32_t rate; // requested format of the frames
    uint32_t bits;
    uint32_t channels;
    uint32_t ringIndex; // the frame filled last
    // The frames filled in turn and lent to the callback; each carries its
    // PCM frame, so a delivery allocates nothing. Only between start and stop.
    ZetMediaFrame *ring;
    uint32_t frameBytes;
    uint32_t frameSamples; // interleaved
    int32_t state;         // ZetAudioDeviceState
    uint64_t timestamp;    // ns of media time of the last frame; kept across stop and start
    ZetAudioBuffer captureBuffer;
    ZetTime lastCallTime; // 0 before the first AddSamples
    ZetTime measurementStart;
    uint64_t samplesInWindow;
    uint32_t measuredRate; // atomic
    ZetBool isVirtual;
    ZetAudioCapturerOsProperty osProperties[2];
    ZetBool osProcessingSupported;
} ZetAudioCapturer;

// The module: log category "ZetAudioCapturer", the back-end choice and the back-end's set-up. Counted.
ZetBool ZetAudioCapturerInitialize(void);
void ZetAudioCapturerUninitialize(void);
ZetLogCategory ZetAudioCapturerLogCategory(void);

// A virtual capturer shows as "Same as system" (id "0", "Default OS device")
// and captures from the physical id given until switched. Null on failure.
ZetAudioCapturer *ZetAudioCapturerConstruct(ZetAudioCapturer *capturer, const char *name, const char *id,
                                            const char *manufacturer, void *userData, ZetBool isVirtual,
                                            ZetBool osProcessingSupported, ZetAllocator *allocator);
void ZetAudioCapturerDestruct(ZetAudioCapturer *capturer);
// Refused (null) while the source is started.
ZetAudioCapturer *ZetAudioCapturerConstructCopy(ZetAudioCapturer *capturer, ZetAudioCapturer *source);
ZetAudioCapturer *ZetAudioCapturerAssign(ZetAudioCapturer *capturer, ZetAudioCapturer *source);
// Equal ids and names.
ZetBool ZetAudioCapturerEqual(ZetAudioCapturer *a, ZetAudioCapturer *b);

ZetString *ZetAudioCapturerGetName(ZetAudioCapturer *capturer);
ZetString *ZetAudioCapturerGetPhysicalName(ZetAudioCapturer *capturer);
ZetString *ZetAudioCapturerGetManufacturer(ZetAudioCapturer *capturer);
ZetString *ZetAudioCapturerGetId(ZetAudioCapturer *capturer);
ZetString *ZetAudioCapturerGetPhysicalId(ZetAudioCapturer *capturer);
ZetBool ZetAudioCapturerIsVirtual(ZetAudioCapturer *capturer);
ZetBool ZetAudioCapturerIsStarted(ZetAudioCapturer *capturer);
int32_t ZetAudioCapturerGetState(ZetAudioCapturer *capturer);
void ZetAudioCapturerSetUserData(ZetAudioCapturer *capturer, void *userData);
void *ZetAudioCapturerGetUserData(ZetAudioCapturer *capturer);

uint32_t ZetAudioCapturerGetSampleRate(ZetAudioCapturer *capturer);
uint32_t ZetAudioCapturerGetBitsPerSample(ZetAudioCapturer *capturer);
uint32_t ZetAudioCapturerGetNumChannels(ZetAudioCapturer *capturer);
uint32_t ZetAudioCapturerGetFrameDurationMs(ZetAudioCapturer *capturer);
// 0 until ten seconds of samples have been measured.
uint32_t ZetAudioCapturerGetMeasuredSampleRate(ZetAudioCapturer *capturer);

// Stores min(percent, 100).
void ZetAudioCapturerSetVolume(ZetAudioCapturer *capturer, uint32_t percent);
uint32_t ZetAudioCapturerGetVolume(ZetAudioCapturer *capturer);
void ZetAudioCapturerMute(ZetAudioCapturer *capturer);
void ZetAudioCapturerUnmute(ZetAudioCapturer *capturer);
ZetBool ZetAudioCapturerIsMuted(ZetAudioCapturer *capturer);

// The operating system's volume of the device, through the back-end.
ZetBool ZetAudioCapturerIsMasterVolumeSupported(ZetAudioCapturer *capturer, ZetBool *supported);
ZetBool ZetAudioCapturerIsMasterVolumeSettable(ZetAudioCapturer *capturer, ZetBool *settable);
ZetBool ZetAudioCapturerSetMasterVolume(ZetAudioCapturer *capturer, uint32_t percent);
ZetBool ZetAudioCapturerGetMasterVolume(ZetAudioCapturer *capturer, uint32_t *percent);

ZetBool ZetAudioCapturerIsOsEchoCancellationSupported(ZetAudioCapturer *capturer, ZetBool *supported);
ZetBool ZetAudioCapturerIsOsEchoCancellationEnabled(ZetAudioCapturer *capturer, ZetBool *enabled);
ZetBool ZetAudioCapturerIsOsAutoGainSupported(ZetAudioCapturer *capturer, ZetBool *supported);
ZetBool ZetAudioCapturerIsOsAutoGainEnabled(ZetAudioCapturer *capturer, ZetBool *enabled);
// ZET_FALSE without OS processing support; stored and applied at the next start while stopped.
ZetBool ZetAudioCapturerSetVoiceProcessing(ZetAudioCapturer *capturer, ZetBool on);
ZetBool ZetAudioCapturerSetAutoGain(ZetAudioCapturer *capturer, ZetBool on);
ZetBool ZetAudioCapturerGetVoiceProcessing(ZetAudioCapturer *capturer, ZetBool *on);
ZetBool ZetAudioCapturerGetAutoGain(ZetAudioCapturer *capturer, ZetBool *on);

// A started capturer keeps its callback, format and user data and answers ZET_TRUE.
ZetBool ZetAudioCapturerStart(ZetAudioCapturer *capturer, ZetAudioCapturerFrameCallback callback, uint32_t rate,
                              uint32_t channels, uint32_t bits, uint32_t frameDurationMs, void *userData);
// No frame is delivered once stop has begun; returns with the capture thread joined.
void ZetAudioCapturerStop(ZetAudioCapturer *capturer);
// Capture thread only: count interleaved 16-bit samples in the native format,
// captureTime the wall time (ns) of the first. ZET_FALSE drops the rest of the call.
ZetBool ZetAudioCapturerAddSamples(ZetAudioCapturer *capturer, int16_t *samples, uint32_t count,
                                   uint64_t captureTime);
// Makes a virtual capturer capture from target's device, restarting it when started.
ZetBool ZetAudioCapturerSwitchVirtualDevice(ZetAudioCapturer *capturer, ZetAudioCapturer *target);
