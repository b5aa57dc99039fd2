// ALSA capture. The capture thread owns the PCM between start and stop; stop
// writes the eventfd, which the thread polls beside the PCM, and joins it.
#include <alsa/asoundlib.h>
#include <pthread.h>

#include <cstring>
#include <string>

#include "Os/ZetThread.h"
#include "Os/ZetTime.h"
#include "devices/ZetAudioAlsa.h"
#include "devices/ZetAudioDirectSound.h"

namespace {

// Captures audio from an ALSA PCM on a thread of its own, and reads and sets the capture volume of
// the PCM's card. Start opens the stream, stores the granted rate and channels as the native
// format, sizes one read and only then starts the thread. From then on the thread waits, reads
// into the stream's buffer and hands each read to the capture loop, recovering the PCM after an
// overrun. The volume calls do not touch the stream: each opens the card's mixer anew and closes
// it before returning.
constexpr uint32_t kBufferPeriods = 16;

// The record template creates this as zero bytes without running constructors, so fields must be
// types for which that is valid. The loop sits here with its 32000-byte sample buffer, which keeps
// that off the thread's stack.
struct AlsaCapturer {
    ZetAudioAlsaStream stream; // its buffer holds one read in the granted format
    ZetAudioCapturer *owner;
    // Frames asked for per read: the granted period, cut to what the conversion buffer holds.
    uint32_t readFrames;
    ZetAudioAlsaCaptureLoop loop;
};

AlsaCapturer *Of(ZetAudioCapturer *c) { return static_cast<AlsaCapturer *>(c->platform); }

// Real-time scheduling where the system allows it; capture goes on without.
void RaisePriority(ZetLogCategory category) {
    sched_param param{};
    // Even the lowest SCHED_FIFO priority runs ahead of normally scheduled threads.
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (error != 0)
        ZET_LOG_WARNING(category, "Unable to set real time priority on audio capturer thread: %d", error);
}

// An overrun is recovered and the next packet marked as discontinuous.
bool Recover(snd_pcm_t *pcm, int error) { return snd_pcm_recover(pcm, error, 1) >= 0 && snd_pcm_start(pcm) >= 0; }

// Ends with 0 when the wait reports a stop or a failed poll, and with 1 when the PCM cannot be
// recovered. It leaves the PCM open in both cases; closing is left to Stop, after the join.
int32_t CaptureMain(ZetThread *, void *argument) {
    AlsaCapturer *a = static_cast<AlsaCapturer *>(argument);
    snd_pcm_t *pcm = a->stream.pcm;
    const ZetLogCategory category = ZetAudioCapturerLogCategory();
    RaisePriority(category);
    // Stays set until a packet has been handed on, so the mark is not lost when the wait or read
    // after a recovery brings nothing.
    ZetBool overrun = ZET_FALSE;
    for (;;) {
        const int revents = ZetAudioAlsaStreamWait(&a->stream);
        if (revents < 0)
            return 0;
        if (revents & (POLLERR | POLLHUP)) {
            // Poll gives no error code, so -EPIPE, ALSA's code for an overrun, stands in for it.
            // Recovering only prepares the PCM again; without the start that follows in Recover,
            // no input would arrive to wake the poll.
            if (!Recover(pcm, -EPIPE))
                return 1;
            overrun = ZET_TRUE;
            continue;
        }
        if (!(revents & POLLIN))
            continue;
        // Asked before the read, so the count includes the frames about to be read. When it is an
        // error code or smaller than the read, the number of frames read is passed on instead.
        const snd_pcm_sframes_t available = snd_pcm_avail_update(pcm);
        // Never more than the conversion buffer holds: larger amounts come in parts.
        const snd_pcm_sframes_t frames = snd_pcm_readi(pcm, a->stream.buffer, a->readFrames);
        // The PCM is non-blocking, so this only means that nothing was ready; it is no
        // discontinuity.
        if (frames == -EAGAIN)
            continue;
        if (frames < 0) {
            ZET_LOG_WARNING(category, "Audio capture read failed: %s", snd_strerror((int)frames));
            if (!Recover(pcm, (int)frames))
                return 1;
            overrun = ZET_TRUE;
            continue;
        }
        ZetAudioAlsaCaptureLoopPacket(&a->loop, a->stream.buffer, (uint32_t)frames,
                                      available > frames ? (uint32_t)available : (uint32_t)frames, overrun,
                                      ZetTimeGetCurrentMonotonicTime(), ZetTimeGetCurrentWallTime());
        overrun = ZET_FALSE;
    }
}

} // namespace

ZetBool ZetAudioCapturerCoreAudioConstruct(ZetAudioCapturer *c) { return ZetAudioAlsaRecordConstruct<AlsaCapturer>(c); }

void ZetAudioCapturerCoreAudioDestruct(ZetAudioCapturer *c) { ZetAudioAlsaRecordDestruct<AlsaCapturer>(c); }

ZetBool ZetAudioCapturerCoreAudioStart(ZetAudioCapturer *c) {
    AlsaCapturer *a = Of(c);
    // At 48000 Hz a period is 480 frames, and the 16 periods let the thread fall about 160 ms
    // behind before an overrun.
    ZetAudioAlsaStreamRequest request = {c->rate, c->channels, 100, kBufferPeriods}; // 10 ms periods
    ZetAudioAlsaFormat format = ZET_AUDIO_ALSA_S16;
    if (!ZetAudioAlsaStreamOpen(&a->stream, ZetStringCStr(&c->physicalId), ZET_TRUE, &request, &format,
                                &a->readFrames, ZetAudioCapturerLogCategory()))
        return ZET_FALSE;
    c->nativeRate = request.rate;
    c->nativeChannels = request.channels;
    ZetAudioAlsaCaptureLoopConstruct(&a->loop, c, format, request.rate, request.channels);
    // With two channels the limit is 16000 / 2 = 8000 frames, so a 480-frame period passes
    // unchanged and only an unusually long granted period is cut. This has to come before the
    // allocation, which is sized from readFrames.
    const uint32_t maxFrames = ZetAudioAlsaCaptureLoopMaxFrames(&a->loop);
    if (a->readFrames > maxFrames)
        a->readFrames = maxFrames;
    if (ZetAudioAlsaStreamAllocate(&a->stream, (ZetSizeT)a->readFrames * request.channels *
                                                   ZetAudioAlsaFormatBytes(format)) == nullptr) {
        ZetAudioAlsaStreamClose(&a->stream);
        return ZET_FALSE;
    }
    return ZetAudioAlsaStreamStartThread(&a->stream, ZET_TRUE, "ZetAudioCapturer", CaptureMain, a);
}

void ZetAudioCapturerCoreAudioStop(ZetAudioCapturer *c) {
    AlsaCapturer *a = Of(c);
    if (a != nullptr)
        ZetAudioAlsaStreamStop(&a->stream, ZetAudioCapturerLogCategory());
}

namespace {

// The mixer of the PCM's card: "hw:" plus the card part of a hw, plughw or sysdefault id.
std::string MixerName(const char *id) {
    const std::string text(id);
    for (const char *prefix : {"plughw:", "hw:", "sysdefault:"}) {
        const size_t length = strlen(prefix);
        if (text.compare(0, length, prefix) == 0) {
            // Without a comma find returns npos, and npos less the prefix length is still long
            // enough for substr to take the whole rest.
            const std::string card = text.substr(length, text.find(',', length) - length);
            if (!card.empty())
                return "hw:" + card;
        }
    }
    return "default";
}

// Runs use(element, min, max) on the first of the named elements that the
// capturer's card has; the hardware back-end logs a missing one as its own.
template <class Use> ZetBool WithCaptureElement(ZetAudioCapturer *c, ZetBool hardware, Use use) {
    static const char *const kAlsaElements[] = {"Capture"};
    static const char *const kHardwareElements[] = {"Capture", "Mic"};
    const std::string name = MixerName(ZetStringCStr(&c->physicalId));
    snd_mixer_t *mixer = nullptr;
    ZetBool done = ZET_FALSE;
    if (snd_mixer_open(&mixer, 0) == 0) {
        snd_mixer_elem_t *element = nullptr;
        long low = 0, high = 0;
        if (snd_mixer_attach(mixer, name.c_str()) == 0 && snd_mixer_selem_register(mixer, nullptr, nullptr) == 0 &&
            snd_mixer_load(mixer) == 0) {
            snd_mixer_selem_id_t *selem = nullptr;
            // Allocated on this function's stack, so it needs no free and must not outlive the
            // call.
            snd_mixer_selem_id_alloca(&selem);
            const char *const *names = hardware ? kHardwareElements : kAlsaElements;
            const size_t count = hardware ? 2 : 1;
            // "Mic" is looked up only when the card has no "Capture" element.
            for (size_t i = 0; i < count && element == nullptr; ++i) {
                snd_mixer_selem_id_set_name(selem, names[i]);
                element = snd_mixer_find_selem(mixer, selem);
            }
        }
        // An empty range is refused here because GetVolume divides by high - low.
        if (element != nullptr && snd_mixer_selem_get_capture_volume_range(element, &low, &high) == 0 && high > low)
            done = use(element, low, high) ? ZET_TRUE : ZET_FALSE;
        // Closing the mixer frees its elements, so use must not keep the one it was given.
        snd_mixer_close(mixer);
    }
    // Reached for every failure alike: the mixer did not open or load, no element matched, its
    // range was empty or use itself failed.
    if (!done && hardware)
        ZET_LOG_ERROR(ZetAudioCapturerLogCategory(), "Microphone not found.");
    else if (!done)
        ZET_LOG_WARNING(ZetAudioCapturerLogCategory(), "No capture volume on mixer %s", name.c_str());
    return done;
}

ZetBool SetVolume(ZetAudioCapturer *c, ZetBool hardware, uint32_t percent) {
    const long clamped = percent > 100 ? 100 : (long)percent;
    // Maps the percent onto the element's own range, rounding down: 50 on a range of 0 to 63 sets
    // 63 * 50 / 100 = 31.
    return WithCaptureElement(c, hardware, [&](snd_mixer_elem_t *element, long low, long high) {
        return snd_mixer_selem_set_capture_volume_all(element, low + (high - low) * clamped / 100) == 0;
    });
}

ZetBool GetVolume(ZetAudioCapturer *c, ZetBool hardware, uint32_t *percent) {
    *percent = 0;
    // Reads the front left channel alone and rounds to the nearest percent. A value of 31 in 0 to
    // 63 gives (3100 + 31) / 63 = 49, so a volume set to 50 may read back as 49. The result stays
    // 0 when nothing could be read.
    return WithCaptureElement(c, hardware, [&](snd_mixer_elem_t *element, long low, long high) {
        long value = 0;
        if (snd_mixer_selem_get_capture_volume(element, SND_MIXER_SCHN_FRONT_LEFT, &value) != 0)
            return false;
        *percent = (uint32_t)(((value - low) * 100 + (high - low) / 2) / (high - low));
        return true;
    });
}

} // namespace

ZetBool ZetAudioCapturerCoreAudioSetMasterVolume(ZetAudioCapturer *c, uint32_t percent) {
    return SetVolume(c, ZET_FALSE, percent);
}

ZetBool ZetAudioCapturerCoreAudioGetMasterVolume(ZetAudioCapturer *c, uint32_t *percent) {
    return GetVolume(c, ZET_FALSE, percent);
}

// Works on the same ALSA mixer as the CoreAudio calls, with the hardware element names.
ZetBool ZetAudioCapturerDirectSoundSetMasterVolume(ZetAudioCapturer *c, uint32_t percent) {
    return SetVolume(c, ZET_TRUE, percent);
}

ZetBool ZetAudioCapturerDirectSoundGetMasterVolume(ZetAudioCapturer *c, uint32_t *percent) {
    return GetVolume(c, ZET_TRUE, percent);
}
