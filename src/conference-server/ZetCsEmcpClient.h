// The endpoint's EMCP client towards the manager: at most one contact (made
// outward to the configured address, or adopted when the manager connects and
// sends Connect), the six requests with message ids and an 8 s acknowledgement
// time-out, answers to the manager's commands on the command's connection, and
// the manager's certificate and sender checks. Everything received reaches one
// owner through the callback table; the client keeps no registration state.
// The lock guards the address, TLS data, flags, the id counter and the contact;
// callbacks, sends and contact deletion run with it released. The manager's
// chain (caList, else the system authorities) and host name are checked by the
// TLS handshake before any request leaves (unless the owner turns checking
// off); ZetCsEmcpClientVerifyNm checks them again on every command and
// acknowledgement.
#pragma once

#include "conference-server/ZetCsContactMgr.h"
#include "conference-server/ZetCsEmcp.h"

struct ZetCsEmcpClient;

enum : int32_t {
    ZET_CS_EMCP_REQUEST_JOIN = 1,
    ZET_CS_EMCP_REQUEST_EXIT = 2,
    ZET_CS_EMCP_REQUEST_HEARTBEAT = 3,
    ZET_CS_EMCP_REQUEST_ENDPOINT_CHANGED = 4,
    ZET_CS_EMCP_REQUEST_APP_EVENT = 5,
    ZET_CS_EMCP_REQUEST_CONN_CHECK = 6,
};

// Where a command came from; valid only during the callback that receives it.
typedef struct ZetCsEmcpCommandContext {
    ZetCsConnMgrConn *connection;
    uint32_t messageId;
} ZetCsEmcpCommandContext;

// All required. Each gets the client and the owner first. Texts and buffers
// may be null where the message leaves them out, and live only during the call.
typedef struct ZetCsEmcpClientCallbacks {
    void (*startUpdates)(struct ZetCsEmcpClient *client, void *owner, const ZetCsEmcpCommandContext *command);
    void (*joinConf)(struct ZetCsEmcpClient *client, void *owner, const ZetCsEmcpCommandContext *command,
                     const ZetString *conferenceId, const ZetString *displayName, ZetBool resume,
                     const ZetString *routerId, const ZetString *routerAddress, const ZetString *routerInfo,
                     const ZetDataBuffer *appInfo);
    void (*leaveConf)(struct ZetCsEmcpClient *client, void *owner, const ZetCsEmcpCommandContext *command);
    void (*startRing)(struct ZetCsEmcpClient *client, void *owner, const ZetCsEmcpCommandContext *command,
                      const ZetString *source, uint32_t duration, const ZetDataBuffer *ringInfo);
    void (*stopRing)(struct ZetCsEmcpClient *client, void *owner, const ZetCsEmcpCommandContext *command);
    void (*startAlert)(struct ZetCsEmcpClient *client, void *owner, const ZetCsEmcpCommandContext *command,
                       const ZetString *target, const ZetDataBuffer *alertInfo);
    void (*stopAlert)(struct ZetCsEmcpClient *client, void *owner, const ZetCsEmcpCommandContext *command,
                      uint32_t reason);
    void (*endpointStatus)(struct ZetCsEmcpClient *client, void *owner, const ZetCsEmcpCommandContext *command);
    void (*appMsg)(struct ZetCsEmcpClient *client, void *owner, const ZetCsEmcpCommandContext *command,
                   const ZetDataBuffer *message);
    void (*reset)(struct ZetCsEmcpClient *client, void *owner, const ZetCsEmcpCommandContext *command,
                  uint32_t option);
    void (*joinAck)(struct ZetCsEmcpClient *client, void *owner, void *request, ZetBool received,
                    uint32_t rejectCode, const ZetString *sysVersion, const ZetString *sessionId,
                    const ZetString *participantId);
    void (*exitAck)(struct ZetCsEmcpClient *client, void *owner, void *request, ZetBool received);
    void (*heartbeatAck)(struct ZetCsEmcpClient *client, void *owner, void *request, ZetBool received,
                         uint32_t status);
    void (*endpointChangedAck)(struct ZetCsEmcpClient *client, void *owner, void *request, ZetBool received,
                               uint32_t resultCode);
    void (*appEventAck)(struct ZetCsEmcpClient *client, void *owner, void *request, ZetBool received,
                        uint32_t resultCode);
    void (*connCheckAck)(struct ZetCsEmcpClient *client, void *owner, void *request, ZetBool received,
                         const ZetString *managerId, const ZetString *localAddress);
    void (*connect)(struct ZetCsEmcpClient *client, void *owner, const ZetString *endpointId,
                    const ZetString *managerId, const ZetString *localAddress, ZetBool match);
} ZetCsEmcpClientCallbacks;

// An optional text.
typedef struct ZetCsEmcpClientText {
    ZetString text;
    ZetBool present;
} ZetCsEmcpClientText;

typedef struct ZetCsEmcpClient {
    ZetString sysVersion;
    ZetString epId; // readable for logging
    void *owner;
    ZetCsEmcpClientCallbacks callbacks;
    ZetMutex lock; // guards every field below
    ZetCsContactMgr contactMgr;
    uint32_t nextMessageId;
    ZetCsEmcpClientText nmId, nmAddress; // present together or not at all
    ZetString nmHostName;                // empty when not secure
    ZetBool secure;
    ZetBool verifyCertificate;
    ZetBool verified;
    uint64_t verifiedConnection;
    ZetCsEmcpClientText caList, cert, privateKey, keyPassword; // secrets: never logged
    ZetCsContactMgrContact *contact; // one reference
    ZetAllocator *allocator;
} ZetCsEmcpClient;

// Null without a record for a missing client, endpoint identifier (or an empty
// one), timer manager, engine count or callback. The socket-engine threads run
// from here on.
ZetCsEmcpClient *ZetCsEmcpClientConstruct(ZetCsEmcpClient *client, const ZetString *sysVersion,
                                          const ZetString *epId, ZetTimerManager *timerManager,
                                          uint32_t socketEngineCount, int32_t socketEnginePriority,
                                          const ZetCsConnMgrProxyInfo *proxyInfo, int32_t precedence,
                                          ZetBool enableTls, const ZetCsEmcpClientCallbacks *callbacks, void *owner);
void ZetCsEmcpClientDestruct(ZetCsEmcpClient *client);
void ZetCsEmcpClientStart(ZetCsEmcpClient *client);
void ZetCsEmcpClientStop(ZetCsEmcpClient *client);

// An address with text needs nmId outside compatibility mode 204 (where the
// manager's identifier is "NorvuManager"). A null or empty address clears it.
ZetBool ZetCsEmcpClientChangeNmAddress(ZetCsEmcpClient *client, const ZetString *nmId, const ZetString *nmAddress);
ZetBool ZetCsEmcpClientChangeNmAddressSecure(ZetCsEmcpClient *client, const ZetString *nmId,
                                             const ZetString *nmAddress, const ZetString *caList,
                                             const ZetString *cert, const ZetString *privateKey,
                                             const ZetString *keyPassword);
// On by default. Off, explicitly, turns both checks off: the handshake's chain
// and host-name check on the contact's connections and ZetCsEmcpClientVerifyNm.
void ZetCsEmcpClientSetVerifyCertificate(ZetCsEmcpClient *client, ZetBool verify);
// Deletes the current contact; time-outs of its outstanding requests are dropped.
void ZetCsEmcpClientDisconnectNm(ZetCsEmcpClient *client);

// Requests: true when accepted for sending. The request context comes back
// with the acknowledgement or its absence.
ZetBool ZetCsEmcpClientSendJoin(ZetCsEmcpClient *client, void *request, const ZetString *localAddress,
                                const ZetString *sessionId, const ZetString *endpointName,
                                const ZetString *locationTag, const ZetString *externalAddress,
                                uint32_t heartbeatTimeout);
ZetBool ZetCsEmcpClientSendExit(ZetCsEmcpClient *client, void *request);
ZetBool ZetCsEmcpClientSendHeartbeat(ZetCsEmcpClient *client, void *request);
ZetBool ZetCsEmcpClientSendEndpointChanged(ZetCsEmcpClient *client, void *request, const ZetString *conferenceId,
                                           const ZetString *routerId, ZetBool ringing, uint32_t lastRing,
                                           ZetBool alerting, uint32_t lastAlert);
ZetBool ZetCsEmcpClientSendAppEvent(ZetCsEmcpClient *client, void *request, const ZetDataBuffer *data);
ZetBool ZetCsEmcpClientSendConnCheck(ZetCsEmcpClient *client, void *request);

// Responses, on the command's connection with its message id.
ZetBool ZetCsEmcpClientSendConnectResponse(ZetCsEmcpClient *client, const ZetCsEmcpCommandContext *command,
                                           ZetBool connectOk);
ZetBool ZetCsEmcpClientSendStartUpdatesResponse(ZetCsEmcpClient *client, const ZetCsEmcpCommandContext *command,
                                                uint32_t resultCode);
ZetBool ZetCsEmcpClientSendJoinConfResponse(ZetCsEmcpClient *client, const ZetCsEmcpCommandContext *command,
                                            uint32_t resultCode);
ZetBool ZetCsEmcpClientSendLeaveConfResponse(ZetCsEmcpClient *client, const ZetCsEmcpCommandContext *command,
                                             uint32_t resultCode);
ZetBool ZetCsEmcpClientSendStartRingResponse(ZetCsEmcpClient *client, const ZetCsEmcpCommandContext *command,
                                             uint32_t resultCode);
ZetBool ZetCsEmcpClientSendStopRingResponse(ZetCsEmcpClient *client, const ZetCsEmcpCommandContext *command,
                                            uint32_t resultCode);
ZetBool ZetCsEmcpClientSendStartAlertResponse(ZetCsEmcpClient *client, const ZetCsEmcpCommandContext *command,
                                              uint32_t resultCode);
ZetBool ZetCsEmcpClientSendStopAlertResponse(ZetCsEmcpClient *client, const ZetCsEmcpCommandContext *command,
                                             uint32_t resultCode);
ZetBool ZetCsEmcpClientSendResetResponse(ZetCsEmcpClient *client, const ZetCsEmcpCommandContext *command,
                                         uint32_t resultCode);
ZetBool ZetCsEmcpClientSendEndpointStatusResponse(ZetCsEmcpClient *client, const ZetCsEmcpCommandContext *command,
                                                  const ZetString *conferenceId, const ZetString *routerId,
                                                  ZetBool ringing, uint32_t lastRing, ZetBool alerting,
                                                  uint32_t lastAlert);
ZetBool ZetCsEmcpClientSendAppMsgResponse(ZetCsEmcpClient *client, const ZetCsEmcpCommandContext *command,
                                          uint32_t resultCode, const ZetDataBuffer *resultData);
ZetBool ZetCsEmcpClientSendError(ZetCsEmcpClient *client, uint32_t error, uint32_t messageId,
                                 ZetCsConnMgrConn *connection);

// The manager's certificate on a secure connection: chain result 0 and the
// manager's host name. Passes for plain connections and with checking off.
ZetBool ZetCsEmcpClientVerifyNm(ZetCsEmcpClient *client, ZetCsConnMgrConn *connection);

// The host part of "host:port" (brackets kept), for tests too.
ZetBool ZetCsEmcpClientHostNameOf(const ZetString *address, ZetString *hostName);
