// Camera mode rules as constant tables: format preferences, the desktop rows
// by video preference and the room rows. A mode's frame rate is
// 1000000000 / interval (integer); a mode without an interval counts as 0 fps.
#include "app/AppCameraModes.h"

#include <strings.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "Os/ZetLog.h"
#include "Os/ZetNamedLogCategory.h"

namespace {

ZetNamedLogCategory gAppCameraModesCategory("App");

constexpr int64_t kAppCameraModesSecond = 1000000000;

// Ties a preference value to its display text. The table is also the list of known preferences:
// AppVideoPreferenceNormalize replaces a value that has no entry here, so a new preference needs a
// row here as well as in the rule tables.
struct PreferenceName {
    uint32_t value;
    const char *name;
};
constexpr PreferenceName kPreferenceNames[] = {
    {APP_VIDEO_PREFERENCE_BEST_QUALITY, "Best Quality"},
    {APP_VIDEO_PREFERENCE_BEST_FRAME_RATE, "Best Frame-rate"},
    {APP_VIDEO_PREFERENCE_BEST_RESOLUTION, "Best resolution"},
    {APP_VIDEO_PREFERENCE_LIMITED_BANDWIDTH, "Limited Bandwidth"},
    {APP_VIDEO_PREFERENCE_450P30, "450p30"},
    {APP_VIDEO_PREFERENCE_720P15, "720p15"},
    {APP_VIDEO_PREFERENCE_720P30, "720p30"},
    {APP_VIDEO_PREFERENCE_1080P30, "1080p30"},
    {APP_VIDEO_PREFERENCE_360P30, "360p30"},
    {APP_VIDEO_PREFERENCE_SVGA, "SVGA"},
    {APP_VIDEO_PREFERENCE_VGA, "VGA"},
    {APP_VIDEO_PREFERENCE_SUBHD, "SubHD"},
    {APP_VIDEO_PREFERENCE_HD, "HD"},
    {APP_VIDEO_PREFERENCE_HD1080, "HD1080"},
};

// A higher rank wins when Prepare finds the same size and interval in several formats; I420 at 3
// beats YUY2 at 2.
struct FormatPreference {
    const char *code;
    int rank;
};
// Every format not listed ranks 0 and is never offered.
constexpr FormatPreference kFormats[] = {
    {"I420", 3}, {"YUY2", 2}, {"NV12", 2}, {"NV21", 2}, {"YU12", 2}, {"yuv2", 2}, {"HDYC", 2},
    {"YUYV", 2}, {"UYVY", 2}, {"yuvs", 2}, {"yuvu", 2}, {"420v", 2}, {"2vuy", 2}, {"raw ", 1},
    {"BYR1", 1}, {"BYR2", 1}, {"RGBA", 1}, {"BGRA", 1}, {"ARGB", 1}, {"24BG", 1}, {"420f", 1},
};

// Each code string is turned into a format and compared by value, so codes differing only in
// letter case, such as YUY2 and yuv2, need their own entries.
int FormatRank(const ZetMediaFormat &format) {
    for (const FormatPreference &f : kFormats) {
        ZetMediaFormat code;
        ZetMediaFormatConstructFromString(&code, f.code);
        if (code.value == format.value)
            return f.rank;
    }
    return 0;
}

// The division truncates, so tests for an exact rate depend on the interval: 16666666 gives 60 but
// 16666667 gives 59.
uint32_t FrameRate(const ZetVideoCapturerCapability &mode) {
    return mode.frameInterval > 0 ? (uint32_t)(kAppCameraModesSecond / mode.frameInterval) : 0;
}

// The rate must not be zero, as it is the divisor. The truncated interval still reads back as the
// same rate for the values used here: 15 becomes 66666666, which FrameRate turns into 15 again.
void SetFrameRate(ZetVideoCapturerCapability &mode, uint32_t rate) {
    mode.frameInterval = kAppCameraModesSecond / rate;
}

// Desktop rows: widest accepted width, the 720p15 cap of 15 fps above 640 wide,
// and whether a capture card's 60 fps modes are refused.
struct DesktopRule {
    uint32_t preference;
    uint32_t maxWidth;
    bool cap15;
    bool refuseCard60;
};
constexpr DesktopRule kDesktopRules[] = {
    {APP_VIDEO_PREFERENCE_LIMITED_BANDWIDTH, 352, false, false},
    {APP_VIDEO_PREFERENCE_450P30, 800, false, false},
    {APP_VIDEO_PREFERENCE_720P15, 1280, true, false},
    {APP_VIDEO_PREFERENCE_720P30, 1280, false, true},
    {APP_VIDEO_PREFERENCE_1080P30, 1920, false, true},
    {APP_VIDEO_PREFERENCE_360P30, 640, false, false},
};
// Width limits for preferences without a row in kDesktopRules. A matching row replaces the whole
// default rule, so the webcam limit has no effect there.
constexpr uint32_t kDesktopDefaultWidth = 960;
constexpr uint32_t kDesktopWebcamWidth = 640;

// Room rows: accepted widths (and height when non-zero), the lowest rate
// accepted, then the rate used: fixed when non-zero, else min(rate, 60, cap).
struct RoomRule {
    uint32_t preference;
    uint32_t minWidth, maxWidth, height;
    uint32_t minRate;
    // With a cap of 30, a 60 fps mode is used at 30 and a 25 fps mode stays at 25. A non-zero
    // fixed rate bypasses the cap.
    uint32_t cap;
    uint32_t fixed;
};
constexpr RoomRule kRoomRules[] = {
    {APP_VIDEO_PREFERENCE_VGA, 640, 640, 0, 0, 30, 0},
    {APP_VIDEO_PREFERENCE_SUBHD, 960, 1279, 0, 0, 30, 0},
    {APP_VIDEO_PREFERENCE_HD, 1280, 1280, 720, 15, 60, 0},
    {APP_VIDEO_PREFERENCE_HD1080, 1920, 1920, 1080, 15, 60, 15},
};
// Applies to preferences without a row above: modes exactly 800 wide, of any height, at no more
// than 30 fps.
constexpr RoomRule kRoomDefaultRule = {0, 800, 800, 0, 0, 30, 0};

using Modes = std::vector<ZetVideoCapturerCapability>;

// The caller supplies the buffer, sized for a four-character code and its terminator, and must
// keep it alive while the text is in use.
const char *FormatText(const ZetVideoCapturerCapability &mode, char out[5]) {
    return ZetMediaFormatGetString(&mode.format, out);
}

// Usable formats only, ordered by size, then lower rate first, best format
// first; one mode per size and rate.
Modes Prepare(const ZetVector_ZetVideoCapturerCapability *modes) {
    Modes result;
    for (const ZetVideoCapturerCapability *m = modes->begin; m != modes->end; ++m)
        if (FormatRank(m->format) > 0)
            result.push_back(*m);
    // The order matters twice: the duplicate removal below needs equal modes side by side with the
    // best format first, and Desktop takes the smallest width from the front. Modes of equal rank
    // keep the order in which they came in.
    std::stable_sort(result.begin(), result.end(), [](const auto &a, const auto &b) {
        if (a.width != b.width)
            return a.width < b.width;
        if (a.height != b.height)
            return a.height < b.height;
        // A longer interval is a lower rate, hence the reversed comparison. An interval of 0
        // therefore sorts after the positive ones of its size, although it counts as 0 fps.
        if (a.frameInterval != b.frameInterval)
            return a.frameInterval > b.frameInterval;
        return FormatRank(a.format) > FormatRank(b.format);
    });
    // Keeps the first of each equal run, which is the best-ranked format. Intervals are compared
    // exactly, so 33333333 and 33333330 both stay even though both read as 30 fps.
    result.erase(std::unique(result.begin(), result.end(),
                             [](const auto &a, const auto &b) {
                                 return a.width == b.width && a.height == b.height &&
                                        a.frameInterval == b.frameInterval;
                             }),
                 result.end());
    return result;
}

// Picks modes for room systems. Known capture devices, matched by full name regardless of case,
// return early with their own selection; other cameras go through kRoomRules and then the width
// fallbacks.
Modes Room(const char *name, const Modes &modes, uint32_t preference) {
    Modes out;
    char code[5];
    const bool hd1080 = preference == APP_VIDEO_PREFERENCE_HD1080;
    if (strcasecmp(name, "Decklink Video Capture") == 0 || strcasecmp(name, "Norvu Capture Source") == 0) {
        const bool decklink = strcasecmp(name, "Decklink Video Capture") == 0;
        for (const auto &m : modes) {
            const uint32_t rate = FrameRate(m);
            // HD1080 takes 1920x1080 at exactly 30 fps on Decklink and 60 on the other device; any
            // other preference takes 1280x720 at 60. Without a match the result stays empty,
            // because this branch returns before the fallbacks.
            const bool take = hd1080 ? (m.width == 1920 && m.height == 1080 && rate == (decklink ? 30u : 60u))
                                     : (m.width == 1280 && m.height == 720 && rate == 60);
            if (!take)
                continue;
            ZET_LOG_INFO(gAppCameraModesCategory.Get(),
                         decklink ? "Found Black Magic or equivalent capture device, configuring it to %s "
                                    "%u(w)x%u(h)x%u(fps)."
                                  : "Found Norvu Capture or equivalent capture device, configuring it to %s "
                                    "%u(w)x%u(h)x%u(fps).",
                         FormatText(m, code), m.width, m.height, rate);
            out.push_back(m);
        }
        return out;
    }
    // The modes the device reported and the user's preference are both ignored here: the result is
    // one constructed YUY2 mode of 1280x720 with an interval of 16666666, which is 60 fps.
    if (strcasecmp(name, "AJA Capture Filter") == 0) {
        ZetVideoCapturerCapability mode{};
        ZetMediaFormatConstructFromString(&mode.format, "YUY2");
        mode.width = 1280;
        mode.height = 720;
        SetFrameRate(mode, 60);
        out.push_back(mode);
        return out;
    }
    ZET_LOG_INFO(gAppCameraModesCategory.Get(), "User selected video mode: %s", AppVideoPreferenceGetName(preference));
    const RoomRule *rule = &kRoomDefaultRule;
    for (const RoomRule &r : kRoomRules)
        if (r.preference == preference)
            rule = &r;
    // Works on a copy, so a lowered rate does not alter the prepared modes that the fallbacks read
    // later.
    for (auto m : modes) {
        const uint32_t rate = FrameRate(m);
        const bool accepted = m.width >= rule->minWidth && m.width <= rule->maxWidth &&
                              (rule->height == 0 || m.height == rule->height) && rate >= rule->minRate;
        if (!accepted) {
            ZET_LOG_INFO(gAppCameraModesCategory.Get(), "Candidate configuration of %u(w)x%u(h) will be omitted",
                         m.width, m.height);
            continue;
        }
        // HD at 120 fps is used at 60. HD1080 is fixed at 15, and its minimum of 15 ensures this
        // can only lower a rate. A mode with 0 fps passes a row without a minimum and stays at 0,
        // so no interval is computed from it.
        const uint32_t used = rule->fixed != 0 ? rule->fixed : std::min({rate, 60u, rule->cap});
        if (used != rate) {
            ZET_LOG_INFO(gAppCameraModesCategory.Get(),
                         "Lowered frame-rate for candidate configuration of %u(w)x%u(h) from %d to %d", m.width,
                         m.height, (int)rate, (int)used);
            if (used > 0)
                SetFrameRate(m, used);
        }
        out.push_back(m);
    }
    // Adds modes by width alone: heights are not checked and rates stay as reported, without the
    // cap.
    const auto widths = [&](uint32_t low, uint32_t high) {
        for (const auto &m : modes)
            if (m.width >= low && m.width <= high)
                out.push_back(m);
    };
    // Only HD tries the 960 to 1279 range first. The 640 step serves every preference, but only
    // while nothing has been found, and the result may still be empty.
    if (out.empty() && preference == APP_VIDEO_PREFERENCE_HD)
        widths(960, 1279);
    if (out.empty())
        widths(640, 640);
    return out;
}

// Picks modes for desktop use and fills the settings, which happens before any return. Explicit
// size limits take precedence over the preference rules; otherwise the rule for the preference
// applies, with the smallest width as a last resort.
Modes Desktop(const char *name, const Modes &modes, const AppCameraModeOptions *options,
              AppCameraCapturerSettings *settings) {
    const uint32_t preference = options->preference;
    settings->desktop = ZET_TRUE;
    settings->minFrameRate = preference == APP_VIDEO_PREFERENCE_BEST_FRAME_RATE ? 30 : 0;
    // Depends on the numeric value of the preference constants, so renumbering them changes which
    // ones turn these two settings on.
    settings->cpuRateShaping = settings->downsampling = preference < 10 ? ZET_TRUE : ZET_FALSE;
    ZET_LOG_INFO(gAppCameraModesCategory.Get(), "User selected video mode: %s", AppVideoPreferenceGetName(preference));
    Modes out;
    // Both limits must be non-zero, otherwise neither counts. This path skips the width rules, the
    // 15 fps cap and the smallest-width fallback, so limits below every mode give an empty result.
    if (options->maxWidth != 0 && options->maxHeight != 0) {
        ZET_LOG_INFO(gAppCameraModesCategory.Get(), "Configured resolution limits %dx%d in registry",
                     (int)options->maxWidth, (int)options->maxHeight);
        for (const auto &m : modes) {
            if (m.width <= options->maxWidth && m.height <= options->maxHeight)
                out.push_back(m);
            else
                ZET_LOG_INFO(gAppCameraModesCategory.Get(),
                             "Found configuration of %u(w)x%u(h), will omit from candidate configurations.", m.width,
                             m.height);
        }
        return out;
    }
    const bool logitech = strstr(name, "Logitech") != nullptr;
    const bool webcam = logitech && (strstr(name, "9000") != nullptr || strstr(name, "905") != nullptr);
    // Decklink may appear anywhere in the name, while the other name must match completely; both
    // tests are case-sensitive, unlike those in Room.
    const bool captureCard = strstr(name, "Decklink Video Capture") != nullptr || strcmp(name, "Norvu Capture Source") == 0;
    DesktopRule rule{preference, webcam ? kDesktopWebcamWidth : kDesktopDefaultWidth, false, false};
    for (const DesktopRule &r : kDesktopRules)
        if (r.preference == preference)
            rule = r;
    char code[5];
    for (auto m : modes) {
        const uint32_t rate = FrameRate(m);
        const bool accepted = m.width <= rule.maxWidth && !(rule.refuseCard60 && captureCard && rate >= 60);
        if (!accepted) {
            ZET_LOG_INFO(gAppCameraModesCategory.Get(), "Camera configuration of %4u(w) x %4u(h) is omitted based on selected video mode",
                         m.width, m.height);
            continue;
        }
        // The cap includes a width of 640: under 720p15 a 640 wide mode at 30 fps goes to 15,
        // while a 352 wide one keeps 30.
        const uint32_t used = rule.cap15 && m.width >= 640 && rate > 15 ? 15 : rate;
        if (used != rate) {
            ZET_LOG_INFO(gAppCameraModesCategory.Get(),
                         "Frame-rate for camera configuration of %4u(w) x %4u(h) lowered from %d to %d based on "
                         "selected video mode",
                         m.width, m.height, (int)rate, (int)used);
            SetFrameRate(m, used);
        }
        ZET_LOG_INFO(gAppCameraModesCategory.Get(), "Camera configuration added %4u(w) x %4u(h) %u(FPS) %s", m.width,
                     m.height, FrameRate(m), FormatText(m, code));
        out.push_back(m);
    }
    // Reached when the rule rejected everything, so a camera with usable formats still gets a
    // mode. If 1280x720 at 30 fps is all it has and the limit is 960, that mode is offered at 15
    // fps.
    if (out.empty() && !modes.empty()) {
        const uint32_t smallest = modes.front().width; // sorted by width
        // All heights and rates of the smallest width are kept. From 640 wide upwards they are
        // limited to 15 fps whatever the preference; a 320 wide mode keeps its rate.
        for (auto m : modes) {
            if (m.width != smallest)
                continue;
            if (m.width >= 640 && FrameRate(m) > 15)
                SetFrameRate(m, 15);
            ZET_LOG_INFO(gAppCameraModesCategory.Get(), "Camera configuration added %4u(w) x %4u(h) %u(FPS) %s despite user preferences",
                         m.width, m.height, FrameRate(m), FormatText(m, code));
            out.push_back(m);
        }
    }
    return out;
}

} // namespace

const char *AppVideoPreferenceGetName(uint32_t preference) {
    for (const PreferenceName &p : kPreferenceNames)
        if (p.value == preference)
            return p.name;
    return "Unknown";
}

// Returns known values unchanged and maps the rest to best frame rate. AppCameraModesBuild does
// not call this; an unknown preference passed there gets the default rule of Room or Desktop.
uint32_t AppVideoPreferenceNormalize(uint32_t preference) {
    if (strcmp(AppVideoPreferenceGetName(preference), "Unknown") != 0)
        return preference;
    ZET_LOG_INFO(gAppCameraModesCategory.Get(), "Changing unknown user video preferece (%d) to %s", (int)preference,
                 AppVideoPreferenceGetName(APP_VIDEO_PREFERENCE_BEST_FRAME_RATE));
    return APP_VIDEO_PREFERENCE_BEST_FRAME_RATE;
}

// Resets the settings, prepares the mode list, and hands it to Room or Desktop. Room leaves the
// settings at their reset values. An empty selection still returns ZET_TRUE, so callers must check
// the output for modes.
ZetBool AppCameraModesBuild(const char *name, const ZetVector_ZetVideoCapturerCapability *modes,
                            const AppCameraModeOptions *options, ZetVector_ZetVideoCapturerCapability *out,
                            AppCameraCapturerSettings *settings) {
    *settings = AppCameraCapturerSettings{ZET_FALSE, 0, ZET_FALSE, ZET_FALSE};
    // The name comparisons and the log line need a real string, so a null name becomes an empty
    // one and matches no special device.
    const char *cameraName = name != nullptr ? name : "";
    ZET_LOG_INFO(gAppCameraModesCategory.Get(), "Camera Name: |%s|", cameraName);
    const Modes prepared = Prepare(modes);
    const Modes result = options->roomSystem ? Room(cameraName, prepared, options->preference)
                                             : Desktop(cameraName, prepared, options, settings);
    // The output vector is not cleared first. When a push fails, the modes pushed before it stay
    // there and the function returns ZET_FALSE.
    for (const auto &m : result)
        if (!ZetVector_ZetVideoCapturerCapabilityPushBack(out, &m))
            return ZET_FALSE;
    return ZET_TRUE;
}
