// The contact manager: its module pair, the contact table keyed by identifier,
// and the four callbacks of its connection manager, which run on the
// socket-engine threads and hand each event to the connection's contact.
#include "conference-server/ZetCsContactMgrInternal.h"

#include "Os/ZetInit.h"
#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"
#include "transport/ZetCsUtils.h"

// Holds the invalid value until ZetCsContactMgrInitialize registers the category. Uninitialize
// leaves it as it is.
ZetLogCategory gZetCsContactMgrLogCategory = ZET_LOG_CATEGORY_INVALID;

namespace {

// Shared by the initialise and uninitialise calls below, which must therefore be made in pairs.
int32_t gCsContactMgrModuleCounter = 0;

// Both counted calls get this same table, so a module added here is brought up and taken down by
// the same pair. The order is the one the header promises to callers.
constexpr ZetInitTableEntry kCsContactMgrModules[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetTransportInitialize, ZetTransportUninitialize},
    {ZetCsUtilsInitialize, ZetCsUtilsUninitialize},
    {ZetCsConnMgrInitialize, ZetCsConnMgrUninitialize},
};

constexpr ZetSizeT kContactBuckets = 10;
// Accepted connections close unless a contact adopts them first.
constexpr ZetTime kAcceptedAutoCloseTime = 20000000000LL;
// In nanoseconds: 20,000,000,000 is 20 s. The contact stores it with the attempt, so its later
// reconnects are given the same limit.
constexpr ZetTime kConnectionTimeout = 20000000000LL;

// Goes up two owners: the connection's connection manager, then the owner pointer that
// ZetCsContactMgrConstruct handed to it. The cast holds only for connections of a connection
// manager built there.
ZetCsContactMgr *CsContactMgrManagerOf(ZetCsConnMgrConn *connection) {
    return static_cast<ZetCsContactMgr *>(connection->owner->owner);
}

// userData is the contact that made or adopted the connection, and null while no contact has
// claimed it. A contact holds a reference on itself for its connection and drops it only after
// deleting that connection, so the pointer stays usable here.
void ConnEstablished(ZetCsConnMgrConn *connection, void *userData) {
    auto *contact = static_cast<ZetCsContactMgrContact *>(userData);
    CT_LOG(ZET_LOG_LEVEL_INFO, "Contact %p ConnEstablished %p.", (void *)contact, (void *)connection);
    if (contact != nullptr)
        ZetCsContactMgrContactConnConnected(contact, connection);
}

// With a contact, the contact decides about reconnecting and deletes the connection itself. It
// ignores the event when the connection is no longer its current one, because whoever detached
// that connection also deletes it. Without a contact nobody else would, so it is deleted here.
void ConnClosed(ZetCsConnMgrConn *connection, void *userData) {
    auto *contact = static_cast<ZetCsContactMgrContact *>(userData);
    CT_LOG(ZET_LOG_LEVEL_INFO, "Contact %p ConnClosed %p.", (void *)contact, (void *)connection);
    if (contact != nullptr)
        ZetCsContactMgrContactConnClosed(contact, connection);
    else
        ZetCsConnMgrDeleteConn(connection->owner, connection);
}

void MsgReceived(ZetCsConnMgrConn *connection, void *userData, const uint8_t *data, ZetSizeT length) {
    auto *contact = static_cast<ZetCsContactMgrContact *>(userData);
    CT_LOG(ZET_LOG_LEVEL_INFO, "Contact %p MsgReceived %p (msgBufLen=%zu).", (void *)contact, (void *)connection,
           (size_t)length);
    if (contact != nullptr) {
        ZetCsContactMgrContactRecvMsg(contact, connection, data, length);
        return;
    }
    // The callback is not tested for null because Construct refuses a missing one. It may adopt
    // the connection with ZetCsContactMgrContactUseConn, after which later messages take the
    // branch above.
    ZetCsContactMgr *m = CsContactMgrManagerOf(connection);
    m->unclaimedMessage(m, m->owner, connection, data, length);
}

// Only logs. An accepted connection has no contact yet; it waits for an unclaimed message to lead
// to its adoption, or for its auto-close time.
void NewConn(ZetCsConnMgr *, void *owner, ZetCsConnMgrConn *connection) {
    CT_LOG(ZET_LOG_LEVEL_INFO, "ContactMgr %p NewConn %p detected.", owner, (void *)connection);
}

// Has static storage, so the address given to the connection manager stays valid for as long as
// that manager exists.
const ZetCsConnMgrConnCallbacks kConnectionCallbacks{ConnEstablished, ConnClosed, MsgReceived};

// Deletes the contact and takes it out of the table when it is still there.
ZetBool DeleteAndUnlist(ZetCsContactMgr *m, ZetCsContactMgrContact *contact) {
    CT_LOG(ZET_LOG_LEVEL_INFO, "ContactMgr %p DeleteContact %p.", (void *)m, (void *)contact);
    // Runs before the table lock is taken, because it reports outstanding requests through the
    // user's callback. That callback may look up or create contacts, which needs the same lock.
    const ZetBool deleted = ZetCsContactMgrContactDelete(contact);
    if (!deleted)
        CT_LOG(ZET_LOG_LEVEL_INFO, "ContactMgr %p DeleteContact %p - already deleted.", (void *)m, (void *)contact);
    // Also after a delete made elsewhere, so that Stop never meets it again.
    ZetMutexGuard locked(&m->lock);
    // Finding the id is not enough: after contact A with id "x" is unlisted, a new contact B may
    // take "x". A second delete of A then finds B, and the pointer comparison leaves B listed.
    auto *node = ZetUnordered_ZetString__ZetVoidPtrFind(&m->contacts, &contact->id);
    if (node != ZetUnordered_ZetString__ZetVoidPtrEnd(&m->contacts) && node->value.second == contact) {
        ZetUnordered_ZetString__ZetVoidPtrErase(&m->contacts, node);
        // Drops the table's reference only. The caller must hold one of its own, since the
        // contact's id is read after the delete.
        ZetCsContactMgrContactRelease(contact);
    }
    return deleted;
}

// Deletes every contact in the table, one at a time, without the lock.
void DeleteListed(ZetCsContactMgr *m) {
    ZetMutexGuard locked(&m->lock);
    // Starts again from the first entry each round, because the table may change while the lock is
    // left. The loop advances even for a contact deleted elsewhere, since DeleteAndUnlist erases
    // its entry anyway.
    while (!ZetUnordered_ZetString__ZetVoidPtrEmpty(&m->contacts)) {
        auto *contact =
            static_cast<ZetCsContactMgrContact *>(ZetUnordered_ZetString__ZetVoidPtrBegin(&m->contacts)->value.second);
        // Taken while the lock still protects the table's reference. Otherwise another thread
        // could unlist and free the contact as soon as the lock is left.
        ZetCsContactMgrContactAddRef(contact);
        // The lock is left until the end of this round and taken again before the loop condition
        // reads the table.
        ZetMutexUnlockedScope unlocked(locked);
        DeleteAndUnlist(m, contact);
        ZetCsContactMgrContactRelease(contact);
    }
}

} // namespace

ZetBool ZetCsContactMgrInitialize(void) {
    // When this fails nothing is registered and the log category keeps its value.
    if (!ZetInitTableInitializeCounted(kCsContactMgrModules,
                                       sizeof kCsContactMgrModules / sizeof kCsContactMgrModules[0],
                                       &gCsContactMgrModuleCounter))
        return ZET_FALSE;
    gZetCsContactMgrLogCategory = ZetLogRegisterCategory("ZetCsContactMgr", "Conference Server Contact Manager");
    return ZET_TRUE;
}

void ZetCsContactMgrUninitialize(void) {
    ZetInitTableUninitializeCounted(kCsContactMgrModules, sizeof kCsContactMgrModules / sizeof kCsContactMgrModules[0],
                                    &gCsContactMgrModuleCounter);
}

ZetCsContactMgr *ZetCsContactMgrConstruct(ZetCsContactMgr *manager, ZetTimerManager *timerManager,
                                          uint32_t socketEngineCount, int32_t socketEnginePriority,
                                          const ZetCsConnMgrProxyInfo *proxyInfo, int32_t precedence,
                                          ZetBool enableTls, const ZetCsContactMgrCallbacks *callbacks,
                                          ZetCsContactMgrUnclaimedMessageCallback unclaimedMessage, void *owner,
                                          ZetAllocator *allocator) {
    // Both contact callbacks and the unclaimed-message callback are later called without a null
    // test, so they are required here. proxyInfo and owner may be null.
    if (manager == nullptr || timerManager == nullptr || socketEngineCount == 0 || callbacks == nullptr ||
        callbacks->messageReceived == nullptr || callbacks->requestTimedOut == nullptr ||
        unclaimedMessage == nullptr || allocator == nullptr)
        return nullptr;
    // Builds the record in the caller's storage with every field zeroed, so stopped starts out
    // false.
    new (manager) ZetCsContactMgr{};
    manager->timerManager = timerManager;
    manager->owner = owner;
    manager->unclaimedMessage = unclaimedMessage;
    // A copy, so the caller's structure need not outlive this call. Each new contact copies it
    // again from here.
    manager->callbacks = *callbacks;
    manager->allocator = allocator;
    ZetMutexConstruct(&manager->lock);
    if (ZetUnordered_ZetString__ZetVoidPtrConstruct(&manager->contacts, ZetStringHash, kContactBuckets, allocator,
                                                    allocator) == nullptr) {
        CT_LOG(ZET_LOG_LEVEL_ERROR, "ContactMgrConstruct failed, could not create contact table.");
        ZetUnordered_ZetString__ZetVoidPtrDestruct(&manager->contacts);
        ZetMutexDestruct(&manager->lock);
        manager->~ZetCsContactMgr();
        return nullptr;
    }
    // Comes last because socket-engine threads run from here on and their callbacks read the
    // manager, so the fields they use must be set already.
    if (ZetCsConnMgrConstruct(&manager->connectionManager, timerManager, socketEngineCount, socketEnginePriority,
                              proxyInfo, precedence, enableTls, ZET_TRUE, kAcceptedAutoCloseTime,
                              &kConnectionCallbacks, NewConn, manager, allocator) == nullptr) {
        CT_LOG(ZET_LOG_LEVEL_ERROR, "ContactMgrConstruct failed, ConnMgrConstruct failed.");
        ZetUnordered_ZetString__ZetVoidPtrDestruct(&manager->contacts);
        ZetMutexDestruct(&manager->lock);
        manager->~ZetCsContactMgr();
        return nullptr;
    }
    CT_LOG(ZET_LOG_LEVEL_INFO, "ContactMgrConstruct (numSocketEngines=%lu, enableTls=%d, proxyInfo=%s, precedence=%d).",
           (unsigned long)socketEngineCount, (int)enableTls, proxyInfo != nullptr ? "Yes" : "No", (int)precedence);
    return manager;
}

// Only the connection manager has a start step. The contact table can be used from construction
// on.
void ZetCsContactMgrStart(ZetCsContactMgr *manager) {
    if (manager == nullptr)
        return;
    CT_LOG(ZET_LOG_LEVEL_INFO, "ContactMgr start.");
    ZetCsConnMgrStart(&manager->connectionManager);
}

void ZetCsContactMgrStop(ZetCsContactMgr *manager) {
    if (manager == nullptr)
        return;
    CT_LOG(ZET_LOG_LEVEL_INFO, "ContactMgr stop.");
    {
        ZetMutexGuard locked(&manager->lock);
        // Testing and setting the flag under one lock lets a single caller go on, however many
        // call Stop.
        if (manager->stopped)
            return;
        manager->stopped = ZET_TRUE;
    }
    // Called after the lock is left, since it takes that lock itself. Contacts go before the
    // connection manager stops, because deleting them deletes connections that belong to it.
    DeleteListed(manager);
    ZetCsConnMgrStop(&manager->connectionManager);
}

void ZetCsContactMgrDestruct(ZetCsContactMgr *manager) {
    if (manager == nullptr)
        return;
    CT_LOG(ZET_LOG_LEVEL_INFO, "ContactMgr Destruct.");
    ZetCsContactMgrStop(manager);
    // Contacts made after the first Stop would otherwise be lost with the table.
    DeleteListed(manager);
    ZetCsConnMgrDestruct(&manager->connectionManager);
    ZetUnordered_ZetString__ZetVoidPtrDestruct(&manager->contacts);
    ZetMutexDestruct(&manager->lock);
    // Ends the record's lifetime only; the storage remains the caller's.
    manager->~ZetCsContactMgr();
}

ZetCsContactMgrContact *ZetCsContactMgrNewContact(ZetCsContactMgr *manager, const ZetString *id, ZetBool secure,
                                                  void *userData) {
    if (manager == nullptr || id == nullptr)
        return nullptr;
    ZetCsContactMgrContact *contact =
        ZetCsContactMgrContactCreate(manager, id, secure, userData, manager->allocator);
    if (contact == nullptr) {
        CT_LOG(ZET_LOG_LEVEL_ERROR, "ContactMgrNewContact failed, ContactCreate failed.");
        return nullptr;
    }
    // The contact is created with one reference, for the caller; this second one is the table's.
    // It is taken before listing, because another thread can find and delete the contact once it
    // is listed.
    ZetCsContactMgrContactAddRef(contact);
    bool listed = false;
    {
        ZetMutexGuard locked(&manager->lock);
        const ZetPair_ZetString__ZetVoidPtr pair{contact->id, contact};
        listed = ZetUnordered_ZetString__ZetVoidPtrInsert(&manager->contacts, &pair).inserted;
    }
    // An id that is already listed is refused and the contact listed under it stays. The new one
    // is marked deleted first, then both references go, from 2 to 1 to 0, which frees it.
    if (!listed) {
        CT_LOG(ZET_LOG_LEVEL_ERROR, "ContactMgrNewContact failed, ContactTableAdd failed.");
        ZetCsContactMgrContactDelete(contact);
        ZetCsContactMgrContactRelease(contact);
        ZetCsContactMgrContactRelease(contact);
        return nullptr;
    }
    CT_LOG(ZET_LOG_LEVEL_INFO, "ContactMgrNewContact %p (id=%s, isSecure=%d).", (void *)contact, ZetStringCStr(id),
           (int)secure);
    return contact;
}

ZetBool ZetCsContactMgrDeleteContact(ZetCsContactMgr *manager, ZetCsContactMgrContact *contact) {
    if (manager == nullptr || contact == nullptr)
        return ZET_FALSE;
    // Uses up only the table's reference; the caller still has to release its own.
    return DeleteAndUnlist(manager, contact);
}

ZetCsContactMgrContact *ZetCsContactMgrGetContactById(ZetCsContactMgr *manager, const ZetString *id) {
    if (manager == nullptr || id == nullptr)
        return nullptr;
    CT_LOG(ZET_LOG_LEVEL_INFO, "ContactMgr %p GetContactById %s.", (void *)manager, ZetStringCStr(id));
    ZetMutexGuard locked(&manager->lock);
    auto *node = ZetUnordered_ZetString__ZetVoidPtrFind(&manager->contacts, id);
    if (node == ZetUnordered_ZetString__ZetVoidPtrEnd(&manager->contacts))
        return nullptr;
    // The reference is added under the lock, so a delete on another thread cannot drop the table's
    // one first. The contact may already be marked deleted, since unlisting follows the delete;
    // connect and send calls on it then return false.
    return ZetCsContactMgrContactAddRef(static_cast<ZetCsContactMgrContact *>(node->value.second));
}

ZetBool ZetCsContactMgrConnectToContact(ZetCsContactMgr *manager, ZetCsContactMgrContact *contact,
                                        const ZetString *address, ZetTime reconnectInterval,
                                        ZetBool limitedRetries, uint32_t maximumReconnects,
                                        ZetBool useSecurityData, const ZetString *authorityList,
                                        const ZetString *certificate, const ZetString *privateKey,
                                        const ZetString *privateKeyPassword) {
    if (manager == nullptr || contact == nullptr)
        return ZET_FALSE;
    return ZetCsContactMgrContactConnectTo(contact, &manager->connectionManager, address, kConnectionTimeout,
                                           reconnectInterval, limitedRetries, maximumReconnects, useSecurityData,
                                           authorityList, certificate, privateKey, privateKeyPassword);
}
