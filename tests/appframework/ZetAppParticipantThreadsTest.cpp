// Two participants on loopback SCIP stacks over the framework loop: one joins
// the other as it would join a router, both see the join acknowledged, and
// leaving is acknowledged on the leaving side and reported on the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "appframework/ZetAppFramework.h"
#include "appframework/ZetAppParticipant.h"
#include "support/ZetTestPeer.h"
#include "support/ZetTestWait.h"

namespace {

struct CallEnd {
    std::mutex lock;
    std::vector<std::string> seen;

    void add(const std::string &event) {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(event);
    }
    bool has(const std::string &event) {
        std::lock_guard<std::mutex> guard(lock);
        return std::find(seen.begin(), seen.end(), event) != seen.end();
    }
    std::vector<std::string> all() {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
};

void CallJoinAck(ZetAppParticipantHandle *, void *user) { static_cast<CallEnd *>(user)->add("join ack"); }
void CallJoinNAck(ZetAppParticipantHandle *, void *user) { static_cast<CallEnd *>(user)->add("join refused"); }
void CallLeaveAck(ZetAppParticipantHandle *, void *user) { static_cast<CallEnd *>(user)->add("leave ack"); }
void CallDisconnect(ZetAppParticipantHandle *, uint32_t flag, void *user) {
    static_cast<CallEnd *>(user)->add("disconnect " + std::to_string(flag));
}

class CallSide {
  public:
    explicit CallSide(ZetAllocator *allocator) : allocator_(allocator) {}
    ~CallSide() {
        if (handle != nullptr)
            ZetAppParticipantDestruct(&handle);
        if (built_) {
            ZetVector_ZetTransportAddressDestruct(&signaling_);
            ZetVector_ZetTransportAddressDestruct(&media_);
            ZetUriDestruct(&uri);
        }
    }
    CallSide(const CallSide &) = delete;
    CallSide &operator=(const CallSide &) = delete;

    void Build() {
        const uint16_t port = ZetTestPeerFreePort(SOCK_STREAM);
        ASSERT_NE(port, 0);
        const std::string address = "127.0.0.1:" + std::to_string(port);
        ASSERT_NE(ZetUriConstructCStr(&uri, ("scip:" + address + ";transport=TCP").c_str(), allocator_), nullptr);
        ZetVector_ZetTransportAddressConstructDefault(&signaling_, allocator_);
        ZetVector_ZetTransportAddressConstructDefault(&media_, allocator_);
        built_ = true;
        ZetTransportAddress a;
        ASSERT_NE(ZetTransportAddressConstructFromString(&a, ZetAppGetTcpTransport(), address.c_str(), address.size()),
                  nullptr);
        ZetVector_ZetTransportAddressPushBack(&signaling_, &a);
        ZetTransportAddressDestruct(&a);
        ASSERT_NE(ZetTransportAddressConstructFromString(&a, ZetAppGetUdpTransport(), "127.0.0.1:0", 11), nullptr);
        a.flags |= ZET_TRANSPORT_ADDRESS_DEFAULT_CANDIDATE;
        ZetVector_ZetTransportAddressPushBack(&media_, &a);
        ZetTransportAddressDestruct(&a);
        ASSERT_EQ(ZetAppParticipantConstructEx(&handle, "Side", &uri, &signaling_, &media_, ZET_TRUE, nullptr, 0,
                                               ZET_FALSE, nullptr, nullptr, &events),
                  &handle);
        ZetAppParticipantSetJoinAckCallback(&handle, CallJoinAck);
        ZetAppParticipantSetJoinNAckCallback(&handle, CallJoinNAck);
        ZetAppParticipantSetLeaveAckCallback(&handle, CallLeaveAck);
        ZetAppParticipantSetRemoteDisconnectCallback(&handle, CallDisconnect);
    }

    ZetAppParticipantHandle handle = nullptr;
    ZetUri uri{};
    CallEnd events;

  private:
    ZetAllocator *allocator_;
    ZetVector_ZetTransportAddress signaling_{};
    ZetVector_ZetTransportAddress media_{};
    bool built_ = false;
};

} // namespace

TEST(AppParticipantThreads, JoinIsAcknowledgedOnBothSidesAndLeaveOnTheLeavingSide) {
    ASSERT_TRUE(ZetAppFrameworkInitialize());
    {
        CallSide caller(ZetAllocatorGetDefault());
        CallSide router(ZetAllocatorGetDefault());
        caller.Build();
        router.Build();
        ASSERT_TRUE(ZetAppParticipantSetExpectedRouter(&router.handle, &caller.uri));

        ASSERT_TRUE(ZetAppParticipantJoin(&caller.handle, &router.uri));
        EXPECT_TRUE(ZetTestWaitUntil([&] { return caller.events.has("join ack") && router.events.has("join ack"); }));

        EXPECT_TRUE(ZetAppParticipantLeave(&caller.handle));
        EXPECT_TRUE(ZetTestWaitUntil([&] { return caller.events.has("leave ack"); }));
        EXPECT_TRUE(ZetTestWaitUntil([&] { return router.events.has("disconnect 0"); }));
        EXPECT_EQ(caller.events.all(), (std::vector<std::string>{"join ack", "leave ack"}));
    }
    ZetAppFrameworkUninitialize();
}
