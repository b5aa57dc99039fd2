// The portal operations of signing in and joining: the portal's version,
// log-in, the user's name, endpoint linking, the own account, log-out, the
// joins, the desktop service's conference, access key and token, the
// portal's features and banners, and the guest road with the room-key
// lookup. Each is a builder, a parser and a request function over its job
// record; all are rows of one operation table and follow the operation
// pattern (AppWsoapOperation.h). Called on the job's own thread only.
#pragma once

#include "app/AppWsoapEntity.h"
#include "app/AppWsoapOperation.h"

// Job records: the job head, then the operation's fields in the portal's order.
// Texts are zero-terminated; a copy keeps at most the field's size - 1 characters.

typedef struct AppWsoapPortalVersionJob {
    AppWsoapJobHead head;
    uint32_t resultCode;
    char redirectUrl[257];
    char portalVersion[256];
} AppWsoapPortalVersionJob;

// The user name and password travel as the HTTP credentials of the client parameters.
typedef struct AppWsoapLogInJob {
    AppWsoapJobHead head;
    char portal[257];
    char userName[128];
    char password[64];
    uint32_t clientType;
    char redirectUrl[257];
    char portalAccessKey[257];
    char managerAddress[257];
    char relayProxyAddress[257];
    char locationTag[40];
    uint32_t proxyType; // 0 none, 1 relay proxy, 2 reverse proxy
    char reverseProxyAddress[257];
    char clientExternalIp[48];
} AppWsoapLogInJob;

typedef struct AppWsoapUserNameJob {
    AppWsoapJobHead head;
    uint32_t resultCode;
    char fullUserName[128];
} AppWsoapUserNameJob;

typedef struct AppWsoapLinkEndpointJob {
    AppWsoapJobHead head;
    char endpointId[256];
    uint32_t clientType;
    uint32_t resultCode;
    AppWsoapEntity entity;
} AppWsoapLinkEndpointJob;

typedef struct AppWsoapMyAccountJob {
    AppWsoapJobHead head;
    uint32_t resultCode;
    AppWsoapEntity entity;
} AppWsoapMyAccountJob;

typedef struct AppWsoapLogOutJob {
    AppWsoapJobHead head;
    uint32_t resultCode;
} AppWsoapLogOutJob;

typedef struct AppWsoapJoinConferenceJob {
    AppWsoapJobHead head;
    char conferenceId[128];
    char pin[17];
    char displayName[128]; // the job thread finds the conference id by it first
    uint32_t resultCode;
    uint32_t faultKind;
} AppWsoapJoinConferenceJob;

typedef struct AppWsoapJoinIpcConferenceJob {
    AppWsoapJobHead head;
    char localPart[260];
    char domain[260];
    char pin[17];
    uint32_t resultCode;
    uint32_t faultKind;
} AppWsoapJoinIpcConferenceJob;

typedef struct AppWsoapStartMyConferenceJob {
    AppWsoapJobHead head;
    uint32_t resultCode;
    char status[9];
} AppWsoapStartMyConferenceJob;

// No result code: the caller reads the return value and the head.
typedef struct AppWsoapBrowserAccessKeyJob {
    AppWsoapJobHead head;
    char browserAccessKey[257];
} AppWsoapBrowserAccessKeyJob;

typedef struct AppWsoapAuthTokenJob {
    AppWsoapJobHead head;
    int32_t validityTime;
    char endpointId[128];
    uint32_t resultCode;
    uint32_t faultKind;
    char authToken[257];
} AppWsoapAuthTokenJob;

#define APP_WSOAP_PORTAL_FEATURES_MAX 16
typedef struct AppWsoapPortalFeature {
    uint32_t code; // AppWsoapPortalFeatureCode
    uint8_t enabled;
} AppWsoapPortalFeature;
typedef struct AppWsoapPortalFeaturesJob {
    AppWsoapJobHead head;
    uint32_t resultCode;
    uint32_t featureCount;
    AppWsoapPortalFeature features[APP_WSOAP_PORTAL_FEATURES_MAX];
} AppWsoapPortalFeaturesJob;

#define APP_WSOAP_LOGIN_ATTEMPTS_MAX 5
typedef struct AppWsoapLoginAttempt {
    char result[64];
    char sourceIpAddress[64];
    char attemptTime[64];
} AppWsoapLoginAttempt;
typedef struct AppWsoapBannerJob {
    AppWsoapJobHead head;
    uint32_t resultCode;
    char loginBanner[2048];
    char welcomeBanner[2048];
    char passwordExpiryDate[64];
    uint32_t attemptCount;
    AppWsoapLoginAttempt attempts[APP_WSOAP_LOGIN_ATTEMPTS_MAX];
} AppWsoapBannerJob;

// The fields the guest operations read and write; the guest road keeps its own beside them.
typedef struct AppWsoapGuestLogInJob {
    AppWsoapJobHead head;
    char portal[257];
    char roomKey[128];
    char guestName[128];
    char pin[17];
    uint32_t guestId;
    uint8_t roomIsLocked;
    uint8_t roomHasPin;
    char managerAddress[260];
    char relayProxyAddress[257];
    char locationTag[40];
    char userName[40];
    char portalAccessKey[257];
    uint32_t proxyType; // 0 none, 1 relay proxy, 2 reverse proxy
    char reverseProxyAddress[257];
    char clientExternalIp[48];
    uint32_t resultCode;
    uint32_t faultKind;
} AppWsoapGuestLogInJob;

typedef struct AppWsoapGuestLinkJob {
    AppWsoapJobHead head;
    uint32_t guestId;
    char endpointId[128];
    char mediaRouterAddress[128];
    uint32_t clientType;
    uint8_t ok; // 1 when the answer's OK is exactly "OK"
    uint32_t resultCode;
    uint32_t faultKind;
} AppWsoapGuestLinkJob;

typedef struct AppWsoapGuestJoinJob {
    AppWsoapJobHead head;
    uint32_t guestId;
    char pin[17];
    uint8_t ok; // 1 when the answer's OK is exactly "OK"
    uint32_t resultCode;
    uint32_t faultKind;
} AppWsoapGuestJoinJob;

typedef struct AppWsoapRoomKeyJob {
    AppWsoapJobHead head;
    char roomKey[128];
    AppWsoapEntity room;
    uint32_t resultCode;
    uint32_t faultKind;
} AppWsoapRoomKeyJob;

// Portal feature codes: ScheduledRoom 1, Guest 2, IPCoutbound 3, IPCinbound 4,
// ModeratorURL 5, TlsTunneling 6, LoginBanner 7, WelcomeBanner 8; any other 9.
uint32_t AppWsoapPortalFeatureCode(WsoapPortalFeatureNameEnum feature);

// Request functions: 0, 2000 (local failure), 2001 (unusable answer), the HTTP
// status, or the plug-in result when no status came (AppWsoapOperation.h).
// `serviceName` chooses the guest service when it begins with "NorvuPortalGuestService", else the user service.
// On success a non-empty version is also kept in the client parameters.
uint32_t AppWsoapGetPortalVersionRequest(AppWsoapClientParams *params, AppWsoapPortalVersionJob *job,
                                         const char *serviceName);
// `withClientType` sends the client type letter; else the request is empty.
uint32_t AppWsoapLogIn(AppWsoapClientParams *params, AppWsoapLogInJob *job, ZetBool withClientType);
uint32_t AppWsoapGetUserNameRequest(AppWsoapClientParams *params, AppWsoapUserNameJob *job);
uint32_t AppWsoapLinkEndpoint(AppWsoapClientParams *params, AppWsoapLinkEndpointJob *job);
uint32_t AppWsoapMyAccountRequest(AppWsoapClientParams *params, AppWsoapMyAccountJob *job);
uint32_t AppWsoapLogoutRequest(AppWsoapClientParams *params, AppWsoapLogOutJob *job);
uint32_t AppWsoapJoinConference(AppWsoapClientParams *params, AppWsoapJoinConferenceJob *job);
uint32_t AppWsoapJoinIpcConference(AppWsoapClientParams *params, AppWsoapJoinIpcConferenceJob *job);
uint32_t AppWsoapStartMyConference(AppWsoapClientParams *params, AppWsoapStartMyConferenceJob *job);
uint32_t AppWsoapGetBrowserAccessKey(AppWsoapClientParams *params, AppWsoapBrowserAccessKeyJob *job);
uint32_t AppWsoapGenerateAuthTokenRequest(AppWsoapClientParams *params, AppWsoapAuthTokenJob *job);
uint32_t AppWsoapGetPortalFeaturesRequest(AppWsoapClientParams *params, AppWsoapPortalFeaturesJob *job);
// Looks at no outcome: a transport failure shows as an unparsable answer (2001).
uint32_t AppWsoapLoginWelcomeBannerRequest(AppWsoapClientParams *params, AppWsoapBannerJob *job);
// The guest operations write the result code and fault kind only for an answer other than 200.
uint32_t AppWsoapLogInGuest(AppWsoapClientParams *params, AppWsoapGuestLogInJob *job);
uint32_t AppWsoapLinkEndpointGuest(AppWsoapClientParams *params, AppWsoapGuestLinkJob *job);
uint32_t AppWsoapJoinConferenceGuest(AppWsoapClientParams *params, AppWsoapGuestJoinJob *job);
uint32_t AppWsoapGetEntityByRoomKey(AppWsoapClientParams *params, AppWsoapRoomKeyJob *job);

// Builders: the request text of the job into `request`; ZET_FALSE when it cannot be built.
ZetBool GenerateGetPortalVersionRequestHC(const AppWsoapPortalVersionJob *job, ZetAllocator *allocator,
                                          ZetString *request, const char *wsdlVersion, const char *serviceName);
ZetBool GenerateLogInRequestHC(const AppWsoapLogInJob *job, ZetAllocator *allocator, ZetString *request,
                               const char *wsdlVersion);
ZetBool GenerateLogInRequestHC(const AppWsoapLogInJob *job, ZetAllocator *allocator, ZetString *request,
                               const char *wsdlVersion, ZetBool withClientType);
ZetBool GenerateGetUserNameRequestHC(const AppWsoapUserNameJob *job, ZetAllocator *allocator, ZetString *request,
                                     const char *wsdlVersion);
ZetBool GenerateLinkEndpointRequestHC(const AppWsoapLinkEndpointJob *job, ZetAllocator *allocator,
                                      ZetString *request, const char *wsdlVersion);
ZetBool GenerateMyAccountRequestHC(const AppWsoapMyAccountJob *job, ZetAllocator *allocator, ZetString *request,
                                   const char *wsdlVersion);
ZetBool GenerateLogoutRequestHC(const AppWsoapLogOutJob *job, ZetAllocator *allocator, ZetString *request,
                                const char *wsdlVersion);
ZetBool GenerateJoinConferenceRequestHC(const AppWsoapJoinConferenceJob *job, ZetAllocator *allocator,
                                        ZetString *request, const char *wsdlVersion);
ZetBool GenerateJoinIpcConferenceRequestHC(const AppWsoapJoinIpcConferenceJob *job, ZetAllocator *allocator,
                                           ZetString *request, const char *wsdlVersion);
ZetBool GenerateStartMyConferenceRequestHC(const AppWsoapStartMyConferenceJob *job, ZetAllocator *allocator,
                                           ZetString *request, const char *wsdlVersion);
ZetBool GenerateBrowserAccessKeyRequestHC(const AppWsoapBrowserAccessKeyJob *job, ZetAllocator *allocator,
                                          ZetString *request, const char *wsdlVersion);
ZetBool GenerateGenerateAuthTokenRequestDesktopHC(const AppWsoapAuthTokenJob *job, ZetAllocator *allocator,
                                                  ZetString *request, const char *wsdlVersion);
ZetBool GenerateGetPortalFeaturesRequestHC(const AppWsoapPortalFeaturesJob *job, ZetAllocator *allocator,
                                           ZetString *request, const char *wsdlVersion);
ZetBool GenerateLoginAndWelcomeBannerRequestHC(const AppWsoapBannerJob *job, ZetAllocator *allocator,
                                               ZetString *request, const char *wsdlVersion);
ZetBool GenerateLogInGuestRequestHC(const AppWsoapGuestLogInJob *job, ZetAllocator *allocator, ZetString *request,
                                    const char *wsdlVersion);
ZetBool GenerateLinkEndpointGuestRequestHC(const AppWsoapGuestLinkJob *job, ZetAllocator *allocator,
                                           ZetString *request, const char *wsdlVersion);
ZetBool GenerateJoinConferenceGuestRequestHC(const AppWsoapGuestJoinJob *job, ZetAllocator *allocator,
                                             ZetString *request, const char *wsdlVersion);
ZetBool GenerateGetEntityByRoomKeyRequestHC(const AppWsoapRoomKeyJob *job, ZetAllocator *allocator,
                                            ZetString *request, const char *wsdlVersion);

// Parsers: ZET_TRUE when the answer holds the expected response and its required fields were copied.
ZetBool ParseGetPortalVersionResponse(ZetAllocator *allocator, const char *response, AppWsoapPortalVersionJob *job);
ZetBool ParseLogInResponse(ZetAllocator *allocator, const char *response, AppWsoapLogInJob *job);
ZetBool ParseGetUserNameResponse(ZetAllocator *allocator, const char *response, AppWsoapUserNameJob *job);
ZetBool ParseLinkEndpointResponse(ZetAllocator *allocator, const char *response, AppWsoapLinkEndpointJob *job);
ZetBool ParseMyAccountResponse(ZetAllocator *allocator, const char *response, AppWsoapMyAccountJob *job);
ZetBool ParseLogoutResponse(ZetAllocator *allocator, const char *response, AppWsoapLogOutJob *job);
ZetBool ParseJoinConferenceResponse(ZetAllocator *allocator, const char *response, AppWsoapJoinConferenceJob *job);
ZetBool ParseJoinIpcConferenceResponse(ZetAllocator *allocator, const char *response,
                                       AppWsoapJoinIpcConferenceJob *job);
ZetBool ParseStartMyConferenceResponse(ZetAllocator *allocator, const char *response,
                                       AppWsoapStartMyConferenceJob *job);
ZetBool ParseBrowserAccessKeyResponse(ZetAllocator *allocator, const char *response,
                                      AppWsoapBrowserAccessKeyJob *job);
ZetBool ParseGenerateAuthTokenResponse(ZetAllocator *allocator, const char *response, AppWsoapAuthTokenJob *job);
ZetBool ParseGetPortalFeaturesResponse(ZetAllocator *allocator, const char *response, AppWsoapPortalFeaturesJob *job);
ZetBool ParseGetLoginAndWelcomeBannerResponse(ZetAllocator *allocator, const char *response, AppWsoapBannerJob *job);
ZetBool ParseLogInGuestResponse(ZetAllocator *allocator, const char *response, AppWsoapGuestLogInJob *job);
ZetBool ParseLinkEndpointGuestResponse(ZetAllocator *allocator, const char *response, AppWsoapGuestLinkJob *job);
ZetBool ParseJoinConferenceGuestResponse(ZetAllocator *allocator, const char *response, AppWsoapGuestJoinJob *job);
ZetBool ParseGetEntityByRoomKeyResponse(ZetAllocator *allocator, const char *response, AppWsoapRoomKeyJob *job);
