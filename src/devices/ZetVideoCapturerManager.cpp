// The one internal camera manager behind every handle, its refresh and the
// detector thread. Lock order: startStopLock, then listLock; event callbacks
// run with listLock held. The detector is told to end through an eventfd, so a
// stop never waits for a detector that ended early or has not begun.
#include "devices/ZetVideoCapturerManager.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

#include "Os/ZetInit.h"
#include "Os/ZetMemory.h"
#include "Os/ZetMutex.h"
#include "Os/ZetOs.h"
#include "Os/ZetThread.h"
#include "Os/ZetTime.h"
#include "devices/ZetVideoCapturer.h"
#include "devices/ZetVideoCapturerBackend.h"

// Keeps one shared list of cameras in step with the back-end's enumeration and reports changes to
// the started handles. The first start fills the list and launches the detector thread; later
// starts join the same state and are told of the cameras already there. The detector sleeps until
// the back-end signals a change, then compares a new enumeration with the list, removing before
// adding. The last stop ends the thread and frees the cameras. The module must be initialized
// before a handle starts, and handles must be stopped before it is uninitialized.
struct ZetVideoCapturerManagerInternal {
    ZetMutex listLock;
    ZetMutex startStopLock;
    ZetAllocator *allocator;
    ZetVector_ZetVoidPtr listeners; // the started handles, in start order
    ZetVector_ZetVoidPtr cameras;   // ZetVideoCapturer *, in order of addition
    // Removed cameras, freed when the last handle stops: a listener's thread may
    // still be configuring one it looked up just before the removal.
    ZetVector_ZetVoidPtr retired;
    // Constructed only between a successful detector start and the matching stop; detectorRunning
    // records that state.
    ZetThread detectorThread;
    bool detectorRunning;
    int stopFd;  // eventfd that ends the detector
    int watchFd; // the back-end's arrival and removal notices, open while the detector runs
    // Changed with both locks held, so holding startStopLock alone is enough to read it and decide
    // whether the detector starts or ends.
    uint32_t listenerCount;
};

namespace {

ZetVideoCapturerManagerInternal gInternal;
int32_t gVideoCapturerManagerModuleCount = 0;
ZetLogCategory gVideoCapturerManagerCategory = ZET_LOG_CATEGORY_INVALID;
// When set, this replaces the timed wait in PauseUnlessStopped, which lets a caller control how
// long the detector's delays really last.
std::atomic<ZetVideoCapturerManagerPauseFunction> gPause{nullptr};
// Counts the refreshes that follow a back-end notice; the one in the first start and the
// detector's opening one are left out.
std::atomic<uint64_t> gDetectorRefreshes{0};

const char *VideoCapturerManagerText(const ZetString *s) { return ZetStringCStr(s); }

// Both id and name must match. A device that keeps its id but changes its name is therefore
// reported as one camera removed and another added, while a changed description goes unnoticed.
bool SameCamera(ZetVideoCapturer *camera, const ZetVideoCapturerDeviceInfo *info) {
    return ZetStringEqual(&camera->id, &info->id) && ZetStringEqual(&camera->name, &info->name);
}

// The caller holds listLock across the whole loop, so no handle can join or leave between two
// callbacks. A handle without a callback is skipped here but still counts as a listener and keeps
// the detector alive.
void TellListeners(ZetVideoCapturerManagerInternal *internal, int32_t event, ZetVideoCapturer *camera) {
    ZET_ASSERT_LOCKED(&internal->listLock);
    for (ZetSizeT i = 0; i < ZetVector_ZetVoidPtrSize(&internal->listeners); ++i) {
        auto *handle = static_cast<ZetVideoCapturerManager *>(*ZetVector_ZetVoidPtrAt(&internal->listeners, i));
        if (handle->eventCallback != nullptr)
            handle->eventCallback(handle, event, camera, handle->userData);
    }
}

// The destructor releases what the camera owns, then its storage goes back with the size it was
// allocated with. The caller must already have taken the pointer out of the lists or be about to
// clear them.
void FreeCamera(ZetVideoCapturerManagerInternal *internal, ZetVideoCapturer *camera) {
    ZetVideoCapturerDestruct(camera);
    ZetAllocatorDeallocate(internal->allocator, camera, sizeof *camera);
}

// Removes the cameras that no entry of the enumeration names.
void VideoCapturerManagerRemoveDevices(ZetVideoCapturerManagerInternal *internal,
                                       const ZetVector_ZetVideoCapturerDeviceInfo *devices) {
    // The index advances only past a camera that stays; after an erase the next camera has moved
    // into the same slot.
    for (ZetSizeT i = 0; i < ZetVector_ZetVoidPtrSize(&internal->cameras);) {
        auto *camera = static_cast<ZetVideoCapturer *>(*ZetVector_ZetVoidPtrAt(&internal->cameras, i));
        bool present = false;
        for (ZetSizeT j = 0; j < ZetVector_ZetVideoCapturerDeviceInfoSize(devices) && !present; ++j)
            present = SameCamera(camera, ZetVector_ZetVideoCapturerDeviceInfoAt(devices, j));
        if (present) {
            ++i;
            continue;
        }
        ZET_LOG_INFO(gVideoCapturerManagerCategory, "Video Capturer Device removed: %s (%s)",
                     VideoCapturerManagerText(&camera->name), VideoCapturerManagerText(&camera->id));
        // The camera leaves the list before listeners hear of it, but the object remains valid
        // during the callbacks because it is retired only afterwards.
        ZetVector_ZetVoidPtrErase(&internal->cameras, ZetVector_ZetVoidPtrAt(&internal->cameras, i));
        TellListeners(internal, ZET_VIDEO_CAPTURER_MANAGER_REMOVED, camera);
        void *pointer = camera;
        if (!ZetVector_ZetVoidPtrPushBack(&internal->retired, &pointer))
            FreeCamera(internal, camera);
    }
}

// On success the list owns the new camera. A failure at a later step undoes the earlier ones: a
// failed push destructs and deallocates, a failed construction only deallocates, and a failed
// allocation has nothing to undo. Each of these ends in the warning, and the next refresh tries
// again if the device is still enumerated.
void AddDevice(ZetVideoCapturerManagerInternal *internal, const ZetVideoCapturerDeviceInfo *info) {
    void *storage = ZetAllocatorAllocate(internal->allocator, sizeof(ZetVideoCapturer));
    auto *camera = static_cast<ZetVideoCapturer *>(storage);
    // The order here is name, id, description, whereas ZetVideoCapturerDeviceInfoConstruct takes
    // name, description, id.
    if (camera != nullptr &&
        ZetVideoCapturerConstruct(camera, &info->name, &info->id, &info->description, internal->allocator) != nullptr) {
        void *pointer = camera;
        if (ZetVector_ZetVoidPtrPushBack(&internal->cameras, &pointer)) {
            ZET_LOG_INFO(gVideoCapturerManagerCategory, "Video Capturer Device added: %s (%s)",
                         VideoCapturerManagerText(&info->name), VideoCapturerManagerText(&info->id));
            // Told only once the camera is in the list, so what listeners hear agrees with the
            // list's contents.
            TellListeners(internal, ZET_VIDEO_CAPTURER_MANAGER_ADDED, camera);
            return;
        }
        ZetVideoCapturerDestruct(camera);
    }
    if (storage != nullptr)
        ZetAllocatorDeallocate(internal->allocator, storage, sizeof(ZetVideoCapturer));
    ZET_LOG_WARNING(gVideoCapturerManagerCategory, "Unable to add Video Capturer Device: %s (%s)",
                    VideoCapturerManagerText(&info->name), VideoCapturerManagerText(&info->id));
}

void VideoCapturerManagerAddDevices(ZetVideoCapturerManagerInternal *internal,
                                    const ZetVector_ZetVideoCapturerDeviceInfo *devices) {
    for (ZetSizeT j = 0; j < ZetVector_ZetVideoCapturerDeviceInfoSize(devices); ++j) {
        const ZetVideoCapturerDeviceInfo *info = ZetVector_ZetVideoCapturerDeviceInfoAt(devices, j);
        bool present = false;
        // The size is read afresh for each entry, so a device enumerated twice matches the camera
        // its first entry has just added and is not added again.
        for (ZetSizeT i = 0; i < ZetVector_ZetVoidPtrSize(&internal->cameras) && !present; ++i)
            present = SameCamera(static_cast<ZetVideoCapturer *>(*ZetVector_ZetVoidPtrAt(&internal->cameras, i)), info);
        if (!present)
            AddDevice(internal, info);
    }
}

// Enumeration and comparison happen under one hold of listLock, so readers see the list either
// before or after a refresh and never halfway through it.
void Refresh(ZetVideoCapturerManagerInternal *internal) {
    ZetVector_ZetVideoCapturerDeviceInfo devices;
    ZetVector_ZetVideoCapturerDeviceInfoConstructDefault(&devices, internal->allocator);
    {
        ZetMutexGuard guard(&internal->listLock);
        // A failed enumeration leaves the list as it was; treating it as an empty result would
        // report every camera as removed.
        if (ZetVideoCapturerGetBackend()->getDeviceList(&devices)) {
            VideoCapturerManagerRemoveDevices(internal, &devices);
            VideoCapturerManagerAddDevices(internal, &devices);
        }
    }
    // The entries can go once the lock is released, since the comparison is the last thing that
    // uses them.
    ZetVector_ZetVideoCapturerDeviceInfoDestruct(&devices);
}

// Waits for the duration unless a stop comes first.
bool PauseUnlessStopped(ZetVideoCapturerManagerInternal *internal, ZetTime duration) {
    // The replacement function is not interrupted by a stop; the check after it notices one that
    // came meanwhile.
    if (ZetVideoCapturerManagerPauseFunction pause = gPause.load()) {
        pause(duration);
    } else {
        pollfd stop{internal->stopFd, POLLIN, 0};
        // poll takes milliseconds and the duration is in nanoseconds, so 500000000 becomes 500. A
        // positive result means that stopFd became readable before the time ran out.
        if (poll(&stop, 1, (int)(duration / 1000000)) > 0)
            return false;
    }
    pollfd stop{internal->stopFd, POLLIN, 0};
    // A zero timeout only looks at the present state. True needs exactly 0, so an error from poll
    // also counts as a stop.
    return poll(&stop, 1, 0) == 0;
}

int32_t DetectorMain(ZetThread *, void *argument) {
    auto *internal = static_cast<ZetVideoCapturerManagerInternal *>(argument);
    const ZetVideoCapturerBackend *backend = ZetVideoCapturerGetBackend();
    int watch = internal->watchFd;
    // The first start enumerated before the watch was opened. This refresh picks up a device that
    // came or went in between, for which no notice would arrive.
    Refresh(internal);
    for (;;) {
        // Waits without a timeout, so an idle detector uses no processor time. stopFd is examined
        // first, and a stop therefore wins over a notice that is pending at the same time.
        pollfd fds[2] = {{internal->stopFd, POLLIN, 0}, {watch, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 || fds[0].revents != 0)
            break;
        // drainWatch consumes the pending notices and tells whether they call for a refresh; if
        // not, the loop returns to waiting.
        if (fds[1].revents == 0 || !backend->drainWatch(watch))
            continue;
        // The first refresh comes half a second after the notice and the second one a second after
        // that, so a device that is not yet enumerated at 0.5 s can still be found at about 1.5 s.
        // Notices raised during these pauses stay on the watch and start another round.
        if (!PauseUnlessStopped(internal, 500000000))
            break;
        Refresh(internal);
        gDetectorRefreshes.fetch_add(1);
        if (!PauseUnlessStopped(internal, 1000000000))
            break;
        Refresh(internal);
        gDetectorRefreshes.fetch_add(1);
    }
    return 0;
}

bool VideoCapturerManagerStartDetector(ZetVideoCapturerManagerInternal *internal) {
    // The detector polls stopFd without reading it, so the previous stop is still signalled there
    // and would end a new detector at once. Reading resets the counter, and the next read fails
    // instead of blocking because the descriptor is non-blocking.
    uint64_t drained;
    while (read(internal->stopFd, &drained, sizeof drained) > 0) {
    }
    // The watch is opened here, before the start returns, so that no notice
    // raised after the start is lost; a watch that cannot be made fails the start.
    const ZetVideoCapturerBackend *backend = ZetVideoCapturerGetBackend();
    internal->watchFd = backend->openWatch();
    if (internal->watchFd < 0) {
        ZET_LOG_ERROR(gVideoCapturerManagerCategory, "Failed to start the Video Capturer Manager thread");
        return false;
    }
    int32_t priority = (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2;
    if (ZetThreadConstruct(&internal->detectorThread, "ZetVideoCapturerManager", priority, 0, DetectorMain, internal) ==
        nullptr) {
        ZET_LOG_WARNING(gVideoCapturerManagerCategory,
                        "Failed to construct thread of internal video capturer manager device detector");
        // Nothing else would close the watch on this path: detectorRunning is still false, so
        // VideoCapturerManagerStopDetector would return early.
        backend->closeWatch(internal->watchFd);
        return false;
    }
    if (!ZetThreadStart(&internal->detectorThread)) {
        ZET_LOG_ERROR(gVideoCapturerManagerCategory, "Failed to start the Video Capturer Manager thread");
        // A thread that was constructed but not started is destructed without a join, and the
        // watch is closed after it.
        ZetThreadDestruct(&internal->detectorThread);
        backend->closeWatch(internal->watchFd);
        return false;
    }
    // Set only after the thread has started, because the stop uses it to decide whether there is
    // something to join and close.
    internal->detectorRunning = true;
    return true;
}

// Call this with startStopLock held but not listLock: the detector may be in Refresh waiting for
// listLock, and the join would then never return.
void VideoCapturerManagerStopDetector(ZetVideoCapturerManagerInternal *internal) {
    if (!internal->detectorRunning)
        return;
    uint64_t one = 1;
    ssize_t written = write(internal->stopFd, &one, sizeof one);
    (void)written; // an eventfd write of 1 cannot fail short of overflow
    ZetThreadJoin(&internal->detectorThread);
    ZetThreadDestruct(&internal->detectorThread);
    // Closed only after the join, because until then the detector may still be polling this
    // descriptor.
    ZetVideoCapturerGetBackend()->closeWatch(internal->watchFd);
    internal->detectorRunning = false;
}

ZetBool ManagerCategoryInitialize(void) {
    gVideoCapturerManagerCategory = ZetLogRegisterCategory("ZetVideoCapturerManager", "Video Capturer Manager logging");
    return gVideoCapturerManagerCategory != ZET_LOG_CATEGORY_INVALID ? ZET_TRUE : ZET_FALSE;
}
void ManagerCategoryUninitialize(void) { gVideoCapturerManagerCategory = ZET_LOG_CATEGORY_INVALID; }

ZetBool InternalInitialize(void) {
    ZetVideoCapturerManagerInternal *internal = &gInternal;
    // The eventfd is the one step here that can report failure, so it comes before the mutexes and
    // vectors and a failed return leaves nothing to undo.
    internal->allocator = ZetAllocatorGetDefault();
    internal->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (internal->stopFd < 0)
        return ZET_FALSE;
    ZetMutexConstruct(&internal->listLock);
    ZetMutexConstruct(&internal->startStopLock);
    ZetVector_ZetVoidPtrConstructDefault(&internal->listeners, internal->allocator);
    ZetVector_ZetVoidPtrConstructDefault(&internal->cameras, internal->allocator);
    ZetVector_ZetVoidPtrConstructDefault(&internal->retired, internal->allocator);
    internal->detectorRunning = false;
    internal->listenerCount = 0;
    return ZET_TRUE;
}

// The vectors hold plain pointers, and destructing them does not free the cameras. That is the
// work of the last ZetVideoCapturerManagerStop, which must have run before this.
void InternalUninitialize(void) {
    ZetVideoCapturerManagerInternal *internal = &gInternal;
    ZetVector_ZetVoidPtrDestruct(&internal->listeners);
    ZetVector_ZetVoidPtrDestruct(&internal->cameras);
    ZetVector_ZetVoidPtrDestruct(&internal->retired);
    ZetMutexDestruct(&internal->startStopLock);
    ZetMutexDestruct(&internal->listLock);
    close(internal->stopFd);
}

// Both counted functions at the end of the file use this one table, so a new dependency is added
// here with its initialize and uninitialize functions side by side.
constexpr ZetInitTableEntry kVideoCapturerManagerRows[] = {
    {ZetOsInitialize, ZetOsUninitialize},
    {ManagerCategoryInitialize, ManagerCategoryUninitialize},
    {ZetVideoCapturerModuleInitialize, ZetVideoCapturerModuleUninitialize},
    {InternalInitialize, InternalUninitialize},
};

} // namespace

// All or nothing: if a string cannot be constructed, those already made are destructed in reverse
// order and nullptr is returned, so the caller must not destruct the info after a failure.
ZetVideoCapturerDeviceInfo *ZetVideoCapturerDeviceInfoConstruct(ZetVideoCapturerDeviceInfo *info, const char *name,
                                                                const char *description, const char *id,
                                                                ZetAllocator *allocator) {
    if (ZetStringConstructCStr(&info->name, name, allocator) == nullptr)
        return nullptr;
    if (ZetStringConstructCStr(&info->description, description, allocator) == nullptr) {
        ZetStringDestruct(&info->name);
        return nullptr;
    }
    if (ZetStringConstructCStr(&info->id, id, allocator) == nullptr) {
        ZetStringDestruct(&info->description);
        ZetStringDestruct(&info->name);
        return nullptr;
    }
    return info;
}

// Follows the same rule as the constructor above: a failure part way leaves no string behind in
// the target.
ZetVideoCapturerDeviceInfo *ZetVideoCapturerDeviceInfoConstructCopy(ZetVideoCapturerDeviceInfo *info,
                                                                    const ZetVideoCapturerDeviceInfo *source) {
    if (ZetStringConstructCopy(&info->name, &source->name) == nullptr)
        return nullptr;
    if (ZetStringConstructCopy(&info->description, &source->description) == nullptr) {
        ZetStringDestruct(&info->name);
        return nullptr;
    }
    if (ZetStringConstructCopy(&info->id, &source->id) == nullptr) {
        ZetStringDestruct(&info->description);
        ZetStringDestruct(&info->name);
        return nullptr;
    }
    return info;
}

ZetVideoCapturerDeviceInfo *ZetVideoCapturerDeviceInfoAssign(ZetVideoCapturerDeviceInfo *info,
                                                             const ZetVideoCapturerDeviceInfo *source) {
    if (info == source)
        return info;
    // The copy is made before the old strings are released, so a failure returns nullptr with the
    // target unchanged.
    ZetVideoCapturerDeviceInfo copy;
    if (ZetVideoCapturerDeviceInfoConstructCopy(&copy, source) == nullptr)
        return nullptr;
    // The old strings are released first, then the struct assignment hands the new ones to info.
    // The local copy must not be destructed afterwards, as info now owns its strings.
    ZetVideoCapturerDeviceInfoDestruct(info);
    *info = copy;
    return info;
}

void ZetVideoCapturerDeviceInfoDestruct(ZetVideoCapturerDeviceInfo *info) {
    ZetStringDestruct(&info->id);
    ZetStringDestruct(&info->description);
    ZetStringDestruct(&info->name);
}

// The description plays no part, which matches how the manager recognizes a camera it already has.
ZetBool ZetVideoCapturerDeviceInfoEqual(const ZetVideoCapturerDeviceInfo *a, const ZetVideoCapturerDeviceInfo *b) {
    return ZetStringEqual(&a->id, &b->id) && ZetStringEqual(&a->name, &b->name) ? ZET_TRUE : ZET_FALSE;
}

// Orders by id and uses the name only to break ties, so two infos that are equal by the function
// above are never less than each other. The comparison goes by bytes: an id ending in "10" sorts
// before the same id ending in "2".
ZetBool ZetVideoCapturerDeviceInfoLess(const ZetVideoCapturerDeviceInfo *a, const ZetVideoCapturerDeviceInfo *b) {
    int byId = strcmp(ZetStringCStr(&a->id), ZetStringCStr(&b->id));
    return byId < 0 || (byId == 0 && strcmp(ZetStringCStr(&a->name), ZetStringCStr(&b->name)) < 0) ? ZET_TRUE
                                                                                                   : ZET_FALSE;
}

ZetVideoCapturerManager *ZetVideoCapturerManagerConstruct(ZetVideoCapturerManager *manager) {
    manager->eventCallback = nullptr;
    manager->userData = nullptr;
    // A null internal marks a handle that is not started; stop and the two list queries test it
    // before touching a lock.
    manager->internal = nullptr;
    return manager;
}

// Only resets the fields. A started handle must be stopped first, because the listener list holds
// its address until then.
void ZetVideoCapturerManagerDestruct(ZetVideoCapturerManager *manager) { ZetVideoCapturerManagerConstruct(manager); }

ZetBool ZetVideoCapturerManagerStart(ZetVideoCapturerManager *manager,
                                     ZetVideoCapturerManagerEventCallback eventCallback, void *userData) {
    ZetVideoCapturerManagerInternal *internal = &gInternal;
    manager->eventCallback = eventCallback;
    manager->userData = userData;
    // Held to the end of the function, so a second handle starting at the same time waits until
    // the first has filled the list and launched the detector.
    ZetMutexGuard startStop(&internal->startStopLock);
    if (internal->listenerCount == 0) {
        // The new handle is not yet a listener, so this refresh sends it no events; it hears of
        // the cameras from the loop below.
        Refresh(internal);
        if (!VideoCapturerManagerStartDetector(internal))
            return ZET_FALSE;
    }
    // Joining the listeners and replaying the list happen under one hold of the lock. A detector
    // refresh comes wholly before, and its cameras are in the replay, or wholly after, and the
    // handle is told as a listener. Either way a camera is announced once.
    ZetMutexGuard list(&internal->listLock);
    void *pointer = manager;
    if (!ZetVector_ZetVoidPtrPushBack(&internal->listeners, &pointer))
        return ZET_FALSE;
    // Set before the callbacks run, so the handle already counts as started when the first event
    // reaches it.
    manager->internal = internal;
    ++internal->listenerCount;
    if (eventCallback != nullptr)
        for (ZetSizeT i = 0; i < ZetVector_ZetVoidPtrSize(&internal->cameras); ++i)
            eventCallback(manager, ZET_VIDEO_CAPTURER_MANAGER_ADDED,
                          static_cast<ZetVideoCapturer *>(*ZetVector_ZetVoidPtrAt(&internal->cameras, i)), userData);
    ZET_LOG_DEBUG(gVideoCapturerManagerCategory, "Video Capturer Manager %lu has been started",
                  (unsigned long)ZetVector_ZetVoidPtrSize(&internal->listeners));
    return ZET_TRUE;
}

void ZetVideoCapturerManagerStop(ZetVideoCapturerManager *manager) {
    ZetVideoCapturerManagerInternal *internal = manager->internal;
    // Stopping a handle that was never started, or was already stopped, does nothing.
    if (internal == nullptr)
        return;
    ZetMutexGuard startStop(&internal->startStopLock);
    {
        ZetMutexGuard list(&internal->listLock);
        // Cleared before the callbacks, so a callback that queries this handle gets 0 devices or
        // nullptr without trying to take listLock.
        manager->internal = nullptr;
        if (manager->eventCallback != nullptr)
            for (ZetSizeT i = ZetVector_ZetVoidPtrSize(&internal->cameras); i-- > 0;)
                manager->eventCallback(manager, ZET_VIDEO_CAPTURER_MANAGER_REMOVED,
                                       static_cast<ZetVideoCapturer *>(*ZetVector_ZetVoidPtrAt(&internal->cameras, i)),
                                       manager->userData);
        for (ZetSizeT i = 0; i < ZetVector_ZetVoidPtrSize(&internal->listeners); ++i)
            if (*ZetVector_ZetVoidPtrAt(&internal->listeners, i) == manager) {
                ZetVector_ZetVoidPtrErase(&internal->listeners, ZetVector_ZetVoidPtrAt(&internal->listeners, i));
                --internal->listenerCount;
                // The number is the handle's position among the listeners, counted from 1; it can
                // differ from the one logged at start if an earlier handle has stopped since.
                ZET_LOG_DEBUG(gVideoCapturerManagerCategory, "Video Capturer Manager %lu has been stopped",
                              (unsigned long)(i + 1));
                break;
            }
    }
    if (internal->listenerCount != 0)
        return;
    // listLock was released at the end of the block above, which the join inside this call depends
    // on. startStopLock is still held, so no new start can slip in before the cameras are freed.
    VideoCapturerManagerStopDetector(internal);
    // No handle is linked: the cameras go without events.
    ZetMutexGuard list(&internal->listLock);
    for (ZetSizeT i = 0; i < ZetVector_ZetVoidPtrSize(&internal->cameras); ++i) {
        auto *camera = static_cast<ZetVideoCapturer *>(*ZetVector_ZetVoidPtrAt(&internal->cameras, i));
        ZET_LOG_INFO(gVideoCapturerManagerCategory, "Video Capturer Device removed: %s (%s)",
                     VideoCapturerManagerText(&camera->name), VideoCapturerManagerText(&camera->id));
        FreeCamera(internal, camera);
    }
    ZetVector_ZetVoidPtrClear(&internal->cameras);
    // With the last handle gone, cameras set aside by earlier removals are freed too. Pointers
    // obtained from ZetVideoCapturerManagerGetDeviceAt must not be used past this point.
    for (ZetSizeT i = 0; i < ZetVector_ZetVoidPtrSize(&internal->retired); ++i)
        FreeCamera(internal, static_cast<ZetVideoCapturer *>(*ZetVector_ZetVoidPtrAt(&internal->retired, i)));
    // Clearing drops the freed pointers, so the next first start begins with empty lists.
    ZetVector_ZetVoidPtrClear(&internal->retired);
}

// The count can change as soon as the lock is released, so a loop over the devices must also
// accept nullptr from ZetVideoCapturerManagerGetDeviceAt.
ZetSizeT ZetVideoCapturerManagerGetNumDevices(ZetVideoCapturerManager *manager) {
    ZetVideoCapturerManagerInternal *internal = manager->internal;
    if (internal == nullptr)
        return 0;
    ZetMutexGuard list(&internal->listLock);
    return ZetVector_ZetVoidPtrSize(&internal->cameras);
}

ZetVideoCapturer *ZetVideoCapturerManagerGetDeviceAt(ZetVideoCapturerManager *manager, ZetSizeT index) {
    ZetVideoCapturerManagerInternal *internal = manager->internal;
    if (internal == nullptr)
        return nullptr;
    ZetMutexGuard list(&internal->listLock);
    // The bound is checked under the same lock as the access, so an index that a removal has made
    // too large yields nullptr. An index can also name a different camera after a removal, since
    // later ones move down.
    if (index >= ZetVector_ZetVoidPtrSize(&internal->cameras))
        return nullptr;
    return static_cast<ZetVideoCapturer *>(*ZetVector_ZetVoidPtrAt(&internal->cameras, index));
}

ZetBool ZetVideoCapturerManagerInitialize(void) {
    return ZetInitTableInitializeCounted(kVideoCapturerManagerRows,
                                         sizeof kVideoCapturerManagerRows / sizeof kVideoCapturerManagerRows[0],
                                         &gVideoCapturerManagerModuleCount);
}

void ZetVideoCapturerManagerUninitialize(void) {
    ZetInitTableUninitializeCounted(kVideoCapturerManagerRows,
                                    sizeof kVideoCapturerManagerRows / sizeof kVideoCapturerManagerRows[0],
                                    &gVideoCapturerManagerModuleCount);
}

void ZetVideoCapturerManagerSetPauseFunction(ZetVideoCapturerManagerPauseFunction pause) { gPause.store(pause); }

uint64_t ZetVideoCapturerManagerGetDetectorRefreshCount(void) { return gDetectorRefreshes.load(); }
