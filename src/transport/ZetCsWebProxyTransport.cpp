// The web-proxy transport, its addresses, sockets and connections. A
// connection holds one reference for its user and one per base callback
// running, so a user who destroys it from inside a callback never leaves the
// callback on freed memory. Lock order: the connection's lock, then the base's.
#include "transport/ZetCsWebProxyTransport.h"

#include <cstddef>
#include <cstring>
#include <string_view>

#include "Os/ZetBase64.h"
#include "Os/ZetCString.h"
#include "transport/ZetCsWebProxyLog.h"
#include "transport/ZetCsWebProxyNtlm.h"
#include "transport/ZetStackedTransport.h"


namespace {

using Transport = ZetCsWebProxyTransport;
using Data = ZetCsWebProxyTransportAddressData;
using Socket = ZetCsWebProxyTransportSocket;
using Connection = ZetCsWebProxyTransportConnection;
using Records = ZetStackedRecords<Transport, Socket, Connection, Data>;

// Tunnels connections through a web proxy on top of a base transport, with a TLS layer in between
// if asked for. An outgoing connection goes from OPENING (base connecting) to CONNECTING (CONNECT
// sent, answer awaited) to ESTABLISHED, after which bytes pass straight through. Answers arrive in
// ReceiverProcessData, are collected by the scanner and judged by HandleAnswer, which opens the
// tunnel, answers a challenge, starts again with another scheme or gives up. Data sent too early
// waits in a queue. The connection's lock covers its state, base and queue, and it is released
// before the user's receiver is called. The transport remembers the last scheme that worked for
// new connections.
#define WP_LOG(level, ...) ZET_LOG(level, gZetCsWebProxyLogCategory.Get(), __VA_ARGS__)

// No NULL ciphers, whatever the proxy offers.
constexpr const char *kTlsCiphers = "HIGH+AES:!eNULL:!aNULL";
// HTTP/1.0 closes after an answer unless keep-alive is asked for, and the NTLM and Negotiate
// exchanges go on over the same connection after a 407. SendConnectRequest relies on the text
// ending in "\r\n\r\n", as it cuts off the last two characters to add a header line.
constexpr const char *kConnectFormat = "CONNECT %s HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n";

void *BaseOf(Connection *c) { return c->base; }

// ---- addresses ----

constexpr auto DestroyData = ZetStackedDestroyProxyData<Data, &Data::destination>;

// The TLS link to the proxy: our cipher list, and the configured authorities
// when there are any (else the TLS layer's default, the system's).
bool ApplyTlsInfo(Transport *t, ZetTransportAddress *baseAddress) {
    // Without TLS the effective base is the plain base transport, whose addresses are not TLS
    // addresses, so the setters below must not see them.
    if (!t->useTls)
        return true;
    if (!ZetCsTlsTransportAddressSetTlsCipherList(baseAddress, &t->tlsCipherList))
        return false;
    if (ZetStringLength(&t->tlsAuthorityList) == 0)
        return true;
    return ZetCsTlsTransportAddressSetTlsInfo(baseAddress, nullptr, nullptr, nullptr, &t->tlsAuthorityList, ZET_FALSE,
                                              ZET_TRUE);
}

// Attaches new data over the transport's proxy address, a copy of base (or a
// default base address) and the destination text (or the base address's text).
ZetTransportAddress *AddressCreate(Transport *t, ZetTransportAddress *address, const ZetTransportAddress *base,
                                   const char *destination, ZetSizeT destinationLength) {
    // The data holds two addresses made for the effective base: the proxy's, which
    // ConnectionConnect dials, and the base address. The destination is kept only as text, which
    // goes into the CONNECT line.
    Data *d = ZetStackedNewProxyData<Data>(t->allocator, &t->proxyAddress, base, t->effectiveBase,
                                           gZetCsWebProxyLogCategory.Get(), "WebProxyTransportAddressCreate");
    if (d == nullptr)
        return nullptr;
    bool textMade;
    if (destination != nullptr) {
        textMade = ZetStringConstructCStrLen(&d->destination, destination, destinationLength, t->allocator) != nullptr;
    } else {
        char text[128];
        const ZetSizeT n = ZetTransportAddressGetAddressAsStr(&d->baseAddress, text, sizeof text);
        // The returned length may be larger than the buffer, so it is clipped: 200 gives 127
        // characters, leaving out the terminator.
        textMade = ZetStringConstructCStrLen(&d->destination, text, n < sizeof text ? n : sizeof text - 1,
                                             t->allocator) != nullptr;
    }
    // DestroyData cannot be used yet because it would also destruct the destination, which was not
    // constructed. From the next step on all three parts exist and it can.
    if (!textMade) {
        WP_LOG(ZET_LOG_LEVEL_ERROR, "WebProxyTransportAddressCreate: Could not construct the address string.");
        ZetTransportAddressDestruct(&d->baseAddress);
        ZetTransportAddressDestruct(&d->proxyAddress);
        ZetAllocatorDeallocate(t->allocator, d, sizeof *d);
        return nullptr;
    }
    if (!ApplyTlsInfo(t, &d->baseAddress)) {
        WP_LOG(ZET_LOG_LEVEL_ERROR, "WebProxyTransportAddressCreate: TlsTransportAddressSetTlsInfo or "
                                    "TlsTransportAddressSetTlsCipherList failed.");
        DestroyData(d);
        return nullptr;
    }
    return Records::Attach<DestroyData>(address, d, gZetCsWebProxyLogCategory.Get(),
                                        "WebProxyTransportAddressCreate");
}

ZetTransportAddress *HookDefault(ZetTransport *transport, ZetTransportAddress *address) {
    return AddressCreate(Records::TransportOf(transport), address, nullptr, nullptr, 0);
}

ZetTransportAddress *HookFromSocketAddress(ZetTransport *transport, ZetTransportAddress *address,
                                           const ZetSocketAddress *socketAddress) {
    Transport *t = Records::TransportOf(transport);
    ZetTransportAddress base;
    if (ZetTransportAddressConstructFromSocketAddress(&base, t->effectiveBase, socketAddress) == nullptr)
        return nullptr;
    ZetTransportAddress *result = AddressCreate(t, address, &base, nullptr, 0);
    // AddressCreate has made its own copy of base, so the temporary one ends here whether or not
    // that worked.
    ZetTransportAddressDestruct(&base);
    if (result != nullptr)
        ZetTransportAddressSetSocketAddress(address, socketAddress);
    return result;
}

ZetTransportAddress *HookFromString(ZetTransport *transport, ZetTransportAddress *address, const char *text,
                                    ZetSizeT length) {
    Transport *t = Records::TransportOf(transport);
    // A host name stays unresolved: the proxy resolves the destination text.
    ZetTransportAddress base;
    // Parsing is expected to fail for a host name. AddressCreate then takes a default base
    // address, and the text itself still becomes the destination.
    const bool parsed = ZetTransportAddressConstructFromString(&base, t->effectiveBase, text, length) != nullptr;
    ZetTransportAddress *result = AddressCreate(t, address, parsed ? &base : nullptr, text, length);
    if (parsed)
        ZetTransportAddressDestruct(&base);
    return result;
}

// The proxy address is the transport's own, so only base and destination are copied.
ZetBool HookCopy(ZetTransport *transport, ZetTransportAddress *destination, const ZetTransportAddress *,
                 void *sourceData) {
    Transport *t = Records::TransportOf(transport);
    const Data *s = static_cast<const Data *>(sourceData);
    // The stored text is passed along instead of being made again from the base address, because
    // for a host name only the text knows the destination.
    if (s == nullptr ||
        AddressCreate(t, destination, &s->baseAddress, ZetStringCStr(&s->destination), ZetStringLength(&s->destination)) ==
            nullptr)
        return ZET_FALSE;
    return ZET_TRUE;
}

ZetSizeT HookAsString(ZetTransport *, const ZetTransportAddress *address, char *buffer, ZetSizeT size) {
    const Data *d = Records::DataForText(address, buffer, size);
    // Copies as much as fits, but the full length is returned, so a caller can tell that its
    // buffer was too small. With size 0 nothing is written.
    if (d != nullptr && size > 0)
        ZetStrLCpy(buffer, ZetStringCStr(&d->destination), size);
    return d != nullptr ? ZetStringLength(&d->destination) : 0;
}

// Wraps a base-side address into a new address of this transport.
ZetBool WrapAddress(Transport *t, const ZetTransportAddress *base, ZetTransportAddress *address) {
    // The address must name this transport before AddressCreate attaches data to it. No
    // destination is given, so its text is taken from the base address.
    ZetTransportAddressConstructDefault(address, nullptr);
    address->transport = Records::AsTransport(t);
    return ZetStackedWrapped(AddressCreate(t, address, base, nullptr, 0) != nullptr, base, address);
}

using Stacked = ZetStackedConnection<Connection, ZET_CS_WEB_PROXY_ESTABLISHED, ZET_CS_WEB_PROXY_CLOSED, WrapAddress>;
// A function, because the category is fetched at run time while a template argument has to be a
// constant.
ZetLogCategory Category() { return gZetCsWebProxyLogCategory.Get(); }
// A named array, since a string literal cannot be a template argument.
constexpr char kSocketName[] = "Web Proxy socket";
using Sockets = ZetStackedSocket<Socket, kSocketName, Category, WrapAddress>;


// ---- connections ----

void EndNegotiate(Connection *c) {
    ZET_ASSERT_LOCKED(&c->lock);
    // May be called at any time under the lock. The flag makes a second call do nothing, so
    // callers need not know whether a session was started.
    if (!c->negotiateActive)
        return;
    ZetCsWebProxyNegotiateSessionDestruct(&c->negotiate);
    c->negotiateActive = ZET_FALSE;
}

Connection *ConnectionCreate(Socket *s, const ZetTransportAddress *remote, ZetTransportConnection *base) {
    Transport *t = s->transport;
    Connection *c = Records::NewLockedConnection(t, s, base, gZetCsWebProxyLogCategory.Get(),
                                                 "WebProxyTransportConnectionCreate");
    if (c == nullptr)
        return nullptr;
    c->references = 1;
    c->receiver = s->userReceiver;
    if (remote != nullptr) {
        // The copy is made before the scanner and the queue are constructed, so a failure has only
        // the lock and the memory to undo. A new member constructed above this point would need
        // its cleanup in this branch.
        if (ZetTransportAddressConstructCopy(&c->remoteAddress, remote) == nullptr) {
            WP_LOG(ZET_LOG_LEVEL_ERROR, "WebProxyTransportConnectionCreate: TransportAddressConstructCopy failed.");
            ZetMutexDestruct(&c->lock);
            ZetAllocatorDeallocate(t->allocator, c, sizeof *c);
            return nullptr;
        }
        c->remote = &c->remoteAddress;
    }
    // No remote address means an incoming connection. It never talks to the proxy and is a plain
    // pipe from the start.
    c->state = remote != nullptr ? ZET_CS_WEB_PROXY_OPENING : ZET_CS_WEB_PROXY_ESTABLISHED;
    const uint32_t lastGood = t->lastGoodScheme.load(std::memory_order_relaxed);
    // Starts with the scheme that last opened a tunnel, which saves a refused round. If NTLM (3)
    // worked before, the first CONNECT already carries the negotiate message. With 0, nothing
    // known yet, it starts without a token.
    c->scheme = lastGood != 0 ? lastGood : ZET_CS_WEB_PROXY_AUTH_NONE;
    ZetCsWebProxyResponseScannerConstruct(&c->scanner, t->allocator);
    ZetStackedByteQueueConstruct(&c->queue, t->allocator);
    WP_LOG(ZET_LOG_LEVEL_INFO, "Web Proxy connection %p (base %p) created", (void *)c, BaseOf(c));
    return c;
}

void ConnectionFree(Connection *c) {
    // Runs when the last reference is gone. The base connection and the Negotiate session are not
    // handled here, because ConnectionDestroy has already given them up.
    ZetCsWebProxyResponseScannerDestruct(&c->scanner);
    ZetStackedByteQueueDestruct(&c->queue);
    if (c->remote != nullptr)
        ZetTransportAddressDestruct(c->remote);
    ZetMutexDestruct(&c->lock);
    ZetAllocatorDeallocate(c->allocator, c, sizeof *c);
}

// Takes a reference for a base callback; false once the user destroyed it.
bool Hold(Connection *c) {
    ZetMutexGuard guard(&c->lock);
    // The test and the increment share one lock, so ConnectionDestroy cannot slip in between them.
    // Each true result needs exactly one Release.
    const bool alive = !c->destroyed;
    if (alive)
        ++c->references;
    return alive;
}

void Release(Connection *c) {
    bool last;
    {
        ZetMutexGuard guard(&c->lock);
        // The guard's block ends before ConnectionFree, which destructs the very lock the guard
        // holds.
        last = --c->references == 0;
    }
    if (last)
        ConnectionFree(c);
}

bool IsDestroyed(Connection *c) {
    ZetMutexGuard guard(&c->lock);
    return c->destroyed;
}

void ConnectionDestroy(Connection *c) {
    ZetMutexGuard guard(&c->lock);
    WP_LOG(ZET_LOG_LEVEL_INFO, "Destroying Web Proxy connection %p (base %p)", (void *)c, BaseOf(c));
    // A repeated call must not drop the user's reference a second time.
    if (c->destroyed)
        return;
    c->destroyed = ZET_TRUE;
    c->state = ZET_CS_WEB_PROXY_CLOSED;
    ZetTransportConnection *base = c->base;
    // Clearing the base under the lock makes this call the only one that destroys it.
    c->base = nullptr;
    EndNegotiate(c);
    // The lock is given up before calling down, so a base callback waiting for it in another
    // thread can go on. Release below also takes the lock itself and may free it together with the
    // connection.
    guard.Release();
    if (base != nullptr)
        ZetTransportSocketDestroyConnection(c->socket->baseSocket, base);
    Release(c);
}

// The Proxy-Authorization token for the connection's scheme; *name is its
// scheme word. False (with a record) when it cannot be made; a scheme without
// a token leaves *has false.
bool MakeToken(Connection *c, const ZetString *challenge, ZetString *token, const char **name, bool *has) {
    Transport *t = c->transport;
    *has = false;
    // The token is constructed only when *has is true. In the other cases the caller must not
    // destruct it.
    switch (c->scheme) {
    case ZET_CS_WEB_PROXY_AUTH_NONE: return true;
    case ZET_CS_WEB_PROXY_AUTH_BASIC:
        if (t->authInfoPointer == nullptr) {
            WP_LOG(ZET_LOG_LEVEL_ERROR, "WebProxyTransportSendConnectRequest: Authorization info required for basic "
                                        "authorization, ignoring.");
            return false;
        }
        // Basic sends the configured text as a whole, including a "domain\" part if there is one.
        // SendConnectRequest does the Base64 step for every scheme.
        if (ZetStringConstructCopy(token, &t->authInfo) == nullptr)
            return false;
        *name = "Basic";
        *has = true;
        return true;
    case ZET_CS_WEB_PROXY_AUTH_NTLM: {
        // NTLM takes two messages. Without a challenge the first one is made, which needs no
        // credentials. With a challenge the second one answers it.
        const bool answer = challenge != nullptr && ZetStringLength(challenge) > 0;
        if (answer && t->authInfoPointer == nullptr) {
            WP_LOG(ZET_LOG_LEVEL_ERROR, "WebProxyTransportSendConnectRequest: Authorization info required for NTML "
                                        "authorization, ignoring.");
            return false;
        }
        const ZetBool made = answer ? ZetCsWebProxyNtlmConstructAuthenticate(token, challenge, &t->user, &t->password,
                                                                             &t->domain, c->allocator)
                                    : ZetCsWebProxyNtlmConstructNegotiate(token, c->allocator);
        if (!made) {
            WP_LOG(ZET_LOG_LEVEL_ERROR, "WebProxyTransportSendConnectRequest: ProxyNtlmConstruct%s failed.",
                   answer ? "Authenticate" : "Negotiate");
            return false;
        }
        *name = "NTLM";
        *has = true;
        return true;
    }
    case ZET_CS_WEB_PROXY_AUTH_NEGOTIATE: {
        // The session lives in the connection because a Negotiate exchange may take several
        // tokens. It is made for the first token and found active for later ones.
        if (!c->negotiateActive) {
            if (ZetCsWebProxyNegotiateSessionConstruct(&c->negotiate, &t->proxyAddressText, c->allocator) == nullptr) {
                WP_LOG(ZET_LOG_LEVEL_ERROR, "WebProxyTransportSendConnectRequest: ProxyNegotiateSessionConstruct "
                                            "failed.");
                return false;
            }
            c->negotiateActive = ZET_TRUE;
        }
        const bool answer = challenge != nullptr && ZetStringLength(challenge) > 0;
        ZetBool complete = ZET_FALSE;
        if (ZetCsWebProxyNegotiateSessionConstructToken(&c->negotiate, token, answer ? challenge : nullptr,
                                                        &complete) == nullptr) {
            WP_LOG(ZET_LOG_LEVEL_ERROR, "WebProxyTransportSendConnectRequest: ProxyNegotiateSessionConstructToken "
                                        "failed.");
            // A session that failed is dropped, so a later attempt starts with a new one.
            EndNegotiate(c);
            return false;
        }
        // A complete session has no more tokens to give, even though the proxy has not yet
        // accepted this one.
        if (complete)
            EndNegotiate(c);
        *name = "Negotiate";
        *has = true;
        return true;
    }
    default:
        WP_LOG(ZET_LOG_LEVEL_ERROR, "WebProxyTransportSendConnectRequest: Invalid authorization type, ignoring.");
        return false;
    }
}

// Sends CONNECT for the destination with the scheme's token; lock held.
bool SendConnectRequest(Connection *c, const ZetString *challenge) {
    // Called with a null challenge for the first request on a base connection, and with the
    // decoded challenge to go on with the same scheme on that connection.
    ZET_ASSERT_LOCKED(&c->lock);
    const Data *d = static_cast<const Data *>(ZetTransportAddressGetPlugInData(c->remote));
    ZetString request;
    if (d == nullptr ||
        ZetStringConstructFormatted(&request, c->allocator, kConnectFormat, ZetStringCStr(&d->destination)) == nullptr) {
        WP_LOG(ZET_LOG_LEVEL_ERROR, "WebProxyTransportSendConnectRequest: Can not construct basic connect command.");
        return false;
    }
    ZetString token;
    const char *name = nullptr;
    bool hasToken = false;
    // On false the token was never constructed, so only the request is cleaned up.
    if (!MakeToken(c, challenge, &token, &name, &hasToken)) {
        ZetStringDestruct(&request);
        return false;
    }
    // The request without its final empty line: the header block so far.
    const int headLength = (int)ZetStringLength(&request) - 2;
    if (hasToken) {
        ZetString encoded;
        ZetStringConstructDefault(&encoded, c->allocator);
        const bool reserved = ZetStringReserve(&encoded, ZetBase64EncodedSize(ZetStringLength(&token)));
        if (reserved) {
            ZetBase64Encode(ZetStringCStr(&token), ZetStringLength(&token), encoded.chars);
            // The encoder writes into the reserved buffer directly, so the length is set
            // afterwards. Encoded text holds no zero bytes, which is why strlen works here but
            // would not for the token.
            ZetStringAddLength(&encoded, strlen(encoded.chars));
        }
        // The token holds the password (Basic) or a response derived from it.
        if (token.chars != nullptr)
            memset(token.chars, 0, token.capacity);
        ZetStringDestruct(&token);
        if (!reserved) {
            WP_LOG(ZET_LOG_LEVEL_ERROR, "WebProxyTransportSendConnectRequest: StringReserve of encoded buffer failed.");
            ZetStringDestruct(&request);
            return false;
        }
        // Cuts the request back to just after its last header line. "...keep-alive\r\n\r\n" loses
        // its final "\r\n", then the authorization line is added together with a new empty line.
        const bool appended = ZetStringResize(&request, (ZetSizeT)headLength, ' ') &&
                              ZetStringAppendFormatted(&request, "Proxy-Authorization: %s %s\r\n\r\n", name,
                                                       ZetStringCStr(&encoded)) != nullptr;
        ZetStringDestruct(&encoded);
        if (!appended) {
            WP_LOG(ZET_LOG_LEVEL_ERROR, "WebProxyTransportSendConnectRequest: Could not append authorization info.");
            ZetStringDestruct(&request);
            return false;
        }
    }
    // Logs the part before the token and a fixed mask, so that the credentials stay out of the
    // log. headLength was taken before the line was added and therefore never reaches it.
    WP_LOG(ZET_LOG_LEVEL_INFO, "Sending connect request to proxy server: %.*s%s", headLength,
           ZetStringCStr(&request), hasToken ? "Proxy-Authorization: ***\r\n\r\n" : "\r\n");
    const ZetBool sent = ZetTransportConnectionSend(c->base, ZetStringCStr(&request), ZetStringLength(&request));
    // The request holds the encoded token, so its whole buffer is zeroed before the memory is
    // given back. Without a token there is nothing to hide.
    if (hasToken)
        memset(request.chars, 0, request.capacity);
    ZetStringDestruct(&request);
    if (!sent) {
        WP_LOG(ZET_LOG_LEVEL_ERROR, "WebProxyTransportSendConnectRequest: ConnectionSend failed.");
        return false;
    }
    return true;
}

// Opens a base connection to the proxy; lock held. False on failure.
bool ConnectionConnect(Connection *c) {
    // Used for the first attempt and again by HandleAnswer for a new scheme. The remote address is
    // known to carry this transport's data, as SocketCreateConnection checked it.
    ZET_ASSERT_LOCKED(&c->lock);
    const Data *d = static_cast<const Data *>(ZetTransportAddressGetPlugInData(c->remote));
    c->state = ZET_CS_WEB_PROXY_OPENING;
    // A retry must not go on with match counts or bytes left from the answer on the former
    // connection.
    ZetCsWebProxyResponseScannerReset(&c->scanner);
    int32_t status = ZET_TRANSPORT_CONNECTION_CLOSED;
    ZetTransportConnection *base = ZetTransportSocketCreateConnection(c->socket->baseSocket, &d->proxyAddress, c, &status);
    // A base connection may be returned and still be closed already. It is destroyed here, before
    // c->base is set, so ConnectionDestroy will not see it.
    if (base == nullptr || status == ZET_TRANSPORT_CONNECTION_CLOSED) {
        WP_LOG(ZET_LOG_LEVEL_ERROR, "ProxyTransportConnectionConnect: SocketCreateConnection of TCP socket failed.");
        if (base != nullptr)
            ZetTransportSocketDestroyConnection(c->socket->baseSocket, base);
        c->state = ZET_CS_WEB_PROXY_CLOSED;
        return false;
    }
    c->base = base;
    // While the base is still connecting, ReceiverConnectComplete sends the request later. If it
    // connected at once, the request goes out right here.
    if (ZetStackedBaseStillConnecting(status, gZetCsWebProxyLogCategory.Get(), "Web Proxy", c))
        return true;
    c->state = ZET_CS_WEB_PROXY_CONNECTING;
    if (!SendConnectRequest(c, nullptr)) {
        WP_LOG(ZET_LOG_LEVEL_ERROR, "ProxyTransportConnectionConnect: SendConnectRequest failed.");
        // c->base stays set on this path. The base connection is destroyed later, when
        // ConnectionDestroy runs.
        c->state = ZET_CS_WEB_PROXY_CLOSED;
        return false;
    }
    return true;
}

// Ends an attempt under guard: closed, guard released, the user told.
void FailAttempt(Connection *c, ZetMutexGuard &guard) {
    ZET_ASSERT_LOCKED(&c->lock);
    c->state = ZET_CS_WEB_PROXY_CLOSED;
    // The user may destroy the connection from this callback, which takes the same lock. The
    // caller has to hold its own reference and must count the guard as released afterwards.
    guard.Release();
    ZetTransportReceiverConnectComplete(c->receiver, Records::AsConnection(c), c->userData, ZET_FALSE);
}

// Sends what the user queued before the tunnel existed; lock held.
void SendQueue(Connection *c) {
    ZET_ASSERT_LOCKED(&c->lock);
    const uint8_t *data;
    ZetSizeT length;
    // Sends in the order of queuing. The lock is held throughout and the state is already
    // ESTABLISHED, so a direct send from another thread has to wait and cannot overtake queued
    // data.
    while (ZetStackedByteQueueFront(&c->queue, &data, &length)) {
        if (!ZetTransportConnectionSend(c->base, data, length))
            WP_LOG(ZET_LOG_LEVEL_WARNING, "WebProxyReceiverProcessData: Could not send buffered data, data will be lost.");
        // Popped even when the send failed, otherwise the loop would meet the same entry forever.
        ZetStackedByteQueuePop(&c->queue);
    }
}

// A complete answer header under guard, which it releases. Returns true when
// the tunnel is up and bytes after the header go to the user.
bool HandleAnswer(Connection *c, ZetMutexGuard &guard, ZetTransportConnection *base, const ZetString *header) {
    ZET_ASSERT_LOCKED(&c->lock);
    Transport *t = c->transport;
    WP_LOG(ZET_LOG_LEVEL_INFO, "Web Proxy connection %p (base %p) received proxy response", (void *)c, (void *)base);
    ZetBool established = ZET_FALSE;
    uint32_t scheme = 0;
    ZetString challenge;
    // On failure the challenge was not constructed, so there is nothing to destruct before giving
    // up.
    if (!ZetCsWebProxyTransportParseConnectResponse(header, &t->auth, &established, &scheme, &challenge,
                                                    c->allocator)) {
        WP_LOG(ZET_LOG_LEVEL_ERROR, "ProxyReceiverProcessData: ParseConnectResponse failed.");
        FailAttempt(c, guard);
        return false;
    }
    if (established) {
        c->state = ZET_CS_WEB_PROXY_ESTABLISHED;
        WP_LOG(ZET_LOG_LEVEL_INFO, "Web Proxy connection %p (base %p) complete through proxy server", (void *)c,
               (void *)base);
        // Stored only once a tunnel is open, so a scheme that was merely tried is not passed on to
        // new connections. Relaxed order is enough, because no other data is published with this
        // number.
        t->lastGoodScheme.store(c->scheme, std::memory_order_relaxed);
        EndNegotiate(c);
        // Queued data has to go out before the guard is released and the user hears of success,
        // since from then on new data is sent directly.
        SendQueue(c);
        guard.Release();
        ZetTransportReceiverConnectComplete(c->receiver, Records::AsConnection(c), c->userData, ZET_TRUE);
        return true;
    }
    // An example: a connection starts with NONE (1) and gets a 407 offering Basic (2). It switches
    // to 2 and dials again with a token. Another 407 with Basic then finds equal schemes and ends
    // the attempt below.
    if (scheme != c->scheme) {
        c->scheme = scheme;
        WP_LOG(ZET_LOG_LEVEL_INFO, "Web Proxy connection %p (base %p) trying authentication scheme %d", (void *)c,
               (void *)base, (int)scheme);
        EndNegotiate(c);
        // Nothing has been sent for this scheme yet, so a challenge that came along is dropped.
        // The new connection starts with the scheme's first message.
        ZetStringDestruct(&challenge);
        // A new scheme starts on a new connection to the proxy.
        ZetTransportConnection *old = c->base;
        // With the base cleared and later replaced, callbacks from the old connection no longer
        // match in CurrentBase and are ignored.
        c->base = nullptr;
        ZetTransportSocket *baseSocket = c->socket->baseSocket;
        if (!ConnectionConnect(c)) {
            WP_LOG(ZET_LOG_LEVEL_ERROR, "ProxyReceiverProcessData: WebProxyTransportConnectionConnect retry attempt "
                                        "failed, aborting.");
            FailAttempt(c, guard);
        } else {
            guard.Release();
        }
        // Both branches have released the guard by now, so the old base connection is destroyed
        // without the lock held.
        ZetTransportSocketDestroyConnection(baseSocket, old);
        return false;
    }
    // A second demand for Basic means the credentials were refused, since the same token would
    // only be sent again. For NTLM and Negotiate an empty challenge leaves nothing to answer.
    if (scheme == ZET_CS_WEB_PROXY_AUTH_BASIC || ZetStringLength(&challenge) == 0) {
        ZetStringDestruct(&challenge);
        WP_LOG(ZET_LOG_LEVEL_ERROR, "ProxyReceiverProcessData: Authentication attempted caused unexpected "
                                    "authentication request for same scheme, aborting.");
        FailAttempt(c, guard);
        return false;
    }
    WP_LOG(ZET_LOG_LEVEL_INFO, "Web Proxy connection %p (base %p) responding to NTLM or Negotiate challenge response",
           (void *)c, (void *)base);
    // The answer to the next message comes on the same connection, so only the scanner starts
    // afresh. The base and the Negotiate session must stay, because the exchange is bound to them.
    ZetCsWebProxyResponseScannerReset(&c->scanner);
    const bool sent = SendConnectRequest(c, &challenge);
    ZetStringDestruct(&challenge);
    if (!sent) {
        WP_LOG(ZET_LOG_LEVEL_ERROR, "ProxyReceiverProcessData: WebProxyTransportSendConnectRequest failed sending "
                                    "NTLM or Negotiate challenge response, aborting.");
        FailAttempt(c, guard);
        return false;
    }
    guard.Release();
    return false;
}

// ---- receiver entries (called by the base socket) ----

void *ReceiverNewConnection(ZetTransportReceiver *receiver, ZetTransportSocket *, ZetTransportConnection *base,
                            ZetTransport *) {
    Socket *s = Records::SocketOfReceiver(receiver);
    // No remote address is given, so the connection starts as ESTABLISHED and CONNECT is never
    // sent on it.
    Connection *c = ConnectionCreate(s, nullptr, base);
    if (c == nullptr) {
        WP_LOG(ZET_LOG_LEVEL_ERROR, "WebProxyReceiverNewConnection: WebProxyTransportConnectionCreate failed.");
        return nullptr;
    }
    WP_LOG(ZET_LOG_LEVEL_INFO, "Web Proxy new incoming connection %p (base %p) created from socket %p", (void *)c,
           (void *)base, (void *)s);
    // Keeps the connection alive while the user's receiver runs, which may destroy it before
    // returning.
    Hold(c);
    void *userData = ZetTransportReceiverNewConnection(c->receiver, Records::AsSocket(s), Records::AsConnection(c),
                                                       Records::AsTransport(s->transport));
    {
        ZetMutexGuard guard(&c->lock);
        c->userData = userData;
        // With the base cleared, ConnectionDestroy below will not destroy a connection that the
        // base transport drops after the null return.
        if (userData == nullptr)
            c->base = nullptr; // the base transport drops the refused connection itself
    }
    if (userData == nullptr) {
        // Two references are open here, the user's and the one from Hold. ConnectionDestroy drops
        // the first and Release the second, which frees the memory.
        ConnectionDestroy(c);
        Release(c);
        WP_LOG(ZET_LOG_LEVEL_ERROR, "WebProxyReceiverNewConnection: TransportReceiverNewConnection failed.");
        return nullptr;
    }
    Release(c);
    return c;
}

// True when a callback from base belongs to the connection's current base.
bool CurrentBase(Connection *c, ZetTransportConnection *base) {
    ZET_ASSERT_LOCKED(&c->lock);
    // A base is adopted only while the connection is OPENING and has none. After ConnectionDestroy
    // the base is null too, but the state is CLOSED, so a late callback matches nothing.
    if (c->base == nullptr && c->state == ZET_CS_WEB_PROXY_OPENING)
        c->base = base; // the base reported before its CreateConnection returned
    return c->base == base;
}

void ReceiverConnectComplete(ZetTransportReceiver *, ZetTransportConnection *base, void *userData, ZetBool success) {
    auto *c = static_cast<Connection *>(userData);
    if (!Hold(c))
        return;
    ZetMutexGuard guard(&c->lock);
    // Covers reports from a base that was replaced by a retry and reports that come after the
    // attempt has ended.
    if (!CurrentBase(c, base) || c->state == ZET_CS_WEB_PROXY_CLOSED) {
        guard.Release();
        Release(c);
        return;
    }
    if (c->state != ZET_CS_WEB_PROXY_OPENING) {
        // A base that connected at once may still report it: nothing new then.
        if (success) {
            guard.Release();
        } else if (c->state == ZET_CS_WEB_PROXY_CONNECTING) {
            // In CONNECTING the user still waits for a result, so the failure is passed on.
            FailAttempt(c, guard);
        } else {
            c->state = ZET_CS_WEB_PROXY_CLOSED;
            guard.Release();
        }
        Release(c);
        return;
    }
    WP_LOG(ZET_LOG_LEVEL_INFO, "Web Proxy connection %p (base %p) complete (success = %d)", (void *)c, (void *)base,
           (int)success);
    if (!success) {
        FailAttempt(c, guard);
    } else {
        // The base is up but the tunnel is not. The user hears nothing yet, and data sent
        // meanwhile goes on being queued.
        c->state = ZET_CS_WEB_PROXY_CONNECTING;
        if (!SendConnectRequest(c, nullptr)) {
            WP_LOG(ZET_LOG_LEVEL_ERROR, "ProxyReceiverConnectComplete: SendConnectRequest failed.");
            FailAttempt(c, guard);
        } else {
            guard.Release();
        }
    }
    Release(c);
}

void ReceiverConnectionClosed(ZetTransportReceiver *, ZetTransportConnection *base, void *userData) {
    auto *c = static_cast<Connection *>(userData);
    if (!Hold(c))
        return;
    ZetMutexGuard guard(&c->lock);
    if (!CurrentBase(c, base)) {
        guard.Release();
        Release(c);
        return;
    }
    WP_LOG(ZET_LOG_LEVEL_INFO, "Web Proxy connection %p (base %p) closed", (void *)c, (void *)base);
    // The former state decides which callback the user gets, so it is read before it is
    // overwritten and while the lock is still held.
    const uint32_t former = c->state;
    c->state = ZET_CS_WEB_PROXY_CLOSED;
    guard.Release();
    ZetTransportReceiver *user = c->receiver;
    switch (former) {
    case ZET_CS_WEB_PROXY_OPENING:
        WP_LOG(ZET_LOG_LEVEL_ERROR, "ProxyReceiverConnectionClosed: Received close on connection which has not yet "
                                    "completed.");
        [[fallthrough]];
    case ZET_CS_WEB_PROXY_CONNECTING:
        // The user was never told of a connection, so the close is reported as a failed connect
        // and not as a closed connection.
        ZetTransportReceiverConnectComplete(user, Records::AsConnection(c), c->userData, ZET_FALSE);
        break;
    case ZET_CS_WEB_PROXY_ESTABLISHED:
        ZetTransportReceiverConnectionClosed(user, Records::AsConnection(c), c->userData);
        break;
    // Already CLOSED, for example by FailAttempt, which has told the user. A second report would
    // be one too many.
    default: break;
    }
    Release(c);
}

void ReceiverProcessData(ZetTransportReceiver *, ZetTransportConnection *base, void *userData, const uint8_t *data,
                         ZetSizeT length, void *, const ZetSocketListenerPacketInfo *packetInfo) {
    auto *c = static_cast<Connection *>(userData);
    WP_LOG(ZET_LOG_LEVEL_DEBUG, "Web Proxy connection %p (base %p) received data", (void *)c, (void *)base);
    if (!Hold(c))
        return;
    ZetMutexGuard guard(&c->lock);
    ZetTransportReceiver *user = c->receiver;
    if (!CurrentBase(c, base) || c->state != ZET_CS_WEB_PROXY_CONNECTING) {
        // Once the tunnel is up, bytes go to the user unchanged. Bytes from a former base, or in
        // any state other than ESTABLISHED and CONNECTING, are dropped.
        const bool pipe = c->base == base && c->state == ZET_CS_WEB_PROXY_ESTABLISHED;
        guard.Release();
        if (pipe)
            ZetTransportReceiverProcessData(user, Records::AsConnection(c), c->userData, data, length, nullptr,
                                            packetInfo);
        Release(c);
        return;
    }
    ZetBool complete = ZET_FALSE;
    ZetSizeT consumed = 0;
    ZetString header;
    // Fails on too long a header or when memory runs out. Either one ends the attempt, since the
    // scanner cannot go on from there.
    if (!ZetCsWebProxyTransportRecvConnectResponse(&c->scanner, data, length, &complete, &consumed, &header)) {
        WP_LOG(ZET_LOG_LEVEL_ERROR, "ProxyReceiverProcessData: RecvConnectResponse failed.");
        FailAttempt(c, guard);
        Release(c);
        return;
    }
    // The header is constructed only on completion, so there is nothing to destruct here. The
    // scanner has saved this read's part and the next read goes on from it.
    if (!complete) {
        guard.Release();
        Release(c);
        return;
    }
    // The guard comes back released on every path, which is why the destroyed flag is read below
    // through IsDestroyed, under a new lock. If the header ends at byte 90 of a 120-byte read, the
    // last 30 bytes go to the user, unless the connect callback destroyed the connection.
    const bool established = HandleAnswer(c, guard, base, &header);
    ZetStringDestruct(&header);
    // Destination bytes that came in the same read as the proxy's answer.
    if (established && consumed < length && !IsDestroyed(c))
        ZetTransportReceiverProcessData(user, Records::AsConnection(c), c->userData, data + consumed, length - consumed,
                                        nullptr, packetInfo);
    Release(c);
}

// ---- transport and socket entries ----

ZetTransportSocket *CreateSocket(ZetTransport *transport, const ZetTransportAddress *local) {
    auto [s, t, d] = Records::NewSocketFor(transport, local);
    if (s == nullptr)
        return nullptr;
    // The base socket is opened on the effective base, so with TLS the traffic of its connections
    // runs through the TLS layer.
    if (!ZetStackedOpenBaseSocket(s, t->effectiveBase, d, gZetCsWebProxyLogCategory.Get(), "ProxyTransportCreateSocket",
                                  "web proxy")) {
        ZetAllocatorDeallocate(t->allocator, s, sizeof *s);
        return nullptr;
    }
    WP_LOG(ZET_LOG_LEVEL_INFO, "Web Proxy socket %p (base %p) created", (void *)s, (void *)s->baseSocket);
    return Records::AsSocket(s);
}

void FreeSocket(Socket *s) {
    // The base socket goes first, while the socket's memory, which leads to it and to the
    // transport, is still there.
    ZetTransportDestroySocket(s->transport->effectiveBase, s->baseSocket);
    ZetAllocatorDeallocate(s->transport->allocator, s, sizeof *s);
}

ZetTransportConnection *SocketCreateConnection(ZetTransportSocket *socket, const ZetTransportAddress *remote,
                                               void *userData, int32_t *status) {
    Socket *s = Records::SocketOf(socket);
    *status = ZET_TRANSPORT_CONNECTION_CLOSED;
    // Refuses an address that does not carry this transport's data. The later steps read the proxy
    // address and the destination from that data without another check of its origin.
    if (Records::OwnData(s->transport, remote) == nullptr)
        return nullptr;
    Connection *c = ConnectionCreate(s, remote, nullptr);
    if (c == nullptr) {
        WP_LOG(ZET_LOG_LEVEL_ERROR, "ProxyTransportSocketCreateConnection: ProxyTransportConnectionCreate failed.");
        return nullptr;
    }
    // Must come before connecting, because base callbacks can arrive as soon as a base connection
    // exists, and they pass the user's data on.
    Sockets::Outgoing(s, c, userData);
    bool connected;
    {
        ZetMutexGuard guard(&c->lock);
        // The lock is held for the whole attempt, so a callback from another thread waits until
        // the base and the state are set.
        connected = ConnectionConnect(c);
    }
    if (!connected) {
        WP_LOG(ZET_LOG_LEVEL_ERROR, "ProxyTransportSocketCreateConnection: ProxyTransportConnectionConnect failed.");
        // The user never gets this connection, so its reference is dropped here, along with a base
        // connection that ConnectionConnect may have left.
        ConnectionDestroy(c);
        return nullptr;
    }
    *status = ZET_TRANSPORT_CONNECTION_CONNECTING;
    // Reported as connecting even if the base connected at once, because the proxy's answer to
    // CONNECT is still to come.
    return Records::AsConnection(c);
}

ZetBool SocketIsAddressCompatible(ZetTransportSocket *, const ZetTransportAddress *) { return ZET_TRUE; }

// ---- connection entries ----

int32_t ConnectionGetState(ZetTransportConnection *connection) {
    Connection *c = Records::ConnectionOf(connection);
    ZetMutexGuard guard(&c->lock);
    const uint32_t state = c->state;
    ZetTransportConnection *base = c->base;
    // The base's own state is asked for only once the tunnel is up. Before that the base may be
    // connected to the proxy while the destination is not reached yet.
    return state == ZET_CS_WEB_PROXY_CLOSED        ? ZET_TRANSPORT_CONNECTION_CLOSED
           : state != ZET_CS_WEB_PROXY_ESTABLISHED ? ZET_TRANSPORT_CONNECTION_CONNECTING
           : base == nullptr                       ? ZET_TRANSPORT_CONNECTION_CONNECTED
                                                   : ZetTransportConnectionGetState(base);
}

void ConnectionShutDown(ZetTransportConnection *connection) {
    Connection *c = Records::ConnectionOf(connection);
    ZetMutexGuard guard(&c->lock);
    // Before the tunnel is up, or after it has closed, the call does nothing.
    if (c->state == ZET_CS_WEB_PROXY_ESTABLISHED && c->base != nullptr) {
        WP_LOG(ZET_LOG_LEVEL_INFO, "Web Proxy connection %p (base %p) shutting down", (void *)c, BaseOf(c));
        ZetTransportConnectionShutDown(c->base);
    }
}

ZetBool SendBuffers(Connection *c, const ZetSocketBuffer *buffers, ZetSizeT count, bool list) {
    ZetMutexGuard guard(&c->lock);
    ZetBool ok = ZET_FALSE;
    if (c->state == ZET_CS_WEB_PROXY_ESTABLISHED && c->base != nullptr) {
        WP_LOG(ZET_LOG_LEVEL_DEBUG, list ? "Web Proxy connection %p (base %p) sending message list"
                                         : "Web Proxy connection %p (base %p) sending message",
               (void *)c, BaseOf(c));
        // A single message is passed as a list of one, so only the first entry is read when list
        // is false.
        ok = list ? ZetTransportConnectionSendMsg(c->base, buffers, count)
                  : ZetTransportConnectionSend(c->base, buffers[0].data, buffers[0].length);
    } else if (c->state == ZET_CS_WEB_PROXY_OPENING || c->state == ZET_CS_WEB_PROXY_CONNECTING) {
        WP_LOG(ZET_LOG_LEVEL_DEBUG, list ? "Web Proxy connection %p (base %p) queuing message list"
                                         : "Web Proxy connection %p (base %p) queuing message",
               (void *)c, BaseOf(c));
        // True means stored for later here, not sent. SendQueue sends the data once the tunnel
        // opens, and a failure at that point is only logged.
        ok = ZET_TRUE;
        for (ZetSizeT i = 0; i < count && ok; ++i)
            ok = ZetStackedByteQueuePush(&c->queue, buffers[i].data, buffers[i].length);
    }
    return ok;

}

// ---- construction ----

void DestructAuth(Transport *t) {
    for (ZetString *s : {&t->authInfo, &t->user, &t->password, &t->domain}) {
        // Wipes the full capacity and not just the length, so bytes of a longer former text go
        // too. A string that never got a buffer has null chars, which memset must not be given.
        if (s->chars != nullptr)
            memset(s->chars, 0, s->capacity);
        ZetStringDestruct(s);
    }
    t->authInfoPointer = nullptr;
}

// Splits "[domain\]user:password": the first ':' ends the user; a '\' before
// it ends the domain. The text itself is never logged.
bool ConstructAuth(Transport *t, const ZetString *authInfo) {
    const std::string_view text(ZetStringCStr(authInfo), ZetStringLength(authInfo));
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        WP_LOG(ZET_LOG_LEVEL_ERROR, "ProxyTransportConstruct: Bad authInfo format %s.", "***");
        return false;
    }
    // Only the part before the colon is searched, so a backslash in the password does not count.
    // Without one the domain stays empty and the user starts at 0.
    const size_t slash = text.substr(0, colon).find('\\');
    const size_t userStart = slash == std::string_view::npos ? 0 : slash + 1;
    if (slash != std::string_view::npos && ZetStringAssignCStrLen(&t->domain, text.data(), slash) == nullptr) {
        WP_LOG(ZET_LOG_LEVEL_ERROR, "ProxyTransportConstruct: StringConstructCStrLen of authDomain from %s failed.",
               "***");
        return false;
    }
    if (ZetStringAssignCStrLen(&t->user, text.data() + userStart, colon - userStart) == nullptr) {
        WP_LOG(ZET_LOG_LEVEL_ERROR, "ProxyTransportConstruct: StringConstructCStrLen of authUser from %s failed.",
               "***");
        return false;
    }
    if (ZetStringAssignCStrLen(&t->password, text.data() + colon + 1, text.size() - colon - 1) == nullptr) {
        WP_LOG(ZET_LOG_LEVEL_ERROR, "ProxyTransportConstruct: StringConstructCStr of authPass from %s failed.", "***");
        return false;
    }
    if (ZetStringAssign(&t->authInfo, authInfo) == nullptr) {
        WP_LOG(ZET_LOG_LEVEL_ERROR, "ProxyTransportConstruct: StringConstructCopy of authInfo failed.");
        return false;
    }
    // Set last, so a pointer that is not null means that all the strings were filled. MakeToken
    // tests it before it uses credentials.
    t->authInfoPointer = &t->authInfo;
    return true;
}

} // namespace

ZetCsWebProxyTransport *ZetCsWebProxyTransportConstruct(ZetCsWebProxyTransport *transport, const char *registerName,
                                                        ZetTransport *baseTransport, ZetBool useTls,
                                                        const ZetString *proxyAddress, const ZetString *authInfo,
                                                        ZetAllocator *allocator) {
    if (transport == nullptr || baseTransport == nullptr || proxyAddress == nullptr || allocator == nullptr)
        return nullptr;
    Transport *t = transport;
    memset(static_cast<void *>(t), 0, sizeof *t);
    t->base = baseTransport;
    t->effectiveBase = baseTransport;
    t->allocator = allocator;
    t->useTls = useTls ? ZET_TRUE : ZET_FALSE;
    ZetStringConstructDefault(&t->tlsCipherList, allocator);
    ZetStringConstructDefault(&t->tlsAuthorityList, allocator);
    // All strings are made valid and empty before the first step that can fail, because the
    // cleanup below destructs them whatever was reached.
    for (ZetString *s : {&t->authInfo, &t->user, &t->password, &t->domain})
        ZetStringConstructDefault(s, allocator);
    bool tlsMade = false, textMade = false, addressMade = false;
    // Undoes a partly built transport. The flags tell which members exist, and the proxy address
    // goes before the TLS transport it was made for. Each new step that can fail needs its flag
    // set right after it succeeds.
    auto fail = [&](void) -> ZetCsWebProxyTransport * {
        DestructAuth(t);
        if (addressMade)
            ZetTransportAddressDestruct(&t->proxyAddress);
        if (textMade)
            ZetStringDestruct(&t->proxyAddressText);
        if (tlsMade)
            ZetCsTlsTransportDestruct(&t->tls);
        ZetStringDestruct(&t->tlsCipherList);
        ZetStringDestruct(&t->tlsAuthorityList);
        return nullptr;
    };
    if (t->useTls) {
        if (ZetCsTlsTransportConstruct(&t->tls, nullptr, baseTransport, allocator) == nullptr) {
            WP_LOG(ZET_LOG_LEVEL_ERROR, "ProxyTransportConstruct: TlsTransportConstruct failed.");
            return fail();
        }
        tlsMade = true;
        if (ZetStringAssignCStr(&t->tlsCipherList, kTlsCiphers) == nullptr) {
            WP_LOG(ZET_LOG_LEVEL_ERROR, "ProxyTransportConstruct: String construct of ciphers failed.");
            return fail();
        }
        // From here on "base" means the TLS transport. Addresses and sockets have to be made with
        // the effective base, or TLS would be left out.
        t->effectiveBase = ZetCsTlsTransportGetTransport(&t->tls);
    }
    if (ZetStringConstructCopy(&t->proxyAddressText, proxyAddress) == nullptr) {
        WP_LOG(ZET_LOG_LEVEL_ERROR, "ProxyTransportConstruct: StringConstructCopy of proxyAddress failed.");
        return fail();
    }
    textMade = true;
    // Parsed by the effective base, so it is an address that ConnectionConnect can hand to a base
    // socket. The text is kept as well, because the Negotiate session is constructed with it.
    if (ZetTransportAddressConstructFromString(&t->proxyAddress, t->effectiveBase, ZetStringCStr(proxyAddress),
                                               ZetStringLength(proxyAddress)) == nullptr) {
        WP_LOG(ZET_LOG_LEVEL_ERROR, "ProxyTransportConstruct: TransportAddressConstructFromString failed.");
        return fail();
    }
    addressMade = true;
    if (authInfo == nullptr || ZetStringLength(authInfo) == 0) {
        // Without configured credentials Basic and NTLM cannot be answered. Negotiate is offered
        // only if its setup succeeds.
        t->auth.authGiven = ZET_FALSE;
        t->auth.ntlmUsable = ZET_FALSE;
        t->auth.negotiateUsable = ZetCsWebProxyNegotiateInit();
    } else {
        if (!ConstructAuth(t, authInfo))
            return fail();
        t->auth.authGiven = ZET_TRUE;
        t->auth.ntlmUsable = ZET_TRUE;
        // With credentials given, Negotiate is switched off and a 407 can only be met with Basic
        // or NTLM.
        t->auth.negotiateUsable = ZET_FALSE;
    }
    // The last step that can fail. The cleanup above does not know this string, so a new failing
    // step placed after it would have to destruct it too.
    if (ZetStringConstructCStr(&t->registerName, registerName != nullptr ? registerName : "WebProxy", allocator) ==
        nullptr) {
        WP_LOG(ZET_LOG_LEVEL_ERROR, "ProxyTransportConstruct: StringConstructCStr of registerName failed.");
        return fail();
    }
    // Fills the function tables through which the transport is called from outside. The hooks must
    // stay in the order of this list, which assigns them by position.
    ZetStackedConstructTables<Stacked, Sockets, SendBuffers, DestroyData, ConnectionDestroy>(
        &t->tables, ZetStringCStr(&t->registerName),
        {CreateSocket, Sockets::Destroy<FreeSocket>, HookDefault, HookFromSocketAddress, HookFromString, HookCopy, HookAsString,
         SocketCreateConnection, SocketIsAddressCompatible, ConnectionGetState, ConnectionShutDown,
         ReceiverNewConnection, ReceiverConnectComplete, ReceiverConnectionClosed, ReceiverProcessData});
    // 0 is none of the scheme numbers, as these start at 1. ConnectionCreate takes it to mean that
    // nothing has worked yet.
    t->lastGoodScheme.store(0, std::memory_order_relaxed);
    WP_LOG(ZET_LOG_LEVEL_INFO, "Web Proxy transport %p constructed (registerName:%s, proxyaddress:%s, useTls:%d)",
           (void *)t, ZetStringCStr(&t->registerName), ZetStringCStr(&t->proxyAddressText), (int)t->useTls);
    return t;
}

void ZetCsWebProxyTransportDestruct(ZetCsWebProxyTransport *transport) {
    // Sockets have to be destroyed before this, because FreeSocket still needs the transport's
    // effective base and allocator.
    WP_LOG(ZET_LOG_LEVEL_INFO, "Destructing Web Proxy transport %p", (void *)transport);
    ZetStringDestruct(&transport->registerName);
    DestructAuth(transport);
    // The address belongs to the effective base, so it has to go before the TLS transport at the
    // end.
    ZetTransportAddressDestruct(&transport->proxyAddress);
    ZetStringDestruct(&transport->proxyAddressText);
    ZetStringDestruct(&transport->tlsCipherList);
    ZetStringDestruct(&transport->tlsAuthorityList);
    if (transport->useTls)
        ZetCsTlsTransportDestruct(&transport->tls);
}

ZetTransport *ZetCsWebProxyTransportGetTransport(ZetCsWebProxyTransport *transport) {
    // The cast holds only while the struct begins with the part that users of a ZetTransport read,
    // so its layout must be kept.
    return reinterpret_cast<ZetTransport *>(transport);
}

ZetBool ZetCsWebProxyTransportSetProxyAuthorityList(ZetCsWebProxyTransport *transport,
                                                    const ZetString *authorityList) {
    // Without TLS the list would never be used, so the call fails instead of storing it silently.
    if (transport == nullptr || authorityList == nullptr || !transport->useTls)
        return ZET_FALSE;
    // ApplyTlsInfo reads the list when an address is created. Addresses made before this call keep
    // what they were given, so the list should be set first.
    return ZetStringAssign(&transport->tlsAuthorityList, authorityList) != nullptr;
}

#undef WP_LOG
