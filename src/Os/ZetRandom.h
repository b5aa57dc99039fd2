// The engine's one source of random bytes (transaction ids, SSRCs, ICE
// credentials, SRTP keys, NTLM nonces): a 500-byte pool refilled from the
// process's CTR_DRBG under one lock. Bytes handed out are never handed out again.
#pragma once

#include "Os/ZetTypes.h"

#define ZET_RANDOM_POOL_SIZE 500

// Row 11 of the base layer: starts the crypto module, the lock and the
// generator (counted; the last uninitialise wipes the generator and the pool).
ZetBool ZetRandomInitialize(void);
void ZetRandomUninitialize(void);

// False when the pool is not up or the generator fails; callers log their own error.
ZetBool ZetRandomGetBytes(void *buffer, ZetSizeT length);

// Tests: reseeds the pool's generator from the given entropy (at most 125
// bytes) and empties the pool, so that later bytes are reproducible; null
// goes back to a generator seeded from the system. False when the pool is not up.
ZetBool ZetRandomSetTestEntropy(const uint8_t *entropy, ZetSizeT length);
// Tests: while set, ZetRandomGetBytes returns whatever the source returns,
// without the pool (which need not be up). Null removes it.
typedef ZetBool (*ZetRandomTestSource)(void *context, uint8_t *buffer, ZetSizeT length);
void ZetRandomSetTestSource(ZetRandomTestSource source, void *context);
