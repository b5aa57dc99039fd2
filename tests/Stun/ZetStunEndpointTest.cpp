/*
 * Drives a STUN endpoint through a fake transport and a hand-advanced clock, so that
 * retransmission times, timeouts and replies can be checked to the millisecond. The endpoint sends
 * through the fake connection, which records bytes and time in the fake socket; incoming data goes
 * the other way, from Deliver through the receiver that the endpoint registered when it started
 * the socket. The endpoint's callbacks find the fixture through userData and append to its lists,
 * which the tests then inspect. A test must call Open before it sends or delivers anything, and
 * time moves only when it advances the timer manager. Teardown closes what Open made and checks
 * that no connection or allocated block is left.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Os/ZetLog.h"
#include "Os/ZetRandom.h"
#include "Stun/ZetStun.h"
#include "Stun/ZetStunEndpoint.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "ZetStunTestModule.h"
#include "support/ZetTestClock.h"
#include "transport/ZetTransportAddress.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Clock units per millisecond. Tests multiply by it to advance the clock, and SendTimes divides by
// it.
constexpr ZetTime kMs = 1000000;

// A transport without sockets: sends are recorded with the time they were
// made, and the test delivers packets and stream bytes through the receiver.
struct FakeSocket;

// The table pointer has to stay the first member: the object is handed out cast to
// ZetTransportConnection, whose users reach the functions through that first pointer, and the
// functions cast it back.
struct FakeConnection {
    const ZetTransportConnectionPlugIn *table;
    FakeSocket *socket;
    void *userData;
};

// One recorded send, with the raw clock reading; SendTimes makes it relative to the start of the
// clock.
struct Sent {
    Bytes bytes;
    ZetTime time;
};

// Stands in for a transport socket under the same layout rule, table first. Open fills in table
// and clock before the endpoint is constructed, since starting the socket and sending rely on
// them.
struct FakeSocket {
    const ZetTransportSocketPlugIn *table;
    ZetTransportReceiver *receiver = nullptr;
    ZetTimerManager *clock = nullptr;
    std::vector<Sent> sent;
    // While set, sends fail and leave nothing in sent.
    bool failSends = false;
    // Raised by CreateConnection and lowered by DestroyConnection; TearDown expects it back at
    // zero.
    int liveConnections = 0;
};

// Keeps the receiver, which is the only way for Deliver to reach the endpoint. SocketStop clears
// it again, so a delivery to a stopped socket fails its assertion instead of calling a stale
// pointer.
ZetBool SocketStart(ZetTransportSocket *socket, ZetTransportReceiver *receiver) {
    reinterpret_cast<FakeSocket *>(socket)->receiver = receiver;
    return ZET_TRUE;
}
void SocketStop(ZetTransportSocket *socket) { reinterpret_cast<FakeSocket *>(socket)->receiver = nullptr; }

// Declared ahead because kSocketTable names it before its body appears.
ZetTransportConnection *CreateConnection(ZetTransportSocket *socket, const ZetTransportAddress *, void *userData,
                                         int32_t *status);
void DestroyConnection(ZetTransportSocket *socket, ZetTransportConnection *connection) {
    --reinterpret_cast<FakeSocket *>(socket)->liveConnections;
    delete reinterpret_cast<FakeConnection *>(connection);
}

// Joins the buffers into one record, so a message sent in pieces, such as a length prefix and its
// payload, shows up as a single entry in sent.
ZetBool ConnectionSendMsg(ZetTransportConnection *connection, const ZetSocketBuffer *buffers, ZetSizeT count) {
    FakeSocket *s = reinterpret_cast<FakeConnection *>(connection)->socket;
    if (s->failSends)
        return ZET_FALSE;
    Bytes bytes;
    for (ZetSizeT i = 0; i < count; ++i)
        bytes.insert(bytes.end(), static_cast<const uint8_t *>(buffers[i].data),
                     static_cast<const uint8_t *>(buffers[i].data) + buffers[i].length);
    s->sent.push_back({bytes, ZetTimerManagerGetTime(s->clock)});
    return ZET_TRUE;
}
// Wraps the data as a single buffer so that both send entries share the failure switch and the
// recording.
ZetBool ConnectionSend(ZetTransportConnection *connection, const void *data, ZetSizeT length) {
    const ZetSocketBuffer buffer = {data, length};
    return ConnectionSendMsg(connection, &buffer, 1);
}

// The entries are positional, so their order must follow the plug-in struct. Only the two send
// functions are filled in; an endpoint that called any other entry would jump through a null
// pointer.
const ZetTransportConnectionPlugIn kConnectionTable = {
    nullptr, nullptr, ConnectionSend, ConnectionSendMsg, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr,        nullptr,           nullptr, nullptr, nullptr,
};
const ZetTransportSocketPlugIn kSocketTable = {
    SocketStart, SocketStop, CreateConnection, DestroyConnection, nullptr, nullptr,
    nullptr,     nullptr,    nullptr,          nullptr,           nullptr, nullptr,
};

// Reports the connection as connected at once, so requests go out without a connect phase. The
// object is owned by the endpoint's connection until DestroyConnection deletes it.
ZetTransportConnection *CreateConnection(ZetTransportSocket *socket, const ZetTransportAddress *, void *userData,
                                         int32_t *status) {
    auto *s = reinterpret_cast<FakeSocket *>(socket);
    ++s->liveConnections;
    *status = ZET_TRANSPORT_CONNECTION_CONNECTED;
    return reinterpret_cast<ZetTransportConnection *>(new FakeConnection{&kConnectionTable, s, userData});
}

// This table and the next differ in their name and flags only. The flags steer the endpoint as
// well as Deliver, which picks the packet or the stream path by datagram.
const ZetTransportPlugIn kUdpTable = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, "UDP",   0,       1,       0};
const ZetTransportPlugIn kTcpTable = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, "TCP",   1,       0,       0};

// One message as OnMessage saw it. The context is null for a request, and the packetInfo pointer
// is kept only to be compared by address.
struct Received {
    ZetStunMessage message; // a copy the test owns (re-decoded from the packet)
    Bytes packet;
    void *context;
    const ZetSocketListenerPacketInfo *packetInfo;
    ZetStunConnection *connection;
};

struct Completion {
    int32_t status;
    void *context;
    ZetTime time;
};

// The fixture passes itself as userData, and the static callbacks cast it back to record what
// happened.
class StunEndpoint : public ::testing::Test {
  protected:
    // Builds the endpoint on the chosen table and opens one connection to a fixed remote address,
    // which the fake never contacts. The transport handle is a pointer to transportTable_, so that
    // member must live as long as the endpoint. A password is optional and becomes the endpoint's
    // local one.
    void Open(const ZetTransportPlugIn *table, const char *password = nullptr) {
        transportTable_ = table;
        transport_ = &transportTable_;
        socket_.table = &kSocketTable;
        socket_.clock = timers_;
        ASSERT_NE(ZetStunEndpointConstruct(&ep_, transport_, reinterpret_cast<ZetTransportSocket *>(&socket_),
                                           ZET_TRUE, password, password ? strlen(password) : 0, OnMessage,
                                           OnNonStun, OnComplete, nullptr, nullptr, OnClosed, timers_, this,
                                           allocator_),
                  nullptr);
        open_ = true;
        ZetSocketAddress remote;
        ZetSocketAddressConstructFromString(&remote, "192.0.2.7:3478");
        ZetTransportAddressConstructFromSocketAddress(&remote_, transport_, &remote);
        int32_t status = 0;
        connection_ = ZetStunEndpointOpenConnection(&ep_, &remote_, nullptr, this, &status);
        ASSERT_NE(connection_, nullptr);
        EXPECT_EQ(status, ZET_TRANSPORT_CONNECTION_CONNECTED);
    }
    // Closes the connection before destructing its endpoint, then counts what is left. One test
    // also calls this by hand between rounds and resets open_ itself, so the second run does not
    // close things twice.
    void TearDown() override {
        if (open_) {
            ZetStunEndpointCloseConnection(&ep_, connection_);
            ZetStunEndpointDestruct(&ep_);
            ZetTransportAddressDestruct(&remote_);
            EXPECT_EQ(socket_.liveConnections, 0);
        }
        // These copies hold memory from allocator_, so they must go before the block count is
        // compared.
        for (Received &r : received_)
            ZetStunMessageDestruct(&r.message);
        received_.clear();
        EXPECT_EQ(allocator_.liveBlocks(), baseline_); // only the timer manager's
    }

    // Copies the packet and decodes it afresh, so that tests can look at the message after the
    // callback has returned.
    static void OnMessage(ZetStunEndpoint *ep, ZetStunMessage *message, const ZetDataBuffer *packet,
                          ZetStunConnection *connection, void *, void *context,
                          const ZetSocketListenerPacketInfo *packetInfo) {
        auto *self = static_cast<StunEndpoint *>(ep->userData);
        Received r;
        r.packet = Bytes(packet->data, packet->data + packet->length);
        ZetBool built;
        ZetDataBuffer own;
        ZetDataBufferConstruct(&own, r.packet.data(), r.packet.size(), self->allocator_);
        ZetStunMessageConstructFromBuffer(&r.message, &own, ZET_FALSE, &built, self->allocator_);
        ZetDataBufferDestruct(&own);
        r.context = context;
        r.packetInfo = packetInfo;
        r.connection = connection;
        // The entry is copied member by member and the local one is not destructed, so the
        // vector's entry is the one that owns the message and TearDown frees it.
        self->received_.push_back(r);
        // Answers from inside the callback, while the endpoint's own message and connection are at
        // hand. The response is thus already in socket_.sent when Deliver returns.
        if (self->answer_)
            self->Answer(message, connection);
    }
    static void OnNonStun(ZetStunEndpoint *ep, const uint8_t *data, ZetSizeT length, ZetStunConnection *, void *,
                          const ZetSocketListenerPacketInfo *packetInfo) {
        auto *self = static_cast<StunEndpoint *>(ep->userData);
        self->nonStun_.push_back(Bytes(data, data + length));
        self->nonStunInfo_ = packetInfo;
    }
    // Stamps the completion with the test clock, which lets the timeout tests check the exact
    // moment.
    static void OnComplete(ZetStunEndpoint *ep, int32_t status, void *context) {
        auto *self = static_cast<StunEndpoint *>(ep->userData);
        self->completions_.push_back({status, context, self->timers_.now()});
    }
    static void OnClosed(ZetStunEndpoint *ep, ZetStunConnection *, void *) {
        ++static_cast<StunEndpoint *>(ep->userData)->closed_;
    }

    // Answers a Binding request with the mapped address, as a server does.
    void Answer(ZetStunMessage *request, ZetStunConnection *connection) {
        ZetStunMessage response;
        ASSERT_NE(ZetStunMessageConstructResponse(&response, ZET_STUN_CLASS_SUCCESS_RESPONSE, request, allocator_),
                  nullptr);
        ZetSocketAddress mapped;
        // A fixed address that differs from the remote one, so a test that decodes it knows it
        // came from this attribute.
        ZetSocketAddressConstructFromString(&mapped, "198.51.100.9:61000");
        ZetStunAttribute a;
        ZetStunAttributeConstructXorMappedAddress(&a, &mapped, &request->transactionId, allocator_);
        ZetStunMessageAddAttribute(&response, &a);
        ZetStunAttributeDestruct(&a);
        EXPECT_TRUE(ZetStunEndpointSendResponse(&ep_, &response, connection, ZET_FALSE));
        ZetStunMessageDestruct(&response);
    }

    // A Binding request with MESSAGE-INTEGRITY under key (when given).
    void Request(ZetStunMessage *m, const char *key = nullptr) {
        // Constructs into the caller's message, which the caller must destruct.
        ASSERT_NE(ZetStunMessageConstruct(m, ZET_STUN_METHOD_BINDING, ZET_STUN_CLASS_REQUEST, allocator_), nullptr);
        ZetStunAttribute user;
        ZetStunAttributeConstructGeneric_(&user, ZET_STUN_ATTRIBUTE_USERNAME, "a:b", 3, allocator_);
        ZetStunMessageAddAttribute(m, &user);
        ZetStunAttributeDestruct(&user);
        // Comes after USERNAME because MESSAGE-INTEGRITY covers only the attributes before it.
        if (key != nullptr)
            ZetStunMessageAddMessageIntegrity(m, key, strlen(key), ZET_FALSE, allocator_);
    }

    // The encoded response to request, with MESSAGE-INTEGRITY under key when given.
    Bytes Response(const ZetStunMessage *request, const char *key) {
        ZetStunMessage response;
        // Built from the request, so it carries the same transaction ID, which is what the
        // endpoint matches on.
        ZetStunMessageConstructResponse(&response, ZET_STUN_CLASS_SUCCESS_RESPONSE, request, allocator_);
        if (key != nullptr)
            ZetStunMessageAddMessageIntegrity(&response, key, strlen(key), ZET_FALSE, allocator_);
        // Starts empty and is filled by the encoder. The bytes are copied out before the buffer is
        // destructed.
        ZetDataBuffer out = {nullptr, nullptr, 0, 0};
        ZetStunMessageEncode(&response, &out, allocator_);
        Bytes bytes(out.data, out.data + out.length);
        ZetDataBufferDestruct(&out);
        ZetStunMessageDestruct(&response);
        return bytes;
    }

    // Hands bytes to the endpoint as the transport would.
    void Deliver(const Bytes &bytes, const ZetTransportAddress *source = nullptr) {
        ZetTransportReceiver *receiver = socket_.receiver;
        ASSERT_NE(receiver, nullptr);
        // A datagram comes with a source address, remote_ unless the test gives another, and with
        // packetInfo_. Stream bytes belong to connection_ instead, so source has no effect there
        // and no packet info is passed.
        if (transportTable_->datagram)
            (*receiver)->processPacket(receiver, reinterpret_cast<ZetTransportSocket *>(&socket_), bytes.data(),
                                       bytes.size(), transport_, source != nullptr ? source : &remote_,
                                       &packetInfo_);
        else
            (*receiver)->processData(receiver, connection_->connection, connection_, bytes.data(), bytes.size(),
                                     nullptr, nullptr);
    }

    // Gives send times in whole milliseconds since the clock's start; the division drops any
    // fraction.
    std::vector<ZetTime> SendTimes() const {
        std::vector<ZetTime> times;
        for (const Sent &s : socket_.sent)
            times.push_back((s.time - ZetTestClock::kStart) / kMs);
        return times;
    }

    ZetTestAllocator allocator_;
    ZetTestTimerManager timers_{allocator_};
    // Must stay declared after timers_: members are initialised in order, and this count has to
    // include the blocks the timer manager already holds.
    const size_t baseline_ = allocator_.liveBlocks();
    const ZetTransportPlugIn *transportTable_ = nullptr;
    ZetTransport *transport_ = nullptr;
    FakeSocket socket_;
    ZetStunEndpoint ep_;
    bool open_ = false;
    ZetTransportAddress remote_;
    ZetStunConnection *connection_ = nullptr;
    // Its contents do not matter; tests check that this very address reaches the callbacks.
    ZetSocketListenerPacketInfo packetInfo_{};
    // Makes OnMessage reply to what it receives. It is off by default, so other tests see only the
    // endpoint's own sends.
    bool answer_ = false;
    std::vector<Received> received_;
    std::vector<Bytes> nonStun_;
    const ZetSocketListenerPacketInfo *nonStunInfo_ = nullptr;
    std::vector<Completion> completions_;
    int closed_ = 0;
};

// The gaps between sends start at 100 ms and double up to 3200 ms, which puts the seventh and last
// send at 6300 ms. A final wait of 1600 ms then ends the transaction at 7900 ms.
TEST_F(StunEndpoint, UdpRequestRetransmitsOnScheduleThenTimesOut) {
    Open(&kUdpTable);
    ZetStunMessage request;
    Request(&request);
    int32_t status = -1;
    int context = 0;
    ASSERT_TRUE(ZetStunEndpointSendRequest(&ep_, &request, connection_, nullptr, 0, &context, &status));
    // Stops 1 ms short of the deadline, so the next step proves that the timeout comes neither
    // early nor late.
    timers_.advance(7899 * kMs);
    EXPECT_EQ(SendTimes(), (std::vector<ZetTime>{0, 100, 300, 700, 1500, 3100, 6300}));
    EXPECT_TRUE(completions_.empty());
    timers_.advance(1 * kMs);
    ASSERT_EQ(completions_.size(), 1u);
    EXPECT_EQ(completions_[0].status, ZET_STUN_REQUEST_TIMED_OUT);
    EXPECT_EQ(completions_[0].context, &context);
    EXPECT_EQ(completions_[0].time - ZetTestClock::kStart, 7900 * kMs);
    // Retransmissions must repeat the first send byte for byte, including the transaction ID, or a
    // late response could not be matched.
    for (const Sent &s : socket_.sent)
        EXPECT_EQ(s.bytes, socket_.sent[0].bytes);
    ZetStunMessageDestruct(&request);
}

// A stream delivers reliably, so the request goes out only once, yet the wait lasts as long as the
// whole UDP schedule: 7900 ms.
TEST_F(StunEndpoint, TcpRequestIsSentOnceAndTimesOutAfterStreamWait) {
    Open(&kTcpTable);
    ZetStunMessage request;
    Request(&request);
    int32_t status = -1;
    ASSERT_TRUE(ZetStunEndpointSendRequest(&ep_, &request, connection_, nullptr, 0, nullptr, &status));
    timers_.advance(7899 * kMs);
    EXPECT_TRUE(completions_.empty());
    timers_.advance(1 * kMs);
    EXPECT_EQ(SendTimes(), (std::vector<ZetTime>{0}));
    ASSERT_EQ(completions_.size(), 1u);
    EXPECT_EQ(completions_[0].status, ZET_STUN_REQUEST_TIMED_OUT);
    EXPECT_EQ(completions_[0].time - ZetTestClock::kStart, 7900 * kMs);
    ZetStunMessageDestruct(&request);
}

TEST_F(StunEndpoint, MatchingResponseEndsTheTransactionWithItsContext) {
    Open(&kUdpTable);
    ZetStunMessage request;
    Request(&request, "peer-password");
    int32_t status;
    int context = 0;
    // The password given here, 13 characters long, is the one the response's integrity is checked
    // with.
    ASSERT_TRUE(ZetStunEndpointSendRequest(&ep_, &request, connection_, "peer-password", 13, &context, &status));
    timers_.advance(300 * kMs); // third transmission
    ASSERT_EQ(socket_.sent.size(), 3u);

    // A response with the right transaction ID but a bad integrity value is dropped without ending
    // the transaction. The clock then moves from 300 to 700 ms, where the fourth send is due.
    Deliver(Response(&request, "wrong-password"));
    EXPECT_TRUE(received_.empty());
    timers_.advance(400 * kMs);
    EXPECT_EQ(socket_.sent.size(), 4u); // the transaction goes on

    // Matched by transaction ID alone, whatever address it comes from.
    ZetSocketAddress elsewhere;
    ZetSocketAddressConstructFromString(&elsewhere, "203.0.113.5:9");
    ZetTransportAddress other;
    ZetTransportAddressConstructFromSocketAddress(&other, transport_, &elsewhere);
    Deliver(Response(&request, "peer-password"), &other);
    ZetTransportAddressDestruct(&other);
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0].context, &context);
    EXPECT_EQ(received_[0].packetInfo, &packetInfo_);
    Deliver(Response(&request, "peer-password")); // a duplicate matches nothing now
    EXPECT_EQ(received_.size(), 1u);
    // Goes well past the 7900 ms deadline: an answered transaction neither sends again nor reports
    // a completion, and the stop call finds nothing to stop.
    timers_.advance(10000 * kMs);
    EXPECT_EQ(socket_.sent.size(), 4u);
    EXPECT_TRUE(completions_.empty());
    EXPECT_FALSE(ZetStunEndpointStopRequest(&ep_, &request.transactionId));
    ZetStunMessageDestruct(&request);
}

TEST_F(StunEndpoint, DuplicateTransactionIdIsRefusedWithoutSending) {
    Open(&kUdpTable);
    ZetStunMessage request;
    Request(&request);
    int32_t status;
    ASSERT_TRUE(ZetStunEndpointSendRequest(&ep_, &request, connection_, nullptr, 0, nullptr, &status));
    // The same message carries the same transaction ID, and the first transaction is still
    // pending.
    EXPECT_FALSE(ZetStunEndpointSendRequest(&ep_, &request, connection_, nullptr, 0, nullptr, &status));
    EXPECT_EQ(socket_.sent.size(), 1u);
    ZetStunMessageDestruct(&request);
}

TEST_F(StunEndpoint, FailedFirstTransmissionReportsStatusOne) {
    Open(&kUdpTable);
    socket_.failSends = true;
    ZetStunMessage request;
    Request(&request);
    int32_t status = -1;
    // When the first send fails, the caller learns it from the return value and status alone. No
    // transaction stays behind, so there is nothing to stop and no completion follows.
    EXPECT_FALSE(ZetStunEndpointSendRequest(&ep_, &request, connection_, nullptr, 0, nullptr, &status));
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(ZetStunEndpointStopRequest(&ep_, &request.transactionId));
    EXPECT_TRUE(completions_.empty());
    ZetStunMessageDestruct(&request);
}

TEST_F(StunEndpoint, ManualRetransmissionUsesUpATransmission) {
    Open(&kUdpTable);
    ZetStunMessage request;
    Request(&request);
    int32_t status;
    ASSERT_TRUE(ZetStunEndpointSendRequest(&ep_, &request, connection_, nullptr, 0, nullptr, &status));
    // The extra send takes the second place in the schedule without moving the timer already set
    // for 100 ms. That timer makes the third send, after which the wait is 400 ms instead of 200,
    // so the next one falls at 500 ms.
    EXPECT_TRUE(ZetStunEndpointRetransmitRequest(&ep_, &request.transactionId));
    timers_.advance(100 * kMs);
    EXPECT_EQ(SendTimes(), (std::vector<ZetTime>{0, 0, 100}));
    timers_.advance(399 * kMs);
    EXPECT_EQ(socket_.sent.size(), 3u);
    timers_.advance(1 * kMs);
    EXPECT_EQ(SendTimes(), (std::vector<ZetTime>{0, 0, 100, 500}));
    timers_.advance(10000 * kMs);
    // The total is still seven sends, the manual one included.
    EXPECT_EQ(socket_.sent.size(), 7u);
    ASSERT_EQ(completions_.size(), 1u);
    EXPECT_FALSE(ZetStunEndpointRetransmitRequest(&ep_, &request.transactionId));
    ZetStunMessageDestruct(&request);
}

TEST_F(StunEndpoint, StopAndStopAll) {
    Open(&kUdpTable);
    // Returns false when there was nothing to stop, here and again once all requests are gone.
    EXPECT_FALSE(ZetStunEndpointStopAllRequests(&ep_));
    ZetStunMessage requests[3];
    int contexts[3];
    for (int i = 0; i < 3; ++i) {
        Request(&requests[i]);
        int32_t status;
        ASSERT_TRUE(ZetStunEndpointSendRequest(&ep_, &requests[i], connection_, nullptr, 0, &contexts[i], &status));
    }
    // A stop reports the completion before it returns, with the context of the request it ended.
    EXPECT_TRUE(ZetStunEndpointStopRequest(&ep_, &requests[0].transactionId));
    ASSERT_EQ(completions_.size(), 1u);
    EXPECT_EQ(completions_[0].status, ZET_STUN_REQUEST_STOPPED);
    EXPECT_EQ(completions_[0].context, &contexts[0]);
    EXPECT_FALSE(ZetStunEndpointStopRequest(&ep_, &requests[0].transactionId));

    EXPECT_TRUE(ZetStunEndpointStopAllRequests(&ep_));
    ASSERT_EQ(completions_.size(), 3u);
    // Only the status is checked for these two, so the test does not depend on the order in which
    // they are stopped.
    for (size_t i = 1; i < 3; ++i)
        EXPECT_EQ(completions_[i].status, ZET_STUN_REQUEST_STOPPED);
    EXPECT_FALSE(ZetStunEndpointStopAllRequests(&ep_));
    timers_.advance(10000 * kMs);
    // One send for each request: stopped requests are not retransmitted.
    EXPECT_EQ(socket_.sent.size(), 3u);
    for (ZetStunMessage &m : requests)
        ZetStunMessageDestruct(&m);
}

TEST_F(StunEndpoint, MalformedRequestIsAnsweredWithSignedErrorResponse) {
    Open(&kUdpTable, "local-password");
    ZetLogCapture capture("all");
    Bytes bad = {0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                 0x00, 0x24, 0x00, 0x03, 1, 2, 3, 0};
    // The endpoint answers this request itself; it never reaches OnMessage.
    Deliver(bad);
    EXPECT_TRUE(received_.empty());
    ASSERT_EQ(socket_.sent.size(), 1u);
    ZetDataBuffer packet;
    ZetDataBufferConstruct(&packet, socket_.sent[0].bytes.data(), socket_.sent[0].bytes.size(), allocator_);
    ZetStunMessage response;
    ZetBool built;
    ASSERT_NE(ZetStunMessageConstructFromBuffer(&response, &packet, ZET_TRUE, &built, allocator_), nullptr);
    // In STUN, 0x0111 is the type of a Binding error response.
    EXPECT_EQ(response.type, 0x0111);
    // Skips the first 4 and the last 8 of the 28 bytes, leaving 16 that the response must echo
    // unchanged: the magic cookie and the transaction ID.
    EXPECT_EQ(Bytes(response.transactionId.data, response.transactionId.data + 16), Bytes(bad.begin() + 4, bad.end() - 8));
    const ZetStunAttribute *error = ZetStunMessageFindAttribute(&response, ZET_STUN_ATTRIBUTE_ERROR_CODE);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(ZetStunAttributeGetError(error)->code, 400);
    // The error response is signed with the password given to Open, which is 14 characters long.
    EXPECT_TRUE(ZetStunMessageCheckMessageIntegrity(&response, &packet, "local-password", 14));
    ZetStunMessageDestruct(&response);
    ZetDataBufferDestruct(&packet);
}

TEST_F(StunEndpoint, NonStunBytesReachTheirCallbackWithPacketInfo) {
    Open(&kUdpTable);
    // A STUN message starts with two zero bits. The first byte here, 0x80, has the top bit set, so
    // the packet is passed on as something else.
    const Bytes rtp = {0x80, 0x60, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    Deliver(rtp);
    ASSERT_EQ(nonStun_.size(), 1u);
    EXPECT_EQ(nonStun_[0], rtp);
    EXPECT_EQ(nonStunInfo_, &packetInfo_);
    EXPECT_TRUE(received_.empty());
}

TEST_F(StunEndpoint, RequestsReachTheUserWhoAnswersThroughTheConnection) {
    // Both rounds share one fixture, so everything the first leaves behind must be reset at the
    // end of the loop body.
    for (const ZetTransportPlugIn *table : {&kUdpTable, &kTcpTable}) {
        SCOPED_TRACE(table->typeName);
        Open(table);
        answer_ = true;
        ZetStunMessage request;
        Request(&request);
        ZetDataBuffer wire = {nullptr, nullptr, 0, 0};
        ZetStunMessageEncode(&request, &wire, allocator_);
        const Bytes bytes(wire.data, wire.data + wire.length);
        ZetDataBufferDestruct(&wire);
        if (table->stream) {
            // Split across reads: the own STUN framer joins the message.
            Deliver(Bytes(bytes.begin(), bytes.begin() + 7));
            EXPECT_TRUE(received_.empty());
            Deliver(Bytes(bytes.begin() + 7, bytes.end()));
        } else {
            Deliver(bytes);
        }
        ASSERT_EQ(received_.size(), 1u);
        // A request belongs to no transaction of this endpoint, so there is no context to hand
        // over.
        EXPECT_EQ(received_[0].context, nullptr);
        EXPECT_EQ(received_[0].packet, bytes);
        ASSERT_EQ(socket_.sent.size(), 1u);
        ZetDataBuffer answer;
        ZetDataBufferConstruct(&answer, socket_.sent[0].bytes.data(), socket_.sent[0].bytes.size(), allocator_);
        ZetStunMessage response;
        ZetBool built;
        ASSERT_NE(ZetStunMessageConstructFromBuffer(&response, &answer, ZET_TRUE, &built, allocator_), nullptr);
        // In STUN, 0x0101 is the type of a Binding success response.
        EXPECT_EQ(response.type, 0x0101);
        ZetSocketAddress mapped;
        ZetSocketAddressConstructFromString(&mapped, "198.51.100.9:61000");
        EXPECT_TRUE(ZetSocketAddressEqual(
            ZetStunAttributeGetSocketAddress(ZetStunMessageFindAttribute(&response, 0x0020)), &mapped));
        ZetStunMessageDestruct(&response);
        ZetDataBufferDestruct(&answer);
        ZetStunMessageDestruct(&request);
        // Closes this round's endpoint and clears received_, so the next Open starts afresh. open_
        // is cleared by hand afterwards, or the final TearDown would close the same connection
        // again.
        TearDown();
        open_ = false;
        // TearDown leaves the recorded sends alone; without this the next round would count two.
        socket_.sent.clear();
        answer_ = false;
    }
}

TEST_F(StunEndpoint, TcpFramerSwapCarriesMediaWithLengthPrefix) {
    Open(&kTcpTable);
    const uint8_t media[3] = {7, 8, 9};
    // The connection starts with the endpoint's own STUN framer, which refuses data that is not
    // STUN.
    EXPECT_FALSE(ZetStunConnectionSend(&ep_, media, sizeof media, connection_));
    ZetRtpStreamFramer rtp;
    ASSERT_NE(ZetRtpStreamFramerConstruct(&rtp, ZET_TRUE, allocator_), nullptr);
    ASSERT_TRUE(ZetStunEndpointSetConnectionFramer(&ep_, connection_, &rtp.baseFramer));
    EXPECT_TRUE(ZetStunConnectionSend(&ep_, media, sizeof media, connection_));
    ASSERT_EQ(socket_.sent.size(), 1u);
    // The RTP framer puts a two-byte length, high byte first, before the data: 0, 3 for three
    // bytes.
    EXPECT_EQ(socket_.sent[0].bytes, (Bytes{0, 3, 7, 8, 9}));
    // Back to the own STUN framer: media is refused again.
    ASSERT_TRUE(ZetStunEndpointSetConnectionFramer(&ep_, connection_, nullptr));
    EXPECT_FALSE(ZetStunConnectionSend(&ep_, media, sizeof media, connection_));
    // Destructed only after the connection has gone back to its own framer, because the connection
    // refers to this local object while it is set.
    ZetRtpStreamFramerDestruct(&rtp);
}

TEST_F(StunEndpoint, BrokenStunStreamIsReportedAsClosed) {
    Open(&kTcpTable);
    ZetLogCapture capture("all");
    // On a stream, bytes that cannot start a STUN message leave no way to find the next message
    // boundary, so the endpoint gives up on the connection rather than skipping ahead.
    Deliver({0x80, 0x01, 0x00, 0x00});
    EXPECT_EQ(closed_, 1);
    EXPECT_EQ(capture.count(ZET_LOG_LEVEL_WARNING, "Error unframing received data"), 1u);
    // The connection object outlives the closed report: it is only marked, and TearDown still has
    // to close it.
    EXPECT_EQ(connection_->mode, (uint32_t)ZET_STUN_CONNECTION_CLOSED);
    Deliver({0x00, 0x01, 0x00, 0x00}); // dropped
    EXPECT_TRUE(received_.empty());
}

} // namespace
