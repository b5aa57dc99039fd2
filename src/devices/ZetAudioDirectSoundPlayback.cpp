// Playback of the polled hardware back-end. The ring of ZetAudioDirectSoundRing
// models the device's looping buffer: its play cursor is the device's hardware
// pointer (frames given to the PCM minus the PCM's delay) modulo the ring, and
// whatever the ring rules write ahead of it goes to the PCM at once. The PCM
// runs free through underruns, as a looping buffer does, and ALSA silences
// what it has played so that a pointer overtaking the writer plays silence.
#include <alsa/asoundlib.h>

#include "devices/ZetAudioAlsa.h"
#include "devices/ZetAudioDirectSound.h"

namespace {

constexpr int kAudioDirectSoundPlaybackPollMs = 5;
constexpr unsigned kAudioDirectSoundPlaybackBufferMicroseconds = 500000;
constexpr unsigned kPeriodMicroseconds = 5000;

ZetAudioDirectSoundPointer gPointer = nullptr;
void *gPointerContext = nullptr;

struct DirectSoundSpeaker {
    ZetAudioAlsaStream stream;
    ZetAudioPlaybackDevice *owner;
    ZetAudioPlaybackDeviceDirectSound ring;
    ZetAudioDirectSoundPointer pointer; // null: the PCM's own
    void *pointerContext;
    uint32_t frameBytes;
    uint32_t marginBytes; // one period: what the device may have fetched already
    uint32_t sent;        // ring offset up to which the PCM holds the ring
    uint64_t written;     // frames given to the PCM since start
    uint64_t base;        // hardware frames when the ring's play position was last 0
};

DirectSoundSpeaker *AudioDirectSoundPlaybackOf(ZetAudioPlaybackDevice *d) {
    return static_cast<DirectSoundSpeaker *>(d->platform);
}

bool AudioDirectSoundPlaybackConfigure(snd_pcm_t *pcm, unsigned *rate, unsigned *channels, snd_pcm_uframes_t *period) {
    snd_pcm_hw_params_t *hw = nullptr;
    snd_pcm_sw_params_t *sw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_sw_params_alloca(&sw);
    unsigned buffer = kAudioDirectSoundPlaybackBufferMicroseconds, periodTime = kPeriodMicroseconds;
    int dir = 0;
    snd_pcm_uframes_t boundary = 0;
    if (snd_pcm_hw_params_any(pcm, hw) < 0 ||
        snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) < 0 ||
        snd_pcm_hw_params_set_channels_near(pcm, hw, channels) < 0 ||
        snd_pcm_hw_params_set_rate_near(pcm, hw, rate, &dir) < 0 ||
        snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer, &dir) < 0 ||
        snd_pcm_hw_params_set_period_time_near(pcm, hw, &periodTime, &dir) < 0 || snd_pcm_hw_params(pcm, hw) < 0 ||
        snd_pcm_hw_params_get_period_size(hw, period, &dir) < 0)
        return false;
    // Free running with the played part silenced: the looping buffer's behaviour.
    return snd_pcm_sw_params_current(pcm, sw) >= 0 && snd_pcm_sw_params_get_boundary(sw, &boundary) >= 0 &&
           snd_pcm_sw_params_set_start_threshold(pcm, sw, 1) >= 0 &&
           snd_pcm_sw_params_set_stop_threshold(pcm, sw, boundary) >= 0 &&
           snd_pcm_sw_params_set_silence_threshold(pcm, sw, 0) >= 0 &&
           snd_pcm_sw_params_set_silence_size(pcm, sw, boundary) >= 0 && snd_pcm_sw_params(pcm, sw) >= 0;
}

// The frames the device has played since start; false when the PCM cannot say.
bool HardwareFrames(DirectSoundSpeaker *a, uint64_t *frames) {
    if (a->pointer != nullptr) {
        *frames = a->pointer(a->pointerContext);
        return true;
    }
    snd_pcm_sframes_t delay = 0;
    const int failed = snd_pcm_delay(a->stream.pcm, &delay);
    if (failed < 0) {
        snd_pcm_recover(a->stream.pcm, failed, 1);
        return false;
    }
    *frames = (uint64_t)((int64_t)a->written - delay);
    return true;
}

// Hands the ring from the sent offset up to the write offset to the PCM.
void Send(DirectSoundSpeaker *a) {
    ZetAudioPlaybackDeviceDirectSound *ds = &a->ring;
    while (a->sent != ds->writeOffset) {
        const uint32_t end = a->sent < ds->writeOffset ? ds->writeOffset : ds->bufferSize;
        const snd_pcm_sframes_t done =
            snd_pcm_writei(a->stream.pcm, ds->ring + a->sent, (end - a->sent) / a->frameBytes);
        if (done < 0) {
            ZET_LOG_ERROR(ZetAudioPlaybackDeviceLogCategory(), "Unable to lock DirectSound buffer");
            if (done != -EAGAIN)
                snd_pcm_recover(a->stream.pcm, (int)done, 1);
            return;
        }
        a->written += (uint64_t)done;
        a->sent = (a->sent + (uint32_t)done * a->frameBytes) % ds->bufferSize;
    }
}

int32_t AudioDirectSoundPlaybackPlaybackMain(ZetThread *, void *argument) {
    auto *a = static_cast<DirectSoundSpeaker *>(argument);
    ZetAudioPlaybackDeviceDirectSound *ds = &a->ring;
    pollfd stop = a->stream.fds[a->stream.pcmFds];
    int wait = 0; // ms before looking again: none right after a write
    for (;;) {
        if (poll(&stop, 1, wait) > 0)
            return 0;
        wait = kAudioDirectSoundPlaybackPollMs;
        uint64_t hardware = 0;
        if (!HardwareFrames(a, &hardware)) {
            ZET_LOG_ERROR(ZetAudioPlaybackDeviceLogCategory(), "Unable to get Current playback position");
            continue;
        }
        const uint32_t play = (uint32_t)((hardware - a->base) % (ds->bufferSize / a->frameBytes)) * a->frameBytes;
        const uint32_t before = ds->writeOffset;
        // Until the first write the device has fetched nothing ahead of its pointer.
        const uint32_t margin = a->written > 0 ? a->marginBytes : 0;
        if (ZetAudioPlaybackDeviceDirectSoundPoll(ds, play, (play + margin) % ds->bufferSize)) {
            // What the PCM still holds is dropped with the ring; play starts again at 0.
            snd_pcm_drop(a->stream.pcm);
            snd_pcm_prepare(a->stream.pcm);
            if (!HardwareFrames(a, &hardware))
                hardware = a->written;
            a->base = hardware;
            a->sent = 0;
        }
        if (ds->writeOffset != before)
            wait = 0;
        Send(a);
    }
}

} // namespace

void ZetAudioPlaybackDeviceDirectSoundSetPointer(ZetAudioDirectSoundPointer pointer, void *context) {
    gPointer = pointer;
    gPointerContext = context;
}

ZetBool ZetAudioPlaybackDeviceDirectSoundConstruct(ZetAudioPlaybackDevice *d) {
    return ZetAudioAlsaRecordConstruct<DirectSoundSpeaker>(d);
}

void ZetAudioPlaybackDeviceDirectSoundDestruct(ZetAudioPlaybackDevice *d) {
    ZetAudioAlsaRecordDestruct<DirectSoundSpeaker>(d);
}

ZetBool ZetAudioPlaybackDeviceDirectSoundStart(ZetAudioPlaybackDevice *d) {
    DirectSoundSpeaker *a = AudioDirectSoundPlaybackOf(d);
    const ZetLogCategory category = ZetAudioPlaybackDeviceLogCategory();
    const char *name = ZetStringCStr(&d->name);
    unsigned rate = d->rate, channels = d->channels;
    snd_pcm_uframes_t period = 0;
    const int opened = snd_pcm_open(&a->stream.pcm, ZetStringCStr(&d->physicalId), SND_PCM_STREAM_PLAYBACK,
                                    SND_PCM_NONBLOCK);
    if (opened < 0) {
        a->stream.pcm = nullptr;
        ZET_LOG_ERROR(category, "Failed to create Direct Sound Playback Device %s", name);
    } else if (!AudioDirectSoundPlaybackConfigure(a->stream.pcm, &rate, &channels, &period)) {
        ZET_LOG_ERROR(category, "Failed to create Direct Sound Playback Device buffer %s", name);
    }
    if (opened < 0 || period == 0 || channels == 0 ||
        !ZetAudioPlaybackDeviceDirectSoundConstruct_(&a->ring, d, 16, rate, channels, d->allocator)) {
        ZetAudioAlsaStreamClose(&a->stream);
        ZET_LOG_ERROR(category, "Direct Sound Playback Device construction failed for %s", name);
        return ZET_FALSE;
    }
    d->rate = rate;
    d->channels = channels;
    a->pointer = gPointer;
    a->pointerContext = gPointerContext;
    a->frameBytes = channels * 2;
    a->marginBytes = (uint32_t)period * a->frameBytes % a->ring.bufferSize;
    a->sent = 0;
    a->written = 0;
    a->base = a->pointer != nullptr ? a->pointer(a->pointerContext) : 0;
    if (!ZetAudioAlsaStreamStartThread(&a->stream, ZET_FALSE, "ZetAudioPlaybackDevice",
                                       AudioDirectSoundPlaybackPlaybackMain, a)) {
        ZetAudioPlaybackDeviceDirectSoundDestruct_(&a->ring);
        ZET_LOG_ERROR(category, "Failed to start new thread for audio playback device %s", name);
        return ZET_FALSE;
    }
    ZET_LOG_INFO(category, "Audio playback device '%s' has been started", name);
    return ZET_TRUE;
}

void ZetAudioPlaybackDeviceDirectSoundStop(ZetAudioPlaybackDevice *d) {
    DirectSoundSpeaker *a = AudioDirectSoundPlaybackOf(d);
    if (a == nullptr || a->stream.pcm == nullptr)
        return;
    ZetAudioAlsaStreamStop(&a->stream, ZetAudioPlaybackDeviceLogCategory());
    ZetAudioPlaybackDeviceDirectSoundDestruct_(&a->ring);
    ZET_LOG_INFO(ZetAudioPlaybackDeviceLogCategory(), "Audio playback device '%s' has been stopped",
                 ZetStringCStr(&d->name));
}
