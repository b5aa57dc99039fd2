// The AES kernels behind the implementation table. Round keys are rounds + 1
// blocks in FIPS 197 byte order, so either implementation can use either's keys.
#pragma once

#include "Os/ZetAes.h"

typedef void (*ZetAesCtrFunction)(const uint8_t *roundKeys, uint32_t rounds, const uint8_t *counter, const uint8_t *in,
                                  uint8_t *out, ZetSizeT length);
typedef void (*ZetAesCtrAndRekeyFunction)(uint8_t *roundKeys, uint8_t counter[16], const uint8_t provided[32],
                                          uint8_t *stream, ZetSizeT blocks);
typedef ZetBool (*ZetAesGenerateFunction)(uint8_t *roundKeys, uint8_t counter[16], const uint8_t provided[32],
                                          uint8_t lastBlock[16], uint8_t *out, ZetSizeT length);

typedef struct ZetAesKernels {
    void (*expandKey)(uint8_t *roundKeys, const uint8_t *key, ZetSizeT keyLength);
    void (*encryptBlock)(const uint8_t *roundKeys, uint32_t rounds, const uint8_t *in, uint8_t *out);
    void (*deriveDecryptKey)(uint8_t *decryptKeys, const uint8_t *encryptKeys, uint32_t rounds);
    void (*decryptBlock)(const uint8_t *roundKeys, uint32_t rounds, const uint8_t *in, uint8_t *out);
    ZetAesCtrFunction ctr;
    // ZetAesCtrAndRekey on an AES-128 schedule whose counter's low 64 bits do
    // not wrap within the call; null where the composition of the others serves.
    ZetAesCtrAndRekeyFunction ctrAndRekey128;
    // ZetAesGenerate on the same terms; null where the composition serves.
    ZetAesGenerateFunction generate128;
} ZetAesKernels;

// Adds count to a counter block as one 128-bit big-endian number.
void ZetAesCounterAdd(uint8_t block[16], uint64_t count);
// The random bit generator's step on an AES-128 context: `blocks` keystream
// blocks for counter + 1 onwards into stream, then the next two keystream
// blocks XOR provided become the new key (first 16 bytes) and the new counter.
// False for a context that is not AES-128 or while no implementation is active.
ZetBool ZetAesCtrAndRekey(ZetAes *context, uint8_t counter[16], const uint8_t provided[32], uint8_t *stream,
                          ZetSizeT blocks);
// The installed kernel behind it (null: the composition); for tests.
ZetAesCtrAndRekeyFunction ZetAesActiveCtrAndRekey(void);
// The installed counter-mode kernel (null while no implementation is active); for tests.
ZetAesCtrFunction ZetAesActiveCtr(void);
// The random bit generator's request: the same step with the keystream as
// `length` output bytes (the last block perhaps in part), and the continuous
// test on the way: each block is compared with the one before it, the first
// with lastBlock, which ends as the request's last block. False (and no
// keystream left in out: a step of up to eight blocks holding the repeat is
// not written, the steps before it are wiped) when a block repeats, or for a
// context that is not AES-128 or while no implementation is active.
ZetBool ZetAesGenerate(ZetAes *context, uint8_t counter[16], const uint8_t provided[32], uint8_t lastBlock[16],
                       uint8_t *out, ZetSizeT length);

void ZetAesNiExpandKey(uint8_t *roundKeys, const uint8_t *key, ZetSizeT keyLength);
void ZetAesNiEncryptBlock(const uint8_t *roundKeys, uint32_t rounds, const uint8_t *in, uint8_t *out);
void ZetAesNiDeriveDecryptKey(uint8_t *decryptKeys, const uint8_t *encryptKeys, uint32_t rounds);
void ZetAesNiDecryptBlock(const uint8_t *roundKeys, uint32_t rounds, const uint8_t *in, uint8_t *out);
void ZetAesNiCtr(const uint8_t *roundKeys, uint32_t rounds, const uint8_t *counter, const uint8_t *in, uint8_t *out,
                 ZetSizeT length);
void ZetAesNiCtrAndRekey128(uint8_t *roundKeys, uint8_t counter[16], const uint8_t provided[32], uint8_t *stream,
                            ZetSizeT blocks);
ZetBool ZetAesNiGenerate128(uint8_t *roundKeys, uint8_t counter[16], const uint8_t provided[32], uint8_t lastBlock[16],
                            uint8_t *out, ZetSizeT length);
// VAES on 512-bit registers (AVX-512 F and BW).
void ZetAesVaesCtr(const uint8_t *roundKeys, uint32_t rounds, const uint8_t *counter, const uint8_t *in, uint8_t *out,
                   ZetSizeT length);
void ZetAesVaesCtrAndRekey128(uint8_t *roundKeys, uint8_t counter[16], const uint8_t provided[32], uint8_t *stream,
                              ZetSizeT blocks);
ZetBool ZetAesVaesGenerate128(uint8_t *roundKeys, uint8_t counter[16], const uint8_t provided[32],
                              uint8_t lastBlock[16], uint8_t *out, ZetSizeT length);
