// The endpoint client over a real EMCP client whose connection manager speaks
// through the in-memory fake transport: the test plays the manager (reads the
// frames the endpoint sends, answers with framed documents), the heartbeat and
// acknowledgement time-outs run on a hand-moved clock, and random bytes come
// from a seam. Everything runs on the test's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Os/ZetMemory.h"
#include "Os/ZetRandom.h"
#include "conference-server/ZetCsEpClient.h"
#include "support/ZetFakeTransport.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "support/ZetTestPeer.h"
#include "support/ZetTestWait.h"

namespace epclient_test {

// ZetTime counts nanoseconds here, so every advance of the test clock is written as a multiple of
// this.
constexpr ZetTime kSecond = 1000000000LL;

// Holds a ZetString for the length of a scope, so that its address can be handed to the C
// interface. Pass &x.s and do not copy the object: an implicit copy would share the string's
// contents and both destructors would run on them.
struct Str {
    ZetString s;
    explicit Str(const std::string &text) { ZetStringConstructCStr(&s, text.c_str(), ZetAllocatorGetDefault()); }
    ~Str() { ZetStringDestruct(&s); }
};

// What the owner heard, and how it answers.
struct Owner {
    // One entry per callback in the order heard. Callbacks with a result append it as digits, so a
    // test can compare the whole history with one vector.
    std::vector<std::string> events;
    std::vector<std::pair<uint32_t, uint32_t>> statuses; // status, state
    // The answer that the two-step callbacks hand back through their Response calls. A test flips
    // it to play an owner that declines.
    bool accept = true;
    bool exitBeforeAnswer = false; // the state moves on before the owner answers
};
// Every callback gets the opaque pointer given to ZetCsEpClientConstruct, which is &owner_ in this
// fixture.
Owner *Of(void *o) { return static_cast<Owner *>(o); }

void StartUpdates(ZetCsEpClient *, void *o) { Of(o)->events.push_back("StartUpdates"); }
// Answers from within the callback, with the command context it was given. With exitBeforeAnswer
// set, the client is already Exiting when the response is made, so even an accepting answer goes
// out as a refusal.
void JoinConf(ZetCsEpClient *c, void *o, const ZetCsEmcpCommandContext *k, const ZetString *, const ZetString *,
              ZetBool, const ZetString *, const ZetString *, const ZetString *, const ZetDataBuffer *) {
    Of(o)->events.push_back("JoinConf");
    if (Of(o)->exitBeforeAnswer)
        ZetCsEpClientExit(c);
    ZetCsEpClientJoinConfResponse(c, k, Of(o)->accept);
}
void LeaveConf(ZetCsEpClient *, void *o) { Of(o)->events.push_back("LeaveConf"); }
void StartRing(ZetCsEpClient *c, void *o, const ZetCsEmcpCommandContext *k, const ZetString *, uint32_t,
               const ZetDataBuffer *) {
    Of(o)->events.push_back("StartRing");
    ZetCsEpClientStartRingResponse(c, k, Of(o)->accept);
}
void StopRing(ZetCsEpClient *, void *o) { Of(o)->events.push_back("StopRing"); }
void StartAlert(ZetCsEpClient *c, void *o, const ZetCsEmcpCommandContext *k, const ZetString *,
                const ZetDataBuffer *) {
    Of(o)->events.push_back("StartAlert");
    ZetCsEpClientStartAlertResponse(c, k, Of(o)->accept);
}
// The reason arrives as a number, not as the text of the document: a ReasonCode of Busy is
// recorded as "StopAlert 3".
void StopAlert(ZetCsEpClient *, void *o, uint32_t reason) { Of(o)->events.push_back("StopAlert " + std::to_string(reason)); }
// Fills in only the conference and the ringing flag and leaves the other outputs as the caller
// passed them. The "c9" set here is what a test looks for in the EndpointStatus response.
void EndpointStatus(ZetCsEpClient *, void *o, ZetString *conference, ZetString *, ZetBool *ringing, uint32_t *,
                    ZetBool *, uint32_t *) {
    Of(o)->events.push_back("EndpointStatus");
    ZetStringAssignCStr(conference, "c9");
    *ringing = ZET_TRUE;
}
void AppMsg(ZetCsEpClient *c, void *o, const ZetCsEmcpCommandContext *k, const ZetDataBuffer *) {
    Of(o)->events.push_back("AppMsg");
    ZetCsEpClientAppMsgResponse(c, k, Of(o)->accept, nullptr);
}
// The digit tells an answer from a time-out: 1 when the acknowledgement came, 0 when it did not.
void EndpointChangedAck(ZetCsEpClient *, void *o, void *, ZetBool received) {
    Of(o)->events.push_back("EndpointChangedAck " + std::to_string(received));
}
// Two digits, received then accepted. "10" is an acknowledgement that carried a refusal and "00"
// is a time-out, where nothing was received and so nothing was accepted.
void AppEventAck(ZetCsEpClient *, void *o, void *, ZetBool received, ZetBool accepted) {
    Of(o)->events.push_back("AppEventAck " + std::to_string(received) + std::to_string(accepted));
}
// Keeps the state along with the status, so that tests can check both as they stood when the owner
// was told.
void StatusChanged(ZetCsEpClient *, void *o, ZetCsEpClientStatus status, uint32_t state) {
    Of(o)->statuses.push_back({status, state});
}

// Initialised by position, so the order must follow the members of ZetCsEpClientCallbacks.
// StartUpdates, LeaveConf and StopRing have the same signature, and swapping them would compile
// without complaint.
const ZetCsEpClientCallbacks kCallbacks{StartUpdates, JoinConf,       LeaveConf, StartRing,          StopRing,
                                        StartAlert,   StopAlert,      EndpointStatus, AppMsg,        EndpointChangedAck,
                                        AppEventAck,  StatusChanged};

// Random bytes under the seam: zeros (no random skip) unless a test says otherwise.
uint32_t gRandom = 0;
// Repeats the four bytes of gRandom, lowest first, over the whole buffer. With gRandom at 1 an
// eight-byte request gets 1 0 0 0 1 0 0 0, so a little-endian reader of 32 bits sees exactly
// gRandom.
ZetBool Random(void *, uint8_t *buffer, ZetSizeT length) {
    for (ZetSizeT i = 0; i < length; ++i)
        buffer[i] = uint8_t(gRandom >> (8 * (i % 4)));
    return ZET_TRUE;
}

// A message from the manager. The id does the pairing: an acknowledgement must carry the id of the
// message it answers, while for a command any number will do and the endpoint's response repeats
// it.
std::string Document(uint32_t id, const std::string &content) {
    return "<EmcpMessage><Version>1.6.2</Version><SenderId>mgr</SenderId><MessageId>" + std::to_string(id) +
           "</MessageId>" + content + "</EmcpMessage>";
}

// Puts an eight-byte header before the document: four fixed bytes, then the length of the document
// alone, highest byte first. A document of 300 bytes gets the length bytes 0 0 1 44.
std::string Frame(const std::string &document) {
    // The braces make a string of four characters with both zeros kept. Built from a literal as a
    // C string it would end after the second character.
    std::string frame{'Z', 'E', 0, 0};
    for (int shift = 24; shift >= 0; shift -= 8)
        frame.push_back(char((document.size() >> shift) & 0xff));
    return frame + document;
}

// The documents in a run of frames.
std::vector<std::string> Unframe(const std::string &bytes) {
    std::vector<std::string> out;
    // Goes on only while a whole header is left, so an empty run gives no documents and a header
    // cut short at the end is ignored.
    for (size_t at = 0; at + 8 <= bytes.size();) {
        // The reverse of Frame: bytes 4 to 7 of the header, highest first, so 0 0 1 44 gives 256 +
        // 44 = 300.
        size_t length = 0;
        for (size_t i = 4; i < 8; ++i)
            length = length << 8 | uint8_t(bytes[at + i]);
        // substr stops at the end of the bytes, so a body cut short comes out shorter than its
        // header says. The step below then passes the end and the loop finishes.
        out.push_back(bytes.substr(at + 8, length));
        at += 8 + length;
    }
    return out;
}

// Reads the number that an answer must carry. The 11 is the length of the tag, and stoul stops at
// the "<" after the digits. Without a tag, as with the empty string LastSent gives when nothing
// was sent, the result is ~0u.
uint32_t IdOf(const std::string &document) {
    const size_t at = document.find("<MessageId>");
    return at == std::string::npos ? ~0u : uint32_t(std::stoul(document.substr(at + 11)));
}

// Holds one client with its fake link, clock and owner. Helpers build on each other: Build, then
// Started, then Joined, then Updating, each leaving the client one stage further on. Table-driven
// tests call TearDown and SetUp themselves between rows, so both must work repeatedly within one
// test. They leave owner_ and seen_ alone, which the rows reset, and the clock runs on from row to
// row.
class EpClient : public ::testing::Test {
  protected:
    // The test timer manager and random source go in before any client is built, so that the
    // heartbeat and time-outs of every client in the test follow the hand-moved clock.
    void SetUp() override {
        ASSERT_TRUE(ZetCsEpClientInitialize());
        ASSERT_TRUE(timers_.constructed());
        ZetCsEpClientSetTimerManagerForTest(timers_);
        ZetRandomSetTestSource(Random, nullptr);
        gRandom = 0;
    }
    // Undoes SetUp in reverse where order matters: the client goes first, while the timer manager
    // it was running on and the library are still there.
    void TearDown() override {
        if (built_)
            ZetCsEpClientDestruct(&client_);
        // TearDown may run again without a Build in between, as when a row fails early. Clearing
        // the mark keeps the client from being destructed twice.
        built_ = false;
        ZetRandomSetTestSource(nullptr, nullptr);
        ZetCsEpClientSetTimerManagerForTest(nullptr);
        ZetCsEmcpSetCompatibilityMode(ZET_CS_EMCP_MODE_CURRENT);
        ZetCsEpClientUninitialize();
    }

    // Constructs the client without starting it, so it is Idle afterwards. An ASSERT that fails in
    // here leaves only this helper, not the test that called it.
    void Build(uint32_t heartbeatTimeout = 0) {
        Str ep("ep-1"), name("Room");
        ASSERT_NE(ZetCsEpClientConstruct(&client_, nullptr, &ep.s, &name.s, nullptr, nullptr, heartbeatTimeout,
                                         nullptr, -1, ZET_FALSE, &kCallbacks, &owner_),
                  nullptr);
        built_ = true;
        // The transport is swapped after construction and before the start, since the first
        // connection is made when the client starts with an address. Later than that, the client
        // would already have used the real transport.
        client_.emcp.contactMgr.connectionManager.topTransport = fake_.get();
    }
    // Gives the client its manager. Called while Idle it only stores the address; called later it
    // restarts the registration, even though the address is the same each time.
    bool Address() {
        Str id("mgr"), address("127.0.0.1:17992");
        return ZetCsEpClientChangeNmAddress(&client_, &id.s, &address.s);
    }
    // The newest connection is the one in use. A restart or a new accept adds another, and from
    // then on Sent and Say work on that one.
    ZetTransportConnection *Connection() {
        const auto all = fake_.connections();
        return all.empty() ? nullptr : all.back();
    }
    // What the endpoint sent since the last call.
    std::vector<std::string> Sent() {
        ZetTransportConnection *c = Connection();
        if (c == nullptr)
            return {};
        // The fake returns everything ever sent on the connection, so what is new is found by
        // skipping the first seen_ documents.
        std::vector<std::string> all = Unframe(fake_.sentBytes(c));
        // seen_ belongs to one connection. When a newer one has fewer documents, say 2 against a
        // seen_ of 5, the minimum keeps the iterator in range and nothing is returned. Tests
        // therefore set seen_ to 0 when the connection changes.
        std::vector<std::string> fresh(all.begin() + std::min(all.size(), seen_), all.end());
        seen_ = all.size();
        return fresh;
    }
    // Uses up everything unread and keeps just the last document, so a second call straight after
    // gives an empty string. Use Sent where an earlier document matters.
    std::string LastSent() {
        const auto fresh = Sent();
        return fresh.empty() ? "" : fresh.back();
    }
    // The client handles the document within this call, so state, callbacks and answers can be
    // checked as soon as it returns.
    void Say(const std::string &document) {
        ZetTransportConnection *c = Connection();
        ASSERT_NE(c, nullptr);
        fake_.receive(c, Frame(document));
    }
    // Takes the client's lock, because in the thread tests other threads change the state.
    ZetCsEpClientState State() {
        ZetMutexGuard locked(&client_.lock);
        return client_.state;
    }
    ZetCsEpClientStatus Status() {
        ZetMutexGuard locked(&client_.lock);
        return client_.status;
    }
    // One heartbeat period of 10 s. Anything due in that time, such as an acknowledgement
    // time-out, runs as well.
    void Tick() { timers_.advance(10 * kSecond); }

    // Started towards the manager and its connection up; the ConnCheck
    // resent by the first tick (the one at start found the link connecting).
    void Started(uint32_t heartbeatTimeout = 0) {
        Build(heartbeatTimeout);
        ASSERT_TRUE(Address());
        ASSERT_TRUE(ZetCsEpClientStart(&client_));
        // Exactly one connection attempt must be waiting, and it is completed as a success. Until
        // then the client has no link to send on.
        ASSERT_EQ(fake_.completePending(true), 1u);
        Tick();
        const std::string check = LastSent();
        ASSERT_NE(check.find("<ConnCheck"), std::string::npos) << check;
        // Kept for JoinWith, which acknowledges this ConnCheck. A test that lets another tick send
        // a new ConnCheck must store the new id here first.
        connCheckId_ = IdOf(check);
    }
    // Through ConnCheck and Join to the JoinAck with the given reject code.
    void JoinWith(const std::string &rejectCode) {
        Say(Document(connCheckId_, "<Acknowledgement><ConnCheck/></Acknowledgement>"));
        const std::string join = LastSent();
        ASSERT_NE(join.find("<Join>"), std::string::npos) << join;
        Say(Document(IdOf(join), "<Acknowledgement><Join><Version>1.6.2</Version><SessionId>s7</SessionId>"
                                 "<ParticipantId>p1</ParticipantId><RejectCode>" +
                                     rejectCode + "</RejectCode></Join></Acknowledgement>"));
    }
    // For the codes that do register, OK and WaitAuthorization; with others the last check fails.
    // The join happens 10 s after the start, right on a tick, so the next heartbeat is a full 10 s
    // away.
    void Joined(const std::string &rejectCode = "OK") {
        Started();
        JoinWith(rejectCode);
        ASSERT_EQ(State(), ZETCSEPCLIENT_State_Joined);
    }
    void Updating() {
        Joined();
        Say(Document(70, "<Command><StartUpdates/></Command>"));
        ASSERT_EQ(State(), ZETCSEPCLIENT_State_Updating);
        // Drops the StartUpdates response, so that the next Sent begins with what the test itself
        // provokes.
        Sent();
    }

    ZetLogCapture log_;
    ZetTestAllocator allocator_;
    // Built from allocator_, which therefore has to be declared before it. Both, and fake_, come
    // before client_ because the client uses them.
    ZetTestTimerManager timers_{allocator_};
    ZetFakeTransport fake_{ZetFakeTransport::Kind::kStream, false};
    Owner owner_;
    ZetCsEpClient client_{};
    bool built_ = false;
    // Counts documents, not bytes, already handed out by Sent on the current connection.
    size_t seen_ = 0;
    uint32_t connCheckId_ = 0;
};

// The count goes through stretches of 6, 12, 24 and so on, each with six attempts, so the spacing
// is a sixth of the stretch: 1, 2, 4 ticks. Each call counts one tick.
TEST_F(EpClient, BackOffSpacesAttemptsOutWhileTheStatusNamesAFailure) {
    Build();
    // The attempt request works on fields the lock guards, so the test holds the lock as its
    // caller. It is released at the end of the body, before TearDown destructs the client.
    ZetMutexGuard locked(&client_.lock);
    client_.status = ZETCSEPCLIENT_Status_NoComms;
    std::vector<uint32_t> allowed;
    // Runs through the first three stretches, 42 ticks, and one more, which shows that the next
    // stretch opens with an attempt at 42.
    for (uint32_t tick = 0; tick < 6 + 12 + 24 + 1; ++tick)
        if (ZetCsEpClientHeartbeatAttemptRequest(&client_))
            allowed.push_back(tick);
    // Ticks 0 to 5 one by one, 6 to 16 every second, 18 to 38 every fourth, then 42 as the start
    // of the stretch of 48.
    const std::vector<uint32_t> expected{0,  1,  2,  3,  4,  5,  6,  8,  10, 12, 14,
                                         16, 18, 22, 26, 30, 34, 38, 42};
    EXPECT_EQ(allowed, expected);

    // A random skip at the start of a stretch moves the later attempts.
    client_.backoffCount = 6;
    // The count goes from 6 to 8 instead of 7. As 8 is itself an attempt in the table above, the
    // wait after this attempt is shorter by a tick.
    gRandom = 1;
    EXPECT_TRUE(ZetCsEpClientHeartbeatAttemptRequest(&client_));
    EXPECT_EQ(client_.backoffCount, 8u) << "skipped one tick of the stretch of 12";

    // Far out, one attempt every 2048 ticks.
    gRandom = 0;
    // Adds up the stretches 6, 12, 24 up to 6144, which gives 12282. That is where the stretch of
    // 12288 begins, and a sixth of it is 2048.
    uint32_t start = 6;
    for (uint32_t b = 12; b <= 11000; b *= 2)
        start += b;
    client_.backoffCount = start;
    EXPECT_TRUE(ZetCsEpClientHeartbeatAttemptRequest(&client_));
    // Count 14329 is one short of the next attempt; the refused call still moves it on, and the
    // call after it, at 14330, is allowed.
    client_.backoffCount = start + 2047;
    EXPECT_FALSE(ZetCsEpClientHeartbeatAttemptRequest(&client_));
    EXPECT_TRUE(ZetCsEpClientHeartbeatAttemptRequest(&client_));

    client_.status = ZETCSEPCLIENT_Status_LongAuthWait;
    EXPECT_TRUE(ZetCsEpClientHeartbeatAttemptRequest(&client_));
    EXPECT_EQ(client_.backoffCount, 0u) << "another status resets the count";
}

// The JoinAck's reject code decides: joined, still joining, or halted.
TEST_F(EpClient, TheJoinAcknowledgementDecidesTheRegistration) {
    // An empty list of statuses means that StatusChanged must not be called at all, which holds
    // for the retried codes as well as for success.
    const struct {
        const char *code;
        ZetCsEpClientState state;
        std::vector<std::pair<uint32_t, uint32_t>> statuses;
    } cases[] = {
        {"OK", ZETCSEPCLIENT_State_Joined, {}},
        {"WaitAuthorization", ZETCSEPCLIENT_State_Joined, {}},
        {"ContactLost", ZETCSEPCLIENT_State_Joining, {}},
        {"SystemError", ZETCSEPCLIENT_State_Joining, {}},
        {"BadSessionId", ZETCSEPCLIENT_State_Halted, {{ZETCSEPCLIENT_Status_BadSessionId, ZETCSEPCLIENT_State_Halted}}},
        {"BadVersion", ZETCSEPCLIENT_State_Halted, {{ZETCSEPCLIENT_Status_BadVersion, ZETCSEPCLIENT_State_Halted}}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.code);
        // Each row needs a client of its own. The framework has already run SetUp for the first
        // row, so every row begins by taking the previous set-up down.
        TearDown();
        owner_ = Owner{};
        seen_ = 0;
        SetUp();
        Started();
        JoinWith(k.code);
        EXPECT_EQ(State(), k.state);
        EXPECT_EQ(owner_.statuses, k.statuses) << "a first join that works reports nothing";
        // Constructed before the call so that it can be destructed whether or not the client fills
        // it in. The id is given out only in Joined, although every JoinAck here carried one.
        ZetString participant;
        ZetStringConstructDefault(&participant, ZetAllocatorGetDefault());
        EXPECT_EQ(ZetCsEpClientGetParticipantId(&client_, &participant) != nullptr,
                  k.state == ZETCSEPCLIENT_State_Joined);
        ZetStringDestruct(&participant);
    }
}

// ContactLost keeps Joining with OK until 30 s after the join start, then
// reports it; a later JoinAck time-out turns the pending status to NoComms.
TEST_F(EpClient, AJoinThatKeepsFailingReportsItsReasonAfterThirtySeconds) {
    Started(); // the join started 10 s ago
    JoinWith("ContactLost");
    // The failed join left the client without an answer to wait for, so the ordinary tick starts
    // over with a new ConnCheck, which has a new id.
    Tick(); // 20 s: the ConnCheck again, and the manager still cannot place us
    connCheckId_ = IdOf(LastSent());
    JoinWith("ContactLost");
    timers_.advance(9 * kSecond);
    EXPECT_TRUE(owner_.statuses.empty()) << "29 s";
    // The tick at 30 s is the first that finds the join old enough, so it reports the failure and
    // sends another ConnCheck as well.
    timers_.advance(1 * kSecond);
    const std::vector<std::pair<uint32_t, uint32_t>> lost{{ZETCSEPCLIENT_Status_ContactLost, ZETCSEPCLIENT_State_Joining}};
    EXPECT_EQ(owner_.statuses, lost) << "30 s";
    const std::string check = LastSent();
    ASSERT_NE(check.find("<ConnCheck"), std::string::npos) << check;
    Say(Document(IdOf(check), "<Acknowledgement><ConnCheck/></Acknowledgement>"));
    ASSERT_NE(LastSent().find("<Join>"), std::string::npos);
    // The Join went out at 30 s, so its acknowledgement is given up by 38 s. That changes the
    // status kept inside the client, but the owner hears nothing yet.
    timers_.advance(8 * kSecond); // the Join goes unanswered
    EXPECT_EQ(owner_.statuses, lost);
    // The tick at 40 s tells the owner, and the reason has changed from ContactLost to NoComms.
    timers_.advance(2 * kSecond);
    ASSERT_EQ(owner_.statuses.size(), 2u);
    EXPECT_EQ(owner_.statuses[1].first, uint32_t(ZETCSEPCLIENT_Status_NoComms));
}

// The configured timeout goes into the Join as given (the message layer writes
// 0 as none and 5 as 20); the silence allowed is 40, 20 and 25 s.
TEST_F(EpClient, TheHeartbeatTimeoutIsSentAndEnforced) {
    // One configured value with its two effects: the text the manager gets and the silence the
    // client itself allows before it reports NoComms.
    const struct {
        uint32_t configured;
        const char *inJoin; // null: not written
        ZetTime allowed;
    } cases[] = {{0, nullptr, 40 * kSecond}, {5, "<HeartbeatTimeout>20<", 20 * kSecond},
                 {25, "<HeartbeatTimeout>25<", 25 * kSecond}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.configured);
        TearDown();
        owner_ = Owner{};
        seen_ = 0;
        SetUp();
        Started(k.configured);
        // The handshake is done by hand instead of through JoinWith, because the Join has to be
        // looked at before it is answered.
        Say(Document(connCheckId_, "<Acknowledgement><ConnCheck/></Acknowledgement>"));
        const std::string join = LastSent();
        EXPECT_EQ(join.find("HeartbeatTimeout") != std::string::npos, k.inJoin != nullptr) << join;
        if (k.inJoin != nullptr) {
            EXPECT_NE(join.find(k.inJoin), std::string::npos) << join;
        }
        // This JoinAck has no RejectCode, and the client takes that as a join that worked.
        Say(Document(IdOf(join), "<Acknowledgement><Join><Version>1.6.2</Version><SessionId>s</SessionId></Join></Acknowledgement>"));
        ASSERT_EQ(State(), ZETCSEPCLIENT_State_Joined);
        // The client keeps the limit it enforces, not the configured number: a configured 5 is
        // kept as 20 s, in nanoseconds.
        EXPECT_EQ(client_.heartbeatTimeout, k.allowed);
        // No HeartbeatAck ever comes: ticks every 10 s after the join; NoComms
        // on the first tick at or past the timeout.
        const ZetTime joinedAt = timers_.now();
        // The 60 s bound ends the loop if no status is ever reported, and the size check below
        // then fails instead of the test hanging.
        while (owner_.statuses.empty() && timers_.now() - joinedAt < 60 * kSecond)
            timers_.advance(kSecond);
        ASSERT_EQ(owner_.statuses.size(), 1u);
        EXPECT_EQ(owner_.statuses[0].first, uint32_t(ZETCSEPCLIENT_Status_NoComms));
        // With 25 s allowed, the ticks fall 10, 20 and 30 s after the join, so the report comes at
        // 30 s, between 25 and 35. With 20 or 40 s allowed a tick falls right on the limit.
        EXPECT_GE(timers_.now() - joinedAt, k.allowed);
        EXPECT_LT(timers_.now() - joinedAt, k.allowed + 10 * kSecond);
    }
}

TEST_F(EpClient, HeartbeatAnswersKeepOrEndTheRegistration) {
    // WaitAuthorization joins the client without authorising it, and that decides what a later
    // NotAuthorized means.
    Joined("WaitAuthorization");
    timers_.advance(30 * kSecond); // ticks at 30 s after the join start send heartbeats
    std::string beat;
    // Other documents may have gone out on the same ticks, so the heartbeats are picked out by
    // tag. The last one is kept, as that is the one still to be answered.
    for (const std::string &d : Sent())
        if (d.find("<Heartbeat") != std::string::npos)
            beat = d;
    ASSERT_FALSE(beat.empty());
    Say(Document(IdOf(beat), "<Acknowledgement><Heartbeat><HeartbeatStatus>NotAuthorized</HeartbeatStatus>"
                             "</Heartbeat></Acknowledgement>"));
    // More than the 30 s since the JoinAck have to pass for this: an earlier NotAuthorized goes
    // unreported, as the lifecycle table shows. The client stays registered and waits.
    ASSERT_EQ(owner_.statuses.size(), 1u);
    EXPECT_EQ(owner_.statuses[0].first, uint32_t(ZETCSEPCLIENT_Status_LongAuthWait));
    Tick();
    beat = LastSent();
    Say(Document(IdOf(beat), "<Acknowledgement><Heartbeat><HeartbeatStatus>OK</HeartbeatStatus>"
                             "</Heartbeat></Acknowledgement>"));
    EXPECT_EQ(Status(), ZETCSEPCLIENT_Status_OK) << "authorised";
    Tick();
    beat = LastSent();
    Say(Document(IdOf(beat), "<Acknowledgement><Heartbeat><HeartbeatStatus>NotAuthorized</HeartbeatStatus>"
                             "</Heartbeat></Acknowledgement>"));
    // The same answer as the first time now ends the registration, because the OK in between
    // marked the client as authorised.
    EXPECT_EQ(State(), ZETCSEPCLIENT_State_Halted);
    EXPECT_EQ(Status(), ZETCSEPCLIENT_Status_BadComms) << "not authorised after being authorised";
}

// Commands by state: what is answered, what reaches the owner.
TEST_F(EpClient, CommandsAreServedOnlyInTheirStates) {
    Started();
    Say(Document(60, "<Command><StartUpdates/></Command>"));
    // A command that is refused still gets a response, with a ResultCode of unknown. An accepted
    // one is recognised by the absence of any ResultCode.
    std::string answer = LastSent();
    EXPECT_NE(answer.find("<ResultCode>unknown</ResultCode>"), std::string::npos) << "refused in Joining: " << answer;
    Say(Document(61, "<Command><EndpointStatus/></Command>"));
    EXPECT_TRUE(Sent().empty()) << "EndpointStatus in Joining is not answered";

    // No tick has passed since Started, so the ConnCheck from there is still the one to
    // acknowledge.
    JoinWith("OK");
    Sent();
    Say(Document(62, "<Command><JoinConf><ConferenceId>c9</ConferenceId><DisplayName>Ann</DisplayName>"
                     "<Resume>FALSE</Resume><RouterId>r</RouterId></JoinConf></Command>"));
    answer = LastSent();
    EXPECT_NE(answer.find("<ResultCode>unknown</ResultCode>"), std::string::npos) << "JoinConf waits for Updating";
    Say(Document(63, "<Command><StartUpdates/></Command>"));
    answer = LastSent();
    EXPECT_NE(answer.find("<Response><StartUpdates"), std::string::npos);
    EXPECT_EQ(answer.find("ResultCode"), std::string::npos) << answer;
    EXPECT_EQ(State(), ZETCSEPCLIENT_State_Updating);
    Say(Document(64, "<Command><StartUpdates/></Command>"));
    answer = LastSent();
    EXPECT_EQ(answer.find("ResultCode"), std::string::npos) << "accepted, ignored: " << answer;

    Say(Document(65, "<Command><EndpointStatus/></Command>"));
    answer = LastSent();
    EXPECT_NE(answer.find("c9"), std::string::npos) << answer;
    // From here a refusal comes from the owner and no longer from the state: the client is
    // Updating and passes the command on.
    owner_.accept = false;
    Say(Document(66, "<Command><StartRing><Source>Bob</Source><Duration>30</Duration></StartRing></Command>"));
    answer = LastSent();
    EXPECT_NE(answer.find("<ResultCode>unknown</ResultCode>"), std::string::npos) << "the owner declined";
    owner_.accept = true;
    Say(Document(67, "<Command><StopAlert><ReasonCode>Busy</ReasonCode></StopAlert></Command>"));
    Say(Document(68, "<Command><LeaveConf/></Command>"));
    // The commands refused by state, 60 to 62, never reached the owner, and the repeated
    // StartUpdates was not passed on. StartRing is listed although declined, since the owner had
    // to be asked.
    const std::vector<std::string> heard{"StartUpdates", "EndpointStatus", "StartRing", "StopAlert 3", "LeaveConf"};
    EXPECT_EQ(owner_.events, heard);
}

TEST_F(EpClient, ResetHaltsWithTheStatusItsOptionNames) {
    const struct {
        const char *option;
        ZetCsEpClientStatus status;
    } cases[] = {{"shutdown", ZETCSEPCLIENT_Status_ShutdownRequested},
                 {"restart", ZETCSEPCLIENT_Status_RestartRequested},
                 {"reboot", ZETCSEPCLIENT_Status_RebootRequested},
                 {"clear", ZETCSEPCLIENT_Status_ClearRequested}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.option);
        TearDown();
        owner_ = Owner{};
        seen_ = 0;
        SetUp();
        Joined();
        Sent();
        // The client answers the Reset first and halts afterwards, so an accepting response must
        // be there even though the registration is over.
        Say(Document(80, std::string("<Command><Reset><ResetType>") + k.option + "</ResetType></Reset></Command>"));
        const std::string answer = LastSent();
        EXPECT_NE(answer.find("<Response><Reset"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("ResultCode"), std::string::npos) << answer;
        EXPECT_EQ(State(), ZETCSEPCLIENT_State_Halted);
        ASSERT_EQ(owner_.statuses.size(), 1u);
        // The owner learns which kind of reset was asked for from the status alone; the state is
        // Halted for all four.
        EXPECT_EQ(owner_.statuses[0], std::make_pair(uint32_t(k.status), uint32_t(ZETCSEPCLIENT_State_Halted)));
    }
}

// No document names an option outside 0 to 3, so the EMCP client's dispatch
// is played here: accepted on the wire, then BadComms.
TEST_F(EpClient, AResetWithAnUnknownOptionIsAcceptedAndDropsCommunications) {
    Joined();
    Sent();
    ZetCsConnMgrConn *connection;
    {
        ZetMutexGuard locked(&client_.emcp.lock);
        // Read under the EMCP client's lock, then let go before the callback is played, which has
        // to send its answer on this connection.
        connection = client_.emcp.contact->connection;
    }
    // Stands for a command received with MessageId 81, so the response has to carry 81 too.
    const ZetCsEmcpCommandContext command{connection, 81};
    client_.emcp.callbacks.reset(&client_.emcp, client_.emcp.owner, &command, 7);
    const std::string answer = LastSent();
    EXPECT_NE(answer.find("<MessageId>81</MessageId><Response><Reset"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("ResultCode"), std::string::npos) << answer;
    EXPECT_EQ(State(), ZETCSEPCLIENT_State_Halted);
    EXPECT_EQ(Status(), ZETCSEPCLIENT_Status_BadComms);
}

TEST_F(EpClient, StopBeforeStartIsFinal) {
    Build();
    ASSERT_TRUE(Address()) << "while Idle the address is only stored";
    EXPECT_EQ(State(), ZETCSEPCLIENT_State_Idle);
    EXPECT_TRUE(fake_.connections().empty());
    ZetCsEpClientStop(&client_);
    EXPECT_EQ(State(), ZETCSEPCLIENT_State_Stopped);
    // Start returns true although nothing is started, so its result does not show that the client
    // runs. Stopped has no way back.
    EXPECT_TRUE(ZetCsEpClientStart(&client_));
    EXPECT_EQ(State(), ZETCSEPCLIENT_State_Stopped);
    // A full heartbeat period passes to show that no timer is left that would open a connection.
    Tick();
    EXPECT_TRUE(fake_.connections().empty());
}

// Exit: from Joined to Exiting, and the acknowledgement (or its absence) halts.
TEST_F(EpClient, ExitEndsWithTheAcknowledgementOrItsTimeOut) {
    Started();
    // Exit needs a registration to end. The refused call leaves the client joining, and the
    // handshake below carries on as if it had not been made.
    EXPECT_FALSE(ZetCsEpClientExit(&client_)) << "not allowed while joining";
    JoinWith("OK");
    Sent();
    ASSERT_TRUE(ZetCsEpClientExit(&client_));
    EXPECT_EQ(State(), ZETCSEPCLIENT_State_Exiting);
    const std::string exit = LastSent();
    // The acknowledgement is what halts the client, and ExitAcked sets this end apart from the
    // ExitFailed of a time-out.
    Say(Document(IdOf(exit), "<Acknowledgement><Exit/></Acknowledgement>"));
    EXPECT_EQ(State(), ZETCSEPCLIENT_State_Halted);
    EXPECT_EQ(Status(), ZETCSEPCLIENT_Status_ExitAcked);
}

// The two stalls: a Join that cannot be sent after the ConnCheckAck, and a
// Heartbeat outstanding across a restart.
TEST_F(EpClient, NeitherOutstandingMarkStallsRegistration) {
    Started();
    // The next send fails, and that is the Join the client makes on receiving the ConnCheckAck. If
    // the client went on waiting for its acknowledgement, no tick would try again.
    fake_.failSends(1);
    Say(Document(connCheckId_, "<Acknowledgement><ConnCheck/></Acknowledgement>"));
    Sent();
    Tick();
    const std::string check = LastSent();
    EXPECT_NE(check.find("<ConnCheck"), std::string::npos) << "the timer tries again";
    connCheckId_ = IdOf(check);
    JoinWith("OK");
    ASSERT_EQ(State(), ZETCSEPCLIENT_State_Joined);
    // This Heartbeat is left unanswered on purpose, so that it is still outstanding when the
    // address change restarts the client.
    Tick();
    ASSERT_NE(LastSent().find("<Heartbeat"), std::string::npos);

    ASSERT_TRUE(Address()); // restarts with the Heartbeat unanswered
    EXPECT_EQ(State(), ZETCSEPCLIENT_State_Joining);
    // The restart opens a new connection, where the count of documents begins again at 0. Started
    // did the rest for the first connection; here it is repeated by hand.
    seen_ = 0;
    ASSERT_EQ(fake_.completePending(true), 1u);
    Tick();
    connCheckId_ = IdOf(LastSent());
    JoinWith("OK");
    ASSERT_EQ(State(), ZETCSEPCLIENT_State_Joined);
    Tick();
    // A mark left over from the old Heartbeat would keep the new registration from sending any.
    EXPECT_NE(LastSent().find("<Heartbeat"), std::string::npos) << "heartbeats go on after the restart";
}

// The owner's own requests: allowed by state, acknowledged or timed out.
TEST_F(EpClient, EndpointChangedAndAppEventReachTheOwnerWithTheirAnswers) {
    // Joined is not enough for these requests: until StartUpdates has come, EndpointChanged is
    // turned down without being sent.
    Joined();
    Sent();
    EXPECT_FALSE(ZetCsEpClientSendEndpointChanged(&client_, nullptr, nullptr, nullptr, ZET_FALSE, 0, ZET_FALSE, 0))
        << "only in Updating";
    Say(Document(70, "<Command><StartUpdates/></Command>"));
    Sent();
    ASSERT_TRUE(ZetCsEpClientSendEndpointChanged(&client_, nullptr, nullptr, nullptr, ZET_TRUE, 0, ZET_FALSE, 0));
    Say(Document(IdOf(LastSent()), "<Acknowledgement><EndpointChanged/></Acknowledgement>"));
    ZetDataBuffer event;
    ASSERT_NE(ZetDataBufferConstruct(&event, "glix", 4, ZetAllocatorGetDefault()), nullptr);
    ASSERT_TRUE(ZetCsEpClientSendAppEvent(&client_, nullptr, &event));
    // A ResultCode inside the acknowledgement means received but not accepted, which the owner
    // hears as "AppEventAck 10".
    Say(Document(IdOf(LastSent()),
                 "<Acknowledgement><AppEvent><ResultCode>unknown</ResultCode></AppEvent></Acknowledgement>"));
    // Sent a second time and never answered, so that the 8 s below run into its time-out, heard as
    // "AppEventAck 00".
    ASSERT_TRUE(ZetCsEpClientSendAppEvent(&client_, nullptr, &event));
    ZetDataBufferDestruct(&event);
    timers_.advance(8 * kSecond);
    std::vector<std::string> acks;
    for (const std::string &e : owner_.events)
        if (e.find("Ack") != std::string::npos)
            acks.push_back(e);
    const std::vector<std::string> expected{"EndpointChangedAck 1", "AppEventAck 10", "AppEventAck 00"};
    EXPECT_EQ(acks, expected);

    // A two-step answer after the state moved on is a refusal, whatever the owner says.
    owner_.exitBeforeAnswer = true;
    Sent();
    Say(Document(71, "<Command><JoinConf><ConferenceId>c9</ConferenceId><DisplayName>Ann</DisplayName>"
                     "<Resume>FALSE</Resume><RouterId>r</RouterId></JoinConf></Command>"));
    // The Exit goes out during the callback and the JoinConf response after it, so the response is
    // the last document sent.
    const std::string answer = LastSent();
    EXPECT_NE(answer.find("<Response><JoinConf><ResultCode>unknown</ResultCode>"), std::string::npos) << answer;
    EXPECT_EQ(State(), ZETCSEPCLIENT_State_Exiting);
}

// The manager connects to the endpoint (a listener in the client's connection
// manager stands for the listening endpoint the engine does not have).
TEST_F(EpClient, ConnectFromTheManagerStartsOrBreaksTheRegistration) {
    Build();
    ZetCsConnMgr *manager = &client_.emcp.contactMgr.connectionManager;
    ZetTransportAddress local;
    // The 15 is the length of the address text, 9 for the host, 1 for the colon and 5 for the
    // port.
    ASSERT_NE(ZetTransportAddressConstructFromString(&local, fake_.get(), "127.0.0.1:17992", 15), nullptr);
    ZetCsConnMgrListener *listener = ZetCsConnMgrListenerCreate(manager, fake_.get(), &local, ZetAllocatorGetDefault());
    ZetTransportAddressDestruct(&local);
    ASSERT_NE(listener, nullptr);
    ASSERT_TRUE(ZetContainers::VectorPushBack(&manager->listeners, &listener));
    // No manager address was given, so the client has nobody to call and waits in WaitConnect.
    ASSERT_TRUE(ZetCsEpClientStart(&client_));
    EXPECT_EQ(State(), ZETCSEPCLIENT_State_WaitConnect);
    const std::string connectMe = "<Command><Connect><EndpointId>ep-1</EndpointId></Connect></Command>";

    ASSERT_NE(fake_.accept(listener->socket, "127.0.0.1:5000"), nullptr);
    seen_ = 0;
    Say(Document(5, connectMe));
    EXPECT_EQ(State(), ZETCSEPCLIENT_State_Joining);
    const std::vector<std::string> sent = Sent();
    // Two documents without any tick: the link is already up when the manager's Connect arrives,
    // so the ConnCheck follows the response at once. A client that connects by itself has to wait
    // for a tick, as in Started.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].find("<ConnectOk>true</ConnectOk>"), std::string::npos) << sent[0];
    EXPECT_NE(sent[1].find("<ConnCheck"), std::string::npos) << "registering on the manager's connection";
    connCheckId_ = IdOf(sent[1]);
    JoinWith("OK");
    ASSERT_EQ(State(), ZETCSEPCLIENT_State_Joined);

    // The contact is lost and the manager comes again: outside WaitConnect
    // the new connection is dropped and the registration stays.
    ZetCsEmcpClientDisconnectNm(&client_.emcp);
    ZetTransportConnection *again = fake_.accept(listener->socket, "127.0.0.1:5001");
    ASSERT_NE(again, nullptr);
    Say(Document(6, connectMe));
    // The connection is dropped although the Connect names the right endpoint, because the client
    // is Joined and not in WaitConnect.
    EXPECT_TRUE(fake_.destroyed(again));
    EXPECT_EQ(State(), ZETCSEPCLIENT_State_Joined);
    EXPECT_TRUE(owner_.statuses.empty());

    ASSERT_NE(fake_.accept(listener->socket, "127.0.0.1:5002"), nullptr);
    Say(Document(7, "<Command><Connect><EndpointId>ep-2</EndpointId></Connect></Command>"));
    // A wrong endpoint id halts the client from Joined too, where a Connect with the right id
    // changed nothing.
    EXPECT_EQ(State(), ZETCSEPCLIENT_State_Halted);
    const std::vector<std::pair<uint32_t, uint32_t>> bad{{ZETCSEPCLIENT_Status_BadConnect, ZETCSEPCLIENT_State_Halted}};
    EXPECT_EQ(owner_.statuses, bad);
    // The client keeps the id that the manager asked for, so it can be read after the halt.
    EXPECT_STREQ(ZetStringCStr(&client_.expectedEndpointId), "ep-2");
}

// The whole lifecycle as one table: from a state reached through the manager's
// documents, one event, then the state and what StatusChanged heard (nothing
// when the status stays as it was).
TEST_F(EpClient, EveryLifecycleStepEndsInItsStateWithItsStatus) {
    using Step = std::function<void()>;
    using Heard = std::vector<std::pair<uint32_t, uint32_t>>;
    // Set by waitConnect and used by managerConnects. The lambdas capture it by reference, so each
    // row sees the listener of its own client.
    ZetCsConnMgrListener *listener = nullptr;
    // Links a starting step to its event: the exiting step stores the id of the Exit, and the
    // row's event acknowledges it.
    uint32_t exitId = 0;
    // Started with no manager address: waits for the manager to connect.
    const Step waitConnect = [&] {
        Build();
        ZetCsConnMgr *manager = &client_.emcp.contactMgr.connectionManager;
        ZetTransportAddress local;
        ASSERT_NE(ZetTransportAddressConstructFromString(&local, fake_.get(), "127.0.0.1:17992", 15), nullptr);
        listener = ZetCsConnMgrListenerCreate(manager, fake_.get(), &local, ZetAllocatorGetDefault());
        ZetTransportAddressDestruct(&local);
        ASSERT_NE(listener, nullptr);
        ASSERT_TRUE(ZetContainers::VectorPushBack(&manager->listeners, &listener));
        ASSERT_TRUE(ZetCsEpClientStart(&client_));
        ASSERT_EQ(State(), ZETCSEPCLIENT_State_WaitConnect);
    };
    // Needs the listener that waitConnect makes. The accepted connection is a new one, so the
    // count of documents seen starts over before the Connect is delivered.
    const auto managerConnects = [&](const char *endpoint) {
        ASSERT_NE(fake_.accept(listener->socket, "127.0.0.1:5000"), nullptr);
        seen_ = 0;
        Say(Document(5, std::string("<Command><Connect><EndpointId>") + endpoint + "</EndpointId></Connect></Command>"));
    };
    // The next tick's Heartbeat answered with the given status.
    const auto beat = [&](const char *status) {
        Tick();
        std::string heartbeat;
        for (const std::string &d : Sent())
            if (d.find("<Heartbeat") != std::string::npos)
                heartbeat = d;
        ASSERT_FALSE(heartbeat.empty());
        Say(Document(IdOf(heartbeat), std::string("<Acknowledgement><Heartbeat><HeartbeatStatus>") + status +
                                          "</HeartbeatStatus></Heartbeat></Acknowledgement>"));
    };
    const auto reset = [&](const char *option) {
        Say(Document(80, std::string("<Command><Reset><ResetType>") + option + "</ResetType></Reset></Command>"));
    };
    const Step exiting = [&] {
        Joined();
        Sent();
        ASSERT_TRUE(ZetCsEpClientExit(&client_));
        exitId = IdOf(LastSent());
    };
    // Stops at 20 s after the JoinAck. The beat that follows adds its own 10 s, so its
    // NotAuthorized arrives right at the 30 s limit.
    const Step waitingAuthorization = [&] {
        Joined("WaitAuthorization");
        timers_.advance(20 * kSecond);
    };
    const Step longAuthWait = [&] {
        waitingAuthorization();
        beat("NotAuthorized");
        ASSERT_EQ(Status(), ZETCSEPCLIENT_Status_LongAuthWait);
    };
    // Reaches Halted with BadVersion as the status. An address change then has to report OK, since
    // the status does change.
    const Step halted = [&] {
        Started();
        JoinWith("BadVersion");
    };
    const Step joined = [&] { Joined(); };
    const Step updating = [&] { Updating(); };
    const Step started = [&] { Started(); };
    const Step idle = [&] {
        Build();
        ASSERT_TRUE(Address());
    };
    // Codes no document can carry (the schema lists the known ones): the EMCP
    // client's acknowledgement callbacks are played directly.
    const auto unknownJoinCode = [&] {
        Say(Document(connCheckId_, "<Acknowledgement><ConnCheck/></Acknowledgement>"));
        Str session("s7"), participant("p1"), version("1.6.2");
        client_.emcp.callbacks.joinAck(&client_.emcp, client_.emcp.owner, nullptr, ZET_TRUE, 99, &version.s,
                                       &session.s, &participant.s);
    };
    const auto unknownHeartbeatStatus = [&] {
        client_.emcp.callbacks.heartbeatAck(&client_.emcp, client_.emcp.owner, nullptr, ZET_TRUE, 99);
    };

    // OK is itself a status that rows expect to be reported, so "not called" needs a value of its
    // own.
    constexpr uint32_t kNone = ~0u;
    // Each row is reached by from, changed by event and then compared. Both steps use the
    // fixture's client, which the loop builds anew for each row.
    const struct {
        const char *step;
        Step from;
        Step event;
        ZetCsEpClientState to;
        uint32_t reported; // kNone: StatusChanged not called
    } cases[] = {
        {"Idle: start towards the manager", idle, [&] { ASSERT_TRUE(ZetCsEpClientStart(&client_)); },
         ZETCSEPCLIENT_State_Joining, kNone},
        {"Idle: start with no manager address", [&] { Build(); }, [&] { ASSERT_TRUE(ZetCsEpClientStart(&client_)); },
         ZETCSEPCLIENT_State_WaitConnect, kNone},
        {"WaitConnect: the manager connects for us", waitConnect, [&] { managerConnects("ep-1"); },
         ZETCSEPCLIENT_State_Joining, kNone},
        {"WaitConnect: Connect for another endpoint", waitConnect, [&] { managerConnects("ep-2"); },
         ZETCSEPCLIENT_State_Halted, ZETCSEPCLIENT_Status_BadConnect},
        {"Joining: JoinAck OK", started, [&] { JoinWith("OK"); }, ZETCSEPCLIENT_State_Joined, kNone},
        {"Joining: JoinAck WaitAuthorization", started, [&] { JoinWith("WaitAuthorization"); },
         ZETCSEPCLIENT_State_Joined, kNone},
        {"Joining: JoinAck ContactLost", started, [&] { JoinWith("ContactLost"); }, ZETCSEPCLIENT_State_Joining,
         kNone},
        {"Joining: JoinAck SystemError", started, [&] { JoinWith("SystemError"); }, ZETCSEPCLIENT_State_Joining,
         kNone},
        {"Joining: JoinAck time-out", started,
         [&] {
             Say(Document(connCheckId_, "<Acknowledgement><ConnCheck/></Acknowledgement>"));
             // 8 s is enough for the acknowledgement time-out and less than the 10 s to the next
             // tick, so the row shows the time-out alone.
             timers_.advance(8 * kSecond);
         },
         ZETCSEPCLIENT_State_Joining, kNone},
        {"Joining: ConnCheckAck time-out", started, [&] { timers_.advance(8 * kSecond); },
         ZETCSEPCLIENT_State_Joining, kNone},
        {"Joining: JoinAck BadSessionId", started, [&] { JoinWith("BadSessionId"); }, ZETCSEPCLIENT_State_Halted,
         ZETCSEPCLIENT_Status_BadSessionId},
        {"Joining: JoinAck BadVersion", started, [&] { JoinWith("BadVersion"); }, ZETCSEPCLIENT_State_Halted,
         ZETCSEPCLIENT_Status_BadVersion},
        {"Joining: JoinAck with an unknown code", started, unknownJoinCode, ZETCSEPCLIENT_State_Halted,
         ZETCSEPCLIENT_Status_BadComms},
        {"Joined: StartUpdates", joined, [&] { Say(Document(70, "<Command><StartUpdates/></Command>")); },
         ZETCSEPCLIENT_State_Updating, kNone},
        {"Joined: HeartbeatAck Rejoin", joined, [&] { beat("Rejoin"); }, ZETCSEPCLIENT_State_Joining, kNone},
        {"Updating: HeartbeatAck Rejoin", updating, [&] { beat("Rejoin"); }, ZETCSEPCLIENT_State_Joining, kNone},
        {"Joined: no HeartbeatAck", joined, [&] { timers_.advance(50 * kSecond); }, ZETCSEPCLIENT_State_Joined,
         ZETCSEPCLIENT_Status_NoComms},
        {"Updating: no HeartbeatAck", updating, [&] { timers_.advance(50 * kSecond); },
         ZETCSEPCLIENT_State_Updating, ZETCSEPCLIENT_Status_NoComms},
        {"Joined: NotAuthorized before 30 s", [&] { Joined("WaitAuthorization"); }, [&] { beat("NotAuthorized"); },
         ZETCSEPCLIENT_State_Joined, kNone},
        {"Joined: NotAuthorized 30 s after the JoinAck", waitingAuthorization, [&] { beat("NotAuthorized"); },
         ZETCSEPCLIENT_State_Joined, ZETCSEPCLIENT_Status_LongAuthWait},
        {"Joined: HeartbeatAck OK while not authorized", longAuthWait, [&] { beat("OK"); },
         ZETCSEPCLIENT_State_Joined, ZETCSEPCLIENT_Status_OK},
        {"Joined: NotAuthorized after authorization", joined, [&] { beat("NotAuthorized"); },
         ZETCSEPCLIENT_State_Halted, ZETCSEPCLIENT_Status_BadComms},
        {"Updating: NotAuthorized", updating, [&] { beat("NotAuthorized"); }, ZETCSEPCLIENT_State_Halted,
         ZETCSEPCLIENT_Status_BadComms},
        {"Joined: heartbeat status outside the table", joined, unknownHeartbeatStatus, ZETCSEPCLIENT_State_Halted,
         ZETCSEPCLIENT_Status_BadComms},
        {"Joined: Reset", joined, [&] { reset("shutdown"); }, ZETCSEPCLIENT_State_Halted,
         ZETCSEPCLIENT_Status_ShutdownRequested},
        {"Updating: Reset", updating, [&] { reset("clear"); }, ZETCSEPCLIENT_State_Halted,
         ZETCSEPCLIENT_Status_ClearRequested},
        {"Joined: Exit sent", joined, [&] { ASSERT_TRUE(ZetCsEpClientExit(&client_)); }, ZETCSEPCLIENT_State_Exiting,
         kNone},
        {"Updating: Exit sent", updating, [&] { ASSERT_TRUE(ZetCsEpClientExit(&client_)); },
         ZETCSEPCLIENT_State_Exiting, kNone},
        {"Joined: Exit not sent", joined,
         [&] {
             // The Exit itself is the send that fails. With no acknowledgement to wait for, the
             // client goes straight to Halted and skips Exiting.
             fake_.failSends(1);
             ZetCsEpClientExit(&client_);
         },
         ZETCSEPCLIENT_State_Halted, ZETCSEPCLIENT_Status_ExitFailed},
        {"Exiting: ExitAck", exiting, [&] { Say(Document(exitId, "<Acknowledgement><Exit/></Acknowledgement>")); },
         ZETCSEPCLIENT_State_Halted, ZETCSEPCLIENT_Status_ExitAcked},
        {"Exiting: ExitAck time-out", exiting, [&] { timers_.advance(8 * kSecond); }, ZETCSEPCLIENT_State_Halted,
         ZETCSEPCLIENT_Status_ExitFailed},
        {"Joined: address change", joined, [&] { ASSERT_TRUE(Address()); }, ZETCSEPCLIENT_State_Joining, kNone},
        {"Halted: address change", halted, [&] { ASSERT_TRUE(Address()); }, ZETCSEPCLIENT_State_Joining,
         ZETCSEPCLIENT_Status_OK},
        {"Joined: Connect for another endpoint",
         [&] {
             waitConnect();
             managerConnects("ep-1");
             // Read after the Connect was handled: the response and the ConnCheck have both been
             // sent, and the ConnCheck is the later one.
             connCheckId_ = IdOf(LastSent());
             JoinWith("OK");
             ASSERT_EQ(State(), ZETCSEPCLIENT_State_Joined);
             // The contact is given up first, so that the event can bring the manager in on a new
             // connection while the client is still Joined.
             ZetCsEmcpClientDisconnectNm(&client_.emcp);
         },
         [&] { managerConnects("ep-2"); }, ZETCSEPCLIENT_State_Halted, ZETCSEPCLIENT_Status_BadConnect},
        {"Idle: stop", idle, [&] { ZetCsEpClientStop(&client_); }, ZETCSEPCLIENT_State_Stopped, kNone},
        {"Joined: stop", joined, [&] { ZetCsEpClientStop(&client_); }, ZETCSEPCLIENT_State_Stopped, kNone},
        {"Halted: stop", halted, [&] { ZetCsEpClientStop(&client_); }, ZETCSEPCLIENT_State_Stopped, kNone},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.step);
        TearDown();
        owner_ = Owner{};
        seen_ = 0;
        SetUp();
        k.from();
        // A failed ASSERT inside a step leaves only its lambda. Without this check the event would
        // run on a client that never reached its starting state.
        if (HasFatalFailure())
            return;
        // Forgets what was reported on the way to the starting state, such as the BadVersion of
        // the halted step, so that only the event is judged.
        owner_.statuses.clear();
        k.event();
        EXPECT_EQ(State(), k.to);
        // At most one report per event, and it must carry the state the client ends in, not the
        // one it left.
        const Heard expected = k.reported == kNone ? Heard{} : Heard{{k.reported, uint32_t(k.to)}};
        EXPECT_EQ(owner_.statuses, expected);
    }
}

// Threads: the heartbeat on the timer loop, acknowledgements on the network
// thread, stop and restarts on the owner's.
class EpClientThreads : public EpClient {};

const ZetTestPeerProgram kPython{"python3", {}, "python3"};

// Stop lets the lock go before it stops the heartbeat timer, which waits for
// a running heartbeat that takes the lock: no hang.
TEST_F(EpClientThreads, StopWhileHeartbeatsRun) {
    Build();
    ASSERT_TRUE(ZetCsEpClientStart(&client_)); // no address: the heartbeats run in WaitConnect
    // Holds the loop thread back until both threads are running, so that the heartbeats and the
    // stop really overlap.
    std::atomic<bool> go{false};
    std::thread loop([&] {
        while (!go.load()) {
        }
        // Two hundred heartbeat periods, so that some are likely to be running when Stop comes.
        // Ticks after the stop must find nothing to do.
        for (int i = 0; i < 200; ++i)
            timers_.advance(10 * kSecond);
    });
    go = true;
    ZetCsEpClientStop(&client_);
    loop.join();
    EXPECT_EQ(State(), ZETCSEPCLIENT_State_Stopped);
    // A heartbeat caught in the middle of the stop must not have set the timer again; once both
    // threads are done, nothing is scheduled.
    EXPECT_FALSE(ZetTimerPending(&client_.heartbeatTimer));
}

// Acknowledgements from a real manager arrive on the network thread while the
// owner's thread restarts the client towards the same address.
TEST_F(EpClientThreads, AcknowledgementsRaceRestarts) {
    ZET_TEST_PEER_FIND(python, kPython);
    ZetTestPeerProcess peer;
    ASSERT_TRUE(peer.Start(python, {ZET_CS_EMCP_MANAGER}));
    // The manager picks its port and prints it, so its output is read only once that line is
    // there.
    ASSERT_TRUE(peer.WaitForLine("PORT "));
    const std::string out = peer.Output();
    // Cuts out what stands between "PORT " and the end of that line; the 5 is the length of the
    // prefix. "PORT 40123" gives "40123".
    const std::string port = out.substr(out.find("PORT ") + 5, out.find('\n', out.find("PORT ")) - out.find("PORT ") - 5);
    Str ep("ep-1"), id("mgr"), address("127.0.0.1:" + port);
    // Constructed here and not through Build, which would put the fake transport in place. This
    // client keeps its real one and reaches the manager process over the network.
    ASSERT_NE(ZetCsEpClientConstruct(&client_, nullptr, &ep.s, nullptr, nullptr, nullptr, 0, nullptr, -1, ZET_FALSE,
                                     &kCallbacks, &owner_),
              nullptr);
    // Build was not used, so the mark that makes TearDown destruct the client has to be set here.
    built_ = true;
    ASSERT_TRUE(ZetCsEpClientChangeNmAddress(&client_, &id.s, &address.s));
    ASSERT_TRUE(ZetCsEpClientStart(&client_));
    // Waits until the manager has seen a ConnCheck, so that the race begins on a link that works.
    // The test clock is not advanced in this test, so this does not depend on a tick.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return peer.Output().find("ConnCheck") != std::string::npos; }))
        << peer.Output();
    // Each call restarts the registration towards the same address. The strings are captured by
    // reference and outlive the thread, which is joined before they go out of scope.
    std::thread owner([&] {
        for (int i = 0; i < 20; ++i)
            ZetCsEpClientChangeNmAddress(&client_, &id.s, &address.s);
    });
    // The test does not read the client's message ids, so it offers acknowledgements for all ids
    // from 0 to 59. Some may match a message that is waiting; the others are late or unknown,
    // which the client has to cope with as well.
    for (uint32_t n = 0; n < 60; ++n) {
        peer.Write("send " + Document(n, "<Acknowledgement><ConnCheck/></Acknowledgement>") + "\n");
        peer.Write("send " + Document(n, "<Acknowledgement><Join><Version>1.6.2</Version><SessionId>s</SessionId>"
                                         "</Join></Acknowledgement>") + "\n");
    }
    owner.join();
    ZetCsEpClientStop(&client_);
    // How far each registration got depends on timing, so only the end is checked: after Stop, no
    // late acknowledgement may move the client out of Stopped.
    EXPECT_EQ(State(), ZETCSEPCLIENT_State_Stopped);
}

} // namespace epclient_test
