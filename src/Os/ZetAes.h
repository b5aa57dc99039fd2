// AES (FIPS 197) with 128-, 192- and 256-bit keys: single blocks and counter
// mode. A table-driven and an AES-NI implementation share one round-key layout
// (FIPS 197 byte order); ZetAesSelectImplementation installs one at crypto
// module start. Destruct wipes the key schedule.
#pragma once

#include "Os/ZetTypes.h"

#define ZET_AES_BLOCK_SIZE 16

typedef struct ZetAes {
    uint8_t *roundKeys;      // first 16-byte-aligned position in storage; set by every set-key
    uint32_t roundKeyCount;  // 11, 13 or 15; 0 when destroyed or never keyed
    uint8_t storage[15 * 16 + 15];
} ZetAes;

// Expands a 16-, 24- or 32-byte key; null for another length or while no
// implementation is active.
ZetAes *ZetAesSetEncryptKey(ZetAes *context, const uint8_t *key, ZetSizeT keyLength);
// Derives the decryption schedule (equivalent inverse cipher) from an encryption one.
ZetAes *ZetAesSetDecryptKey(ZetAes *decryption, const ZetAes *encryption);
// Zeroes the whole context.
void ZetAesDestruct(ZetAes *context);

// In and out may be the same buffer everywhere. False for an unkeyed context or
// while no implementation is active.
ZetBool ZetAesEncryptBlock(const ZetAes *context, const uint8_t in[16], uint8_t out[16]);
ZetBool ZetAesDecryptBlock(const ZetAes *decryption, const uint8_t in[16], uint8_t out[16]);
// Counter mode from the given counter block, which is left unchanged; the
// counter is incremented as one 128-bit big-endian number.
ZetBool ZetAesCtrProcess(const ZetAes *context, const uint8_t counter[16], const uint8_t *in, uint8_t *out,
                         ZetSizeT length);

// Installs AES-NI when the processor has it, else the table implementation,
// then runs the self-test; on failure leaves none active.
ZetBool ZetAesSelectImplementation(void);
void ZetAesResetImplementation(void);
// True when the AES-NI counter mode is active.
ZetBool ZetAesIsAccelerated(void);
// FIPS 197 block and SP 800-38A counter-mode known-answer tests.
ZetBool ZetAesSelfTest(void);
