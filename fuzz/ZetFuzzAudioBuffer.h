// The driver of fuzz_audio_buffer, shared with the regression tests that
// replay its inputs: the adaptive audio buffer as a remote stream drives it,
// blocks and decoded frames whose rate, channels, sample numbers, capture
// times and skew come from the input, reads of sizes from the input, on a
// clock the input moves.
// Byte 0 chooses the buffer's rate, channels and mode; then operations of one
// kind byte, one byte of milliseconds the clock moves on, and their fields.
#pragma once

#include <cstdint>
#include <vector>

#include "ZetFuzzHeap.h"
#include "Os/ZetTime.h"
#include "audio/ZetAudio.h"
#include "audio/ZetAudioBuffer.h"
#include "audio/ZetAudioMediaFrame.h"

namespace ZetFuzzAudio {

struct Input {
    const uint8_t *data;
    size_t size;
    uint8_t U8() {
        if (size == 0)
            return 0;
        --size;
        return *data++;
    }
    uint16_t U16() { return (uint16_t)(U8() << 8 | U8()); }
    uint32_t U32() { return (uint32_t)U16() << 16 | U16(); }
    // Mostly a common rate, sometimes any 32-bit one.
    uint32_t Rate() {
        static const uint32_t kRates[] = {8000, 16000, 32000, 44100, 48000, 11025, 22050, 96000};
        const uint8_t r = U8();
        return r < 200 ? kRates[r & 7] : U32();
    }
};

inline ZetTime gNow = 1000000000;
inline ZetTime Clock(void *) { return gNow; }

} // namespace ZetFuzzAudio

inline void ZetFuzzAudioBufferRun(const uint8_t *data, size_t size) {
    if (size < 2)
        return;
    using namespace ZetFuzzAudio;
    ZetTimeSetMonotonicClock(Clock, nullptr);
    Input in{data, size};
    static const uint32_t kBufferRates[] = {8000, 16000, 32000, 44100, 48000, 11025, 22050, 96000};
    const uint8_t c = in.U8();
    ZetAudioBuffer buffer;
    if (ZetAudioBufferConstruct(&buffer, kBufferRates[c & 7], 16, 1 + ((c >> 3) & 1), ZetFuzzHeap()) == nullptr)
        return;
    ZetAudioBufferSetAdaptive(&buffer, (c >> 4) & 1 ? ZET_TRUE : ZET_FALSE);
    std::vector<int16_t> samples, out;
    for (int op = 0; op < 200 && in.size > 0; ++op) {
        const uint8_t kind = in.U8();
        gNow += (ZetTime)in.U8() * 1000000;
        switch (kind % 5) {
        case 0: {
            const uint32_t count = in.U16() % 8192;
            const uint32_t rate = in.Rate();
            const uint8_t ch = in.U8();
            const uint32_t channels = ch < 200 ? 1 + ch % 8 : ch;
            const uint32_t sampleNumber = in.U32();
            const int32_t skew = (int8_t)in.U8();
            const ZetBool fade = in.U8() & 1 ? ZET_TRUE : ZET_FALSE;
            // Exactly the block: a read or write past it is a sanitizer report.
            std::vector<int16_t> block(count);
            for (uint32_t i = 0; i < count && in.size > 1; i += 97)
                block[i] = (int16_t)in.U16();
            ZetAudioBufferAddSamples(&buffer, block.data(), count, rate, channels, sampleNumber, skew, fade);
            break;
        }
        case 1: {
            const uint32_t count = in.U16() % 8192;
            out.assign(count, 0);
            ZetAudioBufferGetSamples(&buffer, out.data(), count);
            break;
        }
        case 2: {
            const uint32_t rate = in.Rate();
            const uint32_t channels = 1 + in.U8() % 8;
            const uint32_t count = (in.U16() % 4096) * channels;
            ZetPcmFrame pcm;
            if (ZetPcmFrameConstruct(&pcm, 16, rate, channels, ZetFuzzHeap()) == nullptr)
                break;
            samples.assign(count + 1, 0);
            for (uint32_t i = 0; i < count && in.size > 1; i += 61)
                samples[i] = (int16_t)in.U16();
            ZetPcmFrameSetSamples(&pcm, count, samples.data());
            const uint64_t capture = (uint64_t)in.U32() * 1000;
            ZetMediaFrame frame;
            if (ZetMediaFrameConstructAudio(&frame, &pcm, capture, capture, ZetFuzzHeap()) != nullptr) {
                ZetAudioBufferAddFrame(&buffer, &frame);
                ZetMediaFrameDestruct(&frame);
            }
            ZetPcmFrameDestruct(&pcm);
            break;
        }
        case 3:
            ZetAudioBufferSetDelayLimits(&buffer, (uint64_t)in.U16() * 1000000, (uint64_t)in.U16() * 1000000);
            break;
        default:
            ZetAudioBufferGetBufferedMs(&buffer);
            ZetAudioBufferGetMidThresholdMs(&buffer);
            ZetAudioBufferGetStats(&buffer);
            break;
        }
    }
    ZetAudioBufferDestruct(&buffer);
    ZetTimeSetMonotonicClock(nullptr, nullptr);
}
