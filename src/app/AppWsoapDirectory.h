// The portal's directory operations: the searches (everything, the user's
// contacts, around one entity), entities by id, the contact list, the direct
// call, the invitation and a conference's participants. Rows of one
// operation table on the operation pattern (AppWsoapOperation.h); every one
// reads faults in the fault-string style. Called on the job's own thread only.
#pragma once

#include "app/AppWsoapEntity.h"
#include "app/AppWsoapOperation.h"

// Result lists: `total` is the portal's figure; `count` the entities copied,
// at most 10, and only when the portal's total and the requested limit both
// allow any (the searches around an entity and by id ignore the limit).

typedef struct AppWsoapSearchJob { // the search and the search of my contacts
    AppWsoapJobHead head;
    int32_t start;
    int32_t limit;
    uint32_t sortFlag;      // not 0: by extension, else by name
    uint32_t directionFlag; // not 0: descending
    char query[128];
    uint32_t resultCode;
    uint32_t total;
    uint32_t count;
    AppWsoapEntity entities[APP_WSOAP_ENTITY_LIST_MAX];
} AppWsoapSearchJob;

typedef struct AppWsoapSearchByEntityJob {
    AppWsoapJobHead head;
    char entityId[128];
    uint8_t fullFilter; // exactly 1: sort, direction and query are sent too
    int32_t start;
    int32_t limit;
    uint32_t sortFlag;
    uint32_t directionFlag;
    char query[128];
    uint32_t resultCode;
    uint32_t total;
    uint32_t count;
    AppWsoapEntity entities[APP_WSOAP_ENTITY_LIST_MAX];
} AppWsoapSearchByEntityJob;

typedef struct AppWsoapEntitiesByIdJob {
    AppWsoapJobHead head;
    char entityId[128];
    uint32_t resultCode;
    uint32_t total;
    uint32_t count;
    AppWsoapEntity entities[APP_WSOAP_ENTITY_LIST_MAX];
} AppWsoapEntitiesByIdJob;

typedef struct AppWsoapContactJob { // add to and remove from my contacts
    AppWsoapJobHead head;
    char entityId[128];
    uint32_t resultCode;
} AppWsoapContactJob;

#define APP_WSOAP_TARGET_ENTITY 1u
#define APP_WSOAP_TARGET_INVITE 3u

// The call goes to the entity unless the kind is 3 and no entity id is given.
typedef struct AppWsoapDirectCallJob {
    AppWsoapJobHead head;
    uint32_t targetKind;
    char entityId[128];
    char displayName[128]; // the job thread finds the entity id by it first
    char inviteAddress[128];
    uint32_t resultCode;
} AppWsoapDirectCallJob;

// The invitation goes to the invite address exactly when the kind is 3.
typedef struct AppWsoapInvitationJob {
    AppWsoapJobHead head;
    uint32_t targetKind;
    char conferenceId[128];
    char entityId[128];
    char inviteAddress[128];
    uint32_t resultCode;
} AppWsoapInvitationJob;

typedef struct AppWsoapParticipantsJob {
    AppWsoapJobHead head;
    char conferenceId[128];
    int32_t start;
    int32_t limit;
    uint32_t sortFlag; // not sent
    uint32_t directionFlag;
    char query[128]; // not sent
    uint32_t resultCode;
    uint32_t total;
    uint32_t count;
    AppWsoapEntity entities[APP_WSOAP_ENTITY_LIST_MAX];
} AppWsoapParticipantsJob;

// Request functions return as the operation pattern says; builders and parsers as their names say.
APP_WSOAP_DECLARE_OPERATION(AppWsoapSearchJob, AppWsoapSearchRequest, GenerateSearchRequestHC, ParseSearchResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapSearchJob, AppWsoapSearchMyContactsRequest, GenerateSearchMyContactsRequestHC,
                            ParseSearchMyContactsResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapSearchByEntityJob, AppWsoapSearchByEntityIdRequest,
                            GenerateSearchByEntityIDRequestHC, ParseSearchByEntityIdResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapEntitiesByIdJob, AppWsoapGetEntityByEntityIdRequest,
                            GenerateGetEntityByEntityIDRequestHC, ParseGetEntityByEntityIdResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapContactJob, AppWsoapAddToMyContactsRequest, GenerateAddToMyContactsRequestHC,
                            ParseAddToMyContactsResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapContactJob, AppWsoapRemoveFromMyContactsRequest,
                            GenerateRemoveFromMyContactsRequestHC, ParseRemoveFromMyContactsResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapDirectCallJob, AppWsoapDirectCallRequest, GenerateDirectCallRequestHC,
                            ParseDirectCallResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapInvitationJob, AppWsoapInviteToConferenceRequest,
                            GenerateInviteToConferenceRequestHC, ParseInviteToConferenceResponse)
APP_WSOAP_DECLARE_OPERATION(AppWsoapParticipantsJob, AppWsoapGetParticipantsRequest, GenerateGetParticipantsRequestHC,
                            ParseGetParticipantsResponse)
