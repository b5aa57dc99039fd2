// The relay-proxy TCP transport: a stacked stream transport whose outgoing
// connections are tunnelled through the relay proxy. Each one opens its own
// connection to the proxy on the base (through a private TLS transport when
// TLS is on), asks for the target with an open-TCP message and then carries
// the stream as TCP data messages; accepted connections pass bytes unchanged.
// Base callbacks run on the base's loop thread; sends and destruction may come
// from any thread. Each connection's lock is released around upper callbacks.
#pragma once

#include <pthread.h>

#include "Os/ZetMutex.h"
#include "Os/ZetString.h"
#include "transport/ZetCsNorvuProxyLink.h"
#include "transport/ZetStackedTransport.h"
#include "transport/ZetStreamFramer.h"
#include "transport/ZetTransport.h"
#include "transport/ZetTransportAddress.h"

struct ZetCsNorvuProxyTcpTransport;

typedef struct ZetCsNorvuProxyTcpTransport {
    ZetStackedTables tables; // first: its self is the ZetTransport handed out
    ZetString registerName; // also the type name
    ZetCsNorvuProxyLink link; // base, TLS and the proxy's address
    ZetAllocator *allocator;
} ZetCsNorvuProxyTcpTransport;

// The plug-in data of every address of this transport.
typedef struct ZetCsNorvuProxyTcpTransportAddressData {
    ZetTransportAddress proxyAddress;
    ZetTransportAddress baseAddress; // the target on the active base
    ZetString addressText;           // the target as the proxy must see it
    ZetAllocator *allocator;
} ZetCsNorvuProxyTcpTransportAddressData;

// What the base sockets report to; the socket is found from it.
typedef struct ZetCsNorvuProxyTcpTransportReceiver {
    const ZetTransportReceiverPlugIn *table;
    ZetCsNorvuProxyTcpTransport *transport;
    ZetTransportReceiver *upper; // null before Start
} ZetCsNorvuProxyTcpTransportReceiver;

typedef struct ZetCsNorvuProxyTcpTransportSocket {
    const ZetTransportSocketPlugIn *table;
    ZetTransportSocket *baseSocket;
    ZetCsNorvuProxyTcpTransportReceiver receiverObject;
    ZetMutex lock;          // guards the two fields below
    uint32_t deferredCount; // connections whose destruction waits for a framer pass
    ZetBool destroyPending;
} ZetCsNorvuProxyTcpTransportSocket;

enum {
    ZET_CS_NORVU_PROXY_TCP_CONNECTING = 0, // base connect in progress
    ZET_CS_NORVU_PROXY_TCP_OPENING = 1,    // open request sent
    ZET_CS_NORVU_PROXY_TCP_OPEN = 2,       // relayed (or pass-through)
    ZET_CS_NORVU_PROXY_TCP_CLOSED = 3,
};

typedef struct ZetCsNorvuProxyTcpTransportConnection {
    const ZetTransportConnectionPlugIn *table;
    ZetCsNorvuProxyTcpTransport *transport;
    ZetCsNorvuProxyTcpTransportSocket *socket;
    ZetTransportAddress remoteAddressStorage;
    ZetTransportAddress *remoteAddress; // null for a pass-through connection
    void *userData;
    ZetAllocator *allocator;
    ZetMutex lock;
    uint32_t state;
    ZetTransportConnection *base; // null once destruction began
    ZetPacketStreamFramer framer; // complete-only
    ZetBool inFramer;
    pthread_t framerThread;
    ZetBool destroyPending;
    ZetStackedByteQueue queue; // framed TCP data messages waiting for the open answer
} ZetCsNorvuProxyTcpTransportConnection;

// registerName null selects "NorvuProxyTCP"; proxyAddress is "host:port".
// Null when an argument is missing or a part cannot be built.
ZetCsNorvuProxyTcpTransport *ZetCsNorvuProxyTcpTransportConstruct(ZetCsNorvuProxyTcpTransport *transport,
                                                                  const char *registerName,
                                                                  ZetTransport *baseTransport, ZetBool useTls,
                                                                  const ZetString *proxyAddress,
                                                                  ZetAllocator *allocator);
// Sockets must be destroyed before.
void ZetCsNorvuProxyTcpTransportDestruct(ZetCsNorvuProxyTcpTransport *transport);
ZetTransport *ZetCsNorvuProxyTcpTransportGetTransport(ZetCsNorvuProxyTcpTransport *transport);
// With TLS: trust this PEM authority list instead of the system's for the
// proxy's certificate (verification and the host-name check stay on). Takes
// effect for addresses made afterwards.
ZetBool ZetCsNorvuProxyTcpTransportSetAuthorityList(ZetCsNorvuProxyTcpTransport *transport,
                                                    const ZetString *authorityList);

// Wraps a base address (or a default one) as an address of this transport
// through the proxy; text null takes the base address's text.
ZetTransportAddress *ZetCsNorvuProxyTcpTransportAddressCreate(ZetCsNorvuProxyTcpTransport *transport,
                                                              const ZetTransportAddress *baseAddress,
                                                              ZetAllocator *allocator, ZetTransportAddress *address,
                                                              const ZetTransportAddress *proxyAddress,
                                                              const char *text, ZetSizeT textLength);
