// The echo analysis' delay correlation, AVX2 form: eight delays at a time, so
// each load of the near window serves eight independent packed chains. Built
// for AVX2 alone; called only where the processor has it.
#include <immintrin.h>

#include "audio/ZetAudioInternal.h"

namespace {

// The four lane sums of a, b, c and d, in that order.
inline __m256d Totals(__m256d a, __m256d b, __m256d c, __m256d d) {
    const __m256d ab = _mm256_hadd_pd(a, b), cd = _mm256_hadd_pd(c, d);
    return _mm256_add_pd(_mm256_permute2f128_pd(ab, cd, 0x20), _mm256_permute2f128_pd(ab, cd, 0x31));
}

} // namespace

void ZetAudioAesCrossSumsAvx2(const double *x, const double *y, int32_t n, int32_t count, double *sums) {
    const int32_t packed = n & ~3;
    int32_t w = 0;
    for (; w + 8 <= count; w += 8) {
        __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
        for (int32_t i = 0; i < packed; i += 4) {
            const __m256d a = _mm256_loadu_pd(x + i);
            const double *b = y + w + i;
            s0 = _mm256_add_pd(s0, _mm256_mul_pd(a, _mm256_loadu_pd(b)));
            s1 = _mm256_add_pd(s1, _mm256_mul_pd(a, _mm256_loadu_pd(b + 1)));
            s2 = _mm256_add_pd(s2, _mm256_mul_pd(a, _mm256_loadu_pd(b + 2)));
            s3 = _mm256_add_pd(s3, _mm256_mul_pd(a, _mm256_loadu_pd(b + 3)));
            s4 = _mm256_add_pd(s4, _mm256_mul_pd(a, _mm256_loadu_pd(b + 4)));
            s5 = _mm256_add_pd(s5, _mm256_mul_pd(a, _mm256_loadu_pd(b + 5)));
            s6 = _mm256_add_pd(s6, _mm256_mul_pd(a, _mm256_loadu_pd(b + 6)));
            s7 = _mm256_add_pd(s7, _mm256_mul_pd(a, _mm256_loadu_pd(b + 7)));
        }
        __m256d low = Totals(s0, s1, s2, s3), high = Totals(s4, s5, s6, s7);
        for (int32_t i = packed; i < n; ++i) {
            const __m256d a = _mm256_set1_pd(x[i]);
            low = _mm256_add_pd(low, _mm256_mul_pd(a, _mm256_loadu_pd(y + w + i)));
            high = _mm256_add_pd(high, _mm256_mul_pd(a, _mm256_loadu_pd(y + w + i + 4)));
        }
        _mm256_storeu_pd(sums + w, _mm256_add_pd(_mm256_loadu_pd(sums + w), low));
        _mm256_storeu_pd(sums + w + 4, _mm256_add_pd(_mm256_loadu_pd(sums + w + 4), high));
    }
    if (w < count)
        ZetAudioAesCrossSumsPlain(x, y + w, n, count - w, sums + w);
}
