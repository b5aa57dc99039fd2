// The transaction manager. A half's idle gate is a counting semaphore: the first
// live entry takes it, the last one gives it back (after the half's lock is
// released), and Stop waits on it. Stop forgets the acknowledged ids at once, so
// their later expiry cannot count them out a second time.
#include "ProtocolStack/ZetTransactionManager.h"

#include <algorithm>

#include "Os/ZetMutex.h"
#include "ProtocolStack/ZetProtocolStackLog.h"

namespace {

using Table = ZetUnordered_ZetTransactionId__ZetTransactionPtr;
using Node = ZetUnorderedNode_ZetTransactionId__ZetTransactionPtr;

constexpr ZetSizeT kTransactionManagerInitialBuckets = 50;

uint32_t TransactionIdHash(const ZetTransactionId *id) {
    return *id;
}

// Earliest expiry on top.
bool LaterExpiry(const ZetAckedResponse &a, const ZetAckedResponse &b) {
    // The standard heap functions keep the greatest element first, so the reversed comparison puts
    // the smallest expiry at acked.begin: of 30, 10 and 20, the 10 is on top. push_heap and
    // pop_heap must get the same comparison, or the order breaks.
    return a.expiry > b.expiry;
}

// The halves have separate tables, so one id can be in use on both sides at once: request 7 of
// this side and request 7 of the peer are two entries.
ZetTransactionManagerHalf *HalfOf(ZetTransactionManager *m, ZetBool isRequest) {
    return isRequest ? &m->client : &m->server;
}

const char *Kind(ZetBool isRequest) {
    return isRequest ? "request" : "response";
}

// Null entries count too, so while acknowledged ids are remembered the logged figure is larger
// than the number of transactions in the table.
unsigned Size(const Table *table) {
    return static_cast<unsigned>(ZetUnordered_ZetTransactionId__ZetTransactionPtrSize(table));
}

unsigned AckedCount(const ZetTransactionManager *m) {
    return static_cast<unsigned>(m->acked.end - m->acked.begin);
}

// The half's last live entry went: open the gate and let the remote entity go.
void Idle(ZetTransactionManager *m, ZetTransactionManagerHalf *half) {
    // Gives back the unit that the first entry took in GetTransaction. It must run once per fall
    // of live to 0: a second release would let Stop pass while entries are still live.
    ZetSemaphoreRelease(&half->idle);
    if (m->hold != nullptr)
        m->hold(m->userData, ZET_FALSE);
}

// The gate starts with its one unit present, which means idle, so Stop does not wait on a half
// that never had an entry. On failure the parts already built are torn down here, and the caller
// has nothing to undo for this half.
bool ConstructHalf(ZetTransactionManagerHalf *half, ZetTransactionManager *m) {
    if (ZetCountingSemaphoreConstruct(&half->idle, 1) == nullptr)
        return false;
    if (ZetUnordered_ZetTransactionId__ZetTransactionPtrConstruct(&half->table, TransactionIdHash,
                                                                  kTransactionManagerInitialBuckets, m->tableAllocator,
                                                                  m->nodeAllocator) == nullptr) {
        ZetSemaphoreDestruct(&half->idle);
        return false;
    }
    ZetMutexConstruct(&half->lock);
    half->live = 0;
    half->shuttingDown = ZET_FALSE;
    return true;
}

void DestructHalf(ZetTransactionManagerHalf *half) {
    ZetUnordered_ZetTransactionId__ZetTransactionPtrDestruct(&half->table);
    ZetSemaphoreDestruct(&half->idle);
    ZetMutexDestruct(&half->lock);
}

// Shuts one half: returns the live transactions, each with a reference of the caller's.
bool ShutHalf(ZetTransactionManager *m, ZetTransactionManagerHalf *half, ZetVector<ZetTransactionPtr> *live) {
    // GetTransaction tests shuttingDown under this same lock, so no new transaction can slip into
    // the table behind the walk.
    ZetMutexGuard hold(&half->lock);
    half->shuttingDown = ZET_TRUE;
    uint32_t forgotten = 0;
    for (Node *n = ZetUnordered_ZetTransactionId__ZetTransactionPtrBegin(&half->table);
         n != ZetUnordered_ZetTransactionId__ZetTransactionPtrEnd(&half->table);) {
        ZetTransaction *t = n->value.second;
        if (t == nullptr) {
            // Erase returns the following node and the walk resumes there; n itself is gone and
            // its next pointer must not be read.
            n = ZetUnordered_ZetTransactionId__ZetTransactionPtrErase(&half->table, n);
            ++forgotten;
            continue;
        }
        // The added reference keeps the transaction alive after the lock is released, when its
        // removal from the table may drop the manager's own reference.
        if (ZetContainers::VectorPushBack(live, &t))
            ZetTransactionAddReference(t);
        else
            ZET_LOG_ERROR(ZetProtocolStackLogCategory(), "Could not stop transaction %u", t->id);
        n = n->next;
    }
    // The heap is guarded by the server half's lock, which is held only during that half's turn.
    if (half == &m->server)
        ZetContainers::VectorClear(&m->acked);
    half->live -= forgotten;
    // True only if this call brought live to 0. An already empty half has given its unit back, so
    // it must not be reported again. With three entries, two of them null, live falls to 1 and the
    // result is false: removing the last transaction opens the gate.
    return forgotten != 0 && half->live == 0;
}

} // namespace

ZetTransactionManager *ZetTransactionManagerConstruct(ZetTransactionManager *m, const ZetProtocolStackTransportConfig *config,
                                                      ZetTimerManager *timerManager, ZetAllocator *tableAllocator,
                                                      ZetAllocator *transactionAllocator, ZetAllocator *nodeAllocator,
                                                      ZetAllocator *timerAllocator, ZetTransactionReadyCallback ready,
                                                      ZetTransactionManagerHoldCallback hold, void *userData) {
    m->config = *config;
    m->timerManager = timerManager;
    m->tableAllocator = tableAllocator;
    m->transactionAllocator = transactionAllocator;
    m->nodeAllocator = nodeAllocator;
    m->timerAllocator = timerAllocator;
    m->ready = ready;
    m->hold = hold;
    m->userData = userData;
    if (!ConstructHalf(&m->client, m))
        return nullptr;
    // A failed construction leaves the caller no manager to destruct, so the finished client half
    // has to be undone here.
    if (!ConstructHalf(&m->server, m)) {
        DestructHalf(&m->client);
        return nullptr;
    }
    ZetContainers::VectorConstructDefault(&m->acked, tableAllocator);
    ZetMutexConstruct(&m->statisticsLock);
    ZetTransactionStatisticsConstruct(&m->statistics);
    return m;
}

// Drops no references of transactions still in the tables, so Stop has to run first; it waits
// until both halves are empty.
void ZetTransactionManagerDestruct(ZetTransactionManager *m) {
    DestructHalf(&m->client);
    DestructHalf(&m->server);
    ZetContainers::VectorDestruct(&m->acked);
    ZetMutexDestruct(&m->statisticsLock);
}

// Finds the transaction or, with create, adds it. An entry whose transaction is null marks an
// acknowledged response: the result stays null, so a repeated request with that id starts no
// second transaction.
ZetTransaction *ZetTransactionManagerGetTransaction(ZetTransactionManager *m, ZetTransactionId id, ZetBool isRequest,
                                                    ZetBool create) {
    // Expired ids go before the lookup, or an id used again after its expiry would still read as
    // acknowledged. The call locks the server half itself and may run Idle, so it comes before the
    // guard.
    if (!isRequest)
        ZetTransactionManagerRemoveExpiredResponses(m);
    ZetTransactionManagerHalf *half = HalfOf(m, isRequest);
    ZetMutexGuard hold(&half->lock);
    if (half->shuttingDown)
        return nullptr;
    ZetTransaction *result = nullptr;
    if (create) {
        // One insert serves as search and reservation: it adds a node with a null transaction or
        // returns the node already there. The temporary null is filled or erased before the lock
        // is released, so no other thread takes it for an acknowledged id.
        const ZetPair_ZetTransactionId__ZetTransactionPtr pair{id, nullptr};
        const auto inserted = ZetUnordered_ZetTransactionId__ZetTransactionPtrInsert(&half->table, &pair);
        if (inserted.node == nullptr)
            return nullptr;
        if (inserted.inserted) {
            auto *t = static_cast<ZetTransaction *>(ZetAllocatorAllocate(m->transactionAllocator, sizeof(ZetTransaction)));
            if (t == nullptr || ZetTransactionConstruct(t, id, isRequest, m) == nullptr) {
                if (t != nullptr)
                    ZetAllocatorDeallocate(m->transactionAllocator, t, sizeof(ZetTransaction));
                // A null entry left behind would read as an acknowledged response and block this
                // id. live has not been raised yet, so erasing the node undoes everything.
                ZetUnordered_ZetTransactionId__ZetTransactionPtrErase(&half->table, inserted.node);
                return nullptr;
            }
            inserted.node->value.second = t;
            // The first entry takes the gate. If another thread has just brought live to 0, this
            // waits for its release in Idle, which needs no half's lock and so can proceed while
            // this one is held.
            if (half->live++ == 0) {
                ZetSemaphoreWait(&half->idle, ZET_TIME_INFINITE);
                if (m->hold != nullptr)
                    m->hold(m->userData, ZET_TRUE);
            }
            ZET_LOG_DEBUG(ZetProtocolStackLogCategory(), "Trans mgr added %s %u. (count = %u)", Kind(isRequest), id,
                          Size(&half->table));
        }
        result = inserted.node->value.second;
    } else {
        Node *n = ZetUnordered_ZetTransactionId__ZetTransactionPtrFind(&half->table, &id);
        if (n != ZetUnordered_ZetTransactionId__ZetTransactionPtrEnd(&half->table))
            result = n->value.second;
    }
    // Added under the half's lock, so a removal on another thread cannot drop the last reference
    // between the lookup and the return.
    if (result != nullptr)
        ZetTransactionAddReference(result);
    return result;
}

// Takes the entry out and drops the manager's reference. A missing entry, or one that holds
// something other than t, changes nothing, so a repeated call cannot lower live twice. t is read
// before the table confirms it, so the caller needs a reference of its own.
void ZetTransactionManagerRemoveTransaction(ZetTransactionManager *m, ZetTransaction *t) {
    ZetTransactionManagerHalf *half = HalfOf(m, t->isRequest);
    bool idle = false;
    {
        ZetMutexGuard hold(&half->lock);
        // Copied first, because the reference dropped below may be the last one and the log line
        // still needs both values.
        const ZetTransactionId id = t->id;
        const ZetBool isRequest = t->isRequest;
        Node *n = ZetUnordered_ZetTransactionId__ZetTransactionPtrFind(&half->table, &id);
        if (n == ZetUnordered_ZetTransactionId__ZetTransactionPtrEnd(&half->table) || n->value.second != t)
            return;
        ZetUnordered_ZetTransactionId__ZetTransactionPtrErase(&half->table, n);
        ZetTransactionRemoveReference(t);
        ZET_LOG_DEBUG(ZetProtocolStackLogCategory(), "Trans mgr removed %s %u. (count = %u)", Kind(isRequest), id,
                      Size(&half->table));
        idle = --half->live == 0;
    }
    if (idle)
        Idle(m, half);
}

// Replaces the transaction by a null entry and drops the manager's reference. live stays as it
// was, so the half remains busy until the id expires or Stop forgets it.
void ZetTransactionManagerClearResponse(ZetTransactionManager *m, ZetTransaction *t, ZetTime expiry) {
    bool idle = false;
    {
        ZetMutexGuard hold(&m->server.lock);
        const ZetTransactionId id = t->id;
        Node *n = ZetUnordered_ZetTransactionId__ZetTransactionPtrFind(&m->server.table, &id);
        if (n == ZetUnordered_ZetTransactionId__ZetTransactionPtrEnd(&m->server.table) || n->value.second != t)
            return;
        const ZetAckedResponse acked{id, expiry};
        // The heap record comes before the null: a null entry without a record would not be found
        // by the expiry pass and would keep the half busy.
        if (ZetContainers::VectorPushBack(&m->acked, &acked)) {
            std::push_heap(m->acked.begin, m->acked.end, LaterExpiry);
            n->value.second = nullptr;
            ZetTransactionRemoveReference(t);
            ZET_LOG_DEBUG(ZetProtocolStackLogCategory(), "Trans mgr cleared response %u. (count = %u, acked = %u)", id,
                          Size(&m->server.table), AckedCount(m));
            return;
        }
        // Without room to remember it, the id is forgotten at once.
        ZetUnordered_ZetTransactionId__ZetTransactionPtrErase(&m->server.table, n);
        ZetTransactionRemoveReference(t);
        ZET_LOG_ERROR(ZetProtocolStackLogCategory(), "Could not remember acknowledged response %u", id);
        idle = --m->server.live == 0;
    }
    if (idle)
        Idle(m, &m->server);
}

// Removes one id per pass, since Idle has to run between two holds of the lock. The time is read
// once: with now at 500, expiries 400 and 500 go and 501 stays.
void ZetTransactionManagerRemoveExpiredResponses(ZetTransactionManager *m) {
    const ZetTime now = ZetTimerManagerGetTime(m->timerManager);
    for (;;) {
        bool idle = false;
        {
            ZetMutexGuard hold(&m->server.lock);
            if (m->acked.begin == m->acked.end || m->acked.begin->expiry > now)
                return;
            const ZetTransactionId id = m->acked.begin->id;
            Node *n = ZetUnordered_ZetTransactionId__ZetTransactionPtrFind(&m->server.table, &id);
            // Only a null entry is counted out. If the id is absent or has a transaction, the
            // table and live stay as they are and just the heap record goes.
            if (n != ZetUnordered_ZetTransactionId__ZetTransactionPtrEnd(&m->server.table) && n->value.second == nullptr) {
                ZetUnordered_ZetTransactionId__ZetTransactionPtrErase(&m->server.table, n);
                idle = --m->server.live == 0;
            }
            ZET_LOG_DEBUG(ZetProtocolStackLogCategory(), "Trans mgr removed dead response %u. (count = %u, acked = %u)",
                          id, Size(&m->server.table), AckedCount(m) - 1);
            // pop_heap moves the earliest record to the back, where the vector can drop it. The
            // log line above runs before that, hence its subtracted 1.
            std::pop_heap(m->acked.begin, m->acked.end, LaterExpiry);
            ZetContainers::VectorPopBack(&m->acked);
        }
        if (idle)
            Idle(m, &m->server);
    }
}

// Shuts both halves before waiting on either, so neither accepts new transactions while the other
// drains.
void ZetTransactionManagerStop(ZetTransactionManager *m) {
    for (ZetTransactionManagerHalf *half : {&m->client, &m->server}) {
        ZetVector<ZetTransactionPtr> live;
        ZetContainers::VectorConstructDefault(&live, m->tableAllocator);
        const bool idle = ShutHalf(m, half, &live);
        for (ZetTransactionPtr *t = live.begin; t != live.end; ++t) {
            // Called without the half's lock, because a finishing transaction leaves through
            // RemoveTransaction, which takes that lock.
            ZetTransactionOnManagerShutdown(*t);
            ZetTransactionRemoveReference(*t);
        }
        ZetContainers::VectorDestruct(&live);
        if (idle)
            Idle(m, half);
    }
    for (ZetTransactionManagerHalf *half : {&m->client, &m->server}) {
        // The wait ends when the half's last entry has gone. Releasing at once puts the unit back,
        // so the gate still reads idle and a second Stop does not block.
        ZetSemaphoreWait(&half->idle, ZET_TIME_INFINITE);
        ZetSemaphoreRelease(&half->idle);
    }
}

void ZetTransactionManagerCountConnection(ZetTransactionManager *m) {
    ZetMutexGuard hold(&m->statisticsLock);
    ++m->statistics.connections;
}

void ZetTransactionManagerCountConnectionFailure(ZetTransactionManager *m) {
    ZetMutexGuard hold(&m->statisticsLock);
    ++m->statistics.connectionFailures;
}

void ZetTransactionManagerGetStatistics(ZetTransactionManager *m, ZetTransactionStatistics *copy) {
    // The struct is copied in one hold of the lock, so the counters in the copy belong to the same
    // moment.
    ZetMutexGuard hold(&m->statisticsLock);
    *copy = m->statistics;
}
