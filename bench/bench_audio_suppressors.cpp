// Capture-side processing cost in microseconds per 10 ms of audio: the
// engine's noise suppressor beside speexdsp's preprocessor with denoising
// only, at the same rate and a 10 ms frame, and the voice activity analyser
// and the digital gain control on their own (absolute figures), each on one
// second of speech-band tones over white noise played in a loop. The run ends
// with speex's time over ours per rate (above 1: ours is faster).
#include <benchmark/benchmark.h>
#include <speex/speex_preprocess.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Os/ZetMemory.h"
#include "ZetBenchRatio.h"
#include "audio/ZetAudioNS.h"
#include "audio/ZetAudioOldAgc.h"
#include "audio/ZetAudioVad.h"

namespace {

const int kRates[] = {16000, 32000};

std::vector<int16_t> Signal(int rate) {
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0.0, 300.0);
    std::vector<int16_t> x((size_t)rate);
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = (double)i / rate;
        x[i] = (int16_t)std::lround(3000.0 * std::sin(2 * M_PI * 440.0 * t) + 1500.0 * std::sin(2 * M_PI * 1250.0 * t) +
                                    noise(random));
    }
    return x;
}

void Ours(benchmark::State &state) {
    const int rate = (int)state.range(0), frame = rate / 100;
    ZetAllocator heap;
    ZetMemoryAllocatorConstruct(&heap);
    ZetAudioNS ns;
    ZetAudioNSConstruct(&ns, (uint32_t)frame, (uint32_t)rate, &heap);
    const std::vector<int16_t> x = Signal(rate);
    std::vector<int16_t> out((size_t)frame);
    const uint8_t voice = 0;
    size_t at = 0;
    for (auto _ : state) {
        ZetAudioNSProcess(&ns, x.data() + at, &voice, out.data());
        benchmark::DoNotOptimize(out.data());
        at = (at + (size_t)frame) % x.size();
    }
    ZetAudioNSDestruct(&ns);
    ZetMemoryAllocatorDestruct(&heap);
}

void Speex(benchmark::State &state) {
    const int rate = (int)state.range(0), frame = rate / 100;
    SpeexPreprocessState *st = speex_preprocess_state_init(frame, rate);
    int on = 1, off = 0;
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    const std::vector<int16_t> x = Signal(rate);
    std::vector<int16_t> block((size_t)frame);
    size_t at = 0;
    for (auto _ : state) {
        std::copy(x.begin() + (long)at, x.begin() + (long)(at + (size_t)frame), block.begin());
        speex_preprocess_run(st, block.data());
        benchmark::DoNotOptimize(block.data());
        at = (at + (size_t)frame) % x.size();
    }
    speex_preprocess_state_destroy(st);
}

void Vad(benchmark::State &state) {
    const int rate = (int)state.range(0), frame = rate / 100;
    ZetAllocator heap;
    ZetMemoryAllocatorConstruct(&heap);
    ZetAudioVad vad;
    ZetAudioVadConstruct(&vad, (uint32_t)rate, 1, (uint32_t)frame, &heap);
    const std::vector<int16_t> x = Signal(rate);
    std::vector<int16_t> block((size_t)frame);
    int32_t energyDb = 0, voice = 0, voiced = 0;
    size_t at = 0;
    for (auto _ : state) {
        std::copy(x.begin() + (long)at, x.begin() + (long)(at + (size_t)frame), block.begin());
        ZetAudioVadProcess(&vad, block.data(), (uint32_t)frame, &energyDb, &voice, &voiced);
        benchmark::DoNotOptimize(block.data());
        at = (at + (size_t)frame) % x.size();
    }
    ZetAudioVadDestruct(&vad);
    ZetMemoryAllocatorDestruct(&heap);
}

void Agc(benchmark::State &state) {
    const int rate = (int)state.range(0), frame = rate / 100;
    ZetAudioOldAgc agc;
    ZetAudioOldAgcConstruct(&agc, (uint32_t)rate, 1, (uint32_t)frame, 87);
    ZetAudioOldAgcSetAgcOn(&agc);
    const std::vector<int16_t> x = Signal(rate);
    std::vector<int16_t> block((size_t)frame);
    size_t at = 0;
    for (auto _ : state) {
        std::copy(x.begin() + (long)at, x.begin() + (long)(at + (size_t)frame), block.begin());
        ZetAudioOldAgcProcess(&agc, block.data());
        benchmark::DoNotOptimize(block.data());
        at = (at + (size_t)frame) % x.size();
    }
    ZetAudioOldAgcDestruct(&agc);
}

// One iteration is one 10 ms frame.
BENCHMARK(Ours)->Arg(16000)->Arg(32000)->Unit(benchmark::kMicrosecond);
BENCHMARK(Speex)->Arg(16000)->Arg(32000)->Unit(benchmark::kMicrosecond);
BENCHMARK(Vad)->Arg(16000)->Arg(32000)->Unit(benchmark::kMicrosecond);
BENCHMARK(Agc)->Arg(16000)->Arg(32000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::vector<std::vector<std::string>> rows;
    for (int rate : kRates)
        rows.push_back({"noise suppression, " + std::to_string(rate) + " Hz", "Speex/" + std::to_string(rate),
                        "Ours/" + std::to_string(rate)});
    reporter.PrintRatios(rows);
    benchmark::Shutdown();
    return 0;
}
