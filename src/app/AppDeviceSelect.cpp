// Device choice in the logic: engine lists to the selection manager and its
// choice back to the capture and render objects. The application objects are
// read once per entry point (AppLogicAppObjReader); the helpers below take
// them as an argument so that no reader nests inside another.
#include "app/AppDeviceSelect.h"

#include <string.h>
#include <strings.h>

#include <algorithm>

#include "Os/ZetNamedLogCategory.h"
#include "Os/ZetTime.h"
#include "app/AppAudioControl.h"
#include "app/AppCallObjects.h"
#include "app/AppCameraModes.h"
#include "app/AppShare.h"
#include "app/NorvuClient.h"
#include "devices/ZetAudioCapturer.h"
#include "appframework/ZetAppRendererAudio.h"
#include "client/ZetLocalParticipant.h"
#include "devices/ZetAudioPlaybackDevice.h"

namespace {

ZetNamedLogCategory gAppDeviceSelectCategory("App");

// This value doubles as an index that is out of range: DeviceCount never returns more than 30, so
// a test such as index < count also rejects "no device" without a separate check.
constexpr uint32_t kAppDeviceSelectNone = DEVICE_SELECTION_NO_DEVICE;
// The capturer's encode threshold and frame-rate preference.
constexpr uint32_t kEncodeThresholdHigh = 2;
constexpr uint32_t kFrameRatePreferenceHigh = 1;

// Turns a missing string into "", so the results can go straight to %s and to the name
// comparisons. The text is not copied; it is only as good as the string it came from.
const char *AppDeviceSelectText(const ZetString *s) { return s != nullptr ? ZetStringCStr(s) : ""; }

// Cuts text to size - 1 bytes and ends it with a zero. With a 128-byte buffer, a 200-byte name
// keeps its first 127 bytes. The size must be at least 1, because size - 1 would wrap around for
// 0.
void AppDeviceSelectCopy(char *out, size_t size, const char *text) {
    const size_t n = strnlen(text, size - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

// Every state but idle counts, so a call that is still joining is already a call for the selection
// manager.
bool AppDeviceSelectInCall(AppLogic *logic) { return logic->state.load() != APP_STATE_IDLE; }

// The engine's devices of one kind, at most 30 of them.
uint32_t DeviceCount(AppLogic *logic, uint32_t kind) {
    ZetSizeT n = 0;
    if (kind == DEVICE_KIND_CAMERA)
        n = ZetVideoCapturerManagerGetNumDevices(&logic->cameraManager);
    else if (kind == DEVICE_KIND_MICROPHONE)
        n = ZetAudioCapturerManagerGetNumDevices(&logic->microphoneManager);
    else if (kind == DEVICE_KIND_SPEAKER)
        n = ZetAudioPlaybackManagerGetNumDevices(&logic->speakerManager);
    // The cap is what lets callers use fixed arrays of DEVICE_LIST_MAX_DEVICES entries and fill
    // them up to this count. With 35 devices in the engine the answer is 30 and the last five are
    // never looked at.
    return n < DEVICE_LIST_MAX_DEVICES ? (uint32_t)n : DEVICE_LIST_MAX_DEVICES;
}

ZetVideoCapturer *Camera(AppLogic *logic, uint32_t i) {
    return ZetVideoCapturerManagerGetDeviceAt(&logic->cameraManager, i);
}
ZetAudioCapturer *Microphone(AppLogic *logic, uint32_t i) {
    return ZetAudioCapturerManagerGetDeviceAt(&logic->microphoneManager, i);
}
ZetAudioPlaybackDevice *Speaker(AppLogic *logic, uint32_t i) {
    return ZetAudioPlaybackManagerGetDeviceAt(&logic->speakerManager, i);
}

// Name and id of the engine device of kind at i ("" when gone).
void DeviceNameAndId(AppLogic *logic, uint32_t kind, uint32_t i, const char **name, const char **id) {
    *name = *id = "";
    if (kind == DEVICE_KIND_CAMERA) {
        // The device at i may have gone since the count was taken, so a null result is expected
        // here and leaves both texts empty.
        if (ZetVideoCapturer *c = Camera(logic, i)) {
            *name = AppDeviceSelectText(ZetVideoCapturerGetName(c));
            *id = AppDeviceSelectText(ZetVideoCapturerGetId(c));
        }
    } else if (kind == DEVICE_KIND_MICROPHONE) {
        if (ZetAudioCapturer *m = Microphone(logic, i)) {
            *name = AppDeviceSelectText(ZetAudioCapturerGetName(m));
            *id = AppDeviceSelectText(ZetAudioCapturerGetId(m));
        }
    } else if (ZetAudioPlaybackDevice *s = Speaker(logic, i)) {
        *name = AppDeviceSelectText(ZetAudioPlaybackDeviceGetName(s));
        *id = AppDeviceSelectText(ZetAudioPlaybackDeviceGetId(s));
    }
}

// The untyped pointer is what the selection manager takes with a device list. Any kind that is
// neither camera nor microphone falls through to the speaker manager, so callers pass only known
// kinds.
void *EngineManager(AppLogic *logic, uint32_t kind) {
    if (kind == DEVICE_KIND_CAMERA)
        return &logic->cameraManager;
    if (kind == DEVICE_KIND_MICROPHONE)
        return &logic->microphoneManager;
    return &logic->speakerManager;
}

// Without a configuration the stored value is taken as 0, and it goes through the same
// normalization as a value that was read.
uint32_t PreferenceOf(AppLogic *logic) {
    const uint32_t stored =
        logic->configuration != nullptr ? AppConfigurationGetVideoPreferences(logic->configuration) : 0;
    return AppVideoPreferenceNormalize(stored);
}

// Fills modes with the candidate modes for camera and, when o is given, puts the matching settings
// on its capturer. If the capabilities can't be read, modes stays as the caller passed it and the
// capturer's settings are left alone.
void AppDeviceSelectModes(ZetVideoCapturer *camera, AppLogic *logic, ZetAppObj *o,
                          ZetVector_ZetVideoCapturerCapability *modes) {
    // Holds the camera's raw capabilities, the input from which modes is built. It has to be
    // destructed on both ways out, the early return and the normal one.
    ZetVector_ZetVideoCapturerCapability own;
    ZetVector_ZetVideoCapturerCapabilityConstructDefault(&own, logic->allocator);
    const char *name = AppDeviceSelectText(ZetVideoCapturerGetName(camera));
    if (!ZetVideoCapturerGetCapabilities(camera, &own)) {
        ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "Camera Name: |%s|", name);
        ZET_LOG_ERROR(gAppDeviceSelectCategory.Get(), "Could not get camera capabilities");
        ZetVector_ZetVideoCapturerCapabilityDestruct(&own);
        return;
    }
    AppConfiguration *c = logic->configuration;
    // The preference comes from logic->videoPreferences, not from the configuration, so
    // ConfigureCamera refreshes that field before it calls here. Without a configuration the
    // maximum width and height are passed as 0.
    const AppCameraModeOptions options{logic->videoPreferences, logic->roomSystem ? ZET_TRUE : ZET_FALSE,
                                       c != nullptr ? AppConfigurationGetMaxCaptureWidth(c) : 0,
                                       c != nullptr ? AppConfigurationGetMaxCaptureHeight(c) : 0};
    AppCameraCapturerSettings settings;
    if (!AppCameraModesBuild(name, &own, &options, modes, &settings))
        ZET_LOG_ERROR(gAppDeviceSelectCategory.Get(), "Could not build the camera's candidate modes");
    ZetVector_ZetVideoCapturerCapabilityDestruct(&own);
    // The modes are complete at this point. BuildCameraCapabilities can therefore serve a caller
    // while there are no application objects, and only the capturer settings are skipped.
    if (o == nullptr)
        return;
    ZetAppCapturerSetCpuRateShaping(&o->capturer, settings.cpuRateShaping);
    // Minimum frame rate and downsampling are set only when the mode builder marks the settings as
    // desktop; otherwise the capturer keeps the values it had.
    if (settings.desktop) {
        ZetAppCapturerSetMinFrameRate(&o->capturer, settings.minFrameRate);
        ZetAppCapturerSetDownsampling(&o->capturer, settings.downsampling);
    }
}

// Starts capture and sets the encode limits that go with the video preference. It needs
// application objects and cameraSelected, and returns false without any report if either is
// missing. A failed start first asks for one reconfigure through the event queue; the user is told
// only when that is not possible or has already been tried.
bool StartVideo(AppLogic *logic, ZetAppObj *o) {
    if (o == nullptr || !logic->cameraSelected)
        return false;
    ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "Starting video capture");
    const uint32_t preference = logic->videoPreferences;
    const bool started = ZetAppCapturerStartVideo(&o->capturer);
    if (started) {
        // Only two preferences lower the rate: 720p30 gives 30 and limited bandwidth gives 15. The
        // others pass 300. It is set on each successful start, so a lower rate from an earlier
        // preference does not linger.
        uint32_t rate = 300;
        if (preference == APP_VIDEO_PREFERENCE_720P30) {
            ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "Setting maximum encode rate to 30");
            rate = 30;
        } else if (preference == APP_VIDEO_PREFERENCE_LIMITED_BANDWIDTH) {
            ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "Setting maximum encode rate to 15");
            rate = 15;
        }
        ZetAppCapturerSetMaxEncodeRate_(&o->capturer, rate);
    } else if (logic->cameraRestartPending ||
               !OnEvent(logic, APP_EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_RECONFIGURE_AND_RESTART_CAMERA, nullptr,
                        0)) {
        ZET_LOG_ERROR(gAppDeviceSelectCategory.Get(), "ZetAppCapturerStartVideo() returned error!");
        AppLogicSendUserMessage(logic, NORVU_CLIENT_MESSAGE_TYPE_START_VIDEO_INTERNAL_ERROR, 0);
    }
    // This is a separate choice from the rate above. For example, 720p30 gets rate 30 and also the
    // high threshold and frame-rate preference, while limited bandwidth gets rate 15 and 0 for
    // both.
    const bool high = preference == APP_VIDEO_PREFERENCE_BEST_FRAME_RATE || preference == APP_VIDEO_PREFERENCE_450P30 ||
                      preference == APP_VIDEO_PREFERENCE_720P30 || preference == APP_VIDEO_PREFERENCE_1080P30;
    // Both values are written even after a failed start, and 0 is written explicitly, so that
    // changing from a high preference to another one resets them.
    ZetAppCapturerSetEncodeThreshold(&o->capturer, high ? kEncodeThresholdHigh : 0);
    ZetAppCapturerSetFrameRatePreference(&o->capturer, high ? kFrameRatePreferenceHigh : 0);
    return started;
}

// The engine camera named by the manager's selection, or 30.
uint32_t SelectedCameraInEngine(AppLogic *logic) {
    // The manager's index counts in its own list, which may differ from the engine's. Only the
    // name is used here, and it is looked up again among the engine's cameras.
    DeviceDetail detail;
    if (DeviceDetailConstructDefault(&detail, logic->allocator) == nullptr) {
        ZET_LOG_WARNING(gAppDeviceSelectCategory.Get(), "Failed to construct device detail for %s.", "camera");
        return kAppDeviceSelectNone;
    }
    uint32_t index = kAppDeviceSelectNone;
    uint32_t found = kAppDeviceSelectNone;
    if (!DeviceSelectionManagerGetSelectedDeviceDetails(DEVICE_KIND_CAMERA, &detail, &index))
        ZET_LOG_WARNING(gAppDeviceSelectCategory.Get(), "Failed to get selected device for %s.", "camera");
    else
        found = GetSDKDeviceIndexByDeviceName(logic, DEVICE_KIND_CAMERA, ZetStringCStr(&detail.name));
    // The name handed to the lookup above lives inside detail, so the destruct has to come after
    // the lookup.
    DeviceDetailDestruct(&detail);
    return found;
}

// The engine's lookups are made before the application objects are read:
// a manager's thread holds its own lock while it reads them.
uint32_t ConfigureCamera(AppLogic *logic, ZetAppObj *o, ZetBool restart, uint32_t index, ZetVideoCapturer *camera) {
    if (camera == nullptr) {
        // A selected camera that the engine does not list ends up here. The capturer is detached
        // and cameraSelected cleared, so that StartVideo and RestartPreview refuse to run on the
        // former camera.
        ZetAppCapturerSetCamera(&o->capturer, nullptr, nullptr, ZET_FALSE);
        ZET_LOG_INFO(gAppDeviceSelectCategory.Get(),
                     "No camera selected as a valid device is not found in SDK device manager");
        logic->cameraSelected = 0;
        return kAppDeviceSelectNone;
    }
    // Must come before the modes are built and before StartVideo, as both read
    // logic->videoPreferences; otherwise a changed preference would take effect only at the next
    // configuration.
    logic->videoPreferences = PreferenceOf(logic);
    ZetVector_ZetVideoCapturerCapability modes;
    ZetVector_ZetVideoCapturerCapabilityConstructDefault(&modes, logic->allocator);
    AppDeviceSelectModes(camera, logic, o, &modes);
    ZetAppCapturerSetCamera(&o->capturer, camera, &modes, restart);
    ZetVector_ZetVideoCapturerCapabilityDestruct(&modes);
    ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "Selected camera: %s",
                 AppDeviceSelectText(ZetVideoCapturerGetName(camera)));
    // Set before the start below, because StartVideo returns at once while cameraSelected is 0.
    logic->cameraSelected = 1;
    // Video starts only in a joined call with the camera unmuted. In the joining state the camera
    // is attached but not started here.
    if (!logic->videoMuted && logic->state.load() == APP_STATE_JOINED)
        StartVideo(logic, o);
    // On an ordinary selection only a room system gets its preview back here. Elsewhere it takes
    // the restart flag, or the separate AppLogicRestartPreview call that SetVideoCaptureDevice
    // makes.
    if ((logic->roomSystem || restart) && logic->previewMode.load() != 0)
        ZetAppCapturerStartPreview(&o->capturer, &o->renderer);
    return index;
}

// Does nothing unless a camera is selected and preview mode is on, so callers may use it after any
// selection, including one that ended with no camera.
bool RestartPreview(AppLogic *logic, ZetAppObj *o) {
    if (o == nullptr || !logic->cameraSelected || logic->previewMode.load() == 0)
        return false;
    return ZetAppCapturerStartPreview(&o->capturer, &o->renderer) != ZET_FALSE;
}

// index says whether the manager has a selection at all, while found and camera say where the
// engine has it. An index without a camera still goes to ConfigureCamera, which detaches the old
// one and logs the reason.
uint32_t SelectCameraWith(AppLogic *logic, ZetAppObj *o, uint32_t index, uint32_t found, ZetVideoCapturer *camera) {
    // Without application objects there is nothing to attach. The selection is still reported to
    // the caller, and cameraSelected is left unchanged.
    if (o == nullptr)
        return index;
    if (index != kAppDeviceSelectNone)
        return ConfigureCamera(logic, o, ZET_FALSE, found, camera);
    ZetAppCapturerSetCamera(&o->capturer, nullptr, nullptr, ZET_FALSE);
    ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "No camera selected.");
    logic->cameraSelected = 0;
    return kAppDeviceSelectNone;
}

} // namespace

// Fills record with the engine's devices of record->kind, in engine order, together with the
// manager's selected index. The caller sets only kind beforehand; everything else is overwritten.
// A wrong size leaves the record untouched, and an unknown kind gives an empty list and still
// returns 0.
uint32_t GetDevicesFromManager(AppLogic *logic, DeviceListRecord *record, uint32_t size) {
    if (size != sizeof(DeviceListRecord))
        return NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE;
    // The kind is an input in the same record that is about to be cleared, so it is kept aside and
    // written back.
    const uint32_t kind = record->kind;
    memset(record, 0, sizeof *record);
    record->kind = kind;
    // This index refers to the manager's list, while the entries below come from the engine. The
    // two match only if the lists do, which is why callers about to hand over a new list reset
    // selectedIndex first.
    const int32_t selected = DeviceSelectionManagerGetSelectedIndex(kind);
    record->selectedIndex = selected >= 0 ? (uint32_t)selected : kAppDeviceSelectNone;
    if (kind != DEVICE_KIND_CAMERA && kind != DEVICE_KIND_MICROPHONE && kind != DEVICE_KIND_SPEAKER) {
        ZET_LOG_WARNING(gAppDeviceSelectCategory.Get(), "unknown device type %u!", kind);
        return 0;
    }
    const uint32_t count = DeviceCount(logic, kind);
    for (uint32_t i = 0; i < count; ++i) {
        const char *name;
        const char *id;
        DeviceNameAndId(logic, kind, i, &name, &id);
        // An entry is added for each i, even when the device has gone and its texts are empty.
        // Skipping one would shift those after it, and entry i would no longer be engine device i,
        // which LogicSelectDevice relies on.
        DeviceListRecordEntry &e = record->entries[record->count++];
        AppDeviceSelectCopy(e.name, sizeof e.name, name);
        AppDeviceSelectCopy(e.id, sizeof e.id, id);
        // The test uses the shortened copy in the entry, so the flag belongs to the name the
        // receiver of the record sees.
        e.flags = DeviceSelectionManagerIsDeviceNameRecommended(kind, e.name) ? (uint32_t)DEVICE_DETAIL_RECOMMENDED : 0u;
        if (kind == DEVICE_KIND_SPEAKER)
            e.flags |= DEVICE_DETAIL_KIND_SPEAKER;
        else if (kind == DEVICE_KIND_MICROPHONE)
            e.flags |= DEVICE_DETAIL_KIND_MICROPHONE;
    }
    return 0;
}

// Finds the engine device whose name the selection manager regards as the same as name. With
// several matches the first wins, so for two devices of the same name at 0 and 2 the answer is 0;
// LogicSelectDevice corrects for that. No match and an unknown kind both give the "no device"
// value.
uint32_t GetSDKDeviceIndexByDeviceName(AppLogic *logic, uint32_t kind, const char *name) {
    if (kind != DEVICE_KIND_CAMERA && kind != DEVICE_KIND_MICROPHONE && kind != DEVICE_KIND_SPEAKER) {
        ZET_LOG_WARNING(gAppDeviceSelectCategory.Get(), "Invalid device type %d for device %s", (int)kind, name);
        return kAppDeviceSelectNone;
    }
    const uint32_t count = DeviceCount(logic, kind);
    for (uint32_t i = 0; i < count; ++i) {
        const char *engineName;
        const char *id;
        DeviceNameAndId(logic, kind, i, &engineName, &id);
        if (DeviceSelectionManagerIsSameDeviceName(kind, engineName, name))
            return i;
    }
    return kAppDeviceSelectNone;
}

// Returns nullptr for an unknown kind or an index past the end, and "" when the device vanished
// after it was counted, so callers have to handle both. The text is the device's own, not a copy.
const char *GetSDKDeviceNameAtIndex(uint32_t kind, AppLogic *logic, uint32_t index) {
    if (kind != DEVICE_KIND_CAMERA && kind != DEVICE_KIND_MICROPHONE && kind != DEVICE_KIND_SPEAKER) {
        ZET_LOG_WARNING(gAppDeviceSelectCategory.Get(), "Invalid device type %d", (int)kind);
        return nullptr;
    }
    if (index >= DeviceCount(logic, kind))
        return nullptr;
    const char *name;
    const char *id;
    DeviceNameAndId(logic, kind, index, &name, &id);
    return name;
}

// Brings the manager's list in line with the engine's, asks the manager for its selection and
// translates that into an engine index. SelectCamera, SelectMic and SelectSpeaker start with it
// and run it before they open their reader, since it queries the device managers throughout.
uint32_t LogicSelectDevice(AppLogic *logic, uint32_t kind) {
    const char *kindName = DeviceSelectionGetDeviceTypeName(kind);
    DeviceListRecord record{};
    record.kind = kind;
    GetDevicesFromManager(logic, &record, sizeof record);
    // The list is sent only when it differs, so an ordinary selection does not replace the
    // manager's list.
    if (!DeviceSelectionManagerIsSameDeviceList(&record)) {
        ZET_LOG_WARNING(gAppDeviceSelectCategory.Get(),
                        "SDK device list is different w.r.t device selection manager for %s", kindName);
        // The index was taken from the manager's old list and could point at another device in the
        // new one. It is cleared so that the new list does not carry a wrong selection.
        record.selectedIndex = kAppDeviceSelectNone;
        if (!DeviceSelectionManagerSetNewDeviceList(logic->allocator, &record, ZET_FALSE, ZET_FALSE, ZET_FALSE,
                                                    ZET_FALSE, EngineManager(logic, kind)))
            ZET_LOG_WARNING(gAppDeviceSelectCategory.Get(), "Failed to update %s list to device selection manager",
                            kindName);
    }
    DeviceDetail detail;
    if (DeviceDetailConstructDefault(&detail, logic->allocator) == nullptr) {
        ZET_LOG_WARNING(gAppDeviceSelectCategory.Get(), "Failed to construct device detail for %s.", kindName);
        return kAppDeviceSelectNone;
    }
    uint32_t index = kAppDeviceSelectNone;
    uint32_t answer = kAppDeviceSelectNone;
    // The index is the manager's position and the detail holds the name. Both are needed, because
    // after a failed update or a change in between, the position may no longer fit the engine's
    // list.
    if (!DeviceSelectionManagerGetSelectedDeviceDetails(kind, &detail, &index)) {
        ZET_LOG_WARNING(gAppDeviceSelectCategory.Get(), "Failed to get selected device for %s.", kindName);
    } else {
        const char *selected = ZetStringCStr(&detail.name);
        const uint32_t byName = GetSDKDeviceIndexByDeviceName(logic, kind, selected);
        // The index is kept if the engine has that name there, otherwise the name decides. Say the
        // manager has "Mic A" at 2. If the engine lists "Mic A" at 0 and 2, byName is 0, but
        // position 2 has the same name, so 2 is kept. If the engine has "Mic A" only at 0, the
        // answer is 0. If it has none, byName is the "no device" value and becomes the answer.
        if (index < record.count) {
            const char *atIndex = GetSDKDeviceNameAtIndex(kind, logic, index);
            if (byName == index) {
                ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "Device %s at index %d (%s) is selected", kindName,
                             (int)index, selected);
                answer = index;
            } else if (atIndex != nullptr && atIndex[0] != '\0' &&
                       DeviceSelectionManagerIsSameDeviceName(kind, atIndex, selected)) {
                ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "Device %s at index %d and %d are same (%s). So seelcting device at index %d",
                             kindName, (int)index, (int)byName, selected, (int)index);
                answer = index;
            } else {
                answer = byName;
            }
        } else if (selected[0] != '\0') {
            answer = byName;
            ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "Device %s at index %d (%s) is selected", kindName,
                         (int)answer, selected);
        } else {
            ZET_LOG_WARNING(gAppDeviceSelectCategory.Get(),
                            "Selected device for %s at index %u is not currect device selection", kindName, index);
        }
    }
    // selected points into detail, so this comes after the last log line that prints it.
    DeviceDetailDestruct(&detail);
    return answer;
}

// Applies the manager's camera selection to the capturer. The index from LogicSelectDevice only
// decides whether there is a selection; the camera itself is found again by name.
uint32_t SelectCamera(AppLogic *logic) {
    const uint32_t index = LogicSelectDevice(logic, DEVICE_KIND_CAMERA);
    const uint32_t found = index != kAppDeviceSelectNone ? SelectedCameraInEngine(logic) : kAppDeviceSelectNone;
    ZetVideoCapturer *camera = found != kAppDeviceSelectNone ? Camera(logic, found) : nullptr;
    // Opened only now that the engine lookups are done, and held to the end of the function so
    // that the objects stay valid while they are configured.
    AppLogicAppObjReader reader(logic);
    return SelectCameraWith(logic, reader.get(), index, found, camera);
}

// Unlike SelectCamera, this does not compare or update the device lists; it takes the manager's
// selection as it stands and configures that camera again. Without application objects it returns
// "no device", even if a camera is selected.
uint32_t SelectAndConfigureCameraWithOptimumCapabilities(AppLogic *logic, ZetBool restart) {
    const uint32_t found = SelectedCameraInEngine(logic);
    ZetVideoCapturer *camera = found != kAppDeviceSelectNone ? Camera(logic, found) : nullptr;
    AppLogicAppObjReader reader(logic);
    if (reader.get() == nullptr)
        return kAppDeviceSelectNone;
    return ConfigureCamera(logic, reader.get(), restart, found, camera);
}

// Besides filling modes, this also changes the capturer's settings if the application objects
// exist, so it is not a pure query.
void BuildCameraCapabilities(ZetVideoCapturer *camera, AppLogic *logic, ZetVector_ZetVideoCapturerCapability *modes) {
    AppLogicAppObjReader reader(logic);
    AppDeviceSelectModes(camera, logic, reader.get(), modes);
}

ZetBool StartVideoCapt(AppLogic *logic) {
    AppLogicAppObjReader reader(logic);
    return StartVideo(logic, reader.get()) ? ZET_TRUE : ZET_FALSE;
}

// Applies the manager's microphone selection to the capturer and the audio debug dialog, and in a
// joined call starts capture or reapplies processing. Returns the engine index, or "no device"
// when the microphone could not be found.
uint32_t SelectMic(AppLogic *logic) {
    const uint32_t index = LogicSelectDevice(logic, DEVICE_KIND_MICROPHONE);
    // A snapshot of the engine's microphones taken before the reader is opened. It serves twice:
    // to find the chosen device, and later to tell whether the previous one still exists.
    ZetAudioCapturer *listed[DEVICE_LIST_MAX_DEVICES];
    const uint32_t count = DeviceCount(logic, DEVICE_KIND_MICROPHONE);
    for (uint32_t i = 0; i < count; ++i)
        listed[i] = Microphone(logic, i);
    // The "no device" value is never below count, so it gives a null microphone like any index
    // past the end.
    ZetAudioCapturer *microphone = index < count ? listed[index] : nullptr;
    AppLogicAppObjReader reader(logic);
    ZetAppObj *o = reader.get();
    if (o == nullptr)
        return index;
    if (microphone == nullptr) {
        // The dialog must not keep reading a device that may be gone.
        if (o->audioDebugDialogBuilt)
            ZetAudioDebugDialogSetCapturer(&o->audioDebugDialog, nullptr);
        ZetAppCapturerSetMicrophone(&o->capturer, nullptr, ZET_FALSE);
        ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "No microphone device selected");
        logic->microphoneSelected = 0;
        return kAppDeviceSelectNone;
    }
    if (o->audioDebugDialogBuilt)
        ZetAudioDebugDialogSetCapturer(&o->audioDebugDialog, microphone);
    const char *name = AppDeviceSelectText(ZetAudioCapturerGetName(microphone));
    // Has to be read before the new microphone is set, because the capturer holds only one.
    ZetAudioCapturer *previous = ZetAppCapturerGetMicrophone(&o->capturer);
    // The same device is not set again, which keeps a running capture undisturbed. Only the
    // processing is reapplied in a joined call, since its settings may have changed although the
    // device did not.
    if (previous == microphone) {
        ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "Selected microphone remain: %s", name);
        logic->microphoneSelected = 1;
        if (logic->state.load() == APP_STATE_JOINED)
            AppAudioApplyProcessing(logic, o);
        return index;
    }
    // The previous microphone is lost when the engine no longer lists it.
    const bool lost = previous != nullptr && std::find(listed, listed + count, previous) == listed + count;
    // Either mute is enough, the user's own or the one set by the server; capture starts further
    // down only when both are off.
    const bool muted = logic->microphoneMuted || logic->microphoneServerMuted;
    if (muted && previous != nullptr && o->localParticipant != nullptr) {
        ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "Stopping microphone as it is muted: %s", AppDeviceSelectText(ZetAudioCapturerGetName(previous)));
        ZetAppCapturerStopAudio(&o->capturer, lost ? ZET_TRUE : ZET_FALSE);
    }
    // Done while the capturer still holds the previous microphone. The matching save comes after
    // the new one is set, so the order of restore, set and save must stay. A lost microphone is
    // left out.
    if (previous != nullptr && !lost)
        AppAudioRestoreMasterVolume(logic, o);
    if (previous != nullptr)
        ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "Changed microphone from: %s to: %s",
                     AppDeviceSelectText(ZetAudioCapturerGetName(previous)), name);
    else
        ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "Selected microphone is: %s", name);
    ZetAppCapturerSetMicrophone(&o->capturer, microphone, lost ? ZET_TRUE : ZET_FALSE);
    AppAudioSaveMasterVolume(logic, o);
    logic->microphoneSelected = 1;
    // A muted microphone is attached but not started, and before the call is joined nothing starts
    // here.
    if (!muted && logic->state.load() == APP_STATE_JOINED)
        AppAudioStartCapture(logic, o);
    return index;
}

namespace {

// Works on a list the caller has already fetched and skips null entries. SelectSpeaker needs it
// that way, because it holds the reader and speakerLock when it calls this.
void StopSpeakers(ZetAudioPlaybackDevice *const *speakers, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        ZetAudioPlaybackDevice *speaker = speakers[i];
        if (speaker != nullptr && ZetAudioPlaybackDeviceIsStarted(speaker)) {
            ZET_LOG_WARNING(gAppDeviceSelectCategory.Get(), "Forcefully stopping speaker %s", AppDeviceSelectText(ZetAudioPlaybackDeviceGetName(speaker)));
            ZetAudioPlaybackDeviceStop(speaker);
        }
    }
}

} // namespace

void StopAllSpeakers(AppLogic *logic) {
    ZetAudioPlaybackDevice *listed[DEVICE_LIST_MAX_DEVICES];
    const uint32_t count = DeviceCount(logic, DEVICE_KIND_SPEAKER);
    for (uint32_t i = 0; i < count; ++i)
        listed[i] = Speaker(logic, i);
    StopSpeakers(listed, count);
}

// Applies the manager's speaker selection. The mute state and volume are applied in any state,
// while the renderer is given the speaker only during a call. Failure to start is logged and not
// returned: the result is the index of the selected speaker either way.
uint32_t SelectSpeaker(AppLogic *logic) {
    const uint32_t index = LogicSelectDevice(logic, DEVICE_KIND_SPEAKER);
    // Taken before the reader is opened. The same snapshot yields the chosen speaker, shows
    // whether the previous one is lost, and is the list to stop if the start fails.
    ZetAudioPlaybackDevice *listed[DEVICE_LIST_MAX_DEVICES];
    const uint32_t count = DeviceCount(logic, DEVICE_KIND_SPEAKER);
    for (uint32_t i = 0; i < count; ++i)
        listed[i] = Speaker(logic, i);
    ZetAudioPlaybackDevice *speaker = index < count ? listed[index] : nullptr;
    AppLogicAppObjReader reader(logic);
    ZetAppObj *o = reader.get();
    if (o == nullptr)
        return index;
    if (speaker == nullptr) {
        if (o->audioDebugDialogBuilt)
            ZetAudioDebugDialogSetPlayback(&o->audioDebugDialog, nullptr);
        {
            // Each change of the renderer's speaker in this function is made under speakerLock.
            // The inner block releases it again before the log line.
            ZetMutexGuard guard(&logic->speakerLock);
            ZetAppRendererSetSpeakers(&o->renderer, nullptr, ZET_FALSE);
        }
        ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "No speaker device selected");
        logic->speakerSelected = 0;
        return kAppDeviceSelectNone;
    }
    if (o->audioDebugDialogBuilt)
        ZetAudioDebugDialogSetPlayback(&o->audioDebugDialog, speaker);
    const char *name = AppDeviceSelectText(ZetAudioPlaybackDeviceGetName(speaker));
    ZetAudioPlaybackDevice *previous = ZetAppRendererGetSpeaker(&o->renderer);
    // Keeps a speaker that is already in place playing without interruption; in a joined call only
    // the processing is applied again.
    if (previous == speaker) {
        ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "Selected speaker is retained: %s", name);
        logic->speakerSelected = 1;
        if (logic->state.load() == APP_STATE_JOINED)
            AppAudioApplyProcessing(logic, o);
        return index;
    }
    bool lost = false;
    if (previous != nullptr) {
        const char *previousName = AppDeviceSelectText(ZetAudioPlaybackDeviceGetName(previous));
        lost = std::find(listed, listed + count, previous) == listed + count;
        if (lost)
            ZET_LOG_WARNING(gAppDeviceSelectCategory.Get(), "Speaker %s is missing in SDK list", previousName);
    }
    // The state is read once, so the call test here and the joined test at the end agree even if
    // the state changes in between.
    const uint32_t state = logic->state.load();
    // Joining counts as well, so the speaker is ready before the call is fully up. The participant
    // is also required, because its receive mode is set below.
    const bool inCall = (state == APP_STATE_JOINING || state == APP_STATE_JOINED) && o->localParticipant != nullptr;
    // The speaker mute outlives the device.
    const bool speakerMuted = logic->speakerMuted.load();
    // The mute is put on the new device before the renderer gets it, so that a muted user does not
    // hear sound when the speaker starts.
    if (speakerMuted)
        ZetAudioPlaybackDeviceMute(speaker);
    else
        ZetAudioPlaybackDeviceUnmute(speaker);
    if (inCall)
        ZetLocalParticipantSetAudioReceiveMode(o->localParticipant, speakerMuted ? 0 : 3);
    if (inCall) {
        ZetMutexGuard guard(&logic->speakerLock);
        logic->speakerInUseByCall = 1;
        if (ZetAppRendererSetSpeakers(&o->renderer, speaker, lost ? ZET_TRUE : ZET_FALSE)) {
            ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "Selected speaker and is started: %s", name);
        } else {
            ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "Failed to start selected speaker: %s", name);
            // Stops whatever speakers are still running and then tries exactly once more. It uses
            // the snapshot and not StopAllSpeakers, which would query the speaker manager again
            // while the reader and speakerLock are held.
            StopSpeakers(listed, count);
            if (ZetAppRendererSetSpeakers(&o->renderer, speaker, lost ? ZET_TRUE : ZET_FALSE))
                ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "Selected speaker and is started on 2nd attempt: %s",
                             name);
            else
                ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "Failed to start selected speaker again: %s", name);
        }
    }
    AppAudioApplySpeakerVolume(logic, o);
    logic->speakerSelected = 1;
    // Narrower than inCall: while joining, the speaker is set but processing is not applied yet.
    if (state == APP_STATE_JOINED)
        AppAudioApplyProcessing(logic, o);
    return index;
}

namespace {

// Tells the manager about a choice; a negative index means no device. A refusal is only logged and
// the requested value is returned regardless, so callers go on to apply what the manager actually
// holds.
uint32_t SetDevice(AppLogic *logic, uint32_t kind, int32_t index, const char *failure) {
    const uint32_t selected = index < 0 ? kAppDeviceSelectNone : (uint32_t)index;
    if (!DeviceSelectionManagerSetSelectedDevice(kind, selected, AppDeviceSelectInCall(logic) ? ZET_TRUE : ZET_FALSE))
        ZET_LOG_WARNING(gAppDeviceSelectCategory.Get(), "%s", failure);
    return selected;
}

} // namespace

// Records the choice, applies it, then restarts the preview. The last step is needed because
// ConfigureCamera, called without restart, brings the preview back only on a room system. Each
// step opens and closes its own reader, so none is nested.
uint32_t SetVideoCaptureDevice(int32_t index, AppLogic *logic) {
    SetDevice(logic, DEVICE_KIND_CAMERA, index, "Failed to update current device selection for camera.");
    const uint32_t selected = SelectCamera(logic);
    AppLogicRestartPreview(logic);
    return selected;
}

ZetBool AppLogicRestartPreview(AppLogic *logic) {
    AppLogicAppObjReader reader(logic);
    return RestartPreview(logic, reader.get()) ? ZET_TRUE : ZET_FALSE;
}

namespace {

// Starts the camera when the delay is over. All conditions are checked again here, because the
// camera may have been muted or removed or the call left while the timer ran. It calls the
// capturer directly, so a failure goes to the user at once, without the restart that StartVideo
// would ask for.
void DelayedStartCamera(AppLogic *logic) {
    AppLogicAppObjReader reader(logic);
    ZetAppObj *o = reader.get();
    const uint32_t state = logic->state.load();
    if (o == nullptr || !logic->appObjExists || !logic->cameraSelected || ZetAppCapturerGetCamera(&o->capturer) == nullptr ||
        logic->videoMuted || (state != APP_STATE_JOINED && state != APP_STATE_JOINING)) {
        ZET_LOG_WARNING(gAppDeviceSelectCategory.Get(), "Delayed Starting of camera failed due to invalid paramaters");
        return;
    }
    ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "Delayed Starting of camera initiated");
    if (!ZetAppCapturerStartVideo(&o->capturer)) {
        ZET_LOG_ERROR(gAppDeviceSelectCategory.Get(), "ZetAppCapturerStartVideo() returned error!");
        AppLogicSendUserMessage(logic, NORVU_CLIENT_MESSAGE_TYPE_START_VIDEO_INTERNAL_ERROR, 0);
        return;
    }
    // State 1 goes with a completed start and 2 with a completed stop. Both are written only after
    // the capturer call, together with a monotonic time that is not affected by changes of the
    // wall clock. An early return leaves the former state and time.
    logic->cameraTimerState = 1;
    logic->cameraTimerTime = ZetTimeGetCurrentMonotonicTime();
    ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "Delayed Starting of camera completed");
}

// Needs only a selected camera that is attached. Mute and call state are not checked, since a stop
// is fitting in any of them.
void DelayedStopCamera(AppLogic *logic) {
    AppLogicAppObjReader reader(logic);
    ZetAppObj *o = reader.get();
    if (o == nullptr || !logic->cameraSelected || ZetAppCapturerGetCamera(&o->capturer) == nullptr) {
        ZET_LOG_WARNING(gAppDeviceSelectCategory.Get(), "Delayed stopping of camera failed due to invalid paramaters");
        return;
    }
    ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "Delayed Stopping of camera initiated");
    ZetAppCapturerStopVideo(&o->capturer);
    logic->cameraTimerState = 2;
    logic->cameraTimerTime = ZetTimeGetCurrentMonotonicTime();
    ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "Delayed Stopping of camera completed");
}

} // namespace

// Both end by waiting for the timer thread that posted them.
void LogicProcessDelayedStartCamera(AppLogic *logic, AppLogicEvent *) {
    if (logic == nullptr) {
        ZET_LOG_ERROR(gAppDeviceSelectCategory.Get(), "Invalid paramter");
        return;
    }
    DelayedStartCamera(logic);
    // The reader lives inside the helper and is closed by now, so the application objects are not
    // held while this waits for the thread. The join also runs when the start was refused or
    // failed.
    AppLogicJoinCameraTimer(logic);
}

void LogicProcessDelayedStopCamera(AppLogic *logic, AppLogicEvent *) {
    DelayedStopCamera(logic);
    AppLogicJoinCameraTimer(logic);
}

// With doNotRemember set, the manager is told that no call is running even during one. That flag
// is the only difference from the usual path; the microphone is applied in the same way.
uint32_t SetAudioCaptureDevice(int32_t index, AppLogic *logic, ZetBool doNotRemember) {
    const uint32_t selected = index < 0 ? kAppDeviceSelectNone : (uint32_t)index;
    const ZetBool inConference = AppDeviceSelectInCall(logic) && !doNotRemember ? ZET_TRUE : ZET_FALSE;
    if (!DeviceSelectionManagerSetSelectedDevice(DEVICE_KIND_MICROPHONE, selected, inConference))
        ZET_LOG_WARNING(gAppDeviceSelectCategory.Get(), "Failed to update current device selection for microphone.");
    return SelectMic(logic);
}

uint32_t SetAudioPlaybackDevice(int32_t index, AppLogic *logic) {
    SetDevice(logic, DEVICE_KIND_SPEAKER, index, "Failed to update current device selection for speaker.");
    return SelectSpeaker(logic);
}

// Fills the GUI's record from the manager's list, not the engine's. Only cameras are served; a
// record of another kind is returned untouched, so its count must not be relied on.
void OnGuiGetDevicesWithState(AppLogic *logic, AppDevicesWithState *record) {
    (void)logic;
    if (record->kind != DEVICE_KIND_CAMERA)
        return;
    // Cleared before the query, so that a failure below hands back an empty list without a
    // selection and not the caller's old values.
    record->count = 0;
    record->selectedIndex = APP_DEVICES_WITH_STATE_NONE;
    DeviceListRecord cameras{};
    cameras.kind = DEVICE_KIND_CAMERA;
    if (!DeviceSelectionManagerGetAllDeviceDetails(DEVICE_KIND_CAMERA, &cameras))
        return;
    if (cameras.count > DEVICE_LIST_MAX_DEVICES)
        ZET_LOG_WARNING(gAppDeviceSelectCategory.Get(), "Found %d cameras. Will return only %d", (int)cameras.count,
                        (int)DEVICE_LIST_MAX_DEVICES);
    // Limits the loop to the entries a record can hold, even if the manager reports a higher
    // count.
    const uint32_t count = cameras.count < DEVICE_LIST_MAX_DEVICES ? cameras.count : DEVICE_LIST_MAX_DEVICES;
    for (uint32_t i = 0; i < count; ++i) {
        AppDeviceSelectCopy(record->entries[i].name, sizeof record->entries[i].name, cameras.entries[i].name);
        record->entries[i].enabled = 1;
    }
    record->count = count;
    const int32_t selected = DeviceSelectionManagerGetSelectedIndex(DEVICE_KIND_CAMERA);
    // The manager's negative answer and an index of 30 or more both become the GUI's own "none"
    // value, which is a different constant from the one used for engine indexes.
    record->selectedIndex =
        selected >= 0 && selected < (int32_t)DEVICE_LIST_MAX_DEVICES ? (uint32_t)selected : APP_DEVICES_WITH_STATE_NONE;
    // Suspended cameras would follow with enabled 0; the engine's cameras report none.
}

// Carries out a camera choice made in the GUI. The request counts as an index into the record the
// GUI sends back, and is translated through the camera's name, because the manager's list may have
// changed since the GUI received it.
void OnGuiSetDevicesWithState(AppLogic *logic, const AppDevicesWithState *record) {
    if (record->kind != DEVICE_KIND_CAMERA)
        return;
    AppDevicesWithState current{};
    current.kind = DEVICE_KIND_CAMERA;
    OnGuiGetDevicesWithState(logic, &current);
    const uint32_t requested = record->selectedIndex;
    // Also covers the case where nothing is selected and nothing is requested, so the "none"
    // branch below runs only when there is a camera to remove.
    if (requested == current.selectedIndex) {
        ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "Camera selection change request via GUI is invalid");
        return;
    }
    if (requested == APP_DEVICES_WITH_STATE_NONE) {
        SetVideoCaptureDevice(-1, logic);
        ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), logic->cameraSelected
                                                         ? "Camera selection is removed via GUI failed"
                                                         : "Camera selection is removed via GUI");
        return;
    }
    // The index comes from the caller, so it is checked against both the record's count and the
    // fixed size of entries before it is used.
    if (requested >= record->count || requested >= DEVICE_LIST_MAX_DEVICES)
        return;
    char name[sizeof record->entries[0].name];
    AppDeviceSelectCopy(name, sizeof name, record->entries[requested].name);
    // The position is taken from the manager's present list. If the GUI saw the camera at 1 and it
    // has since moved to 0, then 0 is what gets selected.
    const uint32_t index = DeviceSelectionManagerGetDeviceIndexByName(DEVICE_KIND_CAMERA, name);
    const int32_t selected = DeviceSelectionManagerGetSelectedIndex(DEVICE_KIND_CAMERA);
    if (selected >= 0 && index == (uint32_t)selected) {
        ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "Camera %s remain selected after change from GUI", name);
        return;
    }
    SetVideoCaptureDevice((int32_t)index, logic);
    // SetVideoCaptureDevice returns an index even without application objects, so success is read
    // from cameraSelected.
    if (logic->cameraSelected)
        ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "Camera selection changed via GUI to %s", name);
    else
        ZET_LOG_INFO(gAppDeviceSelectCategory.Get(), "Camera selection change via GUI failed");
}

// Second half of the retry that StartVideo begins: the camera is detached, attached again with new
// modes and, in a joined call with video unmuted, started once more through ConfigureCamera.
void AppLogicOnReconfigureCamera(AppLogic *logic, AppLogicEvent *) {
    const uint32_t found = SelectedCameraInEngine(logic);
    ZetVideoCapturer *camera = found != kAppDeviceSelectNone ? Camera(logic, found) : nullptr;
    AppLogicAppObjReader reader(logic);
    ZetAppObj *o = reader.get();
    if (o == nullptr)
        return;
    // Held while the camera is reconfigured, so that a second failed start is
    // reported instead of posted again.
    logic->cameraRestartPending = 1;
    // Detaching first makes the capturer take the camera as new. Setting the same one again
    // directly would leave it attached throughout.
    ZetAppCapturerSetCamera(&o->capturer, nullptr, nullptr, ZET_FALSE);
    ConfigureCamera(logic, o, ZET_TRUE, found, camera);
    // Cleared on the way out whatever the result, so that a later failure may ask for a restart
    // again.
    logic->cameraRestartPending = 0;
}

namespace {

constexpr uint32_t kKinds[] = {DEVICE_KIND_CAMERA, DEVICE_KIND_MICROPHONE, DEVICE_KIND_SPEAKER};

// The stored selection of kind found in record: its index is set there.
bool SelectStoredDevice(AppLogic *logic, DeviceListRecord *record) {
    ZetString name;
    if (ZetStringConstructDefault(&name, logic->allocator) == nullptr)
        return false;
    bool found = false;
    if (NorvuClientDeviceSelectionManagerGetSelectedDeviceNameFromConfiguration(logic->allocator, record->kind,
                                                                                 &name)) {
        for (uint32_t i = 0; i < record->count && !found; ++i)
            if (DeviceSelectionManagerIsSameDeviceName(record->kind, record->entries[i].name, ZetStringCStr(&name))) {
                record->selectedIndex = i;
                found = true;
            }
    }
    ZetStringDestruct(&name);
    return found;
}

uint32_t StoredCount(AppConfiguration *c, uint32_t kind) {
    switch (kind) {
    case DEVICE_KIND_CAMERA: return AppConfigurationGetCamerasCount(c);
    case DEVICE_KIND_MICROPHONE: return AppConfigurationGetMicrophonesCount(c);
    default: return AppConfigurationGetSpeakersCount(c);
    }
}

// Reads entry 0 without a check, so the caller must know that the list is not empty;
// IsCurrentDeviceListInOldFormat asks StoredCount first.
const char *StoredFirst(AppConfiguration *c, uint32_t kind) {
    switch (kind) {
    case DEVICE_KIND_CAMERA: return AppConfigurationGetCamera(c, 0);
    case DEVICE_KIND_MICROPHONE: return AppConfigurationGetMicrophone(c, 0);
    default: return AppConfigurationGetSpeaker(c, 0);
    }
}

// Judges the whole stored list by its first entry: if that can't be parsed as a device detail, the
// list is in the old format. No configuration, an empty list or a failed construction all give
// false, which means nothing is converted.
bool IsCurrentDeviceListInOldFormat(AppLogic *logic, uint32_t kind) {
    AppConfiguration *c = logic->configuration;
    if (c == nullptr || StoredCount(c, kind) == 0)
        return false;
    DeviceDetail detail;
    if (DeviceDetailConstructDefault(&detail, logic->allocator) == nullptr) {
        ZET_LOG_DEBUG(gAppDeviceSelectCategory.Get(), "DeviceDetailConstructDefault failed.");
        return false;
    }
    const bool current = DeviceSelectionManagerGetDeviceDetailFromText(StoredFirst(c, kind), &detail);
    DeviceDetailDestruct(&detail);
    const char *kindName = DeviceSelectionGetDeviceTypeName(kind);
    if (current)
        ZET_LOG_DEBUG(gAppDeviceSelectCategory.Get(), "Stored device details for %s is in new format.", kindName);
    else
        ZET_LOG_DEBUG(gAppDeviceSelectCategory.Get(), "Stored device details for %s is in old format.", kindName);
    return !current;
}

} // namespace

// Replaces stored lists in the old format with the engine's present list, keeping the stored
// selection if that device is there. The result speaks of audio only: a corrected camera list
// alone gives false.
ZetBool AppLogicValidateDeviceList(AppLogic *logic) {
    bool audioCorrected = false, started = false;
    for (uint32_t kind : kKinds) {
        if (!IsCurrentDeviceListInOldFormat(logic, kind))
            continue;
        // A stored list it could not read leaves the manager not ready; the
        // light start lets the engine's list replace it.
        if (!started)
            started = DeviceSelectionManagerInitialize(logic->allocator, logic->configuration, ZET_FALSE) != ZET_FALSE;
        DeviceListRecord record{};
        record.kind = kind;
        GetDevicesFromManager(logic, &record, sizeof record);
        // GetDevicesFromManager filled in the manager's index, which must not pass for the stored
        // selection; only SelectStoredDevice may set it from here on.
        record.selectedIndex = kAppDeviceSelectNone;
        const bool found = SelectStoredDevice(logic, &record);
        const bool differs = !DeviceSelectionManagerIsSameDeviceList(&record);
        if (!DeviceSelectionManagerSetNewDeviceList(logic->allocator, &record, differs ? ZET_TRUE : ZET_FALSE,
                                                    ZET_FALSE, found ? ZET_TRUE : ZET_FALSE, ZET_FALSE,
                                                    EngineManager(logic, kind))) {
            ZET_LOG_WARNING(gAppDeviceSelectCategory.Get(), "Failed to correct %s device list from old format.",
                            DeviceSelectionGetDeviceTypeName(kind));
            continue;
        }
        audioCorrected = audioCorrected || kind != DEVICE_KIND_CAMERA;
    }
    // Done once after the loop, so that microphone and speaker lists are both in place when the
    // setting is worked out.
    if (audioCorrected)
        LogicUpdateEchoCancellationSetting(logic, ZET_FALSE);
    return audioCorrected ? ZET_TRUE : ZET_FALSE;
}

// Points the manager at the engine's device managers, brings its lists up to date and then checks
// whether the audio selection differs from the configuration. Returns true if the microphone or
// speaker does; the camera is synchronized but does not count.
ZetBool UpdateDeviceSelectionManager(AppLogic *logic) {
    bool changed = false;
    for (uint32_t kind : kKinds) {
        // Done for every kind, even when the lists are equal and no new one is sent, because the
        // pointer would not be renewed otherwise.
        DeviceSelectionManagerUpdateSDKDeviceManagerPtr(logic->allocator, kind, EngineManager(logic, kind));
        DeviceListRecord record{};
        record.kind = kind;
        GetDevicesFromManager(logic, &record, sizeof record);
        if (!DeviceSelectionManagerIsSameDeviceList(&record)) {
            record.selectedIndex = kAppDeviceSelectNone;
            const bool found = SelectStoredDevice(logic, &record);
            if (!DeviceSelectionManagerSetNewDeviceList(logic->allocator, &record, ZET_FALSE, ZET_FALSE,
                                                        found ? ZET_TRUE : ZET_FALSE, ZET_FALSE,
                                                        EngineManager(logic, kind)))
                ZET_LOG_WARNING(gAppDeviceSelectCategory.Get(),
                                "Failed to update %s device list to device selection manager",
                                DeviceSelectionGetDeviceTypeName(kind));
        }
    }
    // Compares the name saved in the configuration with the one the manager has selected now,
    // using the manager's own notion of equal names. Both strings are local and freed before the
    // result is returned.
    const auto differs = [logic](uint32_t kind) {
        ZetString stored, selected;
        ZetStringConstructDefault(&stored, logic->allocator);
        ZetStringConstructDefault(&selected, logic->allocator);
        NorvuClientDeviceSelectionManagerGetSelectedDeviceNameFromConfiguration(logic->allocator, kind, &stored);
        DeviceSelectionManagerGetSelectedDeviceName(kind, &selected);
        const bool result = !DeviceSelectionManagerIsSameDeviceName(kind, ZetStringCStr(&stored), ZetStringCStr(&selected));
        ZetStringDestruct(&selected);
        ZetStringDestruct(&stored);
        return result;
    };
    changed = differs(DEVICE_KIND_MICROPHONE) || differs(DEVICE_KIND_SPEAKER);
    if (logic->configuration != nullptr &&
        AppConfigurationGetDeviceSelectionMethod(logic->configuration) == DEVICE_SELECTION_METHOD_OS_DEFAULT) {
        // Comes after the first comparison, so the OS defaults override the stored selection that
        // was just restored.
        if (!DeviceSelectionManagerSelectOsDefaultAudioDevices(ZET_TRUE))
            ZET_LOG_WARNING(gAppDeviceSelectCategory.Get(),
                            "Failed find OS default audio devices during initialization");
        // The earlier result is kept with the or. If the microphone already differed and the OS
        // default happens to match the stored name again, the change still counts and the echo
        // setting is updated.
        changed = changed || differs(DEVICE_KIND_MICROPHONE) || differs(DEVICE_KIND_SPEAKER);
    }
    if (changed)
        LogicUpdateEchoCancellationSetting(logic, ZET_FALSE);
    return changed ? ZET_TRUE : ZET_FALSE;
}
