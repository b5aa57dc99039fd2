// A call's transport stacks, its local transport addresses, the interface
// walk and the relay proxy of a call. Stacks are built on the join thread and
// torn down on the cleanup thread; the global transport manager serialises
// the registrations, so the framework's defaults are back whenever no call
// stack holds their names.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "Os/ZetCString.h"
#include "Os/ZetNamedLogCategory.h"
#include "Os/ZetThread.h"
#include "Os/ZetUri.h"
#include "app/AppCallObjects.h"
#include "app/AppSignIn.h"
#include "appframework/ZetAppFramework.h"

namespace {

ZetNamedLogCategory gAppCallTransportsCategory("App");

// Stands in for a missing proxy port in ProxyPort and is also the port
// GetCurrentNorvuRouterProxyAddress reports when the router itself acts as the relay.
constexpr const char *kDefaultProxyPort = "443";

// Filled by position, so the order here must follow the fields of AppCallStackOperations: loop,
// TCP, UDP, web proxy, relay TCP, relay UDP, TLS, registration. This is also the table restored
// when a null one is set.
const AppCallStackOperations kStackOperations = {
    ZetSocketTimerLoopConstruct,         ZetTcpTransportConstruct,
    ZetUdpTransportConstruct,            ZetCsWebProxyTransportConstruct,
    ZetCsNorvuProxyTcpTransportConstruct, ZetCsNorvuProxyUdpTransportConstruct,
    ZetCsTlsTransportConstruct,          ZetTransportManagerRegisterTransport,
};
// Both seams are atomic pointers because they are set and read without a lock. The builders load
// the table anew at each step, so a swap during a build takes effect from the next step on.
std::atomic<const AppCallStackOperations *> gStackOperations{&kStackOperations};
std::atomic<AppCallInterfaceEnumerator> gEnumerator{ZetNetworkInterfaceGetInterfaces};

const AppCallStackOperations *Ops() { return gStackOperations.load(); }

bool AppCallTransportsEmpty(const char *text) { return text == nullptr || text[0] == '\0'; }

// "0" and "" stand for the proxy's usual port.
int ProxyPort(const char *port) {
    // Null, "" and "0" give 443, while "8443" gives 8443. The null test has to come first, since
    // strcmp may not be handed a null pointer.
    const char *text = AppCallTransportsEmpty(port) || strcmp(port, "0") == 0 ? kDefaultProxyPort : port;
    return atoi(text);
}

// "host:port" of a proxy; false logged.
bool ProxyTarget(ZetString *target, const char *address, const char *port, ZetAllocator *allocator) {
    // On false the string was not constructed, so callers leave without destructing it; on true
    // they own it. Address "relay" with port "0" gives "relay:443".
    if (ZetStringConstructFormatted(target, allocator, "%s:%d", address, ProxyPort(port)) == nullptr) {
        ZET_LOG_ERROR(gAppCallTransportsCategory.Get(), "ZetStringConstructFormatted() returned error!");
        return false;
    }
    return true;
}

// "user:password" for the web proxy; an empty text when no user is given.
bool ProxyCredentials(ZetString *credentials, const char *user, const char *password, ZetAllocator *allocator) {
    // A user without a password still yields a pair: "ann" with null becomes "ann:". A password
    // without a user is dropped. Both branches construct the string, so after success the caller
    // has one to destruct in either case.
    ZetString *made = AppCallTransportsEmpty(user) ? ZetStringConstructDefault(credentials, allocator)
                                  : ZetStringConstructFormatted(credentials, allocator, "%s:%s", user,
                                                                password != nullptr ? password : "");
    if (made == nullptr) {
        ZET_LOG_ERROR(gAppCallTransportsCategory.Get(), "ZetStringConstructFormatted() returned error!");
        return false;
    }
    return true;
}

// Builds the web proxy of a stack on *top, registered under `name`.
bool BuildWebProxy(ZetCsWebProxyTransport *transport, const char *name, ZetTransport **top, const char *address,
                   const char *port, const char *user, const char *password, ZetAllocator *allocator) {
    // Works as a stacking step: *top comes in as the layer below and goes out as the web proxy's
    // transport. It is replaced only after the constructor succeeds, so on failure the caller
    // still holds the layer it had and has no web proxy to destruct.
    ZetString target, credentials;
    if (!ProxyTarget(&target, address, port, allocator))
        return false;
    if (!ProxyCredentials(&credentials, user, password, allocator)) {
        ZetStringDestruct(&target);
        return false;
    }
    // The result is kept in a flag so that both strings are destructed on success and on failure
    // alike. The web proxy is built with TLS off in either stack; the proxyTls setting of a call
    // goes to the relay proxy only.
    const bool built =
        Ops()->webProxyConstruct(transport, name, *top, ZET_FALSE, &target, &credentials, allocator) != nullptr;
    ZetStringDestruct(&credentials);
    ZetStringDestruct(&target);
    if (!built) {
        ZET_LOG_ERROR(gAppCallTransportsCategory.Get(), "ZetCsWebProxyTransportConstruct() returned error!");
        return false;
    }
    *top = ZetCsWebProxyTransportGetTransport(transport);
    return true;
}

// Tests for the fe80::/10 prefix: first byte 0xfe, then the top two bits of the second byte equal
// to 10. For example 0x80 and 0xbf both mask to 0x80 and match, whereas 0xc0 masks to 0xc0 and
// does not.
bool IsLinkLocalV6(const ZetSocketAddress *address) {
    return address->family == AF_INET6 && address->address[0] == 0xfe && (address->address[1] & 0xc0) == 0x80;
}

} // namespace

// Stores the pointer and not the table, so a caller's table has to stay alive until another one or
// null is set.
void AppCallSetStackOperations(const AppCallStackOperations *operations) {
    gStackOperations = operations != nullptr ? operations : &kStackOperations;
}
const AppCallStackOperations *AppCallGetDefaultStackOperations(void) { return &kStackOperations; }
// Affects the media addresses of direct calls: LogicCreateMediaTransportAddress reaches the walk
// only when no relay proxy is in use.
void AppCallSetInterfaceEnumerator(AppCallInterfaceEnumerator enumerator) {
    gEnumerator = enumerator != nullptr ? enumerator : ZetNetworkInterfaceGetInterfaces;
}

// ---- signalling stack ----

ZetBool CreateCsSignalingTransport(const char *proxyPort, AppLogic *logic, const char *proxyAddress,
                                   const char *webProxyAddress, const char *webProxyPort, const char *webProxyUser,
                                   const char *webProxyPassword, ZetBool proxyTls) {
    // The application objects must exist already, and `secured` must have its final value, because
    // it decides here whether a TLS layer goes on top. The layers grow from the bottom up: TCP,
    // then the web proxy, the relay proxy and TLS, the last three as the call needs them.
    ZetAppObj *o = logic->appObj;
    ZetAllocator *allocator = logic->allocator;
    const bool secured = o->secured != 0;
    const bool web = !AppCallTransportsEmpty(webProxyAddress), relay = !AppCallTransportsEmpty(proxyAddress);
    // The loop comes first because the TCP transport runs on its socket engine. If it fails
    // nothing else exists yet, hence the plain return instead of the unwinding below.
    if (Ops()->loopConstruct(&o->signalingLoop, "Sig Socket/Timer loop", ZetThreadGetMaxPriority(), allocator) ==
        nullptr) {
        ZET_LOG_ERROR(gAppCallTransportsCategory.Get(), "ZetSocketTimerLoopConstruct() returned error!");
        return ZET_FALSE;
    }
    // Records the furthest stage reached, in building order, so that the unwinding can compare
    // with >=. DEFAULT_OUT and TLS are alternatives: an unsecured call takes the default transport
    // out of the manager, a secured one adds a TLS layer and leaves the default in place.
    enum { LOOP, TCP, WEB, RELAY, DEFAULT_OUT, TLS } built = LOOP;
    bool ok = false;
    do {
        // `built` moves forward only after a constructor has succeeded, so a break from a failed
        // step leaves that step out of the unwinding.
        if (Ops()->tcpConstruct(&o->signalingTcp, ZetSocketTimerLoopGetSocketEngine(&o->signalingLoop),
                                allocator) == nullptr) {
            ZET_LOG_ERROR(gAppCallTransportsCategory.Get(), "ZetTcpTransportConstruct() returned error!");
            break;
        }
        built = TCP;
        // `top` is the current upper end of the stack. Each optional layer is constructed over it
        // and then takes its place, so a layer that is not needed is simply skipped.
        ZetTransport *top = ZetTcpTransportGetTransport(&o->signalingTcp);
        if (web) {
            if (!BuildWebProxy(&o->signalingWebProxy, "TCP", &top, webProxyAddress, webProxyPort, webProxyUser,
                               webProxyPassword, allocator))
                break;
            built = WEB;
            o->viaWebProxy = 1;
            ZET_LOG_INFO(gAppCallTransportsCategory.Get(),
                         "Connecting through web proxy at %s for conference control signaling", webProxyAddress);
        }
        // With both proxies the relay layer sits on the web proxy, so the connection goes through
        // the web proxy to reach the relay. With the relay alone it sits directly on TCP.
        if (relay) {
            ZetString target;
            if (!ProxyTarget(&target, proxyAddress, proxyPort, allocator))
                break;
            const bool made = Ops()->relayTcpConstruct(&o->relayProxyTcp, "TCP", top, proxyTls, &target,
                                                       allocator) != nullptr;
            // Released before the result is examined, so the failure path below has no string left
            // to clean up.
            ZetStringDestruct(&target);
            if (!made) {
                ZET_LOG_ERROR(gAppCallTransportsCategory.Get(),
                              "ZetCsNorvuProxyTcpTransportConstruct() returned error!");
                break;
            }
            built = RELAY;
            top = ZetCsNorvuProxyTcpTransportGetTransport(&o->relayProxyTcp);
            // LogicCreateSignalingTransportAddress, CreateSignalingAddresses and
            // LogicCreateMediaTransportAddress read this flag to choose their addresses, so the
            // stacks have to be built before the addresses are.
            o->viaRelayProxy = 1;
            ZET_LOG_INFO(gAppCallTransportsCategory.Get(),
                         "Using NorvuProxy at %s for conference control signaling. NorvuProxy TLS = %d",
                         proxyAddress, (int)proxyTls);
        }
        // TLS is the topmost layer, laid over the proxies, so it spans the whole path to the
        // router and is separate from the TLS that proxyTls asks of the relay proxy.
        if (secured) {
            if (Ops()->tlsConstruct(&o->tls, "TLS", top, allocator) == nullptr) {
                ZET_LOG_ERROR(gAppCallTransportsCategory.Get(), "ZetCsTlsTransportConstruct() returned error!");
                break;
            }
            built = TLS;
            top = ZetCsTlsTransportGetTransport(&o->tls);
            ZET_LOG_INFO(gAppCallTransportsCategory.Get(), "Using TLS for conference control signaling with router");
        } else {
            // The call's stack registers under the default's name.
            ZetAppUnregisterSignalingTransport();
            built = DEFAULT_OUT;
        }
        // Only the top of the stack is registered; the layers below are reached through it. On
        // failure `built` is TLS or DEFAULT_OUT, which tells the unwinding whether the default has
        // to be put back.
        if (!Ops()->registerTransport(ZetTransportManagerGetGlobal(), top)) {
            ZET_LOG_ERROR(gAppCallTransportsCategory.Get(), "ZetTransportManagerRegisterTransport() returned error!");
            break;
        }
        // Kept for two later users: the local signalling addresses are constructed on this
        // transport, and teardown unregisters exactly this pointer.
        o->signalingTop = top;
        ok = true;
    } while (false);
    // The record of how the stack was built is written on full success only. A failed build
    // therefore leaves signalingCreated unset, and a later DestroySignalingStack does not destruct
    // the same layers a second time.
    if (ok) {
        o->signalingCreated = 1;
        o->signalingSecured = secured;
        o->signalingViaRelayProxy = relay;
        o->signalingViaWebProxy = web;
        return ZET_TRUE;
    }
    // Unwinds in reverse of what was built.
    if (built == TLS)
        ZetCsTlsTransportDestruct(&o->tls);
    // The default was taken out just before the failed registration, so it goes back here. A
    // failure before that point never reaches DEFAULT_OUT and must not register the default again.
    if (built == DEFAULT_OUT)
        ZetAppRegisterSignalingTransport();
    // The stage alone does not prove that an optional layer exists. A secured call without proxies
    // that fails at registration has built == TLS, which is above RELAY and WEB, yet neither proxy
    // was constructed; `relay` and `web` keep them from being destructed.
    if (built >= RELAY && relay)
        ZetCsNorvuProxyTcpTransportDestruct(&o->relayProxyTcp);
    if (built >= WEB && web)
        ZetCsWebProxyTransportDestruct(&o->signalingWebProxy);
    if (built >= TCP)
        ZetTcpTransportDestruct(&o->signalingTcp);
    // Goes last because the TCP transport uses the loop's socket engine. The loop exists on every
    // path that gets here.
    ZetSocketTimerLoopDestruct(&o->signalingLoop);
    o->signalingTop = nullptr;
    return ZET_FALSE;
}

namespace {

// Does nothing for a null record or a stack that was never completed, and clears signalingCreated
// at the end, so calling it again is harmless.
void DestroySignalingStack(ZetAppObj *o) {
    if (o == nullptr || !o->signalingCreated)
        return;
    // Unregistering comes before the destructors so that the manager no longer holds a transport
    // that is being taken apart. It also frees the name the default needs in the next step.
    ZetTransportManagerUnregisterTransport(ZetTransportManagerGetGlobal(), o->signalingTop);
    // Mirrors the build: an unsecured stack had replaced the default, which now returns, while a
    // secured stack left the default registered and has a TLS layer to remove instead. Registering
    // the default after a secured call would add it twice.
    if (!o->signalingSecured)
        ZetAppRegisterSignalingTransport();
    else
        ZetCsTlsTransportDestruct(&o->tls);
    // The remaining layers go from the top down, each before the one it was built on: relay proxy,
    // web proxy, TCP and finally the loop.
    if (o->signalingViaRelayProxy)
        ZetCsNorvuProxyTcpTransportDestruct(&o->relayProxyTcp);
    if (o->signalingViaWebProxy)
        ZetCsWebProxyTransportDestruct(&o->signalingWebProxy);
    ZetTcpTransportDestruct(&o->signalingTcp);
    ZetSocketTimerLoopDestruct(&o->signalingLoop);
    o->signalingTop = nullptr;
    o->signalingCreated = 0;
}

} // namespace

void DestroyCsSignalingTransport(AppLogic *logic) { DestroySignalingStack(logic->appObj); }

// ---- media stack ----

ZetBool CreateCsMediaTransport(const char *proxyPort, AppLogic *logic, const char *proxyAddress,
                               const char *webProxyAddress, const char *webProxyPort, const char *webProxyUser,
                               const char *webProxyPassword, ZetBool proxyTls) {
    // Follows the same scheme as the signalling stack, with a loop of its own, but has no TLS
    // layer and picks its base transport according to the proxies. The application objects must
    // exist already.
    ZetAppObj *o = logic->appObj;
    ZetAllocator *allocator = logic->allocator;
    const bool web = !AppCallTransportsEmpty(webProxyAddress), relay = !AppCallTransportsEmpty(proxyAddress);
    // Either proxy is reached over TCP, so one proxy is enough to replace the UDP base. The same
    // value selects the matching destructor in the unwinding.
    const bool stream = web || relay;
    if (Ops()->loopConstruct(&o->mediaLoop, "Media Socket/Timer loop", ZetThreadGetMaxPriority(), allocator) ==
        nullptr) {
        ZET_LOG_ERROR(gAppCallTransportsCategory.Get(), "ZetSocketTimerLoopConstruct() returned error!");
        return ZET_FALSE;
    }
    // BASE stands for whichever of TCP or UDP was constructed. There is no stage for the default
    // transport, because a failed registration puts it back on the spot.
    enum { LOOP, BASE, WEB, RELAY } built = LOOP;
    bool ok = false;
    ZetSocketEngine *engine = ZetSocketTimerLoopGetSocketEngine(&o->mediaLoop);
    do {
        ZetTransport *top = nullptr;
        if (stream) {
            if (Ops()->tcpConstruct(&o->mediaTcp, engine, allocator) == nullptr) {
                ZET_LOG_ERROR(gAppCallTransportsCategory.Get(), "ZetTcpTransportConstruct() returned error!");
                break;
            }
            top = ZetTcpTransportGetTransport(&o->mediaTcp);
        } else {
            if (Ops()->udpConstruct(&o->mediaUdp, engine, allocator) == nullptr) {
                ZET_LOG_ERROR(gAppCallTransportsCategory.Get(), "ZetUdpTransportConstruct() returned error!");
                break;
            }
            top = ZetUdpTransportGetTransport(&o->mediaUdp);
        }
        built = BASE;
        if (web) {
            // The proxy layers are constructed under the name "UDP" although TCP carries them, so
            // that media keeps the name it has on a direct call.
            if (!BuildWebProxy(&o->mediaWebProxy, "UDP", &top, webProxyAddress, webProxyPort, webProxyUser,
                               webProxyPassword, allocator))
                break;
            built = WEB;
            o->viaWebProxy = 1;
            ZET_LOG_INFO(gAppCallTransportsCategory.Get(), "Connecting through web proxy at %s for media",
                         webProxyAddress);
        }
        if (relay) {
            ZetString target;
            if (!ProxyTarget(&target, proxyAddress, proxyPort, allocator))
                break;
            // Unlike its signalling counterpart this layer also takes the media loop's timer
            // manager, a further reason for the loop to outlive it.
            const bool made =
                Ops()->relayUdpConstruct(&o->relayProxyUdp, "UDP", top, proxyTls, &target,
                                         ZetSocketTimerLoopGetTimerManager(&o->mediaLoop), allocator) != nullptr;
            ZetStringDestruct(&target);
            if (!made) {
                ZET_LOG_ERROR(gAppCallTransportsCategory.Get(),
                              "ZetCsNorvuProxyUdpTransportConstruct() returned error!");
                break;
            }
            built = RELAY;
            top = ZetCsNorvuProxyUdpTransportGetTransport(&o->relayProxyUdp);
            o->viaRelayProxy = 1;
            ZET_LOG_INFO(gAppCallTransportsCategory.Get(), "Using NorvuProxy at %s for media. NorvuProxy TLS = %d",
                         proxyAddress, (int)proxyTls);
        }
        // The default goes out last, once the whole stack stands. Failures before this line
        // therefore leave the framework's media transport registered and need no repair.
        ZetAppUnregisterMediaTransport();
        if (!Ops()->registerTransport(ZetTransportManagerGetGlobal(), top)) {
            ZET_LOG_ERROR(gAppCallTransportsCategory.Get(), "ZetTransportManagerRegisterTransport() returned error!");
            ZetAppRegisterMediaTransport();
            break;
        }
        // The media addresses are constructed on this transport, so
        // LogicCreateMediaTransportAddress may run only after this function has succeeded.
        o->mediaTop = top;
        ok = true;
    } while (false);
    if (ok) {
        o->mediaCreated = 1;
        o->mediaViaRelayProxy = relay;
        o->mediaViaWebProxy = web;
        return ZET_TRUE;
    }
    // RELAY is the last stage and is set only when that layer was constructed, so equality is
    // enough. WEB can be passed by a relay-only build, which is why the next test needs `web` too.
    if (built == RELAY)
        ZetCsNorvuProxyUdpTransportDestruct(&o->relayProxyUdp);
    if (built >= WEB && web)
        ZetCsWebProxyTransportDestruct(&o->mediaWebProxy);
    if (built >= BASE) {
        if (stream)
            ZetTcpTransportDestruct(&o->mediaTcp);
        else
            ZetUdpTransportDestruct(&o->mediaUdp);
    }
    ZetSocketTimerLoopDestruct(&o->mediaLoop);
    o->mediaTop = nullptr;
    return ZET_FALSE;
}

namespace {

// Safe to call with a null record, after a failed build or twice in a row, since mediaCreated is
// set on full success and cleared at the end.
void DestroyMediaStack(ZetAppObj *o) {
    if (o == nullptr || !o->mediaCreated)
        return;
    // The call's transport leaves the manager before the default returns, since both use the same
    // name, and before its layers are destructed.
    ZetTransportManagerUnregisterTransport(ZetTransportManagerGetGlobal(), o->mediaTop);
    ZetAppRegisterMediaTransport();
    if (o->mediaViaWebProxy)
        ZetCsWebProxyTransportDestruct(&o->mediaWebProxy);
    if (o->mediaViaRelayProxy)
        ZetCsNorvuProxyUdpTransportDestruct(&o->relayProxyUdp);
    // Repeats the choice made when building: one proxy of either kind means that mediaTcp was the
    // base, none means mediaUdp. Only one of the two objects was constructed, so the test has to
    // match the one in CreateCsMediaTransport.
    if (o->mediaViaWebProxy || o->mediaViaRelayProxy)
        ZetTcpTransportDestruct(&o->mediaTcp);
    else
        ZetUdpTransportDestruct(&o->mediaUdp);
    ZetSocketTimerLoopDestruct(&o->mediaLoop);
    o->mediaTop = nullptr;
    o->mediaCreated = 0;
}

} // namespace

void DestroyCsMediaTransport(AppLogic *logic) { DestroyMediaStack(logic->appObj); }

// Takes the record itself, because by this time logic->appObj may no longer point to it. Each half
// checks for itself whether its stack exists, so a record with one stack, none, or a null pointer
// is accepted.
void AppCallDestroyStacks(ZetAppObj *appObj) {
    DestroyMediaStack(appObj);
    DestroySignalingStack(appObj);
}

// ---- addresses ----

namespace {

// Appends one wildcard address of the given family with port 0, marked active, meaning that this
// side opens the connection. Both branches end with the same kind of address and differ in whether
// the socket address is given at construction or set afterwards.
ZetBool LogicCreateSignalingTransportAddress(ZetVector_ZetTransportAddress *addresses, AppLogic *logic,
                                             uint32_t family) {
    ZetAppObj *o = logic->appObj;
    ZetTransportAddress address;
    if (o->viaRelayProxy) {
        ZetSocketAddress any{};
        any.family = family;
        if (ZetTransportAddressConstructFromSocketAddress(&address, o->signalingTop, &any) == nullptr) {
            ZET_LOG_ERROR(gAppCallTransportsCategory.Get(),
                          "ZetTransportAddressConstructFromSocketAddress() returned error!");
            return ZET_FALSE;
        }
    } else {
        if (ZetTransportAddressConstructDefault(&address, o->signalingTop) == nullptr) {
            ZET_LOG_ERROR(gAppCallTransportsCategory.Get(), "ZetTransportAddressConstructDefault() returned error!");
            return ZET_FALSE;
        }
        ZetSocketAddress any{};
        any.family = family;
        ZetTransportAddressSetSocketAddress(&address, &any);
    }
    ZetTransportAddressSetConnectionMode(&address, ZET_TRANSPORT_CONNECTION_MODE_ACTIVE);
    // The local address is destructed whether or not the push succeeded, so the result is kept and
    // examined afterwards.
    const bool pushed = ZetVector_ZetTransportAddressPushBack(addresses, &address);
    ZetTransportAddressDestruct(&address);
    if (!pushed) {
        ZET_LOG_ERROR(gAppCallTransportsCategory.Get(), "ZetVectorPushBack() returned error!");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// The TLS data of one signalling address: the trusted bundle, verification
// and the host-name check on unless the account explicitly goes without a
// certificate.
ZetBool SetSecureInfo(ZetTransportAddress *address, AppLogic *logic) {
    // Both settings are fetched into local buffers, so the rest of the function works on one
    // consistent pair of values.
    char bundle[260], account[APP_LOGIC_SETTING_SIZE];
    AppLogicGetCertificateBundle(logic, bundle, sizeof bundle);
    AppLogicGetAccountWithoutCertificate(logic, account, sizeof account);
    // An empty account name means that no exception was configured and verification stays on; a
    // non-empty one turns off both the host-name check and the verification of the server's
    // certificate.
    const bool verify = account[0] == '\0';
    ZetString empty, authority;
    if (ZetStringConstructDefault(&empty, logic->allocator) == nullptr) {
        ZET_LOG_ERROR(gAppCallTransportsCategory.Get(), "ZetStringConstructCStr() returned error!");
        return ZET_FALSE;
    }
    if (ZetStringConstructCStr(&authority, bundle, logic->allocator) == nullptr) {
        ZET_LOG_ERROR(gAppCallTransportsCategory.Get(), "ZetStringConstructCStr() returned error!");
        ZetStringDestruct(&empty);
        return ZET_FALSE;
    }
    // The TLS data must be set before the verification calls below adjust it. The strings are
    // destructed straight after the call, ahead of the check, so that both outcomes release them.
    ZetBool ok = ZetCsTlsTransportAddressSetTlsInfo(address, &empty, &empty, &empty, &authority, ZET_FALSE, ZET_TRUE);
    ZetStringDestruct(&authority);
    ZetStringDestruct(&empty);
    if (!ok) {
        ZET_LOG_ERROR(gAppCallTransportsCategory.Get(), "ZetCsTlsTransportAddressSetTlsInfo() returned error!");
        return ZET_FALSE;
    }
    if (verify) {
        ZET_LOG_INFO(gAppCallTransportsCategory.Get(), "Enabling host name verification of certificate");
        ZetCsTlsTransportAddressEnableHostNameCheck(address);
    } else {
        ZET_LOG_INFO(gAppCallTransportsCategory.Get(), "Disabling host name verification of certificate");
        // Off only because the account was explicitly set to go without one.
        ZET_LOG_WARNING(gAppCallTransportsCategory.Get(), "Router certificate not verified for account %s", account);
        // Counts as a failure of the whole address: the call does not go on with a verification
        // mode other than the one configured.
        if (!ZetCsTlsTransportAddressDisableServerVerification(address)) {
            ZET_LOG_ERROR(gAppCallTransportsCategory.Get(), "ZetCsTlsTransportAddressSetTlsInfo() returned error!");
            return ZET_FALSE;
        }
    }
    return ZET_TRUE;
}

ZetBool LogicCreateSecureSignalingTransportAddress(ZetVector_ZetTransportAddress *addresses, AppLogic *logic,
                                                   uint32_t family) {
    if (!LogicCreateSignalingTransportAddress(addresses, logic, family))
        return ZET_FALSE;
    // The TLS data goes on the element inside the vector, because the local address it was made
    // from is already gone. If setting it fails, the element stays in the vector until
    // CreateSignalingAddresses clears it.
    ZetTransportAddress *last = ZetVector_ZetTransportAddressAt(addresses, ZetVector_ZetTransportAddressSize(addresses) - 1);
    return SetSecureInfo(last, logic);
}

// On success the caller owns `uri` and must destruct it. On failure `uri` is not left constructed,
// whichever step failed, so the caller must not touch it; the vector itself remains the caller's.
ZetBool CreateSignalingAddresses(const char *participantId, AppLogic *logic,
                                 ZetVector_ZetTransportAddress *addresses, ZetUri *uri, bool secure) {
    const char *transport = secure ? "TLS" : "TCP";
    // The transport name in the URI has to agree with the stack: "TLS" when the secured layer is
    // on top, "TCP" otherwise. Callers choose the variant that fits the `secured` value the stack
    // was built with.
    if (ZetUriConstructScip(uri, nullptr, participantId, 0, transport, logic->allocator) == nullptr) {
        ZET_LOG_ERROR(gAppCallTransportsCategory.Get(), "ZetUriConstructScip() returned error!");
        return ZET_FALSE;
    }
    // The two builders share one signature, so the sequence below serves both kinds of call. A
    // direct or web-proxied call gets two addresses, IPv4 then IPv6; a relayed one gets the IPv4
    // address alone.
    const auto one = secure ? LogicCreateSecureSignalingTransportAddress : LogicCreateSignalingTransportAddress;
    const char *failure = secure ? "LogicCreateSecureSignalingTransportAddress() returned error!"
                                 : "LogicCreateSignalingTransportAddress() returned error!";
    bool ok = one(addresses, logic, AF_INET);
    // The relay proxy reaches the router over IPv4 only.
    if (ok && !logic->appObj->viaRelayProxy)
        ok = one(addresses, logic, AF_INET6);
    if (!ok) {
        ZET_LOG_ERROR(gAppCallTransportsCategory.Get(), "%s", failure);
        // Drops the IPv4 address that may already have been added before IPv6 failed, so the
        // caller does not see half a set.
        ZetVector_ZetTransportAddressClear(addresses);
        ZetUriDestruct(uri);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Adds a single IPv4 wildcard address in place of one per interface, as the relay carries the
// media. The port range is still set on it, and both bounds have to fit into 16 bits.
ZetBool LogicCreateNorvuProxyMediaTransportAddress(AppLogic *logic, ZetVector_ZetTransportAddress *addresses,
                                                   uint32_t lowPort, uint32_t highPort) {
    ZET_LOG_INFO(gAppCallTransportsCategory.Get(), "Call thru NorvuProxy. Using 0.0.0.0:0 as media transport address");
    ZetSocketAddress any{};
    any.family = AF_INET;
    ZetTransportAddress address;
    if (ZetTransportAddressConstructFromSocketAddress(&address, logic->appObj->mediaTop, &any) == nullptr) {
        ZET_LOG_ERROR(gAppCallTransportsCategory.Get(),
                      "ZetTransportAddressConstructFromSocketAddress() returned error!");
        return ZET_FALSE;
    }
    ZetTransportAddressSetMinPort(&address, (uint16_t)lowPort);
    ZetTransportAddressSetMaxPort(&address, (uint16_t)highPort);
    const bool pushed = ZetVector_ZetTransportAddressPushBack(addresses, &address);
    ZetTransportAddressDestruct(&address);
    if (!pushed)
        ZET_LOG_ERROR(gAppCallTransportsCategory.Get(), "ZetVectorPushBack() returned error!");
    return pushed;
}

} // namespace

ZetBool LogicCreateSignalingTransportAddresses(const char *participantId, AppLogic *logic,
                                               ZetVector_ZetTransportAddress *addresses, ZetUri *uri) {
    return CreateSignalingAddresses(participantId, logic, addresses, uri, false);
}

ZetBool LogicCreateSecureSignalingTransportAddresses(const char *participantId, AppLogic *logic,
                                                     ZetVector_ZetTransportAddress *addresses, ZetUri *uri) {
    return CreateSignalingAddresses(participantId, logic, addresses, uri, true);
}

// `addresses` must have room for 64 entries. An empty result counts as failure just like a failed
// walk, so true guarantees at least one address.
ZetBool LogicGetAllValidNetworkInferfaceAddresses(AppLogic *, uint32_t *count, ZetAllocator *allocator,
                                                  ZetSocketAddress *addresses) {
    *count = 0;
    ZetVector_ZetNetworkInterface interfaces;
    ZetVector_ZetNetworkInterfaceConstructDefault(&interfaces, allocator);
    if (!gEnumerator.load()(&interfaces, allocator)) {
        ZET_LOG_WARNING(gAppCallTransportsCategory.Get(), "ZetNetworkInterfaceGetInterfaces() returned error!");
        ZetVector_ZetNetworkInterfaceDestruct(&interfaces);
        return ZET_FALSE;
    }
    std::string kept;
    const ZetSizeT total = ZetVector_ZetNetworkInterfaceSize(&interfaces);
    for (ZetSizeT i = 0; i < total; ++i) {
        const ZetNetworkInterface *n = ZetVector_ZetNetworkInterfaceAt(&interfaces, i);
        char text[64];
        ZetIpAddressGetAddressAsStr(&n->address, text, sizeof text);
        // The filters run before the limit is tested, so loopback, inactive and link-local entries
        // take up no room. With 70 entries of which 10 are filtered out here, the other 60 still
        // fit.
        if (n->flags & ZET_NETWORK_INTERFACE_LOOPBACK) {
            ZET_LOG_DEBUG(gAppCallTransportsCategory.Get(), "Skipping loopback network interface with IP address %s",
                          text);
            continue;
        }
        if (!(n->flags & ZET_NETWORK_INTERFACE_UP)) {
            ZET_LOG_DEBUG(gAppCallTransportsCategory.Get(), "Skipping inactive network interface with IP address %s",
                          text);
            continue;
        }
        if (IsLinkLocalV6(&n->address)) {
            ZET_LOG_DEBUG(gAppCallTransportsCategory.Get(), "Skipping IP V6 link local IP address %s", text);
            continue;
        }
        // Tested before the write below, which keeps the index at 63 or less. Reaching the limit
        // ends the walk but is no failure: the 64 addresses already kept are returned.
        if (*count == APP_CALL_MAX_INTERFACE_ADDRESSES) {
            ZET_LOG_INFO(gAppCallTransportsCategory.Get(),
                         "Skipping network interface address as the number of interface on machine are more than "
                         "max = %d",
                         (int)APP_CALL_MAX_INTERFACE_ADDRESSES);
            break;
        }
        if (n->address.family != AF_INET && n->address.family != AF_INET6) {
            ZET_LOG_INFO(gAppCallTransportsCategory.Get(),
                         "Skipping network interface address with unknown IP address family %d",
                         (int)n->address.family);
            continue;
        }
        // Copied by value, so the result stays valid after the interface vector is destructed
        // below.
        addresses[(*count)++] = n->address;
        if (!kept.empty())
            kept += ',';
        kept += text;
    }
    ZetVector_ZetNetworkInterfaceDestruct(&interfaces);
    ZET_LOG_INFO(gAppCallTransportsCategory.Get(), "Valid network interface addresses of machine are: %s",
                 kept.c_str());
    return *count > 0;
}

// Needs the media stack: it reads viaRelayProxy and constructs on mediaTop. A direct call gets one
// address per usable interface, so a machine with one IPv4 and one IPv6 address ends up with two
// entries.
ZetBool LogicCreateMediaTransportAddress(AppLogic *logic, ZetVector_ZetTransportAddress *addresses,
                                         uint32_t lowPort, uint32_t highPort) {
    if (logic->appObj->viaRelayProxy)
        return LogicCreateNorvuProxyMediaTransportAddress(logic, addresses, lowPort, highPort);
    ZetSocketAddress found[APP_CALL_MAX_INTERFACE_ADDRESSES];
    uint32_t count = 0;
    if (!LogicGetAllValidNetworkInferfaceAddresses(logic, &count, logic->allocator, found)) {
        ZET_LOG_ERROR(gAppCallTransportsCategory.Get(), "LogicGetAllValidNetworkInferfaceAddresses Failed!");
        return ZET_FALSE;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // The port is left open here; the range the call may use is given by the minimum and
        // maximum port set below.
        found[i].port = 0;
        ZetTransportAddress address;
        if (ZetTransportAddressConstructFromSocketAddress(&address, logic->appObj->mediaTop, &found[i]) ==
            nullptr) {
            ZET_LOG_ERROR(gAppCallTransportsCategory.Get(),
                          "ZetTransportAddressConstructFromSocketAddress() returned error!");
            return ZET_FALSE;
        }
        ZetTransportAddressSetMinPort(&address, (uint16_t)lowPort);
        ZetTransportAddressSetMaxPort(&address, (uint16_t)highPort);
        const bool pushed = ZetVector_ZetTransportAddressPushBack(addresses, &address);
        ZetTransportAddressDestruct(&address);
        if (!pushed) {
            ZET_LOG_ERROR(gAppCallTransportsCategory.Get(), "ZetVectorPushBack() returned error!");
            return ZET_FALSE;
        }
    }
    return ZET_TRUE;
}

// ---- relay proxy of a call ----

void GetCurrentNorvuRouterProxyAddress(AppLogic *logic, char *address, char *port) {
    // Both texts are emptied first, so each early return below means "no relay proxy" to the
    // caller.
    address[0] = port[0] = '\0';
    char version[APP_LOGIC_SETTING_SIZE];
    AppLogicGetPortalVersion(logic, version, sizeof version);
    // A version such as "3.0.4" takes the router's own host. An unknown (empty) version, or one
    // containing "2.1.", falls through to the relay proxy obtained at sign-in.
    if (version[0] != '\0' && strstr(version, "2.1.") == nullptr) {
        // Newer portals: the router relays for itself on 443.
        // Requests ask for it while the event thread changes the router.
        char router[sizeof logic->routerAddress];
        {
            ZetMutexGuard guard(&logic->lock);
            ZetStrLCpy(router, logic->routerAddress, sizeof router);
        }
        // Parsed from the local copy after the guard's scope has closed, so the logic's lock is
        // held for the copy alone and not during parsing or logging.
        ZetUri uri;
        if (ZetUriConstructCStr(&uri, router, logic->allocator) == nullptr) {
            ZET_LOG_ERROR(gAppCallTransportsCategory.Get(), "ZetUriConstruct failed");
            return;
        }
        const char *host = ZetStringCStr(&uri.host);
        // 127 characters plus the terminator fill the caller's 128 bytes. A longer host is refused
        // instead of cut, since a shortened name would point to a different machine; both texts
        // then stay empty.
        if (strlen(host) > 127) {
            ZET_LOG_ERROR(gAppCallTransportsCategory.Get(), "Router hostname %s too long", host);
        } else {
            snprintf(address, 128, "%s", host);
            snprintf(port, 8, "%s", kDefaultProxyPort);
        }
        ZetUriDestruct(&uri);
        return;
    }
    AppSignInGetRelayProxy(logic, address, 128, port, 8);
}
