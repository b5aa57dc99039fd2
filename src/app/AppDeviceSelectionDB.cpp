/*
 * Remembers which camera, or which speaker and microphone, was chosen for a given collection of
 * devices, and finds that choice again when the same or a smaller collection turns up. A video and
 * an audio database hold device sets, newest at the front; DeviceSelectionDBInitialize fills them
 * from text entries in a store, the two select functions search them, and
 * DeviceSelectionDBUpdateDeviceSetMap changes them and writes them back. Devices are matched by
 * DeviceDetailIsSameDevice, not by exact equality. A module lock guards the store, the hooks and
 * the two list pointers, while each database has its own lock; the module lock may be taken inside
 * a database lock, not the reverse.
 */
#include "app/AppDeviceSelectionDB.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "Os/ZetLog.h"
#include "app/AppLogCategory.h"

namespace {

// Marks "no device" in the indexes used here. Tests are written as >= this value, so a larger
// number counts as none too, and loops that return a position stop below it so that a real
// position cannot be mistaken for it.
constexpr uint32_t kAppDeviceSelectionDBNone = DEVICE_SELECTION_NO_DEVICE;
// The longest device text looked at: a name of 127 and an id of 256
// characters, each escaped character three long, and the two markers.
constexpr size_t kMaxDeviceText = 3 * (127 + 256) + 17;

// The row order is a ranking, read from the top by DeviceSelectionGetHighPreferredDevice. Rows
// match by contained text: row 5 is part of the text of row 4, so it has to stay behind it, or
// GetRecommendedNameIndex would answer with the shorter row for the longer name.
const char *const kAudioNames[] = {
    "Microsoft LifeChat LX-3000", "Logitech ClearChat Comfort USB", "Logitech USB Headset",
    "Plantronics Savi 7",         "Plantronics Voyager PRO UC B230", "Voyager PRO",
    "Plantronics C435",           "Chat 60",                        "Konftel 300 Audio",
    "BCC950 ConferenceCam",       "Phnx MT202PCS",                  "Phnx MT202pcs",
    "Phnx Quattro3",              "Logitech B530 USB Headset",      "Plantronics P420",
    "Calisto P800 Series",        "Calisto 800 Series",             "Plantronics MCD100",
};
// Ranked from the top like the audio names. The text of row 1 also stands in row 9 of the audio
// table, so the kind given to GetRecommendedNameIndex decides which row number comes back.
const char *const kCameraNames[] = {
    "VF0610 Live!Cam Socialize HD", "BCC950 ConferenceCam",    "Logitech HD Pro Webcam C920",
    "Logitech HD Pro Webcam C910",  "Logitech B910 HD Webcam", "Logitech Webcam Pro 9000",
    "ConferenceCam CC3000e",
};
// Names that unrelated devices can share. DeviceDetailIsSameDevice does not go by the name when
// one of these is contained in it, but compares the ids.
const char *const kGenericNames[] = {"USB Audio Device", "USB Video Device"};
// These four texts also stand in kAudioNames, so a name found here is in the recommended table as
// well; a change to one spelling has to be made in both tables to keep that true.
const char *const kEchoCancellationExceptions[] = {
    "Logitech B530 USB Headset", "Plantronics C435", "Logitech ClearChat Comfort USB", "Logitech USB Headset"};

// Answers the first row whose text occurs anywhere in name, so a display name that wraps the
// product text in other words still matches. The comparison is case-sensitive, unlike the name and
// id comparisons made with EqualIgnoringCase.
template <size_t N> int FirstContained(const char *const (&table)[N], const char *name) {
    // strstr must not be given a null pointer, so a missing name is answered here as not
    // recommended, the same as an empty one.
    if (name == nullptr || name[0] == '\0')
        return DEVICE_SELECTION_NOT_RECOMMENDED;
    for (size_t i = 0; i < N; ++i)
        if (strstr(name, table[i]) != nullptr)
            return int(i);
    return DEVICE_SELECTION_NOT_RECOMMENDED;
}

// Folds the letters A to Z and nothing else, independent of the locale; bytes of non-ASCII
// characters are compared as they are.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The length test comes first so that the loop can index both views with the same i; it also makes
// a mere prefix unequal.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

const char *AppDeviceSelectionDBText(const ZetString *s) { return ZetStringCStr(s); }
std::string_view AppDeviceSelectionDBView(const ZetString *s) { return {ZetStringCStr(s), ZetStringLength(s)}; }
// The kind sits in bits 1 and 2 of the flags, with 1 for a speaker and 2 for a microphone. For
// example flags 5 is binary 101, shifted right gives 2, a microphone. Code that replaces the flags
// as a whole therefore replaces the kind too.
uint32_t Kind(const DeviceDetail *d) { return (d->flags >> 1) & 3u; }
// The manager's number of a record's kind.
uint32_t ManagerKind(const DeviceDetail *d) {
    // Kind values 0 and 3 both come out as a camera. The translation is needed because the name
    // tables and the manager hooks take DEVICE_KIND values, not the two bits of the flags.
    return Kind(d) == 1 ? DEVICE_KIND_SPEAKER : Kind(d) == 2 ? DEVICE_KIND_MICROPHONE : DEVICE_KIND_CAMERA;
}
ZetSizeT AppDeviceSelectionDBSize(const ZetVector_DeviceDetail *v) { return ZetVector_DeviceDetailSize(v); }
DeviceDetail *At(const ZetVector_DeviceDetail *v, ZetSizeT i) { return ZetVector_DeviceDetailAt(v, i); }
ZetSizeT SetCount(const DeviceSelectionList *db) { return ZetVector_DeviceSetMapListSize(&db->sets); }
DeviceSetMapList *SetAt(const DeviceSelectionList *db, ZetSizeT i) { return ZetVector_DeviceSetMapListAt(&db->sets, i); }

// The state behind the functions below. The lock covers the members of this struct, including
// which list a slot points to, but not the sets inside a list; those are covered by that list's
// own lock.
struct AppDeviceSelectionDBModule {
    ZetMutex lock;
    DeviceSelectionStore store{};
    bool hasStore = false;
    DeviceSelectionManagerHooks hooks{};
    bool hasHooks = false;
    DeviceSelectionList *lists[2] = {nullptr, nullptr};
    AppDeviceSelectionDBModule() { ZetMutexConstruct(&lock); }
};

AppDeviceSelectionDBModule &AppDeviceSelectionDBTheModule() {
    // A local static is built on the first call, and C++ makes that safe between threads, so the
    // mutex exists before its first use whichever function runs first.
    static AppDeviceSelectionDBModule module;
    return module;
}

DeviceSelectionManagerHooks AppDeviceSelectionDBHooks(bool *present) {
    // Returns a copy, so the callbacks run after the module lock is released. They can still run
    // under a database lock, because comparing devices inside a locked database reaches them; a
    // hook must not wait for a thread that needs that database.
    AppDeviceSelectionDBModule &m = AppDeviceSelectionDBTheModule();
    ZetMutexGuard guard(&m.lock);
    *present = m.hasHooks;
    return m.hooks;
}

// A registered hook has the last word, even when it says no to a name the tables contain. The
// tables decide only while no hook is set.
ZetBool IsNameRecommended(uint32_t kind, const char *name) {
    bool present;
    const DeviceSelectionManagerHooks hooks = AppDeviceSelectionDBHooks(&present);
    if (present && hooks.isNameRecommended != nullptr)
        return hooks.isNameRecommended(kind, name, hooks.userData);
    return GetRecommendedNameIndex(kind, name) != DEVICE_SELECTION_NOT_RECOMMENDED ? ZET_TRUE : ZET_FALSE;
}

DeviceSelectionList *&ListSlot(AppDeviceSelectionDBModule &m, uint32_t kind) {
    // Whatever is not the video kind falls to the audio slot, so a kind that comes from outside
    // has to be checked before it gets here, as the public functions do.
    return m.lists[kind == DEVICE_SELECTION_DB_VIDEO ? 0 : 1];
}

// Builds an empty database that owns its lock and its vector and keeps the allocator for later
// copies and for its own release. Null means nothing was allocated, so the caller has nothing to
// undo.
DeviceSelectionList *DeviceSelectionListConstruct(ZetAllocator *allocator, uint32_t kind) {
    if (allocator == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "Invalid parameter - alloc");
        return nullptr;
    }
    auto *db = static_cast<DeviceSelectionList *>(ZetAllocatorAllocate(allocator, sizeof(DeviceSelectionList)));
    if (db == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "Failed to allocate memory");
        return nullptr;
    }
    ZetMutexConstruct(&db->lock);
    db->allocator = allocator;
    db->kind = kind;
    ZetVector_DeviceSetMapListConstructDefault(&db->sets, allocator);
    return db;
}

void DeviceSelectionListFree(DeviceSelectionList *db) {
    // The allocator pointer lives in the block about to be released, so it is read out first. The
    // caller must have taken the list out of the module, since no lock is held here while the lock
    // itself is destructed.
    ZetAllocator *allocator = db->allocator;
    ZetVector_DeviceSetMapListDestruct(&db->sets);
    ZetMutexDestruct(&db->lock);
    ZetAllocatorDeallocate(allocator, db, sizeof(DeviceSelectionList));
}

// The database of kind, made when missing and make is set.
DeviceSelectionList *Database(uint32_t kind, ZetAllocator *allocator, bool make) {
    // Creation happens under the module lock, so two threads asking at once get the same list. The
    // pointer is used after that lock is released; DeviceSelectionListDestruct therefore must not
    // run while another thread still works with a database.
    AppDeviceSelectionDBModule &m = AppDeviceSelectionDBTheModule();
    ZetMutexGuard guard(&m.lock);
    // A reference to the slot, so the new list is stored in the module by the assignment below. A
    // failed construction leaves the slot null and the next call that may create tries again.
    DeviceSelectionList *&slot = ListSlot(m, kind);
    if (slot == nullptr && make)
        slot = DeviceSelectionListConstruct(allocator, kind);
    return slot;
}

bool AppDeviceSelectionDBStore(DeviceSelectionStore *store) {
    // The callbacks are copied out and then called without the module lock. False means no store
    // is set, either before DeviceSelectionDBInitialize or after DeviceSelectionListDestruct.
    AppDeviceSelectionDBModule &m = AppDeviceSelectionDBTheModule();
    ZetMutexGuard guard(&m.lock);
    *store = m.store;
    return m.hasStore;
}

// ---- Escaping of stored texts ----

void AppendEscaped(std::string *out, std::string_view text) {
    // The comma separates devices and the semicolon ends the device part of an entry, so neither
    // may appear raw in a name or id. The percent sign is escaped as well, otherwise a name that
    // really contains "%2C" would come back as a comma.
    for (char c : text) {
        if (c == '%')
            out->append("%25");
        else if (c == ',')
            out->append("%2C");
        else if (c == ';')
            out->append("%3B");
        else
            out->push_back(c);
    }
}

std::string Unescaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass from left to right, and decoded characters are not looked at again: "%252C" gives
    // "%" for the first three characters and then "2C", so the original "%2C" is restored and not
    // a comma.
    for (size_t i = 0; i < text.size(); ++i) {
        // Two characters must follow the percent sign. A shorter rest such as "%2" at the end, or
        // a code that is none of the three, is kept literally instead of failing the whole text.
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string_view code = text.substr(i + 1, 2);
            const char c = EqualIgnoringCase(code, "25") ? '%'
                           : EqualIgnoringCase(code, "2C") ? ','
                           : EqualIgnoringCase(code, "3B") ? ';'
                                                           : '\0';
            if (c != '\0') {
                out.push_back(c);
                // Skips the two code characters; the loop's own increment moves past the percent
                // sign.
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

bool AssignZetString(ZetString *s, std::string_view text) {
    return ZetStringAssignCStrLen(s, text.data(), text.size()) != nullptr;
}

// ---- Set helpers ----

bool CopyDevices(ZetVector_DeviceDetail *out, const ZetVector_DeviceDetail *source) {
    return ZetVector_DeviceDetailAssign(out, source) != nullptr;
}

// A set with its own devices vector on allocator; destructs itself.
struct OwnedSet {
    DeviceSetMapList set;
    explicit OwnedSet(ZetAllocator *allocator) { DeviceSetMapListConstructDefault(&set, allocator); }
    ~OwnedSet() { DeviceSetMapListDestruct(&set); }
    // Two copies would destruct the same vector twice, so copying is ruled out. A set is
    // duplicated with DeviceSetMapListAssign instead.
    OwnedSet(const OwnedSet &) = delete;
    OwnedSet &operator=(const OwnedSet &) = delete;
};

// The front is the place of the newest set. SelectDevice reads from there and
// CleanExtraDeviceSetMap erases from the other end, so inserting elsewhere would change both which
// choice wins and which sets survive.
bool InsertFront(DeviceSelectionList *db, DeviceSetMapList *set) {
    return ZetVector_DeviceSetMapListInsert(&db->sets, ZetVector_DeviceSetMapListBegin(&db->sets), set) != nullptr;
}

// The sets behind i move one place forward, so pointers obtained from SetAt before this call must
// not be used after it.
void RemoveAt(DeviceSelectionList *db, ZetSizeT i) {
    ZetVector_DeviceSetMapListErase(&db->sets, ZetVector_DeviceSetMapListAt(&db->sets, i));
}

// Copies source's devices without the one that is the same device as exclude,
// keeping the previous selection (the indexes given) at its new place. Video
// sets keep a camera; audio sets a speaker and a microphone.
bool CreateSubSet(const DeviceSetMapList *source, const DeviceDetail *exclude, bool video, DeviceSetMapList *out) {
    // Finds the device by the same-device rules rather than by position, because exclude usually
    // belongs to another list with its own order.
    const uint32_t drop = DeviceSelectionIsDeviceInList(&source->devices, exclude);
    if (drop == kAppDeviceSelectionDBNone) {
        ZET_LOG_DEBUG(AppLogCategory(), "The device to be excluded in not in the list.");
        return false;
    }
    const uint32_t first = video ? source->cameraIndex : source->speakerIndex;
    const uint32_t second = video ? kAppDeviceSelectionDBNone : source->microphoneIndex;
    // Checked before At is used on these indexes below. For video the second index is none by
    // design and takes no part.
    if (first >= AppDeviceSelectionDBSize(&source->devices) ||
        (!video && second >= AppDeviceSelectionDBSize(&source->devices))) {
        ZET_LOG_DEBUG(AppLogCategory(), "Invalid current selection index");
        return false;
    }
    if (!CopyDevices(&out->devices, &source->devices)) {
        ZET_LOG_DEBUG(AppLogCategory(), "Device detail construct copy failed.");
        return false;
    }
    // Erasing moves the later devices, so the old indexes are no longer right and the selected
    // devices are looked up again. With devices A, B, C, speaker 2 and A removed, C is found at 1.
    ZetVector_DeviceDetailErase(&out->devices, At(&out->devices, drop));
    const uint32_t a = DeviceSelectionIsDeviceInList(&out->devices, At(&source->devices, first));
    const uint32_t b =
        video ? kAppDeviceSelectionDBNone : DeviceSelectionIsDeviceInList(&out->devices, At(&source->devices, second));
    // Excluding the very device that was selected ends here, since it is no longer in the copy.
    // out then already holds the reduced devices but no new indexes, so the caller has to discard
    // it on false.
    if (a == kAppDeviceSelectionDBNone || (!video && b == kAppDeviceSelectionDBNone)) {
        ZET_LOG_DEBUG(AppLogCategory(), "Failed to find a valid selected device index.");
        return false;
    }
    out->cameraIndex = video ? a : kAppDeviceSelectionDBNone;
    out->speakerIndex = video ? kAppDeviceSelectionDBNone : a;
    out->microphoneIndex = video ? kAppDeviceSelectionDBNone : b;
    return true;
}

} // namespace

// ---- DeviceDetail and DeviceSetMapList ----

DeviceDetail *DeviceDetailConstructDefault(DeviceDetail *detail, ZetAllocator *allocator) {
    if (detail == nullptr || allocator == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "Invalid function parameters");
        return nullptr;
    }
    // Both strings are left empty and the flags 0, which Kind reads as a camera; whoever fills the
    // detail has to set the kind bits.
    ZetStringConstructDefault(&detail->id, allocator);
    ZetStringConstructDefault(&detail->name, allocator);
    detail->flags = 0;
    return detail;
}

DeviceDetail *DeviceDetailConstructCopy(DeviceDetail *detail, DeviceDetail *source) {
    if (ZetStringConstructCopy(&detail->id, &source->id) == nullptr)
        return nullptr;
    if (ZetStringConstructCopy(&detail->name, &source->name) == nullptr) {
        // The id was already built when the name fails, and the caller will not destruct a detail
        // whose construction failed, so it is released here.
        ZetStringDestruct(&detail->id);
        return nullptr;
    }
    detail->flags = source->flags;
    return detail;
}

DeviceDetail *DeviceDetailAssign(DeviceDetail *detail, DeviceDetail *source) {
    // Not all or nothing: if the name fails, the id has already been replaced. After null the
    // detail can still be destructed but its content is not to be used. The flags change only
    // after both strings succeeded.
    if (ZetStringAssign(&detail->id, &source->id) == nullptr || ZetStringAssign(&detail->name, &source->name) == nullptr)
        return nullptr;
    detail->flags = source->flags;
    return detail;
}

void DeviceDetailDestruct(DeviceDetail *detail) {
    ZetStringDestruct(&detail->id);
    ZetStringDestruct(&detail->name);
}

ZetBool DeviceDetailEqual(DeviceDetail *a, DeviceDetail *b) {
    // Exact equality including the flags. Two details of the same physical device can differ here,
    // for instance by an instance number or a changed microphone setting; use
    // DeviceDetailIsSameDevice to ask about the device.
    return ZetStringEqual(&a->id, &b->id) && ZetStringEqual(&a->name, &b->name) && a->flags == b->flags ? ZET_TRUE
                                                                                                         : ZET_FALSE;
}

ZetBool DeviceDetailLess(DeviceDetail *a, DeviceDetail *b) {
    // Orders by id, then name, then flags, the same three members DeviceDetailEqual looks at, so
    // two details that are neither less nor greater agree in all of them.
    if (int c = ZetStringCompare(&a->id, &b->id))
        return c < 0 ? ZET_TRUE : ZET_FALSE;
    if (int c = ZetStringCompare(&a->name, &b->name))
        return c < 0 ? ZET_TRUE : ZET_FALSE;
    return a->flags < b->flags ? ZET_TRUE : ZET_FALSE;
}

DeviceSetMapList *DeviceSetMapListConstructDefault(DeviceSetMapList *set, ZetAllocator *allocator) {
    // With every index at none, a new set selects nothing until AppDeviceSelectionDBSelect,
    // CreateSubSet or ReadEntry fills in the places.
    set->cameraIndex = set->speakerIndex = set->microphoneIndex = kAppDeviceSelectionDBNone;
    ZetVector_DeviceDetailConstructDefault(&set->devices, allocator);
    return set;
}

DeviceSetMapList *DeviceSetMapListConstructCopy(DeviceSetMapList *set, DeviceSetMapList *source) {
    // The vector is copied first because it is the part that can fail; on null the indexes have
    // not been written.
    if (ZetVector_DeviceDetailConstructCopy(&set->devices, &source->devices) == nullptr)
        return nullptr;
    set->cameraIndex = source->cameraIndex;
    set->speakerIndex = source->speakerIndex;
    set->microphoneIndex = source->microphoneIndex;
    return set;
}

DeviceSetMapList *DeviceSetMapListAssign(DeviceSetMapList *set, DeviceSetMapList *source) {
    // The indexes are positions in the devices vector and only mean something together with it, so
    // they are taken over after the devices were copied. On failure the old indexes stay and the
    // set is not to be used further.
    if (!CopyDevices(&set->devices, &source->devices))
        return nullptr;
    set->cameraIndex = source->cameraIndex;
    set->speakerIndex = source->speakerIndex;
    set->microphoneIndex = source->microphoneIndex;
    return set;
}

void DeviceSetMapListDestruct(DeviceSetMapList *set) { ZetVector_DeviceDetailDestruct(&set->devices); }

ZetBool DeviceSetMapListEqual(DeviceSetMapList *a, DeviceSetMapList *b) {
    // Compares positions and then the exact details, so the same devices in another order are
    // unequal here although CompareDeviceSets would answer 1.
    return a->cameraIndex == b->cameraIndex && a->speakerIndex == b->speakerIndex &&
                   a->microphoneIndex == b->microphoneIndex && ZetVector_DeviceDetailEqual(&a->devices, &b->devices)
               ? ZET_TRUE
               : ZET_FALSE;
}

ZetBool DeviceSetMapListLess(DeviceSetMapList *a, DeviceSetMapList *b) {
    // The three indexes are compared first, in the order camera, speaker, microphone, and the
    // device lists only when those tie; this matches the members DeviceSetMapListEqual looks at.
    const uint32_t ka[3] = {a->cameraIndex, a->speakerIndex, a->microphoneIndex};
    const uint32_t kb[3] = {b->cameraIndex, b->speakerIndex, b->microphoneIndex};
    for (int i = 0; i < 3; ++i)
        if (ka[i] != kb[i])
            return ka[i] < kb[i] ? ZET_TRUE : ZET_FALSE;
    return ZetVector_DeviceDetailLess(&a->devices, &b->devices);
}

// ---- The store and the manager's hooks ----

DeviceSelectionStore DeviceSelectionStoreOfConfiguration(AppConfiguration *configuration) {
    // Ties the four store callbacks to the configuration. The lambdas capture nothing and get the
    // configuration back through context, so the configuration has to outlive the store and the
    // module's copy of it.
    DeviceSelectionStore store;
    store.count = [](void *c, uint32_t kind) {
        auto *configuration = static_cast<AppConfiguration *>(c);
        // Here and in the three callbacks below, a kind other than video goes to the audio
        // entries.
        return kind == DEVICE_SELECTION_DB_VIDEO ? AppConfigurationGetVideoDeviceSelectionDbCount(configuration)
                                                 : AppConfigurationGetAudioDeviceSelectionDbCount(configuration);
    };
    store.entry = [](void *c, uint32_t kind, uint32_t index) {
        auto *configuration = static_cast<AppConfiguration *>(c);
        return kind == DEVICE_SELECTION_DB_VIDEO
                   ? AppConfigurationGetVideoDeviceSelectionDbEntry(configuration, index)
                   : AppConfigurationGetAudioDeviceSelectionDbEntry(configuration, index);
    };
    store.clear = [](void *c, uint32_t kind) {
        auto *configuration = static_cast<AppConfiguration *>(c);
        return kind == DEVICE_SELECTION_DB_VIDEO ? AppConfigurationClearVideoDeviceSelectionDb(configuration)
                                                 : AppConfigurationClearAudioDeviceSelectionDb(configuration);
    };
    store.add = [](void *c, uint32_t kind, const char *text) {
        auto *configuration = static_cast<AppConfiguration *>(c);
        return kind == DEVICE_SELECTION_DB_VIDEO ? AppConfigurationAddToVideoDeviceSelectionDb(configuration, text)
                                                 : AppConfigurationAddToAudioDeviceSelectionDb(configuration, text);
    };
    store.context = configuration;
    return store;
}

void DeviceSelectionDBSetManagerHooks(const DeviceSelectionManagerHooks *hooks) {
    AppDeviceSelectionDBModule &m = AppDeviceSelectionDBTheModule();
    // The struct is copied, so the caller's may go away, but what userData points to must stay
    // valid while the hooks are set. Null removes the hooks and brings back the name tables.
    ZetMutexGuard guard(&m.lock);
    m.hasHooks = hooks != nullptr;
    m.hooks = hooks != nullptr ? *hooks : DeviceSelectionManagerHooks{};
}

ZetBool DeviceSelectionHasMultipleDevicesOfThisName(uint32_t kind, const char *name) {
    bool present;
    const DeviceSelectionManagerHooks hooks = AppDeviceSelectionDBHooks(&present);
    // Without the hook the number of present devices is unknown and the answer is false, so names
    // that differ just in their instance number are then taken for the same device.
    if (!present || hooks.devicesContaining == nullptr)
        return ZET_FALSE;
    return hooks.devicesContaining(kind, name, hooks.userData) > 1 ? ZET_TRUE : ZET_FALSE;
}

// ---- Name tables ----

int GetRecommendedNameIndex(uint32_t kind, const char *name) {
    // Any kind other than the camera is looked up among the audio names; speakers and microphones
    // share one table.
    return kind == DEVICE_KIND_CAMERA ? FirstContained(kCameraNames, name) : FirstContained(kAudioNames, name);
}

ZetBool IsGenericDeviceName(const char *name) {
    return FirstContained(kGenericNames, name) != DEVICE_SELECTION_NOT_RECOMMENDED ? ZET_TRUE : ZET_FALSE;
}

ZetBool IsEchoCancellationExceptionName(const char *name) {
    return FirstContained(kEchoCancellationExceptions, name) != DEVICE_SELECTION_NOT_RECOMMENDED ? ZET_TRUE
                                                                                                  : ZET_FALSE;
}

// ---- Text forms ----

ZetBool DeviceSelectionGetTextFromDeviceDetail(const DeviceDetail *detail, ZetString *text) {
    if (detail == nullptr || text == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "Invalid paramters");
        return ZET_FALSE;
    }
    // Both parts are needed, because DeviceSelectionGetDeviceDetailFromText rejects an empty name
    // or id on the way back. text keeps its former content in this case.
    if (ZetStringLength(&detail->name) == 0 || ZetStringLength(&detail->id) == 0) {
        ZET_LOG_DEBUG(AppLogCategory(), "Device name or ID is invalid");
        return ZET_FALSE;
    }
    // The form is name, id and one kind letter. A microphone named "Mic, left" with id "a;b"
    // becomes "Mic%2C left:DevId=a%3Bb:DevType=M". The other flags are not part of it: the
    // recommended flag is worked out again on reading and an entry carries the microphone's flags
    // separately.
    std::string out;
    AppendEscaped(&out, AppDeviceSelectionDBView(&detail->name));
    out.append(":DevId=");
    AppendEscaped(&out, AppDeviceSelectionDBView(&detail->id));
    out.append(":DevType=");
    out.append(Kind(detail) == 1 ? "S" : Kind(detail) == 2 ? "M" : "V");
    return AssignZetString(text, out) ? ZET_TRUE : ZET_FALSE;
}

ZetBool DeviceSelectionGetDeviceDetailFromText(const char *text, DeviceDetail *detail) {
    if (text == nullptr || detail == nullptr || text[0] == '\0')
        return ZET_FALSE;
    // Cleared before anything is checked, so a failed parse leaves the flags at 0 while name and
    // id may still be those of an earlier device.
    detail->flags = 0;
    // Looks at no more than 3 * 383 + 17 = 1166 characters; the 17 are the 7 of the first marker,
    // the 9 of the second and the kind letter. Longer text is cut, not read to its end.
    const std::string_view all(text, strnlen(text, kMaxDeviceText));
    const size_t idAt = all.find(":DevId=");
    if (idAt == std::string_view::npos) {
        ZET_LOG_DEBUG(AppLogCategory(), "Device name is not in the device details text");
        return ZET_FALSE;
    }
    // Unescaping comes after the split at the marker, and the length limit applies to the
    // unescaped name: up to 127 characters pass, however long their escaped form was.
    const std::string name = Unescaped(all.substr(0, idAt));
    bool nameTaken = true;
    if (name.size() >= 128) {
        ZET_LOG_DEBUG(AppLogCategory(), "Device name length is too large = %u", (unsigned)name.size());
        nameTaken = false;
    }
    // Continues behind the 7 characters of the first marker, so the second marker is searched only
    // in what follows the id.
    const std::string_view afterId = all.substr(idAt + 7);
    const size_t typeAt = afterId.find(":DevType=");
    if (typeAt == std::string_view::npos) {
        ZET_LOG_DEBUG(AppLogCategory(), "Device ID is not in the device details text");
        return ZET_FALSE;
    }
    const std::string id = Unescaped(afterId.substr(0, typeAt));
    bool idTaken = true;
    if (id.size() >= 257) {
        ZET_LOG_DEBUG(AppLogCategory(), "Device ID length is too large = %u", (unsigned)id.size());
        idTaken = false;
    }
    const std::string_view type = afterId.substr(typeAt + 9);
    uint32_t kind;
    // The rest must be exactly one of the three letters. Anything after the letter makes the text
    // invalid, so the caller has to cut the device text at its separator first.
    if (type == "V")
        kind = DEVICE_KIND_CAMERA;
    else if (type == "S")
        kind = DEVICE_KIND_SPEAKER;
    else if (type == "M")
        kind = DEVICE_KIND_MICROPHONE;
    else
        return ZET_FALSE;
    // A name or id that was too long is refused here rather than shortened, since a cut id or name
    // would no longer match the device.
    if (!nameTaken || !idTaken || id.empty() || name.empty())
        return ZET_FALSE;
    if (!AssignZetString(&detail->name, name) || !AssignZetString(&detail->id, id))
        return ZET_FALSE;
    detail->flags = kind == DEVICE_KIND_SPEAKER      ? DEVICE_DETAIL_KIND_SPEAKER
                    : kind == DEVICE_KIND_MICROPHONE ? DEVICE_DETAIL_KIND_MICROPHONE
                                                     : 0u;
    // Not read from the text but asked afresh, so a changed table or hook takes effect on entries
    // stored earlier.
    if (IsNameRecommended(kind, name.c_str()))
        detail->flags |= DEVICE_DETAIL_RECOMMENDED;
    return ZET_TRUE;
}

ZetBool DeviceSelectionEscapeText(const char *text, ZetString *out) {
    std::string escaped;
    // A null text is treated as an empty one; std::string_view must not be built from a null
    // pointer.
    AppendEscaped(&escaped, text != nullptr ? text : "");
    return AssignZetString(out, escaped) ? ZET_TRUE : ZET_FALSE;
}

ZetBool DeviceSelectionUnescapeText(const char *text, size_t length, ZetString *out) {
    // With a null text the length is ignored and the result is an empty string.
    return AssignZetString(out, Unescaped(std::string_view(text != nullptr ? text : "", text != nullptr ? length : 0)))
               ? ZET_TRUE
               : ZET_FALSE;
}

const char *DeviceSelectionGetDbName(uint32_t kind) {
    return kind == DEVICE_SELECTION_DB_VIDEO   ? "Video Device Selection DB"
           : kind == DEVICE_SELECTION_DB_AUDIO ? "Audio Device Selection DB"
                                               : "<Unknown Device Selection DB>";
}

// ---- Same-device rules ----

namespace {

// The text after the first marker "1- " .. "9- " (in digit order) up to the
// next ")", at most 127 characters; *marked tells whether a marker was found.
std::string InstanceName(std::string_view name, bool *marked) {
    *marked = false;
    // The digit loop is the outer one, so a name with several markers is cut at the one with the
    // lowest digit, not at the leftmost. "Microphone (2- USB Headset)" has its marker at 12; the
    // text from 15 on, up to the bracket, is "USB Headset".
    for (char digit = '1'; digit <= '9'; ++digit) {
        const char marker[] = {digit, '-', ' ', '\0'};
        const size_t at = name.find(marker);
        if (at == std::string_view::npos)
            continue;
        *marked = true;
        std::string_view rest = name.substr(at + 3);
        // Without a closing bracket find gives npos, and the text then runs to the end of the
        // name.
        rest = rest.substr(0, rest.find(')'));
        return std::string(rest.substr(0, 127));
    }
    // Empty with *marked still false. A marker with nothing behind it also gives an empty text but
    // with *marked true, which is why the caller needs the flag.
    return {};
}

} // namespace

ZetBool DeviceSelectionDBIsSameDeviceName(uint32_t kind, const char *a, const char *b) {
    // Decides whether two names mean the same device even though an instance number was added or
    // changed. The result can depend on which devices are present, through the manager hook, so
    // the same two names may compare differently later.
    if (a == nullptr || b == nullptr)
        return ZET_FALSE;
    if (EqualIgnoringCase(a, b))
        return ZET_TRUE;
    bool markedA, markedB;
    const std::string instanceA = InstanceName(a, &markedA);
    const std::string instanceB = InstanceName(b, &markedB);
    // Two different names without any marker are different devices; only an instance number
    // excuses a difference.
    if (!markedA && !markedB)
        return ZET_FALSE;
    // Both names are numbered: "Mic (2- Headset)" and "Mic (3- Headset)" both reduce to "Headset"
    // and count as one device. The words before the marker are not compared, so the caller must
    // have compared the kinds.
    if (!instanceA.empty() && !instanceB.empty()) {
        if (!EqualIgnoringCase(instanceA, instanceB))
            return ZET_FALSE;
        // When more than one present device contains this text, the number is what tells them
        // apart, so the two names are then held to be different.
        return DeviceSelectionHasMultipleDevicesOfThisName(kind, instanceA.c_str()) ? ZET_FALSE : ZET_TRUE;
    }
    if (!instanceA.empty() || !instanceB.empty()) {
        // One name is numbered: "Mic (2- Headset)" gives "Headset", and the other name, say "Mic
        // (Headset)", has to contain it. This search is case-sensitive, unlike the comparison of
        // two numbered names.
        const std::string &instance = instanceA.empty() ? instanceB : instanceA;
        const char *other = instanceA.empty() ? a : b;
        if (strstr(other, instance.c_str()) == nullptr)
            return ZET_FALSE;
        return DeviceSelectionHasMultipleDevicesOfThisName(kind, instance.c_str()) ? ZET_FALSE : ZET_TRUE;
    }
    // Reached when a marker was found but no text follows it in either name; there is nothing to
    // compare, so the answer is no.
    ZET_LOG_ERROR(AppLogCategory(), "Invalid condition");
    return ZET_FALSE;
}

ZetBool DeviceDetailIsSameDevice(const DeviceDetail *a, const DeviceDetail *b) {
    // Has to come first: the speaker and the microphone of one headset can share an id or the text
    // behind the marker, and would otherwise be taken for one device.
    if (Kind(a) != Kind(b))
        return ZET_FALSE;
    // One generic name of the two is enough to switch to the ids. This comparison is exact,
    // without folding case.
    if (IsGenericDeviceName(AppDeviceSelectionDBText(&a->name)) ||
        IsGenericDeviceName(AppDeviceSelectionDBText(&b->name)))
        return ZetStringEqual(&a->id, &b->id);
    return DeviceSelectionDBIsSameDeviceName(ManagerKind(a), AppDeviceSelectionDBText(&a->name),
                                             AppDeviceSelectionDBText(&b->name));
}

uint32_t DeviceSelectionIsDeviceInList(const ZetVector_DeviceDetail *devices, const DeviceDetail *detail) {
    if (devices == nullptr || detail == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "Invalid function paramters");
        return kAppDeviceSelectionDBNone;
    }
    // Answers the first match, so of several devices that count as the same the one in front is
    // found. An empty list gives none.
    for (ZetSizeT i = 0; i < AppDeviceSelectionDBSize(devices) && i < kAppDeviceSelectionDBNone; ++i)
        if (DeviceDetailIsSameDevice(At(devices, i), detail))
            return uint32_t(i);
    return kAppDeviceSelectionDBNone;
}

uint32_t CompareDeviceSets(const ZetVector_DeviceDetail *stored, const ZetVector_DeviceDetail *fresh) {
    // 0 for a missing list; otherwise 1 for the same devices, 2 when fresh is contained in stored,
    // 3 when stored is contained in fresh, 4 for the rest. With stored A, B, C: fresh A, B gives
    // 2, fresh A, B, C, D gives 3 and fresh A, D gives 4.
    if (stored == nullptr || fresh == nullptr)
        return 0;
    const bool freshSmaller = AppDeviceSelectionDBSize(fresh) <= AppDeviceSelectionDBSize(stored);
    const ZetVector_DeviceDetail *small = freshSmaller ? fresh : stored;
    const ZetVector_DeviceDetail *large = freshSmaller ? stored : fresh;
    // Only the smaller list is searched for in the larger one. Order does not matter, and neither
    // do flags or changed instance numbers, as the same-device rules decide.
    for (ZetSizeT i = 0; i < AppDeviceSelectionDBSize(small); ++i)
        if (DeviceSelectionIsDeviceInList(large, At(small, i)) == kAppDeviceSelectionDBNone)
            return 4;
    // At this point the smaller list is wholly contained in the larger; which side was smaller,
    // and whether the sizes tie, tells 1, 2 and 3 apart.
    if (!freshSmaller)
        return 3;
    return AppDeviceSelectionDBSize(fresh) == AppDeviceSelectionDBSize(stored) ? 1 : 2;
}

ZetBool CreateVectorUnionSet(const ZetVector_DeviceDetail *a, const ZetVector_DeviceDetail *b,
                             ZetVector_DeviceDetail *out) {
    if (a == nullptr || b == nullptr || out == nullptr)
        return ZET_FALSE;
    // Starts from the larger list, a on a tie, so that fewer devices have to be searched and
    // added. The order of out therefore follows the larger list and indexes into a or b are not
    // valid for it; the caller looks its devices up again.
    const ZetVector_DeviceDetail *larger = AppDeviceSelectionDBSize(a) >= AppDeviceSelectionDBSize(b) ? a : b;
    const ZetVector_DeviceDetail *other = larger == a ? b : a;
    if (!CopyDevices(out, larger))
        return ZET_FALSE;
    bool added = false;
    for (ZetSizeT i = 0; i < AppDeviceSelectionDBSize(other); ++i) {
        // Compares against out as it grows, so two entries of the other list that are the same
        // device are added once.
        if (DeviceSelectionIsDeviceInList(out, At(other, i)) != kAppDeviceSelectionDBNone)
            continue;
        if (!ZetVector_DeviceDetailPushBack(out, At(other, i))) {
            ZET_LOG_ERROR(AppLogCategory(), "Failed to add device details to Unionset");
            continue;
        }
        added = true;
    }
    // True means that something was added to the larger list. False also covers the case where one
    // list contains the other, though out then still holds the copy.
    return added ? ZET_TRUE : ZET_FALSE;
}

ZetBool HaveDuplicatedSet(uint32_t kind, const ZetVector_DeviceDetail *devices) {
    if (devices == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "Invalid parameters");
        return ZET_FALSE;
    }
    if (kind != DEVICE_SELECTION_DB_VIDEO && kind != DEVICE_SELECTION_DB_AUDIO) {
        ZET_LOG_ERROR(AppLogCategory(), "Device DB type %d is unknown", (int)kind);
        return ZET_FALSE;
    }
    // Does not create a database: where there is none, there is no duplicate.
    DeviceSelectionList *db = Database(kind, nullptr, false);
    if (db == nullptr)
        return ZET_FALSE;
    // The update code calls this while it already holds the same database lock on the same thread,
    // so ZetMutex has to allow being taken again by its owner. The same holds for
    // CleanExtraDeviceSetMap.
    ZetMutexGuard guard(&db->lock);
    for (ZetSizeT i = 0; i < SetCount(db); ++i)
        if (CompareDeviceSets(&SetAt(db, i)->devices, devices) == 1)
            return ZET_TRUE;
    return ZET_FALSE;
}

// ---- Pairing and preference ----

uint32_t SelectSpecifiedDevice(const ZetVector_DeviceDetail *devices, DeviceDetail *out, const DeviceDetail *other) {
    if (devices == nullptr || out == nullptr || other == nullptr)
        return kAppDeviceSelectionDBNone;
    for (ZetSizeT i = 0; i < AppDeviceSelectionDBSize(devices) && i < kAppDeviceSelectionDBNone; ++i) {
        // Pairs by id, not by the same-device rules, because out and other are of different kinds:
        // a speaker and a microphone with the same id belong to one device. On success out is
        // overwritten with the entry found.
        if (EqualIgnoringCase(AppDeviceSelectionDBView(&At(devices, i)->id), AppDeviceSelectionDBView(&other->id))) {
            if (DeviceDetailAssign(out, At(devices, i)) == nullptr)
                return kAppDeviceSelectionDBNone;
            return uint32_t(i);
        }
    }
    return kAppDeviceSelectionDBNone;
}

ZetBool FinalizeAudioDeviceSelection(const ZetVector_DeviceDetail *microphones, const ZetVector_DeviceDetail *speakers,
                                     uint32_t *microphoneIndex, uint32_t *speakerIndex, DeviceDetail *microphone,
                                     DeviceDetail *speaker) {
    // Tries to move a chosen microphone and speaker onto one device by replacing one of them,
    // index and detail together. False means that no pair was found or that nothing was selected
    // to begin with.
    if (microphones == nullptr || speakers == nullptr || microphoneIndex == nullptr || speakerIndex == nullptr ||
        microphone == nullptr || speaker == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "Invalid function parameters");
        return ZET_FALSE;
    }
    if (*microphoneIndex >= kAppDeviceSelectionDBNone || *speakerIndex >= kAppDeviceSelectionDBNone)
        return ZET_FALSE;
    // Already one device, so the pair is kept even if neither side is recommended.
    if (EqualIgnoringCase(AppDeviceSelectionDBView(&microphone->id), AppDeviceSelectionDBView(&speaker->id))) {
        ZET_LOG_DEBUG(AppLogCategory(), "Selected Mic and speaker are from the same device.");
        return ZET_TRUE;
    }
    ZET_LOG_DEBUG(AppLogCategory(),
                  "Selected Mic and speaker are from different device. Attempting to select them from same device.");
    const bool microphoneRecommended = (microphone->flags & DEVICE_DETAIL_RECOMMENDED) != 0;
    const bool speakerRecommended = (speaker->flags & DEVICE_DETAIL_RECOMMENDED) != 0;
    // The recommended side stays and the other is replaced. If both or neither are recommended,
    // the speaker is replaced first and the microphone only if no speaker fits.
    if (microphoneRecommended || !speakerRecommended) {
        const uint32_t found = SelectSpecifiedDevice(speakers, speaker, microphone);
        if (found != kAppDeviceSelectionDBNone) {
            *speakerIndex = found;
            return ZET_TRUE;
        }
        // A recommended microphone is not given up for a speaker that is not, so the pair stays as
        // it was chosen.
        if (microphoneRecommended && !speakerRecommended)
            return ZET_FALSE;
    }
    // Reached when the speaker is recommended and the microphone is not, or when both stand equal
    // and no speaker shares the microphone's id. Now a microphone with the speaker's id is looked
    // for.
    const uint32_t found = SelectSpecifiedDevice(microphones, microphone, speaker);
    if (found == kAppDeviceSelectionDBNone)
        return ZET_FALSE;
    *microphoneIndex = found;
    return ZET_TRUE;
}

uint32_t DeviceSelectionGetHighPreferredDevice(const ZetVector_DeviceDetail *devices, uint32_t kind) {
    if (devices == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "Invalid function parameters");
        return kAppDeviceSelectionDBNone;
    }
    if (AppDeviceSelectionDBSize(devices) == 0) {
        ZET_LOG_DEBUG(AppLogCategory(), "No devices in the list");
        return kAppDeviceSelectionDBNone;
    }
    const ZetSizeT n = AppDeviceSelectionDBSize(devices) < kAppDeviceSelectionDBNone ? AppDeviceSelectionDBSize(devices)
                                                                                     : kAppDeviceSelectionDBNone;
    uint32_t firstRecommended = kAppDeviceSelectionDBNone;
    for (ZetSizeT i = 0; i < n && firstRecommended == kAppDeviceSelectionDBNone; ++i)
        if (At(devices, i)->flags & DEVICE_DETAIL_RECOMMENDED)
            firstRecommended = uint32_t(i);
    // The flag is the entry condition: with no flagged device the name tables are not consulted,
    // even if a name would match.
    if (firstRecommended == kAppDeviceSelectionDBNone)
        return kAppDeviceSelectionDBNone;
    const ZetSizeT rows = kind == DEVICE_KIND_CAMERA ? std::size(kCameraNames) : std::size(kAudioNames);
    // The table row outranks the position in the list. If device 0 matches row 6 and device 1
    // matches row 2, the answer is 1, because row 2 is tried on the whole list before row 6.
    for (ZetSizeT row = 0; row < rows; ++row) {
        const char *wanted = kind == DEVICE_KIND_CAMERA ? kCameraNames[row] : kAudioNames[row];
        for (ZetSizeT i = 0; i < n; ++i) {
            const char *name = AppDeviceSelectionDBText(&At(devices, i)->name);
            if (name[0] != '\0' && strstr(name, wanted) != nullptr)
                return uint32_t(i);
        }
    }
    // Used when a device is flagged but no name matches a row, which can happen when the manager
    // hook recommends names outside the tables.
    return firstRecommended;
}

// ---- Reading a database ----

namespace {

// The decimal number at the start of text (saturating); false without a digit.
bool LeadingNumber(std::string_view text, uint32_t *value) {
    // Leaves *value alone on false, so a caller that ignores the result keeps its initial value.
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    uint64_t n = 0;
    // n stays within 32 bits after each step, so the 64-bit product cannot overflow. "4294967296"
    // gives 4294967295 and further digits keep it there, which lets the range checks reject it
    // instead of a wrapped small number. Reading stops at the first non-digit: "2;Dev" gives 2.
    for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        n = n * 10 + uint64_t(text[i] - '0') > 0xFFFFFFFFull ? 0xFFFFFFFFull : n * 10 + uint64_t(text[i] - '0');
    *value = uint32_t(n);
    return true;
}

enum class EntryRead { Accepted, Rejected };

// One stored entry into set; *rewrite is set when the entry must be written back.
EntryRead ReadEntry(uint32_t kind, uint32_t index, std::string_view text, DeviceSetMapList *set, bool *rewrite) {
    // Reads the selection at the end of the text first and then the devices from its start, as the
    // microphone's place must be known when its device comes by.
    // "A:DevId=1:DevType=S,B:DevId=2:DevType=S,C:DevId=3:DevType=M;Selection=30,0,2;Dev
    // Properties=5" gives three devices, speaker 0, microphone 2 and microphone flags 5.
    const char *dbName = DeviceSelectionGetDbName(kind);
    if (text.empty()) {
        ZET_LOG_WARNING(AppLogCategory(), "Invalid device details at index %u for %s.", index, dbName);
        return EntryRead::Rejected;
    }
    const bool audio = kind == DEVICE_SELECTION_DB_AUDIO;
    bool hasProperties = false;
    uint32_t properties = 0;
    if (audio) {
        // Searched from the end, so the same words inside a device name further forward are not
        // taken for the property field.
        const size_t at = text.rfind("Dev Properties=");
        if (at != std::string_view::npos) {
            hasProperties = true;
            LeadingNumber(text.substr(at + 15), &properties);
        } else {
            ZET_LOG_WARNING(AppLogCategory(),
                            "Audio Device Selection DB at index %u is old format with no dev properties - will "
                            "update to current default.",
                            index);
            *rewrite = true;
        }
    }
    const size_t selectionAt = text.rfind("Selection=");
    if (selectionAt == std::string_view::npos) {
        ZET_LOG_WARNING(AppLogCategory(), "Invalid device selection at index %u for %s device set map list.", index,
                        dbName);
        return EntryRead::Rejected;
    }
    std::string_view values = text.substr(selectionAt + 10);
    // Cuts at the next equals sign, which removes the value of the property field behind the
    // selection; its leading words do no harm, since LeadingNumber stops at the semicolon.
    values = values.substr(0, values.find('='));
    if (values.empty()) {
        ZET_LOG_WARNING(AppLogCategory(), "Invalid device selection at index %u for %s.", index, dbName);
        return EntryRead::Rejected;
    }
    uint32_t selection[3];
    static const char *const kMissing[3] = {"Invalid video device selection value at index %u for %s.",
                                            "Invalid speaker device selection value at index %u for %s.",
                                            "Invalid mic device selection value at index %u for %s."};
    // All three numbers must be there for either kind, although video uses just the first and
    // audio the other two. After the last comma the view becomes empty, so a missing number fails
    // at the next turn.
    for (int i = 0; i < 3; ++i) {
        if (!LeadingNumber(values, &selection[i])) {
            ZET_LOG_WARNING(AppLogCategory(), kMissing[i], index, dbName);
            return EntryRead::Rejected;
        }
        const size_t comma = values.find(',');
        values = comma == std::string_view::npos ? std::string_view() : values.substr(comma + 1);
    }
    if (!audio) {
        if (selection[0] > 29) {
            ZET_LOG_WARNING(AppLogCategory(), "Invalid video device selection index value %u at list map index %u for %s.",
                            selection[0], index, dbName);
            return EntryRead::Rejected;
        }
        set->cameraIndex = selection[0];
    } else {
        if (selection[1] >= kAppDeviceSelectionDBNone || selection[2] >= kAppDeviceSelectionDBNone) {
            ZET_LOG_WARNING(AppLogCategory(), "Invalid audio device selection for list map index %u for %s. Mic = %u, Spk = %u",
                            index, dbName, selection[2], selection[1]);
            return EntryRead::Rejected;
        }
        set->speakerIndex = selection[1];
        set->microphoneIndex = selection[2];
    }
    uint32_t cameras = 0, speakers = 0, microphones = 0, position = 0;
    bool endedAtSelection = false;
    std::string_view rest = text;
    DeviceDetail device;
    DeviceDetailConstructDefault(&device, set->devices.allocator);
    while (true) {
        // Each device ends at a comma, the last one at the semicolon. Escaping keeps both
        // characters out of names and ids, so the first one found is a real separator.
        const size_t cut = rest.find_first_of(",;");
        if (cut == std::string_view::npos) {
            ZET_LOG_WARNING(AppLogCategory(), "Unexpected end of string for device selection at index %u for %s.",
                            index, dbName);
            *rewrite = true;
            break;
        }
        const std::string deviceText(rest.substr(0, cut));
        rest = rest.substr(cut + 1);
        // A device text that cannot be read ends the list, since the positions of later devices
        // would no longer fit the selection. What was read so far is still judged by the checks at
        // the end.
        if (!DeviceSelectionGetDeviceDetailFromText(deviceText.c_str(), &device))
            break;
        // position is the place in the text, the numbering the selection uses. The stored
        // properties replace the microphone's flags completely, kind bits included; an entry
        // without them keeps the flags from the device text and gets gain control switched on.
        if (audio && position == set->microphoneIndex)
            device.flags = hasProperties ? properties : device.flags | DEVICE_DETAIL_GAIN_CONTROL;
        ++position;
        if (!ZetVector_DeviceDetailPushBack(&set->devices, &device)) {
            ZET_LOG_WARNING(AppLogCategory(), "Failed to add device %s to list for %s.", deviceText.c_str(), dbName);
        } else {
            const uint32_t k = Kind(&device);
            (k == 1 ? speakers : k == 2 ? microphones : cameras)++;
        }
        // A device text has its first equals sign after ":DevId", so a rest whose part before the
        // first equals sign is just "Selection" can only be the tail of the entry.
        if (EqualIgnoringCase(rest.substr(0, rest.find('=')), "Selection")) {
            endedAtSelection = true;
            break;
        }
    }
    DeviceDetailDestruct(&device);
    const ZetSizeT n = AppDeviceSelectionDBSize(&set->devices);
    // Fills in echo cancellation for an entry without properties, and only if the list was read to
    // its proper end; the index tests protect the two At calls.
    if (audio && !hasProperties && endedAtSelection && set->speakerIndex < n && set->microphoneIndex < n) {
        DeviceDetail *mic = At(&set->devices, set->microphoneIndex);
        const DeviceDetail *spk = At(&set->devices, set->speakerIndex);
        // The pair is exempt when both ids agree and the microphone's name is recommended;
        // otherwise echo cancellation is switched on.
        const bool sameDevice =
            EqualIgnoringCase(AppDeviceSelectionDBView(&mic->id), AppDeviceSelectionDBView(&spk->id)) &&
            IsNameRecommended(DEVICE_KIND_MICROPHONE, AppDeviceSelectionDBText(&mic->name));
        if (!sameDevice)
            mic->flags |= DEVICE_DETAIL_ECHO_CANCELLATION;
    }
    bool valid;
    if (!audio) {
        if (cameras < 2)
            ZET_LOG_WARNING(AppLogCategory(), "Video Device Selection DB with %u devices in an invalid entry", cameras);
        // Two cameras are the minimum, because with one there is no choice to remember.
        // DeviceSelectionDBUpdateDeviceSetMap applies the same limit to new sets.
        valid = cameras >= 2 && set->cameraIndex < cameras && set->cameraIndex < n;
    } else {
        if (speakers + microphones < 3)
            ZET_LOG_WARNING(AppLogCategory(),
                            "Audio Device Selection DB with %u speakers and %u microphones is an invalid entry.",
                            speakers, microphones);
        // One speaker and one microphone leave no choice, so three audio devices are the minimum.
        // The comparison with n additionally covers devices that were counted in the text but are
        // not in the vector.
        valid = speakers + microphones >= 3 && set->speakerIndex < speakers + microphones &&
                set->microphoneIndex < speakers + microphones && set->speakerIndex < n && set->microphoneIndex < n;
    }
    if (!valid) {
        ZET_LOG_WARNING(AppLogCategory(), "Invalid device selection or invalid number of devices for %s.", dbName);
        return EntryRead::Rejected;
    }
    return EntryRead::Accepted;
}

// Writes the database; the caller holds its lock.
ZetBool StoreLocked(DeviceSelectionList *database) {
    const char *dbName = DeviceSelectionGetDbName(database->kind);
    // An empty database returns before the store is cleared, so the stored entries stay as they
    // are.
    if (SetCount(database) == 0) {
        ZET_LOG_DEBUG(AppLogCategory(), "Ignoring request to store in device DB with %u number of devices for %s", 0u,
                      dbName);
        return ZET_FALSE;
    }
    DeviceSelectionStore store;
    if (!AppDeviceSelectionDBStore(&store))
        return ZET_FALSE;
    // The store has no way to replace one entry, so it is emptied and refilled with the whole
    // list. The sets are added from the front, which keeps the newest as entry 0.
    if (!store.clear(store.context, database->kind)) {
        ZET_LOG_ERROR(AppLogCategory(), "Failed to clear %s.", dbName);
        return ZET_FALSE;
    }
    ZetString text;
    ZetStringConstructDefault(&text, database->allocator);
    ZetBool result = ZET_FALSE;
    for (ZetSizeT i = 0; i < SetCount(database); ++i) {
        // A set that cannot be turned into text is left out and the remaining ones are still
        // written.
        if (!DeviceSelectionGetTextFromDeviceSetMap(database->kind, SetAt(database, i), &text)) {
            ZET_LOG_ERROR(AppLogCategory(), "Failed to get device set map details text for %s at index = %u.", dbName,
                          (unsigned)i);
            result = ZET_FALSE;
        } else if (!store.add(store.context, database->kind, AppDeviceSelectionDBText(&text))) {
            ZET_LOG_ERROR(AppLogCategory(), "Failed to store device set map at index = %u in %s", (unsigned)i, dbName);
            result = ZET_FALSE;
        } else {
            result = ZET_TRUE;
        }
    }
    ZetStringDestruct(&text);
    return result;
}

} // namespace

ZetBool DeviceSelectionDBInitialize(ZetAllocator *allocator, const DeviceSelectionStore *store) {
    if (allocator == nullptr || store == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "Invalid parameters");
        return ZET_FALSE;
    }
    {
        AppDeviceSelectionDBModule &m = AppDeviceSelectionDBTheModule();
        // The store must be in place before the two calls below, because they fetch it from the
        // module. The block ends the guard first, so no module lock is held while a database is
        // locked and read.
        ZetMutexGuard guard(&m.lock);
        m.store = *store;
        m.hasStore = true;
    }
    // Both results are taken before they are combined, so a failure of the video database does not
    // keep the audio one from loading.
    const ZetBool video = InitializeDeviceSetMapList(DEVICE_SELECTION_DB_VIDEO, allocator, ZET_TRUE);
    const ZetBool audio = InitializeDeviceSetMapList(DEVICE_SELECTION_DB_AUDIO, allocator, ZET_TRUE);
    return video && audio ? ZET_TRUE : ZET_FALSE;
}

ZetBool InitializeDeviceSetMapList(uint32_t kind, ZetAllocator *allocator, ZetBool storedIsClean) {
    if (kind != DEVICE_SELECTION_DB_VIDEO && kind != DEVICE_SELECTION_DB_AUDIO) {
        ZET_LOG_ERROR(AppLogCategory(), "Unknown device DB type %u", kind);
        return ZET_FALSE;
    }
    const char *dbName = DeviceSelectionGetDbName(kind);
    DeviceSelectionStore store;
    if (!AppDeviceSelectionDBStore(&store))
        return ZET_FALSE;
    uint32_t n = store.count(store.context, kind);
    // Counts as success without creating a database; the select functions then find none, and the
    // first update creates it.
    if (n == 0) {
        ZET_LOG_DEBUG(AppLogCategory(), "%s is null", dbName);
        return ZET_TRUE;
    }
    // Entry 0 is the newest, so limiting the count drops the oldest ones.
    if (n > DEVICE_SELECTION_MAX_SETS) {
        ZET_LOG_INFO(AppLogCategory(), "%s has more than max entries = %u", dbName, DEVICE_SELECTION_MAX_SETS);
        n = DEVICE_SELECTION_MAX_SETS;
    }
    DeviceSelectionList *db = Database(kind, allocator, true);
    if (db == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "Construct failed for %s", dbName);
        return ZET_FALSE;
    }
    ZetMutexGuard guard(&db->lock);
    // A caller that knows the stored form to be outdated passes false, which forces the write
    // after loading even if no entry asks for it.
    bool rewrite = !storedIsClean;
    // Runs from the last entry to the first because InsertFront puts each set before the earlier
    // ones: entries 2, 1, 0 end up as 0, 1, 2. The decrement sits in the condition because i is
    // unsigned and a test for i >= 0 would not end.
    for (uint32_t i = n; i-- > 0;) {
        const char *entry = store.entry(store.context, kind, i);
        OwnedSet set(db->allocator);
        // A missing entry is passed as empty text, which ReadEntry rejects like any other bad
        // entry. The set lives for one turn, so a rejected one leaves nothing behind.
        if (ReadEntry(kind, i, entry != nullptr ? std::string_view(entry) : std::string_view(), &set.set, &rewrite) ==
            EntryRead::Rejected) {
            rewrite = true;
            continue;
        }
        if (!InsertFront(db, &set.set))
            rewrite = true;
    }
    // Must wait until the loop is done: StoreLocked clears the store, and the entries still to be
    // read would be gone.
    if (rewrite)
        StoreLocked(db);
    return ZET_TRUE;
}

// ---- Writing ----

ZetBool DeviceSelectionGetTextFromDeviceSetMap(uint32_t kind, const DeviceSetMapList *set, ZetString *text) {
    if (set == nullptr || text == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "Invalid paramters");
        return ZET_FALSE;
    }
    const char *dbName = DeviceSelectionGetDbName(kind);
    if (kind == DEVICE_SELECTION_DB_VIDEO) {
        // The same upper limit of 29 that ReadEntry applies to a camera, so a set that could not
        // be read back is not written. Here it also holds for both audio indexes.
        if (set->cameraIndex > 29) {
            ZET_LOG_WARNING(AppLogCategory(), "Device set map - final check on device selection is failed camera index = %u",
                            set->cameraIndex);
            return ZET_FALSE;
        }
    } else if (set->speakerIndex > 29 || set->microphoneIndex > 29) {
        ZET_LOG_WARNING(AppLogCategory(),
                        "Device set map - final check on device selection is failed mic index = %u, spk index = %u",
                        set->microphoneIndex, set->speakerIndex);
        return ZET_FALSE;
    }
    // A device left out moves the ones behind it forward: the selection is
    // written at the places the devices take in the text, and an entry whose
    // selected device is left out is not written at all.
    const uint32_t selected[3] = {set->cameraIndex, set->speakerIndex, set->microphoneIndex};
    // With devices A, B, C, camera 2 and B left out, C becomes the second device in the text and
    // written[0] is 1. An index whose device is left out stays at none.
    uint32_t written[3] = {kAppDeviceSelectionDBNone, kAppDeviceSelectionDBNone, kAppDeviceSelectionDBNone};
    uint32_t kept = 0;
    std::string part;
    ZetString device;
    ZetStringConstructDefault(&device, set->devices.allocator);
    for (ZetSizeT i = 0; i < AppDeviceSelectionDBSize(&set->devices); ++i) {
        if (!DeviceSelectionGetTextFromDeviceDetail(At(&set->devices, i), &device)) {
            ZET_LOG_ERROR(AppLogCategory(), "Failed to get device details text for %s %s.", dbName,
                          AppDeviceSelectionDBText(&At(&set->devices, i)->name));
            continue;
        }
        // The length if this device were added, with one character for the comma unless it is the
        // first: 50 characters so far and a device of 40 make 91. A device that does not fit is
        // passed over, and a shorter one behind it may still be taken.
        const size_t grown = part.size() + (part.empty() ? 0 : 1) + ZetStringLength(&device);
        if (grown > DEVICE_SELECTION_MAX_DEVICE_PART) {
            ZET_LOG_ERROR(AppLogCategory(), "Device set map list text is too long for %s at index = %u.", dbName,
                          (unsigned)i);
            continue;
        }
        if (!part.empty())
            part.push_back(',');
        part.append(AppDeviceSelectionDBView(&device));
        for (int k = 0; k < 3; ++k)
            if (selected[k] == i)
                written[k] = kept;
        ++kept;
    }
    ZetStringDestruct(&device);
    const bool video = kind == DEVICE_SELECTION_DB_VIDEO;
    // Only the indexes that belong to the kind have to be present in the text.
    if (video ? written[0] == kAppDeviceSelectionDBNone
              : written[1] == kAppDeviceSelectionDBNone || written[2] == kAppDeviceSelectionDBNone) {
        ZET_LOG_ERROR(AppLogCategory(), "Device set map list is invalid or too long");
        return ZET_FALSE;
    }
    // Large enough for the longest tail: 11 characters for the selection label, three numbers of
    // up to 10 digits with two commas, 16 for the property label and 10 digits make 69, plus the
    // terminator.
    char tail[96];
    if (kind == DEVICE_SELECTION_DB_AUDIO && part.size() + 41 < DEVICE_SELECTION_ENTRY_ROOM) {
        // The flags are read with the index of the set, not the written one, because the vector
        // still contains the devices left out. The unused camera place is filled with none, since
        // ReadEntry expects three numbers.
        snprintf(tail, sizeof tail, ";Selection=%u,%u,%u;Dev Properties=%u", kAppDeviceSelectionDBNone, written[1],
                 written[2], At(&set->devices, set->microphoneIndex)->flags);
    } else if (kind != DEVICE_SELECTION_DB_AUDIO && part.size() + 20 < DEVICE_SELECTION_ENTRY_ROOM) {
        snprintf(tail, sizeof tail, ";Selection=%u,%u,%u", written[0], video ? kAppDeviceSelectionDBNone : written[1],
                 video ? kAppDeviceSelectionDBNone : written[2]);
    } else {
        ZET_LOG_ERROR(AppLogCategory(), "Device set map list is invalid or too long");
        return ZET_FALSE;
    }
    part.append(tail);
    return AssignZetString(text, part) ? ZET_TRUE : ZET_FALSE;
}

ZetBool DeviceSelectionStoreSelectionMapSet(DeviceSelectionList *database) {
    if (database == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "Invalid function parameters");
        return ZET_FALSE;
    }
    if (database->kind != DEVICE_SELECTION_DB_VIDEO && database->kind != DEVICE_SELECTION_DB_AUDIO) {
        ZET_LOG_ERROR(AppLogCategory(), "Unknown device selection DB = %u", database->kind);
        return ZET_FALSE;
    }
    // The public way in for a write; code that already holds the lock calls StoreLocked directly.
    ZetMutexGuard guard(&database->lock);
    return StoreLocked(database);
}

// ---- Looking up a selection ----

namespace {

// Two passes, newest set first: sets equal to the current devices, then sets
// containing them. accept answers whether a set gives a selection.
template <class Accept> bool SelectDevice(DeviceSelectionList *db, const ZetVector_DeviceDetail *current, Accept accept,
                                          bool *fromEqual) {
    // The whole list is searched for an equal set before a larger one is considered, so an older
    // exact match wins over a newer set that merely contains the current devices.
    for (uint32_t relation : {1u, 2u}) {
        for (ZetSizeT i = 0; i < SetCount(db); ++i) {
            const DeviceSetMapList *set = SetAt(db, i);
            // A stored set with fewer devices can be neither equal nor a superset, so the costly
            // comparison of names is skipped for it.
            if (AppDeviceSelectionDBSize(&set->devices) < AppDeviceSelectionDBSize(current) ||
                CompareDeviceSets(&set->devices, current) != relation)
                continue;
            // A refusal does not end the search: a later set of the same relation, or one of the
            // second pass, may still answer.
            if (accept(set)) {
                *fromEqual = relation == 1;
                return true;
            }
        }
    }
    return false;
}

} // namespace

uint32_t DeviceSelectionDBSelectVideoDevice(const ZetVector_DeviceDetail *cameras, DeviceDetail *camera) {
    DeviceSelectionList *db = Database(DEVICE_SELECTION_DB_VIDEO, nullptr, false);
    if (db == nullptr) {
        ZET_LOG_DEBUG(AppLogCategory(), "No devices in video selection DB.");
        return kAppDeviceSelectionDBNone;
    }
    if (cameras == nullptr || camera == nullptr)
        return kAppDeviceSelectionDBNone;
    ZetMutexGuard guard(&db->lock);
    // The answer is an index into cameras, not into the stored set, whose order can differ. camera
    // receives the stored detail, so its id and name may differ from those in cameras while naming
    // the same device.
    uint32_t answer = kAppDeviceSelectionDBNone;
    bool fromEqual = false;
    const bool found = SelectDevice(
        db, cameras,
        [&](const DeviceSetMapList *set) {
            // At needs a valid place, and a set without a usable selection must not end the
            // search, so it is refused here.
            if (set->cameraIndex >= kAppDeviceSelectionDBNone ||
                set->cameraIndex >= AppDeviceSelectionDBSize(&set->devices))
                return false;
            const DeviceDetail *stored = At(&set->devices, set->cameraIndex);
            const uint32_t index = DeviceSelectionIsDeviceInList(cameras, stored);
            if (index == kAppDeviceSelectionDBNone ||
                DeviceDetailAssign(camera, const_cast<DeviceDetail *>(stored)) == nullptr)
                return false;
            answer = index;
            return true;
        },
        &fromEqual);
    if (found)
        ZET_LOG_DEBUG(AppLogCategory(), fromEqual ? "Selected the camera with Id = %s & name = %s from equal set"
                                                  : "Selected the camera with Id = %s & name = %s from sub set",
                      AppDeviceSelectionDBText(&camera->id), AppDeviceSelectionDBText(&camera->name));
    else
        ZET_LOG_DEBUG(AppLogCategory(), "Failed to find a matching set for video device selection");
    if (answer == kAppDeviceSelectionDBNone)
        ZET_LOG_DEBUG(AppLogCategory(), "No camera could be selected based on device selection DB.");
    return answer;
}

ZetBool DeviceSelectionDBSelectAudioDevices(const ZetVector_DeviceDetail *devices, uint32_t *microphoneIndex,
                                            uint32_t *speakerIndex, DeviceDetail *microphone, DeviceDetail *speaker) {
    // Without a database the function returns before it touches the indexes, so they keep the
    // caller's values; go by the result, not by the indexes alone.
    DeviceSelectionList *db = Database(DEVICE_SELECTION_DB_AUDIO, nullptr, false);
    if (db == nullptr) {
        ZET_LOG_DEBUG(AppLogCategory(), "No devices in audio selection DB.");
        return ZET_FALSE;
    }
    if (devices == nullptr || microphoneIndex == nullptr || speakerIndex == nullptr || microphone == nullptr ||
        speaker == nullptr)
        return ZET_FALSE;
    ZetMutexGuard guard(&db->lock);
    *microphoneIndex = *speakerIndex = kAppDeviceSelectionDBNone;
    bool fromEqual = false;
    const bool found = SelectDevice(
        db, devices,
        [&](const DeviceSetMapList *set) {
            // devices holds speakers and microphones in one list, and both answers are positions
            // in it. They are set together or not at all, so a set of which one selected device is
            // missing does not give half a pair.
            const ZetSizeT n = AppDeviceSelectionDBSize(&set->devices);
            if (set->speakerIndex >= kAppDeviceSelectionDBNone || set->microphoneIndex >= kAppDeviceSelectionDBNone ||
                set->speakerIndex >= n || set->microphoneIndex >= n)
                return false;
            // The stored details are handed out rather than the current ones, because the stored
            // microphone carries the settings it was remembered with in its flags.
            DeviceDetail *storedSpeaker = At(&set->devices, set->speakerIndex);
            DeviceDetail *storedMicrophone = At(&set->devices, set->microphoneIndex);
            const uint32_t s = DeviceSelectionIsDeviceInList(devices, storedSpeaker);
            const uint32_t m = DeviceSelectionIsDeviceInList(devices, storedMicrophone);
            if (s == kAppDeviceSelectionDBNone || m == kAppDeviceSelectionDBNone ||
                DeviceDetailAssign(speaker, storedSpeaker) == nullptr ||
                DeviceDetailAssign(microphone, storedMicrophone) == nullptr)
                return false;
            *speakerIndex = s;
            *microphoneIndex = m;
            return true;
        },
        &fromEqual);
    if (found)
        ZET_LOG_DEBUG(AppLogCategory(),
                      fromEqual
                          ? "Selected speaker with Id = %s & name = %s & mic with id = %s & name = %s from equal set"
                          : "Selected speaker with Id = %s & name = %s & mic with id = %s & name = %s from sub set",
                      AppDeviceSelectionDBText(&speaker->id), AppDeviceSelectionDBText(&speaker->name),
                      AppDeviceSelectionDBText(&microphone->id), AppDeviceSelectionDBText(&microphone->name));
    else
        ZET_LOG_DEBUG(AppLogCategory(), "Failed to find a matching set for audio device selection");
    if (*microphoneIndex == kAppDeviceSelectionDBNone)
        ZET_LOG_DEBUG(AppLogCategory(), "Failed to select microphone using audio selection DB.");
    if (*speakerIndex == kAppDeviceSelectionDBNone)
        ZET_LOG_DEBUG(AppLogCategory(), "Failed to select speaker using audio selection DB.");
    return *microphoneIndex < kAppDeviceSelectionDBNone && *speakerIndex < kAppDeviceSelectionDBNone ? ZET_TRUE
                                                                                                     : ZET_FALSE;
}

// ---- Remembering a selection ----

namespace {

// The selected devices of a set, by kind: the camera, or the speaker and the microphone.
struct Selection {
    uint32_t camera = kAppDeviceSelectionDBNone, speaker = kAppDeviceSelectionDBNone,
             microphone = kAppDeviceSelectionDBNone;
};

// Where the devices selected in from sit in to, or false when one is missing.
bool FindSelection(const DeviceSetMapList *from, const ZetVector_DeviceDetail *to, bool video, Selection *out) {
    // The selected indexes of from must be valid, as they go straight to At; the callers check
    // them before. The camera index or the audio pair not asked for keeps its former value in out.
    if (video) {
        out->camera = DeviceSelectionIsDeviceInList(to, At(&from->devices, from->cameraIndex));
        return out->camera != kAppDeviceSelectionDBNone;
    }
    out->speaker = DeviceSelectionIsDeviceInList(to, At(&from->devices, from->speakerIndex));
    out->microphone = DeviceSelectionIsDeviceInList(to, At(&from->devices, from->microphoneIndex));
    return out->speaker != kAppDeviceSelectionDBNone && out->microphone != kAppDeviceSelectionDBNone;
}

void AppDeviceSelectionDBSelect(DeviceSetMapList *set, const Selection &s) {
    set->cameraIndex = s.camera;
    set->speakerIndex = s.speaker;
    set->microphoneIndex = s.microphone;
}

// Copies the fresh set's microphone flags into set's microphone; true when they changed.
bool TakeMicrophoneFlags(DeviceSetMapList *set, const DeviceSetMapList *fresh) {
    // Both microphone indexes must be valid. Replacing the whole flags is right only because both
    // sides are the same microphone, with the same kind bits. The result tells the caller whether
    // there is something to write.
    DeviceDetail *mine = At(&set->devices, set->microphoneIndex);
    const uint32_t flags = At(&fresh->devices, fresh->microphoneIndex)->flags;
    if (mine->flags == flags)
        return false;
    mine->flags = flags;
    return true;
}

// What one pass over the database did: modified asks for a write, searching stays true until some
// set has settled the matter, and again asks for another pass with next, which belongs to the
// caller of ReselectEqualSet.
struct UpdateResult {
    bool modified = false;
    bool searching = true;
    bool again = false;
    OwnedSet *next = nullptr; // the set of the next pass when again
};

// Equal sets with another selection: the stored set at index i, selected at
// the fresh selection, goes to the front; the set without the newly selected
// device(s), selected as before, is the next pass.
void ReselectEqualSet(DeviceSelectionList *db, ZetSizeT i, const DeviceSetMapList *fresh, bool video,
                      UpdateResult *r) {
    // Stored A, B, C with camera A and the same cameras with B chosen: the front becomes A, B, C
    // with B, and the next pass gets A, C with A. So the older preference still holds for the time
    // when B is not attached.
    DeviceSetMapList *stored = SetAt(db, i);
    OwnedSet reselected(db->allocator);
    if (!CopyDevices(&reselected.set.devices, &stored->devices))
        return;
    Selection now;
    // Looked up in the stored devices because the fresh list may have another order. A failure up
    // to the removal below leaves the database unchanged.
    if (!FindSelection(fresh, &stored->devices, video, &now)) {
        ZET_LOG_DEBUG(AppLogCategory(), video ? "Unexpected error - Video device is not found in list."
                                              : "Unexpected error - Speaker device is not found in list.");
        return;
    }
    AppDeviceSelectionDBSelect(&reselected.set, now);
    // The newly selected microphone keeps the settings it was selected with,
    // not the ones stored when it was last remembered.
    if (!video)
        TakeMicrophoneFlags(&reselected.set, fresh);
    // stored points into the vector and is no longer valid after RemoveAt, so the old set is
    // copied while it still exists.
    OwnedSet before(db->allocator);
    if (!DeviceSetMapListAssign(&before.set, stored))
        return;
    // The removal alone is a change to write, whether or not the reselected set is kept.
    RemoveAt(db, i);
    r->modified = true;
    bool reduced = false;
    if (video) {
        r->again = CreateSubSet(&before.set, At(&fresh->devices, fresh->cameraIndex), true, &r->next->set);
    } else {
        // Only a side that really changed is taken out. If the speaker went from S1 to S2 and the
        // microphone stayed, S2 is removed and the microphone remains; removing the microphone too
        // would destroy the old pair.
        const bool speakerChanged = !DeviceDetailIsSameDevice(At(&before.set.devices, before.set.speakerIndex),
                                                              At(&fresh->devices, fresh->speakerIndex));
        const bool microphoneChanged = !DeviceDetailIsSameDevice(At(&before.set.devices, before.set.microphoneIndex),
                                                                 At(&fresh->devices, fresh->microphoneIndex));
        // Carries the set through both reductions: the microphone is removed from what the speaker
        // step left. If one step fails, step keeps its former content and the other can still
        // succeed.
        OwnedSet step(db->allocator);
        DeviceSetMapListAssign(&step.set, &before.set);
        if (speakerChanged) {
            OwnedSet without(db->allocator);
            if (CreateSubSet(&step.set, At(&fresh->devices, fresh->speakerIndex), false, &without.set)) {
                DeviceSetMapListAssign(&step.set, &without.set);
                reduced = true;
            } else {
                ZET_LOG_DEBUG(AppLogCategory(), "Failed to create a subset device map by excluding newly selected speaker.");
            }
        }
        if (microphoneChanged) {
            OwnedSet without(db->allocator);
            if (CreateSubSet(&step.set, At(&fresh->devices, fresh->microphoneIndex), false, &without.set)) {
                DeviceSetMapListAssign(&step.set, &without.set);
                reduced = true;
            } else {
                ZET_LOG_DEBUG(AppLogCategory(), "Failed to create a subset device map by excluding newly selected mic.");
            }
        }
        if (reduced)
            reduced = DeviceSetMapListAssign(&r->next->set, &step.set) != nullptr;
    }
    // Asked after the removal, because the stored set has the same devices and would otherwise be
    // reported as a duplicate of itself. This takes the database lock again on the same thread.
    if (HaveDuplicatedSet(db->kind, &reselected.set.devices))
        return;
    if (!video)
        r->again = reduced;
    InsertFront(db, &reselected.set);
}

} // namespace

ZetBool DeviceSelectionDBUpdateDeviceSetMap(ZetAllocator *allocator, uint32_t kind,
                                            const ZetVector_DeviceDetail *fresh, uint32_t cameraIndex,
                                            uint32_t speakerIndex, uint32_t microphoneIndex, ZetBool *written,
                                            ZetVector_DeviceDetail *nextDevices, ZetBool *again,
                                            uint32_t *nextCameraIndex, uint32_t *nextSpeakerIndex,
                                            uint32_t *nextMicrophoneIndex) {
    // One pass of remembering a selection. True means the request was handled, even if nothing had
    // to be stored. When *again is set, the next outputs describe a smaller set to be passed in
    // the same way; as each such set has fewer devices than the one before, the passes come to an
    // end.
    if (allocator == nullptr || fresh == nullptr || written == nullptr || nextDevices == nullptr || again == nullptr ||
        nextCameraIndex == nullptr || nextSpeakerIndex == nullptr || nextMicrophoneIndex == nullptr) {
        ZET_LOG_DEBUG(AppLogCategory(), "Invalid parameters");
        return ZET_FALSE;
    }
    *written = ZET_FALSE;
    *again = ZET_FALSE;
    const char *dbName = DeviceSelectionGetDbName(kind);
    const ZetSizeT n = AppDeviceSelectionDBSize(fresh);
    const bool video = kind == DEVICE_SELECTION_DB_VIDEO;
    if (video) {
        // With too few devices there is no choice worth keeping, so this is answered as handled,
        // while a selection outside the list is an error.
        if (n < 2) {
            ZET_LOG_DEBUG(AppLogCategory(), "Number of devices to be added to %s is less than 2. Ignoring", dbName);
            return ZET_TRUE;
        }
        if (cameraIndex >= n) {
            ZET_LOG_DEBUG(AppLogCategory(), "Invalid selection index for video device");
            return ZET_FALSE;
        }
    } else if (kind == DEVICE_SELECTION_DB_AUDIO) {
        if (n < 3) {
            ZET_LOG_DEBUG(AppLogCategory(), "Number of devices to be added to %s is less than 3. Ignoring", dbName);
            return ZET_TRUE;
        }
        if (speakerIndex >= n || microphoneIndex >= n) {
            ZET_LOG_DEBUG(AppLogCategory(), "Invalid selection index for audio devices");
            return ZET_FALSE;
        }
    } else {
        ZET_LOG_DEBUG(AppLogCategory(), "Device DB type %d is unknown", (int)kind);
        return ZET_FALSE;
    }
    DeviceSelectionList *db = Database(kind, allocator, true);
    if (db == nullptr) {
        ZET_LOG_DEBUG(AppLogCategory(), "%s construct failed", dbName);
        return ZET_FALSE;
    }
    // Held to the end, over the search, the changes and the writing, so other threads do not see a
    // set removed but not yet inserted again.
    ZetMutexGuard guard(&db->lock);
    OwnedSet freshSet(db->allocator);
    if (!CopyDevices(&freshSet.set.devices, fresh))
        return ZET_FALSE;
    // fresh is copied with the database's allocator and only the indexes of the kind are taken
    // over, so whatever the caller passed for the other kind does not reach the database.
    AppDeviceSelectionDBSelect(&freshSet.set, video ? Selection{cameraIndex, kAppDeviceSelectionDBNone, kAppDeviceSelectionDBNone} : Selection{kAppDeviceSelectionDBNone, speakerIndex, microphoneIndex});
    const DeviceSetMapList *N = &freshSet.set;
    OwnedSet next(db->allocator);
    UpdateResult r;
    r.next = &next;
    const ZetSizeT m = SetCount(db);
    // Goes from the newest set back until one settles the matter. If none does, searching is still
    // true afterwards and the fresh set is added as a new one.
    for (ZetSizeT i = 0; i < SetCount(db) && r.searching; ++i) {
        DeviceSetMapList *S = SetAt(db, i);
        const ZetSizeT size = AppDeviceSelectionDBSize(&S->devices);
        bool sameSelection;
        if (video) {
            // A stored set with an unusable selection is passed over; the comparison below would
            // otherwise read outside its vector.
            if (S->cameraIndex >= size) {
                ZET_LOG_DEBUG(AppLogCategory(), "Invalid selected device for video selection DB at index %u", (unsigned)i);
                continue;
            }
            sameSelection = DeviceDetailIsSameDevice(At(&S->devices, S->cameraIndex), At(&N->devices, N->cameraIndex));
        } else {
            if (S->speakerIndex >= size) {
                ZET_LOG_DEBUG(AppLogCategory(), "Invalid selected speaker device for audio selection DB at index %u",
                              (unsigned)i);
                continue;
            }
            if (S->microphoneIndex >= size) {
                ZET_LOG_DEBUG(AppLogCategory(), "Invalid selected mic device for audio selection DB at index %u",
                              (unsigned)i);
                continue;
            }
            // For audio the selection counts as the same only if speaker and microphone both
            // match.
            sameSelection =
                DeviceDetailIsSameDevice(At(&S->devices, S->speakerIndex), At(&N->devices, N->speakerIndex)) &&
                DeviceDetailIsSameDevice(At(&S->devices, S->microphoneIndex), At(&N->devices, N->microphoneIndex));
        }
        switch (CompareDeviceSets(&S->devices, &N->devices)) {
        // Same devices: the search ends here in any case. With the same selection at most the
        // microphone's settings are renewed in place, and the set keeps its position.
        case 1:
            r.searching = false;
            if (sameSelection) {
                if (!video && TakeMicrophoneFlags(S, N)) {
                    r.modified = true;
                    ZET_LOG_DEBUG(AppLogCategory(), "Updating device set map at index = %u with modified audio setting.",
                                  (unsigned)i);
                } else {
                    ZET_LOG_DEBUG(AppLogCategory(),
                                  "Update device DB request. Device set map is already present in DB at index = %u.",
                                  (unsigned)i);
                }
            } else {
                ZET_LOG_DEBUG(AppLogCategory(),
                              "Update device DB request. Same set as at index = %u with different device selection. So "
                              "update the selection.",
                              (unsigned)i);
                ReselectEqualSet(db, i, N, video, &r);
            }
            break;
        // The stored set covers more devices and already leads to this selection, so nothing is
        // added. With another selection the search goes on, and the smaller set may then be stored
        // in its own right; as an equal set it wins over the larger one in SelectDevice.
        case 2:
            if (sameSelection) {
                ZET_LOG_DEBUG(AppLogCategory(),
                              "Update device DB request - new set is a subset of set at index = %u with same device "
                              "selection.",
                              (unsigned)i);
                if (!video && TakeMicrophoneFlags(S, N))
                    r.modified = true;
                r.searching = false;
            } else {
                ZET_LOG_DEBUG(AppLogCategory(),
                              "Update device DB request - new set is a subset of set at index = %u but with different "
                              "device selection.",
                              (unsigned)i);
            }
            break;
        // The stored set is contained in the fresh one. With the same selection the larger set
        // says everything the smaller did and takes its place at the front; with another selection
        // both are needed.
        case 3:
            if (!sameSelection) {
                ZET_LOG_DEBUG(AppLogCategory(),
                              "Update device DB request - new set is a subset of set at index = %u but with different "
                              "device selection.",
                              (unsigned)i);
            } else {
                ZET_LOG_DEBUG(AppLogCategory(),
                              "Update device DB request - new set is a Unionset of set at index %u with same device "
                              "selection.",
                              (unsigned)i);
                // If an equal set already exists, a second one would be a duplicate. The search
                // then stays open, and the loop can still come to that set further back.
                if (!HaveDuplicatedSet(kind, &N->devices)) {
                    RemoveAt(db, i);
                    InsertFront(db, &freshSet.set);
                    r.modified = true;
                    r.searching = false;
                }
            }
            break;
        // Each side has devices the other lacks, but the selection is the same, so both merge into
        // one set: stored A, B and fresh A, C, both with A chosen, become A, B, C with A.
        case 4:
            if (!sameSelection) {
                ZET_LOG_DEBUG(AppLogCategory(),
                              "Update device DB request - new set is different set with different selection compared "
                              "with set at index = %u.",
                              (unsigned)i);
                break;
            }
            ZET_LOG_DEBUG(AppLogCategory(),
                          "Update device DB request - new set is different set compared with set at index = %u with "
                          "same selection. Merging sets to create a Unionset",
                          (unsigned)i);
            // Set before the merge is tried, so if it fails the database stays as it is and the
            // fresh set is not added separately either.
            r.searching = false;
            {
                OwnedSet merged(db->allocator);
                if (!CreateVectorUnionSet(&S->devices, &N->devices, &merged.set.devices))
                    break;
                Selection s;
                // The merged list has its own order, so the fresh selection is looked up in it
                // instead of reusing the indexes.
                if (!FindSelection(N, &merged.set.devices, video, &s)) {
                    ZET_LOG_DEBUG(AppLogCategory(), "Unexpected error - device is not found in list.");
                    break;
                }
                AppDeviceSelectionDBSelect(&merged.set, s);
                if (!video)
                    TakeMicrophoneFlags(&merged.set, N);
                // The merged set is a complete copy by now, so the stored one can go; from here on
                // S is no longer valid.
                RemoveAt(db, i);
                InsertFront(db, &merged.set);
                r.modified = true;
            }
            break;
        default:
            ZET_LOG_DEBUG(AppLogCategory(), "Error occured while comparing device sets");
            break;
        }
    }
    if (r.searching) {
        // At the limit the oldest sets are cleared away first to make room. The cleaning takes the
        // database lock again on this thread and writes once itself; the write below then includes
        // the new set.
        if (m < DEVICE_SELECTION_MAX_SETS || CleanExtraDeviceSetMap(kind, db)) {
            InsertFront(db, &freshSet.set);
            StoreLocked(db);
            *written = ZET_TRUE;
        }
    } else if (r.modified) {
        StoreLocked(db);
        *written = ZET_TRUE;
    } else {
        ZET_LOG_DEBUG(AppLogCategory(), "%s is not updated as it is up-to-date.", dbName);
    }
    // Filled only if the devices could be copied, since the indexes have no meaning without them.
    // With *again false the next outputs must not be read.
    if (r.again && CopyDevices(nextDevices, &next.set.devices)) {
        *again = ZET_TRUE;
        *nextCameraIndex = next.set.cameraIndex;
        *nextSpeakerIndex = next.set.speakerIndex;
        *nextMicrophoneIndex = next.set.microphoneIndex;
    }
    return ZET_TRUE;
}

ZetBool CleanExtraDeviceSetMap(uint32_t kind, DeviceSelectionList *database) {
    if (database == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "Invalid parameters");
        return ZET_FALSE;
    }
    const char *dbName = DeviceSelectionGetDbName(kind);
    // Usable on its own and from the update, which already holds this lock on the same thread.
    // kind serves only for the name in the log; the write goes by the database's own kind.
    ZetMutexGuard guard(&database->lock);
    const ZetSizeT n = SetCount(database);
    if (n <= DEVICE_SELECTION_KEPT_SETS) {
        ZET_LOG_DEBUG(AppLogCategory(), "Number of device set map (%u) in %s is within limit. No need to clean.",
                      (unsigned)n, dbName);
        return ZET_TRUE;
    }
    ZET_LOG_DEBUG(AppLogCategory(), "%u device set maps in %s will be erased.", unsigned(n - DEVICE_SELECTION_KEPT_SETS),
                  dbName);
    // The front holds the newest sets, so erasing from the kept count to the end removes the
    // oldest.
    ZetVector_DeviceSetMapListEraseRange(&database->sets, SetAt(database, DEVICE_SELECTION_KEPT_SETS),
                                         ZetVector_DeviceSetMapListEnd(&database->sets));
    StoreLocked(database);
    return ZET_TRUE;
}

DeviceSelectionList *DeviceSelectionDBGet(uint32_t kind) {
    // Null for an unknown kind and also as long as the database has not been created. Whoever
    // reads the sets through the pointer has to take its lock.
    if (kind != DEVICE_SELECTION_DB_VIDEO && kind != DEVICE_SELECTION_DB_AUDIO)
        return nullptr;
    return Database(kind, nullptr, false);
}

ZetBool DeviceSelectionListDestruct(ZetAllocator *allocator) {
    if (allocator == nullptr) {
        ZET_LOG_ERROR(AppLogCategory(), "Invalid parameters");
        return ZET_FALSE;
    }
    // The lists are taken out under the module lock and released after it, so a later call finds
    // empty slots instead of a dying list. Threads that fetched a pointer earlier must be finished
    // by then.
    DeviceSelectionList *lists[2];
    {
        AppDeviceSelectionDBModule &m = AppDeviceSelectionDBTheModule();
        ZetMutexGuard guard(&m.lock);
        lists[0] = m.lists[0];
        lists[1] = m.lists[1];
        m.lists[0] = m.lists[1] = nullptr;
        // Without a store, loading and writing return false until DeviceSelectionDBInitialize runs
        // again. The manager hooks stay registered.
        m.hasStore = false;
    }
    // Each list is released with the allocator it was made with, kept in the list; the parameter
    // is only checked for null.
    for (DeviceSelectionList *db : lists)
        if (db != nullptr)
            DeviceSelectionListFree(db);
    return ZET_TRUE;
}
