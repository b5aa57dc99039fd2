// The polled hardware back-end on ALSA's "hw:" devices: no plug conversion,
// so a device grants its own rates and capture halves the rate until one fits.
#include "devices/ZetAudioDirectSound.h"

#include <alsa/asoundlib.h>

#include "Os/ZetTime.h"
#include "devices/ZetAudioAlsa.h"

namespace {

// The ring has to hold more than one frame, because the thread reads only once more than a frame
// is waiting.
constexpr unsigned kBufferMicroseconds = 300000;
constexpr int kPollMs = 5;

// Hangs off the capturer's platform pointer. Start fills channels and frameFrames before the
// thread exists, and the thread then reads them without a lock.
struct DirectSoundCapturer {
    ZetAudioAlsaStream stream; // its buffer holds one frame
    ZetAudioCapturer *owner;
    uint32_t channels;
    uint32_t frameFrames;
};

// An unchecked cast: a null platform comes back as null, which Stop tests for.
DirectSoundCapturer *AudioDirectSoundOf(ZetAudioCapturer *c) { return static_cast<DirectSoundCapturer *>(c->platform); }

// Whether the device takes 16-bit samples in the capturer's channels at exactly this rate.
ZetBool TryRate(void *context, uint32_t rate) {
    auto *a = static_cast<DirectSoundCapturer *>(context);
    snd_pcm_t *pcm = a->stream.pcm;
    snd_pcm_hw_params_t *hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    // The near call overwrites this with the granted time, so each try needs its own copy.
    unsigned int buffer = kBufferMicroseconds;
    int dir = 0;
    // Every try begins again from the device's full range, so a refused rate leaves no limits
    // behind. The rate must match exactly while the buffer time may differ. The last call installs
    // the setup, so the try that succeeds also configures the PCM.
    return snd_pcm_hw_params_any(pcm, hw) >= 0 &&
                   snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
                   snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) >= 0 &&
                   snd_pcm_hw_params_set_channels(pcm, hw, a->channels) >= 0 &&
                   snd_pcm_hw_params_set_rate(pcm, hw, rate, 0) >= 0 &&
                   snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer, &dir) >= 0 && snd_pcm_hw_params(pcm, hw) >= 0
               ? ZET_TRUE
               : ZET_FALSE;
}

// Returns 0 when told to stop and 1 when the PCM can't be brought back after an error.
int32_t AudioDirectSoundCaptureMain(ZetThread *, void *argument) {
    auto *a = static_cast<DirectSoundCapturer *>(argument);
    ZetAudioCapturer *c = a->owner;
    snd_pcm_t *pcm = a->stream.pcm;
    // The cast comes first so that the product isn't computed in 32 bits: 320 frames at 16000 Hz
    // give 20,000,000 ns.
    const ZetTime frameNs = (ZetTime)a->frameFrames * 1000000000 / c->nativeRate;
    // The entry after the PCM's own descriptors is the stop signal. Only this one is polled, so
    // incoming audio doesn't wake the thread.
    pollfd stop = a->stream.fds[a->stream.pcmFds];
    int wait = 0; // ms before looking again: none right after a frame
    for (;;) {
        // This poll is also the loop's sleep, and a stop cuts it short. With a wait of 0 it still
        // checks for a stop between queued frames.
        if (poll(&stop, 1, wait) > 0)
            return 0;
        // Set before the error path, so that repeated recoveries are spaced out instead of
        // spinning.
        wait = kPollMs;
        const snd_pcm_sframes_t available = snd_pcm_avail(pcm);
        if (available < 0) {
            ZET_LOG_ERROR(ZetAudioCapturerLogCategory(), "Unable to get Current capture position");
            // Recovery from an overrun only prepares the PCM. Without the explicit start nothing
            // would arrive, and the read below would never be reached.
            if (snd_pcm_recover(pcm, (int)available, 1) < 0 || snd_pcm_start(pcm) < 0)
                return 1;
            continue;
        }
        if ((snd_pcm_uframes_t)available > a->frameFrames &&
            snd_pcm_readi(pcm, a->stream.buffer, a->frameFrames) == (snd_pcm_sframes_t)a->frameFrames) {
            // The count covers all channels: 320 stereo frames are 640 samples. The time is moved
            // back by one frame's duration, towards its first sample.
            ZetAudioCapturerAddSamples(c, static_cast<int16_t *>(a->stream.buffer), a->frameFrames * a->channels,
                                       (uint64_t)(ZetTimeGetCurrentWallTime() - frameNs));
            wait = 0;
        }
    }
}

} // namespace

ZetBool ZetAudioDeviceManagerDirectSoundGetDevices(ZetBool render, ZetVector_ZetAudioDeviceInfo *list) {
    return ZetAudioAlsaGetHintedDevices(render, ZET_TRUE, list);
}

// With no device the answer is ZET_FALSE and id is left alone. The result is kept in found so that
// the list is destructed on every path.
ZetBool ZetAudioDeviceManagerDirectSoundGetDefaultDeviceId(ZetBool render, ZetString *id) {
    ZetVector_ZetAudioDeviceInfo list;
    ZetVector_ZetAudioDeviceInfoConstructDefault(&list, id->allocator);
    ZetBool found = ZetAudioDeviceManagerDirectSoundGetDevices(render, &list) && list.begin != list.end &&
                    ZetStringAssign(id, &list.begin->id) != nullptr;
    ZetVector_ZetAudioDeviceInfoDestruct(&list);
    return found;
}

ZetBool ZetAudioCapturerDirectSoundConstruct(ZetAudioCapturer *c) {
    return ZetAudioAlsaRecordConstruct<DirectSoundCapturer>(c);
}

void ZetAudioCapturerDirectSoundDestruct(ZetAudioCapturer *c) { ZetAudioAlsaRecordDestruct<DirectSoundCapturer>(c); }

ZetBool ZetAudioCapturerDirectSoundStart(ZetAudioCapturer *c) {
    DirectSoundCapturer *a = AudioDirectSoundOf(c);
    const ZetLogCategory category = ZetAudioCapturerLogCategory();
    const char *name = ZetStringCStr(&c->name);
    // Non-blocking, so a busy device fails at once and a read can't hold the thread back from a
    // stop.
    const int opened = snd_pcm_open(&a->stream.pcm, ZetStringCStr(&c->physicalId), SND_PCM_STREAM_CAPTURE,
                                    SND_PCM_NONBLOCK);
    if (opened < 0)
        a->stream.pcm = nullptr;
    // Must precede the rate search, since TryRate reads it from the record.
    a->channels = c->channels;
    // Starting from 44100 the search tries 22050 and 11025, then fails because 5512 is under 8000.
    // Success sets the nativeRate used below.
    if (opened < 0 || !ZetAudioCapturerDirectSoundConstruct_(c, c->rate, c->channels, TryRate, a)) {
        ZetAudioAlsaStreamClose(&a->stream);
        ZET_LOG_ERROR(category, "Direct Sound Capturer construction failed for %s", name);
        return ZET_FALSE;
    }
    // Whole frames per millisecond, rounded down: 20 ms at 22050 Hz is 20 × 22 = 440 frames, not
    // 441.
    a->frameFrames = c->frameDurationMs * (c->nativeRate / 1000);
    // A frame of 0 would make the thread deliver empty reads without ever waiting.
    if (a->frameFrames == 0 ||
        ZetAudioAlsaStreamAllocate(&a->stream, (ZetSizeT)a->frameFrames * a->channels * sizeof(int16_t)) == nullptr) {
        ZET_LOG_ERROR(category, "Unable to allocate buffer");
        ZetAudioAlsaStreamClose(&a->stream);
        return ZET_FALSE;
    }
    // Comes last because the thread uses the buffer, frame size and native rate at once.
    if (!ZetAudioAlsaStreamStartThread(&a->stream, ZET_TRUE, "ZetAudioCapturer", AudioDirectSoundCaptureMain, a)) {
        ZET_LOG_ERROR(category, "Failed to start new thread for audio capturer %s", name);
        return ZET_FALSE;
    }
    ZET_LOG_INFO(category, "Audio capturer '%s' has been started", name);
    return ZET_TRUE;
}

void ZetAudioCapturerDirectSoundStop(ZetAudioCapturer *c) {
    DirectSoundCapturer *a = AudioDirectSoundOf(c);
    // Without a record or an open PCM there is no thread to end, so nothing is logged either.
    if (a == nullptr || a->stream.pcm == nullptr)
        return;
    ZetAudioAlsaStreamStop(&a->stream, ZetAudioCapturerLogCategory());
    ZET_LOG_INFO(ZetAudioCapturerLogCategory(), "Audio capturer '%s' has been stopped", ZetStringCStr(&c->name));
}
