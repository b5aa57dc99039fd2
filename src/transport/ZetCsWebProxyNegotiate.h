// Negotiate (SPNEGO) tokens for proxy authentication with the logged-on
// user's credentials, through GSS-API bound at run time (libgssapi_krb5).
// A session belongs to one connection and is used under that connection's lock.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetString.h"

// The security package's operations; the GSS-API binding is one, tests install
// another.
typedef struct ZetCsWebProxyNegotiateProvider {
    ZetSizeT maxTokenSize;
    // Outbound credentials for the host-based service name ("HTTP@host").
    ZetBool (*acquireCredentials)(const char *targetName, ZetVoidPtr *credentials);
    void (*releaseCredentials)(ZetVoidPtr credentials);
    // One step of the exchange: input is null on the first. Writes at most
    // *outputLength bytes and sets the count written. Returns 0 when the
    // exchange is complete, 1 when the server must answer, other values on
    // failure.
    uint32_t (*initializeContext)(ZetVoidPtr credentials, ZetVoidPtr *context, const char *targetName,
                                  const uint8_t *input, ZetSizeT inputLength, uint8_t *output, ZetSizeT *outputLength);
    void (*deleteContext)(ZetVoidPtr context);
} ZetCsWebProxyNegotiateProvider;

typedef struct ZetCsWebProxyNegotiateSession {
    ZetString targetName; // "HTTP@" and the proxy's host name
    ZetVoidPtr credentials;
    ZetVoidPtr context;
    ZetBool contextExists;
    ZetAllocator *allocator;                        // token buffers
    const ZetCsWebProxyNegotiateProvider *provider; // the one that made the credentials
} ZetCsWebProxyNegotiateSession;

// Binds GSS-API on first use; true when Negotiate can be used. A failed
// binding is tried again on the next call.
ZetBool ZetCsWebProxyNegotiateInit(void);
// Tests: replaces the GSS-API binding; null goes back to it.
void ZetCsWebProxyNegotiateSetProvider(const ZetCsWebProxyNegotiateProvider *provider);

// Credentials for the proxy's HTTP service; the address is "host" or
// "host:port". An IPv6 literal is refused. Null on failure.
ZetCsWebProxyNegotiateSession *ZetCsWebProxyNegotiateSessionConstruct(ZetCsWebProxyNegotiateSession *session,
                                                                      const ZetString *proxyAddress,
                                                                      ZetAllocator *allocator);
// Constructs token with the next Negotiate token; challenge is null on the
// first step only. complete tells that the exchange needs no further step.
ZetString *ZetCsWebProxyNegotiateSessionConstructToken(ZetCsWebProxyNegotiateSession *session, ZetString *token,
                                                       const ZetString *challenge, ZetBool *complete);
// Ends the context and releases the credentials; null does nothing.
void ZetCsWebProxyNegotiateSessionDestruct(ZetCsWebProxyNegotiateSession *session);
