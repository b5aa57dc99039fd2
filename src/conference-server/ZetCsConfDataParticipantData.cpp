// The participant table: unique altId, endpointId and (for participants reported
// without focus) participantUri, and a focus index of the indirect participants.
#include "conference-server/ZetCsConfDataInternal.h"

using namespace ZetCsConfDataStore;

namespace {

using CsConfDataParticipantDataTable = ZetCsConfDataParticipantTable;
using CsConfDataParticipantDataRecord = ZetCsConfDataParticipant;

// Releases the five texts and the record's memory, but touches no index. A record still linked
// must go through CsConfDataParticipantDataDetach first, or its nodes would keep a released
// pointer; only the emptying of the whole table does it the other way round and clears the indexes
// afterwards.
void Destroy(CsConfDataParticipantDataTable *table, CsConfDataParticipantDataRecord *p) {
    for (ZetString *s : {&p->altId, &p->endpointId, &p->participantUri, &p->userId, &p->focusId})
        ZetStringDestruct(s);
    ZetAllocatorDeallocate(table->allocator, p, sizeof *p);
}

// Makes a record that belongs to no table yet: the texts are copied with the table's allocator,
// while the numbers and flags stay zero for the caller to set. Null means nothing is left
// allocated. The record goes to CsConfDataParticipantDataInsert next, or to Destroy.
CsConfDataParticipantDataRecord *CsConfDataParticipantDataBuild(CsConfDataParticipantDataTable *table,
                                                                const ZetString *altId, const ZetString *endpointId,
                                                                const ZetString *userId,
                                                                const ZetString *participantUri,
                                                                const ZetString *focusId) {
    auto *p = static_cast<CsConfDataParticipantDataRecord *>(
        ZetAllocatorAllocate(table->allocator, sizeof(CsConfDataParticipantDataRecord)));
    if (p == nullptr)
        return nullptr;
    *p = {};
    // The two arrays run in parallel, so a text added to one needs its partner at the same
    // position in the other, the new count in the loop and a place in Destroy.
    ZetString *members[] = {&p->altId, &p->endpointId, &p->userId, &p->participantUri, &p->focusId};
    const ZetString *texts[] = {altId, endpointId, userId, participantUri, focusId};
    for (size_t i = 0; i < 5; ++i) {
        if (!CopyText(members[i], texts[i], table->allocator)) {
            // Only the copies made before the failing one are undone. If userId fails (i = 2),
            // altId and endpointId are destructed and members[2] is left alone.
            for (size_t j = 0; j < i; ++j)
                ZetStringDestruct(members[j]);
            ZetAllocatorDeallocate(table->allocator, p, sizeof *p);
            return nullptr;
        }
    }
    return p;
}

// Links a record into three indexes or into none: altId, endpointId, and then either the focus or
// the participant URI. A failed step takes back the earlier ones, so on false the caller still
// owns an unlinked record. Only a clash on altId is reported through conflict; a taken endpointId
// or URI gives false with conflict null, which the caller treats as a refusal rather than a
// replacement.
bool CsConfDataParticipantDataInsert(CsConfDataParticipantDataTable *t, CsConfDataParticipantDataRecord *p,
                                     CsConfDataParticipantDataRecord **conflict) {
    *conflict = nullptr;
    void *holder = nullptr;
    p->keyNode = IndexInsertUnique(&t->keyIndex, &p->altId, p, &holder);
    if (p->keyNode == nullptr) {
        *conflict = static_cast<CsConfDataParticipantDataRecord *>(holder);
        return false;
    }
    p->endpointNode = IndexInsertUnique(&t->endpointIndex, &p->endpointId, p, &holder);
    if (p->endpointNode == nullptr) {
        IndexErase(&t->keyIndex, &p->keyNode);
        return false;
    }
    // A record has one side node. With a focusId it joins the focus index, where many may share a
    // key and its participant URI is not checked for uniqueness; without one, its URI must be
    // unique among the other records without focus.
    p->sideNode = !Empty(&p->focusId) ? IndexInsertMulti(&t->focusIndex, &p->focusId, p)
                                      : IndexInsertUnique(&t->participantIndex, &p->participantUri, p, &holder);
    if (p->sideNode == nullptr) {
        IndexErase(&t->endpointIndex, &p->endpointNode);
        IndexErase(&t->keyIndex, &p->keyNode);
        return false;
    }
    // Set last, so that a non-null table means that all three nodes are in place. Detach relies on
    // this.
    p->table = t;
    return true;
}

// Unlinks a record without releasing it, which lets a replaced participant be put back later. A
// record in no table counts as done, one of another table is refused. Afterwards the caller owns
// the record and must restore or destroy it.
bool CsConfDataParticipantDataDetach(CsConfDataParticipantDataTable *t, CsConfDataParticipantDataRecord *p) {
    if (p->table == nullptr)
        return true;
    if (p->table != t)
        return false;
    IndexErase(&t->keyIndex, &p->keyNode);
    IndexErase(&t->endpointIndex, &p->endpointNode);
    // The emptiness of focusId picks the same index that Insert chose, so focusId must not be
    // altered while the record is linked; otherwise the node would be erased from the wrong index.
    IndexErase(Empty(&p->focusId) ? &t->participantIndex : &t->focusIndex, &p->sideNode);
    p->table = nullptr;
    return true;
}

// Puts back a participant that a failed add had detached; a null old means there was none. The new
// record with the same altId must be out of the key index by then, or this insert would clash with
// it. If old can't be linked again it is destroyed, and its loss is logged.
void CsConfDataParticipantDataRestore(CsConfDataParticipantDataTable *table, CsConfDataParticipantDataRecord *old,
                                      const ZetString *altId) {
    CsConfDataParticipantDataRecord *conflict = nullptr;
    if (old == nullptr || CsConfDataParticipantDataInsert(table, old, &conflict))
        return;
    CONF_DATA_LOG(ERROR,
                  "ZetCsConfDataParticipantDataAddWithResultList: Error undoing replaced participant: %s, old "
                  "participant lost.",
                  Text(altId));
    Destroy(table, old);
}

// A Remove entry carries the altId alone; the nulls leave out the optional elements.
bool RecordRemove(ZetCsConfDataParticipantList *list, const ZetString *altId) {
    return ZetCsConfDataMessageParticipantListAdd(list, ZetCsConfDataParserItemType_Remove, altId, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) !=
           ZET_FALSE;
}

// Drops the last entry, so it is only right directly after a successful append, before anything
// else is added to the list.
void CsConfDataParticipantDataTakeBack(ZetCsConfDataParticipantList *list) {
    ZetCsConfDataMessageParticipantListRemove(list, ZetCsConfDataMessageParticipantListGetSize(list) - 1);
}

// Walks the key index because each linked record has exactly one node there, so each is destroyed
// once. The other indexes would miss some records or need combining.
void CsConfDataParticipantDataEmptyTable(CsConfDataParticipantDataTable *t) {
    for (Node *n = ZetUnordered_ZetString__ZetVoidPtrBegin(&t->keyIndex);
         n != ZetUnordered_ZetString__ZetVoidPtrEnd(&t->keyIndex); n = n->next)
        Destroy(t, static_cast<CsConfDataParticipantDataRecord *>(n->value.second));
    // Until these clears are through, the nodes still hold pointers to released records, so no
    // lookup may come between the loop and this point.
    for (Index *index : {&t->keyIndex, &t->endpointIndex, &t->participantIndex, &t->focusIndex})
        ZetUnordered_ZetString__ZetVoidPtrClear(index);
}

// Adapts the participant functions to the shape RecvdNotify expects as a template argument: list
// handling, emptying, clearing by focus and the handling of one received entry. It holds no state;
// the table and the lists are passed in on each call.
struct ParticipantKind {
    using Table = ZetCsConfDataParticipantTable;
    using List = ZetCsConfDataParticipantList;
    static constexpr const char *kName = "Participant";
    static constexpr const char *kLower = "participant";
    static constexpr auto TableFull = ZetCsConfDataMessageGetParticipantTableFull;
    static constexpr auto GetTable = ZetCsConfDataMessageGetParticipantTable;
    static constexpr auto AddTable = ZetCsConfDataMessageAddParticipantTable;
    static constexpr auto Size = ZetCsConfDataMessageParticipantListGetSize;
    static void ListConstruct(List *l, ZetAllocator *a) {
        ZetVector_ZetCsConfDataParserParticipantTypeConstructDefault(l, a);
    }
    static void ListDestruct(List *l) { ZetVector_ZetCsConfDataParserParticipantTypeDestruct(l); }
    // Inside this struct the name hides the Empty that tests a text, so an unqualified call here
    // with a ZetString would not compile.
    static void Empty(Table *table) { CsConfDataParticipantDataEmptyTable(table); }
    // The null participant URI limits the clearing to the participants recorded under focusId;
    // those reported without focus stay.
    static void Clear(Table *table, const ZetString *focusId, List *results) {
        ZetCsConfDataParticipantDataClearWithResultList(table, nullptr, focusId, results);
    }
    // Applies entry i of a received table and adds what changed to results. The pointers point
    // into the entry or to constants, and are null for absent elements. An Add entry without a Job
    // element therefore reaches the add function with a null job and ends as AddFailed, while in a
    // Change entry the same null means that the job stays as it is.
    static Outcome Dispatch(Table *table, const List *entries, ZetSizeT i, const ZetString *focusId, List *results) {
        ZetCsConfDataParserItemType infoType = ZetCsConfDataParserItemType_Other;
        const ZetString *altId, *endpointId, *userId, *uri;
        const uint32_t *clientType, *clearance, *job;
        const ZetBool *video, *audio, *share;
        if (!ZetCsConfDataMessageParticipantListGet(entries, i, &infoType, &altId, &endpointId, &userId, &clientType,
                                                    &clearance, &job, &video, &audio, &share, &uri))
            return Outcome::Unknown;
        switch (infoType) {
        case ZetCsConfDataParserItemType_Remove:
            return ZetCsConfDataParticipantDataRemoveWithResultList(table, altId, focusId, ZET_FALSE, results)
                       ? Outcome::Done
                       : Outcome::RemoveFailed;
        case ZetCsConfDataParserItemType_Change:
            // The null stands for the participant URI, so a URI in a Change entry is neither
            // compared nor stored. The sender is matched by focusId alone.
            return ZetCsConfDataParticipantDataChangeWithResultList(table, altId, clearance, job, video, audio, share,
                                                                    nullptr, focusId, ZET_FALSE, results)
                       ? Outcome::Done
                       : Outcome::ChangeFailed;
        case ZetCsConfDataParserItemType_Add:
            return ZetCsConfDataParticipantDataAddWithResultList(table, altId, endpointId, userId, clientType,
                                                                 clearance, job, video, audio, share, uri, focusId,
                                                                 results)
                       ? Outcome::Done
                       : Outcome::AddFailed;
        default:
            return Outcome::Unknown;
        }
    }
};

} // namespace

// Builds the four indexes in order. On false none of them remains constructed, so the table must
// not be passed to ZetCsConfDataParticipantTableDestruct then.
bool ZetCsConfDataParticipantTableConstruct(ZetCsConfDataParticipantTable *t, ZetAllocator *allocator) {
    t->allocator = allocator;
    Index *indexes[] = {&t->keyIndex, &t->endpointIndex, &t->participantIndex, &t->focusIndex};
    for (size_t i = 0; i < 4; ++i) {
        if (!IndexConstruct(indexes[i], allocator)) {
            // The decrement comes before the body, so the failed index is skipped: a failure at i
            // = 2 destructs indexes 1 and 0.
            while (i-- > 0)
                ZetUnordered_ZetString__ZetVoidPtrDestruct(indexes[i]);
            return false;
        }
    }
    return true;
}

// The records go first, since they are found through the key index and released with the table's
// allocator; then the indexes go in reverse order of construction.
void ZetCsConfDataParticipantTableDestruct(ZetCsConfDataParticipantTable *t) {
    CsConfDataParticipantDataEmptyTable(t);
    for (Index *index : {&t->focusIndex, &t->participantIndex, &t->endpointIndex, &t->keyIndex})
        ZetUnordered_ZetString__ZetVoidPtrDestruct(index);
}

ZetBool ZetCsConfDataParticipantDataRecvdNotify(ZetCsConfDataParticipantTable *table,
                                                const ZetCsConfDataParserMessage *message, const ZetString *focusId,
                                                ZetCsConfDataParserMessage *resultMessage, ZetBool *changed) {
    return RecvdNotify<ParticipantKind>(table, message, focusId, resultMessage, changed);
}

// Adds a participant, or replaces the one with the same altId, and appends one Add entry to
// resultList. The order is build, link, record, and only then release the replaced record, so that
// a failure up to the result entry can be undone. On failure the table is as before, unless the
// old record can't be linked again. A null userId or focusId is not refused; a participant without
// focusId is a direct one.
ZetBool ZetCsConfDataParticipantDataAddWithResultList(ZetCsConfDataParticipantTable *table, const ZetString *altId,
                                                      const ZetString *endpointId, const ZetString *userId,
                                                      const uint32_t *clientType, const uint32_t *clearance,
                                                      const uint32_t *job, const ZetBool *videoBlocked,
                                                      const ZetBool *audioBlocked, const ZetBool *shareBlocked,
                                                      const ZetString *participantUri, const ZetString *focusId,
                                                      ZetCsConfDataParticipantList *resultList) {
    if (table == nullptr || altId == nullptr || endpointId == nullptr || participantUri == nullptr ||
        clientType == nullptr || clearance == nullptr || job == nullptr || videoBlocked == nullptr ||
        audioBlocked == nullptr || shareBlocked == nullptr || resultList == nullptr)
        return ZET_FALSE;
    CsConfDataParticipantDataRecord *p =
        CsConfDataParticipantDataBuild(table, altId, endpointId, userId, participantUri, focusId);
    if (p == nullptr) {
        CONF_DATA_LOG(ERROR, "ZetCsConfDataParticipantDataAddWithResultList: Error creating participant object for: %s.",
                      Text(altId));
        return ZET_FALSE;
    }
    p->clientType = *clientType;
    p->clearance = *clearance;
    p->job = *job;
    // Any nonzero value is stored as ZET_TRUE, so the flags hold one of two values.
    p->videoBlocked = *videoBlocked ? ZET_TRUE : ZET_FALSE;
    p->audioBlocked = *audioBlocked ? ZET_TRUE : ZET_FALSE;
    p->shareBlocked = *shareBlocked ? ZET_TRUE : ZET_FALSE;
    CsConfDataParticipantDataRecord *old = nullptr;
    if (!CsConfDataParticipantDataInsert(table, p, &old)) {
        // No altId clash, so there is nothing to replace: the endpointId or the URI is taken, or
        // linking failed. With E1 held by participant A, adding B with E1 ends here and A stays
        // untouched.
        if (old == nullptr) {
            CONF_DATA_LOG(ERROR, "ZetCsConfDataParticipantDataAddWithResultList: Error adding participant: %s.",
                          Text(altId));
            Destroy(table, p);
            return ZET_FALSE;
        }
        CONF_DATA_LOG(INFO, "ZetCsConfDataParticipantDataAddWithResultList: Participant already exists, replacing: %s.",
                      Text(altId));
        // The old record is only unlinked, not destroyed, because it is still needed if a later
        // step fails.
        if (!CsConfDataParticipantDataDetach(table, old)) {
            CONF_DATA_LOG(ERROR,
                          "ZetCsConfDataParticipantDataAddWithResultList: Error removing conflicting participant from "
                          "table: %s",
                          Text(altId));
            Destroy(table, p);
            return ZET_FALSE;
        }
        CsConfDataParticipantDataRecord *again = nullptr;
        // The altId is free now, but the other keys were not tested on the first try, which
        // stopped at the altId. Take A with endpoint E1 and B with E2: adding A again with E2
        // first clashes on the altId, then fails here on B's endpoint, and the old A is put back.
        if (!CsConfDataParticipantDataInsert(table, p, &again)) {
            CONF_DATA_LOG(ERROR,
                          "ZetCsConfDataParticipantDataAddWithResultList: Error replacing participant: %s,, restoring "
                          "old info",
                          Text(altId));
            // The failed insert left p in no index, so old can be linked again before p is
            // destroyed.
            CsConfDataParticipantDataRestore(table, old, altId);
            Destroy(table, p);
            return ZET_FALSE;
        }
    }
    // The entry is written from the stored copies, so it shows the state now held. A replacement
    // also yields just this Add entry, with no Remove for the old record.
    if (!ZetCsConfDataMessageParticipantListAdd(resultList, ZetCsConfDataParserItemType_Add, &p->altId,
                                                &p->endpointId, &p->userId, &p->clientType, &p->clearance, &p->job,
                                                &p->videoBlocked, &p->audioBlocked, &p->shareBlocked,
                                                &p->participantUri)) {
        CONF_DATA_LOG(ERROR, "ZetCsConfDataParticipantDataAddWithResultList: Error adding participant to result list: %s",
                      Text(altId));
        // The new record must leave the indexes before the old one returns, as both have the same
        // altId.
        if (CsConfDataParticipantDataDetach(table, p))
            Destroy(table, p);
        else
            CONF_DATA_LOG(ERROR, "ZetCsConfDataParticipantDataAddWithResultList: Error undoing participant add: %s",
                          Text(altId));
        CsConfDataParticipantDataRestore(table, old, altId);
        return ZET_FALSE;
    }
    // The last step that can fail has passed, so the replaced record is no longer needed.
    if (old != nullptr)
        Destroy(table, old);
    CONF_DATA_LOG(DEBUG, "ZetCsConfDataParticipantDataAddWithResultList: Participant added: %s, %s, %s, %s, %s, %s, %d, "
                         "%d, %d, %s",
                  Text(altId), ZetStringCStr(&p->endpointId), ZetStringCStr(&p->userId),
                  ZetCsConfDataClientTypeToString(p->clientType), ZetCsConfDataClearanceToString(p->clearance),
                  ZetCsConfDataJobToString(p->job), p->videoBlocked ? 1 : 0, p->audioBlocked ? 1 : 0,
                  p->shareBlocked ? 1 : 0, ZetStringCStr(&p->participantUri));
    return ZET_TRUE;
}

// Removes one participant and appends a Remove entry. An altId that isn't in the table counts as
// success, with nothing added to resultList, so a repeated request is harmless. altId must not
// point into the stored record, because it is still logged after that record is released.
ZetBool ZetCsConfDataParticipantDataRemoveWithResultList(ZetCsConfDataParticipantTable *table, const ZetString *altId,
                                                         const ZetString *focusId, ZetBool directOnly,
                                                         ZetCsConfDataParticipantList *resultList) {
    if (table == nullptr || resultList == nullptr)
        return ZET_FALSE;
    if (altId == nullptr) {
        CONF_DATA_LOG(ERROR,
                      "ConfDataParticipantDataRemoveWithResultList: Participant can not be removed due to invalid "
                      "information.");
        return ZET_FALSE;
    }
    auto *p = static_cast<CsConfDataParticipantDataRecord *>(IndexFind(&table->keyIndex, altId));
    if (p == nullptr) {
        CONF_DATA_LOG(DEBUG, "ConfDataParticipantDataRemoveWithResultList: Participant already doesn't exist: %s.",
                      Text(altId));
        return ZET_TRUE;
    }
    // A given focusId must be the one the participant was stored with. A null one skips this test
    // and leaves the decision to directOnly.
    if (focusId != nullptr && !Same(focusId, &p->focusId)) {
        CONF_DATA_LOG(WARNING,
                      "ConfDataParticipantDataRemoveWithResultList: Participant remove request from wrong focusId: %s.",
                      Text(altId));
        return ZET_FALSE;
    }
    // directOnly counts only without a focusId. For a participant stored under focus F1, a null
    // focusId is refused with directOnly and accepted without it, while F1 itself passes either
    // way.
    if (focusId == nullptr && directOnly && !Empty(&p->focusId)) {
        CONF_DATA_LOG(WARNING,
                      "ConfDataParticipantDataRemoveWithResultList: Participant remove request for indrect "
                      "participant: %s.",
                      Text(altId));
        return ZET_FALSE;
    }
    // Recorded before the unlinking, because an appended entry is easily taken back, whereas
    // linking the record again could fail.
    if (!RecordRemove(resultList, altId)) {
        CONF_DATA_LOG(ERROR,
                      "ConfDataParticipantDataRemoveWithResultList: Error adding participant remove to result list: %s",
                      Text(altId));
        return ZET_FALSE;
    }
    if (!CsConfDataParticipantDataDetach(table, p)) {
        CONF_DATA_LOG(ERROR, "ConfDataParticipantDataRemoveWithResultList: Error removing participant: %s",
                      Text(altId));
        CsConfDataParticipantDataTakeBack(resultList);
        return ZET_FALSE;
    }
    Destroy(table, p);
    CONF_DATA_LOG(DEBUG, "ConfDataParticipantDataRemoveWithResultList: Participant removed: %s", Text(altId));
    return ZET_TRUE;
}

// Changes clearance, job and the three flags of one participant; a null value leaves its member as
// it is. Unlike a removal, an unknown altId is a failure here. None of the keys can be changed
// this way, so the indexes need no update.
ZetBool ZetCsConfDataParticipantDataChangeWithResultList(ZetCsConfDataParticipantTable *table, const ZetString *altId,
                                                         const uint32_t *clearance, const uint32_t *job,
                                                         const ZetBool *videoBlocked, const ZetBool *audioBlocked,
                                                         const ZetBool *shareBlocked, const ZetString *participantUri,
                                                         const ZetString *focusId, ZetBool directOnly,
                                                         ZetCsConfDataParticipantList *resultList) {
    if (table == nullptr || resultList == nullptr)
        return ZET_FALSE;
    if (altId == nullptr) {
        CONF_DATA_LOG(ERROR,
                      "ConfDataParticipantDataChangeWithResultList: Participant info can not be changed due to invalid "
                      "information.");
        return ZET_FALSE;
    }
    auto *p = static_cast<CsConfDataParticipantDataRecord *>(IndexFind(&table->keyIndex, altId));
    if (p == nullptr) {
        CONF_DATA_LOG(DEBUG,
                      "ConfDataParticipantDataChangeWithResultList: Participant info can not be changed because it "
                      "doesn't exist: %s.",
                      Text(altId));
        return ZET_FALSE;
    }
    // participantUri only checks who is asking; it is compared with the stored one and never
    // written.
    if (participantUri != nullptr && !Same(participantUri, &p->participantUri)) {
        CONF_DATA_LOG(WARNING,
                      "ConfDataParticipantDataChangeWithResultList: Participant change request from wrong "
                      "participantUri: %s.",
                      Text(altId));
        return ZET_FALSE;
    }
    if (focusId != nullptr && !Same(focusId, &p->focusId)) {
        CONF_DATA_LOG(WARNING,
                      "ConfDataParticipantDataChangeWithResultList: Participant change request from wrong focusId: %s.",
                      Text(altId));
        return ZET_FALSE;
    }
    if (focusId == nullptr && directOnly && !Empty(&p->focusId)) {
        CONF_DATA_LOG(WARNING,
                      "ConfDataParticipantDataChangeWithResultList: Participant change request for indrect "
                      "participant: %s.",
                      Text(altId));
        return ZET_FALSE;
    }
    // Appended before the record is touched, so a failure here leaves the participant unchanged,
    // and nothing after it can fail. Only the given values appear in the entry; if all five are
    // null, it holds just the altId and the call still succeeds.
    if (!ZetCsConfDataMessageParticipantListAdd(resultList, ZetCsConfDataParserItemType_Change, altId, nullptr, nullptr,
                                                nullptr, clearance, job, videoBlocked, audioBlocked, shareBlocked,
                                                nullptr)) {
        CONF_DATA_LOG(ERROR, "ConfDataParticipantDataChangeWithResultList: Error adding participant to result list: %s",
                      Text(altId));
        return ZET_FALSE;
    }
    if (clearance != nullptr) {
        p->clearance = *clearance;
        CONF_DATA_LOG(DEBUG, "ConfDataParticipantDataChangeWithResultList: Clearance updated: %s - %s", Text(altId),
                      ZetCsConfDataClearanceToString(p->clearance));
    }
    if (job != nullptr) {
        p->job = *job;
        CONF_DATA_LOG(DEBUG, "ConfDataParticipantDataChangeWithResultList: Job updated: %s - %s", Text(altId),
                      ZetCsConfDataJobToString(p->job));
    }
    // Pairs each optional input with the member it updates and its name in the log, so that the
    // three flags share one loop.
    struct Flag {
        const char *what;
        const ZetBool *value;
        ZetBool *member;
    };
    for (const Flag &f : {Flag{"videoBlocked", videoBlocked, &p->videoBlocked},
                          Flag{"audioBlocked", audioBlocked, &p->audioBlocked},
                          Flag{"shareBlocked", shareBlocked, &p->shareBlocked}}) {
        if (f.value == nullptr)
            continue;
        *f.member = *f.value ? ZET_TRUE : ZET_FALSE;
        CONF_DATA_LOG(DEBUG, "ConfDataParticipantDataChangeWithResultList: Participant %s updated: %s - %d", f.what,
                      Text(altId), *f.member ? 1 : 0);
    }
    return ZET_TRUE;
}

// Removes the direct participant with participantUri and all indirect ones under focusId, with a
// Remove entry for each. Either key may be null and then selects nothing; with both null the call
// succeeds without effect. As a record sits in just one of the two indexes, none is collected
// twice.
ZetBool ZetCsConfDataParticipantDataClearWithResultList(ZetCsConfDataParticipantTable *table,
                                                        const ZetString *participantUri, const ZetString *focusId,
                                                        ZetCsConfDataParticipantList *resultList) {
    if (table == nullptr || resultList == nullptr)
        return ZET_FALSE;
    ZetList_ZetVoidPtr aside;
    ZetList_ZetVoidPtrConstructDefault(&aside, table->allocator);
    if (participantUri != nullptr)
        IndexCollect(&table->participantIndex, participantUri, &aside);
    if (focusId != nullptr)
        IndexCollect(&table->focusIndex, focusId, &aside);
    // Runs over the collected list rather than the index, because unlinking erases nodes from the
    // very index the records were found in.
    ForEach(&aside, [&](void *r) {
        CsConfDataParticipantDataDetach(table, static_cast<CsConfDataParticipantDataRecord *>(r));
    });
    ForEach(&aside, [&](void *r) {
        auto *p = static_cast<CsConfDataParticipantDataRecord *>(r);
        // A failed entry is logged, but the participant is removed all the same and the loop goes
        // on, so ZET_TRUE does not promise an entry in resultList for each removal.
        if (!RecordRemove(resultList, &p->altId))
            CONF_DATA_LOG(ERROR,
                          "ConfDataParticipantDataClearWithResultList: Error adding participant remove to result "
                          "list: %s",
                          ZetStringCStr(&p->altId));
        CONF_DATA_LOG(DEBUG, "ConfDataParticipantDataClearWithResultList: Participant removed: %s",
                      ZetStringCStr(&p->altId));
        // Comes last in the step, since both the entry and the log line read the altId from the
        // record.
        Destroy(table, p);
    });
    ZetList_ZetVoidPtrDestruct(&aside);
    return ZET_TRUE;
}
