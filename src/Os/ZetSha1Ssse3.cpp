// SHA-1 compression with the message schedule computed four words at a time in
// SSSE3 registers; built with a per-function target so the library still runs
// on processors without SSSE3 (the selection never picks it there).
#include "Os/ZetCryptoInternal.h"
#include "Os/ZetSha1Internal.h"

#ifdef ZET_CRYPTO_X86

#include <immintrin.h>

namespace {

__attribute__((target("ssse3"))) inline __m128i RotateLeft(__m128i x, int bits) {
    return _mm_or_si128(_mm_slli_epi32(x, bits), _mm_srli_epi32(x, 32 - bits));
}

} // namespace

// The schedule runs four groups of four words ahead of the rounds, so the
// vector work overlaps the scalar rounds instead of preceding them.
__attribute__((target("ssse3"))) void ZetSha1CompressSsse3(uint32_t *state, const uint8_t *blocks,
                                                            ZetSizeT blockCount) {
    const __m128i byteSwap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    for (; blockCount > 0; --blockCount, blocks += 64) {
        __m128i w[20]; // w[i] holds schedule words 4i .. 4i+3
        alignas(16) uint32_t scheduleWithConstants[80];
        auto store = [&](int i) __attribute__((target("ssse3"))) {
            _mm_store_si128(reinterpret_cast<__m128i *>(scheduleWithConstants + 4 * i),
                            _mm_add_epi32(w[i], _mm_set1_epi32((int)kZetSha1RoundConstants[i / 5])));
        };
        auto expand = [&](int i) __attribute__((target("ssse3"))) {
            if (i < 8) {
                // W[t] = rol1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]); the last lane's W[t-3]
                // is this group's first word, so it is folded in afterwards.
                const __m128i x = _mm_xor_si128(_mm_xor_si128(w[i - 4], _mm_alignr_epi8(w[i - 3], w[i - 4], 8)),
                                                _mm_xor_si128(w[i - 2], _mm_srli_si128(w[i - 1], 4)));
                w[i] = _mm_xor_si128(RotateLeft(x, 1), RotateLeft(_mm_slli_si128(x, 12), 2));
            } else {
                // From t = 32 on: W[t] = rol2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]), four lanes at once.
                const __m128i x = _mm_xor_si128(_mm_xor_si128(_mm_alignr_epi8(w[i - 1], w[i - 2], 8), w[i - 4]),
                                                _mm_xor_si128(w[i - 7], w[i - 8]));
                w[i] = RotateLeft(x, 2);
            }
            store(i);
        };
        for (int i = 0; i < 4; ++i) {
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(blocks + 16 * i)), byteSwap);
            store(i);
        }
        ZetSha1Rounds(state, [&](int t) __attribute__((target("ssse3"))) {
            if ((t & 3) == 0 && t / 4 + 4 < 20)
                expand(t / 4 + 4);
            return scheduleWithConstants[t];
        });
    }
}

#endif
