// Published presence over SCIP: ours at a peer (publish, modify, refresh,
// withdraw) and a peer's at us (classified by ifMatch, presence and expire and
// reported to the stack's publication listener under the stack lock).
// Entity tags ("zet-%d") come from one process-wide atomic counter.
#pragma once

#include "ProtocolStack/ZetPresence.h"
#include "Signaling/Scip/ZetScipSignaling.h"

typedef enum ZetScipPublicationState : int32_t {
    ZET_SCIPPUBLICATION_IDLE = 0,
    ZET_SCIPPUBLICATION_PUBLISHED = 1,
    ZET_SCIPPUBLICATION_ENDED = 3,
} ZetScipPublicationState;

// Why PublicationFailed is called.
typedef enum ZetScipPublicationReason : int32_t {
    ZET_SCIPPUBLICATIONFAIL_SEND = 0,
    ZET_SCIPPUBLICATIONFAIL_NO_ANSWER = 1,
    ZET_SCIPPUBLICATIONFAIL_UNREADABLE = 2, // or a 200 without the responder's dialog id
    ZET_SCIPPUBLICATIONFAIL_FORBIDDEN = 3,
    ZET_SCIPPUBLICATIONFAIL_CLIENT_ERROR = 4, // or a 200 without publishAck
    ZET_SCIPPUBLICATIONFAIL_OTHER = 5,
} ZetScipPublicationReason;

typedef enum ZetScipServerPublicationState : int32_t {
    ZET_SCIPSERVERPUBLICATION_NEW = 0,
    ZET_SCIPSERVERPUBLICATION_ACTIVE = 1,
    ZET_SCIPSERVERPUBLICATION_ENDED = 2,
} ZetScipServerPublicationState;

// What the publication listener and the actions answer: 200, 403, 500, 400, 402 or 408.
typedef enum ZetScipPublishResult : int32_t {
    ZET_SCIPPUBLISH_OK = 0,
    ZET_SCIPPUBLISH_FORBIDDEN = 1,
    ZET_SCIPPUBLISH_FAILED = 2,
    ZET_SCIPPUBLISH_BAD_REQUEST = 3,
    ZET_SCIPPUBLISH_STALE_TAG = 4,
    ZET_SCIPPUBLISH_TOO_BRIEF = 5,
} ZetScipPublishResult;

enum : uint32_t {
    ZET_SCIP_EXPIRE_DEFAULT = 1800,
    ZET_SCIP_EXPIRE_MIN = 900,
    ZET_SCIP_EXPIRE_MAX = 7200,
};

// Records.
struct ZetScipPublicationInterface;

// Called under the publication's listener lock.
typedef struct ZetScipPublicationListenerOperations {
    void (*publicationFailed)(void *listener, struct ZetScipPublicationInterface *publication, int32_t reason);
} ZetScipPublicationListenerOperations;
typedef struct ZetScipPublicationListener {
    const ZetScipPublicationListenerOperations *operations;
} ZetScipPublicationListener;

typedef struct ZetScipPublicationOperations {
    ZetBool (*publish)(struct ZetScipPublicationInterface *publication, ZetPresence *presence);
} ZetScipPublicationOperations;
typedef struct ZetScipPublicationInterface {
    ZetProtocolRef *reference;
    const ZetScipPublicationOperations *operations;
} ZetScipPublicationInterface;

typedef struct ZetScipPublication {
    ZetMutex lock;         // state, entity tag, expiry
    ZetMutex listenerLock; // held while the listener is called
    ZetProtocolRef reference;
    ZetScipPublicationInterface publicationInterface;
    ZetString entityTag; // from the last publishAck
    uint32_t expiry;     // seconds, from the last publishAck
    ZetScipDialog dialog;
    int32_t state; // ZetScipPublicationState
    int32_t endReason;
    ZetScipPublicationListener *listener;
    ZetScipSignalingStack *stack;
} ZetScipPublication;

// The stack's publication listener (slot 8): called under the stack lock.
typedef struct ZetScipServerPublicationListenerOperations {
    int32_t (*presencePublished)(void *listener, const ZetPresence *presence); // a ZetScipPublishResult
    int32_t (*presenceModified)(void *listener, const ZetPresence *presence);  // a ZetScipPublishResult
    void (*presenceRemoved)(void *listener, const char *entity);
} ZetScipServerPublicationListenerOperations;
typedef struct ZetScipServerPublicationListener {
    const ZetScipServerPublicationListenerOperations *operations;
} ZetScipServerPublicationListener;

typedef struct ZetScipServerPublication {
    ZetMutex lock; // state, entity, tag, expiry
    ZetProtocolRef reference;
    ZetScipDialog dialog;
    ZetUri publisher;   // valid once the state has left NEW
    ZetString entity;   // the entity attribute of the published presence
    ZetString entityTag; // empty until the first accepted publish
    uint32_t expiry;
    int32_t state; // ZetScipServerPublicationState
    ZetScipServerPublicationListener *listener; // taken when the stack is asked
    ZetScipSignalingStack *stack;
} ZetScipServerPublication;

// Construct (the creator holds the one reference; null, holding nothing, on failure).
ZetScipPublication *ZetScipPublicationCreate(uint32_t localId, ZetRemoteEntity *remote,
                                             ZetScipPublicationListener *listener, ZetScipSignalingStack *stack);
ZetScipServerPublication *ZetScipServerPublicationCreate(uint32_t localId, ZetRemoteEntity *remote,
                                                         ZetScipSignalingStack *stack);

// Operations. Publish from IDLE or PUBLISHED: the presence (stamped with the
// time of this call), or a withdraw (expire 0) when it is null; ifMatch once published.
ZetBool ZetScipPublicationPublish(ZetScipPublicationInterface *publication, ZetPresence *presence);
// Publish {ifMatch = the tag, expire = the granted expiry}.
ZetBool ZetScipPublicationRefresh(ZetScipPublicationInterface *publication);

// The expiry granted for a requested one (null: none asked): 1800 when none, cut
// to 7200; 0 when it is below 900 and refused.
uint32_t ZetScipClampExpire(const uint32_t *requested);

// The stack's publication listener under the stack lock, kept by the publication:
// its result, or ZET_SCIPPUBLISH_FAILED when there is none.
int32_t ZetScipSignalingStackPublish(ZetScipSignalingStack *stack, ZetScipServerPublication *publication,
                                     const ZetPresence *presence);
int32_t ZetScipSignalingStackPublishModify(ZetScipSignalingStack *stack, ZetScipServerPublication *publication,
                                           const ZetPresence *presence);
void ZetScipSignalingStackPublishRemove(ZetScipSignalingStack *stack, ZetScipServerPublication *publication,
                                        const char *entity);

// Internal: how the stack makes each kind of owner.
extern const ZetScipDialogHooks ZetScipPublicationHooks_;
extern const ZetScipDialogHooks ZetScipServerPublicationHooks_;
