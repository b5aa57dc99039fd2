// Two protocol stacks on one shared fake transport, with a pump that carries
// what either sends to the other (datagrams to the addressed socket, stream
// bytes over an accepted connection paired with the sender's), on one test
// clock. Requests are answered by a handler the test sets.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Os/ZetRandom.h"
#include "ProtocolStack/ZetProtocolStack.h"
#include "support/ZetFakeTransport.h"
#include "support/ZetFakeTransportPump.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "support/ZetTestWait.h"

// Times are counted in nanoseconds: a millisecond is 1000000 of them, and kZetS comes to
// 1000000000.
inline constexpr ZetTime kZetMs = 1000000;
inline constexpr ZetTime kZetS = 1000 * kZetMs;

// A test calls Build first, since SetUp creates no stack. Send then starts a request on one side
// and Pump delivers it; Handle answers on the other side, and Responded stores the outcome in
// `results`. References collected in `owned` keep remotes alive until Release.
class ZetStackPair : public ::testing::Test {
  public:
    struct Side {
        ZetProtocolStack stack;
        ZetTransportSocket *socket = nullptr;
        std::string uri;
        ZetStackPair *pair = nullptr;
        // Set as soon as the stack is constructed, so TearDown destructs only stacks that exist,
        // also when a test never calls Build or a later step of BuildSide fails.
        bool built = false;
        // Answers a request payload; returning "-" keeps the transaction for the test.
        std::function<std::string(const std::string &)> answer = [](const std::string &p) {
            return "<r>" + p + "</r>";
        };
        bool keep = true; // the handler holds every remote it meets, as an owner would
        std::vector<std::string> requests;
        // Requests answered with "-", in order of arrival. Index 0 is the first one kept, which
        // need not be the first entry of `requests`.
        std::vector<std::pair<ZetRemoteEntity *, ZetTransaction *>> held;
    };

  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetProtocolStackInitialize());
        ASSERT_TRUE(timers.constructed());
        timers.clock().driveMonotonicTime();
        // The source gets a pointer to randomByte, so a test that changes the byte later changes
        // what is drawn from then on.
        ZetRandomSetTestSource(Fill, &randomByte);
    }
    void TearDown() override {
        // References on remotes are dropped while their stacks still exist.
        Release();
        for (Side *s : {&a, &b})
            if (s->built)
                ZetProtocolStackDestruct(&s->stack);
        // The source points into this fixture and has to be unset before the fixture is destroyed.
        ZetRandomSetTestSource(nullptr, nullptr);
        ZetProtocolStackUninitialize();
    }

    // Both stacks, listening at 127.0.0.1:40000 (a) and :40001 (b); `tweak` edits the configuration.
    void Build(ZetFakeTransport::Kind kind, bool wholeMessages = false,
               std::function<void(ZetProtocolStackTransportConfig *)> tweak = nullptr) {
        // Datagram transports deliver whole messages, as UDP does.
        fake = std::make_unique<ZetFakeTransport>(kind, wholeMessages || kind == ZetFakeTransport::Kind::kDatagram);
        ZetProtocolStackTransportConfig config;
        if (kind == ZetFakeTransport::Kind::kStream)
            ZetProtocolStackTransportConfigConstructReliable(&config);
        else
            ZetProtocolStackTransportConfigConstructUnreliable(&config);
        // Runs after the defaults are filled in, so it can override single fields; both sides then
        // get the same edited configuration.
        if (tweak)
            tweak(&config);
        BuildSide(&a, "127.0.0.1:40000", config);
        BuildSide(&b, "127.0.0.1:40001", config);
    }
    void BuildSide(Side *s, const char *uri, const ZetProtocolStackTransportConfig &config) {
        s->uri = uri;
        s->pair = this;
        // Passing `s` as user data is what lets Handle find the side, and through `pair` the
        // fixture, that a request belongs to.
        ASSERT_NE(ZetProtocolStackConstruct(&s->stack, timers, s, allocator), nullptr);
        s->built = true;
        ZetProtocolStackSetRequestHandler(&s->stack, Handle);
        ASSERT_TRUE(ZetProtocolStackAddTransport(&s->stack, fake->get(), &config));
        ZetTransportAddress local;
        ASSERT_NE(ZetTransportAddressConstructFromString(&local, fake->get(), uri, strlen(uri)), nullptr);
        s->socket = ZetProtocolStackAddListener(&s->stack, uri, fake->get(), &local);
        // The address is destructed before the socket is checked, so a failed check does not leave
        // it behind.
        ZetTransportAddressDestruct(&local);
        ASSERT_NE(s->socket, nullptr);
        // Deliver looks sockets up by address text, so the key must be spelled exactly as the pump
        // reports the destination.
        sockets[uri] = s->socket;
        ASSERT_TRUE(ZetProtocolStackStart(&s->stack));
    }

    // from's remote entity for to, with one reference the fixture drops at the end.
    ZetRemoteEntity *Remote(Side *from, Side *to) {
        ZetRemoteEntity *r = ZetProtocolStackGetRemoteByUri(&from->stack, to->uri.c_str(), fake->get(), nullptr);
        if (r != nullptr)
            owned.push_back(r);
        return r;
    }
    // Holds the stack's remote for a peer that reached it, so it stays for the test.
    ZetRemoteEntity *Keep(Side *at, Side *peer) {
        ZetRemoteEntity *r = ZetProtocolStackGetRemote(&at->stack, peer->uri.c_str());
        if (r != nullptr)
            owned.push_back(r);
        return r;
    }
    // A test may call this early to let remotes go; the list is cleared, so the call in TearDown
    // then drops nothing twice.
    void Release() {
        for (ZetRemoteEntity *r : owned)
            ZetRemoteEntityRemoveReference(r);
        owned.clear();
    }

    ZetTransaction *Send(ZetRemoteEntity *r, const std::string &payload) {
        ZetRequest request;
        ZetRequestConstructCStr(&request, payload.c_str(), 0, allocator);
        ZetTransaction *t = ZetRemoteEntitySendRequest(r, &request, Responded, this);
        // The local request ends here, whatever became of the send; the outcome arrives later
        // through Responded, with this fixture as its user data.
        ZetRequestDestruct(&request);
        return t;
    }
    // Answers a request kept by the handler.
    void Answer(Side *s, size_t index, const std::string &payload) {
        // An index past the end throws. Answered entries stay in the list, so the indices of the
        // others do not shift.
        auto [r, t] = s->held.at(index);
        ZetResponse response;
        ZetResponseConstructCStr(&response, payload.c_str(), 0, allocator);
        EXPECT_TRUE(ZetRemoteEntitySendResponse(r, t, &response));
        ZetResponseDestruct(&response);
    }

    // Carries every message sent so far, and what the deliveries cause, until quiet.
    size_t Pump() {
        return pump.Run(*fake, [this](ZetTransportConnection *c, const std::string &bytes, const std::string &from,
                                      const std::string &to) { Deliver(c, bytes, from, to); });
    }
    void Deliver(ZetTransportConnection *c, const std::string &bytes, const std::string &from, const std::string &to) {
        if (fake->get()[0]->datagram) {
            fake->receivePacket(sockets.at(to), bytes, from.c_str());
            return;
        }
        // The reference into the map stays valid when the reverse entry is inserted below, because
        // std::map does not move its elements.
        ZetTransportConnection *&peer = peers[c];
        if (peer == nullptr) {
            peer = fake->accept(sockets.at(to), from.c_str());
            ASSERT_NE(peer, nullptr);
            // The pair is stored in both directions, so a reply sent on the accepted connection
            // reaches the sender's own connection instead of opening another.
            peers[peer] = c;
        }
        // Bytes for a connection that has already been destroyed are dropped.
        if (!fake->destroyed(peer))
            fake->receive(peer, bytes);
    }
    // The packet documents on the wire, frame headers taken off stream messages.
    std::vector<std::string> Packets() const {
        std::vector<std::string> all;
        // Only a pure stream transport has the 8 leading bytes cut, so a 20-byte message yields
        // 12; anything shorter than 8 bytes is returned whole.
        for (const std::string &w : wire)
            all.push_back(fake->get()[0]->stream && !fake->get()[0]->packet && w.size() >= 8 ? w.substr(8) : w);
        return all;
    }
    std::vector<std::string> Results() {
        std::lock_guard<std::mutex> lock(mutex);
        return results;
    }
    void WaitDestructed(size_t count) {
        // Waits for at least `count`, counted over everything captured in the log, not just what
        // follows this call.
        EXPECT_TRUE(ZetTestWaitUntil([&] { return Destructed() >= count; }));
    }
    size_t Destructed() {
        size_t n = 0;
        // rfind with position 0 is a prefix test: the text further inside a message does not
        // count.
        for (const auto &e : log.entries())
            n += e.message.rfind("Destructing remote = ", 0) == 0 ? 1 : 0;
        return n;
    }

    static ZetBool Handle(ZetProtocolStack *, ZetRemoteEntity *remote, ZetTransaction *t, const ZetRequest *request,
                          void *userData) {
        auto *s = static_cast<Side *>(userData);
        const std::string payload = ZetRequestGetContentCStr(request);
        s->requests.push_back(payload);
        auto &owned = s->pair->owned;
        // Both sides share `owned`; a remote already listed there gets no further reference,
        // however many requests it brings.
        if (s->keep && std::find(owned.begin(), owned.end(), remote) == owned.end()) {
            ZetRemoteEntityAddReference(remote);
            owned.push_back(remote);
        }
        const std::string answer = s->answer(payload);
        // No response goes out here; the transaction stays open until the test calls Answer.
        if (answer == "-") {
            s->held.emplace_back(remote, t);
            return ZET_TRUE;
        }
        ZetResponse response;
        ZetResponseConstructCStr(&response, answer.c_str(), 0, s->pair->allocator);
        ZetRemoteEntitySendResponse(remote, t, &response);
        ZetResponseDestruct(&response);
        return ZET_TRUE;
    }
    static void Responded(ZetTransaction *, const ZetResponse *response, void *userData) {
        auto *self = static_cast<ZetStackPair *>(userData);
        std::lock_guard<std::mutex> lock(self->mutex);
        // A request that ends without a response still leaves one entry, "null".
        self->results.push_back(response != nullptr ? ZetResponseGetContentCStr(response) : "null");
    }
    static ZetBool Fill(void *context, uint8_t *buffer, ZetSizeT length) {
        for (ZetSizeT i = 0; i < length; ++i)
            buffer[i] = *static_cast<uint8_t *>(context);
        return ZET_TRUE;
    }

    ZetLogCapture log;
    ZetTestAllocator allocator;
    // Must be declared after `allocator`, which it is built from: members are constructed in this
    // order and destroyed in reverse.
    ZetTestTimerManager timers{allocator};
    uint8_t randomByte = 0; // ids start at 1
    std::unique_ptr<ZetFakeTransport> fake;
    Side a;
    Side b;
    std::vector<ZetRemoteEntity *> owned;
    std::map<std::string, ZetTransportSocket *> sockets;
    std::map<ZetTransportConnection *, ZetTransportConnection *> peers;
    ZetFakeTransportPump pump;
    // An alias, not a copy: clearing it clears the pump's own record.
    std::vector<std::string> &wire = pump.wire;
    std::mutex mutex;
    std::vector<std::string> results;
};
