// NTLM for proxy authentication: the negotiate (type 1) and authenticate
// (type 3) messages with NTLM version 1 responses, extended session security
// when the challenge asks for it. Tokens are raw bytes in a ZetString owned by
// the caller. No state is kept between messages; any thread may call.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetString.h"

// Constructs token with the 32-byte negotiate message.
ZetBool ZetCsWebProxyNtlmConstructNegotiate(ZetString *token, ZetAllocator *allocator);
// Constructs token with the authenticate message answering the decoded
// challenge (type 2). The domain may be empty; user and password may not.
ZetBool ZetCsWebProxyNtlmConstructAuthenticate(ZetString *token, const ZetString *challenge, const ZetString *user,
                                               const ZetString *password, const ZetString *domain,
                                               ZetAllocator *allocator);
