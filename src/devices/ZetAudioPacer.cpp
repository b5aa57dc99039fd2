// The audio devices' paced threads.
#include "devices/ZetAudioPacer.h"

#include <cstring>

#include "Os/ZetTime.h"
#include "devices/ZetAudioFake.h"

namespace {

// Calls a run function once per period on a thread of its own, either by the clock or once for
// each step. Start copies the manual setting into the pacer, so a change reaches only later
// starts. The wake semaphore ends a wait early for Stop or Step, and done tells Step that its
// period has finished.
ZetBool gManualPacing = ZET_FALSE;
constexpr ZetTime kStepPoll = 10000000;

ZetBool Load(const ZetBool *value) { return __atomic_load_n(value, __ATOMIC_ACQUIRE); }
void Store(ZetBool *value, ZetBool v) { __atomic_store_n(value, v, __ATOMIC_RELEASE); }

int32_t PacerMain(ZetThread *, void *argument) {
    ZetAudioPacer *p = static_cast<ZetAudioPacer *>(argument);
    ZetTime next = ZetTimeGetSystemMonotonicTime() + p->period;
    for (;;) {
        if (Load(&p->manual)) {
            ZetSemaphoreWait(&p->wake, ZET_TIME_INFINITE);
        } else {
            // With a period of 10 ms and next at 100, a thread arriving at 130 runs at once and
            // moves next to 110, catching up; arriving at 145 it is more than four periods late,
            // so next becomes 155.
            const ZetTime now = ZetTimeGetSystemMonotonicTime();
            if (next > now)
                ZetSemaphoreWait(&p->wake, next - now);
            // A thread that fell far behind starts counting again rather than rushing.
            next = next + 4 * p->period < now ? now + p->period : next + p->period;
        }
        // Checked after the wait, so the wake sent by Stop ends the thread without running another
        // period.
        if (!Load(&p->running))
            return 0;
        p->run(p->argument);
        if (Load(&p->manual))
            ZetSemaphoreRelease(&p->done);
    }
}

} // namespace

void ZetAudioFakeSetManualPacing(ZetBool manual) { __atomic_store_n(&gManualPacing, manual, __ATOMIC_RELEASE); }

ZetBool ZetAudioPacerConstruct(ZetAudioPacer *p, ZetTime period, void (*run)(void *), void *argument) {
    memset(p, 0, sizeof *p);
    p->period = period;
    p->run = run;
    p->argument = argument;
    if (ZetSemaphoreConstruct(&p->wake) == nullptr)
        return ZET_FALSE;
    if (ZetSemaphoreConstruct(&p->done) == nullptr) {
        ZetSemaphoreDestruct(&p->wake);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Stop must come first, because the thread waits on these semaphores.
void ZetAudioPacerDestruct(ZetAudioPacer *p) {
    ZetSemaphoreDestruct(&p->done);
    ZetSemaphoreDestruct(&p->wake);
}

ZetBool ZetAudioPacerStart(ZetAudioPacer *p, const char *name) {
    Store(&p->manual, __atomic_load_n(&gManualPacing, __ATOMIC_ACQUIRE));
    // A wake left by the last stop would run a period nobody asked for.
    ZetSemaphoreWait(&p->wake, 0);
    __atomic_add_fetch(&p->starts, 1u, __ATOMIC_ACQ_REL);
    // Set before the thread exists, or its first check could end it at once.
    Store(&p->running, ZET_TRUE);
    if (ZetThreadConstruct(&p->thread, name, ZetThreadGetMaxPriority(), 0, PacerMain, p) == nullptr) {
        Store(&p->running, ZET_FALSE);
        return ZET_FALSE;
    }
    if (!ZetThreadStart(&p->thread)) {
        Store(&p->running, ZET_FALSE);
        ZetThreadDestruct(&p->thread);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void ZetAudioPacerStop(ZetAudioPacer *p) {
    if (!Load(&p->running))
        return;
    Store(&p->running, ZET_FALSE);
    ZetSemaphoreRelease(&p->wake);
    ZetThreadJoin(&p->thread);
    ZetThreadDestruct(&p->thread);
}

ZetBool ZetAudioPacerStep(ZetAudioPacer *p, uint32_t count) {
    // Taken before running is checked, so a stop and restart during the step shows up as a changed
    // count.
    const uint32_t starts = __atomic_load_n(&p->starts, __ATOMIC_ACQUIRE);
    if (!Load(&p->running) || !Load(&p->manual))
        return ZET_FALSE;
    // Each wake is answered before the next is sent, so periods run one by one; a count of 0
    // succeeds without running any.
    for (uint32_t i = 0; i < count; ++i) {
        ZetSemaphoreRelease(&p->wake);
        // A stop that raced the step may have taken its wake and ended the
        // thread without an answer, whether or not a new one has started.
        while (!ZetSemaphoreWait(&p->done, kStepPoll)) {
            if (!Load(&p->running) || __atomic_load_n(&p->starts, __ATOMIC_ACQUIRE) != starts)
                return ZET_FALSE;
        }
    }
    return ZET_TRUE;
}

ZetBool ZetAudioPacerIsRunning(ZetAudioPacer *p) { return Load(&p->running); }
