// Negotiate through GSS-API's SPNEGO mechanism. The library is opened once
// and kept for the process; only the few entry points used are declared here
// (RFC 2744 C bindings), so no development headers are needed to build.
#include "transport/ZetCsWebProxyNegotiate.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "transport/ZetCsWebProxyLog.h"

// Runs the Negotiate exchange with a proxy through a table of provider functions, normally backed
// by a GSS-API library opened at run time. Session construction returns null while no provider is
// available, so ZetCsWebProxyNegotiateInit comes first. A session acquires credentials, then
// produces one token per call, feeding each later challenge into the same context, and finally
// releases both. The bound entry points are shared by the process; credentials and context belong
// to the session.
#define LOG_CATEGORY gZetCsWebProxyLogCategory.Get()

namespace {

typedef uint32_t OM_uint32;
// This struct and the two below are passed straight to functions found by dlsym, so their fields
// must match the library's binary layout in order and size.
struct gss_OID_desc {
    OM_uint32 length;
    void *elements;
};
struct gss_OID_set_desc {
    size_t count;
    gss_OID_desc *elements;
};
struct gss_buffer_desc {
    size_t length;
    void *value;
};
typedef void *gss_handle; // names, credentials and contexts are opaque pointers

constexpr OM_uint32 GSS_S_CONTINUE_NEEDED = 1;
constexpr OM_uint32 GSS_C_MUTUAL_FLAG = 2; // no GSS_C_DELEG_FLAG: the proxy never gets the user's credentials
constexpr OM_uint32 GSS_C_INDEFINITE = 0xffffffffu;
constexpr OM_uint32 GSS_C_INITIATE = 1;
// The upper 16 bits of a major status hold errors, the lower 16 supplementary information:
// 0x00000001 (continue needed) is no error, 0x000d0000 is one.
constexpr bool GssError(OM_uint32 major) { return (major & 0xffff0000u) != 0; }

// SPNEGO, 1.3.6.1.5.5.2.
unsigned char kSpnegoOidBytes[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
gss_OID_desc kSpnegoOid = {sizeof kSpnegoOidBytes, kSpnegoOidBytes};

// Tokens above this size are refused; Kerberos tickets with large group lists
// stay well below it.
constexpr ZetSizeT kGssMaxTokenSize = 65536;

// The signatures must match the library's, as nothing checks them at run time. hostBasedService
// has one more level of indirection than an OID pointer because the library exports a variable,
// and dlsym returns that variable's address.
struct GssApi {
    void *library;
    OM_uint32 (*importName)(OM_uint32 *, gss_buffer_desc *, gss_OID_desc *, gss_handle *);
    OM_uint32 (*releaseName)(OM_uint32 *, gss_handle *);
    OM_uint32 (*acquireCred)(OM_uint32 *, gss_handle, OM_uint32, gss_OID_set_desc *, int, gss_handle *,
                             gss_OID_set_desc **, OM_uint32 *);
    OM_uint32 (*releaseCred)(OM_uint32 *, gss_handle *);
    OM_uint32 (*initSecContext)(OM_uint32 *, gss_handle, gss_handle *, gss_handle, gss_OID_desc *, OM_uint32, OM_uint32,
                                void *, gss_buffer_desc *, gss_OID_desc **, gss_buffer_desc *, OM_uint32 *,
                                OM_uint32 *);
    OM_uint32 (*deleteSecContext)(OM_uint32 *, gss_handle *, gss_buffer_desc *);
    OM_uint32 (*releaseBuffer)(OM_uint32 *, gss_buffer_desc *);
    gss_OID_desc **hostBasedService;
};

GssApi gGss;

// On success the caller owns the name and must release it. The buffer length leaves out the
// terminating zero.
ZetBool GssImportName(const char *targetName, gss_handle *name) {
    OM_uint32 minor = 0;
    gss_buffer_desc buffer = {strlen(targetName), const_cast<char *>(targetName)};
    return !GssError(gGss.importName(&minor, &buffer, *gGss.hostBasedService, name));
}

// Acquires the default initiator credentials, limited to SPNEGO. The target name is not passed to
// acquireCred; importing it here makes a name the library rejects fail when the session is
// constructed, not at the first token.
ZetBool GssAcquireCredentials(const char *targetName, ZetVoidPtr *credentials) {
    gss_handle name = nullptr;
    if (!GssImportName(targetName, &name))
        return ZET_FALSE;
    OM_uint32 minor = 0;
    gss_OID_set_desc mechanisms = {1, &kSpnegoOid};
    gss_handle cred = nullptr;
    OM_uint32 major =
        gGss.acquireCred(&minor, nullptr, GSS_C_INDEFINITE, &mechanisms, GSS_C_INITIATE, &cred, nullptr, nullptr);
    // This overwrites minor only; the result of acquireCred is already kept in major.
    gGss.releaseName(&minor, &name);
    if (GssError(major))
        return ZET_FALSE;
    *credentials = cred;
    return ZET_TRUE;
}

void GssReleaseCredentials(ZetVoidPtr credentials) {
    OM_uint32 minor = 0;
    gss_handle cred = credentials;
    gGss.releaseCred(&minor, &cred);
}

// Performs one step and maps the GSS status to the provider's 0, 1 or failure value. *context is
// null before the first step; the library fills it there and uses it on later ones, so the same
// variable must be passed throughout the exchange.
uint32_t GssInitializeContext(ZetVoidPtr credentials, ZetVoidPtr *context, const char *targetName, const uint8_t *input,
                              ZetSizeT inputLength, uint8_t *output, ZetSizeT *outputLength) {
    gss_handle name = nullptr;
    if (!GssImportName(targetName, &name))
        return 0xffffffffu;
    OM_uint32 minor = 0;
    gss_buffer_desc in = {inputLength, const_cast<uint8_t *>(input)};
    gss_buffer_desc out = {0, nullptr};
    OM_uint32 major = gGss.initSecContext(&minor, credentials, context, name, &kSpnegoOid, GSS_C_MUTUAL_FLAG, 0,
                                          nullptr, input != nullptr ? &in : nullptr, nullptr, &out, nullptr, nullptr);
    gGss.releaseName(&minor, &name);
    if (!GssError(major)) {
        // A token too large for the buffer becomes a failure instead of being cut: with 65536
        // bytes of room, 65536 fits and 65537 does not. The all-ones value also satisfies the
        // GssError test below.
        if (out.length > *outputLength)
            major = 0xffffffffu;
        else if (out.length > 0)
            memcpy(output, out.value, out.length);
        *outputLength = out.length;
    }
    // The library allocated the token, so the library frees it, after the copy and on failure too.
    gGss.releaseBuffer(&minor, &out);
    if (GssError(major))
        return major;
    // Other supplementary bits may be set as well, so only the continue bit is tested.
    return (major & GSS_S_CONTINUE_NEEDED) ? 1 : 0;
}

void GssDeleteContext(ZetVoidPtr context) {
    OM_uint32 minor = 0;
    gss_handle handle = context;
    gGss.deleteSecContext(&minor, &handle, nullptr);
}

const ZetCsWebProxyNegotiateProvider kGssProvider = {kGssMaxTokenSize, GssAcquireCredentials, GssReleaseCredentials,
                                                     GssInitializeContext, GssDeleteContext};

// The mutex lets one thread bind at a time. The test provider has its own pointer, so removing it
// brings back an earlier binding without loading the library again.
std::mutex gBindingMutex;
std::atomic<const ZetCsWebProxyNegotiateProvider *> gProvider{nullptr};
std::atomic<const ZetCsWebProxyNegotiateProvider *> gTestProvider{nullptr};

template <typename F> bool Bind(void *library, const char *symbol, F *out) {
    *out = reinterpret_cast<F>(dlsym(library, symbol));
    return *out != nullptr;
}

const ZetCsWebProxyNegotiateProvider *Provider() {
    const ZetCsWebProxyNegotiateProvider *test = gTestProvider.load(std::memory_order_acquire);
    return test != nullptr ? test : gProvider.load(std::memory_order_acquire);
}

} // namespace

void ZetCsWebProxyNegotiateSetProvider(const ZetCsWebProxyNegotiateProvider *provider) {
    gTestProvider.store(provider, std::memory_order_release);
}

ZetBool ZetCsWebProxyNegotiateInit(void) {
    // Fast path without the lock. gProvider is checked again under the lock, because another
    // thread may have finished binding while this one waited.
    if (Provider() != nullptr)
        return ZET_TRUE;
    std::lock_guard<std::mutex> lock(gBindingMutex);
    if (gProvider.load() != nullptr)
        return ZET_TRUE;
    void *library = dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        ZET_LOG_ERROR(LOG_CATEGORY, "WebProxyNegotiateInit: LoadLibraryA failed.");
        return ZET_FALSE;
    }
    // Symbols go into a local copy first, so a missing one leaves gGss untouched and the library
    // can be closed.
    GssApi api = {};
    api.library = library;
    if (!Bind(library, "gss_import_name", &api.importName) || !Bind(library, "gss_release_name", &api.releaseName) ||
        !Bind(library, "gss_acquire_cred", &api.acquireCred) || !Bind(library, "gss_release_cred", &api.releaseCred) ||
        !Bind(library, "gss_init_sec_context", &api.initSecContext) ||
        !Bind(library, "gss_delete_sec_context", &api.deleteSecContext) ||
        !Bind(library, "gss_release_buffer", &api.releaseBuffer) ||
        !Bind(library, "GSS_C_NT_HOSTBASED_SERVICE", &api.hostBasedService)) {
        ZET_LOG_ERROR(LOG_CATEGORY, "WebProxyNegotiateInit: GetProcAddress failed.");
        dlclose(library);
        return ZET_FALSE;
    }
    // gGss must be complete before the release store: a thread that then loads the provider with
    // acquire ordering also sees the entry points.
    gGss = api;
    gProvider.store(&kGssProvider, std::memory_order_release);
    return ZET_TRUE;
}

// Builds the service name, then acquires the credentials. After a null return the session holds
// nothing that needs destructing.
ZetCsWebProxyNegotiateSession *ZetCsWebProxyNegotiateSessionConstruct(ZetCsWebProxyNegotiateSession *session,
                                                                      const ZetString *proxyAddress,
                                                                      ZetAllocator *allocator) {
    const ZetCsWebProxyNegotiateProvider *provider = Provider();
    if (session == nullptr || proxyAddress == nullptr || allocator == nullptr || provider == nullptr)
        return nullptr;
    const char *address = ZetStringCStr(proxyAddress);
    if (strchr(address, '[') != nullptr) {
        ZET_LOG_ERROR(LOG_CATEGORY, "WebProxyNegotiateSessionConstruct: webProxyAddress is an IP "
                                    "address, not a name.");
        return nullptr;
    }
    // Cuts off the port: "proxy:3128" has its colon at 5, which gives "HTTP@proxy". Without a
    // colon the whole text is the host.
    const char *colon = strchr(address, ':');
    int hostLength = (int)(colon != nullptr ? colon - address : (ptrdiff_t)strlen(address));
    if (ZetStringConstructFormatted(&session->targetName, allocator, "HTTP@%.*s", hostLength, address) == nullptr) {
        ZET_LOG_ERROR(LOG_CATEGORY, "WebProxyNegotiateSessionConstruct: StringConstructFormatted failed.");
        return nullptr;
    }
    session->credentials = nullptr;
    if (!provider->acquireCredentials(ZetStringCStr(&session->targetName), &session->credentials)) {
        ZET_LOG_ERROR(LOG_CATEGORY, "WebProxyNegotiateSessionConstruct: pAcquireCredentialsHandle failed.");
        ZetStringDestruct(&session->targetName);
        return nullptr;
    }
    session->context = nullptr;
    session->contextExists = ZET_FALSE;
    session->allocator = allocator;
    // Later steps and the destructor use this pointer, so a call to
    // ZetCsWebProxyNegotiateSetProvider in between cannot hand these handles to another provider.
    session->provider = provider;
    return session;
}

// Runs one provider step and copies its output into token. The output and the challenge are raw
// bytes with explicit lengths, so zero bytes inside them are kept.
ZetString *ZetCsWebProxyNegotiateSessionConstructToken(ZetCsWebProxyNegotiateSession *session, ZetString *token,
                                                       const ZetString *challenge, ZetBool *complete) {
    if (session == nullptr || token == nullptr || complete == nullptr)
        return nullptr;
    const ZetCsWebProxyNegotiateProvider *provider = session->provider;
    if (session->contextExists && challenge == nullptr) {
        ZET_LOG_ERROR(LOG_CATEGORY, "WebProxyNegotiateSessionConstructToken: continued "
                                    "negotiation requires a challenge string.");
        return nullptr;
    }
    *complete = ZET_FALSE;
    ZetSizeT outputSize = provider->maxTokenSize;
    auto *output = (uint8_t *)ZetAllocatorAllocate(session->allocator, outputSize);
    if (output == nullptr) {
        ZET_LOG_ERROR(LOG_CATEGORY, "WebProxyNegotiateSessionConstructToken: could "
                                    "not allocate output buffer.");
        return nullptr;
    }
    const uint8_t *input = nullptr;
    ZetSizeT inputLength = 0;
    // Before a context exists the input stays null, even if the caller passed a challenge.
    if (session->contextExists) {
        input = (const uint8_t *)ZetStringCStr(challenge);
        inputLength = ZetStringLength(challenge);
    }
    // Goes in as the room available and comes back as the bytes written.
    ZetSizeT outputLength = outputSize;
    uint32_t status =
        provider->initializeContext(session->credentials, &session->context, ZetStringCStr(&session->targetName), input,
                                    inputLength, output, &outputLength);
    ZetString *result = nullptr;
    if (status != 0 && status != 1) {
        ZET_LOG_ERROR(LOG_CATEGORY, "pInitializeSecurityContext failed: %d", (int)status);
    } else {
        // Set as soon as a step succeeds, even if the string below cannot be built, so that the
        // destructor deletes the context.
        session->contextExists = ZET_TRUE;
        result = ZetStringConstructCStrLen(token, (const char *)output, outputLength, session->allocator);
        // Completion is reported only together with a token; if the string fails, the caller gets
        // null and false.
        if (result != nullptr && status == 0)
            *complete = ZET_TRUE;
        ZET_LOG_DEBUG(LOG_CATEGORY, "Negotiate authentication token created (negotiationComplete = %d).",
                      (int)*complete);
    }
    ZetAllocatorDeallocate(session->allocator, output, outputSize);
    return result;
}

void ZetCsWebProxyNegotiateSessionDestruct(ZetCsWebProxyNegotiateSession *session) {
    if (session == nullptr)
        return;
    // The context is deleted before the credentials it was set up with. A session that never
    // completed a step has only credentials to release.
    const ZetCsWebProxyNegotiateProvider *provider = session->provider;
    if (session->contextExists)
        provider->deleteContext(session->context);
    provider->releaseCredentials(session->credentials);
    session->context = nullptr;
    session->contextExists = ZET_FALSE;
    ZetStringDestruct(&session->targetName);
}

#undef LOG_CATEGORY
