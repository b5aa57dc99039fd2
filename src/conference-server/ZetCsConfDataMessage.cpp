// Conference data messages over the generated ZetCsConfDataParser binding. Entries and
// tables are composed in scoped intermediates from the allocator of the list or message
// they join, and moved or copied in only when whole, so a failed add leaves the list or
// message as it was.
#include "conference-server/ZetCsConfDataMessage.h"

#include <cstring>

#include "Os/ZetMemory.h"
#include "Os/ZetNamedLogCategory.h"

using ZetXsdGen::Intermediate;

namespace {

ZetNamedLogCategory gConfDataLog("ZetCsConfData");

#define CONF_DATA_ERROR(...) ZET_LOG(ZET_LOG_LEVEL_ERROR, gConfDataLog.Get(), __VA_ARGS__)

// Constructing, parsing and encoding in this code all draw on this one allocator. Tables and
// entries don't ask for it; they use the allocator recorded in the message or list they go into.
ZetAllocator *CsConfDataMessageHeap() { return ZetAllocatorGetDefault(); }

template <class Table> ZetBool TableFull(const Table *table, ZetBool *full) {
    // A missing table gives false and leaves full untouched, so a caller can tell "no such table"
    // from "table present but not full", where the result is true and full receives the flag.
    if (table == nullptr)
        return ZET_FALSE;
    // With a null full the call still succeeds, which makes it a plain test for the table's
    // presence.
    if (full != nullptr)
        *full = table->Full;
    return ZET_TRUE;
}

template <class Table, class Entries>
ZetBool TableEntries(const Table *table, Entries **list, Entries *entries, const char *kind, const char *lower) {
    // A missing output pointer fails without a log line; only a message that lacks the table is
    // logged. In both cases the caller's list pointer keeps its old value.
    if (list == nullptr)
        return ZET_FALSE;
    if (table == nullptr) {
        CONF_DATA_ERROR("ConfDataMessageGet%sTable failed - no %s table in message.", kind, lower);
        return ZET_FALSE;
    }
    *list = entries;
    // What the caller receives is the address of the list inside the message, not a copy, so
    // adding or removing entries through it changes the message itself.
    return ZET_TRUE;
}

// Copies the list into a new list element, builds the table around it and sets it.
template <class ListType, class TableType, class Entry>
ZetBool AddTable(ZetCsConfDataParserMessage *message, const TableType *present, ZetBool full,
                 const ZetVector<Entry> *list, ZetVector<Entry> *(*setEntries)(ListType *, const ZetVector<Entry> *),
                 TableType *(*construct)(TableType *, ZetBool, const ListType *, ZetAllocator *),
                 TableType *(*setTable)(ZetCsConfDataParserMessage *, const TableType *), const char *kind) {
    // present is the message's current table of this kind. A second add is refused instead of
    // replacing it, so list pointers handed out earlier by the table getters are not invalidated
    // by a repeated call.
    if (message == nullptr || list == nullptr || present != nullptr)
        return ZET_FALSE;
    // The table's records come from the message's allocator.
    Intermediate<ListType> entries(message->allocator);
    // The setter reads the caller's list through a const pointer and fills the intermediate, so
    // the caller keeps its own list and may go on changing it without affecting the table.
    if (setEntries(entries.get(), list) == nullptr) {
        // kind fills all three gaps: "Camera" logs "ConfDataMessageAddCameraTable failed -
        // ConfDataParserCameraListTypeSetCameras failed."
        CONF_DATA_ERROR("ConfDataMessageAdd%sTable failed - ConfDataParser%sListTypeSet%ss failed.", kind, kind, kind);
        return ZET_FALSE;
    }
    // Declared after entries, so it is destroyed before it. Each early return below releases both
    // through their scopes, with no cleanup code of its own.
    Intermediate<TableType> table(message->allocator);
    // The flag is reduced to exactly ZET_TRUE or ZET_FALSE, so any other nonzero value from a
    // caller never reaches the table.
    if (construct(table.get(), full ? ZET_TRUE : ZET_FALSE, entries.get(), message->allocator) == nullptr) {
        CONF_DATA_ERROR("ConfDataMessageAdd%sTable failed - ConfDataParser%sTableTypeConstruct failed.", kind, kind);
        return ZET_FALSE;
    }
    // The only step that changes the message, and therefore the last one that can fail. The setter
    // takes the table as const, so the local intermediate is still released normally afterwards.
    if (setTable(message, table.get()) == nullptr) {
        CONF_DATA_ERROR("ConfDataMessageAdd%sTable failed - ConfDataParserMessageSet%sTable failed.", kind, kind);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// A null list counts as empty, so a loop from 0 to the size needs no null check of its own.
template <class Entry> ZetSizeT Size(const ZetVector<Entry> *list) {
    return list != nullptr ? ZetContainers::VectorSize(list) : 0;
}
template <class Entry> ZetBool Remove(ZetVector<Entry> *list, ZetSizeT index) {
    // Valid indexes run from 0 to size - 1: with three entries, 2 is accepted and 3 refused. An
    // empty list refuses every index.
    if (list == nullptr || index >= ZetContainers::VectorSize(list))
        return ZET_FALSE;
    // Pointers obtained earlier from a Get on this list point into its entries, so they must not
    // be used after a removal; read them again instead.
    ZetContainers::VectorErase(list, list->begin + index, nullptr);
    return ZET_TRUE;
}
// Bounds-checked access shared by the Get functions. The result points into the list's own storage
// and is good only until the list changes; null stands for both a missing list and an index out of
// range.
template <class Entry> const Entry *At(const ZetVector<Entry> *list, ZetSizeT index) {
    return list != nullptr && index < ZetContainers::VectorSize(list) ? list->begin + index : nullptr;
}
// The finished entry moves to the list's end; on failure the list is as it was.
template <class Entry> ZetBool Append(ZetVector<Entry> *list, Intermediate<Entry> &entry) {
    // On failure the re-initialisation below is skipped, because the intermediate still owns the
    // record and has to release it. After success the order matters the other way: without the
    // Init, the list and the intermediate would both release the same storage.
    if (!ZetContainers::VectorPushBackTaken(list, entry.get()))
        return ZET_FALSE;
    // The taken record's storage now belongs to the list; leave an empty one behind.
    ZetXsdGen::Value<Entry>::Init(entry.get(), list->allocator);
    return ZET_TRUE;
}

// Sets a text member through its generated setter when the text is given (and, with
// nonEmpty, not empty); false when the copy fails.
template <class Record>
bool SetText(Record *r, ZetString *(*set)(Record *, const ZetString *), const ZetString *text, bool nonEmpty) {
    // Leaving a text out counts as success. An empty participant URI, passed with nonEmpty true,
    // leaves the member unset, while an empty camera name, passed with false, is stored as an
    // empty text.
    if (text == nullptr || (nonEmpty && ZetStringLength(text) == 0))
        return true;
    // A null result from the setter is the only failure, so callers can chain several calls and
    // stop at the first false.
    return set(r, text) != nullptr;
}

// Cameras and recorders share one implementation over their members named here.
template <class Entry> struct DeviceMembers;
// DeviceAdd and DeviceGet reach the camera record only through these names. A further device kind
// would need a specialisation with the same set: E, id, optional, get, setUri and getUri.
template <> struct DeviceMembers<ZetCsConfDataParserCameraType> {
    using E = ZetCsConfDataParserCameraType;
    // A pointer to member, applied as e->*M::id, since the id field has a different name in each
    // record type.
    static constexpr ZetString E::*id = &E::CameraId;
    // Slot order is a contract: 0 name, 1 type, 2 control, 3 source, 4 status. The get array below
    // and the braced lists in the camera Add and Get functions use the same order. All slots have
    // the same type, so the compiler would not notice two swapped entries.
    static constexpr ZetString *(*optional[])(E *, const ZetString *) = {
        ZetCsConfDataParserCameraTypeSetCameraName, ZetCsConfDataParserCameraTypeSetCameraType,
        ZetCsConfDataParserCameraTypeSetCameraControl, ZetCsConfDataParserCameraTypeSetCameraSource,
        ZetCsConfDataParserCameraTypeSetCameraStatus};
    static constexpr ZetString *(*get[])(const E *) = {
        ZetCsConfDataParserCameraTypeGetCameraName, ZetCsConfDataParserCameraTypeGetCameraType,
        ZetCsConfDataParserCameraTypeGetCameraControl, ZetCsConfDataParserCameraTypeGetCameraSource,
        ZetCsConfDataParserCameraTypeGetCameraStatus};
    // The participant URI stays outside the five slots because DeviceAdd skips it when it is
    // empty, whereas the slot texts are stored even when empty.
    static constexpr auto setUri = ZetCsConfDataParserCameraTypeSetParticipantUri;
    static constexpr auto getUri = ZetCsConfDataParserCameraTypeGetParticipantUri;
};
// The slots follow the same order as for cameras: name, type, control, source, status. The shared
// code indexes them without knowing which device it handles.
template <> struct DeviceMembers<ZetCsConfDataParserRecorderType> {
    using E = ZetCsConfDataParserRecorderType;
    static constexpr ZetString E::*id = &E::RecorderId;
    static constexpr ZetString *(*optional[])(E *, const ZetString *) = {
        ZetCsConfDataParserRecorderTypeSetRecorderName, ZetCsConfDataParserRecorderTypeSetRecorderType,
        ZetCsConfDataParserRecorderTypeSetRecorderControl, ZetCsConfDataParserRecorderTypeSetRecorderSource,
        ZetCsConfDataParserRecorderTypeSetRecorderStatus};
    // Entry i must read the member that entry i of optional writes; otherwise an added recorder
    // would come back with its texts exchanged.
    static constexpr ZetString *(*get[])(const E *) = {
        ZetCsConfDataParserRecorderTypeGetRecorderName, ZetCsConfDataParserRecorderTypeGetRecorderType,
        ZetCsConfDataParserRecorderTypeGetRecorderControl, ZetCsConfDataParserRecorderTypeGetRecorderSource,
        ZetCsConfDataParserRecorderTypeGetRecorderStatus};
    static constexpr auto setUri = ZetCsConfDataParserRecorderTypeSetParticipantUri;
    static constexpr auto getUri = ZetCsConfDataParserRecorderTypeGetParticipantUri;
};

template <class Entry>
ZetBool DeviceAdd(ZetVector<Entry> *list, ZetCsConfDataParserItemType infoType, const ZetString *altId,
                  const ZetString *id, const ZetString *const (&optional)[5], const ZetString *participantUri) {
    using M = DeviceMembers<Entry>;
    // Only null is refused for the two required texts; an empty altId or id passes and is stored
    // as it is.
    if (list == nullptr || altId == nullptr || id == nullptr)
        return ZET_FALSE;
    // The entry has to use the list's allocator because Append hands its storage over to the list,
    // which will later release it.
    Intermediate<Entry> entry(list->allocator);
    Entry *e = entry.get();
    e->InfoType = infoType;
    // The alternative id and the device id are plain members that each entry has, so they are
    // assigned directly instead of going through the optional setters.
    if (ZetStringAssign(&e->AltId, altId) == nullptr || ZetStringAssign(&(e->*M::id), id) == nullptr)
        return ZET_FALSE;
    // A null at slot i leaves just that member out. If slot 3 fails to copy, slots 0 to 2 are
    // dropped together with the intermediate, and the list has not been touched.
    for (int i = 0; i < 5; ++i)
        if (!SetText(e, M::optional[i], optional[i], false))
            return ZET_FALSE;
    if (!SetText(e, M::setUri, participantUri, true))
        return ZET_FALSE;
    // Comes last on purpose: up to here each failure concerns the local entry only.
    return Append(list, entry);
}

template <class Entry>
ZetBool DeviceGet(const ZetVector<Entry> *list, ZetSizeT index, ZetCsConfDataParserItemType *infoType,
                  const ZetString **altId, const ZetString **id, const ZetString **const (&optional)[5],
                  const ZetString **participantUri) {
    using M = DeviceMembers<Entry>;
    const Entry *e = At(list, index);
    // All required outputs are checked before the first write, so a call that fails leaves every
    // output as the caller had it.
    if (e == nullptr || infoType == nullptr || altId == nullptr || id == nullptr)
        return ZET_FALSE;
    *infoType = e->InfoType;
    *altId = &e->AltId;
    *id = &(e->*M::id);
    // Each of the five outputs may be null on its own to say that the caller doesn't want it. The
    // others receive the pointer the getter returns, so the caller must not release them or keep
    // them past a change to the list.
    for (int i = 0; i < 5; ++i)
        if (optional[i] != nullptr)
            *optional[i] = M::get[i](e);
    if (participantUri != nullptr)
        *participantUri = M::getUri(e);
    return ZET_TRUE;
}

// A vocabulary: the names of numbers 0 up, the text of any other number.
struct Vocabulary {
    // A name's position is its number: in kClientTypes, "Guest" is 1 and "Legacy" is 3. Inserting
    // or reordering names therefore changes what existing numbers mean; new names belong at the
    // end.
    const char *const *names;
    uint32_t count;
};
constexpr const char *kClientTypes[] = {"None", "Guest", "Recorder", "Legacy", "Control"};
constexpr const char *kClearances[] = {"None", "Owner", "Admin", "Moderator"};
constexpr const char *kJobs[] = {"None", "Lecturer"};
constexpr const char *kCameraStatuses[] = {"", "Ready", "Privacy", "Locked", "Error"};
// The count is written by hand and must equal the array's length, since Name and Number trust it
// as their bound. It also must not exceed the five entries of kNumbers, so a sixth name needs a
// longer kNumbers too.
constexpr Vocabulary kClientType = {kClientTypes, 5};
constexpr Vocabulary kClearance = {kClearances, 4};
constexpr Vocabulary kJob = {kJobs, 2};
// The numbers FromString hands out, shared by the vocabularies.
constexpr uint32_t kNumbers[] = {0, 1, 2, 3, 4};

// For kJob, 1 gives "Lecturer" and 2 gives "Unknown". The result is static text that needs no
// release. "Unknown" is in none of these vocabularies, so Number turns it back into 0, not into
// the original number.
const char *Name(const Vocabulary &v, uint32_t number) { return number < v.count ? v.names[number] : "Unknown"; }
// Returns the address of a shared constant instead of a value, so the result stays valid for the
// whole run and must not be freed. It is never null: missing or unmatched text yields the address
// of 0, the number of "None".
const uint32_t *Number(const Vocabulary &v, const ZetString *text) {
    for (uint32_t i = 0; text != nullptr && i < v.count; ++i)
        if (ZetStringEqualCStr(text, v.names[i]))
            return &kNumbers[i];
    return &kNumbers[0];
}

// The vocabulary number of an optional text member, or null when absent.
const uint32_t *NumberOf(const Vocabulary &v, const ZetString *text) {
    // Keeps "member absent" apart from "member says None": the first gives null, the second a
    // pointer to 0. Number alone would give 0 for both.
    return text != nullptr ? Number(v, text) : nullptr;
}

// The five rules of a router entry, in their order.
constexpr ZetCsConfDataParserOnJoinRequestType *(*kRuleSet[])(ZetCsConfDataParserRouterType *,
                                                             const ZetCsConfDataParserOnJoinRequestType *) = {
    ZetCsConfDataParserRouterTypeSetVideoBlockOnJoin, ZetCsConfDataParserRouterTypeSetAudioBlockOnJoin,
    ZetCsConfDataParserRouterTypeSetShareBlockOnJoin, ZetCsConfDataParserRouterTypeSetVideoOffOnJoin,
    ZetCsConfDataParserRouterTypeSetAudioOffOnJoin};
// Index i here must name the same rule as index i of kRuleSet and of the local arrays in the
// router Add and Get: video block, audio block, share block, video off, audio off.
constexpr ZetCsConfDataParserOnJoinRequestType *(*kRuleGet[])(const ZetCsConfDataParserRouterType *) = {
    ZetCsConfDataParserRouterTypeGetVideoBlockOnJoin, ZetCsConfDataParserRouterTypeGetAudioBlockOnJoin,
    ZetCsConfDataParserRouterTypeGetShareBlockOnJoin, ZetCsConfDataParserRouterTypeGetVideoOffOnJoin,
    ZetCsConfDataParserRouterTypeGetAudioOffOnJoin};

} // namespace

// ---- Messages

ZetCsConfDataParserMessage *ZetCsConfDataMessageConstruct(ZetCsConfDataParserMessage *message, uint32_t messageId,
                                                          ZetCsConfDataParserMessageTypes messageType) {
    // Builds the message in storage the caller supplies. A message made this way is ended with
    // ZetCsConfDataMessageDestruct, while one from ZetCsConfDataMessageCreateFromXml goes to
    // ZetCsConfDataMessageDelete.
    if (message == nullptr)
        return nullptr;
    ZetCsConfDataParserMessageConstructDefault(message, CsConfDataMessageHeap());
    if (ZetStringAssignCStr(&message->Version, "1.0.1.0") == nullptr) {
        // The message is already constructed when the version copy fails, so it is taken down
        // here. A null result thus leaves the caller nothing to destruct.
        ZetCsConfDataParserMessageDestruct(message);
        return nullptr;
    }
    message->MessageId = messageId;
    message->MessageType = messageType;
    return message;
}

void ZetCsConfDataMessageDestruct(ZetCsConfDataParserMessage *message) {
    if (message != nullptr)
        ZetCsConfDataParserMessageDestruct(message);
}

ZetCsConfDataParserMessage *ZetCsConfDataMessageCreateFromXml(const void *text, ZetSizeT length) {
    // Missing or zero-length input is turned away before the parser runs, with the same null
    // result a caller has to handle for a failed parse.
    if (text == nullptr || length == 0)
        return nullptr;
    return ZetCsConfDataParserParse(text, length, CsConfDataMessageHeap());
}

void ZetCsConfDataMessageDelete(ZetCsConfDataParserMessage *message) { ZetCsConfDataParserDestroy(message); }

ZetCsConfDataParserMessageTypes ZetCsConfDataMessageGetType(const ZetCsConfDataParserMessage *message) {
    // A null message reads as the type Other, so that answer alone doesn't prove that a message
    // exists.
    return message != nullptr ? message->MessageType : ZetCsConfDataParserMessageTypes_Other;
}

ZetString *ZetCsConfDataMessageEncodeToXml(ZetString *text, const ZetCsConfDataParserMessage *message) {
    // text is storage for a new string, not an existing one: it is constructed below, and content
    // it already held would be lost without being released. After success the caller has to
    // destruct it.
    if (text == nullptr || message == nullptr)
        return nullptr;
    ZetStringConstructDefault(text, CsConfDataMessageHeap());
    if (!ZetCsConfDataParserSerialize(message, ZET_TRUE, ZET_FALSE, text)) {
        // Serialising may have written part of the document, so the string is destructed before
        // null is returned. The caller must not destruct it again.
        ZetStringDestruct(text);
        CONF_DATA_ERROR("ConfDataMessageEncodeToXml failed - ConfDataParserMessageEncodeRoot failed.");
        return nullptr;
    }
    return text;
}

// ---- Tables

ZetBool ZetCsConfDataMessageGetCameraTableFull(const ZetCsConfDataParserMessage *message, ZetBool *full) {
    return TableFull(ZetCsConfDataParserMessageGetCameraTable(message), full);
}
ZetBool ZetCsConfDataMessageGetRecorderTableFull(const ZetCsConfDataParserMessage *message, ZetBool *full) {
    return TableFull(ZetCsConfDataParserMessageGetRecorderTable(message), full);
}
ZetBool ZetCsConfDataMessageGetParticipantTableFull(const ZetCsConfDataParserMessage *message, ZetBool *full) {
    return TableFull(ZetCsConfDataParserMessageGetParticipantTable(message), full);
}
ZetBool ZetCsConfDataMessageGetRouterTableFull(const ZetCsConfDataParserMessage *message, ZetBool *full) {
    return TableFull(ZetCsConfDataParserMessageGetRouterTable(message), full);
}

ZetBool ZetCsConfDataMessageGetCameraTable(const ZetCsConfDataParserMessage *message, ZetCsConfDataCameraList **list) {
    ZetCsConfDataParserCameraTableType *t = ZetCsConfDataParserMessageGetCameraTable(message);
    // The address is formed only when the table exists, because this argument is evaluated before
    // TableEntries can make its own null check. The two spellings of the name serve the log text.
    return TableEntries(t, list, t != nullptr ? &t->Updates.Cameras : nullptr, "Camera", "camera");
}
ZetBool ZetCsConfDataMessageGetRecorderTable(const ZetCsConfDataParserMessage *message,
                                             ZetCsConfDataRecorderList **list) {
    ZetCsConfDataParserRecorderTableType *t = ZetCsConfDataParserMessageGetRecorderTable(message);
    // The entries sit one level down, in the table's Updates member, next to the Full flag that
    // the table-full getters read.
    return TableEntries(t, list, t != nullptr ? &t->Updates.Recorders : nullptr, "Recorder", "recorder");
}
ZetBool ZetCsConfDataMessageGetParticipantTable(const ZetCsConfDataParserMessage *message,
                                                ZetCsConfDataParticipantList **list) {
    ZetCsConfDataParserParticipantTableType *t = ZetCsConfDataParserMessageGetParticipantTable(message);
    return TableEntries(t, list, t != nullptr ? &t->Updates.Participants : nullptr, "Participant", "participant");
}
ZetBool ZetCsConfDataMessageGetRouterTable(const ZetCsConfDataParserMessage *message, ZetCsConfDataRouterList **list) {
    ZetCsConfDataParserRouterTableType *t = ZetCsConfDataParserMessageGetRouterTable(message);
    return TableEntries(t, list, t != nullptr ? &t->Updates.Routers : nullptr, "Router", "router");
}

ZetBool ZetCsConfDataMessageAddCameraTable(ZetCsConfDataParserMessage *message, ZetBool full,
                                           const ZetCsConfDataCameraList *list) {
    // The table type is deduced from the getter's result, the construct function and the setter
    // together, so mixing functions of different kinds doesn't compile. The kind text is not
    // checked and must be kept in step by hand.
    return AddTable(message, ZetCsConfDataParserMessageGetCameraTable(message), full, list,
                    ZetCsConfDataParserCameraListTypeSetCameras, ZetCsConfDataParserCameraTableTypeConstruct,
                    ZetCsConfDataParserMessageSetCameraTable, "Camera");
}
ZetBool ZetCsConfDataMessageAddRecorderTable(ZetCsConfDataParserMessage *message, ZetBool full,
                                             const ZetCsConfDataRecorderList *list) {
    return AddTable(message, ZetCsConfDataParserMessageGetRecorderTable(message), full, list,
                    ZetCsConfDataParserRecorderListTypeSetRecorders, ZetCsConfDataParserRecorderTableTypeConstruct,
                    ZetCsConfDataParserMessageSetRecorderTable, "Recorder");
}
ZetBool ZetCsConfDataMessageAddParticipantTable(ZetCsConfDataParserMessage *message, ZetBool full,
                                                const ZetCsConfDataParticipantList *list) {
    // Only a participant table already in the message blocks this call; tables of the other kinds
    // are not looked at, so one message can carry several kinds.
    return AddTable(message, ZetCsConfDataParserMessageGetParticipantTable(message), full, list,
                    ZetCsConfDataParserParticipantListTypeSetParticipants,
                    ZetCsConfDataParserParticipantTableTypeConstruct, ZetCsConfDataParserMessageSetParticipantTable,
                    "Participant");
}
ZetBool ZetCsConfDataMessageAddRouterTable(ZetCsConfDataParserMessage *message, ZetBool full,
                                           const ZetCsConfDataRouterList *list) {
    return AddTable(message, ZetCsConfDataParserMessageGetRouterTable(message), full, list,
                    ZetCsConfDataParserRouterListTypeSetRouters, ZetCsConfDataParserRouterTableTypeConstruct,
                    ZetCsConfDataParserMessageSetRouterTable, "Router");
}

// ---- Camera and recorder lists

ZetSizeT ZetCsConfDataMessageCameraListGetSize(const ZetCsConfDataCameraList *list) { return Size(list); }
ZetBool ZetCsConfDataMessageCameraListRemove(ZetCsConfDataCameraList *list, ZetSizeT index) {
    return Remove(list, index);
}
ZetBool ZetCsConfDataMessageCameraListAdd(ZetCsConfDataCameraList *list, ZetCsConfDataParserItemType infoType,
                                          const ZetString *altId, const ZetString *cameraId,
                                          const ZetString *cameraName, const ZetString *cameraType,
                                          const ZetString *cameraControl, const ZetString *cameraSource,
                                          const ZetString *cameraStatus, const ZetString *participantUri) {
    // The braces form a temporary array of five that lives until the call returns. Their order
    // must be that of the camera setter slots; a sixth element would not compile, but a missing
    // one would silently become null and leave the last member out.
    return DeviceAdd(list, infoType, altId, cameraId, {cameraName, cameraType, cameraControl, cameraSource, cameraStatus},
                     participantUri);
}
ZetBool ZetCsConfDataMessageCameraListGet(const ZetCsConfDataCameraList *list, ZetSizeT index,
                                          ZetCsConfDataParserItemType *infoType, const ZetString **altId,
                                          const ZetString **cameraId, const ZetString **cameraName,
                                          const ZetString **cameraType, const ZetString **cameraControl,
                                          const ZetString **cameraSource, const ZetString **cameraStatus,
                                          const ZetString **participantUri) {
    return DeviceGet(list, index, infoType, altId, cameraId,
                     {cameraName, cameraType, cameraControl, cameraSource, cameraStatus}, participantUri);
}

ZetSizeT ZetCsConfDataMessageRecorderListGetSize(const ZetCsConfDataRecorderList *list) { return Size(list); }
ZetBool ZetCsConfDataMessageRecorderListRemove(ZetCsConfDataRecorderList *list, ZetSizeT index) {
    return Remove(list, index);
}
ZetBool ZetCsConfDataMessageRecorderListAdd(ZetCsConfDataRecorderList *list, ZetCsConfDataParserItemType infoType,
                                            const ZetString *altId, const ZetString *recorderId,
                                            const ZetString *recorderName, const ZetString *recorderType,
                                            const ZetString *recorderControl, const ZetString *recorderSource,
                                            const ZetString *recorderStatus, const ZetString *participantUri) {
    // Same slot order as the recorder setters: name, type, control, source, status.
    return DeviceAdd(list, infoType, altId, recorderId,
                     {recorderName, recorderType, recorderControl, recorderSource, recorderStatus}, participantUri);
}
ZetBool ZetCsConfDataMessageRecorderListGet(const ZetCsConfDataRecorderList *list, ZetSizeT index,
                                            ZetCsConfDataParserItemType *infoType, const ZetString **altId,
                                            const ZetString **recorderId, const ZetString **recorderName,
                                            const ZetString **recorderType, const ZetString **recorderControl,
                                            const ZetString **recorderSource, const ZetString **recorderStatus,
                                            const ZetString **participantUri) {
    // These are the caller's output pointers, arranged like the texts in the recorder Add, so each
    // getter result lands in the matching output.
    return DeviceGet(list, index, infoType, altId, recorderId,
                     {recorderName, recorderType, recorderControl, recorderSource, recorderStatus}, participantUri);
}

// ---- Participant list

ZetSizeT ZetCsConfDataMessageParticipantListGetSize(const ZetCsConfDataParticipantList *list) { return Size(list); }
ZetBool ZetCsConfDataMessageParticipantListRemove(ZetCsConfDataParticipantList *list, ZetSizeT index) {
    return Remove(list, index);
}

ZetBool ZetCsConfDataMessageParticipantListAdd(ZetCsConfDataParticipantList *list,
                                               ZetCsConfDataParserItemType infoType, const ZetString *altId,
                                               const ZetString *endpointId, const ZetString *userId,
                                               const uint32_t *clientType, const uint32_t *clearance,
                                               const uint32_t *job, const ZetBool *videoBlocked,
                                               const ZetBool *audioBlocked, const ZetBool *shareBlocked,
                                               const ZetString *participantUri) {
    // Only the alternative id is required here; all the other texts, numbers and flags may be null
    // and are then left out of the entry.
    if (list == nullptr || altId == nullptr)
        return ZET_FALSE;
    Intermediate<ZetCsConfDataParserParticipantType> entry(list->allocator);
    ZetCsConfDataParserParticipantType *e = entry.get();
    e->InfoType = infoType;
    // The chain stops at the first failed copy. An empty endpoint id or participant URI is treated
    // as not given, while an empty user id is stored.
    if (ZetStringAssign(&e->AltId, altId) == nullptr ||
        !SetText(e, ZetCsConfDataParserParticipantTypeSetEndpointId, endpointId, true) ||
        !SetText(e, ZetCsConfDataParserParticipantTypeSetUserId, userId, false) ||
        !SetText(e, ZetCsConfDataParserParticipantTypeSetParticipantUri, participantUri, true))
        return ZET_FALSE;
    // The record keeps these three as text, so each number is translated on the way in: clearance
    // 2 is stored as "Admin", and job 5, beyond the vocabulary, as "Unknown". A null pointer
    // stores nothing, which differs from a pointer to 0, stored as "None".
    if ((clientType != nullptr &&
         ZetCsConfDataParserParticipantTypeSetClientTypeCStr(e, Name(kClientType, *clientType)) == nullptr) ||
        (clearance != nullptr &&
         ZetCsConfDataParserParticipantTypeSetClearanceCStr(e, Name(kClearance, *clearance)) == nullptr) ||
        (job != nullptr && ZetCsConfDataParserParticipantTypeSetJobCStr(e, Name(kJob, *job)) == nullptr))
        return ZET_FALSE;
    // The flags come as pointers to allow three states: null leaves the member unset, otherwise
    // true or false is written. The value is reduced to ZET_TRUE or ZET_FALSE first.
    if (videoBlocked != nullptr)
        ZetCsConfDataParserParticipantTypeSetVideoBlocked(e, *videoBlocked ? ZET_TRUE : ZET_FALSE);
    if (audioBlocked != nullptr)
        ZetCsConfDataParserParticipantTypeSetAudioBlocked(e, *audioBlocked ? ZET_TRUE : ZET_FALSE);
    if (shareBlocked != nullptr)
        ZetCsConfDataParserParticipantTypeSetShareBlocked(e, *shareBlocked ? ZET_TRUE : ZET_FALSE);
    return Append(list, entry);
}

ZetBool ZetCsConfDataMessageParticipantListGet(const ZetCsConfDataParticipantList *list, ZetSizeT index,
                                               ZetCsConfDataParserItemType *infoType, const ZetString **altId,
                                               const ZetString **endpointId, const ZetString **userId,
                                               const uint32_t **clientType, const uint32_t **clearance,
                                               const uint32_t **job, const ZetBool **videoBlocked,
                                               const ZetBool **audioBlocked, const ZetBool **shareBlocked,
                                               const ZetString **participantUri) {
    const ZetCsConfDataParserParticipantType *e = At(list, index);
    // Unlike the remaining outputs, the three number outputs are required along with infoType and
    // altId. Nothing is written until all of them have been checked.
    if (e == nullptr || infoType == nullptr || altId == nullptr || clientType == nullptr || clearance == nullptr ||
        job == nullptr)
        return ZET_FALSE;
    *infoType = e->InfoType;
    *altId = &e->AltId;
    *clientType = NumberOf(kClientType, ZetCsConfDataParserParticipantTypeGetClientType(e));
    *clearance = NumberOf(kClearance, ZetCsConfDataParserParticipantTypeGetClearance(e));
    *job = NumberOf(kJob, ZetCsConfDataParserParticipantTypeGetJob(e));
    // From here on each output is optional. The texts belong to the entry, whereas the three
    // numbers above point at shared constants and so outlive it; any of those three can be null
    // when its member is absent, so check before reading through it.
    if (endpointId != nullptr)
        *endpointId = ZetCsConfDataParserParticipantTypeGetEndpointId(e);
    if (userId != nullptr)
        *userId = ZetCsConfDataParserParticipantTypeGetUserId(e);
    if (videoBlocked != nullptr)
        *videoBlocked = ZetCsConfDataParserParticipantTypeGetVideoBlocked(e);
    if (audioBlocked != nullptr)
        *audioBlocked = ZetCsConfDataParserParticipantTypeGetAudioBlocked(e);
    if (shareBlocked != nullptr)
        *shareBlocked = ZetCsConfDataParserParticipantTypeGetShareBlocked(e);
    if (participantUri != nullptr)
        *participantUri = ZetCsConfDataParserParticipantTypeGetParticipantUri(e);
    return ZET_TRUE;
}

// ---- Router list

ZetSizeT ZetCsConfDataMessageRouterListGetSize(const ZetCsConfDataRouterList *list) { return Size(list); }
ZetBool ZetCsConfDataMessageRouterListRemove(ZetCsConfDataRouterList *list, ZetSizeT index) {
    return Remove(list, index);
}

ZetBool ZetCsConfDataMessageRouterListAdd(ZetCsConfDataRouterList *list, ZetCsConfDataParserItemType infoType,
                                          const ZetString *routerId,
                                          const ZetCsConfDataParserOnJoinType *videoBlockIndication,
                                          const int64_t *videoBlockAge,
                                          const ZetCsConfDataParserOnJoinType *audioBlockIndication,
                                          const int64_t *audioBlockAge,
                                          const ZetCsConfDataParserOnJoinType *shareBlockIndication,
                                          const int64_t *shareBlockAge,
                                          const ZetCsConfDataParserOnJoinType *videoOffIndication,
                                          const int64_t *videoOffAge,
                                          const ZetCsConfDataParserOnJoinType *audioOffIndication,
                                          const int64_t *audioOffAge) {
    if (list == nullptr || routerId == nullptr)
        return ZET_FALSE;
    // Gathering the parameters into arrays lets one loop handle all the rules. The order must
    // match kRuleSet, and ages below must pair with it index by index.
    const ZetCsConfDataParserOnJoinType *indications[] = {videoBlockIndication, audioBlockIndication,
                                                          shareBlockIndication, videoOffIndication,
                                                          audioOffIndication};
    const int64_t *ages[] = {videoBlockAge, audioBlockAge, shareBlockAge, videoOffAge, audioOffAge};
    Intermediate<ZetCsConfDataParserRouterType> entry(list->allocator);
    ZetCsConfDataParserRouterType *e = entry.get();
    e->InfoType = infoType;
    if (ZetStringAssign(&e->RouterId, routerId) == nullptr)
        return ZET_FALSE;
    // The rule count must not exceed the five elements of these arrays and of kRuleSet.
    for (int i = 0; i < ZET_CS_CONF_DATA_ON_JOIN_RULES; ++i) {
        // The indication decides whether a rule exists. An age given without one is ignored: a
        // null videoBlockIndication with a videoBlockAge of 30 stores no video block rule.
        if (indications[i] == nullptr)
            continue;
        // A fresh rule for each pass, so nothing carries over from the one before. The setter
        // takes it as const, and the intermediate is released when the pass ends.
        Intermediate<ZetCsConfDataParserOnJoinRequestType> rule(list->allocator);
        rule.get()->Indication = *indications[i];
        // A missing age is stored as 0, so reading the rule back gives a pointer to 0, not null.
        rule.get()->Age = ages[i] != nullptr ? *ages[i] : 0;
        // If a later rule fails, the rules already set go away with the unfinished entry; the list
        // never sees a router with part of its rules.
        if (kRuleSet[i](e, rule.get()) == nullptr)
            return ZET_FALSE;
    }
    return Append(list, entry);
}

ZetBool ZetCsConfDataMessageRouterListGet(const ZetCsConfDataRouterList *list, ZetSizeT index,
                                          ZetCsConfDataParserItemType *infoType, const ZetString **routerId,
                                          const ZetCsConfDataParserOnJoinType **videoBlockIndication,
                                          const int64_t **videoBlockAge,
                                          const ZetCsConfDataParserOnJoinType **audioBlockIndication,
                                          const int64_t **audioBlockAge,
                                          const ZetCsConfDataParserOnJoinType **shareBlockIndication,
                                          const int64_t **shareBlockAge,
                                          const ZetCsConfDataParserOnJoinType **videoOffIndication,
                                          const int64_t **videoOffAge,
                                          const ZetCsConfDataParserOnJoinType **audioOffIndication,
                                          const int64_t **audioOffAge) {
    const ZetCsConfDataParserRouterType *e = At(list, index);
    // Only infoType and routerId are required; any of the ten rule outputs may be null.
    if (e == nullptr || infoType == nullptr || routerId == nullptr)
        return ZET_FALSE;
    const ZetCsConfDataParserOnJoinType **indications[] = {videoBlockIndication, audioBlockIndication,
                                                           shareBlockIndication, videoOffIndication,
                                                           audioOffIndication};
    const int64_t **ages[] = {videoBlockAge, audioBlockAge, shareBlockAge, videoOffAge, audioOffAge};
    *infoType = e->InfoType;
    *routerId = &e->RouterId;
    for (int i = 0; i < ZET_CS_CONF_DATA_ON_JOIN_RULES; ++i) {
        const ZetCsConfDataParserOnJoinRequestType *rule = kRuleGet[i](e);
        // An absent rule is reported by writing null, so the caller's old pointer never survives
        // the call. Otherwise the pointer leads into the rule inside the list entry.
        if (indications[i] != nullptr)
            *indications[i] = rule != nullptr ? &rule->Indication : nullptr;
        // Indication and age come from the same rule, so when both are asked for, they are either
        // both null or both set.
        if (ages[i] != nullptr)
            *ages[i] = rule != nullptr ? &rule->Age : nullptr;
    }
    return ZET_TRUE;
}

// ---- Vocabularies

const char *ZetCsConfDataClientTypeToString(uint32_t clientType) { return Name(kClientType, clientType); }
const char *ZetCsConfDataClearanceToString(uint32_t clearance) { return Name(kClearance, clearance); }
const char *ZetCsConfDataJobToString(uint32_t job) { return Name(kJob, job); }
// These three lookups never return null, even for null text, so the result can be read at once.
// That differs from the participant Get, which reports an absent member as null.
const uint32_t *ZetCsConfDataClientTypeFromString(const ZetString *text) { return Number(kClientType, text); }
const uint32_t *ZetCsConfDataClearanceFromString(const ZetString *text) { return Number(kClearance, text); }
const uint32_t *ZetCsConfDataJobFromString(const ZetString *text) { return Number(kJob, text); }

ZetString *ZetCsConfDataCameraStatusConstructString(ZetString *text, uint32_t status, ZetAllocator *allocator) {
    // The status text is built as a new string in the caller's storage, using the caller's
    // allocator, which is why the allocator is required here. The string is the caller's to
    // destruct.
    if (text == nullptr || allocator == nullptr)
        return nullptr;
    // Status 4 gives "Error", while 5 and above give "Unknown". The bound must follow the length
    // of kCameraStatuses, here and in the loop of the function below.
    return ZetStringConstructCStr(text, status < 5 ? kCameraStatuses[status] : "Unknown", allocator);
}

uint32_t ZetCsConfDataCameraStatusFromString(const ZetString *text) {
    // Missing and empty text both mean that no status is given, which is kept apart from text that
    // is present but not recognised.
    if (text == nullptr || ZetStringLength(text) == 0)
        return ZET_CS_CONF_DATA_CAMERA_STATUS_NONE;
    // Starts at 1 because empty text has already returned above. The index of the match is the
    // status: "Privacy" gives 2.
    for (uint32_t i = 1; i < 5; ++i)
        if (ZetStringEqualCStr(text, kCameraStatuses[i]))
            return i;
    // Unrecognised text gets its own result here instead of falling back to 0 as in the other
    // vocabularies. A status of 9, written as "Unknown" by the function above, therefore comes
    // back as the unknown status.
    return ZET_CS_CONF_DATA_CAMERA_STATUS_UNKNOWN;
}

ZetBool ZetCsConfDataStringAppendWord(ZetString *text, const char *word) {
    if (text == nullptr || word == nullptr)
        return ZET_FALSE;
    // Remembered before anything is appended, so that a failure can be undone.
    const ZetSizeT length = ZetStringLength(text);
    // The separator goes in only when there is text before it: appending "Guest" to an empty
    // string and then "Recorder" gives "Guest Recorder", with no leading space. The word is not
    // tried if the space could not be added.
    if ((length == 0 || ZetStringAppendChar(text, ' ')) && ZetStringAppendCStr(text, word))
        return ZET_TRUE;
    // The space may have gone in before the word failed. With "Guest" the length is then 6 and is
    // cut back to 5, so the caller finds its text unchanged. The fill character plays no part when
    // a string is only shortened.
    ZetStringResize(text, length, '\0');
    return ZET_FALSE;
}

#undef CONF_DATA_ERROR
