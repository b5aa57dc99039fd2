// What capture and playback do alike on ALSA: open and set up the PCM, run
// the thread that owns it, and end that thread through an eventfd.
#include <alsa/asoundlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "devices/ZetAudioAlsa.h"

namespace {

// Narrows the device's parameter space call by call, then installs the result. The request's rate
// and channels are overwritten with what the device granted, which may differ from what was asked.
bool Configure(snd_pcm_t *pcm, ZetAudioAlsaStreamRequest *request, ZetAudioAlsaFormat *format, uint32_t *period) {
    snd_pcm_hw_params_t *hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    unsigned int rate = request->rate, channels = request->channels;
    int dir = 0;
    if (snd_pcm_hw_params_any(pcm, hw) < 0 ||
        snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        !ZetAudioAlsaSetFormat(pcm, hw, format) || snd_pcm_hw_params_set_channels_near(pcm, hw, &channels) < 0 ||
        snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, &dir) < 0)
        return false;
    // Both sizes follow the granted rate: 48000 Hz at 100 periods a second gives 480 frames, and 4
    // buffer periods give 1920. periodsPerSecond must not be zero.
    snd_pcm_uframes_t frames = rate / request->periodsPerSecond;
    snd_pcm_uframes_t buffer = frames * request->bufferPeriods;
    dir = 0;
    if (snd_pcm_hw_params_set_period_size_near(pcm, hw, &frames, &dir) < 0 ||
        snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer) < 0 || snd_pcm_hw_params(pcm, hw) < 0)
        return false;
    // Read back after installation, because the device may have settled on a period near the one
    // asked for.
    snd_pcm_hw_params_get_period_size(hw, &frames, &dir);
    request->rate = rate;
    request->channels = channels;
    *period = (uint32_t)frames;
    return channels > 0 && frames > 0;
}

} // namespace

// Expects stopFd at -1 and buffer null on entry: a refused configuration goes through
// ZetAudioAlsaStreamClose, which closes or frees whatever those fields hold.
ZetBool ZetAudioAlsaStreamOpen(ZetAudioAlsaStream *s, const char *id, ZetBool capture,
                               ZetAudioAlsaStreamRequest *request, ZetAudioAlsaFormat *format, uint32_t *period,
                               ZetLogCategory category) {
    const char *direction = capture ? "capture" : "playback";
    const int opened =
        snd_pcm_open(&s->pcm, id, capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (opened < 0) {
        s->pcm = nullptr;
        ZET_LOG_ERROR(category, "Cannot open %s device %s: %s", direction, id, snd_strerror(opened));
        return ZET_FALSE;
    }
    *format = ZET_AUDIO_ALSA_S16;
    if (!Configure(s->pcm, request, format, period)) {
        ZET_LOG_ERROR(category, "%s device %s grants no 16-bit, float or 32-bit %s", capture ? "Capture" : "Playback",
                      id, direction);
        ZetAudioAlsaStreamClose(s);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void *ZetAudioAlsaStreamAllocate(ZetAudioAlsaStream *s, ZetSizeT bytes) {
    s->buffer = ZetAllocatorAllocate(s->allocator, bytes);
    s->bufferBytes = s->buffer == nullptr ? 0 : bytes;
    return s->buffer;
}

ZetBool ZetAudioAlsaStreamStartThread(ZetAudioAlsaStream *s, ZetBool start, const char *name, ZetThreadFunction body,
                                      void *argument) {
    const int count = snd_pcm_poll_descriptors(s->pcm, s->fds, ZET_AUDIO_ALSA_MAX_POLL_DESCRIPTORS);
    s->pcmFds = count < 0 ? 0 : (uint32_t)count;
    s->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The stop descriptor sits right behind the PCM's own. With one PCM descriptor it takes
    // fds[1], and the wait polls two entries.
    s->fds[s->pcmFds] = {s->stopFd, POLLIN, 0};
    // The thread is constructed last, so a failure in this chain leaves no thread to destruct.
    if (s->stopFd < 0 || snd_pcm_prepare(s->pcm) < 0 || (start && snd_pcm_start(s->pcm) < 0) ||
        ZetThreadConstruct(&s->thread, name, ZetThreadGetMaxPriority(), 0, body, argument) == nullptr) {
        ZetAudioAlsaStreamClose(s);
        return ZET_FALSE;
    }
    if (!ZetThreadStart(&s->thread)) {
        ZetThreadDestruct(&s->thread);
        ZetAudioAlsaStreamClose(s);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Blocks without a timeout. Returns -1 when the thread should end, 0 after an interrupting signal,
// and otherwise the PCM's events.
int ZetAudioAlsaStreamWait(ZetAudioAlsaStream *s) {
    if (poll(s->fds, (nfds_t)s->pcmFds + 1, -1) < 0)
        return errno == EINTR ? 0 : -1;
    // Stop wins over pending audio. The eventfd is not read here, so it stays readable and later
    // waits return -1 too.
    if (s->fds[s->pcmFds].revents & POLLIN)
        return -1;
    unsigned short revents = 0;
    // ALSA has to translate the raw events, since a plugin's descriptors need not signal POLLIN or
    // POLLOUT directly.
    snd_pcm_poll_descriptors_revents(s->pcm, s->fds, s->pcmFds, &revents);
    return revents;
}

// A null pcm means nothing is open, so a repeated stop does nothing. The thread is joined before
// the close because it uses the PCM, the descriptors and the buffer.
void ZetAudioAlsaStreamStop(ZetAudioAlsaStream *s, ZetLogCategory category) {
    if (s->pcm == nullptr)
        return;
    const uint64_t one = 1;
    if (write(s->stopFd, &one, sizeof one) != (ssize_t)sizeof one)
        ZET_LOG_ERROR(category, "Cannot wake the audio device thread");
    ZetThreadJoin(&s->thread);
    ZetThreadDestruct(&s->thread);
    ZetAudioAlsaStreamClose(s);
}

void ZetAudioAlsaStreamClose(ZetAudioAlsaStream *s) {
    if (s->pcm != nullptr)
        snd_pcm_close(s->pcm);
    if (s->stopFd >= 0)
        close(s->stopFd);
    if (s->buffer != nullptr)
        ZetAllocatorDeallocate(s->allocator, s->buffer, s->bufferBytes);
    // Back to the empty state, so that a second close finds nothing to release.
    s->pcm = nullptr;
    s->stopFd = -1;
    s->buffer = nullptr;
    s->bufferBytes = 0;
}
