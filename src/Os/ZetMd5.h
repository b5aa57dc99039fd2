// MD5 (RFC 1321) in caller storage. Used only for the NTLMv1 response of proxy
// authentication. Construct, update any number of times, final; a finished
// context accepts nothing until it is constructed again.
#pragma once

#include "Os/ZetTypes.h"

#define ZET_MD5_DIGEST_SIZE 16

typedef struct ZetMd5 {
    uint32_t lengthLow; // message length in bits, low and high words
    uint32_t lengthHigh;
    uint32_t state[4];
    uint8_t buffer[64];
    int32_t buffered; // 0..63 while in use, -1 once finished or destroyed
} ZetMd5;

ZetMd5 *ZetMd5Construct(ZetMd5 *context);
ZetMd5 *ZetMd5ConstructCopy(ZetMd5 *context, const ZetMd5 *source);
// Zeroes the context and marks it finished.
void ZetMd5Destruct(ZetMd5 *context);
ZetMd5 *ZetMd5Assign(ZetMd5 *context, const ZetMd5 *source);

// False, with nothing changed, on a finished context or past 2^64 - 1 bits.
ZetBool ZetMd5Update(ZetMd5 *context, const void *bytes, ZetSizeT length);
// False, writing nothing, on a finished context; finishes the context.
ZetBool ZetMd5Final(ZetMd5 *context, uint8_t digest[ZET_MD5_DIGEST_SIZE]);
ZetBool ZetMd5Digest(const void *bytes, ZetSizeT length, uint8_t digest[ZET_MD5_DIGEST_SIZE]);
