// The connection manager: its transport stack, socket-engine threads, the
// connection list and the receiver entries that the transports call on the
// socket-engine threads. The manager lock is taken before a connection's.
#include "conference-server/ZetCsConnMgrInternal.h"

#include <inttypes.h>
#include <stddef.h>

#include <span>

#include "Os/ZetInit.h"
#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"
#include "transport/ZetCsNorvuProxy.h"
#include "transport/ZetCsTls.h"
#include "transport/ZetCsUtils.h"

// Carries connections over one TCP transport, with optional proxy layers and a TLS layer stacked
// on it. Construct builds the stack and starts the engine threads, Start opens the listeners, Stop
// deletes the connections, joins the threads and closes the listeners, and Destruct takes the
// stack down. Incoming connections enter through ReceiverNewConnection, outgoing ones through
// NewConn and an Establish call; after that the receiver entries pass events to the connection
// given as user data. The manager lock guards the started flag, the connection ids and the
// connection list, which holds one reference per connection.
ZetLogCategory gZetCsConnMgrLogCategory = ZET_LOG_CATEGORY_INVALID;

namespace {

int32_t gCsConnMgrModuleCounter = 0;

// The result is fixed at true, so Initialize has nothing to undo once the module table has come
// up.
ZetBool CsConnMgrRegisterCategory() {
    gZetCsConnMgrLogCategory = ZetLogRegisterCategory("ZetCsConnMgr", "Conference Server Connection Manager");
    return ZET_TRUE;
}

// Initialize and Uninitialize pass this same table and the counter above, so their calls belong in
// pairs. Base utilities stand ahead of the transports, and those ahead of the proxy and TLS layers
// built on them.
constexpr ZetInitTableEntry kCsConnMgrModules[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetTransportInitialize, ZetTransportUninitialize},
    {ZetCsUtilsInitialize, ZetCsUtilsUninitialize},
    {ZetCsWebProxyInitialize, ZetCsWebProxyUninitialize},
    {ZetCsNorvuProxyInitialize, ZetCsNorvuProxyUninitialize},
    {ZetCsTlsInitialize, ZetCsTlsUninitialize},
};

// A view of the vector's own storage, not a copy: it holds only while the vector is neither
// changed nor destructed. Loops whose body alters the manager's list therefore run over a copied
// vector.
template <typename T> std::span<T> Items(const ZetVector<T> *v) {
    return std::span<T>(v->begin, v->end);
}

// Steps back from the address of the receiver member to the manager around it. The argument must
// be &manager->receiver, which is what the listeners and the Establish calls hand out; a pointer
// to receiverTable or to a copied receiver would give a wrong manager. For the same reason a
// constructed manager must stay at its address.
ZetCsConnMgr *ManagerOf(ZetTransportReceiver *receiver) {
    return reinterpret_cast<ZetCsConnMgr *>(reinterpret_cast<char *>(receiver) - offsetof(ZetCsConnMgr, receiver));
}

// Socket engines.

int32_t SocketEngineThreadMain(ZetThread *, void *argument) {
    auto *slot = static_cast<ZetCsConnMgrSocketEngine *>(argument);
    // The acquire load pairs with the release store in SocketEngineStop. Execute waits without a
    // time limit, so setting the flag alone would not end the loop; the wakeup brings the thread
    // back to this test.
    while (!slot->stop.load(std::memory_order_acquire))
        ZetSocketEngineExecute(&slot->engine, ZET_TIME_INFINITE);
    return 0;
}

// Ends the thread and waits for it, but leaves the engine built, since the transport above may
// still refer to it. A second call returns at once, which lets Stop, TransportDestruct and
// SocketEngineDestruct each call it. It joins, so it must not run on the engine thread it is
// stopping.
void SocketEngineStop(ZetCsConnMgrSocketEngine *slot) {
    if (slot->stopped)
        return;
    slot->stopped = ZET_TRUE;
    // The flag has to be set before the wakeup: the other way round the thread could wake, find it
    // still false and go back into an endless wait, and the join would hang.
    slot->stop.store(true, std::memory_order_release);
    ZetSocketEngineUserWakeup(&slot->engine);
    ZetThreadJoin(&slot->thread);
    ZetThreadDestruct(&slot->thread);
}

void SocketEngineDestruct(ZetCsConnMgrSocketEngine *slot) {
    SocketEngineStop(slot);
    ZetSocketEngineDestruct(&slot->engine);
    // The slot was built by placement new in raw memory, so its destructor is called by hand; the
    // memory belongs to the array and is released in SocketEnginesDestruct.
    slot->~ZetCsConnMgrSocketEngine();
}

// Builds engine, then thread, then starts it, undoing the finished steps in reverse on failure. A
// slot that failed must therefore not be passed to SocketEngineDestruct, which would stop and join
// a thread that never ran. The running thread keeps the slot's address, so slots cannot be moved.
ZetBool SocketEngineConstruct(ZetCsConnMgrSocketEngine *slot, int32_t priority, ZetAllocator *allocator) {
    new (slot) ZetCsConnMgrSocketEngine{};
    if (ZetSocketEngineConstruct(&slot->engine, allocator) == nullptr)
        return ZET_FALSE;
    if (ZetThreadConstruct(&slot->thread, "Socket Engine", priority, 0, SocketEngineThreadMain, slot) == nullptr) {
        ZetSocketEngineDestruct(&slot->engine);
        return ZET_FALSE;
    }
    if (!ZetThreadStart(&slot->thread)) {
        ZetThreadDestruct(&slot->thread);
        ZetSocketEngineDestruct(&slot->engine);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Receiver entries, on socket-engine threads.

void *ReceiverNewConnection(ZetTransportReceiver *receiver, ZetTransportSocket *socket,
                            ZetTransportConnection *transportConnection, ZetTransport *transport);

// Outcome of an outgoing connection attempt. A failed attempt takes the same path as a connection
// that closes later, so the connection code has one place for the end of a connection.
void ReceiverConnectComplete(ZetTransportReceiver *, ZetTransportConnection *, void *userData, ZetBool success) {
    auto *c = static_cast<ZetCsConnMgrConn *>(userData);
    CM_LOG(ZET_LOG_LEVEL_INFO, "ReceiverConnectComplete %p (success=%d)", (void *)c, (int)success);
    if (success)
        ZetCsConnMgrConnEstablished(c);
    else
        ZetCsConnMgrConnClosed(c);
}

void ReceiverConnectionClosed(ZetTransportReceiver *, ZetTransportConnection *, void *userData) {
    CM_LOG(ZET_LOG_LEVEL_INFO, "ReceiverConnectionClosed %p", userData);
    ZetCsConnMgrConnClosed(static_cast<ZetCsConnMgrConn *>(userData));
}

// The transport interface takes no result: a framing error stays the connection's (logged there).
void ReceiverProcessData(ZetTransportReceiver *, ZetTransportConnection *, void *userData, const uint8_t *data,
                         ZetSizeT length, void *, const ZetSocketListenerPacketInfo *) {
    CM_LOG(ZET_LOG_LEVEL_INFO, "ReceiverProcessData %p", userData);
    ZetCsConnMgrConnRecvMsg(static_cast<ZetCsConnMgrConn *>(userData), data, length);
}

// The stack is built on the TCP transport, which delivers a stream through ReceiverProcessData;
// this entry fills the packet slot of the receiver table and drops what it is given.
void ReceiverProcessPacket(ZetTransportReceiver *receiver, ZetTransportSocket *, const uint8_t *, ZetSizeT,
                           ZetTransport *, const ZetTransportAddress *, const ZetSocketListenerPacketInfo *) {
    CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnMgr %p ReceiverProcessPacket error - should never happen",
           (void *)ManagerOf(receiver));
}

// Joins every engine thread in turn. The caller must not hold the manager lock: a thread inside
// ReceiverNewConnection may be waiting for it and would then never reach its stop test.
void TransportStop(ZetCsConnMgr *m) {
    CM_LOG(ZET_LOG_LEVEL_INFO, "ConnMgr %p TransportStop", (void *)m);
    for (uint32_t i = 0; i < m->socketEngineCount; ++i)
        SocketEngineStop(&m->socketEngines[i]);
}

// Here count is the number of slots that were built, which may be fewer than were allocated. With
// 4 engines and a failure at index 2, count is 2: slots 1 and 0 are destructed, while the release
// still names the size of all 4, as allocated.
void SocketEnginesDestruct(ZetCsConnMgr *m, uint32_t count) {
    for (uint32_t i = count; i-- > 0;)
        SocketEngineDestruct(&m->socketEngines[i]);
    ZetAllocatorDeallocate(m->allocator, m->socketEngines, sizeof(ZetCsConnMgrSocketEngine) * m->socketEngineCount);
    m->socketEngines = nullptr;
}

// Builds the bottom of the stack: receiver table, engine slots with their running threads, then
// the TCP transport over all engines. On failure it cleans up after itself, so StackConstruct
// returns directly without calling StackDestruct, which would destruct a TCP transport that does
// not exist.
ZetBool TransportConstruct(ZetCsConnMgr *m, int32_t priority) {
    CM_LOG(ZET_LOG_LEVEL_INFO, "ConnMgr %p TransportConstruct (numSocketEngines=%lu)", (void *)m,
           (unsigned long)m->socketEngineCount);
    if (ZetTransportReceiverPlugInConstruct(&m->receiverTable, ReceiverNewConnection, ReceiverConnectComplete,
                                            ReceiverConnectionClosed, ReceiverProcessData,
                                            ReceiverProcessPacket) == nullptr) {
        CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnMgr %p TransportConstruct failed - ReceiverPlugInConstruct failed", (void *)m);
        return ZET_FALSE;
    }
    // The receiver is a pointer to the function table; transports are given the address of this
    // member, from which ManagerOf finds the manager.
    m->receiver = &m->receiverTable;
    const uint32_t n = m->socketEngineCount;
    // One block for all slots, sized up front, because each thread and the TCP transport hold
    // pointers into it.
    m->socketEngines =
        static_cast<ZetCsConnMgrSocketEngine *>(ZetAllocatorAllocate(m->allocator, sizeof(ZetCsConnMgrSocketEngine) * n));
    if (m->socketEngines == nullptr) {
        CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnMgr %p TransportConstruct failed - could not allocate socket engines", (void *)m);
        return ZET_FALSE;
    }
    // The transport constructor wants an array of engine pointers, whereas the engines sit inside
    // larger slots. This array is temporary and is released on both outcomes.
    auto **engines = static_cast<ZetSocketEngine **>(ZetAllocatorAllocate(m->allocator, sizeof(ZetSocketEngine *) * n));
    if (engines == nullptr) {
        CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnMgr %p TransportConstruct failed - could not allocate socket engine pointers",
               (void *)m);
        SocketEnginesDestruct(m, 0);
        return ZET_FALSE;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (!SocketEngineConstruct(&m->socketEngines[i], priority, m->allocator)) {
            CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnMgr %p TransportConstruct failed - construct socket engines", (void *)m);
            ZetAllocatorDeallocate(m->allocator, engines, sizeof(ZetSocketEngine *) * n);
            // Slot i has already undone its own steps, so only the i slots before it are
            // destructed.
            SocketEnginesDestruct(m, i);
            return ZET_FALSE;
        }
        engines[i] = &m->socketEngines[i].engine;
    }
    const bool built = ZetTcpTransportConstructMultiEngine(&m->tcp, engines, n, m->allocator) != nullptr;
    ZetAllocatorDeallocate(m->allocator, engines, sizeof(ZetSocketEngine *) * n);
    if (!built) {
        CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnMgr %p TransportConstruct failed - could not construct TCP transport", (void *)m);
        SocketEnginesDestruct(m, n);
        return ZET_FALSE;
    }
    ZetTcpTransportSetListenFlag(&m->tcp, 1);
    // The first value of topTransport. Each proxy layer that is built takes the current value as
    // its lower transport and then puts itself in its place.
    m->topTransport = ZetTcpTransportGetTransport(&m->tcp);
    return ZET_TRUE;
}

void TransportDestruct(ZetCsConnMgr *m) {
    CM_LOG(ZET_LOG_LEVEL_INFO, "ConnMgr %p TransportDestruct", (void *)m);
    // The engine threads end before the transport whose sockets they serve goes.
    TransportStop(m);
    ZetTcpTransportDestruct(&m->tcp);
    // Also stops each slot, which does nothing here as TransportStop has already joined them.
    SocketEnginesDestruct(m, m->socketEngineCount);
}

// "host:port" for a proxy transport; false after logging.
ZetBool ProxyAddress(ZetCsConnMgr *m, ZetString *address, const ZetString *host, uint16_t port, const char *which) {
    // On success the caller owns the text and must destruct it. Host "proxy" and port 8080 give
    // "proxy:8080"; the port is widened to match %u.
    if (ZetStringConstructFormatted(address, m->allocator, "%s:%u", ZetStringCStr(host), (unsigned)port) == nullptr) {
        CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnMgr %p %s failed - StringConstructFormatted", (void *)m, which);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Serves both the web proxy and the reverse proxy; the texts in the log tell them apart through
// which. The new layer sits on the current topTransport and replaces it only once built, so a
// failure leaves the stack below as it was.
ZetBool WebProxyConstruct(ZetCsConnMgr *m, ZetCsWebProxyTransport *proxy, const ZetString *host, uint16_t port,
                          ZetBool tls, const ZetString *authentication, const char *which) {
    ZetString address;
    if (!ProxyAddress(m, &address, host, port, which))
        return ZET_FALSE;
    const bool built = ZetCsWebProxyTransportConstruct(proxy, nullptr, m->topTransport, tls, &address, authentication,
                                                       m->allocator) != nullptr;
    // Destructed before the result is tested, so that neither outcome leaks it.
    ZetStringDestruct(&address);
    if (!built) {
        CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnMgr %p %s failed - could not construct Proxy transport", (void *)m, which);
        return ZET_FALSE;
    }
    m->topTransport = ZetCsWebProxyTransportGetTransport(proxy);
    return ZET_TRUE;
}

ZetBool NorvuProxyConstruct(ZetCsConnMgr *m, const ZetCsConnMgrProxyInfo *p) {
    ZetString address;
    if (!ProxyAddress(m, &address, p->norvuProxyHost, p->norvuProxyPort, "NorvuProxyTcpConstruct"))
        return ZET_FALSE;
    const bool built = ZetCsNorvuProxyTcpTransportConstruct(&m->norvuProxy, nullptr, m->topTransport,
                                                            p->norvuProxyTls, &address, m->allocator) != nullptr;
    ZetStringDestruct(&address);
    if (!built) {
        CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnMgr %p NorvuProxyTcpConstruct failed - could not construct NorvuProxy transport",
               (void *)m);
        return ZET_FALSE;
    }
    m->topTransport = ZetCsNorvuProxyTcpTransportGetTransport(&m->norvuProxy);
    return ZET_TRUE;
}

// Takes the layers down from the top, the reverse of StackConstruct, because each one was built
// over the transport beneath it. The built flags let it serve a stack that failed halfway as well
// as a complete one. The TCP transport has no flag: it must exist when this is called.
void StackDestruct(ZetCsConnMgr *m) {
    if (m->tlsBuilt) {
        CM_LOG(ZET_LOG_LEVEL_INFO, "ConnMgr %p TlsDestruct", (void *)m);
        ZetCsTlsTransportDestruct(&m->tls);
        m->tlsBuilt = ZET_FALSE;
    }
    if (m->norvuProxyBuilt) {
        CM_LOG(ZET_LOG_LEVEL_INFO, "ConnMgr %p NorvuProxyDestruct", (void *)m);
        ZetCsNorvuProxyTcpTransportDestruct(&m->norvuProxy);
        m->norvuProxyBuilt = ZET_FALSE;
    }
    if (m->reverseProxyBuilt) {
        CM_LOG(ZET_LOG_LEVEL_INFO, "ConnMgr %p ReverseProxyDestruct", (void *)m);
        ZetCsWebProxyTransportDestruct(&m->reverseProxy);
        m->reverseProxyBuilt = ZET_FALSE;
    }
    if (m->webProxyBuilt) {
        CM_LOG(ZET_LOG_LEVEL_INFO, "ConnMgr %p WebProxyDestruct", (void *)m);
        ZetCsWebProxyTransportDestruct(&m->webProxy);
        m->webProxyBuilt = ZET_FALSE;
    }
    TransportDestruct(m);
}

// Stacks the layers in the order TCP, web proxy, reverse or norvu proxy, TLS. With a web proxy, a
// norvu proxy and TLS, the web proxy runs over TCP, norvu over the web proxy and TLS over norvu.
// The first failure text set makes the later steps skip, and the common exit then dismantles what
// was built.
ZetBool StackConstruct(ZetCsConnMgr *m, int32_t priority, const ZetCsConnMgrProxyInfo *p, ZetBool enableTls) {
    if (!TransportConstruct(m, priority))
        return ZET_FALSE;
    const char *failure = nullptr;
    if (p != nullptr && p->webProxyHost != nullptr) {
        m->webProxyBuilt = WebProxyConstruct(m, &m->webProxy, p->webProxyHost, p->webProxyPort, p->webProxyTls,
                                             p->webProxyAuthentication, "WebProxyConstruct");
        if (!m->webProxyBuilt)
            failure = "ConnMgrConstruct failed - could not construct web proxy transport";
    }
    // A norvu host takes precedence: when both are given, the reverse proxy is left out and the
    // norvu layer is built in its place.
    if (failure == nullptr && p != nullptr && p->reverseProxyHost != nullptr && p->norvuProxyHost == nullptr) {
        m->reverseProxyBuilt = WebProxyConstruct(m, &m->reverseProxy, p->reverseProxyHost, p->reverseProxyPort,
                                                 p->reverseProxyTls, p->reverseProxyAuthentication,
                                                 "ReverseProxyConstruct");
        if (!m->reverseProxyBuilt)
            failure = "ConnMgrConstruct failed - could not construct reverse web proxy transport";
    }
    if (failure == nullptr && p != nullptr && p->norvuProxyHost != nullptr) {
        m->norvuProxyBuilt = NorvuProxyConstruct(m, p);
        if (!m->norvuProxyBuilt)
            failure = "ConnMgrConstruct failed - could not construct norvu proxy transport";
    }
    if (failure == nullptr && enableTls) {
        // TLS does not become topTransport. Plain connections go on using the layer below it, and
        // secure ones ask for the TLS transport by name, so one manager can serve both kinds.
        m->tlsBuilt = ZetCsTlsTransportConstruct(&m->tls, nullptr, m->topTransport, m->allocator) != nullptr;
        if (!m->tlsBuilt) {
            CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnMgr %p TlsConstruct failed - could not construct TLS transport", (void *)m);
            failure = "ConnMgrConstruct failed - could not construct TLS transport";
        }
    }
    if (failure != nullptr) {
        CM_LOG(ZET_LOG_LEVEL_ERROR, "%s", failure);
        StackDestruct(m);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Makes a connection object for an accepted transport connection, lists it and announces it to the
// owner. The returned object is what the other entries expect as userData; null means the
// connection was not taken. Creation, listing and acceptance happen under one hold of the lock, so
// Stop sees the connection either fully listed or refused.
void *ReceiverNewConnection(ZetTransportReceiver *receiver, ZetTransportSocket *socket,
                            ZetTransportConnection *transportConnection, ZetTransport *transport) {
    ZetCsConnMgr *m = ManagerOf(receiver);
    CM_LOG(ZET_LOG_LEVEL_INFO, "ReceiverNewConnection %p", (void *)m);
    ZetCsConnMgrConn *c = nullptr;
    ZetBool secure = ZET_FALSE;
    {
        ZetMutexGuard locked(&m->lock);
        // Tested under the lock in which Stop clears the flag: after Stop has copied the list, no
        // further connection can be added to it.
        if (!m->started) {
            CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnMgr %p ReceiverNewConnection error - connMgr not started", (void *)m);
            return nullptr;
        }
        // Connections arriving over the TLS transport are secure, all others plain. Without a TLS
        // layer tlsBuilt is false and the transport is not compared.
        secure = m->tlsBuilt && transport == ZetCsTlsTransportGetTransport(&m->tls);
        // The id is used up even if creation or a later step fails, so ids may have gaps. The
        // connection receives a pointer to the manager's own copy of the callbacks.
        c = ZetCsConnMgrConnCreate(m->nextConnectionId++, m->timerManager, secure, m->framing, m, nullptr,
                                   &m->callbacks, m->allocator);
        if (c == nullptr) {
            CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnMgr %p ReceiverNewConnection error - could not create connection",
                   (void *)m);
            return nullptr;
        }
        // From here the reference from creation belongs to the list. If the push fails there is no
        // list entry to hold it, so it is released on the spot.
        if (!ZetContainers::VectorPushBack(&m->connections, &c)) {
            CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnMgr %p ReceiverNewConnection error - could not add connection to list",
                   (void *)m);
            ZetCsConnMgrConnDelete(c);
            ZetCsConnMgrConnRelease(c);
            return nullptr;
        }
        if (!ZetCsConnMgrConnAccepted(c, transportConnection, socket, m->acceptedAutoCloseTime)) {
            CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnMgr %p ReceiverNewConnection error - ConnAccepted failed", (void *)m);
            // Undoes the steps in reverse: off the list first, then deleted, then the reference
            // the list held is released.
            ZetContainers::VectorRemove(&m->connections, &c);
            ZetCsConnMgrConnDelete(c);
            ZetCsConnMgrConnRelease(c);
            return nullptr;
        }
        // A second reference for the callback below. Once the lock is released another thread may
        // delete the connection and drop the list's reference; this one keeps the object alive
        // until newConnection has returned.
        ZetCsConnMgrConnAddRef(c);
    }
    CM_LOG(ZET_LOG_LEVEL_INFO, "ConnMgr %p ReceiverNewConnection %p (isSecure=%d, transConn=%p)", (void *)m, (void *)c,
           (int)secure, (void *)transportConnection);
    // Called without the manager lock, so the owner may call functions that take it, such as
    // DeleteConn. It runs on an engine thread, so it must not call Stop or Destruct, which join
    // that thread.
    m->newConnection(m, m->owner, c);
    ZetCsConnMgrConnRelease(c);
    return c;
}

} // namespace

ZetBool ZetCsConnMgrInitialize(void) {
    if (!ZetInitTableInitializeCounted(kCsConnMgrModules, sizeof kCsConnMgrModules / sizeof kCsConnMgrModules[0],
                                       &gCsConnMgrModuleCounter))
        return ZET_FALSE;
    return CsConnMgrRegisterCategory();
}

void ZetCsConnMgrUninitialize(void) {
    ZetInitTableUninitializeCounted(kCsConnMgrModules, sizeof kCsConnMgrModules / sizeof kCsConnMgrModules[0],
                                    &gCsConnMgrModuleCounter);
}

// Builds a manager in caller storage and returns it, or null with nothing left behind. Timer
// manager, allocator, the three callbacks, newConnection and at least one engine are required;
// acceptedAutoCloseTime may be 0 but not negative. The engine threads run on return, yet
// connections are refused until Start.
ZetCsConnMgr *ZetCsConnMgrConstruct(ZetCsConnMgr *manager, ZetTimerManager *timerManager, uint32_t socketEngineCount,
                                    int32_t socketEnginePriority, const ZetCsConnMgrProxyInfo *proxyInfo,
                                    int32_t precedence, ZetBool enableTls, ZetBool framing,
                                    ZetTime acceptedAutoCloseTime, const ZetCsConnMgrConnCallbacks *callbacks,
                                    ZetCsConnMgrNewConnectionCallback newConnection, void *owner,
                                    ZetAllocator *allocator) {
    if (manager == nullptr || timerManager == nullptr || socketEngineCount == 0 || callbacks == nullptr ||
        callbacks->established == nullptr || callbacks->closed == nullptr || callbacks->messageReceived == nullptr ||
        newConnection == nullptr || acceptedAutoCloseTime < 0 || allocator == nullptr)
        return nullptr;
    new (manager) ZetCsConnMgr{};
    manager->allocator = allocator;
    manager->socketEngineCount = socketEngineCount;
    ZetMutexConstruct(&manager->lock);
    // Both lists exist before the stack is built, so the failure path below can destruct them
    // without further tests.
    ZetContainers::VectorConstructDefault(&manager->listeners, allocator);
    ZetContainers::VectorConstructDefault(&manager->connections, allocator);
    if (!StackConstruct(manager, socketEnginePriority, proxyInfo, enableTls)) {
        ZetContainers::VectorDestruct(&manager->connections);
        ZetContainers::VectorDestruct(&manager->listeners);
        ZetMutexDestruct(&manager->lock);
        manager->~ZetCsConnMgr();
        return nullptr;
    }
    // Values outside 0 to 255 become -1, which means that no precedence is set: 46 stays 46, while
    // 256 and -5 turn into -1. ListenerStart tests for exactly this value.
    manager->precedence = precedence >= 0 && precedence <= 255 ? precedence : -1;
    manager->nextConnectionId = 0;
    manager->timerManager = timerManager;
    manager->acceptedAutoCloseTime = acceptedAutoCloseTime;
    manager->newConnection = newConnection;
    manager->owner = owner;
    manager->framing = framing;
    // Copied, so the caller's structure need not outlive this call. Connections point to this
    // copy, however, and must not call back once the manager is gone.
    manager->callbacks = *callbacks;
    CM_LOG(ZET_LOG_LEVEL_INFO,
           "ConnMgr %p constructed (timerMgr=%p, numSocketEngines=%lu, proxyInfo=%s, enableTls=%d, useFramer=%d, "
           "precedence=%d)",
           (void *)manager, (void *)timerManager, (unsigned long)socketEngineCount, proxyInfo != nullptr ? "yes" : "no",
           (int)enableTls, (int)framing, manager->precedence);
    return manager;
}

// Opens the listeners already in the list. One that cannot be opened is logged, removed and
// destroyed, and the rest go on, so Start reports no failure to its caller. The lock is held
// throughout, so a connection arriving on a listener just opened waits in ReceiverNewConnection
// until the loop is done.
void ZetCsConnMgrStart(ZetCsConnMgr *manager) {
    if (manager == nullptr)
        return;
    CM_LOG(ZET_LOG_LEVEL_INFO, "ConnMgr %p start", (void *)manager);
    ZetMutexGuard locked(&manager->lock);
    if (manager->started) {
        CM_LOG(ZET_LOG_LEVEL_WARNING, "ConnMgrStart %p failed - already started", (void *)manager);
        return;
    }
    manager->started = ZET_TRUE;
    // The index moves on only after a success, since erasing shifts the rest down. If the second
    // of three listeners fails, i stays 1 and the third is tried next at that index.
    for (ZetSizeT i = 0; i < ZetContainers::VectorSize(&manager->listeners);) {
        ZetCsConnMgrListener *listener = manager->listeners.begin[i];
        if (ZetCsConnMgrListenerStart(listener)) {
            ++i;
            continue;
        }
        // The text is made before the listener is destroyed, as its address goes with it.
        char text[128];
        ZetTransportAddressGetAddressAsStr(&listener->address, text, sizeof text);
        CM_LOG(ZET_LOG_LEVEL_WARNING, "ConnMgrStart %p - Could not start listener at %s", (void *)manager, text);
        ZetContainers::VectorErase(&manager->listeners, manager->listeners.begin + i, "listener");
        ZetCsConnMgrListenerDestroy(listener);
    }
}

// Runs in stages: refuse new connections, delete the existing ones, join the engine threads, then
// close the listeners. A manager that is not started returns early, so a repeated call does
// nothing. Must not be called on an engine thread or with the manager lock held.
void ZetCsConnMgrStop(ZetCsConnMgr *manager) {
    if (manager == nullptr)
        return;
    CM_LOG(ZET_LOG_LEVEL_INFO, "ConnMgr %p stop", (void *)manager);
    ZetVector<ZetCsConnMgrConn *> connections;
    bool copied = false;
    {
        ZetMutexGuard locked(&manager->lock);
        if (!manager->started) {
            CM_LOG(ZET_LOG_LEVEL_INFO, "ConnMgr %p already stopped or never started", (void *)manager);
            return;
        }
        manager->started = ZET_FALSE;
        // DeleteConn takes the lock itself and removes entries from the manager's list, so the
        // loop below needs a copy and an unlocked manager. The added references keep each
        // connection valid even if another thread deletes it in between.
        copied = ZetContainers::VectorConstructCopy(&connections, &manager->connections) != nullptr;
        if (!copied)
            CM_LOG(ZET_LOG_LEVEL_ERROR,
                   "ConnMgrStop %p - PointerListConstructCopy failed, connections not cleaned up", (void *)manager);
        else
            for (ZetCsConnMgrConn *c : Items(&connections))
                ZetCsConnMgrConnAddRef(c);
    }
    // The copied vector is constructed only on success, so its use and its destruct both depend on
    // this flag.
    if (copied) {
        // Returns false for a connection that someone else has already deleted, which is harmless
        // here; the extra references are dropped afterwards in either case.
        for (ZetCsConnMgrConn *c : Items(&connections))
            ZetCsConnMgrDeleteConn(manager, c);
        {
            ZetMutexGuard locked(&manager->lock);
            for (ZetCsConnMgrConn *c : Items(&connections))
                ZetCsConnMgrConnRelease(c);
        }
        ZetContainers::VectorDestruct(&connections);
    }
    // Outside the lock, because a thread being joined may need it to leave ReceiverNewConnection.
    TransportStop(manager);
    ZetVector<ZetCsConnMgrListener *> listeners;
    {
        ZetMutexGuard locked(&manager->lock);
        copied = ZetContainers::VectorConstructCopy(&listeners, &manager->listeners) != nullptr;
    }
    if (!copied) {
        CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnMgrStop %p - PointerListConstructCopy failed, listeners not cleaned up",
               (void *)manager);
        return;
    }
    // The engine threads have ended by now, so no receiver entry runs on them while the sockets
    // are closed. The listeners stay in the list; Destruct destroys them.
    for (ZetCsConnMgrListener *listener : Items(&listeners))
        ZetCsConnMgrListenerStop(listener);
    ZetContainers::VectorDestruct(&listeners);
}

// Listeners go before the stack, since closing their sockets calls into its transports. If the
// manager was never started, Stop returns early and the engine threads are joined in StackDestruct
// instead. The storage itself stays with the caller.
void ZetCsConnMgrDestruct(ZetCsConnMgr *manager) {
    if (manager == nullptr)
        return;
    CM_LOG(ZET_LOG_LEVEL_INFO, "ConnMgr %p destruct", (void *)manager);
    ZetCsConnMgrStop(manager);
    for (ZetCsConnMgrListener *listener : Items(&manager->listeners))
        ZetCsConnMgrListenerDestroy(listener);
    StackDestruct(manager);
    ZetContainers::VectorDestruct(&manager->connections);
    ZetContainers::VectorDestruct(&manager->listeners);
    ZetMutexDestruct(&manager->lock);
    manager->~ZetCsConnMgr();
}

// Creates an unconnected connection for an outgoing call; EstablishConn or EstablishConnSecure
// then connects it. It returns null unless the manager is started. The result carries a reference
// of its own besides the list's, which the caller must release, also after DeleteConn.
ZetCsConnMgrConn *ZetCsConnMgrNewConn(ZetCsConnMgr *manager, ZetBool secure, void *userData) {
    if (manager == nullptr)
        return nullptr;
    CM_LOG(ZET_LOG_LEVEL_INFO, "ConnMgr %p NewConn (isSecure=%d)", (void *)manager, (int)secure);
    ZetMutexGuard locked(&manager->lock);
    if (!manager->started) {
        CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnMgr %p NewConn failed - ConnMgr not started", (void *)manager);
        return nullptr;
    }
    ZetCsConnMgrConn *c = ZetCsConnMgrConnCreate(manager->nextConnectionId++, manager->timerManager, secure,
                                                 manager->framing, manager, userData, &manager->callbacks,
                                                 manager->allocator);
    if (c == nullptr) {
        CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnMgr %p NewConn failed - could not create connection", (void *)manager);
        return nullptr;
    }
    if (!ZetContainers::VectorPushBack(&manager->connections, &c)) {
        CM_LOG(ZET_LOG_LEVEL_ERROR, "ConnMgr %p NewConn failed - could not add connection to list", (void *)manager);
        ZetCsConnMgrConnDelete(c);
        ZetCsConnMgrConnRelease(c);
        return nullptr;
    }
    return ZetCsConnMgrConnAddRef(c);
}

// ConnDelete succeeds for the first caller alone, so of several threads deleting one connection
// just one gets true and removes it from the list. It runs before the manager lock is taken. The
// caller needs its own reference, as the list's may be the last one otherwise.
ZetBool ZetCsConnMgrDeleteConn(ZetCsConnMgr *manager, ZetCsConnMgrConn *connection) {
    if (manager == nullptr || connection == nullptr)
        return ZET_FALSE;
    CM_LOG(ZET_LOG_LEVEL_INFO, "ConnMgr %p DeleteConn %p", (void *)manager, (void *)connection);
    if (!ZetCsConnMgrConnDelete(connection)) {
        CM_LOG(ZET_LOG_LEVEL_INFO, "ConnMgr %p DeleteConn %p - already deleted", (void *)manager, (void *)connection);
        return ZET_FALSE;
    }
    ZetMutexGuard locked(&manager->lock);
    // Released only if it was found, because the reference belongs to the list entry.
    if (ZetContainers::VectorRemove(&manager->connections, &connection))
        ZetCsConnMgrConnRelease(connection);
    return ZET_TRUE;
}

ZetBool ZetCsConnMgrEstablishConn(ZetCsConnMgr *manager, ZetCsConnMgrConn *connection, const ZetString *remote,
                                  ZetTime abortTime, ZetTime autoCloseTime, ZetBool *complete) {
    if (manager == nullptr || connection == nullptr || remote == nullptr || complete == nullptr)
        return ZET_FALSE;
    // Connects through the highest proxy layer, or plain TCP when there is none, with no TLS
    // information.
    return ZetCsConnMgrConnEstablish(connection, manager->topTransport, &manager->receiver, remote, abortTime,
                                     autoCloseTime, nullptr, manager->precedence, complete);
}

ZetBool ZetCsConnMgrEstablishConnSecure(ZetCsConnMgr *manager, ZetCsConnMgrConn *connection, const ZetString *remote,
                                        ZetTime abortTime, ZetTime autoCloseTime, const ZetCsConnMgrTlsInfo *tls,
                                        ZetBool *complete) {
    // Needs a manager built with TLS and a connection created as secure; either one missing gives
    // false before anything is attempted.
    if (manager == nullptr || connection == nullptr || remote == nullptr || tls == nullptr || complete == nullptr ||
        !manager->tlsBuilt || !connection->secure)
        return ZET_FALSE;
    return ZetCsConnMgrConnEstablish(connection, ZetCsTlsTransportGetTransport(&manager->tls), &manager->receiver,
                                     remote, abortTime, autoCloseTime, tls, manager->precedence, complete);
}

// Prepares a listener without opening a socket or entering it in the manager's list. It points to
// the manager's receiver and to the transport, so both must outlive it, and it takes the
// precedence as already reduced to -1 or 0 to 255.
ZetCsConnMgrListener *ZetCsConnMgrListenerCreate(ZetCsConnMgr *manager, ZetTransport *transport,
                                                 const ZetTransportAddress *address, ZetAllocator *allocator) {
    if (manager == nullptr || transport == nullptr || address == nullptr || allocator == nullptr)
        return nullptr;
    void *memory = ZetAllocatorAllocate(allocator, sizeof(ZetCsConnMgrListener));
    if (memory == nullptr)
        return nullptr;
    auto *listener = new (memory) ZetCsConnMgrListener{};
    if (ZetTransportAddressConstructCopy(&listener->address, address) == nullptr) {
        ZetAllocatorDeallocate(allocator, memory, sizeof(ZetCsConnMgrListener));
        return nullptr;
    }
    listener->transport = transport;
    listener->receiver = &manager->receiver;
    listener->precedence = manager->precedence;
    listener->allocator = allocator;
    return listener;
}

// Accepts a listener in any state, as stopping one without a socket does nothing. The allocator is
// kept in the listener so that the memory returns to where it came from.
void ZetCsConnMgrListenerDestroy(ZetCsConnMgrListener *listener) {
    if (listener == nullptr)
        return;
    ZetCsConnMgrListenerStop(listener);
    ZetTransportAddressDestruct(&listener->address);
    ZetAllocatorDeallocate(listener->allocator, listener, sizeof(ZetCsConnMgrListener));
}

// Expects a listener without a socket, as the field is overwritten. Failing to set the precedence
// is only logged and the socket still starts; failing to start destroys the socket.
ZetBool ZetCsConnMgrListenerStart(ZetCsConnMgrListener *listener) {
    listener->socket = ZetTransportCreateSocket(listener->transport, &listener->address);
    if (listener->socket == nullptr)
        return ZET_FALSE;
    if (listener->precedence != -1 && !ZetTransportSocketSetPrecedence(listener->socket, listener->precedence))
        CM_LOG(ZET_LOG_LEVEL_WARNING,
               "ZetCsConnMgrListenerStart: could not set transport socket's precedence for listener %p",
               (void *)listener);
    if (!ZetTransportSocketStart(listener->socket, listener->receiver)) {
        ZetTransportDestroySocket(listener->transport, listener->socket);
        // Null marks the listener as closed, so a later Stop or Destroy does not touch the
        // destroyed socket.
        listener->socket = nullptr;
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void ZetCsConnMgrListenerStop(ZetCsConnMgrListener *listener) {
    if (listener->socket == nullptr)
        return;
    ZetTransportSocketStop(listener->socket);
    ZetTransportDestroySocket(listener->transport, listener->socket);
    listener->socket = nullptr;
}
