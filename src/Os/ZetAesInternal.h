// The AES kernels behind the implementation table. Round keys are rounds + 1
// blocks in FIPS 197 byte order, so either implementation can use either's keys.
#pragma once

#include "Os/ZetTypes.h"

typedef struct ZetAesKernels {
    void (*expandKey)(uint8_t *roundKeys, const uint8_t *key, ZetSizeT keyLength);
    void (*encryptBlock)(const uint8_t *roundKeys, uint32_t rounds, const uint8_t *in, uint8_t *out);
    void (*deriveDecryptKey)(uint8_t *decryptKeys, const uint8_t *encryptKeys, uint32_t rounds);
    void (*decryptBlock)(const uint8_t *roundKeys, uint32_t rounds, const uint8_t *in, uint8_t *out);
    void (*ctr)(const uint8_t *roundKeys, uint32_t rounds, const uint8_t *counter, const uint8_t *in, uint8_t *out,
                ZetSizeT length);
} ZetAesKernels;

void ZetAesNiExpandKey(uint8_t *roundKeys, const uint8_t *key, ZetSizeT keyLength);
void ZetAesNiEncryptBlock(const uint8_t *roundKeys, uint32_t rounds, const uint8_t *in, uint8_t *out);
void ZetAesNiDeriveDecryptKey(uint8_t *decryptKeys, const uint8_t *encryptKeys, uint32_t rounds);
void ZetAesNiDecryptBlock(const uint8_t *roundKeys, uint32_t rounds, const uint8_t *in, uint8_t *out);
void ZetAesNiCtr(const uint8_t *roundKeys, uint32_t rounds, const uint8_t *counter, const uint8_t *in, uint8_t *out,
                 ZetSizeT length);
