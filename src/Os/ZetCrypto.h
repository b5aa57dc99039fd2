// The crypto module: the reference-counted start and stop of the engine's own
// cryptography. Start selects and self-tests AES, SHA-1 and HMAC-SHA1 and runs
// the random bit generator's known-answer test; any failure fails the start.
// The library takes one reference when it is loaded. The count takes no lock:
// modules start and stop on one thread before other users exist.
#pragma once

#include "Os/ZetTypes.h"

ZetBool ZetCryptoInitialize(void);
void ZetCryptoUninitialize(void);
ZetBool ZetCryptoIsInitialized(void);
// Runs every self-test again; a failure stops the module and sets the count to 0.
ZetBool ZetCryptoRunSelfTests(void);
