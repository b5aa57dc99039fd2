// Presence records and their conversion. A note, contact or tuple that cannot be
// built for lack of memory is left out; the conversions still succeed.
#include "ProtocolStack/ZetPresence.h"

namespace {

// Turns the library's ZetBool into a bool for use in the comparisons below.
bool SameStrings(const ZetString *a, const ZetString *b) { return ZetStringEqual(a, b) != ZET_FALSE; }

// Document notes from engine notes ("en" for English only).
void NotesToPackage(const ZetVector_ZetPresenceNote *from, ZetVector_ZetPresencePackageNote *to, ZetAllocator *a) {
    // Appends to the target and skips a note whose text or language cannot be set. A note in
    // another language gets no lang at all, so converting it back yields
    // ZET_PRESENCE_LANGUAGE_NONE.
    for (const ZetPresenceNote *n = from->begin; n != from->end; ++n) {
        ZetPresencePackageNote note;
        ZetPresencePackageNoteConstructDefault(&note, a);
        if (ZetPresencePackageNoteSetValue(&note, &n->text) != nullptr &&
            (n->language != ZET_PRESENCE_LANGUAGE_ENGLISH || ZetPresencePackageNoteSetLangCStr(&note, "en")))
            ZetVector_ZetPresencePackageNotePushBack(to, &note);
        ZetPresencePackageNoteDestruct(&note);
    }
}

// Engine notes from document notes: English only for a lang of exactly "en".
void NotesFromPackage(const ZetVector_ZetPresencePackageNote *from, ZetVector_ZetPresenceNote *to, ZetAllocator *a) {
    // The match is case sensitive and covers the whole value: "en" is English, while "EN", "en-US"
    // and a missing lang all become ZET_PRESENCE_LANGUAGE_NONE. A note that cannot be constructed
    // is skipped without a destruct.
    for (const ZetPresencePackageNote *n = from->begin; n != from->end; ++n) {
        const char *lang = ZetPresencePackageNoteGetLangCStr(n);
        const uint32_t language =
            lang != nullptr && strcmp(lang, "en") == 0 ? ZET_PRESENCE_LANGUAGE_ENGLISH : ZET_PRESENCE_LANGUAGE_NONE;
        ZetPresenceNote note;
        if (ZetPresenceNoteConstruct(&note, ZetStringCStr(&n->value), language, a) == nullptr)
            continue;
        ZetVector_ZetPresenceNotePushBack(to, &note);
        ZetPresenceNoteDestruct(&note);
    }
}

// One note per text, all in one language; false when one cannot be built.
bool NotesFromTexts(const ZetVector_ZetString *texts, uint32_t language, ZetVector_ZetPresenceNote *to,
                    ZetAllocator *a) {
    // Unlike the two converters above, this gives up at the first failure, and the target may then
    // hold the notes added before it. Callers therefore pass a temporary vector and drop it on
    // false. An empty list of texts succeeds and adds nothing.
    for (const ZetString *t = texts->begin; t != texts->end; ++t) {
        ZetPresenceNote note;
        if (ZetPresenceNoteConstruct(&note, ZetStringCStr(t), language, a) == nullptr)
            return false;
        const bool stored = ZetVector_ZetPresenceNotePushBack(to, &note);
        // Destructed before the result is looked at, so the early return leaks nothing.
        ZetPresenceNoteDestruct(&note);
        if (!stored)
            return false;
    }
    return true;
}

} // namespace

// Notes and contacts.

ZetPresenceNote *ZetPresenceNoteConstruct(ZetPresenceNote *r, const char *text, uint32_t language,
                                          ZetAllocator *allocator) {
    // Null means the text could not be constructed; callers then skip the destruct, as there is no
    // note to release.
    r->language = language;
    return ZetStringConstructCStr(&r->text, text, allocator) ? r : nullptr;
}
ZetPresenceNote *ZetPresenceNoteConstructCopy(ZetPresenceNote *r, const ZetPresenceNote *other) {
    r->language = other->language;
    return ZetStringConstructCopy(&r->text, &other->text) ? r : nullptr;
}
// The language is replaced before the text, so after a null return the note already carries the
// new language.
ZetPresenceNote *ZetPresenceNoteAssign(ZetPresenceNote *r, const ZetPresenceNote *other) {
    r->language = other->language;
    return ZetStringAssign(&r->text, &other->text) ? r : nullptr;
}
void ZetPresenceNoteDestruct(ZetPresenceNote *r) { ZetStringDestruct(&r->text); }
ZetBool ZetPresenceNoteEqual(const ZetPresenceNote *a, const ZetPresenceNote *b) {
    // Both text and language must match: the same text in English and with no language makes two
    // different notes.
    return SameStrings(&a->text, &b->text) && a->language == b->language ? ZET_TRUE : ZET_FALSE;
}
// Notes have no order. Any two count as equivalent under this comparison, so it cannot be used to
// sort or to tell notes apart; equality is decided by ZetPresenceNoteEqual.
ZetBool ZetPresenceNoteLess(const ZetPresenceNote *, const ZetPresenceNote *) { return ZET_FALSE; }
const ZetString *ZetPresenceNoteGetText(const ZetPresenceNote *r) { return &r->text; }
uint32_t ZetPresenceNoteGetLanguage(const ZetPresenceNote *r) { return r->language; }

// Follows the same pattern as a note: the number is set first, and only the string can fail. A
// null return leaves no contact to destruct.
ZetPresenceContact *ZetPresenceContactConstruct(ZetPresenceContact *r, const char *address, uint32_t priority,
                                                ZetAllocator *allocator) {
    r->priority = priority;
    return ZetStringConstructCStr(&r->address, address, allocator) ? r : nullptr;
}
ZetPresenceContact *ZetPresenceContactConstructCopy(ZetPresenceContact *r, const ZetPresenceContact *other) {
    r->priority = other->priority;
    return ZetStringConstructCopy(&r->address, &other->address) ? r : nullptr;
}
ZetPresenceContact *ZetPresenceContactAssign(ZetPresenceContact *r, const ZetPresenceContact *other) {
    r->priority = other->priority;
    return ZetStringAssign(&r->address, &other->address) ? r : nullptr;
}
void ZetPresenceContactDestruct(ZetPresenceContact *r) { ZetStringDestruct(&r->address); }
const ZetString *ZetPresenceContactGetAddress(const ZetPresenceContact *r) { return &r->address; }
uint32_t ZetPresenceContactGetPriority(const ZetPresenceContact *r) { return r->priority; }
// The same address with another priority is a different contact.
ZetBool ZetPresenceContactEqual(const ZetPresenceContact *a, const ZetPresenceContact *b) {
    return SameStrings(&a->address, &b->address) && a->priority == b->priority ? ZET_TRUE : ZET_FALSE;
}

// Tuples.

ZetPresenceTuple *ZetPresenceTupleConstruct(ZetPresenceTuple *r, ZetBool open, const ZetPresenceContact *contact,
                                            const ZetVector_ZetPresenceNote *notes, const char *id,
                                            const ZetString *timestamp, ZetAllocator *allocator) {
    // Works in two stages: every member is first constructed empty, then the values are assigned.
    // That order lets a failure at any assignment be cleaned up by the ordinary destructor, which
    // touches all the members. A new member has to be constructed before the first assignment too.
    r->open = open;
    ZetStringConstructDefault(&r->contact.address, allocator);
    r->contact.priority = contact->priority;
    ZetVector_ZetPresenceNoteConstructDefault(&r->notes, allocator);
    ZetStringConstructDefault(&r->timestamp, allocator);
    ZetStringConstructDefault(&r->id, allocator);
    // A null timestamp is allowed and leaves the string empty; AddTuple uses this for tuples that
    // have not been converted yet. After a null return the tuple is already destructed and the
    // caller must not do it again.
    if (!ZetStringAssign(&r->contact.address, &contact->address) || !ZetVector_ZetPresenceNoteAssign(&r->notes, notes) ||
        !ZetStringAssignCStr(&r->id, id) || (timestamp != nullptr && !ZetStringAssign(&r->timestamp, timestamp))) {
        ZetPresenceTupleDestruct(r);
        return nullptr;
    }
    return r;
}
// A tuple keeps no allocator of its own, so the copy takes the one held by the source's id string.
ZetPresenceTuple *ZetPresenceTupleConstructCopy(ZetPresenceTuple *r, const ZetPresenceTuple *other) {
    return ZetPresenceTupleConstruct(r, other->open, &other->contact, &other->notes, ZetStringCStr(&other->id),
                                     &other->timestamp, other->id.allocator);
}
// Assigns the members one after another and stops at the first failure. A null return can
// therefore leave the target with some new and some old values, though it can still be destructed.
ZetPresenceTuple *ZetPresenceTupleAssign(ZetPresenceTuple *r, const ZetPresenceTuple *other) {
    // Nothing to do when a tuple is assigned to itself, and its vector and strings are not
    // assigned from themselves.
    if (r == other)
        return r;
    r->open = other->open;
    return ZetPresenceContactAssign(&r->contact, &other->contact) && ZetVector_ZetPresenceNoteAssign(&r->notes, &other->notes) &&
                   ZetStringAssign(&r->timestamp, &other->timestamp) && ZetStringAssign(&r->id, &other->id)
               ? r
               : nullptr;
}
// Also called by the constructor on a tuple whose values are only partly assigned, so it may rely
// only on the members having been constructed.
void ZetPresenceTupleDestruct(ZetPresenceTuple *r) {
    ZetPresenceContactDestruct(&r->contact);
    ZetVector_ZetPresenceNoteDestruct(&r->notes);
    ZetStringDestruct(&r->timestamp);
    ZetStringDestruct(&r->id);
}
ZetBool ZetPresenceTupleEqual(const ZetPresenceTuple *a, const ZetPresenceTuple *b) {
    // The timestamp takes part in the comparison. Converting a presence to a document stamps its
    // tuples anew, so a copy made before may compare unequal afterwards although nothing else
    // changed.
    return ZetPresenceContactEqual(&a->contact, &b->contact) && ZetVector_ZetPresenceNoteEqual(&a->notes, &b->notes) &&
                   SameStrings(&a->id, &b->id) && SameStrings(&a->timestamp, &b->timestamp) && a->open == b->open
               ? ZET_TRUE
               : ZET_FALSE;
}
// As with notes, there is no order among tuples.
ZetBool ZetPresenceTupleLess(const ZetPresenceTuple *, const ZetPresenceTuple *) { return ZET_FALSE; }
ZetBool ZetPresenceTupleGetOpen(const ZetPresenceTuple *r) { return r->open; }
const ZetPresenceContact *ZetPresenceTupleGetContact(const ZetPresenceTuple *r) { return &r->contact; }
const ZetVector_ZetPresenceNote *ZetPresenceTupleGetNotes(const ZetPresenceTuple *r) { return &r->notes; }
const ZetString *ZetPresenceTupleGetTimestamp(const ZetPresenceTuple *r) { return &r->timestamp; }
const ZetString *ZetPresenceTupleGetId(const ZetPresenceTuple *r) { return &r->id; }
ZetBool ZetPresenceTupleSetTimestampCStr(ZetPresenceTuple *r, const char *text) {
    return ZetStringAssignCStr(&r->timestamp, text) != nullptr ? ZET_TRUE : ZET_FALSE;
}

// Presence.

ZetPresence *ZetPresenceConstruct(ZetPresence *r, ZetAllocator *allocator) {
    // Cannot fail: it makes an empty presence and returns it. The allocator is kept for the notes
    // and tuples added later.
    ZetVector_ZetPresenceTupleConstructDefault(&r->tuples, allocator);
    ZetVector_ZetPresenceNoteConstructDefault(&r->notes, allocator);
    ZetStringConstructDefault(&r->entity, allocator);
    r->allocator = allocator;
    return r;
}
ZetPresence *ZetPresenceConstructFromUri(ZetPresence *r, const ZetUri *uri, ZetAllocator *allocator) {
    ZetPresenceConstruct(r, allocator);
    // The entity is the text form of the URI. If it cannot be made, the presence is destructed
    // here and null returned, so the caller has nothing to release.
    if (ZetUriToString(uri, &r->entity) == nullptr) {
        ZetPresenceDestruct(r);
        return nullptr;
    }
    return r;
}
ZetPresence *ZetPresenceConstructCopy(ZetPresence *r, const ZetPresence *other) {
    // Constructing an empty presence first gives the assignment a valid target and lets a failed
    // one be undone by the destructor. The copy shares the source's allocator, which
    // ZetPresenceEqual asks for.
    ZetPresenceConstruct(r, other->allocator);
    if (ZetPresenceAssign(r, other) == nullptr) {
        ZetPresenceDestruct(r);
        return nullptr;
    }
    return r;
}
// Replaces tuples, notes and entity but leaves the target's allocator as it was. A failure partway
// can leave some members replaced.
ZetPresence *ZetPresenceAssign(ZetPresence *r, const ZetPresence *other) {
    if (r == other)
        return r;
    return ZetVector_ZetPresenceTupleAssign(&r->tuples, &other->tuples) &&
                   ZetVector_ZetPresenceNoteAssign(&r->notes, &other->notes) && ZetStringAssign(&r->entity, &other->entity)
               ? r
               : nullptr;
}
void ZetPresenceDestruct(ZetPresence *r) {
    ZetVector_ZetPresenceTupleDestruct(&r->tuples);
    ZetVector_ZetPresenceNoteDestruct(&r->notes);
    ZetStringDestruct(&r->entity);
}
// The allocators must be the same object as well: a presence assigned from one with another
// allocator has equal contents and still compares unequal.
ZetBool ZetPresenceEqual(const ZetPresence *a, const ZetPresence *b) {
    return ZetVector_ZetPresenceTupleEqual(&a->tuples, &b->tuples) && ZetVector_ZetPresenceNoteEqual(&a->notes, &b->notes) &&
                   SameStrings(&a->entity, &b->entity) && a->allocator == b->allocator
               ? ZET_TRUE
               : ZET_FALSE;
}
const ZetString *ZetPresenceGetEntity(const ZetPresence *r) { return &r->entity; }
const char *ZetPresenceGetEntityCStr(const ZetPresence *r) { return ZetStringCStr(&r->entity); }
const ZetVector_ZetPresenceTuple *ZetPresenceGetTuples(const ZetPresence *r) { return &r->tuples; }

ZetPresence *ZetPresenceAddNote(ZetPresence *r, const ZetString *text, uint32_t language) {
    return ZetPresenceAddNoteCStr(r, ZetStringCStr(text), language);
}

// Replaces all document-level notes, where ZetPresenceAddNote appends one. An empty list of texts
// clears them.
ZetPresence *ZetPresenceSetNotes(ZetPresence *r, const ZetVector_ZetString *texts, uint32_t language) {
    ZetVector_ZetPresenceNote notes;
    ZetVector_ZetPresenceNoteConstructDefault(&notes, r->allocator);
    // Built aside first, so a failure keeps the old notes.
    const bool ok = NotesFromTexts(texts, language, &notes, r->allocator) &&
                    ZetVector_ZetPresenceNoteSwap(&r->notes, &notes);
    // After a successful swap this releases the old notes, and after a failure the unfinished new
    // ones.
    ZetVector_ZetPresenceNoteDestruct(&notes);
    return ok ? r : nullptr;
}

// Appends without looking for an equal note, so adding the same text twice stores it twice. On
// failure the notes already held are not touched by the code here.
ZetPresence *ZetPresenceAddNoteCStr(ZetPresence *r, const char *text, uint32_t language) {
    ZetPresenceNote note;
    if (ZetPresenceNoteConstruct(&note, text, language, r->allocator) == nullptr)
        return nullptr;
    const bool ok = ZetVector_ZetPresenceNotePushBack(&r->notes, &note);
    ZetPresenceNoteDestruct(&note);
    return ok ? r : nullptr;
}

// Appends a tuple with one note per text and no timestamp; the stamp is set when the presence is
// converted. The id is not compared with those present, so a repeated id gives a second tuple and
// not an update.
ZetPresence *ZetPresenceAddTuple(ZetPresence *r, const ZetString *id, ZetBool open, const ZetString *address,
                                 uint32_t priority, const ZetVector_ZetString *noteTexts, uint32_t language) {
    ZetVector_ZetPresenceNote notes;
    ZetVector_ZetPresenceNoteConstructDefault(&notes, r->allocator);
    bool ok = NotesFromTexts(noteTexts, language, &notes, r->allocator);
    // A temporary view used only to hand address and priority to the tuple's constructor. It is
    // not destructed, because the address string remains the caller's.
    ZetPresenceContact contact = {*address, priority};
    ZetPresenceTuple tuple;
    ok = ok && ZetPresenceTupleConstruct(&tuple, open, &contact, &notes, ZetStringCStr(id), nullptr, r->allocator);
    // The tuple exists only if its construction succeeded, so both the push and the destruct stay
    // inside this branch. The notes vector is released on every path.
    if (ok) {
        ok = ZetVector_ZetPresenceTuplePushBack(&r->tuples, &tuple);
        ZetPresenceTupleDestruct(&tuple);
    }
    ZetVector_ZetPresenceNoteDestruct(&notes);
    return ok ? r : nullptr;
}

// Returns null when the time cannot be broken down, and the buffer is then left as the caller set
// it.
char *ZetPresenceFormatTimestamp(ZetTime wallTime, char *buffer, ZetSizeT size) {
    ZetGregorianTime local;
    if (ZetGregorianTimeConstruct(&local, wallTime) == nullptr)
        return nullptr;
    return ZetGregorianTimeFormat(&local, buffer, size);
}

// The presence is not const because its tuples are stamped on the way. ZET_FALSE is returned only
// for a null argument; everything built here comes from the document's allocator.
ZetBool ZetPresenceToPresencePackage(ZetPresence *presence, ZetPresencePackagePresence *document) {
    if (presence == nullptr || document == nullptr)
        return ZET_FALSE;
    ZetAllocator *a = document->allocator;
    // Starts empty so that it is a valid string even if no timestamp can be made. One stamp is
    // taken before the loop, which gives all tuples of a document the same time.
    char stamp[32] = "";
    ZetPresenceFormatTimestamp(ZetTimeGetCurrentWallTime(), stamp, sizeof stamp);
    ZetPresencePackagePresenceSetEntity(document, &presence->entity);
    // With no notes the setter is not called, so notes already in the document stay there. The
    // same holds for tuples below, where an empty list returns early.
    if (presence->notes.begin != presence->notes.end) {
        ZetVector_ZetPresencePackageNote notes;
        ZetVector_ZetPresencePackageNoteConstructDefault(&notes, a);
        NotesToPackage(&presence->notes, &notes, a);
        ZetPresencePackagePresenceSetNote(document, &notes);
        ZetVector_ZetPresencePackageNoteDestruct(&notes);
    }
    if (presence->tuples.begin == presence->tuples.end)
        return ZET_TRUE;
    ZetVector_ZetPresencePackageTuple tuples;
    ZetVector_ZetPresencePackageTupleConstructDefault(&tuples, a);
    for (ZetPresenceTuple *t = presence->tuples.begin; t != presence->tuples.end; ++t) {
        // The presence keeps the same timestamp that goes into the document, including for a tuple
        // that is then left out.
        ZetStringAssignCStr(&t->timestamp, stamp);
        ZetPresencePackageStatus status;
        ZetPresencePackageStatusConstructDefault(&status, a);
        ZetPresencePackageStatusSetBasic(&status, t->open ? ZetPresencePackageBasic_open : ZetPresencePackageBasic_closed);
        ZetPresencePackageTuple tuple;
        const bool built = ZetPresencePackageTupleConstruct(&tuple, &status, &t->id, a) != nullptr;
        // Released straight after the tuple is built and before the test, so the skip needs no
        // cleanup of its own.
        ZetPresencePackageStatusDestruct(&status);
        if (!built)
            continue;
        ZetPresencePackageContact contact;
        ZetPresencePackageContactConstructDefault(&contact, a);
        ZetPresencePackageContactSetValue(&contact, &t->contact.address);
        ZetPresencePackageContactSetPriority(&contact, t->contact.priority);
        ZetPresencePackageTupleSetContact(&tuple, &contact);
        ZetPresencePackageContactDestruct(&contact);
        // A tuple without notes is written without a note list. The reverse conversion passes over
        // such tuples, so it does not survive a round trip.
        if (t->notes.begin != t->notes.end) {
            ZetVector_ZetPresencePackageNote notes;
            ZetVector_ZetPresencePackageNoteConstructDefault(&notes, a);
            NotesToPackage(&t->notes, &notes, a);
            ZetPresencePackageTupleSetNote(&tuple, &notes);
            ZetVector_ZetPresencePackageNoteDestruct(&notes);
        }
        ZetPresencePackageTupleSetTimestampCStr(&tuple, stamp);
        ZetVector_ZetPresencePackageTuplePushBack(&tuples, &tuple);
        ZetPresencePackageTupleDestruct(&tuple);
    }
    ZetPresencePackagePresenceSetTuple(document, &tuples);
    ZetVector_ZetPresencePackageTupleDestruct(&tuples);
    return ZET_TRUE;
}

// Entity and tuples are replaced by those of the document. ZET_FALSE comes back only for a null
// argument, and the presence must already be constructed, since its allocator and members are
// used.
ZetBool ZetPresenceFromPresencePackage(const ZetPresencePackagePresence *document, ZetPresence *presence) {
    if (presence == nullptr || document == nullptr)
        return ZET_FALSE;
    ZetAllocator *a = presence->allocator;
    ZetStringAssign(&presence->entity, &document->entity);
    // If the document has no note list the present notes are kept, unlike tuples, which are
    // replaced even when the document has none.
    if (const ZetVector_ZetPresencePackageNote *notes = ZetPresencePackagePresenceGetNote(document)) {
        ZetVector_ZetPresenceNote converted;
        ZetVector_ZetPresenceNoteConstructDefault(&converted, a);
        NotesFromPackage(notes, &converted, a);
        ZetVector_ZetPresenceNoteAssign(&presence->notes, &converted);
        ZetVector_ZetPresenceNoteDestruct(&converted);
    }
    // Collected aside and assigned at the end, so the old tuples stay in place while the document
    // is read.
    ZetVector_ZetPresenceTuple tuples;
    ZetVector_ZetPresenceTupleConstructDefault(&tuples, a);
    const ZetVector_ZetPresencePackageTuple *list = ZetPresencePackagePresenceGetTuple(document);
    // A missing list is handled by the test of list in both the start value and the condition: the
    // loop body is not entered and the collected list stays empty.
    for (const ZetPresencePackageTuple *t = list ? list->begin : nullptr; list && t != list->end; ++t) {
        const ZetVector_ZetPresencePackageNote *notes = ZetPresencePackageTupleGetNote(t);
        if (notes == nullptr || notes->begin == notes->end)
            continue; // a tuple without notes is not taken over
        const ZetPresencePackageBasic *basic = ZetPresencePackageStatusGetBasic(&t->status);
        const ZetPresencePackageContact *c = ZetPresencePackageTupleGetContact(t);
        // Missing parts get defaults: no contact gives an empty address with priority 0, and a
        // contact without a priority gives 0.
        const uint32_t *priority = c ? ZetPresencePackageContactGetPriority(c) : nullptr;
        ZetPresenceContact contact;
        // The contact is constructed before the notes vector, so skipping here leaves nothing to
        // release.
        if (ZetPresenceContactConstruct(&contact, c ? ZetStringCStr(&c->value) : "", priority ? *priority : 0, a) ==
            nullptr)
            continue;
        ZetVector_ZetPresenceNote converted;
        ZetVector_ZetPresenceNoteConstructDefault(&converted, a);
        NotesFromPackage(notes, &converted, a);
        ZetPresenceTuple tuple;
        // Only an explicit open counts as open; a tuple with no basic status is taken as closed.
        const ZetBool open = basic != nullptr && *basic == ZetPresencePackageBasic_open ? ZET_TRUE : ZET_FALSE;
        // The timestamp is passed as a pointer that may be null, which the constructor accepts and
        // turns into an empty string. The tuple is kept even if some of its notes could not be
        // converted, as the earlier test looks only at the document's list.
        if (ZetPresenceTupleConstruct(&tuple, open, &contact, &converted, ZetStringCStr(&t->id),
                                      ZetPresencePackageTupleGetTimestamp(t), a) != nullptr) {
            ZetVector_ZetPresenceTuplePushBack(&tuples, &tuple);
            ZetPresenceTupleDestruct(&tuple);
        }
        // The notes and the contact are released whether or not the tuple was built, since the
        // tuple has its own members.
        ZetVector_ZetPresenceNoteDestruct(&converted);
        ZetPresenceContactDestruct(&contact);
    }
    // Takes the place of all former tuples. They are not merged by id, so a tuple absent from the
    // document is gone afterwards.
    ZetVector_ZetPresenceTupleAssign(&presence->tuples, &tuples);
    ZetVector_ZetPresenceTupleDestruct(&tuples);
    return ZET_TRUE;
}
