// Event subscriptions over SCIP: ours at a peer (subscribe, notifies,
// unsubscribe) and a peer's at us (offered to the stack's subscription listener,
// which then gets notifies sent). Listeners are never called under a state lock.
#pragma once

#include "Signaling/Scip/ZetScipSignaling.h"

typedef enum ZetScipSubscriptionState : int32_t {
    ZET_SCIPSUBSCRIPTION_IDLE = 0,
    ZET_SCIPSUBSCRIPTION_SUBSCRIBING = 1,
    ZET_SCIPSUBSCRIPTION_SUBSCRIBED = 2,
    ZET_SCIPSUBSCRIPTION_UNSUBSCRIBE_PENDING = 3, // Unsubscribe called while subscribing
    ZET_SCIPSUBSCRIPTION_UNSUBSCRIBING = 4,
    ZET_SCIPSUBSCRIPTION_ENDED = 5,
} ZetScipSubscriptionState;

// Why SubscriptionEnded is called.
typedef enum ZetScipSubscriptionEndReason : int32_t {
    ZET_SCIPSUBSCRIPTIONEND_NO_ANSWER = 1,
    ZET_SCIPSUBSCRIPTIONEND_UNREADABLE = 2, // or a 200 without the responder's dialog id
    ZET_SCIPSUBSCRIPTIONEND_FORBIDDEN = 3,
    ZET_SCIPSUBSCRIPTIONEND_UNKNOWN_PACKAGE = 4,
    ZET_SCIPSUBSCRIPTIONEND_UNKNOWN_RESOURCE = 5,
    ZET_SCIPSUBSCRIPTIONEND_CLIENT_ERROR = 7,
    ZET_SCIPSUBSCRIPTIONEND_OTHER = 8,
} ZetScipSubscriptionEndReason;

// What Notified answers; the notify is answered 200, 470, 471 or 500.
typedef enum ZetScipNotifyResult : int32_t {
    ZET_SCIPNOTIFY_TAKEN = 0,
    ZET_SCIPNOTIFY_UNKNOWN_PACKAGE = 1,
    ZET_SCIPNOTIFY_SYNTAX_ERROR = 2,
    ZET_SCIPNOTIFY_FAILED = 3,
} ZetScipNotifyResult;

typedef enum ZetScipServerSubscriptionState : int32_t {
    ZET_SCIPSERVERSUBSCRIPTION_NEW = 0,
    ZET_SCIPSERVERSUBSCRIPTION_ACTIVE = 1,
    ZET_SCIPSERVERSUBSCRIPTION_ENDED = 2,
} ZetScipServerSubscriptionState;

// What SubscribeReceived answers; the subscribe is answered 200, 403, 470, 472, 500 or 400.
typedef enum ZetScipSubscribeResult : int32_t {
    ZET_SCIPSUBSCRIBE_ACCEPT = 0,
    ZET_SCIPSUBSCRIBE_FORBIDDEN = 1,
    ZET_SCIPSUBSCRIBE_UNKNOWN_PACKAGE = 2,
    ZET_SCIPSUBSCRIBE_UNKNOWN_RESOURCE = 3,
    ZET_SCIPSUBSCRIBE_FAILED = 4,
    ZET_SCIPSUBSCRIBE_BAD_REQUEST = 5,
} ZetScipSubscribeResult;

// Records.
struct ZetScipSubscriptionInterface;
struct ZetScipServerSubscriptionInterface;

// Called under the subscription's listener lock.
typedef struct ZetScipSubscriptionListenerOperations {
    int32_t (*notified)(void *listener, struct ZetScipSubscriptionInterface *subscription, const char *resource,
                        const char *event); // a ZetScipNotifyResult
    void (*unsubscribed)(void *listener, struct ZetScipSubscriptionInterface *subscription, ZetBool answered);
    void (*subscriptionEnded)(void *listener, struct ZetScipSubscriptionInterface *subscription, int32_t reason);
} ZetScipSubscriptionListenerOperations;
typedef struct ZetScipSubscriptionListener {
    const ZetScipSubscriptionListenerOperations *operations;
} ZetScipSubscriptionListener;

typedef struct ZetScipSubscriptionOperations {
    ZetBool (*subscribe)(struct ZetScipSubscriptionInterface *subscription);
    ZetBool (*unsubscribe)(struct ZetScipSubscriptionInterface *subscription);
    void (*stop)(struct ZetScipSubscriptionInterface *subscription);
} ZetScipSubscriptionOperations;
typedef struct ZetScipSubscriptionInterface {
    ZetProtocolRef *reference;
    const ZetScipSubscriptionOperations *operations;
} ZetScipSubscriptionInterface;

typedef struct ZetScipSubscription {
    ZetMutex lock;         // state, entity tag, notify count, deferred end
    ZetMutex listenerLock; // held while the listener is called or cleared
    ZetProtocolRef reference;
    ZetScipSubscriptionInterface subscriptionInterface;
    ZetScipDialog dialog;
    ZetString package;
    ZetVector_ZetString resources;
    ZetString entityTag; // of the last notify taken
    int32_t state;       // ZetScipSubscriptionState
    int32_t notifyCount; // notifies being delivered
    ZetBool endDeferred; // a failed subscribe reported once the last notify is delivered
    int32_t deferredReason;
    ZetScipSubscriptionListener *listener; // null after Stop
    ZetScipSignalingStack *stack;
} ZetScipSubscription;

// The stack's subscription listener: called under the stack lock.
typedef struct ZetScipServerSubscriptionListenerOperations {
    int32_t (*subscribeReceived)(void *listener, struct ZetScipServerSubscriptionInterface *subscription,
                                 const ZetUri *subscriber, const char *package,
                                 const ZetVector_ZetString *resources); // a ZetScipSubscribeResult
    void (*subscriptionClosed)(void *listener, struct ZetScipServerSubscriptionInterface *subscription,
                               const ZetUri *subscriber, const char *package, const ZetVector_ZetString *resources);
} ZetScipServerSubscriptionListenerOperations;
typedef struct ZetScipServerSubscriptionListener {
    const ZetScipServerSubscriptionListenerOperations *operations;
} ZetScipServerSubscriptionListener;

typedef struct ZetScipServerSubscriptionOperations {
    ZetBool (*notify)(struct ZetScipServerSubscriptionInterface *subscription, const char *resource,
                      const char *event);
    void (*end)(struct ZetScipServerSubscriptionInterface *subscription);
} ZetScipServerSubscriptionOperations;
typedef struct ZetScipServerSubscriptionInterface {
    ZetProtocolRef *reference;
    const ZetScipServerSubscriptionOperations *operations;
} ZetScipServerSubscriptionInterface;

typedef struct ZetScipServerSubscription {
    ZetMutex lock; // state
    ZetProtocolRef reference;
    ZetScipServerSubscriptionInterface subscriptionInterface;
    ZetMutex listenerLock; // held while SubscriptionClosed runs
    ZetScipDialog dialog;
    ZetUri subscriber; // valid once the state has left NEW
    ZetString package;
    ZetVector_ZetString resources;
    int32_t state; // ZetScipServerSubscriptionState
    ZetScipServerSubscriptionListener *listener; // taken when the first subscribe is offered
    ZetScipSignalingStack *stack;
} ZetScipServerSubscription;

// Construct (the creator holds the one reference; null, holding nothing, on failure).
ZetScipSubscription *ZetScipSubscriptionCreate(uint32_t localId, ZetRemoteEntity *remote, const char *package,
                                               const ZetString *resources, ZetSizeT resourceCount,
                                               ZetScipSubscriptionListener *listener, ZetScipSignalingStack *stack);
ZetScipServerSubscription *ZetScipServerSubscriptionCreate(uint32_t localId, ZetRemoteEntity *remote,
                                                           ZetScipSignalingStack *stack);

// Operations. Subscribe only from IDLE: subscribe {resources, package, duration 3600}.
ZetBool ZetScipSubscriptionSubscribe(ZetScipSubscriptionInterface *subscription);
// While subscribing the unsubscribe waits for the subscribe's success.
ZetBool ZetScipSubscriptionUnsubscribe(ZetScipSubscriptionInterface *subscription);
// Ends at once and sends nothing; no listener call starts after it returns.
void ZetScipSubscriptionStop(ZetScipSubscriptionInterface *subscription);
// A notify with the eTag "dummyEtag"; nobody waits for its answer.
ZetBool ZetScipServerSubscriptionNotify(ZetScipServerSubscriptionInterface *subscription, const char *resource,
                                        const char *event);
void ZetScipServerSubscriptionEnd(ZetScipServerSubscriptionInterface *subscription);

// The stack's subscription listener (slot 7) under the stack lock: false when
// there is none, else its SubscribeReceived result in *result. The subscription keeps the listener.
ZetBool ZetScipSignalingStackOfferSubscription(ZetScipSignalingStack *stack, ZetScipServerSubscription *subscription,
                                               int32_t *result);

// Internal: how the stack makes a peer's subscription.
extern const ZetScipDialogHooks ZetScipServerSubscriptionHooks_;
