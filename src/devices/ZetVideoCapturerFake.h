// The synthetic cameras: "Test Pattern" (moving colour stripes with the frame
// number, 320x240, 640x480 and 1280x720 at 15 and 30 fps in "I420" and
// "YUY2") and one camera per Y4M file named in NORVU_FAKE_CAMERA_FILES
// (paths separated by ':'), looping. Each started camera delivers on a thread
// of its own. The functions below are the seam tests use to change the list
// and raise the arrival/removal notice the manager's detector waits for.
#pragma once

#include "devices/ZetVideoCapturer.h"

#define ZET_FAKE_CAMERA_PATTERN_NAME "Test Pattern"
#define ZET_FAKE_CAMERA_PATTERN_ID "fake:test-pattern"

// Fills an "I420" (or "YUY2") test-pattern frame of the given size.
void ZetFakeCameraDrawPattern(const ZetMediaFormat *format, uint32_t width, uint32_t height, uint64_t frameNumber,
                              uint8_t *out);

// A camera with the given modes, listed from the next refresh on; it delivers
// nothing by itself (tests hand frames to ZetVideoCapturerProcessFrame).
ZetBool ZetFakeCameraAdd(const char *name, const char *id, const char *description,
                         const ZetVideoCapturerCapability *capabilities, ZetSizeT count);
// Removes the camera with this id (also the pattern and file cameras).
ZetBool ZetFakeCameraRemove(const char *id);
// Back to the pattern camera and the cameras of NORVU_FAKE_CAMERA_FILES.
void ZetFakeCameraReset(void);
// Raises the notice of a camera arriving or leaving.
void ZetFakeCameraNotify(void);
// Paced (the default) delivery keeps each mode's interval; unpaced delivers at once.
void ZetFakeCameraSetPaced(ZetBool paced);
