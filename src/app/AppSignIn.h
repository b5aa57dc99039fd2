// Sign-in and the manager connection: storing what a sign-in record says,
// deciding whether the manager link must be rebuilt, the EMCP start record and
// the path sequence, the manager's events, log-in and sign-off through the
// portal, the return from a guest session, the portal history and the web
// proxy. Everything runs on "AppLogicEventThread" except the SOAP completions
// and the credential report thread, which only post internal events, and the
// accessors, which read the mirrored texts under the logic's lock.
#pragma once

#include <stdint.h>

#include "app/AppLogic.h"
#include "transport/ZetProxyDiscovery.h"

// Everything zero: no sign-in, path 0, no bound user (limits -1).
void AppSignInStateInit(AppSignInState *state);
// How long the credential report thread waits before it looks (6 s; tests shorten it).
void AppSignInSetCredentialReportDelay(ZetTime delay);
// The settings store sign-in works on (the record's own, else the engine's).
AppConfiguration *AppSignInConfiguration(AppLogic *logic);

// Sign-in (kind APP_SIGNIN_*; kind 1 takes no record).
void LogicSignIn(AppLogic *logic, const NorvuClientInEventSignIn *record, uint32_t kind);
void SendLoginStartEvent(AppLogic *logic, uint32_t kind, const char *portal, const char *user, uint8_t guest);
void UpdateProxyList(AppLogic *logic, const NorvuClientInEventSignIn *record);
// Manager connection: reset (path 1; false when the restart failed), next path,
// restart with the current data.
ZetBool LogicResetEmcp(AppLogic *logic);
void SetNextEmcpConnectionPath(AppLogic *logic);
ZetBool LogicRestartEmcp(AppLogic *logic);
void EmcpRegistered(AppLogic *logic);
// Sets the manager status, logs it and sends out-event 400.
void AppSignInSetManagerStatus(AppLogic *logic, uint32_t status);
void OnEmcpEvent(uint32_t type, AppLogic *logic, const void *parameter, uint32_t size);
// Log-in, sign-off (keep-account flag), the call's end on either.
void OnGuiLogIn(AppLogic *logic, const NorvuClientInEventLogin *record);
void LogicSignOff(AppLogic *logic, ZetBool keepAccount);
void Logout(AppLogic *logic);
void OnGuiRoomLink(AppLogic *logic, const NorvuClientInEventRoomLink *record);
ZetBool LogicReconnectSignedInUser(AppLogic *logic);
// Start-up reports.
void ReportAutomaticLogin(AppLogic *logic);
ZetBool ReportUserCredentialToConnectToPortal(AppLogic *logic);
// After the event thread ended: wakes the credential report thread, which then
// reports nothing, joins and frees it.
void AppSignInStopCredentialReport(AppLogic *logic);
// Internal events 13, 20 and 22.
void LogicProcessSelfAccountData(AppLogic *logic, const void *record, uint32_t size);
void LogicProcessPortalCommunicationStatus(uint8_t status, AppLogic *logic);
void LogicProcessLinkEndPointStatus(AppLogic *logic);
// SOAP completions (on the job's thread; they only post).
void AppLogicSetMyAccountData(AppLogic *logic, uint32_t unused, const void *answer, uint32_t size);
void AppLogicGenerateAuthenticationTokenResponse(AppLogic *logic, uint32_t unused, const void *answer, uint32_t size);
void AppLogicLinkEndPointResponse(AppLogic *logic, uint32_t unused, const void *answer, uint32_t size);
// Portal history: 0 done, 2 when the size is not 1964.
int32_t GetPortalHistory(AppLogic *logic, void *record, uint32_t size);
int32_t SetPortalHistory(AppLogic *logic, const void *record, uint32_t size);
void LogicProcessUpdatePortalHistory(const void *record, uint32_t size, AppLogic *logic);
// Helper server events (source 4).
void OnHelperEvent(uint32_t type, AppLogic *logic, const void *parameter, uint32_t size);

// The web proxy for `destination`: true when one applies; the data and the
// lookup request are filled for the caller to run the lookup.
ZetBool AppLogicGetWebProxy(AppLogic *logic, AppWpadWebProxyRequest *request, AppWpadWebProxy *data,
                            const char *destination);
ZetBool IsDestinationAddressInWebProxyExceptionList(const char *destination);
// Requests: 0 done, 2 wrong size.
int32_t GetWebProxySettings(AppLogic *logic, void *answer, uint32_t size);
int32_t GetSecureConnection(void *answer, AppLogic *logic, uint32_t size);

// The current sign-in's texts (a guest's from the record, else the settings).
void AppLogicGetPortalAddress(AppLogic *logic, char *out, uint32_t size);
void AppLogicGetPassword(AppLogic *logic, char *out, uint32_t size);
// While a guest is signed in: the guest record's user, portal and manager
// address (as last mirrored); false otherwise. Any thread.
typedef struct AppSignInGuest {
    char userName[128];
    char portalAddress[385];
    char serverAddress[192];
    char serverPort[8];
} AppSignInGuest;
ZetBool AppSignInGetGuest(AppLogic *logic, AppSignInGuest *guest);
// The 1160-byte self-account record, all zero when absent. 0 done, 2 wrong size.
uint32_t AppLogicGetSelfAccountData(AppLogic *logic, void *out, uint32_t size);

// The handlers this module gives the event machine.
void AppSignInOnEmcpEvent(AppLogic *logic, AppLogicEvent *event);
void AppSignInOnHelperEvent(AppLogic *logic, AppLogicEvent *event);
void AppSignInOnRetrySignIn(AppLogic *logic, AppLogicEvent *event);
void AppSignInOnSelfAccountData(AppLogic *logic, AppLogicEvent *event);
void AppSignInOnUserSignedIn(AppLogic *logic, AppLogicEvent *event);
void AppSignInOnUserSignedOut(AppLogic *logic, AppLogicEvent *event);
void AppSignInOnUpdatePortalHistory(AppLogic *logic, AppLogicEvent *event);
void AppSignInOnPortalCommunicationStatus(AppLogic *logic, AppLogicEvent *event);
void AppSignInOnCredentialReportEnd(AppLogic *logic, AppLogicEvent *event);
void AppSignInOnLinkEndPointStatus(AppLogic *logic, AppLogicEvent *event);
// The start's own event: the manager connection reset, then the start-up reports.
void AppSignInOnStartUp(AppLogic *logic, AppLogicEvent *event);
// The page's in-events of this module (100, 1600, 1603, 1604): true when handled.
ZetBool AppSignInOnGuiEvent(AppLogic *logic, const AppLogicEvent *event);
// The requests of this module (100700, 100701, 101100, 101200): true when
// handled, with the result.
ZetBool AppSignInOnRequest(AppLogic *logic, uint32_t request, void *record, uint32_t size, int32_t *result);
// The event machine's GUI source: the in-event routing (AppInEvents.h), which
// calls AppSignInOnGuiEvent; the logic's default request handler asks
// AppSignInOnRequest first.
void AppSignInOnGuiSource(AppLogic *logic, AppLogicEvent *event);

// Current values for the binding: refreshes the mirrored texts after a change;
// the manager address and identity; the current secured flag.
void AppSignInRefreshCurrent(AppLogic *logic);
void AppSignInGetCurrentServerAddress(AppLogic *logic, char *out, uint32_t size);
void AppSignInGetCurrentIdentity(AppLogic *logic, char *out, uint32_t size);
uint32_t AppSignInGetCurrentSecured(AppLogic *logic);
// The relay proxy the manager connection uses (never a reverse proxy); empty
// texts when there is none.
void AppSignInGetRelayProxy(AppLogic *logic, char *address, uint32_t addressSize, char *port, uint32_t portSize);

// ---- binding by the manager (application protocol) ----
void GlixBindUserRequest(AppLogic *logic, AppGlixTransaction *transaction);
void GlixUnbindUserRequest(AppLogic *logic, AppGlixTransaction *transaction);
void GlixMediaControlRequest(AppGlixTransaction *transaction, AppLogic *logic);
void OnGlixEvent(uint32_t type, AppLogic *logic, uintptr_t transaction);
void AppSignInOnGlixEvent(AppLogic *logic, AppLogicEvent *event);
// The challenge response: 2 x n lower-case hex digits of the key XOR the fitted
// password; empty when either text is empty. `response` holds 2 x n + 1.
void fnXorChallengeResponse(const char *challenge, const char *password, char *response, uint32_t length,
                            uint32_t multiplier);
typedef struct AppMediaCommand {
    uint32_t command; // 0 mute, 1 unmute, 2 silence
    uint32_t mediaType; // 0 video, 1 application, 2 audio, 3 unknown
    uint32_t mediaSource; // 0 local, 1 remote, 2 unknown
} AppMediaCommand;
void ProcessMediaCommand(AppLogic *logic, const AppMediaCommand *command);
