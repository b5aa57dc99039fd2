// Real UDP or TLS sockets on loopback for SCIP stacks, served by one socket/timer
// loop thread: the transports, the test certificate (TLS) and the listeners.
// Stop it only after the stacks on it are destructed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Signaling/Scip/ZetScipSignaling.h"
#include "support/ZetTestCertificate.h"
#include "transport/ZetCsTls.h"
#include "transport/ZetCsTlsTransport.h"
#include "transport/ZetSocketTimerLoop.h"
#include "transport/ZetTcpTransport.h"
#include "transport/ZetUdpTransport.h"

// Brings up a socket loop and one transport, UDP or TLS over TCP, for stacks under test. Start
// comes first; Listen then gives a stack a listener and reports its port, and PeerAddress turns
// that into an address another stack can send to. Stop takes everything down in reverse. The
// transport is registered with the global manager, so it is visible to the whole process while
// running.
class ZetScipLoopback {
  public:
    // The loop and the transport, registered under "UDP" or "TLS".
    void Start(bool tls, ZetAllocator *allocator) {
        tls_ = tls;
        allocator_ = allocator;
        ASSERT_TRUE(ZetCsTlsInitialize());
        // Set as soon as the step has succeeded, so that Stop can undo it even if a later
        // assertion leaves Start early. loopUp_ works the same way.
        tlsUp_ = true;
        ASSERT_NE(ZetSocketTimerLoopConstruct(&loop_, "ScipLoop", 0, allocator), nullptr);
        loopUp_ = true;
        ZetSocketEngine *engine = ZetSocketTimerLoopGetSocketEngine(&loop_);
        if (tls) {
            certificate_ = std::make_unique<ZetTestCertificate>();
            ASSERT_TRUE(certificate_->made);
            ASSERT_NE(ZetTcpTransportConstruct(&tcp_, engine, allocator), nullptr);
            // The TLS transport runs on top of the TCP transport, which must therefore exist first
            // and be destructed after it.
            ASSERT_NE(ZetCsTlsTransportConstruct(&tlsTransport_, nullptr, ZetTcpTransportGetTransport(&tcp_), allocator),
                      nullptr);
            transport_ = ZetCsTlsTransportGetTransport(&tlsTransport_);
        } else {
            ASSERT_NE(ZetUdpTransportConstruct(&udp_, engine, allocator), nullptr);
            transport_ = ZetUdpTransportGetTransport(&udp_);
        }
        ASSERT_TRUE(ZetTransportManagerRegisterTransport(ZetTransportManagerGetGlobal(), transport_));
    }
    void Stop() {
        // Unregistering comes first, so that no new lookup finds the transport, and then the loop
        // is stopped. Only then may the transports go, since the loop thread serves their sockets.
        if (transport_ != nullptr)
            ZetTransportManagerUnregisterTransport(ZetTransportManagerGetGlobal(), transport_);
        if (loopUp_)
            ZetSocketTimerLoopStop(&loop_);
        if (transport_ != nullptr && tls_) {
            ZetCsTlsTransportDestruct(&tlsTransport_);
            ZetTcpTransportDestruct(&tcp_);
        } else if (transport_ != nullptr) {
            ZetUdpTransportDestruct(&udp_);
        }
        // Cleared together with the flags below, so a second Stop finds nothing left to do.
        transport_ = nullptr;
        if (loopUp_)
            ZetSocketTimerLoopDestruct(&loop_);
        loopUp_ = false;
        if (tlsUp_)
            ZetCsTlsUninitialize();
        tlsUp_ = false;
        certificate_.reset();
    }
    ZetTimerManager *timers() { return ZetSocketTimerLoopGetTimerManager(&loop_); }
    ZetTransport *transport() { return transport_; }
    // scip:<name>.loop;transport=UDP or TLS
    std::string Uri(const char *name) const { return std::string("scip:") + name + ".loop;transport=" + (tls_ ? "TLS" : "UDP"); }

    // The stack's listener on 127.0.0.1 (any port) under `uri`; its bound address in *bound.
    void Listen(ZetScipSignalingStack *stack, const std::string &uri, ZetSocketAddress *bound) {
        // Port 0 lets the system pick a free port, so runs in parallel do not collide.
        ZetSocketAddress any;
        ZetSocketAddressConstructFromString(&any, "127.0.0.1:0");
        ZetTransportAddress local;
        ZetTransportAddressConstructFromSocketAddress(&local, transport_, &any);
        if (tls_) {
            ZetString cert, key;
            ZetStringConstructCStr(&cert, (certificate_->dir + "/cert.pem").c_str(), allocator_);
            ZetStringConstructCStr(&key, (certificate_->dir + "/key.pem").c_str(), allocator_);
            EXPECT_TRUE(ZetCsTlsTransportAddressSetTlsInfo(&local, &cert, &key, nullptr, &cert, ZET_FALSE, ZET_TRUE));
            ZetStringDestruct(&cert);
            ZetStringDestruct(&key);
        }
        ZetUri parsed;
        ASSERT_NE(ZetUriConstructCStr(&parsed, uri.c_str(), allocator_), nullptr);
        // EXPECT and not ASSERT, so that the two destruct calls below are still reached on
        // failure.
        EXPECT_TRUE(ZetScipSignalingStackAddListener(stack, &parsed, &local));
        ZetUriDestruct(&parsed);
        ZetTransportAddressDestruct(&local);
        ZetTransportAddress mine;
        // Reads back the port that was chosen. It looks at the stack's first listener, so a stack
        // should get only one through here.
        ASSERT_TRUE(ZetTransportSocketGetLocalAddress((*stack->protocolStack.listeners.begin)->socket, &mine));
        *bound = mine.socketAddress;
        ZetTransportAddressDestruct(&mine);
    }
    // A peer's listener address, naming the host its TLS certificate proves.
    void PeerAddress(ZetTransportAddress *to, const ZetSocketAddress &bound) {
        // The address alone is enough for UDP. For TLS the host name is set too, because the peer
        // is reached by a numeric address that does not carry the certificate's name. The caller
        // destructs `to`.
        ZetTransportAddressConstructFromSocketAddress(to, transport_, &bound);
        if (tls_)
            ZetStringAssignCStr(
                &static_cast<ZetCsTlsTransportAddressData *>(ZetTransportAddressGetPlugInData(to))->hostName,
                "server.test");
    }

  private:
    ZetSocketTimerLoop loop_{};
    // Of the transports below, either this one or the TCP and TLS pair is constructed; tls_ tells
    // Stop which.
    ZetUdpTransport udp_{};
    ZetTcpTransport tcp_{};
    ZetCsTlsTransport tlsTransport_{};
    // Points into udp_ or tlsTransport_ of this object, and being non-null also marks that
    // transport as constructed.
    ZetTransport *transport_ = nullptr;
    std::unique_ptr<ZetTestCertificate> certificate_;
    ZetAllocator *allocator_ = nullptr;
    bool tls_ = false;
    bool tlsUp_ = false;
    bool loopUp_ = false;
};
