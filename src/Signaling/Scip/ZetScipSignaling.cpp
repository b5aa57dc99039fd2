// The SCIP signalling stack: peers, request routing into dialogs, command
// sending and the fixed log forms. Documents go out compact and unqualified;
// every traced document passes the redaction of secrets. A command reaches a
// dialog only from the dialog's own remote entity and, once known, peer id.
#include "Signaling/Scip/ZetScipSignaling.h"

#include <cstring>

#include "Os/ZetInit.h"
#include "Os/ZetOs.h"
#include "Os/ZetRandom.h"
#include "Os/ZetUtils.h"
#include "ProtocolStack/ZetDocumentExchange.h"
#include "ProtocolStack/ZetProtocolMessage.h"
#include "ProtocolStack/ZetTextKey.h"
#include "Signaling/Scip/ZetScipSession.h"
#include "Signaling/Scip/ZetScipSignalingInternal.h"

namespace {

using DialogNode = ZetUnorderedNode_ZetUint__ZetVoidPtr;
using ListenerNode = ZetUnorderedNode_ZetString__ZetVoidPtr;

// ScipSignalingProcessCommand counts a command as done only at exactly 200, while a dialog that a
// command just opened stays in the map for any 2xx result.
constexpr uint32_t kResultOk = 200;
constexpr uint32_t kResultUnknownDialog = 404;
constexpr uint32_t kResultServerError = 500;
constexpr uint32_t kScipSignalingResultNotImplemented = 501;
constexpr uint32_t kResultOutOfResources = 503;
constexpr ZetSizeT kKindPrefix = 19; // "ZETSCIPCOMMANDBODY_"
constexpr ZetSizeT kInitialBuckets = 16;

// Shared by ZetScipSignalingInitialize and ZetScipSignalingUninitialize, which pass the same
// table, so the calls have to be paired.
int32_t gInitCount = 0;
ZetLogCategory gCategory = ZET_LOG_CATEGORY_INVALID;
ZetLogCategory gDialogCategory = ZET_LOG_CATEGORY_INVALID;

// Fails unless both categories were registered, which lets the init table report the failure to
// the caller. The table gives this step no undo function.
ZetBool RegisterCategories(void) {
    gCategory = ZetLogRegisterCategory("ZetScipSignaling", "SCIP Signaling Stack");
    gDialogCategory = ZetLogRegisterCategory("ZetScipSessionDialog", "SCIP Session Dialog");
    return gCategory != ZET_LOG_CATEGORY_INVALID && gDialogCategory != ZET_LOG_CATEGORY_INVALID ? ZET_TRUE
                                                                                                 : ZET_FALSE;
}

constexpr ZetInitTableEntry kInitTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetProtocolMessageInitialize, ZetProtocolMessageUninitialize},
    {ZetCmcpSignalingInitialize, ZetCmcpSignalingUninitialize},
    {ZetScipInitialize, ZetScipUninitialize},
    {ZetProtocolStackInitialize, ZetProtocolStackUninitialize},
    {RegisterCategories, nullptr},
};

// The id is its own hash. Ids are handed out in sequence, so neighbouring dialogs get different
// hash values without any mixing.
uint32_t HashId(const ZetUint *id) {
    return *id;
}

// Steps back from the embedded signalingInterface to the stack around it. The handle must be the
// pointer that ZetScipSignalingStackGetSignalingInterface returned; any other pointer would give a
// wrong stack address.
ZetScipSignalingStack *ScipSignalingOf(void *handle) {
    return reinterpret_cast<ZetScipSignalingStack *>(reinterpret_cast<char *>(handle) -
                                                     offsetof(ZetScipSignalingStack, signalingInterface));
}

// Both ids are written from the command sender's side, as in the command itself. A peer's dialog 7
// that opens our dialog 42 sends local 7 and no remote, and gets back local 7 with remote 42,
// which tells it our id. On false there is no reply to destruct.
bool MakeReply(ZetScipReply *reply, uint32_t local, const uint32_t *remote, uint32_t result, ZetAllocator *allocator) {
    ZetProtocolDialogId id{};
    id.local = local;
    if (remote != nullptr) {
        id.remote = *remote;
        // Bit 0 of presence says that the remote id is set. Without it the value 0 in id.remote is
        // not read as an id.
        id.presence |= 0x1u;
    }
    return ZetScipReplyConstruct(reply, &id, static_cast<int32_t>(result), allocator) != nullptr;
}

// The dialog map holds at most maxDialogs; true (with one map reference) when inserted.
bool AddDialog(ZetScipSignalingStack *stack, ZetScipDialog *dialog) {
    // The size test and the insertion share one hold of the lock, so two threads cannot both take
    // the last free slot.
    ZetMutexGuard hold(&stack->lock);
    if (ZetUnordered_ZetUint__ZetVoidPtrSize(&stack->dialogs) >= stack->maxDialogs) {
        ZET_LOG_ERROR(gCategory, "Dialog limit %u reached", stack->maxDialogs);
        return false;
    }
    const ZetPair_ZetUint__ZetVoidPtr pair{dialog->localId, dialog};
    // An id that is already in the map is not replaced; the new dialog is turned away and no
    // reference is taken.
    if (!ZetUnordered_ZetUint__ZetVoidPtrInsert(&stack->dialogs, &pair).inserted)
        return false;
    // The map stores a bare pointer, so its reference is counted by hand. Doing it before the lock
    // is released means no other thread can find or erase the dialog while the map's reference is
    // still missing.
    ZetProtocolRefAddReference(dialog->ownerRef);
    return true;
}

// An early test that lets an incoming command be refused with 503 before anything is built. The
// lock is released on return, so AddDialog repeats the test and has the last word; a command that
// loses that race is answered with 500.
bool AtBound(ZetScipSignalingStack *stack) {
    ZetMutexGuard hold(&stack->lock);
    return ZetUnordered_ZetUint__ZetVoidPtrSize(&stack->dialogs) >= stack->maxDialogs;
}

// A new owner of the kind registered in the map; null (nothing held) on failure.
ZetScipDialog *CreateDialog(ZetScipSignalingStack *stack, ZetScipDialogKind kind, ZetRemoteEntity *remote,
                            const char *remoteUri, void *listener, const void *arguments) {
    const ZetScipDialogHooks &hooks = stack->hooks[kind];
    // The constructor installs hooks for sessions only. The other kinds yield null here until
    // ZetScipSignalingStackSetDialogHooks supplies theirs.
    if (hooks.create == nullptr)
        return nullptr;
    ZetScipDialog *dialog = hooks.create(stack, ZetScipSignalingStackTakeDialogId_(stack), remote, remoteUri, listener,
                                         arguments);
    if (dialog == nullptr)
        return nullptr;
    if (!AddDialog(stack, dialog)) {
        // A failed AddDialog took no reference, so dropping the one from create is enough to give
        // the owner up.
        ZetProtocolRefRemoveReference(dialog->ownerRef);
        return nullptr;
    }
    // Two references exist now, one for the map and one for the caller, who must release it or
    // pass it on.
    return dialog;
}

// The remote entity of a peer URI, with a reference for the caller; null when refused.
ZetRemoteEntity *GetRemoteByUri(const ZetTransportAddress *address, const ZetUri *peer, ZetScipSignalingStack *stack) {
    // The comparison is case-sensitive, so the scheme has to be spelled in lower case.
    if (strcmp(ZetStringCStr(&peer->scheme), "scip") != 0) {
        ZET_LOG_ERROR(gCategory, "Invalid URI. Not SCIP");
        return nullptr;
    }
    // There is no default transport: the URI parameter alone decides which registered transport is
    // used, even when the caller supplies an address.
    const ZetString *name = ZetUriGetParameter(peer, "transport");
    if (name == nullptr) {
        ZET_LOG_ERROR(gCategory, "URI does not specify a transport");
        return nullptr;
    }
    ZetTransport *transport = ZetTransportManagerGetTransport(ZetTransportManagerGetGlobal(), ZetStringCStr(name));
    if (transport == nullptr) {
        ZET_LOG_ERROR(gCategory, "No transport registered for %s", ZetStringCStr(name));
        return nullptr;
    }
    // Works on a copy because the user part is about to be blanked and the caller's URI must keep
    // it.
    ZetUri key;
    if (ZetUriConstructCopy(&key, peer) == nullptr)
        return nullptr;
    ZetString text;
    ZetStringConstructDefault(&text, stack->allocator);
    ZetRemoteEntity *remote = nullptr;
    // With the user removed, two users at the same host, port and parameters ask for the remote
    // entity under the same text. Nothing is looked up if either step fails, and remote stays
    // null.
    const bool named = ZetStringAssignCStr(&key.user, "") != nullptr && ZetUriToString(&key, &text) != nullptr;
    // An explicit address takes the place of the one in the URI, while the lookup text still comes
    // from the URI.
    if (named && address != nullptr) {
        remote = ZetProtocolStackGetRemoteByUri(&stack->protocolStack, ZetStringCStr(&text), transport, address);
    } else if (named) {
        // Without an address, the target is built from the URI's own host and port. The built
        // address is destructed only where its construction succeeded.
        const ZetString *hostPort = ZetUriGetHostPort(&key);
        ZetTransportAddress built;
        if (hostPort != nullptr && ZetTransportAddressConstructFromString(&built, transport, ZetStringCStr(hostPort),
                                                                          ZetStringLength(hostPort)) != nullptr) {
            remote = ZetProtocolStackGetRemoteByUri(&stack->protocolStack, ZetStringCStr(&text), transport, &built);
            ZetTransportAddressDestruct(&built);
        }
    }
    ZetStringDestruct(&text);
    ZetUriDestruct(&key);
    return remote;
}

void *CreateOutgoing(ZetScipSignalingStack *stack, ZetScipDialogKind kind, const ZetUri *peer,
                     const ZetTransportAddress *address, void *listener, const void *arguments) {
    ZetRemoteEntity *remote = GetRemoteByUri(address, peer, stack);
    if (remote == nullptr)
        return nullptr;
    ZetString uri;
    ZetStringConstructDefault(&uri, stack->allocator);
    void *result = nullptr;
    // The dialog receives the full peer URI, user included, unlike the text under which the remote
    // entity was looked up.
    if (ZetUriToString(peer, &uri) != nullptr) {
        if (ZetScipDialog *dialog = CreateDialog(stack, kind, remote, ZetStringCStr(&uri), listener, arguments))
            result = stack->hooks[kind].getInterface(dialog); // the creator's reference goes to the caller
        else
            ZET_LOG_ERROR(gCategory, "Could not create a dialog with %s", ZetStringCStr(&uri));
    }
    ZetStringDestruct(&uri);
    // Drops the lookup's reference on success and failure alike, so a dialog that keeps the remote
    // entity needs a reference of its own.
    ZetRemoteEntityRemoveReference(remote);
    return result;
}

// The dialog a named command addresses, with an owner reference; null when it
// is not ours to take (unknown id, another remote entity, another peer id).
ZetScipDialog *FindAddressed(ZetScipSignalingStack *stack, ZetRemoteEntity *remote, uint32_t localId,
                             uint32_t sender) {
    // The lock is held until the reference has been added; otherwise RemoveDialog on another
    // thread could release the dialog between the lookup and its use.
    ZetMutexGuard hold(&stack->lock);
    const ZetUint key = localId;
    DialogNode *n = ZetUnordered_ZetUint__ZetVoidPtrFind(&stack->dialogs, &key);
    if (n == ZetUnordered_ZetUint__ZetVoidPtrEnd(&stack->dialogs))
        return nullptr;
    auto *dialog = static_cast<ZetScipDialog *>(n->value.second);
    // Must come before the peer id is learned below, or a command from a different remote entity
    // could fix the dialog's remoteId.
    if (dialog->remote != remote) {
        ZET_LOG_ERROR(gCategory, "Dialog %u addressed by another peer", localId);
        return nullptr;
    }
    // A dialog we opened does not know the peer's id until the peer first addresses it. If dialog
    // 42 has remoteId 0 and a command arrives from id 7, it becomes 7; a later command from id 9
    // then finds nothing and is answered with 404.
    if (dialog->remoteId == 0)
        dialog->remoteId = sender;
    if (dialog->remoteId != sender)
        return nullptr;
    ZetProtocolRefAddReference(dialog->ownerRef);
    return dialog;
}

// One command: appends exactly one reply; true when its result is 200.
bool ScipSignalingProcessCommand(ZetScipSignalingStack *stack, const char *from, ZetRemoteEntity *remote,
                    const ZetScipCommand *command, ZetVector<ZetScipReply> *replies) {
    const ZetProtocolDialogId &id = command->headerInfo.dialogId;
    // The header is written from the sender's side, so its local id is our remote id, and its
    // remote id, if present, is one of ours.
    const uint32_t sender = id.local;
    const bool named = (id.presence & 0x1u) != 0;
    // 404 stands unless a branch below changes it. It covers a named dialog that is not found as
    // well as an unnamed command of a kind that cannot open a dialog.
    uint32_t result = kResultUnknownDialog;
    ZetScipDialog *dialog = nullptr;
    bool opened = false;
    if (named) {
        dialog = FindAddressed(stack, remote, id.remote, sender);
    } else {
        ZetScipDialogKind kind = ZET_SCIP_DIALOG_KIND_COUNT;
        void *listener = nullptr;
        // Here 500 is provisional: it marks the command as allowed to open a dialog, and it
        // remains the answer if creating the dialog fails.
        if (command->body.kind == ZETSCIPCOMMANDBODY_sessionInitiate) {
            kind = ZET_SCIP_DIALOG_SESSION;
            result = kResultServerError;
        } else if (command->body.kind == ZETSCIPCOMMANDBODY_subscribe ||
                   command->body.kind == ZETSCIPCOMMANDBODY_publish) {
            kind = command->body.kind == ZETSCIPCOMMANDBODY_subscribe ? ZET_SCIP_DIALOG_SERVER_SUBSCRIPTION
                                                                      : ZET_SCIP_DIALOG_SERVER_PUBLICATION;
            // The guard ends with this branch, before CreateDialog takes the stack's main lock.
            // ZetScipSignalingStackOfferSession takes the two in the order lock, listenerLock, so
            // holding this one longer would reverse that order.
            ZetMutexGuard hold(&stack->listenerLock);
            listener = kind == ZET_SCIP_DIALOG_SERVER_SUBSCRIPTION ? stack->subscriptionListener
                                                                   : stack->publicationListener;
            // A subscribe or publish with no listener registered is answered with 501 and creates
            // nothing.
            result = listener != nullptr ? kResultServerError : kScipSignalingResultNotImplemented;
        }
        if (kind != ZET_SCIP_DIALOG_KIND_COUNT && result == kResultServerError) {
            if (AtBound(stack)) {
                result = kResultOutOfResources;
                ZET_LOG_ERROR(gCategory, "Refused %s from %s: dialog limit reached",
                              ZetScipKindName_(command->body.kind), ZetStringCStr(&remote->remoteUri));
            } else {
                // The command itself is passed as the creation arguments. For a session the
                // listener is still null at this point, since only the subscription and
                // publication branch looks one up.
                dialog = CreateDialog(stack, kind, remote, ZetStringCStr(&remote->remoteUri), listener, command);
                if (dialog == nullptr)
                    ZET_LOG_ERROR(gCategory, "Could not create a dialog for %s",
                                  ZetScipKindName_(command->body.kind));
                else
                    dialog->remoteId = sender;
                // Remembers that this command made the dialog, so a failure below removes it
                // again. A dialog that was only addressed stays in the map whatever its reply
                // says.
                opened = dialog != nullptr;
            }
        }
    }
    ZetScipReply reply;
    bool ok;
    if (dialog != nullptr) {
        // The reply starts at 200, so a handler that leaves the result alone reports success. The
        // ids are swapped back to the sender's view.
        ok = MakeReply(&reply, dialog->remoteId, &dialog->localId, kResultOk, stack->allocator);
        if (ok)
            dialog->operations->processCommand(dialog, from, command, &reply);
        // A dialog its first command did not open (refused, failed, invalid) holds no slot.
        if (opened && (!ok || reply.result / 100 != 2))
            ZetScipSignalingStackRemoveDialog(stack, dialog->localId);
        // Releases the reference from FindAddressed or CreateDialog. If the dialog has just left
        // the map this may be the last one, so the dialog is not used after this line.
        ZetProtocolRefRemoveReference(dialog->ownerRef);
    } else {
        // With no dialog, the sender's ids are echoed as they came, which lets the peer match the
        // refusal to its command.
        ok = MakeReply(&reply, sender, named ? &id.remote : nullptr, result, stack->allocator);
    }
    if (!ok)
        return false;
    // Read before the reply is destructed. The return value reflects the command's result even if
    // the reply could not be kept.
    const bool done = reply.result == static_cast<int32_t>(kResultOk);
    if (!ZetContainers::VectorPushBack(replies, &reply))
        ZET_LOG_ERROR(gCategory, "Could not keep the reply to %s", ZetScipKindName_(command->body.kind));
    ZetScipReplyDestruct(&reply);
    return done;
}

// The command's own header with the result, appended to the replies.
void AppendRefusal(ZetAllocator *allocator, const ZetScipCommand *command, uint32_t result,
                   ZetVector<ZetScipReply> *replies) {
    // Neither looks up nor creates a dialog; the ids are taken straight from the command, and a
    // named remote id is echoed without checking that it exists.
    const ZetProtocolDialogId &id = command->headerInfo.dialogId;
    ZetScipReply reply;
    if (!MakeReply(&reply, id.local, (id.presence & 0x1u) != 0 ? &id.remote : nullptr, result, allocator))
        return;
    if (!ZetContainers::VectorPushBack(replies, &reply))
        ZET_LOG_ERROR(gCategory, "Could not keep the reply to %s", ZetScipKindName_(command->body.kind));
    ZetScipReplyDestruct(&reply);
}

// What the shared request handling needs of SCIP.
struct ScipDocuments {
    using Stack = ZetScipSignalingStack;
    ZET_DOCUMENT_EXCHANGE_CALLS(ZetScip)
    static constexpr const char *kName = "SCIP";
    // A function rather than a constant because gCategory gets its value only when
    // RegisterCategories runs.
    static ZetLogCategory Log() { return gCategory; }
    static const char *KindName(uint32_t kind) { return ZetScipKindName_(kind); }
    static bool ProcessCommand(Stack *stack, const char *from, ZetRemoteEntity *remote, const Command *command,
                               ZetVector<Reply> *replies) {
        return ::ScipSignalingProcessCommand(stack, from, remote, command, replies);
    }
    // Refused commands are answered with 503 and never reach a dialog.
    static void RefuseCommand(Stack *stack, const Command *command, ZetVector<Reply> *replies) {
        AppendRefusal(stack->allocator, command, kResultOutOfResources, replies);
    }
};
using Exchange = ZetDocumentExchange<ScipDocuments>;

// The nine interface operations.
ZetBool GetLocalAddresses(void *handle, ZetVector_ZetUri *out) {
    ZetScipSignalingStack *stack = ScipSignalingOf(handle);
    ZetMutexGuard hold(&stack->listenerLock);
    // Appends to the caller's vector without clearing it. If an append fails, the addresses copied
    // so far stay in it.
    for (const ZetUri *u = stack->localAddresses.begin; u != stack->localAddresses.end; ++u)
        if (!ZetVector_ZetUriPushBack(out, u))
            return ZET_FALSE;
    return ZET_TRUE;
}

void *CreateSession(void *handle, const ZetUri *peer, const ZetTransportAddress *address, void *listener) {
    return CreateOutgoing(ScipSignalingOf(handle), ZET_SCIP_DIALOG_SESSION, peer, address, listener, nullptr);
}

// Memberships belong to the nested CMCP stack, not to the dialog map, so the dialog limit checked
// in AddDialog does not apply here. The session is handed over through its CMCP handle.
ZetCmcpMembershipHandle *CreateMembership(void *handle, const char *focusUri, ZetScipSessionInterface *session,
                                          ZetCmcpMembershipListener *listener, const char *meshId) {
    return ZetCmcpSignalingStackCreateMembership(&ScipSignalingOf(handle)->cmcpStack, focusUri,
                                                 ZetScipSessionGetCmcpSession(session), listener, meshId);
}

void *CreateSubscription(void *handle, const ZetUri *peer, const ZetTransportAddress *address,
                         const ZetScipSubscriptionArguments *arguments, void *listener) {
    return CreateOutgoing(ScipSignalingOf(handle), ZET_SCIP_DIALOG_SUBSCRIPTION, peer, address, listener, arguments);
}

void *CreatePublication(void *handle, const ZetUri *peer, const ZetTransportAddress *address, void *listener) {
    return CreateOutgoing(ScipSignalingOf(handle), ZET_SCIP_DIALOG_PUBLICATION, peer, address, listener, nullptr);
}

void SetListener(void *handle, ZetScipSessionListener *listener, const ZetUri *localUri) {
    ZetScipSignalingStack *stack = ScipSignalingOf(handle);
    ZetMutexGuard hold(&stack->listenerLock);
    // A null URI addresses the fallback listener, which ZetScipSignalingStackOfferSession uses
    // when no registration matches. A null listener clears it.
    if (localUri == nullptr) {
        stack->defaultListener = listener;
        return;
    }
    ZetString text;
    ZetStringConstructDefault(&text, stack->allocator);
    // The text form of the URI is the key, so an incoming session matches only if its target URI
    // has exactly the same text.
    if (ZetUriToString(localUri, &text) != nullptr) {
        ListenerNode *n = ZetUnordered_ZetString__ZetVoidPtrFind(&stack->listeners, &text);
        if (n != ZetUnordered_ZetString__ZetVoidPtrEnd(&stack->listeners)) {
            // Registering again for a known URI replaces the listener, and a null listener removes
            // the entry. For an unknown URI a null listener changes nothing.
            if (listener != nullptr)
                n->value.second = listener;
            else
                ZetUnordered_ZetString__ZetVoidPtrErase(&stack->listeners, n);
        } else if (listener != nullptr) {
            const ZetPair_ZetString__ZetVoidPtr pair{text, listener};
            if (!ZetUnordered_ZetString__ZetVoidPtrInsert(&stack->listeners, &pair).inserted)
                ZET_LOG_ERROR(gCategory, "Could not register the listener for %s", ZetStringCStr(&text));
        }
    }
    ZetStringDestruct(&text);
}

void SetAcceptMembers(void *handle, void *listener, void *) {
    ZetCmcpSignalingStackSetAcceptMembers(&ScipSignalingOf(handle)->cmcpStack, listener);
}

// The listener goes to two places: this stack, for subscribe commands that arrive over SCIP, and
// the nested CMCP stack. Passing null makes later SCIP subscribes answer 501.
void SetAcceptSubscribers(void *handle, void *listener, void *) {
    ZetScipSignalingStack *stack = ScipSignalingOf(handle);
    {
        // The inner scope releases listenerLock before the CMCP stack is called, so that call does
        // not run under our lock.
        ZetMutexGuard hold(&stack->listenerLock);
        stack->subscriptionListener = listener;
    }
    ZetCmcpSignalingStackSetAcceptSubscribers(&stack->cmcpStack, listener);
}

// Passing null makes later publish commands answer 501.
void SetPublicationListener(void *handle, void *listener) {
    ZetScipSignalingStack *stack = ScipSignalingOf(handle);
    ZetMutexGuard hold(&stack->listenerLock);
    stack->publicationListener = listener;
}

// The entries are matched to slots by position, so their order must follow the declaration of
// ZetScipSignalingOperations.
constexpr ZetScipSignalingOperations kScipSignalingOperations = {
    GetLocalAddresses, CreateSession,    CreateMembership,     CreateSubscription,     CreatePublication,
    SetListener,       SetAcceptMembers, SetAcceptSubscribers, SetPublicationListener,
};

} // namespace

// The categories are private to this translation unit, and these accessors hand them out. Both
// return the invalid category until RegisterCategories has run.
ZetLogCategory ZetScipSignalingCategory_(void) {
    return gCategory;
}

ZetLogCategory ZetScipSessionCategory_(void) {
    return gDialogCategory;
}

// Returns a pointer into the same string, past the prefix: ZETSCIPCOMMANDBODY_subscribe becomes
// subscribe. A name of 19 characters or fewer is returned whole, so the pointer never runs past
// its end.
const char *ZetScipKindName_(uint32_t kind) {
    const char *name = ZetScipCommandBodyGetKindName(kind);
    return strlen(name) > kKindPrefix ? name + kKindPrefix : name;
}

uint32_t ZetScipSignalingStackTakeDialogId_(ZetScipSignalingStack *stack) {
    ZetMutexGuard hold(&stack->lock);
    for (;;) {
        // The counter wraps: after 4294967295 comes 0, which is skipped, and then 1. The id is
        // used up even if no dialog is created with it.
        const ZetUint id = stack->nextDialogId++;
        if (id == 0)
            continue; // 0 means "remote id unknown" to the peer
        // After a wrap the counter can meet a long-lived dialog, so ids still in the map are
        // passed over.
        if (ZetUnordered_ZetUint__ZetVoidPtrFind(&stack->dialogs, &id) == ZetUnordered_ZetUint__ZetVoidPtrEnd(&stack->dialogs))
            return id;
    }
}

ZetBool ZetScipSignalingInitialize(void) {
    return ZetInitTableInitializeCounted(kInitTable, ZET_COUNTOF(kInitTable), &gInitCount);
}

void ZetScipSignalingUninitialize(void) {
    ZetInitTableUninitializeCounted(kInitTable, ZET_COUNTOF(kInitTable), &gInitCount);
}

// Returns null on failure with everything built so far undone, so the caller must not destruct a
// stack that failed to construct.
ZetScipSignalingStack *ZetScipSignalingStackConstruct(ZetScipSignalingStack *stack, ZetTimerManager *timerManager,
                                                      ZetAllocator *allocator) {
    *stack = ZetScipSignalingStack{};
    ZetMutexConstruct(&stack->lock);
    ZetMutexConstruct(&stack->listenerLock);
    stack->signalingInterface.operations = &kScipSignalingOperations;
    stack->allocator = allocator;
    stack->timerManager = timerManager;
    // -1 means not set; ZetScipSignalingStackAddListener then leaves the socket's precedence
    // alone.
    stack->precedence = -1;
    stack->maxDialogs = ZET_SCIP_DEFAULT_MAX_DIALOGS;
    stack->hooks[ZET_SCIP_DIALOG_SESSION] = *ZetScipSessionGetDialogHooks();
    // A random first id, so a restarted peer's old ids do not reach new dialogs.
    stack->nextDialogId = 1;
    // A random value of 0 needs no retry, because ZetScipSignalingStackTakeDialogId_ skips it.
    ZetRandomGetBytes(&stack->nextDialogId, sizeof stack->nextDialogId);
    ZetProtocolStackTransportConfigConstructReliable(&stack->reliableConfig);
    ZetProtocolStackTransportConfigConstructUnreliable(&stack->unreliableConfig);
    // Requests are never held back to be batched.
    stack->reliableConfig.aggregationDelay = 0;
    stack->unreliableConfig.aggregationDelay = 0;
    bool ok = ZetProtocolStackConstruct(&stack->protocolStack, timerManager, stack, allocator) != nullptr;
    // Each flag records one construction that succeeded, so the failure path destructs just those,
    // in reverse order. If the CMCP stack fails, for example, the dialogs, the addresses and the
    // protocol stack are undone. The listener map needs no flag because it is built last.
    const bool protocol = ok;
    bool addresses = false, dialogs = false, cmcp = false;
    if (ok)
        ok = addresses = ZetVector_ZetUriConstructDefault(&stack->localAddresses, allocator) != nullptr;
    if (ok)
        ok = dialogs = ZetUnordered_ZetUint__ZetVoidPtrConstruct(&stack->dialogs, HashId, kInitialBuckets, allocator,
                                                                 allocator) != nullptr;
    if (ok)
        ok = cmcp = ZetCmcpSignalingStackConstruct(&stack->cmcpStack, timerManager, allocator) != nullptr;
    if (ok)
        ok = ZetUnordered_ZetString__ZetVoidPtrConstruct(&stack->listeners, ZetStringHash, kInitialBuckets, allocator,
                                                         allocator) != nullptr;
    if (!ok) {
        if (cmcp)
            ZetCmcpSignalingStackDestruct(&stack->cmcpStack);
        if (dialogs)
            ZetUnordered_ZetUint__ZetVoidPtrDestruct(&stack->dialogs);
        if (addresses)
            ZetVector_ZetUriDestruct(&stack->localAddresses);
        if (protocol)
            ZetProtocolStackDestruct(&stack->protocolStack);
        ZetMutexDestruct(&stack->listenerLock);
        ZetMutexDestruct(&stack->lock);
        return nullptr;
    }
    // Set only once every member exists, since handling a request reaches the dialog map and the
    // listeners.
    ZetProtocolStackSetRequestHandler(&stack->protocolStack, Exchange::ProcessRequest);
    ZetScipSignalingStackSetEventHooks_(stack);
    return stack;
}

void ZetScipSignalingStackDestruct(ZetScipSignalingStack *stack) {
    // Stopping comes first, before the dialogs that requests are routed to are taken out of the
    // map.
    ZetScipSignalingStackStop(stack);
    // The map's references go first, so owners release their remote entities before the protocol stack.
    for (;;) {
        ZetScipDialog *dialog = nullptr;
        {
            // One dialog is taken out per hold of the lock, starting again from the beginning each
            // time, so no iterator is kept across an unlock during which the map may change.
            ZetMutexGuard hold(&stack->lock);
            DialogNode *n = ZetUnordered_ZetUint__ZetVoidPtrBegin(&stack->dialogs);
            if (n == ZetUnordered_ZetUint__ZetVoidPtrEnd(&stack->dialogs))
                break;
            dialog = static_cast<ZetScipDialog *>(n->value.second);
            ZetUnordered_ZetUint__ZetVoidPtrErase(&stack->dialogs, n);
        }
        // Released outside the lock, because dropping the last reference can run the owner's
        // teardown.
        ZetProtocolRefRemoveReference(dialog->ownerRef);
    }
    ZetUnordered_ZetString__ZetVoidPtrDestruct(&stack->listeners);
    ZetCmcpSignalingStackDestruct(&stack->cmcpStack);
    ZetUnordered_ZetUint__ZetVoidPtrDestruct(&stack->dialogs);
    ZetVector_ZetUriDestruct(&stack->localAddresses);
    ZetProtocolStackDestruct(&stack->protocolStack);
    ZetMutexDestruct(&stack->listenerLock);
    ZetMutexDestruct(&stack->lock);
}

// Applies to listeners added afterwards; sockets that are already open keep their precedence.
void ZetScipSignalingStackSetPrecedence(ZetScipSignalingStack *stack, int32_t value) {
    ZetMutexGuard hold(&stack->listenerLock);
    stack->precedence = value;
}

// Lowering the limit drops no existing dialog. New ones are refused until the count falls below
// it, and 0 refuses every new dialog.
void ZetScipSignalingStackSetMaxDialogs(ZetScipSignalingStack *stack, uint32_t count) {
    ZetMutexGuard hold(&stack->lock);
    stack->maxDialogs = count;
}

void ZetScipSignalingStackSetDialogHooks(ZetScipSignalingStack *stack, ZetScipDialogKind kind,
                                         const ZetScipDialogHooks *hooks) {
    ZetMutexGuard hold(&stack->lock);
    // The record is copied, so the caller's own need not outlive the call. The kind is used
    // directly as an index and must be a real kind, not the count.
    stack->hooks[kind] = *hooks;
}

ZetBool ZetScipSignalingStackAddListener(ZetScipSignalingStack *stack, const ZetUri *localUri,
                                         const ZetTransportAddress *address) {
    ZetMutexGuard hold(&stack->listenerLock);
    ZetString text;
    ZetStringConstructDefault(&text, stack->allocator);
    ZetBool ok = ZetUriAppendToString(localUri, &text);
    ZetTransport *transport = address->transport;
    // Stream transports get the reliable configuration and all others the unreliable one.
    const ZetProtocolStackTransportConfig *config =
        (*transport)->stream ? &stack->reliableConfig : &stack->unreliableConfig;
    ZetTransportSocket *socket = nullptr;
    if (ok) {
        // The transport is registered with its configuration before a listener is opened on it.
        ZetProtocolStackAddTransport(&stack->protocolStack, transport, config);
        socket = ZetProtocolStackAddListener(&stack->protocolStack, ZetStringCStr(&text), transport, address);
        if (socket == nullptr) {
            char where[128];
            snprintf(where, sizeof where, "%s:%u", ZetStringCStr(&localUri->host), localUri->port);
            ZET_LOG_ERROR(gCategory, "Could not bind to SCIP signaling address %s. (Port in use?)", where);
            ok = ZET_FALSE;
        }
    }
    if (ok) {
        ZET_LOG_INFO(gCategory, "Added listener: %s", ZetStringCStr(&text));
        if (stack->precedence != -1)
            ZetTransportSocketSetPrecedence(socket, stack->precedence);
        // Only the first address is passed on to the CMCP stack; later listeners serve SCIP alone.
        if (ZetVector_ZetUriEmpty(&stack->localAddresses))
            ok = ZetCmcpSignalingStackAddListener(&stack->cmcpStack, ZetStringCStr(&text));
        // The address is recorded only after the CMCP stack accepted it. If that failed, the list
        // stays empty and the next listener is offered to the CMCP stack instead.
        ok = ok && ZetVector_ZetUriPushBack(&stack->localAddresses, localUri);
    }
    ZetStringDestruct(&text);
    return ok;
}

ZetBool ZetScipSignalingStackStart(ZetScipSignalingStack *stack) {
    // The CMCP stack starts first, so it is running before the protocol stack can deliver
    // requests. If the protocol stack then fails to start, the CMCP stack is stopped again and
    // nothing is left half started.
    if (!ZetCmcpSignalingStackStart(&stack->cmcpStack))
        return ZET_FALSE;
    if (!ZetProtocolStackStart(&stack->protocolStack)) {
        ZetCmcpSignalingStackStop(&stack->cmcpStack);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void ZetScipSignalingStackStop(ZetScipSignalingStack *stack) {
    // The reverse of the start order: the protocol stack stops before the CMCP stack it may still
    // be feeding.
    ZetProtocolStackStop(&stack->protocolStack);
    ZetCmcpSignalingStackStop(&stack->cmcpStack);
}

ZetScipSignalingInterface *ZetScipSignalingStackGetSignalingInterface(ZetScipSignalingStack *stack) {
    // The interface is part of the stack, so the pointer is valid only as long as the stack is.
    return &stack->signalingInterface;
}

ZetTransaction *ZetScipSignalingStackSendCommands_(ZetScipSignalingStack *stack, const char *from,
                                                   ZetRemoteEntity *remote, const ZetScipCommand *commands,
                                                   ZetSizeT count, ZetTransactionResponseCallback response,
                                                   void *context) {
    // The document lives only for this call and is destructed whether or not the send succeeded.
    // Null means that it could not be built or that no transaction was started.
    ZetScipCommands document;
    if (ZetScipCommandsConstructCStr(&document, from, commands, count,
                                     static_cast<int32_t>(ZetScipGetCommandsVersion()), stack->allocator) == nullptr)
        return nullptr;
    ZetTransaction *t = Exchange::Send(stack, remote, &document, response, context);
    ZetScipCommandsDestruct(&document);
    return t;
}

void ZetScipSignalingStackLogReplies_(const ZetScipReplies *document, ZetTransactionId id, uint32_t kind,
                                      ZetBool outgoing) {
    Exchange::LogReplies(document, id, kind, outgoing);
}

// An unknown id is ignored, so removing a dialog twice does no harm; the second call finds nothing
// and releases nothing.
void ZetScipSignalingStackRemoveDialog(ZetScipSignalingStack *stack, uint32_t localId) {
    ZetScipDialog *dialog = nullptr;
    {
        ZetMutexGuard hold(&stack->lock);
        const ZetUint key = localId;
        DialogNode *n = ZetUnordered_ZetUint__ZetVoidPtrFind(&stack->dialogs, &key);
        if (n == ZetUnordered_ZetUint__ZetVoidPtrEnd(&stack->dialogs))
            return;
        dialog = static_cast<ZetScipDialog *>(n->value.second);
        ZetUnordered_ZetUint__ZetVoidPtrErase(&stack->dialogs, n);
    }
    // Dropped after the lock is released, since it may be the last reference and the owner's
    // teardown should not run under the stack lock.
    ZetProtocolRefRemoveReference(dialog->ownerRef);
}

ZetBool ZetScipSignalingStackOfferSession(ZetScipSignalingStack *stack, const char *toUri,
                                          ZetScipSessionInterface *session, ZetBool focus,
                                          const ZetVector_ZetString *conferences, ZetScipSessionListener **listener,
                                          int32_t *result) {
    // Held through the listener call below, while listenerLock is released before it. The listener
    // may therefore change registrations through SetListener from inside that call.
    ZetMutexGuard hold(&stack->lock);
    ZetScipSessionListener *chosen = nullptr;
    {
        ZetMutexGuard registrations(&stack->listenerLock);
        // The default listener is chosen first and replaced only by an exact match, so a null or
        // unknown target URI, or a key that could not be built, still reaches the default.
        chosen = stack->defaultListener;
        ZetTextKey key(toUri != nullptr ? toUri : "", stack->allocator);
        if (key.ok) {
            ListenerNode *n = ZetUnordered_ZetString__ZetVoidPtrFind(&stack->listeners, &key.s);
            if (n != ZetUnordered_ZetString__ZetVoidPtrEnd(&stack->listeners))
                chosen = static_cast<ZetScipSessionListener *>(n->value.second);
        }
    }
    *listener = chosen;
    // With no listener at all, the caller's listener is set to null and result is left untouched,
    // so result may be read only after a true return.
    if (chosen == nullptr)
        return ZET_FALSE;
    *result = chosen->operations->initiated(chosen, session, focus, conferences);
    return ZET_TRUE;
}
