// Capture-side processing cost in microseconds per 10 ms of audio: the
// engine's noise suppressor beside speexdsp's preprocessor with denoising
// only, at the same rate and a 10 ms frame, and the voice activity analyser
// and the digital gain control on their own (absolute figures), each on one
// second of speech-band tones over white noise played in a loop. The run ends
// with speex's time over ours per rate (above 1: ours is faster). The echo
// suppressor (both entries per 10 ms) runs beside speexdsp's echo canceller
// (250 ms tail) followed by its preprocessor with the echo state set, on the
// same signal played back 120 ms later at -10 dB over noise; each reports its
// echo loss after the first 2 s as a counter. The capture chain (analyser,
// suppressor, gain control, level) runs per 40 ms at 32000 Hz; its counter is
// the share of one core it takes in real time (planning goal: below 0.1).
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "Os/ZetMemory.h"
#include "ZetBenchRatio.h"
#include "audio/ZetAudio.h"
#include "audio/ZetAudioAES.h"
#include "audio/ZetAudioNS.h"
#include "audio/ZetAudioOldAgc.h"
#include "audio/ZetAudioResampler.h"
#include "audio/ZetAudioTone.h"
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

// The far signal and the microphone's: the far one 120 ms later at -10 dB over noise 40 dB below.
struct EchoPair {
    std::vector<int16_t> far, near;
};

EchoPair Echo(int rate) {
    EchoPair e;
    e.far = Signal(rate);
    std::mt19937 random(9);
    std::normal_distribution<double> noise(0.0, 10.0);
    e.near.resize(e.far.size());
    const size_t d = (size_t)rate * 120 / 1000;
    for (size_t i = 0; i < e.far.size(); ++i)
        e.near[i] = (int16_t)std::lround(0.316 * e.far[(i + e.far.size() - d) % e.far.size()] + noise(random));
    return e;
}

// Echo loss in dB from the energies in and out after the first 2 s.
struct LossMeter {
    double in = 0, out = 0;
    size_t frames = 0;
    void Add(const int16_t *x, const int16_t *y, size_t n, size_t warmFrames) {
        if (++frames <= warmFrames)
            return;
        for (size_t i = 0; i < n; ++i) {
            in += (double)x[i] * x[i];
            out += (double)y[i] * y[i];
        }
    }
    double Db() const { return in == 0 ? 0.0 : 10.0 * std::log10(in / (out + 1.0)); }
};

void Aes(benchmark::State &state) {
    const int rate = (int)state.range(0), frame = rate / 100;
    ZetAllocator heap;
    ZetMemoryAllocatorConstruct(&heap);
    ZetAudioAES aes;
    ZetAudioAESConstruct(&aes, (uint32_t)frame, (uint32_t)rate, (uint32_t)rate / 20, &heap);
    ZetAudioAesSetAesOn(&aes);
    EchoPair e = Echo(rate);
    std::vector<int16_t> far((size_t)frame), out((size_t)frame);
    int32_t a = 1, b = 1, c = 1;
    LossMeter loss;
    size_t at = 0;
    for (auto _ : state) {
        std::copy(e.far.begin() + (long)at, e.far.begin() + (long)(at + (size_t)frame), far.begin());
        ZetAudioAESUpdateReferenceInformation(&aes, far.data(), (uint32_t)frame, &a, &b, &c, 1, (uint32_t)rate, 1);
        int32_t na = 1, nb = 1, nc = 1;
        ZetAudioAESRunEchoSuppressor(&aes, e.near.data() + at, &na, &nb, &nc, out.data());
        loss.Add(e.near.data() + at, out.data(), (size_t)frame, 200);
        at = (at + (size_t)frame) % e.far.size();
    }
    state.counters["echoLossDb"] = loss.Db();
    ZetAudioAESDestruct(&aes);
    ZetMemoryAllocatorDestruct(&heap);
}

void SpeexAec(benchmark::State &state) {
    const int rate = (int)state.range(0), frame = rate / 100;
    SpeexEchoState *echo = speex_echo_state_init(frame, rate / 4);
    int r = rate;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &r);
    SpeexPreprocessState *pre = speex_preprocess_state_init(frame, rate);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    EchoPair e = Echo(rate);
    std::vector<int16_t> out((size_t)frame);
    LossMeter loss;
    size_t at = 0;
    for (auto _ : state) {
        speex_echo_cancellation(echo, e.near.data() + at, e.far.data() + at, out.data());
        speex_preprocess_run(pre, out.data());
        loss.Add(e.near.data() + at, out.data(), (size_t)frame, 200);
        at = (at + (size_t)frame) % e.far.size();
    }
    state.counters["echoLossDb"] = loss.Db();
    speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
}

// Analyser, suppressor, gain control and level per 40 ms frame at 32000 Hz.
void CaptureChain(benchmark::State &state) {
    const int rate = 32000, frame = 1280;
    ZetAllocator heap;
    ZetMemoryAllocatorConstruct(&heap);
    ZetAudioVad vad;
    ZetAudioVadConstruct(&vad, rate, 1, frame, &heap);
    ZetAudioAES aes;
    ZetAudioAESConstruct(&aes, frame, rate, 1600, &heap);
    ZetAudioAesSetAesOn(&aes);
    ZetAudioOldAgc agc;
    ZetAudioOldAgcConstruct(&agc, rate, 1, frame, 87);
    ZetAudioOldAgcSetAgcOn(&agc);
    EchoPair e = Echo(rate);
    std::vector<int16_t> far((size_t)frame), block((size_t)frame);
    size_t at = 0;
    for (auto _ : state) {
        std::copy(e.far.begin() + (long)at, e.far.begin() + (long)(at + (size_t)frame), far.begin());
        int32_t fa[4] = {1, 1, 1, 1}, fb[4] = {1, 1, 1, 1}, fc[4] = {1, 1, 1, 1};
        ZetAudioAESUpdateReferenceInformation(&aes, far.data(), frame, fa, fb, fc, 4, rate, 1);
        std::copy(e.near.begin() + (long)at, e.near.begin() + (long)(at + (size_t)frame), block.begin());
        int32_t energyDb = 0, voice = 0, voiced = 0;
        ZetAudioVadProcess(&vad, block.data(), frame, &energyDb, &voice, &voiced);
        int32_t na[4], nb[4], nc[4];
        for (int j = 0; j < 4; ++j) {
            na[j] = vad.voiceFlags[j];
            nb[j] = vad.voicedFlags[j];
            nc[j] = vad.possibleFlags[j];
        }
        ZetAudioAESRunEchoSuppressor(&aes, block.data(), na, nb, nc, block.data());
        ZetAudioOldAgcProcess(&agc, block.data());
        benchmark::DoNotOptimize(ZetAudioCalculateEnergy(block.data(), frame, 1, ZET_TRUE));
        at = (at + (size_t)frame) % (e.far.size() - (size_t)frame);
    }
    // Seconds of work per second of audio.
    state.counters["realTimeFactor"] =
        benchmark::Counter((double)state.iterations() * 0.04, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    ZetAudioOldAgcDestruct(&agc);
    ZetAudioAESDestruct(&aes);
    ZetAudioVadDestruct(&vad);
    ZetMemoryAllocatorDestruct(&heap);
}

// The capture chain as a 48000 Hz device feeds it, 10 ms at a time: both
// directions converted to 32000 Hz, then the voice detector, the echo
// suppressor, the noise suppressor and the gain control on one sub-frame.
void CaptureChain48k(benchmark::State &state) {
    const uint32_t inRate = 48000, rate = 32000, in = 480, frame = 320;
    ZetAllocator heap;
    ZetMemoryAllocatorConstruct(&heap);
    ZetAudioResampler nearConverter, farConverter;
    ZetAudioResamplerConstructForRates(&nearConverter, inRate, rate, 2, 1, &heap);
    ZetAudioResamplerConstructForRates(&farConverter, inRate, rate, 2, 1, &heap);
    ZetAudioVad vad;
    ZetAudioAES aes;
    ZetAudioNS ns;
    ZetAudioOldAgc agc;
    if (ZetAudioVadConstruct(&vad, rate, 1, frame, &heap) == nullptr ||
        ZetAudioAESConstruct(&aes, frame, rate, 1600, &heap) == nullptr ||
        ZetAudioNSConstruct(&ns, frame, rate, &heap) == nullptr) {
        state.SkipWithError("set-up failed");
        return;
    }
    ZetAudioAesSetAesOn(&aes);
    ZetAudioOldAgcConstruct(&agc, rate, 1, frame, 87);
    ZetAudioOldAgcSetAgcOn(&agc);
    EchoPair e = Echo((int)inRate);
    std::vector<int16_t> far(frame + 8), block(frame + 8);
    size_t at = 0;
    for (auto _ : state) {
        uint32_t farBytes = 0, nearBytes = 0;
        ZetAudioResamplerProcess(&farConverter, e.far.data() + at, inRate, far.data(), rate, &farBytes, in, 2, 1);
        int32_t fa[4] = {1, 1, 1, 1}, fb[4] = {1, 1, 1, 1}, fc[4] = {1, 1, 1, 1};
        ZetAudioAESUpdateReferenceInformation(&aes, far.data(), farBytes / 2, fa, fb, fc, 1, rate, 1);
        ZetAudioResamplerProcess(&nearConverter, e.near.data() + at, inRate, block.data(), rate, &nearBytes, in, 2,
                                 1);
        int32_t energyDb = 0, voice = 0, voiced = 0;
        ZetAudioVadProcess(&vad, block.data(), frame, &energyDb, &voice, &voiced);
        int32_t na[4] = {vad.voiceFlags[0]}, nb[4] = {vad.voicedFlags[0]}, nc[4] = {vad.possibleFlags[0]};
        ZetAudioAESRunEchoSuppressor(&aes, block.data(), na, nb, nc, block.data());
        const uint8_t flags[1] = {(uint8_t)(vad.voiceFlags[0] != 0)};
        ZetAudioNSProcess(&ns, block.data(), flags, block.data());
        ZetAudioOldAgcProcess(&agc, block.data());
        benchmark::DoNotOptimize(block.data());
        at = (at + in) % (e.far.size() - in);
    }
    // Seconds of work per second of audio.
    state.counters["realTimeFactor"] =
        benchmark::Counter((double)state.iterations() * 0.01, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    ZetAudioOldAgcDestruct(&agc);
    ZetAudioNSDestruct(&ns);
    ZetAudioAESDestruct(&aes);
    ZetAudioVadDestruct(&vad);
    ZetAudioResamplerDestruct(&farConverter);
    ZetAudioResamplerDestruct(&nearConverter);
    ZetMemoryAllocatorDestruct(&heap);
}

// One iteration is one 10 ms frame (the capture chain: 40 ms). Each pair runs
// side by side, so a load that comes and goes on a shared machine falls on both.
void Register() {
    for (int rate : kRates) {
        benchmark::RegisterBenchmark("Ours", Ours)->Arg(rate)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("Speex", Speex)->Arg(rate)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("Aes", Aes)->Arg(rate)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("SpeexAec", SpeexAec)->Arg(rate)->Unit(benchmark::kMicrosecond);
    }
    for (int rate : kRates) {
        benchmark::RegisterBenchmark("Vad", Vad)->Arg(rate)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("Agc", Agc)->Arg(rate)->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("CaptureChain", CaptureChain)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("CaptureChain48k", CaptureChain48k)->Unit(benchmark::kMicrosecond);
}

// Also keeps the 48000 Hz chain's real-time factor for the closing lines.
class ChainReporter : public ZetRatioReporter {
  public:
    double chainFactor = 0;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            const auto found = run.counters.find("realTimeFactor");
            if (run.run_name.str() == "CaptureChain48k" && found != run.counters.end())
                chainFactor = found->second.value;
        }
        ZetRatioReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // The module's set-up picks the kernels for this processor, as in the engine.
    if (!ZetAudioInitialize())
        return 1;
    Register();
    ChainReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::vector<std::vector<std::string>> rows;
    for (int rate : kRates) {
        rows.push_back({"noise suppression, " + std::to_string(rate) + " Hz", "Speex/" + std::to_string(rate),
                        "Ours/" + std::to_string(rate)});
        rows.push_back({"echo suppression, " + std::to_string(rate) + " Hz", "SpeexAec/" + std::to_string(rate),
                        "Aes/" + std::to_string(rate)});
    }
    reporter.PrintRatios(rows);
    if (reporter.chainFactor > 0)
        printf("capture chain, 10 ms at 48000 Hz: real-time factor %.4f\n", reporter.chainFactor);
    benchmark::Shutdown();
    return 0;
}
