// What the transport tests share: a receiver that records every callback, a
// bounded pump of a socket engine, and a free loopback port. The recorder's
// callbacks may run on a loop thread: they record under its lock, and a test on
// another thread reads through the locked accessors.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Os/ZetTime.h"
#include "transport/ZetSocketEngine.h"
#include "transport/ZetTransport.h"
#include "transport/ZetTransportAddress.h"

// Events are "new", "connected", "connect failed" and "closed", in order. New
// connections are accepted with the recorder as their user data unless reject
// is set. A hook runs after its callback is recorded, except onPacket, which
// runs first so a test that sees the datagram counted also sees its effect.
class ZetTransportRecorder {
  public:
    ZetTransportRecorder() = default;
    ZetTransportRecorder(const ZetTransportRecorder &) = delete;
    ZetTransportRecorder &operator=(const ZetTransportRecorder &) = delete;

    ZetTransportReceiver *get() { return &hook_.table; }

    std::vector<std::string> events;
    std::vector<ZetTransportConnection *> accepted;
    std::map<ZetTransportConnection *, std::string> data; // stream bytes per connection
    std::string stream;                                  // every connection's stream bytes in arrival order
    std::vector<std::string> datagrams;                  // "source|bytes|numeric" or "source|bytes|name"
    int connectResult = -1;                              // 1 or 0 from the last ConnectComplete
    bool reject = false;
    std::function<void(ZetTransportConnection *)> onNew;     // after an accepted NewConnection
    std::function<void(ZetTransportConnection *)> onConnect; // after ConnectComplete
    std::function<void(ZetTransportConnection *)> onData;
    std::function<void()> onPacket;

    bool has(const std::string &event) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string &e : events)
            if (e == event)
                return true;
        return false;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return datagrams.size();
    }
    std::string datagram(size_t i) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return datagrams.at(i);
    }

  private:
    struct Hook {
        ZetTransportReceiver table; // first: the hook is the receiver
        ZetTransportRecorder *self;
    };
    static ZetTransportRecorder *Of(ZetTransportReceiver *r) { return reinterpret_cast<Hook *>(r)->self; }

    static void *NewConnection(ZetTransportReceiver *r, ZetTransportSocket *, ZetTransportConnection *c,
                               ZetTransport *) {
        ZetTransportRecorder *self = Of(r);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->events.push_back("new");
            if (self->reject)
                return nullptr;
            self->accepted.push_back(c);
        }
        if (self->onNew)
            self->onNew(c);
        return self;
    }
    static void ConnectComplete(ZetTransportReceiver *r, ZetTransportConnection *c, void *, ZetBool success) {
        ZetTransportRecorder *self = Of(r);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->events.push_back(success ? "connected" : "connect failed");
            self->connectResult = success ? 1 : 0;
        }
        if (self->onConnect)
            self->onConnect(c);
    }
    static void Closed(ZetTransportReceiver *r, ZetTransportConnection *, void *) {
        ZetTransportRecorder *self = Of(r);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->events.push_back("closed");
    }
    static void Data(ZetTransportReceiver *r, ZetTransportConnection *c, void *, const uint8_t *bytes,
                     ZetSizeT length, void *reserved, const ZetSocketListenerPacketInfo *) {
        ZetTransportRecorder *self = Of(r);
        EXPECT_EQ(reserved, nullptr);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->data[c].append(reinterpret_cast<const char *>(bytes), length);
            self->stream.append(reinterpret_cast<const char *>(bytes), length);
        }
        if (self->onData)
            self->onData(c);
    }
    static void Packet(ZetTransportReceiver *r, ZetTransportSocket *, const uint8_t *bytes, ZetSizeT length,
                       ZetTransport *, const ZetTransportAddress *source, const ZetSocketListenerPacketInfo *) {
        ZetTransportRecorder *self = Of(r);
        if (self->onPacket)
            self->onPacket();
        char text[64];
        ZetTransportAddressGetAddressAsStr(source, text, sizeof text);
        const bool numeric = ZetTransportAddressGetSocketAddress(source) != nullptr;
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->datagrams.push_back(std::string(text) + "|" + std::string(reinterpret_cast<const char *>(bytes), length) +
                                  (numeric ? "|numeric" : "|name"));
    }
    static constexpr ZetTransportReceiverPlugIn kTable = {NewConnection, ConnectComplete, Closed, Data, Packet};

    Hook hook_{&kTable, this};
    mutable std::mutex mutex_;
};

// Runs engine steps, each waiting up to 5 ms for events, until done() holds;
// bounded so a fault fails the test instead of hanging it. done() may consume
// what it looks for: a true result is taken at once, never asked again.
template <class F> bool ZetTestPumpUntil(ZetSocketEngine *engine, F done, int rounds = 2000) {
    for (int i = 0; i < rounds; ++i) {
        if (done())
            return true;
        ZetSocketEngineExecute(engine, ZetTimeGetCurrentMonotonicTime() + 5000000);
    }
    return done();
}

