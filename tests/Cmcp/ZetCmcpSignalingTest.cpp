// Two CMCP stacks back to back through fake call-signalling sessions (the two
// session operations CMCP uses, completion always later, refusal in states
// 0, 8 and 9): dispatch, atomic documents, versions, response paths, log
// lines, tags and the redaction of traced documents.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Cmcp/ZetCmcpDocuments.h"
#include "Cmcp/ZetCmcpSignaling.h"
#include "Cmcp/ZetCmcpMembership.h"
#include "Cmcp/ZetCmcpServerMember.h"
#include "Cmcp/ZetCmcpSubscription.h"
#include "Os/ZetRandom.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "support/ZetTestWait.h"
#include "support/ZetToolRun.h"

namespace {

// A call-signalling session as CMCP sees it; what it sends waits in `pending` until Carry().
struct FakeSession {
    ZetCmcpSessionHandle handle; // first: the record is the handle
    ZetProtocolRef ref;
    std::string peerUri;
    // Send refuses in states 0, 8 and 9 and PeerUri fails in state 0, so with the initial 5 both
    // operations work until a test changes it.
    int state = 5;
    int side = 0;                                      // which end, where a test tells them apart
    bool answer = true;                                // the genericCommand's answer is 200
    std::function<void(const std::string &)> deliver;  // to the far end
    // Applied by Carry to what this session sends, just before delivery. A test replaces it to
    // damage a packet on its way, so to spoil an answer from side 1 it has to set the rewrite of
    // sessions[1].
    std::function<std::string(const std::string &)> rewrite = [](const std::string &s) { return s; };
    // One accepted send: a copy of its bytes, and the callback with its context, which the carrier
    // has to call once the packet has been dealt with.
    struct Pending {
        std::string text;
        ZetCmcpSessionSentFunction sent;
        void *context;
    };
    std::vector<Pending> pending;

    // The handle points at this object's own ref. Copying or moving a FakeSession would leave the
    // copy's handle pointing at the old object, so sessions live in plain arrays and stay where
    // they were constructed.
    FakeSession() {
        ZetProtocolRefConstruct(&ref, nullptr);
        handle = ZetCmcpSessionHandle{&ref, &kOperations};
    }
    // The cast works because handle is the first member and so shares the address of the record. A
    // member placed before it would break every operation that calls this.
    static FakeSession *Of(ZetCmcpSessionHandle *h) { return reinterpret_cast<FakeSession *>(h); }
    static ZetBool PeerUri(ZetCmcpSessionHandle *h, ZetString *uri) {
        FakeSession *s = Of(h);
        if (s->state == 0)
            return ZET_FALSE;
        return ZetStringAssignCStr(uri, s->peerUri.c_str()) != nullptr ? ZET_TRUE : ZET_FALSE;
    }
    // Accepts by queueing and leaves the completion to the carrier, so `sent` never runs inside
    // the caller's own send. A refusal returns before anything is queued, which means the callback
    // is not called for it. The content comes with a length and is copied, so the packet can
    // outlive the sender's buffer.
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
// The value-initialised table leaves the operations that are not named here at null; the two
// assigned ones are what CMCP calls on a session.
const ZetCmcpSessionOperations FakeSession::kOperations = [] {
    ZetCmcpSessionOperations ops{};
    ops.getPeerUri = PeerUri;
    ops.sendGenericCommandWithResult = Send;
    return ops;
}();

// A dialog owner kept by the test: records the commands it gets and answers with `result`.
struct Owner {
    ZetProtocolRef ref;
    // OwnerOf steps back from the address of this member to the Owner around it, so the stack must
    // be given a pointer to this very object and not to a copy.
    ZetCmcpDialog dialog;
    std::vector<std::string> commands;
    int32_t result = 200;
    std::vector<std::string> responses; // "<result>" or "null/<flag>"
    std::atomic<int> ok{0};              // 200 replies, counted by the threaded test
    // Handle takes this out before calling it. A command that arrives while the callback is
    // running therefore does not start it a second time.
    void (*before)(void *) = nullptr;    // run before a command is answered, once
    void *context = nullptr;
};

class CmcpSignaling : public ::testing::Test {
  protected:
    // Builds two started stacks and crosses their sessions. For i = 0 the stack listens as
    // sip:a@x, its session names sip:b@x as the peer, and whatever it sends is fed to stacks[1]
    // together with sessions[1].handle, the receiving stack's own end of the call.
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
    // Undoes the setup from the inside out. A stack holds pointers to the dialogs inside the
    // owners, so a dialog is removed before its owner is deleted. The references taken by
    // MakeOwner and Remote are given back while the stacks still exist, and the library goes down
    // last. A test that frees something early must also take it out of these lists.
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
        // Delivering a packet can queue an answer on the other session, even one this pass has
        // already emptied, so passes repeat until one finds nothing. A command and its reply count
        // as two packets. Returning means that neither side has anything left to send.
        for (bool again = true; again;) {
            again = false;
            for (FakeSession &s : sessions)
                while (!s.pending.empty()) {
                    // The packet is copied out and erased before it is delivered. Delivery and
                    // completion may push new packets, or call Carry again from a listener, and
                    // either would invalidate a reference into the vector or carry the same packet
                    // twice.
                    FakeSession::Pending p = s.pending.front();
                    s.pending.erase(s.pending.begin());
                    // With answer off the packet is dropped and its completion reports failure,
                    // which is how the tests model a far end that does not answer 200.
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
        // The returned reference belongs to the fixture, which gives it back in TearDown. A tag
        // makes the remote entity differ from the untagged one for the same peer, which the dialog
        // lookup is sensitive to.
        std::string uri = uris[1 - i];
        ZetRemoteEntity *r =
            ZetProtocolStackGetRemoteByTunnel(&stacks[i].protocolStack, uri.c_str(), &sessions[i].handle);
        EXPECT_NE(r, nullptr);
        if (tag != nullptr)
            ZetRemoteEntityAppendToLocalUri(r, tag);
        remotes.push_back(r);
        return r;
    }
    // Takes a reference of its own on the remote, apart from the one Remote recorded, because
    // TearDown gives back one for each owner as well. The 0 after the id leaves the peer's dialog
    // unknown: a test sets remoteId itself, or the first command that names this dialog fixes it.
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
    // Runs as the dialog's command handler and fills in the reply's result. Adding 19 skips the
    // prefix "ZETCMCPCOMMANDBODY_", so "ZETCMCPCOMMANDBODY_genericCommand" is recorded as
    // "genericCommand". The result is read after `before` has run, so that callback may still
    // change the answer.
    static void Handle(ZetCmcpDialog *dialog, const char *, const ZetCmcpCommand *command, ZetCmcpReply *reply) {
        Owner *o = OwnerOf(dialog);
        o->commands.push_back(ZetCmcpCommandBodyTypeToString(command->body.kind) + 19);
        if (o->before != nullptr)
            std::exchange(o->before, nullptr)(o->context);
        reply->result = o->result;
    }
    static Owner *OwnerOf(ZetCmcpDialog *dialog) {
        return reinterpret_cast<Owner *>(reinterpret_cast<char *>(dialog) - offsetof(Owner, dialog));
    }
    // The flag tells two kinds of missing reply apart. "null/1" means that no response came,
    // "null/0" that one came but could not be used; a usable reply is noted by its result, such as
    // "200".
    static void Responded(ZetCmcpDialog *dialog, const ZetCmcpReply *reply, ZetTransaction *, ZetBool noResponse) {
        OwnerOf(dialog)->responses.push_back(reply != nullptr ? std::to_string(reply->result)
                                                              : "null/" + std::to_string(noResponse));
    }

    // Builds a small valid body of the wanted kind. Only join, leave and subscribe are told apart;
    // any other kind yields the generic command, so a new kind needs its own branch. The caller
    // destructs the returned body.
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
    // The event string is the package document that the subscriber receives. Tests pass either
    // real package XML or a bare word such as "e1" where the listener merely records it.
    ZetCmcpCommandBody NotifyBody(const char *package, const char *event, const char *eTag) {
        ZetCmcpCommandBody body;
        ZetCmcpCommandBodyConstructDefault(&body, allocator);
        ZetCmcpNotify n;
        ZetCmcpNotifyConstructCStr(&n, "sip:conf1@x", package, event, eTag, allocator);
        ZetCmcpCommandBodySetNotify(&body, &n);
        ZetCmcpNotifyDestruct(&n);
        return body;
    }
    // The body is destructed as soon as the send returns, although the command may still wait in
    // the session. A null result means the command did not go out, either because the dialog lacks
    // a remote id or because the session refused it.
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
    // Writes the document by hand and sends it through the remote entity instead of a dialog. That
    // lets a test use sender ids without a dialog, ids of dialogs that do not exist and foreign
    // versions. An atomic of -1 leaves the attribute out, which is a case of its own; version 5 is
    // the one the stacks speak.
    void SendRaw(ZetRemoteEntity *remote, const std::vector<Raw> &raws, int atomic = -1, int32_t version = 5) {
        std::vector<ZetCmcpCommand> commands(raws.size());
        for (size_t i = 0; i < raws.size(); ++i) {
            ZetCmcpCommandConstructDefault(&commands[i], allocator);
            commands[i].headerInfo.dialogId.local = raws[i].sender;
            if (raws[i].named != 0) {
                commands[i].headerInfo.dialogId.remote = raws[i].named;
                // Bit 0 of presence is what makes the remote id count. Setting the number without
                // the bit would describe a command that names no dialog, and RawResponded tests
                // the same bit when it prints "-" for a missing id.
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
        // The attribute has a presence bit too, so an explicit value and an absent attribute stay
        // distinguishable on the wire.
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
        // Adds exactly one entry to raw for each call. A missing or unparsable response gives an
        // empty entry, so raw.size() counts the documents that have ended and an empty entry marks
        // one without replies.
        auto *test = static_cast<CmcpSignaling *>(self);
        std::vector<std::string> replies;
        const char *text = response != nullptr ? ZetResponseGetContentCStr(response) : nullptr;
        ZetCmcpReplies *document = text != nullptr ? ZetCmcpRepliesParseString(text, test->allocator) : nullptr;
        if (document != nullptr) {
            // The list pointer is null when the content is something other than replies, a version
            // mismatch for example, and the entry then stays empty.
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
    // Declared after the allocator it is built from. Members are destroyed in reverse order, so
    // the timers go before the allocator they use.
    ZetTestTimerManager timers{allocator};
    const char *uris[2] = {"sip:a@x", "sip:b@x"};
    ZetCmcpSignalingStack stacks[2];
    FakeSession sessions[2];
    std::vector<Owner *> owners;
    std::vector<ZetRemoteEntity *> remotes;
    std::vector<std::vector<std::string>> raw;
};

// Sorts commands by the dialog they name and the peer they come from. The first part sends through
// real dialogs, the second sends raw documents with one detail wrong each, and the last adds a
// member listener to show what an unnamed join then does.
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
    // b started with remote id 0. The first command naming b's dialog taught it a's id, and from
    // then on another sender id is turned away, as raw[0] below shows.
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
    // A refusal still echoes the ids as the sender wrote them, so the sender can match it to its
    // command. Here b is already bound to aId, and the sender aId + 7 gets 404 although the dialog
    // it names exists.
    EXPECT_EQ(raw[0], (std::vector<std::string>{"404 " + std::to_string(aId + 7) + "/" + std::to_string(bId)}));
    EXPECT_EQ(raw[1], (std::vector<std::string>{"404 " + std::to_string(aId) + "/" + std::to_string(bId + 7)}));
    // A join that names a dialog is looked up like any other command and gets 404. Only an unnamed
    // join is a request for a new membership, and that one got 501 above because nobody listens
    // for members.
    EXPECT_EQ(raw[2], (std::vector<std::string>{"404 " + std::to_string(aId) + "/" + std::to_string(bId + 7)}));
    EXPECT_EQ(raw[3], (std::vector<std::string>{"404 " + std::to_string(aId) + "/-"}));
    EXPECT_EQ(raw[4], (std::vector<std::string>{"200 " + echo}));
    // The right ids from another remote entity of the same peer (another tag): 404.
    ZetRemoteEntity *other = Remote(0, ";tag=OTHER");
    SendRaw(other, {{aId, bId, ZETCMCPCOMMANDBODY_genericCommand}});
    Carry();
    EXPECT_EQ(raw.back(), (std::vector<std::string>{"404 " + echo}));
    // These two are the command sent through a's dialog and the raw one answered 200. None of the
    // 404 cases reached the owner.
    EXPECT_EQ(b->commands.size(), 2u);
    // With a member listener an unnamed join makes a server member, whose dialog answers (here refusing it).
    static const ZetCmcpServerMemberListenerTable kRefuse = [] {
        ZetCmcpServerMemberListenerTable t{};
        t.onMemberJoin = [](ZetCmcpServerMemberListener *, ZetCmcpServerMemberHandle *, ZetCmcpSessionHandle *,
                            const char *, const char *) { return ZET_FALSE; };
        return t;
    }();
    ZetCmcpServerMemberListener listener{&kRefuse};
    ZetCmcpSignalingStackSetAcceptMembers(&stacks[1], &listener);
    SendRaw(ab, {{aId, 0, ZETCMCPCOMMANDBODY_conferenceJoin}});
    Carry();
    ASSERT_EQ(raw.back().size(), 1u);
    const std::string refused = "403 " + std::to_string(aId) + "/";
    // The member gets a dialog id of its own that the test cannot predict, so only the start of
    // the reply is compared. The next check rules out "-", which would mean that no dialog had
    // answered.
    EXPECT_EQ(raw.back()[0].substr(0, refused.size()), refused);
    EXPECT_NE(raw.back()[0], refused + "-");
}

// The first of the three commands names an unknown dialog and fails with 404. With atomic 2 or 3
// the document stops there and returns one reply; with atomic 1 or no attribute the other two are
// still carried out and three replies come back.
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
    // Two documents ran to the end and each brought b two commands, 2 * 2 = 4. The two documents
    // that stopped brought none.
    EXPECT_EQ(b->commands.size(), 4u);
}

// Versions 4 and 6 lie on either side of the accepted 5, so both an older and a newer peer are
// covered. The receiver logs the error and stays silent, and the sender learns of it when its
// request times out.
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
    // Three requests went out. A response to any of them would have raised the count.
    EXPECT_EQ(Carry(), 3u); // nothing comes back
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Invalid CMCP version used by sip:a@x"), 2u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Could not parse request " + std::to_string(junkId)), 1u);
    EXPECT_TRUE(raw.empty());
    // The LL suffix matters: 30 * 1000000000 is 30000000000, far beyond a 32-bit int. The test
    // clock is moved in one step, so nothing here waits for real.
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
        // Swaps the replies document for another element and leaves the packet around it intact,
        // so the response still finds its request and only its content is unusable. The 10 is the
        // length of "</replies>". A packet without a replies document passes unchanged.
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
        // Here the replacement is a well-formed replies document that carries a version mismatch
        // instead of replies. The callback sees the same null as for garbage, and only the log
        // tells the two apart.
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
    // A response that arrived but held no reply gives flag 0 twice. The command whose packet the
    // session failed to hand over gives flag 1.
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
    // State 8 makes the session's Send return false. The caller gets a null transaction and its
    // callback is run as well, so code that handles both must be ready to hear of the same failure
    // twice.
    sessions[0].state = 8;
    EXPECT_EQ(SendOn(a, ZETCMCPCOMMANDBODY_genericCommand), nullptr);
    EXPECT_EQ(a->responses.back(), "null/1");
}

// Both stacks log into one capture. The arrows tell the sides apart: a request is logged with
// "--->" by its sender and with "<---" by its receiver, under the same id, so each line is
// expected exactly once.
TEST_F(CmcpSignaling, LogLinesAreVerbatimAndTracedDocumentsHideSecrets) {
    Owner *a = MakeOwner(0, Remote(0));
    Owner *b = MakeOwner(1, Remote(1));
    // Without a remote id only join and subscribe may go out.
    EXPECT_EQ(SendOn(a, ZETCMCPCOMMANDBODY_conferenceLeave), nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "conferenceLeave missing remote dialog ID"), 1u);
    // A join may go out without a remote id. No member listener is set on side 1, so it is
    // answered as not implemented, and the response is logged as an error on both sides.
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
    // Two checks run over the whole log: no entry may contain the secret, and at least two must
    // contain the mask. Without the second check the test would also pass if documents were not
    // traced at all.
    size_t traced = 0;
    for (const auto &e : log.entries()) {
        EXPECT_EQ(e.message.find("hush"), std::string::npos) << e.message;
        traced += e.message.find("<auth>***</auth>") != std::string::npos ? 1 : 0;
    }
    EXPECT_GE(traced, 2u); // a's packet as sent and as b received it
}

// A dialog removed (and its owner freed) while its command waits for an answer:
// the shutdown that ends the transaction neither reads the dialog nor calls back.
TEST_F(CmcpSignaling, RemovedDialogWithACommandInFlightIsLeftAlone) {
    // Walks through the teardown by hand, because a is freed in the middle of the test while its
    // transactions still exist. What TearDown would otherwise touch is taken out of the fixture's
    // lists along the way.
    Owner *a = MakeOwner(0, Remote(0));
    Owner *b = MakeOwner(1, Remote(1));
    a->dialog.remoteId = b->dialog.localId;
    // Static, so that the lambda captures nothing and converts to the plain function pointer the
    // call takes. It is reset on the next line because a static keeps its value when the test is
    // repeated in one process.
    static int calls = 0;
    calls = 0;
    auto counted = [](ZetCmcpDialog *, const ZetCmcpReply *, ZetTransaction *, ZetBool) { ++calls; };
    ZetCmcpCommandBody body = Body(ZETCMCPCOMMANDBODY_genericCommand);
    ASSERT_NE(ZetCmcpDialogSendCommand(&a->dialog, &body, counted), nullptr);
    ASSERT_NE(ZetCmcpDialogSendCommand(&a->dialog, &body, counted), nullptr);
    ZetCmcpCommandBodyDestruct(&body);
    // The packets are swallowed, yet Carry reports them as sent. The transactions stay open,
    // waiting for a response, when the dialog is removed.
    sessions[0].deliver = [](const std::string &) {}; // sent, but the answer never comes
    EXPECT_EQ(Carry(), 2u);
    ZetCmcpSignalingStackRemoveDialog(&stacks[0], a->dialog.localId);
    // A second removal of the same id changes nothing.
    ZetCmcpSignalingStackRemoveDialog(&stacks[0], a->dialog.localId);
    ZetRemoteEntityRemoveReference(a->dialog.remote);
    EXPECT_EQ(a->ref.references, 1); // the in-flight commands gave back their owner references
    // a was made first, so it is the first entry. Left in the list, it would be removed and
    // deleted again by TearDown.
    owners.erase(owners.begin());
    delete a;
    // The references from Remote go back before the stacks are destructed, in the same order as in
    // TearDown. Clearing the list afterwards keeps TearDown from giving them back twice.
    for (ZetRemoteEntity *r : remotes)
        ZetRemoteEntityRemoveReference(r);
    remotes.clear();
    ZetCmcpSignalingStackRemoveDialog(&stacks[1], b->dialog.localId);
    ZetRemoteEntityRemoveReference(b->dialog.remote);
    owners.clear();
    delete b;
    for (auto &s : stacks)
        ZetCmcpSignalingStackDestruct(&s);
    // Destructing the stacks ended both open transactions, and neither called back for the removed
    // dialog.
    EXPECT_EQ(calls, 0);
    for (int i = 0; i < 2; ++i) // TearDown destructs them again
        ASSERT_NE(ZetCmcpSignalingStackConstruct(&stacks[i], timers, allocator), nullptr);
}

// Covers the two things the stack draws at random: the tag that sets remote entities apart and the
// first dialog id.
TEST_F(CmcpSignaling, TagsAreFreshAndDialogIdsStartAtRandom) {
    ZetString one, two;
    ZetStringConstructDefault(&one, allocator);
    ZetStringConstructDefault(&two, allocator);
    ASSERT_TRUE(ZetCmcpSignalingStackAppendTag(&one));
    ASSERT_TRUE(ZetCmcpSignalingStackAppendTag(&two));
    const std::string a = ZetStringCStr(&one), b = ZetStringCStr(&two);
    // Five characters for ";tag=" and sixteen hexadecimal digits. The search for a foreign
    // character two lines down starts at offset 5 for the same reason, and it accepts upper-case
    // digits only.
    EXPECT_EQ(a.size(), 21u);
    EXPECT_EQ(a.rfind(";tag=", 0), 0u);
    EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF", 5), std::string::npos);
    EXPECT_NE(a, b);
    ZetStringDestruct(&one);
    ZetStringDestruct(&two);
    // Dialog ids start where the random source says.
    uint8_t byte = 0x22;
    // The source fills the buffer with one repeated byte, so a 32-bit number reads 0x22222222
    // whatever the byte order of the machine.
    ZetRandomSetTestSource(
        [](void *context, uint8_t *buffer, ZetSizeT length) {
            memset(buffer, *static_cast<uint8_t *>(context), length);
            return ZET_TRUE;
        },
        &byte);
    ZetCmcpSignalingStack third;
    ASSERT_NE(ZetCmcpSignalingStackConstruct(&third, timers, allocator), nullptr);
    // The real source is put back before the ids are taken, which shows that the start value is
    // drawn while the stack is constructed. Later ids simply count up by one.
    ZetRandomSetTestSource(nullptr, nullptr);
    EXPECT_EQ(ZetCmcpSignalingStackTakeDialogId(&third), 0x22222222u);
    EXPECT_EQ(ZetCmcpSignalingStackTakeDialogId(&third), 0x22222223u);
    ZetCmcpSignalingStackDestruct(&third);
}

// Both stacks driven from several threads at once: senders on each side and a
// carrier thread that delivers tunnelled packets and completes their sends.
// Run under ThreadSanitizer by scripts/tsan.
TEST_F(CmcpSignaling, StressSendersOnBothSidesWithAsynchronousCompletion) {
    // Guards wire and stop, which the senders, the carrier and the test thread share. It is not
    // held during delivery, because delivering a packet can send another one and come back to this
    // mutex.
    std::mutex mutex;
    std::condition_variable ready;
    struct Item {
        int from;
        FakeSession::Pending p;
    };
    std::vector<Item> wire;
    bool stop = false;
    for (int i = 0; i < 2; ++i) {
        // The carrier thread delivers by itself and Carry is not used here. An empty std::function
        // throws when it is called, so a stray use of the fake's own path would show up at once.
        sessions[i].deliver = nullptr;
        sessions[i].rewrite = nullptr;
    }
    // The sessions hand their sends to the carrier instead of keeping them.
    static std::function<void(int, FakeSession::Pending)> toWire;
    // Assigned anew in every run, because the lambda refers to this run's mutex, queue and
    // condition variable. The variable is static so that the captureless operation below can reach
    // it.
    toWire = [&](int from, FakeSession::Pending p) {
        std::lock_guard<std::mutex> lock(mutex);
        wire.push_back(Item{from, std::move(p)});
        ready.notify_one();
    };
    static const ZetCmcpSessionOperations kThreaded = [] {
        // Starts from the fake's table, so the peer URI keeps working, and replaces just the send.
        // The replacement queues for the carrier instead of the session and leaves out the state
        // check.
        ZetCmcpSessionOperations ops = FakeSession::kOperations;
        ops.sendGenericCommandWithResult = [](ZetCmcpSessionHandle *h, const char *, const char *content,
                                              ZetSizeT length, ZetCmcpSessionSentFunction sent, void *context) {
            const int from = FakeSession::Of(h)->side;
            toWire(from, FakeSession::Pending{std::string(content, length), sent, context});
            return ZET_TRUE;
        };
        return ops;
    }();
    for (int i = 0; i < 2; ++i) {
        sessions[i].handle.operations = &kThreaded;
        sessions[i].side = i;
    }
    // A single thread takes the packets off the wire, so the command lists that Handle appends to
    // are written by one thread and need no lock. Delivery comes before completion, as in Carry.
    std::thread carrier([&] {
        for (;;) {
            Item item;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [&] { return stop || !wire.empty(); });
                // The wait ends when there is work or when stop is set. An empty queue at this
                // point therefore means stop, and packets queued before the stop are still
                // delivered first.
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
    // Both ids are filled in before a sender starts. The dialogs can then carry generic commands
    // in both directions from the first packet on.
    a->dialog.remoteId = b->dialog.localId;
    b->dialog.remoteId = a->dialog.localId;
    constexpr int kThreads = 4;
    constexpr int kEach = 40;
    // Counts good replies only. The counter is atomic because replies are processed while the test
    // thread polls it.
    auto counted = [](ZetCmcpDialog *dialog, const ZetCmcpReply *reply, ZetTransaction *, ZetBool) {
        if (reply != nullptr && reply->result == 200)
            OwnerOf(dialog)->ok.fetch_add(1);
    };
    std::vector<std::thread> senders;
    for (int i = 0; i < kThreads; ++i)
        senders.emplace_back([&, i] {
            // Threads 0 and 2 send for a, threads 1 and 3 for b. Two threads thus share one
            // dialog, which exercises concurrent sends on the same dialog as well as on different
            // ones.
            Owner *from = i % 2 == 0 ? a : b;
            for (int n = 0; n < kEach; ++n) {
                ZetCmcpCommandBody body = Body(ZETCMCPCOMMANDBODY_genericCommand);
                EXPECT_NE(ZetCmcpDialogSendCommand(&from->dialog, &body, counted), nullptr);
                ZetCmcpCommandBodyDestruct(&body);
            }
        });
    for (std::thread &t : senders)
        t.join();
    // Waits for 4 * 40 = 160 good replies. Stopping the carrier earlier could leave senders'
    // transactions without an answer.
    EXPECT_TRUE(ZetTestWaitUntil([&] { return a->ok.load() + b->ok.load() == kThreads * kEach; }));
    {
        // The flag is set under the mutex. Otherwise the carrier could test its condition, miss
        // the change and then go to sleep after the notification had passed.
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        ready.notify_one();
    }
    carrier.join();
    // Two threads with 40 commands each make 80 per side. The separate counts show that no reply
    // was credited to the other side's dialog.
    EXPECT_EQ(a->ok.load(), kThreads / 2 * kEach);
    EXPECT_EQ(b->ok.load(), kThreads / 2 * kEach);
}

// A subscription's owner: records every listener call and answers notifies with `answer`.
struct Subscriber {
    // Must stay the first member: the stack hands back a pointer to this base, and Of turns it
    // into the Subscriber by a plain cast.
    ZetCmcpSubscriptionListener base{&kTable};
    uint32_t answer = ZET_CMCPNOTIFY_HANDLED;
    std::vector<std::string> calls;
    std::function<void()> during; // run inside a notify, once
    static Subscriber *Of(ZetCmcpSubscriptionListener *l) { return reinterpret_cast<Subscriber *>(l); }
    static const ZetCmcpSubscriptionListenerTable kTable;
};
// The entries are positional: notify, unsubscribed, failed. Each writes one word and its argument,
// so a test can compare the whole history as a list of strings.
const ZetCmcpSubscriptionListenerTable Subscriber::kTable = {
    [](ZetCmcpSubscriptionListener *l, ZetCmcpSubscriptionHandle *, const char *resource, const char *event) {
        Of(l)->calls.push_back(std::string("notify ") + resource + " " + event);
        // The callback is taken out before it runs, so a notify that arrives inside it does not
        // start it again. The answer is read afterwards and may have been changed by it.
        if (Of(l)->during)
            std::exchange(Of(l)->during, nullptr)();
        return Of(l)->answer;
    },
    [](ZetCmcpSubscriptionListener *l, ZetCmcpSubscriptionHandle *, ZetBool ok) {
        Of(l)->calls.push_back("unsubscribed " + std::to_string(ok));
    },
    [](ZetCmcpSubscriptionListener *l, ZetCmcpSubscriptionHandle *, uint32_t reason) {
        Of(l)->calls.push_back("failed " + std::to_string(reason));
    },
};

// Side 0 subscribes; side 1 is a scripted focus: a dialog owner answering with its `result`.
class CmcpSubscription : public CmcpSignaling {
  protected:
    void SetUp() override {
        CmcpSignaling::SetUp();
        ab = Remote(0);
        focus = MakeOwner(1, Remote(1));
        ZetVector_ZetStringConstructDefault(&resources, allocator);
        ZetVector_ZetStringAddCStr(&resources, "sip:conf1@x", ZET_FALSE);
    }
    void TearDown() override {
        // Subscriptions are closed and their references given back while both stacks still exist;
        // the base TearDown then destructs the stacks.
        for (ZetCmcpSubscriptionHandle *h : handles) {
            h->operations->close(h);
            ZetProtocolRefRemoveReference(h->reference);
        }
        ZetVector_ZetStringDestruct(&resources);
        CmcpSignaling::TearDown();
    }
    // A subscription whose dialog already knows the focus's (as the membership's join would not give it).
    ZetCmcpSubscriptionHandle *Make(bool knowsFocus = true) {
        ZetCmcpSubscriptionHandle *h =
            ZetCmcpSignalingStackCreateSubscription(&stacks[0], ab, "participant", &resources, &subscriber.base);
        EXPECT_NE(h, nullptr);
        handles.push_back(h);
        // Left at 0, the subscribe names no dialog and goes to the focus stack itself, which
        // answers 501 because no subscriber listener is set. With the id it goes to the scripted
        // focus dialog.
        if (knowsFocus)
            Sub(h)->dialog.remoteId = focus->dialog.localId;
        return h;
    }
    // The public handle is a member inside the subscription, not its first byte by promise, so the
    // way back goes through offsetof. Tests use it to look at the state and the dialog.
    static ZetCmcpSubscription *Sub(ZetCmcpSubscriptionHandle *h) {
        return reinterpret_cast<ZetCmcpSubscription *>(reinterpret_cast<char *>(h) -
                                                       offsetof(ZetCmcpSubscription, handle));
    }
    // The focus sends a notify (or a generic command) and the reply's result is returned.
    std::string FromFocus(bool notify, const char *event = "e1", const char *eTag = "t1") {
        // The focus's dialog needs the subscription's id before it can send this. It learns it
        // from the subscribe it receives, or a test sets it. "not sent" keeps a command that did
        // not leave apart from one that was answered, 404 for instance.
        ZetCmcpCommandBody body =
            notify ? NotifyBody("participant", event, eTag) : Body(ZETCMCPCOMMANDBODY_genericCommand);
        const bool sent = ZetCmcpDialogSendCommand(&focus->dialog, &body, Responded) != nullptr;
        ZetCmcpCommandBodyDestruct(&body);
        if (!sent)
            return "not sent";
        Carry();
        return focus->responses.back();
    }

    ZetRemoteEntity *ab = nullptr;
    Owner *focus = nullptr;
    ZetVector_ZetString resources;
    Subscriber subscriber;
    std::vector<ZetCmcpSubscriptionHandle *> handles;
};

// Follows one subscription through its whole life: SUBSCRIBING until the focus answers, SUBSCRIBED
// while notifies arrive, TERMINATED once the unsubscribe is answered. Calls that do not fit the
// state return false and send nothing.
TEST_F(CmcpSubscription, SubscribesTakesNotifiesAndUnsubscribes) {
    ZetCmcpSubscriptionHandle *h = Make();
    ASSERT_TRUE(ZetCmcpSubscriptionSubscribe(h));
    EXPECT_FALSE(ZetCmcpSubscriptionSubscribe(h)); // only from IDLE
    EXPECT_EQ(Sub(h)->state, ZET_CMCPSUBSCRIPTIONSTATE_SUBSCRIBING);
    Carry();
    EXPECT_EQ(focus->commands, (std::vector<std::string>{"subscribe"}));
    EXPECT_EQ(Sub(h)->state, ZET_CMCPSUBSCRIPTIONSTATE_SUBSCRIBED);
    // The listener's answer decides the notify's reply.
    const struct {
        uint32_t answer;
        const char *reply;
    } answers[] = {{0, "200"}, {1, "470"}, {2, "471"}, {3, "500"}};
    // Four notifies go through with the four answers. Even a refused notify leaves the
    // subscription in place, since the next one is handled as usual.
    for (const auto &a : answers) {
        subscriber.answer = a.answer;
        EXPECT_EQ(FromFocus(true), a.reply) << a.answer;
    }
    subscriber.answer = 0;
    EXPECT_EQ(FromFocus(true, "e2", "t2"), "200");
    EXPECT_STREQ(ZetStringCStr(&Sub(h)->eTag), "t2");
    // Four notifies from the loop and the one with e2 make five. The generic command that follows
    // is refused before the listener hears of it.
    EXPECT_EQ(subscriber.calls.size(), 5u);
    EXPECT_EQ(subscriber.calls.back(), "notify sip:conf1@x e2");
    EXPECT_EQ(FromFocus(false), "402"); // a subscription takes notifies only
    ASSERT_TRUE(ZetCmcpSubscriptionUnsubscribe(h));
    EXPECT_FALSE(ZetCmcpSubscriptionUnsubscribe(h));
    Carry();
    EXPECT_EQ(focus->commands, (std::vector<std::string>{"subscribe", "unsubscribe"}));
    EXPECT_EQ(subscriber.calls.back(), "unsubscribed 1");
    EXPECT_EQ(Sub(h)->state, ZET_CMCPSUBSCRIPTIONSTATE_TERMINATED);
    // Its dialog has left the stack: a later notify finds no dialog.
    EXPECT_EQ(FromFocus(true), "404");
    // The five notifies and "unsubscribed 1". The notify sent after the end was refused by the
    // stack and added nothing.
    EXPECT_EQ(subscriber.calls.size(), 6u);
}

TEST_F(CmcpSubscription, FailedSubscribesReportTheirReason) {
    // Each row pairs the focus's answer with the reason the listener is given. An answer without a
    // reason of its own, 500 or 501 here, ends up as 8, and an answer that does not come at all is
    // reason 1.
    const struct {
        int32_t result; // the focus's answer; 0: no answer, -1: the focus does not know the dialog
        const char *call;
    } cases[] = {{403, "failed 3"}, {470, "failed 4"}, {472, "failed 5"}, {404, "failed 7"},
                 {500, "failed 8"}, {0, "failed 1"},   {-1, "failed 8"}}; // -1: 501, no listener
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        subscriber.calls.clear();
        focus = MakeOwner(1, Remote(1)); // a focus dialog answers one peer dialog only
        focus->result = c.result > 0 ? c.result : 200;
        // For the row with 0 the subscribe is dropped on its way, so the focus does not see it,
        // and the failed completion ends the subscription at once. The flag is switched back
        // before the follow-up notify, which has to get through.
        sessions[0].answer = c.result != 0;
        ZetCmcpSubscriptionHandle *h = Make(c.result != -1);
        ASSERT_TRUE(ZetCmcpSubscriptionSubscribe(h));
        Carry();
        EXPECT_EQ(subscriber.calls, (std::vector<std::string>{c.call}));
        EXPECT_EQ(focus->commands.size(), c.result > 0 ? 1u : 0u);
        EXPECT_EQ(Sub(h)->state, ZET_CMCPSUBSCRIPTIONSTATE_TERMINATED);
        sessions[0].answer = true;
        EXPECT_FALSE(ZetCmcpSubscriptionUnsubscribe(h));
        // Its dialog is gone, so a notify meant for it is refused by the stack.
        focus->dialog.remoteId = Sub(h)->dialog.localId;
        EXPECT_EQ(FromFocus(true), "404");
    }
}

// An unsubscribe during the subscribe is accepted but held back. After a 200 it is sent and ends
// with success. After a 403 there is nothing to undo, so no second command goes out and the
// listener hears "unsubscribed 0" and no "failed" call.
TEST_F(CmcpSubscription, UnsubscribeWhileSubscribingWaitsForTheAnswer) {
    for (int32_t result : {200, 403}) {
        SCOPED_TRACE(result);
        subscriber.calls.clear();
        focus = MakeOwner(1, Remote(1));
        focus->result = result;
        ZetCmcpSubscriptionHandle *h = Make();
        ASSERT_TRUE(ZetCmcpSubscriptionSubscribe(h));
        ASSERT_TRUE(ZetCmcpSubscriptionUnsubscribe(h));
        EXPECT_EQ(Sub(h)->state, ZET_CMCPSUBSCRIPTIONSTATE_UNSUBSCRIBE_PENDING);
        Carry();
        EXPECT_EQ(focus->commands.size(), result == 200 ? 2u : 1u);
        EXPECT_EQ(subscriber.calls, (std::vector<std::string>{result == 200 ? "unsubscribed 1" : "unsubscribed 0"}));
        EXPECT_EQ(Sub(h)->state, ZET_CMCPSUBSCRIPTIONSTATE_TERMINATED);
    }
}

TEST_F(CmcpSubscription, NothingReachesTheListenerAfterClose) {
    ZetCmcpSubscriptionHandle *h = Make();
    ASSERT_TRUE(ZetCmcpSubscriptionSubscribe(h));
    ZetCmcpSubscriptionClose(h); // with its subscribe in flight
    Carry();
    // The subscribe was still delivered after the close, and that is how the focus knows the id
    // for this notify. The closed dialog has left its stack, so the answer is 404.
    EXPECT_EQ(FromFocus(true), "404");
    EXPECT_TRUE(subscriber.calls.empty());
    EXPECT_FALSE(ZetCmcpSubscriptionSubscribe(h));
    EXPECT_FALSE(ZetCmcpSubscriptionUnsubscribe(h));
    // A subscription that never started: a failed send ends it at once.
    sessions[0].state = 8;
    ZetCmcpSubscriptionHandle *refused = Make();
    // State 8 makes the session refuse the subscribe. The call returns false and the state goes
    // straight to TERMINATED, so such a subscription cannot be tried again.
    EXPECT_FALSE(ZetCmcpSubscriptionSubscribe(refused));
    EXPECT_EQ(Sub(refused)->state, ZET_CMCPSUBSCRIPTIONSTATE_TERMINATED);
    sessions[0].state = 5;
}

// "user/display" and each source as {type id name enabled secondary properties}.
std::string Describe(const ZetVector_ZetCmcpRosterEntry *list) {
    std::string text;
    for (const ZetCmcpRosterEntry *e = list->begin; e != list->end; ++e) {
        text += std::string(text.empty() ? "" : " ") + ZetStringCStr(&e->uri.user) + "/" +
                ZetStringCStr(&e->displayText);
        for (const ZetSource *s = e->sources.begin; s != e->sources.end; ++s) {
            // A camera with a secondary id and a property reads "{video 1 cam on #7 res=hd}". A
            // source without a name leaves its place empty and shows two blanks, as in "{audio 3
            // off}".
            text += std::string("{") + ZetMediaTypeToString(s->type) + " " + std::to_string(s->id) + " " +
                    ZetStringCStr(&s->name) + (s->enabled ? " on" : " off");
            if (s->secondaryIdPresent)
                text += " #" + std::to_string(s->secondaryId);
            for (const ZetProperty *p = s->properties.begin; p != s->properties.end; ++p)
                text += std::string(" ") + ZetStringCStr(&p->name) + "=" + ZetStringCStr(&p->value);
            text += "}";
        }
    }
    return text;
}
// Prints the user parts alone, so "sip:alice@x" reads "alice". Together with the roster overload,
// a change can be written as joined, updated and left on one line.
std::string Describe(const ZetVector_ZetUri *list) {
    std::string text;
    for (const ZetUri *u = list->begin; u != list->end; ++u)
        text += std::string(text.empty() ? "" : " ") + ZetStringCStr(&u->user);
    return text;
}
std::string Describe(const ZetVector_ZetString *list) {
    std::string text;
    for (const ZetString *s = list->begin; s != list->end; ++s)
        text += std::string(text.empty() ? "" : " ") + ZetStringCStr(s);
    return text;
}
// "id@gateway" with [focus:display:addresses] per focus and -id per focus that left.
std::string Describe(const ZetVector_ZetCmcpMeshEntry *list) {
    std::string text;
    for (const ZetCmcpMeshEntry *e = list->begin; e != list->end; ++e) {
        // A mesh that gained one focus and lost another reads "m1[sip:f3@x::]-sip:f1@x": the empty
        // places between the colons are the missing display text and addresses. A gateway is
        // printed whenever its flag is set, even when the text is empty.
        text += std::string(text.empty() ? "" : " ") + ZetStringCStr(&e->id);
        if (e->gatewayPresent)
            text += std::string("@") + ZetStringCStr(&e->gateway);
        for (const ZetCmcpMeshFocus *f = e->foci.begin; f != e->foci.end; ++f)
            text += std::string("[") + ZetStringCStr(&f->id) + ":" + ZetStringCStr(&f->displayText) + ":" +
                    Describe(&f->addresses) + "]";
        for (const ZetString *id = e->removedFoci.begin; id != e->removedFoci.end; ++id)
            text += std::string("-") + ZetStringCStr(id);
    }
    return text;
}

// A membership's owner: every listener call as text, in order.
struct Member {
    // First member for the same reason as in the other listeners here: Of casts the base pointer
    // straight to the Member.
    ZetCmcpMembershipListener base{&kTable};
    std::vector<std::string> calls;
    // Runs on each join result and is not cleared afterwards, unlike the one-shot callbacks of
    // Subscriber and Owner.
    std::function<void(Member *)> onJoined; // run inside OnJoinResult
    static Member *Of(ZetCmcpMembershipListener *l) { return reinterpret_cast<Member *>(l); }
    static const ZetCmcpMembershipListenerTable kTable;
};
// Positional entries: join result, left, terminated, roster, roster change, selected participants,
// meshes, mesh change, generic data. The text of each call starts with a word of its own, so one
// list shows both what arrived and in which order.
const ZetCmcpMembershipListenerTable Member::kTable = {
    [](ZetCmcpMembershipListener *l, ZetCmcpMembershipHandle *, uint32_t reason) {
        Of(l)->calls.push_back("join " + std::to_string(reason));
        if (Of(l)->onJoined)
            Of(l)->onJoined(Of(l));
    },
    [](ZetCmcpMembershipListener *l, ZetCmcpMembershipHandle *, uint8_t ok) {
        Of(l)->calls.push_back("left " + std::to_string(ok));
    },
    [](ZetCmcpMembershipListener *l, ZetCmcpMembershipHandle *, uint32_t reason) {
        Of(l)->calls.push_back("terminated " + std::to_string(reason));
    },
    [](ZetCmcpMembershipListener *l, ZetCmcpMembershipHandle *, const ZetVector_ZetCmcpRosterEntry *joined) {
        Of(l)->calls.push_back("roster " + Describe(joined));
    },
    [](ZetCmcpMembershipListener *l, ZetCmcpMembershipHandle *, const ZetVector_ZetCmcpRosterEntry *joined,
       const ZetVector_ZetCmcpRosterEntry *updated, const ZetVector_ZetUri *left) {
        Of(l)->calls.push_back("change " + Describe(joined) + " | " + Describe(updated) + " | " + Describe(left));
    },
    [](ZetCmcpMembershipListener *l, ZetCmcpMembershipHandle *, const ZetUri *first, ZetSizeT count) {
        // The pointer is read only when the count is above zero, so an empty selection prints
        // "selected 0" without touching it.
        Of(l)->calls.push_back("selected " + std::to_string(count) + (count > 0 ? " " : "") +
                               (count > 0 ? std::string(ZetStringCStr(&first->user)) : ""));
    },
    [](ZetCmcpMembershipListener *l, ZetCmcpMembershipHandle *, const ZetVector_ZetCmcpMeshEntry *added) {
        Of(l)->calls.push_back("meshes " + Describe(added));
    },
    [](ZetCmcpMembershipListener *l, ZetCmcpMembershipHandle *, const ZetVector_ZetCmcpMeshEntry *added,
       const ZetVector_ZetCmcpMeshEntry *updated, const ZetVector_ZetString *removed) {
        Of(l)->calls.push_back("mesh change " + Describe(added) + " | " + Describe(updated) + " | " +
                               Describe(removed));
    },
    [](ZetCmcpMembershipListener *l, ZetCmcpMembershipHandle *, const char *source, const char *destination,
       const char *protocol, const char *content) {
        Of(l)->calls.push_back(std::string("data ") + (source ? source : "-") + " " +
                               (destination ? destination : "-") + " " + protocol + " " + content);
    },
};

// Side 0 is the member; side 1 a scripted focus: one dialog owner for the membership and one per subscription,
// on the remote entity that side 1 keeps for the membership's own tagged URIs.
class CmcpMembership : public CmcpSignaling {
  protected:
    // The membership is closed, possibly for the second time, and its reference given back before
    // the base removes the owners and destructs the stacks.
    void TearDown() override {
        if (handle != nullptr) {
            handle->operations->close(handle);
            ZetProtocolRefRemoveReference(handle->reference);
        }
        CmcpSignaling::TearDown();
    }
    // Creates the membership and then sets up the far end to match it. The membership invents
    // tagged URIs for both sides, so side 1 needs a remote entity with exactly those URIs before a
    // scripted focus dialog can receive anything.
    void Make(const char *mesh = nullptr) {
        handle = ZetCmcpSignalingStackCreateMembership(&stacks[0], "sip:conf1@x", &sessions[0].handle, &member.base,
                                                       mesh);
        ASSERT_NE(handle, nullptr);
        m = reinterpret_cast<ZetCmcpMembership *>(reinterpret_cast<char *>(handle) -
                                                   offsetof(ZetCmcpMembership, handle));
        const std::string remoteUri = ZetStringCStr(&m->dialog.remote->remoteUri);
        const std::string localUri = ZetStringCStr(&m->dialog.remote->localUri);
        // The prefix "sip:b@x" is seven characters long, so substr(7) gives the tag with its
        // leading semicolon. It is compared here and appended to side 1's local URI further down.
        ASSERT_EQ(remoteUri.rfind("sip:b@x;tag=", 0), 0u);
        ASSERT_EQ(localUri.rfind("sip:a@x;tag=", 0), 0u);
        ASSERT_NE(remoteUri.substr(7), localUri.substr(7)); // two tags drawn apart
        ZetRemoteEntity *r =
            ZetProtocolStackGetRemoteByTunnel(&stacks[1].protocolStack, localUri.c_str(), &sessions[1].handle);
        ASSERT_NE(r, nullptr);
        ZetRemoteEntityAppendToLocalUri(r, remoteUri.substr(7).c_str());
        remotes.push_back(r);
        focus = MakeOwner(1, r);
        m->dialog.remoteId = focus->dialog.localId;
        // The order of this list fixes the indices the tests use: 0 participant, 1 selected
        // participant, 2 mesh. Without a mesh id the third handle is null and the vector holds two
        // owners.
        for (ZetCmcpSubscriptionHandle *h : {m->participantSubscription, m->selectedParticipantSubscription,
                                             m->meshSubscription}) {
            if (h == nullptr)
                continue;
            Owner *o = MakeOwner(1, r);
            // The subscription is pointed at its own scripted focus dialog. Otherwise its
            // subscribe would name no dialog and be refused, since this fixture sets no subscriber
            // listener.
            SubOf(h)->dialog.remoteId = o->dialog.localId;
            subscriptionFoci.push_back(o);
        }
    }
    static ZetCmcpSubscription *SubOf(ZetCmcpSubscriptionHandle *h) {
        return reinterpret_cast<ZetCmcpSubscription *>(reinterpret_cast<char *>(h) -
                                                       offsetof(ZetCmcpSubscription, handle));
    }
    // The focus sends one command to the membership; the reply's result comes back.
    std::string Focus(uint32_t kind) {
        // Accept and reject are built here because Body does not know them. For the rest the
        // default body is destructed before Body's result overwrites it.
        ZetCmcpCommandBody body;
        ZetCmcpCommandBodyConstructDefault(&body, allocator);
        if (kind == ZETCMCPCOMMANDBODY_conferenceAccept) {
            ZetCmcpConferenceAccept a;
            ZetCmcpConferenceAcceptConstructDefault(&a, allocator);
            ZetCmcpCommandBodySetConferenceAccept(&body, &a);
            ZetCmcpConferenceAcceptDestruct(&a);
        } else if (kind == ZETCMCPCOMMANDBODY_conferenceReject) {
            ZetCmcpConferenceReject r;
            ZetCmcpConferenceRejectConstructDefault(&r, allocator);
            ZetCmcpCommandBodySetConferenceReject(&body, &r);
            ZetCmcpConferenceRejectDestruct(&r);
        } else {
            ZetCmcpCommandBodyDestruct(&body);
            body = Body(kind);
        }
        // This works once the focus dialog knows the membership's id, which it learns from the
        // join. Tests therefore join before they let the focus speak.
        const bool sent = ZetCmcpDialogSendCommand(&focus->dialog, &body, Responded) != nullptr;
        ZetCmcpCommandBodyDestruct(&body);
        if (!sent)
            return "not sent";
        Carry();
        return focus->responses.back();
    }
    // The two steps are separate on purpose of the protocol's states: the 200 to the join leads to
    // JOIN_ANSWERED, and the conferenceAccept that follows leads to JOINED. The subscribes go out
    // with that accept and are carried by the same Carry inside Focus.
    void Joined() {
        ASSERT_TRUE(ZetCmcpMembershipJoin(handle));
        Carry();
        ASSERT_EQ(m->state, ZET_CMCPMEMBERSHIPSTATE_JOIN_ANSWERED);
        ASSERT_EQ(Focus(ZETCMCPCOMMANDBODY_conferenceAccept), "200");
        ASSERT_EQ(m->state, ZET_CMCPMEMBERSHIPSTATE_JOINED);
    }
    // The text side 0 puts on the wire for one operation.
    std::string Sent(const std::function<ZetBool()> &operation) {
        // The queue is emptied first so that the text holds this operation's packets alone. It is
        // read before Carry, which would take the packets away. The helper then delivers them, so
        // the next call starts from a quiet wire.
        sessions[0].pending.clear();
        EXPECT_TRUE(operation());
        std::string text;
        for (const auto &p : sessions[0].pending)
            text += p.text;
        Carry();
        return text;
    }

    // The focus of subscription i (0 participant, 1 selected participant, 2 mesh) notifies; the reply comes back.
    std::string Notify(size_t i, const char *package, const char *event) {
        // at() throws for an index without a subscription, such as 2 when the membership was made
        // without a mesh, instead of reading past the end.
        Owner *o = subscriptionFoci.at(i);
        ZetCmcpCommandBody body = NotifyBody(package, event, "t");
        const bool sent = ZetCmcpDialogSendCommand(&o->dialog, &body, Responded) != nullptr;
        ZetCmcpCommandBodyDestruct(&body);
        if (!sent)
            return "not sent";
        Carry();
        return o->responses.back();
    }

    Member member;
    ZetCmcpMembershipHandle *handle = nullptr;
    ZetCmcpMembership *m = nullptr;
    Owner *focus = nullptr;
    std::vector<Owner *> subscriptionFoci;
};

TEST_F(CmcpMembership, JoinsIsAcceptedSubscribesAndLeavesInThreeOrFourSteps) {
    for (const char *mesh : {static_cast<const char *>(nullptr), "mesh1"}) {
        SCOPED_TRACE(mesh != nullptr ? "with a mesh" : "without a mesh");
        member.calls.clear();
        // The second round replaces the first membership, so the old one is closed and released
        // here, because Make overwrites the handle. The old scripted owners stay registered until
        // TearDown; only the list that the indices refer to is cleared.
        if (handle != nullptr) {
            handle->operations->close(handle);
            ZetProtocolRefRemoveReference(handle->reference);
            subscriptionFoci.clear();
        }
        Make(mesh);
        Joined();
        EXPECT_EQ(focus->commands, std::vector<std::string>{"conferenceJoin"});
        for (Owner *o : subscriptionFoci)
            EXPECT_EQ(o->commands, std::vector<std::string>{"subscribe"});
        EXPECT_EQ(subscriptionFoci.size(), mesh != nullptr ? 3u : 2u);
        EXPECT_FALSE(ZetCmcpMembershipJoin(handle));
        ASSERT_TRUE(ZetCmcpMembershipLeave(handle));
        EXPECT_EQ(m->state, ZET_CMCPMEMBERSHIPSTATE_LEAVING);
        // One step for the conferenceLeave and one for each subscription to end: 1 + 2 = 3 without
        // a mesh, 1 + 3 = 4 with one. TERMINATED and "left 1" come after the last of them has been
        // answered.
        EXPECT_EQ(m->pendingLeaveSteps, mesh != nullptr ? 4u : 3u);
        EXPECT_FALSE(ZetCmcpMembershipLeave(handle));
        Carry();
        for (Owner *o : subscriptionFoci)
            EXPECT_EQ(o->commands, (std::vector<std::string>{"subscribe", "unsubscribe"}));
        EXPECT_EQ(focus->commands, (std::vector<std::string>{"conferenceJoin", "conferenceLeave"}));
        EXPECT_EQ(m->state, ZET_CMCPMEMBERSHIPSTATE_TERMINATED);
        EXPECT_EQ(member.calls, (std::vector<std::string>{"join 0", "left 1"}));
    }
}

TEST_F(CmcpMembership, FailedJoinsReportTheirReason) {
    // The focus's result on the left, the reason the owner is told on the right. 500 lands on the
    // general reason 7 and a join without an answer on 1. A failed join ends the membership.
    const struct {
        int32_t result; // 0: no answer
        uint32_t reason;
    } cases[] = {{403, 3}, {460, 4}, {560, 5}, {404, 6}, {500, 7}, {0, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        member.calls.clear();
        // The failed membership has already ended, so the loop gives back the reference without
        // closing it first.
        if (handle != nullptr) {
            ZetProtocolRefRemoveReference(handle->reference);
            subscriptionFoci.clear();
        }
        Make();
        focus->result = c.result > 0 ? c.result : 200;
        sessions[0].answer = c.result != 0;
        ASSERT_TRUE(ZetCmcpMembershipJoin(handle));
        Carry();
        sessions[0].answer = true;
        EXPECT_EQ(member.calls, std::vector<std::string>{"join " + std::to_string(c.reason)});
        EXPECT_EQ(m->state, ZET_CMCPMEMBERSHIPSTATE_TERMINATED);
        EXPECT_FALSE(ZetCmcpMembershipLeave(handle));
    }
}

// The owner asked to leave before the join was settled, so it hears of the leave alone and gets no
// join result. Both outcomes count as a successful leave, because in either case the owner is no
// longer a member.
TEST_F(CmcpMembership, LeaveWhileJoiningWaitsForTheJoin) {
    for (int32_t result : {200, 403}) {
        SCOPED_TRACE(result);
        member.calls.clear();
        if (handle != nullptr) {
            ZetProtocolRefRemoveReference(handle->reference);
            subscriptionFoci.clear();
        }
        Make();
        focus->result = result;
        ASSERT_TRUE(ZetCmcpMembershipJoin(handle));
        ASSERT_TRUE(ZetCmcpMembershipLeave(handle));
        EXPECT_EQ(m->state, ZET_CMCPMEMBERSHIPSTATE_LEAVE_PENDING);
        Carry();
        // Answered: the leave goes out and its answer ends it; failed: it ends at once, successfully.
        EXPECT_EQ(focus->commands.size(), result == 200 ? 2u : 1u);
        EXPECT_EQ(member.calls, std::vector<std::string>{"left 1"});
        EXPECT_EQ(m->state, ZET_CMCPMEMBERSHIPSTATE_TERMINATED);
    }
}

// Two refusals have to be kept apart. A command that a membership can take but not in its present
// state gets 407; one that it does not take at all, such as a subscribe, gets 402. A refused
// command leaves the state as it was.
TEST_F(CmcpMembership, FocusCommandsFollowTheStateTable) {
    Make();
    // IDLE has no dialog id from the focus, so the focus learns it from the join first.
    ASSERT_TRUE(ZetCmcpMembershipJoin(handle));
    Carry();
    // JOIN_ANSWERED: leave does not fit, generic data is not taken, other commands are violations.
    EXPECT_EQ(Focus(ZETCMCPCOMMANDBODY_conferenceLeave), "407");
    EXPECT_EQ(Focus(ZETCMCPCOMMANDBODY_subscribe), "402");
    EXPECT_FALSE(ZetCmcpMembershipSendGenericData(handle, nullptr, nullptr, "P", "c"));
    // The data is acknowledged with 200 but dropped, because the membership is not joined yet. The
    // next line checks that the owner did not hear of it.
    EXPECT_EQ(Focus(ZETCMCPCOMMANDBODY_genericCommand), "200");
    EXPECT_TRUE(member.calls.empty());
    // JOINED: accept and reject do not fit, generic data arrives, the focus's leave ends it.
    EXPECT_EQ(Focus(ZETCMCPCOMMANDBODY_conferenceAccept), "200");
    EXPECT_EQ(Focus(ZETCMCPCOMMANDBODY_conferenceAccept), "407");
    EXPECT_EQ(Focus(ZETCMCPCOMMANDBODY_conferenceReject), "407");
    EXPECT_EQ(Focus(ZETCMCPCOMMANDBODY_genericCommand), "200");
    // The same call returned false before the accept. The focus records it as its last command,
    // which the end of this test relies on.
    EXPECT_TRUE(ZetCmcpMembershipSendGenericData(handle, "sip:s@x", nullptr, "P", "c"));
    Carry();
    EXPECT_EQ(Focus(ZETCMCPCOMMANDBODY_conferenceLeave), "200");
    EXPECT_EQ(m->state, ZET_CMCPMEMBERSHIPSTATE_TERMINATED);
    EXPECT_EQ(member.calls, (std::vector<std::string>{"join 0", "data - - Camera <x>pan</x>", "terminated 2"}));
    // Its dialog has left the stack.
    EXPECT_EQ(Focus(ZETCMCPCOMMANDBODY_conferenceAccept), "404");
    EXPECT_EQ(focus->commands.back(), "genericCommand");
}

// An answered join can still be turned down. The owner gets the same reason 3 as for a join
// refused with 403 and does not see which of the two happened.
TEST_F(CmcpMembership, ConferenceRejectEndsTheJoin) {
    Make();
    ASSERT_TRUE(ZetCmcpMembershipJoin(handle));
    Carry();
    EXPECT_EQ(Focus(ZETCMCPCOMMANDBODY_conferenceReject), "200");
    EXPECT_EQ(member.calls, std::vector<std::string>{"join 3"});
    EXPECT_EQ(m->state, ZET_CMCPMEMBERSHIPSTATE_TERMINATED);
}

TEST_F(CmcpMembership, GenerationsAndViewPolicies) {
    Make();
    Joined();
    const uint32_t ids[] = {0, 2};
    // Counts occurrences by moving on one character after each hit. Searching for "<gen" counts
    // opening tags, since a closing tag begins with "</".
    auto count = [](const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    const std::string marked = Sent([&] { return ZetCmcpMembershipSetGenerations(handle, ids, nullptr, ZET_TRUE,
                                                                                 nullptr, 2, ZET_TRUE); });
    const std::string plain = Sent([&] { return ZetCmcpMembershipSetGenerations(handle, ids, nullptr, ZET_TRUE,
                                                                                nullptr, 2, ZET_FALSE); });
    // With the last argument set the document lists 96 generations, of which the two wanted ones
    // are on. Without it only those two are written.
    EXPECT_EQ(count(marked, "<gen"), 96u) << marked;
    EXPECT_EQ(count(plain, "<gen"), 2u) << plain;
    // Accepts the switch written as element text or as an attribute, so the check does not depend
    // on which form the document uses.
    EXPECT_EQ(count(marked, ">on<") + count(marked, "\"on\""), 2u) << marked;
    const std::string self = Sent([&] { return ZetCmcpMembershipSetSelfViewPolicy(handle, 7); });
    EXPECT_NE(self.find("Show Self\""), std::string::npos) << self;
    const std::string hide = Sent([&] { return ZetCmcpMembershipSetSelfViewPolicy(handle, 1); });
    EXPECT_NE(hide.find("Hide Self\""), std::string::npos) << hide;
    EXPECT_EQ(focus->commands.size(), 5u); // the join and four requests
}

TEST_F(CmcpMembership, NoEventReachesTheOwnerAfterClose) {
    Make();
    // The owner closes inside the join result, while the focus's generic data is still queued behind it.
    member.onJoined = [this](Member *) {
        // This runs inside the delivery of the accept, so Focus starts a nested Carry. The generic
        // data is received and acknowledged there, but its event has to wait until the join result
        // has returned. The close comes before that, and the waiting event is dropped.
        Focus(ZETCMCPCOMMANDBODY_genericCommand);
        ZetCmcpMembershipClose(handle);
    };
    ASSERT_TRUE(ZetCmcpMembershipJoin(handle));
    Carry();
    EXPECT_EQ(Focus(ZETCMCPCOMMANDBODY_conferenceAccept), "200");
    // Neither the queued data nor the end of the membership is reported, since the owner closed it
    // itself.
    EXPECT_EQ(member.calls, std::vector<std::string>{"join 0"});
    EXPECT_EQ(m->state, ZET_CMCPMEMBERSHIPSTATE_TERMINATED);
}

TEST_F(CmcpMembership, SelectedParticipantNotifiesBecomeEventsOnlyWhileJoined) {
    Make();
    Joined();
    // Index 1 is the selected participant subscription, according to the order in Make.
    Owner *selected = subscriptionFoci[1];
    auto notify = [&](const char *event) {
        ZetCmcpCommandBody body = NotifyBody("selectedparticipant", event, "t");
        EXPECT_NE(ZetCmcpDialogSendCommand(&selected->dialog, &body, Responded), nullptr);
        ZetCmcpCommandBodyDestruct(&body);
        Carry();
        return selected->responses.back();
    };
    EXPECT_EQ(notify("<content><c>sip:conf1@x</c><sp generation=\"1\">sip:alice@x</sp>"
                     "<sp generation=\"2\">sip:bob@x</sp></content>"),
              "200");
    EXPECT_EQ(notify("<content><sp generation=\"1\">u</sp></content>"), "471"); // no conference
    // Once the focus has ended the membership the subscription still answers, but nothing reaches the owner.
    EXPECT_EQ(Focus(ZETCMCPCOMMANDBODY_conferenceLeave), "200");
    EXPECT_EQ(notify("<content><c>sip:conf1@x</c><sp generation=\"1\">sip:carol@x</sp></content>"), "200");
    // The first notify carried two participants and reports the count with the first of them. The
    // one without a conference and the one after the leave left no trace, although the latter was
    // answered 200.
    EXPECT_EQ(member.calls, (std::vector<std::string>{"join 0", "selected 2 alice", "terminated 2"}));
}

// Generic data and roster notifies arriving on several threads while the owner
// closes: one delivery at a time, none after Close returns. Run under
// ThreadSanitizer by scripts/tsan.
TEST_F(CmcpMembership, StressEventsWhileTheOwnerCloses) {
    // The events are produced by calling the dialogs' handlers directly from several threads,
    // without the sessions. That way deliveries really compete with each other and with the close.
    Make();
    Joined();
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false}, late{false}, closed{false};
    std::atomic<int> delivered{0};
    static std::function<void()> onData;
    onData = [&] {
        // fetch_add returns the previous value, so anything but 0 means another delivery was still
        // inside. The matching fetch_sub comes last to keep the whole body covered.
        if (inside.fetch_add(1) != 0)
            overlapped = true;
        if (closed.load())
            late = true;
        delivered.fetch_add(1);
        inside.fetch_sub(1);
    };
    // A copy of the ordinary table with two entries replaced, the ones the two commands below lead
    // to. It is installed after Joined, so the join result still went to the recording version,
    // and before a thread starts, so no thread sees the change happen.
    static const ZetCmcpMembershipListenerTable kCounting = [] {
        ZetCmcpMembershipListenerTable t = Member::kTable;
        t.onGenericData = [](ZetCmcpMembershipListener *, ZetCmcpMembershipHandle *, const char *, const char *,
                             const char *, const char *) { onData(); };
        t.onRoster = [](ZetCmcpMembershipListener *, ZetCmcpMembershipHandle *, const ZetVector_ZetCmcpRosterEntry *) {
            onData();
        };
        return t;
    }();
    member.base.table = &kCounting;
    // Both commands are built once and then only read by the threads; each call gets a fresh reply
    // to write into. They are destructed after the threads have been joined.
    ZetCmcpCommand command, notify;
    ZetCmcpCommandConstructDefault(&command, allocator);
    ZetCmcpCommandConstructDefault(&notify, allocator);
    ZetCmcpCommandBody body = Body(ZETCMCPCOMMANDBODY_genericCommand);
    ZetCmcpCommandBodyAssign(&command.body, &body);
    ZetCmcpCommandBodyDestruct(&body);
    body = NotifyBody("participant",
                      "<content status=\"full\"><p><uri>sip:a@x</uri><dt>A</dt><c>conf</c><dur>0</dur>"
                      "<evt>join</evt></p></content>",
                      "t");
    ZetCmcpCommandBodyAssign(&notify.body, &body);
    ZetCmcpCommandBodyDestruct(&body);
    ZetCmcpDialog *roster = &SubOf(m->participantSubscription)->dialog;
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            started.fetch_add(1);
            for (int n = 0; n < kEach; ++n) {
                ZetCmcpReply reply;
                ZetCmcpReplyConstructDefault(&reply, allocator);
                // Even rounds send generic data to the membership's dialog and odd rounds a roster
                // to its participant subscription. Two different dialogs thus feed the same owner,
                // which is where an overlap would come from.
                if (n % 2 == 0)
                    m->dialog.processCommand(&m->dialog, "sip:b@x", &command, &reply);
                else
                    roster->processCommand(roster, "sip:b@x", &notify, &reply);
                ZetCmcpReplyDestruct(&reply);
            }
        });
    // Closing before a thread has started, or before an event has been delivered, would test
    // nothing. The close is meant to fall into the running traffic.
    EXPECT_TRUE(ZetTestWaitUntil([&] { return started.load() == kThreads && delivered.load() > 0; }));
    ZetCmcpMembershipClose(handle);
    // Set after Close has returned, so a delivery that sees it is certainly late. A delivery that
    // was running when Close began does not count as one.
    closed = true;
    for (std::thread &t : threads)
        t.join();
    ZetCmcpCommandDestruct(&notify);
    ZetCmcpCommandDestruct(&command);
    EXPECT_FALSE(overlapped.load());
    EXPECT_FALSE(late.load());
    EXPECT_GT(delivered.load(), 0);
}

TEST_F(CmcpMembership, AcceptBeforeTheJoinReplyJoinsAtOnce) {
    Make();
    // The focus accepts before it answers the join.
    focus->context = focus;
    // Runs while the focus is still handling the join and has not answered it. The accept is thus
    // queued before the join's reply and arrives first. The lambda captures nothing, which is why
    // the Owner comes in as context and the allocator from its stack.
    focus->before = [](void *self) {
        Owner *o = static_cast<Owner *>(self);
        ZetAllocator *allocator = o->dialog.stack->allocator;
        ZetCmcpCommandBody body;
        ZetCmcpCommandBodyConstructDefault(&body, allocator);
        ZetCmcpConferenceAccept a;
        ZetCmcpConferenceAcceptConstructDefault(&a, allocator);
        ZetCmcpCommandBodySetConferenceAccept(&body, &a);
        ZetCmcpConferenceAcceptDestruct(&a);
        EXPECT_NE(ZetCmcpDialogSendCommand(&o->dialog, &body, Responded), nullptr);
        ZetCmcpCommandBodyDestruct(&body);
    };
    ASSERT_TRUE(ZetCmcpMembershipJoin(handle));
    Carry();
    EXPECT_EQ(focus->responses, std::vector<std::string>{"200"});
    EXPECT_EQ(m->state, ZET_CMCPMEMBERSHIPSTATE_JOINED);
    // Accept and join reply arrive in the wrong order and still produce one join result. The
    // subscribes also go out once each, as the loop below checks.
    EXPECT_EQ(member.calls, std::vector<std::string>{"join 0"});
    for (Owner *o : subscriptionFoci)
        EXPECT_EQ(o->commands, std::vector<std::string>{"subscribe"});
}

TEST_F(CmcpMembership, AJoinReplyWithoutTheFocusDialogIdFails) {
    Make();
    // The focus's reply loses its own dialog id on the way.
    sessions[1].rewrite = [](const std::string &packet) {
        // Cuts the remote id out of replies documents, where it is the focus's own dialog id. The
        // 9 is the length of "</remote>". The join is still answered with 200, but the member
        // would not know which dialog to address, so the join fails with reason 2.
        const size_t from = packet.find("<remote>");
        const size_t to = packet.find("</remote>");
        if (packet.find("<replies") == std::string::npos || from == std::string::npos || to == std::string::npos)
            return packet;
        return packet.substr(0, from) + packet.substr(to + 9);
    };
    ASSERT_TRUE(ZetCmcpMembershipJoin(handle));
    Carry();
    EXPECT_EQ(member.calls, std::vector<std::string>{"join 2"});
    EXPECT_EQ(m->state, ZET_CMCPMEMBERSHIPSTATE_TERMINATED);
}

// The events are kept in a running list that is compared after each case. A case without an
// expected call therefore also proves that nothing extra arrived.
TEST_F(CmcpMembership, RosterNotifiesBecomeRosterEvents) {
    Make();
    const char *early = "<content version=\"4\" status=\"full\"><p><uri>sip:early@x</uri><dt>E</dt><c>conf</c>"
                        "<dur>0</dur><evt>join</evt></p></content>";
    // Before conferenceAccept a roster is acknowledged and dropped.
    subscriptionFoci[0]->dialog.remoteId = SubOf(m->participantSubscription)->dialog.localId;
    EXPECT_EQ(Notify(0, "participant", early), "200");
    EXPECT_TRUE(member.calls.empty());
    Joined();
    // In the first row Bob's update and Carol's leave are left out of the full roster, and so is
    // the source of type "smell", which has no media type to map to. The audio source has no name,
    // hence the two blanks before "off".
    const struct {
        const char *event;
        const char *reply;
        const char *call; // nullptr: none
    } cases[] = {
        // A full roster keeps only the joined; sources map type, id, name, enabled, secondary id and properties.
        {"<content version=\"4\" status=\"full\">"
         "<p><uri>sip:alice@x</uri><dt>Alice</dt><c>conf</c><dur>0</dur><evt>join</evt>"
         "<src id=\"1\" name=\"cam\" type=\"video\" secondaryId=\"7\"><en>true</en>"
         "<prop><nm>res</nm><val>hd</val></prop></src>"
         "<src id=\"2\" type=\"smell\"/><src id=\"3\" type=\"audio\"><en>false</en></src></p>"
         "<p><uri>sip:bob@x</uri><dt>Bob</dt><c>conf</c><dur>0</dur><evt>update</evt></p>"
         "<p><uri>sip:carol@x</uri><dt>sip:carol@x</dt><c>conf</c><dur>0</dur><evt>leave</evt></p></content>",
         "200", "roster alice/Alice{video 1 cam on #7 res=hd}{audio 3  off}"},
        // A full roster of updates only is an empty roster.
        {"<content status=\"full\"><p><uri>sip:bob@x</uri><dt>Bob</dt><c>conf</c><dur>0</dur><evt>update</evt>"
         "</p></content>",
         "200", "roster "},
        // A partial one sorts joined, updated and left, long names as well as compact ones.
        {"<content status=\"partial\"><participant><participantUri>sip:dan@x</participantUri>"
         "<displayText>Dan</displayText><confUri>conf</confUri><duration>0</duration><event>join</event>"
         "</participant><p><uri>sip:bob@x</uri><dt>Bobby</dt><c>conf</c><dur>0</dur><evt>update</evt></p>"
         "<p><uri>sip:alice@x</uri><dt>sip:alice@x</dt><c>conf</c><dur>0</dur><evt>leave</evt></p></content>",
         "200", "change dan/Dan | bob/Bobby | alice"},
        // Unusable packages change nothing.
        {"<content status=\"partial\"></content>", "471", nullptr},
        {"<content status=\"half\"><p><uri>sip:a@x</uri><dt>A</dt><c>conf</c><dur>0</dur><evt>join</evt></p>"
         "</content>",
         "471", nullptr},
        {"<content status=\"full\"><p><uri>sip:a@x</uri><dt>A</dt><c>conf</c><dur>0</dur><evt>wave</evt></p>"
         "</content>",
         "471", nullptr},
        {"<content status=\"full\"><p><uri>sip:a@x</uri><dt>A</dt><c>conf</c><dur>0</dur><evt>join</evt>"
         "<src type=\"video\"/></p></content>",
         "471", nullptr},
    };
    std::vector<std::string> expected = {"join 0"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.event);
        EXPECT_EQ(Notify(0, "participant", c.event), c.reply);
        if (c.call != nullptr)
            expected.push_back(c.call);
        EXPECT_EQ(member.calls, expected);
    }
    // Once the focus has ended the membership, rosters are acknowledged and dropped again.
    EXPECT_EQ(Focus(ZETCMCPCOMMANDBODY_conferenceLeave), "200");
    // The subscription's dialog still answers after the membership has ended, but the event goes
    // no further. The list grows by the termination alone.
    EXPECT_EQ(Notify(0, "participant", early), "200");
    expected.push_back("terminated 2");
    EXPECT_EQ(member.calls, expected);
}

TEST_F(CmcpMembership, MeshNotifiesBecomeMeshEvents) {
    Make("mesh1");
    Joined();
    // An empty partial mesh package is accepted and reported as an empty change, whereas an empty
    // partial roster is refused with 471. A mesh without an event and a package without a status
    // are refused as well.
    const struct {
        const char *event;
        const char *reply;
        const char *call;
    } cases[] = {
        {"<content status=\"full\"><p><id>m1</id><gw>sip:gw@x</gw>"
         "<f><id>sip:f1@x</id><ref>F1</ref><evt>join</evt><ct>sip:f1@a</ct><ct>sip:f1@b</ct></f>"
         "<f><id>sip:f2@x</id><evt>join</evt></f><evt>add</evt></p></content>",
         "200", "meshes m1@sip:gw@x[sip:f1@x:F1:sip:f1@a sip:f1@b][sip:f2@x::]"},
        // Added, updated (with a focus that left) and removed meshes, in long names too.
        {"<content status=\"partial\"><meshes><id>m2</id><event>add</event></meshes>"
         "<p><id>m1</id><f><id>sip:f3@x</id><evt>join</evt></f><f><id>sip:f1@x</id><ref>gone</ref>"
         "<evt>leave</evt><ct>sip:f1@a</ct></f><evt>update</evt></p>"
         "<p><id>m0</id><evt>remove</evt></p></content>",
         "200", "mesh change m2 | m1[sip:f3@x::]-sip:f1@x | m0"},
        {"<content status=\"partial\"/>", "200", "mesh change  |  | "},
        {"<content status=\"partial\"><p><id>m1</id></p></content>", "471", nullptr},
        {"<content><p><id>m1</id><evt>add</evt></p></content>", "471", nullptr},
    };
    std::vector<std::string> expected = {"join 0"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.event);
        EXPECT_EQ(Notify(2, "mesh", c.event), c.reply);
        if (c.call != nullptr)
            expected.push_back(c.call);
        EXPECT_EQ(member.calls, expected);
    }
}

TEST_F(CmcpSubscription, AFailureDuringANotifyIsReportedWhenTheNotifyEnds) {
    ZetCmcpSubscriptionHandle *h = Make();
    // The 403 is set in advance but takes effect when the subscribe is finally delivered, which
    // the callback below brings about in the middle of a notify.
    focus->result = 403;
    focus->dialog.remoteId = Sub(h)->dialog.localId;
    ASSERT_TRUE(ZetCmcpSubscriptionSubscribe(h));
    // The focus's notify overtakes the subscribe; the subscribe's 403 arrives while the notify is handled.
    std::vector<FakeSession::Pending> subscribe = std::move(sessions[0].pending);
    // A moved-from vector may hold anything valid, so it is cleared explicitly before the focus's
    // notify is carried.
    sessions[0].pending.clear();
    ZetCmcpCommandBody body = NotifyBody("participant", "e1", "t1");
    ASSERT_NE(ZetCmcpDialogSendCommand(&focus->dialog, &body, Responded), nullptr);
    ZetCmcpCommandBodyDestruct(&body);
    std::vector<std::string> during;
    // Puts the held subscribe back on the wire and carries it while the listener is still inside
    // its notify. The calls are copied at the end, before the notify returns, to show that the
    // failure had not been reported by then.
    subscriber.during = [&] {
        sessions[0].pending = subscribe;
        Carry();
        during = subscriber.calls;
    };
    Carry();
    EXPECT_EQ(focus->commands, std::vector<std::string>{"subscribe"});
    EXPECT_EQ(during, std::vector<std::string>{"notify sip:conf1@x e1"});
    // The failure is kept until the listener has returned, so the owner does not get a second call
    // while it is still busy with the first.
    EXPECT_EQ(subscriber.calls, (std::vector<std::string>{"notify sip:conf1@x e1", "failed 3"}));
    EXPECT_EQ(Sub(h)->state, ZET_CMCPSUBSCRIPTIONSTATE_TERMINATED);
}

// The focus application: every listener call as text; it keeps the member it was asked about.
struct FocusApp {
    // Stays first, because Of casts the listener pointer that the stack passes back.
    ZetCmcpServerMemberListener base{&kTable};
    std::vector<std::string> calls;
    ZetBool allow = ZET_TRUE;
    std::function<void(ZetCmcpServerMemberHandle *)> inJoin; // run inside OnMemberJoin
    ZetCmcpServerMemberHandle *member = nullptr;             // one reference held
    // These point at lists owned by the test. While one is null the matching getter returns false,
    // and there is no current state to send when a member subscribes. A test sets them before
    // joining.
    const ZetVector_ZetCmcpRosterEntry *roster = nullptr;    // what GetRoster gives, when set
    const ZetVector_ZetUri *selected = nullptr;
    const ZetVector_ZetCmcpMeshEntry *meshes = nullptr;
    static FocusApp *Of(ZetCmcpServerMemberListener *l) { return reinterpret_cast<FocusApp *>(l); }
    static const ZetCmcpServerMemberListenerTable kTable;
};
// Positional entries again, in the order of the listener table. The return value carries the
// decision where there is one: allow for a join, false for a hide so that one request fails, and
// whether a list was supplied for the three getters.
const ZetCmcpServerMemberListenerTable FocusApp::kTable = {
    [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *member, ZetCmcpSessionHandle *session,
       const char *conference, const char *meshId) {
        FocusApp *app = Of(l);
        EXPECT_NE(session, nullptr);
        app->calls.push_back(std::string("join ") + conference + " " + (meshId != nullptr ? meshId : "-"));
        // Keeps the first member it is asked about and takes a reference, so that tests can look
        // at the member after it has ended. Later members are recorded but not kept until
        // ReleaseMember clears the pointer.
        if (app->member == nullptr) {
            ZetProtocolRefAddReference(member->reference);
            app->member = member;
        }
        if (app->inJoin)
            app->inJoin(member);
        return app->allow;
    },
    [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *, uint32_t reason) {
        Of(l)->calls.push_back("terminated " + std::to_string(reason));
    },
    [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *, uint32_t id, const ZetShowParams *params) {
        // The frame rate is read only when its presence bit is set; a "-" stands for a request
        // that did not give one.
        Of(l)->calls.push_back("show " + std::to_string(id) + " fps " +
                               ((params->presence & ZET_SHOW_PARAMS_FRAMES_PER_SEC) != 0
                                    ? std::to_string(params->framesPerSec)
                                    : "-"));
        return ZET_TRUE;
    },
    [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *, const ZetVector_ZetCmcpGenerationRequest *g) {
        // Lists the generations that are switched on as id/bandwidth and then the number received.
        // A table of 96 with ids 0 and 2 on reads "generations 0/512 2/512 of 96".
        std::string text = "generations";
        for (const ZetCmcpGenerationRequest *r = g->begin; r != g->end; ++r)
            if (r->on)
                text += " " + std::to_string(r->id) + "/" + std::to_string(r->params.bandwidth);
        Of(l)->calls.push_back(text + " of " + std::to_string(g->end - g->begin));
        return ZET_TRUE;
    },
    [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *, uint32_t count) {
        Of(l)->calls.push_back("audio " + std::to_string(count));
    },
    [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *, uint32_t id) {
        Of(l)->calls.push_back("auto " + std::to_string(id));
        return ZET_TRUE;
    },
    [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *, uint32_t id) {
        Of(l)->calls.push_back("hide " + std::to_string(id));
        return ZET_FALSE; // refused: the member hears 500
    },
    [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *, uint32_t policy) {
        Of(l)->calls.push_back("self " + std::to_string(policy));
    },
    [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *, ZetBool flag) {
        Of(l)->calls.push_back("dynamic " + std::to_string(flag));
    },
    [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *, ZetVector_ZetCmcpRosterEntry *roster) {
        return Of(l)->roster != nullptr ? ZetBool(ZetVector_ZetCmcpRosterEntryAssign(roster, Of(l)->roster) != nullptr)
                                        : ZET_FALSE;
    },
    [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *, ZetVector_ZetUri *selected) {
        return Of(l)->selected != nullptr ? ZetBool(ZetVector_ZetUriAssign(selected, Of(l)->selected) != nullptr)
                                          : ZET_FALSE;
    },
    [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *, ZetVector_ZetCmcpMeshEntry *meshes) {
        return Of(l)->meshes != nullptr ? ZetBool(ZetVector_ZetCmcpMeshEntryAssign(meshes, Of(l)->meshes) != nullptr)
                                        : ZET_FALSE;
    },
    [](ZetCmcpServerMemberListener *l, ZetCmcpServerMemberHandle *, const char *source, const char *destination,
       const char *protocol, const char *content) {
        Of(l)->calls.push_back(std::string("data ") + (source ? source : "-") + " " +
                               (destination ? destination : "-") + " " + protocol + " " + content);
    },
};

// The focus application's subscriber listener: packages the members do not carry get `answer`.
struct OtherPackages {
    ZetCmcpServerSubscriberListener base{&kTable};
    // The default refuses, as for a package nobody knows. A test sets 0 to have a foreign package
    // accepted.
    uint32_t answer = ZET_CMCPSUBSCRIBE_UNKNOWN_PACKAGE;
    std::vector<std::string> calls;
    static OtherPackages *Of(ZetCmcpServerSubscriberListener *l) { return reinterpret_cast<OtherPackages *>(l); }
    static const ZetCmcpServerSubscriberListenerTable kTable;
};
// The first entry decides on a subscribe, the second reports an unsubscribe. Both note the
// subscriber's user part and the package, so a call reads "subscribe a presence sip:conf1@x".
const ZetCmcpServerSubscriberListenerTable OtherPackages::kTable = {
    [](ZetCmcpServerSubscriberListener *l, ZetCmcpServerSubscriberHandle *, const ZetUri *uri, const char *package,
       const ZetVector_ZetString *resources) {
        Of(l)->calls.push_back(std::string("subscribe ") + ZetStringCStr(&uri->user) + " " + package + " " +
                               Describe(resources));
        return Of(l)->answer;
    },
    [](ZetCmcpServerSubscriberListener *l, ZetCmcpServerSubscriberHandle *, const ZetUri *uri, const char *package,
       const ZetVector_ZetString *) {
        Of(l)->calls.push_back(std::string("unsubscribe ") + ZetStringCStr(&uri->user) + " " + package);
    },
};

// A client membership on side 0 against the focus side of side 1, both real, over the fake sessions.
class CmcpFocus : public CmcpSignaling {
  protected:
    // The listeners are set on stacks[1] before a join can arrive. Without them the stack would
    // answer joins and subscribes with 501.
    void SetUp() override {
        CmcpSignaling::SetUp();
        ZetCmcpSignalingStackSetAcceptMembers(&stacks[1], &app.base);
        ZetCmcpSignalingStackSetAcceptSubscribers(&stacks[1], &others.base);
        ZetVector_ZetStringConstructDefault(&resources, allocator);
        ZetVector_ZetStringAddCStr(&resources, "sip:conf1@x", ZET_FALSE);
    }
    // Client objects are closed first, then the reference on the server member is given back, and
    // both happen before the base destructs the stacks. The two helpers do nothing when there is
    // nothing to release.
    void TearDown() override {
        for (ZetCmcpSubscriptionHandle *h : extra) {
            ZetCmcpSubscriptionClose(h);
            ZetProtocolRefRemoveReference(h->reference);
        }
        CloseMembership();
        ReleaseMember();
        ZetVector_ZetStringDestruct(&resources);
        CmcpSignaling::TearDown();
    }
    void MakeMembership(const char *mesh = nullptr) {
        handle = ZetCmcpSignalingStackCreateMembership(&stacks[0], "sip:conf1@x", &sessions[0].handle, &member.base,
                                                       mesh);
        ASSERT_NE(handle, nullptr);
        m = reinterpret_cast<ZetCmcpMembership *>(reinterpret_cast<char *>(handle) -
                                                   offsetof(ZetCmcpMembership, handle));
    }
    // Sets the handle to null, so that it can be called at the start of each loop round and once
    // more in TearDown without releasing twice.
    void CloseMembership() {
        if (handle != nullptr) {
            ZetCmcpMembershipClose(handle);
            ZetProtocolRefRemoveReference(handle->reference);
            handle = nullptr;
        }
    }
    void ReleaseMember() {
        if (app.member != nullptr)
            ZetProtocolRefRemoveReference(app.member->reference);
        app.member = nullptr;
    }
    // Steps back from the handle to the member around it. It needs app.member to be set, so a test
    // has to have had a join first and must not call it after ReleaseMember.
    ZetCmcpServerMember *Server() {
        return reinterpret_cast<ZetCmcpServerMember *>(reinterpret_cast<char *>(app.member) -
                                                       offsetof(ZetCmcpServerMember, handle));
    }
    // Joins, and the focus accepts while deciding.
    void Joined(const char *mesh = nullptr) {
        MakeMembership(mesh);
        app.inJoin = [](ZetCmcpServerMemberHandle *h) { EXPECT_TRUE(ZetCmcpServerMemberAccept(h)); };
        ASSERT_TRUE(ZetCmcpMembershipJoin(handle));
        Carry();
        ASSERT_EQ(m->state, ZET_CMCPMEMBERSHIPSTATE_JOINED);
        ASSERT_EQ(Server()->state, ZET_CMCPSERVERMEMBERSTATE_JOINED);
        // What the member heard while joining moves to joinedWith, and both call lists start
        // empty. Tests can then compare later events without repeating the join.
        joinedWith = std::exchange(member.calls, {});
        app.calls.clear();
    }
    // Log records holding the text.
    size_t Lines(const std::string &text) {
        // Looks for the text anywhere in a formatted log line, which includes the level. That is
        // why a test can count all errors by searching for "ERROR|".
        size_t n = 0;
        for (const std::string &line : log.lines())
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    // A further client subscription on the membership's remote entity.
    ZetCmcpSubscriptionHandle *Subscribe(const char *package, const ZetVector_ZetString *names) {
        // The subscription shares the membership's remote entity and thus its tagged URIs. The
        // focus can then find the member it belongs to by peer and conference.
        ZetCmcpSubscriptionHandle *h =
            ZetCmcpSignalingStackCreateSubscription(&stacks[0], m->dialog.remote, package, names, &subscriber.base);
        EXPECT_NE(h, nullptr);
        extra.push_back(h);
        EXPECT_TRUE(ZetCmcpSubscriptionSubscribe(h));
        Carry();
        return h;
    }
    // Server members the focus side currently keeps. It falls back to 0 when they end, even while
    // the test still holds a reference to one.
    size_t Participants() { return ZetUnordered_ZetString__ZetVoidPtrSize(&stacks[1].participants); }
    // A roster entry "sip:<user>@x" with its display text and, when given, one source.
    void AddEntry(ZetVector_ZetCmcpRosterEntry *list, const std::string &user, const char *display,
                  const ZetSource *source = nullptr) {
        // The uri and the entry are local and are destructed after the push, so the list must be
        // complete by then; a source has to be added to the entry before the entry goes into the
        // list.
        ZetUri uri;
        ASSERT_NE(ZetUriConstructCStr(&uri, ("sip:" + user + "@x").c_str(), allocator), nullptr);
        ZetCmcpRosterEntry entry;
        ASSERT_NE(ZetCmcpRosterEntryConstruct(&entry, &uri, display, allocator), nullptr);
        if (source != nullptr)
            ZetVector_ZetSourcePushBack(&entry.sources, source);
        ZetVector_ZetCmcpRosterEntryPushBack(list, &entry);
        ZetCmcpRosterEntryDestruct(&entry);
        ZetUriDestruct(&uri);
    }

    FocusApp app;
    OtherPackages others;
    Member member;
    Subscriber subscriber;
    ZetVector_ZetString resources;
    ZetCmcpMembershipHandle *handle = nullptr;
    ZetCmcpMembership *m = nullptr;
    std::vector<ZetCmcpSubscriptionHandle *> extra;
    std::vector<std::string> joinedWith; // the member's calls up to Joined()
};

TEST_F(CmcpFocus, JoinIsAcceptedEarlyOrLateAndLeaveEndsBothSides) {
    // Both rounds must end the same way. They differ in whether the application accepts inside its
    // join callback or after the join has been answered, and only the second passes visibly
    // through WAIT_ACCEPT and JOIN_ANSWERED.
    for (bool early : {true, false}) {
        SCOPED_TRACE(early ? "accepted while deciding" : "accepted later");
        CloseMembership();
        ReleaseMember();
        member.calls.clear();
        app.calls.clear();
        MakeMembership();
        if (early)
            app.inJoin = [](ZetCmcpServerMemberHandle *h) { EXPECT_TRUE(ZetCmcpServerMemberAccept(h)); };
        else
            app.inJoin = nullptr;
        ASSERT_TRUE(ZetCmcpMembershipJoin(handle));
        Carry();
        EXPECT_EQ(app.calls, std::vector<std::string>{"join sip:conf1@x -"});
        ASSERT_NE(app.member, nullptr);
        if (!early) {
            EXPECT_EQ(Server()->state, ZET_CMCPSERVERMEMBERSTATE_WAIT_ACCEPT);
            EXPECT_EQ(m->state, ZET_CMCPMEMBERSHIPSTATE_JOIN_ANSWERED);
            EXPECT_TRUE(member.calls.empty());
            EXPECT_TRUE(ZetCmcpServerMemberAccept(app.member));
            EXPECT_FALSE(ZetCmcpServerMemberAccept(app.member)); // only once
            Carry();
        }
        EXPECT_EQ(Server()->state, ZET_CMCPSERVERMEMBERSTATE_JOINED);
        EXPECT_EQ(m->state, ZET_CMCPMEMBERSHIPSTATE_JOINED);
        EXPECT_EQ(member.calls, std::vector<std::string>{"join 0"});
        // The membership's subscriptions found their member.
        EXPECT_NE(Server()->rosterSubscriber, nullptr);
        EXPECT_NE(Server()->selectionSubscriber, nullptr);
        // The membership was made without a mesh id, so it has no mesh subscription and this slot
        // stays empty.
        EXPECT_EQ(Server()->fociSubscriber, nullptr);
        EXPECT_EQ(Participants(), 1u);
        ASSERT_TRUE(ZetCmcpMembershipLeave(handle));
        Carry();
        EXPECT_EQ(member.calls, (std::vector<std::string>{"join 0", "left 1"}));
        EXPECT_EQ(app.calls, (std::vector<std::string>{"join sip:conf1@x -", "terminated 3"}));
        EXPECT_EQ(Server()->state, ZET_CMCPSERVERMEMBERSTATE_TERMINATED);
        EXPECT_EQ(Participants(), 0u);
    }
}

// A second call between the same two sides, over which a peer floods the focus with joins.
class CmcpFocusFlood : public CmcpFocus {
  protected:
    // The second call gets its own pair of sessions, wired crosswise like the fixture's. The
    // different remote URI gives side 0 a remote entity of its own for that call, so the flood
    // does not run over the session the ordinary membership uses.
    void SetUp() override {
        CmcpFocus::SetUp();
        flood[0].peerUri = uris[1];
        flood[1].peerUri = uris[0];
        for (int i = 0; i < 2; ++i)
            flood[i].deliver = [this, i](const std::string &text) {
                ZetCmcpSignalingStackProcessTunneledPacket(&stacks[1 - i], &flood[1 - i].handle, text.data(),
                                                           text.size());
            };
        peer = ZetProtocolStackGetRemoteByTunnel(&stacks[0].protocolStack, "sip:b@x;call=2", &flood[0].handle);
        ASSERT_NE(peer, nullptr);
        remotes.push_back(peer);
    }
    // Carries the flooding call's packets both ways.
    void CarryFlood() {
        // The same repetition as in Carry, over the flooding sessions only and without the
        // switches for rewriting or failing.
        for (bool again = true; again;) {
            again = false;
            for (FakeSession &s : flood)
                while (!s.pending.empty()) {
                    FakeSession::Pending p = s.pending.front();
                    s.pending.erase(s.pending.begin());
                    s.deliver(p.text);
                    p.sent(&s.handle, p.context, ZET_TRUE);
                    again = true;
                }
        }
    }
    // Joins from the peer, each in its own document; the first reply of each answer.
    std::map<std::string, int> Join(uint32_t first, uint32_t count) {
        // Emptied first, so that the counts belong to this batch. The result maps the first three
        // characters of each document's first reply to how often it occurred, for example "200" to
        // the number of joins that were taken.
        raw.clear();
        for (uint32_t i = first; i < first + count; ++i) {
            SendRaw(peer, {{i, 0, ZETCMCPCOMMANDBODY_conferenceJoin}});
            // Carrying after each id divisible by 16 keeps the queue short; the call after the
            // loop delivers the remainder.
            if (i % 16 == 0)
                CarryFlood();
        }
        CarryFlood();
        std::map<std::string, int> codes;
        for (const auto &r : raw)
            ++codes[r.empty() ? "none" : r[0].substr(0, 3)];
        return codes;
    }

    FakeSession flood[2]; // outlive the stacks, whose remotes hold them
    ZetRemoteEntity *peer = nullptr;
};

// Joins beyond the members one session may hold, or beyond all the focus holds, are answered 503 without a
// member; a member over another call still joins.
TEST_F(CmcpFocusFlood, JoinsBeyondTheMemberLimitsAreAnswered503) {
    // The expected numbers are derived from the limit, so the test follows a change of the default
    // as long as it stays below the 2000 joins that are sent.
    const int room = ZET_CMCP_DEFAULT_MAX_MEMBERS_PER_SESSION;
    EXPECT_EQ(Join(1, 2000), (std::map<std::string, int>{{"200", room}, {"503", 2000 - room}}));
    EXPECT_EQ(Participants(), size_t(room));
    // The application was asked exactly once per member that was taken. A join over the limit is
    // turned away before its callback runs.
    EXPECT_EQ(app.calls.size(), size_t(room));
    EXPECT_EQ(Lines("member limit reached"), size_t(2000 - room));
    // FocusApp keeps only the first member it sees. Letting go of the one from the flood makes
    // room for the member that joins next, and Joined inspects that one through Server().
    ReleaseMember();
    app.calls.clear();
    Joined();
    EXPECT_EQ(Participants(), size_t(room + 1));

    // The total holds whatever a session may still take.
    ZetCmcpSignalingStackSetMemberLimits(&stacks[1], room + 1, 2 * room);
    // The total is now room + 1, which is exactly what is held, while a session may have 2 * room.
    // The flooding session is below its own limit, so the refusal comes from the total.
    EXPECT_EQ(Join(3000, 1), (std::map<std::string, int>{{"503", 1}}));
    EXPECT_EQ(raw[0], std::vector<std::string>{"503 3000/-"});
    EXPECT_EQ(Participants(), size_t(room + 1));
}

TEST_F(CmcpFocus, RefusedAndAbandonedJoins) {
    using Action = void (*)(ZetCmcpServerMemberHandle *);
    // For each row: what the application does while it is being asked, what it does afterwards,
    // and what the two sides hear. A plain refusal reaches the member as reason 3. A member that
    // was rejected or closed inside the callback is answered 405, reason 6, even when the callback
    // then allows the join.
    const struct {
        const char *name;
        ZetBool allow;
        Action inJoin;
        Action after; // once the join is answered
        std::vector<std::string> member;
        std::vector<std::string> app;
    } cases[] = {
        {"refused: 403", ZET_FALSE, nullptr, nullptr, {"join 3"}, {"join sip:conf1@x -"}},
        {"rejected while deciding, then refused: 405",
         ZET_FALSE,
         [](ZetCmcpServerMemberHandle *h) { EXPECT_TRUE(ZetCmcpServerMemberReject(h)); },
         nullptr,
         {"join 6"},
         {"join sip:conf1@x -"}},
        {"closed while deciding, then allowed: 405",
         ZET_TRUE,
         [](ZetCmcpServerMemberHandle *h) { EXPECT_TRUE(ZetCmcpServerMemberClose(h)); },
         nullptr,
         {"join 6"},
         {"join sip:conf1@x -", "terminated 5"}},
        {"rejected while waiting: conferenceReject",
         ZET_TRUE,
         nullptr,
         [](ZetCmcpServerMemberHandle *h) { EXPECT_TRUE(ZetCmcpServerMemberReject(h)); },
         {"join 3"},
         {"join sip:conf1@x -"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts afresh. ReleaseMember is needed because the application would
        // otherwise keep the member of the previous round and the checks below would look at the
        // wrong one.
        CloseMembership();
        ReleaseMember();
        member.calls.clear();
        app.calls.clear();
        app.allow = c.allow;
        app.inJoin = c.inJoin;
        MakeMembership();
        ASSERT_TRUE(ZetCmcpMembershipJoin(handle));
        Carry();
        if (c.after != nullptr) {
            c.after(app.member);
            Carry();
        }
        EXPECT_EQ(member.calls, c.member);
        EXPECT_EQ(app.calls, c.app);
        EXPECT_EQ(m->state, ZET_CMCPMEMBERSHIPSTATE_TERMINATED);
        EXPECT_EQ(Server()->state, ZET_CMCPSERVERMEMBERSTATE_TERMINATED);
        EXPECT_EQ(Participants(), 0u);
        // A member that has ended cannot be revived by a late accept.
        EXPECT_FALSE(ZetCmcpServerMemberAccept(app.member));
    }
}

TEST_F(CmcpFocus, AnAcceptTheMemberNoLongerKnowsEndsTheMember) {
    MakeMembership();
    ASSERT_TRUE(ZetCmcpMembershipJoin(handle));
    Carry();
    // The client has gone, but the server member still waits for its application. The accept is
    // sent, comes back as an unknown dialog, and that ends the member with reason 3, the same as
    // for a leave.
    CloseMembership(); // its dialog is gone before the accept arrives
    ASSERT_TRUE(ZetCmcpServerMemberAccept(app.member));
    Carry();
    EXPECT_EQ(app.calls, (std::vector<std::string>{"join sip:conf1@x -", "terminated 3"}));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Received UnknownDialog sip:a@x" +
                                                std::string(ZetStringCStr(&Server()->dialog.remote->remoteUri))
                                                    .substr(7)),
              1u);
    EXPECT_EQ(Participants(), 0u);
}

TEST_F(CmcpFocus, RequestsOfAJoinedMemberReachTheApplication) {
    Joined();
    // A leave naming another conference is refused and changes nothing; so is a second join.
    static std::vector<int32_t> results;
    // Sends over the membership's own dialog, past the checks of the membership functions, which
    // would not produce these commands in this state. The callback captures nothing, hence the
    // static list of results.
    const auto send = [&](const ZetCmcpCommandBody &body) {
        EXPECT_NE(ZetCmcpDialogSendCommand(&m->dialog, &body,
                                           [](ZetCmcpDialog *, const ZetCmcpReply *r, ZetTransaction *, ZetBool) {
                                               results.push_back(r != nullptr ? r->result : -1);
                                           }),
                  nullptr);
        Carry();
    };
    results.clear();
    ZetCmcpCommandBody leave;
    ZetCmcpCommandBodyConstructDefault(&leave, allocator);
    ZetCmcpConferenceLeave other;
    ZetCmcpConferenceLeaveConstructCStr(&other, "sip:other@x", allocator);
    ZetCmcpCommandBodySetConferenceLeave(&leave, &other);
    ZetCmcpConferenceLeaveDestruct(&other);
    send(leave);
    ZetCmcpCommandBodyDestruct(&leave);
    ZetCmcpCommandBody join = Body(ZETCMCPCOMMANDBODY_conferenceJoin);
    send(join);
    ZetCmcpCommandBodyDestruct(&join);
    // 460 for a leave that names another conference, 407 for a join in a state that does not take
    // one. The member stays joined after both.
    EXPECT_EQ(results, (std::vector<int32_t>{460, 407}));
    EXPECT_EQ(Server()->state, ZET_CMCPSERVERMEMBERSTATE_JOINED);
    // Show requests, selections and generic data.
    ZetShowParams params{};
    params.presence = ZET_SHOW_PARAMS_FRAMES_PER_SEC;
    params.framesPerSec = 15;
    ZetShowParams generation{};
    generation.presence = ZET_SHOW_PARAMS_BANDWIDTH;
    generation.bandwidth = 512;
    const ZetShowParams generationParams[] = {generation, generation};
    const uint32_t ids[] = {0, 2};
    EXPECT_TRUE(ZetCmcpMembershipShowSource(handle, 4, &params));
    EXPECT_TRUE(ZetCmcpMembershipShowSource(handle, 5, nullptr));
    EXPECT_TRUE(ZetCmcpMembershipAutoSource(handle, 6));
    EXPECT_TRUE(ZetCmcpMembershipHideSource(handle, 7));
    EXPECT_TRUE(ZetCmcpMembershipSetDynamicAudio(handle, 3));
    // Two generations are requested with the full table, so the application receives 96 entries of
    // which ids 0 and 2 are on, each with bandwidth 512.
    EXPECT_TRUE(ZetCmcpMembershipSetGenerations(handle, ids, nullptr, ZET_TRUE, generationParams, 2, ZET_TRUE));
    EXPECT_TRUE(ZetCmcpMembershipSetSelfViewPolicy(handle, 7));
    EXPECT_TRUE(ZetCmcpMembershipSetDynamicViewPolicy(handle, ZET_TRUE));
    EXPECT_TRUE(ZetCmcpMembershipSendGenericData(handle, "sip:s@x", nullptr, "Camera", "<x>pan</x>"));
    Carry();
    EXPECT_EQ(app.calls, (std::vector<std::string>{"show 4 fps 15", "show 5 fps -", "auto 6", "hide 7", "audio 3",
                                                   "generations 0/512 2/512 of 96", "self 0", "dynamic 1",
                                                   "data sip:s@x - Camera <x>pan</x>"}));
    // The refused hide is answered 500 (logged as sent and as received); no other request fails.
    EXPECT_EQ(Lines("<conferenceShow>: Misc. server error"), 2u);
    // Three requests failed, the 460, the 407 and the refused hide, and each is logged by the side
    // that sends the response and by the side that receives it: 3 * 2 = 6.
    EXPECT_EQ(Lines("ERROR|"), 6u); // with the 460 and the 407 above
    // Generic data from the focus, then the focus's leave ends the membership.
    EXPECT_TRUE(ZetCmcpServerMemberSendGenericData(app.member, nullptr, "sip:d@x", "Camera", "stop"));
    Carry();
    EXPECT_TRUE(ZetCmcpServerMemberLeave(app.member));
    EXPECT_FALSE(ZetCmcpServerMemberLeave(app.member));
    Carry();
    EXPECT_FALSE(ZetCmcpServerMemberSendGenericData(app.member, nullptr, nullptr, "Camera", "late"));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Could not send data <late> - server member not in joined state"), 1u);
    EXPECT_EQ(member.calls, (std::vector<std::string>{"data - sip:d@x Camera stop", "terminated 2"}));
    // Leaving does not finish the member for the application; it still has to close it and is then
    // told "terminated 5". The participant is gone after that.
    EXPECT_TRUE(ZetCmcpServerMemberClose(app.member));
    EXPECT_EQ(app.calls.back(), "terminated 5");
    EXPECT_EQ(Participants(), 0u);
}

TEST_F(CmcpFocus, SubscribesFindTheirMemberByPackageInAnyCase) {
    Joined("mesh1");
    EXPECT_NE(Server()->fociSubscriber, nullptr);
    EXPECT_STREQ(ZetCmcpServerMemberGetMeshId(app.member), "mesh1");
    ZetVector_ZetString two;
    ZetVector_ZetStringConstructCopy(&two, &resources);
    ZetVector_ZetStringAddCStr(&two, "sip:conf2@x", ZET_FALSE);
    ZetVector_ZetString otherConference;
    ZetVector_ZetStringConstructDefault(&otherConference, allocator);
    ZetVector_ZetStringAddCStr(&otherConference, "sip:conf2@x", ZET_FALSE);
    // The names are matched without regard to case. A slot is a pointer to the member field that
    // the new subscription has to end up in, and a failure text stands in the rows that are
    // refused.
    const struct {
        const char *package;
        const ZetVector_ZetString *names;
        ZetCmcpServerSubscriberHandle *ZetCmcpServerMember::*slot; // the member's subscriber it becomes, if any
        const char *failure;                                        // nullptr: accepted
    } cases[] = {
        {"PARTICIPANT", &resources, &ZetCmcpServerMember::rosterSubscriber, nullptr},
        {"SelectedParticipant", &resources, &ZetCmcpServerMember::selectionSubscriber, nullptr},
        {"selectedparticipant", &resources, &ZetCmcpServerMember::selectionSubscriber, nullptr},
        {"Mesh", &resources, &ZetCmcpServerMember::fociSubscriber, nullptr},
        {"presence", &resources, nullptr, "failed 4"},           // the subscriber listener does not know it: 470
        {"participant", &otherConference, nullptr, "failed 5"}, // no such member: 472
        {"participant", &two, nullptr, "failed 7"},             // one resource only: 400
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.package);
        subscriber.calls.clear();
        ZetCmcpSubscriptionHandle *h = Subscribe(c.package, c.names);
        auto *client = reinterpret_cast<ZetCmcpSubscription *>(reinterpret_cast<char *>(h) -
                                                               offsetof(ZetCmcpSubscription, handle));
        if (c.failure != nullptr) {
            EXPECT_EQ(subscriber.calls, std::vector<std::string>{c.failure});
            continue;
        }
        EXPECT_TRUE(subscriber.calls.empty());
        EXPECT_EQ(client->state, ZET_CMCPSUBSCRIPTIONSTATE_SUBSCRIBED);
        // The member's subscriber for that package now answers to this subscription.
        ZetCmcpServerSubscriberHandle *server = Server()->*(c.slot);
        ASSERT_NE(server, nullptr);
        // The slot was already filled by the membership's own subscription or by an earlier row.
        // Comparing the dialog ids shows that the newest subscription has taken it over.
        EXPECT_EQ(reinterpret_cast<ZetCmcpServerSubscriber *>(reinterpret_cast<char *>(server) -
                                                              offsetof(ZetCmcpServerSubscriber, handle))
                      ->dialog.remoteId,
                  client->dialog.localId);
    }
    // Packages the members do not carry go to the subscriber listener, whose answer stands; it hears the
    // unsubscribe of what it accepted.
    EXPECT_EQ(others.calls, std::vector<std::string>{"subscribe a presence sip:conf1@x"});
    // An answer of 1 becomes reason 3 at the subscriber, and an answer of 0 accepts, so the
    // subscriber hears nothing. The accepting round comes last because its subscription is ended
    // below through extra.back().
    for (const auto &[given, call] : std::vector<std::pair<uint32_t, std::string>>{{1, "failed 3"}, {0, ""}}) {
        subscriber.calls.clear();
        others.answer = given;
        Subscribe("presence", &resources);
        EXPECT_EQ(subscriber.calls, call.empty() ? std::vector<std::string>{} : std::vector<std::string>{call});
    }
    ASSERT_TRUE(ZetCmcpSubscriptionUnsubscribe(extra.back()));
    Carry();
    EXPECT_EQ(subscriber.calls, std::vector<std::string>{"unsubscribed 1"});
    EXPECT_EQ(others.calls.back(), "unsubscribe a presence");
    // One subscribe from the table, two from the loop and one unsubscribe. The refused
    // subscriptions did not cause an unsubscribe.
    EXPECT_EQ(others.calls.size(), 4u);
    ZetVector_ZetStringDestruct(&otherConference);
    ZetVector_ZetStringDestruct(&two);
}

TEST_F(CmcpFocus, RostersAndSelectionsReachTheMemberInOrder) {
    ZetVector_ZetCmcpRosterEntry roster, joined, updated, big;
    for (auto *v : {&roster, &joined, &updated, &big})
        ZetVector_ZetCmcpRosterEntryConstructDefault(v, allocator);
    // The one source with all its parts set. Comparing its text at the far end shows that type,
    // id, name, switch, secondary id and property survive both the package document and the
    // parsing.
    ZetSource camera;
    ZetSourceConstruct(&camera, ZET_MEDIA_TYPE_VIDEO, 1, allocator);
    ZetStringAssignCStr(&camera.name, "cam");
    camera.enabled = ZET_TRUE;
    camera.secondaryId = 7;
    camera.secondaryIdPresent = ZET_TRUE;
    ZetProperty property;
    ZetPropertyConstruct(&property, "res", "hd", allocator);
    ZetVector_ZetPropertyPushBack(&camera.properties, &property);
    ZetPropertyDestruct(&property);
    AddEntry(&roster, "alice", "Alice", &camera);
    AddEntry(&roster, "bob", "Bob");
    AddEntry(&joined, "carol", "Carol");
    AddEntry(&updated, "bob", "Bobby");
    std::string expected;
    // A roster of 500 entries makes one large notify. The expected text is built alongside in the
    // format of Describe, "p0/P0 p1/P1" and so on, so order and completeness are both checked.
    for (int i = 0; i < 500; ++i) {
        AddEntry(&big, "p" + std::to_string(i), ("P" + std::to_string(i)).c_str());
        expected += (i > 0 ? " p" : "p") + std::to_string(i) + "/P" + std::to_string(i);
    }
    ZetVector_ZetUri left, selected;
    ZetVector_ZetUriConstructDefault(&left, allocator);
    ZetVector_ZetUriConstructDefault(&selected, allocator);
    ZetVector_ZetUriPushBack(&left, &roster.begin[0].uri);
    ZetVector_ZetUriPushBack(&selected, &roster.begin[1].uri);
    ZetVector_ZetUriPushBack(&selected, &joined.begin[0].uri);
    // Set before Joined, because the focus asks for the current lists when the member's
    // subscriptions arrive.
    app.roster = &roster;
    app.selected = &selected;
    // The current roster and selection come with the subscriptions.
    Joined();
    EXPECT_EQ(joinedWith, (std::vector<std::string>{"join 0", "roster alice/Alice{video 1 cam on #7 res=hd} bob/Bob",
                                                    "selected 2 bob"}));
    // Already sent on subscribing: the same roster again is not sent.
    ASSERT_TRUE(ZetCmcpServerMemberNotifyRoster(app.member, &roster));
    Carry();
    EXPECT_TRUE(member.calls.empty());
    EXPECT_EQ(Lines("/participant: repeated notify: <"), 1u);
    // Four notifications are issued before anything is carried, and two lead to an event: the
    // change and then the big roster. The unchanged selection and the change with three null lists
    // return true as well, but nothing is sent for them.
    ASSERT_TRUE(ZetCmcpServerMemberNotifyRosterChange(app.member, &joined, &updated, &left));
    ASSERT_TRUE(ZetCmcpServerMemberNotifySelectedParticipants(app.member, &selected)); // unchanged: not sent
    ASSERT_TRUE(ZetCmcpServerMemberNotifyRoster(app.member, &big));
    ASSERT_TRUE(ZetCmcpServerMemberNotifyRosterChange(app.member, nullptr, nullptr, nullptr)); // nothing to send
    Carry();
    ASSERT_EQ(member.calls.size(), 2u);
    EXPECT_EQ(member.calls[0], "change carol/Carol | bob/Bobby | alice");
    EXPECT_EQ(member.calls[1], "roster " + expected);
    // The lists were still needed by the application's getters and by the calls above, so they are
    // destructed only now, when no more notifications follow.
    ZetSourceDestruct(&camera);
    ZetVector_ZetUriDestruct(&selected);
    ZetVector_ZetUriDestruct(&left);
    for (auto *v : {&roster, &joined, &updated, &big})
        ZetVector_ZetCmcpRosterEntryDestruct(v);
}

TEST_F(CmcpFocus, MeshesReachAMemberWithAMeshId) {
    ZetVector_ZetCmcpMeshEntry meshes, updated;
    ZetVector_ZetCmcpMeshEntryConstructDefault(&meshes, allocator);
    ZetVector_ZetCmcpMeshEntryConstructDefault(&updated, allocator);
    ZetCmcpMeshEntry mesh;
    ZetCmcpMeshEntryConstruct(&mesh, "m1", allocator);
    ZetStringAssignCStr(&mesh.gateway, "sip:gw@x");
    // The flags say which parts of a mesh are given. They are set next to the values, since a
    // filled field without its flag would not count as present.
    mesh.gatewayPresent = 1;
    ZetCmcpMeshFocus focus;
    ZetCmcpMeshFocusConstruct(&focus, "sip:f1@x", "F1", allocator);
    ZetVector_ZetStringAddCStr(&focus.addresses, "sip:f1@a", ZET_FALSE);
    ZetVector_ZetCmcpMeshFocusPushBack(&mesh.foci, &focus);
    mesh.fociPresent = 1;
    ZetVector_ZetCmcpMeshEntryPushBack(&meshes, &mesh);
    // An update: the focus left, another joined.
    ZetStringAssignCStr(&focus.id, "sip:f2@x");
    // The same mesh object is reused for the update after the first version has been pushed. The
    // focus keeps its display text F1 and its address and changes only the id, which is why the
    // expected update shows "sip:f2@x:F1:sip:f1@a".
    ZetVector_ZetCmcpMeshFocusClear(&mesh.foci);
    ZetVector_ZetCmcpMeshFocusPushBack(&mesh.foci, &focus);
    ZetVector_ZetStringAddCStr(&mesh.removedFoci, "sip:f1@x", ZET_FALSE);
    mesh.removedFociPresent = 1;
    mesh.gatewayPresent = 0;
    ZetVector_ZetCmcpMeshEntryPushBack(&updated, &mesh);
    ZetVector_ZetString removed;
    ZetVector_ZetStringConstructDefault(&removed, allocator);
    ZetVector_ZetStringAddCStr(&removed, "m0", ZET_FALSE);
    app.meshes = &meshes;
    Joined("mesh1");
    EXPECT_EQ(joinedWith, (std::vector<std::string>{"join 0", "meshes m1@sip:gw@x[sip:f1@x:F1:sip:f1@a]"}));
    // The first call carries an added, an updated and a removed mesh in one document. The second
    // one has nothing in it and causes no event, as the single expected entry shows.
    ASSERT_TRUE(ZetCmcpServerMemberNotifyConferenceFoci(app.member, &meshes, &updated, &removed));
    ASSERT_TRUE(ZetCmcpServerMemberNotifyConferenceFoci(app.member, nullptr, nullptr, nullptr)); // nothing changed
    Carry();
    EXPECT_EQ(member.calls, std::vector<std::string>{"mesh change m1@sip:gw@x[sip:f1@x:F1:sip:f1@a] | "
                                                     "m1[sip:f2@x:F1:sip:f1@a]-sip:f1@x | m0"});
    ZetVector_ZetStringDestruct(&removed);
    ZetCmcpMeshFocusDestruct(&focus);
    ZetCmcpMeshEntryDestruct(&mesh);
    ZetVector_ZetCmcpMeshEntryDestruct(&updated);
    ZetVector_ZetCmcpMeshEntryDestruct(&meshes);
}

TEST_F(CmcpFocus, NotificationsAreValidPackageDocuments) {
    ZetVector_ZetCmcpRosterEntry roster;
    ZetVector_ZetCmcpRosterEntryConstructDefault(&roster, allocator);
    ZetSource camera;
    ZetSourceConstruct(&camera, ZET_MEDIA_TYPE_VIDEO, 1, allocator);
    // The ampersand, the angle brackets and the quotes in the display name below need escaping. A
    // writer that copied them as they are would produce a document that xmllint refuses.
    ZetStringAssignCStr(&camera.name, "cam & <mic>");
    camera.enabled = ZET_TRUE;
    ZetProperty property;
    ZetPropertyConstruct(&property, "res", "hd", allocator);
    ZetVector_ZetPropertyPushBack(&camera.properties, &property);
    ZetPropertyDestruct(&property);
    AddEntry(&roster, "alice", "Alice \"A\"", &camera);
    AddEntry(&roster, "bob", "Bob");
    ZetSourceDestruct(&camera);
    ZetVector_ZetUri left;
    ZetVector_ZetUriConstructDefault(&left, allocator);
    ZetVector_ZetUriPushBack(&left, &roster.begin[1].uri);
    app.roster = &roster;
    // One list serves two purposes: bob is the current selection here and the participant who left
    // in the change further down.
    app.selected = &left;
    Joined("mesh1");
    // Raw subscriptions take over the three packages and keep each document as it arrived.
    for (const char *package : {"participant", "selectedParticipant"})
        Subscribe(package, &resources);
    ASSERT_TRUE(ZetCmcpServerMemberNotifyRosterChange(app.member, &roster, &roster, &left));
    Carry();
    // Two participant documents are expected, the full roster sent on subscribing and the change,
    // and one selection. The prefix also tells the packages apart, since the recorded calls of
    // both subscriptions are in one list.
    const struct {
        const char *prefix;
        const char *schema;
        size_t count;
    } packages[] = {{"notify sip:conf1@x <content version=\"4\" status=", "ZetPartPkg", 2},
                    {"notify sip:conf1@x <content version=\"2\">", "ZetSelPartPkg", 1}};
    for (const auto &p : packages) {
        SCOPED_TRACE(p.schema);
        std::vector<std::string> documents;
        for (const std::string &call : subscriber.calls)
            if (call.rfind(p.prefix, 0) == 0) {
                // Qualify the root (its children are unqualified by the schema) and validate as written.
                std::string text = call.substr(std::string("notify sip:conf1@x ").size());
                // The 8 characters replaced are "<content", and the attributes after it stay as
                // they were written. The closing tag is searched from the end, where the root's
                // own tag stands, and its 10 characters are replaced to match.
                text.replace(0, 8, std::string("<z:content xmlns:z=\"http://norvu.example/ns/") +
                                       (p.schema == std::string("ZetPartPkg") ? "ZetParticipantPackage.xsd\""
                                                                               : "ZetSelectedParticipantPackage.xsd\""));
                text.replace(text.rfind("</content>"), 10, "</z:content>");
                documents.push_back(text);
            }
        // Checked before the tool runs, because a wrong prefix would otherwise leave an empty list
        // and a validation that proves nothing.
        EXPECT_EQ(documents.size(), p.count);
        const auto lint = ZetRunToolOnDocuments(
            documents, std::string("xmllint --noout --schema ") + ZET_GENERATED_DIR "/" + p.schema + "Compact.xsd");
        EXPECT_EQ(lint.first, 0) << lint.second;
    }
    ZetVector_ZetUriDestruct(&left);
    ZetVector_ZetCmcpRosterEntryDestruct(&roster);
}

} // namespace
