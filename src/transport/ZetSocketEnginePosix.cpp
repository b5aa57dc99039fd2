// The socket engine on epoll, level-triggered. The three watched sets (read,
// write, except) are kept as set bits per handle and mirrored into the
// kernel's interest list as they change. A wait reports only ready handles;
// each handle knows its active listeners, and the cycle's ready listeners are
// dispatched in listener-list order, so a cycle costs the same however many
// sockets are watched. Wake-ups go through an eventfd; their kinds live in the
// engine's flags. Lock order: the engine mutex is the innermost lock;
// callbacks run without it.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "Os/ZetCString.h"
#include "Os/ZetTime.h"
#include "transport/ZetSocketEngine.h"
#include "transport/ZetTransportLog.h"

// Runs one wait-and-dispatch step at a time over a set of listeners, while other threads may
// change that set. A new listener gets a node on the pending list; the next step moves it to the
// active list, enters its handle in the watched sets and tells epoll. After the wait, events
// become result bits per handle, the nodes on those handles are sorted into a ready list, and
// their callbacks run with the mutex released. The engine's state field, changed only under the
// mutex, tells other threads whether to write a wake-up, wait for a callback or leave the change
// to the next step. Destruction is a handshake with a running step.
struct ZetSocketEngineNode {
    ZetSocketEngineNode *previous;
    ZetSocketEngineNode *next;
    ZetSocketListener *listener;
    // The other active listeners on the same handle.
    ZetSocketEngineNode *previousOnHandle;
    ZetSocketEngineNode *nextOnHandle;
    uint64_t order;     // rises along the listener list; dispatch follows it
    int32_t handle;     // entered under this handle, -1 when in no set
    int32_t readyIndex; // slot in the cycle's ready list, -1 when not there
};

namespace {

constexpr uint32_t kSetLimit = ZET_SOCKET_ENGINE_MAX_LISTENERS; // handles per set
constexpr uint32_t kEntryLimit = 3 * kSetLimit;                 // distinct handles over the three sets
enum { kRead = 0, kWrite = 1, kExcept = 2 };
enum : uint8_t { kInRead = 1, kInWrite = 2, kInExcept = 4 };

constexpr const char *kWakeupName = "ZetSocketEngine wakeup socket";
constexpr const char *kReverseWakeupName = "ZetSocketEngine reverse wakeup socket";

std::atomic<uint32_t> gSlowWaitCount{0};

// One slot of the table indexed by handle. watched lasts across steps; result is set by
// RecordResults and holds only until ClearResults ends the same step.
struct HandleEntry {
    ZetSocketEngineNode *nodes; // active listeners on this handle
    uint8_t watched;            // set membership, kIn* bits
    uint8_t result;             // set bits of the current cycle's wait
};

} // namespace

struct ZetSocketEngineSets {
    int epoll;
    int wakeup;        // eventfd for user and internal wake-ups
    int reverseWakeup; // eventfd carrying the step's answer to a destruct
    uint32_t setCount[3];
    uint32_t watchedCount; // distinct handles in any set
    HandleEntry *handles;  // indexed by handle
    uint32_t handleCapacity;
    uint64_t nextOrder;
    uint32_t eventCount;
    epoll_event events[kEntryLimit + 1];
    uint32_t readyCount;
    ZetSocketEngineNode *ready[kSetLimit];
    ZetTime waitEnd; // when the current cycle's wait ended
};

namespace {

using Sets = ZetSocketEngineSets;

// Doubles the table until the handle fits: from 256 entries, handle 1000 leads to 512 and then
// 1024. When memory runs out the old table stays in use and false is returned. Growth moves the
// table, so a HandleEntry reference taken before this call must not be used after it.
bool EnsureHandleRoom(ZetAllocator *allocator, Sets *sets, int handle) {
    if (handle < 0)
        return false;
    if ((uint32_t)handle < sets->handleCapacity)
        return true;
    uint32_t capacity = sets->handleCapacity ? sets->handleCapacity : 256;
    while (capacity <= (uint32_t)handle)
        capacity *= 2;
    auto *handles = static_cast<HandleEntry *>(ZetAllocatorAllocate(allocator, capacity * sizeof(HandleEntry)));
    if (handles == nullptr)
        return false;
    // Zero means no listeners, no sets and no result, which is what a handle not seen before
    // needs.
    memset(handles, 0, capacity * sizeof(HandleEntry));
    if (sets->handleCapacity > 0) {
        memcpy(handles, sets->handles, sets->handleCapacity * sizeof(HandleEntry));
        ZetAllocatorDeallocate(allocator, sets->handles, sets->handleCapacity * sizeof(HandleEntry));
    }
    sets->handles = handles;
    sets->handleCapacity = capacity;
    return true;
}

// Handles outside the table, including -1 for a node in no set, count as unwatched, so callers
// need not test first.
uint8_t Watched(const Sets *sets, int handle) {
    return handle >= 0 && (uint32_t)handle < sets->handleCapacity ? sets->handles[handle].watched : 0;
}

// A handle already in a set is not entered twice; a full set takes no more.
void SetAdd(ZetSocketEngine *engine, int which, int handle) {
    Sets *sets = engine->sets;
    if (!EnsureHandleRoom(engine->allocator, sets, handle) || sets->setCount[which] >= kSetLimit)
        return;
    HandleEntry &entry = sets->handles[handle];
    const uint8_t bit = (uint8_t)(1u << which);
    if ((entry.watched & bit) != 0)
        return;
    // watchedCount counts handles, not memberships: a handle in both the write and the except set
    // adds 2 to setCount in total but 1 here.
    if (entry.watched == 0) {
        if (sets->watchedCount >= kEntryLimit)
            return;
        ++sets->watchedCount;
    }
    entry.watched = (uint8_t)(entry.watched | bit);
    ++sets->setCount[which];
}

void SetRemove(ZetSocketEngine *engine, int which, int handle) {
    Sets *sets = engine->sets;
    const uint8_t bit = (uint8_t)(1u << which);
    if ((Watched(sets, handle) & bit) == 0)
        return;
    HandleEntry &entry = sets->handles[handle];
    entry.watched = (uint8_t)(entry.watched & ~bit);
    --sets->setCount[which];
    if (entry.watched == 0)
        --sets->watchedCount;
}

// Brings the kernel's interest in a handle in line with its set bits, which
// were `before` until now. Forced, it also re-enters a handle the kernel
// dropped because its socket was closed while watched.
void SyncInterest(Sets *sets, int handle, uint8_t before, bool force) {
    const uint8_t now = Watched(sets, handle);
    if (now == before && !force)
        return;
    // With no bits left the handle leaves epoll altogether. An entry with an empty mask would
    // still report errors and hang-ups, and the level-triggered wait would keep returning for
    // them.
    if (now == 0) {
        // A closed socket has left the interest list already.
        if (before != 0)
            epoll_ctl(sets->epoll, EPOLL_CTL_DEL, handle, nullptr);
        return;
    }
    epoll_event event{};
    event.events = ((now & kInRead) ? EPOLLIN : 0u) | ((now & kInWrite) ? EPOLLOUT : 0u) |
                   ((now & kInExcept) ? EPOLLPRI : 0u);
    event.data.fd = handle;
    // before tells whether the kernel should already know the handle. That can be out of date,
    // since closing a socket drops its entry and the number may be used again, so a refusal with
    // EEXIST or ENOENT is answered with the opposite operation.
    const int op = before == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    int rc = epoll_ctl(sets->epoll, op, handle, &event);
    if (rc != 0 && (errno == EEXIST || errno == ENOENT))
        rc = epoll_ctl(sets->epoll, op == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, handle, &event);
    // A failure is only logged. The set bits stay, so the engine goes on counting the handle as
    // watched although epoll may not report it.
    if (rc != 0)
        ZET_LOG_ERROR(gZetSocketEngineLogCategory, "Socket %d cannot be watched: error %d", handle, errno);
}

// New nodes go to the front, which is the cheapest place; the order on a handle has no effect
// because RecordResults sorts by order.
void HandleLink(Sets *sets, ZetSocketEngineNode *node) {
    HandleEntry &entry = sets->handles[node->handle];
    node->previousOnHandle = nullptr;
    node->nextOnHandle = entry.nodes;
    if (entry.nodes != nullptr)
        entry.nodes->previousOnHandle = node;
    entry.nodes = node;
}

void HandleUnlink(Sets *sets, ZetSocketEngineNode *node) {
    // A node without a handle was never linked, and -1 must not reach the table index below.
    if (node->handle < 0)
        return;
    if (node->previousOnHandle != nullptr)
        node->previousOnHandle->nextOnHandle = node->nextOnHandle;
    else
        sets->handles[node->handle].nodes = node->nextOnHandle;
    if (node->nextOnHandle != nullptr)
        node->nextOnHandle->previousOnHandle = node->previousOnHandle;
}

// The sets a condition's socket goes into.
template <typename F> void ForConditionSets(int32_t condition, F f) {
    switch (condition) {
    case ZET_SOCKET_CONDITION_READABLE:
    case ZET_SOCKET_CONDITION_ACCEPTING: f(kRead); break;
    case ZET_SOCKET_CONDITION_WRITABLE: f(kWrite); break;
    // A connection attempt ends either with the socket becoming writable or with an error, so both
    // sets are watched and either one triggers the condition.
    case ZET_SOCKET_CONDITION_CONNECTED:
        f(kWrite);
        f(kExcept);
        break;
    default: break;
    }
}

bool HasCallback(const ZetSocketListenerSlot &slot) {
    return slot.callback != nullptr || slot.packetInfoCallback != nullptr;
}

void SocketEnginePosixLock(ZetSocketEngine *engine) { ZetConditionMutexAcquire(&engine->mutex); }
void Unlock(ZetSocketEngine *engine) { ZetConditionMutexRelease(&engine->mutex); }

// One wake-up of the kind `c` (logged only: the kind itself is in the flags).
void WriteWakeup(int event, char c, const char *name) {
    const uint64_t one = 1;
    const ssize_t n = write(event, &one, sizeof one);
    if (n < 0) {
        ZET_LOG_ERROR(gZetSocketEngineLogCategory, "Error writing to %s: %d", name, errno);
    } else if ((size_t)n != sizeof one) {
        ZET_LOG_ERROR(gZetSocketEngineLogCategory, "Unexpected write length (length %lu) for 1-byte write to %s",
                      (unsigned long)n, name);
    } else {
        ZET_LOG_DEBUG(gZetSocketEngineLogCategory, "Wrote character '%c' to %s", c, name);
    }
}

// Takes every wake-up written so far.
bool ReadWakeup(int event, const char *name) {
    uint64_t count = 0;
    const ssize_t n = read(event, &count, sizeof count);
    if (n < 0) {
        ZET_LOG_ERROR(gZetSocketEngineLogCategory, "Error reading from %s: %d", name, errno);
        return false;
    }
    if (n == 0) {
        ZET_LOG_ERROR(gZetSocketEngineLogCategory, "Error reading from %s: unexpectedly closed", name);
        return false;
    }
    if ((size_t)n != sizeof count) {
        ZET_LOG_ERROR(gZetSocketEngineLogCategory, "Error reading from %s: unexpected length %lu", name,
                      (unsigned long)n);
        return false;
    }
    return true;
}

// Call with the mutex held. A write is needed only during a wait, because in the other states the
// next step sees the change when it starts. The flag keeps a burst of changes down to one write
// until Dispatch has read it.
void WakeInternally(ZetSocketEngine *engine) {
    if (engine->state == ZET_SOCKET_ENGINE_STATE_WAITING && !engine->internalWakeupPending) {
        engine->internalWakeupPending = ZET_TRUE;
        WriteWakeup(engine->sets->wakeup, 'I', kWakeupName);
    }
}

void ListAppend(ZetSocketEngineList *list, ZetSocketEngineNode *node) {
    node->next = nullptr;
    node->previous = list->tail;
    if (list->tail != nullptr)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
}

void ListUnlink(ZetSocketEngineList *list, ZetSocketEngineNode *node) {
    if (node->previous != nullptr)
        node->previous->next = node->next;
    else
        list->head = node->next;
    if (node->next != nullptr)
        node->next->previous = node->previous;
    else
        list->tail = node->previous;
}

// Cuts the link from each listener back to the engine before its node goes, so a listener
// destructed later finds a null engine and does not try to remove itself.
void FreeList(ZetSocketEngine *engine, ZetSocketEngineList *list) {
    for (ZetSocketEngineNode *node = list->head; node != nullptr;) {
        ZetSocketEngineNode *next = node->next;
        node->listener->engine = nullptr;
        node->listener->node = nullptr;
        node->listener->added = ZET_FALSE;
        ZetAllocatorDeallocate(engine->allocator, node, sizeof *node);
        node = next;
    }
    list->head = list->tail = nullptr;
}

// Takes nanoseconds and prints milliseconds with six decimals: 1234567 becomes "1.234567".
void PrintDuration(char *buffer, ZetSizeT size, ZetTime ns) {
    ZetSNPrintf(buffer, size, "%lld.%06ld", (long long)(ns / 1000000), (long)(ns % 1000000));
}

// A node is in the ready list because something happened on its handle, not necessarily what this
// condition asks for. This test picks the matching conditions from the handle's result bits.
bool ConditionTriggered(ZetSocketEngine *engine, const ZetSocketEngineNode *node, int32_t condition) {
    const int handle = node->handle;
    const Sets *sets = engine->sets;
    if (handle < 0 || (uint32_t)handle >= sets->handleCapacity)
        return false;
    const uint8_t result = sets->handles[handle].result;
    bool triggered = false;
    switch (condition) {
    case ZET_SOCKET_CONDITION_READABLE:
    case ZET_SOCKET_CONDITION_ACCEPTING: triggered = (result & kInRead) != 0; break;
    case ZET_SOCKET_CONDITION_WRITABLE: triggered = (result & kInWrite) != 0; break;
    case ZET_SOCKET_CONDITION_CONNECTED: triggered = (result & (kInWrite | kInExcept)) != 0; break;
    default: break;
    }
    if (triggered)
        ZET_LOG_DEBUG(gZetSocketEngineLogCategory, "Socket %d returns true for %s", handle,
                      ZetSocketEngineConditionName(condition));
    return triggered;
}

// Entered and left with the mutex held, but released around the callback. In that time the
// listener may be changed, removed or freed, so after the call its address is only logged, and the
// caller must look at listenerRemoved before using it again.
void ProcessCondition(ZetSocketEngine *engine, ZetSocketListener *listener, int32_t condition) {
    ZetSocketListenerSlot &slot = listener->slots[condition];
    ZET_LOG_DEBUG(gZetSocketEngineLogCategory,
                  "Socket listener %p is triggered for condition %s, cb=%p [%s], userData=%p in socket engine %p",
                  (void *)listener, ZetSocketEngineConditionName(condition),
                  slot.withPacketInfo ? (void *)slot.packetInfoCallback : (void *)slot.callback,
                  slot.withPacketInfo ? "with packet info" : "plain", slot.userData, (void *)engine);
    engine->currentCondition = condition;
    // Threads in the remove and set-callback functions sleep until the engine has moved on from a
    // callback. The new currentCondition, or the new currentNode set by Dispatch, shows that, so
    // they are woken to test again. Before the first callback of a step there is none to have
    // finished; after the last one ZetSocketEngineExecute does this.
    if (engine->callbackRan)
        ZetConditionNotifyAll(&engine->condition);
    engine->callbackRan = ZET_TRUE;
    ZetSocketListenerPacketInfo info{};
    const bool withInfo = slot.withPacketInfo != 0;
    if (withInfo) {
        // firstPendingTime lasts through an unbroken run of cycles. A slot that triggered in
        // cycles 7 and 8 keeps its time, while one that triggered in 7 and 9 starts anew. The
        // start is the return of the previous wait, the earliest moment after which the data can
        // have come in unnoticed.
        if (slot.firstPendingTime == ZET_TIME_INFINITE || slot.cycle + 1 != engine->cycle)
            slot.firstPendingTime = engine->previousWaitReturn;
        slot.cycle = engine->cycle;
        // More datagrams may be queued, so the next step polls instead of sleeping.
        engine->pollNextWait = ZET_TRUE;
        info.previousWaitReturn = engine->previousWaitReturn;
        info.firstPendingTime = slot.firstPendingTime;
    }
    // Copied while the mutex is held, because the slot may be rewritten as soon as it is released,
    // even by the callback itself.
    const ZetSocketListenerCallback callback = slot.callback;
    const ZetSocketListenerPacketInfoCallback packetCallback = slot.packetInfoCallback;
    void *userData = slot.userData;
    Unlock(engine);
    const ZetTime dispatch = ZetTimeGetCurrentMonotonicTime();
    if (withInfo) {
        info.dispatchTime = dispatch;
        // Adds the time since this wait ended to the busy time stored by the last step that
        // dispatched. With 3 ms busy before and 1 ms from the wait's end to this call, the
        // estimate is 4 ms.
        info.delayEstimate = engine->previousBusyTime + (dispatch - engine->sets->waitEnd);
        packetCallback(listener, &info, userData);
    } else {
        callback(listener, userData);
    }
    const ZetTime took = ZetTimeGetCurrentMonotonicTime() - dispatch;
    const ZetLogLevel level = took > engine->slowThreshold ? ZET_LOG_LEVEL_WARNING : ZET_LOG_LEVEL_DEBUG;
    if (ZetLogIsEnabled(level, gZetSocketEngineLogCategory)) {
        char text[48];
        PrintDuration(text, sizeof text, took);
        ZET_LOG(level, gZetSocketEngineLogCategory, "Execution of socket listener %p %s took %s ms", (void *)listener,
                ZetSocketEngineConditionName(condition), text);
    }
    SocketEnginePosixLock(engine);
}

} // namespace

const char *ZetSocketEngineConditionName(int32_t condition) {
    static constexpr const char *kNames[] = {"readable", "writable", "accepting", "connected"};
    return condition >= 0 && condition < ZET_SOCKET_CONDITION_COUNT ? kNames[condition] : "unknown";
}

uint32_t ZetSocketEngineGetSlowWaitCount(void) { return gSlowWaitCount.load(std::memory_order_relaxed); }

// Acquires the mutex, the condition, the memory block and the three handles in turn, and on
// failure gives back what it already has in reverse before returning null. The engine becomes idle
// only at the end.
ZetSocketEngine *ZetSocketEngineConstruct(ZetSocketEngine *engine, ZetAllocator *allocator) {
    memset(engine, 0, sizeof *engine);
    engine->allocator = allocator;
    if (ZetConditionMutexConstruct(&engine->mutex) == nullptr)
        return nullptr;
    if (ZetConditionConstruct(&engine->condition, &engine->mutex) == nullptr) {
        ZetConditionMutexDestruct(&engine->mutex);
        return nullptr;
    }
    void *block = ZetAllocatorAllocate(allocator, sizeof(Sets));
    if (block == nullptr) {
        ZetConditionDestruct(&engine->condition);
        ZetConditionMutexDestruct(&engine->mutex);
        return nullptr;
    }
    // This form of new leaves the plain fields unset, which avoids clearing the large event and
    // ready arrays; the fields that are read before being written are set one by one below.
    Sets *sets = new (block) Sets;
    memset(sets->setCount, 0, sizeof sets->setCount);
    sets->watchedCount = 0;
    sets->handles = nullptr;
    sets->handleCapacity = 0;
    sets->nextOrder = 0;
    sets->eventCount = 0;
    sets->readyCount = 0;
    sets->epoll = epoll_create1(EPOLL_CLOEXEC);
    // Non-blocking, since it is written and read with the engine mutex held and a sleep there
    // would stop the other threads too.
    sets->wakeup = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Blocking: the destructor sleeps on it until the step answers.
    sets->reverseWakeup = eventfd(0, EFD_CLOEXEC);
    engine->sets = sets;
    // Room for the wake-up handle is made here, where failure can still be reported, because
    // SetAdd would skip the handle without saying so.
    if (sets->epoll < 0 || sets->wakeup < 0 || sets->reverseWakeup < 0 ||
        !EnsureHandleRoom(allocator, sets, sets->wakeup)) {
        for (int fd : {sets->epoll, sets->wakeup, sets->reverseWakeup})
            if (fd >= 0)
                close(fd);
        if (sets->handles != nullptr)
            ZetAllocatorDeallocate(allocator, sets->handles, sets->handleCapacity * sizeof(HandleEntry));
        sets->~Sets();
        ZetAllocatorDeallocate(allocator, block, sizeof(Sets));
        engine->sets = nullptr;
        ZetConditionDestruct(&engine->condition);
        ZetConditionMutexDestruct(&engine->mutex);
        return nullptr;
    }
    // The wake-up handle is watched like a socket but has no listener node. It therefore only
    // leaves a result bit, which Dispatch looks at directly.
    SetAdd(engine, kRead, sets->wakeup);
    SyncInterest(sets, sets->wakeup, 0, false);
    // Times are in nanoseconds: a 30 ms limit on waits while packet-info callbacks are active, and
    // 50 ms before a callback or a gap between waits is logged as a warning.
    engine->packetInfoWaitCap = 30000000;
    engine->slowThreshold = 50000000;
    // Marks that no wait has returned yet. The step tests for this value before it computes with
    // either time.
    engine->previousWaitReturn = ZET_TIME_INFINITE;
    engine->previousCompletion = ZET_TIME_INFINITE;
    engine->state = ZET_SOCKET_ENGINE_STATE_IDLE;
    return engine;
}

void ZetSocketEngineDestruct(ZetSocketEngine *engine) {
    SocketEnginePosixLock(engine);
    // A state other than idle means a step is running on another thread. A waiting step is woken;
    // one that is dispatching notices the new state after its current callback. From a callback of
    // this engine the read below would sleep forever, as the step that has to answer would be the
    // one blocked.
    if (engine->state != ZET_SOCKET_ENGINE_STATE_IDLE) {
        // Must come before the state changes, because WakeInternally writes only while the state
        // is still waiting.
        WakeInternally(engine);
        engine->state = ZET_SOCKET_ENGINE_STATE_DESTRUCTING;
        Unlock(engine);
        if (ReadWakeup(engine->sets->reverseWakeup, kReverseWakeupName))
            ZET_LOG_DEBUG(gZetSocketEngineLogCategory, "Read 'S' from ZetSocketEngine reverse wakeup socket.");
        // The step writes its answer while holding the mutex. Taking the mutex again waits until
        // the step has released it, before the engine's memory and handles go.
        SocketEnginePosixLock(engine);
    }
    engine->state = ZET_SOCKET_ENGINE_STATE_DESTRUCTED;
    Unlock(engine);
    Sets *sets = engine->sets;
    if (sets->handleCapacity > 0)
        ZetAllocatorDeallocate(engine->allocator, sets->handles, sets->handleCapacity * sizeof(HandleEntry));
    close(sets->epoll);
    close(sets->wakeup);
    close(sets->reverseWakeup);
    sets->~Sets();
    ZetAllocatorDeallocate(engine->allocator, sets, sizeof(Sets));
    engine->sets = nullptr;
    ZetConditionDestruct(&engine->condition);
    ZetConditionMutexDestruct(&engine->mutex);
    // Listeners still registered are not an error: their nodes are freed and they end up detached.
    FreeList(engine, &engine->listeners);
    FreeList(engine, &engine->pending);
}

namespace {

// Called with the mutex held at the start of a step. Work on the table and the lists is done here,
// not in the add function, so a new listener takes part from the next wait on.
void ActivatePending(ZetSocketEngine *engine) {
    Sets *sets = engine->sets;
    for (ZetSocketEngineNode *node = engine->pending.head; node != nullptr; node = node->next) {
        ZetSocketListener *listener = node->listener;
        // The handle is read now and kept in the node. Later removal uses the node's copy, so it
        // finds the right table entry even if the socket's handle has changed since.
        const int handle = listener->socket->handle;
        // Numbers rise in list order, and the pending list is attached behind the active one, so
        // sorting by order gives the same sequence as walking the list.
        node->order = sets->nextOrder++;
        node->handle = EnsureHandleRoom(engine->allocator, sets, handle) ? handle : -1;
        if (node->handle >= 0)
            HandleLink(sets, node);
        const uint8_t before = Watched(sets, node->handle);
        for (int32_t c = 0; c < ZET_SOCKET_CONDITION_COUNT; ++c) {
            if (!HasCallback(listener->slots[c]))
                continue;
            ForConditionSets(c, [&](int which) { SetAdd(engine, which, node->handle); });
            if (listener->slots[c].withPacketInfo)
                ++engine->packetInfoCount;
        }
        // Forced because a handle number may come back for a new socket: the set bits can then be
        // unchanged while the kernel has already dropped the entry.
        SyncInterest(sets, node->handle, before, true);
        listener->added = ZET_TRUE;
    }
    if (engine->pending.head == nullptr)
        return;
    // Joins the whole pending list to the end in one step. The nodes keep their addresses, so the
    // listeners' node pointers stay valid.
    if (engine->listeners.tail != nullptr) {
        engine->listeners.tail->next = engine->pending.head;
        engine->pending.head->previous = engine->listeners.tail;
    } else {
        engine->listeners.head = engine->pending.head;
    }
    engine->listeners.tail = engine->pending.tail;
    engine->pending.head = engine->pending.tail = nullptr;
}

// Set once epoll_pwait2 proved unavailable.
std::atomic<bool> gNoPwait2{false};
// The error the next epoll_pwait2 reports instead of waiting (0: none).
std::atomic<int> gPwait2Failure{0};

// Waits until the deadline; returns the number of ready handles or -1.
int WaitForSockets(ZetSocketEngine *engine, ZetTime deadline, ZetTime now) {
    Sets *sets = engine->sets;
    // The zero timeout is a poll. It stays in force for deadline 0 and for a deadline that has
    // already passed.
    timespec timeout{};
    timespec *tp = &timeout;
    if (deadline == ZET_TIME_INFINITE) {
        tp = nullptr;
    } else if (deadline != 0 && deadline > now) {
        const ZetTime remaining = deadline - now;
        // Beyond this limit the wait has no timeout. At the limit itself, rounding up gives
        // exactly 2147483647 seconds, the largest signed 32-bit value.
        if (remaining > (ZetTime)2147483646999999999LL) {
            tp = nullptr;
        } else {
            // Rounded up to whole microseconds, as a select timeout would be.
            const ZetTime micros = (remaining + 999) / 1000;
            timeout.tv_sec = (time_t)(micros / 1000000);
            timeout.tv_nsec = (long)(micros % 1000000) * 1000;
        }
    }
    if (tp == nullptr)
        ZET_LOG_DEBUG(gZetSocketEngineLogCategory, "Calculated timeout: tvp == NULL (Infinite)");
    else
        ZET_LOG_DEBUG(gZetSocketEngineLogCategory, "Calculated timeout: *tvp == %lld.%06ld s",
                      (long long)timeout.tv_sec, timeout.tv_nsec / 1000);
    int n = -1;
    if (!gNoPwait2.load(std::memory_order_relaxed)) {
        // The exchange takes the planned error and clears it at once, so it hits one wait only,
        // even with several engines running.
        const int failure = gPwait2Failure.exchange(0, std::memory_order_relaxed);
        errno = failure;
        n = failure != 0 ? -1 : epoll_pwait2(sets->epoll, sets->events, (int)(kEntryLimit + 1), tp, nullptr);
        // Kernels before 5.11, and sandboxes that filter the call, lack it:
        // from then on the wait takes whole milliseconds, rounded up.
        if (n < 0 && (errno == ENOSYS || errno == EPERM))
            gNoPwait2.store(true, std::memory_order_relaxed);
    }
    // Tested again instead of using else, so the call that finds epoll_pwait2 unavailable still
    // does its wait here and the step is not lost.
    if (gNoPwait2.load(std::memory_order_relaxed)) {
        // 2 microseconds become 1 ms, while 0 stays 0 and remains a poll. -1 means no timeout for
        // epoll_wait, and the upper bound keeps the value within its int argument.
        const long long ms = tp == nullptr ? -1
                                           : std::min<long long>(((long long)timeout.tv_sec * 1000000000LL +
                                                                  timeout.tv_nsec + 999999) / 1000000,
                                                                 INT32_MAX);
        n = epoll_wait(sets->epoll, sets->events, (int)(kEntryLimit + 1), (int)ms);
    }
    if (n < 0 && errno != EINTR)
        ZET_LOG_ERROR(gZetSocketEngineLogCategory, "Socket wait in ZetSocketEngine got unexpected error %d", errno);
    sets->eventCount = n > 0 ? (uint32_t)n : 0;
    return n;
}

// Turns the wait's events into per-handle set bits, against the sets as they
// are now, and lists the listeners of the ready handles in dispatch order.
void RecordResults(Sets *sets) {
    sets->readyCount = 0;
    for (uint32_t i = 0; i < sets->eventCount; ++i) {
        const int handle = sets->events[i].data.fd;
        if (handle < 0 || (uint32_t)handle >= sets->handleCapacity)
            continue;
        HandleEntry &entry = sets->handles[handle];
        const uint32_t got = sets->events[i].events;
        uint8_t bits = 0;
        // The watched bits are tested because the sets may have changed between the wait and the
        // relocking. Errors and hang-ups count as readable and writable, so a listener gets to run
        // and can learn of the failure from its own socket call.
        if ((entry.watched & kInRead) && (got & (EPOLLIN | EPOLLHUP | EPOLLERR)))
            bits |= kInRead;
        if ((entry.watched & kInWrite) && (got & (EPOLLOUT | EPOLLHUP | EPOLLERR)))
            bits |= kInWrite;
        // An error triggers the except set, which is how a failed connect reaches a connected
        // callback.
        if ((entry.watched & kInExcept) && (got & (EPOLLPRI | EPOLLERR)))
            bits |= kInExcept;
        entry.result = bits;
        if (bits == 0)
            continue;
        // The nodes on the handle are listed whatever their conditions; ConditionTriggered sorts
        // that out later. The bound keeps the fixed array from overflowing.
        for (ZetSocketEngineNode *node = entry.nodes; node != nullptr && sets->readyCount < kSetLimit;
             node = node->nextOnHandle)
            sets->ready[sets->readyCount++] = node;
    }
    // epoll's order and the order of nodes on a handle say nothing about the listener list, so the
    // sequence is restored here. Three ready nodes with orders 9, 2 and 5 run as 2, 5, 9.
    std::sort(sets->ready, sets->ready + sets->readyCount,
              [](const ZetSocketEngineNode *a, const ZetSocketEngineNode *b) { return a->order < b->order; });
    // Lets a removal find its slot in the ready list without a search. The indexes are given only
    // now because sorting moves the nodes.
    for (uint32_t i = 0; i < sets->readyCount; ++i)
        sets->ready[i]->readyIndex = (int32_t)i;
}

// Clears only the entries this cycle's events touched, so the cost follows the number of ready
// handles and not the table size. It must run after Dispatch even when that stops early; otherwise
// old bits and indexes would reach the next cycle.
void ClearResults(Sets *sets) {
    for (uint32_t i = 0; i < sets->eventCount; ++i) {
        const int handle = sets->events[i].data.fd;
        if (handle >= 0 && (uint32_t)handle < sets->handleCapacity)
            sets->handles[handle].result = 0;
    }
    for (uint32_t i = 0; i < sets->readyCount; ++i)
        if (sets->ready[i] != nullptr)
            sets->ready[i]->readyIndex = -1;
    sets->readyCount = 0;
    sets->eventCount = 0;
}

// The ready listener after slot `from`, skipping those removed meanwhile.
ZetSocketEngineNode *NextReady(const Sets *sets, uint32_t from) {
    for (uint32_t i = from + 1; i < sets->readyCount; ++i)
        if (sets->ready[i] != nullptr)
            return sets->ready[i];
    return nullptr;
}

// Returns true when a user wake-up was read.
bool Dispatch(ZetSocketEngine *engine) {
    bool userWakeup = false;
    Sets *sets = engine->sets;
    if ((sets->handles[sets->wakeup].result & kInRead) != 0 && ReadWakeup(sets->wakeup, kWakeupName)) {
        // One read empties the counter for both kinds, so both flags are looked at. Writers set
        // the flag and write under the same mutex, so the two agree here.
        if (engine->userWakeupPending) {
            engine->userWakeupPending = ZET_FALSE;
            userWakeup = true;
            ZET_LOG_DEBUG(gZetSocketEngineLogCategory, "User wakeup in ZetSocketEngine.");
        }
        if (engine->internalWakeupPending) {
            engine->internalWakeupPending = ZET_FALSE;
            ZET_LOG_DEBUG(gZetSocketEngineLogCategory, "Internal wakeup in ZetSocketEngine.");
        }
    }
    for (uint32_t i = 0; i < sets->readyCount; ++i) {
        ZetSocketEngineNode *node = sets->ready[i];
        if (node == nullptr)
            continue;
        // Tells other threads which listener is running, so that removing it or changing its
        // callback waits. nextNode is kept up to date for the removal log.
        engine->currentNode = node;
        engine->nextNode = NextReady(sets, i);
        engine->listenerRemoved = ZET_FALSE;
        ZetSocketListener *listener = node->listener;
        for (int32_t c = 0; c < ZET_SOCKET_CONDITION_COUNT; ++c) {
            if (!HasCallback(listener->slots[c]) || !ConditionTriggered(engine, node, c))
                continue;
            ProcessCondition(engine, listener, c);
            // A destructor is asleep until this step answers, so the remaining callbacks are
            // dropped.
            if (engine->state == ZET_SOCKET_ENGINE_STATE_DESTRUCTING)
                return userWakeup;
            // The node is freed, or another thread is waiting to free it. The remaining conditions
            // must not be looked at, since the listener's memory may be gone as well.
            if (engine->listenerRemoved)
                break;
        }
    }
    engine->currentNode = nullptr;
    engine->nextNode = nullptr;
    return userWakeup;
}

void LogDestructed() {
    ZET_LOG_DEBUG(gZetSocketEngineLogCategory, "ZetSocketEngineExecute returning ZET_SOCKET_ENGINE_DESTRUCTED");
}

} // namespace

void ZetSocketEngineFailNextPwait2(int error) {
    // Makes the next wait try epoll_pwait2 again; with the fallback still set the planned error
    // would never be taken.
    gNoPwait2.store(false, std::memory_order_relaxed);
    gPwait2Failure.store(error, std::memory_order_relaxed);
}

// One step: activate pending listeners, wait with the mutex released, then dispatch under it. The
// mutex is held for each state change and released on each return. After the wait the paths branch
// into failure, destruction, timeout and dispatch, and those that find a destructor waiting answer
// it through the reverse handle.
ZetSocketEngineResult ZetSocketEngineExecute(ZetSocketEngine *engine, ZetTime deadline) {
    SocketEnginePosixLock(engine);
    if (engine->state == ZET_SOCKET_ENGINE_STATE_DESTRUCTING) {
        Unlock(engine);
        LogDestructed();
        return ZET_SOCKET_ENGINE_DESTRUCTED;
    }
    ActivatePending(engine);
    Sets *sets = engine->sets;
    // Set by a packet-info callback in an earlier step. If the poll finds nothing the step ends
    // with a timeout, which can come before the caller's own deadline.
    if (engine->pollNextWait)
        deadline = 0;
    // Set before the mutex is released, so a change made just before the actual wait also writes a
    // wake-up. The counter stays readable, and the wait then returns at once instead of missing
    // it.
    engine->state = ZET_SOCKET_ENGINE_STATE_WAITING;
    // Copied because other threads may change these fields while the mutex is released for the
    // wait.
    const uint32_t packetInfoCount = engine->packetInfoCount;
    const ZetTime previousWaitReturn = engine->previousWaitReturn;
    const ZetTime previousCompletion = engine->previousCompletion;
    const uint32_t listenerCount = engine->listenerCount;
    Unlock(engine);

    const ZetTime waitStart = ZetTimeGetCurrentMonotonicTime();
    if (packetInfoCount != 0) {
        // Before any wait has returned this makes the wait a poll.
        const ZetTime cap = previousWaitReturn == ZET_TIME_INFINITE ? 0 : previousWaitReturn + engine->packetInfoWaitCap;
        if (deadline > cap)
            deadline = cap;
    }
    // Has no meaning before a first wait has returned; the test two lines down keeps it out of the
    // log in that case.
    const ZetTime sinceReturn = waitStart - previousWaitReturn;
    const ZetLogLevel gapLevel = sinceReturn > engine->slowThreshold ? ZET_LOG_LEVEL_WARNING : ZET_LOG_LEVEL_DEBUG;
    if (previousWaitReturn != ZET_TIME_INFINITE && ZetLogIsEnabled(gapLevel, gZetSocketEngineLogCategory)) {
        const ZetTime sinceCompletion = previousCompletion == ZET_TIME_INFINITE ? 0 : waitStart - previousCompletion;
        char a[48], b[48];
        PrintDuration(a, sizeof a, sinceReturn);
        PrintDuration(b, sizeof b, sinceCompletion);
        ZET_LOG(gapLevel, gZetSocketEngineLogCategory,
                "About to wait for sockets; %s ms elapsed since previous return from socket wait (%s ms since "
                "previous socket engine execution completed).",
                a, b);
    }
    const int ready = WaitForSockets(engine, deadline, waitStart);
    const ZetSocketStatus waitStatus = ready < 0 ? ZetSocketGetLastStatus() : ZET_SOCKET_STATUS_OK;
    const ZetTime waitEnd = ZetTimeGetCurrentMonotonicTime();
    // Only waits with a finite deadline still ahead at the start can oversleep. Polls, and engines
    // without listeners, are left out.
    if (deadline != ZET_TIME_INFINITE && deadline != 0 && waitEnd - waitStart > deadline - waitStart &&
        listenerCount > 0 && deadline > waitStart) {
        // Only a wait that overslept by a noticeable amount is worth a record.
        const ZetTime waited = waitEnd - waitStart, requested = deadline - waitStart;
        // Compares whole milliseconds. For 10.2 ms requested, a wait of 10.9 ms is not counted and
        // one of 11.1 ms is.
        if (waited / 1000000 > requested / 1000000) {
            gSlowWaitCount.fetch_add(1, std::memory_order_relaxed);
            ZET_LOG_INFO(gZetSocketEngineLogCategory,
                         "WaitForSockets waited for %ld ms instead of %ld ms, while waiting on %lu sockets",
                         (long)(waited / 1000000), (long)(requested / 1000000), (unsigned long)listenerCount);
        }
    }

    SocketEnginePosixLock(engine);
    // A failed wait runs no callbacks and leaves the cycle number and pollNextWait alone. Wake-up
    // flags stay set and the counter unread, so the next wait returns for them.
    if (ready < 0) {
        if (waitStatus == ZET_SOCKET_STATUS_INTERRUPTED)
            ZET_LOG_DEBUG(gZetSocketEngineLogCategory,
                          "WaitForSockets interrupted; ZetSocketEngineExecute returning ZET_SOCKET_ENGINE_NORMAL");
        else
            ZET_LOG_ERROR(gZetSocketEngineLogCategory, "WaitForSockets got unexpected error %d (%s)", (int)waitStatus,
                          ZetSocketStatusToString(waitStatus));
        engine->previousWaitReturn = waitEnd;
        engine->previousCompletion = ZetTimeGetCurrentMonotonicTime();
        if (engine->state == ZET_SOCKET_ENGINE_STATE_DESTRUCTING) {
            WriteWakeup(sets->reverseWakeup, 'S', kReverseWakeupName);
            Unlock(engine);
            LogDestructed();
            return ZET_SOCKET_ENGINE_DESTRUCTED;
        }
        engine->state = ZET_SOCKET_ENGINE_STATE_IDLE;
        Unlock(engine);
        return ZET_SOCKET_ENGINE_NORMAL;
    }
    // Must come before the states set below. Overwriting the destructing state would lose the
    // request, and the destructor would sleep on.
    if (engine->state == ZET_SOCKET_ENGINE_STATE_DESTRUCTING) {
        WriteWakeup(sets->reverseWakeup, 'S', kReverseWakeupName);
        Unlock(engine);
        LogDestructed();
        return ZET_SOCKET_ENGINE_DESTRUCTED;
    }
    // Timeouts count as cycles too, so one empty poll ends a packet-info run and the next datagram
    // gets a new firstPendingTime.
    ++engine->cycle;
    engine->pollNextWait = ZET_FALSE;
    if (ready == 0) {
        engine->previousWaitReturn = waitEnd;
        engine->previousCompletion = ZetTimeGetCurrentMonotonicTime();
        engine->state = ZET_SOCKET_ENGINE_STATE_IDLE;
        Unlock(engine);
        ZET_LOG_DEBUG(gZetSocketEngineLogCategory, "ZetSocketEngineExecute returning ZET_SOCKET_ENGINE_TIMEOUT");
        return ZET_SOCKET_ENGINE_TIMEOUT;
    }
    engine->state = ZET_SOCKET_ENGINE_STATE_DISPATCHING;
    // Lets the remove and set-callback functions see that they are called from inside a callback,
    // where waiting for that callback to end would never finish.
    engine->executingThread = pthread_self();
    engine->callbackRan = ZET_FALSE;
    sets->waitEnd = waitEnd;
    ZET_LOG_DEBUG(gZetSocketEngineLogCategory, "Socket engine woken up, executing sockets.");
    RecordResults(sets);
    const bool userWakeup = Dispatch(engine);
    ClearResults(sets);
    // The destructor may have come while a callback ran. Results are already cleared, and once the
    // mutex is released the engine may no longer be touched.
    if (engine->state == ZET_SOCKET_ENGINE_STATE_DESTRUCTING) {
        WriteWakeup(sets->reverseWakeup, 'S', kReverseWakeupName);
        Unlock(engine);
        LogDestructed();
        return ZET_SOCKET_ENGINE_DESTRUCTED;
    }
    engine->state = ZET_SOCKET_ENGINE_STATE_IDLE;
    // Wakes those waiting for the step's last callback. The idle state must be set first, because
    // it is what ends their wait.
    if (engine->callbackRan)
        ZetConditionNotifyAll(&engine->condition);
    // Measures from the previous wait's return to the start of this one. These fields are updated
    // only after Dispatch, so the callbacks of this step still saw the earlier values.
    engine->previousBusyTime = previousWaitReturn == ZET_TIME_INFINITE ? 0 : waitStart - previousWaitReturn;
    engine->previousWaitReturn = waitEnd;
    engine->previousCompletion = ZetTimeGetCurrentMonotonicTime();
    Unlock(engine);
    ZET_LOG_DEBUG(gZetSocketEngineLogCategory, "ZetSocketEngineExecute returning normally.");
    // A user wake-up is reported even if callbacks ran in the same step.
    return userWakeup ? ZET_SOCKET_ENGINE_USER_WAKEUP : ZET_SOCKET_ENGINE_NORMAL;
}

void ZetSocketEngineUserWakeup(ZetSocketEngine *engine) {
    ZET_LOG_DEBUG(gZetSocketEngineLogCategory, "User wakeup called");
    SocketEnginePosixLock(engine);
    // Unlike an internal wake-up this one is written in whatever state the engine is. If no step
    // is waiting, the counter keeps it and the next wait returns at once. Repeated calls before it
    // is read give one result.
    if (!engine->userWakeupPending) {
        engine->userWakeupPending = ZET_TRUE;
        WriteWakeup(engine->sets->wakeup, 'U', kWakeupName);
    }
    Unlock(engine);
}

// Only queues the listener; its handle reaches epoll at the start of the next step. Fails if the
// listener already belongs to an engine, if active and pending listeners together have reached the
// limit, or if there is no memory.
ZetBool ZetSocketEngineAddListener(ZetSocketEngine *engine, ZetSocketListener *listener) {
    ZET_LOG_DEBUG(gZetSocketEngineLogCategory, "Adding listener %p for socket %p/%d to socket engine %p",
                  (void *)listener, (void *)listener->socket, listener->socket->handle, (void *)engine);
    SocketEnginePosixLock(engine);
    if (listener->engine != nullptr || engine->listenerCount >= ZET_SOCKET_ENGINE_MAX_LISTENERS) {
        Unlock(engine);
        return ZET_FALSE;
    }
    auto *node = static_cast<ZetSocketEngineNode *>(ZetAllocatorAllocate(engine->allocator, sizeof(ZetSocketEngineNode)));
    if (node == nullptr) {
        Unlock(engine);
        return ZET_FALSE;
    }
    *node = ZetSocketEngineNode{};
    node->listener = listener;
    node->handle = -1;
    node->readyIndex = -1;
    ListAppend(&engine->pending, node);
    ++engine->listenerCount;
    listener->engine = engine;
    listener->node = node;
    listener->added = ZET_FALSE;
    // Ends a wait in progress, so the caller's next execute step can activate the listener.
    WakeInternally(engine);
    Unlock(engine);
    return ZET_TRUE;
}

ZetBool ZetSocketEngineRemoveListener(ZetSocketEngine *engine, ZetSocketListener *listener) {
    SocketEnginePosixLock(engine);
    if (listener->engine != engine || engine == nullptr) {
        Unlock(engine);
        return ZET_FALSE;
    }
    ZET_LOG_DEBUG(gZetSocketEngineLogCategory,
                  "Removing listener %p for socket %p/%d from socket engine %p: se state #%d, se current listener %p, "
                  "se next listener %p, sl handle %p",
                  (void *)listener, (void *)listener->socket, listener->socket->handle, (void *)engine, (int)engine->state,
                  engine->currentNode ? (void *)engine->currentNode->listener : nullptr,
                  engine->nextNode ? (void *)engine->nextNode->listener : nullptr, (void *)listener->node);
    // Only the listener being dispatched needs care. Inside its own callback the removal goes on
    // at once and the flag stops Dispatch from using it again; another thread first waits for the
    // callback to end.
    if (engine->state == ZET_SOCKET_ENGINE_STATE_DISPATCHING && engine->currentNode == listener->node) {
        engine->listenerRemoved = ZET_TRUE;
        if (!pthread_equal(engine->executingThread, pthread_self())) {
            while (engine->state == ZET_SOCKET_ENGINE_STATE_DISPATCHING && listener->engine == engine && engine->currentNode == listener->node)
                ZetConditionWait(&engine->condition);
            // While this thread slept, the callback or another thread may have removed the
            // listener. Its node is gone then, and there is nothing left to do here.
            if (listener->engine != engine) {
                Unlock(engine);
                return ZET_FALSE;
            }
        }
    }
    ZetSocketEngineNode *node = listener->node;
    Sets *sets = engine->sets;
    // The listener was ready in this cycle. Emptying its slot keeps Dispatch away from the node
    // freed below.
    if (node->readyIndex >= 0) {
        sets->ready[node->readyIndex] = nullptr;
        if (engine->nextNode == node)
            engine->nextNode = NextReady(sets, (uint32_t)node->readyIndex);
    }
    // An active listener has set bits, a place on its handle and perhaps a share in
    // packetInfoCount to give back. A pending one is only in the pending list.
    if (listener->added) {
        const uint8_t before = Watched(sets, node->handle);
        for (int32_t c = 0; c < ZET_SOCKET_CONDITION_COUNT; ++c) {
            if (!HasCallback(listener->slots[c]))
                continue;
            if (listener->slots[c].withPacketInfo)
                --engine->packetInfoCount;
            ForConditionSets(c, [&](int which) { SetRemove(engine, which, node->handle); });
        }
        SyncInterest(sets, node->handle, before, false);
        HandleUnlink(sets, node);
        ListUnlink(&engine->listeners, node);
    } else {
        ListUnlink(&engine->pending, node);
    }
    // The allocator may hand the same address to a new node, which would then look like the one
    // being dispatched.
    if (engine->currentNode == node)
        engine->currentNode = nullptr;
    ZetAllocatorDeallocate(engine->allocator, node, sizeof *node);
    --engine->listenerCount;
    listener->engine = nullptr;
    listener->node = nullptr;
    listener->added = ZET_FALSE;
    // A wait under way took its time limit and listener count before this removal, so it is ended.
    WakeInternally(engine);
    Unlock(engine);
    return ZET_TRUE;
}

// Keeps the pointer to the socket, so the socket must outlive the listener's use. The listener
// belongs to no engine until it is added.
ZetSocketListener *ZetSocketListenerConstruct(ZetSocketListener *listener, ZetSocket *socket) {
    memset(listener, 0, sizeof *listener);
    for (auto &slot : listener->slots)
        slot.firstPendingTime = ZET_TIME_INFINITE;
    listener->socket = socket;
    return listener;
}

// Removal waits for a running callback when called from another thread, so the listener's memory
// may be released after this returns.
void ZetSocketListenerDestruct(ZetSocketListener *listener) {
    if (listener->engine != nullptr)
        ZetSocketEngineRemoveListener(listener->engine, listener);
}

namespace {

// Both public setters end here, with at most one callback form non-null, so setting one form
// replaces the other. The work is done under the engine mutex if the listener has an engine, and
// directly if not.
ZetBool SetSlot(ZetSocketListener *listener, int32_t condition, ZetSocketListenerCallback callback,
                ZetSocketListenerPacketInfoCallback packetCallback, void *userData) {
    if (condition < 0 || condition >= ZET_SOCKET_CONDITION_COUNT)
        return ZET_FALSE;
    const bool setting = callback != nullptr || packetCallback != nullptr;
    int32_t excluded = -1;
    if (condition == ZET_SOCKET_CONDITION_WRITABLE)
        excluded = ZET_SOCKET_CONDITION_CONNECTED;
    else if (condition == ZET_SOCKET_CONDITION_CONNECTED)
        excluded = ZET_SOCKET_CONDITION_WRITABLE;
    ZetSocketEngine *engine = listener->engine;
    if (engine != nullptr)
        SocketEnginePosixLock(engine);
    // Writable and connected both use the write set. To switch between them the old slot must be
    // cleared first; clearing is not refused here.
    if (setting && excluded >= 0 && HasCallback(listener->slots[excluded])) {
        if (engine != nullptr)
            Unlock(engine);
        ZET_LOG_WARNING(gZetSocketEngineLogCategory, "Condition %s not valid for current state of listener %p",
                        ZetSocketEngineConditionName(condition), (void *)listener);
        return ZET_FALSE;
    }
    ZetSocketListenerSlot &slot = listener->slots[condition];
    if (engine == nullptr) {
        slot.callback = callback;
        slot.packetInfoCallback = packetCallback;
        slot.withPacketInfo = packetCallback != nullptr ? ZET_TRUE : ZET_FALSE;
        slot.userData = userData;
        slot.firstPendingTime = ZET_TIME_INFINITE;
        return ZET_TRUE;
    }
    ZET_LOG_DEBUG(gZetSocketEngineLogCategory, "Setting listener %p (socket %p/%d) %s callback to %p (was %p) on socket engine %p",
                  (void *)listener, (void *)listener->socket, listener->socket->handle,
                  ZetSocketEngineConditionName(condition),
                  packetCallback ? (void *)packetCallback : (void *)callback,
                  slot.withPacketInfo ? (void *)slot.packetInfoCallback : (void *)slot.callback, (void *)engine);
    // After this wait the old callback is no longer running, so its userData can be released once
    // the function returns. Only the same condition of the same listener holds the caller up; a
    // callback changing its own slot goes straight on.
    if (engine->state == ZET_SOCKET_ENGINE_STATE_DISPATCHING && !pthread_equal(engine->executingThread, pthread_self())) {
        while (engine->state == ZET_SOCKET_ENGINE_STATE_DISPATCHING && listener->engine == engine && engine->currentNode == listener->node &&
               engine->currentCondition == condition)
            ZetConditionWait(&engine->condition);
    }
    // An active listener's change reaches the kernel's interest list at once,
    // and a wait in progress sees it there; only a changed packet-info count
    // (it bounds the wait) or a listener not yet active needs a wake-up.
    bool wake = true;
    // Tested again because the listener may have been removed during the wait above. The slot is
    // still updated below, ready for a later add.
    if (listener->engine == engine && listener->added) {
        const uint32_t packetInfoCount = engine->packetInfoCount;
        const bool had = HasCallback(slot);
        const int handle = listener->node->handle;
        const uint8_t before = Watched(engine->sets, handle);
        // Replacing one callback by another leaves the set bits as they are, and SyncInterest then
        // makes no kernel call.
        if (had && !setting)
            ForConditionSets(condition, [&](int which) { SetRemove(engine, which, handle); });
        else if (!had && setting)
            ForConditionSets(condition, [&](int which) { SetAdd(engine, which, handle); });
        SyncInterest(engine->sets, handle, before, false);
        // Taken off and added separately, so swapping one packet-info callback for another leaves
        // the count equal and needs no wake-up, while going from plain to packet-info raises it by
        // 1 and does.
        if (had && slot.withPacketInfo)
            --engine->packetInfoCount;
        if (packetCallback != nullptr)
            ++engine->packetInfoCount;
        wake = engine->packetInfoCount != packetInfoCount;
    }
    slot.callback = callback;
    slot.packetInfoCallback = packetCallback;
    slot.withPacketInfo = packetCallback != nullptr ? ZET_TRUE : ZET_FALSE;
    slot.userData = userData;
    // The new callback starts its own pending run and does not inherit the time of the one it
    // replaces.
    slot.firstPendingTime = ZET_TIME_INFINITE;
    if (wake)
        WakeInternally(engine);
    Unlock(engine);
    return ZET_TRUE;
}

} // namespace

ZetBool ZetSocketListenerSetCallback(ZetSocketListener *listener, ZetSocketListenerCallback callback,
                                     int32_t condition, void *userData) {
    return SetSlot(listener, condition, callback, nullptr, userData);
}

ZetBool ZetSocketListenerSetCallbackWithPacketInfo(ZetSocketListener *listener,
                                                   ZetSocketListenerPacketInfoCallback callback, int32_t condition,
                                                   void *userData) {
    return SetSlot(listener, condition, nullptr, callback, userData);
}
