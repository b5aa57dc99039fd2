// The portal's room, moderation and webcast operations: rooms and their PINs,
// locks and public URLs, the password, the participants' media and removal,
// webcast and moderator URLs and PINs, the scheduled room, the invitation
// text, the conference id and recording. Rows of one operation table on the
// operation pattern (AppWsoapOperation.h), fault-string style; the moderator
// URL and recording requests look at no outcome. Called on the job's own thread only.
#pragma once

#include "app/AppWsoapEntity.h"
#include "app/AppWsoapOperation.h"

// The head of the media records (mute, unmute, start and stop video): the request id comes first.
typedef struct AppWsoapJobHeadRequestIdFirst {
    uint32_t requestType;
    uint32_t jobNumber;
    uint32_t requestId;
    uint32_t pluginResult;
    uint32_t httpStatus;
} AppWsoapJobHeadRequestIdFirst;

typedef struct AppWsoapCreateRoomJob {
    AppWsoapJobHead head;
    char name[128];
    char extension[64];
    uint32_t resultCode;
    AppWsoapEntity room;
} AppWsoapCreateRoomJob;

// Delete, remove room PIN, lock, unlock, create and remove room URL, create and
// remove webcast URL, remove webcast PIN, remove moderator PIN.
typedef struct AppWsoapRoomJob {
    AppWsoapJobHead head;
    char roomId[128];
    uint32_t resultCode;
} AppWsoapRoomJob;

// Room, webcast and moderator PINs.
typedef struct AppWsoapRoomPinJob {
    AppWsoapJobHead head;
    char roomId[128];
    char pin[17];
    uint32_t resultCode;
} AppWsoapRoomPinJob;

typedef struct AppWsoapPasswordJob {
    AppWsoapJobHead head;
    char password[64];
    uint32_t resultCode;
} AppWsoapPasswordJob;

// Leaving a conference (dropping a participant).
typedef struct AppWsoapParticipantJob {
    AppWsoapJobHead head;
    char conferenceId[128];
    char participantId[128];
    uint32_t resultCode;
} AppWsoapParticipantJob;

// Mute, unmute, start and stop video.
typedef struct AppWsoapMediaControlJob {
    AppWsoapJobHeadRequestIdFirst head;
    char conferenceId[128];
    char participantId[128];
    uint32_t resultCode;
} AppWsoapMediaControlJob;

// The record owns webcastUrl once the answer is parsed (constructed on the client
// parameters' allocator); AppWsoapWebcastUrlJobRelease destroys it before the record goes.
typedef struct AppWsoapWebcastUrlJob {
    AppWsoapJobHead head;
    char roomId[128];
    uint32_t resultCode;
    ZetString webcastUrl;
    uint8_t hasWebcastPin;
} AppWsoapWebcastUrlJob;
// Destroys the URL string when the record holds one; the record may then be freed or reused.
void AppWsoapWebcastUrlJobRelease(AppWsoapWebcastUrlJob *job);

typedef struct AppWsoapModeratorUrlJob {
    AppWsoapJobHead head;
    char roomId[128];
    uint32_t resultCode;
    char moderatorUrl[257];
    uint8_t hasModeratorPin;
} AppWsoapModeratorUrlJob;

typedef struct AppWsoapScheduledRoomJob {
    AppWsoapJobHead head;
    uint8_t setPin; // exactly 1: "true"
    uint32_t resultCode;
    char extension[17];
    char pin[5];
    char inviteContent[1500];
    char roomUrl[257];
} AppWsoapScheduledRoomJob;

typedef struct AppWsoapInviteContentJob {
    AppWsoapJobHead head;
    char roomId[128]; // empty: the request names no room
    uint32_t resultCode;
    char inviteContent[1500];
} AppWsoapInviteContentJob;

typedef struct AppWsoapConferenceIdJob {
    AppWsoapJobHead head;
    uint32_t resultCode;
    char conferenceId[128];
} AppWsoapConferenceIdJob;

typedef struct AppWsoapRecordingJob {
    AppWsoapJobHead head;
    char conferenceId[128];
    char recorderPrefix[100];
    uint8_t webcast; // exactly 1: "true"
    uint32_t resultCode;
} AppWsoapRecordingJob;

// Request functions return as the operation pattern says; builders and parsers as their names say.
APP_WSOAP_DECLARE_OPERATION(AppWsoapCreateRoomJob, AppWsoapCreateRoomRequest, GenerateCreateRoomRequestHC,
                            ParseCreateRoomResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapRoomJob, AppWsoapDeleteRoomRequest, GenerateDeleteRoomRequestHC,
                            ParseDeleteRoomResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapRoomPinJob, AppWsoapCreateRoomPinRequest, GenerateCreateRoomPINRequestHC,
                            ParseCreateRoomPINResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapRoomJob, AppWsoapRemoveRoomPinRequest, GenerateRemoveRoomPINRequestHC,
                            ParseRemoveRoomPINResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapRoomJob, AppWsoapLockRoomRequest, GenerateLockRoomRequestHC, ParseLockRoomResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapRoomJob, AppWsoapUnlockRoomRequest, GenerateUnlockRoomRequestHC,
                            ParseUnlockRoomResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapRoomJob, AppWsoapCreateRoomUrlRequest, GenerateCreateRoomUrlRequestHC,
                            ParseCreateRoomUrlResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapRoomJob, AppWsoapRemoveRoomUrlRequest, GenerateRemoveRoomUrlRequestHC,
                            ParseRemoveRoomUrlResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapPasswordJob, AppWsoapUpdatePasswordRequest, GenerateUpdatePasswordRequestHC,
                            ParseUpdatePasswordResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapParticipantJob, AppWsoapDropParticipantRequest, GenerateLeaveConferenceRequestHC,
                            ParseLeaveConferenceResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapMediaControlJob, AppWsoapMuteAudioRequest, GenerateMuteAudioRequestHC,
                            ParseMuteAudioResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapMediaControlJob, AppWsoapUnmuteAudioRequest, GenerateUnmuteAudioRequestHC,
                            ParseUnmuteAudioResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapMediaControlJob, AppWsoapStartVideoRequest, GenerateStartVideoRequestHC,
                            ParseStartVideoResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapMediaControlJob, AppWsoapStopVideoRequest, GenerateStopVideoRequestHC,
                            ParseStopVideoResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapRoomJob, AppWsoapCreateWebcastUrlRequest, GenerateCreateWebcastUrlRequestHC,
                            ParseCreateWebcastUrlResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapRoomJob, AppWsoapRemoveWebcastUrlRequest, GenerateRemoveWebcastUrlRequestHC,
                            ParseRemoveWebcastUrlResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapRoomPinJob, AppWsoapCreateWebcastPinRequest, GenerateCreateWebcastPinRequestHC,
                            ParseCreateWebcastPinResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapRoomJob, AppWsoapRemoveWebcastPinRequest, GenerateRemoveWebcastPinRequestHC,
                            ParseRemoveWebcastPinResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapWebcastUrlJob, AppWsoapGetWebcastUrlRequest, GenerateGetWebcastUrlRequestHC,
                            ParseGetWebcastUrlResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapRoomPinJob, AppWsoapCreateModeratorPinRequest,
                            GenerateCreateModeratorPinRequestHC, ParseCreateModeratorPinResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapRoomJob, AppWsoapRemoveModeratorPinRequest, GenerateRemoveModeratorPinRequestHC,
                            ParseRemoveModeratorPinResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapModeratorUrlJob, AppWsoapGetModeratorURLRequest,
                            GenerateGetModeratorURLWithTokenRequestHC, ParseGetModeratorURLWithTokenResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapScheduledRoomJob, AppWsoapCreateScheduledRoomRequest,
                            GenerateCreateScheduledRoomRequestHC, ParseCreateScheduledRoomResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapInviteContentJob, AppWsoapGetInviteContentRequest,
                            GenerateGetInviteContentRequestHC, ParseGetInviteContentResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapConferenceIdJob, AppWsoapGetConferenceIdRequest, GenerateGetConferenceIDRequestHC,
                            ParseGetConferenceIDResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapRecordingJob, AppWsoapStartRecordingRequest, GenerateStartRecordingRequestHC,
                            ParseStartRecordingResponse)
