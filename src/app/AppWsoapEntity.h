// The portal's entity (a user, room or legacy device) as the SOAP operations
// keep it: a packed record without pointers, so that entities travel in job
// records and arrays of search results as they are.
#pragma once

#include <stdint.h>

#include "app/AppWsoapResponseBody.h"

#pragma pack(push, 1)
typedef struct AppWsoapEntity {
    char entityId[128];
    char participantId[128];
    uint32_t entityType; // AppWsoapEntityTypeFromText
    char ownerId[128];
    char displayName[128];
    char extension[64];
    char emailAddress[128];
    char tenant[128];
    char language[6];
    uint32_t memberStatus; // AppWsoapMemberStatusFromText
    uint32_t memberMode;   // AppWsoapMemberModeFromText
    uint8_t canCallDirect;
    uint8_t canJoinMeeting;
    uint32_t roomStatus; // AppWsoapRoomStatusFromText
    char roomUrl[257];
    uint8_t isLocked;
    uint8_t hasPin;
    char roomPin[17];
    uint8_t hasModeratorPin;
    char moderatorPin[17];
    uint8_t canControl;
    uint8_t reserved; // 0 after a copy
    uint8_t audio;
    uint8_t video;
    uint8_t appShare;
} AppWsoapEntity;
#pragma pack(pop)
static_assert(sizeof(AppWsoapEntity) == 1155, "the entity record is laid out end to end in job records");

#define APP_WSOAP_ENTITY_LIST_MAX 10

// Exact, case-sensitive texts; any other text gives the code named last.
uint32_t AppWsoapEntityTypeFromText(const char *text);   // Member 1, Room 2, Legacy 3; else 1
uint32_t AppWsoapMemberStatusFromText(const char *text); // Online 1 .. AlertCancelled 10; else 2 (offline)
uint32_t AppWsoapMemberModeFromText(const char *text);   // Available 1, Away 2, DoNotDisturb 3; else 1
uint32_t AppWsoapRoomStatusFromText(const char *text);   // Empty 1, Full 2, Occupied 3; else 1

// Fills `entity` from a parsed Entity; absent optional texts leave their fields as they were. Null does nothing.
void AppWsoapCopyEntity(const WsoapEntityParam *from, AppWsoapEntity *entity);
// Copies the list in order into consecutive records, at most 10; returns how many.
uint32_t AppWsoapCopyEntityList(const ZetVector_WsoapEntityParam *list, AppWsoapEntity *entities);
