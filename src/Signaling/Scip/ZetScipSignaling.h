// The SCIP signalling stack of one call context and the dialog every session,
// subscription and publication embeds. The stack lock is re-entrant and is held
// while the stack consults a listener, never while a dialog owner runs.
#pragma once

#include <atomic>

#include "Cmcp/ZetCmcpMembership.h"
#include "Cmcp/ZetCmcpSignaling.h"
#include "Os/ZetTimer.h"
#include "Os/ZetUri.h"
#include "Signaling/Scip/ZetScipDocuments.h"

struct ZetScipDialog;
struct ZetScipSignalingStack;

typedef enum ZetScipDialogKind : int32_t {
    ZET_SCIP_DIALOG_SESSION = 0,
    ZET_SCIP_DIALOG_SUBSCRIPTION = 1,
    ZET_SCIP_DIALOG_PUBLICATION = 2,
    ZET_SCIP_DIALOG_SERVER_SUBSCRIPTION = 3, // opened by a peer's subscribe
    ZET_SCIP_DIALOG_SERVER_PUBLICATION = 4,  // opened by a peer's publish
    ZET_SCIP_DIALOG_KIND_COUNT = 5,
} ZetScipDialogKind;

// The owner's handling of a command on its dialog; the reply already carries 200.
typedef struct ZetScipDialogOperations {
    void (*processCommand)(struct ZetScipDialog *dialog, const char *from, const ZetScipCommand *command,
                           ZetScipReply *reply);
} ZetScipDialogOperations;
// The first reply, or null: noResponse 1 when nothing came back, 0 for a bogus answer.
typedef void (*ZetScipDialogResponseCallback)(struct ZetScipDialog *dialog, const ZetScipReply *reply,
                                              ZetTransaction *t, ZetBool noResponse, void *userData);
typedef void (*ZetScipDialogFailureCallback)(struct ZetScipDialog *dialog, ZetRemoteEntity *remote);

typedef struct ZetScipDialogRefresher {
    uint32_t interval; // seconds; 0 while stopped
    ZetTimer refreshTimer;
    ZetTimer watchdogTimer;
    ZetBool running;
    ZetBool alive;
    ZetBool skipNextRefresh;
    struct ZetScipDialog *dialog;
    ZetScipDialogFailureCallback failure;
    ZetScipCommandBody *refreshCommand; // owned; null until set
    ZetMutex lock;                       // the interval and the flags only
    ZetAllocator *allocator;
} ZetScipDialogRefresher;

typedef struct ZetScipDialog {
    uint32_t localId;
    // 0 while unknown; set under the stack lock, read without it (senders may hold other stacks' locks).
    std::atomic<uint32_t> remoteId;
    ZetProtocolRef *ownerRef;
    ZetRemoteEntity *remote; // one reference held
    struct ZetScipSignalingStack *stack;
    const ZetScipDialogOperations *operations;
    ZetScipDialogRefresher refresher;
    ZetString localUri; // the "from" of our documents; empty: the remote's local URI
} ZetScipDialog;

// How the owners of each dialog kind are made (filled by the session and
// subscription modules). create returns the new owner's dialog with one owner
// reference for the caller, or null; getInterface the record handed to users.
typedef struct ZetScipDialogHooks {
    ZetScipDialog *(*create)(struct ZetScipSignalingStack *stack, uint32_t localId, ZetRemoteEntity *remote,
                             const char *remoteUri, void *listener, const void *arguments);
    void *(*getInterface)(ZetScipDialog *dialog);
} ZetScipDialogHooks;

// A session's handle: {its reference, its operation table, a user word the
// session never reads}.
struct ZetScipSessionOperations;
typedef struct ZetScipSessionInterface {
    ZetProtocolRef *reference;
    const struct ZetScipSessionOperations *operations;
    uintptr_t user;
} ZetScipSessionInterface;

// A session listener: its first word points to its operations, each called with
// the listener and the session first. Initiated returns 0 to take the call, else
// a ZetScipRefusalKind.
struct ZetScipSessionListener;
typedef struct ZetScipSessionListenerOperations {
    int32_t (*initiated)(struct ZetScipSessionListener *listener, ZetScipSessionInterface *session, ZetBool focus,
                         const ZetVector_ZetString *conferences);
    void (*accepted)(struct ZetScipSessionListener *listener, ZetScipSessionInterface *session);
    void (*terminated)(struct ZetScipSessionListener *listener, ZetScipSessionInterface *session, uint32_t reason);
    void (*terminateCompleted)(struct ZetScipSessionListener *listener, ZetScipSessionInterface *session);
    void (*remoteUpdated)(struct ZetScipSessionListener *listener, ZetScipSessionInterface *session, ZetBool offer);
    void (*updateCompleted)(struct ZetScipSessionListener *listener, ZetScipSessionInterface *session,
                            ZetBool accepted);
    void (*showSource)(struct ZetScipSessionListener *listener, ZetScipSessionInterface *session, uint32_t sourceId,
                       const ZetShowParams *params);
    void (*hideSource)(struct ZetScipSessionListener *listener, ZetScipSessionInterface *session, uint32_t sourceId);
    // Every protocol but "CMCP", which goes to the membership stack.
    void (*genericCommand)(struct ZetScipSessionListener *listener, ZetScipSessionInterface *session,
                           const char *protocol, const char *content, ZetSizeT length);
} ZetScipSessionListenerOperations;
typedef struct ZetScipSessionListener {
    const ZetScipSessionListenerOperations *operations;
} ZetScipSessionListener;

// What Initiated may refuse with; each becomes the reply's result code.
typedef enum ZetScipRefusalKind : int32_t {
    ZET_SCIP_REFUSAL_NONE = 0,
    ZET_SCIP_REFUSAL_FORBIDDEN = 1,   // 403
    ZET_SCIP_REFUSAL_BUSY = 2,        // 520
    ZET_SCIP_REFUSAL_UNAVAILABLE = 5, // 521
    ZET_SCIP_REFUSAL_TIMEOUT = 6,     // 504; any other kind 500
} ZetScipRefusalKind;

// Subscription arguments (slot 3), passed to the subscription hook as they are.
typedef struct ZetScipSubscriptionArguments {
    const char *package;
    const ZetString *resources;
    ZetSizeT resourceCount;
} ZetScipSubscriptionArguments;

// The signalling interface: its address is the handle; the nine operations in slot order.
typedef struct ZetScipSignalingOperations {
    ZetBool (*getLocalAddresses)(void *handle, ZetVector_ZetUri *out);
    void *(*createSession)(void *handle, const ZetUri *peer, const ZetTransportAddress *address, void *listener);
    // Forwarded to the membership stack with the session's membership handle (a session this stack made).
    ZetCmcpMembershipHandle *(*createMembership)(void *handle, const char *focusUri, ZetScipSessionInterface *session,
                                                 ZetCmcpMembershipListener *listener, const char *meshId);
    void *(*createSubscription)(void *handle, const ZetUri *peer, const ZetTransportAddress *address,
                                const ZetScipSubscriptionArguments *arguments, void *listener);
    void *(*createPublication)(void *handle, const ZetUri *peer, const ZetTransportAddress *address, void *listener);
    void (*setListener)(void *handle, ZetScipSessionListener *listener, const ZetUri *localUri);
    void (*setAcceptMembers)(void *handle, void *listener, void *value);
    void (*setAcceptSubscribers)(void *handle, void *listener, void *value);
    void (*setPublicationListener)(void *handle, void *listener);
} ZetScipSignalingOperations;
typedef struct ZetScipSignalingInterface {
    const ZetScipSignalingOperations *operations;
} ZetScipSignalingInterface;

typedef struct ZetScipSignalingStack {
    ZetMutex lock;                 // dialog map, id counter, listener look-ups
    ZetMutex listenerLock; // listener registrations
    ZetScipSignalingInterface signalingInterface;
    ZetProtocolStack protocolStack;
    ZetProtocolStackTransportConfig reliableConfig;
    ZetProtocolStackTransportConfig unreliableConfig;
    int32_t precedence; // -1: none
    ZetVector_ZetUri localAddresses;
    ZetUnordered_ZetUint__ZetVoidPtr dialogs; // local id -> dialog, one owner reference each
    uint32_t nextDialogId;
    uint32_t maxDialogs;
    ZetCmcpSignalingStack cmcpStack;
    ZetUnordered_ZetString__ZetVoidPtr listeners; // local URI text -> session listener
    ZetScipSessionListener *defaultListener;
    void *subscriptionListener;
    void *publicationListener;
    ZetScipDialogHooks hooks[ZET_SCIP_DIALOG_KIND_COUNT];
    ZetTimerManager *timerManager;
    ZetAllocator *allocator;
} ZetScipSignalingStack;

enum : uint32_t { ZET_SCIP_DEFAULT_MAX_DIALOGS = 256 };

ZetBool ZetScipSignalingInitialize(void);
void ZetScipSignalingUninitialize(void);

ZetScipSignalingStack *ZetScipSignalingStackConstruct(ZetScipSignalingStack *stack, ZetTimerManager *timerManager,
                                                      ZetAllocator *allocator);
void ZetScipSignalingStackDestruct(ZetScipSignalingStack *stack);
void ZetScipSignalingStackSetPrecedence(ZetScipSignalingStack *stack, int32_t value);
void ZetScipSignalingStackSetMaxDialogs(ZetScipSignalingStack *stack, uint32_t count);
void ZetScipSignalingStackSetDialogHooks(ZetScipSignalingStack *stack, ZetScipDialogKind kind,
                                         const ZetScipDialogHooks *hooks);
ZetBool ZetScipSignalingStackAddListener(ZetScipSignalingStack *stack, const ZetUri *localUri,
                                         const ZetTransportAddress *address);
ZetBool ZetScipSignalingStackStart(ZetScipSignalingStack *stack);
void ZetScipSignalingStackStop(ZetScipSignalingStack *stack);
ZetScipSignalingInterface *ZetScipSignalingStackGetSignalingInterface(ZetScipSignalingStack *stack);

// For the dialog owners.
ZetTransaction *ZetScipSignalingStackSendCommands_(ZetScipSignalingStack *stack, const char *from,
                                                   ZetRemoteEntity *remote, const ZetScipCommand *commands,
                                                   ZetSizeT count, ZetTransactionResponseCallback response,
                                                   void *context);
void ZetScipSignalingStackLogReplies_(const ZetScipReplies *replies, ZetTransactionId id, uint32_t kind,
                                      ZetBool outgoing);
void ZetScipSignalingStackRemoveDialog(ZetScipSignalingStack *stack, uint32_t localId);
// The listener for the to-URI (else the default) under the stack lock; false
// when there is none, else its Initiated result in *result.
ZetBool ZetScipSignalingStackOfferSession(ZetScipSignalingStack *stack, const char *toUri,
                                          ZetScipSessionInterface *session, ZetBool focus,
                                          const ZetVector_ZetString *conferences, ZetScipSessionListener **listener,
                                          int32_t *result);

// Dialogs.
ZetScipDialog *ZetScipDialogConstruct(ZetScipDialog *dialog, uint32_t localId, ZetProtocolRef *ownerRef,
                                      ZetRemoteEntity *remote, ZetScipSignalingStack *stack,
                                      const ZetScipDialogOperations *operations);
void ZetScipDialogDestruct(ZetScipDialog *dialog);
ZetBool ZetScipDialogSetLocalUri(ZetScipDialog *dialog, const ZetUri *uri);
ZetTransaction *ZetScipDialogSendCommand(ZetScipDialog *dialog, const ZetScipCommandBody *body,
                                         ZetScipDialogResponseCallback callback, void *userData);
void ZetScipDialogProcessResponse(ZetTransaction *t, const ZetResponse *response, void *context);
ZetBool ZetScipDialogSetRefreshCommand(ZetScipDialog *dialog, const ZetScipCommandBody *body,
                                       ZetScipDialogFailureCallback failure);
void ZetScipDialogStartRefresher(ZetScipDialog *dialog, uint32_t seconds);
void ZetScipDialogStopRefresher(ZetScipDialog *dialog);
void ZetScipDialogMarkAlive(ZetScipDialog *dialog);
ZetBool ZetScipDialogRefresherRefresh_(ZetScipDialogRefresher *refresher, ZetBool send);
