// The relay-proxy UDP transport: a stacked datagram transport whose sockets
// live on the relay proxy, each reached over its own TCP (or TLS) connection
// that carries the relay messages. A ping every second watches the connection;
// a lost or slow one is replaced by a new connection that takes the proxy-side
// socket over with its address. CreateSocket and CreateSocketPair block until
// the proxy answers (15 s at most) and are refused on the thread that serves
// the base sockets or the timer manager. Each socket's lock guards its fields
// and is released around calls into the user, timer stops and base teardown.
#pragma once

#include <pthread.h>

#include <atomic>

#include "Os/ZetMutex.h"
#include "Os/ZetSemaphore.h"
#include "Os/ZetString.h"
#include "Os/ZetTimer.h"
#include "conference-server/ZetCsTimer.h"
#include "transport/ZetCsNorvuProxyLink.h"
#include "transport/ZetStreamFramer.h"
#include "transport/ZetStackedTransport.h"
#include "transport/ZetTransport.h"
#include "transport/ZetTransportAddress.h"

typedef struct ZetCsNorvuProxyUdpTransport {
    ZetStackedTables tables; // first: its self is the ZetTransport handed out
    ZetString registerName; // also the type name
    ZetCsNorvuProxyLink link; // base, TLS and the proxy's address
    ZetTimerManager *timerManager; // the sockets' timers
    ZetAllocator *allocator;
    // The threads seen serving the base sockets and the timer manager, where
    // a blocking socket creation would wait for itself.
    std::atomic<pthread_t> baseThread;
    std::atomic<bool> baseThreadSeen;
    std::atomic<pthread_t> timerThread;
    std::atomic<bool> timerThreadSeen;
    // Base sockets and connections taken from relay sockets and not yet
    // destroyed; the destruct waits for them.
    std::atomic<uint32_t> heldPairs;
} ZetCsNorvuProxyUdpTransport;

// The plug-in data of every address of this transport.
typedef struct ZetCsNorvuProxyUdpTransportAddressData {
    ZetString addressText; // host or IP address, colon, port, as the proxy uses it
    ZetAllocator *allocator;
} ZetCsNorvuProxyUdpTransportAddressData;

enum {
    ZET_CS_NORVU_PROXY_UDP_CONNECTING = 0, // connecting to the proxy
    ZET_CS_NORVU_PROXY_UDP_CREATING = 1,   // create request sent
    ZET_CS_NORVU_PROXY_UDP_CREATED = 2,    // usable
    ZET_CS_NORVU_PROXY_UDP_CLOSED = 3,     // closed or bad, final
};

enum {
    ZET_CS_NORVU_PROXY_PING_NONE = 0,        // none since the connection became current
    ZET_CS_NORVU_PROXY_PING_OUTSTANDING = 1,
    ZET_CS_NORVU_PROXY_PING_GOOD = 2,
    ZET_CS_NORVU_PROXY_PING_REPLACE = 3,     // a replacement connection is needed
};

typedef struct ZetCsNorvuProxyUdpTransportSocket {
    const ZetTransportSocketPlugIn *table;
    ZetCsNorvuProxyUdpTransport *transport;
    ZetTransportAddress localAddress; // its text holds the port asked of the proxy
    ZetTransport *activeBase;
    const ZetTransportReceiverPlugIn *receiverObject; // handed to the base sockets
    ZetTimerManager *timerManager;
    ZetAllocator *allocator;
    ZetMutex lock;
    ZetSemaphore createWait;
    uint32_t state;
    uint32_t pingState;
    ZetTransportReceiver *upper; // null until Start
    ZetTransportSocket *currentSocket; // the connection that carries the socket
    ZetTransportConnection *currentConnection;
    ZetTransportSocket *replacementSocket; // an attempt in progress
    ZetTransportConnection *replacementConnection;
    ZetTime replacementStart;
    ZetTransportSocket *previousSocket; // replaced, kept until the proxy confirms
    ZetTransportConnection *previousConnection;
    uint32_t pingIdentifier;
    ZetTime pingSendTime;
    ZetTime lastGoodPingTime;
    ZetCsTimer *pingTimer;
    ZetString proxyAddressText; // the proxy-side socket's address
    ZetBool proxyAddressTextSet;
    ZetPacketStreamFramer framer; // complete-only
    ZetBool framerExists;
    ZetBool inFramer;
    ZetBool switchPending;
    pthread_t framerThread;
    ZetBool destroyPending;
    ZetTransportConnection *startConnection; // the connection the start request went out on
    ZetBool startConfirmed;                  // the proxy answered the start request
} ZetCsNorvuProxyUdpTransportSocket;

// Only a destination for sends on its socket.
typedef struct ZetCsNorvuProxyUdpTransportConnection {
    const ZetTransportConnectionPlugIn *table;
    ZetCsNorvuProxyUdpTransport *transport;
    ZetCsNorvuProxyUdpTransportSocket *socket;
    ZetTransportAddress remoteAddress;
    void *userData;
    ZetAllocator *allocator;
} ZetCsNorvuProxyUdpTransportConnection;

// registerName null selects "NorvuProxyUDP"; proxyAddress is "host:port".
// Null when an argument is missing or a part cannot be built.
ZetCsNorvuProxyUdpTransport *ZetCsNorvuProxyUdpTransportConstruct(ZetCsNorvuProxyUdpTransport *transport,
                                                                  const char *registerName,
                                                                  ZetTransport *baseTransport, ZetBool useTls,
                                                                  const ZetString *proxyAddress,
                                                                  ZetTimerManager *timerManager,
                                                                  ZetAllocator *allocator);
// Sockets must be destroyed before.
void ZetCsNorvuProxyUdpTransportDestruct(ZetCsNorvuProxyUdpTransport *transport);
ZetTransport *ZetCsNorvuProxyUdpTransportGetTransport(ZetCsNorvuProxyUdpTransport *transport);
// With TLS: trust this PEM authority list instead of the system's for the proxy.
ZetBool ZetCsNorvuProxyUdpTransportSetAuthorityList(ZetCsNorvuProxyUdpTransport *transport,
                                                    const ZetString *authorityList);

// Attaches address data with the text (null: "0.0.0.0:0") to the address and,
// when the whole text is an IP endpoint, its socket address.
ZetTransportAddress *ZetCsNorvuProxyUdpTransportAddressCreate(ZetCsNorvuProxyUdpTransport *transport,
                                                              ZetSizeT textLength, ZetAllocator *allocator,
                                                              ZetTransportAddress *address, const char *text);
// The port after the text's first ':'; 0 without one or when it is not a port.
uint16_t NorvuProxyUdpTransportGetPortNum(const ZetString *text);
// The text before the first ':' (all of it without one), ':' and the port;
// false when that part is empty.
ZetBool NorvuProxyUdpTransportConstructNewAddress(ZetString *result, const ZetString *text, uint16_t port,
                                                  ZetAllocator *allocator);
