// What both relay-proxy transports keep of their way to the proxy: the base
// transport, the private TLS transport when TLS is on, and the proxy's address
// on the active base. TLS to the proxy speaks TLS 1.2 or later without NULL
// ciphers and verifies the proxy's certificate and host name (against the
// system's authorities unless a list of its own is set).
#pragma once

#include "Os/ZetDataBuffer.h"
#include "Os/ZetString.h"
#include "transport/ZetCsTlsTransport.h"
#include "transport/ZetStreamFramer.h"
#include "transport/ZetTransport.h"
#include "transport/ZetTransportAddress.h"

typedef struct ZetCsNorvuProxyLink {
    ZetTransport *activeBase; // the TLS transport when TLS is on, else the base
    ZetTransport *base;       // not owned
    ZetCsTlsTransport tlsTransport;
    ZetString cipherList;
    ZetString authorityList; // empty: the system's authorities
    ZetBool useTls;
    ZetTransportAddress proxyAddress;
    ZetAllocator *allocator;
} ZetCsNorvuProxyLink;

// logPrefix starts the error records ("ProxyTcpTransportConstruct: ").
ZetCsNorvuProxyLink *ZetCsNorvuProxyLinkConstruct(ZetCsNorvuProxyLink *link, ZetTransport *base, ZetBool useTls,
                                                  const ZetString *proxyAddress, ZetAllocator *allocator,
                                                  const char *logPrefix);
void ZetCsNorvuProxyLinkDestruct(ZetCsNorvuProxyLink *link);
ZetBool ZetCsNorvuProxyLinkSetAuthorityList(ZetCsNorvuProxyLink *link, const ZetString *authorityList);
// Gives an address of the active base the link's TLS settings; true without TLS.
ZetBool ZetCsNorvuProxyLinkApplyTls(const ZetCsNorvuProxyLink *link, ZetTransportAddress *address);

// Sends a message as one complete framer packet over the base connection's
// SendMsg and destructs it; false when the message or the connection is missing.
ZetBool ZetCsNorvuProxySendMessage(ZetStreamFramer *framer, ZetDataBuffer *message, ZetTransportConnection *base);
// The same for message bytes kept elsewhere, which stay the caller's.
ZetBool ZetCsNorvuProxySendFramed(ZetStreamFramer *framer, const uint8_t *message, ZetSizeT length,
                                  ZetTransportConnection *base);
