// CTR_DRBG (NIST SP 800-90A) on AES-128 with the block-cipher derivation
// function and a continuous output test. A generator is not locked: its owner
// serialises requests (the random pool does). Uninstantiate, and every failure,
// wipe the whole generator.
#pragma once

#include "Os/ZetAes.h"

#define ZET_CTR_DRBG_MAX_REQUEST 500
#define ZET_CTR_DRBG_MAX_INPUT 100 // personalisation or additional input
#define ZET_CTR_DRBG_ENTROPY_SIZE 125
#define ZET_CTR_DRBG_RESEED_INTERVAL 100000

typedef struct ZetCtrDrbg {
    ZetAes key;
    uint8_t v[16];
    uint32_t reseedCounter;
    uint8_t lastBlock[16]; // for the continuous test
    const uint8_t *testEntropy; // used once by the next instantiate or reseed, test mode only
    ZetSizeT testEntropyLength;
    uint8_t instantiated;
    uint8_t testMode;
} ZetCtrDrbg;

// Instantiates from system entropy and primes the continuous test; null (and a
// zeroed generator) on failure.
ZetCtrDrbg *ZetCtrDrbgConstruct(ZetCtrDrbg *generator, const uint8_t *personalisation, ZetSizeT length);
// A caller nonce (at most 8 bytes) is taken only in test mode; otherwise the
// nonce length must be 0 and the process-wide counter supplies it.
ZetBool ZetCtrDrbgInstantiate(ZetCtrDrbg *generator, const uint8_t *personalisation, ZetSizeT personalisationLength,
                              const uint8_t *nonce, ZetSizeT nonceLength);
// Test mode: instantiates from the given entropy input instead of the system's.
ZetCtrDrbg *ZetCtrDrbgInstantiateForTest(ZetCtrDrbg *generator, const uint8_t *entropy, ZetSizeT entropyLength,
                                         const uint8_t *personalisation, ZetSizeT personalisationLength,
                                         const uint8_t *nonce, ZetSizeT nonceLength);
// Test mode only, at most 125 bytes: the entropy input of the next instantiate or reseed.
ZetBool ZetCtrDrbgSetTestEntropy(ZetCtrDrbg *generator, const uint8_t *entropy, ZetSizeT length);
// Zeroes the whole generator.
void ZetCtrDrbgUninstantiate(ZetCtrDrbg *generator);
ZetBool ZetCtrDrbgIsUninstantiated(const ZetCtrDrbg *generator);

ZetBool ZetCtrDrbgReseed(ZetCtrDrbg *generator, const uint8_t *additionalInput, ZetSizeT length);
// At most 500 bytes and 100 bytes of additional input; reseeds by itself when
// the interval is reached. A continuous-test failure uninstantiates.
ZetBool ZetCtrDrbgGenerate(ZetCtrDrbg *generator, uint8_t *output, ZetSizeT length, ZetBool predictionResistance,
                           const uint8_t *additionalInput, ZetSizeT additionalInputLength);
ZetBool ZetCtrDrbgGetBytes(ZetCtrDrbg *generator, uint8_t *output, ZetSizeT length);

// The NIST example values for AES-128 with derivation function, eight cases.
ZetBool ZetCtrDrbgSelfTest(void);
