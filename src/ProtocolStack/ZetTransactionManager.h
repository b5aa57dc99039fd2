// The transactions of one peer: a client half (this side's requests) and a server
// half (the peer's requests), each an id table with its lock and idle gate, the
// acknowledged response ids with their expiry, and the per-peer statistics.
// Lock order: a half's lock, then a transaction's lock; the statistics lock alone.
#pragma once

#include "Os/ZetSemaphore.h"
#include "Os/ZetUnordered.h"
#include "ProtocolStack/ZetTransaction.h"

typedef ZetTransaction *ZetTransactionPtr;
ZET_DECLARE_UNORDERED(ZetTransactionId, ZetTransactionPtr);

typedef struct ZetAckedResponse {
    ZetTransactionId id;
    ZetTime expiry; // monotonic
} ZetAckedResponse;
ZET_ELEMENT_PLAIN(ZetAckedResponse);
typedef ZetVector<ZetAckedResponse> ZetVector_ZetAckedResponse; // used as a heap only

// The remote entity's resend: a transaction is ready to go out again.
typedef void (*ZetTransactionReadyCallback)(ZetTransaction *transaction, void *userData);
// The manager holds the remote entity (held true) while any entry is live, and lets it go (false).
typedef void (*ZetTransactionManagerHoldCallback)(void *userData, ZetBool held);

typedef struct ZetTransactionManagerHalf {
    ZetMutex lock;
    ZetSemaphore idle; // taken while the half has live entries
    ZetUnordered_ZetTransactionId__ZetTransactionPtr table; // null entries: acknowledged responses
    uint32_t live;     // table entries, acknowledged ones included
    ZetBool shuttingDown;
} ZetTransactionManagerHalf;

typedef struct ZetTransactionManager {
    ZetTransactionManagerHalf client;
    ZetTransactionManagerHalf server;
    ZetVector_ZetAckedResponse acked; // min-heap on expiry, under the server half's lock
    ZetMutex statisticsLock;
    ZetTransactionStatistics statistics;
    ZetProtocolStackTransportConfig config;
    ZetTimerManager *timerManager;
    ZetAllocator *tableAllocator;
    ZetAllocator *transactionAllocator;
    ZetAllocator *nodeAllocator;
    ZetAllocator *timerAllocator;
    ZetTransactionReadyCallback ready;
    ZetTransactionManagerHoldCallback hold; // may be null
    void *userData;                         // for ready and hold
} ZetTransactionManager;

ZetTransactionManager *ZetTransactionManagerConstruct(ZetTransactionManager *m, const ZetProtocolStackTransportConfig *config,
                                                      ZetTimerManager *timerManager, ZetAllocator *tableAllocator,
                                                      ZetAllocator *transactionAllocator, ZetAllocator *nodeAllocator,
                                                      ZetAllocator *timerAllocator, ZetTransactionReadyCallback ready,
                                                      ZetTransactionManagerHoldCallback hold, void *userData);
void ZetTransactionManagerDestruct(ZetTransactionManager *m);

// With one added reference, or null (absent without create, acknowledged id, stopped half).
ZetTransaction *ZetTransactionManagerGetTransaction(ZetTransactionManager *m, ZetTransactionId id, ZetBool isRequest,
                                                    ZetBool create);
void ZetTransactionManagerRemoveTransaction(ZetTransactionManager *m, ZetTransaction *t);
// The transaction leaves the table; its id stays known as acknowledged until expiry.
void ZetTransactionManagerClearResponse(ZetTransactionManager *m, ZetTransaction *t, ZetTime expiry);
void ZetTransactionManagerRemoveExpiredResponses(ZetTransactionManager *m);
// Finishes every transaction, forgets the acknowledged ids, and waits until both halves are empty.
void ZetTransactionManagerStop(ZetTransactionManager *m);

// Statistics, each under the statistics lock.
void ZetTransactionManagerCountConnection(ZetTransactionManager *m);
void ZetTransactionManagerCountConnectionFailure(ZetTransactionManager *m);
void ZetTransactionManagerGetStatistics(ZetTransactionManager *m, ZetTransactionStatistics *copy);
