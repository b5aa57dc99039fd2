// Portal jobs: one numbered request becomes one job record with a body of its
// type and one thread ("NorvuClientWsoapThread_<n>") that picks the service and
// credentials, finds the path to the portal (web proxy or direct), runs the
// operation, retries directly where the type allows, and answers once with a
// response record (completion function, else out-event 200900). The thread's
// end is posted to the application logic's event thread as internal event 10,
// which calls NorvuClientSoapRequestDestruct. The module words (connection
// path, job counter, jobs running) are atomics; the remembered password sits
// under a lock and is wiped when cleared. At most 32 jobs run at once.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "Os/ZetThread.h"
#include "app/AppLogic.h"
#include "app/AppWsoapClient.h"
#include "app/AppWsoapEntity.h"
#include "app/NorvuClient.h"

#define NORVU_CLIENT_WSOAP_OUT_EVENT 200900u
#define NORVU_CLIENT_WSOAP_MAX_JOBS 32u
// Connection paths.
#define NORVU_CLIENT_SOAP_PATH_NONE 0u
#define NORVU_CLIENT_SOAP_PATH_PROXY 1u
#define NORVU_CLIENT_SOAP_PATH_DIRECT 2u

typedef void (*NorvuClientWsoapCompletion)(AppLogic *logic, uint32_t event, const void *record, uint32_t size);

typedef struct NorvuClientWsoapJob {
    uint32_t type;
    char portal[385];
    char userName[128];
    char password[257];
    AppLogic *logic;
    void *body;
    uint32_t bodySize;
    ZetThread thread;
    NorvuClientWsoapCompletion completion;
    // The allocated record: the copy posted with "SOAP thread end" leads back to it.
    struct NorvuClientWsoapJob *self;
} NorvuClientWsoapJob;

// Request records: the head, then the type's own fields.
typedef struct NorvuClientWsoapRequestHead {
    uint32_t type;
    uint32_t requestId;
} NorvuClientWsoapRequestHead;
typedef struct NorvuClientWsoapRequestSearch { // 11, 15, 16
    NorvuClientWsoapRequestHead head;
    int32_t start;
    int32_t limit;
    uint32_t sortFlag;
    uint32_t directionFlag;
    char query[128];
} NorvuClientWsoapRequestSearch;
typedef struct NorvuClientWsoapRequestId { // 20, 21, 25, 27 to 29, 37, 38, 40, 41, 44, 46; 18 (display name)
    NorvuClientWsoapRequestHead head;
    char id[128];
} NorvuClientWsoapRequestId;
typedef struct NorvuClientWsoapRequestIdPin { // 26, 43, 45; 5 and 6 (entity id or display name, PIN)
    NorvuClientWsoapRequestHead head;
    char id[128];
    char pin[17];
} NorvuClientWsoapRequestIdPin;
typedef struct NorvuClientWsoapRequestTwoIds { // 30
    NorvuClientWsoapRequestHead head;
    char conferenceId[128];
    char participantId[128];
} NorvuClientWsoapRequestTwoIds;
typedef struct NorvuClientWsoapRequestPassword { // 39
    NorvuClientWsoapRequestHead head;
    char password[64];
} NorvuClientWsoapRequestPassword;
typedef struct NorvuClientWsoapRequestAuthToken { // 50
    NorvuClientWsoapRequestHead head;
    int32_t validityTime;
    char userName[128];
} NorvuClientWsoapRequestAuthToken;

typedef struct NorvuClientWsoapRequestIdPage { // 12, 13 (13 searches around the user's own entity)
    NorvuClientWsoapRequestHead head;
    uint32_t fullFilter;
    int32_t start;
    int32_t limit;
    uint32_t sortFlag;
    char entityId[128];
} NorvuClientWsoapRequestIdPage;
typedef struct NorvuClientWsoapRequestTarget { // 17 (kind, entity id, invite address), 22 (kind, conference, id)
    NorvuClientWsoapRequestHead head;
    uint32_t kind;
    char first[128];
    char second[128];
} NorvuClientWsoapRequestTarget;
typedef struct NorvuClientWsoapRequestParticipants { // 23
    NorvuClientWsoapRequestHead head;
    char conferenceId[128];
    int32_t start;
    int32_t limit;
    uint32_t directionFlag;
    char filter[128];
} NorvuClientWsoapRequestParticipants;
typedef struct NorvuClientWsoapRequestCreateRoom { // 24
    NorvuClientWsoapRequestHead head;
    char name[128];
    char extension[64];
} NorvuClientWsoapRequestCreateRoom;
typedef struct NorvuClientWsoapRequestEndpoint { // 10
    NorvuClientWsoapRequestHead head;
    char endpointId[256];
} NorvuClientWsoapRequestEndpoint;
typedef struct NorvuClientWsoapRequestFlag { // 47
    NorvuClientWsoapRequestHead head;
    uint8_t flag;
} NorvuClientWsoapRequestFlag;
typedef struct NorvuClientWsoapRequestRecording { // 59
    NorvuClientWsoapRequestHead head;
    char conferenceId[128];
    char text[100];
    uint32_t value;
} NorvuClientWsoapRequestRecording;
typedef struct NorvuClientWsoapRequestClientVersion { // 1, 56
    NorvuClientWsoapRequestHead head;
    uint32_t clientType; // 0..10
    uint8_t flag;        // echoed in the answer
} NorvuClientWsoapRequestClientVersion;
typedef struct NorvuClientWsoapRequestIpcJoin { // 52
    NorvuClientWsoapRequestHead head;
    char localPart[260];
    char domain[260];
    char pin[17];
} NorvuClientWsoapRequestIpcJoin;

// 2: action 1 downloads into `file` (callers in the engine only), 4 cancels the
// running download, 6 creates `path` (a bare file name) in the download folder.
#define NORVU_CLIENT_DOWNLOAD_INTO_FILE 1u
#define NORVU_CLIENT_DOWNLOAD_CANCEL 4u
#define NORVU_CLIENT_DOWNLOAD_CREATE 6u
typedef struct NorvuClientWsoapRequestDownload {
    NorvuClientWsoapRequestHead head;
    uint32_t action;
    char url[936];
    FILE *file;
    char16_t path[512];
} NorvuClientWsoapRequestDownload;

// The engine interface's entity record: its fields at the interface's offsets
// (texts cut and terminated, enumerations replaced by their fallbacks when out
// of range, reserved bytes 0).
#pragma pack(push, 1)
typedef struct NorvuClientPortalEntity {
    char entityID[128];
    char participantID[128];
    uint32_t entityType; // 1 Member, 2 Room, 3 Legacy
    char ownerID[128];
    char displayName[128];
    char extension[64];
    char emailAddress[128];
    char tenant[128];
    char language[6];
    uint8_t reserved1[2];
    uint32_t memberStatus; // 1 Online .. 10 AlertCancelled
    uint32_t memberMode;   // 1 Available, 2 Away, 3 DoNotDisturb
    uint8_t canCallDirect;
    uint8_t canJoinMeeting;
    uint8_t reserved2[2];
    uint32_t roomStatus; // 1 Empty, 2 Full, 3 Occupied
    char roomURL[257];
    uint8_t isLocked;
    uint8_t hasPin;
    char roomPin[17];
    uint8_t hasModeratorPin;
    char moderatorPin[17];
    uint8_t canControl;
    uint8_t isInMyContacts; // 0 from the jobs; the portal data cache marks it
    uint8_t audio;
    uint8_t video;
    uint8_t appshare;
    uint8_t reserved3;
} NorvuClientPortalEntity;
#pragma pack(pop)
static_assert(sizeof(NorvuClientPortalEntity) == 1160);
static_assert(offsetof(NorvuClientPortalEntity, participantID) == 128);
static_assert(offsetof(NorvuClientPortalEntity, entityType) == 256);
static_assert(offsetof(NorvuClientPortalEntity, ownerID) == 260);
static_assert(offsetof(NorvuClientPortalEntity, displayName) == 388);
static_assert(offsetof(NorvuClientPortalEntity, extension) == 516);
static_assert(offsetof(NorvuClientPortalEntity, emailAddress) == 580);
static_assert(offsetof(NorvuClientPortalEntity, tenant) == 708);
static_assert(offsetof(NorvuClientPortalEntity, language) == 836);
static_assert(offsetof(NorvuClientPortalEntity, memberStatus) == 844);
static_assert(offsetof(NorvuClientPortalEntity, memberMode) == 848);
static_assert(offsetof(NorvuClientPortalEntity, canCallDirect) == 852);
static_assert(offsetof(NorvuClientPortalEntity, canJoinMeeting) == 853);
static_assert(offsetof(NorvuClientPortalEntity, roomStatus) == 856);
static_assert(offsetof(NorvuClientPortalEntity, roomURL) == 860);
static_assert(offsetof(NorvuClientPortalEntity, isLocked) == 1117);
static_assert(offsetof(NorvuClientPortalEntity, hasPin) == 1118);
static_assert(offsetof(NorvuClientPortalEntity, roomPin) == 1119);
static_assert(offsetof(NorvuClientPortalEntity, hasModeratorPin) == 1136);
static_assert(offsetof(NorvuClientPortalEntity, moderatorPin) == 1137);
static_assert(offsetof(NorvuClientPortalEntity, canControl) == 1154);
static_assert(offsetof(NorvuClientPortalEntity, isInMyContacts) == 1155);
static_assert(offsetof(NorvuClientPortalEntity, audio) == 1156);
static_assert(offsetof(NorvuClientPortalEntity, video) == 1157);
static_assert(offsetof(NorvuClientPortalEntity, appshare) == 1158);

// Response records: the 16-byte head, then the type's fields.
typedef struct NorvuClientWsoapResponseHead {
    uint32_t typeRequest;
    uint32_t error;
    uint32_t httpStatusCode;
    uint32_t requestId;
} NorvuClientWsoapResponseHead;
typedef struct NorvuClientWsoapResponseResult {
    NorvuClientWsoapResponseHead head;
    uint32_t result;
} NorvuClientWsoapResponseResult;
static_assert(sizeof(NorvuClientWsoapResponseResult) == 20);
#pragma pack(push, 4)
typedef struct NorvuClientWsoapResponseEntity { // 10, 19, 24, 55
    NorvuClientWsoapResponseHead head;
    uint32_t result;
    NorvuClientPortalEntity entity;
} NorvuClientWsoapResponseEntity;
typedef struct NorvuClientWsoapResponseList { // 11 to 16, 23
    NorvuClientWsoapResponseHead head;
    uint32_t total;
    uint32_t start;
    uint32_t count;
    uint32_t result;
    NorvuClientPortalEntity entities[APP_WSOAP_ENTITY_LIST_MAX];
} NorvuClientWsoapResponseList;
#pragma pack(pop)
static_assert(sizeof(NorvuClientWsoapResponseEntity) == 1180);
static_assert(sizeof(NorvuClientWsoapResponseList) == 11632);
typedef struct NorvuClientWsoapResponseToken { // 50
    NorvuClientWsoapResponseHead head;
    uint32_t result;
    char authToken[257];
} NorvuClientWsoapResponseToken;
static_assert(sizeof(NorvuClientWsoapResponseToken) == 280);

typedef struct NorvuClientWsoapResponseWord { // 5, 52
    NorvuClientWsoapResponseHead head;
    uint32_t result;
    uint32_t second;
} NorvuClientWsoapResponseWord;
static_assert(sizeof(NorvuClientWsoapResponseWord) == 24);
typedef struct NorvuClientWsoapResponseKey { // 4
    NorvuClientWsoapResponseHead head;
    char browserAccessKey[257];
} NorvuClientWsoapResponseKey;
static_assert(sizeof(NorvuClientWsoapResponseKey) == 276);
typedef struct NorvuClientWsoapResponseUrl { // 42, 58
    NorvuClientWsoapResponseHead head;
    uint32_t result;
    char url[257];
    uint8_t flag;
} NorvuClientWsoapResponseUrl;
static_assert(sizeof(NorvuClientWsoapResponseUrl) == 280);
typedef struct NorvuClientWsoapResponseScheduledRoom { // 47
    NorvuClientWsoapResponseHead head;
    uint32_t result;
    char extension[17];
    char pin[5];
    char inviteContent[1500];
    char roomUrl[257];
} NorvuClientWsoapResponseScheduledRoom;
static_assert(sizeof(NorvuClientWsoapResponseScheduledRoom) == 1800);
typedef struct NorvuClientWsoapResponseInvite { // 48
    NorvuClientWsoapResponseHead head;
    uint32_t result;
    char inviteContent[1500];
} NorvuClientWsoapResponseInvite;
static_assert(sizeof(NorvuClientWsoapResponseInvite) == 1520);
typedef struct NorvuClientWsoapResponseConferenceId { // 49
    NorvuClientWsoapResponseHead head;
    uint32_t result;
    char conferenceId[128];
} NorvuClientWsoapResponseConferenceId;
static_assert(sizeof(NorvuClientWsoapResponseConferenceId) == 148);
typedef struct NorvuClientWsoapResponseFeatures { // 51
    NorvuClientWsoapResponseHead head;
    uint32_t result;
    uint32_t count;
    struct {
        uint32_t name; // NorvuClientPrivateMapPortalFeaturesNames
        uint8_t enabled;
    } features[16];
} NorvuClientWsoapResponseFeatures;
static_assert(sizeof(NorvuClientWsoapResponseFeatures) == 152);
typedef struct NorvuClientWsoapResponseBanner { // 57
    NorvuClientWsoapResponseHead head;
    char loginBanner[2048];
    char welcomeBanner[2048];
    char passwordExpiryDate[64];
    uint32_t attemptCount;
    uint32_t result;
    struct {
        char result[64];
        char sourceIpAddress[64];
        char attemptTime[64];
    } attempts[5];
} NorvuClientWsoapResponseBanner;
static_assert(sizeof(NorvuClientWsoapResponseBanner) == 5144);

typedef struct NorvuClientWsoapResponseClientVersion { // 1; 56 answers with out-event 2306
    NorvuClientWsoapResponseHead head;
    uint8_t flag;
    char version[256];
    char installerUri[936];
} NorvuClientWsoapResponseClientVersion;
static_assert(sizeof(NorvuClientWsoapResponseClientVersion) == 1212);

// Download states.
#define NORVU_CLIENT_DOWNLOAD_RUNNING 2u
#define NORVU_CLIENT_DOWNLOAD_DONE 3u
#define NORVU_CLIENT_DOWNLOAD_CANCELLED 4u
#define NORVU_CLIENT_DOWNLOAD_FAILED 5u
typedef struct NorvuClientWsoapResponseDownload { // 2
    NorvuClientWsoapResponseHead head;
    uint32_t state;
    double percent;
    FILE *file;
    char16_t path[512];
} NorvuClientWsoapResponseDownload;
static_assert(sizeof(NorvuClientWsoapResponseDownload) == 1064);

// Starts a job for `request` of `requestSize` bytes (checked against the type's
// record); strings are copied. Nothing is reported to the caller: a job that
// cannot start is logged, a job over the limit is answered at once with plug-in
// error 2000 and result 1001.
void NorvuClientSoapInterfaceMakeSoapRequest(AppLogic *logic, const void *request, uint32_t requestSize,
                                             const char *portal, const char *userName, const char *password,
                                             NorvuClientWsoapCompletion completion);
// The fixed-type entry points of the application logic.
void NorvuClientSoapStartMyConference(AppLogic *logic, const char *portal, const char *userName,
                                      const char *password, NorvuClientWsoapCompletion completion);
void NorvuClientSoapMyAccount(AppLogic *logic, const char *portal, const char *userName, const char *password,
                              NorvuClientWsoapCompletion completion);
void NorvuClientSoapGenerateAuthToken(AppLogic *logic, const char *portal, const char *userName,
                                      const char *password, NorvuClientWsoapCompletion completion);
// The event thread's answer to "SOAP thread end": `posted` is the job copy the event carried.
void NorvuClientSoapRequestDestruct(const NorvuClientWsoapJob *posted);

void NorvuClientSoapResetConnectionPath(void);
uint32_t NorvuClientSoapGetConnectionPath(void);
void NorvuClientSoapSetConnectionPath(uint32_t path); // the log-in road and tests
void NorvuClientSoapClearPassword(void);
void NorvuClientSoapSetPassword(const char *password); // a successful log-in
// Where action 6 creates its files; null restores the user's download folder
// ($XDG_DOWNLOAD_DIR, else $HOME/Downloads).
void NorvuClientSoapSetDownloadFolder(const char *folder);
// Test seam: the pause between attempts of type 50 (null: a real one-second sleep).
void NorvuClientSoapSetPause(void (*pause)(void));

// Moves the params to "v1_1/" and WSDL version "v1_1" unless the portal version is 2.0.x or 2.1.x.
ZetBool UpdateWsdlVersion(AppWsoapClientParams *params, const char *portalVersion);
// The first page (ten entries) of a search for `name`: 1000 with `entity` set to
// the entry whose display name is exactly `name`; 1001 when none is and more
// pages exist; 1011 when none is; else the search's failed result. The search's
// plug-in result and HTTP status are left in `status`.
uint32_t NorvuClientPrivateSoapSearchByDisplayName(AppWsoapClientParams *params, const char *name,
                                                   AppWsoapEntity *entity, AppWsoapJobHead *status);
// Both texts non-empty.
ZetBool ValidateUserAuthentication(const char *password, const char *user);
int32_t WSoapRequestThreadEntry(ZetThread *thread, void *job);
// Fills `record` (of the type's size) from a finished body; ZET_FALSE, logged, for a type without a response.
ZetBool NorvuClientPrivateMakeSoapResponse(void *record, const void *body);
// The response size of `type`, 0 when it has none.
uint32_t NorvuClientSoapResponseSize(uint32_t type);

uint32_t NorvuClientPrivateMapResultCode(uint32_t result);
uint32_t NorvuClientPrivateMapPortalFeaturesNames(uint32_t feature);
uint32_t NorvuClientPrivateMapSoapError(uint32_t operationResult, uint32_t httpStatus, uint32_t resultField);
// The engine's entity from the operation's, with the enumerations' fallbacks.
void NorvuClientSoapCopyEntity(NorvuClientPortalEntity *to, const AppWsoapEntity *from);
