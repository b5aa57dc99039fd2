// The camera modes the capturer may choose from: the camera's own modes with
// unusable formats dropped, one mode per size and rate in the best format,
// then cut by the user's video preference (desktop) or by the room system's
// rules for capture cards and room cameras. Pure: no device, no capturer;
// the caller applies the capturer settings it returns. Any thread.
#pragma once

#include <stdint.h>

#include "Os/ZetTypes.h"
#include "devices/ZetVideoCapturer.h"

// "Video Preferences" values.
enum : uint32_t {
    APP_VIDEO_PREFERENCE_BEST_QUALITY = 0,
    APP_VIDEO_PREFERENCE_BEST_FRAME_RATE = 1,
    APP_VIDEO_PREFERENCE_BEST_RESOLUTION = 2,
    APP_VIDEO_PREFERENCE_LIMITED_BANDWIDTH = 3,
    APP_VIDEO_PREFERENCE_450P30 = 10,
    APP_VIDEO_PREFERENCE_720P15 = 11,
    APP_VIDEO_PREFERENCE_720P30 = 12,
    APP_VIDEO_PREFERENCE_1080P30 = 20,
    APP_VIDEO_PREFERENCE_360P30 = 21,
    APP_VIDEO_PREFERENCE_SVGA = 50,
    APP_VIDEO_PREFERENCE_VGA = 51,
    APP_VIDEO_PREFERENCE_SUBHD = 52,
    APP_VIDEO_PREFERENCE_HD = 53,
    APP_VIDEO_PREFERENCE_HD1080 = 54,
};

// The logged name of a preference; "Unknown" for a value not listed.
const char *AppVideoPreferenceGetName(uint32_t preference);
// A listed value as it is; any other becomes "Best Frame-rate" (logged).
uint32_t AppVideoPreferenceNormalize(uint32_t preference);

typedef struct AppCameraModeOptions {
    uint32_t preference; // normalised
    ZetBool roomSystem;
    uint32_t maxWidth; // "MaxCaptureWidth"/"MaxCaptureHeight"; both non-zero: they alone decide
    uint32_t maxHeight;
} AppCameraModeOptions;

// What the rules set on the capturer beside the modes.
typedef struct AppCameraCapturerSettings {
    ZetBool desktop;        // minFrameRate and downsampling apply only then
    uint32_t minFrameRate;
    ZetBool cpuRateShaping;
    ZetBool downsampling;
} AppCameraCapturerSettings;

// Appends the candidate modes of a camera named `name` with the modes `modes`
// to `out` (constructed by the caller). False only when out of memory.
ZetBool AppCameraModesBuild(const char *name, const ZetVector_ZetVideoCapturerCapability *modes,
                            const AppCameraModeOptions *options, ZetVector_ZetVideoCapturerCapability *out,
                            AppCameraCapturerSettings *settings);
