// CTR_DRBG on AES-128 with derivation function. Every intermediate that held
// key or seed material is wiped before return; any failure inside instantiate,
// reseed or generate leaves the generator zeroed (uninstantiated).
#include "Os/ZetCtrDrbg.h"

#include "Os/ZetAesInternal.h"
#include "Os/ZetCryptoInternal.h"

#include <atomic>

namespace {

// The seed is a 16-byte AES-128 key followed by the 16-byte counter block V.
constexpr ZetSizeT kSeedLength = 32;
// The largest system-seeded input fits: 125 bytes of entropy, 8 of nonce and 100 of
// personalisation make 233. Derive has its own, lower limit of 247.
constexpr ZetSizeT kMaxSeedMaterial = 256;
// With the 24 bytes before the input and the 0x80 after it, 247 makes 272 bytes, exactly 17 AES
// blocks, so the padded message cannot outgrow its buffer.
constexpr ZetSizeT kMaxDerivationInput = 247;
constexpr ZetSizeT kMaxNonce = 8;

// The nonce: a process-wide counter, each value handed out once.
std::atomic<uint64_t> gNonceCounter{0};

// ReseedRequired is reported before any state or output changes, so the caller can reseed and
// repeat the request; Failed means the generator must be wiped.
enum class GenerateStatus { Ok, ReseedRequired, Failed };

void StoreBigEndian32(uint8_t *out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = (uint8_t)(value >> (24 - 8 * i));
}

bool NextNonce(uint8_t out[8]) {
    // A failed exchange reloads value with the current counter, so the limit is checked again on
    // each attempt. Threads that race here leave with different values, and UINT64_MAX is refused
    // rather than letting the counter wrap and repeat old nonces.
    uint64_t value = gNonceCounter.load();
    do {
        if (value == UINT64_MAX)
            return false;
    } while (!gNonceCounter.compare_exchange_weak(value, value + 1));
    for (int i = 0; i < 8; ++i)
        out[i] = (uint8_t)(value >> (56 - 8 * i));
    return true;
}

// Block_Cipher_df, always producing the 32-byte seed length.
bool Derive(const uint8_t *input, ZetSizeT length, uint8_t out[kSeedLength]) {
    static const uint8_t kDerivationKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    if (length > kMaxDerivationInput)
        return false;
    // IV || L || N || input || 0x80 || zero padding to a whole number of blocks.
    uint8_t message[16 + 8 + kMaxDerivationInput + 1] = {};
    // Bytes 0 to 15 are left for the IV, which changes with each pass below; L and N follow it as
    // big-endian 32-bit byte counts.
    StoreBigEndian32(message + 16, (uint32_t)length);
    StoreBigEndian32(message + 20, kSeedLength);
    if (length > 0)
        memcpy(message + 24, input, length);
    message[24 + length] = 0x80;
    // Rounds up to whole blocks. A 32-byte input puts 0x80 at offset 56, and (24 + 32 + 1 + 15) &
    // ~15 gives 64, so bytes 57 to 63 are the zero padding.
    const ZetSizeT messageLength = (24 + length + 1 + 15) & ~(ZetSizeT)15;
    ZetAes aes;
    uint8_t temp[kSeedLength];
    bool ok = ZetAesSetEncryptKey(&aes, kDerivationKey, sizeof kDerivationKey) != nullptr;
    // Each pass is a CBC-MAC over the whole message and yields 16 bytes of temp. Only the pass
    // number in the first four IV bytes differs, and that is what makes the two halves differ.
    for (uint32_t i = 0; ok && i < 2; ++i) {
        StoreBigEndian32(message, i);
        uint8_t *chain = temp + 16 * i;
        memset(chain, 0, 16);
        for (ZetSizeT offset = 0; ok && offset < messageLength; offset += 16) {
            for (int j = 0; j < 16; ++j)
                chain[j] ^= message[offset + j];
            ok = ZetAesEncryptBlock(&aes, chain, chain);
        }
    }
    ZetAesDestruct(&aes);
    // The first half of temp becomes the key and the second half the starting block. Encrypting
    // that block gives the first 16 output bytes, and encrypting those gives the last 16. On
    // failure out may be unset or half written, so callers must not use it.
    ok = ok && ZetAesSetEncryptKey(&aes, temp, 16) && ZetAesEncryptBlock(&aes, temp + 16, out) &&
         ZetAesEncryptBlock(&aes, out, out + 16);
    ZetAesDestruct(&aes);
    ZetCryptoWipe(message, sizeof message);
    ZetCryptoWipe(temp, sizeof temp);
    return ok;
}

// V = V + 1, then the next two counter blocks XOR provided give the new key and V.
bool Update(ZetCtrDrbg *generator, const uint8_t provided[kSeedLength]) {
    return ZetAesCtrAndRekey(&generator->key, generator->v, provided, nullptr, 0);
}

// The 125-byte input, or in test mode the caller's entropy, delivered once.
bool GetEntropy(ZetCtrDrbg *generator, uint8_t *out, ZetSizeT *length) {
    // The caller's buffer must have room for 125 bytes in both modes; ZetCtrDrbgSetTestEntropy
    // holds test input to the same size.
    if (!generator->testMode) {
        *length = ZET_CRYPTO_ENTROPY_SIZE;
        return ZetCryptoCollectEntropy(out);
    }
    // Without a fresh ZetCtrDrbgSetTestEntropy call the next seeding in test mode fails; it does
    // not fall back to system entropy.
    if (generator->testEntropy == nullptr)
        return false;
    *length = generator->testEntropyLength;
    memcpy(out, generator->testEntropy, *length);
    // Clearing the pointer is what stops one test input from seeding twice.
    generator->testEntropy = nullptr;
    generator->testEntropyLength = 0;
    return true;
}

// Seeds from entropy || extra (a nonce and personalisation, or additional input).
bool Seed(ZetCtrDrbg *generator, bool instantiate, const uint8_t *nonce, ZetSizeT nonceLength, const uint8_t *extra,
          ZetSizeT extraLength) {
    uint8_t material[kMaxSeedMaterial];
    uint8_t seed[kSeedLength];
    ZetSizeT used = 0;
    // The size is checked before anything is appended, and used is read only once GetEntropy has
    // succeeded.
    bool ok = GetEntropy(generator, material, &used) && used + nonceLength + extraLength <= sizeof material;
    if (ok) {
        if (nonceLength > 0)
            memcpy(material + used, nonce, nonceLength);
        if (extraLength > 0)
            memcpy(material + used + nonceLength, extra, extraLength);
        ok = Derive(material, used + nonceLength + extraLength, seed);
    }
    // Instantiate resets the key and V first, so nothing of an earlier state enters the result. A
    // reseed skips this and mixes the seed into the current key and V.
    if (ok && instantiate) {
        static const uint8_t kZeroKey[16] = {};
        memset(generator->v, 0, sizeof generator->v);
        ok = ZetAesSetEncryptKey(&generator->key, kZeroKey, sizeof kZeroKey) != nullptr;
    }
    ok = ok && Update(generator, seed);
    ZetCryptoWipe(material, sizeof material);
    ZetCryptoWipe(seed, sizeof seed);
    // The key or V may already have changed at this point. The callers answer false by
    // uninstantiating the generator, so a half-seeded state is not used.
    if (!ok)
        return false;
    // The counter holds the number of the next request, so it starts at 1, not 0.
    generator->reseedCounter = 1;
    generator->instantiated = 1;
    return true;
}

GenerateStatus GenerateCore(ZetCtrDrbg *generator, uint8_t *output, ZetSizeT length, const uint8_t *additionalInput,
                            ZetSizeT additionalInputLength) {
    static const uint8_t kNoInput[kSeedLength] = {};
    // A counter equal to the interval still passes: after a plain instantiate, requests 1 to
    // 100000 are served and the next one, at 100001, asks for a reseed.
    if (generator->reseedCounter > ZET_CTR_DRBG_RESEED_INTERVAL)
        return GenerateStatus::ReseedRequired;
    uint8_t additional[kSeedLength];
    const bool withInput = additionalInputLength > 0;
    // Additional input is condensed to 32 bytes and used twice: here to change the key and V
    // before any output, and again in the closing update. Without input the first update is
    // skipped and the closing one takes the zero block.
    bool ok =
        !withInput || (Derive(additionalInput, additionalInputLength, additional) && Update(generator, additional));
    // The output blocks with the continuous test, and the closing Update, in
    // one counter-mode pass from V + 1 straight into the output; a repeated
    // block is never written there.
    ok = ok && ZetAesGenerate(&generator->key, generator->v, withInput ? additional : kNoInput,
                              generator->lastBlock, output, length);
    // Without input the buffer was never written, so there is nothing to wipe.
    if (withInput)
        ZetCryptoWipe(additional, sizeof additional);
    if (!ok)
        return GenerateStatus::Failed;
    ++generator->reseedCounter;
    return GenerateStatus::Ok;
}

} // namespace

// The generator must already be initialised memory, because testMode is read before anything is
// written. ZetCtrDrbgConstruct and ZetCtrDrbgInstantiateForTest both clear it first.
ZetBool ZetCtrDrbgInstantiate(ZetCtrDrbg *generator, const uint8_t *personalisation, ZetSizeT personalisationLength,
                              const uint8_t *nonce, ZetSizeT nonceLength) {
    uint8_t counterNonce[kMaxNonce];
    bool ok = personalisationLength <= ZET_CTR_DRBG_MAX_INPUT;
    if (ok && !generator->testMode) {
        // The nonce comes from the counter only after the length checks pass, so a refused call
        // uses up no value. If this fails, ok keeps the unset buffer from being read below.
        ok = nonceLength == 0 && NextNonce(counterNonce);
        nonce = counterNonce;
        nonceLength = sizeof counterNonce;
    }
    ok = ok && nonceLength <= kMaxNonce && Seed(generator, true, nonce, nonceLength, personalisation, personalisationLength);
    if (!ok)
        ZetCtrDrbgUninstantiate(generator);
    return ok;
}

ZetCtrDrbg *ZetCtrDrbgConstruct(ZetCtrDrbg *generator, const uint8_t *personalisation, ZetSizeT length) {
    static const uint8_t kZero[kSeedLength] = {};
    // Clearing the record also clears testMode, which selects system entropy and the counter
    // nonce.
    memset(generator, 0, sizeof *generator);
    if (!ZetCtrDrbgInstantiate(generator, personalisation, length, nullptr, 0))
        return nullptr;
    // The first block only primes the continuous test; it is never output.
    ZetAesCounterAdd(generator->v, 1);
    // These steps match a 16-byte request without additional input: advance V, encrypt it, then
    // update. The block goes to lastBlock, so the first real output block already has a
    // predecessor to be compared with.
    if (!ZetAesEncryptBlock(&generator->key, generator->v, generator->lastBlock) || !Update(generator, kZero)) {
        ZetCtrDrbgUninstantiate(generator);
        return nullptr;
    }
    // The priming block counts as request 1, so the next request is number 2.
    generator->reseedCounter = 2;
    return generator;
}

ZetCtrDrbg *ZetCtrDrbgInstantiateForTest(ZetCtrDrbg *generator, const uint8_t *entropy, ZetSizeT entropyLength,
                                         const uint8_t *personalisation, ZetSizeT personalisationLength,
                                         const uint8_t *nonce, ZetSizeT nonceLength) {
    memset(generator, 0, sizeof *generator);
    // This must precede ZetCtrDrbgSetTestEntropy, which refuses a generator outside test mode. No
    // priming block is drawn on this path, so output starts with the first block, as the expected
    // values in ZetCtrDrbgSelfTest need.
    generator->testMode = 1;
    if (!ZetCtrDrbgSetTestEntropy(generator, entropy, entropyLength) ||
        !ZetCtrDrbgInstantiate(generator, personalisation, personalisationLength, nonce, nonceLength)) {
        ZetCtrDrbgUninstantiate(generator);
        return nullptr;
    }
    return generator;
}

ZetBool ZetCtrDrbgSetTestEntropy(ZetCtrDrbg *generator, const uint8_t *entropy, ZetSizeT length) {
    if (!generator->testMode || length > ZET_CTR_DRBG_ENTROPY_SIZE)
        return ZET_FALSE;
    // Only the pointer is kept, so the caller's bytes must stay valid until the next instantiate
    // or reseed copies them. Input that is still unused is replaced.
    generator->testEntropy = entropy;
    generator->testEntropyLength = length;
    return ZET_TRUE;
}

void ZetCtrDrbgUninstantiate(ZetCtrDrbg *generator) {
    ZetAesDestruct(&generator->key);
    // The wipe also clears the instantiated flag, so later generate and reseed calls are refused
    // until the generator is instantiated again. It clears testMode too.
    ZetCryptoWipe(generator, sizeof *generator);
}

ZetBool ZetCtrDrbgIsUninstantiated(const ZetCtrDrbg *generator) { return !generator->instantiated; }

ZetBool ZetCtrDrbgReseed(ZetCtrDrbg *generator, const uint8_t *additionalInput, ZetSizeT length) {
    // A refused argument leaves the generator usable; only a failure while seeding, below,
    // destroys its state.
    if (!generator->instantiated || length > ZET_CTR_DRBG_MAX_INPUT)
        return ZET_FALSE;
    if (!Seed(generator, false, nullptr, 0, additionalInput, length)) {
        ZetCtrDrbgUninstantiate(generator);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

ZetBool ZetCtrDrbgGenerate(ZetCtrDrbg *generator, uint8_t *output, ZetSizeT length, ZetBool predictionResistance,
                           const uint8_t *additionalInput, ZetSizeT additionalInputLength) {
    // These refusals come before any state changes, so the caller may try again with smaller
    // sizes.
    if (!generator->instantiated || length > ZET_CTR_DRBG_MAX_REQUEST ||
        additionalInputLength > ZET_CTR_DRBG_MAX_INPUT)
        return ZET_FALSE;
    // A reseed consumes the additional input; the request then goes without it.
    if (predictionResistance) {
        if (!ZetCtrDrbgReseed(generator, additionalInput, additionalInputLength))
            return ZET_FALSE;
        additionalInputLength = 0;
    }
    // The loop runs at most twice: a successful reseed sets the counter back to 1, which
    // GenerateCore accepts.
    for (;;) {
        switch (GenerateCore(generator, output, length, additionalInput, additionalInputLength)) {
        case GenerateStatus::Ok:
            return ZET_TRUE;
        case GenerateStatus::ReseedRequired:
            if (!ZetCtrDrbgReseed(generator, additionalInput, additionalInputLength))
                return ZET_FALSE;
            // The reseed has already mixed in the additional input, so the repeated request must
            // not use it again.
            additionalInputLength = 0;
            break;
        case GenerateStatus::Failed:
            ZetCtrDrbgUninstantiate(generator);
            return ZET_FALSE;
        }
    }
}

ZetBool ZetCtrDrbgGetBytes(ZetCtrDrbg *generator, uint8_t *output, ZetSizeT length) {
    return ZetCtrDrbgGenerate(generator, output, length, ZET_FALSE, nullptr, 0);
}

ZetBool ZetCtrDrbgSelfTest(void) {
    // Inputs of the published examples: runs of consecutive byte values.
    auto run = [](uint8_t *out, uint8_t first) {
        for (int i = 0; i < 32; ++i)
            out[i] = (uint8_t)(first + i);
    };
    uint8_t entropy[32], nonce[8], personalisation[32], additional1[32], entropyReseed1[32], additional2[32],
        entropyReseed2[32];
    run(entropy, 0x00);
    for (int i = 0; i < 8; ++i)
        nonce[i] = (uint8_t)(0x20 + i);
    run(personalisation, 0x40);
    run(additional1, 0x60);
    run(entropyReseed1, 0x80);
    run(additional2, 0xa0);
    run(entropyReseed2, 0xc0);
    // Indexed by prediction resistance * 4 + personalisation * 2 + additional input.
    static const uint8_t kExpected[8][32] = {
        {0x69, 0xcd, 0xef, 0x91, 0x2c, 0x69, 0x2d, 0x61, 0xb1, 0xda, 0x4c, 0x05, 0x14, 0x6b, 0x52, 0xeb,
         0x7b, 0x88, 0x49, 0xbd, 0x87, 0x93, 0x78, 0x35, 0x32, 0x82, 0x54, 0xec, 0x25, 0xa9, 0x18, 0x0e},
        {0x26, 0xb3, 0xf8, 0x23, 0xb4, 0xdb, 0xaf, 0xc2, 0x3b, 0x14, 0x13, 0x75, 0xe1, 0x0b, 0x3a, 0xeb,
         0x7a, 0x0b, 0x5d, 0xef, 0x1c, 0x7d, 0x76, 0x0b, 0x6f, 0x82, 0x7d, 0x01, 0xec, 0xd1, 0x7a, 0xc7},
        {0x98, 0x88, 0xf1, 0xd3, 0x8b, 0xb1, 0xcc, 0xe3, 0x1b, 0x36, 0x3a, 0xa1, 0xbd, 0x9b, 0x39, 0x61,
         0x68, 0x76, 0xc3, 0x0d, 0xee, 0x1f, 0xf0, 0xb7, 0xbd, 0x8c, 0x4c, 0x44, 0x17, 0x15, 0xc8, 0x33},
        {0xfd, 0xdf, 0x99, 0xa0, 0x84, 0x90, 0xff, 0x79, 0x55, 0xd7, 0x9c, 0x2f, 0x8c, 0x37, 0x24, 0x18,
         0x38, 0x81, 0x35, 0x79, 0x4c, 0x18, 0xb3, 0xd6, 0x31, 0xe3, 0x7b, 0x85, 0x0f, 0xf5, 0xeb, 0x0f},
        {0x9b, 0xd2, 0x63, 0x51, 0x37, 0xa5, 0x2a, 0xf7, 0xd0, 0xfc, 0xbe, 0xfe, 0xfb, 0x97, 0xea, 0x93,
         0xa0, 0xf4, 0xc4, 0x38, 0xbd, 0x98, 0x95, 0x6c, 0x0d, 0xac, 0xb0, 0x4f, 0x15, 0xee, 0x25, 0xb3},
        {0x99, 0xc6, 0x28, 0xcd, 0xd8, 0x7b, 0xd8, 0xc2, 0xf1, 0xfe, 0x44, 0x3a, 0xa7, 0xf7, 0x61, 0xda,
         0x16, 0x88, 0x64, 0x36, 0x32, 0x63, 0x23, 0x35, 0x4d, 0xa6, 0x31, 0x1f, 0xff, 0x5b, 0xc6, 0x78},
        {0x78, 0xf4, 0xc8, 0x40, 0x13, 0x4f, 0x40, 0xdc, 0x00, 0x1b, 0xfa, 0xd3, 0xa9, 0x0b, 0x5e, 0xf4,
         0xde, 0xbd, 0xbf, 0xac, 0x3c, 0xfd, 0xf0, 0xcd, 0x69, 0xa8, 0x9d, 0xc4, 0xfd, 0x34, 0x71, 0x3f},
        {0x2d, 0x59, 0xb8, 0x9d, 0xc7, 0x1c, 0x48, 0xd6, 0xc3, 0x27, 0xa7, 0xe2, 0xc4, 0x32, 0x8e, 0xce,
         0xaf, 0x85, 0xfb, 0x5f, 0x8e, 0xe0, 0x02, 0x26, 0x1b, 0x0f, 0xc4, 0x12, 0x90, 0xec, 0xe2, 0x9f},
    };
    if (ZetCryptoSelfTestForcedToFail(ZET_CRYPTO_SELF_TEST_CTR_DRBG))
        return ZET_FALSE;
    static const uint8_t kAllZero[sizeof(ZetCtrDrbg)] = {};
    // The bits of c choose the case: c = 5 is binary 101, which means prediction resistance and
    // additional input without personalisation.
    for (int c = 0; c < 8; ++c) {
        const bool predictionResistance = c & 4, personalised = c & 2, additional = c & 1;
        ZetCtrDrbg generator;
        uint8_t output[32];
        // Two requests are made but only the second output is compared, so the state carried over
        // from the first is tested as well. Without prediction resistance the reseed entropy is
        // set but not consumed, because the counter stays far below the interval.
        const bool ok =
            ZetCtrDrbgInstantiateForTest(&generator, entropy, sizeof entropy, personalised ? personalisation : nullptr,
                                         personalised ? sizeof personalisation : 0, nonce, sizeof nonce) &&
            ZetCtrDrbgSetTestEntropy(&generator, entropyReseed1, sizeof entropyReseed1) &&
            ZetCtrDrbgGenerate(&generator, output, sizeof output, predictionResistance,
                               additional ? additional1 : nullptr, additional ? sizeof additional1 : 0) &&
            ZetCtrDrbgSetTestEntropy(&generator, entropyReseed2, sizeof entropyReseed2) &&
            ZetCtrDrbgGenerate(&generator, output, sizeof output, predictionResistance,
                               additional ? additional2 : nullptr, additional ? sizeof additional2 : 0) &&
            memcmp(output, kExpected[c], sizeof output) == 0;
        ZetCtrDrbgUninstantiate(&generator);
        // A matching output is not enough: the whole record, padding included, must also be zero
        // after uninstantiating.
        if (!ok || memcmp(&generator, kAllZero, sizeof generator) != 0)
            return ZET_FALSE;
    }
    return ZET_TRUE;
}
