// The application logic's record, its event machine (construction, start, the
// queue and its posters, the event thread and its dispatch tables, stop) and
// the sign-in and settings fields the portal jobs read under the record's lock.
// The event thread is the only one that runs handlers; posters run anywhere.
#include "app/AppLogic.h"
#include "app/AppCallObjects.h"
#include "app/AppCallFlow.h"

#include <string.h>

#include "Os/ZetMemory.h"
#include "Os/ZetNamedLogCategory.h"
#include "app/AppAudioControl.h"
#include "app/AppConfigurationRequests.h"
#include "app/AppDeviceReports.h"
#include "app/AppDeviceSelect.h"
#include "app/AppDeviceSelectionManager.h"
#include "app/AppFecc.h"
#include "app/AppInEvents.h"
#include "app/AppLogicSound.h"
#include "app/AppLogicStatistics.h"
#include "app/AppShare.h"
#include "app/AppSignIn.h"
#include "app/NorvuClient.h"
#include "app/NorvuClientPortalDataCache.h"
#include "app/NorvuClientSoap.h"
#include "appframework/ZetAppFramework.h"
#include "devices/ZetVideoCapturer.h"

namespace {

// The application logic logs under "App".
ZetNamedLogCategory gAppLogicCategory("App");

constexpr uint32_t kUserMessageSize = 276;
constexpr uint32_t kAppLogicMessageQueueFull = 86;
// OnEvent sleeps 10 ms after each failed push, the last one included. A poster that meets a queue
// that stays full therefore tries three times and gives up after about 30 ms.
constexpr uint32_t kAppLogicPushTries = 3;
constexpr ZetTime kPushRetryWait = 10LL * 1000000LL;

// Indexed by the event's source for DumpQueueInfo, so the order has to follow the source values.
constexpr const char *kSourceNames[APP_EVENT_SOURCE_COUNT] = {
    "EVENT_SOURCE_INTERNAL", "EVENT_SOURCE_CALLBACK", "EVENT_SOURCE_EMCP",
    "EVENT_SOURCE_GLIX",     "EVENT_SOURCE_HELPER",   "EVENT_SOURCE_GUI",
};

// OnInternalEvent prints the entry at the event's type, so a new type needs its name at the same
// position. A missing entry at the end would compile and leave a null pointer for the log's "%s".
constexpr const char *kInternalNames[APP_INTERNALEVENT_COUNT] = {
    "APP_INTERNALEVENT_JOINTHREADEND_GOOD",
    "APP_INTERNALEVENT_JOINTHREADEND_BAD",
    "APP_INTERNALEVENT_JOINTHREADEND_RETRY",
    "APP_INTERNALEVENT_JOINTHREADEND_TIMEOUT",
    "APP_INTERNALEVENT_LEAVETHREADEND",
    "APP_INTERNALEVENT_CLEANUPTHREADEND",
    "APP_INTERNALEVENT_ANSWERTHREADEND_TIMEOUT",
    "APP_INTERNALEVENT_RETRY_SIGNIN",
    "APP_INTERNALEVENT_CALLINGTHREADEND",
    "APP_INTERNALEVENT_SOUNDTHREADEND",
    "APP_INTERNALEVENT_WSOAPTHREADEND",
    "APP_INTERNALEVENT_STARTFWTHREADEND",
    "APP_INTERNALEVENT_PORTALDATACACHE_THREADEND",
    "APP_INTERNALEVENT_SELF_ACCOUNT_DATA",
    "APP_INTERNALEVENT_USER_SIGNED_IN",
    "APP_INTERNALEVENT_USER_SIGNED_OUT",
    "APP_INTERNALEVENT_DEVSELCHGRPTTHREADEND",
    "APP_UPDATE_PORTAL_HISTORY",
    "APP_INTERNALEVENT_DELAYED_START_CAMERA",
    "APP_INTERNALEVENT_DELAYED_STOP_CAMERA",
    "APP_INTERNALEVENT_PORTAL_COMMUNICATION_STATUS",
    "APP_INTERNALEVENT_USER_CREDENTIAL_RPT_THREADEND",
    "APP_INTERNALEVENT_LINK_END_POINT_STATUS",
    "APP_INTERNALEVENT_RECONFIGURE_AND_RESTART_CAMERA",
    "APP_INTERNALEVENT_START_UP_REPORT",
    "APP_INTERNALEVENT_CONFIGURATION_CHANGED",
};

// These texts already contain "Received", so OnCallbackEvent logs them as they are, while
// OnInternalEvent puts the word in front itself.
constexpr const char *kCallbackNames[APP_CALLBACKEVENT_COUNT] = {
    "Received APP_CALLBACKEVENT_REMOTEDISCONNECT",
    "Received APP_CALLBACKEVENT_AUDIO_CAPTURER_MANAGER",
    "Received APP_CALLBACKEVENT_AUDIO_PLAYBACK_MANAGER",
    "Received APP_CALLBACKEVENT_VIDEO_CAPTURER_MANAGER",
    "Received APP_CALLBACKEVENT_OS_DEFAULT_DEVICE_SELECTION_CHANGED",
    "Received APP_CALLBACKEVENT_VIDEO_DEVICE_STATE_CHANGE",
};

// A post failed: logged under the poster's own name and reported to the page.
#define APP_LOGIC_REPORT_LOST_POST(logic)                                        \
    do {                                                                         \
        ZET_LOG_ERROR(gAppLogicCategory.Get(), "OnEvent() returned error!");             \
        AppLogicSendUserMessage((logic), kAppLogicMessageQueueFull, 0);                  \
    } while (0)

// Copies at most size - 1 bytes and always ends the text unless size is 0, when nothing is
// written. A buffer of 8 gets "microph" from "microphone". strnlen stops at the limit, so a long
// source is not read to its end.
void AppLogicCopyText(char *out, uint32_t size, const char *text) {
    if (size == 0)
        return;
    const size_t length = strnlen(text, size - 1);
    memcpy(out, text, length);
    out[length] = '\0';
}

// Copies a field of the record under its lock.
void AppLogicCopyField(AppLogic *logic, char *out, uint32_t size, const char *field) {
    // The whole copy is made under the lock, so a reader cannot get half of an old value and half
    // of a new one. The caller gets its own text and needs no lock afterwards.
    ZetMutexGuard guard(&logic->lock);
    AppLogicCopyText(out, size, field);
}

// The join and leave queues and the locks: undone last, by a failed construction too.
void DestructLocksAndQueues(AppLogic *logic);

// Frees the parameter copy and then the event itself. It does not look at what the copy points to:
// that is the handler's concern, or DiscardEvent's when no handler ran.
void FreeEvent(AppLogic *logic, AppLogicEvent *event) {
    AppLogicEventRelease(logic, event);
    ZetAllocatorDeallocate(logic->allocator, event, sizeof *event);
}

// An event that will never be handled: records that own something outside the
// copy (EMCP requests, Glix transactions) go back through their close operations.
void DiscardEvent(AppLogic *logic, AppLogicEvent *event) {
    // A copy of exactly one pointer's size may hold a record's address. The source and type tests
    // below decide whether it does, so an event with a plain value of the same size is freed
    // without being taken for a record.
    if (event->parameter != nullptr && event->size == sizeof(void *)) {
        void *record;
        // The copy is raw bytes holding an address, so the address is copied out instead of
        // reading the buffer through a converted pointer.
        memcpy(&record, event->parameter, sizeof record);
        if (event->source == APP_EVENT_SOURCE_EMCP && event->type >= APP_EMCP_EVENT_INVITE &&
            event->type <= APP_EMCP_EVENT_LEAVE && record != nullptr)
            logic->operations->emcpCloseRecord(logic->emcpClient, event->type, record);
        else if (event->source == APP_EVENT_SOURCE_GLIX && record != nullptr)
            logic->operations->glixCloseTransaction(static_cast<AppGlixTransaction *>(record));
    }
    FreeEvent(logic, event);
}

// ---- the built-in handlers ----

void OnInternalEvent(AppLogic *logic, AppLogicEvent *event) {
    // The type is tested before it indexes the name table and the handler table. A type without a
    // handler is only logged; in both cases EventThreadEntry frees the event after the return.
    if (event->type >= APP_INTERNALEVENT_COUNT) {
        ZET_LOG_WARNING(gAppLogicCategory.Get(), "Got an unhandled AppInternalEvent!");
        return;
    }
    ZET_LOG_DEBUG(gAppLogicCategory.Get(), "Received %s", kInternalNames[event->type]);
    if (AppLogicEventHandler handler = logic->handlers->internal[event->type])
        handler(logic, event);
}

void OnCallbackEvent(AppLogic *logic, AppLogicEvent *event) {
    if (event->type >= APP_CALLBACKEVENT_COUNT) {
        ZET_LOG_WARNING(gAppLogicCategory.Get(), "Got an unhandled AppCallbackEvent!");
        return;
    }
    ZET_LOG_INFO(gAppLogicCategory.Get(), "%s", kCallbackNames[event->type]);
    if (AppLogicEventHandler handler = logic->handlers->callback[event->type])
        handler(logic, event);
}

// The end goes out once the next sound can be taken: a page that plays one on
// hearing of the other's end is not turned away.
void OnSoundThreadEnd(AppLogic *logic, AppLogicEvent *) {
    // The number is read before the clean-up and before tonePlaying is cleared. From that moment
    // OnEvent accepts a new sound, and the event sent below must still carry the number of the one
    // that ended.
    const uint32_t sound = logic->soundNumber;
    AppLogicSoundThreadEnded(logic);
    logic->tonePlaying = false;
    AppLogicSendOutEvent(logic, NORVU_CLIENT_PRIVATE_OUT_EVENT_SOUND_REFUSED, &sound, sizeof sound);
}

void OnSoapThreadEnd(AppLogic *, AppLogicEvent *event) {
    // The size test makes sure that the copy is a whole job before it is read as one. This
    // releases what the job refers to; the copy itself is freed by the event thread afterwards.
    if (event->parameter != nullptr && event->size == sizeof(NorvuClientWsoapJob))
        NorvuClientSoapRequestDestruct(static_cast<const NorvuClientWsoapJob *>(event->parameter));
}

void OnPortalDataCacheThreadEnd(AppLogic *logic, AppLogicEvent *) { PortalDataCacheDestroyAll(logic); }

// The table is built at compile time from a zeroed record, so an entry that is not assigned stays
// null and the dispatchers skip it. The event thread goes through source first; the internal and
// callback sources then go through their own table by type.
constexpr AppLogicHandlers kDefaultHandlers = [] {
    AppLogicHandlers h{};
    // Requests do not pass through the queue: AppLogicOnRequest calls this entry directly on the
    // requester's thread.
    h.request = AppLogicOnDefaultRequest;
    h.source[APP_EVENT_SOURCE_INTERNAL] = OnInternalEvent;
    h.source[APP_EVENT_SOURCE_CALLBACK] = OnCallbackEvent;
    // The four outcomes of a join share one handler, which still receives the event and so its
    // type.
    h.internal[APP_INTERNALEVENT_JOINTHREADEND_GOOD] = AppCallFlowOnJoinThreadEnd;
    h.internal[APP_INTERNALEVENT_JOINTHREADEND_BAD] = AppCallFlowOnJoinThreadEnd;
    h.internal[APP_INTERNALEVENT_JOINTHREADEND_RETRY] = AppCallFlowOnJoinThreadEnd;
    h.internal[APP_INTERNALEVENT_JOINTHREADEND_TIMEOUT] = AppCallFlowOnJoinThreadEnd;
    h.internal[APP_INTERNALEVENT_LEAVETHREADEND] = AppCallFlowOnLeaveThreadEnd;
    h.internal[APP_INTERNALEVENT_CLEANUPTHREADEND] = AppCallFlowOnCleanupThreadEnd;
    h.internal[APP_INTERNALEVENT_ANSWERTHREADEND_TIMEOUT] = AppCallFlowOnAnswerThreadEnd;
    h.internal[APP_INTERNALEVENT_CALLINGTHREADEND] = AppCallFlowOnCallingThreadEnd;
    h.internal[APP_INTERNALEVENT_STARTFWTHREADEND] = AppCallFlowOnStartFwThreadEnd;
    h.callback[APP_CALLBACKEVENT_REMOTEDISCONNECT] = AppCallFlowOnRemoteDisconnect;
    h.internal[APP_INTERNALEVENT_SOUNDTHREADEND] = OnSoundThreadEnd;
    h.internal[APP_INTERNALEVENT_RECONFIGURE_AND_RESTART_CAMERA] = AppLogicOnReconfigureCamera;
    h.internal[APP_INTERNALEVENT_DELAYED_START_CAMERA] = LogicProcessDelayedStartCamera;
    h.internal[APP_INTERNALEVENT_DELAYED_STOP_CAMERA] = LogicProcessDelayedStopCamera;
    h.internal[APP_INTERNALEVENT_DEVSELCHGRPTTHREADEND] = AppDeviceReportsOnThreadEnd;
    h.callback[APP_CALLBACKEVENT_AUDIO_CAPTURER_MANAGER] = AudioCapturerManagerEvent;
    h.callback[APP_CALLBACKEVENT_AUDIO_PLAYBACK_MANAGER] = AudioPlaybackManagerEvent;
    h.callback[APP_CALLBACKEVENT_VIDEO_CAPTURER_MANAGER] = VideoCapturerManagerEvent;
    h.callback[APP_CALLBACKEVENT_OS_DEFAULT_DEVICE_SELECTION_CHANGED] = NorvuClientHandleOSDefaultDeviceChangeEvent;
    h.callback[APP_CALLBACKEVENT_VIDEO_DEVICE_STATE_CHANGE] = NorvuClientHandleVideoDeviceStateChangeEvent;
    h.internal[APP_INTERNALEVENT_WSOAPTHREADEND] = OnSoapThreadEnd;
    h.internal[APP_INTERNALEVENT_PORTALDATACACHE_THREADEND] = OnPortalDataCacheThreadEnd;
    h.source[APP_EVENT_SOURCE_EMCP] = AppSignInOnEmcpEvent;
    h.source[APP_EVENT_SOURCE_GLIX] = AppSignInOnGlixEvent;
    h.source[APP_EVENT_SOURCE_HELPER] = AppSignInOnHelperEvent;
    h.source[APP_EVENT_SOURCE_GUI] = AppSignInOnGuiSource;
    h.internal[APP_INTERNALEVENT_RETRY_SIGNIN] = AppSignInOnRetrySignIn;
    h.internal[APP_INTERNALEVENT_SELF_ACCOUNT_DATA] = AppSignInOnSelfAccountData;
    h.internal[APP_INTERNALEVENT_USER_SIGNED_IN] = AppSignInOnUserSignedIn;
    h.internal[APP_INTERNALEVENT_USER_SIGNED_OUT] = AppSignInOnUserSignedOut;
    h.internal[APP_INTERNALEVENT_UPDATE_PORTAL_HISTORY] = AppSignInOnUpdatePortalHistory;
    h.internal[APP_INTERNALEVENT_PORTAL_COMMUNICATION_STATUS] = AppSignInOnPortalCommunicationStatus;
    h.internal[APP_INTERNALEVENT_USER_CREDENTIAL_RPT_THREADEND] = AppSignInOnCredentialReportEnd;
    h.internal[APP_INTERNALEVENT_LINK_END_POINT_STATUS] = AppSignInOnLinkEndPointStatus;
    h.internal[APP_INTERNALEVENT_START_UP_REPORT] = AppSignInOnStartUp;
    h.internal[APP_INTERNALEVENT_CONFIGURATION_CHANGED] = AppConfigurationRequestsOnChanged;
    return h;
}();

// ---- the device managers' listeners, on the managers' threads ----

const char *AppLogicDeviceName(const ZetString *name) { return name != nullptr ? ZetStringCStr(name) : ""; }

// Every manager numbers an added device 0 and a removed one 1.
constexpr uint32_t kDeviceAdded = 0;

// Until construction is complete a device is only logged; then its report is
// queued for the event thread.
void ReportDevice(AppLogic *logic, const char *kind, uint32_t type, void *manager, uint32_t event, void *device,
                  const char *name) {
    // While StartDevices runs, the managers report the devices already present. Those are picked
    // up by deviceSelectionUpdate after construction, so queuing them as well would announce them
    // twice; a removal in this phase is not even logged.
    if (!logic->managersRunning) {
        if (event == kDeviceAdded)
            ZET_LOG_INFO(gAppLogicCategory.Get(), "%s found: %s", kind, name);
        return;
    }
    ZET_LOG_INFO(gAppLogicCategory.Get(), "%s %s: %s", kind, event == kDeviceAdded ? "added" : "removed", name);
    // The name is copied into the record because the event is handled later on another thread,
    // when the manager's own string may be gone. The record can live on the stack, since OnEvent
    // makes its own copy.
    AppLogicDeviceEvent record{manager, event, device, {}, 0};
    AppLogicCopyText(record.name, sizeof record.name, name);
    // A removal is handled at once on the manager's thread, before the event is queued, and the
    // result travels with the event in lostByCall. Leaving it to the handler would let the logic
    // go on with the removed device until the event's turn came.
    if (event != kDeviceAdded)
        record.lostByCall = AppDeviceReportsDropRemoved(logic, type, device);
    if (!OnEvent(logic, APP_EVENT_SOURCE_CALLBACK, type, &record, sizeof record))
        APP_LOGIC_REPORT_LOST_POST(logic);
}

void ReportDefaultDevice(AppLogic *logic, uint32_t kind, const char *name) {
    // Changes of the default device during start-up are dropped without a log line, and again once
    // AppLogicDestruct has cleared the flag.
    if (!logic->managersRunning)
        return;
    ZET_LOG_INFO(gAppLogicCategory.Get(), kind == DEVICE_KIND_MICROPHONE ? "OS default microphone changed"
                                                                 : "OS default speaker changed");
    AppLogicDefaultDeviceChange record{kind, {}};
    AppLogicCopyText(record.name, sizeof record.name, name);
    if (!OnEvent(logic, APP_EVENT_SOURCE_CALLBACK, APP_CALLBACKEVENT_OS_DEFAULT_DEVICE_SELECTION_CHANGED, &record,
                 sizeof record))
        ZET_LOG_ERROR(gAppLogicCategory.Get(),
                      "OnEvent() returned error for APP_CALLBACKEVENT_OS_DEFAULT_DEVICE_SELECTION_CHANGED!");
}

void OnAudioCapturerManagerEvent(ZetAudioCapturerManager *manager, uint32_t event, ZetAudioCapturer *microphone,
                                 void *context) {
    auto *logic = static_cast<AppLogic *>(context);
    // Added and removed devices are reported under their own name. A switch of the virtual default
    // device is reported with the physical name behind it, since the virtual device itself stays
    // the same.
    if (event == ZET_AUDIO_DEVICE_ADDED || event == ZET_AUDIO_DEVICE_REMOVED)
        ReportDevice(logic, "Microphone", APP_CALLBACKEVENT_AUDIO_CAPTURER_MANAGER, manager, event, microphone,
                     AppLogicDeviceName(ZetAudioCapturerGetName(microphone)));
    else if (event == ZET_AUDIO_DEVICE_VIRTUAL_SWITCHED)
        ReportDefaultDevice(logic, DEVICE_KIND_MICROPHONE,
                            AppLogicDeviceName(ZetAudioCapturerGetPhysicalName(microphone)));
    else
        ZET_LOG_ERROR(gAppLogicCategory.Get(), "SDK microphone callback with invalid event %d",
                      static_cast<int>(event));
}

void OnAudioPlaybackManagerEvent(ZetAudioPlaybackManager *manager, uint32_t event, ZetAudioPlaybackDevice *speaker,
                                 void *context) {
    auto *logic = static_cast<AppLogic *>(context);
    if (event == ZET_AUDIO_DEVICE_ADDED || event == ZET_AUDIO_DEVICE_REMOVED)
        ReportDevice(logic, "Speaker", APP_CALLBACKEVENT_AUDIO_PLAYBACK_MANAGER, manager, event, speaker,
                     AppLogicDeviceName(ZetAudioPlaybackDeviceGetName(speaker)));
    else if (event == ZET_AUDIO_DEVICE_VIRTUAL_SWITCHED)
        ReportDefaultDevice(logic, DEVICE_KIND_SPEAKER,
                            AppLogicDeviceName(ZetAudioPlaybackDeviceGetPhysicalName(speaker)));
    else
        ZET_LOG_ERROR(gAppLogicCategory.Get(), "SDK speaker callback with invalid event %d", static_cast<int>(event));
}

void OnVideoCapturerManagerEvent(ZetVideoCapturerManager *manager, int32_t event, ZetVideoCapturer *camera,
                                 void *context) {
    // The watch is set before the report and does not depend on managersRunning, so cameras that
    // are found during start-up are watched too.
    if (static_cast<uint32_t>(event) == kDeviceAdded)
        AppDeviceReportsWatchCamera(static_cast<AppLogic *>(context), camera);
    ReportDevice(static_cast<AppLogic *>(context), "Camera", APP_CALLBACKEVENT_VIDEO_CAPTURER_MANAGER, manager,
                 static_cast<uint32_t>(event), camera, AppLogicDeviceName(ZetVideoCapturerGetName(camera)));
}

// The three managers in the order they start; they stop backwards.
struct DeviceManagerStep {
    // StartDevices logs this text when start fails, so each manager keeps its own message although
    // one loop starts them all.
    const char *error;
    ZetBool (*start)(AppLogic *logic);
    void (*stop)(AppLogic *logic);
};
// The table order is the start order: camera, microphone, speaker. The lambdas capture nothing,
// which lets them convert to the plain function pointers of the step, and they reach the managers
// through the operations so that these can be replaced.
constexpr DeviceManagerStep kDeviceManagers[] = {
    {"ZetVideoCapturerManagerStart() returned error!",
     [](AppLogic *l) { return l->operations->cameraManagerStart(&l->cameraManager, OnVideoCapturerManagerEvent, l); },
     [](AppLogic *l) { l->operations->cameraManagerStop(&l->cameraManager); }},
    {"ZetAudioCapturerManagerStart() returned error!",
     [](AppLogic *l) {
         return l->operations->microphoneManagerStart(&l->microphoneManager, OnAudioCapturerManagerEvent, l);
     },
     [](AppLogic *l) { l->operations->microphoneManagerStop(&l->microphoneManager); }},
    {"ZetAudioPlaybackManagerStart() returned error!",
     [](AppLogic *l) {
         return l->operations->speakerManagerStart(&l->speakerManager, OnAudioPlaybackManagerEvent, l);
     },
     [](AppLogic *l) { l->operations->speakerManagerStop(&l->speakerManager); }},
};
constexpr size_t kDeviceManagerCount = sizeof kDeviceManagers / sizeof kDeviceManagers[0];

// Stops the first `count` managers backwards and lets go of the selection manager.
void StopDevices(AppLogic *logic, size_t count) {
    // The count is lowered before it is used as an index. A count of 2 stops the microphone
    // manager at index 1 and then the camera manager at index 0.
    while (count > 0)
        kDeviceManagers[--count].stop(logic);
    // All three are destructed whatever the count was, because StartDevices constructs all of them
    // before it starts the first.
    ZetAudioPlaybackManagerDestruct(&logic->speakerManager);
    ZetAudioCapturerManagerDestruct(&logic->microphoneManager);
    ZetVideoCapturerManagerDestruct(&logic->cameraManager);
    logic->operations->deviceSelectionUninitialize(logic);
}

// The selection manager on the stored lists, then the managers, each of which
// reports its present devices to a listener that only logs them yet.
bool StartDevices(AppLogic *logic) {
    logic->operations->deviceSelectionInitialize(logic);
    ZetVideoCapturerManagerConstruct(&logic->cameraManager);
    ZetAudioCapturerManagerConstruct(&logic->microphoneManager);
    ZetAudioPlaybackManagerConstruct(&logic->speakerManager);
    for (size_t i = 0; i < kDeviceManagerCount; ++i) {
        // If step i fails, only the steps before it are running. A failing microphone manager has
        // i = 1, so just the camera manager is stopped, and everything that was constructed is
        // then released.
        if (!kDeviceManagers[i].start(logic)) {
            ZET_LOG_ERROR(gAppLogicCategory.Get(), "%s", kDeviceManagers[i].error);
            StopDevices(logic, i);
            return false;
        }
    }
    return true;
}

void DeviceSelectionInitialize(AppLogic *logic) {
    DeviceSelectionManagerInitialize(logic->allocator, logic->configuration, ZET_TRUE);
}

// Stored lists of the older format first, then each kind bound to the
// logic's manager of that kind with its present devices.
void DeviceSelectionUpdate(AppLogic *logic) {
    AppLogicValidateDeviceList(logic);
    UpdateDeviceSelectionManager(logic);
}

void DeviceSelectionUninitialize(AppLogic *logic) { DeviceSelectionManagerUninitialize(logic->allocator); }

// ---- the real clients ----

AppEmcpClient *EmcpCreate(const char *endpointId, AppEmcpEventCallback eventCallback,
                          AppEmcpMessageCallback messageCallback, void *userData, ZetAllocator *allocator) {
    return AppEmcpClientCreate(endpointId, eventCallback, messageCallback, userData, ZetAppGetSocketTimerLoop(),
                               allocator);
}

// The record's type follows from the event, and each has its own close call. The cases cover the
// range from invite to leave that DiscardEvent and AppLogicOnEmcpEvent test; a new record-carrying
// event has to be added in all three places.
void EmcpCloseRecord(AppEmcpClient *client, uint32_t event, void *record) {
    switch (event) {
    case APP_EMCP_EVENT_INVITE:
        AppEmcpEndpointInviteClose(client, static_cast<AppEmcpEndpointInviteRequest *>(record));
        break;
    case APP_EMCP_EVENT_CALLING:
        AppEmcpEndpointCallingClose(client, static_cast<AppEmcpEndpointCallingRequest *>(record));
        break;
    case APP_EMCP_EVENT_REJECT:
        AppEmcpEndpointRejectClose(client, static_cast<AppEmcpEndpointRejectRequest *>(record));
        break;
    case APP_EMCP_EVENT_CANCEL:
        AppEmcpEndpointCancelClose(client, static_cast<AppEmcpEndpointCancelRequest *>(record));
        break;
    case APP_EMCP_EVENT_JOIN:
        AppEmcpEndpointJoinClose(client, static_cast<AppEmcpEndpointJoinRequest *>(record));
        break;
    case APP_EMCP_EVENT_LEAVE:
        AppEmcpEndpointLeaveClose(client, static_cast<AppEmcpEndpointLeaveRequest *>(record));
        break;
    default:
        break;
    }
}

ZetBool EmcpSendMessage(AppEmcpClient *client, const uint8_t *data, ZetSizeT length) {
    AppEmcpEndpoint *endpoint = AppEmcpClientGetEndpoint(client);
    // The endpoint is looked up for each message. Without one the result is false, which
    // AppLogicGlixSend turns into a warning.
    return endpoint != nullptr ? AppEmcpEndpointSendMessage(endpoint, data, length) : ZET_FALSE;
}

AppGlixClient *GlixCreate(const char *channelName, AppGlixEventCallback eventCallback, AppGlixSendCallback sendCallback,
                          void *userData, ZetAllocator *allocator) {
    ZetSocketTimerLoop *loop = ZetAppGetSocketTimerLoop();
    // The Glix client needs the loop's timer manager, so without a loop there is nothing to create
    // and AppLogicStart undoes its earlier steps.
    if (loop == nullptr)
        return nullptr;
    return AppGlixClientCreate(channelName, eventCallback, sendCallback, userData,
                               ZetSocketTimerLoopGetTimerManager(loop), allocator);
}

void GlixCloseTransaction(AppGlixTransaction *transaction) { AppGlixClientTransactionClose(transaction); }

void SoapRequest(AppLogic *logic, const void *request, uint32_t size) {
    NorvuClientSoapInterfaceMakeSoapRequest(logic, request, size, "", "", "", nullptr);
}

void EmcpGetParticipantId(AppEmcpClient *client, char *out, uint32_t size) {
    ZetString id;
    ZetStringConstructDefault(&id, ZetAllocatorGetDefault());
    // A failed lookup gives the caller an empty text instead of an untouched buffer. The copy has
    // to be made before the string is destructed, since the pointer leads into it.
    AppLogicCopyText(out, size, AppEmcpClientGetParticipantId(client, &id) != nullptr ? ZetStringCStr(&id) : "");
    ZetStringDestruct(&id);
}

ZetBool EmcpReportAnswer(AppEmcpClient *client, uint32_t answer) {
    AppEmcpEndpoint *endpoint = AppEmcpClientGetEndpoint(client);
    return endpoint != nullptr ? AppEmcpEndpointReportAnswer(endpoint, answer) : ZET_FALSE;
}

ZetBool EmcpReportCancelCall(AppEmcpClient *client) {
    AppEmcpEndpoint *endpoint = AppEmcpClientGetEndpoint(client);
    return endpoint != nullptr ? AppEmcpEndpointReportCancelCall(endpoint) : ZET_FALSE;
}

ZetBool EmcpReportLeave(AppEmcpClient *client) {
    AppEmcpEndpoint *endpoint = AppEmcpClientGetEndpoint(client);
    return endpoint != nullptr ? AppEmcpEndpointReportLeave(endpoint) : ZET_FALSE;
}

ZetBool EmcpReportJoin(AppEmcpClient *client, const char *conferenceId, const char *routerId) {
    AppEmcpEndpoint *endpoint = AppEmcpClientGetEndpoint(client);
    if (endpoint == nullptr)
        return ZET_FALSE;
    // Both strings belong to this function. Each way out destructs just those that were
    // constructed, and both live until the report call has returned.
    ZetString conference, router;
    if (ZetStringConstructCStr(&conference, conferenceId, ZetAllocatorGetDefault()) == nullptr)
        return ZET_FALSE;
    if (ZetStringConstructCStr(&router, routerId, ZetAllocatorGetDefault()) == nullptr) {
        ZetStringDestruct(&conference);
        return ZET_FALSE;
    }
    const ZetBool reported = AppEmcpEndpointReportJoin(endpoint, &conference, &router);
    ZetStringDestruct(&router);
    ZetStringDestruct(&conference);
    return reported;
}

// The entries are matched to the members by position alone. EmcpReportCancelCall and
// EmcpReportLeave, for instance, have the same signature, so the compiler would accept them
// swapped; a new member must be added at the same place here.
constexpr AppLogicOperations kDefaultOperations = {
    EmcpCreate,
    AppEmcpClientStop,
    AppEmcpClientDestroy,
    EmcpCloseRecord,
    EmcpSendMessage,
    GlixCreate,
    AppGlixClientStart,
    AppGlixClientStop,
    AppGlixClientDestroy,
    AppGlixClientReceiveData,
    GlixCloseTransaction,
    SoapRequest,
    DeviceSelectionInitialize,
    DeviceSelectionUpdate,
    DeviceSelectionUninitialize,
    ZetVideoCapturerManagerStart,
    ZetVideoCapturerManagerStop,
    ZetAudioCapturerManagerStart,
    ZetAudioCapturerManagerStop,
    ZetAudioPlaybackManagerStart,
    ZetAudioPlaybackManagerStop,
    AppEmcpClientStart,
    AppEmcpClientIsRegistered,
    AppEmcpClientIsConnecting,
    EmcpGetParticipantId,
    AppEmcpClientGetConnectionPath,
    NorvuClientSoapInterfaceMakeSoapRequest,
    PortalDataCacheSendRequest,
    EmcpReportAnswer,
    EmcpReportCancelCall,
    EmcpReportLeave,
    EmcpReportJoin,
};

// The EMCP client's events; record-carrying ones pass the record's address.
void EmcpEventSink(uint32_t event, const void *parameter, uint32_t size, void *logic) {
    // The result can be ignored because AppLogicOnEmcpEvent closes the record itself when the post
    // fails. For Glix the next function has to do it.
    AppLogicOnEmcpEvent(event, parameter, size, static_cast<AppLogic *>(logic));
}

void GlixEventSink(uint32_t event, AppGlixTransaction *transaction, void *logic) {
    // The transaction's address travels as a number. If it was queued, the handler or DiscardEvent
    // takes care of it; if not, it is closed here, so one party closes it in either case.
    if (!AppLogicOnGlixEvent(event, reinterpret_cast<uintptr_t>(transaction), static_cast<AppLogic *>(logic)) &&
        transaction != nullptr)
        static_cast<AppLogic *>(logic)->operations->glixCloseTransaction(transaction);
}

int32_t EventThreadEntry(ZetThread *, void *argument) {
    auto *logic = static_cast<AppLogic *>(argument);
    // One event is taken at a time and its handler runs to the end before the next pop, so
    // handlers never run side by side and a slow one holds up the queue.
    while (logic->eventThreadRunning) {
        void *item = nullptr;
        const ZetQueueStatus status = ZetQueuePop(&logic->eventQueue, &item);
        if (status == ZET_QUEUE_STATUS_OK) {
            auto *event = static_cast<AppLogicEvent *>(item);
            if (event->source >= APP_EVENT_SOURCE_COUNT)
                ZET_LOG_ERROR(gAppLogicCategory.Get(), "queued event had unknown source of %u!", event->source);
            else if (AppLogicEventHandler handler = logic->handlers->source[event->source])
                handler(logic, event);
            // The lock is taken after the handler has returned and covers only the freeing.
            // DumpQueueInfo reads a peeked event under the same lock, so the event cannot vanish
            // during that read. A handled event is freed, not discarded: closing its record was
            // the handler's task.
            ZetMutexGuard guard(&logic->eventFreeLock);
            FreeEvent(logic, event);
            continue;
        }
        // This status still delivers an event, but the logic is stopping, so the event is
        // discarded without a handler. The thread then ends, and DrainEventQueue takes whatever is
        // left.
        if (status == ZET_QUEUE_STATUS_STOPPED) {
            ZetMutexGuard guard(&logic->eventFreeLock);
            DiscardEvent(logic, static_cast<AppLogicEvent *>(item));
        }
        else if (status != ZET_QUEUE_STATUS_STOPPED_AND_EMPTY)
            ZET_LOG_ERROR(gAppLogicCategory.Get(), "ZetQueuePop() returned unknown status of %u!", status);
        break;
    }
    // Cleared here too, so that after an unexpected status OnEvent refuses posts instead of
    // filling a queue that nobody reads.
    logic->eventThreadRunning = false;
    return 0;
}

// Frees what is left in a stopped queue and the queue itself.
void DrainEventQueue(AppLogic *logic) {
    void *item = nullptr;
    for (;;) {
        const ZetQueueStatus status = ZetQueueTryPop(&logic->eventQueue, &item);
        // A stopped queue hands out its remaining events with the stopped status, so both statuses
        // mean that an event was delivered. Any other status ends the loop. The event thread must
        // be gone by now, as nothing here guards against it.
        if (status != ZET_QUEUE_STATUS_OK && status != ZET_QUEUE_STATUS_STOPPED)
            break;
        DiscardEvent(logic, static_cast<AppLogicEvent *>(item));
    }
    ZetQueueDestruct(&logic->eventQueue);
}

// Ends the thread; the queue is freed by the caller once no poster is inside OnEvent.
void StopEventThread(AppLogic *logic) {
    // The stop makes the event thread's pop return, and clearing the flag turns new posters away.
    // The thread is destructed only after the count of posters has reached zero. A caller that is
    // itself inside OnEvent would wait for its own post and never get out.
    ZetQueueStop(&logic->eventQueue);
    logic->eventThreadRunning = false;
    // The wait returns when the count differs from n, which need not be zero: from 3 it may wake
    // at 2. The loop therefore loads the count again and waits until it reads 0.
    for (int32_t n = logic->postsInFlight.load(); n != 0; n = logic->postsInFlight.load())
        logic->postsInFlight.wait(n);
    ZetThreadDestruct(&logic->eventThread);
}

// A poster counts itself in for as long as it may touch the queue.
class PostInFlight {
  public:
    // Counting starts in the constructor, so it must be the first thing a poster does, before it
    // looks at the flag or the queue. The destructor counts down on every return path.
    explicit PostInFlight(AppLogic *logic) : logic_(logic) { logic_->postsInFlight.fetch_add(1); }
    ~PostInFlight() {
        // fetch_sub gives the value before the subtraction, so 1 means that this was the last
        // poster and StopEventThread has to be woken.
        if (logic_->postsInFlight.fetch_sub(1) == 1)
            logic_->postsInFlight.notify_all();
    }
    // A copy would count down a second time without having counted up, and the stop would no
    // longer wait for a real poster.
    PostInFlight(const PostInFlight &) = delete;
    PostInFlight &operator=(const PostInFlight &) = delete;

  private:
    AppLogic *logic_;
};

} // namespace

const char *AppStateGetName(uint32_t state) {
    static constexpr const char *kNames[] = {
        "APP_STATE_IDLE",    "APP_STATE_ANSWERING", "APP_STATE_CALLING",       "APP_STATE_ACCEPTED",
        "APP_STATE_JOINING", "APP_STATE_JOINED",    "APP_STATE_LEAVING",       "APP_STATE_LEAVING_RETRY",
        "APP_STATE_CLEANUP", "APP_STATE_CLEANUP_RETRY",
    };
    // The names stand in the order of the state values; a value past the table gets a fixed text,
    // so the result is never null.
    return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : "<Unknown>";
}

const AppLogicHandlers *AppLogicGetDefaultHandlers(void) { return &kDefaultHandlers; }
const AppLogicOperations *AppLogicGetDefaultOperations(void) { return &kDefaultOperations; }

// The caller must set operations and configuration, to null if there is none, before the call,
// since both are read here and not initialised. On failure everything built so far is undone and
// null is returned, so AppLogicDestruct must not follow.
AppLogic *AppLogicConstruct(AppLogic *logic, AppLogicOutEventCallback callback, void *userData, uint64_t parentWindow,
                            const int32_t *rect, ZetAllocator *allocator) {
    logic->allocator = allocator;
    logic->outEventCallback = callback;
    logic->outEventUserData = userData;
    logic->parentWindow = parentWindow;
    for (int i = 0; i < 4; ++i)
        logic->videoRect[i] = rect != nullptr ? rect[i] : 0;
    // The handlers are always reset to the built-in ones, so a replacement has to be set after
    // construction. Operations that are already present are kept, because the device managers
    // start through them further down.
    logic->handlers = &kDefaultHandlers;
    logic->handlersContext = nullptr;
    if (logic->operations == nullptr)
        logic->operations = &kDefaultOperations;
    // Must be false before the managers start: their listeners read it to tell the devices found
    // at start-up from later changes.
    logic->managersRunning = false;
    logic->userId[0] = '\0';
    logic->state = APP_STATE_IDLE;
    AppCallFlowInitialize(logic);
    logic->tonePlaying = false;
    logic->soundNumber = 0;
    logic->soundPlayer = nullptr;
    logic->eventThreadRunning = false;
    logic->postsInFlight = 0;
    logic->emcpClient = nullptr;
    logic->glixClient = nullptr;
    logic->audioDebugDialog = nullptr;
    logic->logSettings = nullptr;
    logic->waitWord = 0;
    logic->passwordOverHttp = 0;
    logic->clientLinkEnabled = 0;
    logic->signInState = 1;
    logic->managerStatus = 0;
    logic->downloadCancel = 0;
    logic->userName[0] = logic->portalAddress[0] = logic->password[0] = '\0';
    logic->signedInUserName[0] = logic->bindChallengeResponse[0] = logic->endpointId[0] = logic->pid[0] = '\0';
    logic->selfEntityId[0] = logic->certificateBundle[0] = logic->refusedPortalKey[0] = '\0';
    logic->accountWithoutCertificate[0] = logic->accountWithoutCertificatePin[0] = '\0';
    logic->portalVersion[0] = logic->authToken[0] = logic->webProxyHost[0] = logic->webProxyPort[0] = '\0';
    logic->portalDataCacheHook = nullptr;
    logic->portalDataCacheUserData = nullptr;
    logic->portalDataCacheThread = nullptr;
    AppSignInStateInit(&logic->signIn);
    logic->appObj = nullptr;
    logic->appObjExists = 0;
    logic->participantLimit = 8;
    logic->videoPreferences = 0;
    logic->cameraSelected = logic->microphoneSelected = logic->speakerSelected = 0;
    logic->cameraServerMuted = logic->microphoneServerMuted = 0;
    logic->videoMuted = logic->videoPrivate = logic->microphoneMuted = 0;
    logic->videoMutedByUser = logic->videoMutedByServer = 0;
    logic->currentShare = 0;
    logic->label[0] = '\0';
    logic->speakerInUseByCall = logic->cameraRestartPending = 0;
    logic->previewMode = 0;
    logic->cameraTimerState = 0;
    logic->cameraTimerTime = 0;
    logic->cameraTimer.built = 0;
    logic->cameraTimer.running = false;
    AppDeviceReportsInit(logic);
    logic->echoCoupling.built = false;
    logic->participantId[0] = logic->routerAddress[0] = logic->routerIdentity[0] = '\0';
    logic->maxReceiveBandwidth = logic->maxSendBandwidth = -1;
    AppInEventsInitialize(logic);

    if (ZetQueueConstruct(&logic->joinQueue, 1, allocator) == nullptr) {
        ZET_LOG_ERROR(gAppLogicCategory.Get(), "Could not construct join queue!");
        return nullptr;
    }
    if (ZetQueueConstruct(&logic->leaveQueue, 1, allocator) == nullptr) {
        ZET_LOG_ERROR(gAppLogicCategory.Get(), "Could not construct leave queue!");
        ZetQueueDestruct(&logic->joinQueue);
        return nullptr;
    }
    if (ZetMutexConstruct(&logic->deviceLock) == nullptr) {
        ZET_LOG_ERROR(gAppLogicCategory.Get(), "Could not construct mutex for device add remove monitoring!");
        ZetQueueDestruct(&logic->leaveQueue);
        ZetQueueDestruct(&logic->joinQueue);
        return nullptr;
    }
    // Each step runs only if the one before it succeeded, so a true flag means that all earlier
    // ones are true as well. If roadLock fails, the flags lock, freeLock and speakerLock are set,
    // and exactly these three mutexes are destructed below, last one first.
    const bool speakerLock = ZetMutexConstruct(&logic->speakerLock) != nullptr;
    const bool freeLock = speakerLock && ZetMutexConstruct(&logic->eventFreeLock) != nullptr;
    const bool lock = freeLock && ZetMutexConstruct(&logic->lock) != nullptr;
    const bool roadLock = lock && ZetMutexConstruct(&logic->roadLock) != nullptr;
    const bool signal = roadLock && ZetCountingSemaphoreConstruct(&logic->signInSignal, 0) != nullptr;
    const bool statistics = signal && AppStatisticsConstruct(&logic->statistics, AppLogicSendAlarmEvent, logic);
    if (!statistics) {
        ZET_LOG_ERROR(gAppLogicCategory.Get(), "Could not construct the application logic's locks!");
        if (signal)
            ZetSemaphoreDestruct(&logic->signInSignal);
        if (roadLock)
            ZetMutexDestruct(&logic->roadLock);
        if (lock)
            ZetMutexDestruct(&logic->lock);
        if (freeLock)
            ZetMutexDestruct(&logic->eventFreeLock);
        if (speakerLock)
            ZetMutexDestruct(&logic->speakerLock);
        ZetMutexDestruct(&logic->deviceLock);
        ZetQueueDestruct(&logic->leaveQueue);
        ZetQueueDestruct(&logic->joinQueue);
        return nullptr;
    }
    // From here on all locks, queues and the statistics exist, so one helper can undo them.
    // StartDevices has already stopped and released its own part when it returns false.
    if (!StartDevices(logic)) {
        DestructLocksAndQueues(logic);
        return nullptr;
    }
    // Set once the present devices have been reported, so that later changes are queued instead of
    // only logged. The update that follows binds the selection manager to managers that already
    // know their devices.
    logic->managersRunning = true;
    logic->operations->deviceSelectionUpdate(logic);
    if (logic->configuration != nullptr)
        AppLogicCopyText(logic->userId, sizeof logic->userId, AppConfigurationGetUserID(logic->configuration));
    return logic;
}

// Expects the event thread to be stopped by AppLogicStop, since neither the thread nor the event
// queue is touched here.
void AppLogicDestruct(AppLogic *logic) {
    AppFeccUninit();
    // Cleared before the managers stop, so that what they still report on their own threads is no
    // longer queued. The managers are stopped before the locks go, because their listeners may use
    // them until then.
    logic->managersRunning = false;
    AppDeviceReportsStop(logic);
    AppLogicDropCameraTimer(logic);
    StopDevices(logic, kDeviceManagerCount);
    AudioEchoCouplingDataDestruct(logic);
    AppInEventsRelease(logic);
    DestructLocksAndQueues(logic);
}

namespace {

void DestructLocksAndQueues(AppLogic *logic) {
    // The record's memory belongs to the caller and outlives this call, so the password, the token
    // and the challenge response are overwritten first.
    memset(logic->password, 0, sizeof logic->password);
    memset(logic->authToken, 0, sizeof logic->authToken);
    memset(logic->bindChallengeResponse, 0, sizeof logic->bindChallengeResponse);
    // Undone in the reverse order of construction. AppLogicConstruct calls this only when all of
    // these exist; its earlier failures undo their own steps one by one.
    AppStatisticsDestruct(&logic->statistics);
    ZetSemaphoreDestruct(&logic->signInSignal);
    ZetMutexDestruct(&logic->roadLock);
    ZetMutexDestruct(&logic->lock);
    ZetMutexDestruct(&logic->eventFreeLock);
    ZetMutexDestruct(&logic->speakerLock);
    ZetMutexDestruct(&logic->deviceLock);
    ZetQueueStop(&logic->leaveQueue);
    ZetQueueDestruct(&logic->leaveQueue);
    ZetQueueStop(&logic->joinQueue);
    ZetQueueDestruct(&logic->joinQueue);
}

} // namespace

ZetBool AppLogicStart(AppLogic *logic, const char *endpointId) {
    // A second start while the logic runs changes nothing and counts as success; the new
    // endpointId is then not stored.
    if (logic->eventThreadRunning)
        return ZET_TRUE;
    if (ZetQueueConstruct(&logic->eventQueue, APP_LOGIC_EVENT_QUEUE_CAPACITY, logic->allocator) == nullptr) {
        ZET_LOG_ERROR(gAppLogicCategory.Get(), "ZetQueueConstruct() returned error!");
        return ZET_FALSE;
    }
    const int32_t priority = (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2;
    if (ZetThreadConstruct(&logic->eventThread, "AppLogicEventThread", priority, 0, EventThreadEntry, logic) ==
        nullptr) {
        ZET_LOG_ERROR(gAppLogicCategory.Get(), "ZetThreadConstruct() returned error!");
        ZetQueueDestruct(&logic->eventQueue);
        return ZET_FALSE;
    }
    // Set before the thread starts, because its loop tests the flag at once and would otherwise
    // end without handling a single event.
    logic->eventThreadRunning = true;
    const AppLogicOperations *ops = logic->operations;
    bool good = true;
    if (!ZetThreadStart(&logic->eventThread)) {
        ZET_LOG_ERROR(gAppLogicCategory.Get(), "ZetThreadStart() returned error!");
        good = false;
    }
    if (good) {
        // The thread already runs here, so an event that the new client raises at once finds a
        // reader. The EMCP client comes before the Glix client, whose outgoing messages pass
        // through it.
        logic->emcpClient = ops->emcpCreate(endpointId, EmcpEventSink, AppLogicOnEmcpAppMessage, logic,
                                            logic->allocator);
        if (logic->emcpClient == nullptr) {
            ZET_LOG_ERROR(gAppLogicCategory.Get(), "AppEmcpClientCreate() returned error!");
            good = false;
        }
    }
    if (good) {
        logic->glixClient = ops->glixCreate("EMCP", GlixEventSink, AppLogicGlixSend, logic, logic->allocator);
        if (logic->glixClient == nullptr) {
            ZET_LOG_ERROR(gAppLogicCategory.Get(), "AppGlixClientCreate() returned error!");
            good = false;
        } else if (!ops->glixStart(logic->glixClient)) {
            // A client that was created but did not start is destroyed on the spot. The common
            // undo path below only knows the EMCP client, the thread and the queue.
            ZET_LOG_ERROR(gAppLogicCategory.Get(), "AppGlixClientStart() returned error!");
            ops->glixDestroy(logic->glixClient);
            logic->glixClient = nullptr;
            good = false;
        }
    }
    if (!good) {
        if (logic->emcpClient != nullptr)
            ops->emcpDestroy(logic->emcpClient);
        logic->emcpClient = nullptr;
        // Posters and the thread have to be finished before the queue is drained and destructed,
        // the same order as in AppLogicStop.
        StopEventThread(logic);
        DrainEventQueue(logic);
        return ZET_FALSE;
    }
    {
        // Readers on other threads copy this field through AppLogicCopyField under the same lock.
        // A null endpointId is stored as an empty text, and the size written out here must stay
        // within that of the field.
        ZetMutexGuard guard(&logic->lock);
        AppLogicCopyText(logic->endpointId, 128, endpointId != nullptr ? endpointId : "");
    }
    // After the endpoint is stored: the manager connection's restart sends it.
    if (!OnEvent(logic, APP_EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_START_UP_REPORT, nullptr, 0))
        APP_LOGIC_REPORT_LOST_POST(logic);
    return ZET_TRUE;
}

ZetBool AppLogicStop(AppLogic *logic) {
    if (!logic->eventThreadRunning)
        return ZET_TRUE;
    // The call's threads end without posting: the call is ended here.
    logic->call.terminating = 1;
    PortalDataCacheDestroyAll(logic);
    const AppLogicOperations *ops = logic->operations;
    // Both clients are stopped before the event thread so that the sources of new events fall
    // silent first. They are not destroyed yet, because events still in the queue may hold records
    // that need them.
    ops->emcpStop(logic->emcpClient);
    ops->glixStop(logic->glixClient);
    StopEventThread(logic);
    AppLogicSoundStop(logic);
    // The event thread's call state is this thread's now.
    const uint32_t state = logic->state;
    // A call that is still up is ended on this thread, as the event thread that normally drives
    // the state no longer runs. Its worker threads are released afterwards, whatever the state
    // was.
    if (state != APP_STATE_IDLE) {
        ZET_LOG_ERROR(gAppLogicCategory.Get(), "application not in idle state, state = %u! Terminating the call",
                      state);
        ForceTerminatecall(logic);
    }
    for (uint32_t thread = 0; thread < APP_CALL_THREAD_COUNT; ++thread)
        AppCallFlowReleaseThread(logic, thread);
    // Cleared only after all the call's threads are released, so none of them posts during the
    // stop, and a later start begins with a clean flag.
    logic->call.terminating = 0;
    StopStatistics(&logic->statistics);
    AppDeviceReportsStop(logic);
    DestroyZetAppObj(logic);
    AppSignInStopCredentialReport(logic);
    // Events never handled are freed while the clients that own their records still exist.
    DrainEventQueue(logic);
    // The Glix client sends through the EMCP client, so it goes first. The pointers become null
    // because AppLogicOnEmcpAppMessage and AppLogicGlixSend test them, and AppLogicStart creates
    // new clients.
    ops->glixDestroy(logic->glixClient);
    ops->emcpDestroy(logic->emcpClient);
    logic->glixClient = nullptr;
    logic->emcpClient = nullptr;
    return ZET_TRUE;
}

// Queues a private copy of the event and returns without waiting for the handler. True means that
// the poster has nothing left to do. False means that nothing was queued, so a record whose
// address was passed still belongs to the poster.
ZetBool OnEvent(AppLogic *logic, uint32_t source, uint32_t type, const void *parameter, uint32_t size) {
    PostInFlight counted(logic);
    // The poster is counted before the flag is read, while StopEventThread clears the flag before
    // it reads the count. So either the poster sees the flag off or the stop sees the poster and
    // waits; with the order changed, the queue could be freed under a poster.
    if (!logic->eventThreadRunning)
        return ZET_FALSE;
    // Answered with true although nothing is queued, so the poster does not report a lost event.
    // OnSoundThreadEnd clears the flag when the sound has ended.
    if (type == NORVU_CLIENT_IN_EVENT_PLAY_SOUND && logic->tonePlaying) {
        ZET_LOG_DEBUG(gAppLogicCategory.Get(), "Ignoring request to play tone as another tone is being played.");
        return ZET_TRUE;
    }
    auto *event = static_cast<AppLogicEvent *>(ZetAllocatorAllocate(logic->allocator, sizeof(AppLogicEvent)));
    if (event == nullptr) {
        ZET_LOG_ERROR(gAppLogicCategory.Get(), "ZetAllocatorAllocate() could not allocate event!");
        return ZET_FALSE;
    }
    *event = {source, type, nullptr, 0};
    // The copy is flat: it lets the caller reuse its buffer at once, but addresses inside it still
    // lead to the original objects. Without data, parameter stays null and size 0, which the
    // release code relies on.
    if (parameter != nullptr && size != 0) {
        event->parameter = ZetAllocatorAllocate(logic->allocator, size);
        if (event->parameter == nullptr) {
            ZET_LOG_ERROR(gAppLogicCategory.Get(), "ZetAllocatorAllocate() could not allocate %u bytes!", size);
            ZetAllocatorDeallocate(logic->allocator, event, sizeof *event);
            return ZET_FALSE;
        }
        memcpy(event->parameter, parameter, size);
        event->size = size;
    }
    for (uint32_t tries = 1;; ++tries) {
        // After a successful push the event belongs to the event thread, which may already have
        // freed it, so it must not be touched again below.
        if (ZetQueueTryPush(&logic->eventQueue, event))
            break;
        // A stopped queue will not take events again, so there is no point in waiting. The event
        // is freed, not discarded: on false the EMCP and Glix callers close the record themselves,
        // and DiscardEvent would close it a second time.
        if (ZetQueueIsStopped(&logic->eventQueue)) {
            ZET_LOG_ERROR(gAppLogicCategory.Get(), "ZetQueueTryPush() failed, queue stopped!");
            FreeEvent(logic, event);
            return ZET_FALSE;
        }
        ZET_LOG_WARNING(gAppLogicCategory.Get(), "ZetQueueTryPush() failed, queue probably full, will wait and retry");
        ZetThreadSleep(kPushRetryWait);
        if (tries == kAppLogicPushTries) {
            ZET_LOG_ERROR(gAppLogicCategory.Get(), "ZetQueueTryPush() failed too many times!");
            DumpQueueInfo(logic);
            FreeEvent(logic, event);
            return ZET_FALSE;
        }
    }
    // Warns as soon as at most one place is free, for example at 63 of 64. The event just pushed
    // is already in, and the result stays true.
    if (ZetQueueGetCapacity(&logic->eventQueue) - ZetQueueGetSize(&logic->eventQueue) <= 1) {
        ZET_LOG_WARNING(gAppLogicCategory.Get(), "queue at or near capacity");
        DumpQueueInfo(logic);
    }
    return ZET_TRUE;
}

// Callers must be counted in by PostInFlight, as OnEvent is, or the queue could be destructed
// during the look at it. Size and capacity are snapshots and may have changed by the time they are
// logged.
void DumpQueueInfo(AppLogic *logic) {
    ZetQueue *queue = &logic->eventQueue;
    ZET_LOG_INFO(gAppLogicCategory.Get(), "queue had %u items in it, capacity of %u items",
                 static_cast<uint32_t>(ZetQueueGetSize(queue)), static_cast<uint32_t>(ZetQueueGetCapacity(queue)));
    // The event thread may take the head meanwhile; it frees nothing while this lock is held.
    uint32_t source = 0, type = 0;
    bool head = false;
    {
        ZetMutexGuard guard(&logic->eventFreeLock);
        void *item = nullptr;
        if (ZetQueuePeek(queue, &item) && item != nullptr) {
            source = static_cast<const AppLogicEvent *>(item)->source;
            type = static_cast<const AppLogicEvent *>(item)->type;
            head = true;
        }
    }
    // Logged after the lock is released, from the two copied numbers, so the event thread is not
    // kept from freeing events by the logging.
    if (head)
        ZET_LOG_INFO(gAppLogicCategory.Get(), "topmost queued event had source of %s, event of %u",
                     source < APP_EVENT_SOURCE_COUNT ? kSourceNames[source] : "unknown", type);
}

void AppLogicEventRelease(AppLogic *logic, AppLogicEvent *event) {
    if (event->parameter != nullptr)
        ZetAllocatorDeallocate(logic->allocator, event->parameter, event->size);
    // With the pointer cleared, a second release does nothing. A handler may therefore release a
    // large parameter early, and FreeEvent still works afterwards.
    event->parameter = nullptr;
}

// Like the other posters below, it passes the result on and, when the post fails, logs the loss
// and sends the page a user message on the calling thread.
ZetBool AppLogicOnGuiEvent(uint32_t type, const void *parameter, uint32_t size, AppLogic *logic) {
    if (OnEvent(logic, APP_EVENT_SOURCE_GUI, type, parameter, size))
        return ZET_TRUE;
    APP_LOGIC_REPORT_LOST_POST(logic);
    return ZET_FALSE;
}
ZetBool AppLogicOnEmcpEvent(uint32_t type, const void *parameter, uint32_t size, AppLogic *logic) {
    if (OnEvent(logic, APP_EVENT_SOURCE_EMCP, type, parameter, size))
        return ZET_TRUE;
    APP_LOGIC_REPORT_LOST_POST(logic);
    // The record would never reach its handler: it goes back now.
    if (type >= APP_EMCP_EVENT_INVITE && type <= APP_EMCP_EVENT_LEAVE && parameter != nullptr &&
        size == sizeof(void *) && logic->emcpClient != nullptr) {
        void *record;
        memcpy(&record, parameter, sizeof record);
        if (record != nullptr)
            logic->operations->emcpCloseRecord(logic->emcpClient, type, record);
    }
    return ZET_FALSE;
}
ZetBool AppLogicOnHelperEvent(uint32_t type, const void *parameter, uint32_t size, AppLogic *logic) {
    if (OnEvent(logic, APP_EVENT_SOURCE_HELPER, type, parameter, size))
        return ZET_TRUE;
    APP_LOGIC_REPORT_LOST_POST(logic);
    return ZET_FALSE;
}
// The address is sent as a number of pointer size, which is the size DiscardEvent looks for. On
// failure the transaction is not closed here; GlixEventSink does that, so another caller has to do
// the same.
ZetBool AppLogicOnGlixEvent(uint32_t type, uintptr_t value, AppLogic *logic) {
    if (OnEvent(logic, APP_EVENT_SOURCE_GLIX, type, &value, sizeof value))
        return ZET_TRUE;
    APP_LOGIC_REPORT_LOST_POST(logic);
    return ZET_FALSE;
}

ZetBool AppLogicOnEmcpAppMessage(const uint8_t *data, ZetSizeT length, void *context) {
    auto *logic = static_cast<AppLogic *>(context);
    // Incoming data goes straight to the Glix client on the caller's thread, without the queue.
    // Before AppLogicStart has created the client, and after AppLogicStop, the message is refused.
    if (logic->glixClient == nullptr)
        return ZET_FALSE;
    return logic->operations->glixReceive(logic->glixClient, reinterpret_cast<const char *>(data), length);
}

void AppLogicGlixSend(const char *text, ZetSizeT length, void *context, AppGlixTransaction *) {
    auto *logic = static_cast<AppLogic *>(context);
    // The way back of AppLogicOnEmcpAppMessage: what the Glix client sends leaves through the EMCP
    // client. A failure is only logged, because this callback has no result through which the Glix
    // client could learn of it.
    if (logic->emcpClient == nullptr ||
        !logic->operations->emcpSendMessage(logic->emcpClient, reinterpret_cast<const uint8_t *>(text), length))
        ZET_LOG_WARNING(gAppLogicCategory.Get(), "Glix message not sent: no manager link");
}

int32_t AppLogicOnRequest(AppLogic *logic, uint32_t request, void *record, uint32_t size) {
    if (logic->handlers->request == nullptr) {
        ZET_LOG_WARNING(gAppLogicCategory.Get(), "request %u is not handled", request);
        return NORVU_CLIENT_REQUEST_RESULT_UNKNOWN;
    }
    // Runs on the caller's thread and passes the record on uncopied, so the handler works on the
    // caller's memory and the result is known at once. Such a handler may run at the same time as
    // the event thread.
    return logic->handlers->request(logic, request, record, size);
}

void AppLogicSendOutEvent(AppLogic *logic, uint32_t event, const void *parameter, uint32_t size) {
    // The callback runs on whichever thread sends: the event thread, a device manager's thread or
    // a poster whose event was lost. The parameter often lies on the sender's stack, so the
    // receiver must copy what it wants to keep.
    if (logic->outEventCallback != nullptr)
        logic->outEventCallback(event, parameter, size, logic->outEventUserData);
}

void AppLogicSendUserMessage(AppLogic *logic, uint32_t type, uint32_t code) {
    // The type takes the first four bytes, the code the next four, both in the machine's byte
    // order, and the remaining 268 bytes stay zero. For a lost post that is 86 followed by 0.
    uint8_t message[kUserMessageSize] = {};
    memcpy(message, &type, sizeof type);
    memcpy(message + 4, &code, sizeof code);
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_USER_MESSAGE, message, sizeof message);
}

// Defines a poster for an internal event with a record. OnEvent copies the record, so a thread
// that is about to end can pass one from its own stack.
#define APP_LOGIC_INTERNAL_POSTER(name, type)                                        \
    ZetBool name(const void *record, uint32_t size, AppLogic *logic) {               \
        if (OnEvent(logic, APP_EVENT_SOURCE_INTERNAL, (type), record, size))         \
            return ZET_TRUE;                                                         \
        APP_LOGIC_REPORT_LOST_POST(logic);                                           \
        return ZET_FALSE;                                                            \
    }
// The same for events that carry no data; their handlers find a null parameter.
#define APP_LOGIC_INTERNAL_SIGNAL(name, type)                                        \
    ZetBool name(AppLogic *logic) {                                                  \
        if (OnEvent(logic, APP_EVENT_SOURCE_INTERNAL, (type), nullptr, 0))           \
            return ZET_TRUE;                                                         \
        APP_LOGIC_REPORT_LOST_POST(logic);                                           \
        return ZET_FALSE;                                                            \
    }

// These functions let worker threads hand their results or their end to the event thread, whose
// handlers then do the follow-up work in queue order.
APP_LOGIC_INTERNAL_POSTER(AppLogicSendEventSoapDestructThread, APP_INTERNALEVENT_WSOAPTHREADEND)
APP_LOGIC_INTERNAL_SIGNAL(AppLogicSendEventPortalDataCacheThreadDestruct, APP_INTERNALEVENT_PORTALDATACACHE_THREADEND)
APP_LOGIC_INTERNAL_POSTER(AppLogicSendEventSelfAccountDataNorvuClientThread, APP_INTERNALEVENT_SELF_ACCOUNT_DATA)
APP_LOGIC_INTERNAL_POSTER(AppLogicSendEventSignedInNorvuClientThread, APP_INTERNALEVENT_USER_SIGNED_IN)
APP_LOGIC_INTERNAL_SIGNAL(AppLogicSendEventSignedOutNorvuClientThread, APP_INTERNALEVENT_USER_SIGNED_OUT)
APP_LOGIC_INTERNAL_POSTER(AppLogicSendEventUpdatePortalHistory, APP_INTERNALEVENT_UPDATE_PORTAL_HISTORY)
APP_LOGIC_INTERNAL_POSTER(AppLogicSendEventPortalCommunicationStatus, APP_INTERNALEVENT_PORTAL_COMMUNICATION_STATUS)
APP_LOGIC_INTERNAL_POSTER(AppLogicSendEventLinkEndPointStatus, APP_INTERNALEVENT_LINK_END_POINT_STATUS)
APP_LOGIC_INTERNAL_POSTER(AppLogicSendEventDeviceSelectionChangeReportThreadDestruct,
                          APP_INTERNALEVENT_DEVSELCHGRPTTHREADEND)
APP_LOGIC_INTERNAL_POSTER(AppLogicSendEventUserCredentialReportThreadDestruct,
                          APP_INTERNALEVENT_USER_CREDENTIAL_RPT_THREADEND)

void AppLogicGetUserName(AppLogic *logic, char *out, uint32_t size) {
    // This getter and those below copy under the record's lock and cut the text to the buffer, so
    // a caller with a smaller buffer gets a shortened value without notice.
    AppLogicCopyField(logic, out, size, logic->userName);
}
void AppLogicGetSignedInUserName(AppLogic *logic, char *out, uint32_t size) {
    AppLogicCopyField(logic, out, size, logic->signedInUserName);
}
void AppLogicGetSelfEntityId(AppLogic *logic, char *out, uint32_t size) {
    AppLogicCopyField(logic, out, size, logic->selfEntityId);
}
void AppLogicGetBindChallengeResponse(AppLogic *logic, char *out, uint32_t size) {
    AppLogicCopyField(logic, out, size, logic->bindChallengeResponse);
}
void AppLogicGetCertificateBundle(AppLogic *logic, char *out, uint32_t size) {
    AppLogicCopyField(logic, out, size, logic->certificateBundle);
}
void AppLogicGetAccountWithoutCertificate(AppLogic *logic, char *out, uint32_t size) {
    AppLogicCopyField(logic, out, size, logic->accountWithoutCertificate);
}
void AppLogicGetAccountWithoutCertificatePin(AppLogic *logic, char *out, uint32_t size) {
    AppLogicCopyField(logic, out, size, logic->accountWithoutCertificatePin);
}
void AppLogicGetPortalVersion(AppLogic *logic, char *out, uint32_t size) {
    AppLogicCopyField(logic, out, size, logic->portalVersion);
}
void AppLogicGetAuthToken(AppLogic *logic, char *out, uint32_t size) {
    AppLogicCopyField(logic, out, size, logic->authToken);
}
void AppLogicSetAuthToken(AppLogic *logic, const char *token) {
    // Written under the lock that AppLogicGetAuthToken takes, so a job on another thread reads
    // either the old or the new token in full. A token longer than the field is cut.
    ZetMutexGuard guard(&logic->lock);
    AppLogicCopyText(logic->authToken, sizeof logic->authToken, token);
}

uint32_t AppLogicGetEndpointId(AppLogic *logic, char *out, uint32_t size) {
    // Unlike the other getters this one demands a buffer of exactly the field's size. Otherwise it
    // returns 2 and leaves the buffer untouched, so an identifier is never handed out shortened.
    if (size != sizeof logic->endpointId)
        return 2;
    AppLogicCopyField(logic, out, size, logic->endpointId);
    return 0;
}

void AppLogicSetPortalDataCacheHook(AppLogic *logic, AppLogicPortalDataCacheHook hook, void *userData) {
    // The hook and its data change together under the lock, so a reader cannot pair a new hook
    // with the old data.
    ZetMutexGuard guard(&logic->lock);
    logic->portalDataCacheHook = hook;
    logic->portalDataCacheUserData = userData;
}

void AppLogicPortalDataCacheEntityChanged(AppLogic *logic, uint32_t cache, uint32_t change, const char *entityId) {
    AppLogicPortalDataCacheHook hook;
    void *userData;
    {
        // The pair is copied under the lock and the hook is called without it, so the hook can use
        // the getters, which take the same lock. The price is that a call with the old pair may
        // still be running after a new one was set, so the old data must outlive it.
        ZetMutexGuard guard(&logic->lock);
        hook = logic->portalDataCacheHook;
        userData = logic->portalDataCacheUserData;
    }
    if (hook != nullptr)
        hook(cache, change, entityId, userData);
}

void AppLogicSetRefusedPortalKey(AppLogic *logic, const char *pin) {
    // Stored under the lock and cut to the field's size; an empty text clears the key again.
    ZetMutexGuard guard(&logic->lock);
    AppLogicCopyText(logic->refusedPortalKey, sizeof logic->refusedPortalKey, pin);
}
void AppLogicGetRefusedPortalKey(AppLogic *logic, char *out, uint32_t size) {
    AppLogicCopyField(logic, out, size, logic->refusedPortalKey);
}

#undef APP_LOGIC_REPORT_LOST_POST
#undef APP_LOGIC_INTERNAL_POSTER
#undef APP_LOGIC_INTERNAL_SIGNAL
