// Proxy auto-discovery: the process-wide answer cache, the proxy credentials
// entered for this run and the destination and proxy-text parsing. One mutex
// guards cache and credentials; discovery runs without it.
#include "transport/ZetProxyDiscovery.h"

#include <atomic>
#include <cstring>

#include "Os/ZetCString.h"
#include "Os/ZetMutex.h"
#include "Os/ZetNamedLogCategory.h"
#include "Os/ZetTime.h"

namespace {

// "App", registered by the application; its proxy records go there.
ZetNamedLogCategory gAppCategory("App");

constexpr ZetSizeT kCacheSize = 10;
constexpr ZetSizeT kCredentialSize = 64;
// Counted in milliseconds, so IsExpired first brings the nanosecond difference down to the same
// unit.
constexpr ZetTime kCacheLifetimeMs = 86400000; // 24 hours
constexpr ZetTime kNanosecondsPerMs = 1000000;

// A slot counts only while `used` is set; an expired slot keeps its old texts until StoreLocked
// overwrites them or ClearLocked wipes them. The text sizes equal those of the request and answer
// structs, so a string that fits there fits here.
struct CacheEntry {
    ZetBool used;
    ZetTime storedAt; // wall clock
    char destinationUrl[APP_WPAD_TEXT_SIZE];
    uint32_t kind;
    char proxyHost[APP_WPAD_TEXT_SIZE];
    char proxyPort[APP_WPAD_PORT_SIZE];
};

// Tested before gLock is taken, because the mutex exists only between AppWpadInitialize and
// AppWpadUninitialize.
std::atomic<bool> gInitialized{false};
ZetMutex gLock;
CacheEntry gCache[kCacheSize];
char gUserName[kCredentialSize];
char gPassword[kCredentialSize];

ZetTime SystemClock(void *) {
    return ZetTimeGetCurrentWallTime();
}

AppWpadClock gClock = SystemClock;
void *gClockContext = nullptr;
AppWpadDiscovery gDiscovery = AppWpadDiscoverFromEnvironment;
void *gDiscoveryContext = nullptr;

// The caller holds gLock or, as in AppWpadInitialize, runs before the flag lets others in. A
// zeroed slot reads as unused, and a zero first byte reads as no user name.
void ClearLocked() {
    memset(gCache, 0, sizeof(gCache));
    memset(gUserName, 0, sizeof(gUserName));
    memset(gPassword, 0, sizeof(gPassword));
}

// Copies at most `count` characters of text into a buffer of `size` bytes.
void CopyCut(char *destination, ZetSizeT size, const char *text, ZetSizeT count) {
    // strnlen stops at `count`, so the text may run on beyond the wanted part. `size` must be at
    // least 1 to leave room for the terminator: "123456" copied into the 6-byte proxyPort becomes
    // "12345".
    ZetSizeT length = strnlen(text, count);
    if (length >= size)
        length = size - 1;
    memcpy(destination, text, length);
    destination[length] = '\0';
}

ZetBool IsExpired(const CacheEntry &entry, ZetTime now) {
    // An entry exactly 24 hours old still counts, since 86400000 > 86400000 is false; it expires
    // once the whole milliseconds reach 86400001.
    return (now - entry.storedAt) / kNanosecondsPerMs > kCacheLifetimeMs;
}

// The destination text must match exactly, so two paths on one host are separate entries. Expired
// slots are released as the scan passes them, and a hit leaves the later ones unvisited.
ZetBool LookupLocked(const char *destination, AppWpadWebProxy *answer) {
    const ZetTime now = gClock(gClockContext);
    for (CacheEntry &entry : gCache) {
        if (!entry.used)
            continue;
        if (IsExpired(entry, now)) {
            entry.used = ZET_FALSE;
            continue;
        }
        if (strcmp(entry.destinationUrl, destination) != 0)
            continue;
        answer->kind = entry.kind;
        // A direct answer leaves the caller's host and port as they were, so `kind` has to be read
        // first.
        if (entry.kind == APP_WPAD_KIND_PROXY) {
            ZetStrLCpy(answer->proxyHost, entry.proxyHost, sizeof(answer->proxyHost));
            ZetStrLCpy(answer->proxyPort, entry.proxyPort, sizeof(answer->proxyPort));
        }
        return ZET_TRUE;
    }
    return ZET_FALSE;
}

void StoreLocked(const char *destination, const AppWpadWebProxy *answer) {
    CacheEntry *slot = nullptr;
    for (CacheEntry &entry : gCache) {
        // The first slot that is free or already holds this destination wins. A free slot ahead of
        // an older copy can leave two copies for a while; LookupLocked scans in the same order and
        // so meets the newer one first.
        if (!entry.used || strcmp(entry.destinationUrl, destination) == 0) {
            slot = &entry;
            break;
        }
    }
    if (slot == nullptr) {
        // Every slot is taken by another destination, so the one stored longest ago gives way; on
        // equal times the lower index is kept.
        slot = &gCache[0];
        for (CacheEntry &entry : gCache)
            if (entry.storedAt < slot->storedAt)
                slot = &entry;
    }
    slot->used = ZET_TRUE;
    slot->storedAt = gClock(gClockContext);
    ZetStrLCpy(slot->destinationUrl, destination, sizeof(slot->destinationUrl));
    slot->kind = answer->kind;
    ZetStrLCpy(slot->proxyHost, answer->proxyHost, sizeof(slot->proxyHost));
    ZetStrLCpy(slot->proxyPort, answer->proxyPort, sizeof(slot->proxyPort));
}

} // namespace

ZetBool AppWpadInitialize(void) {
    if (gInitialized.load())
        return ZET_TRUE;
    ZetMutexConstruct(&gLock);
    ClearLocked();
    // Raised last, so a caller that sees the flag set finds the mutex built and the tables empty.
    gInitialized.store(true);
    return ZET_TRUE;
}

void AppWpadUninitialize(void) {
    // The exchange lets just one of several callers go on to destroy the mutex.
    if (!gInitialized.exchange(false))
        return;
    ZetMutexDestruct(&gLock);
}

void AppWpadClearCache(void) {
    if (!gInitialized.load())
        return;
    ZetMutexGuard hold(&gLock);
    ClearLocked();
}

void AppWpadSetWebProxyUsernamePassword(const char *user, const char *password) {
    if (!gInitialized.load())
        return;
    ZetMutexGuard hold(&gLock);
    if (user == nullptr) {
        memset(gUserName, 0, sizeof(gUserName));
        memset(gPassword, 0, sizeof(gPassword));
        return;
    }
    // An empty but non-null user is stored like any other, and the getter then answers false
    // because it tests the first character of the name. A null password is stored as an empty one.
    CopyCut(gUserName, sizeof(gUserName), user, kCredentialSize - 1);
    CopyCut(gPassword, sizeof(gPassword), password != nullptr ? password : "", kCredentialSize - 1);
    ZET_LOG_INFO(gAppCategory.Get(), "AppWpadSetWebProxyUsernamePassword: Setting username to %s, password set as well",
                 gUserName);
}

ZetBool AppWpadGetWebProxyUsernamePassword(AppWpadWebProxy *answer) {
    if (!gInitialized.load() || answer == nullptr)
        return ZET_FALSE;
    ZetMutexGuard hold(&gLock);
    if (gUserName[0] == '\0')
        return ZET_FALSE;
    ZetStrLCpy(answer->userName, gUserName, sizeof(answer->userName));
    ZetStrLCpy(answer->password, gPassword, sizeof(answer->password));
    return ZET_TRUE;
}

void AppWpadInitWebProxyRequest(AppWpadWebProxyRequest *request, const char *destinationUrl,
                                const char *configurationUrl, uint32_t flags) {
    CopyCut(request->destinationUrl, sizeof(request->destinationUrl), destinationUrl ? destinationUrl : "",
            APP_WPAD_TEXT_SIZE - 1);
    CopyCut(request->configurationUrl, sizeof(request->configurationUrl), configurationUrl ? configurationUrl : "",
            APP_WPAD_TEXT_SIZE - 1);
    request->flags = flags;
}

// Modes are tested by exclusion: only 3 skips the cache and only 2 skips discovery, so an unlisted
// value uses both. False means that no source had an answer, which is different from true with the
// direct kind.
ZetBool AppWpadGetWebProxy(const AppWpadWebProxyRequest *request, AppWpadWebProxy *answer, int32_t mode) {
    if (!gInitialized.load() || request == nullptr || answer == nullptr)
        return ZET_FALSE;
    const ZetBool automatic = (request->flags & (APP_WPAD_FLAG_AUTO_DETECT | APP_WPAD_FLAG_CONFIGURATION_URL)) != 0;
    const ZetBool manual = (request->flags & APP_WPAD_FLAG_MANUAL_PROXY) != 0;
    if (automatic && mode != APP_WPAD_MODE_DISCOVERY_ONLY) {
        // The guard ends with this block, so a slow discovery does not hold up other callers. Two
        // threads that miss together may both run discovery, and the later store replaces the
        // earlier one.
        ZetMutexGuard hold(&gLock);
        if (LookupLocked(request->destinationUrl, answer))
            return ZET_TRUE;
    } else if (!automatic && manual) {
        // With neither automatic flag set, cache and discovery are passed over, and the host and
        // port already in the answer stay untouched.
        answer->kind = APP_WPAD_KIND_PROXY;
        return ZET_TRUE;
    }
    if (automatic && mode != APP_WPAD_MODE_CACHE_ONLY && AppWpadAutoDiscoverWebProxyForUrl(request, answer)) {
        {
            ZetMutexGuard hold(&gLock);
            // Direct answers are cached too. A failed discovery never gets here, so the next
            // request for that destination tries again.
            StoreLocked(request->destinationUrl, answer);
        }
        if (answer->kind == APP_WPAD_KIND_PROXY)
            ZET_LOG_INFO(gAppCategory.Get(), "Web-proxy %s:%s for dest %s is cached", answer->proxyHost,
                         answer->proxyPort, request->destinationUrl);
        else
            ZET_LOG_INFO(gAppCategory.Get(), "Web-proxy cached for dest %s is direct access", request->destinationUrl);
        return ZET_TRUE;
    }
    if (manual) {
        answer->kind = APP_WPAD_KIND_PROXY;
        return ZET_TRUE;
    }
    return ZET_FALSE;
}

ZetBool AppWpadAutoDiscoverWebProxyForUrl(const AppWpadWebProxyRequest *request, AppWpadWebProxy *answer) {
    if (request == nullptr || answer == nullptr || request->destinationUrl[0] == '\0')
        return ZET_FALSE;
    ZET_LOG_INFO(gAppCategory.Get(), "Starting AppWpadAutoDiscoverWebProxyForUrl for: %s", request->destinationUrl);
    char host[APP_WPAD_TEXT_SIZE];
    char url[APP_WPAD_TEXT_SIZE + 8];
    AppWpadSplitDestination(request->destinationUrl, host, sizeof(host), url, sizeof(url));
    const ZetBool autoDetect = (request->flags & APP_WPAD_FLAG_AUTO_DETECT) != 0;
    const ZetBool configurationUrl =
        (request->flags & APP_WPAD_FLAG_CONFIGURATION_URL) != 0 && request->configurationUrl[0] != '\0';
    if (!autoDetect && !configurationUrl) {
        ZET_LOG_INFO(gAppCategory.Get(), "AppWpadAutoDiscoverWebProxyForUrl - Incomplete automatic discovery configuration");
        return ZET_FALSE;
    }
    return gDiscovery(gDiscoveryContext, request, host, url, answer);
}

void AppWpadSplitDestination(const char *destination, char *host, ZetSizeT hostSize, char *url, ZetSizeT urlSize) {
    // The scheme counts only at the start: one inside a path or query would
    // otherwise cut the host out of the middle of the text.
    const char *hostStart = destination;
    if (strncmp(destination, "https://", 8) == 0) {
        hostStart = destination + 8;
        ZetStrLCpy(url, destination, urlSize);
    } else if (strncmp(destination, "http://", 7) == 0) {
        hostStart = destination + 7;
        ZetStrLCpy(url, destination, urlSize);
    } else {
        ZetSNPrintf(url, urlSize, "https://%s", destination);
    }
    CopyCut(host, hostSize, hostStart, strcspn(hostStart, "/"));
}

ZetBool AppWpadParseProxyText(const char *text, AppWpadWebProxy *answer) {
    char entry[APP_WPAD_TEXT_SIZE];
    // "proxy.local:8080;other:3128" is first cut to "proxy.local:8080"; the colon at index 11 then
    // splits it into host "proxy.local" and port "8080".
    CopyCut(entry, sizeof(entry), text, strcspn(text, "; \t"));
    const ZetSizeT hostLength = strcspn(entry, ":");
    CopyCut(answer->proxyHost, sizeof(answer->proxyHost), entry, hostLength);
    answer->proxyPort[0] = '\0';
    if (entry[hostLength] == ':') {
        const char *port = entry + hostLength + 1;
        CopyCut(answer->proxyPort, sizeof(answer->proxyPort), port, strcspn(port, ":"));
    }
    // Covers a missing colon as well as a colon with nothing behind it, as in "proxy.local:".
    if (answer->proxyPort[0] == '\0')
        ZetStrLCpy(answer->proxyPort, "80", sizeof(answer->proxyPort));
    // The port may be filled in even when the result is false, as for ":8080".
    return answer->proxyHost[0] != '\0';
}

void AppWpadSetClock(AppWpadClock clock, void *context) {
    // Function and context are two plain writes outside gLock, so a swap belongs where no request
    // is running.
    gClock = clock != nullptr ? clock : SystemClock;
    gClockContext = clock != nullptr ? context : nullptr;
}

void AppWpadSetDiscovery(AppWpadDiscovery discovery, void *context) {
    gDiscovery = discovery != nullptr ? discovery : AppWpadDiscoverFromEnvironment;
    gDiscoveryContext = discovery != nullptr ? context : nullptr;
}
