// The call objects. The application objects (`ZetAppObj`: resource monitor,
// capturer, renderer, audio debug window) live from the first join or
// framework start to engine stop; every call attempt adds two socket/timer
// loops, a signalling and a media transport stack registered in the global
// transport manager in place of the framework's defaults, an SRTP factory
// for secured calls and the application participant.
// Threads: built and destroyed on the join, cleanup and framework-start
// threads, one at a time. Readers on other threads hold the logic's
// `appObjLock` shared (AppLogicAppObjReader); publishing and withdrawing the
// record take it exclusively, so a reader never sees a record being freed.
#pragma once

#include <stdint.h>

#include "Os/ZetVector.h"
#include "app/AppLogic.h"
#include "appframework/ZetAppCapturer.h"
#include "appframework/ZetAppParticipant.h"
#include "appframework/ZetAppRenderer.h"
#include "appframework/ZetAudioDebugDialog.h"
#include "appframework/ZetResourceMonitor.h"
#include "plugins/SrtpPlugIn.h"
#include "transport/ZetCsNorvuProxyTcpTransport.h"
#include "transport/ZetCsNorvuProxyUdpTransport.h"
#include "transport/ZetCsTlsTransport.h"
#include "transport/ZetCsWebProxyTransport.h"
#include "transport/ZetSocketTimerLoop.h"
#include "transport/ZetTcpTransport.h"
#include "transport/ZetTransportAddress.h"
#include "transport/ZetUdpTransport.h"

#define APP_CALL_MAX_INTERFACE_ADDRESSES 64u
#define APP_CALL_DECODER_CACHE_LIMIT 12u
#define APP_CALL_DEVICE_NONE 30u

typedef struct ZetAppObj {
    ZetResourceMonitor resourceMonitor; // first
    // The call's participant as published to readers: set under appObjLock held
    // exclusively once appParticipant is built, cleared the same way before it
    // goes. Readers holding the lock shared touch appParticipant only while set.
    ZetLocalParticipant *localParticipant; // null without a call
    ZetAppCapturer capturer;
    ZetAppRenderer renderer;
    ZetAppRenderer2dLayoutOptions layoutOptions;
    ZetCsNorvuProxyTcpTransport relayProxyTcp;
    ZetCsNorvuProxyUdpTransport relayProxyUdp;
    ZetCsWebProxyTransport signalingWebProxy;
    ZetCsWebProxyTransport mediaWebProxy;
    ZetSocketTimerLoop signalingLoop;
    ZetSocketTimerLoop mediaLoop;
    ZetTcpTransport signalingTcp;
    ZetTcpTransport mediaTcp; // proxied media
    ZetUdpTransport mediaUdp; // direct media
    ZetTransport *signalingTop;
    ZetTransport *mediaTop;
    uint8_t signalingCreated;
    uint8_t mediaCreated;
    // Set by the join thread and cleared by the cleanup while requests read them.
    std::atomic<uint8_t> viaRelayProxy;
    std::atomic<uint8_t> viaWebProxy;
    // What the stacks were built with, so that teardown takes the same road.
    uint8_t signalingViaRelayProxy, signalingViaWebProxy, signalingSecured;
    uint8_t mediaViaRelayProxy, mediaViaWebProxy;
    int32_t participantIndex[2]; // -1 unset
    std::atomic<uint32_t> rendererParticipantLimit; // reset by the cleanup while requests read it
    uint8_t secured;
    ZetCsTlsTransport tls;
    SrtpPlugInFactory srtpFactory;
    uint8_t srtpBuilt;
    ZetAudioDebugDialog audioDebugDialog;
    uint8_t audioDebugDialogBuilt;
    ZetAppParticipantHandle appParticipant;
    uint8_t appShareSourceBuilt;
    ZetLocalSource appShareSource; // the page-fed "Application" source while built
    // Set by the event thread's layout change while requests read them.
    std::atomic<uint8_t> preferredLayout;    // the page's preferred-participant mode
    std::atomic<uint32_t> participantsShown; // min(the page's maximum, participant limit + 1)
    ZetAllocator *allocator;
} ZetAppObj;

// ---- application objects ----
// Replaces any previous ones. False, logged and reported (100 {33} or {42}),
// with nothing left, on failure.
ZetBool CreateZetAppObj(AppLogic *logic);
// Withdraws the record from readers first; nothing without one.
void DestroyZetAppObj(AppLogic *logic);

// A shared hold on the application objects: null when there are none. The
// record stays valid until the reader is released.
class AppLogicAppObjReader {
  public:
    explicit AppLogicAppObjReader(AppLogic *logic);
    ~AppLogicAppObjReader();
    AppLogicAppObjReader(const AppLogicAppObjReader &) = delete;
    AppLogicAppObjReader &operator=(const AppLogicAppObjReader &) = delete;
    ZetAppObj *get() const { return appObj_; }

  private:
    AppLogic *logic_;
    ZetAppObj *appObj_;
};

// The call's participant handle of a record a reader holds, or null while the
// participant is not published (nothing to read; the handle's functions take null).
inline ZetAppParticipantHandle *AppObjCallParticipant(ZetAppObj *o) {
    return o != nullptr && o->localParticipant != nullptr ? &o->appParticipant : nullptr;
}

// ---- call objects ----
// The relay proxy of a call with `proxyAddress` empty for none; `directJoin`
// skips both proxies. False (reported) when the objects cannot be built.
ZetBool CreateZetAppParticipant(const char *displayName, const char *proxyPort, const char *proxyAddress,
                                AppLogic *logic, const char *userId, ZetBool directJoin);
void DestroyZetAppParticipant(AppLogic *logic);
ZetBool CreateLocalParticipant(AppLogic *logic, const char *participantId, const char *displayName,
                               uint32_t lowPort, uint32_t highPort);
ZetBool CreateSecureLocalParticipant(AppLogic *logic, const char *displayName, const char *participantId,
                                     uint32_t lowPort, uint32_t highPort);
ZetBool CreateLocalParticipantProxied(const char *displayName, const char *proxyPort, const char *webProxyAddress,
                                      AppLogic *logic, const char *participantId, uint32_t lowPort,
                                      uint32_t highPort, const char *proxyAddress, const char *webProxyPort,
                                      const char *webProxyUser, const char *webProxyPassword);
ZetBool CreateSecureProxiedLocalParticipant(const char *displayName, const char *proxyPort,
                                            const char *webProxyAddress, AppLogic *logic, const char *participantId,
                                            uint32_t lowPort, uint32_t highPort, const char *proxyAddress,
                                            const char *webProxyPort, const char *webProxyUser,
                                            const char *webProxyPassword);

// ---- transport stacks (on logic->appObj; null or empty texts mean none) ----
ZetBool CreateCsSignalingTransport(const char *proxyPort, AppLogic *logic, const char *proxyAddress,
                                   const char *webProxyAddress, const char *webProxyPort, const char *webProxyUser,
                                   const char *webProxyPassword, ZetBool proxyTls);
ZetBool CreateCsMediaTransport(const char *proxyPort, AppLogic *logic, const char *proxyAddress,
                               const char *webProxyAddress, const char *webProxyPort, const char *webProxyUser,
                               const char *webProxyPassword, ZetBool proxyTls);
void DestroyCsSignalingTransport(AppLogic *logic);
void DestroyCsMediaTransport(AppLogic *logic);
// Both stacks of a record the logic no longer holds (media, then signalling).
void AppCallDestroyStacks(ZetAppObj *appObj);

// ---- local transport addresses (vectors constructed by the caller) ----
ZetBool LogicCreateSignalingTransportAddresses(const char *participantId, AppLogic *logic,
                                               ZetVector_ZetTransportAddress *addresses, ZetUri *uri);
ZetBool LogicCreateSecureSignalingTransportAddresses(const char *participantId, AppLogic *logic,
                                                     ZetVector_ZetTransportAddress *addresses, ZetUri *uri);
ZetBool LogicCreateMediaTransportAddress(AppLogic *logic, ZetVector_ZetTransportAddress *addresses,
                                         uint32_t lowPort, uint32_t highPort);
// Up to 64 usable interface addresses into `addresses`; true when one was kept.
ZetBool LogicGetAllValidNetworkInferfaceAddresses(AppLogic *logic, uint32_t *count, ZetAllocator *allocator,
                                                  ZetSocketAddress *addresses);

// The relay proxy of a call: empty address when none. `address` holds 128, `port` 8.
void GetCurrentNorvuRouterProxyAddress(AppLogic *logic, char *address, char *port);

// ---- device selection (AppDeviceSelect.cpp): the engine index chosen, or 30 for none ----
uint32_t SelectMic(AppLogic *logic);
uint32_t SelectCamera(AppLogic *logic);
uint32_t SelectSpeaker(AppLogic *logic);

// ---- media ----
void StartMedia(AppLogic *logic);
void StopMedia(AppLogic *logic);

// ---- seams ----
// The constructors the stacks are made of, one table so that tests can fail
// any step; null restores the real ones.
typedef struct AppCallStackOperations {
    ZetSocketTimerLoop *(*loopConstruct)(ZetSocketTimerLoop *loop, const char *threadName, int32_t priority,
                                         ZetAllocator *allocator);
    ZetTcpTransport *(*tcpConstruct)(ZetTcpTransport *transport, ZetSocketEngine *engine, ZetAllocator *allocator);
    ZetUdpTransport *(*udpConstruct)(ZetUdpTransport *transport, ZetSocketEngine *engine, ZetAllocator *allocator);
    ZetCsWebProxyTransport *(*webProxyConstruct)(ZetCsWebProxyTransport *transport, const char *registerName,
                                                 ZetTransport *baseTransport, ZetBool useTls,
                                                 const ZetString *proxyAddress, const ZetString *authInfo,
                                                 ZetAllocator *allocator);
    ZetCsNorvuProxyTcpTransport *(*relayTcpConstruct)(ZetCsNorvuProxyTcpTransport *transport,
                                                      const char *registerName, ZetTransport *baseTransport,
                                                      ZetBool useTls, const ZetString *proxyAddress,
                                                      ZetAllocator *allocator);
    ZetCsNorvuProxyUdpTransport *(*relayUdpConstruct)(ZetCsNorvuProxyUdpTransport *transport,
                                                      const char *registerName, ZetTransport *baseTransport,
                                                      ZetBool useTls, const ZetString *proxyAddress,
                                                      ZetTimerManager *timerManager, ZetAllocator *allocator);
    ZetCsTlsTransport *(*tlsConstruct)(ZetCsTlsTransport *transport, const char *registerName,
                                       ZetTransport *baseTransport, ZetAllocator *allocator);
    ZetBool (*registerTransport)(ZetTransportManager *manager, ZetTransport *transport);
} AppCallStackOperations;
void AppCallSetStackOperations(const AppCallStackOperations *operations);
const AppCallStackOperations *AppCallGetDefaultStackOperations(void);

// The interface walk; null restores ZetNetworkInterfaceGetInterfaces.
typedef ZetBool (*AppCallInterfaceEnumerator)(ZetVector_ZetNetworkInterface *interfaces, ZetAllocator *allocator);
void AppCallSetInterfaceEnumerator(AppCallInterfaceEnumerator enumerator);
