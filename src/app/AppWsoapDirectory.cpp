// The directory operations as rows of one table, with the result-list rule
// that their answers share.
#include "app/AppWsoapDirectory.h"

#include <algorithm>

#include "AppWsoapUser.h"
#include "app/AppWsoapOperationTable.h"

namespace {

using namespace AppWsoapTable;

using SearchJob = AppWsoapSearchJob;
using ByEntityJob = AppWsoapSearchByEntityJob;
using ByIdJob = AppWsoapEntitiesByIdJob;
using ContactJob = AppWsoapContactJob;
using CallJob = AppWsoapDirectCallJob;
using InviteJob = AppWsoapInvitationJob;
using ParticipantsJob = AppWsoapParticipantsJob;

// Tests for exactly 1, so a flag of 2 or 255 counts as a plain filter. The cast from void is
// unchecked: use this condition only in arguments of a ByEntityJob, since another record would be
// read at the wrong offset.
ZetBool FullFilter(const void *job, const char *) {
    return static_cast<const ByEntityJob *>(job)->fullFilter == 1 ? ZET_TRUE : ZET_FALSE;
}
// Decides for both call conditions. Kind 3 with an empty entityId gives false; kind 3 with
// entityId "42" gives true, and so does kind 1 with an empty id, because the id is consulted for
// kind 3 alone.
bool CallsEntity(const CallJob *job) { return job->targetKind != APP_WSOAP_TARGET_INVITE || job->entityId[0] != '\0'; }
ZetBool CallEntity(const void *job, const char *) { return CallsEntity(static_cast<const CallJob *>(job)) ? ZET_TRUE : ZET_FALSE; }
// Negates the same test as CallEntity, so exactly one of the two holds for a job and a call
// request names one target, never both or none.
ZetBool CallInvite(const void *job, const char *) { return CallsEntity(static_cast<const CallJob *>(job)) ? ZET_FALSE : ZET_TRUE; }
// Unlike the direct call, the kind alone decides here: an invitation of kind 3 goes to the address
// even when its entityId is filled.
ZetBool InviteEntity(const void *job, const char *) {
    return static_cast<const InviteJob *>(job)->targetKind != APP_WSOAP_TARGET_INVITE ? ZET_TRUE : ZET_FALSE;
}
// Must stay the exact opposite of InviteEntity, or an invitation would carry two targets or none.
ZetBool InviteAddress(const void *job, const char *) {
    return static_cast<const InviteJob *>(job)->targetKind == APP_WSOAP_TARGET_INVITE ? ZET_TRUE : ZET_FALSE;
}

// start and limit are int32_t in the job and so use the signed kind. The two flags have kinds of
// their own because the job holds them as zero or non-zero choices, not as values to print.
constexpr AppWsoapArgument kSearchFilter[] = {
    APP_WSOAP_NUMBER("start", APP_WSOAP_ARGUMENT_SIGNED, SearchJob, start),
    APP_WSOAP_NUMBER("limit", APP_WSOAP_ARGUMENT_SIGNED, SearchJob, limit),
    APP_WSOAP_NUMBER("sortBy", APP_WSOAP_ARGUMENT_SORT_KEY, SearchJob, sortFlag),
    APP_WSOAP_NUMBER("dir", APP_WSOAP_ARGUMENT_DIRECTION, SearchJob, directionFlag),
    APP_WSOAP_TEXT("query", SearchJob, query)};
// Shared by the search and the search of my contacts, which use the same job record; a change here
// alters both requests.
constexpr AppWsoapArgument kSearchArgs[] = {APP_WSOAP_GROUP("Filter", kSearchFilter)};
// Sort, direction and query only with the full filter.
constexpr AppWsoapArgument kByEntityFilter[] = {
    APP_WSOAP_NUMBER("start", APP_WSOAP_ARGUMENT_SIGNED, ByEntityJob, start),
    APP_WSOAP_NUMBER("limit", APP_WSOAP_ARGUMENT_SIGNED, ByEntityJob, limit),
    APP_WSOAP_ARGUMENT_IF("sortBy", APP_WSOAP_ARGUMENT_SORT_KEY, ByEntityJob, sortFlag, FullFilter),
    APP_WSOAP_ARGUMENT_IF("dir", APP_WSOAP_ARGUMENT_DIRECTION, ByEntityJob, directionFlag, FullFilter),
    APP_WSOAP_ARGUMENT_IF("query", APP_WSOAP_ARGUMENT_TEXT, ByEntityJob, query, FullFilter)};
// The entity id stands beside the Filter group, not in it, and is sent whatever fullFilter says;
// the flag only trims the group from five arguments to two.
constexpr AppWsoapArgument kByEntityArgs[] = {APP_WSOAP_TEXT("entityID", ByEntityJob, entityId),
                                              APP_WSOAP_GROUP("Filter", kByEntityFilter)};
constexpr AppWsoapArgument kByIdArgs[] = {APP_WSOAP_TEXT("entityID", ByIdJob, entityId)};
// Same element as in kByIdArgs, but an argument is bound to the record its field lies in, so
// ContactJob needs an array of its own.
constexpr AppWsoapArgument kContactArgs[] = {APP_WSOAP_TEXT("entityID", ContactJob, entityId)};
// The choice is made from the job as it stands when the arguments are evaluated: filling entityId
// beforehand turns a kind 3 call from the invite address to the entity. displayName is not among
// the arguments and never reaches the portal.
constexpr AppWsoapArgument kCallArgs[] = {
    APP_WSOAP_ARGUMENT_IF("entityID", APP_WSOAP_ARGUMENT_TEXT, CallJob, entityId, CallEntity),
    APP_WSOAP_ARGUMENT_IF("invite", APP_WSOAP_ARGUMENT_TEXT, CallJob, inviteAddress, CallInvite)};
// The conference id is unconditional; of the two targets after it exactly one is sent, by the
// kind.
constexpr AppWsoapArgument kInviteArgs[] = {
    APP_WSOAP_TEXT("conferenceID", InviteJob, conferenceId),
    APP_WSOAP_ARGUMENT_IF("entityID", APP_WSOAP_ARGUMENT_TEXT, InviteJob, entityId, InviteEntity),
    APP_WSOAP_ARGUMENT_IF("invite", APP_WSOAP_ARGUMENT_TEXT, InviteJob, inviteAddress, InviteAddress)};
// Paging and direction only: the job's sortFlag and query have no argument here, so setting them
// does not change the request.
constexpr AppWsoapArgument kParticipantsFilter[] = {
    APP_WSOAP_NUMBER("start", APP_WSOAP_ARGUMENT_SIGNED, ParticipantsJob, start),
    APP_WSOAP_NUMBER("limit", APP_WSOAP_ARGUMENT_SIGNED, ParticipantsJob, limit),
    APP_WSOAP_NUMBER("dir", APP_WSOAP_ARGUMENT_DIRECTION, ParticipantsJob, directionFlag)};
constexpr AppWsoapArgument kParticipantsArgs[] = {APP_WSOAP_TEXT("conferenceID", ParticipantsJob, conferenceId),
                                                  APP_WSOAP_GROUP("Filter", kParticipantsFilter)};

// Every request of the directory: a user head, versioned or plain, without the Header line.
#define APP_WSOAP_USER_REQUEST(name, head, element, Record, arguments)                                                \
    constexpr AppWsoapRequest name = {head, ZET_FALSE, APP_WSOAP_LINES, element, APP_WSOAP_RECORD(Record),                  \
                                      APP_WSOAP_ARGUMENTS(arguments)};
// Both searches fill the same record type, as adding and removing a contact do further down, so
// the element name is what tells such a pair apart. The four lookups that return entities by
// search or id take the user head; the contact changes, call, invitation and participants take the
// plain one.
APP_WSOAP_USER_REQUEST(kSearch, APP_WSOAP_HEAD_USER, "SearchRequest", AppWsoapUserSearchRequest, kSearchArgs)
APP_WSOAP_USER_REQUEST(kMyContacts, APP_WSOAP_HEAD_USER, "SearchMyContactsRequest", AppWsoapUserSearchRequest,
                       kSearchArgs)
APP_WSOAP_USER_REQUEST(kByEntity, APP_WSOAP_HEAD_USER, "SearchByEntityIDRequest", AppWsoapUserSearchByEntityIDRequest,
                       kByEntityArgs)
APP_WSOAP_USER_REQUEST(kById, APP_WSOAP_HEAD_USER, "GetEntityByEntityIDRequest", AppWsoapUserEntityIdRequest,
                       kByIdArgs)
APP_WSOAP_USER_REQUEST(kAddContact, APP_WSOAP_HEAD_USER_PLAIN, "AddToMyContactsRequest", AppWsoapUserEntityIdRequest,
                       kContactArgs)
APP_WSOAP_USER_REQUEST(kRemoveContact, APP_WSOAP_HEAD_USER_PLAIN, "RemoveFromMyContactsRequest",
                       AppWsoapUserEntityIdRequest, kContactArgs)
APP_WSOAP_USER_REQUEST(kCall, APP_WSOAP_HEAD_USER_PLAIN, "DirectCallRequest", AppWsoapUserDirectCallRequest, kCallArgs)
APP_WSOAP_USER_REQUEST(kInvite, APP_WSOAP_HEAD_USER_PLAIN, "InviteToConferenceRequest",
                       AppWsoapUserInviteToConferenceRequest, kInviteArgs)
APP_WSOAP_USER_REQUEST(kParticipants, APP_WSOAP_HEAD_USER_PLAIN, "GetParticipantsRequest",
                       AppWsoapUserGetParticipantsRequest, kParticipantsArgs)

// The result list: total as the portal says; entities copied only when the count
// (bounded by the limit where `byLimit`) allows any, then as many as came, up to 10.
template <bool byLimit, class Job, class Answer> bool CopyList(const Answer &answer, Job *job) {
    // Stored before any bound is applied, so total may exceed count: 30 matches with 10 entities
    // copied leave total 30 and count 10.
    job->total = answer.total;
    uint32_t count = answer.total;
    // The sign is tested before the cast because a limit of -1 would become 4294967295 and
    // std::min would then pick the total. Limit -1 or 0 gives 0; limit 5 with total 30 gives 5.
    if constexpr (byLimit)
        count = job->limit <= 0 ? 0 : std::min(answer.total, static_cast<uint32_t>(job->limit));
    // The bounded number only opens or closes the gate; it is not passed on, and the copy's own
    // return value becomes the count. When it is 0 the entities array is left untouched, so
    // readers must go by count and not by what the array holds.
    job->count = count > 0 ? AppWsoapCopyEntityList(&answer.Entity, job->entities) : 0;
    // An empty list is a valid answer, so a total of 0 succeeds as well.
    return true;
}

} // namespace

// The lambda holds the job by pointer, so CopyList writes straight into the caller's record. The
// member it reads must be the one named in APP_WSOAP_EXPECT.
ZetBool ParseSearchResponse(ZetAllocator *allocator, const char *response, AppWsoapSearchJob *job) {
    return WithResponse(allocator, response, APP_WSOAP_EXPECT(SearchResponse),
                        [job](const auto &v) { return CopyList<true>(v.SearchResponse, job); });
}
ZetBool ParseSearchMyContactsResponse(ZetAllocator *allocator, const char *response, AppWsoapSearchJob *job) {
    return WithResponse(allocator, response, APP_WSOAP_EXPECT(SearchMyContactsResponse),
                        [job](const auto &v) { return CopyList<true>(v.SearchMyContactsResponse, job); });
}
// The limit was sent to the portal but does not gate the copy here: with limit 0 and total 4 the
// entities are still taken.
ZetBool ParseSearchByEntityIdResponse(ZetAllocator *allocator, const char *response, AppWsoapSearchByEntityJob *job) {
    return WithResponse(allocator, response, APP_WSOAP_EXPECT(SearchByEntityIDResponse),
                        [job](const auto &v) { return CopyList<false>(v.SearchByEntityIDResponse, job); });
}
// This job has no limit field. It compiles because `if constexpr` discards the limit branch for
// false; CopyList<true> would not build with this record.
ZetBool ParseGetEntityByEntityIdResponse(ZetAllocator *allocator, const char *response, AppWsoapEntitiesByIdJob *job) {
    return WithResponse(allocator, response, APP_WSOAP_EXPECT(GetEntityByEntityIDResponse),
                        [job](const auto &v) { return CopyList<false>(v.GetEntityByEntityIDResponse, job); });
}
// The job is unnamed because the answer brings no data to store; the outcome is the return value
// alone.
ZetBool ParseAddToMyContactsResponse(ZetAllocator *allocator, const char *response, AppWsoapContactJob *) {
    return AppWsoapParseOkResponse(allocator, response, APP_WSOAP_EXPECT(AddToMyContactsResponse), APP_WSOAP_OK_STRICT);
}
ZetBool ParseRemoveFromMyContactsResponse(ZetAllocator *allocator, const char *response, AppWsoapContactJob *) {
    return AppWsoapParseOkResponse(allocator, response, APP_WSOAP_EXPECT(RemoveFromMyContactsResponse),
                                   APP_WSOAP_OK_STRICT);
}
// The only one of the four answers without a list that passes APP_WSOAP_OK_IGNORED; keep the
// difference when copying these parsers.
ZetBool ParseDirectCallResponse(ZetAllocator *allocator, const char *response, AppWsoapDirectCallJob *) {
    return AppWsoapParseOkResponse(allocator, response, APP_WSOAP_EXPECT(DirectCallResponse), APP_WSOAP_OK_IGNORED);
}
ZetBool ParseInviteToConferenceResponse(ZetAllocator *allocator, const char *response, AppWsoapInvitationJob *) {
    return AppWsoapParseOkResponse(allocator, response, APP_WSOAP_EXPECT(InviteToConferenceResponse),
                                   APP_WSOAP_OK_STRICT);
}
// Follows the limit rule of the two searches, so a limit of 0 or less yields count 0 while total
// is still filled.
ZetBool ParseGetParticipantsResponse(ZetAllocator *allocator, const char *response, AppWsoapParticipantsJob *job) {
    return WithResponse(allocator, response, APP_WSOAP_EXPECT(GetParticipantsResponse),
                        [job](const auto &v) { return CopyList<true>(v.GetParticipantsResponse, job); });
}

namespace {

// Every row: fault-string style, result code written always.
#define APP_WSOAP_DIRECTORY_ROW(name, action, builder, parser, request, Job)                                          \
    const Row name = APP_WSOAP_ROW(action, builder, parser, APP_WSOAP_FAULT_STRING, APP_WSOAP_RESULT_ALWAYS,          \
                                   ZET_FALSE, request, Job, Layout<Job>(offsetof(Job, resultCode)));
// resultCode lies at a different place in each record, hence the offset taken per job type: 148 in
// ContactJob (a head of 20 bytes and an id of 128), 164 in SearchJob. The action is a string
// separate from the request's element name, and the two differ for the invitation. The builders
// named here are defined only below, so the rows rely on the header's declarations.
APP_WSOAP_DIRECTORY_ROW(kSearchRow, "SearchRequest", GenerateSearchRequestHC, ParseSearchResponse, kSearch, SearchJob)
APP_WSOAP_DIRECTORY_ROW(kMyContactsRow, "SearchMyContactsRequest", GenerateSearchMyContactsRequestHC,
                        ParseSearchMyContactsResponse, kMyContacts, SearchJob)
APP_WSOAP_DIRECTORY_ROW(kByEntityRow, "SearchByEntityIDRequest", GenerateSearchByEntityIDRequestHC,
                        ParseSearchByEntityIdResponse, kByEntity, ByEntityJob)
APP_WSOAP_DIRECTORY_ROW(kByIdRow, "GetEntityByEntityIDRequest", GenerateGetEntityByEntityIDRequestHC,
                        ParseGetEntityByEntityIdResponse, kById, ByIdJob)
APP_WSOAP_DIRECTORY_ROW(kAddContactRow, "AddToMyContactsRequest", GenerateAddToMyContactsRequestHC,
                        ParseAddToMyContactsResponse, kAddContact, ContactJob)
APP_WSOAP_DIRECTORY_ROW(kRemoveContactRow, "RemoveFromMyContactsRequest", GenerateRemoveFromMyContactsRequestHC,
                        ParseRemoveFromMyContactsResponse, kRemoveContact, ContactJob)
APP_WSOAP_DIRECTORY_ROW(kCallRow, "DirectCallRequest", GenerateDirectCallRequestHC, ParseDirectCallResponse, kCall,
                        CallJob)
APP_WSOAP_DIRECTORY_ROW(kInviteRow, "InviteToConferenceInput", GenerateInviteToConferenceRequestHC,
                        ParseInviteToConferenceResponse, kInvite, InviteJob)
APP_WSOAP_DIRECTORY_ROW(kParticipantsRow, "GetParticipantsRequest", GenerateGetParticipantsRequestHC,
                        ParseGetParticipantsResponse, kParticipants, ParticipantsJob)

} // namespace

// Each operation names its request description twice, here and in its row; both must be the same
// one, and the job type must match the row's, because fields are reached through that record's
// layout.
APP_WSOAP_DEFINE_OPERATION(AppWsoapSearchJob, AppWsoapSearchRequest, GenerateSearchRequestHC, kSearch, kSearchRow)
APP_WSOAP_DEFINE_OPERATION(AppWsoapSearchJob, AppWsoapSearchMyContactsRequest, GenerateSearchMyContactsRequestHC,
                           kMyContacts, kMyContactsRow)
APP_WSOAP_DEFINE_OPERATION(AppWsoapSearchByEntityJob, AppWsoapSearchByEntityIdRequest,
                           GenerateSearchByEntityIDRequestHC, kByEntity, kByEntityRow)
APP_WSOAP_DEFINE_OPERATION(AppWsoapEntitiesByIdJob, AppWsoapGetEntityByEntityIdRequest,
                           GenerateGetEntityByEntityIDRequestHC, kById, kByIdRow)
APP_WSOAP_DEFINE_OPERATION(AppWsoapContactJob, AppWsoapAddToMyContactsRequest, GenerateAddToMyContactsRequestHC,
                           kAddContact, kAddContactRow)
APP_WSOAP_DEFINE_OPERATION(AppWsoapContactJob, AppWsoapRemoveFromMyContactsRequest,
                           GenerateRemoveFromMyContactsRequestHC, kRemoveContact, kRemoveContactRow)
APP_WSOAP_DEFINE_OPERATION(AppWsoapDirectCallJob, AppWsoapDirectCallRequest, GenerateDirectCallRequestHC, kCall,
                           kCallRow)
APP_WSOAP_DEFINE_OPERATION(AppWsoapInvitationJob, AppWsoapInviteToConferenceRequest,
                           GenerateInviteToConferenceRequestHC, kInvite, kInviteRow)
APP_WSOAP_DEFINE_OPERATION(AppWsoapParticipantsJob, AppWsoapGetParticipantsRequest, GenerateGetParticipantsRequestHC,
                           kParticipants, kParticipantsRow)

#undef APP_WSOAP_USER_REQUEST
#undef APP_WSOAP_DIRECTORY_ROW
