// Real FFT cost: one forward plus one inverse transform of the engine's FFT
// beside FFTW's single-precision real-to-complex pair as its users call it
// (r2c and c2r plans of the same size, planned once with FFTW_MEASURE, out of
// place) at the suppressors' sizes. The run ends with
// FFTW's time over ours per size (above 1: ours is faster).
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "Os/ZetMemory.h"
#include "ZetBenchRatio.h"
#include "audio/ZetAudio.h"
#include "audio/ZetAudioFft.h"

namespace {

const int kSizes[] = {256, 512, 1024};

std::vector<float> Signal(int n) {
    std::mt19937 random(1);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> x((size_t)n);
    for (float &v : x)
        v = uniform(random);
    return x;
}

void Ours(benchmark::State &state) {
    const int n = (int)state.range(0);
    ZetAllocator heap;
    ZetMemoryAllocatorConstruct(&heap);
    ZetAudioFft fft;
    ZetAudioFftConstruct(&fft, n, &heap);
    const std::vector<float> x = Signal(n);
    std::vector<float> spectrum((size_t)n), y((size_t)n);
    for (auto _ : state) {
        ZetAudioFftForward(&fft, x.data(), spectrum.data());
        ZetAudioFftInverse(&fft, spectrum.data(), y.data());
        benchmark::DoNotOptimize(y.data());
    }
    ZetAudioFftDestruct(&fft);
    ZetMemoryAllocatorDestruct(&heap);
}

void Fftw(benchmark::State &state) {
    const int n = (int)state.range(0);
    float *x = fftwf_alloc_real((size_t)n), *y = fftwf_alloc_real((size_t)n);
    fftwf_complex *spectrum = fftwf_alloc_complex((size_t)n / 2 + 1);
    fftwf_plan forward = fftwf_plan_dft_r2c_1d(n, x, spectrum, FFTW_MEASURE);
    // c2r overwrites its input; FFTW_MEASURE keeps the default that allows it, as users do.
    fftwf_plan inverse = fftwf_plan_dft_c2r_1d(n, spectrum, y, FFTW_MEASURE);
    const std::vector<float> signal = Signal(n);
    std::copy(signal.begin(), signal.end(), x);
    for (auto _ : state) {
        fftwf_execute(forward);
        fftwf_execute(inverse);
        benchmark::DoNotOptimize(y);
    }
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
    fftwf_free(x);
    fftwf_free(spectrum);
    fftwf_free(y);
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // The module's set-up picks the kernels for this processor, as in the engine.
    if (!ZetAudioInitialize())
        return 1;
    // Side by side per size, so a load that comes and goes on a shared machine falls on both.
    for (int n : kSizes) {
        benchmark::RegisterBenchmark("Ours", Ours)->Arg(n);
        benchmark::RegisterBenchmark("Fftw", Fftw)->Arg(n);
    }
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::vector<std::vector<std::string>> rows;
    for (int n : kSizes)
        rows.push_back({"forward + inverse, n = " + std::to_string(n), "Fftw/" + std::to_string(n),
                        "Ours/" + std::to_string(n)});
    reporter.PrintRatios(rows);
    benchmark::Shutdown();
    return 0;
}
