// In-event routing on "AppLogicEventThread": every in-event from the page, the
// plug-in or the engine's own components is logged on receipt (text, level and
// category from one table), checked against the application states its row
// names and handed to its handler: the module that owns the topic, or the
// steps kept here (video area, participant limit, window groups, dial tones,
// offline, client version, background, configuration, low memory). An
// in-event never answers its sender; what it changes is told by out-events.
#pragma once

#include <stdint.h>

#include "app/AppLogic.h"

// Zero state, no framework table or hooks set.
void AppInEventsInitialize(AppLogic *logic);
// Frees the kept background picture.
void AppInEventsRelease(AppLogic *logic);

// The GUI source of the event machine: 100 to 99999 go to OnInEvent,
// 200100 to 299999 to OnPrivateInEvent, anything else is logged as unknown.
void OnGuiEvent(AppLogic *logic, AppLogicEvent *event);
void OnInEvent(AppLogic *logic, AppLogicEvent *event);
void OnPrivateInEvent(AppLogic *logic, AppLogicEvent *event);
// Private in-event 201300: the current call or sign-in step is cancelled and
// the page told with out-event 100 {52}.
void HandleLowMemory(AppLogic *logic);
