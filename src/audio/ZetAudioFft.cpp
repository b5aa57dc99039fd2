// Real FFT passes in the FFTPACK arrangement: arrays indexed as the classic
// column-major CC(i,k,j) / CH(i,j,k) with 1-based i, so each butterfly reads
// as its textbook form. Passes alternate between the caller's buffer and the
// object's working buffer; the result is copied back when it ends in the latter.
#include "audio/ZetAudioFft.h"

#include <emmintrin.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "audio/ZetAudioInternal.h"

namespace {

constexpr float kTwoPi = 6.2831855f;

// Selects the SSE forms of the radix-2 and radix-4 passes. It is read again for each column, even
// within one transform; both forms do the same operations, so a change halfway mixes nothing.
// Relaxed order is enough because the flag announces no other data.
std::atomic<bool> gPackedPasses{true};
// Off until ZetAudioSelectFftVector turns it on, and then it matters only to objects whose half
// tables exist. The others keep using the passes below.
std::atomic<bool> gVectorForm{false};

// Four (re, im) pairs from p as a vector of re and one of im.
inline void LoadPairs(const float *p, __m128 *re, __m128 *im) {
    // Lanes 0 and 2 of both halves are p[0], p[2], p[4], p[6], the real parts; the odd lanes are
    // the imaginary ones. The loads are unaligned because pairs start at row 2 of a column, one
    // float past its start.
    const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
    *re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    *im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}

// The inverse of LoadPairs: the low unpack gives re0, im0, re1, im1 and the high one re2, im2,
// re3, im3.
inline void StorePairs(float *p, __m128 re, __m128 im) {
    _mm_storeu_ps(p, _mm_unpacklo_ps(re, im));
    _mm_storeu_ps(p + 4, _mm_unpackhi_ps(re, im));
}

// Lane order (a, b, c, d) becomes (d, c, b, a).
inline __m128 Reversed(__m128 v) {
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
}

// The mirrored columns run backwards: their four pairs end at p + 8, the first lane's last.
inline void LoadPairsReversed(const float *p, __m128 *re, __m128 *im) {
    // Only the order of the pairs is turned round; within each pair the real part still comes
    // first in memory. Lane 0 ends up with p[6], p[7], the mirror partner of the first forward
    // pair.
    LoadPairs(p, re, im);
    *re = Reversed(*re);
    *im = Reversed(*im);
}

inline void StorePairsReversed(float *p, __m128 re, __m128 im) {
    StorePairs(p, Reversed(re), Reversed(im));
}

// The pairs i = 3, 5 .. ido of a column: four at a time in packed form where
// selected (each lane does the scalar body's operations in its order, so the
// results are equal), the rest one by one.
template <typename Packed, typename Pair> inline void ColumnPairs(int32_t ido, int32_t k, Packed packed, Pair pair) {
    int32_t i = 3;
    // Nine rows are the smallest column with four pairs: 3, 5, 7 and 9. With fewer, the closing
    // step at last - 6 would start below row 3 and touch row 1, which belongs to the pass's first
    // step.
    if (gPackedPasses.load(std::memory_order_relaxed) && ido >= 9) {
        for (; i + 6 <= ido; i += 8)
            packed(i, ido + 2 - i, k);
        // The last four pairs in one more step: passes write another buffer
        // than they read, so the pairs done twice come out the same.
        const int32_t last = ido % 2 == 1 ? ido : ido - 1;
        // With ido 16 the loop does pairs 3 to 9 and stops at i = 11, since 17 > 16. Then last is
        // 15 and this step does 9, 11, 13 and 15, pair 9 for the second time. With ido 9 the loop
        // ends at i = 11 > last and nothing is left.
        if (i <= last)
            packed(last - 6, ido + 2 - (last - 6), k);
        return;
    }
    // For ido 8 the pairs are i = 3, 5, 7 with ic = 7, 5, 3. In the middle i equals ic, which is
    // harmless because the two outputs go to different columns.
    for (; i <= ido; i += 2)
        pair(i, ido + 2 - i, k);
}

// Four vectors of four values, rows to columns.
inline void Transpose(__m128 *a, __m128 *b, __m128 *c, __m128 *d) {
    _MM_TRANSPOSE4_PS(*a, *b, *c, *d);
}

// Four columns of four values each, 16 floats from p, as v[i] = value i of the four columns.
inline void LoadColumns(const float *p, __m128 *v) {
    // This holds only for ido 4, where columns k to k + 3 of one input block lie directly behind
    // each other.
    for (int32_t m = 0; m < 4; ++m)
        v[m] = _mm_loadu_ps(p + 4 * m);
    Transpose(&v[0], &v[1], &v[2], &v[3]);
}

// The other way: value i of four columns in the i-th vector, each column's
// four values stored at p + m x stride.
inline void StoreColumns(float *p, int32_t stride, __m128 a, __m128 b, __m128 c, __m128 d) {
    // The stride is the distance between two consecutive k in the output. Forward passes write (4,
    // 4, l1) arrays and pass 16; backward passes write (4, l1, 4) arrays and pass 4. The vectors
    // come by value, so transposing them leaves the caller's untouched.
    Transpose(&a, &b, &c, &d);
    _mm_storeu_ps(p, a);
    _mm_storeu_ps(p + stride, b);
    _mm_storeu_ps(p + 2 * stride, c);
    _mm_storeu_ps(p + 3 * stride, d);
}

// Radix-2 and radix-4 butterflies step four columns at a time, then the tail.
template <typename Body> inline void StepFour(int32_t count, Body body) {
    // The body gets 1-based numbers in rising order: a count of 6 runs 1 to 4 as a block, then 5
    // and 6. A count of zero runs nothing.
    int32_t k = 0;
    for (; k + 4 <= count; k += 4) {
        body(k + 1);
        body(k + 2);
        body(k + 3);
        body(k + 4);
    }
    for (; k < count; ++k)
        body(k + 1);
}

// The frame of the radix-2 and radix-4 passes: the first element of each
// column, the twiddled pairs (i, ic = ido + 2 - i) of column k by column(k)
// when ido > 2, and the last element for even ido; columns up to done are
// already made.
template <typename First, typename Column, typename Last>
inline void PassShape(int32_t ido, int32_t l1, First first, Column column, Last last, int32_t done = 0) {
    // Counting from zero columns again and adding done keeps the callbacks on real column numbers,
    // so a pass that made 8 of 10 columns itself gets only 9 and 10.
    StepFour(l1 - done, [&](int32_t k) { first(k + done); });
    // With ido 1 the single row is first and last at once, and the first step has already made it.
    if (ido < 2)
        return;
    if (ido > 2) {
        for (int32_t k = done + 1; k <= l1; ++k)
            column(k);
        // An odd ido is fully covered by row 1 and the pairs: for 5 these are row 1, (2, 3) and
        // (4, 5). An even ido leaves its last row over: for 4, row 1, (2, 3), then row 4. With ido
        // 2 there are no pairs and only the two end steps run.
        if (ido % 2 == 1)
            return;
    }
    StepFour(l1 - done, [&](int32_t k) { last(k + done); });
}

// View of a buffer as a column-major array of three dimensions, 1-based.
struct Cube {
    // The view owns nothing, and several views of different shape may lie over one buffer. The
    // third dimension is not stored because the index does not need it, and no index is checked.
    float *base;
    int32_t d1, d2;
    // With d1 = 4 and d2 = 2, element (3, 2, 5) is base[2 + 4 * (1 + 2 * 4)] = base[38]. The
    // operator is const but hands out a writable reference.
    float &operator()(int32_t i, int32_t j, int32_t k) const { return base[(i - 1) + d1 * ((j - 1) + d2 * (k - 1))]; }
};

// The rotation sums shared by the general passes: columns l and ip + 2 - l of
// dst (idl1 x ip) from the columns of src, with the powers of e^(2 pi i / ip).
void RotationSums(int32_t ip, int32_t idl1, const float *src, float *dst) {
    // The two buffers must not overlap, since every output column is built from the whole of src.
    // Column 1 of dst is not written; the callers rely on that or fill it afterwards.
    auto S = [&](int32_t ik, int32_t j) { return src[(ik - 1) + idl1 * (j - 1)]; };
    auto D = [&](int32_t ik, int32_t j) -> float & { return dst[(ik - 1) + idl1 * (j - 1)]; };
    const float arg = kTwoPi / (float)ip;
    const float dcp = cosf(arg), dsp = sinf(arg);
    // Columns are handled in mirrored pairs l and ip + 2 - l, so half the range is enough: for ip
    // 5, ipph is 3 and the pairs are (2, 5) and (3, 4). Column l takes the cosine part, its mirror
    // the sine part.
    const int32_t ipph = (ip + 1) / 2;
    float ar1 = 1.0f, ai1 = 0.0f;
    for (int32_t l = 2; l <= ipph; ++l) {
        const int32_t lc = ip + 2 - l;
        // One step of the angle addition formulas, so that (ar1, ai1) is the cosine and sine of (l
        // - 1) * arg without another library call. The new cosine waits in ar1h because the sine
        // still needs the old one.
        const float ar1h = dcp * ar1 - dsp * ai1;
        ai1 = dcp * ai1 + dsp * ar1;
        ar1 = ar1h;
        for (int32_t ik = 1; ik <= idl1; ++ik) {
            // These are assignments, not additions, so dst needs no clearing; the terms for j = 3
            // and up are added below.
            D(ik, l) = S(ik, 1) + ar1 * S(ik, 2);
            D(ik, lc) = ai1 * S(ik, ip);
        }
        // The inner recurrence advances by the angle of column l, so at column j it stands at (l -
        // 1) * (j - 1) * arg. For ip 5, l = 3 and j = 3 that is 4 * 2pi/5.
        const float dc2 = ar1, ds2 = ai1;
        float ar2 = ar1, ai2 = ai1;
        for (int32_t j = 3; j <= ipph; ++j) {
            const int32_t jc = ip + 2 - j;
            const float ar2h = dc2 * ar2 - ds2 * ai2;
            ai2 = dc2 * ai2 + ds2 * ar2;
            ar2 = ar2h;
            for (int32_t ik = 1; ik <= idl1; ++ik) {
                D(ik, l) += ar2 * S(ik, j);
                D(ik, lc) += ai2 * S(ik, jc);
            }
        }
    }
}

// The twiddle step shared by the general passes, on (ido, l1, ip) arrays:
// column 1 and row 1 copied, the other pairs multiplied by the twiddle factor,
// conjugated for the forward pass (sign 1) and as is for the backward one (-1).
void TwiddleColumns(int32_t ido, int32_t ip, int32_t l1, const float *fromp, float *top, const float *wa, float sign) {
    const Cube from{const_cast<float *>(fromp), ido, l1}, to{top, ido, l1};
    // Column 1 has the twiddle factor 1 and is copied whole. Row 1 of the other columns also needs
    // no factor, so the loop below copies it and the pairs start at row 2.
    memcpy(top, fromp, (size_t)(ido * l1) * sizeof(float));
    for (int32_t j = 2; j <= ip; ++j)
        for (int32_t k = 1; k <= l1; ++k)
            to(1, k, j) = from(1, k, j);
    // Starting one slot early makes is equal to (j - 2) * ido inside the loop, the start of column
    // j's slot in the table.
    int32_t is = -ido;
    for (int32_t j = 2; j <= ip; ++j) {
        is += ido;
        for (int32_t k = 1; k <= l1; ++k) {
            int32_t idij = is;
            // These passes are reached only with odd ido: Factorise puts 2 and 4 before every odd
            // factor, so ido, the product of the factors behind the current one, is odd. The pairs
            // therefore reach the last row and no even-row step is needed.
            for (int32_t i = 3; i <= ido; i += 2) {
                idij += 2;
                // For i = 3 this reads wa[is] and wa[is + 1], for i = 5 the next two. Changing the
                // sign of the sine turns the product into the one with the conjugate factor, so
                // one loop serves both directions.
                const float c = wa[idij - 2], d = sign * wa[idij - 1];
                to(i - 1, k, j) = c * from(i - 1, k, j) + d * from(i, k, j);
                to(i, k, j) = c * from(i, k, j) - d * from(i - 1, k, j);
            }
        }
    }
}

// ---- forward passes ----

void Radf2(int32_t ido, int32_t l1, float *ccp, float *chp, const float *wa1) {
    // The input has the two halves as its last dimension, the output as its middle one. This
    // reordering in each pass takes the place of a separate digit-reversal step.
    const Cube cc{ccp, ido, l1}, ch{chp, ido, 2};
    auto packed = [&](int32_t i, int32_t ic, int32_t k) __attribute__((always_inline)) {
        __m128 r1, i1, r2, i2, wr, wi;
        LoadPairs(&cc(i - 1, k, 1), &r1, &i1);
        LoadPairs(&cc(i - 1, k, 2), &r2, &i2);
        LoadPairs(wa1 + i - 3, &wr, &wi);
        const __m128 tr2 = _mm_add_ps(_mm_mul_ps(wr, r2), _mm_mul_ps(wi, i2));
        const __m128 ti2 = _mm_sub_ps(_mm_mul_ps(wr, i2), _mm_mul_ps(wi, r2));
        StorePairs(&ch(i - 1, 1, k), _mm_add_ps(r1, tr2), _mm_add_ps(i1, ti2));
        // Forward pairs i to i + 6 mirror to ic down to ic - 6, so the lowest float is at ic - 7.
        // With ido 9 and i = 3, ic is 8 and rows 1 to 8 are written; row 9 of this column comes
        // from the first step.
        StorePairsReversed(&ch(ic - 7, 2, k), _mm_sub_ps(r1, tr2), _mm_sub_ps(ti2, i1));
    };
    auto pair = [&](int32_t i, int32_t ic, int32_t k) {
        const float tr2 = wa1[i - 3] * cc(i - 1, k, 2) + wa1[i - 2] * cc(i, k, 2);
        const float ti2 = wa1[i - 3] * cc(i, k, 2) - wa1[i - 2] * cc(i - 1, k, 2);
        ch(i, 1, k) = cc(i, k, 1) + ti2;
        ch(ic, 2, k) = ti2 - cc(i, k, 1);
        ch(i - 1, 1, k) = cc(i - 1, k, 1) + tr2;
        ch(ic - 1, 2, k) = cc(i - 1, k, 1) - tr2;
    };
    PassShape(
        ido, l1,
        [&](int32_t k) {
            // Inputs are real here: the sum is the zero frequency of the column and the difference
            // goes to the far end of the second output column. With ido 1 these are simply a + b
            // and a - b.
            ch(1, 1, k) = cc(1, k, 1) + cc(1, k, 2);
            ch(ido, 2, k) = cc(1, k, 1) - cc(1, k, 2);
        },
        [&](int32_t k) { ColumnPairs(ido, k, packed, pair); },
        [&](int32_t k) {
            // In the last row of an even ido the twiddle angle is a quarter turn, so the second
            // input becomes a negative imaginary part and no multiplication is needed.
            ch(1, 2, k) = -cc(ido, k, 2);
            ch(ido, 1, k) = cc(ido, k, 1);
        });
}

void Radf4(int32_t ido, int32_t l1, float *ccp, float *chp, const float *wa1, const float *wa2, const float *wa3) {
    constexpr float kHalfSqrt2 = 0.70710677f;
    const Cube cc{ccp, ido, l1}, ch{chp, ido, 4};
    auto packed = [&](int32_t i, int32_t ic, int32_t k) __attribute__((always_inline)) {
        __m128 r1, i1, r2, i2, r3, i3, r4, i4, w1r, w1i, w2r, w2i, w3r, w3i;
        LoadPairs(&cc(i - 1, k, 1), &r1, &i1);
        LoadPairs(&cc(i - 1, k, 2), &r2, &i2);
        LoadPairs(&cc(i - 1, k, 3), &r3, &i3);
        LoadPairs(&cc(i - 1, k, 4), &r4, &i4);
        LoadPairs(wa1 + i - 3, &w1r, &w1i);
        LoadPairs(wa2 + i - 3, &w2r, &w2i);
        LoadPairs(wa3 + i - 3, &w3r, &w3i);
        const __m128 cr2 = _mm_add_ps(_mm_mul_ps(w1r, r2), _mm_mul_ps(w1i, i2));
        const __m128 ci2 = _mm_sub_ps(_mm_mul_ps(w1r, i2), _mm_mul_ps(w1i, r2));
        const __m128 cr3 = _mm_add_ps(_mm_mul_ps(w2r, r3), _mm_mul_ps(w2i, i3));
        const __m128 ci3 = _mm_sub_ps(_mm_mul_ps(w2r, i3), _mm_mul_ps(w2i, r3));
        const __m128 cr4 = _mm_add_ps(_mm_mul_ps(w3r, r4), _mm_mul_ps(w3i, i4));
        const __m128 ci4 = _mm_sub_ps(_mm_mul_ps(w3r, i4), _mm_mul_ps(w3i, r4));
        const __m128 tr1 = _mm_add_ps(cr2, cr4), tr4 = _mm_sub_ps(cr4, cr2);
        const __m128 ti1 = _mm_add_ps(ci2, ci4), ti4 = _mm_sub_ps(ci2, ci4);
        const __m128 ti2 = _mm_add_ps(i1, ci3), ti3 = _mm_sub_ps(i1, ci3);
        const __m128 tr2 = _mm_add_ps(r1, cr3), tr3 = _mm_sub_ps(r1, cr3);
        StorePairs(&ch(i - 1, 1, k), _mm_add_ps(tr1, tr2), _mm_add_ps(ti1, ti2));
        // Columns 2 and 4 run backwards and hold the conjugates of their frequencies, which is why
        // the imaginary part is ti1 - ti2 and not ti2 - ti1.
        StorePairsReversed(&ch(ic - 7, 4, k), _mm_sub_ps(tr2, tr1), _mm_sub_ps(ti1, ti2));
        StorePairs(&ch(i - 1, 3, k), _mm_add_ps(ti4, tr3), _mm_add_ps(tr4, ti3));
        StorePairsReversed(&ch(ic - 7, 2, k), _mm_sub_ps(tr3, ti4), _mm_sub_ps(tr4, ti3));
    };
    // Number of columns finished by the special loops below. PassShape carries on behind it, so up
    // to three columns left over go through the scalar steps.
    int32_t done = 0;
    if (ido == 1 && gPackedPasses.load(std::memory_order_relaxed)) {
        // Columns are single values: four of them side by side per vector.
        for (; done + 4 <= l1; done += 4) {
            const int32_t k = done + 1;
            // With ido 1, values k to k + 3 of one input quarter are adjacent, so each load takes
            // one input of four separate butterflies.
            const __m128 c1 = _mm_loadu_ps(&cc(1, k, 1)), c2 = _mm_loadu_ps(&cc(1, k, 2));
            const __m128 c3 = _mm_loadu_ps(&cc(1, k, 3)), c4 = _mm_loadu_ps(&cc(1, k, 4));
            const __m128 tr1 = _mm_add_ps(c2, c4), tr2 = _mm_add_ps(c1, c3);
            // Inputs 1, 2, 3, 4 give tr1 = 6 and tr2 = 4, hence 10, -2, 2, -2: the sum, the real
            // and imaginary part of the first frequency, and the half-rate value. Transposing puts
            // the four outputs of each butterfly side by side, as ch (1, 4, l1) wants them.
            __m128 o1 = _mm_add_ps(tr1, tr2), o2 = _mm_sub_ps(c1, c3), o3 = _mm_sub_ps(c4, c2),
                   o4 = _mm_sub_ps(tr2, tr1);
            Transpose(&o1, &o2, &o3, &o4);
            _mm_storeu_ps(&ch(1, 1, k), o1);
            _mm_storeu_ps(&ch(1, 1, k + 1), o2);
            _mm_storeu_ps(&ch(1, 1, k + 2), o3);
            _mm_storeu_ps(&ch(1, 1, k + 3), o4);
        }
    } else if (ido == 4 && gPackedPasses.load(std::memory_order_relaxed)) {
        // The first value, one pair and the last value of four columns at a time.
        const __m128 w1r = _mm_set1_ps(wa1[0]), w1i = _mm_set1_ps(wa1[1]), w2r = _mm_set1_ps(wa2[0]),
                     w2i = _mm_set1_ps(wa2[1]), w3r = _mm_set1_ps(wa3[0]), w3i = _mm_set1_ps(wa3[1]);
        // Row 4 of an ido 4 column has twiddle angles of 45, 90 and 135 degrees, whose sines and
        // cosines reduce to this one constant and plain signs. ColumnPairs would not vectorise
        // this size, as it has only one pair per column.
        const __m128 h = _mm_set1_ps(kHalfSqrt2), minusH = _mm_set1_ps(-kHalfSqrt2);
        for (; done + 4 <= l1; done += 4) {
            const int32_t k = done + 1;
            __m128 x1[4], x2[4], x3[4], x4[4]; // x1[i - 1]: value i of the four columns of cc(., k, 1)
            LoadColumns(&cc(1, k, 1), x1);
            LoadColumns(&cc(1, k, 2), x2);
            LoadColumns(&cc(1, k, 3), x3);
            LoadColumns(&cc(1, k, 4), x4);
            // The names with f belong to row 1, those with l to row 4, and the plain ones to the
            // pair in rows 2 and 3; they are the three steps of the scalar pass done together.
            const __m128 ftr1 = _mm_add_ps(x2[0], x4[0]), ftr2 = _mm_add_ps(x1[0], x3[0]);
            const __m128 cr2 = _mm_add_ps(_mm_mul_ps(w1r, x2[1]), _mm_mul_ps(w1i, x2[2]));
            const __m128 ci2 = _mm_sub_ps(_mm_mul_ps(w1r, x2[2]), _mm_mul_ps(w1i, x2[1]));
            const __m128 cr3 = _mm_add_ps(_mm_mul_ps(w2r, x3[1]), _mm_mul_ps(w2i, x3[2]));
            const __m128 ci3 = _mm_sub_ps(_mm_mul_ps(w2r, x3[2]), _mm_mul_ps(w2i, x3[1]));
            const __m128 cr4 = _mm_add_ps(_mm_mul_ps(w3r, x4[1]), _mm_mul_ps(w3i, x4[2]));
            const __m128 ci4 = _mm_sub_ps(_mm_mul_ps(w3r, x4[2]), _mm_mul_ps(w3i, x4[1]));
            const __m128 tr1 = _mm_add_ps(cr2, cr4), tr4 = _mm_sub_ps(cr4, cr2);
            const __m128 ti1 = _mm_add_ps(ci2, ci4), ti4 = _mm_sub_ps(ci2, ci4);
            const __m128 ti2 = _mm_add_ps(x1[2], ci3), ti3 = _mm_sub_ps(x1[2], ci3);
            const __m128 tr2 = _mm_add_ps(x1[1], cr3), tr3 = _mm_sub_ps(x1[1], cr3);
            const __m128 lti1 = _mm_mul_ps(minusH, _mm_add_ps(x2[3], x4[3]));
            const __m128 ltr1 = _mm_mul_ps(h, _mm_sub_ps(x2[3], x4[3]));
            StoreColumns(&ch(1, 1, k), 16, _mm_add_ps(ftr1, ftr2), _mm_add_ps(tr1, tr2), _mm_add_ps(ti1, ti2),
                         _mm_add_ps(ltr1, x1[3]));
            // For ido 4 and i = 3, ic is also 3, so the mirrored pair lands in rows 2 and 3 as
            // well, and no reversal is needed.
            StoreColumns(&ch(1, 2, k), 16, _mm_sub_ps(lti1, x3[3]), _mm_sub_ps(tr3, ti4), _mm_sub_ps(tr4, ti3),
                         _mm_sub_ps(x1[0], x3[0]));
            StoreColumns(&ch(1, 3, k), 16, _mm_sub_ps(x4[0], x2[0]), _mm_add_ps(ti4, tr3), _mm_add_ps(tr4, ti3),
                         _mm_sub_ps(x1[3], ltr1));
            StoreColumns(&ch(1, 4, k), 16, _mm_add_ps(lti1, x3[3]), _mm_sub_ps(tr2, tr1), _mm_sub_ps(ti1, ti2),
                         _mm_sub_ps(ftr2, ftr1));
        }
    }
    // The scalar reference for packed. The two must keep the same operations in the same order, or
    // results would depend on gPackedPasses and, within a column, on which form made a pair.
    auto pair = [&](int32_t i, int32_t ic, int32_t k) {
        const float cr2 = wa1[i - 3] * cc(i - 1, k, 2) + wa1[i - 2] * cc(i, k, 2);
        const float ci2 = wa1[i - 3] * cc(i, k, 2) - wa1[i - 2] * cc(i - 1, k, 2);
        const float cr3 = wa2[i - 3] * cc(i - 1, k, 3) + wa2[i - 2] * cc(i, k, 3);
        const float ci3 = wa2[i - 3] * cc(i, k, 3) - wa2[i - 2] * cc(i - 1, k, 3);
        const float cr4 = wa3[i - 3] * cc(i - 1, k, 4) + wa3[i - 2] * cc(i, k, 4);
        const float ci4 = wa3[i - 3] * cc(i, k, 4) - wa3[i - 2] * cc(i - 1, k, 4);
        const float tr1 = cr2 + cr4, tr4 = cr4 - cr2;
        const float ti1 = ci2 + ci4, ti4 = ci2 - ci4;
        const float ti2 = cc(i, k, 1) + ci3, ti3 = cc(i, k, 1) - ci3;
        const float tr2 = cc(i - 1, k, 1) + cr3, tr3 = cc(i - 1, k, 1) - cr3;
        ch(i - 1, 1, k) = tr1 + tr2;
        ch(ic - 1, 4, k) = tr2 - tr1;
        ch(i, 1, k) = ti1 + ti2;
        ch(ic, 4, k) = ti1 - ti2;
        ch(i - 1, 3, k) = ti4 + tr3;
        ch(ic - 1, 2, k) = tr3 - ti4;
        ch(i, 3, k) = tr4 + ti3;
        ch(ic, 2, k) = tr4 - ti3;
    };
    PassShape(
        ido, l1,
        [&](int32_t k) {
            const float tr1 = cc(1, k, 2) + cc(1, k, 4);
            const float tr2 = cc(1, k, 1) + cc(1, k, 3);
            ch(1, 1, k) = tr1 + tr2;
            ch(ido, 4, k) = tr2 - tr1;
            ch(ido, 2, k) = cc(1, k, 1) - cc(1, k, 3);
            ch(1, 3, k) = cc(1, k, 4) - cc(1, k, 2);
        },
        [&](int32_t k) { ColumnPairs(ido, k, packed, pair); },
        [&](int32_t k) {
            // Row ido of inputs 2 and 4 is turned by 45 and 135 degrees, so their contributions
            // share one factor: the difference goes to the real parts, the negated sum to the
            // imaginary ones.
            const float ti1 = -kHalfSqrt2 * (cc(ido, k, 2) + cc(ido, k, 4));
            const float tr1 = kHalfSqrt2 * (cc(ido, k, 2) - cc(ido, k, 4));
            ch(ido, 1, k) = tr1 + cc(ido, k, 1);
            ch(ido, 3, k) = cc(ido, k, 1) - tr1;
            ch(1, 2, k) = ti1 - cc(ido, k, 3);
            ch(1, 4, k) = ti1 + cc(ido, k, 3);
        },
        done);
}

// General odd radix. Input in c1 (ido, l1, ip), result in cc (ido, ip, l1),
// which is the same buffer; ch is scratch. With ido 1 the input is in ch.
void Radfg(int32_t ido, int32_t ip, int32_t l1, float *ccp, float *chp, const float *wa) {
    const int32_t idl1 = ido * l1;
    // cc and c1 are two shapes over the same memory. Writing through cc destroys c1, so everything
    // still needed must be in ch first.
    const Cube cc{ccp, ido, ip}, c1{ccp, ido, l1}, ch{chp, ido, l1};
    auto C2 = [&](int32_t ik, int32_t j) -> float & { return ccp[(ik - 1) + idl1 * (j - 1)]; };
    auto CH2 = [&](int32_t ik, int32_t j) -> float & { return chp[(ik - 1) + idl1 * (j - 1)]; };
    const int32_t ipph = (ip + 1) / 2;
    // Only column 1 has to be moved here. The loop at row 1 below fills the other columns of c1
    // from ch.
    if (ido == 1) {
        for (int32_t ik = 1; ik <= idl1; ++ik)
            C2(ik, 1) = CH2(ik, 1);
    } else {
        TwiddleColumns(ido, ip, l1, ccp, chp, wa, 1.0f);
        // Each mirrored pair of columns becomes a sum and a difference. The difference is stored
        // already multiplied by -i, its parts swapped and one negated, so that the rotation sums
        // can work with real sines alone.
        for (int32_t j = 2; j <= ipph; ++j) {
            const int32_t jc = ip + 2 - j;
            for (int32_t k = 1; k <= l1; ++k) {
                for (int32_t i = 3; i <= ido; i += 2) {
                    c1(i - 1, k, j) = ch(i - 1, k, j) + ch(i - 1, k, jc);
                    c1(i - 1, k, jc) = ch(i, k, j) - ch(i, k, jc);
                    c1(i, k, j) = ch(i, k, j) + ch(i, k, jc);
                    c1(i, k, jc) = ch(i - 1, k, jc) - ch(i - 1, k, j);
                }
            }
        }
    }
    // Row 1 is real, so there is no swap: the sum stays real and jc - j is the imaginary part
    // after the factor -i. For ip 3 and inputs 1, 2, 3 this gives 5 and 1.
    for (int32_t j = 2; j <= ipph; ++j) {
        const int32_t jc = ip + 2 - j;
        for (int32_t k = 1; k <= l1; ++k) {
            c1(1, k, j) = ch(1, k, j) + ch(1, k, jc);
            c1(1, k, jc) = ch(1, k, jc) - ch(1, k, j);
        }
    }
    // Reads c1 and writes columns 2 to ip of ch. Continuing 1, 5, 1 for ip 3: 1 - 0.5 * 5 = -1.5
    // and 0.866 * 1 = 0.866, the real and imaginary part of the first frequency.
    RotationSums(ip, idl1, ccp, chp);
    // Column 1 of ch still holds the untouched first input. Each c1(., j) up to ipph already
    // contains its mirror column, so adding half the columns gives the full sum, 1 + 5 = 6 in the
    // example.
    for (int32_t j = 2; j <= ipph; ++j)
        for (int32_t ik = 1; ik <= idl1; ++ik)
            CH2(ik, 1) += C2(ik, j);
    // From here on all data is in ch, and the shared buffer can be refilled in its output shape.
    for (int32_t k = 1; k <= l1; ++k)
        for (int32_t i = 1; i <= ido; ++i)
            cc(i, 1, k) = ch(i, k, 1);
    // Frequency j - 1 takes output columns 2j - 2 and 2j - 1: its real part ends the one, its
    // imaginary part begins the other. For ip 5 these are columns 2, 3 and 4, 5.
    for (int32_t j = 2; j <= ipph; ++j) {
        const int32_t jc = ip + 2 - j, j2 = j + j;
        for (int32_t k = 1; k <= l1; ++k) {
            cc(ido, j2 - 2, k) = ch(1, k, j);
            cc(1, j2 - 1, k) = ch(1, k, jc);
        }
    }
    if (ido == 1)
        return;
    for (int32_t j = 2; j <= ipph; ++j) {
        const int32_t jc = ip + 2 - j, j2 = j + j;
        for (int32_t k = 1; k <= l1; ++k) {
            for (int32_t i = 3; i <= ido; i += 2) {
                const int32_t ic = ido + 2 - i;
                cc(i - 1, j2 - 1, k) = ch(i - 1, k, j) + ch(i - 1, k, jc);
                cc(ic - 1, j2 - 2, k) = ch(i - 1, k, j) - ch(i - 1, k, jc);
                cc(i, j2 - 1, k) = ch(i, k, j) + ch(i, k, jc);
                cc(ic, j2 - 2, k) = ch(i, k, jc) - ch(i, k, j);
            }
        }
    }
}

// ---- backward passes ----

void Radb2(int32_t ido, int32_t l1, float *ccp, float *chp, const float *wa1) {
    const Cube cc{ccp, ido, 2}, ch{chp, ido, l1};
    auto packed = [&](int32_t i, int32_t ic, int32_t k) __attribute__((always_inline)) {
        __m128 r1, i1, r2, i2, wr, wi;
        LoadPairs(&cc(i - 1, 1, k), &r1, &i1);
        // Undoes the mirrored store of Radf2: lane 0 gets the pair at ic - 1, ic, which belongs to
        // the forward pair i.
        LoadPairsReversed(&cc(ic - 7, 2, k), &r2, &i2);
        LoadPairs(wa1 + i - 3, &wr, &wi);
        const __m128 tr2 = _mm_sub_ps(r1, r2), ti2 = _mm_add_ps(i1, i2);
        StorePairs(&ch(i - 1, k, 1), _mm_add_ps(r1, r2), _mm_sub_ps(i1, i2));
        StorePairs(&ch(i - 1, k, 2), _mm_sub_ps(_mm_mul_ps(wr, tr2), _mm_mul_ps(wi, ti2)),
                   _mm_add_ps(_mm_mul_ps(wr, ti2), _mm_mul_ps(wi, tr2)));
    };
    auto pair = [&](int32_t i, int32_t ic, int32_t k) {
        ch(i - 1, k, 1) = cc(i - 1, 1, k) + cc(ic - 1, 2, k);
        const float tr2 = cc(i - 1, 1, k) - cc(ic - 1, 2, k);
        ch(i, k, 1) = cc(i, 1, k) - cc(ic, 2, k);
        const float ti2 = cc(i, 1, k) + cc(ic, 2, k);
        ch(i - 1, k, 2) = wa1[i - 3] * tr2 - wa1[i - 2] * ti2;
        ch(i, k, 2) = wa1[i - 3] * ti2 + wa1[i - 2] * tr2;
    };
    PassShape(
        ido, l1,
        [&](int32_t k) {
            // The butterfly is not halved: from a + b and a - b it returns 2a and 2b. Over all
            // passes this makes a factor n, which ZetAudioFftForward has already divided out.
            ch(1, k, 1) = cc(1, 1, k) + cc(ido, 2, k);
            ch(1, k, 2) = cc(1, 1, k) - cc(ido, 2, k);
        },
        [&](int32_t k) { ColumnPairs(ido, k, packed, pair); },
        [&](int32_t k) {
            // Only one of two conjugate values is stored, so its contribution is doubled here. The
            // minus sign reverses the one Radf2 put on this row.
            ch(ido, k, 1) = cc(ido, 1, k) + cc(ido, 1, k);
            ch(ido, k, 2) = -(cc(1, 2, k) + cc(1, 2, k));
        });
}

void Radb3(int32_t ido, int32_t l1, float *ccp, float *chp, const float *wa1, const float *wa2) {
    // Cosine and sine of 120 degrees.
    constexpr float kTaur = -0.5f, kTaui = 0.8660254f;
    const Cube cc{ccp, ido, 3}, ch{chp, ido, l1};
    for (int32_t k = 1; k <= l1; ++k) {
        // Doubling stands for the conjugate that is not stored. The values 6, -1.5, 0.866 give tr2
        // = -3, cr2 = 7.5 and ci3 = 1.5, so the outputs are 3, 6 and 9, three times 1, 2, 3.
        const float tr2 = cc(ido, 2, k) + cc(ido, 2, k);
        const float cr2 = cc(1, 1, k) + kTaur * tr2;
        ch(1, k, 1) = cc(1, 1, k) + tr2;
        const float ci3 = kTaui * (cc(1, 3, k) + cc(1, 3, k));
        ch(1, k, 2) = cr2 - ci3;
        ch(1, k, 3) = cr2 + ci3;
    }
    // There is no step for an even last row, because a factor 3 is followed only by odd factors
    // and ido is odd.
    if (ido == 1)
        return;
    for (int32_t k = 1; k <= l1; ++k) {
        for (int32_t i = 3; i <= ido; i += 2) {
            const int32_t ic = ido + 2 - i;
            const float tr2 = cc(i - 1, 3, k) + cc(ic - 1, 2, k);
            const float cr2 = cc(i - 1, 1, k) + kTaur * tr2;
            ch(i - 1, k, 1) = cc(i - 1, 1, k) + tr2;
            const float ti2 = cc(i, 3, k) - cc(ic, 2, k);
            const float ci2 = cc(i, 1, k) + kTaur * ti2;
            ch(i, k, 1) = cc(i, 1, k) + ti2;
            const float cr3 = kTaui * (cc(i - 1, 3, k) - cc(ic - 1, 2, k));
            const float ci3 = kTaui * (cc(i, 3, k) + cc(ic, 2, k));
            const float dr2 = cr2 - ci3, dr3 = cr2 + ci3;
            const float di2 = ci2 + cr3, di3 = ci2 - cr3;
            ch(i - 1, k, 2) = wa1[i - 3] * dr2 - wa1[i - 2] * di2;
            ch(i, k, 2) = wa1[i - 3] * di2 + wa1[i - 2] * dr2;
            ch(i - 1, k, 3) = wa2[i - 3] * dr3 - wa2[i - 2] * di3;
            ch(i, k, 3) = wa2[i - 3] * di3 + wa2[i - 2] * dr3;
        }
    }
}

void Radb4(int32_t ido, int32_t l1, float *ccp, float *chp, const float *wa1, const float *wa2, const float *wa3) {
    constexpr float kSqrt2 = 1.4142135f;
    const Cube cc{ccp, ido, 4}, ch{chp, ido, l1};
    auto packed = [&](int32_t i, int32_t ic, int32_t k) __attribute__((always_inline)) {
        __m128 r1, i1, r2, i2, r3, i3, r4, i4, w1r, w1i, w2r, w2i, w3r, w3i;
        LoadPairs(&cc(i - 1, 1, k), &r1, &i1);
        LoadPairsReversed(&cc(ic - 7, 2, k), &r2, &i2);
        LoadPairs(&cc(i - 1, 3, k), &r3, &i3);
        LoadPairsReversed(&cc(ic - 7, 4, k), &r4, &i4);
        LoadPairs(wa1 + i - 3, &w1r, &w1i);
        LoadPairs(wa2 + i - 3, &w2r, &w2i);
        LoadPairs(wa3 + i - 3, &w3r, &w3i);
        const __m128 ti1 = _mm_add_ps(i1, i4), ti2 = _mm_sub_ps(i1, i4);
        const __m128 ti3 = _mm_sub_ps(i3, i2), tr4 = _mm_add_ps(i3, i2);
        const __m128 tr1 = _mm_sub_ps(r1, r4), tr2 = _mm_add_ps(r1, r4);
        const __m128 ti4 = _mm_sub_ps(r3, r2), tr3 = _mm_add_ps(r3, r2);
        StorePairs(&ch(i - 1, k, 1), _mm_add_ps(tr2, tr3), _mm_add_ps(ti2, ti3));
        const __m128 cr3 = _mm_sub_ps(tr2, tr3), ci3 = _mm_sub_ps(ti2, ti3);
        const __m128 cr2 = _mm_sub_ps(tr1, tr4), cr4 = _mm_add_ps(tr1, tr4);
        const __m128 ci2 = _mm_add_ps(ti1, ti4), ci4 = _mm_sub_ps(ti1, ti4);
        StorePairs(&ch(i - 1, k, 2), _mm_sub_ps(_mm_mul_ps(w1r, cr2), _mm_mul_ps(w1i, ci2)),
                   _mm_add_ps(_mm_mul_ps(w1r, ci2), _mm_mul_ps(w1i, cr2)));
        StorePairs(&ch(i - 1, k, 3), _mm_sub_ps(_mm_mul_ps(w2r, cr3), _mm_mul_ps(w2i, ci3)),
                   _mm_add_ps(_mm_mul_ps(w2r, ci3), _mm_mul_ps(w2i, cr3)));
        StorePairs(&ch(i - 1, k, 4), _mm_sub_ps(_mm_mul_ps(w3r, cr4), _mm_mul_ps(w3i, ci4)),
                   _mm_add_ps(_mm_mul_ps(w3r, ci4), _mm_mul_ps(w3i, cr4)));
    };
    int32_t done = 0;
    if (ido == 1 && gPackedPasses.load(std::memory_order_relaxed)) {
        // Columns are single values: four of them side by side per vector.
        for (; done + 4 <= l1; done += 4) {
            const int32_t k = done + 1;
            // Here the four inputs of one butterfly are adjacent, the reverse of Radf4, so the
            // transposition comes before the arithmetic. The values 10, -2, 2, -2 come back as 4,
            // 8, 12, 16, four times 1, 2, 3, 4.
            __m128 v1 = _mm_loadu_ps(&cc(1, 1, k)), v2 = _mm_loadu_ps(&cc(1, 1, k + 1));
            __m128 v3 = _mm_loadu_ps(&cc(1, 1, k + 2)), v4 = _mm_loadu_ps(&cc(1, 1, k + 3));
            Transpose(&v1, &v2, &v3, &v4);
            const __m128 tr1 = _mm_sub_ps(v1, v4), tr2 = _mm_add_ps(v1, v4);
            const __m128 tr3 = _mm_add_ps(v2, v2), tr4 = _mm_add_ps(v3, v3);
            _mm_storeu_ps(&ch(1, k, 1), _mm_add_ps(tr2, tr3));
            _mm_storeu_ps(&ch(1, k, 2), _mm_sub_ps(tr1, tr4));
            _mm_storeu_ps(&ch(1, k, 3), _mm_sub_ps(tr2, tr3));
            _mm_storeu_ps(&ch(1, k, 4), _mm_add_ps(tr1, tr4));
        }
    } else if (ido == 4 && gPackedPasses.load(std::memory_order_relaxed)) {
        // The first value, one pair and the last value of four columns at a time.
        const __m128 w1r = _mm_set1_ps(wa1[0]), w1i = _mm_set1_ps(wa1[1]), w2r = _mm_set1_ps(wa2[0]),
                     w2i = _mm_set1_ps(wa2[1]), w3r = _mm_set1_ps(wa3[0]), w3i = _mm_set1_ps(wa3[1]);
        const __m128 s2 = _mm_set1_ps(kSqrt2), minusS2 = _mm_set1_ps(-kSqrt2);
        for (; done + 4 <= l1; done += 4) {
            const int32_t k = done + 1;
            __m128 y1[4], y2[4], y3[4], y4[4]; // y1[i - 1]: value i of the four columns of cc(., 1, k)
            for (int32_t m = 0; m < 4; ++m) {
                // y1 to y4 stand for the four input columns, so the same gathering code can fill
                // each of them in turn.
                __m128 *rows[] = {y1, y2, y3, y4};
                // cc(., j, k .. k + 3) lies 16 floats apart per column; gather row j of each.
                rows[m][0] = _mm_loadu_ps(&cc(1, m + 1, k));
                rows[m][1] = _mm_loadu_ps(&cc(1, m + 1, k + 1));
                rows[m][2] = _mm_loadu_ps(&cc(1, m + 1, k + 2));
                rows[m][3] = _mm_loadu_ps(&cc(1, m + 1, k + 3));
                Transpose(&rows[m][0], &rows[m][1], &rows[m][2], &rows[m][3]);
            }
            // Row 1 of the result uses the far ends of columns 2 and 4, y2[3] and y4[3], because
            // those columns are stored backwards.
            const __m128 ftr1 = _mm_sub_ps(y1[0], y4[3]), ftr2 = _mm_add_ps(y1[0], y4[3]);
            const __m128 ftr3 = _mm_add_ps(y2[3], y2[3]), ftr4 = _mm_add_ps(y3[0], y3[0]);
            const __m128 ti1 = _mm_add_ps(y1[2], y4[2]), ti2 = _mm_sub_ps(y1[2], y4[2]);
            const __m128 ti3 = _mm_sub_ps(y3[2], y2[2]), tr4 = _mm_add_ps(y3[2], y2[2]);
            const __m128 tr1 = _mm_sub_ps(y1[1], y4[1]), tr2 = _mm_add_ps(y1[1], y4[1]);
            const __m128 ti4 = _mm_sub_ps(y3[1], y2[1]), tr3 = _mm_add_ps(y3[1], y2[1]);
            const __m128 cr3 = _mm_sub_ps(tr2, tr3), ci3 = _mm_sub_ps(ti2, ti3);
            const __m128 cr2 = _mm_sub_ps(tr1, tr4), cr4 = _mm_add_ps(tr1, tr4);
            const __m128 ci2 = _mm_add_ps(ti1, ti4), ci4 = _mm_sub_ps(ti1, ti4);
            const __m128 lti1 = _mm_add_ps(y2[0], y4[0]), lti2 = _mm_sub_ps(y4[0], y2[0]);
            const __m128 ltr1 = _mm_sub_ps(y1[3], y3[3]), ltr2 = _mm_add_ps(y1[3], y3[3]);
            StoreColumns(&ch(1, k, 1), 4, _mm_add_ps(ftr2, ftr3), _mm_add_ps(tr2, tr3), _mm_add_ps(ti2, ti3),
                         _mm_add_ps(ltr2, ltr2));
            StoreColumns(&ch(1, k, 2), 4, _mm_sub_ps(ftr1, ftr4),
                         _mm_sub_ps(_mm_mul_ps(w1r, cr2), _mm_mul_ps(w1i, ci2)),
                         _mm_add_ps(_mm_mul_ps(w1r, ci2), _mm_mul_ps(w1i, cr2)),
                         _mm_mul_ps(s2, _mm_sub_ps(ltr1, lti1)));
            StoreColumns(&ch(1, k, 3), 4, _mm_sub_ps(ftr2, ftr3),
                         _mm_sub_ps(_mm_mul_ps(w2r, cr3), _mm_mul_ps(w2i, ci3)),
                         _mm_add_ps(_mm_mul_ps(w2r, ci3), _mm_mul_ps(w2i, cr3)), _mm_add_ps(lti2, lti2));
            StoreColumns(&ch(1, k, 4), 4, _mm_add_ps(ftr1, ftr4),
                         _mm_sub_ps(_mm_mul_ps(w3r, cr4), _mm_mul_ps(w3i, ci4)),
                         _mm_add_ps(_mm_mul_ps(w3r, ci4), _mm_mul_ps(w3i, cr4)),
                         _mm_mul_ps(minusS2, _mm_add_ps(ltr1, lti1)));
        }
    }
    auto pair = [&](int32_t i, int32_t ic, int32_t k) {
        const float ti1 = cc(i, 1, k) + cc(ic, 4, k);
        const float ti2 = cc(i, 1, k) - cc(ic, 4, k);
        const float ti3 = cc(i, 3, k) - cc(ic, 2, k);
        const float tr4 = cc(i, 3, k) + cc(ic, 2, k);
        const float tr1 = cc(i - 1, 1, k) - cc(ic - 1, 4, k);
        const float tr2 = cc(i - 1, 1, k) + cc(ic - 1, 4, k);
        const float ti4 = cc(i - 1, 3, k) - cc(ic - 1, 2, k);
        const float tr3 = cc(i - 1, 3, k) + cc(ic - 1, 2, k);
        ch(i - 1, k, 1) = tr2 + tr3;
        const float cr3 = tr2 - tr3;
        ch(i, k, 1) = ti2 + ti3;
        const float ci3 = ti2 - ti3;
        const float cr2 = tr1 - tr4, cr4 = tr1 + tr4;
        const float ci2 = ti1 + ti4, ci4 = ti1 - ti4;
        ch(i - 1, k, 2) = wa1[i - 3] * cr2 - wa1[i - 2] * ci2;
        ch(i, k, 2) = wa1[i - 3] * ci2 + wa1[i - 2] * cr2;
        ch(i - 1, k, 3) = wa2[i - 3] * cr3 - wa2[i - 2] * ci3;
        ch(i, k, 3) = wa2[i - 3] * ci3 + wa2[i - 2] * cr3;
        ch(i - 1, k, 4) = wa3[i - 3] * cr4 - wa3[i - 2] * ci4;
        ch(i, k, 4) = wa3[i - 3] * ci4 + wa3[i - 2] * cr4;
    };
    PassShape(
        ido, l1,
        [&](int32_t k) {
            const float tr1 = cc(1, 1, k) - cc(ido, 4, k);
            const float tr2 = cc(1, 1, k) + cc(ido, 4, k);
            const float tr3 = cc(ido, 2, k) + cc(ido, 2, k);
            const float tr4 = cc(1, 3, k) + cc(1, 3, k);
            ch(1, k, 1) = tr2 + tr3;
            ch(1, k, 2) = tr1 - tr4;
            ch(1, k, 3) = tr2 - tr3;
            ch(1, k, 4) = tr1 + tr4;
        },
        [&](int32_t k) { ColumnPairs(ido, k, packed, pair); },
        [&](int32_t k) {
            // Last row of an even ido. The doubling for the missing conjugates and the 45 degree
            // factor combine to 2 * 0.7071, which is the square root of 2.
            const float ti1 = cc(1, 2, k) + cc(1, 4, k);
            const float ti2 = cc(1, 4, k) - cc(1, 2, k);
            const float tr1 = cc(ido, 1, k) - cc(ido, 3, k);
            const float tr2 = cc(ido, 1, k) + cc(ido, 3, k);
            ch(ido, k, 1) = tr2 + tr2;
            ch(ido, k, 2) = kSqrt2 * (tr1 - ti1);
            ch(ido, k, 3) = ti2 + ti2;
            ch(ido, k, 4) = -kSqrt2 * (tr1 + ti1);
        },
        done);
}

// General radix. Input in cc (ido, ip, l1), result in c1 (ido, l1, ip), the
// same buffer; ch is scratch. With ido 1 the result is left in ch.
void Radbg(int32_t ido, int32_t ip, int32_t l1, float *ccp, float *chp, const float *wa) {
    const int32_t idl1 = ido * l1;
    // The same two shapes over one buffer as in Radfg, used the other way round: input is read
    // through cc, and c1 is valid only after RotationSums has overwritten it.
    const Cube cc{ccp, ido, ip}, c1{ccp, ido, l1}, ch{chp, ido, l1};
    auto CH2 = [&](int32_t ik, int32_t j) -> float & { return chp[(ik - 1) + idl1 * (j - 1)]; };
    const int32_t ipph = (ip + 1) / 2;
    for (int32_t k = 1; k <= l1; ++k)
        for (int32_t i = 1; i <= ido; ++i)
            ch(i, k, 1) = cc(i, 1, k);
    for (int32_t j = 2; j <= ipph; ++j) {
        const int32_t jc = ip + 2 - j, j2 = j + j;
        for (int32_t k = 1; k <= l1; ++k) {
            // Row 1 of each frequency lies at the end of column 2j - 2 and the start of column 2j
            // - 1. Both are doubled for the conjugate that is not stored.
            ch(1, k, j) = cc(ido, j2 - 2, k) + cc(ido, j2 - 2, k);
            ch(1, k, jc) = cc(1, j2 - 1, k) + cc(1, j2 - 1, k);
        }
    }
    if (ido != 1) {
        for (int32_t j = 2; j <= ipph; ++j) {
            const int32_t jc = ip + 2 - j;
            for (int32_t k = 1; k <= l1; ++k) {
                for (int32_t i = 3; i <= ido; i += 2) {
                    const int32_t ic = ido + 2 - i;
                    ch(i - 1, k, j) = cc(i - 1, 2 * j - 1, k) + cc(ic - 1, 2 * j - 2, k);
                    ch(i - 1, k, jc) = cc(i - 1, 2 * j - 1, k) - cc(ic - 1, 2 * j - 2, k);
                    ch(i, k, j) = cc(i, 2 * j - 1, k) - cc(ic, 2 * j - 2, k);
                    ch(i, k, jc) = cc(i, 2 * j - 1, k) + cc(ic, 2 * j - 2, k);
                }
            }
        }
    }
    // The whole input is in ch by now, so the input buffer may be overwritten. Its column 1 stays
    // stale until TwiddleColumns copies over it.
    RotationSums(ip, idl1, chp, ccp);
    // This has to come before the next loop, which replaces row 1 of ch's columns 2 to ip with
    // results.
    for (int32_t j = 2; j <= ipph; ++j)
        for (int32_t ik = 1; ik <= idl1; ++ik)
            CH2(ik, 1) += CH2(ik, j);
    for (int32_t j = 2; j <= ipph; ++j) {
        const int32_t jc = ip + 2 - j;
        for (int32_t k = 1; k <= l1; ++k) {
            ch(1, k, j) = c1(1, k, j) - c1(1, k, jc);
            ch(1, k, jc) = c1(1, k, j) + c1(1, k, jc);
        }
    }
    if (ido == 1)
        return;
    // Cosine part plus or minus i times the sine part: the real row of one column takes the
    // imaginary row of its mirror, and the reverse.
    for (int32_t j = 2; j <= ipph; ++j) {
        const int32_t jc = ip + 2 - j;
        for (int32_t k = 1; k <= l1; ++k) {
            for (int32_t i = 3; i <= ido; i += 2) {
                ch(i - 1, k, j) = c1(i - 1, k, j) - c1(i, k, jc);
                ch(i - 1, k, jc) = c1(i - 1, k, j) + c1(i, k, jc);
                ch(i, k, j) = c1(i, k, j) + c1(i - 1, k, jc);
                ch(i, k, jc) = c1(i, k, j) - c1(i - 1, k, jc);
            }
        }
    }
    // Brings the result back to the caller's input buffer, so with ido above 1 the pass does not
    // change where the data lies.
    TwiddleColumns(ido, ip, l1, chp, ccp, wa, -1.0f);
}

// Trial divisors 4, 2, 3, 5, then every next odd number; a 2 found after
// other factors moves to the front.
void Factorise(int32_t n, int32_t *factors) {
    constexpr int32_t kFirstTrials[] = {4, 2, 3, 5};
    int32_t remaining = n, count = 0, trial = 0;
    // Needs n of at least 1, as zero never gets down to 1; the constructor refuses anything below
    // 2. Odd composites such as 9 are tried too but cannot divide, since their prime factors are
    // already gone.
    for (int32_t j = 0; remaining != 1; ++j) {
        trial = j < 4 ? kFirstTrials[j] : trial + 2;
        while (remaining % trial == 0) {
            factors[2 + count] = trial;
            ++count;
            remaining /= trial;
            // After all fours are out at most one 2 remains. For 480 the list 4, 4, 2 becomes 2,
            // 4, 4 and ends as 2, 4, 4, 3, 5. Keeping the even factors in front is what gives the
            // odd-radix passes an odd ido.
            if (trial == 2 && count > 1) {
                memmove(factors + 3, factors + 2, (size_t)(count - 1) * sizeof(int32_t));
                factors[2] = 2;
            }
        }
    }
    // The passes read the size of the list from slot 1 and the factors from slot 2 on.
    factors[0] = n;
    factors[1] = count;
}

// Per factor but the last, for j = 1 .. ip-1, (ido-1)/2 pairs (cos, sin) of
// i*j*l1*2pi/n, each j in a slot of ido floats.
void FillTwiddles(int32_t n, const int32_t *factors, float *wa) {
    const float argh = kTwoPi / (float)n;
    int32_t is = 0, l1 = 1;
    // The last factor has ido 1 and thus no pairs. Its pass gets a table pointer too but does not
    // read through it.
    for (int32_t f = 0; f + 1 < factors[1]; ++f) {
        const int32_t ip = factors[2 + f], l2 = l1 * ip, ido = n / l2;
        int32_t ld = 0;
        // ld is j * l1, so the angle of pair i is i * j * l1 * 2pi/n. A slot has ido floats though
        // the pairs fill only ido - 1 or ido - 2 of them; the passes rely on this spacing when
        // they step by ido.
        for (int32_t j = 1; j < ip; ++j) {
            ld += l1;
            const float argld = (float)ld * argh;
            for (int32_t i = 1; i <= (ido - 1) / 2; ++i) {
                const float arg = (float)i * argld;
                wa[is + 2 * i - 2] = cosf(arg);
                wa[is + 2 * i - 1] = sinf(arg);
            }
            is += ido;
        }
        l1 = l2;
    }
}

void Forward(const ZetAudioFft *fft, float *c) {
    const int32_t n = fft->size, nf = fft->factors[1];
    // The first n floats of the block are working space, written in every transform although fft
    // is const. Two threads must therefore not run these passes on one object at the same time.
    float *ch = fft->twiddles;
    const float *wa = fft->twiddles + n;
    bool inWork = false; // where the current data lies
    // Works through the factors from last to first. All slots together take (ip - 1) * ido summed
    // over the factors, which is n - 1, so iw starts there and steps down. For n = 16 with factors
    // 4, 4 it goes 15, 12, 0.
    int32_t l2 = n, iw = n - 1;
    for (int32_t k1 = 1; k1 <= nf; ++k1) {
        const int32_t ip = fft->factors[2 + nf - k1], l1 = l2 / ip, ido = n / l2;
        iw -= (ip - 1) * ido;
        float *from = inWork ? ch : c, *to = inWork ? c : ch;
        if (ip == 4) {
            Radf4(ido, l1, from, to, wa + iw, wa + iw + ido, wa + iw + 2 * ido);
            inWork = !inWork;
        } else if (ip == 2) {
            Radf2(ido, l1, from, to, wa + iw);
            inWork = !inWork;
        } else if (ido == 1) {
            // With ido 1 Radfg takes its input from the scratch argument, so the buffers are
            // passed swapped. The result then lies in to, as after the other passes.
            Radfg(ido, ip, l1, to, from, wa + iw); // reads its scratch argument, writes the other
            inWork = !inWork;
        } else {
            // Result and input share a buffer here, so inWork keeps its value.
            Radfg(ido, ip, l1, from, to, wa + iw);
        }
        l2 = l1;
    }
    if (inWork)
        memcpy(c, ch, (size_t)n * sizeof(float));
}

void Backward(const ZetAudioFft *fft, float *c) {
    const int32_t n = fft->size, nf = fft->factors[1];
    float *ch = fft->twiddles;
    const float *wa = fft->twiddles + n;
    bool inWork = false;
    // The mirror of Forward: factors from first to last, with the table offset rising from 0.
    int32_t l1 = 1, iw = 0;
    for (int32_t k1 = 1; k1 <= nf; ++k1) {
        const int32_t ip = fft->factors[1 + k1], l2 = ip * l1, ido = n / l2;
        float *from = inWork ? ch : c, *to = inWork ? c : ch;
        if (ip == 4) {
            Radb4(ido, l1, from, to, wa + iw, wa + iw + ido, wa + iw + 2 * ido);
            inWork = !inWork;
        } else if (ip == 2) {
            Radb2(ido, l1, from, to, wa + iw);
            inWork = !inWork;
        } else if (ip == 3) {
            Radb3(ido, l1, from, to, wa + iw, wa + iw + ido);
            inWork = !inWork;
        } else {
            // The arguments are not swapped, unlike in Forward: with ido 1 Radbg leaves its result
            // in the scratch buffer, and only then does the data change sides.
            Radbg(ido, ip, l1, from, to, wa + iw);
            if (ido == 1)
                inWork = !inWork;
        }
        l1 = l2;
        iw += (ip - 1) * ido;
    }
    if (inWork)
        memcpy(c, ch, (size_t)n * sizeof(float));
}

// The vector form's tables (see ZetAudioFftHalf), in double precision then rounded.
void FillHalfTables(ZetAudioFft *fft) {
    // The tables describe a transform of n / 2 points, with n / 8 butterflies of four points in
    // each stage.
    const int32_t n = fft->size, size = n / 2, quarter = size / 4;
    const ZetAudioFftHalf t = ZetAudioFftHalfTables(fft);
    // Within half, the first n floats are not filled here. Then come n / 4 + 8 cosines, as many
    // sines, and the stage tables; the last eight entries of the first two simply continue the
    // same angles.
    float *cosines = fft->half + n, *sines = cosines + n / 4 + 8, *stages = sines + n / 4 + 8;
    for (int32_t k = 0; k < n / 4 + 8; ++k) {
        cosines[k] = (float)cos(2 * M_PI * k / n);
        sines[k] = (float)sin(2 * M_PI * k / n);
    }
    int32_t stride = 1;
    for (int32_t stage = 0; stage < t.radix4; ++stage, stride *= 4) {
        // A stage has three factors per butterfly, each as a row of cosines and a row of sines, so
        // six rows of quarter floats.
        float *w = stages + stage * 6 * quarter;
        const int32_t span = size / stride; // points of each sub-transform
        for (int32_t at = 0; at < quarter; ++at) {
            // Each factor is repeated stride times in a row. For n = 32, quarter is 4: stage 0 has
            // columns 0 to 3 over a span of 16, stage 1 has stride 4 and column 0 throughout, so
            // all its factors are 1.
            const int32_t column = at / stride;
            for (int32_t k = 1; k < 4; ++k) {
                const double angle = -2 * M_PI * k * column / span;
                w[2 * (k - 1) * quarter + at] = (float)cos(angle);
                w[(2 * k - 1) * quarter + at] = (float)sin(angle);
            }
        }
    }
}

// One block holds n floats of working space, the pass twiddles from n on, and the vector tables
// from 3n on. Allocation and release both compute the size here, so it must depend on n alone.
ZetSizeT TableBytes(int32_t n) {
    return ((ZetSizeT)3 * (ZetSizeT)n + (ZetSizeT)ZetAudioFftHalfFloats(n)) * sizeof(float);
}

// Only prints a note; the transform still runs.
void WarnInPlace(const float *in, const float *out) {
    if (in == out)
        fputs("FFT should not be done in-place\n", stdout);
}

} // namespace

ZetAudioFft *ZetAudioFftConstruct(ZetAudioFft *fft, int32_t n, ZetAllocator *allocator) {
    // All fields the destructor looks at are set before the first return, so destructing after a
    // failed construction frees nothing.
    fft->size = n;
    fft->allocator = allocator;
    fft->twiddles = nullptr;
    fft->half = nullptr;
    if (n < 2)
        return nullptr;
    fft->twiddles = static_cast<float *>(ZetAllocatorAllocate(allocator, TableBytes(n)));
    if (fft->twiddles == nullptr)
        return nullptr;
    // The unused floats at the end of each twiddle slot stay zero.
    memset(fft->twiddles, 0, TableBytes(n));
    Factorise(n, fft->factors);
    FillTwiddles(n, fft->factors, fft->twiddles + n);
    // A null half sends both transforms to the scalar and SSE passes, whatever gVectorForm says.
    // The tables lie in the same block and are not released on their own.
    if (ZetAudioFftHalfFloats(n) > 0) {
        fft->half = fft->twiddles + (size_t)3 * (size_t)n;
        FillHalfTables(fft);
    }
    return fft;
}

void ZetAudioFftDestruct(ZetAudioFft *fft) {
    // The size is computed again from fft->size, so that field must not change after construction.
    // Clearing the pointer makes a second call do nothing.
    if (fft->twiddles != nullptr)
        ZetAllocatorDeallocate(fft->allocator, fft->twiddles, TableBytes(fft->size));
    fft->twiddles = nullptr;
    fft->half = nullptr;
}

void ZetAudioFftForward(ZetAudioFft *fft, const float *in, float *out) {
    WarnInPlace(in, out);
    if (fft->half != nullptr && gVectorForm.load(std::memory_order_relaxed)) {
        ZetAudioFftForwardAvx2(fft, in, out);
        return;
    }
    const int32_t n = fft->size;
    // The whole 1/n is applied here and none in the inverse, so forward followed by inverse
    // returns the input up to rounding. For n = 4 the input 1, 2, 3, 4 gives 2.5, -0.5, 0.5, -0.5:
    // mean, real and imaginary part, half-rate value.
    const float scale = 1.0f / (float)n;
    int32_t i = 0;
    // Four at a time, also in place (each element is read before it is written).
    const __m128 scales = _mm_set1_ps(scale);
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps(out + i, _mm_mul_ps(_mm_loadu_ps(in + i), scales));
    for (; i < n; ++i)
        out[i] = in[i] * scale;
    // The scaled copy in out is transformed where it lies, so in stays unchanged unless it is the
    // same buffer.
    Forward(fft, out);
}

void ZetAudioFftInverse(ZetAudioFft *fft, const float *in, float *out) {
    WarnInPlace(in, out);
    if (fft->half != nullptr && gVectorForm.load(std::memory_order_relaxed)) {
        ZetAudioFftInverseAvx2(fft, in, out);
        return;
    }
    // The passes overwrite their input, so they work on a copy. When both pointers are equal the
    // copy is skipped, since memcpy must not get overlapping ranges.
    if (in != out)
        memcpy(out, in, (size_t)fft->size * sizeof(float));
    Backward(fft, out);
}

// Applies to all objects in the process at once, and affects speed rather than results.
void ZetAudioSelectFftPasses(ZetBool sse2) {
    gPackedPasses.store(sse2 != ZET_FALSE, std::memory_order_relaxed);
}

// Both directions read this flag at the start of a call, so it takes effect with the next
// transform and not within a running one.
void ZetAudioSelectFftVector(ZetBool avx2) {
    gVectorForm.store(avx2 != ZET_FALSE, std::memory_order_relaxed);
}
