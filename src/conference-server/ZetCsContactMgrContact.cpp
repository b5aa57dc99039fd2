// Contacts of the contact manager: connection attempts and the reconnect
// decision with its one-shot timer, the send queue kept while that timer
// waits, and requests with their time-outs. Every step runs under the contact
// lock; connections, timers and requests taken out under it are cancelled
// after it is left, and user callbacks run with it left, under the guard.
#include <inttypes.h>

#include "conference-server/ZetCsContactMgrInternal.h"

namespace {

using Contact = ZetCsContactMgrContact;
using Transaction = ZetCsContactMgrTransaction;

constexpr ZetSizeT kRequestBuckets = 10;

void CsContactMgrContactDestroy(Contact *c);

// Texts that may be absent.

const ZetString *CsContactMgrContactTextOf(const ZetCsContactMgrText *t) { return t->present ? &t->text : nullptr; }

// The flag alone says whether there is a string to destruct. An absent text or one cleared before
// can therefore be cleared again, which the failure paths rely on.
void TextClear(ZetCsContactMgrText *t) {
    if (t->present)
        ZetStringDestruct(&t->text);
    t->present = ZET_FALSE;
}

// A copy of source from the allocator, absent for null; false when it cannot be made.
bool TextCopy(ZetCsContactMgrText *t, const ZetString *source, ZetAllocator *allocator) {
    *t = {};
    // An absent source counts as success, so optional security texts need no special case in the
    // caller.
    if (source == nullptr)
        return true;
    if (ZetStringConstructCStrLen(&t->text, ZetStringCStr(source), ZetStringLength(source), allocator) == nullptr)
        return false;
    // Set only after the copy was made, so that clearing a failed copy destructs nothing.
    t->present = ZET_TRUE;
    return true;
}

// Takes over from's text.
void TextReplace(ZetCsContactMgrText *t, ZetCsContactMgrText *from) {
    // The old string goes first; then the record is moved over and the source blanked, so just one
    // of the two owns the string and clearing both does not destruct it twice. An absent source
    // leaves the target absent.
    TextClear(t);
    *t = *from;
    *from = {};
}

// The four security texts of a secure contact, as copies or as borrowed views.
struct Security {
    // The index order is authority list, certificate, private key, password. StoredSecurity, TlsOf
    // and the array of given texts in ConnectTo use the same order and must change together.
    ZetCsContactMgrText texts[4];
    void Clear() {
        for (ZetCsContactMgrText &t : texts)
            TextClear(&t);
    }
};

// i must be 0 to 3, in the order of Security::texts.
ZetCsContactMgrText *StoredSecurity(Contact *c, int i) {
    ZetCsContactMgrText *stored[4] = {&c->authorityList, &c->certificate, &c->privateKey, &c->privateKeyPassword};
    return stored[i];
}

// Under the lock.
ZetCsConnMgrTlsInfo TlsOf(const Contact *c, const ZetCsContactMgrText *const texts[4]) {
    // The result points into the texts instead of copying them, with null for an absent one. The
    // texts must stay unchanged until the attempt has been started, which the contact lock ensures
    // for the stored ones.
    return ZetCsConnMgrTlsInfo{CsContactMgrContactTextOf(texts[0]), CsContactMgrContactTextOf(texts[1]),
                               CsContactMgrContactTextOf(texts[2]), CsContactMgrContactTextOf(texts[3]),
                               c->skipServerVerification};
}

// Also built for plain contacts, where ConnEstablish does not use it.
ZetCsConnMgrTlsInfo StoredTls(Contact *c) {
    const ZetCsContactMgrText *texts[4] = {&c->authorityList, &c->certificate, &c->privateKey,
                                           &c->privateKeyPassword};
    return TlsOf(c, texts);
}

// Connections.

// Under the lock: a new current connection towards address. The contact
// holds a reference on itself for it.
ZetBool ConnEstablish(Contact *c, ZetCsConnMgr *manager, const ZetString *address, ZetTime timeout,
                      const ZetCsConnMgrTlsInfo *tls) {
    ZET_ASSERT_LOCKED(&c->lock);
    // Passing the contact as user data is what brings the connection's events back to it.
    ZetCsConnMgrConn *connection = ZetCsConnMgrNewConn(manager, c->secure, c);
    if (connection == nullptr) {
        CT_LOG(ZET_LOG_LEVEL_ERROR, "ContactConnEstablish %p failed, ConnMgrNewConn failed.", (void *)c);
        return ZET_FALSE;
    }
    // Made current before the attempt starts, because each event is compared with this field. An
    // event on another thread waits for the contact lock and then finds the finished state.
    c->connection = connection;
    // Belongs to the connection: released below when the attempt fails, otherwise by ConnCancel.
    // It keeps the contact alive while the connection can still name it as user data.
    ZetCsContactMgrContactAddRef(c);
    c->connectionManager = manager;
    c->connectionTimeout = timeout;
    // Taken at the start of the attempt; ConnClosed measures the reconnect interval from here.
    c->lastAttempt = ZetTimerManagerGetTime(c->timerManager);
    ZetBool complete = ZET_FALSE;
    const ZetBool established =
        c->secure ? ZetCsConnMgrEstablishConnSecure(manager, connection, address, timeout, 0, tls, &complete)
                  : ZetCsConnMgrEstablishConn(manager, connection, address, timeout, 0, &complete);
    // Undoes the steps above so that the contact has no current connection again. The manager,
    // time-out and attempt time stay recorded, and a later retry uses the first two.
    if (!established) {
        CT_LOG(ZET_LOG_LEVEL_ERROR, "ContactConnEstablish %p failed, %s failed.", (void *)c,
               c->secure ? "EstablishConnSecure" : "EstablishConn");
        ZetCsConnMgrDeleteConn(manager, connection);
        ZetCsConnMgrConnRelease(connection);
        c->connection = nullptr;
        ZetCsContactMgrContactRelease(c);
        return ZET_FALSE;
    }
    // A transport that connects at once reports no established event: without
    // this the contact would count the connection as never made and not
    // reconnect after it drops.
    if (complete)
        c->connected = c->everConnected = ZET_TRUE;
    return ZET_TRUE;
}

// Under the lock: an attempt with the stored address and security data.
ZetBool ConnEstablishStored(Contact *c) {
    const ZetCsConnMgrTlsInfo tls = StoredTls(c);
    // Manager and time-out are those recorded with the contact's last attempt.
    return ConnEstablish(c, c->connectionManager, CsContactMgrContactTextOf(&c->address), c->connectionTimeout, &tls);
}

// Outside the lock: deletes a connection taken out of the contact.
void ConnCancel(Contact *c, ZetCsConnMgrConn *connection) {
    if (connection == nullptr)
        return;
    CT_LOG(ZET_LOG_LEVEL_INFO, "ContactConnCancel %p on %p.", (void *)connection, (void *)c);
    // Uses the connection's own owner, not the contact's connectionManager: when UseConn replaces
    // a connection, that field already names the new connection's manager.
    ZetCsConnMgrDeleteConn(connection->owner, connection);
    ZetCsConnMgrConnRelease(connection);
    // Drops the reference taken with the connection, and only after its deletion. It may be the
    // last one, so callers without a reference of their own must not touch the contact afterwards.
    ZetCsContactMgrContactRelease(c);
}

// Under the lock.
ZetCsConnMgrConn *ConnStop(Contact *c) {
    // Only detaches. The caller must leave the lock and pass the result to ConnCancel, because the
    // connection's callbacks take this same lock. Events that still arrive from it no longer match
    // the current connection and are ignored.
    ZetCsConnMgrConn *connection = c->connection;
    if (connection != nullptr)
        CT_LOG(ZET_LOG_LEVEL_INFO, "ContactConnStop %p (connection=%p).", (void *)c, (void *)connection);
    c->connection = nullptr;
    c->connected = ZET_FALSE;
    return connection;
}

// The reconnect timer.

void ReconExpired(ZetTimer *timer, void *data);

// Under the lock. An interval of 0 or less starts nothing.
ZetBool ReconStart(Contact *c, ZetTime interval) {
    ZET_ASSERT_LOCKED(&c->lock);
    // Reports success without a timer, so a contact with an interval of 0 gets no timed retries;
    // after a drop, ConnClosed makes its one attempt at once.
    if (interval <= 0)
        return ZET_TRUE;
    // At most one reconnect timer is pending, since a contact has one field to own it.
    if (c->reconnectTimer != nullptr) {
        CT_LOG(ZET_LOG_LEVEL_ERROR, "ReconTimerStart %p failed, timer already running.", (void *)c);
        return ZET_FALSE;
    }
    ZetCsTimer *timer = ZetCsTimerCreate(ReconExpired, c, c->timerManager, c->allocator);
    if (timer != nullptr) {
        // The timer's own reference on the contact, dropped by ReconExpired, by CancelTimer, or
        // below when the start fails.
        ZetCsContactMgrContactAddRef(c);
        // Set before the start because ReconExpired compares its timer with this field. An early
        // expiry waits for the lock held here.
        c->reconnectTimer = timer;
        if (!ZetTimerStart(&timer->timer, interval)) {
            c->reconnectTimer = nullptr;
            ZetCsTimerDestroy(timer);
            ZetCsContactMgrContactRelease(c);
            timer = nullptr;
        }
    }
    if (timer == nullptr) {
        CT_LOG(ZET_LOG_LEVEL_ERROR, "ReconTimerStart %p failed, Timer create failed.", (void *)c);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Under the lock; nothing when the timer's own callback runs on this thread.
ZetCsTimer *ReconStop(Contact *c) {
    ZetCsTimer *timer = c->reconnectTimer;
    if (timer == nullptr || ZetTimerIsRunningInCurrentThread(&timer->timer))
        return nullptr;
    CT_LOG(ZET_LOG_LEVEL_INFO, "ReconTimerStop %p.", (void *)c);
    // Clearing the field passes ownership to the caller, which must give the timer to
    // CsContactMgrContactCancelTimer. A callback already waiting for the lock then sees the
    // mismatch and leaves the timer alone.
    c->reconnectTimer = nullptr;
    return timer;
}

// Outside the lock.
void CsContactMgrContactCancelTimer(Contact *c, ZetCsTimer *timer) {
    if (timer == nullptr)
        return;
    CT_LOG(ZET_LOG_LEVEL_INFO, "CancelTimer %p on %p.", (void *)timer, (void *)c);
    // Waits for an expiry running on another thread. That expiry needs the contact lock to finish,
    // so calling this under the lock would block both.
    ZetTimerStop(&timer->timer);
    ZetCsTimerDestroy(timer);
    ZetCsContactMgrContactRelease(c);
}

void ReconExpired(ZetTimer *timer, void *data) {
    auto *c = static_cast<Contact *>(data);
    CT_LOG(ZET_LOG_LEVEL_INFO, "ContactReconExpired %p.", (void *)c);
    {
        ZetMutexGuard locked(&c->lock);
        // The casts need the ZetTimer to be the first member of ZetCsTimer. A mismatch means
        // ReconStop took the timer out; its taker destroys it and drops its reference, so this
        // returns without doing either.
        if (c->reconnectTimer != reinterpret_cast<ZetCsTimer *>(timer)) {
            CT_LOG(ZET_LOG_LEVEL_INFO, "ContactReconExpired %p timeout ignored.", (void *)c);
            return;
        }
        // From here requests go straight to a connection instead of the queue, and a retry below
        // can start a new timer.
        c->reconnectTimer = nullptr;
        if (ConnEstablishStored(c)) {
            // Queued requests go out first, oldest first; their own time-outs report a failed send.
            for (auto *n = ZetList_ZetDataBufferBegin(&c->sendQueue); n != ZetList_ZetDataBufferEnd(&c->sendQueue);) {
                ZetCsConnMgrConnSendMsg(c->connection, ZetDataBufferGetDataConst(&n->value),
                                        ZetDataBufferGetLength(&n->value));
                // Erasing yields the next node, so the loop has no step of its own. The queue ends
                // up empty, which later sends rely on since they no longer look at it.
                n = ZetList_ZetDataBufferErase(&c->sendQueue, n);
            }
        } else {
            // The messages are dropped but their requests stay listed, so the user learns of the
            // failure through their time-outs.
            ZetList_ZetDataBufferClear(&c->sendQueue);
            // With a maximum of 3 and a delayed first reconnect, ConnClosed has set the count to
            // 1. Failed expiries raise it to 2 and then 3, and the third failure finds 3 < 3 false
            // and stops: three attempts in all.
            if (!c->limitedRetries || c->reconnectCount < c->maximumReconnects) {
                ++c->reconnectCount;
                CT_LOG(ZET_LOG_LEVEL_INFO, "ReconTimerExpired %p ContactConnEstablish failed, will try again.",
                       (void *)c);
                if (!ReconStart(c, c->reconnectInterval))
                    CT_LOG(ZET_LOG_LEVEL_ERROR,
                           "ReconTimerExpired %p reconnect timer failed, no further reconnects will be attemped.",
                           (void *)c);
            }
        }
    }
    // An expiry that was not cancelled owns its timer and frees it here. The contact is released
    // last and outside the lock's scope, because this may destroy the contact together with its
    // mutex.
    ZetCsTimerDestroy(reinterpret_cast<ZetCsTimer *>(timer));
    ZetCsContactMgrContactRelease(c);
}

// Requests.

void TransactionTimedOut(ZetTimer *timer, void *data);

Transaction *TransactionCreate(uint32_t number, int32_t type, void *data, ZetTime timeout, ZetTimerCallback callback,
                               Contact *contact, ZetTimerManager *timerManager, ZetAllocator *allocator) {
    // A request must have a positive time-out, since the time-out is what reports a lost reply or
    // connection.
    if (timeout <= 0 || callback == nullptr || timerManager == nullptr || allocator == nullptr)
        return nullptr;
    void *memory = ZetAllocatorAllocate(allocator, sizeof(Transaction));
    if (memory == nullptr)
        return nullptr;
    auto *t = new (memory) Transaction{};
    t->number = number;
    t->type = type;
    t->data = data;
    t->contact = contact;
    t->allocator = allocator;
    ZetTimerConstruct(&t->timer, callback, t, timerManager);
    // The timer runs before the request is listed. That works because the caller holds the contact
    // lock, which an early expiry must take before it looks at the request.
    if (!ZetTimerStart(&t->timer, timeout)) {
        ZetTimerDestruct(&t->timer);
        ZetAllocatorDeallocate(allocator, t, sizeof(Transaction));
        return nullptr;
    }
    return t;
}

// Under the lock: no time-out is reported for it any more.
void TransactionComplete(Contact *c, Transaction *t) {
    CT_LOG(ZET_LOG_LEVEL_INFO, "ContactTransactionComplete %p (requestNum=%u).", (void *)c, t->number);
    // Erasing the entry would not be enough: the time-out may have fired already and be waiting
    // for the lock. It holds a pointer to the request and reads this flag once it gets in.
    t->completed = ZET_TRUE;
    const ZetUint key = t->number;
    auto *node = ZetUnordered_ZetUint__ZetVoidPtrFind(&c->requests, &key);
    // A refused duplicate is not the one listed under its number.
    if (node != ZetUnordered_ZetUint__ZetVoidPtrEnd(&c->requests) && node->value.second == t)
        ZetUnordered_ZetUint__ZetVoidPtrErase(&c->requests, node);
}

// Outside the lock: waits for its time-out running on another thread.
void TransactionCancel(Contact *c, Transaction *t) {
    // Null means that creation failed, before TransactionStart took the reference released below.
    if (t == nullptr)
        return;
    CT_LOG(ZET_LOG_LEVEL_INFO, "ContactTransactionCancel %u on %p.", t->number, (void *)c);
    // Must run without the contact lock, because a time-out on another thread needs it to finish.
    // Only after that wait can the request's memory be freed.
    ZetTimerStop(&t->timer);
    ZetTimerDestruct(&t->timer);
    ZetAllocatorDeallocate(t->allocator, t, sizeof(Transaction));
    ZetCsContactMgrContactRelease(c);
}

// Under the lock; *made is what must be cancelled when it fails.
ZetBool TransactionStart(Contact *c, uint32_t number, int32_t type, void *data, ZetTime timeout, Transaction **made) {
    Transaction *t = TransactionCreate(number, type, data, timeout, TransactionTimedOut, c, c->timerManager,
                                       c->allocator);
    *made = t;
    if (t == nullptr) {
        CT_LOG(ZET_LOG_LEVEL_ERROR, "ContactTransactionStart %p failed, TransactionCreate failed.", (void *)c);
        return ZET_FALSE;
    }
    // Taken before the insert, so that a request handed back through *made has a reference for
    // TransactionCancel to drop whether or not the insert works.
    ZetCsContactMgrContactAddRef(c);
    const ZetPair_ZetUint__ZetVoidPtr pair{number, t};
    // Refuses a number that is still outstanding: while request 7 waits, a second 7 fails and the
    // first one keeps its entry and time-out.
    if (!ZetUnordered_ZetUint__ZetVoidPtrInsert(&c->requests, &pair).inserted) {
        CT_LOG(ZET_LOG_LEVEL_ERROR, "ContactTransactionStart %p failed, TransactionTableAdd failed.", (void *)c);
        // The timer is already running; without this flag a request that was refused to the caller
        // could also be reported as timed out.
        t->completed = ZET_TRUE;
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void TransactionTimedOut(ZetTimer *, void *data) {
    auto *t = static_cast<Transaction *>(data);
    Contact *c = t->contact;
    CT_LOG(ZET_LOG_LEVEL_DEBUG, "Contact %p transaction %u expired.", (void *)c, t->number);
    ZetMutexGuard locked(&c->lock);
    // ContactDelete reports the requests still listed, so reporting here too would do it twice. It
    // also cancels and frees the request, which is why nothing is freed on this path.
    if (c->deleted) {
        CT_LOG(ZET_LOG_LEVEL_INFO, "Contact %p being deleted, transaction %u expiration ignored.", (void *)c,
               t->number);
        return;
    }
    // Whoever completed the request also cancels it; that thread may be waiting in ZetTimerStop
    // for this callback to return.
    if (t->completed) {
        CT_LOG(ZET_LOG_LEVEL_INFO, "Contact %p transaction %u expiration ignored.", (void *)c, t->number);
        return;
    }
    // Makes this callback the request's owner, so RequestComplete and ContactDelete no longer find
    // it, and this function has to free it on both paths below.
    TransactionComplete(c, t);
    // Entered while the lock is still held, so that a delete cannot slip in between the deleted
    // test and the guard.
    if (!ZetCsCallbackGuardEnter(&c->guard)) {
        CT_LOG(ZET_LOG_LEVEL_ERROR, "Contact %p transaction %u expired guard failed, skipping callback.", (void *)c,
               t->number);
        // Left before the cancel, which may drop the last reference and destroy the mutex.
        locked.Release();
        TransactionCancel(c, t);
        return;
    }
    // Keeps the contact in existence up to the last line, whatever references the user's callback
    // gives up.
    ZetCsContactMgrContactAddRef(c);
    locked.Release();
    // Called without the lock, so the user may send again from here, even with the same number,
    // which has already left the table.
    c->callbacks.requestTimedOut(c, c->userData, t->number, t->type, t->data);
    ZetCsCallbackGuardLeave(&c->guard);
    // Follows the callback, because its arguments are read from the request.
    TransactionCancel(c, t);
    ZetCsContactMgrContactRelease(c);
}

// Under the lock: a copy of the message at the end of the send queue.
ZetBool QueueMsg(Contact *c, const void *message, ZetSizeT length) {
    ZetDataBuffer copy;
    // The message is copied because it is sent only when the reconnect timer expires, when the
    // caller's buffer may be gone.
    if (ZetDataBufferConstruct(&copy, message, length, c->allocator) == nullptr)
        return ZET_FALSE;
    const ZetBool queued = ZetList_ZetDataBufferPushBack(&c->sendQueue, &copy);
    ZetDataBufferDestruct(&copy);
    return queued;
}

void CsContactMgrContactDestroy(Contact *c) {
    // Reached only when the last reference goes. A current connection, a pending timer and each
    // listed request hold a reference of their own, so none of them can be left here and only the
    // containers need destructing.
    if (!c->deleted)
        CT_LOG(ZET_LOG_LEVEL_ERROR, "ContactMgr Contact that has not been deleted is being destroyed.");
    CT_LOG(ZET_LOG_LEVEL_INFO, "Contact %p destroyed", (void *)c);
    ZetUnordered_ZetUint__ZetVoidPtrDestruct(&c->requests);
    ZetList_ZetDataBufferDestruct(&c->sendQueue);
    for (int i = 0; i < 4; ++i)
        TextClear(StoredSecurity(c, i));
    TextClear(&c->address);
    ZetCsCallbackGuardDestruct(&c->guard);
    ZetMutexDestruct(&c->lock);
    ZetStringDestruct(&c->id);
    // Read out first, because the field ends with the record.
    ZetAllocator *allocator = c->allocator;
    c->~Contact();
    ZetAllocatorDeallocate(allocator, c, sizeof(Contact));
}

} // namespace

ZetCsContactMgrContact *ZetCsContactMgrContactCreate(ZetCsContactMgr *owner, const ZetString *id, ZetBool secure,
                                                     void *userData, ZetAllocator *allocator) {
    void *memory = ZetAllocatorAllocate(allocator, sizeof(Contact));
    if (memory == nullptr) {
        CT_LOG(ZET_LOG_LEVEL_ERROR, "ContactMgrContactCreate failed: could not allocate contact.");
        return nullptr;
    }
    auto *c = new (memory) Contact{};
    c->owner = owner;
    c->timerManager = owner->timerManager;
    c->allocator = allocator;
    c->callbacks = owner->callbacks;
    // The reference returned to the caller.
    c->references = 1;
    c->secure = secure;
    c->userData = userData;
    // Each failing branch destructs the parts built before it, newest first, and the shared block
    // below frees the record. A part added to the chain must also be undone in every branch after
    // it.
    const char *failure = nullptr;
    if (ZetStringConstructCStrLen(&c->id, ZetStringCStr(id), ZetStringLength(id), allocator) == nullptr)
        failure = "could not copy id string.";
    else if (ZetMutexConstruct(&c->lock) == nullptr) {
        failure = "could not construct mutex.";
        ZetStringDestruct(&c->id);
    } else if (ZetCsCallbackGuardConstruct(&c->guard, ZET_FALSE, allocator) == nullptr) {
        failure = "could not construct callback guard.";
        ZetMutexDestruct(&c->lock);
        ZetStringDestruct(&c->id);
    } else if (ZetUnordered_ZetUint__ZetVoidPtrConstruct(&c->requests, ZetUintHash, kRequestBuckets, allocator,
                                                         allocator) == nullptr) {
        failure = "could not construct transaction table.";
        ZetUnordered_ZetUint__ZetVoidPtrDestruct(&c->requests);
        ZetCsCallbackGuardDestruct(&c->guard);
        ZetMutexDestruct(&c->lock);
        ZetStringDestruct(&c->id);
    }
    if (failure != nullptr) {
        CT_LOG(ZET_LOG_LEVEL_ERROR, "ContactMgrContactCreate failed: %s", failure);
        c->~Contact();
        ZetAllocatorDeallocate(allocator, c, sizeof(Contact));
        return nullptr;
    }
    // Built after the failure checks, so none of the branches above has to undo it.
    ZetList_ZetDataBufferConstructDefault(&c->sendQueue, allocator);
    CT_LOG(ZET_LOG_LEVEL_INFO, "Contact %p created (id=%s, isSecure=%d, timerMgr=%p, owner=%p)", (void *)c,
           ZetStringCStr(&c->id), (int)secure, (void *)c->timerManager, (void *)owner);
    return c;
}

ZetCsContactMgrContact *ZetCsContactMgrContactAddRef(ZetCsContactMgrContact *contact) {
    // Relaxed order is enough, because the caller already has a reference or a lock that keeps the
    // contact alive.
    if (contact != nullptr)
        contact->references.fetch_add(1, std::memory_order_relaxed);
    return contact;
}

ZetBool ZetCsContactMgrContactRelease(ZetCsContactMgrContact *contact) {
    // fetch_sub gives the count before the subtraction: 2 means another holder remains, 1 means
    // this was the last. Acquire-release order makes the other holders' writes visible before the
    // contact is destroyed.
    if (contact == nullptr || contact->references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return ZET_FALSE;
    CsContactMgrContactDestroy(contact);
    return ZET_TRUE;
}

ZetBool ZetCsContactMgrContactConnectTo(ZetCsContactMgrContact *c, ZetCsConnMgr *connectionManager,
                                        const ZetString *address, ZetTime connectionTimeout,
                                        ZetTime reconnectInterval, ZetBool limitedRetries,
                                        uint32_t maximumReconnects, ZetBool useSecurityData,
                                        const ZetString *authorityList, const ZetString *certificate,
                                        const ZetString *privateKey, const ZetString *privateKeyPassword) {
    CT_LOG(ZET_LOG_LEVEL_INFO, "ContactConnectTo %p (address=%s).", (void *)c,
           address != nullptr ? ZetStringCStr(address) : "NULL");
    ZetMutexGuard locked(&c->lock);
    // Allowed only for an idle contact. One with a connection or a waiting reconnect keeps its
    // present rules and address.
    if (c->deleted || c->connection != nullptr || c->reconnectTimer != nullptr) {
        CT_LOG(ZET_LOG_LEVEL_INFO, "ContactConnectTo %p not currently allowed.", (void *)c);
        return ZET_FALSE;
    }
    c->limitedRetries = limitedRetries;
    c->reconnectInterval = reconnectInterval;
    c->maximumReconnects = maximumReconnects;
    c->connected = ZET_FALSE;
    c->outgoing = ZET_TRUE;
    // Under limited retries ConnClosed reconnects only after a connection was made, so clearing
    // this means a first attempt that never connects is not repeated. The count restarts with it,
    // giving a full set of reconnects.
    c->everConnected = ZET_FALSE;
    c->reconnectCount = 0;
    if (address == nullptr && !c->address.present) {
        CT_LOG(ZET_LOG_LEVEL_ERROR, "ContactConnectTo %p failed, no address.", (void *)c);
        return ZET_FALSE;
    }
    // What a success stores is copied first, so that nothing is half stored.
    const bool replaceSecurity = c->secure && useSecurityData;
    // In the index order of Security::texts.
    const ZetString *given[4] = {authorityList, certificate, privateKey, privateKeyPassword};
    ZetCsContactMgrText newAddress{};
    Security security{};
    // A null address copies nothing and leaves the stored one in use. The first failed copy ends
    // the loop below, and clearing handles the texts not reached because they are still absent.
    bool copied = address == nullptr || TextCopy(&newAddress, address, c->allocator);
    for (int i = 0; copied && replaceSecurity && i < 4; ++i)
        copied = TextCopy(&security.texts[i], given[i], c->allocator);
    if (!copied) {
        CT_LOG(ZET_LOG_LEVEL_ERROR, "ContactConnectTo %p failed, could not copy connection data.", (void *)c);
        TextClear(&newAddress);
        security.Clear();
        return ZET_FALSE;
    }
    // A secure contact called without useSecurityData connects with the texts stored earlier.
    const ZetCsContactMgrText *texts[4];
    for (int i = 0; i < 4; ++i)
        texts[i] = replaceSecurity ? &security.texts[i] : StoredSecurity(c, i);
    const ZetCsConnMgrTlsInfo tls = TlsOf(c, texts);
    // Tries the new values before they are stored, so a failure leaves the stored address and
    // security texts as they were.
    if (!ConnEstablish(c, connectionManager, address != nullptr ? address : &c->address.text, connectionTimeout,
                       &tls)) {
        CT_LOG(ZET_LOG_LEVEL_ERROR, "ContactConnectTo %p failed, ContactConnEstablish failed.", (void *)c);
        TextClear(&newAddress);
        security.Clear();
        return ZET_FALSE;
    }
    if (address != nullptr)
        TextReplace(&c->address, &newAddress);
    // All four are replaced together: a text given as null removes the stored one.
    for (int i = 0; replaceSecurity && i < 4; ++i)
        TextReplace(StoredSecurity(c, i), &security.texts[i]);
    return ZET_TRUE;
}

void ZetCsContactMgrContactConnConnected(ZetCsContactMgrContact *c, ZetCsConnMgrConn *connection) {
    CT_LOG(ZET_LOG_LEVEL_INFO, "ContactConnConnected %p (connection=%p).", (void *)c, (void *)connection);
    ZetMutexGuard locked(&c->lock);
    // An event may come from a connection that was replaced or detached while it waited for the
    // lock; it must not mark the present one as connected.
    if (c->deleted || c->connection != connection) {
        CT_LOG(ZET_LOG_LEVEL_INFO, "ContactConnConnected %p (connection=%p) connected event ignored.", (void *)c,
               (void *)connection);
        return;
    }
    c->connected = c->everConnected = ZET_TRUE;
}

void ZetCsContactMgrContactRecvMsg(ZetCsContactMgrContact *c, ZetCsConnMgrConn *connection, const uint8_t *data,
                                   ZetSizeT length) {
    CT_LOG(ZET_LOG_LEVEL_INFO, "ContactRecvMsg %p (connection=%p, msgBufLen=%zu).", (void *)c, (void *)connection,
           (size_t)length);
    {
        ZetMutexGuard locked(&c->lock);
        if (c->deleted || c->connection != connection) {
            CT_LOG(ZET_LOG_LEVEL_INFO, "ContactRecvMsg %p (connection=%p) RecvMsg event ignored.", (void *)c,
                   (void *)connection);
            return;
        }
        // Taken under the lock, because after it is left a delete on another thread could drop the
        // connection's reference while the callback runs.
        ZetCsContactMgrContactAddRef(c);
    }
    // Entering fails once ContactDelete has disabled the guard; the message is then dropped. The
    // lock is already left, so the user may call back into the contact.
    if (ZetCsCallbackGuardEnter(&c->guard)) {
        c->callbacks.messageReceived(c, c->userData, connection, data, length);
        ZetCsCallbackGuardLeave(&c->guard);
    }
    ZetCsContactMgrContactRelease(c);
}

ZetBool ZetCsContactMgrContactConnClosed(ZetCsContactMgrContact *c, ZetCsConnMgrConn *connection) {
    CT_LOG(ZET_LOG_LEVEL_INFO, "ContactConnClosed %p (connection=%p).", (void *)c, (void *)connection);
    ZetCsConnMgrConn *old = nullptr;
    {
        ZetMutexGuard locked(&c->lock);
        if (c->deleted || c->connection != connection) {
            CT_LOG(ZET_LOG_LEVEL_INFO, "ContactConnClosed %p (connection=%p) close event ignored.", (void *)c,
                   (void *)connection);
            return ZET_FALSE;
        }
        // Detached first, so that a reconnect below can set a new current connection. The old one
        // is deleted only after the lock is left.
        old = ConnStop(c);
        // Unlimited retries continue even when no connection was ever made. Limited ones need an
        // earlier success and a count below the maximum; the count is not reset by a success, so
        // the maximum covers all drops since the last connect-to or on-demand reconnect.
        if (c->outgoing && (!c->limitedRetries || (c->everConnected && c->reconnectCount < c->maximumReconnects))) {
            ++c->reconnectCount;
            const ZetTime elapsed = ZetTimerManagerGetTime(c->timerManager) - c->lastAttempt;
            bool timerStarted = true;
            // The interval runs from the start of the last attempt, not from the drop. With an
            // interval of 5 s, a drop 2 s after the attempt began waits another 3 s, while one
            // after 8 s reconnects at once.
            if (elapsed < c->reconnectInterval) {
                CT_LOG(ZET_LOG_LEVEL_INFO, "ContactConnClosed %p reconnect delayed.", (void *)c);
                timerStarted = ReconStart(c, c->reconnectInterval - elapsed);
            } else {
                CT_LOG(ZET_LOG_LEVEL_INFO, "ContactConnClosed %p reconnecting.", (void *)c);
                if (!ConnEstablishStored(c)) {
                    CT_LOG(ZET_LOG_LEVEL_ERROR, "ContactConnClosed %p reconnect failed, will try again.", (void *)c);
                    // The attempt just made has reset the starting point, so the whole interval is
                    // waited.
                    timerStarted = ReconStart(c, c->reconnectInterval);
                }
            }
            if (!timerStarted)
                CT_LOG(ZET_LOG_LEVEL_ERROR,
                       "ContactConnClosed %p reconnect timer failed, no further reconnects will be attemped.",
                       (void *)c);
        }
    }
    ConnCancel(c, old);
    return ZET_TRUE;
}

ZetBool ZetCsContactMgrContactSendRequest(ZetCsContactMgrContact *c, uint32_t requestNumber, int32_t requestType,
                                          void *requestData, ZetTime timeout, const void *message, ZetSizeT length) {
    if (c == nullptr || timeout <= 0 || message == nullptr || length == 0)
        return ZET_FALSE;
    CT_LOG(ZET_LOG_LEVEL_INFO,
           "ContactSendRequest %p (requestNum=%u, requestType=%d, requestData=%p, timeout=%lld, msgBufLen=%zu).",
           (void *)c, requestNumber, (int)requestType, requestData, (long long)timeout, (size_t)length);
    ZetMutexGuard locked(&c->lock);
    if (c->deleted) {
        CT_LOG(ZET_LOG_LEVEL_INFO, "ContactSendRequest %p failed, contacted deleted.", (void *)c);
        return ZET_FALSE;
    }
    // With neither a connection nor a waiting timer, the contact is idle. Past this block one of
    // the two exists, which the choice between queueing and sending relies on.
    if (c->connection == nullptr && c->reconnectTimer == nullptr) {
        if (!c->outgoing) {
            CT_LOG(ZET_LOG_LEVEL_INFO, "ContactSendRequest %p failed, no connection.", (void *)c);
            return ZET_FALSE;
        }
        // Reconnecting on demand is kept for limited retries, where the contact may have used up
        // its reconnects.
        if (!c->limitedRetries) {
            CT_LOG(ZET_LOG_LEVEL_ERROR, "ContactSendRequest %p failed, retry mechanism failed.", (void *)c);
            return ZET_FALSE;
        }
        CT_LOG(ZET_LOG_LEVEL_INFO, "ContactSendRequest %p reconnecting.", (void *)c);
        c->connected = ZET_FALSE;
        c->everConnected = ZET_FALSE;
        // An on-demand reconnect starts a new set of reconnects, and everConnected must be earned
        // again before they are used.
        c->reconnectCount = 0;
        if (!ConnEstablishStored(c)) {
            CT_LOG(ZET_LOG_LEVEL_INFO, "ContactSendRequest %p failed, connection attempt failed.", (void *)c);
            return ZET_FALSE;
        }
    }
    Transaction *t = nullptr;
    // Started before the message goes out, so a reply that comes at once finds its request listed.
    // The time-out also covers any time spent in the send queue.
    if (!TransactionStart(c, requestNumber, requestType, requestData, timeout, &t)) {
        CT_LOG(ZET_LOG_LEVEL_INFO, "ContactSendRequest %p failed, ContactTransactionStart failed.", (void *)c);
        // TransactionCancel may wait for a time-out that needs this lock, so the lock is given up
        // first.
        locked.Release();
        TransactionCancel(c, t);
        return ZET_FALSE;
    }
    // While the timer waits there is no current connection; ReconExpired sends the queued messages
    // once it has started one.
    const ZetBool sent = c->reconnectTimer != nullptr ? QueueMsg(c, message, length)
                                                      : ZetCsConnMgrConnSendMsg(c->connection, message, length);
    if (!sent) {
        CT_LOG(ZET_LOG_LEVEL_ERROR, "ContactSendRequest %p failed, Send or QueueMsg failed.", (void *)c);
        // Without this the caller would get false here and a time-out report for the same request
        // later.
        TransactionComplete(c, t);
        locked.Release();
        TransactionCancel(c, t);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

ZetBool ZetCsContactMgrContactRequestComplete(ZetCsContactMgrContact *c, uint32_t requestNumber,
                                              int32_t *requestType, void **requestData) {
    if (c == nullptr)
        return ZET_FALSE;
    CT_LOG(ZET_LOG_LEVEL_INFO, "ContactRequestComplete %p (requestNum=%u).", (void *)c, requestNumber);
    Transaction *t = nullptr;
    {
        ZetMutexGuard locked(&c->lock);
        if (c->deleted) {
            CT_LOG(ZET_LOG_LEVEL_INFO, "ContactRequestComplete %p (requestNum=%u) ignored, contact deleted.",
                   (void *)c, requestNumber);
            return ZET_FALSE;
        }
        const ZetUint key = requestNumber;
        auto *node = ZetUnordered_ZetUint__ZetVoidPtrFind(&c->requests, &key);
        // Also the result for a number that has timed out or was completed before, since both take
        // it out of the table.
        if (node == ZetUnordered_ZetUint__ZetVoidPtrEnd(&c->requests))
            return ZET_FALSE;
        t = static_cast<Transaction *>(node->value.second);
        if (t->completed)
            return ZET_FALSE;
        // Done under the lock, so just one of completion, time-out and delete gets the request.
        TransactionComplete(c, t);
        // Copied out before the cancel frees the request. Either pointer may be null when the
        // caller does not need the value.
        if (requestType != nullptr)
            *requestType = t->type;
        if (requestData != nullptr)
            *requestData = t->data;
    }
    TransactionCancel(c, t);
    return ZET_TRUE;
}

void ZetCsContactMgrContactSetSkipServerVerification(ZetCsContactMgrContact *c, ZetBool skip) {
    if (c == nullptr)
        return;
    ZetMutexGuard locked(&c->lock);
    // Read when an attempt starts, so it affects the next connection and leaves the current one
    // alone.
    c->skipServerVerification = skip;
}

ZetBool ZetCsContactMgrContactUseConn(ZetCsContactMgrContact *c, ZetCsConnMgr *connectionManager,
                                      ZetCsConnMgrConn *connection) {
    if (c == nullptr || connectionManager == nullptr || connection == nullptr)
        return ZET_FALSE;
    CT_LOG(ZET_LOG_LEVEL_INFO, "ContactUseConn %p (connection=%p).", (void *)c, (void *)connection);
    ZetCsConnMgrConn *old = nullptr;
    {
        ZetMutexGuard locked(&c->lock);
        // An outgoing contact makes its own connections, and a secure contact must not fall back
        // to a plain one.
        if (c->deleted || c->outgoing || (c->secure && !connection->secure)) {
            CT_LOG(ZET_LOG_LEVEL_ERROR, "ContactUseConn %p failed, not allowed.", (void *)c);
            return ZET_FALSE;
        }
        // A connection adopted earlier is replaced, not kept; it is deleted after the lock is
        // left.
        old = ConnStop(c);
        // The contact's own reference; the caller keeps the one it has.
        c->connection = ZetCsConnMgrConnAddRef(connection);
        c->connectionManager = connectionManager;
        // From here the connection's events reach this contact instead of the unclaimed path. An
        // event on another thread waits for the lock and then finds the connection current.
        ZetCsConnMgrConnSetUserData(connection, c);
        ZetCsContactMgrContactAddRef(c);
        // The connection is already open, so no established event will come to set these.
        c->connected = c->everConnected = ZET_TRUE;
    }
    // Without this an accepted connection would still close after its 20 s, although a contact now
    // uses it.
    ZetCsConnMgrConnStopAutoClose(connection);
    ConnCancel(c, old);
    return ZET_TRUE;
}

ZetBool ZetCsContactMgrContactDelete(ZetCsContactMgrContact *c) {
    CT_LOG(ZET_LOG_LEVEL_INFO, "ContactDelete %p.", (void *)c);
    ZetCsTimer *timer = nullptr;
    ZetCsConnMgrConn *connection = nullptr;
    {
        ZetMutexGuard locked(&c->lock);
        // Lets only the first delete go on, so the teardown and the reports below happen once.
        if (c->deleted)
            return ZET_FALSE;
        // Sends, connects, adoptions and events that take the lock after this are refused. No
        // request can be added any more, so the loop below comes to an end.
        c->deleted = ZET_TRUE;
        timer = ReconStop(c);
        connection = ConnStop(c);
        ZetList_ZetDataBufferClear(&c->sendQueue);
    }
    // Both calls may wait for callbacks that need the contact lock, so they come after it is left.
    // Each drops the reference its part held; the caller's own keeps the contact alive to the end.
    CsContactMgrContactCancelTimer(c, timer);
    ConnCancel(c, connection);
    // Each outstanding request is reported here, once, before the guard closes.
    for (;;) {
        Transaction *t = nullptr;
        {
            ZetMutexGuard locked(&c->lock);
            if (ZetUnordered_ZetUint__ZetVoidPtrEmpty(&c->requests))
                break;
            t = static_cast<Transaction *>(ZetUnordered_ZetUint__ZetVoidPtrBegin(&c->requests)->value.second);
            TransactionComplete(c, t);
        }
        // Copied because the cancel frees the request before the user is told.
        const uint32_t number = t->number;
        const int32_t type = t->type;
        void *data = t->data;
        // Comes before the report, so a time-out of this request on another thread has finished by
        // then; it finds the deleted flag and reports nothing.
        TransactionCancel(c, t);
        c->callbacks.requestTimedOut(c, c->userData, number, type, data);
    }
    // Comes last: once it returns, no user callback of this contact is running on another thread,
    // and later attempts to enter the guard fail.
    ZetCsCallbackGuardDisable(&c->guard);
    return ZET_TRUE;
}
