// The generic camera: capability values, construction with the sorted mode
// list, start/stop with the two locks, and the delivery paths the back-ends call.
// stateLock is held across the back-end start; callbackLock across each frame callback.
#include "devices/ZetVideoCapturer.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "Os/ZetCString.h"
#include "Os/ZetNamedLogCategory.h"
#include "Os/ZetThread.h"
#include "Os/ZetTime.h"
#include "devices/ZetVideoCapturerBackend.h"
#include "devices/ZetVideoCapturerFormats.h"

namespace {

// Stays invalid until the first ZetVideoCapturerModuleInitialize and becomes invalid again after
// the last uninitialize.
ZetLogCategory gVideoCapturerCategory = ZET_LOG_CATEGORY_INVALID;
// A plain counter without a lock, so the module's initialize and uninitialize calls must not
// overlap.
int32_t gModuleCount = 0;

// Drop warnings are limited to one a second per process.
std::atomic<ZetTime> gLastDropWarning{INT64_MIN};

// Claims the right to log: of several threads that find the second over, only the one whose
// exchange succeeds gets true. INT64_MIN means that nothing was logged yet and is tested first,
// because subtracting it would overflow.
bool DropWarningDue() {
    ZetTime now = ZetTimeGetCurrentMonotonicTime();
    ZetTime last = gLastDropWarning.load();
    return (last == INT64_MIN || now - last >= 1000000000) && gLastDropWarning.compare_exchange_strong(last, now);
}

const char *Text(const ZetString *s) { return ZetStringCStr(s); }

// Quicksort as the camera list has always been sorted: the middle element is
// the pivot, the smaller part is recursed into and the rest looped over.
void SortCapabilities(ZetVideoCapturerCapability *first, ZetVideoCapturerCapability *last) {
    while (last - first > 2) {
        ZetVideoCapturerCapability *pivot = last - 1;
        std::swap(first[(last - first) / 2], *pivot);
        ZetVideoCapturerCapability *store = first;
        // Before each step [first, store) holds elements less than the pivot and [store, p) the
        // others.
        for (ZetVideoCapturerCapability *p = first; p < pivot; ++p)
            if (ZetVideoCapturerCapabilityLess(p, pivot)) {
                std::swap(*p, *store);
                ++store;
            }
        // The pivot now stands in its final place and is left out of both parts, so each round
        // shrinks the range even when all elements are equal.
        std::swap(*store, *pivot);
        SortCapabilities(first, store);
        first = store + 1;
    }
    if (last - first == 2 && ZetVideoCapturerCapabilityLess(first + 1, first))
        std::swap(first[0], first[1]);
}

// Relies on the sort to bring equal capabilities together, then compacts in place: out is the end
// of the kept ones, and each element is compared with the last kept. The leftover tail is erased.
void SortAndRemoveDuplicates(ZetVector_ZetVideoCapturerCapability *v) {
    SortCapabilities(v->begin, v->end);
    ZetVideoCapturerCapability *out = v->begin;
    for (ZetVideoCapturerCapability *p = v->begin; p != v->end; ++p)
        if (out == v->begin || !ZetVideoCapturerCapabilityEqual(out - 1, p))
            *out++ = *p;
    ZetVector_ZetVideoCapturerCapabilityEraseRange(v, out, v->end);
}

void LogCapabilities(ZetVideoCapturer *capturer) {
    ZetSizeT n = ZetVector_ZetVideoCapturerCapabilitySize(&capturer->capabilities);
    // Leaving here keeps 23 * n - 1 from going below zero.
    if (n == 0)
        return;
    ZetSizeT size = 23 * n - 1;
    char *text = static_cast<char *>(ZetAllocatorAllocate(capturer->allocator, size));
    // The list is only for the log, so construction goes on without it when memory is short.
    if (text == nullptr)
        return;
    text[0] = '\0';
    ZetSizeT used = 0;
    for (ZetSizeT i = 0; i < n && used + 1 < size; ++i) {
        const ZetVideoCapturerCapability *c = ZetVector_ZetVideoCapturerCapabilityAt(&capturer->capabilities, i);
        char fourCc[5];
        int written =
            ZetSNPrintf(text + used, size - used, i + 1 < n ? "%dx%d@%.2f/%s, " : "%dx%d@%.2f/%s", (int)c->width,
                        (int)c->height, 1e9 / (double)c->frameInterval, ZetMediaFormatGetString(&c->format, fourCc));
        // A text cut at the end of the buffer stays cut: the next one starts there.
        used = written < 0 ? used : std::min<ZetSizeT>(size - 1, used + (ZetSizeT)written);
    }
    ZET_LOG_INFO(gVideoCapturerCategory, "Video Capturer %s (%s) Capbilities: %s", Text(&capturer->name),
                 Text(&capturer->id), text);
    ZetAllocatorDeallocate(capturer->allocator, text, size);
}

// Calls the callback outside callbackLock, so it may itself register callbacks or stop the
// capturer. It must not destruct the capturer: ZetVideoCapturerDestruct waits for the flag that is
// cleared only after the callback returns.
void Notify(ZetVideoCapturer *capturer, bool suspended) {
    ZetVideoCapturerNoticeCallback callback;
    void *userData;
    std::atomic<uint8_t> &flag = suspended ? capturer->inSuspendedCallback : capturer->inUnsuspendedCallback;
    {
        ZetMutexGuard guard(&capturer->callbackLock);
        ZET_LOG_INFO(gVideoCapturerCategory,
                     suspended ? "Video Capturer %s (%s) has been suspended"
                               : "Video Capturer %s (%s) has been unsuspended",
                     Text(&capturer->name), Text(&capturer->id));
        callback = suspended ? capturer->suspendedCallback : capturer->unsuspendedCallback;
        userData = suspended ? capturer->suspendedUserData : capturer->unsuspendedUserData;
        // Set in the same locked section that read the pointer. A destructor that clears the
        // pointers therefore either comes first, and nothing is called, or finds the flag set and
        // waits.
        if (callback != nullptr)
            flag = 1;
    }
    if (callback == nullptr)
        return;
    callback(capturer, userData);
    ZetMutexGuard guard(&capturer->callbackLock);
    flag = 0;
}

} // namespace

ZetLogCategory ZetVideoCapturerLogCategory(void) { return gVideoCapturerCategory; }

ZetBool ZetVideoCapturerModuleInitialize(void) {
    // Calls nest: only the first registers the category, and only the matching last uninitialize
    // resets it.
    if (gModuleCount++ == 0)
        gVideoCapturerCategory = ZetLogRegisterCategory("ZetVideoCapturer", "Video Capturer");
    return ZET_TRUE;
}

void ZetVideoCapturerModuleUninitialize(void) {
    // The test for a positive count makes a surplus call harmless to the counter.
    if (gModuleCount > 0 && --gModuleCount == 0)
        gVideoCapturerCategory = ZET_LOG_CATEGORY_INVALID;
}

ZetVideoCapturerCapability *ZetVideoCapturerCapabilityConstruct(ZetVideoCapturerCapability *capability,
                                                                const ZetMediaFormat *format, uint32_t width,
                                                                uint32_t height, int64_t frameInterval) {
    ZetMediaFormatConstructCopy(&capability->format, format);
    capability->width = width;
    capability->height = height;
    // Other code divides by the interval to get a frame rate, so 0 must not be stored; it stands
    // for the default.
    capability->frameInterval = frameInterval == 0 ? ZET_VIDEO_CAPTURER_DEFAULT_INTERVAL : frameInterval;
    return capability;
}

ZetVideoCapturerCapability *ZetVideoCapturerCapabilityConstructCopy(ZetVideoCapturerCapability *capability,
                                                                    const ZetVideoCapturerCapability *source) {
    *capability = *source;
    return capability;
}

ZetVideoCapturerCapability *ZetVideoCapturerCapabilityAssign(ZetVideoCapturerCapability *capability,
                                                             const ZetVideoCapturerCapability *source) {
    *capability = *source;
    return capability;
}

void ZetVideoCapturerCapabilitySwap(ZetVideoCapturerCapability *a, ZetVideoCapturerCapability *b) { std::swap(*a, *b); }

void ZetVideoCapturerCapabilityDestruct(ZetVideoCapturerCapability *) {}

ZetBool ZetVideoCapturerCapabilityEqual(const ZetVideoCapturerCapability *a, const ZetVideoCapturerCapability *b) {
    return ZetMediaFormatEqual(&a->format, &b->format) && a->width == b->width && a->height == b->height &&
                   a->frameInterval == b->frameInterval
               ? ZET_TRUE
               : ZET_FALSE;
}

// Sorts by height, then width, then the longer interval first, then format. At 640 by 480,
// 33333333 (30 a second) comes before 16666667 (60 a second), so a sorted list begins with the
// smallest, slowest mode. Sizes compare as signed numbers.
ZetBool ZetVideoCapturerCapabilityLess(const ZetVideoCapturerCapability *a, const ZetVideoCapturerCapability *b) {
    if ((int32_t)a->height != (int32_t)b->height)
        return (int32_t)a->height < (int32_t)b->height ? ZET_TRUE : ZET_FALSE;
    if ((int32_t)a->width != (int32_t)b->width)
        return (int32_t)a->width < (int32_t)b->width ? ZET_TRUE : ZET_FALSE;
    if (a->frameInterval != b->frameInterval)
        return a->frameInterval > b->frameInterval ? ZET_TRUE : ZET_FALSE;
    return ZetMediaFormatLess(&a->format, &b->format);
}

const ZetMediaFormat *ZetVideoCapturerCapabilityGetFormat(const ZetVideoCapturerCapability *capability) {
    return &capability->format;
}
uint32_t ZetVideoCapturerCapabilityGetWidth(const ZetVideoCapturerCapability *capability) { return capability->width; }
uint32_t ZetVideoCapturerCapabilityGetHeight(const ZetVideoCapturerCapability *capability) {
    return capability->height;
}
int64_t ZetVideoCapturerCapabilityGetFrameInterval(const ZetVideoCapturerCapability *capability) {
    return capability->frameInterval;
}

ZetVideoCapturer *ZetVideoCapturerConstruct(ZetVideoCapturer *capturer, const ZetString *name, const ZetString *id,
                                            const ZetString *description, ZetAllocator *allocator) {
    return ZetVideoCapturerConstructWithImplementation(capturer, name, id, description, nullptr, 0, allocator);
}

// Builds in the order locks, strings, capability list, back-end, and undoes what was built when a
// step fails, so a null result leaves nothing to destruct. The back-end starts with an empty list;
// what it adds is sorted and freed of duplicates afterwards.
ZetVideoCapturer *ZetVideoCapturerConstructWithImplementation(ZetVideoCapturer *capturer, const ZetString *name,
                                                              const ZetString *id, const ZetString *description,
                                                              void *implementationArgument, int32_t,
                                                              ZetAllocator *allocator) {
    // The caller's storage may be raw memory, so the atomics are constructed in place, not
    // assigned.
    new (&capturer->state) std::atomic<int32_t>(ZET_VIDEO_CAPTURER_STOPPED);
    new (&capturer->inFrameCallback) std::atomic<uint8_t>(0);
    new (&capturer->inSuspendedCallback) std::atomic<uint8_t>(0);
    new (&capturer->inUnsuspendedCallback) std::atomic<uint8_t>(0);
    capturer->platformStarted = ZET_FALSE;
    capturer->allocator = allocator;
    capturer->frameCallback = nullptr;
    capturer->userData = nullptr;
    capturer->suspendedCallback = capturer->unsuspendedCallback = nullptr;
    capturer->suspendedUserData = capturer->unsuspendedUserData = nullptr;
    capturer->platformState = nullptr;
    if (ZetMutexConstruct(&capturer->stateLock) == nullptr)
        return nullptr;
    if (ZetMutexConstruct(&capturer->callbackLock) == nullptr) {
        ZetMutexDestruct(&capturer->stateLock);
        return nullptr;
    }
    int built = 0; // strings built, for the unwinding
    // ++built is never 0 here, so it only counts and does not stop the chain. If copying id fails,
    // built is 1 and the unwinding destructs name alone.
    if (ZetStringConstructCopy(&capturer->name, name) != nullptr && ++built &&
        ZetStringConstructCopy(&capturer->id, id) != nullptr && ++built &&
        ZetStringConstructCopy(&capturer->description, description) != nullptr && ++built) {
        ZetVector_ZetVideoCapturerCapabilityConstructDefault(&capturer->capabilities, allocator);
        if (ZetVideoCapturerConstruct_(capturer, implementationArgument) != nullptr) {
            SortAndRemoveDuplicates(&capturer->capabilities);
            // The configuration is valid even before the first start: without modes a 1 by 1
            // placeholder, otherwise the first of the sorted list.
            if (ZetVector_ZetVideoCapturerCapabilityEmpty(&capturer->capabilities)) {
                ZetMediaFormat none;
                ZetVideoCapturerCapabilityConstruct(&capturer->configuration,
                                                    ZetMediaFormatConstructFromString(&none, "NULL"), 1, 1,
                                                    ZET_TIME_INFINITE);
            } else {
                capturer->configuration = *ZetVector_ZetVideoCapturerCapabilityBegin(&capturer->capabilities);
            }
            LogCapabilities(capturer);
            return capturer;
        }
        // The back-end's own construction failed, so ZetVideoCapturerDestruct_ is not called for
        // it.
        ZetVector_ZetVideoCapturerCapabilityDestruct(&capturer->capabilities);
    }
    if (built >= 3)
        ZetStringDestruct(&capturer->description);
    if (built >= 2)
        ZetStringDestruct(&capturer->id);
    if (built >= 1)
        ZetStringDestruct(&capturer->name);
    ZetMutexDestruct(&capturer->callbackLock);
    ZetMutexDestruct(&capturer->stateLock);
    return nullptr;
}

// The order matters: stop the frames, take away the notice callbacks, wait for those still
// running, and only then tear down the back-end and the members they use. The locks go last.
void ZetVideoCapturerDestruct(ZetVideoCapturer *capturer) {
    ZetVideoCapturerStop(capturer);
    {
        ZetMutexGuard guard(&capturer->callbackLock);
        capturer->suspendedCallback = capturer->unsuspendedCallback = nullptr;
    }
    // Notify runs callbacks without the lock, so clearing the pointers does not end a call already
    // under way; its flag has to be waited for.
    while (capturer->inSuspendedCallback || capturer->inUnsuspendedCallback)
        ZetThreadSleep(20000000);
    ZetVideoCapturerDestruct_(capturer);
    ZetVector_ZetVideoCapturerCapabilityDestruct(&capturer->capabilities);
    ZetStringDestruct(&capturer->description);
    ZetStringDestruct(&capturer->id);
    ZetStringDestruct(&capturer->name);
    ZetMutexDestruct(&capturer->callbackLock);
    ZetMutexDestruct(&capturer->stateLock);
}

// On a capturer that is already started this returns ZET_TRUE and ignores the new mode, callback
// and user data; stop it first to change them.
ZetBool ZetVideoCapturerStart(ZetVideoCapturer *capturer, uint32_t width, uint32_t height, const ZetMediaFormat *format,
                              int64_t frameInterval, ZetVideoCapturerFrameCallback frameCallback, void *userData) {
    // ZetVideoCapturerStop gives up stateLock while the back-end stops, so the lock alone would
    // not keep a start out of that phase.
    while (capturer->state == ZET_VIDEO_CAPTURER_STOPPING)
        ZetThreadSleep(500000000);
    ZetMutexGuard guard(&capturer->stateLock);
    if (capturer->state == ZET_VIDEO_CAPTURER_STARTED)
        return ZET_TRUE;
    // A null format means that of the first capability; width, height and interval still come from
    // the arguments. Without capabilities there is nothing to choose from and the start fails.
    if (format == nullptr) {
        if (ZetVector_ZetVideoCapturerCapabilityEmpty(&capturer->capabilities))
            return ZET_FALSE;
        format = &ZetVector_ZetVideoCapturerCapabilityBegin(&capturer->capabilities)->format;
    }
    ZetVideoCapturerCapability requested;
    ZetVideoCapturerCapabilityConstruct(&requested, format, width, height, frameInterval);
    // Stored before the back-end starts, because incoming frames are measured against it in
    // ZetVideoCapturerProcessFrame.
    capturer->configuration = requested;
    char fourCc[5];
    // The logged rate is an integer division: an interval of 33333333 shows fps=30, one of
    // 33366667 shows fps=29.
    ZET_LOG_INFO(gVideoCapturerCategory,
                 "Video capturer %s (%s) started with configuration: {format=%s, fps=%u, interval=%lld, width=%u, "
                 "height=%u}",
                 Text(&capturer->name), Text(&capturer->id), ZetMediaFormatGetString(&requested.format, fourCc),
                 (unsigned)(1000000000 / requested.frameInterval), (long long)requested.frameInterval, requested.width,
                 requested.height);
    {
        // The callback is in place before the back-end starts, since ZetVideoCapturerDeliverFrame
        // discards frames that arrive without one.
        ZetMutexGuard callbackGuard(&capturer->callbackLock);
        capturer->frameCallback = frameCallback;
        capturer->userData = userData;
    }
    // stateLock is still held, so a capture thread entering ZetVideoCapturerProcessFrame blocks
    // until this function returns. The back-end's start must therefore not wait for a frame to go
    // through there.
    if (!ZetVideoCapturerStart_(capturer)) {
        ZetMutexGuard callbackGuard(&capturer->callbackLock);
        capturer->frameCallback = nullptr;
        return ZET_FALSE;
    }
    capturer->platformStarted = ZET_TRUE;
    capturer->state = ZET_VIDEO_CAPTURER_STARTED;
    return ZET_TRUE;
}

void ZetVideoCapturerStop(ZetVideoCapturer *capturer) {
    {
        // This lock is held during frame callbacks, so taking it waits for one running on another
        // thread; afterwards no frame reaches the old callback, even while the back-end is still
        // winding down.
        ZetMutexGuard callbackGuard(&capturer->callbackLock);
        capturer->frameCallback = nullptr;
    }
    ZetMutexGuard guard(&capturer->stateLock);
    // A second stop returns at once, also while the first is still busy in the back-end.
    if (capturer->state == ZET_VIDEO_CAPTURER_STOPPING || capturer->state == ZET_VIDEO_CAPTURER_STOPPED)
        return;
    bool started = capturer->platformStarted;
    if (started)
        ZET_LOG_INFO(gVideoCapturerCategory, "Video capturer %s (%s) stopped", Text(&capturer->name),
                     Text(&capturer->id));
    capturer->platformStarted = ZET_FALSE;
    capturer->state = ZET_VIDEO_CAPTURER_STOPPING;
    {
        // A capture thread may be waiting for stateLock in ZetVideoCapturerProcessFrame. If the
        // lock were kept, a back-end that waits for that thread to finish would hang. Meanwhile
        // STOPPING holds off new starts.
        ZetMutexUnlockedScope unlocked(guard);
        if (started)
            ZetVideoCapturerStop_(capturer);
    }
    capturer->state = ZET_VIDEO_CAPTURER_STOPPED;
}

// These three return pointers into the capturer, good only until it is destructed.
const ZetString *ZetVideoCapturerGetName(const ZetVideoCapturer *capturer) { return &capturer->name; }
const ZetString *ZetVideoCapturerGetId(const ZetVideoCapturer *capturer) { return &capturer->id; }
const ZetString *ZetVideoCapturerGetDescription(const ZetVideoCapturer *capturer) { return &capturer->description; }

// Copies the list into the caller's vector under the lock; ZET_FALSE means the copy failed.
ZetBool ZetVideoCapturerGetCapabilities(ZetVideoCapturer *capturer, ZetVector_ZetVideoCapturerCapability *out) {
    ZetMutexGuard guard(&capturer->stateLock);
    return ZetVector_ZetVideoCapturerCapabilityAssign(out, &capturer->capabilities) != nullptr ? ZET_TRUE : ZET_FALSE;
}

// Returns a copy, so the caller holds no lock and sees format, size and interval from the same
// start.
ZetVideoCapturerCapability ZetVideoCapturerGetConfiguration(ZetVideoCapturer *capturer) {
    ZetMutexGuard guard(&capturer->stateLock);
    return capturer->configuration;
}

// User data and the notice callbacks are read by the delivery paths under
// callbackLock alone; taking only that lock here keeps a frame callback that
// reads the configuration (callbackLock, then stateLock) from crossing a writer.
void ZetVideoCapturerSetUserData(ZetVideoCapturer *capturer, void *userData) {
    ZetMutexGuard guard(&capturer->callbackLock);
    capturer->userData = userData;
}

void *ZetVideoCapturerGetUserData(ZetVideoCapturer *capturer) {
    ZetMutexGuard guard(&capturer->callbackLock);
    return capturer->userData;
}

ZetBool ZetVideoCapturerIsVirtualDevice(const ZetVideoCapturer *) { return ZET_FALSE; }

ZetBool ZetVideoCapturerHasPropertyPage(ZetVideoCapturer *) { return ZET_FALSE; }

ZetBool ZetVideoCapturerShowPropertyPage(ZetVideoCapturer *) { return ZET_FALSE; }

// There is one slot per notice, so a new callback replaces the earlier one and null turns the
// notice off. A call already begun in Notify can still reach the old callback after this returns,
// so its user data must outlive that.
ZetBool ZetVideoCapturerRegisterSuspendedCallback(ZetVideoCapturer *capturer, ZetVideoCapturerNoticeCallback callback,
                                                  void *userData) {
    ZetMutexGuard guard(&capturer->callbackLock);
    capturer->suspendedCallback = callback;
    capturer->suspendedUserData = userData;
    return ZET_TRUE;
}

ZetBool ZetVideoCapturerRegisterUnsuspendedCallback(ZetVideoCapturer *capturer, ZetVideoCapturerNoticeCallback callback,
                                                    void *userData) {
    ZetMutexGuard guard(&capturer->callbackLock);
    capturer->unsuspendedCallback = callback;
    capturer->unsuspendedUserData = userData;
    return ZET_TRUE;
}

ZetBool ZetVideoCapturerNotifySuspended(ZetVideoCapturer *capturer) {
    Notify(capturer, true);
    return ZET_TRUE;
}

ZetBool ZetVideoCapturerNotifyUnsuspended(ZetVideoCapturer *capturer) {
    Notify(capturer, false);
    return ZET_TRUE;
}

// Holding the lock across the callback delivers frames one at a time and pairs the callback with
// its own user data. A slow callback therefore holds up ZetVideoCapturerStop and the setters.
// Frames without a callback are dropped and still count as success.
ZetBool ZetVideoCapturerDeliverFrame(ZetVideoCapturer *capturer, const ZetVideoFrame *frame) {
    ZetMutexGuard guard(&capturer->callbackLock);
    if (capturer->frameCallback == nullptr)
        return ZET_TRUE;
    capturer->inFrameCallback = 1;
    capturer->frameCallback(capturer, frame, capturer->userData);
    capturer->inFrameCallback = 0;
    return ZET_TRUE;
}

// Entry for back-ends with raw buffers: checks the length against the current mode, wraps the
// bytes in a frame and delivers it. Dropped frames also return ZET_TRUE, so the back-end cannot
// tell them from delivered ones.
ZetBool ZetVideoCapturerProcessFrame(ZetVideoCapturer *capturer, const void *buffer, uint32_t length,
                                     int64_t captureTime, int64_t wallTime) {
    // Working on a copy means stateLock is free again before delivery takes callbackLock.
    ZetVideoCapturerCapability mode = ZetVideoCapturerGetConfiguration(capturer);
    // A short buffer would be read past its end by whoever converts the frame.
    uint64_t needed = ZetVideoCapturerFormatFrameSize(&mode.format, mode.width, mode.height);
    if (length < needed) {
        // The limit applies only to the message; each short frame is dropped. A longer buffer is
        // accepted and passed on with its full length.
        if (DropWarningDue()) {
            char fourCc[5];
            ZET_LOG_WARNING(gVideoCapturerCategory,
                            "Video Capturer %s (%s) dropped a %s frame of %u bytes: %" PRIu64 " needed",
                            Text(&capturer->name), Text(&capturer->id), ZetMediaFormatGetString(&mode.format, fourCc),
                            length, needed);
        }
        return ZET_TRUE;
    }
    ZetVideoFrame frame;
    if (ZetVideoFrameConstructFromBuffer(&frame, buffer, length, &mode.format, (int32_t)mode.width,
                                         (int32_t)mode.height, 1, 1, captureTime, wallTime,
                                         capturer->allocator) == nullptr)
        return ZET_TRUE;
    ZetVideoCapturerDeliverFrame(capturer, &frame);
    // The frame ends with this call, so a callback that needs the picture later has to take its
    // own copy before returning.
    ZetVideoFrameDestruct(&frame);
    return ZET_TRUE;
}
