// SHA-1 (FIPS 180) in caller storage, with a portable and an SSSE3 compression
// function chosen once by ZetSha1SelectImplementation at crypto module start.
// Contexts may be used only while the crypto module is up (Os/ZetCrypto.h).
#pragma once

#include "Os/ZetTypes.h"

#define ZET_SHA1_DIGEST_SIZE 20

typedef struct ZetSha1 {
    uint32_t lengthLow; // message length in bits, low and high words
    uint32_t lengthHigh;
    uint32_t state[5];
    uint8_t buffer[64];
    int32_t buffered; // 0..63 while in use, -1 once finished or destroyed
} ZetSha1;

ZetSha1 *ZetSha1Construct(ZetSha1 *context);
ZetSha1 *ZetSha1ConstructCopy(ZetSha1 *context, const ZetSha1 *source);
// Zeroes the context and marks it finished.
void ZetSha1Destruct(ZetSha1 *context);
ZetSha1 *ZetSha1Assign(ZetSha1 *context, const ZetSha1 *source);

// False, with nothing changed, on a finished context, past 2^64 - 1 bits, or
// while no compression function is active.
ZetBool ZetSha1Update(ZetSha1 *context, const void *bytes, ZetSizeT length);
// False, writing nothing, on a finished context; finishes the context.
ZetBool ZetSha1Final(ZetSha1 *context, uint8_t digest[ZET_SHA1_DIGEST_SIZE]);
ZetBool ZetSha1Digest(const void *bytes, ZetSizeT length, uint8_t digest[ZET_SHA1_DIGEST_SIZE]);

// Activates the SSSE3 function when the processor has it, else the portable
// one, then runs the self-test; on failure leaves none active.
ZetBool ZetSha1SelectImplementation(void);
void ZetSha1ResetImplementation(void);
ZetBool ZetSha1IsAccelerated(void);
// The FIPS 180 known-answer test on the active function.
ZetBool ZetSha1SelfTest(void);
