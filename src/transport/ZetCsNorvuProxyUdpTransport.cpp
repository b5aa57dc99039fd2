// The relay-proxy UDP transport: addresses, proxy-side sockets with their
// creation, ping and connection replacement, and send-only connections. Base
// callbacks run on the base's loop thread, the ping tick on the timer
// manager's thread, sends on any thread; all of them take the socket's lock.
#include "transport/ZetCsNorvuProxyUdpTransport.h"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Os/ZetCString.h"
#include "transport/ZetCsNorvuProxy.h"
#include "transport/ZetCsNorvuProxyMessage.h"
#include "transport/ZetStackedTransport.h"

namespace {

using Transport = ZetCsNorvuProxyUdpTransport;
using Data = ZetCsNorvuProxyUdpTransportAddressData;
using Socket = ZetCsNorvuProxyUdpTransportSocket;
using Connection = ZetCsNorvuProxyUdpTransportConnection;
using Records = ZetStackedRecords<Transport, Socket, Connection, Data>;

// The level is pasted onto ZET_LOG_LEVEL_, so callers pass a bare word such as WARNING. The macro
// is undefined again at the end of the file.
#define NP_LOG(level, ...) ZET_LOG(ZET_LOG_LEVEL_##level, gZetCsNorvuProxyLogCategory, __VA_ARGS__)

// Times here count nanoseconds, so one second is 1000000000, and PingResponse divides by 1000000
// to log milliseconds.
constexpr ZetTime kSecond = 1000000000LL;
// The longest CreateSocket waits for the proxy's answer, used both for the timer and for the
// semaphore wait itself.
constexpr ZetTime kCreateWait = 15 * kSecond;
// How long a replacement connection may stay unfinished before CheckReplacement drops it and opens
// another.
constexpr ZetTime kReplacementWait = 15 * kSecond;
// A ping answer must take less than 500 ms whatever came before. The value also serves as the
// starting baseline when no earlier ping is on record.
constexpr ZetTime kPingLimit = 500000000LL;
// An answer may be at most just under 100 ms slower than the last good one. After a good ping of
// 120 ms, the next passes at 219 ms and fails at 220 ms.
constexpr ZetTime kPingRise = 100000000LL;

// The current base socket, for records; read under the lock, as the base
// thread moves the socket to a replacement connection at any time.
void *BaseOf(Socket *s) {
    // Many log lines evaluate this while their caller already holds the lock, so the code relies
    // on a lock that its owning thread can take again.
    ZetMutexGuard guard(&s->lock);
    return s->currentSocket;
}

// The cast is unchecked, so the address must carry this transport's own data. Callers make sure of
// it with OwnData first, or pass copies of addresses that have passed that test.
const ZetString *TextOf(const ZetTransportAddress *address) {
    return &static_cast<const Data *>(ZetTransportAddressGetPlugInData(address))->addressText;
}

// The release store of the flag comes after the store of the thread, so a reader that sees the
// flag set also sees a valid thread value. Each callback overwrites the pair, which therefore
// names the latest thread that called in.
void NoteThread(std::atomic<pthread_t> &thread, std::atomic<bool> &seen) {
    thread.store(pthread_self(), std::memory_order_relaxed);
    seen.store(true, std::memory_order_release);
}

// The flag is tested first, because before the first callback the stored thread means nothing.
// CreateSocket uses the answer to refuse a wait that could never be served.
bool IsThread(const std::atomic<pthread_t> &thread, const std::atomic<bool> &seen) {
    return seen.load(std::memory_order_acquire) && pthread_equal(thread.load(std::memory_order_relaxed), pthread_self());
}

// Ping and replacement times come from the timer manager's clock, the same one that drives the
// ticks, so differences between two calls are consistent with the tick interval.
ZetTime Now(Socket *s) { return ZetTimerManagerGetTime(s->timerManager); }

// A base socket and connection to destroy once the lock is released; it
// needs nothing of the relay socket, which another thread may free by then.
// The transport counts it until it is destroyed (owner set), so that it
// outlives a base thread still destroying one after the last relay socket.
struct Pair {
    // The base transport is copied from the socket, so that DestroyPair can run after the relay
    // socket has been freed.
    ZetTransport *base = nullptr;
    ZetTransportSocket *socket = nullptr;
    ZetTransportConnection *connection = nullptr;
    Transport *owner = nullptr;
};

// Must be called under the lock, while the socket still keeps the transport in use: the count has
// to rise before the lock is released. An empty pair gets no owner and no count, so destroying it
// does nothing.
Pair Hold(Socket *s, ZetTransportSocket *socket, ZetTransportConnection *connection) {
    Pair p{s->activeBase, socket, connection, nullptr};
    if (socket != nullptr || connection != nullptr) {
        p.owner = s->transport;
        p.owner->heldPairs.fetch_add(1, std::memory_order_relaxed);
    }
    return p;
}

// The last touch of the transport: its destruct may return right after.
void Unhold(const Pair &p) {
    // Each pair with an owner must come through here exactly once, either from DestroyPair or when
    // its pointers go back into the socket. A missed call would leave the transport's destruct
    // waiting forever.
    if (p.owner != nullptr)
        p.owner->heldPairs.fetch_sub(1, std::memory_order_release);
}

// Takes both pointers out of the socket under the lock. Whoever clears the fields owns the pair,
// so when a closed connection and a SocketStop race, the second one finds null and nothing is
// destroyed twice.
Pair Detach(Socket *s, ZetTransportSocket **socket, ZetTransportConnection **connection) {
    const Pair p = Hold(s, *socket, *connection);
    *socket = nullptr;
    *connection = nullptr;
    return p;
}

// Call it with the socket's lock released, since destroying a base object can involve the base
// thread, whose callbacks take that lock. The connection goes before the socket it belongs to, and
// the count drops only when both are gone.
void DestroyPair(const Pair &p) {
    if (p.connection != nullptr)
        ZetTransportSocketDestroyConnection(p.socket, p.connection);
    if (p.socket != nullptr)
        ZetTransportDestroySocket(p.base, p.socket);
    Unhold(p);
}

// ---- addresses ----

void DestroyData(Data *d) {
    // The string goes first, since its storage is separate from the record. The record keeps its
    // own allocator because a copied address may not share the transport's.
    ZetStringDestruct(&d->addressText);
    ZetAllocatorDeallocate(d->allocator, d, sizeof *d);
}

ZetTransportAddress *HookDefault(ZetTransport *transport, ZetTransportAddress *address) {
    Transport *t = Records::TransportOf(transport);
    return ZetCsNorvuProxyUdpTransportAddressCreate(t, 0, t->allocator, address, nullptr);
}

ZetTransportAddress *HookFromSocketAddress(ZetTransport *transport, ZetTransportAddress *address,
                                           const ZetSocketAddress *socketAddress) {
    Transport *t = Records::TransportOf(transport);
    char text[48];
    const int n = ZetSocketAddressGetAddressAsStr(socketAddress, text, sizeof text);
    // The buffer leaves room for 47 characters and the terminator. A result of 48 or more would
    // mean a cut text, which could name another address or port, so it is refused like an error.
    if (n <= 0 || (ZetSizeT)n >= sizeof text)
        return nullptr;
    return ZetCsNorvuProxyUdpTransportAddressCreate(t, (ZetSizeT)n, t->allocator, address, text);
}

// The text is taken as it stands, without a check of its form. A text that does not parse as a
// socket address still makes an address, which then carries only the text for the proxy.
ZetTransportAddress *HookFromString(ZetTransport *transport, ZetTransportAddress *address, const char *text,
                                    ZetSizeT length) {
    Transport *t = Records::TransportOf(transport);
    return ZetCsNorvuProxyUdpTransportAddressCreate(t, length, t->allocator, address, text);
}

// The copy is built anew from the source's text and uses the source's allocator, not the
// transport's. A source without data fails instead of yielding a default address.
ZetBool HookCopy(ZetTransport *transport, ZetTransportAddress *destination, const ZetTransportAddress *,
                 void *sourceData) {
    const Data *s = static_cast<const Data *>(sourceData);
    if (s == nullptr)
        return ZET_FALSE;
    return ZetCsNorvuProxyUdpTransportAddressCreate(Records::TransportOf(transport), ZetStringLength(&s->addressText),
                                                    s->allocator, destination, ZetStringCStr(&s->addressText)) != nullptr;
}

// Returns 0 when DataForText refuses the address or the buffer; otherwise the stored text is
// copied within the given size.
ZetSizeT HookAsString(ZetTransport *, const ZetTransportAddress *address, char *buffer, ZetSizeT size) {
    const Data *d = Records::DataForText(address, buffer, size);
    return d != nullptr ? ZetStrLCpy(buffer, ZetStringCStr(&d->addressText), size) : 0;
}

// ---- messages to the proxy (lock held) ----

ZetBool Send(Socket *s, ZetDataBuffer *message) {
    // Send takes over the message: without a framer it destructs it here, and otherwise it hands
    // it on, so callers must not touch it afterwards. The framer is missing only after a switch
    // could not build a new one.
    if (!s->framerExists) {
        if (message != nullptr)
            ZetDataBufferDestruct(message);
        return ZET_FALSE;
    }
    // The current connection can be null at this point, because a created socket that lost its
    // connection stays open until the ping tick has replaced it.
    return ZetCsNorvuProxySendMessage(&s->framer.baseFramer, message, s->currentConnection);
}

ZetBool SendCreateUdpRequest(Socket *s) {
    ZetDataBuffer message;
    if (ZetCsNorvuProxyMsgCreateUdp(&message, NorvuProxyUdpTransportGetPortNum(TextOf(&s->localAddress))) ==
        nullptr) {
        NP_LOG(ERROR, "NorvuProxyUdpTransportSendCreateUdpRequest: Can not construct Create Udp command.");
        return ZET_FALSE;
    }
    return Send(s, &message);
}

// Tells the proxy to begin delivering datagrams. SocketStart sends it first, and FramerRecv
// repeats it after a move if no answer had come by then.
ZetBool SendStartUdpRequest(Socket *s) {
    ZetDataBuffer message;
    if (ZetCsNorvuProxyMsgStartUdp(&message) == nullptr) {
        NP_LOG(ERROR, "NorvuProxyUdpTransportSendStartUdpRequest: Can not construct Start Udp command.");
        return ZET_FALSE;
    }
    return Send(s, &message);
}

// Goes out on the new connection and names the existing proxy-side socket by its port, taken from
// the address the proxy reported at creation. Without that address there is nothing to name, so it
// fails and the switch is undone.
ZetBool SendReplaceUdpRequest(Socket *s) {
    if (!s->proxyAddressTextSet)
        return ZET_FALSE;
    ZetDataBuffer message;
    if (ZetCsNorvuProxyMsgReplaceUdp(&message, NorvuProxyUdpTransportGetPortNum(&s->proxyAddressText)) == nullptr) {
        NP_LOG(ERROR, "NorvuProxyUdpTransportSendReplaceUdpRequest: Can not construct Replace Udp command.");
        return ZET_FALSE;
    }
    return Send(s, &message);
}

// The identifier comes back in the answer and lets PingResponse tell the answer to this ping from
// a late one to an earlier ping.
ZetBool SendPingRequest(Socket *s) {
    ZetDataBuffer message;
    if (ZetCsNorvuProxyMsgPing(&message, s->pingIdentifier, ZET_TRUE) == nullptr) {
        NP_LOG(ERROR, "NorvuProxyUdpTransportSendPingRequest: Can not construct Ping command.");
        return ZET_FALSE;
    }
    return Send(s, &message);
}

// ---- ping and replacement (lock held) ----

void PingTick(ZetTimer *timer, void *data);

// Called once the proxy has created the socket. A failure here is only logged: the socket goes on
// working, but as CheckReplacement is reached only from the tick, a lost or slow connection is
// then not replaced.
void StartPingTimer(Socket *s) {
    s->pingTimer = ZetCsTimerCreate(PingTick, s, s->timerManager, s->allocator);
    if (s->pingTimer == nullptr) {
        NP_LOG(WARNING, "NorvuProxyUdpTransportSocketStartPingTimer: Norvu Proxy UDP socket %p (base %p) pingTimer "
                        "creation failed.",
               (void *)s, BaseOf(s));
        return;
    }
    if (!ZetTimerStart(&s->pingTimer->timer, kSecond)) {
        NP_LOG(WARNING, "NorvuProxyUdpTransportSocketStartPingTimer: Norvu Proxy UDP socket %p (base %p) pingTimer "
                        "start failed.",
               (void *)s, BaseOf(s));
        // A timer that never started is cleared at once, so that SocketStop and the tick's restart
        // see null rather than a dead timer.
        ZetCsTimerDestroy(s->pingTimer);
        s->pingTimer = nullptr;
    }
}

// PING_NONE marks a new connection, whose timing says nothing about the old one, so the baseline
// returns to 500 ms. The send result is ignored on purpose: an unsent ping stays OUTSTANDING, and
// the next tick turns that into a replacement.
void PingRequest(Socket *s) {
    if (s->pingState == ZET_CS_NORVU_PROXY_PING_NONE)
        s->lastGoodPingTime = kPingLimit;
    ++s->pingIdentifier;
    s->pingState = ZET_CS_NORVU_PROXY_PING_OUTSTANDING;
    NP_LOG(INFO, "Norvu Proxy UDP Client socket %p (base %p) sending ping request %u.", (void *)s, BaseOf(s),
           s->pingIdentifier);
    // The time is taken before the send, so a send that itself takes long counts towards the ping
    // time.
    s->pingSendTime = Now(s);
    (void)SendPingRequest(s);
}

void PingResponse(Socket *s, uint32_t identifier) {
    // An answer counts only while its own ping is open. One that arrives after the tick has chosen
    // a replacement, or with an older number, must not set the state back to GOOD.
    if (s->pingState != ZET_CS_NORVU_PROXY_PING_OUTSTANDING || identifier != s->pingIdentifier) {
        NP_LOG(INFO, "Norvu Proxy UDP Client socket %p (base %p) old ping response received.", (void *)s, BaseOf(s));
        return;
    }
    const ZetTime pingTime = Now(s) - s->pingSendTime;
    // Both limits must hold. With a last good time of 120 ms an answer after 210 ms passes and
    // raises the next limit to 310 ms, while 230 ms fails. With a last good time of 450 ms the
    // fixed limit of 500 ms decides, not 550 ms.
    if (pingTime < kPingLimit && pingTime < s->lastGoodPingTime + kPingRise) {
        NP_LOG(INFO, "Norvu Proxy UDP Client socket %p (base %p) ping response OK (%lld ms).", (void *)s, BaseOf(s),
               (long long)(pingTime / 1000000));
        s->lastGoodPingTime = pingTime;
        s->pingState = ZET_CS_NORVU_PROXY_PING_GOOD;
        return;
    }
    NP_LOG(WARNING,
           "Norvu Proxy UDP Client socket %p (base %p) ping response took too long (%lld ms), will initiate a TCP "
           "replacement.",
           (void *)s, BaseOf(s), (long long)(pingTime / 1000000));
    // Only the state changes here; the next tick sees it and opens the connection. The state stays
    // at REPLACE until a switch succeeds, so failed attempts are repeated on later ticks.
    s->pingState = ZET_CS_NORVU_PROXY_PING_REPLACE;
}

// Moves the socket onto the replacement connection; hands back the pair to destroy.
Pair SwitchToReplacement(Socket *s) {
    // The framer is in use further up the stack, or on another thread that released the lock for a
    // user callback, so it cannot be destructed now. ReceiverProcessData performs the switch when
    // its pass ends, and CheckReplacement keeps its hands off until then.
    if (s->inFramer) {
        s->switchPending = ZET_TRUE;
        NP_LOG(DEBUG, "Norvu Proxy UDP Client socket %p (base %p) switch to new TCP connection delayed until end of "
                      "framer callback",
               (void *)s, BaseOf(s));
        return {};
    }
    // Bytes of a half-received message from the old connection would be joined to the new stream
    // and spoil it, hence a new framer and not the old one.
    if (s->framerExists)
        ZetPacketStreamFramerDestruct(&s->framer);
    // The new connection's stream starts afresh.
    if (ZetPacketStreamFramerConstruct(&s->framer, ZET_TRUE, s->allocator) == nullptr) {
        NP_LOG(ERROR, "NorvuProxyUdpTransportSocketSwitchToReplacement: PacketStreamFramerConstruct failed.");
        // Without a framer the socket can neither send nor receive, so it is closed. The unused
        // replacement goes to the caller; the current pair stays until SocketStop.
        s->state = ZET_CS_NORVU_PROXY_UDP_CLOSED;
        s->framerExists = ZET_FALSE;
        return Detach(s, &s->replacementSocket, &s->replacementConnection);
    }
    s->framerExists = ZET_TRUE;
    // With A current and B the replacement, this leaves B current and A previous. A is kept until
    // the proxy confirms the move or closes it. Whatever was still held as previous before is
    // handed back for destruction.
    Pair handBack = Detach(s, &s->previousSocket, &s->previousConnection);
    s->previousSocket = s->currentSocket;
    s->previousConnection = s->currentConnection;
    s->currentSocket = s->replacementSocket;
    s->currentConnection = s->replacementConnection;
    s->replacementSocket = nullptr;
    s->replacementConnection = nullptr;
    if (SendReplaceUdpRequest(s)) {
        // The next tick then sends a ping with a fresh baseline instead of asking for yet another
        // replacement.
        s->pingState = ZET_CS_NORVU_PROXY_PING_NONE;
        NP_LOG(INFO, "Norvu Proxy UDP Client socket %p (base %p) switching to new TCP connection.", (void *)s,
               BaseOf(s));
        return handBack;
    }
    NP_LOG(INFO, "Norvu Proxy UDP Client socket %p (base %p) SendReplaceUdpRequest failed, will have to retry the TCP "
                 "connection.",
           (void *)s, BaseOf(s));
    // Undoes the move: A becomes current again, the older previous pair returns to its place, and
    // the new pair B is handed back. It is counted before the fields are overwritten, because
    // ownership passes to the caller here.
    const Pair fresh = Hold(s, s->currentSocket, s->currentConnection);
    s->currentSocket = s->previousSocket;
    s->currentConnection = s->previousConnection;
    s->previousSocket = handBack.socket;
    s->previousConnection = handBack.connection;
    // The older pair belongs to the socket again and will be counted anew when it is next
    // detached, so this count has to be dropped without destroying anything.
    Unhold(handBack);
    return fresh;
}

// Opens a new connection to the proxy under guard; *status is the base's
// CreateConnection status.
bool InitiateReplacement(Socket *s, ZetMutexGuard &guard, int32_t *status) {
    ZET_ASSERT_LOCKED(&s->lock);
    Transport *t = s->transport;
    NP_LOG(INFO, "Norvu Proxy UDP Client socket %p (base %p) initiating replacement TCP connection.", (void *)s,
           BaseOf(s));
    ZetTransportAddress local;
    // A default local address leaves the choice of port to the base transport; it carries only the
    // TLS settings and is destructed once the base socket exists or has failed.
    if (ZetTransportAddressConstructDefault(&local, s->activeBase) == nullptr) {
        NP_LOG(ERROR, "NorvuProxyUdpTransportSocketInitiateReplacement: Could not construct default transport address.");
        return false;
    }
    // The same TLS settings as the first connection, so a private authority list still verifies the proxy.
    ZetTransportSocket *baseSocket =
        ZetCsNorvuProxyLinkApplyTls(&t->link, &local) ? ZetTransportCreateSocket(s->activeBase, &local) : nullptr;
    ZetTransportAddressDestruct(&local);
    if (baseSocket == nullptr) {
        NP_LOG(ERROR, "NorvuProxyUdpTransportSocketInitiateReplacement: Could not create transport socket.");
        return false;
    }
    // The receiver is set before the connection is opened, so that the completion, data and close
    // callbacks of the connection have somewhere to go.
    ZetTransportSocketStart(baseSocket, Records::ReceiverObject(s));
    s->replacementStart = Now(s);
    // Stored before the connection is made, so that the failure path below can detach and destroy
    // the base socket in the usual way.
    s->replacementSocket = baseSocket;
    *status = ZET_TRANSPORT_CONNECTION_CLOSED;
    // The lock stays held over this call. A completion on the base thread waits for it in
    // ReceiverConnectComplete and then finds the pointer in replacementConnection; without that it
    // would look like an unassociated connection.
    s->replacementConnection = ZetTransportSocketCreateConnection(baseSocket, &t->link.proxyAddress, s, status);
    if (s->replacementConnection == nullptr) {
        NP_LOG(ERROR, "NorvuProxyUdpTransportSocketInitiateReplacement: TransportCreateConnection failed.");
        // The unlocked scope is declared after the pair is detached, so the destruction runs
        // without the lock, and the lock is held again when the caller continues.
        const Pair p = Detach(s, &s->replacementSocket, &s->replacementConnection);
        ZetMutexUnlockedScope destroy(guard);
        DestroyPair(p);
        return false;
    }
    return true;
}

void CheckReplacement(Socket *s, ZetMutexGuard &guard) {
    ZET_ASSERT_LOCKED(&s->lock);
    // The replacement is already connected and only waits for the framer pass to end. Timing it
    // out now would destroy the pair that the pending switch needs.
    if (s->switchPending)
        return;
    if (s->replacementConnection != nullptr) {
        // A replacement started at second 10 is left alone by the tick at second 24 and dropped at
        // second 25. The same call then goes on to open the next one, without waiting for another
        // tick.
        if (Now(s) - s->replacementStart < kReplacementWait)
            return;
        NP_LOG(WARNING, "Norvu Proxy UDP Client socket %p (base %p) replacement TCP connect took too long, aborting.",
               (void *)s, BaseOf(s));
        const Pair p = Detach(s, &s->replacementSocket, &s->replacementConnection);
        {
            ZetMutexUnlockedScope destroy(guard);
            DestroyPair(p);
        }
        // The lock was released for the destruction, so SocketStop may have run in between. A new
        // connection opened after that would belong to a closed socket.
        if (s->state == ZET_CS_NORVU_PROXY_UDP_CLOSED)
            return;
    }
    int32_t status = ZET_TRANSPORT_CONNECTION_CLOSED;
    if (!InitiateReplacement(s, guard, &status)) {
        NP_LOG(WARNING, "NorvuProxyUdpTransportSocketCheckReplacement: Norvu Proxy UDP socket %p (base %p) couldn't "
                        "initiate replacement TCP connection.",
               (void *)s, BaseOf(s));
        return;
    }
    // The base may report an open connection right away; then the switch happens here. Otherwise
    // ReceiverConnectComplete makes it when the connection is up.
    if (status == ZET_TRANSPORT_CONNECTION_CONNECTED) {
        const Pair p = SwitchToReplacement(s);
        ZetMutexUnlockedScope destroy(guard);
        DestroyPair(p);
    }
}

// Runs once a second and either sends a ping or works on a replacement. Returning without a
// restart ends the ticks for good, which is what happens once the socket is closed.
void PingTick(ZetTimer *, void *data) {
    auto *s = static_cast<Socket *>(data);
    NoteThread(s->transport->timerThread, s->transport->timerThreadSeen);
    ZetMutexGuard guard(&s->lock);
    if (s->state == ZET_CS_NORVU_PROXY_UDP_CLOSED)
        return;
    // A ping still open at the next tick has gone a full second without an answer, twice the limit
    // for a good one. A null connection means ReceiverConnectionClosed took the old one away.
    if (s->currentConnection == nullptr || s->pingState == ZET_CS_NORVU_PROXY_PING_OUTSTANDING) {
        NP_LOG(WARNING, "Norvu Proxy UDP Client socket %p (base %p) will initiate a TCP replacement (TCP conn = %p).",
               (void *)s, BaseOf(s), (void *)s->currentConnection);
        s->pingState = ZET_CS_NORVU_PROXY_PING_REPLACE;
    }
    if (s->pingState == ZET_CS_NORVU_PROXY_PING_REPLACE)
        CheckReplacement(s, guard);
    else
        PingRequest(s);
    // CheckReplacement can release the lock, so state and timer are looked at again. SocketStop
    // sets the timer field to null before it destroys the timer, and a tick that resumes later
    // must not restart it.
    if (s->state != ZET_CS_NORVU_PROXY_UDP_CLOSED && s->pingTimer != nullptr)
        ZetTimerStart(&s->pingTimer->timer, kSecond);
}

// Only wakes the waiter and leaves the state alone. InitiateAndWait then sees that the state is
// not CREATED and treats the attempt as timed out.
void ReleaseCreateWait(ZetTimer *, void *data) {
    auto *s = static_cast<Socket *>(data);
    NoteThread(s->transport->timerThread, s->transport->timerThreadSeen);
    ZetSemaphoreRelease(&s->createWait);
}

// ---- message handling (lock held, released around the user) ----

void HandleUdpData(Socket *s, ZetMutexGuard &guard, const uint8_t *data, ZetSizeT length) {
    ZET_ASSERT_LOCKED(&s->lock);
    ZetString text;
    ZetSizeT datagramLength = 0;
    const uint8_t *datagram = ZetCsNorvuProxyMsgGetUdpData(data, length, &datagramLength, &text);
    // On this path the source text is not destructed, so the parser must leave it unconstructed
    // when it returns null.
    if (datagram == nullptr) {
        NP_LOG(WARNING, "NorvuProxyUdpTransportFramerRecv: Empty or bad UdpData Message received from NorvuProxy for "
                        "socket %p (base %p)",
               (void *)s, BaseOf(s));
        return;
    }
    // The sender's address arrives as text in the message and is rebuilt as an address of this
    // transport, so that the user can pass it back to create a connection to that sender.
    ZetTransportAddress source;
    if (ZetTransportAddressConstructFromString(&source, Records::AsTransport(s->transport), ZetStringCStr(&text),
                                               ZetStringLength(&text)) == nullptr) {
        NP_LOG(WARNING, "NorvuProxyUdpTransportFramerRecv: TransportAddressConstructFromString failed on message from "
                        "NorvuProxy socket %p (base %p), ignoring message",
               (void *)s, BaseOf(s));
        ZetStringDestruct(&text);
        return;
    }
    // The receiver is read under the lock and used from a local copy after the release. Before
    // SocketStart it is null and the datagram is dropped.
    ZetTransportReceiver *upper = s->upper;
    if (upper != nullptr) {
        // The user may send, stop or even destroy the socket from this callback, and other threads
        // may use it meanwhile. The inFramer flag stays set throughout, so neither the socket nor
        // the framer is freed before the pass ends.
        ZetMutexUnlockedScope callback(guard);
        ZetTransportReceiverProcessPacket(upper, Records::AsSocket(s), datagram, datagramLength,
                                          Records::AsTransport(s->transport), &source, nullptr);
    }
    ZetTransportAddressDestruct(&source);
    ZetStringDestruct(&text);
}

// The socket of a framer pass and the guard its lock is held by.
struct FramerPass {
    // FramerRecv gets only one pointer from the framer, yet HandleUdpData must release the very
    // guard that ReceiverProcessData holds, so both travel together. The record lives on that
    // function's stack for the length of the pass.
    Socket *s;
    ZetMutexGuard *guard;
};

// Called once for each complete message, perhaps several times for one block of data. The state is
// read afresh each time, so after a message or a user callback closes the socket, the remaining
// messages of the block are ignored.
void FramerRecv(ZetStreamFramer *, const uint8_t *data, ZetSizeT length, ZetBool, uint32_t, void *callbackData) {
    auto *pass = static_cast<FramerPass *>(callbackData);
    Socket *s = pass->s;
    ZetMutexGuard &guard = *pass->guard;
    ZET_ASSERT_LOCKED(&s->lock);
    if (length == 0) {
        NP_LOG(WARNING, "FramerRecv on UDP socket %p (base %p) provided zero length message.", (void *)s, BaseOf(s));
        return;
    }
    NP_LOG(INFO, "FramerRecv on UDP socket %p (base %p) complete message received (len=%lu).", (void *)s, BaseOf(s),
           (unsigned long)length);
    const uint32_t type = ZetCsNorvuProxyMsgGetType(data, length);
    switch (s->state) {
    case ZET_CS_NORVU_PROXY_UDP_CONNECTING:
        NP_LOG(WARNING, "FramerRecv: Unexpected message (type %u) received from NorvuProxy while opening TCP connection "
                        "for UDP.",
               type);
        return;
    case ZET_CS_NORVU_PROXY_UDP_CREATING:
        // The first message after the create request settles the attempt whatever its type:
        // success gives CREATED, anything else gives CLOSED.
        if (type == ZET_CS_NORVU_PROXY_MSG_CREATE_UDP_SUCCEEDED) {
            // Set before the text is read, and taken back to CLOSED if that fails. The lock is
            // held throughout, so the waiting thread cannot see the value in between.
            s->state = ZET_CS_NORVU_PROXY_UDP_CREATED;
            ZetString text;
            if (NorvuProxyGetUdpCreateSuccess(data, length, &text)) {
                ZetStringDestruct(&s->proxyAddressText);
                // A plain assignment hands the string over: the old one is destructed first, and
                // the local one must not be destructed afterwards.
                s->proxyAddressText = text;
                s->proxyAddressTextSet = ZET_TRUE;
                NP_LOG(INFO, "NorvuProxyUdpTransportFramerRecv: Norvu Proxy UDP socket %p (base %p) created through "
                             "proxy server",
                       (void *)s, BaseOf(s));
                StartPingTimer(s);
            } else {
                s->state = ZET_CS_NORVU_PROXY_UDP_CLOSED;
                NP_LOG(ERROR, "NorvuProxyUdpTransportFramerRecv: NorvuProxyGetUdpCreateSuccess failed.");
            }
        } else if (type == ZET_CS_NORVU_PROXY_MSG_CREATE_UDP_FAILED) {
            s->state = ZET_CS_NORVU_PROXY_UDP_CLOSED;
            NP_LOG(INFO, "Norvu Proxy UDP socket %p (base %p) failed through proxy server", (void *)s, BaseOf(s));
        } else {
            s->state = ZET_CS_NORVU_PROXY_UDP_CLOSED;
            NP_LOG(WARNING, "NorvuProxyUdpTransportFramerRecv: Unexpected message (type %u) received from Norvu Proxy "
                            "while waiting for Create UDP result.",
                   type);
        }
        // Reached on each outcome of the create request, so the caller in InitiateAndWait wakes at
        // once on failure too and does not sit out the 15 seconds.
        ZetSemaphoreRelease(&s->createWait);
        return;
    case ZET_CS_NORVU_PROXY_UDP_CREATED:
        break;
    default:
        return;
    }
    uint32_t parameter = 0;
    switch (type) {
    case ZET_CS_NORVU_PROXY_MSG_UDP_DATA: HandleUdpData(s, guard, data, length); return;
    case ZET_CS_NORVU_PROXY_MSG_REPLACE_UDP_SUCCEEDED: {
        NP_LOG(INFO, "NorvuProxyUdpTransportFramerRecv: Replace UDP socket %p (base %p) succeeded.", (void *)s,
               BaseOf(s));
        // A start request still queued on a replaced connection can reach the proxy after the move, on a
        // connection that no longer holds the socket: the moved socket would never deliver. Ask again here.
        if (s->upper != nullptr && !s->startConfirmed && s->startConnection != s->currentConnection) {
            NP_LOG(INFO, "Norvu Proxy UDP Client socket %p (base %p) start not answered before the move, sending it "
                         "again.",
                   (void *)s, BaseOf(s));
            // Sent on the connection that the proxy has just confirmed as holder of the socket.
            // For example, a start sent on A and not answered before the move to B is repeated
            // here on B.
            if (SendStartUdpRequest(s))
                s->startConnection = s->currentConnection;
        }
        // The old connection is no longer needed now that the proxy has confirmed the move. The
        // lock is retaken before control returns to the framer, which expects it held.
        const Pair p = Detach(s, &s->previousSocket, &s->previousConnection);
        ZetMutexUnlockedScope destroy(guard);
        DestroyPair(p);
        return;
    }
    case ZET_CS_NORVU_PROXY_MSG_REPLACE_UDP_FAILED:
        NP_LOG(WARNING, "NorvuProxyUdpTransportFramerRecv: Replace UDP socket %p (base %p) failed, marking UDP socket as "
                        "bad.",
               (void *)s, BaseOf(s));
        // CLOSED is final: no code here leaves it. Sends and new connections fail from then on and
        // the tick stops itself, but the base connections stay until SocketStop detaches them.
        s->state = ZET_CS_NORVU_PROXY_UDP_CLOSED;
        return;
    case ZET_CS_NORVU_PROXY_MSG_START_UDP_SUCCEEDED:
        NP_LOG(INFO, "NorvuProxyUdpTransportFramerRecv: Start UDP socket %p (base %p) succeeded.", (void *)s, BaseOf(s));
        s->startConfirmed = ZET_TRUE;
        return;
    case ZET_CS_NORVU_PROXY_MSG_START_UDP_FAILED:
        // The state stays CREATED, so the socket can still send, and startConfirmed stays unset,
        // so a later move to another connection asks again.
        NP_LOG(WARNING, "NorvuProxyUdpTransportFramerRecv: Start UDP socket %p (base %p) failed, no data will be "
                        "received.",
               (void *)s, BaseOf(s));
        return;
    case ZET_CS_NORVU_PROXY_MSG_PING_RESPONSE:
        ZetCsNorvuProxyMsgGetParameter(data, length, &parameter);
        NP_LOG(INFO, "NorvuProxyUdpTransportFramerRecv: Ping response %u on UDP socket %p (base %p) received.",
               parameter, (void *)s, BaseOf(s));
        PingResponse(s, parameter);
        return;
    case ZET_CS_NORVU_PROXY_MSG_UDP_SEND_FAILED:
        // One lost datagram does not affect the socket, as with UDP in general, so this is logged
        // and nothing more.
        NP_LOG(WARNING, "NorvuProxyUdpTransportFramerRecv: UDP data send on socket %p (base %p) failed.", (void *)s,
               BaseOf(s));
        return;
    default:
        NP_LOG(WARNING, "NorvuProxyUdpTransportFramerRecv: Unexpected Message Type (%u) received from NorvuProxy, "
                        "marking UDP socket %p (base %p) as bad.",
               type, (void *)s, BaseOf(s));
        // An unknown type means the two sides no longer agree on the stream, so the socket is
        // given up instead of skipping the message.
        s->state = ZET_CS_NORVU_PROXY_UDP_CLOSED;
        return;
    }
}

// ---- sockets ----

void SocketFree(Socket *s) {
    // The caller must have detached the base pairs and the ping timer and released the lock,
    // because nothing here destroys the former and the lock itself goes. The record is freed last,
    // as its fields are needed until then.
    if (s->framerExists)
        ZetPacketStreamFramerDestruct(&s->framer);
    ZetStringDestruct(&s->proxyAddressText);
    ZetSemaphoreDestruct(&s->createWait);
    ZetMutexDestruct(&s->lock);
    ZetTransportAddressDestruct(&s->localAddress);
    ZetAllocatorDeallocate(s->allocator, s, sizeof *s);
}

// Closes the socket but keeps the record, so late callbacks still find a valid lock and a CLOSED
// state. A second call, such as the one SocketDestroy makes after a user's stop, finds the fields
// empty and has nothing left to destroy.
void SocketStop(ZetTransportSocket *socket) {
    Socket *s = Records::SocketOf(socket);
    NP_LOG(INFO, "Norvu Proxy UDP socket %p (base %p) stopping", (void *)s, BaseOf(s));
    ZetMutexGuard guard(&s->lock);
    // State, timer and all three pairs change in one locked step. A tick or base callback sees
    // either the working socket or the closed and emptied one.
    s->state = ZET_CS_NORVU_PROXY_UDP_CLOSED;
    ZetCsTimer *timer = s->pingTimer;
    s->pingTimer = nullptr;
    const Pair current = Detach(s, &s->currentSocket, &s->currentConnection);
    const Pair replacement = Detach(s, &s->replacementSocket, &s->replacementConnection);
    const Pair previous = Detach(s, &s->previousSocket, &s->previousConnection);
    // Timer and connections are torn down without the lock, because their callbacks take it: a
    // stop or destroy that waits for a running callback would otherwise never return.
    guard.Release();
    if (timer != nullptr) {
        ZetTimerStop(&timer->timer);
        ZetCsTimerDestroy(timer);
    }
    DestroyPair(current);
    DestroyPair(replacement);
    DestroyPair(previous);
}

void SocketDestroy(Socket *s) {
    SocketStop(Records::AsSocket(s));
    {
        ZetMutexGuard guard(&s->lock);
        // A pass still running (a user callback of it destroys the socket) finishes the job.
        if (s->inFramer) {
            s->destroyPending = ZET_TRUE;
            NP_LOG(INFO, "Destroy of Norvu Proxy socket %p (base %p) delayed until end of framer callback", (void *)s,
                   BaseOf(s));
            return;
        }
    }
    // The inner block has ended, so the guard has released the lock before SocketFree destructs
    // it.
    SocketFree(s);
}

// Builds the record only and does not contact the proxy. The steps are undone in reverse order on
// failure; from the string on, SocketFree can do it, as it skips a framer that is not marked as
// existing.
Socket *SocketCreate(Transport *t, const ZetTransportAddress *local) {
    Socket *s = Records::NewSocket(t);
    if (s == nullptr)
        return nullptr;
    // Copied into the socket so that connections and their destruction use one base transport for
    // the socket's whole life.
    s->activeBase = t->link.activeBase;
    s->timerManager = t->timerManager;
    s->allocator = t->allocator;
    if (ZetTransportAddressConstructCopy(&s->localAddress, local) == nullptr) {
        NP_LOG(ERROR, "ProxyUdpTransportSocketCreate: TransportAddressConstructCopy failed.");
        ZetAllocatorDeallocate(t->allocator, s, sizeof *s);
        return nullptr;
    }
    if (ZetMutexConstruct(&s->lock) == nullptr) {
        NP_LOG(ERROR, "ProxyUdpTransportSocketCreate: MutexConstruct failed.");
        ZetTransportAddressDestruct(&s->localAddress);
        ZetAllocatorDeallocate(t->allocator, s, sizeof *s);
        return nullptr;
    }
    if (ZetSemaphoreConstruct(&s->createWait) == nullptr) {
        NP_LOG(ERROR, "ProxyUdpTransportSocketCreate: SemaphoreConstruct failed.");
        ZetMutexDestruct(&s->lock);
        ZetTransportAddressDestruct(&s->localAddress);
        ZetAllocatorDeallocate(t->allocator, s, sizeof *s);
        return nullptr;
    }
    ZetStringConstructDefault(&s->proxyAddressText, t->allocator);
    if (ZetPacketStreamFramerConstruct(&s->framer, ZET_TRUE, t->allocator) == nullptr) {
        NP_LOG(ERROR, "ProxyUdpTransportSocketCreate: PacketStreamFramerConstruct failed.");
        SocketFree(s);
        return nullptr;
    }
    s->framerExists = ZET_TRUE;
    NP_LOG(INFO, "Norvu Proxy UDP Client socket %p (base %p) created", (void *)s, BaseOf(s));
    return s;
}

// Opens the connection to the proxy and blocks until the proxy-side socket exists, fails or the
// time runs out. On failure it may leave the current pair in the socket, so the caller must follow
// up with SocketDestroy.
bool InitiateAndWait(Socket *s) {
    Transport *t = s->transport;
    NP_LOG(INFO,
           "Norvu Proxy UDP Client socket %p (base %p) initiating connection to NorvuProxy server and creating the "
           "socket",
           (void *)s, BaseOf(s));
    ZetTransportAddress local;
    if (ZetTransportAddressConstructDefault(&local, s->activeBase) == nullptr) {
        NP_LOG(ERROR, "NorvuProxyUdpTransportSocketInitiateAndWait: Could not construct default transport address.");
        return false;
    }
    if (!ZetCsNorvuProxyLinkApplyTls(&t->link, &local)) {
        NP_LOG(ERROR, "NorvuProxyUdpTransportSocketInitiateAndWait: TlsTransportAddressSetTlsInfo or "
                      "TlsTransportAddressSetTlsCipherList failed.");
        ZetTransportAddressDestruct(&local);
        return false;
    }
    ZetTransportSocket *baseSocket = ZetTransportCreateSocket(s->activeBase, &local);
    ZetTransportAddressDestruct(&local);
    if (baseSocket == nullptr) {
        NP_LOG(ERROR, "NorvuProxyUdpTransportSocketInitiateAndWait: Could not create transport socket.");
        return false;
    }
    // Callbacks can arrive as soon as the connection is opened, so the receiver has to be in place
    // first.
    ZetTransportSocketStart(baseSocket, Records::ReceiverObject(s));
    // Held from here until the wait. A completion on the base thread is thereby kept back until
    // currentConnection is set, since ReceiverConnectComplete compares against it.
    ZetMutexGuard guard(&s->lock);
    s->currentSocket = baseSocket;
    int32_t status = ZET_TRANSPORT_CONNECTION_CLOSED;
    s->currentConnection = ZetTransportSocketCreateConnection(baseSocket, &t->link.proxyAddress, s, &status);
    if (s->currentConnection == nullptr) {
        NP_LOG(ERROR, "NorvuProxyUdpTransportSocketInitiateAndWait: TransportCreateConnection failed.");
        const Pair p = Detach(s, &s->currentSocket, &s->currentConnection);
        guard.Release();
        DestroyPair(p);
        return false;
    }
    // With a connection that is up at once, the create request goes out here. Otherwise the state
    // stays as it is and ReceiverConnectComplete sends the request later.
    if (status == ZET_TRANSPORT_CONNECTION_CONNECTED) {
        s->state = ZET_CS_NORVU_PROXY_UDP_CREATING;
        if (!SendCreateUdpRequest(s)) {
            NP_LOG(ERROR, "NorvuProxyUdpTransportSocketInitiateAndWait: NorvuProxyUdpTransportSendCreateUdpRequest "
                          "failed.");
            s->state = ZET_CS_NORVU_PROXY_UDP_CLOSED;
            return false;
        }
    }
    // Without a running timer there is no wait at all: the state is checked straight away, and
    // unless the proxy's answer is already in, the creation fails.
    ZetCsTimer *timer = ZetCsTimerCreate(ReleaseCreateWait, s, s->timerManager, s->allocator);
    if (timer == nullptr) {
        NP_LOG(ERROR, "ProxyUdpTransportSocketInitiateAndWait: Could not create timer, not waiting for CreateSocket to "
                      "complete.");
    } else if (!ZetTimerStart(&timer->timer, kCreateWait)) {
        NP_LOG(ERROR, "ProxyUdpTransportSocketInitiateAndWait: Could not start timer, not waiting for CreateSocket to "
                      "complete.");
        ZetCsTimerDestroy(timer);
    } else {
        // The lock must be free during the wait, because the callbacks that bring the answer need
        // it. It is taken again at the end of this block, so the state below is read under the
        // lock.
        ZetMutexUnlockedScope wait(guard);
        // The same limit on the real clock: a timer manager that cannot run never holds the caller longer.
        ZetSemaphoreWait(&s->createWait, kCreateWait);
        // The timer holds a pointer to the socket, so it has to go before the caller can free the
        // socket on failure.
        ZetCsTimerDestroy(timer);
    }
    if (s->state == ZET_CS_NORVU_PROXY_UDP_CREATED) {
        guard.Release();
        NP_LOG(INFO, "Norvu Proxy UDP Client socket %p (base %p) created on NorvuProxy server", (void *)s, BaseOf(s));
        return true;
    }
    NP_LOG(ERROR, "ProxyUdpTransportSocketInitiateAndWait: Attempt to create UDP socket on ProxyServer failed or "
                  "timed out.");
    // An answer that comes after the timeout is dropped by ReceiverProcessData because of this
    // state, so a socket reported as failed cannot come to life afterwards.
    s->state = ZET_CS_NORVU_PROXY_UDP_CLOSED;
    return false;
}

ZetTransportSocket *CreateSocket(ZetTransport *transport, const ZetTransportAddress *local) {
    Transport *t = Records::TransportOf(transport);
    // Without this transport's own data in the address, TextOf could not be used on it later, so
    // it is refused here.
    if (Records::OwnData(t, local) == nullptr)
        return nullptr;
    // Waiting here would stop the very thread that brings the proxy's answer.
    if (IsThread(t->baseThread, t->baseThreadSeen) || IsThread(t->timerThread, t->timerThreadSeen)) {
        NP_LOG(ERROR, "ProxyUdpTransportCreateSocket: refused on the thread that serves the proxy connections or the "
                      "timer manager.");
        return nullptr;
    }
    // The record is made first and connected afterwards, because the base connection needs the
    // socket as its receiver.
    Socket *s = SocketCreate(t, local);
    if (s == nullptr) {
        NP_LOG(ERROR, "ProxyUdpTransportCreateSocket: ProxyUdpTransportSocketCreate failed.");
        return nullptr;
    }
    if (!InitiateAndWait(s)) {
        NP_LOG(ERROR, "ProxyUdpTransportCreateSocket: ProxyUdpTransportSocketInitiateAndWait failed.");
        // The full destroy is needed here and not just SocketFree, since a connection to the proxy
        // may be open by now.
        SocketDestroy(s);
        return nullptr;
    }
    NP_LOG(INFO, "Norvu Proxy UDP Client socket %p (base %p) created", (void *)s, BaseOf(s));
    return Records::AsSocket(s);
}

void DestroySocket(ZetTransport *transport, ZetTransportSocket *socket) {
    Transport *t = Records::TransportOf(transport);
    Socket *s = Records::SocketOf(socket);
    // A socket whose table belongs to another transport is left alone, since its record would have
    // another layout or owner.
    if (s == nullptr || s->table != &t->tables.socketTable)
        return;
    NP_LOG(INFO, "Destroying Norvu Proxy UDP Client socket %p (base %p)", (void *)s, BaseOf(s));
    SocketDestroy(s);
}

// Makes two sockets on neighbouring ports, or none. Both results are null until the end, and a
// failure at any step destroys the first socket. Each creation waits for the proxy, so the time
// limit applies to each in turn.
ZetBool CreateSocketPair(ZetTransport *transport, const ZetTransportAddress *first, const ZetTransportAddress *second,
                         ZetTransportSocket **firstSocket, ZetTransportSocket **secondSocket) {
    Transport *t = Records::TransportOf(transport);
    *firstSocket = nullptr;
    *secondSocket = nullptr;
    ZetTransportSocket *one = CreateSocket(transport, first);
    if (one == nullptr) {
        NP_LOG(ERROR, "ProxyUdpTransportCreateSocketPair: creation of first socket failed.");
        return ZET_FALSE;
    }
    ZetTransportSocket *two = nullptr;
    // A second address with a port of its own is used as given. A missing address, or one with
    // port 0, takes the port after the first socket's.
    if (second != nullptr && Records::OwnData(t, second) != nullptr &&
        NorvuProxyUdpTransportGetPortNum(TextOf(second)) != 0) {
        two = CreateSocket(transport, second);
        if (two == nullptr)
            NP_LOG(ERROR, "ProxyUdpTransportCreateSocketPair: creation of second socket failed using specified address.");
    } else {
        ZetTransportAddress local;
        ZetString text;
        ZetStringConstructDefault(&text, t->allocator);
        if (!ZetTransportSocketGetLocalAddress(one, &local)) {
            NP_LOG(ERROR, "ProxyUdpTransportCreateSocketPair: TransportSocketGetLocalAddress failed.");
        } else {
            const uint16_t port = NorvuProxyUdpTransportGetPortNum(TextOf(&local));
            // Only the host part comes from here. The second address has precedence if it is
            // usable; the first one has already passed the check in CreateSocket.
            const ZetTransportAddress *pattern =
                second != nullptr && Records::OwnData(t, second) != nullptr ? second : first;
            ZetTransportAddress next;
            if (port == 0)
                NP_LOG(ERROR, "ProxyUdpTransportCreateSocketPair: NorvuProxyUdpTransportGetPortNum failed on local "
                              "address.");
            else if (port == 65535)
                NP_LOG(ERROR, "ProxyUdpTransportCreateSocketPair: socket1 port number at end of range, aborting.");
            else if (!NorvuProxyUdpTransportConstructNewAddress(&text, TextOf(pattern), (uint16_t)(port + 1),
                                                                t->allocator))
                NP_LOG(ERROR, "ProxyUdpTransportCreateSocketPair: NorvuProxyUdpTransportConstructNewAddress failed "
                              "with local address string.");
            else if (ZetTransportAddressConstructFromString(&next, transport, ZetStringCStr(&text),
                                                            ZetStringLength(&text)) == nullptr)
                NP_LOG(ERROR, "ProxyUdpTransportCreateSocketPair: TransportAddressConstructFromString failed with new "
                              "address string.");
            else {
                two = CreateSocket(transport, &next);
                if (two == nullptr)
                    NP_LOG(ERROR, "ProxyUdpTransportCreateSocketPair: creation of second socket failed.");
                ZetTransportAddressDestruct(&next);
            }
            ZetTransportAddressDestruct(&local);
        }
        ZetStringDestruct(&text);
    }
    if (two == nullptr) {
        // The first socket is already live on the proxy, so it must be destroyed, not just
        // forgotten.
        DestroySocket(transport, one);
        return ZET_FALSE;
    }
    *firstSocket = one;
    *secondSocket = two;
    return ZET_TRUE;
}

ZetBool SocketStart(ZetTransportSocket *socket, ZetTransportReceiver *receiver) {
    Socket *s = Records::SocketOf(socket);
    NP_LOG(INFO, "Norvu Proxy UDP socket %p (base %p) starting", (void *)s, BaseOf(s));
    ZetMutexGuard guard(&s->lock);
    ZetBool result = ZET_TRUE;
    // A second start keeps the first receiver and still returns true, so the caller cannot tell
    // from the result that its receiver was ignored.
    if (s->upper != nullptr) {
        NP_LOG(WARNING, "NorvuProxyUdpTransportSocketStart: SocketStart called on an already started socket, ignoring");
    } else {
        // Set before the request is sent and under the same lock, so no datagram can come in
        // between and find no receiver.
        s->upper = receiver;
        // Remembers which connection carried the request. When a replacement is confirmed before
        // the start is answered, FramerRecv compares this with the current connection and repeats
        // the request.
        s->startConnection = s->currentConnection;
        if (!SendStartUdpRequest(s)) {
            s->state = ZET_CS_NORVU_PROXY_UDP_CLOSED;
            NP_LOG(ERROR, "NorvuProxyUdpTransportSocketStart: NorvuProxyUdpTransportSendStartUdpRequest failed, socket "
                          "marked as closed");
            result = ZET_FALSE;
        }
    }
    return result;
}

// Makes a local record only: the proxy hears nothing, and the remote address travels with each
// datagram instead. The status is therefore CONNECTED at once, and no completion callback follows.
ZetTransportConnection *SocketCreateConnection(ZetTransportSocket *socket, const ZetTransportAddress *remote,
                                               void *userData, int32_t *status) {
    Socket *s = Records::SocketOf(socket);
    Transport *t = s->transport;
    *status = ZET_TRANSPORT_CONNECTION_CLOSED;
    bool usable;
    {
        ZetMutexGuard guard(&s->lock);
        // The state can change right after the lock is released. That does no harm, because
        // SendDatagram checks it again for each message.
        usable = s->state != ZET_CS_NORVU_PROXY_UDP_CLOSED;
    }
    if (Records::OwnData(t, remote) == nullptr || !usable)
        return nullptr;
    Connection *c = Records::NewConnection(t, s);
    if (c == nullptr)
        return nullptr;
    c->userData = userData;
    if (ZetTransportAddressConstructCopy(&c->remoteAddress, remote) == nullptr) {
        NP_LOG(ERROR, "NorvuProxyUdpTransportSocketCreateConnection: TransportAddressConstructCopy failed.");
        ZetAllocatorDeallocate(t->allocator, c, sizeof *c);
        return nullptr;
    }
    *status = ZET_TRANSPORT_CONNECTION_CONNECTED;
    NP_LOG(INFO, "Norvu Proxy UDP socket %p (base %p) created connection %p (base %p)", (void *)s, BaseOf(s), (void *)c,
           (void *)nullptr);
    return reinterpret_cast<ZetTransportConnection *>(c);
}

// The connection keeps a plain pointer to its socket and sends through it, so connections must be
// destroyed before the socket is.
void SocketDestroyConnection(ZetTransportSocket *socket, ZetTransportConnection *connection) {
    Socket *s = Records::SocketOf(socket);
    Connection *c = Records::ConnectionOf(connection);
    NP_LOG(INFO, "Norvu Proxy UDP socket %p (base %p) destroying connection %p (base %p)", (void *)s, BaseOf(s),
           (void *)c, (void *)nullptr);
    ZetTransportAddressDestruct(&c->remoteAddress);
    ZetAllocatorDeallocate(c->allocator, c, sizeof *c);
}

// Reports the address the proxy gave its socket, not the local one passed to CreateSocket, as that
// is where peers can reach it. It fails before creation and after closing. On success the caller
// has to destruct the address.
ZetBool SocketGetLocalAddress(ZetTransportSocket *socket, ZetTransportAddress *address) {
    Socket *s = Records::SocketOf(socket);
    ZetTransportAddress *made = nullptr;
    {
        // The address is built inside the lock because it reads the text in place, and that text
        // is replaced under the lock.
        ZetMutexGuard guard(&s->lock);
        if (s->state == ZET_CS_NORVU_PROXY_UDP_CREATED && s->proxyAddressTextSet)
            made = ZetTransportAddressConstructFromString(address, Records::AsTransport(s->transport),
                                                          ZetStringCStr(&s->proxyAddressText),
                                                          ZetStringLength(&s->proxyAddressText));
    }
    if (made == nullptr) {
        NP_LOG(ERROR, "NorvuProxyUdpTransportSocketGetLocalAddress failed for UDP socket %p (base %p)", (void *)s,
               BaseOf(s));
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

ZetBool SocketIsAddressCompatible(ZetTransportSocket *, const ZetTransportAddress *) { return ZET_TRUE; }

// ---- connections ----

ZetBool SendDatagram(Connection *c, const ZetSocketBuffer *buffers, ZetSizeT count, bool list) {
    // The lock is held for the whole send, so messages of several threads enter the framer one
    // after another and the connection cannot be switched halfway through.
    Socket *s = c->socket;
    ZetMutexGuard guard(&s->lock);
    if (s->state != ZET_CS_NORVU_PROXY_UDP_CREATED)
        return ZET_FALSE;
    // The list flag only selects the log texts. All buffers together form a single datagram either
    // way.
    if (list)
        NP_LOG(DEBUG, "Norvu Proxy UDP connection %p (base %p) sending message list", (void *)c, (void *)nullptr);
    else
        NP_LOG(DEBUG, "Norvu Proxy UDP connection %p (base %p) sending message", (void *)c, (void *)nullptr);
    ZetDataBuffer message;
    ZetBool sent = ZET_FALSE;
    // The remote address goes into the message as text, next to the payload, so one proxy
    // connection can serve any number of remote peers.
    if (ZetCsNorvuProxyMsgUdpDataFromBufs(&message, buffers, count, TextOf(&c->remoteAddress)) == nullptr) {
        if (list)
            NP_LOG(ERROR, "NorvuProxyUdpTransportSendUdpDataRequestFromBufs: Can not construct Udp Data command.");
        else
            NP_LOG(ERROR, "NorvuProxyUdpTransportSendUdpDataRequest: Can not construct Udp Data command.");
    } else {
        sent = Send(s, &message);
    }
    if (!sent) {
        if (list)
            NP_LOG(ERROR, "Norvu Proxy UDP connection %p (base %p) send message bufs on socket %p (base %p) failed - "
                          "NorvuProxyUdpTransportSendUdpDataRequestFromBuf failed",
                   (void *)c, (void *)nullptr, (void *)s, BaseOf(s));
        else
            NP_LOG(ERROR, "Norvu Proxy UDP connection %p (base %p) send message on socket %p (base %p) failed - "
                          "NorvuProxyUdpTransportSendUdpDataRequest failed",
                   (void *)c, (void *)nullptr, (void *)s, BaseOf(s));
    }
    return sent;
}

ZetBool ConnectionSend(ZetTransportConnection *connection, const void *data, ZetSizeT length) {
    // An empty datagram is refused here and never reaches the proxy.
    if (data == nullptr || length == 0)
        return ZET_FALSE;
    const ZetSocketBuffer one = {data, length};
    return SendDatagram(Records::ConnectionOf(connection), &one, 1, false);
}

ZetBool ConnectionSendMsg(ZetTransportConnection *connection, const ZetSocketBuffer *buffers, ZetSizeT count) {
    return SendDatagram(Records::ConnectionOf(connection), buffers, count, true);
}

// The connection has no address of its own on this side; all connections of a socket share the one
// the proxy assigned.
ZetBool ConnectionGetLocalAddress(ZetTransportConnection *connection, ZetTransportAddress *address) {
    return SocketGetLocalAddress(Records::AsSocket(Records::ConnectionOf(connection)->socket), address);
}

ZetBool ConnectionGetRemoteAddress(ZetTransportConnection *connection, ZetTransportAddress *address) {
    return ZetTransportAddressConstructCopy(address, &Records::ConnectionOf(connection)->remoteAddress) != nullptr;
}

ZetSizeT ConnectionGetAddressAsStr(ZetTransportConnection *connection, char *buffer, ZetSizeT size) {
    return ZetStrLCpy(buffer, ZetStringCStr(TextOf(&Records::ConnectionOf(connection)->remoteAddress)), size);
}

// ---- receiver entries (called by the base sockets) ----

void *ReceiverNewConnection(ZetTransportReceiver *, ZetTransportSocket *, ZetTransportConnection *, ZetTransport *) {
    return nullptr;
}

// Moves a new connection on to its next step: a replacement is switched to, and a first connection
// sends the create request. The pointer comparison decides which, so both fields must be set under
// the lock that opened the connection.
void ReceiverConnectComplete(ZetTransportReceiver *receiver, ZetTransportConnection *base, void *, ZetBool success) {
    Socket *s = Records::SocketOfReceiver(receiver);
    NoteThread(s->transport->baseThread, s->transport->baseThreadSeen);
    ZetMutexGuard guard(&s->lock);
    if (base != nullptr && base == s->replacementConnection) {
        // The pair is left in place for SocketStop to detach.
        if (s->state == ZET_CS_NORVU_PROXY_UDP_CLOSED)
            return;
        Pair p;
        if (success) {
            // If a framer pass is running, this returns an empty pair and the switch is made later
            // by ReceiverProcessData.
            p = SwitchToReplacement(s);
        } else {
            NP_LOG(WARNING, "Norvu Proxy UDP socket %p (base %p) replacement connection attempt to NorvuProxy server "
                            "failed",
                   (void *)s, BaseOf(s));
            p = Detach(s, &s->replacementSocket, &s->replacementConnection);
        }
        // Nothing of the socket may be used after this release, because another thread can free
        // it; the pair carries all that DestroyPair needs.
        guard.Release();
        DestroyPair(p);
        return;
    }
    if (base == nullptr || base != s->currentConnection) {
        NP_LOG(INFO, "Norvu Proxy UDP Socket %p (base %p) connection complete on unassociated connection", (void *)s,
               BaseOf(s));
        return;
    }
    if (s->state != ZET_CS_NORVU_PROXY_UDP_CONNECTING) {
        s->state = ZET_CS_NORVU_PROXY_UDP_CLOSED;
        return;
    }
    if (success) {
        NP_LOG(INFO, "Norvu Proxy UDP socket %p (base %p) connection complete, sending Create Socket request.", (void *)s,
               BaseOf(s));
        s->state = ZET_CS_NORVU_PROXY_UDP_CREATING;
        if (SendCreateUdpRequest(s))
            return;
        NP_LOG(ERROR, "NorvuProxyReceiverConnectComplete: NorvuProxyUdpTransportSendCreateUdpRequest failed.");
    } else {
        NP_LOG(INFO, "Norvu Proxy UDP socket %p (base %p) connection to NorvuProxy server failed.", (void *)s,
               BaseOf(s));
    }
    s->state = ZET_CS_NORVU_PROXY_UDP_CLOSED;
    // Wakes the thread in InitiateAndWait at once, both when the connection failed and when the
    // create request could not be sent.
    ZetSemaphoreRelease(&s->createWait);
}

// Works out which of the three pairs has closed and detaches just that one. An unknown connection
// leaves the pair empty, and the DestroyPair at the end then does nothing.
void ReceiverConnectionClosed(ZetTransportReceiver *receiver, ZetTransportConnection *base, void *) {
    Socket *s = Records::SocketOfReceiver(receiver);
    NoteThread(s->transport->baseThread, s->transport->baseThreadSeen);
    ZetMutexGuard guard(&s->lock);
    Pair p;
    if (base != nullptr && base == s->replacementConnection) {
        NP_LOG(INFO, "Norvu Proxy UDP Socket %p (base %p) lost replacement TCP connection.", (void *)s, BaseOf(s));
        p = Detach(s, &s->replacementSocket, &s->replacementConnection);
    } else if (base != nullptr && base == s->previousConnection) {
        NP_LOG(INFO, "Norvu Proxy UDP Socket %p (base %p) replaced TCP connection closed.", (void *)s, BaseOf(s));
        p = Detach(s, &s->previousSocket, &s->previousConnection);
    } else if (base != nullptr && base == s->currentConnection) {
        NP_LOG(INFO, "Norvu Proxy UDP Socket %p (base %p) lost TCP connection.", (void *)s, BaseOf(s));
        // Once the socket is created, losing the connection does not close it: the state stays
        // CREATED, and the next tick sees the null pointer and opens a replacement. While it is
        // still being created there is nothing to move, so the attempt ends.
        p = Detach(s, &s->currentSocket, &s->currentConnection);
        if (s->state == ZET_CS_NORVU_PROXY_UDP_CREATING) {
            s->state = ZET_CS_NORVU_PROXY_UDP_CLOSED;
            NP_LOG(INFO, "Norvu Proxy UDP Socket %p (base %p) lost TCP connection while creating the socket.", (void *)s,
                   BaseOf(s));
            ZetSemaphoreRelease(&s->createWait);
        }
    } else {
        NP_LOG(INFO, "Norvu Proxy UDP Socket %p (base %p) lost unassociated connection.", (void *)s, BaseOf(s));
    }
    guard.Release();
    DestroyPair(p);
}

// Feeds the bytes to the framer, which calls FramerRecv for each complete message, and then does
// what had to wait for the end of the pass: a destroy or a switch.
void ReceiverProcessData(ZetTransportReceiver *receiver, ZetTransportConnection *base, void *, const uint8_t *data,
                         ZetSizeT length, void *, const ZetSocketListenerPacketInfo *) {
    Socket *s = Records::SocketOfReceiver(receiver);
    NoteThread(s->transport->baseThread, s->transport->baseThreadSeen);
    NP_LOG(DEBUG, "Norvu Proxy UDP socket %p (base %p) received data", (void *)s, BaseOf(s));
    ZetMutexGuard guard(&s->lock);
    // The framer holds the stream of the current connection only. Bytes from a replaced connection
    // would mix two streams, so they are dropped, as is anything outside CREATING and CREATED.
    if (base == nullptr || base != s->currentConnection ||
        (s->state != ZET_CS_NORVU_PROXY_UDP_CREATING && s->state != ZET_CS_NORVU_PROXY_UDP_CREATED))
        return;
    // The lock is released during user callbacks, so a second call can get here while a pass is
    // unfinished. The framer cannot be entered twice, so that data is refused.
    if (!s->framerExists || s->inFramer) {
        if (!s->framerExists)
            NP_LOG(ERROR, "NorvuProxyUdpTransportSocketEnterFramer socket %p (base %p) failed, framer destroyed.",
                   (void *)s, BaseOf(s));
        else
            NP_LOG(ERROR, "NorvuProxyUdpTransportSocketEnterFramer socket %p (base %p) failed, framer already in use.",
                   (void *)s, BaseOf(s));
        return;
    }
    // From here until the flag is cleared, SocketDestroy and SwitchToReplacement only leave a
    // note, as both would destruct the framer in use.
    s->inFramer = ZET_TRUE;
    s->framerThread = pthread_self();
    FramerPass pass = {s, &guard};
    if (!ZetStreamFramerDataReceived(&s->framer.baseFramer, data, length, 0, FramerRecv, &pass))
        NP_LOG(WARNING, "NorvuProxyReceiverProcessData socket %p (base %p) StreamFramer error, data probably invalid or "
                        "corrupted.",
               (void *)s, BaseOf(s));
    s->inFramer = ZET_FALSE;
    // SocketDestroy has already stopped the socket and left only the freeing to this place. The
    // destroy is checked before the switch, as a socket about to be freed must not take up a new
    // connection.
    if (s->destroyPending) {
        guard.Release();
        SocketFree(s);
        return;
    }
    Pair p;
    if (s->switchPending) {
        // Cleared before the call, with inFramer already false, so this time the switch goes
        // through and does not postpone itself again.
        s->switchPending = ZET_FALSE;
        p = SwitchToReplacement(s);
    }
    guard.Release();
    DestroyPair(p);

}

void ReceiverProcessPacket(ZetTransportReceiver *, ZetTransportSocket *, const uint8_t *, ZetSizeT, ZetTransport *,
                           const ZetTransportAddress *, const ZetSocketListenerPacketInfo *) {}

} // namespace

// Builds the plug-in data that carries an address as text, the form the proxy messages use. The
// length applies only when a text is given.
ZetTransportAddress *ZetCsNorvuProxyUdpTransportAddressCreate(ZetCsNorvuProxyUdpTransport *transport,
                                                              ZetSizeT textLength, ZetAllocator *allocator,
                                                              ZetTransportAddress *address, const char *text) {
    (void)transport;
    auto *d = static_cast<Data *>(ZetAllocatorAllocate(allocator, sizeof(Data)));
    if (d == nullptr)
        return nullptr;
    d->allocator = allocator;
    const bool made = text != nullptr ? ZetStringConstructCStrLen(&d->addressText, text, textLength, allocator) != nullptr
                                      : ZetStringConstructCStr(&d->addressText, "0.0.0.0:0", allocator) != nullptr;
    if (!made) {
        NP_LOG(ERROR, "NorvuProxyUdpTransportAddressCreate: Could not construct the address string.");
        ZetAllocatorDeallocate(allocator, d, sizeof *d);
        return nullptr;
    }
    // From here on the address owns the record, which is freed through the destruct hook of the
    // transport's table.
    ZetTransportAddressSetPlugInData(address, d);
    // The binary form is an extra for texts that parse as one. A host name fails to parse and
    // simply leaves it unset; the address is still valid and the result is not an error.
    ZetSocketAddress socketAddress;
    if (ZetSocketAddressConstructFromStringLen(&socketAddress, ZetStringCStr(&d->addressText),
                                               ZetStringLength(&d->addressText)) != nullptr)
        ZetTransportAddressSetSocketAddress(address, &socketAddress);
    return address;
}

uint16_t NorvuProxyUdpTransportGetPortNum(const ZetString *text) {
    const ZetSizeT colon = ZetStringFindChar(text, 0, ':');
    if (colon == ZET_STRING_NPOS)
        return 0;
    const char *p = ZetStringCStr(text) + colon + 1;
    uint32_t port = 0;
    // Digits only and within range: a proxy's text never wraps into another port.
    for (; *p >= '0' && *p <= '9'; ++p) {
        // At most 65535 enters the step, so the product stays far below the 32-bit limit. For
        // "70000" the value is 7000 after four digits and 70000 after the fifth, which returns 0.
        port = port * 10 + (uint32_t)(*p - '0');
        if (port > 65535)
            return 0;
    }
    return (uint16_t)port;
}

ZetBool NorvuProxyUdpTransportConstructNewAddress(ZetString *result, const ZetString *text, uint16_t port,
                                                  ZetAllocator *allocator) {
    ZetSizeT hostLength = ZetStringFindChar(text, 0, ':');
    if (hostLength == ZET_STRING_NPOS)
        hostLength = ZetStringLength(text);
    if (hostLength == 0)
        return ZET_FALSE;
    // Built aside and swapped in at the end, so a failure leaves the result as it was. After a
    // swap this local holds the old content, and the destruct below frees it.
    ZetString made;
    if (ZetStringConstructCStrLen(&made, ZetStringCStr(text), hostLength, allocator) == nullptr)
        return ZET_FALSE;
    const bool ok = ZetStringAppendFormatted(&made, ":%u", (unsigned)port) != nullptr && ZetStringSwap(result, &made);
    ZetStringDestruct(&made);
    return ok ? ZET_TRUE : ZET_FALSE;
}

ZetCsNorvuProxyUdpTransport *ZetCsNorvuProxyUdpTransportConstruct(ZetCsNorvuProxyUdpTransport *transport,
                                                                  const char *registerName,
                                                                  ZetTransport *baseTransport, ZetBool useTls,
                                                                  const ZetString *proxyAddress,
                                                                  ZetTimerManager *timerManager,
                                                                  ZetAllocator *allocator) {
    if (transport == nullptr || baseTransport == nullptr || proxyAddress == nullptr || timerManager == nullptr ||
        allocator == nullptr)
        return nullptr;
    // Stays null until all the tables are built and is set as the last step, so a construction
    // that failed halfway leaves it null.
    transport->tables.self = nullptr;
    transport->timerManager = timerManager;
    transport->allocator = allocator;
    transport->baseThreadSeen = false;
    transport->timerThreadSeen = false;
    transport->heldPairs = 0;
    // After this succeeds, each later failure has to destruct the link again before returning.
    if (ZetCsNorvuProxyLinkConstruct(&transport->link, baseTransport, useTls, proxyAddress, allocator,
                                     "ProxyUdpTransportConstruct: ") == nullptr)
        return nullptr;
    if (ZetStringConstructCStr(&transport->registerName, registerName != nullptr ? registerName : "NorvuProxyUDP",
                               allocator) == nullptr) {
        NP_LOG(ERROR, "ProxyUdpTransportConstruct: StringConstructCStr of registerName failed.");
        ZetCsNorvuProxyLinkDestruct(&transport->link);
        return nullptr;
    }
    // The table is given the text of registerName, which the transport keeps until its destruct,
    // so the string must be constructed before this call and not changed later.
    ZetTransportPlugInConstruct(&transport->tables.transportTable, CreateSocket, CreateSocketPair, DestroySocket,
                                HookDefault, HookFromSocketAddress, HookFromString, HookCopy,
                                ZetStackedHookDestructData<Data, DestroyData>, HookAsString,
                                ZetStringCStr(&transport->registerName), 0, 1, 1);
    // The arguments are matched by position; null marks an operation that these sockets do not
    // provide. The same holds for the connection table below.
    ZetTransportSocketPlugInConstruct(&transport->tables.socketTable, SocketStart, SocketStop, SocketCreateConnection,
                                      SocketDestroyConnection, SocketGetLocalAddress, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, SocketIsAddressCompatible);
    ZetTransportConnectionPlugInConstruct(&transport->tables.connectionTable, nullptr, nullptr, ConnectionSend,
                                          ConnectionSendMsg, ConnectionGetLocalAddress, ConnectionGetRemoteAddress,
                                          ConnectionGetAddressAsStr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    ZetTransportReceiverPlugInConstruct(&transport->tables.receiverTable, ReceiverNewConnection,
                                        ReceiverConnectComplete, ReceiverConnectionClosed, ReceiverProcessData,
                                        ReceiverProcessPacket);
    transport->tables.self = &transport->tables.transportTable;
    NP_LOG(INFO, "Norvu Proxy UDP Client transport %p constructed (proxyAddress:%s, useTls:%d)", (void *)transport,
           ZetStringCStr(proxyAddress), (int)useTls);
    return transport;
}

// All sockets must be destroyed before this call. The wait covers only base pairs still being torn
// down; its acquire load pairs with the release in Unhold, so their destruction is complete before
// the link goes.
void ZetCsNorvuProxyUdpTransportDestruct(ZetCsNorvuProxyUdpTransport *transport) {
    NP_LOG(INFO, "Destructing Norvu Proxy UDP Client transport %p", (void *)transport);
    // A base thread may still be destroying what a closed connection left; rare and brief.
    while (transport->heldPairs.load(std::memory_order_acquire) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ZetStringDestruct(&transport->registerName);
    ZetCsNorvuProxyLinkDestruct(&transport->link);
}

ZetTransport *ZetCsNorvuProxyUdpTransportGetTransport(ZetCsNorvuProxyUdpTransport *transport) {
    // The cast works only as long as the plug-in table sits at the very start of the transport, so
    // no member may be placed before it.
    return reinterpret_cast<ZetTransport *>(transport);
}

ZetBool ZetCsNorvuProxyUdpTransportSetAuthorityList(ZetCsNorvuProxyUdpTransport *transport,
                                                    const ZetString *authorityList) {
    // The list is kept in the link, whose TLS settings are applied whenever a base socket is
    // opened. It should be set before the first CreateSocket, and replacement connections then
    // pick it up as well.
    return ZetCsNorvuProxyLinkSetAuthorityList(&transport->link, authorityList);
}

#undef NP_LOG
