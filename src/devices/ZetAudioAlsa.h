// The ALSA back-end: device lists from the PCM name hints, the "default" PCM
// as the default device, capture and playback threads and the mixer. The
// lists keep "default", the "sysdefault:" and "plughw:" PCMs and the sound
// servers' PCMs; the id is the PCM name, the name and manufacturer the first
// and second lines of its description.
#pragma once

#include <poll.h>

#include <cstring>

#include "Os/ZetString.h"
#include "Os/ZetThread.h"
#include "Os/ZetTime.h"
#include "Os/ZetTypes.h"
#include "devices/ZetAudioDeviceManager.h"

// Sends ALSA's diagnostics into the log (DEBUG, "ZetAudioCommonCoreAudio") in place of stderr.
void ZetAudioAlsaRouteLibraryMessages(void);
// Whether the "default" PCM opens (non-blocking, closed at once).
ZetBool ZetAudioDeviceManagerCoreAudioProbe(void);
// The PCMs of one direction (render: playback), in the hints' order.
ZetBool ZetAudioDeviceManagerCoreAudioGetDevices(ZetBool render, ZetVector_ZetAudioDeviceInfo *list);
ZetBool ZetAudioDeviceManagerCoreAudioGetDefaultDeviceId(ZetBool render, ZetString *id);
// Appends one PCM name hint when it belongs in the list of that direction
// (no IOID: both): the configured PCMs above, or with hardware only the
// "hw:" devices, manufacturer "none". ZET_FALSE when appending fails.
ZetBool ZetAudioAlsaAppendHint(ZetVector_ZetAudioDeviceInfo *list, const char *name, const char *description,
                               const char *ioid, ZetBool render, ZetBool hardware);
ZetBool ZetAudioAlsaGetHintedDevices(ZetBool render, ZetBool hardware, ZetVector_ZetAudioDeviceInfo *list);

// The sample formats a PCM may grant, in the order they are asked for.
typedef enum ZetAudioAlsaFormat {
    ZET_AUDIO_ALSA_S16 = 0,
    ZET_AUDIO_ALSA_FLOAT = 1, // [-1, 1]
    ZET_AUDIO_ALSA_S32 = 2,
} ZetAudioAlsaFormat;

// Capture converts into this many 16-bit samples at most per read.
#define ZET_AUDIO_ALSA_CONVERSION_SAMPLES 16000u

// 16-bit samples from the granted format: floats scaled by 32768 and
// truncated toward zero (clamped, NaN as 0), 32-bit samples' upper halves.
void ZetAudioAlsaToS16(ZetAudioAlsaFormat format, const void *in, uint32_t count, int16_t *out);
// The other way for playback: 16-bit samples times 2^-15, or shifted into the upper half.
void ZetAudioAlsaFromS16(ZetAudioAlsaFormat format, const int16_t *in, uint32_t count, void *out);
uint32_t ZetAudioAlsaFormatBytes(ZetAudioAlsaFormat format);
// Sets the first format of the enum's order that the PCM grants.
ZetBool ZetAudioAlsaSetFormat(struct _snd_pcm *pcm, struct _snd_pcm_hw_params *hw, ZetAudioAlsaFormat *format);

// One direction's open PCM, the thread that owns it from start to stop, the
// eventfd that stop writes to end that thread's poll, and the thread's buffer.
#define ZET_AUDIO_ALSA_MAX_POLL_DESCRIPTORS 8u
typedef struct ZetAudioAlsaStream {
    ZetAllocator *allocator;
    struct _snd_pcm *pcm;
    int stopFd;
    ZetThread thread;
    struct pollfd fds[ZET_AUDIO_ALSA_MAX_POLL_DESCRIPTORS + 1]; // the PCM's, then the eventfd
    uint32_t pcmFds;
    void *buffer;
    ZetSizeT bufferBytes;
} ZetAudioAlsaStream;

// What a stream is opened with; rate and channels come back as granted.
typedef struct ZetAudioAlsaStreamRequest {
    uint32_t rate;
    uint32_t channels;
    uint32_t periodsPerSecond; // a period is rate / periodsPerSecond frames
    uint32_t bufferPeriods;
} ZetAudioAlsaStreamRequest;

// Opens the PCM named id non-blocking and sets it interleaved, in the first
// format it grants, the rate and channels as near as granted and the periods
// asked for; period: the granted period in frames. Failures are logged in
// category and leave the stream closed.
ZetBool ZetAudioAlsaStreamOpen(ZetAudioAlsaStream *stream, const char *id, ZetBool capture,
                               ZetAudioAlsaStreamRequest *request, ZetAudioAlsaFormat *format, uint32_t *period,
                               ZetLogCategory category);
// The thread's buffer, freed when the stream closes; null when allocation fails.
void *ZetAudioAlsaStreamAllocate(ZetAudioAlsaStream *stream, ZetSizeT bytes);
// Prepares the PCM (and starts it when start is set, as capture must be) and
// starts the thread at the highest priority; a failure closes the stream.
ZetBool ZetAudioAlsaStreamStartThread(ZetAudioAlsaStream *stream, ZetBool start, const char *name,
                                      ZetThreadFunction body, void *argument);
// The thread's wait: the PCM's poll events, or -1 once stop was asked or poll fails.
int ZetAudioAlsaStreamWait(ZetAudioAlsaStream *stream);
// Ends and joins the thread, then closes the stream; a stream not started stays as it is.
void ZetAudioAlsaStreamStop(ZetAudioAlsaStream *stream, ZetLogCategory category);
void ZetAudioAlsaStreamClose(ZetAudioAlsaStream *stream);

// The platform record of a capturer or playback device (owner): zeroed, its
// stream closed. Record holds the stream and owner fields.
template <class Record, class Owner> ZetBool ZetAudioAlsaRecordConstruct(Owner *owner) {
    auto *record = static_cast<Record *>(ZetAllocatorAllocate(owner->allocator, sizeof(Record)));
    if (record == nullptr)
        return ZET_FALSE;
    memset(static_cast<void *>(record), 0, sizeof(Record));
    record->stream.allocator = owner->allocator;
    record->stream.stopFd = -1;
    record->owner = owner;
    owner->platform = record;
    return ZET_TRUE;
}

template <class Record, class Owner> void ZetAudioAlsaRecordDestruct(Owner *owner) {
    auto *record = static_cast<Record *>(owner->platform);
    if (record == nullptr)
        return;
    ZetAudioAlsaStreamClose(&record->stream);
    ZetAllocatorDeallocate(record->stream.allocator, record, sizeof(Record));
    owner->platform = nullptr;
}

typedef ZetBool (*ZetAudioAlsaSamplesSink)(ZetAudioCapturer *capturer, int16_t *samples, uint32_t count,
                                           uint64_t captureTime);

// What the capture thread does with each read, apart from ALSA, so that tests
// can drive it with scripted packets.
typedef struct ZetAudioAlsaCaptureLoop {
    ZetAudioCapturer *capturer;
    ZetAudioAlsaSamplesSink sink; // ZetAudioCapturerAddSamples
    ZetAudioAlsaFormat format;
    uint32_t rate;
    uint32_t channels;
    ZetBool delivered; // a packet came before
    uint32_t discontinuities; // not reported yet
    ZetBool reported;
    ZetTime lastReport; // monotonic
    ZetTime previous; // monotonic time of the previous packet
    int16_t samples[ZET_AUDIO_ALSA_CONVERSION_SAMPLES];
} ZetAudioAlsaCaptureLoop;

void ZetAudioAlsaCaptureLoopConstruct(ZetAudioAlsaCaptureLoop *loop, ZetAudioCapturer *capturer,
                                      ZetAudioAlsaFormat format, uint32_t rate, uint32_t channels);
// The most frames one read may bring, so that they fit the conversion buffer.
uint32_t ZetAudioAlsaCaptureLoopMaxFrames(const ZetAudioAlsaCaptureLoop *loop);
// Converts and delivers one packet read at the monotonic time now, in parts
// of at most MaxFrames frames; queued: the frames the device held when it was
// read (the packet's among them); discontinuity: an overrun was recovered before it.
// A packet later than the queue's duration plus 20 ms logs how far capture
// has fallen behind. Discontinuities are reported at most once a second, the
// first at once; an all-zero packet is logged at DEBUG and still delivered.
void ZetAudioAlsaCaptureLoopPacket(ZetAudioAlsaCaptureLoop *loop, const void *data, uint32_t frames,
                                   uint32_t queued, ZetBool discontinuity, ZetTime now, ZetTime wallNow);

// The playback thread's 20 ms chunk, in samples of all channels.
uint32_t ZetAudioAlsaPlaybackChunkSamples(uint32_t rate, uint32_t channels);
// Fills chunk with the device's mix, or with silence when the mix refuses it,
// and answers what to write: chunk itself for 16-bit, else converted.
const void *ZetAudioAlsaPlaybackChunk(ZetAudioPlaybackDevice *device, ZetAudioAlsaFormat format, int16_t *chunk,
                                      uint32_t samples, void *converted);

// Capture on ALSA: S16_LE (else FLOAT_LE, else S32_LE) in the requested rate
// and channels as near as the PCM grants them (the granted ones become the
// native format), 10 ms periods
// in a 16-period buffer, read by the "ZetAudioCapturer" thread in a poll loop
// that an eventfd ends. Start runs under the capturer's lock, stop without it.
ZetBool ZetAudioCapturerCoreAudioConstruct(ZetAudioCapturer *capturer);
void ZetAudioCapturerCoreAudioDestruct(ZetAudioCapturer *capturer);
ZetBool ZetAudioCapturerCoreAudioStart(ZetAudioCapturer *capturer);
void ZetAudioCapturerCoreAudioStop(ZetAudioCapturer *capturer);

// Playback on ALSA: S16_LE (else FLOAT_LE, else S32_LE) in the nearest granted rate and channels (they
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
