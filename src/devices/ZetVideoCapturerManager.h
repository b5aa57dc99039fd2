// The process-wide camera list. Any number of caller-owned handles share one
// internal manager that owns the cameras, re-reads the list when the back-end
// reports a camera arriving or leaving (on the "ZetVideoCapturerManager"
// detector thread, 500 ms and again 1.5 s after the report) and tells every
// started handle of each added (event 0) and removed (event 1) camera.
// Event callbacks run with the list lock held, on the thread that changed the
// list; a camera stays valid until its removed event has returned.
// Lock order: startStopLock, then listLock.
#pragma once

#include "Os/ZetString.h"
#include "Os/ZetVector.h"

struct ZetVideoCapturer;
struct ZetVideoCapturerManagerInternal;

enum ZetVideoCapturerManagerEvent : int32_t {
    ZET_VIDEO_CAPTURER_MANAGER_ADDED = 0,
    ZET_VIDEO_CAPTURER_MANAGER_REMOVED = 1,
};

struct ZetVideoCapturerManager;
typedef void (*ZetVideoCapturerManagerEventCallback)(struct ZetVideoCapturerManager *manager, int32_t event,
                                                     struct ZetVideoCapturer *capturer, void *userData);

typedef struct ZetVideoCapturerManager {
    ZetVideoCapturerManagerEventCallback eventCallback;
    void *userData;
    struct ZetVideoCapturerManagerInternal *internal; // set while started
} ZetVideoCapturerManager;

// One camera as the system lists it; two entries name the same camera when id and name are equal.
typedef struct ZetVideoCapturerDeviceInfo {
    ZetString name;
    ZetString description;
    ZetString id;
} ZetVideoCapturerDeviceInfo;

ZetVideoCapturerDeviceInfo *ZetVideoCapturerDeviceInfoConstruct(ZetVideoCapturerDeviceInfo *info, const char *name,
                                                                const char *description, const char *id,
                                                                ZetAllocator *allocator);
ZetVideoCapturerDeviceInfo *ZetVideoCapturerDeviceInfoConstructCopy(ZetVideoCapturerDeviceInfo *info,
                                                                    const ZetVideoCapturerDeviceInfo *source);
ZetVideoCapturerDeviceInfo *ZetVideoCapturerDeviceInfoAssign(ZetVideoCapturerDeviceInfo *info,
                                                             const ZetVideoCapturerDeviceInfo *source);
void ZetVideoCapturerDeviceInfoDestruct(ZetVideoCapturerDeviceInfo *info);
ZetBool ZetVideoCapturerDeviceInfoEqual(const ZetVideoCapturerDeviceInfo *a, const ZetVideoCapturerDeviceInfo *b);
// By id, then by name.
ZetBool ZetVideoCapturerDeviceInfoLess(const ZetVideoCapturerDeviceInfo *a, const ZetVideoCapturerDeviceInfo *b);

ZET_ELEMENT_RECORD(ZetVideoCapturerDeviceInfo);
ZET_DECLARE_VECTOR(ZetVideoCapturerDeviceInfo);

ZetVideoCapturerManager *ZetVideoCapturerManagerConstruct(ZetVideoCapturerManager *manager);
void ZetVideoCapturerManagerDestruct(ZetVideoCapturerManager *manager);
// Reports every present camera as added to this handle before it returns.
// ZET_FALSE when the detector cannot be started (the cameras found stay listed).
ZetBool ZetVideoCapturerManagerStart(ZetVideoCapturerManager *manager,
                                     ZetVideoCapturerManagerEventCallback eventCallback, void *userData);
// Reports every camera as removed to this handle alone, last first; the last
// handle stops the detector and destroys the cameras.
void ZetVideoCapturerManagerStop(ZetVideoCapturerManager *manager);
// 0 / null for a handle that is not started or an index out of range.
ZetSizeT ZetVideoCapturerManagerGetNumDevices(ZetVideoCapturerManager *manager);
struct ZetVideoCapturer *ZetVideoCapturerManagerGetDeviceAt(ZetVideoCapturerManager *manager, ZetSizeT index);

// Module (counted): the categories "ZetVideoCapturerManager" and "ZetVideoCapturer" and the internal manager.
ZetBool ZetVideoCapturerManagerInitialize(void);
void ZetVideoCapturerManagerUninitialize(void);

// Test seams. The detector's pauses go through the hook (the default waits, cut
// short by a stop); the count grows with every refresh the detector finishes.
typedef void (*ZetVideoCapturerManagerPauseFunction)(ZetTime duration);
void ZetVideoCapturerManagerSetPauseFunction(ZetVideoCapturerManagerPauseFunction pause);
uint64_t ZetVideoCapturerManagerGetDetectorRefreshCount(void);
