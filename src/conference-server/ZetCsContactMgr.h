// The conference-server contact manager: named peers (contacts) over the
// connection manager it holds, with framing always on. A contact has at most
// one current connection, which it makes itself towards a stored address
// (connect-to) and makes again after a drop under the caller's rules
// (interval, limit, reconnect on demand), or one it adopts (use-connection).
// Requests are messages tracked by number until completed or timed out;
// connection failures show only as requests that time out.
// Lock order: contact manager, contact, connection manager, connection. The
// two user callbacks run with no lock held under the contact's callback guard;
// after the contact is deleted none of them runs on another thread.
#pragma once

#include "Os/ZetStringContainers.h"
#include "Os/ZetValueContainers.h"
#include "conference-server/ZetCsConnMgr.h"

struct ZetCsContactMgr;
struct ZetCsContactMgrContact;

// "ZetCsContactMgr", registered by the first initialise.
extern ZetLogCategory gZetCsContactMgrLogCategory;

// Counted: base utilities, Os, transports, conference-server utilities and
// the connection manager, in that order.
ZetBool ZetCsContactMgrInitialize(void);
void ZetCsContactMgrUninitialize(void);

// Both are required. Data is valid only during messageReceived.
typedef struct ZetCsContactMgrCallbacks {
    void (*messageReceived)(struct ZetCsContactMgrContact *contact, void *userData, ZetCsConnMgrConn *connection,
                            const uint8_t *data, ZetSizeT length);
    void (*requestTimedOut)(struct ZetCsContactMgrContact *contact, void *userData, uint32_t requestNumber,
                            int32_t requestType, void *requestData);
} ZetCsContactMgrCallbacks;

// A message arrived on a connection that belongs to no contact.
typedef void (*ZetCsContactMgrUnclaimedMessageCallback)(struct ZetCsContactMgr *manager, void *owner,
                                                        ZetCsConnMgrConn *connection, const uint8_t *data,
                                                        ZetSizeT length);

// ---- internal: the records below are read and written by the contact manager only ----

// A text that may be absent.
typedef struct ZetCsContactMgrText {
    ZetString text;
    ZetBool present;
} ZetCsContactMgrText;

// An outstanding request; every field is guarded by its contact's lock.
typedef struct ZetCsContactMgrTransaction {
    uint32_t number;
    int32_t type;
    void *data;
    ZetTimer timer; // the time-out, started at creation
    struct ZetCsContactMgrContact *contact;
    ZetBool completed; // out of the table; no time-out is reported any more
    ZetAllocator *allocator;
} ZetCsContactMgrTransaction;

typedef struct ZetCsContactMgrContact {
    ZetString id; // readable by users
    struct ZetCsContactMgr *owner;
    ZetTimerManager *timerManager;
    ZetAllocator *allocator; // the record, its queue entries and its requests
    ZetCsContactMgrCallbacks callbacks;
    std::atomic<uint32_t> references;
    ZetBool secure; // readable by users: TLS connections only
    void *userData;
    ZetMutex lock; // guards every field below
    ZetCsCallbackGuard guard;
    ZetBool deleted;
    ZetBool connected;
    ZetBool outgoing; // makes its own connections, never adopts one
    ZetBool limitedRetries;
    ZetBool everConnected; // since the last connect-to or on-demand reconnect
    ZetCsContactMgrText address;
    ZetTime connectionTimeout;
    ZetTime lastAttempt; // timer manager's clock
    ZetTime reconnectInterval;
    ZetCsTimer *reconnectTimer;
    uint32_t maximumReconnects;
    uint32_t reconnectCount;
    ZetList_ZetDataBuffer sendQueue; // only while the reconnect timer is pending
    ZetCsConnMgrConn *connection;
    ZetCsConnMgr *connectionManager; // of the current connection
    ZetCsContactMgrText authorityList, certificate, privateKey, privateKeyPassword; // secrets: never logged
    ZetBool skipServerVerification; // the owner's explicit choice; off unless set
    ZetUnordered_ZetUint__ZetVoidPtr requests; // number -> ZetCsContactMgrTransaction
} ZetCsContactMgrContact;

typedef struct ZetCsContactMgr {
    ZetTimerManager *timerManager;
    void *owner;
    ZetCsConnMgr connectionManager;
    ZetMutex lock; // guards the table and stopped
    ZetUnordered_ZetString__ZetVoidPtr contacts; // id -> contact, one reference each
    ZetBool stopped;
    ZetCsContactMgrUnclaimedMessageCallback unclaimedMessage;
    ZetCsContactMgrCallbacks callbacks;
    ZetAllocator *allocator;
} ZetCsContactMgr;

// ---- end of internal ----

// Null without a record for a missing manager, timer manager, engine count,
// callback or allocator. Builds the connection manager (framing on, accepted
// connections close after 20 s); its socket-engine threads run from here on.
// Contacts and their parts are allocated from the allocator.
ZetCsContactMgr *ZetCsContactMgrConstruct(ZetCsContactMgr *manager, ZetTimerManager *timerManager,
                                          uint32_t socketEngineCount, int32_t socketEnginePriority,
                                          const ZetCsConnMgrProxyInfo *proxyInfo, int32_t precedence,
                                          ZetBool enableTls, const ZetCsContactMgrCallbacks *callbacks,
                                          ZetCsContactMgrUnclaimedMessageCallback unclaimedMessage, void *owner,
                                          ZetAllocator *allocator);
void ZetCsContactMgrDestruct(ZetCsContactMgr *manager);
void ZetCsContactMgrStart(ZetCsContactMgr *manager);
// The first Stop deletes every listed contact and ends the connection
// manager's threads; later ones do nothing.
void ZetCsContactMgrStop(ZetCsContactMgr *manager);

// The caller receives a reference; null when the id is taken or a part cannot be made.
ZetCsContactMgrContact *ZetCsContactMgrNewContact(ZetCsContactMgr *manager, const ZetString *id, ZetBool secure,
                                                  void *userData);
// Outstanding requests are reported timed out on this thread before it
// returns; false when the contact was deleted already.
ZetBool ZetCsContactMgrDeleteContact(ZetCsContactMgr *manager, ZetCsContactMgrContact *contact);
// The caller receives a reference, or null.
ZetCsContactMgrContact *ZetCsContactMgrGetContactById(ZetCsContactMgr *manager, const ZetString *id);
// Makes the contact outgoing and starts a connection (20 s to connect) to the
// address, or to the stored one when address is null. The security texts are
// used (and stored) for a secure contact when useSecurityData is set.
ZetBool ZetCsContactMgrConnectToContact(ZetCsContactMgr *manager, ZetCsContactMgrContact *contact,
                                        const ZetString *address, ZetTime reconnectInterval,
                                        ZetBool limitedRetries, uint32_t maximumReconnects,
                                        ZetBool useSecurityData, const ZetString *authorityList,
                                        const ZetString *certificate, const ZetString *privateKey,
                                        const ZetString *privateKeyPassword);

// Sends the message (or queues it while a reconnect waits) and starts its
// time-out; an idle outgoing contact with limited retries reconnects first.
ZetBool ZetCsContactMgrContactSendRequest(ZetCsContactMgrContact *contact, uint32_t requestNumber,
                                          int32_t requestType, void *requestData, ZetTime timeout,
                                          const void *message, ZetSizeT length);
// True, with the request's type and data, when the number was outstanding.
ZetBool ZetCsContactMgrContactRequestComplete(ZetCsContactMgrContact *contact, uint32_t requestNumber,
                                              int32_t *requestType, void **requestData);
// Turns the server's chain and host-name check off (or on again) for the
// contact's later secure connections; only an owner's explicit setting may.
void ZetCsContactMgrContactSetSkipServerVerification(ZetCsContactMgrContact *contact, ZetBool skip);
// Adopts an open connection (an accepted one) as the contact's current one;
// refused for outgoing contacts and for plain connections on secure contacts.
ZetBool ZetCsContactMgrContactUseConn(ZetCsContactMgrContact *contact, ZetCsConnMgr *connectionManager,
                                      ZetCsConnMgrConn *connection);
ZetCsContactMgrContact *ZetCsContactMgrContactAddRef(ZetCsContactMgrContact *contact);
// True when this was the last reference and the contact was freed.
ZetBool ZetCsContactMgrContactRelease(ZetCsContactMgrContact *contact);
