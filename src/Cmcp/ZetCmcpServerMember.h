// The focus's side of one member: made by the stack for a conferenceJoin that
// opens a dialog; asks the focus application whether the member may join,
// accepts or rejects it, passes its requests on and notifies its subscribers
// of rosters, selections and meshes. Listener calls, package building and
// sends happen with no lock held; the member's lock is taken after the stack's.
#pragma once

#include "Cmcp/ZetCmcpRoster.h"
#include "Cmcp/ZetCmcpServerSubscriber.h"
#include "ProtocolStack/ZetProtocolConverters.h"

struct ZetCmcpServerMemberHandle;

typedef enum ZetCmcpServerMemberState {
    ZET_CMCPSERVERMEMBERSTATE_IDLE = 0,
    ZET_CMCPSERVERMEMBERSTATE_AUTHORIZING = 1,
    ZET_CMCPSERVERMEMBERSTATE_ACCEPTED_EARLY = 2, // accepted while the application still decides
    ZET_CMCPSERVERMEMBERSTATE_WAIT_ACCEPT = 3,
    ZET_CMCPSERVERMEMBERSTATE_JOINED = 4,
    ZET_CMCPSERVERMEMBERSTATE_LEAVING = 5,
    ZET_CMCPSERVERMEMBERSTATE_TERMINATED = 6,
} ZetCmcpServerMemberState;

// OnMemberTerminated reasons.
typedef enum ZetCmcpServerMemberEnd {
    ZET_CMCPSERVERMEMBEREND_ACCEPT_NOT_SENT = 0,
    ZET_CMCPSERVERMEMBEREND_NO_RESPONSE = 1,  // to conferenceAccept
    ZET_CMCPSERVERMEMBEREND_UNUSABLE = 2,     // response to conferenceAccept
    ZET_CMCPSERVERMEMBEREND_LEFT = 3,         // conferenceLeave, or conferenceAccept answered 404
    ZET_CMCPSERVERMEMBEREND_CLOSED = 5,       // by the focus
    ZET_CMCPSERVERMEMBEREND_CLIENT_ERROR = 6, // conferenceAccept answered with another 4xx
    ZET_CMCPSERVERMEMBEREND_OTHER = 7,
} ZetCmcpServerMemberEnd;

// One generation of a conferenceShowSelected, as the application gets it.
typedef struct ZetCmcpGenerationRequest {
    uint32_t id;
    uint32_t on; // 1 when the generation is "on"
    ZetShowParams params;
    ZetAllocator *allocator;
} ZetCmcpGenerationRequest;
ZET_ELEMENT_PLAIN(ZetCmcpGenerationRequest);
typedef ZetVector<ZetCmcpGenerationRequest> ZetVector_ZetCmcpGenerationRequest; // plain copies, no ordering

// The focus application's table; the listener object starts with it. The first two slots must be set.
typedef struct ZetCmcpServerMemberListener {
    const struct ZetCmcpServerMemberListenerTable *table;
} ZetCmcpServerMemberListener;
typedef struct ZetCmcpServerMemberListenerTable {
    // True: the join may proceed (accept now or later); false refuses it. meshId may be null.
    ZetBool (*onMemberJoin)(ZetCmcpServerMemberListener *listener, struct ZetCmcpServerMemberHandle *member,
                            ZetCmcpSessionHandle *session, const char *conference, const char *meshId);
    void (*onMemberTerminated)(ZetCmcpServerMemberListener *listener, struct ZetCmcpServerMemberHandle *member,
                               uint32_t reason); // a ZetCmcpServerMemberEnd
    ZetBool (*onShowSource)(ZetCmcpServerMemberListener *listener, struct ZetCmcpServerMemberHandle *member,
                            uint32_t sourceId, const ZetShowParams *params);
    ZetBool (*onShowGenerations)(ZetCmcpServerMemberListener *listener, struct ZetCmcpServerMemberHandle *member,
                                 const ZetVector_ZetCmcpGenerationRequest *generations);
    void (*onDynamicAudio)(ZetCmcpServerMemberListener *listener, struct ZetCmcpServerMemberHandle *member,
                           uint32_t count);
    ZetBool (*onAutoSource)(ZetCmcpServerMemberListener *listener, struct ZetCmcpServerMemberHandle *member,
                            uint32_t sourceId);
    ZetBool (*onHideSource)(ZetCmcpServerMemberListener *listener, struct ZetCmcpServerMemberHandle *member,
                            uint32_t sourceId);
    void (*onSelfViewPolicy)(ZetCmcpServerMemberListener *listener, struct ZetCmcpServerMemberHandle *member,
                             uint32_t policy); // 0, 1 or 2
    void (*onDynamicViewPolicy)(ZetCmcpServerMemberListener *listener, struct ZetCmcpServerMemberHandle *member,
                                ZetBool showEvenIfStatic);
    // The current state for a new subscriber; false sends nothing.
    ZetBool (*getRoster)(ZetCmcpServerMemberListener *listener, struct ZetCmcpServerMemberHandle *member,
                         ZetVector_ZetCmcpRosterEntry *roster);
    ZetBool (*getSelectedParticipants)(ZetCmcpServerMemberListener *listener,
                                       struct ZetCmcpServerMemberHandle *member, ZetVector_ZetUri *selected);
    ZetBool (*getConferenceFoci)(ZetCmcpServerMemberListener *listener, struct ZetCmcpServerMemberHandle *member,
                                 ZetVector_ZetCmcpMeshEntry *meshes);
    void (*onGenericData)(ZetCmcpServerMemberListener *listener, struct ZetCmcpServerMemberHandle *member,
                          const char *source, const char *destination, const char *protocol, const char *content);
} ZetCmcpServerMemberListenerTable;

// Named operations of the handle; each is the function of the same name below.
typedef struct ZetCmcpServerMemberOperations {
    ZetBool (*accept)(struct ZetCmcpServerMemberHandle *member);
    ZetBool (*reject)(struct ZetCmcpServerMemberHandle *member);
    ZetBool (*leave)(struct ZetCmcpServerMemberHandle *member);
    ZetBool (*close)(struct ZetCmcpServerMemberHandle *member);
    ZetBool (*notifyRoster)(struct ZetCmcpServerMemberHandle *member, const ZetVector_ZetCmcpRosterEntry *roster);
    ZetBool (*notifyRosterChange)(struct ZetCmcpServerMemberHandle *member, const ZetVector_ZetCmcpRosterEntry *joined,
                                  const ZetVector_ZetCmcpRosterEntry *updated, const ZetVector_ZetUri *left);
    ZetBool (*notifySelectedParticipants)(struct ZetCmcpServerMemberHandle *member, const ZetVector_ZetUri *selected);
    ZetBool (*notifyConferenceFoci)(struct ZetCmcpServerMemberHandle *member, const ZetVector_ZetCmcpMeshEntry *added,
                                    const ZetVector_ZetCmcpMeshEntry *updated, const ZetVector_ZetString *removed);
    const char *(*getMeshId)(struct ZetCmcpServerMemberHandle *member);
    ZetBool (*sendGenericData)(struct ZetCmcpServerMemberHandle *member, const char *source,
                               const char *destination, const char *protocol, const char *content);
} ZetCmcpServerMemberOperations;

typedef struct ZetCmcpServerMemberHandle {
    ZetProtocolRef *reference;
    const ZetCmcpServerMemberOperations *operations;
} ZetCmcpServerMemberHandle;

typedef struct ZetCmcpServerMember {
    ZetMutex lock; // state, subscriber pointers, strings
    ZetProtocolRef reference;
    ZetCmcpServerMemberHandle handle;
    ZetCmcpDialog dialog;
    ZetString conference;
    ZetString meshId;
    ZetBool meshIdPresent;
    uint32_t state;                        // ZetCmcpServerMemberState
    ZetCmcpServerMemberListener *listener; // the stack's, copied at join time
    ZetCmcpServerSubscriberHandle *rosterSubscriber; // each holds a reference, or null
    ZetCmcpServerSubscriberHandle *selectionSubscriber;
    ZetCmcpServerSubscriberHandle *fociSubscriber;
    ZetCmcpSignalingStack *stack;
} ZetCmcpServerMember;

// With one reference for the caller; freed from the stack's object allocator when the last one goes.
ZetCmcpServerMember *ZetCmcpServerMemberConstruct(ZetCmcpServerMember *member, ZetCmcpSignalingStack *stack,
                                                  uint32_t dialogId, ZetRemoteEntity *remote);
// A member on a new dialog, registered with the stack and as a participant of its session;
// its dialog with a reference for the caller, or null.
ZetCmcpDialog *ZetCmcpSignalingStackCreateServerMember(ZetCmcpSignalingStack *stack, ZetRemoteEntity *remote);

// Participants: the members that joined through each session, keyed by the session's peer URI.
// Add takes a reference ("Multimap Insert failed when adding %s" when it cannot).
ZetBool ZetCmcpSignalingStackAddParticipant(ZetCmcpSignalingStack *stack, ZetCmcpServerMember *member);
// Drops this member's entry and its reference; nothing when it has none.
void ZetCmcpSignalingStackRemoveParticipant(ZetCmcpSignalingStack *stack, ZetCmcpServerMemberHandle *member);
// The member joined through that peer to that conference, with a reference added, or null.
ZetCmcpServerMemberHandle *ZetCmcpSignalingStackFindParticipant(ZetCmcpSignalingStack *stack, const char *peerUri,
                                                                const char *conference);

// Only while authorizing (sent once the application has decided) or waiting for it.
ZetBool ZetCmcpServerMemberAccept(ZetCmcpServerMemberHandle *member);
// Only while authorizing or waiting for the accept.
ZetBool ZetCmcpServerMemberReject(ZetCmcpServerMemberHandle *member);
// Only while joined: sends conferenceLeave; the member's own leave or Close ends it.
ZetBool ZetCmcpServerMemberLeave(ZetCmcpServerMemberHandle *member);
ZetBool ZetCmcpServerMemberClose(ZetCmcpServerMemberHandle *member);
// Notifications, only while joined and with a subscriber for the package. Each returns false when
// nothing could be sent (not joined, no subscriber, the package not built or not sent); an empty
// roster or change sends nothing and is true.
ZetBool ZetCmcpServerMemberNotifyRoster(ZetCmcpServerMemberHandle *member, const ZetVector_ZetCmcpRosterEntry *roster);
ZetBool ZetCmcpServerMemberNotifyRosterChange(ZetCmcpServerMemberHandle *member,
                                              const ZetVector_ZetCmcpRosterEntry *joined,
                                              const ZetVector_ZetCmcpRosterEntry *updated,
                                              const ZetVector_ZetUri *left);
ZetBool ZetCmcpServerMemberNotifySelectedParticipants(ZetCmcpServerMemberHandle *member,
                                                      const ZetVector_ZetUri *selected);
// A partial mesh notification; the lists may be null.
ZetBool ZetCmcpServerMemberNotifyConferenceFoci(ZetCmcpServerMemberHandle *member,
                                                const ZetVector_ZetCmcpMeshEntry *added,
                                                const ZetVector_ZetCmcpMeshEntry *updated,
                                                const ZetVector_ZetString *removed);
// Empty when the join named no mesh; valid while the member lives.
const char *ZetCmcpServerMemberGetMeshId(ZetCmcpServerMemberHandle *member);
ZetBool ZetCmcpServerMemberSendGenericData(ZetCmcpServerMemberHandle *member, const char *source,
                                           const char *destination, const char *protocol, const char *content);

// ---- internal: for the server subscriber ----
typedef enum ZetCmcpServerPackage {
    ZET_CMCPSERVERPACKAGE_PARTICIPANT = 0,
    ZET_CMCPSERVERPACKAGE_SELECTED = 1,
    ZET_CMCPSERVERPACKAGE_MESH = 2,
} ZetCmcpServerPackage;
// The subscriber carries the package from now on (a previous one is released); the member sends
// it the current state when the application gives it.
void ZetCmcpServerMemberAttachSubscriber(ZetCmcpServerMemberHandle *member, ZetCmcpServerPackage package,
                                         ZetCmcpServerSubscriberHandle *subscriber);
