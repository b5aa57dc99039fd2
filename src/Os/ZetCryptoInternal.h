// What the hash, cipher and generator files share: the wipe of secrets, and
// the seams through which tests force an implementation, fail a self-test or
// replace the entropy source.
#pragma once

#include "Os/ZetTypes.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define ZET_CRYPTO_X86 1
#endif

// Wipes memory that held secrets; the compiler may not drop it as a dead store.
inline void ZetCryptoWipe(void *memory, ZetSizeT length) { explicit_bzero(memory, length); }

// Which kernel the next ZetSha1SelectImplementation / ZetAesSelectImplementation
// installs. Tests only; AUTO (the default) chooses by the processor.
typedef enum ZetCryptoImplementation {
    ZET_CRYPTO_IMPLEMENTATION_AUTO = 0,
    ZET_CRYPTO_IMPLEMENTATION_PORTABLE,
    ZET_CRYPTO_IMPLEMENTATION_ACCELERATED, // the fastest kernel the processor offers
    // SHA-1's SSSE3 schedule even where the SHA extensions exist; AES on the
    // 128-bit AES-NI kernels even where VAES exists.
    ZET_CRYPTO_IMPLEMENTATION_VECTOR,
} ZetCryptoImplementation;

void ZetSha1ForceImplementation(ZetCryptoImplementation implementation);
void ZetAesForceImplementation(ZetCryptoImplementation implementation);

// Whether a selection installs the accelerated kernel; *possible is false when
// a test forces the accelerated kernel on a processor without it.
inline bool ZetCryptoUseAccelerated(ZetCryptoImplementation forced, bool available, bool *possible) {
    *possible = (forced != ZET_CRYPTO_IMPLEMENTATION_ACCELERATED && forced != ZET_CRYPTO_IMPLEMENTATION_VECTOR) ||
                available;
    return forced != ZET_CRYPTO_IMPLEMENTATION_PORTABLE && available;
}

// Known-answer tests that a test can make fail (a bit mask of these).
enum : uint32_t {
    ZET_CRYPTO_SELF_TEST_AES = 1u << 0,
    ZET_CRYPTO_SELF_TEST_SHA1 = 1u << 1,
    ZET_CRYPTO_SELF_TEST_HMAC_SHA1 = 1u << 2,
    ZET_CRYPTO_SELF_TEST_CTR_DRBG = 1u << 3,
};
void ZetCryptoSetFailingSelfTests(uint32_t mask);
ZetBool ZetCryptoSelfTestForcedToFail(uint32_t test);

// Fills the buffer with operating-system randomness (getrandom); false when none
// can be had. A test may replace the whole entropy input (clocks included) by
// its own source; null restores the system's.
typedef ZetBool (*ZetCryptoEntropySource)(uint8_t *buffer, ZetSizeT length);
ZetBool ZetCryptoSystemRandom(uint8_t *buffer, ZetSizeT length);
void ZetCryptoSetEntropySource(ZetCryptoEntropySource source);

// The 125-byte entropy input of the random bit generator: wall time and
// monotonic time (8 bytes each, little-endian), then 109 bytes of the entropy
// source. On failure the buffer is zeroed and the result is false.
#define ZET_CRYPTO_ENTROPY_SIZE 125
ZetBool ZetCryptoCollectEntropy(uint8_t buffer[ZET_CRYPTO_ENTROPY_SIZE]);
