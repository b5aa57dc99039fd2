// The two device managers, one template over the speaker and microphone
// traits, and the shared detector: a pending mark that notifications set and
// the "ZetAudioCapturerManagerDeviceProcessing" thread takes every 10 ms,
// refreshing the speaker list, then the microphone list. The mark is taken
// before the refresh, so a burst during a refresh costs one more refresh and
// loses nothing. Under the hardware back-end no device is virtual, and a
// change in /dev/snd is refreshed 500 ms and 1.5 s after it, when a card's
// devices have settled.
#include "devices/ZetAudioDeviceManager.h"

#include <sys/inotify.h>
#include <unistd.h>

#include "Os/ZetInit.h"
#include "Os/ZetMemory.h"
#include "Os/ZetUtils.h"
#include "devices/ZetAudioAlsa.h"
#include "devices/ZetAudioBackEnd.h"
#include "devices/ZetAudioDirectSound.h"
#include "devices/ZetAudioFake.h"
#include "devices/ZetAudioPacer.h"

// Builds the three strings in turn and, when one fails, destructs those already built in reverse
// order. A null result therefore leaves nothing for the caller to destruct, while a non-null one
// must be paired with ZetAudioDeviceInfoDestruct.
ZetAudioDeviceInfo *ZetAudioDeviceInfoConstruct(ZetAudioDeviceInfo *info, const char *name, const char *manufacturer,
                                                const char *id, ZetAllocator *allocator) {
    if (ZetStringConstructCStr(&info->name, name, allocator) == nullptr)
        return nullptr;
    if (ZetStringConstructCStr(&info->manufacturer, manufacturer, allocator) == nullptr) {
        ZetStringDestruct(&info->name);
        return nullptr;
    }
    if (ZetStringConstructCStr(&info->id, id, allocator) == nullptr) {
        ZetStringDestruct(&info->manufacturer);
        ZetStringDestruct(&info->name);
        return nullptr;
    }
    return info;
}

// Goes through the C strings of the source and takes its name's allocator for all three strings,
// so the copy lives in the same allocator as the source. It fails in the same way as
// ZetAudioDeviceInfoConstruct.
ZetAudioDeviceInfo *ZetAudioDeviceInfoConstructCopy(ZetAudioDeviceInfo *info, const ZetAudioDeviceInfo *source) {
    return ZetAudioDeviceInfoConstruct(info, ZetStringCStr(&source->name), ZetStringCStr(&source->manufacturer),
                                       ZetStringCStr(&source->id), source->name.allocator);
}

// Stops at the first string that fails. After a null result info may hold a mix of new and old
// fields, but it is still constructed and must still be destructed.
ZetAudioDeviceInfo *ZetAudioDeviceInfoAssign(ZetAudioDeviceInfo *info, const ZetAudioDeviceInfo *source) {
    if (ZetStringAssign(&info->name, &source->name) == nullptr ||
        ZetStringAssign(&info->manufacturer, &source->manufacturer) == nullptr ||
        ZetStringAssign(&info->id, &source->id) == nullptr)
        return nullptr;
    return info;
}

void ZetAudioDeviceInfoDestruct(ZetAudioDeviceInfo *info) {
    ZetStringDestruct(&info->id);
    ZetStringDestruct(&info->manufacturer);
    ZetStringDestruct(&info->name);
}

ZetBool ZetAudioDeviceInfoEqual(const ZetAudioDeviceInfo *a, const ZetAudioDeviceInfo *b) {
    return ZetStringEqual(&a->id, &b->id) && ZetStringEqual(&a->name, &b->name) &&
           ZetStringEqual(&a->manufacturer, &b->manufacturer);
}

// Compares id first, then name, then manufacturer, moving on only when the earlier field ties. Id
// "a" with name "z" sorts before id "b" with name "a". It uses the same three fields as
// ZetAudioDeviceInfoEqual, so equal entries are never less than one another.
ZetBool ZetAudioDeviceInfoLess(const ZetAudioDeviceInfo *a, const ZetAudioDeviceInfo *b) {
    int order = ZetStringCompare(&a->id, &b->id);
    if (order == 0)
        order = ZetStringCompare(&a->name, &b->name);
    if (order == 0)
        order = ZetStringCompare(&a->manufacturer, &b->manufacturer);
    return order < 0;
}

namespace {

// These three are in nanoseconds: 10 ms, 500 ms and 1.5 s. Both settle times count from the
// hardware change itself, so the second refresh comes one second after the first, not 1.5 s after
// it.
constexpr ZetTime kDetectorPeriod = 10000000;
constexpr ZetTime kFirstSettle = 500000000;
constexpr ZetTime kSecondSettle = 1500000000;

// What differs between the speaker and the microphone managers.
struct PlaybackTraits {
    using Device = ZetAudioPlaybackDevice;
    using Handle = ZetAudioPlaybackManager;
    static constexpr ZetBool kRender = ZET_TRUE;
    static constexpr const char *kManager = "Audio Playback Manager";
    static constexpr const char *kRemoved = "Audio Playback Device removed: %s (%s)";
    static constexpr const char *kVirtualRemoved = "Virtual Audio Playback Device removed: %s (physical id %s)";
    static constexpr const char *kNotVirtual = "Audio Playback Device at position 0 is not virtual: %s (%s)";
    static constexpr const char *kAdded = "Audio Playback Device added: %s (%s)";
    static constexpr const char *kUnable = "Unable to add Audio Playback Device: %s (%s)";
    static constexpr const char *kNoFirst = "Failed to get Audio Playback device at position 0";
    static Device *Construct(Device *d, const char *name, const char *id, const char *manufacturer, ZetBool isVirtual,
                             ZetAllocator *allocator) {
        return ZetAudioPlaybackDeviceConstruct(d, name, id, manufacturer, nullptr, isVirtual, allocator);
    }
    static void Destruct(Device *d) {
        // Streams still attached are removed while the device is whole; this matters because a
        // device can be freed by the last Stop or by module tear-down while an application still
        // has streams on it.
        ZetAudioPlaybackDeviceRemoveAllStreams(d);
        ZetAudioPlaybackDeviceDestruct(d);
    }
    static ZetString *Name(Device *d) { return &d->name; }
    static ZetString *Id(Device *d) { return &d->id; }
    static ZetString *PhysicalId(Device *d) { return &d->physicalId; }
    static ZetBool IsVirtual(Device *d) { return d->isVirtual; }
    static ZetBool Switch(Device *d, Device *target) { return ZetAudioPlaybackDeviceSwitchVirtualDevice(d, target); }
};

struct CapturerTraits {
    using Device = ZetAudioCapturer;
    using Handle = ZetAudioCapturerManager;
    static constexpr ZetBool kRender = ZET_FALSE;
    static constexpr const char *kManager = "Audio Capturer Manager";
    static constexpr const char *kRemoved = "Audio Capturer Device removed: %s (%s)";
    static constexpr const char *kVirtualRemoved = "Virtual Audio Capturer removed: %s (physical id %s)";
    static constexpr const char *kNotVirtual = "Audio Capturer at position 0 is not virtual: %s (%s)";
    static constexpr const char *kAdded = "Audio Capturer Device added: %s (%s)";
    static constexpr const char *kUnable = "Unable to add Audio Capturer Device: %s (%s)";
    static constexpr const char *kNoFirst = "Failed to get Audio Capturer at position 0";
    static Device *Construct(Device *d, const char *name, const char *id, const char *manufacturer, ZetBool isVirtual,
                             ZetAllocator *allocator) {
        // The back-ends here have no operating-system processing to offer.
        return ZetAudioCapturerConstruct(d, name, id, manufacturer, nullptr, isVirtual, ZET_FALSE, allocator);
    }
    static void Destruct(Device *d) { ZetAudioCapturerDestruct(d); }
    static ZetString *Name(Device *d) { return &d->name; }
    static ZetString *Id(Device *d) { return &d->id; }
    static ZetString *PhysicalId(Device *d) { return &d->physicalId; }
    static ZetBool IsVirtual(Device *d) { return d->isVirtual; }
    static ZetBool Switch(Device *d, Device *target) { return ZetAudioCapturerSwitchVirtualDevice(d, target); }
};

// The detector both managers share; counted by the managers that have handles.
struct Detector {
    ZetAudioPacer pacer;
    // 1 while a notification waits. Notify sets it and DetectorPeriod swaps it back to 0, so any
    // number of notifications between two periods count as one.
    uint32_t pending; // atomic
    uint32_t refreshes; // atomic
    uint32_t users;     // managers with handles, under the detector's lock
    int watch;          // inotify on /dev/snd, else -1; read by the detector thread only
    ZetTime changedAt;  // atomic: monotonic time of the latest hardware change, 0 when none waits
    // Compared with changedAt to notice that a newer change has arrived, which sets settled back
    // to 0.
    ZetTime settling;   // detector thread only: the change whose refreshes run
    int settled;        // detector thread only: refreshes made for it
    ZetMutex lock;
};
Detector gDetector;

template <class T> struct Internal {
    using Device = typename T::Device;
    using Handle = typename T::Handle;
    // Guards handles, devices and retired. It is held through a whole refresh and while the
    // handles' callbacks run, so a slow callback delays every query on the same manager.
    ZetMutex listLock;
    // Makes a whole Start or Stop one step against the others. It is taken before listLock, and
    // the detector thread never takes it, so Stop can hold it while that thread is being stopped.
    ZetMutex startStopLock;
    ZetAllocator *allocator;
    // Started handles in order of starting. Start and Stop change this list with both locks held,
    // so holding either one is enough to read it.
    ZetVector_ZetVoidPtr handles;
    ZetVector_ZetVoidPtr devices; // the virtual device, when present, first
    // Removed devices, freed when the last handle stops: a handle's user may be
    // reading one it looked up on another thread just before the removal.
    ZetVector_ZetVoidPtr retired;
    ZetLogCategory category;
    // Set once both locks and the vectors exist. The detector serves both managers, and this is
    // how it skips one whose module is not up.
    ZetBool constructed;
};

Internal<PlaybackTraits> gPlayback;
Internal<CapturerTraits> gCapturer;
int32_t gPlaybackCounter = 0;
int32_t gCapturerCounter = 0;

// Asked wherever a virtual device would be created, removed, switched or looked up. While it is
// false, each listed device is a real one and index 0 has no special meaning.
bool VirtualSupported() { return ZetCoreAudioIsSupported() != ZET_FALSE; }

// Does no bounds check: callers hold listLock and have compared the index with the size.
template <class T> typename T::Device *DeviceAt(Internal<T> *m, size_t index) {
    return static_cast<typename T::Device *>(m->devices.begin[index]);
}

// Runs with listLock held, on the thread that refreshes. A callback must not start or stop a
// handle of the same manager: that would change the vector walked here and would take
// startStopLock after listLock, the reverse of the order in Start and Stop.
template <class T> void Report(Internal<T> *m, uint32_t event, typename T::Device *device) {
    for (void **h = m->handles.begin; h != m->handles.end; ++h) {
        auto *handle = static_cast<typename T::Handle *>(*h);
        if (handle->callback != nullptr)
            handle->callback(handle, event, device, handle->userData);
    }
}

template <class T> void Free(Internal<T> *m, typename T::Device *device) {
    T::Destruct(device);
    ZetAllocatorDeallocate(m->allocator, device, sizeof(typename T::Device));
}

// Takes a device out of the list and tells every handle; it stays allocated.
template <class T> void Retire(Internal<T> *m, size_t index) {
    typename T::Device *device = DeviceAt(m, index);
    // Erased before the report, so a handle told of the removal no longer finds the device in the
    // list.
    ZetVector_ZetVoidPtrErase(&m->devices, m->devices.begin + index);
    Report(m, ZET_AUDIO_DEVICE_REMOVED, device);
    void *pointer = device;
    // The retired list takes over ownership here. If it cannot grow, nothing else would own the
    // device, so it is freed at once instead of being leaked.
    if (!ZetVector_ZetVoidPtrPushBack(&m->retired, &pointer))
        Free(m, device);
}

// Every listed and retired device, with no reports.
template <class T> void FreeAll(Internal<T> *m) {
    for (ZetVector_ZetVoidPtr *list : {&m->devices, &m->retired}) {
        for (void **d = list->begin; d != list->end; ++d)
            Free(m, static_cast<typename T::Device *>(*d));
        ZetVector_ZetVoidPtrClear(list);
    }
}

// Appends at the end of the list, so the virtual device has to be made while the list is empty to
// stand at index 0. Each failure undoes the steps before it and returns null with the list
// unchanged. Reporting the new device is left to the caller.
template <class T> typename T::Device *Make(Internal<T> *m, const char *name, const char *id,
                                            const char *manufacturer, ZetBool isVirtual) {
    void *memory = ZetAllocatorAllocate(m->allocator, sizeof(typename T::Device));
    if (memory == nullptr)
        return nullptr;
    auto *device = static_cast<typename T::Device *>(memory);
    if (T::Construct(device, name, id, manufacturer, isVirtual, m->allocator) == nullptr) {
        ZetAllocatorDeallocate(m->allocator, memory, sizeof(typename T::Device));
        return nullptr;
    }
    void *pointer = device;
    if (!ZetVector_ZetVoidPtrPushBack(&m->devices, &pointer)) {
        Free(m, device);
        return nullptr;
    }
    return device;
}

template <class T> ZetBool GetDeviceList(ZetVector_ZetAudioDeviceInfo *list) {
    // The functions named after Core Audio answer for the ALSA back-end and those named after
    // DirectSound for the hardware back-end. DefaultDevice makes the same mapping, and the two
    // must agree, or the default id would not match any listed id.
    switch (ZetAudioBackEndGet()) {
    case ZET_AUDIO_BACK_END_FAKE:
        return ZetAudioFakeGetDevices(T::kRender, list);
    case ZET_AUDIO_BACK_END_ALSA:
        return ZetAudioDeviceManagerCoreAudioGetDevices(T::kRender, list);
    case ZET_AUDIO_BACK_END_HARDWARE:
        return ZetAudioDeviceManagerDirectSoundGetDevices(T::kRender, list);
    }
    return ZET_FALSE;
}

// The first non-virtual device with the back-end's default id.
template <class T> typename T::Device *DefaultDevice(Internal<T> *m) {
    // The caller holds listLock. The back-end is asked anew on each call, so its answer can be
    // newer than the list. A default device that no refresh has added yet gives null without the
    // error below, which is logged only when the back-end has no answer.
    ZetString id;
    ZetStringConstructDefault(&id, m->allocator);
    typename T::Device *found = nullptr;
    const ZetAudioBackEnd backEnd = ZetAudioBackEndGet();
    const ZetBool known = backEnd == ZET_AUDIO_BACK_END_FAKE   ? ZetAudioFakeGetDefaultDeviceId(T::kRender, &id)
                          : backEnd == ZET_AUDIO_BACK_END_ALSA ? ZetAudioDeviceManagerCoreAudioGetDefaultDeviceId(
                                                                     T::kRender, &id)
                                                               : ZetAudioDeviceManagerDirectSoundGetDefaultDeviceId(
                                                                     T::kRender, &id);
    if (!known) {
        ZET_LOG_ERROR(m->category, "Failed to get default device id");
    } else {
        for (size_t i = 0; i < ZetVector_ZetVoidPtrSize(&m->devices) && found == nullptr; ++i) {
            // Virtual devices are passed over because the virtual one has the fixed id "0", which
            // must not be mistaken for a real device with that id.
            if (!T::IsVirtual(DeviceAt(m, i)) && ZetStringEqual(T::Id(DeviceAt(m, i)), &id))
                found = DeviceAt(m, i);
        }
    }
    ZetStringDestruct(&id);
    return found;
}

template <class T> bool Listed(const ZetVector_ZetAudioDeviceInfo *list, const ZetString *id) {
    for (const ZetAudioDeviceInfo *e = list->begin; e != list->end; ++e) {
        if (ZetStringEqual(&e->id, id))
            return true;
    }
    return false;
}

// Matches by id alone, so a device that comes back with the same id but another name keeps its
// existing object. The virtual device is skipped in the loop since the back-end never has to list
// it; its removal is decided afterwards.
template <class T> void RemoveDevices(Internal<T> *m, const ZetVector_ZetAudioDeviceInfo *list) {
    for (size_t i = 0; i < ZetVector_ZetVoidPtrSize(&m->devices);) {
        typename T::Device *d = DeviceAt(m, i);
        if (T::IsVirtual(d) || Listed<T>(list, T::Id(d))) {
            ++i;
            continue;
        }
        ZET_LOG_INFO(m->category, T::kRemoved, ZetStringCStr(T::Name(d)), ZetStringCStr(T::Id(d)));
        // The index stays put because the erase moves the next device into this place. With
        // virtual, A, B listed and only B still present, A goes at index 1, B moves to index 1 and
        // is looked at next.
        Retire(m, i);
    }
    // One device left under virtual support normally means that the virtual one has lost its last
    // real device, so it goes too. AddDevices makes a new one when a real device returns.
    if (VirtualSupported() && ZetVector_ZetVoidPtrSize(&m->devices) == 1) {
        typename T::Device *d = DeviceAt(m, 0);
        if (T::IsVirtual(d)) {
            ZET_LOG_INFO(m->category, T::kVirtualRemoved, ZetStringCStr(T::Name(d)), ZetStringCStr(T::PhysicalId(d)));
            Retire(m, 0);
        } else {
            ZET_LOG_WARNING(m->category, T::kNotVirtual, ZetStringCStr(T::Name(d)), ZetStringCStr(T::Id(d)));
        }
    }
}

template <class T> bool Present(Internal<T> *m, const ZetString *id) {
    for (size_t i = 0; i < ZetVector_ZetVoidPtrSize(&m->devices); ++i) {
        if (!T::IsVirtual(DeviceAt(m, i)) && ZetStringEqual(T::Id(DeviceAt(m, i)), id))
            return true;
    }
    return false;
}

// Runs after RemoveDevices. Present also sees the devices added earlier in this loop, so an id
// that occurs twice in the list is added once.
template <class T> void AddDevices(Internal<T> *m, const ZetVector_ZetAudioDeviceInfo *list) {
    for (const ZetAudioDeviceInfo *e = list->begin; e != list->end; ++e) {
        if (Present(m, &e->id))
            continue;
        const char *name = ZetStringCStr(&e->name), *id = ZetStringCStr(&e->id);
        // An empty list is the one moment when the virtual device can take index 0. For a first
        // list of A and B the result is virtual, A, B, reported in that order; B finds the list
        // filled and skips this step.
        if (VirtualSupported() && ZetVector_ZetVoidPtrSize(&m->devices) == 0) {
            typename T::Device *v = Make(m, "Same as system", "0", "Default OS device", ZET_TRUE);
            if (v != nullptr) {
                Report(m, ZET_AUDIO_DEVICE_ADDED, v);
                ZET_LOG_INFO(m->category, T::kAdded, name, id);
            } else {
                ZET_LOG_WARNING(m->category, T::kUnable, name, id);
            }
        }
        typename T::Device *d = Make(m, name, id, ZetStringCStr(&e->manufacturer), ZET_FALSE);
        if (d != nullptr) {
            Report(m, ZET_AUDIO_DEVICE_ADDED, d);
            ZET_LOG_INFO(m->category, T::kAdded, name, id);
        } else {
            ZET_LOG_WARNING(m->category, T::kUnable, name, id);
        }
    }
}

// Comes last in a refresh: the new default must already be listed for DefaultDevice to find it.
// Handles hear of a switch only when the default really moved and the device accepted it. After a
// failed switch the physical id still differs, unless the device changed it, so the next refresh
// tries again.
template <class T> void UpdateVirtualDevice(Internal<T> *m) {
    if (!VirtualSupported() || ZetVector_ZetVoidPtrSize(&m->devices) == 0)
        return;
    typename T::Device *v = DeviceAt(m, 0);
    if (v == nullptr) {
        ZET_LOG_ERROR(m->category, "%s", T::kNoFirst);
        return;
    }
    if (!T::IsVirtual(v)) {
        ZET_LOG_WARNING(m->category, T::kNotVirtual, ZetStringCStr(T::Name(v)), ZetStringCStr(T::Id(v)));
        return;
    }
    typename T::Device *target = DefaultDevice(m);
    if (target == nullptr) {
        ZET_LOG_WARNING(m->category, "Failed to get system default device");
        return;
    }
    // Comparing the physical id, not the virtual device's own fixed id, keeps a refresh with an
    // unchanged default from restarting running sound.
    if (ZetStringEqual(T::PhysicalId(v), T::Id(target)))
        return;
    if (T::Switch(v, target))
        Report(m, ZET_AUDIO_DEVICE_VIRTUAL_SWITCHED, v);
    else
        ZET_LOG_WARNING(m->category, "Failed to switch default device to %s (%s)", ZetStringCStr(T::Name(target)),
                        ZetStringCStr(T::Id(target)));
}

// The detector refreshes only a manager that has handles: devices nobody
// can hear of would wait unreported until the module goes down.
template <class T> void AudioDeviceManagerRefresh(Internal<T> *m, bool fromDetector) {
    // Tested before the lock is touched, because the mutex of a manager whose module is not up
    // does not exist.
    if (!m->constructed)
        return;
    ZetMutexGuard guard(&m->listLock);
    if (fromDetector && ZetVector_ZetVoidPtrSize(&m->handles) == 0)
        return;
    ZetVector_ZetAudioDeviceInfo list;
    ZetVector_ZetAudioDeviceInfoConstructDefault(&list, m->allocator);
    // A failed listing leaves the devices as they are. Treating it as an empty list would remove
    // each device and report it gone.
    if (GetDeviceList<T>(&list)) {
        RemoveDevices(m, &list);
        AddDevices(m, &list);
        UpdateVirtualDevice(m);
    }
    ZetVector_ZetAudioDeviceInfoDestruct(&list);
}

// A card's device nodes coming, going or changing in /dev/snd are a notification.
void ReadWatch() {
    // The events are read only to empty the queue; their content is not looked at, since a refresh
    // compares complete lists anyway. The buffer has to hold at least one event with its file
    // name, or read fails.
    alignas(inotify_event) char events[4096];
    const bool hardware = ZetAudioBackEndGet() == ZET_AUDIO_BACK_END_HARDWARE;
    // The descriptor is non-blocking, so read returns -1 once the queue is empty and the loop ends
    // without holding up the detector's period.
    while (gDetector.watch >= 0 && read(gDetector.watch, events, sizeof events) > 0) {
        // Under the hardware back-end a change starts the two delayed refreshes. Otherwise it sets
        // the pending mark, which DetectorPeriod takes right after this, in the same period.
        if (hardware)
            ZetAudioDeviceManagerDevicesChanged();
        else
            ZetAudioDeviceManagerNotify();
    }
}

// Whether a refresh of the latest hardware change is due; a newer change starts its own two.
bool SettleDue() {
    const ZetTime changed = __atomic_load_n(&gDetector.changedAt, __ATOMIC_ACQUIRE);
    if (changed == 0)
        return false;
    if (changed != gDetector.settling) {
        gDetector.settling = changed;
        gDetector.settled = 0;
    }
    // With a change at 10.0 s, the refreshes fall due at 10.5 s and 11.5 s. If another change
    // comes at 10.8 s, settled returns to 0 and they fall due at 11.3 s and 12.3 s instead; the
    // one at 11.5 s is dropped.
    const ZetTime waited = ZetTimeGetCurrentMonotonicTime() - changed;
    if (waited < (gDetector.settled == 0 ? kFirstSettle : kSecondSettle))
        return false;
    if (++gDetector.settled == 2) {
        ZetTime expected = changed;
        // Clears the change only if it is still the one just served. A change stored meanwhile by
        // another thread makes the exchange fail and stays for the next period.
        __atomic_compare_exchange_n(&gDetector.changedAt, &expected, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    }
    return true;
}

void DetectorPeriod(void *) {
    ReadWatch();
    // Called once and its answer kept, because a true answer also counts as one of the two
    // refreshes. When a mark and a settled change coincide, a single refresh serves both.
    const bool settle = SettleDue();
    if (__atomic_exchange_n(&gDetector.pending, 0u, __ATOMIC_ACQ_REL) == 0 && !settle)
        return;
    AudioDeviceManagerRefresh(&gPlayback, true);
    AudioDeviceManagerRefresh(&gCapturer, true);
    // Counted after both managers are done, so whoever reads a higher count can rely on that
    // refresh being complete. The refresh made inside Start is not counted.
    __atomic_add_fetch(&gDetector.refreshes, 1u, __ATOMIC_RELEASE);
}

ZetBool StartDetector() {
    ZetMutexGuard guard(&gDetector.lock);
    // Called when a manager gets its first handle, so users is at most 2. The second manager finds
    // the thread running and changes nothing else.
    if (gDetector.users++ > 0)
        return ZET_TRUE;
    gDetector.watch = -1;
    // A change left from an earlier run is dropped; Start has just refreshed the list by itself.
    __atomic_store_n(&gDetector.changedAt, 0, __ATOMIC_RELEASE);
    // The fake back-end has no device nodes to watch. Without a watch the detector still runs, and
    // refreshes then come from ZetAudioDeviceManagerNotify and
    // ZetAudioDeviceManagerDevicesChanged.
    if (ZetAudioBackEndGet() != ZET_AUDIO_BACK_END_FAKE) {
        gDetector.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (gDetector.watch >= 0 &&
            inotify_add_watch(gDetector.watch, "/dev/snd", IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVE) < 0) {
            ZET_LOG_WARNING(ZetAudioCommonLogCategory(), "No notifications of sound devices: /dev/snd cannot be watched");
            close(gDetector.watch);
            gDetector.watch = -1;
        }
    }
    // Started last, so that the new thread finds the watch and changedAt already set. On failure
    // the count goes back to 0 and a later Start can try again.
    if (!ZetAudioPacerStart(&gDetector.pacer, "ZetAudioCapturerManagerDeviceProcessing")) {
        if (gDetector.watch >= 0)
            close(gDetector.watch);
        gDetector.watch = -1;
        gDetector.users = 0;
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Stops the thread only when neither manager has a handle left, so that the
// other manager keeps hearing of changes.
void StopDetector() {
    ZetMutexGuard guard(&gDetector.lock);
    // The test for 0 keeps the unsigned count from wrapping when there is nothing to stop.
    if (gDetector.users == 0 || --gDetector.users > 0)
        return;
    guard.Release();
    // The thread is stopped before the descriptor is closed, because ReadWatch reads from it on
    // that thread.
    ZetAudioPacerStop(&gDetector.pacer);
    if (gDetector.watch >= 0)
        close(gDetector.watch);
    gDetector.watch = -1;
}

template <class T> ZetBool InternalConstruct(Internal<T> *m, const char *category, const char *description) {
    m->category = ZetLogRegisterCategory(category, description);
    m->allocator = ZetAllocatorGetDefault();
    if (ZetMutexConstruct(&m->listLock) == nullptr)
        return ZET_FALSE;
    if (ZetMutexConstruct(&m->startStopLock) == nullptr) {
        ZetMutexDestruct(&m->listLock);
        return ZET_FALSE;
    }
    ZetVector_ZetVoidPtrConstructDefault(&m->handles, m->allocator);
    ZetVector_ZetVoidPtrConstructDefault(&m->devices, m->allocator);
    ZetVector_ZetVoidPtrConstructDefault(&m->retired, m->allocator);
    // Set last, so the manager counts as constructed only with its locks and vectors in place;
    // InternalDestruct clears it first for the same reason.
    m->constructed = ZET_TRUE;
    return ZET_TRUE;
}

template <class T> void InternalDestruct(Internal<T> *m) {
    m->constructed = ZET_FALSE;
    FreeAll(m);
    ZetVector_ZetVoidPtrDestruct(&m->retired);
    ZetVector_ZetVoidPtrDestruct(&m->devices);
    ZetVector_ZetVoidPtrDestruct(&m->handles);
    ZetMutexDestruct(&m->startStopLock);
    ZetMutexDestruct(&m->listLock);
}

template <class T> ZetBool Start(Internal<T> *m, typename T::Handle *handle) {
    ZetMutexGuard startStop(&m->startStopLock);
    if (ZetVector_ZetVoidPtrSize(&m->handles) == 0) {
        // Fills the list before the first handle is registered, so these devices are not reported
        // here. The handle learns of them from the replay below, once each, the same way as a
        // second handle that joins a filled list.
        AudioDeviceManagerRefresh(m, false);
        if (!StartDetector())
            return ZET_FALSE;
    }
    // Held from registration to the end of the replay. The detector cannot refresh in between, so
    // the handle neither misses a device nor hears of one twice.
    ZetMutexGuard guard(&m->listLock);
    void *pointer = handle;
    if (!ZetVector_ZetVoidPtrPushBack(&m->handles, &pointer)) {
        if (ZetVector_ZetVoidPtrSize(&m->handles) == 0)
            StopDetector();
        return ZET_FALSE;
    }
    // The query functions find the manager through this field. While it is null, before Start and
    // after Stop, they answer 0 or null without taking a lock.
    handle->internal = m;
    if (handle->callback != nullptr) {
        for (void **d = m->devices.begin; d != m->devices.end; ++d)
            handle->callback(handle, ZET_AUDIO_DEVICE_ADDED, static_cast<typename T::Device *>(*d), handle->userData);
    }
    ZET_LOG_DEBUG(m->category, "%s %lu has been started", T::kManager,
                  (unsigned long)ZetVector_ZetVoidPtrSize(&m->handles));
    return ZET_TRUE;
}

template <class T> void Stop(Internal<T> *m, typename T::Handle *handle) {
    ZetMutexGuard startStop(&m->startStopLock);
    ZetMutexGuard guard(&m->listLock);
    void **at = std::find(m->handles.begin, m->handles.end, static_cast<void *>(handle));
    if (at == m->handles.end)
        return;
    handle->internal = nullptr;
    if (handle->callback != nullptr) {
        // Last to first, the reverse of the order in Start, so the virtual device is reported
        // removed after the real ones. The devices themselves stay listed for the other handles.
        for (size_t i = ZetVector_ZetVoidPtrSize(&m->devices); i-- > 0;)
            handle->callback(handle, ZET_AUDIO_DEVICE_REMOVED, DeviceAt(m, i), handle->userData);
    }
    ZET_LOG_DEBUG(m->category, "%s %lu has been stopped", T::kManager, (unsigned long)(at - m->handles.begin + 1));
    ZetVector_ZetVoidPtrErase(&m->handles, at);
    const bool last = ZetVector_ZetVoidPtrSize(&m->handles) == 0;
    // A refresh on the detector thread may be waiting for listLock, so stopping that thread with
    // the lock held could block for good. startStopLock stays held, which keeps a new Start out
    // until the devices are freed.
    guard.Release();
    if (!last)
        return;
    StopDetector();
    guard.Retake();
    // The detector may still run for the other manager, but it skips a manager without handles, so
    // nothing refills the list. From here on, device pointers obtained through this manager are
    // invalid.
    FreeAll(m);
}

// Counts the virtual device too. A refresh can change the list between this call and a lookup by
// index, so a caller that loops must expect null from the lookup.
template <class T> uint32_t NumDevices(typename T::Handle *handle) {
    auto *m = static_cast<Internal<T> *>(handle->internal);
    if (m == nullptr)
        return 0;
    ZetMutexGuard guard(&m->listLock);
    return (uint32_t)ZetVector_ZetVoidPtrSize(&m->devices);
}

// The pointer stays good after the lock is released: a device removed later is retired, not freed,
// until the last handle stops.
template <class T> typename T::Device *GetAt(typename T::Handle *handle, uint32_t index) {
    auto *m = static_cast<Internal<T> *>(handle->internal);
    if (m == nullptr)
        return nullptr;
    ZetMutexGuard guard(&m->listLock);
    return index < ZetVector_ZetVoidPtrSize(&m->devices) ? DeviceAt(m, index) : nullptr;
}

template <class T> typename T::Device *GetDefault(typename T::Handle *handle) {
    auto *m = static_cast<Internal<T> *>(handle->internal);
    if (m == nullptr)
        return nullptr;
    ZetMutexGuard guard(&m->listLock);
    return DefaultDevice(m);
}

template <class T> typename T::Device *GetVirtual(typename T::Handle *handle) {
    auto *m = static_cast<Internal<T> *>(handle->internal);
    if (m == nullptr || !VirtualSupported())
        return nullptr;
    ZetMutexGuard guard(&m->listLock);
    return ZetVector_ZetVoidPtrSize(&m->devices) > 0 ? DeviceAt(m, 0) : nullptr;
}

// The detector lives while either manager module is up.
int32_t gDetectorModules = 0;

ZetBool DetectorSetUp() {
    if (gDetectorModules++ > 0)
        return ZET_TRUE;
    // Only the first manager module gets this far, so resetting the count to 0 on failure takes
    // nothing from the other one.
    if (ZetMutexConstruct(&gDetector.lock) == nullptr) {
        gDetectorModules = 0;
        return ZET_FALSE;
    }
    gDetector.users = 0;
    gDetector.watch = -1;
    if (!ZetAudioPacerConstruct(&gDetector.pacer, kDetectorPeriod, DetectorPeriod, nullptr)) {
        ZetMutexDestruct(&gDetector.lock);
        gDetectorModules = 0;
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void DetectorTearDown() {
    if (--gDetectorModules > 0)
        return;
    // The pacer is stopped before it is destructed, and the lock goes last. The managers' own
    // StopDetector has normally stopped the thread long before.
    ZetAudioPacerStop(&gDetector.pacer);
    ZetAudioPacerDestruct(&gDetector.pacer);
    ZetMutexDestruct(&gDetector.lock);
}

ZetBool PlaybackSetUp() {
    if (!DetectorSetUp())
        return ZET_FALSE;
    if (!InternalConstruct(&gPlayback, "ZetAudioPlaybackManager", "Audio Playback Manager logging")) {
        DetectorTearDown();
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void PlaybackTearDown() {
    // Devices are freed before the shared detector is let go, and the detector itself goes down
    // only with the second manager module.
    InternalDestruct(&gPlayback);
    DetectorTearDown();
}

ZetBool CapturerSetUp() {
    if (!DetectorSetUp())
        return ZET_FALSE;
    if (!InternalConstruct(&gCapturer, "ZetAudioCapturerManager", "Audio Capturer Manager logging")) {
        DetectorTearDown();
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void CapturerTearDown() {
    InternalDestruct(&gCapturer);
    DetectorTearDown();
}

// The device module stands first because the manager's entry depends on it: its tear-down still
// destructs devices. The capturer table follows the same rule.
const ZetInitTableEntry kPlaybackTable[] = {
    {ZetAudioPlaybackDeviceInitialize, ZetAudioPlaybackDeviceUninitialize},
    {PlaybackSetUp, PlaybackTearDown},
};

const ZetInitTableEntry kCapturerTable[] = {
    {ZetAudioCapturerInitialize, ZetAudioCapturerUninitialize},
    {CapturerSetUp, CapturerTearDown},
};

} // namespace

ZetBool ZetAudioPlaybackManagerInitialize(void) {
    return ZetInitTableInitializeCounted(kPlaybackTable, ZET_COUNTOF(kPlaybackTable), &gPlaybackCounter);
}

void ZetAudioPlaybackManagerUninitialize(void) {
    ZetInitTableUninitializeCounted(kPlaybackTable, ZET_COUNTOF(kPlaybackTable), &gPlaybackCounter);
}

ZetBool ZetAudioCapturerManagerInitialize(void) {
    return ZetInitTableInitializeCounted(kCapturerTable, ZET_COUNTOF(kCapturerTable), &gCapturerCounter);
}

void ZetAudioCapturerManagerUninitialize(void) {
    ZetInitTableUninitializeCounted(kCapturerTable, ZET_COUNTOF(kCapturerTable), &gCapturerCounter);
}

ZetAudioPlaybackManager *ZetAudioPlaybackManagerConstruct(ZetAudioPlaybackManager *manager) {
    *manager = {};
    return manager;
}

void ZetAudioPlaybackManagerDestruct(ZetAudioPlaybackManager *manager) { *manager = {}; }

ZetBool ZetAudioPlaybackManagerStart(ZetAudioPlaybackManager *manager, ZetAudioPlaybackManagerCallback callback,
                                     void *userData) {
    // Stored before registration, since Start replays the present devices through this callback
    // before it returns. A null callback is allowed; the handle then gets no reports but can still
    // query.
    manager->callback = callback;
    manager->userData = userData;
    return Start(&gPlayback, manager);
}

void ZetAudioPlaybackManagerStop(ZetAudioPlaybackManager *manager) { Stop(&gPlayback, manager); }
uint32_t ZetAudioPlaybackManagerGetNumDevices(ZetAudioPlaybackManager *manager) {
    return NumDevices<PlaybackTraits>(manager);
}
ZetAudioPlaybackDevice *ZetAudioPlaybackManagerGetDeviceAt(ZetAudioPlaybackManager *manager, uint32_t index) {
    return GetAt<PlaybackTraits>(manager, index);
}
ZetAudioPlaybackDevice *ZetAudioPlaybackManagerGetDefaultDevice(ZetAudioPlaybackManager *manager) {
    return GetDefault<PlaybackTraits>(manager);
}
ZetAudioPlaybackDevice *ZetAudioPlaybackManagerGetVirtualDevice(ZetAudioPlaybackManager *manager) {
    return GetVirtual<PlaybackTraits>(manager);
}

ZetAudioCapturerManager *ZetAudioCapturerManagerConstruct(ZetAudioCapturerManager *manager) {
    *manager = {};
    return manager;
}

void ZetAudioCapturerManagerDestruct(ZetAudioCapturerManager *manager) { *manager = {}; }

ZetBool ZetAudioCapturerManagerStart(ZetAudioCapturerManager *manager, ZetAudioCapturerManagerCallback callback,
                                     void *userData) {
    manager->callback = callback;
    manager->userData = userData;
    return Start(&gCapturer, manager);
}

ZetBool ZetAudioCapturerManagerStartWithDefaults(ZetAudioCapturerManager *manager,
                                                 ZetAudioCapturerManagerCallback callback, void *userData) {
    return ZetAudioCapturerManagerStart(manager, callback, userData);
}

void ZetAudioCapturerManagerStop(ZetAudioCapturerManager *manager) { Stop(&gCapturer, manager); }
uint32_t ZetAudioCapturerManagerGetNumDevices(ZetAudioCapturerManager *manager) {
    return NumDevices<CapturerTraits>(manager);
}
ZetAudioCapturer *ZetAudioCapturerManagerGetDeviceAt(ZetAudioCapturerManager *manager, uint32_t index) {
    return GetAt<CapturerTraits>(manager, index);
}
ZetAudioCapturer *ZetAudioCapturerManagerGetDefaultDevice(ZetAudioCapturerManager *manager) {
    return GetDefault<CapturerTraits>(manager);
}
ZetAudioCapturer *ZetAudioCapturerManagerGetVirtualDevice(ZetAudioCapturerManager *manager) {
    return GetVirtual<CapturerTraits>(manager);
}

void ZetAudioDeviceManagerNotify(void) {
    uint32_t clear = 0;
    // A mark already set is left alone. Nothing is locked and no refresh runs here, so the caller
    // does not wait; the detector thread does the work in its next period.
    __atomic_compare_exchange_n(&gDetector.pending, &clear, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void ZetAudioDeviceManagerDevicesChanged(void) {
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    // Zero means that no change waits, so a clock reading of 0 is stored as 1. A later call
    // overwrites an earlier time, which restarts the settling. The pending mark is not set, so no
    // refresh comes before the first settle time on account of this call.
    __atomic_store_n(&gDetector.changedAt, now == 0 ? 1 : now, __ATOMIC_RELEASE);
}

ZetBool ZetAudioDeviceManagerDetectorStep(uint32_t count) { return ZetAudioPacerStep(&gDetector.pacer, count); }

uint32_t ZetAudioDeviceManagerDetectorRefreshes(void) {
    return __atomic_load_n(&gDetector.refreshes, __ATOMIC_ACQUIRE);
}
