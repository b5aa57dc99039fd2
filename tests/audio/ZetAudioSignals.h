// Signals and wrappers shared by the audio processing tests: seeded white
// noise, and the digital gain control switched on for a scope.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "audio/ZetAudioOldAgc.h"

namespace ZetAudioTest {

// Gaussian white noise of the given rms, rounded and clipped to 16 bits.
inline std::vector<int16_t> Noise(size_t count, double rms, uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, rms);
    std::vector<int16_t> x(count);
    for (int16_t &v : x)
        v = (int16_t)std::clamp(std::lround(normal(random)), -32768L, 32767L);
    return x;
}

// A Q23 gain in dB.
inline double GainDb(uint64_t gain) { return 20.0 * std::log10((double)gain / 8388608.0); }

// A digital gain control switched on; Process sets every flag to `flag`.
class Agc {
  public:
    Agc(uint32_t rate, uint32_t channels, uint32_t frame, int32_t target = 87) {
        ok_ = ZetAudioOldAgcConstruct(&agc_, rate, channels, frame, target) != nullptr;
        if (ok_)
            ZetAudioOldAgcSetAgcOn(&agc_);
    }
    ~Agc() {
        if (ok_)
            ZetAudioOldAgcDestruct(&agc_);
    }
    Agc(const Agc &) = delete;
    Agc &operator=(const Agc &) = delete;
    bool ok() const { return ok_; }
    ZetAudioOldAgc *operator->() { return &agc_; }
    ZetAudioOldAgc *get() { return &agc_; }
    std::vector<int16_t> Process(std::vector<int16_t> x, int32_t flag) {
        std::vector<int32_t> flags(ZET_AUDIO_OLD_AGC_FLAGS, flag);
        ZetAudioOldAgcSetVadFlags(&agc_, flags.data());
        ZetAudioOldAgcProcess(&agc_, x.data());
        return x;
    }

  private:
    ZetAudioOldAgc agc_;
    bool ok_ = false;
};

} // namespace ZetAudioTest
