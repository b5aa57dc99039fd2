// The camera back-ends behind ZetVideoCapturer and its manager (internal).
// One back-end serves the process, chosen at its first use by
// NORVU_VIDEO_FRAMEWORK: "Fake" picks the synthetic cameras, anything else V4L2.
#pragma once

#include "devices/ZetVideoCapturer.h"
#include "devices/ZetVideoCapturerManager.h"

typedef struct ZetVideoCapturerBackend {
    const char *name;
    // Appends the camera's capabilities (name and id set); ZET_FALSE when it cannot be opened.
    ZetBool (*construct)(ZetVideoCapturer *capturer, void *argument);
    // Called with stateLock held and the configuration set; sets platformState.
    ZetBool (*start)(ZetVideoCapturer *capturer);
    // Ends delivery and frees platformState; without one, nothing to do.
    ZetBool (*stop)(ZetVideoCapturer *capturer);
    ZetBool (*destruct)(ZetVideoCapturer *capturer);
    // The present cameras; ZET_FALSE when they cannot be listed.
    ZetBool (*getDeviceList)(ZetVector_ZetVideoCapturerDeviceInfo *devices);
    // A descriptor the detector polls for camera arrivals and removals; -1 when none can be made.
    int (*openWatch)(void);
    // Reads what is pending on the descriptor; ZET_TRUE when a camera came or went.
    ZetBool (*drainWatch)(int fd);
    void (*closeWatch)(int fd);
} ZetVideoCapturerBackend;

const ZetVideoCapturerBackend *ZetVideoCapturerGetBackend(void);
// The next use chooses again (tests switching NORVU_VIDEO_FRAMEWORK while no
// camera or manager is alive).
void ZetVideoCapturerBackendReset(void);
const ZetVideoCapturerBackend *ZetVideoCapturerV4l2Backend(void);
const ZetVideoCapturerBackend *ZetVideoCapturerFakeBackend(void);

// The platform functions of the generic capturer, on the process's back-end.
ZetVideoCapturer *ZetVideoCapturerConstruct_(ZetVideoCapturer *capturer, void *argument);
ZetBool ZetVideoCapturerStart_(ZetVideoCapturer *capturer);
ZetBool ZetVideoCapturerStop_(ZetVideoCapturer *capturer);
ZetBool ZetVideoCapturerDestruct_(ZetVideoCapturer *capturer);
