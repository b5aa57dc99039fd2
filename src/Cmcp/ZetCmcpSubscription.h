// A client subscription to one CMCP event package: a dialog of its own that
// subscribes, receives notifies and unsubscribes. Its listener is called under
// the subscription's listener lock, never under its state lock.
#pragma once

#include "Cmcp/ZetCmcpSignaling.h"
#include "Os/ZetStringContainers.h"

struct ZetCmcpSubscriptionHandle;

typedef enum ZetCmcpSubscriptionState {
    ZET_CMCPSUBSCRIPTIONSTATE_IDLE = 0,
    ZET_CMCPSUBSCRIPTIONSTATE_SUBSCRIBING = 1,
    ZET_CMCPSUBSCRIPTIONSTATE_SUBSCRIBED = 2,
    ZET_CMCPSUBSCRIPTIONSTATE_UNSUBSCRIBE_PENDING = 3, // Unsubscribe called while subscribing
    ZET_CMCPSUBSCRIPTIONSTATE_UNSUBSCRIBING = 4,
    ZET_CMCPSUBSCRIPTIONSTATE_TERMINATED = 5,
} ZetCmcpSubscriptionState;

// What OnNotify answers; the notify's reply follows from it.
typedef enum ZetCmcpNotifyResult {
    ZET_CMCPNOTIFY_HANDLED = 0,
    ZET_CMCPNOTIFY_UNKNOWN_PACKAGE = 1, // 470
    ZET_CMCPNOTIFY_SYNTAX_ERROR = 2,    // 471
    ZET_CMCPNOTIFY_FAILURE = 3,         // 500
} ZetCmcpNotifyResult;

// Why a subscription failed (OnFailed).
typedef enum ZetCmcpSubscriptionFailure {
    ZET_CMCPSUBSCRIPTIONFAILURE_NO_RESPONSE = 1,
    ZET_CMCPSUBSCRIPTIONFAILURE_UNUSABLE = 2, // unusable response, or 200 without the peer's dialog id
    ZET_CMCPSUBSCRIPTIONFAILURE_FORBIDDEN = 3,
    ZET_CMCPSUBSCRIPTIONFAILURE_UNKNOWN_PACKAGE = 4,
    ZET_CMCPSUBSCRIPTIONFAILURE_UNKNOWN_RESOURCE = 5,
    ZET_CMCPSUBSCRIPTIONFAILURE_CLIENT_ERROR = 7,
    ZET_CMCPSUBSCRIPTIONFAILURE_OTHER = 8,
} ZetCmcpSubscriptionFailure;

// The listener object starts with a pointer to its table.
typedef struct ZetCmcpSubscriptionListener {
    const struct ZetCmcpSubscriptionListenerTable *table;
} ZetCmcpSubscriptionListener;
typedef struct ZetCmcpSubscriptionListenerTable {
    uint32_t (*onNotify)(ZetCmcpSubscriptionListener *listener, struct ZetCmcpSubscriptionHandle *subscription,
                         const char *resource, const char *event); // a ZetCmcpNotifyResult
    void (*onUnsubscribed)(ZetCmcpSubscriptionListener *listener, struct ZetCmcpSubscriptionHandle *subscription,
                           ZetBool succeeded);
    void (*onFailed)(ZetCmcpSubscriptionListener *listener, struct ZetCmcpSubscriptionHandle *subscription,
                     uint32_t reason); // a ZetCmcpSubscriptionFailure
} ZetCmcpSubscriptionListenerTable;

typedef struct ZetCmcpSubscriptionOperations {
    ZetBool (*subscribe)(struct ZetCmcpSubscriptionHandle *subscription);
    ZetBool (*unsubscribe)(struct ZetCmcpSubscriptionHandle *subscription);
    void (*close)(struct ZetCmcpSubscriptionHandle *subscription);
} ZetCmcpSubscriptionOperations;

// What the owner holds: the reference and the operations.
typedef struct ZetCmcpSubscriptionHandle {
    ZetProtocolRef *reference;
    const ZetCmcpSubscriptionOperations *operations;
} ZetCmcpSubscriptionHandle;

typedef struct ZetCmcpSubscription {
    ZetMutex lock;         // state, eTag, counters
    ZetMutex listenerLock; // held while the listener is called or changed
    ZetProtocolRef reference;
    ZetCmcpSubscriptionHandle handle;
    ZetCmcpDialog dialog;
    ZetString package;
    ZetVector_ZetString resources;
    ZetString eTag; // of the last notify
    uint32_t state; // ZetCmcpSubscriptionState
    uint32_t notifyCount;
    ZetBool endPending; // a failure held back until no notify is being processed
    uint32_t endReason;
    ZetCmcpSubscriptionListener *listener; // null after Close
    ZetCmcpSignalingStack *stack;
} ZetCmcpSubscription;

// Package and resources are copied. The record is freed from the stack's object
// allocator when its last reference goes.
ZetCmcpSubscription *ZetCmcpSubscriptionConstruct(ZetCmcpSubscription *subscription, ZetCmcpSignalingStack *stack,
                                                  uint32_t dialogId, ZetRemoteEntity *remote, const char *package,
                                                  const ZetVector_ZetString *resources,
                                                  ZetCmcpSubscriptionListener *listener);
// A new subscription on its own dialog towards the remote entity, registered with the stack; null on failure.
ZetCmcpSubscriptionHandle *ZetCmcpSignalingStackCreateSubscription(ZetCmcpSignalingStack *stack,
                                                                   ZetRemoteEntity *remote, const char *package,
                                                                   const ZetVector_ZetString *resources,
                                                                   ZetCmcpSubscriptionListener *listener);

// Only from IDLE: sends subscribe {resources, package, duration 3600}.
ZetBool ZetCmcpSubscriptionSubscribe(ZetCmcpSubscriptionHandle *subscription);
ZetBool ZetCmcpSubscriptionUnsubscribe(ZetCmcpSubscriptionHandle *subscription);
// No listener call starts after Close returns.
void ZetCmcpSubscriptionClose(ZetCmcpSubscriptionHandle *subscription);
