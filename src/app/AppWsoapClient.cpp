// The SOAP client's core: parameters, URL and properties, the exchange
// through the HTTP stack, the response entry point, fault texts, the
// client-version operations and the installer download. Every trace of a
// request or answer goes through the secret redaction first.
#include "app/AppWsoapClient.h"

#include <string.h>

#include <array>
#include <atomic>
#include <string_view>

#include "AppWsoapGuest.h"
#include "AppWsoapLicense.h"
#include "Os/ZetMemory.h"
#include "Os/ZetMutex.h"
#include "Os/ZetNamedLogCategory.h"
#include "app/AppWsoapText.h"
#include "app/AppWsoapOperation.h"
#include "app/ZetCurlHttpStack.h"
#include "xml/ZetXmlRedact.h"
#include "xml/ZetXsdParser.h"

namespace {

// Sends SOAP requests and file downloads over a replaceable HTTP stack and turns the outcome into
// result codes. A client-version call goes from WriteClientVersion through DoSoapRequest, which
// builds the URL and the request properties, to DoHttpPluginSoapRequest, which runs one session on
// the stack; the answer then passes through ParseClientVersionResponse into the job.
// AppWsoapClientInitialize must come before requests, because it creates the stack, and
// AppWsoapClientUninitialize after them. Calls share the stack pointer and the service namespaces;
// addresses and credentials come in with the caller's parameters.
ZetNamedLogCategory gAppWsoapClientCategory("AppWsoapClient");
ZetCurlHttpStack *gOwnStack = nullptr;
// The stack requests go through: the own one after AppWsoapClientInitialize, or another set by
// AppWsoapClientUseHttpStack. While it is null, a request ends with APP_WSOAP_LOCAL_FAILURE.
std::atomic<ZetHttpStack *> gStack{nullptr};

constexpr const char *kUserAgent = "NorvuDesktop";

// The namespace settings, read by every request builder.
struct Namespaces {
    // Guards uris, since a setting may change while another thread reads it. The constructor takes
    // no lock because nobody else has the object yet.
    ZetMutex mutex;
    std::array<std::array<char, APP_WSOAP_NAMESPACE_SIZE>, APP_WSOAP_SERVICE_COUNT> uris{};
    Namespaces() {
        ZetMutexConstruct(&mutex);
        for (int s = 0; s < APP_WSOAP_SERVICE_COUNT; ++s)
            Restore(static_cast<AppWsoapService>(s));
    }
    void Restore(AppWsoapService service) {
        // Indexed by AppWsoapService, so the order must follow the enum. A new service needs its
        // row here, or strcpy would get a null pointer, and a default must fit
        // APP_WSOAP_NAMESPACE_SIZE because strcpy does not check the length.
        static constexpr const char *kDefaults[APP_WSOAP_SERVICE_COUNT] = {
            "http://norvu.example/portal/desktop", "http://norvu.example/portal/user", APPWSOAPGUEST_NAMESPACE,
            APPWSOAPLICENSE_NAMESPACE};
        strcpy(uris[service].data(), kDefaults[service]);
    }
};

// Built on first use, so it is ready whatever order the program's static objects start in, and the
// language lets one thread alone do the construction.
Namespaces &TheNamespaces() {
    static Namespaces namespaces;
    return namespaces;
}

using AppWsoapClientText = AppWsoapText;

// Ties the property set to a scope, so early returns release it. p may be used only when made is
// true, and copying is barred because two destructors would then release the same set.
struct Properties {
    ZetHttpProperties p;
    bool made;
    explicit Properties(ZetAllocator *allocator) { made = ZetHttpPropertiesConstruct(&p, allocator) != nullptr; }
    ~Properties() {
        if (made)
            ZetHttpPropertiesDestruct(&p);
    }
    Properties(const Properties &) = delete;
    Properties &operator=(const Properties &) = delete;
};

// Null fits because Store writes it as the empty text. The length must stay below the size to
// leave room for the terminator: a field of 16 takes 15 characters.
bool Fits(const char *text, size_t size) { return text == nullptr || strlen(text) < size; }

// Copies without a length check, so Fits must have accepted the same text and field before.
template <size_t N> void Store(char (&field)[N], const char *text) {
    const char *value = text != nullptr ? text : "";
    memcpy(field, value, strlen(value) + 1);
}

// Returns false so that a setter can log and refuse in one statement. The trace names the field
// and leaves out its value, which may be a password.
bool Refuse(const char *what) {
    ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "%s does not fit its field", what);
    return false;
}

bool StartsWith(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// The text with its secrets masked, for a trace; "" when that fails.
struct Masked {
    AppWsoapClientText text;
    // When masking fails the text is emptied, so that no unmasked remainder reaches the trace. The
    // pointer from c() holds as long as this object lives.
    Masked(const char *value, ZetSizeT length, ZetAllocator *allocator) : text(allocator) {
        if (text.made && !ZetXmlRedactSecrets(value, length, &text.s))
            ZetStringAssignCStr(&text.s, "");
    }
    const char *c() const { return text.made ? text.c() : ""; }
};

// Credentials, web proxy and security, shared by SOAP requests and downloads.
bool SetProxyAndSecurity(ZetHttpProperties *p, const AppWsoapClientParams *params, bool secure) {
    // Empty proxy settings are left out of the property set rather than set to an empty text.
    if (params->webProxyAddress[0] != '\0' &&
        !ZetHttpPropertiesSet(p, ZET_HTTP_PROPERTY_WEB_PROXY_ADDRESS, params->webProxyAddress))
        return false;
    if (params->webProxyPort[0] != '\0' &&
        !ZetHttpPropertiesSet(p, ZET_HTTP_PROPERTY_WEB_PROXY_PORT, params->webProxyPort))
        return false;
    // A proxy password without a user name is ignored; user u with password p gives u:p.
    if (params->webProxyUserName[0] != '\0') {
        AppWsoapClientText auth(params->allocator);
        if (!auth.made || ZetStringAppendFormatted(&auth.s, "%s:%s", params->webProxyUserName,
                                                   params->webProxyPassword) == nullptr ||
            !ZetHttpPropertiesSet(p, ZET_HTTP_PROPERTY_WEB_PROXY_AUTH_INFO, auth.c()))
            return false;
    }
    if (!ZetHttpPropertiesSet(p, ZET_HTTP_PROPERTY_CONNECTION, secure ? "Secure" : "NonSecure"))
        return false;
    // The pinned key, the peer check and the certificate concern TLS alone, so a plain connection
    // is finished here.
    if (!secure)
        return true;
    // The pinned key is passed on when verifyPeer is not 1; with 1 it stays out even if one is
    // set. Values other than 1 count as "False" below.
    if (params->verifyPeer != 1 && params->pinnedKey[0] != '\0' &&
        !ZetHttpPropertiesSet(p, ZET_HTTP_PROPERTY_PINNED_KEY, params->pinnedKey))
        return false;
    return ZetHttpPropertiesSet(p, ZET_HTTP_PROPERTY_VERIFY_PEER, params->verifyPeer == 1 ? "True" : "False") &&
           ZetHttpPropertiesSet(p, ZET_HTTP_PROPERTY_CERTIFICATE, params->certificatePath);
}

bool CopyRedirect(ZetString *redirect, const ZetHttpResponse *response) {
    if (ZetStringAssign(redirect, &response->location) != nullptr)
        return true;
    ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "ZetStringAssign failed for redirect URL");
    return false;
}

// The license head picks the license request type and any other head the guest type; both write
// the same element name. The outcome is kept in ok so that the request object can be destructed
// before returning.
ZetBool WriteClientVersion(uint32_t clientType, ZetString *request, AppWsoapHead head) {
    // Both services share the letter list; a type outside it has no letter and fails the build.
    if (clientType > AppWsoapLicenseClientType_I)
        return ZET_FALSE;
    if (head == APP_WSOAP_HEAD_LICENSE) {
        AppWsoapLicenseClientVersionRequest r;
        AppWsoapLicenseClientVersionRequestConstruct(&r, clientType, request->allocator);
        ZetBool ok = AppWsoapWriteRequest(request, head, "", ZET_FALSE, "ClientVersionRequest", &r,
                                          AppWsoapLicenseClientVersionRequestSerialize);
        AppWsoapLicenseClientVersionRequestDestruct(&r);
        return ok;
    }
    AppWsoapGuestClientVersionRequest r;
    AppWsoapGuestClientVersionRequestConstruct(&r, clientType, request->allocator);
    ZetBool ok = AppWsoapWriteRequest(request, head, "", ZET_FALSE, "ClientVersionRequest", &r,
                                      AppWsoapGuestClientVersionRequestSerialize);
    AppWsoapGuestClientVersionRequestDestruct(&r);
    return ok;
}

// Returns 0 once the answer was parsed, otherwise a code for the caller, while job->head keeps the
// plug-in result and the HTTP status apart. A failed exchange with status 404 returns 404; one
// without a status returns the plug-in result.
uint32_t ClientVersion(AppWsoapClientParams *params, AppWsoapClientVersionJob *job, uint32_t *httpStatus,
                       AppWsoapHead head) {
    AppWsoapClientText request(params->allocator), response(params->allocator);
    if (!request.made || !response.made) {
        ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "ZetStringConstructDefault() returned error!");
        return APP_WSOAP_LOCAL_FAILURE;
    }
    if (!WriteClientVersion(job->clientType, &request.s, head)) {
        ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "GenerateClientVersionRequestHC() returned error!");
        return APP_WSOAP_LOCAL_FAILURE;
    }
    // No redirect string is passed, so the target of a 302 is dropped and 302 is returned as a
    // failure.
    int32_t r = DoSoapRequest(params, "getClientVersion", &request.s, &response.s, httpStatus, nullptr);
    job->head.pluginResult = (uint32_t)r;
    job->head.httpStatus = *httpStatus;
    // A failure before any answer has no status to return: the plug-in result stands for it.
    if (r != 0)
        return *httpStatus != 0 ? *httpStatus : (uint32_t)r;
    if (*httpStatus == 200) {
        // When parsing fails, job->head still shows status 200 and a plug-in result of 0; the
        // return value alone tells of the failure.
        if (!ParseClientVersionResponse(job, params->allocator, response.c())) {
            Masked masked(response.c(), response.s.length, params->allocator);
            ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "ParseClientVersionResponse() cannot parse response: \n%s",
                          masked.c());
            return APP_WSOAP_UNPARSABLE_ANSWER;
        }
        return 0;
    }
    // The exchange itself worked, so the plug-in result was 0; it is replaced to keep the job from
    // looking successful.
    job->head.pluginResult = APP_WSOAP_PLUGIN_NOT_OK;
    ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "DoSoapRequest() returned HTTP code %i ", (int)*httpStatus);
    return *httpStatus;
}

} // namespace

// Returns null when a text does not fit. By then params is cleared and may hold the connection
// part alone, so it must not be used for requests.
AppWsoapClientParams *AppWsoapClientParamsConstruct(AppWsoapClientParams *params, ZetAllocator *allocator,
                                                    const char *portal, const char *servicePath, const char *user,
                                                    const char *password, const char *proxyAddress,
                                                    const char *proxyPort, const char *proxyUser,
                                                    const char *proxyPassword, uint8_t verifyPeer) {
    // Clearing first leaves the fields that have no argument here, such as wsdlVersion,
    // certificatePath and pinnedKey, as empty texts until their setters fill them.
    memset(params, 0, sizeof *params);
    params->allocator = allocator;
    params->verifyPeer = verifyPeer;
    if (!AppWsoapClientParamsSetConnection(params, portal, servicePath, user, password) ||
        !AppWsoapClientParamsSetWebProxy(params, proxyAddress, proxyPort, proxyUser, proxyPassword))
        return nullptr;
    return params;
}

// Checks the four texts before storing the first, so a refusal leaves the former connection
// complete instead of mixing a new address with old credentials. A null text empties its field.
ZetBool AppWsoapClientParamsSetConnection(AppWsoapClientParams *params, const char *portal, const char *servicePath,
                                          const char *user, const char *password) {
    // Refused rather than cut: a shortened address or credential would reach another account.
    if (!Fits(portal, sizeof params->portal))
        return Refuse("portal address");
    if (!Fits(servicePath, sizeof params->servicePath))
        return Refuse("service path");
    if (!Fits(user, sizeof params->userName))
        return Refuse("user name");
    if (!Fits(password, sizeof params->password))
        return Refuse("password");
    Store(params->portal, portal);
    Store(params->servicePath, servicePath);
    Store(params->userName, user);
    Store(params->password, password);
    return ZET_TRUE;
}

// Works in the same two steps as the connection setter: check everything, then store. An empty
// address or port keeps that property out of later requests.
ZetBool AppWsoapClientParamsSetWebProxy(AppWsoapClientParams *params, const char *address, const char *port,
                                        const char *user, const char *password) {
    if (!Fits(address, sizeof params->webProxyAddress))
        return Refuse("web proxy address");
    if (!Fits(port, sizeof params->webProxyPort))
        return Refuse("web proxy port");
    if (!Fits(user, sizeof params->webProxyUserName))
        return Refuse("web proxy user name");
    if (!Fits(password, sizeof params->webProxyPassword))
        return Refuse("web proxy password");
    Store(params->webProxyAddress, address);
    Store(params->webProxyPort, port);
    Store(params->webProxyUserName, user);
    Store(params->webProxyPassword, password);
    return ZET_TRUE;
}

// DoSoapRequest puts the path straight after the portal's closing slash, so a path with a leading
// slash would give two in a row.
ZetBool AppWsoapClientParamsSetServicePath(AppWsoapClientParams *params, const char *path) {
    if (!Fits(path, sizeof params->servicePath))
        return Refuse("service path");
    Store(params->servicePath, path);
    return ZET_TRUE;
}

ZetBool AppWsoapClientParamsSetWsdlVersion(AppWsoapClientParams *params, const char *version) {
    if (!Fits(version, sizeof params->wsdlVersion))
        return Refuse("WSDL version");
    Store(params->wsdlVersion, version);
    return ZET_TRUE;
}

ZetBool AppWsoapClientParamsSetCertificate(AppWsoapClientParams *params, const char *path) {
    if (!Fits(path, sizeof params->certificatePath))
        return Refuse("certificate path");
    Store(params->certificatePath, path);
    return ZET_TRUE;
}

// Null or an empty key switches pinning off, as SetProxyAndSecurity then skips the property.
ZetBool AppWsoapClientParamsSetPinnedKey(AppWsoapClientParams *params, const char *key) {
    if (!Fits(key, sizeof params->pinnedKey))
        return Refuse("pinned key");
    Store(params->pinnedKey, key);
    return ZET_TRUE;
}

// Brings the parts up in order of need and takes the XML module down again when a later step
// fails, so after a false return the caller has nothing to uninitialize.
ZetBool AppWsoapClientInitialize(void) {
    // The XML module brings up the base layer and the default allocator the stack lives in.
    if (!ZetXmlInitialize())
        return ZET_FALSE;
    // Registers the category when the lookup does not find it, so one already known is not
    // registered twice.
    if (gAppWsoapClientCategory.Get() == ZET_LOG_CATEGORY_INVALID &&
        ZetLogRegisterCategory("AppWsoapClient", "WSOAP Protocol Client") == ZET_LOG_CATEGORY_INVALID) {
        ZetXmlUninitialize();
        return ZET_FALSE;
    }
    gOwnStack = ZetCurlHttpStackConstruct(ZetAllocatorGetDefault());
    if (gOwnStack == nullptr) {
        ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "ZetAllocatorAllocate failed for httpStack!");
        ZetXmlUninitialize();
        return ZET_FALSE;
    }
    // Published last, so a request sees either no stack or a finished one.
    gStack.store(ZetCurlHttpStackGetBase(gOwnStack));
    return ZET_TRUE;
}

// Reverses the start: the shared pointer goes first so that new requests fail early, then the
// stack, then the XML module whose allocator the stack lives in. A request that has already loaded
// the pointer must have ended before this call.
void AppWsoapClientUninitialize(void) {
    gStack.store(nullptr);
    ZetCurlHttpStackDestruct(gOwnStack);
    gOwnStack = nullptr;
    ZetXmlUninitialize();
}

// Swaps in one atomic step and returns the former stack, so a caller can put it back later. Null
// selects the own stack, which AppWsoapClientInitialize must have created. A foreign stack stays
// with the caller, as AppWsoapClientUninitialize destructs just the own one.
ZetHttpStack *AppWsoapClientUseHttpStack(ZetHttpStack *stack) {
    return gStack.exchange(stack != nullptr ? stack : ZetCurlHttpStackGetBase(gOwnStack));
}

ZetBool AppWsoapClientSetNamespace(AppWsoapService service, const char *uri) {
    // The service becomes an array index below, so values outside the enum are turned away first.
    if (service < 0 || service >= APP_WSOAP_SERVICE_COUNT)
        return ZET_FALSE;
    // The URI lands inside a quoted attribute of every envelope.
    if (uri != nullptr && (!Fits(uri, APP_WSOAP_NAMESPACE_SIZE) || strpbrk(uri, "\"<&") != nullptr))
        return Refuse("service namespace");
    Namespaces &n = TheNamespaces();
    // Held across the whole write, so AppWsoapClientGetNamespace cannot copy a half-changed URI.
    ZetMutexGuard guard(&n.mutex);
    if (uri == nullptr)
        n.Restore(service);
    else
        strcpy(n.uris[service].data(), uri);
    return ZET_TRUE;
}

// Hands out a copy made under the lock, since text behind a pointer into the settings could change
// while it is read. The full field is copied, so uri must have APP_WSOAP_NAMESPACE_SIZE bytes, and
// service must be a valid index.
void AppWsoapClientGetNamespace(AppWsoapService service, char uri[APP_WSOAP_NAMESPACE_SIZE]) {
    Namespaces &n = TheNamespaces();
    ZetMutexGuard guard(&n.mutex);
    memcpy(uri, n.uris[service].data(), APP_WSOAP_NAMESPACE_SIZE);
}

// Returns the plug-in result and puts the HTTP status into httpStatus. The two must be read
// together: 0 here says that the exchange worked, not that the server answered 200.
int32_t DoSoapRequest(AppWsoapClientParams *params, const char *soapAction, const ZetString *request,
                      ZetString *response, uint32_t *httpStatus, ZetString *redirect) {
    *httpStatus = 0;
    const size_t used = strlen(params->portal);
    if (used == 0 || params->portal[used - 1] != '/') {
        // The slash is added in params itself, so later calls find it there. It needs its own byte
        // beside the terminator: in a field of 64, a portal of 62 characters can still take it and
        // one of 63 cannot.
        if (used + 1 >= sizeof params->portal) {
            Refuse("portal address");
            return (int32_t)APP_WSOAP_LOCAL_FAILURE;
        }
        params->portal[used] = '/';
        params->portal[used + 1] = '\0';
    }
    // The portal's prefix decides about TLS. A portal without a scheme gets plain http in front
    // and is sent as "NonSecure".
    const bool secure = StartsWith(params->portal, "https");
    ZetString url;
    if (ZetStringConstructFormatted(&url, params->allocator, "%s%s%s",
                                    secure || StartsWith(params->portal, "http") ? "" : "http://", params->portal,
                                    params->servicePath) == nullptr) {
        ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "ZetStringConstructFormatted() returned error!");
        return (int32_t)APP_WSOAP_LOCAL_FAILURE;
    }
    {
        Masked masked(ZetStringCStr(request), request->length, params->allocator);
        ZET_LOG_SENT(gAppWsoapClientCategory.Get(), "URL = %s data to send:\n%s", ZetStringCStr(&url), masked.c());
    }
    // From here on there is no early return, because url has to be destructed at the end. This
    // preset failure stands when the properties cannot be built.
    int32_t result = (int32_t)APP_WSOAP_LOCAL_FAILURE;
    {
        // The block ends the life of the properties and the joined credentials as soon as the
        // exchange is over.
        Properties properties(params->allocator);
        AppWsoapClientText credentials(params->allocator);
        bool ok = properties.made && credentials.made;
        // Without both a name and a password the joined value stays empty, so no lone colon is set
        // as a login.
        if (ok && params->userName[0] != '\0' && params->password[0] != '\0')
            ok = ZetStringAppendFormatted(&credentials.s, "%s:%s", params->userName, params->password) != nullptr;
        // When construction failed p is not used: the chain below starts with ok and stops at the
        // first false.
        ZetHttpProperties *p = &properties.p;
        ok = ok && ZetHttpPropertiesSet(p, "UserName", params->userName) &&
             ZetHttpPropertiesSet(p, "Password", params->password) &&
             ZetHttpPropertiesSet(p, ZET_HTTP_PROPERTY_USER_PASS, credentials.c()) &&
             ZetHttpPropertiesSet(p, "SoapAction", soapAction != nullptr ? soapAction : "") &&
             ZetHttpPropertiesSet(p, ZET_HTTP_PROPERTY_USER_AGENT, kUserAgent) &&
             SetProxyAndSecurity(p, params, secure);
        if (ok)
            result = DoHttpPluginSoapRequest(params, ZetStringCStr(&url), soapAction, request, response, httpStatus,
                                             p, redirect);
        else
            ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "Could not build the request properties");
    }
    ZET_LOG_DEBUG(gAppWsoapClientCategory.Get(),
                  "sent request with URL = %s custom HTTP header = %s HTTP response code = %u Plugin response code = %u",
                  ZetStringCStr(&url), soapAction != nullptr ? soapAction : "<>", (unsigned)*httpStatus,
                  (unsigned)result);
    // SOAP over HTTP reports faults with status 500, so both sides of the exchange are traced here
    // to help find the cause.
    if (*httpStatus == 500) {
        Masked sent(ZetStringCStr(request), request->length, params->allocator);
        ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "on request: %s ", sent.c());
        Masked answer(ZetStringCStr(response), response->length, params->allocator);
        ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "server returned: %s ", answer.c());
    }
    ZetStringDestruct(&url);
    return result;
}

// Runs one session on the stack: create, start, send, copy the answer, release. It does not clear
// *httpStatus, which DoSoapRequest sets to 0 beforehand; that 0 remains when no session could be
// started.
int32_t DoHttpPluginSoapRequest(AppWsoapClientParams *params, const char *url, const char *soapAction,
                                const ZetString *request, ZetString *response, uint32_t *httpStatus,
                                const ZetHttpProperties *properties, ZetString *redirect) {
    // Loaded once, so a swap by AppWsoapClientUseHttpStack does not change the stack in the middle
    // of a request.
    ZetHttpStack *stack = gStack.load();
    if (stack == nullptr) {
        ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "HttpStackGetBase failed!");
        return (int32_t)APP_WSOAP_LOCAL_FAILURE;
    }
    AppWsoapClientText body(params->allocator);
    if (!body.made || ZetStringAssign(&body.s, request) == nullptr) {
        ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "HttpRequestSetBody returned error!");
        return (int32_t)APP_WSOAP_LOCAL_FAILURE;
    }
    ZetHttpSession *session = stack->ops->createSession(stack, url, params->allocator);
    if (session == nullptr) {
        ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "Could not create http session %s", url);
        return (int32_t)APP_WSOAP_LOCAL_FAILURE;
    }
    // Once this is constructed, every path runs to the end of the function, where the answer and
    // the session are released.
    ZetHttpResponse answer;
    ZetHttpResponseConstruct(&answer, params->allocator);
    int32_t result = (int32_t)APP_WSOAP_LOCAL_FAILURE;
    if (!session->ops->start(session)) {
        ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "Could not create http session %s", url);
    } else {
        // A failed send is traced but does not end the function: the answer may still carry a
        // status, a plug-in result and a redirect target.
        if (!session->ops->sendRequest(session, &body.s, properties, &answer)) {
            ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "Soap Request %s failed, result code %d",
                          soapAction != nullptr ? soapAction : "<>", (int)answer.status);
            // The target is copied when the caller asked for it; a failed copy is logged and does
            // not alter the result.
            if (answer.status == 302 && redirect != nullptr)
                CopyRedirect(redirect, &answer);
        }
        result = answer.pluginResult;
        *httpStatus = answer.status;
        // The key of a server whose authority was refused: the user may accept that key alone.
        const char *refused = ZetStringCStr(&answer.peerKeyPin);
        // An answer without a key stores the empty text, which clears a key left by an earlier
        // exchange.
        if (Fits(refused, sizeof params->refusedKeyPin))
            Store(params->refusedKeyPin, refused);
        // Without the body the caller cannot use the answer, so the result turns into a failure
        // although *httpStatus keeps the server's status.
        if (ZetStringAssign(response, &answer.body) == nullptr) {
            ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "ZetStringAssign failed for HTTP response");
            result = (int32_t)APP_WSOAP_LOCAL_FAILURE;
        }
    }
    ZetHttpResponseDestruct(&answer);
    session->ops->release(session);
    return result;
}

// On success the caller owns *body and must pass it to WsoapResponseBodyDelete; on failure it is
// null and there is nothing to free.
ZetBool ParseResponse(const char *text, ZetAllocator *allocator, WsoapResponseBody **body) {
    *body = nullptr;
    if (text == nullptr || *text == '\0') {
        ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "no data to parse!");
        return ZET_FALSE;
    }
    *body = WsoapResponseBodyCreateFromXml(text, allocator);
    if (*body == nullptr) {
        ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "WsoapResponseBodyCreateFromXml() returned error!");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Looks for known phrases anywhere in the text, with upper and lower case told apart. When none
// matches, *result is left as it was, so the caller must set a default first.
void GetResultFromFaultString(const char *faultString, uint32_t *result) {
    struct Row {
        // Up to two phrases lead to the same result; a row with one phrase leaves the second
        // empty.
        std::array<std::string_view, 2> texts;
        uint32_t result;
    };
    // Order matters: the first row that matches decides.
    static constexpr Row kRows[] = {
        {{"WrongPinFault", "Wrong PIN"}, 1004},
        {{"ConferenceLockedFault"}, 1005},
        {{"GeneralFault"}, 1007},
        {{"InvalidArgumentFault"}, 1008},
        {{"Status of invited member is not Online"}, 1009},
        {{"You are not an owner of room"}, 1010},
        {{"Unexpected subelement"}, 1012},
        {{"RoomDisabledFault"}, 1006},
        {{"The endpoint reference (EPR) for the operation not found"}, 1013},
        {{"Failed to place Direct Call"}, 1014},
        {{"UserNotFoundFaultException", "User not found"}, 1011},
        {{"Federation not allowed for this tenant"}, 1015},
        {{"All Lines in use", "All Ports in use, please try later"}, 1016},
        {{"EndpointNotBoundFault", "Endpoint not bound to the user requesting the operation"}, 1019},
        {{"Room is full"}, 1021},
    };
    const std::string_view text = faultString != nullptr ? faultString : "";
    // An empty phrase is skipped because find reports it in any text, and the
    // "ConferenceLockedFault" row would then match whatever reached it. A text with both
    // "GeneralFault" and "Room is full" gives 1007, as that row comes earlier.
    for (const Row &row : kRows)
        for (std::string_view t : row.texts)
            if (!t.empty() && text.find(t) != std::string_view::npos) {
                *result = row.result;
                return;
            }
    ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "Cannot parse fault string '%s' !!",
                  faultString != nullptr ? faultString : "");
}

// Appends the version as one more path step to the last URI of the start tag. With version 5 a
// last URI of urn:x becomes urn:x/5; without a version the tag is copied unchanged.
ZetBool AppWsoapMakeEnvelopeHead(const char *wsdlVersion, const char *envelopeStartTag,
                                 char head[APP_WSOAP_ENVELOPE_HEAD_SIZE]) {
    const size_t length = strlen(envelopeStartTag);
    if (wsdlVersion == nullptr || *wsdlVersion == '\0') {
        if (length >= APP_WSOAP_ENVELOPE_HEAD_SIZE)
            return ZET_FALSE;
        memcpy(head, envelopeStartTag, length + 1);
        return ZET_TRUE;
    }
    // The tag ends in the last URI's closing quote and '>'.
    if (length < 2 || envelopeStartTag[length - 1] != '>' || envelopeStartTag[length - 2] != '"')
        return ZET_FALSE;
    // The precision leaves out the closing quote and bracket, and the format puts them back after
    // the version.
    const int n = snprintf(head, APP_WSOAP_ENVELOPE_HEAD_SIZE, "%.*s/%s\">", (int)(length - 2), envelopeStartTag,
                           wsdlVersion);
    // snprintf returns the length it wanted to write, so a value of the buffer size or more means
    // that the head was cut.
    return n > 0 && n < APP_WSOAP_ENVELOPE_HEAD_SIZE ? ZET_TRUE : ZET_FALSE;
}

ZetBool GenerateClientVersionRequestHC(uint32_t clientType, ZetString *request) {
    return WriteClientVersion(clientType, request, APP_WSOAP_HEAD_LICENSE);
}

ZetBool GenerateClientVersionAsGuestRequestHC(uint32_t clientType, ZetString *request) {
    return WriteClientVersion(clientType, request, APP_WSOAP_HEAD_GUEST_PLAIN);
}

// Fills version and installerUri and leaves job->head to the caller. Both failures come before the
// copies, so they leave the two texts as they were.
ZetBool ParseClientVersionResponse(AppWsoapClientVersionJob *job, ZetAllocator *allocator, const char *text) {
    WsoapResponseBody *body = nullptr;
    if (!ParseResponse(text, allocator, &body)) {
        ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "ParseResponse() returned error!");
        return ZET_FALSE;
    }
    const WsoapClientVersionResponseParam *answer = WsoapResponsesGetClientVersionResponse(&body->Body);
    // A text that parsed may still hold no client-version answer. The body must be deleted on this
    // path too, as ParseResponse has handed over its ownership.
    if (answer == nullptr) {
        ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "WsoapResponsesGetClientVersionResponse() returned error!");
        WsoapResponseBodyDelete(body);
        return ZET_FALSE;
    }
    // Copied into the job's own fields before the body is deleted, because answer belongs to that
    // body.
    AppWsoapCopyText(job->version, sizeof job->version, &answer->CurrentTag);
    AppWsoapCopyText(job->installerUri, sizeof job->installerUri, &answer->InstallerURI);
    WsoapResponseBodyDelete(body);
    return ZET_TRUE;
}

uint32_t AppWsoapGetClientVersion(AppWsoapClientParams *params, AppWsoapClientVersionJob *job, uint32_t *httpStatus) {
    return ClientVersion(params, job, httpStatus, APP_WSOAP_HEAD_LICENSE);
}

// Differs from AppWsoapGetClientVersion just in the head, which makes WriteClientVersion build the
// guest request type.
uint32_t AppWsoapGetClientVersionAsGuest(AppWsoapClientParams *params, AppWsoapClientVersionJob *job,
                                         uint32_t *httpStatus) {
    return ClientVersion(params, job, httpStatus, APP_WSOAP_HEAD_GUEST_PLAIN);
}

// Takes url as it stands, without the slash and scheme handling of DoSoapRequest. The file must
// already be open for writing and stays with the caller, since it is not closed here.
int32_t DoHttpPluginSoapFileDownloadRequest(AppWsoapClientParams *params, const char *url, uint32_t *httpStatus,
                                            ZetHttpProgressCallback progress, void *progressUserData, FILE *file) {
    *httpStatus = 0;
    const bool secure = StartsWith(url, "https");
    Properties properties(params->allocator);
    AppWsoapClientText credentials(params->allocator);
    ZetHttpProperties *p = &properties.p;
    // The chain stops at the first failure and tests made first, so p is not used unless it was
    // constructed.
    if (!properties.made || !credentials.made ||
        ZetStringAppendFormatted(&credentials.s, "%s:%s", params->userName, params->password) == nullptr ||
        !ZetHttpPropertiesSet(p, "UserName", params->userName) ||
        !ZetHttpPropertiesSet(p, "Password", params->password) ||
        !ZetHttpPropertiesSet(p, ZET_HTTP_PROPERTY_USER_PASS, credentials.c()) ||
        !ZetHttpPropertiesSet(p, ZET_HTTP_PROPERTY_USER_AGENT, kUserAgent) ||
        !ZetHttpPropertiesSet(p, ZET_HTTP_PROPERTY_FILE_DOWNLOAD, "True") || !SetProxyAndSecurity(p, params, secure)) {
        ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "Could not build the request properties");
        return (int32_t)APP_WSOAP_LOCAL_FAILURE;
    }
    // These are plain members rather than text properties, so they are set directly once the set
    // is complete.
    p->progress = progress;
    p->progressUserData = progressUserData;
    p->file = file;
    ZetHttpStack *stack = gStack.load();
    if (stack == nullptr) {
        ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "ZetCurlHttpStackGetBase failed!");
        return (int32_t)APP_WSOAP_LOCAL_FAILURE;
    }
    ZetHttpSession *session = stack->ops->createSession(stack, url, params->allocator);
    if (session == nullptr) {
        ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "Could not construct the http session %s", url);
        return (int32_t)APP_WSOAP_LOCAL_FAILURE;
    }
    // sendRequest takes a body string, so a download passes an empty one. Whether it could be made
    // is tested together with the start, so that a failure still reaches the release at the end.
    AppWsoapClientText empty(params->allocator);
    ZetHttpResponse answer;
    ZetHttpResponseConstruct(&answer, params->allocator);
    int32_t result = (int32_t)APP_WSOAP_LOCAL_FAILURE;
    if (!empty.made || !session->ops->start(session)) {
        ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "Could not construct the http session %s", url);
    } else {
        if (!session->ops->sendRequest(session, &empty.s, p, &answer))
            ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "File Download request failed with result code %d",
                          (int)answer.status);
        // Taken even after a failed send, so the caller learns of a status the server gave.
        result = answer.pluginResult;
        *httpStatus = answer.status;
    }
    ZetHttpResponseDestruct(&answer);
    session->ops->release(session);
    return result;
}

uint32_t AppWsoapGetFileDownload(AppWsoapClientParams *params, AppWsoapFileDownloadJob *job, uint32_t *httpStatus) {
    int32_t r = DoHttpPluginSoapFileDownloadRequest(params, job->url, httpStatus, job->progress,
                                                    job->progressUserData, job->file);
    job->head.pluginResult = (uint32_t)r;
    job->head.httpStatus = *httpStatus;
    // Status 200 alone does not mean success: a transfer can break off after the status arrived,
    // so the plug-in result decides.
    if (*httpStatus == 200)
        return (uint32_t)r;
    // Nothing was answered: report the failure itself, never 0.
    if (*httpStatus == 0)
        return (uint32_t)r;
    // With another status, say 404, that status is returned, and the plug-in result is overwritten
    // whatever it was, so the job does not look successful.
    job->head.pluginResult = APP_WSOAP_PLUGIN_NOT_OK;
    ZET_LOG_ERROR(gAppWsoapClientCategory.Get(), "DoSoapRequest() returned HTTP code %i ", (int)*httpStatus);
    return *httpStatus;
}
