// What the media session tests share: the client module held up per suite, a
// loopback UDP network on one socket engine with every timer on a test clock,
// local connection descriptions on 127.0.0.1, and a session built on them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Os/ZetTimer.h"
#include "client/ZetClient.h"
#include "client/ZetClientMediaSession.h"
#include "client/ZetClientReceiver.h"
#include "client/ZetClientSender.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "transport/ZetSocketEngine.h"
#include "transport/ZetUdpTransport.h"

namespace ZetClientTest {

constexpr ZetTime kMs = 1000000;
constexpr ZetTime kSecond = 1000 * kMs;

// Sockets served on the test thread; timers on a hand-moved clock.
class Network {
  public:
    explicit Network(ZetAllocator *allocator) : timers_(allocator) {
        ZetSocketEngineConstruct(&engine_, allocator);
        ZetUdpTransportConstruct(&udp_, &engine_, allocator);
    }
    ~Network() {
        ZetUdpTransportDestruct(&udp_);
        ZetSocketEngineDestruct(&engine_);
    }
    Network(const Network &) = delete;
    Network &operator=(const Network &) = delete;

    ZetTimerManager *timers() { return timers_; }
    ZetTestClock &clock() { return timers_.clock(); }
    ZetTransport *udp() { return ZetUdpTransportGetTransport(&udp_); }

    void pump() {
        for (int i = 0; i < 1000 && ZetSocketEngineExecute(&engine_, 0) != ZET_SOCKET_ENGINE_TIMEOUT; ++i) {
        }
    }
    // Moves the clock from one expiry to the next up to delta, serving sockets in between.
    void advance(ZetTime delta) {
        ZetTestClock &clock = timers_.clock();
        const ZetTime target = clock.now() + delta;
        for (;;) {
            pump();
            const ZetTime next = ZetTimerManagerRunDue(timers_);
            pump();
            if (next == ZET_TIME_INFINITE || next > target)
                break;
            clock.set(std::max(next, clock.now()));
        }
        clock.set(target);
        ZetTimerManagerRunDue(timers_);
        pump();
    }
    bool runUntil(const std::function<bool()> &done, ZetTime limit = 20 * kSecond) {
        for (ZetTime elapsed = 0; !done() && elapsed < limit; elapsed += 5 * kMs)
            advance(5 * kMs);
        return done();
    }

  private:
    ZetTestTimerManager timers_;
    ZetSocketEngine engine_{};
    ZetUdpTransport udp_{};
};

// RTP and RTCP components on 127.0.0.1 (any port), the first address the default candidate.
inline void Describe(ZetConnection *c, ZetMediaType type, ZetTransport *udp, ZetAllocator *allocator,
                     const std::vector<std::pair<uint32_t, const char *>> &formats = {}) {
    ZetConnectionConstruct(c, type + 1, type, ZET_CONNECTION_PROFILE_AVPF, allocator);
    for (uint32_t componentType : {ZET_COMPONENT_TYPE_RTP, ZET_COMPONENT_TYPE_RTCP}) {
        ZetComponent component;
        ZetComponentConstruct(&component, componentType, nullptr, allocator);
        ZetTransportAddress a;
        ZetTransportAddressConstructFromString(&a, udp, "127.0.0.1:0", 11);
        a.flags |= ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE;
        ZetComponentAddAddress(&component, &a);
        ZetTransportAddressDestruct(&a);
        ZetConnectionAddComponent(c, &component);
        ZetComponentDestruct(&component);
    }
    if (!formats.empty()) {
        ZetVector_ZetMedia list;
        ZetVector_ZetMediaConstructDefault(&list, allocator);
        for (const auto &[payloadType, name] : formats) {
            ZetMedia m;
            ZetMediaConstruct(&m, payloadType, name, allocator);
            m.clockRate = 90000;
            ZetVector_ZetMediaPushBack(&list, &m);
            ZetMediaDestruct(&m);
        }
        ZetConnectionSetReceiveMedia(c, &list);
        ZetVector_ZetMediaDestruct(&list);
    }
}

// A source description; secondary 0 means none.
struct Source {
    ZetSource source{};
    Source(ZetAllocator *a, ZetMediaType type, uint32_t id, uint32_t secondary = 0, const char *name = "") {
        ZetSourceConstruct(&source, type, id, a);
        if (secondary != 0) {
            source.secondaryId = secondary;
            source.secondaryIdPresent = ZET_TRUE;
        }
        ZetStringAssignCStr(&source.name, name);
    }
    ~Source() { ZetSourceDestruct(&source); }
    const ZetSource *get() const { return &source; }
};

// The client module up for a whole suite.
class ModuleSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(ZetClientInitialize()); }
    static void TearDownTestSuite() { ZetClientUninitialize(); }
};

} // namespace ZetClientTest
