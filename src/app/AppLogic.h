// The application logic: one record per process that owns the application
// state. Every component posts events into one bounded queue (20); the one
// thread "AppLogicEventThread" takes them in order and hands each to the
// handler of its source. Posters run on any thread, copy their parameter and
// never wait more than about 30 ms. Also here: the sign-in getters and the
// settings the portal jobs read under `lock`. Lock order: `lock`, then the
// queue's own; no handler is called with either held.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "Os/ZetAllocator.h"
#include "Os/ZetMutex.h"
#include "Os/ZetQueue.h"
#include "Os/ZetSemaphore.h"
#include "Os/ZetThread.h"
#include "app/AppCallFlowState.h"
#include "app/AppConfiguration.h"
#include "app/AppInEventsState.h"
#include "conference-server/AppEmcpClient.h"
#include "app/AppSignInState.h"
#include "app/AppStatistics.h"
#include "conference-server/AppGlixClient.h"
#include "devices/ZetAudioDeviceManager.h"
#include "devices/ZetVideoCapturerManager.h"

struct ZetAudioDebugDialog;
struct ZetAppObj;

// Who posted an event; the event thread hands it to the handler of its source.
enum : uint32_t {
    APP_EVENT_SOURCE_INTERNAL = 0,
    APP_EVENT_SOURCE_CALLBACK = 1,
    APP_EVENT_SOURCE_EMCP = 2,
    APP_EVENT_SOURCE_GLIX = 3,
    APP_EVENT_SOURCE_HELPER = 4,
    APP_EVENT_SOURCE_GUI = 5,
    APP_EVENT_SOURCE_COUNT = 6,
};

// Internal events (source 0): mostly worker threads telling they ended.
enum : uint32_t {
    APP_INTERNALEVENT_JOINTHREADEND_GOOD = 0,
    APP_INTERNALEVENT_JOINTHREADEND_BAD = 1,
    APP_INTERNALEVENT_JOINTHREADEND_RETRY = 2,
    APP_INTERNALEVENT_JOINTHREADEND_TIMEOUT = 3,
    APP_INTERNALEVENT_LEAVETHREADEND = 4,
    APP_INTERNALEVENT_CLEANUPTHREADEND = 5,
    APP_INTERNALEVENT_ANSWERTHREADEND_TIMEOUT = 6,
    APP_INTERNALEVENT_RETRY_SIGNIN = 7,
    APP_INTERNALEVENT_CALLINGTHREADEND = 8,
    APP_INTERNALEVENT_SOUNDTHREADEND = 9,
    APP_INTERNALEVENT_WSOAPTHREADEND = 10,
    APP_INTERNALEVENT_STARTFWTHREADEND = 11,
    APP_INTERNALEVENT_PORTALDATACACHE_THREADEND = 12,
    APP_INTERNALEVENT_SELF_ACCOUNT_DATA = 13,
    APP_INTERNALEVENT_USER_SIGNED_IN = 14,
    APP_INTERNALEVENT_USER_SIGNED_OUT = 15,
    APP_INTERNALEVENT_DEVSELCHGRPTTHREADEND = 16,
    APP_INTERNALEVENT_UPDATE_PORTAL_HISTORY = 17,
    APP_INTERNALEVENT_DELAYED_START_CAMERA = 18,
    APP_INTERNALEVENT_DELAYED_STOP_CAMERA = 19,
    APP_INTERNALEVENT_PORTAL_COMMUNICATION_STATUS = 20,
    APP_INTERNALEVENT_USER_CREDENTIAL_RPT_THREADEND = 21,
    APP_INTERNALEVENT_LINK_END_POINT_STATUS = 22,
    APP_INTERNALEVENT_RECONFIGURE_AND_RESTART_CAMERA = 23,
    // Posted by the start: the manager connection and the start-up reports,
    // which own event-thread state.
    APP_INTERNALEVENT_START_UP_REPORT = 24,
    // Posted by a configuration set: what it changed that sign-in owns.
    APP_INTERNALEVENT_CONFIGURATION_CHANGED = 25,
    APP_INTERNALEVENT_COUNT = 26,
};

// Callback events (source 1), posted by device and signalling threads.
enum : uint32_t {
    APP_CALLBACKEVENT_REMOTEDISCONNECT = 0,
    APP_CALLBACKEVENT_AUDIO_CAPTURER_MANAGER = 1,
    APP_CALLBACKEVENT_AUDIO_PLAYBACK_MANAGER = 2,
    APP_CALLBACKEVENT_VIDEO_CAPTURER_MANAGER = 3,
    APP_CALLBACKEVENT_OS_DEFAULT_DEVICE_SELECTION_CHANGED = 4,
    APP_CALLBACKEVENT_VIDEO_DEVICE_STATE_CHANGE = 5,
    APP_CALLBACKEVENT_COUNT = 6,
};

// Application (call) states.
enum AppState : uint32_t {
    APP_STATE_IDLE = 0,
    APP_STATE_ANSWERING = 1,
    APP_STATE_CALLING = 2,
    APP_STATE_ACCEPTED = 3,
    APP_STATE_JOINING = 4,
    APP_STATE_JOINED = 5,
    APP_STATE_LEAVING = 6,
    APP_STATE_LEAVING_RETRY = 7,
    APP_STATE_CLEANUP = 8,
    APP_STATE_CLEANUP_RETRY = 9,
};
const char *AppStateGetName(uint32_t state);

#define APP_LOGIC_EVENT_QUEUE_CAPACITY 20u
#define APP_LOGIC_SETTING_SIZE 260u

typedef void (*AppLogicOutEventCallback)(uint32_t event, const void *parameter, uint32_t size, void *userData);
// The portal data cache hears of entities a job added to (change 1) or removed
// from (change 2) one of its caches; called on the job's thread.
typedef void (*AppLogicPortalDataCacheHook)(uint32_t cache, uint32_t change, const char *entityId, void *userData);
#define APP_LOGIC_PORTAL_CACHE_MY_CONTACTS 3u
#define APP_LOGIC_PORTAL_CACHE_ADDED 1u
#define APP_LOGIC_PORTAL_CACHE_REMOVED 2u

// One queued event: its source, its number within the source and a private copy
// of the poster's parameter (null when there was none or its size was 0). The
// size is kept only to give the copy back to the allocator.
typedef struct AppLogicEvent {
    uint32_t source;
    uint32_t type;
    void *parameter;
    uint32_t size;
} AppLogicEvent;

struct AppLogic;

// A handler runs on the event thread. It may keep the parameter by setting
// event->parameter to null; it then frees it with AppLogicEventRelease.
typedef void (*AppLogicEventHandler)(struct AppLogic *logic, AppLogicEvent *event);

// What the event thread calls: one handler per source (null: the event is
// dropped with an error) and, behind the internal and callback sources, one
// handler per type (null: received and nothing more). The call-flow, sign-in,
// sound and device handlers are filled in here as they are built.
typedef int32_t (*AppLogicRequestHandler)(struct AppLogic *logic, uint32_t request, void *record, uint32_t size);
typedef struct AppLogicHandlers {
    AppLogicRequestHandler request; // null: every request is unknown (4)
    AppLogicEventHandler source[APP_EVENT_SOURCE_COUNT];
    AppLogicEventHandler internal[APP_INTERNALEVENT_COUNT];
    AppLogicEventHandler callback[APP_CALLBACKEVENT_COUNT];
} AppLogicHandlers;
const AppLogicHandlers *AppLogicGetDefaultHandlers(void);

// The record of callback events 1 to 3: a device the manager reported added (0)
// or removed (1).
typedef struct AppLogicDeviceEvent {
    void *manager; // the logic's handle of that manager
    uint32_t event;
    void *device;   // freed by its manager once a removal is reported: the handler must not use it then
    char name[128];
    uint8_t lostByCall; // the call was using the device
} AppLogicDeviceEvent;

// The record of callback event 4: the system's default microphone (2) or speaker (1) changed.
typedef struct AppLogicDefaultDeviceChange {
    uint32_t kind;
    char name[128];
} AppLogicDefaultDeviceChange;

// The clients the logic drives, reached through one table so that tests can
// put fakes in their place. The default table holds the real ones.
typedef struct AppLogicOperations {
    AppEmcpClient *(*emcpCreate)(const char *endpointId, AppEmcpEventCallback eventCallback,
                                 AppEmcpMessageCallback messageCallback, void *userData, ZetAllocator *allocator);
    ZetBool (*emcpStop)(AppEmcpClient *client);
    void (*emcpDestroy)(AppEmcpClient *client);
    // Releases the request record of an EMCP event (invite, calling, reject,
    // cancel, join, leave) that was never handled.
    void (*emcpCloseRecord)(AppEmcpClient *client, uint32_t event, void *record);
    ZetBool (*emcpSendMessage)(AppEmcpClient *client, const uint8_t *data, ZetSizeT length);
    AppGlixClient *(*glixCreate)(const char *channelName, AppGlixEventCallback eventCallback,
                                 AppGlixSendCallback sendCallback, void *userData, ZetAllocator *allocator);
    ZetBool (*glixStart)(AppGlixClient *client);
    ZetBool (*glixStop)(AppGlixClient *client);
    void (*glixDestroy)(AppGlixClient *client);
    ZetBool (*glixReceive)(AppGlixClient *client, const char *text, ZetSizeT length);
    void (*glixCloseTransaction)(AppGlixTransaction *transaction);
    // Starts a portal job (the in-event of portal jobs goes here).
    void (*soapRequest)(struct AppLogic *logic, const void *request, uint32_t size);
    // The device side of construction: the device selection manager (on the
    // logic's settings store) and the three device managers.
    void (*deviceSelectionInitialize)(struct AppLogic *logic);
    void (*deviceSelectionUpdate)(struct AppLogic *logic);
    void (*deviceSelectionUninitialize)(struct AppLogic *logic);
    ZetBool (*cameraManagerStart)(ZetVideoCapturerManager *manager, ZetVideoCapturerManagerEventCallback callback,
                                  void *userData);
    void (*cameraManagerStop)(ZetVideoCapturerManager *manager);
    ZetBool (*microphoneManagerStart)(ZetAudioCapturerManager *manager, ZetAudioCapturerManagerCallback callback,
                                      void *userData);
    void (*microphoneManagerStop)(ZetAudioCapturerManager *manager);
    ZetBool (*speakerManagerStart)(ZetAudioPlaybackManager *manager, ZetAudioPlaybackManagerCallback callback,
                                   void *userData);
    void (*speakerManagerStop)(ZetAudioPlaybackManager *manager);
    // The manager connection as sign-in drives it.
    ZetBool (*emcpStart)(AppEmcpClient *client, const AppEmcpClientStartInfo *info);
    ZetBool (*emcpIsRegistered)(AppEmcpClient *client);
    ZetBool (*emcpIsConnecting)(AppEmcpClient *client);
    void (*emcpGetParticipantId)(AppEmcpClient *client, char *out, uint32_t size);
    uint32_t (*emcpGetConnectionPath)(AppEmcpClient *client);
    // A portal job with the sign-in's credentials and a completion (may be null).
    void (*soapJob)(struct AppLogic *logic, const void *request, uint32_t size, const char *portal,
                    const char *userName, const char *password,
                    void (*completion)(struct AppLogic *logic, uint32_t event, const void *record, uint32_t size));
    // Portal data cache request 1 (start cache 3) or 7 (stop a cache).
    void (*portalCacheRequest)(struct AppLogic *logic, uint32_t request, uint32_t cacheId);
    // What the call flow tells the manager about this endpoint's calls.
    ZetBool (*emcpReportAnswer)(AppEmcpClient *client, uint32_t answer);
    ZetBool (*emcpReportCancelCall)(AppEmcpClient *client);
    ZetBool (*emcpReportLeave)(AppEmcpClient *client);
    ZetBool (*emcpReportJoin)(AppEmcpClient *client, const char *conferenceId, const char *routerId);
} AppLogicOperations;
const AppLogicOperations *AppLogicGetDefaultOperations(void);

typedef struct AppLogic {
    ZetAllocator *allocator;
    AppLogicOutEventCallback outEventCallback;
    void *outEventUserData;
    std::atomic<uint32_t> signInState;       // 0 abandoned, 1 idle, 2..10 log-in stages
    std::atomic<uint32_t> managerStatus;     // 1 registered, 2 active
    std::atomic<uint8_t> downloadCancel;
    // The sign-in roads: the wait word (1 waiting, 2 given up), the semaphore
    // signalled when the manager status changes, and the lock a road holds for
    // its whole run so that only one runs at a time.
    std::atomic<uint32_t> waitWord;
    ZetSemaphore signInSignal;
    ZetMutex roadLock;
    std::atomic<uint8_t> passwordOverHttp; // setting, off unless set explicitly
    std::atomic<uint8_t> clientLinkEnabled; // private request 302400; the helper server reads it
    // Written by the event thread, read by jobs: under `lock`.
    ZetMutex lock;
    char userName[128];               // the current sign-in
    char portalAddress[385];
    char password[257];
    char signedInUserName[128];
    char bindChallengeResponse[129];
    char endpointId[129];
    char pid[129]; // private request 302300: the text that makes a URI the endpoint's own
    char selfEntityId[128];
    char certificateBundle[260];
    // Settings the jobs read until the settings store serves them.
    char accountWithoutCertificate[APP_LOGIC_SETTING_SIZE];
    char accountWithoutCertificatePin[APP_LOGIC_SETTING_SIZE];
    char refusedPortalKey[128]; // the key of the portal whose authority was refused last
    char portalVersion[APP_LOGIC_SETTING_SIZE];
    char authToken[APP_LOGIC_SETTING_SIZE];
    char webProxyHost[APP_LOGIC_SETTING_SIZE]; // empty: no web proxy applies
    char webProxyPort[8];
    // A guest's manager address and port while guestMirror is set (sign-in mirrors them).
    uint8_t guestMirror;
    char guestServerAddress[192];
    char guestServerPort[8];
    // The label the page set for the renderer (at most 32 characters).
    char rendererLabel[33];
    // The application objects' audio debug window; null without them.
    struct ZetAudioDebugDialog *audioDebugDialog;
    // The engine's log consumers, whose settings window in-event 200300 shows; null without them.
    struct AppLogSettings *logSettings;
    AppLogicPortalDataCacheHook portalDataCacheHook;
    void *portalDataCacheUserData;
    // The portal data cache thread record, null while no cache thread exists;
    // the cache module guards it.
    struct PortalDataCacheThread *portalDataCacheThread;
    // ---- the event machine ----
    const AppLogicHandlers *handlers;     // the default table unless a test sets its own
    void *handlersContext;                // for a test's handlers
    const AppLogicOperations *operations; // set before construction; null: the default table
    AppConfiguration *configuration;      // the settings store, set before construction; may be null
    std::atomic<uint32_t> state;          // AppState; written by the event thread and the call flow
    std::atomic<bool> tonePlaying;        // a sound plays: in-event 1000 is dropped
    uint32_t soundNumber;                 // the sound playing, reported when it ends
    struct AppLogicSoundPlayer *soundPlayer; // the sound thread's record, the event thread's (AppLogicSound.h)
    uint8_t roomSystem;
    uint64_t parentWindow;
    int32_t videoRect[4]; // left, top, right, bottom; zeros when none was given
    ZetQueue joinQueue;   // capacity 1 each: the event thread wakes the join thread
    ZetQueue leaveQueue;
    ZetMutex deviceLock;  // device add/remove monitoring: the lost-device table and the report threads
    struct AppLostDevice {
        uint8_t inUse;
        uint32_t kind;
        char name[128];
        uint8_t addedBack;
    } lostDevices[16];
    struct AppDeviceReport *deviceReports; // running report threads, owned here
    uint32_t deviceReportCount;            // names the next report thread
    ZetMutex speakerLock; // speaker control
    ZetQueue eventQueue;  // of AppLogicEvent *, capacity 20; exists while started
    ZetMutex eventFreeLock; // held to free a handled event and to read the queue's head
    ZetThread eventThread;
    std::atomic<bool> eventThreadRunning;
    std::atomic<int32_t> postsInFlight; // posters inside OnEvent: stop frees the queue only after them
    std::mutex configurationLock;       // configuration sets run one at a time
    AppEmcpClient *emcpClient;
    AppGlixClient *glixClient;
    ZetVideoCapturerManager cameraManager;
    ZetAudioCapturerManager microphoneManager;
    ZetAudioPlaybackManager speakerManager;
    // Set once construction is complete: until then the device listeners only log.
    std::atomic<bool> managersRunning;
    char userId[128]; // the "User ID" setting at construction
    AppSignInState signIn; // the event thread's
    AppCallFlowState call; // the current call, the event thread's but for its atomics
    // ---- the call objects ----
    // The application objects: read under appObjLock shared, published and
    // withdrawn under it exclusively (see AppCallObjects.h).
    std::shared_mutex appObjLock;
    struct ZetAppObj *appObj;
    std::atomic<uint8_t> appObjExists;
    // The microphone's master volume before the engine changed it (percent).
    std::atomic<uint32_t> savedMicMasterVolume;
    std::atomic<bool> micMasterVolumeSaved;
    std::atomic<bool> speakerMuted; // lives across calls
    // Echo tracking of the selected microphone and speaker: built at the first
    // statistics start, changed by the event thread, the statistics thread and
    // configuration requests under its own lock.
    struct AppEchoCoupling {
        std::atomic<bool> built;
        ZetMutex lock;
        ZetString microphone, speaker;
        uint8_t valid, detected;
        uint32_t counter;
    } echoCoupling;
    uint32_t participantLimit;   // 8 unless the page set one
    std::atomic<uint32_t> videoPreferences; // "Video Preferences" when the objects were built
    std::atomic<uint8_t> cameraSelected, microphoneSelected, speakerSelected; // the report threads read them
    // Read by requests on the page's threads while the event thread changes them.
    std::atomic<uint8_t> cameraServerMuted, microphoneServerMuted;
    std::atomic<uint8_t> videoMuted, videoPrivate, microphoneMuted;
    // ---- sharing, preview and label (AppShare.h), the event thread's ----
    // 0 none, 1..5 monitor + 1, 6 or more a window; cleared by the capturer's
    // thread when a share ends by itself.
    std::atomic<uint32_t> currentShare;
    std::atomic<uint8_t> videoMutedByUser, videoMutedByServer; // request 102300 changes them too
    char label[33];
    uint8_t speakerInUseByCall;   // under speakerLock: the call's speaker was started
    uint8_t cameraRestartPending; // the camera is reconfigured after a failed start
    std::atomic<uint32_t> previewMode; // 0 off, 1 picture-in-picture, 2 docked; set by the preview requests
    uint32_t cameraTimerState;        // 1 after a delayed camera start, 2 after a delayed stop
    int64_t cameraTimerTime;          // monotonic ns of that start or stop
    // The camera start/stop timer thread (AppShare.h), managed on the event thread.
    struct AppCameraTimer {
        ZetThread thread;
        ZetSemaphore wake;         // released by a drop: the wait ends without the event
        uint32_t event;            // internal event 18 or 19
        ZetTime delay;
        uint8_t built;             // thread and semaphore exist until joined
        std::atomic<bool> running; // from the start until its event's handler or a drop
    } cameraTimer;
    char participantId[257];     // the manager's name for this endpoint
    char routerAddress[257];     // the router of the call being joined; written under `lock` (requests read it)
    char routerIdentity[257];    // its SCIP identity from the manager's join command: the only caller let in
    int64_t maxReceiveBandwidth; // from the bound user's profile; -1 none
    int64_t maxSendBandwidth;
    // ---- statistics, alarms and limits (AppLogicStatistics.h) ----
    AppStatistics statistics;
    // ---- what the in-events leave behind (AppInEvents.h) ----
    AppInEventsState inEvents;
} AppLogic;

// The rectangle is {left, top, right, bottom} or null. Null, logged, on failure
// with nothing left built. The room-system mode, the settings store and the
// operations table (null: the real clients and devices) are set in the record
// before. Starts the device managers: every present device is reported then.
AppLogic *AppLogicConstruct(AppLogic *logic, AppLogicOutEventCallback callback, void *userData, uint64_t parentWindow,
                            const int32_t *rect, ZetAllocator *allocator);
// After AppLogicStop, or in its place when the start failed.
void AppLogicDestruct(AppLogic *logic);
// Event queue, event thread, EMCP and Glix clients. True at once when running.
ZetBool AppLogicStart(AppLogic *logic, const char *endpointId);
// Ends any call, stops the clients and the event thread and frees the events
// never handled. Always true; a second call does nothing.
ZetBool AppLogicStop(AppLogic *logic);

// The one way into the queue, from any thread: copies the parameter, tries the
// push three times 10 ms apart. ZET_FALSE when not running or the event was lost.
ZetBool OnEvent(AppLogic *logic, uint32_t source, uint32_t type, const void *parameter, uint32_t size);
// Logs the count, the capacity and the event at the head of the event queue.
void DumpQueueInfo(AppLogic *logic);
// Gives an event's parameter copy back to the allocator.
void AppLogicEventRelease(AppLogic *logic, AppLogicEvent *event);

// Posters of the other components: a failed post is logged under the poster's
// name and reported as out-event 100 {86}.
ZetBool AppLogicOnGuiEvent(uint32_t type, const void *parameter, uint32_t size, AppLogic *logic);
ZetBool AppLogicOnEmcpEvent(uint32_t type, const void *parameter, uint32_t size, AppLogic *logic);
ZetBool AppLogicOnHelperEvent(uint32_t type, const void *parameter, uint32_t size, AppLogic *logic);
// The value is pointer-sized: the Glix client hands over its transaction.
ZetBool AppLogicOnGlixEvent(uint32_t type, uintptr_t value, AppLogic *logic);
// The hooks that join the two manager clients: a Glix message the EMCP client
// received goes to the Glix client; the Glix client sends through the EMCP endpoint.
ZetBool AppLogicOnEmcpAppMessage(const uint8_t *data, ZetSizeT length, void *logic);
void AppLogicGlixSend(const char *text, ZetSizeT length, void *logic, AppGlixTransaction *transaction);

// A request of the client API, on the caller's thread: 0 done, 1 failed,
// 2 wrong record size, 4 unknown, or the request's own code.
int32_t AppLogicOnRequest(AppLogic *logic, uint32_t request, void *record, uint32_t size);

// The request dispatch (AppLogicRequests.cpp): receipt, size, conditions and
// answer of every public request; 4 for unknown numbers. The envelope 199999
// answers 2 for a wrong size and else 0 once its private request ran.
int32_t AppLogicOnGuiRequest(uint32_t request, void *record, uint32_t size, AppLogic *logic);
// A private request: its data size bounds what it writes; a record too small
// for its answer, or a request that cannot answer now, leaves it as it was.
void OnGuiPrivateRequest(const struct NorvuClientPrivateRequest *envelope, AppLogic *logic);
// The default table's request handler: AppLogicOnGuiRequest.
int32_t AppLogicOnDefaultRequest(AppLogic *logic, uint32_t request, void *record, uint32_t size);
// The application objects hand in their audio debug window, and null before
// they destroy it; showing it (false without one) holds `lock` meanwhile.
void AppLogicSetAudioDebugDialog(AppLogic *logic, struct ZetAudioDebugDialog *dialog);
ZetBool AppLogicShowAudioDebugWindow(AppLogic *logic);
// The engine hands in its log consumers after construction (null: none); the
// settings window of the file consumer is shown under `lock`, false without it.
void AppLogicSetLogSettings(AppLogic *logic, struct AppLogSettings *settings);
ZetBool AppLogicShowLogSettings(AppLogic *logic);

// Calls the out-event callback; the parameter is valid only during the call.
void AppLogicSendOutEvent(AppLogic *logic, uint32_t event, const void *parameter, uint32_t size);
// Out-event 100: the 276-byte user message with its type and code.
void AppLogicSendUserMessage(AppLogic *logic, uint32_t type, uint32_t code);

// Internal posters: each queues a copy of its parameter.
ZetBool AppLogicSendEventSoapDestructThread(const void *job, uint32_t size, AppLogic *logic);
ZetBool AppLogicSendEventPortalDataCacheThreadDestruct(AppLogic *logic);
ZetBool AppLogicSendEventSelfAccountDataNorvuClientThread(const void *entity, uint32_t size, AppLogic *logic);
ZetBool AppLogicSendEventSignedInNorvuClientThread(const void *record, uint32_t size, AppLogic *logic);
ZetBool AppLogicSendEventSignedOutNorvuClientThread(AppLogic *logic);
ZetBool AppLogicSendEventUpdatePortalHistory(const void *record, uint32_t size, AppLogic *logic);
ZetBool AppLogicSendEventPortalCommunicationStatus(const void *record, uint32_t size, AppLogic *logic);
ZetBool AppLogicSendEventLinkEndPointStatus(const void *record, uint32_t size, AppLogic *logic);
ZetBool AppLogicSendEventDeviceSelectionChangeReportThreadDestruct(const void *thread, uint32_t size,
                                                                    AppLogic *logic);
ZetBool AppLogicSendEventUserCredentialReportThreadDestruct(const void *thread, uint32_t size, AppLogic *logic);

// Sign-in data and settings, copied into the caller's buffer (always terminated).
void AppLogicGetUserName(AppLogic *logic, char *out, uint32_t size);
void AppLogicGetSignedInUserName(AppLogic *logic, char *out, uint32_t size);
void AppLogicGetSelfEntityId(AppLogic *logic, char *out, uint32_t size);
void AppLogicGetBindChallengeResponse(AppLogic *logic, char *out, uint32_t size);
void AppLogicGetCertificateBundle(AppLogic *logic, char *out, uint32_t size);
void AppLogicGetAccountWithoutCertificate(AppLogic *logic, char *out, uint32_t size);
void AppLogicGetAccountWithoutCertificatePin(AppLogic *logic, char *out, uint32_t size);
void AppLogicGetPortalVersion(AppLogic *logic, char *out, uint32_t size);
void AppLogicGetAuthToken(AppLogic *logic, char *out, uint32_t size);
void AppLogicSetAuthToken(AppLogic *logic, const char *token);
// The participant identifier the page set (private request 302300), always terminated.
void AppLogicGetPid(AppLogic *logic, char *out, uint32_t size);
void AppLogicSetPid(AppLogic *logic, const char *pid);
// 0 copied; 2 when the size is not 129.
uint32_t AppLogicGetEndpointId(AppLogic *logic, char *out, uint32_t size);
// Non-zero when a web proxy applies to `destination`; the proxy's host and port are copied.
uint32_t AppLogicGetWebProxy(AppLogic *logic, char *host, uint32_t hostSize, char *port, uint32_t portSize,
                             const char *destination);
// The cache installs its hook (null removes it); jobs call it outside the lock.
void AppLogicSetPortalDataCacheHook(AppLogic *logic, AppLogicPortalDataCacheHook hook, void *userData);
void AppLogicPortalDataCacheEntityChanged(AppLogic *logic, uint32_t cache, uint32_t change, const char *entityId);
// A road ended with 60: the portal's key, which accepting the portal stores as its pin.
void AppLogicSetRefusedPortalKey(AppLogic *logic, const char *pin);
void AppLogicGetRefusedPortalKey(AppLogic *logic, char *out, uint32_t size);
// Clears "Account Without Certificate" (and its pin) when it names another portal.
void AppLogicCheckAccountWithoutCertificate(AppLogic *logic, const char *user, const char *portal);
