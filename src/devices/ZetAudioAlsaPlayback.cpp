// ALSA playback. The playback thread owns the PCM between start and stop and
// pulls each chunk from the device's mix; stop writes the eventfd and joins.
#include <alsa/asoundlib.h>

#include <cstring>

#include "Os/ZetThread.h"
#include "devices/ZetAudioAlsa.h"

namespace {

// Plays the device's mix on an ALSA PCM from a thread of its own. Start opens the stream, writes
// the granted rate and channels back into the device and divides one allocation into the chunk
// and, unless the format is 16-bit, its conversion. It then starts the thread, which pulls a chunk
// from the mix whenever the PCM has room, converts it if needed and writes it. This record carries
// the buffers and sizes to the thread, so they must be set before it starts.
struct AlsaSpeaker {
    ZetAudioAlsaStream stream; // its buffer holds the chunk, then its conversion
    ZetAudioPlaybackDevice *owner;
    int16_t *chunk;
    uint32_t chunkSamples;
    uint32_t chunkFrames;
    ZetAudioAlsaFormat format;
    void *converted; // the chunk in the granted format, unless that is 16-bit
};

AlsaSpeaker *AudioAlsaPlaybackOf(ZetAudioPlaybackDevice *d) { return static_cast<AlsaSpeaker *>(d->platform); }

int32_t PlaybackMain(ZetThread *, void *argument) {
    AlsaSpeaker *a = static_cast<AlsaSpeaker *>(argument);
    snd_pcm_t *pcm = a->stream.pcm;
    const ZetLogCategory category = ZetAudioPlaybackDeviceLogCategory();
    for (;;) {
        const int revents = ZetAudioAlsaStreamWait(&a->stream);
        if (revents < 0)
            return 0;
        // POLLERR goes on to the write as well, because after an underrun it is the write that
        // returns -EPIPE and leads to the recovery below.
        if (!(revents & (POLLOUT | POLLERR)))
            continue;
        const void *out = ZetAudioAlsaPlaybackChunk(a->owner, a->format, a->chunk, a->chunkSamples, a->converted);
        snd_pcm_sframes_t written = snd_pcm_writei(pcm, out, a->chunkFrames);
        if (written == -EPIPE || written == -ESTRPIPE) {
            ZET_LOG_WARNING(category, "Audio playback underrun on %s", ZetStringCStr(&a->owner->name));
            if (snd_pcm_recover(pcm, (int)written, 1) < 0)
                return 1;
            // Writes the same chunk again, so the audio already taken from the mix is not lost to
            // the underrun.
            written = snd_pcm_writei(pcm, out, a->chunkFrames);
        }
        // -EAGAIN means only that the buffer is full, which the next wait deals with; other errors
        // need a recovery.
        if (written < 0 && written != -EAGAIN && snd_pcm_recover(pcm, (int)written, 1) < 0)
            return 1;
    }
}

} // namespace

// Dividing before multiplying by the channels keeps whole frames: 11025 Hz stereo gives 220 * 2 =
// 440 samples, where the other order would give 441 and split a frame.
uint32_t ZetAudioAlsaPlaybackChunkSamples(uint32_t rate, uint32_t channels) { return rate * 20 / 1000 * channels; }

const void *ZetAudioAlsaPlaybackChunk(ZetAudioPlaybackDevice *device, ZetAudioAlsaFormat format, int16_t *chunk,
                                      uint32_t samples, void *converted) {
    // Silence keeps the PCM supplied while the mix has nothing to give.
    if (!ZetAudioPlaybackDeviceGetSamples(device, chunk, samples))
        memset(chunk, 0, (ZetSizeT)samples * sizeof(int16_t));
    if (format == ZET_AUDIO_ALSA_S16)
        return chunk;
    ZetAudioAlsaFromS16(format, chunk, samples, converted);
    return converted;
}

ZetBool ZetAudioPlaybackDeviceCoreAudioConstruct(ZetAudioPlaybackDevice *d) {
    return ZetAudioAlsaRecordConstruct<AlsaSpeaker>(d);
}

void ZetAudioPlaybackDeviceCoreAudioDestruct(ZetAudioPlaybackDevice *d) { ZetAudioAlsaRecordDestruct<AlsaSpeaker>(d); }

ZetBool ZetAudioPlaybackDeviceCoreAudioStart(ZetAudioPlaybackDevice *d) {
    AlsaSpeaker *a = AudioAlsaPlaybackOf(d);
    ZetAudioAlsaStreamRequest request = {d->rate, d->channels, 50, 2}; // 20 ms chunks into a 40 ms buffer
    uint32_t period = 0;
    if (!ZetAudioAlsaStreamOpen(&a->stream, ZetStringCStr(&d->physicalId), ZET_FALSE, &request, &a->format, &period,
                                ZetAudioPlaybackDeviceLogCategory()))
        return ZET_FALSE;
    d->rate = request.rate;
    d->channels = request.channels;
    a->chunkFrames = ZetAudioAlsaPlaybackChunkSamples(request.rate, 1);
    a->chunkSamples = a->chunkFrames * request.channels;
    // The conversion follows the chunk on a 4-byte boundary.
    const ZetSizeT chunkBytes = ((ZetSizeT)a->chunkSamples * sizeof(int16_t) + 3) & ~(ZetSizeT)3;
    // Both other formats take four bytes a sample. For 441 mono samples the chunk's 882 bytes are
    // rounded up to 884, and the conversion adds 1764.
    const ZetSizeT convertedBytes = a->format == ZET_AUDIO_ALSA_S16 ? 0 : (ZetSizeT)a->chunkSamples * sizeof(int32_t);
    auto *buffer = static_cast<uint8_t *>(ZetAudioAlsaStreamAllocate(&a->stream, chunkBytes + convertedBytes));
    // A granted rate below 50 Hz makes a chunk of no frames, which would leave the thread nothing
    // to write.
    if (buffer == nullptr || a->chunkFrames == 0) {
        ZetAudioAlsaStreamClose(&a->stream);
        return ZET_FALSE;
    }
    a->chunk = reinterpret_cast<int16_t *>(buffer);
    a->converted = convertedBytes == 0 ? nullptr : buffer + chunkBytes;
    // The PCM is not started here, because its buffer is still empty and playback needs queued
    // frames to run.
    return ZetAudioAlsaStreamStartThread(&a->stream, ZET_FALSE, "ZetAudioPlaybackDevice", PlaybackMain, a);
}

void ZetAudioPlaybackDeviceCoreAudioStop(ZetAudioPlaybackDevice *d) {
    AlsaSpeaker *a = AudioAlsaPlaybackOf(d);
    if (a != nullptr)
        ZetAudioAlsaStreamStop(&a->stream, ZetAudioPlaybackDeviceLogCategory());
}
