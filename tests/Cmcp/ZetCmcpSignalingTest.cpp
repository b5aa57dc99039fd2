// Two CMCP stacks back to back through fake call-signalling sessions (the two
// session operations CMCP uses, completion always later, refusal in states
// 0, 8 and 9): dispatch, atomic documents, versions, response paths, log
// lines, tags and the redaction of traced documents.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "Cmcp/ZetCmcpDocuments.h"
#include "Cmcp/ZetCmcpSignaling.h"
#include "Os/ZetRandom.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "support/ZetTestWait.h"

namespace {

// A call-signalling session as CMCP sees it; what it sends waits in `pending` until Carry().
struct FakeSession {
    ZetCmcpSessionHandle handle; // first: the record is the handle
    ZetProtocolRef ref;
    std::string peerUri;
    int state = 5;
    bool answer = true;                                // the genericCommand's answer is 200
    std::function<void(const std::string &)> deliver;  // to the far end
    std::function<std::string(const std::string &)> rewrite = [](const std::string &s) { return s; };
    struct Pending {
        std::string text;
        ZetCmcpSessionSentFunction sent;
        void *context;
    };
    std::vector<Pending> pending;

    FakeSession() {
        ZetProtocolRefConstruct(&ref, nullptr);
        handle = ZetCmcpSessionHandle{&ref, &kOperations, 0};
    }
    static FakeSession *Of(ZetCmcpSessionHandle *h) { return reinterpret_cast<FakeSession *>(h); }
    static ZetBool PeerUri(ZetCmcpSessionHandle *h, ZetString *uri) {
        FakeSession *s = Of(h);
        if (s->state == 0)
            return ZET_FALSE;
        return ZetStringAssignCStr(uri, s->peerUri.c_str()) != nullptr ? ZET_TRUE : ZET_FALSE;
    }
    static ZetBool Send(ZetCmcpSessionHandle *h, const char *protocol, const char *content, ZetSizeT length,
                        ZetCmcpSessionSentFunction sent, void *context) {
        FakeSession *s = Of(h);
        EXPECT_STREQ(protocol, "CMCP");
        if (s->state == 0 || s->state == 8 || s->state == 9)
            return ZET_FALSE;
        s->pending.push_back(Pending{std::string(content, length), sent, context});
        return ZET_TRUE;
    }
    static const ZetCmcpSessionOperations kOperations;
};
const ZetCmcpSessionOperations FakeSession::kOperations = [] {
    ZetCmcpSessionOperations ops{};
    ops.getPeerUri = PeerUri;
    ops.sendGenericCommandWithResult = Send;
    return ops;
}();
static_assert(offsetof(ZetCmcpSessionOperations, getPeerUri) == 7 * sizeof(void *));
static_assert(offsetof(ZetCmcpSessionOperations, sendGenericCommandWithResult) == 19 * sizeof(void *));

// A dialog owner kept by the test: records the commands it gets and answers with `result`.
struct Owner {
    ZetProtocolRef ref;
    ZetCmcpDialog dialog;
    std::vector<std::string> commands;
    int32_t result = 200;
    std::vector<std::string> responses; // "<result>" or "null/<flag>"
    std::atomic<int> ok{0};              // 200 replies, counted by the threaded test
};

class CmcpSignaling : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ZetCmcpSignalingInitialize());
        ASSERT_TRUE(timers.constructed());
        for (int i = 0; i < 2; ++i) {
            ASSERT_NE(ZetCmcpSignalingStackConstruct(&stacks[i], timers, allocator), nullptr);
            ASSERT_TRUE(ZetCmcpSignalingStackAddListener(&stacks[i], uris[i]));
            ASSERT_TRUE(ZetCmcpSignalingStackStart(&stacks[i]));
            sessions[i].peerUri = uris[1 - i];
            sessions[i].deliver = [this, i](const std::string &text) {
                ZetCmcpSignalingStackProcessTunneledPacket(&stacks[1 - i], &sessions[1 - i].handle, text.data(),
                                                           text.size());
            };
        }
    }
    void TearDown() override {
        for (Owner *o : owners) {
            ZetCmcpSignalingStackRemoveDialog(o->dialog.stack, o->dialog.localId);
            ZetRemoteEntityRemoveReference(o->dialog.remote);
            delete o;
        }
        for (ZetRemoteEntity *r : remotes)
            ZetRemoteEntityRemoveReference(r);
        for (auto &s : stacks)
            ZetCmcpSignalingStackDestruct(&s);
        ZetCmcpSignalingUninitialize();
    }

    // Carries every tunnelled packet both ways, each completed after its delivery.
    size_t Carry() {
        size_t n = 0;
        for (bool again = true; again;) {
            again = false;
            for (FakeSession &s : sessions)
                while (!s.pending.empty()) {
                    FakeSession::Pending p = s.pending.front();
                    s.pending.erase(s.pending.begin());
                    if (s.answer)
                        s.deliver(s.rewrite(p.text));
                    p.sent(&s.handle, p.context, s.answer ? ZET_TRUE : ZET_FALSE);
                    again = true;
                    ++n;
                }
        }
        return n;
    }
    // Side i's remote entity for the other side (its own tag appended when given).
    ZetRemoteEntity *Remote(int i, const char *tag = nullptr) {
        std::string uri = uris[1 - i];
        ZetRemoteEntity *r =
            ZetProtocolStackGetRemoteByTunnel(&stacks[i].protocolStack, uri.c_str(), &sessions[i].handle);
        EXPECT_NE(r, nullptr);
        if (tag != nullptr)
            ZetRemoteEntityAppendToLocalUri(r, tag);
        remotes.push_back(r);
        return r;
    }
    Owner *MakeOwner(int i, ZetRemoteEntity *remote) {
        auto *o = new Owner;
        ZetProtocolRefConstruct(&o->ref, nullptr);
        ZetRemoteEntityAddReference(remote);
        const uint32_t id = ZetCmcpSignalingStackTakeDialogId(&stacks[i]);
        o->dialog = ZetCmcpDialog{id, 0, &o->ref, remote, &stacks[i], Handle};
        EXPECT_TRUE(ZetCmcpSignalingStackAddDialog(&stacks[i], &o->dialog));
        owners.push_back(o);
        return o;
    }
    static void Handle(ZetCmcpDialog *dialog, const char *, const ZetCmcpCommand *command, ZetCmcpReply *reply) {
        Owner *o = OwnerOf(dialog);
        o->commands.push_back(ZetCmcpCommandBodyTypeToString(command->body.kind) + 19);
        reply->result = o->result;
    }
    static Owner *OwnerOf(ZetCmcpDialog *dialog) {
        return reinterpret_cast<Owner *>(reinterpret_cast<char *>(dialog) - offsetof(Owner, dialog));
    }
    static void Responded(ZetCmcpDialog *dialog, const ZetCmcpReply *reply, ZetTransaction *, ZetBool noResponse) {
        OwnerOf(dialog)->responses.push_back(reply != nullptr ? std::to_string(reply->result)
                                                              : "null/" + std::to_string(noResponse));
    }

    ZetCmcpCommandBody Body(uint32_t kind) {
        ZetCmcpCommandBody body;
        ZetCmcpCommandBodyConstructDefault(&body, allocator);
        if (kind == ZETCMCPCOMMANDBODY_conferenceJoin) {
            ZetCmcpConferenceJoin join;
            ZetCmcpConferenceJoinConstructDefault(&join, allocator);
            ZetStringAssignCStr(&join.conference, "conf1");
            ZetCmcpCommandBodySetConferenceJoin(&body, &join);
            ZetCmcpConferenceJoinDestruct(&join);
        } else if (kind == ZETCMCPCOMMANDBODY_conferenceLeave) {
            ZetCmcpConferenceLeave leave;
            ZetCmcpConferenceLeaveConstructDefault(&leave, allocator);
            ZetCmcpCommandBodySetConferenceLeave(&body, &leave);
            ZetCmcpConferenceLeaveDestruct(&leave);
        } else if (kind == ZETCMCPCOMMANDBODY_subscribe) {
            ZetCmcpSubscribe subscribe;
            ZetCmcpSubscribeConstructDefault(&subscribe, allocator);
            ZetStringAssignCStr(&subscribe.package, "participants");
            ZetString resource;
            ZetStringConstructCStr(&resource, "sip:conf1@x", allocator);
            ZetVector_ZetStringPushBack(&subscribe.resource, &resource);
            ZetStringDestruct(&resource);
            ZetCmcpCommandBodySetSubscribe(&body, &subscribe);
            ZetCmcpSubscribeDestruct(&subscribe);
        } else {
            ZetCmcpGenericCommand generic;
            ZetCmcpGenericCommandConstructCStr(&generic, "<x>pan</x>", "Camera", allocator);
            ZetCmcpCommandBodySetGenericCommand(&body, &generic);
            ZetCmcpGenericCommandDestruct(&generic);
        }
        return body;
    }
    ZetTransaction *SendOn(Owner *o, uint32_t kind) {
        ZetCmcpCommandBody body = Body(kind);
        ZetTransaction *t = ZetCmcpDialogSendCommand(&o->dialog, &body, Responded);
        ZetCmcpCommandBodyDestruct(&body);
        return t;
    }

    // A raw commands document from side 0 over `remote`: one command per (sender id, named id or 0, kind).
    struct Raw {
        uint32_t sender;
        uint32_t named; // 0: no remote id
        uint32_t kind;
        const char *auth = nullptr; // authentication info in the header
    };
    void SendRaw(ZetRemoteEntity *remote, const std::vector<Raw> &raws, int atomic = -1, int32_t version = 5) {
        std::vector<ZetCmcpCommand> commands(raws.size());
        for (size_t i = 0; i < raws.size(); ++i) {
            ZetCmcpCommandConstructDefault(&commands[i], allocator);
            commands[i].headerInfo.dialogId.local = raws[i].sender;
            if (raws[i].named != 0) {
                commands[i].headerInfo.dialogId.remote = raws[i].named;
                commands[i].headerInfo.dialogId.presence |= 0x1u;
            }
            if (raws[i].auth != nullptr) {
                ZetStringAssignCStr(&commands[i].headerInfo.auth.value, raws[i].auth);
                commands[i].headerInfo.presence |= 0x1u;
            }
            ZetCmcpCommandBody body = Body(raws[i].kind);
            ZetCmcpCommandBodyAssign(&commands[i].body, &body);
            ZetCmcpCommandBodyDestruct(&body);
        }
        ZetCmcpCommands document;
        ASSERT_NE(ZetCmcpCommandsConstructCStr(&document, "sip:a@x", commands.data(), commands.size(), version,
                                               allocator),
                  nullptr);
        if (atomic >= 0) {
            document.atomic = static_cast<uint32_t>(atomic);
            document.attributePresence |= 0x1u;
        }
        ZetString text;
        ZetStringConstructDefault(&text, allocator);
        ASSERT_TRUE(ZetCmcpCommandsWrite(&document, ZET_FALSE, ZET_TRUE, &text));
        ZetRequest request;
        ZetRequestConstructCStr(&request, ZetStringCStr(&text), 0, allocator);
        EXPECT_NE(ZetRemoteEntitySendRequest(remote, &request, RawResponded, this), nullptr);
        ZetRequestDestruct(&request);
        ZetStringDestruct(&text);
        ZetCmcpCommandsDestruct(&document);
        for (ZetCmcpCommand &c : commands)
            ZetCmcpCommandDestruct(&c);
    }
    // Each raw response as its replies: "result local/remote" per reply, or "none".
    static void RawResponded(ZetTransaction *, const ZetResponse *response, void *self) {
        auto *test = static_cast<CmcpSignaling *>(self);
        std::vector<std::string> replies;
        const char *text = response != nullptr ? ZetResponseGetContentCStr(response) : nullptr;
        ZetCmcpReplies *document = text != nullptr ? ZetCmcpRepliesParseString(text, test->allocator) : nullptr;
        if (document != nullptr) {
            if (const ZetVector<ZetCmcpReply> *list = ZetCmcpRepliesContentGetReply(&document->content))
                for (const ZetCmcpReply *r = list->begin; r != list->end; ++r) {
                    const ZetProtocolDialogId &id = r->headerInfo.dialogId;
                    replies.push_back(std::to_string(r->result) + " " + std::to_string(id.local) + "/" +
                                      ((id.presence & 1) ? std::to_string(id.remote) : "-"));
                }
            ZetCmcpRepliesFree(document);
        }
        test->raw.push_back(replies);
    }

    ZetLogCapture log;
    ZetTestAllocator allocator;
    ZetTestTimerManager timers{allocator};
    const char *uris[2] = {"sip:a@x", "sip:b@x"};
    ZetCmcpSignalingStack stacks[2];
    FakeSession sessions[2];
    std::vector<Owner *> owners;
    std::vector<ZetRemoteEntity *> remotes;
    std::vector<std::vector<std::string>> raw;
};

TEST_F(CmcpSignaling, CommandsReachOnlyTheirDialogFromItsOwnPeer) {
    ZetRemoteEntity *ab = Remote(0);
    ZetRemoteEntity *ba = Remote(1);
    Owner *a = MakeOwner(0, ab);
    Owner *b = MakeOwner(1, ba);
    // No member or subscriber listener: 501.
    ASSERT_NE(SendOn(a, ZETCMCPCOMMANDBODY_conferenceJoin), nullptr);
    ASSERT_NE(SendOn(a, ZETCMCPCOMMANDBODY_subscribe), nullptr);
    Carry();
    EXPECT_EQ(a->responses, (std::vector<std::string>{"501", "501"}));
    // Once a's dialog knows b's id, its commands reach b's owner and fix b's remote id.
    a->dialog.remoteId = b->dialog.localId;
    ASSERT_NE(SendOn(a, ZETCMCPCOMMANDBODY_genericCommand), nullptr);
    Carry();
    EXPECT_EQ(b->commands, (std::vector<std::string>{"genericCommand"}));
    EXPECT_EQ(b->dialog.remoteId, a->dialog.localId);
    EXPECT_EQ(a->responses.back(), "200");
    const uint32_t aId = a->dialog.localId;
    const uint32_t bId = b->dialog.localId;
    const std::string echo = std::to_string(aId) + "/" + std::to_string(bId);
    // Raw documents: another sender id, an unknown dialog, a join naming a dialog, an unnamed leave.
    SendRaw(ab, {{aId + 7, bId, ZETCMCPCOMMANDBODY_genericCommand}});
    SendRaw(ab, {{aId, bId + 7, ZETCMCPCOMMANDBODY_genericCommand}});
    SendRaw(ab, {{aId, bId + 7, ZETCMCPCOMMANDBODY_conferenceJoin}});
    SendRaw(ab, {{aId, 0, ZETCMCPCOMMANDBODY_conferenceLeave}});
    SendRaw(ab, {{aId, bId, ZETCMCPCOMMANDBODY_genericCommand}});
    Carry();
    ASSERT_EQ(raw.size(), 5u);
    EXPECT_EQ(raw[0], (std::vector<std::string>{"404 " + std::to_string(aId + 7) + "/" + std::to_string(bId)}));
    EXPECT_EQ(raw[1], (std::vector<std::string>{"404 " + std::to_string(aId) + "/" + std::to_string(bId + 7)}));
    EXPECT_EQ(raw[2], (std::vector<std::string>{"404 " + std::to_string(aId) + "/" + std::to_string(bId + 7)}));
    EXPECT_EQ(raw[3], (std::vector<std::string>{"404 " + std::to_string(aId) + "/-"}));
    EXPECT_EQ(raw[4], (std::vector<std::string>{"200 " + echo}));
    // The right ids from another remote entity of the same peer (another tag): 404.
    ZetRemoteEntity *other = Remote(0, ";tag=OTHER");
    SendRaw(other, {{aId, bId, ZETCMCPCOMMANDBODY_genericCommand}});
    Carry();
    EXPECT_EQ(raw.back(), (std::vector<std::string>{"404 " + echo}));
    EXPECT_EQ(b->commands.size(), 2u);
    // A listener without the server side built yet: the join cannot create its dialog.
    int listener = 0;
    ZetCmcpSignalingStackSetAcceptMembers(&stacks[1], &listener);
    SendRaw(ab, {{aId, 0, ZETCMCPCOMMANDBODY_conferenceJoin}});
    Carry();
    EXPECT_EQ(raw.back(), (std::vector<std::string>{"404 " + std::to_string(aId) + "/-"}));
}

TEST_F(CmcpSignaling, AtomicDocumentsStopAtTheFirstFailureOnlyWhenAsked) {
    ZetRemoteEntity *ab = Remote(0);
    Owner *b = MakeOwner(1, Remote(1));
    const uint32_t bId = b->dialog.localId;
    const std::vector<Raw> three = {{1, bId + 9, ZETCMCPCOMMANDBODY_genericCommand},
                                    {1, bId, ZETCMCPCOMMANDBODY_genericCommand},
                                    {1, bId, ZETCMCPCOMMANDBODY_genericCommand}};
    SendRaw(ab, three, 2);
    SendRaw(ab, three, 1);
    SendRaw(ab, three, 3);
    SendRaw(ab, three);
    Carry();
    ASSERT_EQ(raw.size(), 4u);
    EXPECT_EQ(raw[0].size(), 1u);
    EXPECT_EQ(raw[1].size(), 3u);
    EXPECT_EQ(raw[2].size(), 1u);
    EXPECT_EQ(raw[3].size(), 3u);
    EXPECT_EQ(raw[1][1], "200 1/" + std::to_string(bId));
    EXPECT_EQ(b->commands.size(), 4u);
}

TEST_F(CmcpSignaling, OtherVersionsAndUnparsableRequestsGetNoResponse) {
    ZetRemoteEntity *ab = Remote(0);
    SendRaw(ab, {{1, 0, ZETCMCPCOMMANDBODY_conferenceJoin}}, -1, 4);
    SendRaw(ab, {{1, 0, ZETCMCPCOMMANDBODY_conferenceJoin}}, -1, 6);
    // Nor does a payload that is no commands document.
    ZetRequest junk;
    ZetRequestConstructCStr(&junk, "<notCommands/>", 0, allocator);
    ZetTransaction *t = ZetRemoteEntitySendRequest(ab, &junk, RawResponded, this);
    ASSERT_NE(t, nullptr);
    const ZetTransactionId junkId = t->id;
    ZetRequestDestruct(&junk);
    EXPECT_EQ(Carry(), 3u); // nothing comes back
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Invalid CMCP version used by sip:a@x"), 2u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Could not parse request " + std::to_string(junkId)), 1u);
    EXPECT_TRUE(raw.empty());
    timers.advance(30LL * 1000000000);
    EXPECT_EQ(raw.size(), 3u); // the requests time out
    EXPECT_EQ(raw[0], std::vector<std::string>{});
}

TEST_F(CmcpSignaling, UnusableOrMissingResponsesReachTheCallbackAsNull) {
    Owner *a = MakeOwner(0, Remote(0));
    Owner *b = MakeOwner(1, Remote(1));
    a->dialog.remoteId = b->dialog.localId;
    // Garbage instead of a replies document: "Bogus".
    sessions[1].rewrite = [](const std::string &packet) {
        const size_t from = packet.find("<replies");
        const size_t to = packet.find("</replies>");
        if (from == std::string::npos || to == std::string::npos)
            return packet;
        return packet.substr(0, from) + "<odd></odd>" + packet.substr(to + 10);
    };
    ZetTransaction *t = SendOn(a, ZETCMCPCOMMANDBODY_genericCommand);
    ASSERT_NE(t, nullptr);
    const ZetTransactionId first = t->id;
    Carry();
    // A version mismatch: also null, and its own error line.
    sessions[1].rewrite = [](const std::string &packet) {
        const size_t from = packet.find("<replies");
        const size_t to = packet.find("</replies>");
        return packet.substr(0, from) +
               "<replies version=\"5\"><from>sip:b@x</from><verMis id=\"CMCP\" currentVersion=\"4\"/></replies>" +
               packet.substr(to + 10);
    };
    ASSERT_NE(SendOn(a, ZETCMCPCOMMANDBODY_genericCommand), nullptr);
    Carry();
    // The session's answer is not 200: "No".
    sessions[0].answer = false;
    t = SendOn(a, ZETCMCPCOMMANDBODY_genericCommand);
    ASSERT_NE(t, nullptr);
    const ZetTransactionId third = t->id;
    Carry();
    EXPECT_EQ(a->responses, (std::vector<std::string>{"null/0", "null/0", "null/1"}));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR,
                        "Bogus response received for genericCommand. (Request " + std::to_string(first) + ")"),
              1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Version mismatch: Local = 5, sip:b@x = 4"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR,
                        "No response received for genericCommand. (Request " + std::to_string(third) + ")"),
              1u);
    // A session in a state that cannot carry CMCP refuses at once.
    sessions[0].answer = true;
    sessions[0].state = 8;
    EXPECT_EQ(SendOn(a, ZETCMCPCOMMANDBODY_genericCommand), nullptr);
    EXPECT_EQ(a->responses.back(), "null/1");
}

TEST_F(CmcpSignaling, LogLinesAreVerbatimAndTracedDocumentsHideSecrets) {
    Owner *a = MakeOwner(0, Remote(0));
    Owner *b = MakeOwner(1, Remote(1));
    // Without a remote id only join and subscribe may go out.
    EXPECT_EQ(SendOn(a, ZETCMCPCOMMANDBODY_conferenceLeave), nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "conferenceLeave missing remote dialog ID"), 1u);
    ZetTransaction *t = SendOn(a, ZETCMCPCOMMANDBODY_conferenceJoin);
    ASSERT_NE(t, nullptr);
    const std::string id = std::to_string(t->id);
    Carry();
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "---> Request " + id + " <conferenceJoin>"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "<--- Request " + id + " <conferenceJoin>"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "---> Response " + id + " <conferenceJoin>: Not implemented"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "<--- Response " + id + " <conferenceJoin>: Not implemented"), 1u);
    a->dialog.remoteId = b->dialog.localId;
    t = SendOn(a, ZETCMCPCOMMANDBODY_genericCommand);
    ASSERT_NE(t, nullptr);
    Carry();
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "<--- Response " + std::to_string(t->id) + " <genericCommand>: OK"), 1u);
    // Authentication info in a traced document is masked on both sides.
    SendRaw(a->dialog.remote, {{a->dialog.localId, b->dialog.localId, ZETCMCPCOMMANDBODY_genericCommand, "hush"}});
    Carry();
    size_t traced = 0;
    for (const auto &e : log.entries()) {
        EXPECT_EQ(e.message.find("hush"), std::string::npos) << e.message;
        traced += e.message.find("<auth>***</auth>") != std::string::npos ? 1 : 0;
    }
    EXPECT_GE(traced, 2u); // a's packet as sent and as b received it
}

TEST_F(CmcpSignaling, TagsAreFreshAndDialogIdsStartAtRandom) {
    ZetString one, two;
    ZetStringConstructDefault(&one, allocator);
    ZetStringConstructDefault(&two, allocator);
    ASSERT_TRUE(ZetCmcpSignalingStackAppendTag(&one));
    ASSERT_TRUE(ZetCmcpSignalingStackAppendTag(&two));
    const std::string a = ZetStringCStr(&one), b = ZetStringCStr(&two);
    EXPECT_EQ(a.size(), 21u);
    EXPECT_EQ(a.rfind(";tag=", 0), 0u);
    EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF", 5), std::string::npos);
    EXPECT_NE(a, b);
    ZetStringDestruct(&one);
    ZetStringDestruct(&two);
    // Dialog ids start where the random source says.
    uint8_t byte = 0x22;
    ZetRandomSetTestSource(
        [](void *context, uint8_t *buffer, ZetSizeT length) {
            memset(buffer, *static_cast<uint8_t *>(context), length);
            return ZET_TRUE;
        },
        &byte);
    ZetCmcpSignalingStack third;
    ASSERT_NE(ZetCmcpSignalingStackConstruct(&third, timers, allocator), nullptr);
    ZetRandomSetTestSource(nullptr, nullptr);
    EXPECT_EQ(ZetCmcpSignalingStackTakeDialogId(&third), 0x22222222u);
    EXPECT_EQ(ZetCmcpSignalingStackTakeDialogId(&third), 0x22222223u);
    ZetCmcpSignalingStackDestruct(&third);
}

// Both stacks driven from several threads at once: senders on each side and a
// carrier thread that delivers tunnelled packets and completes their sends.
// Run under ThreadSanitizer by scripts/tsan.
TEST_F(CmcpSignaling, StressSendersOnBothSidesWithAsynchronousCompletion) {
    std::mutex mutex;
    std::condition_variable ready;
    struct Item {
        int from;
        FakeSession::Pending p;
    };
    std::vector<Item> wire;
    bool stop = false;
    for (int i = 0; i < 2; ++i) {
        sessions[i].deliver = nullptr;
        sessions[i].rewrite = nullptr;
    }
    // The sessions hand their sends to the carrier instead of keeping them.
    static std::function<void(int, FakeSession::Pending)> toWire;
    toWire = [&](int from, FakeSession::Pending p) {
        std::lock_guard<std::mutex> lock(mutex);
        wire.push_back(Item{from, std::move(p)});
        ready.notify_one();
    };
    static const ZetCmcpSessionOperations kThreaded = [] {
        ZetCmcpSessionOperations ops = FakeSession::kOperations;
        ops.sendGenericCommandWithResult = [](ZetCmcpSessionHandle *h, const char *, const char *content,
                                              ZetSizeT length, ZetCmcpSessionSentFunction sent, void *context) {
            const int from = static_cast<int>(h->user);
            toWire(from, FakeSession::Pending{std::string(content, length), sent, context});
            return ZET_TRUE;
        };
        return ops;
    }();
    for (int i = 0; i < 2; ++i) {
        sessions[i].handle.operations = &kThreaded;
        sessions[i].handle.user = static_cast<uintptr_t>(i);
    }
    std::thread carrier([&] {
        for (;;) {
            Item item;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [&] { return stop || !wire.empty(); });
                if (wire.empty())
                    return;
                item = std::move(wire.front());
                wire.erase(wire.begin());
            }
            const int to = 1 - item.from;
            ZetCmcpSignalingStackProcessTunneledPacket(&stacks[to], &sessions[to].handle, item.p.text.data(),
                                                       item.p.text.size());
            item.p.sent(&sessions[item.from].handle, item.p.context, ZET_TRUE);
        }
    });
    Owner *a = MakeOwner(0, Remote(0));
    Owner *b = MakeOwner(1, Remote(1));
    a->dialog.remoteId = b->dialog.localId;
    b->dialog.remoteId = a->dialog.localId;
    constexpr int kThreads = 4;
    constexpr int kEach = 40;
    auto counted = [](ZetCmcpDialog *dialog, const ZetCmcpReply *reply, ZetTransaction *, ZetBool) {
        if (reply != nullptr && reply->result == 200)
            OwnerOf(dialog)->ok.fetch_add(1);
    };
    std::vector<std::thread> senders;
    for (int i = 0; i < kThreads; ++i)
        senders.emplace_back([&, i] {
            Owner *from = i % 2 == 0 ? a : b;
            for (int n = 0; n < kEach; ++n) {
                ZetCmcpCommandBody body = Body(ZETCMCPCOMMANDBODY_genericCommand);
                EXPECT_NE(ZetCmcpDialogSendCommand(&from->dialog, &body, counted), nullptr);
                ZetCmcpCommandBodyDestruct(&body);
            }
        });
    for (std::thread &t : senders)
        t.join();
    EXPECT_TRUE(ZetTestWaitUntil([&] { return a->ok.load() + b->ok.load() == kThreads * kEach; }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        ready.notify_one();
    }
    carrier.join();
    EXPECT_EQ(a->ok.load(), kThreads / 2 * kEach);
    EXPECT_EQ(b->ok.load(), kThreads / 2 * kEach);
}

} // namespace
