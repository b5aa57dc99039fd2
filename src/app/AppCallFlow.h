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

// Ends of the worker threads (internal events 0 to 6 and 8) and the router's
// disconnect (callback event 0).
void AppCallFlowOnJoinThreadEnd(AppLogic *logic, AppLogicEvent *event);
void AppCallFlowOnLeaveThreadEnd(AppLogic *logic, AppLogicEvent *event);
void AppCallFlowOnCleanupThreadEnd(AppLogic *logic, AppLogicEvent *event);
void AppCallFlowOnAnswerThreadEnd(AppLogic *logic, AppLogicEvent *event);
void AppCallFlowOnCallingThreadEnd(AppLogic *logic, AppLogicEvent *event);
void AppCallFlowOnRemoteDisconnect(AppLogic *logic, AppLogicEvent *event);
