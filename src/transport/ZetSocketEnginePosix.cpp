// The socket engine on ppoll(). The three watched sets (read, write, except)
// are kept incrementally as one pollfd array whose event bits mark set
// membership (POLLIN, POLLOUT, POLLPRI); it is copied once per cycle. Lock
// order: the engine mutex is the innermost lock; callbacks run without it.
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "Os/ZetCString.h"
#include "Os/ZetTime.h"
#include "transport/ZetSocketEngine.h"
#include "transport/ZetTransportLog.h"

struct ZetSocketEngineNode {
    ZetSocketEngineNode *previous;
    ZetSocketEngineNode *next;
    ZetSocketListener *listener;
};

namespace {

constexpr uint32_t kSetLimit = ZET_SOCKET_ENGINE_MAX_LISTENERS; // handles per set
constexpr uint32_t kEntryLimit = 3 * kSetLimit;                 // distinct handles over the three sets
constexpr short kSetBits[3] = {POLLIN, POLLOUT, POLLPRI};
enum { kRead = 0, kWrite = 1, kExcept = 2 };
enum : uint8_t { kInRead = 1, kInWrite = 2, kInExcept = 4 };

constexpr const char *kWakeupName = "ZetSocketEngine wakeup socket";
constexpr const char *kReverseWakeupName = "ZetSocketEngine reverse wakeup socket";

std::atomic<uint32_t> gSlowWaitCount{0};

} // namespace

struct ZetSocketEngineSets {
    pollfd watched[kEntryLimit];
    uint32_t watchedCount;
    pollfd copy[kEntryLimit];
    uint32_t copyCount;
    uint32_t setCount[3];
    // Indexed by descriptor: position in `watched` (-1 when absent) and the
    // result bits of the last wait.
    int32_t *indexByHandle;
    uint8_t *resultByHandle;
    uint32_t handleCapacity;
    ZetTime waitEnd; // when the current cycle's wait ended
};

namespace {

using Sets = ZetSocketEngineSets;

bool EnsureHandleRoom(ZetAllocator *allocator, Sets *sets, int handle) {
    if (handle < 0)
        return false;
    if ((uint32_t)handle < sets->handleCapacity)
        return true;
    uint32_t capacity = sets->handleCapacity ? sets->handleCapacity : 256;
    while (capacity <= (uint32_t)handle)
        capacity *= 2;
    auto *index = static_cast<int32_t *>(ZetAllocatorAllocate(allocator, capacity * sizeof(int32_t)));
    auto *result = static_cast<uint8_t *>(ZetAllocatorAllocate(allocator, capacity));
    if (index == nullptr || result == nullptr) {
        if (index != nullptr)
            ZetAllocatorDeallocate(allocator, index, capacity * sizeof(int32_t));
        if (result != nullptr)
            ZetAllocatorDeallocate(allocator, result, capacity);
        return false;
    }
    for (uint32_t i = 0; i < capacity; ++i)
        index[i] = -1;
    memset(result, 0, capacity);
    if (sets->handleCapacity > 0) {
        memcpy(index, sets->indexByHandle, sets->handleCapacity * sizeof(int32_t));
        memcpy(result, sets->resultByHandle, sets->handleCapacity);
        ZetAllocatorDeallocate(allocator, sets->indexByHandle, sets->handleCapacity * sizeof(int32_t));
        ZetAllocatorDeallocate(allocator, sets->resultByHandle, sets->handleCapacity);
    }
    sets->indexByHandle = index;
    sets->resultByHandle = result;
    sets->handleCapacity = capacity;
    return true;
}

// A handle already in a set is not entered twice; a full set takes no more.
void SetAdd(ZetSocketEngine *engine, int which, int handle) {
    Sets *sets = engine->sets;
    if (!EnsureHandleRoom(engine->allocator, sets, handle) || sets->setCount[which] >= kSetLimit)
        return;
    int32_t i = sets->indexByHandle[handle];
    if (i < 0) {
        if (sets->watchedCount >= kEntryLimit)
            return;
        i = (int32_t)sets->watchedCount++;
        sets->watched[i] = pollfd{handle, 0, 0};
        sets->indexByHandle[handle] = i;
    }
    if ((sets->watched[i].events & kSetBits[which]) == 0) {
        sets->watched[i].events = (short)(sets->watched[i].events | kSetBits[which]);
        ++sets->setCount[which];
    }
}

void SetRemove(ZetSocketEngine *engine, int which, int handle) {
    Sets *sets = engine->sets;
    if (handle < 0 || (uint32_t)handle >= sets->handleCapacity)
        return;
    const int32_t i = sets->indexByHandle[handle];
    if (i < 0 || (sets->watched[i].events & kSetBits[which]) == 0)
        return;
    sets->watched[i].events = (short)(sets->watched[i].events & ~kSetBits[which]);
    --sets->setCount[which];
    if (sets->watched[i].events == 0) {
        const uint32_t last = --sets->watchedCount;
        if ((uint32_t)i != last) {
            sets->watched[i] = sets->watched[last];
            sets->indexByHandle[sets->watched[i].fd] = i;
        }
        sets->indexByHandle[handle] = -1;
    }
}

// The sets a condition's socket goes into.
template <typename F> void ForConditionSets(int32_t condition, F f) {
    switch (condition) {
    case ZET_SOCKET_CONDITION_READABLE:
    case ZET_SOCKET_CONDITION_ACCEPTING: f(kRead); break;
    case ZET_SOCKET_CONDITION_WRITABLE: f(kWrite); break;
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

void Lock(ZetSocketEngine *engine) { ZetConditionMutexAcquire(&engine->mutex); }
void Unlock(ZetSocketEngine *engine) { ZetConditionMutexRelease(&engine->mutex); }

void WriteWakeup(ZetSocket *socket, char c, const char *name) {
    ZetSizeT sent = 0;
    const ZetSocketStatus status = ZetSocketSend(socket, &c, 1, 0, &sent);
    if (status != ZET_SOCKET_STATUS_OK) {
        ZET_LOG_ERROR(gZetSocketEngineLogCategory, "Error writing to %s: %d", name, (int)status);
    } else if (sent != 1) {
        ZET_LOG_ERROR(gZetSocketEngineLogCategory, "Unexpected write length (length %lu) for 1-byte write to %s",
                      (unsigned long)sent, name);
    } else {
        ZET_LOG_DEBUG(gZetSocketEngineLogCategory, "Wrote character '%c' to %s", c, name);
    }
}

bool ReadWakeup(ZetSocket *socket, char *c, const char *name) {
    ZetSizeT received = 0;
    const ZetSocketStatus status = ZetSocketReceive(socket, c, 1, 0, &received);
    if (status != ZET_SOCKET_STATUS_OK) {
        ZET_LOG_ERROR(gZetSocketEngineLogCategory, "Error reading from %s: %d", name, (int)status);
        return false;
    }
    if (received == 0) {
        ZET_LOG_ERROR(gZetSocketEngineLogCategory, "Error reading from %s: unexpectedly closed", name);
        return false;
    }
    if (received != 1) {
        ZET_LOG_ERROR(gZetSocketEngineLogCategory, "Error reading from %s: unexpected length %lu", name,
                      (unsigned long)received);
        return false;
    }
    return true;
}

void WakeInternally(ZetSocketEngine *engine) {
    if (engine->state == ZET_SOCKET_ENGINE_STATE_WAITING && !engine->internalWakeupPending) {
        engine->internalWakeupPending = ZET_TRUE;
        WriteWakeup(&engine->wakeup.client, 'I', kWakeupName);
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

void PrintDuration(char *buffer, ZetSizeT size, ZetTime ns) {
    ZetSNPrintf(buffer, size, "%lld.%06ld", (long long)(ns / 1000000), (long)(ns % 1000000));
}

bool ConditionTriggered(ZetSocketEngine *engine, ZetSocketListener *listener, int32_t condition) {
    const int handle = listener->socket->handle;
    const Sets *sets = engine->sets;
    if (handle < 0 || (uint32_t)handle >= sets->handleCapacity)
        return false;
    const uint8_t result = sets->resultByHandle[handle];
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

void ProcessCondition(ZetSocketEngine *engine, ZetSocketListener *listener, int32_t condition) {
    ZetSocketListenerSlot &slot = listener->slots[condition];
    ZET_LOG_DEBUG(gZetSocketEngineLogCategory,
                  "Socket listener %p is triggered for condition %s, cb=%p [%s], userData=%p in socket engine %p",
                  (void *)listener, ZetSocketEngineConditionName(condition),
                  slot.withPacketInfo ? (void *)slot.packetInfoCallback : (void *)slot.callback,
                  slot.withPacketInfo ? "with packet info" : "plain", slot.userData, (void *)engine);
    engine->currentCondition = condition;
    if (engine->callbackRan)
        ZetConditionNotifyAll(&engine->condition);
    engine->callbackRan = ZET_TRUE;
    ZetSocketListenerPacketInfo info{};
    const bool withInfo = slot.withPacketInfo != 0;
    if (withInfo) {
        if (slot.firstPendingTime == ZET_TIME_INFINITE || slot.cycle + 1 != engine->cycle)
            slot.firstPendingTime = engine->previousWaitReturn;
        slot.cycle = engine->cycle;
        engine->pollNextWait = ZET_TRUE;
        info.previousWaitReturn = engine->previousWaitReturn;
        info.firstPendingTime = slot.firstPendingTime;
    }
    const ZetSocketListenerCallback callback = slot.callback;
    const ZetSocketListenerPacketInfoCallback packetCallback = slot.packetInfoCallback;
    void *userData = slot.userData;
    Unlock(engine);
    const ZetTime dispatch = ZetTimeGetCurrentMonotonicTime();
    if (withInfo) {
        info.dispatchTime = dispatch;
        info.delayEstimate = engine->previousBusyTime + (dispatch - engine->sets->waitEnd);
        packetCallback(listener, &info, userData);
    } else {
        callback(listener, userData);
    }
    const ZetTime took = ZetTimeGetCurrentMonotonicTime() - dispatch;
    char text[48];
    PrintDuration(text, sizeof text, took);
    if (took > engine->slowThreshold)
        ZET_LOG_WARNING(gZetSocketEngineLogCategory, "Execution of socket listener %p %s took %s ms",
                        (void *)listener, ZetSocketEngineConditionName(condition), text);
    else
        ZET_LOG_DEBUG(gZetSocketEngineLogCategory, "Execution of socket listener %p %s took %s ms", (void *)listener,
                      ZetSocketEngineConditionName(condition), text);
    Lock(engine);
}

} // namespace

const char *ZetSocketEngineConditionName(int32_t condition) {
    static constexpr const char *kNames[] = {"readable", "writable", "accepting", "connected"};
    return condition >= 0 && condition < ZET_SOCKET_CONDITION_COUNT ? kNames[condition] : "unknown";
}

uint32_t ZetSocketEngineGetSlowWaitCount(void) { return gSlowWaitCount.load(std::memory_order_relaxed); }

ZetSocketEngine *ZetSocketEngineConstruct(ZetSocketEngine *engine, ZetAllocator *allocator) {
    memset(engine, 0, sizeof *engine);
    engine->allocator = allocator;
    if (ZetConditionMutexConstruct(&engine->mutex) == nullptr)
        return nullptr;
    if (ZetConditionConstruct(&engine->condition, &engine->mutex) == nullptr) {
        ZetConditionMutexDestruct(&engine->mutex);
        return nullptr;
    }
    if (ZetSocketConstructPair(&engine->wakeup) != ZET_SOCKET_STATUS_OK) {
        ZetConditionDestruct(&engine->condition);
        ZetConditionMutexDestruct(&engine->mutex);
        return nullptr;
    }
    void *block = ZetAllocatorAllocate(allocator, sizeof(Sets));
    if (block == nullptr) {
        ZetSocketDestruct(&engine->wakeup.client);
        ZetSocketDestruct(&engine->wakeup.accepted);
        ZetConditionDestruct(&engine->condition);
        ZetConditionMutexDestruct(&engine->mutex);
        return nullptr;
    }
    engine->sets = new (block) Sets;
    engine->sets->watchedCount = engine->sets->copyCount = 0;
    memset(engine->sets->setCount, 0, sizeof engine->sets->setCount);
    engine->sets->indexByHandle = nullptr;
    engine->sets->resultByHandle = nullptr;
    engine->sets->handleCapacity = 0;
    SetAdd(engine, kRead, engine->wakeup.accepted.handle);
    engine->packetInfoWaitCap = 30000000;
    engine->slowThreshold = 50000000;
    engine->previousWaitReturn = ZET_TIME_INFINITE;
    engine->previousCompletion = ZET_TIME_INFINITE;
    engine->state = ZET_SOCKET_ENGINE_STATE_IDLE;
    return engine;
}

void ZetSocketEngineDestruct(ZetSocketEngine *engine) {
    Lock(engine);
    if (engine->state != ZET_SOCKET_ENGINE_STATE_IDLE) {
        WakeInternally(engine);
        engine->state = ZET_SOCKET_ENGINE_STATE_DESTRUCTING;
        Unlock(engine);
        char c = 0;
        if (ReadWakeup(&engine->wakeup.client, &c, kReverseWakeupName)) {
            if (c == 'S')
                ZET_LOG_DEBUG(gZetSocketEngineLogCategory, "Read 'S' from ZetSocketEngine reverse wakeup socket.");
            else
                ZET_LOG_ERROR(gZetSocketEngineLogCategory,
                              "Unexpected character '%c' on ZetSocketEngine reverse wakeup socket", c);
        }
        Lock(engine);
    }
    engine->state = ZET_SOCKET_ENGINE_STATE_DESTRUCTED;
    Unlock(engine);
    Sets *sets = engine->sets;
    if (sets->handleCapacity > 0) {
        ZetAllocatorDeallocate(engine->allocator, sets->indexByHandle, sets->handleCapacity * sizeof(int32_t));
        ZetAllocatorDeallocate(engine->allocator, sets->resultByHandle, sets->handleCapacity);
    }
    sets->~Sets();
    ZetAllocatorDeallocate(engine->allocator, sets, sizeof(Sets));
    engine->sets = nullptr;
    ZetSocketDestruct(&engine->wakeup.client);
    ZetSocketDestruct(&engine->wakeup.accepted);
    ZetConditionDestruct(&engine->condition);
    ZetConditionMutexDestruct(&engine->mutex);
    FreeList(engine, &engine->listeners);
    FreeList(engine, &engine->pending);
}

namespace {

void ActivatePending(ZetSocketEngine *engine) {
    for (ZetSocketEngineNode *node = engine->pending.head; node != nullptr; node = node->next) {
        ZetSocketListener *listener = node->listener;
        for (int32_t c = 0; c < ZET_SOCKET_CONDITION_COUNT; ++c) {
            if (!HasCallback(listener->slots[c]))
                continue;
            ForConditionSets(c, [&](int which) { SetAdd(engine, which, listener->socket->handle); });
            if (listener->slots[c].withPacketInfo)
                ++engine->packetInfoCount;
        }
        listener->added = ZET_TRUE;
    }
    if (engine->pending.head == nullptr)
        return;
    if (engine->listeners.tail != nullptr) {
        engine->listeners.tail->next = engine->pending.head;
        engine->pending.head->previous = engine->listeners.tail;
    } else {
        engine->listeners.head = engine->pending.head;
    }
    engine->listeners.tail = engine->pending.tail;
    engine->pending.head = engine->pending.tail = nullptr;
}

// Waits in ppoll until the deadline; returns the number of ready handles or -1.
int WaitForSockets(ZetSocketEngine *engine, ZetTime deadline, ZetTime now) {
    Sets *sets = engine->sets;
    timespec timeout{};
    timespec *tp = &timeout;
    if (deadline == ZET_TIME_INFINITE) {
        tp = nullptr;
    } else if (deadline != 0 && deadline > now) {
        const ZetTime remaining = deadline - now;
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
    const int n = ppoll(sets->copy, sets->copyCount, tp, nullptr);
    if (n < 0 && errno != EINTR)
        ZET_LOG_ERROR(gZetSocketEngineLogCategory, "Socket wait in ZetSocketEngine got unexpected error %d", errno);
    return n;
}

// Turns the poll results into per-handle set bits for the dispatch.
void RecordResults(Sets *sets) {
    for (uint32_t i = 0; i < sets->copyCount; ++i) {
        const pollfd &p = sets->copy[i];
        uint8_t bits = 0;
        if ((p.events & POLLIN) && (p.revents & (POLLIN | POLLHUP | POLLERR)))
            bits |= kInRead;
        if ((p.events & POLLOUT) && (p.revents & (POLLOUT | POLLHUP | POLLERR)))
            bits |= kInWrite;
        if ((p.events & POLLPRI) && (p.revents & (POLLPRI | POLLERR)))
            bits |= kInExcept;
        if (p.fd >= 0 && (uint32_t)p.fd < sets->handleCapacity)
            sets->resultByHandle[p.fd] = bits;
    }
}

void ClearResults(Sets *sets) {
    for (uint32_t i = 0; i < sets->copyCount; ++i)
        if (sets->copy[i].fd >= 0 && (uint32_t)sets->copy[i].fd < sets->handleCapacity)
            sets->resultByHandle[sets->copy[i].fd] = 0;
}

// Returns true when a user wake-up was read.
bool Dispatch(ZetSocketEngine *engine) {
    bool userWakeup = false;
    const int wakeHandle = engine->wakeup.accepted.handle;
    if ((engine->sets->resultByHandle[wakeHandle] & kInRead) != 0) {
        char c = 0;
        if (ReadWakeup(&engine->wakeup.accepted, &c, kWakeupName)) {
            if (c == 'U') {
                engine->userWakeupPending = ZET_FALSE;
                userWakeup = true;
                ZET_LOG_DEBUG(gZetSocketEngineLogCategory, "User wakeup in ZetSocketEngine.");
            } else if (c == 'I') {
                engine->internalWakeupPending = ZET_FALSE;
                ZET_LOG_DEBUG(gZetSocketEngineLogCategory, "Internal wakeup in ZetSocketEngine.");
            } else {
                ZET_LOG_ERROR(gZetSocketEngineLogCategory, "Unexpected character '%c' on ZetSocketEngine wakeup socket.",
                              c);
            }
        }
    }
    for (ZetSocketEngineNode *node = engine->listeners.head; node != nullptr; node = engine->nextNode) {
        engine->currentNode = node;
        engine->nextNode = node->next;
        engine->listenerRemoved = ZET_FALSE;
        ZetSocketListener *listener = node->listener;
        for (int32_t c = 0; c < ZET_SOCKET_CONDITION_COUNT; ++c) {
            if (!HasCallback(listener->slots[c]) || !ConditionTriggered(engine, listener, c))
                continue;
            ProcessCondition(engine, listener, c);
            if (engine->state == ZET_SOCKET_ENGINE_STATE_DESTRUCTING)
                return userWakeup;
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

ZetSocketEngineResult ZetSocketEngineExecute(ZetSocketEngine *engine, ZetTime deadline) {
    Lock(engine);
    if (engine->state == ZET_SOCKET_ENGINE_STATE_DESTRUCTING) {
        Unlock(engine);
        LogDestructed();
        return ZET_SOCKET_ENGINE_DESTRUCTED;
    }
    ActivatePending(engine);
    Sets *sets = engine->sets;
    memcpy(sets->copy, sets->watched, sets->watchedCount * sizeof(pollfd));
    sets->copyCount = sets->watchedCount;
    if (engine->pollNextWait)
        deadline = 0;
    engine->state = ZET_SOCKET_ENGINE_STATE_WAITING;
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
    if (previousWaitReturn != ZET_TIME_INFINITE) {
        const ZetTime sinceReturn = waitStart - previousWaitReturn;
        const ZetTime sinceCompletion = previousCompletion == ZET_TIME_INFINITE ? 0 : waitStart - previousCompletion;
        char a[48], b[48];
        PrintDuration(a, sizeof a, sinceReturn);
        PrintDuration(b, sizeof b, sinceCompletion);
        ZET_LOG(sinceReturn > engine->slowThreshold ? ZET_LOG_LEVEL_WARNING : ZET_LOG_LEVEL_DEBUG,
                gZetSocketEngineLogCategory,
                "About to wait for sockets; %s ms elapsed since previous return from socket wait (%s ms since "
                "previous socket engine execution completed).",
                a, b);
    }
    const int ready = WaitForSockets(engine, deadline, waitStart);
    const ZetSocketStatus waitStatus = ready < 0 ? ZetSocketGetLastStatus() : ZET_SOCKET_STATUS_OK;
    const ZetTime waitEnd = ZetTimeGetCurrentMonotonicTime();
    if (deadline != ZET_TIME_INFINITE && deadline != 0 && waitEnd - waitStart > deadline - waitStart &&
        listenerCount > 0 && deadline > waitStart) {
        // Only a wait that overslept by a noticeable amount is worth a record.
        const ZetTime waited = waitEnd - waitStart, requested = deadline - waitStart;
        if (waited / 1000000 > requested / 1000000) {
            gSlowWaitCount.fetch_add(1, std::memory_order_relaxed);
            ZET_LOG_INFO(gZetSocketEngineLogCategory,
                         "WaitForSockets waited for %ld ms instead of %ld ms, while waiting on %lu sockets",
                         (long)(waited / 1000000), (long)(requested / 1000000), (unsigned long)listenerCount);
        }
    }

    Lock(engine);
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
            WriteWakeup(&engine->wakeup.accepted, 'S', kReverseWakeupName);
            Unlock(engine);
            LogDestructed();
            return ZET_SOCKET_ENGINE_DESTRUCTED;
        }
        engine->state = ZET_SOCKET_ENGINE_STATE_IDLE;
        Unlock(engine);
        return ZET_SOCKET_ENGINE_NORMAL;
    }
    if (engine->state == ZET_SOCKET_ENGINE_STATE_DESTRUCTING) {
        WriteWakeup(&engine->wakeup.accepted, 'S', kReverseWakeupName);
        Unlock(engine);
        LogDestructed();
        return ZET_SOCKET_ENGINE_DESTRUCTED;
    }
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
    engine->executingThread = pthread_self();
    engine->callbackRan = ZET_FALSE;
    sets->waitEnd = waitEnd;
    ZET_LOG_DEBUG(gZetSocketEngineLogCategory, "Socket engine woken up, executing sockets.");
    RecordResults(sets);
    const bool userWakeup = Dispatch(engine);
    ClearResults(sets);
    if (engine->state == ZET_SOCKET_ENGINE_STATE_DESTRUCTING) {
        WriteWakeup(&engine->wakeup.accepted, 'S', kReverseWakeupName);
        Unlock(engine);
        LogDestructed();
        return ZET_SOCKET_ENGINE_DESTRUCTED;
    }
    engine->state = ZET_SOCKET_ENGINE_STATE_IDLE;
    if (engine->callbackRan)
        ZetConditionNotifyAll(&engine->condition);
    engine->previousBusyTime = previousWaitReturn == ZET_TIME_INFINITE ? 0 : waitStart - previousWaitReturn;
    engine->previousWaitReturn = waitEnd;
    engine->previousCompletion = ZetTimeGetCurrentMonotonicTime();
    Unlock(engine);
    ZET_LOG_DEBUG(gZetSocketEngineLogCategory, "ZetSocketEngineExecute returning normally.");
    return userWakeup ? ZET_SOCKET_ENGINE_USER_WAKEUP : ZET_SOCKET_ENGINE_NORMAL;
}

void ZetSocketEngineUserWakeup(ZetSocketEngine *engine) {
    ZET_LOG_DEBUG(gZetSocketEngineLogCategory, "User wakeup called");
    Lock(engine);
    if (!engine->userWakeupPending) {
        engine->userWakeupPending = ZET_TRUE;
        WriteWakeup(&engine->wakeup.client, 'U', kWakeupName);
    }
    Unlock(engine);
}

ZetBool ZetSocketEngineAddListener(ZetSocketEngine *engine, ZetSocketListener *listener) {
    ZET_LOG_DEBUG(gZetSocketEngineLogCategory, "Adding listener %p for socket %p/%d to socket engine %p",
                  (void *)listener, (void *)listener->socket, listener->socket->handle, (void *)engine);
    Lock(engine);
    if (listener->engine != nullptr || engine->listenerCount >= ZET_SOCKET_ENGINE_MAX_LISTENERS) {
        Unlock(engine);
        return ZET_FALSE;
    }
    auto *node = static_cast<ZetSocketEngineNode *>(ZetAllocatorAllocate(engine->allocator, sizeof(ZetSocketEngineNode)));
    if (node == nullptr) {
        Unlock(engine);
        return ZET_FALSE;
    }
    node->listener = listener;
    ListAppend(&engine->pending, node);
    ++engine->listenerCount;
    listener->engine = engine;
    listener->node = node;
    listener->added = ZET_FALSE;
    WakeInternally(engine);
    Unlock(engine);
    return ZET_TRUE;
}

ZetBool ZetSocketEngineRemoveListener(ZetSocketEngine *engine, ZetSocketListener *listener) {
    Lock(engine);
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
    if (engine->state == ZET_SOCKET_ENGINE_STATE_DISPATCHING && engine->currentNode == listener->node) {
        engine->listenerRemoved = ZET_TRUE;
        if (!pthread_equal(engine->executingThread, pthread_self())) {
            while (engine->state == ZET_SOCKET_ENGINE_STATE_DISPATCHING && listener->engine == engine && engine->currentNode == listener->node)
                ZetConditionWait(&engine->condition);
            if (listener->engine != engine) {
                Unlock(engine);
                return ZET_FALSE;
            }
        }
    }
    ZetSocketEngineNode *node = listener->node;
    if (engine->nextNode == node)
        engine->nextNode = node->next;
    if (listener->added) {
        for (int32_t c = 0; c < ZET_SOCKET_CONDITION_COUNT; ++c) {
            if (!HasCallback(listener->slots[c]))
                continue;
            if (listener->slots[c].withPacketInfo)
                --engine->packetInfoCount;
            ForConditionSets(c, [&](int which) { SetRemove(engine, which, listener->socket->handle); });
        }
        ListUnlink(&engine->listeners, node);
    } else {
        ListUnlink(&engine->pending, node);
    }
    if (engine->currentNode == node)
        engine->currentNode = nullptr;
    ZetAllocatorDeallocate(engine->allocator, node, sizeof *node);
    --engine->listenerCount;
    listener->engine = nullptr;
    listener->node = nullptr;
    listener->added = ZET_FALSE;
    WakeInternally(engine);
    Unlock(engine);
    return ZET_TRUE;
}

ZetSocketListener *ZetSocketListenerConstruct(ZetSocketListener *listener, ZetSocket *socket) {
    memset(listener, 0, sizeof *listener);
    for (auto &slot : listener->slots)
        slot.firstPendingTime = ZET_TIME_INFINITE;
    listener->socket = socket;
    return listener;
}

void ZetSocketListenerDestruct(ZetSocketListener *listener) {
    if (listener->engine != nullptr)
        ZetSocketEngineRemoveListener(listener->engine, listener);
}

namespace {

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
        Lock(engine);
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
    if (engine->state == ZET_SOCKET_ENGINE_STATE_DISPATCHING && !pthread_equal(engine->executingThread, pthread_self())) {
        while (engine->state == ZET_SOCKET_ENGINE_STATE_DISPATCHING && listener->engine == engine && engine->currentNode == listener->node &&
               engine->currentCondition == condition)
            ZetConditionWait(&engine->condition);
    }
    if (listener->engine == engine && listener->added) {
        const bool had = HasCallback(slot);
        if (had && !setting)
            ForConditionSets(condition, [&](int which) { SetRemove(engine, which, listener->socket->handle); });
        else if (!had && setting)
            ForConditionSets(condition, [&](int which) { SetAdd(engine, which, listener->socket->handle); });
        if (had && slot.withPacketInfo)
            --engine->packetInfoCount;
        if (packetCallback != nullptr)
            ++engine->packetInfoCount;
    }
    slot.callback = callback;
    slot.packetInfoCallback = packetCallback;
    slot.withPacketInfo = packetCallback != nullptr ? ZET_TRUE : ZET_FALSE;
    slot.userData = userData;
    slot.firstPendingTime = ZET_TIME_INFINITE;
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
