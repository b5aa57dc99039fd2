// Sign-in and the manager connection on the event thread. "Current" values
// follow one rule: while the current sign-in record is a guest's they come from
// that record, otherwise from the settings store; a guest's data never reach
// the store. The texts portal jobs read (user, portal, password, version) are
// mirrored into the logic's record under its lock after every change.
#include "app/AppSignIn.h"
#include "app/AppCallFlow.h"

#include <ctype.h>
#include <inttypes.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Os/ZetCString.h"
#include "Os/ZetNamedLogCategory.h"
#include "app/AppCertificateStore.h"
#include "app/AppConfiguration.h"
#include "app/AppConfigurationRegistry.h"
#include "app/AppInEvents.h"
#include "app/NorvuClientEngine.h"
#include "app/NorvuClientSoap.h"
#include "app/NorvuClientSoapLogin.h"

namespace {

ZetNamedLogCategory gAppSignInCategory("App");

constexpr uint32_t kMessageProtocolVersionError = 21;
constexpr uint32_t kMessageInternalError = 33;
constexpr uint32_t kHeartbeatTimeout = 40;
constexpr const char *kDefaultManagerPort = "17992";
constexpr const char *kAppSignInDefaultProxyPort = "443";
constexpr uint32_t kPortalCacheStart = 1;
constexpr uint32_t kPortalCacheStop = 7;
constexpr uint32_t kAppSignInEntityIdCache = 3;
constexpr uint32_t kSoapSuccess = 1000;
constexpr uint32_t kHistoryEntries = 5;
constexpr uint32_t kHistoryEntrySize = 392;

// Atomic because the credential report thread loads it while another thread may set it. It is
// loaded once, before the wait, so a change does not alter a wait already under way.
std::atomic<ZetTime> gCredentialReportDelay{6LL * 1000000000LL};

// Copies as much of the text as fits and terminates it: with a size of 4, "portal" becomes "por".
// A null text counts as empty, and a size of 0 leaves out untouched because there is no room even
// for the terminator. The array overload takes the size from the field, so resizing a record field
// needs no change where it is filled.
void CopyText(char *out, size_t size, const char *text) {
    if (size == 0)
        return;
    const size_t length = strnlen(text != nullptr ? text : "", size - 1);
    memcpy(out, text != nullptr ? text : "", length);
    out[length] = '\0';
}
template <size_t N> void CopyText(char (&out)[N], const char *text) { CopyText(out, N, text); }

// A text field of a peer's or the page's record, never trusted to be terminated.
template <size_t N> std::string Field(const char (&text)[N]) { return std::string(text, strnlen(text, N)); }

const char *Str(const char *text) { return text != nullptr ? text : ""; }

bool Empty(const char *text) { return text == nullptr || text[0] == '\0'; }

AppConfiguration *Cfg(AppLogic *logic) { return AppSignInConfiguration(logic); }

// A stored text, copied under the settings lock: requests set them on other threads.
std::string Setting(AppLogic *logic, const char *(*getter)(AppConfiguration *)) {
    return AppConfigurationCopyText(Cfg(logic), getter);
}

// Picks the source for the Current* readers below. It looks at the sign-in record itself, which
// LogicSignIn replaces without a lock, so it belongs on the event thread; readers on other threads
// have guestMirror under the logic's lock.
bool IsGuest(AppLogic *logic) { return logic->signIn.current.guestLogin != 0; }

// ---- current values ----

std::string CurrentUser(AppLogic *logic) {
    return IsGuest(logic) ? Field(logic->signIn.current.userName) : Setting(logic, AppConfigurationGetUserID);
}
std::string CurrentPortal(AppLogic *logic) {
    return IsGuest(logic) ? Field(logic->signIn.current.portalAddress)
                          : Setting(logic, AppConfigurationGetPortalAddress);
}
std::string CurrentPassword(AppLogic *logic) {
    return IsGuest(logic) ? Field(logic->signIn.current.portalAccessKey) : Setting(logic, AppConfigurationGetPassword);
}
std::string CurrentPortalVersion(AppLogic *logic) {
    return IsGuest(logic) ? Field(logic->signIn.current.portalVersion)
                          : Setting(logic, AppConfigurationGetPortalVersion);
}
std::string CurrentServerAddress(AppLogic *logic) {
    return IsGuest(logic) ? Field(logic->signIn.current.serverAddress)
                          : Setting(logic, AppConfigurationGetServerAddress);
}
std::string CurrentServerPort(AppLogic *logic) {
    return IsGuest(logic) ? Field(logic->signIn.current.serverPort) : Setting(logic, AppConfigurationGetServerPort);
}
std::string CurrentIdentity(AppLogic *logic) {
    return IsGuest(logic) ? Field(logic->signIn.current.nmIdentity) : Setting(logic, AppConfigurationGetNorvuManagerId);
}
std::string CurrentLocationTag(AppLogic *logic) {
    return IsGuest(logic) ? Field(logic->signIn.current.locationTag)
                          : Setting(logic, AppConfigurationGetEndPointLocationTag);
}
std::string CurrentExternalAddress(AppLogic *logic) {
    return IsGuest(logic) ? Field(logic->signIn.current.clientExternalIPAddress)
                          : Setting(logic, AppConfigurationGetClientExternalIPAddress);
}
uint32_t CurrentSecured(AppLogic *logic) {
    return IsGuest(logic) ? logic->signIn.current.emcpSecured : AppConfigurationGetEmcpSecured(Cfg(logic));
}

// The texts portal jobs read, refreshed after every change of the current sign-in.
void Mirror(AppLogic *logic) {
    // The texts are gathered before the logic's lock is taken: Setting takes the settings lock
    // inside, and collecting first keeps the two locks from nesting. The block under the lock then
    // holds plain copies, so a reader that takes the lock once sees the texts of one sign-in and
    // not the user of one with the password of another.
    const std::string user = CurrentUser(logic), portal = CurrentPortal(logic), password = CurrentPassword(logic),
                      version = CurrentPortalVersion(logic);
    const std::string account = Setting(logic, AppConfigurationGetAccountWithoutCertificate),
                      pin = Setting(logic, AppConfigurationGetAccountWithoutCertificatePin);
    const uint32_t secured = CurrentSecured(logic);
    const bool guest = IsGuest(logic);
    ZetMutexGuard guard(&logic->lock);
    logic->signIn.securedMirror = secured;
    logic->guestMirror = guest ? 1 : 0;
    // Left blank for a stored sign-in, so no guest's server outlives the guest in the mirror.
    CopyText(logic->guestServerAddress, guest ? Field(logic->signIn.current.serverAddress).c_str() : "");
    CopyText(logic->guestServerPort, guest ? Field(logic->signIn.current.serverPort).c_str() : "");
    CopyText(logic->userName, user.c_str());
    CopyText(logic->signedInUserName, user.c_str());
    CopyText(logic->portalAddress, portal.c_str());
    CopyText(logic->password, password.c_str());
    CopyText(logic->portalVersion, version.c_str());
    CopyText(logic->accountWithoutCertificate, account.c_str());
    CopyText(logic->accountWithoutCertificatePin, pin.c_str());
}

void ClearBindAnswer(AppLogic *logic) {
    ZetMutexGuard guard(&logic->lock);
    // The whole answer is overwritten, although HasBindAnswer looks at its first byte alone;
    // otherwise the rest would stay in memory after the sign-in it belonged to.
    memset(logic->bindChallengeResponse, 0, sizeof logic->bindChallengeResponse);
}

bool HasBindAnswer(AppLogic *logic) {
    ZetMutexGuard guard(&logic->lock);
    return logic->bindChallengeResponse[0] != '\0';
}

// Registered when the status was Active, else Inactive.
void StatusToRegisteredOrInactive(AppLogic *logic) {
    AppSignInSetManagerStatus(logic, logic->managerStatus.load() == APP_MANAGER_STATUS_ACTIVE
                                         ? APP_MANAGER_STATUS_REGISTERED
                                         : APP_MANAGER_STATUS_INACTIVE);
}

void ReleaseLoginWaiter(AppLogic *logic) {
    // Released only while waitWord is 1. A release with nobody waiting would leave a count in the
    // semaphore and let a later wait return at once, before the connection is registered.
    if (logic->waitWord.load() == 1)
        ZetSemaphoreRelease(&logic->signInSignal);
}

void StopPortalCaches(AppLogic *logic) {
    // The bound is inclusive: caches 0 to 3 are stopped, and 3 is the contacts cache that the
    // account code further down starts. Leaving it out would keep the contacts of a signed-out
    // user being cached.
    for (uint32_t cache = 0; cache <= kAppSignInEntityIdCache; ++cache)
        logic->operations->portalCacheRequest(logic, kPortalCacheStop, cache);
}

// The record is read by portal jobs: written under the logic's lock.
void DropSelfAccount(AppLogic *logic) {
    ZetMutexGuard guard(&logic->lock);
    // Flag, data and entity id go together under one lock, so a reader cannot pair an old id with
    // a missing account. Clearing the flag also makes LogicProcessPortalCommunicationStatus
    // request the account again the next time the portal answers.
    logic->signIn.selfAccountPresent = 0;
    memset(logic->signIn.selfAccount, 0, sizeof logic->signIn.selfAccount);
    logic->selfEntityId[0] = '\0';
}

void StartSoap(AppLogic *logic, const void *request, uint32_t size, const std::string &portal, const std::string &user,
               const std::string &password, NorvuClientWsoapCompletion completion) {
    // Callers pass requests from their own stack and strings that die with the statement, so
    // soapJob has to take what it needs before it returns. A null completion means that this code
    // names no function of its own for the answer.
    logic->operations->soapJob(logic, request, size, portal.c_str(), user.c_str(), password.c_str(), completion);
}

bool ContainsOldPortalVersion(const std::string &version) {
    // The trailing dot is part of the match: 2.2.5 counts as old, 2.3.1 does not. An empty version
    // is not old either, so callers that need a version test for an empty one themselves.
    return version.find("2.1.") != std::string::npos || version.find("2.0.") != std::string::npos ||
           version.find("2.2.") != std::string::npos;
}

void SendSignedOut(AppLogic *logic, uint32_t cause, uint32_t error) {
    const NorvuClientOutEventSignedOut out{cause, error, 0};
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_SIGNED_OUT, &out, sizeof out);
}

// ---- relay or reverse proxy for the manager connection ----

struct ProxyChoice {
    uint32_t kind = APP_EMCP_PROXY_NONE;
    std::string address, port;
};

// Yields at most one proxy for the manager connection. A guest's record is asked alone, by its
// list kind and first entry; for a stored sign-in the relay list wins over the reverse list, the
// relay being the entry at the configured index and the reverse proxy the first entry. An empty
// result has kind none, which LogicRestartEmcp reads as a direct connection.
ProxyChoice ChooseProxy(AppLogic *logic) {
    ProxyChoice choice;
    AppConfiguration *c = Cfg(logic);
    if (IsGuest(logic)) {
        const NorvuClientInEventSignIn &r = logic->signIn.current;
        // A full list of eight still names its first entry; only a larger count is refused.
        if (r.proxyListCount > 8)
            return choice;
        // Kind and first address decide together: a record that names a kind but leaves its first
        // address blank gives no proxy.
        if (r.proxyListKind == APP_EMCP_PROXY_RELAY && r.norvuProxyAddress[0][0] != '\0') {
            choice = {APP_EMCP_PROXY_RELAY, Field(r.norvuProxyAddress[0]).substr(0, 127), Field(r.norvuProxyPort[0])};
        } else if (r.proxyListKind == APP_EMCP_PROXY_REVERSE && r.reverseProxyAddress[0][0] != '\0') {
            choice = {APP_EMCP_PROXY_REVERSE, Field(r.reverseProxyAddress[0]).substr(0, 127),
                      Field(r.reverseProxyPort[0])};
        }
        return choice;
    }
    if (AppConfigurationGetNorvuProxiesCount(c) > 0) {
        // Splits what UpdateProxyList joined: "relay:8443" gives address "relay" and port "8443",
        // a bare "relay" gets port 443. When no colon is found, substr up to npos is the whole
        // entry.
        const std::string entry =
            AppConfigurationCopyText(c, AppConfigurationGetNorvuProxy, AppConfigurationGetNorvuProxyIndex(c));
        const size_t colon = entry.find(':');
        choice.kind = APP_EMCP_PROXY_RELAY;
        choice.address = entry.substr(0, colon).substr(0, 127);
        choice.port = colon == std::string::npos ? kAppSignInDefaultProxyPort : entry.substr(colon + 1, 7);
        return choice;
    }
    if (AppConfigurationGetReverseProxiesCount(c) > 0) {
        const std::string entry = AppConfigurationCopyText(c, AppConfigurationGetReverseProxy, 0);
        size_t skip = 0;
        if (entry.find("https") != std::string::npos || entry.find("HTTPS") != std::string::npos)
            skip = 8;
        else if (entry.find("http") != std::string::npos || entry.find("HTTP") != std::string::npos)
            skip = 7;
        // An entry shorter than the skip would otherwise be searched from behind its end.
        skip = std::min(skip, entry.size());
        const size_t colon = entry.find(':', skip);
        choice.kind = APP_EMCP_PROXY_REVERSE;
        choice.port = colon == std::string::npos ? kAppSignInDefaultProxyPort : entry.substr(colon + 1, 7);
        choice.address = entry.substr(0, colon).substr(0, 127);
    }
    return choice;
}

// ---- account without certificate ----

std::string WithoutScheme(const std::string &text) {
    // Removes one scheme at the very start, in lower case only; other text comes back unchanged.
    // It lets two addresses be compared that differ in nothing but the scheme.
    for (const char *scheme : {"https://", "http://"})
        if (text.rfind(scheme, 0) == 0)
            return text.substr(strlen(scheme));
    return text;
}

} // namespace

void AppSignInStateInit(AppSignInState *state) {
    // Zero stands for no guest, no path chosen, no self account and no pending report, so the
    // current values come from the settings store until a first record arrives. The two bandwidths
    // are set afterwards because they start at -1, not 0.
    memset(state, 0, sizeof *state);
    state->maxSendBandwidth = -1;
    state->maxReceiveBandwidth = -1;
}

// The logic's own store, set before its thread starts: the engine reports
// itself started only after that thread already handles the start-up events.
AppConfiguration *AppSignInConfiguration(AppLogic *logic) {
    return logic->signIn.configuration != nullptr ? logic->signIn.configuration : logic->configuration;
}

void AppSignInSetCredentialReportDelay(ZetTime delay) { gCredentialReportDelay = delay; }

void AppSignInSetManagerStatus(AppLogic *logic, uint32_t status) {
    static constexpr const char *kNames[] = {"Inactive", "Registered", "Active"};
    // The status is set before the out-event goes out, so whoever reacts to the event and reads
    // managerStatus finds the new value. The event carries the number as given; the bound of 2
    // merely protects the name table.
    logic->managerStatus = status;
    ZET_LOG_INFO(gAppSignInCategory.Get(), "NorvuManager connection status is %s", kNames[status <= 2 ? status : 0]);
    const NorvuClientOutEventEndpointStatus out{status};
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_ENDPOINT_STATUS, &out, sizeof out);
}

void AppLogicCheckAccountWithoutCertificate(AppLogic *logic, const char *user, const char *portal) {
    AppConfiguration *c = Cfg(logic);
    if (c == nullptr)
        return;
    const std::string setting = AppConfigurationCopyText(c, AppConfigurationGetAccountWithoutCertificate);
    const size_t separator = setting.find(';');
    if (setting.empty() || separator == std::string::npos)
        return;
    if (setting.substr(separator + 1) == Str(user)) {
        const std::string stored = WithoutScheme(setting.substr(0, separator));
        std::string given = WithoutScheme(Str(portal));
        if (given.find("/services/") == std::string::npos)
            given += "/services/";
        if (stored == given)
            return;
    }
    if (!AppConfigurationSetverifyCertPortalAcct(c, ""))
        ZET_LOG_ERROR(gAppSignInCategory.Get(), "AppConfigurationSetverifyCertPortalAcct() returned error!");
    // The key accepted with the account goes with it.
    if (!AppConfigurationSetAccountWithoutCertificatePin(c, ""))
        ZET_LOG_ERROR(gAppSignInCategory.Get(), "AppConfigurationSetAccountWithoutCertificatePin() returned error!");
    // The logic's copies are emptied here and not left to the next Mirror call, since until then
    // portal jobs would still find the dropped account in them.
    ZetMutexGuard guard(&logic->lock);
    logic->accountWithoutCertificate[0] = '\0';
    memset(logic->accountWithoutCertificatePin, 0, sizeof logic->accountWithoutCertificatePin);
}

void SendLoginStartEvent(AppLogic *logic, uint32_t kind, const char *portal, const char *user, uint8_t guest) {
    const char *name = kind == 0 ? "External" : kind == 1 ? "Automatic" : "Unknown";
    ZET_LOG_INFO(gAppSignInCategory.Get(), "Sending %s login started event for user %s & portal %s guest = %d", name,
                 Str(user), Str(portal), guest);
    // The layout is fixed by offsets: 4 bytes kind, then 257 bytes portal up to 260, then 128
    // bytes user up to 388, then the guest byte at 389. The remaining bytes stay zero. A change to
    // a field width moves everything behind it.
    uint8_t record[392] = {};
    memcpy(record, &kind, sizeof kind);
    CopyText(reinterpret_cast<char *>(record) + 4, 257, portal);
    CopyText(reinterpret_cast<char *>(record) + 261, 128, user);
    record[389] = guest;
    AppLogicSendOutEvent(logic, NORVU_CLIENT_PRIVATE_OUT_EVENT_LOGIN_STARTED, record, sizeof record);
}

void UpdateProxyList(AppLogic *logic, const NorvuClientInEventSignIn *record) {
    AppConfiguration *c = Cfg(logic);
    // Both lists are emptied whatever kind the record brings. ChooseProxy asks the relay list
    // first, so a relay left from an earlier sign-in would win over a newly received reverse
    // proxy.
    AppConfigurationClearNorvuProxies(c);
    AppConfigurationClearReverseProxies(c);
    const uint32_t count = std::min<uint32_t>(record->proxyListCount, 8);
    if (record->proxyListKind == APP_EMCP_PROXY_RELAY) {
        // Stops at the first blank address, so entries behind a gap are not taken. The count comes
        // from the page or a peer and is held to 8 above, the length of the record's arrays.
        for (uint32_t i = 0; i < count && record->norvuProxyAddress[i][0] != '\0'; ++i) {
            const std::string entry = Field(record->norvuProxyAddress[i]) + ":" + Field(record->norvuProxyPort[i]);
            if (!AppConfigurationAddNorvuProxy(c, entry.c_str()))
                ZET_LOG_ERROR(gAppSignInCategory.Get(), "AppConfigurationAddNorvuProxy returned error");
        }
    } else if (record->proxyListKind == APP_EMCP_PROXY_REVERSE) {
        for (uint32_t i = 0; i < count && record->reverseProxyAddress[i][0] != '\0'; ++i) {
            const std::string entry = Field(record->reverseProxyAddress[i]) + ":" + Field(record->reverseProxyPort[i]);
            if (!AppConfigurationAddReverseProxy(c, entry.c_str()))
                ZET_LOG_ERROR(gAppSignInCategory.Get(), "AppConfigurationAddReverseProxy returned error");
        }
    } else if (record->proxyListKind == APP_EMCP_PROXY_NONE) {
        ZET_LOG_DEBUG(gAppSignInCategory.Get(), "No proxy information in sign-in message.");
    } else {
        ZET_LOG_ERROR(gAppSignInCategory.Get(), "Unknown proxy type in sign-in message = %u", record->proxyListKind);
    }
}

// The one way into a sign-in. With a record it compares the new values with the current ones,
// stores them unless they are a guest's, and makes the record the current one; without a usable
// record it repeats the previous sign-in. The change flags then decide whether the manager
// connection is kept, restarted at once, or left until a running call has been cleared. The mirror
// and the out-events come last. The order matters, because the comparisons read the very values
// that the later steps overwrite.
void LogicSignIn(AppLogic *logic, const NorvuClientInEventSignIn *record, uint32_t kind) {
    AppConfiguration *c = Cfg(logic);
    if (c == nullptr) {
        ZET_LOG_ERROR(gAppSignInCategory.Get(), "Sign-in without a settings store");
        return;
    }
    AppSignInState &s = logic->signIn;
    const bool useRecord = record != nullptr && (kind == APP_SIGNIN_EXTERNAL || kind == APP_SIGNIN_APPLICATION);
    bool noStore = false;
    if (useRecord) {
        if (record->guestLogin != 0 && kind == APP_SIGNIN_APPLICATION) {
            noStore = true;
            s.clientSignIn = 1;
        } else {
            s.clientSignIn = kind == APP_SIGNIN_APPLICATION ? 1 : 0;
        }
    }
    // Two cases that exclude each other from here on: a guest's record is kept in s.current and
    // the mirror, a stored one is written to the settings as well. With both false the call
    // repeats the previous sign-in.
    const bool guestRecord = useRecord && (record->guestLogin != 0 || noStore);
    const bool stored = useRecord && !guestRecord;
    bool portalChanged = false, addressChanged = false, serverChanged = false, identityChanged = false,
         locationChanged = false, userChanged = false;
    std::string user, password;
    // Taken before anything is written: CurrentUser and CurrentPassword read s.current or the
    // store, and both may hold the new sign-in further down, where the old pair is still needed to
    // notice a change.
    const std::string previousUser = CurrentUser(logic), previousPassword = CurrentPassword(logic);

    if (useRecord) {
        const std::string external = Field(record->clientExternalIPAddress);
        if (guestRecord) {
            addressChanged = external != AppConfigurationCopyText(c, AppConfigurationGetClientExternalIPAddress);
        } else {
            // Runs with the texts as received, before the portal address is corrected; the check
            // completes the path by itself. An account accepted for another user or portal is
            // dropped here, before the new sign-in restarts the connection.
            AppLogicCheckAccountWithoutCertificate(logic, Field(record->userName).c_str(),
                                                   Field(record->portalAddress).c_str());
            AppConfigurationSetEmcpSecured(c, record->emcpSecured);
            std::string portal = Field(record->portalAddress).substr(0, 127);
            if (!portal.empty()) {
                const std::string received = portal;
                if (portal.back() != '/')
                    portal += '/';
                if (portal.find("services/") == std::string::npos)
                    portal += "services/";
                if (portal != received)
                    ZET_LOG_WARNING(gAppSignInCategory.Get(),
                                    kind == APP_SIGNIN_EXTERNAL
                                        ? "Incomplete portal address %s received in Sign-in from portal is corrected to %s"
                                        : "Incomplete portal address %s received in internal Sign-in is corrected to %s",
                                    received.c_str(), portal.c_str());
            }
            // Adding the path can push an address over the limit: 120 characters without a final
            // slash become 120 + 1 + 9 = 130. In that case portalChanged stays false and the
            // stored portal is left as it was.
            if (portal.size() > 127) {
                // The stored address has room for 127 characters: a longer one is never cut into another address.
                ZET_LOG_WARNING(gAppSignInCategory.Get(),
                                "Corrected portal address is too long (%zu characters); kept %s", portal.size(),
                                CurrentPortal(logic).c_str());
            } else {
                portalChanged = portal != CurrentPortal(logic);
                if (portal != AppConfigurationCopyText(c, AppConfigurationGetPortalAddress) &&
                    !AppConfigurationSetPortalAddress(c, portal.c_str()))
                    ZET_LOG_ERROR(gAppSignInCategory.Get(), "AppConfigurationSetPortalAddress() returned error!");
            }
            UpdateProxyList(logic, record);
            if (!AppConfigurationSetPortalVersion(c, Field(record->portalVersion).c_str()))
                ZET_LOG_ERROR(gAppSignInCategory.Get(), "AppConfigurationSetPortalVersion() returned error!");
            if (external != AppConfigurationCopyText(c, AppConfigurationGetClientExternalIPAddress)) {
                addressChanged = true;
                if (!AppConfigurationSetClientExternalIPAddress(c, external.c_str()))
                    ZET_LOG_ERROR(gAppSignInCategory.Get(),
                                  "AppConfigurationSetClientExternalIPAddress() returned error!");
            }
            // A token belongs to the sign-in that obtained it, so the stored copy and the logic's
            // own are both emptied for each stored record, even one that changes nothing else.
            AppConfigurationSetAuthToken(c, "");
            AppLogicSetAuthToken(logic, "");
            const std::string token = Field(record->externalAccessToken);
            if (token != AppConfigurationCopyText(c, AppConfigurationGetExternalAccessToken)) {
                AppConfigurationSetExternalAccessToken(c, token.c_str());
                ZET_LOG_DEBUG(gAppSignInCategory.Get(), "Received an external access token");
            }
            const std::string passphrase = Field(record->portalPassphrase);
            if (passphrase != AppConfigurationCopyText(c, AppConfigurationGetPassphrase)) {
                AppConfigurationSetPassphrase(c, passphrase.c_str());
                ZET_LOG_DEBUG(gAppSignInCategory.Get(), "Received a passphrase");
            }
        }
        const std::string server = Field(record->serverAddress), port = Field(record->serverPort);
        const std::string portalText = Field(record->portalAddress), version = Field(record->portalVersion);
        ZET_LOG_INFO(
            gAppSignInCategory.Get(), "Signin with user %s, NorvuManager address %s:%s%s, Portal address %s (%s)",
            Field(record->userName).c_str(), server.c_str(), port.c_str(), record->emcpSecured != 0 ? " (secured)" : "",
            portalText.empty() ? "none" : portalText.c_str(), version.empty() ? "none" : version.c_str());
        for (uint32_t i = 0; i < 8 && record->norvuProxyAddress[i][0] != '\0'; ++i)
            ZET_LOG_INFO(gAppSignInCategory.Get(), "Sign-in provided NorvuProxy address %s:%s",
                         Field(record->norvuProxyAddress[i]).c_str(), Field(record->norvuProxyPort[i]).c_str());
        // A record without a server address signs out. If it names no user either, there is nobody
        // left to whom the caches and the own account could belong, so both are dropped.
        if (server.empty()) {
            ZET_LOG_INFO(gAppSignInCategory.Get(), "No server address for sign-in. Will sign out");
            if (record->userName[0] == '\0') {
                StopPortalCaches(logic);
                DropSelfAccount(logic);
            }
        }
        // The caches and the own account were loaded for the previous user at the previous portal.
        // Were they kept when the browser signs in someone else, that user would be shown the
        // other's contacts.
        if (stored && kind == APP_SIGNIN_EXTERNAL && (portalChanged || Field(record->userName) != previousUser)) {
            StopPortalCaches(logic);
            DropSelfAccount(logic);
        }
        // Changes are judged against the current values (a guest's while one is
        // signed in), but a stored record is written wherever it differs from the
        // store: after a guest with the same manager the store would stay stale.
        const std::string identity = Field(record->nmIdentity), location = Field(record->locationTag);
        serverChanged = server != CurrentServerAddress(logic) || port != CurrentServerPort(logic);
        identityChanged = identity != CurrentIdentity(logic);
        locationChanged = location != CurrentLocationTag(logic);
        if (stored) {
            if ((server != AppConfigurationCopyText(c, AppConfigurationGetServerAddress) ||
                 port != AppConfigurationCopyText(c, AppConfigurationGetServerPort)) &&
                !AppConfigurationSetServerAddress(c, server.c_str()))
                ZET_LOG_ERROR(gAppSignInCategory.Get(), "AppConfigurationSetServerAddress() returned error!");
            if (port != AppConfigurationCopyText(c, AppConfigurationGetServerPort) &&
                !AppConfigurationSetServerPort(c, port.c_str()))
                ZET_LOG_ERROR(gAppSignInCategory.Get(), "AppConfigurationSetServerPort() returned error!");
            if (identity != AppConfigurationCopyText(c, AppConfigurationGetNorvuManagerId) &&
                !AppConfigurationSetNorvuManagerId(c, identity.c_str()))
                ZET_LOG_ERROR(gAppSignInCategory.Get(), "AppConfigurationSetNorvuManagerId() returned error!");
            if (location != AppConfigurationCopyText(c, AppConfigurationGetEndPointLocationTag) &&
                !AppConfigurationSetEndPointLocationTag(c, location.c_str()))
                ZET_LOG_ERROR(gAppSignInCategory.Get(), "AppConfigurationSetEndPointLocationTag() returned error!");
        }
        userChanged = Field(record->userName) != previousUser;
        // From this line on IsGuest and the Current* readers answer for the new record, so every
        // comparison with the old values has to stand above it.
        s.current = *record;
        user = Field(record->userName);
        password = Field(record->portalAccessKey);
    } else {
        // The repeated sign-in changes nothing, so all change flags stay false and only the state
        // of the connection decides below. Without both a user and a password it ends here, with
        // the connection untouched.
        user = previousUser;
        password = previousPassword;
        ZET_LOG_INFO(gAppSignInCategory.Get(), "Trying to sign-in with previous sign-in parameters");
        if (user.empty() || password.empty()) {
            ZET_LOG_WARNING(gAppSignInCategory.Get(), "Re-sign-in ignored with empty username or password");
            return;
        }
    }

    const uint32_t state = logic->state.load();
    // An ongoing call belongs to the old server, identity, location or user and cannot outlive a
    // change of them. A new external address alone, or a new password, does not end the call.
    const bool clearCall =
        (serverChanged || identityChanged || locationChanged || userChanged) && state != APP_STATE_IDLE;
    if (clearCall && guestRecord)
        s.guestReplaced = 1;
    if (stored && kind == APP_SIGNIN_EXTERNAL && (serverChanged || userChanged))
        AppLogicSetAuthToken(logic, "");
    // Decides about the connection, first match first: changed connection data restarts it, now or
    // after the call; an internal retry restarts a connection that is not registered; a registered
    // one is kept; one being set up is left to finish; an idle one is started.
    if (serverChanged || identityChanged || locationChanged || addressChanged) {
        if (clearCall) {
            // The connection restarts once the call has been cleared.
            s.pathSet = 0;
            s.preferredPath = 0;
        } else {
            // Refreshed ahead of the restart so that other threads do not read the old server's
            // texts while the new connection is being set up.
            Mirror(logic);
            LogicResetEmcp(logic);
        }
    } else if (kind == APP_SIGNIN_INTERNAL && !logic->operations->emcpIsRegistered(logic->emcpClient)) {
        ZET_LOG_INFO(gAppSignInCategory.Get(), "Internal Signin received with same information and restarting the connection to NM");
        LogicResetEmcp(logic);
    } else if (logic->operations->emcpIsRegistered(logic->emcpClient)) {
        // The connection itself survives a change of user or password, but the bind answer was
        // given for the old credentials. It is dropped and the status goes back to Registered
        // until a new answer makes it Active.
        if (user != previousUser || password != previousPassword) {
            ClearBindAnswer(logic);
            AppSignInSetManagerStatus(logic, APP_MANAGER_STATUS_REGISTERED);
        }
        ZET_LOG_DEBUG(gAppSignInCategory.Get(), "Signin received. No reconnection required");
    } else if (logic->operations->emcpIsConnecting(logic->emcpClient)) {
        ZET_LOG_INFO(gAppSignInCategory.Get(),
                     "Signin received with same information and connection to NM is ongoing.");
    } else {
        ZET_LOG_INFO(gAppSignInCategory.Get(),
                     "Signin received with same information and connection to NM is idle. Start connection.");
        LogicResetEmcp(logic);
    }
    // Comes after the connection decision, which has already cleared the path, and before the user
    // and password are stored. Logout reads the state itself; the value loaded above serves the
    // message.
    if (clearCall) {
        ZET_LOG_WARNING(gAppSignInCategory.Get(),
                        "Sign-in received when client is in %s state. Clearing the ongoing call.",
                        AppStateGetName(state));
        Logout(logic);
    }
    if (stored) {
        if (!AppConfigurationSetUserID(c, user.c_str()))
            ZET_LOG_ERROR(gAppSignInCategory.Get(), "AppConfigurationSetUserID() returned error!");
        if (!AppConfigurationSetPassword(c, password.c_str()))
            ZET_LOG_ERROR(gAppSignInCategory.Get(), "AppConfigurationSetPassword() returned error!");
    }
    // Needed a second time: for a stored record the user and password reached the settings just
    // above, so the refresh before the restart still carried the previous pair.
    Mirror(logic);
    // A repeated sign-in shows the last record received. Until one has arrived s.current is all
    // zero, its server address is blank and no sign-in event goes out.
    const NorvuClientInEventSignIn &shown = useRecord ? *record : s.current;
    if (shown.serverAddress[0] != '\0') {
        // A guest's choice of buttons goes to the page in the event but not into the settings,
        // where it would outlast the guest.
        if (shown.guestLogin == 0) {
            AppConfigurationSetShowDialpad(c, shown.showDialpad != 0 ? ZET_TRUE : ZET_FALSE);
            AppConfigurationSetShowStartmeeting(c, shown.showStartmeeting != 0 ? ZET_TRUE : ZET_FALSE);
        }
        NorvuClientOutEventSignIn out{};
        out.activeEid = 1;
        out.guestLogin = shown.guestLogin;
        out.showDialpad = shown.showDialpad;
        out.showStartmeeting = shown.showStartmeeting;
        out.signinType = kind;
        out.signinSecured = shown.emcpSecured != 0 ? 1 : 0;
        AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_SIGN_IN, &out, sizeof out);
    }
    // Reported for sign-ins that come from the browser. The automatic one at start-up is reported
    // by ReportAutomaticLogin with kind 1.
    if (useRecord && kind == APP_SIGNIN_EXTERNAL)
        SendLoginStartEvent(logic, 0, Field(record->portalAddress).c_str(), Field(record->userName).c_str(),
                            record->guestLogin);
}

// Starts over from the first connection path, unlike a failed attempt, which moves on to the next
// path and calls LogicRestartEmcp directly. With the path at 0, SetNextEmcpConnectionPath makes it
// 1, and that is the preferred path the restart then hands to the client. The result is that of
// the restart.
ZetBool LogicResetEmcp(AppLogic *logic) {
    ZET_LOG_INFO(gAppSignInCategory.Get(), "NorvuManager connection path reset");
    logic->signIn.pathKind = 0;
    logic->signIn.pathSet = 0;
    logic->signIn.preferredPath = 0;
    SetNextEmcpConnectionPath(logic);
    StatusToRegisteredOrInactive(logic);
    return LogicRestartEmcp(logic);
}

void SetNextEmcpConnectionPath(AppLogic *logic) {
    uint32_t &path = logic->signIn.preferredPath;
    ZET_LOG_DEBUG(gAppSignInCategory.Get(), "In state: %i", static_cast<int>(path));
    // A value out of range is treated like 0, so the step below begins again at path 1.
    if (path > 3)
        path = 0;
    // The paths go round 1, 2, 3, 1, with 0 leading to 1. Repeated connect failures therefore try
    // each path in turn and do not stop after the last.
    path = path == 1 ? 2 : path == 2 ? 3 : 1;
    if (path != 0)
        logic->signIn.pathSet = 1;
    ZET_LOG_DEBUG(gAppSignInCategory.Get(), "Out state: %i", static_cast<int>(path));
}

// Stops the manager client and starts it again with the current values. ZET_FALSE covers a missing
// store, identity or address, an address that is too long, and a client that fails to stop or
// start. Without an identity it returns before the stop, so the client is left as it is; without
// an address it returns after the stop, so the client stays stopped.
ZetBool LogicRestartEmcp(AppLogic *logic) {
    AppConfiguration *c = Cfg(logic);
    if (c == nullptr)
        return ZET_FALSE;
    std::string address = CurrentServerAddress(logic), port = CurrentServerPort(logic),
                identity = CurrentIdentity(logic);
    const std::string location = CurrentLocationTag(logic);
    // An address stored by an older release carries the identity before an at
    // sign; it is split before the identity is required, or it never would be.
    const size_t at = address.find('@');
    // "nm1@host" becomes identity "nm1" and address "host". The split is written back, so the next
    // start finds the address without the at sign; a guest's values are split for this start
    // alone, as a guest's data stay out of the store.
    if (at != std::string::npos) {
        identity = address.substr(0, at);
        address = address.substr(at + 1);
        ZET_LOG_INFO(gAppSignInCategory.Get(),
                     "Upgrade from 2.0.x to 2.1 or higher release. NM Address = %s and NM ID = %s", address.c_str(),
                     identity.c_str());
        if (!IsGuest(logic)) {
            if (!AppConfigurationSetServerAddress(c, address.c_str()))
                ZET_LOG_ERROR(gAppSignInCategory.Get(), "AppConfigurationSetServerAddress() returned error!");
            if (!AppConfigurationSetNorvuManagerId(c, identity.c_str()))
                ZET_LOG_ERROR(gAppSignInCategory.Get(), "AppConfigurationSetNorvuManagerId() returned error!");
        }
    }
    const ProxyChoice proxy = ChooseProxy(logic);
    const ZetBool forceProxy = AppConfigurationIsForceProxyEnabled(c);
    if (identity.empty()) {
        ZET_LOG_WARNING(gAppSignInCategory.Get(), "LogicRestartEmcp - nmIdentity is null, emcp would not restart");
        return ZET_FALSE;
    }
    if (proxy.kind == APP_EMCP_PROXY_RELAY && !proxy.address.empty())
        ZET_LOG_DEBUG(gAppSignInCategory.Get(), "NorvuProxy: %s", proxy.address.c_str());
    else if (proxy.kind == APP_EMCP_PROXY_REVERSE && !proxy.address.empty())
        ZET_LOG_DEBUG(gAppSignInCategory.Get(), "Reverse Proxy: %s", proxy.address.c_str());
    // Both parts are tested because a configured entry such as ":443" yields a kind with an empty
    // address, which cannot be connected to.
    const bool proxyInUse = proxy.kind != APP_EMCP_PROXY_NONE && !proxy.address.empty();
    if (!logic->operations->emcpStop(logic->emcpClient)) {
        ZET_LOG_ERROR(gAppSignInCategory.Get(), "AppEmcpClientStop() returns error");
        return ZET_FALSE;
    }
    if (address.empty()) {
        ZET_LOG_INFO(gAppSignInCategory.Get(), "No NorvuManager address. EMCP connection will not be started");
        return ZET_FALSE;
    }
    // The limit counts the port too: with the default port six characters are added, so a host of
    // 129 characters makes 135 and passes, and one of 130 is refused.
    const std::string connect = address + ":" + (port.empty() ? kDefaultManagerPort : port);
    if (connect.size() > 135) {
        ZET_LOG_ERROR(gAppSignInCategory.Get(), "Hostname too long");
        return ZET_FALSE;
    }
    // The certificate is verified unless the user has accepted an account without one.
    // AppLogicCheckAccountWithoutCertificate removes that setting when user or portal change, and
    // with it verification returns.
    const bool verifyHost = AppConfigurationCopyText(c, AppConfigurationGetAccountWithoutCertificate).empty();

    AppWpadWebProxyRequest managerRequest{}, proxyRequest{};
    AppWpadWebProxy managerProxy{}, proxyProxy{};
    // The web proxy depends on the destination, so manager and proxy are looked up separately. The
    // second lookup is skipped without a proxy in use, which leaves its records zeroed.
    const bool managerWeb = AppLogicGetWebProxy(logic, &managerRequest, &managerProxy, address.c_str());
    const bool proxyWeb = proxyInUse && AppLogicGetWebProxy(logic, &proxyRequest, &proxyProxy, proxy.address.c_str());
    // With a relay or reverse proxy in use the first connection goes to that proxy, so the web
    // proxy found for its address applies and not the one found for the manager.
    const AppWpadWebProxy &web = proxyInUse ? proxyProxy : managerProxy;
    const AppEmcpDiscoveryInfo managerDiscovery{managerRequest.flags, managerRequest.configurationUrl,
                                                managerRequest.destinationUrl};
    const AppEmcpDiscoveryInfo proxyDiscovery{proxyRequest.flags, proxyRequest.configurationUrl,
                                              proxyRequest.destinationUrl};
    char version[256];
    NorvuClientGetVersionText(version, sizeof version);
    char bundle[260];
    AppLogicGetCertificateBundle(logic, bundle, sizeof bundle);
    // A secured sign-in never goes to the manager in the clear: without the
    // engine's own bundle it verifies against the system's authorities.
    if (CurrentSecured(logic) != 0 && bundle[0] == '\0') {
        ZetStrLCpy(bundle, AppCertificateStoreGetSystemBundlePath(), sizeof bundle);
        ZET_LOG_WARNING(gAppSignInCategory.Get(), "No certificate bundle: the manager is verified against %s", bundle);
    }
    const std::string external = CurrentExternalAddress(logic), portalVersion = CurrentPortalVersion(logic);
    const char *none = "";

    // The fields point into locals of this function: strings, buffers and both proxy records.
    // emcpStart has to copy whatever it wants to keep, and nothing may be inserted that changes
    // these locals between here and the call.
    AppEmcpClientStartInfo info{};
    info.managerAddress = connect.c_str();
    info.nmId = identity.c_str();
    info.locationTag = location.c_str();
    info.relayProxyHost = proxy.kind == APP_EMCP_PROXY_RELAY ? proxy.address.c_str() : none;
    info.relayProxyPort = proxy.kind == APP_EMCP_PROXY_RELAY ? proxy.port.c_str() : none;
    info.reverseProxyAddress = proxy.kind == APP_EMCP_PROXY_REVERSE ? proxy.address.c_str() : none;
    info.reverseProxyPort = proxy.kind == APP_EMCP_PROXY_REVERSE ? proxy.port.c_str() : none;
    info.webProxyHost = web.proxyHost;
    info.webProxyPort = web.proxyPort;
    info.webProxyUser = web.userName;
    info.webProxyPassword = web.password;
    info.systemVersion = version;
    info.externalAddress = external.c_str();
    // Null for an unsecured sign-in; a secured one has a path here, its own bundle or the system's
    // chosen above.
    info.caList = CurrentSecured(logic) != 0 ? bundle : nullptr;
    info.managerVersion = portalVersion.c_str();
    info.managerDiscovery = managerWeb ? &managerDiscovery : nullptr;
    info.proxyDiscovery = proxyWeb ? &proxyDiscovery : nullptr;
    info.proxyKind = proxyInUse ? proxy.kind : APP_EMCP_PROXY_NONE;
    info.preferredPath = logic->signIn.preferredPath;
    info.verifyCertificate = verifyHost ? ZET_TRUE : ZET_FALSE;
    info.heartbeatTimeout = kHeartbeatTimeout;
    info.forceProxy = forceProxy;
    info.precedence = static_cast<int32_t>(AppConfigurationGetSignalingIpPrecedence(c));
    logic->signIn.heartbeatTimeout = kHeartbeatTimeout;
    const ZetBool started = logic->operations->emcpStart(logic->emcpClient, &info);
    // The web proxy records hold a user name and password. They are wiped on this one line of
    // control, before the result is looked at, so a failed start clears them as well.
    memset(&managerProxy, 0, sizeof managerProxy);
    memset(&proxyProxy, 0, sizeof proxyProxy);
    if (!started) {
        ZET_LOG_ERROR(gAppSignInCategory.Get(), "AppAppEmcpClientStart() returns error");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void EmcpRegistered(AppLogic *logic) {
    const uint32_t path = logic->operations->emcpGetConnectionPath(logic->emcpClient);
    // A path outside 1 to 4 is recorded as 0, the same value that a reset and an unregistration
    // leave.
    logic->signIn.pathKind = static_cast<uint8_t>(path >= 1 && path <= 4 ? path : 0);
    ClearBindAnswer(logic);
    char id[1024];
    logic->operations->emcpGetParticipantId(logic->emcpClient, id, sizeof id);
    // Registering again with the same ID is usual after a reconnect and changes nothing. The path
    // and the bind answer were dealt with above because they belong to the connection, not to the
    // ID.
    if (strncmp(id, logic->signIn.participantId, sizeof logic->signIn.participantId) == 0)
        return;
    if (logic->state.load() != APP_STATE_IDLE)
        ZET_LOG_WARNING(gAppSignInCategory.Get(), "Received new participant ID while in non Idle state");
    CopyText(logic->signIn.participantId, id);
    if (strlen(id) >= sizeof logic->signIn.participantId)
        ZET_LOG_ERROR(gAppSignInCategory.Get(), "Participant ID %s too long", id);
    else
        ZET_LOG_INFO(gAppSignInCategory.Get(), "Registered using participant ID %s", id);
}

// Turns the client's reports into the manager status and the next connection step. A lost
// connection, missing connectivity and a reset request start again from the first path; a failed
// attempt goes on to the next path; an error or an unregistration sets Inactive and starts
// nothing. Call requests are passed on to the call flow.
void OnEmcpEvent(uint32_t type, AppLogic *logic, const void *parameter, uint32_t size) {
    switch (type) {
    case APP_EMCP_EVENT_ERROR: {
        ZET_LOG_INFO(gAppSignInCategory.Get(), "EMCP Error reported");
        uint32_t code = 0;
        // A missing or short parameter leaves the code at 0, so the user is told of an internal
        // error (33); code 2 alone selects the protocol version message (21).
        if (parameter != nullptr && size >= sizeof code)
            memcpy(&code, parameter, sizeof code);
        AppSignInSetManagerStatus(logic, APP_MANAGER_STATUS_INACTIVE);
        AppLogicSendUserMessage(logic, code == 2 ? kMessageProtocolVersionError : kMessageInternalError, 0);
        break;
    }
    case APP_EMCP_EVENT_REGISTERED:
        ZET_LOG_INFO(gAppSignInCategory.Get(), "Client successfully registered with NorvuManager");
        EmcpRegistered(logic);
        // EmcpRegistered has just emptied the bind answer, so event 8 reports Registered unless a
        // new answer has arrived in between, and then wakes a waiting login. A later event 8 that
        // finds an answer raises the status to Active.
        OnEmcpEvent(8, logic, nullptr, 0);
        break;
    case APP_EMCP_EVENT_UNREGISTERED:
        ZET_LOG_INFO(gAppSignInCategory.Get(), "Client unregistered from NorvuManager");
        logic->signIn.pathKind = 0;
        ClearBindAnswer(logic);
        AppSignInSetManagerStatus(logic, APP_MANAGER_STATUS_INACTIVE);
        break;
    case APP_EMCP_EVENT_CONNECTION_LOST:
        ZET_LOG_INFO(gAppSignInCategory.Get(), "Lost connection with NorvuManager");
        StatusToRegisteredOrInactive(logic);
        LogicResetEmcp(logic);
        break;
    case APP_EMCP_EVENT_CONNECT_FAILED:
        ZET_LOG_INFO(gAppSignInCategory.Get(), "Connection to NorvuManager failed. Retrying.");
        StatusToRegisteredOrInactive(logic);
        SetNextEmcpConnectionPath(logic);
        LogicRestartEmcp(logic);
        break;
    case APP_EMCP_EVENT_NO_CONNECTIVITY:
        ZET_LOG_INFO(gAppSignInCategory.Get(), "Network connectivity could not be established");
        StatusToRegisteredOrInactive(logic);
        LogicResetEmcp(logic);
        break;
    case 7:
        AppSignInSetManagerStatus(logic, APP_MANAGER_STATUS_INACTIVE);
        break;
    case 8:
        AppSignInSetManagerStatus(logic, HasBindAnswer(logic) ? APP_MANAGER_STATUS_ACTIVE
                                                              : APP_MANAGER_STATUS_REGISTERED);
        ReleaseLoginWaiter(logic);
        break;
    case APP_EMCP_EVENT_RESET_REQUESTED:
        ZET_LOG_INFO(gAppSignInCategory.Get(), "Connection NorvuManger has problem - reset request received. Retrying");
        StatusToRegisteredOrInactive(logic);
        LogicResetEmcp(logic);
        break;
    case APP_EMCP_EVENT_INVITE:
    case APP_EMCP_EVENT_CALLING:
    case APP_EMCP_EVENT_REJECT:
    case APP_EMCP_EVENT_CANCEL:
    case APP_EMCP_EVENT_JOIN:
    case APP_EMCP_EVENT_LEAVE: {
        // Indexed by the distance from the invite event, so the six enumerators must stay
        // consecutive and in this order.
        static constexpr const char *kNames[] = {
            "Received an invite to a point-to-point call", "Received a calling indication",
            "Received a call rejected indication",         "Received call cancel request",
            "Received conference join request",            "Received request to leave conference",
        };
        ZET_LOG_INFO(gAppSignInCategory.Get(), "%s", kNames[type - APP_EMCP_EVENT_INVITE]);
        // The parameter holds a pointer by value, so its size must be that of a pointer. With
        // another size the call flow is given null.
        void *request = nullptr;
        if (parameter != nullptr && size == sizeof request)
            memcpy(&request, parameter, sizeof request);
        AppCallFlowOnEmcpRequest(logic, type, request);
        break;
    }
    default:
        ZET_LOG_ERROR(gAppSignInCategory.Get(), "Unexpected EMCP event");
        break;
    }
}

// Ends whatever call is in progress. The hook does the work and is told the state as it was found;
// an incoming call not yet joined is reported as ended to the page first. Idle and other states
// return before the hook, so calling this without a call does no harm beyond a warning in the log.
void Logout(AppLogic *logic) {
    const uint32_t state = logic->state.load();
    const char *name = AppStateGetName(state);
    switch (state) {
    case APP_STATE_ANSWERING:
    case APP_STATE_ACCEPTED:
        ZET_LOG_INFO(gAppSignInCategory.Get(), "in state %s, will end call", name);
        AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_INCOMING_CALL_ENDED, nullptr, 0);
        break;
    case APP_STATE_CALLING:
        ZET_LOG_INFO(gAppSignInCategory.Get(), "in state %s, will stop calling", name);
        break;
    case APP_STATE_JOINING:
        ZET_LOG_INFO(gAppSignInCategory.Get(), "in state %s, will stop join", name);
        break;
    case APP_STATE_JOINED:
        ZET_LOG_INFO(gAppSignInCategory.Get(), "in state %s, will leave", name);
        break;
    default:
        ZET_LOG_WARNING(gAppSignInCategory.Get(), "in state %s, will do nothing", name);
        return;
    }
    // The hooks may be unset, in which case the state is logged but no call is ended.
    if (logic->signIn.hooks != nullptr && logic->signIn.hooks->endCall != nullptr)
        logic->signIn.hooks->endCall(logic, state);
}

// Ends the call, stops the manager client, tells the portal and then empties everything the
// sign-in stored. keepAccount spares the account accepted without a certificate, which OnGuiLogIn
// wants because the login that follows may be to that same portal.
void LogicSignOff(AppLogic *logic, ZetBool keepAccount) {
    AppConfiguration *c = Cfg(logic);
    if (c == nullptr)
        return;
    Logout(logic);
    ZET_LOG_INFO(gAppSignInCategory.Get(), "Sending request to sign-out");
    logic->operations->emcpStop(logic->emcpClient);
    // Has to come before the settings are emptied below: the request needs the portal, user and
    // password that are about to go. Without a portal there is nobody to tell.
    const std::string portal = CurrentPortal(logic);
    if (!portal.empty()) {
        const NorvuClientWsoapRequestHead request{9, 0};
        StartSoap(logic, &request, sizeof request, portal, CurrentUser(logic), CurrentPassword(logic), nullptr);
    }
    if (!keepAccount)
        AppLogicCheckAccountWithoutCertificate(logic, "", "");
    AppConfigurationClearNorvuProxies(c);
    AppConfigurationClearReverseProxies(c);
    AppConfigurationSetEmcpSecured(c, 0);
    AppConfigurationSetPortalAddress(c, "");
    StopPortalCaches(logic);
    AppConfigurationSetClientExternalIPAddress(c, "");
    AppConfigurationSetAuthToken(c, "");
    AppConfigurationSetExternalAccessToken(c, "");
    AppConfigurationSetPassphrase(c, "");
    DropSelfAccount(logic);
    AppConfigurationSetServerAddress(c, "");
    AppConfigurationSetServerPort(c, "");
    AppConfigurationSetUserID(c, "");
    AppConfigurationSetNorvuManagerId(c, "");
    AppConfigurationSetEndPointLocationTag(c, "");
    AppConfigurationSetPassword(c, "");
    ClearBindAnswer(logic);
    AppLogicSetAuthToken(logic, "");
    // Comes after the last setting is emptied, so that the mirror holds no user or password of the
    // sign-in that ended.
    Mirror(logic);
    logic->managerStatus = APP_MANAGER_STATUS_INACTIVE;
}

// Starts a login with portal, user and password typed by the user. It first signs off whoever is
// signed in, so even an attempt that fails on empty fields leaves nobody signed in. The answer to
// the portal request decides the rest.
void OnGuiLogIn(AppLogic *logic, const NorvuClientInEventLogin *record) {
    const uint32_t loginState = logic->signInState.load();
    if (loginState != APP_LOGIN_STATE_IDLE) {
        ZET_LOG_WARNING(gAppSignInCategory.Get(), "Tried to log-in when loginState = %i", static_cast<int>(loginState));
        return;
    }
    LogicSignOff(logic, ZET_TRUE);
    const std::string portal = Field(record->portalUri), user = Field(record->userName),
                      password = Field(record->userPass);
    // The request would be refused anyway, so it is not sent. The page gets the same 401 three
    // times, as login, link and signed-out result, so that none of the three is left waiting for
    // an answer.
    if (user.empty() || password.empty()) {
        NorvuClientOutEventLogin login{};
        login.error = 401;
        CopyText(login.portalUri, portal.c_str());
        CopyText(login.userName, user.c_str());
        AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_LOGIN, &login, sizeof login);
        const NorvuClientOutEventLinked linked{401};
        AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_LINKED, &linked, sizeof linked);
        logic->signInState = APP_LOGIN_STATE_IDLE;
        SendSignedOut(logic, 0, 401);
        ZET_LOG_WARNING(gAppSignInCategory.Get(), "Attempted Login with zero length username or password");
        return;
    }
    // Set before the job starts. Until it is Idle again a second login, a room link and a browser
    // sign-in are all turned away.
    logic->signInState = APP_LOGIN_STATE_PORTAL_LOGIN;
    NorvuClientWsoapRequestLogIn request{};
    request.type = 8;
    CopyText(request.portal, portal.c_str());
    CopyText(request.userName, user.c_str());
    CopyText(request.password, password.c_str());
    request.clientKind = record->option;
    StartSoap(logic, &request, sizeof request, portal, user, password, nullptr);
    // Clears the password copy in the request once the job has been started.
    memset(&request, 0, sizeof request);
}

// Joins a conference by room link, either as the signed-in user or as a guest. The checks run in
// this order: a sign-in in progress answers 2007, a missing portal or key 2006, and a missing
// display name 1008, the last for guests alone. The two ways differ in request type, 54 or 53, and
// in the credentials sent.
void OnGuiRoomLink(AppLogic *logic, const NorvuClientInEventRoomLink *record) {
    const auto report = [logic](uint32_t error) {
        const NorvuClientOutEventGuestLink out{error, 0, {}, {}};
        AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_GUEST_LINK, &out, sizeof out);
    };
    const uint32_t loginState = logic->signInState.load();
    if (loginState != APP_LOGIN_STATE_IDLE) {
        ZET_LOG_WARNING(gAppSignInCategory.Get(), "Attempted to join Conf via Room Link when loginState = %i",
                        static_cast<int>(loginState));
        report(2007);
        return;
    }
    const std::string portal = Field(record->portalUri), key = Field(record->roomKey), name = Field(record->guestName),
                      pin = Field(record->pin);
    if (portal.empty() || key.empty()) {
        ZET_LOG_WARNING(gAppSignInCategory.Get(),
                        "Attempted to join Conf via Room Link with zero length portalUri or roomKey");
        report(2006);
        return;
    }
    // Joining as oneself takes an Active connection and a link that names the portal the user is
    // signed in to. Failing that, the code falls through to the guest way below.
    if (logic->managerStatus.load() == APP_MANAGER_STATUS_ACTIVE && Cfg(logic) != nullptr) {
        std::string host = Setting(logic, AppConfigurationGetPortalAddress);
        const size_t slashes = host.find("//");
        if (slashes != std::string::npos)
            host = host.substr(slashes + 2);
        host = host.substr(0, host.find('/'));
        std::string link = portal;
        for (char &ch : host)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        for (char &ch : link)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        if (link.find(host) != std::string::npos) {
            NorvuClientWsoapRequestRoomLink request{};
            request.type = 54;
            CopyText(request.portal, portal.c_str());
            CopyText(request.roomKey, key.c_str());
            CopyText(request.pin, pin.c_str());
            StartSoap(logic, &request, sizeof request, CurrentPortal(logic), CurrentUser(logic),
                      CurrentPassword(logic), nullptr);
            return;
        }
    }
    // Tested this late because the name goes into the guest request alone; a signed-in user who
    // joined above needs none.
    if (name.empty()) {
        ZET_LOG_WARNING(gAppSignInCategory.Get(), "Attempted to join Conf via Room Link with zero length displaytName");
        report(1008);
        return;
    }
    NorvuClientWsoapRequestGuestLink request{};
    request.type = 53;
    CopyText(request.portal, portal.c_str());
    CopyText(request.roomKey, key.c_str());
    CopyText(request.guestName, name.c_str());
    CopyText(request.pin, pin.c_str());
    // Sent without user and password, since a guest has no account at the portal of the link.
    StartSoap(logic, &request, sizeof request, portal, "", "", nullptr);
}

// Brings the stored user back after a guest. It stops the manager client and asks the portal to
// link this endpoint again, but does not restart the connection: AppLogicLinkEndPointResponse
// posts the answer as an event, and LogicProcessLinkEndPointStatus restarts it there. ZET_FALSE
// means that there was nobody to bring back.
ZetBool LogicReconnectSignedInUser(AppLogic *logic) {
    AppConfiguration *c = Cfg(logic);
    if (c == nullptr)
        return ZET_FALSE;
    const std::string password = IsGuest(logic) ? Field(logic->signIn.current.portalAccessKey)
                                                : AppConfigurationCopyText(c, AppConfigurationGetPassword);
    const std::string portal = AppConfigurationCopyText(c, AppConfigurationGetPortalAddress),
                      user = AppConfigurationCopyText(c, AppConfigurationGetUserID);
    // Inactive is reported only when the client really stopped; after a failed stop the old status
    // stands.
    const auto stop = [logic] {
        if (logic->operations->emcpStop(logic->emcpClient))
            AppSignInSetManagerStatus(logic, APP_MANAGER_STATUS_INACTIVE);
    };
    // If one of the three is missing no request can be made. The client is stopped all the same,
    // because its connection was the guest's.
    if (portal.empty() || user.empty() || password.empty()) {
        stop();
        ZET_LOG_INFO(gAppSignInCategory.Get(),
                     "No user signedin information after guest disconnected - will remain in logedout state");
        return ZET_FALSE;
    }
    // Set back so that no portal status is sent out on the strength of an answer from before the
    // guest; the next successful one sets it again.
    logic->signIn.portalReachable = 0;
    stop();
    ZET_LOG_INFO(gAppSignInCategory.Get(), "Initiating request for link end point after Guest user is disconnected");
    NorvuClientWsoapRequestEndpoint request{};
    request.head = {10, 0};
    char endpoint[129];
    AppLogicGetEndpointId(logic, endpoint, sizeof endpoint);
    CopyText(request.endpointId, endpoint);
    StartSoap(logic, &request, sizeof request, CurrentPortal(logic), CurrentUser(logic), CurrentPassword(logic),
              AppLogicLinkEndPointResponse);
    return ZET_TRUE;
}

// ---- start-up reports ----

void ReportAutomaticLogin(AppLogic *logic) {
    if (Cfg(logic) == nullptr)
        return;
    // Reports the stored sign-in that start-up is about to use, and stays silent when it is
    // incomplete or its portal version is old. ReportUserCredentialToConnectToPortal covers those
    // cases after a delay, with a cause.
    const std::string portal = CurrentPortal(logic), user = CurrentUser(logic), password = CurrentPassword(logic),
                      version = CurrentPortalVersion(logic);
    if (portal.empty() || user.empty() || password.empty() || version.empty() || ContainsOldPortalVersion(version))
        return;
    SendLoginStartEvent(logic, 1, portal.c_str(), user.c_str(), logic->signIn.current.guestLogin);
}

// One pending report, owned by the event thread through signIn.credentialReport. It is allocated
// from the logic's allocator and has to stay in place while its thread runs, as the thread holds a
// pointer to it.
struct AppSignInCredentialReport {
    ZetThread thread;
    ZetSemaphore stop; // signalled when the logic stops: the wait ends and nothing is reported
    AppLogic *logic;
    uint8_t guest; // the current sign-in's guest byte when the thread started
};

namespace {

// Waits for the delay, then tells the page once if there is no usable stored sign-in. The delay
// gives a sign-in by the browser or the page time to arrive first. It reads the settings through
// locked copies and the login state through an atomic load, since it runs beside the event thread.
int32_t CredentialReportEntry(ZetThread *, void *argument) {
    auto *report = static_cast<AppSignInCredentialReport *>(argument);
    AppLogic *logic = report->logic;
    const ZetTime delay = gCredentialReportDelay.load();
    // A stop signal during the wait returns without the end event, because
    // AppSignInStopCredentialReport frees the report itself. A delay of 0 skips the wait and with
    // it the look at the signal.
    if (delay > 0 && ZetSemaphoreWait(&report->stop, delay))
        return 0; // the logic stops and joins this thread
    if (report->guest != 0) {
        ZET_LOG_DEBUG(gAppSignInCategory.Get(), "Guest is logged in - not sending user credential report");
    } else if (logic->signInState.load() != APP_LOGIN_STATE_IDLE) {
        ZET_LOG_DEBUG(gAppSignInCategory.Get(), "Another signin is in progress - not sending user credential report");
    } else if (AppConfiguration *c = Cfg(logic); c != nullptr) {
        // Copied under the settings lock: other threads may set these texts meanwhile.
        const std::string portal = AppConfigurationCopyText(c, AppConfigurationGetPortalAddress),
                          user = AppConfigurationCopyText(c, AppConfigurationGetUserID),
                          version = AppConfigurationCopyText(c, AppConfigurationGetPortalVersion);
        const bool credentials =
            !portal.empty() && !user.empty() && !AppConfigurationCopyText(c, AppConfigurationGetPassword).empty();
        if (!(credentials && !version.empty() && !ContainsOldPortalVersion(version))) {
            // Cause 1 means that portal, user and password are there but the version is missing or
            // old; cause 0 means that one of the three is missing. A complete sign-in with version
            // 2.3.1 sends nothing.
            const uint32_t cause = credentials ? 1 : 0;
            ZET_LOG_INFO(gAppSignInCategory.Get(), "Sending no login credential event with cause %d",
                         static_cast<int>(cause));
            AppLogicSendOutEvent(logic, NORVU_CLIENT_PRIVATE_OUT_EVENT_NO_LOGIN_CREDENTIAL, &cause, sizeof cause);
        }
    }
    // Sent whether or not something was reported, as a thread cannot free itself: the handler of
    // this event does it. The event carries the pointer, sizeof report bytes, not the report. The
    // thread must not touch the report after this line.
    AppLogicSendEventUserCredentialReportThreadDestruct(&report, sizeof report, logic);
    return 0;
}

void CredentialReportFree(AppLogic *logic, AppSignInCredentialReport *report) {
    // The thread goes first. It waits on the semaphore and reads the report, so neither may be
    // released while it can still run.
    ZetThreadDestruct(&report->thread);
    ZetSemaphoreDestruct(&report->stop);
    ZetAllocatorDeallocate(logic->allocator, report, sizeof *report);
}

} // namespace

// Starts the delayed credential report unless one is pending, which also counts as success. Each
// failure releases what was made before it, in reverse order, and leaves signIn.credentialReport
// null, so a later call can try again.
ZetBool ReportUserCredentialToConnectToPortal(AppLogic *logic) {
    if (logic->signIn.credentialReport != nullptr) {
        ZET_LOG_DEBUG(gAppSignInCategory.Get(), "A user credential report is pending already");
        return ZET_TRUE;
    }
    auto *report = static_cast<AppSignInCredentialReport *>(
        ZetAllocatorAllocate(logic->allocator, sizeof(AppSignInCredentialReport)));
    if (report == nullptr) {
        ZET_LOG_ERROR(gAppSignInCategory.Get(), "ZetAllocatorAllocate() returned error!");
        return ZET_FALSE;
    }
    if (ZetSemaphoreConstruct(&report->stop) == nullptr) {
        ZET_LOG_ERROR(gAppSignInCategory.Get(), "ZetSemaphoreConstruct() returned error!");
        ZetAllocatorDeallocate(logic->allocator, report, sizeof *report);
        return ZET_FALSE;
    }
    report->logic = logic;
    // Copied now, on the event thread, because LogicSignIn may rewrite the current record while
    // the report thread waits. A guest who signs in after this point is not seen by the report.
    report->guest = logic->signIn.current.guestLogin;
    char name[32];
    // The prefix takes 27 of the 31 characters, so numbers up to 9999 fit; longer ones are cut by
    // snprintf, which affects the name alone.
    snprintf(name, sizeof name, "%s_%i", "UserCredentialReportThread",
             static_cast<int>(logic->signIn.credentialReportCount++));
    const int32_t priority = (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2;
    if (ZetThreadConstruct(&report->thread, name, priority, 0, CredentialReportEntry, report) == nullptr) {
        ZET_LOG_ERROR(gAppSignInCategory.Get(), "ZetThreadConstruct() returned error!");
        ZetSemaphoreDestruct(&report->stop);
        ZetAllocatorDeallocate(logic->allocator, report, sizeof *report);
        return ZET_FALSE;
    }
    // Set before the thread runs, so that its end event finds the same pointer and clears it. A
    // failed start takes it back and frees the report, since no thread will send that event.
    logic->signIn.credentialReport = report;
    if (!ZetThreadStart(&report->thread)) {
        ZET_LOG_ERROR(gAppSignInCategory.Get(), "ZetThreadStart() returned error!");
        logic->signIn.credentialReport = nullptr;
        CredentialReportFree(logic, report);
        return ZET_FALSE;
    }
    ZET_LOG_DEBUG(gAppSignInCategory.Get(), "%s started", name);
    return ZET_TRUE;
}

// Receives the pointer the report thread sent and frees its report. The pending pointer is cleared
// only if it still names this report, so one started later is not forgotten.
void AppSignInOnCredentialReportEnd(AppLogic *logic, AppLogicEvent *event) {
    AppSignInCredentialReport *report = nullptr;
    if (event->parameter == nullptr || event->size != sizeof report)
        return;
    memcpy(&report, event->parameter, sizeof report);
    if (report == logic->signIn.credentialReport)
        logic->signIn.credentialReport = nullptr;
    CredentialReportFree(logic, report);
}

void AppSignInStopCredentialReport(AppLogic *logic) {
    AppSignInCredentialReport *report = logic->signIn.credentialReport;
    if (report == nullptr)
        return;
    logic->signIn.credentialReport = nullptr;
    // Wakes a thread that is still waiting for its delay. Without the signal the release below
    // would have to sit out the rest of that delay.
    ZetSemaphoreRelease(&report->stop);
    CredentialReportFree(logic, report);
}

// The connection is started first, from the stored sign-in, before the page is told of it. The
// credential report comes last because it waits on its own thread and does not hold up the start.
void AppSignInOnStartUp(AppLogic *logic, AppLogicEvent *) {
    LogicResetEmcp(logic);
    ReportAutomaticLogin(logic);
    ReportUserCredentialToConnectToPortal(logic);
}

// ---- portal reachability and account data ----

namespace {

void SendPortalCommunicationStatus(AppLogic *logic, uint8_t status, uint8_t token) {
    ZET_LOG_DEBUG(gAppSignInCategory.Get(), "Sending portal communication status (%d) with token = %d", status, token);
    const uint8_t out[2] = {status, token};
    AppLogicSendOutEvent(logic, NORVU_CLIENT_PRIVATE_OUT_EVENT_PORTAL_COMMUNICATION_STATUS, out, sizeof out);
}

// The SOAP result of an answer record of `expected` bytes; false when the answer cannot be read.
bool SoapResult(AppLogic *logic, const void *answer, uint32_t size, uint32_t expected, uint32_t *result) {
    // The exact size is required, which also keeps the read below inside the answer. The result is
    // copied with memcpy because the answer is untyped bytes without a promised alignment.
    if (logic == nullptr || answer == nullptr || size != expected)
        return false;
    memcpy(result, static_cast<const uint8_t *>(answer) + offsetof(NorvuClientWsoapResponseResult, result),
           sizeof *result);
    return true;
}

} // namespace

// Handles the portal's answer to a signed-in user; for a guest it does nothing. Success is passed
// on to the page only once the own account is known: without it the account is requested, and
// LogicProcessSelfAccountData sends the status when it arrives. Failure is reported at once.
void LogicProcessPortalCommunicationStatus(uint8_t status, AppLogic *logic) {
    AppSignInState &s = logic->signIn;
    if (IsGuest(logic) || Cfg(logic) == nullptr)
        return;
    if (status != 1) {
        s.portalReachable = 0;
        SendPortalCommunicationStatus(logic, 0, 0);
        return;
    }
    s.portalReachable = 1;
    const std::string version = CurrentPortalVersion(logic);
    // 1 unless the version contains 2.0., 2.1., 2.2. or 2.3: "3.0.1" gives 1, "2.3.4" gives 0. It
    // is kept in the state because the status may be sent later, from the account handler.
    s.portalToken = !ContainsOldPortalVersion(version) && version.find("2.3") == std::string::npos ? 1 : 0;
    if (!s.selfAccountPresent) {
        ZET_LOG_INFO(gAppSignInCategory.Get(), "Initiating request for my account");
        const NorvuClientWsoapRequestHead request{19, 0};
        StartSoap(logic, &request, sizeof request, CurrentPortal(logic), CurrentUser(logic), CurrentPassword(logic),
                  AppLogicSetMyAccountData);
        ZET_LOG_DEBUG(gAppSignInCategory.Get(),
                      "Sending portal communication status (%d) with token = %d is delayed until enity id is retrieved",
                      1, s.portalToken);
        return;
    }
    ZET_LOG_INFO(gAppSignInCategory.Get(), "Starting cache for my contacts");
    logic->operations->portalCacheRequest(logic, kPortalCacheStart, kAppSignInEntityIdCache);
    SendPortalCommunicationStatus(logic, 1, s.portalToken);
}

void LogicProcessSelfAccountData(AppLogic *logic, const void *record, uint32_t size) {
    AppSignInState &s = logic->signIn;
    if (record == nullptr || size != APP_SIGNIN_SELF_ACCOUNT_SIZE)
        return;
    // Read before the flag is set below, to tell a first account from a refreshed one.
    const bool wasPresent = s.selfAccountPresent != 0;
    {
        ZetMutexGuard guard(&logic->lock);
        memcpy(s.selfAccount, record, sizeof s.selfAccount);
        s.selfAccountPresent = 1;
        // The entity id is the text at the start of the record. It is copied under the same lock
        // as the record, so the two always match for a reader.
        CopyText(logic->selfEntityId, reinterpret_cast<const char *>(s.selfAccount));
    }
    // The contacts cache is started for the first account alone; a refresh finds it running. While
    // a sign-in is in progress it is not started, as the user may be about to change.
    if (!wasPresent && logic->signInState.load() == APP_LOGIN_STATE_IDLE) {
        ZET_LOG_INFO(gAppSignInCategory.Get(), "Starting to cache my contacts");
        logic->operations->portalCacheRequest(logic, kPortalCacheStart, kAppSignInEntityIdCache);
    }
    ZET_LOG_INFO(gAppSignInCategory.Get(), "Saved my account data");
    // Makes up for the status that LogicProcessPortalCommunicationStatus held back while the
    // account was missing. If the portal has not answered, or has failed since, nothing is sent.
    if (s.portalReachable)
        SendPortalCommunicationStatus(logic, 1, s.portalToken);
}

// Completion of the account request. It leaves the state alone and posts the entity as an event,
// so that the account is changed on the event thread. On failure nothing is posted, and the status
// held back for the page is not sent.
void AppLogicSetMyAccountData(AppLogic *logic, uint32_t, const void *answer, uint32_t size) {
    uint32_t result = 0;
    if (!SoapResult(logic, answer, size, sizeof(NorvuClientWsoapResponseEntity), &result))
        return;
    if (result != kSoapSuccess) {
        ZET_LOG_WARNING(gAppSignInCategory.Get(), "SOAP request to self account data is failed");
        return;
    }
    const auto *entity = &static_cast<const NorvuClientWsoapResponseEntity *>(answer)->entity;
    if (!AppLogicSendEventSelfAccountDataNorvuClientThread(entity, sizeof *entity, logic))
        ZET_LOG_WARNING(gAppSignInCategory.Get(), "Failed to send self account data!");
}

void AppLogicGenerateAuthenticationTokenResponse(AppLogic *logic, uint32_t, const void *answer, uint32_t size) {
    uint32_t result = 0;
    if (!SoapResult(logic, answer, size, sizeof(NorvuClientWsoapResponseToken), &result))
        return;
    // Success and failure are both posted, reduced to one byte, since the event's handler has to
    // tell the page about an unreachable portal too. An answer of the wrong size posts nothing.
    const uint8_t status = result == kSoapSuccess ? 1 : 0;
    if (!AppLogicSendEventPortalCommunicationStatus(&status, sizeof status, logic))
        ZET_LOG_WARNING(gAppSignInCategory.Get(), "Failed to send generate auth token response!");
}

// Completion of the request made by LogicReconnectSignedInUser; it carries the reconnect over to
// the event thread.
void AppLogicLinkEndPointResponse(AppLogic *logic, uint32_t, const void *answer, uint32_t size) {
    uint32_t result = 0;
    if (!SoapResult(logic, answer, size, sizeof(NorvuClientWsoapResponseEntity), &result))
        return;
    const uint8_t status = result == kSoapSuccess ? 1 : 0;
    if (!AppLogicSendEventLinkEndPointStatus(&status, sizeof status, logic))
        ZET_LOG_WARNING(gAppSignInCategory.Get(), "Failed to send link end point response!");
}

void LogicProcessLinkEndPointStatus(AppLogic *logic) {
    // The request takes time, and a guest may have signed in meanwhile. Restarting now would
    // disturb the connection that guest's sign-in set up.
    if (IsGuest(logic)) {
        ZET_LOG_INFO(gAppSignInCategory.Get(),
                     "End point is linked after returning from guest - but state changed to guest login again!");
        return;
    }
    // Uses the restart and not the reset, so the preferred path stays where it was. If nothing
    // could be started, the page learns of it through the private event.
    if (LogicRestartEmcp(logic)) {
        ZET_LOG_INFO(gAppSignInCategory.Get(), "Restarted NM connection after End point is linked");
    } else {
        AppLogicSendOutEvent(logic, NORVU_CLIENT_PRIVATE_OUT_EVENT_EMCP_RESTART_FAILED, nullptr, 0);
        ZET_LOG_INFO(gAppSignInCategory.Get(), "Restarted NM connection after End point is linked failed");
    }
}

// ---- portal history ----

int32_t GetPortalHistory(AppLogic *logic, void *record, uint32_t size) {
    if (record == nullptr || size != sizeof(NorvuClientRequestPortalHistory))
        return 2;
    AppConfiguration *c = Cfg(logic);
    // Built in a zeroed copy and handed over whole, so unused entries are blank and do not show
    // what the caller's record held before. Without a store the answer is an empty history with
    // result 0.
    NorvuClientRequestPortalHistory history{};
    const uint32_t count = c != nullptr ? std::min(AppConfigurationGetPortalHistoryCount(c), kHistoryEntries) : 0;
    for (uint32_t i = 0; i < count; ++i)
        CopyText(history.portal[i], AppConfigurationCopyText(c, AppConfigurationGetPortalHistory, i).c_str());
    history.count = count;
    memcpy(record, &history, sizeof history);
    return 0;
}

int32_t SetPortalHistory(AppLogic *logic, const void *record, uint32_t size) {
    if (record == nullptr || size != sizeof(NorvuClientRequestPortalHistory))
        return 2;
    AppConfiguration *c = Cfg(logic);
    if (c == nullptr)
        return 1;
    NorvuClientRequestPortalHistory history;
    // Worked on as a copy, so the count that bounds the loop cannot change under it. A count above
    // 5 is cut, as the record has no more entries.
    memcpy(&history, record, sizeof history);
    AppConfigurationClearPortalHistory(c);
    for (uint32_t i = 0; i < std::min(history.count, kHistoryEntries); ++i)
        AppConfigurationAddPortalHistory(c, Field(history.portal[i]).c_str());
    return 0;
}

// Puts a portal and user at the head of the history, newest first, without duplicates and with at
// most five entries. With A, B, C, D, E stored, C gives C, A, B, D, E and a new F gives F, A, B,
// C, D. A record longer than the two texts is accepted and its tail ignored.
void LogicProcessUpdatePortalHistory(const void *record, uint32_t size, AppLogic *logic) {
    struct PortalAndUser {
        char portal[257];
        char user[128];
    };
    AppConfiguration *c = logic != nullptr ? Cfg(logic) : nullptr;
    if (record == nullptr || c == nullptr || size < sizeof(PortalAndUser)) {
        ZET_LOG_WARNING(gAppSignInCategory.Get(), "LogicProcessUpdatePortalHistory: Invalid paramaters");
        return;
    }
    PortalAndUser given;
    memcpy(&given, record, sizeof given);
    std::string portal = Field(given.portal);
    const size_t services = portal.find("/services");
    if (services != std::string::npos)
        portal.resize(services);
    // Cut to 391 characters before the comparison, so that it can equal a stored entry that was
    // cut in the same way.
    const std::string entry = ("portal=" + portal + "&un=" + Field(given.user)).substr(0, kHistoryEntrySize - 1);
    std::vector<std::string> old;
    for (uint32_t i = 0; i < AppConfigurationGetPortalHistoryCount(c); ++i)
        old.push_back(AppConfigurationCopyText(c, AppConfigurationGetPortalHistory, i));
    // Already at the head: the list would come out the same, so the store is not rewritten.
    if (!old.empty() && old[0] == entry)
        return;
    std::vector<std::string> list{entry};
    for (const std::string &e : old)
        if (e != entry && list.size() < kHistoryEntries)
            list.push_back(e);
    // The list is complete in memory before the store is cleared. In the loop the add stands left
    // of &&, so it runs for each entry even after an earlier one failed.
    bool written = AppConfigurationClearPortalHistory(c) != ZET_FALSE;
    for (const std::string &e : list)
        written = AppConfigurationAddPortalHistory(c, e.c_str()) && written;
    if (!written)
        ZET_LOG_WARNING(gAppSignInCategory.Get(), "Failed to update PortalHistory");
}

// ---- helper server ----

void OnHelperEvent(uint32_t type, AppLogic *logic, const void *parameter, uint32_t size) {
    switch (type) {
    case 0: {
        ZET_LOG_DEBUG(gAppSignInCategory.Get(), "Received browser signin - APP_HELPEREVENT_SIGNIN");
        const uint32_t loginState = logic->signInState.load();
        if (loginState != APP_LOGIN_STATE_IDLE) {
            ZET_LOG_INFO(gAppSignInCategory.Get(), "Received browser signin is ignored while user signin (state = %d) is in progress",
                         static_cast<int>(loginState));
            return;
        }
        if (parameter == nullptr || size != sizeof(NorvuClientInEventSignIn))
            return;
        // The sign-in state is held for the length of this call and given back right after, as
        // LogicSignIn does not wait for the portal. A failed sign-in therefore does not block the
        // next one.
        logic->signInState = APP_LOGIN_STATE_BROWSER_SIGNIN;
        LogicSignIn(logic, static_cast<const NorvuClientInEventSignIn *>(parameter), APP_SIGNIN_EXTERNAL);
        logic->signInState = APP_LOGIN_STATE_IDLE;
        return;
    }
    case 1:
        ZET_LOG_DEBUG(gAppSignInCategory.Get(), "Received APP_HELPEREVENT_CLIENT_LINK");
        // The link record has a fixed size of 386 bytes; one of another size is dropped without an
        // answer.
        if (parameter != nullptr && size == 386)
            AppLogicSendOutEvent(logic, NORVU_CLIENT_PRIVATE_OUT_EVENT_HELPER_SERVER_EVENT, parameter, size);
        return;
    case 2:
        ZET_LOG_DEBUG(gAppSignInCategory.Get(), "Received APP_HELPEREVENT_QUIT");
        AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_HELPER_SERVER_QUIT, nullptr, 0);
        return;
    case 3:
        ZET_LOG_DEBUG(gAppSignInCategory.Get(), "Received APP_HELPEREVENT_PING");
        return;
    case 4:
        ZET_LOG_DEBUG(gAppSignInCategory.Get(), "Received APP_HELPEREVENT_ECHO");
        return;
    default:
        ZET_LOG_WARNING(gAppSignInCategory.Get(), "Got an unhandled AppHelperEvent!");
        return;
    }
}

// ---- web proxy ----

ZetBool IsDestinationAddressInWebProxyExceptionList(const char *destination) {
    char list[APP_SYSTEM_PROXY_EXCEPTIONS_SIZE];
    if (Empty(destination) || GetSystemWebProxyExceptionList(list, sizeof list) == nullptr)
        return ZET_FALSE;
    const auto normalise = [](std::string text) {
        text = WithoutScheme(text);
        text.resize(std::min(text.size(), text.find('/')));
        for (char &ch : text)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        return text;
    };
    const std::string target = normalise(destination);
    const std::string entries = list;
    // Runs once more when start equals the size, which happens for an empty list or after a final
    // semicolon; the empty entry is skipped. After the last entry start is size + 1 and the loop
    // ends.
    for (size_t start = 0; start <= entries.size();) {
        size_t end = entries.find(';', start);
        if (end == std::string::npos)
            end = entries.size();
        const std::string entry = normalise(entries.substr(start, end - start));
        if (!entry.empty() && entry == target) {
            ZET_LOG_INFO(gAppSignInCategory.Get(),
                         "No webproxy is used for destination %s as it is present in configured exception list",
                         destination);
            return ZET_TRUE;
        }
        start = end + 1;
    }
    return ZET_FALSE;
}

// Works out from the settings how a destination is to be reached and fills both the proxy data and
// the discovery request. ZET_TRUE says that a way through a proxy is configured, not that an
// address is known: with automatic detection or a script alone the host stays blank and the
// request carries what is needed to find it. Both records are reset first, so they are defined on
// failure too.
ZetBool AppLogicGetWebProxy(AppLogic *logic, AppWpadWebProxyRequest *request, AppWpadWebProxy *data,
                            const char *destination) {
    *request = {};
    *data = {};
    AppConfiguration *c = Cfg(logic);
    if (Empty(destination) || c == nullptr)
        return ZET_FALSE;
    const uint32_t settings = AppConfigurationGetProxySettings(c);
    uint32_t mode = 0;
    std::string script;
    // This bit takes all sources from the application's own settings, otherwise they are the
    // system's. The sources can be combined: 0x20 + 0x200 + 0x800 = 0xA20 gives automatic
    // detection and the stored address together.
    if (settings & 0x20u) {
        if (settings & 0x200u)
            mode |= APP_WPAD_FLAG_AUTO_DETECT;
        if (settings & 0x400u) {
            mode |= APP_WPAD_FLAG_CONFIGURATION_URL;
            script = AppConfigurationCopyText(c, AppConfigurationGetWebProxyScriptUrl);
        }
        if (settings & 0x800u) {
            mode |= APP_WPAD_FLAG_MANUAL_PROXY;
            CopyText(data->proxyHost, AppConfigurationCopyText(c, AppConfigurationGetWebProxyAddress).c_str());
            CopyText(data->proxyPort, AppConfigurationCopyText(c, AppConfigurationGetWebProxyPort).c_str());
        }
    } else {
        char buffer[APP_SYSTEM_PROXY_TEXT_SIZE];
        if (settings & 0x40u)
            mode |= APP_WPAD_FLAG_AUTO_DETECT;
        if (settings & 0x80u) {
            mode |= APP_WPAD_FLAG_CONFIGURATION_URL;
            script = SystemWebProxyConfigScriptUrl(buffer, sizeof buffer);
        }
        // The exception list belongs to the system's proxy, so it is asked for the system's
        // address and not for the stored one. It removes the address alone; detection and script
        // remain in the mode.
        if ((settings & 0x100u) && !IsDestinationAddressInWebProxyExceptionList(destination)) {
            mode |= APP_WPAD_FLAG_MANUAL_PROXY;
            CopyText(data->proxyHost, SystemWebProxyAddress(buffer, sizeof buffer));
            CopyText(data->proxyPort, SystemWebProxyPort(buffer, sizeof buffer));
        }
    }
    if (mode != 0)
        data->kind = APP_WPAD_KIND_PROXY;
    // The stored user name and password are the fallback for when this call yields none.
    if (!AppWpadGetWebProxyUsernamePassword(data)) {
        CopyText(data->userName, AppConfigurationGetWebProxyUsername(c));
        CopyText(data->password, AppConfigurationGetWebProxyPassword(c));
    }
    // The script text ends with this function while the request lives on in the caller, so the
    // request has to hold its own copy.
    AppWpadInitWebProxyRequest(request, destination, script.c_str(), mode);
    return mode != 0 ? ZET_TRUE : ZET_FALSE;
}

// The short form for callers that need a host and port right now. On 0 neither buffer is written,
// so the result has to be looked at first.
uint32_t AppLogicGetWebProxy(AppLogic *logic, char *host, uint32_t hostSize, char *port, uint32_t portSize,
                             const char *destination) {
    {
        ZetMutexGuard guard(&logic->lock);
        // A proxy already held by the logic wins and is used for any destination. The lock is
        // given up before the settings are read below.
        if (logic->webProxyHost[0] != '\0') {
            CopyText(host, hostSize, logic->webProxyHost);
            CopyText(port, portSize, logic->webProxyPort);
            return 1;
        }
    }
    AppWpadWebProxyRequest request;
    AppWpadWebProxy data;
    // A configured detection or script without an address counts as no proxy here, since there
    // would be no host to return.
    const bool applies = AppLogicGetWebProxy(logic, &request, &data, destination) && data.proxyHost[0] != '\0';
    if (applies) {
        CopyText(host, hostSize, data.proxyHost);
        CopyText(port, portSize, data.proxyPort);
    }
    // data also holds the proxy password, which this function does not hand out; it is wiped
    // whether or not the proxy applies.
    memset(&data, 0, sizeof data);
    return applies ? 1 : 0;
}

// Answers in one byte whether proxy credentials are stored and would have a proxy to be used with.
// Without a store the answer is 0 and the result still 0.
int32_t GetWebProxySettings(AppLogic *logic, void *answer, uint32_t size) {
    if (answer == nullptr || size != 1) {
        ZET_LOG_ERROR(gAppSignInCategory.Get(), "GetWebProxySettings:Parameter size is invalid!");
        return 2;
    }
    AppConfiguration *c = Cfg(logic);
    uint8_t present = 0;
    if (c != nullptr) {
        const uint32_t settings = AppConfigurationGetProxySettings(c);
        const bool credentials =
            !Empty(AppConfigurationGetWebProxyUsername(c)) && !Empty(AppConfigurationGetWebProxyPassword(c));
        bool source = false;
        // Selects where the source is looked for, the system or the stored settings. In both,
        // automatic detection counts by its bit alone, while script and address count only with a
        // text behind them, the address with its port as well.
        if (settings & 0x10u) {
            char a[APP_SYSTEM_PROXY_TEXT_SIZE], b[APP_SYSTEM_PROXY_TEXT_SIZE];
            source = (settings & 0x40u) ||
                     ((settings & 0x80u) && !Empty(SystemWebProxyConfigScriptUrl(a, sizeof a))) ||
                     ((settings & 0x100u) && !Empty(SystemWebProxyAddress(a, sizeof a)) &&
                      !Empty(SystemWebProxyPort(b, sizeof b)));
        } else {
            const auto set = [c](const char *(*getter)(AppConfiguration *)) {
                return !AppConfigurationCopyText(c, getter).empty();
            };
            source = (settings & 0x200u) || ((settings & 0x400u) && set(AppConfigurationGetWebProxyScriptUrl)) ||
                     ((settings & 0x800u) && set(AppConfigurationGetWebProxyAddress) &&
                      set(AppConfigurationGetWebProxyPort));
        }
        // All three parts are needed. Settings of 0x208 with user name and password give 1;
        // without the password, or without bit 0x8, they give 0.
        present = (settings & 0x8u) && credentials && source ? 1 : 0;
    }
    *static_cast<uint8_t *>(answer) = present;
    return 0;
}

int32_t GetSecureConnection(void *answer, AppLogic *logic, uint32_t size) {
    if (answer == nullptr || size != sizeof(NorvuClientRequestSecureConnection))
        return 2;
    if (Cfg(logic) == nullptr)
        return 1;
    NorvuClientRequestSecureConnection out{};
    {
        // The mirrored flag is read because the current sign-in record behind CurrentSecured
        // changes on the event thread without this lock.
        ZetMutexGuard guard(&logic->lock);
        out.secured = logic->signIn.securedMirror;
    }
    CopyText(out.accountWithoutCertificate, Setting(logic, AppConfigurationGetAccountWithoutCertificate).c_str());
    memcpy(answer, &out, sizeof out);
    return 0;
}

// ---- accessors ----

void AppSignInRefreshCurrent(AppLogic *logic) {
    // For changes made to the settings outside LogicSignIn, which the mirror would otherwise miss
    // until the next sign-in.
    if (Cfg(logic) != nullptr)
        Mirror(logic);
}
void AppSignInGetCurrentServerAddress(AppLogic *logic, char *out, uint32_t size) {
    CopyText(out, size, Cfg(logic) != nullptr ? CurrentServerAddress(logic).c_str() : "");
}
void AppSignInGetCurrentIdentity(AppLogic *logic, char *out, uint32_t size) {
    CopyText(out, size, Cfg(logic) != nullptr ? CurrentIdentity(logic).c_str() : "");
}
uint32_t AppSignInGetCurrentSecured(AppLogic *logic) { return Cfg(logic) != nullptr ? CurrentSecured(logic) : 0; }

void AppSignInGetRelayProxy(AppLogic *logic, char *address, uint32_t addressSize, char *port, uint32_t portSize) {
    // A guest's proxy comes from the sign-in record, so it can be given without a settings store;
    // the stored lists need one. A reverse proxy is not a relay and leaves both texts empty.
    const ProxyChoice proxy = IsGuest(logic) || Cfg(logic) != nullptr ? ChooseProxy(logic) : ProxyChoice{};
    const bool relay = proxy.kind == APP_EMCP_PROXY_RELAY;
    CopyText(address, addressSize, relay ? proxy.address.c_str() : "");
    CopyText(port, portSize, relay ? proxy.port.c_str() : "");
}

void AppLogicGetPortalAddress(AppLogic *logic, char *out, uint32_t size) {
    ZetMutexGuard guard(&logic->lock);
    CopyText(out, size, logic->portalAddress);
}

// Reads the mirror, not the sign-in record, so one lock gives a consistent set of texts. Without a
// guest the structure is left as it was, and the caller has to check the result.
ZetBool AppSignInGetGuest(AppLogic *logic, AppSignInGuest *guest) {
    ZetMutexGuard guard(&logic->lock);
    if (!logic->guestMirror)
        return ZET_FALSE;
    CopyText(guest->userName, logic->userName);
    CopyText(guest->portalAddress, logic->portalAddress);
    CopyText(guest->serverAddress, logic->guestServerAddress);
    CopyText(guest->serverPort, logic->guestServerPort);
    return ZET_TRUE;
}

void AppLogicGetPassword(AppLogic *logic, char *out, uint32_t size) {
    ZetMutexGuard guard(&logic->lock);
    CopyText(out, size, logic->password);
}

// A missing account is no error: the record is zeroed and the result is 0, so a caller recognises
// it by the blank entity id at the start. 2 is for a wrong size or a null record.
uint32_t AppLogicGetSelfAccountData(AppLogic *logic, void *out, uint32_t size) {
    if (out == nullptr || size != APP_SIGNIN_SELF_ACCOUNT_SIZE)
        return 2;
    ZetMutexGuard guard(&logic->lock);
    if (logic->signIn.selfAccountPresent)
        memcpy(out, logic->signIn.selfAccount, size);
    else
        memset(out, 0, size);
    return 0;
}

// ---- the event machine's handlers ----

void AppSignInOnEmcpEvent(AppLogic *logic, AppLogicEvent *event) {
    OnEmcpEvent(event->type, logic, event->parameter, event->size);
}

void AppSignInOnHelperEvent(AppLogic *logic, AppLogicEvent *event) {
    OnHelperEvent(event->type, logic, event->parameter, event->size);
}

// The null record makes LogicSignIn repeat the previous sign-in, and the internal kind makes it
// restart a connection that is not registered.
void AppSignInOnRetrySignIn(AppLogic *logic, AppLogicEvent *) { LogicSignIn(logic, nullptr, APP_SIGNIN_INTERNAL); }

void AppSignInOnSelfAccountData(AppLogic *logic, AppLogicEvent *event) {
    LogicProcessSelfAccountData(logic, event->parameter, event->size);
}

void AppSignInOnUserSignedIn(AppLogic *logic, AppLogicEvent *event) {
    // The size is checked because LogicSignIn copies the whole record and reads its fixed arrays
    // without testing again.
    if (event->parameter != nullptr && event->size == sizeof(NorvuClientInEventSignIn))
        LogicSignIn(logic, static_cast<const NorvuClientInEventSignIn *>(event->parameter), APP_SIGNIN_APPLICATION);
}

void AppSignInOnUserSignedOut(AppLogic *logic, AppLogicEvent *) { LogicSignOff(logic, ZET_FALSE); }

void AppSignInOnUpdatePortalHistory(AppLogic *logic, AppLogicEvent *event) {
    LogicProcessUpdatePortalHistory(event->parameter, event->size, logic);
}

void AppSignInOnPortalCommunicationStatus(AppLogic *logic, AppLogicEvent *event) {
    if (event->parameter != nullptr && event->size >= 1)
        LogicProcessPortalCommunicationStatus(*static_cast<const uint8_t *>(event->parameter), logic);
}

void AppSignInOnLinkEndPointStatus(AppLogic *logic, AppLogicEvent *) { LogicProcessLinkEndPointStatus(logic); }

// Returns ZET_TRUE for each of the four types, even when the record is missing or has the wrong
// size: the event is then dropped, but it is still this code's event.
ZetBool AppSignInOnGuiEvent(AppLogic *logic, const AppLogicEvent *event) {
    switch (event->type) {
    case NORVU_CLIENT_IN_EVENT_SIGN_IN:
        if (event->parameter != nullptr && event->size == sizeof(NorvuClientInEventSignIn))
            LogicSignIn(logic, static_cast<const NorvuClientInEventSignIn *>(event->parameter),
                        APP_SIGNIN_APPLICATION);
        return ZET_TRUE;
    case NORVU_CLIENT_IN_EVENT_LOGIN:
        if (event->parameter != nullptr && event->size == sizeof(NorvuClientInEventLogin))
            OnGuiLogIn(logic, static_cast<const NorvuClientInEventLogin *>(event->parameter));
        return ZET_TRUE;
    case NORVU_CLIENT_IN_EVENT_SIGNOFF:
        LogicSignOff(logic, ZET_FALSE);
        // LogicSignOff does not touch the login state. Setting it back here lets a new login
        // through when one was still under way, and it happens before the page hears that it is
        // signed out.
        logic->signInState = APP_LOGIN_STATE_IDLE;
        SendSignedOut(logic, 1, 0);
        return ZET_TRUE;
    case NORVU_CLIENT_IN_EVENT_ROOM_LINK:
        if (event->parameter != nullptr && event->size == sizeof(NorvuClientInEventRoomLink))
            OnGuiRoomLink(logic, static_cast<const NorvuClientInEventRoomLink *>(event->parameter));
        return ZET_TRUE;
    default:
        return ZET_FALSE;
    }
}

// Answers the requests that belong to sign-in. The return value says whether the request was one
// of them, and *result, which is written only in that case, says how it went.
ZetBool AppSignInOnRequest(AppLogic *logic, uint32_t request, void *record, uint32_t size, int32_t *result) {
    switch (request) {
    case NORVU_CLIENT_REQUEST_GET_PORTAL_HISTORY:
        *result = GetPortalHistory(logic, record, size);
        return ZET_TRUE;
    case NORVU_CLIENT_REQUEST_SET_PORTAL_HISTORY:
        *result = SetPortalHistory(logic, record, size);
        return ZET_TRUE;
    case NORVU_CLIENT_REQUEST_GET_LANGUAGE:
        if (record == nullptr || size != sizeof(uint32_t)) {
            *result = 2;
        } else {
            // Takes the logic's lock for the index, so the request can be answered while another
            // thread changes it.
            ZetMutexGuard guard(&logic->lock);
            memcpy(record, &logic->signIn.languageIndex, sizeof(uint32_t));
            *result = 0;
        }
        return ZET_TRUE;
    case NORVU_CLIENT_REQUEST_GET_SECURE_CONNECTION:
        *result = GetSecureConnection(record, logic, size);
        return ZET_TRUE;
    default:
        return ZET_FALSE;
    }
}

void AppSignInOnGuiSource(AppLogic *logic, AppLogicEvent *event) { OnGuiEvent(logic, event); }
