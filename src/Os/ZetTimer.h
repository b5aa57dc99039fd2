// Timers, timer managers and timer thread pools. A timer fires its callback
// once at a monotonic expiry; it may be started, stopped and destroyed from any
// thread, including from inside its own callback.
//
// A manager is split into slots. Each slot keeps its scheduled timers in a
// binary min-heap of absolute expiries (O(log n) schedule, cancel and pop; one
// small block allocation per scheduling, none for a reschedule) and is served
// by exactly one thread, which calls ZetTimerManagerExecute to run what is due
// and learns from it when to call again. Callbacks run on that thread with the
// slot's mutex released. Stop, restart and destruct of a firing timer from
// another thread wait until its callback has returned; from the serving thread
// they never wait. While a stop waits, every start of that timer fails, so a
// callback cannot re-arm a timer that another thread is stopping.
//
// Testing without sleeping: a manager reads time only through its clock
// (ZetTimerManagerSetClock; the monotonic clock unless set). A test installs a
// clock it moves by hand and calls ZetTimerManagerRunDue to run, on the calling
// thread, every timer that is due at the clock's current time; no thread is
// needed. tests/support/ZetTestClock.h wraps this. Code that compares times
// with timer expiries (serving loops, retransmission and pacing) reads "now"
// from ZetTimerManagerGetTime, so that it sees the same clock as its timers.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetMutex.h"
#include "Os/ZetTypes.h"

struct ZetTimer;
struct ZetTimerManager;
struct ZetTimerBlock;
struct ZetTimerSlot;
struct ZetTimerThreadRecord;

typedef void (*ZetTimerCallback)(struct ZetTimer *timer, void *data);
// Asks a slot's serving thread to wake by `expiry`. Called on the scheduling
// thread with the slot mutex held: it must only store and signal.
typedef void (*ZetTimerWakeUpCallback)(struct ZetTimerManager *manager, void *data, ZetTime expiry);
// The manager's notion of "now" in monotonic nanoseconds.
typedef ZetTime (*ZetTimerClockFunction)(void *context);

enum {
    ZET_TIMER_STATE_DESTRUCTED = 0,
    ZET_TIMER_STATE_IDLE = 1,
    ZET_TIMER_STATE_STARTED = 2,
    ZET_TIMER_STATE_STOPPED = 3,
};

// Caller-provided storage; every field is read and written under the slot mutex.
typedef struct ZetTimer {
    ZetTimerCallback callback;
    void *data;
    // ---- internal: the manager's bookkeeping ----
    struct ZetTimerSlot *slot;
    int32_t stopInProgress; // non-zero while ZetTimerStop runs: starts fail
    int32_t state;          // ZET_TIMER_STATE_*
    struct ZetTimerBlock *block;          // the current schedule, or null
    struct ZetTimerBlock *executingBlock; // the block whose callback runs now
} ZetTimer;

typedef struct ZetTimerManager {
    // ---- internal: read and written by the timer functions only ----
    ZetAllocator *allocator; // slots, heaps and timer blocks
    struct ZetTimerSlot *slots;
    ZetUint slotCount;
    ZetUint nextSlot; // round-robin binding, guarded by `lock`
    ZetMutex lock;
    ZetTimerClockFunction clock;
    void *clockContext;
} ZetTimerManager;

// One thread per slot; usable as its manager (first member).
typedef struct ZetTimerThreadPool {
    ZetTimerManager manager;
    struct ZetTimerThreadRecord *threads;
    ZetUint threadCount;
} ZetTimerThreadPool;

// Module row: registers the log category "ZetTimer"; fails when that fails.
ZetBool ZetTimerInitialize(void);
void ZetTimerUninitialize(void);

// Binds the timer to the manager's next slot (round robin); cannot fail.
ZetTimer *ZetTimerConstruct(ZetTimer *timer, ZetTimerCallback callback, void *data, ZetTimerManager *manager);
// Stops the timer, waits for its callback running on another thread, clears the
// record. Allowed from inside the timer's own callback.
void ZetTimerDestruct(ZetTimer *timer);

// Start and restart: schedule at now + delay, or at a monotonic expiry. A time
// of 0, a stop in progress or a failed allocation schedules nothing and gives
// ZET_FALSE. A scheduled timer is moved; one whose callback runs is re-armed.
ZetBool ZetTimerStart(ZetTimer *timer, ZetTime delay);
ZetBool ZetTimerStartAbsolute(ZetTimer *timer, ZetTime expiry);
// As above; a non-null callback replaces the timer's callback (data is kept).
ZetBool ZetTimerStartWithCallback(ZetTimer *timer, ZetTime delay, ZetTimerCallback callback);
ZetBool ZetTimerStartAbsoluteWithCallback(ZetTimer *timer, ZetTime expiry, ZetTimerCallback callback);
// As above; a non-null data pointer replaces the callback's data.
ZetBool ZetTimerStartWithData(ZetTimer *timer, ZetTime delay, void *data);
ZetBool ZetTimerStartAbsoluteWithData(ZetTimer *timer, ZetTime expiry, void *data);
// Cancels. ZET_FALSE only from inside the timer's own callback, which then
// finishes but the timer does not fire again unless restarted.
ZetBool ZetTimerStop(ZetTimer *timer);
// Scheduled, or firing and not yet cleaned up.
ZetBool ZetTimerPending(ZetTimer *timer);
// The timer's callback is running on the calling thread.
ZetBool ZetTimerIsRunningInCurrentThread(ZetTimer *timer);

// Each slot's heap reserves ceil(capacity / slotCount) entries and grows on
// demand. Null when slotCount is 0 or a slot cannot be built.
ZetTimerManager *ZetTimerManagerConstruct(ZetTimerManager *manager, ZetUint capacity, ZetUint slotCount,
                                          ZetAllocator *allocator);
// Every timer of the manager must have been destructed before.
void ZetTimerManagerDestruct(ZetTimerManager *manager);

// Runs the slot's due timers on the calling thread, which must be the slot's
// only serving thread; returns the earliest remaining expiry or ZET_TIME_INFINITE.
ZetTime ZetTimerManagerExecute(ZetTimerManager *manager, ZetUint slot);
// Set once by the serving thread's owner before timers are started.
void ZetTimerManagerSetWakeUpCallback(ZetTimerManager *manager, ZetUint slot, ZetTimerWakeUpCallback callback,
                                      void *data);
ZetAllocator *ZetTimerManagerGetAllocator(ZetTimerManager *manager);
// Blocks in the slot's heap.
ZetSizeT ZetTimerManagerGetTimerCount(ZetTimerManager *manager, ZetUint slot);

// Replaces the clock (null restores the monotonic clock). Set before any timer
// of the manager is started and before a thread serves it (so not on a pool).
void ZetTimerManagerSetClock(ZetTimerManager *manager, ZetTimerClockFunction clock, void *context);
// Now on the manager's clock.
ZetTime ZetTimerManagerGetTime(const ZetTimerManager *manager);
// Executes every slot in turn on the calling thread and returns the earliest
// remaining expiry. For managers with no serving threads, i.e. tests.
ZetTime ZetTimerManagerRunDue(ZetTimerManager *manager);

// One started thread per slot, named "%s-%u" (name, slot index). Null on any
// failure, with nothing left built.
ZetTimerThreadPool *ZetTimerThreadPoolConstruct(ZetTimerThreadPool *pool, const char *name, int32_t priority,
                                                ZetUint threadCount, ZetAllocator *allocator);
ZetTimerManager *ZetTimerThreadPoolGetTimerManager(ZetTimerThreadPool *pool);
// Asks every thread to stop and joins it.
void ZetTimerThreadPoolStop(ZetTimerThreadPool *pool);
// Stops threads still running, then frees everything including the manager.
void ZetTimerThreadPoolDestruct(ZetTimerThreadPool *pool);
