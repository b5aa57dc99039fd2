// Transactions: one request and its response between this side and one peer,
// run by a thirteen-state machine, and the per-peer round-trip statistics.
// Events change the state under the transaction's lock; callbacks, timer
// cancellation and removal from the manager run after the lock is released.
#pragma once

#include "Os/ZetMutex.h"
#include "Os/ZetString.h"
#include "Os/ZetTimer.h"
#include "ProtocolStack/ZetProtocolStackTransportConfig.h"

struct ZetResponse;
struct ZetTransactionManager;
struct ZetTransaction;

typedef uint32_t ZetTransactionId;

typedef enum ZetTransactionState : uint32_t {
    ZET_TRANSACTION_NEW_REQUEST = 0,
    ZET_TRANSACTION_REQUEST_WAITING_CONNECTION = 1,
    ZET_TRANSACTION_REQUEST_QUEUED = 2,
    ZET_TRANSACTION_REQUEST_SENT = 3,
    ZET_TRANSACTION_REQUEST_TO_RESEND = 4,
    ZET_TRANSACTION_NEW_PEER_REQUEST = 5,
    ZET_TRANSACTION_WITH_APPLICATION = 6,
    ZET_TRANSACTION_RESPONSE_WAITING_CONNECTION = 7,
    ZET_TRANSACTION_RESPONSE_QUEUED = 8,
    ZET_TRANSACTION_RESPONSE_RETAINED = 9,
    ZET_TRANSACTION_RESPONSE_TO_RESEND = 10,
    ZET_TRANSACTION_RESPONSE_ACKED = 11,
    ZET_TRANSACTION_FINISHED = 12,
} ZetTransactionState;

// Called once per client transaction: with the response, or with null when it failed.
typedef void (*ZetTransactionResponseCallback)(struct ZetTransaction *transaction, const struct ZetResponse *response,
                                               void *userData);

typedef struct ZetTransaction {
    ZetMutex lock;
    ZetString text; // the request or response element this side sends
    ZetTransactionId id;
    ZetBool isRequest; // client transaction
    ZetTransactionState state;
    int32_t references;
    ZetTimer *timer; // at most one armed timer, null when none
    struct ZetTransactionManager *manager;
    ZetTime creation; // monotonic
    uint32_t sendCount;
    ZetTransactionResponseCallback responseCallback;
    void *responseUserData;
    ZetTime firstSend;
    ZetAllocator *allocator; // the manager's transaction allocator: the last reference may outlive the manager
} ZetTransaction;

typedef struct ZetTransactionStatistics {
    uint32_t connections;
    uint32_t connectionFailures;
    uint32_t requestsSent;
    uint32_t requestsResent;
    uint32_t totalRequestResends;
    uint32_t requestSendFailures;
    uint32_t responsesReceived;
    uint32_t requestsTimedOut;
    ZetTime averageRoundTrip; // ns
    ZetTime roundTripDeviation; // ns
    ZetBool estimateInitialised;
    uint32_t requestsReceived;
    uint32_t responsesSent;
    uint32_t responsesResent;
    uint32_t totalResponseResends;
    uint32_t responseSendFailures;
    uint32_t responsesAcked;
    uint32_t responsesTimedOut;
    uint32_t requestsIgnored;
    uint32_t noApplicationResponse;
} ZetTransactionStatistics;

// Lifecycle: client transactions start in state 0, server transactions in 5,
// with one reference (the manager's). Null when the text cannot be reserved.
ZetTransaction *ZetTransactionConstruct(ZetTransaction *t, ZetTransactionId id, ZetBool isRequest,
                                        struct ZetTransactionManager *manager);
void ZetTransactionDestruct(ZetTransaction *t);
void ZetTransactionAddReference(ZetTransaction *t);
// At 0 the transaction is destructed and returned to the manager's allocator.
void ZetTransactionRemoveReference(ZetTransaction *t);
void ZetTransactionSetResponseCallback(ZetTransaction *t, ZetTransactionResponseCallback callback, void *userData);

// Events.
ZetBool ZetTransactionOnRcvdRequest(ZetTransaction *t); // true: hand the request to the application
void ZetTransactionQueued(ZetTransaction *t);
void ZetTransactionWaitConnected(ZetTransaction *t);
void ZetTransactionSent(ZetTransaction *t);
void ZetTransactionSendFailed(ZetTransaction *t);
void ZetTransactionSendAcked(ZetTransaction *t, ZetBool success);
void ZetTransactionOnConnectComplete(ZetTransaction *t, ZetBool success);
// True: the caller acknowledges the response (the configuration retransmits).
ZetBool ZetTransactionOnRcvdResponse(ZetTransaction *t, const struct ZetResponse *response);
void ZetTransactionOnRcvdResponseAck(ZetTransaction *t);
void ZetTransactionNoResponse(ZetTransaction *t);
void ZetTransactionOnManagerShutdown(ZetTransaction *t);
// The timer callback; data is the transaction.
void ZetTransactionProcessTimer(ZetTimer *timer, void *transaction);

// Statistics; the manager calls these under its statistics lock.
ZetTransactionStatistics *ZetTransactionStatisticsConstruct(ZetTransactionStatistics *s);
void ZetTransactionStatisticsResponseReceived(ZetTransactionStatistics *s, ZetBool validSample, ZetTime roundTrip);
// The timeout of the next retransmission; a later send doubles the stored estimate.
ZetTime ZetTransactionStatisticsGetRetransTimeout(ZetTransactionStatistics *s,
                                                  const ZetProtocolStackTransportConfig *config, ZetBool firstSend);
