// A portal answer as the HTTP stack hands it over: any bytes, as the NUL-ended
// text of the response body, parsed into the response tree; whatever parses is
// written out again and freed. The same body then reaches the SOAP client the
// way the portal's answer does: through a stand-in HTTP stack, as a 200 and
// as a 500 answer to the client-version request and to an OK operation of
// each fault style, as a 200 answer to every sign-in, join, guest,
// directory, room and webcast operation, and any entities in it go through
// the entity copy. The sanitizers check memory, the counting allocator checks
// that the tree and the records' strings free everything they took.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZetFuzzHeap.h"
#include "app/AppWsoapEntity.h"
#include "app/AppWsoapOperation.h"
#include "app/AppWsoapDirectory.h"
#include "app/AppWsoapResponseBody.h"
#include "app/AppWsoapRooms.h"
#include "app/AppWsoapSignIn.h"
#include "xml/ZetXsdParser.h"

namespace {

struct Answer {
    const std::string *body;
    uint32_t status;
};
Answer gAnswer;

ZetBool Start(ZetHttpSession *) { return ZET_TRUE; }
// Gives the block back to the allocator CreateSession stored in the session, with the same size it
// was allocated with; the two must stay in step if the session ever grows.
void Release(ZetHttpSession *session) { ZetAllocatorDeallocate(session->allocator, session, sizeof *session); }
// Ignores the request and fills the response from gAnswer. The body is assigned before the status
// is judged, so a 500 answer returns ZET_FALSE but still carries its text for the fault parsers.
// The text is taken through c_str(), so it ends at the first zero byte of the input.
ZetBool Send(ZetHttpSession *, const ZetString *, const ZetHttpProperties *, ZetHttpResponse *response) {
    response->status = gAnswer.status;
    response->pluginResult = 0;
    ZetStringAssignCStr(&response->body, gAnswer.body->c_str());
    return gAnswer.status == 200 ? ZET_TRUE : ZET_FALSE;
}
const ZetHttpSessionOps kSessionOps = {Start, Release, Send};

// A failed allocation yields a null session. Otherwise the session keeps its allocator, because
// Release has no other way to find the heap the block came from.
ZetHttpSession *CreateSession(ZetHttpStack *, const char *, ZetAllocator *allocator) {
    ZetHttpSession *session = static_cast<ZetHttpSession *>(ZetAllocatorAllocate(allocator, sizeof(ZetHttpSession)));
    if (session != nullptr) {
        session->ops = &kSessionOps;
        session->allocator = allocator;
    }
    return session;
}
const ZetHttpStackOps kStackOps = {CreateSession};
ZetHttpStack gStack = {&kStackOps, nullptr};

// The least state an operation record needs: ThroughTheClient points the record's outputs at the
// fields of one of these.
struct Job {
    AppWsoapJobHead head;
    uint32_t result, faultKind;
};

// The request text has no effect on the answer, since Send never reads it, so a single empty
// element is enough. It fails only when the string cannot take the text.
ZetBool BuildEmpty(const void *, ZetAllocator *, ZetString *request, const char *) {
    return ZetStringAssignCStr(request, "<r/>") != nullptr ? ZET_TRUE : ZET_FALSE;
}

// Parses the text twice. The first pass only learns which response kind the body holds, and that
// kind is then passed as the expected one, so the OK check gets a matching tag whatever the input
// contains. The treatment is a template argument because an operation takes a plain function
// pointer with no place for an extra value.
template <AppWsoapOkTreatment treatment> ZetBool ParseOk(ZetAllocator *allocator, const char *text, void *) {
    WsoapResponseBody *body = nullptr;
    if (!ParseResponse(text, allocator, &body))
        return ZET_FALSE;
    // The kind is copied out before the tree is deleted, as the second parse builds its own.
    const uint32_t tag = body->Body.kind;
    WsoapResponseBodyDelete(body);
    return AppWsoapParseOkResponse(allocator, text, tag, "Getter", treatment);
}

// Copies every entity the answer holds.
void CopyEntities(const WsoapResponses *r) {
    // One scratch array, as long as the longest list, serves every branch; the copies are made for
    // their memory accesses and nobody reads them afterwards. A null result from a getter skips
    // its branch.
    AppWsoapEntity entities[APP_WSOAP_ENTITY_LIST_MAX];
    if (const WsoapSearchResponseParam *s = WsoapResponsesGetSearchResponse(r))
        AppWsoapCopyEntityList(&s->Entity, entities);
    if (const WsoapSearchMyContactsResponseParam *s = WsoapResponsesGetSearchMyContactsResponse(r))
        AppWsoapCopyEntityList(&s->Entity, entities);
    if (const WsoapSearchByEntityIDResponseParam *s = WsoapResponsesGetSearchByEntityIDResponse(r))
        AppWsoapCopyEntityList(&s->Entity, entities);
    if (const WsoapGetParticipantsResponseParam *s = WsoapResponsesGetGetParticipantsResponse(r))
        AppWsoapCopyEntityList(&s->Entity, entities);
    // This response and the next hold a single entity instead of a list, so only the first slot is
    // used.
    if (const WsoapMyAccountResponseParam *s = WsoapResponsesGetMyAccountResponse(r))
        AppWsoapCopyEntity(&s->Entity, &entities[0]);
    if (const WsoapLinkEndpointResponseParam *s = WsoapResponsesGetLinkEndpointResponse(r))
        AppWsoapCopyEntity(&s->Entity, &entities[0]);
}

// Inside this template Job is the parameter, not the struct above. The empty braces zero members
// that have no initializer of their own, so pointers start null and counts at 0, and only the HTTP
// status is then preset to 200.
template <class Job> Job Fresh() {
    Job job{};
    job.head.httpStatus = 200;
    return job;
}

// Each operation of the sign-in table with its parser and fault style.
void SignInOperations(AppWsoapClientParams *params) {
    // Each operation gets its own zeroed job, so no result of one reaches the next. All of them
    // receive the same body, which means a parser also meets responses of kinds it did not ask
    // for. Return values are dropped because success and failure are both acceptable here.
    auto version = Fresh<AppWsoapPortalVersionJob>();
    AppWsoapGetPortalVersionRequest(params, &version, "NorvuPortalGuestService");
    auto logIn = Fresh<AppWsoapLogInJob>();
    AppWsoapLogIn(params, &logIn, ZET_TRUE);
    auto userName = Fresh<AppWsoapUserNameJob>();
    AppWsoapGetUserNameRequest(params, &userName);
    auto link = Fresh<AppWsoapLinkEndpointJob>();
    AppWsoapLinkEndpoint(params, &link);
    auto account = Fresh<AppWsoapMyAccountJob>();
    AppWsoapMyAccountRequest(params, &account);
    auto logOut = Fresh<AppWsoapLogOutJob>();
    AppWsoapLogoutRequest(params, &logOut);
    auto join = Fresh<AppWsoapJoinConferenceJob>();
    AppWsoapJoinConference(params, &join);
    auto ipc = Fresh<AppWsoapJoinIpcConferenceJob>();
    AppWsoapJoinIpcConference(params, &ipc);
    auto startMy = Fresh<AppWsoapStartMyConferenceJob>();
    AppWsoapStartMyConference(params, &startMy);
    auto accessKey = Fresh<AppWsoapBrowserAccessKeyJob>();
    AppWsoapGetBrowserAccessKey(params, &accessKey);
    auto token = Fresh<AppWsoapAuthTokenJob>();
    AppWsoapGenerateAuthTokenRequest(params, &token);
    auto features = Fresh<AppWsoapPortalFeaturesJob>();
    AppWsoapGetPortalFeaturesRequest(params, &features);
    auto banner = Fresh<AppWsoapBannerJob>();
    AppWsoapLoginWelcomeBannerRequest(params, &banner);
    auto guestLogIn = Fresh<AppWsoapGuestLogInJob>();
    AppWsoapLogInGuest(params, &guestLogIn);
    auto guestLink = Fresh<AppWsoapGuestLinkJob>();
    AppWsoapLinkEndpointGuest(params, &guestLink);
    auto guestJoin = Fresh<AppWsoapGuestJoinJob>();
    AppWsoapJoinConferenceGuest(params, &guestJoin);
    auto roomKey = Fresh<AppWsoapRoomKeyJob>();
    AppWsoapGetEntityByRoomKey(params, &roomKey);
}

// Each directory, room and webcast operation; a limit of 10 lets lists be copied.
void DirectoryAndRoomOperations(AppWsoapClientParams *params) {
    // Both searches run on this one job, so the second starts from whatever the first left in it,
    // and the limit applies to both.
    auto search = Fresh<AppWsoapSearchJob>();
    search.limit = 10;
    AppWsoapSearchRequest(params, &search);
    AppWsoapSearchMyContactsRequest(params, &search);
    auto byEntity = Fresh<AppWsoapSearchByEntityJob>();
    AppWsoapSearchByEntityIdRequest(params, &byEntity);
    auto byId = Fresh<AppWsoapEntitiesByIdJob>();
    AppWsoapGetEntityByEntityIdRequest(params, &byId);
    auto contact = Fresh<AppWsoapContactJob>();
    AppWsoapAddToMyContactsRequest(params, &contact);
    AppWsoapRemoveFromMyContactsRequest(params, &contact);
    auto call = Fresh<AppWsoapDirectCallJob>();
    AppWsoapDirectCallRequest(params, &call);
    auto invitation = Fresh<AppWsoapInvitationJob>();
    AppWsoapInviteToConferenceRequest(params, &invitation);
    auto participants = Fresh<AppWsoapParticipantsJob>();
    participants.limit = 10;
    AppWsoapGetParticipantsRequest(params, &participants);
    auto create = Fresh<AppWsoapCreateRoomJob>();
    AppWsoapCreateRoomRequest(params, &create);
    auto room = Fresh<AppWsoapRoomJob>();
    // The braced list compiles only while all its functions share one signature, so a request that
    // takes another job type needs its own call. The ten requests run in turn on the same room
    // job.
    for (auto request : {AppWsoapDeleteRoomRequest, AppWsoapRemoveRoomPinRequest, AppWsoapLockRoomRequest,
                         AppWsoapUnlockRoomRequest, AppWsoapCreateRoomUrlRequest, AppWsoapRemoveRoomUrlRequest,
                         AppWsoapCreateWebcastUrlRequest, AppWsoapRemoveWebcastUrlRequest,
                         AppWsoapRemoveWebcastPinRequest, AppWsoapRemoveModeratorPinRequest})
        request(params, &room);
    auto pin = Fresh<AppWsoapRoomPinJob>();
    for (auto request : {AppWsoapCreateRoomPinRequest, AppWsoapCreateWebcastPinRequest,
                         AppWsoapCreateModeratorPinRequest})
        request(params, &pin);
    auto password = Fresh<AppWsoapPasswordJob>();
    AppWsoapUpdatePasswordRequest(params, &password);
    auto participant = Fresh<AppWsoapParticipantJob>();
    AppWsoapDropParticipantRequest(params, &participant);
    auto media = Fresh<AppWsoapMediaControlJob>();
    for (auto request : {AppWsoapMuteAudioRequest, AppWsoapUnmuteAudioRequest, AppWsoapStartVideoRequest,
                         AppWsoapStopVideoRequest})
        request(params, &media);
    auto webcast = Fresh<AppWsoapWebcastUrlJob>();
    // The request runs twice on one job before a single release, so the second run must cope with
    // what the first stored. Anything it dropped without freeing would still count as a live block
    // at the end of the input.
    AppWsoapGetWebcastUrlRequest(params, &webcast);
    AppWsoapGetWebcastUrlRequest(params, &webcast);
    AppWsoapWebcastUrlJobRelease(&webcast);
    auto moderator = Fresh<AppWsoapModeratorUrlJob>();
    AppWsoapGetModeratorURLRequest(params, &moderator);
    auto scheduled = Fresh<AppWsoapScheduledRoomJob>();
    AppWsoapCreateScheduledRoomRequest(params, &scheduled);
    auto invite = Fresh<AppWsoapInviteContentJob>();
    AppWsoapGetInviteContentRequest(params, &invite);
    auto conference = Fresh<AppWsoapConferenceIdJob>();
    AppWsoapGetConferenceIdRequest(params, &conference);
    auto recording = Fresh<AppWsoapRecordingJob>();
    AppWsoapStartRecordingRequest(params, &recording);
}

void ThroughTheClient(const std::string &text, ZetAllocator *a) {
    static AppWsoapClientParams params;
    static const bool made = [] {
        AppWsoapClientUseHttpStack(&gStack);
        return AppWsoapClientParamsConstruct(&params, nullptr, "portal.test", "NorvuPortalUserService", "u", "p",
                                             nullptr, nullptr, nullptr, nullptr, 1) != nullptr;
    }();
    if (!made)
        return;
    // Points the client at the caller's counting heap, so that blocks the operations take through
    // it show up in the check at the end of the input.
    params.allocator = a;
    gAnswer.body = &text;
    // Two statuses, two fault styles and two OK treatments make 2 x 2 x 2 = 8 runs of the generic
    // operation for each input, besides one client-version request for each status.
    for (uint32_t status : {200u, 500u}) {
        gAnswer.status = status;
        AppWsoapClientVersionJob version{};
        uint32_t httpStatus = 0;
        AppWsoapGetClientVersion(&params, &version, &httpStatus);
        for (AppWsoapFaultStyle style : {APP_WSOAP_FAULT_STRING, APP_WSOAP_FAULT_DETAIL}) {
            Job job{};
            // The record holds pointers into the job, so the job must outlive both runs below.
            // They share it: the second run starts with the results of the first still in place.
            AppWsoapOperationRecord record{&job, &job.head.pluginResult, &job.head.httpStatus, &job.result,
                                           &job.faultKind, nullptr, 0};
            const AppWsoapOperation strict = {"a", "b", "c", style, APP_WSOAP_RESULT_ALWAYS, ZET_FALSE, BuildEmpty,
                                              ParseOk<APP_WSOAP_OK_STRICT>};
            AppWsoapRunOperation(&params, &strict, &record);
            const AppWsoapOperation ignored = {"a", "b", "c", style, APP_WSOAP_RESULT_ALWAYS, ZET_FALSE, BuildEmpty,
                                               ParseOk<APP_WSOAP_OK_IGNORED>};
            AppWsoapRunOperation(&params, &ignored, &record);
        }
        // Their own parsers read only 200 answers; faults go through the shared styles above.
        if (status == 200) {
            SignInOperations(&params);
            DirectoryAndRoomOperations(&params);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool up = ZetXmlInitialize();
    if (!up)
        return 0;
    ZetAllocator *a = ZetFuzzCountingHeap();
    // The fuzzer's bytes carry no terminator, so they are copied into a string that adds one.
    // Parsing stops at the first zero byte: the five bytes "ab", 0, "cd" are read as "ab".
    const std::string text(reinterpret_cast<const char *>(data), size);
    WsoapResponseBody *body = WsoapResponseBodyCreateFromXml(text.c_str(), a);
    if (body != nullptr) {
        ZetString out;
        ZetStringConstructDefault(&out, a);
        AppWsoapResponseSerialize(body, ZET_FALSE, ZET_FALSE, &out);
        ZetStringDestruct(&out);
        // Entities are copied while the tree is still whole, because the next two calls take it
        // apart.
        CopyEntities(&body->Body);
        WsoapResponsesDestruct(WsoapResponseBodyGetBody(body));
        WsoapResponseBodyDelete(body);
    }
    // Runs even when the direct parse failed, since the client has to handle malformed bodies too.
    ThroughTheClient(text, a);
    // The count must be back at zero after every input, so nothing kept in static state may hold a
    // block from this heap. Aborting at once ties a leak to the input that caused it.
    if (gZetFuzzLiveBlocks != 0)
        abort();
    return 0;
}
