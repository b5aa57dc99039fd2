// SCIP sessions, two real stacks back to back over the fake datagram transport
// on one test clock: the transition table row by row, the answers to commands
// that do not fit the state, reasons, re-initiates, show/hide, generic commands
// and the CMCP tunnel, the keys warning, Stop against listener calls, and the
// refresher ending a call whose peer went silent.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Cmcp/ZetCmcpDocuments.h"
#include "Cmcp/ZetCmcpMembership.h"
#include "Cmcp/ZetCmcpServerMember.h"
#include "Os/ZetRandom.h"
#include "ProtocolStack/ZetDocumentExchange.h"
#include "Signaling/Scip/ZetScipSession.h"
#include "Signaling/ZetScelTranslation.h"
#include "Signaling/ZetSessionTestSupport.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "support/ZetScipStackPair.h"
#include "support/ZetTestWait.h"
#include "Signaling/Scip/ZetScipLoopback.h"

namespace {

// One second of test clock time, counted in nanoseconds. Run advances in halves of it.
constexpr ZetTime kS = 1000000000LL;

std::string Kind(uint32_t kind) {
    const char *name = ZetScipCommandBodyGetKindName(kind);
    // Drops the first 19 characters so that the tests can compare short kinds such as
    // "sessionInitiate". A name of 19 characters or fewer is returned whole, which keeps the
    // offset inside the string.
    return strlen(name) > 19 ? name + 19 : name;
}

// A session listener that writes each call as a line of text.
struct Recorder {
    // Must stay the first member: Of casts the listener pointer that the stack hands back straight
    // to a Recorder, which works only while both share one address.
    ZetScipSessionListener base{&kOperations};
    std::vector<std::string> calls; // read directly only where one thread runs everything
    int32_t refusal = 0;                                     // Initiated's answer
    std::function<void(ZetScipSessionInterface *)> inside;   // runs inside Initiated
    std::function<void(ZetScipSessionInterface *)> onGeneric; // runs inside GenericCommand
    ZetScipSessionInterface *offered = nullptr;               // the last session Initiated named
    ZetScipSessionState stateInside = ZET_SCIP_SESSION_IDLE;  // after `inside` ran

    std::mutex lock; // over calls, for tests with a loop thread

    // Appends under the lock because in the socket tests the call comes from another thread than
    // the one that asks Heard.
    void Add(std::string call) {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back(std::move(call));
    }
    // Matches a whole line, not a part of one, anywhere in the history. "remoteUpdated 1" is
    // therefore not found by asking for "remoteUpdated". It takes the lock, so it can serve as a
    // condition polled while calls still arrive.
    bool Heard(const std::string &call) {
        std::lock_guard<std::mutex> hold(lock);
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    static Recorder *Of(ZetScipSessionListener *l) { return reinterpret_cast<Recorder *>(l); }
    static const ZetScipSessionListenerOperations kOperations;
};

// Points at the running fixture's `held` list, because the listener functions get no pointer to
// the fixture. It has to be set before any initiate can arrive. Each entry stands for one
// reference, which TearDown gives back.
std::vector<ZetScipSessionInterface *> *gHeld = nullptr;

// Recovers the session from its embedded interface by subtracting the member's offset. It is valid
// only for interfaces that live inside a ZetScipSession, and gives the tests access to state the
// interface does not offer.
ZetScipSession *Sess(ZetScipSessionInterface *i) {
    return reinterpret_cast<ZetScipSession *>(reinterpret_cast<char *>(i) - offsetof(ZetScipSession, sessionInterface));
}

// The entries are matched to the listener operations by position, so their order must follow the
// operations structure.
const ZetScipSessionListenerOperations Recorder::kOperations = {
    [](ZetScipSessionListener *l, ZetScipSessionInterface *s, ZetBool focus, const ZetVector_ZetString *conferences) {
        Recorder *r = Of(l);
        r->offered = s;
        ZetProtocolRefAddReference(s->reference); // the test reads it after it ends
        gHeld->push_back(s);
        // The line is built from what was passed: plain "initiated", then " focus" if the flag is
        // set, then the number of conferences if a list came. One conference and no focus gives
        // "initiated 1".
        r->Add(std::string("initiated") + (focus ? " focus" : "") +
                           (conferences != nullptr ? " " + std::to_string(conferences->end - conferences->begin) : ""));
        if (r->inside)
            r->inside(s);
        // Read after `inside` has run, so a test can see the state that an accept made within the
        // callback led to, before the callback returns.
        r->stateInside = Sess(s)->state;
        // Zero takes the call. Another value is a refusal, which the callee's session turns into a
        // result code for the caller.
        return r->refusal;
    },
    [](ZetScipSessionListener *l, ZetScipSessionInterface *) { Of(l)->Add("accepted"); },
    [](ZetScipSessionListener *l, ZetScipSessionInterface *, uint32_t reason) {
        Of(l)->Add("terminated " + std::to_string(reason));
    },
    [](ZetScipSessionListener *l, ZetScipSessionInterface *) { Of(l)->Add("terminateCompleted"); },
    [](ZetScipSessionListener *l, ZetScipSessionInterface *, ZetBool offer) {
        // 1 when the peer's description came as an offer in a re-initiate, 0 when it came as the
        // answer to ours.
        Of(l)->Add("remoteUpdated " + std::to_string(offer));
    },
    [](ZetScipSessionListener *l, ZetScipSessionInterface *, ZetBool accepted) {
        Of(l)->Add("updateCompleted " + std::to_string(accepted));
    },
    [](ZetScipSessionListener *l, ZetScipSessionInterface *, uint32_t id, const ZetShowParams *p) {
        // A show of source 7 with the frame rate present and set to 15 is written as "show 7 4
        // 15". The middle number is the raw presence mask, so a parameter that was not given can
        // be told from one that is zero.
        Of(l)->Add("show " + std::to_string(id) + " " + std::to_string(p->presence) + " " +
                               std::to_string(p->framesPerSec));
    },
    [](ZetScipSessionListener *l, ZetScipSessionInterface *, uint32_t id) {
        Of(l)->Add("hide " + std::to_string(id));
    },
    [](ZetScipSessionListener *l, ZetScipSessionInterface *s, const char *protocol, const char *content,
       ZetSizeT length) {
        // The string is built with the given length, since the content is passed as bytes with a
        // count. Recording the count as well lets a test catch a wrong length: "generic App abc
        // 3".
        Of(l)->Add(std::string("generic ") + protocol + " " + std::string(content, length) + " " +
                               std::to_string(length));
        // Runs after the line is recorded, so a handler that stops the session or blocks still
        // leaves its call in the list.
        if (Of(l)->onGeneric)
            Of(l)->onGeneric(s);
    },
};

// What a test keeps of each side beside its stack.
struct Peer {
    Recorder listener;
    std::vector<std::string> received; // command kinds that arrived, in order
    std::string bogus;                 // answers every request with this text while set
};
struct Side : Peer {
    // Binds to the pair's side instead of copying it, so a Side may be used only as long as the
    // ZetScipStackPair exists.
    explicit Side(ZetScipStackPair::Side &side) : stack(side.stack), uri(side.uri) {}
    ZetScipSignalingStack &stack;
    std::string &uri;
};

// Capabilities told apart by their bandwidth: one audio connection, keys when asked.
ZetCapabilities MakeCaps(uint32_t bandwidth, bool keys, ZetAllocator *allocator) {
    // Each part is built as a local, handed to its owner and destroyed at once, so this code
    // relies on the add, push and set calls taking their own copy. The finished value is returned
    // by plain structure copy and the caller has to destruct it once.
    ZetCapabilities c;
    ZetCapabilitiesConstructDefault(&c, allocator);
    ZetConnection k;
    ZetConnectionConstruct(&k, 0, ZET_MEDIA_TYPE_AUDIO, ZET_CONNECTION_PROFILE_AVP, allocator);
    ZetComponent component;
    ZetComponentConstruct(&component, ZET_COMPONENT_TYPE_RTP, nullptr, allocator);
    ZetComponentSetEncryption(&component, "AES", "CM", 128);
    ZetComponentSetAuthentication(&component, "SHA-1", "HMAC", 160, 80);
    ZetConnectionAddComponent(&k, &component);
    ZetComponentDestruct(&component);
    ZetMedia m;
    // Tests that need a description the callee refuses look for this 111 in the written text and
    // replace it with 200. Changing the payload type here means changing those searches too.
    ZetMediaConstruct(&m, 111, "opus", allocator);
    m.clockRate = 48000;
    m.channels = 2;
    ZetVector_ZetMediaPushBack(&k.receiveMedia, &m);
    ZetMediaDestruct(&m);
    // The list and its present flag are set separately: filling the vector does not mark it as
    // given.
    k.receiveMediaPresent = ZET_TRUE;
    if (keys) {
        ZetSrtp srtp;
        ZetSrtpConstruct(&srtp, allocator);
        uint8_t salt[14] = {1, 2, 3}, key[16] = {4, 5, 6};
        ZetMasterKey mk;
        ZetMasterKeyConstruct(&mk, salt, 14, key, 16, allocator);
        ZetSrtpAddKey(&srtp, &mk);
        ZetMasterKeyDestruct(&mk);
        ZetConnectionSetSrtp(&k, &srtp);
        ZetSrtpDestruct(&srtp);
    }
    ZetVector_ZetConnectionPushBack(&c.connections, &k);
    ZetConnectionDestruct(&k);
    c.connectionsPresent = ZET_TRUE;
    ZetSource s;
    // Source 7 is the one that the show and hide tests name.
    ZetSourceConstruct(&s, ZET_MEDIA_TYPE_AUDIO, 7, allocator);
    ZetVector_ZetSourcePushBack(&c.sources, &s);
    ZetSourceDestruct(&s);
    c.sourcesPresent = ZET_TRUE;
    // The bandwidth is the label by which tests recognise a description after it has crossed to
    // the other side, so each step of a test uses a different value.
    c.bandwidth = bandwidth;
    c.valid = ZET_TRUE;
    return c;
}
// The bandwidth of the peer's description as the session holds it; 0 when it has none.
uint32_t RemoteBandwidthOf(ZetScipSessionInterface *i, ZetAllocator *allocator) {
    ZetCapabilities c;
    ZetCapabilitiesConstructDefault(&c, allocator);
    // A missing description and a bandwidth of 0 look the same here, which is why the tests give
    // their descriptions non-zero bandwidths. The local is destroyed in both cases.
    const uint32_t bandwidth = i->operations->getRemoteCapabilities(i, &c) ? c.bandwidth : 0;
    ZetCapabilitiesDestruct(&c);
    return bandwidth;
}

class ScipSession;
// Spy is a plain function whose user data is the stack, so it finds the fixture's flags and sides
// through this pointer.
ScipSession *gFixture = nullptr;
// One slot serves both stacks. SetUp stores into it once per side and the second store stays, so
// Spy depends on both stacks having the same handler function and on the user data to tell them
// apart.
ZetProtocolStackRequestHandler gForward = nullptr;

// A call: the caller's handle (held by the test) and the callee's session once offered.
struct Call {
    ZetScipSessionInterface *a = nullptr;
    ZetScipSessionInterface *b = nullptr;
};

class ScipSession : public ::testing::Test {
  public:
    void SetUp() override {
        // Both globals are set before the pair starts, because Spy and the listener functions use
        // them as soon as traffic flows.
        gFixture = this;
        gHeld = &held;
        // Every requested byte becomes the current value of randomByte, which makes dialog ids,
        // and with them log texts such as "[1/1/outgoing]", predictable. The pointer is passed, so
        // a later change of randomByte takes effect too.
        ZetRandomSetTestSource(Fill, &randomByte);
        // The module was initialised while the members were constructed, where no assertion could
        // report a failure, so its result is checked here.
        ASSERT_TRUE(module.ok);
        pair->Start();
        for (Side *s : {&a, &b}) {
            // The old handler must be read before Spy is installed. In the other order gForward
            // would be Spy itself and forwarding a request would recurse without end.
            gForward = s->stack.protocolStack.requestHandler;
            ZetProtocolStackSetRequestHandler(&s->stack.protocolStack, Spy);
            ZetScipSignalingInterface *i = ZetScipSignalingStackGetSignalingInterface(&s->stack);
            i->operations->setListener(i, &s->listener.base, nullptr);
        }
    }
    void TearDown() override {
        // Warnings and errors are printed only for a failed test. Levels grow with detail, so "at
        // most WARNING" selects the severe ones.
        if (HasFailure())
            for (const auto &e : log.entries())
                if (e.level <= ZET_LOG_LEVEL_WARNING)
                    printf("%s\n", e.message.c_str());
        // References are given back while the stacks still exist. Only then is the pair destroyed,
        // and gFixture is cleared last because Spy depends on it for as long as a stack can
        // deliver a request.
        for (ZetScipSessionInterface *i : held)
            ZetProtocolRefRemoveReference(i->reference);
        pair.reset();
        ZetRandomSetTestSource(nullptr, nullptr);
        gFixture = nullptr;
    }

    // Notes the kinds of every request before the stack takes it; answers it with `bogus`,
    // or while `drop` is set lets it go unanswered.
    static ZetBool Spy(ZetProtocolStack *ps, ZetRemoteEntity *remote, ZetTransaction *t, const ZetRequest *request,
                       void *userData) {
        // The user data is the receiving stack, so a match with a's stack means that the request
        // arrived at a. The kinds end up in the receiver's list, not the sender's.
        Side *s = userData == &gFixture->a.stack ? &gFixture->a : &gFixture->b;
        // This parse serves the record alone. A request that does not parse adds no kinds and is
        // still passed on, so the stack's own handling of bad text stays in play.
        if (ZetScipCommands *d = ZetScipCommandsParseString(ZetRequestGetContentCStr(request), gFixture->allocator)) {
            for (const ZetScipCommand *c = d->command.begin; c != d->command.end; ++c)
                s->received.push_back(Kind(c->body.kind));
            ZetScipCommandsFree(d);
        }
        // Checked after the kinds were noted, so a dropped request still shows up in `received`.
        // The null response closes the transaction on this side without an answer going out, and
        // the session code does not see the request.
        if (gFixture->drop) {
            ZetRemoteEntitySendResponse(remote, t, nullptr);
            return ZET_TRUE;
        }
        // The real handler is skipped, so the callee opens no session for a request answered this
        // way. The text stays in force until a test clears it.
        if (!s->bogus.empty()) {
            ZetResponse response;
            ZetResponseConstructCStr(&response, s->bogus.c_str(), 0, gFixture->allocator);
            ZetRemoteEntitySendResponse(remote, t, &response);
            ZetResponseDestruct(&response);
            return ZET_TRUE;
        }
        return gForward(ps, remote, t, request, userData);
    }

    size_t Pump() { return pair->Pump(); }
    // Runs the clock in 0.5 s steps, carrying traffic.
    void Run(ZetTime duration) {
        // Time moves in small steps with a pump after each one, so that answers and resends
        // triggered by a timer are delivered before the next timers fire. Run(30 * kS) makes 60
        // steps. A duration that is no multiple of half a second is rounded up.
        for (ZetTime t = 0; t < duration; t += kS / 2) {
            pair->timers.advance(kS / 2);
            Pump();
        }
    }
    static ZetBool Fill(void *context, uint8_t *buffer, ZetSizeT length) {
        for (ZetSizeT i = 0; i < length; ++i)
            buffer[i] = *static_cast<uint8_t *>(context);
        return ZET_TRUE;
    }

    ZetCapabilities Caps(uint32_t bandwidth, bool keys = false) { return MakeCaps(bandwidth, keys, allocator); }
    // False does not have to mean failure. For an idle session the description is kept for the
    // coming initiate and the result is still false, which the tests expect. In a running call,
    // true also covers a change that was postponed.
    ZetBool SetCaps(ZetScipSessionInterface *i, uint32_t bandwidth, bool keys = false) {
        ZetCapabilities c = Caps(bandwidth, keys);
        const ZetBool ok = i->operations->setLocalCapabilities(i, &c);
        ZetCapabilitiesDestruct(&c);
        return ok;
    }
    // The compact description of Caps(bandwidth), as a peer writes it.
    std::string ScelText(uint32_t bandwidth) {
        // Takes the same path as a real sender, from generic capabilities to the signalling form
        // and then to compact text, so that tests can place a valid description inside a
        // hand-written body. The text is copied out before its ZetString is destroyed.
        ZetCapabilities c = Caps(bandwidth);
        ZetScelCapabilities scel;
        EXPECT_NE(ZetScelCapabilitiesConstructFromGeneric(&scel, &c, allocator), nullptr);
        ZetString text;
        ZetStringConstructDefault(&text, allocator);
        EXPECT_TRUE(ZetScelCapabilitiesSerialize(&scel, "caps", nullptr, nullptr, ZET_TRUE, &text));
        std::string out = ZetStringCStr(&text);
        ZetStringDestruct(&text);
        ZetScelCapabilitiesDestruct(&scel);
        ZetCapabilitiesDestruct(&c);
        return out;
    }
    uint32_t RemoteBandwidth(ZetScipSessionInterface *i) { return RemoteBandwidthOf(i, allocator); }
    static ZetScipSessionState State(ZetScipSessionInterface *i) { return Sess(i)->state; }

    // A session of a towards b (slot 1), held by the test.
    ZetScipSessionInterface *Open(Side *from = nullptr, Side *to = nullptr) {
        // Without arguments the session goes from a to b. A null result is passed back and not
        // recorded, while a created session is put into `held`, whose TearDown loop drops the
        // reference.
        from = from != nullptr ? from : &a;
        to = to != nullptr ? to : &b;
        ZetUri peer;
        EXPECT_NE(ZetUriConstructCStr(&peer, to->uri.c_str(), allocator), nullptr);
        ZetScipSignalingInterface *i = ZetScipSignalingStackGetSignalingInterface(&from->stack);
        auto *s = static_cast<ZetScipSessionInterface *>(i->operations->createSession(i, &peer, nullptr,
                                                                                     &from->listener.base));
        ZetUriDestruct(&peer);
        if (s != nullptr)
            held.push_back(s);
        return s;
    }
    // The stages of a call set up from a to b; each pumps until quiet.
    Call Initiated() {
        // Leaves the caller in INITIATING and the callee in WAIT_LOCAL_ANSWER. `offered` holds
        // just the latest session the callee heard of, so it is read directly after the pump,
        // before another call can replace it.
        Call c;
        c.a = Open();
        EXPECT_FALSE(SetCaps(c.a, 1000)); // idle: kept for the initiate, nothing sent
        EXPECT_TRUE(c.a->operations->initiate(c.a, nullptr));
        Pump();
        c.b = b.listener.offered;
        return c;
    }
    // Builds on Initiated: the callee's description goes out as the answer. The caller is then in
    // WAIT_REMOTE_ACCEPT with bandwidth 2000 as the remote one, and the callee in
    // WAIT_LOCAL_ACCEPT.
    Call Answered() {
        Call c = Initiated();
        EXPECT_TRUE(SetCaps(c.b, 2000));
        Pump();
        return c;
    }
    // Builds on Answered with the callee's accept, after which both sides are ACTIVE. The set-up
    // traffic is still in the records, so tests usually call Clear next.
    Call Active() {
        Call c = Answered();
        EXPECT_TRUE(c.b->operations->accept(c.b));
        Pump();
        return c;
    }
    // Forgets what was recorded but leaves the controls alone: `refusal`, `inside`, `onGeneric`,
    // `bogus` and `offered` keep their values. It does not take the recorder's lock, so it belongs
    // where no other thread is adding calls.
    void Clear() {
        for (Side *s : {&a, &b}) {
            s->listener.calls.clear();
            s->received.clear();
        }
    }

    // A body parsed from its compact form, sent on the session's dialog; the result of its answer.
    std::string Raw(ZetScipSessionInterface *from, const std::string &body) {
        // The surrounding document exists to get the body parsed. Its sender and dialog id are
        // discarded, because the body alone is sent, on the dialog of `from`. That bypasses the
        // session's own state checks, so a test can send a command its state would not allow.
        const std::string document =
            "<commands version=\"1\"><from>f</from><command><dialogId><local>1</local></dialogId>" + body +
            "</command></commands>";
        ZetScipCommands *parsed = ZetScipCommandsParseString(document.c_str(), allocator);
        EXPECT_NE(parsed, nullptr) << body;
        if (parsed == nullptr)
            return "unparsed";
        // Cleared so that an earlier answer cannot be mistaken for this one. An empty result means
        // that no answer had arrived when the traffic went quiet.
        rawResult.clear();
        ZetTransaction *t =
            ZetScipDialogSendCommand(&Sess(from)->dialog, &parsed->command.begin->body, RawAnswered, this);
        ZetScipCommandsFree(parsed);
        if (t == nullptr)
            return "not sent";
        Pump();
        return rawResult;
    }
    static void RawAnswered(ZetScipDialog *, const ZetScipReply *reply, ZetTransaction *, ZetBool no, void *self) {
        // A reply gives its code, such as "407". Without a reply the text starts with "null/",
        // followed by the flag passed to the callback, so the two can never be confused.
        static_cast<ScipSession *>(self)->rawResult =
            reply != nullptr ? std::to_string(reply->result) : "null/" + std::to_string(no);
    }
    size_t Dialogs(Side *s) {
        // The table belongs to the stack, so it is read under the stack's lock. Sessions kept
        // alive by a test's reference do not count once their dialog has been removed.
        ZetMutexGuard hold(&s->stack.lock);
        return ZetUnordered_ZetUint__ZetVoidPtrSize(&s->stack.dialogs);
    }
    std::vector<std::string> Lines(ZetLogLevel level, const std::string &part) const {
        std::vector<std::string> out;
        // The level has to match exactly while the text may be any part of the message. Tests use
        // this where the rest of a line varies or where the number of lines matters.
        for (const auto &e : log.entries())
            if (e.level == level && e.message.find(part) != std::string::npos)
                out.push_back(e.message);
        return out;
    }

    // Up before the pair is made, down after it is gone.
    struct Module {
        bool ok = ZetScipSignalingInitialize() != ZET_FALSE;
        ~Module() { ZetScipSignalingUninitialize(); }
    };

    // Members are built from top to bottom and destroyed in reverse, and the order carries
    // meaning. The log and the allocator come first so that they outlive the module and the pair,
    // and the two sides come last because they refer into the pair.
    ZetLogCapture log;
    ZetTestAllocator allocator;
    Module module;
    uint8_t randomByte = 0; // dialog ids start at 1 on both sides
    std::unique_ptr<ZetScipStackPair> pair = std::make_unique<ZetScipStackPair>(allocator);
    std::vector<ZetScipSessionInterface *> held;
    std::string rawResult;
    bool drop = false; // requests go unanswered and unread while set
    Side a{pair->a};
    Side b{pair->b};
};

using Strings = std::vector<std::string>;

// Every row of the transition table: from a stage of the call, one event; then
// both states, what each side received and what each listener heard.
TEST_F(ScipSession, TransitionTableRowByRow) {
    // `stage` brings a call to the starting point and `event` does the one thing under test. All
    // rows share one fixture and its two stacks, so a row that sets a listener hook or a refusal
    // has to reset it before it ends.
    struct Row {
        const char *name;
        std::function<Call()> stage;
        std::function<void(Call &)> event;
        ZetScipSessionState aAfter, bAfter;
        Strings toA, toB, aCalls, bCalls;
    };
    const Row rows[] = {
        {"idle: Initiate; initiating: 200 with id starts the refresher; idle: initiate received; authorizing: "
         "Initiated returns 0",
         [this] { return Call{Open(), nullptr}; },
         [this](Call &c) {
             EXPECT_FALSE(SetCaps(c.a, 1000)); // kept for the initiate
             EXPECT_TRUE(c.a->operations->initiate(c.a, nullptr));
             Pump();
             c.b = b.listener.offered;
             // Checked inside the event because the states compared afterwards do not show whether
             // the refresher runs.
             EXPECT_TRUE(Sess(c.a)->dialog.refresher.running);
             EXPECT_TRUE(Sess(c.b)->dialog.refresher.running);
         },
         ZET_SCIP_SESSION_INITIATING, ZET_SCIP_SESSION_WAIT_LOCAL_ANSWER, {}, {"sessionInitiate"}, {}, {"initiated"}},
        {"initiating: answer received; wait local answer: SetLocalCapabilities", [this] { return Initiated(); },
         [this](Call &c) {
             EXPECT_TRUE(SetCaps(c.b, 2000));
             Pump();
         },
         ZET_SCIP_SESSION_WAIT_REMOTE_ACCEPT, ZET_SCIP_SESSION_WAIT_LOCAL_ACCEPT, {"sessionAnswer"}, {},
         {"remoteUpdated 0"}, {}},
        {"wait local accept: Accept; wait remote accept: accept received", [this] { return Answered(); },
         [this](Call &c) {
             EXPECT_TRUE(c.b->operations->accept(c.b));
             Pump();
         },
         ZET_SCIP_SESSION_ACTIVE, ZET_SCIP_SESSION_ACTIVE, {"sessionAccept"}, {}, {"accepted"}, {}},
        {"wait remote accept: reject received", [this] { return Answered(); },
         [this](Call &c) { EXPECT_EQ(Raw(c.b, "<sRej/>"), "200"); }, ZET_SCIP_SESSION_TERMINATED,
         ZET_SCIP_SESSION_WAIT_LOCAL_ACCEPT, {"sessionReject"}, {}, {"terminated 5"}, {}},
        {"authorizing: Accept inside Initiated; delay accept: SetLocalCapabilities",
         [this] {
             // The hook is installed in the stage but runs later, during the event's pump, while
             // Initiated is under way. The accept comes before any description and is held back.
             // Supplying the description then releases both, so the caller receives the answer
             // followed by the accept.
             b.listener.inside = [this](ZetScipSessionInterface *s) {
                 EXPECT_TRUE(s->operations->accept(s));
                 EXPECT_EQ(State(s), ZET_SCIP_SESSION_DELAY_ACCEPT);
                 EXPECT_TRUE(SetCaps(s, 2000));
             };
             return Call{Open(), nullptr};
         },
         [this](Call &c) {
             EXPECT_FALSE(SetCaps(c.a, 1000)); // kept for the initiate
             EXPECT_TRUE(c.a->operations->initiate(c.a, nullptr));
             Pump();
             c.b = b.listener.offered;
             b.listener.inside = nullptr;
         },
         ZET_SCIP_SESSION_ACTIVE, ZET_SCIP_SESSION_ACTIVE, {"sessionAnswer", "sessionAccept"}, {"sessionInitiate"},
         {"remoteUpdated 0", "accepted"}, {"initiated"}},
        // The accept overtakes the answer: the caller still initiating refuses it and the callee ends.
        {"delay accept: Initiated returns 0 sends the accept",
         [this] {
             // Here no description is supplied, so only the accept goes out once Initiated has
             // returned 0.
             b.listener.inside = [](ZetScipSessionInterface *s) { EXPECT_TRUE(s->operations->accept(s)); };
             return Call{Open(), nullptr};
         },
         [this](Call &c) {
             EXPECT_TRUE(c.a->operations->initiate(c.a, nullptr));
             Pump();
             c.b = b.listener.offered;
             b.listener.inside = nullptr;
             EXPECT_EQ(b.listener.stateInside, ZET_SCIP_SESSION_DELAY_ACCEPT);
         },
         ZET_SCIP_SESSION_INITIATING, ZET_SCIP_SESSION_TERMINATED, {"sessionAccept"}, {"sessionInitiate"}, {},
         {"initiated", "terminated 8"}},
        {"initiating: Terminate is deferred; the initiate's 200 completes it without a terminate",
         [this] { return Call{Open(), nullptr}; },
         [this](Call &c) {
             EXPECT_TRUE(c.a->operations->initiate(c.a, nullptr));
             // Called before any pump, so the caller does not know yet whether the initiate
             // arrived. The session waits in TERMINATING, and since no terminate is sent, the
             // callee remains in WAIT_LOCAL_ANSWER.
             EXPECT_TRUE(c.a->operations->terminate(c.a));
             EXPECT_EQ(State(c.a), ZET_SCIP_SESSION_TERMINATING);
             Pump();
             c.b = b.listener.offered;
         },
         ZET_SCIP_SESSION_TERMINATED, ZET_SCIP_SESSION_WAIT_LOCAL_ANSWER, {}, {"sessionInitiate"},
         {"terminateCompleted"}, {"initiated"}},
        {"initiating (answered 200): Terminate waits for the answer, which gets 502",
         [this] { return Initiated(); },
         [this](Call &c) {
             // Unlike the previous row, the initiate was answered before the stage ended. The
             // session still waits, this time for the callee's answer command. Its 502 tells the
             // callee that the call is over, heard there as reason 6.
             EXPECT_TRUE(c.a->operations->terminate(c.a));
             EXPECT_TRUE(SetCaps(c.b, 2000));
             Pump();
         },
         ZET_SCIP_SESSION_TERMINATED, ZET_SCIP_SESSION_TERMINATED, {"sessionAnswer"}, {}, {"terminateCompleted"},
         {"terminated 6"}},
        {"active: Terminate; terminating: answered; any: terminate received", [this] { return Active(); },
         [this](Call &c) {
             EXPECT_TRUE(c.a->operations->terminate(c.a));
             EXPECT_EQ(State(c.a), ZET_SCIP_SESSION_TERMINATING);
             Pump();
         },
         ZET_SCIP_SESSION_TERMINATED, ZET_SCIP_SESSION_TERMINATED, {}, {"sessionTerminate"}, {"terminateCompleted"},
         {"terminated 6"}},
        {"wait remote accept: Terminate", [this] { return Answered(); },
         [this](Call &c) {
             EXPECT_TRUE(c.a->operations->terminate(c.a));
             Pump();
         },
         ZET_SCIP_SESSION_TERMINATED, ZET_SCIP_SESSION_TERMINATED, {}, {"sessionTerminate"}, {"terminateCompleted"},
         {"terminated 6"}},
        {"set-up: a nack ends the call", [this] {
             // Set in the stage so that it is in force when the initiate arrives, and reset in the
             // event so that the following rows are not refused.
             b.listener.refusal = ZET_SCIP_REFUSAL_FORBIDDEN;
             return Call{Open(), nullptr};
         },
         [this](Call &c) {
             EXPECT_TRUE(c.a->operations->initiate(c.a, nullptr));
             Pump();
             c.b = b.listener.offered;
             b.listener.refusal = 0;
         },
         ZET_SCIP_SESSION_TERMINATED, ZET_SCIP_SESSION_TERMINATED, {}, {"sessionInitiate"}, {"terminated 5"},
         {"initiated"}},
        {"authorizing: SetLocalCapabilities inside Initiated answers at once",
         [this] {
             // With the description supplied inside the callback and no accept, the call stops at
             // the same point as Answered, one step short of active.
             b.listener.inside = [this](ZetScipSessionInterface *s) { EXPECT_TRUE(SetCaps(s, 2000)); };
             return Call{Open(), nullptr};
         },
         [this](Call &c) {
             EXPECT_TRUE(c.a->operations->initiate(c.a, nullptr));
             Pump();
             c.b = b.listener.offered;
             b.listener.inside = nullptr;
         },
         ZET_SCIP_SESSION_WAIT_REMOTE_ACCEPT, ZET_SCIP_SESSION_WAIT_LOCAL_ACCEPT, {"sessionAnswer"},
         {"sessionInitiate"}, {"remoteUpdated 0"}, {"initiated"}},
        {"idle: an initiate that cannot be sent ends the call unreported",
         [this] { return Call{Open(), Open()}; },
         [this](Call &c) {
             // The stage opened two sessions of a. The second stands in for the callee, which does
             // not exist here, so that the common checks below have a session to look at. It stays
             // IDLE.
             pair->fake.failSends(1);
             EXPECT_FALSE(c.a->operations->initiate(c.a, nullptr));
             Pump();
         },
         ZET_SCIP_SESSION_TERMINATED, ZET_SCIP_SESSION_IDLE, {}, {}, {}, {}},
        {"wait local accept: an accept that cannot be sent ends the call, reported", [this] { return Answered(); },
         [this](Call &c) {
             // accept returns true although its send fails, and the failure reaches the listener
             // as "terminated 0". The caller got nothing and goes on waiting.
             pair->fake.failSends(1);
             EXPECT_TRUE(c.b->operations->accept(c.b));
         },
         ZET_SCIP_SESSION_WAIT_REMOTE_ACCEPT, ZET_SCIP_SESSION_TERMINATED, {}, {}, {}, {"terminated 0"}},
        {"active: a terminate that cannot be sent ends the call unreported", [this] { return Active(); },
         [this](Call &c) {
             // Terminate returns false when its send fails, which is how the user learns of it, as
             // no listener call follows. The local session has ended while the peer is still
             // active.
             pair->fake.failSends(1);
             EXPECT_FALSE(c.a->operations->terminate(c.a));
         },
         ZET_SCIP_SESSION_TERMINATED, ZET_SCIP_SESSION_ACTIVE, {}, {}, {}, {}},
        {"any: Stop tells nobody and sends nothing", [this] { return Active(); },
         [this](Call &c) {
             c.a->operations->stop(c.a);
             Pump();
         },
         ZET_SCIP_SESSION_TERMINATED, ZET_SCIP_SESSION_ACTIVE, {}, {}, {}, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Clear sits between stage and event so that the expected lists contain the event's
        // traffic alone. c.b is asserted after the event because several stages leave it null
        // until the initiate has arrived.
        Call c = row.stage();
        Clear();
        row.event(c);
        ASSERT_NE(c.b, nullptr);
        EXPECT_EQ(State(c.a), row.aAfter);
        EXPECT_EQ(State(c.b), row.bAfter);
        EXPECT_EQ(a.received, row.toA);
        EXPECT_EQ(b.received, row.toB);
        EXPECT_EQ(a.listener.calls, row.aCalls);
        EXPECT_EQ(b.listener.calls, row.bCalls);
    }
}

// Commands that do not fit the state are answered with their codes and change nothing.
TEST_F(ScipSession, CommandsOutOfStateGetTheirCodes) {
    Call c = Active();
    struct Case {
        std::string body;
        std::string result;
    };
    // The order matters for the last two cases. The offer with 3000 is taken and stays unanswered,
    // so the one with 4000 meets an update already under way and gets 421. The earlier cases leave
    // no trace that the later ones depend on.
    const Case cases[] = {
        {"<info id=\"i\"><ct>x</ct></info>", "400"},       // not a session command
        {"<sAns><dt>d</dt>" + ScelText(5) + "</sAns>", "520"}, // no re-initiate of ours under way
        {"<sAcc/>", "407"},
        {"<sRej/>", "407"},
        {"<sUpd>" + ScelText(5) + "</sUpd>", "405"},
        {"<sInit><dt>d</dt>" + ScelText(3000) + "</sInit>", "200"}, // the peer's re-initiate
        {"<sInit><dt>d</dt>" + ScelText(4000) + "</sInit>", "421"}, // a second before we answered
    };
    for (const Case &k : cases) {
        Clear();
        // Sent on b's dialog but past b's session logic, so what is tested is how a reacts. a has
        // to remain active after each case.
        EXPECT_EQ(Raw(c.b, k.body), k.result) << k.body;
        EXPECT_EQ(State(c.a), ZET_SCIP_SESSION_ACTIVE) << k.body;
    }
    // The refused offer is stored all the same.
    EXPECT_EQ(RemoteBandwidth(c.a), 4000u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO,
                        "Received an re-initiate in an invalid in update state (wait local answer) from " + b.uri),
              1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Received update in an invalid state (active) from " + b.uri), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Received answer for the initiate in an invalid state (active) from " +
                                                b.uri),
              1u);

    // Initiates by state: refresh in set-up states, 407 with capabilities before active, 502 while shutting down.
    Call d = Initiated();
    EXPECT_EQ(Raw(d.a, "<sInit><dt></dt></sInit>"), "200"); // a refresh in wait local answer
    EXPECT_EQ(State(d.b), ZET_SCIP_SESSION_WAIT_LOCAL_ANSWER);
    EXPECT_TRUE(Sess(d.b)->dialog.refresher.alive);
    // Unlike the refresh above, this initiate carries a description, which makes it a real one
    // that does not fit a session still waiting for its local answer.
    EXPECT_EQ(Raw(d.a, "<sInit><dt>d</dt>" + ScelText(5) + "</sInit>"), "407");
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Received an initiate from " + a.uri + " in invalid state (wait local answer)"),
              1u);
    drop = true; // b's terminate goes unanswered: b stays terminating
    // With `drop` set the terminate reaches a's Spy and gets no answer, so b stays in TERMINATING
    // long enough for the next two commands to meet that state. Dropping is switched off before
    // they are sent so that they can be answered.
    EXPECT_TRUE(d.b->operations->terminate(d.b));
    Pump();
    drop = false;
    EXPECT_EQ(Raw(d.a, "<sInit><dt></dt></sInit>"), "502");
    EXPECT_EQ(Raw(d.a, "<sTerm/>"), "200"); // terminating: nothing more happens
    EXPECT_EQ(State(d.b), ZET_SCIP_SESSION_TERMINATING);
    Run(10 * kS); // the terminate is sent again and answered
    EXPECT_EQ(State(d.b), ZET_SCIP_SESSION_TERMINATED);
    // After the resent terminate was answered, b's dialog is gone from its stack, so even a
    // terminate finds nothing to address.
    EXPECT_EQ(Raw(d.a, "<sTerm/>"), "404"); // gone
}

// The reasons a caller hears, from the callee's refusal kind through the reply code.
TEST_F(ScipSession, RefusalsBecomeCodesAndCodesBecomeReasons) {
    struct Case {
        int32_t refusal;
        int32_t code;
        uint32_t reason;
    };
    // Each row reads refusal, code on the wire, reason at the caller. Refusal 2, for example, is
    // sent as 520 and heard as reason 4. Three different codes, 521, 504 and 500, share reason 9,
    // so the caller cannot tell those refusals apart by reason.
    const Case cases[] = {{1, 403, 5}, {2, 520, 4}, {5, 521, 9}, {6, 504, 9}, {3, 500, 9}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.refusal);
        Clear();
        b.listener.refusal = k.refusal;
        ZetScipSessionInterface *s = Open();
        EXPECT_TRUE(s->operations->initiate(s, nullptr));
        Pump();
        EXPECT_EQ(a.listener.calls, Strings{"terminated " + std::to_string(k.reason)});
        // Sent by b and received by a.
        EXPECT_EQ(Lines(ZET_LOG_LEVEL_ERROR, std::string("<sessionInitiate>: ") + ZetScipResultGetText(uint32_t(k.code)))
                      .size(),
                  2u);
        EXPECT_EQ(Dialogs(&b), 0u); // the refused session left the callee's stack
    }
    b.listener.refusal = 0;
    // 400 (no listener at the callee) is another 4xx: 8; no answer at all: 1; an unreadable one: 2.
    ZetScipSignalingInterface *bi = ZetScipSignalingStackGetSignalingInterface(&b.stack);
    // With the listener taken away, an incoming initiate has nobody to be offered to. It is not
    // restored, as neither of the remaining two cases gets as far as the callee's session code.
    bi->operations->setListener(bi, nullptr, nullptr);
    Clear();
    ZetScipSessionInterface *s = Open();
    EXPECT_TRUE(s->operations->initiate(s, nullptr));
    Pump();
    EXPECT_EQ(a.listener.calls, Strings{"terminated 8"});
    EXPECT_EQ(Dialogs(&b), 0u); // answered 400 and removed
    b.bogus = "<replies version=\"1\"><from>x</from><versionMismatch id=\"v\"><currentVersion>2</currentVersion>"
              "</versionMismatch></replies>";
    Clear();
    s = Open();
    EXPECT_TRUE(s->operations->initiate(s, nullptr));
    Pump();
    EXPECT_EQ(a.listener.calls, Strings{"terminated 2"});
    b.bogus.clear();
    drop = true;
    Clear();
    s = Open();
    EXPECT_TRUE(s->operations->initiate(s, nullptr));
    // The clock runs well past the time the initiate is resent, so that the sender gives up and
    // reports the missing answer.
    Run(120 * kS);
    EXPECT_EQ(a.listener.calls, Strings{"terminated 1"});
}

TEST_F(ScipSession, CapabilitiesThatDoNotTranslateAreRefusedWith402) {
    ZetScipSessionInterface *s = Open();
    std::string bad = ScelText(5);
    // The search is asserted so that a change in how descriptions are written shows up here and
    // not as a wrongly accepted initiate further down.
    const size_t at = bad.find("111");
    ASSERT_NE(at, std::string::npos) << bad;
    bad.replace(at, 3, "200"); // a payload type the model refuses
    // The session s has sent nothing before, so this is the first command b sees on the dialog.
    // The refusal has to remove the dialog again, which the next check confirms.
    EXPECT_EQ(Raw(s, "<sInit><dt>d</dt>" + bad + "</sInit>"), "402");
    EXPECT_EQ(Dialogs(&b), 0u);
    EXPECT_TRUE(b.listener.calls.empty());
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Received invalid capabilities in initiate from " + a.uri), 1u);
    // In a running call the peer's re-initiate with them is refused the same way.
    Call c = Active();
    EXPECT_EQ(Raw(c.b, "<sInit><dt>d</dt>" + bad + "</sInit>"), "402");
    // The description could not be translated, so the one from set-up stays in place. That differs
    // from an offer refused with 421, which is well formed and is stored.
    EXPECT_EQ(RemoteBandwidth(c.a), 2000u);
}

TEST_F(ScipSession, ReinitiatesBothWaysWithAPostponedOne) {
    Call c = Active();
    Clear();
    // Ours: a second change while the first is under way waits for its accept.
    EXPECT_TRUE(SetCaps(c.a, 1100));
    EXPECT_TRUE(SetCaps(c.a, 1200));
    EXPECT_EQ(Sess(c.a)->postponedReinitiate, ZET_TRUE);
    Pump();
    EXPECT_EQ(b.listener.calls, Strings{"remoteUpdated 1"});
    // The offer under way carries the description from when it was sent, so b sees 1100 although a
    // has already moved on to 1200.
    EXPECT_EQ(RemoteBandwidth(c.b), 1100u);
    EXPECT_FALSE(c.b->operations->acceptUpdate(c.b, ZET_TRUE)); // not answered yet
    // While the peer's offer is open, setting local capabilities answers it and does not start a
    // re-initiate of b's own.
    EXPECT_TRUE(SetCaps(c.b, 2100));                             // the answer
    Pump();
    EXPECT_EQ(a.listener.calls, Strings{"remoteUpdated 0"});
    EXPECT_EQ(Sess(c.a)->outgoingUpdateState, ZET_SCIP_UPDATE_WAIT_REMOTE_ACCEPT);
    // One pump carries a whole chain: the accept reaches a, a reports the update complete, and
    // then a sends the postponed offer, which b hears within the same pump.
    EXPECT_TRUE(c.b->operations->acceptUpdate(c.b, ZET_TRUE));
    Pump();
    EXPECT_EQ(a.listener.calls, (Strings{"remoteUpdated 0", "updateCompleted 1"}));
    // The postponed one went out after the accept and reached b with the latest description.
    EXPECT_EQ(b.listener.calls, (Strings{"remoteUpdated 1", "remoteUpdated 1"}));
    EXPECT_EQ(RemoteBandwidth(c.b), 1200u);
    EXPECT_EQ(b.received, (Strings{"sessionInitiate", "sessionInitiate"}));
    EXPECT_EQ(a.received, (Strings{"sessionAnswer", "sessionAccept"}));
    // The peer answers and rejects: ours ends with UpdateCompleted (0).
    EXPECT_TRUE(SetCaps(c.b, 2200));
    Pump();
    EXPECT_TRUE(c.b->operations->acceptUpdate(c.b, ZET_FALSE));
    Pump();
    EXPECT_EQ(a.listener.calls.back(), "updateCompleted 0");
    EXPECT_EQ(State(c.a), ZET_SCIP_SESSION_ACTIVE);
    EXPECT_EQ(State(c.b), ZET_SCIP_SESSION_ACTIVE);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Doing the post-poned re-initiate to " + b.uri), 1u);
}

TEST_F(ScipSession, SourcesAreShownAndHiddenOnlyInACall) {
    Call c = Initiated();
    ZetShowParams params{};
    // The presence mask says which parameters are given, so framesPerSec counts only together with
    // its flag.
    params.presence = ZET_SHOW_PARAMS_FRAMES_PER_SEC;
    params.framesPerSec = 15;
    EXPECT_FALSE(c.a->operations->showSource(c.a, 7, &params)); // not active yet
    Pump();
    // A second, fully set-up call replaces the first in `c`. The first session is still referenced
    // through `held`.
    c = Active();
    Clear();
    EXPECT_TRUE(c.a->operations->showSource(c.a, 7, &params));
    EXPECT_TRUE(c.a->operations->hideSource(c.a, 7));
    Pump();
    EXPECT_EQ(b.listener.calls, (Strings{"show 7 4 15", "hide 7"}));
    EXPECT_EQ(RemoteBandwidth(c.b), 1000u); // a show command is no re-initiate
    // The count is two because the hide is sent, and logged, as a show command as well.
    EXPECT_EQ(Lines(ZET_LOG_LEVEL_INFO, "Sent a show command to " + b.uri).size(), 2u);
}

TEST_F(ScipSession, GenericCommandsReachTheListenerOrTheMembershipStack) {
    Call idle{Open(), nullptr};
    EXPECT_FALSE(idle.a->operations->sendGenericCommand(idle.a, "App", "x"));
    Call c = Active();
    Clear();
    // Protocol names are compared with case: lower-case "cmcp" is ordinary content for the
    // listener, while upper-case "CMCP" below goes to the membership stack.
    EXPECT_TRUE(c.a->operations->sendGenericCommand(c.a, "cmcp", "<lower/>"));
    // Exactly `length` bytes go out, with no NUL after them in the buffer.
    const char bytes[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    // The callback receives this vector as its data pointer, so the vector has to live until the
    // last pump that can deliver a result.
    std::vector<std::string> results;
    auto done = [](ZetScipSessionInterface *, void *data, ZetBool success) {
        static_cast<std::vector<std::string> *>(data)->push_back(success ? "ok" : "failed");
    };
    EXPECT_TRUE(c.a->operations->sendGenericCommandWithResult(c.a, "App", bytes, 3, done, &results));
    Pump();
    EXPECT_EQ(b.listener.calls, (Strings{"generic cmcp <lower/> 8", "generic App abc 3"}));
    EXPECT_EQ(results, Strings{"ok"});
    // Exactly "CMCP" goes to the membership stack, which cannot read this one: the listener hears nothing.
    Clear();
    EXPECT_TRUE(c.a->operations->sendGenericCommandWithResult(c.a, "CMCP", "junk", 4, done, &results));
    Pump();
    EXPECT_TRUE(b.listener.calls.empty());
    // The sender hears "ok" although the content was junk to the membership stack. Success says
    // that the generic command was accepted, not that its content made sense.
    EXPECT_EQ(results, (Strings{"ok", "ok"}));
    // Ended: refused, the callback never runs.
    EXPECT_TRUE(c.a->operations->terminate(c.a));
    // The terminate has not been pumped yet, so the session is still TERMINATING, and that already
    // suffices for the refusal. The unchanged count of two shows that no callback ran for it.
    EXPECT_FALSE(c.a->operations->sendGenericCommandWithResult(c.a, "App", "x", 1, done, &results));
    Pump();
    EXPECT_EQ(results.size(), 2u);
}

TEST_F(ScipSession, GettersCopyWhatThePeerSent) {
    ZetScipSessionInterface *s = Open();
    ZetString text;
    ZetStringConstructDefault(&text, allocator);
    // The getters describe what the peer sent, so before any exchange there is nothing to copy and
    // the output string is left for later use.
    EXPECT_FALSE(s->operations->getRemoteUri(s, &text)); // idle
    s->operations->setLocalDisplayText(s, "Alice");
    EXPECT_FALSE(SetCaps(s, 1000));
    ZetVector_ZetIdentity ids;
    // The vectors own their elements, so each local element is destroyed right after it was
    // pushed. This vector is used twice: as input here, and then cleared and filled by
    // getRemoteIdentities on the other side.
    ZetVector_ZetIdentityConstructDefault(&ids, allocator);
    ZetIdentity id;
    ZetIdentityConstruct(&id, "video", "2", allocator);
    ZetVector_ZetIdentityPushBack(&ids, &id);
    ZetIdentityDestruct(&id);
    s->operations->setLocalIdentities(s, &ids);
    ZetVector<ZetString> conferences;
    ZetVector_ZetStringConstructDefault(&conferences, allocator);
    ZetString conf;
    ZetStringConstructCStr(&conf, "scip:conf1@x", allocator);
    ZetVector_ZetStringPushBack(&conferences, &conf);
    ZetStringDestruct(&conf);
    EXPECT_TRUE(s->operations->initiate(s, &conferences));
    ZetVector_ZetStringDestruct(&conferences);
    Pump();
    ZetScipSessionInterface *peer = b.listener.offered;
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(b.listener.calls, Strings{"initiated 1"});
    ASSERT_TRUE(peer->operations->getRemoteDisplayText(peer, &text));
    EXPECT_STREQ(ZetStringCStr(&text), "Alice");
    ASSERT_TRUE(peer->operations->getRemoteTo(peer, &text));
    EXPECT_EQ(ZetStringCStr(&text), b.uri);
    // No endpoint id was sent: the remote URI stands in for it, on both sides.
    ASSERT_TRUE(peer->operations->getRemoteEndpointId(peer, &text));
    EXPECT_EQ(ZetStringCStr(&text), a.uri);
    // Emptied first so that the single entry found afterwards is known to come from the getter and
    // not from the local list built above.
    ZetVector_ZetIdentityClear(&ids);
    ASSERT_TRUE(peer->operations->getRemoteIdentities(peer, &ids));
    ASSERT_EQ(ids.end - ids.begin, 1);
    EXPECT_STREQ(ZetIdentityGetNameCStr(ids.begin), "video");
    EXPECT_TRUE(SetCaps(peer, 2000));
    peer->operations->setLocalEndpointId(peer, "ep-b");
    EXPECT_TRUE(peer->operations->accept(peer));
    Pump();
    ASSERT_TRUE(s->operations->getRemoteEndpointId(s, &text));
    EXPECT_STREQ(ZetStringCStr(&text), "ep-b");
    // Capabilities were translated both ways.
    ZetCapabilities got, sent = Caps(2000);
    ZetCapabilitiesConstructDefault(&got, allocator);
    ASSERT_TRUE(s->operations->getRemoteCapabilities(s, &got));
    // Compares the whole description, not just the bandwidth, so it also shows that connections,
    // media and sources survive translation in both directions.
    EXPECT_TRUE(ZetCapabilitiesEqual(&got, &sent)) << ZetSessionTest::Dump(&got);
    ZetCapabilitiesDestruct(&sent);
    sent = Caps(1000);
    ASSERT_TRUE(peer->operations->getRemoteCapabilities(peer, &got));
    EXPECT_TRUE(ZetCapabilitiesEqual(&got, &sent)) << ZetSessionTest::Dump(&got);
    ZetCapabilitiesDestruct(&sent);
    ZetCapabilitiesDestruct(&got);
    ZetVector_ZetIdentityDestruct(&ids);
    ZetStringDestruct(&text);
}

// Keys in a description sent over a signalling transport that is not TLS: one warning per session.
TEST_F(ScipSession, KeysOverAPlainTransportAreWarnedOfOncePerSession) {
    ZetScipSessionInterface *s = Open();
    EXPECT_FALSE(SetCaps(s, 1000, true));
    EXPECT_TRUE(s->operations->initiate(s, nullptr));
    Pump();
    ZetScipSessionInterface *peer = b.listener.offered;
    EXPECT_TRUE(SetCaps(peer, 2000)); // no keys: nothing to say
    EXPECT_TRUE(peer->operations->accept(peer));
    Pump();
    EXPECT_TRUE(SetCaps(s, 1100, true)); // a re-initiate with keys again
    Pump();
    // The caller sent keys twice, in the initiate and in the re-initiate, and the callee sent
    // none, so a total of one shows that the warning is not repeated within a session.
    EXPECT_EQ(Lines(ZET_LOG_LEVEL_WARNING, "SRTP keys sent to").size(), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "SRTP keys sent to " + b.uri + " over a signalling transport that is not TLS"),
              1u);
    // The traced documents never show the keys.
    for (const auto &e : log.entries())
        EXPECT_EQ(e.message.find("AQID"), std::string::npos) << e.message;
}

TEST_F(ScipSession, APeerThatGoesSilentEndsTheCallAfterTwoWatchdogPeriods) {
    Call c = Active();
    Clear();
    // Applies to both sides, so the refreshes that a sends still arrive but bring no answer back.
    // The first half minute passes without a listener call, and the call ends within the second.
    drop = true;
    Run(30 * kS);
    EXPECT_TRUE(a.listener.calls.empty());
    Run(30 * kS);
    EXPECT_EQ(a.listener.calls, Strings{"terminated 7"});
    EXPECT_EQ(State(c.a), ZET_SCIP_SESSION_TERMINATED);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "Session refresh failed for session [1/1/outgoing] towards " + b.uri +
                                                   ", Terminating the session"),
              1u);
    // The test still holds a reference to the session, so this shows that ending the call removes
    // the dialog without waiting for the last reference.
    EXPECT_EQ(Dialogs(&a), 0u);
}

TEST_F(ScipSession, StopFromInsideAListenerCallReturnsAndNothingFollows) {
    Call c = Active();
    Clear();
    // Stop is called from within the very listener call that it would otherwise wait for, so it
    // has to return without waiting. If it did not, Pump would hang.
    b.listener.onGeneric = [](ZetScipSessionInterface *s) { s->operations->stop(s); };
    EXPECT_TRUE(c.a->operations->sendGenericCommand(c.a, "App", "1"));
    Pump();
    b.listener.onGeneric = nullptr;
    EXPECT_EQ(State(c.b), ZET_SCIP_SESSION_TERMINATED);
    // The caller's terminate still reaches b's stack, but the stopped session must not pass it to
    // the listener. The expected list therefore ends with the generic command.
    EXPECT_TRUE(c.a->operations->terminate(c.a));
    Pump();
    EXPECT_EQ(b.listener.calls, Strings{"generic App 1 1"});
}

// Stop on another thread waits for the listener call under way; none follows it.
TEST_F(ScipSession, StopWaitsForAListenerCallOnAnotherThread) {
    Call c = Active();
    Clear();
    // Atomics, because three threads take part: the test, the loop that runs the listener, and the
    // one that calls stop.
    std::atomic<bool> inside{false}, release{false}, stopped{false}, stoppedBeforeReturn{false};
    // Holds the listener call open until the test releases it. It then notes whether stop had
    // returned in the meantime, which would mean that stop did not wait.
    b.listener.onGeneric = [&](ZetScipSessionInterface *) {
        inside = true;
        ZetTestWaitUntil([&] { return release.load(); });
        stoppedBeforeReturn = stopped.load();
    };
    EXPECT_TRUE(c.a->operations->sendGenericCommand(c.a, "App", "1"));
    // The pump runs on its own thread because it will be blocked inside the listener call while
    // the test goes on.
    std::thread loop([this] { Pump(); });
    ASSERT_TRUE(ZetTestWaitUntil([&] { return inside.load(); }));
    ZetScipSessionInterface *peer = c.b;
    std::thread stopper([&] {
        peer->operations->stop(peer);
        stopped = true;
    });
    ZetSharedLock *guard = &Sess(peer)->listenerGuard;
    // Releases nothing until stop is known to be queued on the guard. Without this wait the
    // listener call could finish before stop had even begun, and the test would pass without
    // having tested anything. The state is read under the guard's own lock.
    ASSERT_TRUE(ZetTestWaitUntil([&] {
        ZetMutexGuard hold(&guard->lock);
        return guard->state == ZET_SHARED_LOCK_EXCLUSIVE_PENDING;
    }));
    release = true;
    loop.join();
    stopper.join();
    EXPECT_FALSE(stoppedBeforeReturn.load());
    b.listener.onGeneric = nullptr;
    // Sent after stop has returned, so a second line in b's list would mean that a listener call
    // slipped through afterwards.
    EXPECT_TRUE(c.a->operations->sendGenericCommand(c.a, "App", "2"));
    Pump();
    EXPECT_EQ(b.listener.calls, Strings{"generic App 1 1"});
}

TEST_F(ScipSession, LogLinesNameTheSessionAndItsPeer) {
    Call c = Active();
    EXPECT_TRUE(c.a->operations->terminate(c.a));
    Pump();
    const std::string peer = " towards " + b.uri;
    // The first two numbers are the local and the remote dialog id. The remote one is 0 until the
    // initiate is acknowledged, which is why this line says 1/0 and the later ones 1/1.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Sending a new initiate for session [1/0/outgoing] to " + b.uri), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Received an initiate-ack for session [1/1/outgoing] from " + b.uri), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Received a new initiate for session [1/1/incoming] from " + a.uri), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Sent an terminate for session [1/1/outgoing] to " + b.uri), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Received terminate for session [1/1/incoming] from " + a.uri +
                                                ", Terminating the session"),
              1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Terminating session [1/1/incoming] towards " + a.uri +
                                                " for the reason remote terminated, reporting to SDK [terminated]"),
              1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Received an terminate-ack for session [1/1/outgoing] from " + b.uri),
              1u);
    // Checked before and after the second terminate: the count going from 0 to 1 ties the line to
    // that call and shows that the first terminate did not produce it.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Terminate() called for session [1/1/outgoing]" + peer +
                                                 " in invalid state (terminated)"),
              0u);
    EXPECT_FALSE(c.a->operations->terminate(c.a));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Terminate() called for session [1/1/outgoing]" + peer +
                                                 " in invalid state (terminated)"),
              1u);
}

// A membership made through slot 2 runs inside the call: its CMCP documents travel as genericCommand "CMCP"
// both ways. The focus is scripted: dialog owners on the callee's membership stack, which the
// membership addresses directly (the focus side that accepts joins by itself lives elsewhere).
struct FocusOwner {
    ZetProtocolRef ref;
    ZetCmcpDialog dialog;
    std::vector<std::string> commands;
    std::vector<std::string> answers;
    static FocusOwner *Of(ZetCmcpDialog *d) {
        // The stack hands back the dialog, and the owner around it is found by subtracting the
        // member's offset. For that reason `dialog` must be embedded in the owner and not be a
        // pointer.
        return reinterpret_cast<FocusOwner *>(reinterpret_cast<char *>(d) - offsetof(FocusOwner, dialog));
    }
    static void Handle(ZetCmcpDialog *d, const char *, const ZetCmcpCommand *command, ZetCmcpReply *) {
        // The fixed offset of 19 leaves names such as "conferenceJoin" and relies on each type
        // name being longer than that. The reply argument is left untouched.
        Of(d)->commands.push_back(ZetCmcpCommandBodyTypeToString(command->body.kind) + 19);
    }
    static void Answered(ZetCmcpDialog *d, const ZetCmcpReply *reply, ZetTransaction *, ZetBool) {
        Of(d)->answers.push_back(reply != nullptr ? std::to_string(reply->result) : "null");
    }
};

struct Member {
    // Must stay first, because the table's functions cast the listener pointer directly to a
    // Member.
    ZetCmcpMembershipListener base{&kTable};
    std::vector<std::string> calls;
    static const ZetCmcpMembershipListenerTable kTable;
};
// Filled by position. The first two entries record the outcome of a join and of a leave, which are
// the events these tests check.
const ZetCmcpMembershipListenerTable Member::kTable = {
    [](ZetCmcpMembershipListener *l, ZetCmcpMembershipHandle *, uint32_t reason) {
        reinterpret_cast<Member *>(l)->calls.push_back("join " + std::to_string(reason));
    },
    [](ZetCmcpMembershipListener *l, ZetCmcpMembershipHandle *, uint8_t ok) {
        reinterpret_cast<Member *>(l)->calls.push_back("left " + std::to_string(ok));
    },
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

TEST_F(ScipSession, AMembershipMadeThroughTheInterfaceTravelsInsideTheCall) {
    Call c = Active();
    Clear();
    Member member;
    ZetScipSignalingInterface *i = ZetScipSignalingStackGetSignalingInterface(&a.stack);
    ZetCmcpMembershipHandle *handle = i->operations->createMembership(i, "scip:conf1@x", c.a, &member.base, nullptr);
    ASSERT_NE(handle, nullptr);
    // The handle is embedded in the membership, so the test steps back to the object around it to
    // read its state and to set dialog ids by hand.
    auto *m = reinterpret_cast<ZetCmcpMembership *>(reinterpret_cast<char *>(handle) -
                                                    offsetof(ZetCmcpMembership, handle));
    const std::string remoteUri = ZetStringCStr(&m->dialog.remote->remoteUri);
    const std::string localUri = ZetStringCStr(&m->dialog.remote->localUri);
    // rfind with start position 0 can match only at the beginning, so this checks a prefix: b's
    // URI followed by the tag.
    ASSERT_EQ(remoteUri.rfind(b.uri + ";tag=", 0), 0u); // the call's peer, tagged
    // The scripted focus: b's membership stack reaches the member through b's session.
    ZetCmcpSignalingStack *focusStack = &b.stack.cmcpStack;
    // Looks from b's side for the remote whose URI is the member's local one, reached through b's
    // session as the tunnel. It yields a reference that the last line of the test gives back.
    ZetRemoteEntity *r = ZetProtocolStackGetRemoteByTunnel(&focusStack->protocolStack, localUri.c_str(),
                                                           ZetScipSessionGetCmcpSession(c.b));
    ASSERT_NE(r, nullptr);
    // Gives b's end the same tag the member addresses. The substring starts at ";tag=", so tag and
    // separator are appended together and the two URIs agree.
    ZetRemoteEntityAppendToLocalUri(r, remoteUri.substr(remoteUri.rfind(";tag=")).c_str());
    std::vector<FocusOwner *> owners;
    // Makes one addressable dialog on the focus side. Each owner takes its own reference to the
    // shared remote, and the clean-up loop drops one per owner.
    auto owner = [&] {
        auto *o = new FocusOwner;
        ZetProtocolRefConstruct(&o->ref, nullptr);
        ZetRemoteEntityAddReference(r);
        o->dialog = ZetCmcpDialog{ZetCmcpSignalingStackTakeDialogId(focusStack), 0, &o->ref, r, focusStack,
                                  FocusOwner::Handle};
        EXPECT_TRUE(ZetCmcpSignalingStackAddDialog(focusStack, &o->dialog));
        owners.push_back(o);
        return o;
    };
    FocusOwner *focus = owner();
    // The member would normally learn this id from its peer. Setting it up front makes the join
    // arrive at the scripted dialog.
    m->dialog.remoteId = focus->dialog.localId;
    // Each subscription gets an owner of its own, in this order, so owners[1] and owners[2] are
    // the two subscriptions and owners[0] is the membership.
    for (ZetCmcpSubscriptionHandle *h : {m->participantSubscription, m->selectedParticipantSubscription}) {
        auto *sub = reinterpret_cast<ZetCmcpSubscription *>(reinterpret_cast<char *>(h) -
                                                            offsetof(ZetCmcpSubscription, handle));
        sub->dialog.remoteId = owner()->dialog.localId;
    }
    ASSERT_TRUE(handle->operations->join(handle));
    Pump();
    EXPECT_EQ(focus->commands, Strings{"conferenceJoin"});
    // The join has been answered but not accepted. Acceptance is a command of its own, which the
    // focus sends next.
    EXPECT_EQ(m->state, ZET_CMCPMEMBERSHIPSTATE_JOIN_ANSWERED);
    ZetCmcpCommandBody body;
    ZetCmcpCommandBodyConstructDefault(&body, allocator);
    ZetCmcpConferenceAccept accept;
    ZetCmcpConferenceAcceptConstructDefault(&accept, allocator);
    ZetCmcpCommandBodySetConferenceAccept(&body, &accept);
    ZetCmcpConferenceAcceptDestruct(&accept);
    EXPECT_NE(ZetCmcpDialogSendCommand(&focus->dialog, &body, FocusOwner::Answered), nullptr);
    ZetCmcpCommandBodyDestruct(&body);
    Pump();
    EXPECT_EQ(focus->answers, Strings{"200"});
    EXPECT_EQ(m->state, ZET_CMCPMEMBERSHIPSTATE_JOINED);
    EXPECT_EQ(member.calls, Strings{"join 0"});
    // Becoming joined is what starts the subscriptions: both owners have received exactly one
    // subscribe and nothing before it.
    EXPECT_EQ(owners[1]->commands, Strings{"subscribe"});
    EXPECT_EQ(owners[2]->commands, Strings{"subscribe"});
    // Everything crossed as SCIP generic commands, and nothing reached the session listeners.
    EXPECT_FALSE(b.received.empty());
    for (const Strings *kinds : {&a.received, &b.received})
        for (const std::string &k : *kinds)
            EXPECT_EQ(k, "genericCommand");
    EXPECT_TRUE(a.listener.calls.empty());
    EXPECT_TRUE(b.listener.calls.empty());
    // The membership is closed and released before the dialogs it addresses are taken away. Each
    // owner must leave the stack's table before it is deleted, since the table refers to the
    // dialog inside it.
    handle->operations->close(handle);
    ZetProtocolRefRemoveReference(handle->reference);
    for (FocusOwner *o : owners) {
        ZetCmcpSignalingStackRemoveDialog(focusStack, o->dialog.localId);
        ZetRemoteEntityRemoveReference(r);
        delete o;
    }
    ZetRemoteEntityRemoveReference(r);
}

TEST_F(ScipSession, RealFocusAcceptsAMembershipInsideTheCall) {
    Call c = Active();
    Clear();
    struct Focus {
        ZetCmcpServerMemberListener base;
        std::vector<std::string> calls;
    };
    // Built once by a lambda so that the handlers can be set by name while the rest stays zero. It
    // is static because the listener keeps only a pointer to it.
    static const ZetCmcpServerMemberListenerTable table = [] {
        ZetCmcpServerMemberListenerTable t{};
        t.onMemberJoin = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *m, ZetCmcpSessionHandle *,
                            const char *conference, const char *) -> ZetBool {
            reinterpret_cast<Focus *>(l)->calls.push_back(std::string("join ") + conference);
            // Accepting inside the callback lets the join be answered and accepted within a single
            // pump, which is why the member has its result right after it.
            EXPECT_TRUE(m->operations->accept(m));
            return ZET_TRUE;
        };
        t.onMemberTerminated = [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *, uint32_t reason) {
            reinterpret_cast<Focus *>(l)->calls.push_back("terminated " + std::to_string(reason));
        };
        return t;
    }();
    Focus focus{{&table}, {}};
    ZetScipSignalingInterface *bi = ZetScipSignalingStackGetSignalingInterface(&b.stack);
    // Registers a listener that lives on this test's stack frame, so it is unregistered again at
    // the end, before `focus` goes out of scope.
    bi->operations->setAcceptMembers(bi, &focus.base, nullptr);
    // A member that has joined also sends subscriptions, so the focus needs a subscriber listener
    // too. It answers each of them with 0.
    static const ZetCmcpServerSubscriberListenerTable subscriberTable = {
        [](ZetCmcpServerSubscriberListener *, ZetCmcpServerSubscriberHandle *, const ZetUri *, const char *,
           const ZetVector_ZetString *) -> uint32_t { return 0; },
        nullptr};
    ZetCmcpServerSubscriberListener subscribers{&subscriberTable};
    bi->operations->setAcceptSubscribers(bi, &subscribers, nullptr);
    Member member;
    ZetScipSignalingInterface *i = ZetScipSignalingStackGetSignalingInterface(&a.stack);
    ZetCmcpMembershipHandle *handle = i->operations->createMembership(i, "scip:conf1@x", c.a, &member.base, nullptr);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(handle->operations->join(handle));
    Pump();
    EXPECT_EQ(focus.calls, Strings{"join scip:conf1@x"});
    EXPECT_EQ(member.calls, Strings{"join 0"});
    for (const Strings *kinds : {&a.received, &b.received})
        for (const std::string &k : *kinds)
            EXPECT_EQ(k, "genericCommand");
    ASSERT_TRUE(handle->operations->leave(handle));
    Pump();
    // The 1 after "left" is the success flag: the focus answered the leave.
    EXPECT_EQ(member.calls, (Strings{"join 0", "left 1"}));
    handle->operations->close(handle);
    ZetProtocolRefRemoveReference(handle->reference);
    bi->operations->setAcceptMembers(bi, nullptr, nullptr);
    bi->operations->setAcceptSubscribers(bi, nullptr, nullptr);
}

// ---- a peer that opens dialogs only to leave them: each first command that opens no call frees its slot ----
class ScipHostilePeer : public ScipSession {
  public:
    // One commands document from a's address straight into b's listening socket; the result codes of the answer.
    std::vector<std::string> Inject(const std::string &commands) {
        const std::string document = "<commands version=\"1\"><from>f</from>" + commands + "</commands>";
        // The packet is written by hand, so a's stack knows nothing of it and does not check it.
        // The increasing transaction id keeps b from taking a packet for a resend of an earlier
        // one.
        const std::string packet = "<packet srcUri=\"" + a.uri + "\" dstUri=\"" + b.uri +
                                   "\" version=\"2\"><request transactionId=\"" + std::to_string(nextId++) +
                                   "\">" + document + "</request></packet>";
        // Marks where the record of sent packets ends now, so that only answers to this packet are
        // searched.
        const size_t sent = pair->wire.size();
        pair->fake.receivePacket((*b.stack.protocolStack.listeners.begin)->socket, packet, pair->a.address.c_str());
        Pump();
        lastAnswerBytes = 0;
        std::vector<std::string> results;
        for (size_t i = sent; i < pair->wire.size(); ++i) {
            const std::string &w = pair->wire[i];
            // Anything b sends that is not a response is skipped. lastAnswerBytes keeps the size
            // of the last response and stays 0 if there was none.
            if (w.find("<response") == std::string::npos)
                continue;
            lastAnswerBytes = w.size();
            // The search text is 8 characters long, so the code begins at at + 8 and ends before
            // the next quote. For result="407" this yields 407. There is one entry per reply, in
            // document order.
            for (size_t at = w.find("result=\""); at != std::string::npos; at = w.find("result=\"", at + 1))
                results.push_back(w.substr(at + 8, w.find('"', at + 8) - at - 8));
        }
        return results;
    }
    // `sender` is the dialog id on the sending side. Giving each command another number makes each
    // one the first of a new dialog.
    static std::string Command(uint32_t sender, const std::string &body) {
        return "<command><dialogId><local>" + std::to_string(sender) + "</local></dialogId>" + body + "</command>";
    }
    // A call from a to b still sets up.
    void ExpectACallConnects() {
        b.listener.refusal = 0;
        // Cleared so that a session left over from an earlier step cannot pass for the callee of
        // this call.
        b.listener.offered = nullptr;
        Call c = Active();
        ASSERT_NE(c.b, nullptr);
        EXPECT_EQ(State(c.a), ZET_SCIP_SESSION_ACTIVE);
        EXPECT_EQ(State(c.b), ZET_SCIP_SESSION_ACTIVE);
    }

    int nextId = 7000;
    size_t lastAnswerBytes = 0;
};

TEST_F(ScipHostilePeer, FirstCommandsThatOpenNoCallLeaveNoDialog) {
    std::string bad = ScelText(5);
    bad.replace(bad.find("111"), 3, "200"); // a payload type the model refuses
    struct Case {
        const char *what;
        std::string body;
        int32_t refusal; // b's answer to Initiated
        const char *result;
    };
    const Case cases[] = {
        {"no description", "<sInit><dt>x</dt></sInit>", 0, "407"},
        {"empty display text, no description", "<sInit><dt></dt></sInit>", 0, "407"},
        {"a description that does not translate", "<sInit><dt>x</dt>" + bad + "</sInit>", 0, "402"},
        {"refused by the listener", "<sInit><dt>x</dt>" + ScelText(5) + "</sInit>", ZET_SCIP_REFUSAL_BUSY, "520"},
        {"an answer that opens nothing", "<sAns><dt>x</dt>" + ScelText(5) + "</sAns>", 0, "404"},
        {"a terminate that opens nothing", "<sTerm/>", 0, "404"},
        {"a subscribe without a server", "<sub><rsrc>scip:x</rsrc><pkg>presence</pkg><dur>60</dur></sub>", 0, "501"},
    };
    uint32_t sender = 1;
    for (const Case &k : cases) {
        b.listener.refusal = k.refusal;
        // Exactly one result is expected per command, so a missing or a doubled reply fails as
        // well. The dialog count is checked after each case, which names the case that left
        // something behind.
        EXPECT_EQ(Inject(Command(sender++, k.body)), std::vector<std::string>{k.result}) << k.what;
        EXPECT_EQ(Dialogs(&b), 0u) << k.what;
    }
    // `held` contains at this point only what Initiated was offered, as no session was opened by
    // a. The offered session was refused and must have ended.
    for (ZetScipSessionInterface *i : held)
        EXPECT_EQ(State(i), ZET_SCIP_SESSION_TERMINATED);
    ExpectACallConnects();
}

TEST_F(ScipHostilePeer, ManyRefusedInitiatesLeaveTheLimitFree) {
    // Goes 44 beyond the limit, so if refused initiates kept their slots, the last ones would be
    // answered with something other than 407. The fatal assertion stops at the first such answer
    // instead of repeating it.
    for (uint32_t i = 1; i <= ZET_SCIP_DEFAULT_MAX_DIALOGS + 44; ++i)
        ASSERT_EQ(Inject(Command(i, "<sInit><dt></dt></sInit>")), std::vector<std::string>{"407"}) << i;
    EXPECT_EQ(Dialogs(&b), 0u);
    EXPECT_TRUE(Lines(ZET_LOG_LEVEL_ERROR, "Dialog limit").empty());
    ExpectACallConnects();
}

TEST_F(ScipHostilePeer, ADocumentTooLongToAnswerIsRefusedWhole) {
    std::string commands;
    for (uint32_t i = 1; i <= 1000; ++i)
        commands += Command(i, "<sInit><dt>x</dt></sInit>");
    // A single 503 stands for the whole document. None of the 1000 commands was carried out, and
    // the short answer does not grow with the number of commands.
    EXPECT_EQ(Inject(commands), std::vector<std::string>{"503"});
    EXPECT_GT(lastAnswerBytes, 0u);
    EXPECT_LT(lastAnswerBytes, 1000u);
    EXPECT_EQ(Dialogs(&b), 0u);
    EXPECT_EQ(Lines(ZET_LOG_LEVEL_ERROR, "Refused request").size(), 1u);
    // Its per-command lines are held to a few and one sum.
    EXPECT_EQ(Lines(ZET_LOG_LEVEL_INFO, "<--- Request").size(), ZET_DOCUMENT_EXCHANGE_LOGGED_LINES + 1);
    EXPECT_EQ(Lines(ZET_LOG_LEVEL_INFO, "984 more commands").size(), 1u);

    // As many as an answer carries are each answered: the set-ups that do not open a call leave no dialog.
    commands.clear();
    for (uint32_t i = 1; i <= 200; ++i)
        commands += Command(i, "<sInit><dt>x</dt></sInit>");
    // The same dialog ids 1 to 200 are used again, which works because the refused document left
    // nothing behind under them.
    const std::vector<std::string> results = Inject(commands);
    EXPECT_EQ(results, std::vector<std::string>(200, "407"));
    EXPECT_EQ(Dialogs(&b), 0u);
    // An upper bound, because the log still contains everything since the start of the test,
    // including the first document.
    EXPECT_LE(Lines(ZET_LOG_LEVEL_ERROR, "<sessionInitiate>").size(), ZET_DOCUMENT_EXCHANGE_LOGGED_LINES + 1);
    ExpectACallConnects();
}

// Calls in are still taken up to the limit, and the one beyond is answered 503.
TEST_F(ScipHostilePeer, OpenCallsStillMeetTheLimit) {
    // Lowered to 3 so that the limit is reached with real, open calls. Each carries a valid
    // description and the listener returns 0, so their dialogs stay.
    ZetScipSignalingStackSetMaxDialogs(&b.stack, 3);
    uint32_t sender = 1;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Inject(Command(sender++, "<sInit><dt>x</dt>" + ScelText(5) + "</sInit>")),
                  std::vector<std::string>{"200"});
    EXPECT_EQ(Dialogs(&b), 3u);
    EXPECT_EQ(Inject(Command(sender++, "<sInit><dt>x</dt>" + ScelText(5) + "</sInit>")),
              std::vector<std::string>{"503"});
    // The refused fourth call must neither take a slot nor push out one of the three open ones.
    EXPECT_EQ(Dialogs(&b), 3u);
}

// A call over real sockets: set up with capabilities translated both ways, a re-initiate accepted, a source
// shown and hidden, the end; keys in the descriptions are warned of over UDP only.
class ScipSessionLoopback : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        gHeld = &held;
        ASSERT_TRUE(ZetScipSignalingInitialize());
        // The parameter chooses the transport: true runs the test over TLS, false over UDP.
        loop.Start(GetParam(), allocator);
        for (LoopSide *s : {&a, &b}) {
            s->uri = loop.Uri(s == &a ? "a" : "b");
            ASSERT_NE(ZetScipSignalingStackConstruct(&s->stack, loop.timers(), allocator), nullptr);
            // Set only once the stack is constructed. A fatal assertion can leave SetUp halfway,
            // and TearDown still runs and must destruct just the stacks that exist.
            s->built = true;
            loop.Listen(&s->stack, s->uri, &s->bound);
            ZetScipSignalingInterface *i = ZetScipSignalingStackGetSignalingInterface(&s->stack);
            // The listener is in place before the stack starts, so no request can arrive while
            // there is nobody to offer it to.
            i->operations->setListener(i, &s->listener.base, nullptr);
            ASSERT_TRUE(ZetScipSignalingStackStart(&s->stack));
        }
    }
    void TearDown() override {
        // The reverse of SetUp: session references first, then the stacks, then the loop whose
        // timers they were built on, and the module last.
        for (ZetScipSessionInterface *i : held)
            ZetProtocolRefRemoveReference(i->reference);
        for (LoopSide *s : {&a, &b})
            if (s->built)
                ZetScipSignalingStackDestruct(&s->stack);
        loop.Stop();
        ZetScipSignalingUninitialize();
        gHeld = nullptr;
    }
    ZetBool SetCaps(ZetScipSessionInterface *i, uint32_t bandwidth) {
        // Keys are included in every description of this test, since the warning at the end
        // depends on them.
        ZetCapabilities c = MakeCaps(bandwidth, true, allocator);
        const ZetBool ok = i->operations->setLocalCapabilities(i, &c);
        ZetCapabilitiesDestruct(&c);
        return ok;
    }
    uint32_t RemoteBandwidth(ZetScipSessionInterface *i) { return RemoteBandwidthOf(i, allocator); }
    struct LoopSide : Peer {
        // Owned here, while the Side of the other fixture refers to a stack that belongs to the
        // pair.
        ZetScipSignalingStack stack;
        std::string uri;
        ZetSocketAddress bound{};
        bool built = false;
    };

    ZetLogCapture log;
    ZetTestAllocator allocator;
    ZetScipLoopback loop;
    std::vector<ZetScipSessionInterface *> held;
    LoopSide a;
    LoopSide b;
};

TEST_P(ScipSessionLoopback, ACallIsMadeChangedShownAndEnded) {
    ZetTransportAddress to;
    // Takes the address b actually bound, which is known only after Listen, and hands it to
    // createSession so that the caller knows where to send.
    loop.PeerAddress(&to, b.bound);
    ZetUri peer;
    ASSERT_NE(ZetUriConstructCStr(&peer, b.uri.c_str(), allocator), nullptr);
    ZetScipSignalingInterface *i = ZetScipSignalingStackGetSignalingInterface(&a.stack);
    auto *caller = static_cast<ZetScipSessionInterface *>(i->operations->createSession(i, &peer, &to, &a.listener.base));
    ZetUriDestruct(&peer);
    ZetTransportAddressDestruct(&to);
    ASSERT_NE(caller, nullptr);
    held.push_back(caller);
    EXPECT_FALSE(SetCaps(caller, 1000));
    ASSERT_TRUE(caller->operations->initiate(caller, nullptr));
    // The recorder sets `offered` before it adds its line under the lock. Once Heard has seen the
    // line under the same lock, the session can be read safely from this thread.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return b.listener.Heard("initiated"); }));
    ZetScipSessionInterface *callee = b.listener.offered;
    // The callback may still be running on the other thread at this point. Both orders lead to an
    // active call, since a description and an accept are also taken while Initiated is under way.
    EXPECT_TRUE(SetCaps(callee, 2000));
    EXPECT_TRUE(callee->operations->accept(callee));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return a.listener.Heard("accepted"); }));
    EXPECT_EQ(RemoteBandwidth(caller), 2000u);
    EXPECT_EQ(RemoteBandwidth(callee), 1000u);
    // A re-initiate, answered and accepted.
    EXPECT_TRUE(SetCaps(caller, 1100));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return b.listener.Heard("remoteUpdated 1"); }));
    EXPECT_TRUE(SetCaps(callee, 2100));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return a.listener.Heard("remoteUpdated 0"); }));
    EXPECT_TRUE(callee->operations->acceptUpdate(callee, ZET_TRUE));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return a.listener.Heard("updateCompleted 1"); }));
    EXPECT_EQ(RemoteBandwidth(caller), 2100u);
    EXPECT_EQ(RemoteBandwidth(callee), 1100u);
    // A source shown and hidden.
    ZetShowParams params{};
    EXPECT_TRUE(caller->operations->showSource(caller, 7, &params));
    EXPECT_TRUE(caller->operations->hideSource(caller, 7));
    // Commands arrive in the order they were sent, so once the hide is recorded the show must be
    // there too and needs no wait of its own.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return b.listener.Heard("hide 7"); }));
    EXPECT_TRUE(b.listener.Heard("show 7 0 0"));
    // The end.
    EXPECT_TRUE(caller->operations->terminate(caller));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return a.listener.Heard("terminateCompleted"); }));
    // Each side is waited for separately, since the caller's completion and the callee's report
    // are recorded by different listeners.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return b.listener.Heard("terminated 6"); }));
    // Both sides sent keys in three descriptions each: one warning per session over UDP, none over TLS.
    const size_t expected = GetParam() ? 0u : 1u;
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "SRTP keys sent to " + b.uri + " over a signalling transport that is not TLS"),
              expected);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "SRTP keys sent to " + a.uri + " over a signalling transport that is not TLS"),
              expected);
}

// The names replace the default numbering, so a failure shows whether the Udp or the Tls run was
// affected.
INSTANTIATE_TEST_SUITE_P(Wires, ScipSessionLoopback, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Tls" : "Udp"; });

} // namespace
