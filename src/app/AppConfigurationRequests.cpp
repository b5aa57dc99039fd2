// The configuration requests: both record layouts share one get and one set,
// written once over the record type. Runs on the requesting thread (or the
// event thread for in-events 200700 and 200701) under the logic's
// configuration lock; device choices go through the selection manager's own
// locks and the application objects are read through AppLogicAppObjReader.
#include "app/AppConfigurationRequests.h"

#include <stddef.h>
#include <string.h>

#include <mutex>
#include <string>
#include <string_view>

#include "Os/ZetNamedLogCategory.h"
#include "Os/ZetString.h"
#include "app/AppAudioControl.h"
#include "app/AppCallObjects.h"
#include "app/AppConfiguration.h"
#include "app/AppConfigurationRegistry.h"
#include "app/AppDeviceSelect.h"
#include "app/AppDeviceSelectionManager.h"
#include "app/AppLogicStatistics.h"
#include "app/AppSignIn.h"
#include "app/NorvuClientSoap.h"
#include "appframework/ZetAppRendererView.h"
#include "client/ZetLocalParticipant.h"
#include "transport/ZetProxyDiscovery.h"

namespace {

ZetNamedLogCategory gAppConfigurationRequestsCategory("App");

// Larger than any device count, so as a wanted index it fails the same range checks as an index
// past the list.
constexpr uint32_t kNotSelected = 0xFFFFFFFFu;
// Sizes the device arrays of both record layouts, and doubles as the bound below which a device
// index counts as real.
constexpr uint32_t kMaxEntries = DEVICE_LIST_MAX_DEVICES;
constexpr uint32_t kMaxRelayProxies = 8;
// Longest relay proxy text read from the store, without its terminator.
constexpr uint32_t kRelayProxyTextMax = 63;
// Proxy settings bits: force proxy, the two discovery bits, the discovery
// options, and what is never stored (the system's bits and the obsolete ones).
constexpr uint32_t kProxyForce = 0x1;
// Bits 0x10 and 0x20; the second is also tested alone as kProxyAutomatic.
constexpr uint32_t kProxyDiscovery = 0x30;
constexpr uint32_t kProxyAutomatic = 0x20;
constexpr uint32_t kProxyDiscoveryOptions = 0xe00;
// Contains kProxySystem (0x100) and kProxySystemScript (0x80), so Get may report these bits but
// Set strips them before storing.
constexpr uint32_t kProxyNotStored = 0x1c6;
constexpr uint32_t kProxySystem = 0x100;
constexpr uint32_t kProxySystemScript = 0x80;
// The values a set accepts. Others leave the stored preference alone and are answered with a
// result bit.
constexpr uint32_t kVideoPreferences[] = {0, 1, 2, 3, 10, 11, 12, 20, 21, 50, 51, 52, 53, 54};

// What a set asks of the event thread.
typedef struct ConfigurationChange {
    // Non-zero when the manager connection has to be made again. AppConfigurationRequestsOnChanged
    // reads it from the event's payload.
    uint32_t reconnect;
} ConfigurationChange;

// A text of the caller's record, never trusted to be terminated: cut to its area less one.
template <size_t N> std::string_view Text(const char (&field)[N]) { return {field, strnlen(field, N - 1)}; }
// Longer text is cut so the terminator always fits. The text must not overlap the field, since it
// is moved with memcpy.
template <size_t N> void Put(char (&field)[N], std::string_view text) {
    const size_t n = text.size() < N - 1 ? text.size() : N - 1;
    memcpy(field, text.data(), n);
    field[n] = '\0';
}
// Takes a null text as empty, so store getters and guest fields can be passed on directly.
template <size_t N> void Put(char (&field)[N], const char *text) {
    Put(field, std::string_view(text != nullptr ? text : ""));
}

// Device entries of either layout.
using DeviceName = char[DEVICE_LIST_NAME_SIZE];
// These overloads hide the one difference between the layouts: a device entry is a bare name in
// one and a struct holding a name in the other. FillDevices, AmbiguousCamera and Set reach names
// only through them.
inline DeviceName &Name(DeviceName &entry) { return entry; }
inline DeviceName &Name(NorvuClientDeviceEntryEx &entry) { return entry.name; }
inline const DeviceName &Name(const DeviceName &entry) { return entry; }
inline const DeviceName &Name(const NorvuClientDeviceEntryEx &entry) { return entry.name; }

struct KindNames {
    const char *shortName; // in "Get Config - %s ..."
    const char *lower;     // in "... and %s not selected"
    const char *plural;    // in "Found %d %s. ..."
};
// A kind that is neither microphone nor speaker is named as a camera; EngineDeviceCount falls
// through the same way.
KindNames NamesOf(uint32_t kind) {
    if (kind == DEVICE_KIND_MICROPHONE)
        return {"Mic", "mic", "microphones"};
    if (kind == DEVICE_KIND_SPEAKER)
        return {"Spk", "spk", "speakers"};
    return {"Cam", "cam", "cameras"};
}

uint32_t EngineDeviceCount(AppLogic *logic, uint32_t kind) {
    if (kind == DEVICE_KIND_MICROPHONE)
        return ZetAudioCapturerManagerGetNumDevices(&logic->microphoneManager);
    if (kind == DEVICE_KIND_SPEAKER)
        return ZetAudioPlaybackManagerGetNumDevices(&logic->speakerManager);
    return (uint32_t)ZetVideoCapturerManagerGetNumDevices(&logic->cameraManager);
}

// Names, count and selection of one kind; true when a device is selected.
template <class Entry>
bool FillDevices(AppLogic *logic, uint32_t kind, Entry (&entries)[kMaxEntries], uint32_t *count, uint32_t *current) {
    // On failure count and current keep what they had, which is zero because Get has cleared the
    // record.
    DeviceListRecord list{};
    if (!DeviceSelectionManagerGetAllDeviceDetails(kind, &list))
        return false;
    const KindNames names = NamesOf(kind);
    // The manager keeps at most 30; the engine's list says how many there were.
    const uint32_t engine = EngineDeviceCount(logic, kind);
    // The larger number is used for the warning alone; the entries come from the manager's list.
    const uint32_t found = engine > list.count ? engine : list.count;
    if (found > kMaxEntries)
        ZET_LOG_WARNING(gAppConfigurationRequestsCategory.Get(), "Found %d %s. Will return only %d", (int)found, names.plural, (int)kMaxEntries);
    // The record's array has kMaxEntries places, whatever count the list carries.
    const uint32_t n = list.count < kMaxEntries ? list.count : kMaxEntries;
    for (uint32_t i = 0; i < n; ++i) {
        Put(Name(entries[i]), list.entries[i].name);
        ZET_LOG_DEBUG(gAppConfigurationRequestsCategory.Get(), "Get Config - %s %s at index %d", names.shortName,
                      Name(entries[i]), (int)i);
    }
    *count = n;
    // An index at or past kMaxEntries stands for no selection and is reported as kNotSelected. Get
    // uses the returned flag to decide where the audio settings come from.
    const bool selected = list.selectedIndex < kMaxEntries;
    *current = selected ? list.selectedIndex : kNotSelected;
    if (selected)
        ZET_LOG_DEBUG(gAppConfigurationRequestsCategory.Get(), "Get Config - Total = %d and Selected %s index = %d",
                      (int)n, names.shortName, (int)list.selectedIndex);
    else
        ZET_LOG_DEBUG(gAppConfigurationRequestsCategory.Get(), "Get Config - Total = %d and %s not selected", (int)n,
                      names.lower);
    return selected;
}

// Serves two callers: GetInto sends the result out, and Set takes it as the snapshot its
// comparisons run against. A field reported wrongly here therefore also makes Set miss a change or
// apply one that was not asked for. Callers hold configurationLock.
template <class R> void Get(AppLogic *logic, R *r) {
    // Every field not filled below is answered as zero or empty text, and no leftover heap bytes
    // reach the caller when the whole record is copied out.
    memset(r, 0, sizeof *r);
    // First answer, from the selection manager; the store's values replace it below when the
    // microphone and speaker are not both selected.
    r->enableEchoCancellation = DeviceSelectionManagerEchoCancellationEnabled() ? 1 : 0;
    r->enableAudioAGC = DeviceSelectionManagerAgcEnabled() ? 1 : 0;
    AppConfiguration *c = AppSignInConfiguration(logic);
    const bool microphone =
        FillDevices(logic, DEVICE_KIND_MICROPHONE, r->microphones, &r->numberMicrophones, &r->currentMicrophone);
    const bool speaker = FillDevices(logic, DEVICE_KIND_SPEAKER, r->speakers, &r->numberSpeakers, &r->currentSpeaker);
    // Without a full pair of selected devices there is no live audio setting to report, so the
    // stored wish is shown.
    if ((!microphone || !speaker) && c != nullptr) {
        r->enableEchoCancellation = AppConfigurationIsEchoCancellationEnabled(c) ? 1 : 0;
        r->enableAudioAGC = AppConfigurationIsAudioAGCEnabled(c) ? 1 : 0;
    }
    // Kept before the test for the store, so that all three device lists are answered even when
    // there are no settings.
    FillDevices(logic, DEVICE_KIND_CAMERA, r->cameras, &r->numberCameras, &r->currentCamera);
    if (c == nullptr)
        return;
    const uint32_t proxies = AppConfigurationGetNorvuProxiesCount(c);
    r->numberNorvuProxies = proxies < kMaxRelayProxies ? proxies : kMaxRelayProxies;
    for (uint32_t i = 0; i < r->numberNorvuProxies; ++i) {
        const char *proxy = AppConfigurationGetNorvuProxy(c, i);
        // The length is bounded while it is measured, so at most 63 bytes of the stored text are
        // looked at.
        Put(r->norvuProxies[i], std::string_view(proxy, strnlen(proxy, kRelayProxyTextMax)));
    }
    r->currentNorvuProxy = AppConfigurationGetNorvuProxyIndex(c);
    r->enableFeccEndpoint = AppConfigurationGetFeccEndpoint(c);
    r->enableFeccController = AppConfigurationGetFeccController(c);
    AppSignInGuest guest;
    // A guest's names stand in for the stored account. Set compares with this same view, so a
    // guest record sent back unchanged does not overwrite the stored account.
    if (AppSignInGetGuest(logic, &guest)) {
        Put(r->userID, guest.userName);
        Put(r->serverAddress, guest.serverAddress);
        Put(r->serverPort, guest.serverPort);
        Put(r->portalAddress, guest.portalAddress);
    } else {
        Put(r->userID, AppConfigurationGetUserID(c));
        Put(r->serverAddress, AppConfigurationGetServerAddress(c));
        Put(r->serverPort, AppConfigurationGetServerPort(c));
        Put(r->portalAddress, AppConfigurationGetPortalAddress(c));
    }
    // Stored secrets are write-only: password and webProxyPassword stay empty.
    Put(r->webProxyAddress, AppConfigurationGetWebProxyAddress(c));
    Put(r->webProxyPort, AppConfigurationGetWebProxyPort(c));
    Put(r->webProxyUsername, AppConfigurationGetWebProxyUsername(c));
    Put(r->ringtoneDeviceName, AppConfigurationGetRingtoneDeviceName(c));
    Put(r->verifyCertPortalAcct, AppConfigurationGetAccountWithoutCertificate(c));
    Put(r->webProxyScriptUrl, AppConfigurationGetWebProxyScriptUrl(c));
    r->mediaLowPort = AppConfigurationGetMediaLowPort(c);
    r->mediaHighPort = AppConfigurationGetMediaHighPort(c);
    r->videoPreferences = AppConfigurationGetVideoPreferences(c);
    // Switches are answered as exactly 1 or 0, whatever non-zero value the getter returns.
    r->enableLogging = AppConfigurationIsLoggingEnabled(c) ? 1 : 0;
    r->enableAutoAnswer = AppConfigurationIsAutoAnswerEnabled(c) ? 1 : 0;
    r->enableForceProxy = AppConfigurationIsForceProxyEnabled(c) ? 1 : 0;
    r->enableLogWindow = AppConfigurationIsLogWindowEnabled(c) ? 1 : 0;
    r->enableEntryTone = AppConfigurationIsEntryToneEnabled(c) ? 1 : 0;
    r->enableFullScreenVideo = AppConfigurationIsFullScreenVideoEnabled(c) ? 1 : 0;
    r->showToolbarInFullScreenVideo = AppConfigurationIsShowToolbarInFullScreenVideoEnabled(c) ? 1 : 0;
    r->enableAutoStart = AppConfigurationIsAutoStartEnabled(c) ? 1 : 0;
    r->enableAutoLogIn = AppConfigurationIsAutoLogInEnabled(c) ? 1 : 0;
    r->enableShowConfParticipantName = AppConfigurationIsShowConfParticipantNameEnabled(c) ? 1 : 0;
    r->enableMuteMicrophoneOnJoin = AppConfigurationIsMuteMicrophoneOnJoinEnabled(c) ? 1 : 0;
    r->enableHideCameraOnJoin = AppConfigurationIsHideCameraOnJoinEnabled(c) ? 1 : 0;
    r->enableMuteSpeakerOnJoin = AppConfigurationIsMuteSpeakerOnJoinEnabled(c) ? 1 : 0;
    r->enableEulaAgreed = AppConfigurationIsEulaAgreedEnabled(c) ? 1 : 0;
    r->enableRendering = AppConfigurationIsRenderingEnabled(c) ? 1 : 0;
    r->enableBackgrounding = AppConfigurationIsBackgroundingEnabled(c) ? 1 : 0;
    r->enableFullDisplaySharing = AppConfigurationIsFullDisplaySharingEnabled(c) ? 1 : 0;
    r->selfViewLoopbackPolicy = AppConfigurationGetSelfViewLoopbackPolicy(c);
    r->deviceSelectionMethod = AppConfigurationGetDeviceSelectionMethod(c);
    r->aecAgcMethod = AppConfigurationGetAecAgcMethod(c);
    r->proxySettings = AppConfigurationGetProxySettings(c);
    if (r->proxySettings & kProxySystem) {
        char text[APP_SYSTEM_PROXY_TEXT_SIZE];
        // The same buffer is handed to the port call next, so the address is copied into the
        // record first.
        Put(r->webProxyIeAddress, SystemWebProxyAddress(text, sizeof text));
        Put(r->webProxyIePort, SystemWebProxyPort(text, sizeof text));
    }
    if (r->proxySettings & kProxySystemScript) {
        char text[APP_SYSTEM_PROXY_TEXT_SIZE];
        Put(r->webProxyIeScriptUrl, SystemWebProxyConfigScriptUrl(text, sizeof text));
    }
}

// The second names and flags of the extended record.
void FillSecondNames(AppLogic *logic, uint32_t kind, NorvuClientDeviceEntryEx *entries, uint32_t count) {
    // For cameras this pointer is meaningless but unused: the loop moves on before it is needed.
    void *manager = kind == DEVICE_KIND_MICROPHONE ? (void *)&logic->microphoneManager : (void *)&logic->speakerManager;
    for (uint32_t i = 0; i < count; ++i) {
        NorvuClientDeviceEntryEx &e = entries[i];
        // The second name starts as a copy of the first and differs only for the entry that
        // follows the system's device.
        Put(e.secondName, e.name);
        if (kind == DEVICE_KIND_CAMERA)
            continue;
        if (strcmp(e.name, DeviceSelectionGetSameAsSystemName()) == 0) {
            // Cleared before the lookup, so a failed lookup shows an empty second name instead of
            // repeating the virtual one.
            e.secondName[0] = '\0';
            ZetString name, id;
            // The two flags record which strings were constructed. When name fails, id is never
            // constructed, and only constructed strings are destructed below.
            const bool made = ZetStringConstructDefault(&name, logic->allocator) != nullptr;
            const bool madeId = made && ZetStringConstructDefault(&id, logic->allocator) != nullptr;
            if (madeId && NorvuClientGetPhysicalDeviceOfVirtualDevice(kind, manager, &name, &id))
                Put(e.secondName, ZetStringCStr(&name));
            if (madeId)
                ZetStringDestruct(&id);
            if (made)
                ZetStringDestruct(&name);
        }
        if (kind == DEVICE_KIND_MICROPHONE) {
            // The engine's index is looked up by name, because the position in the record's list
            // is not taken to be the engine's. A result outside the range means there is no device
            // to ask.
            const uint32_t index = GetSDKDeviceIndexByDeviceName(logic, kind, e.name);
            ZetAudioCapturer *microphone =
                index < kMaxEntries ? ZetAudioCapturerManagerGetDeviceAt(&logic->microphoneManager, index) : nullptr;
            ZetBool supported = ZET_FALSE;
            // When the device cannot be asked the flag stays 0 from the cleared record.
            if (microphone != nullptr && ZetAudioCapturerIsOsEchoCancellationSupported(microphone, &supported))
                e.osEchoCancellation = supported ? 1 : 0;
        }
    }
}

// The device now chosen is the one asked for.
bool AppConfigurationRequestsSelected(uint32_t kind, uint32_t index) {
    // Set takes no result from the calls that choose a device; reading the selection back is how
    // it learns whether the choice took effect.
    return DeviceSelectionManagerGetSelectedIndex(kind) == (int32_t)index;
}

// Whether `name` contains, or is contained in, more than one listed camera name.
template <class R> bool AmbiguousCamera(const R &r, std::string_view name) {
    // The count comes from the caller's record and may be larger than the array, so it is capped
    // before the loop.
    const uint32_t count = r.numberCameras < kMaxEntries ? r.numberCameras : kMaxEntries;
    uint32_t matches = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const std::string_view listed = Text(Name(r.cameras[i]));
        // Tested both ways: with "Cam" and "Cam 2" listed, either name matches both entries, so
        // matches is 2 and the name is ambiguous. A name unlike the others matches only its own
        // entry.
        if (listed.find(name) != std::string_view::npos || name.find(listed) != std::string_view::npos)
            ++matches;
    }
    return matches > 1;
}

// The caller's list may be older than the present one, so the name decides: a camera listed at 2
// that now sits at 1 is chosen at 1. An ambiguous name could find the wrong camera, so then the
// record's own index is used.
void SelectCameraByName(AppLogic *logic, uint32_t recordIndex, const std::string &name, bool ambiguous,
                        uint32_t *mask) {
    // The device layer reports no camera as disabled here.
    const uint32_t index =
        ambiguous ? recordIndex : DeviceSelectionManagerGetDeviceIndexByName(DEVICE_KIND_CAMERA, name.c_str());
    // The list position may have moved while the camera stayed the same. Returning here avoids
    // choosing the running camera again.
    if (index < kMaxEntries && AppConfigurationRequestsSelected(DEVICE_KIND_CAMERA, index)) {
        ZET_LOG_INFO(gAppConfigurationRequestsCategory.Get(), "Camera %s remain selected after change from GUI",
                     name.c_str());
        return;
    }
    if (index < kMaxEntries)
        SetVideoCaptureDevice((int32_t)index, logic);
    // Two failures end here: no usable index was found, or the choice was made but the selection
    // did not follow.
    if (index >= kMaxEntries || !AppConfigurationRequestsSelected(DEVICE_KIND_CAMERA, index)) {
        ZET_LOG_WARNING(gAppConfigurationRequestsCategory.Get(), "Failed to change camera from GUI");
        *mask |= APP_CONFIGURATION_RESULT_CAMERA;
        return;
    }
    ZET_LOG_INFO(gAppConfigurationRequestsCategory.Get(), "Camera selection changed via GUI to %s", name.c_str());
}

using Switch = ZetBool (*)(AppConfiguration *);
// A changed switch is turned on or off; false when the store failed.
bool ApplySwitch(AppConfiguration *c, uint32_t value, uint32_t old, Switch enable, Switch disable) {
    // Compared as truth values, so 1 and 5 are the same setting. An unchanged switch counts as
    // success and the store is not touched.
    if ((value != 0) == (old != 0))
        return true;
    return (value != 0 ? enable(c) : disable(c)) != ZET_FALSE;
}

using TextSetter = ZetBool (*)(AppConfiguration *, const char *);
// The view may end inside the caller's field without a terminator, so a terminated copy is made
// for the setter.
bool WriteText(AppConfiguration *c, TextSetter setter, std::string_view text) {
    return setter(c, std::string(text).c_str()) != ZET_FALSE;
}

bool AcceptedVideoPreference(uint32_t value) {
    for (uint32_t accepted : kVideoPreferences)
        if (accepted == value)
            return true;
    return false;
}

// The object must be kept alive by the caller; both callers hold an AppLogicAppObjReader around
// this call.
void ApplyLabel(ZetAppObj *o, const char *text) {
    static const uint8_t kText[3] = {250, 250, 250};
    static const uint8_t kBackground[3] = {50, 50, 50};
    ZetAppRendererSetLabel(&o->renderer, text, kText, kBackground);
}

// Applies only what differs between r and the snapshot taken into old, and returns a mask with a
// bit for each reported setting that failed. Devices come first because they work without a store.
// Work for the connection is collected in flags and done at the end. r is also an output:
// deviceSelectionMethod and proxySettings may be replaced by the values really kept. The caller
// holds configurationLock.
template <class R> uint32_t Set(AppLogic *logic, R *r, R *old) {
    ZET_LOG_INFO(gAppConfigurationRequestsCategory.Get(), "Received GUI request to change configuration");
    // Must come before any change: every later comparison and range check relies on old being the
    // state from before the request.
    Get(logic, old);
    AppConfiguration *c = AppSignInConfiguration(logic);
    uint32_t mask = 0;
    const uint32_t method = r->deviceSelectionMethod;
    // Worked out before the microphone is set, since SetAudioCaptureDevice is told whether a valid
    // new speaker is about to follow.
    const bool speakerChanges = r->currentSpeaker != old->currentSpeaker && r->currentSpeaker < old->numberSpeakers;
    // A microphone or speaker taken where there was none asks for the audio
    // setting; any new audio device, for the echo tracking.
    bool audioFromNone = false, audioChanged = false;
    // Steps 2 and 3: the audio devices, unless the system's defaults decide.
    if (method != DEVICE_SELECTION_METHOD_OS_DEFAULT && r->currentMicrophone != old->currentMicrophone) {
        const uint32_t index = r->currentMicrophone;
        // Checked against the count just read, not the one in the caller's record, which may be
        // out of date. kNotSelected fails here too, so taking a device away is answered with the
        // index bit. The check also keeps the name lookup below inside the array.
        if (index >= old->numberMicrophones) {
            mask |= APP_CONFIGURATION_RESULT_MICROPHONE_INDEX;
        } else {
            SetAudioCaptureDevice((int32_t)index, logic, speakerChanges ? ZET_TRUE : ZET_FALSE);
            if (!AppConfigurationRequestsSelected(DEVICE_KIND_MICROPHONE, index)) {
                mask |= APP_CONFIGURATION_RESULT_MICROPHONE;
            } else {
                ZET_LOG_INFO(gAppConfigurationRequestsCategory.Get(), "Mic selection changed via GUI to %s",
                             std::string(Text(Name(r->microphones[index]))).c_str());
                // Only a successful choice counts, so a failed one triggers neither the audio
                // setting of step 8 nor the echo update of step 21.
                audioFromNone = audioFromNone || old->currentMicrophone == kNotSelected;
                audioChanged = true;
            }
        }
    }
    if (method != DEVICE_SELECTION_METHOD_OS_DEFAULT && r->currentSpeaker != old->currentSpeaker) {
        const uint32_t index = r->currentSpeaker;
        // The same rules as for the microphone, with the speaker's own result bits.
        if (index >= old->numberSpeakers) {
            mask |= APP_CONFIGURATION_RESULT_SPEAKER_INDEX;
        } else {
            SetAudioPlaybackDevice((int32_t)index, logic);
            if (!AppConfigurationRequestsSelected(DEVICE_KIND_SPEAKER, index)) {
                mask |= APP_CONFIGURATION_RESULT_SPEAKER;
            } else {
                ZET_LOG_INFO(gAppConfigurationRequestsCategory.Get(), "Speaker selection changed via GUI to %s",
                             std::string(Text(Name(r->speakers[index]))).c_str());
                // Either device is enough: going from no microphone or from no speaker to a
                // selected one sets the flag.
                audioFromNone = audioFromNone || old->currentSpeaker == kNotSelected;
                audioChanged = true;
            }
        }
    }
    // Step 4: the camera, looked up by its name unless the name is ambiguous.
    if (r->currentCamera != old->currentCamera) {
        // This step does not depend on the selection method, unlike the two audio steps.
        const uint32_t index = r->currentCamera;
        if (index >= old->numberCameras) {
            mask |= APP_CONFIGURATION_RESULT_CAMERA_INDEX;
        } else {
            const std::string_view name = Text(Name(r->cameras[index]));
            SelectCameraByName(logic, index, std::string(name), AmbiguousCamera(*r, name), &mask);
        }
    }
    // The device choices above stand even without a store. Everything below needs one, so the
    // request ends with the device bits alone.
    if (c == nullptr) {
        ZET_LOG_ERROR(gAppConfigurationRequestsCategory.Get(), "No settings store: the configuration is not applied");
        return mask;
    }
    // Steps 5 to 7.
    if (r->enableFeccEndpoint != old->enableFeccEndpoint) {
        ZET_LOG_INFO(gAppConfigurationRequestsCategory.Get(), "%s",
                     r->enableFeccEndpoint ? "FECC Endpoint enabled" : "FECC Endpoint disabled");
        OnGuiSetFeccEndpoint(logic, r->enableFeccEndpoint);
    }
    if (r->enableFeccController != old->enableFeccController)
        OnGuiSetFeccController(logic, r->enableFeccController);
    if (r->aecAgcMethod != old->aecAgcMethod)
        OnGuiChangeAecAgcMethod(logic, r->aecAgcMethod);
    // The outcome of this switch is not put into the mask; of the switches, those in step 15 have
    // result bits.
    ApplySwitch(c, r->enableFullScreenVideo, old->enableFullScreenVideo, AppConfigurationEnableFullScreenVideo,
                AppConfigurationDisableFullScreenVideo);
    ApplySwitch(c, r->showToolbarInFullScreenVideo, old->showToolbarInFullScreenVideo,
                AppConfigurationEnableShowToolbarInFullScreenVideo, AppConfigurationDisableShowToolbarInFullScreenVideo);
    // Step 8.
    const bool echoChanged = r->enableEchoCancellation != old->enableEchoCancellation;
    // audioFromNone matters when the flags are equal: with no full pair selected, Get reported the
    // stored values, and the newly chosen device has yet to be given them.
    if (echoChanged || audioFromNone || r->enableAudioAGC != old->enableAudioAGC)
        OnGuiSetAudioSetting(logic, r->enableEchoCancellation ? ZET_TRUE : ZET_FALSE,
                             r->enableAudioAGC ? ZET_TRUE : ZET_FALSE);
    ApplySwitch(c, r->enableAutoStart, old->enableAutoStart, AppConfigurationEnableAutoStart,
                AppConfigurationDisableAutoStart);
    ApplySwitch(c, r->enableAutoLogIn, old->enableAutoLogIn, AppConfigurationEnableAutoLogIn,
                AppConfigurationDisableAutoLogIn);
    // Step 9: name labels.
    if ((r->enableShowConfParticipantName != 0) != (old->enableShowConfParticipantName != 0)) {
        const bool on = r->enableShowConfParticipantName != 0;
        {
            // The label is copied under logic->lock and the lock is released before the reader is
            // taken, so the two are not held together and the renderer is not called under the
            // lock.
            char label[sizeof logic->rendererLabel];
            {
                ZetMutexGuard guard(&logic->lock);
                memcpy(label, logic->rendererLabel, sizeof label);
            }
            AppLogicAppObjReader reader(logic);
            // Without an application object only the stored switch changes.
            if (ZetAppObj *o = reader.get()) {
                // The label is set before names are shown, so they do not appear with an older
                // label. Turning names off needs no label.
                if (on)
                    ApplyLabel(o, label);
                ZetAppRendererShowParticipantNames(&o->renderer, on ? ZET_TRUE : ZET_FALSE);
            }
        }
        ApplySwitch(c, r->enableShowConfParticipantName, old->enableShowConfParticipantName,
                    AppConfigurationEnableShowConfParticipantName, AppConfigurationDisableShowConfParticipantName);
    }
    // Step 10.
    if (r->selfViewLoopbackPolicy != old->selfViewLoopbackPolicy) {
        // The accepted policies are 0, 1 and 2; a larger value changes neither the store nor the
        // participant.
        if (r->selfViewLoopbackPolicy > 2) {
            mask |= APP_CONFIGURATION_RESULT_SELF_VIEW_LOOPBACK_POLICY;
        } else {
            AppConfigurationSetSelfViewLoopbackPolicy(c, r->selfViewLoopbackPolicy);
            AppLogicAppObjReader reader(logic);
            // The policy is stored in any case; the local participant is told only if one exists
            // now, and it gets the value read back from the store.
            if (reader.get() != nullptr && reader.get()->localParticipant != nullptr)
                ZetLocalParticipantSetSelfViewLoopbackPolicy(reader.get()->localParticipant,
                                                             AppConfigurationGetSelfViewLoopbackPolicy(c));
        }
    }
    // Step 11.
    ApplySwitch(c, r->enableMuteMicrophoneOnJoin, old->enableMuteMicrophoneOnJoin,
                AppConfigurationEnableMuteMicrophoneOnJoin, AppConfigurationDisableMuteMicrophoneOnJoin);
    ApplySwitch(c, r->enableHideCameraOnJoin, old->enableHideCameraOnJoin, AppConfigurationEnableHideCameraOnJoin,
                AppConfigurationDisableHideCameraOnJoin);
    ApplySwitch(c, r->enableMuteSpeakerOnJoin, old->enableMuteSpeakerOnJoin, AppConfigurationEnableMuteSpeakerOnJoin,
                AppConfigurationDisableMuteSpeakerOnJoin);
    ApplySwitch(c, r->enableEulaAgreed, old->enableEulaAgreed, AppConfigurationEnableEulaAgreed,
                AppConfigurationDisableEulaAgreed);
    ApplySwitch(c, r->enableRendering, old->enableRendering, AppConfigurationEnableRendering,
                AppConfigurationDisableRendering);
    ApplySwitch(c, r->enableBackgrounding, old->enableBackgrounding, AppConfigurationEnableBackgrounding,
                AppConfigurationDisableBackgrounding);
    ApplySwitch(c, r->enableFullDisplaySharing, old->enableFullDisplaySharing,
                AppConfigurationEnableFullDisplaySharing, AppConfigurationDisableFullDisplaySharing);
    // Step 12: the device selection method, then every device chosen again.
    if (method != old->deviceSelectionMethod) {
        // Kept apart from chosen, because a refused method falls back to it after the log lines
        // have named both.
        const uint32_t previous = old->deviceSelectionMethod;
        uint32_t chosen = method;
        ZET_LOG_INFO(gAppConfigurationRequestsCategory.Get(), "Device selection method is changed from %d to %d",
                     (int)previous, (int)method);
        // Leaving kiosk mode clears its stored device picks, while entering it only writes a log
        // line. A change between two other methods calls neither.
        if (method == DEVICE_SELECTION_METHOD_KIOSK)
            LogicControlKioskDeviceSelectionMethod(logic, ZET_TRUE);
        else if (previous == DEVICE_SELECTION_METHOD_KIOSK)
            LogicControlKioskDeviceSelectionMethod(logic, ZET_FALSE);
        if (method == DEVICE_SELECTION_METHOD_HISTORY)
            ZET_LOG_INFO(gAppConfigurationRequestsCategory.Get(),
                         "User selection history based device selection method is enabled.");
        else if (previous == DEVICE_SELECTION_METHOD_HISTORY)
            ZET_LOG_INFO(gAppConfigurationRequestsCategory.Get(),
                         "User selection history based device selection method is disabled.");
        if (method == DEVICE_SELECTION_METHOD_OS_DEFAULT || method == DEVICE_SELECTION_METHOD_OS_DEFAULT_USER) {
            ZET_LOG_WARNING(gAppConfigurationRequestsCategory.Get(),
                            "Device selection method %d is allowed only in MacOs", (int)method);
            // The refused method is replaced in r as well, and SetFrom copies that field back, so
            // the caller sees the method still in force.
            chosen = previous;
            r->deviceSelectionMethod = previous;
        }
        // Stored before the devices are set again, so those calls run with the new method already
        // in place.
        AppConfigurationSetDeviceSelectionMethod(c, chosen);
        // Indexes past the lists are left alone, as in the steps above.
        if (r->currentCamera < old->numberCameras)
            SetVideoCaptureDevice((int32_t)r->currentCamera, logic);
        // Applies even when the index is unchanged, as a new method calls for a fresh choice of
        // each listed device.
        if (r->currentMicrophone < old->numberMicrophones)
            SetAudioCaptureDevice((int32_t)r->currentMicrophone, logic, speakerChanges ? ZET_TRUE : ZET_FALSE);
        if (r->currentSpeaker < old->numberSpeakers)
            SetAudioPlaybackDevice((int32_t)r->currentSpeaker, logic);
        // Choosing the same pair again still asks for the echo update in step 21.
        audioChanged = audioChanged || r->currentMicrophone < old->numberMicrophones ||
                       r->currentSpeaker < old->numberSpeakers;
    }
    // Collected over the next steps and acted on once at the end, so several changed texts cause
    // one reset. Wherever discovery is set, reconnect is set too.
    bool reconnect = false, discovery = false;
    // Step 13: the sign-in texts; an empty password means "unchanged".
    const auto signInText = [&](std::string_view now, std::string_view before, TextSetter setter, uint32_t bit) {
        // Equal texts cause no write and no reconnection.
        if (now == before)
            return;
        // A reconnection is asked for only when the new text reached the store; otherwise the old
        // sign-in still holds and the field's bit is reported.
        if (WriteText(c, setter, now))
            reconnect = true;
        else
            mask |= bit;
    };
    // Get never returns the password, so it cannot be compared like the other texts. Below, a
    // non-empty one is compared with empty text and so is always written.
    signInText(Text(r->userID), Text(old->userID), AppConfigurationSetUserID, APP_CONFIGURATION_RESULT_USER_ID);
    if (!Text(r->password).empty())
        signInText(Text(r->password), {}, AppConfigurationSetPassword, APP_CONFIGURATION_RESULT_PASSWORD);
    signInText(Text(r->serverAddress), Text(old->serverAddress), AppConfigurationSetServerAddress,
               APP_CONFIGURATION_RESULT_SERVER_ADDRESS);
    signInText(Text(r->serverPort), Text(old->serverPort), AppConfigurationSetServerPort,
               APP_CONFIGURATION_RESULT_SERVER_PORT);
    // Step 14.
    if (r->mediaLowPort != old->mediaLowPort && !AppConfigurationSetMediaLowPort(c, r->mediaLowPort))
        mask |= APP_CONFIGURATION_RESULT_MEDIA_LOW_PORT;
    // The setter may refuse a port and then only the bit is set. A changed port does not ask for a
    // reconnection.
    if (r->mediaHighPort != old->mediaHighPort && !AppConfigurationSetMediaHighPort(c, r->mediaHighPort))
        mask |= APP_CONFIGURATION_RESULT_MEDIA_HIGH_PORT;
    // Step 15: against the store's current values.
    if (!ApplySwitch(c, r->enableLogging, AppConfigurationIsLoggingEnabled(c), AppConfigurationEnableLogging,
                     AppConfigurationDisableLogging))
        mask |= APP_CONFIGURATION_RESULT_LOGGING;
    if (!ApplySwitch(c, r->enableAutoAnswer, AppConfigurationIsAutoAnswerEnabled(c), AppConfigurationEnableAutoAnswer,
                     AppConfigurationDisableAutoAnswer))
        mask |= APP_CONFIGURATION_RESULT_AUTO_ANSWER;
    // This switch has one setter taking the value instead of an enable and disable pair, so the
    // comparison of ApplySwitch is written out here.
    if ((r->enableLogWindow != 0) != (AppConfigurationIsLogWindowEnabled(c) != 0) &&
        !AppConfigurationSetLogWindow(c, r->enableLogWindow != 0 ? ZET_TRUE : ZET_FALSE))
        mask |= APP_CONFIGURATION_RESULT_LOG_WINDOW;
    if (!ApplySwitch(c, r->enableEntryTone, AppConfigurationIsEntryToneEnabled(c), AppConfigurationEnableEntryTone,
                     AppConfigurationDisableEntryTone))
        mask |= APP_CONFIGURATION_RESULT_ENTRY_TONE;
    // Step 16.
    if (r->videoPreferences != old->videoPreferences) {
        // The check comes first because the setter's result is not looked at.
        if (AcceptedVideoPreference(r->videoPreferences)) {
            AppConfigurationSetVideoPreferences(c, r->videoPreferences);
        } else {
            mask |= APP_CONFIGURATION_RESULT_VIDEO_PREFERENCES;
            ZET_LOG_WARNING(gAppConfigurationRequestsCategory.Get(),
                            "Attempt to set invalid (%d) video preference mode is ignored", (int)r->videoPreferences);
        }
    }
    // Step 17: the proxy settings; the system's bits are never stored.
    const uint32_t oldProxy = old->proxySettings, newProxy = r->proxySettings, changedProxy = oldProxy ^ newProxy;
    // Going from 0x20 to 0x220 changes the option 0x200 while 0x20 is on, so discovery runs again.
    // Going from 0 to 0x200 changes the same option with 0x20 off and has no such effect.
    if ((changedProxy & kProxyDiscovery) || ((changedProxy & kProxyDiscoveryOptions) && (newProxy & kProxyAutomatic)))
        reconnect = discovery = true;
    if (changedProxy != 0) {
        if (changedProxy & kProxyForce)
            reconnect = true;
        // A request of 0x121 is stored as 0x21: the system bit 0x100 is removed, while 0x20 and
        // the force bit stay.
        const uint32_t stored = newProxy & ~kProxyNotStored;
        AppConfigurationSetProxySettings(c, stored);
        // Step 18 tests the bits in r, and SetFrom returns them to the caller, so both must see
        // the stored value.
        r->proxySettings = stored;
    }
    // Step 18: the web proxy and the portal.
    const auto proxyText = [&](std::string_view now, std::string_view before, TextSetter setter, bool always) {
        // An unchanged proxy text is neither written nor a reason to discover again.
        if (now == before)
            return;
        WriteText(c, setter, now);
        // Address, port and script address matter to the connection only while the automatic bit
        // is on; the user name and password are passed with always set, so they count in any mode.
        if (always || (r->proxySettings & kProxyAutomatic))
            reconnect = discovery = true;
    };
    proxyText(Text(r->webProxyAddress), Text(old->webProxyAddress), AppConfigurationSetWebProxyAddress, false);
    proxyText(Text(r->webProxyPort), Text(old->webProxyPort), AppConfigurationSetWebProxyPort, false);
    proxyText(Text(r->webProxyScriptUrl), Text(old->webProxyScriptUrl), AppConfigurationSetWebProxyScriptUrl, false);
    // As with the sign-in password, an empty web proxy password is left alone, and a non-empty one
    // always counts as changed.
    proxyText(Text(r->webProxyUsername), Text(old->webProxyUsername), AppConfigurationSetWebProxyUsername, true);
    if (!Text(r->webProxyPassword).empty())
        proxyText(Text(r->webProxyPassword), {}, AppConfigurationSetWebProxyPassword, true);
    // The portal does not affect how a proxy is found, so it asks for a reconnection without a new
    // discovery.
    if (Text(r->portalAddress) != Text(old->portalAddress)) {
        WriteText(c, AppConfigurationSetPortalAddress, Text(r->portalAddress));
        reconnect = true;
    }
    const std::string_view account = Text(r->verifyCertPortalAcct);
    // An emptied account goes through here too: the text and the pin are both cleared, and only
    // the warning is left out.
    if (account != Text(old->verifyCertPortalAcct)) {
        WriteText(c, AppConfigurationSetverifyCertPortalAcct, account);
        // The pin belonged to the portal of the account it replaces.
        AppConfigurationSetAccountWithoutCertificatePin(c, "");
        if (!account.empty())
            ZET_LOG_WARNING(gAppConfigurationRequestsCategory.Get(),
                            "The portal server of account %s will not be verified", std::string(account).c_str());
        reconnect = true;
    }
    // Step 19.
    WriteText(c, AppConfigurationSetRingtoneDeviceName, Text(r->ringtoneDeviceName));
    // Step 20.
    if (discovery) {
        // Done before the event is posted, so the reconnection it starts cannot use the proxy or
        // path remembered from the old settings.
        AppWpadClearCache();
        NorvuClientSoapResetConnectionPath();
    }
    // Step 21: the echo tracking follows the pair and the setting (no-op before statistics start).
    if (audioChanged || echoChanged)
        AudioEchoCouplingDataUpdate(logic);
    // Step 22: the manager connection belongs to the event thread.
    if (reconnect) {
        // The payload layout must match what AppConfigurationRequestsOnChanged expects, since a
        // payload of another size is ignored there. When nothing asked for a reconnection no event
        // is posted.
        const ConfigurationChange change{1};
        if (!OnEvent(logic, APP_EVENT_SOURCE_INTERNAL, APP_INTERNALEVENT_CONFIGURATION_CHANGED, &change,
                     sizeof change))
            ZET_LOG_WARNING(gAppConfigurationRequestsCategory.Get(),
                            "The manager connection is not reset after the configuration change");
    }
    // Zero means that no reported setting failed.
    return mask;
}

// The caller's bytes in an aligned record of the logic's allocator.
template <class R> class RecordCopy {
  public:
    // A failed allocation leaves a null record instead of throwing, so each user tests get()
    // before anything else. The contents start uninitialised: Get clears them, or SetFrom copies
    // over them.
    explicit RecordCopy(AppLogic *logic)
        : allocator_(logic->allocator), record_(static_cast<R *>(ZetAllocatorAllocate(allocator_, sizeof(R)))) {}
    ~RecordCopy() {
        if (record_ != nullptr)
            ZetAllocatorDeallocate(allocator_, record_, sizeof(R));
    }
    // A copied holder would release the same block twice.
    RecordCopy(const RecordCopy &) = delete;
    RecordCopy &operator=(const RecordCopy &) = delete;
    R *get() const { return record_; }

  private:
    // Must stay declared before record_: members are initialised in this order, and record_ is
    // allocated through it.
    ZetAllocator *allocator_;
    R *record_;
};

// Works on a private copy and writes the caller's record once at the end, so a failure leaves that
// record untouched and a half-filled one is not seen. extend may be null and is used for the
// extended layout.
template <class R> int32_t GetInto(AppLogic *logic, void *record, void (*extend)(AppLogic *, R *)) {
    RecordCopy<R> copy(logic);
    if (copy.get() == nullptr) {
        ZET_LOG_ERROR(gAppConfigurationRequestsCategory.Get(), "No memory for the configuration record");
        return NORVU_CLIENT_REQUEST_RESULT_FAILED;
    }
    {
        // The lock covers reading the settings only. The second names are added after it is
        // released, since they touch nothing but the copy and the device layer.
        std::lock_guard<std::mutex> guard(logic->configurationLock);
        Get(logic, copy.get());
    }
    if (extend != nullptr)
        extend(logic, copy.get());
    // The caller's address need not be aligned for R, hence a byte copy and not an assignment.
    memcpy(record, copy.get(), sizeof(R));
    return NORVU_CLIENT_REQUEST_RESULT_DONE;
}

// Takes the caller's bytes once, so changes the caller makes to the record during the set have no
// effect. The snapshot is scratch room for Set, allocated here because both blocks must exist
// before any setting is touched.
template <class R> int32_t SetFrom(AppLogic *logic, void *record) {
    RecordCopy<R> wanted(logic), snapshot(logic);
    if (wanted.get() == nullptr || snapshot.get() == nullptr) {
        ZET_LOG_ERROR(gAppConfigurationRequestsCategory.Get(), "No memory for the configuration record");
        return NORVU_CLIENT_REQUEST_RESULT_FAILED;
    }
    memcpy(wanted.get(), record, sizeof(R));
    uint32_t mask;
    {
        // Held for the whole set, so another get or set cannot come between the snapshot and the
        // changes based on it.
        std::lock_guard<std::mutex> guard(logic->configurationLock);
        mask = Set(logic, wanted.get(), snapshot.get());
    }
    auto *bytes = static_cast<uint8_t *>(record);
    // Only the two fields that Set may replace are written back; the rest of the caller's record,
    // passwords included, stays as it was sent. The offsets are used on bytes because the record
    // may be unaligned.
    memcpy(bytes + offsetof(R, proxySettings), &wanted.get()->proxySettings, sizeof(uint32_t));
    memcpy(bytes + offsetof(R, deviceSelectionMethod), &wanted.get()->deviceSelectionMethod, sizeof(uint32_t));
    // After a completed set the result is the mask of failed settings, not a plain done code.
    return (int32_t)mask;
}

// Passed to GetInto as the extension step. It needs the names and counts that Get has already
// filled in.
void ExtendNames(AppLogic *logic, NorvuClientConfigurationEx *r) {
    FillSecondNames(logic, DEVICE_KIND_MICROPHONE, r->microphones, r->numberMicrophones);
    FillSecondNames(logic, DEVICE_KIND_SPEAKER, r->speakers, r->numberSpeakers);
    FillSecondNames(logic, DEVICE_KIND_CAMERA, r->cameras, r->numberCameras);
}

} // namespace

int32_t OnGuiGetConfigurationRequest(AppLogic *logic, void *record, uint32_t size) {
    // The size must match exactly. It is the only sign of which layout the caller uses, and
    // GetInto copies a full record to the address.
    if (record == nullptr || size != sizeof(NorvuClientConfiguration)) {
        ZET_LOG_ERROR(gAppConfigurationRequestsCategory.Get(), "Configuration record of %u bytes refused", size);
        return NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE;
    }
    return GetInto<NorvuClientConfiguration>(logic, record, nullptr);
}

int32_t OnGuiSetConfigurationRequest(AppLogic *logic, void *record, uint32_t size) {
    // Refused before anything is read from the record, so no setting is changed.
    if (record == nullptr || size != sizeof(NorvuClientConfiguration)) {
        ZET_LOG_ERROR(gAppConfigurationRequestsCategory.Get(), "Configuration record of %u bytes refused", size);
        return NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE;
    }
    return SetFrom<NorvuClientConfiguration>(logic, record);
}

// Takes no size: AppConfigurationRequestsOnPrivateRequest has compared it with the extended
// layout, and any other caller must do the same. The set below relies on this too.
int32_t OnGuiGetConfigurationRequestEx(AppLogic *logic, void *record) {
    return GetInto<NorvuClientConfigurationEx>(logic, record, ExtendNames);
}

int32_t OnGuiSetConfigurationRequestEx(AppLogic *logic, void *record) {
    return SetFrom<NorvuClientConfigurationEx>(logic, record);
}

// Only disabling has an effect beyond the log: the three stored kiosk picks are emptied, so a
// later return to kiosk mode does not start from them.
void LogicControlKioskDeviceSelectionMethod(AppLogic *logic, ZetBool enable) {
    if (enable) {
        ZET_LOG_INFO(gAppConfigurationRequestsCategory.Get(), "Kiosk device selection method is enabled.");
        return;
    }
    ZET_LOG_INFO(gAppConfigurationRequestsCategory.Get(), "Kiosk device selection method is disabled.");
    AppConfiguration *c = AppSignInConfiguration(logic);
    // Without a store there are no picks to clear.
    if (c == nullptr)
        return;
    AppConfigurationSetSelectedCameraKioskMode(c, "");
    AppConfigurationSetSelectedMicKioskMode(c, "");
    AppConfigurationSetSelectedSpkKioskMode(c, "");
}

// Sets the label on the present renderer only; it is not saved in rendererLabel, from which Set
// takes the label when names are turned on. Without an application object nothing happens, and a
// null text shows an empty label.
void AppLogicApplyRendererLabel(AppLogic *logic, const char *text) {
    AppLogicAppObjReader reader(logic);
    if (reader.get() != nullptr)
        ApplyLabel(reader.get(), text != nullptr ? text : "");
}

// The return value says whether the request was a configuration request at all, not whether it
// worked; that is in *result, which stays untouched when false is returned.
ZetBool AppConfigurationRequestsOnRequest(AppLogic *logic, uint32_t request, void *record, uint32_t size,
                                          int32_t *result) {
    if (request == NORVU_CLIENT_REQUEST_GET_CONFIGURATION)
        *result = OnGuiGetConfigurationRequest(logic, record, size);
    else if (request == NORVU_CLIENT_REQUEST_SET_CONFIGURATION)
        *result = OnGuiSetConfigurationRequest(logic, record, size);
    else
        return ZET_FALSE;
    return ZET_TRUE;
}

ZetBool AppConfigurationRequestsOnPrivateRequest(AppLogic *logic, const NorvuClientPrivateRequest *envelope) {
    // One flag is enough to choose between the two calls below, because any third type has left by
    // then.
    const bool get = envelope->requestType == NORVU_CLIENT_PRIVATE_REQUEST_GET_CONFIGURATION_EX;
    if (!get && envelope->requestType != NORVU_CLIENT_PRIVATE_REQUEST_SET_CONFIGURATION_EX)
        return ZET_FALSE;
    // The envelope carries the record's address as an integer, which is turned back into a pointer
    // here.
    void *record = reinterpret_cast<void *>(static_cast<uintptr_t>(envelope->data));
    if (record == nullptr || envelope->dataSize != sizeof(NorvuClientConfigurationEx)) {
        ZET_LOG_ERROR(gAppConfigurationRequestsCategory.Get(), "Extended configuration record of %u bytes refused",
                      envelope->dataSize);
        // A refused record still counts as handled, so the request is not offered elsewhere. The
        // envelope is const, and the outcome shows only in the log.
        return ZET_TRUE;
    }
    if (get)
        OnGuiGetConfigurationRequestEx(logic, record);
    else
        OnGuiSetConfigurationRequestEx(logic, record);
    return ZET_TRUE;
}

// Carries the plain layout inside an in-event and routes it through AppLogicOnRequest like an
// ordinary request. True means the event was one of the two types, even if it was refused.
ZetBool AppConfigurationRequestsOnGuiEvent(AppLogic *logic, const AppLogicEvent *event) {
    const bool get = event->type == NORVU_CLIENT_PRIVATE_IN_EVENT_GET_CONFIGURATION;
    if (!get && event->type != NORVU_CLIENT_PRIVATE_IN_EVENT_SET_CONFIGURATION)
        return ZET_FALSE;
    // Checked before the nested record is addressed, so the offset below stays inside the event's
    // block.
    if (event->parameter == nullptr || event->size != sizeof(NorvuClientPrivateInEventConfiguration)) {
        ZET_LOG_ERROR(gAppConfigurationRequestsCategory.Get(), "Configuration in-event of %u bytes refused",
                      event->size);
        return ZET_TRUE;
    }
    auto *bytes = static_cast<uint8_t *>(event->parameter);
    // Points into the event itself: a get fills the record in place and the same block is then
    // sent back.
    void *configuration = bytes + offsetof(NorvuClientPrivateInEventConfiguration, configuration);
    const uint32_t size = sizeof(NorvuClientConfiguration);
    // A set sends no out-event, and its result mask is not passed on.
    if (!get) {
        AppLogicOnRequest(logic, NORVU_CLIENT_REQUEST_SET_CONFIGURATION, configuration, size);
        return ZET_TRUE;
    }
    // The page waits for the answer: it comes whatever the request's result.
    AppLogicOnRequest(logic, NORVU_CLIENT_REQUEST_GET_CONFIGURATION, configuration, size);
    // The whole in-event goes back, so the fields around the configuration return as they were
    // received.
    AppLogicSendOutEvent(logic, NORVU_CLIENT_PRIVATE_OUT_EVENT_CONFIGURATION, bytes, event->size);
    return ZET_TRUE;
}

void AppConfigurationRequestsOnChanged(AppLogic *logic, AppLogicEvent *event) {
    // Starts as zero, so an event with a missing or wrongly sized payload refreshes the sign-in
    // but does not touch the connection.
    ConfigurationChange change{};
    if (event->parameter != nullptr && event->size == sizeof change)
        memcpy(&change, event->parameter, sizeof change);
    // Done before any reset, so a new connection is made with the changed settings.
    AppSignInRefreshCurrent(logic);
    if (!change.reconnect)
        return;
    // Only the idle state allows the link to be reset at once; in every other state the path
    // choice alone is cleared.
    if (logic->state.load() == APP_STATE_IDLE) {
        LogicResetEmcp(logic);
        return;
    }
    // In a call the link stays; the next reconnection starts with the first path.
    ZET_LOG_INFO(gAppConfigurationRequestsCategory.Get(), "NorvuManager connection path choice reset");
    // All three fields are cleared together, so no part of the earlier path choice is left for the
    // next reconnection.
    logic->signIn.pathKind = 0;
    logic->signIn.pathSet = 0;
    logic->signIn.preferredPath = 0;
}
