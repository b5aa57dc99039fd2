// Device-manager reports: the manager-thread side, the event-thread handlers
// and the report threads with their lost-device table. Lock order: the
// logic's deviceLock alone (nothing else is taken under it); the speaker lock
// is taken only to drop or set the renderer's speaker.
#include "app/AppDeviceReports.h"

#include <string.h>
#include <strings.h>

#include <atomic>

#include "Os/ZetNamedLogCategory.h"
#include "Os/ZetSemaphore.h"
#include "Os/ZetTime.h"
#include "app/AppAudioControl.h"
#include "app/AppCallObjects.h"
#include "app/AppDeviceSelect.h"
#include "app/AppDeviceSelectionManager.h"
#include "app/NorvuClient.h"
#include "devices/ZetAudioCapturer.h"
#include "appframework/ZetAppRendererAudio.h"
#include "devices/ZetAudioPlaybackDevice.h"

// One lost device being watched by its own thread. ReportDeviceChangeAndSelectionChange allocates
// it and links it under deviceLock. It is freed by whoever unlinks it: AppDeviceReportsOnThreadEnd
// after the thread's closing event, AppDeviceReportsStop at shutdown, or the creator itself when
// the thread fails to start.
struct AppDeviceReport {
    AppLogic *logic;
    ZetThread thread;
    ZetSemaphore stop; // signalled when the logic stops: waits end, nothing more is sent
    // Stays set once raised, while a release of the semaphore can be used up by a single wait. The
    // thread therefore still sees the stop at its later checks.
    std::atomic<bool> stopping;
    uint32_t kind;
    // Nonzero allows the second stage of the thread, the selection-changed event; with 0 the
    // thread ends after the devices-changed report.
    uint32_t lostByCall;
    // Written under deviceLock before the thread starts, so the thread reads it without a lock.
    uint8_t entered; // the device has a slot in the table
    char name[128];
    // Link of the list headed by logic->deviceReports; guarded by deviceLock.
    AppDeviceReport *next;
};

namespace {

ZetNamedLogCategory gAppDeviceReportsCategory("App");

constexpr uint32_t kAppDeviceReportsNone = DEVICE_SELECTION_NO_DEVICE;
constexpr ZetTime kMillisecond = 1000000;
// Counted from the start of the report thread, not from the first report. With a lost-device timer
// of 500 ms, the second wait lasts about 2500 ms more.
constexpr ZetTime kSelectionReportDelay = 3000 * kMillisecond;
// The longest real wait between two looks at the monotonic clock, so that a
// test clock moved forward is seen promptly.
constexpr ZetTime kClockLook = 10 * kMillisecond;
constexpr uint32_t kAppDeviceReportsMessageQueueFull = 86;

// Copies at most size - 1 bytes and always terminates, so a 200-character name in a 128-byte field
// keeps its first 127. A null text gives an empty string. size must be at least 1, because size -
// 1 would wrap at 0.
void AppDeviceReportsCopy(char *out, size_t size, const char *text) {
    const size_t n = strnlen(text != nullptr ? text : "", size - 1);
    // Skipping the copy at length 0 also keeps a null text away from memcpy.
    if (n > 0)
        memcpy(out, text, n);
    out[n] = '\0';
}

const char *KindName(uint32_t kind) { return DeviceSelectionGetDeviceTypeName(kind); }

bool Kiosk(AppLogic *logic) {
    return logic->configuration != nullptr &&
           AppConfigurationGetDeviceSelectionMethod(logic->configuration) == DEVICE_SELECTION_METHOD_KIOSK;
}

// Any kind other than camera or microphone is answered with the speaker's state.
bool AppDeviceReportsSelected(AppLogic *logic, uint32_t kind) {
    switch (kind) {
    case DEVICE_KIND_CAMERA: return logic->cameraSelected != 0;
    case DEVICE_KIND_MICROPHONE: return logic->microphoneSelected != 0;
    default: return logic->speakerSelected != 0;
    }
}

// The record holds the kind alone, so the receiver learns that the list of that kind changed but
// not which device did.
void SendDevicesChanged(AppLogic *logic, uint32_t kind) {
    const NorvuClientOutEventDevicesChanged record{kind};
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_DEVICES_CHANGED, &record, sizeof record);
}

void AppDeviceReportsSendDeviceSelect(AppLogic *logic) {
    const uint32_t record[2] = {0, 0};
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_DEVICE_SELECT, record, sizeof record);
}

// The kiosk device of kind carries this name.
bool IsKioskDevice(AppLogic *logic, uint32_t kind, const char *name) {
    DeviceDetail detail;
    // Without the detail there is nothing to compare with; the device then counts as no kiosk
    // device and no kiosk event is sent.
    if (DeviceDetailConstructDefault(&detail, logic->allocator) == nullptr)
        return false;
    // The name in detail is compared only after the manager has filled it in; both outcomes go on
    // to the destruct below.
    const bool same = DeviceSelectionManagerGetKioskDeviceDetail(kind, &detail) &&
                      DeviceSelectionManagerIsSameDeviceName(kind, ZetStringCStr(&detail.name), name);
    DeviceDetailDestruct(&detail);
    return same;
}

// Sends the kiosk event only in kiosk mode and only for the configured kiosk device. The report
// threads pass change 1 for a loss, the event-thread handlers pass 0.
void KioskCheck(AppLogic *logic, uint32_t change, uint32_t kind, const char *name) {
    if (Kiosk(logic) && IsKioskDevice(logic, kind, name))
        SendKioskDeviceStateChangeEvent(change, logic, name, kind);
}

// Waits until `deadline` on the monotonic clock; false when the logic stops meanwhile.
bool WaitUntil(AppDeviceReport *report, ZetTime deadline) {
    // The time left is worked out again on each turn, with waits capped at kClockLook. A deadline
    // 25 ms away gives waits of about 10, 10 and 5 ms, and a clock that jumps past the deadline
    // ends the loop at the next look.
    for (;;) {
        const ZetTime now = ZetTimeGetCurrentMonotonicTime();
        // Also covers a deadline already past on entry: there is no wait, but a stop raised before
        // is still honoured.
        if (now >= deadline)
            return !report->stopping.load();
        const ZetTime left = deadline - now;
        // A successful wait means the stop was signalled, a timed-out one means another look at
        // the clock. The flag is tested as well, for a signal that an earlier wait has used up.
        if (ZetSemaphoreWait(&report->stop, left < kClockLook ? left : kClockLook) || report->stopping.load())
            return false;
    }
}

// Body of a report thread, in two stages. First it gives the device the configured time to return,
// then reports the loss. If the call lost the device, it waits until kSelectionReportDelay and
// reports what is selected by then. A stop during either wait returns at once, with no further
// event and no closing event.
int32_t ReportThreadEntry(ZetThread *, void *argument) {
    auto *report = static_cast<AppDeviceReport *>(argument);
    AppLogic *logic = report->logic;
    // Both deadlines are measured from this one moment, so time spent in the first stage shortens
    // the second wait instead of adding to it.
    const ZetTime start = ZetTimeGetCurrentMonotonicTime();
    const uint32_t timer =
        logic->configuration != nullptr ? AppConfigurationGetLostDeviceReportTimer(logic->configuration) : 500;
    // Zeroed, so an untouched changeType of 0 and an empty newDeviceName make up the plain lost
    // form. Only the branch that finds another device selected changes them.
    NorvuClientOutEventDeviceSelectionChanged changed{};
    changed.deviceType = report->kind;
    AppDeviceReportsCopy(changed.prevDeviceName, sizeof changed.prevDeviceName, report->name);
    bool reported;
    if (report->entered) {
        ZET_LOG_INFO(gAppDeviceReportsCategory.Get(), "Waiting for %d ms for device to be added back before reporting device lost event",
                     (int)timer);
        if (!WaitUntil(report, start + (ZetTime)timer * kMillisecond))
            return 0;
        // False means the device came back in time, or that another thread's report already
        // cleared the slot. In both cases the selection stage is skipped too.
        reported = SendDeviceChangedEvent(logic, report->kind, report->name);
    } else {
        // No slot was free: the loss is reported at once rather than never.
        SendDevicesChanged(logic, report->kind);
        ZET_LOG_INFO(gAppDeviceReportsCategory.Get(), "Sending devices changed report for %s", KindName(report->kind));
        KioskCheck(logic, 1, report->kind, report->name);
        reported = true;
    }
    bool send = false;
    // The selection event follows a loss that was reported, that hit the call, and that happened
    // outside kiosk mode.
    if (!Kiosk(logic) && reported && report->lostByCall) {
        if (!WaitUntil(report, start + kSelectionReportDelay))
            return 0;
        const char *kindName = KindName(report->kind);
        // Nothing of this kind took over during the delay, so the record goes out in its lost
        // form.
        if (!AppDeviceReportsSelected(logic, report->kind)) {
            ZET_LOG_INFO(gAppDeviceReportsCategory.Get(), "ReportDeviceChangeAndSelectionChangeThread for %s sending device lost report",
                         kindName);
            send = true;
        } else {
            ZetString selected;
            if (ZetStringConstructDefault(&selected, logic->allocator) == nullptr) {
                ZET_LOG_WARNING(gAppDeviceReportsCategory.Get(),
                                "ZetStringConstructDefault failed while reporting newly selected %s in place of %s",
                                kindName, report->name);
                // When the new selection can't be named, the lost form is sent rather than no
                // event at all.
                send = true;
            } else {
                if (!DeviceSelectionManagerGetSelectedDeviceName(report->kind, &selected)) {
                    ZET_LOG_WARNING(gAppDeviceReportsCategory.Get(), "Failed to find newly selected %s in place of %s",
                                    kindName, report->name);
                    send = true;
                } else if (strcasecmp(ZetStringCStr(&selected), report->name) == 0) {
                    // The device may return after the loss was reported, say at 2 s with a timer
                    // of 500 ms, and be selected again. Old and new would then be the same, so
                    // nothing is sent.
                    ZET_LOG_INFO(gAppDeviceReportsCategory.Get(),
                                 "Ignoring device selection change because the same device %s is selected after "
                                 "monitoring period",
                                 report->name);
                } else {
                    ZET_LOG_INFO(gAppDeviceReportsCategory.Get(), "Device selection changed from %s to %s",
                                 report->name, ZetStringCStr(&selected));
                    // The name is copied into the record because the string is destructed before
                    // the event is sent.
                    AppDeviceReportsCopy(changed.newDeviceName, sizeof changed.newDeviceName, ZetStringCStr(&selected));
                    changed.changeType = 1;
                    send = true;
                }
                ZetStringDestruct(&selected);
            }
        }
    }
    if (send)
        AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_DEVICE_SELECTION_CHANGED, &changed, sizeof changed);
    // A stop has already taken this record off the list and will free it, so no closing event is
    // needed.
    if (report->stopping.load())
        return 0;
    // The payload is the value of the pointer, hence the address and size of report itself;
    // AppDeviceReportsOnThreadEnd checks for that size. If the event can't be queued, the record
    // stays on the list until AppDeviceReportsStop frees it.
    if (!AppLogicSendEventDeviceSelectionChangeReportThreadDestruct(&report, sizeof report, logic)) {
        ZET_LOG_ERROR(gAppDeviceReportsCategory.Get(), "OnEvent() returned error!");
        AppLogicSendUserMessage(logic, kAppDeviceReportsMessageQueueFull, 0);
    }
    return 0;
}

// Frees a record that is already off the list. The caller must not hold deviceLock: the thread may
// need it in SendDeviceChangedEvent, and waiting for the thread here would then deadlock.
void ReportFree(AppLogic *logic, AppDeviceReport *report) {
    // The thread goes first because it uses the semaphore and the record until it ends.
    ZetThreadDestruct(&report->thread);
    ZetSemaphoreDestruct(&report->stop);
    // The record was made with placement new, so its destructor is called by hand before the
    // memory goes back with the size it was allocated with.
    report->~AppDeviceReport();
    ZetAllocatorDeallocate(logic->allocator, report, sizeof *report);
}

// ---- manager threads ----

void QueueCameraState(AppLogic *logic, ZetVideoCapturer *camera, uint32_t state) {
    const char *name = ZetStringCStr(ZetVideoCapturerGetName(camera));
    // Callbacks that arrive before the managers run are logged and dropped; no event is queued for
    // them.
    if (!logic->managersRunning) {
        ZET_LOG_INFO(gAppDeviceReportsCategory.Get(),
                     state == 0 ? "Camera suspended callback before initialization is completed: %s"
                                : "Camera unsuspended callback before initialization is completed: %s",
                     name);
        return;
    }
    ZET_LOG_INFO(gAppDeviceReportsCategory.Get(), state == 0 ? "Camera %s: Suspended" : "Camera %s: Unsuspended", name);
    // Carries 0 for suspended and 1 for unsuspended; the event-thread handler reads 1 as a camera
    // that came. lostByCall stays 0 unless the drop below sets it.
    AppLogicCameraStateEvent record{state, camera, {}, 0};
    AppDeviceReportsCopy(record.name, sizeof record.name, name);
    // The capturer lets go of the camera here, on the manager's thread, before the event is
    // queued. The result travels with the event, since by the time it is handled the capturer no
    // longer shows that the call used this camera.
    if (state == 0)
        record.lostByCall = AppDeviceReportsDropRemoved(logic, APP_CALLBACKEVENT_VIDEO_CAPTURER_MANAGER, camera);
    if (!OnEvent(logic, APP_EVENT_SOURCE_CALLBACK, APP_CALLBACKEVENT_VIDEO_DEVICE_STATE_CHANGE, &record, sizeof record))
        ZET_LOG_ERROR(gAppDeviceReportsCategory.Get(), "OnEvent() returned error!");
}

void OnVideoCapturerManagerCameraSuspended(ZetVideoCapturer *camera, void *logic) {
    QueueCameraState(static_cast<AppLogic *>(logic), camera, 0);
}

void OnVideoCapturerManagerCameraUnsuspended(ZetVideoCapturer *camera, void *logic) {
    QueueCameraState(static_cast<AppLogic *>(logic), camera, 1);
}

// ---- event thread ----

// The engine list of kind, with the current selection kept when a device was
// removed and the selection is still there.
bool HandOver(AppLogic *logic, uint32_t kind, bool added, bool keepSelection, void *manager, const char *name,
              const char *addedFailure, const char *removedFailure) {
    // Builds the list afresh from the manager on each call, so it reflects the devices present now
    // rather than just the one in the event.
    DeviceListRecord record{};
    record.kind = kind;
    GetDevicesFromManager(logic, &record, sizeof record);
    // Set after the fill, so the index stays "none" unless the search below finds the selected
    // device.
    record.selectedIndex = kAppDeviceReportsNone;
    bool usePrevious = false;
    if (keepSelection) {
        ZetString selected;
        if (ZetStringConstructDefault(&selected, logic->allocator) != nullptr) {
            // The same-as-system choice is not the name of a device, so it isn't searched for and
            // the previous selection isn't marked as kept.
            if (DeviceSelectionManagerGetSelectedDeviceName(kind, &selected) &&
                strcmp(ZetStringCStr(&selected), DeviceSelectionGetSameAsSystemName()) != 0) {
                // Stops at the first match. With entries A, B, C and B selected, selectedIndex
                // becomes 1 and usePrevious true. If B is the device that was removed, no entry
                // matches and the index stays "none".
                for (uint32_t i = 0; i < record.count && !usePrevious; ++i)
                    if (DeviceSelectionManagerIsSameDeviceName(kind, record.entries[i].name, ZetStringCStr(&selected))) {
                        record.selectedIndex = i;
                        usePrevious = true;
                    }
            }
            ZetStringDestruct(&selected);
        }
    }
    if (DeviceSelectionManagerSetNewDeviceList(logic->allocator, &record, usePrevious ? ZET_TRUE : ZET_FALSE,
                                               ZET_FALSE, added ? ZET_TRUE : ZET_FALSE, ZET_TRUE, manager))
        return true;
    // The name fills the %s of the chosen message. AudioEvent skips its echo check on this false,
    // while CameraEvent goes on to select a camera regardless.
    ZET_LOG_DEBUG(gAppDeviceReportsCategory.Get(), added ? addedFailure : removedFailure, name);
    return false;
}

// The selected microphone's and speaker's names (empty when none).
struct SelectedPair {
    ZetString microphone, speaker;
    // True only when both strings exist. The destructor relies on it, and callers must test it
    // before they use SameAs.
    bool built;
    explicit SelectedPair(AppLogic *logic, const char *microphoneFailure, const char *speakerFailure) : built(false) {
        if (ZetStringConstructDefault(&microphone, logic->allocator) == nullptr) {
            ZET_LOG_ERROR(gAppDeviceReportsCategory.Get(), "%s", microphoneFailure);
            return;
        }
        if (ZetStringConstructDefault(&speaker, logic->allocator) == nullptr) {
            ZET_LOG_ERROR(gAppDeviceReportsCategory.Get(), "%s", speakerFailure);
            // built is still false, so the destructor will not touch the strings; the first one
            // has to be undone here.
            ZetStringDestruct(&microphone);
            return;
        }
        built = true;
        // Both results are ignored on purpose of the comparison: a kind with nothing selected
        // leaves its string empty, and that takes part in SameAs like any other name.
        DeviceSelectionManagerGetSelectedDeviceName(DEVICE_KIND_MICROPHONE, &microphone);
        DeviceSelectionManagerGetSelectedDeviceName(DEVICE_KIND_SPEAKER, &speaker);
    }
    ~SelectedPair() {
        if (built) {
            ZetStringDestruct(&speaker);
            ZetStringDestruct(&microphone);
        }
    }
    // A copy would destruct the same two strings a second time.
    SelectedPair(const SelectedPair &) = delete;
    SelectedPair &operator=(const SelectedPair &) = delete;
    // Both names must match; a change of either device makes it another pair. Both sides must be
    // built.
    bool SameAs(const SelectedPair &other) const {
        return DeviceSelectionManagerIsSameDeviceName(DEVICE_KIND_MICROPHONE, ZetStringCStr(&microphone),
                                                      ZetStringCStr(&other.microphone)) &&
               DeviceSelectionManagerIsSameDeviceName(DEVICE_KIND_SPEAKER, ZetStringCStr(&speaker),
                                                      ZetStringCStr(&other.speaker));
    }
};

bool StatisticsRunning(AppLogic *logic) { return logic->statistics.running.load(); }

// Handles a microphone or speaker that was added (event 0) or removed (event 1). The order
// matters: the new list is handed over first, then devices are selected from it, and only then is
// the page told, so that the test for "nothing selected" sees the result.
void AudioEvent(AppLogic *logic, AppLogicEvent *event, uint32_t kind) {
    AppLogicDeviceEvent record;
    // The size is checked before the copy, so a payload of another shape is ignored without being
    // read.
    if (event->parameter == nullptr || event->size != sizeof record)
        return;
    memcpy(&record, event->parameter, sizeof record);
    // The name arrives as raw bytes; ending it here lets the string calls below stop inside the
    // record.
    record.name[sizeof record.name - 1] = '\0';
    const bool microphone = kind == DEVICE_KIND_MICROPHONE;
    if (record.event > 1) {
        ZET_LOG_DEBUG(gAppDeviceReportsCategory.Get(),
                      microphone ? "Audio Capturer Manager event %u is not handled."
                                 : "Audio Playback Manager event %u is not handled.",
                      record.event);
        return;
    }
    const bool added = record.event == 0;
    void *manager = microphone ? (void *)&logic->microphoneManager : (void *)&logic->speakerManager;
    {
        // Taken before HandOver, because the new list can change the selection that it is compared
        // with.
        const SelectedPair before(logic, "ZetStringConstructDefault() returned error for oldMic!",
                                  "ZetStringConstructDefault() returned error for oldSpk!");
        // The flag !added is keepSelection: on a removal the current choice is looked up in the
        // new list, on an addition the choice is left open.
        if (before.built &&
            HandOver(logic, kind, added, !added, manager, record.name,
                     microphone ? "Failed to report microphone %s addition to device selection manager."
                                : "Failed to report speaker %s addition to device selection manager.",
                     microphone ? "Failed to report microphone %s removal to device selection manager."
                                : "Failed to report speaker %s removal to device selection manager.")) {
            const SelectedPair after(logic, "ZetStringConstructDefault() returned error for newMic!",
                                     "ZetStringConstructDefault() returned error for newSpk!");
            // Another pair may want echo cancellation the other way.
            if (after.built && !after.SameAs(before))
                LogicUpdateEchoCancellationSetting(logic, ZET_FALSE);
        }
    }
    // The kind that changed is selected first, and the other kind follows only if that found a
    // device.
    if (logic->appObjExists) {
        if (microphone) {
            if (SelectMic(logic) != kAppDeviceReportsNone)
                SelectSpeaker(logic);
        } else if (SelectSpeaker(logic) != kAppDeviceReportsNone) {
            SelectMic(logic);
        }
        if (StatisticsRunning(logic))
            AudioEchoCouplingDataUpdate(logic);
    }
    bool reported = false;
    // A removal sends nothing here; a report thread does it after the timer. An addition that
    // matches a waiting loss is silent too. For a device removed at 0 ms and back at 200 ms with a
    // timer of 500 ms, the page hears of neither.
    if (!added) {
        ReportDeviceChangeAndSelectionChange(logic, kind, record.name, record.lostByCall ? ZET_TRUE : ZET_FALSE);
    } else if (!UpdateDeviceRemovedDataWithDeviceAddedBack(logic, kind, record.name)) {
        SendDevicesChanged(logic, kind);
        reported = true;
    }
    // The select event goes out only after an addition that was reported, when there is still no
    // device of this kind selected and no kiosk setup.
    if (reported && !AppDeviceReportsSelected(logic, kind) && !Kiosk(logic))
        AppDeviceReportsSendDeviceSelect(logic);
    if (record.lostByCall)
        ZET_LOG_INFO(gAppDeviceReportsCategory.Get(), "%s used for call is lost", record.name);
    if (reported)
        KioskCheck(logic, 0, kind, record.name);
}

uint32_t SelectCameraTwice(AppLogic *logic) {
    SelectCamera(logic);
    return SelectCamera(logic);
}

} // namespace

// Clears every slot's inUse and empties the list. It takes no lock, so it must run before the
// first report thread exists.
void AppDeviceReportsInit(AppLogic *logic) {
    memset(logic->lostDevices, 0, sizeof logic->lostDevices);
    logic->deviceReports = nullptr;
    // Used as the number in the thread names; it goes up with each report and doesn't track how
    // many are alive.
    logic->deviceReportCount = 0;
}

// Ends all report threads and frees their records. A closing event still queued afterwards finds
// its record gone from the list and does nothing.
void AppDeviceReportsStop(AppLogic *logic) {
    AppDeviceReport *reports;
    {
        // The whole list is taken in one step under the lock, so AppDeviceReportsOnThreadEnd can
        // no longer find, and free, a record that this function now owns.
        ZetMutexGuard guard(&logic->deviceLock);
        reports = logic->deviceReports;
        logic->deviceReports = nullptr;
        for (AppDeviceReport *r = reports; r != nullptr; r = r->next) {
            // All threads are told to stop before the first is waited for, so their waits end
            // together rather than one after another.
            r->stopping = true;
            ZetSemaphoreRelease(&r->stop);
        }
    }
    // Runs without deviceLock, which a thread may still need to finish. next is read first because
    // ReportFree releases the record that holds it.
    while (reports != nullptr) {
        AppDeviceReport *next = reports->next;
        ReportFree(logic, reports);
        reports = next;
    }
}

// Takes a device away from the capturer or renderer if it is the one in use, and returns true only
// if that happened while the state was not idle. This result becomes lostByCall, so a device
// dropped in the idle state is let go but not counted as lost by a call.
ZetBool AppDeviceReportsDropRemoved(AppLogic *logic, uint32_t type, void *device) {
    AppLogicAppObjReader reader(logic);
    ZetAppObj *o = reader.get();
    if (o == nullptr || device == nullptr)
        return ZET_FALSE;
    bool dropped = false;
    if (type == APP_CALLBACKEVENT_AUDIO_CAPTURER_MANAGER) {
        if (ZetAppCapturerGetMicrophone(&o->capturer) == device) {
            ZetAppCapturerSetMicrophone(&o->capturer, nullptr, ZET_TRUE);
            dropped = true;
        }
    } else if (type == APP_CALLBACKEVENT_AUDIO_PLAYBACK_MANAGER) {
        // Held over both the comparison and the change, so that the speaker can't be replaced
        // between them by code that takes the same lock.
        ZetMutexGuard guard(&logic->speakerLock);
        if (ZetAppRendererGetSpeaker(&o->renderer) == device) {
            ZetAppRendererSetSpeakers(&o->renderer, nullptr, ZET_TRUE);
            dropped = true;
        }
    } else if (type == APP_CALLBACKEVENT_VIDEO_CAPTURER_MANAGER) {
        if (ZetAppCapturerGetCamera(&o->capturer) == device) {
            ZetAppCapturerSetCamera(&o->capturer, nullptr, nullptr, ZET_FALSE);
            dropped = true;
        }
    }
    return dropped && logic->state.load() != APP_STATE_IDLE ? ZET_TRUE : ZET_FALSE;
}

// Routes the camera's suspensions to QueueCameraState. logic is handed over as the callbacks'
// argument, so it must outlive them. The two registrations are independent: if one fails, it is
// logged and the other is still tried.
void AppDeviceReportsWatchCamera(AppLogic *logic, ZetVideoCapturer *camera) {
    if (!ZetVideoCapturerRegisterSuspendedCallback(camera, OnVideoCapturerManagerCameraSuspended, logic))
        ZET_LOG_ERROR(gAppDeviceReportsCategory.Get(), "ZetVideoCapturerRegisterSuspendedCallback() returned error!");
    if (!ZetVideoCapturerRegisterUnsuspendedCallback(camera, OnVideoCapturerManagerCameraUnsuspended, logic))
        ZET_LOG_ERROR(gAppDeviceReportsCategory.Get(), "ZetVideoCapturerRegisterUnsuspendedCallback() returned error!");
}

void AudioCapturerManagerEvent(AppLogic *logic, AppLogicEvent *event) {
    AudioEvent(logic, event, DEVICE_KIND_MICROPHONE);
}

void AudioPlaybackManagerEvent(AppLogic *logic, AppLogicEvent *event) { AudioEvent(logic, event, DEVICE_KIND_SPEAKER); }

namespace {

// How a camera event reaches the page: a camera plugged or unplugged goes
// through the lost-device table; a suspension is reported at once.
struct CameraEventKind {
    // These and lostText are printf formats with a single %s, which takes the camera's name.
    const char *cameFailure, *wentFailure;
    const char *lostText; // the call's camera went
    bool throughLostTable;
};

// Shared path for plugging and suspension. The list is handed over and a camera selected first;
// then the change is reported, at once or through the lost-device table; then a preview whose
// camera went is restarted.
void CameraEvent(AppLogic *logic, const CameraEventKind &how, bool came, bool lostByCall, const char *name) {
    HandOver(logic, DEVICE_KIND_CAMERA, came, !came, &logic->cameraManager, name, how.cameFailure, how.wentFailure);
    const uint32_t selected = SelectCameraTwice(logic);
    // Tells whether this call itself sent the devices-changed event. It turns false when a report
    // thread takes over or when the camera returned before its loss was reported, and the later
    // events depend on it.
    bool reported = true;
    if (!how.throughLostTable) {
        SendDevicesChanged(logic, DEVICE_KIND_CAMERA);
    } else if (!came) {
        ReportDeviceChangeAndSelectionChange(logic, DEVICE_KIND_CAMERA, name, lostByCall ? ZET_TRUE : ZET_FALSE);
        reported = false;
    } else if (UpdateDeviceRemovedDataWithDeviceAddedBack(logic, DEVICE_KIND_CAMERA, name)) {
        reported = false;
    } else {
        SendDevicesChanged(logic, DEVICE_KIND_CAMERA);
    }
    if (came && selected == kAppDeviceReportsNone && !Kiosk(logic) && reported)
        AppDeviceReportsSendDeviceSelect(logic);
    // The camera was already dropped before the event was queued, so the preview is restarted
    // after the new selection has been made.
    if (!came && lostByCall) {
        ZET_LOG_INFO(gAppDeviceReportsCategory.Get(), how.lostText, name);
        AppLogicRestartPreview(logic);
    }
    if (reported)
        KioskCheck(logic, 0, DEVICE_KIND_CAMERA, name);
}

} // namespace

void VideoCapturerManagerEvent(AppLogic *logic, AppLogicEvent *event) {
    static constexpr CameraEventKind kPlugged = {"Failed to report camera %s addition to device selection manager.",
                                                 "Failed to report camera %s removal to device selection manager.",
                                                 "%s used for call is lost", true};
    AppLogicDeviceEvent record;
    if (event->parameter == nullptr || event->size != sizeof record)
        return;
    memcpy(&record, event->parameter, sizeof record);
    record.name[sizeof record.name - 1] = '\0';
    if (record.event > 1) {
        ZET_LOG_DEBUG(gAppDeviceReportsCategory.Get(), "Video Capturer Manager event %u is not handled.", record.event);
        return;
    }
    // Event 0 is an arrival and 1 a removal, the reverse of the state value in the suspension
    // record.
    CameraEvent(logic, kPlugged, record.event == 0, record.lostByCall != 0, record.name);
}

void NorvuClientHandleVideoDeviceStateChangeEvent(AppLogic *logic, AppLogicEvent *event) {
    static constexpr CameraEventKind kSuspension = {
        "Failed to report camera %s unsuspended to device selection manager.",
        "Failed to report camera %s suspended to device selection manager.", "%s used for call is suspended", false};
    AppLogicCameraStateEvent record;
    if (event->parameter == nullptr || event->size != sizeof record)
        return;
    memcpy(&record, event->parameter, sizeof record);
    record.name[sizeof record.name - 1] = '\0';
    // Only state 1 counts as a camera that came; any other value is handled as a suspension.
    CameraEvent(logic, kSuspension, record.state == 1, record.lostByCall != 0, record.name);
}

// Reacts to a new system default for microphone or speaker; other kinds are ignored. The page is
// told of the change even when the selected device doesn't follow the system.
void NorvuClientHandleOSDefaultDeviceChangeEvent(AppLogic *logic, AppLogicEvent *event) {
    AppLogicDefaultDeviceChange record;
    if (event->parameter == nullptr || event->size != sizeof record)
        return;
    memcpy(&record, event->parameter, sizeof record);
    const uint32_t kind = record.kind;
    if (kind != DEVICE_KIND_MICROPHONE && kind != DEVICE_KIND_SPEAKER)
        return;
    // Stays false when the string can't be built or nothing is selected, so the selection then
    // counts as a fixed device.
    bool sameAsSystem = false;
    {
        ZetString selected;
        if (ZetStringConstructDefault(&selected, logic->allocator) != nullptr) {
            sameAsSystem = DeviceSelectionManagerGetSelectedDeviceName(kind, &selected) &&
                           strcmp(ZetStringCStr(&selected), DeviceSelectionGetSameAsSystemName()) == 0;
            ZetStringDestruct(&selected);
        }
    }
    // Read before the update below, which can switch the setting; the reset further down needs
    // both values.
    const bool echoBefore = DeviceSelectionManagerEchoCancellationEnabled();
    LogicUpdateEchoCancellationSetting(logic, sameAsSystem ? ZET_TRUE : ZET_FALSE);
    // Only the kind whose default changed is selected again.
    if (logic->appObjExists) {
        if (kind == DEVICE_KIND_SPEAKER)
            SelectSpeaker(logic);
        else
            SelectMic(logic);
        if (StatisticsRunning(logic))
            AudioEchoCouplingDataUpdate(logic);
    }
    // The reset applies only in a joined call with echo cancellation on both before and after the
    // change; if it was off on either side, the suppressor is left as it is.
    if (logic->state.load() == APP_STATE_JOINED && echoBefore && DeviceSelectionManagerEchoCancellationEnabled()) {
        AppLogicAppObjReader reader(logic);
        ZetAppObj *o = reader.get();
        // The suppressor learnt the old device's echo path.
        if (AppObjCallParticipant(o) != nullptr && ZetAppCapturerGetMicrophone(&o->capturer) != nullptr &&
            ZetAppParticipantIsAesOn(AppObjCallParticipant(o)))
            ZetAppParticipantResetAes(AppObjCallParticipant(o), kind == DEVICE_KIND_MICROPHONE ? 1 : 2);
    }
    // Microphone volumes are applied again only when the selection follows the system, since only
    // then does the new default stand behind it.
    if (kind == DEVICE_KIND_MICROPHONE && sameAsSystem)
        ApplyMicrophoneVolumes(logic);
    const uint32_t parameter = kind;
    AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_DEFAULT_DEVICE_CHANGED, &parameter, sizeof parameter);
    ZET_LOG_INFO(gAppDeviceReportsCategory.Get(), "Sending OS devices changed report for %s", KindName(kind));
}

// Frees a report whose thread has sent its closing event. The payload is a pointer that may
// already be stale, so it is compared with the list and not followed until it is found there.
void AppDeviceReportsOnThreadEnd(AppLogic *logic, AppLogicEvent *event) {
    AppDeviceReport *report = nullptr;
    if (event->parameter == nullptr || event->size != sizeof report)
        return;
    memcpy(&report, event->parameter, sizeof report);
    bool owned = false;
    {
        ZetMutexGuard guard(&logic->deviceLock);
        // Walks the links rather than the records, so removing the head needs no special case.
        for (AppDeviceReport **at = &logic->deviceReports; *at != nullptr; at = &(*at)->next)
            if (*at == report) {
                *at = report->next;
                owned = true;
                break;
            }
    }
    // A record the list no longer holds was joined and freed by the stop.
    if (owned)
        ReportFree(logic, report);
}

// Called for an arriving device. True means its loss is still waiting to be reported, and the
// caller then keeps the arrival quiet as well. Names are compared without regard to case.
ZetBool UpdateDeviceRemovedDataWithDeviceAddedBack(AppLogic *logic, uint32_t kind, const char *name) {
    bool found = false;
    {
        ZetMutexGuard guard(&logic->deviceLock);
        for (auto &slot : logic->lostDevices)
            if (slot.inUse && slot.kind == kind && strcasecmp(slot.name, name) == 0) {
                // The slot is only marked and stays in use; the waiting thread reads the mark and
                // frees the slot when its timer runs out.
                slot.addedBack = 1;
                found = true;
            }
    }
    ZET_LOG_INFO(gAppDeviceReportsCategory.Get(),
                 found ? "%s %s is added back before reporting device lost event"
                       : "%s %s is added back after reporting device lost event",
                 KindName(kind), name);
    return found ? ZET_TRUE : ZET_FALSE;
}

// Called by a report thread when its timer has run out: decides whether the loss still stands,
// frees the slots and sends the report.
ZetBool SendDeviceChangedEvent(AppLogic *logic, uint32_t kind, const char *name) {
    bool report = false;
    {
        ZetMutexGuard guard(&logic->deviceLock);
        for (auto &slot : logic->lostDevices)
            if (slot.inUse && slot.kind == kind && strcasecmp(slot.name, name) == 0) {
                // One matching slot without the mark is enough. If a device is lost, returns and
                // is lost again within one timer, the first slot is marked and the second isn't,
                // so the first thread to get here reports the loss. All matching slots are freed,
                // and the later thread finds none and stays silent.
                report = report || !slot.addedBack;
                slot.inUse = 0;
            }
    }
    if (!report)
        return ZET_FALSE;
    // Sent after the lock is released, since nothing else may be taken under deviceLock.
    SendDevicesChanged(logic, kind);
    ZET_LOG_INFO(gAppDeviceReportsCategory.Get(), "Sending devices changed report for %s", KindName(kind));
    KioskCheck(logic, 1, kind, name);
    return ZET_TRUE;
}

// Note the argument order: change comes first and kind last, while the record stores kind in
// values[0] and change in values[1].
void SendKioskDeviceStateChangeEvent(uint32_t change, AppLogic *logic, const char *name, uint32_t kind) {
    ZET_LOG_INFO(gAppDeviceReportsCategory.Get(), "Sending kiosk device (%d) change (%d) report for %s", (int)kind,
                 (int)change, name);
    NorvuClientPrivateOutEventDeviceState record{};
    record.values[0] = kind;
    record.values[1] = change;
    AppDeviceReportsCopy(record.deviceName, sizeof record.deviceName, name);
    AppLogicSendOutEvent(logic, NORVU_CLIENT_PRIVATE_OUT_EVENT_KIOSK_DEVICE_STATE, &record, sizeof record);
}

// Starts the watch over a lost device. Each failure path undoes exactly what was built up to that
// point, in reverse order; ReportFree serves only once both the semaphore and the thread exist.
void ReportDeviceChangeAndSelectionChange(AppLogic *logic, uint32_t kind, const char *name, ZetBool lostByCall) {
    void *memory = ZetAllocatorAllocate(logic->allocator, sizeof(AppDeviceReport));
    if (memory == nullptr) {
        ZET_LOG_ERROR(gAppDeviceReportsCategory.Get(), "ZetAllocatorAllocate() returned error!");
        return;
    }
    // The braces zero the record, so entered, stopping and next begin as 0, false and null.
    auto *report = new (memory) AppDeviceReport{};
    report->logic = logic;
    report->kind = kind;
    report->lostByCall = lostByCall ? 1 : 0;
    AppDeviceReportsCopy(report->name, sizeof report->name, name);
    if (ZetSemaphoreConstruct(&report->stop) == nullptr) {
        ZET_LOG_ERROR(gAppDeviceReportsCategory.Get(), "ZetSemaphoreConstruct() returned error!");
        report->~AppDeviceReport();
        ZetAllocatorDeallocate(logic->allocator, report, sizeof *report);
        return;
    }
    char threadName[64];
    // The fixed part takes 34 characters and an int at most 11, so the name fits the 64 bytes with
    // its terminator.
    snprintf(threadName, sizeof threadName, "%s_%i", "DeviceSelectionChangeReportThread",
             (int)logic->deviceReportCount++);
    const int32_t priority = (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2;
    if (ZetThreadConstruct(&report->thread, threadName, priority, 0, ReportThreadEntry, report) == nullptr) {
        ZET_LOG_ERROR(gAppDeviceReportsCategory.Get(), "ZetThreadConstruct() returned error!");
        ZetSemaphoreDestruct(&report->stop);
        report->~AppDeviceReport();
        ZetAllocatorDeallocate(logic->allocator, report, sizeof *report);
        return;
    }
    {
        // Held over the slot, the link and the start. A stop can't take the list while the thread
        // is linked but not started, and a fast thread can't look at the table until all of it is
        // in place.
        ZetMutexGuard guard(&logic->deviceLock);
        // Takes the first free slot. If none is free, entered stays 0 and the thread reports the
        // loss without waiting.
        for (auto &slot : logic->lostDevices)
            if (!slot.inUse) {
                slot = {1, kind, {}, 0};
                AppDeviceReportsCopy(slot.name, sizeof slot.name, name);
                report->entered = 1;
                break;
            }
        report->next = logic->deviceReports;
        logic->deviceReports = report;
        if (!ZetThreadStart(&report->thread)) {
            ZET_LOG_ERROR(gAppDeviceReportsCategory.Get(), "ZetThreadStart() returned error!");
            // The lock has been held since the insertion, so this record is still the head and
            // unlinking it is a single assignment.
            logic->deviceReports = report->next;
            if (report->entered)
                for (auto &slot : logic->lostDevices)
                    if (slot.inUse && slot.kind == kind && strcmp(slot.name, report->name) == 0) {
                        slot.inUse = 0;
                        break;
                    }
            report->entered = 0;
        } else {
            ZET_LOG_DEBUG(gAppDeviceReportsCategory.Get(), "%s started for %s", threadName, name);
            return;
        }
    }
    // Reached only when the start failed; by now the guard has released the lock and the record is
    // off the list.
    ReportFree(logic, report);
}
