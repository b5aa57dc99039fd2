// Timer managers: per-slot min-heaps of timer blocks, the execute step that
// fires them, and the timer thread pool. Lock order: a slot's mutex, then what
// its wake-up callback takes (a pool record's lock, a loop's lock); callbacks
// run with no timer lock held.
#include "Os/ZetTimer.h"

#include <algorithm>
#include <new>
#include <thread>

#include "Os/ZetAssert.h"
#include "Os/ZetCString.h"
#include "Os/ZetCondition.h"
#include "Os/ZetLog.h"
#include "Os/ZetSemaphore.h"
#include "Os/ZetThread.h"
#include "Os/ZetTime.h"
#include "Os/ZetVector.h"

namespace {

// A block is created as BLOCK_IN_HEAP and turns BLOCK_FIRING when the execute step takes it off
// the heap; it does not go back. A restart from the callback gets a new block, so a timer can own
// a firing block and a waiting one at once.
enum : uint32_t {
    BLOCK_IN_HEAP = 1,
    BLOCK_FIRING = 2,
};

// The pool thread itself sets RUNNING and STOPPED, while RecordRequestStop sets STOP_REQUESTED. A
// stop may come before the thread has run at all, so the thread checks for it before it writes
// RUNNING.
enum : int32_t {
    THREAD_CONSTRUCTED = 0,
    THREAD_RUNNING = 1,
    THREAD_STOP_REQUESTED = 2,
    THREAD_STOPPED = 3,
};

constexpr ZetTime kNanosecondsPerSecond = 1000000000;
constexpr ZetTime kNanosecondsPerMillisecond = 1000000;
constexpr ZetTime kSlowCallback = 50 * kNanosecondsPerMillisecond;
constexpr ZetUint kPoolCapacity = 16;

ZetLogCategory gTimerCategory = ZET_LOG_CATEGORY_INVALID;

#define TIMER_LOG(level, ...) ZET_LOG((level), gTimerCategory, __VA_ARGS__)

// Seconds and Nanoseconds split one time for the "%lld.%09ld" log format: 1500000000 gives 1 and
// 500000000, printed as 1.500000000.
long long Seconds(ZetTime t) { return (long long)(t / kNanosecondsPerSecond); }
long Nanoseconds(ZetTime t) { return (long)(t % kNanosecondsPerSecond); }

} // namespace

struct ZetTimerBlock {
    // Index in the slot's heap, meaningful only while the state is BLOCK_IN_HEAP. It lets stop and
    // restart remove a block without searching for it.
    uint32_t heapPosition;
    ZetTime expiry;
    uint32_t state; // BLOCK_*
    ZetTimer *timer; // cleared when the timer is destroyed while the block fires
};

typedef ZetTimerBlock *ZetTimerBlockPtr;
ZET_DECLARE_VECTOR(ZetTimerBlockPtr);

// One independent queue of timers. The mutex guards the heap and the state of the timers bound to
// this slot, and it is also the mutex of the condition, so a wait gives it up while a callback
// finishes.
struct ZetTimerSlot {
    ZetTimerManager *manager;
    ZetUint index;
    ZetVector_ZetTimerBlockPtr heap; // min-heap on expiry, position 0 earliest
    ZetSemaphoreMutex mutex;
    ZetTimerWakeUpCallback wakeUp;
    void *wakeUpData;
    ZetCondition condition; // stop, restart and destruct wait here for a callback
    // Not cleared when the step ends, so a match alone does not mean that a callback is running.
    // Callers combine it with executing, executingBlock or BLOCK_FIRING.
    std::thread::id executingThread; // the thread that last entered the execute step
    ZetTime nextExpiry;              // what the last execute step returned
    uint8_t executing;
};

// Ties one pool thread to one slot of the manager. The lock guards nextExpiry and state, which
// other threads change through TimerThreadWakeUp and RecordRequestStop.
struct ZetTimerThreadRecord {
    ZetMutex lock;
    ZetTimerManager *manager;
    ZetSemaphore wakeUp;
    ZetThread thread;
    ZetTime nextExpiry;
    int32_t state; // THREAD_*
    ZetUint slot;
};

namespace {

class SlotLock {
  public:
    explicit SlotLock(ZetTimerSlot *slot) : slot_(slot) { ZetConditionMutexAcquire(&slot_->mutex); }
    ~SlotLock() { ZetConditionMutexRelease(&slot_->mutex); }
    SlotLock(const SlotLock &) = delete;
    SlotLock &operator=(const SlotLock &) = delete;

  private:
    ZetTimerSlot *slot_;
};

// Tells a call made from inside a callback from one made by another thread. Waiting for the
// callback on its own thread would deadlock, so the waits below are skipped when this is true.
// Read it with the slot mutex held.
bool OnServingThread(const ZetTimerSlot *slot) { return slot->executingThread == std::this_thread::get_id(); }

ZetTime Now(const ZetTimerManager *manager) { return ZetTimerManagerGetTime(manager); }

// now + delay without signed overflow: far delays saturate to "never".
ZetTime AddDelay(ZetTime now, ZetTime delay) {
    ZetTime sum;
    // With now at 5 seconds and a delay of INT64_MAX the sum overflows, and the result is
    // ZET_TIME_INFINITE instead of a negative expiry that would fire at once. A negative delay
    // that overflows becomes the earliest possible time.
    if (__builtin_add_overflow(now, delay, &sum))
        return delay > 0 ? ZET_TIME_INFINITE : INT64_MIN;
    return sum;
}

// Heap. Every move keeps the block's heapPosition equal to its index.

ZetTimerBlock *&HeapAt(ZetTimerSlot *slot, ZetSizeT i) { return slot->heap.begin[i]; }
ZetSizeT HeapSize(const ZetTimerSlot *slot) { return ZetVector_ZetTimerBlockPtrSize(&slot->heap); }

void HeapSwap(ZetTimerSlot *slot, ZetSizeT a, ZetSizeT b) {
    std::swap(HeapAt(slot, a), HeapAt(slot, b));
    // Both positions must be rewritten after the swap, because stop and restart hand heapPosition
    // straight to HeapRemove; a stale one would take out another timer's block.
    HeapAt(slot, a)->heapPosition = uint32_t(a);
    HeapAt(slot, b)->heapPosition = uint32_t(b);
}

// Grows a full heap the way a push would (double, or 2 from nothing), so that
// the insert after it cannot fail.
bool HeapMakeRoom(ZetTimerSlot *slot) {
    ZetSizeT size = HeapSize(slot);
    if (size < ZetVector_ZetTimerBlockPtrCapacity(&slot->heap))
        return true;
    // A full heap of 4 grows to 8. The null case is separate because doubling a size of 0 would
    // reserve nothing.
    return ZetVector_ZetTimerBlockPtrReserve(&slot->heap, slot->heap.begin == nullptr ? 2 : 2 * size);
}

// A new block rises above blocks of equal expiry.
void HeapInsert(ZetTimerSlot *slot, ZetTimerBlock *block) {
    ZetTimerBlockPtr entry = block;
    // The result is not checked: the caller has either made room through AllocateTimerBlock or
    // just removed this same block from the heap.
    ZetVector_ZetTimerBlockPtrPushBack(&slot->heap, &entry);
    ZetSizeT i = HeapSize(slot) - 1;
    block->heapPosition = uint32_t(i);
    while (i > 0) {
        ZetSizeT parent = (i - 1) / 2;
        // Only a strictly later expiry stops the climb, so of two timers due at 100 the one
        // inserted last goes on top. Timers of equal expiry therefore do not fire in start order.
        if (HeapAt(slot, i)->expiry > HeapAt(slot, parent)->expiry)
            break;
        HeapSwap(slot, i, parent);
        i = parent;
    }
}

// Takes the entry at `position` out: the last entry replaces it, climbs to the
// root unconditionally (each parent it passes moves down a level, which keeps
// the order) and is sifted down from there.
void HeapRemove(ZetTimerSlot *slot, ZetSizeT position) {
    // Example: removing position 1 from expiries 10 20 30 40 50 puts 50 there and drops 20, giving
    // 10 50 30 40. The climb makes it 50 10 30 40, and sifting down gives 10 50 30 40 and then 10
    // 40 30 50.
    ZetSizeT size = HeapSize(slot);
    if (position >= size)
        return;
    ZetSizeT last = size - 1;
    if (position != last)
        HeapSwap(slot, position, last);
    ZetVector_ZetTimerBlockPtrPopBack(&slot->heap);
    // The removed entry was the last one, so no other block moved and the order still holds.
    if (position == last)
        return;
    for (ZetSizeT i = position; i > 0; i = (i - 1) / 2)
        HeapSwap(slot, i, (i - 1) / 2);
    size = last;
    ZetSizeT i = 0;
    for (;;) {
        ZetSizeT child = 2 * i + 1;
        if (child >= size)
            break;
        // Picks the earlier child, the right one on a tie. Lifting the later child would place it
        // above its earlier sibling and break the heap order.
        if (child + 1 < size && HeapAt(slot, child + 1)->expiry <= HeapAt(slot, child)->expiry)
            ++child;
        if (HeapAt(slot, i)->expiry <= HeapAt(slot, child)->expiry)
            break;
        HeapSwap(slot, i, child);
        i = child;
    }
}

void FreeBlock(ZetTimerManager *manager, ZetTimerBlock *block) {
    ZetAllocatorDeallocate(manager->allocator, block, sizeof(ZetTimerBlock));
}

// Needs the slot mutex. It makes the new block the timer's current one but leaves the insert to
// the caller. Each failure returns before timer->block is touched, so a failed restart leaves a
// firing block in place for the execute step to clear.
ZetTimerBlock *AllocateTimerBlock(ZetTimer *timer, ZetTime expiry) {
    ZetTimerSlot *slot = timer->slot;
    // A stop that waits for the callback releases the mutex meanwhile. Refusing new blocks during
    // that time keeps the callback from re-arming a timer that is being stopped.
    if (timer->stopInProgress != 0)
        return nullptr;
    // A heap that cannot grow fails the start rather than losing the timer.
    if (!HeapMakeRoom(slot))
        return nullptr;
    void *memory = ZetAllocatorAllocate(slot->manager->allocator, sizeof(ZetTimerBlock));
    if (memory == nullptr)
        return nullptr;
    ZetTimerBlock *block = new (memory) ZetTimerBlock{uint32_t(HeapSize(slot)), expiry, BLOCK_IN_HEAP, timer};
    timer->block = block;
    TIMER_LOG(ZET_LOG_LEVEL_DEBUG, "Added timer block, expiry time=%lld.%09ld", Seconds(expiry), Nanoseconds(expiry));
    return block;
}

// Waits on the slot condition while the timer's callback runs on another
// thread. Called with the slot mutex held; holds it again on return.
void WaitForCallback(ZetTimerSlot *slot, ZetTimer *timer) {
    // The condition is shared by the whole slot, so a wake-up may belong to another timer's
    // callback; the loop checks this timer again each time.
    while (timer->executingBlock != nullptr && !OnServingThread(slot))
        ZetConditionWait(&slot->condition);
}

// Common path of the start functions. A waiting block is moved, otherwise a new one is allocated;
// then it is inserted and the server of the slot is woken if needed. A negative relative delay
// gives an expiry in the past, which is due at the next execute step.
ZetBool TimerReset(ZetTimer *timer, ZetTime time, ZetTimerCallback callback, void *data, bool relative) {
    ZetTimerSlot *slot = timer->slot;
    if (slot == nullptr)
        return ZET_FALSE;
    ZetTimerManager *manager = slot->manager;
    SlotLock lock(slot);
    // Zero is refused for relative and absolute times alike, so a callback cannot re-arm itself
    // with no delay and keep the execute step looping.
    if (timer->stopInProgress != 0 || time == 0)
        return ZET_FALSE;
    if (timer->block != nullptr) {
        TIMER_LOG(ZET_LOG_LEVEL_DEBUG, "Reset Lock: %p", (void *)timer);
        // Waits only if the current block is the one firing. If the callback has already re-armed
        // the timer, the current block is in the heap and can be moved while the callback is still
        // running.
        if (timer->block->state == BLOCK_FIRING && !OnServingThread(slot)) {
            TIMER_LOG(ZET_LOG_LEVEL_DEBUG, "Reset Wait: %p", (void *)timer);
            // The block is read again after each wait, because the execute step clears
            // timer->block and frees the block before this thread gets the mutex back.
            while (timer->block != nullptr && timer->block->state == BLOCK_FIRING)
                ZetConditionWait(&slot->condition);
            // A stop may have begun while we waited.
            if (timer->stopInProgress != 0)
                return ZET_FALSE;
        }
    }
    // The clock is read after any wait above, so a relative delay counts from the end of the
    // callback that was waited for, not from the call.
    ZetTime expiry = relative ? AddDelay(Now(manager), time) : time;
    ZetTimerBlock *block = timer->block;
    if (block != nullptr && block->state == BLOCK_IN_HEAP) {
        // The block has to leave the heap before its expiry changes; altering the key in place
        // would break the order around it. Reusing it also means that moving a waiting timer
        // cannot fail for lack of memory.
        HeapRemove(slot, block->heapPosition);
        block->expiry = expiry;
        block->heapPosition = uint32_t(HeapSize(slot));
    } else {
        // No block, or this is a restart from inside the timer's own callback:
        // the firing block stays with the execute step, which frees it.
        block = AllocateTimerBlock(timer, expiry);
        if (block == nullptr)
            return ZET_FALSE;
    }
    // Null means keep the current value, which is how the plain start functions leave both
    // unchanged. Data can therefore not be set to null through a restart.
    if (callback != nullptr)
        timer->callback = callback;
    if (data != nullptr)
        timer->data = data;
    timer->state = ZET_TIMER_STATE_STARTED;
    HeapInsert(slot, block);
    TIMER_LOG(ZET_LOG_LEVEL_DEBUG, "Reset Lock pushed: %p", (void *)timer);
    // A running execute step on this thread sees the new root itself.
    if (slot->wakeUp != nullptr && block->heapPosition == 0 && !(slot->executing && OnServingThread(slot)))
        slot->wakeUp(manager, slot->wakeUpData, block->expiry);
    TIMER_LOG(ZET_LOG_LEVEL_DEBUG, "Reset Unlock: %p", (void *)timer);
    return ZET_TRUE;
}

// ZetTimerStop with the slot mutex held.
ZetBool StopLocked(ZetTimer *timer) {
    ZetTimerSlot *slot = timer->slot;
    ZetTimerManager *manager = slot->manager;
    if (timer->state != ZET_TIMER_STATE_STARTED)
        return ZET_TRUE;
    // A counter rather than a flag: the wait below releases the mutex, so several threads can be
    // stopping the same timer, and the first to finish must not lift the ban on restarts for the
    // others.
    ++timer->stopInProgress;
    TIMER_LOG(ZET_LOG_LEVEL_DEBUG, "Stop Lock: %p", (void *)timer);
    ZetBool result = ZET_TRUE;
    if (timer->block != nullptr && timer->block->state == BLOCK_FIRING && OnServingThread(slot)) {
        // Inside the timer's own callback: the execute step frees the block.
        result = ZET_FALSE;
    } else {
        if (timer->executingBlock != nullptr && !OnServingThread(slot)) {
            // Also when the callback has re-armed the timer already: whoever
            // stops it may free what the callback uses once we return.
            TIMER_LOG(ZET_LOG_LEVEL_DEBUG, "Stop Wait: %p", (void *)timer);
            WaitForCallback(slot, timer);
        }
        // Read only after the wait, which may have changed it: null if the execute step retired
        // the block or another stop removed it, or a waiting block if the callback re-armed before
        // this stop began.
        ZetTimerBlock *block = timer->block;
        if (block != nullptr) {
            ZET_ASSERT(block->state == BLOCK_IN_HEAP);
            HeapRemove(slot, block->heapPosition);
            FreeBlock(manager, block);
            timer->block = nullptr;
        }
    }
    // Set for the callback case too, although timer->block still points to the firing block. The
    // execute step clears that pointer once the callback returns.
    timer->state = ZET_TIMER_STATE_STOPPED;
    TIMER_LOG(ZET_LOG_LEVEL_DEBUG, "Stop Unlock: %p", (void *)timer);
    --timer->stopInProgress;
    return result;
}

} // namespace

ZetBool ZetTimerInitialize(void) {
    gTimerCategory = ZetLogRegisterCategory("ZetTimer", "Timer management");
    return gTimerCategory != ZET_LOG_CATEGORY_INVALID ? ZET_TRUE : ZET_FALSE;
}

void ZetTimerUninitialize(void) {}

ZetTimer *ZetTimerConstruct(ZetTimer *timer, ZetTimerCallback callback, void *data, ZetTimerManager *manager) {
    if (timer == nullptr || manager == nullptr || manager->slotCount == 0)
        return nullptr;
    ZetUint index;
    {
        ZetMutexGuard guard(&manager->lock);
        // Slots are handed out in turn: with three slots, timers get 0, 1, 2, 0. A timer keeps its
        // slot until it is destructed, so its callbacks do not overlap as long as one thread
        // serves the slot.
        index = manager->nextSlot;
        manager->nextSlot = (index + 1) % manager->slotCount;
    }
    timer->callback = callback;
    timer->data = data;
    timer->slot = &manager->slots[index];
    timer->stopInProgress = 0;
    timer->state = ZET_TIMER_STATE_IDLE;
    timer->block = nullptr;
    timer->executingBlock = nullptr;
    return timer;
}

void ZetTimerDestruct(ZetTimer *timer) {
    if (timer == nullptr || timer->slot == nullptr)
        return;
    ZetTimerSlot *slot = timer->slot;
    // The guard keeps its own slot pointer, so it can still unlock after timer->slot has been
    // cleared below.
    SlotLock lock(slot);
    StopLocked(timer);
    // StopLocked returns early when the callback has already stopped its own timer, yet that
    // callback may still be running and using the timer. This wait covers that case.
    WaitForCallback(slot, timer);
    // Left only when destroyed from inside its own callback: the execute step
    // frees these blocks and must not touch the timer again. That includes the
    // firing block of a timer that its callback had already re-armed.
    ZET_ASSERT(timer->block == nullptr || timer->block->state == BLOCK_FIRING);
    if (timer->block != nullptr)
        timer->block->timer = nullptr;
    if (timer->executingBlock != nullptr)
        timer->executingBlock->timer = nullptr;
    timer->callback = nullptr;
    timer->data = nullptr;
    // A null slot marks the timer as dead: later starts return ZET_FALSE, a stop returns ZET_TRUE,
    // and a second destruct does nothing.
    timer->slot = nullptr;
    timer->block = nullptr;
    timer->executingBlock = nullptr;
    timer->state = ZET_TIMER_STATE_DESTRUCTED;
}

// The start functions differ only in what they pass to TimerReset: the last argument is true for a
// delay from now and false for a point in time on the manager's clock.
ZetBool ZetTimerStart(ZetTimer *timer, ZetTime delay) { return TimerReset(timer, delay, nullptr, nullptr, true); }

ZetBool ZetTimerStartAbsolute(ZetTimer *timer, ZetTime expiry) {
    return TimerReset(timer, expiry, nullptr, nullptr, false);
}

ZetBool ZetTimerStartWithCallback(ZetTimer *timer, ZetTime delay, ZetTimerCallback callback) {
    return TimerReset(timer, delay, callback, nullptr, true);
}

ZetBool ZetTimerStartAbsoluteWithCallback(ZetTimer *timer, ZetTime expiry, ZetTimerCallback callback) {
    return TimerReset(timer, expiry, callback, nullptr, false);
}

ZetBool ZetTimerStartWithData(ZetTimer *timer, ZetTime delay, void *data) {
    return TimerReset(timer, delay, nullptr, data, true);
}

ZetBool ZetTimerStartAbsoluteWithData(ZetTimer *timer, ZetTime expiry, void *data) {
    return TimerReset(timer, expiry, nullptr, data, false);
}

ZetBool ZetTimerStop(ZetTimer *timer) {
    ZetTimerSlot *slot = timer->slot;
    if (slot == nullptr)
        return ZET_TRUE;
    SlotLock lock(slot);
    return StopLocked(timer);
}

ZetBool ZetTimerPending(ZetTimer *timer) {
    ZetTimerSlot *slot = timer->slot;
    if (slot == nullptr)
        return ZET_FALSE;
    SlotLock lock(slot);
    // Also true while the callback runs, because the execute step clears the block only after the
    // callback has returned.
    return timer->block != nullptr ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetTimerIsRunningInCurrentThread(ZetTimer *timer) {
    ZetTimerSlot *slot = timer->slot;
    if (slot == nullptr)
        return ZET_FALSE;
    SlotLock lock(slot);
    // The executing block rather than the current one: a callback that re-armed
    // its timer is still running.
    ZetTimerBlock *block = timer->executingBlock;
    return block != nullptr && block->state == BLOCK_FIRING && OnServingThread(slot) ? ZET_TRUE : ZET_FALSE;
}

namespace {

// Undoes SlotConstruct, the condition before the mutex it was built on. The heap holds only
// pointers, and freeing it does not free blocks, so timers must be stopped before their manager is
// destroyed.
void SlotDestruct(ZetTimerSlot *slot) {
    ZetConditionDestruct(&slot->condition);
    ZetConditionMutexDestruct(&slot->mutex);
    ZetVector_ZetTimerBlockPtrDestruct(&slot->heap);
    slot->~ZetTimerSlot();
}

bool SlotConstruct(ZetTimerSlot *slot, ZetTimerManager *manager, ZetUint index, ZetSizeT reserve) {
    new (slot) ZetTimerSlot{};
    slot->manager = manager;
    slot->index = index;
    // Infinite means that no wake-up has been asked for yet, so the first execute step logs no
    // early or late message.
    slot->nextExpiry = ZET_TIME_INFINITE;
    ZetVector_ZetTimerBlockPtrConstructDefault(&slot->heap, manager->allocator);
    if (ZetConditionMutexConstruct(&slot->mutex) == nullptr) {
        slot->~ZetTimerSlot();
        return false;
    }
    if (ZetConditionConstruct(&slot->condition, &slot->mutex) == nullptr) {
        ZetConditionMutexDestruct(&slot->mutex);
        slot->~ZetTimerSlot();
        return false;
    }
    // Not an error: the heap then grows on first use.
    ZetVector_ZetTimerBlockPtrReserve(&slot->heap, reserve);
    return true;
}

} // namespace

ZetTimerManager *ZetTimerManagerConstruct(ZetTimerManager *manager, ZetUint capacity, ZetUint slotCount,
                                          ZetAllocator *allocator) {
    if (manager == nullptr || allocator == nullptr || slotCount == 0)
        return nullptr;
    manager->allocator = allocator;
    // Stays 0 until every slot is built, and ZetTimerConstruct refuses a manager with no slots.
    manager->slotCount = 0;
    manager->nextSlot = 0;
    manager->clock = nullptr;
    manager->clockContext = nullptr;
    manager->slots =
        static_cast<ZetTimerSlot *>(ZetAllocatorAllocate(allocator, sizeof(ZetTimerSlot) * (ZetSizeT)slotCount));
    if (manager->slots == nullptr)
        return nullptr;
    // Spreads the capacity over the slots, rounded up: 16 timers on 5 slots reserve (16 + 4) / 5 =
    // 4 entries each.
    ZetSizeT reserve = ((ZetSizeT)capacity + slotCount - 1) / slotCount;
    for (ZetUint i = 0; i < slotCount; ++i) {
        if (!SlotConstruct(&manager->slots[i], manager, i, reserve)) {
            // Destroys just the slots that were finished, in reverse: if slot 2 fails, slots 1 and
            // 0 are destructed. The failed slot has already cleaned up after itself.
            while (i-- > 0)
                SlotDestruct(&manager->slots[i]);
            ZetAllocatorDeallocate(allocator, manager->slots, sizeof(ZetTimerSlot) * (ZetSizeT)slotCount);
            manager->slots = nullptr;
            return nullptr;
        }
    }
    manager->slotCount = slotCount;
    ZetMutexConstruct(&manager->lock);
    return manager;
}

void ZetTimerManagerDestruct(ZetTimerManager *manager) {
    // The slots pointer is null after a failed construct or an earlier destruct, which makes this
    // call do nothing then.
    if (manager == nullptr || manager->slots == nullptr)
        return;
    for (ZetUint i = 0; i < manager->slotCount; ++i)
        SlotDestruct(&manager->slots[i]);
    ZetAllocatorDeallocate(manager->allocator, manager->slots, sizeof(ZetTimerSlot) * (ZetSizeT)manager->slotCount);
    manager->slots = nullptr;
    manager->slotCount = 0;
    ZetMutexDestruct(&manager->lock);
}

// Fires what is due in one slot on the calling thread and returns the next expiry, or
// ZET_TIME_INFINITE for an empty heap. The mutex is taken by hand because it has to be released
// around each callback.
ZetTime ZetTimerManagerExecute(ZetTimerManager *manager, ZetUint index) {
    ZET_ASSERT(index < manager->slotCount);
    ZetTimerSlot *slot = &manager->slots[index];
    ZetConditionMutexAcquire(&slot->mutex);
    slot->executing = 1;
    slot->executingThread = std::this_thread::get_id();
    // Read once for the whole step. A callback that re-arms its timer with a positive delay lands
    // after this time and waits for the next step, so a periodic timer cannot hold the loop
    // forever.
    ZetTime start = Now(manager);

    if (slot->nextExpiry != ZET_TIME_INFINITE) {
        ZetTime requested = slot->nextExpiry;
        // A timer started since the last step may be due before the time that step returned, so
        // lateness is measured against the earlier of the two.
        if (HeapSize(slot) != 0)
            requested = std::min(requested, HeapAt(slot, 0)->expiry);
        bool late = start >= requested;
        ZetTime difference = late ? start - requested : requested - start;
        TIMER_LOG(ZET_LOG_LEVEL_INFO,
                  late ? "Timer manager was woken %lld.%03ld ms later than requested (requested %lld.%09ld, woken at "
                         "%lld.%09ld)"
                       : "Timer manager was woken %lld.%03ld ms earlier than requested (requested %lld.%09ld, woken "
                         "at %lld.%09ld)",
                  (long long)(difference / kNanosecondsPerMillisecond),
                  (long)(difference % kNanosecondsPerMillisecond / 1000), Seconds(requested), Nanoseconds(requested),
                  Seconds(start), Nanoseconds(start));
    }

    ZetTime next;
    for (;;) {
        if (HeapSize(slot) == 0) {
            next = ZET_TIME_INFINITE;
            break;
        }
        ZetTimerBlock *block = HeapAt(slot, 0);
        // A timer whose expiry equals the start time counts as due.
        if (block->expiry > start) {
            next = block->expiry;
            break;
        }
        TIMER_LOG(ZET_LOG_LEVEL_DEBUG, "Found timer block %p, expiry time=%lld.%09ld, start=%lld.%09ld",
                  (void *)block, Seconds(block->expiry), Nanoseconds(block->expiry), Seconds(start),
                  Nanoseconds(start));
        // Marked before the mutex is released, so that a stop or restart from another thread sees
        // that the block has left the heap and waits instead of removing it.
        block->state = BLOCK_FIRING;
        HeapRemove(slot, 0);
        TIMER_LOG(ZET_LOG_LEVEL_DEBUG, "Timer block popped: ptb=%p, ptb->timer=%p", (void *)block,
                  (void *)block->timer);
        ZetTimer *timer = block->timer;
        if (timer != nullptr) {
            // Copied under the mutex, because once it is released a restart may replace both and
            // the callback may destroy the timer.
            ZetTimerCallback callback = timer->callback;
            void *data = timer->data;
            timer->executingBlock = block;
            ZetConditionMutexRelease(&slot->mutex);
            TIMER_LOG(ZET_LOG_LEVEL_DEBUG,
                      "About to execute timer: ptb=%p, ptb->timer=%p, callback=%p, data=%p, debug=%p", (void *)block,
                      (void *)timer, (void *)callback, data, (void *)nullptr);
            // Real time even under a test clock: this only flags slow callbacks.
            ZetTime began = ZetTimeGetSystemMonotonicTime();
            if (callback != nullptr)
                callback(timer, data);
            ZetTime took = ZetTimeGetSystemMonotonicTime() - began;
            TIMER_LOG(took > kSlowCallback ? ZET_LOG_LEVEL_WARNING : ZET_LOG_LEVEL_DEBUG,
                      "Timer execution took %lld.%06ld ms: ptb=%p, ptb->timer=%p, callback=%p, data=%p, debug=%p",
                      (long long)(took / kNanosecondsPerMillisecond), (long)(took % kNanosecondsPerMillisecond),
                      (void *)block, (void *)timer, (void *)callback, data, (void *)nullptr);
            ZetConditionMutexAcquire(&slot->mutex);
            // The local pointer may dangle after the callback, so the timer is found again through
            // the block, which ZetTimerDestruct updates.
            timer = block->timer; // null when the callback destroyed its timer
            if (timer != nullptr) {
                timer->executingBlock = nullptr;
                // If the callback re-armed the timer, its block is a different one, and that block
                // and the started state must stay as they are.
                if (timer->block == block) {
                    timer->state = ZET_TIMER_STATE_STOPPED;
                    timer->block = nullptr;
                    block->timer = nullptr;
                }
            }
        }
        // Waiters wake to changed pointers and read them again under the mutex, which is held
        // until after the block is freed, so they do not touch the freed block.
        ZetConditionNotifyAll(&slot->condition);
        FreeBlock(manager, block);
    }

    // Kept so that the next step can tell how early or late it was called.
    slot->nextExpiry = next;
    slot->executing = 0;
    ZetConditionMutexRelease(&slot->mutex);
    return next;
}

void ZetTimerManagerSetWakeUpCallback(ZetTimerManager *manager, ZetUint index, ZetTimerWakeUpCallback callback,
                                      void *data) {
    ZET_ASSERT(index < manager->slotCount);
    ZetTimerSlot *slot = &manager->slots[index];
    // Callback and data change together under the mutex, so a timer start cannot combine the new
    // callback with the old data.
    SlotLock lock(slot);
    slot->wakeUp = callback;
    slot->wakeUpData = data;
}

ZetAllocator *ZetTimerManagerGetAllocator(ZetTimerManager *manager) { return manager->allocator; }

ZetSizeT ZetTimerManagerGetTimerCount(ZetTimerManager *manager, ZetUint index) {
    ZET_ASSERT(index < manager->slotCount);
    ZetTimerSlot *slot = &manager->slots[index];
    SlotLock lock(slot);
    // Counts timers waiting in the heap; one whose callback is running is included only if it has
    // been re-armed.
    return HeapSize(slot);
}

void ZetTimerManagerSetClock(ZetTimerManager *manager, ZetTimerClockFunction clock, void *context) {
    manager->clock = clock;
    manager->clockContext = context;
}

ZetTime ZetTimerManagerGetTime(const ZetTimerManager *manager) {
    // A clock set on the manager takes precedence over the process-wide monotonic clock.
    return manager->clock != nullptr ? manager->clock(manager->clockContext) : ZetTimeGetCurrentMonotonicTime();
}

ZetTime ZetTimerManagerRunDue(ZetTimerManager *manager) {
    ZetTime next = ZET_TIME_INFINITE;
    // Slots run one after another on the calling thread, so expiry order holds within a slot but
    // not across slots. If they return 40, infinite and 25, the result is 25.
    for (ZetUint i = 0; i < manager->slotCount; ++i)
        next = std::min(next, ZetTimerManagerExecute(manager, i));
    return next;
}

// Timer thread pool.

namespace {

// Called from TimerReset with the slot mutex held, hence the rule that the record lock comes
// second. The semaphore remembers the release, so a wake-up sent just before the thread starts to
// wait is not lost.
void TimerThreadWakeUp(ZetTimerManager *, void *data, ZetTime expiry) {
    ZetTimerThreadRecord *record = static_cast<ZetTimerThreadRecord *>(data);
    ZetMutexGuard guard(&record->lock);
    record->nextExpiry = expiry;
    ZetSemaphoreRelease(&record->wakeUp);
}

// Runs the slot's due timers. A wake-up that lands while they run lowers the
// record's deadline; the step's own result must not overwrite it, or the new
// earlier timer would wait for the old deadline.
void TimerThreadExecute(ZetTimerThreadRecord *record) {
    ZetMutexGuard guard(&record->lock);
    // Reset first, so that a smaller value found after the run can only come from a wake-up that
    // arrived during it.
    record->nextExpiry = ZET_TIME_INFINITE;
    ZetTime next;
    {
        // The execute step takes the slot mutex. Keeping the record lock here would reverse the
        // lock order and could deadlock with a timer start that is sending a wake-up.
        ZetMutexUnlockedScope run(guard);
        next = ZetTimerManagerExecute(record->manager, record->slot);
    }
    // If the step returned 500 and a wake-up during it set 200, the deadline becomes 200. A
    // deadline that is already served costs only one extra step that fires nothing.
    record->nextExpiry = std::min(record->nextExpiry, next);
}

int32_t TimerThreadRun(ZetThread *, void *argument) {
    ZetTimerThreadRecord *record = static_cast<ZetTimerThreadRecord *>(argument);
    bool stop;
    {
        ZetMutexGuard guard(&record->lock);
        stop = record->state == THREAD_STOP_REQUESTED;
        if (!stop)
            record->state = THREAD_RUNNING;
    }
    // Runs one step before waiting, which picks up the real deadline of timers already in the
    // heap.
    if (!stop)
        TimerThreadExecute(record);
    for (;;) {
        ZetTime deadline;
        {
            ZetMutexGuard guard(&record->lock);
            stop = record->state == THREAD_STOP_REQUESTED;
            deadline = record->nextExpiry;
        }
        if (stop)
            break;
        ZetTime now = Now(record->manager);
        if (deadline != ZET_TIME_INFINITE && now >= deadline) {
            TimerThreadExecute(record);
            continue;
        }
        // Measured on the manager's clock, so a test clock drives the pool too.
        ZetSemaphoreWait(&record->wakeUp, deadline == ZET_TIME_INFINITE ? ZET_TIME_INFINITE : deadline - now);
    }
    ZetMutexGuard guard(&record->lock);
    record->state = THREAD_STOPPED;
    return 0;
}

void RecordRequestStop(ZetTimerThreadRecord *record) {
    ZetMutexGuard guard(&record->lock);
    // A thread that has finished keeps STOPPED, so the pool can be stopped first and destructed
    // later. The state is set before the release, so the woken thread sees the request.
    if (record->state != THREAD_STOPPED)
        record->state = THREAD_STOP_REQUESTED;
    ZetSemaphoreRelease(&record->wakeUp);

}

void RecordDestruct(ZetTimerThreadRecord *record) {
    ZetThreadDestruct(&record->thread);
    ZetSemaphoreDestruct(&record->wakeUp);
    ZetMutexDestruct(&record->lock);
}

ZetSizeT RecordsSize(ZetUint count) { return sizeof(ZetTimerThreadRecord) * (ZetSizeT)count; }

// Stops, joins and destroys the first `built` records, frees them and the manager.
void PoolTearDown(ZetTimerThreadPool *pool, ZetUint built) {
    // All stops are requested before the first join, so the threads wind down side by side rather
    // than one after another.
    for (ZetUint i = 0; i < built; ++i)
        RecordRequestStop(&pool->threads[i]);
    for (ZetUint i = 0; i < built; ++i) {
        ZetThreadJoin(&pool->threads[i].thread);
        RecordDestruct(&pool->threads[i]);
    }
    // The size comes from threadCount, not from built, because the array was allocated for all the
    // threads even if only some were constructed. The manager goes last, as the threads work on
    // its slots until they are joined.
    ZetAllocatorDeallocate(pool->manager.allocator, pool->threads, RecordsSize(pool->threadCount));
    pool->threads = nullptr;
    ZetTimerManagerDestruct(&pool->manager);
}

} // namespace

ZetTimerThreadPool *ZetTimerThreadPoolConstruct(ZetTimerThreadPool *pool, const char *name, int32_t priority,
                                                ZetUint threadCount, ZetAllocator *allocator) {
    if (pool == nullptr || name == nullptr)
        return nullptr;
    // Also rejects a null allocator and a thread count of zero. Each thread gets a slot of its
    // own.
    if (ZetTimerManagerConstruct(&pool->manager, kPoolCapacity, threadCount, allocator) == nullptr)
        return nullptr;
    pool->threadCount = threadCount;
    pool->threads = static_cast<ZetTimerThreadRecord *>(ZetAllocatorAllocate(allocator, RecordsSize(threadCount)));
    if (pool->threads == nullptr) {
        ZetTimerManagerDestruct(&pool->manager);
        return nullptr;
    }
    for (ZetUint i = 0; i < threadCount; ++i) {
        ZetTimerThreadRecord *record = &pool->threads[i];
        char threadName[32];
        ZetSNPrintf(threadName, sizeof(threadName), "%s-%u", name, i);
        ZetMutexConstruct(&record->lock);
        record->manager = &pool->manager;
        record->nextExpiry = ZET_TIME_INFINITE;
        record->state = THREAD_CONSTRUCTED;
        record->slot = i;
        bool built = ZetSemaphoreConstruct(&record->wakeUp) != nullptr;
        if (built && ZetThreadConstruct(&record->thread, threadName, priority, 0, TimerThreadRun, record) == nullptr) {
            ZetSemaphoreDestruct(&record->wakeUp);
            built = false;
        }
        if (!built) {
            ZetMutexDestruct(&record->lock);
            // Record i has been undone by hand above, so only the i records before it are torn
            // down.
            PoolTearDown(pool, i);
            return nullptr;
        }
        // Installed before the thread starts, so no timer start can slip past a running thread
        // without waking it.
        ZetTimerManagerSetWakeUpCallback(&pool->manager, i, TimerThreadWakeUp, record);
        if (!ZetThreadStart(&record->thread)) {
            // Record i is fully constructed by now, so it is counted in.
            PoolTearDown(pool, i + 1);
            return nullptr;
        }
    }
    return pool;
}

ZetTimerManager *ZetTimerThreadPoolGetTimerManager(ZetTimerThreadPool *pool) { return &pool->manager; }

// Ends the threads but keeps the records and the manager, so timers can still be stopped and
// destructed afterwards; their callbacks no longer fire on the pool.
void ZetTimerThreadPoolStop(ZetTimerThreadPool *pool) {
    for (ZetUint i = 0; i < pool->threadCount; ++i) {
        RecordRequestStop(&pool->threads[i]);
        ZetThreadJoin(&pool->threads[i].thread);
    }
}

void ZetTimerThreadPoolDestruct(ZetTimerThreadPool *pool) {
    if (pool == nullptr || pool->threads == nullptr)
        return;
    PoolTearDown(pool, pool->threadCount);
}

#undef TIMER_LOG
