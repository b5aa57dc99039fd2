// The endpoint's registration with the manager: a state machine over one EMCP
// client. It registers (ConnCheck, then Join), keeps the registration alive
// with a 10 s heartbeat timer under a back-off, serves the manager's commands
// by state, sends EndpointChanged, AppEvent and Exit for its owner, and sums
// the registration's health up in one status reported on every change.
// Threads: the "EpClient Timer Manager" loop (heartbeat, acknowledgement
// time-outs), the EMCP connection's network thread (commands, acknowledgements)
// and the owner's. One recursive lock guards the record; command callbacks run
// with it released, but StatusChanged runs with it held: the owner may call
// back into the client there, and must not wait for another thread.
#pragma once

#include "Os/ZetTimer.h"
#include "conference-server/ZetCsEmcpClient.h"

struct ZetCsEpClient;

typedef enum ZetCsEpClientState : uint32_t {
    ZETCSEPCLIENT_State_Idle = 0,
    ZETCSEPCLIENT_State_WaitConnect = 1,
    ZETCSEPCLIENT_State_Joining = 2,
    ZETCSEPCLIENT_State_Joined = 3,
    ZETCSEPCLIENT_State_Updating = 4,
    ZETCSEPCLIENT_State_Exiting = 5,
    ZETCSEPCLIENT_State_Halted = 6,
    ZETCSEPCLIENT_State_Restarting = 7,
    ZETCSEPCLIENT_State_Stopped = 8,
} ZetCsEpClientState;

typedef enum ZetCsEpClientStatus : uint32_t {
    ZETCSEPCLIENT_Status_OK = 0,
    ZETCSEPCLIENT_Status_ContactLost = 1,
    ZETCSEPCLIENT_Status_NmSysErr = 2,
    ZETCSEPCLIENT_Status_NoComms = 3,
    ZETCSEPCLIENT_Status_LongAuthWait = 4,
    ZETCSEPCLIENT_Status_BadConnect = 5,
    ZETCSEPCLIENT_Status_BadVersion = 6,
    ZETCSEPCLIENT_Status_BadSessionId = 7,
    ZETCSEPCLIENT_Status_ExitAcked = 8,
    ZETCSEPCLIENT_Status_ExitFailed = 9,
    ZETCSEPCLIENT_Status_BadComms = 10,
    ZETCSEPCLIENT_Status_RebootRequested = 11,
    ZETCSEPCLIENT_Status_ShutdownRequested = 12,
    ZETCSEPCLIENT_Status_RestartRequested = 13,
    ZETCSEPCLIENT_Status_ClearRequested = 14,
    ZETCSEPCLIENT_Status_InternalError = 15,
} ZetCsEpClientStatus;

// All twelve required; each gets the client and the owner data first. A
// command context is valid only during its callback: the owner answers there.
typedef struct ZetCsEpClientCallbacks {
    void (*startUpdates)(struct ZetCsEpClient *client, void *owner);
    void (*joinConf)(struct ZetCsEpClient *client, void *owner, const ZetCsEmcpCommandContext *command,
                     const ZetString *conferenceId, const ZetString *displayName, ZetBool resume,
                     const ZetString *routerId, const ZetString *routerAddress, const ZetString *routerInfo,
                     const ZetDataBuffer *appInfo);
    void (*leaveConf)(struct ZetCsEpClient *client, void *owner);
    void (*startRing)(struct ZetCsEpClient *client, void *owner, const ZetCsEmcpCommandContext *command,
                      const ZetString *source, uint32_t duration, const ZetDataBuffer *ringInfo);
    void (*stopRing)(struct ZetCsEpClient *client, void *owner);
    void (*startAlert)(struct ZetCsEpClient *client, void *owner, const ZetCsEmcpCommandContext *command,
                       const ZetString *target, const ZetDataBuffer *alertInfo);
    void (*stopAlert)(struct ZetCsEpClient *client, void *owner, uint32_t reason);
    // The owner fills the values, which come empty and zero.
    void (*endpointStatus)(struct ZetCsEpClient *client, void *owner, ZetString *conferenceId, ZetString *routerId,
                           ZetBool *ringing, uint32_t *lastRing, ZetBool *alerting, uint32_t *lastAlert);
    void (*appMsg)(struct ZetCsEpClient *client, void *owner, const ZetCsEmcpCommandContext *command,
                   const ZetDataBuffer *message);
    void (*endpointChangedAck)(struct ZetCsEpClient *client, void *owner, void *request, ZetBool received);
    void (*appEventAck)(struct ZetCsEpClient *client, void *owner, void *request, ZetBool received,
                        ZetBool accepted);
    // With the lock held (see the head of this file).
    void (*statusChanged)(struct ZetCsEpClient *client, void *owner, ZetCsEpClientStatus status, uint32_t state);
} ZetCsEpClientCallbacks;

// ---- internal: read and written by the endpoint client only ----

typedef struct ZetCsEpClientText {
    ZetString text;
    ZetBool present;
} ZetCsEpClientText;

typedef struct ZetCsEpClient {
    void *owner;
    ZetTimerThreadPool timerLoop;
    ZetBool ownsTimerLoop; // false under the test seam
    ZetTimerManager *timerManager;
    ZetCsEpClientCallbacks callbacks;
    ZetCsEpClientText endpointName, locationTag, externalAddress;
    uint32_t configuredHeartbeatTimeout; // seconds, sent as given
    ZetTime heartbeatTimeout;
    ZetMutex lock; // guards every field below
    ZetCsEmcpClient emcp;
    ZetTimer heartbeatTimer;
    ZetCsEpClientText sessionId, serverSysVersion, participantId;
    ZetString expectedEndpointId;
    ZetCsEpClientState state;
    ZetCsEpClientStatus status;
    ZetBool connectOut;
    ZetBool authorized;
    ZetTime authorizationWaitStart;
    ZetBool heartbeatOutstanding;
    ZetTime lastHeartbeatAck;
    ZetBool joinOutstanding;
    ZetTime joinStart;
    ZetCsEpClientStatus pendingStatus;
    uint32_t backoffCount;
} ZetCsEpClient;

// ---- end of internal ----

// Counted: base utilities, Os, the conference-server utilities, OpenSSL, the
// EMCP module; registers "ZetCsEpClient".
ZetBool ZetCsEpClientInitialize(void);
void ZetCsEpClientUninitialize(void);

// Tests: clients constructed while set run on this manager (no timer loop of
// their own), so a test clock drives heartbeats and time-outs. Null restores.
void ZetCsEpClientSetTimerManagerForTest(ZetTimerManager *manager);

// Null for a missing client, endpoint identifier (or an empty one) or callback.
ZetCsEpClient *ZetCsEpClientConstruct(ZetCsEpClient *client, const ZetString *sysVersion, const ZetString *epId,
                                      const ZetString *endpointName, const ZetString *locationTag,
                                      const ZetString *externalAddress, uint32_t heartbeatTimeout,
                                      const ZetCsConnMgrProxyInfo *proxyInfo, int32_t precedence, ZetBool enableTls,
                                      const ZetCsEpClientCallbacks *callbacks, void *owner);
void ZetCsEpClientDestruct(ZetCsEpClient *client);

// Outside Idle and Stopped the client restarts towards the new address.
ZetBool ZetCsEpClientChangeNmAddress(ZetCsEpClient *client, const ZetString *nmId, const ZetString *nmAddress);
ZetBool ZetCsEpClientChangeNmAddressSecure(ZetCsEpClient *client, const ZetString *nmId, const ZetString *nmAddress,
                                           const ZetString *caList, const ZetString *cert,
                                           const ZetString *privateKey, const ZetString *keyPassword);
// Acts only in Idle; true in every state.
ZetBool ZetCsEpClientStart(ZetCsEpClient *client);
// For good: a stopped client never starts again.
void ZetCsEpClientStop(ZetCsEpClient *client);
ZetBool ZetCsEpClientExit(ZetCsEpClient *client);
ZetBool ZetCsEpClientSendEndpointChanged(ZetCsEpClient *client, void *request, const ZetString *conferenceId,
                                         const ZetString *routerId, ZetBool ringing, uint32_t lastRing,
                                         ZetBool alerting, uint32_t lastAlert);
ZetBool ZetCsEpClientSendAppEvent(ZetCsEpClient *client, void *request, const ZetDataBuffer *data);

// The owner's answers to the two-step commands, inside their callbacks.
ZetBool ZetCsEpClientJoinConfResponse(ZetCsEpClient *client, const ZetCsEmcpCommandContext *command, ZetBool accept);
ZetBool ZetCsEpClientStartRingResponse(ZetCsEpClient *client, const ZetCsEmcpCommandContext *command,
                                       ZetBool accept);
ZetBool ZetCsEpClientStartAlertResponse(ZetCsEpClient *client, const ZetCsEmcpCommandContext *command,
                                        ZetBool accept);
ZetBool ZetCsEpClientAppMsgResponse(ZetCsEpClient *client, const ZetCsEmcpCommandContext *command, ZetBool accept,
                                    const ZetDataBuffer *resultData);

// The participant identifier of the last accepted JoinAck in out, or null.
ZetString *ZetCsEpClientGetParticipantId(ZetCsEpClient *client, ZetString *out);

// The back-off rule, with the lock held: whether this tick may send a ConnCheck,
// Join or Heartbeat. Counts while the status names a failure.
ZetBool ZetCsEpClientHeartbeatAttemptRequest(ZetCsEpClient *client);
