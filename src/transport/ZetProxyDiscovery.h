// Proxy auto-discovery: which HTTP proxy, if any, reaches a destination URL.
// Answers are kept 24 hours in a 10-entry process-wide cache keyed by the
// destination; discovery itself runs outside the cache's lock on the caller's
// thread. On this platform discovery reads http_proxy, https_proxy and no_proxy
// (or their upper-case forms). Every record goes to the "App" category.
#pragma once

#include "Os/ZetTypes.h"

#define APP_WPAD_TEXT_SIZE 257
#define APP_WPAD_PORT_SIZE 6
#define APP_WPAD_USER_NAME_SIZE 128
#define APP_WPAD_PASSWORD_SIZE 64

// Request flags.
#define APP_WPAD_FLAG_AUTO_DETECT 0x1u
#define APP_WPAD_FLAG_CONFIGURATION_URL 0x2u
#define APP_WPAD_FLAG_MANUAL_PROXY 0x4u // the caller's own host and port stand

// Answer kinds.
#define APP_WPAD_KIND_PROXY 1u
#define APP_WPAD_KIND_DIRECT 2u

// AppWpadGetWebProxy modes.
#define APP_WPAD_MODE_CACHE_THEN_DISCOVERY 1
#define APP_WPAD_MODE_CACHE_ONLY 2
#define APP_WPAD_MODE_DISCOVERY_ONLY 3

typedef struct AppWpadWebProxyRequest {
    uint32_t flags;
    char configurationUrl[APP_WPAD_TEXT_SIZE];
    char destinationUrl[APP_WPAD_TEXT_SIZE]; // the URL or host to reach
} AppWpadWebProxyRequest;

typedef struct AppWpadWebProxy {
    uint32_t kind;
    char proxyHost[APP_WPAD_TEXT_SIZE];
    char proxyPort[APP_WPAD_PORT_SIZE]; // decimal text
    char userName[APP_WPAD_USER_NAME_SIZE];
    char password[APP_WPAD_PASSWORD_SIZE];
} AppWpadWebProxy;

// Idempotent pair; everything else does nothing (or answers false) outside it.
ZetBool AppWpadInitialize(void);
void AppWpadUninitialize(void);

// Empties the cache and the stored credentials (the proxy settings changed).
void AppWpadClearCache(void);
// A user (each text cut to 63 characters) stores both; a null user clears both.
void AppWpadSetWebProxyUsernamePassword(const char *user, const char *password);
// Copies the stored credentials into the answer; false when no user name is stored.
ZetBool AppWpadGetWebProxyUsernamePassword(AppWpadWebProxy *answer);

// Texts cut to 256 characters; null gives an empty text.
void AppWpadInitWebProxyRequest(AppWpadWebProxyRequest *request, const char *destinationUrl,
                                const char *configurationUrl, uint32_t flags);
// Cache, manual proxy and discovery as the mode allows; never touches the
// answer's credentials.
ZetBool AppWpadGetWebProxy(const AppWpadWebProxyRequest *request, AppWpadWebProxy *answer, int32_t mode);
// Uncached discovery for the request's destination.
ZetBool AppWpadAutoDiscoverWebProxyForUrl(const AppWpadWebProxyRequest *request, AppWpadWebProxy *answer);

// Text helpers. The host and URL a destination is looked up under: a leading
// "https://" or "http://" keeps the URL as given, anything else is taken as
// an https host; the host ends at the first '/'.
void AppWpadSplitDestination(const char *destination, char *host, ZetSizeT hostSize, char *url, ZetSizeT urlSize);
// The first entry of a proxy list ("host:port;other" or blank-separated) into
// the answer's host and port ("80" when none); false when its host is empty.
ZetBool AppWpadParseProxyText(const char *text, AppWpadWebProxy *answer);

// Seams. The wall clock the cache ages entries by; null restores the system's.
typedef ZetTime (*AppWpadClock)(void *context);
void AppWpadSetClock(AppWpadClock clock, void *context);
// The platform discovery behind AppWpadAutoDiscoverWebProxyForUrl, given the
// checked request with its host and URL; null restores the platform's own.
typedef ZetBool (*AppWpadDiscovery)(void *context, const AppWpadWebProxyRequest *request, const char *host,
                                    const char *url, AppWpadWebProxy *answer);
void AppWpadSetDiscovery(AppWpadDiscovery discovery, void *context);
// Where the platform discovery reads variables; null restores getenv.
typedef const char *(*AppWpadEnvironmentReader)(void *context, const char *name);
void AppWpadSetEnvironmentReader(AppWpadEnvironmentReader reader, void *context);
// The first non-empty of a variable's two forms through that reader, or null.
const char *AppWpadGetEnvironmentVariable(const char *lower, const char *upper);
// The platform discovery: the proxy variables for the URL's scheme.
ZetBool AppWpadDiscoverFromEnvironment(void *context, const AppWpadWebProxyRequest *request, const char *host,
                                       const char *url, AppWpadWebProxy *answer);
