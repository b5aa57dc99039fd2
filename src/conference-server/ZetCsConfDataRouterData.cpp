// The router table: a unique routerId index, a focus index, the one router reported
// without focus, and per on-join rule a max-heap of set times. Heap entries know their
// position, so a router's entry leaves its heap in O(log n); an entry moves up only
// past a parent with a strictly smaller set time, so ties keep their places.
#include "Os/ZetTime.h"
#include "conference-server/ZetCsConfDataInternal.h"

using namespace ZetCsConfDataStore;

namespace {

using Table = ZetCsConfDataRouterTable;
using Record = ZetCsConfDataRouter;
using Entry = ZetCsConfDataRuleQueueEntry;
using Queue = ZetCsConfDataRuleQueue;

// Indexed by the same rule number as the queues and the router's rules, so the order here must
// follow the numbering of the on-join rules. Change uses it to name the rule in its log line.
constexpr const char *kRuleNames[ZET_CS_CONF_DATA_ON_JOIN_RULES] = {
    "VideoBlockOnJoin", "AudioBlockOnJoin", "ShareBlockOnJoin", "VideoOffOnJoin", "AudioOffOnJoin"};

// Every write to a heap slot that holds an entry goes through here, because Erase finds an entry
// by its stored position alone. A slot filled without updating that position would make a later
// Erase remove some other router's entry.
void Place(Queue *q, ZetSizeT position, Entry *e) {
    q->entries[position] = e;
    e->position = position;
}

// Moves the entry at position towards the root, shifting smaller parents down and writing the
// entry only once at the end. With set times 50, 40, 30 and a new 45 in slot 3, the parent in slot
// 1 holds 40 and moves to slot 3. The root holds 50 and stays, so 45 lands in slot 1.
void SiftUp(Queue *q, ZetSizeT position) {
    Entry *e = q->entries[position];
    while (position > 0) {
        ZetSizeT parent = (position - 1) / 2;
        if (!(q->entries[parent]->setTime < e->setTime))
            break;
        Place(q, position, q->entries[parent]);
        position = parent;
    }
    // Also needed when nothing moved, as it costs one write and keeps the slot and the stored
    // position in step.
    Place(q, position, e);
}

// The counterpart of SiftUp: the entry sinks while a child has a strictly larger set time. The
// children of slot p are 2p+1 and 2p+2, and a slot whose first child is at or past size is a leaf.
void SiftDown(Queue *q, ZetSizeT position) {
    Entry *e = q->entries[position];
    for (;;) {
        ZetSizeT child = 2 * position + 1;
        if (child >= q->size)
            break;
        // Picks the child with the larger set time, the left one on a tie. Raising the smaller
        // child would put it above a larger sibling and break the heap. The size check comes first
        // because the last parent may have one child only.
        if (child + 1 < q->size && q->entries[child]->setTime < q->entries[child + 1]->setTime)
            ++child;
        if (!(e->setTime < q->entries[child]->setTime))
            break;
        Place(q, position, q->entries[child]);
        position = child;
    }
    Place(q, position, e);
}

// Room for one more entry, so that the Push which follows cannot fail.
bool Reserve(Queue *q, ZetAllocator *allocator) {
    if (q->size < q->capacity)
        return true;
    // Capacity runs 8, 16, 32 and so on. Size and slot numbers stay the same in the grown array,
    // so the positions stored in the entries remain valid.
    ZetSizeT capacity = q->capacity != 0 ? q->capacity * 2 : 8;
    auto **grown = static_cast<Entry **>(ZetAllocatorAllocate(allocator, capacity * sizeof(Entry *)));
    // The old array is still in place here, so a failed growth leaves the queue usable as it was.
    if (grown == nullptr)
        return false;
    for (ZetSizeT i = 0; i < q->size; ++i)
        grown[i] = q->entries[i];
    // The allocator is given the byte size of the block, so this must use the old capacity and run
    // before capacity is overwritten below.
    if (q->entries != nullptr)
        ZetAllocatorDeallocate(allocator, q->entries, q->capacity * sizeof(Entry *));
    q->entries = grown;
    q->capacity = capacity;
    return true;
}

// After Reserve.
void Push(Queue *q, Entry *e) {
    // The entry starts as the last leaf, which keeps the array dense, and then rises. Nothing
    // checks the capacity here.
    Place(q, q->size++, e);
    SiftUp(q, e->position);
}

// Fills the hole with the last entry and restores the order around it. It only unlinks e; freeing
// it is left to TakeOut.
void Erase(Queue *q, Entry *e) {
    ZetSizeT position = e->position;
    Entry *last = q->entries[--q->size];
    // The removed entry was the last leaf, so shrinking size was all it took. Going on would put e
    // back into a slot beyond the end.
    if (last == e)
        return;
    Place(q, position, last);
    // The last entry may come from another branch and be larger than the parent of the hole. In
    // 90, 40, 80, 30, 20, 70, 60, erasing 30 puts 60 into slot 3 under 40, so it has to rise to
    // slot 1.
    SiftUp(q, position);
    // Starts from last->position, not position, since SiftUp may have moved the entry. At most one
    // of the two calls moves it.
    SiftDown(q, last->position);
}

// Unlinks and frees the router's entry for one rule. The entry must leave the heap before it is
// freed, and the cleared pointer makes a second call do nothing, so Detach can run this for rules
// that were never queued.
void TakeOut(Table *t, Record *r, int rule) {
    Entry *e = r->queueEntries[rule];
    if (e == nullptr)
        return;
    Erase(&t->queues[rule], e);
    ZetAllocatorDeallocate(t->allocator, e, sizeof *e);
    r->queueEntries[rule] = nullptr;
}

// What moving a router's entry to the rule's current set time needs: a new entry unless
// the indication is DC, and room for it when the router has none in that queue yet.
// Taken before anything changes, so a failed allocation leaves the queue as it was.
bool Prepare(Table *t, const Record *r, int rule, ZetCsConfDataParserOnJoinType indication, Entry **fresh) {
    *fresh = nullptr;
    // A DC rule has no set time worth ranking, so success with a null fresh tells Requeue to
    // remove the old entry and add none.
    if (indication == ZetCsConfDataParserOnJoinType_DC)
        return true;
    // A router that already has an entry here needs no extra slot: Requeue takes the old entry out
    // first, which frees the slot that its Push then fills.
    if (r->queueEntries[rule] == nullptr && !Reserve(&t->queues[rule], t->allocator))
        return false;
    *fresh = static_cast<Entry *>(ZetAllocatorAllocate(t->allocator, sizeof(Entry)));
    // A failure after Reserve has grown the array leaves only spare capacity behind; size and
    // contents are unchanged.
    return *fresh != nullptr;
}

// Takes the router's entry out and puts the prepared one in at the rule's set time.
void Requeue(Table *t, Record *r, int rule, Entry *fresh) {
    // Must come before the Push, both to free the slot Prepare counted on and to keep each router
    // at one entry per queue at most.
    TakeOut(t, r, rule);
    if (fresh == nullptr)
        return;
    *fresh = {0, r->rules[rule].setTime, r};
    // The entry carries its own copy of the set time, and the heap compares only those copies.
    // Changing a router's rule therefore cannot disturb the heap order until the entry is
    // requeued.
    Push(&t->queues[rule], fresh);
    r->queueEntries[rule] = fresh;
}

// Puts the router's entry for the rule at its set time; nothing for DC.
bool PutIn(Table *t, Record *r, int rule) {
    Entry *fresh = nullptr;
    // Reads the indication and set time already stored in the router, so the rule has to be filled
    // in before this is called.
    if (!Prepare(t, r, rule, r->rules[rule].indication, &fresh))
        return false;
    Requeue(t, r, rule, fresh);
    return true;
}

// Turns a reported age into a point on the local monotonic clock, so that rules received at
// different times can be compared. Received at 1000 with age 300, a rule counts as set at 700 and
// ranks below one received at 900 with age 50, which was set at 850.
void SetRule(ZetCsConfDataRule *rule, ZetCsConfDataParserOnJoinType indication, int64_t age, ZetTime now) {
    rule->indication = indication;
    rule->age = age < 0 ? 0 : age;
    rule->receiveTime = now < 0 ? 0 : now;
    // Both terms are clamped to zero or more, so the subtraction cannot overflow. The result may
    // be negative: received at 100 with age 400 gives -300, which still orders correctly as older.
    rule->setTime = rule->receiveTime - rule->age;
}

// Frees the strings and the record but touches no index or queue. The router must have been
// detached first, unless the whole table is being emptied around it.
void CsConfDataRouterDataDestroy(Table *table, Record *r) {
    ZetStringDestruct(&r->routerId);
    ZetStringDestruct(&r->focusId);
    ZetAllocatorDeallocate(table->allocator, r, sizeof *r);
}

// Undoes Insert, including one that stopped halfway, and leaves the record and its rules alive so
// that it can be inserted again or destroyed. The return value says whether the router is out of
// the table afterwards.
bool Detach(Table *t, Record *r) {
    if (r->table == nullptr)
        return true;
    // Belongs to another table, whose indexes and queues must not be edited through this one.
    if (r->table != t)
        return false;
    IndexErase(&t->keyIndex, &r->keyNode);
    IndexErase(&t->focusIndex, &r->focusNode);
    for (int rule = 0; rule < ZET_CS_CONF_DATA_ON_JOIN_RULES; ++rule)
        TakeOut(t, r, rule);
    if (t->routerWithoutFocus == r)
        t->routerWithoutFocus = nullptr;
    // A null table marks the router as free, which makes a repeated Detach succeed at once and
    // makes Update refuse it.
    r->table = nullptr;
    return true;
}

// Puts a filled router into the indexes and queues, or leaves the table's contents as they were.
// On false, conflict names the router holding the same routerId, which the caller may detach
// before trying again; a null conflict means that replacing would not help.
bool CsConfDataRouterDataInsert(Table *t, Record *r, Record **conflict) {
    *conflict = nullptr;
    const bool focused = !Empty(&r->focusId);
    // Checked before any index is touched. A second router without focus is refused, and it is
    // reported as a conflict only when the ids match, since only then would it be a replacement.
    if (!focused && t->routerWithoutFocus != nullptr) {
        if (Same(&t->routerWithoutFocus->routerId, &r->routerId))
            *conflict = t->routerWithoutFocus;
        return false;
    }
    void *holder = nullptr;
    // The index enforces unique ids over routers with and without focus alike, so a newcomer
    // without focus can still collide here with a router that has one.
    r->keyNode = IndexInsertUnique(&t->keyIndex, &r->routerId, r, &holder);
    if (r->keyNode == nullptr) {
        *conflict = static_cast<Record *>(holder);
        return false;
    }
    // Set before the remaining steps, because Detach returns early for a router with no table and
    // would then undo nothing.
    r->table = t;
    // Routers without focus stay out of the focus index, so Clear by focus never reaches them. The
    // first failure ends the chain, and the loop below stops as soon as ok is false.
    bool ok = !focused || (r->focusNode = IndexInsertMulti(&t->focusIndex, &r->focusId, r)) != nullptr;
    for (int rule = 0; ok && rule < ZET_CS_CONF_DATA_ON_JOIN_RULES; ++rule)
        ok = PutIn(t, r, rule);
    if (!ok) {
        Detach(t, r);
        return false;
    }
    // Claimed last, when nothing can fail any more, so a failed insert never has to give the place
    // back.
    if (!focused)
        t->routerWithoutFocus = r;
    return true;
}

// Puts a detached router back after its replacement failed. The replacement must be out of the
// table by then, or the unique id would collide. The old rules kept their set times, so the router
// is ranked by its original times and not by the moment of the restore.
void CsConfDataRouterDataRestore(Table *table, Record *old, const ZetString *routerId) {
    Record *conflict = nullptr;
    if (old == nullptr || CsConfDataRouterDataInsert(table, old, &conflict))
        return;
    CONF_DATA_LOG(ERROR, "ZetCsConfDataRouterDataAddWithResultList: Error undoing replaced router: %s, old router lost.",
                  Text(routerId));
    // The table no longer refers to this router, so it is freed here rather than leaked.
    CsConfDataRouterDataDestroy(table, old);
}

// Appends one change to the result list. Null rules give an entry in which all indications and
// ages are null pointers, as Remove and Clear need; Change passes its pairs through, so rules it
// was not given stay null.
ZetBool RecordEntry(ZetCsConfDataRouterList *list, ZetCsConfDataParserItemType infoType, const ZetString *routerId,
                    const ZetCsConfDataRulePair *rules) {
    static const ZetCsConfDataRulePair kNone[ZET_CS_CONF_DATA_ON_JOIN_RULES] = {};
    const ZetCsConfDataRulePair *r = rules != nullptr ? rules : kNone;
    return ZetCsConfDataMessageRouterListAdd(list, infoType, routerId, r[0].indication, r[0].age, r[1].indication,
                                             r[1].age, r[2].indication, r[2].age, r[3].indication, r[3].age,
                                             r[4].indication, r[4].age);
}

// Drops the last entry of the list, so it may only follow a successful RecordEntry directly, with
// nothing appended in between.
void CsConfDataRouterDataTakeBack(ZetCsConfDataRouterList *list) {
    ZetCsConfDataMessageRouterListRemove(list, ZetCsConfDataMessageRouterListGetSize(list) - 1);
}

// A given focusId must match; without one, only the router without focus is reachable.
bool FocusRefused(const Record *r, const ZetString *focusId, const char *operation, const char *request) {
    if (focusId != nullptr && !Same(focusId, &r->focusId)) {
        CONF_DATA_LOG(WARNING, "ConfDataRouterData%sWithResultList: Router %s request from wrong focusId: %s.",
                      operation, request, ZetStringCStr(&r->routerId));
        return true;
    }
    if (focusId == nullptr && !Empty(&r->focusId)) {
        CONF_DATA_LOG(WARNING, "ConfDataRouterData%sWithResultList: Router %s request with NULL focusId: %s.",
                      operation, request, ZetStringCStr(&r->routerId));
        return true;
    }
    return false;
}

// Frees routers and entries in bulk. The heaps are not repaired entry by entry, since all of them
// are emptied below, and the index nodes survive the loop so that n->next stays readable.
void CsConfDataRouterDataEmptyTable(Table *t) {
    for (Node *n = ZetUnordered_ZetString__ZetVoidPtrBegin(&t->keyIndex);
         n != ZetUnordered_ZetString__ZetVoidPtrEnd(&t->keyIndex); n = n->next) {
        auto *r = static_cast<Record *>(n->value.second);
        for (int rule = 0; rule < ZET_CS_CONF_DATA_ON_JOIN_RULES; ++rule)
            if (r->queueEntries[rule] != nullptr)
                ZetAllocatorDeallocate(t->allocator, r->queueEntries[rule], sizeof(Entry));
        CsConfDataRouterDataDestroy(t, r);
    }
    ZetUnordered_ZetString__ZetVoidPtrClear(&t->keyIndex);
    ZetUnordered_ZetString__ZetVoidPtrClear(&t->focusIndex);
    // The arrays and their capacity are kept for reuse; the table's Destruct releases them.
    for (Queue &q : t->queues)
        q.size = 0;
    t->routerWithoutFocus = nullptr;
}

ZetBool Update(Table *table, Record *router, int rule) {
    // A router that is detached or sits in another table is refused, as its entry would be queued
    // where a later Detach could not find it.
    if (table == nullptr || router == nullptr || router->table != table)
        return ZET_FALSE;
    return PutIn(table, router, rule) ? ZET_TRUE : ZET_FALSE;
}

// The router side of the shared notify handling: RecvdNotify takes this type as its template
// argument and reaches the router lists and tables through it.
struct RouterKind {
    using Table = ZetCsConfDataRouterTable;
    using List = ZetCsConfDataRouterList;
    static constexpr const char *kName = "Router";
    static constexpr const char *kLower = "router";
    static constexpr auto TableFull = ZetCsConfDataMessageGetRouterTableFull;
    static constexpr auto GetTable = ZetCsConfDataMessageGetRouterTable;
    static constexpr auto AddTable = ZetCsConfDataMessageAddRouterTable;
    static constexpr auto Size = ZetCsConfDataMessageRouterListGetSize;
    static void ListConstruct(List *l, ZetAllocator *a) { ZetVector_ZetCsConfDataParserRouterTypeConstructDefault(l, a); }
    static void ListDestruct(List *l) { ZetVector_ZetCsConfDataParserRouterTypeDestruct(l); }
    static void Empty(Table *table) { CsConfDataRouterDataEmptyTable(table); }
    static void Clear(Table *table, const ZetString *focusId, List *results) {
        ZetCsConfDataRouterDataClearWithResultList(table, focusId, results);
    }
    static Outcome Dispatch(Table *table, const List *entries, ZetSizeT i, const ZetString *focusId, List *results) {
        ZetCsConfDataParserItemType infoType = ZetCsConfDataParserItemType_Other;
        const ZetString *routerId = nullptr;
        // Starts as null pointers, which is how the handlers tell that a rule is absent. Add
        // insists on all of them, while Change skips a rule without an indication.
        ZetCsConfDataRulePair r[ZET_CS_CONF_DATA_ON_JOIN_RULES] = {};
        // An entry that cannot be read gives the same Unknown outcome as an item type outside the
        // three handled below.
        if (!ZetCsConfDataMessageRouterListGet(entries, i, &infoType, &routerId, &r[0].indication, &r[0].age,
                                               &r[1].indication, &r[1].age, &r[2].indication, &r[2].age,
                                               &r[3].indication, &r[3].age, &r[4].indication, &r[4].age))
            return Outcome::Unknown;
        switch (infoType) {
        case ZetCsConfDataParserItemType_Remove:
            return ZetCsConfDataRouterDataRemoveWithResultList(table, routerId, focusId, results) ? Outcome::Done
                                                                                                 : Outcome::RemoveFailed;
        case ZetCsConfDataParserItemType_Change:
            return ZetCsConfDataRouterDataChangeWithResultList(table, routerId, r, focusId, results)
                       ? Outcome::Done
                       : Outcome::ChangeFailed;
        case ZetCsConfDataParserItemType_Add:
            return ZetCsConfDataRouterDataAddWithResultList(table, routerId, r, focusId, results) ? Outcome::Done
                                                                                                 : Outcome::AddFailed;
        default:
            return Outcome::Unknown;
        }
    }
};

} // namespace

bool ZetCsConfDataRouterTableConstruct(ZetCsConfDataRouterTable *t, ZetAllocator *allocator) {
    *t = {};
    t->allocator = allocator;
    if (!IndexConstruct(&t->keyIndex, allocator))
        return false;
    if (!IndexConstruct(&t->focusIndex, allocator)) {
        // The first index is released here, so a table whose construction failed must not be
        // passed to the Destruct.
        ZetUnordered_ZetString__ZetVoidPtrDestruct(&t->keyIndex);
        return false;
    }
    return true;
}

void ZetCsConfDataRouterTableDestruct(ZetCsConfDataRouterTable *t) {
    // Entries and routers go first, while the indexes that lead to them still exist; the arrays
    // and indexes follow.
    CsConfDataRouterDataEmptyTable(t);
    for (Queue &q : t->queues) {
        if (q.entries != nullptr)
            ZetAllocatorDeallocate(t->allocator, q.entries, q.capacity * sizeof(Entry *));
        q = {};
    }
    ZetUnordered_ZetString__ZetVoidPtrDestruct(&t->focusIndex);
    ZetUnordered_ZetString__ZetVoidPtrDestruct(&t->keyIndex);
}

ZetBool ZetCsConfDataRouterDataRecvdNotify(ZetCsConfDataRouterTable *table, const ZetCsConfDataParserMessage *message,
                                           const ZetString *focusId, ZetCsConfDataParserMessage *resultMessage,
                                           ZetBool *changed) {
    return RecvdNotify<RouterKind>(table, message, focusId, resultMessage, changed);
}

// Adds a router or replaces the one with the same id. The old router is kept detached until the
// result list has its entry, so that a late failure can put it back.
ZetBool ZetCsConfDataRouterDataAddWithResultList(ZetCsConfDataRouterTable *table, const ZetString *routerId,
                                                 const ZetCsConfDataRulePair rules[ZET_CS_CONF_DATA_ON_JOIN_RULES],
                                                 const ZetString *focusId, ZetCsConfDataRouterList *resultList) {
    if (table == nullptr || routerId == nullptr || rules == nullptr || resultList == nullptr)
        return ZET_FALSE;
    // A new router needs an indication and an age for every rule, because there are no earlier
    // values to fall back on.
    for (int rule = 0; rule < ZET_CS_CONF_DATA_ON_JOIN_RULES; ++rule)
        if (rules[rule].indication == nullptr || rules[rule].age == nullptr)
            return ZET_FALSE;
    auto *r = static_cast<Record *>(ZetAllocatorAllocate(table->allocator, sizeof(Record)));
    if (r != nullptr) {
        *r = {};
        // The strings are undone by hand here: the shared destroy function destructs both of them,
        // which is valid only once both copies have succeeded.
        if (!CopyText(&r->routerId, routerId, table->allocator)) {
            ZetAllocatorDeallocate(table->allocator, r, sizeof *r);
            r = nullptr;
        } else if (!CopyText(&r->focusId, focusId, table->allocator)) {
            ZetStringDestruct(&r->routerId);
            ZetAllocatorDeallocate(table->allocator, r, sizeof *r);
            r = nullptr;
        }
    }
    if (r == nullptr) {
        CONF_DATA_LOG(ERROR, "ZetCsConfDataRouterDataAddWithResultList: Error creating router object for: %s.",
                      Text(routerId));
        return ZET_FALSE;
    }
    // Read once for all rules, so that equal ages in one message give equal set times.
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    for (int rule = 0; rule < ZET_CS_CONF_DATA_ON_JOIN_RULES; ++rule)
        SetRule(&r->rules[rule], *rules[rule].indication, *rules[rule].age, now);
    Record *old = nullptr;
    if (!CsConfDataRouterDataInsert(table, r, &old)) {
        if (old == nullptr) {
            CONF_DATA_LOG(ERROR, "ZetCsConfDataRouterDataAddWithResultList: Error adding router: %s.", Text(routerId));
            CsConfDataRouterDataDestroy(table, r);
            return ZET_FALSE;
        }
        CONF_DATA_LOG(INFO, "ZetCsConfDataRouterDataAddWithResultList: Router already exists, replacing: %s.",
                      Text(routerId));
        // The old router has to leave the table before the second insert, since its id or its
        // place as the router without focus is what blocked the first.
        if (!Detach(table, old)) {
            CONF_DATA_LOG(ERROR, "ZetCsConfDataRouterDataAddWithResultList: Error removing conflicting router from table: %s",
                          Text(routerId));
            CsConfDataRouterDataDestroy(table, r);
            return ZET_FALSE;
        }
        Record *again = nullptr;
        if (!CsConfDataRouterDataInsert(table, r, &again)) {
            CONF_DATA_LOG(ERROR, "ZetCsConfDataRouterDataAddWithResultList: Error replacing router: %s, restoring old info",
                          Text(routerId));
            // The failed insert has already taken r out again, so the id is free for the old
            // router.
            CsConfDataRouterDataRestore(table, old, routerId);
            CsConfDataRouterDataDestroy(table, r);
            return ZET_FALSE;
        }
    }
    if (!RecordEntry(resultList, ZetCsConfDataParserItemType_Add, routerId, rules)) {
        CONF_DATA_LOG(ERROR, "ZetCsConfDataRouterDataAddWithResultList: Error adding router to result list: %s",
                      Text(routerId));
        // The new router gives up its id before the old one is restored, and it is freed only once
        // it is out of the table.
        if (Detach(table, r))
            CsConfDataRouterDataDestroy(table, r);
        else
            CONF_DATA_LOG(ERROR, "ZetCsConfDataRouterDataAddWithResultList: Error undoing router add: %s",
                          Text(routerId));
        CsConfDataRouterDataRestore(table, old, routerId);
        return ZET_FALSE;
    }
    // The point of no return: table and result list both show the new router, so the old one is no
    // longer needed for an undo.
    if (old != nullptr)
        CsConfDataRouterDataDestroy(table, old);
    CONF_DATA_LOG(DEBUG, "ZetCsConfDataRouterDataAddWithResultList: Router added: %s at %lld", Text(routerId),
                  (long long)r->rules[0].receiveTime);
    return ZET_TRUE;
}

ZetBool ZetCsConfDataRouterDataRemoveWithResultList(ZetCsConfDataRouterTable *table, const ZetString *routerId,
                                                    const ZetString *focusId, ZetCsConfDataRouterList *resultList) {
    if (table == nullptr || resultList == nullptr)
        return ZET_FALSE;
    if (routerId == nullptr) {
        CONF_DATA_LOG(ERROR, "ConfDataRouterDataRemoveWithResultList: Router can not be removed due to invalid information.");
        return ZET_FALSE;
    }
    auto *r = static_cast<Record *>(IndexFind(&table->keyIndex, routerId));
    if (r == nullptr) {
        CONF_DATA_LOG(DEBUG, "ConfDataRouterDataRemoveWithResultList: Router already doesn't exist: %s.",
                      Text(routerId));
        // Removing an unknown router counts as success and adds nothing to the result list, so a
        // repeated remove does no harm.
        return ZET_TRUE;
    }
    if (FocusRefused(r, focusId, "Remove", "remove"))
        return ZET_FALSE;
    // Recorded before the router is detached, because a list entry can be taken back easily while
    // a removal would need a new insert that might fail.
    if (!RecordEntry(resultList, ZetCsConfDataParserItemType_Remove, routerId, nullptr)) {
        CONF_DATA_LOG(ERROR, "ConfDataRouterDataRemoveWithResultList: Error adding router remove to result list: %s",
                      Text(routerId));
        return ZET_FALSE;
    }
    if (!Detach(table, r)) {
        CONF_DATA_LOG(ERROR, "ConfDataRouterDataRemoveWithResultList: Error removing router: %s", Text(routerId));
        CsConfDataRouterDataTakeBack(resultList);
        return ZET_FALSE;
    }
    CsConfDataRouterDataDestroy(table, r);
    CONF_DATA_LOG(DEBUG, "ConfDataRouterDataRemoveWithResultList: Router removed: %s", Text(routerId));
    return ZET_TRUE;
}

// Updates only the rules that were given. Unlike Remove, it fails for an unknown router, as there
// is nothing to apply the values to.
ZetBool ZetCsConfDataRouterDataChangeWithResultList(ZetCsConfDataRouterTable *table, const ZetString *routerId,
                                                    const ZetCsConfDataRulePair rules[ZET_CS_CONF_DATA_ON_JOIN_RULES],
                                                    const ZetString *focusId, ZetCsConfDataRouterList *resultList) {
    if (table == nullptr || rules == nullptr || resultList == nullptr)
        return ZET_FALSE;
    if (routerId == nullptr) {
        CONF_DATA_LOG(ERROR, "ConfDataRouterDataChangeWithResultList: Router info can not be changed due to invalid "
                             "information.");
        return ZET_FALSE;
    }
    auto *r = static_cast<Record *>(IndexFind(&table->keyIndex, routerId));
    if (r == nullptr) {
        CONF_DATA_LOG(DEBUG,
                      "ConfDataRouterDataChangeWithResultList: Router info can not be changed because it doesn't exist: "
                      "%s.",
                      Text(routerId));
        return ZET_FALSE;
    }
    if (FocusRefused(r, focusId, "Change", "change"))
        return ZET_FALSE;
    // Every queue entry the new rules need is taken first, so that a Change which runs
    // out of memory leaves the router, its queues and the result list as they were.
    Entry *fresh[ZET_CS_CONF_DATA_ON_JOIN_RULES] = {};
    bool prepared = true;
    // A rule without an indication counts as prepared and keeps a null slot in fresh. Each rule
    // has its own queue, so one reserved place per queue is enough.
    for (int rule = 0; prepared && rule < ZET_CS_CONF_DATA_ON_JOIN_RULES; ++rule)
        prepared = rules[rule].indication == nullptr || Prepare(table, r, rule, *rules[rule].indication, &fresh[rule]);
    if (!prepared || !RecordEntry(resultList, ZetCsConfDataParserItemType_Change, routerId, rules)) {
        CONF_DATA_LOG(ERROR, "ConfDataRouterDataChangeWithResultList: Error adding router to result list: %s",
                      Text(routerId));
        // These entries were never linked into a heap, so they can be freed directly. Slots that
        // are null belong to skipped rules, DC or rules not reached.
        for (Entry *e : fresh)
            if (e != nullptr)
                ZetAllocatorDeallocate(table->allocator, e, sizeof *e);
        return ZET_FALSE;
    }
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    for (int rule = 0; rule < ZET_CS_CONF_DATA_ON_JOIN_RULES; ++rule) {
        // Must skip before Requeue: the null in fresh would otherwise be taken for DC and drop an
        // entry that should stay.
        if (rules[rule].indication == nullptr)
            continue;
        // A missing age counts as 0, so the rule is treated as set at the moment of receipt.
        SetRule(&r->rules[rule], *rules[rule].indication, rules[rule].age != nullptr ? *rules[rule].age : 0, now);
        Requeue(table, r, rule, fresh[rule]);
        CONF_DATA_LOG(DEBUG, "ConfDataRouterDataChangeWithResultList: Router %s updated: %s to %d at %lld",
                      kRuleNames[rule], Text(routerId), (int)r->rules[rule].indication,
                      (long long)r->rules[rule].receiveTime);
    }
    return ZET_TRUE;
}

// Removes all routers of one focus. A null focusId is refused, so the router without focus cannot
// be cleared this way.
ZetBool ZetCsConfDataRouterDataClearWithResultList(ZetCsConfDataRouterTable *table, const ZetString *focusId,
                                                   ZetCsConfDataRouterList *resultList) {
    if (table == nullptr || focusId == nullptr || resultList == nullptr)
        return ZET_FALSE;
    ZetList_ZetVoidPtr aside;
    ZetList_ZetVoidPtrConstructDefault(&aside, table->allocator);
    // The matches are copied into a list first, because Detach erases from the very index that
    // would otherwise be walked.
    IndexCollect(&table->focusIndex, focusId, &aside);
    // All routers leave the table before any is freed or reported, so the table never holds a
    // destroyed one.
    ForEach(&aside, [&](void *p) { Detach(table, static_cast<Record *>(p)); });
    ForEach(&aside, [&](void *p) {
        auto *r = static_cast<Record *>(p);
        // A failed list entry is logged but does not stop the clearing, since the routers are
        // already out of the table.
        if (!RecordEntry(resultList, ZetCsConfDataParserItemType_Remove, &r->routerId, nullptr))
            CONF_DATA_LOG(ERROR, "ConfDataRouterDataClearWithResultList: Error adding router remove to result list: %s",
                          ZetStringCStr(&r->routerId));
        CONF_DATA_LOG(DEBUG, "ConfDataRouterDataClearWithResultList: Router removed: %s", ZetStringCStr(&r->routerId));
        CsConfDataRouterDataDestroy(table, r);
    });
    ZetList_ZetVoidPtrDestruct(&aside);
    return ZET_TRUE;
}

// This and the four functions after it differ only in the queue they address. Each moves the
// router's entry to the set time now stored in its rule, or removes it when the rule is DC. On
// ZET_FALSE after a failed allocation the old entry stays queued at its old time.
ZetBool ZetCsConfDataRouterTableUpdateVideoBlockOnJoin(ZetCsConfDataRouterTable *table, ZetCsConfDataRouter *router) {
    return Update(table, router, ZET_CS_CONF_DATA_VIDEO_BLOCK_ON_JOIN);
}
ZetBool ZetCsConfDataRouterTableUpdateAudioBlockOnJoin(ZetCsConfDataRouterTable *table, ZetCsConfDataRouter *router) {
    return Update(table, router, ZET_CS_CONF_DATA_AUDIO_BLOCK_ON_JOIN);
}
ZetBool ZetCsConfDataRouterTableUpdateShareBlockOnJoin(ZetCsConfDataRouterTable *table, ZetCsConfDataRouter *router) {
    return Update(table, router, ZET_CS_CONF_DATA_SHARE_BLOCK_ON_JOIN);
}
ZetBool ZetCsConfDataRouterTableUpdateVideoOffOnJoin(ZetCsConfDataRouterTable *table, ZetCsConfDataRouter *router) {
    return Update(table, router, ZET_CS_CONF_DATA_VIDEO_OFF_ON_JOIN);
}
ZetBool ZetCsConfDataRouterTableUpdateAudioOffOnJoin(ZetCsConfDataRouterTable *table, ZetCsConfDataRouter *router) {
    return Update(table, router, ZET_CS_CONF_DATA_AUDIO_OFF_ON_JOIN);
}

// Reads the top of the heap, the router whose rule has the latest set time, without searching.
// Routers with DC for the rule are not queued and so are never returned. The table keeps
// ownership, so the pointer is good only until that router is removed or replaced.
ZetCsConfDataRouter *ZetCsConfDataRouterTableNewest(const ZetCsConfDataRouterTable *table, int rule) {
    if (table == nullptr || rule < 0 || rule >= ZET_CS_CONF_DATA_ON_JOIN_RULES || table->queues[rule].size == 0)
        return nullptr;
    return table->queues[rule].entries[0]->router;
}
