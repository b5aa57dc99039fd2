// The focus's side of one subscription: made by the stack for a subscribe
// that opens a dialog, attached to the server member of the same call and
// conference, and the carrier of that member's notifications. A notify equal
// to the last one sent is not sent again.
#pragma once

#include "Cmcp/ZetCmcpSignaling.h"
#include "Os/ZetStringContainers.h"
#include "Os/ZetUri.h"

struct ZetCmcpServerSubscriberHandle;

typedef enum ZetCmcpServerSubscriberState {
    ZET_CMCPSERVERSUBSCRIBERSTATE_NEW = 0,
    ZET_CMCPSERVERSUBSCRIBERSTATE_ACTIVE = 1,
    ZET_CMCPSERVERSUBSCRIBERSTATE_TERMINATED = 2,
} ZetCmcpServerSubscriberState;

// What OnSubscribe answers; the subscribe's reply follows from it.
typedef enum ZetCmcpSubscribeAnswer {
    ZET_CMCPSUBSCRIBE_ACCEPTED = 0,         // 200
    ZET_CMCPSUBSCRIBE_FORBIDDEN = 1,        // 403
    ZET_CMCPSUBSCRIBE_UNKNOWN_PACKAGE = 2,  // 470
    ZET_CMCPSUBSCRIBE_UNKNOWN_RESOURCE = 3, // 472
    ZET_CMCPSUBSCRIBE_FAILURE = 4,          // 500
    ZET_CMCPSUBSCRIBE_BAD_REQUEST = 5,      // 400
} ZetCmcpSubscribeAnswer;

// The focus application's listener for packages the members do not carry; the object starts with its table.
typedef struct ZetCmcpServerSubscriberListener {
    const struct ZetCmcpServerSubscriberListenerTable *table;
} ZetCmcpServerSubscriberListener;
typedef struct ZetCmcpServerSubscriberListenerTable {
    uint32_t (*onSubscribe)(ZetCmcpServerSubscriberListener *listener, struct ZetCmcpServerSubscriberHandle *subscriber,
                            const ZetUri *subscriberUri, const char *package,
                            const ZetVector_ZetString *resources); // a ZetCmcpSubscribeAnswer
    void (*onUnsubscribe)(ZetCmcpServerSubscriberListener *listener, struct ZetCmcpServerSubscriberHandle *subscriber,
                          const ZetUri *subscriberUri, const char *package, const ZetVector_ZetString *resources);
} ZetCmcpServerSubscriberListenerTable;

typedef struct ZetCmcpServerSubscriberOperations {
    ZetBool (*notify)(struct ZetCmcpServerSubscriberHandle *subscriber, const char *resource, const char *event);
    void (*close)(struct ZetCmcpServerSubscriberHandle *subscriber);
} ZetCmcpServerSubscriberOperations;

typedef struct ZetCmcpServerSubscriberHandle {
    ZetProtocolRef *reference;
    const ZetCmcpServerSubscriberOperations *operations;
} ZetCmcpServerSubscriberHandle;

typedef struct ZetCmcpServerSubscriber {
    ZetMutex lock; // state, lastNotify
    ZetProtocolRef reference;
    ZetCmcpServerSubscriberHandle handle;
    ZetCmcpDialog dialog;
    ZetUri subscriberUri; // the "from" of the subscribe
    ZetString package;
    ZetVector_ZetString resources;
    uint32_t state;                            // ZetCmcpServerSubscriberState
    ZetCmcpServerSubscriberListener *listener; // the stack's, when it was consulted
    ZetCmcpSignalingStack *stack;
    ZetString lastNotify; // the event text of the last notify sent
} ZetCmcpServerSubscriber;

// With one reference for the caller; freed from the stack's object allocator when the last one goes.
ZetCmcpServerSubscriber *ZetCmcpServerSubscriberConstruct(ZetCmcpServerSubscriber *subscriber,
                                                          ZetCmcpSignalingStack *stack, uint32_t dialogId,
                                                          ZetRemoteEntity *remote);
// A subscriber on a new dialog, registered with the stack; its dialog with a reference for the caller, or null.
ZetCmcpDialog *ZetCmcpSignalingStackCreateServerSubscriber(ZetCmcpSignalingStack *stack, ZetRemoteEntity *remote);

// Sends notify {resource, package, event, eTag "dummyEtag"} unless the event equals the last one sent
// (then true, nothing sent). False when not active or not sent.
ZetBool ZetCmcpServerSubscriberNotify(ZetCmcpServerSubscriberHandle *subscriber, const char *resource,
                                      const char *event);
void ZetCmcpServerSubscriberClose(ZetCmcpServerSubscriberHandle *subscriber);
