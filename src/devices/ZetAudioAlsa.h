// The ALSA back-end: device lists from the PCM name hints, the "default" PCM
// as the default device, capture and playback threads and the mixer. The
// lists keep "default", the "sysdefault:" and "plughw:" PCMs and the sound
// servers' PCMs; the id is the PCM name, the name and manufacturer the first
// and second lines of its description.
#pragma once

#include "Os/ZetString.h"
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
    int16_t samples[ZET_AUDIO_ALSA_CONVERSION_SAMPLES];
} ZetAudioAlsaCaptureLoop;

void ZetAudioAlsaCaptureLoopConstruct(ZetAudioAlsaCaptureLoop *loop, ZetAudioCapturer *capturer,
                                      ZetAudioAlsaFormat format, uint32_t rate, uint32_t channels);
// The most frames one read may bring, so that they fit the conversion buffer.
uint32_t ZetAudioAlsaCaptureLoopMaxFrames(const ZetAudioAlsaCaptureLoop *loop);
// Converts and delivers one packet read at the monotonic time now, in parts
// of at most MaxFrames frames; discontinuity: an overrun was recovered before it.
// Discontinuities are reported at most once a second, the first at once; an
// all-zero packet is logged at DEBUG and still delivered.
void ZetAudioAlsaCaptureLoopPacket(ZetAudioAlsaCaptureLoop *loop, const void *data, uint32_t frames,
                                   ZetBool discontinuity, ZetTime now, ZetTime wallNow);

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
