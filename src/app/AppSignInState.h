// What the application logic keeps about the sign-in, the manager connection
// and the user bound by the manager. Owned by the event thread; the few texts
// that portal jobs read are mirrored into the logic's record under its lock.
#pragma once

#include <stdint.h>

#include "Os/ZetTypes.h"
#include "app/NorvuClient.h"

struct AppLogic;
struct AppConfiguration;

// Manager status (out-event 400).
enum : uint32_t {
    APP_MANAGER_STATUS_INACTIVE = 0,
    APP_MANAGER_STATUS_REGISTERED = 1,
    APP_MANAGER_STATUS_ACTIVE = 2,
};

// Where a sign-in came from.
enum : uint32_t {
    APP_SIGNIN_INTERNAL = 1,
    APP_SIGNIN_EXTERNAL = 2,
    APP_SIGNIN_APPLICATION = 3,
};

// The log-in state word (`loginState`).
enum : uint32_t {
    APP_LOGIN_STATE_IDLE = 1,
    APP_LOGIN_STATE_PORTAL_LOGIN = 2,
    APP_LOGIN_STATE_BROWSER_SIGNIN = 11,
};

// What sign-in and binding need of the call flow and of media control; a null
// entry does nothing. They run on the event thread.
typedef struct AppSignInHooks {
    // Ends the call in `state` as sign-in and sign-off require (answering,
    // calling, accepted, joining, joined).
    void (*endCall)(struct AppLogic *logic, uint32_t state);
    void (*setMicrophoneMuteByServer)(struct AppLogic *logic, ZetBool on);
    void (*setVideoMuteByServer)(struct AppLogic *logic, ZetBool on);
    void (*setMicrophoneMute)(struct AppLogic *logic, ZetBool on);
    void (*setVideoPrivacy)(struct AppLogic *logic, ZetBool on);
} AppSignInHooks;

#define APP_SIGNIN_SELF_ACCOUNT_SIZE 1160u

struct AppSignInCredentialReport;

typedef struct AppSignInState {
    // The settings store; null: the logic's own (AppLogic::configuration).
    struct AppConfiguration *configuration;
    const AppSignInHooks *hooks;
    NorvuClientInEventSignIn current; // the last sign-in record that carried data
    uint8_t clientSignIn;             // 1: engine log-in, page or bind; 0: browser sign-in
    uint8_t pathSet;
    uint8_t pathKind; // as the EMCP client reported it at registration
    uint8_t portalReachable;
    uint8_t portalToken;
    uint8_t selfAccountPresent;
    uint8_t guestReplaced;
    uint32_t preferredPath; // 0 to 3
    uint32_t heartbeatTimeout;
    char participantId[128];
    uint8_t selfAccount[APP_SIGNIN_SELF_ACCOUNT_SIZE];
    uint32_t credentialReportCount; // names of the credential report threads
    // The running credential report thread, until its end is handled or the
    // logic stops.
    struct AppSignInCredentialReport *credentialReport;
    // Read by requests on the caller's thread: written under the logic's lock.
    uint32_t securedMirror;
    // The bound user.
    char displayName[128];
    char userIdentifier[190];
    uint32_t languageIndex; // under the logic's lock (request 101100 reads it)
    int32_t maxSendBandwidth;
    int32_t maxReceiveBandwidth;
} AppSignInState;
