// Proxy discovery from the environment: https_proxy or http_proxy by the URL's
// scheme (lower case first, then upper case), unless no_proxy names the host.
// The variables may carry credentials, so records name variables, never values.
#include <cstdlib>
#include <cstring>

#include "Os/ZetCString.h"
#include "Os/ZetNamedLogCategory.h"
#include "transport/ZetProxyDiscovery.h"

namespace {

// "App", registered by the application; its proxy records go there.
ZetNamedLogCategory gProxyDiscoveryPosixAppCategory("App");

const char *SystemEnvironment(void *, const char *name) {
    return getenv(name);
}

// Reader and context change together, without a lock, through AppWpadSetEnvironmentReader.
AppWpadEnvironmentReader gReader = SystemEnvironment;
void *gReaderContext = nullptr;

// The first non-empty of the two forms; *used names the variable read.
const char *ReadVariable(const char *lower, const char *upper, const char **used) {
    // An empty lower-case variable counts as unset, so the upper-case form still gets its turn.
    // The returned pointer is the reader's own string, not a copy.
    for (const char *name : {lower, upper}) {
        const char *value = gReader(gReaderContext, name);
        if (value != nullptr && value[0] != '\0') {
            if (used != nullptr)
                *used = name;
            return value;
        }
    }
    return nullptr;
}

// The host part of "[user@]host[:port]" without the port, lower-cased.
void BareHost(const char *text, ZetSizeT length, char *out, ZetSizeT size) {
    // "user@[::1]:80" gives "::1", "Example.com:8443" gives "example.com", and "fe80::1" stays
    // whole because it has a second colon. The text need not end at `length`, hence the bounded
    // searches.
    const char *at = static_cast<const char *>(memrchr(text, '@', length));
    if (at != nullptr) {
        length -= ZetSizeT(at + 1 - text);
        text = at + 1;
    }
    if (length > 0 && text[0] == '[') {
        const char *close = static_cast<const char *>(memchr(text, ']', length));
        ++text;
        // Without a closing bracket, everything after the opening one is taken as the host.
        length = close != nullptr ? ZetSizeT(close - text) : length - 1;
    } else {
        const char *colon = static_cast<const char *>(memchr(text, ':', length));
        // More than one colon is a bare IPv6 address, not a port.
        if (colon != nullptr && memchr(colon + 1, ':', length - ZetSizeT(colon + 1 - text)) == nullptr)
            length = ZetSizeT(colon - text);
    }
    if (length >= size)
        length = size - 1;
    for (ZetSizeT i = 0; i < length; ++i)
        out[i] = (text[i] >= 'A' && text[i] <= 'Z') ? char(text[i] - 'A' + 'a') : text[i];
    out[length] = '\0';
}

// no_proxy: entries split by commas or blanks; "*" matches every host, and an
// entry matches its own name and every name below it.
ZetBool Bypassed(const char *noProxy, const char *host) {
    char bare[APP_WPAD_TEXT_SIZE];
    // The host arrives with its port still attached; both sides go through BareHost so that ports
    // and letter case play no part in the comparison.
    BareHost(host, strlen(host), bare, sizeof(bare));
    const ZetSizeT hostLength = strlen(bare);
    for (const char *p = noProxy; *p != '\0';) {
        p += strspn(p, ", \t");
        const ZetSizeT length = strcspn(p, ", \t");
        // Only reached at the end of the list, after trailing separators.
        if (length == 0)
            break;
        char entry[APP_WPAD_TEXT_SIZE];
        BareHost(p, length, entry, sizeof(entry));
        p += length;
        if (strcmp(entry, "*") == 0)
            return ZET_TRUE;
        const char *name = entry;
        // "*.example.com", ".example.com" and "example.com" all reduce to the same name, so each
        // also matches example.com itself.
        if (strncmp(name, "*.", 2) == 0)
            name += 2;
        else if (name[0] == '.')
            ++name;
        const ZetSizeT nameLength = strlen(name);
        // A name longer than the host must be dropped here, or the suffix offset below would point
        // before the start of `bare`.
        if (nameLength == 0 || nameLength > hostLength)
            continue;
        // The name must be the whole host or follow a dot. For "example.com" (11),
        // "api.example.com" (15) compares from index 4 and has a dot at 3, so it matches;
        // "badexample.com" (14) has a "d" at index 2 and does not. Testing equal lengths first
        // avoids reading index -1.
        if (strcmp(bare + hostLength - nameLength, name) == 0 &&
            (nameLength == hostLength || bare[hostLength - nameLength - 1] == '.'))
            return ZET_TRUE;
    }
    return ZET_FALSE;
}

// "[scheme://][user:password@]host[:port][/path]": only HTTP proxies serve
// CONNECT, so another scheme is refused.
ZetBool ParseProxyValue(const char *value, AppWpadWebProxy *answer) {
    value += strspn(value, " \t");
    const char *scheme = strstr(value, "://");
    if (scheme != nullptr) {
        const ZetSizeT length = ZetSizeT(scheme - value);
        if (!((length == 4 && strncasecmp(value, "http", 4) == 0) ||
              (length == 5 && strncasecmp(value, "https", 5) == 0)))
            return ZET_FALSE;
        value = scheme + 3;
    }
    ZetSizeT authority = strcspn(value, "/?# \t");
    const char *at = static_cast<const char *>(memrchr(value, '@', authority));
    if (at != nullptr) {
        authority -= ZetSizeT(at + 1 - value);
        value = at + 1;
    }
    char hostPort[APP_WPAD_TEXT_SIZE];
    // An authority of 257 or more characters is refused instead of cut, since a shortened name
    // would be a different host.
    if (authority >= sizeof(hostPort))
        return ZET_FALSE;
    memcpy(hostPort, value, authority);
    hostPort[authority] = '\0';
    if (hostPort[0] != '[')
        return AppWpadParseProxyText(hostPort, answer);
    // AppWpadParseProxyText would stop at the first colon inside an IPv6 address, so the bracketed
    // form is split here: "[::1]:3128" gives host "::1" without brackets and port "3128". An empty
    // "[]" is refused.
    const char *close = strchr(hostPort, ']');
    if (close == nullptr || close == hostPort + 1)
        return ZET_FALSE;
    ZetSNPrintf(answer->proxyHost, sizeof(answer->proxyHost), "%.*s", int(close - hostPort - 1), hostPort + 1);
    answer->proxyPort[0] = '\0';
    if (close[1] == ':')
        ZetStrLCpy(answer->proxyPort, close + 2, sizeof(answer->proxyPort));
    if (answer->proxyPort[0] == '\0')
        ZetStrLCpy(answer->proxyPort, "80", sizeof(answer->proxyPort));
    return ZET_TRUE;
}

} // namespace

// The result rests on the variables, host and URL alone; the request is not consulted. No proxy
// variable or a no_proxy match is a successful direct answer, which AppWpadGetWebProxy caches,
// while false is kept for a proxy value that cannot be used.
ZetBool AppWpadDiscoverFromEnvironment(void *, const AppWpadWebProxyRequest *, const char *host, const char *url,
                                       AppWpadWebProxy *answer) {
    const ZetBool secure = strncmp(url, "https://", 8) == 0;
    const char *used = nullptr;
    const char *value = secure ? ReadVariable("https_proxy", "HTTPS_PROXY", &used)
                               : ReadVariable("http_proxy", "HTTP_PROXY", &used);
    const char *noProxyName = nullptr;
    // `value` is still needed after this read, so a replacement reader must not hand out one
    // buffer that it overwrites on the next call.
    const char *noProxy = ReadVariable("no_proxy", "NO_PROXY", &noProxyName);
    answer->proxyHost[0] = '\0';
    answer->proxyPort[0] = '\0';
    // The bypass is tested before the proxy value is parsed, so an unusable value does not fail a
    // host that goes direct anyway.
    if (value == nullptr || (noProxy != nullptr && Bypassed(noProxy, host))) {
        answer->kind = APP_WPAD_KIND_DIRECT;
        return ZET_TRUE;
    }
    if (!ParseProxyValue(value, answer)) {
        // A refused value may have been partly written, as ":3128" leaves a port without a host,
        // so both are emptied again.
        answer->proxyHost[0] = '\0';
        answer->proxyPort[0] = '\0';
        ZET_LOG_INFO(gProxyDiscoveryPosixAppCategory.Get(),
                     "AppWpadAutoDiscoverWebProxyForUrl - %s holds no usable HTTP proxy", used);
        return ZET_FALSE;
    }
    answer->kind = APP_WPAD_KIND_PROXY;
    return ZET_TRUE;
}

const char *AppWpadGetEnvironmentVariable(const char *lower, const char *upper) {
    // The caller gets the reader's own string and must not free it; with getenv, a later change to
    // the environment may invalidate it.
    return ReadVariable(lower, upper, nullptr);
}

void AppWpadSetEnvironmentReader(AppWpadEnvironmentReader reader, void *context) {
    gReader = reader != nullptr ? reader : SystemEnvironment;
    gReaderContext = reader != nullptr ? context : nullptr;
}
