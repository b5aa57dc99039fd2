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
