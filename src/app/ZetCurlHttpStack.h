// The HTTP stack plug-in over libcurl: every send is one synchronous exchange on
// its own easy handle (no connection reuse, no redirect following), over TLS 1.2
// or newer with the peer and its host name verified.
#pragma once

#include "app/ZetHttpStack.h"

typedef struct ZetCurlHttpStack {
    ZetHttpStack base;
    long connectTimeoutSeconds; // 60
    long stallSeconds;          // below 1 byte/s this long gives 28; 30
} ZetCurlHttpStack;

// Registers "ZetCurlHttp" on first use; NULL, logged, when that or the record fails.
ZetCurlHttpStack *ZetCurlHttpStackConstruct(ZetAllocator *allocator);
void ZetCurlHttpStackDestruct(ZetCurlHttpStack *stack);
ZetHttpStack *ZetCurlHttpStackGetBase(ZetCurlHttpStack *stack);

ZetBool ZetCurlHttpSessionSendRequest(ZetHttpSession *session, const ZetString *body,
                                      const ZetHttpProperties *properties, ZetHttpResponse *response);
