// Internal to the STUN codec (and its tests): the encoder under the public
// entry, which can announce bytes the integrity and fingerprint add later.
#pragma once

#include "Stun/ZetStunMessage.h"

// extraLength: bytes the header announces beyond the encoded attributes.
ZetBool StunMessageDoEncode(const ZetStunMessage *message, ZetDataBuffer *out, ZetAllocator *allocator,
                            ZetSizeT extraLength);
