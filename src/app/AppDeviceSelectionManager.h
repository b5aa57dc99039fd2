// The device selection manager: for speakers, microphones and cameras, the
// current device list as the application logic last reported it and the
// selected device in it. A changed list is decided again by the device
// selection method of the settings store: the user's history (the device
// selection database), a fixed kiosk device, or the system's default device.
// Lists and selections are stored in the settings store so that the next start
// begins where this one ended; the manager sends no events of its own.
//
// Locks: one re-entrant lock per list. An operation on a microphone or a
// speaker holds both audio lists, the microphone list's first, to its end; the
// camera list comes after them; the database locks come after every list lock
// (asserted in checked builds). Any thread may call.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetMutex.h"
#include "Os/ZetString.h"
#include "app/AppConfiguration.h"
#include "app/AppDeviceSelectionDB.h"

#define DEVICE_LIST_MAX_DEVICES 30u
#define DEVICE_LIST_NAME_SIZE 128u
#define DEVICE_LIST_ID_SIZE 257u
#define DEVICE_SELECTION_TEXT_MAX 1024u

// The device selection methods of "Device Selection Method V02".
enum : uint32_t {
    DEVICE_SELECTION_METHOD_HISTORY = 0,
    DEVICE_SELECTION_METHOD_KIOSK = 1,
    DEVICE_SELECTION_METHOD_OS_DEFAULT = 2,
    DEVICE_SELECTION_METHOD_OS_DEFAULT_USER = 3,
};

// The fixed record through which the logic hands a device list over and gets one back.
typedef struct DeviceListRecordEntry {
    char name[DEVICE_LIST_NAME_SIZE]; // NUL-terminated
    char id[DEVICE_LIST_ID_SIZE];     // NUL-terminated
    uint32_t flags;                   // as DeviceDetail flags
} DeviceListRecordEntry;

typedef struct DeviceListRecord {
    DeviceListRecordEntry entries[DEVICE_LIST_MAX_DEVICES];
    uint32_t count;         // valid entries, first in entries
    uint32_t selectedIndex; // given: the previous selection; filled: the current one; 30 none
    uint32_t kind;          // DEVICE_KIND_*
} DeviceListRecord;

// The current list of one kind.
typedef struct CurrentDeviceList {
    ZetMutex lock; // guards the whole record
    ZetAllocator *allocator;
    uint32_t kind;
    uint32_t selectedIndex; // DEVICE_SELECTION_NO_DEVICE when none
    ZetVector_DeviceDetail devices;
    void *deviceManager; // ZetVideoCapturerManager, ZetAudioCapturerManager or ZetAudioPlaybackManager; may be null
} CurrentDeviceList;

CurrentDeviceList *CurrentDeviceListConstruct(ZetAllocator *allocator, uint32_t kind, void *deviceManager);
void CurrentDeviceListDestruct(CurrentDeviceList *list);

// The system's default device of kind (1 speaker, 2 microphone) behind
// deviceManager: name and id out, false when there is none.
// quiet lowers the message of a missing manager to debug level.
typedef ZetBool (*DeviceSelectionOsDefaultQuery)(uint32_t kind, void *deviceManager, ZetString *name, ZetString *id,
                                                 ZetBool quiet);
// Null restores the device managers' own answer (tests name the default here).
void DeviceSelectionManagerSetOsDefaultQuery(DeviceSelectionOsDefaultQuery query);

// Life cycle. configuration is the settings store the manager reads and
// writes; it must outlive the manager. With full false only the ready flag is set.
ZetBool DeviceSelectionManagerInitialize(ZetAllocator *allocator, AppConfiguration *configuration, ZetBool full);
ZetBool DeviceSelectionManagerUpdateSDKDeviceManagerPtr(ZetAllocator *allocator, uint32_t kind, void *deviceManager);
ZetBool DeviceSelectionManagerUninitialize(ZetAllocator *allocator);

// List updates.
ZetBool DeviceSelectionManagerSetNewDeviceList(ZetAllocator *allocator, const DeviceListRecord *record,
                                               ZetBool usePrevious, ZetBool initialising, ZetBool retain,
                                               ZetBool keepInOsMode, void *deviceManager);
ZetBool DeviceSelectionManagerIsSameDeviceList(const DeviceListRecord *record);
ZetBool DeviceSelectionManagerSelectOsDefaultAudioDevices(ZetBool initialising);

// User selection and settings.
ZetBool DeviceSelectionManagerSetSelectedDevice(uint32_t kind, uint32_t index, ZetBool inConference);
ZetBool DeviceSelectionManagerSetAudioSetting(ZetBool echoCancellation, ZetBool gainControl, ZetBool write);
// Remembers the current selections when a call's media start.
ZetBool DeviceSelectionManagerInConference(void);
// Echo cancellation and gain control of the selected microphone for cause 0..13;
// inherited carries the previous microphone's flags for cause 10.
void SelectAecAndAgcForAudioDevice(uint32_t cause, uint32_t inherited);

// Remembering.
ZetBool DeviceSelectionCreateCurrentAudioDeviceList(ZetVector_DeviceDetail *devices, uint32_t *microphoneIndex,
                                                    uint32_t *speakerIndex);
ZetBool DeviceSelectionWriteAudioDeviceSelection(void);
ZetBool DeviceSelectionManagerUpdateDeviceSetMap(uint32_t microphoneIndex, uint32_t speakerIndex, uint32_t cameraIndex,
                                                 ZetAllocator *allocator, uint32_t databaseKind,
                                                 const ZetVector_DeviceDetail *devices);
// Stores the list of kind and its selected device; the caller holds the list's lock.
ZetBool DeviceSelectionStoreDeviceList(uint32_t kind, CurrentDeviceList *list);

// Queries.
const char *DeviceSelectionGetDeviceTypeName(uint32_t kind);
const char *DeviceSelectionGetSameAsSystemName(void);
ZetBool DeviceSelectionManagerGetSelectedDeviceDetails(uint32_t kind, DeviceDetail *detail, uint32_t *index);
ZetBool DeviceSelectionManagerGetSelectedDeviceName(uint32_t kind, ZetString *name);
// 0 without a list, 31 for an unknown kind.
uint32_t DeviceSelectionManagerGetNumDevices(uint32_t kind);
// A copy of the name (null when out of range), on the list's allocator; the caller destructs it.
ZetBool DeviceSelectionManagerGetDeviceNameAtIndex(uint32_t kind, uint32_t index, ZetString *name);
ZetBool DeviceSelectionManagerGetAllDeviceDetails(uint32_t kind, DeviceListRecord *record);
uint32_t DeviceSelectionManagerGetDeviceIndexByName(uint32_t kind, const char *name);
// The selected index (30 none), -2 without a list, -1 for an unknown kind.
int32_t DeviceSelectionManagerGetSelectedIndex(uint32_t kind);
ZetBool DeviceSelectionManagerEchoCancellationEnabled(void);
ZetBool DeviceSelectionManagerAgcEnabled(void);
ZetBool DeviceSelectionManagerIsEchoCancellationNotRecommended(uint32_t microphoneIndex, uint32_t speakerIndex);
ZetBool DeviceSelectionManagerIsDeviceNameRecommended(uint32_t kind, const char *name);
ZetBool DeviceSelectionManagerGetKioskDeviceDetail(uint32_t kind, DeviceDetail *detail);
ZetBool DeviceSelectionManagerGetOsDefaultDeviceDetail(uint32_t kind, DeviceDetail *detail);
// The index in the stored list of kind of the stored selection, or -1.
int32_t NorvuClientDeviceSelectionManagerGetSelectedDeviceIndexFromConfiguration(ZetAllocator *allocator,
                                                                                 uint32_t kind);
ZetBool NorvuClientDeviceSelectionManagerGetSelectedDeviceNameFromConfiguration(ZetAllocator *allocator, uint32_t kind,
                                                                                ZetString *name);
ZetBool DeviceSelectionManagerIsSameDeviceName(uint32_t kind, const char *a, const char *b);
ZetBool DeviceSelectionManagerGetDeviceDetailFromText(const char *text, DeviceDetail *detail);
ZetBool DeviceSelectionManagerGetPhysicalDeviceDetailsAtIndex(uint32_t index, DeviceDetail *detail, uint32_t kind);
// The device the virtual "Same as system" device of deviceManager plays through.
ZetBool NorvuClientGetPhysicalDeviceOfVirtualDevice(uint32_t kind, void *deviceManager, ZetString *name, ZetString *id);
ZetBool NorvuClientGetOSDefaultDevice(uint32_t kind, void *deviceManager, ZetString *name, ZetString *id,
                                      ZetBool quiet);
