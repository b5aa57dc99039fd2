// The application logic's record: the event queue the posters fill and the
// sign-in and settings fields the portal jobs read under the record's lock.
#include "app/AppLogic.h"

#include <string.h>

#include "Os/ZetNamedLogCategory.h"

namespace {

// The application logic logs under "App".
ZetNamedLogCategory gCategory("App");

#define APP_LOGIC_OUT_EVENT_ERROR 100u
#define APP_LOGIC_ERROR_QUEUE_FULL 86u

void CopyText(char *out, uint32_t size, const char *text) {
    if (size == 0)
        return;
    const size_t length = strnlen(text, size - 1);
    memcpy(out, text, length);
    out[length] = '\0';
}

// Copies a field of the record under its lock.
void CopyField(AppLogic *logic, char *out, uint32_t size, const char *field) {
    ZetMutexGuard guard(&logic->lock);
    CopyText(out, size, field);
}

ZetBool Post(AppLogic *logic, uint32_t event, const void *parameter, uint32_t size) {
    void *copy = nullptr;
    if (parameter != nullptr && size > 0) {
        copy = ZetAllocatorAllocate(logic->allocator, size);
        if (copy == nullptr) {
            ZET_LOG_ERROR(gCategory.Get(), "OnEvent() returned error!");
            return ZET_FALSE;
        }
        memcpy(copy, parameter, size);
    }
    {
        ZetMutexGuard guard(&logic->lock);
        if (logic->eventCount < APP_LOGIC_EVENT_QUEUE_SIZE) {
            const uint32_t slot = (logic->eventHead + logic->eventCount) % APP_LOGIC_EVENT_QUEUE_SIZE;
            logic->events[slot] = {event, copy, copy != nullptr ? size : 0};
            ++logic->eventCount;
            ZetSemaphoreRelease(&logic->eventReady);
            return ZET_TRUE;
        }
    }
    if (copy != nullptr)
        ZetAllocatorDeallocate(logic->allocator, copy, size);
    ZET_LOG_ERROR(gCategory.Get(), "OnEvent() returned error!");
    uint8_t error[276] = {};
    const uint32_t code = APP_LOGIC_ERROR_QUEUE_FULL;
    memcpy(error, &code, sizeof code);
    AppLogicSendOutEvent(logic, APP_LOGIC_OUT_EVENT_ERROR, error, sizeof error);
    return ZET_FALSE;
}

} // namespace

AppLogic *AppLogicConstruct(AppLogic *logic, ZetAllocator *allocator, AppLogicOutEventCallback callback,
                            void *userData) {
    if (ZetMutexConstruct(&logic->lock) == nullptr)
        return nullptr;
    if (ZetCountingSemaphoreConstruct(&logic->eventReady, 0) == nullptr) {
        ZetMutexDestruct(&logic->lock);
        return nullptr;
    }
    if (ZetCountingSemaphoreConstruct(&logic->signInSignal, 0) == nullptr) {
        ZetSemaphoreDestruct(&logic->eventReady);
        ZetMutexDestruct(&logic->lock);
        return nullptr;
    }
    if (ZetMutexConstruct(&logic->roadLock) == nullptr) {
        ZetSemaphoreDestruct(&logic->signInSignal);
        ZetSemaphoreDestruct(&logic->eventReady);
        ZetMutexDestruct(&logic->lock);
        return nullptr;
    }
    logic->waitWord = 0;
    logic->passwordOverHttp = 0;
    logic->refusedPortalKey[0] = '\0';
    logic->allocator = allocator;
    logic->outEventCallback = callback;
    logic->outEventUserData = userData;
    logic->signInState = 1;
    logic->managerStatus = 0;
    logic->downloadCancel = 0;
    logic->userName[0] = logic->portalAddress[0] = logic->password[0] = '\0';
    logic->signedInUserName[0] = logic->bindChallengeResponse[0] = logic->endpointId[0] = '\0';
    logic->selfEntityId[0] = logic->certificateBundle[0] = '\0';
    logic->accountWithoutCertificate[0] = logic->accountWithoutCertificatePin[0] = '\0';
    logic->portalVersion[0] = logic->authToken[0] = logic->webProxyHost[0] = logic->webProxyPort[0] = '\0';
    logic->portalDataCacheHook = nullptr;
    logic->portalDataCacheUserData = nullptr;
    logic->portalDataCacheThread = nullptr;
    logic->started = ZET_TRUE;
    logic->eventHead = logic->eventCount = 0;
    return logic;
}

void AppLogicDestruct(AppLogic *logic) {
    AppLogicEvent event;
    while (AppLogicTakeEvent(logic, &event))
        AppLogicEventRelease(logic, &event);
    memset(logic->password, 0, sizeof logic->password);
    memset(logic->authToken, 0, sizeof logic->authToken);
    memset(logic->bindChallengeResponse, 0, sizeof logic->bindChallengeResponse);
    ZetMutexDestruct(&logic->roadLock);
    ZetSemaphoreDestruct(&logic->signInSignal);
    ZetSemaphoreDestruct(&logic->eventReady);
    ZetMutexDestruct(&logic->lock);
}

void AppLogicSendOutEvent(AppLogic *logic, uint32_t event, const void *parameter, uint32_t size) {
    if (logic->outEventCallback != nullptr)
        logic->outEventCallback(event, parameter, size, logic->outEventUserData);
}

ZetBool AppLogicTakeEvent(AppLogic *logic, AppLogicEvent *event) {
    ZetMutexGuard guard(&logic->lock);
    if (logic->eventCount == 0)
        return ZET_FALSE;
    *event = logic->events[logic->eventHead];
    logic->eventHead = (logic->eventHead + 1) % APP_LOGIC_EVENT_QUEUE_SIZE;
    --logic->eventCount;
    return ZET_TRUE;
}

ZetBool AppLogicWaitEvent(AppLogic *logic, AppLogicEvent *event, ZetTime timeout) {
    return ZetSemaphoreWait(&logic->eventReady, timeout) ? AppLogicTakeEvent(logic, event) : ZET_FALSE;
}

void AppLogicEventRelease(AppLogic *logic, AppLogicEvent *event) {
    if (event->parameter != nullptr)
        ZetAllocatorDeallocate(logic->allocator, event->parameter, event->size);
    event->parameter = nullptr;
}

ZetBool AppLogicSendEventSoapDestructThread(const void *job, uint32_t size, AppLogic *logic) {
    return Post(logic, APP_INTERNALEVENT_WSOAPTHREADEND, job, size);
}
ZetBool AppLogicSendEventPortalDataCacheThreadDestruct(AppLogic *logic) {
    return Post(logic, APP_INTERNALEVENT_PORTALDATACACHE_THREADEND, nullptr, 0);
}
ZetBool AppLogicSendEventSelfAccountDataNorvuClientThread(const void *entity, uint32_t size, AppLogic *logic) {
    return Post(logic, APP_INTERNALEVENT_SELF_ACCOUNT_DATA, entity, size);
}
ZetBool AppLogicSendEventSignedInNorvuClientThread(const void *record, uint32_t size, AppLogic *logic) {
    return Post(logic, APP_INTERNALEVENT_USER_SIGNED_IN, record, size);
}
ZetBool AppLogicSendEventSignedOutNorvuClientThread(AppLogic *logic) {
    return Post(logic, APP_INTERNALEVENT_USER_SIGNED_OUT, nullptr, 0);
}
ZetBool AppLogicSendEventUpdatePortalHistory(const void *record, uint32_t size, AppLogic *logic) {
    return Post(logic, APP_INTERNALEVENT_UPDATE_PORTAL_HISTORY, record, size);
}
ZetBool AppLogicSendEventPortalCommunicationStatus(const void *record, uint32_t size, AppLogic *logic) {
    return Post(logic, APP_INTERNALEVENT_PORTAL_COMMUNICATION_STATUS, record, size);
}

ZetBool NorvuClientSendEvent(AppLogic *logic, uint32_t event, const void *parameter, uint32_t size) {
    if (logic == nullptr || !logic->started)
        return ZET_FALSE;
    return Post(logic, event, parameter, size);
}

void AppLogicGetUserName(AppLogic *logic, char *out, uint32_t size) { CopyField(logic, out, size, logic->userName); }
void AppLogicGetSignedInUserName(AppLogic *logic, char *out, uint32_t size) {
    CopyField(logic, out, size, logic->signedInUserName);
}
void AppLogicGetSelfEntityId(AppLogic *logic, char *out, uint32_t size) {
    CopyField(logic, out, size, logic->selfEntityId);
}
void AppLogicGetBindChallengeResponse(AppLogic *logic, char *out, uint32_t size) {
    CopyField(logic, out, size, logic->bindChallengeResponse);
}
void AppLogicGetCertificateBundle(AppLogic *logic, char *out, uint32_t size) {
    CopyField(logic, out, size, logic->certificateBundle);
}
void AppLogicGetAccountWithoutCertificate(AppLogic *logic, char *out, uint32_t size) {
    CopyField(logic, out, size, logic->accountWithoutCertificate);
}
void AppLogicGetAccountWithoutCertificatePin(AppLogic *logic, char *out, uint32_t size) {
    CopyField(logic, out, size, logic->accountWithoutCertificatePin);
}
void AppLogicGetPortalVersion(AppLogic *logic, char *out, uint32_t size) {
    CopyField(logic, out, size, logic->portalVersion);
}
void AppLogicGetAuthToken(AppLogic *logic, char *out, uint32_t size) { CopyField(logic, out, size, logic->authToken); }
void AppLogicSetAuthToken(AppLogic *logic, const char *token) {
    ZetMutexGuard guard(&logic->lock);
    CopyText(logic->authToken, sizeof logic->authToken, token);
}

uint32_t AppLogicGetEndpointId(AppLogic *logic, char *out, uint32_t size) {
    if (size != sizeof logic->endpointId)
        return 2;
    CopyField(logic, out, size, logic->endpointId);
    return 0;
}

uint32_t AppLogicGetWebProxy(AppLogic *logic, char *host, uint32_t hostSize, char *port, uint32_t portSize,
                             const char *destination) {
    (void)destination;
    ZetMutexGuard guard(&logic->lock);
    if (logic->webProxyHost[0] == '\0')
        return 0;
    CopyText(host, hostSize, logic->webProxyHost);
    CopyText(port, portSize, logic->webProxyPort);
    return 1;
}

void AppLogicCheckAccountWithoutCertificate(AppLogic *logic, const char *user, const char *portal) {
    (void)user;
    ZetMutexGuard guard(&logic->lock);
    if (logic->accountWithoutCertificate[0] != '\0' && strcmp(logic->accountWithoutCertificate, portal) != 0) {
        logic->accountWithoutCertificate[0] = '\0';
        memset(logic->accountWithoutCertificatePin, 0, sizeof logic->accountWithoutCertificatePin);
    }
}

void AppLogicSetPortalDataCacheHook(AppLogic *logic, AppLogicPortalDataCacheHook hook, void *userData) {
    ZetMutexGuard guard(&logic->lock);
    logic->portalDataCacheHook = hook;
    logic->portalDataCacheUserData = userData;
}

void AppLogicPortalDataCacheEntityChanged(AppLogic *logic, uint32_t cache, uint32_t change, const char *entityId) {
    AppLogicPortalDataCacheHook hook;
    void *userData;
    {
        ZetMutexGuard guard(&logic->lock);
        hook = logic->portalDataCacheHook;
        userData = logic->portalDataCacheUserData;
    }
    if (hook != nullptr)
        hook(cache, change, entityId, userData);
}

void AppLogicSetRefusedPortalKey(AppLogic *logic, const char *pin) {
    ZetMutexGuard guard(&logic->lock);
    CopyText(logic->refusedPortalKey, sizeof logic->refusedPortalKey, pin);
}
void AppLogicGetRefusedPortalKey(AppLogic *logic, char *out, uint32_t size) {
    CopyField(logic, out, size, logic->refusedPortalKey);
}
