// The echo fixture: the speech recording as the far end, twice; the near end
// hears it delayMs later at -10 dB under seeded noise 40 dB below the echo,
// with a second voice (the recording reversed) over part of the second pass.
// Both sides are cut into 40 ms frames with the voice activity analyser's flags.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "audio/ZetAudioSignals.h"
#include "audio/ZetAudioVad.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetWavFile.h"

namespace ZetAudioTest {

struct EchoFixture {
    uint32_t rate = 0, frame = 0, subframes = 4;
    std::vector<int16_t> far, near, voice; // voice: the second voice alone, as in near
    size_t voiceFrom = 0, voiceTo = 0;      // the second voice's stretch
    double echoRms = 0;
    // Per frame, flag sets A, B, C of each side.
    std::vector<std::vector<int32_t>> farA, farB, farC, nearA, nearB, nearC;
};

inline EchoFixture MakeEchoFixture(uint32_t rate, int32_t delayMs) {
    EchoFixture e;
    e.rate = rate;
    e.frame = e.subframes * (rate / 100);
    ZetWav wav;
    if (!ZetWavRead(std::string(ZET_AUDIO_FIXTURE_DIR) + "/speech-" + std::to_string(rate) + ".wav", &wav) ||
        wav.samples.empty()) {
        ADD_FAILURE() << "no speech recording at " << rate << " Hz";
        return e; // empty: no frames
    }
    e.far.assign(rate / 2, 0);
    for (int pass = 0; pass < 2; ++pass) {
        e.far.insert(e.far.end(), wav.samples.begin(), wav.samples.end());
        e.far.insert(e.far.end(), rate / 4, 0);
    }
    e.far.resize((e.far.size() / e.frame + 1) * e.frame, 0);
    double sum = 0;
    for (int16_t v : wav.samples)
        sum += (double)v * v;
    e.echoRms = std::sqrt(sum / (double)wav.samples.size()) * std::pow(10.0, -10.0 / 20);
    const std::vector<int16_t> noise = Noise(e.far.size(), e.echoRms / 100.0, 7);
    e.near.resize(e.far.size());
    e.voice.assign(e.far.size(), 0);
    const size_t d = (size_t)rate * delayMs / 1000;
    e.voiceFrom = e.far.size() * 3 / 5;
    e.voiceTo = e.far.size() * 4 / 5;
    for (size_t i = 0; i < e.far.size(); ++i) {
        double v = noise[i] + (i >= d ? e.far[i - d] * std::pow(10.0, -10.0 / 20) : 0.0);
        if (i >= e.voiceFrom && i < e.voiceTo) {
            e.voice[i] = (int16_t)std::lround(
                wav.samples[wav.samples.size() - 1 - (i - e.voiceFrom) % wav.samples.size()] * 0.5);
            v += e.voice[i];
        }
        e.near[i] = (int16_t)std::clamp(std::lround(v), -32768L, 32767L);
    }
    ZetTestAllocator allocator;
    for (int side = 0; side < 2; ++side) {
        ZetAudioVad vad;
        EXPECT_NE(ZetAudioVadConstruct(&vad, rate, 1, e.frame, allocator), nullptr);
        const std::vector<int16_t> &x = side == 0 ? e.far : e.near;
        auto &a = side == 0 ? e.farA : e.nearA;
        auto &b = side == 0 ? e.farB : e.nearB;
        auto &c = side == 0 ? e.farC : e.nearC;
        for (size_t at = 0; at + e.frame <= x.size(); at += e.frame) {
            std::vector<int16_t> copy(x.begin() + (long)at, x.begin() + (long)(at + e.frame));
            int32_t energy = 0, anyVoice = 0, anyVoiced = 0;
            const int32_t blocks = ZetAudioVadProcess(&vad, copy.data(), e.frame, &energy, &anyVoice, &anyVoiced);
            a.emplace_back(e.subframes, 0);
            b.emplace_back(e.subframes, 0);
            c.emplace_back(e.subframes, 0);
            for (int32_t j = 0; j < std::min<int32_t>(blocks, (int32_t)e.subframes); ++j) {
                a.back()[j] = vad.voiceFlags[j];
                b.back()[j] = vad.voicedFlags[j];
                c.back()[j] = vad.possibleFlags[j];
            }
        }
        ZetAudioVadDestruct(&vad);
    }
    return e;
}

} // namespace ZetAudioTest
