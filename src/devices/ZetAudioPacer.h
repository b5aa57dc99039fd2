// A thread that runs one period of work at a fixed interval on the system
// clock, or, with manual pacing (a test seam), once per step a test gives it.
// Stop clears the running mark, wakes the thread and joins it. Internal to
// the audio devices: the synthetic devices and the device detector use it.
#pragma once

#include "Os/ZetSemaphore.h"
#include "Os/ZetThread.h"
#include "Os/ZetTypes.h"

typedef struct ZetAudioPacer {
    ZetThread thread;
    ZetSemaphore wake; // a manual step, or stop
    ZetSemaphore done; // a manual step has run
    ZetBool running;   // atomic
    ZetBool manual;    // copied from the seam at start
    uint32_t starts;   // atomic: a step waiting across a restart gives up
    ZetTime period;
    void (*run)(void *argument);
    void *argument;
} ZetAudioPacer;

ZetBool ZetAudioPacerConstruct(ZetAudioPacer *pacer, ZetTime period, void (*run)(void *), void *argument);
void ZetAudioPacerDestruct(ZetAudioPacer *pacer);
ZetBool ZetAudioPacerStart(ZetAudioPacer *pacer, const char *name);
// Returns with the thread joined; nothing when it does not run.
void ZetAudioPacerStop(ZetAudioPacer *pacer);
ZetBool ZetAudioPacerIsRunning(ZetAudioPacer *pacer);
// Runs count periods and returns when they are done; ZET_FALSE unless running with manual pacing.
ZetBool ZetAudioPacerStep(ZetAudioPacer *pacer, uint32_t count);
