// The Audio module: a counted initialiser over the base utilities, the Os
// layer and the module's own set-up, which registers the five audio log
// categories and picks the volume routine for this processor. Bring it up and
// down from one thread at a time, before any audio runs.
#pragma once

#include "Os/ZetLog.h"
#include "Os/ZetTypes.h"

// ZET_LOG_CATEGORY_INVALID until the first initialisation.
extern ZetLogCategory gZetAudioLogCategory;         // "ZetAudio"
extern ZetLogCategory gZetAudioBufferLogCategory;   // "ZetAudioBuffer"
extern ZetLogCategory gZetAudioAecLogCategory;      // "ZetAudioAec"
extern ZetLogCategory gZetAudioOldAgcLogCategory;   // "ZetAudioOldAgc"
extern ZetLogCategory gZetAudioAutoGainLogCategory; // "ZetAudioAutoGain"

// A second call only counts; a matching number of uninitialise calls releases the Os layer.
ZetBool ZetAudioInitialize(void);
void ZetAudioUninitialize(void);
