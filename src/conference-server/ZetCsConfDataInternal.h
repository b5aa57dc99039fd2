// Shared by the four tables of the conference data store: the log category, the
// string-keyed index steps that a record remembers its node for, the temporary set-aside
// list of Clear, and the update procedure that applies one table of a Notify.
#pragma once

#include <cinttypes>

#include "Os/ZetLog.h"
#include "Os/ZetMemory.h"
#include "Os/ZetNamedLogCategory.h"
#include "conference-server/ZetCsConfData.h"

namespace ZetCsConfDataStore {

inline ZetNamedLogCategory gLog("ZetCsConfData");

#define CONF_DATA_LOG(level, ...) ZET_LOG(ZET_LOG_LEVEL_##level, ZetCsConfDataStore::gLog.Get(), __VA_ARGS__)

using Index = ZetUnordered_ZetString__ZetVoidPtr;
using Node = ZetCsConfDataIndexNode;

inline const char *Text(const ZetString *s) { return s != nullptr ? ZetStringCStr(s) : "NULL"; }
inline bool Empty(const ZetString *s) { return s == nullptr || ZetStringLength(s) == 0; }
inline bool Same(const ZetString *a, const ZetString *b) { return ZetStringEqual(a, b) != 0; }

inline bool IndexConstruct(Index *index, ZetAllocator *allocator) {
    return ZetUnordered_ZetString__ZetVoidPtrConstruct(index, ZetStringHash, 10, allocator, allocator) != nullptr;
}

// The new node; null with *conflict set to the holder when the key is taken, null with
// *conflict null when no node could be made.
inline Node *IndexInsertUnique(Index *index, const ZetString *key, void *record, void **conflict) {
    ZetPair_ZetString__ZetVoidPtr pair{*key, record}; // shallow: Insert copies the key
    ZetUnorderedInsertResult_ZetString__ZetVoidPtr result = ZetUnordered_ZetString__ZetVoidPtrInsert(index, &pair);
    *conflict = result.node != nullptr && !result.inserted ? result.node->value.second : nullptr;
    return result.inserted ? result.node : nullptr;
}

inline Node *IndexInsertMulti(Index *index, const ZetString *key, void *record) {
    ZetPair_ZetString__ZetVoidPtr pair{*key, record};
    return ZetUnordered_ZetString__ZetVoidPtrInsertMulti(index, &pair);
}

inline void IndexErase(Index *index, Node **node) {
    if (*node != nullptr)
        ZetUnordered_ZetString__ZetVoidPtrErase(index, *node);
    *node = nullptr;
}

inline void *IndexFind(const Index *index, const ZetString *key) {
    if (key == nullptr)
        return nullptr;
    Node *node = ZetUnordered_ZetString__ZetVoidPtrFind(index, key);
    return node != ZetUnordered_ZetString__ZetVoidPtrEnd(index) ? node->value.second : nullptr;
}

// The records an index holds under key, set aside in a list from the table's allocator;
// a record whose list node cannot be made is left out (and so stays in its table).
inline void IndexCollect(const Index *index, const ZetString *key, ZetList_ZetVoidPtr *out) {
    ZetUnorderedRange_ZetString__ZetVoidPtr range = ZetUnordered_ZetString__ZetVoidPtrEqualRange(index, key);
    for (Node *node = range.first; node != range.last; node = node->next)
        ZetList_ZetVoidPtrPushBack(out, &node->value.second);
}

template <class F> void ForEach(const ZetList_ZetVoidPtr *list, F f) {
    for (ZetListNode_ZetVoidPtr *n = ZetList_ZetVoidPtrBegin(list); n != ZetList_ZetVoidPtrEnd(list); n = n->next)
        f(n->value);
}

// A text member: a copy of the given text from the allocator, or empty.
inline bool CopyText(ZetString *out, const ZetString *text, ZetAllocator *allocator) {
    if (Empty(text))
        return ZetStringConstructDefault(out, allocator) != nullptr;
    return ZetStringConstructCStrLen(out, ZetStringCStr(text), ZetStringLength(text), allocator) != nullptr;
}

// Assigns a text member, leaving it as it was when that fails.
inline bool AssignText(ZetString *out, const ZetString *text) {
    return ZetStringAssignCStrLen(out, ZetStringCStr(text), ZetStringLength(text)) != nullptr;
}

enum class Outcome { Done, RemoveFailed, ChangeFailed, AddFailed, Unknown };

// The update procedure of one table. K supplies the names, the message accessors,
// Empty, Clear and Dispatch (which runs the entry's operation).
template <class K>
ZetBool RecvdNotify(typename K::Table *table, const ZetCsConfDataParserMessage *message, const ZetString *focusId,
                    ZetCsConfDataParserMessage *resultMessage, ZetBool *changed) {
    if (table == nullptr || message == nullptr || resultMessage == nullptr || changed == nullptr)
        return ZET_FALSE;
    ZetBool full = ZET_FALSE;
    if (!K::TableFull(message, &full))
        return ZET_TRUE;
    typename K::List *entries = nullptr;
    if (!K::GetTable(message, &entries))
        return ZET_FALSE;
    typename K::List results;
    K::ListConstruct(&results, ZetAllocatorGetDefault());
    bool cleared = false;
    if (full) {
        if (focusId == nullptr) {
            K::Empty(table);
            cleared = true;
        } else {
            K::Clear(table, focusId, &results);
        }
    }
    const ZetSizeT count = K::Size(entries);
    CONF_DATA_LOG(INFO, "ConfData%sDataRecvdNotify: Updating %lu %ss in table (fullUpdate = %d).", K::kName,
                  (unsigned long)count, K::kLower, full ? 1 : 0);
    for (ZetSizeT i = 0; i < count; ++i) {
        switch (K::Dispatch(table, entries, i, focusId, &results)) {
        case Outcome::Done:
            break;
        case Outcome::RemoveFailed:
            CONF_DATA_LOG(WARNING, "ConfData%sDataRecvdNotify: Could not remove %s %lu from table, skipping.",
                          K::kName, K::kLower, (unsigned long)i);
            break;
        case Outcome::ChangeFailed:
            CONF_DATA_LOG(WARNING,
                          "ConfData%sDataRecvdNotify: Could not change %s %lu information in table, skipping.",
                          K::kName, K::kLower, (unsigned long)i);
            break;
        case Outcome::AddFailed:
            CONF_DATA_LOG(WARNING, "ConfData%sDataRecvdNotify: Could not add %s %lu to table, skipping.", K::kName,
                          K::kLower, (unsigned long)i);
            break;
        case Outcome::Unknown:
            CONF_DATA_LOG(ERROR, "ConfData%sDataRecvdNotify: Unknown item type in %s %lu information, skipping.",
                          K::kName, K::kLower, (unsigned long)i);
            break;
        }
    }
    ZetBool ok = ZET_TRUE;
    if (cleared || K::Size(&results) != 0) {
        if (K::AddTable(resultMessage, cleared ? ZET_TRUE : ZET_FALSE, &results)) {
            *changed = ZET_TRUE;
        } else {
            CONF_DATA_LOG(ERROR, "ConfData%sDataRecvdNotify: Error adding %s info to resultMessage.", K::kName,
                          K::kLower);
            ok = ZET_FALSE;
        }
    }
    K::ListDestruct(&results);
    return ok;
}

} // namespace ZetCsConfDataStore

// Table construction and emptying for the store (each file builds its own tables).
bool ZetCsConfDataCameraTableConstruct(ZetCsConfDataCameraTable *table, ZetAllocator *allocator);
void ZetCsConfDataCameraTableDestruct(ZetCsConfDataCameraTable *table);
bool ZetCsConfDataRecorderTableConstruct(ZetCsConfDataRecorderTable *table, ZetAllocator *allocator);
void ZetCsConfDataRecorderTableDestruct(ZetCsConfDataRecorderTable *table);
bool ZetCsConfDataRouterTableConstruct(ZetCsConfDataRouterTable *table, ZetAllocator *allocator);
void ZetCsConfDataRouterTableDestruct(ZetCsConfDataRouterTable *table);
bool ZetCsConfDataParticipantTableConstruct(ZetCsConfDataParticipantTable *table, ZetAllocator *allocator);
void ZetCsConfDataParticipantTableDestruct(ZetCsConfDataParticipantTable *table);
