// A SCIP session: one call with a peer (offer and answer of capabilities, the
// accepts, re-initiates both ways, show/hide, generic commands and the CMCP
// tunnel, the end). Lock order: stack lock, then session lock; the session lock
// is never held while sending or calling the listener, and listener calls run
// under a shared hold of the listener guard, which Stop takes for good.
#pragma once

#include "Os/ZetSharedLock.h"
#include "Signaling/Scip/ZetScipSignaling.h"
#include "Signaling/ZetCapabilities.h"

typedef enum ZetScipSessionState : int32_t {
    ZET_SCIP_SESSION_IDLE = 0,
    ZET_SCIP_SESSION_INITIATING = 1,
    ZET_SCIP_SESSION_WAIT_REMOTE_ACCEPT = 2,
    ZET_SCIP_SESSION_AUTHORIZING = 3,
    ZET_SCIP_SESSION_WAIT_LOCAL_ANSWER = 4,
    ZET_SCIP_SESSION_WAIT_LOCAL_ACCEPT = 5,
    ZET_SCIP_SESSION_DELAY_ACCEPT = 6,
    ZET_SCIP_SESSION_ACTIVE = 7,
    ZET_SCIP_SESSION_TERMINATING = 8,
    ZET_SCIP_SESSION_TERMINATED = 9,
} ZetScipSessionState;

// One direction of a re-initiate.
typedef enum ZetScipUpdateState : int32_t {
    ZET_SCIP_UPDATE_IDLE = 0,
    ZET_SCIP_UPDATE_INITIATING = 1,
    ZET_SCIP_UPDATE_WAIT_LOCAL_ANSWER = 2,
    ZET_SCIP_UPDATE_WAIT_LOCAL_ACCEPT = 3,
    ZET_SCIP_UPDATE_WAIT_REMOTE_ACCEPT = 4,
} ZetScipUpdateState;

// Passed to the listener's Terminated.
typedef enum ZetScipTerminationReason : uint32_t {
    ZET_SCIP_REASON_CONNECTION_FAILURE = 0,
    ZET_SCIP_REASON_NO_RESPONSE = 1,
    ZET_SCIP_REASON_PROTOCOL_VIOLATION = 2,
    ZET_SCIP_REASON_UNAUTHORIZED = 3,
    ZET_SCIP_REASON_REMOTE_BUSY = 4,
    ZET_SCIP_REASON_REMOTE_REJECTED = 5,
    ZET_SCIP_REASON_REMOTE_TERMINATED = 6,
    ZET_SCIP_REASON_SESSION_EXPIRED = 7,
    ZET_SCIP_REASON_MISC_LOCAL_ERROR = 8,
    ZET_SCIP_REASON_MISC_REMOTE_ERROR = 9,
    ZET_SCIP_REASON_TERMINATE_COMPLETED = 10,
} ZetScipTerminationReason;

// Called once when a generic command sent with a result is answered (success: 200) or lost.
typedef void (*ZetScipSessionSentCallback)(ZetScipSessionInterface *session, void *userData, ZetBool success);

// The session operations in slot order. Getters copy into the caller's record
// and return false while the session is idle.
typedef struct ZetScipSessionOperations {
    ZetBool (*setLocalCapabilities)(ZetScipSessionInterface *session, const ZetCapabilities *capabilities);
    void (*setLocalDisplayText)(ZetScipSessionInterface *session, const char *text);
    ZetBool (*setLocalUri)(ZetScipSessionInterface *session, const ZetUri *uri);
    void (*setLocalIdentities)(ZetScipSessionInterface *session, const ZetVector_ZetIdentity *identities);
    void (*setLocalEndpointId)(ZetScipSessionInterface *session, const char *text);
    // Also false once terminated.
    ZetBool (*getRemoteCapabilities)(ZetScipSessionInterface *session, ZetCapabilities *out);
    ZetBool (*getRemoteDisplayText)(ZetScipSessionInterface *session, ZetString *out);
    ZetBool (*getRemoteUri)(ZetScipSessionInterface *session, ZetString *out);
    ZetBool (*getRemoteTo)(ZetScipSessionInterface *session, ZetString *out);
    ZetBool (*getRemoteIdentities)(ZetScipSessionInterface *session, ZetVector_ZetIdentity *out);
    // The remote URI when the peer sent no endpoint id.
    ZetBool (*getRemoteEndpointId)(ZetScipSessionInterface *session, ZetString *out);
    ZetBool (*initiate)(ZetScipSessionInterface *session, const ZetVector_ZetString *conferences);
    ZetBool (*accept)(ZetScipSessionInterface *session);
    ZetBool (*terminate)(ZetScipSessionInterface *session);
    // Waits for listener calls on other threads; no listener call follows.
    void (*stop)(ZetScipSessionInterface *session);
    ZetBool (*acceptUpdate)(ZetScipSessionInterface *session, ZetBool accept);
    ZetBool (*showSource)(ZetScipSessionInterface *session, uint32_t sourceId, const ZetShowParams *params);
    ZetBool (*hideSource)(ZetScipSessionInterface *session, uint32_t sourceId);
    ZetBool (*sendGenericCommand)(ZetScipSessionInterface *session, const char *protocol, const char *content);
    // Sends exactly `length` bytes of the content; the callback runs once unless this returns false.
    ZetBool (*sendGenericCommandWithResult)(ZetScipSessionInterface *session, const char *protocol,
                                            const char *content, ZetSizeT length, ZetScipSessionSentCallback callback,
                                            void *userData);
} ZetScipSessionOperations;

typedef struct ZetScipSession {
    ZetMutex lock; // every field below that changes after creation
    ZetProtocolRef reference;
    ZetSharedLock listenerGuard;
    ZetScipSessionInterface sessionInterface;
    ZetCmcpSessionHandle cmcpSession; // this session as the membership stack's tunnel sees it
    ZetScipDialog dialog;
    ZetCapabilities localCapabilities;
    ZetCapabilities remoteCapabilities;
    ZetString localDisplayText;
    ZetString remoteDisplayText;
    ZetString remoteUri;
    ZetString remoteTo;
    ZetVector_ZetIdentity remoteIdentities;
    ZetVector_ZetIdentity localIdentities;
    ZetString localEndpointId;
    ZetString remoteEndpointId;
    ZetScipSessionState state;
    ZetScipUpdateState incomingUpdateState;
    ZetScipUpdateState outgoingUpdateState;
    ZetBool incomingUpdatePending;
    ZetBool outgoingUpdatePending;
    ZetBool postponedReinitiate;
    ZetBool deferredTerminate;
    ZetBool incoming;    // cleared once our own initiate has gone out
    ZetBool keysWarned;  // keys went out once over a transport that is not TLS
    ZetScipSessionListener *listener; // null until known; cleared by Stop
    ZetScipSignalingStack *stack;
} ZetScipSession;

// A session with one reference (the stack's map takes it), or null holding nothing.
ZetScipSession *ZetScipSessionCreate(uint32_t localId, const char *remoteUri, ZetRemoteEntity *remote,
                                     ZetScipSessionListener *listener, ZetScipSignalingStack *stack);
// The dialog owner's handling of a received command; sets the reply's result.
void ZetScipSessionProcessCommand(ZetScipDialog *dialog, const char *from, const ZetScipCommand *command,
                                  ZetScipReply *reply);
// Ends the session for a reason, telling the listener when `report` is set.
void ZetScipSessionDoTerminate(ZetScipSession *session, uint32_t reason, ZetBool report);
// The stack's way of making sessions (installed by ZetScipSignalingStackConstruct).
const ZetScipDialogHooks *ZetScipSessionGetDialogHooks(void);
// The handle through which the membership stack reaches this session (its slots 7 and 19);
// it shares the session's reference.
ZetCmcpSessionHandle *ZetScipSessionGetCmcpSession(ZetScipSessionInterface *session);

