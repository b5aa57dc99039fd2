// The entity copy and its four text tables.
#include "app/AppWsoapEntity.h"

#include <string.h>

#include <string_view>
#include <utility>

#include "app/AppWsoapOperation.h"

namespace {

// Copies a parsed Entity into the flat AppWsoapEntity record, cutting texts to their fields and
// turning enumerated texts into number codes. The list copy hands each element to the single copy,
// which tests the element's presence bits, sends plain texts through the bounded copy and
// enumerated ones through the FromText functions. Those share one exact, linear search over a
// constant table, and each supplies its own fallback code, which a null text gets too. No state is
// kept between calls.
template <size_t N>
uint32_t Lookup(const std::pair<std::string_view, uint32_t> (&table)[N], const char *text, uint32_t otherwise) {
    if (text == nullptr)
        return otherwise;
    for (const auto &[name, code] : table)
        if (name == text)
            return code;
    return otherwise;
}

// The size comes from the array type, so a copy cannot be given another field's limit; language,
// with 6 bytes, keeps at most 5 characters.
template <size_t N> void AppWsoapEntityCopy(char (&field)[N], const ZetString *text) {
    AppWsoapCopyText(field, N, text);
}

// Permissions: absent or true allow, only an explicit false refuses.
uint8_t Allowed(uint32_t presence, uint32_t bit, ZetBool value) { return (presence & bit) == 0 || value ? 1 : 0; }

} // namespace

uint32_t AppWsoapEntityTypeFromText(const char *text) {
    static constexpr std::pair<std::string_view, uint32_t> kTable[] = {{"Member", 1}, {"Room", 2}, {"Legacy", 3}};
    return Lookup(kTable, text, 1);
}

uint32_t AppWsoapMemberStatusFromText(const char *text) {
    static constexpr std::pair<std::string_view, uint32_t> kTable[] = {
        {"Online", 1},       {"Offline", 2},      {"Busy", 3},         {"BusyInOwnRoom", 4}, {"Ringing", 5},
        {"RingAccepted", 6}, {"RingRejected", 7}, {"RingNoAnswer", 8}, {"Alerting", 9},      {"AlertCancelled", 10}};
    return Lookup(kTable, text, 2);
}

uint32_t AppWsoapMemberModeFromText(const char *text) {
    static constexpr std::pair<std::string_view, uint32_t> kTable[] = {
        {"Available", 1}, {"Away", 2}, {"DoNotDisturb", 3}};
    return Lookup(kTable, text, 1);
}

uint32_t AppWsoapRoomStatusFromText(const char *text) {
    static constexpr std::pair<std::string_view, uint32_t> kTable[] = {{"Empty", 1}, {"Full", 2}, {"Occupied", 3}};
    return Lookup(kTable, text, 1);
}

// The caller prepares the record: an absent optional text, status, mode or room block keeps what
// was there, so a reused record carries the previous entity's values over.
void AppWsoapCopyEntity(const WsoapEntityParam *from, AppWsoapEntity *entity) {
    if (from == nullptr)
        return;
    const uint32_t p = from->presence;
    AppWsoapEntityCopy(entity->entityId, &from->entityID);
    if (p & 0x1u)
        AppWsoapEntityCopy(entity->participantId, &from->participantID);
    entity->entityType = AppWsoapEntityTypeFromText(ZetStringCStr(&from->EntityType));
    if (p & 0x2u)
        AppWsoapEntityCopy(entity->ownerId, &from->ownerID);
    AppWsoapEntityCopy(entity->displayName, &from->displayName);
    AppWsoapEntityCopy(entity->extension, &from->extension);
    if (p & 0x4u)
        AppWsoapEntityCopy(entity->emailAddress, &from->emailAddress);
    if (p & 0x8u)
        AppWsoapEntityCopy(entity->tenant, &from->tenant);
    if (p & 0x10u)
        AppWsoapEntityCopy(entity->language, &from->Language);
    // The fallback code 2 applies only to a status that is present but unknown; an absent one
    // leaves the field alone.
    if (p & 0x20u)
        entity->memberStatus = AppWsoapMemberStatusFromText(ZetStringCStr(&from->MemberStatus));
    if (p & 0x40u)
        entity->memberMode = AppWsoapMemberModeFromText(ZetStringCStr(&from->MemberMode));
    // Permissions are written on each copy, unlike the optional texts. With bit 0x80 clear the
    // result is 1 whatever the value holds; with it set, false gives 0.
    entity->canCallDirect = Allowed(p, 0x80u, from->canCallDirect);
    entity->canJoinMeeting = Allowed(p, 0x100u, from->canJoinMeeting);
    if (p & 0x800u)
        entity->roomStatus = AppWsoapRoomStatusFromText(ZetStringCStr(&from->RoomStatus));
    if (p & 0x1000u) {
        const WsoapRoomModeParam *room = &from->RoomMode;
        const uint32_t r = room->presence;
        if (r & 0x1u)
            AppWsoapEntityCopy(entity->roomUrl, &room->roomURL);
        entity->isLocked = room->isLocked ? 1 : 0;
        // Two spellings feed one flag: hasPIN decides when bit 0x2 is set, hasPin only without it.
        // With r = 0x6, hasPIN false and hasPin true, the result is 0.
        entity->hasPin = (r & 0x2u) ? (room->hasPIN ? 1 : 0) : (r & 0x4u) ? (room->hasPin ? 1 : 0) : 0;
        if (r & 0x8u)
            AppWsoapEntityCopy(entity->roomPin, &room->roomPIN);
        entity->hasModeratorPin = (r & 0x80u) && room->hasModeratorPIN ? 1 : 0;
        if (r & 0x100u)
            AppWsoapEntityCopy(entity->moderatorPin, &room->moderatorPIN);
    }
    entity->canControl = Allowed(p, 0x2000u, from->canControl);
    entity->reserved = 0;
    entity->audio = Allowed(p, 0x4000u, from->audio);
    entity->video = Allowed(p, 0x8000u, from->video);
    entity->appShare = Allowed(p, 0x10000u, from->appshare);
}

uint32_t AppWsoapCopyEntityList(const ZetVector_WsoapEntityParam *list, AppWsoapEntity *entities) {
    uint32_t copied = 0;
    if (list == nullptr)
        return 0;
    // The array needs room for as many records as the list has, up to 10; of 12 entities the last
    // two are dropped.
    for (const WsoapEntityParam *e = list->begin; e != list->end && copied < APP_WSOAP_ENTITY_LIST_MAX; ++e)
        AppWsoapCopyEntity(e, &entities[copied++]);
    return copied;
}
