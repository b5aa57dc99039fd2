// Real FFT: forward transforms against numpy's rfft (packed and scaled by 1/n,
// written by the AudioFixtures CTest fixture), inverse after forward, the
// factor lists, the in-place warning and the absence of allocation after construction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Os/ZetCpu.h"
#include "audio/ZetAudioFft.h"
#include "audio/ZetAudioInternal.h"
#include "support/ZetTestAllocator.h"

namespace {

// packed holds n values for n real inputs: the constant term comes first and, for even n, the term
// of the alternating signal last.
struct Reference {
    int32_t n;
    std::vector<float> input;
    std::vector<double> packed;
};

// Each record is n as a 4-byte integer, then n floats, then n doubles, in the machine's own byte
// order. The loop ends when no further n can be read. A missing file gives an empty list and no
// error, so the caller has to check the count.
std::vector<Reference> ReadReference() {
    std::vector<Reference> cases;
    std::ifstream in(std::string(ZET_AUDIO_FIXTURE_DIR) + "/fft-reference.bin", std::ios::binary);
    int32_t n = 0;
    while (in.read(reinterpret_cast<char *>(&n), sizeof n)) {
        Reference r{n, std::vector<float>((size_t)n), std::vector<double>((size_t)n)};
        in.read(reinterpret_cast<char *>(r.input.data()), (std::streamsize)(n * sizeof(float)));
        in.read(reinterpret_cast<char *>(r.packed.data()), (std::streamsize)(n * sizeof(double)));
        cases.push_back(std::move(r));
    }
    return cases;
}

// This is the length of the error divided by the length of want: {3, 4.5} against {3, 4} gives
// sqrt(0.25 / 25) = 0.1. want sets the number of elements, so got must be at least as long, and
// want must not be all zero because its length is the divisor.
template <typename A, typename B> double RelativeL2(const std::vector<A> &got, const std::vector<B> &want) {
    double error = 0, norm = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        error += ((double)got[i] - (double)want[i]) * ((double)got[i] - (double)want[i]);
        norm += (double)want[i] * (double)want[i];
    }
    return std::sqrt(error / norm);
}

// Ties a transform's lifetime to a scope. Forward and Inverse write into a new vector, so they
// never run in place and never cause the warning. The destructor also runs after a failed
// construction.
class Fft {
  public:
    Fft(int32_t n, ZetAllocator *allocator) { ok_ = ZetAudioFftConstruct(&fft_, n, allocator) != nullptr; }
    ~Fft() { ZetAudioFftDestruct(&fft_); }
    bool ok() const { return ok_; }
    ZetAudioFft *get() { return &fft_; }
    std::vector<float> Forward(const std::vector<float> &x) {
        std::vector<float> y(x.size());
        ZetAudioFftForward(&fft_, x.data(), y.data());
        return y;
    }
    std::vector<float> Inverse(const std::vector<float> &x) {
        std::vector<float> y(x.size());
        ZetAudioFftInverse(&fft_, x.data(), y.data());
        return y;
    }

  private:
    ZetAudioFft fft_;
    bool ok_;
};

} // namespace

// The forms this processor can run: the plain passes, and the AVX2 form of the power-of-two sizes.
std::vector<ZetBool> VectorForms() {
    std::vector<ZetBool> forms = {ZET_FALSE};
    if (ZetProcessorHasAvx2())
        forms.push_back(ZET_TRUE);
    return forms;
}

TEST(AudioFft, ForwardMatchesNumpyAndInverseReturnsTheInput) {
    const std::vector<Reference> cases = ReadReference();
    // With an empty list the loops below would compare nothing and the test would pass.
    ASSERT_EQ(cases.size(), 19u) << "fixture fft-reference.bin missing or short";
    ZetTestAllocator allocator;
    for (const ZetBool vector : VectorForms()) {
        ZetAudioSelectFftVector(vector);
        for (const Reference &r : cases) {
            SCOPED_TRACE("n = " + std::to_string(r.n) + (vector ? ", avx2" : ""));
            Fft fft(r.n, allocator);
            ASSERT_TRUE(fft.ok());
            const std::vector<float> spectrum = fft.Forward(r.input);
            EXPECT_LE(RelativeL2(spectrum, r.packed), 1e-5);
            // Forward already carries the factor 1/n, so Inverse applies none and gives the input
            // back at its own scale.
            EXPECT_LE(RelativeL2(fft.Inverse(spectrum), r.input), 1e-5);
        }
    }
    // The selection belongs to no single transform and would outlast this test, so it goes back to
    // what the processor supports.
    ZetAudioSelectFftVector(ZetProcessorHasAvx2());
}

TEST(AudioFft, VectorFormAgreesWithThePlainPasses) {
    // Every power-of-two size the vector form serves up to 8192 (radix-4 passes alone and with a
    // radix-2 one), a lone tone at the top bin and random signals; both directions.
    if (!ZetProcessorHasAvx2())
        GTEST_SKIP() << "no AVX2";
    ZetTestAllocator allocator;
    std::mt19937 random(13);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (int32_t n = 64; n <= 8192; n *= 2) {
        Fft fft(n, allocator);
        ASSERT_TRUE(fft.ok());
        for (int signal = 0; signal < 2; ++signal) {
            SCOPED_TRACE("n = " + std::to_string(n) + ", signal " + std::to_string(signal));
            std::vector<float> x((size_t)n), spectrum((size_t)n);
            // Signal 0 is a cosine at bin n / 2 - 1, which is bin 31 for n = 64.
            for (int32_t i = 0; i < n; ++i)
                x[(size_t)i] = signal == 0 ? std::cos(2.0f * 3.14159265f * (float)(n / 2 - 1) * (float)i / (float)n)
                                           : uniform(random);
            // A random spectrum tests the inverse on its own, independent of any error in the
            // forward transform.
            for (float &v : spectrum)
                v = uniform(random);
            // The plain results are taken first as the reference. One transform object serves both
            // forms, so its state from construction must suit either.
            ZetAudioSelectFftVector(ZET_FALSE);
            const std::vector<float> plainSpectrum = fft.Forward(x), plainSignal = fft.Inverse(spectrum);
            ZetAudioSelectFftVector(ZET_TRUE);
            EXPECT_LE(RelativeL2(fft.Forward(x), plainSpectrum), 1e-6);
            EXPECT_LE(RelativeL2(fft.Inverse(spectrum), plainSignal), 1e-6);
        }
    }
    ZetAudioSelectFftVector(ZetProcessorHasAvx2());
}

TEST(AudioFft, ConstantAndAlternatingInputsFillOneElement) {
    ZetTestAllocator allocator;
    for (int32_t n : {256, 512, 1024, 96, 240, 480}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        Fft fft(n, allocator);
        ASSERT_TRUE(fft.ok());
        // With the factor 1/n, n ones add up to n / n = 1 in element 0. The alternating signal
        // does the same in element n - 1, which needs an even n, as all these sizes are.
        const std::vector<float> constant = fft.Forward(std::vector<float>((size_t)n, 1.0f));
        std::vector<float> alternating((size_t)n);
        for (int32_t i = 0; i < n; ++i)
            alternating[(size_t)i] = i % 2 == 0 ? 1.0f : -1.0f;
        const std::vector<float> nyquist = fft.Forward(alternating);
        for (int32_t i = 0; i < n; ++i) {
            EXPECT_NEAR(constant[(size_t)i], i == 0 ? 1.0f : 0.0f, 1e-6f) << "constant, element " << i;
            EXPECT_NEAR(nyquist[(size_t)i], i == n - 1 ? 1.0f : 0.0f, 1e-6f) << "alternating, element " << i;
        }
    }
}

TEST(AudioFft, PackedPassesEqualThePlainOnes) {
    // Sizes whose radix-4 passes have 1, 2 and 4+ columns of 1 and 4 values, columns holding
    // 0..3 pairs beside the packed blocks, and mixed radices.
    ZetTestAllocator allocator;
    std::mt19937 random(11);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (int32_t n : {8, 16, 32, 64, 96, 128, 160, 256, 480, 512, 1024, 2048, 4096}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        Fft fft(n, allocator);
        ASSERT_TRUE(fft.ok());
        std::vector<float> x((size_t)n);
        for (float &v : x)
            v = uniform(random);
        ZetAudioSelectFftPasses(ZET_FALSE);
        const std::vector<float> plainSpectrum = fft.Forward(x), plainSignal = fft.Inverse(plainSpectrum);
        ZetAudioSelectFftPasses(ZET_TRUE);
        const std::vector<float> spectrum = fft.Forward(x);
        // Compared without a tolerance: the packed passes must round exactly as the plain ones do,
        // unlike the AVX2 form, which is allowed 1e-6.
        EXPECT_EQ(spectrum, plainSpectrum);
        EXPECT_EQ(fft.Inverse(spectrum), plainSignal);
    }
    ZetAudioSelectFftPasses(ZetProcessorHasSse2());
}

TEST(AudioFft, FactorListsPutTwoFirst) {
    struct Row {
        int32_t n;
        std::vector<int32_t> factors;
    };
    // Fours are used as far as they go, a 2 left over moves to the front, and odd factors follow
    // in rising order. 512 is 2 * 4 * 4 * 4 * 4, 1024 needs no 2, and 96 is 2 * 4 * 4 * 3.
    const Row rows[] = {{8, {2, 4}},          {512, {2, 4, 4, 4, 4}}, {1024, {4, 4, 4, 4, 4}},
                        {96, {2, 4, 4, 3}},   {30, {2, 3, 5}},        {77, {7, 11}},
                        {2, {2}},             {45, {3, 3, 5}}};
    ZetTestAllocator allocator;
    for (const Row &row : rows) {
        Fft fft(row.n, allocator);
        ASSERT_TRUE(fft.ok());
        // The list starts with n, then the number of factors, then the factors themselves from
        // index 2.
        const int32_t *f = fft.get()->factors;
        EXPECT_EQ(f[0], row.n);
        EXPECT_EQ(std::vector<int32_t>(f + 2, f + 2 + f[1]), row.factors) << "n = " << row.n;
    }
}

TEST(AudioFft, InPlaceCallsWarnOnceEachAndStillTransform) {
    for (const ZetBool vector : VectorForms()) {
        SCOPED_TRACE(vector ? "avx2" : "plain");
        ZetAudioSelectFftVector(vector);
        ZetTestAllocator allocator;
        Fft fft(512, allocator);
        ASSERT_TRUE(fft.ok());
        std::mt19937 random(7);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        std::vector<float> x(512);
        for (float &v : x)
            v = uniform(random);
        const std::vector<float> spectrum = fft.Forward(x);
        std::vector<float> buffer = x;
        // Each capture encloses a single call, so the exact text also proves that the warning is
        // printed just once.
        testing::internal::CaptureStdout();
        ZetAudioFftForward(fft.get(), buffer.data(), buffer.data());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "FFT should not be done in-place\n");
        EXPECT_EQ(buffer, spectrum);
        testing::internal::CaptureStdout();
        // buffer holds the spectrum by now, so this call runs the inverse in place and must return
        // what the separate-output inverse gives.
        ZetAudioFftInverse(fft.get(), buffer.data(), buffer.data());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "FFT should not be done in-place\n");
        EXPECT_EQ(buffer, fft.Inverse(spectrum));
        testing::internal::CaptureStdout();
        (void)fft.Forward(x);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    ZetAudioSelectFftVector(ZetProcessorHasAvx2());
}

TEST(AudioFft, AllocatesOnlyAtConstruction) {
    ZetTestAllocator allocator;
    {
        Fft fft(1024, allocator);
        ASSERT_TRUE(fft.ok());
        // One block holds everything a transform needs, and ten round trips must not add another.
        EXPECT_EQ(allocator.allocations(), 1u);
        std::vector<float> x(1024, 0.25f);
        for (int i = 0; i < 10; ++i)
            x = fft.Inverse(fft.Forward(x));
        EXPECT_EQ(allocator.allocations(), 1u);
    }
    allocator.failNext(1);
    Fft failed(256, allocator);
    EXPECT_FALSE(failed.ok());
    // The injected failure is meant for the transform before this one; here the size itself is
    // refused, 2 being the smallest size accepted in these tests.
    Fft tooSmall(1, allocator);
    EXPECT_FALSE(tooSmall.ok());
}
