// Internal to the contact manager: the contact steps that the manager and the
// connection callbacks call.
#pragma once

#include "conference-server/ZetCsContactMgr.h"

#define CT_LOG(level, ...) ZET_LOG((level), gZetCsContactMgrLogCategory, __VA_ARGS__)

// Reference count 1, not listed; null (nothing left) when a part cannot be made.
ZetCsContactMgrContact *ZetCsContactMgrContactCreate(ZetCsContactMgr *owner, const ZetString *id, ZetBool secure,
                                                     void *userData, ZetAllocator *allocator);
// False when deleted already. Reports outstanding requests as timed out on
// this thread, then waits for callbacks on other threads.
ZetBool ZetCsContactMgrContactDelete(ZetCsContactMgrContact *contact);
ZetBool ZetCsContactMgrContactConnectTo(ZetCsContactMgrContact *contact, ZetCsConnMgr *connectionManager,
                                        const ZetString *address, ZetTime connectionTimeout,
                                        ZetTime reconnectInterval, ZetBool limitedRetries,
                                        uint32_t maximumReconnects, ZetBool useSecurityData,
                                        const ZetString *authorityList, const ZetString *certificate,
                                        const ZetString *privateKey, const ZetString *privateKeyPassword);
// The connection events of the contact's connections, on socket-engine threads.
void ZetCsContactMgrContactConnConnected(ZetCsContactMgrContact *contact, ZetCsConnMgrConn *connection);
void ZetCsContactMgrContactRecvMsg(ZetCsContactMgrContact *contact, ZetCsConnMgrConn *connection,
                                   const uint8_t *data, ZetSizeT length);
ZetBool ZetCsContactMgrContactConnClosed(ZetCsContactMgrContact *contact, ZetCsConnMgrConn *connection);
