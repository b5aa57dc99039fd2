// What the local participant's modules share beyond its public header: the
// busy units that keep a call's session and peer alive and the end of a call.
// Take a unit before using them outside the participant's lock, leave it after.
#pragma once

#include "client/ZetLocalParticipant.h"

constexpr uint32_t ZetLocalParticipantStateBit(ZetLocalParticipantCallState state) { return 1u << state; }

// A unit when the state is one of `states` (ZetLocalParticipantStateBit of each).
bool ZetLocalParticipantTakeUnit_(ZetLocalParticipant *participant, uint32_t states);
// The last unit of an ending call runs its cleanup on this thread.
void ZetLocalParticipantLeaveUnit_(ZetLocalParticipant *participant);
// Begins disconnecting and terminates the session; false (nothing done) when
// there is no call or it is ending already. report: callEnded with reason.
bool ZetLocalParticipantEndCall_(ZetLocalParticipant *participant, bool report, ZetLocalParticipantEndReason reason);

// ---- What the conference calls directly, before its own handlers.

typedef uint32_t ZetParticipantReport;
enum : ZetParticipantReport {
    ZET_PARTICIPANT_REPORT_ADDED = 0,
    ZET_PARTICIPANT_REPORT_REMOVED = 1,
    ZET_PARTICIPANT_REPORT_UPDATED = 2,
};
void ZetLocalParticipantReportParticipant_(ZetLocalParticipant *participant, ZetParticipantReport report,
                                           ZetRemoteParticipant *remote);
// Registers the source with the media session, named after its participant, and reports it.
void ZetLocalParticipantRegisterRemoteSource_(ZetLocalParticipant *participant, ZetRemoteParticipant *remote,
                                              const ZetRemoteSource *source);
// Unregisters the source from the media session and reports it.
void ZetLocalParticipantUnregisterRemoteSource_(ZetLocalParticipant *participant, ZetRemoteParticipant *remote,
                                                ZetRemoteSource *source);
void ZetLocalParticipantReportSourceUpdated_(ZetLocalParticipant *participant, ZetRemoteParticipant *remote,
                                             ZetRemoteSource *source);
// In CONNECTED: a membership of the conference over the call's session, or null.
ZetCmcpMembershipHandle *ZetLocalParticipantCreateMembership_(ZetLocalParticipant *participant, const char *name,
                                                              ZetCmcpMembershipListener *listener);
