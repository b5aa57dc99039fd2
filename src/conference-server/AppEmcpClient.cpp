// The application EMCP client: the start record and path choice, the "EMCP"
// thread and its queue, the endpoint client's callbacks and the endpoint state
// reporting. Only the thread builds and tears down the endpoint client; the
// callbacks (network and timer threads of the endpoint client) compare its
// pointer, queue work or call the owner, and never wait for the thread.
#include "conference-server/AppEmcpClient.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "Os/ZetCString.h"
#include "Os/ZetInit.h"
#include "Os/ZetLog.h"
#include "Os/ZetNamedLogCategory.h"
#include "Os/ZetTime.h"
#include "Os/ZetUtils.h"
#include "conference-server/ZetCsEmcp.h"
#include "transport/ZetCsUtils.h"

namespace {

// Both the counted initialize and the counted uninitialize of kModules get this counter, so the
// two calls must keep sharing it.
int32_t gAppEmcpClientModuleCounter = 0;
ZetNamedLogCategory gLog("AppEmcpClient");

// ZetTime counts nanoseconds here: one millisecond is 1,000,000 of them. kEndpointRetry is then
// 5,000,000,000, which is too large for a 32-bit integer.
constexpr ZetTime kMillisecond = 1000000LL;
// The capacity bounds what may pile up while the thread is busy, for instance during the one
// second sleep after a failed connect.
constexpr ZetSizeT kQueueCapacity = 10;
// A push on a full queue can hold its caller for three sleeps of 10 ms, 30 ms in all, since the
// loop also sleeps after its last try.
constexpr int kPushTries = 3;
constexpr ZetTime kPushRetryDelay = 10 * kMillisecond;
constexpr ZetTime kExitWaitStep = 25 * kMillisecond;
constexpr ZetTime kExitWait = 250 * kMillisecond;
constexpr ZetTime kConnectFailedDelay = 1000 * kMillisecond;
constexpr ZetTime kEndpointRetry = 5000 * kMillisecond;
constexpr uint16_t kDefaultPort = 443;

// The kind fixes what the event's parameter holds: a start record for kQueueStart, an
// EcmpEndpointStateInfo for kQueueStatusChange, plain bytes for kQueueSendAppMsg and nothing for
// the rest. HandleEvent casts by it and ReleaseParameter destructs by it, so a new kind that owns
// strings needs a case in both.
enum QueueKind : uint32_t {
    kQueueStart = 0,
    kQueueStop = 1,
    kQueueDestroy = 2,
    kQueueSendUpdate = 4,
    kQueueStatusChange = 5,
    kQueueSendAppMsg = 6,
};

// The size is also what FreeEvent passes back to the allocator, so it must stay the size that was
// allocated for the parameter.
struct QueueEvent {
    uint32_t kind;
    void *parameter; // a copy owned by the event
    uint32_t size;
};

ZetBool RegisterCategory() {
    return ZetLogRegisterCategory("AppEmcpClient", "XML-based protocol with NorvuManager") !=
                   ZET_LOG_CATEGORY_INVALID
               ? ZET_TRUE
               : ZET_FALSE;
}

// The entries pair an initializer with its counterpart. The log category has no counterpart, hence
// the null; its wrapper turns an invalid category into ZET_FALSE so that it fits the table.
constexpr ZetInitTableEntry kModules[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetCsUtilsOpenSslInitialize, ZetCsUtilsOpenSslUninitialize},
    {ZetCsEmcpInitialize, ZetCsEmcpUninitialize},
    {ZetCsEpClientInitialize, ZetCsEpClientUninitialize},
    {AppWpadInitialize, AppWpadUninitialize},
    {RegisterCategory, nullptr},
};

ZetBool Given(const char *text) { return text != nullptr && text[0] != '\0'; }

// Reads a decimal port and falls back to 443 for null, empty, non-numeric, zero or too large
// input. "8443" gives 8443, while "abc" parses as 0 and "70000" exceeds 65535, so both give 443.
uint16_t PortFromText(const char *text) {
    if (!Given(text))
        return kDefaultPort;
    char *end = nullptr;
    unsigned long value = strtoul(text, &end, 10);
    return value == 0 || value > 65535 ? kDefaultPort : static_cast<uint16_t>(value);
}

// The host of a reverse-proxy address given with or without a web scheme.
const char *StripScheme(const char *address) {
    if (strncasecmp(address, "https://", 8) == 0)
        return address + 8;
    if (strncasecmp(address, "http://", 7) == 0)
        return address + 7;
    return address;
}

// Frees the bytes of the parameter and the event, but not the strings a record in those bytes may
// hold. Those must have been destructed, or still belong to someone else, before this is called.
void FreeEvent(AppEmcpClient *client, QueueEvent *event) {
    if (event->parameter != nullptr)
        ZetAllocatorDeallocate(client->allocator, event->parameter, event->size);
    ZetAllocatorDeallocate(client->allocator, event, sizeof(QueueEvent));
}

// Copies the parameter byte by byte into a new event and queues it. For records with strings this
// moves ownership: on success the queued bytes own the strings and the caller must not destruct
// its own record, on failure the caller still owns them and must.
ZetBool PushEventOnEmcpQueue(AppEmcpClient *client, uint32_t kind, const void *parameter, uint32_t size) {
    auto *event = static_cast<QueueEvent *>(ZetAllocatorAllocate(client->allocator, sizeof(QueueEvent)));
    if (event == nullptr) {
        ZET_LOG_ERROR(gLog.Get(), "ZetAllocatorAllocate() could not allocate event");
        return ZET_FALSE;
    }
    *event = QueueEvent{kind, nullptr, 0};
    if (parameter != nullptr && size > 0) {
        event->parameter = ZetAllocatorAllocate(client->allocator, size);
        if (event->parameter == nullptr) {
            ZET_LOG_ERROR(gLog.Get(), "ZetAllocatorAllocate() could not allocate data!");
            FreeEvent(client, event);
            return ZET_FALSE;
        }
        memcpy(event->parameter, parameter, size);
        event->size = size;
    }
    // The queue is never waited on without limit, because callers include the endpoint client's
    // callbacks and the retry timer.
    for (int tries = 0; tries < kPushTries; ++tries) {
        if (ZetQueueTryPush(&client->queue, event))
            return ZET_TRUE;
        // A stopped queue means the thread is ending, so further tries would just delay the
        // caller.
        if (ZetQueueIsStopped(&client->queue)) {
            ZET_LOG_WARNING(gLog.Get(), "ZetQueueTryPush() failed, queue stopped!");
            break;
        }
        ZET_LOG_ERROR(gLog.Get(), "ZetQueueTryPush() failed, queue probably full!");
        ZetThreadSleep(kPushRetryDelay);
    }
    FreeEvent(client, event);
    return ZET_FALSE;
}

// Runs the owner's callback on the calling thread, which is the EMCP thread for start and stop and
// the endpoint client's thread for its callbacks. The parameter is lent for the length of the
// call.
void SendEvent(AppEmcpClient *client, uint32_t event, const void *parameter, uint32_t size) {
    client->eventCallback(event, parameter, size, client->userData);
}

// Hands a record over to the owner, who gives it back through the matching Close function. The
// size reported is that of a pointer, 8 on a 64-bit build, not that of the record.
void SendRecordEvent(AppEmcpClient *client, uint32_t event, void *record) {
    // The receiver copies the parameter: the record's address travels.
    SendEvent(client, event, &record, sizeof(record));
}

// The code lives in this call's own argument, so the owner has to read it before its callback
// returns.
void SendErrorEvent(AppEmcpClient *client, uint32_t code) { SendEvent(client, APP_EMCP_EVENT_ERROR, &code, sizeof(code)); }

// Updating is a stage within being registered, so moves between the two states count as no change
// of registration.
ZetBool IsRegisteredState(uint32_t state) {
    return state == APP_EMCP_STATE_REGISTERED || state == APP_EMCP_STATE_UPDATING;
}

// Stores the next state and tells the owner when the registration changes with it. Connecting to
// registered sends REGISTERED, registered to updating sends nothing, updating to exiting sends
// UNREGISTERED, and exiting to idle is silent again.
void UpdateState(AppEmcpClient *client, uint32_t next) {
    // Both the EMCP thread and the callbacks change the state. The exchange gives each change its
    // true predecessor, so two racing moves out of a registered state cannot both report
    // UNREGISTERED.
    uint32_t previous = client->state.exchange(next);
    ZET_LOG_DEBUG(gLog.Get(), "Moving state from %d to %d", static_cast<int>(previous), static_cast<int>(next));
    if (IsRegisteredState(previous) && !IsRegisteredState(next))
        SendEvent(client, APP_EMCP_EVENT_UNREGISTERED, nullptr, 0);
    else if (!IsRegisteredState(previous) && IsRegisteredState(next))
        SendEvent(client, APP_EMCP_EVENT_REGISTERED, nullptr, 0);
}

// Renumbers the stored ring result for the endpoint client: 2 goes out as 4 and 4 as 2, while 1
// and 3 keep their value. Zero and unknown numbers go out as 0.
uint32_t MapLastRing(uint32_t value) {
    switch (value) {
    case 1:
        return 1; // Busy
    case 2:
        return 4; // Accepted
    case 3:
        return 3; // Rejected
    case 4:
        return 2; // NotAnswered
    default:
        return 0;
    }
}

// Renumbers the endpoint client's reason for the owner's reject record. An incoming 0 is a listed
// reason and becomes 2, whereas an outgoing 0 stands for a reason not listed here.
uint32_t MapRejectReason(uint32_t reason) {
    switch (reason) {
    case 0:
        return 2;
    case 1:
        return 3;
    case 2:
        return 1;
    case 3:
        return 4;
    default:
        return 0;
    }
}

// ---- path choice ----

// Whether a web proxy serves destination; found ones go into choice.
ZetBool QueryWebProxy(const AppEmcpClientStartRecord *record, const char *destination, uint32_t flags,
                      AppEmcpPathChoice *choice) {
    // Without discovery flags no lookup is made, and the web proxy configured in the record is not
    // considered either.
    if (flags == 0)
        return ZET_FALSE;
    AppWpadWebProxyRequest request;
    AppWpadInitWebProxyRequest(&request, destination, ZetStringCStr(&record->scriptUrl), flags);
    AppWpadWebProxy answer{};
    // The answer starts out with the configured web proxy, so those values are in place when the
    // lookup runs. The answer is used only if the lookup succeeds and reports the proxy kind.
    ZetStrLCpy(answer.proxyHost, ZetStringCStr(&record->webProxyHost), sizeof(answer.proxyHost));
    snprintf(answer.proxyPort, sizeof(answer.proxyPort), "%u", static_cast<unsigned>(record->webProxyPort));
    if (!AppWpadGetWebProxy(&request, &answer, APP_WPAD_MODE_CACHE_THEN_DISCOVERY)) {
        ZET_LOG_ERROR(gLog.Get(), "EmcpClientStart:AppWpadGetWebProxy() returned error!");
        return ZET_FALSE;
    }
    unsigned long port = strtoul(answer.proxyPort, nullptr, 10);
    // A lookup may succeed and still name no usable proxy. The port comes back as text, so its
    // range is checked before it is narrowed to 16 bits.
    if (answer.kind != APP_WPAD_KIND_PROXY || answer.proxyHost[0] == '\0' || port == 0 || port > 65535)
        return ZET_FALSE;
    // The choice is written just on success. AppEmcpClientChoosePath relies on this when it passes
    // its real result here and carries on after a miss.
    ZetStrLCpy(choice->webProxyHost, answer.proxyHost, sizeof(choice->webProxyHost));
    choice->webProxyPort = static_cast<uint16_t>(port);
    return ZET_TRUE;
}

const char *ProxyDestination(const AppEmcpClientStartRecord *record) {
    if (record->proxyKind == APP_EMCP_PROXY_RELAY)
        return ZetStringCStr(&record->relayProxyHost);
    if (record->proxyKind == APP_EMCP_PROXY_REVERSE)
        return ZetStringCStr(&record->reverseProxyAddress);
    return "";
}

// Asks for a web proxy on the way to the relay or reverse proxy. It uses the proxyDiscovery flags,
// while the lookup for the manager uses managerDiscovery.
ZetBool QueryProxy(const AppEmcpClientStartRecord *record, AppEmcpPathChoice *choice) {
    return QueryWebProxy(record, ProxyDestination(record), record->proxyDiscovery, choice);
}

} // namespace

// ---- start record ----

uint32_t AppEmcpClientCompatibilityMode(const char *managerVersion) {
    // An absent version is treated like 2.1 and 2.2. So "2.0.4" gives 204, "2.2.1" gives 214, no
    // text gives 214, and "3.0.1" gives 0.
    if (!Given(managerVersion))
        return 214;
    if (strstr(managerVersion, "2.0.") != nullptr)
        return 204;
    if (strstr(managerVersion, "2.1.") != nullptr || strstr(managerVersion, "2.2.") != nullptr)
        return 214;
    return 0;
}

// Turns the caller's borrowed texts into a record that owns copies, since the thread reads it
// after the caller has returned. On ZET_FALSE nothing in the record stays constructed and it must
// not be destructed.
ZetBool AppEmcpClientStartRecordConstruct(AppEmcpClientStartRecord *record, const AppEmcpClientStartInfo *info,
                                          ZetAllocator *allocator) {
    *record = AppEmcpClientStartRecord{};
    record->allocator = allocator;
    // Every text is constructed (empty when not given) so destruct is uniform.
    struct Text {
        ZetString *target;
        ZetBool *given;
        const char *source;
    };
    const char *reverse = Given(info->reverseProxyAddress) ? StripScheme(info->reverseProxyAddress) : nullptr;
    const AppEmcpDiscoveryInfo *manager = info->managerDiscovery;
    const AppEmcpDiscoveryInfo *proxy = info->proxyDiscovery;
    // One script URL and one destination URL serve both lookups. The manager's discovery info
    // supplies them when it is enabled, otherwise the proxy's, and with neither present they stay
    // empty.
    const AppEmcpDiscoveryInfo *urls = manager != nullptr && manager->enabled != 0 ? manager : proxy;
    // Takes the given flag of the texts for which the record has no such field, so that the loop
    // can write through every entry's pointer.
    ZetBool unused = ZET_FALSE;
    // The order of this table matters for failure: the entries before the one that failed are the
    // ones to destruct.
    const Text texts[] = {
        {&record->managerAddress, &record->hasManagerAddress, info->managerAddress},
        {&record->nmId, &record->hasNmId, info->nmId},
        {&record->locationTag, &record->hasLocationTag, info->locationTag},
        {&record->relayProxyHost, &record->hasRelayProxyHost, info->relayProxyHost},
        {&record->reverseProxyAddress, &record->hasReverseProxyAddress, reverse},
        {&record->webProxyHost, &unused, info->webProxyHost},
        {&record->systemVersion, &record->hasSystemVersion, info->systemVersion},
        {&record->externalAddress, &record->hasExternalAddress, info->externalAddress},
        {&record->caList, &record->hasCaList, info->caList},
        {&record->scriptUrl, &unused, urls != nullptr ? urls->scriptUrl : nullptr},
        {&record->destinationUrl, &unused, urls != nullptr ? urls->destinationUrl : nullptr},
    };
    // Counts the texts constructed so far. If the fourth construct fails, built is 3 and entries 0
    // to 2 are undone below.
    ZetSizeT built = 0;
    for (const Text &text : texts) {
        if (ZetStringConstructCStr(text.target, Given(text.source) ? text.source : "", allocator) == nullptr) {
            ZET_LOG_ERROR(gLog.Get(), "ZetStringConstructCStr() returned error");
            break;
        }
        *text.given = Given(text.source);
        ++built;
    }
    ZetBool ok = built == sizeof(texts) / sizeof(texts[0]);
    if (ok) {
        const char *user = info->webProxyUser != nullptr ? info->webProxyUser : "";
        const char *password = info->webProxyPassword != nullptr ? info->webProxyPassword : "";
        ZetString *auth = &record->webProxyAuthentication;
        // User and password are joined with a colon as soon as one of them is present: "user"
        // without a password gives "user:". With neither, the text stays empty instead of becoming
        // a lone colon.
        if (user[0] == '\0' && password[0] == '\0') {
            if (ZetStringConstructDefault(auth, allocator) == nullptr) {
                ZET_LOG_ERROR(gLog.Get(), "ZetStringConstructDefault() returned error!");
                ok = ZET_FALSE;
            }
        } else if (ZetStringConstructFormatted(auth, allocator, "%s:%s", user, password) == nullptr) {
            ZET_LOG_ERROR(gLog.Get(), "ZetStringConstructFormatted() returned error!");
            ok = ZET_FALSE;
        }
    }
    // The authentication text needs no undoing here, because it is built last: on this path it
    // either failed or was never begun.
    if (!ok) {
        for (ZetSizeT i = 0; i < built; ++i)
            ZetStringDestruct(texts[i].target);
        return ZET_FALSE;
    }
    // From here on plain values are copied, which cannot fail, so no undo is needed after this
    // point.
    record->relayProxyPort = PortFromText(info->relayProxyPort);
    record->reverseProxyPort = PortFromText(info->reverseProxyPort);
    record->webProxyPort = PortFromText(info->webProxyPort);
    record->managerDiscovery = manager != nullptr ? manager->enabled : 0;
    record->proxyDiscovery = proxy != nullptr ? proxy->enabled : 0;
    record->compatibilityMode = AppEmcpClientCompatibilityMode(info->managerVersion);
    record->proxyKind = info->proxyKind;
    record->preferredPath = info->preferredPath;
    record->verifyCertificate = info->verifyCertificate;
    // Zero stands for "not set" and becomes 40.
    record->heartbeatTimeout = info->heartbeatTimeout == 0 ? 40 : info->heartbeatTimeout;
    // Forcing a proxy makes no sense without an address, so the flag is dropped when neither a
    // relay nor a reverse proxy address was passed in.
    record->forceProxy = info->forceProxy && (Given(info->relayProxyHost) || Given(info->reverseProxyAddress));
    record->relayProxyTls = info->relayProxyTls;
    record->reverseProxyTls = info->reverseProxyTls;
    record->webProxyTls = info->webProxyTls;
    record->precedence = info->precedence;
    return ZET_TRUE;
}

// Destructs all twelve strings, empty ones included, because the construct builds each of them.
// After a successful push this belongs to the queued bytes: HandleEvent calls it after the start,
// ReleaseParameter for an event that was dropped.
void AppEmcpClientStartRecordDestruct(AppEmcpClientStartRecord *record) {
    ZetString *texts[] = {&record->managerAddress, &record->nmId, &record->locationTag, &record->relayProxyHost,
                          &record->reverseProxyAddress, &record->webProxyHost, &record->systemVersion,
                          &record->externalAddress, &record->caList, &record->webProxyAuthentication,
                          &record->scriptUrl, &record->destinationUrl};
    for (ZetString *text : texts)
        ZetStringDestruct(text);
}

// Turns the preferred path (1, 2 or 3) into a route, so that a caller who raises the number after
// a failure gets another route where there is one. Returns ZET_FALSE just for a number outside
// that range; a direct connection is a success with an empty choice.
ZetBool AppEmcpClientChoosePath(const AppEmcpClientStartRecord *record, AppEmcpPathChoice *choice) {
    uint32_t path = record->preferredPath;
    *choice = AppEmcpPathChoice{};
    const char *manager = ZetStringCStr(&record->destinationUrl);
    // With a forced proxy a direct connection is not among the results. What remains open is
    // whether a web proxy is used on the way to it.
    if (record->forceProxy) {
        ZET_LOG_DEBUG(gLog.Get(), "Connection state: %i, force proxy", static_cast<int>(path));
        // Path 3 means "leave out the web proxy", which path 2 already covers when a proxy is
        // forced.
        if (path == 3) {
            ZET_LOG_DEBUG(gLog.Get(), "state 3 is not used for force proxy - back to step 1");
            path = 1;
        }
        if (path != 1 && path != 2) {
            ZET_LOG_ERROR(gLog.Get(), "Bad preferredPath: %i", static_cast<int>(path));
            return ZET_FALSE;
        }
        ZetBool found = QueryProxy(record, choice);
        if (found)
            ZET_LOG_DEBUG(gLog.Get(), "WP used for VP: %s", choice->webProxyHost);
        // Path 2 leaves out a web proxy that was found. With none found there is nothing to leave
        // out, and the result is the same as for path 1: the proxy, reached directly.
        if (path == 2 && !found) {
            ZET_LOG_DEBUG(gLog.Get(), "No WP, falling back to beginning");
            path = 1;
        }
        choice->proxyKind = record->proxyKind;
        // The host may already be filled in by the lookup while path 2 rejects it, so readers must
        // go by useWebProxy and not by the host text.
        choice->useWebProxy = path == 1 ? found : ZET_FALSE;
        return ZET_TRUE;
    }
    // Runs at most twice: paths 2 and 3 can fall back to 1, and path 1 returns in every case.
    for (;;) {
        ZET_LOG_DEBUG(gLog.Get(), "Connection state: %i", static_cast<int>(path));
        if (path == 1 || path == 2) {
            // The manager's web proxy is kept apart from choice, because it must not leak into a
            // route that goes through the relay or reverse proxy.
            AppEmcpPathChoice managerProxy{};
            ZetBool found = QueryWebProxy(record, manager, record->managerDiscovery, &managerProxy);
            if (found)
                ZET_LOG_DEBUG(gLog.Get(), "WP used for server: %s", managerProxy.webProxyHost);
            // Path 1 avoids the direct route when a web proxy was found for the manager, and path
            // 2 does the opposite. With a web proxy found, path 1 gives the proxy route and path 2
            // direct; with none found, path 1 gives direct and path 2 the proxy route.
            if ((path == 1 && found) || (path == 2 && !found)) {
                if (record->proxyKind != APP_EMCP_PROXY_NONE) {
                    choice->proxyKind = record->proxyKind;
                    // The proxy may need another web proxy than the manager does, or none, so it
                    // is looked up for the proxy's own address.
                    choice->useWebProxy = QueryProxy(record, choice);
                    if (choice->useWebProxy)
                        ZET_LOG_DEBUG(gLog.Get(), "WP used for VP: %s", choice->webProxyHost);
                    return ZET_TRUE;
                }
                // Path 2 wanted the relay or reverse proxy, but none is configured. Path 1 then
                // decides again, and ends direct if its lookup finds nothing either.
                if (path == 2) {
                    ZET_LOG_DEBUG(gLog.Get(), "No VP, falling back to beginning");
                    path = 1;
                    continue;
                }
                *choice = managerProxy;
                choice->useWebProxy = ZET_TRUE;
                return ZET_TRUE;
            }
            return ZET_TRUE; // direct
        }
        if (path == 3) {
            // Path 3 differs from path 1 only if a web proxy exists for the relay or reverse
            // proxy: it then goes to that proxy without the web proxy. The lookup's result is
            // wiped from choice for that reason.
            if (record->proxyKind != APP_EMCP_PROXY_NONE && QueryProxy(record, choice)) {
                ZET_LOG_DEBUG(gLog.Get(), "WP required but not used for VP: %s", choice->webProxyHost);
                *choice = AppEmcpPathChoice{};
                choice->proxyKind = record->proxyKind;
                return ZET_TRUE;
            }
            *choice = AppEmcpPathChoice{};
            ZET_LOG_DEBUG(gLog.Get(), "Third attempt falling back to beginning");
            path = 1;
            continue;
        }
        ZET_LOG_ERROR(gLog.Get(), "Bad preferredPath: %i", static_cast<int>(path));
        return ZET_FALSE;
    }
}

// Translates the choice into the endpoint client's proxy info and returns the matching
// APP_EMCP_PATH value. The info points into record and at webProxyHost and owns neither, so both
// must outlive its use.
uint32_t AppEmcpClientFillProxyInfo(const AppEmcpClientStartRecord *record, const AppEmcpPathChoice *choice,
                                    ZetString *webProxyHost, ZetCsConnMgrProxyInfo *info) {
    *info = ZetCsConnMgrProxyInfo{};
    uint32_t path = APP_EMCP_PATH_DIRECT;
    // The web proxy comes first, and the branches below then raise the path to the combined value
    // if a second proxy is added.
    if (choice->useWebProxy) {
        info->webProxyHost = webProxyHost;
        info->webProxyPort = choice->webProxyPort;
        info->webProxyTls = record->webProxyTls;
        info->webProxyAuthentication = &record->webProxyAuthentication;
        path = APP_EMCP_PATH_WEB_PROXY;
    }
    const char *wpHost = ZetStringCStr(webProxyHost);
    const int wpPort = choice->webProxyPort;
    // A chosen relay without an address is skipped, as is a reverse proxy below. The route then
    // ends as web proxy only or direct, and the returned path says so.
    if (choice->proxyKind == APP_EMCP_PROXY_RELAY && record->hasRelayProxyHost) {
        info->norvuProxyHost = &record->relayProxyHost;
        info->norvuProxyPort = record->relayProxyPort;
        info->norvuProxyTls = record->relayProxyTls;
        path = choice->useWebProxy ? APP_EMCP_PATH_WEB_PROXY_AND_PROXY : APP_EMCP_PATH_PROXY;
        if (choice->useWebProxy)
            ZET_LOG_INFO(gLog.Get(),
                         "Connecting to NM through Web proxy %s:%d and NorvuProxy %s:%d. TLS for WebProxy = %d and "
                         "NorvuProxy = %d",
                         wpHost, wpPort, ZetStringCStr(&record->relayProxyHost), record->relayProxyPort,
                         record->webProxyTls, record->relayProxyTls);
        else
            ZET_LOG_INFO(gLog.Get(), "Connecting to NM using NorvuProxy %s:%d. TLS for NorvuProxy = %d",
                         ZetStringCStr(&record->relayProxyHost), record->relayProxyPort, record->relayProxyTls);
    } else if (choice->proxyKind == APP_EMCP_PROXY_REVERSE && record->hasReverseProxyAddress) {
        info->reverseProxyHost = &record->reverseProxyAddress;
        info->reverseProxyPort = record->reverseProxyPort;
        info->reverseProxyTls = record->reverseProxyTls;
        path = choice->useWebProxy ? APP_EMCP_PATH_WEB_PROXY_AND_PROXY : APP_EMCP_PATH_PROXY;
        if (choice->useWebProxy)
            ZET_LOG_INFO(gLog.Get(),
                         "Connecting to NM through Web proxy %s:%d and ReverseProxy %s:%d. TLS for WebProxy = %d and "
                         "ReverseProxy = %d",
                         wpHost, wpPort, ZetStringCStr(&record->reverseProxyAddress), record->reverseProxyPort,
                         record->webProxyTls, record->reverseProxyTls);
        else
            ZET_LOG_INFO(gLog.Get(), "Connecting to NM using ReverseProxy %s:%d. TLS for ReverseProxy = %d",
                         ZetStringCStr(&record->reverseProxyAddress), record->reverseProxyPort,
                         record->reverseProxyTls);
    } else if (choice->useWebProxy) {
        ZET_LOG_INFO(gLog.Get(), "Connecting to NM using WebProxy %s:%d. TLS for WebProxy = %d", wpHost, wpPort,
                     record->webProxyTls);
    } else {
        ZET_LOG_DEBUG(gLog.Get(), "Connecting to NM using direct path");
    }
    return path;
}

// ---- endpoint state info ----

EcmpEndpointStateInfo *EcmpEndpointStateInfoConstruct(EcmpEndpointStateInfo *info, ZetAllocator *allocator) {
    // Either both strings are constructed or, on null, neither is, so a caller must not destruct
    // after a failure.
    if (ZetStringConstructDefault(&info->conferenceId, allocator) == nullptr)
        return nullptr;
    if (ZetStringConstructDefault(&info->routerId, allocator) == nullptr) {
        ZetStringDestruct(&info->conferenceId);
        return nullptr;
    }
    info->ringing = info->alerting = ZET_FALSE;
    info->lastRing = info->lastAlert = 0;
    return info;
}

EcmpEndpointStateInfo *EcmpEndpointStateInfoConstructCopy(EcmpEndpointStateInfo *info,
                                                          const EcmpEndpointStateInfo *source) {
    // Follows the same rule as the plain construct: a null result leaves nothing behind in info,
    // and source is untouched.
    if (ZetStringConstructCopy(&info->conferenceId, &source->conferenceId) == nullptr)
        return nullptr;
    if (ZetStringConstructCopy(&info->routerId, &source->routerId) == nullptr) {
        ZetStringDestruct(&info->conferenceId);
        return nullptr;
    }
    info->ringing = source->ringing;
    info->alerting = source->alerting;
    info->lastRing = source->lastRing;
    info->lastAlert = source->lastAlert;
    return info;
}

void EcmpEndpointStateInfoDestruct(EcmpEndpointStateInfo *info) {
    ZetStringDestruct(&info->conferenceId);
    ZetStringDestruct(&info->routerId);
}

namespace {

// ---- endpoint reporting on the thread ----

void SendUpdate(AppEmcpClient *client, ZetBool statusChange) {
    AppEmcpEndpoint *endpoint = client->endpoint;
    // Set before the state and updateInProgress are read. The callbacks do the reverse, changing
    // their value first and then reading updatePending, so at least one side notices and no update
    // is lost between them.
    endpoint->updatePending = ZET_TRUE;
    if (client->epClient == nullptr || client->state.load() != APP_EMCP_STATE_UPDATING) {
        ZET_LOG_DEBUG(gLog.Get(), statusChange ? "Currently not updating. Ignoring Status change event"
                                               : "Currently not updating. Ignoring Send Update event");
        return;
    }
    // One report is on its way at a time. OnEndpointChangedAck sees the pending mark and queues
    // the next; several changes in between collapse into one report of the latest state.
    if (endpoint->updateInProgress.load()) {
        ZET_LOG_DEBUG(gLog.Get(), statusChange ? "Received Status Change event while updating. Postponed"
                                               : "Received Send Update event while updating. Postponed");
        return;
    }
    // This send replaces the retry, so a timer left over from a failed report must not cause a
    // second one.
    ZetTimerStop(&endpoint->retryTimer);
    EcmpEndpointStateInfo copy;
    {
        // The state is copied under the lock and sent after its release, so OnEndpointStatus and
        // the report functions are not held up by the network call.
        ZetMutexGuard hold(&endpoint->lock);
        if (EcmpEndpointStateInfoConstructCopy(&copy, &endpoint->stateInfo) == nullptr) {
            ZET_LOG_ERROR(gLog.Get(), "EcmpEndpointStateInfoConstructCopy returned error");
            return;
        }
    }
    // Set before the send, since the acknowledgement can arrive on another thread before the call
    // has returned and must find the flag to clear.
    endpoint->updateInProgress = ZET_TRUE;
    endpoint->updatePending = ZET_FALSE;
    if (!ZetCsEpClientSendEndpointChanged(client->epClient.load(), endpoint, &copy.conferenceId, &copy.routerId,
                                          copy.ringing, MapLastRing(copy.lastRing), copy.alerting,
                                          copy.lastAlert == 1 ? 1 : 0)) {
        // No acknowledgement follows a failed send, so the flag is taken back. The pending mark
        // lets the next update event or the next OnStartUpdates send the state.
        endpoint->updateInProgress = ZET_FALSE;
        endpoint->updatePending = ZET_TRUE;
        ZET_LOG_ERROR(gLog.Get(), "ZetCsEpClientSendEndpointChanged() returned error");
    }
    EcmpEndpointStateInfoDestruct(&copy);
}

// Replaces the stored state by the queued one and reports it. It consumes the strings in given on
// both ways out; the bytes around them are freed by the thread's FreeEvent.
void StatusChange(AppEmcpClient *client, EcmpEndpointStateInfo *given) {
    ZET_LOG_DEBUG(gLog.Get(), "EMCP Status change event");
    AppEmcpEndpoint *endpoint = client->endpoint;
    {
        ZetMutexGuard hold(&endpoint->lock);
        EcmpEndpointStateInfo copy;
        // The copy is made before the old state is destructed, so a failed copy leaves the stored
        // state whole.
        if (EcmpEndpointStateInfoConstructCopy(&copy, given) == nullptr) {
            ZET_LOG_ERROR(gLog.Get(), "EcmpEndpointStateInfoConstructCopy returned error");
            EcmpEndpointStateInfoDestruct(given);
            return;
        }
        EcmpEndpointStateInfoDestruct(&endpoint->stateInfo);
        // This plain assignment moves the strings from copy into the endpoint, which is why copy
        // is not destructed afterwards.
        endpoint->stateInfo = copy;
    }
    EcmpEndpointStateInfoDestruct(given);
    SendUpdate(client, ZET_TRUE);
}

// Sends bytes the owner queued earlier. Registration is checked now and not at queueing time, so a
// message is dropped if the link went away in between; it is not kept for a later connection.
void SendAppMsg(AppEmcpClient *client, const void *data, uint32_t size) {
    ZET_LOG_DEBUG(gLog.Get(), "Received a Send App Msg event");
    if (client->epClient == nullptr || !IsRegisteredState(client->state.load())) {
        ZET_LOG_WARNING(gLog.Get(), "Trying to send App message while not registered. Message dropped");
        return;
    }
    ZetDataBuffer buffer;
    if (ZetDataBufferConstruct(&buffer, data, size, client->allocator) == nullptr) {
        ZET_LOG_ERROR(gLog.Get(), "ZetDataBufferConstruct failed");
        return;
    }
    if (!ZetCsEpClientSendAppEvent(client->epClient.load(), client->endpoint, &buffer))
        ZET_LOG_ERROR(gLog.Get(), "Failed to send application message");
    ZetDataBufferDestruct(&buffer);
}

// ---- start and stop on the thread ----

void ReleaseEpClient(AppEmcpClient *client, ZetBool constructed) {
    // The pointer is cleared before the destruct, so a callback that still arrives fails the
    // comparison in Owner and is turned away.
    ZetCsEpClient *epClient = client->epClient.exchange(nullptr);
    // After a failed construct the memory is freed without a destruct, as there is no finished
    // object in it.
    if (constructed)
        ZetCsEpClientDestruct(epClient);
    ZetAllocatorDeallocate(client->allocator, epClient, sizeof(ZetCsEpClient));
}

// Builds the endpoint client for one connection attempt: choose the route, construct, set the
// manager's address, then start. Success here means that the attempt is running; registration is
// reported later through OnStatusChanged. The record stays owned by HandleEvent.
void EmcpClientStart(AppEmcpClient *client, AppEmcpClientStartRecord *record) {
    ZET_LOG_DEBUG(gLog.Get(), "EMCP Client Start event");
    // A second start is ignored while an endpoint client exists. That also holds after a lost
    // connection, where the state is idle but the client remains until a stop, so a reconnect
    // needs a stop first.
    if (client->epClient != nullptr)
        return;
    UpdateState(client, APP_EMCP_STATE_CONNECTING);
    if (record->hasNmId)
        ZET_LOG_INFO(gLog.Get(), "Connecting to NorvuManager %s with NM ID %s", ZetStringCStr(&record->managerAddress),
                     ZetStringCStr(&record->nmId));
    else
        ZET_LOG_INFO(gLog.Get(), "Connecting to NorvuManager %s with a null NM ID (2.0.4 NM)",
                     ZetStringCStr(&record->managerAddress));
    ZET_LOG_DEBUG(gLog.Get(), "Using endpoint ID: %s", ZetStringCStr(&client->endpointId));
    client->connectionPath = APP_EMCP_PATH_DIRECT;
    AppEmcpPathChoice choice;
    if (!AppEmcpClientChoosePath(record, &choice)) {
        UpdateState(client, APP_EMCP_STATE_IDLE);
        return;
    }
    ZET_LOG_DEBUG(gLog.Get(), "Trying VP: %i, UseWP: %i", static_cast<int>(choice.proxyKind),
                  static_cast<int>(choice.useWebProxy));
    ZetString webProxyHost;
    if (ZetStringConstructCStr(&webProxyHost, choice.webProxyHost, client->allocator) == nullptr) {
        ZET_LOG_ERROR(gLog.Get(), "ZetStringConstructCStr() returned error");
        UpdateState(client, APP_EMCP_STATE_IDLE);
        return;
    }
    // Holds pointers to webProxyHost and into the record, which is why webProxyHost is destructed
    // only after the construct and the address call.
    ZetCsConnMgrProxyInfo proxyInfo;
    client->connectionPath = AppEmcpClientFillProxyInfo(record, &choice, &webProxyHost, &proxyInfo);
    auto *epClient = static_cast<ZetCsEpClient *>(ZetAllocatorAllocate(client->allocator, sizeof(ZetCsEpClient)));
    if (epClient == nullptr) {
        ZET_LOG_ERROR(gLog.Get(), "ZetAllocatorAllocate() returned error!");
        ZetStringDestruct(&webProxyHost);
        client->connectionPath = APP_EMCP_PATH_NONE;
        UpdateState(client, APP_EMCP_STATE_IDLE);
        return;
    }
    ZET_LOG_DEBUG(gLog.Get(), "Calling ZetCsEpClientConstruct()");
    ZetCsEmcpSetCompatibilityMode(record->compatibilityMode);
    // The presence of a CA list selects the mode, both for the construct and for which of the two
    // address calls follows.
    const ZetBool tls = record->hasCaList;
    if (!tls)
        ZET_LOG_WARNING(gLog.Get(), "No CA list given: the link to NorvuManager is not encrypted");
    // Location tag and external address go in as null when not given, rather than as the empty
    // strings the record holds for them. During this call client->epClient is still null, so Owner
    // would reject a callback.
    ZetBool constructed = ZetCsEpClientConstruct(epClient, &record->systemVersion, &client->endpointId,
                                                 nullptr, record->hasLocationTag ? &record->locationTag : nullptr,
                                                 record->hasExternalAddress ? &record->externalAddress : nullptr,
                                                 record->heartbeatTimeout, &proxyInfo, record->precedence, tls,
                                                 AppEmcpClientGetEpClientCallbacks(), client) != nullptr;
    // Published before the address change, after which its callbacks may run.
    client->epClient = epClient;
    ZetBool addressed = ZET_FALSE;
    if (!constructed) {
        ZET_LOG_WARNING(gLog.Get(), "EP Client could not be started - ZetCsEpClientConstruct failed");
    } else if (tls) {
        ZetCsEmcpClientSetVerifyCertificate(&epClient->emcp, record->verifyCertificate);
        addressed = ZetCsEpClientChangeNmAddressSecure(epClient, &record->nmId, &record->managerAddress,
                                                       record->verifyCertificate ? &record->caList : nullptr,
                                                       nullptr, nullptr, nullptr);
        if (!addressed)
            ZET_LOG_WARNING(gLog.Get(), "Could not set secured NorvuManager address");
    } else {
        addressed = ZetCsEpClientChangeNmAddress(epClient, &record->nmId, &record->managerAddress);
        if (!addressed)
            ZET_LOG_WARNING(gLog.Get(), "Could not set NorvuManager address");
    }
    ZetStringDestruct(&webProxyHost);
    // Covers a failed construct as well as a failed address call, as addressed stays false in
    // both.
    if (!addressed) {
        ReleaseEpClient(client, constructed);
        client->connectionPath = APP_EMCP_PATH_NONE;
        UpdateState(client, APP_EMCP_STATE_IDLE);
        // Slows down an owner that answers the event with a new start at once. The thread handles
        // no other event during this second.
        ZetThreadSleep(kConnectFailedDelay);
        SendEvent(client, APP_EMCP_EVENT_CONNECT_FAILED, nullptr, 0);
        return;
    }
    // OnStartUpdates subtracts this to log how long the connection took to reach the updating
    // state.
    client->startTime = ZetTimeGetCurrentWallTime();
    ZetCsEpClientStart(epClient);
}

// Ends the connection in order: announce the exit, wait a little for the answer, stop, then
// destruct. It does nothing without an endpoint client, so repeated stops and a destroy after a
// stop are harmless.
void EmcpClientStop(AppEmcpClient *client) {
    ZET_LOG_DEBUG(gLog.Get(), "EMCP Client Stop event");
    if (client->epClient == nullptr)
        return;
    // An exit is announced only when registered. The state changes first, so the owner gets
    // UNREGISTERED before the exit goes out, and the later answer finds the state at exiting.
    if (IsRegisteredState(client->state.load())) {
        UpdateState(client, APP_EMCP_STATE_EXITING);
        ZET_LOG_DEBUG(gLog.Get(), "Calling ZetCsEpClientExit()");
        ZetCsEpClientExit(client->epClient.load());
    }
    // Waits for OnStatusChanged to set the idle state, in at most ten steps of 25 ms, 250 ms in
    // total. A connection that is already idle skips the wait.
    for (ZetTime waited = 0; client->state.load() != APP_EMCP_STATE_IDLE && waited < kExitWait;
         waited += kExitWaitStep)
        ZetThreadSleep(kExitWaitStep);
    ZET_LOG_DEBUG(gLog.Get(), "Calling ZetCsEpClientStop()");
    ZetCsEpClientStop(client->epClient.load());
    ZET_LOG_DEBUG(gLog.Get(), "Calling ZetCsEpClientDestruct()");
    ReleaseEpClient(client, ZET_TRUE);
    // The acknowledgement of a report still under way will not come any more. Left set, the flag
    // would postpone every update of the next connection.
    client->endpoint->updateInProgress = ZET_FALSE;
    if (client->state.load() != APP_EMCP_STATE_IDLE) {
        ZET_LOG_WARNING(gLog.Get(), "Terminated EMCP connection without waiting for Exit ack");
        client->state = APP_EMCP_STATE_IDLE;
    } else {
        ZET_LOG_INFO(gLog.Get(), "Connection to NorvuManager terminated");
    }
    client->connectionPath = APP_EMCP_PATH_NONE;
}

// Handles one event; false when the thread is to end.
ZetBool HandleEvent(AppEmcpClient *client, QueueEvent *event) {
    switch (event->kind) {
    case kQueueStart: {
        // The strings are destructed after the start, whether or not it worked, and the thread's
        // FreeEvent then frees the record's bytes.
        auto *record = static_cast<AppEmcpClientStartRecord *>(event->parameter);
        EmcpClientStart(client, record);
        AppEmcpClientStartRecordDestruct(record);
        return ZET_TRUE;
    }
    case kQueueStop:
        EmcpClientStop(client);
        return ZET_TRUE;
    // Destroy includes a full stop, so the owner need not stop first. The false result ends the
    // thread's loop.
    case kQueueDestroy:
        EmcpClientStop(client);
        return ZET_FALSE;
    case kQueueSendUpdate:
        ZET_LOG_DEBUG(gLog.Get(), "EMCP Send Update event");
        SendUpdate(client, ZET_FALSE);
        return ZET_TRUE;
    case kQueueStatusChange:
        StatusChange(client, static_cast<EcmpEndpointStateInfo *>(event->parameter));
        return ZET_TRUE;
    case kQueueSendAppMsg:
        // A message is plain bytes without strings inside, so FreeEvent alone is enough to release
        // it.
        SendAppMsg(client, event->parameter, event->size);
        return ZET_TRUE;
    default:
        ZET_LOG_ERROR(gLog.Get(), "Unknnown event type in EMCP Queue");
        return ZET_TRUE;
    }
}

// Releases what a queued parameter owns (an event dropped unhandled).
void ReleaseParameter(QueueEvent *event) {
    if (event->parameter == nullptr)
        return;
    // Only these two kinds hold strings. The bytes themselves are left to FreeEvent, which must
    // follow this call.
    if (event->kind == kQueueStart)
        AppEmcpClientStartRecordDestruct(static_cast<AppEmcpClientStartRecord *>(event->parameter));
    else if (event->kind == kQueueStatusChange)
        EcmpEndpointStateInfoDestruct(static_cast<EcmpEndpointStateInfo *>(event->parameter));
}

// Handles the events one by one in the order they were queued, so start, stop and reports never
// overlap. It ends on a destroy event or once the queue is stopped.
int32_t EmcpThread(ZetThread *, void *argument) {
    auto *client = static_cast<AppEmcpClient *>(argument);
    for (;;) {
        void *item = nullptr;
        // The pop blocks while the queue is empty, so an idle client costs no processor time.
        ZetQueueStatus status = ZetQueuePop(&client->queue, &item);
        if (status == ZET_QUEUE_STATUS_OK) {
            auto *event = static_cast<QueueEvent *>(item);
            ZetBool goOn = HandleEvent(client, event);
            FreeEvent(client, event);
            if (!goOn)
                break;
            continue;
        }
        // This status still delivers an event. It is released without being handled, as the queue
        // is closing.
        if (status == ZET_QUEUE_STATUS_STOPPED) {
            auto *event = static_cast<QueueEvent *>(item);
            ReleaseParameter(event);
            FreeEvent(client, event);
        } else if (status != ZET_QUEUE_STATUS_STOPPED_AND_EMPTY) {
            ZET_LOG_ERROR(gLog.Get(), "ZetQueuePop() returned unknown status of %u!", static_cast<unsigned>(status));
        }
        break;
    }
    // Whatever is still queued after a destroy is released here.
    ZetQueueStop(&client->queue);
    // Once the queue is stopped, a pop that yields an event reports STOPPED rather than OK, so
    // that is the status to loop on. Any other value ends the draining.
    void *item = nullptr;
    while (ZetQueueTryPop(&client->queue, &item) == ZET_QUEUE_STATUS_STOPPED) {
        auto *event = static_cast<QueueEvent *>(item);
        ReleaseParameter(event);
        FreeEvent(client, event);
    }
    return 0;
}

// ---- the endpoint client's callbacks ----

AppEmcpClient *Owner(ZetCsEpClient *epClient, void *owner, const char *badHandle) {
    auto *client = static_cast<AppEmcpClient *>(owner);
    // The comparison keeps out late callbacks from a client that was released, and early ones from
    // before its pointer was published. A null badHandle makes the rejection silent.
    if (client == nullptr || epClient == nullptr || client->epClient != epClient) {
        if (badHandle != nullptr)
            ZET_LOG_ERROR(gLog.Get(), "%s", badHandle);
        return nullptr;
    }
    return client;
}

// Allocates from the client's allocator and zero-initializes the record, so fields without a
// source, such as a duration, start at zero. Strings in it are not constructed by this.
template <typename Record> Record *NewRecord(AppEmcpClient *client, const char *failure) {
    void *memory = ZetAllocatorAllocate(client->allocator, sizeof(Record));
    if (memory == nullptr) {
        ZET_LOG_ERROR(gLog.Get(), "%s", failure);
        return nullptr;
    }
    return new (memory) Record{};
}

// Frees the memory alone. Strings in the record must be destructed before, or never have been
// constructed, as after a failed CopyTexts.
template <typename Record> void FreeRecord(AppEmcpClient *client, Record *record) {
    ZetAllocatorDeallocate(client->allocator, record, sizeof(Record));
}

// Copies each source into its target; on failure nothing stays constructed.
ZetBool CopyTexts(std::initializer_list<std::pair<ZetString *, const ZetString *>> texts, ZetAllocator *allocator) {
    std::size_t built = 0;
    for (const auto &[target, source] : texts) {
        // An absent source gives an empty string, so the Close functions can destruct every text
        // without checking which were sent.
        ZetString *made = source != nullptr ? ZetStringConstructCopy(target, source)
                                            : ZetStringConstructDefault(target, allocator);
        if (made == nullptr) {
            ZET_LOG_ERROR(gLog.Get(), "ZetStringConstructCopy() returned error");
            // Undoes the first built entries in list order. If the third copy fails, built is 2:
            // two targets are destructed, then the count is 0 and the loop ends.
            for (const auto &[done, unused] : texts) {
                if (built-- == 0)
                    break;
                ZetStringDestruct(done);
            }
            return ZET_FALSE;
        }
        ++built;
    }
    return ZET_TRUE;
}

// The manager is ready to receive reports. An update that came too early was kept as pending by
// SendUpdate and is queued now.
void OnStartUpdates(ZetCsEpClient *epClient, void *owner) {
    AppEmcpClient *client = Owner(epClient, owner, nullptr);
    if (client == nullptr)
        return;
    ZET_LOG_DEBUG(gLog.Get(), "Received an EMCP Start Update event");
    // The state changes before updatePending is read. SendUpdate does it the other way round, so
    // an update made at this very moment is picked up by one of the two.
    UpdateState(client, APP_EMCP_STATE_UPDATING);
    ZetTime upTime = (ZetTimeGetCurrentWallTime() - client->startTime) / kMillisecond;
    // Wall time can be set back during the connection, which would give a negative span; that is
    // logged as 0.
    ZET_LOG_DEBUG(gLog.Get(), "Up time of AppEmcpClient is %d ms", upTime < 0 ? 0 : static_cast<int>(upTime));
    if (client->endpoint->updatePending.load())
        PushEventOnEmcpQueue(client, kQueueSendUpdate, nullptr, 0);
}

// Turns the manager's join command into a record for the owner. Each way out answers the command
// once, and ZET_TRUE means that the owner was told, not that the conference was joined.
void OnJoinConf(ZetCsEpClient *epClient, void *owner, const ZetCsEmcpCommandContext *command,
                const ZetString *conferenceId, const ZetString *displayName, ZetBool, const ZetString *routerId,
                const ZetString *routerAddress, const ZetString *, const ZetDataBuffer *) {
    AppEmcpClient *client = Owner(epClient, owner, "Bad handle in EmcpJoinConfCB");
    if (client == nullptr) {
        ZetCsEpClientJoinConfResponse(epClient, command, ZET_FALSE);
        return;
    }
    ZET_LOG_DEBUG(gLog.Get(), "Received an EMCP Join Conf event");
    auto *request = NewRecord<AppEmcpEndpointJoinRequest>(client, "Error allocating AppEmcpEndpointJoinRequest");
    if (request != nullptr &&
        !CopyTexts({{&request->conferenceId, conferenceId},
                    {&request->routerAddr, routerAddress},
                    {&request->routerId, routerId},
                    {&request->displayName, displayName}},
                   client->allocator)) {
        FreeRecord(client, request);
        request = nullptr;
    }
    if (request == nullptr) {
        ZetCsEpClientJoinConfResponse(epClient, command, ZET_FALSE);
        return;
    }
    // The record belongs to the owner from this call on and may already be closed when it returns,
    // so it must not be touched afterwards.
    SendRecordEvent(client, APP_EMCP_EVENT_JOIN, request);
    ZetCsEpClientJoinConfResponse(epClient, command, ZET_TRUE);
}

// This command carries no context to answer, so an allocation failure is just logged and the owner
// hears nothing.
void OnLeaveConf(ZetCsEpClient *epClient, void *owner) {
    AppEmcpClient *client = Owner(epClient, owner, "Bad handle in EmcpLeaveConfCB");
    if (client == nullptr)
        return;
    ZET_LOG_DEBUG(gLog.Get(), "Received an EMCP Leave Conf event");
    auto *request = NewRecord<AppEmcpEndpointLeaveRequest>(client, "Error allocating AppEmcpEndpointLeaveRequest");
    if (request != nullptr)
        SendRecordEvent(client, APP_EMCP_EVENT_LEAVE, request);
}

// Works like OnJoinConf: copy the text, hand the record over, answer the command. An invitation
// the owner cannot be told about is refused, so the manager learns of it.
void OnStartRing(ZetCsEpClient *epClient, void *owner, const ZetCsEmcpCommandContext *command,
                 const ZetString *source, uint32_t duration, const ZetDataBuffer *) {
    AppEmcpClient *client = Owner(epClient, owner, "Bad handle in EmcpStartRingCB");
    if (client == nullptr) {
        ZetCsEpClientStartRingResponse(epClient, command, ZET_FALSE);
        return;
    }
    ZET_LOG_DEBUG(gLog.Get(), "Received an EMCP Start Ring event");
    auto *request = NewRecord<AppEmcpEndpointInviteRequest>(client, "Error allocating AppEmcpEndpointInviteRequest");
    if (request != nullptr && !CopyTexts({{&request->source, source}}, client->allocator)) {
        FreeRecord(client, request);
        request = nullptr;
    }
    if (request == nullptr) {
        ZetCsEpClientStartRingResponse(epClient, command, ZET_FALSE);
        return;
    }
    // Filled in before the hand-over, since the owner may free the record inside the event
    // callback.
    request->duration = duration;
    SendRecordEvent(client, APP_EMCP_EVENT_INVITE, request);
    ZetCsEpClientStartRingResponse(epClient, command, ZET_TRUE);
}

// Takes back an invitation. The record carries no text, and there is no command to answer.
void OnStopRing(ZetCsEpClient *epClient, void *owner) {
    AppEmcpClient *client = Owner(epClient, owner, "Bad handle in EmcpLeaveConfCB");
    if (client == nullptr)
        return;
    ZET_LOG_DEBUG(gLog.Get(), "Received an EMCP Stop Ring event");
    auto *request = NewRecord<AppEmcpEndpointCancelRequest>(client, "Error allocating AppEmcpEndpointCancelRequest");
    if (request != nullptr)
        SendRecordEvent(client, APP_EMCP_EVENT_CANCEL, request);
}

// Reports that the manager has the endpoint call someone. As in OnStartRing, a failed copy frees
// the record and refuses the command.
void OnStartAlert(ZetCsEpClient *epClient, void *owner, const ZetCsEmcpCommandContext *command,
                  const ZetString *target, const ZetDataBuffer *) {
    AppEmcpClient *client = Owner(epClient, owner, "Bad handle in EmcpStartAlertCB");
    if (client == nullptr) {
        ZetCsEpClientStartAlertResponse(epClient, command, ZET_FALSE);
        return;
    }
    ZET_LOG_DEBUG(gLog.Get(), "Received an EMCP Start Alert event");
    auto *request =
        NewRecord<AppEmcpEndpointCallingRequest>(client, "Error allocating AppEmcpEndpointCallingRequest");
    if (request != nullptr && !CopyTexts({{&request->target, target}}, client->allocator)) {
        FreeRecord(client, request);
        request = nullptr;
    }
    if (request == nullptr) {
        ZetCsEpClientStartAlertResponse(epClient, command, ZET_FALSE);
        return;
    }
    SendRecordEvent(client, APP_EMCP_EVENT_CALLING, request);
    ZetCsEpClientStartAlertResponse(epClient, command, ZET_TRUE);
}

void OnStopAlert(ZetCsEpClient *epClient, void *owner, uint32_t reason) {
    AppEmcpClient *client = Owner(epClient, owner, "Bad handle in EmcpLeaveConfCB");
    if (client == nullptr)
        return;
    ZET_LOG_DEBUG(gLog.Get(), "Received an EMCP Stop Alert event");
    auto *request = NewRecord<AppEmcpEndpointRejectRequest>(client, "Error allocating AppEmcpEndpointRejectRequest");
    if (request == nullptr)
        return;
    // The owner sees the renumbered reason, so an incoming 2 is stored as 1, for example.
    request->reason = MapRejectReason(reason);
    SendRecordEvent(client, APP_EMCP_EVENT_REJECT, request);
}

// The endpoint client asks for the current state and gets it through the output arguments. It is
// answered right here from the stored state, not through the queue, as the caller expects the
// values on return.
void OnEndpointStatus(ZetCsEpClient *epClient, void *owner, ZetString *conferenceId, ZetString *routerId,
                      ZetBool *ringing, uint32_t *lastRing, ZetBool *alerting, uint32_t *lastAlert) {
    AppEmcpClient *client = Owner(epClient, owner, "Bad handle in EmcpLeaveConfCB");
    if (client == nullptr)
        return;
    ZET_LOG_DEBUG(gLog.Get(), "Received an EMCP Endpoint Status event");
    AppEmcpEndpoint *endpoint = client->endpoint;
    // The lock keeps StatusChange on the EMCP thread from replacing the strings while they are
    // copied.
    ZetMutexGuard hold(&endpoint->lock);
    const EcmpEndpointStateInfo &info = endpoint->stateInfo;
    // If a text cannot be assigned, the four values below are left as the caller set them.
    if (ZetStringAssign(conferenceId, &info.conferenceId) == nullptr ||
        ZetStringAssign(routerId, &info.routerId) == nullptr) {
        ZET_LOG_ERROR(gLog.Get(), "EcmpEndpointStateInfoConstructCopy returned error");
        return;
    }
    *ringing = info.ringing;
    *lastRing = MapLastRing(info.lastRing);
    *alerting = info.alerting;
    *lastAlert = info.lastAlert == 1 ? 1 : 0;
}

// The owner's message callback runs directly on this thread and its result is sent back as the
// answer, so a slow callback delays the endpoint client.
void OnAppMsg(ZetCsEpClient *epClient, void *owner, const ZetCsEmcpCommandContext *command,
              const ZetDataBuffer *message) {
    AppEmcpClient *client = Owner(epClient, owner, nullptr);
    if (client == nullptr) {
        ZetCsEpClientAppMsgResponse(epClient, command, ZET_FALSE, nullptr);
        return;
    }
    ZET_LOG_DEBUG(gLog.Get(), "Received an EMCP App Msg event");
    ZetBool accepted = ZET_FALSE;
    // The message callback is optional. Without one the message is answered as not accepted.
    if (client->messageCallback == nullptr) {
        ZET_LOG_WARNING(gLog.Get(), "Received AppMsg. No callback to process message");
    } else if (client->messageCallback(ZetDataBufferGetDataConst(message), ZetDataBufferGetLength(message),
                                       client->userData)) {
        ZET_LOG_DEBUG(gLog.Get(), "AppMsg received by application");
        accepted = ZET_TRUE;
    } else {
        ZET_LOG_WARNING(gLog.Get(), "AppMsg was not successfully received by application");
    }
    ZetCsEpClientAppMsgResponse(epClient, command, accepted, nullptr);
}

// Closes the cycle begun by SendUpdate. A received report allows the next pending one; a lost one
// is repeated after five seconds through the retry timer.
void OnEndpointChangedAck(ZetCsEpClient *epClient, void *owner, void *, ZetBool received) {
    AppEmcpClient *client = Owner(epClient, owner, nullptr);
    if (client == nullptr)
        return;
    ZET_LOG_DEBUG(gLog.Get(), "Received an EMCP Endpoint changed event");
    AppEmcpEndpoint *endpoint = client->endpoint;
    // Cleared before updatePending is read, the counterpart of the order in SendUpdate. An update
    // made in between either sends itself or is found pending here.
    endpoint->updateInProgress = ZET_FALSE;
    if (received) {
        if (endpoint->updatePending.load())
            PushEventOnEmcpQueue(client, kQueueSendUpdate, nullptr, 0);
    } else if (!ZetTimerStart(&endpoint->retryTimer, kEndpointRetry)) {
        ZET_LOG_ERROR(gLog.Get(), "ZetTimerStart() returned error");
    }
}

// The result of an application message is only logged; a failed one is neither repeated nor
// reported to the owner.
void OnAppEventAck(ZetCsEpClient *epClient, void *owner, void *, ZetBool received, ZetBool accepted) {
    if (Owner(epClient, owner, nullptr) == nullptr)
        return;
    if (received && accepted)
        ZET_LOG_DEBUG(gLog.Get(), "Received an EMCP App Event event");
    else
        ZET_LOG_WARNING(gLog.Get(), "Send of application message failed");
}

// Translates the endpoint client's status into owner events and state changes. It never releases
// the endpoint client, even for a lost connection: that is left to a stop handled on the EMCP
// thread.
void OnStatusChanged(ZetCsEpClient *epClient, void *owner, ZetCsEpClientStatus status, uint32_t state) {
    AppEmcpClient *client = Owner(epClient, owner, "Bad handle in EmcpStatusChangedCB");
    if (client == nullptr)
        return;
    ZET_LOG_DEBUG(gLog.Get(), "Received an EMCP Endpoint changed event - EP client Status = %d and state = %d",
                  static_cast<int>(status), static_cast<int>(state));
    // Tells a failed first attempt from the loss of a connection that had already been made, which
    // the owner sees as different events.
    const ZetBool joining = state == ZETCSEPCLIENT_State_Joining;
    switch (status) {
    case ZETCSEPCLIENT_Status_OK:
        UpdateState(client, APP_EMCP_STATE_REGISTERED);
        break;
    case ZETCSEPCLIENT_Status_ContactLost:
    case ZETCSEPCLIENT_Status_NmSysErr:
        // Contact may still come back here, so the state is kept and no UNREGISTERED is sent.
        SendEvent(client, joining ? APP_EMCP_EVENT_CONNECT_FAILED : APP_EMCP_EVENT_NO_CONNECTIVITY, nullptr, 0);
        break;
    case ZETCSEPCLIENT_Status_NoComms:
    case ZETCSEPCLIENT_Status_BadComms:
        if (joining) {
            SendEvent(client, APP_EMCP_EVENT_CONNECT_FAILED, nullptr, 0);
        } else {
            // The loss is reported before the state changes, so a registered owner gets
            // CONNECTION_LOST first and UNREGISTERED right after it.
            SendEvent(client, APP_EMCP_EVENT_CONNECTION_LOST, nullptr, 0);
            UpdateState(client, APP_EMCP_STATE_IDLE);
        }
        break;
    case ZETCSEPCLIENT_Status_LongAuthWait:
        // A long wait is not a failure, so the attempt goes on and the owner is not bothered.
        break;
    case ZETCSEPCLIENT_Status_BadConnect:
    case ZETCSEPCLIENT_Status_BadSessionId:
    case ZETCSEPCLIENT_Status_RebootRequested:
    case ZETCSEPCLIENT_Status_RestartRequested:
    case ZETCSEPCLIENT_Status_ClearRequested:
    case ZETCSEPCLIENT_Status_InternalError:
        // These differ in cause but ask the same of the owner, a reset of the connection, so they
        // share one event.
        SendEvent(client, APP_EMCP_EVENT_RESET_REQUESTED, nullptr, 0);
        break;
    case ZETCSEPCLIENT_Status_BadVersion:
        SendErrorEvent(client, 2);
        break;
    case ZETCSEPCLIENT_Status_ExitAcked:
    case ZETCSEPCLIENT_Status_ExitFailed:
        // This ends the wait in EmcpClientStop early. A failed exit counts as well, since there is
        // nothing left to wait for.
        UpdateState(client, APP_EMCP_STATE_IDLE);
        break;
    default: // ShutdownRequested and anything unknown
        SendErrorEvent(client, 1);
        break;
    }
}

// The entries are matched by position, so their order must follow the members of
// ZetCsEpClientCallbacks.
constexpr ZetCsEpClientCallbacks kCallbacks = {
    OnStartUpdates, OnJoinConf,       OnLeaveConf, OnStartRing,          OnStopRing,    OnStartAlert,
    OnStopAlert,    OnEndpointStatus, OnAppMsg,    OnEndpointChangedAck, OnAppEventAck, OnStatusChanged,
};

// Runs on the timer's thread, so it leaves the sending to the EMCP thread. SendUpdate marks the
// state as pending itself and checks again whether the connection allows it.
void RetryTimerExpired(ZetTimer *, void *data) {
    auto *client = static_cast<AppEmcpClient *>(data);
    ZET_LOG_DEBUG(gLog.Get(), "Endpoint retry time expired");
    if (!PushEventOnEmcpQueue(client, kQueueSendUpdate, nullptr, 0))
        ZET_LOG_ERROR(gLog.Get(), "PushEventOnEmcpQueue() returned error");
}

// ---- endpoint record ----

AppEmcpEndpoint *AppEmcpEndpointCreate(AppEmcpClient *client) {
    void *memory = ZetAllocatorAllocate(client->allocator, sizeof(AppEmcpEndpoint));
    if (memory == nullptr) {
        ZET_LOG_ERROR(gLog.Get(), "ZetAllocatorAllocate() returned error");
        return nullptr;
    }
    // The memory comes from the client's allocator, so the object is created in place and
    // AppEmcpEndpointDestroy has to run its destructor by hand.
    auto *endpoint = new (memory) AppEmcpEndpoint{};
    endpoint->owner = client;
    if (EcmpEndpointStateInfoConstruct(&endpoint->stateInfo, client->allocator) == nullptr) {
        ZET_LOG_ERROR(gLog.Get(), "ZetStringConstructDefault() returned error");
        ZetAllocatorDeallocate(client->allocator, memory, sizeof(AppEmcpEndpoint));
        return nullptr;
    }
    // The timer gets the client and not the endpoint as its data, because its callback needs the
    // queue.
    if (ZetTimerConstruct(&endpoint->retryTimer, RetryTimerExpired, client, client->timerManager) == nullptr) {
        ZET_LOG_ERROR(gLog.Get(), "ZetTimerConstruct() returned error");
        // Each failure undoes the steps before it in this function, so a null result leaves
        // nothing allocated.
        EcmpEndpointStateInfoDestruct(&endpoint->stateInfo);
        ZetAllocatorDeallocate(client->allocator, memory, sizeof(AppEmcpEndpoint));
        return nullptr;
    }
    ZetMutexConstruct(&endpoint->lock);
    return endpoint;
}

void AppEmcpEndpointDestroy(AppEmcpClient *client, AppEmcpEndpoint *endpoint) {
    ZetTimerDestruct(&endpoint->retryTimer);
    EcmpEndpointStateInfoDestruct(&endpoint->stateInfo);
    ZetMutexDestruct(&endpoint->lock);
    endpoint->~AppEmcpEndpoint();
    ZetAllocatorDeallocate(client->allocator, endpoint, sizeof(AppEmcpEndpoint));
}

// Queues a new state with empty conference and router IDs, neither ringing nor alerting, and the
// two given results. StatusChange replaces the whole stored state by it, so IDs from an earlier
// join are cleared too.
ZetBool QueueStateInfo(AppEmcpEndpoint *endpoint, uint32_t lastRing, uint32_t lastAlert) {
    if (endpoint == nullptr)
        return ZET_FALSE;
    AppEmcpClient *client = endpoint->owner;
    EcmpEndpointStateInfo info;
    if (EcmpEndpointStateInfoConstruct(&info, client->allocator) == nullptr) {
        ZET_LOG_ERROR(gLog.Get(), "ZetStringConstructDefault() returned error");
        return ZET_FALSE;
    }
    info.lastRing = lastRing;
    info.lastAlert = lastAlert;
    // The queued copy takes over the strings.
    if (!PushEventOnEmcpQueue(client, kQueueStatusChange, &info, sizeof(info))) {
        ZET_LOG_ERROR(gLog.Get(), "PushEventOnEmcpQueue() returned error");
        // The push failed, so the strings were not handed over and are still owned here.
        EcmpEndpointStateInfoDestruct(&info);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

} // namespace

// ---- module and lifecycle ----

ZetBool AppEmcpClientInitialize(void) {
    return ZetInitTableInitializeCounted(kModules, sizeof(kModules) / sizeof(kModules[0]),
                                         &gAppEmcpClientModuleCounter);
}

void AppEmcpClientUninitialize(void) {
    ZetInitTableUninitializeCounted(kModules, sizeof(kModules) / sizeof(kModules[0]), &gAppEmcpClientModuleCounter);
}

const ZetCsEpClientCallbacks *AppEmcpClientGetEpClientCallbacks(void) { return &kCallbacks; }

// Builds the client in stages and starts its thread last. A null endpoint ID becomes an empty one
// and messageCallback may be null, but the event callback, timer manager and allocator are
// required.
AppEmcpClient *AppEmcpClientCreateWithTimerManager(const char *endpointId, AppEmcpEventCallback eventCallback,
                                                   AppEmcpMessageCallback messageCallback, void *userData,
                                                   ZetTimerManager *timerManager, ZetAllocator *allocator) {
    ZET_LOG_INFO(gLog.Get(), "EMCP client construct with EP ID = %s", endpointId != nullptr ? endpointId : "");
    if (eventCallback == nullptr || allocator == nullptr || timerManager == nullptr) {
        ZET_LOG_ERROR(gLog.Get(), "NULL parameter error!");
        return nullptr;
    }
    void *memory = ZetAllocatorAllocate(allocator, sizeof(AppEmcpClient));
    if (memory == nullptr) {
        ZET_LOG_ERROR(gLog.Get(), "ZetAllocatorAllocate returned NULL");
        return nullptr;
    }
    auto *client = new (memory) AppEmcpClient{};
    client->allocator = allocator;
    client->timerManager = timerManager;
    client->eventCallback = eventCallback;
    client->messageCallback = messageCallback;
    client->userData = userData;
    const char *failure = nullptr;
    // Counts the finished stages: 1 is the endpoint ID, 2 the thread object, 3 the queue, 4 the
    // endpoint. The comma expressions raise it just before the next stage is tried, so a failing
    // queue construct leaves it at 2.
    int built = 0;
    if (ZetStringConstructCStr(&client->endpointId, endpointId != nullptr ? endpointId : "", allocator) == nullptr)
        failure = "ZetStringConstructCStr() returned error!";
    else if (++built, ZetThreadConstruct(&client->thread, "EMCP",
                                         (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2, 0, EmcpThread,
                                         client) == nullptr)
        failure = "ZetThreadConstruct() returned error!";
    else if (++built, ZetQueueConstruct(&client->queue, kQueueCapacity, allocator) == nullptr)
        failure = "ZetQueueConstruct() returned error";
    else if (++built, (client->endpoint = AppEmcpEndpointCreate(client)) == nullptr)
        failure = "AppEmcpEndpointCreate() returned error!";
    else if (++built, !ZetThreadStart(&client->thread))
        failure = "ZetThreadStart() returned error!";
    if (failure == nullptr)
        return client;
    ZET_LOG_ERROR(gLog.Get(), "%s", failure);
    // Undoes the stages from the last one backwards. A thread that failed to start has built at 4,
    // so everything is released; a failed queue releases the thread object and the ID.
    if (built >= 4)
        AppEmcpEndpointDestroy(client, client->endpoint);
    if (built >= 3)
        ZetQueueDestruct(&client->queue);
    if (built >= 2)
        ZetThreadDestruct(&client->thread);
    if (built >= 1)
        ZetStringDestruct(&client->endpointId);
    client->~AppEmcpClient();
    ZetAllocatorDeallocate(allocator, memory, sizeof(AppEmcpClient));
    return nullptr;
}

AppEmcpClient *AppEmcpClientCreate(const char *endpointId, AppEmcpEventCallback eventCallback,
                                   AppEmcpMessageCallback messageCallback, void *userData, ZetSocketTimerLoop *loop,
                                   ZetAllocator *allocator) {
    // A null loop is passed on as a null timer manager, which the other create function refuses
    // with its own log entry.
    return AppEmcpClientCreateWithTimerManager(endpointId, eventCallback, messageCallback, userData,
                                               loop != nullptr ? ZetSocketTimerLoopGetTimerManager(loop) : nullptr,
                                               allocator);
}

// Queues the end of the thread, waits for it and then frees everything. As it joins the EMCP
// thread, it must not be called from an event callback that runs on that thread.
void AppEmcpClientDestroy(AppEmcpClient *client) {
    if (client == nullptr)
        return;
    // If the event cannot be queued, the thread is still running and using the client, so nothing
    // may be freed.
    if (!PushEventOnEmcpQueue(client, kQueueDestroy, nullptr, 0)) {
        ZET_LOG_ERROR(gLog.Get(), "PushEventOnEmcpQueue() returned error");
        return;
    }
    // Events queued earlier are handled first, and the final stop may wait up to 250 ms for the
    // exit answer, so this call can take a while.
    ZetThreadJoin(&client->thread);
    ZetQueueStop(&client->queue);
    ZetQueueDestruct(&client->queue);
    ZetThreadDestruct(&client->thread);
    AppEmcpEndpointDestroy(client, client->endpoint);
    ZetStringDestruct(&client->endpointId);
    // The allocator is read out first, because the client that holds it is gone by the time its
    // memory is returned.
    ZetAllocator *allocator = client->allocator;
    client->~AppEmcpClient();
    ZetAllocatorDeallocate(allocator, client, sizeof(AppEmcpClient));
}

// Copies the info into a record and queues it, so the caller may release its texts on return.
// ZET_TRUE means queued; how the connection goes is told through events.
ZetBool AppEmcpClientStart(AppEmcpClient *client, const AppEmcpClientStartInfo *info) {
    if (client == nullptr || info == nullptr) {
        ZET_LOG_ERROR(gLog.Get(), "NULL parameter error!");
        return ZET_FALSE;
    }
    AppEmcpClientStartRecord record;
    if (!AppEmcpClientStartRecordConstruct(&record, info, client->allocator))
        return ZET_FALSE;
    if (record.hasNmId)
        ZET_LOG_DEBUG(gLog.Get(), "App EMCP Client Start with NM ID = %s", ZetStringCStr(&record.nmId));
    if (record.hasLocationTag)
        ZET_LOG_DEBUG(gLog.Get(), "App EMCP Client Start with location tag = %s", ZetStringCStr(&record.locationTag));
    // The queued copy takes over the strings.
    if (!PushEventOnEmcpQueue(client, kQueueStart, &record, sizeof(record))) {
        ZET_LOG_ERROR(gLog.Get(), "PushEventOnEmcpQueue() returned error");
        AppEmcpClientStartRecordDestruct(&record);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Returns once the stop is queued, not once the connection has ended. A caller that needs the end
// can watch the state or the events.
ZetBool AppEmcpClientStop(AppEmcpClient *client) {
    if (client == nullptr)
        return ZET_FALSE;
    if (!PushEventOnEmcpQueue(client, kQueueStop, nullptr, 0)) {
        ZET_LOG_ERROR(gLog.Get(), "PushEventOnEmcpQueue() returned error");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// The endpoint belongs to the client and lives as long as it, across any number of starts and
// stops.
AppEmcpEndpoint *AppEmcpClientGetEndpoint(AppEmcpClient *client) {
    return client != nullptr ? client->endpoint : nullptr;
}

ZetString *AppEmcpClientGetParticipantId(AppEmcpClient *client, ZetString *out) {
    ZetCsEpClient *epClient = client != nullptr ? client->epClient.load() : nullptr;
    return epClient != nullptr ? ZetCsEpClientGetParticipantId(epClient, out) : nullptr;
}

// Reads the state without the queue, so the answer is a snapshot that may be out of date as soon
// as it is returned.
ZetBool AppEmcpClientIsRegistered(AppEmcpClient *client) {
    return client != nullptr && IsRegisteredState(client->state.load()) ? ZET_TRUE : ZET_FALSE;
}

ZetBool AppEmcpClientIsConnecting(AppEmcpClient *client) {
    return client != nullptr && client->state.load() == APP_EMCP_STATE_CONNECTING ? ZET_TRUE : ZET_FALSE;
}

uint32_t AppEmcpClientGetConnectionPath(AppEmcpClient *client) {
    return client != nullptr ? client->connectionPath.load() : APP_EMCP_PATH_NONE;
}

// ---- endpoint reports ----

ZetBool AppEmcpEndpointReportJoin(AppEmcpEndpoint *endpoint, const ZetString *conferenceId,
                                  const ZetString *routerId) {
    if (endpoint == nullptr)
        return ZET_FALSE;
    // Changes the stored state in place on the caller's thread, so the lock is needed against
    // SendUpdate, StatusChange and OnEndpointStatus. A null ID leaves the stored one as it was.
    ZetMutexGuard hold(&endpoint->lock);
    EcmpEndpointStateInfo &info = endpoint->stateInfo;
    if (conferenceId != nullptr)
        ZetStringAssign(&info.conferenceId, conferenceId);
    if (routerId != nullptr)
        ZetStringAssign(&info.routerId, routerId);
    // Joining ends any ringing or alerting, and results of earlier calls no longer apply.
    info.ringing = info.alerting = ZET_FALSE;
    info.lastRing = info.lastAlert = 0;
    return ZET_TRUE;
}

// The answer is stored in the numbering that MapLastRing takes as input: an answer of 2 reaches
// the manager as 4.
ZetBool AppEmcpEndpointReportAnswer(AppEmcpEndpoint *endpoint, uint32_t answer) {
    return QueueStateInfo(endpoint, answer, 0);
}

// Stores an alert result of 1, the one value that is passed on as 1; any other goes out as 0.
ZetBool AppEmcpEndpointReportCancelCall(AppEmcpEndpoint *endpoint) { return QueueStateInfo(endpoint, 0, 1); }

// Clears the whole state: no conference, no router and no ring or alert result.
ZetBool AppEmcpEndpointReportLeave(AppEmcpEndpoint *endpoint) { return QueueStateInfo(endpoint, 0, 0); }

// Copies the data into the queue, so the caller may reuse its buffer on return. ZET_TRUE does not
// promise delivery, as the thread drops the message if the client is not registered by then.
ZetBool AppEmcpEndpointSendMessage(AppEmcpEndpoint *endpoint, const uint8_t *data, ZetSizeT length) {
    // An event stores its size in 32 bits and copies no parameter of size zero, so both ends of
    // the range are refused here.
    if (endpoint == nullptr || data == nullptr || length == 0 || length > UINT32_MAX)
        return ZET_FALSE;
    if (!PushEventOnEmcpQueue(endpoint->owner, kQueueSendAppMsg, data, static_cast<uint32_t>(length))) {
        ZET_LOG_ERROR(gLog.Get(), "PushEventOnEmcpQueue() returned error");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// ---- records for the owner ----

namespace {

// Common end of the records sent through SendRecordEvent. The size passed to the allocator comes
// from the record's type, so a record must go to its own Close function, and before the client is
// destroyed.
template <typename Record> ZetBool CloseRecord(AppEmcpClient *client, Record *record, std::initializer_list<ZetString *> texts) {
    if (client == nullptr || record == nullptr) {
        ZET_LOG_ERROR(gLog.Get(), "NULL parameter error!");
        return ZET_FALSE;
    }
    for (ZetString *text : texts)
        ZetStringDestruct(text);
    FreeRecord(client, record);
    return ZET_TRUE;
}

} // namespace

ZetBool AppEmcpEndpointJoinClose(AppEmcpClient *client, AppEmcpEndpointJoinRequest *request) {
    // Null is sorted out before the text addresses are formed from request. CloseRecord then logs
    // it and returns ZET_FALSE.
    if (request == nullptr)
        return CloseRecord(client, request, {});
    return CloseRecord(client, request,
                       {&request->conferenceId, &request->routerAddr, &request->routerId, &request->displayName});
}

ZetBool AppEmcpEndpointLeaveClose(AppEmcpClient *client, AppEmcpEndpointLeaveRequest *request) {
    // There are no texts whose address would have to be formed, so CloseRecord's own null check is
    // enough.
    return CloseRecord(client, request, {});
}

ZetBool AppEmcpEndpointInviteClose(AppEmcpClient *client, AppEmcpEndpointInviteRequest *request) {
    if (request == nullptr)
        return CloseRecord(client, request, {});
    return CloseRecord(client, request, {&request->source});
}

ZetBool AppEmcpEndpointCancelClose(AppEmcpClient *client, AppEmcpEndpointCancelRequest *request) {
    return CloseRecord(client, request, {});
}

ZetBool AppEmcpEndpointCallingClose(AppEmcpClient *client, AppEmcpEndpointCallingRequest *request) {
    if (request == nullptr)
        return CloseRecord(client, request, {});
    return CloseRecord(client, request, {&request->target});
}

ZetBool AppEmcpEndpointRejectClose(AppEmcpClient *client, AppEmcpEndpointRejectRequest *request) {
    return CloseRecord(client, request, {});
}

// The string stays part of the request and is gone after AppEmcpEndpointJoinClose, so a caller
// that needs it longer must copy it.
const ZetString *AppEmcpJoinRequestGetRouterId(const AppEmcpEndpointJoinRequest *request) {
    return request != nullptr ? &request->routerId : nullptr;
}
