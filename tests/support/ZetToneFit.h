// Measures a tone of known frequency in a signal: a least-squares fit of
// a sin + b cos + c, giving the tone's amplitude and its SINAD (tone power
// over everything else). Header-only, for the audio tests and benchmarks.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

struct ZetToneFit {
    double amplitude;
    double sinadDb;
};

// Fits samples skip.. of y, sampled at rate.
inline ZetToneFit ZetToneFitMeasure(const std::vector<int16_t> &y, size_t skip, double frequency, uint32_t rate) {
    constexpr double kTwoPi = 6.283185307179586;
    auto basis = [&](size_t n, int i) {
        const double phase = kTwoPi * frequency * (double)n / rate;
        return i == 0 ? std::sin(phase) : i == 1 ? std::cos(phase) : 1.0;
    };
    double m[3][4] = {};
    for (size_t n = skip; n < y.size(); ++n) {
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j)
                m[i][j] += basis(n, i) * basis(n, j);
            m[i][3] += basis(n, i) * y[n];
        }
    }
    for (int i = 0; i < 3; ++i) {
        for (int k = i + 1; k < 3; ++k) {
            const double f = m[k][i] / m[i][i];
            for (int j = i; j < 4; ++j)
                m[k][j] -= f * m[i][j];
        }
    }
    double x[3];
    for (int i = 2; i >= 0; --i) {
        x[i] = m[i][3];
        for (int j = i + 1; j < 3; ++j)
            x[i] -= m[i][j] * x[j];
        x[i] /= m[i][i];
    }
    double signal = 0, residual = 0;
    for (size_t n = skip; n < y.size(); ++n) {
        const double tone = x[0] * basis(n, 0) + x[1] * basis(n, 1);
        const double e = y[n] - tone - x[2];
        signal += tone * tone;
        residual += e * e;
    }
    return {std::hypot(x[0], x[1]), 10 * std::log10(signal / residual)};
}

// round(amplitude sin(2 pi f n / rate)), interleaved over channels (channel c shifted by c radians).
inline std::vector<int16_t> ZetToneFitSine(double frequency, uint32_t rate, double amplitude, size_t frames,
                                           uint32_t channels = 1) {
    constexpr double kTwoPi = 6.283185307179586;
    std::vector<int16_t> v(frames * channels);
    for (size_t n = 0; n < frames; ++n)
        for (uint32_t c = 0; c < channels; ++c)
            v[n * channels + c] = (int16_t)std::lround(amplitude * std::sin(kTwoPi * frequency * (double)n / rate + c));
    return v;
}
