// The real FFT for power-of-two sizes from 64, AVX2 form: the even and odd
// samples as one complex signal of half the size, transformed by radix-4
// self-sorting passes on separate real and imaginary arrays (eight values per
// packed step), then split into the real signal's spectrum. The inverse runs
// the same passes with real and imaginary parts exchanged. Built for AVX2
// alone; called only where the processor has it.
#include <immintrin.h>

#include <cstring>

#include "audio/ZetAudioFft.h"
#include "audio/ZetAudioInternal.h"

namespace {

struct Split {
    float *re, *im;
};

inline __m256 Load(const float *p) { return _mm256_loadu_ps(p); }
inline void Store(float *p, __m256 v) { _mm256_storeu_ps(p, v); }
inline __m256 Add(__m256 a, __m256 b) { return _mm256_add_ps(a, b); }
inline __m256 Sub(__m256 a, __m256 b) { return _mm256_sub_ps(a, b); }
inline __m256 Mul(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }

inline __m256 Reversed(__m256 v) { return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0)); }

// Eight (re, im) pairs from p as a vector of re and one of im.
inline void LoadPairs(const float *p, __m256 *re, __m256 *im) {
    const __m256 a = Load(p), b = Load(p + 8);
    *re = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xD8));
    *im = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8));
}

inline void StorePairs(float *p, __m256 re, __m256 im) {
    const __m256 low = _mm256_unpacklo_ps(re, im), high = _mm256_unpackhi_ps(re, im);
    Store(p, _mm256_permute2f128_ps(low, high, 0x20));
    Store(p + 8, _mm256_permute2f128_ps(low, high, 0x31));
}

// Outputs of eight one-value columns: value k of column p goes to p x 4 + k.
inline void StoreColumnsOfOne(float *p, const __m256 *y) {
    const __m256 t0 = _mm256_unpacklo_ps(y[0], y[1]), t1 = _mm256_unpackhi_ps(y[0], y[1]);
    const __m256 t2 = _mm256_unpacklo_ps(y[2], y[3]), t3 = _mm256_unpackhi_ps(y[2], y[3]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    Store(p, _mm256_permute2f128_ps(u0, u1, 0x20));
    Store(p + 8, _mm256_permute2f128_ps(u2, u3, 0x20));
    Store(p + 16, _mm256_permute2f128_ps(u0, u1, 0x31));
    Store(p + 24, _mm256_permute2f128_ps(u2, u3, 0x31));
}

// Outputs of two four-value columns: value k of column p goes to p x 16 + k x 4.
inline void StoreColumnsOfFour(float *p, const __m256 *y) {
    Store(p, _mm256_permute2f128_ps(y[0], y[1], 0x20));
    Store(p + 8, _mm256_permute2f128_ps(y[2], y[3], 0x20));
    Store(p + 16, _mm256_permute2f128_ps(y[0], y[1], 0x31));
    Store(p + 24, _mm256_permute2f128_ps(y[2], y[3], 0x31));
}

inline void Twiddle(__m256 *re, __m256 *im, const float *w, int32_t at, int32_t quarter) {
    const __m256 wr = Load(w + at), wi = Load(w + quarter + at);
    const __m256 r = *re;
    *re = Sub(Mul(r, wr), Mul(*im, wi));
    *im = Add(Mul(r, wi), Mul(*im, wr));
}

// One radix-4 pass of a transform of `size` points whose sub-transforms are
// `stride` apart: input i, i + size/4, i + size/2, i + 3 size/4 makes
// outputs k = 0..3 of column i / stride, twiddled by the table w.
void Radix4(Split x, Split y, int32_t size, int32_t stride, const float *w) {
    const int32_t quarter = size / 4;
    for (int32_t at = 0; at < quarter; at += 8) {
        const __m256 ar = Load(x.re + at), ai = Load(x.im + at);
        const __m256 br = Load(x.re + at + quarter), bi = Load(x.im + at + quarter);
        const __m256 cr = Load(x.re + at + 2 * quarter), ci = Load(x.im + at + 2 * quarter);
        const __m256 dr = Load(x.re + at + 3 * quarter), di = Load(x.im + at + 3 * quarter);
        const __m256 apcr = Add(ar, cr), apci = Add(ai, ci), amcr = Sub(ar, cr), amci = Sub(ai, ci);
        const __m256 bpdr = Add(br, dr), bpdi = Add(bi, di), bmdr = Sub(br, dr), bmdi = Sub(bi, di);
        __m256 yr[4] = {Add(apcr, bpdr), Add(amcr, bmdi), Sub(apcr, bpdr), Sub(amcr, bmdi)};
        __m256 yi[4] = {Add(apci, bpdi), Sub(amci, bmdr), Sub(apci, bpdi), Add(amci, bmdr)};
        for (int32_t k = 1; k < 4; ++k)
            Twiddle(&yr[k], &yi[k], w + 2 * (k - 1) * quarter, at, quarter);
        if (stride == 1) {
            StoreColumnsOfOne(y.re + 4 * at, yr);
            StoreColumnsOfOne(y.im + 4 * at, yi);
        } else if (stride == 4) {
            StoreColumnsOfFour(y.re + 4 * at, yr);
            StoreColumnsOfFour(y.im + 4 * at, yi);
        } else {
            const int32_t out = at + 3 * stride * (at / stride);
            for (int32_t k = 0; k < 4; ++k) {
                Store(y.re + out + k * stride, yr[k]);
                Store(y.im + out + k * stride, yi[k]);
            }
        }
    }
}

// The last pass where the size is not a power of four: pairs half the size apart.
void Radix2(Split x, Split y, int32_t size) {
    const int32_t half = size / 2;
    for (int32_t at = 0; at < half; at += 8) {
        const __m256 ar = Load(x.re + at), ai = Load(x.im + at);
        const __m256 br = Load(x.re + at + half), bi = Load(x.im + at + half);
        Store(y.re + at, Add(ar, br));
        Store(y.im + at, Add(ai, bi));
        Store(y.re + at + half, Sub(ar, br));
        Store(y.im + at + half, Sub(ai, bi));
    }
}

// The complex transform (e^-) of `size` points from `from`; the passes
// alternate with `other` and the result lies in `from` for an even pass count.
void Transform(const ZetAudioFftHalf &t, int32_t size, Split from, Split other) {
    int32_t stride = 1;
    for (int32_t stage = 0; stage < t.radix4; ++stage, stride *= 4) {
        Radix4(from, other, size, stride, t.stages + stage * 6 * (size / 4));
        const Split next = other;
        other = from;
        from = next;
    }
    if (size / stride == 2)
        Radix2(from, other, size);
}

// The buffers of one call: an in-place call's input moves to the spare
// buffer, and the passes start where their count's parity leaves the complex
// result in the working buffer.
struct Buffers {
    ZetAudioFftHalf t;
    Split work, from, other;
    Buffers(ZetAudioFft *fft, const float **in, float *out) : t(ZetAudioFftHalfTables(fft)) {
        const int32_t half = fft->size / 2;
        if (*in == out) {
            memcpy(t.spare, *in, (size_t)fft->size * sizeof(float));
            *in = t.spare;
        }
        work = {fft->twiddles, fft->twiddles + half};
        const Split result{out, out + half};
        const bool even = t.passes % 2 == 0;
        from = even ? work : result;
        other = even ? result : work;
    }
};

} // namespace

void ZetAudioFftForwardAvx2(ZetAudioFft *fft, const float *in, float *out) {
    const int32_t n = fft->size, half = n / 2;
    const Buffers b(fft, &in, out);
    const ZetAudioFftHalf &t = b.t;
    const Split work = b.work, from = b.from, other = b.other;
    for (int32_t j = 0; j < half; j += 8) {
        __m256 re, im;
        LoadPairs(in + 2 * j, &re, &im);
        Store(from.re + j, re);
        Store(from.im + j, im);
    }
    Transform(t, half, from, other);
    const float scale = 1.0f / (float)n;
    const __m256 h = _mm256_set1_ps(0.5f * scale);
    for (int32_t k = 1; k <= half / 2; k += 8) {
        const __m256 ar = Load(work.re + k), ai = Load(work.im + k);
        const __m256 br = Reversed(Load(work.re + half - k - 7)), bi = Reversed(Load(work.im + half - k - 7));
        const __m256 c = Load(t.cosines + k), s = Load(t.sines + k);
        const __m256 er = Mul(h, Add(ar, br)), ei = Mul(h, Sub(ai, bi));
        const __m256 orr = Mul(h, Sub(ar, br)), oi = Mul(h, Add(ai, bi));
        const __m256 tr = Sub(Mul(c, oi), Mul(s, orr)), ti = Sub(_mm256_setzero_ps(), Add(Mul(c, orr), Mul(s, oi)));
        StorePairs(out + 2 * k - 1, Add(er, tr), Add(ei, ti));
        StorePairs(out + 2 * (half - k - 7) - 1, Reversed(Sub(er, tr)), Reversed(Sub(ti, ei)));
    }
    out[0] = (work.re[0] + work.im[0]) * scale;
    out[n - 1] = (work.re[0] - work.im[0]) * scale;
}

void ZetAudioFftInverseAvx2(ZetAudioFft *fft, const float *in, float *out) {
    const int32_t n = fft->size, half = n / 2;
    const Buffers b(fft, &in, out);
    const ZetAudioFftHalf &t = b.t;
    const Split work = b.work, from = b.from, other = b.other;
    for (int32_t k = 1; k <= half / 2; k += 8) {
        __m256 ar, ai, br, bi;
        LoadPairs(in + 2 * k - 1, &ar, &ai);
        LoadPairs(in + 2 * (half - k - 7) - 1, &br, &bi);
        br = Reversed(br);
        bi = Reversed(bi);
        const __m256 c = Load(t.cosines + k), s = Load(t.sines + k);
        const __m256 er = Add(ar, br), ei = Sub(ai, bi), dr = Sub(ar, br), di = Add(ai, bi);
        const __m256 ur = Sub(_mm256_setzero_ps(), Add(Mul(s, dr), Mul(c, di))), ui = Sub(Mul(c, dr), Mul(s, di));
        Store(from.re + k, Add(er, ur));
        Store(from.im + k, Add(ei, ui));
        Store(from.re + half - k - 7, Reversed(Sub(er, ur)));
        Store(from.im + half - k - 7, Reversed(Sub(ui, ei)));
    }
    from.re[0] = in[0] + in[n - 1];
    from.im[0] = in[0] - in[n - 1];
    // The inverse is the forward transform with real and imaginary parts exchanged on both sides.
    Transform(t, half, Split{from.im, from.re}, Split{other.im, other.re});
    for (int32_t j = 0; j < half; j += 8)
        StorePairs(out + 2 * j, Load(work.re + j), Load(work.im + j));
}
