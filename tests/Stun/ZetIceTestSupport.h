// ICE test bed: real UDP and TCP transports on 127.0.0.1 served by one socket
// engine pumped on the test thread, and a timer manager on a hand-moved clock
// that every session uses (pacing, retransmissions, refreshes, keepalives).
// IceTestAgent is one side of a call: a session plus streams whose callbacks
// are recorded. Two agents on one network talk to each other over loopback.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Os/ZetTime.h"
#include "Stun/ZetIce.h"
#include "Stun/ZetIceInternal.h"
#include "ZetStunTestModule.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "transport/ZetTcpTransport.h"
#include "transport/ZetUdpTransport.h"

struct ZetIceTestModule : ::testing::Environment {
    void SetUp() override {
        ASSERT_TRUE(ZetTimeInitialize());
        ASSERT_TRUE(ZetIceInitialize());
    }
    void TearDown() override { ZetIceUninitialize(); }
};
inline const auto *const kZetIceTestModule = ::testing::AddGlobalTestEnvironment(new ZetIceTestModule);

constexpr ZetTime kIceMs = 1000000;
constexpr ZetTime kIceSeconds = 1000 * kIceMs;

class IceTestNetwork {
  public:
    explicit IceTestNetwork(ZetAllocator *allocator) : allocator_(allocator), timers_(allocator) {
        ZetSocketEngineConstruct(&engine_, allocator);
        ZetUdpTransportConstruct(&udp_, &engine_, allocator);
        ZetTcpTransportConstruct(&tcp_, &engine_, allocator);
    }
    ~IceTestNetwork() {
        ZetTcpTransportDestruct(&tcp_);
        ZetUdpTransportDestruct(&udp_);
        ZetSocketEngineDestruct(&engine_);
    }
    IceTestNetwork(const IceTestNetwork &) = delete;
    IceTestNetwork &operator=(const IceTestNetwork &) = delete;

    ZetAllocator *allocator() { return allocator_; }
    ZetTimerManager *timers() { return timers_; }
    ZetTestTimerManager &testTimers() { return timers_; }
    ZetTime now() const { return timers_.now(); }
    ZetTransport *udp() { return ZetUdpTransportGetTransport(&udp_); }
    ZetTransport *tcp() { return ZetTcpTransportGetTransport(&tcp_); }

    // Serves the sockets until none is ready (loopback delivers at once); the clock stays.
    void pump() {
        for (int i = 0; i < 1000 && ZetSocketEngineExecute(&engine_, 0) != ZET_SOCKET_ENGINE_TIMEOUT; ++i) {
        }
    }
    // Waits up to `realDuration` of wall time for sockets (a peer in another process).
    void pumpFor(ZetTime realDuration) {
        ZetSocketEngineExecute(&engine_, ZetTimeGetCurrentMonotonicTime() + realDuration);
        pump();
    }
    // Moves the virtual clock by delta from one timer expiry to the next,
    // serving sockets in between, so long idle stretches cost nothing.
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
    // Advances in steps until done() holds or the virtual limit passes; returns done().
    bool runUntil(const std::function<bool()> &done, ZetTime limit = 10 * kIceSeconds, ZetTime step = 5 * kIceMs) {
        for (ZetTime elapsed = 0; !done() && elapsed < limit; elapsed += step)
            advance(step);
        return done();
    }

    // An interface address on 127.0.0.1 (any port) for the transport.
    void loopback(ZetTransportAddress *address, ZetTransport *transport, bool defaultInterface = false,
                  const char *ip = "127.0.0.1:0") {
        ZetSocketAddress socketAddress;
        ZetSocketAddressConstructFromString(&socketAddress, ip);
        ZetTransportAddressConstructFromSocketAddress(address, transport, &socketAddress);
        if (defaultInterface)
            address->flags |= ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE;
    }

  private:
    ZetAllocator *allocator_;
    ZetTestTimerManager timers_;
    ZetSocketEngine engine_{};
    ZetUdpTransport udp_{};
    ZetTcpTransport tcp_{};
};

// One stream with everything its callbacks reported.
struct IceTestStream {
    ZetIceMediaStream stream{};
    bool constructed = false;
    int gatheringReports = 0; // calls with done true
    bool gatheringSuccess = false;
    int checkingReports = 0;
    bool checkingSuccess = false;
    std::vector<std::pair<uint32_t, std::string>> received; // component, bytes
    std::vector<uint32_t> closedComponents;

    static void OnReceive(ZetIceMediaStream *, uint32_t component, const uint8_t *data, ZetSizeT length,
                          const ZetSocketListenerPacketInfo *, void *userData) {
        static_cast<IceTestStream *>(userData)->received.emplace_back(
            component, std::string(reinterpret_cast<const char *>(data), length));
    }
    static void OnClosed(ZetIceMediaStream *, uint32_t component, void *userData) {
        static_cast<IceTestStream *>(userData)->closedComponents.push_back(component);
    }
    static void OnGathered(ZetIceMediaStream *, ZetBool done, ZetBool success, void *userData) {
        if (!done)
            return;
        auto *self = static_cast<IceTestStream *>(userData);
        ++self->gatheringReports;
        self->gatheringSuccess = success != 0;
    }
    static void OnChecked(ZetIceMediaStream *, ZetBool success, void *userData) {
        auto *self = static_cast<IceTestStream *>(userData);
        ++self->checkingReports;
        self->checkingSuccess = success != 0;
    }

    bool startGathering() { return ZetIceMediaStreamStartAddressGathering(&stream, OnGathered, this) != 0; }
    bool startChecking() { return ZetIceMediaStreamStartConnectivityChecking(&stream, OnChecked, this) != 0; }
    ZetIceComponent *component(uint32_t number) { return ZetIceMediaStreamGetComponent(&stream, number); }
};

// One side of a call: a session (controlling, offer/answer known by default) and its streams.
class IceTestAgent {
  public:
    explicit IceTestAgent(IceTestNetwork &network, bool controlling = true) : network_(network) {
        constructed_ =
            ZetIceMultimediaSessionConstruct(&session_, network.timers(), network.allocator()) != nullptr;
        if (constructed_)
            ZetIceMultimediaSessionSetRole(&session_, controlling ? ZET_TRUE : ZET_FALSE, ZET_TRUE);
    }
    ~IceTestAgent() {
        for (auto &s : streams_)
            if (s->constructed)
                ZetIceMediaStreamDestruct(&s->stream);
        streams_.clear();
        if (constructed_)
            ZetIceMultimediaSessionDestruct(&session_);
    }
    IceTestAgent(const IceTestAgent &) = delete;
    IceTestAgent &operator=(const IceTestAgent &) = delete;

    bool constructed() const { return constructed_; }
    ZetIceMultimediaSession *session() { return &session_; }

    // A stream with `components` components on one interface per transport
    // (loopback UDP when none is given), at ips[i] when given. Null when
    // construction failed.
    IceTestStream *addStream(uint32_t components, std::vector<ZetTransport *> transports = {},
                             bool firstIsDefault = true, const std::vector<const char *> &ips = {}) {
        if (transports.empty())
            transports.push_back(network_.udp());
        transports.resize(std::max(transports.size(), ips.size()), transports.back());
        ZetVector_ZetTransportAddress addresses;
        ZetVector_ZetTransportAddressConstructDefault(&addresses, network_.allocator());
        for (size_t i = 0; i < transports.size(); ++i) {
            ZetTransportAddress address;
            network_.loopback(&address, transports[i], firstIsDefault && i == 0,
                              i < ips.size() ? ips[i] : "127.0.0.1:0");
            ZetVector_ZetTransportAddressPushBack(&addresses, &address);
            ZetTransportAddressDestruct(&address);
        }
        auto probe = std::make_unique<IceTestStream>();
        probe->constructed =
            ZetIceMediaStreamConstruct(&probe->stream, components, &session_, &addresses, IceTestStream::OnReceive,
                                       IceTestStream::OnClosed, probe.get(), network_.allocator()) != nullptr;
        ZetVector_ZetTransportAddressDestruct(&addresses);
        if (!probe->constructed)
            return nullptr;
        streams_.push_back(std::move(probe));
        return streams_.back().get();
    }

    // Gives `to` this agent's credentials and candidates of every component (stream by stream).
    static bool Signal(IceTestStream *from, IceTestStream *to) {
        const char *fragment = nullptr, *password = nullptr;
        ZetBool lite = ZET_FALSE;
        ZetIceMediaStreamGetLocalIceState(&from->stream, &fragment, &password, &lite);
        if (!ZetIceMediaStreamSetRemoteIceState(&to->stream, fragment, password, lite))
            return false;
        for (uint32_t c = 1; c <= ZetIceMediaStreamGetNumComponents(&from->stream); ++c) {
            ZetVector_ZetTransportAddress candidates;
            ZetVector_ZetTransportAddressConstructDefault(&candidates, from->stream.allocator);
            bool ok = ZetIceMediaStreamGetLocalCandidates(&from->stream, c, &candidates, ZET_TRUE) &&
                      ZetIceMediaStreamSetRemoteAddresses(&to->stream, c, &candidates);
            ZetVector_ZetTransportAddressDestruct(&candidates);
            if (!ok)
                return false;
        }
        return true;
    }

  private:
    IceTestNetwork &network_;
    ZetIceMultimediaSession session_{};
    bool constructed_ = false;
    std::vector<std::unique_ptr<IceTestStream>> streams_;
};
