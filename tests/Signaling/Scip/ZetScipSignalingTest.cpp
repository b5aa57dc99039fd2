// Two SCIP stacks back to back over the fake datagram transport on one test
// clock, with test owners in place of sessions: routing of received commands,
// dialog ids, answers to the owner, log lines, redaction, refresher and watchdog;
// then the same over real UDP and TLS sockets on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "Os/ZetRandom.h"
#include "Signaling/Scip/ZetScipLoopback.h"
#include "Signaling/Scip/ZetScipSession.h"
#include "Signaling/Scip/ZetScipSignaling.h"
#include "support/ZetFakeTransport.h"
#include "support/ZetFakeTransportPump.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "support/ZetTestWait.h"
#include "support/ZetToolRun.h"

namespace {

// ZetTime counts nanoseconds here, so one millisecond is 1,000,000 and the half-second step used
// by the refresher tests, kS / 2, is 500,000,000.
constexpr ZetTime kMs = 1000000;
constexpr ZetTime kS = 1000 * kMs;

class ScipSignaling;

struct Owner;
// What the stack sees of an owner: the reference, the dialog, and the way back.
struct OwnerHead {
    // This must stay the first member: Destroy is handed the address of this reference and casts
    // it straight to an OwnerHead.
    ZetProtocolRef ref;
    ZetScipDialog dialog;
    // Leads from the head back to the Owner around it. Owner has reference members and so is not a
    // standard-layout type; offsetof and the pointer casts are therefore kept to this plain
    // struct, and Create fills this field before the dialog is constructed.
    Owner *self;
};

// A dialog owner kept by the test: records the commands it gets and answers with `result`.
struct Owner {
    OwnerHead head;
    // This and the next member are aliases into head, so tests can write o->ref and o->dialog.
    // They bind to this very object, so an Owner has to stay where it was created; the vectors
    // hold pointers for that reason.
    ZetProtocolRef &ref = head.ref;
    ZetScipDialog &dialog = head.dialog;
    std::vector<std::string> commands;
    // ProcessCommand reads this when a command is delivered, not when it is sent. A test that
    // changes it before Pump also changes the answer to commands already waiting.
    int32_t result = 200;
    std::vector<std::string> responses; // "<result>" or "null/<flag>"
    // Responded raises this after it has appended to responses and stored the remote id. A thread
    // that sees the new count can therefore read both without a lock.
    std::atomic<int> answered{0};       // responses published to another thread
    // Set by Destroy when the last reference goes. The memory itself stays until TearDown, so the
    // flag can still be read after the dialog has ended.
    bool destroyed = false;
    int failures = 0;
    std::function<void(Owner *)> onCommand;
};

// One endpoint: a stack, the address and URI it is reached by, and the owners its Create hook
// made. The side keeps those owners until TearDown deletes them, however early their dialogs end.
struct Side {
    ZetScipSignalingStack stack;
    std::string address;
    std::string uri;
    // Where Pump injects datagrams meant for this side. It is filled by Build on the fake
    // transport and stays null in the loopback tests, which use bound instead.
    ZetTransportSocket *socket = nullptr;
    ZetSocketAddress bound{}; // real sockets only
    std::vector<Owner *> owners;
    bool failCreate = false;
    // Tells TearDown whether the stack was constructed, so that a setup that stopped halfway does
    // not destruct raw memory.
    bool built = false;
};

// The dialog hooks and replaced request handlers are plain functions that capture nothing; this is
// how they find the running test. It is valid from the start of SetUp to the end of TearDown.
ScipSignaling *gFixture = nullptr;

// Base fixture: two stacks, a and b, whose dialogs are Owner objects made by the Create hook. A
// typical test opens an owner on a, sends a body on its dialog, calls Pump to carry the datagrams,
// and then compares b's recorded commands, a's recorded responses and the log. Nothing moves by
// itself: traffic needs Pump and timers need timers.advance.
class ScipSignaling : public ::testing::Test {
  public:
    void SetUp() override {
        gFixture = this;
        // Installed before the stacks are built, because the dialog ids the tests expect depend on
        // it: with a zero byte the first id of each stack is 1.
        ZetRandomSetTestSource(Fill, &randomByte);
        ASSERT_TRUE(ZetScipSignalingInitialize());
        ASSERT_TRUE(timers.constructed());
        // An ASSERT that fails inside BuildSides or Build leaves just that function, and gtest
        // still runs TearDown afterwards. The built flags let the cleanup cope with such a partial
        // setup.
        BuildSides();
    }
    virtual void BuildSides() {
        timers.clock().driveMonotonicTime();
        // Stacks look up a transport by the name in the peer's URI and refuse a name that nothing
        // is registered for, so this has to come before the first session is opened.
        ASSERT_TRUE(ZetTransportManagerRegisterTransport(ZetTransportManagerGetGlobal(), fake.get()));
        Build(&a, "127.0.0.1:40000");
        Build(&b, "127.0.0.1:40001");
    }
    // After the stacks are gone.
    virtual void ReleaseTransports() { ZetTransportManagerUnregisterTransport(ZetTransportManagerGetGlobal(), fake.get()); }
    void TearDown() override {
        if (HasFailure()) // what the stacks said, for the failure report
            for (const auto &e : log.entries())
                if (e.level <= ZET_LOG_LEVEL_WARNING)
                    printf("%s\n", e.message.c_str());
        // References go before the stacks they belong to. Remote entities and the test's hold on
        // its owners are dropped first, then each stack is destructed and lets go of the dialogs
        // still in its map.
        for (ZetRemoteEntity *r : remotes)
            ZetRemoteEntityRemoveReference(r);
        for (Owner *o : held)
            ZetProtocolRefRemoveReference(&o->ref);
        for (Side *s : {&a, &b})
            if (s->built)
                ZetScipSignalingStackDestruct(&s->stack);
        for (Side *s : {&a, &b})
            for (Owner *o : s->owners) {
                // With the test's reference and the stack's map both gone, no reference may
                // remain. A false flag here means that some path in the test or the stack kept
                // one.
                EXPECT_TRUE(o->destroyed);
                delete o;
            }
        // The transports must outlive the stacks, whose listeners and remote entities use them;
        // hence this follows both destructs.
        ReleaseTransports();
        ZetScipSignalingUninitialize();
        ZetRandomSetTestSource(nullptr, nullptr);
        gFixture = nullptr;
    }

    // Constructs, hooks up and starts one side on the fake transport. It can also be used for an
    // extra side or to rebuild one that was destructed, but TearDown looks after a and b alone;
    // whoever builds another side destructs it.
    void Build(Side *s, const char *address) {
        s->address = address;
        s->uri = std::string("scip:") + address + ";transport=FAKE";
        ASSERT_NE(ZetScipSignalingStackConstruct(&s->stack, timers, allocator), nullptr);
        s->built = true;
        // The same test hooks serve all dialog kinds, so whatever kind a received command opens,
        // the result is an Owner.
        for (int kind = 0; kind < ZET_SCIP_DIALOG_KIND_COUNT; ++kind)
            ZetScipSignalingStackSetDialogHooks(&s->stack, ZetScipDialogKind(kind), &kHooks);
        ZetUri uri;
        ASSERT_NE(ZetUriConstructCStr(&uri, s->uri.c_str(), allocator), nullptr);
        ZetTransportAddress local;
        ASSERT_NE(ZetTransportAddressConstructFromString(&local, fake.get(), address, strlen(address)), nullptr);
        EXPECT_TRUE(ZetScipSignalingStackAddListener(&s->stack, &uri, &local));
        ZetTransportAddressDestruct(&local);
        ZetUriDestruct(&uri);
        // The listener just added is the first and only one of this new stack, so the socket at
        // the front of the list is the one for this address.
        ZetProtocolStackListener *listener = *s->stack.protocolStack.listeners.begin;
        s->socket = listener->socket;
        // Keyed by the address text, which is what Pump gets as a datagram's destination. A
        // rebuilt side replaces its old socket under the same key.
        sockets[address] = s->socket;
        ASSERT_TRUE(ZetScipSignalingStackStart(&s->stack));
    }
    // A stack that is not a's counts as b's. The third stack of one test would be taken for b too,
    // but that stack creates no dialogs, so b.owners keeps its meaning there.
    Side *SideOf(ZetScipSignalingStack *stack) { return stack == &a.stack ? &a : &b; }

    // Carries every datagram sent so far, and what the deliveries cause, until quiet.
    size_t Pump() {
        // The destination is looked up with at(), so a datagram to an address no Build call
        // registered throws instead of being lost quietly. The result is what the pump reports for
        // the run; zero is used below as proof that nothing was sent.
        return pump.Run(fake, [this](ZetTransportConnection *, const std::string &bytes, const std::string &from,
                                     const std::string &to) { fake.receivePacket(sockets.at(to), bytes, from.c_str()); });
    }

    // An outgoing session of `from` to `to` through the interface (slot 1), held by the test.
    Owner *Open(Side *from, Side *to) {
        ZetUri peer;
        EXPECT_NE(ZetUriConstructCStr(&peer, to->uri.c_str(), allocator), nullptr);
        ZetScipSignalingInterface *i = ZetScipSignalingStackGetSignalingInterface(&from->stack);
        // createSession returns what the Interface hook gives for the new dialog, and with the
        // test hooks that is the Owner itself. The cast holds as long as kHooks is installed for
        // sessions.
        auto *o = static_cast<Owner *>(i->operations->createSession(i, &peer, nullptr, nullptr));
        ZetUriDestruct(&peer);
        if (o != nullptr)
            held.push_back(o);
        return o;
    }
    // from's remote entity for to, held until the end.
    ZetRemoteEntity *Remote(Side *from, Side *to) {
        // Finds b, or another side, as a remote entity without opening a dialog, so that raw
        // documents can be sent and a thread can later find the entity already there.
        ZetTransportAddress address;
        EXPECT_NE(ZetTransportAddressConstructFromString(&address, fake.get(), to->address.c_str(), to->address.size()),
                  nullptr);
        ZetRemoteEntity *r =
            ZetProtocolStackGetRemoteByUri(&from->stack.protocolStack, to->uri.c_str(), fake.get(), &address);
        ZetTransportAddressDestruct(&address);
        if (r != nullptr)
            remotes.push_back(r);
        return r;
    }
    // A raw commands document from a to b; the answer text ("null" for none) lands in `answers`.
    void SendRaw(const std::string &document) {
        // Bypasses the dialog layer of the sending side, which lets a test use ids and documents
        // that a real dialog would not produce. The request can be destructed right after the
        // send, before Pump delivers it.
        ZetRequest request;
        ZetRequestConstructCStr(&request, document.c_str(), 0, allocator);
        EXPECT_NE(ZetRemoteEntitySendRequest(Remote(&a, &b), &request, Answered, this), nullptr);
        ZetRequestDestruct(&request);
        Pump();
    }
    // The fixture travels as the user data. A missing response is recorded as the word null, so a
    // timeout can be told from an answer with content.
    static void Answered(ZetTransaction *, const ZetResponse *response, void *data) {
        static_cast<ScipSignaling *>(data)->answers.push_back(response != nullptr ? ZetResponseGetContentCStr(response)
                                                                                  : "null");
    }

    // The messages at a level that contain `part`, in order.
    std::vector<std::string> Lines(ZetLogLevel level, const std::string &part) const {
        // The level must match exactly, unlike in TearDown, where the comparison also takes the
        // more severe levels.
        std::vector<std::string> out;
        for (const auto &e : log.entries())
            if (e.level == level && e.message.find(part) != std::string::npos)
                out.push_back(e.message);
        return out;
    }
    // Reads the byte through the pointer at each call, so a test can change randomByte later and
    // have the next draw use the new value.
    static ZetBool Fill(void *context, uint8_t *buffer, ZetSizeT length) {
        for (ZetSizeT i = 0; i < length; ++i)
            buffer[i] = *static_cast<uint8_t *>(context);
        return ZET_TRUE;
    }
    // Runs when the reference count reaches zero. It ends the dialog but leaves the Owner
    // allocated, since the side's list still points to it and TearDown checks the flag before
    // deleting.
    static void Destroy(ZetProtocolRef *ref) {
        Owner *o = reinterpret_cast<OwnerHead *>(ref)->self;
        ZetScipDialogDestruct(&o->dialog);
        o->destroyed = true;
    }
    // Called for each command that reaches a dialog. The name is recorded first and the result
    // stored before onCommand runs, so a change that onCommand makes to result counts from the
    // next command on.
    static void ProcessCommand(ZetScipDialog *dialog, const char *, const ZetScipCommand *command, ZetScipReply *reply) {
        Owner *o = OwnerOf(dialog);
        o->commands.push_back(ZetScipCommandBodyGetKindName(command->body.kind));
        reply->result = o->result;
        if (o->onCommand)
            o->onCommand(o);
    }
    // Goes from the dialog inside an OwnerHead back to the start of the head and from there
    // through self to the Owner. It is valid just for dialogs made by Create; a dialog of the real
    // session hooks would give a wild pointer.
    static Owner *OwnerOf(ZetScipDialog *dialog) {
        return reinterpret_cast<OwnerHead *>(reinterpret_cast<char *>(dialog) - offsetof(OwnerHead, dialog))->self;
    }
    // The hook a stack calls for a new dialog, whether opened locally through the interface or by
    // a received command. A null return stands for failed creation, which the peer sees as result
    // 500.
    static ZetScipDialog *Create(ZetScipSignalingStack *stack, uint32_t id, ZetRemoteEntity *remote, const char *,
                                 void *, const void *) {
        Side *s = gFixture->SideOf(stack);
        if (s->failCreate)
            return nullptr;
        auto *o = new Owner;
        o->head.self = o;
        ZetProtocolRefConstruct(&o->ref, Destroy);
        ZetScipDialogConstruct(&o->dialog, id, &o->ref, remote, stack, &kOwnerOperations);
        // Guards the list because sessions can be created on a second thread or on the loopback
        // loop's thread while the test thread is running.
        std::lock_guard<std::mutex> hold(gFixture->ownersLock);
        s->owners.push_back(o);
        return &o->dialog;
    }
    static void *Interface(ZetScipDialog *dialog) { return OwnerOf(dialog); }
    // Completion for SendBody. A null reply is stored as null/0 when something came back that
    // could not be used and as null/1 when there was no response at all.
    static void Responded(ZetScipDialog *dialog, const ZetScipReply *reply, ZetTransaction *, ZetBool noResponse,
                          void *) {
        Owner *o = OwnerOf(dialog);
        if (reply == nullptr) {
            o->responses.push_back("null/" + std::to_string(noResponse));
            ++o->answered;
            return;
        }
        o->responses.push_back(std::to_string(reply->result));
        // The first 200 teaches the dialog its peer's id, after which commands other than the
        // opening ones can leave. The reply states the ids from the requester's point of view, so
        // its remote field is the answering side's local id. Zero means not known yet, and an id
        // once learned is not overwritten.
        if (reply->result == 200 && dialog->remoteId == 0)
            dialog->remoteId = reply->headerInfo.dialogId.remote;
        ++o->answered;
    }
    static constexpr ZetScipDialogOperations kOwnerOperations = {ProcessCommand};
    static constexpr ZetScipDialogHooks kHooks = {Create, Interface};

    // Sends a body parsed from its compact form on the owner's dialog.
    ZetTransaction *SendBody(Owner *o, const std::string &body) {
        // The wrapper exists so that the parser accepts the body. Its sender name and local id of
        // 1 are not what goes out: just the body is handed to the dialog, which supplies its own
        // ids.
        const std::string document = "<commands version=\"1\"><from>f</from><command><dialogId><local>1</local>"
                                     "</dialogId>" +
                                     body + "</command></commands>";
        ZetScipCommands *parsed = ZetScipCommandsParseString(document.c_str(), allocator);
        EXPECT_NE(parsed, nullptr) << body;
        if (parsed == nullptr)
            return nullptr;
        // Returns null if the command could not be sent, which some tests expect. The parsed tree
        // is freed in either case as soon as the call returns.
        ZetTransaction *t = ZetScipDialogSendCommand(&o->dialog, &parsed->command.begin->body, Responded, nullptr);
        ZetScipCommandsFree(parsed);
        return t;
    }

    ZetLogCapture log;
    // Member order matters here: timers is initialised from allocator and wire refers into pump,
    // so each must come after what it uses. Destruction runs the other way round, which leaves the
    // allocator and the log capture alive longest.
    ZetTestAllocator allocator;
    ZetTestTimerManager timers{allocator};
    ZetFakeTransport fake{ZetFakeTransport::Kind::kDatagram, true};
    uint8_t randomByte = 0; // dialog ids start at 1
    std::map<std::string, ZetTransportSocket *> sockets;
    ZetFakeTransportPump pump;
    std::vector<std::string> &wire = pump.wire;
    std::vector<std::string> answers;
    std::vector<ZetRemoteEntity *> remotes;
    std::vector<Owner *> held;
    std::mutex ownersLock; // Create runs on the test's threads
    std::string bogus; // b's answer while its handler is replaced; empty: none
    Side a;
    Side b;
};

const char kInitiate[] = "<sInit><dt></dt></sInit>";
const char kInfo[] = "<info id=\"i\"><ct>x</ct></info>";

TEST_F(ScipSignaling, AnInitiateOpensADialogThatALaterCommandReaches) {
    Owner *o = Open(&a, &b);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->dialog.localId, 1u);
    ASSERT_NE(SendBody(o, kInitiate), nullptr);
    Pump();
    ASSERT_EQ(b.owners.size(), 1u);
    Owner *incoming = b.owners[0];
    EXPECT_EQ(incoming->dialog.remoteId, 1u);
    ASSERT_EQ(o->responses, std::vector<std::string>{"200"});
    // Each side must hold the other's local id as its remote id; this pairing is what lets the
    // next command find the existing dialog instead of opening one.
    EXPECT_EQ(o->dialog.remoteId, incoming->dialog.localId);
    ASSERT_NE(SendBody(o, kInfo), nullptr);
    Pump();
    EXPECT_EQ(incoming->commands,
              (std::vector<std::string>{"ZETSCIPCOMMANDBODY_sessionInitiate", "ZETSCIPCOMMANDBODY_info"}));
    EXPECT_EQ(o->responses, (std::vector<std::string>{"200", "200"}));
    // Still one owner: the info was delivered to the dialog the initiate had opened.
    EXPECT_EQ(b.owners.size(), 1u);
    // Log lines on both sides, verbatim.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "---> Request 1 <sessionInitiate>"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "<--- Request 1 <sessionInitiate>"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "---> Response 1 <sessionInitiate>: OK"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "<--- Response 1 <sessionInitiate>: OK"), 1u);
}

TEST_F(ScipSignaling, ReceivedCommandsAreRoutedOrRefusedWithTheirCodes) {
    Owner *o = Open(&a, &b);
    ASSERT_NE(o, nullptr);
    ASSERT_NE(SendBody(o, kInitiate), nullptr);
    Pump();
    ASSERT_EQ(b.owners.size(), 1u);
    // The id b gave its own dialog. The cases below combine it with right and wrong sender ids,
    // since b checks both before it delivers a command.
    const std::string known = std::to_string(b.owners[0]->dialog.localId);
    struct Case {
        std::string dialogId;
        std::string body;
        std::string result;
    };
    const Case cases[] = {
        {"<local>1</local><remote>77</remote>", kInfo, "404"},        // no dialog 77
        {"<local>2</local><remote>" + known + "</remote>", kInfo, "404"}, // another sender id
        {"<local>1</local><remote>" + known + "</remote>", kInfo, "200"},
        {"<local>3</local>", kInfo, "404"},                            // only three kinds open dialogs
        {"<local>3</local>", "<sub><rsrc>r</rsrc><pkg>p</pkg><dur>60</dur></sub>", "501"}, // no subscription listener
    };
    for (const Case &c : cases) {
        answers.clear();
        SendRaw("<commands version=\"1\"><from>f</from><command><dialogId>" + c.dialogId + "</dialogId>" + c.body +
                "</command></commands>");
        ASSERT_EQ(answers.size(), 1u) << c.dialogId;
        EXPECT_NE(answers[0].find("result=\"" + c.result + "\""), std::string::npos) << c.dialogId << answers[0];
    }
    // Creation failing: 500; the map at its bound: 503, both logged.
    b.failCreate = true;
    answers.clear();
    SendRaw(std::string("<commands version=\"1\"><from>f</from><command><dialogId><local>4</local></dialogId>") +
            kInitiate + "</command></commands>");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answers[0].find("result=\"500\""), std::string::npos) << answers[0];
    b.failCreate = false;
    // b already has one dialog from the start of the test, so a limit of 1 is reached and the next
    // initiate must be refused.
    ZetScipSignalingStackSetMaxDialogs(&b.stack, 1);
    answers.clear();
    SendRaw(std::string("<commands version=\"1\"><from>f</from><command><dialogId><local>5</local></dialogId>") +
            kInitiate + "</command></commands>");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answers[0].find("result=\"503\""), std::string::npos) << answers[0];
    // The numbers count a's requests: 1 was the initiate, 2 to 6 are the five cases, 7 is the
    // failed creation and 8 the refusal at the limit. Number 4 is absent because it was answered
    // 200 and so is not logged as an error.
    EXPECT_EQ(Lines(ZET_LOG_LEVEL_ERROR, "Response "), (std::vector<std::string>{
                                                         "---> Response 2 <info>: Unknown dialog",
                                                         "---> Response 3 <info>: Unknown dialog",
                                                         "---> Response 5 <info>: Unknown dialog",
                                                         "---> Response 6 <subscribe>: Not implemented",
                                                         "---> Response 7 <sessionInitiate>: Misc. server error",
                                                         "---> Response 8 <sessionInitiate>: Out of resources",
                                                     }));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Refused sessionInitiate from " + a.uri + ": dialog limit reached"), 1u);
    // failCreate was off again for the last initiate, so calling the hook would have added an
    // owner. A count of one shows that the limit is checked before anything is created.
    EXPECT_EQ(b.owners.size(), 1u);
}

TEST_F(ScipSignaling, AnotherRemoteEntityCannotReachADialog) {
    Owner *o = Open(&a, &b);
    ASSERT_NE(o, nullptr);
    ASSERT_NE(SendBody(o, kInitiate), nullptr);
    Pump();
    ASSERT_EQ(b.owners.size(), 1u);
    // The same ids from a third endpoint of the fake transport.
    Side c;
    // Side c is local to this test and unknown to TearDown. Its remote entity is therefore
    // released and its stack destructed at the end of the body, in that order.
    Build(&c, "127.0.0.1:40002");
    ZetTransportAddress address;
    ASSERT_NE(ZetTransportAddressConstructFromString(&address, fake.get(), "127.0.0.1:40001", 15), nullptr);
    ZetRemoteEntity *r = ZetProtocolStackGetRemoteByUri(&c.stack.protocolStack, b.uri.c_str(), fake.get(), &address);
    ZetTransportAddressDestruct(&address);
    ASSERT_NE(r, nullptr);
    ZetRequest request;
    // Both ids are correct for the dialog between a and b, so the sender's identity is the one
    // thing that can make b refuse.
    const std::string document = "<commands version=\"1\"><from>f</from><command><dialogId><local>1</local><remote>" +
                                 std::to_string(b.owners[0]->dialog.localId) + "</remote></dialogId>" + kInfo +
                                 "</command></commands>";
    ZetRequestConstructCStr(&request, document.c_str(), 0, allocator);
    ASSERT_NE(ZetRemoteEntitySendRequest(r, &request, Answered, this), nullptr);
    ZetRequestDestruct(&request);
    Pump();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answers[0].find("result=\"404\""), std::string::npos) << answers[0];
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Dialog 1 addressed by another peer"), 1u);
    // Just the initiate: the info from the third endpoint was refused without reaching the owner.
    EXPECT_EQ(b.owners[0]->commands.size(), 1u);
    ZetRemoteEntityRemoveReference(r);
    ZetScipSignalingStackDestruct(&c.stack);
}

TEST_F(ScipSignaling, AtomicTwoAndThreeStopAtTheFirstFailure) {
    struct Case {
        std::string attribute;
        size_t replies;
    };
    // Both commands name dialog 9, which b does not have, so each fails by itself. Without the
    // attribute, or with 0 or 1, both are tried and two replies come back; with 2 or 3 the first
    // failure ends the run and one reply is left.
    const Case cases[] = {{"", 2}, {" atomic=\"0\"", 2}, {" atomic=\"1\"", 2}, {" atomic=\"2\"", 1}, {" atomic=\"3\"", 1}};
    for (const Case &c : cases) {
        answers.clear();
        SendRaw("<commands version=\"1\"" + c.attribute +
                "><from>f</from><command><dialogId><local>1</local><remote>9</remote></dialogId>" + kInfo +
                "</command><command><dialogId><local>1</local><remote>9</remote></dialogId>" + kInfo +
                "</command></commands>");
        ASSERT_EQ(answers.size(), 1u) << c.attribute;
        size_t n = 0;
        // Counts the opening tags of single replies. The root element's name differs from the
        // fifth letter on, so it is not counted.
        for (size_t at = answers[0].find("<reply "); at != std::string::npos; at = answers[0].find("<reply ", at + 1))
            ++n;
        EXPECT_EQ(n, c.replies) << c.attribute;
    }
}

TEST_F(ScipSignaling, UnreadableAndWrongVersionDocumentsGetNoResponse) {
    const std::string bodies[] = {
        std::string("<commands version=\"2\"><from>f</from><command><dialogId><local>1</local></dialogId>") +
            kInitiate + "</command></commands>",
        "<commands version=\"1\"><from>f</from></commands>",
        "not xml",
    };
    for (const std::string &d : bodies) {
        answers.clear();
        SendRaw(d);
        // The request times out at the sender.
        for (int i = 0; i < 40 && answers.empty(); ++i) {
            timers.advance(kS);
            Pump();
        }
        EXPECT_EQ(answers, std::vector<std::string>{"null"}) << d;
    }
    EXPECT_GE(log.count(ZET_LOG_LEVEL_ERROR, "Invalid SCIP version used by " + a.uri), 1u); // and its retransmissions
    // The first document holds an initiate that would open a dialog under version 1, so this shows
    // that the version is checked before the commands are looked at.
    EXPECT_TRUE(b.owners.empty());
}

TEST_F(ScipSignaling, PeersWithoutAUsableUriAreRefusedBeforeAnyTraffic) {
    const std::pair<std::string, std::string> cases[] = {
        {"sip:127.0.0.1:40001;transport=FAKE", "Invalid URI. Not SCIP"},
        {"scip:127.0.0.1:40001", "URI does not specify a transport"},
        {"scip:127.0.0.1:40001;transport=NONE", "No transport registered for NONE"},
    };
    ZetScipSignalingInterface *i = ZetScipSignalingStackGetSignalingInterface(&a.stack);
    for (const auto &[text, line] : cases) {
        ZetUri peer;
        ASSERT_NE(ZetUriConstructCStr(&peer, text.c_str(), allocator), nullptr);
        EXPECT_EQ(i->operations->createSession(i, &peer, nullptr, nullptr), nullptr);
        ZetUriDestruct(&peer);
        EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, line), 1u) << text;
    }
    // Nothing was queued for sending, and the empty owner list below shows that the Create hook
    // was not reached either: the peer is checked before a dialog is made.
    EXPECT_EQ(Pump(), 0u);
    EXPECT_TRUE(a.owners.empty());
}

TEST_F(ScipSignaling, DialogAnswersReachTheOwnerWithTheirFlags) {
    Owner *o = Open(&a, &b);
    ASSERT_NE(o, nullptr);
    // No remote id yet: only opening kinds leave.
    EXPECT_EQ(SendBody(o, "<sAns><dt>d</dt></sAns>"), nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "sessionAnswer missing remote dialog ID"), 1u);
    EXPECT_EQ(o->ref.references, 2); // the test's and the map's: nothing taken
    // Bogus answers (unreadable, version mismatch) give flag 0; silence flag 1.
    o->dialog.remoteId = 5;
    b.stack.protocolStack.requestHandler = [](ZetProtocolStack *, ZetRemoteEntity *remote, ZetTransaction *t,
                                              const ZetRequest *, void *) -> ZetBool {
        ZetResponse response;
        ZetResponseConstructCStr(&response, gFixture->bogus.c_str(), 0, gFixture->allocator);
        // Passing a null response completes the transaction on b's side without sending an answer,
        // so a is left to run into its timeout.
        if (gFixture->bogus.empty())
            ZetRemoteEntitySendResponse(remote, t, nullptr);
        else
            ZetRemoteEntitySendResponse(remote, t, &response);
        ZetResponseDestruct(&response);
        return ZET_TRUE;
    };
    // The first answer is no reply document, and the second is a proper one that reports a version
    // mismatch. Both arrive at once, so Pump is enough and the clock need not move.
    for (const char *answer :
         {"<nonsense/>", "<replies version=\"1\"><from>f</from><verMis id=\"x\" currentVersion=\"2\"/></replies>"}) {
        bogus = answer;
        ASSERT_NE(SendBody(o, kInfo), nullptr);
        Pump();
    }
    bogus.clear();
    ASSERT_NE(SendBody(o, kInfo), nullptr);
    // Silence shows up through the transaction's timeout, so the clock is advanced until the third
    // entry appears, for at most 40 seconds.
    for (int i = 0; i < 40 && o->responses.size() < 3; ++i) {
        timers.advance(kS);
        Pump();
    }
    EXPECT_EQ(o->responses, (std::vector<std::string>{"null/0", "null/0", "null/1"}));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Bogus response received for info. (Request 1)"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Bogus response received for info. (Request 2)"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "No response received for info. (Request 3)"), 1u);
    // The peer is named by the from field of the reply, here f, and 2 is the currentVersion it
    // reported.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Version mismatch: Local = 1, f = 2"), 1u);
    // Each of the three sends held the dialog while it was pending. Back at 2, all of them have
    // let go, whichever way they ended.
    EXPECT_EQ(o->ref.references, 2);
}

TEST_F(ScipSignaling, DialogIdsSkipZeroAfterTheTopAndAFailedSendHoldsNothing) {
    ZetScipSignalingStackDestruct(&a.stack);
    // Cleared between the destruct and the new Build, so that TearDown does not destruct the old
    // stack a second time if Build fails early.
    a.built = false;
    // With all bytes 0xFF the first id is 0xFFFFFFFF. The next increment gives 0, which means no
    // id in this protocol code, so the second dialog must get 1.
    randomByte = 0xFF;
    Build(&a, "127.0.0.1:40000");
    Owner *first = Open(&a, &b);
    Owner *second = Open(&a, &b);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->dialog.localId, 0xFFFFFFFFu);
    EXPECT_EQ(second->dialog.localId, 1u);
    fake.failSends(1);
    // The transport rejects this one send. The caller sees null, and the count of 2 below shows
    // that the reference for the pending transaction was returned.
    EXPECT_EQ(SendBody(first, kInitiate), nullptr);
    EXPECT_EQ(first->ref.references, 2);
}

TEST_F(ScipSignaling, TracedDocumentsMaskKeysPasswordsAndAuthInfo) {
    Owner *o = Open(&a, &b);
    ASSERT_NE(o, nullptr);
    ASSERT_NE(SendBody(o, kInitiate), nullptr);
    Pump();
    // Kept unknown elements carry the secrets through both stacks and back in the reply's echo.
    ASSERT_NE(SendBody(o, "<x:media xmlns:x=\"urn:x\"><srtp><key>K-secret</key><k>k-secret</k><salt>S-secret</salt></srtp>"
                          "<ice><pw>P-secret</pw><password>Q-secret</password></ice></x:media>"),
              nullptr);
    // The auth element sits beside the body, where SendBody cannot put it, so this part goes as a
    // raw document. The Pump inside SendRaw also carries the command queued just before.
    SendRaw("<commands version=\"1\"><from>f</from><command><dialogId><local>1</local></dialogId>"
            "<auth algorithm=\"d\">A-secret</auth><sInit><dt></dt></sInit></command></commands>");
    Pump();
    std::string onWire;
    for (const std::string &w : wire)
        onWire += w;
    size_t traced = 0;
    for (const char *secret : {"K-secret", "k-secret", "S-secret", "P-secret", "Q-secret", "A-secret"}) {
        // Checks that the secret really was sent. Without this the log check would also pass if a
        // stack had dropped the element before tracing it.
        EXPECT_NE(onWire.find(secret), std::string::npos) << secret;
        for (const auto &e : log.entries())
            EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
    }
    // Counts the log messages that contain the mask, which shows that the documents were traced
    // with their secrets replaced rather than not traced at all.
    for (const auto &e : log.entries())
        traced += e.message.find("***") != std::string::npos ? 1 : 0;
    EXPECT_GE(traced, 3u); // sent and received on each side
}

TEST_F(ScipSignaling, OnlyTheFirstListenerNamesTheMembershipTunnel) {
    // The listener is added while the stack is stopped. The test sends nothing afterwards, so the
    // stack is not started again and the new address needs no entry in sockets.
    ZetScipSignalingStackStop(&a.stack);
    ZetUri uri;
    ASSERT_NE(ZetUriConstructCStr(&uri, a.uri.c_str(), allocator), nullptr);
    ZetTransportAddress local;
    ASSERT_NE(ZetTransportAddressConstructFromString(&local, fake.get(), "127.0.0.1:40003", 15), nullptr);
    EXPECT_TRUE(ZetScipSignalingStackAddListener(&a.stack, &uri, &local));
    ZetTransportAddressDestruct(&local);
    ZetUriDestruct(&uri);
    // One address from Build and one from here, while the membership stack keeps a single tunnel,
    // named after the URI of the first listener.
    EXPECT_EQ(ZetVector_ZetUriSize(&a.stack.localAddresses), 2u);
    ASSERT_EQ(ZetContainers::VectorSize(&a.stack.cmcpStack.protocolStack.tunnels), 1u);
    EXPECT_EQ(ZetStringCStr(&(*a.stack.cmcpStack.protocolStack.tunnels.begin)->name), a.uri);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Added listener: " + a.uri), 2u);
}

TEST_F(ScipSignaling, StartRollsBackTheMembershipStackWhenSignalingCannotStart) {
    ZetScipSignalingStackStop(&a.stack);
    // Confirms that stopping the signaling stack stops the membership stack as well, so the state
    // checked at the end can come only from the failed start.
    EXPECT_EQ(a.stack.cmcpStack.protocolStack.state, ZET_PROTOCOL_STACK_STOPPED);
    ASSERT_TRUE(ZetProtocolStackStart(&a.stack.protocolStack)); // the SCIP start will now fail
    EXPECT_FALSE(ZetScipSignalingStackStart(&a.stack));
    EXPECT_EQ(a.stack.cmcpStack.protocolStack.state, ZET_PROTOCOL_STACK_STOPPED);
}

// The documents inside the wire's packets, each qualified on its root for xmllint.
std::vector<std::string> Documents(const std::vector<std::string> &wire) {
    std::vector<std::string> out;
    for (const std::string &packet : wire)
        for (const char *root : {"commands", "replies"})
            for (size_t at = packet.find(std::string("<") + root + " "); at != std::string::npos;
                 at = packet.find(std::string("<") + root + " ", at + 1)) {
                const std::string close = std::string("</") + root + ">";
                const size_t end = packet.find(close, at);
                // A root without its closing tag is skipped; the loop still moves on by one
                // character and looks for the next.
                if (end == std::string::npos)
                    continue;
                std::string d = packet.substr(at, end + close.size() - at);
                d.replace(0, 1 + strlen(root), std::string("<ZetScip:") + root +
                                                   " xmlns:ZetScip=\"http://norvu.example/ns/ZetScip.xsd\"");
                // The closing tag is found by counting from the end, since the first replacement
                // has lengthened the string and the old positions no longer fit. Working at the
                // two ends leaves equal text inside the document alone.
                d.replace(d.size() - close.size(), close.size(), std::string("</ZetScip:") + root + ">");
                out.push_back(d);
            }
    return out;
}

TEST_F(ScipSignaling, EveryDocumentOnTheWireValidatesAgainstTheCompactSchema) {
    Owner *o = Open(&a, &b);
    ASSERT_NE(o, nullptr);
    ASSERT_NE(SendBody(o, kInitiate), nullptr);
    Pump();
    ASSERT_NE(SendBody(o, kInfo), nullptr);
    ASSERT_NE(SendBody(o, "<sTerm><rsn>3</rsn></sTerm>"), nullptr);
    // Commands are delivered by Pump, so this 404 answers all three that are still queued, the
    // info and terminate above as well as the info below. That puts failure replies among the
    // validated documents.
    b.owners[0]->result = 404;
    ASSERT_NE(SendBody(o, kInfo), nullptr);
    Pump();
    SendRaw("<commands version=\"1\" atomic=\"2\"><from>f</from><command><dialogId><local>1</local><remote>9</remote>"
            "</dialogId><info id=\"i\"><ct>x</ct></info></command></commands>");
    const std::vector<std::string> documents = Documents(wire);
    // Five requests are sent, and their replies bring the total to about ten. The lower bound
    // keeps the test from passing on a list that Documents left nearly empty.
    EXPECT_GE(documents.size(), 9u);
    const auto lint =
        ZetRunToolOnDocuments(documents, "xmllint --noout --schema " ZET_GENERATED_DIR "/ZetScipCompact.xsd");
    // The first value is the tool's exit status and the second its output, shown if a document
    // does not validate.
    EXPECT_EQ(lint.first, 0) << lint.second;
}

// Refresher: a test owner that refreshes with an info every 15 s.
class ScipRefresher : public ScipSignaling {
  protected:
    void SetUp() override {
        ScipSignaling::SetUp();
        o = Open(&a, &b);
        ASSERT_NE(o, nullptr);
        ASSERT_NE(SendBody(o, kInitiate), nullptr);
        Pump();
        ASSERT_EQ(b.owners.size(), 1u);
        peer = b.owners[0];
        ZetScipCommands *parsed = ZetScipCommandsParseString(
            (std::string("<commands version=\"1\"><from>f</from><command><dialogId><local>1</local></dialogId>") +
             kInfo + "</command></commands>")
                .c_str(),
            allocator);
        ASSERT_NE(parsed, nullptr);
        ASSERT_TRUE(ZetScipDialogSetRefreshCommand(&o->dialog, &parsed->command.begin->body, Failed));
        // The tree is freed here although refreshes go out much later, so the dialog must not
        // depend on it after the call above.
        ZetScipCommandsFree(parsed);
        ZetScipDialogStartRefresher(&o->dialog, 15);
    }
    // The failure callback given with the refresh command. It counts calls, so the tests can tell
    // one report from repeated ones.
    static void Failed(ZetScipDialog *dialog, ZetRemoteEntity *) { ++OwnerOf(dialog)->failures; }
    // The peer's first command was the initiate that opened the dialog, so it is taken off; SetUp
    // made sure that it arrived.
    size_t Refreshes() const { return peer->commands.size() - 1; }
    // Runs the clock in 0.5 s steps, carrying traffic.
    void Run(ZetTime duration) {
        // A step of 0.5 s divides the 7.5 s tick evenly, so a timer due at 7.5 s fires on the 15th
        // step and not late. Pumping after each step lets answers arrive before the next timer is
        // due.
        for (ZetTime t = 0; t < duration; t += kS / 2) {
            timers.advance(kS / 2);
            Pump();
        }
    }
    Owner *o = nullptr;
    Owner *peer = nullptr;
};

TEST_F(ScipRefresher, AQuietDialogRefreshesEverySevenAndAHalfSeconds) {
    // The initiate's reply marked the dialog alive: the first tick only re-arms.
    Run(7 * kS + kS / 2);
    EXPECT_EQ(Refreshes(), 0u);
    // Brings the clock to exactly 30 s. The ticks up to here send nothing, since the dialog still
    // counts as alive.
    Run(22 * kS + kS / 2); // the watchdog at 30 s clears alive and skip
    EXPECT_EQ(Refreshes(), 0u);
    Run(7 * kS + kS / 2); // 37.5 s
    EXPECT_EQ(Refreshes(), 1u);
    EXPECT_EQ(o->failures, 0);
}

TEST_F(ScipRefresher, TwoSilentWatchdogPeriodsCallTheFailureOnce) {
    // The peer goes silent: b's stack stops answering.
    b.stack.protocolStack.requestHandler = [](ZetProtocolStack *, ZetRemoteEntity *remote, ZetTransaction *t,
                                              const ZetRequest *, void *) -> ZetBool {
        ZetRemoteEntitySendResponse(remote, t, nullptr);
        return ZET_TRUE;
    };
    // At 30 s the watchdog finds the mark left by the initiate's reply and clears it. No answer
    // sets it again, so the one at 60 s reports the failure.
    Run(60 * kS);
    EXPECT_EQ(o->failures, 1);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Terminating session on watchdog expiry"), 1u);
    // Two more watchdog periods without a second call show that the refresher has stopped after
    // reporting.
    Run(60 * kS);
    EXPECT_EQ(o->failures, 1);
}

TEST_F(ScipRefresher, ARefreshAnswered404EndsTheDialogAtOnce) {
    Run(30 * kS); // alive cleared
    // Changed after 30 s, before the first refresh is sent at 37.5 s, so that refresh is the one
    // answered with 404.
    peer->result = 404;
    Run(7 * kS + kS / 2);
    EXPECT_EQ(Refreshes(), 1u);
    EXPECT_EQ(o->failures, 1);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Terminating session on Refresh NACK (Unknown dialog)"), 1u);
    // Neither another refresh nor another failure call may follow: a 404 stops both the ticks and
    // the watchdog, without waiting for a second silent period.
    Run(60 * kS);
    EXPECT_EQ(Refreshes(), 1u);
    EXPECT_EQ(o->failures, 1);
}

TEST_F(ScipSignaling, AListenerUnderTheStackLockRemovesItsOwnDialog) {
    Owner *o = Open(&a, &b);
    ASSERT_NE(o, nullptr);
    // Static because the callback below is converted to a plain function pointer and cannot
    // capture. It is assigned separately so that each run of the test sets it anew.
    static ZetScipSignalingStack *stack = nullptr;
    stack = &a.stack;
    struct Listener {
        // The base has to come first, since the callback gets a pointer to it and casts that back
        // to the whole Listener to read the id.
        ZetScipSessionListener base;
        uint32_t id;
    };
    static const ZetScipSessionListenerOperations ops = [] {
        ZetScipSessionListenerOperations table{};
        table.initiated = [](ZetScipSessionListener *listener, ZetScipSessionInterface *, ZetBool,
                             const ZetVector_ZetString *) -> int32_t {
            // Removes the dialog from inside the offer call, so the removal has to work while the
            // stack is still busy with its listeners. If it needed a lock that the same thread
            // already holds and cannot take twice, the test would hang here.
            ZetScipSignalingStackRemoveDialog(stack, reinterpret_cast<Listener *>(listener)->id);
            return 0;
        };
        return table;
    }();
    Listener listener{{&ops}, o->dialog.localId};
    ZetScipSignalingInterface *i = ZetScipSignalingStackGetSignalingInterface(&a.stack);
    i->operations->setListener(i, &listener.base, nullptr);
    ZetScipSessionListener *chosen = nullptr;
    int32_t result = -1;
    // The owner is passed in place of a session interface. That works because the listener ignores
    // the argument and the stack merely hands it on.
    EXPECT_TRUE(ZetScipSignalingStackOfferSession(&a.stack, "scip:x", reinterpret_cast<ZetScipSessionInterface *>(o),
                                                  ZET_FALSE, nullptr, &chosen, &result));
    EXPECT_EQ(chosen, &listener.base);
    EXPECT_EQ(result, 0);
    // The count was 2 after Open; the callback's removal took away the reference of the map.
    EXPECT_EQ(o->ref.references, 1); // only the test's is left
}

// Slot 2 hands the session to the membership stack, which reaches the peer through the session's
// slots 7 and 19, each called with the session's own types (a test table stands in for the session's).
TEST_F(ScipSignaling, MembershipsAreMadeByTheMembershipStackOverTheGivenSession) {
    struct Tunnel {
        std::vector<std::string> sent;
        std::vector<std::pair<ZetScipSessionSentCallback, void *>> completions; // run later, as a session does
    };
    static Tunnel tunnel;
    // Static objects outlive a test run, so the record is cleared in case the test runs more than
    // once in the same process.
    tunnel = Tunnel{};
    static const ZetScipSessionOperations ops = [] {
        // All slots start out null and two are filled. A membership stack that called a different
        // session slot would crash here instead of going unnoticed.
        ZetScipSessionOperations o{};
        o.getRemoteUri = [](ZetScipSessionInterface *, ZetString *uri) {
            return ZetStringAssignCStr(uri, "sip:focus@x") != nullptr ? ZET_TRUE : ZET_FALSE;
        };
        o.sendGenericCommandWithResult = [](ZetScipSessionInterface *, const char *protocol, const char *content,
                                            ZetSizeT length, ZetScipSessionSentCallback callback, void *userData) {
            // The content is taken with its length and not as a terminated string.
            tunnel.sent.push_back(std::string(protocol) + " " + std::string(content, length));
            tunnel.completions.emplace_back(callback, userData);
            return ZET_TRUE;
        };
        return o;
    }();
    // For sessions on a, the real hooks replace the test ones, so createSession yields a real
    // session. It is not an Owner: it must not go through Open or OwnerOf, and the test drops its
    // reference itself.
    ZetScipSignalingStackSetDialogHooks(&a.stack, ZET_SCIP_DIALOG_SESSION, ZetScipSessionGetDialogHooks());
    ZetUri peer;
    ASSERT_NE(ZetUriConstructCStr(&peer, b.uri.c_str(), allocator), nullptr);
    ZetScipSignalingInterface *i = ZetScipSignalingStackGetSignalingInterface(&a.stack);
    auto *session = static_cast<ZetScipSessionInterface *>(i->operations->createSession(i, &peer, nullptr, nullptr));
    ZetUriDestruct(&peer);
    ASSERT_NE(session, nullptr);
    const ZetScipSessionOperations *own = session->operations;
    // Swaps the table under the live session, so the membership stack's calls land in the tunnel
    // record. The original is kept and put back before the last reference is dropped, because the
    // session must end with its own operations.
    session->operations = &ops;
    ZetCmcpMembershipHandle *m = i->operations->createMembership(i, "sip:conf1@x", session, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->operations->join(m));
    ASSERT_EQ(tunnel.sent.size(), 1u);
    // Searching backwards from position 0 can match at the start alone, so this tests for the
    // prefix, the protocol name.
    EXPECT_EQ(tunnel.sent[0].rfind("CMCP ", 0), 0u);
    EXPECT_NE(tunnel.sent[0].find("conf1"), std::string::npos);
    // Completions run after join has returned, and before close, so each user data pointer is
    // handed back while the membership still exists.
    for (auto [callback, userData] : tunnel.completions)
        callback(session, userData, ZET_FALSE);
    m->operations->close(m);
    ZetProtocolRefRemoveReference(m->reference);
    session->operations = own;
    ZetProtocolRefRemoveReference(session->reference);
}

TEST_F(ScipSignaling, CommandsArriveWhileAnotherThreadCreatesAndRemovesDialogs) {
    Owner *o = Open(&a, &b);
    ASSERT_NE(o, nullptr);
    ASSERT_NE(SendBody(o, kInitiate), nullptr);
    Pump();
    ASSERT_EQ(b.owners.size(), 1u);
    // Held in remotes for the whole test, so the entity stays in b's stack while the thread makes
    // and drops its sessions.
    ASSERT_NE(Remote(&b, &a), nullptr); // found, not made, by the other thread
    std::thread churn([this] {
        ZetUri peer;
        ASSERT_NE(ZetUriConstructCStr(&peer, a.uri.c_str(), allocator), nullptr);
        ZetScipSignalingInterface *i = ZetScipSignalingStackGetSignalingInterface(&b.stack);
        for (int n = 0; n < 200; ++n) {
            // Not added to held, which has no lock; the thread gives up its own reference at the
            // end of each round instead.
            auto *made = static_cast<Owner *>(i->operations->createSession(i, &peer, nullptr, nullptr));
            ASSERT_NE(made, nullptr);
            // Takes away the map's reference and the next line the creator's, so each dialog is
            // destroyed at once while the main thread is looking up another one in the same map.
            ZetScipSignalingStackRemoveDialog(&b.stack, made->dialog.localId);
            ZetProtocolRefRemoveReference(&made->ref);
        }
        ZetUriDestruct(&peer);
    });
    for (int n = 0; n < 200; ++n) {
        ASSERT_NE(SendBody(o, kInfo), nullptr);
        Pump();
    }
    churn.join();
    // One initiate and 200 infos: no command was lost or misrouted while the map was changing. The
    // responses add up the same way.
    EXPECT_EQ(b.owners[0]->commands.size(), 201u);
    EXPECT_EQ(o->responses.size(), 201u);
    // One owner from the initiate and 200 from the thread, read without the lock because the
    // thread has been joined.
    EXPECT_EQ(b.owners.size(), 201u);
}

// The same two stacks over real UDP or TLS sockets on loopback, served by one socket/timer loop thread.
class ScipLoopback : public ScipSignaling, public ::testing::WithParamInterface<bool> {
  protected:
    void BuildSides() override {
        // The loop comes first, since the URIs, timers and listeners below are taken from it. The
        // parameter chooses TLS when true and UDP when false.
        loop.Start(GetParam(), allocator);
        for (Side *s : {&a, &b}) {
            s->uri = loop.Uri(s == &a ? "a" : "b");
            ASSERT_NE(ZetScipSignalingStackConstruct(&s->stack, loop.timers(), allocator), nullptr);
            s->built = true;
            for (int kind = 0; kind < ZET_SCIP_DIALOG_KIND_COUNT; ++kind)
                ZetScipSignalingStackSetDialogHooks(&s->stack, ZetScipDialogKind(kind), &kHooks);
            // Fills in the address the socket was really bound to, which OpenToB needs to reach
            // the peer.
            loop.Listen(&s->stack, s->uri, &s->bound);
            ASSERT_TRUE(ZetScipSignalingStackStart(&s->stack));
        }
    }
    void ReleaseTransports() override { loop.Stop(); }
    // a's session to b at b's bound address (through slot 1), held by the test.
    Owner *OpenToB() {
        ZetTransportAddress to;
        loop.PeerAddress(&to, b.bound);
        ZetUri peer;
        EXPECT_NE(ZetUriConstructCStr(&peer, b.uri.c_str(), allocator), nullptr);
        ZetScipSignalingInterface *i = ZetScipSignalingStackGetSignalingInterface(&a.stack);
        // Unlike in Open, the third argument gives the address explicitly, so the peer is reached
        // at its bound socket.
        auto *o = static_cast<Owner *>(i->operations->createSession(i, &peer, &to, nullptr));
        ZetUriDestruct(&peer);
        ZetTransportAddressDestruct(&to);
        if (o != nullptr)
            held.push_back(o);
        return o;
    }

    ZetScipLoopback loop;
};

TEST_P(ScipLoopback, CommandsAndRepliesCrossRealSockets) {
    Owner *o = OpenToB();
    ASSERT_NE(o, nullptr);
    ASSERT_NE(SendBody(o, kInitiate), nullptr);
    // Waits for the count and not for the vector, which the loop thread may be writing. The first
    // reply must be in before the info is sent, because it brings the remote id that an info
    // needs.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return o->answered.load() == 1; }));
    EXPECT_EQ(o->responses, std::vector<std::string>{"200"});
    ASSERT_NE(SendBody(o, kInfo), nullptr);
    ASSERT_TRUE(ZetTestWaitUntil([&] { return o->answered.load() == 2; }));
    EXPECT_EQ(o->responses, (std::vector<std::string>{"200", "200"}));
    // b's owner was added on the loop's thread, so the list is read under the same lock that
    // Create takes.
    std::lock_guard<std::mutex> hold(ownersLock);
    ASSERT_EQ(b.owners.size(), 1u);
    EXPECT_EQ(o->dialog.remoteId, b.owners[0]->dialog.localId);
}

INSTANTIATE_TEST_SUITE_P(Wires, ScipLoopback, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Tls" : "Udp"; });

} // namespace
