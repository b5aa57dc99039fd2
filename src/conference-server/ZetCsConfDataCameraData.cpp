// The camera and recorder tables: one implementation over both record kinds. The
// recorder adds its status flags, and its two counters move whenever a recorder enters
// or leaves the table or changes its status, so they always equal a recount.
#include <cstring>
#include <type_traits>

#include "conference-server/ZetCsConfDataInternal.h"

using namespace ZetCsConfDataStore;

namespace {

// These overloads let the templates below reach the shared camera fields of either record kind. A
// recorder keeps them in its device member, so the result points into the recorder and lives only
// as long as it does.
ZetCsConfDataCamera *Dev(ZetCsConfDataCamera *r) { return r; }
ZetCsConfDataCamera *Dev(ZetCsConfDataRecorder *r) { return &r->device; }
// The same step for tables: the allocator and the three indexes of a recorder table lie in its
// devices member. The const forms serve Find and GetList, which only read the table.
ZetCsConfDataCameraTable *Devs(ZetCsConfDataCameraTable *t) { return t; }
ZetCsConfDataCameraTable *Devs(ZetCsConfDataRecorderTable *t) { return &t->devices; }
const ZetCsConfDataCameraTable *Devs(const ZetCsConfDataCameraTable *t) { return t; }
const ZetCsConfDataCameraTable *Devs(const ZetCsConfDataRecorderTable *t) { return &t->devices; }

// Counters of the recorder table; the camera table has none.
void Count(ZetCsConfDataCameraTable *, const ZetCsConfDataCamera *, int) {}
// Adds sign to each counter whose flag the recorder holds; flags 0x6 move both. The counters are
// unsigned, so adding -1 wraps modulo 2^32 and takes one off, 3 becoming 2. That holds only if a
// recorder is taken out with the same flags it was counted in with. The UNKNOWN bits overlap
// neither tested flag, so an unknown word moves no counter.
void Count(ZetCsConfDataRecorderTable *t, const ZetCsConfDataRecorder *r, int sign) {
    if (r->statusFlags & ZET_CS_CONF_DATA_RECORDER_RECORDING)
        t->recordingCount += sign;
    if (r->statusFlags & ZET_CS_CONF_DATA_RECORDER_WEBCASTING)
        t->webcastingCount += sign;
}
void ResetCounts(ZetCsConfDataCameraTable *) {}
// Sets the counters for a new table and for one that EmptyTable has emptied without detaching its
// records one by one.
void ResetCounts(ZetCsConfDataRecorderTable *t) {
    t->recordingCount = 0;
    t->webcastingCount = 0;
}
void StatusChanged(ZetCsConfDataCameraTable *, ZetCsConfDataCamera *) {}
// Call this after the new status text is stored and while the recorder is in the table. The old
// flags must be counted out before they are overwritten, or their share would stay in the
// counters. When "Recording" becomes "Paused", the flags go from 0x2 to 0x8 and recordingCount
// drops by one.
void StatusChanged(ZetCsConfDataRecorderTable *t, ZetCsConfDataRecorder *r) {
    Count(t, r, -1);
    r->statusFlags = ZetCsConfDataRecorderStatusParse(&r->device.status);
    Count(t, r, +1);
}

// Gathers the types, log words and list functions with which the templates below are instantiated
// for cameras. The templates hold the logic once; what differs between the kinds is chosen here or
// by the overloads above.
struct CameraKind {
    using Table = ZetCsConfDataCameraTable;
    using Record = ZetCsConfDataCamera;
    using List = ZetCsConfDataCameraList;
    static constexpr const char *kName = "Camera";
    static constexpr const char *kLower = "camera";
    static constexpr bool kRecordFirst = false; // records its Add after inserting
    // Turns on the log line in Add for a new record that cannot be taken out again after its
    // result entry failed.
    static constexpr bool kUndoAddText = true;
    static constexpr auto TableFull = ZetCsConfDataMessageGetCameraTableFull;
    static constexpr auto GetTable = ZetCsConfDataMessageGetCameraTable;
    static constexpr auto AddTable = ZetCsConfDataMessageAddCameraTable;
    static constexpr auto Size = ZetCsConfDataMessageCameraListGetSize;
    static constexpr auto ListRemove = ZetCsConfDataMessageCameraListRemove;
    static constexpr auto ListAdd = ZetCsConfDataMessageCameraListAdd;
    static constexpr auto ListGet = ZetCsConfDataMessageCameraListGet;
    static void ListConstruct(List *l, ZetAllocator *a) { ZetVector_ZetCsConfDataParserCameraTypeConstructDefault(l, a); }
    static void ListDestruct(List *l) { ZetVector_ZetCsConfDataParserCameraTypeDestruct(l); }
};

// The recorder's counterpart, with the same member names because the templates use them. Since it
// writes the result entry before the insertion, Add has to take that entry back when the insertion
// fails.
struct RecorderKind {
    using Table = ZetCsConfDataRecorderTable;
    using Record = ZetCsConfDataRecorder;
    using List = ZetCsConfDataRecorderList;
    static constexpr const char *kName = "Recorder";
    static constexpr const char *kLower = "recorder";
    static constexpr bool kRecordFirst = true; // records its Add before inserting
    static constexpr bool kUndoAddText = false;
    static constexpr auto TableFull = ZetCsConfDataMessageGetRecorderTableFull;
    static constexpr auto GetTable = ZetCsConfDataMessageGetRecorderTable;
    static constexpr auto AddTable = ZetCsConfDataMessageAddRecorderTable;
    static constexpr auto Size = ZetCsConfDataMessageRecorderListGetSize;
    static constexpr auto ListRemove = ZetCsConfDataMessageRecorderListRemove;
    static constexpr auto ListAdd = ZetCsConfDataMessageRecorderListAdd;
    static constexpr auto ListGet = ZetCsConfDataMessageRecorderListGet;
    static void ListConstruct(List *l, ZetAllocator *a) {
        ZetVector_ZetCsConfDataParserRecorderTypeConstructDefault(l, a);
    }
    static void ListDestruct(List *l) { ZetVector_ZetCsConfDataParserRecorderTypeDestruct(l); }
};

// Drops the last entry of the list. It is correct only straight after a successful ListAdd, before
// anything else is appended, and the list must not be empty.
template <class K> void TakeBack(typename K::List *list) { K::ListRemove(list, K::Size(list) - 1); }

// The key: the altId's length, ':', the altId, '-' and the id, so ("a-b", "c") and
// ("a", "b-c") stay two devices (a bare "%s-%s" would make them one).
bool MakeKey(ZetString *key, const ZetString *altId, const ZetString *id, ZetAllocator *allocator) {
    // The example pairs become "3:a-b-c" and "1:a-b-c". The length fixes where the altId ends, and
    // the rest after the '-' is the id, so the id needs no length of its own. On success the
    // caller has to destruct the key.
    return ZetStringConstructFormatted(key, allocator, "%zu:%s-%s", ZetStringLength(altId), ZetStringCStr(altId),
                                       ZetStringCStr(id)) != nullptr;
}

// The record under altId and id, or null; *lookedUp is false when the key text could
// not be made, so a lookup that ran out of memory is not taken for an absent device.
template <class K>
typename K::Record *Find(const typename K::Table *table, const ZetString *altId, const ZetString *id,
                         bool *lookedUp) {
    const ZetCsConfDataCameraTable *t = Devs(table);
    ZetString key;
    *lookedUp = true;
    // A missing altId or id gives null with *lookedUp still true. The callers test the two
    // pointers themselves to tell an invalid request from an absent device.
    if (altId == nullptr || id == nullptr)
        return nullptr;
    if (!MakeKey(&key, altId, id, t->allocator)) {
        *lookedUp = false;
        return nullptr;
    }
    // The index stores plain void pointers. The cast is right because Insert puts only records of
    // this table's kind into it.
    auto *record = static_cast<typename K::Record *>(IndexFind(&t->keyIndex, &key));
    ZetStringDestruct(&key);
    return record;
}

// Frees the nine texts and the record but touches no index and no counter. The record must be
// detached first, or its indexes must be cleared right afterwards as EmptyTable does; otherwise
// their nodes would point at freed memory. The size passed back is that of the kind's own record,
// so a recorder must not be destroyed as a camera.
template <class K> void CsConfDataCameraDataDestroy(typename K::Table *table, typename K::Record *record) {
    ZetCsConfDataCamera *d = Dev(record);
    for (ZetString *s : {&d->altId, &d->participantUri, &d->focusId, &d->cameraId, &d->name, &d->type, &d->control,
                         &d->source, &d->status})
        ZetStringDestruct(s);
    ZetAllocatorDeallocate(Devs(table)->allocator, record, sizeof *record);
}

// Makes a record with its own copies of the texts, still outside the table and owned by the
// caller. It returns null when the allocation or a copy fails, and then nothing is left to free.
template <class K>
typename K::Record *Build(typename K::Table *table, const ZetString *const texts[9]) {
    ZetAllocator *allocator = Devs(table)->allocator;
    auto *record = static_cast<typename K::Record *>(ZetAllocatorAllocate(allocator, sizeof(typename K::Record)));
    if (record == nullptr)
        return nullptr;
    *record = {};
    ZetCsConfDataCamera *d = Dev(record);
    // This order must match that of the texts array in Add, since the two are paired by position.
    // It is not the order of the fields in the struct.
    ZetString *members[9] = {&d->altId, &d->cameraId, &d->name, &d->type, &d->control,
                             &d->source, &d->status, &d->participantUri, &d->focusId};
    for (int i = 0; i < 9; ++i) {
        if (!CopyText(members[i], texts[i], allocator)) {
            // Only the members before the failing one hold a copy. When the copy at i = 3 fails,
            // members 0 to 2 are destructed.
            for (int j = 0; j < i; ++j)
                ZetStringDestruct(members[j]);
            ZetAllocatorDeallocate(allocator, record, sizeof *record);
            return nullptr;
        }
    }
    // The flags must be set before Insert, which counts the recorder by them.
    if constexpr (std::is_same_v<typename K::Record, ZetCsConfDataRecorder>)
        record->statusFlags = ZetCsConfDataRecorderStatusParse(&d->status);
    return record;
}

// Enters the record into the indexes; a record with the same key is reported through
// *conflict and the insertion fails.
template <class K> bool Insert(typename K::Table *table, typename K::Record *record, typename K::Record **conflict) {
    ZetCsConfDataCameraTable *t = Devs(table);
    ZetCsConfDataCamera *d = Dev(record);
    *conflict = nullptr;
    ZetString key;
    // The key is made from the record's own texts, so a record that was detached can be inserted
    // again without the original arguments; Restore relies on this.
    if (!MakeKey(&key, &d->altId, &d->cameraId, t->allocator))
        return false;
    void *holder = nullptr;
    d->keyNode = IndexInsertUnique(&t->keyIndex, &key, record, &holder);
    ZetStringDestruct(&key);
    // A non-null *conflict means that the key is taken, and the holder stays in the table. With
    // *conflict null the failure had another cause, and replacing a record would not help.
    if (d->keyNode == nullptr) {
        *conflict = static_cast<typename K::Record *>(holder);
        return false;
    }
    // A record sits in just one side index, chosen by whether it has a focus. Detach repeats the
    // same test to find that index, so focusId must not change while the record is in the table.
    d->sideNode = !Empty(&d->focusId) ? IndexInsertMulti(&t->focusIndex, &d->focusId, record)
                                      : IndexInsertMulti(&t->participantIndex, &d->participantUri, record);
    if (d->sideNode == nullptr) {
        // The key entry made above is taken out again, so a failed insertion leaves the record in
        // neither index.
        IndexErase(&t->keyIndex, &d->keyNode);
        return false;
    }
    // Set only when both nodes exist. For a recorder this is the address of the inner devices
    // table, which is also what Detach compares with.
    d->table = t;
    Count(table, record, +1);
    return true;
}

// Takes the record out of its indexes and leaves its memory to the caller, who destroys it or
// inserts it again. A record outside a table counts as success, so a repeated call does nothing; a
// record of another table is refused unchanged.
template <class K> bool CsConfDataCameraDataDetach(typename K::Table *table, typename K::Record *record) {
    ZetCsConfDataCameraTable *t = Devs(table);
    ZetCsConfDataCamera *d = Dev(record);
    if (d->table == nullptr)
        return true;
    if (d->table != t)
        return false;
    // The remembered nodes are used, so no key text has to be built here, unlike in Insert and
    // Find.
    IndexErase(&t->keyIndex, &d->keyNode);
    IndexErase(Empty(&d->focusId) ? &t->participantIndex : &t->focusIndex, &d->sideNode);
    d->table = nullptr;
    // Balances the +1 from Insert. If the status changed in between, StatusChanged has already
    // moved the counters to the current flags.
    Count(table, record, -1);
    return true;
}

// Writes a full Add entry from the record's own texts, for both Add and GetList. The focusId is
// not part of the entry.
template <class K>
bool RecordAdd(typename K::List *list, const ZetCsConfDataCamera *d) {
    return K::ListAdd(list, ZetCsConfDataParserItemType_Add, &d->altId, &d->cameraId, &d->name, &d->type,
                      &d->control, &d->source, &d->status, &d->participantUri) != ZET_FALSE;
}

// Puts a replaced record back after a failed replacement; it is lost when that fails.
template <class K> void Restore(typename K::Table *table, typename K::Record *old, const ZetString *altId,
                                const ZetString *id) {
    typename K::Record *conflict = nullptr;
    // A null old means that nothing was replaced and there is nothing to put back. Otherwise old
    // must be detached and the new record must be out of the table, because the two have the same
    // key.
    if (old == nullptr || Insert<K>(table, old, &conflict))
        return;
    CONF_DATA_LOG(ERROR, "ZetCsConfData%sDataAddWithResultList: Error undoing replaced %s: %s, %s, old %s lost.",
                  K::kName, K::kLower, Text(altId), Text(id), K::kLower);
    // No index holds the record at this point and the callers do not use it again, so it is freed
    // here.
    CsConfDataCameraDataDestroy<K>(table, old);
}

// Builds the new record first and, on a duplicate key, swaps it for the existing one. The replaced
// record is detached but kept until the last step that can fail is over, so that Restore can put
// it back.
template <class K>
ZetBool Add(typename K::Table *table, const ZetString *altId, const ZetString *id, const ZetString *name,
            const ZetString *type, const ZetString *control, const ZetString *source, const ZetString *status,
            const ZetString *participantUri, const ZetString *focusId, typename K::List *resultList) {
    if (table == nullptr || resultList == nullptr)
        return ZET_FALSE;
    const ZetString *const texts[9] = {altId, id, name, type, control, source, status, participantUri, focusId};
    typename K::Record *record = nullptr;
    // Eight texts are required; focusId may be null and is not tested. A missing text and a failed
    // Build both leave record null and share the error path below.
    if (altId != nullptr && id != nullptr && name != nullptr && type != nullptr && control != nullptr &&
        source != nullptr && status != nullptr && participantUri != nullptr)
        record = Build<K>(table, texts);
    if (record == nullptr) {
        CONF_DATA_LOG(ERROR, "ZetCsConfData%sDataAddWithResultList: Error creating %s object for: %s, %s.", K::kName,
                      K::kLower, Text(altId), Text(id));
        return ZET_FALSE;
    }
    // For recorders the result entry comes before any change to the table, so a failure here only
    // has to destroy the new record.
    if constexpr (K::kRecordFirst) {
        if (!RecordAdd<K>(resultList, Dev(record))) {
            CONF_DATA_LOG(ERROR, "ZetCsConfData%sDataAddWithResultList: Error adding %s to result list: %s, %s",
                          K::kName, K::kLower, Text(altId), Text(id));
            CsConfDataCameraDataDestroy<K>(table, record);
            return ZET_FALSE;
        }
    }
    // The common undo for failures between here and a successful insertion. The record must be
    // outside the table when it runs, since it is destroyed. A kind that writes its entry after
    // inserting has none to take back yet.
    auto fail = [&] {
        if constexpr (K::kRecordFirst)
            TakeBack<K>(resultList);
        CsConfDataCameraDataDestroy<K>(table, record);
        return ZET_FALSE;
    };
    typename K::Record *old = nullptr;
    if (!Insert<K>(table, record, &old)) {
        // A null old means that no record holds the key, so the insertion failed for another
        // reason and there is nothing to replace.
        if (old == nullptr) {
            CONF_DATA_LOG(ERROR, "ZetCsConfData%sDataAddWithResultList: Error adding %s: %s, %s.", K::kName,
                          K::kLower, Text(altId), Text(id));
            return fail();
        }
        CONF_DATA_LOG(INFO, "ZetCsConfData%sDataAddWithResultList: %s already exists, replacing: %s, %s.", K::kName,
                      K::kName, Text(altId), Text(id));
        // Frees the key for the new record. The old one is only detached, not destroyed, because
        // it may still have to go back.
        if (!CsConfDataCameraDataDetach<K>(table, old)) {
            CONF_DATA_LOG(ERROR,
                          "ZetCsConfData%sDataAddWithResultList: Error removing conflicting %s from table: %s, %s",
                          K::kName, K::kLower, Text(altId), Text(id));
            return fail();
        }
        // A separate variable takes the conflict of the second attempt, so that old keeps pointing
        // at the replaced record for the undo.
        typename K::Record *again = nullptr;
        if (!Insert<K>(table, record, &again)) {
            CONF_DATA_LOG(ERROR, "ZetCsConfData%sDataAddWithResultList: Error replacing %s: %s, %s, restoring old info",
                          K::kName, K::kLower, Text(altId), Text(id));
            // The failed Insert has left the new record in no index, so the key is free for the
            // old one. The new record is destroyed after that by fail().
            Restore<K>(table, old, altId, id);
            return fail();
        }
    }
    // Cameras write their entry here, when the table already holds the new record. A failure
    // therefore has to undo the insertion and not the entry.
    if constexpr (!K::kRecordFirst) {
        if (!RecordAdd<K>(resultList, Dev(record))) {
            CONF_DATA_LOG(ERROR, "ZetCsConfData%sDataAddWithResultList: Error adding %s to result list: %s, %s",
                          K::kName, K::kLower, Text(altId), Text(id));
            // The new record has to leave the table before Restore runs, or the old one would meet
            // its key there.
            if (CsConfDataCameraDataDetach<K>(table, record)) {
                CsConfDataCameraDataDestroy<K>(table, record);
            } else if constexpr (K::kUndoAddText) {
                CONF_DATA_LOG(ERROR, "ZetCsConfData%sDataAddWithResultList: Error undoing %s add: %s, %s", K::kName,
                              K::kLower, Text(altId), Text(id));
            }
            Restore<K>(table, old, altId, id);
            return ZET_FALSE;
        }
    }
    // Nothing can fail any more, so the replaced record is dropped. The result list shows a
    // replacement as a single Add entry, with no Remove entry before it.
    if (old != nullptr)
        CsConfDataCameraDataDestroy<K>(table, old);
    CONF_DATA_LOG(DEBUG, "ZetCsConfData%sDataAddWithResultList: %s added: %s, %s, %s, %s, %s, %s, %s, %s", K::kName,
                  K::kName, Text(altId), Text(id), Text(name), Text(type), Text(control), Text(source), Text(status),
                  Text(participantUri));
    return ZET_TRUE;
}

// The device that a Remove or Change names, or null when it is not there. *refused is
// set, after logging, when the lookup ran out of memory or the request comes from
// another participantUri or focusId than the device's.
template <class K>
typename K::Record *Owned(typename K::Table *table, const ZetString *altId, const ZetString *id,
                          const ZetString *participantUri, const ZetString *focusId, const char *operation,
                          const char *request, bool *refused) {
    bool lookedUp = true;
    typename K::Record *record = Find<K>(table, altId, id, &lookedUp);
    *refused = true;
    // *refused is already true at this point, so each early return below counts as a refusal. It
    // is cleared only at the end, where a null result simply means that the device is absent.
    if (!lookedUp) {
        CONF_DATA_LOG(ERROR, "ConfData%sData%sWithResultList: Error looking up %s: %s, %s", K::kName, operation,
                      K::kLower, Text(altId), Text(id));
        return nullptr;
    }
    if (record != nullptr) {
        const ZetCsConfDataCamera *d = Dev(record);
        // A null participantUri or focusId skips its check. The Notify path uses this: it passes
        // no participantUri and relies on the focusId alone.
        if (participantUri != nullptr && !Same(participantUri, &d->participantUri)) {
            CONF_DATA_LOG(WARNING, "ConfData%sData%sWithResultList: %s %s request from wrong participantUri: %s, %s.",
                          K::kName, operation, K::kName, request, Text(altId), Text(id));
            return nullptr;
        }
        // A request under focus "f1" is refused for a device stored under "f2", so one focus
        // cannot alter the devices of another.
        if (focusId != nullptr && !Same(focusId, &d->focusId)) {
            CONF_DATA_LOG(WARNING, "ConfData%sData%sWithResultList: %s %s request from wrong focusId: %s, %s.",
                          K::kName, operation, K::kName, request, Text(altId), Text(id));
            return nullptr;
        }
    }
    *refused = false;
    return record;
}

template <class K>
ZetBool CsConfDataCameraDataRemove(typename K::Table *table, const ZetString *altId, const ZetString *id,
               const ZetString *participantUri, const ZetString *focusId, typename K::List *resultList) {
    if (table == nullptr || resultList == nullptr)
        return ZET_FALSE;
    bool refused = false;
    typename K::Record *record = Owned<K>(table, altId, id, participantUri, focusId, "Remove", "remove", &refused);
    if (refused)
        return ZET_FALSE;
    // An absent device that was properly named counts as removed: the call returns true and adds
    // no entry. Without an altId or id no device was named, and the call fails.
    if (record == nullptr) {
        if (altId != nullptr && id != nullptr) {
            CONF_DATA_LOG(DEBUG, "ConfData%sDataRemoveWithResultList: %s already doesn't exist: %s, %s.", K::kName,
                          K::kName, Text(altId), Text(id));
            return ZET_TRUE;
        }
        CONF_DATA_LOG(ERROR, "ConfData%sDataRemoveWithResultList: %s can not be removed due to invalid information.",
                      K::kName, K::kName);
        return ZET_FALSE;
    }
    // The entry is written while the table is still untouched, so a failure here can return
    // without undoing anything. It carries only the two texts that identify the device.
    if (!K::ListAdd(resultList, ZetCsConfDataParserItemType_Remove, altId, id, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr)) {
        CONF_DATA_LOG(ERROR, "ConfData%sDataRemoveWithResultList: Error adding %s remove to result list: %s, %s",
                      K::kName, K::kLower, Text(altId), Text(id));
        return ZET_FALSE;
    }
    if (!CsConfDataCameraDataDetach<K>(table, record)) {
        CONF_DATA_LOG(ERROR, "ConfData%sDataRemoveWithResultList: Error removing %s: %s, %s", K::kName, K::kLower,
                      Text(altId), Text(id));
        // The entry written above is still the last one in the list, which is what TakeBack needs.
        TakeBack<K>(resultList);
        return ZET_FALSE;
    }
    // The log line below still reads altId and id, so they must not point into the record that is
    // destroyed here.
    CsConfDataCameraDataDestroy<K>(table, record);
    CONF_DATA_LOG(DEBUG, "ConfData%sDataRemoveWithResultList: %s removed: %s, %s", K::kName, K::kName, Text(altId),
                  Text(id));
    return ZET_TRUE;
}

template <class K>
ZetBool Change(typename K::Table *table, const ZetString *altId, const ZetString *id, const ZetString *name,
               const ZetString *type, const ZetString *control, const ZetString *source, const ZetString *status,
               const ZetString *participantUri, const ZetString *focusId, typename K::List *resultList) {
    if (table == nullptr || resultList == nullptr)
        return ZET_FALSE;
    bool refused = false;
    typename K::Record *record = Owned<K>(table, altId, id, participantUri, focusId, "Change", "change", &refused);
    if (refused)
        return ZET_FALSE;
    // Unlike Remove, a change to an absent device fails. Only the log level tells a device that is
    // not there (debug) from a request without altId or id (error).
    if (record == nullptr) {
        if (altId != nullptr && id != nullptr)
            CONF_DATA_LOG(DEBUG,
                          "ConfData%sDataChangeWithResultList: %s info can not be changed because it doesn't exist: "
                          "%s, %s.",
                          K::kName, K::kName, Text(altId), Text(id));
        else
            CONF_DATA_LOG(ERROR,
                          "ConfData%sDataChangeWithResultList: %s info can not be changed due to invalid information.",
                          K::kName, K::kName);
        return ZET_FALSE;
    }
    // The entry is added before any field is touched, so a failure leaves the device as it was. It
    // holds the texts of the request, null where none was given, and not the device's full state.
    // The participantUri is passed as null because a change does not move a device.
    if (!K::ListAdd(resultList, ZetCsConfDataParserItemType_Change, altId, id, name, type, control, source, status,
                    nullptr)) {
        CONF_DATA_LOG(ERROR, "ConfData%sDataChangeWithResultList: Error adding %s to result list: %s, %s", K::kName,
                      K::kLower, Text(altId), Text(id));
        return ZET_FALSE;
    }
    ZetCsConfDataCamera *d = Dev(record);
    struct Field {
        const char *what;
        const ZetString *text;
        ZetString *member;
    };
    // Only descriptive texts can change. The altId and id form the key, and participantUri and
    // focusId select the side index, so changing one of those would need a detach and a new
    // insertion.
    const Field fields[] = {{"name", name, &d->name},
                            {"type", type, &d->type},
                            {"control", control, &d->control},
                            {"source", source, &d->source},
                            {"status", status, &d->status}};
    for (const Field &f : fields) {
        // Null means "not given", and the member keeps its text.
        if (f.text == nullptr)
            continue;
        if (AssignText(f.member, f.text)) {
            CONF_DATA_LOG(DEBUG, "ConfData%sDataChangeWithResultList: %s %s updated: %s, %s - %s", K::kName, K::kName,
                          f.what, Text(altId), Text(id), Text(f.text));
            // The member's address picks out the status field. StatusChanged parses the record's
            // own text, so it has to run after the assignment and only when that succeeded.
            if (f.member == &d->status)
                StatusChanged(table, record);
        } else {
            // A field that fails is logged and the loop goes on with the next one; the result
            // stays true.
            CONF_DATA_LOG(WARNING, "ConfData%sDataChangeWithResultList: %s %s failed to update: %s, %s.", K::kName,
                          K::kName, f.what, Text(altId), Text(id));
        }
    }
    return ZET_TRUE;
}

// Removes the devices without focus that belong to participantUri and those under focusId. A null
// argument skips its index, so with both null nothing is removed and the call still succeeds.
template <class K>
ZetBool Clear(typename K::Table *table, const ZetString *participantUri, const ZetString *focusId,
              typename K::List *resultList) {
    if (table == nullptr || resultList == nullptr)
        return ZET_FALSE;
    ZetCsConfDataCameraTable *t = Devs(table);
    // The records are gathered in a separate list before any is detached, because Detach erases
    // nodes from the side indexes that are being searched.
    ZetList_ZetVoidPtr aside;
    ZetList_ZetVoidPtrConstructDefault(&aside, t->allocator);
    if (participantUri != nullptr)
        IndexCollect(&t->participantIndex, participantUri, &aside);
    // This cannot gather a record twice, since each one is in either the participant index or the
    // focus index.
    if (focusId != nullptr)
        IndexCollect(&t->focusIndex, focusId, &aside);
    // Detaching also takes each recorder out of the counters. After this pass the gathered records
    // are reachable only through aside.
    ForEach(&aside, [&](void *p) { CsConfDataCameraDataDetach<K>(table, static_cast<typename K::Record *>(p)); });
    ForEach(&aside, [&](void *p) {
        auto *record = static_cast<typename K::Record *>(p);
        ZetCsConfDataCamera *d = Dev(record);
        // The device has already left the table, so a failed entry is logged and the record is
        // destroyed all the same.
        if (!K::ListAdd(resultList, ZetCsConfDataParserItemType_Remove, &d->altId, &d->cameraId, nullptr, nullptr,
                        nullptr, nullptr, nullptr, nullptr))
            CONF_DATA_LOG(ERROR, "ConfData%sDataClearWithResultList: Error adding %s remove to result list: %s, %s",
                          K::kName, K::kLower, ZetStringCStr(&d->altId), ZetStringCStr(&d->cameraId));
        // Logged before the destroy because the texts belong to the record.
        CONF_DATA_LOG(DEBUG, "ConfData%sDataClearWithResultList: %s removed: %s, %s", K::kName, K::kName,
                      ZetStringCStr(&d->altId), ZetStringCStr(&d->cameraId));
        CsConfDataCameraDataDestroy<K>(table, record);
    });
    ZetList_ZetVoidPtrDestruct(&aside);
    return ZET_TRUE;
}

// Drops every record without writing result entries. The key index holds each record once, so one
// walk over it reaches them all; the side indexes only point at the same records. The table can be
// filled again afterwards.
template <class K> void EmptyTable(typename K::Table *table) {
    ZetCsConfDataCameraTable *t = Devs(table);
    // The records are freed while the nodes still point at them. The walk reads only the nodes,
    // and no lookup may happen until the three indexes are cleared below.
    for (Node *n = ZetUnordered_ZetString__ZetVoidPtrBegin(&t->keyIndex);
         n != ZetUnordered_ZetString__ZetVoidPtrEnd(&t->keyIndex); n = n->next)
        CsConfDataCameraDataDestroy<K>(table, static_cast<typename K::Record *>(n->value.second));
    ZetUnordered_ZetString__ZetVoidPtrClear(&t->keyIndex);
    ZetUnordered_ZetString__ZetVoidPtrClear(&t->participantIndex);
    ZetUnordered_ZetString__ZetVoidPtrClear(&t->focusIndex);
    // The records were destroyed without Detach, so their shares are still in the counters and
    // have to be cleared here.
    ResetCounts(table);
}

// Appends to what the list already holds, in the order of the key index, which carries no meaning.
// Only entries that were really added are counted, so a result below the number of devices shows
// that some could not be appended.
template <class K> ZetSizeT GetList(const typename K::Table *table, typename K::List *list) {
    if (table == nullptr || list == nullptr)
        return 0;
    const ZetCsConfDataCameraTable *t = Devs(table);
    ZetSizeT added = 0;
    for (Node *n = ZetUnordered_ZetString__ZetVoidPtrBegin(&t->keyIndex);
         n != ZetUnordered_ZetString__ZetVoidPtrEnd(&t->keyIndex); n = n->next)
        added += RecordAdd<K>(list, Dev(static_cast<typename K::Record *>(n->value.second))) ? 1 : 0;
    return added;
}

// The update procedure's view of a kind: its Empty, Clear and per-entry dispatch.
template <class K> struct CsConfDataCameraDataNotify : K {
    static void Empty(typename K::Table *table) { EmptyTable<K>(table); }
    // Passes no participantUri, so only devices under the focus are removed; with a null focusId
    // nothing is. The call is qualified with :: because this member hides the template of the same
    // name.
    static void Clear(typename K::Table *table, const ZetString *focusId, typename K::List *results) {
        ::Clear<K>(table, nullptr, focusId, results);
    }
    // Applies one entry of the message and reports which operation failed, so that the caller can
    // tell the cases apart. The called operation writes its own entry into results.
    static Outcome Dispatch(typename K::Table *table, const typename K::List *entries, ZetSizeT i,
                            const ZetString *focusId, typename K::List *results) {
        ZetCsConfDataParserItemType infoType = ZetCsConfDataParserItemType_Other;
        const ZetString *altId, *id, *name, *type, *control, *source, *status, *uri;
        // The text pointers have no value until ListGet has filled them, so a failed read must
        // return before they are used.
        if (!K::ListGet(entries, i, &infoType, &altId, &id, &name, &type, &control, &source, &status, &uri))
            return Outcome::Unknown;
        switch (infoType) {
        // The participantUri check is skipped by passing null; the focusId check in Owned still
        // applies.
        case ZetCsConfDataParserItemType_Remove:
            return CsConfDataCameraDataRemove<K>(table, altId, id, nullptr, focusId, results) ? Outcome::Done
                                                                                              : Outcome::RemoveFailed;
        // The uri of the entry is not handed on, because Change would treat it as the requester's
        // identity and check it against the device.
        case ZetCsConfDataParserItemType_Change:
            return Change<K>(table, altId, id, name, type, control, source, status, nullptr, focusId, results)
                       ? Outcome::Done
                       : Outcome::ChangeFailed;
        // Here the uri is passed, since it becomes the participantUri of the new device and is
        // required by Add.
        case ZetCsConfDataParserItemType_Add:
            return Add<K>(table, altId, id, name, type, control, source, status, uri, focusId, results)
                       ? Outcome::Done
                       : Outcome::AddFailed;
        // An entry of another type leaves the table and the results untouched.
        default:
            return Outcome::Unknown;
        }
    }
};

// Builds the three indexes and, when one fails, destructs the earlier ones in reverse order. After
// false there is nothing for TableDestruct to do, and it must not be called.
bool TableConstruct(ZetCsConfDataCameraTable *t, ZetAllocator *allocator) {
    t->allocator = allocator;
    if (!IndexConstruct(&t->keyIndex, allocator))
        return false;
    if (!IndexConstruct(&t->participantIndex, allocator)) {
        ZetUnordered_ZetString__ZetVoidPtrDestruct(&t->keyIndex);
        return false;
    }
    if (!IndexConstruct(&t->focusIndex, allocator)) {
        ZetUnordered_ZetString__ZetVoidPtrDestruct(&t->participantIndex);
        ZetUnordered_ZetString__ZetVoidPtrDestruct(&t->keyIndex);
        return false;
    }
    return true;
}

// Frees only the indexes. The records must be gone already, because the indexes are the table's
// only way to reach them.
void TableDestruct(ZetCsConfDataCameraTable *t) {
    ZetUnordered_ZetString__ZetVoidPtrDestruct(&t->focusIndex);
    ZetUnordered_ZetString__ZetVoidPtrDestruct(&t->participantIndex);
    ZetUnordered_ZetString__ZetVoidPtrDestruct(&t->keyIndex);
}

} // namespace

// Store-internal construction and emptying, used by ZetCsConfData.cpp.
bool ZetCsConfDataCameraTableConstruct(ZetCsConfDataCameraTable *table, ZetAllocator *allocator) {
    return TableConstruct(table, allocator);
}
void ZetCsConfDataCameraTableDestruct(ZetCsConfDataCameraTable *table) {
    // Emptying comes first, while the indexes can still lead to the records.
    EmptyTable<CameraKind>(table);
    TableDestruct(table);
}
bool ZetCsConfDataRecorderTableConstruct(ZetCsConfDataRecorderTable *table, ZetAllocator *allocator) {
    // The counters start at zero here whether or not the caller has cleared the storage.
    ResetCounts(table);
    return TableConstruct(&table->devices, allocator);
}
void ZetCsConfDataRecorderTableDestruct(ZetCsConfDataRecorderTable *table) {
    // The recorder kind matters: the records were allocated with the recorder's size and have to
    // be freed with it.
    EmptyTable<RecorderKind>(table);
    TableDestruct(&table->devices);
}

uint32_t ZetCsConfDataRecorderStatusParse(const ZetString *status) {
    // No two keywords begin with the same letter, so even a single letter is unambiguous and the
    // order of the rows does not matter. Upper and lower case differ: "recording" matches nothing.
    static constexpr struct {
        const char *word;
        uint32_t flag;
    } kWords[] = {{"Error", ZET_CS_CONF_DATA_RECORDER_ERROR},
                  {"Recording", ZET_CS_CONF_DATA_RECORDER_RECORDING},
                  {"WebCasting", ZET_CS_CONF_DATA_RECORDER_WEBCASTING},
                  {"Paused", ZET_CS_CONF_DATA_RECORDER_PAUSED}};
    // Null gives no flags, and so does an empty text, for which the loop below does not run.
    if (status == nullptr)
        return 0;
    uint32_t flags = 0;
    const char *p = ZetStringCStr(status);
    const char *end = p + ZetStringLength(status);
    while (p < end) {
        // Leading, trailing and repeated spaces are skipped here. Every word below therefore has
        // at least one character; an empty one would match the first keyword.
        if (*p == ' ') {
            ++p;
            continue;
        }
        const char *w = p;
        while (p < end && *p != ' ')
            ++p;
        const size_t length = size_t(p - w);
        // Stays in force when no keyword matches. It leaves the four low bits free, so known words
        // beside an unknown one can still be read: "Foo Rec" gives 0xFFFFFFF0 | 0x2 = 0xFFFFFFF2.
        uint32_t flag = ZET_CS_CONF_DATA_RECORDER_UNKNOWN;
        for (const auto &k : kWords) {
            // The text matches when it is a beginning of the keyword. The length test rejects
            // longer words: "Recordings" has 10 characters against 9. The comparison is limited to
            // length because the word ends at a space and not at a terminator.
            if (length <= strlen(k.word) && strncmp(w, k.word, length) == 0) {
                flag = k.flag;
                break;
            }
        }
        // The flags of all words are joined, so "Rec Paused" gives 0x2 | 0x8 = 0xA.
        flags |= flag;
    }
    return flags;
}

ZetBool ZetCsConfDataCameraDataRecvdNotify(ZetCsConfDataCameraTable *table, const ZetCsConfDataParserMessage *message,
                                           const ZetString *focusId, ZetCsConfDataParserMessage *resultMessage,
                                           ZetBool *changed) {
    // The shared update procedure gets the camera's Empty, Clear and Dispatch through this type,
    // along with the list functions it inherits from CameraKind.
    return RecvdNotify<CsConfDataCameraDataNotify<CameraKind>>(table, message, focusId, resultMessage, changed);
}
ZetBool ZetCsConfDataCameraDataAddWithResultList(ZetCsConfDataCameraTable *table, const ZetString *altId,
                                                 const ZetString *cameraId, const ZetString *name,
                                                 const ZetString *type, const ZetString *control,
                                                 const ZetString *source, const ZetString *status,
                                                 const ZetString *participantUri, const ZetString *focusId,
                                                 ZetCsConfDataCameraList *resultList) {
    return Add<CameraKind>(table, altId, cameraId, name, type, control, source, status, participantUri, focusId,
                           resultList);
}
// Unlike the Notify path, a direct caller can name the requesting participant here, and a device
// of another participant is then refused.
ZetBool ZetCsConfDataCameraDataRemoveWithResultList(ZetCsConfDataCameraTable *table, const ZetString *altId,
                                                    const ZetString *cameraId, const ZetString *participantUri,
                                                    const ZetString *focusId, ZetCsConfDataCameraList *resultList) {
    return CsConfDataCameraDataRemove<CameraKind>(table, altId, cameraId, participantUri, focusId, resultList);
}
ZetBool ZetCsConfDataCameraDataChangeWithResultList(ZetCsConfDataCameraTable *table, const ZetString *altId,
                                                    const ZetString *cameraId, const ZetString *name,
                                                    const ZetString *type, const ZetString *control,
                                                    const ZetString *source, const ZetString *status,
                                                    const ZetString *participantUri, const ZetString *focusId,
                                                    ZetCsConfDataCameraList *resultList) {
    return Change<CameraKind>(table, altId, cameraId, name, type, control, source, status, participantUri, focusId,
                              resultList);
}
ZetBool ZetCsConfDataCameraDataClearWithResultList(ZetCsConfDataCameraTable *table, const ZetString *participantUri,
                                                   const ZetString *focusId, ZetCsConfDataCameraList *resultList) {
    return Clear<CameraKind>(table, participantUri, focusId, resultList);
}
ZetSizeT ZetCsConfDataCameraDataGetList(const ZetCsConfDataCameraTable *table, ZetCsConfDataCameraList *list) {
    return GetList<CameraKind>(table, list);
}

ZetBool ZetCsConfDataRecorderDataRecvdNotify(ZetCsConfDataRecorderTable *table,
                                             const ZetCsConfDataParserMessage *message, const ZetString *focusId,
                                             ZetCsConfDataParserMessage *resultMessage, ZetBool *changed) {
    // The same procedure as for cameras. The recorder counters follow along because Insert, Detach
    // and StatusChanged adjust them in each operation.
    return RecvdNotify<CsConfDataCameraDataNotify<RecorderKind>>(table, message, focusId, resultMessage, changed);
}
// The recorderId takes the place of the camera id, both in the key and in device.cameraId.
ZetBool ZetCsConfDataRecorderDataAddWithResultList(ZetCsConfDataRecorderTable *table, const ZetString *altId,
                                                   const ZetString *recorderId, const ZetString *name,
                                                   const ZetString *type, const ZetString *control,
                                                   const ZetString *source, const ZetString *status,
                                                   const ZetString *participantUri, const ZetString *focusId,
                                                   ZetCsConfDataRecorderList *resultList) {
    return Add<RecorderKind>(table, altId, recorderId, name, type, control, source, status, participantUri, focusId,
                             resultList);
}
ZetBool ZetCsConfDataRecorderDataRemoveWithResultList(ZetCsConfDataRecorderTable *table, const ZetString *altId,
                                                      const ZetString *recorderId, const ZetString *participantUri,
                                                      const ZetString *focusId, ZetCsConfDataRecorderList *resultList) {
    return CsConfDataCameraDataRemove<RecorderKind>(table, altId, recorderId, participantUri, focusId, resultList);
}
// A status given here also replaces the recorder's flags and moves the two counters; without one
// they stay as they are.
ZetBool ZetCsConfDataRecorderDataChangeWithResultList(ZetCsConfDataRecorderTable *table, const ZetString *altId,
                                                      const ZetString *recorderId, const ZetString *name,
                                                      const ZetString *type, const ZetString *control,
                                                      const ZetString *source, const ZetString *status,
                                                      const ZetString *participantUri, const ZetString *focusId,
                                                      ZetCsConfDataRecorderList *resultList) {
    return Change<RecorderKind>(table, altId, recorderId, name, type, control, source, status, participantUri,
                                focusId, resultList);
}
ZetBool ZetCsConfDataRecorderDataClearWithResultList(ZetCsConfDataRecorderTable *table,
                                                     const ZetString *participantUri, const ZetString *focusId,
                                                     ZetCsConfDataRecorderList *resultList) {
    return Clear<RecorderKind>(table, participantUri, focusId, resultList);
}
ZetSizeT ZetCsConfDataRecorderDataGetList(const ZetCsConfDataRecorderTable *table, ZetCsConfDataRecorderList *list) {
    return GetList<RecorderKind>(table, list);
}
