// Engine threads. A ZetThread is created suspended behind a start gate, named,
// given a best-effort priority, and started and joined by its owner. The owner
// keeps the record for the thread's whole life: the thread and the log read it.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <sys/types.h>

#include "Os/ZetTypes.h"

#define ZET_THREAD_NAME_SIZE 32

enum {
    ZET_THREAD_STATE_CONSTRUCTED = 0,
    ZET_THREAD_STATE_STARTED = 1,
    ZET_THREAD_STATE_JOINED = 2,
};

struct ZetThread;
typedef int32_t (*ZetThreadFunction)(struct ZetThread *thread, void *argument);
typedef void (*ZetThreadExitCallback)(struct ZetThread *thread, uint32_t key);

typedef struct ZetThread {
    char name[ZET_THREAD_NAME_SIZE]; // longer names are cut to 31 characters
    int32_t priority;                // engine scale, see ZetThreadGetMinPriority
    uint32_t flags;                  // kept, not interpreted
    ZetThreadFunction entry;
    void *argument;
    int32_t result; // the entry's return value, 0 until it returns
    int32_t state;  // ZET_THREAD_STATE_*
    pthread_t handle;
    pid_t id;          // kernel thread id
    sem_t ready;       // posted once the thread has named itself
    sem_t gate;        // posted by start, or by destruct of a thread never started
    ZetBool cancelled; // destructed before start: end without running the entry
} ZetThread;

// Base-layer row: the thread-exit callback list; uninitialise frees it.
ZetBool ZetThreadInitialize(void);
void ZetThreadUninitialize(void);

// Creates the thread suspended; null when it cannot be created. A refused
// priority only logs a warning.
ZetThread *ZetThreadConstruct(ZetThread *thread, const char *name, int32_t priority, uint32_t flags,
                              ZetThreadFunction entry, void *argument);
// Ends a thread never started without running its entry; joins a started one.
void ZetThreadDestruct(ZetThread *thread);

// Only from the constructed state; ZET_FALSE otherwise.
ZetBool ZetThreadStart(ZetThread *thread);
// Waits for a started thread; in every state returns the stored result.
int32_t ZetThreadJoin(ZetThread *thread);

// The calling thread's record, or null for threads the engine did not start.
ZetThread *ZetThreadGetCurrent(void);
// "unknown" for a null thread.
const char *ZetThreadGetName(const ZetThread *thread);

// -3 to 3, or -8 to 7 when the process runs under a realtime scheduling policy.
int32_t ZetThreadGetMinPriority(void);
int32_t ZetThreadGetMaxPriority(void);

// Callbacks run in registration order on every ZetThread as it ends.
ZetBool ZetThreadAddExitCallback(ZetThreadExitCallback callback, uint32_t key);
ZetBool ZetThreadRemoveExitCallback(ZetThreadExitCallback callback, uint32_t key);

// Sleeps whole milliseconds (duration / 1,000,000); below 1 ms only yields.
void ZetThreadSleep(ZetTime duration);
// Sleeps until a monotonic time; a time already past only yields.
void ZetThreadSleepUntil(ZetTime time);
