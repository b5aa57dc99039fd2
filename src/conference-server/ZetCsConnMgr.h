// The conference-server connection manager: a private stack of stream
// transports (multi-engine TCP on the manager's own "Socket Engine" threads,
// optional web, reverse and relay proxies, TLS on top) and reference-counted
// connections that frame messages and report established, closed and message
// received through callbacks run under each connection's callback guard.
// Lock order: manager lock, then connection lock; no upward callback is made
// with a connection lock held (the framer runs under it and lets it go around
// each message). Receiver entries run on the socket-engine threads, timer
// expiries on the timer manager's thread.
#pragma once

#include <openssl/x509.h>

#include <atomic>

#include "Os/ZetMutex.h"
#include "Os/ZetString.h"
#include "Os/ZetThread.h"
#include "Os/ZetTimer.h"
#include "Os/ZetVector.h"
#include "conference-server/ZetCsCallbackGuard.h"
#include "conference-server/ZetCsTimer.h"
#include "transport/ZetCsNorvuProxyTcpTransport.h"
#include "transport/ZetCsTlsTransport.h"
#include "transport/ZetCsWebProxyTransport.h"
#include "transport/ZetStreamFramer.h"
#include "transport/ZetTcpTransport.h"

struct ZetCsConnMgr;
struct ZetCsConnMgrConn;

// "ZetCsConnMgr", registered by the first initialise.
extern ZetLogCategory gZetCsConnMgrLogCategory;

// Counted: base utilities, Os, transports, conference-server utilities, web
// proxy, relay proxy and TLS, in that order.
ZetBool ZetCsConnMgrInitialize(void);
void ZetCsConnMgrUninitialize(void);

// All three are required. Data is valid only during messageReceived.
typedef struct ZetCsConnMgrConnCallbacks {
    void (*established)(struct ZetCsConnMgrConn *connection, void *userData);
    void (*closed)(struct ZetCsConnMgrConn *connection, void *userData);
    void (*messageReceived)(struct ZetCsConnMgrConn *connection, void *userData, const uint8_t *data,
                            ZetSizeT length);
} ZetCsConnMgrConnCallbacks;

typedef void (*ZetCsConnMgrNewConnectionCallback)(struct ZetCsConnMgr *manager, void *owner,
                                                  struct ZetCsConnMgrConn *connection);

// Read only while the manager is constructed; null hosts stack nothing.
typedef struct ZetCsConnMgrProxyInfo {
    const ZetString *norvuProxyHost;
    uint16_t norvuProxyPort;
    ZetBool norvuProxyTls;
    const ZetString *webProxyHost;
    uint16_t webProxyPort;
    ZetBool webProxyTls;
    const ZetString *webProxyAuthentication; // "[domain\]user:password": a secret, never logged
    const ZetString *reverseProxyHost;       // ignored when a relay proxy is named
    uint16_t reverseProxyPort;
    ZetBool reverseProxyTls;
    const ZetString *reverseProxyAuthentication;
} ZetCsConnMgrProxyInfo;

// What a secure connection hands the TLS transport. The server's chain and
// host name are verified unless the owner sets the switch explicitly; a
// zeroed record verifies.
typedef struct ZetCsConnMgrTlsInfo {
    const ZetString *authorityList; // PEM file; null or empty: the system's authorities
    const ZetString *certificate;
    const ZetString *privateKey;
    const ZetString *privateKeyPassword; // a secret: never logged
    ZetBool skipServerVerification;
} ZetCsConnMgrTlsInfo;

typedef struct ZetCsConnMgrSocketEngine {
    ZetSocketEngine engine;
    ZetThread thread;
    std::atomic<bool> stop;
    ZetBool stopped; // joined: the slot is stopped once
} ZetCsConnMgrSocketEngine;

typedef enum ZetCsConnMgrConnState {
    ZET_CS_CONN_IDLE = 0,
    ZET_CS_CONN_CONNECTING = 1,
    ZET_CS_CONN_OPEN = 2,
    ZET_CS_CONN_CLOSED = 3,
    ZET_CS_CONN_DELETED = 4,
} ZetCsConnMgrConnState;

typedef struct ZetCsConnMgrConn {
    uint64_t id; // readable by users
    ZetTimerManager *timerManager;
    struct ZetCsConnMgr *owner;
    ZetAllocator *allocator;
    ZetBool secure; // readable by users
    ZetBool framed;
    ZetCsConnMgrConnCallbacks callbacks;
    ZetMutex lock; // guards every field below
    ZetCsCallbackGuard guard;
    ZetCsConnMgrConnState state;
    std::atomic<uint32_t> references;
    ZetCsTimer *abortTimer;     // while connecting
    ZetCsTimer *autoCloseTimer; // while open
    ZetTime pendingAutoCloseTime;
    ZetTransportSocket *socket;
    ZetTransport *transport; // made the socket; null for accepted connections
    ZetTransportConnection *transportConnection;
    ZetPacketStreamFramer framer; // when framed: whole messages only
    ZetBool framerBusy;
    void *userData;
} ZetCsConnMgrConn;

// A socket the manager listens on from Start to Stop.
typedef struct ZetCsConnMgrListener {
    ZetTransportSocket *socket;
    ZetTransport *transport;
    ZetTransportAddress address;
    ZetTransportReceiver *receiver;
    int32_t precedence; // -1 none
    ZetAllocator *allocator;
} ZetCsConnMgrListener;

typedef struct ZetCsConnMgr {
    ZetMutex lock; // guards started, both lists and the id counter
    ZetVector<ZetCsConnMgrListener *> listeners;
    ZetVector<ZetCsConnMgrConn *> connections; // each holds a reference
    uint64_t nextConnectionId;
    ZetTimerManager *timerManager;
    ZetTime acceptedAutoCloseTime;
    ZetCsConnMgrNewConnectionCallback newConnection;
    void *owner;
    ZetBool started;
    ZetBool framing;
    ZetCsConnMgrConnCallbacks callbacks;
    uint32_t socketEngineCount;
    ZetTransport *topTransport; // plain connections
    ZetTcpTransport tcp;
    ZetCsNorvuProxyTcpTransport norvuProxy;
    ZetBool norvuProxyBuilt;
    ZetCsWebProxyTransport webProxy;
    ZetBool webProxyBuilt;
    ZetCsWebProxyTransport reverseProxy;
    ZetBool reverseProxyBuilt;
    ZetCsTlsTransport tls;
    ZetBool tlsBuilt;
    ZetCsConnMgrSocketEngine *socketEngines;
    ZetTransportReceiverPlugIn receiverTable;
    ZetTransportReceiver receiver; // the receiver object handed to sockets: points at receiverTable
    int32_t precedence; // 0..255, -1 none
    ZetAllocator *allocator;
} ZetCsConnMgr;

// Null without a record for a missing manager, timer manager, engine count,
// callback or allocator, or a negative auto-close time. The socket-engine
// threads run from here on. Connections are allocated from the allocator.
ZetCsConnMgr *ZetCsConnMgrConstruct(ZetCsConnMgr *manager, ZetTimerManager *timerManager, uint32_t socketEngineCount,
                                    int32_t socketEnginePriority, const ZetCsConnMgrProxyInfo *proxyInfo,
                                    int32_t precedence, ZetBool enableTls, ZetBool framing,
                                    ZetTime acceptedAutoCloseTime, const ZetCsConnMgrConnCallbacks *callbacks,
                                    ZetCsConnMgrNewConnectionCallback newConnection, void *owner,
                                    ZetAllocator *allocator);
void ZetCsConnMgrDestruct(ZetCsConnMgr *manager);
void ZetCsConnMgrStart(ZetCsConnMgr *manager);
// Deletes every connection and ends the socket-engine threads for good.
void ZetCsConnMgrStop(ZetCsConnMgr *manager);

// The caller receives a reference; null when not started.
ZetCsConnMgrConn *ZetCsConnMgrNewConn(ZetCsConnMgr *manager, ZetBool secure, void *userData);
// False when it was deleted already. On return no callback of the connection
// runs on another thread and none starts.
ZetBool ZetCsConnMgrDeleteConn(ZetCsConnMgr *manager, ZetCsConnMgrConn *connection);
// *complete: the transport was connected at once (no established callback follows).
ZetBool ZetCsConnMgrEstablishConn(ZetCsConnMgr *manager, ZetCsConnMgrConn *connection, const ZetString *remote,
                                  ZetTime abortTime, ZetTime autoCloseTime, ZetBool *complete);
// False without touching the connection unless TLS was built and it is secure.
ZetBool ZetCsConnMgrEstablishConnSecure(ZetCsConnMgr *manager, ZetCsConnMgrConn *connection, const ZetString *remote,
                                        ZetTime abortTime, ZetTime autoCloseTime, const ZetCsConnMgrTlsInfo *tls,
                                        ZetBool *complete);

ZetBool ZetCsConnMgrConnSendMsg(ZetCsConnMgrConn *connection, const void *data, ZetSizeT length);
// The local address's text in out (of the connection's allocator), or null.
ZetString *ZetCsConnMgrConnGetLocalAddressStr(ZetCsConnMgrConn *connection, ZetString *out);
// Secure and open only; the caller releases the certificate.
X509 *ZetCsConnMgrConnGetPeerCertificate(ZetCsConnMgrConn *connection, long *verifyResult);
void ZetCsConnMgrConnSetUserData(ZetCsConnMgrConn *connection, void *userData);
void ZetCsConnMgrConnStopAutoClose(ZetCsConnMgrConn *connection);
ZetCsConnMgrConn *ZetCsConnMgrConnAddRef(ZetCsConnMgrConn *connection);
// True when this was the last reference and the record was freed.
ZetBool ZetCsConnMgrConnRelease(ZetCsConnMgrConn *connection);

// Listeners: no operation of the manager adds one; an owner that listens puts
// a created listener into the manager's list before Start.
ZetCsConnMgrListener *ZetCsConnMgrListenerCreate(ZetCsConnMgr *manager, ZetTransport *transport,
                                                 const ZetTransportAddress *address, ZetAllocator *allocator);
void ZetCsConnMgrListenerDestroy(ZetCsConnMgrListener *listener);
ZetBool ZetCsConnMgrListenerStart(ZetCsConnMgrListener *listener);
void ZetCsConnMgrListenerStop(ZetCsConnMgrListener *listener);
