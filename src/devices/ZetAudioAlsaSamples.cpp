// Sample formats of ALSA PCMs that grant no 16-bit samples, and the capture
// thread's handling of each read.
#include <alsa/asoundlib.h>

#include <cmath>
#include <cstring>

#include "devices/ZetAudioAlsa.h"

namespace {

// Converts samples between 16-bit and the formats a PCM may grant, chooses that format, and turns
// each captured read into deliveries to the sink. The loop record carries the state from one
// packet to the next: when the last one came, and which discontinuities are still unreported. It
// must be constructed before its first packet. Both clock readings are passed in: the monotonic
// one measures gaps and report intervals, the wall clock stamps the samples.
constexpr ZetTime kReportInterval = 1000000000; // ns between discontinuity reports
constexpr ZetTime kMillisecond = 1000000;
constexpr uint32_t kLateMs = 20; // slack before a packet counts as late

// The queue's duration in whole ms, the way the device period is rounded
// elsewhere; a queue of a second or more is taken at its length.
uint32_t QueuedMs(uint32_t rate, uint32_t queued) {
    // queued must not be 0, which the caller checks. perMs is how many such queues fit into a
    // second: 480 frames at 48000 Hz give 100, so 1000 / 100 = 10 ms. With 96000 frames it is 0,
    // and the direct formula gives 2000 ms, its product taken in 64 bits so that it cannot
    // overflow.
    const uint32_t perMs = rate / queued;
    return perMs == 0 ? (uint32_t)((uint64_t)queued * 1000 / rate) : 1000 / perMs;
}

int16_t FromFloat(float sample) {
    if (!(sample == sample)) // NaN
        return 0;
    const float scaled = std::trunc(sample * 32768.0f);
    // The limits are tested before the cast, since casting an out-of-range float is undefined. A
    // full-scale 1.0 scales to 32768 and becomes 32767.
    return scaled >= 32767.0f ? 32767 : scaled <= -32768.0f ? -32768 : (int16_t)scaled;
}

} // namespace

uint32_t ZetAudioAlsaFormatBytes(ZetAudioAlsaFormat format) { return format == ZET_AUDIO_ALSA_S16 ? 2u : 4u; }

void ZetAudioAlsaToS16(ZetAudioAlsaFormat format, const void *in, uint32_t count, int16_t *out) {
    if (format == ZET_AUDIO_ALSA_S16) {
        memcpy(out, in, (ZetSizeT)count * sizeof(int16_t));
    } else if (format == ZET_AUDIO_ALSA_FLOAT) {
        const float *samples = static_cast<const float *>(in);
        for (uint32_t i = 0; i < count; ++i)
            out[i] = FromFloat(samples[i]);
    } else {
        const int32_t *samples = static_cast<const int32_t *>(in);
        // The shift keeps the sign and rounds down, so -1 stays -1, whereas the float path
        // truncates toward zero.
        for (uint32_t i = 0; i < count; ++i)
            out[i] = (int16_t)(samples[i] >> 16);
    }
}

void ZetAudioAlsaFromS16(ZetAudioAlsaFormat format, const int16_t *in, uint32_t count, void *out) {
    if (format == ZET_AUDIO_ALSA_S16) {
        memcpy(out, in, (ZetSizeT)count * sizeof(int16_t));
    } else if (format == ZET_AUDIO_ALSA_FLOAT) {
        float *samples = static_cast<float *>(out);
        // Dividing by a power of two is exact in a float, so FromFloat gets the same 16-bit value
        // back; -32768 becomes -1.0.
        for (uint32_t i = 0; i < count; ++i)
            samples[i] = (float)in[i] / 32768.0f;
    } else {
        int32_t *samples = static_cast<int32_t *>(out);
        // Shifts an unsigned value, because shifting a negative one left is undefined before
        // C++20: -1 becomes 0xFFFF, then 0xFFFF0000, which reads as -65536.
        for (uint32_t i = 0; i < count; ++i)
            samples[i] = (int32_t)((uint32_t)(uint16_t)in[i] << 16);
    }
}

ZetBool ZetAudioAlsaSetFormat(snd_pcm_t *pcm, snd_pcm_hw_params_t *hw, ZetAudioAlsaFormat *format) {
    static const struct {
        snd_pcm_format_t alsa;
        ZetAudioAlsaFormat ours;
    } kFormats[] = {{SND_PCM_FORMAT_S16_LE, ZET_AUDIO_ALSA_S16},
                    {SND_PCM_FORMAT_FLOAT_LE, ZET_AUDIO_ALSA_FLOAT},
                    {SND_PCM_FORMAT_S32_LE, ZET_AUDIO_ALSA_S32}};
    for (const auto &f : kFormats) {
        // Testing does not change hw, while setting narrows it to that format. If setting fails
        // after a good test, the next format is tried; format is left alone when none is granted.
        if (snd_pcm_hw_params_test_format(pcm, hw, f.alsa) == 0 && snd_pcm_hw_params_set_format(pcm, hw, f.alsa) == 0) {
            *format = f.ours;
            return ZET_TRUE;
        }
    }
    return ZET_FALSE;
}

void ZetAudioAlsaCaptureLoopConstruct(ZetAudioAlsaCaptureLoop *loop, ZetAudioCapturer *capturer,
                                      ZetAudioAlsaFormat format, uint32_t rate, uint32_t channels) {
    loop->capturer = capturer;
    loop->sink = ZetAudioCapturerAddSamples;
    loop->format = format;
    loop->rate = rate;
    loop->channels = channels;
    // The samples buffer needs no clearing, as each part is converted into it before it is read.
    loop->delivered = ZET_FALSE;
    loop->discontinuities = 0;
    loop->reported = ZET_FALSE;
    loop->lastReport = 0;
    loop->previous = 0;
}

// Whole frames only: six channels give 16000 / 6 = 2666 frames, or 15996 samples. No channels give
// 0, which the packet function turns away.
uint32_t ZetAudioAlsaCaptureLoopMaxFrames(const ZetAudioAlsaCaptureLoop *loop) {
    return loop->channels == 0 ? 0 : ZET_AUDIO_ALSA_CONVERSION_SAMPLES / loop->channels;
}

void ZetAudioAlsaCaptureLoopPacket(ZetAudioAlsaCaptureLoop *loop, const void *data, uint32_t frames,
                                   uint32_t queued, ZetBool discontinuity, ZetTime now, ZetTime wallNow) {
    const ZetLogCategory category = ZetAudioCapturerLogCategory();
    const char *name = ZetStringCStr(&loop->capturer->name);
    const uint32_t maxFrames = ZetAudioAlsaCaptureLoopMaxFrames(loop);
    // Returns before any state changes, and keeps a rate of 0 from the divisions below.
    if (frames == 0 || maxFrames == 0 || loop->rate == 0) {
        ZET_LOG_WARNING(category, "No captured frames are available for %s", name);
        return;
    }
    // The first packet has no predecessor to measure from. With 480 frames queued at 48000 Hz, 10
    // ms are expected; a packet after 35 ms is past the 30 ms limit and logs 25 ms.
    if (loop->delivered && queued != 0) {
        const ZetTime sincePrevious = (now - loop->previous) / kMillisecond;
        const ZetTime expected = QueuedMs(loop->rate, queued);
        if (sincePrevious > expected + kLateMs)
            ZET_LOG_WARNING(category, "Capture loop has fallen %u ms behind", (uint32_t)(sincePrevious - expected));
    }
    loop->previous = now;
    // An overrun before the first packet interrupts nothing that was delivered, so it is not
    // counted.
    if (discontinuity && loop->delivered)
        ++loop->discontinuities;
    // Discontinuities within a second of the last report add up and are logged together with the
    // first packet after that second, even if that packet is itself continuous.
    if (loop->discontinuities > 0 && (!loop->reported || now - loop->lastReport >= kReportInterval)) {
        ZET_LOG_WARNING(category, "Discontinuity detected %u times", loop->discontinuities);
        loop->discontinuities = 0;
        loop->reported = ZET_TRUE;
        loop->lastReport = now;
    }
    loop->delivered = ZET_TRUE;
    // A packet larger than the conversion buffer goes on in parts, each stamped with its own start.
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    const ZetSizeT frameBytes = (ZetSizeT)loop->channels * ZetAudioAlsaFormatBytes(loop->format);
    bool silent = true;
    for (uint32_t done = 0; done < frames;) {
        const uint32_t part = frames - done < maxFrames ? frames - done : maxFrames;
        const uint32_t count = part * loop->channels;
        ZetAudioAlsaToS16(loop->format, bytes + done * frameBytes, count, loop->samples);
        for (uint32_t i = 0; i < count && silent; ++i)
            silent = loop->samples[i] == 0;
        // wallNow is taken as the end of the packet, so a part starts earlier by the length of all
        // frames not yet delivered. For 12000 stereo frames at 48000 Hz, the parts of 8000 and
        // 4000 frames are stamped 250 ms and about 83 ms before wallNow.
        const ZetTime ahead = (ZetTime)((uint64_t)(frames - done) * 1000000000u / loop->rate);
        // When the sink refuses a part, the rest of the packet is dropped.
        if (!loop->sink(loop->capturer, loop->samples, count, (uint64_t)(wallNow - ahead)))
            break;
        done += part;
    }
    if (silent)
        ZET_LOG_DEBUG(category, "Silence Detected for %s", name);
}
