// AES with the processor's AES instructions. Built with per-function targets
// so the library runs on any x86-64; the selection installs these only when
// CPUID reports AES-NI (and SSSE3 for the counter mode).
#include "Os/ZetAesInternal.h"
#include "Os/ZetCryptoInternal.h"

#ifdef ZET_CRYPTO_X86

#include <immintrin.h>

#define ZET_AES_TARGET __attribute__((target("aes")))
#define ZET_AES_CTR_TARGET __attribute__((target("aes,ssse3")))

namespace {

constexpr uint32_t kRoundConstants[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// SubWord of a key word (in memory byte order) with the key-generation assist;
// with rotate it is SubWord(RotWord(w)).
ZET_AES_TARGET inline uint32_t SubWord(uint32_t w, bool rotate) {
    const __m128i assisted = _mm_aeskeygenassist_si128(_mm_set_epi32(0, 0, (int)w, 0), 0);
    return (uint32_t)_mm_cvtsi128_si32(rotate ? _mm_shuffle_epi32(assisted, 0x55) : assisted);
}

// One routine per key size: Nk is 4, 6 or 8 key words.
template <int Nk>
ZET_AES_TARGET void ExpandKey(uint8_t *roundKeys, const uint8_t *key) {
    constexpr int total = 4 * (Nk + 7);
    uint32_t w[total];
    memcpy(w, key, 4 * Nk);
    for (int i = Nk; i < total; ++i) {
        uint32_t t = w[i - 1];
        if (i % Nk == 0)
            t = SubWord(t, true) ^ kRoundConstants[i / Nk - 1];
        else if (Nk > 6 && i % Nk == 4)
            t = SubWord(t, false);
        w[i] = w[i - Nk] ^ t;
    }
    memcpy(roundKeys, w, sizeof w);
    ZetCryptoWipe(w, sizeof w);
}

ZET_AES_TARGET inline __m128i LoadKey(const uint8_t *roundKeys, uint32_t round) {
    return _mm_load_si128(reinterpret_cast<const __m128i *>(roundKeys + 16 * round));
}

} // namespace

void ZetAesNiExpandKey(uint8_t *roundKeys, const uint8_t *key, ZetSizeT keyLength) {
    if (keyLength == 16)
        ExpandKey<4>(roundKeys, key);
    else if (keyLength == 24)
        ExpandKey<6>(roundKeys, key);
    else
        ExpandKey<8>(roundKeys, key);
}

ZET_AES_TARGET void ZetAesNiEncryptBlock(const uint8_t *roundKeys, uint32_t rounds, const uint8_t *in, uint8_t *out) {
    __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)), LoadKey(roundKeys, 0));
    for (uint32_t r = 1; r < rounds; ++r)
        x = _mm_aesenc_si128(x, LoadKey(roundKeys, r));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_aesenclast_si128(x, LoadKey(roundKeys, rounds)));
}

ZET_AES_TARGET void ZetAesNiDeriveDecryptKey(uint8_t *decryptKeys, const uint8_t *encryptKeys, uint32_t rounds) {
    for (uint32_t r = 0; r <= rounds; ++r) {
        __m128i k = LoadKey(encryptKeys, rounds - r);
        if (r != 0 && r != rounds)
            k = _mm_aesimc_si128(k);
        _mm_store_si128(reinterpret_cast<__m128i *>(decryptKeys + 16 * r), k);
    }
}

ZET_AES_TARGET void ZetAesNiDecryptBlock(const uint8_t *roundKeys, uint32_t rounds, const uint8_t *in, uint8_t *out) {
    __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)), LoadKey(roundKeys, 0));
    for (uint32_t r = 1; r < rounds; ++r)
        x = _mm_aesdec_si128(x, LoadKey(roundKeys, r));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_aesdeclast_si128(x, LoadKey(roundKeys, rounds)));
}

// Four counter blocks per step. The counter is kept as two host-order halves
// and carried across all 128 bits, so the output matches the portable routine
// even where the low 64 bits wrap; a shuffle turns each into big-endian bytes.
ZET_AES_CTR_TARGET void ZetAesNiCtr(const uint8_t *roundKeys, uint32_t rounds, const uint8_t *counter,
                                    const uint8_t *in, uint8_t *out, ZetSizeT length) {
    const __m128i byteSwap = _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    __m128i keys[15];
    for (uint32_t r = 0; r <= rounds; ++r)
        keys[r] = LoadKey(roundKeys, r);
    uint64_t high = 0, low = 0;
    for (int i = 0; i < 8; ++i) {
        high = high << 8 | counter[i];
        low = low << 8 | counter[8 + i];
    }
    auto next = [&]() ZET_AES_CTR_TARGET {
        const __m128i block = _mm_shuffle_epi8(_mm_set_epi64x((long long)low, (long long)high), byteSwap);
        if (++low == 0)
            ++high;
        return _mm_xor_si128(block, keys[0]);
    };
    for (; length >= 64; length -= 64, in += 64, out += 64) {
        __m128i b0 = next(), b1 = next(), b2 = next(), b3 = next();
        for (uint32_t r = 1; r < rounds; ++r) {
            b0 = _mm_aesenc_si128(b0, keys[r]);
            b1 = _mm_aesenc_si128(b1, keys[r]);
            b2 = _mm_aesenc_si128(b2, keys[r]);
            b3 = _mm_aesenc_si128(b3, keys[r]);
        }
        const auto *src = reinterpret_cast<const __m128i *>(in);
        auto *dst = reinterpret_cast<__m128i *>(out);
        _mm_storeu_si128(dst, _mm_xor_si128(_mm_aesenclast_si128(b0, keys[rounds]), _mm_loadu_si128(src)));
        _mm_storeu_si128(dst + 1, _mm_xor_si128(_mm_aesenclast_si128(b1, keys[rounds]), _mm_loadu_si128(src + 1)));
        _mm_storeu_si128(dst + 2, _mm_xor_si128(_mm_aesenclast_si128(b2, keys[rounds]), _mm_loadu_si128(src + 2)));
        _mm_storeu_si128(dst + 3, _mm_xor_si128(_mm_aesenclast_si128(b3, keys[rounds]), _mm_loadu_si128(src + 3)));
    }
    while (length > 0) {
        __m128i b = next();
        for (uint32_t r = 1; r < rounds; ++r)
            b = _mm_aesenc_si128(b, keys[r]);
        b = _mm_aesenclast_si128(b, keys[rounds]);
        if (length >= 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                             _mm_xor_si128(b, _mm_loadu_si128(reinterpret_cast<const __m128i *>(in))));
            length -= 16, in += 16, out += 16;
            continue;
        }
        alignas(16) uint8_t keystream[16];
        _mm_store_si128(reinterpret_cast<__m128i *>(keystream), b);
        for (ZetSizeT i = 0; i < length; ++i)
            out[i] = in[i] ^ keystream[i];
        ZetCryptoWipe(keystream, sizeof keystream);
        length = 0;
    }
    ZetCryptoWipe(keys, sizeof keys);
}

#endif
