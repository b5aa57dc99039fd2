// The CMCP signalling stack and its dialogs. Documents are written compact
// and unqualified, version 5; every traced document passes the redaction of
// secrets. A command reaches a dialog only from the dialog's own remote entity
// and, once known, the dialog's own peer id.
#include "Cmcp/ZetCmcpSignaling.h"

#include <cinttypes>
#include <cstring>

#include "Cmcp/ZetCmcpDocuments.h"
#include "Cmcp/ZetCmcpServerMember.h"
#include "Os/ZetInit.h"
#include "Os/ZetNamedLogCategory.h"
#include "Os/ZetRandom.h"
#include "ProtocolStack/ZetDocumentExchange.h"

namespace {

using Dialogs = ZetUnordered_ZetUint__ZetVoidPtr;
using DialogNode = ZetUnorderedNode_ZetUint__ZetVoidPtr;

constexpr uint32_t kResultOk = 200;
constexpr uint32_t kResultUnknownDialog = 404;
constexpr uint32_t kResultNotImplemented = 501;
constexpr uint32_t kResultOutOfResources = 503;
constexpr ZetSizeT kKindPrefix = 19; // "ZETCMCPCOMMANDBODY_"
constexpr ZetSizeT kInitialBuckets = 16;
constexpr const char *kProtocol = "CMCP";

int32_t gInitCount = 0;
ZetLogCategory gCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gMemberCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gSubscriberCategory = ZET_LOG_CATEGORY_INVALID;

// All three are registered before the result is judged; one invalid category makes the whole step
// fail.
ZetBool RegisterCategories(void) {
    gMemberCategory = ZetLogRegisterCategory("ZetCmcpServerMember", "Cmcp Server Member");
    gCategory = ZetLogRegisterCategory("ZetCmcpSignaling", "CMCP Signaling Stack");
    gSubscriberCategory = ZetLogRegisterCategory("ZetCmcpServerSubscriber", "CMCP Server Subscriber");
    return gCategory != ZET_LOG_CATEGORY_INVALID && gMemberCategory != ZET_LOG_CATEGORY_INVALID &&
                   gSubscriberCategory != ZET_LOG_CATEGORY_INVALID
               ? ZET_TRUE
               : ZET_FALSE;
}

constexpr ZetInitTableEntry kInitTable[] = {
    {ZetProtocolStackInitialize, ZetProtocolStackUninitialize},
    {RegisterCategories, nullptr},
};

ZetLogCategory CmcpSignalingLog() {
    return gCategory;
}

// Cuts the prefix for the logs: "ZETCMCPCOMMANDBODY_subscribe" becomes "subscribe". A name of 19
// characters or fewer comes back whole, so the pointer does not move past its end.
const char *KindName(uint32_t kind) {
    const char *name = ZetCmcpCommandBodyTypeToString(kind);
    return strlen(name) > kKindPrefix ? name + kKindPrefix : name;
}

// The id serves as its own hash; ids are handed out one after another, so they differ without
// further mixing.
uint32_t HashId(const ZetUint *id) {
    return *id;
}

using PendingNode = ZetListNode_ZetVoidPtr;

// Per command sent on a dialog, listed in the stack while in flight. Its owner
// reference is held until the answer is handled, unless the dialog is removed
// first: then `dialog` is cleared and the reference given back at once.
struct CommandContext {
    ZetCmcpSignalingStack *stack;
    ZetCmcpDialog *dialog; // null once detached
    // Compared by ZetCmcpSignalingStackRemoveDialog to find the commands of the dialog being
    // removed.
    uint32_t dialogId;
    uint32_t kind;
    // May be null; the answer is then at most logged.
    ZetCmcpDialogResponseCallback callback;
    // The context's own place in the stack's list, so ClaimContext can erase it without a search.
    PendingNode *node;
};

// Takes the context off the stack's list; the dialog it still answers to, or null.
ZetCmcpDialog *ClaimContext(CommandContext *context) {
    // The lock makes this and ZetCmcpSignalingStackRemoveDialog take turns, and whichever comes
    // first gives the owner's reference back. A non-null result hands that duty to the caller, who
    // has to free the context in either case.
    ZetCmcpSignalingStack *stack = context->stack;
    ZetMutexGuard hold(&stack->lock);
    ZetList_ZetVoidPtrErase(&stack->pendingCommands, context->node);
    return context->dialog;
}

// One per remote entity: the session through which the peer is reached.
struct TunnelSender {
    // Must stay the first field: the tunnel functions and ZetCmcpSignalingStackSessionOf cast a
    // ZetRemoteTunnel pointer straight to TunnelSender.
    ZetRemoteTunnel table;
    ZetCmcpSessionHandle *session; // one reference held
    ZetRemoteEntity *remote;
    ZetAllocator *allocator;
};

// Travels from TunnelSend to OnSent, one per packet, and comes from the sender's allocator.
struct SendContext {
    TunnelSender *sender;
    ZetVector<ZetTransactionPtr> *sent;
};

// Everything needed is read out before the context is freed. The sender is not touched after the
// notification, which gives back a reference on the remote the tunnel belongs to.
void OnSent(ZetCmcpSessionHandle *, void *data, ZetBool success) {
    auto *context = static_cast<SendContext *>(data);
    ZetRemoteEntity *remote = context->sender->remote;
    ZetAllocator *allocator = context->sender->allocator;
    ZetVector<ZetTransactionPtr> *sent = context->sent;
    ZetAllocatorDeallocate(allocator, context, sizeof(SendContext));
    // Gives back the transactions and the remote reference the send carried.
    ZetRemoteEntityNotifyTransactionsSent(remote, success, sent);
}

// Runs under the remote's lock; the stack-level reference it needs came with
// the call (taken before that lock), so nothing here takes the stack's lock.
ZetBool TunnelSend(ZetRemoteTunnel *tunnel, const char *text, ZetSizeT length, ZetVector<ZetTransactionPtr> *sent) {
    auto *sender = reinterpret_cast<TunnelSender *>(tunnel);
    auto *context = static_cast<SendContext *>(ZetAllocatorAllocate(sender->allocator, sizeof(SendContext)));
    if (context == nullptr)
        return ZET_FALSE;
    *context = SendContext{sender, sent};
    ZetCmcpSessionHandle *session = sender->session;
    // On true the context belongs to OnSent, which frees it, so it must not be touched here again.
    // On false it is freed here, which relies on the session not calling OnSent for a send it
    // refused.
    if (!session->operations->sendGenericCommandWithResult(session, kProtocol, text, length, OnSent, context)) {
        ZetAllocatorDeallocate(sender->allocator, context, sizeof(SendContext));
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void TunnelDestroy(ZetRemoteTunnel *tunnel) {
    auto *sender = reinterpret_cast<TunnelSender *>(tunnel);
    ZetProtocolRefRemoveReference(sender->session->reference);
    ZetAllocatorDeallocate(sender->allocator, sender, sizeof(TunnelSender));
}

constexpr ZetRemoteTunnelPlugIn kTunnelTable = {TunnelSend, TunnelDestroy};

// The context has to be a session handle; without one no tunnel is made. The session's reference
// is taken after the allocation has succeeded, so the failure paths have nothing to give back, and
// TunnelDestroy releases it.
ZetRemoteTunnel *MakeTunnel(ZetRemoteEntity *remote, void *context, ZetAllocator *allocator) {
    auto *session = static_cast<ZetCmcpSessionHandle *>(context);
    if (session == nullptr)
        return nullptr;
    auto *sender = static_cast<TunnelSender *>(ZetAllocatorAllocate(allocator, sizeof(TunnelSender)));
    if (sender == nullptr)
        return nullptr;
    *sender = TunnelSender{&kTunnelTable, session, remote, allocator};
    ZetProtocolRefAddReference(session->reference);
    return &sender->table;
}

// A reply with the dialog id and result; false when it cannot be built.
bool MakeReply(ZetCmcpReply *reply, uint32_t local, const uint32_t *remote, uint32_t result, ZetAllocator *allocator) {
    if (ZetCmcpReplyConstructDefault(reply, allocator) == nullptr)
        return false;
    // The ids are written from the peer's side: a command from its dialog 7 to our dialog 100 is
    // answered with local 7 and remote 100.
    reply->headerInfo.dialogId.local = local;
    if (remote != nullptr) {
        reply->headerInfo.dialogId.remote = *remote;
        // Bit 0x1 marks the remote id as present; ProcessCommand tests the same bit on incoming
        // commands.
        reply->headerInfo.dialogId.presence |= 0x1u;
    }
    reply->result = static_cast<int32_t>(result);
    return true;
}

// True when one more server member through the remote's session stays within the limits.
bool MemberRoom(ZetCmcpSignalingStack *stack, ZetRemoteEntity *remote) {
    const ZetCmcpSessionHandle *session = ZetCmcpSignalingStackSessionOf(remote);
    ZetMutexGuard hold(&stack->lock);
    // The limit itself already counts as full: with maxMembers 2 and two participants the third
    // join is refused. A limit of 0 refuses every join.
    if (ZetUnordered_ZetString__ZetVoidPtrSize(&stack->participants) >= stack->maxMembers)
        return false;
    uint32_t through = 0;
    // The map is not keyed by session, so the members of this one are counted by walking all of it
    // and comparing session handles by address.
    for (auto *n = ZetUnordered_ZetString__ZetVoidPtrBegin(&stack->participants);
         n != ZetUnordered_ZetString__ZetVoidPtrEnd(&stack->participants); n = n->next)
        if (ZetCmcpSignalingStackSessionOf(static_cast<ZetCmcpServerMember *>(n->value.second)->dialog.remote) ==
            session)
            ++through;
    return through < stack->maxMembersPerSession;
}

// One command: appends exactly one reply; true when its result is 200.
bool ProcessCommand(ZetCmcpSignalingStack *stack, const char *from, ZetRemoteEntity *remote,
                    const ZetCmcpCommand *command, ZetVector<ZetCmcpReply> *replies) {
    // The header is written from the sender's side: local is its own dialog, remote names ours.
    const ZetProtocolDialogId &id = command->headerInfo.dialogId;
    const uint32_t sender = id.local;
    const bool named = (id.presence & 0x1u) != 0;
    // Stays in force for a dialog id that is not found or not accepted, and for a command that
    // names no dialog and does not open one.
    uint32_t result = kResultUnknownDialog;
    ZetCmcpDialog *dialog = nullptr;
    if (named) {
        // The lookup adds a reference. It goes back at once when the dialog is refused, otherwise
        // after the command has run.
        dialog = ZetCmcpSignalingStackFindDialog(stack, id.remote);
        bool accepted = false;
        if (dialog != nullptr && dialog->remote == remote) {
            ZetMutexGuard hold(&stack->lock);
            // A dialog whose peer id is still unknown takes it from the first command. After a
            // command with local 7, one with local 8 is refused.
            if (dialog->remoteId == 0)
                dialog->remoteId = sender;
            accepted = dialog->remoteId == sender;
        }
        if (!accepted && dialog != nullptr) {
            // A dialog of another remote or another peer id is answered 404, just like one that
            // does not exist.
            ZetProtocolRefRemoveReference(dialog->ownerRef);
            dialog = nullptr;
        }
    } else if (command->body.kind == ZETCMCPCOMMANDBODY_conferenceJoin ||
               command->body.kind == ZETCMCPCOMMANDBODY_subscribe) {
        const bool join = command->body.kind == ZETCMCPCOMMANDBODY_conferenceJoin;
        void *listener;
        {
            ZetMutexGuard hold(&stack->lock);
            listener = join ? stack->memberListener : stack->subscriberListener;
        }
        // Without a listener the command gets 501 and no dialog is made. For a subscribe this
        // holds for the members' packages too, although OnSubscribe asks the listener only about
        // other packages.
        if (listener == nullptr) {
            result = kResultNotImplemented;
        } else if (join && !MemberRoom(stack, remote)) {
            result = kResultOutOfResources;
            ZET_LOG_ERROR(CmcpSignalingLog(), "Refused conferenceJoin from %s: member limit reached",
                          ZetStringCStr(&remote->remoteUri));
        } else {
            dialog = join ? ZetCmcpSignalingStackCreateServerMember(stack, remote)
                          : ZetCmcpSignalingStackCreateServerSubscriber(stack, remote);
        }
        if (dialog != nullptr) {
            // The dialog is already registered, so its peer id is written under the lock. It has
            // to be there before processCommand, since a command sent from inside that call needs
            // it.
            ZetMutexGuard hold(&stack->lock);
            dialog->remoteId = sender;
        }
    }
    ZetCmcpReply reply;
    bool ok;
    if (dialog != nullptr) {
        // The reply starts at 200 and the dialog's handler overwrites the result to refuse. When
        // no reply can be built the command is not run, as its result would have nowhere to go.
        ok = MakeReply(&reply, dialog->remoteId, &dialog->localId, kResultOk, stack->allocator);
        if (ok)
            dialog->processCommand(dialog, from, command, &reply);
        // This reference came from the lookup or the creation. The dialog may be gone after it, so
        // from here on only the reply is read.
        ZetProtocolRefRemoveReference(dialog->ownerRef);
    } else {
        ok = MakeReply(&reply, sender, named ? &id.remote : nullptr, result, stack->allocator);
    }
    if (!ok)
        return false;
    const bool done = reply.result == static_cast<int32_t>(kResultOk);
    if (!ZetContainers::VectorPushBack(replies, &reply))
        ZET_LOG_ERROR(CmcpSignalingLog(), "Could not keep the reply to %s", KindName(command->body.kind));
    ZetCmcpReplyDestruct(&reply);
    return done;
}

// The command's own header with the result, appended to the replies.
void AppendRefusal(ZetAllocator *allocator, const ZetCmcpCommand *command, uint32_t result,
                   ZetVector<ZetCmcpReply> *replies) {
    const ZetProtocolDialogId &id = command->headerInfo.dialogId;
    ZetCmcpReply reply;
    // No dialog is looked up or made for a refusal; when the reply cannot be built, nothing is
    // appended.
    if (!MakeReply(&reply, id.local, (id.presence & 0x1u) != 0 ? &id.remote : nullptr, result, allocator))
        return;
    if (!ZetContainers::VectorPushBack(replies, &reply))
        ZET_LOG_ERROR(CmcpSignalingLog(), "Could not keep the reply to %s", KindName(command->body.kind));
    ZetCmcpReplyDestruct(&reply);
}

// What the shared request handling needs of CMCP.
struct CmcpDocuments {
    using Stack = ZetCmcpSignalingStack;
    // Supplies the Command and Reply types used below.
    ZET_DOCUMENT_EXCHANGE_CALLS(ZetCmcp)
    static constexpr const char *kName = kProtocol;
    static ZetLogCategory Log() { return gCategory; }
    // The leading :: reaches this file's function; without it the member would call itself.
    static const char *KindName(uint32_t kind) { return ::KindName(kind); }
    static bool ProcessCommand(Stack *stack, const char *from, ZetRemoteEntity *remote, const Command *command,
                               ZetVector<Reply> *replies) {
        return ::ProcessCommand(stack, from, remote, command, replies);
    }
    static void RefuseCommand(Stack *stack, const Command *command, ZetVector<Reply> *replies) {
        AppendRefusal(stack->allocator, command, kResultOutOfResources, replies);
    }
};
using Exchange = ZetDocumentExchange<CmcpDocuments>;

// Handles the outcome of one ZetCmcpDialogSendCommand. The data is its CommandContext, which
// belongs to this function from here on and is freed on both ways out. A null response means that
// no answer came.
void ProcessResponse(ZetTransaction *t, const ZetResponse *response, void *data) {
    auto *context = static_cast<CommandContext *>(data);
    ZetCmcpSignalingStack *stack = context->stack;
    ZetCmcpDialog *dialog = ClaimContext(context);
    // The dialog was removed while the command was in flight. Its reference is already given back
    // and the callback must not run, so only the context is left to free.
    if (dialog == nullptr) {
        ZetAllocatorDeallocate(stack->objectAllocator, context, sizeof(CommandContext));
        return;
    }
    // With no callback and both log levels off nobody would see the result, so the answer is not
    // even parsed.
    if (context->callback != nullptr || ZetLogIsEnabled(ZET_LOG_LEVEL_INFO, CmcpSignalingLog()) ||
        ZetLogIsEnabled(ZET_LOG_LEVEL_ERROR, CmcpSignalingLog())) {
        bool delivered = false;
        if (response != nullptr) {
            const char *text = ZetResponseGetContentCStr(response);
            ZetCmcpReplies *document = text != nullptr ? ZetCmcpRepliesParseString(text, stack->allocator) : nullptr;
            if (text != nullptr)
                ZetProtocolStackTrace(ZET_LOG_LEVEL_RECEIVED, CmcpSignalingLog(), text, strlen(text));
            const ZetVector<ZetCmcpReply> *replies =
                document != nullptr ? ZetCmcpRepliesContentGetReply(&document->content) : nullptr;
            // A dialog sends one command per document, so only the first reply is handed over. It
            // lies inside the document freed below, so the callback must not keep the pointer.
            if (replies != nullptr && replies->begin != replies->end) {
                Exchange::LogReplies(document, t->id, context->kind, false);
                if (context->callback != nullptr)
                    context->callback(dialog, replies->begin, t, ZET_FALSE);
                delivered = true;
            } else if (document != nullptr) {
                // A document without a reply is logged, yet still counts as undelivered and is
                // reported as bogus below.
                Exchange::LogReplies(document, t->id, context->kind, false);
            }
            if (document != nullptr)
                ZetCmcpRepliesFree(document);
        }
        if (!delivered) {
            // "Bogus" is an answer without a usable reply, "No" is no answer at all. The callback
            // gets a null reply in both cases; its last argument is true only in the second.
            ZET_LOG_ERROR(CmcpSignalingLog(), "%s response received for %s. (Request %u)",
                          response != nullptr ? "Bogus" : "No", KindName(context->kind), t->id);
            if (context->callback != nullptr)
                context->callback(dialog, nullptr, t, response == nullptr ? ZET_TRUE : ZET_FALSE);
        }
    }
    // Saved while the dialog is sure to exist. Giving back the reference may free the dialog, so
    // that comes last and does not go through it.
    ZetProtocolRef *owner = dialog->ownerRef;
    ZetAllocatorDeallocate(stack->objectAllocator, context, sizeof(CommandContext));
    ZetProtocolRefRemoveReference(owner);
}

} // namespace

ZetLogCategory ZetCmcpSignalingLogCategory(void) {
    return gCategory;
}

ZetLogCategory ZetCmcpServerMemberLogCategory(void) {
    return gMemberCategory;
}

ZetLogCategory ZetCmcpServerSubscriberLogCategory(void) {
    return gSubscriberCategory;
}

// The session is borrowed from the remote's tunnel with no reference added, so it must not be kept
// beyond the tunnel's life. The cast expects a tunnel made by MakeTunnel.
ZetCmcpSessionHandle *ZetCmcpSignalingStackSessionOf(ZetRemoteEntity *remote) {
    return remote->tunnel != nullptr ? reinterpret_cast<TunnelSender *>(remote->tunnel)->session : nullptr;
}

ZetBool ZetCmcpSignalingStackPeerUriOf(ZetRemoteEntity *remote, ZetString *text) {
    ZetCmcpSessionHandle *session = ZetCmcpSignalingStackSessionOf(remote);
    // Cleared first, so that a remote without a session does not leave an earlier URI in the text.
    ZetStringClear(text);
    return session != nullptr && session->operations->getPeerUri(session, text) ? ZET_TRUE : ZET_FALSE;
}

// Calls are counted, so each one needs its own ZetCmcpSignalingUninitialize.
ZetBool ZetCmcpSignalingInitialize(void) {
    return ZetInitTableInitializeCounted(kInitTable, ZET_COUNTOF(kInitTable), &gInitCount);
}

void ZetCmcpSignalingUninitialize(void) {
    ZetInitTableUninitializeCounted(kInitTable, ZET_COUNTOF(kInitTable), &gInitCount);
}

ZetCmcpSignalingStack *ZetCmcpSignalingStackConstruct(ZetCmcpSignalingStack *stack, ZetTimerManager *timerManager,
                                                      ZetAllocator *allocator) {
    stack->allocator = allocator;
    stack->objectAllocator = allocator;
    stack->memberListener = nullptr;
    stack->subscriberListener = nullptr;
    stack->tunnelAdded = ZET_FALSE;
    stack->maxMembers = ZET_CMCP_DEFAULT_MAX_MEMBERS;
    stack->maxMembersPerSession = ZET_CMCP_DEFAULT_MAX_MEMBERS_PER_SESSION;
    ZetProtocolStackTransportConfigConstructReliable(&stack->tunnelConfig);
    stack->tunnelConfig.aggregationDelay = 0; // CMCP packets are never held back for batching
    // Dialog ids start at a random point, so a restarted peer's old ids do not match ours.
    stack->nextDialogId = 0;
    ZetRandomGetBytes(&stack->nextDialogId, sizeof stack->nextDialogId);
    // 0 is not used as an id because a dialog's remoteId of 0 means that the peer's id is not
    // known yet.
    if (stack->nextDialogId == 0)
        stack->nextDialogId = 1;
    if (ZetUnordered_ZetUint__ZetVoidPtrConstruct(&stack->dialogs, HashId, kInitialBuckets, allocator, allocator) ==
        nullptr)
        return nullptr;
    if (ZetUnordered_ZetString__ZetVoidPtrConstruct(&stack->participants, ZetStringHash, kInitialBuckets, allocator,
                                                     allocator) == nullptr) {
        // Each failure takes down what was built before it, newest first. The lock is made last,
        // so no failure path has to destroy it.
        ZetUnordered_ZetUint__ZetVoidPtrDestruct(&stack->dialogs);
        return nullptr;
    }
    ZetList_ZetVoidPtrConstructDefault(&stack->pendingCommands, allocator);
    if (ZetProtocolStackConstruct(&stack->protocolStack, timerManager, stack, allocator) == nullptr) {
        ZetUnordered_ZetString__ZetVoidPtrDestruct(&stack->participants);
        ZetUnordered_ZetUint__ZetVoidPtrDestruct(&stack->dialogs);
        return nullptr;
    }
    ZetProtocolStackSetRequestHandler(&stack->protocolStack, Exchange::ProcessRequest);
    ZetMutexConstruct(&stack->lock);
    return stack;
}

// References are given back one at a time with the lock released, since the last one runs a
// destroy function. Such a function still reads the stack's allocator, so the stack's memory must
// stay valid as long as owners remain.
void ZetCmcpSignalingStackDestruct(ZetCmcpSignalingStack *stack) {
    // The maps' references go first, so owners release their remote entities before the stack.
    for (;;) {
        ZetProtocolRef *member = nullptr;
        {
            ZetMutexGuard hold(&stack->lock);
            auto *n = ZetUnordered_ZetString__ZetVoidPtrBegin(&stack->participants);
            if (n == ZetUnordered_ZetString__ZetVoidPtrEnd(&stack->participants))
                break;
            member = static_cast<ZetCmcpServerMember *>(n->value.second)->handle.reference;
            ZetUnordered_ZetString__ZetVoidPtrErase(&stack->participants, n);
        }
        ZetProtocolRefRemoveReference(member);
    }
    for (;;) {
        ZetCmcpDialog *dialog = nullptr;
        {
            ZetMutexGuard hold(&stack->lock);
            DialogNode *n = ZetUnordered_ZetUint__ZetVoidPtrBegin(&stack->dialogs);
            if (n == ZetUnordered_ZetUint__ZetVoidPtrEnd(&stack->dialogs))
                break;
            dialog = static_cast<ZetCmcpDialog *>(n->value.second);
            ZetUnordered_ZetUint__ZetVoidPtrErase(&stack->dialogs, n);
        }
        ZetProtocolRefRemoveReference(dialog->ownerRef);
    }
    ZetProtocolStackDestruct(&stack->protocolStack); // answers every command still in flight
    // The answers above erase their entries through ClaimContext, which needs both this list and
    // the lock, so neither may go before the protocol stack.
    ZetList_ZetVoidPtrDestruct(&stack->pendingCommands);
    ZetUnordered_ZetString__ZetVoidPtrDestruct(&stack->participants);
    ZetUnordered_ZetUint__ZetVoidPtrDestruct(&stack->dialogs);
    ZetMutexDestruct(&stack->lock);
}

ZetBool ZetCmcpSignalingStackStart(ZetCmcpSignalingStack *stack) {
    return ZetProtocolStackStart(&stack->protocolStack);
}

void ZetCmcpSignalingStackStop(ZetCmcpSignalingStack *stack) {
    ZetProtocolStackStop(&stack->protocolStack);
}

ZetBool ZetCmcpSignalingStackAddListener(ZetCmcpSignalingStack *stack, const char *uri) {
    {
        ZetMutexGuard hold(&stack->lock);
        if (stack->tunnelAdded)
            return ZET_TRUE;
        // Set under the lock and before the tunnel is added, so two callers at once cannot both
        // add it.
        stack->tunnelAdded = ZET_TRUE;
    }
    return ZetProtocolStackAddTunnel(&stack->protocolStack, uri, &stack->tunnelConfig, MakeTunnel);
}

void ZetCmcpSignalingStackProcessTunneledPacket(ZetCmcpSignalingStack *stack, ZetCmcpSessionHandle *session,
                                                const char *content, ZetSizeT length) {
    ZetProtocolStackProcessPacketFromTunnel(&stack->protocolStack, content, length, session);
}

// Null turns later conferenceJoins away with 501; members that are already there are not affected.
void ZetCmcpSignalingStackSetAcceptMembers(ZetCmcpSignalingStack *stack, void *listener) {
    ZetMutexGuard hold(&stack->lock);
    stack->memberListener = listener;
}

// OnSubscribe casts the pointer back to ZetCmcpServerSubscriberListener, so exactly such a pointer
// must be passed and it must stay valid while subscribers use it. Null turns later subscribes away
// with 501.
void ZetCmcpSignalingStackSetAcceptSubscribers(ZetCmcpSignalingStack *stack, void *listener) {
    ZetMutexGuard hold(&stack->lock);
    stack->subscriberListener = listener;
}

void ZetCmcpSignalingStackSetMemberLimits(ZetCmcpSignalingStack *stack, uint32_t total, uint32_t perSession) {
    ZetMutexGuard hold(&stack->lock);
    // MemberRoom reads the limits at the next conferenceJoin; lowering them does not remove
    // members.
    stack->maxMembers = total;
    stack->maxMembersPerSession = perSession;
}

ZetBool ZetCmcpSignalingStackAppendTag(ZetString *text) {
    uint8_t bytes[8];
    // The random bytes are drawn before the text is touched. Eight bytes give 16 hex digits, so a
    // first byte of 0x0A starts the tag with "0A". When a later append fails, part of a tag may
    // remain and the caller must discard the text.
    if (!ZetRandomGetBytes(bytes, sizeof bytes))
        return ZET_FALSE;
    if (ZetStringAppendCStr(text, ";tag=") == nullptr)
        return ZET_FALSE;
    for (uint8_t b : bytes)
        if (ZetStringAppendFormatted(text, "%02X", static_cast<unsigned>(b)) == nullptr)
            return ZET_FALSE;
    return ZET_TRUE;
}

uint32_t ZetCmcpSignalingStackTakeDialogId(ZetCmcpSignalingStack *stack) {
    ZetMutexGuard hold(&stack->lock);
    // After 4294967295 the counter wraps to 0 and is moved on to 1. An id given out after a wrap
    // may still be in use; ZetCmcpSignalingStackAddDialog then refuses it.
    const uint32_t id = stack->nextDialogId++;
    if (stack->nextDialogId == 0)
        stack->nextDialogId = 1;
    return id;
}

ZetBool ZetCmcpSignalingStackAddDialog(ZetCmcpSignalingStack *stack, ZetCmcpDialog *dialog) {
    ZetMutexGuard hold(&stack->lock);
    const ZetPair_ZetUint__ZetVoidPtr pair{dialog->localId, dialog};
    if (!ZetUnordered_ZetUint__ZetVoidPtrInsert(&stack->dialogs, &pair).inserted)
        return ZET_FALSE;
    // Taken only for a dialog that went into the map; when the id is already there, the caller's
    // references are unchanged.
    ZetProtocolRefAddReference(dialog->ownerRef);
    return ZET_TRUE;
}

ZetCmcpDialog *ZetCmcpSignalingStackFindDialog(ZetCmcpSignalingStack *stack, uint32_t id) {
    ZetMutexGuard hold(&stack->lock);
    const ZetUint key = id;
    DialogNode *n = ZetUnordered_ZetUint__ZetVoidPtrFind(&stack->dialogs, &key);
    if (n == ZetUnordered_ZetUint__ZetVoidPtrEnd(&stack->dialogs))
        return nullptr;
    auto *dialog = static_cast<ZetCmcpDialog *>(n->value.second);
    // Added under the lock, so a removal on another thread cannot free the dialog between the
    // lookup and its use. The caller has to give it back.
    ZetProtocolRefAddReference(dialog->ownerRef);
    return dialog;
}

// Counts the references the stack holds for the dialog and gives them back after the lock is
// released, because the last one may destroy the owner. A registered dialog with two commands in
// flight gives back three. An id with neither gives back none, so a repeated removal does no harm.
void ZetCmcpSignalingStackRemoveDialog(ZetCmcpSignalingStack *stack, uint32_t id) {
    ZetProtocolRef *owner = nullptr;
    int released = 0;
    {
        ZetMutexGuard hold(&stack->lock);
        const ZetUint key = id;
        DialogNode *n = ZetUnordered_ZetUint__ZetVoidPtrFind(&stack->dialogs, &key);
        if (n != ZetUnordered_ZetUint__ZetVoidPtrEnd(&stack->dialogs)) {
            owner = static_cast<ZetCmcpDialog *>(n->value.second)->ownerRef;
            ZetUnordered_ZetUint__ZetVoidPtrErase(&stack->dialogs, n);
            ++released;
        }
        // The owner may be freed once this returns: answers still to come must not reach it.
        for (PendingNode *p = ZetList_ZetVoidPtrBegin(&stack->pendingCommands);
             p != ZetList_ZetVoidPtrEnd(&stack->pendingCommands); p = p->next) {
            auto *context = static_cast<CommandContext *>(p->value);
            if (context->dialogId != id || context->dialog == nullptr)
                continue;
            owner = context->dialog->ownerRef;
            // The context stays on the list without a dialog; whoever claims it later sees null
            // and only frees it.
            context->dialog = nullptr;
            ++released;
        }
    }
    for (; released > 0; --released)
        ZetProtocolRefRemoveReference(owner);
}

ZetTransaction *ZetCmcpSignalingStackSendCommands_(ZetCmcpSignalingStack *stack, ZetRemoteEntity *remote,
                                                   const ZetCmcpCommand *commands, ZetSizeT count,
                                                   ZetTransactionResponseCallback response, void *userData) {
    ZetString from;
    {
        // The local URI is copied under the remote's lock, which is released before the send
        // because TunnelSend runs under that same lock.
        ZetMutexGuard hold(&remote->lock);
        if (ZetStringConstructCopy(&from, &remote->localUri) == nullptr)
            return nullptr;
    }
    ZetCmcpCommands document;
    const bool built = ZetCmcpCommandsConstruct(&document, &from, commands, count,
                                                static_cast<int32_t>(ZetCmcpGetCommandsVersion()),
                                                stack->allocator) != nullptr;
    ZetStringDestruct(&from);
    if (!built)
        return nullptr;
    ZetTransaction *t = Exchange::Send(stack, remote, &document, response, userData);
    ZetCmcpCommandsDestruct(&document);
    return t;
}

ZetTransaction *ZetCmcpDialogSendCommand(ZetCmcpDialog *dialog, const ZetCmcpCommandBody *body,
                                         ZetCmcpDialogResponseCallback callback) {
    ZetCmcpSignalingStack *stack = dialog->stack;
    uint32_t remoteId;
    {
        ZetMutexGuard hold(&stack->lock);
        remoteId = dialog->remoteId;
    }
    const bool opens = body->kind == ZETCMCPCOMMANDBODY_conferenceJoin || body->kind == ZETCMCPCOMMANDBODY_subscribe;
    // The two opening commands may go out before the peer's id is known. Any other command could
    // not tell the peer which dialog it is for, so it is refused.
    if (remoteId == 0 && !opens) {
        ZET_LOG_ERROR(CmcpSignalingLog(), "%s missing remote dialog ID", KindName(body->kind));
        return nullptr;
    }
    ZetCmcpCommand command;
    if (ZetCmcpCommandConstructDefault(&command, stack->allocator) == nullptr)
        return nullptr;
    command.headerInfo.dialogId.local = dialog->localId;
    if (remoteId != 0) {
        command.headerInfo.dialogId.remote = remoteId;
        command.headerInfo.dialogId.presence |= 0x1u;
    }
    ZetTransaction *t = nullptr;
    auto *context = static_cast<CommandContext *>(ZetAllocatorAllocate(stack->objectAllocator, sizeof(CommandContext)));
    if (context != nullptr && ZetCmcpCommandBodyAssign(&command.body, body) != nullptr) {
        *context = CommandContext{stack, dialog, dialog->localId, body->kind, callback, nullptr};
        {
            // Listed before the send, because the answer may arrive before the send returns and
            // ProcessResponse then erases this node.
            ZetMutexGuard hold(&stack->lock);
            const ZetVoidPtr entry = context;
            context->node = ZetList_ZetVoidPtrInsertNode(&stack->pendingCommands,
                                                         ZetList_ZetVoidPtrEnd(&stack->pendingCommands), &entry);
        }
        if (context->node != nullptr) {
            // This reference keeps the dialog alive while the command is in flight.
            ZetProtocolRefAddReference(dialog->ownerRef);
            t = ZetCmcpSignalingStackSendCommands_(stack, dialog->remote, &command, 1, ProcessResponse, context);
            // Not sent: nothing answers it, so its reference goes back here (unless a removal took it).
            if (t == nullptr && ClaimContext(context) != nullptr)
                ZetProtocolRefRemoveReference(dialog->ownerRef);
        }
        // Once sent, the context belongs to ProcessResponse and may already be freed, so it is
        // touched here only when nothing was sent.
        if (t == nullptr)
            ZetAllocatorDeallocate(stack->objectAllocator, context, sizeof(CommandContext));
    } else if (context != nullptr) {
        ZetAllocatorDeallocate(stack->objectAllocator, context, sizeof(CommandContext));
    }
    ZetCmcpCommandDestruct(&command);
    return t;
}

ZetBool ZetCmcpDialogSendGenericData(ZetCmcpDialog *dialog, const char *source, const char *destination,
                                     const char *protocol, const char *content) {
    ZetAllocator *allocator = dialog->stack->allocator;
    ZetCmcpGenericCommand generic;
    if (ZetCmcpGenericCommandConstructCStr(&generic, content, protocol, allocator) == nullptr)
        return ZET_FALSE;
    bool ok = true;
    // Bits 0x1 and 0x2 mark source and destination as present. A null argument leaves its bit
    // clear, while an empty string sets it: a source with a null destination gives 0x1.
    if (source != nullptr) {
        ok = ZetStringAssignCStr(&generic.source, source) != nullptr;
        generic.attributePresence |= 0x1u;
    }
    if (destination != nullptr) {
        ok = ok && ZetStringAssignCStr(&generic.destination, destination) != nullptr;
        generic.attributePresence |= 0x2u;
    }
    ZetCmcpCommandBody body;
    ZetCmcpCommandBodyConstructDefault(&body, allocator);
    // After a failed copy the chain stops and nothing is sent. No callback is given, so true says
    // that the command was passed on, not that the peer took it.
    ok = ok && ZetCmcpCommandBodySetGenericCommand(&body, &generic) != nullptr &&
         ZetCmcpDialogSendCommand(dialog, &body, nullptr) != nullptr;
    ZetCmcpCommandBodyDestruct(&body);
    ZetCmcpGenericCommandDestruct(&generic);
    return ok ? ZET_TRUE : ZET_FALSE;
}
