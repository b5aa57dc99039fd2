// AES with the processor's AES instructions. Built with per-function targets
// so the library runs on any x86-64; the selection installs these only when
// CPUID reports AES-NI (and SSSE3 for the counter mode, VAES with AVX-512 for
// the 512-bit counter mode and generator step).
#include "Os/ZetAesInternal.h"
#include "Os/ZetCryptoInternal.h"

#ifdef ZET_CRYPTO_X86

#include <immintrin.h>

#define ZET_AES_TARGET __attribute__((target("aes")))
#define ZET_AES_CTR_TARGET __attribute__((target("aes,ssse3")))
#define ZET_VAES_TARGET __attribute__((target("aes,ssse3,avx2,avx512f,avx512bw,vaes")))

namespace {

constexpr uint32_t kAesNiRoundConstants[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// SubWord of a key word (in memory byte order) with the key-generation assist;
// with rotate it is SubWord(RotWord(w)).
ZET_AES_TARGET inline uint32_t AesNiSubWord(uint32_t w, bool rotate) {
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
            t = AesNiSubWord(t, true) ^ kAesNiRoundConstants[i / Nk - 1];
        else if (Nk > 6 && i % Nk == 4)
            t = AesNiSubWord(t, false);
        w[i] = w[i - Nk] ^ t;
    }
    memcpy(roundKeys, w, sizeof w);
    ZetCryptoWipe(w, sizeof w);
}

ZET_AES_TARGET inline __m128i LoadKey(const uint8_t *roundKeys, uint32_t round) {
    return _mm_load_si128(reinterpret_cast<const __m128i *>(roundKeys + 16 * round));
}

// One AES-128 round key from the previous one: the running xor of its words
// with the assisted SubWord(RotWord(last word)) ^ rcon.
template <int rcon> [[gnu::always_inline]] ZET_AES_TARGET inline __m128i NextKey128(__m128i key) {
    const __m128i assisted = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(key, rcon), 0xff);
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 8));
    return _mm_xor_si128(key, assisted);
}

// The same from SubWord(RotWord(last word)) ^ rcon formed by a byte shuffle
// that puts the rotated last word in every column and one last AES round
// (ShiftRows leaves four equal columns alone): unlike the key-generation
// assist, that round pipelines with the generator's output blocks.
template <int rcon> [[gnu::always_inline]] ZET_AES_CTR_TARGET inline __m128i NextKey128Pipelined(__m128i key) {
    const __m128i rotated =
        _mm_shuffle_epi8(key, _mm_set_epi8(12, 15, 14, 13, 12, 15, 14, 13, 12, 15, 14, 13, 12, 15, 14, 13));
    const __m128i substituted = _mm_aesenclast_si128(rotated, _mm_set1_epi32(rcon));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 8));
    return _mm_xor_si128(key, substituted);
}

// AES-128 keys are re-expanded on every generator update, so they get the
// register-only schedule.
[[gnu::always_inline]] ZET_AES_TARGET inline void ExpandKey128(uint8_t *roundKeys, __m128i k) {
    auto store = [roundKeys](int round, __m128i value) ZET_AES_TARGET {
        _mm_store_si128(reinterpret_cast<__m128i *>(roundKeys + 16 * round), value);
    };
    store(0, k);
    store(1, k = NextKey128<0x01>(k));
    store(2, k = NextKey128<0x02>(k));
    store(3, k = NextKey128<0x04>(k));
    store(4, k = NextKey128<0x08>(k));
    store(5, k = NextKey128<0x10>(k));
    store(6, k = NextKey128<0x20>(k));
    store(7, k = NextKey128<0x40>(k));
    store(8, k = NextKey128<0x80>(k));
    store(9, k = NextKey128<0x1b>(k));
    store(10, NextKey128<0x36>(k));
}

[[gnu::always_inline]] ZET_AES_CTR_TARGET inline void ExpandKey128Pipelined(uint8_t *roundKeys, __m128i k) {
    auto store = [roundKeys](int round, __m128i value) ZET_AES_CTR_TARGET {
        _mm_store_si128(reinterpret_cast<__m128i *>(roundKeys + 16 * round), value);
    };
    store(0, k);
    store(1, k = NextKey128Pipelined<0x01>(k));
    store(2, k = NextKey128Pipelined<0x02>(k));
    store(3, k = NextKey128Pipelined<0x04>(k));
    store(4, k = NextKey128Pipelined<0x08>(k));
    store(5, k = NextKey128Pipelined<0x10>(k));
    store(6, k = NextKey128Pipelined<0x20>(k));
    store(7, k = NextKey128Pipelined<0x40>(k));
    store(8, k = NextKey128Pipelined<0x80>(k));
    store(9, k = NextKey128Pipelined<0x1b>(k));
    store(10, NextKey128Pipelined<0x36>(k));
}

} // namespace

ZET_AES_TARGET void ZetAesNiExpandKey(uint8_t *roundKeys, const uint8_t *key, ZetSizeT keyLength) {
    if (keyLength == 16)
        ExpandKey128(roundKeys, _mm_loadu_si128(reinterpret_cast<const __m128i *>(key)));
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

namespace {

// Eight counter blocks in flight per step, enough to keep the AES unit busy.
// The counter is kept as one 128-bit host-order number (low half in the low
// lane); while its low half cannot wrap within the step, the eight blocks come
// from vector adds and one byte reversal each, and the next step's counters are
// formed while this step's rounds run. Otherwise the carry goes across all 128
// bits one block at a time, so the output matches the portable routine. The
// input is folded into the last round key, so the final round also does the
// XOR.
template <uint32_t Rounds> struct CtrSteps {
    static constexpr int kWide = 8;

    [[gnu::always_inline]] ZET_AES_CTR_TARGET static inline void Run(const __m128i *keys, const uint8_t *counter,
                                                                     const uint8_t *in, uint8_t *out,
                                                                     ZetSizeT length) {
        const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        __m128i value = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(counter)), reverse);
        alignas(16) uint8_t keystream[16];
        while (length > 0) {
            __m128i b[kWide];
            const uint64_t low = (uint64_t)_mm_cvtsi128_si64(value);
            if (low <= ~0ull - kWide) {
#pragma GCC unroll 8
                for (int j = 0; j < kWide; ++j)
                    b[j] = _mm_xor_si128(_mm_shuffle_epi8(_mm_add_epi64(value, _mm_set_epi64x(0, j)), reverse),
                                         keys[0]);
                value = _mm_add_epi64(value, _mm_set_epi64x(0, kWide));
            } else {
                uint64_t lowHalf = low, highHalf = (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(value, value));
                for (int j = 0; j < kWide; ++j) {
                    b[j] = _mm_xor_si128(
                        _mm_shuffle_epi8(_mm_set_epi64x((long long)highHalf, (long long)lowHalf), reverse), keys[0]);
                    if (++lowHalf == 0)
                        ++highHalf;
                }
                value = _mm_set_epi64x((long long)highHalf, (long long)lowHalf);
            }
#pragma GCC unroll 13
            for (uint32_t r = 1; r < Rounds; ++r) {
#pragma GCC unroll 8
                for (int j = 0; j < kWide; ++j)
                    b[j] = _mm_aesenc_si128(b[j], keys[r]);
            }
            if (length >= 16 * kWide) {
                const auto *src = reinterpret_cast<const __m128i *>(in);
                auto *dst = reinterpret_cast<__m128i *>(out);
#pragma GCC unroll 8
                for (int j = 0; j < kWide; ++j)
                    _mm_storeu_si128(dst + j,
                                     _mm_aesenclast_si128(b[j], _mm_xor_si128(keys[Rounds], _mm_loadu_si128(src + j))));
                length -= 16 * kWide, in += 16 * kWide, out += 16 * kWide;
                continue;
            }
#pragma GCC unroll 8
            for (int j = 0; j < kWide; ++j)
                b[j] = _mm_aesenclast_si128(b[j], keys[Rounds]);
            const ZetSizeT whole = length / 16;
            for (ZetSizeT j = 0; j < whole; ++j)
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out) + j,
                                 _mm_xor_si128(b[j], _mm_loadu_si128(reinterpret_cast<const __m128i *>(in) + j)));
            _mm_store_si128(reinterpret_cast<__m128i *>(keystream), b[whole < kWide ? whole : 0]);
            for (ZetSizeT i = 16 * whole; i < length; ++i)
                out[i] = in[i] ^ keystream[i - 16 * whole];
            length = 0;
        }
        ZetCryptoWipe(keystream, sizeof keystream);
    }
};

} // namespace

// A short tail still computes a whole step (the spare blocks cost no more
// latency than one) and uses what it needs.
ZET_AES_CTR_TARGET void ZetAesNiCtr(const uint8_t *roundKeys, uint32_t rounds, const uint8_t *counter,
                                    const uint8_t *in, uint8_t *out, ZetSizeT length) {
    __m128i keys[15];
    for (uint32_t r = 0; r <= rounds; ++r)
        keys[r] = LoadKey(roundKeys, r);
    if (rounds == 10)
        CtrSteps<10>::Run(keys, counter, in, out, length);
    else if (rounds == 12)
        CtrSteps<12>::Run(keys, counter, in, out, length);
    else
        CtrSteps<14>::Run(keys, counter, in, out, length);
    ZetCryptoWipe(keys, sizeof keys);
}

namespace {

// The generator's rekeying: the two blocks after the output ones go through
// the old schedule first, so their result (XOR provided: the new key and
// counter) is ready while the output blocks still run, and the new schedule is
// expanded aside (Expand) once the first step's rounds are issued, so its
// dependent chain runs beside the later steps instead of holding up the
// first; it replaces the old one at the end. Counters are the 128-bit
// little-endian number plus an offset in the low half (the caller rules out a
// carry), turned into big-endian bytes by one shuffle.
struct Rekey128 {
    __m128i reverse, base, key, counter;
    alignas(16) uint8_t fresh[11 * 16];

    [[gnu::always_inline]] ZET_AES_CTR_TARGET inline Rekey128(const uint8_t *roundKeys, const uint8_t *current,
                                                              const uint8_t *provided, ZetSizeT blocks) {
        reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        base = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(current)), reverse);
        key = Block(roundKeys, blocks + 1);
        counter = Block(roundKeys, blocks + 2);
#pragma GCC unroll 9
        for (uint32_t r = 1; r < 10; ++r) {
            key = _mm_aesenc_si128(key, LoadKey(roundKeys, r));
            counter = _mm_aesenc_si128(counter, LoadKey(roundKeys, r));
        }
        const __m128i last = LoadKey(roundKeys, 10);
        key = _mm_aesenclast_si128(key,
                                   _mm_xor_si128(last, _mm_loadu_si128(reinterpret_cast<const __m128i *>(provided))));
        counter = _mm_aesenclast_si128(
            counter, _mm_xor_si128(last, _mm_loadu_si128(reinterpret_cast<const __m128i *>(provided + 16))));
    }
    [[gnu::always_inline]] ZET_AES_CTR_TARGET inline void Expand() { ExpandKey128Pipelined(fresh, key); }
    // Counter block `offset` after the base, XOR round key 0.
    [[gnu::always_inline]] ZET_AES_CTR_TARGET inline __m128i Block(const uint8_t *roundKeys, ZetSizeT offset) const {
        const __m128i value = _mm_add_epi64(base, _mm_set_epi64x(0, (long long)offset));
        return _mm_xor_si128(_mm_shuffle_epi8(value, reverse), LoadKey(roundKeys, 0));
    }
    [[gnu::always_inline]] ZET_AES_CTR_TARGET inline void Finish(uint8_t *roundKeys, uint8_t *current) {
        memcpy(roundKeys, fresh, sizeof fresh);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(current), counter);
        ZetCryptoWipe(fresh, sizeof fresh);
    }
};

// The continuous test over one step's first `count` blocks, the first compared
// with previous: any equal 32-bit lane flags the step, and only a flagged step
// has its whole blocks compared.
template <int Wide>
[[gnu::always_inline]] ZET_AES_CTR_TARGET inline bool Repeats(const __m128i *b, ZetSizeT count, __m128i previous) {
    __m128i flagged = _mm_cmpeq_epi32(b[0], previous);
#pragma GCC unroll 8
    for (int j = 1; j < Wide; ++j)
        if ((ZetSizeT)j < count)
            flagged = _mm_or_si128(flagged, _mm_cmpeq_epi32(b[j], b[j - 1]));
    if (_mm_movemask_epi8(flagged) == 0)
        return false;
    for (ZetSizeT j = 0; j < count; ++j)
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(b[j], j == 0 ? previous : b[j - 1])) == 0xffff)
            return true;
    return false;
}

// Keystream from counter + 1 into out (length bytes, the last block perhaps
// in part), then the rekeying. Tested: with the continuous test against and
// into lastBlock; a step holding a repeated block is not written, the steps
// before it are wiped, and the result is false.
template <bool Tested>
[[gnu::always_inline]] ZET_AES_CTR_TARGET inline bool NiGenerate(uint8_t *roundKeys, uint8_t counter[16],
                                                                 const uint8_t provided[32], uint8_t *lastBlock,
                                                                 uint8_t *out, ZetSizeT length) {
    constexpr int kWide = 8;
    const ZetSizeT blocks = (length + 15) / 16;
    Rekey128 rekey(roundKeys, counter, provided, blocks);
    const __m128i last = LoadKey(roundKeys, 10);
    __m128i previous = Tested ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(lastBlock)) : _mm_setzero_si128();
    bool passed = true;
    for (ZetSizeT done = 0; done < blocks; done += kWide) {
        __m128i b[kWide];
#pragma GCC unroll 8
        for (int j = 0; j < kWide; ++j)
            b[j] = rekey.Block(roundKeys, done + (ZetSizeT)j + 1);
#pragma GCC unroll 9
        for (uint32_t r = 1; r < 10; ++r) {
            const __m128i k = LoadKey(roundKeys, r);
#pragma GCC unroll 8
            for (int j = 0; j < kWide; ++j)
                b[j] = _mm_aesenc_si128(b[j], k);
        }
#pragma GCC unroll 8
        for (int j = 0; j < kWide; ++j)
            b[j] = _mm_aesenclast_si128(b[j], last);
        if (done == 0)
            rekey.Expand();
        const ZetSizeT count = blocks - done < (ZetSizeT)kWide ? blocks - done : (ZetSizeT)kWide;
        if (Tested && Repeats<kWide>(b, count, previous)) {
            ZetCryptoWipe(out, 16 * done);
            passed = false;
            break;
        }
#pragma GCC unroll 8
        for (int j = 0; j < kWide; ++j) {
            const ZetSizeT at = 16 * (done + (ZetSizeT)j);
            if (at + 16 <= length) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out + at), b[j]);
            } else if (at < length) {
                alignas(16) uint8_t tail[16];
                _mm_store_si128(reinterpret_cast<__m128i *>(tail), b[j]);
                memcpy(out + at, tail, length - at);
                ZetCryptoWipe(tail, sizeof tail);
            }
            if ((ZetSizeT)j + 1 == count)
                previous = b[j];
        }
    }
    if (Tested && passed && blocks > 0)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(lastBlock), previous);
    if (blocks == 0)
        rekey.Expand();
    rekey.Finish(roundKeys, counter);
    return passed;
}

// One block in all four 128-bit lanes (the masked form: GCC 12's plain one
// trips its own uninitialised-value warning).
[[gnu::always_inline]] ZET_VAES_TARGET inline __m512i Broadcast512(__m128i value) {
    return _mm512_maskz_broadcast_i32x4(0xffff, value);
}

// The same on VAES: four counter blocks per 512-bit register, so one step of
// eight registers covers a whole generator request. The block before each one
// comes from one lane shift across two registers; a compare gives four mask
// bits per block, and a block repeats when all four are set.
template <bool Tested>
[[gnu::always_inline]] ZET_VAES_TARGET inline bool VaesGenerate(uint8_t *roundKeys, uint8_t counter[16],
                                                                const uint8_t provided[32], uint8_t *lastBlock,
                                                                uint8_t *out, ZetSizeT length) {
    constexpr int kWide = 8;
    const ZetSizeT blocks = (length + 15) / 16;
    Rekey128 rekey(roundKeys, counter, provided, blocks);
    rekey.Expand();
    const __m512i reverse = Broadcast512(rekey.reverse), base = Broadcast512(rekey.base);
    const __m512i first = Broadcast512(LoadKey(roundKeys, 0)), last = Broadcast512(LoadKey(roundKeys, 10));
    __m512i previous =
        Broadcast512(Tested ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(lastBlock)) : _mm_setzero_si128());
    bool passed = true;
    for (ZetSizeT done = 0; done < blocks; done += 4 * kWide) {
        __m512i b[kWide];
#pragma GCC unroll 8
        for (int j = 0; j < kWide; ++j) {
            const long long offset = (long long)(done + 4 * (ZetSizeT)j + 1);
            const __m512i value =
                _mm512_add_epi64(base, _mm512_set_epi64(0, offset + 3, 0, offset + 2, 0, offset + 1, 0, offset));
            b[j] = _mm512_xor_si512(_mm512_shuffle_epi8(value, reverse), first);
        }
#pragma GCC unroll 9
        for (uint32_t r = 1; r < 10; ++r) {
            const __m512i k = Broadcast512(LoadKey(roundKeys, r));
#pragma GCC unroll 8
            for (int j = 0; j < kWide; ++j)
                b[j] = _mm512_aesenc_epi128(b[j], k);
        }
#pragma GCC unroll 8
        for (int j = 0; j < kWide; ++j)
            b[j] = _mm512_aesenclast_epi128(b[j], last);
        const ZetSizeT count = blocks - done < 4 * (ZetSizeT)kWide ? blocks - done : 4 * (ZetSizeT)kWide;
        if (Tested) {
            // Four bits per block; bits of blocks past the count are dropped.
            uint32_t repeated = 0;
#pragma GCC unroll 8
            for (int j = 0; j < kWide; ++j) {
                const ZetSizeT start = 4 * (ZetSizeT)j;
                if (start < count) {
                    const __m512i before = _mm512_maskz_alignr_epi64(0xff, b[j], j == 0 ? previous : b[j - 1], 6);
                    uint32_t equal = _mm512_cmpeq_epi32_mask(b[j], before);
                    if (count - start < 4)
                        equal &= (1u << (4 * (count - start))) - 1;
                    repeated |= equal & equal >> 1 & equal >> 2 & equal >> 3 & 0x1111u;
                }
            }
            if (repeated != 0) {
                ZetCryptoWipe(out, 16 * done);
                passed = false;
                break;
            }
            previous = b[kWide - 1];
        }
#pragma GCC unroll 8
        for (int j = 0; j < kWide; ++j) {
            const ZetSizeT start = 16 * (done + 4 * (ZetSizeT)j);
            if (start < length) {
                // One mask bit per byte, so a part block is written in place.
                const ZetSizeT left = length - start;
                const __mmask64 bytes = left >= 64 ? ~(__mmask64)0 : ((__mmask64)1 << left) - 1;
                _mm512_mask_storeu_epi8(out + start, bytes, b[j]);
                // The step has passed, so the request's last block may go out.
                if (Tested && left <= 64) {
                    const long long lane = 2 * (long long)((left - 1) / 16);
                    _mm512_mask_storeu_epi64(
                        lastBlock, 0x3,
                        _mm512_maskz_permutexvar_epi64(0xff, _mm512_set_epi64(0, 0, 0, 0, 0, 0, lane + 1, lane), b[j]));
                }
            }
        }
    }
    rekey.Finish(roundKeys, counter);
    return passed;
}

} // namespace

namespace {

// Counter mode on VAES: four counter blocks per 512-bit register, eight
// registers (512 bytes) per step, every round key in a register of its own.
// The caller rules out a carry out of the counter's low 64 bits. The input is
// folded into the last round key as in the 128-bit routine; the last step
// reads and writes whole registers under byte masks.
template <uint32_t Rounds> struct VaesCtrSteps {
    static constexpr int kWide = 8;

    [[gnu::always_inline]] ZET_VAES_TARGET static inline void Run(const uint8_t *roundKeys, __m512i value,
                                                                  const uint8_t *in, uint8_t *out, ZetSizeT length) {
        const __m512i reverse = Broadcast512(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
        const __m512i step = _mm512_set_epi64(0, 4, 0, 4, 0, 4, 0, 4);
        __m512i keys[Rounds + 1];
#pragma GCC unroll 15
        for (uint32_t r = 0; r <= Rounds; ++r)
            keys[r] = Broadcast512(LoadKey(roundKeys, r));
        while (length > 0) {
            __m512i b[kWide];
#pragma GCC unroll 8
            for (int j = 0; j < kWide; ++j) {
                b[j] = _mm512_xor_si512(_mm512_shuffle_epi8(value, reverse), keys[0]);
                value = _mm512_add_epi64(value, step);
            }
#pragma GCC unroll 13
            for (uint32_t r = 1; r < Rounds; ++r) {
#pragma GCC unroll 8
                for (int j = 0; j < kWide; ++j)
                    b[j] = _mm512_aesenc_epi128(b[j], keys[r]);
            }
            if (length >= 64 * kWide) {
#pragma GCC unroll 8
                for (int j = 0; j < kWide; ++j)
                    _mm512_storeu_si512(out + 64 * j,
                                        _mm512_aesenclast_epi128(
                                            b[j], _mm512_xor_si512(keys[Rounds], _mm512_loadu_si512(in + 64 * j))));
                length -= 64 * kWide, in += 64 * kWide, out += 64 * kWide;
                continue;
            }
#pragma GCC unroll 8
            for (int j = 0; j < kWide; ++j) {
                const ZetSizeT start = 64 * (ZetSizeT)j;
                if (start < length) {
                    const ZetSizeT left = length - start;
                    const __mmask64 bytes = left >= 64 ? ~(__mmask64)0 : ((__mmask64)1 << left) - 1;
                    const __m512i data = _mm512_maskz_loadu_epi8(bytes, in + start);
                    _mm512_mask_storeu_epi8(out + start, bytes,
                                            _mm512_aesenclast_epi128(b[j], _mm512_xor_si512(keys[Rounds], data)));
                }
            }
            length = 0;
        }
    }
};

} // namespace

// The 128-bit routine takes a call whose counter's low half wraps, for its
// carry across all 16 bytes.
ZET_VAES_TARGET void ZetAesVaesCtr(const uint8_t *roundKeys, uint32_t rounds, const uint8_t *counter,
                                   const uint8_t *in, uint8_t *out, ZetSizeT length) {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i value = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(counter)), reverse);
    const ZetSizeT blocks = (length + 15) / 16;
    if ((uint64_t)_mm_cvtsi128_si64(value) > ~0ull - blocks) {
        ZetAesNiCtr(roundKeys, rounds, counter, in, out, length);
        return;
    }
    const __m512i first = _mm512_add_epi64(Broadcast512(value), _mm512_set_epi64(0, 3, 0, 2, 0, 1, 0, 0));
    if (rounds == 10)
        VaesCtrSteps<10>::Run(roundKeys, first, in, out, length);
    else if (rounds == 12)
        VaesCtrSteps<12>::Run(roundKeys, first, in, out, length);
    else
        VaesCtrSteps<14>::Run(roundKeys, first, in, out, length);
}

ZET_AES_CTR_TARGET void ZetAesNiCtrAndRekey128(uint8_t *roundKeys, uint8_t counter[16], const uint8_t provided[32],
                                               uint8_t *stream, ZetSizeT blocks) {
    NiGenerate<false>(roundKeys, counter, provided, nullptr, stream, 16 * blocks);
}

ZET_AES_CTR_TARGET ZetBool ZetAesNiGenerate128(uint8_t *roundKeys, uint8_t counter[16], const uint8_t provided[32],
                                               uint8_t lastBlock[16], uint8_t *out, ZetSizeT length) {
    return NiGenerate<true>(roundKeys, counter, provided, lastBlock, out, length);
}

ZET_VAES_TARGET void ZetAesVaesCtrAndRekey128(uint8_t *roundKeys, uint8_t counter[16], const uint8_t provided[32],
                                              uint8_t *stream, ZetSizeT blocks) {
    VaesGenerate<false>(roundKeys, counter, provided, nullptr, stream, 16 * blocks);
}

ZET_VAES_TARGET ZetBool ZetAesVaesGenerate128(uint8_t *roundKeys, uint8_t counter[16], const uint8_t provided[32],
                                              uint8_t lastBlock[16], uint8_t *out, ZetSizeT length) {
    return VaesGenerate<true>(roundKeys, counter, provided, lastBlock, out, length);
}

#endif

#undef ZET_AES_TARGET
#undef ZET_AES_CTR_TARGET
#undef ZET_VAES_TARGET
