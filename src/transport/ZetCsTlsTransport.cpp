// The TLS transport, its addresses, sockets and connections.
#include "transport/ZetCsTlsTransport.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "Os/ZetCString.h"
#include "transport/ZetCsTlsCert.h"
#include "transport/ZetCsTlsContext.h"
#include "transport/ZetStackedTransport.h"

namespace {

using Transport = ZetCsTlsTransport;
using Data = ZetCsTlsTransportAddressData;
using Socket = ZetCsTlsTransportSocket;
using Connection = ZetCsTlsTransportConnection;
using Records = ZetStackedRecords<Transport, Socket, Connection, Data>;

// TLS 1.2 suites: forward secret and authenticated encryption only (TLS 1.3
// keeps OpenSSL's own list).
constexpr const char *kDefaultCiphers = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL";
// Runs TLS over a base transport through two memory BIOs per connection: received bytes go into
// input, OpenSSL works on them, and Flush sends what appears in output. An address carries the TLS
// settings, CreateSocket copies them and builds one context, and connections take their
// verification settings from the socket. A client goes from OPENING through CONNECTING to
// ESTABLISHED, a server from ACCEPTING to ESTABLISHED; CLOSED ends both. The connection lock
// guards state and TLS work, the socket's handshakeLock guards the hand-over of accepted
// connections; code that needs both takes the connection lock first.
constexpr ZetSizeT kReadSize = 2048;

#define TLS_LOG(level, ...) ZET_LOG(level, gZetCsTlsLogCategory, __VA_ARGS__)



// TLS data of an address of a transport named exactly "TLS", or null.
Data *TlsData(const ZetTransportAddress *address) {
    // The plug-in data is an untyped pointer, so the type name is what makes the cast below valid.
    // Each pointer on the way is tested because the public setters pass on whatever address they
    // were given.
    if (address == nullptr || address->transport == nullptr || (*address->transport)->typeName == nullptr ||
        strcmp((*address->transport)->typeName, "TLS") != 0)
        return nullptr;
    return static_cast<Data *>(ZetTransportAddressGetPlugInData(address));
}

// Lets a setter treat a null value as "none": it empties s and succeeds, so false always means a
// failed assignment.
ZetBool AssignOrClear(ZetString *s, const ZetString *value) {
    if (value == nullptr) {
        ZetStringClear(s);
        return ZET_TRUE;
    }
    return ZetStringAssign(s, value) != nullptr;
}

// Undoes AddressCreate: the list of strings must match the one constructed there, so a string
// added to the data belongs in both. The allocator is read out of the block before the block is
// given back.
void DestroyData(Data *d) {
    ZetTransportAddressDestruct(&d->baseAddress);
    for (ZetString *s : {&d->certificate, &d->privateKey, &d->privateKeyPassword, &d->authorityList, &d->hostName,
                         &d->cipherList})
        ZetStringDestruct(s);
    ZetAllocator *allocator = d->allocator;
    ZetAllocatorDeallocate(allocator, d, sizeof *d);
}

// Makes TLS data over a copy of base (or a default base address) and attaches it.
ZetTransportAddress *AddressCreate(Transport *t, ZetTransportAddress *address, const ZetTransportAddress *base) {
    auto *d = static_cast<Data *>(ZetAllocatorAllocate(t->allocator, sizeof(Data)));
    if (d == nullptr)
        return nullptr;
    // Zeroed memory leaves requireClientCertificate false; the two flags that start out true are
    // set further down.
    memset(d, 0, sizeof *d);
    d->allocator = t->allocator;
    // The base address is copied, so the caller still owns the one it passed and destructs it
    // itself.
    const bool baseMade = base != nullptr ? ZetTransportAddressConstructCopy(&d->baseAddress, base) != nullptr
                                          : ZetTransportAddressConstructDefault(&d->baseAddress, t->base) != nullptr;
    if (!baseMade) {
        TLS_LOG(ZET_LOG_LEVEL_ERROR, "TlsTransportAddressCreate: TransportAddressConstruct failed.");
        // The strings are not constructed yet at this point, so the block is given back directly
        // and DestroyData must not be used.
        ZetAllocatorDeallocate(t->allocator, d, sizeof *d);
        return nullptr;
    }
    for (ZetString *s : {&d->certificate, &d->privateKey, &d->privateKeyPassword, &d->authorityList, &d->hostName,
                         &d->cipherList})
        ZetStringConstructDefault(s, t->allocator);
    // Safe by default: the server's certificate is verified and must name the host.
    d->verifyServerCertificate = ZET_TRUE;
    d->hostNameCheck = ZET_TRUE;
    return Records::Attach<DestroyData>(address, d, gZetCsTlsLogCategory, "TlsTransportAddressCreate");
}

// A null base makes AddressCreate start from the base transport's default address.
ZetTransportAddress *HookDefault(ZetTransport *transport, ZetTransportAddress *address) {
    return AddressCreate(Records::TransportOf(transport), address, nullptr);
}

ZetTransportAddress *HookFromSocketAddress(ZetTransport *transport, ZetTransportAddress *address,
                                           const ZetSocketAddress *socketAddress) {
    Transport *t = Records::TransportOf(transport);
    ZetTransportAddress base;
    // The base address is built on the stack, copied by AddressCreate and destructed afterwards
    // whether or not the copy worked.
    if (ZetTransportAddressConstructFromSocketAddress(&base, t->base, socketAddress) == nullptr)
        return nullptr;
    ZetTransportAddress *result = AddressCreate(t, address, &base);
    ZetTransportAddressDestruct(&base);
    if (result != nullptr) {
        // The IP literal is the name the server's certificate must prove.
        char ip[64];
        ZetIpAddressGetAddressAsStr(socketAddress, ip, sizeof ip);
        ZetStringAssignCStr(&static_cast<Data *>(ZetTransportAddressGetPlugInData(address))->hostName, ip);
    }
    return result;
}

ZetTransportAddress *HookFromString(ZetTransport *transport, ZetTransportAddress *address, const char *text,
                                    ZetSizeT length) {
    Transport *t = Records::TransportOf(transport);
    ZetTransportAddress base;
    if (ZetTransportAddressConstructFromString(&base, t->base, text, length) == nullptr)
        return nullptr;
    ZetTransportAddress *result = AddressCreate(t, address, &base);
    ZetTransportAddressDestruct(&base);
    if (result == nullptr)
        return nullptr;
    // The host name is the text before the port separator.
    const char *end = text + length;
    // An IPv6 literal has colons of its own, so the port separator is searched from the closing
    // bracket on. In "[::1]:4433" the bracket is at 4 and the colon at 5, so hostLength is 5 and
    // the name ends up as "::1". In "example.com:443" there is no bracket, the colon is at 11 and
    // the name is the first 11 bytes. Without a colon the whole text is the name.
    const char *bracket = static_cast<const char *>(memchr(text, ']', length));
    const char *from = bracket != nullptr ? bracket : text;
    const char *colon = static_cast<const char *>(memchr(from, ':', (size_t)(end - from)));
    ZetSizeT hostLength = colon != nullptr ? (ZetSizeT)(colon - text) : length;
    Data *d = static_cast<Data *>(ZetTransportAddressGetPlugInData(address));
    if (ZetStringAssignCStrLen(&d->hostName, text, hostLength) == nullptr)
        return nullptr;
    // A bracketed IPv6 literal is checked against the certificate without brackets.
    if (hostLength >= 2 && text[0] == '[' && text[hostLength - 1] == ']')
        ZetStringAssignCStrLen(&d->hostName, text + 1, hostLength - 2);
    return address;
}

// AddressCreate copies only the base address, so the six strings and three flags follow one by
// one. A field added to the data must be added here too, or copied addresses silently fall back to
// its default.
ZetBool HookCopy(ZetTransport *transport, ZetTransportAddress *destination, const ZetTransportAddress *source,
                 void *sourceData) {
    Transport *t = Records::TransportOf(transport);
    const Data *s = static_cast<const Data *>(sourceData);
    if (s == nullptr || TlsData(source) == nullptr)
        return ZET_FALSE;
    if (AddressCreate(t, destination, &s->baseAddress) == nullptr)
        return ZET_FALSE;
    Data *d = static_cast<Data *>(ZetTransportAddressGetPlugInData(destination));
    const bool ok = ZetStringAssign(&d->certificate, &s->certificate) && ZetStringAssign(&d->privateKey, &s->privateKey) &&
                    ZetStringAssign(&d->privateKeyPassword, &s->privateKeyPassword) &&
                    ZetStringAssign(&d->authorityList, &s->authorityList) &&
                    ZetStringAssign(&d->cipherList, &s->cipherList) && ZetStringAssign(&d->hostName, &s->hostName);
    d->requireClientCertificate = s->requireClientCertificate;
    d->verifyServerCertificate = s->verifyServerCertificate;
    d->hostNameCheck = s->hostNameCheck;
    // The assignments stop at the first failure, so the data may hold a certificate without its
    // key. It is detached so that the caller does not get such a half copy.
    if (!ok) {
        ZetTransportAddressSetPlugInData(destination, nullptr);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// The text is that of the base address alone: host name, file paths and password do not appear in
// it, so it cannot be used to rebuild the TLS settings.
ZetSizeT HookAsString(ZetTransport *, const ZetTransportAddress *address, char *buffer, ZetSizeT size) {
    const Data *d = Records::DataForText(address, buffer, size);
    return d != nullptr ? ZetTransportAddressGetAddressAsStr(&d->baseAddress, buffer, size) : 0;
}

// Wraps a base address into a new TLS address of this transport.
ZetBool WrapAddress(Transport *t, const ZetTransportAddress *base, ZetTransportAddress *address) {
    if (ZetTransportAddressConstructDefault(address, Records::AsTransport(t)) == nullptr)
        return ZET_FALSE;
    // Only the base address is replaced. The TLS data keeps its defaults, with an empty host name,
    // since a bare base address says nothing about either.
    Data *d = static_cast<Data *>(ZetTransportAddressGetPlugInData(address));
    return ZetStackedWrapped(d != nullptr && ZetTransportAddressAssign(&d->baseAddress, base) != nullptr, base,
                             address);
}

using Stacked = ZetStackedConnection<Connection, ZET_CS_TLS_ESTABLISHED, ZET_CS_TLS_CLOSED, WrapAddress>;
// Handed over as a function so that the category is read at the time of logging; the variable gets
// its value only when the module is initialized.
ZetLogCategory Category() { return gZetCsTlsLogCategory; }
// A named array because a string literal cannot be a template argument.
constexpr char kSocketName[] = "TLS socket";
using Sockets = ZetStackedSocket<Socket, kSocketName, Category, WrapAddress>;

ZetTransportSocket *CreateSocket(ZetTransport *transport, const ZetTransportAddress *local) {
    auto [s, t, d] = Records::NewSocketFor(transport, local);
    if (s == nullptr)
        return nullptr;
    // The settings are copied from the local address, so changing that address later does not
    // affect this socket. The host name is not among them: it comes from the remote address of
    // each outgoing connection.
    s->requireClientCertificate = d->requireClientCertificate;
    s->verifyServerCertificate = d->verifyServerCertificate;
    s->hostNameCheck = d->hostNameCheck;
    if (ZetStringConstructCopy(&s->cipherList, &d->cipherList) == nullptr) {
        TLS_LOG(ZET_LOG_LEVEL_ERROR, "TLS Socket %p (base %p) could not construct cipher list string", (void *)s,
                (void *)nullptr);
        ZetAllocatorDeallocate(t->allocator, s, sizeof *s);
        return nullptr;
    }
    // Built before the base socket is opened, so a bad certificate path or key fails here without
    // a base socket having to be undone.
    s->context = ZetCsTlsContextCreate(s, d);
    if (s->context == nullptr) {
        TLS_LOG(ZET_LOG_LEVEL_ERROR, "TlsTransportCreateSocket: OpenSslSocketCreate failed.");
        ZetStringDestruct(&s->cipherList);
        ZetAllocatorDeallocate(t->allocator, s, sizeof *s);
        return nullptr;
    }
    const bool locks = ZetConditionMutexConstruct(&s->handshakeLock) != nullptr;
    const bool made = locks && ZetConditionConstruct(&s->handedOver, &s->handshakeLock) != nullptr;
    // The condition is tied to the mutex, and the base socket is opened only when both exist. The
    // two flags tell the cleanup how far construction got: if the condition failed, locks is true
    // and made is false, so the mutex alone is destructed.
    if (!made || !ZetStackedOpenBaseSocket(s, t->base, d, gZetCsTlsLogCategory, "TlsTransportCreateSocket", nullptr)) {
        if (made)
            ZetConditionDestruct(&s->handedOver);
        if (locks)
            ZetConditionMutexDestruct(&s->handshakeLock);
        SSL_CTX_free(s->context);
        ZetStringDestruct(&s->cipherList);
        ZetAllocatorDeallocate(t->allocator, s, sizeof *s);
        return nullptr;
    }
    s->handOvers = 0;
    // The list can come last because connections are accepted only after SocketStart has started
    // the base socket.
    ZetContainers::VectorConstructDefault(&s->handshakes, t->allocator);
    TLS_LOG(ZET_LOG_LEVEL_INFO, "TLS Socket %p (base %p) created", (void *)s, (void *)s->baseSocket);
    return Records::AsSocket(s);
}

void EndHandOvers(Socket *s);
void DropHandshakes(Socket *s);

// Frees the socket's context and cipher list with it.
void FreeSocket(Socket *s) {
    // The order matters. Hand-overs must end before the lists are dropped, and the connections in
    // handshake must go while the base socket still exists, because ConnectionDestroy gives their
    // base connections back to it. The lock and condition can go only once no callback can use
    // them any more.
    EndHandOvers(s);
    DropHandshakes(s);
    ZetTransportDestroySocket(s->transport->base, s->baseSocket);
    ZetContainers::VectorDestruct(&s->handshakes);
    ZetConditionDestruct(&s->handedOver);
    ZetConditionMutexDestruct(&s->handshakeLock);
    ZetStringDestruct(&s->cipherList);
    // This drops the socket's own reference; an SSL object made from the context holds another
    // until it is freed.
    SSL_CTX_free(s->context);
    ZetAllocatorDeallocate(s->transport->allocator, s, sizeof *s);
}

// Compares the base addresses alone; certificates, authorities and flags play no part. An address
// whose data is not this transport's own is incompatible.
ZetBool SocketIsAddressCompatible(ZetTransportSocket *socket, const ZetTransportAddress *address) {
    Socket *s = Records::SocketOf(socket);
    const Data *d = Records::OwnData(s->transport, address);
    if (d == nullptr)
        return ZET_FALSE;
    return ZetTransportSocketIsAddressCompatible(s->baseSocket, &d->baseAddress);
}

// ---- connections ----

void *BaseOf(Connection *c) { return c->base; }

// Sends what TLS wrote into the output BIO; *sent tells how many bytes went.
bool Flush(Connection *c, long *sent) {
    ZET_ASSERT_LOCKED(&c->lock);
    char *data = nullptr;
    // The pointer leads into the BIO's own memory and is not a copy, so the BIO is reset only
    // after the send has returned. When there was nothing to send, the count stays 0, which
    // callers use to tell progress from a standstill.
    const long n = BIO_get_mem_data(c->output, &data);
    *sent = 0;
    if (n <= 0)
        return true;
    if (c->base == nullptr || !ZetTransportConnectionSend(c->base, data, (ZetSizeT)n)) {
        TLS_LOG(ZET_LOG_LEVEL_ERROR, "TLS Connection %p (base %p) FlushOutputBuf - ConnectionSend failed", (void *)c,
                BaseOf(c));
        return false;
    }
    (void)BIO_reset(c->output);
    *sent = n;
    return true;
}

// One handshake step; false on failure, *done once finished.
bool Handshake(Connection *c, bool client, bool *done) {
    ZET_ASSERT_LOCKED(&c->lock);
    *done = false;
    const char *what = client ? "connection" : "accept";
    for (;;) {
        // A stale error from another connection on this thread would turn a wait into a failure.
        ERR_clear_error();
        const int r = client ? SSL_connect(c->ssl) : SSL_accept(c->ssl);
        long sent = 0;
        // Output is sent before the result is examined, because a step that waits or fails can
        // also have produced bytes for the peer, such as its next handshake message or an alert.
        if (!Flush(c, &sent)) {
            TLS_LOG(ZET_LOG_LEVEL_INFO, "TLS Connection %p (base %p) OpenSslFlushOutputBuf failed, aborting %s attempt",
                    (void *)c, BaseOf(c), what);
            return false;
        }
        if (r == 1) {
            *done = true;
            return true;
        }
        const int e = SSL_get_error(c->ssl, r);
        // Waiting for the peer is not a failure: the caller gets true with done still false, and
        // the next step runs when ReceiverProcessData has put more bytes into the input BIO.
        if (e == SSL_ERROR_WANT_READ)
            return true;
        // Repeating makes sense only if the flush made room. Had nothing been sent, the next round
        // would meet the same state and the loop would never end.
        if (e == SSL_ERROR_WANT_WRITE && sent > 0)
            continue;
        if (e == SSL_ERROR_WANT_WRITE) {
            TLS_LOG(ZET_LOG_LEVEL_INFO,
                    "TLS Connection %p (base %p) - TLS waiting to write but nothing was sent, aborting %s attempt",
                    (void *)c, BaseOf(c), what);
            return false;
        }
        ZetCsTlsSslError err;
        if (client)
            TLS_LOG(ZET_LOG_LEVEL_INFO,
                    "TLS Connection %p (base %p) - connection attempt failed (connectResult:%d, sslErr=%d, err:%s)",
                    (void *)c, BaseOf(c), r, e, err.text);
        else
            TLS_LOG(ZET_LOG_LEVEL_INFO,
                    "TLS Connection %p (base %p) - accept attempt failed (acceptResult:%d, sslErr=%d, err:%s)",
                    (void *)c, BaseOf(c), r, e, err.text);
        return false;
    }
}

// Writes bytes; returns -1 on failure, else the count written (0: wait for the peer).
long SendData(Connection *c, const void *data, ZetSizeT length) {
    ZET_ASSERT_LOCKED(&c->lock);
    for (;;) {
        // A stale error from another connection on this thread would turn a wait into a failure.
        ERR_clear_error();
        // SSL_write takes an int; a plain cast of a length above 0x7FFFFFFF would turn it
        // negative.
        const int r = SSL_write(c->ssl, data, (int)(length > 0x7FFFFFFF ? 0x7FFFFFFF : length));
        long sent = 0;
        if (!Flush(c, &sent)) {
            TLS_LOG(ZET_LOG_LEVEL_ERROR, "TLS Connection %p (base %p) OpenSslSendData - OpenSslFlushOutputBuf failed",
                    (void *)c, BaseOf(c));
            return -1;
        }
        if (r > 0)
            return r;
        const int e = SSL_get_error(c->ssl, r);
        // OpenSSL needs bytes from the peer before it can write. The 0 makes callers keep the
        // message in the queue, which ReceiverProcessData tries again after its next read.
        if (e == SSL_ERROR_WANT_READ)
            return 0;
        if (e == SSL_ERROR_WANT_WRITE && sent > 0)
            continue;
        if (e == SSL_ERROR_WANT_WRITE) {
            TLS_LOG(ZET_LOG_LEVEL_INFO,
                    "TLS Connection %p (base %p) - TLS waiting to write but nothing was sent, aborting write attempt",
                    (void *)c, BaseOf(c));
            return -1;
        }
        ZetCsTlsSslError err;
        TLS_LOG(ZET_LOG_LEVEL_INFO, "TLS Connection %p (base %p) - write attempt failed (writeResult:%d, sslErr=%d, err:%s)",
                (void *)c, BaseOf(c), r, e, err.text);
        return -1;
    }
}

// Sends queued messages in order; a message TLS cannot take whole stays at the front.
bool SendQueuedData(Connection *c) {
    ZET_ASSERT_LOCKED(&c->lock);
    const uint8_t *data;
    ZetSizeT length;
    while (ZetStackedByteQueueFront(&c->queue, &data, &length)) {
        const long written = SendData(c, data, length);
        if (written < 0) {
            ZetStackedByteQueuePop(&c->queue);
            c->state = ZET_CS_TLS_CLOSED;
            TLS_LOG(ZET_LOG_LEVEL_WARNING, "ConnectionSendQueuedData: OpenSslSendData failed, connection failed.");
            return false;
        }
        // The local length still holds the size before this call, so the comparison below tells
        // whether the message went out whole. Of 100 bytes with 40 written, 60 stay at the front
        // and the loop ends, so the next message cannot overtake them.
        ZetStackedByteQueueConsume(&c->queue, (ZetSizeT)written);
        if ((ZetSizeT)written < length)
            return true; // the peer's bytes are needed first
    }
    return true;
}

// Arms the guard for a user callback made without the lock.
bool EnterCallback(Connection *c, ZetBool *flag) {
    ZET_ASSERT_LOCKED(&c->lock);
    // The flag is a local variable of the caller. ConnectionDestroy sets it through this pointer,
    // which is how the caller learns after the callback that the connection is gone and must not
    // be touched, not even its lock. There is room for one such pointer, so a second callback is
    // refused while one is armed.
    if (c->runningCallback != nullptr) {
        TLS_LOG(ZET_LOG_LEVEL_FATAL, "TlsTransportConnectionEnterCallback: Simultaneous callbacks not supported. TLS "
                                     "connections will not function properly.");
        return false;
    }
    *flag = ZET_FALSE;
    c->runningCallback = flag;
    return true;
}

Connection *ConnectionCreate(Socket *s, ZetTransportConnection *base) {
    Transport *t = s->transport;
    Connection *c = Records::NewLockedConnection(t, s, base, gZetCsTlsLogCategory, "TlsTransportConnectionCreate");
    if (c == nullptr)
        return nullptr;
    c->hostNameCheck = s->hostNameCheck;
    ZetStringConstructDefault(&c->hostName, t->allocator);
    ZetStackedByteQueueConstruct(&c->queue, t->allocator);
    // An accepted connection arrives with its base connection, while an outgoing one gets it
    // later. A null base therefore marks the client side and selects the first state and the
    // verification mode.
    const bool server = base != nullptr;
    c->state = server ? ZET_CS_TLS_ACCEPTING : ZET_CS_TLS_OPENING;
    c->ssl = SSL_new(s->context);
    c->input = BIO_new(BIO_s_mem());
    c->output = BIO_new(BIO_s_mem());
    bool ok = c->ssl != nullptr && c->input != nullptr && c->output != nullptr;
    bool biosOwned = false;
    if (!ok) {
        ZetCsTlsSslError e;
        TLS_LOG(ZET_LOG_LEVEL_ERROR, "TLS Connection %p (base %p) SSL_new failed (err:%s)", (void *)c, BaseOf(c), e.text);
    } else {
        // With -1 an empty memory BIO means "try again later", which SSL_get_error reports as
        // want-read. With 0 a pause between two packets would look like the end of the stream.
        BIO_set_mem_eof_return(c->input, -1);
        BIO_set_mem_eof_return(c->output, -1);
        // From here on the SSL object owns both BIOs, and freeing them separately as well would
        // free them twice; biosOwned records this for the failure path.
        SSL_set_bio(c->ssl, c->input, c->output);
        biosOwned = true;
        // A server asks for a client certificate only when one is required, and then a client
        // without one fails the handshake. A client with SSL_VERIFY_NONE goes on whatever the
        // chain check says; the host name check in ClientStep is separate and depends on its own
        // flag.
        const int mode = server ? (s->requireClientCertificate
                                       ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE
                                       : SSL_VERIFY_NONE)
                                : (s->verifyServerCertificate ? SSL_VERIFY_PEER : SSL_VERIFY_NONE);
        SSL_set_verify(c->ssl, mode, ZetCsTlsVerifyCallback);
        SSL_set_verify_depth(c->ssl, 10);
        const char *ciphers = ZetStringLength(&s->cipherList) > 0 ? ZetStringCStr(&s->cipherList) : kDefaultCiphers;
        // The list governs TLS 1.2 suites and is refused when it selects none, so a wrong list in
        // an address shows up here, when a connection is made, and not when the address is set.
        if (SSL_set_cipher_list(c->ssl, ciphers) != 1) {
            TLS_LOG(ZET_LOG_LEVEL_ERROR, "SSL_set_cipher_list of %s resulted in no available ciphers", ciphers);
            ok = false;
        }
        SSL_set_options(c->ssl, SSL_OP_NO_COMPRESSION);
    }
    if (!ok) {
        TLS_LOG(ZET_LOG_LEVEL_ERROR, "TlsTransportConnectionCreate: OpenSslConnectionCreate failed.");
        SSL_free(c->ssl); // with the BIOs once they were given to it
        if (!biosOwned) {
            BIO_free(c->input);
            BIO_free(c->output);
        }
        ZetStringDestruct(&c->hostName);
        ZetMutexDestruct(&c->lock);
        ZetAllocatorDeallocate(t->allocator, c, sizeof *c);
        return nullptr;
    }
    TLS_LOG(ZET_LOG_LEVEL_INFO, "TLS connection %p (base %p) created", (void *)c, BaseOf(c));
    return c;
}

void ConnectionDestroy(Connection *c) {
    TLS_LOG(ZET_LOG_LEVEL_INFO, "Destroying TLS connection %p (base %p)", (void *)c, BaseOf(c));
    {
        // The flag makes a second call return without doing anything. CLOSED makes a data callback
        // that is waiting for the lock drop its bytes instead of using the SSL object.
        ZetMutexGuard guard(&c->lock);
        if (c->destroyed)
            return;
        c->destroyed = ZET_TRUE;
        c->state = ZET_CS_TLS_CLOSED;
    }
    // Done without the lock: destroying the base connection waits for a callback running on
    // another thread, and that callback may itself be waiting for the lock. It comes before
    // SSL_free because such a callback can still use the SSL object until then.
    if (c->base != nullptr)
        ZetTransportSocketDestroyConnection(c->socket->baseSocket, c->base);
    SSL_free(c->ssl);
    ZetStackedByteQueueDestruct(&c->queue);
    // Reached when the user destroys the connection inside a callback. The function that made the
    // callback finds its local flag set and returns without touching the freed memory.
    if (c->runningCallback != nullptr)
        *c->runningCallback = ZET_TRUE;
    ZetStringDestruct(&c->hostName);
    ZetMutexDestruct(&c->lock);
    ZetAllocatorDeallocate(c->allocator, c, sizeof *c);
}

// ---- accepted connections in their handshake ----

// Lists a connection just accepted; false when out of memory. Its base
// connection's callbacks start only after the accept callback, which a
// socket's stop waits for.
bool HandshakeListAdd(Connection *c) {
    Socket *s = c->socket;
    ZetConditionMutexHold hold(&s->handshakeLock);
    if (!ZetContainers::VectorPushBack(&s->handshakes, &c))
        return false;
    // Set only after the push has succeeded, because Unlist looks for a connection marked this way
    // in the list.
    c->listing = ZET_CS_TLS_LISTED;
    return true;
}

// Takes the connection off its socket's list. Handshake lock held.
void Unlist(Socket *s, Connection *c) {
    // May run twice for one connection: HandOverBegin takes it off the list, and if the user then
    // refuses it, HandshakeListRemove comes here again and finds nothing left to remove.
    if (c->listing == ZET_CS_TLS_LISTED) {
        ZetContainers::VectorRemove(&s->handshakes, &c);
        // An idle socket holds no storage for it.
        if (ZetContainers::VectorSize(&s->handshakes) == 0) {
            ZetContainers::VectorDestruct(&s->handshakes);
            ZetContainers::VectorConstructDefault(&s->handshakes, s->transport->allocator);
        }
    }
    c->listing = ZET_CS_TLS_UNLISTED;
}

// Takes the connection off its socket's list before it is destroyed; false
// when a stopping socket took it, which then frees it.
bool HandshakeListRemove(Connection *c) {
    Socket *s = c->socket;
    ZetConditionMutexHold hold(&s->handshakeLock);
    // Two threads can want to free the same connection: the one running its callback and the one
    // stopping the socket. The mark, read and written under the handshake lock, decides: if the
    // stop took it, this caller must leave it alone.
    if (c->listing == ZET_CS_TLS_TAKEN_BY_STOP)
        return false;
    Unlist(s, c);
    return true;
}

// The socket whose accepted connection this thread is handing to the user.
thread_local Socket *tHandOverSocket = nullptr;

// Takes the connection off its socket's list to hand it to the user. Gives
// the user's receiver and counts the hand-over until HandOverEnd, so that a
// stop returns only once the user holds every connection it will be given;
// null when the socket is stopped. *taken: a stopping socket frees it.
ZetTransportReceiver *HandOverBegin(Connection *c, bool *taken) {
    Socket *s = c->socket;
    ZetConditionMutexHold hold(&s->handshakeLock);
    *taken = c->listing == ZET_CS_TLS_TAKEN_BY_STOP;
    if (*taken)
        return nullptr;
    // Unlisting and counting happen under one hold of the lock. While a receiver is set, a stop
    // therefore finds the connection either in the list, and frees it, or in the count, and waits
    // for it; it cannot slip through between the two.
    Unlist(s, c);
    if (s->userReceiver != nullptr) {
        ++s->handOvers;
        tHandOverSocket = s;
    }
    return s->userReceiver;
}

// Pairs with HandOverBegin and takes the receiver that call returned. Null means nothing was
// counted, so nothing may be subtracted. The socket is a parameter because the connection may be
// gone by now.
void HandOverEnd(Socket *s, ZetTransportReceiver *user) {
    if (user == nullptr)
        return;
    ZetConditionMutexHold hold(&s->handshakeLock);
    tHandOverSocket = nullptr;
    if (--s->handOvers == 0)
        ZetConditionNotifyAll(&s->handedOver);
}

// The user's receiver for a connection made now.
ZetTransportReceiver *UserReceiver(Socket *s) {
    // Locked because a stop on another thread sets the receiver to null.
    ZetConditionMutexHold hold(&s->handshakeLock);
    return s->userReceiver;
}

// Hands nothing more to the user and waits for the hand-overs under way (but
// one this thread is inside of).
void EndHandOvers(Socket *s) {
    ZetConditionMutexHold hold(&s->handshakeLock);
    // Cleared before the wait, so that a handshake finishing meanwhile gets no receiver and adds
    // nothing to the count being waited for.
    s->userReceiver = nullptr;
    // A user may stop the socket from inside its accept callback. The count is then 1 for the very
    // call this thread is in, and waiting for 0 would never end; with own at 1 the loop is not
    // entered.
    const uint32_t own = tHandOverSocket == s ? 1 : 0;
    while (s->handOvers > own)
        ZetConditionWait(&s->handedOver);
}

// Frees the connections still in their handshake. Destroying each base
// connection first waits for its callback running on another thread, and
// none runs after it.
void DropHandshakes(Socket *s) {
    ZetVector<Connection *> taken;
    ZetContainers::VectorConstructDefault(&taken, s->transport->allocator);
    {
        ZetConditionMutexHold hold(&s->handshakeLock);
        // The swap leaves the socket with an empty list, so a second call, as when a stopped
        // socket is later destroyed, finds nothing to free.
        ZetContainers::VectorSwap(&taken, &s->handshakes);
        for (Connection **c = taken.begin; c != taken.end; ++c)
            (*c)->listing = ZET_CS_TLS_TAKEN_BY_STOP;
    }
    // The handshake lock is no longer held here. ConnectionDestroy can wait for a callback on
    // another thread, and that callback may need this lock to find out that the connection was
    // taken.
    for (Connection **c = taken.begin; c != taken.end; ++c)
        ConnectionDestroy(*c);
    ZetContainers::VectorDestruct(&taken);
}

ZetBool SocketStart(ZetTransportSocket *socket, ZetTransportReceiver *receiver) {
    Socket *s = Records::SocketOf(socket);
    TLS_LOG(ZET_LOG_LEVEL_INFO, "TLS socket %p (base %p) starting", (void *)s, (void *)s->baseSocket);
    {
        ZetConditionMutexHold hold(&s->handshakeLock);
        // Stored before the base socket starts, since connections may be accepted on another
        // thread at once and would be refused without a receiver.
        s->userReceiver = receiver;
    }
    return ZetTransportSocketStart(s->baseSocket, reinterpret_cast<ZetTransportReceiver *>(&s->receiverObject));
}

// A stopped socket hands nothing more to its user: its connections still in
// their handshake go with the stop. The connections the user holds keep
// reporting to it until it destroys them, as their base connections do.
void SocketStop(ZetTransportSocket *socket) {
    Socket *s = Records::SocketOf(socket);
    TLS_LOG(ZET_LOG_LEVEL_INFO, "TLS socket %p (base %p) stopping", (void *)s, (void *)s->baseSocket);
    // The three steps depend on their order. Stopping the base socket first ends new accepts,
    // EndHandOvers then lets the user finish taking connections already on their way to it, and
    // what is left in the list belongs to nobody and is freed.
    ZetTransportSocketStop(s->baseSocket);
    EndHandOvers(s);
    DropHandshakes(s);
}

// Client handshake step under guard, which it releases.
bool ClientStep(Connection *c, ZetMutexGuard &guard, bool notify) {
    ZET_ASSERT_LOCKED(&c->lock);
    // With notify set, the user hears of success or failure through ConnectComplete.
    // SocketCreateConnection clears it because it reports through its own result and status; after
    // a failure it is then the one to destroy the connection.
    ZetTransportReceiver *user = c->receiver;
    auto fail = [&](void) {
        // The state changes while the lock is still held, so bytes arriving afterwards are
        // ignored. The user is called without the lock and may destroy the connection there, so
        // nothing touches it after the call.
        c->state = ZET_CS_TLS_CLOSED;
        guard.Release();
        if (notify && user != nullptr)
            ZetTransportReceiverConnectComplete(user, Records::AsConnection(c), c->userData, ZET_FALSE);
        return false;
    };
    bool done = false;
    if (!Handshake(c, true, &done)) {
        TLS_LOG(ZET_LOG_LEVEL_ERROR, "TLS connection %p (base %p) TLS handshake failed, ConnectionTlsConnect failed",
                (void *)c, BaseOf(c));
        return fail();
    }
    // Still waiting for the server counts as success: the state stays CONNECTING and the next
    // received bytes lead back here.
    if (!done) {
        guard.Release();
        return true;
    }
    if (c->hostNameCheck) {
        // The chain check alone would accept a valid certificate issued for some other host, so
        // the name is compared before any queued data is sent. The call adds a reference, which is
        // why the certificate is freed whatever the outcome.
        X509 *peer = SSL_get1_peer_certificate(c->ssl);
        const bool verified = peer != nullptr && ZetCsTlsCertVerifyHostName(peer, &c->hostName);
        X509_free(peer);
        if (!verified) {
            TLS_LOG(ZET_LOG_LEVEL_WARNING,
                    "TLS connection %p (base %p) failed because destination host name (%s) did not verify against "
                    "server's certificate.",
                    (void *)c, BaseOf(c), ZetStringCStr(&c->hostName));
            return fail();
        }
    }
    c->state = ZET_CS_TLS_ESTABLISHED;
    // Messages the user sent during the handshake leave first. The lock is held throughout, so a
    // new message cannot get ahead of them.
    if (!SendQueuedData(c)) {
        TLS_LOG(ZET_LOG_LEVEL_ERROR, "TLS connection %p (base %p) SendQueuedData failed, ConnectionTlsConnect failed",
                (void *)c, BaseOf(c));
        return fail();
    }
    if (!notify || user == nullptr) {
        guard.Release();
        return true;
    }
    ZetBool destroyed;
    if (!EnterCallback(c, &destroyed)) {
        guard.Release();
        return false;
    }
    TLS_LOG(ZET_LOG_LEVEL_INFO, "TLS connection %p (base %p) completed", (void *)c, BaseOf(c));
    // Released for the callback, in which the user may send on this connection or destroy it. The
    // flag must be tested before the lock is taken again, because the lock goes with the
    // connection.
    guard.Release();
    ZetTransportReceiverConnectComplete(user, Records::AsConnection(c), c->userData, ZET_TRUE);
    if (destroyed)
        return false;
    guard.Retake();
    c->runningCallback = nullptr;
    guard.Release();
    return true;
}

// Server handshake step under guard, which it releases. newConnectionForm: the
// base transport drops a rejected connection itself.
bool ServerStep(Connection *c, ZetMutexGuard &guard, bool newConnectionForm) {
    ZET_ASSERT_LOCKED(&c->lock);
    auto fail = [&](void) {
        c->state = ZET_CS_TLS_CLOSED;
        guard.Release();
        // While the base transport is still inside its new-connection callback, a null result
        // makes it drop the base connection itself. Clearing the pointer keeps ConnectionDestroy
        // from destroying it a second time.
        if (newConnectionForm)
            c->base = nullptr;
        // The connection lock is released before this because ConnectionDestroy takes it. If a
        // stopping socket has taken the connection, that thread frees it instead.
        if (HandshakeListRemove(c))
            ConnectionDestroy(c);
        return false;
    };
    bool done = false;
    if (!Handshake(c, false, &done)) {
        TLS_LOG(ZET_LOG_LEVEL_DEBUG, "TLS connection %p (base %p) TLS handshake failed, ConnectionTlsAccept failed",
                (void *)c, BaseOf(c));
        return fail();
    }
    // The connection stays ACCEPTING and on the socket's list until more bytes arrive, so a stop
    // in between still finds and frees it.
    if (!done) {
        guard.Release();
        return true;
    }
    c->state = ZET_CS_TLS_ESTABLISHED;
    if (!SendQueuedData(c)) {
        TLS_LOG(ZET_LOG_LEVEL_ERROR, "TLS connection %p (base %p) SendQueuedData failed, ConnectionTlsAccept failed",
                (void *)c, BaseOf(c));
        return fail();
    }
    // The base connection outlives its socket's stop: a handshake that ends
    // after the user stopped the socket has nobody to take it.
    Socket *s = c->socket;
    bool taken = false;
    ZetTransportReceiver *user = HandOverBegin(c, &taken);
    // The stopping thread will free the connection and may already be waiting for its lock. Once
    // the lock is released, nothing here may touch it.
    if (taken) {
        guard.Release();
        return false;
    }
    ZetBool destroyed;
    if (!EnterCallback(c, &destroyed)) {
        guard.Release();
        HandOverEnd(s, user);
        return false;
    }
    TLS_LOG(ZET_LOG_LEVEL_INFO, "TLS connection %p accepted, notifying app", (void *)c);
    guard.Release();
    // The result is the user's own pointer for later callbacks, and null means the connection is
    // refused. A stopped socket has no receiver, which leads to the same null and so to the same
    // cleanup.
    void *userData = user != nullptr ? ZetTransportReceiverNewConnection(user, Records::AsSocket(s),
                                                                         Records::AsConnection(c),
                                                                         reinterpret_cast<ZetTransport *>(c->transport))
                                     : nullptr;
    // The user destroyed the connection inside the callback. Only the locals s and user are used
    // from here on, and the hand-over must still be ended or a stop would wait forever.
    if (destroyed) {
        HandOverEnd(s, user);
        return false;
    }
    guard.Retake();
    c->runningCallback = nullptr;
    if (userData != nullptr) {
        // Both are set before HandOverEnd, so when a waiting stop returns, the connection can
        // already report to its user.
        c->userData = userData;
        c->receiver = user;
        guard.Release();
        HandOverEnd(s, user);
        return true;
    }
    HandOverEnd(s, user);
    TLS_LOG(ZET_LOG_LEVEL_WARNING, "TransportReceiverNewConnection rejected new TLS connection %p.", (void *)c);
    // The connection was unlisted when the hand-over began, so no stop can have taken it and fail
    // destroys it here.
    return fail();
}

void CloseConnection(Connection *c) {
    TLS_LOG(ZET_LOG_LEVEL_INFO, "TLS connection %p (base %p) closed", (void *)c, BaseOf(c));
    uint32_t former;
    {
        ZetMutexGuard guard(&c->lock);
        // State is read and replaced in one hold of the lock. Of two calls for the same connection
        // the second finds CLOSED and does nothing, so the user gets one report at most from here.
        former = c->state;
        c->state = ZET_CS_TLS_CLOSED;
    }
    ZetTransportReceiver *user = c->receiver;
    switch (former) {
    // A client connection that was not yet established owes its user the answer to the connect, so
    // it reports a failed ConnectComplete and not a close.
    case ZET_CS_TLS_OPENING:
        TLS_LOG(ZET_LOG_LEVEL_ERROR, "TlsReceiverConnectionClosed: Received close on connection which has not yet completed.");
        [[fallthrough]];
    case ZET_CS_TLS_CONNECTING:
        if (user != nullptr)
            ZetTransportReceiverConnectComplete(user, Records::AsConnection(c), c->userData, ZET_FALSE);
        break;
    // The user has not seen this connection and cannot destroy it, so it is freed here without any
    // report, unless a stop has taken it.
    case ZET_CS_TLS_ACCEPTING:
        if (HandshakeListRemove(c))
            ConnectionDestroy(c);
        break;
    case ZET_CS_TLS_ESTABLISHED:
        if (user != nullptr)
            ZetTransportReceiverConnectionClosed(user, Records::AsConnection(c), c->userData);
        break;
    default: break;
    }
}

// ---- receiver entries (called by the base socket) ----

void *ReceiverNewConnection(ZetTransportReceiver *receiver, ZetTransportSocket *, ZetTransportConnection *base,
                            ZetTransport *) {
    Socket *s = Records::SocketOfReceiver(receiver);
    Connection *c = ConnectionCreate(s, base);
    if (c == nullptr) {
        TLS_LOG(ZET_LOG_LEVEL_ERROR, "TlsReceiverNewConnection: TlsTransportConnectionCreate failed.");
        return nullptr;
    }
    TLS_LOG(ZET_LOG_LEVEL_INFO, "TlsReceiverNewConnection: New incoming connection %p (base %p) created from socket %p",
            (void *)c, (void *)base, (void *)s);
    // Listed before the first handshake step, so that a stop finds the connection from the moment
    // it can be waiting for its peer.
    if (!HandshakeListAdd(c)) {
        TLS_LOG(ZET_LOG_LEVEL_ERROR, "TlsReceiverNewConnection: no room to list connection %p of socket %p.", (void *)c,
                (void *)s);
        c->base = nullptr; // the base transport drops a refused connection itself
        ConnectionDestroy(c);
        return nullptr;
    }
    ZetMutexGuard guard(&c->lock);
    // The returned pointer is what the base socket passes back as userData to the other receiver
    // entries. After a false result the connection is freed or belongs to a stopping thread, so
    // null is returned and the pointer must not be used.
    return ServerStep(c, guard, true) ? c : nullptr;
}

void ReceiverConnectComplete(ZetTransportReceiver *, ZetTransportConnection *base, void *userData, ZetBool success) {
    auto *c = static_cast<Connection *>(userData);
    ZetMutexGuard guard(&c->lock);
    if (c->base == nullptr)
        c->base = base;
    // A connection closed before the connect completed was already reported by CloseConnection, so
    // the user is not told a second time.
    if (c->state != ZET_CS_TLS_OPENING) {
        c->state = ZET_CS_TLS_CLOSED;
        TLS_LOG(ZET_LOG_LEVEL_INFO,
                "TLS connection %p (base %p) completed TCP connect (success = %d) but wasn't in opening state, "
                "aborting connection",
                (void *)c, (void *)base, success);
        return;
    }
    if (!success) {
        guard.Release();
        TLS_LOG(ZET_LOG_LEVEL_INFO, "TLS connection %p (base %p) failed, TCP connect unsuccessful", (void *)c,
                (void *)base);
        if (c->receiver != nullptr)
            ZetTransportReceiverConnectComplete(c->receiver, Records::AsConnection(c), c->userData, ZET_FALSE);
        return;
    }
    // Set before the handshake starts, because ReceiverProcessData throws away bytes that arrive
    // in OPENING and the server's answer would be lost.
    c->state = ZET_CS_TLS_CONNECTING;
    TLS_LOG(ZET_LOG_LEVEL_INFO, "TLS connection %p (base %p) completed TCP connect", (void *)c, (void *)base);
    ClientStep(c, guard, true);
}

void ReceiverConnectionClosed(ZetTransportReceiver *, ZetTransportConnection *, void *userData) {
    CloseConnection(static_cast<Connection *>(userData));
}

void ReceiverProcessData(ZetTransportReceiver *, ZetTransportConnection *, void *userData, const uint8_t *data,
                         ZetSizeT length, void *, const ZetSocketListenerPacketInfo *packetInfo) {
    auto *c = static_cast<Connection *>(userData);
    TLS_LOG(ZET_LOG_LEVEL_DEBUG, "TLS connection %p (base %p) received data", (void *)c, BaseOf(c));
    ZetMutexGuard guard(&c->lock);
    // Before the base connect is complete there is no handshake to feed, and after a close nobody
    // is left to read.
    if (c->state == ZET_CS_TLS_OPENING || c->state == ZET_CS_TLS_CLOSED)
        return;
    if (length > 0 && BIO_write(c->input, data, (int)length) != (int)length) {
        TLS_LOG(ZET_LOG_LEVEL_ERROR, "TLS Connection %p (base %p) OpenSslProcessData - BIO_write failed", (void *)c,
                BaseOf(c));
        TLS_LOG(ZET_LOG_LEVEL_ERROR, "TlsReceiverProcessData: OpenSslProcessData failed, closing connection.");
        guard.Release();
        CloseConnection(c);
        return;
    }
    if (c->state == ZET_CS_TLS_CONNECTING || c->state == ZET_CS_TLS_ACCEPTING) {
        const bool client = c->state == ZET_CS_TLS_CONNECTING;
        // Each step releases the lock. False means it has reported or cleaned up and the
        // connection may be gone, hence the immediate return. The server form is false here: the
        // base connection is past its accept callback, so it is ours to destroy.
        if (!(client ? ClientStep(c, guard, true) : ServerStep(c, guard, false)))
            return;
        // Reached with a living connection. The packet that completed the handshake may also have
        // carried application data, which is already in the input BIO, so an established
        // connection goes straight on to reading.
        guard.Retake();
        if (c->state != ZET_CS_TLS_ESTABLISHED)
            return;
    }
    // Smaller than a TLS record may be, so one record can take several rounds: 5000 bytes reach
    // the user as 2048, 2048 and 904.
    uint8_t buffer[kReadSize];
    while (c->state == ZET_CS_TLS_ESTABLISHED) {
        int count = 0;
        bool failed = false, normalClose = false;
        for (;;) {
            // A stale error from another connection on this thread would turn a wait into a failure.
            ERR_clear_error();
            const int r = SSL_read(c->ssl, buffer, (int)sizeof buffer);
            long sent = 0;
            // Reading can produce output too, for example an alert or an answer to a protocol
            // message, so it is sent before the result is judged.
            if (!Flush(c, &sent)) {
                TLS_LOG(ZET_LOG_LEVEL_ERROR, "TLS Connection %p (base %p) OpenSslReadData - OpenSslFlushOutputBuf failed",
                        (void *)c, BaseOf(c));
                failed = true;
                break;
            }
            if (r > 0) {
                count = r;
                break;
            }
            const int e = SSL_get_error(c->ssl, r);
            if (e == SSL_ERROR_WANT_WRITE && sent > 0)
                continue;
            if (e == SSL_ERROR_WANT_WRITE) {
                TLS_LOG(ZET_LOG_LEVEL_INFO,
                        "TLS Connection %p (base %p) - TLS waiting to write but nothing was sent, aborting read attempt",
                        (void *)c, BaseOf(c));
                failed = true;
            } else if (e == SSL_ERROR_ZERO_RETURN || (SSL_get_shutdown(c->ssl) & SSL_RECEIVED_SHUTDOWN) != 0) {
                // The peer has sent its close alert, so the stream ended in order.
                normalClose = true;
            } else if (e != SSL_ERROR_WANT_READ) {
                ZetCsTlsSslError err;
                TLS_LOG(ZET_LOG_LEVEL_INFO,
                        "TLS Connection %p (base %p) - read attempt failed (readResult:%d, sslErr=%d, err:%s)",
                        (void *)c, BaseOf(c), r, e, err.text);
                failed = true;
            }
            break;
        }
        // An orderly end and a failure take the same path and differ only in the logged value. The
        // lock is released first because CloseConnection takes it itself and calls the user
        // without it.
        if (failed || normalClose) {
            guard.Release();
            TLS_LOG(ZET_LOG_LEVEL_ERROR, "TlsReceiverProcessData: OpenSslReadData causing connection %p to close (normal close=%d).",
                    (void *)c, normalClose ? 1 : 0);
            CloseConnection(c);
            return;
        }
        // Comes before the test for an empty read on purpose: bytes that carried no application
        // data may be just what a waiting write needed.
        if (!ZetStackedByteQueueIsEmpty(&c->queue) && !SendQueuedData(c)) {
            guard.Release();
            TLS_LOG(ZET_LOG_LEVEL_ERROR,
                    "TlsReceiverProcessData: OpenSslReadData causing connection %p to close because sending failed.",
                    (void *)c);
            CloseConnection(c);
            return;
        }
        if (count == 0 || c->receiver == nullptr)
            return;
        // Tells whether another round is needed: SSL_pending counts decrypted bytes that did not
        // fit the buffer, the BIO holds bytes not yet decrypted. The latter may be just part of a
        // record; the next read then gives a count of 0 and the loop ends.
        const bool more = SSL_pending(c->ssl) > 0 || BIO_ctrl_pending(c->input) != 0;
        ZetBool destroyed = ZET_FALSE;
        // The guard is armed only when the connection will be used again after the callback.
        // Otherwise the function returns without looking at it, so it does not matter whether the
        // user destroyed it.
        if (more && !EnterCallback(c, &destroyed))
            return;
        guard.Release();
        ZetTransportReceiverProcessData(c->receiver, Records::AsConnection(c), c->userData, buffer,
                                        (ZetSizeT)count, nullptr, packetInfo);
        if (!more || destroyed)
            return;
        guard.Retake();
        c->runningCallback = nullptr;
    }
}

// ---- socket and connection entries ----

ZetTransportConnection *SocketCreateConnection(ZetTransportSocket *socket, const ZetTransportAddress *remote,
                                               void *userData, int32_t *status) {
    Socket *s = Records::SocketOf(socket);
    *status = ZET_TRANSPORT_CONNECTION_CLOSED;
    // The remote address must carry this transport's data, since both the base address to connect
    // to and the host name to verify are taken from it.
    const Data *d = Records::OwnData(s->transport, remote);
    if (d == nullptr)
        return nullptr;
    Connection *c = ConnectionCreate(s, nullptr);
    if (c == nullptr) {
        TLS_LOG(ZET_LOG_LEVEL_ERROR, "TlsTransportSocketCreateConnection: TlsTransportConnectionCreate failed.");
        return nullptr;
    }
    Sockets::Outgoing(s, c, userData);
    c->receiver = UserReceiver(s);
    // Held while the base connection is made, so that a completion reported on another thread
    // waits until the base pointer and state below are settled.
    ZetMutexGuard guard(&c->lock);
    // The flag came from the socket's local address, the name from the remote one. The name has to
    // be in place before the handshake, as ClientStep compares the server's certificate with it.
    if (c->hostNameCheck && ZetStringAssign(&c->hostName, &d->hostName) == nullptr) {
        TLS_LOG(ZET_LOG_LEVEL_ERROR, "TlsTransportConnectionConnect: ZetStringAssign of host name failed.");
        guard.Release();
        ConnectionDestroy(c);
        return nullptr;
    }
    // The server name extension carries host names only, never an IP literal (RFC 6066 section 3).
    if (c->hostNameCheck && ZetStringLength(&c->hostName) > 0 && !ZetCsTlsCertIsIpLiteral(&c->hostName))
        SSL_set_tlsext_host_name(c->ssl, ZetStringCStr(&c->hostName));
    int32_t baseStatus = ZET_TRANSPORT_CONNECTION_CLOSED;
    ZetTransportConnection *base = ZetTransportSocketCreateConnection(s->baseSocket, &d->baseAddress, c, &baseStatus);
    if (base == nullptr || baseStatus == ZET_TRANSPORT_CONNECTION_CLOSED) {
        TLS_LOG(ZET_LOG_LEVEL_ERROR, "TlsTransportConnectionConnect: SocketCreateConnection of TCP socket failed.");
        // ConnectionDestroy takes this lock itself, so it must be released first.
        guard.Release();
        TLS_LOG(ZET_LOG_LEVEL_ERROR, "TlsTransportSocketCreateConnection: TlsTransportConnectionConnect failed.");
        ConnectionDestroy(c);
        return nullptr;
    }
    c->base = base;
    // The usual case for a network connect: the handshake starts later, in
    // ReceiverConnectComplete, which expects the state to be OPENING still.
    if (baseStatus == ZET_TRANSPORT_CONNECTION_CONNECTING) {
        TLS_LOG(ZET_LOG_LEVEL_INFO, "TLS connection %p in progress", (void *)c);
        *status = ZET_TRANSPORT_CONNECTION_CONNECTING;
        return Records::AsConnection(c);
    }
    TLS_LOG(ZET_LOG_LEVEL_INFO, "TCP connection for TLS connection %p completed immediately, starting TLS connect",
            (void *)c);
    c->state = ZET_CS_TLS_CONNECTING;
    // The user is still inside this call and learns the outcome from its result, so ClientStep is
    // told not to notify. After a failure the user has no handle to the connection, which is why
    // it is destroyed here.
    if (!ClientStep(c, guard, false)) {
        TLS_LOG(ZET_LOG_LEVEL_ERROR, "TlsTransportSocketCreateConnection: TlsTransportConnectionConnect failed.");
        ConnectionDestroy(c);
        return nullptr;
    }
    *status = ZET_TRANSPORT_CONNECTION_CONNECTING;
    // The step released the lock, so the state is read again under it to decide between connecting
    // and connected.
    guard.Retake();
    if (c->state == ZET_CS_TLS_ESTABLISHED) {
        *status = ZET_TRANSPORT_CONNECTION_CONNECTED;
        TLS_LOG(ZET_LOG_LEVEL_INFO, "TLS connection %p completed immediately", (void *)c);
    }
    return Records::AsConnection(c);
}

int32_t ConnectionGetState(ZetTransportConnection *connection) {
    Connection *c = Records::ConnectionOf(connection);
    uint32_t state;
    ZetTransportConnection *base;
    {
        // Both values are copied under the lock and the base connection is asked without it, so
        // the two layers' locks are not held together here.
        ZetMutexGuard guard(&c->lock);
        state = c->state;
        base = c->base;
    }
    if (state == ZET_CS_TLS_CLOSED)
        return ZET_TRANSPORT_CONNECTION_CLOSED;
    // OPENING, CONNECTING and ACCEPTING all appear as connecting: the base connection may be up,
    // but no data can pass before the handshake is done.
    if (state != ZET_CS_TLS_ESTABLISHED)
        return ZET_TRANSPORT_CONNECTION_CONNECTING;
    // Once TLS is established, the base connection's own state decides, so a base that is closing
    // or closed shows through.
    return ZetTransportConnectionGetState(base);
}

void ConnectionShutDown(ZetTransportConnection *connection) {
    Connection *c = Records::ConnectionOf(connection);
    ZetMutexGuard guard(&c->lock);
    // Before the handshake is done, and after a close, the call has no effect on the connection.
    if (c->state != ZET_CS_TLS_ESTABLISHED)
        return;
    TLS_LOG(ZET_LOG_LEVEL_INFO, "TLS connection %p (base %p) shutting down", (void *)c, BaseOf(c));
    // A close alert lets the peer tell an orderly close from a truncation.
    SSL_shutdown(c->ssl);
    long sent = 0;
    // Puts the alert on the wire ahead of the base shutdown. The result is ignored because the
    // base connection is shut down either way, and the peer's own alert is not waited for.
    Flush(c, &sent);
    ZetTransportConnection *base = c->base;
    guard.Release();
    ZetTransportConnectionShutDown(base);
}

ZetBool SendBuffers(Connection *c, const ZetSocketBuffer *buffers, ZetSizeT count, bool list) {
    ZetMutexGuard guard(&c->lock);
    // An empty list counts as a failure, like a closed connection. True means that the messages
    // were sent or queued, not that the peer has received them.
    if (c->state == ZET_CS_TLS_CLOSED || count == 0)
        return ZET_FALSE;
    ZetBool ok = ZET_TRUE;
    for (ZetSizeT i = 0; i < count && ok; ++i) {
        // Decided anew for each message. As soon as one is queued, later ones must queue behind it
        // to keep the order: if 40 of the first message's 100 bytes are written, its other 60 are
        // queued and the second message follows them, even on an established connection.
        const bool queueIt = c->state != ZET_CS_TLS_ESTABLISHED || !ZetStackedByteQueueIsEmpty(&c->queue);
        if (queueIt) {
            if (list)
                TLS_LOG(ZET_LOG_LEVEL_DEBUG, "TLS connection %p (base %p) queuing message %lu from list", (void *)c,
                        BaseOf(c), (unsigned long)i);
            else
                TLS_LOG(ZET_LOG_LEVEL_DEBUG, "TLS connection %p (base %p) queuing message", (void *)c, BaseOf(c));
            ok = ZetStackedByteQueuePush(&c->queue, buffers[i].data, buffers[i].length);
            continue;
        }
        if (list)
            TLS_LOG(ZET_LOG_LEVEL_DEBUG, "TLS connection %p (base %p) sending message %lu from list", (void *)c,
                    BaseOf(c), (unsigned long)i);
        else
            TLS_LOG(ZET_LOG_LEVEL_DEBUG, "TLS connection %p (base %p) sending message", (void *)c, BaseOf(c));
        const long written = SendData(c, buffers[i].data, buffers[i].length);
        // Ends the loop; messages before this one may already be sent or queued, so false does not
        // mean that nothing went out.
        if (written < 0) {
            ok = ZET_FALSE;
        } else if ((ZetSizeT)written < buffers[i].length) {
            if (list)
                TLS_LOG(ZET_LOG_LEVEL_DEBUG, "TLS connection %p (base %p) queuing partial message %lu from list",
                        (void *)c, BaseOf(c), (unsigned long)i);
            else
                TLS_LOG(ZET_LOG_LEVEL_DEBUG, "TLS connection %p (base %p) queuing partial message", (void *)c,
                        BaseOf(c));
            // Only the unwritten rest is queued. With 0 written that is the whole message, which
            // then waits for the peer's next bytes.
            ok = ZetStackedByteQueuePush(&c->queue, static_cast<const uint8_t *>(buffers[i].data) + written,
                                         buffers[i].length - (ZetSizeT)written);
        }
    }
    return ok;

}

} // namespace

ZetCsTlsTransport *ZetCsTlsTransportConstruct(ZetCsTlsTransport *transport, const char *registerName,
                                              ZetTransport *baseTransport, ZetAllocator *allocator) {
    if (transport == nullptr || baseTransport == nullptr || allocator == nullptr)
        return nullptr;
    memset(transport, 0, sizeof *transport);
    transport->base = baseTransport;
    transport->allocator = allocator;
    // Constructed before the tables because they are given a pointer to its characters; the name
    // must stay unchanged for as long as the transport is in use. A null register name becomes
    // "TLS".
    if (ZetStringConstructCStr(&transport->registerName, registerName != nullptr ? registerName : "TLS", allocator) ==
        nullptr) {
        TLS_LOG(ZET_LOG_LEVEL_ERROR, "TlsTransportConstruct: StringConstructCStr of registerName failed.");
        return nullptr;
    }
    ZetStackedConstructTables<Stacked, Sockets, SendBuffers, DestroyData, ConnectionDestroy>(
        &transport->tables, ZetStringCStr(&transport->registerName),
        {CreateSocket, Sockets::Destroy<FreeSocket>, HookDefault, HookFromSocketAddress, HookFromString, HookCopy, HookAsString,
         SocketCreateConnection, SocketIsAddressCompatible, ConnectionGetState, ConnectionShutDown,
         ReceiverNewConnection, ReceiverConnectComplete, ReceiverConnectionClosed, ReceiverProcessData});
    // The receiver is read by the loop thread under the handshake lock.
    transport->tables.socketTable.start = SocketStart;
    // Assigned after the shared construction so that this pair is what the table ends up with.
    // Stop must pair with the start above: it clears the receiver that start stored and frees the
    // handshakes still listed.
    transport->tables.socketTable.stop = SocketStop;
    TLS_LOG(ZET_LOG_LEVEL_INFO, "TLS Transport %p constructed (registerName:%s)", (void *)transport,
            ZetStringCStr(&transport->registerName));
    return transport;
}

// Frees the name only. The base transport and the allocator were passed in by the caller and stay
// the caller's; sockets use both, so they must be destroyed before this.
void ZetCsTlsTransportDestruct(ZetCsTlsTransport *transport) {
    TLS_LOG(ZET_LOG_LEVEL_INFO, "Destructing TLS Transport %p", (void *)transport);
    ZetStringDestruct(&transport->registerName);
}

// The handle is the address of the object itself, so it is valid as long as the object is, and the
// cast relies on the layout of its first member.
ZetTransport *ZetCsTlsTransportGetTransport(ZetCsTlsTransport *transport) {
    return reinterpret_cast<ZetTransport *>(transport);
}

ZetBool ZetCsTlsTransportAddressSetTlsInfo(ZetTransportAddress *address, const ZetString *certificate,
                                           const ZetString *privateKey, const ZetString *privateKeyPassword,
                                           const ZetString *authorityList, ZetBool requireClientCertificate,
                                           ZetBool verifyServerCertificate) {
    Data *d = TlsData(address);
    if (d == nullptr)
        return ZET_FALSE;
    // Certificate, key and authority list are file paths. They are only stored here;
    // ZetCsTlsContextCreate opens the files when a socket is created, so a wrong path is not
    // noticed before that.
    const bool hasCertificate = certificate != nullptr && ZetStringLength(certificate) > 0;
    if (hasCertificate) {
        // Tested before anything is assigned, so a certificate without a key leaves the address as
        // it was.
        if (privateKey == nullptr || ZetStringLength(privateKey) == 0) {
            TLS_LOG(ZET_LOG_LEVEL_ERROR, "TlsTransportAddressSetTlsInfo: Failed - private key required with certificate.");
            return ZET_FALSE;
        }
        if (!AssignOrClear(&d->certificate, certificate)) {
            TLS_LOG(ZET_LOG_LEVEL_ERROR, "TlsTransportAddressSetTlsInfo: StringAssign failed for certificate.");
            return ZET_FALSE;
        }
        if (!AssignOrClear(&d->privateKey, privateKey)) {
            TLS_LOG(ZET_LOG_LEVEL_ERROR, "TlsTransportAddressSetTlsInfo: StringAssign failed for private key.");
            return ZET_FALSE;
        }
        // A null password clears the stored one, so that the password of an earlier key is not
        // kept for the new one.
        if (!AssignOrClear(&d->privateKeyPassword, privateKeyPassword)) {
            TLS_LOG(ZET_LOG_LEVEL_ERROR, "TlsTransportAddressSetTlsInfo: StringAssign failed for private key password.");
            return ZET_FALSE;
        }
    } else {
        // No certificate means no identity at all: key and password go as well, so nothing of an
        // earlier setting stays behind.
        ZetStringClear(&d->certificate);
        ZetStringClear(&d->privateKey);
        ZetStringClear(&d->privateKeyPassword);
    }
    if (authorityList != nullptr && ZetStringLength(authorityList) > 0) {
        if (!AssignOrClear(&d->authorityList, authorityList)) {
            TLS_LOG(ZET_LOG_LEVEL_ERROR, "TlsTransportAddressSetTlsInfo: StringAssign failed for authority list.");
            return ZET_FALSE;
        }
    } else if (requireClientCertificate) {
        // A server has no system list for client certificates; a client
        // verifying the server without a list of its own uses the system's.
        TLS_LOG(ZET_LOG_LEVEL_ERROR,
                "TlsTransportAddressSetTlsInfo: Failed - authority list required when remote certificate required.");
        return ZET_FALSE;
    } else {
        ZetStringClear(&d->authorityList);
    }
    // The flags change only once all strings are in place. The host name check is a setting of its
    // own and is not touched: with verifyServerCertificate false a client still compares the name
    // unless that check is off too.
    d->requireClientCertificate = requireClientCertificate;
    d->verifyServerCertificate = verifyServerCertificate;
    return ZET_TRUE;
}

ZetBool ZetCsTlsTransportAddressSetTlsCipherList(ZetTransportAddress *address, const ZetString *cipherList) {
    Data *d = TlsData(address);
    if (d == nullptr)
        return ZET_FALSE;
    // Null or empty brings back the built-in list, because ConnectionCreate uses that whenever the
    // stored list has length 0. The text is not examined here.
    if (!AssignOrClear(&d->cipherList, cipherList)) {
        TLS_LOG(ZET_LOG_LEVEL_ERROR, "TlsTransportAddressSetTlsCipherList: StringAssign failed for cipher list.");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Takes effect for sockets created from this address afterwards; a socket keeps the flag it copied
// when it was made. An address of another transport is left alone.
void ZetCsTlsTransportAddressEnableHostNameCheck(ZetTransportAddress *address) {
    Data *d = TlsData(address);
    if (d != nullptr)
        d->hostNameCheck = ZET_TRUE;
}

ZetBool ZetCsTlsTransportAddressDisableServerVerification(ZetTransportAddress *address) {
    Data *d = TlsData(address);
    if (d == nullptr)
        return ZET_FALSE;
    // Both flags must go: with the name check left on, ClientStep would still refuse a server
    // whose certificate names another host. Turning it off also means that no server name is sent
    // in the handshake. Like the other settings, this has to be done before the socket is created.
    d->verifyServerCertificate = ZET_FALSE;
    d->hostNameCheck = ZET_FALSE;
    return ZET_TRUE;
}

X509 *ZetCsTlsTransportConnectionGetPeerCertificate(ZetTransportConnection *connection, long *verifyResult) {
    // The handle does not tell its transport, so the send entry in its table is compared with this
    // transport's own. Without that test another transport's connection would be cast to the wrong
    // type.
    if (connection == nullptr || (*connection)->send != Stacked::Send<SendBuffers>)
        return nullptr;
    Connection *c = Records::ConnectionOf(connection);
    ZetMutexGuard guard(&c->lock);
    X509 *certificate = nullptr;
    if (c->state != ZET_CS_TLS_OPENING) {
        // Adds a reference, so the certificate outlives the connection and the caller must pass it
        // to ZetCsTlsCertificateRelease. A verify result of 0 also stands for "no certificate", so
        // test the returned pointer before relying on it.
        certificate = SSL_get1_peer_certificate(c->ssl);
        if (verifyResult != nullptr)
            *verifyResult = certificate != nullptr ? SSL_get_verify_result(c->ssl) : 0;
    }
    return certificate;

}

// Gives back the one reference that ZetCsTlsTransportConnectionGetPeerCertificate added; null is
// allowed and does nothing.
void ZetCsTlsCertificateRelease(X509 *certificate) { X509_free(certificate); }

#undef TLS_LOG
