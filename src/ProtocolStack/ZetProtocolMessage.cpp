// Identities, string sets and the generic-data handler table. Lookups by text
// copy it into a temporary key with the container's node allocator.
#include "ProtocolStack/ZetProtocolMessage.h"

#include "Os/ZetInit.h"
#include "ProtocolStack/ZetTextKey.h"
#include "Os/ZetOs.h"
#include "Os/ZetUtils.h"
#include "transport/ZetTransport.h"

namespace {

// Keeps identities (name and version pairs), sets of strings, and a table that routes named data
// to callbacks. The string set and the handler table are both hash maps keyed by text: the set
// stores null values, the table a handler record. Lookups, erasures and set insertions first build
// a temporary key, which can fail, and the result codes tell a new entry from one already present
// or a failure. The modules underneath are started and stopped through one shared table and this
// counter.
int32_t gInitCount = 0;

// Initialize and Uninitialize both pass this table with the same counter, so a module added here
// needs both of its functions in one entry.
constexpr ZetInitTableEntry kInitTable[] = {
    {ZetUtilsInitialize, ZetUtilsUninitialize},
    {ZetOsInitialize, ZetOsUninitialize},
    {ZetTransportInitialize, ZetTransportUninitialize},
};

using Key = ZetTextKey;

// Temporary keys use the same allocator as the nodes, so callers need not supply one for a lookup.
template <class V> ZetAllocator *NodeAllocator(const ZetUnordered<ZetString, V> *m) { return m->nodes.allocator; }

// The key and value pair for a name; the pair holds nothing when it fails.
bool MakeHandlerPair(ZetPair_ZetString__ZetGenericDataHandler *pair, const char *name, ZetGenericDataCallback callback,
                     void *userData, ZetAllocator *allocator) {
    if (ZetStringConstructCStr(&pair->first, name, allocator) == nullptr)
        return false;
    // The name is stored twice, once as the map key and once inside the handler, each with its own
    // text.
    if (ZetStringConstructCStr(&pair->second.name, name, allocator) == nullptr) {
        // Only the key exists at this point; releasing it keeps the promise that a failed pair
        // holds nothing.
        ZetStringDestruct(&pair->first);
        return false;
    }
    pair->second.userData = userData;
    pair->second.callback = callback;
    pair->second.allocator = allocator;
    return true;
}

// For pairs that MakeHandlerPair completed; it releases both copies of the name and leaves
// userData to its owner.
void DestroyHandlerPair(ZetPair_ZetString__ZetGenericDataHandler *pair) {
    ZetStringDestruct(&pair->first);
    ZetGenericDataHandlerDestruct(&pair->second);
}

// Erases the node of the key, if present.
template <class V> void EraseText(ZetUnordered<ZetString, V> *m, const char *text) {
    Key key(text, NodeAllocator(m));
    // Without a key nothing is erased, and the caller is not told.
    if (key.ok)
        ZetContainers::Map<ZetString, V>::eraseKey(m, &key.s);
}

} // namespace

ZetBool ZetProtocolMessageInitialize(void) {
    return ZetInitTableInitializeCounted(kInitTable, ZET_COUNTOF(kInitTable), &gInitCount);
}

void ZetProtocolMessageUninitialize(void) {
    ZetInitTableUninitializeCounted(kInitTable, ZET_COUNTOF(kInitTable), &gInitCount);
}

// Identities.

ZetIdentity *ZetIdentityConstructDefault(ZetIdentity *r, ZetAllocator *allocator) {
    ZetStringConstructDefault(&r->name, allocator);
    ZetStringConstructDefault(&r->version, allocator);
    r->allocator = allocator;
    return r;
}

ZetIdentity *ZetIdentityConstruct(ZetIdentity *r, const char *name, const char *version, ZetAllocator *allocator) {
    // Both strings are made valid before either is assigned, so the failure path can destruct the
    // whole identity even when the name fails and the version was never assigned.
    ZetIdentityConstructDefault(r, allocator);
    if (ZetStringAssignCStr(&r->name, name) == nullptr || ZetStringAssignCStr(&r->version, version) == nullptr) {
        ZetIdentityDestruct(r);
        return nullptr;
    }
    return r;
}

// The copies use the allocator passed in, not those of the source strings, which lets the
// converters move entries between lists with different allocators.
ZetIdentity *ZetIdentityConstructFromStrings(ZetIdentity *r, const ZetString *name, const ZetString *version,
                                             ZetAllocator *allocator) {
    ZetIdentityConstructDefault(r, allocator);
    if (ZetStringAssign(&r->name, name) == nullptr || ZetStringAssign(&r->version, version) == nullptr) {
        ZetIdentityDestruct(r);
        return nullptr;
    }
    return r;
}

ZetIdentity *ZetIdentityConstructCopy(ZetIdentity *r, const ZetIdentity *other) {
    // The copy takes over the source's allocator, so that allocator must outlive the copy as well.
    return ZetIdentityConstructFromStrings(r, &other->name, &other->version, other->allocator);
}

// The target keeps its own allocator; only the two texts are taken over.
ZetIdentity *ZetIdentityAssign(ZetIdentity *r, const ZetIdentity *other) {
    if (r == other)
        return r;
    if (ZetStringAssign(&r->name, &other->name) == nullptr || ZetStringAssign(&r->version, &other->version) == nullptr)
        return nullptr;
    return r;
}

void ZetIdentityDestruct(ZetIdentity *r) {
    ZetStringDestruct(&r->name);
    ZetStringDestruct(&r->version);
    r->allocator = nullptr;
}

ZetBool ZetIdentityLess(const ZetIdentity *a, const ZetIdentity *b) {
    // Orders by name and uses the version only to break ties: ("a", "2") comes before ("b", "1")
    // by name, and ("a", "1") before ("a", "2") by version.
    const int byName = ZetStringCompare(&a->name, &b->name);
    return byName < 0 || (byName == 0 && ZetStringCompare(&a->version, &b->version) < 0) ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetIdentityEqual(const ZetIdentity *a, const ZetIdentity *b) {
    return ZetStringEqual(&a->name, &b->name) && ZetStringEqual(&a->version, &b->version) ? ZET_TRUE : ZET_FALSE;
}

ZetAllocator *ZetIdentityGetAllocator(const ZetIdentity *r) { return r->allocator; }
// Accepts a null identity and returns null for it. The const is cast away, so a caller can change
// the stored name through the result, which also changes how the identity compares.
ZetString *ZetIdentityGetName(const ZetIdentity *r) { return r ? const_cast<ZetString *>(&r->name) : nullptr; }
ZetString *ZetIdentityGetVersion(const ZetIdentity *r) { return r ? const_cast<ZetString *>(&r->version) : nullptr; }
const char *ZetIdentityGetNameCStr(const ZetIdentity *r) { return r ? ZetStringCStr(&r->name) : nullptr; }
const char *ZetIdentityGetVersionCStr(const ZetIdentity *r) { return r ? ZetStringCStr(&r->version) : nullptr; }

ZetString *ZetIdentitySetName(ZetIdentity *r, const ZetString *name) { return ZetStringAssign(&r->name, name); }
ZetString *ZetIdentitySetVersion(ZetIdentity *r, const ZetString *version) {
    return ZetStringAssign(&r->version, version);
}
const char *ZetIdentitySetNameCStr(ZetIdentity *r, const char *name) {
    // Returns the text of the stored copy, not the caller's pointer, or null when it cannot be
    // stored. The result belongs to the identity and should not be kept across a later change of
    // the name.
    return ZetStringAssignCStr(&r->name, name) ? ZetStringCStr(&r->name) : nullptr;
}
const char *ZetIdentitySetVersionCStr(ZetIdentity *r, const char *version) {
    return ZetStringAssignCStr(&r->version, version) ? ZetStringCStr(&r->version) : nullptr;
}

ZetBool ZetVector_ZetIdentityContains(const ZetVector_ZetIdentity *v, const ZetIdentity *identity) {
    for (const ZetIdentity *e = v->begin; e != v->end; ++e)
        if (ZetIdentityEqual(e, identity))
            return ZET_TRUE;
    return ZET_FALSE;
}

ZetBool ZetVector_ZetIdentityAddUnique(ZetVector_ZetIdentity *v, const ZetIdentity *identity) {
    // An identity already in the list counts as success, so false means only that the append
    // failed. The check is a linear search over name and version.
    return ZetVector_ZetIdentityContains(v, identity) ? ZET_TRUE : ZetVector_ZetIdentityPushBack(v, identity);
}

ZetBool ZetVector_ZetIdentityRemove(ZetVector_ZetIdentity *v, const ZetIdentity *identity) {
    for (ZetIdentity *e = v->begin; e != v->end; ++e)
        if (ZetIdentityEqual(e, identity)) {
            ZetVector_ZetIdentityErase(v, e);
            // Erasing changes the range being walked, so the loop must stop here. Only the first
            // match goes; an equal entry further on stays, which can occur because a plain push
            // back does not check for duplicates.
            break;
        }
    // Also true when no entry matched.
    return ZET_TRUE;
}

// String sets.

ZetStringSet *ZetStringSetConstruct(ZetStringSet *set, ZetAllocator *bucketAllocator, ZetAllocator *nodeAllocator) {
    // The set is a map whose values are unused null pointers. The node allocator given here later
    // serves the temporary keys too.
    return ZetUnordered_ZetString__ZetVoidPtrConstruct(set, ZetStringHash, 0, bucketAllocator, nodeAllocator);
}

void ZetStringSetDestruct(ZetStringSet *set) { ZetUnordered_ZetString__ZetVoidPtrDestruct(set); }

ZetBool ZetStringSetContains(const ZetStringSet *set, const char *text) {
    Key key(text, NodeAllocator(set));
    // False can also mean that the key could not be built, so it does not strictly prove that the
    // text is absent.
    return key.ok && ZetUnordered_ZetString__ZetVoidPtrCount(set, &key.s) != 0 ? ZET_TRUE : ZET_FALSE;
}

ZetProtocolMessageResult ZetStringSetInsert(ZetStringSet *set, const char *text) {
    Key key(text, NodeAllocator(set));
    if (!key.ok)
        return ZET_PROTOCOL_MESSAGE_FAILED;
    // The pair borrows the key's string instead of copying it. It must not be destructed here,
    // since the key still owns that text and releases it on return.
    const ZetPair_ZetString__ZetVoidPtr pair = {key.s, nullptr};
    const ZetUnorderedInsertResult_ZetString__ZetVoidPtr r = ZetUnordered_ZetString__ZetVoidPtrInsert(set, &pair);
    if (r.node == nullptr)
        return ZET_PROTOCOL_MESSAGE_FAILED;
    // Inserting "a" twice gives DONE and then PRESENT; both mean that the text is in the set.
    return r.inserted ? ZET_PROTOCOL_MESSAGE_DONE : ZET_PROTOCOL_MESSAGE_PRESENT;
}

ZetProtocolMessageResult ZetStringSetReplace(ZetStringSet *set, const char *text) {
    EraseText(set, text);
    // After the erase a fresh insert is expected, so PRESENT is reported as FAILED here: it means
    // the old entry was still there.
    return ZetStringSetInsert(set, text) == ZET_PROTOCOL_MESSAGE_DONE ? ZET_PROTOCOL_MESSAGE_DONE
                                                                      : ZET_PROTOCOL_MESSAGE_FAILED;
}

ZetProtocolMessageResult ZetStringSetRemove(ZetStringSet *set, const char *text) {
    EraseText(set, text);
    // Removing a text that is not in the set is also DONE.
    return ZET_PROTOCOL_MESSAGE_DONE;
}

// Handlers.

ZetGenericDataHandler *ZetGenericDataHandlerConstructCopy(ZetGenericDataHandler *r,
                                                          const ZetGenericDataHandler *other) {
    // The name is copied first because it is the only step that can fail; on null the record owns
    // nothing and must not be destructed.
    if (ZetStringConstructCopy(&r->name, &other->name) == nullptr)
        return nullptr;
    r->userData = other->userData;
    r->callback = other->callback;
    r->allocator = other->allocator;
    return r;
}

ZetGenericDataHandler *ZetGenericDataHandlerAssign(ZetGenericDataHandler *r, const ZetGenericDataHandler *other) {
    // Self-assignment skips the string copy. On failure the old callback and userData stay,
    // because they are replaced only after the name.
    if (r != other && ZetStringAssign(&r->name, &other->name) == nullptr)
        return nullptr;
    r->userData = other->userData;
    r->callback = other->callback;
    return r;
}

// Releases only the name. userData is a plain pointer that copies of the handler share, so whoever
// registered it must keep it alive and free it.
void ZetGenericDataHandlerDestruct(ZetGenericDataHandler *r) { ZetStringDestruct(&r->name); }

// Two handlers with the same name still differ if either the callback or the userData pointer
// differs; userData is compared by address, not by content.
ZetBool ZetGenericDataHandlerEqual(const ZetGenericDataHandler *a, const ZetGenericDataHandler *b) {
    return ZetStringEqual(&a->name, &b->name) && a->callback == b->callback && a->userData == b->userData ? ZET_TRUE
                                                                                                       : ZET_FALSE;
}

// Handlers have no order: neither of two is ever less than the other, so sorting with this would
// treat them all as equivalent, although Equal can tell them apart.
ZetBool ZetGenericDataHandlerLess(const ZetGenericDataHandler *, const ZetGenericDataHandler *) { return ZET_FALSE; }

ZetGenericDataHandlerTable *ZetGenericDataHandlerTableConstruct(ZetGenericDataHandlerTable *table,
                                                                ZetAllocator *bucketAllocator,
                                                                ZetAllocator *nodeAllocator) {
    return ZetUnordered_ZetString__ZetGenericDataHandlerConstruct(table, ZetStringHash, 0, bucketAllocator,
                                                                  nodeAllocator);
}

void ZetGenericDataHandlerTableDestruct(ZetGenericDataHandlerTable *table) {
    ZetUnordered_ZetString__ZetGenericDataHandlerDestruct(table);
}

ZetProtocolMessageResult ZetGenericDataHandlerTableAdd(ZetGenericDataHandlerTable *table, const char *name,
                                                       ZetGenericDataCallback callback, void *userData) {
    ZetPair_ZetString__ZetGenericDataHandler pair;
    if (!MakeHandlerPair(&pair, name, callback, userData, NodeAllocator(table)))
        return ZET_PROTOCOL_MESSAGE_FAILED;
    const ZetUnorderedInsertResult_ZetString__ZetGenericDataHandler r =
        ZetUnordered_ZetString__ZetGenericDataHandlerInsert(table, &pair);
    // The table holds its own copy of an inserted pair, so this one is released on success,
    // duplicate and failure alike. The result is read afterwards, but its node pointer is only
    // compared with null.
    DestroyHandlerPair(&pair);
    if (r.node == nullptr)
        return ZET_PROTOCOL_MESSAGE_FAILED;
    // PRESENT means that the name was already registered and this call added nothing; use Replace
    // to change its callback.
    return r.inserted ? ZET_PROTOCOL_MESSAGE_DONE : ZET_PROTOCOL_MESSAGE_PRESENT;
}

ZetProtocolMessageResult ZetGenericDataHandlerTableReplace(ZetGenericDataHandlerTable *table, const char *name,
                                                           ZetGenericDataCallback callback, void *userData) {
    // Add does not overwrite an existing name, so the old entry has to go first. If the add then
    // fails, the old handler is not put back.
    EraseText(table, name);
    return ZetGenericDataHandlerTableAdd(table, name, callback, userData) == ZET_PROTOCOL_MESSAGE_DONE
               ? ZET_PROTOCOL_MESSAGE_DONE
               : ZET_PROTOCOL_MESSAGE_FAILED;
}

ZetProtocolMessageResult ZetGenericDataHandlerTableRemove(ZetGenericDataHandlerTable *table, const char *name) {
    EraseText(table, name);
    // Removing a name that has no handler is also DONE.
    return ZET_PROTOCOL_MESSAGE_DONE;
}

ZetBool ZetGenericDataHandlerTableDispatch(ZetGenericDataHandlerTable *table, const char *name, char *data,
                                          uint32_t length, void *participant) {
    Key key(name, NodeAllocator(table));
    if (!key.ok)
        return ZET_FALSE;
    // An unknown name yields the end node, not null, so the result must be compared with End
    // before its value is read.
    const ZetUnorderedNode_ZetString__ZetGenericDataHandler *node =
        ZetUnordered_ZetString__ZetGenericDataHandlerFind(table, &key.s);
    if (node == ZetUnordered_ZetString__ZetGenericDataHandlerEnd(table))
        return ZET_FALSE;
    const ZetGenericDataHandler *h = &node->value.second;
    // A handler registered without a callback still claims its name: the data counts as handled
    // and nothing is called.
    if (h->callback == nullptr)
        return ZET_TRUE;
    // The callback's own result is passed back, so false can mean either that no handler was found
    // or that the handler returned false. The callback receives the caller's name pointer, not the
    // stored copy, and the node is not read again after the call.
    return h->callback(name, data, length, h->userData, participant);
}

// Appends the key of each entry to what the vector already holds. The order is that of the table's
// node chain, so callers should not expect the names sorted.
ZetBool ZetGenericDataHandlerTableGetNames(const ZetGenericDataHandlerTable *table, ZetVector_ZetString *names) {
    for (const ZetUnorderedNode_ZetString__ZetGenericDataHandler *n =
             ZetUnordered_ZetString__ZetGenericDataHandlerBegin(table);
         n != ZetUnordered_ZetString__ZetGenericDataHandlerEnd(table); n = n->next)
        ZetVector_ZetStringPushBack(names, &n->value.first);
    return ZET_TRUE;
}
