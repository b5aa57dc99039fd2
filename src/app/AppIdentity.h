// The installation identity: the endpoint identifier (UUID text from the
// engine's random bytes), a 17-byte companion value whose first 8 bytes are
// the Protected Zone's IV, and the zone's key constants and multiplier. All of
// it is made at first use and kept in one file (0600) in the store's root
// folder, then held for the process; nothing of it is ever logged.
#pragma once

#include "Os/ZetTypes.h"

#define APP_IDENTITY_ENDPOINT_ID_SIZE 37 // 36 characters and the terminator
#define APP_IDENTITY_COMPANION_SIZE 17
#define APP_IDENTITY_KEY_SIZE 32 // the cipher uses the first 24 bytes

typedef struct AppIdentity {
    char endpointId[APP_IDENTITY_ENDPOINT_ID_SIZE];
    uint8_t companion[APP_IDENTITY_COMPANION_SIZE];
    uint8_t keyConstants[2][8];
    uint8_t keyMultiplier; // odd
} AppIdentity;

// Reads the identity file, or makes it when it is missing or does not parse
// (under a lock on the root folder, so two processes make one). False when
// there is no root folder, no random bytes or the file cannot be written.
ZetBool AppIdentityGet(AppIdentity *identity);
// The endpoint identifier into buffer (at least 37 bytes).
ZetBool AppIdentityGetEndpointId(char *buffer, ZetSizeT size);
// Drops the held identity; the next use reads the file again.
void AppIdentityForget(void);
// The zone key of an identity: byte i from constant 1's byte i mod 8, the
// identifier's byte 31 - i, i, the multiplier and constant 2's byte i / 4.
void AppIdentityZoneKey(const AppIdentity *identity, uint8_t key[APP_IDENTITY_KEY_SIZE]);
