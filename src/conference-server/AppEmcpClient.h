// The application's handle on the manager server. Its own "EMCP" thread builds,
// starts, stops and destroys the endpoint client on the connection path chosen
// for each start (direct, relay or reverse proxy, with or without a discovered
// web proxy), reports the endpoint's call state with EndpointChanged, carries
// application messages both ways, and turns the endpoint client's callbacks and
// statuses into numbered events for the owner. Other threads only queue work
// (capacity 10) or read the getters. The client never reconnects by itself: the
// owner reacts to the failure events with stop and start on the next path.
#pragma once

#include <atomic>

#include "Os/ZetMutex.h"
#include "Os/ZetQueue.h"
#include "Os/ZetThread.h"
#include "Os/ZetTimer.h"
#include "conference-server/ZetCsEpClient.h"
#include "transport/ZetProxyDiscovery.h"
#include "transport/ZetSocketTimerLoop.h"

// Events to the owner. Record-carrying ones pass the record's address with the
// size of a pointer; the owner releases the record with its Close operation.
enum : uint32_t {
    APP_EMCP_EVENT_ERROR = 1, // u32 code: 2 bad protocol version, 1 otherwise
    APP_EMCP_EVENT_REGISTERED = 2,
    APP_EMCP_EVENT_UNREGISTERED = 3,
    APP_EMCP_EVENT_CONNECTION_LOST = 4,
    APP_EMCP_EVENT_CONNECT_FAILED = 5,
    APP_EMCP_EVENT_NO_CONNECTIVITY = 6,
    APP_EMCP_EVENT_RESET_REQUESTED = 9,
    APP_EMCP_EVENT_INVITE = 10,
    APP_EMCP_EVENT_CALLING = 11,
    APP_EMCP_EVENT_REJECT = 12,
    APP_EMCP_EVENT_CANCEL = 13,
    APP_EMCP_EVENT_JOIN = 14,
    APP_EMCP_EVENT_LEAVE = 15,
};

// Client states.
enum : uint32_t {
    APP_EMCP_STATE_IDLE = 0,
    APP_EMCP_STATE_CONNECTING = 1,
    APP_EMCP_STATE_REGISTERED = 2,
    APP_EMCP_STATE_UPDATING = 3,
    APP_EMCP_STATE_EXITING = 4,
};

// Connection paths.
enum : uint32_t {
    APP_EMCP_PATH_NONE = 0,
    APP_EMCP_PATH_DIRECT = 1,
    APP_EMCP_PATH_PROXY = 2,
    APP_EMCP_PATH_WEB_PROXY = 3,
    APP_EMCP_PATH_WEB_PROXY_AND_PROXY = 4,
};

// Proxy kinds.
enum : uint32_t {
    APP_EMCP_PROXY_NONE = 0,
    APP_EMCP_PROXY_RELAY = 1,
    APP_EMCP_PROXY_REVERSE = 2,
};

typedef void (*AppEmcpEventCallback)(uint32_t event, const void *parameter, uint32_t size, void *userData);
// True when the application took the manager's message.
typedef ZetBool (*AppEmcpMessageCallback)(const uint8_t *data, ZetSizeT length, void *userData);

// The endpoint's call state as the manager sees it.
typedef struct EcmpEndpointStateInfo {
    ZetString conferenceId;
    ZetString routerId;
    ZetBool ringing;
    ZetBool alerting;
    uint32_t lastRing; // application value: 1 busy, 2 accepted, 3 rejected, 4 not answered
    uint32_t lastAlert; // 1 cancelled
} EcmpEndpointStateInfo;

EcmpEndpointStateInfo *EcmpEndpointStateInfoConstruct(EcmpEndpointStateInfo *info, ZetAllocator *allocator);
EcmpEndpointStateInfo *EcmpEndpointStateInfoConstructCopy(EcmpEndpointStateInfo *info,
                                                          const EcmpEndpointStateInfo *source);
void EcmpEndpointStateInfoDestruct(EcmpEndpointStateInfo *info);

struct AppEmcpClient;

typedef struct AppEmcpEndpoint {
    ZetMutex lock; // guards stateInfo
    struct AppEmcpClient *owner;
    EcmpEndpointStateInfo stateInfo;
    ZetTimer retryTimer;
    // Read and written by the "EMCP" thread and the acknowledgement callback.
    std::atomic<ZetBool> updateInProgress;
    std::atomic<ZetBool> updatePending;
} AppEmcpEndpoint;

typedef struct AppEmcpDiscoveryInfo {
    uint32_t enabled; // request flags (APP_WPAD_FLAG_*); 0 asks nothing
    const char *scriptUrl;
    const char *destinationUrl;
} AppEmcpDiscoveryInfo;

// Filled by the owner; every text may be null or empty.
typedef struct AppEmcpClientStartInfo {
    const char *managerAddress; // "host:port"
    const char *nmId;
    const char *locationTag;
    const char *relayProxyHost;
    const char *relayProxyPort;
    const char *reverseProxyAddress; // a leading "https://" or "http://" is dropped
    const char *reverseProxyPort;
    const char *webProxyHost;
    const char *webProxyPort;
    const char *webProxyUser;
    const char *webProxyPassword;
    const char *systemVersion;
    const char *externalAddress;
    const char *caList; // given: the manager link uses TLS
    const char *managerVersion;
    const AppEmcpDiscoveryInfo *managerDiscovery;
    const AppEmcpDiscoveryInfo *proxyDiscovery;
    uint32_t proxyKind;
    uint32_t preferredPath; // 1, 2 or 3
    ZetBool verifyCertificate;
    uint32_t heartbeatTimeout; // seconds; 0 means 40
    ZetBool forceProxy;
    ZetBool relayProxyTls;
    ZetBool reverseProxyTls;
    ZetBool webProxyTls;
    int32_t precedence;
} AppEmcpClientStartInfo;

// What a start carries to the thread, owned.
typedef struct AppEmcpClientStartRecord {
    ZetAllocator *allocator;
    ZetString managerAddress, nmId, locationTag, relayProxyHost, reverseProxyAddress, webProxyHost, systemVersion,
        externalAddress, caList, webProxyAuthentication, scriptUrl, destinationUrl;
    // Which optional texts were given (the web-proxy host and authentication always are).
    ZetBool hasManagerAddress, hasNmId, hasLocationTag, hasRelayProxyHost, hasReverseProxyAddress, hasSystemVersion,
        hasExternalAddress, hasCaList;
    uint16_t relayProxyPort, reverseProxyPort, webProxyPort;
    uint32_t managerDiscovery, proxyDiscovery; // the enabled flags
    uint32_t compatibilityMode;
    uint32_t proxyKind;
    uint32_t preferredPath;
    ZetBool verifyCertificate;
    uint32_t heartbeatTimeout;
    ZetBool forceProxy;
    ZetBool relayProxyTls, reverseProxyTls, webProxyTls;
    int32_t precedence;
} AppEmcpClientStartRecord;

ZetBool AppEmcpClientStartRecordConstruct(AppEmcpClientStartRecord *record, const AppEmcpClientStartInfo *info,
                                          ZetAllocator *allocator);
void AppEmcpClientStartRecordDestruct(AppEmcpClientStartRecord *record);
// The EMCP compatibility mode for a manager version text (null or empty: 214).
uint32_t AppEmcpClientCompatibilityMode(const char *managerVersion);

// The path a start takes: the proxy kind to go through (0 none) and the web
// proxy when one is used.
typedef struct AppEmcpPathChoice {
    uint32_t proxyKind;
    ZetBool useWebProxy;
    char webProxyHost[APP_WPAD_TEXT_SIZE];
    uint16_t webProxyPort;
} AppEmcpPathChoice;

// False for a bad preferred path. Asks the proxy discovery as configured.
ZetBool AppEmcpClientChoosePath(const AppEmcpClientStartRecord *record, AppEmcpPathChoice *choice);
// The connection manager's proxy record for a choice (pointing into record and
// choice, which must outlive it) and the connection path value it gives.
uint32_t AppEmcpClientFillProxyInfo(const AppEmcpClientStartRecord *record, const AppEmcpPathChoice *choice,
                                    ZetString *webProxyHost, ZetCsConnMgrProxyInfo *proxyInfo);

typedef struct AppEmcpClient {
    ZetAllocator *allocator;
    ZetTimerManager *timerManager;
    ZetThread thread;
    ZetQueue queue;
    std::atomic<ZetCsEpClient *> epClient; // written by the "EMCP" thread alone
    std::atomic<uint32_t> state;
    ZetString endpointId;
    std::atomic<uint32_t> connectionPath;
    AppEmcpEndpoint *endpoint;
    AppEmcpEventCallback eventCallback;
    AppEmcpMessageCallback messageCallback;
    void *userData;
    ZetTime startTime; // wall clock of the last endpoint-client start
} AppEmcpClient;

// Records handed to the owner with the events.
typedef struct AppEmcpEndpointJoinRequest {
    ZetString conferenceId, routerAddr, routerId, displayName;
} AppEmcpEndpointJoinRequest;
typedef struct AppEmcpEndpointLeaveRequest {
    uint8_t unused;
} AppEmcpEndpointLeaveRequest;
typedef struct AppEmcpEndpointInviteRequest {
    ZetString source;
    uint32_t duration;
} AppEmcpEndpointInviteRequest;
typedef struct AppEmcpEndpointCancelRequest {
    uint8_t unused;
} AppEmcpEndpointCancelRequest;
typedef struct AppEmcpEndpointCallingRequest {
    ZetString target;
} AppEmcpEndpointCallingRequest;
typedef struct AppEmcpEndpointRejectRequest {
    uint32_t reason; // 1 system, 2 not answered, 3 rejected, 4 busy, 0 other
} AppEmcpEndpointRejectRequest;

ZetBool AppEmcpClientInitialize(void);
void AppEmcpClientUninitialize(void);

AppEmcpClient *AppEmcpClientCreate(const char *endpointId, AppEmcpEventCallback eventCallback,
                                   AppEmcpMessageCallback messageCallback, void *userData, ZetSocketTimerLoop *loop,
                                   ZetAllocator *allocator);
// As create, on a given timer manager (tests drive it with a test clock).
AppEmcpClient *AppEmcpClientCreateWithTimerManager(const char *endpointId, AppEmcpEventCallback eventCallback,
                                                   AppEmcpMessageCallback messageCallback, void *userData,
                                                   ZetTimerManager *timerManager, ZetAllocator *allocator);
void AppEmcpClientDestroy(AppEmcpClient *client);
ZetBool AppEmcpClientStart(AppEmcpClient *client, const AppEmcpClientStartInfo *info);
ZetBool AppEmcpClientStop(AppEmcpClient *client);

AppEmcpEndpoint *AppEmcpClientGetEndpoint(AppEmcpClient *client);
ZetString *AppEmcpClientGetParticipantId(AppEmcpClient *client, ZetString *out);
ZetBool AppEmcpClientIsRegistered(AppEmcpClient *client);
ZetBool AppEmcpClientIsConnecting(AppEmcpClient *client);
uint32_t AppEmcpClientGetConnectionPath(AppEmcpClient *client);

// The endpoint client's callbacks as this client installs them (tests drive
// them as the endpoint client would).
const ZetCsEpClientCallbacks *AppEmcpClientGetEpClientCallbacks(void);

ZetBool AppEmcpEndpointReportJoin(AppEmcpEndpoint *endpoint, const ZetString *conferenceId,
                                  const ZetString *routerId);
ZetBool AppEmcpEndpointReportAnswer(AppEmcpEndpoint *endpoint, uint32_t answer);
ZetBool AppEmcpEndpointReportCancelCall(AppEmcpEndpoint *endpoint);
ZetBool AppEmcpEndpointReportLeave(AppEmcpEndpoint *endpoint);
ZetBool AppEmcpEndpointSendMessage(AppEmcpEndpoint *endpoint, const uint8_t *data, ZetSizeT length);

ZetBool AppEmcpEndpointJoinClose(AppEmcpClient *client, AppEmcpEndpointJoinRequest *request);
ZetBool AppEmcpEndpointLeaveClose(AppEmcpClient *client, AppEmcpEndpointLeaveRequest *request);
ZetBool AppEmcpEndpointInviteClose(AppEmcpClient *client, AppEmcpEndpointInviteRequest *request);
ZetBool AppEmcpEndpointCancelClose(AppEmcpClient *client, AppEmcpEndpointCancelRequest *request);
ZetBool AppEmcpEndpointCallingClose(AppEmcpClient *client, AppEmcpEndpointCallingRequest *request);
ZetBool AppEmcpEndpointRejectClose(AppEmcpClient *client, AppEmcpEndpointRejectRequest *request);
const ZetString *AppEmcpJoinRequestGetRouterId(const AppEmcpEndpointJoinRequest *request);
