// Internal to the connection manager: the connection operations the manager
// and its receiver entries call, and the parts that Close takes out for Stop.
#pragma once

#include "conference-server/ZetCsConnMgr.h"

#define CM_LOG(level, ...) ZET_LOG((level), gZetCsConnMgrLogCategory, __VA_ARGS__)

// What Close took out under the connection lock, for Stop outside it.
struct ZetCsConnMgrTaken {
    ZetCsTimer *abortTimer;
    ZetCsTimer *autoCloseTimer;
    ZetTransportSocket *socket;
    ZetTransport *transport;
    ZetTransportConnection *transportConnection;
};

// Reference count 1; null with a record when a part cannot be made.
ZetCsConnMgrConn *ZetCsConnMgrConnCreate(uint64_t id, ZetTimerManager *timerManager, ZetBool secure, ZetBool framed,
                                         ZetCsConnMgr *owner, void *userData,
                                         const ZetCsConnMgrConnCallbacks *callbacks, ZetAllocator *allocator);
ZetBool ZetCsConnMgrConnEstablish(ZetCsConnMgrConn *connection, ZetTransport *transport,
                                  ZetTransportReceiver *receiver, const ZetString *remote, ZetTime abortTime,
                                  ZetTime autoCloseTime, const ZetCsConnMgrTlsInfo *tls, int32_t precedence,
                                  ZetBool *complete);
ZetBool ZetCsConnMgrConnEstablished(ZetCsConnMgrConn *connection);
ZetBool ZetCsConnMgrConnAccepted(ZetCsConnMgrConn *connection, ZetTransportConnection *transportConnection,
                                 ZetTransportSocket *socket, ZetTime autoCloseTime);
// The transport closed it: true when this closed it (closed is reported once).
ZetBool ZetCsConnMgrConnClosed(ZetCsConnMgrConn *connection);
// False when deleted already; waits for callbacks on other threads.
ZetBool ZetCsConnMgrConnDelete(ZetCsConnMgrConn *connection);
ZetBool ZetCsConnMgrConnRecvMsg(ZetCsConnMgrConn *connection, const uint8_t *data, ZetSizeT length);
// Under the connection lock: true when it closed the connection now.
ZetBool ZetCsConnMgrConnClose(ZetCsConnMgrConn *connection, ZetCsConnMgrTaken *taken);
// Outside the lock: cancels and destroys what Close took out.
void ZetCsConnMgrConnStop(ZetCsConnMgrConn *connection, ZetCsConnMgrTaken *taken);
