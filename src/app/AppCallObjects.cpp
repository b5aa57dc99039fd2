// The application objects and a call's context: built and torn down on the
// join, cleanup and framework-start threads (never two at once); readers on
// other threads go through AppLogicAppObjReader. The record is published and
// withdrawn under the logic's appObjLock held exclusively and freed only
// after that, so no reader can hold a record being freed.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "Os/ZetNamedLogCategory.h"
#include "app/AppAudioControl.h"
#include "app/AppCallFlow.h"
#include "app/AppCallObjects.h"
#include "app/AppDeviceSelect.h"
#include "app/AppDeviceSelectionManager.h"
#include "app/AppFecc.h"
#include "app/AppLogicStatistics.h"
#include "app/AppShare.h"
#include "app/AppSignIn.h"
#include "app/NorvuClient.h"
#include "appframework/ZetAppFramework.h"
#include "appframework/ZetAppRenderer2dLayout.h"
#include "appframework/ZetAppRendererAudio.h"
#include "appframework/ZetAppRendererLimits.h"
#include "appframework/ZetAppRendererView.h"
#include "plugins/ZetRedPlugIn.h"
#include "plugins/ZetSpeexPlugIn.h"

namespace {

ZetNamedLogCategory gAppCallObjectsCategory("App");

// Upper bound for the receive bandwidth handed to the local participant; CreateZetAppParticipant
// clamps larger settings down to it.
constexpr uint32_t kMaxReceiveBandwidth = 100000000u;
constexpr uint32_t kHighEndWindowLimit = 5u;
// Message type sent to the user when a join through the relay proxy fails to build; direct joins
// report the general internal error type instead.
constexpr uint32_t kMessageProxyCallError = 84u;
constexpr uint32_t kMaxEncodePixelRate = 82944000u;
constexpr ZetH264OperatingMode kEncoderOptions = {2, 1, 1};

// The result can be null, so the callers in these functions test it and fall back to a default
// rather than passing it on.
AppConfiguration *AppCallObjectsCfg(AppLogic *logic) { return AppSignInConfiguration(logic); }

// Without a configuration the preference is 0, so callers can compare the result without a null
// check of their own.
uint32_t VideoPreferences(AppLogic *logic) {
    return AppCallObjectsCfg(logic) != nullptr ? AppConfigurationGetVideoPreferences(AppCallObjectsCfg(logic)) : 0;
}

void ReportInternalError(AppLogic *logic, uint32_t type) { AppLogicSendUserMessage(logic, type, 0); }

void SendDeviceSelect(AppLogic *logic) {
    const uint32_t record[2] = {0, 0};
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_DEVICE_SELECT, record, sizeof record);
}

// Counterpart of the placement new in CreateZetAppObj. The allocator pointer lives inside the
// record, so it is copied out before the destructor ends the record's life. Callers must already
// have destructed the resource monitor, capturer and renderer they constructed, because nothing
// here does it for them.
void FreeAppObj(ZetAppObj *o) {
    ZetAllocator *allocator = o->allocator;
    o->~ZetAppObj();
    ZetAllocatorDeallocate(allocator, o, sizeof(ZetAppObj));
}

// The call objects of a record whose participant readers no longer see:
// participant, stacks, then the SRTP factory.
void DestroyCallObjects(ZetAppObj *o) {
    // The participant goes first because it was constructed with a pointer into the SRTP factory
    // and with addresses made for the stacks. Each part has its own test, so a record that got
    // only as far as its stacks can be passed in as well.
    if (o->appParticipant != nullptr)
        ZetAppParticipantDestruct(&o->appParticipant);
    AppCallDestroyStacks(o);
    // The flag is cleared after the destruct so that a second teardown, or a later unsecured
    // participant on the same record, does not touch a dead factory.
    if (o->srtpBuilt) {
        SrtpFactoryDestruct(&o->srtpFactory);
        o->srtpBuilt = 0;
    }
}

// Collects one IP precedence per media kind. The caller gets the values and, through present,
// whether at least one is non-zero: video 34 with the rest 0 gives true, while all zeros or no
// configuration gives false. A configured 0 therefore counts the same as an unset value.
ZetAppPrecedence Precedence(AppLogic *logic, bool *present) {
    ZetAppPrecedence p{};
    AppConfiguration *c = AppCallObjectsCfg(logic);
    if (c != nullptr) {
        p.audio = (int32_t)AppConfigurationGetAudioIpPrecedence(c);
        p.video = (int32_t)AppConfigurationGetVideoIpPrecedence(c);
        p.application = (int32_t)AppConfigurationGetApplicationIpPrecedence(c);
        p.message = (int32_t)AppConfigurationGetMessageIpPrecedence(c);
        p.text = (int32_t)AppConfigurationGetTextIpPrecedence(c);
        p.oam = (int32_t)AppConfigurationGetOamIpPrecedence(c);
        p.signaling = (int32_t)AppConfigurationGetSignalingIpPrecedence(c);
    }
    *present = p.audio != 0 || p.video != 0 || p.application != 0 || p.message != 0 || p.text != 0 || p.oam != 0 ||
               p.signaling != 0;
    return p;
}

// The end of every builder: addresses, then the application participant.
bool BuildParticipant(AppLogic *logic, const char *builder, const char *displayName, const char *participantId,
                      uint32_t lowPort, uint32_t highPort, bool secure) {
    // Needs a published record, since logic->appObj is used without a null test; the public entry
    // point, CreateZetAppParticipant, checks it first. The transport stacks must also have been
    // created by then, which BuildProxied takes care of.
    ZetAppObj *o = logic->appObj;
    ZetVector_ZetTransportAddress signaling, media;
    ZetVector_ZetTransportAddressConstructDefault(&signaling, logic->allocator);
    ZetVector_ZetTransportAddressConstructDefault(&media, logic->allocator);
    ZetUri uri;
    // uriMade tracks whether uri holds something to destruct. The loop body runs once, and each
    // break leads to the shared cleanup below with ok still false.
    bool uriMade = false, ok = false;
    do {
        // Both address builders take the same arguments, so only the function is chosen here. It
        // fills the signalling addresses and the URI that names the participant.
        if (!(secure ? LogicCreateSecureSignalingTransportAddresses : LogicCreateSignalingTransportAddresses)(
                participantId, logic, &signaling, &uri))
            break;
        uriMade = true;
        if (!LogicCreateMediaTransportAddress(logic, &media, lowPort, highPort))
            break;
        bool precedenceSet = false;
        const ZetAppPrecedence precedence = Precedence(logic, &precedenceSet);
        const uint32_t narrow = VideoPreferences(logic) == ZET_APP_VIDEO_PREFERENCE_LIMITED_BANDWIDTH ? 1 : 0;
        // The factory decides whether the participant gets secured media: a null pointer is passed
        // when none was built. The secure builders must therefore call BuildSrtpFactory before
        // they get here, as the secure argument alone affects only the signalling addresses.
        SrtpFactory *srtp = o->srtpBuilt ? SrtpFactoryGetBase(&o->srtpFactory) : nullptr;
        if (ZetAppParticipantConstructEx(&o->appParticipant, displayName, &uri, &signaling, &media, ZET_TRUE, nullptr,
                                         narrow, precedenceSet, &precedence, srtp, logic) == nullptr) {
            ZET_LOG_ERROR(gAppCallObjectsCategory.Get(), "%s: ZetAppParticipantConstructEx() returned error!", builder);
            break;
        }
        ok = true;
    } while (false);
    // Cleanup runs on success as well as on failure, as the URI and both vectors are locals of
    // this function. The URI is skipped when the address builder failed, because it was never
    // made.
    if (uriMade)
        ZetUriDestruct(&uri);
    ZetVector_ZetTransportAddressDestruct(&media);
    ZetVector_ZetTransportAddressDestruct(&signaling);
    return ok;
}

// srtpBuilt is set only once construction has succeeded, so teardown never destructs a factory
// that failed to construct.
bool BuildSrtpFactory(ZetAppObj *o, ZetAllocator *allocator) {
    if (SrtpFactoryConstruct(&o->srtpFactory, allocator) == nullptr) {
        ZET_LOG_ERROR(gAppCallObjectsCategory.Get(), "SrtpFactoryConstruct() returned NULL!");
        return false;
    }
    o->srtpBuilt = 1;
    ZET_LOG_INFO(gAppCallObjectsCategory.Get(), "Using secured RTP for media transport");
    return true;
}

// Undoes BuildSrtpFactory when a later step of a secure build fails. Clearing the flag keeps the
// next DestroyZetAppParticipant from destructing the same factory again.
void DropSrtpFactory(ZetAppObj *o) {
    if (o->srtpBuilt)
        SrtpFactoryDestruct(&o->srtpFactory);
    o->srtpBuilt = 0;
}

// Media stack first, then signalling; without proxies the stacks go direct.
bool BuildProxied(const char *displayName, const char *proxyPort, const char *webProxyAddress, AppLogic *logic,
                  const char *participantId, uint32_t lowPort, uint32_t highPort, const char *proxyAddress,
                  const char *webProxyPort, const char *webProxyUser, const char *webProxyPassword, bool secure,
                  const char *builder) {
    // Each failure below undoes the steps that succeeded, in reverse order, so a failed build
    // leaves neither stack behind. The SRTP factory is not part of this: whoever built it drops
    // it.
    if (!CreateCsMediaTransport(proxyPort, logic, proxyAddress, webProxyAddress, webProxyPort, webProxyUser,
                                webProxyPassword, ZET_FALSE))
        return false;
    if (!CreateCsSignalingTransport(proxyPort, logic, proxyAddress, webProxyAddress, webProxyPort, webProxyUser,
                                    webProxyPassword, ZET_FALSE)) {
        DestroyCsMediaTransport(logic);
        return false;
    }
    if (!BuildParticipant(logic, builder, displayName, participantId, lowPort, highPort, secure)) {
        DestroyCsSignalingTransport(logic);
        DestroyCsMediaTransport(logic);
        return false;
    }
    return true;
}

bool BuildDirect(AppLogic *logic, const char *participantId, const char *displayName, uint32_t lowPort,
                 uint32_t highPort, bool secure, const char *builder) {
    // Null for the relay and the web proxy arguments is what makes the shared path build direct
    // stacks. Mind the argument order, which differs from this function's own: the strings share
    // one type, so a swap would compile unnoticed.
    return BuildProxied(displayName, nullptr, nullptr, logic, participantId, lowPort, highPort, nullptr, nullptr,
                        nullptr, nullptr, secure, builder);
}

// Registered by CreateZetAppParticipant as the participant's status callback; status reports are
// deliberately without effect here.
void OnStatus(ZetAppParticipantHandle *, uint32_t, void *) {}

} // namespace

// Holds appObjLock shared from construction to destruction, so the record found here stays alive
// for as long as the reader does. The record may be null when no application objects exist. A
// thread must not create, destroy or withdraw the record while it holds a reader: those paths take
// the same lock exclusively and would wait for the reader to end.
AppLogicAppObjReader::AppLogicAppObjReader(AppLogic *logic) : logic_(logic) {
    // The lock comes before the pointer is read; the other way round, the record could be
    // withdrawn and freed between the two steps.
    logic_->appObjLock.lock_shared();
    appObj_ = logic_->appObj;
}

// From here on a writer may free the record, so a pointer taken from this reader must not outlive
// it.
AppLogicAppObjReader::~AppLogicAppObjReader() { logic_->appObjLock.unlock_shared(); }

// ---- application objects ----

ZetBool CreateZetAppObj(AppLogic *logic) {
    // Any earlier record is torn down first, so publishing the new one cannot leak it. It also
    // means that a failure below leaves the logic with no record at all, not with the old one.
    DestroyZetAppObj(logic);
    ZetAppRenderer2dLayoutOptions layout;
    // The layout is made on the stack before anything is allocated, so this failure has nothing to
    // undo. It is copied into the record once that exists.
    if (ZetAppRenderer2dLayoutOptionsConstruct(&layout, 16, 9, 30, 0, ZET_TRUE, ZET_TRUE, ZET_TRUE) == nullptr) {
        ZET_LOG_ERROR(gAppCallObjectsCategory.Get(), "ZetAppRenderer2dLayoutOptionsConstruct() returned error!");
        ReportInternalError(logic, NORVU_CLIENT_MESSAGE_TYPE_INTERNAL_ERROR);
        return ZET_FALSE;
    }
    void *memory = ZetAllocatorAllocate(logic->allocator, sizeof(ZetAppObj));
    if (memory == nullptr) {
        ZET_LOG_ERROR(gAppCallObjectsCategory.Get(), "could not allocate ZetApp object!");
        ReportInternalError(logic, NORVU_CLIENT_MESSAGE_TYPE_INTERNAL_ERROR);
        return ZET_FALSE;
    }
    // The empty braces value-initialise the record. Teardown relies on the built flags and the
    // participant pointer staying clear until the step that sets them has succeeded.
    ZetAppObj *o = new (memory) ZetAppObj{};
    o->allocator = logic->allocator;
    o->layoutOptions = layout;
    // Comes before the capturer and the renderer, since both are given a pointer to the monitor.
    // For the same reason it is destructed after them on each path.
    if (ZetResourceMonitorConstruct(&o->resourceMonitor) == nullptr) {
        ZET_LOG_ERROR(gAppCallObjectsCategory.Get(), "ZetResourceMonitorConstruct() returned error!");
        ReportInternalError(logic, NORVU_CLIENT_MESSAGE_TYPE_INTERNAL_ERROR);
        FreeAppObj(o);
        return ZET_FALSE;
    }
    // Decides later whether CreateZetAppParticipant takes a secure builder.
    // DestroyZetAppParticipant reads it afresh, so a change in sign-in takes effect with the next
    // participant.
    o->secured = (uint8_t)AppSignInGetCurrentSecured(logic);
    // The selections belonged to the previous capturer; the new one starts without a camera or
    // microphone.
    logic->cameraSelected = logic->microphoneSelected = 0;
    // A snapshot for StartMedia, which compares it with the current preference to decide whether
    // the camera must be selected again.
    logic->videoPreferences = VideoPreferences(logic);
    if (ZetAppCapturerConstruct(&o->capturer, 16, 9, kMaxEncodePixelRate, &kEncoderOptions, ZET_FALSE,
                                &o->resourceMonitor, OnCapturerReport, nullptr, logic, logic->allocator) == nullptr) {
        ZET_LOG_ERROR(gAppCallObjectsCategory.Get(), "ZetAppCapturerConstruct() returned error!");
        ReportInternalError(logic, NORVU_CLIENT_MESSAGE_TYPE_INTERNAL_ERROR);
        ZetResourceMonitorDestruct(&o->resourceMonitor);
        FreeAppObj(o);
        return ZET_FALSE;
    }
    const bool forceEnergy = AppCallObjectsCfg(logic) != nullptr &&
                             AppConfigurationIsForceAudioCaptureEnergyEnabled(AppCallObjectsCfg(logic));
    ZetAppCapturerSetForceAudioEnergy(&o->capturer, forceEnergy ? ZET_TRUE : ZET_FALSE);
    ZetAppCapturerSetEncoderCallback(&o->capturer, EncoderCallback);
    o->participantIndex[0] = o->participantIndex[1] = -1;
    logic->speakerSelected = 0;

    const uint32_t limit = logic->participantLimit;
    // Both branches leave their result here, so one block below can undo the capturer and the
    // monitor for either kind of renderer.
    ZetAppRenderer *built = nullptr;
    if (logic->parentWindow != 0) {
        const ZetRect rect{logic->videoRect[0], logic->videoRect[1], logic->videoRect[2], logic->videoRect[3]};
        ZET_LOG_DEBUG(gAppCallObjectsCategory.Get(), "layoutRect: l = %d t = %d r = %u b = %u", rect.left, rect.top,
                      (unsigned)rect.right, (unsigned)rect.bottom);
        built = ZetAppRendererConstructChild(&o->renderer, (void *)(uintptr_t)logic->parentWindow, &rect,
                                             &o->layoutOptions, limit, (int32_t)limit, &o->resourceMonitor,
                                             AppLogicOnRendererLimit, nullptr, logic, logic->allocator);
        if (built == nullptr)
            ZET_LOG_ERROR(gAppCallObjectsCategory.Get(), "ZetAppRendererConstructChild() returned error!");
    } else {
        ZET_LOG_DEBUG(gAppCallObjectsCategory.Get(), "about to call ZetAppRendererConstruct()");
        // videoRect holds left, top, right, bottom, so 100, 50, 740, 530 gives 640 by 480. A
        // reversed rectangle gives a negative size, which is passed as 0; cast directly, it would
        // become a huge unsigned number.
        const int32_t width = logic->videoRect[2] - logic->videoRect[0];
        const int32_t height = logic->videoRect[3] - logic->videoRect[1];
        built = ZetAppRendererConstruct(&o->renderer, width > 0 ? (uint32_t)width : 0,
                                        height > 0 ? (uint32_t)height : 0, &o->layoutOptions, limit, (int32_t)limit,
                                        &o->resourceMonitor, AppLogicOnRendererLimit, nullptr, logic,
                                        logic->allocator);
        if (built == nullptr)
            ZET_LOG_ERROR(gAppCallObjectsCategory.Get(), "ZetAppRendererConstruct() returned error!");
    }
    // Unwinds in reverse order of construction. The record has not been published yet, so no lock
    // is needed and no reader can have seen it.
    if (built == nullptr) {
        ReportInternalError(logic, NORVU_CLIENT_MESSAGE_TYPE_JOIN_INTERNAL_ERROR);
        ZetAppCapturerDestruct(&o->capturer);
        ZetResourceMonitorDestruct(&o->resourceMonitor);
        FreeAppObj(o);
        return ZET_FALSE;
    }
    if (ZetResourceMonitorIsCoreI7(&o->resourceMonitor) && o->resourceMonitor.processors <= 3) {
        ZET_LOG_INFO(gAppCallObjectsCategory.Get(), "Found high end system");
        ZetAppRendererSetHighEndSystem(&o->renderer, ZET_TRUE);
        ZetAppRendererSetWindowLimits(&o->renderer, kHighEndWindowLimit);
    }
    // Rendering stays suspended until StartMedia resumes it, so the renderer can be set up and
    // attached to a participant beforehand.
    ZetAppRendererSuspendRendering(&o->renderer);
    AppShareRegisterRendererReports(&o->renderer);
    o->rendererParticipantLimit = limit + 1;
    // Built before the record is published: the event thread selects devices
    // into the dialog as soon as it finds the record.
    if (ZetAudioDebugDialogConstruct(&o->audioDebugDialog, nullptr, nullptr, logic->allocator) == nullptr) {
        ZET_LOG_ERROR(gAppCallObjectsCategory.Get(),
                      "ZetAudioDebugDialogConstruct() failed to construct debug dialog!");
    } else {
        o->audioDebugDialogBuilt = 1;
        AppLogicSetAudioDebugDialog(logic, &o->audioDebugDialog);
    }
    {
        // The pointer and its exists flag change together under the exclusive lock, so a reader
        // cannot see one without the other. The lock is released before the camera is selected, to
        // keep slow device work from blocking readers.
        std::unique_lock<std::shared_mutex> exclusive(logic->appObjLock);
        logic->appObj = o;
        logic->appObjExists = 1;
    }
    const uint32_t camera = SelectCamera(logic);
    AppConfiguration *c = AppCallObjectsCfg(logic);
    ZetAppRendererShowParticipantNames(&o->renderer,
                                       c != nullptr && AppConfigurationIsShowConfParticipantNameEnabled(c));
    const uint8_t black[3] = {0, 0, 0};
    ZetAppRendererSetWindowOptions(&o->renderer, black);
    // Having no camera does not fail the creation; the client is only told that a device has to be
    // chosen.
    if (camera == APP_CALL_DEVICE_NONE)
        SendDeviceSelect(logic);
    return ZET_TRUE;
}

// Does nothing beyond clearing the fields when no record exists, so it can be called repeatedly
// and at the start of CreateZetAppObj.
void DestroyZetAppObj(AppLogic *logic) {
    ZetAppObj *o;
    {
        // Readers finish before the record goes; later ones find none.
        std::unique_lock<std::shared_mutex> exclusive(logic->appObjLock);
        // The pointer is taken out under the lock and the teardown below runs without it. Once the
        // exclusive lock has been granted, earlier readers are done and new ones get null, so the
        // local pointer is the only way left to the record.
        o = logic->appObj;
        logic->appObj = nullptr;
        logic->appObjExists = 0;
    }
    if (o == nullptr)
        return;
    if (o->audioDebugDialogBuilt) {
        // The logic's pointer is cleared before the dialog it refers to is destructed.
        AppLogicSetAudioDebugDialog(logic, nullptr);
        ZetAudioDebugDialogDestruct(&o->audioDebugDialog);
    }
    // The capturer's preview draws into the renderer: it ends before the renderer
    // goes, while the renderer still goes first, as it holds pictures of the
    // capturer's frame pool.
    ZetAppCapturerStopPreview(&o->capturer);
    ZetAppRendererDestruct(&o->renderer);
    ZetAppCapturerDestruct(&o->capturer);
    o->localParticipant = nullptr; // the record is withdrawn: no reader sees it
    // The stacks are tested as well as the participant, since either stack flag alone means there
    // is something to destroy.
    if (o->appParticipant != nullptr || o->signalingCreated || o->mediaCreated)
        DestroyCallObjects(o);
    // Last of the members, because the capturer and the renderer were constructed with a pointer
    // to it.
    ZetResourceMonitorDestruct(&o->resourceMonitor);
    FreeAppObj(o);
}

// ---- call objects ----

ZetBool CreateLocalParticipant(AppLogic *logic, const char *participantId, const char *displayName,
                               uint32_t lowPort, uint32_t highPort) {
    return BuildDirect(logic, participantId, displayName, lowPort, highPort, false, "CreateLocalParticipant");
}

// Takes displayName before participantId, the reverse of CreateLocalParticipant; both are plain
// strings, so the compiler will not catch a mix-up.
ZetBool CreateSecureLocalParticipant(AppLogic *logic, const char *displayName, const char *participantId,
                                     uint32_t lowPort, uint32_t highPort) {
    ZetAppObj *o = logic->appObj;
    // A record that is not marked secured falls back to the plain builder, without a factory or
    // secure addresses, and returns that builder's result.
    if (!o->secured) {
        ZET_LOG_ERROR(gAppCallObjectsCategory.Get(),
                      "CreateSecureLocalParticipant() called when no encryption is needed!");
        return CreateLocalParticipant(logic, participantId, displayName, lowPort, highPort);
    }
    // Must precede BuildDirect, since BuildParticipant picks up the factory from the record. If
    // the build then fails, the factory is dropped here because BuildProxied undoes only the
    // stacks.
    if (!BuildSrtpFactory(o, logic->allocator))
        return ZET_FALSE;
    if (!BuildDirect(logic, participantId, displayName, lowPort, highPort, true, "CreateSecureLocalParticipant")) {
        DropSrtpFactory(o);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

ZetBool CreateLocalParticipantProxied(const char *displayName, const char *proxyPort, const char *webProxyAddress,
                                      AppLogic *logic, const char *participantId, uint32_t lowPort,
                                      uint32_t highPort, const char *proxyAddress, const char *webProxyPort,
                                      const char *webProxyUser, const char *webProxyPassword) {
    return BuildProxied(displayName, proxyPort, webProxyAddress, logic, participantId, lowPort, highPort,
                        proxyAddress, webProxyPort, webProxyUser, webProxyPassword, false,
                        "CreateLocalParticipantProxied");
}

ZetBool CreateSecureProxiedLocalParticipant(const char *displayName, const char *proxyPort,
                                            const char *webProxyAddress, AppLogic *logic, const char *participantId,
                                            uint32_t lowPort, uint32_t highPort, const char *proxyAddress,
                                            const char *webProxyPort, const char *webProxyUser,
                                            const char *webProxyPassword) {
    ZetAppObj *o = logic->appObj;
    // The same fallback as in CreateSecureLocalParticipant, but the proxy settings are kept.
    if (!o->secured) {
        ZET_LOG_ERROR(gAppCallObjectsCategory.Get(),
                      "CreateSecureLocalParticipant() called when no encryption is needed!");
        return CreateLocalParticipantProxied(displayName, proxyPort, webProxyAddress, logic, participantId,
                                             lowPort, highPort, proxyAddress, webProxyPort, webProxyUser,
                                             webProxyPassword);
    }
    if (!BuildSrtpFactory(o, logic->allocator))
        return ZET_FALSE;
    if (!BuildProxied(displayName, proxyPort, webProxyAddress, logic, participantId, lowPort, highPort, proxyAddress,
                      webProxyPort, webProxyUser, webProxyPassword, true, "CreateSecureProxiedLocalParticipant")) {
        DropSrtpFactory(o);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Builds the participant on the existing record, then wires it to the capturer, renderer,
// callbacks and plug-ins. Without a record it returns false silently; a failed build also sends
// the user a message. Failures after the build are logged at most and do not fail the call.
ZetBool CreateZetAppParticipant(const char *displayName, const char *proxyPort, const char *proxyAddress,
                                AppLogic *logic, const char *userId, ZetBool directJoin) {
    ZetAppObj *o = logic->appObj;
    if (o == nullptr)
        return ZET_FALSE;
    // Besides removing an old participant, this refreshes secured from the current sign-in and
    // resets the proxy flags, so it has to run before the builder is chosen below.
    DestroyZetAppParticipant(logic);
    const char *participantId = logic->participantId;
    ZET_LOG_INFO(gAppCallObjectsCategory.Get(), "Joining using ID %s with userID of %s and display name %s",
                 participantId, userId != nullptr ? userId : "", displayName != nullptr ? displayName : "");
    // The relay is used only when a direct join was not asked for and an address is given. A null
    // or empty proxyAddress therefore leads to a direct build even if directJoin is false.
    const bool relay = !directJoin && proxyAddress != nullptr && proxyAddress[0] != '\0';
    // Zeroed so that the proxy strings are empty, not random, when no web proxy lookup takes
    // place.
    AppWpadWebProxyRequest request{};
    AppWpadWebProxy web{};
    if (relay && AppLogicGetWebProxy(logic, &request, &web, proxyAddress)) {
        AppWpadGetWebProxy(&request, &web, APP_WPAD_MODE_CACHE_THEN_DISCOVERY);
        // Any kind other than a proxy clears the host, so the builders get no web proxy. User name
        // and password are looked up only when there is a proxy to use them with.
        if (web.kind != APP_WPAD_KIND_PROXY)
            web.proxyHost[0] = '\0';
        else
            AppWpadGetWebProxyUsernamePassword(&web);
    }
    // Without a configuration, media ports range from 50000 to 65535, the highest port number
    // there is.
    const uint32_t low =
        AppCallObjectsCfg(logic) != nullptr ? AppConfigurationGetMediaLowPort(AppCallObjectsCfg(logic)) : 50000u;
    const uint32_t high =
        AppCallObjectsCfg(logic) != nullptr ? AppConfigurationGetMediaHighPort(AppCallObjectsCfg(logic)) : 65535u;
    ZetBool ok;
    const char *failure;
    const uint32_t code = relay ? kMessageProxyCallError : (uint32_t)NORVU_CLIENT_MESSAGE_TYPE_INTERNAL_ERROR;
    // Security and relay are independent choices, which gives four builders. The failure text is
    // set beside each call so that the shared error path can name the builder that ran.
    if (o->secured && relay) {
        ok = CreateSecureProxiedLocalParticipant(displayName, proxyPort, web.proxyHost, logic, participantId, low,
                                                 high, proxyAddress, web.proxyPort, web.userName, web.password);
        failure = "CreateSecureProxiedLocalParticipant() returned error!";
    } else if (o->secured) {
        ok = CreateSecureLocalParticipant(logic, displayName, participantId, low, high);
        failure = "CreateSecureLocalParticipant() returned error!";
    } else if (relay) {
        ok = CreateLocalParticipantProxied(displayName, proxyPort, web.proxyHost, logic, participantId, low, high,
                                           proxyAddress, web.proxyPort, web.userName, web.password);
        failure = "CreateLocalParticipantProxied() returned error!";
    } else {
        ok = CreateLocalParticipant(logic, participantId, displayName, low, high);
        failure = "CreateLocalParticipant() returned error!";
    }
    memset(web.password, 0, sizeof web.password);
    if (!ok) {
        ZET_LOG_ERROR(gAppCallObjectsCategory.Get(), "%s", failure);
        ReportInternalError(logic, code);
        return ZET_FALSE;
    }
    ZET_LOG_DEBUG(gAppCallObjectsCategory.Get(), "viaNorvuProxy = %s   viaWebProxy = %s",
                  o->viaRelayProxy ? "ZET_TRUE" : "ZET_FALSE", o->viaWebProxy ? "ZET_TRUE" : "ZET_FALSE");
    // The endpoint id is filled in while localParticipant is still withdrawn, so readers do not
    // see it change. A URI text of up to 256 characters is stored; a longer one leaves the id as
    // it was.
    ZetLocalParticipant *local = ZetAppParticipantGetLocalParticipant(&o->appParticipant);
    if (local != nullptr && local->localUri != nullptr) {
        ZetString text;
        if (ZetStringConstructDefault(&text, logic->allocator) == nullptr ||
            !ZetUriAppendToString(local->localUri, &text)) {
            ZET_LOG_DEBUG(gAppCallObjectsCategory.Get(), "ZetStringConstructDefault failed");
        } else if (ZetStringLength(&text) <= 256) {
            ZetStringAssign(&local->endpointId, &text);
        }
        ZetStringDestruct(&text);
    }
    {
        // Requests on other threads read the participant from here on.
        std::unique_lock<std::shared_mutex> exclusive(logic->appObjLock);
        o->localParticipant = local;
    }
    AppConfiguration *c = AppCallObjectsCfg(logic);
    // Limits from the configuration are set before the participant is attached; without a
    // configuration they are 0.
    ZetAppCapturerSetEncoderBaseBaseLayerBwLimit(&o->capturer,
                                                 c != nullptr ? AppConfigurationGetBaseLayerEncodeBwLimit(c) : 0);
    ZetAppRendererSetMinimumRemoteSourceBw(&o->renderer, c != nullptr ? AppConfigurationGetMinimumShowBw(c) : 0);
    ZetAppCapturerAttachParticipant(&o->capturer, &o->appParticipant);
    ZetAppRendererAttachParticipant(&o->renderer, &o->appParticipant);
    // The timer manager comes from the framework's socket loop and is passed as null when there is
    // no loop.
    if (local != nullptr) {
        ZetSocketTimerLoop *loop = ZetAppGetSocketTimerLoop();
        AppFeccConfClientInit(logic, local, &o->renderer,
                              loop != nullptr ? ZetSocketTimerLoopGetTimerManager(loop) : nullptr);
    }
    ZetAppParticipantSetJoinAckCallback(&o->appParticipant, OnJoinAck);
    ZetAppParticipantSetJoinNAckCallback(&o->appParticipant, OnJoinNAck);
    ZetAppParticipantSetRemoteDisconnectCallback(&o->appParticipant, OnRemoteDisconnect);
    ZetAppParticipantSetLeaveAckCallback(&o->appParticipant, OnLeaveAck);
    ZetAppParticipantSetStatusCallback(&o->appParticipant, OnStatus);
    if (logic->routerIdentity[0] != '\0') {
        // Set before the router can call: any other caller is refused.
        ZetUri router;
        if (ZetUriConstructCStr(&router, logic->routerIdentity, logic->allocator) == nullptr) {
            ZET_LOG_ERROR(gAppCallObjectsCategory.Get(), "ZetUriConstruct failed");
        } else {
            if (!ZetAppParticipantSetExpectedRouter(&o->appParticipant, &router))
                ZET_LOG_ERROR(gAppCallObjectsCategory.Get(), "ZetAppParticipantSetExpectedRouter() returned error!");
            ZetUriDestruct(&router);
        }
    }
    // Both directions are registered for each codec: the encoder for audio sent, the decoder for
    // audio received.
    ZetAppParticipantSetEncoderPlugIn(&o->appParticipant, "RED", ZetRedEncoderPlugInGetType(), 0);
    ZetAppParticipantSetDecoderPlugIn(&o->appParticipant, "RED", ZetRedDecoderPlugInGetType(), 0);
    ZetAppParticipantSetEncoderPlugIn(&o->appParticipant, "SPEEX", ZetSpeexEncoderPlugInGetType(), 0);
    ZetAppParticipantSetDecoderPlugIn(&o->appParticipant, "SPEEX", ZetSpeexDecoderPlugInGetType(), 0);
    // A negative setting means no limit is applied. Otherwise the value is capped: 250000000
    // becomes 100000000, while 2000000 passes unchanged.
    if (local != nullptr && logic->maxReceiveBandwidth >= 0)
        ZetLocalParticipantSetMaxReceiveBandwidth(
            local, (uint32_t)std::min<int64_t>(logic->maxReceiveBandwidth, kMaxReceiveBandwidth));
    // Compared in 64 bits and capped before the cast, so a value of 5000000000 would become
    // 4294967295 instead of wrapping to 705032704.
    if (local != nullptr && logic->maxSendBandwidth >= 0)
        ZetLocalParticipantSetMaxSendBandwidth(local, (uint32_t)std::min<int64_t>(logic->maxSendBandwidth, UINT32_MAX));
    // Room systems follow a configuration switch, other clients the video preference: 10 gives
    // true, 11 gives false. With no configuration both routes end in false, as the preference is
    // then 0.
    bool temporal;
    if (logic->roomSystem)
        temporal = c != nullptr && AppConfigurationIsHighReceiveFrameRateEnabled(c);
    else {
        const uint32_t preference = VideoPreferences(logic);
        temporal = preference == 1 || preference == 10 || preference == 12 || preference == 20;
    }
    ZetAppRendererSetTemporalSpatialPreference(&o->renderer, temporal);
    return ZET_TRUE;
}

// Removes the call's objects but keeps the record with its capturer and renderer, ready for
// another CreateZetAppParticipant. It also runs at the start of that function, so it must cope
// with a record that has no participant.
void DestroyZetAppParticipant(AppLogic *logic) {
    ZetAppObj *o = logic->appObj;
    if (o == nullptr)
        return;
    ZET_LOG_DEBUG(gAppCallObjectsCategory.Get(), "Detaching AppParticipant");
    // The capturer and the renderer let go of the participant before it is destroyed; otherwise
    // they would be left holding a dead one.
    ZetAppCapturerDetachParticipant(&o->capturer);
    ZetAppRendererDetachParticipant(&o->renderer);
    AppFeccConferenceEnded();
    {
        // Readers holding the record finish with the participant before it goes.
        std::unique_lock<std::shared_mutex> exclusive(logic->appObjLock);
        // Only the pointer is cleared under the lock. Waiting for the exclusive lock drains the
        // readers, so the destruction below can run without holding it.
        o->localParticipant = nullptr;
    }
    if (o->appParticipant != nullptr || o->signalingCreated || o->mediaCreated)
        DestroyCallObjects(o);
    // Returns the per-call fields to their starting state, so that the next participant does not
    // inherit indexes or proxy flags from this one.
    o->participantIndex[0] = o->participantIndex[1] = -1;
    o->viaRelayProxy = o->viaWebProxy = 0;
    o->secured = (uint8_t)AppSignInGetCurrentSecured(logic);
    o->rendererParticipantLimit = logic->participantLimit + 1;
}

// ---- media ----

void StartMedia(AppLogic *logic) {
    ZET_LOG_INFO(gAppCallObjectsCategory.Get(), "StartMedia Entry");
    ZetAppObj *o = logic->appObj;
    if (o == nullptr)
        return;
    const uint32_t microphone = SelectMic(logic);
    // Used below only to tell whether a camera is available, not as an index: 0 stands for one
    // that is already selected.
    uint32_t camera;
    // The preference has changed since the record was created, so the current camera is released
    // and selected anew. If it is unchanged, the running selection is kept.
    if (VideoPreferences(logic) != logic->videoPreferences) {
        ZetAppCapturerSetCamera(&o->capturer, nullptr, nullptr, ZET_FALSE);
        camera = SelectCamera(logic);
    }
    else
        camera = logic->cameraSelected ? 0 : APP_CALL_DEVICE_NONE;
    const uint32_t speaker = SelectSpeaker(logic);
    // One event covers one or several missing devices, and the start goes on with whatever is
    // available.
    if (microphone == APP_CALL_DEVICE_NONE || camera == APP_CALL_DEVICE_NONE || speaker == APP_CALL_DEVICE_NONE)
        SendDeviceSelect(logic);
    // The selected indexes are looked up in the device managers only when they are real;
    // APP_CALL_DEVICE_NONE must not be used as an index.
    if (o->audioDebugDialogBuilt) {
        if (speaker != APP_CALL_DEVICE_NONE)
            ZetAudioDebugDialogSetPlayback(&o->audioDebugDialog,
                                           ZetAudioPlaybackManagerGetDeviceAt(&logic->speakerManager, speaker));
        if (microphone != APP_CALL_DEVICE_NONE)
            ZetAudioDebugDialogSetCapturer(&o->audioDebugDialog,
                                           ZetAudioCapturerManagerGetDeviceAt(&logic->microphoneManager, microphone));
    }
    // Capture respects the state the user left: video starts only if it is neither muted nor
    // private, and audio only if the microphone is not muted.
    if (!logic->videoMuted && !logic->videoPrivate)
        StartVideoCapt(logic);
    if (!logic->microphoneMuted)
        StartAudioCapt(logic);
    // The volume can be applied only when the renderer actually has a speaker. Having none is
    // logged as an error only if one was supposedly selected.
    if (ZetAppRendererGetSpeaker(&o->renderer) != nullptr)
        ApplySpeakerVolumeToDevice(logic);
    else if (logic->speakerSelected)
        ZET_LOG_ERROR(gAppCallObjectsCategory.Get(), "No audio playback object in framework!");
    // Ends the suspension set by CreateZetAppObj or StopMedia, after the devices have been chosen
    // and capture started.
    ZetAppRendererResumeRendering(&o->renderer);
    if (!DeviceSelectionManagerInConference())
        ZET_LOG_DEBUG(gAppCallObjectsCategory.Get(), "Failed to update device selection to device DB");
    ZET_LOG_INFO(gAppCallObjectsCategory.Get(), "StartMedia Exit");
}

// Stops capture, sharing and playback but leaves the record and the participant in place; those go
// through the Destroy functions.
void StopMedia(AppLogic *logic) {
    ZET_LOG_INFO(gAppCallObjectsCategory.Get(), "StopMedia Entry");
    ZetAppObj *o = logic->appObj;
    if (o == nullptr)
        return;
    // Rendering is suspended first, so nothing is drawn while the sources behind it are being
    // stopped.
    ZetAppRendererSuspendRendering(&o->renderer);
    ZetAppCapturerStopPreview(&o->capturer);
    if (logic->roomSystem) {
        const uint32_t record[2] = {0, 0};
        AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_MUTED_SERVER_AUDIO_IN, record, sizeof record);
    }
    AppShareReleaseApplicationSource(logic, o);
    // Mutes imposed by the server end with the media, so they do not carry over to the next
    // StartMedia. The user's own mute flags are left alone.
    logic->microphoneServerMuted = logic->cameraServerMuted = 0;
    ZetAppCapturerUnshareAudio_(&o->capturer);
    ZET_LOG_INFO(gAppCallObjectsCategory.Get(), "Stopping camera");
    ZetAppCapturerStopVideo(&o->capturer);
    ZET_LOG_INFO(gAppCallObjectsCategory.Get(), "Stopping microphone");
    ZetAppCapturerStopAudio(&o->capturer, ZET_FALSE);
    // Done while the renderer still has its speaker, which is taken away further down.
    AppAudioRestoreMasterVolume(logic, o);
    ZetAppCapturerStopPreview(&o->capturer);
    ZET_LOG_INFO(gAppCallObjectsCategory.Get(), "Stopping share");
    ZetAppCapturerStopWindowShare(&o->capturer);
    ZetAppCapturerStopDesktopShare(&o->capturer);
    ZET_LOG_INFO(gAppCallObjectsCategory.Get(), "Capturers stopped");
    ZetAppRendererSetSpeakers(&o->renderer, nullptr, ZET_FALSE);
    ZET_LOG_INFO(gAppCallObjectsCategory.Get(), "Speaker stopped");
    ZET_LOG_INFO(gAppCallObjectsCategory.Get(), "StopMedia Exit");
}
