// One speaker and the streams mixed into it. Producers push decoded "*PCM"
// frames into their stream, whose adaptive audio buffer absorbs jitter and
// drift; the platform's playback thread pulls fixed chunks with
// ZetAudioPlaybackDeviceGetSamples, which mixes the active streams and a
// queued keypad tone with 16-bit saturation and passes the result through the
// output callback. Lock order: a stream's lock, then its device's lock, then
// the stream's buffer lock; the device never takes a stream's lock while
// holding its own. Mixing allocates nothing: the 50 mix buffers and the output
// frame are made beforehand, and the active list is threaded through the
// streams. One pass mixes at most 49 streams and the tone; further active
// streams are mixed in later passes, the list turning round.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetMutex.h"
#include "Os/ZetString.h"
#include "Os/ZetTypes.h"
#include "Os/ZetVector.h"
#include "audio/ZetAudioBuffer.h"
#include "audio/ZetAudioMediaFrame.h"
#include "audio/ZetAudioTone.h"
#include "audio/ZetPcmFrame.h"

struct ZetAudioPlaybackDevice;
typedef struct ZetAudioPlaybackStream ZetAudioPlaybackStream;
typedef ZetAudioPlaybackStream *ZetAudioPlaybackStreamPtr;
ZET_DECLARE_VECTOR(ZetAudioPlaybackStreamPtr);

// Sees and may change every mixed chunk, on the playback thread with the device's lock held.
typedef void (*ZetAudioPlaybackDeviceOutputCallback)(struct ZetAudioPlaybackDevice *device, ZetPcmFrame *frame,
                                                     void *userData);

typedef enum ZetAudioPlaybackMode {
    ZET_AUDIO_PLAYBACK_MODE_EXCLUSIVE = 0,
    ZET_AUDIO_PLAYBACK_MODE_MIXED = 1,
    ZET_AUDIO_PLAYBACK_MODE_DUCKED = 2,
} ZetAudioPlaybackMode;

#define ZET_AUDIO_PLAYBACK_MIX_BUFFERS 50u
#define ZET_AUDIO_PLAYBACK_MAX_SAMPLES 5000u

struct ZetAudioPlaybackStream {
    ZetMutex lock;
    struct ZetAudioPlaybackDevice *device;
    void *userData;
    ZetAllocator *allocator;
    ZetAudioBuffer buffer; // in the device's format at creation
    ZetBool hasBuffer;     // cleared by a failed rebuild: frames are refused
    ZetBool started; // atomic: the device marks it under its own lock
    ZetBool muted;
    uint32_t volume; // percent, not limited
    ZetBool active;  // reported state; the links below decide list membership
    ZetString name;
    // Internal: the active list's links, under the device's lock.
    ZetAudioPlaybackStream *activePrevious;
    ZetAudioPlaybackStream *activeNext;
};

typedef struct ZetAudioPlaybackDevice {
    ZetString physicalName; // the default speaker's for the virtual device
    ZetString name;
    ZetString id;
    ZetString physicalId;
    ZetString manufacturer;
    void *userData;
    ZetMutex lock;
    ZetAllocator *allocator;
    ZetBool started;
    ZetVector_ZetAudioPlaybackStreamPtr streams; // in order of creation
    void *platform;
    ZetBool muted;   // atomic
    uint32_t volume; // atomic: percent 0..500
    uint32_t rate;
    uint32_t bits;
    uint32_t channels;
    int16_t **mixBuffers; // ZET_AUDIO_PLAYBACK_MIX_BUFFERS of ZET_AUDIO_PLAYBACK_MAX_SAMPLES
    ZetAudioPlaybackStream *activeHead;
    ZetAudioPlaybackStream *activeTail;
    ZetAudioPlaybackDeviceOutputCallback outputCallback;
    int32_t state; // ZetAudioDeviceState
    ZetAudioToneGenerator toneGenerator;
    ZetTime lastCallTime;
    ZetTime measurementStart;
    uint64_t samplesInWindow;
    uint32_t measuredRate; // atomic
    ZetBool isVirtual;
    // Internal.
    ZetPcmFrame outputFrame;     // wraps a block of ZET_AUDIO_PLAYBACK_MAX_SAMPLES samples
    ZetBool overflowLogged;      // more active streams than one pass mixes
} ZetAudioPlaybackDevice;

// The modules: categories "ZetAudioPlaybackDevice" and "ZetAudioPlaybackStream",
// the back-end choice and the back-end's set-up. Counted.
ZetBool ZetAudioPlaybackDeviceInitialize(void);
void ZetAudioPlaybackDeviceUninitialize(void);
ZetLogCategory ZetAudioPlaybackDeviceLogCategory(void);

// The decibels a gain in percent adds to a level: -60 for 0, whole decibels
// from a 49-entry table above, +12 from 391 on. Also used for the renderer's output.
int32_t ZetAudioGainToDb(uint32_t gainPercent);

ZetAudioPlaybackDevice *ZetAudioPlaybackDeviceConstruct(ZetAudioPlaybackDevice *device, const char *name,
                                                        const char *id, const char *manufacturer, void *userData,
                                                        ZetBool isVirtual, ZetAllocator *allocator);
// The streams must have been removed.
void ZetAudioPlaybackDeviceDestruct(ZetAudioPlaybackDevice *device);
// Refused (null) while the source is started; the copy has no streams.
ZetAudioPlaybackDevice *ZetAudioPlaybackDeviceConstructCopy(ZetAudioPlaybackDevice *device,
                                                            ZetAudioPlaybackDevice *source);
ZetBool ZetAudioPlaybackDeviceEqual(ZetAudioPlaybackDevice *a, ZetAudioPlaybackDevice *b);

ZetString *ZetAudioPlaybackDeviceGetName(ZetAudioPlaybackDevice *device);
ZetString *ZetAudioPlaybackDeviceGetPhysicalName(ZetAudioPlaybackDevice *device);
ZetString *ZetAudioPlaybackDeviceGetManufacturer(ZetAudioPlaybackDevice *device);
ZetString *ZetAudioPlaybackDeviceGetId(ZetAudioPlaybackDevice *device);
ZetString *ZetAudioPlaybackDeviceGetPhysicalId(ZetAudioPlaybackDevice *device);
ZetBool ZetAudioPlaybackDeviceIsVirtual(ZetAudioPlaybackDevice *device);
ZetBool ZetAudioPlaybackDeviceIsStarted(ZetAudioPlaybackDevice *device);
int32_t ZetAudioPlaybackDeviceGetState(ZetAudioPlaybackDevice *device);
void ZetAudioPlaybackDeviceSetState(ZetAudioPlaybackDevice *device, int32_t state);
uint32_t ZetAudioPlaybackDeviceGetSampleRate(ZetAudioPlaybackDevice *device);
uint32_t ZetAudioPlaybackDeviceGetNumChannels(ZetAudioPlaybackDevice *device);
uint32_t ZetAudioPlaybackDeviceGetBitsPerSample(ZetAudioPlaybackDevice *device);
uint32_t ZetAudioPlaybackDeviceGetMeasuredSampleRate(ZetAudioPlaybackDevice *device);

// Stores min(percent, 500).
void ZetAudioPlaybackDeviceSetVolume(ZetAudioPlaybackDevice *device, uint32_t percent);
uint32_t ZetAudioPlaybackDeviceGetVolume(ZetAudioPlaybackDevice *device);
// Frames offered while muted are dropped; what is buffered still plays.
void ZetAudioPlaybackDeviceMute(ZetAudioPlaybackDevice *device);
void ZetAudioPlaybackDeviceUnmute(ZetAudioPlaybackDevice *device);
ZetBool ZetAudioPlaybackDeviceIsMuted(ZetAudioPlaybackDevice *device);
void ZetAudioPlaybackDeviceSetOutputCallback(ZetAudioPlaybackDevice *device,
                                             ZetAudioPlaybackDeviceOutputCallback callback);

ZetBool ZetAudioPlaybackDeviceAddTone(ZetAudioPlaybackDevice *device, char digit, uint32_t durationMs);
ZetBool ZetAudioPlaybackDeviceStartTone(ZetAudioPlaybackDevice *device, char digit);
void ZetAudioPlaybackDeviceStopTones(ZetAudioPlaybackDevice *device);

// A stream in the device's current format; null on failure.
ZetAudioPlaybackStream *ZetAudioPlaybackDeviceAddStream(ZetAudioPlaybackDevice *device, void *userData);
// Stops, unlinks and frees the stream; ZET_FALSE when it is not the device's.
ZetBool ZetAudioPlaybackDeviceRemoveStream(ZetAudioPlaybackDevice *device, ZetAudioPlaybackStream *stream);
void ZetAudioPlaybackDeviceRemoveAllStreams(ZetAudioPlaybackDevice *device);
uint32_t ZetAudioPlaybackDeviceGetNumStreams(ZetAudioPlaybackDevice *device);
// Null with an ERROR record when index is not below the count.
ZetAudioPlaybackStream *ZetAudioPlaybackDeviceGetStreamAt(ZetAudioPlaybackDevice *device, uint32_t index);
void ZetAudioPlaybackDeviceActivateStream(ZetAudioPlaybackDevice *device, ZetAudioPlaybackStream *stream);
// Appends the buffer statistics of every active stream.
ZetBool ZetAudioPlaybackDeviceGetStreamStatistics(ZetAudioPlaybackDevice *device,
                                                  ZetVector_ZetAudioBufferStats *statistics);

// A started device keeps its format and user data and answers ZET_TRUE.
ZetBool ZetAudioPlaybackDeviceStart(ZetAudioPlaybackDevice *device, uint32_t rate, uint32_t channels,
                                    uint32_t bits, void *userData);
void ZetAudioPlaybackDeviceStop(ZetAudioPlaybackDevice *device);
// Playback thread only: count interleaved samples of the device's format, at
// most ZET_AUDIO_PLAYBACK_MAX_SAMPLES (ZET_FALSE, nothing written, above).
ZetBool ZetAudioPlaybackDeviceGetSamples(ZetAudioPlaybackDevice *device, int16_t *samples, uint32_t count);
ZetBool ZetAudioPlaybackDeviceSwitchVirtualDevice(ZetAudioPlaybackDevice *device, ZetAudioPlaybackDevice *target);
ZetBool ZetAudioPlaybackDeviceGetMode(ZetAudioPlaybackDevice *device, uint32_t *mode);
ZetBool ZetAudioPlaybackDeviceSetMode(ZetAudioPlaybackDevice *device, uint32_t mode);
ZetBool ZetAudioPlaybackDeviceShowControlPanel(ZetAudioPlaybackDevice *device);

ZetAudioPlaybackStream *ZetAudioPlaybackStreamConstruct(ZetAudioPlaybackStream *stream, void *userData,
                                                        struct ZetAudioPlaybackDevice *device,
                                                        ZetAllocator *allocator);
void ZetAudioPlaybackStreamDestruct(ZetAudioPlaybackStream *stream);
ZetBool ZetAudioPlaybackStreamSetName(ZetAudioPlaybackStream *stream, const char *name);
struct ZetAudioPlaybackDevice *ZetAudioPlaybackStreamGetDevice(ZetAudioPlaybackStream *stream);
void *ZetAudioPlaybackStreamGetUserData(ZetAudioPlaybackStream *stream);
void ZetAudioPlaybackStreamMute(ZetAudioPlaybackStream *stream);
void ZetAudioPlaybackStreamUnmute(ZetAudioPlaybackStream *stream);
ZetBool ZetAudioPlaybackStreamIsMuted(ZetAudioPlaybackStream *stream);
void ZetAudioPlaybackStreamSetVolume(ZetAudioPlaybackStream *stream, uint32_t percent);
uint32_t ZetAudioPlaybackStreamGetVolume(ZetAudioPlaybackStream *stream);
void ZetAudioPlaybackStreamStart(ZetAudioPlaybackStream *stream);
void ZetAudioPlaybackStreamStop(ZetAudioPlaybackStream *stream);
ZetBool ZetAudioPlaybackStreamIsStarted(ZetAudioPlaybackStream *stream);
void ZetAudioPlaybackStreamSetActiveStatus(ZetAudioPlaybackStream *stream, ZetBool active);
ZetBool ZetAudioPlaybackStreamIsActive(ZetAudioPlaybackStream *stream);
// ZET_FALSE while the buffer charges or is short.
ZetBool ZetAudioPlaybackStreamGetSamples(ZetAudioPlaybackStream *stream, int16_t *samples, uint32_t count);
ZetAudioBufferStats *ZetAudioPlaybackStreamGetStatistics(ZetAudioPlaybackStream *stream);
uint64_t ZetAudioPlaybackStreamGetBufferedDelay(ZetAudioPlaybackStream *stream); // ns
uint64_t ZetAudioPlaybackStreamGetSyncDelay(ZetAudioPlaybackStream *stream);     // ns
// ZET_FALSE for another format than "*PCM" and on overflow; a muted or stopped
// stream or device drops the frame with success. The samples are scaled in a
// copy of their own when other holders share them.
ZetBool ZetAudioPlaybackStreamPlayAudioFrame(ZetAudioPlaybackStream *stream, ZetMediaFrame *frame);
