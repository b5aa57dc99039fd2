// SHA-1 compression on the processor's SHA extensions: four rounds and the
// message schedule per instruction. Built with a per-function target, so the
// library still runs on processors without them (the selection never picks it
// there).
#include "Os/ZetCryptoInternal.h"
#include "Os/ZetSha1Internal.h"

#ifdef ZET_CRYPTO_X86

#include <immintrin.h>

#include <utility>

#define ZET_SHA_NI_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace {

// The registers of one block: a..d, the a..d that the next group's e is taken
// from, and the schedule words of four groups.
struct Block {
    __m128i abcd, previous, m[4];
};

// Group g of the 20 four-round groups works on schedule words 4g..4g+3, held in
// m[g % 4]. While it runs, the words of groups g+1..g+3 are advanced: msg1
// starts group g+3, the xor adds group g+2's W[t-8] term and msg2 ends group
// g+1 with its W[t-3] term.
template <int g>
[[gnu::always_inline]] ZET_SHA_NI_TARGET inline void Group(Block &k, const uint8_t *block, __m128i e,
                                                          __m128i byteSwap) {
    if constexpr (g < 4)
        k.m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + 16 * g)), byteSwap);
    __m128i input;
    if constexpr (g == 0)
        input = _mm_add_epi32(e, k.m[0]);
    else
        input = _mm_sha1nexte_epu32(k.previous, k.m[g % 4]);
    k.previous = k.abcd;
    if constexpr (g >= 3 && g <= 18)
        k.m[(g + 1) % 4] = _mm_sha1msg2_epu32(k.m[(g + 1) % 4], k.m[g % 4]);
    k.abcd = _mm_sha1rnds4_epu32(k.abcd, input, g / 5);
    if constexpr (g >= 1 && g <= 16)
        k.m[(g + 3) % 4] = _mm_sha1msg1_epu32(k.m[(g + 3) % 4], k.m[g % 4]);
    if constexpr (g >= 2 && g <= 17)
        k.m[(g + 2) % 4] = _mm_xor_si128(k.m[(g + 2) % 4], k.m[g % 4]);
}

template <int... g>
[[gnu::always_inline]] ZET_SHA_NI_TARGET inline void Groups(Block &k, const uint8_t *block, __m128i e,
                                                             __m128i byteSwap, std::integer_sequence<int, g...>) {
    (Group<g>(k, block, e, byteSwap), ...);
}

} // namespace

ZET_SHA_NI_TARGET void ZetSha1CompressShaNi(uint32_t *state, const uint8_t *blocks, ZetSizeT blockCount) {
    // Reverses the 16 bytes: big-endian words, word 0 in the top lane.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    Block k;
    k.abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1b);
    __m128i e = _mm_set_epi32((int)state[4], 0, 0, 0);
    for (; blockCount > 0; --blockCount, blocks += 64) {
        const __m128i abcdSaved = k.abcd;
        Groups(k, blocks, e, byteSwap, std::make_integer_sequence<int, 20>{});
        e = _mm_sha1nexte_epu32(k.previous, e);
        k.abcd = _mm_add_epi32(k.abcd, abcdSaved);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_shuffle_epi32(k.abcd, 0x1b));
    state[4] = (uint32_t)_mm_extract_epi32(e, 3);
}

#endif

#undef ZET_SHA_NI_TARGET
