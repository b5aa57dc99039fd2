// CABAC bins per second: the encoder's arithmetic engine over a realistic mix
// (mostly likely symbols, some bypass bins), beside the decoder's engine
// reading the same bins back. No outside library exposes a bin-level coder.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "h264/ZetH264Bitstream.h"
#include "h264/ZetH264Cabac.h"
#include "h264/ZetH264EncCabac.h"

namespace {

constexpr size_t kBins = 1 << 20;

struct Bins {
    std::vector<uint8_t> context, value, bypass;
    std::vector<ZetH264CabacContext> start = std::vector<ZetH264CabacContext>(32);
    Bins() {
        std::mt19937 random(1);
        for (ZetH264CabacContext &c : start) {
            c.pStateIdx = (uint16_t)(random() % 40);
            c.valMPS = (uint16_t)(random() & 1);
        }
        for (size_t i = 0; i < kBins; ++i) {
            context.push_back((uint8_t)(random() % 32));
            bypass.push_back(random() % 8 == 0 ? 1 : 0);
            value.push_back((uint8_t)(random() % 6 == 0 ? 1 : 0)); // XOR with the MPS when written
        }
    }
};

const Bins &TheBins() {
    static const Bins bins;
    return bins;
}

// Writes every bin into buffer; returns the bytes written.
uint32_t Encode(const Bins &b, std::vector<uint8_t> &buffer) {
    std::vector<ZetH264CabacContext> contexts = b.start;
    ZetBitstream w;
    ZetBitstreamConstruct(&w, buffer.data(), (uint32_t)buffer.size(), ZET_FALSE);
    ZetH264CabacEncEngine e;
    ZetH264CabacEngineInit(&e);
    for (size_t i = 0; i < kBins; ++i) {
        if (b.bypass[i])
            ZetH264CabacEncodeBypass(&e, &w, b.value[i]);
        else {
            ZetH264CabacContext *c = &contexts[b.context[i]];
            ZetH264CabacEncodeDecision(&e, &w, c, c->valMPS ^ b.value[i]);
        }
    }
    ZetH264CabacEncodeTerminate(&e, &w, 1);
    ZetH264CabacFlush(&e, &w);
    return w.byteIndex;
}

void EncodeBins(benchmark::State &state) {
    const Bins &b = TheBins();
    std::vector<uint8_t> buffer(kBins);
    for (auto _ : state)
        benchmark::DoNotOptimize(Encode(b, buffer));
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)kBins);
}

void DecodeBins(benchmark::State &state) {
    const Bins &b = TheBins();
    std::vector<uint8_t> bytes(kBins);
    bytes.resize(Encode(b, bytes));
    for (auto _ : state) {
        std::vector<ZetH264CabacContext> contexts = b.start;
        ZetBitstream r;
        ZetBitstreamConstruct(&r, bytes.data(), (uint32_t)bytes.size(), ZET_FALSE);
        ZetH264CabacEngine d;
        ZetH264CabacInitEngine(&d, &r);
        uint32_t sum = 0;
        for (size_t i = 0; i < kBins; ++i)
            sum += b.bypass[i] ? ZetH264CabacDecodeBypass(&d, &r)
                               : ZetH264CabacDecodeDecision(&d, &r, &contexts[b.context[i]]);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)kBins);
}

} // namespace

BENCHMARK(EncodeBins)->Unit(benchmark::kMillisecond);
BENCHMARK(DecodeBins)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
