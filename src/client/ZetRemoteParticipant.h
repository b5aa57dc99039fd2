// Remote participants and their sources: one member of the call's far side
// and its media sources, shared by the conference, the local participant, the
// receivers and the application through handles (client/ZetClientUtils.h).
// Each record has its own lock over its count and contents; the count changes
// and is logged inside the lock, destruction runs after it is left, on the
// thread that dropped the last reference.
// A participant holds a reference to each of its sources and each source one
// to its participant: the cycle is broken only by emptying the source list
// (TakeSources, or UpdateSources with an empty list). Lock order: the
// participant's lock before a source's.
#pragma once

#include "Os/ZetMutex.h"
#include "Os/ZetUnordered.h"
#include "Os/ZetUri.h"
#include "Signaling/ZetMedia.h"
#include "client/ZetClientUtils.h"

struct ZetLocalParticipant;
struct ZetClientConference;

#define ZET_REMOTE_PARTICIPANT_NOT_SELECTED 24u

typedef struct ZetRemoteSourceImpl {
    ZetMutex lock;                   // refs and source
    ZetSource source;                // owned copy; its id never changes
    ZetRemoteParticipant participant; // the owner; one reference
    void *appData;                   // the application's; handed to sourceDestroyed
    int32_t refs;                    // 1 at construction
    ZetAllocator *allocator;         // frees the record
} ZetRemoteSourceImpl;

typedef struct ZetRemoteParticipantImpl {
    ZetMutex lock; // refs and sources
    ZetString name;
    ZetUri uri;                      // the key of the conference's participant map
    ZetVector_ZetRemoteSource sources; // one reference each, in the order of the last list
    uint32_t selectedSlot;           // ZET_REMOTE_PARTICIPANT_NOT_SELECTED when not selected
    ZetBool isLocal;                 // uri is one of the local participant's addresses
    void *appData;                   // the application's; never read here
    int32_t refs;                    // 1 at construction
    struct ZetClientConference *conference;         // null for the peer of a point-to-point call
    struct ZetLocalParticipant *localParticipant;   // may be null (no isLocal, no sourceDestroyed)
    ZetAllocator *allocator;         // frees the record and allocates its sources
} ZetRemoteParticipantImpl;

// ---- Remote sources.

// Copies the description and takes a participant reference; refs 1. Null, holding nothing, on failure.
ZetRemoteSourceImpl *ZetRemoteSourceImplConstruct(ZetRemoteSourceImpl *source, const ZetSource *description,
                                                  ZetRemoteParticipantImpl *participant, ZetAllocator *allocator);
// Reports sourceDestroyed, then drops the participant reference (which may destroy it).
void ZetRemoteSourceImplDestruct(ZetRemoteSourceImpl *source);
// Replaces the description under the source's lock; ZET_FALSE, the old one kept, when it cannot be copied.
ZetBool ZetRemoteSourceImplSetSource(ZetRemoteSourceImpl *source, const ZetSource *description);
// The record from allocator, holding the construction reference; null on failure.
ZetRemoteSource *ZetRemoteSourceConstruct(ZetRemoteSource *handle, const ZetSource *description,
                                          ZetRemoteParticipantImpl *participant, ZetAllocator *allocator);
// The local participant of the source's participant.
struct ZetLocalParticipant *ZetRemoteSourceGetLocalParticipant(const ZetRemoteSource *source);

// Requests of the application, routed through the local participant; each is
// ZET_FALSE when its target (call, conference, receiver, decoder) is absent.
struct ZetShowParams;
struct ZetClientReceiverStatistics;
ZetBool ZetRemoteSourceShow(const ZetRemoteSource *source, const struct ZetShowParams *params);
ZetBool ZetRemoteSourceSelect(const ZetRemoteSource *source);
// Drops the receiver's decoder, then asks the far side to stop sending.
ZetBool ZetRemoteSourceHide(const ZetRemoteSource *source);
ZetBool ZetRemoteSourceGetStatistics(const ZetRemoteSource *source, struct ZetClientReceiverStatistics *statistics);
// format (constructed by the caller) is assigned the current decoder's format.
ZetBool ZetRemoteSourceGetCurrentCodec(const ZetRemoteSource *source, ZetMedia *format);
ZetBool ZetRemoteSourceDecoderControl(const ZetRemoteSource *source, int32_t value);

// ---- Remote participants.

// name may be null (printed as ""); one source per description, each holding
// a participant reference (refs = 1 + sources). A source that cannot be built
// is left out. Null, holding nothing, when the record itself cannot be built.
ZetRemoteParticipantImpl *ZetRemoteParticipantImplConstruct(ZetRemoteParticipantImpl *participant, const char *name,
                                                            const ZetUri *uri, const ZetVector_ZetSource *sources,
                                                            struct ZetClientConference *conference,
                                                            struct ZetLocalParticipant *localParticipant,
                                                            ZetAllocator *allocator);
void ZetRemoteParticipantImplDestruct(ZetRemoteParticipantImpl *participant);
ZetRemoteParticipant *ZetRemoteParticipantConstruct(ZetRemoteParticipant *handle, const char *name, const ZetUri *uri,
                                                    const ZetVector_ZetSource *sources,
                                                    struct ZetClientConference *conference,
                                                    struct ZetLocalParticipant *localParticipant,
                                                    ZetAllocator *allocator);
// Stores the record and adds a reference.
ZetRemoteParticipant *ZetRemoteParticipantConstructFromImpl(ZetRemoteParticipant *handle,
                                                            ZetRemoteParticipantImpl *participant);

// ---- The source list, each under the participant's lock. A ZET_FALSE from
// Get, Take or Add means out of memory with nothing changed.

// Appends the sources to out, one new reference each.
ZetBool ZetRemoteParticipantGetSources(ZetRemoteParticipantImpl *participant, ZetVector_ZetRemoteSource *out);
// Appends the sources to out and empties the participant's list: they move to the caller.
ZetBool ZetRemoteParticipantTakeSources(ZetRemoteParticipantImpl *participant, ZetVector_ZetRemoteSource *out);
// Appends a source seen only in the media of a point-to-point call.
ZetBool ZetRemoteParticipantAddSource(ZetRemoteParticipantImpl *participant, const ZetRemoteSource *source);
// Makes the list follow `descriptions` by source id: a source already present
// takes the new description and is appended to updated; a new id gets a new
// source, appended to added; what is left goes to removed (appended after its
// earlier entries). An id given twice matches once and is added once more.
// ZET_FALSE when out of memory: with nothing changed when it happens before
// the list was emptied, else with the sources that could not be built left
// out, or a description kept.
ZetBool ZetRemoteParticipantUpdateSources(ZetRemoteParticipantImpl *participant,
                                          const ZetVector_ZetSource *descriptions, ZetVector_ZetRemoteSource *added,
                                          ZetVector_ZetRemoteSource *removed, ZetVector_ZetRemoteSource *updated);

// ---- The conference's participant map: URI (ZetUriEqual, the hash given at
// construction, ZetUriHash in use) to participant; a node owns a URI copy and
// one participant reference.

ZET_DECLARE_UNORDERED(ZetUri, ZetRemoteParticipant);
ZET_DECLARE_LIST(ZetPair_ZetUri__ZetRemoteParticipant);
typedef ZetUnorderedBucket<ZetUri, ZetRemoteParticipant> ZetUnorderedBucket_ZetUri__ZetRemoteParticipant;
typedef ZetVector<ZetUnorderedBucket_ZetUri__ZetRemoteParticipant>
    ZetVector_ZetUnorderedBucket_ZetUri__ZetRemoteParticipant; // the map's own bucket vector
