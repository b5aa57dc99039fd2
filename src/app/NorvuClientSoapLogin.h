// The sign-in road (request type 8) on its job thread: find the portal's
// version, log in, learn the user's name, link this endpoint, wait until the
// manager reports it active and report every stage to the page and to the
// application logic. Passwords go only over https unless the setting allows
// http. One road runs at a time (the application logic's road lock); the
// application logic abandons a road by setting the state word to 0.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "app/AppLogic.h"
#include "app/AppWsoapClient.h"
#include "app/AppWsoapSignIn.h"

#define NORVU_CLIENT_SOAP_MANAGER_PORT "17992"
#define NORVU_CLIENT_SOAP_PROXY_PORT "443"
// Results of the road besides the operations'.
#define NORVU_CLIENT_SOAP_NOT_LINKED 2002u
#define NORVU_CLIENT_SOAP_ABANDONED 2003u
#define NORVU_CLIENT_SOAP_UNTRUSTED_AUTHORITY 60u

// The request record of type 8.
typedef struct NorvuClientWsoapRequestLogIn {
    uint32_t type;
    uint32_t requestId;
    char portal[257];
    char userName[128];
    char password[64];
    uint32_t clientKind; // below 12 stored as 2
} NorvuClientWsoapRequestLogIn;

// The request record of type 53: a guest joins a room by its key.
typedef struct NorvuClientWsoapRequestGuestLink {
    uint32_t type;
    uint32_t requestId;
    char portal[257];
    char roomKey[128];
    char guestName[128];
    char pin[17];
} NorvuClientWsoapRequestGuestLink;

// The request record of type 54: a signed-in user joins a room by its key.
typedef struct NorvuClientWsoapRequestRoomLink {
    uint32_t type;
    uint32_t requestId;
    char portal[257];
    char roomKey[128];
    char pin[17];
} NorvuClientWsoapRequestRoomLink;

// The body of type 54: the room lookup and the PIN the join carries.
typedef struct NorvuClientSoapRoomLinkJob {
    AppWsoapRoomKeyJob lookup;
    char pin[17];
} NorvuClientSoapRoomLinkJob;

// States of the guest-link out-event.
enum {
    NORVU_CLIENT_GUEST_LINK_VERSION = 1,
    NORVU_CLIENT_GUEST_LINK_LOGGED_IN = 2,
    NORVU_CLIENT_GUEST_LINK_LINKED = 3,
    NORVU_CLIENT_GUEST_LINK_ROOM_LOOKUP_FAILED = 4,
    NORVU_CLIENT_GUEST_LINK_ABANDONED = 5,
    NORVU_CLIENT_GUEST_LINK_JOINED = 6,
};
#define NORVU_CLIENT_SOAP_GUEST_JOIN_NOT_OK 1020u
#define NORVU_CLIENT_SOAP_ROOM_NEEDS_PIN 1004u

// What the event thread needs to reach the manager server.
typedef struct NorvuClientSoapSignIn {
    char managerHost[192];
    char managerPort[8];
    char userName[190];
    char accessKey[129];
    char portal[128];
    char portalVersion[256];
    char managerIdentity[64];
    char locationTag[40];
    char clientExternalIp[48];
    uint32_t proxyKind; // 0 none, 1 relay proxy, 2 reverse proxy
    char relayProxyHost[1024];
    char relayProxyPort[8];
    uint8_t reserved2092[56];
    char reverseProxyHost[1024];
    char reverseProxyPort[8];
    uint8_t reserved3180[2104];
    uint32_t namedProxy;
    uint32_t managerTls;
    uint8_t guest;
    uint8_t one5293;
    uint8_t one5294;
} NorvuClientSoapSignIn;
static_assert(sizeof(NorvuClientSoapSignIn) == 5296);
static_assert(offsetof(NorvuClientSoapSignIn, userName) == 200 && offsetof(NorvuClientSoapSignIn, portal) == 519 &&
              offsetof(NorvuClientSoapSignIn, managerIdentity) == 903 &&
              offsetof(NorvuClientSoapSignIn, proxyKind) == 1056 &&
              offsetof(NorvuClientSoapSignIn, relayProxyHost) == 1060 &&
              offsetof(NorvuClientSoapSignIn, reverseProxyHost) == 2148 &&
              offsetof(NorvuClientSoapSignIn, namedProxy) == 5284 && offsetof(NorvuClientSoapSignIn, guest) == 5292);

// The road of type 8 on the job's thread; the params carry the service path and the web proxy.
void NorvuClientSoapLoginRoad(AppLogic *logic, AppWsoapClientParams *params, AppWsoapLogInJob *body);

// Called on the road's thread as it starts to wait for the link (state 7 or 10), before it
// sleeps on the sign-in semaphore; tests stand in for the application logic there. Set before a road starts.
typedef void (*NorvuClientSoapWaitHook)(AppLogic *logic, uint32_t state, void *context);
void NorvuClientSoapSetWaitHook(NorvuClientSoapWaitHook hook, void *context);

// The guest road (type 53): version, guest log-in, linking as a guest, the wait and the join.
void NorvuClientSoapGuestRoad(AppLogic *logic, AppWsoapClientParams *params, AppWsoapGuestLogInJob *body);
// The room-key join (type 54) of a signed-in user.
void NorvuClientSoapRoomLinkRoad(AppLogic *logic, AppWsoapClientParams *params, NorvuClientSoapRoomLinkJob *body);

// The log-in portal as typed, normalised in place: a scheme ("http://" when none),
// brackets around a bare IPv6 literal, a trailing "/" and "services/". ZET_TRUE when https.
ZetBool NorvuClientSoapNormalisePortal(char (&portal)[257]);
ZetBool NorvuClientSoapIsIpv6Address(const char *text);
// "http://x" becomes "https://x" in place; ZET_FALSE when the address is not plain http.
ZetBool NorvuClientSoapSwitchToHttps(char (&address)[257]);
// The https form of `address` up to "/services/" when `location` moves the same address from http to https.
ZetBool NorvuClientSoapGetRedirectPortal(const char *address, const char *location, char (&out)[257]);
// The manager and proxy fields of `record` from the log-in answer.
void NorvuClientSoapFillManager(NorvuClientSoapSignIn *record, const AppWsoapLogInJob *body);

// The log-in operation, with the client type for versions past 2.2.
uint32_t NorvuClientSoapLogIn(AppWsoapClientParams *params, AppWsoapLogInJob *body, const char *portalVersion);
uint32_t LoginLinkEndPointAndReportSuccess(AppLogic *logic, AppWsoapClientParams *params, AppWsoapLogInJob *body,
                                           const char *portalVersion, uint32_t guestId);
ZetBool LoginWaitForLinking(AppLogic *logic, ZetBool *abandoned, ZetBool waitFirst);
void LoginReportLinkResult(AppLogic *logic, uint32_t result, uint32_t error, ZetBool linked, ZetBool guest);
void LoginReportSignedInPortalAccount(const char *userName, AppLogic *logic, const char *portal, uint32_t result,
                                      ZetBool linked);
void NorvuClientSoapSendGuestLinkEvent(AppLogic *logic, uint32_t state, const char *portal, uint32_t error);
// 202000: 0 the road moved from http to https, 1 it follows a redirect.
void NorvuClientSoapSendLoginProgress(uint32_t step, AppLogic *logic);
