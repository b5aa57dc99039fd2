// Portal jobs: the table of request types, the job record's making, the job
// thread and the response records. Jobs run on their own threads; the module
// words they share are atomics or sit under gPasswordLock.
#include "app/NorvuClientSoap.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <type_traits>

#include "Os/ZetNamedLogCategory.h"
#include "Os/ZetString.h"
#include "app/AppWsoapDirectory.h"
#include "app/AppWsoapRooms.h"
#include "app/AppWsoapSignIn.h"
#include "app/NorvuClientSoapLogin.h"
#include "transport/ZetProxyDiscovery.h"

namespace {

// Jobs log with the SOAP client, which registers the category.
ZetNamedLogCategory gNorvuClientSoapCategory("AppWsoapClient");

// Starts as NONE and is then moved by FindProxy and the client version jobs. Only DIRECT has an
// effect on FindProxy, which then skips the proxy lookup; under NONE and PROXY it looks again.
// Only PROXY lets a failed request be repeated without the proxy.
std::atomic<uint32_t> gConnectionPath{NORVU_CLIENT_SOAP_PATH_NONE};
std::atomic<uint32_t> gJobCounter{0};
// Counts jobs from their admission in NorvuClientSoapInterfaceMakeSoapRequest until
// NorvuClientSoapRequestDestruct has freed them, so a job whose thread has ended still holds its
// place until its destruct event is handled. Each path that gives up after admission has to take
// its own count back.
std::atomic<uint32_t> gJobsRunning{0};
// A replacement for the wait between auth token attempts; while it is null, Pause sleeps for its
// built-in interval. It is atomic because job threads read it while NorvuClientSoapSetPause may be
// storing a new one.
std::atomic<void (*)(void)> gPause{nullptr};

// The remembered password: a lock of its own, wiped when cleared.
struct RememberedPassword {
    ZetMutex lock;
    // Holds 256 characters and the terminator. An empty text means that no password is remembered,
    // which is what UserCredentials and RunAuthToken test for.
    char text[257];
    RememberedPassword() { ZetMutexConstruct(&lock); memset(text, 0, sizeof text); }
    ~RememberedPassword() { ZetMutexDestruct(&lock); }
};
// The static local is constructed on first use, and the language makes that first construction
// thread-safe, so job threads and the caller's thread can arrive here together. Callers must still
// take the lock before they touch the text.
RememberedPassword &Remembered() {
    static RememberedPassword password;
    return password;
}
// Hands out a copy, so that no caller holds the lock during a network call. The copy is the
// caller's to wipe; the callers in this file clear theirs as soon as they have used it.
void GetRememberedPassword(char (&out)[257]) {
    RememberedPassword &p = Remembered();
    ZetMutexGuard guard(&p.lock);
    memcpy(out, p.text, sizeof out);
}

// Copies at most n - 1 characters and terminates the field; a null text gives an empty one. Bytes
// behind the terminator are left alone: writing "xy" over "abcdef" leaves "def" in the buffer,
// which is why NorvuClientSoapSetPassword wipes its field before it copies.
template <size_t n> void NorvuClientSoapCopyText(char (&field)[n], const char *text) {
    if (text == nullptr) {
        field[0] = '\0';
        return;
    }
    const size_t length = strnlen(text, n - 1);
    memcpy(field, text, length);
    field[length] = '\0';
}
// The same copy for a size known only at run time. The size must be at least 1, because size - 1
// would wrap for 0, and unlike NorvuClientSoapCopyText this one takes no null text.
void CopyTextInto(char *field, size_t size, const char *text) {
    const size_t length = strnlen(text, size - 1);
    memcpy(field, text, length);
    field[length] = '\0';
}
// A text field of a request record, which may lack its terminator.
template <size_t n, size_t m> void CopyField(char (&field)[n], const char (&from)[m]) {
    // The limit comes from the smaller of the two arrays, so neither is overrun: from 64 bytes
    // into 128, or from 128 into 64, at most 63 characters are copied. A source that fills its
    // array without a terminator loses its last character.
    const size_t length = strnlen(from, (m < n ? m : n) - 1);
    memcpy(field, from, length);
    field[length] = '\0';
}

// Picks the service path and also decides the credentials: WSoapRequestThreadEntry branches on
// this value, so moving a request type to another service changes what it signs in with.
enum class Service { Desk, User, User1, Guest, Version };

// User1 is the User service under the "v1_1/" prefix, the same prefix UpdateWsdlVersion puts
// before a path at run time. A type must therefore use one way or the other: User1 together with
// the wsdl flag would get the prefix twice. The last return covers a value outside the
// enumerators.
const char *ServicePath(Service service) {
    switch (service) {
    case Service::Desk:
        return "NorvuDesktopService";
    case Service::User:
        return "NorvuPortalUserService";
    case Service::User1:
        return "v1_1/NorvuPortalUserService";
    case Service::Guest:
        return "NorvuPortalGuestService";
    case Service::Version:
        return "NorvuLicenseService";
    }
    return "NorvuDesktopService";
}

// One request type: its body, how the request fills it, the operation and the answer.
struct TypeRow {
    // Must be unique in the table, since FindType takes the first match. It is also written to the
    // first word of the body, and the response echoes that word.
    uint32_t type;
    Service service;
    // When set, RunJob calls UpdateWsdlVersion with the stored portal version before the request
    // is sent.
    bool wsdl;
    // Allows one more run without the web proxy after a failure, and only while the connection
    // path is PROXY. Type 50 leaves this false because RunAuthToken does its own repeats.
    bool retry;
    const char *name; // in the log texts: "Sending SOAP <name> request"
    // The least number of bytes a request must have. It is checked before fill runs, so fill may
    // read the whole record without looking at the size.
    uint32_t requestSize;
    uint32_t bodySize;
    size_t resultOffset; // of the body's result field; APP_WSOAP_NO_FIELD: none
    uint32_t responseSize;
    // Runs on the caller's thread and copies what it needs out of the request, so the caller may
    // drop the request once the call returns. The body it gets is already zeroed and has its head
    // words set.
    void (*fill)(void *body, const void *request);
    // Runs on the job's thread and returns 0 for success; details of a failure are read from the
    // body's head and result field. It is null for types 8, 53 and 54, which RunJob sends down
    // their own roads before it could be called.
    uint32_t (*run)(AppWsoapClientParams *params, void *body);
    // Turns the finished body into the record sent out. Null means that the type answers
    // elsewhere: Answer then returns at once and NorvuClientPrivateMakeSoapResponse reports the
    // type as not handled.
    void (*respond)(void *record, const void *body);
    bool requestIdFirst; // the media records' head
    void (*after)(NorvuClientWsoapJob *job, const void *body); // after the answer; may be null
    void (*release)(void *body);                                // before the body is freed; may be null
};

// The head words of a body, whichever order its record keeps them in.
struct HeadFields {
    // Pointers into the body itself, so writing through them changes the body, and they are valid
    // only as long as the body is.
    uint32_t *jobNumber, *pluginResult, *httpStatus, *requestId;
};
// The two head layouts differ in where the request ID stands, so a body cast to the wrong one
// would have its words mixed up. Only the media rows, types 32 to 35, set the flag. Code that
// handles bodies of unknown type should reach these words through here.
HeadFields Head(const TypeRow &row, void *body) {
    if (row.requestIdFirst) {
        auto *h = static_cast<AppWsoapJobHeadRequestIdFirst *>(body);
        return {&h->jobNumber, &h->pluginResult, &h->httpStatus, &h->requestId};
    }
    auto *h = static_cast<AppWsoapJobHead *>(body);
    return {&h->jobNumber, &h->pluginResult, &h->httpStatus, &h->requestId};
}

// Gives an operation with a typed body the untyped signature the table needs. Body and operation
// are fixed at compile time for each row, so the cast is right as long as the row's bodySize and
// fill name the same Body.
template <class Body, uint32_t (*operation)(AppWsoapClientParams *, Body *)>
uint32_t NorvuClientSoapRun(AppWsoapClientParams *params, void *body) {
    return operation(params, static_cast<Body *>(body));
}

// For requests that carry nothing but their head: MakeBody has already set the type, the request
// ID and the default results.
void FillNothing(void *, const void *) {}

// Negative limits and limits above ten both become ten, while 0 to 10 pass unchanged: -1 gives 10,
// 50 gives 10, 3 gives 3 and 0 stays 0.
int32_t PageSize(int32_t limit) {
    // A response record holds ten entities: no larger page is asked for.
    return limit < 0 || limit > static_cast<int32_t>(APP_WSOAP_ENTITY_LIST_MAX)
               ? static_cast<int32_t>(APP_WSOAP_ENTITY_LIST_MAX)
               : limit;
}
// Only the limit is bounded here; start, sort and direction go into the body as the caller gave
// them. Body is a template parameter so that other search bodies with the same field names can use
// it.
template <class Body> void FillSearch(void *body, const void *request) {
    Body *b = static_cast<Body *>(body);
    const auto *r = static_cast<const NorvuClientWsoapRequestSearch *>(request);
    b->start = r->start;
    b->limit = PageSize(r->limit);
    b->sortFlag = r->sortFlag;
    b->directionFlag = r->directionFlag;
    CopyField(b->query, r->query);
}
// The member pointer tells which text field of the body receives the ID, so one function serves
// the room rows and the contact rows. FillOne does the same for requests whose source field
// differs as well.
template <class Body, auto field> void FillId(void *body, const void *request) {
    CopyField(static_cast<Body *>(body)->*field, static_cast<const NorvuClientWsoapRequestId *>(request)->id);
}
void FillIdPin(void *body, const void *request) {
    auto *b = static_cast<AppWsoapRoomPinJob *>(body);
    const auto *r = static_cast<const NorvuClientWsoapRequestIdPin *>(request);
    CopyField(b->roomId, r->id);
    CopyField(b->pin, r->pin);
}
void FillTwoIds(void *body, const void *request) {
    auto *b = static_cast<AppWsoapParticipantJob *>(body);
    const auto *r = static_cast<const NorvuClientWsoapRequestTwoIds *>(request);
    CopyField(b->conferenceId, r->conferenceId);
    CopyField(b->participantId, r->participantId);
}
void FillPassword(void *body, const void *request) {
    CopyField(static_cast<AppWsoapPasswordJob *>(body)->password,
              static_cast<const NorvuClientWsoapRequestPassword *>(request)->password);
}
// The request's userName travels as the body's endpointId. NorvuClientSoapGenerateAuthToken puts
// the signed-in user's name there.
void FillAuthToken(void *body, const void *request) {
    auto *b = static_cast<AppWsoapAuthTokenJob *>(body);
    const auto *r = static_cast<const NorvuClientWsoapRequestAuthToken *>(request);
    b->validityTime = r->validityTime;
    CopyField(b->endpointId, r->userName);
}

// Both the target field and the source field are chosen at compile time by member pointers. Used
// in ROW, such a template name needs brackets around it, because the preprocessor would split its
// arguments at the commas.
template <class Body, auto field, class Request, auto from> void FillOne(void *body, const void *request) {
    CopyField(static_cast<Body *>(body)->*field, static_cast<const Request *>(request)->*from);
}
void FillIdPage(void *body, const void *request) {
    auto *b = static_cast<AppWsoapSearchByEntityJob *>(body);
    const auto *r = static_cast<const NorvuClientWsoapRequestIdPage *>(request);
    // Only the exact value 1 turns the filter on; 2 or any other non-zero value becomes 0.
    b->fullFilter = r->fullFilter == 1 ? 1 : 0;
    b->start = r->start;
    b->limit = PageSize(r->limit);
    b->sortFlag = r->sortFlag;
    CopyField(b->entityId, r->entityId);
}
// The first text is an entity ID and the second an invite address. Both are copied whatever the
// kind says, and targetKind goes along to tell the operation which one applies.
void FillDirectCall(void *body, const void *request) {
    auto *b = static_cast<AppWsoapDirectCallJob *>(body);
    const auto *r = static_cast<const NorvuClientWsoapRequestTarget *>(request);
    b->targetKind = r->kind;
    CopyField(b->entityId, r->first);
    CopyField(b->inviteAddress, r->second);
}
void FillInvitation(void *body, const void *request) {
    auto *b = static_cast<AppWsoapInvitationJob *>(body);
    const auto *r = static_cast<const NorvuClientWsoapRequestTarget *>(request);
    b->targetKind = r->kind;
    CopyField(b->conferenceId, r->first);
    // Here the first text is the conference, so the second has to serve both kinds: an invite
    // address for APP_WSOAP_TARGET_INVITE, an entity ID for any other kind. The field not chosen
    // stays empty from MakeBody's zeroing.
    if (r->kind == APP_WSOAP_TARGET_INVITE)
        CopyField(b->inviteAddress, r->second);
    else
        CopyField(b->entityId, r->second);
}
void FillParticipants(void *body, const void *request) {
    auto *b = static_cast<AppWsoapParticipantsJob *>(body);
    const auto *r = static_cast<const NorvuClientWsoapRequestParticipants *>(request);
    CopyField(b->conferenceId, r->conferenceId);
    b->start = r->start;
    b->limit = PageSize(r->limit);
    b->directionFlag = r->directionFlag;
    CopyField(b->query, r->filter);
}
void FillCreateRoom(void *body, const void *request) {
    auto *b = static_cast<AppWsoapCreateRoomJob *>(body);
    const auto *r = static_cast<const NorvuClientWsoapRequestCreateRoom *>(request);
    CopyField(b->name, r->name);
    CopyField(b->extension, r->extension);
}
void FillMedia(void *body, const void *request) {
    auto *b = static_cast<AppWsoapMediaControlJob *>(body);
    const auto *r = static_cast<const NorvuClientWsoapRequestTwoIds *>(request);
    CopyField(b->conferenceId, r->conferenceId);
    CopyField(b->participantId, r->participantId);
}
void FillJoin(void *body, const void *request) {
    auto *b = static_cast<AppWsoapJoinConferenceJob *>(body);
    const auto *r = static_cast<const NorvuClientWsoapRequestIdPin *>(request);
    CopyField(b->conferenceId, r->id);
    CopyField(b->pin, r->pin);
}
void FillIpcJoin(void *body, const void *request) {
    auto *b = static_cast<AppWsoapJoinIpcConferenceJob *>(body);
    const auto *r = static_cast<const NorvuClientWsoapRequestIpcJoin *>(request);
    CopyField(b->localPart, r->localPart);
    CopyField(b->domain, r->domain);
    CopyField(b->pin, r->pin);
}
void FillScheduled(void *body, const void *request) {
    static_cast<AppWsoapScheduledRoomJob *>(body)->setPin =
        static_cast<const NorvuClientWsoapRequestFlag *>(request)->flag;
}
void FillRecording(void *body, const void *request) {
    auto *b = static_cast<AppWsoapRecordingJob *>(body);
    const auto *r = static_cast<const NorvuClientWsoapRequestRecording *>(request);
    CopyField(b->conferenceId, r->conferenceId);
    CopyField(b->recorderPrefix, r->text);
    // Only 1 asks for a webcast; other values are reduced to 0.
    b->webcast = r->value == 1 ? 1 : 0;
}

// The body's plugin result goes out as the error word. BodyHead is a template parameter because
// the media bodies use the other head layout; going by field names picks the right words from
// either.
template <class BodyHead> void RespondHead(NorvuClientWsoapResponseHead *head, const BodyHead &body) {
    head->typeRequest = body.requestType;
    head->error = body.pluginResult;
    head->httpStatusCode = body.httpStatus;
    head->requestId = body.requestId;
}
template <class Body> void RespondResult(void *record, const void *body) {
    auto *r = static_cast<NorvuClientWsoapResponseResult *>(record);
    const Body *b = static_cast<const Body *>(body);
    RespondHead(&r->head, b->head);
    // The mapping limits what the page can see to 1000 to 1016. A raw 1019, which RunAuthToken
    // tests for, would go out as APP_WSOAP_RESULT_FAILURE.
    r->result = NorvuClientPrivateMapResultCode(b->resultCode);
}
template <class Body, auto entity> void RespondEntity(void *record, const void *body) {
    auto *r = static_cast<NorvuClientWsoapResponseEntity *>(record);
    const Body *b = static_cast<const Body *>(body);
    RespondHead(&r->head, b->head);
    r->result = NorvuClientPrivateMapResultCode(b->resultCode);
    // The entity is copied only on success. Answer clears the record beforehand, so after a
    // failure the page gets an entity of zeros instead of a half-filled one.
    if (r->result == APP_WSOAP_RESULT_SUCCESS)
        NorvuClientSoapCopyEntity(&r->entity, &(b->*entity));
}
template <class Body> void RespondList(void *record, const void *body) {
    auto *r = static_cast<NorvuClientWsoapResponseList *>(record);
    const Body *b = static_cast<const Body *>(body);
    RespondHead(&r->head, b->head);
    r->total = b->total;
    r->start = static_cast<uint32_t>(b->start);
    // Bounds the loop below by the record's array. The total is passed on unbounded, since it
    // tells how many matches there are beyond this page: with 37 matches and a full page, total is
    // 37 and count is 10.
    r->count = b->count < APP_WSOAP_ENTITY_LIST_MAX ? b->count : APP_WSOAP_ENTITY_LIST_MAX;
    r->result = NorvuClientPrivateMapResultCode(b->resultCode);
    for (uint32_t i = 0; i < r->count; ++i)
        NorvuClientSoapCopyEntity(&r->entities[i], &b->entities[i]);
}
// The entities by id: the list starts at 0.
void RespondListById(void *record, const void *body) {
    auto *r = static_cast<NorvuClientWsoapResponseList *>(record);
    const auto *b = static_cast<const AppWsoapEntitiesByIdJob *>(body);
    RespondHead(&r->head, b->head);
    r->total = b->total;
    r->count = b->count < APP_WSOAP_ENTITY_LIST_MAX ? b->count : APP_WSOAP_ENTITY_LIST_MAX;
    r->result = NorvuClientPrivateMapResultCode(b->resultCode);
    for (uint32_t i = 0; i < r->count; ++i)
        NorvuClientSoapCopyEntity(&r->entities[i], &b->entities[i]);
}
void RespondToken(void *record, const void *body) {
    auto *r = static_cast<NorvuClientWsoapResponseToken *>(record);
    const auto *b = static_cast<const AppWsoapAuthTokenJob *>(body);
    RespondHead(&r->head, b->head);
    r->result = NorvuClientPrivateMapResultCode(b->resultCode);
    if (r->result == APP_WSOAP_RESULT_SUCCESS)
        CopyField(r->authToken, b->authToken);
}

template <class Body> void RespondWord(void *record, const void *body) {
    auto *r = static_cast<NorvuClientWsoapResponseWord *>(record);
    const Body *b = static_cast<const Body *>(body);
    RespondHead(&r->head, b->head);
    r->result = NorvuClientPrivateMapResultCode(b->resultCode);
    // The fault kind goes out even when the join failed, so the page can read it next to the
    // result.
    r->second = b->faultKind;
}
// This body has no result field, and its row says so with APP_WSOAP_NO_FIELD. Success or failure
// can be read only from the error and HTTP status in the head.
void RespondKey(void *record, const void *body) {
    auto *r = static_cast<NorvuClientWsoapResponseKey *>(record);
    const auto *b = static_cast<const AppWsoapBrowserAccessKeyJob *>(body);
    RespondHead(&r->head, b->head);
    CopyField(r->browserAccessKey, b->browserAccessKey);
}
void RespondWebcastUrl(void *record, const void *body) {
    auto *r = static_cast<NorvuClientWsoapResponseUrl *>(record);
    const auto *b = static_cast<const AppWsoapWebcastUrlJob *>(body);
    RespondHead(&r->head, b->head);
    r->result = NorvuClientPrivateMapResultCode(b->resultCode);
    if (r->result == APP_WSOAP_RESULT_SUCCESS) {
        // The URL is held in a ZetString instead of a fixed array, so it is cut to the record's
        // size here, and the row needs ReleaseWebcastUrl to give the string back before the body
        // is freed.
        CopyTextInto(r->url, sizeof r->url, ZetStringCStr(&b->webcastUrl));
        r->flag = b->hasWebcastPin;
    }
}
void RespondModeratorUrl(void *record, const void *body) {
    auto *r = static_cast<NorvuClientWsoapResponseUrl *>(record);
    const auto *b = static_cast<const AppWsoapModeratorUrlJob *>(body);
    RespondHead(&r->head, b->head);
    r->result = NorvuClientPrivateMapResultCode(b->resultCode);
    CopyField(r->url, b->moderatorUrl);
    r->flag = b->hasModeratorPin;
}
void RespondScheduled(void *record, const void *body) {
    auto *r = static_cast<NorvuClientWsoapResponseScheduledRoom *>(record);
    const auto *b = static_cast<const AppWsoapScheduledRoomJob *>(body);
    RespondHead(&r->head, b->head);
    r->result = NorvuClientPrivateMapResultCode(b->resultCode);
    // Extension, PIN, invitation and URL describe a room that exists only after a success;
    // otherwise they stay empty in the cleared record.
    if (r->result != APP_WSOAP_RESULT_SUCCESS)
        return;
    CopyField(r->extension, b->extension);
    CopyField(r->pin, b->pin);
    CopyField(r->inviteContent, b->inviteContent);
    CopyField(r->roomUrl, b->roomUrl);
}
void RespondInvite(void *record, const void *body) {
    auto *r = static_cast<NorvuClientWsoapResponseInvite *>(record);
    const auto *b = static_cast<const AppWsoapInviteContentJob *>(body);
    RespondHead(&r->head, b->head);
    r->result = NorvuClientPrivateMapResultCode(b->resultCode);
    if (r->result == APP_WSOAP_RESULT_SUCCESS)
        CopyField(r->inviteContent, b->inviteContent);
}
void RespondConferenceId(void *record, const void *body) {
    auto *r = static_cast<NorvuClientWsoapResponseConferenceId *>(record);
    const auto *b = static_cast<const AppWsoapConferenceIdJob *>(body);
    RespondHead(&r->head, b->head);
    r->result = NorvuClientPrivateMapResultCode(b->resultCode);
    if (r->result == APP_WSOAP_RESULT_SUCCESS)
        CopyField(r->conferenceId, b->conferenceId);
}
void RespondFeatures(void *record, const void *body) {
    auto *r = static_cast<NorvuClientWsoapResponseFeatures *>(record);
    const auto *b = static_cast<const AppWsoapPortalFeaturesJob *>(body);
    RespondHead(&r->head, b->head);
    r->result = NorvuClientPrivateMapResultCode(b->resultCode);
    if (r->result != APP_WSOAP_RESULT_SUCCESS)
        return;
    // The count is bounded before the loop because it indexes fixed arrays in both the body and
    // the record.
    r->count = b->featureCount < APP_WSOAP_PORTAL_FEATURES_MAX ? b->featureCount : APP_WSOAP_PORTAL_FEATURES_MAX;
    for (uint32_t i = 0; i < r->count; ++i) {
        // A feature code outside 1 to 8 is passed on as 9 with its enabled flag, so an unknown
        // feature still takes a place in the list: codes 2, 12, 5 come out as 2, 9, 5.
        r->features[i].name = NorvuClientPrivateMapPortalFeaturesNames(b->features[i].code);
        r->features[i].enabled = b->features[i].enabled;
    }
}
void RespondBanner(void *record, const void *body) {
    auto *r = static_cast<NorvuClientWsoapResponseBanner *>(record);
    const auto *b = static_cast<const AppWsoapBannerJob *>(body);
    RespondHead(&r->head, b->head);
    r->result = NorvuClientPrivateMapResultCode(b->resultCode);
    if (r->result != APP_WSOAP_RESULT_SUCCESS)
        return;
    CopyField(r->loginBanner, b->loginBanner);
    CopyField(r->welcomeBanner, b->welcomeBanner);
    CopyField(r->passwordExpiryDate, b->passwordExpiryDate);
    // The same bound as for the feature list: the stored attempts are limited to what the record's
    // array can hold before they are copied one by one.
    r->attemptCount = b->attemptCount < APP_WSOAP_LOGIN_ATTEMPTS_MAX ? b->attemptCount : APP_WSOAP_LOGIN_ATTEMPTS_MAX;
    for (uint32_t i = 0; i < r->attemptCount; ++i) {
        CopyField(r->attempts[i].result, b->attempts[i].result);
        CopyField(r->attempts[i].sourceIpAddress, b->attempts[i].sourceIpAddress);
        CopyField(r->attempts[i].attemptTime, b->attempts[i].attemptTime);
    }
}

// Type 10: the linked entity becomes the user's own account data.
void PostLinkedEntity(NorvuClientWsoapJob *job, const void *body) {
    const auto *b = static_cast<const AppWsoapLinkEndpointJob *>(body);
    if (b->resultCode != APP_WSOAP_RESULT_SUCCESS)
        return;
    NorvuClientPortalEntity entity;
    NorvuClientSoapCopyEntity(&entity, &b->entity);
    // The entity goes out in the page's own format, converted above from the operation's record. A
    // failed send is only logged: the job's answer has gone out by then, because RunJob calls this
    // after Answer.
    if (!AppLogicSendEventSelfAccountDataNorvuClientThread(&entity, sizeof entity, job->logic))
        ZET_LOG_WARNING(gNorvuClientSoapCategory.Get(), "AppWsoapLinkEndpoint for regular user: "
                                         "AppLogicSendEventSelfAccountDataNorvuClientThread() returned error!");
    ZET_LOG_DEBUG(gNorvuClientSoapCategory.Get(), "EntityID of linked user is %s", b->entity.entityId);
}
void ReleaseWebcastUrl(void *body) { AppWsoapWebcastUrlJobRelease(static_cast<AppWsoapWebcastUrlJob *>(body)); }


// Types 20 and 21: the portal data cache hears of the contact it should add or drop.
template <uint32_t change> void TellContactsCache(NorvuClientWsoapJob *job, const void *body) {
    const auto *b = static_cast<const AppWsoapContactJob *>(body);
    // The cache is told only after the portal accepted the change; a refused add or removal leaves
    // it as it was. The ID comes from the body, where fill copied it, since the caller's request
    // may be gone by now.
    if (b->resultCode == APP_WSOAP_RESULT_SUCCESS)
        AppLogicPortalDataCacheEntityChanged(job->logic, APP_LOGIC_PORTAL_CACHE_MY_CONTACTS, change, b->entityId);
}

// The request's id field holds a display name for type 6. It goes to displayName, and conferenceId
// stays empty until RunByDisplayName has found the entity. FillJoin, for type 5, puts the same
// request field straight into conferenceId.
void FillJoinByName(void *body, const void *request) {
    auto *b = static_cast<AppWsoapJoinConferenceJob *>(body);
    const auto *r = static_cast<const NorvuClientWsoapRequestIdPin *>(request);
    CopyField(b->displayName, r->id);
    CopyField(b->pin, r->pin);
}
void FillCallByName(void *body, const void *request) {
    auto *b = static_cast<AppWsoapDirectCallJob *>(body);
    // The kind is fixed to an entity, because RunByDisplayName turns the name into an entity ID
    // before the call is made.
    b->targetKind = APP_WSOAP_TARGET_ENTITY;
    CopyField(b->displayName, static_cast<const NorvuClientWsoapRequestId *>(request)->id);
}

// Types 1 and 56: the operation's record and the flag the answer echoes.
struct ClientVersionBody {
    // Must stay the first member. MakeBody, Head and NorvuClientPrivateMakeSoapResponse treat the
    // start of any body as the operation's head, and with the flag in front they would write into
    // the wrong words.
    AppWsoapClientVersionJob job;
    uint8_t flag;
};
void FillClientVersion(void *body, const void *request) {
    auto *b = static_cast<ClientVersionBody *>(body);
    const auto *r = static_cast<const NorvuClientWsoapRequestClientVersion *>(request);
    b->job.clientType = r->clientType;
    b->flag = r->flag;
}
template <uint32_t (*operation)(AppWsoapClientParams *, AppWsoapClientVersionJob *, uint32_t *)>
uint32_t RunClientVersion(AppWsoapClientParams *params, void *body) {
    // The operation wants a place for a status word, but nothing here reads it: RunWithRetry uses
    // the return value and the head's own fields.
    uint32_t status = 0;
    return operation(params, &static_cast<ClientVersionBody *>(body)->job, &status);
}
void RespondClientVersion(void *record, const void *body) {
    auto *r = static_cast<NorvuClientWsoapResponseClientVersion *>(record);
    const auto *b = static_cast<const ClientVersionBody *>(body);
    RespondHead(&r->head, b->job.head);
    r->flag = b->flag;
    CopyField(r->version, b->job.version);
    CopyField(r->installerUri, b->job.installerUri);
}
// 56 answers the guest's page with out-event 2306 instead of a response record.
void RespondGuestClientVersion(void *record, const void *body) {
    auto *r = static_cast<NorvuClientOutEventClientVersionCheck *>(record);
    const auto *b = static_cast<const ClientVersionBody *>(body);
    // The flag goes out as the event's value, and the installer URI goes out in the field named
    // portal. This record has no response head, so neither an error code nor the request ID
    // reaches the guest's page.
    r->value = b->flag;
    CopyField(r->text, b->job.version);
    CopyField(r->portal, b->job.installerUri);
}

// Type 2's body: the operation's record, then what the thread reports.
struct DownloadBody {
    // Has to come first for the same reason as in ClientVersionBody: the common code finds the
    // head words at the start of the body.
    AppWsoapFileDownloadJob job;
    uint32_t action;
    uint32_t state;
    double percent;
    bool ownsFile; // action 6: the engine opened it and closes it
    bool refused;  // the URL or the file was refused: answers state 5 without a download
    char16_t path[512];
    AppLogic *logic;
};

// One lock for both strings below, the folder override and the installer host. The static
// initialiser constructs it exactly once, even when several threads get here first together.
ZetMutex *DownloadFolderLock() {
    static ZetMutex lock;
    static const bool constructed = ZetMutexConstruct(&lock) != nullptr;
    (void)constructed;
    return &lock;
}
std::string &DownloadFolderOverride() {
    static std::string folder;
    return folder;
}
// The host of the last installer URI the portal gave: downloads may come from it too.
std::string &InstallerHost() {
    static std::string host;
    return host;
}

// Tries the override, then XDG_DOWNLOAD_DIR, then "Downloads" under HOME. The two variables count
// only when they start with "/": HOME=/home/u gives /home/u/Downloads, while a relative value is
// passed over. An empty result means that there is no folder, and CreateDownloadFile then refuses.
std::string DownloadFolder() {
    {
        ZetMutexGuard guard(DownloadFolderLock());
        if (!DownloadFolderOverride().empty())
            return DownloadFolderOverride();
    }
    if (const char *xdg = getenv("XDG_DOWNLOAD_DIR"); xdg != nullptr && xdg[0] == '/')
        return xdg;
    const char *home = getenv("HOME");
    return home != nullptr && home[0] == '/' ? std::string(home) + "/Downloads" : std::string();
}

// UTF-8 of a terminated wide text of at most `n` units; empty for a broken surrogate.
template <size_t n> std::string Utf8(const char16_t (&wide)[n]) {
    std::string out;
    for (size_t i = 0; i < n && wide[i] != 0; ++i) {
        uint32_t c = wide[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate needs a low one right behind it. The test of i + 1 comes first, so
            // that a high surrogate in the last unit of the array does not read past its end.
            if (i + 1 >= n || wide[i + 1] < 0xDC00 || wide[i + 1] > 0xDFFF)
                return {};
            // Joins a surrogate pair and steps over its second unit: D83D DE00 gives 0x10000 +
            // (0x3D << 10) + 0x200 = 0x1F600, which the last branch below writes as F0 9F 98 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[++i] - 0xDC00);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            // A low surrogate can get here only without a high one before it, because the branch
            // above consumes both units of a pair. Returning empty text makes CreateDownloadFile
            // refuse the whole name instead of opening a changed one.
            return {};
        }
        // Picks the shortest UTF-8 form: one byte below 0x80, two below 0x800, three below
        // 0x10000, otherwise four. For example 0xE9 becomes C3 A9 and 0x20AC becomes E2 82 AC.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The host of an "https://" URL (lower-case, without port); empty when not https.
std::string HttpsHost(const char *url) {
    static constexpr char kScheme[] = "https://";
    // The scheme is compared without regard to case. Any other scheme, or a text without one,
    // gives an empty host, which PrepareDownload treats as a refusal.
    if (strncasecmp(url, kScheme, sizeof kScheme - 1) != 0)
        return {};
    std::string rest(url + sizeof kScheme - 1);
    // The order of the cuts matters. The path goes first, so that an "@" or ":" in it is not taken
    // for part of the host; then the user part, up to the last "@"; then the port. "u@Host:8443/a"
    // becomes "u@Host:8443", "Host:8443", "Host" and, in lower case, "host".
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const size_t at = rest.rfind('@'); at != std::string::npos)
        rest = rest.substr(at + 1);
    rest = rest.substr(0, rest.find(':'));
    for (char &c : rest)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return rest;
}
// The host of the portal address, which may come without a scheme.
std::string PortalHost(const char *portal) {
    std::string p(portal);
    // Drops whatever scheme the address has and puts https in front, so the portal's host goes
    // through the same cuts and lower-casing as the URL it is compared with. Without that, a
    // difference in case or a port would make equal hosts look different.
    if (const size_t scheme = p.find("://"); scheme != std::string::npos)
        p = p.substr(scheme + 3);
    return HttpsHost(("https://" + p).c_str());
}

// Action 6 writes only a new file, named by a bare name, in the download folder.
FILE *CreateDownloadFile(const char16_t (&path)[512]) {
    const std::string name = Utf8(path);
    const std::string folder = DownloadFolder();
    // The name must stay inside the folder: a "/" could lead elsewhere, and ".." is refused at any
    // place, so even "a..b" is turned down. An empty name also stands for text that Utf8 could not
    // convert.
    if (name.empty() || name == "." || name.find('/') != std::string::npos || name.find("..") != std::string::npos ||
        folder.empty())
        return nullptr;
    const std::string full = folder + "/" + name;
    // O_EXCL makes the open fail when the name already exists, so no file is overwritten, and
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. Mode 0600 lets only the
    // user read and write the new file.
    const int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    // On success the stream owns the descriptor, and fclose closes both. Only when fdopen fails
    // does the descriptor still have to be closed by hand.
    FILE *file = fdopen(fd, "wb");
    if (file == nullptr)
        close(fd);
    return file;
}

int DownloadProgress(void *userData, double total, double now, double, double) {
    auto *body = static_cast<DownloadBody *>(userData);
    // The cancel flag lives in the application logic, so it can be set by another job. The
    // non-zero return asks the transfer to stop; RunDownloadJob then looks at the same flag to
    // tell a cancel from a failure.
    if (body->logic->downloadCancel.load() != 0)
        return 1;
    NorvuClientWsoapResponseDownload record{};
    RespondHead(&record.head, body->job.head);
    record.state = NORVU_CLIENT_DOWNLOAD_RUNNING;
    // A total that is unknown or zero reports 0.0 percent and avoids a division by zero. With 50
    // of 200 bytes the page gets 25.0.
    record.percent = total > 0 ? now * 100.0 / total : 0.0;
    record.file = body->job.file;
    memcpy(record.path, body->path, sizeof record.path);
    // Progress always goes to the page, whatever completion the job has.
    AppLogicSendOutEvent(body->logic, NORVU_CLIENT_WSOAP_OUT_EVENT, &record, sizeof record);
    return 0;
}

// Closes only a file the engine opened itself; a file handed in with the request belongs to the
// caller. RunDownloadJob clears ownsFile after its own fclose, so a finished download is not
// closed a second time when its job is freed.
void ReleaseDownload(void *body) {
    auto *b = static_cast<DownloadBody *>(body);
    if (b->ownsFile && b->job.file != nullptr)
        fclose(b->job.file);
    b->ownsFile = false;
}

void FillDownload(void *body, const void *request) {
    auto *b = static_cast<DownloadBody *>(body);
    const auto *r = static_cast<const NorvuClientWsoapRequestDownload *>(request);
    b->action = r->action;
    CopyField(b->job.url, r->url);
    memcpy(b->path, r->path, sizeof b->path);
    // The path is copied as raw units and may come without a terminator, so the last unit is
    // forced to zero. Utf8 and the response record rely on a terminated path.
    b->path[511] = 0;
    // The request's file pointer is taken only for the action that brings its own file. For other
    // actions it stays null, and PrepareDownload may put a newly created file there.
    if (r->action == NORVU_CLIENT_DOWNLOAD_INTO_FILE)
        b->job.file = r->file;
}
uint32_t RunDownload(AppWsoapClientParams *params, void *body) {
    auto *b = static_cast<DownloadBody *>(body);
    uint32_t status = 0;
    return AppWsoapGetFileDownload(params, &b->job, &status);
}
void RespondDownload(void *record, const void *body) {
    auto *r = static_cast<NorvuClientWsoapResponseDownload *>(record);
    const auto *b = static_cast<const DownloadBody *>(body);
    RespondHead(&r->head, b->job.head);
    // The state has to be set before the answer is built. A value outside RUNNING to FAILED is
    // only logged and still goes out unchanged.
    if (b->state < NORVU_CLIENT_DOWNLOAD_RUNNING || b->state > NORVU_CLIENT_DOWNLOAD_FAILED)
        ZET_LOG_WARNING(gNorvuClientSoapCategory.Get(), "File download response has unexpected state = %u", b->state);
    r->state = b->state;
    r->percent = b->percent;
    r->file = b->job.file;
    memcpy(r->path, b->path, sizeof r->path);
}

// The usual row: no special head, no after step and no release. Body must have a resultCode member
// for the offsetof, so types without one are written out as a TypeRow. Arguments that contain
// commas, such as a template with two parameters, must stand in brackets or the macro sees too
// many arguments.
#define ROW(type, service, wsdl, retry, name, Request, Body, fill, operation, Response, respond)                       \
    TypeRow {                                                                                                          \
        type, Service::service, wsdl, retry, name, sizeof(Request), sizeof(Body), offsetof(Body, resultCode),          \
            sizeof(Response), fill, NorvuClientSoapRun<Body, operation>, respond, false, nullptr, nullptr              \
    }
// For operations that need only a room ID and answer with a result word. The service is a
// parameter, because the webcast and moderator types go to User1 while the others go to User.
#define ROOM_ROW(type, service, name, operation)                                                                       \
    ROW(type, service, false, false, name, NorvuClientWsoapRequestId, AppWsoapRoomJob,                                 \
        (FillId<AppWsoapRoomJob, &AppWsoapRoomJob::roomId>), operation, NorvuClientWsoapResponseResult,                \
        RespondResult<AppWsoapRoomJob>)
#define ROOM_PIN_ROW(type, name, operation)                                                                            \
    ROW(type, User1, false, false, name, NorvuClientWsoapRequestIdPin, AppWsoapRoomPinJob, FillIdPin, operation,      \
        NorvuClientWsoapResponseResult, RespondResult<AppWsoapRoomPinJob>)
// Written out instead of built on ROW because these bodies keep the request ID first in their
// head. The true near the end makes Head use that layout; without it the job number and the
// results would land in the wrong words.
#define MEDIA_ROW(type, name, operation)                                                                               \
    TypeRow {                                                                                                          \
        type, Service::Desk, false, false, name, sizeof(NorvuClientWsoapRequestTwoIds),                                \
            sizeof(AppWsoapMediaControlJob), offsetof(AppWsoapMediaControlJob, resultCode),                            \
            sizeof(NorvuClientWsoapResponseResult), FillMedia, NorvuClientSoapRun<AppWsoapMediaControlJob, operation>, \
            RespondResult<AppWsoapMediaControlJob>, true, nullptr, nullptr                                             \
    }
// The searches take both extras: the service path may be raised to v1_1 for the portal's version,
// and a failure over the proxy is repeated without it.
#define SEARCH_ROW(type, name, operation)                                                                              \
    ROW(type, User, true, true, name, NorvuClientWsoapRequestSearch, AppWsoapSearchJob, FillSearch<AppWsoapSearchJob>, \
        operation, NorvuClientWsoapResponseList, RespondList<AppWsoapSearchJob>)
// The last parameter, added or removed, is compiled into the after step, so both rows share their
// code and differ only in the operation called and in the change reported to the cache.
#define CONTACT_ROW(type, name, operation, change)                                                                     \
    TypeRow {                                                                                                          \
        type, Service::User, false, false, name, sizeof(NorvuClientWsoapRequestId), sizeof(AppWsoapContactJob),        \
            offsetof(AppWsoapContactJob, resultCode), sizeof(NorvuClientWsoapResponseResult),                          \
            FillId<AppWsoapContactJob, &AppWsoapContactJob::entityId>,                                                 \
            NorvuClientSoapRun<AppWsoapContactJob, operation>, RespondResult<AppWsoapContactJob>, false,               \
            TellContactsCache<change>, nullptr                                                                         \
    }
// No result field is given, because resultCode is not a member of ClientVersionBody itself. The
// two users differ in the service they ask and in the record they answer with.
#define CLIENT_VERSION_ROW(type, service, name, operation, Response, respond)                                          \
    TypeRow {                                                                                                          \
        type, Service::service, false, true, name, sizeof(NorvuClientWsoapRequestClientVersion),                       \
            sizeof(ClientVersionBody), APP_WSOAP_NO_FIELD, sizeof(Response), FillClientVersion,                        \
            RunClientVersion<operation>, respond, false, nullptr, nullptr                                              \
    }

// A client kind below 12 is sent as 2, and 12 or more is sent as it is: 5 becomes 2, 12 stays 12.
void FillLogIn(void *body, const void *request) {
    auto *b = static_cast<AppWsoapLogInJob *>(body);
    const auto *r = static_cast<const NorvuClientWsoapRequestLogIn *>(request);
    CopyField(b->portal, r->portal);
    CopyField(b->userName, r->userName);
    CopyField(b->password, r->password);
    b->clientType = r->clientKind < 12 ? 2 : r->clientKind;
}

void FillGuestLink(void *body, const void *request) {
    auto *b = static_cast<AppWsoapGuestLogInJob *>(body);
    const auto *r = static_cast<const NorvuClientWsoapRequestGuestLink *>(request);
    CopyField(b->portal, r->portal);
    CopyField(b->roomKey, r->roomKey);
    CopyField(b->guestName, r->guestName);
    CopyField(b->pin, r->pin);
}
// The room key goes into the nested lookup record, while the PIN stays in the outer one.
void FillRoomLink(void *body, const void *request) {
    auto *b = static_cast<NorvuClientSoapRoomLinkJob *>(body);
    const auto *r = static_cast<const NorvuClientWsoapRequestRoomLink *>(request);
    CopyField(b->lookup.roomKey, r->roomKey);
    CopyField(b->pin, r->pin);
}

// The order has no meaning, since FindType searches by number. A new type needs a number of its
// own, sizes that match its fill and respond functions, and a response no larger than
// NorvuClientWsoapResponseList, which is the size of Answer's buffer.
const TypeRow kTypes[] = {
    // The roads answer through their own out-events.
    TypeRow{8, Service::User, false, false, "LogIn", sizeof(NorvuClientWsoapRequestLogIn), sizeof(AppWsoapLogInJob),
            APP_WSOAP_NO_FIELD, 0, FillLogIn, nullptr, nullptr, false, nullptr, nullptr},
    TypeRow{53, Service::Guest, false, false, "LogInGuest", sizeof(NorvuClientWsoapRequestGuestLink),
            sizeof(AppWsoapGuestLogInJob), APP_WSOAP_NO_FIELD, 0, FillGuestLink, nullptr, nullptr, false, nullptr,
            nullptr},
    TypeRow{54, Service::User, true, false, "GetEntityByRoomKey", sizeof(NorvuClientWsoapRequestRoomLink),
            sizeof(NorvuClientSoapRoomLinkJob), APP_WSOAP_NO_FIELD, 0, FillRoomLink, nullptr, nullptr, false, nullptr,
            nullptr},
    CLIENT_VERSION_ROW(1, Version, "client version", AppWsoapGetClientVersion, NorvuClientWsoapResponseClientVersion,
                       RespondClientVersion),
    CLIENT_VERSION_ROW(56, Guest, "guestclient version", AppWsoapGetClientVersionAsGuest,
                       NorvuClientOutEventClientVersionCheck, RespondGuestClientVersion),
    ROW(6, User, false, false, "Join Conference", NorvuClientWsoapRequestIdPin, AppWsoapJoinConferenceJob,
        FillJoinByName, AppWsoapJoinConference, NorvuClientWsoapResponseWord, RespondWord<AppWsoapJoinConferenceJob>),
    ROW(18, User, false, false, "Direct Call", NorvuClientWsoapRequestId, AppWsoapDirectCallJob, FillCallByName,
        AppWsoapDirectCallRequest, NorvuClientWsoapResponseResult, RespondResult<AppWsoapDirectCallJob>),
    TypeRow{2, Service::Desk, false, false, "File Download", sizeof(NorvuClientWsoapRequestDownload),
            sizeof(DownloadBody), APP_WSOAP_NO_FIELD, sizeof(NorvuClientWsoapResponseDownload), FillDownload,
            RunDownload, RespondDownload, false, nullptr, ReleaseDownload},
    ROW(7, Desk, false, true, "Start My Conference", NorvuClientWsoapRequestHead, AppWsoapStartMyConferenceJob,
        FillNothing, AppWsoapStartMyConference, NorvuClientWsoapResponseResult,
        RespondResult<AppWsoapStartMyConferenceJob>),
    ROW(9, User, false, false, "Logout", NorvuClientWsoapRequestHead, AppWsoapLogOutJob, FillNothing,
        AppWsoapLogoutRequest, NorvuClientWsoapResponseResult, RespondResult<AppWsoapLogOutJob>),
    SEARCH_ROW(11, "Search", AppWsoapSearchRequest),
    SEARCH_ROW(15, "Search My Contacts", AppWsoapSearchMyContactsRequest),
    SEARCH_ROW(16, "Search My Contacts", AppWsoapSearchMyContactsRequest),
    ROW(19, User, true, true, "My Account", NorvuClientWsoapRequestHead, AppWsoapMyAccountJob, FillNothing,
        AppWsoapMyAccountRequest, NorvuClientWsoapResponseEntity,
        (RespondEntity<AppWsoapMyAccountJob, &AppWsoapMyAccountJob::entity>)),
    CONTACT_ROW(20, "Add To My Contacts", AppWsoapAddToMyContactsRequest, APP_LOGIC_PORTAL_CACHE_ADDED),
    CONTACT_ROW(21, "Remove From My Contacts", AppWsoapRemoveFromMyContactsRequest, APP_LOGIC_PORTAL_CACHE_REMOVED),
    ROOM_ROW(25, User, "Delete Room", AppWsoapDeleteRoomRequest),
    ROW(26, User, false, false, "Create Room PIN", NorvuClientWsoapRequestIdPin, AppWsoapRoomPinJob, FillIdPin,
        AppWsoapCreateRoomPinRequest, NorvuClientWsoapResponseResult, RespondResult<AppWsoapRoomPinJob>),
    ROOM_ROW(27, User, "Remove Room PIN", AppWsoapRemoveRoomPinRequest),
    ROOM_ROW(28, User, "Lock Room", AppWsoapLockRoomRequest),
    ROOM_ROW(29, User, "Unlock Room", AppWsoapUnlockRoomRequest),
    ROW(30, User, false, false, "Leave Conference", NorvuClientWsoapRequestTwoIds, AppWsoapParticipantJob, FillTwoIds,
        AppWsoapDropParticipantRequest, NorvuClientWsoapResponseResult, RespondResult<AppWsoapParticipantJob>),
    ROOM_ROW(37, User, "Create Room URL", AppWsoapCreateRoomUrlRequest),
    ROOM_ROW(38, User, "Remove Room URL", AppWsoapRemoveRoomUrlRequest),
    ROW(39, User, false, false, "Update Password", NorvuClientWsoapRequestPassword, AppWsoapPasswordJob, FillPassword,
        AppWsoapUpdatePasswordRequest, NorvuClientWsoapResponseResult, RespondResult<AppWsoapPasswordJob>),
    ROOM_ROW(40, User1, "Create Webcast URL", AppWsoapCreateWebcastUrlRequest),
    ROOM_ROW(41, User1, "Remove Webcast URL", AppWsoapRemoveWebcastUrlRequest),
    ROOM_PIN_ROW(43, "Create Webcast PIN", AppWsoapCreateWebcastPinRequest),
    ROOM_ROW(44, User1, "Remove Webcast PIN", AppWsoapRemoveWebcastPinRequest),
    ROOM_PIN_ROW(45, "Create Moderator PIN", AppWsoapCreateModeratorPinRequest),
    ROOM_ROW(46, User1, "Remove Moderator PIN", AppWsoapRemoveModeratorPinRequest),
    ROW(50, Desk, false, false, "GenerateAuthToken", NorvuClientWsoapRequestAuthToken, AppWsoapAuthTokenJob,
        FillAuthToken, AppWsoapGenerateAuthTokenRequest, NorvuClientWsoapResponseToken, RespondToken),
    TypeRow{4, Service::Desk, false, true, "Browser Access Key", sizeof(NorvuClientWsoapRequestHead),
            sizeof(AppWsoapBrowserAccessKeyJob), APP_WSOAP_NO_FIELD, sizeof(NorvuClientWsoapResponseKey), FillNothing,
            NorvuClientSoapRun<AppWsoapBrowserAccessKeyJob, AppWsoapGetBrowserAccessKey>, RespondKey, false, nullptr,
            nullptr},
    ROW(5, User, true, false, "Join Conference", NorvuClientWsoapRequestIdPin, AppWsoapJoinConferenceJob, FillJoin,
        AppWsoapJoinConference, NorvuClientWsoapResponseWord, RespondWord<AppWsoapJoinConferenceJob>),
    TypeRow{10, Service::User, false, false, "Link Endpoint", sizeof(NorvuClientWsoapRequestEndpoint),
            sizeof(AppWsoapLinkEndpointJob), offsetof(AppWsoapLinkEndpointJob, resultCode),
            sizeof(NorvuClientWsoapResponseEntity),
            FillOne<AppWsoapLinkEndpointJob, &AppWsoapLinkEndpointJob::endpointId, NorvuClientWsoapRequestEndpoint,
                    &NorvuClientWsoapRequestEndpoint::endpointId>,
            NorvuClientSoapRun<AppWsoapLinkEndpointJob, AppWsoapLinkEndpoint>,
            RespondEntity<AppWsoapLinkEndpointJob, &AppWsoapLinkEndpointJob::entity>, false, PostLinkedEntity, nullptr},
    ROW(12, User, true, false, "Search By Entity ID", NorvuClientWsoapRequestIdPage, AppWsoapSearchByEntityJob,
        FillIdPage, AppWsoapSearchByEntityIdRequest, NorvuClientWsoapResponseList,
        RespondList<AppWsoapSearchByEntityJob>),
    ROW(13, User, true, false, "Search By Entity ID", NorvuClientWsoapRequestIdPage, AppWsoapSearchByEntityJob,
        FillIdPage, AppWsoapSearchByEntityIdRequest, NorvuClientWsoapResponseList,
        RespondList<AppWsoapSearchByEntityJob>),
    ROW(14, User, true, false, "Get Entity By Entity ID", NorvuClientWsoapRequestId, AppWsoapEntitiesByIdJob,
        (FillOne<AppWsoapEntitiesByIdJob, &AppWsoapEntitiesByIdJob::entityId, NorvuClientWsoapRequestId,
                 &NorvuClientWsoapRequestId::id>),
        AppWsoapGetEntityByEntityIdRequest, NorvuClientWsoapResponseList, RespondListById),
    ROW(17, User, false, false, "Direct Call", NorvuClientWsoapRequestTarget, AppWsoapDirectCallJob, FillDirectCall,
        AppWsoapDirectCallRequest, NorvuClientWsoapResponseResult, RespondResult<AppWsoapDirectCallJob>),
    ROW(22, User, false, false, "Invite To Conference", NorvuClientWsoapRequestTarget, AppWsoapInvitationJob,
        FillInvitation, AppWsoapInviteToConferenceRequest, NorvuClientWsoapResponseResult,
        RespondResult<AppWsoapInvitationJob>),
    ROW(23, User, false, false, "Get Participants", NorvuClientWsoapRequestParticipants, AppWsoapParticipantsJob,
        FillParticipants, AppWsoapGetParticipantsRequest, NorvuClientWsoapResponseList,
        RespondList<AppWsoapParticipantsJob>),
    ROW(24, User, false, false, "Create Room", NorvuClientWsoapRequestCreateRoom, AppWsoapCreateRoomJob, FillCreateRoom,
        AppWsoapCreateRoomRequest, NorvuClientWsoapResponseEntity,
        (RespondEntity<AppWsoapCreateRoomJob, &AppWsoapCreateRoomJob::room>)),
    MEDIA_ROW(32, "Mute Audio", AppWsoapMuteAudioRequest),
    MEDIA_ROW(33, "Unmute Audio", AppWsoapUnmuteAudioRequest),
    MEDIA_ROW(34, "Start Video", AppWsoapStartVideoRequest),
    MEDIA_ROW(35, "Stop Video", AppWsoapStopVideoRequest),
    TypeRow{42, Service::User1, false, false, "Get Webcast URL", sizeof(NorvuClientWsoapRequestId),
            sizeof(AppWsoapWebcastUrlJob), offsetof(AppWsoapWebcastUrlJob, resultCode),
            sizeof(NorvuClientWsoapResponseUrl),
            FillOne<AppWsoapWebcastUrlJob, &AppWsoapWebcastUrlJob::roomId, NorvuClientWsoapRequestId,
                    &NorvuClientWsoapRequestId::id>,
            NorvuClientSoapRun<AppWsoapWebcastUrlJob, AppWsoapGetWebcastUrlRequest>, RespondWebcastUrl, false, nullptr,
            ReleaseWebcastUrl},
    ROW(47, User1, false, false, "Create Scheduled Room", NorvuClientWsoapRequestFlag, AppWsoapScheduledRoomJob,
        FillScheduled, AppWsoapCreateScheduledRoomRequest, NorvuClientWsoapResponseScheduledRoom, RespondScheduled),
    ROW(48, User1, false, false, "Get Invite Content", NorvuClientWsoapRequestId, AppWsoapInviteContentJob,
        (FillOne<AppWsoapInviteContentJob, &AppWsoapInviteContentJob::roomId, NorvuClientWsoapRequestId,
                 &NorvuClientWsoapRequestId::id>),
        AppWsoapGetInviteContentRequest, NorvuClientWsoapResponseInvite, RespondInvite),
    ROW(49, User1, false, false, "Get Conference ID", NorvuClientWsoapRequestHead, AppWsoapConferenceIdJob, FillNothing,
        AppWsoapGetConferenceIdRequest, NorvuClientWsoapResponseConferenceId, RespondConferenceId),
    ROW(51, User1, false, false, "Get Portal Features", NorvuClientWsoapRequestHead, AppWsoapPortalFeaturesJob,
        FillNothing, AppWsoapGetPortalFeaturesRequest, NorvuClientWsoapResponseFeatures, RespondFeatures),
    ROW(52, User, true, false, "Join IPC Conference", NorvuClientWsoapRequestIpcJoin, AppWsoapJoinIpcConferenceJob,
        FillIpcJoin, AppWsoapJoinIpcConference, NorvuClientWsoapResponseWord,
        RespondWord<AppWsoapJoinIpcConferenceJob>),
    ROW(55, User, true, false, "Get Entity By Room Key", NorvuClientWsoapRequestId, AppWsoapRoomKeyJob,
        (FillOne<AppWsoapRoomKeyJob, &AppWsoapRoomKeyJob::roomKey, NorvuClientWsoapRequestId,
                 &NorvuClientWsoapRequestId::id>),
        AppWsoapGetEntityByRoomKey, NorvuClientWsoapResponseEntity,
        (RespondEntity<AppWsoapRoomKeyJob, &AppWsoapRoomKeyJob::room>)),
    ROW(57, User1, false, false, "Login Welcome Banner", NorvuClientWsoapRequestHead, AppWsoapBannerJob, FillNothing,
        AppWsoapLoginWelcomeBannerRequest, NorvuClientWsoapResponseBanner, RespondBanner),
    ROW(58, User1, false, false, "Get Moderator URL", NorvuClientWsoapRequestId, AppWsoapModeratorUrlJob,
        (FillOne<AppWsoapModeratorUrlJob, &AppWsoapModeratorUrlJob::roomId, NorvuClientWsoapRequestId,
                 &NorvuClientWsoapRequestId::id>),
        AppWsoapGetModeratorURLRequest, NorvuClientWsoapResponseUrl, RespondModeratorUrl),
    ROW(59, User1, false, false, "Start Recording", NorvuClientWsoapRequestRecording, AppWsoapRecordingJob,
        FillRecording, AppWsoapStartRecordingRequest, NorvuClientWsoapResponseResult,
        RespondResult<AppWsoapRecordingJob>),
};

// A null result is a normal outcome for numbers without a row, such as 3, 31 or 36, and callers
// must test for it. A linear search is enough for the few lookups each request makes.
const TypeRow *FindType(uint32_t type) {
    for (const TypeRow &row : kTypes)
        if (row.type == type)
            return &row;
    return nullptr;
}

// Frees the body together with the job, so a body must not be dropped separately once a job holds
// it. The thread must already be destructed, or never have been constructed, because its object
// lies inside the record freed here.
void FreeJob(NorvuClientWsoapJob *job) {
    ZetAllocator *allocator = job->logic->allocator;
    // The release step has to run before the wipe: it needs the file pointer or the string in the
    // body, and zeroing those first would leave the file open or the string's memory unreachable.
    if (const TypeRow *row = FindType(job->type); row != nullptr && row->release != nullptr && job->body != nullptr)
        row->release(job->body);
    if (job->body != nullptr) {
        memset(job->body, 0, job->bodySize); // bodies may hold passwords
        ZetAllocatorDeallocate(allocator, job->body, job->bodySize);
    }
    // The allocator was fetched at the top because the job, which leads to it, is gone after the
    // next call.
    memset(job->password, 0, sizeof job->password);
    ZetAllocatorDeallocate(allocator, job, sizeof *job);
}

// A body that never reached a job: released and freed.
void DropBody(AppLogic *logic, const TypeRow &row, void *body) {
    // Used up to the point where a job takes over the body. The order is the one FreeJob keeps:
    // release, wipe, free.
    if (row.release != nullptr)
        row.release(body);
    memset(body, 0, row.bodySize);
    ZetAllocatorDeallocate(logic->allocator, body, row.bodySize);
}

void NorvuClientSoapSetResult(const TypeRow &row, void *body, uint32_t result) {
    // Copies by offset, because the place of the result differs from body to body and only the row
    // knows it. Bodies without a result field are left alone.
    if (row.resultOffset != APP_WSOAP_NO_FIELD)
        memcpy(static_cast<uint8_t *>(body) + row.resultOffset, &result, sizeof result);
}

void Answer(NorvuClientWsoapJob *job, const TypeRow &row) {
    // The largest response record lives here while it is handed over.
    alignas(8) uint8_t record[sizeof(NorvuClientWsoapResponseList)];
    // Types 8, 53 and 54 leave here at once, also when the job limit was reached.
    if (row.respond == nullptr) // the roads answer through their own events
        return;
    // Respond functions skip fields after a failure and count on finding zeros there, so the
    // record must be cleared before each use.
    memset(record, 0, row.responseSize);
    row.respond(record, job->body);
    // Where the answer goes: type 56 to its own out-event, even if a completion was given;
    // otherwise to the completion if there is one; otherwise to the page. The record is on this
    // stack and wiped on return, so a completion that needs it later must copy it.
    if (row.type == 56) // the guest's page hears of its version check as its own out-event
        AppLogicSendOutEvent(job->logic, NORVU_CLIENT_OUT_EVENT_CLIENT_VERSION_CHECK, record, row.responseSize);
    else if (job->completion != nullptr)
        job->completion(job->logic, NORVU_CLIENT_WSOAP_OUT_EVENT, record, row.responseSize);
    else
        AppLogicSendOutEvent(job->logic, NORVU_CLIENT_WSOAP_OUT_EVENT, record, row.responseSize);
    // The record may have carried a token, a PIN or an access key, so it is cleared before the
    // stack space is used again.
    memset(record, 0, row.responseSize);
}

// Allocates and fills the body of `row` from the request; null, logged, on failure.
void *MakeBody(AppLogic *logic, const TypeRow &row, const void *request) {
    void *body = ZetAllocatorAllocate(logic->allocator, row.bodySize);
    if (body == nullptr) {
        ZET_LOG_ERROR(gNorvuClientSoapCategory.Get(), "Allocation of the body of SOAP request %u failed", row.type);
        return nullptr;
    }
    memset(body, 0, row.bodySize);
    // The fill functions read more than this head; the caller has already checked the size against
    // the row, so that is allowed here.
    const auto *head = static_cast<const NorvuClientWsoapRequestHead *>(request);
    *static_cast<uint32_t *>(body) = row.type;
    // The head starts out with HTTP status 200 and the result with failure. An operation that ends
    // before it sets a result is then reported as failed, while the status stays plausible.
    const HeadFields fields = Head(row, body);
    *fields.httpStatus = 200;
    *fields.requestId = head->requestId;
    NorvuClientSoapSetResult(row, body, APP_WSOAP_RESULT_FAILURE);
    // Runs last, on a body that is zeroed and has its defaults. Fields the fill function does not
    // touch are therefore known to be zero.
    row.fill(body, request);
    return body;
}

// The checks and changes of a body that need the application logic.
void PrepareBody(AppLogic *logic, const TypeRow &row, void *body) {
    char own[128];
    AppLogicGetSelfEntityId(logic, own, sizeof own);
    switch (row.type) {
    case 13: {
        // Type 13 is a type 12 search for the signed-in user's own entity: the ID from the request
        // is overwritten and the type word becomes 12, so the answer goes out as type 12 too. The
        // job itself keeps 13, which has equal sizes and functions in the table.
        auto *b = static_cast<AppWsoapSearchByEntityJob *>(body);
        NorvuClientSoapCopyText(b->entityId, own);
        b->head.requestType = 12;
        [[fallthrough]];
    }
    case 14:
        // Bodies of types 12 and 14 keep their entity ID in different structs, so the type word
        // decides which one to look in; a type 13 body carries 12 by now. An empty ID is only
        // logged, and the request still goes out.
        if (static_cast<AppWsoapSearchByEntityJob *>(body)->head.requestType == 12
                ? static_cast<AppWsoapSearchByEntityJob *>(body)->entityId[0] == '\0'
                : static_cast<AppWsoapEntitiesByIdJob *>(body)->entityId[0] == '\0')
            ZET_LOG_WARNING(gNorvuClientSoapCategory.Get(), "SearchByMyEntityId is not valid when entityID is null");
        break;
    case 48: {
        auto *b = static_cast<AppWsoapInviteContentJob *>(body);
        // The user's own entity ID is replaced by an empty room ID, and any other ID is sent as
        // given. The comparison has to match exactly.
        if (strcmp(b->roomId, own) == 0)
            b->roomId[0] = '\0';
        break;
    }
    case 55:
        if (static_cast<AppWsoapRoomKeyJob *>(body)->roomKey[0] == '\0')
            ZET_LOG_WARNING(gNorvuClientSoapCategory.Get(), "GetEntityByRoomKey is not valid when roomKey is null");
        break;
    default:
        break;
    }
}

void Pause() {
    if (void (*pause)(void) = gPause.load(); pause != nullptr)
        pause();
    else
        ZetThreadSleep(static_cast<ZetTime>(1000000000));
}

// The credentials of the user services: the remembered password with the job's
// user, else the signed-in user with the stored token.
void UserCredentials(NorvuClientWsoapJob *job, char (&user)[128], char (&password)[257]) {
    char remembered[257];
    GetRememberedPassword(remembered);
    // User and password are chosen as a pair: the remembered password goes with the user name of
    // the job, the stored token with the signed-in user name. Mixing them would send one user's
    // secret under another user's name.
    if (remembered[0] != '\0') {
        NorvuClientSoapCopyText(user, job->userName);
        NorvuClientSoapCopyText(password, remembered);
    } else {
        AppLogicGetSignedInUserName(job->logic, user, sizeof user);
        AppLogicGetAuthToken(job->logic, password, sizeof password);
    }
    memset(remembered, 0, sizeof remembered);
}

// Web proxy for the job's portal; the proxy record stays empty for a direct path.
// A log-in looks the proxy up whatever the path.
// The guest road keeps its path to itself (`own`): the module's connection path is left alone.
void FindProxy(NorvuClientWsoapJob *job, AppWpadWebProxy *proxy, bool always, bool own) {
    memset(proxy, 0, sizeof *proxy);
    // A path already known as direct saves the lookup. The log-in and the guest road pass `always`
    // and look again, since the path learnt so far may belong to another portal or network.
    if (!always && gConnectionPath.load() == NORVU_CLIENT_SOAP_PATH_DIRECT)
        return;
    // With `own` set the lookup still fills the proxy record for this job, but other jobs do not
    // see the outcome.
    const auto setPath = [own](uint32_t path) {
        if (!own)
            gConnectionPath = path;
    };
    char host[APP_WPAD_TEXT_SIZE];
    char port[APP_WPAD_PORT_SIZE];
    // A return of 0 ends the search as a direct path, and the proxy record stays zeroed as it was
    // set at the top. The host and port read here are not used further; the discovery below
    // supplies the proxy.
    if (AppLogicGetWebProxy(job->logic, host, sizeof host, port, sizeof port, job->portal) == 0) {
        setPath(NORVU_CLIENT_SOAP_PATH_DIRECT);
        return;
    }
    AppWpadWebProxyRequest request;
    AppWpadInitWebProxyRequest(&request, job->portal, nullptr, APP_WPAD_FLAG_AUTO_DETECT);
    AppWpadWebProxy answer{};
    // Both conditions are needed: a discovery that succeeds can still answer with a kind other
    // than a proxy, and that counts as direct. The user name and password are fetched only once a
    // proxy is certain.
    if (AppWpadGetWebProxy(&request, &answer, APP_WPAD_MODE_CACHE_THEN_DISCOVERY) &&
        answer.kind == APP_WPAD_KIND_PROXY) {
        AppWpadGetWebProxyUsernamePassword(&answer);
        *proxy = answer;
        setPath(NORVU_CLIENT_SOAP_PATH_PROXY);
    } else {
        setPath(NORVU_CLIENT_SOAP_PATH_DIRECT);
    }
    // The local answer may hold the proxy password, so it is cleared; the copy in *proxy is wiped
    // by WSoapRequestThreadEntry after the job has run.
    memset(&answer, 0, sizeof answer);
}

} // namespace

ZetBool UpdateWsdlVersion(AppWsoapClientParams *params, const char *portalVersion) {
    // Portals of 2.0 and 2.1 keep the service path they have. A version text with neither mark, an
    // empty one included, takes the v1_1 path.
    if (strstr(portalVersion, "2.1.") != nullptr || strstr(portalVersion, "2.0.") != nullptr)
        return ZET_TRUE;
    ZET_LOG_INFO(gNorvuClientSoapCategory.Get(), "Portal Version 2.2.x or newer - using WSDL version 1.1 to sign-in");
    static constexpr char kPrefix[] = "v1_1/";
    char path[sizeof params->servicePath];
    // Copies the five prefix characters without their terminator; CopyTextInto appends the old
    // path in the space left and terminates it. "NorvuPortalUserService" becomes
    // "v1_1/NorvuPortalUserService". The text is built in a local array because its source is the
    // very field that is then replaced.
    memcpy(path, kPrefix, sizeof kPrefix - 1);
    CopyTextInto(path + sizeof kPrefix - 1, sizeof path - (sizeof kPrefix - 1), params->servicePath);
    return AppWsoapClientParamsSetServicePath(params, path) && AppWsoapClientParamsSetWsdlVersion(params, "v1_1")
               ? ZET_TRUE
               : ZET_FALSE;
}

uint32_t NorvuClientPrivateSoapSearchByDisplayName(AppWsoapClientParams *params, const char *name,
                                                   AppWsoapEntity *entity, AppWsoapJobHead *status) {
    // Cleared first, so the caller gets an empty entity on each path that finds nothing.
    memset(entity, 0, sizeof *entity);
    auto *search = static_cast<AppWsoapSearchJob *>(ZetAllocatorAllocate(params->allocator, sizeof(AppWsoapSearchJob)));
    if (search == nullptr) {
        ZET_LOG_ERROR(gNorvuClientSoapCategory.Get(), "Allocation of the display name search failed");
        status->pluginResult = APP_WSOAP_LOCAL_FAILURE;
        return APP_WSOAP_RESULT_FAILURE;
    }
    memset(search, 0, sizeof *search);
    // The search borrows the caller's head, so it runs under the same job number and request ID.
    // Only its own copy is marked as type 11; the caller's type word stays as it was.
    search->head = *status;
    search->head.requestType = 11;
    search->limit = static_cast<int32_t>(APP_WSOAP_ENTITY_LIST_MAX);
    search->resultCode = APP_WSOAP_RESULT_FAILURE;
    CopyTextInto(search->query, sizeof search->query, name);
    ZET_LOG_INFO(gNorvuClientSoapCategory.Get(), "Sending SOAP Search request to get account data from display name");
    const uint32_t operation = AppWsoapSearchRequest(params, search);
    if (operation != 0)
        ZET_LOG_WARNING(gNorvuClientSoapCategory.Get(),
                        "Search Request to get account data from display name failed with error = %d",
                        static_cast<int>(operation));
    status->pluginResult = search->head.pluginResult;
    status->httpStatus = search->head.httpStatus;
    // The outcome is judged by the result field, which was preset to failure, and not by the
    // operation's return value, which is only logged.
    uint32_t result = search->resultCode;
    if (result == APP_WSOAP_RESULT_SUCCESS) {
        const uint32_t count = search->count < APP_WSOAP_ENTITY_LIST_MAX ? search->count : APP_WSOAP_ENTITY_LIST_MAX;
        uint32_t found = count;
        // The search may also return names that merely resemble the one asked for, so an exact
        // match is looked for and the first one is taken. `found` equal to count means none: with
        // 4 entities and a match at position 2 the loop stops with found = 2.
        for (uint32_t i = 0; i < count && found == count; ++i)
            if (strncmp(search->entities[i].displayName, name, sizeof search->entities[i].displayName) == 0)
                found = i;
        if (found < count)
            *entity = search->entities[found];
        else
            result = search->total > count ? APP_WSOAP_RESULT_FAILURE : 1011u; // later pages are not searched
    }
    ZetAllocatorDeallocate(params->allocator, search, sizeof *search);
    return result;
}

// Null and empty texts both count as missing. The thread entry uses this to keep a request from
// being sent without a user or a password.
ZetBool ValidateUserAuthentication(const char *password, const char *user) {
    return password != nullptr && user != nullptr && password[0] != '\0' && user[0] != '\0' ? ZET_TRUE : ZET_FALSE;
}

namespace {

// One run of the operation with the direct retry of the types that have it.
uint32_t RunWithRetry(const TypeRow &row, AppWsoapClientParams *params, void *body) {
    const HeadFields head = Head(row, body);
    uint32_t result = row.run(params, body);
    if (result == 0)
        return 0;
    ZET_LOG_WARNING(gNorvuClientSoapCategory.Get(),
                    "%s Request failed with plugin error = %u and HTTP status code = %u", row.name, *head.pluginResult,
                    *head.httpStatus);
    // A repeat makes sense only if the failed run went through the proxy; on a direct path it
    // would be the same request again.
    if (!row.retry || gConnectionPath.load() != NORVU_CLIENT_SOAP_PATH_PROXY)
        return result;
    // Clears the proxy in the job's params, so later runs with the same params go direct as well.
    // The second run overwrites the head words of the first, which is why the first failure is
    // logged before it.
    AppWsoapClientParamsSetWebProxy(params, nullptr, nullptr, nullptr, nullptr);
    result = row.run(params, body);
    if (result == 0) {
        ZET_LOG_INFO(gNorvuClientSoapCategory.Get(),
                     "%s Request failed using web proxy and successful without web-proxy", row.name);
        // Only a client version request changes the path for the jobs that follow. After other
        // types the path stays PROXY, and the next job tries the proxy first again.
        if (row.type == 1 || row.type == 56)
            gConnectionPath = NORVU_CLIENT_SOAP_PATH_DIRECT;
    } else {
        ZET_LOG_WARNING(gNorvuClientSoapCategory.Get(),
                        "%s Request failed without web proxy with plugin error = %u and HTTP status code = %u",
                        row.name, *head.pluginResult, *head.httpStatus);
    }
    return result;
}

// Type 50: a 401, or "endpoint not bound" while the manager connection is active,
// is tried again after a pause, at most five more times.
void RunAuthToken(NorvuClientWsoapJob *job, const TypeRow &row, AppWsoapClientParams *params) {
    auto *body = static_cast<AppWsoapAuthTokenJob *>(job->body);
    // Reads the raw result from the body; after the mapping for the page 1019 could no longer be
    // recognised. It is evaluated again after each run, so a repeat that fails for another reason
    // ends the loop.
    const auto again = [&] {
        return body->head.httpStatus == 401 ||
               (body->resultCode == 1019 && job->logic->managerStatus.load() == 2);
    };
    uint32_t result = row.run(params, body);
    // With the first run this makes at most six tries. If the last failure is not of the
    // repeatable kind and the path is PROXY, one more follows without the proxy, seven in all.
    for (int attempt = 0; attempt < 5 && result != 0 && again(); ++attempt) {
        Pause();
        result = row.run(params, body);
    }
    if (result != 0 && !again()) {
        const uint32_t retry = gConnectionPath.load() == NORVU_CLIENT_SOAP_PATH_PROXY;
        if (retry) {
            AppWsoapClientParamsSetWebProxy(params, nullptr, nullptr, nullptr, nullptr);
            result = row.run(params, body);
        }
    }
    if (result == 0) {
        ZET_LOG_INFO(gNorvuClientSoapCategory.Get(), "Response received for GenerateAuthToken Request");
        // An empty token is not stored, so an answer without one does not erase the token already
        // held.
        if (body->authToken[0] != '\0')
            AppLogicSetAuthToken(job->logic, body->authToken);
        return;
    }
    char remembered[257];
    GetRememberedPassword(remembered);
    // With a remembered password the session can go on without a token, because UserCredentials
    // prefers that password. The result is therefore turned into a success for the page, while the
    // head keeps the error of the failed request.
    if (remembered[0] != '\0') {
        ZET_LOG_INFO(gNorvuClientSoapCategory.Get(), "GenerateAuthToken Request failed, but has password");
        body->resultCode = APP_WSOAP_RESULT_SUCCESS;
    }
    memset(remembered, 0, sizeof remembered);
}

// Type 2 (download): refused and failed downloads answer state 5; a cancel answers nothing.
void RunDownloadJob(NorvuClientWsoapJob *job, const TypeRow &row, AppWsoapClientParams *params) {
    auto *body = static_cast<DownloadBody *>(job->body);
    if (body->action == NORVU_CLIENT_DOWNLOAD_CANCEL) {
        // A cancel is a job of its own that only sets the flag. The running download notices it at
        // its next call of DownloadProgress and sends its own final answer, so nothing is answered
        // here.
        job->logic->downloadCancel = 1;
        return;
    }
    if (body->refused) {
        body->state = NORVU_CLIENT_DOWNLOAD_FAILED;
    } else {
        // Cleared before the transfer starts, because a cancel left from an earlier download would
        // otherwise stop this one at its first progress call.
        job->logic->downloadCancel = 0;
        body->logic = job->logic;
        body->job.progress = DownloadProgress;
        body->job.progressUserData = body;
        ZET_LOG_INFO(gNorvuClientSoapCategory.Get(), "Starting download of %s", body->job.url);
        const uint32_t result = row.run(params, body);
        if (result == 0) {
            body->state = NORVU_CLIENT_DOWNLOAD_DONE;
            body->percent = 100.0;
            ZET_LOG_INFO(gNorvuClientSoapCategory.Get(), "Sucessfully downloaded %s", body->job.url);
        } else if (result == 42 && job->logic->downloadCancel.load() != 0) {
            body->state = NORVU_CLIENT_DOWNLOAD_CANCELLED;
            ZET_LOG_INFO(gNorvuClientSoapCategory.Get(), "Downloading cancelled");
        } else {
            body->state = NORVU_CLIENT_DOWNLOAD_FAILED;
            ZET_LOG_WARNING(gNorvuClientSoapCategory.Get(), "Download of %s failed", body->job.url);
        }
    }
    // The file is closed before the answer goes out. fclose writes what is still buffered, so a
    // page that hears of a finished download finds the complete file.
    if (body->ownsFile && body->job.file != nullptr) {
        fclose(body->job.file);
        body->ownsFile = false;
    }
    Answer(job, row);
}

// Checks the URL and, for action 6, creates the file; a refusal is kept for the thread to answer.
void PrepareDownload(DownloadBody *body, const char *portal) {
    // A cancel carries no URL to check and needs no file, so it passes with nothing marked as
    // refused.
    if (body->action == NORVU_CLIENT_DOWNLOAD_CANCEL)
        return;
    // Only an https URL on the portal's own host is fetched.
    const std::string host = HttpsHost(body->job.url);
    const std::string portalHost = PortalHost(portal != nullptr ? portal : "");
    std::string installerHost;
    {
        ZetMutexGuard guard(DownloadFolderLock());
        // Copied under the lock, because a client version job may be storing a new host on its own
        // thread at this moment.
        installerHost = InstallerHost();
    }
    // The empty host is tested first. Before any version answer installerHost is empty too, and a
    // URL that is not https would otherwise compare equal to it.
    if (host.empty() || (host != portalHost && host != installerHost)) {
        ZET_LOG_WARNING(gNorvuClientSoapCategory.Get(),
                        "Download URL refused: not https on the portal's or installer's host");
        body->refused = true;
        return;
    }
    if (body->action != NORVU_CLIENT_DOWNLOAD_CREATE)
        return;
    // The file is created only after the URL has passed, so a refused URL leaves no file behind.
    // From here on ownsFile makes ReleaseDownload close it on paths where the job does not run.
    body->job.file = CreateDownloadFile(body->path);
    body->ownsFile = body->job.file != nullptr;
    if (body->job.file == nullptr) {
        ZET_LOG_ERROR(gNorvuClientSoapCategory.Get(), "create for download file failed");
        body->refused = true;
    } else {
        ZET_LOG_ERROR(gNorvuClientSoapCategory.Get(), "create for download file succeeded");
    }
}

// Types 1 and 56: nothing is sent without a portal; an installer URI the portal
// names becomes a host downloads may come from.
void RunClientVersionJob(NorvuClientWsoapJob *job, const TypeRow &row, AppWsoapClientParams *params) {
    auto *body = static_cast<ClientVersionBody *>(job->body);
    const bool guest = row.type == 56;
    if (job->portal[0] == '\0') {
        // The error goes into the head only, since this body has no result of its own. The answer
        // is still sent, with the flag from the request and an empty version.
        body->job.head.pluginResult = 2006;
        ZET_LOG_WARNING(gNorvuClientSoapCategory.Get(), guest
                                                            ? "No portal address. Client guest version request not sent"
                                                            : "No portal address. Client version request not sent");
    } else {
        ZET_LOG_INFO(gNorvuClientSoapCategory.Get(), guest ? "Sending guestclient version request (Client type %d)"
                                            : "Sending client version request (Client type %d)",
                     static_cast<int>(body->job.clientType));
        if (RunWithRetry(row, params, body) == 0) {
            ZET_LOG_INFO(gNorvuClientSoapCategory.Get(), guest ? "Client guest version response with version %s"
                                                : "Client version response with version %s",
                         body->job.version);
            const std::string installer = HttpsHost(body->job.installerUri);
            // The host is replaced only by an https one. An answer without an installer, or with
            // another scheme, keeps the host stored before.
            if (!installer.empty()) {
                ZetMutexGuard guard(DownloadFolderLock());
                InstallerHost() = installer;
            }
        }
    }
    Answer(job, row);
}

// Types 6 and 18: the display name's entity from the first search page, then
// the join (direct call) as type 5 (17).
template <class Body> void RunByDisplayName(NorvuClientWsoapJob *job, const TypeRow &row, AppWsoapClientParams *params) {
    auto *body = static_cast<Body *>(job->body);
    const bool join = row.type == 6;
    body->head.requestType = join ? 5 : 17; // the answer is the join's (call's) either way
    AppWsoapEntity entity;
    // Passing the body's own head lets a failed search show up in the answer as the error of the
    // join or the call.
    const uint32_t result = NorvuClientPrivateSoapSearchByDisplayName(params, body->displayName, &entity, &body->head);
    if (result != APP_WSOAP_RESULT_SUCCESS && result != 1011)
        ZET_LOG_WARNING(gNorvuClientSoapCategory.Get(),
                        join ? "Search Request sent as part of join conference by name failed with plugin error = "
                               "%d HTTP response code = %d result = %d"
                             : "Search Request sent as part of direct call by name failed with plugin error = %d "
                               "HTTP status code = %d result = %d",
                        static_cast<int>(body->head.pluginResult), static_cast<int>(body->head.httpStatus),
                        static_cast<int>(result));
    if (result != APP_WSOAP_RESULT_SUCCESS) {
        // 1011 for an unknown name goes to the page like other results. Nothing is joined or
        // called, because there is no entity to name.
        body->resultCode = result;
        memset(&entity, 0, sizeof entity);
        return;
    }
    // The search wrote its own outcome into the head, so result, plugin error and status go back
    // to their starting values. Otherwise a join that fails early could be answered with the
    // success of the search.
    body->resultCode = APP_WSOAP_RESULT_FAILURE;
    body->head.pluginResult = 0;
    body->head.httpStatus = 200;
    // `if constexpr` is needed because only one of the two fields exists in each body type; with a
    // plain `if` the other branch would not compile.
    if constexpr (std::is_same_v<Body, AppWsoapJoinConferenceJob>)
        CopyField(body->conferenceId, entity.entityId);
    else
        CopyField(body->entityId, entity.entityId);
    memset(&entity, 0, sizeof entity);
    ZET_LOG_INFO(gNorvuClientSoapCategory.Get(),
                 join ? "Sending SOAP Join Conference request with entity ID corresponding to "
                        "display name"
                      : "Sending SOAP direct call request with entity ID corresponding to display "
                        "name");
    RunWithRetry(row, params, body);
}

void RunJob(NorvuClientWsoapJob *job, const TypeRow &row, AppWsoapClientParams *params) {
    // The types with a course of their own leave here before the common one below. Types 2, 1, 56,
    // 6 and 18 send their answers in these branches, and 8, 53 and 54 have theirs sent by the
    // roads, so none may fall through to the second Answer at the end.
    if (row.type == 2) {
        RunDownloadJob(job, row, params);
        return;
    }
    if (row.type == 1 || row.type == 56) {
        RunClientVersionJob(job, row, params);
        return;
    }
    if (row.type == 8) {
        NorvuClientSoapLoginRoad(job->logic, params, static_cast<AppWsoapLogInJob *>(job->body));
        return;
    }
    if (row.type == 53) {
        NorvuClientSoapGuestRoad(job->logic, params, static_cast<AppWsoapGuestLogInJob *>(job->body));
        return;
    }
    if (row.type == 54) {
        char version[APP_LOGIC_SETTING_SIZE];
        AppLogicGetPortalVersion(job->logic, version, sizeof version);
        // Type 54 has the wsdl flag set, but it returns before the common code reads that flag, so
        // the path is raised here.
        UpdateWsdlVersion(params, version);
        NorvuClientSoapRoomLinkRoad(job->logic, params, static_cast<NorvuClientSoapRoomLinkJob *>(job->body));
        return;
    }
    if (row.type == 6 || row.type == 18) {
        if (row.type == 6)
            RunByDisplayName<AppWsoapJoinConferenceJob>(job, row, params);
        else
            RunByDisplayName<AppWsoapDirectCallJob>(job, row, params);
        Answer(job, row);
        return;
    }
    ZET_LOG_INFO(gNorvuClientSoapCategory.Get(), "Sending SOAP %s request", row.name);
    if (row.wsdl) {
        char version[APP_LOGIC_SETTING_SIZE];
        AppLogicGetPortalVersion(job->logic, version, sizeof version);
        UpdateWsdlVersion(params, version);
    }
    if (row.type == 50)
        RunAuthToken(job, row, params);
    else
        RunWithRetry(row, params, job->body);
    Answer(job, row);
    // The after step comes last: the page has its answer before the account data or the contact
    // change is passed on. The body is still whole, since it is freed only with the job.
    if (row.after != nullptr)
        row.after(job, job->body);
}

ZetBool StartJob(NorvuClientWsoapJob *job, uint32_t number) {
    char name[64];
    snprintf(name, sizeof name, "%s_%i", "NorvuClientWsoapThread", static_cast<int>(number));
    // Half way between the lowest and the highest priority of the platform.
    const int32_t priority = (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2;
    // The thread object lies inside the job, so the job must stay at its address until the thread
    // is destructed. On failure this function leaves no thread behind, and the job still belongs
    // to the caller.
    if (ZetThreadConstruct(&job->thread, name, priority, 0, WSoapRequestThreadEntry, job) == nullptr) {
        ZET_LOG_ERROR(gNorvuClientSoapCategory.Get(), "ZetThreadConstruct() returned error!");
        return ZET_FALSE;
    }
    if (!ZetThreadStart(&job->thread)) {
        ZET_LOG_ERROR(gNorvuClientSoapCategory.Get(), "ZetThreadStart() returned error!");
        ZetThreadDestruct(&job->thread);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

} // namespace

// 0 stands for a type that is not in the table and also for types 8, 53 and 54, which have no
// response record.
uint32_t NorvuClientSoapResponseSize(uint32_t type) {
    const TypeRow *row = FindType(type);
    return row != nullptr ? row->responseSize : 0;
}

void NorvuClientSoapInterfaceMakeSoapRequest(AppLogic *logic, const void *request, uint32_t requestSize,
                                             const char *portal, const char *userName, const char *password,
                                             NorvuClientWsoapCompletion completion) {
    // The head must be complete before its type can be read; the exact size for that type is
    // checked further down, once the row is known.
    if (request == nullptr || requestSize < sizeof(NorvuClientWsoapRequestHead)) {
        ZET_LOG_WARNING(gNorvuClientSoapCategory.Get(), "SOAP request record of %u bytes is too short", requestSize);
        return;
    }
    const auto *head = static_cast<const NorvuClientWsoapRequestHead *>(request);
    const TypeRow *row = FindType(head->type);
    if (row == nullptr) {
        ZET_LOG_INFO(gNorvuClientSoapCategory.Get(), "Make Soap request for %d is not handled",
                     static_cast<int>(head->type));
        return;
    }
    // A record shorter than its type's would be read past its end.
    if (requestSize < row->requestSize) {
        ZET_LOG_WARNING(gNorvuClientSoapCategory.Get(), "SOAP request %u has %u bytes, expected %u", row->type,
                        requestSize, row->requestSize);
        return;
    }
    // From here on each early return has to give the body back, until the job takes it over.
    void *body = MakeBody(logic, *row, request);
    if (body == nullptr)
        return;
    // Client types 0 to 10 are accepted. A larger one is logged and dropped without an answer.
    if ((row->type == 1 || row->type == 56) &&
        static_cast<const NorvuClientWsoapRequestClientVersion *>(request)->clientType > 10) {
        ZET_LOG_INFO(gNorvuClientSoapCategory.Get(), "Client type %u is not handled",
                     static_cast<const NorvuClientWsoapRequestClientVersion *>(request)->clientType);
        DropBody(logic, *row, body);
        return;
    }
    if (row->type == 2) {
        const uint32_t action = static_cast<DownloadBody *>(body)->action;
        if (action != NORVU_CLIENT_DOWNLOAD_INTO_FILE && action != NORVU_CLIENT_DOWNLOAD_CANCEL &&
            action != NORVU_CLIENT_DOWNLOAD_CREATE) {
            ZET_LOG_INFO(gNorvuClientSoapCategory.Get(), "File download action %u is not handled", action);
            ZetAllocatorDeallocate(logic->allocator, body, row->bodySize);
            return;
        }
        PrepareDownload(static_cast<DownloadBody *>(body), portal);
    }
    // Comes after fill, because it overwrites or checks what fill has copied, and before the job
    // exists, so it runs on the caller's thread.
    PrepareBody(logic, *row, body);
    // Every request answers once: past the limit the answer comes at once.
    if (gJobsRunning.fetch_add(1) >= NORVU_CLIENT_WSOAP_MAX_JOBS) {
        gJobsRunning.fetch_sub(1);
        ZET_LOG_WARNING(gNorvuClientSoapCategory.Get(), "Too many SOAP jobs running; request %u answered at once",
                        row->type);
        *Head(*row, body).pluginResult = APP_WSOAP_LOCAL_FAILURE;
        // No thread will set the download's state, so it is set here; the zero it starts with is
        // not a state the page knows.
        if (row->type == 2)
            static_cast<DownloadBody *>(body)->state = NORVU_CLIENT_DOWNLOAD_FAILED;
        // A job on the stack that carries just what Answer reads. It has no thread and is not
        // freed through FreeJob, so the body is dropped separately below.
        NorvuClientWsoapJob answerOnly{};
        answerOnly.logic = logic;
        answerOnly.body = body;
        answerOnly.completion = completion;
        Answer(&answerOnly, *row);
        DropBody(logic, *row, body);
        return;
    }
    auto *job = static_cast<NorvuClientWsoapJob *>(ZetAllocatorAllocate(logic->allocator, sizeof(NorvuClientWsoapJob)));
    if (job == nullptr) {
        gJobsRunning.fetch_sub(1);
        ZET_LOG_ERROR(gNorvuClientSoapCategory.Get(), "Allocation of a SOAP job failed");
        DropBody(logic, *row, body);
        return;
    }
    memset(static_cast<void *>(job), 0, sizeof *job);
    job->type = row->type;
    job->completion = completion;
    NorvuClientSoapCopyText(job->portal, portal);
    NorvuClientSoapCopyText(job->userName, userName);
    NorvuClientSoapCopyText(job->password, password);
    job->logic = logic;
    // The body now belongs to the job: from here on FreeJob releases it, and DropBody must not be
    // used any more.
    job->body = body;
    job->bodySize = row->bodySize;
    // The job's own address, kept in the record so that NorvuClientSoapRequestDestruct finds the
    // real allocation from the record posted with the event.
    job->self = job;
    // A log-in names its portal in the request, so this replaces the portal argument. FindProxy
    // and the making of the params read job->portal.
    if (row->type == 8)
        NorvuClientSoapCopyText(job->portal, static_cast<const AppWsoapLogInJob *>(body)->portal);
    const uint32_t number = gJobCounter.fetch_add(1) + 1;
    *Head(*row, body).jobNumber = number;
    // The job must be complete before this call, because the thread may read it at once. After a
    // success it must not be touched here any more: it can already have run and been freed.
    if (!StartJob(job, number)) {
        gJobsRunning.fetch_sub(1);
        FreeJob(job);
    }
}

int32_t WSoapRequestThreadEntry(ZetThread *, void *argument) {
    auto *job = static_cast<NorvuClientWsoapJob *>(argument);
    const TypeRow *row = FindType(job->type);
    AppWsoapClientParams *params =
        static_cast<AppWsoapClientParams *>(ZetAllocatorAllocate(job->logic->allocator, sizeof(AppWsoapClientParams)));
    if (row == nullptr) {
        ZET_LOG_INFO(gNorvuClientSoapCategory.Get(), "Soap request %d is not handled", static_cast<int>(job->type));
    } else if (params != nullptr) {
        char user[128];
        char password[257];
        // The version services may be asked before any sign-in: only the others need credentials.
        bool needsCredentials = true;
        if (row->service == Service::Desk) {
            NorvuClientSoapCopyText(user, job->userName);
            // Desk requests sign in with the answer to the bind challenge in place of a password,
            // under the user name the caller gave.
            AppLogicGetBindChallengeResponse(job->logic, password, sizeof password);
        } else if (row->type == 8) {
            // The road sets its own credentials once it knows the scheme.
            const auto *login = static_cast<const AppWsoapLogInJob *>(job->body);
            NorvuClientSoapCopyText(user, login->userName);
            password[0] = '\0';
            AppLogicCheckAccountWithoutCertificate(job->logic, login->userName, login->portal);
            needsCredentials = false;
        } else if (row->service == Service::Version) {
            NorvuClientSoapCopyText(user, job->userName);
            NorvuClientSoapCopyText(password, job->password);
            needsCredentials = false;
        } else if (row->service == Service::Guest) {
            // The guest service takes the remembered password as it is, even if empty. The
            // fallback to the signed-in user and the stored token is for the user services only.
            char remembered[257];
            GetRememberedPassword(remembered);
            NorvuClientSoapCopyText(user, job->userName);
            NorvuClientSoapCopyText(password, remembered);
            memset(remembered, 0, sizeof remembered);
            needsCredentials = false;
        } else {
            // The user services end up here, except the log-in: type 8 also uses Service::User, so
            // its own branch has to stand before this one.
            UserCredentials(job, user, password);
        }
        if (needsCredentials && !ValidateUserAuthentication(password, user)) {
            ZET_LOG_INFO(gNorvuClientSoapCategory.Get(),
                         "Invalid authentication credentials. SOAP request %d is rejected",
                         static_cast<int>(job->type));
        } else {
            AppWpadWebProxy proxy{};
            // Downloads go without a web proxy.
            if (row->type != 2)
                FindProxy(job, &proxy, row->type == 8 || row->type == 53, row->type == 53);
            // A portal the user accepted without a trusted authority is trusted
            // only for the key accepted with it; with no key stored it is verified.
            char account[APP_LOGIC_SETTING_SIZE];
            char pin[APP_LOGIC_SETTING_SIZE];
            AppLogicGetAccountWithoutCertificate(job->logic, account, sizeof account);
            AppLogicGetAccountWithoutCertificatePin(job->logic, pin, sizeof pin);
            // Peer checking is left out only when both texts are there: the accepted account and
            // the key stored with it. An account without a key gives 1, and so does a key without
            // an account.
            const uint8_t verifyPeer = account[0] == '\0' || pin[0] == '\0' ? 1 : 0;
            if (AppWsoapClientParamsConstruct(params, job->logic->allocator, job->portal, ServicePath(row->service),
                                              user, password, proxy.proxyHost, proxy.proxyPort, proxy.userName,
                                              proxy.password, verifyPeer) != nullptr) {
                char bundle[260];
                AppLogicGetCertificateBundle(job->logic, bundle, sizeof bundle);
                AppWsoapClientParamsSetCertificate(params, bundle);
                AppWsoapClientParamsSetWsdlVersion(params, "");
                // Must come before RunJob, which opens the connection. If the key cannot be set,
                // normal checking is turned back on, so no request goes out with neither a pinned
                // key nor a verified peer.
                if (verifyPeer == 0 && !AppWsoapClientParamsSetPinnedKey(params, pin))
                    params->verifyPeer = 1;
                RunJob(job, *row, params);
            }
            memset(&proxy, 0, sizeof proxy);
        }
        memset(password, 0, sizeof password);
    }
    if (params != nullptr) {
        // The params were built with the user's and the proxy's passwords, so they are wiped
        // before their memory goes back to the allocator.
        memset(params, 0, sizeof *params);
        ZetAllocatorDeallocate(job->logic->allocator, params, sizeof *params);
    }
    // The thread cannot destruct itself, because it is still running on the thread object inside
    // the job, so it asks for that through an event. This must be its last use of the job: once
    // the event is handled, the record is gone.
    if (!AppLogicSendEventSoapDestructThread(job, sizeof *job, job->logic))
        ZET_LOG_ERROR(gNorvuClientSoapCategory.Get(), "AppLogicSendEventSoapDestructThread() returned error!");
    return 0;
}

void NorvuClientSoapRequestDestruct(const NorvuClientWsoapJob *posted) {
    // The pointer in the record leads to the allocation that has to be freed, whichever storage
    // the event brought the record in.
    NorvuClientWsoapJob *job = posted->self;
    // The thread first, then the record it lies in, and the count last: a new job gets the place
    // only when this one's memory has been given back.
    ZetThreadDestruct(&job->thread);
    FreeJob(job);
    gJobsRunning.fetch_sub(1);
}

void NorvuClientSoapStartMyConference(AppLogic *logic, const char *portal, const char *userName,
                                      const char *password, NorvuClientWsoapCompletion completion) {
    // Type 7 with request ID 0; the type needs nothing beyond its head. The record may live on the
    // stack, because the request is copied before the call returns.
    const NorvuClientWsoapRequestHead request{7, 0};
    NorvuClientSoapInterfaceMakeSoapRequest(logic, &request, sizeof request, portal, userName, password, completion);
}
void NorvuClientSoapMyAccount(AppLogic *logic, const char *portal, const char *userName, const char *password,
                              NorvuClientWsoapCompletion completion) {
    const NorvuClientWsoapRequestHead request{19, 0};
    NorvuClientSoapInterfaceMakeSoapRequest(logic, &request, sizeof request, portal, userName, password, completion);
}
void NorvuClientSoapGenerateAuthToken(AppLogic *logic, const char *portal, const char *userName,
                                      const char *password, NorvuClientWsoapCompletion completion) {
    NorvuClientWsoapRequestAuthToken request{};
    request.head.type = 50;
    char signedIn[128];
    AppLogicGetSignedInUserName(logic, signedIn, sizeof signedIn);
    // This name ends up as the endpoint ID of the token request. It is taken from the application
    // logic and is separate from the userName argument, which the job uses to sign in.
    NorvuClientSoapCopyText(request.userName, signedIn);
    NorvuClientSoapInterfaceMakeSoapRequest(logic, &request, sizeof request, portal, userName, password, completion);
}

// Back to NONE, so the next job that may use a proxy looks it up again. This matters after DIRECT,
// which would otherwise keep skipping the lookup.
void NorvuClientSoapResetConnectionPath(void) { gConnectionPath = NORVU_CLIENT_SOAP_PATH_NONE; }
uint32_t NorvuClientSoapGetConnectionPath(void) { return gConnectionPath.load(); }
void NorvuClientSoapSetConnectionPath(uint32_t path) { gConnectionPath = path; }
void NorvuClientSoapClearPassword(void) {
    RememberedPassword &p = Remembered();
    ZetMutexGuard guard(&p.lock);
    memset(p.text, 0, sizeof p.text);
}
// A null password has the same effect as NorvuClientSoapClearPassword. User service jobs read the
// text when their thread starts, so a change reaches jobs that have not read their credentials
// yet.
void NorvuClientSoapSetPassword(const char *password) {
    RememberedPassword &p = Remembered();
    ZetMutexGuard guard(&p.lock);
    memset(p.text, 0, sizeof p.text);
    NorvuClientSoapCopyText(p.text, password);
}
void NorvuClientSoapSetPause(void (*pause)(void)) { gPause = pause; }
// Null or an empty text removes the override, and DownloadFolder goes back to the environment.
// Files already being written stay where they are.
void NorvuClientSoapSetDownloadFolder(const char *folder) {
    ZetMutexGuard guard(DownloadFolderLock());
    DownloadFolderOverride() = folder != nullptr ? folder : "";
}

// Builds a record from a body without sending it. The record is not cleared here, as Answer does,
// so the caller must zero it first or old contents remain in the fields a failed result leaves
// out. The row is found by the body's type word, which may differ from the job's type: 12 for 13,
// 5 for 6, 17 for 18.
ZetBool NorvuClientPrivateMakeSoapResponse(void *record, const void *body) {
    const uint32_t type = static_cast<const AppWsoapJobHead *>(body)->requestType;
    const TypeRow *row = FindType(type);
    if (row == nullptr || row->respond == nullptr) {
        ZET_LOG_INFO(gNorvuClientSoapCategory.Get(), "Make Soap response for %d is not handled",
                     static_cast<int>(type));
        return ZET_FALSE;
    }
    row->respond(record, body);
    return ZET_TRUE;
}

uint32_t NorvuClientPrivateMapResultCode(uint32_t result) {
    // Results from 1000 to 1016 are known to the page. Anything else is logged and becomes a
    // failure, which also covers a body whose result was never filled in.
    if (result >= 1000 && result <= 1016)
        return result;
    ZET_LOG_WARNING(gNorvuClientSoapCategory.Get(), "SOAP response has unexpected result = %u", result);
    return APP_WSOAP_RESULT_FAILURE;
}

uint32_t NorvuClientPrivateMapPortalFeaturesNames(uint32_t feature) {
    if (feature >= 1 && feature <= 8)
        return feature;
    ZET_LOG_WARNING(gNorvuClientSoapCategory.Get(), "SOAP response has unexpected portal feature name = %u", feature);
    return 9;
}

uint32_t NorvuClientPrivateMapSoapError(uint32_t operationResult, uint32_t httpStatus, uint32_t resultField) {
    // The order of the tests decides. A code from 1 to 99 wins over the HTTP status: 7 with status
    // 200 gives 7, although 200 alone would count as success.
    if (operationResult >= 1 && operationResult <= 99)
        return operationResult;
    const auto http = [](uint32_t v) { return v >= 100 && v <= 599; };
    if (http(operationResult) || http(httpStatus)) {
        if (operationResult == 200 || httpStatus == 200)
            return 0;
        if (operationResult == 301 || httpStatus == 301)
            return 302;
        // For a 500 the service's own result says more than the status: result 1005 gives 1005. A
        // result field that claims success contradicts the status, so the 500 is returned instead.
        if (operationResult == 500 || httpStatus == 500)
            return resultField == APP_WSOAP_RESULT_SUCCESS ? 500 : resultField;
        return httpStatus;
    }
    if (operationResult >= 2000 && operationResult <= 2999)
        return operationResult;
    return 0xffff;
}

void NorvuClientSoapCopyEntity(NorvuClientPortalEntity *to, const AppWsoapEntity *from) {
    // Clears the whole entity first, so what is left behind shorter texts, and any padding, does
    // not carry old data out to the page.
    memset(to, 0, sizeof *to);
    CopyField(to->entityID, from->entityId);
    CopyField(to->participantID, from->participantId);
    CopyField(to->ownerID, from->ownerId);
    CopyField(to->displayName, from->displayName);
    CopyField(to->extension, from->extension);
    CopyField(to->emailAddress, from->emailAddress);
    CopyField(to->tenant, from->tenant);
    CopyField(to->language, from->language);
    CopyField(to->roomURL, from->roomUrl);
    CopyField(to->roomPin, from->roomPin);
    CopyField(to->moderatorPin, from->moderatorPin);
    // Values other than 1 and 2 are folded into 3, so the page sees just three values for these
    // fields: 0 and 7 both become 3.
    const auto oneOrTwo = [](uint32_t v) { return v == 1 || v == 2 ? v : 3u; };
    to->entityType = oneOrTwo(from->entityType);
    to->memberMode = oneOrTwo(from->memberMode);
    to->roomStatus = oneOrTwo(from->roomStatus);
    to->memberStatus =
        from->memberStatus == 1 || (from->memberStatus >= 3 && from->memberStatus <= 10) ? from->memberStatus : 2u;
    to->canCallDirect = from->canCallDirect;
    to->canJoinMeeting = from->canJoinMeeting;
    to->isLocked = from->isLocked;
    to->hasPin = from->hasPin;
    to->hasModeratorPin = from->hasModeratorPin;
    to->canControl = from->canControl;
    to->audio = from->audio;
    to->video = from->video;
    to->appshare = from->appShare;
}

#undef ROW
#undef ROOM_ROW
#undef ROOM_PIN_ROW
#undef MEDIA_ROW
#undef SEARCH_ROW
#undef CONTACT_ROW
#undef CLIENT_VERSION_ROW
