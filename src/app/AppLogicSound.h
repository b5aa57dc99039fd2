// The logic's sounds: in-event 1000 plays a sound on the call's speaker while
// joining or joined, 1001 a ringtone on the ringtone speaker while the call is
// being answered. The page's RIFF "WAVE" image is copied into the posted event
// (the caller may free it on return); one "AppLogicPlaySoundThread" at a time
// plays it, paced by AppSound, and ends with internal event 9.
#pragma once

#include <stdint.h>

#include "app/AppLogic.h"

#define APP_SOUND_IMAGE_MAX (16u * 1024u * 1024u)

// From the client API: the record {image address, length} is posted with the
// image behind it. False, logged, for an image that is missing or over 16 MiB,
// or when the post fails.
ZetBool AppLogicSoundPost(AppLogic *logic, uint32_t type, const void *record, uint32_t size);
// In-events 1000 and 1001 on the event thread; false for other events.
ZetBool AppLogicSoundOnGuiEvent(AppLogic *logic, AppLogicEvent *event);
// Internal event 9 on the event thread: the ended thread is joined and freed.
void AppLogicSoundThreadEnded(AppLogic *logic);
// Engine stop, after the event thread: a playing sound ends at its next frame
// and its thread is joined (it posts nothing then).
void AppLogicSoundStop(AppLogic *logic);
