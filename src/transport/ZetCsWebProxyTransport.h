// The web-proxy transport: a stream transport that reaches its destinations
// through an HTTP proxy. An outgoing connection connects to the proxy over the
// base transport, sends "CONNECT host:port HTTP/1.0", answers the proxy's
// Basic, NTLM or Negotiate demands and then is a plain byte pipe; what the
// user sends before that is queued. Base callbacks arrive on the base socket's
// loop thread, users may send from any thread; each connection's lock guards
// its state, scheme, scanner, queue and Negotiate session, and user callbacks
// run without it. Credentials never reach a log.
#pragma once

#include <atomic>

#include "Os/ZetMutex.h"
#include "Os/ZetString.h"
#include "transport/ZetCsTlsTransport.h"
#include "transport/ZetCsWebProxyNegotiate.h"
#include "transport/ZetCsWebProxyResponse.h"
#include "transport/ZetStackedTransport.h"
#include "transport/ZetTransport.h"
#include "transport/ZetTransportAddress.h"

typedef struct ZetCsWebProxyTransport {
    ZetStackedTables tables; // first: its self is the ZetTransport handed out
    ZetString registerName;       // also the type name
    ZetTransport *effectiveBase;  // the private TLS transport with use-TLS, else base
    ZetTransport *base;           // not owned
    ZetCsTlsTransport tls;        // used only with use-TLS
    ZetString tlsCipherList;      // only with use-TLS
    ZetString tlsAuthorityList;   // empty: the system's authorities
    ZetBool useTls;
    ZetString proxyAddressText;
    ZetTransportAddress proxyAddress; // of the effective base
    ZetCsWebProxyAuthOptions auth;
    std::atomic<uint32_t> lastGoodScheme; // 0 until a connection got through
    ZetString authInfo;                   // "[domain\]user:password"; secret
    const ZetString *authInfoPointer;     // null without credentials
    ZetString user;
    ZetString password;
    ZetString domain;
    ZetAllocator *allocator;
} ZetCsWebProxyTransport;

// The plug-in data of every web-proxy address.
typedef struct ZetCsWebProxyTransportAddressData {
    ZetTransportAddress proxyAddress; // where base connections go
    ZetTransportAddress baseAddress;  // the address's own form on the base side
    ZetString destination;            // "host:port" written into CONNECT
    ZetAllocator *allocator;
} ZetCsWebProxyTransportAddressData;

typedef struct ZetCsWebProxyTransportSocket {
    const ZetTransportSocketPlugIn *table;
    ZetTransportSocket *baseSocket;
    const ZetTransportReceiverPlugIn *receiverObject; // handed to the base socket
    ZetCsWebProxyTransport *transport;
    ZetTransportReceiver *userReceiver;
} ZetCsWebProxyTransportSocket;

enum : uint32_t {
    ZET_CS_WEB_PROXY_OPENING = 0,     // base connection to the proxy in progress
    ZET_CS_WEB_PROXY_CONNECTING = 1,  // CONNECT sent, waiting for the answer
    ZET_CS_WEB_PROXY_ESTABLISHED = 2, // a byte pipe to the destination
    ZET_CS_WEB_PROXY_CLOSED = 3,
};

typedef struct ZetCsWebProxyTransportConnection {
    const ZetTransportConnectionPlugIn *table;
    ZetCsWebProxyTransport *transport;
    ZetCsWebProxyTransportSocket *socket;
    ZetTransportAddress remoteAddress;
    ZetTransportAddress *remote; // null for incoming connections
    void *userData;
    ZetTransportReceiver *receiver; // the user's at creation; it outlives the socket's stop
    ZetAllocator *allocator;
    ZetMutex lock;
    uint32_t state;
    uint32_t scheme; // ZET_CS_WEB_PROXY_AUTH_*
    ZetTransportConnection *base;
    ZetCsWebProxyNegotiateSession negotiate;
    ZetBool negotiateActive;
    ZetCsWebProxyResponseScanner scanner;
    ZetStackedByteQueue queue; // what the user sent before the tunnel was up
    int32_t references; // the user's and one per base callback running
    ZetBool destroyed;
} ZetCsWebProxyTransportConnection;

// The module: counted; the first initialise registers "ZetCsWebProxy".
ZetBool ZetCsWebProxyInitialize(void);
void ZetCsWebProxyUninitialize(void);

// registerName null selects "WebProxy". proxyAddress is "a.b.c.d:port" (or
// "[v6]:port"); authInfo "[domain\]user:password", null or empty for none
// (then Negotiate with the logged-on user's credentials). Null without a
// record when the storage, base, proxy address or allocator is missing.
ZetCsWebProxyTransport *ZetCsWebProxyTransportConstruct(ZetCsWebProxyTransport *transport, const char *registerName,
                                                        ZetTransport *baseTransport, ZetBool useTls,
                                                        const ZetString *proxyAddress, const ZetString *authInfo,
                                                        ZetAllocator *allocator);
void ZetCsWebProxyTransportDestruct(ZetCsWebProxyTransport *transport);
ZetTransport *ZetCsWebProxyTransportGetTransport(ZetCsWebProxyTransport *transport);
// With use-TLS: the authorities (PEM file) that must have signed the proxy's
// certificate in place of the system's; set before creating sockets.
ZetBool ZetCsWebProxyTransportSetProxyAuthorityList(ZetCsWebProxyTransport *transport, const ZetString *authorityList);
