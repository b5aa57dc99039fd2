// ALSA capture. The capture thread owns the PCM between start and stop; stop
// writes the eventfd, which the thread polls beside the PCM, and joins it.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Os/ZetThread.h"
#include "Os/ZetTime.h"
#include "devices/ZetAudioAlsa.h"

namespace {

constexpr uint32_t kBufferPeriods = 16;
constexpr uint32_t kMaxPollDescriptors = 8;

struct AlsaCapturer {
    ZetAudioCapturer *capturer;
    ZetAllocator *allocator;
    snd_pcm_t *pcm;
    int stopFd;
    ZetThread thread;
    void *buffer; // one read in the granted format
    ZetSizeT bufferBytes;
    snd_pcm_uframes_t readFrames;
    ZetAudioAlsaCaptureLoop loop;
};

AlsaCapturer *Of(ZetAudioCapturer *c) { return static_cast<AlsaCapturer *>(c->platform); }

// Real-time scheduling where the system allows it; capture goes on without.
void RaisePriority(ZetLogCategory category) {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (error != 0)
        ZET_LOG_WARNING(category, "Unable to set real time priority on audio capturer thread: %d", error);
}

int32_t CaptureMain(ZetThread *, void *argument) {
    AlsaCapturer *a = static_cast<AlsaCapturer *>(argument);
    const ZetLogCategory category = ZetAudioCapturerLogCategory();
    RaisePriority(category);
    pollfd fds[kMaxPollDescriptors + 1];
    int count = snd_pcm_poll_descriptors(a->pcm, fds, kMaxPollDescriptors);
    if (count < 0)
        count = 0;
    fds[count] = {a->stopFd, POLLIN, 0};
    ZetBool overrun = ZET_FALSE;
    for (;;) {
        if (poll(fds, (nfds_t)count + 1, -1) < 0 && errno != EINTR)
            return 1;
        if (fds[count].revents & POLLIN)
            return 0;
        unsigned short revents = 0;
        snd_pcm_poll_descriptors_revents(a->pcm, fds, (unsigned)count, &revents);
        if (revents & (POLLERR | POLLHUP)) {
            if (snd_pcm_recover(a->pcm, -EPIPE, 1) < 0 || snd_pcm_start(a->pcm) < 0)
                return 1;
            overrun = ZET_TRUE;
            continue;
        }
        if (!(revents & POLLIN))
            continue;
        // Never more than the conversion buffer holds: larger amounts come in parts.
        const snd_pcm_sframes_t frames = snd_pcm_readi(a->pcm, a->buffer, a->readFrames);
        if (frames == -EAGAIN)
            continue;
        if (frames < 0) {
            ZET_LOG_WARNING(category, "Audio capture read failed: %s", snd_strerror((int)frames));
            if (snd_pcm_recover(a->pcm, (int)frames, 1) < 0 || snd_pcm_start(a->pcm) < 0)
                return 1;
            overrun = ZET_TRUE;
            continue;
        }
        ZetAudioAlsaCaptureLoopPacket(&a->loop, a->buffer, (uint32_t)frames, overrun,
                                      ZetTimeGetCurrentMonotonicTime(), ZetTimeGetCurrentWallTime());
        overrun = ZET_FALSE;
    }
}

// Interleaved, the requested rate and channels or the nearest granted.
bool Configure(AlsaCapturer *a, uint32_t *rate, uint32_t *channels, ZetAudioAlsaFormat *format) {
    snd_pcm_hw_params_t *hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    unsigned int grantedRate = *rate, grantedChannels = *channels;
    snd_pcm_uframes_t period = *rate / 100, buffer = 0;
    int dir = 0;
    if (snd_pcm_hw_params_any(a->pcm, hw) < 0 ||
        snd_pcm_hw_params_set_access(a->pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        !ZetAudioAlsaSetFormat(a->pcm, hw, format) ||
        snd_pcm_hw_params_set_channels_near(a->pcm, hw, &grantedChannels) < 0 ||
        snd_pcm_hw_params_set_rate_near(a->pcm, hw, &grantedRate, &dir) < 0)
        return false;
    period = grantedRate / 100;
    buffer = period * kBufferPeriods;
    dir = 0;
    if (snd_pcm_hw_params_set_period_size_near(a->pcm, hw, &period, &dir) < 0 ||
        snd_pcm_hw_params_set_buffer_size_near(a->pcm, hw, &buffer) < 0 || snd_pcm_hw_params(a->pcm, hw) < 0)
        return false;
    snd_pcm_hw_params_get_period_size(hw, &period, &dir);
    a->readFrames = period;
    *rate = grantedRate;
    *channels = grantedChannels;
    return grantedChannels > 0 && period > 0;
}

void Release(AlsaCapturer *a) {
    if (a->pcm != nullptr)
        snd_pcm_close(a->pcm);
    if (a->stopFd >= 0)
        close(a->stopFd);
    if (a->buffer != nullptr)
        ZetAllocatorDeallocate(a->allocator, a->buffer, a->bufferBytes);
    a->pcm = nullptr;
    a->stopFd = -1;
    a->buffer = nullptr;
}

} // namespace

ZetBool ZetAudioCapturerCoreAudioConstruct(ZetAudioCapturer *c) {
    auto *a = static_cast<AlsaCapturer *>(ZetAllocatorAllocate(c->allocator, sizeof(AlsaCapturer)));
    if (a == nullptr)
        return ZET_FALSE;
    memset(a, 0, sizeof *a);
    a->capturer = c;
    a->allocator = c->allocator;
    a->stopFd = -1;
    c->platform = a;
    return ZET_TRUE;
}

void ZetAudioCapturerCoreAudioDestruct(ZetAudioCapturer *c) {
    AlsaCapturer *a = Of(c);
    if (a == nullptr)
        return;
    Release(a);
    ZetAllocatorDeallocate(a->allocator, a, sizeof(AlsaCapturer));
    c->platform = nullptr;
}

ZetBool ZetAudioCapturerCoreAudioStart(ZetAudioCapturer *c) {
    AlsaCapturer *a = Of(c);
    const ZetLogCategory category = ZetAudioCapturerLogCategory();
    const int opened = snd_pcm_open(&a->pcm, ZetStringCStr(&c->physicalId), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (opened < 0) {
        a->pcm = nullptr;
        ZET_LOG_ERROR(category, "Cannot open capture device %s: %s", ZetStringCStr(&c->physicalId),
                      snd_strerror(opened));
        return ZET_FALSE;
    }
    uint32_t rate = c->rate, channels = c->channels;
    ZetAudioAlsaFormat format = ZET_AUDIO_ALSA_S16;
    if (!Configure(a, &rate, &channels, &format)) {
        ZET_LOG_ERROR(category, "Capture device %s grants no 16-bit, float or 32-bit capture",
                      ZetStringCStr(&c->physicalId));
        Release(a);
        return ZET_FALSE;
    }
    c->nativeRate = rate;
    c->nativeChannels = channels;
    ZetAudioAlsaCaptureLoopConstruct(&a->loop, c, format, rate, channels);
    const uint32_t maxFrames = ZetAudioAlsaCaptureLoopMaxFrames(&a->loop);
    if (a->readFrames > maxFrames)
        a->readFrames = maxFrames;
    a->bufferBytes = (ZetSizeT)a->readFrames * channels * ZetAudioAlsaFormatBytes(format);
    a->buffer = ZetAllocatorAllocate(a->allocator, a->bufferBytes);
    a->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (a->buffer == nullptr || a->stopFd < 0 || snd_pcm_prepare(a->pcm) < 0 || snd_pcm_start(a->pcm) < 0 ||
        ZetThreadConstruct(&a->thread, "ZetAudioCapturer", ZetThreadGetMaxPriority(), 0, CaptureMain, a) == nullptr) {
        Release(a);
        return ZET_FALSE;
    }
    if (!ZetThreadStart(&a->thread)) {
        ZetThreadDestruct(&a->thread);
        Release(a);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void ZetAudioCapturerCoreAudioStop(ZetAudioCapturer *c) {
    AlsaCapturer *a = Of(c);
    if (a == nullptr || a->pcm == nullptr)
        return;
    const uint64_t one = 1;
    if (write(a->stopFd, &one, sizeof one) != (ssize_t)sizeof one)
        ZET_LOG_ERROR(ZetAudioCapturerLogCategory(), "Cannot wake the audio capturer thread");
    ZetThreadJoin(&a->thread);
    ZetThreadDestruct(&a->thread);
    Release(a);
}

namespace {

// The mixer of the PCM's card: "hw:" plus the card part of a hw, plughw or sysdefault id.
std::string MixerName(const char *id) {
    const std::string text(id);
    for (const char *prefix : {"plughw:", "hw:", "sysdefault:"}) {
        const size_t length = strlen(prefix);
        if (text.compare(0, length, prefix) == 0) {
            const std::string card = text.substr(length, text.find(',', length) - length);
            if (!card.empty())
                return "hw:" + card;
        }
    }
    return "default";
}

// Runs use(element, min, max) on the "Capture" element of the capturer's card.
template <class Use> ZetBool WithCaptureElement(ZetAudioCapturer *c, Use use) {
    const std::string name = MixerName(ZetStringCStr(&c->physicalId));
    snd_mixer_t *mixer = nullptr;
    ZetBool done = ZET_FALSE;
    if (snd_mixer_open(&mixer, 0) == 0) {
        snd_mixer_selem_id_t *selem = nullptr;
        snd_mixer_selem_id_alloca(&selem);
        snd_mixer_selem_id_set_name(selem, "Capture");
        snd_mixer_elem_t *element = nullptr;
        long low = 0, high = 0;
        if (snd_mixer_attach(mixer, name.c_str()) == 0 && snd_mixer_selem_register(mixer, nullptr, nullptr) == 0 &&
            snd_mixer_load(mixer) == 0 && (element = snd_mixer_find_selem(mixer, selem)) != nullptr &&
            snd_mixer_selem_get_capture_volume_range(element, &low, &high) == 0 && high > low)
            done = use(element, low, high) ? ZET_TRUE : ZET_FALSE;
        snd_mixer_close(mixer);
    }
    if (!done)
        ZET_LOG_WARNING(ZetAudioCapturerLogCategory(), "No capture volume on mixer %s", name.c_str());
    return done;
}

} // namespace

ZetBool ZetAudioCapturerCoreAudioSetMasterVolume(ZetAudioCapturer *c, uint32_t percent) {
    const long clamped = percent > 100 ? 100 : (long)percent;
    return WithCaptureElement(c, [&](snd_mixer_elem_t *element, long low, long high) {
        return snd_mixer_selem_set_capture_volume_all(element, low + (high - low) * clamped / 100) == 0;
    });
}

ZetBool ZetAudioCapturerCoreAudioGetMasterVolume(ZetAudioCapturer *c, uint32_t *percent) {
    *percent = 0;
    return WithCaptureElement(c, [&](snd_mixer_elem_t *element, long low, long high) {
        long value = 0;
        if (snd_mixer_selem_get_capture_volume(element, SND_MIXER_SCHN_FRONT_LEFT, &value) != 0)
            return false;
        *percent = (uint32_t)(((value - low) * 100 + (high - low) / 2) / (high - low));
        return true;
    });
}
