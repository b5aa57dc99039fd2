// ALSA playback. The playback thread owns the PCM between start and stop and
// pulls each chunk from the device's mix; stop writes the eventfd and joins.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include "Os/ZetThread.h"
#include "devices/ZetAudioAlsa.h"

namespace {

constexpr uint32_t kMaxPollDescriptors = 8;

struct AlsaSpeaker {
    ZetAudioPlaybackDevice *device;
    ZetAllocator *allocator;
    snd_pcm_t *pcm;
    int stopFd;
    ZetThread thread;
    int16_t *chunk;
    uint32_t chunkSamples;
    snd_pcm_uframes_t chunkFrames;
    ZetAudioAlsaFormat format;
    void *converted; // the chunk in the granted format, unless that is 16-bit
};

AlsaSpeaker *Of(ZetAudioPlaybackDevice *d) { return static_cast<AlsaSpeaker *>(d->platform); }

int32_t PlaybackMain(ZetThread *, void *argument) {
    AlsaSpeaker *a = static_cast<AlsaSpeaker *>(argument);
    const ZetLogCategory category = ZetAudioPlaybackDeviceLogCategory();
    pollfd fds[kMaxPollDescriptors + 1];
    int count = snd_pcm_poll_descriptors(a->pcm, fds, kMaxPollDescriptors);
    if (count < 0)
        count = 0;
    fds[count] = {a->stopFd, POLLIN, 0};
    for (;;) {
        if (poll(fds, (nfds_t)count + 1, -1) < 0 && errno != EINTR)
            return 1;
        if (fds[count].revents & POLLIN)
            return 0;
        unsigned short revents = 0;
        snd_pcm_poll_descriptors_revents(a->pcm, fds, (unsigned)count, &revents);
        if (!(revents & (POLLOUT | POLLERR)))
            continue;
        const void *out = ZetAudioAlsaPlaybackChunk(a->device, a->format, a->chunk, a->chunkSamples, a->converted);
        snd_pcm_sframes_t written = snd_pcm_writei(a->pcm, out, a->chunkFrames);
        if (written == -EPIPE || written == -ESTRPIPE) {
            ZET_LOG_WARNING(category, "Audio playback underrun on %s", ZetStringCStr(&a->device->name));
            if (snd_pcm_recover(a->pcm, (int)written, 1) < 0)
                return 1;
            written = snd_pcm_writei(a->pcm, out, a->chunkFrames);
        }
        if (written < 0 && written != -EAGAIN && snd_pcm_recover(a->pcm, (int)written, 1) < 0)
            return 1;
    }
}

bool Configure(AlsaSpeaker *a, uint32_t *rate, uint32_t *channels) {
    snd_pcm_hw_params_t *hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    unsigned int grantedRate = *rate, grantedChannels = *channels;
    int dir = 0;
    if (snd_pcm_hw_params_any(a->pcm, hw) < 0 ||
        snd_pcm_hw_params_set_access(a->pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        !ZetAudioAlsaSetFormat(a->pcm, hw, &a->format) ||
        snd_pcm_hw_params_set_channels_near(a->pcm, hw, &grantedChannels) < 0 ||
        snd_pcm_hw_params_set_rate_near(a->pcm, hw, &grantedRate, &dir) < 0)
        return false;
    snd_pcm_uframes_t period = grantedRate / 50, buffer = 2 * (snd_pcm_uframes_t)(grantedRate / 50);
    dir = 0;
    if (snd_pcm_hw_params_set_period_size_near(a->pcm, hw, &period, &dir) < 0 ||
        snd_pcm_hw_params_set_buffer_size_near(a->pcm, hw, &buffer) < 0 || snd_pcm_hw_params(a->pcm, hw) < 0)
        return false;
    a->chunkFrames = ZetAudioAlsaPlaybackChunkSamples(grantedRate, 1);
    *rate = grantedRate;
    *channels = grantedChannels;
    return grantedChannels > 0 && a->chunkFrames > 0;
}

void Release(AlsaSpeaker *a) {
    if (a->pcm != nullptr)
        snd_pcm_close(a->pcm);
    if (a->stopFd >= 0)
        close(a->stopFd);
    if (a->chunk != nullptr)
        ZetAllocatorDeallocate(a->allocator, a->chunk, (ZetSizeT)a->chunkSamples * sizeof(int16_t));
    if (a->converted != nullptr)
        ZetAllocatorDeallocate(a->allocator, a->converted, (ZetSizeT)a->chunkSamples * sizeof(int32_t));
    a->converted = nullptr;
    a->pcm = nullptr;
    a->stopFd = -1;
    a->chunk = nullptr;
}

} // namespace

uint32_t ZetAudioAlsaPlaybackChunkSamples(uint32_t rate, uint32_t channels) { return rate * 20 / 1000 * channels; }

const void *ZetAudioAlsaPlaybackChunk(ZetAudioPlaybackDevice *device, ZetAudioAlsaFormat format, int16_t *chunk,
                                      uint32_t samples, void *converted) {
    if (!ZetAudioPlaybackDeviceGetSamples(device, chunk, samples))
        memset(chunk, 0, (ZetSizeT)samples * sizeof(int16_t));
    if (format == ZET_AUDIO_ALSA_S16)
        return chunk;
    ZetAudioAlsaFromS16(format, chunk, samples, converted);
    return converted;
}

ZetBool ZetAudioPlaybackDeviceCoreAudioConstruct(ZetAudioPlaybackDevice *d) {
    auto *a = static_cast<AlsaSpeaker *>(ZetAllocatorAllocate(d->allocator, sizeof(AlsaSpeaker)));
    if (a == nullptr)
        return ZET_FALSE;
    memset(a, 0, sizeof *a);
    a->device = d;
    a->allocator = d->allocator;
    a->stopFd = -1;
    d->platform = a;
    return ZET_TRUE;
}

void ZetAudioPlaybackDeviceCoreAudioDestruct(ZetAudioPlaybackDevice *d) {
    AlsaSpeaker *a = Of(d);
    if (a == nullptr)
        return;
    Release(a);
    ZetAllocatorDeallocate(a->allocator, a, sizeof(AlsaSpeaker));
    d->platform = nullptr;
}

ZetBool ZetAudioPlaybackDeviceCoreAudioStart(ZetAudioPlaybackDevice *d) {
    AlsaSpeaker *a = Of(d);
    const ZetLogCategory category = ZetAudioPlaybackDeviceLogCategory();
    const int opened = snd_pcm_open(&a->pcm, ZetStringCStr(&d->physicalId), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (opened < 0) {
        a->pcm = nullptr;
        ZET_LOG_ERROR(category, "Cannot open playback device %s: %s", ZetStringCStr(&d->physicalId),
                      snd_strerror(opened));
        return ZET_FALSE;
    }
    uint32_t rate = d->rate, channels = d->channels;
    if (!Configure(a, &rate, &channels)) {
        ZET_LOG_ERROR(category, "Playback device %s grants no 16-bit, float or 32-bit playback",
                      ZetStringCStr(&d->physicalId));
        Release(a);
        return ZET_FALSE;
    }
    d->rate = rate;
    d->channels = channels;
    a->chunkSamples = (uint32_t)a->chunkFrames * channels;
    a->chunk = static_cast<int16_t *>(ZetAllocatorAllocate(a->allocator, (ZetSizeT)a->chunkSamples * sizeof(int16_t)));
    if (a->format != ZET_AUDIO_ALSA_S16)
        a->converted = ZetAllocatorAllocate(a->allocator, (ZetSizeT)a->chunkSamples * sizeof(int32_t));
    a->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (a->chunk == nullptr || (a->format != ZET_AUDIO_ALSA_S16 && a->converted == nullptr) || a->stopFd < 0 ||
        snd_pcm_prepare(a->pcm) < 0 ||
        ZetThreadConstruct(&a->thread, "ZetAudioPlaybackDevice", ZetThreadGetMaxPriority(), 0, PlaybackMain, a) ==
            nullptr) {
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

void ZetAudioPlaybackDeviceCoreAudioStop(ZetAudioPlaybackDevice *d) {
    AlsaSpeaker *a = Of(d);
    if (a == nullptr || a->pcm == nullptr)
        return;
    const uint64_t one = 1;
    if (write(a->stopFd, &one, sizeof one) != (ssize_t)sizeof one)
        ZET_LOG_ERROR(ZetAudioPlaybackDeviceLogCategory(), "Cannot wake the audio playback thread");
    ZetThreadJoin(&a->thread);
    ZetThreadDestruct(&a->thread);
    Release(a);
}
