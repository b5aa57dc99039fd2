// Sample-rate conversion cost: the engine's converter at quality 15 beside
// speexdsp's resampler at qualities 1 and 3, whose SINADs bracket ours. Each
// converts one second of a -6 dBFS 1 kHz sine in 10 ms blocks; the time is per
// output sample, the SINAD of the same conversion is a counter, and the run
// ends with each speex time over ours per rate pair.
#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "audio/ZetAudio.h"
#include "audio/ZetAudioResampler.h"
#include "support/ZetToneFit.h"

namespace {

struct Pair {
    uint32_t in, out;
};
const Pair kPairs[] = {{48000, 32000}, {44100, 32000}, {32000, 8000}, {16000, 48000}, {8000, 32000}, {96000, 88200}};

// Converts the whole input in 10 ms blocks; returns the output.
template <typename Block> std::vector<int16_t> ConvertInBlocks(const std::vector<int16_t> &in, uint32_t inRate,
                                                                Block block) {
    std::vector<int16_t> out;
    const uint32_t frames = inRate / 100;
    for (size_t at = 0; at + frames <= in.size(); at += frames)
        block(in.data() + at, frames, &out);
    return out;
}

std::vector<int16_t> Ours(const std::vector<int16_t> &in, const Pair &p, ZetAllocator *allocator) {
    ZetAudioResampler r;
    ZetAudioResamplerConstructForRates(&r, p.in, p.out, 2, 1, allocator);
    std::vector<int16_t> scratch(p.out / 50 + 8);
    auto out = ConvertInBlocks(in, p.in, [&](const int16_t *block, uint32_t frames, std::vector<int16_t> *sink) {
        uint32_t bytes = 0;
        ZetAudioResamplerProcess(&r, block, p.in, scratch.data(), p.out, &bytes, frames, 2, 1);
        sink->insert(sink->end(), scratch.begin(), scratch.begin() + bytes / 2);
    });
    ZetAudioResamplerDestruct(&r);
    return out;
}

std::vector<int16_t> Speex(const std::vector<int16_t> &in, const Pair &p, int quality) {
    int error = 0;
    SpeexResamplerState *state = speex_resampler_init(1, p.in, p.out, quality, &error);
    std::vector<int16_t> scratch(p.out / 50 + 8);
    auto out = ConvertInBlocks(in, p.in, [&](const int16_t *block, uint32_t frames, std::vector<int16_t> *sink) {
        spx_uint32_t inLength = frames, outLength = (spx_uint32_t)scratch.size();
        speex_resampler_process_int(state, 0, block, &inLength, scratch.data(), &outLength);
        sink->insert(sink->end(), scratch.begin(), scratch.begin() + outLength);
    });
    speex_resampler_destroy(state);
    return out;
}

void *HeapAllocate(ZetAllocator *, ZetSizeT size) { return malloc(size); }
void HeapDeallocate(ZetAllocator *, void *pointer, ZetSizeT) { free(pointer); }
ZetAllocator gHeap = {HeapAllocate, HeapDeallocate, ZET_ALLOCATOR_UNLIMITED, nullptr};

std::map<std::string, double> gSecondsPerSample;

std::string Key(const char *who, const Pair &p) {
    return std::string(who) + " " + std::to_string(p.in) + "->" + std::to_string(p.out);
}

template <typename Convert> void Measure(benchmark::State &state, const char *who, const Pair &p, Convert convert) {
    const std::vector<int16_t> in = ZetToneFitSine(1000, p.in, 16384, p.in);
    size_t outputs = 0;
    std::vector<int16_t> out;
    for (auto _ : state) {
        out = convert(in);
        outputs += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    // Seconds per output sample (shown with an SI prefix, n for nanoseconds).
    state.counters["per_sample"] =
        benchmark::Counter((double)outputs, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["sinad_dB"] = ZetToneFitMeasure(out, 2000, 1000, p.out).sinadDb;
    state.SetLabel(Key(who, p));
}

void BM_Ours(benchmark::State &state) {
    const Pair &p = kPairs[state.range(0)];
    Measure(state, "ours q15", p, [&](const std::vector<int16_t> &in) { return Ours(in, p, &gHeap); });
}

void BM_Speex(benchmark::State &state) {
    const Pair &p = kPairs[state.range(0)];
    const int quality = (int)state.range(1);
    Measure(state, quality == 1 ? "speex q1" : "speex q3", p,
            [&](const std::vector<int16_t> &in) { return Speex(in, p, quality); });
}

BENCHMARK(BM_Ours)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Speex)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1, 3}})->Unit(benchmark::kMicrosecond);

// Keeps every run's time per output sample for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            const auto found = run.counters.find("per_sample");
            if (found != run.counters.end())
                gSecondsPerSample[run.report_label] = found->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // The module's set-up picks the filter kernel for this processor, as in the engine.
    if (!ZetAudioInitialize())
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nTime per output sample, speex over ours (above 1: ours is faster)\n");
    for (const Pair &p : kPairs) {
        const auto ours = gSecondsPerSample.find(Key("ours q15", p));
        if (ours == gSecondsPerSample.end())
            continue;
        printf("%6u -> %-6u", p.in, p.out);
        for (const char *who : {"speex q1", "speex q3"}) {
            const auto theirs = gSecondsPerSample.find(Key(who, p));
            if (theirs != gSecondsPerSample.end())
                printf("  %s: %5.2f", who, theirs->second / ours->second);
        }
        printf("\n");
    }
    benchmark::Shutdown();
    ZetAudioUninitialize();
    return 0;
}
