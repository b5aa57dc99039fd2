// CPU per 40 ms microphone frame of the capturer's whole capture callback at
// 32000 Hz, with the echo suppressor, the noise suppressor and the gain
// control on, up to the hand-off to "AudioEncoderThread" (a call without a
// connection, so the thread drops what it is given). Beside it, speexdsp's
// echo canceller and preprocessor (denoise and AGC) on the same frames, the
// chain a user would otherwise build. The counter is the share of one core
// taken in real time; the run ends with speex's time over ours.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "ZetBenchRatio.h"
#include "appframework/ZetAppCapturer.h"
#include "appframework/ZetAppCapturerAudio.h"
#include "appframework/ZetAppFramework.h"
#include "appframework/ZetAppParticipant.h"
#include "audio/ZetAudioNS.h"
#include "audio/ZetAudioOldAgc.h"
#include "devices/ZetAudioBackEnd.h"
#include "devices/ZetAudioFake.h"

namespace {

constexpr uint32_t kRate = 32000;
constexpr uint32_t kFrame = 1280; // 40 ms
constexpr double kFrameSeconds = 0.040;

// One second of two tones over noise, played in a loop.
std::vector<int16_t> Signal() {
    std::mt19937 random(5);
    std::normal_distribution<double> noise(0.0, 300.0);
    std::vector<int16_t> x(kRate);
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = (double)i / kRate;
        x[i] = (int16_t)std::lround(3000.0 * std::sin(2 * M_PI * 440.0 * t) +
                                    1500.0 * std::sin(2 * M_PI * 1250.0 * t) + noise(random));
    }
    return x;
}

void Ours(benchmark::State &state) {
    setenv("NORVU_AUDIO_FRAMEWORK", "Fake", 1);
    ZetAudioBackEndReset();
    ZetAudioFakeSetManualPacing(ZET_TRUE);
    if (!ZetAppFrameworkInitialize() || !ZetAudioCapturerInitialize()) {
        state.SkipWithError("the framework did not start");
        return;
    }
    ZetAllocator *heap = ZetAllocatorGetDefault();
    ZetUri uri;
    ZetUriConstructCStr(&uri, "scip:127.0.0.1:5996;transport=TCP", heap);
    ZetVector_ZetTransportAddress none;
    ZetVector_ZetTransportAddressConstructDefault(&none, heap);
    ZetAppParticipantHandle call = nullptr;
    ZetAppParticipantConstructEx(&call, "Bench", &uri, &none, &none, ZET_FALSE, nullptr, 0, ZET_FALSE, nullptr,
                                 nullptr, nullptr);
    ZetAppParticipantSetAesOn(&call);
    ZetAudioCapturer mic{};
    ZetAudioCapturerConstruct(&mic, "Mic", "mic-1", "Maker", nullptr, ZET_FALSE, ZET_FALSE, heap);
    ZetAppCapturer c{};
    ZetAppCapturerConstruct(&c, 16, 9, 82944000, nullptr, ZET_FALSE, nullptr, nullptr, &call, nullptr, heap);
    ZetAppCapturerSetMicrophone(&c, &mic, ZET_FALSE);
    ZetAudioOldAgcSetAgcOn(c.gainControl);
    if (call == nullptr || !ZetAppCapturerStartAudio(&c) || c.audioEncoder == nullptr) {
        state.SkipWithError("capture did not start");
    } else {
        auto *record = static_cast<ZetAppCapturerMicrophone *>(ZetAudioCapturerGetUserData(&mic));
        const std::vector<int16_t> x = Signal();
        ZetPcmFrame pcm;
        ZetPcmFrameConstruct(&pcm, 16, kRate, 1, heap);
        ZetPcmFrameSetSamples(&pcm, kFrame, x.data());
        ZetMediaFrame frame;
        ZetMediaFrameConstructAudio(&frame, &pcm, 0, 0, heap);
        ZetPcmFrameDestruct(&pcm);
        ZetPcmFrame *carried = ZetMediaFrameGetPcmFrame(&frame);
        size_t at = 0;
        for (auto _ : state) {
            // The queued copy shares the samples: give each frame its own, as the device does.
            ZetPcmFrameMakeUnique(carried);
            memcpy(ZetPcmFrameGetSamples(carried), x.data() + at, kFrame * sizeof(int16_t));
            frame.voiceActive = ZET_TRUE;
            ZetAppCapturerCaptureCallback_(&mic, &frame, record);
            at = (at + kFrame) % (x.size() - kFrame);
        }
        ZetMediaFrameDestruct(&frame);
        state.counters["realtime_share"] =
            benchmark::Counter(kFrameSeconds, benchmark::Counter::kIsIterationInvariantRate |
                                                  benchmark::Counter::kInvert);
    }
    ZetAppCapturerDestruct(&c);
    ZetAudioCapturerDestruct(&mic);
    ZetAppParticipantDestruct(&call);
    ZetVector_ZetTransportAddressDestruct(&none);
    ZetUriDestruct(&uri);
    ZetAudioCapturerUninitialize();
    ZetAppFrameworkUninitialize();
    ZetAudioFakeSetManualPacing(ZET_FALSE);
}
BENCHMARK(Ours)->Name("capture_chain/ours")->Unit(benchmark::kMicrosecond);

void Speex(benchmark::State &state) {
    SpeexEchoState *echo = speex_echo_state_init((int)kFrame, (int)kRate / 4);
    SpeexPreprocessState *pre = speex_preprocess_state_init((int)kFrame, (int)kRate);
    int rate = (int)kRate, on = 1;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_AGC, &on);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    const std::vector<int16_t> x = Signal();
    std::vector<int16_t> far(kFrame, 0), out(kFrame);
    size_t at = 0;
    for (auto _ : state) {
        speex_echo_cancellation(echo, x.data() + at, far.data(), out.data());
        speex_preprocess_run(pre, out.data());
        benchmark::DoNotOptimize(out.data());
        at = (at + kFrame) % (x.size() - kFrame);
    }
    state.counters["realtime_share"] = benchmark::Counter(
        kFrameSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
}
BENCHMARK(Speex)->Name("capture_chain/speexdsp")->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios({{"capture chain, 40 ms at 32000 Hz", "capture_chain/speexdsp", "capture_chain/ours"}});
    benchmark::Shutdown();
    return 0;
}
