// The application logic's record and the few services the portal jobs use:
// the out-event sender, the posters of internal events onto the event queue,
// the sign-in getters and the settings the jobs read. The event queue is
// drained by the event thread (or a test); posters run on any thread and
// copy their parameter. Lock order: the queue lock, then nothing.
#pragma once

#include <stdint.h>

#include <atomic>

#include "Os/ZetAllocator.h"
#include "Os/ZetMutex.h"
#include "Os/ZetSemaphore.h"

// Internal events of the event thread.
enum {
    APP_INTERNALEVENT_WSOAPTHREADEND = 10,
    APP_INTERNALEVENT_PORTALDATACACHE_THREADEND = 12,
    APP_INTERNALEVENT_SELF_ACCOUNT_DATA = 13,
    APP_INTERNALEVENT_USER_SIGNED_IN = 14,
    APP_INTERNALEVENT_USER_SIGNED_OUT = 15,
    APP_INTERNALEVENT_UPDATE_PORTAL_HISTORY = 17,
    APP_INTERNALEVENT_PORTAL_COMMUNICATION_STATUS = 20,
};

#define APP_LOGIC_EVENT_QUEUE_SIZE 64u
#define APP_LOGIC_SETTING_SIZE 260u

typedef void (*AppLogicOutEventCallback)(uint32_t event, const void *parameter, uint32_t size, void *userData);
// The portal data cache hears of entities a job added to (change 1) or removed
// from (change 2) one of its caches; called on the job's thread.
typedef void (*AppLogicPortalDataCacheHook)(uint32_t cache, uint32_t change, const char *entityId, void *userData);
#define APP_LOGIC_PORTAL_CACHE_MY_CONTACTS 3u
#define APP_LOGIC_PORTAL_CACHE_ADDED 1u
#define APP_LOGIC_PORTAL_CACHE_REMOVED 2u

// One queued event: its number and a copy of its parameter (null when it has none).
typedef struct AppLogicEvent {
    uint32_t event;
    void *parameter;
    uint32_t size;
} AppLogicEvent;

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
    // Written by the event thread, read by jobs: under `lock`.
    ZetMutex lock;
    char userName[128];               // the current sign-in
    char portalAddress[385];
    char password[257];
    char signedInUserName[128];
    char bindChallengeResponse[129];
    char endpointId[129];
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
    AppLogicPortalDataCacheHook portalDataCacheHook;
    void *portalDataCacheUserData;
    // The portal data cache thread record, null while no cache thread exists;
    // the cache module guards it.
    struct PortalDataCacheThread *portalDataCacheThread;
    ZetBool started;
    // The event queue, first in first out.
    AppLogicEvent events[APP_LOGIC_EVENT_QUEUE_SIZE];
    uint32_t eventHead;
    uint32_t eventCount;
    ZetSemaphore eventReady; // one count per queued event
} AppLogic;

AppLogic *AppLogicConstruct(AppLogic *logic, ZetAllocator *allocator, AppLogicOutEventCallback callback,
                            void *userData);
// Frees the parameters of events still queued.
void AppLogicDestruct(AppLogic *logic);

// Calls the out-event callback; the parameter is valid only during the call.
void AppLogicSendOutEvent(AppLogic *logic, uint32_t event, const void *parameter, uint32_t size);
// Takes the oldest queued event; ZET_FALSE when none. The caller frees its parameter
// with AppLogicEventRelease.
ZetBool AppLogicTakeEvent(AppLogic *logic, AppLogicEvent *event);
// As AppLogicTakeEvent, waiting up to `timeout` (ZET_TIME_INFINITE: no limit) for one.
ZetBool AppLogicWaitEvent(AppLogic *logic, AppLogicEvent *event, ZetTime timeout);
void AppLogicEventRelease(AppLogic *logic, AppLogicEvent *event);

// Posters: each queues a copy of its parameter; ZET_FALSE, logged and reported as
// out-event 100 {86}, when the queue stays full.
ZetBool AppLogicSendEventSoapDestructThread(const void *job, uint32_t size, AppLogic *logic);
ZetBool AppLogicSendEventPortalDataCacheThreadDestruct(AppLogic *logic);
ZetBool AppLogicSendEventSelfAccountDataNorvuClientThread(const void *entity, uint32_t size, AppLogic *logic);
ZetBool AppLogicSendEventSignedInNorvuClientThread(const void *record, uint32_t size, AppLogic *logic);
ZetBool AppLogicSendEventSignedOutNorvuClientThread(AppLogic *logic);
ZetBool AppLogicSendEventUpdatePortalHistory(const void *record, uint32_t size, AppLogic *logic);
ZetBool AppLogicSendEventPortalCommunicationStatus(const void *record, uint32_t size, AppLogic *logic);

// Queues an in-event (201111 stops the manager client); ZET_FALSE when the engine is not started.
ZetBool NorvuClientSendEvent(AppLogic *logic, uint32_t event, const void *parameter, uint32_t size);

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
