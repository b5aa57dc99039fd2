// The process-wide network-interface manager and its watchers. Lock order: the
// process-wide reference lock is never held while the manager's mutex is taken
// or its thread joined; callbacks run on the manager thread without its mutex.
#include "transport/ZetNetworkInterfaceManager.h"

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>

#include "Os/ZetSemaphore.h"
#include "Os/ZetThread.h"
#include "transport/ZetTransportLog.h"

namespace {

// Polls the interface list on one shared thread and calls the registered watchers when it changes
// in a way they care about. Each watcher holds a reference to a single manager, which is built for
// the first watcher and torn down with the last. Starting the first watcher reads the list and
// starts the thread; stopping the last one ends and joins it. The thread waits on a semaphore
// between polls, so an update request or a stop can cut the wait short. Watchers must be
// constructed before they are started, and the module must be initialized before either.
enum : int32_t { kThreadRunning = 0, kThreadStopRequested = 1, kThreadNotStarted = 2 };

// What one poll saw, compared with the list before it.
struct Change {
    bool changed = false;
    bool nonTrivial = false;             // addresses of up, non-loopback interfaces
    bool nonLinkLocal = false;           // with IPv6 link-local interfaces disregarded
    bool nonLinkLocalNonTrivial = false; // both disregards at once
};

} // namespace

struct ZetNetworkInterfaceManager {
    ZetAllocator *allocator;
    ZetThread thread;
    ZetSemaphore wakeUp;
    // Guarded by the mutex. The thread tests it before each poll and again after the callbacks, so
    // a stop requested by a callback takes effect without another wait.
    int32_t threadState; // kThread*
    ZetList_ZetVoidPtr watchers;
    // The last list seen. It is replaced by the manager thread, or by EnsureThread when no thread
    // exists, so a callback can read it without the mutex.
    ZetVector_ZetNetworkInterface interfaces;
    // The engine's signal-and-wait condition re-wakes a waiter that waits again,
    // so the predicate waits below (poll done, join over) would spin its notifier.
    std::mutex mutex;
    // Signalled when a callback returns, a poll ends, the thread leaves its loop or a join is
    // over. Waiters test their own predicate, as one signal serves them all.
    std::condition_variable condition;
    bool notifying;
    // The node whose callback may be running; ZetNetworkInterfaceWatcherStop waits for this to
    // move on.
    ZetListNode_ZetVoidPtr *current;
    // Where Notify continues. It is kept here and not in a local so that Unlink can correct it
    // while the mutex is released.
    ZetListNode_ZetVoidPtr *next;
    bool threadBuilt; // a thread record exists that nobody has joined yet
    bool joining;     // a thread other than the manager's joins it, mutex released
    // Kept for one more poll, because WantsCall delivers some link-local changes a poll late.
    Change lastPoll;
    // The two counters differ while a poll is under way, including while its callbacks run without
    // the mutex.
    uint64_t pollsStarted;
    uint64_t pollsDone;
    int32_t references; // under gReferencesLock
};

namespace {

using Lock = std::unique_lock<std::mutex>;

const char kThreadName[] = "Network Interface Manager";

// The weak reference is gManager: it holds a manager only while references
// are above 0. A parked reference is one of those references.
std::mutex gReferencesLock;
// Set between initialize and uninitialize; outside that span ManagerAcquire hands out nothing.
bool gReferencesReady = false;
ZetNetworkInterfaceManager *gManager = nullptr;
// A manager whose last reference was dropped on its own thread. It waits here for the next watcher
// or for uninitialize.
ZetNetworkInterfaceManager *gParked = nullptr;
ZetNetworkInterfaceEnumerateFunction gEnumerate = nullptr;
void *gEnumerateContext = nullptr;

// Only compares addresses, so it needs no lock. The thread record is embedded in the manager and
// does not move.
bool InManagerThread(ZetNetworkInterfaceManager *manager) {
    return ZetThreadGetCurrent() == &manager->thread;
}

ZetNetworkInterfaceWatcher *WatcherOf(ZetListNode_ZetVoidPtr *node) {
    return static_cast<ZetNetworkInterfaceWatcher *>(node->value);
}

bool IsLinkLocal(const ZetNetworkInterface *networkInterface) {
    const ZetSocketAddress &a = networkInterface->address;
    // Matches fe80::/10: the first byte is 0xfe and the top two bits of the second are 10. So
    // febf:: matches (0xbf & 0xc0 = 0x80) and fec0:: does not (0xc0).
    return a.family == AF_INET6 && a.address[0] == 0xfe && (a.address[1] & 0xc0) == 0x80;
}

bool IsUsable(const ZetNetworkInterface *networkInterface) {
    return (networkInterface->flags & ZET_NETWORK_INTERFACE_UP) != 0 &&
           (networkInterface->flags & ZET_NETWORK_INTERFACE_LOOPBACK) == 0;
}

// Whether the two lists, each cut down to the interfaces `keep` accepts,
// are equal in order under `same`.
template <class Keep, class Same>
bool EqualWhere(const ZetVector_ZetNetworkInterface *a, const ZetVector_ZetNetworkInterface *b, Keep keep, Same same) {
    // Walks both lists in step and skips rejected entries on each side separately. With link-local
    // entries rejected, [eth0, fe80::1] equals [eth0]. The same entries in another order count as
    // different.
    const ZetNetworkInterface *x = a->begin;
    const ZetNetworkInterface *y = b->begin;
    for (;;) {
        while (x != a->end && !keep(x))
            ++x;
        while (y != b->end && !keep(y))
            ++y;
        // Both sides must run out together; one accepted entry left over on either side makes the
        // lists differ.
        if (x == a->end || y == b->end)
            return x == a->end && y == b->end;
        if (!same(x, y))
            return false;
        ++x;
        ++y;
    }
}

Change Classify(const ZetVector_ZetNetworkInterface *before, const ZetVector_ZetNetworkInterface *after) {
    auto all = [](const ZetNetworkInterface *) { return true; };
    auto notLinkLocal = [](const ZetNetworkInterface *i) { return !IsLinkLocal(i); };
    auto usableNotLinkLocal = [](const ZetNetworkInterface *i) { return IsUsable(i) && !IsLinkLocal(i); };
    auto sameInterface = [](const ZetNetworkInterface *x, const ZetNetworkInterface *y) {
        return ZetNetworkInterfaceEqual(x, y) != ZET_FALSE;
    };
    // The non-trivial comparisons look at addresses alone, so a new name or hardware address on a
    // usable interface does not count.
    auto sameAddress = [](const ZetNetworkInterface *x, const ZetNetworkInterface *y) {
        return ZetSocketAddressEqual(&x->address, &y->address) != ZET_FALSE;
    };
    Change change;
    change.changed = !EqualWhere(before, after, all, sameInterface);
    // Equal full lists are also equal after filtering, so the narrower comparisons can be skipped
    // and stay false.
    if (!change.changed)
        return change;
    change.nonTrivial = !EqualWhere(before, after, IsUsable, sameAddress);
    change.nonLinkLocal = !EqualWhere(before, after, notLinkLocal, sameInterface);
    change.nonLinkLocalNonTrivial = !EqualWhere(before, after, usableNotLinkLocal, sameAddress);
    return change;
}

const char *TrueFalse(bool value) {
    return value ? "true" : "false";
}

ZetBool Enumerate(ZetVector_ZetNetworkInterface *interfaces, ZetAllocator *allocator) {
    ZetNetworkInterfaceEnumerateFunction enumerate;
    void *context;
    {
        // The pair is copied under the lock so that function and context belong together, and the
        // lock is dropped before the call, which may be slow.
        std::lock_guard<std::mutex> hold(gReferencesLock);
        enumerate = gEnumerate;
        context = gEnumerateContext;
    }
    if (enumerate == nullptr)
        return ZetNetworkInterfaceGetInterfaces(interfaces, allocator);
    ZetVector_ZetNetworkInterfaceClear(interfaces);
    return enumerate(context, interfaces, allocator);
}

} // namespace

// Reads the list and keeps it when it changed. Mutex held.
static Change ZetNetworkInterfaceManagerInternalUpdateInterfaces(ZetNetworkInterfaceManager *manager) {
    ZetVector_ZetNetworkInterface fresh;
    ZetVector_ZetNetworkInterfaceConstructDefault(&fresh, manager->allocator);
    Change change;
    // On failure the old list stays and the result reports no change, so a passing error does not
    // look like every interface vanishing.
    if (!Enumerate(&fresh, manager->allocator)) {
        ZET_LOG_ERROR(gZetTransportLogCategory, "Error checking for new network interface vector.");
    } else {
        change = Classify(&manager->interfaces, &fresh);
        if (change.changed) {
            ZET_LOG_INFO(gZetTransportLogCategory,
                         "Network interface list changed: old len=%lu, new len=%lu, nonTrivial=%s, "
                         "nonLinkLocal=%s, nonLinkLocalNonTrivial=%s",
                         (unsigned long)ZetVector_ZetNetworkInterfaceSize(&manager->interfaces),
                         (unsigned long)ZetVector_ZetNetworkInterfaceSize(&fresh), TrueFalse(change.nonTrivial),
                         TrueFalse(change.nonLinkLocal), TrueFalse(change.nonLinkLocalNonTrivial));
            // After the swap fresh holds the old list, which the destruct below releases.
            std::swap(manager->interfaces, fresh);
        }
    }
    ZetVector_ZetNetworkInterfaceDestruct(&fresh);
    return change;
}

namespace {

bool WantsCall(const ZetNetworkInterfaceWatcher *watcher, const Change &now, const Change &before) {
    // A watcher that has just been started is called on its first pass even if nothing changed, so
    // it learns the current list.
    if (watcher->pending)
        return true;
    if (watcher->ignoreTrivial && watcher->ignoreLinkLocal)
        return now.nonLinkLocalNonTrivial || (before.nonTrivial && !before.nonLinkLocalNonTrivial);
    // With both filters on, a change seen only in link-local addresses is held back for one poll
    // and then delivered. If poll 5 sees just a new fe80:: address on a usable interface, the call
    // comes at poll 6, or earlier if an update is requested.
    if (watcher->ignoreTrivial)
        return now.nonTrivial;
    // Same delay as above, but measured against any change and not just the addresses of usable
    // interfaces.
    if (watcher->ignoreLinkLocal)
        return now.nonLinkLocal || (before.changed && !before.nonLinkLocal);
    return now.changed;
}

// Calls the watchers that want this change; gives the smallest poll interval.
ZetTime Notify(ZetNetworkInterfaceManager *manager, Lock &lock, const Change &now, const Change &before) {
    // The smallest interval among the visited watchers wins: 10 and 30 give 10.
    ZetTime interval = ZET_TIME_INFINITE;
    bool anyWatcher = false;
    manager->notifying = true;
    for (ZetListNode_ZetVoidPtr *node = ZetList_ZetVoidPtrBegin(&manager->watchers);
         node != ZetList_ZetVoidPtrEnd(&manager->watchers); node = manager->next) {
        ZetNetworkInterfaceWatcher *watcher = WatcherOf(node);
        manager->current = node;
        // Unlink moves this on, so a callback may stop any watcher, not only its own.
        manager->next = node->next;
        anyWatcher = true;
        interval = std::min(interval, watcher->pollInterval);
        if (!WantsCall(watcher, now, before))
            continue;
        // Cleared before the call, so that a callback which stops and starts its watcher again
        // keeps the new pending mark.
        watcher->pending = 0;
        // Both are read while the mutex is held. The callback may stop or destruct the watcher, so
        // nothing after the call touches it.
        const ZetNetworkInterfaceWatcherCallback callback = watcher->callback;
        void *const userData = watcher->userData;
        // Released so that the callback can use the watcher functions, which take this
        // non-recursive mutex themselves.
        lock.unlock();
        callback(watcher, &manager->interfaces, userData);
        lock.lock();
        // Wakes a thread in ZetNetworkInterfaceWatcherStop that is waiting for this callback to
        // finish.
        manager->current = nullptr;
        manager->condition.notify_all();
    }
    manager->current = manager->next = nullptr;
    manager->notifying = false;
    return anyWatcher ? interval : ZET_NETWORK_INTERFACE_WATCHER_POLL_INTERVAL;
}

int32_t ManagerThread(ZetThread *, void *argument) {
    auto *manager = static_cast<ZetNetworkInterfaceManager *>(argument);
    Lock lock(manager->mutex);
    while (manager->threadState == kThreadRunning) {
        // This poll serves every wake-up made before it.
        ZetSemaphoreWait(&manager->wakeUp, 0);
        ++manager->pollsStarted;
        // Saved before the update overwrites it, since WantsCall needs this poll and the previous
        // one.
        const Change before = manager->lastPoll;
        manager->lastPoll = ZetNetworkInterfaceManagerInternalUpdateInterfaces(manager);
        const ZetTime interval = Notify(manager, lock, manager->lastPoll, before);
        ++manager->pollsDone;
        manager->condition.notify_all();
        // A callback may have stopped the last watcher, so the state is tested again before the
        // thread goes to sleep.
        if (manager->threadState != kThreadRunning)
            break;
        // The wait runs without the mutex, or no watcher could be started, stopped or read until
        // the next poll.
        lock.unlock();
        ZetSemaphoreWait(&manager->wakeUp, interval);
        lock.lock();
    }
    manager->condition.notify_all();
    return 0;
}

// Ends and joins the thread with the mutex released. Not on the manager
// thread; nobody else joining.
void JoinThread(ZetNetworkInterfaceManager *manager, Lock &lock) {
    manager->threadState = kThreadStopRequested;
    // The state is set before the wake-up, so a thread leaving its wait finds the stop request.
    ZetSemaphoreRelease(&manager->wakeUp);
    manager->joining = true;
    // The thread needs the mutex to leave its loop, so joining while holding it would deadlock.
    // The joining flag keeps others from joining too or starting a new thread meanwhile.
    lock.unlock();
    ZetThreadDestruct(&manager->thread);
    lock.lock();
    manager->threadBuilt = false;
    manager->joining = false;
    manager->threadState = kThreadNotStarted;
    manager->condition.notify_all();
}

// Makes a thread run while there are watchers: a thread stopped from its own
// callback is joined first, and a new one starts from a fresh state.
bool EnsureThread(ZetNetworkInterfaceManager *manager, Lock &lock) {
    for (;;) {
        // Each pass of this loop looks at the state afresh, because both waiting and joining
        // release the mutex.
        if (manager->threadBuilt && manager->threadState == kThreadRunning)
            return true;
        if (InManagerThread(manager)) {
            // Restarted from a callback: the thread has not left its loop yet. A
            // joiner restarts it after the join instead.
            if (!manager->joining)
                manager->threadState = kThreadRunning;
            return true;
        }
        if (manager->joining) {
            manager->condition.wait(lock);
            continue;
        }
        if (manager->threadBuilt) {
            JoinThread(manager, lock);
            continue;
        }
        // The watchers may have been stopped during a wait or join above, in which case no thread
        // is needed.
        if (ZetList_ZetVoidPtrEmpty(&manager->watchers))
            return true;
        break;
    }
    // Forgets the last change of the previous thread, so it cannot cause a delayed call in the new
    // one.
    manager->lastPoll = Change();
    // Reads the list on the caller's thread, so ZetNetworkInterfaceWatcherGetInterfaces has data
    // as soon as the start returns. The change it reports is not needed, as the new watcher is
    // pending anyway.
    ZetNetworkInterfaceManagerInternalUpdateInterfaces(manager);
    const int32_t priority = (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2;
    if (ZetThreadConstruct(&manager->thread, kThreadName, priority, 0, ManagerThread, manager) == nullptr) {
        ZET_LOG_ERROR(gZetTransportLogCategory, "Could not create the network interface manager thread");
        return false;
    }
    manager->threadBuilt = true;
    // Set while the mutex is held. The new thread blocks on that mutex first and so finds the
    // running state when it enters its loop.
    manager->threadState = kThreadRunning;
    if (!ZetThreadStart(&manager->thread)) {
        ZET_LOG_ERROR(gZetTransportLogCategory, "Could not start the network interface manager thread");
        manager->threadState = kThreadNotStarted;
        ZetThreadDestruct(&manager->thread);
        manager->threadBuilt = false;
        return false;
    }
    return true;
}

void Unlink(ZetNetworkInterfaceManager *manager, ZetNetworkInterfaceWatcher *watcher) {
    // If Notify was about to visit this node, it is sent on to the one after, or it would follow
    // an erased node.
    if (manager->next == watcher->node)
        manager->next = watcher->node->next;
    ZetList_ZetVoidPtrErase(&manager->watchers, watcher->node);
    watcher->node = nullptr;
}

ZetNetworkInterfaceManager *ManagerConstruct(ZetAllocator *allocator) {
    void *memory = ZetAllocatorAllocate(allocator, sizeof(ZetNetworkInterfaceManager));
    if (memory == nullptr)
        return nullptr;
    // The empty parentheses zero the plain members, so flags, counters and node pointers start
    // cleared. The thread state is set separately because zero means running.
    auto *manager = new (memory) ZetNetworkInterfaceManager();
    if (ZetSemaphoreConstruct(&manager->wakeUp) == nullptr) {
        manager->~ZetNetworkInterfaceManager();
        ZetAllocatorDeallocate(allocator, memory, sizeof(ZetNetworkInterfaceManager));
        return nullptr;
    }
    manager->allocator = allocator;
    manager->threadState = kThreadNotStarted;
    ZetList_ZetVoidPtrConstructDefault(&manager->watchers, allocator);
    ZetVector_ZetNetworkInterfaceConstructDefault(&manager->interfaces, allocator);
    manager->references = 1;
    return manager;
}

// No watcher is left; a thread stopped from its own callback may still run.
void ManagerDestruct(ZetNetworkInterfaceManager *manager) {
    {
        Lock lock(manager->mutex);
        if (manager->threadBuilt)
            JoinThread(manager, lock);
    }
    ZetVector_ZetNetworkInterfaceDestruct(&manager->interfaces);
    ZetList_ZetVoidPtrDestruct(&manager->watchers);
    ZetSemaphoreDestruct(&manager->wakeUp);
    // Read out first, since the manager's own memory is about to be returned to it.
    ZetAllocator *allocator = manager->allocator;
    manager->~ZetNetworkInterfaceManager();
    ZetAllocatorDeallocate(allocator, manager, sizeof(ZetNetworkInterfaceManager));
}

ZetNetworkInterfaceManager *ManagerAcquire(ZetAllocator *allocator) {
    std::lock_guard<std::mutex> hold(gReferencesLock);
    if (!gReferencesReady) {
        ZET_LOG_ERROR(gZetTransportLogCategory, "Network interface manager used before the transport module started");
        return nullptr;
    }
    if (gParked != nullptr) {
        ZetNetworkInterfaceManager *manager = gParked;
        // The parked reference passes to the caller, so the count stays at 1 and is not raised.
        gParked = nullptr;
        return manager;
    }
    if (gManager != nullptr) {
        ++gManager->references;
        return gManager;
    }
    // The manager keeps the allocator of the watcher that caused it to be built. Later watchers
    // share it whatever allocator they pass, so that allocator must outlast the manager and not
    // just the first watcher.
    gManager = ManagerConstruct(allocator);
    return gManager;
}

void ManagerRelease(ZetNetworkInterfaceManager *manager) {
    {
        std::lock_guard<std::mutex> hold(gReferencesLock);
        if (--manager->references > 0)
            return;
        if (InManagerThread(manager)) {
            // Destroying it here would join the thread we run on.
            manager->references = 1;
            gParked = manager;
            return;
        }
        if (gManager == manager)
            gManager = nullptr;
    }
    // Runs after the lock is dropped: it may join the manager thread, which takes the same lock in
    // Enumerate.
    ManagerDestruct(manager);
}

} // namespace

ZetBool ZetNetworkInterfaceManagerInitialize(void) {
    std::lock_guard<std::mutex> hold(gReferencesLock);
    gReferencesReady = true;
    return ZET_TRUE;
}

void ZetNetworkInterfaceManagerUninitialize(void) {
    ZetNetworkInterfaceManager *parked;
    {
        std::lock_guard<std::mutex> hold(gReferencesLock);
        parked = gParked;
        gParked = nullptr;
        // From here on no new watcher can get a manager, while watchers that already exist keep
        // theirs.
        gReferencesReady = false;
    }
    if (parked != nullptr)
        ManagerRelease(parked);
}

ZetNetworkInterfaceWatcher *ZetNetworkInterfaceWatcherConstruct(ZetNetworkInterfaceWatcher *watcher,
                                                                ZetAllocator *allocator) {
    watcher->callback = nullptr;
    watcher->userData = nullptr;
    watcher->node = nullptr;
    // Defaults are the standard poll interval with both filters on; they can be changed before or
    // after the start.
    watcher->pollInterval = ZET_NETWORK_INTERFACE_WATCHER_POLL_INTERVAL;
    watcher->pending = 0;
    watcher->ignoreTrivial = 1;
    watcher->ignoreLinkLocal = 1;
    watcher->manager = ManagerAcquire(allocator);
    return watcher->manager != nullptr ? watcher : nullptr;
}

void ZetNetworkInterfaceWatcherDestruct(ZetNetworkInterfaceWatcher *watcher) {
    // The stop must come first, as it uses the manager whose reference is given up next.
    ZetNetworkInterfaceWatcherStop(watcher);
    ManagerRelease(watcher->manager);
    watcher->manager = nullptr;
}

ZetBool ZetNetworkInterfaceWatcherStart(ZetNetworkInterfaceWatcher *watcher,
                                        ZetNetworkInterfaceWatcherCallback callback, void *userData) {
    ZetNetworkInterfaceManager *manager = watcher->manager;
    Lock lock(manager->mutex);
    // A started watcher has a node, so a second start is refused and the first callback stays in
    // place.
    if (watcher->node != nullptr)
        return ZET_FALSE;
    void *value = watcher;
    watcher->node = ZetList_ZetVoidPtrInsertNode(&manager->watchers, ZetList_ZetVoidPtrEnd(&manager->watchers), &value);
    if (watcher->node == nullptr)
        return ZET_FALSE;
    watcher->callback = callback;
    watcher->userData = userData;
    watcher->pending = 1;
    // The mutex may be released inside EnsureThread, so another thread could have stopped the
    // watcher by the time it fails. Hence the node is tested again before unlinking.
    if (!EnsureThread(manager, lock)) {
        if (watcher->node != nullptr)
            Unlink(manager, watcher);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void ZetNetworkInterfaceWatcherStop(ZetNetworkInterfaceWatcher *watcher) {
    ZetNetworkInterfaceManager *manager = watcher->manager;
    Lock lock(manager->mutex);
    // Off the manager thread this waits for a running callback of this watcher, so no callback is
    // still using it once the stop returns. On the manager thread that wait would be for itself,
    // so it is skipped.
    if (!InManagerThread(manager))
        manager->condition.wait(lock, [&] {
            return watcher->node == nullptr || !manager->notifying || manager->current != watcher->node;
        });
    if (watcher->node == nullptr)
        return;
    Unlink(manager, watcher);
    // The thread goes on while other watchers remain, and if someone is already joining it, that
    // caller finishes the job.
    if (!ZetList_ZetVoidPtrEmpty(&manager->watchers) || !manager->threadBuilt || manager->joining)
        return;
    if (InManagerThread(manager)) {
        // A callback cannot join its own thread, so it only asks it to stop. The record stays
        // built and is joined by a later start or by ManagerDestruct.
        manager->threadState = kThreadStopRequested;
        ZetSemaphoreRelease(&manager->wakeUp);
        return;
    }
    JoinThread(manager, lock);
    // A watcher started while the mutex was out (perhaps by the last callback).
    if (!ZetList_ZetVoidPtrEmpty(&manager->watchers))
        EnsureThread(manager, lock);
}

ZetBool ZetNetworkInterfaceWatcherGetInterfaces(ZetNetworkInterfaceWatcher *watcher,
                                                ZetVector_ZetNetworkInterface *interfaces) {
    ZetNetworkInterfaceManager *manager = watcher->manager;
    Lock lock(manager->mutex);
    // Only a started watcher gets a list, because without a running thread the stored one may be
    // out of date.
    if (watcher->node == nullptr)
        return ZET_FALSE;
    return ZetVector_ZetNetworkInterfaceAssign(interfaces, &manager->interfaces) != nullptr ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetNetworkInterfaceWatcherUpdateNow(ZetNetworkInterfaceWatcher *watcher) {
    ZetNetworkInterfaceManager *manager = watcher->manager;
    Lock lock(manager->mutex);
    if (watcher->node == nullptr)
        return ZET_FALSE;
    // Returns without waiting: it just ends the thread's wait early, and the poll follows on the
    // manager thread.
    ZetSemaphoreRelease(&manager->wakeUp);
    return ZET_TRUE;
}

ZetBool ZetNetworkInterfaceWatcherUpdateNowAndWait(ZetNetworkInterfaceWatcher *watcher) {
    ZetNetworkInterfaceManager *manager = watcher->manager;
    // The poll being waited for could not finish while its own thread is blocked here, so a call
    // from a callback is refused.
    if (InManagerThread(manager))
        return ZET_FALSE;
    Lock lock(manager->mutex);
    if (watcher->node == nullptr)
        return ZET_FALSE;
    // Waits for a poll that begins after this call. With 5 started and 4 done, the fifth may have
    // read the list already, so the target is 6; with 5 and 5 it is also 6.
    const uint64_t target = manager->pollsStarted + 1;
    ZetSemaphoreRelease(&manager->wakeUp);
    manager->condition.wait(lock, [&] {
        return manager->pollsDone >= target || !manager->threadBuilt || manager->threadState != kThreadRunning;
    });
    // The wait also ends when the thread stops, so the counter decides whether the requested poll
    // really took place.
    return manager->pollsDone >= target ? ZET_TRUE : ZET_FALSE;
}

namespace {

// Notify reads these settings under the same mutex, so a setter cannot change them in the middle
// of a decision. Callbacks may use the accessors, as the mutex is free while they run.
template <class Action> auto UnderMutex(ZetNetworkInterfaceWatcher *watcher, Action action) {
    Lock lock(watcher->manager->mutex);
    return action();
}

} // namespace

ZetBool ZetNetworkInterfaceWatcherGetIgnoreTrivial(ZetNetworkInterfaceWatcher *watcher) {
    return UnderMutex(watcher, [&] { return watcher->ignoreTrivial ? ZET_TRUE : ZET_FALSE; });
}

void ZetNetworkInterfaceWatcherSetIgnoreTrivial(ZetNetworkInterfaceWatcher *watcher, ZetBool ignore) {
    UnderMutex(watcher, [&] { watcher->ignoreTrivial = ignore ? 1 : 0; });
}

ZetBool ZetNetworkInterfaceWatcherGetIgnoreLinkLocal(ZetNetworkInterfaceWatcher *watcher) {
    return UnderMutex(watcher, [&] { return watcher->ignoreLinkLocal ? ZET_TRUE : ZET_FALSE; });
}

void ZetNetworkInterfaceWatcherSetIgnoreLinkLocal(ZetNetworkInterfaceWatcher *watcher, ZetBool ignore) {
    UnderMutex(watcher, [&] { watcher->ignoreLinkLocal = ignore ? 1 : 0; });
}

ZetTime ZetNetworkInterfaceWatcherGetPollInterval(ZetNetworkInterfaceWatcher *watcher) {
    return UnderMutex(watcher, [&] { return watcher->pollInterval; });
}

// Intervals are read as Notify visits the watchers, so a wait already in progress keeps its old
// length. ZetNetworkInterfaceWatcherUpdateNow after the change applies it sooner.
void ZetNetworkInterfaceWatcherSetPollInterval(ZetNetworkInterfaceWatcher *watcher, ZetTime interval) {
    UnderMutex(watcher, [&] { watcher->pollInterval = interval; });
}

// A null function brings back the system's own list. A poll that has already copied the old pair
// may still call it after this returns, so the old context must stay valid until that poll ends.
void ZetNetworkInterfaceManagerSetEnumerate(ZetNetworkInterfaceEnumerateFunction enumerate, void *context) {
    std::lock_guard<std::mutex> hold(gReferencesLock);
    gEnumerate = enumerate;
    gEnumerateContext = context;
}
