// The call flow: the manager's call commands, the page's answer, decline,
// cancel and leave, and the ends of the call's worker threads move the
// application state through a call. Everything here runs on the event thread.
#pragma once

#include <stdint.h>

#include "app/AppLogic.h"

void AppCallFlowInitialize(AppLogic *logic);

// Splits an invitation's source text into its kind and the caller: "Conf:" a
// conference, "Call:" or no qualifier a point-to-point call. Blanks after the
// qualifier are skipped; the caller is cut to fit `size`. False when the text
// has no qualifier (the whole text is the caller then).
ZetBool ParseInviteSource(const char *source, uint8_t *pointToPoint, char *inviteSource, uint32_t size);

// The first reason of a call wins; none is recorded while idle.
void SetConferenceEndReason(AppLogic *logic, uint32_t reason);
// Ends every call: reports the end reason, empties the call and returns to idle.
void ClearConferenceStatus(AppLogic *logic);

// The manager's call commands (types 10 to 15) with the client's request record.
void AppCallFlowOnEmcpRequest(AppLogic *logic, uint32_t type, void *request);
// In-events 200, 201, 300 and 301; false for any other.
ZetBool AppCallFlowOnGuiEvent(AppLogic *logic, const AppLogicEvent *event);

void EmcpAnswer(AppLogic *logic);
void EmcpDecline(AppLogic *logic);
void Cancel(uint8_t userCancel, AppLogic *logic);
void Leave(AppLogic *logic);

// Ends of the worker threads (internal events 0 to 6, 8 and 11) and the router's
// disconnect (callback event 0).
void AppCallFlowOnJoinThreadEnd(AppLogic *logic, AppLogicEvent *event);
void AppCallFlowOnLeaveThreadEnd(AppLogic *logic, AppLogicEvent *event);
void AppCallFlowOnCleanupThreadEnd(AppLogic *logic, AppLogicEvent *event);
void AppCallFlowOnAnswerThreadEnd(AppLogic *logic, AppLogicEvent *event);
void AppCallFlowOnCallingThreadEnd(AppLogic *logic, AppLogicEvent *event);
void AppCallFlowOnRemoteDisconnect(AppLogic *logic, AppLogicEvent *event);

// Private in-event 200800: a router joined directly, without the manager.
typedef struct AppJoinSvcsRecord {
    char routerHost[257];
    char routerPort[6];
    char conference[257];
    uint8_t secured;
} AppJoinSvcsRecord;
void JoinSvcs(AppLogic *logic, const AppJoinSvcsRecord *record);

// In-event 1500: builds the application objects on a thread of its own, once
// at a time, so that the first join finds them; internal event 11 ends it.
void StartFw(AppLogic *logic);
void AppCallFlowOnStartFwThreadEnd(AppLogic *logic, AppLogicEvent *event);

// Engine stop, with the event thread already stopped: ends any call, waking
// and joining its worker threads in order (statistics, calling, join, leave,
// cleanup), and clears the call.
void ForceTerminatecall(AppLogic *logic);

// The call's application participant reports here from the signalling threads
// (user data: the logic); they set one result and wake the waiting thread.
struct ZetAppParticipant;
void OnJoinAck(struct ZetAppParticipant **participant, void *logic);
void OnJoinNAck(struct ZetAppParticipant **participant, void *logic);
void OnRemoteDisconnect(struct ZetAppParticipant **participant, uint32_t flag, void *logic);
void OnLeaveAck(struct ZetAppParticipant **participant, void *logic);

// A mute or privacy set before the call was up still holds once it is: the
// microphone's source is taken out of a call it would reach (1503 and/or 1500
// {1}), a running camera stopped (1502 {1}).
void AppCallFlowEnforceMutesAtJoin(AppLogic *logic);

// ---- internal: shared by the state machine and its worker threads ----
// Sets the state, then tells the page the call state it maps to (2500).
void AppCallFlowSetState(AppLogic *logic, uint32_t state);
void AppCallFlowEmptyQueue(ZetQueue *queue);
// Starts a worker thread with its flag set; false (logged, flag clear) when it
// cannot be made or started. A previous record of the same thread is released first.
ZetBool AppCallFlowStartThread(AppLogic *logic, uint32_t thread);
// Joins and frees the thread's record, when there is one.
void AppCallFlowReleaseThread(AppLogic *logic, uint32_t thread);
// Clears the join thread's run flag and wakes it if it waits for the router.
void AppCallFlowStopJoin(AppLogic *logic);
