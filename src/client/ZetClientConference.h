// The multi-party side of a call to a conference focus: joins through a
// membership made over the call's session, turns its notifications into remote
// participants and sources, keeps the participants this client shows (each in
// a numbered slot) and carries the client's requests to the focus.
// Reports are queued and delivered one at a time, in the order they were
// posted, by whichever thread found the conference idle; no lock of the
// conference is held while a handler runs, so a handler may call it.
#pragma once

#include "Cmcp/ZetCmcpMembership.h"
#include "Os/ZetDeque.h"
#include "Os/ZetMutex.h"
#include "Os/ZetString.h"
#include "client/ZetRemoteParticipant.h"

struct ZetLocalParticipant;

typedef uint32_t ZetClientConferenceState;
enum : ZetClientConferenceState {
    ZET_CONFERENCE_STATE_IDLE = 0,
    ZET_CONFERENCE_STATE_CREATING = 1,
    ZET_CONFERENCE_STATE_JOINING = 2,
    ZET_CONFERENCE_STATE_JOINED = 3,
    ZET_CONFERENCE_STATE_LEAVING = 4,
    ZET_CONFERENCE_STATE_ENDED = 5,
};

// Slots of the user-selected list; ZET_REMOTE_PARTICIPANT_NOT_SELECTED (24) means none.
#define ZET_CONFERENCE_MAX_SELECTED 24u

struct ZetClientConference;
// Each receives the conference first and `userData` last; null ones are skipped.
typedef struct ZetClientConferenceHandlers {
    void (*onJoinResult)(struct ZetClientConference *c, uint32_t code, void *userData); // a ZetCmcpJoinResult
    void (*onLeft)(struct ZetClientConference *c, uint8_t succeeded, void *userData);
    void (*onTerminated)(struct ZetClientConference *c, uint32_t code, void *userData);
    void (*onParticipantAdded)(struct ZetClientConference *c, ZetRemoteParticipant *participant, void *userData);
    void (*onParticipantRemoved)(struct ZetClientConference *c, ZetRemoteParticipant *participant, void *userData);
    void (*onParticipantUpdated)(struct ZetClientConference *c, ZetRemoteParticipant *participant, void *userData);
    void (*onSourceAdded)(struct ZetClientConference *c, ZetRemoteParticipant *participant, ZetRemoteSource *source,
                          void *userData);
    void (*onSourceRemoved)(struct ZetClientConference *c, ZetRemoteParticipant *participant,
                            ZetRemoteSource *source, void *userData);
    // Without it updated sources are not reported at all.
    void (*onSourceUpdated)(struct ZetClientConference *c, ZetRemoteParticipant *participant,
                            ZetRemoteSource *source, void *userData);
    // Parallel arrays of count entries; slot 24 on either side means not selected.
    void (*onSelectionChanged)(struct ZetClientConference *c, ZetRemoteParticipant *participants,
                               const uint32_t *oldSlots, const uint32_t *newSlots, uint32_t count,
                               uint32_t selectedCount, void *userData);
    void (*onGenericData)(struct ZetClientConference *c, const char *source, const char *destination,
                          const char *name, const char *content, void *userData);
} ZetClientConferenceHandlers;

typedef struct ZetClientConference {
    ZetMutex lock; // everything but delivery
    ZetString name;
    ZetCmcpMembershipListener membershipListener;
    ZetUnordered_ZetUri__ZetRemoteParticipant participants; // one reference each
    ZetVector_ZetRemoteParticipant selectionOrder;           // the focus's selected participants, at most 24
    ZetVector_ZetRemoteParticipant userSelected;             // index = slot
    ZetDeque_ZetVoidPtr updateQueue;                         // updates waiting for delivery
    ZetMutex deliveryLock;                                   // held while one update is delivered
    ZetClientConferenceState state;
    ZetBool delivering;
    ZetBool deliveryStopped;
    uint32_t selfViewLoopbackPolicy; // 0 like anyone, 1 never self, 2 self only when alone
    uint32_t numSelected;
    ZetClientConferenceHandlers handlers;
    void *userData;
    struct ZetLocalParticipant *localParticipant;
    ZetAllocator *allocator;
    ZetCmcpMembershipHandle *membership; // one reference, or null
    ZetBool capWarned;                   // the participant cap was logged
} ZetClientConference;

// Participants one conference keeps (default 1024); entries beyond are left out.
void ZetClientConferenceSetMaxParticipants(uint32_t count);

// State 0, policy 2, N 0, no handlers. Null on failure.
ZetClientConference *ZetClientConferenceConstruct(ZetClientConference *conference, const char *name, void *userData,
                                                  struct ZetLocalParticipant *localParticipant,
                                                  ZetAllocator *allocator);
// Stops, then frees everything it holds.
void ZetClientConferenceDestruct(ZetClientConference *conference);
// Creates the membership over the call's session and asks to join; only in state 0.
ZetBool ZetClientConferenceStart(ZetClientConference *conference);
// In joining or joined: removes everyone and asks to leave; onLeft follows.
ZetBool ZetClientConferenceLeave(ZetClientConference *conference);
// Removes everyone, closes the membership and waits for a delivery in progress; nothing is delivered after.
// From inside one of its handlers it returns at once and the rest of that delivery is dropped.
void ZetClientConferenceStop(ZetClientConference *conference);
ZetClientConferenceState ZetClientConferenceGetState(ZetClientConference *conference);

// Appends every participant, one reference each.
ZetBool ZetClientConferenceGetParticipants(ZetClientConference *conference, ZetVector_ZetRemoteParticipant *out);
// The participant of that URI in out with a reference, or null.
ZetRemoteParticipant *ZetClientConferenceFindParticipant(ZetClientConference *conference, ZetRemoteParticipant *out,
                                                         const ZetUri *uri);
// Copies the name cut to size (always terminated); ZET_FALSE for a null or empty buffer.
ZetBool ZetClientConferenceGetName(ZetClientConference *conference, char *buffer, ZetSizeT size);

void ZetClientConferenceSetNumSelected(ZetClientConference *conference, uint32_t count);
void ZetClientConferenceSetSelfViewLoopbackPolicy(ZetClientConference *conference, uint32_t policy);

// Requests to the focus: ZET_TRUE when sent, ZET_FALSE without a membership.
ZetBool ZetClientConferenceShowSource(ZetClientConference *conference, const ZetRemoteSource *source,
                                      const ZetShowParams *params);
ZetBool ZetClientConferenceSelectSource(ZetClientConference *conference, const ZetRemoteSource *source);
ZetBool ZetClientConferenceHideSource(ZetClientConference *conference, const ZetRemoteSource *source);
// The six show values, passed through unchanged.
ZetBool ZetClientConferenceSetShowParameters(ZetClientConference *conference, const uint32_t *ids,
                                             const ZetBool *onFlags, ZetBool defaultOn, const ZetShowParams *params,
                                             ZetSizeT count, ZetBool markOthersOff);
ZetBool ZetClientConferenceSetAudioReceiveMode(ZetClientConference *conference, uint32_t mode);
ZetBool ZetClientConferenceSetReceiveBandwidth(ZetClientConference *conference, uint32_t bitRate);
ZetBool ZetClientConferenceSendGenericData(ZetClientConference *conference, const char *source,
                                           const char *destination, const char *name, const char *content);
