// The room, moderation and webcast operations as rows of one table. Most
// answers are one OK element, strict or ignored; the others copy their fields.
#include "app/AppWsoapRooms.h"

#include "AppWsoapUser.h"
#include "app/AppWsoapOperationTable.h"

namespace {

using namespace AppWsoapTable;

using RoomJob = AppWsoapRoomJob;
using PinJob = AppWsoapRoomPinJob;
using MediaJob = AppWsoapMediaControlJob;
using ParticipantJob = AppWsoapParticipantJob;
using CreateJob = AppWsoapCreateRoomJob;
using PasswordJob = AppWsoapPasswordJob;
using WebcastJob = AppWsoapWebcastUrlJob;
using ModeratorJob = AppWsoapModeratorUrlJob;
using ScheduledJob = AppWsoapScheduledRoomJob;
using AppWsoapRoomsInviteJob = AppWsoapInviteContentJob;
using ConferenceJob = AppWsoapConferenceIdJob;
using RecordingJob = AppWsoapRecordingJob;

// Condition of the optional roomID argument in kAppWsoapRoomsInviteArgs. It casts the untyped job
// straight to the invite record, so it may only stand in argument rows of requests built from that
// record. The second parameter is there to fit the condition's pointer type and is not used.
ZetBool NamesRoom(const void *job, const char *) {
    // Only the first character counts: "" gives false, while "12" and even a single blank give
    // true. The field must therefore hold at least a terminator before the request is built.
    return static_cast<const AppWsoapRoomsInviteJob *>(job)->roomId[0] != '\0' ? ZET_TRUE : ZET_FALSE;
}

// Each entry stores an element name plus the offset and size of a field inside one record type.
// The request macros count the entries with sizeof, so these have to stay real arrays, not
// pointers; this one counts as 2.
constexpr AppWsoapArgument kCreateArgs[] = {APP_WSOAP_TEXT("name", CreateJob, name),
                                            APP_WSOAP_TEXT("extension", CreateJob, extension)};
// Shared by the requests that need nothing but a room: delete, remove PIN, lock, unlock, and the
// URL and PIN variants further down. The offset is measured in RoomJob, and the builder receives
// the record as an untyped pointer, so a request using this list must be paired with a row whose
// Job is RoomJob.
constexpr AppWsoapArgument kRoomArgs[] = {APP_WSOAP_TEXT("roomID", RoomJob, roomId)};
// Serves the three requests that set a PIN: for the room, for its webcast and for its moderator.
// All of them take a PinJob.
constexpr AppWsoapArgument kPinArgs[] = {APP_WSOAP_TEXT("roomID", PinJob, roomId), APP_WSOAP_TEXT("PIN", PinJob, pin)};
constexpr AppWsoapArgument kPasswordArgs[] = {APP_WSOAP_TEXT("password", PasswordJob, password)};
// Same element names as kMediaArgs, yet not interchangeable with it: these offsets belong to
// ParticipantJob and those to MediaJob, and nothing at run time tells the two records apart.
constexpr AppWsoapArgument kLeaveArgs[] = {APP_WSOAP_TEXT("conferenceID", ParticipantJob, conferenceId),
                                           APP_WSOAP_TEXT("participantID", ParticipantJob, participantId)};
// Used by mute, unmute, start video and stop video, which differ in their element name only and
// share one record type.
constexpr AppWsoapArgument kMediaArgs[] = {APP_WSOAP_TEXT("conferenceID", MediaJob, conferenceId),
                                           APP_WSOAP_TEXT("participantID", MediaJob, participantId)};
// The webcast and moderator URL records also hold the answer (URL and PIN flag), so roomID needs a
// list of its own for each of them, although the element is the one kRoomArgs writes.
constexpr AppWsoapArgument kWebcastArgs[] = {APP_WSOAP_TEXT("roomID", WebcastJob, roomId)};
constexpr AppWsoapArgument kModeratorArgs[] = {APP_WSOAP_TEXT("roomID", ModeratorJob, roomId)};
// The flag kind tells the builder that the offset leads to a flag rather than to characters. Text
// and flag fields must keep the matching macro when a record changes.
constexpr AppWsoapArgument kScheduledArgs[] = {
    APP_WSOAP_NUMBER("setPIN", APP_WSOAP_ARGUMENT_FLAG, ScheduledJob, setPin)};
// The element is written only when NamesRoom holds. A record with an empty roomId thus yields a
// request without roomID, not one with an empty roomID element.
constexpr AppWsoapArgument kAppWsoapRoomsInviteArgs[] = {
    APP_WSOAP_ARGUMENT_IF("roomID", APP_WSOAP_ARGUMENT_TEXT, AppWsoapRoomsInviteJob, roomId, NamesRoom)};
// The one list here that mixes kinds: two texts and a flag, counted as 3 by the request macro.
constexpr AppWsoapArgument kRecordingArgs[] = {
    APP_WSOAP_TEXT("conferenceID", RecordingJob, conferenceId),
    APP_WSOAP_TEXT("recorderPrefix", RecordingJob, recorderPrefix),
    APP_WSOAP_NUMBER("webcast", APP_WSOAP_ARGUMENT_FLAG, RecordingJob, webcast)};

// Requests: head, the Header line, element, generated record, arguments.
#define APP_WSOAP_ROOM_REQUEST(name, head, headerLine, element, Record, arguments)                                     \
    constexpr AppWsoapRequest name = {head, headerLine, APP_WSOAP_LINES, element, APP_WSOAP_RECORD(Record),                  \
                                      APP_WSOAP_ARGUMENTS(arguments)};
// Head of the room, password, conference and media requests. Among these only the two room URL
// requests and the password update also ask for the Header line.
constexpr auto kPlain = APP_WSOAP_HEAD_USER_PLAIN;
// Head of the requests from kCreateWebcastUrl to kRecording, which all ask for the Header line as
// well.
constexpr auto kV1 = APP_WSOAP_HEAD_V1;
// These constants have to stay at namespace scope: a row passes its request as a template
// reference argument to Build, which needs an object with static storage. The macro takes the
// argument list by name and adds its count, so a new entry in a list reaches the requests using it
// without a change here.
APP_WSOAP_ROOM_REQUEST(kCreate, kPlain, ZET_FALSE, "CreateRoomRequest", AppWsoapUserCreateRoomRequest, kCreateArgs)
APP_WSOAP_ROOM_REQUEST(kDelete, kPlain, ZET_FALSE, "DeleteRoomRequest", AppWsoapUserRoomIdRequest, kRoomArgs)
APP_WSOAP_ROOM_REQUEST(kCreatePin, kPlain, ZET_FALSE, "CreateRoomPINRequest", AppWsoapUserRoomPinRequest, kPinArgs)
APP_WSOAP_ROOM_REQUEST(kRemovePin, kPlain, ZET_FALSE, "RemoveRoomPINRequest", AppWsoapUserRoomIdRequest, kRoomArgs)
APP_WSOAP_ROOM_REQUEST(kLock, kPlain, ZET_FALSE, "LockRoomRequest", AppWsoapUserRoomIdRequest, kRoomArgs)
APP_WSOAP_ROOM_REQUEST(kUnlock, kPlain, ZET_FALSE, "UnlockRoomRequest", AppWsoapUserRoomIdRequest, kRoomArgs)
APP_WSOAP_ROOM_REQUEST(kCreateUrl, kPlain, ZET_TRUE, "CreateRoomURLRequest", AppWsoapUserRoomIdRequest, kRoomArgs)
APP_WSOAP_ROOM_REQUEST(kRemoveUrl, kPlain, ZET_TRUE, "RemoveRoomURLRequest", AppWsoapUserRoomIdRequest, kRoomArgs)
APP_WSOAP_ROOM_REQUEST(kPassword, kPlain, ZET_TRUE, "UpdatePasswordRequest", AppWsoapUserUpdatePasswordRequest,
                       kPasswordArgs)
APP_WSOAP_ROOM_REQUEST(kLeave, kPlain, ZET_FALSE, "LeaveConferenceRequest", AppWsoapUserParticipantRequest,
                       kLeaveArgs)
APP_WSOAP_ROOM_REQUEST(kMute, kPlain, ZET_FALSE, "MuteAudioRequest", AppWsoapUserParticipantRequest, kMediaArgs)
APP_WSOAP_ROOM_REQUEST(kUnmute, kPlain, ZET_FALSE, "UnmuteAudioRequest", AppWsoapUserParticipantRequest, kMediaArgs)
APP_WSOAP_ROOM_REQUEST(kStartVideo, kPlain, ZET_FALSE, "StartVideoRequest", AppWsoapUserParticipantRequest, kMediaArgs)
APP_WSOAP_ROOM_REQUEST(kStopVideo, kPlain, ZET_FALSE, "StopVideoRequest", AppWsoapUserParticipantRequest, kMediaArgs)
APP_WSOAP_ROOM_REQUEST(kCreateWebcastUrl, kV1, ZET_TRUE, "CreateWebcastURLRequest", AppWsoapUserRoomIdRequest,
                       kRoomArgs)
APP_WSOAP_ROOM_REQUEST(kRemoveWebcastUrl, kV1, ZET_TRUE, "RemoveWebcastURLRequest", AppWsoapUserRoomIdRequest,
                       kRoomArgs)
APP_WSOAP_ROOM_REQUEST(kCreateWebcastPin, kV1, ZET_TRUE, "CreateWebcastPINRequest", AppWsoapUserRoomPinRequest,
                       kPinArgs)
APP_WSOAP_ROOM_REQUEST(kRemoveWebcastPin, kV1, ZET_TRUE, "RemoveWebcastPINRequest", AppWsoapUserRoomIdRequest,
                       kRoomArgs)
APP_WSOAP_ROOM_REQUEST(kWebcastUrl, kV1, ZET_TRUE, "GetWebcastURLRequest", AppWsoapUserRoomIdRequest, kWebcastArgs)
APP_WSOAP_ROOM_REQUEST(kCreateModeratorPin, kV1, ZET_TRUE, "CreateModeratorPINRequest", AppWsoapUserRoomPinRequest,
                       kPinArgs)
APP_WSOAP_ROOM_REQUEST(kRemoveModeratorPin, kV1, ZET_TRUE, "RemoveModeratorPINRequest", AppWsoapUserRoomIdRequest,
                       kRoomArgs)
APP_WSOAP_ROOM_REQUEST(kModeratorUrl, kV1, ZET_TRUE, "GetModeratorURLWithTokenRequest", AppWsoapUserRoomIdRequest,
                       kModeratorArgs)
// The portal reads this one with its argument on the start tag's line and an empty line after it.
constexpr AppWsoapRequest kScheduled = {kV1, ZET_TRUE, APP_WSOAP_FIRST_ON_START_LINE, "CreateScheduledRoomRequest",
                                        APP_WSOAP_RECORD(AppWsoapUserCreateScheduledRoomRequest),
                                        APP_WSOAP_ARGUMENTS(kScheduledArgs)};
// Can end up with no arguments at all, when the record names no room. The conference ID request
// after it never has one; it is spelled out with a null list and count 0 because the macro needs
// an array to count.
APP_WSOAP_ROOM_REQUEST(kInviteContent, kV1, ZET_TRUE, "GetInviteContentRequest", AppWsoapUserGetInviteContentRequest,
                       kAppWsoapRoomsInviteArgs)
constexpr AppWsoapRequest kConferenceId = {kV1, ZET_TRUE, APP_WSOAP_LINES, "GetConferenceIDRequest",
                                           APP_WSOAP_RECORD(AppWsoapUserGetConferenceIDRequest), nullptr, 0};
// Takes its three values from RecordingJob. The answer brings nothing back into that record apart
// from what the shared run stores through the layout.
APP_WSOAP_ROOM_REQUEST(kRecording, kV1, ZET_TRUE, "StartRecordingRequest", AppWsoapUserStartRecordingRequest,
                       kRecordingArgs)

} // namespace

// Gives back the URL string that ParseGetWebcastUrlResponse may have made in the record. The job
// must not be null. Call it while the allocator handed to that parser is still alive, because the
// string's memory came from there.
void AppWsoapWebcastUrlJobRelease(AppWsoapWebcastUrlJob *job) {
    // A null allocator marks a record whose string was never constructed, for instance after a
    // request that failed before its answer was parsed. There is nothing to destruct then.
    if (job->webcastUrl.allocator != nullptr)
        ZetStringDestruct(&job->webcastUrl);
    // Blanking the string returns the record to the never constructed state. A second release then
    // does nothing, and a later parse constructs a fresh string instead of assigning to a
    // destructed one.
    job->webcastUrl = ZetString{};
}

// The parsers keep this exact parameter list because the Parse adaptor takes them as a template
// argument and casts the untyped job back to their record type.
ZetBool ParseCreateRoomResponse(ZetAllocator *allocator, const char *response, AppWsoapCreateRoomJob *job) {
    // When the text does not hold the expected element, WithResponse returns false without calling
    // the lambda, so the room in the record stays as it was.
    return WithResponse(allocator, response, APP_WSOAP_EXPECT(CreateRoomResponse), [job](const auto &v) {
        // The tree is freed right after the lambda returns, so the record may keep no pointer into
        // it.
        AppWsoapCopyEntity(&v.CreateRoomResponse.Entity, &job->room);
        return true;
    });
}

// The answers of one OK element.
#define APP_WSOAP_OK_PARSER(parser, Job, element, treatment)                                                          \
    ZetBool parser(ZetAllocator *allocator, const char *response, Job *) {                                             \
        return AppWsoapParseOkResponse(allocator, response, APP_WSOAP_EXPECT(element), treatment);                     \
    }
// The record parameter has no name because these answers leave nothing to copy; its type is still
// needed so that the parser fits the Job of its row. Delete is lenient about the OK value and so
// is the recording parser at the end of the list; those between them are strict. An element name
// given here must exist in the generated header, since it is pasted into both the tag and the
// getter's name.
APP_WSOAP_OK_PARSER(ParseDeleteRoomResponse, RoomJob, DeleteRoomResponse, APP_WSOAP_OK_IGNORED)
APP_WSOAP_OK_PARSER(ParseCreateRoomPINResponse, PinJob, CreateRoomPINResponse, APP_WSOAP_OK_STRICT)
APP_WSOAP_OK_PARSER(ParseRemoveRoomPINResponse, RoomJob, RemoveRoomPINResponse, APP_WSOAP_OK_STRICT)
APP_WSOAP_OK_PARSER(ParseLockRoomResponse, RoomJob, LockRoomResponse, APP_WSOAP_OK_STRICT)
APP_WSOAP_OK_PARSER(ParseUnlockRoomResponse, RoomJob, UnlockRoomResponse, APP_WSOAP_OK_STRICT)
APP_WSOAP_OK_PARSER(ParseCreateRoomUrlResponse, RoomJob, CreateRoomURLResponse, APP_WSOAP_OK_STRICT)
APP_WSOAP_OK_PARSER(ParseRemoveRoomUrlResponse, RoomJob, RemoveRoomURLResponse, APP_WSOAP_OK_STRICT)
APP_WSOAP_OK_PARSER(ParseUpdatePasswordResponse, PasswordJob, UpdatePasswordResponse, APP_WSOAP_OK_STRICT)
APP_WSOAP_OK_PARSER(ParseLeaveConferenceResponse, ParticipantJob, LeaveConferenceResponse, APP_WSOAP_OK_STRICT)
APP_WSOAP_OK_PARSER(ParseMuteAudioResponse, MediaJob, MuteAudioResponse, APP_WSOAP_OK_STRICT)
APP_WSOAP_OK_PARSER(ParseUnmuteAudioResponse, MediaJob, UnmuteAudioResponse, APP_WSOAP_OK_STRICT)
APP_WSOAP_OK_PARSER(ParseStartVideoResponse, MediaJob, StartVideoResponse, APP_WSOAP_OK_STRICT)
APP_WSOAP_OK_PARSER(ParseStopVideoResponse, MediaJob, StopVideoResponse, APP_WSOAP_OK_STRICT)
APP_WSOAP_OK_PARSER(ParseCreateWebcastUrlResponse, RoomJob, CreateWebcastURLResponse, APP_WSOAP_OK_STRICT)
APP_WSOAP_OK_PARSER(ParseRemoveWebcastUrlResponse, RoomJob, RemoveWebcastURLResponse, APP_WSOAP_OK_STRICT)
APP_WSOAP_OK_PARSER(ParseCreateWebcastPinResponse, PinJob, CreateWebcastPINResponse, APP_WSOAP_OK_STRICT)
APP_WSOAP_OK_PARSER(ParseRemoveWebcastPinResponse, RoomJob, RemoveWebcastPINResponse, APP_WSOAP_OK_STRICT)
APP_WSOAP_OK_PARSER(ParseCreateModeratorPinResponse, PinJob, CreateModeratorPINResponse, APP_WSOAP_OK_STRICT)
APP_WSOAP_OK_PARSER(ParseRemoveModeratorPinResponse, RoomJob, RemoveModeratorPINResponse, APP_WSOAP_OK_STRICT)
// Any recording answer is a success, whatever its OK says.
APP_WSOAP_OK_PARSER(ParseStartRecordingResponse, RecordingJob, StartRecordingResponse, APP_WSOAP_OK_IGNORED)

ZetBool ParseGetWebcastUrlResponse(ZetAllocator *allocator, const char *response, AppWsoapWebcastUrlJob *job) {
    // Unlike the other parsers with a lambda, this one also captures the allocator, because its
    // URL is kept in a growable string and not in a fixed character array.
    return WithResponse(allocator, response, APP_WSOAP_EXPECT(GetWebcastURLResponse), [job, allocator](const auto &v) {
        const WsoapGetWebcastURLResponseParam *a = &v.GetWebcastURLResponse;
        // An answer without a URL counts as a failure. Returning before any write leaves an
        // earlier URL and PIN flag in the record untouched.
        const ZetString *url = WsoapGetWebcastURLResponseParamGetWebCastURL(a);
        if (url == nullptr)
            return false;
        // The record's string is made on the first answer it keeps, on the parameters' allocator.
        const bool stored = job->webcastUrl.allocator != nullptr
                                ? ZetStringAssign(&job->webcastUrl, url) != nullptr
                                : ZetStringConstructCStrLen(&job->webcastUrl, ZetStringCStr(url), url->length,
                                                            allocator) != nullptr;
        // The flag is optional in the answer, so the getter may give null; it must be tested
        // before it is read.
        const ZetBool *pin = WsoapGetWebcastURLResponseParamGetHasWebCastPIN(a);
        // The condition groups as (pin != nullptr && *pin) ? 1 : 0. An absent flag and a flag of
        // false both store 0, and only a present, true flag stores 1.
        job->hasWebcastPin = pin != nullptr && *pin ? 1 : 0;
        // Only the string decides the outcome. If storing it fails, the PIN flag has already been
        // updated, so after a false result the two fields need not belong to the same answer.
        return stored;
    });
}

// Fills the fixed fields of the record, so there is no release function to call afterwards, unlike
// for the webcast URL.
ZetBool ParseGetModeratorURLWithTokenResponse(ZetAllocator *allocator, const char *response,
                                              AppWsoapModeratorUrlJob *job) {
    // Finding the expected element is enough for success: the lambda has no failing path.
    return WithResponse(allocator, response, APP_WSOAP_EXPECT(GetModeratorURLWithTokenResponse), [job](const auto &v) {
        const WsoapGetModeratorURLWithTokenResponseParam *a = &v.GetModeratorURLWithTokenResponse;
        // Copy takes the capacity from the field's array type. Turning moderatorUrl into a pointer
        // would stop this from compiling rather than pass a wrong size.
        Copy(job->moderatorUrl, WsoapGetModeratorURLWithTokenResponseParamGetModeratorURL(a));
        // Same rule as for the webcast PIN: absent reads as 0, and the flag is overwritten on each
        // parsed answer, so no value from an earlier request remains.
        const ZetBool *pin = WsoapGetModeratorURLWithTokenResponseParamGetHasModeratorPIN(a);
        job->hasModeratorPin = pin != nullptr && *pin ? 1 : 0;
        return true;
    });
}

// The four texts are plain members of the generated record, so their addresses are passed directly
// and no getter or null test is involved.
ZetBool ParseCreateScheduledRoomResponse(ZetAllocator *allocator, const char *response, AppWsoapScheduledRoomJob *job) {
    return WithResponse(allocator, response, APP_WSOAP_EXPECT(CreateScheduledRoomResponse), [job](const auto &v) {
        const WsoapCreateScheduledRoomResponseParam &a = v.CreateScheduledRoomResponse;
        // Each copy is bounded by its own field, so the sizes in the record may differ and can be
        // changed one by one. The tree's strings die when the lambda returns, hence copies and not
        // pointers.
        Copy(job->extension, &a.extension);
        Copy(job->pin, &a.pin);
        Copy(job->inviteContent, &a.inviteContent);
        Copy(job->roomUrl, &a.roomURL);
        return true;
    });
}

// Runs the same way whether or not the request named a room; the parser does not look at roomId.
ZetBool ParseGetInviteContentResponse(ZetAllocator *allocator, const char *response, AppWsoapInviteContentJob *job) {
    return WithResponse(allocator, response, APP_WSOAP_EXPECT(GetInviteContentResponse), [job](const auto &v) {
        // The answer calls this text content, while the record stores it as inviteContent, the
        // same field name the scheduled room record uses.
        Copy(job->inviteContent, &v.GetInviteContentResponse.content);
        return true;
    });
}

// Reports success for an expected answer even when it carries no conference ID. A caller who must
// know whether an ID arrived has to clear conferenceId before the request and look at it
// afterwards.
ZetBool ParseGetConferenceIDResponse(ZetAllocator *allocator, const char *response, AppWsoapConferenceIdJob *job) {
    return WithResponse(allocator, response, APP_WSOAP_EXPECT(GetConferenceIDResponse), [job](const auto &v) {
        // With no ID in the answer the field is not written, so an ID from an earlier use of the
        // record would remain in it.
        if (const ZetString *id = WsoapGetConferenceIDResponseParamGetConferenceID(&v.GetConferenceIDResponse))
            Copy(job->conferenceId, id);
        return true;
    });
}

namespace {

// Fault-string rows writing their result code always; `unconditional` for the two that look at no outcome.
#define APP_WSOAP_ROOM_ROW(name, action, builder, parser, request, Job, unconditional)                                 \
    const Row name = APP_WSOAP_ROW(action, builder, parser, APP_WSOAP_FAULT_STRING, APP_WSOAP_RESULT_ALWAYS,           \
                                   unconditional, request, Job, Layout<Job>(offsetof(Job, resultCode)));
// A row ties an action, a request, a parser and a record type together. Request and Job must
// match: Build hands the record on untyped, so kMute, with offsets taken from MediaJob, needs a
// row with MediaJob. The builder name is only turned into text here, while the call goes through
// Build with the request, so keep the two in step by hand. The action is independent of the
// element name: the leave row uses "LeaveConferenceInput" for a LeaveConferenceRequest element.
// Layout gets only the result offset, leaving fault and redirect without a field.
APP_WSOAP_ROOM_ROW(kCreateRow, "CreateRoomRequest", GenerateCreateRoomRequestHC, ParseCreateRoomResponse, kCreate,
                   CreateJob, ZET_FALSE)
APP_WSOAP_ROOM_ROW(kDeleteRow, "DeleteRoomRequest", GenerateDeleteRoomRequestHC, ParseDeleteRoomResponse, kDelete,
                   RoomJob, ZET_FALSE)
APP_WSOAP_ROOM_ROW(kCreatePinRow, "CreateRoomPINRequest", GenerateCreateRoomPINRequestHC, ParseCreateRoomPINResponse,
                   kCreatePin, PinJob, ZET_FALSE)
APP_WSOAP_ROOM_ROW(kRemovePinRow, "RemoveRoomPINRequest", GenerateRemoveRoomPINRequestHC, ParseRemoveRoomPINResponse,
                   kRemovePin, RoomJob, ZET_FALSE)
APP_WSOAP_ROOM_ROW(kLockRow, "LockRoomRequest", GenerateLockRoomRequestHC, ParseLockRoomResponse, kLock, RoomJob,
                   ZET_FALSE)
APP_WSOAP_ROOM_ROW(kUnlockRow, "UnlockRoomRequest", GenerateUnlockRoomRequestHC, ParseUnlockRoomResponse, kUnlock,
                   RoomJob, ZET_FALSE)
APP_WSOAP_ROOM_ROW(kCreateUrlRow, "CreateRoomURLRequest", GenerateCreateRoomUrlRequestHC, ParseCreateRoomUrlResponse,
                   kCreateUrl, RoomJob, ZET_FALSE)
APP_WSOAP_ROOM_ROW(kRemoveUrlRow, "RemoveRoomURLRequest", GenerateRemoveRoomUrlRequestHC, ParseRemoveRoomUrlResponse,
                   kRemoveUrl, RoomJob, ZET_FALSE)
APP_WSOAP_ROOM_ROW(kPasswordRow, "UpdatePasswordRequest", GenerateUpdatePasswordRequestHC, ParseUpdatePasswordResponse,
                   kPassword, PasswordJob, ZET_FALSE)
APP_WSOAP_ROOM_ROW(kLeaveRow, "LeaveConferenceInput", GenerateLeaveConferenceRequestHC, ParseLeaveConferenceResponse,
                   kLeave, ParticipantJob, ZET_FALSE)
APP_WSOAP_ROOM_ROW(kMuteRow, "MuteAudioRequest", GenerateMuteAudioRequestHC, ParseMuteAudioResponse, kMute, MediaJob,
                   ZET_FALSE)
APP_WSOAP_ROOM_ROW(kUnmuteRow, "UnmuteAudioRequest", GenerateUnmuteAudioRequestHC, ParseUnmuteAudioResponse, kUnmute,
                   MediaJob, ZET_FALSE)
APP_WSOAP_ROOM_ROW(kStartVideoRow, "StartVideoRequest", GenerateStartVideoRequestHC, ParseStartVideoResponse,
                   kStartVideo, MediaJob, ZET_FALSE)
APP_WSOAP_ROOM_ROW(kStopVideoRow, "StopVideoRequest", GenerateStopVideoRequestHC, ParseStopVideoResponse, kStopVideo,
                   MediaJob, ZET_FALSE)
APP_WSOAP_ROOM_ROW(kCreateWebcastUrlRow, "CreateWebcastURLRequest", GenerateCreateWebcastUrlRequestHC,
                   ParseCreateWebcastUrlResponse, kCreateWebcastUrl, RoomJob, ZET_FALSE)
APP_WSOAP_ROOM_ROW(kRemoveWebcastUrlRow, "RemoveWebcastURLRequest", GenerateRemoveWebcastUrlRequestHC,
                   ParseRemoveWebcastUrlResponse, kRemoveWebcastUrl, RoomJob, ZET_FALSE)
APP_WSOAP_ROOM_ROW(kCreateWebcastPinRow, "CreateWebcastPINRequest", GenerateCreateWebcastPinRequestHC,
                   ParseCreateWebcastPinResponse, kCreateWebcastPin, PinJob, ZET_FALSE)
APP_WSOAP_ROOM_ROW(kRemoveWebcastPinRow, "RemoveWebcastPINRequest", GenerateRemoveWebcastPinRequestHC,
                   ParseRemoveWebcastPinResponse, kRemoveWebcastPin, RoomJob, ZET_FALSE)
APP_WSOAP_ROOM_ROW(kWebcastUrlRow, "GetWebcastURLRequest", GenerateGetWebcastUrlRequestHC, ParseGetWebcastUrlResponse,
                   kWebcastUrl, WebcastJob, ZET_FALSE)
APP_WSOAP_ROOM_ROW(kCreateModeratorPinRow, "CreateModeratorPINRequest", GenerateCreateModeratorPinRequestHC,
                   ParseCreateModeratorPinResponse, kCreateModeratorPin, PinJob, ZET_FALSE)
APP_WSOAP_ROOM_ROW(kRemoveModeratorPinRow, "RemoveModeratorPINRequest", GenerateRemoveModeratorPinRequestHC,
                   ParseRemoveModeratorPinResponse, kRemoveModeratorPin, RoomJob, ZET_FALSE)
APP_WSOAP_ROOM_ROW(kModeratorUrlRow, "GetModeratorURLWithTokenRequest", GenerateGetModeratorURLWithTokenRequestHC,
                   ParseGetModeratorURLWithTokenResponse, kModeratorUrl, ModeratorJob, ZET_TRUE)
APP_WSOAP_ROOM_ROW(kScheduledRow, "CreateScheduledRoomRequest", GenerateCreateScheduledRoomRequestHC,
                   ParseCreateScheduledRoomResponse, kScheduled, ScheduledJob, ZET_FALSE)
APP_WSOAP_ROOM_ROW(kInviteContentRow, "GetInviteContentRequest", GenerateGetInviteContentRequestHC,
                   ParseGetInviteContentResponse, kInviteContent, AppWsoapRoomsInviteJob, ZET_FALSE)
APP_WSOAP_ROOM_ROW(kConferenceIdRow, "GetConferenceIDRequest", GenerateGetConferenceIDRequestHC,
                   ParseGetConferenceIDResponse, kConferenceId, ConferenceJob, ZET_FALSE)
APP_WSOAP_ROOM_ROW(kRecordingRow, "StartRecordingRequest", GenerateStartRecordingRequestHC, ParseStartRecordingResponse,
                   kRecording, RecordingJob, ZET_TRUE)

} // namespace

// Each line defines two functions with external linkage. For locking, AppWsoapLockRoomRequest runs
// kLockRow, whose pointers lead to Build with kLock and to ParseLockRoomResponse, while
// GenerateLockRoomRequestHC builds the same request directly from a typed record. The request is
// named both in the row and here, so a change must be made in both places. Function names need not
// follow the row: AppWsoapDropParticipantRequest runs the leave row. A new operation needs a
// request, a parser, a row and a line here, all with one record type.
APP_WSOAP_DEFINE_OPERATION(AppWsoapCreateRoomJob, AppWsoapCreateRoomRequest, GenerateCreateRoomRequestHC, kCreate,
                           kCreateRow)
APP_WSOAP_DEFINE_OPERATION(RoomJob, AppWsoapDeleteRoomRequest, GenerateDeleteRoomRequestHC, kDelete, kDeleteRow)
APP_WSOAP_DEFINE_OPERATION(PinJob, AppWsoapCreateRoomPinRequest, GenerateCreateRoomPINRequestHC, kCreatePin,
                           kCreatePinRow)
APP_WSOAP_DEFINE_OPERATION(RoomJob, AppWsoapRemoveRoomPinRequest, GenerateRemoveRoomPINRequestHC, kRemovePin,
                           kRemovePinRow)
APP_WSOAP_DEFINE_OPERATION(RoomJob, AppWsoapLockRoomRequest, GenerateLockRoomRequestHC, kLock, kLockRow)
APP_WSOAP_DEFINE_OPERATION(RoomJob, AppWsoapUnlockRoomRequest, GenerateUnlockRoomRequestHC, kUnlock, kUnlockRow)
APP_WSOAP_DEFINE_OPERATION(RoomJob, AppWsoapCreateRoomUrlRequest, GenerateCreateRoomUrlRequestHC, kCreateUrl,
                           kCreateUrlRow)
APP_WSOAP_DEFINE_OPERATION(RoomJob, AppWsoapRemoveRoomUrlRequest, GenerateRemoveRoomUrlRequestHC, kRemoveUrl,
                           kRemoveUrlRow)
APP_WSOAP_DEFINE_OPERATION(PasswordJob, AppWsoapUpdatePasswordRequest, GenerateUpdatePasswordRequestHC, kPassword,
                           kPasswordRow)
APP_WSOAP_DEFINE_OPERATION(ParticipantJob, AppWsoapDropParticipantRequest, GenerateLeaveConferenceRequestHC, kLeave,
                           kLeaveRow)
APP_WSOAP_DEFINE_OPERATION(MediaJob, AppWsoapMuteAudioRequest, GenerateMuteAudioRequestHC, kMute, kMuteRow)
APP_WSOAP_DEFINE_OPERATION(MediaJob, AppWsoapUnmuteAudioRequest, GenerateUnmuteAudioRequestHC, kUnmute, kUnmuteRow)
APP_WSOAP_DEFINE_OPERATION(MediaJob, AppWsoapStartVideoRequest, GenerateStartVideoRequestHC, kStartVideo,
                           kStartVideoRow)
APP_WSOAP_DEFINE_OPERATION(MediaJob, AppWsoapStopVideoRequest, GenerateStopVideoRequestHC, kStopVideo, kStopVideoRow)
APP_WSOAP_DEFINE_OPERATION(RoomJob, AppWsoapCreateWebcastUrlRequest, GenerateCreateWebcastUrlRequestHC,
                           kCreateWebcastUrl, kCreateWebcastUrlRow)
APP_WSOAP_DEFINE_OPERATION(RoomJob, AppWsoapRemoveWebcastUrlRequest, GenerateRemoveWebcastUrlRequestHC,
                           kRemoveWebcastUrl, kRemoveWebcastUrlRow)
APP_WSOAP_DEFINE_OPERATION(PinJob, AppWsoapCreateWebcastPinRequest, GenerateCreateWebcastPinRequestHC,
                           kCreateWebcastPin, kCreateWebcastPinRow)
APP_WSOAP_DEFINE_OPERATION(RoomJob, AppWsoapRemoveWebcastPinRequest, GenerateRemoveWebcastPinRequestHC,
                           kRemoveWebcastPin, kRemoveWebcastPinRow)
APP_WSOAP_DEFINE_OPERATION(WebcastJob, AppWsoapGetWebcastUrlRequest, GenerateGetWebcastUrlRequestHC, kWebcastUrl,
                           kWebcastUrlRow)
APP_WSOAP_DEFINE_OPERATION(PinJob, AppWsoapCreateModeratorPinRequest, GenerateCreateModeratorPinRequestHC,
                           kCreateModeratorPin, kCreateModeratorPinRow)
APP_WSOAP_DEFINE_OPERATION(RoomJob, AppWsoapRemoveModeratorPinRequest, GenerateRemoveModeratorPinRequestHC,
                           kRemoveModeratorPin, kRemoveModeratorPinRow)
APP_WSOAP_DEFINE_OPERATION(ModeratorJob, AppWsoapGetModeratorURLRequest, GenerateGetModeratorURLWithTokenRequestHC,
                           kModeratorUrl, kModeratorUrlRow)
APP_WSOAP_DEFINE_OPERATION(ScheduledJob, AppWsoapCreateScheduledRoomRequest, GenerateCreateScheduledRoomRequestHC,
                           kScheduled, kScheduledRow)
APP_WSOAP_DEFINE_OPERATION(AppWsoapRoomsInviteJob, AppWsoapGetInviteContentRequest, GenerateGetInviteContentRequestHC,
                           kInviteContent, kInviteContentRow)
APP_WSOAP_DEFINE_OPERATION(ConferenceJob, AppWsoapGetConferenceIdRequest, GenerateGetConferenceIDRequestHC,
                           kConferenceId, kConferenceIdRow)
APP_WSOAP_DEFINE_OPERATION(RecordingJob, AppWsoapStartRecordingRequest, GenerateStartRecordingRequestHC, kRecording,
                           kRecordingRow)

#undef APP_WSOAP_ROOM_REQUEST
#undef APP_WSOAP_OK_PARSER
#undef APP_WSOAP_ROOM_ROW
