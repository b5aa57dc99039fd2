// The sign-in road and its reports. Runs on the job thread of request type 8;
// meets the application logic through the state and wait words, the sign-in
// semaphore, posted events and out-events.
#include "app/NorvuClientSoapLogin.h"

#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "Os/ZetNamedLogCategory.h"
#include "app/NorvuClient.h"
#include "app/NorvuClientSoap.h"

namespace {

ZetNamedLogCategory gNorvuClientSoapLoginCategory("AppWsoapClient");

// ZetTime values here count nanoseconds, so `60 * kNorvuClientSoapLoginSecond` is 60,000,000,000.
// A bare 60 given as a timeout would end the wait almost at once.
constexpr ZetTime kNorvuClientSoapLoginSecond = 1000000000LL;
constexpr char kUserService[] = "NorvuPortalUserService";

// Plain globals without a lock, read on the job thread in LoginWaitForLinking. Set them before a
// road starts waiting.
NorvuClientSoapWaitHook gWaitHook = nullptr;
void *gWaitHookContext = nullptr;

// The array size comes from the argument's type, so a pointer does not compile here and needs
// CopyInto. Longer text is cut and the result is still terminated: a field of 128 keeps at most
// 127 bytes. `text` must not be null.
template <size_t n> void NorvuClientSoapLoginCopy(char (&field)[n], const char *text) {
    const size_t length = strnlen(text, n - 1);
    memcpy(field, text, length);
    field[length] = '\0';
}
// The same cut-and-terminate rule for fields passed as pointer and size. `size` must be at least
// 1, because `size - 1` would wrap round for 0.
void CopyInto(char *field, size_t size, const std::string &text) {
    const size_t length = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(field, text.data(), length);
    field[length] = '\0';
}

bool StartsWithNoCase(const char *text, const char *prefix) { return strncasecmp(text, prefix, strlen(prefix)) == 0; }

// The state word moves on only while the application logic has not abandoned the road.
bool NorvuClientSoapLoginSetState(AppLogic *logic, uint32_t state) {
    uint32_t current = logic->signInState.load();
    // A failed exchange reloads `current`, so a 0 written by the application logic between the
    // load and the exchange ends the loop. A plain store would overwrite that 0 and the abandoned
    // road would carry on.
    while (current != 0)
        if (logic->signInState.compare_exchange_weak(current, state))
            return true;
    return false;
}
// State 0 means the application logic gave the road up. The roads poll this after their blocking
// requests, since a request already under way is not interrupted from here.
bool Abandoned(AppLogic *logic) { return logic->signInState.load() == 0; }

// Any path word other than the proxy one, "none" included, is logged as "Direct".
const char *PathName() {
    return NorvuClientSoapGetConnectionPath() == NORVU_CLIENT_SOAP_PATH_PROXY ? "Web Proxy" : "Direct";
}

void SendLogin(AppLogic *logic, uint32_t error, const char *portal, const char *userName) {
    NorvuClientOutEventLogin event{};
    event.error = error;
    NorvuClientSoapLoginCopy(event.portalUri, portal);
    NorvuClientSoapLoginCopy(event.userName, userName);
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_LOGIN, &event, sizeof event);
}

// Splits "host[:port]" (a bracketed host keeps its brackets); `fallback` when no port.
void SplitHostPort(const std::string &address, std::string *host, std::string *port, const char *fallback) {
    // npos stands for "no port": substr(0, npos) then yields the whole text as host.
    // "[fe80::1]:5061" gives host "[fe80::1]" and port "5061". An IPv6 host must come with
    // brackets, as unbracketed text is split at its first colon.
    size_t colon = std::string::npos;
    if (!address.empty() && address[0] == '[') {
        const size_t close = address.find(']');
        // The colon counts as a port separator just when it directly follows the closing bracket.
        // The size test keeps the index in range for text that ends with the bracket.
        if (close != std::string::npos && close + 1 < address.size() && address[close + 1] == ':')
            colon = close + 1;
    } else {
        colon = address.find(':');
    }
    *host = address.substr(0, colon);
    *port = colon != std::string::npos ? address.substr(colon + 1) : std::string();
    // Covers both a missing port and an empty one: "host" and "host:" get the fallback alike.
    if (port->empty())
        *port = fallback;
}

} // namespace

// Two colons and no closing bracket mean a bare IPv6 address. "fe80::1" passes, "host:8080" has
// one colon and fails, "[::1]:80" is already bracketed and fails. Pass the text after the scheme,
// because the colon of "http:" would be counted too.
ZetBool NorvuClientSoapIsIpv6Address(const char *text) {
    const char *first = strchr(text, ':');
    return first != nullptr && strchr(first + 1, ':') != nullptr && strchr(text, ']') == nullptr ? ZET_TRUE
                                                                                                : ZET_FALSE;
}

ZetBool NorvuClientSoapNormalisePortal(char (&portal)[257]) {
    std::string address(portal);
    // An address without a scheme is taken as http. The cut to 249 applies to this case alone; the
    // final limit of 256 characters comes from CopyInto below.
    if (address.find("//") == std::string::npos)
        address = ("http://" + address).substr(0, 249);
    const bool https = StartsWithNoCase(address.c_str(), "https");
    const size_t rest = address.find("//") + 2;
    if (NorvuClientSoapIsIpv6Address(address.c_str() + rest)) {
        const std::string corrected = address.substr(0, rest) + "[" + address.substr(rest) + "]";
        ZET_LOG_DEBUG(gNorvuClientSoapLoginCategory.Get(),
                      "Sign-in to portal - IP V6 address is corrected from %s to %s", address.c_str(),
                      corrected.c_str());
        address = corrected;
    }
    // The slash comes first so that "services/" starts its own path segment. An address that
    // already contains "services/" gets no second one.
    if (address.back() != '/')
        address += '/';
    if (address.find("services/") == std::string::npos)
        address += "services/";
    CopyInto(portal, sizeof portal, address);
    return https ? ZET_TRUE : ZET_FALSE;
}

// Changes the scheme alone; host, port and path stay. The match is case-sensitive. On ZET_FALSE
// the address is untouched, so callers can go on using it.
ZetBool NorvuClientSoapSwitchToHttps(char (&address)[257]) {
    if (strncmp(address, "http://", 7) != 0)
        return ZET_FALSE;
    const std::string https = std::string("https://") + (address + 7);
    // The https form is one character longer. An http address of 256 characters would become 257
    // and lose its terminator's place, so it is refused rather than cut.
    if (https.size() >= sizeof address)
        return ZET_FALSE;
    CopyInto(address, sizeof address, https);
    return ZET_TRUE;
}

ZetBool NorvuClientSoapGetRedirectPortal(const char *address, const char *location, char (&out)[257]) {
    static constexpr char kServices[] = "/services/";
    if (strncmp(address, "http://", 7) != 0 || strncmp(location, "https://", 8) != 0)
        return ZET_FALSE;
    const char *services = strstr(location, kServices);
    if (services == nullptr)
        return ZET_FALSE;
    // The cut falls right after "/services/", ten characters, so the service name at the end of
    // the location is dropped. What remains has the shape that NorvuClientSoapNormalisePortal
    // gives, and the comparison below depends on that.
    const std::string portal(location, services + sizeof kServices - 1);
    // Only the same address may move from http to https.
    if (portal.size() >= sizeof out || portal != std::string("https://") + (address + 7))
        return ZET_FALSE;
    CopyInto(out, sizeof out, portal);
    return ZET_TRUE;
}

// Splits the manager address of the log-in answer. "nm@host:5061;transport=tls" gives identity
// "nm", host "host", port "5061" and TLS 1. Fields for which the answer holds nothing are not
// written, so the caller must pass a zeroed record.
void NorvuClientSoapFillManager(NorvuClientSoapSignIn *record, const AppWsoapLogInJob *body) {
    std::string address(body->managerAddress);
    if (!address.empty()) {
        // Without an '@' the whole text is still parsed as the host part, and the identity stays
        // empty.
        if (const size_t at = address.find('@'); at != std::string::npos) {
            CopyInto(record->managerIdentity, sizeof record->managerIdentity, address.substr(0, at));
            address = address.substr(at + 1);
        } else {
            ZET_LOG_INFO(gNorvuClientSoapLoginCategory.Get(), "Sign In Response: NM ID is unknown:<%s>",
                         body->managerAddress);
        }
        std::vector<std::string> tokens;
        size_t start = 0;
        // `start` may equal the size after a trailing separator; the search then finds nothing,
        // the token is empty and the loop ends. Empty tokens are skipped, so two separators in a
        // row count as one.
        while (start <= address.size()) {
            const size_t end = address.find_first_of("=&;? ", start);
            const std::string token = address.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!token.empty())
                tokens.push_back(token);
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        std::string host, port;
        // An address such as "nm@" leaves no token at all. The host is then empty and the port is
        // the default.
        SplitHostPort(tokens.empty() ? std::string() : tokens[0], &host, &port, NORVU_CLIENT_SOAP_MANAGER_PORT);
        CopyInto(record->managerHost, sizeof record->managerHost, host);
        CopyInto(record->managerPort, sizeof record->managerPort, port);
        // Position matters: TLS is recognised when "transport" and "tls" are the two tokens right
        // after the host. With another parameter between them the flag is 0.
        record->managerTls = tokens.size() >= 3 && tokens[1] == "transport" && tokens[2] == "tls" ? 1 : 0;
    } else {
        // No manager address in the answer: the portal's own host serves as the manager, taken
        // from after "://" to the first slash, with the default port and the TLS flag left as the
        // caller set it.
        std::string portal(body->portal);
        if (const size_t scheme = portal.find("://"); scheme != std::string::npos)
            portal = portal.substr(scheme + 3);
        CopyInto(record->managerHost, sizeof record->managerHost, portal.substr(0, portal.find('/')));
        NorvuClientSoapLoginCopy(record->managerPort, NORVU_CLIENT_SOAP_MANAGER_PORT);
    }
    std::string host, port;
    // Type 1 fills the relay fields and type 2 the reverse fields. For other values the proxy
    // fields, `proxyKind` and `namedProxy` are left untouched.
    if (body->proxyType == 1) {
        SplitHostPort(body->relayProxyAddress, &host, &port, NORVU_CLIENT_SOAP_PROXY_PORT);
        CopyInto(record->relayProxyHost, 128, host);
        CopyInto(record->relayProxyPort, sizeof record->relayProxyPort, port);
    } else if (body->proxyType == 2) {
        std::string reverse(body->reverseProxyAddress);
        if (strcasestr(reverse.c_str(), "https") != nullptr && StartsWithNoCase(reverse.c_str(), "https://"))
            reverse = reverse.substr(8);
        else if (strcasestr(reverse.c_str(), "http") != nullptr && StartsWithNoCase(reverse.c_str(), "http://"))
            reverse = reverse.substr(7);
        SplitHostPort(reverse, &host, &port, NORVU_CLIENT_SOAP_PROXY_PORT);
        CopyInto(record->reverseProxyHost, 128, host);
        CopyInto(record->reverseProxyPort, sizeof record->reverseProxyPort, port);
    }
    if (body->proxyType == 1 || body->proxyType == 2) {
        record->proxyKind = body->proxyType;
        record->namedProxy = 1;
    }
}

uint32_t NorvuClientSoapLogIn(AppWsoapClientParams *params, AppWsoapLogInJob *body, const char *portalVersion) {
    // An empty version and versions containing "2.1." or "2.2." give false; "2.0.4" or "3.0.1"
    // give true. This set differs from the one that selects "v1_1" in the sign-in road, where
    // 2.2.x counts as new, so the two tests cannot be merged.
    const bool typed = portalVersion[0] != '\0' && strstr(portalVersion, "2.1.") == nullptr &&
                       strstr(portalVersion, "2.2.") == nullptr;
    return AppWsoapLogIn(params, body, typed ? ZET_TRUE : ZET_FALSE);
}

// The roads send step 0 when they move the portal from http to https and step 1 when they follow a
// redirect.
void NorvuClientSoapSendLoginProgress(uint32_t step, AppLogic *logic) {
    AppLogicSendOutEvent(logic, NORVU_CLIENT_PRIVATE_OUT_EVENT_PORTAL_REQUEST_STATUS, &step, sizeof step);
}

void NorvuClientSoapSendGuestLinkEvent(AppLogic *logic, uint32_t state, const char *portal, uint32_t error) {
    NorvuClientOutEventGuestLink event{};
    event.state = state;
    event.error = error;
    NorvuClientSoapLoginCopy(event.portal, portal);
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_GUEST_LINK, &event, sizeof event);
}

// Sends the linked event first and then exactly one of signed-in or signed-out. `result` and
// `linked` together choose which; `error` is just what the events carry. A result of 0 without a
// link therefore still reports signed out.
void LoginReportLinkResult(AppLogic *logic, uint32_t result, uint32_t error, ZetBool linked, ZetBool guest) {
    const NorvuClientOutEventLinked link{error};
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_LINKED, &link, sizeof link);
    if (result == 0 && linked) {
        AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_SIGNED_IN, nullptr, 0);
        return;
    }
    const NorvuClientOutEventSignedOut out{0, error, guest ? 1u : 0u};
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_SIGNED_OUT, &out, sizeof out);
}

// The portal enters the history after a complete sign-in and not before. A post that fails is
// logged and does not change the outcome.
void LoginReportSignedInPortalAccount(const char *userName, AppLogic *logic, const char *portal, uint32_t result,
                                      ZetBool linked) {
    if (result != 0 || !linked)
        return;
    // The entry travels as raw bytes with its size: 257 + 128 = 385, without padding since both
    // members are char arrays. Changing the order or a size changes what the receiver reads.
    struct {
        char portal[257];
        char userName[128];
    } entry{};
    NorvuClientSoapLoginCopy(entry.portal, portal);
    NorvuClientSoapLoginCopy(entry.userName, userName);
    if (!AppLogicSendEventUpdatePortalHistory(&entry, sizeof entry, logic))
        ZET_LOG_WARNING(gNorvuClientSoapLoginCategory.Get(), "Failed to send portal account!");
}

// Links this endpoint to the account and posts the sign-in record to the application logic. A
// non-zero `guestId` takes the guest operation, 0 the one for regular users. Returns 0, the
// request's error or NORVU_CLIENT_SOAP_ABANDONED. Success means the portal accepted the link;
// whether the manager connection comes up is found out by LoginWaitForLinking.
uint32_t LoginLinkEndPointAndReportSuccess(AppLogic *logic, AppWsoapClientParams *params, AppWsoapLogInJob *body,
                                           const char *portalVersion, uint32_t guestId) {
    NorvuClientSoapSignIn record{};
    // Runs on the freshly zeroed record, as it leaves out fields for which the log-in answer has
    // nothing.
    NorvuClientSoapFillManager(&record, body);
    NorvuClientSoapLoginCopy(record.clientExternalIp, body->clientExternalIp);
    NorvuClientSoapLoginCopy(record.portal, body->portal);
    NorvuClientSoapLoginCopy(record.userName, body->userName);
    NorvuClientSoapLoginCopy(record.accessKey, body->portalAccessKey);
    NorvuClientSoapLoginCopy(record.locationTag, body->locationTag);
    NorvuClientSoapLoginCopy(record.portalVersion, portalVersion);
    record.one5293 = record.one5294 = 1;
    char endpoint[129];
    AppLogicGetEndpointId(logic, endpoint, sizeof endpoint);
    // Entering state 8 doubles as the check for an abandoned road, so no link request goes out
    // after the user gave up.
    if (!NorvuClientSoapLoginSetState(logic, 8))
        return NORVU_CLIENT_SOAP_ABANDONED;
    uint32_t result = 0;
    if (guestId != 0) {
        AppWsoapGuestLinkJob link{};
        link.guestId = guestId;
        NorvuClientSoapLoginCopy(link.endpointId, endpoint);
        const uint32_t operation = AppWsoapLinkEndpointGuest(params, &link);
        // The guest operation can come back with 0 while the HTTP status or the result code tells
        // of a failure, so the three are folded into one error. The regular branch below uses the
        // operation's return value directly.
        result = NorvuClientPrivateMapSoapError(operation, link.head.httpStatus, link.resultCode);
        record.guest = 1;
        if (result != 0)
            return result;
    } else {
        AppWsoapLinkEndpointJob link{};
        NorvuClientSoapLoginCopy(link.endpointId, endpoint);
        link.clientType = body->clientType;
        result = AppWsoapLinkEndpoint(params, &link);
        if (result != 0)
            return result;
        NorvuClientPortalEntity entity;
        NorvuClientSoapCopyEntity(&entity, &link.entity);
        // The account data is posted before the signed-in record. Losing it is logged, and the
        // sign-in goes on.
        if (!AppLogicSendEventSelfAccountDataNorvuClientThread(&entity, sizeof entity, logic))
            ZET_LOG_WARNING(gNorvuClientSoapLoginCategory.Get(), "AppWsoapLinkEndpoint for regular user: "
                                             "AppLogicSendEventSelfAccountDataNorvuClientThread() returned error!");
        ZET_LOG_DEBUG(gNorvuClientSoapLoginCategory.Get(), "EntityID of linked user is %s", link.entity.entityId);
    }
    // The request above blocks, so the state is checked again. Without this, an abandoned log-in
    // would still post its signed-in record.
    if (Abandoned(logic))
        return NORVU_CLIENT_SOAP_ABANDONED;
    AppLogicSendEventSignedInNorvuClientThread(&record, sizeof record, logic);
    return result;
}

void NorvuClientSoapSetWaitHook(NorvuClientSoapWaitHook hook, void *context) {
    gWaitHook = hook;
    gWaitHookContext = context;
}

// Waits for `managerStatus` to reach 2, in up to two phases: state 7 until there is some progress,
// then state 10 while the status is 1. Returns ZET_TRUE for status 2 alone. ZET_FALSE with
// `abandoned` clear means the link did not come up in time. `waitFirst` forces the first phase
// even when the status already reads 1 or 2.
ZetBool LoginWaitForLinking(AppLogic *logic, ZetBool *abandoned, ZetBool waitFirst) {
    // One wait: false with `abandoned` set when the application logic gave the log-in up.
    const auto wait = [&](uint32_t state, ZetTime timeout) {
        // When the state is already 0 the wait does not start. The sign-out is posted here and
        // `abandoned` keeps its ZET_FALSE.
        if (!NorvuClientSoapLoginSetState(logic, state)) {
            AppLogicSendEventSignedOutNorvuClientThread(logic);
            return false;
        }
        // The word is set to 1 before blocking, and the other side writes 2 to give the log-in up.
        // The hook runs after this, so it already finds the road marked as waiting.
        logic->waitWord = 1;
        if (gWaitHook != nullptr)
            gWaitHook(logic, state, gWaitHookContext);
        // The return value is not needed: after a signal and after a time-out alike, `waitWord`
        // and `managerStatus` say what happened.
        ZetSemaphoreWait(&logic->signInSignal, timeout);
        if (logic->waitWord.load() == 2) {
            *abandoned = ZET_TRUE;
            if (Abandoned(logic))
                AppLogicSendEventSignedOutNorvuClientThread(logic);
            return false;
        }
        logic->waitWord = 0;
        if (Abandoned(logic))
            AppLogicSendEventSignedOutNorvuClientThread(logic);
        return true;
    };
    *abandoned = ZET_FALSE;
    bool waited = false;
    uint32_t status = logic->managerStatus.load();
    // A status of 1 or 2 means the manager connection is already on its way or up, so the first
    // phase would be lost time.
    if (waitFirst || (status != 1 && status != 2)) {
        if (!wait(7, 60 * kNorvuClientSoapLoginSecond))
            return ZET_FALSE;
        waited = true;
        status = logic->managerStatus.load();
    } else {
        ZET_LOG_INFO(gNorvuClientSoapLoginCategory.Get(),
                     "Login Wait For Linking did not wait because end point status is %d", static_cast<int>(status));
    }
    if (status == 1) {
        // The second phase gets 30 seconds after a first wait and 60 when that was skipped. The
        // longest total is therefore 60 + 30 = 90 seconds.
        if (!wait(10, (waited ? 30 : 60) * kNorvuClientSoapLoginSecond))
            return ZET_FALSE;
        status = logic->managerStatus.load();
    }
    // Also reached with a status other than 1 after the first phase, for example when its 60
    // seconds passed without progress.
    if (status != 2)
        return ZET_FALSE;
    ZET_LOG_DEBUG(gNorvuClientSoapLoginCategory.Get(), "WSOAP_LOGIN:  LoginWaitForLinking got  _ACTIVE");
    return ZET_TRUE;
}

namespace {

// The road's moving parts: the address, whether it is https, and the password's way.
struct Road {
    AppLogic *logic;
    AppWsoapClientParams *params;
    AppWsoapLogInJob *body;
    bool https = false;
    bool switched = false; // the one move from http to https is spent
    // Tells whether the last Connect carried the password, which decides if a 401 is worth a
    // second try.
    bool withPassword = false;
    // Once set it stays set, even if the state word changes afterwards.
    bool abandoned = false;

    bool Connect(bool password) {
        // Works on a copy because the call below receives the same params that own this text.
        // Taking the path from the params also keeps a "v1_1/" prefix through later reconnects.
        char service[sizeof params->servicePath];
        NorvuClientSoapLoginCopy(service, params->servicePath);
        withPassword = password;
        ZET_LOG_INFO(gNorvuClientSoapLoginCategory.Get(),
                     password ? "Sending login request from User %s to Portal %s using path = %s with password"
                              : "Sending login request from User %s to Portal %s using path = %s without password",
                     body->userName, body->portal, PathName());
        return AppWsoapClientParamsSetConnection(params, body->portal, service, body->userName,
                                                 password ? body->password : "") != ZET_FALSE;
    }
    // The password goes only over https, unless the setting allows http: a plain-http
    // portal moves to https first, once.
    bool CarryPassword() {
        // With https, or with the setting at 1, the connection is made at once. With http and the
        // setting at 0 the address moves to https first. If that cannot be done the result is
        // false and the password has not been sent.
        if (!https && logic->passwordOverHttp.load() == 0) {
            if (switched || !NorvuClientSoapSwitchToHttps(body->portal))
                return false;
            switched = https = true;
            NorvuClientSoapSendLoginProgress(0, logic);
        }
        return Connect(true);
    }
    // Through the web proxy a failure is tried once more directly.
    template <class Send> uint32_t Direct(uint32_t result, Send send) {
        // A result of 0, or a road that was direct from the start, comes back unchanged without a
        // second request. Otherwise the proxy is taken out of the params and `send` runs again.
        // The module's connection path is left to the caller, who changes it after a success.
        if (result == 0 || NorvuClientSoapGetConnectionPath() != NORVU_CLIENT_SOAP_PATH_PROXY)
            return result;
        AppWsoapClientParamsSetWebProxy(params, nullptr, nullptr, nullptr, nullptr);
        return send();
    }
    bool Stop() {
        abandoned = abandoned || Abandoned(logic);
        return abandoned;
    }
};

} // namespace

// Signs a regular user in: portal version, log-in, endpoint link, wait for the manager. The steps
// sit in a lambda so that an early return leaves just the steps, and the report and state reset at
// the end still run. `body->portal` is changed in place on the way and holds the address in use.
void NorvuClientSoapLoginRoad(AppLogic *logic, AppWsoapClientParams *params, AppWsoapLogInJob *body) {
    // Shared with the guest road, so the two cannot run at the same time and fight over the state
    // and wait words. It is held through the linking wait as well.
    ZetMutexGuard one(&logic->roadLock);
    Road road{logic, params, body};
    ZET_LOG_DEBUG(gNorvuClientSoapLoginCategory.Get(), "Sending LogIn request");
    road.https = NorvuClientSoapNormalisePortal(body->portal) != ZET_FALSE;
    // Starts as the name the user typed and becomes the portal's full user name after log-in.
    char reportedUser[128];
    NorvuClientSoapLoginCopy(reportedUser, body->userName);
    uint32_t result = 0;
    bool linked = false;
    bool waitAbandoned = false;
    // The direct retry drops the proxy from the params; a 407 still names it.
    char proxyAddress[sizeof params->webProxyAddress];
    NorvuClientSoapLoginCopy(proxyAddress, params->webProxyAddress);
    // A 407 comes from the proxy, so that report names the proxy instead of the portal. Once the
    // path has changed to direct, the portal is named again.
    const auto portalForReport = [&](uint32_t error) {
        return NorvuClientSoapGetConnectionPath() == NORVU_CLIENT_SOAP_PATH_PROXY && error == 407
                   ? static_cast<const char *>(proxyAddress)
                   : static_cast<const char *>(body->portal);
    };
    AppWsoapPortalVersionJob version{};
    [&] {
        // Over https the password goes along from the first request. Over http the portal is first
        // asked without it.
        if (!road.Connect(road.https))
            return void(result = APP_WSOAP_LOCAL_FAILURE);
        // The portal's version proves the address, the scheme and the credentials.
        const auto askVersion = [&] {
            NorvuClientSoapLoginSetState(logic, 2);
            // Clears the previous answer, so that a retry cannot read an old redirect address,
            // version or plug-in result.
            memset(&version, 0, sizeof version);
            version.head.requestType = 31;
            return AppWsoapGetPortalVersionRequest(params, &version, kUserService);
        };
        result = askVersion();
        if (road.Stop())
            return;
        // The portal wants credentials and has not had them yet. If the password may not be sent,
        // the road ends with this 401.
        if (result == 401 && !road.withPassword) {
            if (!road.CarryPassword())
                return;
            result = askVersion();
            if (road.Stop())
                return;
        }
        // Ends the road before the time-out, redirect and direct retries, which would meet the
        // same portal key. The key's pin is handed to the application logic after the lambda.
        if (result != 500 && version.head.pluginResult == NORVU_CLIENT_SOAP_UNTRUSTED_AUTHORITY)
            return void(result = NORVU_CLIENT_SOAP_UNTRUSTED_AUTHORITY);
        // A time-out on plain http may mean that the portal answers on https alone. `switched`
        // limits the move to one per road.
        if (result == 408 && !road.https && !road.switched && NorvuClientSoapSwitchToHttps(body->portal)) {
            road.switched = road.https = true;
            NorvuClientSoapSendLoginProgress(0, logic);
            road.Connect(true);
            result = askVersion();
            if (road.Stop())
                return;
            if (result == 0)
                ZET_LOG_DEBUG(gNorvuClientSoapLoginCategory.Get(), "Login - http timeout and https is successful");
        }
        if (road.https && !road.withPassword)
            road.Connect(true);
        // When the redirect is not accepted, the 301 or 302 stays in `result` and is treated as a
        // failure below.
        if (result == 301 || result == 302) {
            char redirected[257];
            if (NorvuClientSoapGetRedirectPortal(body->portal, version.redirectUrl, redirected)) {
                ZET_LOG_INFO(gNorvuClientSoapLoginCategory.Get(), "Redirecting portal version request from %s to %s",
                             body->portal, redirected);
                NorvuClientSoapLoginCopy(body->portal, redirected);
                road.https = true;
                road.Connect(true);
                NorvuClientSoapSendLoginProgress(1, logic);
                result = askVersion();
                if (road.Stop())
                    return;
            }
        }
        NorvuClientSoapLoginSetState(logic, 3);
        if (result == 0) {
            if (version.portalVersion[0] != '\0') {
                ZET_LOG_INFO(gNorvuClientSoapLoginCategory.Get(), "Portal Version is %s", version.portalVersion);
                // Versions 2.0.x and 2.1.x keep the service path they came with; "2.2.3" or
                // "3.0.1" changes path and WSDL version together. Both live in the params, so the
                // log-in and the requests after it use them too.
                if (strstr(version.portalVersion, "2.1.") == nullptr && strstr(version.portalVersion, "2.0.") == nullptr) {
                    ZET_LOG_INFO(gNorvuClientSoapLoginCategory.Get(),
                                 "Portal Version 2.2.x or newer - using WSDL version 1.1 to sign-in");
                    AppWsoapClientParamsSetServicePath(params, "v1_1/NorvuPortalUserService");
                    AppWsoapClientParamsSetWsdlVersion(params, "v1_1");
                }
            } else {
                ZET_LOG_ERROR(gNorvuClientSoapLoginCategory.Get(),
                              "Portal Version response received in no version information");
            }
        } else {
            ZET_LOG_WARNING(gNorvuClientSoapLoginCategory.Get(),
                            "Portal Version request failed with plugin error = %d and HTTP status code =%d using "
                            "path = %s",
                            static_cast<int>(version.head.pluginResult), static_cast<int>(version.head.httpStatus),
                            PathName());
            const bool proxied = NorvuClientSoapGetConnectionPath() == NORVU_CLIENT_SOAP_PATH_PROXY;
            // The answer of the direct attempt replaces the first one, for better or worse.
            // Without a proxy nothing is sent and the result stays the same.
            result = road.Direct(result, askVersion);
            if (road.Stop())
                return;
            if (proxied && result == 0) {
                // Set after a proven direct success alone. From here on the road's own checks of
                // the path, and the address in its reports, follow the direct way.
                NorvuClientSoapSetConnectionPath(NORVU_CLIENT_SOAP_PATH_DIRECT);
                ZET_LOG_INFO(gNorvuClientSoapLoginCategory.Get(),
                             "Portal Version response received on attempt using direct path");
            } else if (proxied) {
                ZET_LOG_WARNING(gNorvuClientSoapLoginCategory.Get(),
                                "Portal Version request failed again with plugin error = %d and HTTP status code = "
                                "%d using direct path",
                                static_cast<int>(version.head.pluginResult),
                                static_cast<int>(version.head.httpStatus));
            }
            // Time-outs (28, 408) and refused credentials (401, 407) would fail the log-in in the
            // same way, so the road stops and sends the login event itself. Other failures of the
            // version request still go on to the log-in.
            if (result == 28 || result == 401 || result == 407 || result == 408) {
                SendLogin(logic, result, portalForReport(result), body->userName);
                return;
            }
        }

        // Log-in: the password goes only over https unless the setting allows http.
        if (!road.CarryPassword())
            return void(result = result != 0 ? result : APP_WSOAP_LOCAL_FAILURE);
        const auto logIn = [&] {
            NorvuClientSoapLoginSetState(logic, 5);
            return NorvuClientSoapLogIn(params, body, version.portalVersion);
        };
        result = logIn();
        if (road.Stop())
            return;
        if (result != 500 && body->head.pluginResult == NORVU_CLIENT_SOAP_UNTRUSTED_AUTHORITY)
            return void(result = NORVU_CLIENT_SOAP_UNTRUSTED_AUTHORITY);
        // An address can still be http here when the setting allows passwords over http; otherwise
        // CarryPassword has moved it to https already.
        if (result == 408 && !road.https && !road.switched && NorvuClientSoapSwitchToHttps(body->portal)) {
            road.switched = road.https = true;
            NorvuClientSoapSendLoginProgress(0, logic);
            road.Connect(true);
            result = logIn();
            if (road.Stop())
                return;
        }
        // The same redirect rule as for the version request, but with the address from the log-in
        // answer.
        if (result == 301 || result == 302) {
            char redirected[257];
            if (NorvuClientSoapGetRedirectPortal(body->portal, body->redirectUrl, redirected)) {
                ZET_LOG_INFO(gNorvuClientSoapLoginCategory.Get(),
                             "Redirecting login request from User %s to Portal %s using path = %s", body->userName,
                             redirected, PathName());
                NorvuClientSoapLoginCopy(body->portal, redirected);
                road.https = true;
                road.Connect(true);
                NorvuClientSoapSendLoginProgress(1, logic);
                result = logIn();
                if (road.Stop())
                    return;
            }
        }
        NorvuClientSoapLoginSetState(logic, 6);
        if (result == 0) {
            ZET_LOG_INFO(gNorvuClientSoapLoginCategory.Get(), "LogIn response received");
        } else {
            ZET_LOG_WARNING(gNorvuClientSoapLoginCategory.Get(),
                            "LogIn request failed with plugin error = %d and HTTP status code = %d using path = %s",
                            static_cast<int>(body->head.pluginResult), static_cast<int>(body->head.httpStatus),
                            PathName());
            if (NorvuClientSoapGetConnectionPath() == NORVU_CLIENT_SOAP_PATH_PROXY) {
                // A failed second attempt leaves `result` with the proxy's error, unlike the
                // version request above. A 407 from the proxy thus stays visible, and the report
                // can name the proxy.
                if (road.Direct(result, logIn) == 0) {
                    result = 0;
                    NorvuClientSoapSetConnectionPath(NORVU_CLIENT_SOAP_PATH_DIRECT);
                    ZET_LOG_INFO(gNorvuClientSoapLoginCategory.Get(),
                                 "LogIn response received on attempt using direct path");
                } else {
                    ZET_LOG_WARNING(gNorvuClientSoapLoginCategory.Get(),
                                    "LogIn request failed again with plugin error = %d and HTTP status code =%d using "
                                    "direct path",
                                    static_cast<int>(body->head.pluginResult),
                                    static_cast<int>(body->head.httpStatus));
                }
                if (road.Stop())
                    return;
            }
        }

        if (result == 0) {
            // The password is remembered after the portal has accepted it, so a mistyped one does
            // not replace the stored one.
            NorvuClientSoapSetPassword(body->password);
            AppWsoapUserNameJob user{};
            // The requests that follow should run under the portal's full user name, so the
            // connection is set again with it. If the portal does not give one, the typed name
            // stays in use.
            if (AppWsoapGetUserNameRequest(params, &user) == 0 && user.fullUserName[0] != '\0') {
                NorvuClientSoapLoginCopy(reportedUser, user.fullUserName);
                char service[sizeof params->servicePath];
                NorvuClientSoapLoginCopy(service, params->servicePath);
                AppWsoapClientParamsSetConnection(params, body->portal, service, user.fullUserName, body->password);
            }
            if (road.Stop())
                return;
            NorvuClientSoapLoginSetState(logic, 4);
        }
        // Reports the log-in itself, good or bad, before linking starts. Roads that ended above
        // without their own SendLogin skip this event and are told of by the final report alone.
        SendLogin(logic, result, portalForReport(result), reportedUser);
        if (result != 0)
            return;

        result = LoginLinkEndPointAndReportSuccess(logic, params, body, version.portalVersion, 0);
        // Either sign counts: the link function noticed the abandonment, or it happened just after
        // it returned.
        if (result == NORVU_CLIENT_SOAP_ABANDONED || road.Stop())
            return void(road.abandoned = true);
        NorvuClientSoapLoginSetState(logic, 9);
        if (result != 0) {
            ZET_LOG_WARNING(gNorvuClientSoapLoginCategory.Get(), "LinkEndpoint request failed with error %d",
                            static_cast<int>(result));
            return;
        }
        ZetBool gaveUp = ZET_FALSE;
        linked = LoginWaitForLinking(logic, &gaveUp, ZET_FALSE) != ZET_FALSE;
        // Kept apart from `road.abandoned`, because this case suppresses the whole report below.
        waitAbandoned = gaveUp != ZET_FALSE;
    }();

    if (result == NORVU_CLIENT_SOAP_UNTRUSTED_AUTHORITY)
        AppLogicSetRefusedPortalKey(logic, params->refusedKeyPin);
    // Given up while waiting for the link: the application logic reports it.
    if (!waitAbandoned) {
        // Example: log-in and link request succeed with 0 but the manager status stays at 1.
        // `result` is 0 and `linked` false, so the events carry NORVU_CLIENT_SOAP_NOT_LINKED.
        uint32_t error = result != 0 ? result : (linked ? 0 : NORVU_CLIENT_SOAP_NOT_LINKED);
        if (road.abandoned) {
            error = NORVU_CLIENT_SOAP_ABANDONED;
            if (result == 0)
                AppLogicSendEventSignedOutNorvuClientThread(logic);
        }
        // Any end short of a full sign-in stops what the signed-in record may have started.
        if (result != 0 || !linked || road.abandoned) {
            AppLogicOnGuiEvent(NORVU_CLIENT_PRIVATE_IN_EVENT_STOP_EMCP, nullptr, 0, logic);
            if (result == 28 || result == 408)
                ZET_LOG_WARNING(gNorvuClientSoapLoginCategory.Get(), "Attempt to sign-in to portal %s timedout",
                                body->portal);
        }
        const ZetBool signedIn = result == 0 && linked && !road.abandoned ? ZET_TRUE : ZET_FALSE;
        // An abandoned road passes its error as the result too, so a `result` of 0 cannot make it
        // look like a success.
        LoginReportLinkResult(logic, road.abandoned ? error : result, error, signedIn, ZET_FALSE);
        LoginReportSignedInPortalAccount(reportedUser, logic, body->portal, result, signedIn);
        if (signedIn) {
            const uint32_t status = 1;
            AppLogicSendEventPortalCommunicationStatus(&status, sizeof status, logic);
        }
    }
    memset(&version, 0, sizeof version);
    // A plain store on purpose: NorvuClientSoapLoginSetState refuses to leave 0, so after an
    // abandoned road no later road could move its state on without this. The road lock is still
    // held here.
    logic->signInState = 1;
}

namespace {

void SendWsoapAnswer(AppLogic *logic, const void *record, uint32_t size) {
    AppLogicSendOutEvent(logic, NORVU_CLIENT_WSOAP_OUT_EVENT, record, size);
}

} // namespace

// Signs a guest in and joins the meeting: portal version, guest log-in, link, wait, join. Unlike
// the user road it sends no password, and each stage reached or missed is told through guest-link
// events. `result` decides between signed in and signed out, while `error` belongs to the
// guest-link event.
void NorvuClientSoapGuestRoad(AppLogic *logic, AppWsoapClientParams *params, AppWsoapGuestLogInJob *body) {
    static constexpr char kGuestService[] = "NorvuPortalGuestService";
    ZetMutexGuard one(&logic->roadLock);
    ZET_LOG_DEBUG(gNorvuClientSoapLoginCategory.Get(), "Sending LogInGuest request");
    {
        std::string portal(body->portal);
        // Adds the slash and "services/" as the user road does, but puts no scheme in front, so a
        // bare address can still reach the time-out branch below.
        if (portal.empty() || portal.back() != '/')
            portal += '/';
        if (portal.find("services/") == std::string::npos)
            portal += "services/";
        CopyInto(body->portal, sizeof body->portal, portal);
    }
    // Sent before the first request, so the guest's sign-in does not start beside an earlier
    // connection.
    AppLogicOnGuiEvent(NORVU_CLIENT_PRIVATE_IN_EVENT_STOP_EMCP, nullptr, 0, logic);
    // The guest's path is its own: the module's connection path stays as it is.
    bool proxied = params->webProxyAddress[0] != '\0';
    // Copied now because a time-out clears the proxy in the params, while a 407 has to name it.
    char proxyAddress[sizeof params->webProxyAddress];
    NorvuClientSoapLoginCopy(proxyAddress, params->webProxyAddress);
    const auto portalForReport = [&](uint32_t error) {
        return proxied && error == 407 ? static_cast<const char *>(proxyAddress)
                                       : static_cast<const char *>(body->portal);
    };
    uint32_t result = 0;   // the road's own failure
    uint32_t error = 0;    // what the guest-link out-event reports
    // Names the step the road is in. A failure event carries the stage reached so far, which shows
    // where it stopped.
    uint32_t stage = NORVU_CLIENT_GUEST_LINK_VERSION;
    bool failed = false;
    bool abandoned = false;
    bool waitAbandoned = false;
    bool linked = false;
    AppWsoapPortalVersionJob version{};
    [&] {
        // The portal's version, asked at most twice: a redirect or a time-out changes the address for the second.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            // Repeated for each attempt, since the previous one may have changed the address or
            // dropped the proxy.
            if (!AppWsoapClientParamsSetConnection(params, body->portal, kGuestService, "", "")) {
                failed = true;
                return void(result = error = APP_WSOAP_LOCAL_FAILURE);
            }
            NorvuClientSoapLoginSetState(logic, 2);
            memset(&version, 0, sizeof version);
            version.head.requestType = 31;
            const uint32_t answer = AppWsoapGetPortalVersionRequest(params, &version, kGuestService);
            const uint32_t mapped =
                NorvuClientPrivateMapSoapError(answer, version.head.httpStatus, version.resultCode);
            if (Abandoned(logic))
                return void(abandoned = true);
            if (mapped == 0)
                break;
            if (mapped == 302) {
                ZET_LOG_INFO(gNorvuClientSoapLoginCategory.Get(), "Got HTTP_302_REDIRECT error after %d attempt",
                             attempt);
                char redirected[257];
                if (!NorvuClientSoapGetRedirectPortal(body->portal, version.redirectUrl, redirected)) {
                    failed = true;
                    return void(result = error = mapped);
                }
                NorvuClientSoapLoginCopy(body->portal, redirected);
                // On the second attempt this ends the loop, and the log-in is tried without a
                // version answer.
                continue;
            }
            if (mapped == 28) {
                ZET_LOG_INFO(gNorvuClientSoapLoginCategory.Get(), "Got TIMED_OUT error after %d attempt", attempt);
                const bool https = strncmp(body->portal, "https://", 8) == 0;
                // Direct https leaves nothing to change, so the time-out is final. In the other
                // cases both changes happen together: plain http through a proxy is next tried as
                // https without the proxy.
                if (https && !proxied) {
                    failed = true;
                    return void(result = error = mapped);
                }
                if (proxied) {
                    AppWsoapClientParamsSetWebProxy(params, nullptr, nullptr, nullptr, nullptr);
                    proxied = false;
                }
                if (!https) {
                    const char *rest = strncmp(body->portal, "http://", 7) == 0 ? body->portal + 7 : body->portal;
                    const std::string moved = std::string("https://") + rest;
                    CopyInto(body->portal, sizeof body->portal, moved);
                }
                continue;
            }
            ZET_LOG_WARNING(gNorvuClientSoapLoginCategory.Get(),
                            "GetPortalVersionRequest failed %d time with plugin error = %d and HTTP status code = %d "
                            "using path = %s",
                            attempt, static_cast<int>(version.head.pluginResult),
                            static_cast<int>(version.head.httpStatus), proxied ? "Web Proxy" : "Direct");
            // A 500 on the version request does not rule out the log-in, so the road goes on;
            // other errors end it.
            if (mapped == 500)
                break;
            failed = true;
            return void(result = error = mapped);
        }

        NorvuClientSoapLoginSetState(logic, 5);
        uint32_t answer = AppWsoapLogInGuest(params, body);
        // Both redirect codes are folded into one before the mapping and the login event. The
        // guest log-in does not follow redirects; they end the road.
        if (answer == 301)
            answer = 302;
        const uint32_t mapped = NorvuClientPrivateMapSoapError(answer, body->head.httpStatus, body->resultCode);
        if (!NorvuClientSoapLoginSetState(logic, 6))
            return void(abandoned = true);
        SendLogin(logic, answer, portalForReport(answer), body->guestName);
        if (answer != 0) {
            failed = true;
            // An unusable answer that came with 200 still fails.
            return void(result = error = mapped != 0 ? mapped : answer);
        }

        stage = NORVU_CLIENT_GUEST_LINK_LOGGED_IN;
        NorvuClientSoapSendGuestLinkEvent(logic, stage, body->portal, 0);
        NorvuClientSoapLoginSetState(logic, 8);
        // The link function takes a regular log-in answer, so the guest's fields are moved into
        // one. The user name falls back to the guest's name when the portal gave none. The copy
        // holds the access key and is cleared right after use.
        AppWsoapLogInJob login{};
        NorvuClientSoapLoginCopy(login.portal, body->portal);
        NorvuClientSoapLoginCopy(login.userName, body->userName[0] != '\0' ? body->userName : body->guestName);
        NorvuClientSoapLoginCopy(login.portalAccessKey, body->portalAccessKey);
        NorvuClientSoapLoginCopy(login.managerAddress, body->managerAddress);
        NorvuClientSoapLoginCopy(login.relayProxyAddress, body->relayProxyAddress);
        login.proxyType = body->proxyType;
        NorvuClientSoapLoginCopy(login.reverseProxyAddress, body->reverseProxyAddress);
        NorvuClientSoapLoginCopy(login.locationTag, body->locationTag);
        NorvuClientSoapLoginCopy(login.clientExternalIp, body->clientExternalIp);
        const uint32_t link =
            LoginLinkEndPointAndReportSuccess(logic, params, &login, version.portalVersion, body->guestId);
        memset(&login, 0, sizeof login);
        if (link == NORVU_CLIENT_SOAP_ABANDONED || Abandoned(logic))
            return void(abandoned = true);
        // Set before the result is looked at, so a failed link is reported under the linked stage.
        stage = NORVU_CLIENT_GUEST_LINK_LINKED;
        if (link != 0) {
            failed = true;
            return void(result = error = link);
        }

        ZetBool gaveUp = ZET_FALSE;
        // ZET_TRUE makes the guest go through the first wait even when the manager status already
        // reads 1 or 2.
        linked = LoginWaitForLinking(logic, &gaveUp, ZET_TRUE) != ZET_FALSE;
        if (gaveUp)
            return void(waitAbandoned = true);
        if (!linked) {
            failed = true;
            return void(result = error = NORVU_CLIENT_SOAP_NOT_LINKED);
        }
        NorvuClientSoapSendGuestLinkEvent(logic, stage, body->portal, 0);
        NorvuClientSoapSendGuestLinkEvent(logic, stage, body->portal, 0);

        stage = NORVU_CLIENT_GUEST_LINK_JOINED;
        AppWsoapGuestJoinJob join{};
        join.head.requestType = 53;
        join.head.requestId = body->head.requestId;
        join.guestId = body->guestId;
        NorvuClientSoapLoginCopy(join.pin, body->pin);
        const uint32_t joined = AppWsoapJoinConferenceGuest(params, &join);
        error = NorvuClientPrivateMapSoapError(joined, join.head.httpStatus, join.resultCode);
        if (!join.ok) {
            // `result` stays 0 here: the guest is signed in and linked although the join failed.
            // The end report therefore says signed in, and the guest-link event carries this error
            // with the joined stage.
            error = NORVU_CLIENT_SOAP_GUEST_JOIN_NOT_OK;
            failed = true;
            ZET_LOG_WARNING(gNorvuClientSoapLoginCategory.Get(),
                            "WSOAP_GUEST_LINK: AppWsoapJoinConferenceGuest returned non-OK");
            // The portal's own error, HTTP status and result code go out in this record, since the
            // guest-link event carries just the general error.
            NorvuClientPrivateOutEventWsoapGuestLink record{};
            record.head.typeRequest = 53;
            record.head.error = joined;
            record.head.httpStatusCode = join.head.httpStatus;
            record.head.requestId = body->head.requestId;
            record.result = join.resultCode;
            SendWsoapAnswer(logic, &record, sizeof record);
        } else {
            NorvuClientSoapSendGuestLinkEvent(logic, stage, body->portal, 0);
        }
    }();

    // Given up while waiting for the link: the application logic reports it.
    if (!waitAbandoned) {
        // Order of precedence: abandoned, then the road's own failure, then a link that did not
        // come up.
        const uint32_t reported =
            abandoned ? NORVU_CLIENT_SOAP_ABANDONED : (result != 0 ? result : (linked ? 0 : NORVU_CLIENT_SOAP_NOT_LINKED));
        if (result != 0 || !linked || abandoned)
            AppLogicOnGuiEvent(NORVU_CLIENT_PRIVATE_IN_EVENT_STOP_EMCP, nullptr, 0, logic);
        const ZetBool signedIn = result == 0 && linked && !abandoned ? ZET_TRUE : ZET_FALSE;
        LoginReportLinkResult(logic, abandoned ? reported : result, reported, signedIn, ZET_TRUE);
        // A failure is reported in preference to an abandonment, so at most one of the two events
        // is sent.
        if (failed)
            NorvuClientSoapSendGuestLinkEvent(logic, stage, portalForReport(error), error);
        else if (abandoned)
            NorvuClientSoapSendGuestLinkEvent(logic, NORVU_CLIENT_GUEST_LINK_ABANDONED, body->portal, 0);
    }
    memset(&version, 0, sizeof version);
    // As in the user road, this plain store takes the state out of 0 for the next road.
    logic->signInState = 1;
}

// Joins a room from its key for a user who is signed in: look up the room, check the PIN, join. It
// takes no road lock and does not move the state word. Apart from an abandoned lookup, each end
// sends one answer record for type 54 and one guest-link event.
void NorvuClientSoapRoomLinkRoad(AppLogic *logic, AppWsoapClientParams *params, NorvuClientSoapRoomLinkJob *body) {
    AppWsoapRoomKeyJob *lookup = &body->lookup;
    ZET_LOG_DEBUG(gNorvuClientSoapLoginCategory.Get(), "Sending GetEntityByRoomKey request");
    const uint32_t found = AppWsoapGetEntityByRoomKey(params, lookup);
    if (Abandoned(logic)) {
        NorvuClientSoapSendGuestLinkEvent(logic, NORVU_CLIENT_GUEST_LINK_ABANDONED, "", 0);
        return;
    }
    NorvuClientWsoapResponseWord answer{};
    answer.head.typeRequest = 54;
    answer.head.requestId = lookup->head.requestId;
    const uint32_t mapped = NorvuClientPrivateMapSoapError(found, lookup->head.httpStatus, lookup->resultCode);
    // Both are tested because a request that returned 0 can still map to an error through its HTTP
    // status or result code.
    if (found != 0 || mapped != 0) {
        answer.head.error = found;
        answer.head.httpStatusCode = lookup->head.httpStatus;
        answer.result = lookup->resultCode;
        answer.second = lookup->faultKind;
        SendWsoapAnswer(logic, &answer, sizeof answer);
        NorvuClientSoapSendGuestLinkEvent(logic, NORVU_CLIENT_GUEST_LINK_ROOM_LOOKUP_FAILED, "", mapped);
        return;
    }
    char own[128];
    AppLogicGetSelfEntityId(logic, own, sizeof own);
    // The test for an empty own id keeps an unknown user from matching a room whose owner id is
    // empty too.
    const bool ownRoom = own[0] != '\0' && strcmp(lookup->room.ownerId, own) == 0;
    // A missing PIN is answered here without asking the portal; the owner may enter without one.
    // The answer has error 0 and result 500, and the guest-link event names the missing PIN as the
    // reason.
    if (lookup->room.hasPin && body->pin[0] == '\0' && !ownRoom) {
        answer.head.httpStatusCode = lookup->head.httpStatus;
        answer.result = 500;
        SendWsoapAnswer(logic, &answer, sizeof answer);
        NorvuClientSoapSendGuestLinkEvent(logic, NORVU_CLIENT_GUEST_LINK_ROOM_LOOKUP_FAILED, "",
                                          NORVU_CLIENT_SOAP_ROOM_NEEDS_PIN);
        return;
    }
    ZET_LOG_INFO(gNorvuClientSoapLoginCategory.Get(), "Sending SOAP Join Conference request");
    AppWsoapJoinConferenceJob join{};
    join.head.requestType = 54;
    join.head.requestId = lookup->head.requestId;
    NorvuClientSoapLoginCopy(join.conferenceId, lookup->room.entityId);
    NorvuClientSoapLoginCopy(join.pin, body->pin);
    const uint32_t joined = AppWsoapJoinConference(params, &join);
    // The same record and the same event serve success and failure. After a good join the mapped
    // error is 0 and the joined stage stands for success.
    answer.head.error = joined;
    answer.head.httpStatusCode = join.head.httpStatus;
    answer.result = join.resultCode;
    answer.second = join.faultKind;
    SendWsoapAnswer(logic, &answer, sizeof answer);
    NorvuClientSoapSendGuestLinkEvent(logic, NORVU_CLIENT_GUEST_LINK_JOINED, "",
                                      NorvuClientPrivateMapSoapError(joined, join.head.httpStatus, join.resultCode));
}
