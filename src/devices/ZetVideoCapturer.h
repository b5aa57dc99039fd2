// Cameras. A ZetVideoCapturer is one camera that the video capturer manager
// found: name, id, description, its capture modes sorted from the smallest (by
// height, width, then the slower interval first) without duplicates, and the
// mode of the last start. Capture is done by the back-end chosen for the process
// (V4L2, or the synthetic cameras when NORVU_VIDEO_FRAMEWORK is "Fake"), which
// hands frames in on its own delivery thread.
// Locks: stateLock guards state, strings, modes and callbacks' registration;
// callbackLock guards the callback pointers and is held while a frame callback
// runs, so a stop that has returned lets no further frame through.
#pragma once

#include <atomic>

#include "Os/ZetLog.h"
#include "Os/ZetMediaFormat.h"
#include "Os/ZetMutex.h"
#include "Os/ZetString.h"
#include "Os/ZetVector.h"
#include "video/ZetVideoFrame.h"

// A capture mode; a frame interval of 0 given to the constructor means 33333333 ns.
typedef struct ZetVideoCapturerCapability {
    ZetMediaFormat format;
    uint32_t width;
    uint32_t height;
    int64_t frameInterval; // ns
} ZetVideoCapturerCapability;

#define ZET_VIDEO_CAPTURER_DEFAULT_INTERVAL ((int64_t)33333333)

// Null when the format cannot be copied.
ZetVideoCapturerCapability *ZetVideoCapturerCapabilityConstruct(ZetVideoCapturerCapability *capability,
                                                                const ZetMediaFormat *format, uint32_t width,
                                                                uint32_t height, int64_t frameInterval);
ZetVideoCapturerCapability *ZetVideoCapturerCapabilityConstructCopy(ZetVideoCapturerCapability *capability,
                                                                    const ZetVideoCapturerCapability *source);
ZetVideoCapturerCapability *ZetVideoCapturerCapabilityAssign(ZetVideoCapturerCapability *capability,
                                                             const ZetVideoCapturerCapability *source);
void ZetVideoCapturerCapabilitySwap(ZetVideoCapturerCapability *a, ZetVideoCapturerCapability *b);
void ZetVideoCapturerCapabilityDestruct(ZetVideoCapturerCapability *capability);
ZetBool ZetVideoCapturerCapabilityEqual(const ZetVideoCapturerCapability *a, const ZetVideoCapturerCapability *b);
// Height, then width (both as signed 32-bit), then interval descending, then format.
ZetBool ZetVideoCapturerCapabilityLess(const ZetVideoCapturerCapability *a, const ZetVideoCapturerCapability *b);
const ZetMediaFormat *ZetVideoCapturerCapabilityGetFormat(const ZetVideoCapturerCapability *capability);
uint32_t ZetVideoCapturerCapabilityGetWidth(const ZetVideoCapturerCapability *capability);
uint32_t ZetVideoCapturerCapabilityGetHeight(const ZetVideoCapturerCapability *capability);
int64_t ZetVideoCapturerCapabilityGetFrameInterval(const ZetVideoCapturerCapability *capability);

ZET_ELEMENT_RECORD(ZetVideoCapturerCapability);
ZET_DECLARE_VECTOR(ZetVideoCapturerCapability);

struct ZetVideoCapturer;
typedef void (*ZetVideoCapturerFrameCallback)(struct ZetVideoCapturer *capturer, const ZetVideoFrame *frame,
                                              void *userData);
typedef void (*ZetVideoCapturerNoticeCallback)(struct ZetVideoCapturer *capturer, void *userData);

enum ZetVideoCapturerState : int32_t {
    ZET_VIDEO_CAPTURER_STARTED = 0,
    ZET_VIDEO_CAPTURER_STOPPING = 1,
    ZET_VIDEO_CAPTURER_STOPPED = 2,
};

typedef struct ZetVideoCapturer {
    ZetMutex stateLock;
    ZetMutex callbackLock;
    std::atomic<int32_t> state; // ZetVideoCapturerState; read without the lock by a waiting start
    ZetBool platformStarted;
    std::atomic<uint8_t> inFrameCallback;
    std::atomic<uint8_t> inSuspendedCallback;
    std::atomic<uint8_t> inUnsuspendedCallback;
    ZetString name;
    ZetString id;
    ZetString description;
    ZetVector_ZetVideoCapturerCapability capabilities;
    void *platformState; // the back-end's capture state while capturing
    ZetAllocator *allocator;
    ZetVideoCapturerFrameCallback frameCallback;
    void *userData;
    ZetVideoCapturerNoticeCallback suspendedCallback;
    void *suspendedUserData;
    ZetVideoCapturerNoticeCallback unsuspendedCallback;
    void *unsuspendedUserData;
    ZetVideoCapturerCapability configuration;
} ZetVideoCapturer;

// The caller owns the storage; null when the camera cannot be opened.
ZetVideoCapturer *ZetVideoCapturerConstruct(ZetVideoCapturer *capturer, const ZetString *name, const ZetString *id,
                                            const ZetString *description, ZetAllocator *allocator);
// Both kinds use the process's back-end; the argument is handed to it.
ZetVideoCapturer *ZetVideoCapturerConstructWithImplementation(ZetVideoCapturer *capturer, const ZetString *name,
                                                              const ZetString *id, const ZetString *description,
                                                              void *implementationArgument, int32_t kind,
                                                              ZetAllocator *allocator);
// Stops, waits for running suspension callbacks, then frees what the capturer owns.
void ZetVideoCapturerDestruct(ZetVideoCapturer *capturer);

// A null format takes the first capability's. ZET_TRUE also when already capturing
// (the first configuration and callback stay); waits out a running stop.
ZetBool ZetVideoCapturerStart(ZetVideoCapturer *capturer, uint32_t width, uint32_t height, const ZetMediaFormat *format,
                              int64_t frameInterval, ZetVideoCapturerFrameCallback frameCallback, void *userData);
// No frame reaches the callback once this has returned.
void ZetVideoCapturerStop(ZetVideoCapturer *capturer);

const ZetString *ZetVideoCapturerGetName(const ZetVideoCapturer *capturer);
const ZetString *ZetVideoCapturerGetId(const ZetVideoCapturer *capturer);
const ZetString *ZetVideoCapturerGetDescription(const ZetVideoCapturer *capturer);
// Assigns a copy; ZET_FALSE when it cannot be allocated.
ZetBool ZetVideoCapturerGetCapabilities(ZetVideoCapturer *capturer, ZetVector_ZetVideoCapturerCapability *out);
ZetVideoCapturerCapability ZetVideoCapturerGetConfiguration(ZetVideoCapturer *capturer);
void ZetVideoCapturerSetUserData(ZetVideoCapturer *capturer, void *userData);
void *ZetVideoCapturerGetUserData(ZetVideoCapturer *capturer);
ZetBool ZetVideoCapturerIsVirtualDevice(const ZetVideoCapturer *capturer);
// No camera settings dialog on this platform: always ZET_FALSE.
ZetBool ZetVideoCapturerHasPropertyPage(ZetVideoCapturer *capturer);
ZetBool ZetVideoCapturerShowPropertyPage(ZetVideoCapturer *capturer);
ZetBool ZetVideoCapturerRegisterSuspendedCallback(ZetVideoCapturer *capturer, ZetVideoCapturerNoticeCallback callback,
                                                  void *userData);
ZetBool ZetVideoCapturerRegisterUnsuspendedCallback(ZetVideoCapturer *capturer, ZetVideoCapturerNoticeCallback callback,
                                                    void *userData);

// For back-ends: log and run the registered notice callback; ZET_TRUE.
ZetBool ZetVideoCapturerNotifySuspended(ZetVideoCapturer *capturer);
ZetBool ZetVideoCapturerNotifyUnsuspended(ZetVideoCapturer *capturer);
// For back-ends: hands one frame to the frame callback (dropped when none is set); ZET_TRUE.
ZetBool ZetVideoCapturerDeliverFrame(ZetVideoCapturer *capturer, const ZetVideoFrame *frame);
// For back-ends: wraps a buffer of the configured mode in a frame and delivers it.
// A buffer shorter than the mode needs is dropped with a WARNING.
ZetBool ZetVideoCapturerProcessFrame(ZetVideoCapturer *capturer, const void *buffer, uint32_t length,
                                     int64_t captureTime, int64_t wallTime);

// "ZetVideoCapturer", registered by the video capturer manager's module.
ZetLogCategory ZetVideoCapturerLogCategory(void);
ZetBool ZetVideoCapturerModuleInitialize(void);
void ZetVideoCapturerModuleUninitialize(void);
