// The protocol-message module shared by the signalling users: identity entries,
// string sets and the generic-data handler table (named application data to the
// callback registered under that name). Nothing here logs or locks.
#pragma once

#include "Os/ZetStringContainers.h"
#include "Os/ZetUnordered.h"

// Records.
typedef struct ZetIdentity {
    ZetString name;    // feature or technology name
    ZetString version; // its version text
    ZetAllocator *allocator;
} ZetIdentity;

// The set's members are keys; every value is null.
typedef ZetUnordered_ZetString__ZetVoidPtr ZetStringSet;

typedef ZetBool (*ZetGenericDataCallback)(const char *name, char *data, uint32_t length, void *userData,
                                          void *participant);

typedef struct ZetGenericDataHandler {
    ZetString name; // equal to the key
    void *userData;
    ZetGenericDataCallback callback; // may be null: the data then counts as consumed
    ZetAllocator *allocator;
} ZetGenericDataHandler;

// Results of the set and table insertions.
enum ZetProtocolMessageResult : int32_t {
    ZET_PROTOCOL_MESSAGE_DONE = 0,
    ZET_PROTOCOL_MESSAGE_PRESENT = 1, // already a member / already registered: nothing changed
    ZET_PROTOCOL_MESSAGE_FAILED = 2,  // no memory: what was there stays
};

// Module: reference-counted over the utilities, Os and transport modules.
ZetBool ZetProtocolMessageInitialize(void);
void ZetProtocolMessageUninitialize(void);

// Identities. Each returns the entry, or null when a copy fails.
ZetIdentity *ZetIdentityConstruct(ZetIdentity *r, const char *name, const char *version, ZetAllocator *allocator);
ZetIdentity *ZetIdentityConstructDefault(ZetIdentity *r, ZetAllocator *allocator);
ZetIdentity *ZetIdentityConstructFromStrings(ZetIdentity *r, const ZetString *name, const ZetString *version,
                                             ZetAllocator *allocator);
ZetIdentity *ZetIdentityConstructCopy(ZetIdentity *r, const ZetIdentity *other);
ZetIdentity *ZetIdentityAssign(ZetIdentity *r, const ZetIdentity *other);
void ZetIdentityDestruct(ZetIdentity *r);
// By name, then by version.
ZetBool ZetIdentityLess(const ZetIdentity *a, const ZetIdentity *b);
ZetBool ZetIdentityEqual(const ZetIdentity *a, const ZetIdentity *b);
ZetAllocator *ZetIdentityGetAllocator(const ZetIdentity *r);
ZetString *ZetIdentityGetName(const ZetIdentity *r);
ZetString *ZetIdentityGetVersion(const ZetIdentity *r);
const char *ZetIdentityGetNameCStr(const ZetIdentity *r);
const char *ZetIdentityGetVersionCStr(const ZetIdentity *r);
ZetString *ZetIdentitySetName(ZetIdentity *r, const ZetString *name);
ZetString *ZetIdentitySetVersion(ZetIdentity *r, const ZetString *version);
const char *ZetIdentitySetNameCStr(ZetIdentity *r, const char *name);
const char *ZetIdentitySetVersionCStr(ZetIdentity *r, const char *version);

ZET_ELEMENT_RECORD(ZetIdentity);
ZET_DECLARE_VECTOR(ZetIdentity);
// True when an entry with equal name and version is held.
ZetBool ZetVector_ZetIdentityContains(const ZetVector_ZetIdentity *v, const ZetIdentity *identity);
// True when an equal entry is already held, else the push's result.
ZetBool ZetVector_ZetIdentityAddUnique(ZetVector_ZetIdentity *v, const ZetIdentity *identity);
// Erases the first equal entry, if any; always true.
ZetBool ZetVector_ZetIdentityRemove(ZetVector_ZetIdentity *v, const ZetIdentity *identity);

// String sets (texts are compared byte for byte).
ZetStringSet *ZetStringSetConstruct(ZetStringSet *set, ZetAllocator *bucketAllocator, ZetAllocator *nodeAllocator);
void ZetStringSetDestruct(ZetStringSet *set);
ZetBool ZetStringSetContains(const ZetStringSet *set, const char *text);
ZetProtocolMessageResult ZetStringSetInsert(ZetStringSet *set, const char *text);
// Removes the member, if any, and inserts it again.
ZetProtocolMessageResult ZetStringSetReplace(ZetStringSet *set, const char *text);
// Removes the member, if any.
ZetProtocolMessageResult ZetStringSetRemove(ZetStringSet *set, const char *text);

// Handlers.
ZetGenericDataHandler *ZetGenericDataHandlerConstructCopy(ZetGenericDataHandler *r, const ZetGenericDataHandler *other);
ZetGenericDataHandler *ZetGenericDataHandlerAssign(ZetGenericDataHandler *r, const ZetGenericDataHandler *other);
void ZetGenericDataHandlerDestruct(ZetGenericDataHandler *r);
// Name, callback and user data equal; handlers have no order.
ZetBool ZetGenericDataHandlerEqual(const ZetGenericDataHandler *a, const ZetGenericDataHandler *b);
ZetBool ZetGenericDataHandlerLess(const ZetGenericDataHandler *a, const ZetGenericDataHandler *b);

ZET_ELEMENT_RECORD(ZetGenericDataHandler);
ZET_DECLARE_UNORDERED(ZetString, ZetGenericDataHandler);
typedef ZetUnordered_ZetString__ZetGenericDataHandler ZetGenericDataHandlerTable;

ZetGenericDataHandlerTable *ZetGenericDataHandlerTableConstruct(ZetGenericDataHandlerTable *table,
                                                                ZetAllocator *bucketAllocator,
                                                                ZetAllocator *nodeAllocator);
void ZetGenericDataHandlerTableDestruct(ZetGenericDataHandlerTable *table);
// PRESENT leaves the registered handler in place.
ZetProtocolMessageResult ZetGenericDataHandlerTableAdd(ZetGenericDataHandlerTable *table, const char *name,
                                                       ZetGenericDataCallback callback, void *userData);
// Removes the handler of the name, if any, and registers the new one.
ZetProtocolMessageResult ZetGenericDataHandlerTableReplace(ZetGenericDataHandlerTable *table, const char *name,
                                                           ZetGenericDataCallback callback, void *userData);
// Removes the handler of the name, if any.
ZetProtocolMessageResult ZetGenericDataHandlerTableRemove(ZetGenericDataHandlerTable *table, const char *name);
// False for an unregistered name; true for a handler without callback; else the callback's result.
ZetBool ZetGenericDataHandlerTableDispatch(ZetGenericDataHandlerTable *table, const char *name, char *data,
                                          uint32_t length, void *participant);
// Appends every registered name in the table's order; always true.
ZetBool ZetGenericDataHandlerTableGetNames(const ZetGenericDataHandlerTable *table, ZetVector_ZetString *names);
