// The engine's presence state and its conversion to and from the presence
// document. Every member is always present: an empty string or vector means none.
// A note's language is 1 for English ("en"); any other value states none.
#pragma once

#include "Os/ZetTime.h"
#include "Os/ZetUri.h"
#include "ZetPresencePackage.h"

enum : uint32_t { ZET_PRESENCE_LANGUAGE_NONE = 0, ZET_PRESENCE_LANGUAGE_ENGLISH = 1 };

// Records.
typedef struct ZetPresenceNote {
    ZetString text;
    uint32_t language;
} ZetPresenceNote;

typedef struct ZetPresenceContact {
    ZetString address; // the contact URI text
    uint32_t priority;
} ZetPresenceContact;

ZetPresenceNote *ZetPresenceNoteConstruct(ZetPresenceNote *r, const char *text, uint32_t language,
                                          ZetAllocator *allocator);
ZetPresenceNote *ZetPresenceNoteConstructCopy(ZetPresenceNote *r, const ZetPresenceNote *other);
ZetPresenceNote *ZetPresenceNoteAssign(ZetPresenceNote *r, const ZetPresenceNote *other);
void ZetPresenceNoteDestruct(ZetPresenceNote *r);
ZetBool ZetPresenceNoteEqual(const ZetPresenceNote *a, const ZetPresenceNote *b);
ZetBool ZetPresenceNoteLess(const ZetPresenceNote *a, const ZetPresenceNote *b);
const ZetString *ZetPresenceNoteGetText(const ZetPresenceNote *r);
uint32_t ZetPresenceNoteGetLanguage(const ZetPresenceNote *r);
ZET_ELEMENT_RECORD(ZetPresenceNote);
ZET_DECLARE_VECTOR(ZetPresenceNote);

ZetPresenceContact *ZetPresenceContactConstruct(ZetPresenceContact *r, const char *address, uint32_t priority,
                                                ZetAllocator *allocator);
ZetPresenceContact *ZetPresenceContactConstructCopy(ZetPresenceContact *r, const ZetPresenceContact *other);
ZetPresenceContact *ZetPresenceContactAssign(ZetPresenceContact *r, const ZetPresenceContact *other);
void ZetPresenceContactDestruct(ZetPresenceContact *r);
ZetBool ZetPresenceContactEqual(const ZetPresenceContact *a, const ZetPresenceContact *b);
const ZetString *ZetPresenceContactGetAddress(const ZetPresenceContact *r);
uint32_t ZetPresenceContactGetPriority(const ZetPresenceContact *r);

typedef struct ZetPresenceTuple {
    ZetBool open;
    ZetPresenceContact contact;
    ZetVector_ZetPresenceNote notes;
    ZetString timestamp;
    ZetString id;
} ZetPresenceTuple;

// Copies everything; a null timestamp gives an empty one.
ZetPresenceTuple *ZetPresenceTupleConstruct(ZetPresenceTuple *r, ZetBool open, const ZetPresenceContact *contact,
                                            const ZetVector_ZetPresenceNote *notes, const char *id,
                                            const ZetString *timestamp, ZetAllocator *allocator);
ZetPresenceTuple *ZetPresenceTupleConstructCopy(ZetPresenceTuple *r, const ZetPresenceTuple *other);
ZetPresenceTuple *ZetPresenceTupleAssign(ZetPresenceTuple *r, const ZetPresenceTuple *other);
void ZetPresenceTupleDestruct(ZetPresenceTuple *r);
ZetBool ZetPresenceTupleEqual(const ZetPresenceTuple *a, const ZetPresenceTuple *b);
ZetBool ZetPresenceTupleLess(const ZetPresenceTuple *a, const ZetPresenceTuple *b);
ZetBool ZetPresenceTupleGetOpen(const ZetPresenceTuple *r);
const ZetPresenceContact *ZetPresenceTupleGetContact(const ZetPresenceTuple *r);
const ZetVector_ZetPresenceNote *ZetPresenceTupleGetNotes(const ZetPresenceTuple *r);
const ZetString *ZetPresenceTupleGetTimestamp(const ZetPresenceTuple *r);
const ZetString *ZetPresenceTupleGetId(const ZetPresenceTuple *r);
// False only when the text cannot be stored (the old stamp then stays).
ZetBool ZetPresenceTupleSetTimestampCStr(ZetPresenceTuple *r, const char *text);
ZET_ELEMENT_RECORD(ZetPresenceTuple);
ZET_DECLARE_VECTOR(ZetPresenceTuple);

typedef struct ZetPresence {
    ZetVector_ZetPresenceTuple tuples;
    ZetVector_ZetPresenceNote notes;
    ZetString entity; // the presentity's address
    ZetAllocator *allocator;
} ZetPresence;

ZetPresence *ZetPresenceConstruct(ZetPresence *r, ZetAllocator *allocator);
ZetPresence *ZetPresenceConstructFromUri(ZetPresence *r, const ZetUri *uri, ZetAllocator *allocator);
ZetPresence *ZetPresenceConstructCopy(ZetPresence *r, const ZetPresence *other);
ZetPresence *ZetPresenceAssign(ZetPresence *r, const ZetPresence *other);
void ZetPresenceDestruct(ZetPresence *r);
ZetBool ZetPresenceEqual(const ZetPresence *a, const ZetPresence *b);
const ZetString *ZetPresenceGetEntity(const ZetPresence *r);
const char *ZetPresenceGetEntityCStr(const ZetPresence *r);
const ZetVector_ZetPresenceTuple *ZetPresenceGetTuples(const ZetPresence *r);
ZetPresence *ZetPresenceAddNote(ZetPresence *r, const ZetString *text, uint32_t language);
ZetPresence *ZetPresenceAddNoteCStr(ZetPresence *r, const char *text, uint32_t language);
// One note per text, all in the language; null when a note cannot be built,
// and the old notes then stay.
ZetPresence *ZetPresenceSetNotes(ZetPresence *r, const ZetVector_ZetString *texts, uint32_t language);
// Appends a closed or open tuple with one note per text and an empty timestamp.
ZetPresence *ZetPresenceAddTuple(ZetPresence *r, const ZetString *id, ZetBool open, const ZetString *address,
                                 uint32_t priority, const ZetVector_ZetString *noteTexts, uint32_t language);

// Conversions. To the package: the document (constructed empty by the caller) is
// filled, and every tuple of the presence takes this call's local-time stamp.
// From the package: tuples without notes are not taken over; a tuple without
// contact gets an empty address and priority 0. False only for a null argument.
ZetBool ZetPresenceToPresencePackage(ZetPresence *presence, ZetPresencePackagePresence *document);
ZetBool ZetPresenceFromPresencePackage(const ZetPresencePackagePresence *document, ZetPresence *presence);

// Internal: the stamp text of a wall time in local time, "YYYY-MM-DD hh:mm:ss.mmm".
char *ZetPresenceFormatTimestamp(ZetTime wallTime, char *buffer, ZetSizeT size);
