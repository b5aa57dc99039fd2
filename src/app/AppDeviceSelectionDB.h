// The device selection database: for video and for audio, a newest-first list
// of the device sets that were present at one moment with the device (or the
// speaker and microphone pair) chosen among them, so that the same choice can
// be made again when the same or a smaller set is present. Stored as lists of
// texts in the settings store. Also the device record shared with the device
// selection manager, its text form, the same-device rules and the tables of
// recommended names.
//
// Stored names and ids escape '%', ',' and ';' as "%25", "%2C" and "%3B", since
// ',' and ';' separate the devices of an entry and sound devices are often
// named "<card>, <device>"; a text without '%' reads as it stands.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetMutex.h"
#include "Os/ZetString.h"
#include "Os/ZetVector.h"
#include "app/AppConfiguration.h"

// Device kinds, as the device selection manager numbers them.
enum : uint32_t { DEVICE_KIND_SPEAKER = 1, DEVICE_KIND_MICROPHONE = 2, DEVICE_KIND_CAMERA = 3 };
// The two databases.
enum : uint32_t { DEVICE_SELECTION_DB_VIDEO = 1, DEVICE_SELECTION_DB_AUDIO = 2 };
// An index in a device list; this value is no device.
#define DEVICE_SELECTION_NO_DEVICE 30u
// A database holds at most this many sets and is cut to the newest kept ones
// before one more is added.
#define DEVICE_SELECTION_MAX_SETS 64u
#define DEVICE_SELECTION_KEPT_SETS 50u
// The longest device part of a stored entry, and the room of a whole entry.
#define DEVICE_SELECTION_MAX_DEVICE_PART 8096u
#define DEVICE_SELECTION_ENTRY_ROOM 8097u

// DeviceDetail flags.
enum : uint32_t {
    DEVICE_DETAIL_RECOMMENDED = 1u,
    DEVICE_DETAIL_KIND_SPEAKER = 2u,    // kind bits 1-2: 0 camera, 1 speaker, 2 microphone
    DEVICE_DETAIL_KIND_MICROPHONE = 4u,
    DEVICE_DETAIL_KIND_MASK = 6u,
    DEVICE_DETAIL_ECHO_CANCELLATION = 8u,
    DEVICE_DETAIL_GAIN_CONTROL = 16u,
};

// One device.
typedef struct DeviceDetail {
    ZetString id;   // the platform's identifier
    ZetString name; // the display name
    uint32_t flags; // DEVICE_DETAIL_*
} DeviceDetail;

DeviceDetail *DeviceDetailConstructDefault(DeviceDetail *detail, ZetAllocator *allocator);
DeviceDetail *DeviceDetailConstructCopy(DeviceDetail *detail, DeviceDetail *source);
DeviceDetail *DeviceDetailAssign(DeviceDetail *detail, DeviceDetail *source);
void DeviceDetailDestruct(DeviceDetail *detail);
// Byte for byte (not the same-device rule); Less orders by id, name, flags.
ZetBool DeviceDetailEqual(DeviceDetail *a, DeviceDetail *b);
ZetBool DeviceDetailLess(DeviceDetail *a, DeviceDetail *b);
ZET_ELEMENT_RECORD(DeviceDetail);
ZET_DECLARE_VECTOR(DeviceDetail);

// One remembered moment: the devices present and the selection among them.
typedef struct DeviceSetMapList {
    uint32_t cameraIndex;     // DEVICE_SELECTION_NO_DEVICE in audio sets
    uint32_t speakerIndex;    // DEVICE_SELECTION_NO_DEVICE in video sets
    uint32_t microphoneIndex; // DEVICE_SELECTION_NO_DEVICE in video sets
    ZetVector_DeviceDetail devices;
} DeviceSetMapList;

DeviceSetMapList *DeviceSetMapListConstructDefault(DeviceSetMapList *set, ZetAllocator *allocator);
DeviceSetMapList *DeviceSetMapListConstructCopy(DeviceSetMapList *set, DeviceSetMapList *source);
DeviceSetMapList *DeviceSetMapListAssign(DeviceSetMapList *set, DeviceSetMapList *source);
void DeviceSetMapListDestruct(DeviceSetMapList *set);
ZetBool DeviceSetMapListEqual(DeviceSetMapList *a, DeviceSetMapList *b);
ZetBool DeviceSetMapListLess(DeviceSetMapList *a, DeviceSetMapList *b);
ZET_ELEMENT_RECORD(DeviceSetMapList);
ZET_DECLARE_VECTOR(DeviceSetMapList);

// One database in memory, newest set first.
typedef struct DeviceSelectionList {
    ZetMutex lock;
    ZetAllocator *allocator;
    uint32_t kind; // DEVICE_SELECTION_DB_*
    ZetVector_DeviceSetMapList sets;
} DeviceSelectionList;

// Where the databases are stored: one list of texts per database kind, entry 0 the newest.
typedef struct DeviceSelectionStore {
    uint32_t (*count)(void *context, uint32_t kind);
    const char *(*entry)(void *context, uint32_t kind, uint32_t index);
    ZetBool (*clear)(void *context, uint32_t kind);
    ZetBool (*add)(void *context, uint32_t kind, const char *text);
    void *context;
} DeviceSelectionStore;
// The settings store's "Video Device Selection DB V01" and "Audio Device Selection DB V01".
DeviceSelectionStore DeviceSelectionStoreOfConfiguration(AppConfiguration *configuration);

// What the device selection manager tells the database while it runs. The
// hooks are called with a database lock held: the manager calls the database
// with its list locks already taken (those first, the database's second), so
// a hook that takes them again re-enters them on the same thread.
typedef struct DeviceSelectionManagerHooks {
    // How many devices of the current list of kind have a name containing text.
    uint32_t (*devicesContaining)(uint32_t kind, const char *text, void *userData);
    // Whether name is a recommended name of kind (virtual devices resolved).
    ZetBool (*isNameRecommended)(uint32_t kind, const char *name, void *userData);
    void *userData;
} DeviceSelectionManagerHooks;
// Null: no current lists, and names are judged by the tables alone.
void DeviceSelectionDBSetManagerHooks(const DeviceSelectionManagerHooks *hooks);
// More than one current device of kind has a name containing name; false while no current list exists.
ZetBool DeviceSelectionHasMultipleDevicesOfThisName(uint32_t kind, const char *name);

// Recommended names (substring, case-sensitive).
#define DEVICE_SELECTION_NOT_RECOMMENDED (-1)
// The first row of the camera table (kind 3) or the audio table (other kinds)
// that name contains, or DEVICE_SELECTION_NOT_RECOMMENDED.
int GetRecommendedNameIndex(uint32_t kind, const char *name);
ZetBool IsGenericDeviceName(const char *name);
ZetBool IsEchoCancellationExceptionName(const char *name);

// Text forms: "<name>:DevId=<id>:DevType=<V|S|M>", name and id escaped.
ZetBool DeviceSelectionGetTextFromDeviceDetail(const DeviceDetail *detail, ZetString *text);
ZetBool DeviceSelectionGetDeviceDetailFromText(const char *text, DeviceDetail *detail);
const char *DeviceSelectionGetDbName(uint32_t kind);
// The escaping of stored names and ids, for the texts built elsewhere.
ZetBool DeviceSelectionEscapeText(const char *text, ZetString *out);
ZetBool DeviceSelectionUnescapeText(const char *text, size_t length, ZetString *out);

// The same-device rules.
ZetBool DeviceSelectionDBIsSameDeviceName(uint32_t kind, const char *a, const char *b);
ZetBool DeviceDetailIsSameDevice(const DeviceDetail *a, const DeviceDetail *b);
// The index of the first device that is the same device as detail, else DEVICE_SELECTION_NO_DEVICE.
uint32_t DeviceSelectionIsDeviceInList(const ZetVector_DeviceDetail *devices, const DeviceDetail *detail);
// 1 equal, 2 fresh is a subset of stored, 3 fresh contains stored, 4 different, 0 an argument missing.
uint32_t CompareDeviceSets(const ZetVector_DeviceDetail *stored, const ZetVector_DeviceDetail *fresh);
// out := the larger of a and b plus the other's devices it lacks; ZET_TRUE when something was added.
ZetBool CreateVectorUnionSet(const ZetVector_DeviceDetail *a, const ZetVector_DeviceDetail *b,
                             ZetVector_DeviceDetail *out);
ZetBool HaveDuplicatedSet(uint32_t kind, const ZetVector_DeviceDetail *devices);

// Pairing and preference.
uint32_t SelectSpecifiedDevice(const ZetVector_DeviceDetail *devices, DeviceDetail *out, const DeviceDetail *other);
ZetBool FinalizeAudioDeviceSelection(const ZetVector_DeviceDetail *microphones, const ZetVector_DeviceDetail *speakers,
                                     uint32_t *microphoneIndex, uint32_t *speakerIndex, DeviceDetail *microphone,
                                     DeviceDetail *speaker);
uint32_t DeviceSelectionGetHighPreferredDevice(const ZetVector_DeviceDetail *devices, uint32_t kind);

// The databases.
ZetBool DeviceSelectionDBInitialize(ZetAllocator *allocator, const DeviceSelectionStore *store);
ZetBool InitializeDeviceSetMapList(uint32_t kind, ZetAllocator *allocator, ZetBool storedIsClean);
ZetBool DeviceSelectionGetTextFromDeviceSetMap(uint32_t kind, const DeviceSetMapList *set, ZetString *text);
ZetBool DeviceSelectionStoreSelectionMapSet(DeviceSelectionList *database);
uint32_t DeviceSelectionDBSelectVideoDevice(const ZetVector_DeviceDetail *cameras, DeviceDetail *camera);
ZetBool DeviceSelectionDBSelectAudioDevices(const ZetVector_DeviceDetail *devices, uint32_t *microphoneIndex,
                                            uint32_t *speakerIndex, DeviceDetail *microphone, DeviceDetail *speaker);
// Remembers fresh with its selection. When *again comes back true, the caller
// updates once more with *nextDevices and the next indexes.
ZetBool DeviceSelectionDBUpdateDeviceSetMap(ZetAllocator *allocator, uint32_t kind,
                                            const ZetVector_DeviceDetail *fresh, uint32_t cameraIndex,
                                            uint32_t speakerIndex, uint32_t microphoneIndex, ZetBool *written,
                                            ZetVector_DeviceDetail *nextDevices, ZetBool *again,
                                            uint32_t *nextCameraIndex, uint32_t *nextSpeakerIndex,
                                            uint32_t *nextMicrophoneIndex);
ZetBool CleanExtraDeviceSetMap(uint32_t kind, DeviceSelectionList *database);
// The database of kind, or null while none exists (for inspection under its lock).
DeviceSelectionList *DeviceSelectionDBGet(uint32_t kind);
ZetBool DeviceSelectionListDestruct(ZetAllocator *allocator);
