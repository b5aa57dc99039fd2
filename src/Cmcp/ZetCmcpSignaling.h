// The CMCP signalling stack: a protocol stack whose only transport is a tunnel
// through call-signalling sessions (genericCommand {protocol "CMCP"}), with
// dialogs on top. Received commands reach their dialog's owner; replies go
// back in one replies document per commands document. The stack's lock guards
// the dialog map, the participant multimap, the dialog counter and the
// listeners: it is never held while an owner, a listener or the protocol stack
// is called (a server member's lock is the only one taken under it).
#pragma once

#include <cstddef>

#include "Os/ZetList.h"
#include "Os/ZetUnordered.h"
#include "ProtocolStack/ZetProtocolStack.h"
#include "ZetCmcp.h"

struct ZetCmcpDialog;
struct ZetCmcpSignalingStack;

// What CMCP uses of a call-signalling session: a reference and two operations.
// The session keeps a handle of this type apart from its own interface, with
// functions of exactly these types that call its own operations.
typedef void (*ZetCmcpSessionSentFunction)(struct ZetCmcpSessionHandle *session, void *context, ZetBool success);
typedef ZetBool (*ZetCmcpSessionGetPeerUriFunction)(struct ZetCmcpSessionHandle *session, ZetString *uri);
typedef ZetBool (*ZetCmcpSessionSendGenericFunction)(struct ZetCmcpSessionHandle *session, const char *protocol,
                                                     const char *content, ZetSizeT length,
                                                     ZetCmcpSessionSentFunction sent, void *context);
typedef struct ZetCmcpSessionOperations {
    ZetCmcpSessionGetPeerUriFunction getPeerUri;
    ZetCmcpSessionSendGenericFunction sendGenericCommandWithResult; // completes once, later, unless it returns false
} ZetCmcpSessionOperations;
typedef struct ZetCmcpSessionHandle {
    ZetProtocolRef *reference;
    const ZetCmcpSessionOperations *operations;
} ZetCmcpSessionHandle;

// Called for each command on the dialog; the reply already carries 200.
typedef void (*ZetCmcpDialogCommandHandler)(struct ZetCmcpDialog *dialog, const char *from,
                                            const ZetCmcpCommand *command, ZetCmcpReply *reply);
// The first reply, or null with noResponse set when nothing came back.
typedef void (*ZetCmcpDialogResponseCallback)(struct ZetCmcpDialog *dialog, const ZetCmcpReply *reply,
                                              ZetTransaction *t, ZetBool noResponse);

// Embedded in each dialog owner.
typedef struct ZetCmcpDialog {
    uint32_t localId;
    uint32_t remoteId; // 0 while unknown
    ZetProtocolRef *ownerRef;
    ZetRemoteEntity *remote; // one reference held
    struct ZetCmcpSignalingStack *stack;
    ZetCmcpDialogCommandHandler processCommand;
} ZetCmcpDialog;

typedef struct ZetCmcpSignalingStack {
    ZetMutex lock;
    ZetProtocolStack protocolStack;
    ZetProtocolStackTransportConfig tunnelConfig;
    ZetUnordered_ZetUint__ZetVoidPtr dialogs; // local id -> dialog, one owner reference each
    ZetUnordered_ZetString__ZetVoidPtr participants; // session peer URI -> server member (multimap), one reference each
    ZetList_ZetVoidPtr pendingCommands;       // commands in flight; removing a dialog detaches its own
    uint32_t nextDialogId;
    void *memberListener;     // null: joins are answered 501
    void *subscriberListener; // null: subscribes are answered 501
    ZetBool tunnelAdded;
    uint32_t maxMembers;           // server members in all; a join beyond is answered 503
    uint32_t maxMembersPerSession; // server members reached through one session
    ZetAllocator *allocator;
    ZetAllocator *objectAllocator;
} ZetCmcpSignalingStack;

// In line with the 1024 participants a conference holds.
enum : uint32_t { ZET_CMCP_DEFAULT_MAX_MEMBERS = 1024, ZET_CMCP_DEFAULT_MAX_MEMBERS_PER_SESSION = 16 };

ZetBool ZetCmcpSignalingInitialize(void);
void ZetCmcpSignalingUninitialize(void);

ZetCmcpSignalingStack *ZetCmcpSignalingStackConstruct(ZetCmcpSignalingStack *stack, ZetTimerManager *timerManager,
                                                      ZetAllocator *allocator);
void ZetCmcpSignalingStackDestruct(ZetCmcpSignalingStack *stack);
ZetBool ZetCmcpSignalingStackStart(ZetCmcpSignalingStack *stack);
void ZetCmcpSignalingStackStop(ZetCmcpSignalingStack *stack);
// The first listener's URI names the tunnel; later calls change nothing.
ZetBool ZetCmcpSignalingStackAddListener(ZetCmcpSignalingStack *stack, const char *uri);
// A CMCP packet that arrived as a genericCommand on the session.
void ZetCmcpSignalingStackProcessTunneledPacket(ZetCmcpSignalingStack *stack, ZetCmcpSessionHandle *session,
                                                const char *content, ZetSizeT length);
void ZetCmcpSignalingStackSetAcceptMembers(ZetCmcpSignalingStack *stack, void *listener);
void ZetCmcpSignalingStackSetAcceptSubscribers(ZetCmcpSignalingStack *stack, void *listener);
void ZetCmcpSignalingStackSetMemberLimits(ZetCmcpSignalingStack *stack, uint32_t total, uint32_t perSession);

// ";tag=" and 16 upper-case hex digits of fresh random bytes.
ZetBool ZetCmcpSignalingStackAppendTag(ZetString *text);
// The next dialog id (never reused; the first is random).
uint32_t ZetCmcpSignalingStackTakeDialogId(ZetCmcpSignalingStack *stack);
// Dialog map: Add takes an owner reference when inserted; Find returns one.
ZetBool ZetCmcpSignalingStackAddDialog(ZetCmcpSignalingStack *stack, ZetCmcpDialog *dialog);
ZetCmcpDialog *ZetCmcpSignalingStackFindDialog(ZetCmcpSignalingStack *stack, uint32_t id);
// Also detaches the dialog's commands in flight: their answers no longer reach it.
void ZetCmcpSignalingStackRemoveDialog(ZetCmcpSignalingStack *stack, uint32_t id);

// One commands document from the remote's local URI, version 5, compact.
ZetTransaction *ZetCmcpSignalingStackSendCommands_(ZetCmcpSignalingStack *stack, ZetRemoteEntity *remote,
                                                   const ZetCmcpCommand *commands, ZetSizeT count,
                                                   ZetTransactionResponseCallback response, void *userData);
// Null when refused ("%s missing remote dialog ID") or not sent.
ZetTransaction *ZetCmcpDialogSendCommand(ZetCmcpDialog *dialog, const ZetCmcpCommandBody *body,
                                         ZetCmcpDialogResponseCallback callback);
// genericCommand {protocol, content, source and destination when not null}, without response callback.
ZetBool ZetCmcpDialogSendGenericData(ZetCmcpDialog *dialog, const char *source, const char *destination,
                                     const char *protocol, const char *content);

// ---- internal: for the dialog owners of this folder ----
// The record of type `Type` whose member `field` is at `pointer` (owners hand out pointers to their parts).
#define ZET_CMCP_OWNER_OF(Type, field, pointer)                                                                    \
    reinterpret_cast<Type *>(reinterpret_cast<char *>(pointer) - offsetof(Type, field))
// "ZetCmcpSignaling", "ZetCmcpServerMember" and "ZetCmcpServerSubscriber".
ZetLogCategory ZetCmcpSignalingLogCategory(void);
ZetLogCategory ZetCmcpServerMemberLogCategory(void);
ZetLogCategory ZetCmcpServerSubscriberLogCategory(void);
// The call-signalling session through which the remote entity is reached (set once, at its creation).
ZetCmcpSessionHandle *ZetCmcpSignalingStackSessionOf(ZetRemoteEntity *remote);
// The session's peer URI into `text` (replacing it); false when the session cannot tell.
ZetBool ZetCmcpSignalingStackPeerUriOf(ZetRemoteEntity *remote, ZetString *text);
