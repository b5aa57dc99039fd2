/*
 * Sends one HTTP or HTTPS POST per call through libcurl, behind a stack and session interface made
 * of function tables. Constructing a stack prepares curl and an OpenSSL slot; a session holds its
 * URL and a plain pointer to the stack, which must outlive it. A send creates a new easy handle,
 * sets it up from the properties, runs the transfer and fills the response, while curl's callbacks
 * reach that response through one Send record. If the server's authority is unknown the send fails
 * but leaves a key pin, which a later send can present to accept that key.
 */
#include "app/ZetCurlHttpStack.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <string.h>

#include <memory>
#include <mutex>

#include "Os/ZetNamedLogCategory.h"
#include "xml/ZetXmlRedact.h"

namespace {

ZetNamedLogCategory gCurlHttpStackCategory("ZetCurlHttp");
constexpr long kConnectTimeoutSeconds = 60;
constexpr long kStallSeconds = 30;
constexpr long kCurlHttpStackDefaultProxyPort = 443;
std::once_flag gGlobalOnce;
// Stays -1 until the first stack is constructed; ContextReady stores the Send under this index and
// VerifyPeer reads it back.
int gSendIndex = -1; // SSL_CTX slot of the send that owns the handshake

// The base must stay the first member: callers hold a pointer to it, and the send casts that
// pointer back to CurlSession. The stack is borrowed for its timeouts.
struct CurlSession {
    ZetHttpSession base;
    const ZetCurlHttpStack *stack;
};

// What the curl callbacks need during one transfer. It owns nothing and lives on the stack frame
// of the send, so no callback may use it after curl_easy_perform has returned.
struct Send {
    const ZetHttpProperties *properties;
    ZetHttpResponse *response;
    // Byte count last passed to the progress function. It starts at -1, so that a first count of 0
    // still differs and is reported.
    curl_off_t reported;
};

struct EasyDeleter {
    void operator()(CURL *h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

// A failed append leaves the list as it was.
bool AppendHeader(std::unique_ptr<curl_slist, ListDeleter> *headers, const char *header) {
    curl_slist *list = curl_slist_append(headers->get(), header);
    if (list == nullptr)
        return false;
    // Appending to a non-empty list returns the same head. Without the release, reset would free
    // the very list it is about to keep.
    headers->release();
    headers->reset(list);
    return true;
}

// A text owned for the length of one send.
struct CurlHttpStackText {
    ZetString s;
    explicit CurlHttpStackText(ZetAllocator *allocator) { ZetStringConstructDefault(&s, allocator); }
    ~CurlHttpStackText() { ZetStringDestruct(&s); }
    // A copy would hold the same ZetString and destruct it a second time.
    CurlHttpStackText(const CurlHttpStackText &) = delete;
    CurlHttpStackText &operator=(const CurlHttpStackText &) = delete;
};

// Null when the property is not set. The text still belongs to the property list, so the list must
// not change while the pointer is in use.
const char *Property(const ZetHttpProperties *properties, const char *name) {
    const ZetString *value = ZetHttpPropertiesGet(properties, name);
    return value != nullptr ? ZetStringCStr(value) : nullptr;
}

// The comparison is exact and case-sensitive: "True" matches "True" but not "true", and a property
// that is not set matches nothing.
bool PropertyIs(const ZetHttpProperties *properties, const char *name, const char *expected) {
    const char *value = Property(properties, name);
    return value != nullptr && strcmp(value, expected) == 0;
}

// "user:password" split at the first colon; no colon: empty password.
bool SplitCredentials(const char *text, CurlHttpStackText *user, CurlHttpStackText *password) {
    const char *colon = strchr(text, ':');
    if (colon == nullptr)
        return ZetStringAssignCStr(&user->s, text) != nullptr && ZetStringAssignCStr(&password->s, "") != nullptr;
    // For "jo:a:b" the colon is at index 2, so the user is "jo" and the password "a:b"; a password
    // may contain colons, a user name may not.
    return ZetStringAssignCStrLen(&user->s, text, (ZetSizeT)(colon - text)) != nullptr &&
           ZetStringAssignCStr(&password->s, colon + 1) != nullptr;
}

// Curl passes an element size of 1, so count is already the number of bytes. Returning a different
// number, here 0 when the append fails, makes curl abort the transfer with a write error.
size_t WriteBody(char *data, size_t, size_t count, void *user) {
    Send *send = static_cast<Send *>(user);
    return ZetStringAppendCStrLen(&send->response->body, data, count) != nullptr ? count : 0;
}

// Flushed at once so that a full disk fails the transfer, not a later close.
size_t WriteFile(char *data, size_t, size_t count, void *user) {
    Send *send = static_cast<Send *>(user);
    FILE *file = send->properties->file;
    size_t written = fwrite(data, 1, count, file);
    if (written != count || fflush(file) != 0) {
        ZET_LOG_ERROR(gCurlHttpStackCategory.Get(), "Error %i writing %zu bytes", ferror(file), count);
        return 0;
    }
    return count;
}

// Reports downloads with a known length only; a non-zero answer cancels (42).
int CurlHttpStackProgress(void *user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    Send *send = static_cast<Send *>(user);
    const ZetHttpProperties *properties = send->properties;
    // Curl calls this often, even when nothing has moved. With a known total, the counts 0, 0,
    // 4096 give two reports, one for 0 and one for 4096.
    if (properties->progress == nullptr || total <= 0 || now == send->reported)
        return 0;
    send->reported = now;
    return properties->progress(properties->progressUserData, (double)total, (double)now, 0.0, 0.0) != 0;
}

// True for errors that mean the chain leads to no known issuer. Other failures, such as an expired
// certificate, are left out, so they yield no pin for the user to accept.
bool UntrustedAuthority(int error) {
    return error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
           error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
           error == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
}

// Records the leaf's key pin when the chain ends at an authority we do not
// trust, so that the user can be asked to accept that key; the verdict stays.
int VerifyPeer(int ok, X509_STORE_CTX *store) {
    // OpenSSL calls this for certificates that pass as well as for errors; a pass or an unrelated
    // error goes back unchanged and no pin is recorded.
    if (ok || !UntrustedAuthority(X509_STORE_CTX_get_error(store)))
        return ok;
    SSL *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(store);
    if (ssl == nullptr || chain == nullptr || sk_X509_num(chain) == 0)
        return ok;
    // The SSL object leads to its context, and the context to the Send that ContextReady stored
    // there. This is how the callback, which takes no user argument, finds the response to fill.
    Send *send = static_cast<Send *>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), gSendIndex));
    unsigned char *der = nullptr;
    // The hash covers the encoded public key, not the whole certificate, so a renewed certificate
    // with the same key gives the same pin. Entry 0 of the chain is the server's own certificate.
    int length = i2d_PUBKEY(X509_get0_pubkey(sk_X509_value(chain, 0)), &der);
    if (send == nullptr || length <= 0)
        return ok;
    unsigned char digest[32];
    unsigned int digestLength = 0;
    int digested = EVP_Digest(der, (size_t)length, digest, &digestLength, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    if (digested != 1)
        return ok;
    // Base64 turns the 32 digest bytes into 44 characters: 30 bytes give 40, and the last 2 give 4
    // with padding. EVP_EncodeBlock adds the terminating zero, which makes 45.
    char pin[45];
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(pin), digest, (int)digestLength);
    ZetStringAssignCStr(&send->response->peerKeyPin, pin);
    return ok;
}

// Curl calls this once it has set up the SSL context and before the handshake. The verify mode is
// read back and passed on unchanged, so installing the callback does not undo what
// CURLOPT_SSL_VERIFYPEER chose.
CURLcode ContextReady(CURL *, void *context, void *user) {
    SSL_CTX *ctx = static_cast<SSL_CTX *>(context);
    SSL_CTX_set_ex_data(ctx, gSendIndex, user);
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), VerifyPeer);
    return CURLE_OK;
}

// Nothing to open in advance: the connection is made within each send.
ZetBool SessionStart(ZetHttpSession *) { return ZET_TRUE; }

void SessionRelease(ZetHttpSession *session) {
    // Read before the session is freed, because the allocator pointer is stored inside it.
    ZetAllocator *allocator = session->allocator;
    ZetStringDestruct(&session->url);
    ZetAllocatorDeallocate(allocator, session, sizeof(CurlSession));
}

const ZetHttpSessionOps kSessionOps = {SessionStart, SessionRelease, ZetCurlHttpSessionSendRequest};

// Returns null when the memory or the URL text cannot be had; in the second case the session block
// is given back first. The stack passed in must be the base of a ZetCurlHttpStack, since it is
// cast to one.
ZetHttpSession *CreateSession(ZetHttpStack *stack, const char *url, ZetAllocator *allocator) {
    CurlSession *session = static_cast<CurlSession *>(ZetAllocatorAllocate(allocator, sizeof(CurlSession)));
    if (session == nullptr)
        return nullptr;
    session->base.ops = &kSessionOps;
    session->base.allocator = allocator;
    session->stack = reinterpret_cast<const ZetCurlHttpStack *>(stack);
    if (ZetStringConstructCStr(&session->base.url, url, allocator) == nullptr) {
        ZetAllocatorDeallocate(allocator, session, sizeof(CurlSession));
        return nullptr;
    }
    return &session->base;
}

const ZetHttpStackOps kStackOps = {CreateSession};

// Security, proxy and credentials; false (logged) when curl refuses one.
bool Configure(CURL *h, const ZetHttpProperties *properties, bool download, Send *send, CurlHttpStackText *user,
               CurlHttpStackText *password, CurlHttpStackText *proxyUser, CurlHttpStackText *proxyPassword,
               CurlHttpStackText *pin) {
    // This sets the lowest version curl may negotiate, so TLS 1.3 stays possible.
    if (curl_easy_setopt(h, CURLOPT_SSLVERSION, (long)CURL_SSLVERSION_TLSv1_2) != CURLE_OK) {
        ZET_LOG_ERROR(gCurlHttpStackCategory.Get(), "Failed to set protocolFlags: %d", CURL_SSLVERSION_TLSv1_2);
        return false;
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    const char *bundle = Property(properties, ZET_HTTP_PROPERTY_CERTIFICATE);
    // Without a bundle, curl's built-in choice of certificate authorities stays in force.
    if (bundle != nullptr && bundle[0] != '\0')
        curl_easy_setopt(h, CURLOPT_CAINFO, bundle);
    const char *pinned = Property(properties, ZET_HTTP_PROPERTY_PINNED_KEY);
    // Both conditions are needed: "False" without a pinned key leaves peer verification switched
    // on.
    if (PropertyIs(properties, ZET_HTTP_PROPERTY_VERIFY_PEER, "False") && pinned != nullptr && pinned[0] != '\0') {
        // An authority we do not know is accepted only for the key the user accepted.
        if (ZetStringAssignFormatted(&pin->s, "sha256//%s", pinned) == nullptr)
            return false;
        CURLcode code = curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, ZetStringCStr(&pin->s));
        // Verification is switched off only after curl has taken the pin. In the other order, or
        // with the first result ignored, a refused pin would let any key through.
        if (code == CURLE_OK)
            code = curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        if (code != CURLE_OK) {
            ZET_LOG_ERROR(gCurlHttpStackCategory.Get(), "Failed to set securityFlags: %d", (int)code);
            return false;
        }
    }
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, ContextReady);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, send);
    const char *clientCertificate = Property(properties, ZET_HTTP_PROPERTY_CLIENT_CERTIFICATE);
    const char *clientKey = Property(properties, ZET_HTTP_PROPERTY_CLIENT_KEY);
    if (clientCertificate != nullptr && clientCertificate[0] != '\0') {
        curl_easy_setopt(h, CURLOPT_SSLCERT, clientCertificate);
        if (clientKey != nullptr && clientKey[0] != '\0')
            curl_easy_setopt(h, CURLOPT_SSLKEY, clientKey);
    }

    // Never the environment's proxy: discovery is the caller's.
    const char *proxy = download ? nullptr : Property(properties, ZET_HTTP_PROPERTY_WEB_PROXY_ADDRESS);
    if (proxy != nullptr && proxy[0] != '\0') {
        const char *portText = Property(properties, ZET_HTTP_PROPERTY_WEB_PROXY_PORT);
        long port = portText != nullptr ? strtol(portText, nullptr, 10) : 0;
        // Missing or non-numeric text parses as 0 and, like 70000, falls back to 443; "8080" is
        // used as it stands.
        if (port <= 0 || port > 65535)
            port = kCurlHttpStackDefaultProxyPort;
        curl_easy_setopt(h, CURLOPT_PROXY, proxy);
        curl_easy_setopt(h, CURLOPT_PROXYPORT, port);
        const char *authInfo = Property(properties, ZET_HTTP_PROPERTY_WEB_PROXY_AUTH_INFO);
        if (authInfo != nullptr && authInfo[0] != '\0') {
            if (!SplitCredentials(authInfo, proxyUser, proxyPassword))
                return false;
            // The proxy login uses NTLM, while the login to the server further down uses Basic.
            // The two are kept apart, and a download uses neither.
            CURLcode code = curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_NTLM);
            if (code == CURLE_OK)
                code = curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, ZetStringCStr(&proxyUser->s));
            if (code == CURLE_OK)
                code = curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, ZetStringCStr(&proxyPassword->s));
            if (code != CURLE_OK) {
                ZET_LOG_ERROR(gCurlHttpStackCategory.Get(), "Error %08x from SetCredentials", (unsigned)code);
                return false;
            }
        }
    } else {
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    }

    const char *userPass = download ? nullptr : Property(properties, ZET_HTTP_PROPERTY_USER_PASS);
    if (userPass != nullptr && userPass[0] != '\0') {
        if (!SplitCredentials(userPass, user, password))
            return false;
        CURLcode code = curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        if (code == CURLE_OK)
            code = curl_easy_setopt(h, CURLOPT_USERNAME, ZetStringCStr(&user->s));
        if (code == CURLE_OK)
            code = curl_easy_setopt(h, CURLOPT_PASSWORD, ZetStringCStr(&password->s));
        if (code != CURLE_OK) {
            ZET_LOG_ERROR(gCurlHttpStackCategory.Get(), "Error %08x from SetCredentials", (unsigned)code);
            return false;
        }
    }
    return true;
}

// Logs both sides of a failed exchange. A text is written only when the redaction reports success,
// so a failure there costs a log line rather than printing the unmasked text. The request may be
// null.
void LogServerError(const ZetString *request, const ZetString *answer, ZetAllocator *allocator) {
    CurlHttpStackText masked(allocator);
    if (request != nullptr && ZetXmlRedactSecrets(ZetStringCStr(request), request->length, &masked.s))
        ZET_LOG_ERROR(gCurlHttpStackCategory.Get(), "on request: %s ", ZetStringCStr(&masked.s));
    ZetStringAssignCStr(&masked.s, "");
    if (ZetXmlRedactSecrets(ZetStringCStr(answer), answer->length, &masked.s))
        ZET_LOG_ERROR(gCurlHttpStackCategory.Get(), "server returned: %s ", ZetStringCStr(&masked.s));
}

// The send-and-receive step: the answer's status and, for a 302, its Location.
bool RequestResponse(CURL *h, ZetHttpResponse *response, long *status) {
    // An HTTP error status still counts as CURLE_OK here, because curl is not told to fail on one;
    // a failure means that the transfer itself broke off.
    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        response->pluginResult = (int32_t)code;
        // Only a warning, because the caller may be able to go on by offering the recorded pin to
        // the user. A key that does not match a given pin has a different curl code and is logged
        // as an error.
        if (code == CURLE_PEER_FAILED_VERIFICATION)
            ZET_LOG_WARNING(gCurlHttpStackCategory.Get(), "Security error %08x", (unsigned)code);
        else
            ZET_LOG_ERROR(gCurlHttpStackCategory.Get(), "Error %08x from curl_easy_perform: %s", (unsigned)code,
                          curl_easy_strerror(code));
        return false;
    }
    if ((code = curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, status)) != CURLE_OK) {
        ZET_LOG_ERROR(gCurlHttpStackCategory.Get(), "Error %08x from QueryHeaders", (unsigned)code);
        return false;
    }
    struct curl_header *header = nullptr;
    // Other redirects, such as 301, leave the location untouched. CURLH_HEADER limits the search
    // to the server's own headers, so those of a proxy's CONNECT answer are not considered, and -1
    // selects the last request.
    if (*status == 302 && curl_easy_header(h, "Location", 0, CURLH_HEADER, -1, &header) == CURLHE_OK &&
        header->value != nullptr)
        ZetStringAssignCStr(&response->location, header->value);
    return true;
}

} // namespace

// Returns null when the log category cannot be registered or memory runs out. The global setup
// stays in place either way.
ZetCurlHttpStack *ZetCurlHttpStackConstruct(ZetAllocator *allocator) {
    // Curl's global state and the slot index belong to the whole process, so further stacks, also
    // from other threads, share the first one's setup.
    std::call_once(gGlobalOnce, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        gSendIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    });
    if (gCurlHttpStackCategory.Get() == ZET_LOG_CATEGORY_INVALID &&
        ZetLogRegisterCategory("ZetCurlHttp", "ZetHttpStack plug-in for curl") == ZET_LOG_CATEGORY_INVALID)
        return nullptr;
    ZetCurlHttpStack *stack = static_cast<ZetCurlHttpStack *>(ZetAllocatorAllocate(allocator, sizeof(ZetCurlHttpStack)));
    if (stack == nullptr) {
        ZET_LOG_ERROR(gCurlHttpStackCategory.Get(), "ZetAllocatorAllocate failed for httpStack!");
        return nullptr;
    }
    stack->base.ops = &kStackOps;
    stack->base.allocator = allocator;
    stack->connectTimeoutSeconds = kConnectTimeoutSeconds;
    stack->stallSeconds = kStallSeconds;
    return stack;
}

// Sessions keep a plain pointer to the stack and read its timeouts at each send, so release them
// first. Null is accepted.
void ZetCurlHttpStackDestruct(ZetCurlHttpStack *stack) {
    if (stack != nullptr)
        ZetAllocatorDeallocate(stack->base.allocator, stack, sizeof(ZetCurlHttpStack));
}

ZetHttpStack *ZetCurlHttpStackGetBase(ZetCurlHttpStack *stack) { return stack != nullptr ? &stack->base : nullptr; }

// Returns true for status 200 alone. On false, pluginResult tells the cases apart: after a 404 it
// is ZET_HTTP_RESULT_ANSWERED with the status filled in, after a broken transfer it is the curl
// code.
ZetBool ZetCurlHttpSessionSendRequest(ZetHttpSession *base, const ZetString *body,
                                      const ZetHttpProperties *properties, ZetHttpResponse *response) {
    // Set before anything can fail, so that an early return reports no answer instead of the
    // values of an earlier send.
    response->status = ZET_HTTP_STATUS_NO_ANSWER;
    response->pluginResult = ZET_HTTP_RESULT_NO_HANDLE;
    ZetStringAssignCStr(&response->body, "");
    ZetStringAssignCStr(&response->location, "");
    ZetStringAssignCStr(&response->peerKeyPin, "");
    const CurlSession *session = reinterpret_cast<const CurlSession *>(base);
    const char *url = ZetStringCStr(&base->url);

    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) {
        ZET_LOG_ERROR(gCurlHttpStackCategory.Get(), "curl_easy_init() returned error!");
        return ZET_FALSE;
    }
    CURL *h = handle.get();
    bool download = PropertyIs(properties, ZET_HTTP_PROPERTY_FILE_DOWNLOAD, "True");
    // The caller opens the file beforehand and also closes it; nothing here does either.
    if (download && properties->file == nullptr) {
        ZET_LOG_ERROR(gCurlHttpStackCategory.Get(), "Failed to open reguest to url: %s", url);
        return ZET_FALSE;
    }
    Send send{properties, response, -1};
    // Curl keeps a pointer to this list instead of copying it, so it has to last until the
    // transfer is over.
    std::unique_ptr<curl_slist, ListDeleter> headers;
    // No "Expect: 100-continue" round trip and no accept types.
    if ((!download && !AppendHeader(&headers, "Content-Type: text/xml;charset=UTF-8")) ||
        !AppendHeader(&headers, "Expect:") || !AppendHeader(&headers, "Accept:")) {
        ZET_LOG_ERROR(gCurlHttpStackCategory.Get(), "Error %08x from AddRequestHeaders", (unsigned)CURLE_OUT_OF_MEMORY);
        return ZET_FALSE;
    }
    const char *userAgent = Property(properties, ZET_HTTP_PROPERTY_USER_AGENT);
    const char *bodyText = body != nullptr && !download ? ZetStringCStr(body) : "";
    // A download also goes out as a POST, with length 0. Otherwise curl reads the body from the
    // caller's string without copying it, so that string must not change during the send.
    curl_off_t bodyLength = body != nullptr && !download ? (curl_off_t)body->length : 0;
    if (curl_easy_setopt(h, CURLOPT_URL, url) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_POST, 1L) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, bodyLength) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, bodyText) != CURLE_OK) {
        ZET_LOG_ERROR(gCurlHttpStackCategory.Get(), "Failed to connect to url: %s", url);
        return ZET_FALSE;
    }
    if (userAgent != nullptr)
        curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // Keeps curl from using signals, for example for name lookup timeouts, which would disturb a
    // program with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A 302 therefore comes back as the answer, and the caller decides whether to go to its
    // Location.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, session->stack->connectTimeoutSeconds);
    // Together with the next option this aborts a transfer that stays below 1 byte per second for
    // the stall time, 30 seconds by default. There is no limit on the total time, so a slow
    // download that keeps moving may finish.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, session->stack->stallSeconds);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, download ? WriteFile : WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &send);
    if (download) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, CurlHttpStackProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &send);
        // Curl's progress calls are off by default, and without this the function set above would
        // not run.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    // Declared here and not inside Configure, so that the login and pin texts last through the
    // transfer.
    CurlHttpStackText user(base->allocator), password(base->allocator), proxyUser(base->allocator),
        proxyPassword(base->allocator), pin(base->allocator);
    if (!Configure(h, properties, download, &send, &user, &password, &proxyUser, &proxyPassword, &pin))
        return ZET_FALSE;

    long status = 0;
    if (!RequestResponse(h, response, &status))
        return ZET_FALSE;
    response->status = (uint32_t)status;
    response->pluginResult = ZET_HTTP_RESULT_ANSWERED;
    ZET_LOG_DEBUG(gCurlHttpStackCategory.Get(), "sent request with URL=%s custom HTTP header = %s response code = %u",
                  url, "<>", response->status);
    if (status == 500)
        LogServerError(body, &response->body, base->allocator);
    return status == 200;
}
