// Two SCIP stacks back to back over the fake datagram transport on one test
// clock. Nothing moves until the test calls Pump, so all traffic runs on the
// test's thread in a known order. Release what you hold of a stack's dialogs
// before the pair goes.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Signaling/Scip/ZetScipSignaling.h"
#include "support/ZetFakeTransport.h"
#include "support/ZetFakeTransportPump.h"
#include "support/ZetTestClock.h"

class ZetScipStackPair {
  public:
    struct Side {
        ZetScipSignalingStack stack;
        std::string address;
        std::string uri; // "scip:<address>;transport=FAKE"
        bool built = false;
    };

    explicit ZetScipStackPair(ZetAllocator *allocator) : allocator_(allocator), timers(allocator) {
        timers.clock().driveMonotonicTime();
        registered_ = ZetTransportManagerRegisterTransport(ZetTransportManagerGetGlobal(), fake.get());
    }
    ~ZetScipStackPair() {
        for (ZetRemoteEntity *r : remotes_)
            ZetRemoteEntityRemoveReference(r);
        for (Side *s : {&a, &b})
            if (s->built)
                ZetScipSignalingStackDestruct(&s->stack);
        if (registered_)
            ZetTransportManagerUnregisterTransport(ZetTransportManagerGetGlobal(), fake.get());
    }
    ZetScipStackPair(const ZetScipStackPair &) = delete;
    ZetScipStackPair &operator=(const ZetScipStackPair &) = delete;

    // Builds, listens and starts both sides ("127.0.0.1:40000" and ":40001").
    void Start() {
        ASSERT_TRUE(registered_);
        ASSERT_TRUE(timers.constructed());
        Build(&a, "127.0.0.1:40000");
        Build(&b, "127.0.0.1:40001");
    }

    // Carries every datagram sent so far, and what the deliveries cause, until
    // quiet; safe to call again from inside a delivery.
    size_t Pump() {
        return pump_.Run(fake, [this](ZetTransportConnection *, const std::string &bytes, const std::string &from,
                                      const std::string &to) { fake.receivePacket(sockets_.at(to), bytes, from.c_str()); });
    }

    // Runs the clock in one-second steps, carrying traffic, while `more` holds (at most `seconds`).
    template <typename More> void RunWhile(More more, int seconds = 60) {
        for (int i = 0; i < seconds && more(); ++i) {
            timers.advance(1000000000LL);
            Pump();
        }
    }

    // from's remote entity for to, held until the pair goes.
    ZetRemoteEntity *Remote(Side *from, Side *to) {
        ZetTransportAddress address;
        EXPECT_NE(ZetTransportAddressConstructFromString(&address, fake.get(), to->address.c_str(), to->address.size()),
                  nullptr);
        ZetRemoteEntity *r =
            ZetProtocolStackGetRemoteByUri(&from->stack.protocolStack, to->uri.c_str(), fake.get(), &address);
        ZetTransportAddressDestruct(&address);
        if (r != nullptr)
            remotes_.push_back(r);
        return r;
    }

    ZetScipSignalingInterface *Interface(Side *s) { return ZetScipSignalingStackGetSignalingInterface(&s->stack); }

    Side a;
    Side b;
    ZetAllocator *allocator_;
    ZetTestTimerManager timers;
    ZetFakeTransport fake{ZetFakeTransport::Kind::kDatagram, true};

  private:
    ZetFakeTransportPump pump_;

  public:
    std::vector<std::string> &wire = pump_.wire; // every datagram carried, in order

  private:
    void Build(Side *s, const char *address) {
        s->address = address;
        s->uri = std::string("scip:") + address + ";transport=FAKE";
        ASSERT_NE(ZetScipSignalingStackConstruct(&s->stack, timers, allocator_), nullptr);
        s->built = true;
        ZetUri uri;
        ASSERT_NE(ZetUriConstructCStr(&uri, s->uri.c_str(), allocator_), nullptr);
        ZetTransportAddress local;
        ASSERT_NE(ZetTransportAddressConstructFromString(&local, fake.get(), address, strlen(address)), nullptr);
        EXPECT_TRUE(ZetScipSignalingStackAddListener(&s->stack, &uri, &local));
        ZetTransportAddressDestruct(&local);
        ZetUriDestruct(&uri);
        sockets_[address] = (*s->stack.protocolStack.listeners.begin)->socket;
        ASSERT_TRUE(ZetScipSignalingStackStart(&s->stack));
    }

    bool registered_ = false;
    std::map<std::string, ZetTransportSocket *> sockets_;
    std::vector<ZetRemoteEntity *> remotes_;
};
