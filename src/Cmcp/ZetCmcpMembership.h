// The member's side of CMCP for one conference: join, accept, leave, close,
// the package subscriptions and the show requests. Events reach the owner's
// listener in order, one at a time, and never after Close returns.
#pragma once

#include "Cmcp/ZetCmcpRoster.h"
#include "Cmcp/ZetCmcpSubscription.h"
#include "Os/ZetDeque.h"
#include "Os/ZetUri.h"
#include "ProtocolStack/ZetProtocolConverters.h"

struct ZetCmcpMembershipHandle;

typedef enum ZetCmcpMembershipState {
    ZET_CMCPMEMBERSHIPSTATE_IDLE = 0,
    ZET_CMCPMEMBERSHIPSTATE_JOINING = 1,       // conferenceJoin sent, no reply yet
    ZET_CMCPMEMBERSHIPSTATE_JOIN_ANSWERED = 2, // answered 200, waiting for conferenceAccept
    ZET_CMCPMEMBERSHIPSTATE_LEAVE_PENDING = 3, // Leave called while joining
    ZET_CMCPMEMBERSHIPSTATE_JOINED = 4,
    ZET_CMCPMEMBERSHIPSTATE_LEAVING = 5,
    ZET_CMCPMEMBERSHIPSTATE_TERMINATED = 6,
} ZetCmcpMembershipState;

// OnJoinResult reasons.
typedef enum ZetCmcpJoinResult {
    ZET_CMCPJOINRESULT_ACCEPTED = 0,
    ZET_CMCPJOINRESULT_NO_RESPONSE = 1,
    ZET_CMCPJOINRESULT_UNUSABLE = 2, // unusable response, or 200 without the focus's dialog id
    ZET_CMCPJOINRESULT_REJECTED = 3, // 403 or conferenceReject
    ZET_CMCPJOINRESULT_UNKNOWN_CONFERENCE = 4,
    ZET_CMCPJOINRESULT_CONFERENCE_FULL = 5,
    ZET_CMCPJOINRESULT_CLIENT_ERROR = 6,
    ZET_CMCPJOINRESULT_OTHER = 7,
} ZetCmcpJoinResult;

enum : uint32_t { ZET_CMCPTERMINATED_BY_FOCUS = 2 };

// The owner's listener object starts with a pointer to its table; a null slot drops its event.
typedef struct ZetCmcpMembershipListener {
    const struct ZetCmcpMembershipListenerTable *table;
} ZetCmcpMembershipListener;
typedef struct ZetCmcpMembershipListenerTable {
    void (*onJoinResult)(ZetCmcpMembershipListener *listener, struct ZetCmcpMembershipHandle *membership,
                         uint32_t reason); // a ZetCmcpJoinResult
    void (*onLeft)(ZetCmcpMembershipListener *listener, struct ZetCmcpMembershipHandle *membership, uint8_t succeeded);
    void (*onTerminated)(ZetCmcpMembershipListener *listener, struct ZetCmcpMembershipHandle *membership,
                         uint32_t reason);
    // The whole roster.
    void (*onRoster)(ZetCmcpMembershipListener *listener, struct ZetCmcpMembershipHandle *membership,
                     const ZetVector_ZetCmcpRosterEntry *joined);
    void (*onRosterChange)(ZetCmcpMembershipListener *listener, struct ZetCmcpMembershipHandle *membership,
                           const ZetVector_ZetCmcpRosterEntry *joined, const ZetVector_ZetCmcpRosterEntry *updated,
                           const ZetVector_ZetUri *left);
    void (*onSelectedParticipants)(ZetCmcpMembershipListener *listener, struct ZetCmcpMembershipHandle *membership,
                                   const ZetUri *first, ZetSizeT count);
    // Meshes (only with a mesh id): every mesh, or those added, updated and removed.
    void (*onMeshRoster)(ZetCmcpMembershipListener *listener, struct ZetCmcpMembershipHandle *membership,
                         const ZetVector_ZetCmcpMeshEntry *added);
    void (*onMeshRosterChange)(ZetCmcpMembershipListener *listener, struct ZetCmcpMembershipHandle *membership,
                               const ZetVector_ZetCmcpMeshEntry *added, const ZetVector_ZetCmcpMeshEntry *updated,
                               const ZetVector_ZetString *removed);
    void (*onGenericData)(ZetCmcpMembershipListener *listener, struct ZetCmcpMembershipHandle *membership,
                          const char *source, const char *destination, const char *protocol, const char *content);
} ZetCmcpMembershipListenerTable;

// Named operations of the handle; each is the function of the same name below.
typedef struct ZetCmcpMembershipOperations {
    ZetBool (*join)(struct ZetCmcpMembershipHandle *membership);
    ZetBool (*leave)(struct ZetCmcpMembershipHandle *membership);
    void (*close)(struct ZetCmcpMembershipHandle *membership);
    ZetBool (*showSource)(struct ZetCmcpMembershipHandle *membership, uint32_t sourceId, const ZetShowParams *params);
    ZetBool (*autoSource)(struct ZetCmcpMembershipHandle *membership, uint32_t sourceId);
    ZetBool (*hideSource)(struct ZetCmcpMembershipHandle *membership, uint32_t sourceId);
    ZetBool (*setDynamicAudio)(struct ZetCmcpMembershipHandle *membership, uint32_t count);
    ZetBool (*setGenerations)(struct ZetCmcpMembershipHandle *membership, const uint32_t *ids, const ZetBool *onFlags,
                              ZetBool defaultOn, const ZetShowParams *params, ZetSizeT count, ZetBool markOthersOff);
    ZetBool (*setSelfViewPolicy)(struct ZetCmcpMembershipHandle *membership, uint32_t policy);
    ZetBool (*setDynamicViewPolicy)(struct ZetCmcpMembershipHandle *membership, ZetBool showEvenIfStatic);
    ZetBool (*sendGenericData)(struct ZetCmcpMembershipHandle *membership, const char *source,
                               const char *destination, const char *protocol, const char *content);
} ZetCmcpMembershipOperations;

typedef struct ZetCmcpMembershipHandle {
    ZetProtocolRef *reference;
    const ZetCmcpMembershipOperations *operations;
} ZetCmcpMembershipHandle;

typedef struct ZetCmcpMembership {
    ZetMutex lock;         // state, leave bookkeeping, event queue
    ZetMutex listenerLock; // held while the listener is called or changed
    ZetProtocolRef reference;
    ZetCmcpMembershipHandle handle;
    ZetCmcpDialog dialog;
    ZetCmcpSubscriptionListener subscriptionListener;
    ZetString conference;
    ZetString meshId;
    ZetBool hasMesh;
    ZetDeque_ZetVoidPtr events; // waiting while another thread delivers
    ZetBool dispatching;
    ZetCmcpSubscriptionHandle *participantSubscription;
    ZetCmcpSubscriptionHandle *selectedParticipantSubscription;
    ZetCmcpSubscriptionHandle *meshSubscription; // null without a mesh id
    uint32_t state;                              // ZetCmcpMembershipState
    uint32_t pendingLeaveSteps;
    ZetBool leaveSucceeded;
    ZetCmcpMembershipListener *listener; // null after Close
    ZetCmcpSignalingStack *stack;
} ZetCmcpMembership;

// Freed from the stack's object allocator when its last reference goes.
ZetCmcpMembership *ZetCmcpMembershipConstruct(ZetCmcpMembership *membership, ZetCmcpSignalingStack *stack,
                                              uint32_t dialogId, ZetRemoteEntity *remote, const char *focusUri,
                                              ZetCmcpMembershipListener *listener, const char *meshId);
// A membership on a remote entity of its own (the session's peer URI with a fresh tag), registered with the stack.
ZetCmcpMembershipHandle *ZetCmcpSignalingStackCreateMembership(ZetCmcpSignalingStack *stack, const char *focusUri,
                                                               ZetCmcpSessionHandle *session,
                                                               ZetCmcpMembershipListener *listener,
                                                               const char *meshId);

ZetBool ZetCmcpMembershipJoin(ZetCmcpMembershipHandle *membership);
ZetBool ZetCmcpMembershipLeave(ZetCmcpMembershipHandle *membership);
void ZetCmcpMembershipClose(ZetCmcpMembershipHandle *membership);
// Show requests: each returns whether it was sent (never before the focus's dialog id is known).
ZetBool ZetCmcpMembershipShowSource(ZetCmcpMembershipHandle *membership, uint32_t sourceId,
                                    const ZetShowParams *params);
ZetBool ZetCmcpMembershipAutoSource(ZetCmcpMembershipHandle *membership, uint32_t sourceId);
ZetBool ZetCmcpMembershipHideSource(ZetCmcpMembershipHandle *membership, uint32_t sourceId);
ZetBool ZetCmcpMembershipSetDynamicAudio(ZetCmcpMembershipHandle *membership, uint32_t count);
// Generations 0..95: entry j names ids[j] (or j without ids); unnamed ones are sent "off" only with markOthersOff.
ZetBool ZetCmcpMembershipSetGenerations(ZetCmcpMembershipHandle *membership, const uint32_t *ids,
                                        const ZetBool *onFlags, ZetBool defaultOn, const ZetShowParams *params,
                                        ZetSizeT count, ZetBool markOthersOff);
// 1 hides self, 2 shows self only without another; anything else shows self.
ZetBool ZetCmcpMembershipSetSelfViewPolicy(ZetCmcpMembershipHandle *membership, uint32_t policy);
ZetBool ZetCmcpMembershipSetDynamicViewPolicy(ZetCmcpMembershipHandle *membership, ZetBool showEvenIfStatic);
// Only while joining or joined.
ZetBool ZetCmcpMembershipSendGenericData(ZetCmcpMembershipHandle *membership, const char *source,
                                         const char *destination, const char *protocol, const char *content);
