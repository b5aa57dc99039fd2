// An in-memory transport with the four plug-in tables, so the layers above the
// transports are tested without sockets: the test plays the far end. A stream
// fake's CreateConnection answers "connecting" and the user's ConnectComplete
// runs only when the test completes the connect, never inside CreateConnection;
// a datagram fake's connections are connected at once. Everything runs on the
// test's thread; records outlive destruction so a test can still read them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transport/ZetTransport.h"
#include "transport/ZetTransportAddress.h"

class ZetFakeTransport {
  public:
    enum class Kind { kStream, kDatagram };

    // wholeMessages sets the table's packet flag: each send reaches the far
    // end as one message, which the user may rely on instead of framing.
    ZetFakeTransport(Kind kind, bool wholeMessages, const char *typeName = "FAKE") {
        table_ = {CreateSocket, nullptr,  DestroySocket, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  typeName,     uint8_t(kind == Kind::kStream), uint8_t(kind == Kind::kDatagram),
                  uint8_t(wholeMessages ? 1 : 0)};
        self_ = {&table_, this};
    }
    ~ZetFakeTransport() {
        for (auto &s : sockets_)
            EXPECT_TRUE(s->destroyed) << "socket left undestroyed by its user";
    }
    ZetFakeTransport(const ZetFakeTransport &) = delete;
    ZetFakeTransport &operator=(const ZetFakeTransport &) = delete;

    ZetTransport *get() { return &self_.table; }

    // CreateConnection fails (status closed, no connection) while set.
    bool refuseConnections = false;
    // The next count Send/SendMsg calls fail and send nothing.
    void failSends(size_t count) { failSends_ = count; }
    // Runs at the end of DestroyConnection; a test may hold the destroying thread there.
    std::function<void(ZetTransportConnection *)> onDestroyConnection;

    // Runs the user's ConnectComplete for a connect still pending; false when
    // the connection is not waiting for one.
    bool completeConnect(ZetTransportConnection *connection, bool success) {
        Connection *c = Of(connection);
        if (c->state != ZET_TRANSPORT_CONNECTION_CONNECTING || c->destroyed)
            return false;
        c->state = success ? ZET_TRANSPORT_CONNECTION_CONNECTED : ZET_TRANSPORT_CONNECTION_CLOSED;
        ZetTransportReceiverConnectComplete(c->socket->receiver, connection, c->userData, success);
        return true;
    }
    // Completes every pending connect in creation order; returns how many.
    size_t completePending(bool success) {
        size_t n = 0;
        for (size_t i = 0; i < connections_.size(); ++i)
            n += completeConnect(&connections_[i]->handle.table, success) ? 1 : 0;
        return n;
    }

    // The far end opens a connection to a started socket: NewConnection on its
    // receiver; null when the receiver refuses it.
    ZetTransportConnection *accept(ZetTransportSocket *socket, const char *remote) {
        Socket *s = OfSocket(socket);
        EXPECT_NE(s->receiver, nullptr) << "accept on a socket that was not started";
        Connection *c = NewConnection(s, remote, nullptr, ZET_TRANSPORT_CONNECTION_CONNECTED);
        void *userData = ZetTransportReceiverNewConnection(s->receiver, socket, &c->handle.table, get());
        if (userData == nullptr) {
            c->destroyed = true;
            return nullptr;
        }
        c->userData = userData;
        return &c->handle.table;
    }
    // The far end's bytes reach the user as one ProcessData call.
    void receive(ZetTransportConnection *connection, const std::string &bytes) {
        Connection *c = Of(connection);
        ASSERT_FALSE(c->destroyed) << "bytes for a destroyed connection";
        ZetTransportReceiverProcessData(c->socket->receiver, connection, c->userData,
                                        reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), nullptr,
                                        nullptr);
    }
    // A datagram from source reaches the socket's user.
    void receivePacket(ZetTransportSocket *socket, const std::string &bytes, const char *source) {
        ZetSocketAddress from;
        ASSERT_NE(ZetSocketAddressConstructFromString(&from, source), nullptr) << source;
        ZetTransportAddress address;
        ZetTransportAddressConstructFromSocketAddress(&address, get(), &from);
        ZetTransportReceiverProcessPacket(OfSocket(socket)->receiver, socket,
                                          reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), get(),
                                          &address, nullptr);
        ZetTransportAddressDestruct(&address);
    }
    // The far end closes or the link fails: the connection reads closed and
    // the user hears ConnectionClosed (it still destroys the connection).
    void closeFromPeer(ZetTransportConnection *connection) {
        Connection *c = Of(connection);
        ASSERT_FALSE(c->destroyed) << "closing a destroyed connection";
        c->state = ZET_TRANSPORT_CONNECTION_CLOSED;
        ZetTransportReceiverConnectionClosed(c->socket->receiver, connection, c->userData);
    }

    // What the user sent on a connection, one entry per successful send.
    const std::vector<std::string> &sent(ZetTransportConnection *connection) const { return Of(connection)->sent; }
    std::string sentBytes(ZetTransportConnection *connection) const {
        std::string all;
        for (const std::string &s : Of(connection)->sent)
            all += s;
        return all;
    }
    bool shutDown(ZetTransportConnection *connection) const { return Of(connection)->shutDown; }
    bool destroyed(ZetTransportConnection *connection) const { return Of(connection)->destroyed; }
    // Connections made by CreateConnection or accept, in order, destroyed ones included.
    std::vector<ZetTransportConnection *> connections() const {
        std::vector<ZetTransportConnection *> all;
        for (const auto &c : connections_)
            all.push_back(&c->handle.table);
        return all;
    }
    size_t liveConnections() const {
        size_t n = 0;
        for (const auto &c : connections_)
            n += c->destroyed ? 0 : 1;
        return n;
    }
    size_t liveSockets() const {
        size_t n = 0;
        for (const auto &s : sockets_)
            n += s->destroyed ? 0 : 1;
        return n;
    }

  private:
    struct Self {
        ZetTransport table; // first: the record is the transport
        ZetFakeTransport *owner;
    };
    struct Socket;
    struct Connection;
    // What the user holds: a table pointer first, then the record it belongs to.
    struct SocketHandle {
        ZetTransportSocket table;
        Socket *self;
    };
    struct ConnectionHandle {
        ZetTransportConnection table;
        Connection *self;
    };
    struct Socket {
        SocketHandle handle{&kSocketTable, this};
        ZetFakeTransport *owner;
        ZetSocketAddress local{};
        ZetTransportReceiver *receiver = nullptr;
        bool destroyed = false;
        int32_t values[3] = {65536, 65536, 0}; // send buffer, receive buffer, precedence
    };
    struct Connection {
        ConnectionHandle handle{&kConnectionTable, this};
        ZetFakeTransport *owner;
        Socket *socket;
        ZetSocketAddress remote{};
        void *userData = nullptr;
        int32_t state;
        bool destroyed = false;
        bool shutDown = false;
        bool noDelay = true;
        std::vector<std::string> sent;
        int32_t values[3] = {65536, 65536, 0};
    };

    static ZetFakeTransport *OfTransport(ZetTransport *t) { return reinterpret_cast<Self *>(t)->owner; }
    static Socket *OfSocket(ZetTransportSocket *s) { return reinterpret_cast<SocketHandle *>(s)->self; }
    static Connection *Of(ZetTransportConnection *c) { return reinterpret_cast<ConnectionHandle *>(c)->self; }

    Connection *NewConnection(Socket *s, const char *remote, void *userData, int32_t state) {
        auto c = std::make_unique<Connection>();
        c->owner = this;
        c->socket = s;
        c->userData = userData;
        c->state = state;
        if (remote != nullptr)
            ZetSocketAddressConstructFromString(&c->remote, remote);
        connections_.push_back(std::move(c));
        return connections_.back().get();
    }

    // Transport entries.
    static ZetTransportSocket *CreateSocket(ZetTransport *transport, const ZetTransportAddress *local) {
        ZetFakeTransport *self = OfTransport(transport);
        auto s = std::make_unique<Socket>();
        s->owner = self;
        const ZetSocketAddress *given = local != nullptr ? ZetTransportAddressGetSocketAddress(local) : nullptr;
        if (given != nullptr)
            s->local = *given;
        else
            ZetSocketAddressConstructFromString(&s->local, "127.0.0.1:0");
        if (s->local.port == 0)
            s->local.port = self->nextPort_++;
        self->sockets_.push_back(std::move(s));
        return &self->sockets_.back()->handle.table;
    }
    static void DestroySocket(ZetTransport *, ZetTransportSocket *socket) {
        Socket *s = OfSocket(socket);
        EXPECT_FALSE(s->destroyed) << "socket destroyed twice";
        s->destroyed = true;
        s->receiver = nullptr;
        for (auto &c : s->owner->connections_)
            if (c->socket == s)
                c->destroyed = true;
    }

    // Socket entries.
    static ZetBool Start(ZetTransportSocket *socket, ZetTransportReceiver *receiver) {
        OfSocket(socket)->receiver = receiver;
        return ZET_TRUE;
    }
    static void Stop(ZetTransportSocket *socket) { OfSocket(socket)->receiver = nullptr; }
    static ZetTransportConnection *CreateConnection(ZetTransportSocket *socket, const ZetTransportAddress *remote,
                                                    void *userData, int32_t *status) {
        Socket *s = OfSocket(socket);
        ZetFakeTransport *self = s->owner;
        const ZetSocketAddress *to = remote != nullptr ? ZetTransportAddressGetSocketAddress(remote) : nullptr;
        if (self->refuseConnections || to == nullptr) {
            *status = ZET_TRANSPORT_CONNECTION_CLOSED;
            return nullptr;
        }
        const bool stream = self->table_.stream != 0;
        Connection *c = self->NewConnection(
            s, nullptr, userData, stream ? ZET_TRANSPORT_CONNECTION_CONNECTING : ZET_TRANSPORT_CONNECTION_CONNECTED);
        c->remote = *to;
        *status = c->state;
        return &c->handle.table;
    }
    static void DestroyConnection(ZetTransportSocket *, ZetTransportConnection *connection) {
        Connection *c = Of(connection);
        EXPECT_FALSE(c->destroyed) << "connection destroyed twice";
        c->destroyed = true;
        if (c->owner->onDestroyConnection)
            c->owner->onDestroyConnection(connection);
    }
    static ZetBool GetLocalAddress(ZetTransportSocket *socket, ZetTransportAddress *address) {
        Socket *s = OfSocket(socket);
        return ZetTransportAddressConstructFromSocketAddress(address, s->owner->get(), &s->local) != nullptr;
    }
    template <int kIndex> static ZetBool GetSocketValue(ZetTransportSocket *socket, int32_t *value) {
        *value = OfSocket(socket)->values[kIndex];
        return ZET_TRUE;
    }
    template <int kIndex> static ZetBool SetSocketValue(ZetTransportSocket *socket, int32_t value) {
        OfSocket(socket)->values[kIndex] = value;
        return ZET_TRUE;
    }

    // Connection entries.
    static int32_t GetState(ZetTransportConnection *connection) { return Of(connection)->state; }
    static void ShutDown(ZetTransportConnection *connection) { Of(connection)->shutDown = true; }
    static ZetBool SendMsg(ZetTransportConnection *connection, const ZetSocketBuffer *buffers, ZetSizeT count) {
        Connection *c = Of(connection);
        ZetFakeTransport *self = c->owner;
        if (self->failSends_ > 0) {
            --self->failSends_;
            return ZET_FALSE;
        }
        if (c->destroyed || c->state != ZET_TRANSPORT_CONNECTION_CONNECTED)
            return ZET_FALSE;
        std::string message;
        for (ZetSizeT i = 0; i < count; ++i)
            message.append(static_cast<const char *>(buffers[i].data), buffers[i].length);
        c->sent.push_back(std::move(message));
        return ZET_TRUE;
    }
    static ZetBool Send(ZetTransportConnection *connection, const void *data, ZetSizeT length) {
        const ZetSocketBuffer one = {data, length};
        return SendMsg(connection, &one, 1);
    }
    static ZetBool GetConnectionLocal(ZetTransportConnection *connection, ZetTransportAddress *address) {
        return GetLocalAddress(&Of(connection)->socket->handle.table, address);
    }
    static ZetBool GetRemote(ZetTransportConnection *connection, ZetTransportAddress *address) {
        Connection *c = Of(connection);
        return ZetTransportAddressConstructFromSocketAddress(address, c->owner->get(), &c->remote) != nullptr;
    }
    static ZetSizeT GetAddressAsStr(ZetTransportConnection *connection, char *buffer, ZetSizeT size) {
        const int n = ZetSocketAddressGetAddressAsStr(&Of(connection)->remote, buffer, size);
        return n > 0 ? (ZetSizeT)n : 0;
    }
    template <int kIndex> static ZetBool GetConnectionValue(ZetTransportConnection *connection, int32_t *value) {
        *value = Of(connection)->values[kIndex];
        return ZET_TRUE;
    }
    template <int kIndex> static ZetBool SetConnectionValue(ZetTransportConnection *connection, int32_t value) {
        Of(connection)->values[kIndex] = value;
        return ZET_TRUE;
    }
    static ZetBool GetNoDelay(ZetTransportConnection *connection, ZetBool *flag) {
        *flag = Of(connection)->noDelay ? ZET_TRUE : ZET_FALSE;
        return ZET_TRUE;
    }
    static ZetBool SetNoDelay(ZetTransportConnection *connection, ZetBool flag) {
        Of(connection)->noDelay = flag != 0;
        return ZET_TRUE;
    }

    static constexpr ZetTransportSocketPlugIn kSocketTable = {
        Start,          Stop,           CreateConnection, DestroyConnection, GetLocalAddress, GetSocketValue<0>,
        SetSocketValue<0>, GetSocketValue<1>, SetSocketValue<1>, GetSocketValue<2>, SetSocketValue<2>, nullptr};
    static constexpr ZetTransportConnectionPlugIn kConnectionTable = {
        GetState,
        ShutDown,
        Send,
        SendMsg,
        GetConnectionLocal,
        GetRemote,
        GetAddressAsStr,
        GetConnectionValue<0>,
        SetConnectionValue<0>,
        GetConnectionValue<1>,
        SetConnectionValue<1>,
        GetConnectionValue<2>,
        SetConnectionValue<2>,
        GetNoDelay,
        SetNoDelay};

    ZetTransportPlugIn table_{};
    Self self_{};
    std::vector<std::unique_ptr<Socket>> sockets_;
    std::vector<std::unique_ptr<Connection>> connections_;
    size_t failSends_ = 0;
    uint16_t nextPort_ = 40000;
};
