// The microphone and speaker lists. One process-wide internal manager per
// kind owns the device objects, re-reads the back-end's list when the device
// detector reports a change, and reports additions (event 0), removals (1) and
// switches of the virtual "Same as system" device (2) to every started handle.
// Reports are made with the list lock held, on the refreshing thread: a
// callback must not stop a handle. A handle stops using a device once its
// removal arrives, but the device stays allocated until the last handle stops:
// another thread of the handle's user may be reading one it looked up just
// before the removal. Lock order: the start-stop lock, then the list lock,
// then a device's own locks.
#pragma once

#include "Os/ZetString.h"
#include "Os/ZetTypes.h"
#include "Os/ZetVector.h"
#include "devices/ZetAudioCapturer.h"
#include "devices/ZetAudioPlaybackDevice.h"

// One device of the back-end's list.
typedef struct ZetAudioDeviceInfo {
    ZetString name;
    ZetString manufacturer;
    ZetString id;
} ZetAudioDeviceInfo;

ZetAudioDeviceInfo *ZetAudioDeviceInfoConstruct(ZetAudioDeviceInfo *info, const char *name, const char *manufacturer,
                                                const char *id, ZetAllocator *allocator);
ZetAudioDeviceInfo *ZetAudioDeviceInfoConstructCopy(ZetAudioDeviceInfo *info, const ZetAudioDeviceInfo *source);
ZetAudioDeviceInfo *ZetAudioDeviceInfoAssign(ZetAudioDeviceInfo *info, const ZetAudioDeviceInfo *source);
void ZetAudioDeviceInfoDestruct(ZetAudioDeviceInfo *info);
ZetBool ZetAudioDeviceInfoEqual(const ZetAudioDeviceInfo *a, const ZetAudioDeviceInfo *b);
// By id, then name, then manufacturer.
ZetBool ZetAudioDeviceInfoLess(const ZetAudioDeviceInfo *a, const ZetAudioDeviceInfo *b);
ZET_ELEMENT_RECORD(ZetAudioDeviceInfo);
ZET_DECLARE_VECTOR(ZetAudioDeviceInfo);

typedef enum ZetAudioDeviceEvent {
    ZET_AUDIO_DEVICE_ADDED = 0,
    ZET_AUDIO_DEVICE_REMOVED = 1,
    ZET_AUDIO_DEVICE_VIRTUAL_SWITCHED = 2,
} ZetAudioDeviceEvent;

struct ZetAudioPlaybackManager;
struct ZetAudioCapturerManager;
typedef void (*ZetAudioPlaybackManagerCallback)(struct ZetAudioPlaybackManager *manager, uint32_t event,
                                                ZetAudioPlaybackDevice *device, void *userData);
typedef void (*ZetAudioCapturerManagerCallback)(struct ZetAudioCapturerManager *manager, uint32_t event,
                                                ZetAudioCapturer *capturer, void *userData);

// A handle onto the speaker list, owned by its user.
typedef struct ZetAudioPlaybackManager {
    ZetAudioPlaybackManagerCallback callback;
    void *userData;
    void *internal; // null while stopped
} ZetAudioPlaybackManager;

typedef struct ZetAudioCapturerManager {
    ZetAudioCapturerManagerCallback callback;
    void *userData;
    void *internal;
} ZetAudioCapturerManager;

// The modules: categories "ZetAudioPlaybackManager" / "ZetAudioCapturerManager", the device module, the internal manager.
ZetBool ZetAudioPlaybackManagerInitialize(void);
void ZetAudioPlaybackManagerUninitialize(void);
ZetBool ZetAudioCapturerManagerInitialize(void);
void ZetAudioCapturerManagerUninitialize(void);

ZetAudioPlaybackManager *ZetAudioPlaybackManagerConstruct(ZetAudioPlaybackManager *manager);
void ZetAudioPlaybackManagerDestruct(ZetAudioPlaybackManager *manager);
// The first handle reads the list and starts the detector; every handle then
// hears every present device as added, the virtual one first.
ZetBool ZetAudioPlaybackManagerStart(ZetAudioPlaybackManager *manager, ZetAudioPlaybackManagerCallback callback,
                                     void *userData);
// Reports every device as removed to this handle only, last first; the last handle frees the
// devices, the removed ones too.
void ZetAudioPlaybackManagerStop(ZetAudioPlaybackManager *manager);
uint32_t ZetAudioPlaybackManagerGetNumDevices(ZetAudioPlaybackManager *manager);
ZetAudioPlaybackDevice *ZetAudioPlaybackManagerGetDeviceAt(ZetAudioPlaybackManager *manager, uint32_t index);
ZetAudioPlaybackDevice *ZetAudioPlaybackManagerGetDefaultDevice(ZetAudioPlaybackManager *manager);
ZetAudioPlaybackDevice *ZetAudioPlaybackManagerGetVirtualDevice(ZetAudioPlaybackManager *manager);

ZetAudioCapturerManager *ZetAudioCapturerManagerConstruct(ZetAudioCapturerManager *manager);
void ZetAudioCapturerManagerDestruct(ZetAudioCapturerManager *manager);
ZetBool ZetAudioCapturerManagerStart(ZetAudioCapturerManager *manager, ZetAudioCapturerManagerCallback callback,
                                     void *userData);
ZetBool ZetAudioCapturerManagerStartWithDefaults(ZetAudioCapturerManager *manager,
                                                 ZetAudioCapturerManagerCallback callback, void *userData);
void ZetAudioCapturerManagerStop(ZetAudioCapturerManager *manager);
uint32_t ZetAudioCapturerManagerGetNumDevices(ZetAudioCapturerManager *manager);
ZetAudioCapturer *ZetAudioCapturerManagerGetDeviceAt(ZetAudioCapturerManager *manager, uint32_t index);
ZetAudioCapturer *ZetAudioCapturerManagerGetDefaultDevice(ZetAudioCapturerManager *manager);
ZetAudioCapturer *ZetAudioCapturerManagerGetVirtualDevice(ZetAudioCapturerManager *manager);

// Marks the lists as changed; the detector thread refreshes both within one period.
void ZetAudioDeviceManagerNotify(void);
// A device node changed under the hardware back-end: the detector refreshes
// both lists 500 ms and 1.5 s after the latest such change.
void ZetAudioDeviceManagerDevicesChanged(void);
// Test seam: with manual pacing, runs the detector thread through count periods.
ZetBool ZetAudioDeviceManagerDetectorStep(uint32_t count);
// How many refreshes of both lists the detector has made (for tests).
uint32_t ZetAudioDeviceManagerDetectorRefreshes(void);
