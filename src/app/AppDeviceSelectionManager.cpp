// The device selection manager. Every public operation opens one Scope that
// takes the list locks it needs in the fixed order (microphone, speaker,
// camera) and keeps them to its end; operations and database hooks called
// inside it reuse that scope instead of locking again, so no lock is ever
// taken after a database lock.
#include "app/AppDeviceSelectionManager.h"

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "Os/ZetLog.h"
#include "app/AppLogCategory.h"
#include "devices/ZetAudioDeviceManager.h"

namespace {

// Keeps one current list each for speakers, microphones and cameras and decides which device of a
// list is selected. A new list enters through DeviceSelectionManagerSetNewDeviceList, and
// DeviceSelectionDeviceListModified replaces the old devices and branches by kind and by the
// configured method: kiosk, system default or history. When a microphone is chosen,
// SelectAecAndAgc may then adjust the echo cancellation and gain control bits in its flags.
// Selections are written to the configuration as texts, and sets used in a conference go to the
// selection database. The shared state lives in TheModule, and a list is refused until
// DeviceSelectionManagerInitialize has set ready.
constexpr uint32_t kNoDevice = DEVICE_SELECTION_NO_DEVICE;
constexpr const char *kSameAsSystem = "Same as system";

// Folds just the ASCII letters A to Z and ignores the locale, so the bytes of other UTF-8 letters
// compare exactly as they are.
char AppDeviceSelectionManagerLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Unequal lengths end the comparison first, which also keeps b[i] in range inside the loop. Device
// ids and the virtual device's name are compared this way.
bool AppDeviceSelectionManagerEqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AppDeviceSelectionManagerLower(a[i]) != AppDeviceSelectionManagerLower(b[i]))
            return false;
    return true;
}

bool IsAudio(uint32_t kind) { return kind == DEVICE_KIND_SPEAKER || kind == DEVICE_KIND_MICROPHONE; }
// Kind 0 and values above 3 fail here. Callers test this before using kind - 1 as an index into
// the settings table or the module's lists.
bool IsKnown(uint32_t kind) { return IsAudio(kind) || kind == DEVICE_KIND_CAMERA; }
const char *AppDeviceSelectionManagerText(const ZetString *s) { return ZetStringCStr(s); }
std::string_view View(const ZetString *s) { return {ZetStringCStr(s), ZetStringLength(s)}; }

// The configuration accessors of one kind.
struct KindSettings {
    // Completes the accessor names in error messages: "Speaker" becomes
    // "AppConfigurationClearSpeakers()" in DeviceSelectionStoreDeviceList, which appends the
    // plural s itself.
    const char *label; // as the accessors name the kind
    uint32_t (*count)(AppConfiguration *);
    const char *(*entry)(AppConfiguration *, uint32_t);
    ZetBool (*clear)(AppConfiguration *);
    ZetBool (*add)(AppConfiguration *, const char *);
    // The selected, kiosk and OS default settings hold one text each in the form SelectionText
    // builds. An empty text means that nothing is chosen.
    const char *(*getSelected)(AppConfiguration *);
    ZetBool (*setSelected)(AppConfiguration *, const char *);
    const char *kioskLabel;
    const char *(*getKiosk)(AppConfiguration *);
    ZetBool (*setKiosk)(AppConfiguration *, const char *);
    // Null for cameras, so the code paths that call these two must admit audio kinds only, as
    // DeviceSelectionManagerGetOsDefaultDeviceDetail does with IsAudio.
    const char *(*getOsDefault)(AppConfiguration *);
    ZetBool (*setOsDefault)(AppConfiguration *, const char *);
};

// The rows must stay in the order of the kind numbers, because SettingsOf indexes with kind - 1:
// speaker 1 reads row 0, microphone 2 reads row 1 and camera 3 reads row 2.
const KindSettings kSettings[3] = {
    {"Speaker", AppConfigurationGetSpeakersCount, AppConfigurationGetSpeaker, AppConfigurationClearSpeakers,
     AppConfigurationAddSpeaker, AppConfigurationGetSelectedSpeaker, AppConfigurationSetSelectedSpeaker, "Spk",
     AppConfigurationGetSelectedSpkKioskMode, AppConfigurationSetSelectedSpkKioskMode,
     AppConfigurationGetSelectedSpkOsDefaultMode, AppConfigurationSetSelectedSpkOsDefaultMode},
    {"Microphone", AppConfigurationGetMicrophonesCount, AppConfigurationGetMicrophone, AppConfigurationClearMicrophones,
     AppConfigurationAddMicrophone, AppConfigurationGetSelectedMicrophone, AppConfigurationSetSelectedMicrophone, "Mic",
     AppConfigurationGetSelectedMicKioskMode, AppConfigurationSetSelectedMicKioskMode,
     AppConfigurationGetSelectedMicOsDefaultMode, AppConfigurationSetSelectedMicOsDefaultMode},
    {"Camera", AppConfigurationGetCamerasCount, AppConfigurationGetCamera, AppConfigurationClearCameras,
     AppConfigurationAddCamera, AppConfigurationGetSelectedCamera, AppConfigurationSetSelectedCamera, "Camera",
     AppConfigurationGetSelectedCameraKioskMode, AppConfigurationSetSelectedCameraKioskMode, nullptr, nullptr},
};
// Does no range check of its own. A kind of 0 would wrap to a huge index, so the kind has to be
// validated before the call.
const KindSettings &SettingsOf(uint32_t kind) { return kSettings[kind - 1]; }

// Declared ahead of its definition because the module below uses it as the initial value of the
// system default query.
ZetBool ManagersOsDefault(uint32_t kind, void *deviceManager, ZetString *name, ZetString *id, ZetBool quiet);

// The state shared by all operations. The members are atomics because they are read without a
// lock; the contents of a list are guarded by that list's own mutex, which a Scope takes.
struct AppDeviceSelectionManagerModule {
    std::atomic<CurrentDeviceList *> lists[3] = {}; // by kind - 1
    // Gate for DeviceSelectionManagerSetNewDeviceList, which refuses new lists while this is
    // false.
    std::atomic<bool> ready{false};
    std::atomic<AppConfiguration *> configuration{nullptr};
    std::atomic<ZetAllocator *> allocator{nullptr};
    // Replaceable through DeviceSelectionManagerSetOsDefaultQuery and never null, so
    // NorvuClientGetOSDefaultDevice calls it without a test.
    std::atomic<DeviceSelectionOsDefaultQuery> query{ManagersOsDefault};
};

// A function-local static is built on first use, so the module exists however early another part
// of the program calls in.
AppDeviceSelectionManagerModule &TheModule() {
    static AppDeviceSelectionManagerModule module;
    return module;
}

// Reads the pointer without taking the list's lock. The result tells whether a list exists;
// reading or changing its contents needs a Scope.
CurrentDeviceList *ListOf(uint32_t kind) {
    return IsKnown(kind) ? TheModule().lists[kind - 1].load(std::memory_order_acquire) : nullptr;
}
AppConfiguration *AppDeviceSelectionManagerConfiguration() {
    return TheModule().configuration.load(std::memory_order_acquire);
}
// Reads the configuration afresh on each call, so a changed method applies from the next decision
// on. Without a configuration the history method is used.
uint32_t Method() {
    AppConfiguration *configuration = AppDeviceSelectionManagerConfiguration();
    return configuration != nullptr ? AppConfigurationGetDeviceSelectionMethod(configuration)
                                    : DEVICE_SELECTION_METHOD_HISTORY;
}
// Copies a settings text at once: the store keeps it only until the field is next set.
std::string SettingText(const char *(*getter)(AppConfiguration *)) {
    AppConfiguration *configuration = AppDeviceSelectionManagerConfiguration();
    // A missing configuration and a null setting both end as an empty string, which callers treat
    // as "nothing chosen". The length limit bounds how much of a long setting is copied.
    const char *text = configuration != nullptr ? getter(configuration) : nullptr;
    return text != nullptr ? std::string(text, strnlen(text, DEVICE_SELECTION_TEXT_MAX)) : std::string();
}
bool WriteSetting(ZetBool (*setter)(AppConfiguration *, const char *), const std::string &text) {
    // A missing configuration counts as a failed write, so callers log it in the same way as a
    // refusal by the setter.
    AppConfiguration *configuration = AppDeviceSelectionManagerConfiguration();
    return configuration != nullptr && setter(configuration, text.c_str());
}

// Lock ranks: microphone, speaker, camera.
int Rank(uint32_t kind) { return kind == DEVICE_KIND_MICROPHONE ? 0 : kind == DEVICE_KIND_SPEAKER ? 1 : 2; }
// Counts this thread's list locks, indexed by Rank and not by kind - 1. Microphone is kind 2 but
// rank 0, speaker is kind 1 but rank 1, and camera is third in both.
thread_local uint32_t tHeld[3];

// The lists one operation holds. A scope opened inside another takes no lock:
// it sees the lists of the outer scope, and a list the outer one does not hold
// is absent for it.
class Scope {
  public:
    // With no scope open on this thread the constructor locks the lists asked for; otherwise it
    // copies list pointers from the enclosing scope. An audio scope opened inside a camera-only
    // scope therefore sees neither audio list, even when both exist.
    Scope(bool audio, bool camera) : outer_(current_) {
        if (outer_ != nullptr) {
            if (audio) {
                lists_[DEVICE_KIND_SPEAKER - 1] = outer_->lists_[DEVICE_KIND_SPEAKER - 1];
                lists_[DEVICE_KIND_MICROPHONE - 1] = outer_->lists_[DEVICE_KIND_MICROPHONE - 1];
            }
            if (camera)
                lists_[DEVICE_KIND_CAMERA - 1] = outer_->lists_[DEVICE_KIND_CAMERA - 1];
        } else {
            if (audio) {
                // Microphone before speaker before camera is the order Take asserts. Another order
                // here could deadlock against a thread that already holds one lock and waits for
                // the next.
                Take(DEVICE_KIND_MICROPHONE);
                Take(DEVICE_KIND_SPEAKER);
            }
            if (camera)
                Take(DEVICE_KIND_CAMERA);
        }
        // Published last, when the pointers are filled in, so that a scope opened later on this
        // thread copies a complete set.
        current_ = this;
    }
    // Restores the enclosing scope and releases the locks in the reverse of the order they were
    // taken. A nested scope has no guards, so its end releases nothing.
    ~Scope() {
        current_ = outer_;
        for (int r = 2; r >= 0; --r)
            if (guards_[r]) {
                guards_[r].reset();
                --tHeld[r];
            }
    }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

    CurrentDeviceList *List(uint32_t kind) const { return IsKnown(kind) ? lists_[kind - 1] : nullptr; }
    CurrentDeviceList *Microphones() const { return lists_[DEVICE_KIND_MICROPHONE - 1]; }
    CurrentDeviceList *Speakers() const { return lists_[DEVICE_KIND_SPEAKER - 1]; }
    // The other audio list, since microphone and speaker are chosen as a pair. Cameras have no
    // partner, and an audio partner may also be null because its list has not been created yet.
    CurrentDeviceList *Partner(uint32_t kind) const {
        return kind == DEVICE_KIND_MICROPHONE ? Speakers() : kind == DEVICE_KIND_SPEAKER ? Microphones() : nullptr;
    }

  private:
    void Take(uint32_t kind) {
        // A list that does not exist yet is skipped without an error and stays null in lists_, so
        // users of a scope must test the pointer they get.
        CurrentDeviceList *list = ListOf(kind);
        if (list == nullptr)
            return;
        // The guard is stored under the rank while the list pointer is stored under kind - 1.
        // Mixing the two indexes would release or return the wrong list for the audio kinds.
        const int rank = Rank(kind);
        // The fixed order: nothing of a later rank is held when a lock is first taken.
        for (int later = rank + 1; later < 3; ++later)
            ZET_ASSERT(tHeld[rank] > 0 || tHeld[later] == 0);
        guards_[rank].emplace(&list->lock);
        ++tHeld[rank];
        lists_[kind - 1] = list;
    }

    // The innermost scope of this thread. It must be thread-local, because another thread's scope
    // says nothing about the locks held here.
    static thread_local Scope *current_;
    Scope *outer_;
    CurrentDeviceList *lists_[3] = {};
    // Indexed by rank. Optional, because a scope may hold some of the locks or, when nested, none.
    std::optional<ZetMutexGuard> guards_[3];
};
thread_local Scope *Scope::current_ = nullptr;

uint32_t Size(const CurrentDeviceList *list) { return (uint32_t)ZetVector_DeviceDetailSize(&list->devices); }
DeviceDetail *AppDeviceSelectionManagerAt(const CurrentDeviceList *list, uint32_t i) {
    return ZetVector_DeviceDetailAt(&list->devices, i);
}
// Accepts a null list and checks the index against the current size, so "no list", "no selection"
// and an index beyond the list all come back as null. The pointer refers into the list and is
// usable only while the list is locked and its devices are not replaced.
DeviceDetail *Selected(const CurrentDeviceList *list) {
    return list != nullptr && list->selectedIndex < Size(list) ? AppDeviceSelectionManagerAt(list, list->selectedIndex)
                                                               : nullptr;
}
// Yields an empty string rather than null, so the result can be passed to a %s log format
// directly.
const char *SelectedName(const CurrentDeviceList *list) {
    const DeviceDetail *d = Selected(list);
    return d != nullptr ? AppDeviceSelectionManagerText(&d->name) : "";
}

// A DeviceDetail on the stack with its strings on allocator.
struct Detail {
    DeviceDetail d;
    // Whether construction succeeded. The destructor checks it, since a record that was not built
    // must not be destroyed.
    bool made;
    explicit Detail(ZetAllocator *allocator) : made(DeviceDetailConstructDefault(&d, allocator) != nullptr) {}
    // The const_cast is there because the C-style copy function takes a non-const source.
    explicit Detail(const DeviceDetail *source)
        : made(DeviceDetailConstructCopy(&d, const_cast<DeviceDetail *>(source))) {}
    ~Detail() {
        if (made)
            DeviceDetailDestruct(&d);
    }
    Detail(const Detail &) = delete;
    Detail &operator=(const Detail &) = delete;
};

// Owns a temporary device vector and destroys it on each way out of a function. Copying is deleted
// so that two owners cannot destroy the same vector.
struct Devices {
    ZetVector_DeviceDetail v;
    explicit Devices(ZetAllocator *allocator) { ZetVector_DeviceDetailConstructDefault(&v, allocator); }
    ~Devices() { ZetVector_DeviceDetailDestruct(&v); }
    Devices(const Devices &) = delete;
    Devices &operator=(const Devices &) = delete;
};

// "<name>:DevId=<id>", name and id escaped, at most 1024 characters.
std::string SelectionText(const DeviceDetail *detail, ZetAllocator *allocator) {
    // Escaping keeps ',' and ';' out of the stored text: the name "USB, Desk" with the id "a;b"
    // gives "USB%2C Desk:DevId=a%3Bb". If either escape fails the text stays empty, which readers
    // of the setting take as no selection.
    ZetString name, id;
    ZetStringConstructDefault(&name, allocator);
    ZetStringConstructDefault(&id, allocator);
    std::string text;
    if (DeviceSelectionEscapeText(AppDeviceSelectionManagerText(&detail->name), &name) &&
        DeviceSelectionEscapeText(AppDeviceSelectionManagerText(&detail->id), &id))
        text = std::string(View(&name)) + ":DevId=" + std::string(View(&id));
    ZetStringDestruct(&name);
    ZetStringDestruct(&id);
    if (text.size() > DEVICE_SELECTION_TEXT_MAX)
        text.resize(DEVICE_SELECTION_TEXT_MAX);
    return text;
}

// Stores an already built text as the selected device of kind. Callers pass an empty string to
// record that nothing is selected, and a failed write is logged here.
bool WriteSelected(uint32_t kind, const std::string &text) {
    if (WriteSetting(SettingsOf(kind).setSelected, text))
        return true;
    ZET_LOG_ERROR(AppLogCategory(), "AppConfigurationSetSelected%s() returned error!", SettingsOf(kind).label);
    return false;
}

// Writes the list's current selection, or an empty text when there is none, so the setting follows
// a cleared selection too. The list must be held by the caller's scope.
bool WriteSelectedDevice(uint32_t kind, const CurrentDeviceList *list) {
    const DeviceDetail *d = Selected(list);
    return WriteSelected(kind, d != nullptr ? SelectionText(d, list->allocator) : std::string());
}

// Parses "<name>:DevId=<id>" into detail; kind sets the kind and recommended bits.
bool GetUserSelectedDeviceDetailFromText(const std::string &text, DeviceDetail *detail, uint32_t kind) {
    // Cleared before parsing, so bits from an earlier use of detail do not survive. A failure
    // further down can still leave the name or id changed, so detail counts only when the result
    // is true.
    detail->flags = 0;
    // Splits at the first marker, whose length is the 7 used below. For "Desk Mic:DevId=42", at is
    // 8, the id starts at 15 and its length is 17 - 8 - 7 = 2.
    const size_t at = text.find(":DevId=");
    if (at == std::string::npos) {
        ZET_LOG_ERROR(AppLogCategory(), "Device name is not in the device details text");
        return false;
    }
    ZetString *name = &detail->name;
    if (!DeviceSelectionUnescapeText(text.c_str(), at, name))
        return false;
    // An oversized name is noted but the id is still parsed, so detail holds both parts when the
    // function then returns false. The limit matches the fixed name field of a
    // DeviceListRecordEntry.
    bool nameTaken = true;
    if (ZetStringLength(name) >= DEVICE_LIST_NAME_SIZE) {
        ZET_LOG_ERROR(AppLogCategory(), "Device name length is too large = %u", (unsigned)ZetStringLength(name));
        nameTaken = false;
    }
    if (!DeviceSelectionUnescapeText(text.c_str() + at + 7, text.size() - at - 7, &detail->id))
        return false;
    if (!nameTaken)
        return false;
    // The recommended bit is not part of the text, so it is judged again on each read. For the
    // virtual device the answer depends on the physical device behind it at that moment.
    if (DeviceSelectionManagerIsDeviceNameRecommended(kind, AppDeviceSelectionManagerText(name)))
        detail->flags |= DEVICE_DETAIL_RECOMMENDED;
    detail->flags |= kind == DEVICE_KIND_SPEAKER      ? DEVICE_DETAIL_KIND_SPEAKER
                     : kind == DEVICE_KIND_MICROPHONE ? DEVICE_DETAIL_KIND_MICROPHONE
                                                      : 0u;
    return true;
}

bool IsSameDeviceByNameAndId(uint32_t kind, std::string_view nameA, std::string_view idA, std::string_view nameB,
                             std::string_view idB) {
    // An empty name or id on either side means "not the same", even when both sides are equally
    // empty.
    if (nameA.empty() || idA.empty() || nameB.empty() || idB.empty())
        return false;
    // When either name is generic the name cannot tell two devices apart, so the ids decide,
    // ignoring case. Otherwise the database's name rule decides and the ids play no part, so a
    // device that returns under a new id is still recognised.
    const std::string a(nameA), b(nameB);
    if (IsGenericDeviceName(a.c_str()) || IsGenericDeviceName(b.c_str()))
        return AppDeviceSelectionManagerEqualIgnoringCase(idA, idB);
    return DeviceSelectionDBIsSameDeviceName(kind, a.c_str(), b.c_str());
}

bool IsDeviceInList(const CurrentDeviceList *list, const DeviceListRecordEntry *entry) {
    // Compares by IsSameDeviceByNameAndId and not by exact text, so a device whose id alone
    // changed still counts as present, provided its name is not generic.
    for (uint32_t i = 0; i < Size(list); ++i)
        if (IsSameDeviceByNameAndId(list->kind, entry->name, entry->id,
                                    View(&AppDeviceSelectionManagerAt(list, i)->name),
                                    View(&AppDeviceSelectionManagerAt(list, i)->id)))
            return true;
    return false;
}

bool IsDeviceListChanged(const DeviceListRecord *record, const CurrentDeviceList *list) {
    // A different count settles the question at once. With equal counts the record's devices are
    // looked up in the list, so order and flags do not matter: a record of B, A against a list of
    // A, B is unchanged.
    if (record->count != Size(list))
        return true;
    for (uint32_t i = 0; i < record->count; ++i)
        if (!IsDeviceInList(list, &record->entries[i]))
            return true;
    return false;
}

// ---- The system default and the virtual device ----

ZetBool ManagersOsDefault(uint32_t kind, void *deviceManager, ZetString *name, ZetString *id, ZetBool quiet) {
    // Cameras are turned away because the audio managers below are the only sources of a system
    // default here.
    if (kind != DEVICE_KIND_SPEAKER && kind != DEVICE_KIND_MICROPHONE) {
        ZET_LOG_ERROR(AppLogCategory(), "Invalid device type = %d", (int)kind);
        return ZET_FALSE;
    }
    // Quiet lowers the level of this message from error to debug and changes nothing else.
    // Selection code passes it while initialising, when InitializeDeviceList supplies no device
    // manager.
    if (deviceManager == nullptr || name == nullptr || id == nullptr) {
        if (quiet)
            ZET_LOG_DEBUG(AppLogCategory(), "Invalid device manager object for device = %d", (int)kind);
        else
            ZET_LOG_ERROR(AppLogCategory(), "Invalid device manager object for device = %d", (int)kind);
        return ZET_FALSE;
    }
    const ZetString *defaultName = nullptr;
    const ZetString *defaultId = nullptr;
    if (kind == DEVICE_KIND_SPEAKER) {
        // The untyped pointer is cast by kind alone, so the speaker list must carry a playback
        // manager and the microphone list a capturer manager.
        ZetAudioPlaybackDevice *device =
            ZetAudioPlaybackManagerGetDefaultDevice(static_cast<ZetAudioPlaybackManager *>(deviceManager));
        if (device != nullptr) {
            defaultName = ZetAudioPlaybackDeviceGetName(device);
            defaultId = ZetAudioPlaybackDeviceGetId(device);
        }
    } else {
        ZetAudioCapturer *device =
            ZetAudioCapturerManagerGetDefaultDevice(static_cast<ZetAudioCapturerManager *>(deviceManager));
        if (device != nullptr) {
            defaultName = ZetAudioCapturerGetName(device);
            defaultId = ZetAudioCapturerGetId(device);
        }
    }
    // Reached with nulls when the system has no default device of this kind. The outputs are
    // untouched in that case.
    if (defaultName == nullptr || defaultId == nullptr)
        return ZET_FALSE;
    return ZetStringAssign(name, defaultName) != nullptr && ZetStringAssign(id, defaultId) != nullptr ? ZET_TRUE
                                                                                                      : ZET_FALSE;
}

bool IsSameAsSystem(std::string_view name) { return AppDeviceSelectionManagerEqualIgnoringCase(name, kSameAsSystem); }

// The physical device behind the virtual device of the list's device manager.
bool GetPhysicalDeviceDetailsOfVirtualDevice(const CurrentDeviceList *list, DeviceDetail *detail) {
    // The list supplies both the kind and the device manager, so the two match. A null list gives
    // false without a call.
    return list != nullptr &&
           NorvuClientGetPhysicalDeviceOfVirtualDevice(list->kind, list->deviceManager, &detail->name, &detail->id);
}

// True when the system's default device of kind has list's device's name.
bool IsDeviceCurrentOsDefaultDevice(uint32_t kind, const CurrentDeviceList *list, const DeviceDetail *device) {
    if (list == nullptr || device == nullptr) {
        ZET_LOG_DEBUG(AppLogCategory(), "There are no device of type %d in the list", (int)kind);
        return false;
    }
    // Compares the names exactly and leaves the ids out, as FindOsDefault does. An empty default
    // name matches nothing.
    Detail def(list->allocator);
    if (!NorvuClientGetOSDefaultDevice(kind, list->deviceManager, &def.d.name, &def.d.id, ZET_FALSE))
        return false;
    return ZetStringLength(&def.d.name) > 0 && View(&def.d.name) == View(&device->name);
}

// The first device of list named exactly as the system default of kind; the
// found device takes the default's id. kNoDevice when there is none.
uint32_t FindOsDefault(const CurrentDeviceList *list, const DeviceDetail *def) {
    // An empty default name must not match a listed device that has an empty name, so it ends the
    // search here.
    if (ZetStringLength(&def->name) == 0)
        return kNoDevice;
    for (uint32_t i = 0; i < Size(list); ++i)
        if (View(&AppDeviceSelectionManagerAt(list, i)->name) == View(&def->name)) {
            // The system's id is taken as the current one and replaces the listed id. The change
            // is made in the list itself, so the caller must hold the list's lock.
            if (View(&AppDeviceSelectionManagerAt(list, i)->id) != View(&def->id))
                ZetStringAssign(&AppDeviceSelectionManagerAt(list, i)->id, &def->id);
            return i;
        }
    return kNoDevice;
}

// ---- Echo cancellation and gain control ----

bool IsEchoCancellationNotRecommended(const Scope &scope, uint32_t microphoneIndex, uint32_t speakerIndex);

// Sets both bits of the microphone from the present pair and configuration. The microphone list
// must exist, because its selected index is read as soon as a speaker list exists; SelectAecAndAgc
// checks that before calling.
void AutomaticRule(const Scope &scope, DeviceDetail *microphone, bool writeSetting) {
    AppConfiguration *configuration = AppDeviceSelectionManagerConfiguration();
    CurrentDeviceList *speakers = scope.Speakers();
    CurrentDeviceList *microphones = scope.Microphones();
    // Echo cancellation goes off when the selected pair matches the same recommended row, as when
    // a headset provides both microphone and speaker. Without a speaker list it goes on.
    if (speakers != nullptr &&
        IsEchoCancellationNotRecommended(scope, microphones->selectedIndex, speakers->selectedIndex)) {
        microphone->flags &= ~DEVICE_DETAIL_ECHO_CANCELLATION;
        if (writeSetting && configuration != nullptr)
            AppConfigurationDisableEchoCancellation(configuration);
    } else {
        microphone->flags |= DEVICE_DETAIL_ECHO_CANCELLATION;
        if (writeSetting && configuration != nullptr)
            AppConfigurationEnableEchoCancellation(configuration);
    }
    // Gain control follows the configuration in this rule too; it does not depend on the pair.
    // Without a configuration it is off.
    const bool agc = configuration != nullptr && AppConfigurationIsAudioAGCEnabled(configuration);
    microphone->flags =
        agc ? microphone->flags | DEVICE_DETAIL_GAIN_CONTROL : microphone->flags & ~DEVICE_DETAIL_GAIN_CONTROL;
}

// Takes both bits from the configuration and clears them first, so old bits do not linger. Flags
// of 29 with echo cancellation off and gain control on become 21: 29 loses 8 and 16, leaving 5,
// and 16 is added back.
void SettingsRule(DeviceDetail *microphone) {
    AppConfiguration *configuration = AppDeviceSelectionManagerConfiguration();
    const bool aec = configuration != nullptr && AppConfigurationIsEchoCancellationEnabled(configuration);
    const bool agc = configuration != nullptr && AppConfigurationIsAudioAGCEnabled(configuration);
    microphone->flags &= ~(DEVICE_DETAIL_ECHO_CANCELLATION | DEVICE_DETAIL_GAIN_CONTROL);
    microphone->flags |= (aec ? DEVICE_DETAIL_ECHO_CANCELLATION : 0u) | (agc ? DEVICE_DETAIL_GAIN_CONTROL : 0u);
}

// Tells whether device is the one saved as selected. It reads the setting as it is now, so the
// answer is useful only before the new selection is written over the saved one.
bool IsSelectedDeviceSameFromConfiguration(ZetAllocator *allocator, const DeviceDetail *device, uint32_t kind) {
    const std::string text = SettingText(SettingsOf(kind).getSelected);
    if (text.empty()) {
        ZET_LOG_DEBUG(AppLogCategory(), "The current %s is not selected", DeviceSelectionGetDeviceTypeName(kind));
        return false;
    }
    Detail stored(allocator);
    return GetUserSelectedDeviceDetailFromText(text, &stored.d, kind) &&
           IsSameDeviceByNameAndId(kind, View(&stored.d.name), View(&stored.d.id), View(&device->name),
                                   View(&device->id));
}

// Sets the microphone's echo cancellation and gain control bits according to why a selection was
// made. Causes 0 to 2 use the settings, 3 to 5 are for start-up, 6 to 9 and 11 to 13 use the pair,
// and 10 inherits from the device selected before. The caller selects the microphone first, since
// the current selection is what gets changed.
void SelectAecAndAgc(const Scope &scope, uint32_t cause, uint32_t inherited) {
    CurrentDeviceList *microphones = scope.Microphones();
    if (microphones == nullptr) {
        ZET_LOG_DEBUG(AppLogCategory(), "No mic for setting AEC and AGC");
        return;
    }
    // Covers the "no device" value; Selected below also catches an index that lies past the end of
    // the list.
    if (microphones->selectedIndex >= kNoDevice) {
        ZET_LOG_DEBUG(AppLogCategory(), "No valid device selected for setting AEC and AGC");
        return;
    }
    DeviceDetail *microphone = Selected(microphones);
    if (microphone == nullptr) {
        ZET_LOG_DEBUG(AppLogCategory(), "Invalid device details for setting AEC and AGC");
        return;
    }
    switch (cause) {
    case 0:
    case 1:
    case 2:
        // Used after a kiosk choice, a reselected previous microphone and a user's choice in OS
        // default mode. The settings are read and not written.
        SettingsRule(microphone);
        break;
    case 3:
    case 4:
    case 5:
        // At start-up the saved settings belong to the saved microphone. If the same device is
        // selected again they are kept; a different device gets the automatic rule, which also
        // overwrites the echo cancellation setting.
        if (IsSelectedDeviceSameFromConfiguration(microphones->allocator, microphone, DEVICE_KIND_MICROPHONE)) {
            SettingsRule(microphone);
            ZET_LOG_INFO(AppLogCategory(), "Selecting old mic %s during init and properties is %d",
                         AppDeviceSelectionManagerText(&microphone->name), (int)microphone->flags);
        } else {
            AutomaticRule(scope, microphone, true);
            ZET_LOG_INFO(AppLogCategory(), "Selecting mic %s during init and properties is %d",
                         AppDeviceSelectionManagerText(&microphone->name), (int)microphone->flags);
        }
        break;
    case 6:
    case 7:
    case 8:
        // Outside start-up an automatic choice of microphone is judged by the pair, without
        // comparing it with the saved device.
        AutomaticRule(scope, microphone, true);
        ZET_LOG_INFO(AppLogCategory(), "Selecting mic %s during auto device selection and properties is %d",
                     AppDeviceSelectionManagerText(&microphone->name), (int)microphone->flags);
        break;
    case 9:
        // Without a speaker list echo cancellation is on, and the setting stays as it is.
        AutomaticRule(scope, microphone, scope.Speakers() != nullptr);
        break;
    case 10:
        // Adds the previous microphone's bits and removes none. With 5 on the new device and 28 on
        // the old one, 28 & 24 is 24 and the result is 29.
        microphone->flags |= inherited & (DEVICE_DETAIL_ECHO_CANCELLATION | DEVICE_DETAIL_GAIN_CONTROL);
        break;
    case 11:
    case 12:
    case 13:
        // These causes follow a change of speaker, which can turn a matching pair into a mixed one
        // or the reverse, so the microphone already selected is judged again.
        if (scope.Speakers() != nullptr)
            AutomaticRule(scope, microphone, true);
        break;
    default:
        ZET_LOG_ERROR(AppLogCategory(), "Invalid device selection cause %d", (int)cause);
        break;
    }
}

// ---- Rules shared by the methods ----

void Select(CurrentDeviceList *list, uint32_t index) { list->selectedIndex = index < Size(list) ? index : kNoDevice; }

// The kiosk device of the list's kind, or no selection.
bool SelectKioskDevice(const Scope &scope, CurrentDeviceList *list) {
    // The kiosk device comes from its own setting and not from the list, so it may be absent from
    // the machine. In that case nothing is selected; kiosk mode does not fall back to another
    // device.
    const uint32_t kind = list->kind;
    Detail kiosk(list->allocator);
    if (!DeviceSelectionManagerGetKioskDeviceDetail(kind, &kiosk.d)) {
        ZET_LOG_DEBUG(AppLogCategory(), "No kiosk devices of type %s selected", DeviceSelectionGetDeviceTypeName(kind));
        list->selectedIndex = kNoDevice;
        return false;
    }
    // The lookup returns DEVICE_SELECTION_NO_DEVICE when the device is missing, and Select turns
    // an index outside the list into kNoDevice, so one test below covers both.
    const uint32_t index = DeviceSelectionIsDeviceInList(&list->devices, &kiosk.d);
    Select(list, index);
    if (list->selectedIndex == kNoDevice) {
        ZET_LOG_INFO(AppLogCategory(), "Kiosk %s is not in device list - no selection is made",
                     DeviceSelectionGetDeviceTypeName(kind));
        return false;
    }
    if (kind == DEVICE_KIND_MICROPHONE) {
        SelectAecAndAgc(scope, 0, 0);
        ZET_LOG_INFO(AppLogCategory(), "Kiosk mic selected is %s with properties = %d", SelectedName(list),
                     (int)Selected(list)->flags);
    } else {
        ZET_LOG_INFO(AppLogCategory(), "Kiosk %s selected is %s", DeviceSelectionGetDeviceTypeName(kind),
                     SelectedName(list));
    }
    return true;
}

// Selects the device the user chose for OS default mode and returns its index. kNoDevice means
// that no such choice is stored or that the device is absent, and the caller then turns to the
// system's own default.
uint32_t SelectUserSelectedOsDefaultDevice(const Scope &scope, bool initialising, uint32_t kind) {
    CurrentDeviceList *list = scope.List(kind);
    if (list == nullptr)
        return kNoDevice;
    Detail mine(list->allocator);
    if (!mine.made) {
        ZET_LOG_DEBUG(AppLogCategory(), "device details construct failed");
        return kNoDevice;
    }
    if (!DeviceSelectionManagerGetOsDefaultDeviceDetail(kind, &mine.d))
        return kNoDevice;
    const uint32_t index = DeviceSelectionIsDeviceInList(&list->devices, &mine.d);
    if (index == kNoDevice)
        return kNoDevice;
    // An unchanged selection ends here, so the microphone's bits and the saved settings are left
    // alone.
    if (index == list->selectedIndex) {
        ZET_LOG_INFO(AppLogCategory(), "Selected %s is same - %s", DeviceSelectionGetDeviceTypeName(kind),
                     SelectedName(list));
        return index;
    }
    Select(list, index);
    // Must run before the selection is written below. Cause 3 compares the new microphone with the
    // saved one, and after the write the two would always match.
    if (kind == DEVICE_KIND_MICROPHONE)
        SelectAecAndAgc(scope, initialising ? 3 : 6, 0);
    else if (!initialising)
        SelectAecAndAgc(scope, 11, 0);
    ZET_LOG_INFO(AppLogCategory(), "Selecting user specified %s %s in OS default mode",
                 DeviceSelectionGetDeviceTypeName(kind), SelectedName(list));
    // A failed write is logged by WriteSelected and otherwise ignored: the selection stands in
    // memory.
    WriteSelectedDevice(kind, list);
    return index;
}

// Follows the system's default device, provided the list contains a device of that name. Returns
// kNoDevice when the query fails or the device is not listed, leaving the selection as it was.
uint32_t SelectOSDefaultDevice(const Scope &scope, uint32_t kind, bool initialising) {
    CurrentDeviceList *list = scope.List(kind);
    if (list == nullptr)
        return kNoDevice;
    Detail def(list->allocator);
    if (!NorvuClientGetOSDefaultDevice(kind, list->deviceManager, &def.d.name, &def.d.id,
                                       initialising ? ZET_TRUE : ZET_FALSE))
        return kNoDevice;
    const uint32_t index = FindOsDefault(list, &def.d);
    if (index == kNoDevice)
        return kNoDevice;
    // As with the user's own choice, reselecting the same device must not recompute the
    // microphone's bits or rewrite the setting.
    if (index == list->selectedIndex) {
        ZET_LOG_INFO(AppLogCategory(), "Selected %s is same - %s", DeviceSelectionGetDeviceTypeName(kind),
                     SelectedName(list));
        return index;
    }
    Select(list, index);
    // A new microphone is judged directly; a new speaker causes the microphone to be judged again,
    // except at start-up. Both happen before the setting is written, because cause 4 compares with
    // the saved microphone.
    if (kind == DEVICE_KIND_MICROPHONE) {
        SelectAecAndAgc(scope, initialising ? 4 : 6, 0);
    } else {
        ZET_LOG_INFO(AppLogCategory(), "Selecting default system speaker = %s ", SelectedName(list));
        if (!initialising)
            SelectAecAndAgc(scope, 12, 0);
    }
    WriteSelectedDevice(kind, list);
    return index;
}

// The last resort when neither the user's choice nor the system default yields a device. It
// returns 0, the index selected, so a caller must compare with kNoDevice and not treat 0 as a
// failure.
uint32_t SelectFirstDeviceInList(const Scope &scope, uint32_t kind, bool initialising) {
    CurrentDeviceList *list = scope.List(kind);
    if (list == nullptr || Size(list) == 0) {
        ZET_LOG_ERROR(AppLogCategory(), "There are no device of type %d to select", (int)kind);
        return kNoDevice;
    }
    Select(list, 0);
    WriteSelectedDevice(kind, list);
    if (kind == DEVICE_KIND_MICROPHONE) {
        SelectAecAndAgc(scope, initialising ? 5 : 7, 0);
        ZET_LOG_INFO(AppLogCategory(), "Selecting first microphone in device list = %s & set properties to %d",
                     SelectedName(list), (int)Selected(list)->flags);
    } else if (kind == DEVICE_KIND_SPEAKER) {
        ZET_LOG_INFO(AppLogCategory(), "Selecting first speaker %s from the device list", SelectedName(list));
        if (!initialising)
            SelectAecAndAgc(scope, 13, 0);
    } else {
        ZET_LOG_INFO(AppLogCategory(), "Selecting first camera %s from the device list", SelectedName(list));
    }
    return 0;
}

bool SelectUserOsDefaultAudioDevices(const Scope &scope, bool initialising) {
    // The microphone goes first, so its bits may be judged against the old speaker. Outside
    // start-up the speaker's turn corrects this: if the speaker changes, causes 11 to 13 judge the
    // microphone again.
    bool both = true;
    for (uint32_t kind : {DEVICE_KIND_MICROPHONE, DEVICE_KIND_SPEAKER}) {
        uint32_t index = SelectUserSelectedOsDefaultDevice(scope, initialising, kind);
        if (index == kNoDevice)
            index = SelectOSDefaultDevice(scope, kind, initialising);
        // At start-up a missing default leaves the kind unselected rather than taking the first
        // device. The function then reports false, as it does when one of the two lists is absent.
        if (index == kNoDevice && !initialising)
            index = SelectFirstDeviceInList(scope, kind, initialising);
        both = both && index != kNoDevice;
    }
    return both;
}

// ---- A changed list ----

void AppDeviceSelectionManagerSelectCamera(const Scope &scope, const DeviceListRecord *record, CurrentDeviceList *list,
                                           bool usePrevious, bool retain, const DeviceDetail *previous) {
    // Kiosk mode is tested before the other rules, so neither the previous index nor the database
    // can replace the kiosk camera.
    if (Method() == DEVICE_SELECTION_METHOD_KIOSK) {
        ZET_LOG_INFO(AppLogCategory(), "Working in Kiosk mode - Should select kiosk camera only");
        SelectKioskDevice(scope, list);
        return;
    }
    // The record's index applies to the new list because the devices were copied in the record's
    // order. An index that is out of range, kNoDevice included, falls through to the rules below.
    if (usePrevious && record->selectedIndex < Size(list)) {
        Select(list, record->selectedIndex);
        ZET_LOG_INFO(AppLogCategory(), "Using previously selected camera = %s", SelectedName(list));
        return;
    }
    uint32_t index = kNoDevice;
    // A single camera needs no history. With two or more the database is asked which one was
    // chosen when this set was last present, and an empty list leaves index at kNoDevice.
    if (Size(list) == 1) {
        index = 0;
    } else if (Size(list) > 1) {
        Detail chosen(list->allocator);
        index = DeviceSelectionDBSelectVideoDevice(&list->devices, &chosen.d);
    }
    if (index < Size(list)) {
        Select(list, index);
        ZET_LOG_INFO(AppLogCategory(), "Modification of camera list led to selection of new camera= %s",
                     SelectedName(list));
        return;
    }
    // Reached when the list is empty or the database gave no usable answer. A preferred camera
    // ranks above the camera that was selected before the change.
    index = DeviceSelectionGetHighPreferredDevice(&list->devices, DEVICE_KIND_CAMERA);
    if (index < Size(list)) {
        Select(list, index);
        ZET_LOG_INFO(AppLogCategory(), "Modification of camera list led to selection of recommended camera = %s",
                     SelectedName(list));
        return;
    }
    // With retain set, the previous camera is the only remaining candidate. If it has gone, the
    // function returns with no camera selected and does not take the first one.
    if (previous != nullptr && retain) {
        Select(list, DeviceSelectionIsDeviceInList(&list->devices, previous));
        if (list->selectedIndex != kNoDevice)
            ZET_LOG_INFO(AppLogCategory(), "Retained previous camera = %s after modification of camera list",
                         SelectedName(list));
        else
            ZET_LOG_INFO(AppLogCategory(), "Modification of camera list led to selection no camera");
        return;
    }
    if (Size(list) > 0) {
        Select(list, 0);
        ZET_LOG_INFO(AppLogCategory(), "Modification of camera list led to selection of first camera from list= %s",
                     SelectedName(list));
    } else {
        ZET_LOG_INFO(AppLogCategory(), "Modification of camera list led to selection no camera");
    }
}

// Method 0 while the partner list does not exist.
void SingleListRule(const Scope &scope, CurrentDeviceList *list, bool initialising) {
    // Tries a preferred device, the only device, the system default and the first device, in that
    // order. The database is not consulted, since its audio entries hold a microphone and speaker
    // pair.
    const bool microphone = list->kind == DEVICE_KIND_MICROPHONE;
    const char *kindName = DeviceSelectionGetDeviceTypeName(list->kind);
    uint32_t index = DeviceSelectionGetHighPreferredDevice(&list->devices, list->kind);
    if (index < Size(list)) {
        Select(list, index);
        ZET_LOG_INFO(AppLogCategory(),
                     microphone ? "Selecting the preferred microphone in the list = %s"
                                : "Selecting the preferred speaker in the list = %s",
                     SelectedName(list));
    } else if (Size(list) == 1) {
        Select(list, 0);
        ZET_LOG_INFO(AppLogCategory(),
                     microphone ? "Selecting the only microphone in the list = %s"
                                : "Selecting the only speaker in the list = %s",
                     SelectedName(list));
    } else {
        // If the query fails, index still holds the out-of-range result of the preferred search,
        // so control reaches the first-device branch.
        Detail def(list->allocator);
        if (NorvuClientGetOSDefaultDevice(list->kind, list->deviceManager, &def.d.name, &def.d.id,
                                          initialising ? ZET_TRUE : ZET_FALSE))
            index = FindOsDefault(list, &def.d);
        if (index < Size(list)) {
            Select(list, index);
            ZET_LOG_INFO(AppLogCategory(),
                         microphone ? "Selecting default system microphone = %s "
                                    : "Selecting default system speaker = %s ",
                         SelectedName(list));
        } else if (Size(list) > 0) {
            Select(list, 0);
            ZET_LOG_INFO(AppLogCategory(), "Selecting first %s %s from the list", kindName, SelectedName(list));
        }
    }
    // Cause 9 runs here without a speaker list, so echo cancellation goes on for this device and
    // the user's setting stays unwritten.
    if (microphone && list->selectedIndex != kNoDevice)
        SelectAecAndAgc(scope, 9, 0);
}

void SelectAudioHistory(const Scope &scope, const DeviceListRecord *record, CurrentDeviceList *list, bool usePrevious,
                        bool retain, bool initialising, const DeviceDetail *previous) {
    const uint32_t kind = list->kind;
    const char *kindName = DeviceSelectionGetDeviceTypeName(kind);
    // The previous index is accepted without looking at the partner, whose selection remains as it
    // is. For a microphone, cause 1 then takes both bits from the settings.
    if (usePrevious && record->selectedIndex < Size(list)) {
        Select(list, record->selectedIndex);
        if (kind == DEVICE_KIND_MICROPHONE)
            SelectAecAndAgc(scope, 1, 0);
        ZET_LOG_INFO(AppLogCategory(), "Modification %s list led to selecting previously selected %s = %s", kindName,
                     kindName, SelectedName(list));
        return;
    }
    CurrentDeviceList *partner = scope.Partner(kind);
    if (partner == nullptr) {
        SingleListRule(scope, list, initialising);
        return;
    }
    // A partner list that exists but is empty allows no pair, so the function ends with this list
    // unselected; the caller cleared its selection when it replaced the devices.
    if (Size(partner) == 0)
        return;
    CurrentDeviceList *microphones = scope.Microphones();
    CurrentDeviceList *speakers = scope.Speakers();
    // Holds a copy of the partner's selected device, because its index is cleared just below and
    // the retaining step needs the device and its flags later.
    std::optional<Detail> previousPartner;
    if (const DeviceDetail *d = Selected(partner))
        previousPartner.emplace(d);
    // Both sides start undecided, so the rules below choose the pair together. A change of
    // microphones can therefore move the speaker selection as well.
    partner->selectedIndex = kNoDevice;

    // The database stores audio sets as one combined list of speakers and microphones, so the
    // lookup needs the same union.
    Devices all(list->allocator);
    CreateVectorUnionSet(&speakers->devices, &microphones->devices, &all.v);
    {
        uint32_t microphoneIndex = kNoDevice, speakerIndex = kNoDevice;
        Detail microphone(list->allocator), speaker(list->allocator);
        if (DeviceSelectionDBSelectAudioDevices(&all.v, &microphoneIndex, &speakerIndex, &microphone.d, &speaker.d)) {
            // The indexes the database returns refer to the union, so the devices are looked up
            // again in their own lists. With three microphones followed by two speakers in the
            // union, the second speaker is 4 there but 1 in the speaker list.
            Select(speakers, DeviceSelectionIsDeviceInList(&speakers->devices, &speaker.d));
            Select(microphones, DeviceSelectionIsDeviceInList(&microphones->devices, &microphone.d));
            // The remembered flags replace the list's, which brings back the echo cancellation and
            // gain control choice stored with the pair. For this reason SelectAecAndAgc is not
            // called on this path.
            if (DeviceDetail *m = Selected(microphones))
                m->flags = microphone.d.flags;
            ZET_LOG_INFO(AppLogCategory(),
                         "Modification of %s list led to selection of microphone = %s & speaker = %s from DB, "
                         "properties = %d",
                         kindName, SelectedName(microphones), SelectedName(speakers),
                         Selected(microphones) != nullptr ? (int)Selected(microphones)->flags : 0);
            return;
        }
    }
    // True while at least one side lacks a device. It is evaluated anew before each step, so a
    // later rule applies only as long as the earlier ones have not completed the pair.
    auto undecided = [&] { return microphones->selectedIndex == kNoDevice || speakers->selectedIndex == kNoDevice; };
    // Preferred devices.
    if (list->selectedIndex == kNoDevice)
        Select(list, DeviceSelectionGetHighPreferredDevice(&list->devices, kind));
    if (partner->selectedIndex == kNoDevice)
        Select(partner, DeviceSelectionGetHighPreferredDevice(&partner->devices, partner->kind));
    // Retaining.
    bool retained = false;
    if (undecided() && previous != nullptr && retain) {
        // Replaces what the preferred rule may have chosen for this list, so that the old pair is
        // restored together and not mixed with a new preference.
        Select(list, DeviceSelectionIsDeviceInList(&list->devices, previous));
        if (kind == DEVICE_KIND_MICROPHONE && Selected(list) != nullptr)
            Selected(list)->flags = previous->flags;
        // Only a change that had a selected partner as well counts as retained. The final pairing
        // step is then skipped, because it would recompute the microphone bits copied here.
        if (previousPartner) {
            Select(partner, DeviceSelectionIsDeviceInList(&partner->devices, &previousPartner->d));
            if (partner->kind == DEVICE_KIND_MICROPHONE && Selected(partner) != nullptr)
                Selected(partner)->flags = previousPartner->d.flags;
            retained = true;
        }
    }
    // Only devices.
    if (undecided()) {
        // Fills just the sides that are still empty, so a device chosen by an earlier rule stays.
        for (CurrentDeviceList *l : {list, partner})
            if (l->selectedIndex == kNoDevice && Size(l) == 1)
                Select(l, 0);
    }
    // System defaults.
    if (undecided()) {
        // The two defaults are fetched together and used only when both queries succeed. Either
        // one is then applied just where a side is still unselected.
        Detail defaultMicrophone(list->allocator), defaultSpeaker(list->allocator);
        const ZetBool quiet = initialising ? ZET_TRUE : ZET_FALSE;
        if (NorvuClientGetOSDefaultDevice(DEVICE_KIND_MICROPHONE, microphones->deviceManager, &defaultMicrophone.d.name,
                                          &defaultMicrophone.d.id, quiet) &&
            NorvuClientGetOSDefaultDevice(DEVICE_KIND_SPEAKER, speakers->deviceManager, &defaultSpeaker.d.name,
                                          &defaultSpeaker.d.id, quiet)) {
            // Remembered before the selections change, so the message is logged only when both
            // devices came from the system defaults.
            const bool neither = microphones->selectedIndex == kNoDevice && speakers->selectedIndex == kNoDevice;
            if (microphones->selectedIndex == kNoDevice)
                Select(microphones, FindOsDefault(microphones, &defaultMicrophone.d));
            if (speakers->selectedIndex == kNoDevice)
                Select(speakers, FindOsDefault(speakers, &defaultSpeaker.d));
            if (neither && !undecided())
                ZET_LOG_INFO(AppLogCategory(), "Selecting default system microphone = %s & default speaker = %s",
                             SelectedName(microphones), SelectedName(speakers));
        }
    }
    // First devices.
    if (speakers->selectedIndex == kNoDevice && Size(speakers) > 0) {
        Select(speakers, 0);
        ZET_LOG_INFO(AppLogCategory(), "Selecting first speaker %s from the list", SelectedName(speakers));
    }
    if (microphones->selectedIndex == kNoDevice && Size(microphones) > 0) {
        Select(microphones, 0);
        ZET_LOG_INFO(AppLogCategory(), "Selecting first microphone %s from the list", SelectedName(microphones));
    }
    if (!undecided()) {
        if (!retained) {
            // FinalizeAudioDeviceSelection works on copies of the indexes and devices. Its result
            // is taken over only if it succeeds and both indexes lie inside their lists; otherwise
            // the pair stands as chosen.
            uint32_t microphoneIndex = microphones->selectedIndex, speakerIndex = speakers->selectedIndex;
            Detail microphone(Selected(microphones)), speaker(Selected(speakers));
            if (FinalizeAudioDeviceSelection(&microphones->devices, &speakers->devices, &microphoneIndex, &speakerIndex,
                                             &microphone.d, &speaker.d) &&
                microphoneIndex < Size(microphones) && speakerIndex < Size(speakers)) {
                Select(microphones, microphoneIndex);
                Select(speakers, speakerIndex);
            }
            // Must follow the pairing, because echo cancellation depends on the final microphone
            // and speaker.
            SelectAecAndAgc(scope, 9, 0);
        }
        ZET_LOG_INFO(AppLogCategory(),
                     "Modification of %s list led to selection of microphone = %s & speaker = %s properties = %d",
                     kindName, SelectedName(microphones), SelectedName(speakers), (int)Selected(microphones)->flags);
    } else if (microphones->selectedIndex == kNoDevice && speakers->selectedIndex == kNoDevice) {
        ZET_LOG_INFO(AppLogCategory(), "No Mic and Speaker could be selected after device list modification");
    } else if (microphones->selectedIndex == kNoDevice) {
        ZET_LOG_INFO(AppLogCategory(), "No mic could be selected after device list modification. Selected speaker = %s",
                     SelectedName(speakers));
    } else {
        ZET_LOG_INFO(AppLogCategory(), "No speaker could be selected after device list modification. Selected mic = %s",
                     SelectedName(microphones));
    }
}

// Replaces the list with the record's devices and chooses the selection again;
// false when the list did not change (or could not be replaced).
bool DeviceSelectionDeviceListModified(const Scope &scope, const DeviceListRecord *record, CurrentDeviceList *list,
                                       bool usePrevious, bool retain, bool initialising, bool keepInOsMode) {
    if (record == nullptr || list == nullptr) {
        ZET_LOG_DEBUG(AppLogCategory(), "Invalid parameter");
        return false;
    }
    // An unchanged list keeps its selection and its flags. Without this exit each repeated device
    // notification would run the selection rules again and could undo the user's choice.
    if (!IsDeviceListChanged(record, list)) {
        ZET_LOG_DEBUG(AppLogCategory(), "Device list is NOT changed");
        return false;
    }
    // A deep copy is needed: the clear below destroys the devices in the list, and the retaining
    // rules still have to find the old selection.
    std::optional<Detail> previous;
    if (const DeviceDetail *d = Selected(list))
        previous.emplace(d);
    ZetVector_DeviceDetailClear(&list->devices);
    list->selectedIndex = kNoDevice;
    // The count is limited to the array size of the record, so a larger value cannot read past its
    // entries.
    const uint32_t count = record->count < DEVICE_LIST_MAX_DEVICES ? record->count : DEVICE_LIST_MAX_DEVICES;
    // One record is refilled for each entry and pushed into the vector, which saves building its
    // strings again on each pass.
    Detail entry(list->allocator);
    for (uint32_t i = 0; i < count; ++i) {
        const DeviceListRecordEntry &e = record->entries[i];
        ZetStringAssignCStrLen(&entry.d.name, e.name, strnlen(e.name, DEVICE_LIST_NAME_SIZE - 1));
        ZetStringAssignCStrLen(&entry.d.id, e.id, strnlen(e.id, DEVICE_LIST_ID_SIZE - 1));
        // The flags are copied whole, so what the sender knows about the device, such as its kind
        // and the recommended bit, arrives with it.
        entry.d.flags = e.flags;
        ZetVector_DeviceDetailPushBack(&list->devices, &entry.d);
    }
    // When not one device could be added the function reports false, although the old devices are
    // already gone and nothing is selected.
    if (count > 0 && Size(list) == 0) {
        ZET_LOG_DEBUG(AppLogCategory(), "Failed to create new device list");
        return false;
    }
    // Null when nothing was selected before the change, which switches off the retaining rules.
    const DeviceDetail *before = previous ? &previous->d : nullptr;
    const uint32_t method = Method();
    // Cameras are dispatched before the method is examined, because the OS default methods concern
    // audio alone; the camera function tests for kiosk mode itself.
    if (list->kind == DEVICE_KIND_CAMERA) {
        AppDeviceSelectionManagerSelectCamera(scope, record, list, usePrevious, retain, before);
    } else if (method == DEVICE_SELECTION_METHOD_KIOSK) {
        ZET_LOG_INFO(AppLogCategory(), "Working in Kiosk mode - Should select kiosk audio devices only");
        SelectKioskDevice(scope, list);
    } else if (method == DEVICE_SELECTION_METHOD_OS_DEFAULT || method == DEVICE_SELECTION_METHOD_OS_DEFAULT_USER) {
        const char *kindName = DeviceSelectionGetDeviceTypeName(list->kind);
        // With keepInOsMode the old device stays selected if it is still listed, and the system
        // default is not followed. If it has gone the kind ends up with no device.
        if (keepInOsMode && before != nullptr)
            Select(list, DeviceSelectionIsDeviceInList(&list->devices, before));
        if (!keepInOsMode) {
            // Covers both audio kinds, not just the list that changed, so the partner's selection
            // can move too.
            SelectUserOsDefaultAudioDevices(scope, initialising);
        } else if (list->selectedIndex != kNoDevice) {
            if (list->kind == DEVICE_KIND_MICROPHONE) {
                // The new entry brings its own flags, so the old ones are put back to keep the
                // user's echo cancellation and gain control choice. before cannot be null here,
                // since a selection exists in this branch only if the old device was found.
                Selected(list)->flags = before->flags;
                ZET_LOG_INFO(AppLogCategory(),
                             "Modification of %s list led to selecting existing %s =  %s with properties = %d",
                             kindName, kindName, SelectedName(list), (int)before->flags);
            } else {
                ZET_LOG_INFO(AppLogCategory(), "Modification of %s list led to selecting existing %s =  %s", kindName,
                             kindName, SelectedName(list));
            }
        } else {
            ZET_LOG_WARNING(AppLogCategory(), "Modification of %s list led to selecting no device", kindName);
        }
    } else {
        SelectAudioHistory(scope, record, list, usePrevious, retain, initialising, before);
    }
    return true;
}

// ---- The database's view of the current lists ----

uint32_t DevicesContaining(uint32_t kind, const char *text, void *) {
    // The database calls this hook with its own lock held, so the scope must normally be nested in
    // one the caller already opened. Taking a list lock for the first time at this point would
    // reverse the lock order.
    Scope scope(IsAudio(kind), kind == DEVICE_KIND_CAMERA);
    const CurrentDeviceList *list = scope.List(kind);
    if (text == nullptr || text[0] == '\0' || list == nullptr || Size(list) == 0) {
        ZET_LOG_DEBUG(AppLogCategory(), "There are no %s", DeviceSelectionGetDeviceTypeName(kind));
        return 0;
    }
    // Counts case-sensitive substring matches, so "Mic" is found in "USB Mic" and in "Mic 2" but
    // not in "mic 3". The database uses the count to tell whether a name is shared by several
    // devices.
    uint32_t n = 0;
    for (uint32_t i = 0; i < Size(list); ++i)
        n += strstr(AppDeviceSelectionManagerText(&AppDeviceSelectionManagerAt(list, i)->name), text) != nullptr;
    return n;
}

ZetBool NameRecommended(uint32_t kind, const char *name, void *) {
    return DeviceSelectionManagerIsDeviceNameRecommended(kind, name);
}

// The user data pointer is null because both hooks reach their state through the module and the
// current scope.
const DeviceSelectionManagerHooks kHooks = {DevicesContaining, NameRecommended, nullptr};

// Echo cancellation is held to be unnecessary when microphone and speaker match the same row of
// the recommended audio names and the microphone is not on the exception list. A missing list or
// an index outside its list gives false.
bool IsEchoCancellationNotRecommended(const Scope &scope, uint32_t microphoneIndex, uint32_t speakerIndex) {
    CurrentDeviceList *microphones = scope.Microphones();
    CurrentDeviceList *speakers = scope.Speakers();
    if (microphones == nullptr && speakers == nullptr) {
        ZET_LOG_DEBUG(AppLogCategory(), "Both mic and speaker list are not valid");
        return false;
    }
    if (microphones == nullptr || speakers == nullptr || microphoneIndex >= Size(microphones) ||
        speakerIndex >= Size(speakers))
        return false;
    // The names are taken after the virtual device has been resolved, so "Same as system" is
    // judged by the hardware behind it. The nested calls reuse the scope already open.
    Detail microphone(microphones->allocator), speaker(speakers->allocator);
    if (!DeviceSelectionManagerGetPhysicalDeviceDetailsAtIndex(microphoneIndex, &microphone.d,
                                                               DEVICE_KIND_MICROPHONE) ||
        !DeviceSelectionManagerGetPhysicalDeviceDetailsAtIndex(speakerIndex, &speaker.d, DEVICE_KIND_SPEAKER))
        return false;
    // Two devices without a match both give DEVICE_SELECTION_NOT_RECOMMENDED and would compare as
    // equal, so that value is excluded first. Rows 4 and 4 count as one pair, while rows 4 and 7
    // do not.
    const int row = GetRecommendedNameIndex(DEVICE_KIND_MICROPHONE, AppDeviceSelectionManagerText(&microphone.d.name));
    return row != DEVICE_SELECTION_NOT_RECOMMENDED &&
           row == GetRecommendedNameIndex(DEVICE_KIND_SPEAKER, AppDeviceSelectionManagerText(&speaker.d.name)) &&
           !IsEchoCancellationExceptionName(AppDeviceSelectionManagerText(&microphone.d.name));
}

bool KindKnown(uint32_t kind) {
    if (IsKnown(kind))
        return true;
    ZET_LOG_DEBUG(AppLogCategory(), "Device type %u is unknown", (unsigned)kind);
    return false;
}

// Returns the list of kind and creates it if needed. A list that already exists keeps its
// allocator and its device manager; callers that bring a new manager set it afterwards inside a
// Scope.
CurrentDeviceList *MakeList(ZetAllocator *allocator, uint32_t kind, void *deviceManager) {
    std::atomic<CurrentDeviceList *> &slot = TheModule().lists[kind - 1];
    CurrentDeviceList *list = slot.load(std::memory_order_acquire);
    if (list != nullptr)
        return list;
    CurrentDeviceList *made = CurrentDeviceListConstruct(allocator, kind, deviceManager);
    if (made == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "Current device list construct failed for %s",
                      DeviceSelectionGetDeviceTypeName(kind));
        return nullptr;
    }
    // Two threads may build a list at the same time. The loser's exchange fails and loads the
    // winner's pointer into list, so it destroys its own and returns the one in the slot.
    if (!slot.compare_exchange_strong(list, made, std::memory_order_acq_rel)) {
        CurrentDeviceListDestruct(made);
        return list;
    }
    return made;
}

// Rebuilds the list of one kind from the stored texts and passes it on as if the devices had just
// been reported. The locks are taken inside DeviceSelectionManagerSetNewDeviceList.
bool InitializeDeviceList(uint32_t kind, ZetAllocator *allocator, bool initialising) {
    AppConfiguration *configuration = AppDeviceSelectionManagerConfiguration();
    const KindSettings &settings = SettingsOf(kind);
    DeviceListRecord record{};
    record.kind = kind;
    // Without a configuration nothing counts as stored, so the loop does not run and the null
    // configuration is not used.
    const uint32_t stored = configuration != nullptr ? settings.count(configuration) : 0;
    Detail detail(allocator);
    for (uint32_t i = 0; i < stored && record.count < DEVICE_LIST_MAX_DEVICES; ++i) {
        const char *text = settings.entry(configuration, i);
        // Empty or unreadable texts are skipped, so one bad entry does not cost the rest of the
        // list.
        if (text == nullptr || text[0] == '\0' || !DeviceSelectionGetDeviceDetailFromText(text, &detail.d))
            continue;
        DeviceListRecordEntry &e = record.entries[record.count++];
        snprintf(e.name, sizeof e.name, "%s", AppDeviceSelectionManagerText(&detail.d.name));
        snprintf(e.id, sizeof e.id, "%s", AppDeviceSelectionManagerText(&detail.d.id));
        e.flags = detail.d.flags;
    }
    const int32_t selected = NorvuClientDeviceSelectionManagerGetSelectedDeviceIndexFromConfiguration(allocator, kind);
    record.selectedIndex = selected >= 0 ? (uint32_t)selected : kNoDevice;
    // Nothing stored is a success, and no list is created for the kind. Entries that exist but
    // cannot be read at all are a failure.
    if (record.count == 0)
        return stored == 0;
    // The saved index is offered as the previous selection, retaining is off because there is no
    // earlier list, and the null device manager remains until a later call provides one.
    return DeviceSelectionManagerSetNewDeviceList(allocator, &record, ZET_TRUE, initialising ? ZET_TRUE : ZET_FALSE,
                                                  ZET_FALSE, ZET_FALSE, nullptr);
}

// Writes the present microphone and speaker pair to the audio database. The scope passed in must
// hold both audio lists, since the helpers called here open nested scopes that see only what it
// holds.
bool RememberAudio(const Scope &scope) {
    CurrentDeviceList *microphones = scope.Microphones();
    Devices all(microphones != nullptr ? microphones->allocator : TheModule().allocator.load());
    uint32_t microphoneIndex = kNoDevice, speakerIndex = kNoDevice;
    // Fails when a list is missing, among other conditions. That is why microphones can be used
    // without a test in the call below.
    if (!DeviceSelectionCreateCurrentAudioDeviceList(&all.v, &microphoneIndex, &speakerIndex))
        return false;
    return DeviceSelectionManagerUpdateDeviceSetMap(microphoneIndex, speakerIndex, kNoDevice, microphones->allocator,
                                                    DEVICE_SELECTION_DB_AUDIO, &all.v);
}

// Makes a device the kiosk choice and the current selection. Returns true only when a device was
// selected; clearing the selection gives false, like an index outside the list.
bool KioskModeSetSelectedDevice(const Scope &scope, CurrentDeviceList *list, uint32_t index, uint32_t kind) {
    const KindSettings &settings = SettingsOf(kind);
    if (index < Size(list)) {
        Select(list, index);
        DeviceDetail *d = Selected(list);
        if (kind == DEVICE_KIND_SPEAKER) {
            d->flags |= DEVICE_DETAIL_KIND_SPEAKER;
        } else if (kind == DEVICE_KIND_MICROPHONE) {
            d->flags |= DEVICE_DETAIL_KIND_MICROPHONE;
            // The kind bit is set first, then cause 0 copies both audio bits from the settings, so
            // the properties logged below are complete.
            SelectAecAndAgc(scope, 0, 0);
        }
        const std::string text = SelectionText(d, list->allocator);
        if (!WriteSetting(settings.setKiosk, text))
            ZET_LOG_ERROR(AppLogCategory(), "AppConfigurationSetSelected%sKioskMode() returned error!",
                          settings.kioskLabel);
        // The same text goes to the general setting as well, so code that reads the selected
        // device from the configuration sees the kiosk device. A failure to store either text is
        // logged and does not undo the selection.
        WriteSelected(kind, text);
        ZET_LOG_INFO(AppLogCategory(), "Selecting %s with device name = %s properties = %d",
                     DeviceSelectionGetDeviceTypeName(kind), AppDeviceSelectionManagerText(&d->name), (int)d->flags);
        return true;
    }
    if (index == kNoDevice) {
        // Clears the selection and the general setting but leaves the kiosk setting, so the kiosk
        // device is selected again when a new list contains it.
        list->selectedIndex = kNoDevice;
        WriteSelected(kind, std::string());
        return false;
    }
    ZET_LOG_ERROR(AppLogCategory(), "Device is not in current list.");
    return false;
}

// Applies a user's choice in the OS default mode that permits one. The index comes back on
// success, and kNoDevice both for a cleared selection and for an index outside the list.
uint32_t OsDefaultModeSetSelectedDevice(const Scope &scope, CurrentDeviceList *list, uint32_t kind, uint32_t index) {
    const KindSettings &settings = SettingsOf(kind);
    const char *kindName = DeviceSelectionGetDeviceTypeName(kind);
    if (index < Size(list)) {
        DeviceDetail *d = AppDeviceSelectionManagerAt(list, index);
        const std::string text = SelectionText(d, list->allocator);
        bool written;
        // Choosing the device that is the system default anyway stores an empty text, so later
        // selections go on following the system. Another device is stored by name and id, and
        // SelectUserSelectedOsDefaultDevice prefers it from then on.
        if (IsDeviceCurrentOsDefaultDevice(kind, list, d)) {
            ZET_LOG_INFO(AppLogCategory(), "User selected %s is the current OS default device", kindName);
            written = WriteSetting(settings.setOsDefault, std::string());
        } else {
            ZET_LOG_INFO(AppLogCategory(),
                         "User selected %s is not current OS default device. Device selection mode is OS default",
                         kindName);
            written = WriteSetting(settings.setOsDefault, text);
        }
        if (!written)
            ZET_LOG_ERROR(AppLogCategory(), "AppConfigurationSetSelected%sOsDefaultMode() returned error!",
                          settings.kioskLabel);
        Select(list, index);
        // The general selected setting always gets the real device, even when the OS default
        // setting was just emptied.
        WriteSelected(kind, text);
        if (kind == DEVICE_KIND_MICROPHONE) {
            d->flags |= DEVICE_DETAIL_KIND_MICROPHONE;
            // The choice came from the user, so the audio bits are taken from the settings and are
            // not derived from the pair.
            SelectAecAndAgc(scope, 2, 0);
        } else {
            d->flags |= DEVICE_DETAIL_KIND_SPEAKER;
        }
        ZET_LOG_INFO(AppLogCategory(), "User selected %s with device name = %s properties = %d in OS default mode",
                     kindName, AppDeviceSelectionManagerText(&d->name), (int)d->flags);
        return index;
    }
    if (index == kNoDevice) {
        list->selectedIndex = kNoDevice;
        WriteSelected(kind, std::string());
        // Clearing the selection also forgets the user's own device for this mode, so the next
        // selection starts from the system default.
        if (!WriteSetting(settings.setOsDefault, std::string()))
            ZET_LOG_ERROR(AppLogCategory(), "AppConfigurationSetSelected%sOsDefaultMode() returned error!",
                          settings.kioskLabel);
        return kNoDevice;
    }
    ZET_LOG_ERROR(AppLogCategory(), "Device is not in current list.");
    return kNoDevice;
}

// The selected device of the list copied into detail; its index or kNoDevice.
uint32_t GetSelectedDeviceDetails(const CurrentDeviceList *list, DeviceDetail *detail) {
    const char *kindName = DeviceSelectionGetDeviceTypeName(list->kind);
    // Both ways of having no usable device return kNoDevice, which callers test. detail is left
    // unchanged if nothing is selected.
    if (list->selectedIndex >= kNoDevice) {
        ZET_LOG_DEBUG(AppLogCategory(), "%s - No device is selected.", kindName);
        return kNoDevice;
    }
    const DeviceDetail *d = Selected(list);
    if (d == nullptr || DeviceDetailAssign(detail, const_cast<DeviceDetail *>(d)) == nullptr) {
        ZET_LOG_DEBUG(AppLogCategory(), "%s - DeviceDetails for current device selected is invalid.", kindName);
        return kNoDevice;
    }
    return list->selectedIndex;
}

} // namespace

// ---- Lists ----

CurrentDeviceList *CurrentDeviceListConstruct(ZetAllocator *allocator, uint32_t kind, void *deviceManager) {
    if (allocator == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "Invalid parameter - alloc");
        return nullptr;
    }
    // The allocator returns raw memory, so each member is set or constructed by hand below. A new
    // member must be added there, and in CurrentDeviceListDestruct if it owns something.
    auto *list = static_cast<CurrentDeviceList *>(ZetAllocatorAllocate(allocator, sizeof(CurrentDeviceList)));
    if (list == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "Failed to allocate memory");
        return nullptr;
    }
    ZetMutexConstruct(&list->lock);
    list->allocator = allocator;
    list->kind = kind;
    list->selectedIndex = kNoDevice;
    ZetVector_DeviceDetailConstructDefault(&list->devices, allocator);
    list->deviceManager = deviceManager;
    return list;
}

// Accepts null, so the shutdown loop can pass empty slots. No one may hold or wait for the lock,
// since the mutex is destroyed along with the list.
void CurrentDeviceListDestruct(CurrentDeviceList *list) {
    if (list == nullptr)
        return;
    // Kept in a local because the list itself is being taken apart. The size given back must equal
    // the size requested in CurrentDeviceListConstruct.
    ZetAllocator *allocator = list->allocator;
    ZetVector_DeviceDetailDestruct(&list->devices);
    ZetMutexDestruct(&list->lock);
    ZetAllocatorDeallocate(allocator, list, sizeof(CurrentDeviceList));
}

// Null restores the built-in query and is not stored, so the module always has something to call.
void DeviceSelectionManagerSetOsDefaultQuery(DeviceSelectionOsDefaultQuery query) {
    TheModule().query.store(query != nullptr ? query : ManagersOsDefault);
}

// ---- Life cycle ----

ZetBool DeviceSelectionManagerInitialize(ZetAllocator *allocator, AppConfiguration *configuration, ZetBool full) {
    // The allocator and configuration are published first, because the hooks, the settings
    // accessors and the list construction below read them from the module.
    AppDeviceSelectionManagerModule &m = TheModule();
    m.allocator.store(allocator);
    m.configuration.store(configuration);
    // Installed before the database is read, as that step already judges device names through the
    // hooks.
    DeviceSelectionDBSetManagerHooks(&kHooks);
    // The short form supplies the settings and the hooks and accepts new lists, but reads neither
    // the database nor the stored device lists.
    if (!full) {
        m.ready.store(true);
        return ZET_TRUE;
    }
    DeviceSelectionStore store = DeviceSelectionStoreOfConfiguration(configuration);
    {
        // Names read from the databases are judged with the lists held.
        Scope scope(true, true);
        // The surrounding scope must end before the lists are built. A scope captures its list
        // pointers when it opens, so lists created later would be absent from the scopes nested in
        // it. A database failure is logged and initialisation goes on.
        if (configuration == nullptr || !DeviceSelectionDBInitialize(allocator, &store))
            ZET_LOG_ERROR(AppLogCategory(), "Failed to initialize device selection DB.");
    }
    // Set before the lists are built, because InitializeDeviceList goes through
    // DeviceSelectionManagerSetNewDeviceList, which refuses to work while this is false.
    m.ready.store(true);
    // The call stands to the left of && so that each kind is tried even after another one failed.
    // Microphones come before speakers, so the speaker step can choose the pair with both lists
    // present.
    bool built = true;
    for (uint32_t kind : {DEVICE_KIND_CAMERA, DEVICE_KIND_MICROPHONE, DEVICE_KIND_SPEAKER})
        built = InitializeDeviceList(kind, allocator, true) && built;
    // A failed list closes the gate for later updates. The function still returns ZET_TRUE, so the
    // result does not report this.
    if (!built)
        m.ready.store(false);
    return ZET_TRUE;
}

// Hands a list its device manager, which the system default and virtual device lookups need. The
// list is created empty if it does not exist, so the manager can be supplied before the first
// devices arrive.
ZetBool DeviceSelectionManagerUpdateSDKDeviceManagerPtr(ZetAllocator *allocator, uint32_t kind, void *deviceManager) {
    if (!KindKnown(kind))
        return ZET_FALSE;
    if (deviceManager == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "Invalid device manager pointer for device type %s",
                      DeviceSelectionGetDeviceTypeName(kind));
        return ZET_FALSE;
    }
    if (MakeList(allocator, kind, deviceManager) == nullptr)
        return ZET_FALSE;
    Scope scope(IsAudio(kind), kind == DEVICE_KIND_CAMERA);
    // Assigned again under the lock, because MakeList ignores the pointer when the list already
    // existed.
    if (CurrentDeviceList *list = scope.List(kind))
        list->deviceManager = deviceManager;
    return ZET_TRUE;
}

ZetBool DeviceSelectionManagerUninitialize(ZetAllocator *allocator) {
    if (allocator == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "Invalid parameter");
        return ZET_FALSE;
    }
    AppDeviceSelectionManagerModule &m = TheModule();
    // Closed first, so that new device lists are refused while the current ones are being
    // destroyed.
    m.ready.store(false);
    for (std::atomic<CurrentDeviceList *> &slot : m.lists)
        CurrentDeviceListDestruct(slot.exchange(nullptr));
    // The hooks are removed only after the database has gone, so its destruction still finds them
    // in place.
    if (!DeviceSelectionListDestruct(allocator))
        ZET_LOG_ERROR(AppLogCategory(), "Failed to uninitialize device selection DB.");
    DeviceSelectionDBSetManagerHooks(nullptr);
    m.configuration.store(nullptr);
    return ZET_TRUE;
}

// ---- List updates ----

ZetBool DeviceSelectionManagerSetNewDeviceList(ZetAllocator *allocator, const DeviceListRecord *record,
                                               ZetBool usePrevious, ZetBool initialising, ZetBool retain,
                                               ZetBool keepInOsMode, void *deviceManager) {
    if (allocator == nullptr || record == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "Invalid parameters");
        return ZET_FALSE;
    }
    if (!TheModule().ready.load()) {
        ZET_LOG_ERROR(AppLogCategory(), "Device selection manager is not ready to update device list.");
        return ZET_FALSE;
    }
    if (!KindKnown(record->kind))
        return ZET_FALSE;
    // The list must exist before the scope opens, because a scope records its lists once, in its
    // constructor.
    if (MakeList(allocator, record->kind, deviceManager) == nullptr)
        return ZET_FALSE;
    Scope scope(IsAudio(record->kind), record->kind == DEVICE_KIND_CAMERA);
    CurrentDeviceList *list = scope.List(record->kind);
    if (list == nullptr)
        return ZET_FALSE;
    // Replaced even when the devices turn out to be unchanged, and also by null. Callers must
    // therefore pass the current manager with each update.
    list->deviceManager = deviceManager;
    // Nothing is stored when the list is unchanged or during initialisation, where the record
    // itself came from the settings. The result is ZET_TRUE in both cases.
    if (DeviceSelectionDeviceListModified(scope, record, list, usePrevious, retain, initialising, keepInOsMode) &&
        !initialising) {
        DeviceSelectionStoreDeviceList(record->kind, list);
        // An audio update may have chosen the partner again, so its list and selection are saved
        // as well.
        if (CurrentDeviceList *partner = scope.Partner(record->kind))
            DeviceSelectionStoreDeviceList(partner->kind, partner);
    }
    return ZET_TRUE;
}

ZetBool DeviceSelectionManagerIsSameDeviceList(const DeviceListRecord *record) {
    if (record == nullptr || !KindKnown(record->kind))
        return ZET_FALSE;
    Scope scope(IsAudio(record->kind), record->kind == DEVICE_KIND_CAMERA);
    const CurrentDeviceList *list = scope.List(record->kind);
    // A missing list counts as different, so the caller goes on to send its devices.
    return list != nullptr && !IsDeviceListChanged(record, list) ? ZET_TRUE : ZET_FALSE;
}

// Selects the system defaults directly, passing over a device the user chose for OS default mode.
// It falls back to the first device, also at start-up, and succeeds when at least one of the two
// kinds got a device.
ZetBool DeviceSelectionManagerSelectOsDefaultAudioDevices(ZetBool initialising) {
    Scope scope(true, false);
    bool any = false;
    for (uint32_t kind : {DEVICE_KIND_MICROPHONE, DEVICE_KIND_SPEAKER}) {
        if (scope.List(kind) == nullptr)
            continue;
        uint32_t index = SelectOSDefaultDevice(scope, kind, initialising);
        if (index == kNoDevice)
            index = SelectFirstDeviceInList(scope, kind, initialising);
        any = any || index != kNoDevice;
    }
    return any ? ZET_TRUE : ZET_FALSE;
}

// ---- User selection and settings ----

ZetBool DeviceSelectionManagerSetSelectedDevice(uint32_t kind, uint32_t index, ZetBool inConference) {
    if (!KindKnown(kind))
        return ZET_FALSE;
    Scope scope(IsAudio(kind), kind == DEVICE_KIND_CAMERA);
    CurrentDeviceList *list = scope.List(kind);
    if (list == nullptr) {
        ZET_LOG_DEBUG(AppLogCategory(), "Current device list for device type %s is NULL.",
                      DeviceSelectionGetDeviceTypeName(kind));
        return ZET_FALSE;
    }
    const uint32_t method = Method();
    if (method == DEVICE_SELECTION_METHOD_KIOSK) {
        ZET_LOG_INFO(AppLogCategory(), "Working in Kiosk mode - Should select kiosk camera only");
        return KioskModeSetSelectedDevice(scope, list, index, kind) ? ZET_TRUE : ZET_FALSE;
    }
    // In this mode the system decides, so the requested index is ignored and the defaults are
    // selected again. Both OS default branches return ZET_FALSE, whatever was selected.
    if (method == DEVICE_SELECTION_METHOD_OS_DEFAULT && IsAudio(kind)) {
        SelectUserOsDefaultAudioDevices(scope, false);
        return ZET_FALSE;
    }
    if (method == DEVICE_SELECTION_METHOD_OS_DEFAULT_USER && IsAudio(kind)) {
        OsDefaultModeSetSelectedDevice(scope, list, kind, index);
        return ZET_FALSE;
    }
    if (index < Size(list)) {
        const DeviceDetail *before = Selected(list);
        // Read before the selection moves. A microphone the user picks takes over the echo
        // cancellation and gain control bits of the one it replaces.
        const uint32_t inherited = before != nullptr ? before->flags : 0u;
        Select(list, index);
        if (kind == DEVICE_KIND_MICROPHONE)
            SelectAecAndAgc(scope, 10, inherited);
        const DeviceDetail *d = Selected(list);
        ZET_LOG_DEBUG(AppLogCategory(), "Selecting %s with device id = %s and device name = %s.",
                      DeviceSelectionGetDeviceTypeName(kind), AppDeviceSelectionManagerText(&d->id),
                      AppDeviceSelectionManagerText(&d->name));
        WriteSelectedDevice(kind, list);
        // Outside a conference the choice goes to the configuration alone. The database remembers
        // only the sets that were in use in a conference.
        if (!inConference)
            return ZET_TRUE;
        ZET_LOG_INFO(AppLogCategory(), "Device selection while in conference. Writting device list & selection to DB.");
        if (kind == DEVICE_KIND_CAMERA)
            return DeviceSelectionManagerUpdateDeviceSetMap(kNoDevice, kNoDevice, index, list->allocator,
                                                            DEVICE_SELECTION_DB_VIDEO, &list->devices);
        // The audio database stores a pair, so either kind of change records both selections.
        // Unmet conditions, such as fewer than four audio devices in total, make the result
        // ZET_FALSE although the device was selected.
        return RememberAudio(scope) ? ZET_TRUE : ZET_FALSE;
    }
    if (index == kNoDevice) {
        list->selectedIndex = kNoDevice;
        WriteSelected(kind, std::string());
        return ZET_FALSE;
    }
    ZET_LOG_ERROR(AppLogCategory(), "Device is not in current list.");
    return ZET_FALSE;
}

// Sets both bits on the selected microphone. The configuration's own settings are not changed
// here.
ZetBool DeviceSelectionManagerSetAudioSetting(ZetBool echoCancellation, ZetBool gainControl, ZetBool write) {
    Scope scope(true, false);
    CurrentDeviceList *microphones = scope.Microphones();
    if (microphones == nullptr) {
        ZET_LOG_DEBUG(AppLogCategory(), "No microphone devices in current device list");
        return ZET_FALSE;
    }
    DeviceDetail *microphone = Selected(microphones);
    if (microphone == nullptr)
        return ZET_FALSE;
    const uint32_t before = microphone->flags;
    microphone->flags &= ~(DEVICE_DETAIL_ECHO_CANCELLATION | DEVICE_DETAIL_GAIN_CONTROL);
    microphone->flags |=
        (echoCancellation ? DEVICE_DETAIL_ECHO_CANCELLATION : 0u) | (gainControl ? DEVICE_DETAIL_GAIN_CONTROL : 0u);
    // The database is updated only for a real change, on request, and with the history method,
    // since the other methods do not choose audio devices from it. The result is then that of the
    // write.
    if (microphone->flags != before && write && Method() == DEVICE_SELECTION_METHOD_HISTORY)
        return DeviceSelectionWriteAudioDeviceSelection();
    return ZET_TRUE;
}

ZetBool DeviceSelectionManagerInConference(void) {
    if (Method() == DEVICE_SELECTION_METHOD_KIOSK) {
        ZET_LOG_INFO(AppLogCategory(), "In conference - No action is required in Kioks mode");
        return ZET_TRUE;
    }
    // Looks at the pointers without a scope, which is enough to find out whether any list exists
    // at all.
    if (ListOf(DEVICE_KIND_CAMERA) == nullptr && ListOf(DEVICE_KIND_MICROPHONE) == nullptr &&
        ListOf(DEVICE_KIND_SPEAKER) == nullptr) {
        ZET_LOG_DEBUG(AppLogCategory(), "Current device list for all devices are NULL");
        return ZET_FALSE;
    }
    // Says whether the camera part succeeded, and it is combined with the audio result at the end.
    // A missing camera list leaves it false; fewer than two cameras or no selected camera leave
    // nothing to remember and count as success.
    bool camera = false;
    {
        // This scope has to close before the audio part begins. Nested inside a camera-only scope,
        // the audio scope would see no lists.
        Scope scope(false, true);
        CurrentDeviceList *cameras = scope.List(DEVICE_KIND_CAMERA);
        if (cameras == nullptr)
            ZET_LOG_DEBUG(AppLogCategory(), "No camera devices in current device list.");
        else if (Size(cameras) >= 2 && cameras->selectedIndex < Size(cameras))
            camera = DeviceSelectionManagerUpdateDeviceSetMap(kNoDevice, kNoDevice, cameras->selectedIndex,
                                                              cameras->allocator, DEVICE_SELECTION_DB_VIDEO,
                                                              &cameras->devices);
        else
            camera = true;
    }
    const uint32_t method = Method();
    // In the OS default modes audio follows the system and not history, so only the camera result
    // counts.
    if (method == DEVICE_SELECTION_METHOD_OS_DEFAULT || method == DEVICE_SELECTION_METHOD_OS_DEFAULT_USER) {
        ZET_LOG_INFO(AppLogCategory(),
                     "In conference - No action is required in OS default audio device selection mode");
        return camera ? ZET_TRUE : ZET_FALSE;
    }
    if (!DeviceSelectionWriteAudioDeviceSelection())
        return ZET_FALSE;
    return camera ? ZET_TRUE : ZET_FALSE;
}

// The entry point for callers outside this unit. It opens the audio scope, since the rule for the
// microphone may need the speaker list too.
void SelectAecAndAgcForAudioDevice(uint32_t cause, uint32_t inherited) {
    Scope scope(true, false);
    SelectAecAndAgc(scope, cause, inherited);
}

// ---- Remembering ----

ZetBool DeviceSelectionCreateCurrentAudioDeviceList(ZetVector_DeviceDetail *devices, uint32_t *microphoneIndex,
                                                    uint32_t *speakerIndex) {
    // Builds the combined list under which an audio pair is remembered, with both selected devices
    // given as indexes into it. The outputs are meaningful only when the result is ZET_TRUE.
    if (devices == nullptr || microphoneIndex == nullptr || speakerIndex == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "Invalid paramater");
        return ZET_FALSE;
    }
    Scope scope(true, false);
    CurrentDeviceList *microphones = scope.Microphones();
    CurrentDeviceList *speakers = scope.Speakers();
    if (microphones == nullptr || speakers == nullptr) {
        ZET_LOG_DEBUG(AppLogCategory(), "No microphone or speaker devices in current device list.");
        return ZET_FALSE;
    }
    // Remembering pays off only where there was a choice: one microphone with one speaker, or two
    // with one, is too little. One microphone and three speakers make 4 and pass, provided both
    // kinds have a selection.
    if (Size(microphones) == 0 || Size(speakers) == 0 || Size(microphones) + Size(speakers) < 4 ||
        Selected(microphones) == nullptr || Selected(speakers) == nullptr) {
        ZET_LOG_DEBUG(AppLogCategory(),
                      "Conditions to create union set for audio devices for writing to device selection DB is not "
                      "satisfied.");
        return ZET_FALSE;
    }
    ZetVector_DeviceDetailClear(devices);
    CreateVectorUnionSet(&speakers->devices, &microphones->devices, devices);
    if (ZetVector_DeviceDetailSize(devices) == 0) {
        ZET_LOG_ERROR(AppLogCategory(), "Failed to create union set for audio devices.");
        return ZET_FALSE;
    }
    *microphoneIndex = DeviceSelectionIsDeviceInList(devices, Selected(microphones));
    *speakerIndex = DeviceSelectionIsDeviceInList(devices, Selected(speakers));
    // The selected devices are looked up in the union because its order differs from that of the
    // single lists. Both must be found, or the stored entry would point to no device.
    if (*microphoneIndex == kNoDevice || *speakerIndex == kNoDevice) {
        ZET_LOG_DEBUG(AppLogCategory(), "Invalid device selection for audio devices");
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

ZetBool DeviceSelectionWriteAudioDeviceSelection(void) {
    Scope scope(true, false);
    return RememberAudio(scope) ? ZET_TRUE : ZET_FALSE;
}

ZetBool DeviceSelectionManagerUpdateDeviceSetMap(uint32_t microphoneIndex, uint32_t speakerIndex, uint32_t cameraIndex,
                                                 ZetAllocator *allocator, uint32_t databaseKind,
                                                 const ZetVector_DeviceDetail *devices) {
    if (allocator == nullptr || devices == nullptr)
        return ZET_FALSE;
    // Works on its own copy, because later rounds replace the set and the caller's vector may be a
    // live device list.
    Devices current(allocator), next(allocator);
    if (ZetVector_DeviceDetailAssign(&current.v, devices) == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "ZetVectorAssign failed");
        return ZET_FALSE;
    }
    // One successful round is enough for ZET_TRUE, even if a following one fails.
    bool any = false;
    for (;;) {
        ZetBool written = ZET_FALSE, again = ZET_FALSE;
        uint32_t nextCamera = kNoDevice, nextSpeaker = kNoDevice, nextMicrophone = kNoDevice;
        if (!DeviceSelectionDBUpdateDeviceSetMap(allocator, databaseKind, &current.v, cameraIndex, speakerIndex,
                                                 microphoneIndex, &written, &next.v, &again, &nextCamera, &nextSpeaker,
                                                 &nextMicrophone)) {
            ZET_LOG_DEBUG(AppLogCategory(), "Failed to write device selection map to DB.");
            break;
        }
        any = true;
        if (written)
            ZET_LOG_DEBUG(AppLogCategory(), "Device selection map is written to DB.");
        // The database asks for another round when it wants a further set recorded. The loop ends
        // when it stops asking, or when a step fails.
        if (!again)
            break;
        if (ZetVector_DeviceDetailAssign(&current.v, &next.v) == nullptr) {
            ZET_LOG_ERROR(AppLogCategory(), "ZetVectorAssign failed");
            break;
        }
        // The three indexes refer to positions in the next set, so they must change together with
        // current. The old ones could point to other devices.
        cameraIndex = nextCamera;
        speakerIndex = nextSpeaker;
        microphoneIndex = nextMicrophone;
    }
    return any ? ZET_TRUE : ZET_FALSE;
}

// Writes a list and its selection to the settings, replacing what was stored for the kind. The
// caller must hold the list's lock, as no scope is opened here.
ZetBool DeviceSelectionStoreDeviceList(uint32_t kind, CurrentDeviceList *list) {
    if (!KindKnown(kind) || list == nullptr)
        return ZET_FALSE;
    AppConfiguration *configuration = AppDeviceSelectionManagerConfiguration();
    const KindSettings &settings = SettingsOf(kind);
    const char *kindName = DeviceSelectionGetDeviceTypeName(kind);
    // The clear must come first, because entries are appended below and would otherwise pile up
    // behind the old ones.
    if (configuration == nullptr || !settings.clear(configuration)) {
        ZET_LOG_ERROR(AppLogCategory(), "AppConfigurationClear%ss() returned error.", settings.label);
        return ZET_FALSE;
    }
    uint32_t added = 0;
    ZetString text;
    ZetStringConstructDefault(&text, list->allocator);
    for (uint32_t i = 0; i < Size(list); ++i) {
        const DeviceDetail *d = AppDeviceSelectionManagerAt(list, i);
        // A device that cannot be written is logged and left out, so the others are still stored.
        if (!DeviceSelectionGetTextFromDeviceDetail(d, &text)) {
            ZET_LOG_DEBUG(AppLogCategory(), "Failed to get device details text for %s %s.", kindName,
                          AppDeviceSelectionManagerText(&d->name));
            ZET_LOG_DEBUG(AppLogCategory(), "Current device list for %s has an invalid entry at %u.", kindName,
                          (unsigned)i);
            continue;
        }
        if (ZetStringLength(&text) > DEVICE_SELECTION_TEXT_MAX ||
            !settings.add(configuration, AppDeviceSelectionManagerText(&text))) {
            ZET_LOG_DEBUG(AppLogCategory(), "Failed to store device %s of current device list for %s.",
                          AppDeviceSelectionManagerText(&d->name), kindName);
            continue;
        }
        ++added;
    }
    ZetStringDestruct(&text);
    if (list->selectedIndex != kNoDevice && Selected(list) == nullptr)
        ZET_LOG_ERROR(AppLogCategory(), "Failed to find device details for selected %s", kindName);
    // The selection is written after the devices and also when there is none, so a stale selected
    // device does not outlive the list it came from.
    if (!WriteSelectedDevice(kind, list))
        return ZET_FALSE;
    // An empty list has been cleared from the settings at this point and still gives ZET_FALSE, as
    // nothing was added.
    return added > 0 ? ZET_TRUE : ZET_FALSE;
}

// ---- Queries ----

const char *DeviceSelectionGetDeviceTypeName(uint32_t kind) {
    // Always returns a fixed string and not null, so the result fits directly into log messages,
    // even for an unknown kind.
    return kind == DEVICE_KIND_SPEAKER      ? "speaker"
           : kind == DEVICE_KIND_MICROPHONE ? "microphone"
           : kind == DEVICE_KIND_CAMERA     ? "camera"
                                            : "<unknown>";
}

const char *DeviceSelectionGetSameAsSystemName(void) { return kSameAsSystem; }

ZetBool DeviceSelectionManagerGetSelectedDeviceDetails(uint32_t kind, DeviceDetail *detail, uint32_t *index) {
    if (!KindKnown(kind) || detail == nullptr)
        return ZET_FALSE;
    Scope scope(IsAudio(kind), kind == DEVICE_KIND_CAMERA);
    const CurrentDeviceList *list = scope.List(kind);
    if (list == nullptr) {
        ZET_LOG_DEBUG(AppLogCategory(), "No devices of type %s in current device list",
                      DeviceSelectionGetDeviceTypeName(kind));
        return ZET_FALSE;
    }
    const uint32_t selected = GetSelectedDeviceDetails(list, detail);
    // The index is filled in even when nothing is selected; it is then kNoDevice and the result is
    // ZET_FALSE.
    if (index != nullptr)
        *index = selected;
    return selected != kNoDevice ? ZET_TRUE : ZET_FALSE;
}

ZetBool DeviceSelectionManagerGetSelectedDeviceName(uint32_t kind, ZetString *name) {
    if (!KindKnown(kind) || name == nullptr)
        return ZET_FALSE;
    Scope scope(IsAudio(kind), kind == DEVICE_KIND_CAMERA);
    const CurrentDeviceList *list = scope.List(kind);
    if (list == nullptr) {
        ZET_LOG_DEBUG(AppLogCategory(), "No devices of type %s in current device list",
                      DeviceSelectionGetDeviceTypeName(kind));
        return ZET_FALSE;
    }
    const DeviceDetail *d = Selected(list);
    // Copies the name while the lock is held, since the pointer into the list may become invalid
    // as soon as the scope ends.
    return d != nullptr && ZetStringAssign(name, &d->name) != nullptr ? ZET_TRUE : ZET_FALSE;
}

uint32_t DeviceSelectionManagerGetNumDevices(uint32_t kind) {
    // An unknown kind gives a number larger than a list can hold, which sets it apart from an
    // existing but empty list, where the result is 0.
    if (!KindKnown(kind))
        return DEVICE_LIST_MAX_DEVICES + 1;
    Scope scope(IsAudio(kind), kind == DEVICE_KIND_CAMERA);
    const CurrentDeviceList *list = scope.List(kind);
    return list != nullptr ? Size(list) : 0;
}

ZetBool DeviceSelectionManagerGetDeviceNameAtIndex(uint32_t kind, uint32_t index, ZetString *name) {
    if (!KindKnown(kind) || name == nullptr)
        return ZET_FALSE;
    Scope scope(IsAudio(kind), kind == DEVICE_KIND_CAMERA);
    const CurrentDeviceList *list = scope.List(kind);
    if (list == nullptr || index >= Size(list))
        return ZET_FALSE;
    return ZetStringAssign(name, &AppDeviceSelectionManagerAt(list, index)->name) != nullptr ? ZET_TRUE : ZET_FALSE;
}

ZetBool DeviceSelectionManagerGetAllDeviceDetails(uint32_t kind, DeviceListRecord *record) {
    if (!KindKnown(kind) || record == nullptr)
        return ZET_FALSE;
    // The record is made valid and empty before the list is looked up. A kind without a list
    // therefore gives ZET_TRUE with a count of 0 and no selection.
    record->kind = kind;
    record->count = 0;
    record->selectedIndex = kNoDevice;
    Scope scope(IsAudio(kind), kind == DEVICE_KIND_CAMERA);
    const CurrentDeviceList *list = scope.List(kind);
    if (list == nullptr)
        return ZET_TRUE;
    const uint32_t n = Size(list) < DEVICE_LIST_MAX_DEVICES ? Size(list) : DEVICE_LIST_MAX_DEVICES;
    for (uint32_t i = 0; i < n; ++i) {
        const DeviceDetail *d = AppDeviceSelectionManagerAt(list, i);
        DeviceListRecordEntry &e = record->entries[i];
        // snprintf cuts longer texts to the fixed fields and always ends them with a zero byte.
        snprintf(e.name, sizeof e.name, "%s", AppDeviceSelectionManagerText(&d->name));
        snprintf(e.id, sizeof e.id, "%s", AppDeviceSelectionManagerText(&d->id));
        e.flags = d->flags;
    }
    record->count = n;
    record->selectedIndex = list->selectedIndex;
    return ZET_TRUE;
}

uint32_t DeviceSelectionManagerGetDeviceIndexByName(uint32_t kind, const char *name) {
    if (!KindKnown(kind))
        return kNoDevice;
    if (name == nullptr || name[0] == '\0') {
        ZET_LOG_WARNING(AppLogCategory(), "Invalid device name");
        return kNoDevice;
    }
    Scope scope(IsAudio(kind), kind == DEVICE_KIND_CAMERA);
    const CurrentDeviceList *list = scope.List(kind);
    if (list == nullptr)
        return kNoDevice;
    // Uses the same-device rule for names and not plain equality. If several devices qualify, the
    // first one is returned.
    for (uint32_t i = 0; i < Size(list); ++i)
        if (DeviceSelectionDBIsSameDeviceName(
                kind, AppDeviceSelectionManagerText(&AppDeviceSelectionManagerAt(list, i)->name), name))
            return i;
    return kNoDevice;
}

int32_t DeviceSelectionManagerGetSelectedIndex(uint32_t kind) {
    if (!KindKnown(kind))
        return -1;
    Scope scope(IsAudio(kind), kind == DEVICE_KIND_CAMERA);
    const CurrentDeviceList *list = scope.List(kind);
    // Three kinds of answer: -1 for an unknown kind, -2 for a missing list, and otherwise the
    // index, which is 30 when nothing is selected. Callers must check for that value as well as
    // for negative ones.
    return list != nullptr ? (int32_t)list->selectedIndex : -2;
}

ZetBool DeviceSelectionManagerEchoCancellationEnabled(void) {
    Scope scope(true, false);
    const DeviceDetail *d = Selected(scope.Microphones());
    // Reports the bit on the selected microphone and not the configuration's setting; the two can
    // differ. Without a microphone list or a selection it is ZET_FALSE.
    return d != nullptr && (d->flags & DEVICE_DETAIL_ECHO_CANCELLATION) ? ZET_TRUE : ZET_FALSE;
}

ZetBool DeviceSelectionManagerAgcEnabled(void) {
    Scope scope(true, false);
    const DeviceDetail *d = Selected(scope.Microphones());
    return d != nullptr && (d->flags & DEVICE_DETAIL_GAIN_CONTROL) ? ZET_TRUE : ZET_FALSE;
}

ZetBool DeviceSelectionManagerIsEchoCancellationNotRecommended(uint32_t microphoneIndex, uint32_t speakerIndex) {
    Scope scope(true, false);
    return IsEchoCancellationNotRecommended(scope, microphoneIndex, speakerIndex) ? ZET_TRUE : ZET_FALSE;
}

ZetBool DeviceSelectionManagerIsDeviceNameRecommended(uint32_t kind, const char *name) {
    // While neither audio list exists no name is recommended, and that includes camera names.
    if (ListOf(DEVICE_KIND_MICROPHONE) == nullptr && ListOf(DEVICE_KIND_SPEAKER) == nullptr) {
        ZET_LOG_DEBUG(AppLogCategory(), "Both mic and speaker list are not valid");
        return ZET_FALSE;
    }
    if (name == nullptr || name[0] == '\0')
        return ZET_FALSE;
    // The virtual device's own name says nothing about the hardware, so the physical device behind
    // it is looked up and judged instead. If it cannot be found, the name is judged as given.
    if (IsAudio(kind) && IsSameAsSystem(name)) {
        Scope scope(true, false);
        CurrentDeviceList *list = scope.List(kind);
        if (list != nullptr) {
            Detail physical(list->allocator);
            if (GetPhysicalDeviceDetailsOfVirtualDevice(list, &physical.d))
                return GetRecommendedNameIndex(kind, AppDeviceSelectionManagerText(&physical.d.name)) !=
                               DEVICE_SELECTION_NOT_RECOMMENDED
                           ? ZET_TRUE
                           : ZET_FALSE;
        }
    }
    return GetRecommendedNameIndex(kind, name) != DEVICE_SELECTION_NOT_RECOMMENDED ? ZET_TRUE : ZET_FALSE;
}

ZetBool DeviceSelectionManagerGetKioskDeviceDetail(uint32_t kind, DeviceDetail *detail) {
    if (!KindKnown(kind) || detail == nullptr)
        return ZET_FALSE;
    // Reads just the setting. Whether the kiosk device is attached is for the caller to find out,
    // as SelectKioskDevice does.
    const std::string text = SettingText(SettingsOf(kind).getKiosk);
    if (text.empty()) {
        ZET_LOG_INFO(AppLogCategory(), "No kiosk %s is selected.", DeviceSelectionGetDeviceTypeName(kind));
        return ZET_FALSE;
    }
    return GetUserSelectedDeviceDetailFromText(text, detail, kind) ? ZET_TRUE : ZET_FALSE;
}

ZetBool DeviceSelectionManagerGetOsDefaultDeviceDetail(uint32_t kind, DeviceDetail *detail) {
    // Checked before the settings table is used, because the camera row has null accessors for
    // this mode.
    if (!IsAudio(kind)) {
        ZET_LOG_ERROR(AppLogCategory(), "Device type %u is unknown", (unsigned)kind);
        return ZET_FALSE;
    }
    if (detail == nullptr)
        return ZET_FALSE;
    const std::string text = SettingText(SettingsOf(kind).getOsDefault);
    if (text.empty()) {
        ZET_LOG_INFO(AppLogCategory(), "User did not selected a specific %s in OS Default mode",
                     DeviceSelectionGetDeviceTypeName(kind));
        return ZET_FALSE;
    }
    return GetUserSelectedDeviceDetailFromText(text, detail, kind) ? ZET_TRUE : ZET_FALSE;
}

// Finds the saved selection among the stored device texts and returns its position there, or -1.
// It works from the configuration alone, so it can run before the current lists exist.
int32_t NorvuClientDeviceSelectionManagerGetSelectedDeviceIndexFromConfiguration(ZetAllocator *allocator,
                                                                                 uint32_t kind) {
    if (!KindKnown(kind) || allocator == nullptr)
        return -1;
    const KindSettings &settings = SettingsOf(kind);
    const char *kindName = DeviceSelectionGetDeviceTypeName(kind);
    AppConfiguration *configuration = AppDeviceSelectionManagerConfiguration();
    const std::string text = SettingText(settings.getSelected);
    if (text.empty()) {
        ZET_LOG_DEBUG(AppLogCategory(), "The current %s is not selected", kindName);
        return -1;
    }
    // The configuration cannot be null here in practice: SettingText returns an empty text without
    // one, and that case has already returned.
    const uint32_t stored = settings.count(configuration);
    if (stored == 0) {
        ZET_LOG_DEBUG(AppLogCategory(), "There are not %s on this machine", kindName);
        return -1;
    }
    Detail selected(allocator), entry(allocator);
    if (!GetUserSelectedDeviceDetailFromText(text, &selected.d, kind))
        return -1;
    for (uint32_t i = 0; i < stored; ++i) {
        const char *entryText = settings.entry(configuration, i);
        if (entryText == nullptr || entryText[0] == '\0') {
            ZET_LOG_WARNING(AppLogCategory(), "Invalid %s at index %d", kindName, (int)i);
            continue;
        }
        if (!DeviceSelectionGetDeviceDetailFromText(entryText, &entry.d))
            continue;
        // Uses the same rule as for current lists: names decide unless one is generic, and then
        // the ids do.
        if (IsSameDeviceByNameAndId(kind, View(&selected.d.name), View(&selected.d.id), View(&entry.d.name),
                                    View(&entry.d.id)))
            return (int32_t)i;
    }
    return -1;
}

ZetBool NorvuClientDeviceSelectionManagerGetSelectedDeviceNameFromConfiguration(ZetAllocator *allocator, uint32_t kind,
                                                                                ZetString *name) {
    if (!KindKnown(kind) || allocator == nullptr || name == nullptr)
        return ZET_FALSE;
    const std::string text = SettingText(SettingsOf(kind).getSelected);
    if (text.empty())
        return ZET_FALSE;
    // Parses the whole text although only the name is wanted, because the name is stored escaped
    // and has to be decoded. The device need not be in the stored list.
    Detail selected(allocator);
    return GetUserSelectedDeviceDetailFromText(text, &selected.d, kind) &&
                   ZetStringAssign(name, &selected.d.name) != nullptr
               ? ZET_TRUE
               : ZET_FALSE;
}

ZetBool DeviceSelectionManagerIsSameDeviceName(uint32_t kind, const char *a, const char *b) {
    return DeviceSelectionDBIsSameDeviceName(kind, a, b);
}

ZetBool DeviceSelectionManagerGetDeviceDetailFromText(const char *text, DeviceDetail *detail) {
    return DeviceSelectionGetDeviceDetailFromText(text, detail);
}

// Copies the device at index, and for the virtual "Same as system" device replaces name and id
// with those of the physical device. The flags stay those of the listed entry.
ZetBool DeviceSelectionManagerGetPhysicalDeviceDetailsAtIndex(uint32_t index, DeviceDetail *detail, uint32_t kind) {
    if (!KindKnown(kind) || detail == nullptr)
        return ZET_FALSE;
    Scope scope(IsAudio(kind), kind == DEVICE_KIND_CAMERA);
    const CurrentDeviceList *list = scope.List(kind);
    if (list == nullptr || index >= Size(list))
        return ZET_FALSE;
    if (DeviceDetailAssign(detail, AppDeviceSelectionManagerAt(list, index)) == nullptr)
        return ZET_FALSE;
    if (!IsSameAsSystem(View(&detail->name)))
        return ZET_TRUE;
    Detail physical(list->allocator);
    // If the physical device cannot be determined the virtual details are still returned as a
    // success.
    if (!GetPhysicalDeviceDetailsOfVirtualDevice(list, &physical.d))
        return ZET_TRUE;
    const char *kindName = DeviceSelectionGetDeviceTypeName(kind);
    ZET_LOG_DEBUG(AppLogCategory(), "Selected %s with name %s is virtual and using %s", kindName,
                  AppDeviceSelectionManagerText(&detail->name), AppDeviceSelectionManagerText(&physical.d.name));
    // Only the caller's copy is changed. The list keeps the virtual device under its own name, so
    // the user's choice of "Same as system" is preserved.
    ZetStringAssign(&detail->name, &physical.d.name);
    if (View(&detail->id) != View(&physical.d.id)) {
        ZET_LOG_DEBUG(AppLogCategory(), "Correcting device id for %s old = %s new = %s", kindName,
                      AppDeviceSelectionManagerText(&detail->id), AppDeviceSelectionManagerText(&physical.d.id));
        ZetStringAssign(&detail->id, &physical.d.id);
    }
    return ZET_TRUE;
}

ZetBool NorvuClientGetPhysicalDeviceOfVirtualDevice(uint32_t kind, void *deviceManager, ZetString *name,
                                                    ZetString *id) {
    // Works in two passes over the manager's devices: the first finds the virtual device and its
    // physical id, the second finds the real device that carries this id.
    if (kind != DEVICE_KIND_SPEAKER && kind != DEVICE_KIND_MICROPHONE) {
        ZET_LOG_ERROR(AppLogCategory(), "Invalid device type = %d", (int)kind);
        return ZET_FALSE;
    }
    if (deviceManager == nullptr || name == nullptr || id == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "Invalid device manager object for device = %d", (int)kind);
        return ZET_FALSE;
    }
    const bool speakers = kind == DEVICE_KIND_SPEAKER;
    // Both casts are made, but only the one that fits kind is used. The caller must pass the
    // manager that belongs to the kind.
    auto *playback = static_cast<ZetAudioPlaybackManager *>(deviceManager);
    auto *capture = static_cast<ZetAudioCapturerManager *>(deviceManager);
    const uint32_t n =
        speakers ? ZetAudioPlaybackManagerGetNumDevices(playback) : ZetAudioCapturerManagerGetNumDevices(capture);
    auto nameAt = [&](uint32_t i) -> const ZetString * {
        if (speakers) {
            ZetAudioPlaybackDevice *d = ZetAudioPlaybackManagerGetDeviceAt(playback, i);
            return d != nullptr ? ZetAudioPlaybackDeviceGetName(d) : nullptr;
        }
        ZetAudioCapturer *d = ZetAudioCapturerManagerGetDeviceAt(capture, i);
        return d != nullptr ? ZetAudioCapturerGetName(d) : nullptr;
    };
    auto idAt = [&](uint32_t i, bool physical) -> const ZetString * {
        if (speakers) {
            ZetAudioPlaybackDevice *d = ZetAudioPlaybackManagerGetDeviceAt(playback, i);
            return d == nullptr ? nullptr
                   : physical   ? ZetAudioPlaybackDeviceGetPhysicalId(d)
                                : ZetAudioPlaybackDeviceGetId(d);
        }
        ZetAudioCapturer *d = ZetAudioCapturerManagerGetDeviceAt(capture, i);
        return d == nullptr ? nullptr : physical ? ZetAudioCapturerGetPhysicalId(d) : ZetAudioCapturerGetId(d);
    };
    std::string physicalId;
    bool found = false;
    // Runs from the last device to the first: with n = 3 it visits 2, 1 and 0. If several devices
    // bear the virtual name, the last one is taken, and with no devices the loop does not run.
    for (uint32_t i = n; i-- > 0 && !found;) {
        const ZetString *deviceName = nameAt(i);
        if (deviceName != nullptr && IsSameAsSystem(View(deviceName))) {
            const ZetString *p = idAt(i, true);
            if (p == nullptr)
                return ZET_FALSE;
            physicalId = std::string(View(p));
            found = true;
        }
    }
    if (!found)
        return ZET_FALSE;
    for (uint32_t i = 0; i < n; ++i) {
        // Compares ordinary ids with the physical id, ignoring case. Name and id are assigned
        // together from the first match; without a match the outputs stay as they were.
        const ZetString *deviceId = idAt(i, false);
        const ZetString *deviceName = nameAt(i);
        if (deviceId != nullptr && deviceName != nullptr &&
            AppDeviceSelectionManagerEqualIgnoringCase(View(deviceId), physicalId))
            return ZetStringAssign(name, deviceName) != nullptr && ZetStringAssign(id, deviceId) != nullptr ? ZET_TRUE
                                                                                                            : ZET_FALSE;
    }
    return ZET_FALSE;
}

ZetBool NorvuClientGetOSDefaultDevice(uint32_t kind, void *deviceManager, ZetString *name, ZetString *id,
                                      ZetBool quiet) {
    // Goes through the replaceable query, so the selection rules in this unit see the same system
    // default whichever source is installed.
    return TheModule().query.load()(kind, deviceManager, name, id, quiet);
}
