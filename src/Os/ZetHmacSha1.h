// HMAC-SHA1 (RFC 2104) in caller storage, for STUN message integrity and SRTP
// authentication. The keyed inner and outer states are kept, so a new message
// under the same key costs only a reset. Destruct wipes all three states.
#pragma once

#include "Os/ZetSha1.h"

#define ZET_HMAC_SHA1_SIZE 20

typedef struct ZetHmacSha1 {
    ZetSha1 working;
    ZetSha1 inner; // state after hashing key XOR 0x36
    ZetSha1 outer; // state after hashing key XOR 0x5c
} ZetHmacSha1;

// Ready for the first message; null (with every state destroyed) when SHA-1 fails.
ZetHmacSha1 *ZetHmacSha1Construct(ZetHmacSha1 *context, const void *key, ZetSizeT keyLength);
void ZetHmacSha1Destruct(ZetHmacSha1 *context);

// Starts a new message under the same key.
void ZetHmacSha1Reset(ZetHmacSha1 *context);
ZetBool ZetHmacSha1Update(ZetHmacSha1 *context, const void *bytes, ZetSizeT length);
// Writes the first length bytes (at most 20) of the MAC and finishes the message.
ZetBool ZetHmacSha1Final(ZetHmacSha1 *context, uint8_t *mac, ZetSizeT length);

// The seven RFC 2202 test cases.
ZetBool ZetHmacSha1SelfTest(void);
