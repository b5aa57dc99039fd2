// The table-driven AES, the portable counter mode, the implementation table
// with its selection, and the known-answer self-test. The table is written only
// at crypto module start and stop, when no context is in use.
#include "Os/ZetAes.h"

#include "Os/ZetAesInternal.h"
#include "Os/ZetCpu.h"
#include "Os/ZetCryptoInternal.h"

#include <bit>

namespace {

// Provides AES key setup, single blocks, counter mode and a generator step that replaces its own
// key, all through one table of function pointers. Selection fills that table with portable or
// processor-specific routines and keeps it only if the self-test passes; until then the entry
// points that need a routine refuse to work. A context is first given an encryption key, from
// which a decryption context can be derived. The generator functions use a fused routine when one
// exists and the counter allows it, and otherwise build the same step from counter mode and key
// expansion.
constexpr uint8_t GfMultiply(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    // Shift-and-add multiplication: each set bit of b adds, by XOR, the current doubling of a.
    for (; b != 0; b >>= 1) {
        if (b & 1)
            product ^= a;
        // Doubling reduces by the AES polynomial when the top bit falls out: 0x80 becomes 0x100,
        // which the cast and 0x1b turn into 0x1b.
        a = (uint8_t)((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
    }
    return product;
}

// Words hold a column with its first byte on top. Table k of each set is table 0 rotated right by
// 8 * k bits, so a byte from row k is looked up without rotating at run time.
struct AesTables {
    uint8_t sbox[256];
    uint8_t inverseSbox[256];
    uint32_t encrypt[4][256]; // round tables: S-box, MixColumns, one rotation each
    uint32_t decrypt[4][256]; // inverse S-box, InvMixColumns
};

// Evaluated at compile time for kTables. The second loop needs inverseSbox complete, and the first
// fills it in S-box order rather than index order, so the loops cannot be merged.
constexpr AesTables MakeTables() {
    AesTables t{};
    for (int x = 0; x < 256; ++x) {
        uint8_t inverse = 0;
        // Searches for the multiplicative inverse by trial. Zero has none and keeps 0, which makes
        // its S-box entry 0x63.
        for (int y = 1; y < 256 && x != 0; ++y)
            if (GfMultiply((uint8_t)x, (uint8_t)y) == 1)
                inverse = (uint8_t)y;
        // The affine step of the S-box. For x = 1 the inverse is 1, the rotations XOR to 0x1f, and
        // 0x1f ^ 0x63 gives 0x7c.
        const uint8_t s = (uint8_t)(inverse ^ std::rotl(inverse, 1) ^ std::rotl(inverse, 2) ^ std::rotl(inverse, 3) ^
                                    std::rotl(inverse, 4) ^ 0x63);
        t.sbox[x] = s;
        t.inverseSbox[s] = (uint8_t)x;
    }
    for (int x = 0; x < 256; ++x) {
        const uint8_t s = t.sbox[x], i = t.inverseSbox[x];
        // One MixColumns column scaled by the S-box output. For x = 0, s is 0x63, twice it is 0xc6
        // and three times it is 0xa5, so e is 0xc66363a5 and table 1 holds 0xa5c66363.
        const uint32_t e = (uint32_t)GfMultiply(s, 2) << 24 | (uint32_t)s << 16 | (uint32_t)s << 8 | GfMultiply(s, 3);
        const uint32_t d = (uint32_t)GfMultiply(i, 14) << 24 | (uint32_t)GfMultiply(i, 9) << 16 |
                           (uint32_t)GfMultiply(i, 13) << 8 | GfMultiply(i, 11);
        for (int k = 0; k < 4; ++k) {
            t.encrypt[k][x] = std::rotr(e, 8 * k);
            t.decrypt[k][x] = std::rotr(d, 8 * k);
        }
    }
    return t;
}

constexpr AesTables kTables = MakeTables();
// Successive doublings in the AES field. AES-128 uses all ten, its last index being 43 / 4 - 1 =
// 9; longer keys need fewer.
constexpr uint8_t kRoundConstants[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// Assembles the word from bytes, so the result does not depend on the host's byte order and p
// needs no alignment.
uint32_t LoadWord(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void StoreWord(uint8_t *p, uint32_t w) {
    p[0] = (uint8_t)(w >> 24);
    p[1] = (uint8_t)(w >> 16);
    p[2] = (uint8_t)(w >> 8);
    p[3] = (uint8_t)w;
}

uint32_t SubWord(uint32_t w) {
    const uint8_t *s = kTables.sbox;
    return (uint32_t)s[w >> 24] << 24 | (uint32_t)s[(w >> 16) & 255] << 16 | (uint32_t)s[(w >> 8) & 255] << 8 |
           s[w & 255];
}

// Expects a key length of 16, 24 or 32, which ZetAesSetEncryptKey checks. These give 44, 52 or 60
// words, and 60 is the size of w.
void TableExpandKey(uint8_t *roundKeys, const uint8_t *key, ZetSizeT keyLength) {
    const ZetSizeT nk = keyLength / 4, total = 4 * (nk + 7);
    uint32_t w[60];
    for (ZetSizeT i = 0; i < nk; ++i)
        w[i] = LoadWord(key + 4 * i);
    for (ZetSizeT i = nk; i < total; ++i) {
        uint32_t t = w[i - 1];
        // The first word of each key-sized group is rotated, substituted and given a round
        // constant. Only 32-byte keys (nk = 8) have a second substitution, in the middle of the
        // group.
        if (i % nk == 0)
            t = SubWord(std::rotl(t, 8)) ^ (uint32_t)kRoundConstants[i / nk - 1] << 24;
        else if (nk > 6 && i % nk == 4)
            t = SubWord(t);
        w[i] = w[i - nk] ^ t;
    }
    for (ZetSizeT i = 0; i < total; ++i)
        StoreWord(roundKeys + 4 * i, w[i]);
    // The words are the whole key schedule, so no copy may stay on the stack.
    ZetCryptoWipe(w, sizeof w);
}

// The input is loaded completely before the first store, so in and out may be the same block.
void TableEncryptBlock(const uint8_t *rk, uint32_t rounds, const uint8_t *in, uint8_t *out) {
    const auto &te = kTables.encrypt;
    uint32_t s0 = LoadWord(in) ^ LoadWord(rk), s1 = LoadWord(in + 4) ^ LoadWord(rk + 4),
             s2 = LoadWord(in + 8) ^ LoadWord(rk + 8), s3 = LoadWord(in + 12) ^ LoadWord(rk + 12);
    // Covers all rounds but the last: nine passes for AES-128, where rounds is 10.
    for (uint32_t r = 1; r < rounds; ++r) {
        rk += 16;
        // Taking each row's byte from the next column performs ShiftRows, while the tables do
        // SubBytes and MixColumns in the same lookup.
        const uint32_t t0 = te[0][s0 >> 24] ^ te[1][(s1 >> 16) & 255] ^ te[2][(s2 >> 8) & 255] ^ te[3][s3 & 255] ^
                            LoadWord(rk);
        const uint32_t t1 = te[0][s1 >> 24] ^ te[1][(s2 >> 16) & 255] ^ te[2][(s3 >> 8) & 255] ^ te[3][s0 & 255] ^
                            LoadWord(rk + 4);
        const uint32_t t2 = te[0][s2 >> 24] ^ te[1][(s3 >> 16) & 255] ^ te[2][(s0 >> 8) & 255] ^ te[3][s1 & 255] ^
                            LoadWord(rk + 8);
        const uint32_t t3 = te[0][s3 >> 24] ^ te[1][(s0 >> 16) & 255] ^ te[2][(s1 >> 8) & 255] ^ te[3][s2 & 255] ^
                            LoadWord(rk + 12);
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 16;
    const uint8_t *s = kTables.sbox;
    // The last round has no MixColumns, so it uses the plain S-box. The lambda sees rk after its
    // final advance.
    auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, int word) {
        StoreWord(out + 4 * word, ((uint32_t)s[a >> 24] << 24 | (uint32_t)s[(b >> 16) & 255] << 16 |
                                   (uint32_t)s[(c >> 8) & 255] << 8 | s[d & 255]) ^
                                      LoadWord(rk + 4 * word));
    };
    last(s0, s1, s2, s3, 0);
    last(s1, s2, s3, s0, 1);
    last(s2, s3, s0, s1, 2);
    last(s3, s0, s1, s2, 3);
}

// Prepares keys for a decryption with the same round structure as encryption: the order is
// reversed and the inner keys pass through InvMixColumns. The two buffers must not overlap, since
// the first key written comes from the last one read in.
void TableDeriveDecryptKey(uint8_t *decryptKeys, const uint8_t *encryptKeys, uint32_t rounds) {
    const auto &td = kTables.decrypt;
    const uint8_t *s = kTables.sbox;
    for (uint32_t r = 0; r <= rounds; ++r) {
        for (int i = 0; i < 4; ++i) {
            uint32_t w = LoadWord(encryptKeys + 16 * (rounds - r) + 4 * i);
            // The decrypt tables start with the inverse S-box, so applying the S-box first cancels
            // it and leaves InvMixColumns alone. With 10 rounds, keys 0 and 10 are only swapped.
            if (r != 0 && r != rounds)
                w = td[0][s[w >> 24]] ^ td[1][s[(w >> 16) & 255]] ^ td[2][s[(w >> 8) & 255]] ^ td[3][s[w & 255]];
            StoreWord(decryptKeys + 16 * r + 4 * i, w);
        }
    }
}

void TableDecryptBlock(const uint8_t *rk, uint32_t rounds, const uint8_t *in, uint8_t *out) {
    const auto &td = kTables.decrypt;
    uint32_t s0 = LoadWord(in) ^ LoadWord(rk), s1 = LoadWord(in + 4) ^ LoadWord(rk + 4),
             s2 = LoadWord(in + 8) ^ LoadWord(rk + 8), s3 = LoadWord(in + 12) ^ LoadWord(rk + 12);
    for (uint32_t r = 1; r < rounds; ++r) {
        rk += 16;
        // The columns run s0, s3, s2, s1, the opposite direction to encryption, which undoes
        // ShiftRows.
        const uint32_t t0 = td[0][s0 >> 24] ^ td[1][(s3 >> 16) & 255] ^ td[2][(s2 >> 8) & 255] ^ td[3][s1 & 255] ^
                            LoadWord(rk);
        const uint32_t t1 = td[0][s1 >> 24] ^ td[1][(s0 >> 16) & 255] ^ td[2][(s3 >> 8) & 255] ^ td[3][s2 & 255] ^
                            LoadWord(rk + 4);
        const uint32_t t2 = td[0][s2 >> 24] ^ td[1][(s1 >> 16) & 255] ^ td[2][(s0 >> 8) & 255] ^ td[3][s3 & 255] ^
                            LoadWord(rk + 8);
        const uint32_t t3 = td[0][s3 >> 24] ^ td[1][(s2 >> 16) & 255] ^ td[2][(s1 >> 8) & 255] ^ td[3][s0 & 255] ^
                            LoadWord(rk + 12);
        s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    rk += 16;
    const uint8_t *s = kTables.inverseSbox;
    auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, int word) {
        StoreWord(out + 4 * word, ((uint32_t)s[a >> 24] << 24 | (uint32_t)s[(b >> 16) & 255] << 16 |
                                   (uint32_t)s[(c >> 8) & 255] << 8 | s[d & 255]) ^
                                      LoadWord(rk + 4 * word));
    };
    last(s0, s3, s2, s1, 0);
    last(s1, s0, s3, s2, 1);
    last(s2, s1, s0, s3, 2);
    last(s3, s2, s1, s0, 3);
}

// All null until a selection succeeds; the public functions test the entry they need before
// calling it.
ZetAesKernels gActive = {};
ZetCryptoImplementation gForced = ZET_CRYPTO_IMPLEMENTATION_AUTO;

// One block at a time through the active block cipher; the whole 16-byte
// counter carries, as in the AES-NI routine.
void PortableCtr(const uint8_t *roundKeys, uint32_t rounds, const uint8_t *counter, const uint8_t *in, uint8_t *out,
                 ZetSizeT length) {
    // The counter is advanced in a local copy, so the caller's block stays as it was.
    uint8_t block[16], keystream[16];
    memcpy(block, counter, sizeof block);
    while (length > 0) {
        gActive.encryptBlock(roundKeys, rounds, block, keystream);
        // A final partial block uses only the front of its keystream: 20 bytes take 16, then 4.
        const ZetSizeT n = length < 16 ? length : 16;
        for (ZetSizeT i = 0; i < n; ++i)
            out[i] = in[i] ^ keystream[i];
        in += n;
        out += n;
        length -= n;
        // Big-endian increment that moves left only while a byte wraps to 0: an ending of 00 ff
        // becomes 01 00, and sixteen ff bytes wrap to zero.
        for (int i = 15; i >= 0 && ++block[i] == 0; --i) {
        }
    }
    ZetCryptoWipe(keystream, sizeof keystream);
}

// The two null entries are the fused generator routines, so KernelServes sends their callers down
// the composed path.
constexpr ZetAesKernels kTableKernels = {TableExpandKey, TableEncryptBlock, TableDeriveDecryptKey, TableDecryptBlock,
                                         PortableCtr, nullptr, nullptr};

// Round key counts of 11, 13 and 15 belong to 16, 24 and 32 byte keys. A destructed context has a
// null pointer and count 0 and is refused.
bool IsKeyed(const ZetAes *context) {
    return context->roundKeys != nullptr &&
           (context->roundKeyCount == 11 || context->roundKeyCount == 13 || context->roundKeyCount == 15);
}

// Skips up to 15 bytes of storage to reach a 16-byte boundary: an address ending in 5 moves on by
// 11, an aligned one by 0. The result points into the context itself, so a bytewise copy of a
// context would still refer to the original's keys.
uint8_t *AlignedRoundKeys(ZetAes *context) {
    const auto address = reinterpret_cast<uintptr_t>(context->storage);
    return context->storage + ((16 - (address & 15)) & 15);
}

} // namespace

ZetAes *ZetAesSetEncryptKey(ZetAes *context, const uint8_t *key, ZetSizeT keyLength) {
    if (gActive.expandKey == nullptr || (keyLength != 16 && keyLength != 24 && keyLength != 32))
        return nullptr;
    context->roundKeys = AlignedRoundKeys(context);
    // One more than the number of rounds: 16 / 4 + 7 = 11 keys for 10 rounds. Callers of the
    // kernels therefore pass the count minus 1.
    context->roundKeyCount = (uint32_t)(keyLength / 4 + 7);
    gActive.expandKey(context->roundKeys, key, keyLength);
    return context;
}

ZetAes *ZetAesSetDecryptKey(ZetAes *decryption, const ZetAes *encryption) {
    if (gActive.deriveDecryptKey == nullptr || !IsKeyed(encryption))
        return nullptr;
    const uint32_t count = encryption->roundKeyCount;
    // Deriving into a separate buffer lets decryption and encryption be the same context. It holds
    // 15 round keys, the largest count.
    alignas(16) uint8_t derived[15 * 16];
    gActive.deriveDecryptKey(derived, encryption->roundKeys, count - 1);
    decryption->roundKeys = AlignedRoundKeys(decryption);
    decryption->roundKeyCount = count;
    memcpy(decryption->roundKeys, derived, 16 * count);
    ZetCryptoWipe(derived, sizeof derived);
    return decryption;
}

void ZetAesDestruct(ZetAes *context) { ZetCryptoWipe(context, sizeof *context); }

ZetBool ZetAesEncryptBlock(const ZetAes *context, const uint8_t in[16], uint8_t out[16]) {
    if (gActive.encryptBlock == nullptr || !IsKeyed(context))
        return ZET_FALSE;
    gActive.encryptBlock(context->roundKeys, context->roundKeyCount - 1, in, out);
    return ZET_TRUE;
}

ZetBool ZetAesDecryptBlock(const ZetAes *decryption, const uint8_t in[16], uint8_t out[16]) {
    if (gActive.decryptBlock == nullptr || !IsKeyed(decryption))
        return ZET_FALSE;
    gActive.decryptBlock(decryption->roundKeys, decryption->roundKeyCount - 1, in, out);
    return ZET_TRUE;
}

// The counter is read but not advanced; to continue a message, the caller moves it on with
// ZetAesCounterAdd. Length 0 succeeds without calling the kernel.
ZetBool ZetAesCtrProcess(const ZetAes *context, const uint8_t counter[16], const uint8_t *in, uint8_t *out,
                         ZetSizeT length) {
    if (gActive.ctr == nullptr || !IsKeyed(context))
        return ZET_FALSE;
    if (length > 0)
        gActive.ctr(context->roundKeys, context->roundKeyCount - 1, counter, in, out, length);
    return ZET_TRUE;
}

// Adds to the block as one big-endian number, with count carrying what is left over. Adding 2 to
// an ending of 01 ff gives 0x101, so 01 is stored and 1 carried, and the ending becomes 02 01.
void ZetAesCounterAdd(uint8_t block[16], uint64_t count) {
    for (int i = 15; i >= 0 && count != 0; --i) {
        count += block[i];
        block[i] = (uint8_t)count;
        count >>= 8;
    }
}

namespace {

// The generator works only with 16-byte keys, which is why the code below can pass 10 rounds and a
// key length of 16 as constants.
bool IsGeneratorKey(const ZetAes *context) {
    return gActive.ctr != nullptr && IsKeyed(context) && context->roundKeyCount == 11;
}

// Whether a fused kernel may run: one exists and the counter's low half does
// not wrap within the step.
bool KernelServes(const void *kernel, const uint8_t counter[16], ZetSizeT blocks) {
    uint64_t low;
    memcpy(&low, counter + 8, sizeof low);
    low = __builtin_bswap64(low);
    // A step uses the values counter + 1 to counter + blocks + 2, the last two for the new key and
    // counter. For 4 blocks the low half may be at most UINT64_MAX - 6; above that the composed
    // path carries into the high half.
    return kernel != nullptr && low <= UINT64_MAX - (blocks + 2);
}

// The rekeying by composition: counter mode over provided from next gives the
// new key and counter already XORed.
void ComposedRekey(ZetAes *context, const uint8_t next[16], const uint8_t provided[32], uint8_t counter[16]) {
    uint8_t temp[32];
    // All 32 bytes must be produced before expandKey overwrites the round keys that encrypt them.
    // The first half becomes the key, the second the counter.
    gActive.ctr(context->roundKeys, 10, next, provided, temp, sizeof temp);
    gActive.expandKey(context->roundKeys, temp, 16);
    memcpy(counter, temp + 16, 16);
    ZetCryptoWipe(temp, sizeof temp);
}

// Whether any block equals the one before it (the first: before).
bool RepeatsABlock(const uint8_t before[16], const uint8_t *blocks, ZetSizeT count) {
    uint64_t previous[2], block[2];
    memcpy(previous, before, 16);
    bool repeated = false;
    for (ZetSizeT i = 0; i < count; ++i) {
        memcpy(block, blocks + 16 * i, 16);
        // Differences are gathered without leaving the loop at a match, so the number of steps
        // depends on count alone.
        repeated |= ((block[0] ^ previous[0]) | (block[1] ^ previous[1])) == 0;
        previous[0] = block[0];
        previous[1] = block[1];
    }
    return repeated;
}

} // namespace

// Fills stream with blocks of keystream, then replaces key and counter, so a repeat call continues
// from new ones. With blocks at 0 it only rekeys.
ZetBool ZetAesCtrAndRekey(ZetAes *context, uint8_t counter[16], const uint8_t provided[32], uint8_t *stream,
                          ZetSizeT blocks) {
    if (!IsGeneratorKey(context))
        return ZET_FALSE;
    if (KernelServes(reinterpret_cast<const void *>(gActive.ctrAndRekey128), counter, blocks)) {
        gActive.ctrAndRekey128(context->roundKeys, counter, provided, stream, blocks);
        return ZET_TRUE;
    }
    // Counter mode over zeros gives the bare keystream.
    uint8_t next[16];
    memcpy(next, counter, sizeof next);
    // The stored counter is the last value used, so output starts one above it.
    ZetAesCounterAdd(next, 1);
    if (blocks > 0) {
        memset(stream, 0, 16 * blocks);
        gActive.ctr(context->roundKeys, 10, next, stream, stream, 16 * blocks);
    }
    // Moves past the output: with 3 blocks the stream used counter + 1 to + 3, and the rekeying
    // takes + 4 and + 5.
    ZetAesCounterAdd(next, blocks);
    ComposedRekey(context, next, provided, counter);
    ZetCryptoWipe(next, sizeof next);
    return ZET_TRUE;
}

// Like ZetAesCtrAndRekey, but for a length in bytes and with a check that no block equals its
// predecessor. lastBlock carries the comparison from one call to the next, so the caller must keep
// it with the key and counter.
ZetBool ZetAesGenerate(ZetAes *context, uint8_t counter[16], const uint8_t provided[32], uint8_t lastBlock[16],
                       uint8_t *out, ZetSizeT length) {
    if (!IsGeneratorKey(context))
        return ZET_FALSE;
    // Rounds up to whole blocks: 20 bytes need 2.
    const ZetSizeT blocks = (length + 15) / 16;
    if (KernelServes(reinterpret_cast<const void *>(gActive.generate128), counter, blocks))
        return gActive.generate128(context->roundKeys, counter, provided, lastBlock, out, length);
    // Eight blocks at a time through the counter mode, each step tested before
    // it is written.
    uint8_t next[16];
    alignas(16) uint8_t step[8 * 16];
    memcpy(next, counter, sizeof next);
    ZetAesCounterAdd(next, 1);
    bool passed = true;
    for (ZetSizeT done = 0; passed && done < length; done += sizeof step) {
        // For 200 bytes the steps are 128 and then 72 bytes, and the 72 are cut from 5 full
        // blocks.
        const ZetSizeT bytes = length - done < sizeof step ? length - done : sizeof step;
        const ZetSizeT stepBlocks = (bytes + 15) / 16;
        memset(step, 0, 16 * stepBlocks);
        gActive.ctr(context->roundKeys, 10, next, step, step, 16 * stepBlocks);
        ZetAesCounterAdd(next, stepBlocks);
        passed = !RepeatsABlock(lastBlock, step, stepBlocks);
        if (passed) {
            memcpy(out + done, step, bytes);
            // The whole last block is kept, even if only part of it was given out, so the next
            // step is compared across the boundary.
            memcpy(lastBlock, step + 16 * (stepBlocks - 1), 16);
        } else {
            // The failing step was not copied out; this removes the output of the steps before it.
            ZetCryptoWipe(out, done);
        }
    }
    // After a repeat, this path leaves the key and counter as they were and returns false.
    if (passed)
        ComposedRekey(context, next, provided, counter);
    ZetCryptoWipe(next, sizeof next);
    ZetCryptoWipe(step, sizeof step);
    return passed;
}

// Only records the choice; it takes effect at the next ZetAesSelectImplementation.
void ZetAesForceImplementation(ZetCryptoImplementation implementation) { gForced = implementation; }

ZetBool ZetAesSelectImplementation(void) {
    bool possible;
    const bool accelerated = ZetCryptoUseAccelerated(gForced, ZetProcessorHasAes(), &possible);
    // Cleared first, so a choice that is not possible leaves no cipher active instead of the
    // previous one.
    gActive = {};
    if (!possible)
        return ZET_FALSE;
    gActive = kTableKernels;
#ifdef ZET_CRYPTO_X86
    // AES-NI serves single blocks and keys in either case. Without SSSE3, counter mode is the
    // portable loop over the AES-NI block routine and there are no fused routines; with it, the
    // VAES routines are preferred if the processor has them and VECTOR is not forced.
    if (accelerated)
        gActive = ZetProcessorHasSsse3()
                      ? ZetAesKernels{ZetAesNiExpandKey, ZetAesNiEncryptBlock, ZetAesNiDeriveDecryptKey,
                                      ZetAesNiDecryptBlock,
                                      gForced != ZET_CRYPTO_IMPLEMENTATION_VECTOR && ZetProcessorHasVaes512()
                                          ? ZetAesVaesCtr
                                          : ZetAesNiCtr,
                                      gForced != ZET_CRYPTO_IMPLEMENTATION_VECTOR && ZetProcessorHasVaes512()
                                          ? ZetAesVaesCtrAndRekey128
                                          : ZetAesNiCtrAndRekey128,
                                      gForced != ZET_CRYPTO_IMPLEMENTATION_VECTOR && ZetProcessorHasVaes512()
                                          ? ZetAesVaesGenerate128
                                          : ZetAesNiGenerate128}
                      : ZetAesKernels{ZetAesNiExpandKey, ZetAesNiEncryptBlock, ZetAesNiDeriveDecryptKey,
                                      ZetAesNiDecryptBlock, PortableCtr, nullptr, nullptr};
#endif
    // The test calls the public functions, which go through gActive, so the table has to be in
    // place before the test and is withdrawn if it fails.
    if (!ZetAesSelfTest()) {
        gActive = {};
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void ZetAesResetImplementation(void) { gActive = {}; }

// Null if nothing is selected or the selection has no fused routine. Calling the result directly
// bypasses the key size and counter wrap checks of ZetAesCtrAndRekey.
ZetAesCtrAndRekeyFunction ZetAesActiveCtrAndRekey(void) { return gActive.ctrAndRekey128; }

ZetAesCtrFunction ZetAesActiveCtr(void) { return gActive.ctr; }

ZetBool ZetAesIsAccelerated(void) {
#ifdef ZET_CRYPTO_X86
    // Judged by the counter-mode routine alone, so AES-NI blocks paired with PortableCtr give
    // false.
    return gActive.ctr == ZetAesNiCtr || gActive.ctr == ZetAesVaesCtr;
#else
    return ZET_FALSE;
#endif
}

// Tests whichever routines are active with known answers for all three key sizes, first single
// blocks in both directions, then counter mode. The fused generator routines are not exercised
// here.
ZetBool ZetAesSelfTest(void) {
    static const uint8_t kBlockPlain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    static const uint8_t kBlockCipher[3][16] = {
        {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a},
        {0xdd, 0xa9, 0x7c, 0xa4, 0x86, 0x4c, 0xdf, 0xe0, 0x6e, 0xaf, 0x70, 0xa0, 0xec, 0x0d, 0x71, 0x91},
        {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf, 0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89},
    };
    static const uint8_t kCtrKeys[3][32] = {
        {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c},
        {0x8e, 0x73, 0xb0, 0xf7, 0xda, 0x0e, 0x64, 0x52, 0xc8, 0x10, 0xf3, 0x2b,
         0x80, 0x90, 0x79, 0xe5, 0x62, 0xf8, 0xea, 0xd2, 0x52, 0x2c, 0x6b, 0x7b},
        {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81,
         0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4},
    };
    // The last byte is ff, so the very first increment has to carry into its neighbour.
    static const uint8_t kCtrCounter[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                                            0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};
    static const uint8_t kCtrPlain[64] = {
        0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96, 0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a,
        0xae, 0x2d, 0x8a, 0x57, 0x1e, 0x03, 0xac, 0x9c, 0x9e, 0xb7, 0x6f, 0xac, 0x45, 0xaf, 0x8e, 0x51,
        0x30, 0xc8, 0x1c, 0x46, 0xa3, 0x5c, 0xe4, 0x11, 0xe5, 0xfb, 0xc1, 0x19, 0x1a, 0x0a, 0x52, 0xef,
        0xf6, 0x9f, 0x24, 0x45, 0xdf, 0x4f, 0x9b, 0x17, 0xad, 0x2b, 0x41, 0x7b, 0xe6, 0x6c, 0x37, 0x10,
    };
    static const uint8_t kCtrCipher[3][64] = {
        {0x87, 0x4d, 0x61, 0x91, 0xb6, 0x20, 0xe3, 0x26, 0x1b, 0xef, 0x68, 0x64, 0x99, 0x0d, 0xb6, 0xce,
         0x98, 0x06, 0xf6, 0x6b, 0x79, 0x70, 0xfd, 0xff, 0x86, 0x17, 0x18, 0x7b, 0xb9, 0xff, 0xfd, 0xff,
         0x5a, 0xe4, 0xdf, 0x3e, 0xdb, 0xd5, 0xd3, 0x5e, 0x5b, 0x4f, 0x09, 0x02, 0x0d, 0xb0, 0x3e, 0xab,
         0x1e, 0x03, 0x1d, 0xda, 0x2f, 0xbe, 0x03, 0xd1, 0x79, 0x21, 0x70, 0xa0, 0xf3, 0x00, 0x9c, 0xee},
        {0x1a, 0xbc, 0x93, 0x24, 0x17, 0x52, 0x1c, 0xa2, 0x4f, 0x2b, 0x04, 0x59, 0xfe, 0x7e, 0x6e, 0x0b,
         0x09, 0x03, 0x39, 0xec, 0x0a, 0xa6, 0xfa, 0xef, 0xd5, 0xcc, 0xc2, 0xc6, 0xf4, 0xce, 0x8e, 0x94,
         0x1e, 0x36, 0xb2, 0x6b, 0xd1, 0xeb, 0xc6, 0x70, 0xd1, 0xbd, 0x1d, 0x66, 0x56, 0x20, 0xab, 0xf7,
         0x4f, 0x78, 0xa7, 0xf6, 0xd2, 0x98, 0x09, 0x58, 0x5a, 0x97, 0xda, 0xec, 0x58, 0xc6, 0xb0, 0x50},
        {0x60, 0x1e, 0xc3, 0x13, 0x77, 0x57, 0x89, 0xa5, 0xb7, 0xa7, 0xf5, 0x04, 0xbb, 0xf3, 0xd2, 0x28,
         0xf4, 0x43, 0xe3, 0xca, 0x4d, 0x62, 0xb5, 0x9a, 0xca, 0x84, 0xe9, 0x90, 0xca, 0xca, 0xf5, 0xc5,
         0x2b, 0x09, 0x30, 0xda, 0xa2, 0x3d, 0xe9, 0x4c, 0xe8, 0x70, 0x17, 0xba, 0x2d, 0x84, 0x98, 0x8d,
         0xdf, 0xc9, 0xc5, 0x8d, 0xb6, 0x7a, 0xad, 0xa6, 0x13, 0xc2, 0xdd, 0x08, 0x45, 0x79, 0x41, 0xa6},
    };
    if (ZetCryptoSelfTestForcedToFail(ZET_CRYPTO_SELF_TEST_AES))
        return ZET_FALSE;
    static const uint8_t kAllZero[sizeof(ZetAes)] = {};
    for (int size = 0; size < 3; ++size) {
        const ZetSizeT keyLength = 16 + 8 * (ZetSizeT)size;
        uint8_t key[32];
        // The key bytes count up from 0; shorter sizes use the front of the same 32 bytes.
        for (int i = 0; i < 32; ++i)
            key[i] = (uint8_t)i;
        ZetAes encryption, decryption;
        uint8_t block[16];
        // The chain stops at the first failure, so a decryption key is derived only from an
        // encryption that gave the right answer. The decryption runs in place, which tests that
        // too.
        bool ok = ZetAesSetEncryptKey(&encryption, key, keyLength) &&
                  ZetAesEncryptBlock(&encryption, kBlockPlain, block) &&
                  memcmp(block, kBlockCipher[size], 16) == 0 && ZetAesSetDecryptKey(&decryption, &encryption) &&
                  ZetAesDecryptBlock(&decryption, block, block) && memcmp(block, kBlockPlain, 16) == 0;
        ZetAesDestruct(&encryption);
        ZetAesDestruct(&decryption);
        // Also checks that ZetAesDestruct cleared every byte of both contexts, whether or not the
        // cipher steps passed.
        if (!ok || memcmp(&encryption, kAllZero, sizeof encryption) != 0 ||
            memcmp(&decryption, kAllZero, sizeof decryption) != 0)
            return ZET_FALSE;
    }
    for (int size = 0; size < 3; ++size) {
        ZetAes context;
        uint8_t data[64];
        // A second pass with the same counter must restore the plaintext, this time with in and
        // out the same buffer.
        bool ok = ZetAesSetEncryptKey(&context, kCtrKeys[size], 16 + 8 * (ZetSizeT)size) &&
                  ZetAesCtrProcess(&context, kCtrCounter, kCtrPlain, data, sizeof data) &&
                  memcmp(data, kCtrCipher[size], sizeof data) == 0 &&
                  ZetAesCtrProcess(&context, kCtrCounter, data, data, sizeof data) &&
                  memcmp(data, kCtrPlain, sizeof data) == 0;
        ZetAesDestruct(&context);
        if (!ok)
            return ZET_FALSE;
    }
    return ZET_TRUE;
}
