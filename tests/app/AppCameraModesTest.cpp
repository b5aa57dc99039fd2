// The candidate camera modes: every expected row below was worked by hand
// from the desktop and room rules, not produced by the code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/AppCameraModes.h"
#include "support/ZetTestAllocator.h"

namespace {

// Rates are held as whole frames per second so that rows can be written by hand. The defaulted
// equality compares all four fields, and comparing two vectors of these also compares their order.
struct CameraMode {
    std::string format;
    uint32_t width, height, fps;
    bool operator==(const CameraMode &o) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// CameraMode. A failed comparison then shows modes as "I420 640x480@30" instead of raw bytes.
void PrintTo(const CameraMode &m, std::ostream *os) { *os << m.format << " " << m.width << "x" << m.height << "@" << m.fps; }

struct CameraModeCase {
    const char *label;
    const char *camera;
    std::vector<CameraMode> modes;
    // Rows with room set use 50 to 54, and the desktop rows use numbers up to 21.
    uint32_t preference;
    bool room;
    // The limits count only as a pair: 640 with 480 cuts the three modes down to one, while 640
    // with 0 leaves all three.
    uint32_t maxWidth, maxHeight;
    std::vector<CameraMode> expected;
};

const std::vector<CameraMode> kThreeModes = {{"I420", 640, 480, 30}, {"I420", 1280, 720, 30}, {"I420", 1920, 1080, 30}};
// The list is out of size order and offers 1280x720 at both 60 and 10 fps, so the room HD row also
// proves that the 10 fps entry is left out.
const std::vector<CameraMode> kRoomCameraModes = {{"I420", 640, 480, 30},  {"I420", 800, 600, 30},   {"I420", 960, 540, 30},
                                       {"I420", 1280, 720, 60}, {"I420", 1920, 1080, 30}, {"I420", 1280, 720, 10}};
// Both sizes come at 30 and 60 fps, so the expected row shows which rate was picked: 1280x720 at
// 30 for preference 12, 1920x1080 at 30 for 54, and 1280x720 at 60 for 51.
const std::vector<CameraMode> kCardModes = {{"YUY2", 1280, 720, 60}, {"YUY2", 1920, 1080, 30}, {"YUY2", 1920, 1080, 60},
                                 {"YUY2", 1280, 720, 30}};

// Values follow the field order of CameraModeCase, with expected last. For example, preference 11
// on kThreeModes drops 1920x1080 and lowers the other two from 30 to 15 fps, yet a lone 320x240
// mode stays at 30. The AJA row expects YUY2 1280x720 at 60 although the input offers only I420 at
// 30, so a result need not be one of the modes offered.
const CameraModeCase kCameraModeCases[] = {
    {"best quality keeps up to 960 wide", "Camera", kThreeModes, 0, false, 0, 0, {{"I420", 640, 480, 30}}},
    {"1080p30 keeps all", "Camera", kThreeModes, 20, false, 0, 0, kThreeModes},
    {"720p15 lowers 640 and up to 15 fps",
     "Camera",
     kThreeModes,
     11,
     false,
     0,
     0,
     {{"I420", 640, 480, 15}, {"I420", 1280, 720, 15}}},
    {"720p15 keeps the rate below 640 wide",
     "Camera",
     {{"I420", 320, 240, 30}},
     11,
     false,
     0,
     0,
     {{"I420", 320, 240, 30}}},
    {"limited bandwidth keeps up to 352 wide",
     "Camera",
     {{"I420", 352, 288, 30}, {"I420", 640, 480, 30}},
     3,
     false,
     0,
     0,
     {{"I420", 352, 288, 30}}},
    {"a 9000 webcam keeps up to 640",
     "Logitech QuickCam Pro 9000",
     {{"I420", 640, 480, 30}, {"I420", 800, 600, 30}, {"I420", 960, 720, 30}},
     0,
     false,
     0,
     0,
     {{"I420", 640, 480, 30}}},
    {"another camera keeps up to 960",
     "QuickCam Pro 9000",
     {{"I420", 640, 480, 30}, {"I420", 800, 600, 30}, {"I420", 960, 720, 30}},
     0,
     false,
     0,
     0,
     {{"I420", 640, 480, 30}, {"I420", 800, 600, 30}, {"I420", 960, 720, 30}}},
    {"360p30 with only 800x600 adds it despite preferences at 15 fps",
     "Camera",
     {{"I420", 800, 600, 30}},
     21,
     false,
     0,
     0,
     {{"I420", 800, 600, 15}}},
    {"limits win over 1080p30 and keep rates", "Camera", kThreeModes, 20, false, 640, 480, {{"I420", 640, 480, 30}}},
    {"limits win over 720p15 and keep rates", "Camera", kThreeModes, 11, false, 640, 480, {{"I420", 640, 480, 30}}},
    {"one limit alone does nothing", "Camera", kThreeModes, 20, false, 640, 0, kThreeModes},
    {"NV12 and I420 of one size keep I420",
     "Camera",
     {{"NV12", 640, 480, 30}, {"I420", 640, 480, 30}},
     0,
     false,
     0,
     0,
     {{"I420", 640, 480, 30}}},
    {"unknown formats are dropped and modes sorted",
     "Camera",
     {{"MJPG", 320, 240, 30}, {"YUY2", 640, 480, 30}, {"RGBA", 320, 240, 15}},
     0,
     false,
     0,
     0,
     {{"RGBA", 320, 240, 15}, {"YUY2", 640, 480, 30}}},
    {"720p30 refuses a capture card's 60 fps",
     "Decklink Video Capture",
     kCardModes,
     12,
     false,
     0,
     0,
     {{"YUY2", 1280, 720, 30}}},
    {"room VGA", "Room Camera", kRoomCameraModes, 51, true, 0, 0, {{"I420", 640, 480, 30}}},
    {"room SubHD", "Room Camera", kRoomCameraModes, 52, true, 0, 0, {{"I420", 960, 540, 30}}},
    {"room HD", "Room Camera", kRoomCameraModes, 53, true, 0, 0, {{"I420", 1280, 720, 60}}},
    {"room HD1080 at 15", "Room Camera", kRoomCameraModes, 54, true, 0, 0, {{"I420", 1920, 1080, 15}}},
    {"room SVGA", "Room Camera", kRoomCameraModes, 50, true, 0, 0, {{"I420", 800, 600, 30}}},
    {"room HD falls back to SubHD widths",
     "Room Camera",
     {{"I420", 640, 480, 30}, {"I420", 960, 540, 25}},
     53,
     true,
     0,
     0,
     {{"I420", 960, 540, 25}}},
    {"room capture card with HD1080", "DECKLINK video capture", kCardModes, 54, true, 0, 0, {{"YUY2", 1920, 1080, 30}}},
    {"room capture card otherwise", "Decklink Video Capture", kCardModes, 51, true, 0, 0, {{"YUY2", 1280, 720, 60}}},
    {"room AJA card", "AJA Capture Filter", kThreeModes, 51, true, 0, 0, {{"YUY2", 1280, 720, 60}}},
};

// Inverts the division made in BuildModes. Both divisions truncate, and the rates in the tables
// survive: 30 fps becomes 33333333, and 1000000000 / 33333333 is 30 again. An interval of zero or
// less gives 0, which also avoids dividing by zero.
uint32_t ModeFps(int64_t interval) { return interval > 0 ? (uint32_t)(1000000000 / interval) : 0; }

// Turns a row into the library's vectors, runs the mode builder and converts its output back in
// the same order, so the tests can compare plain values. The settings the builder fills go to the
// caller through the pointer.
std::vector<CameraMode> BuildModes(const CameraModeCase &c, AppCameraCapturerSettings *settings) {
    // Both vectors are built on this allocator, so it has to outlive them; they are destructed by
    // hand before it leaves scope.
    ZetTestAllocator allocator;
    ZetVector_ZetVideoCapturerCapability in, out;
    ZetVector_ZetVideoCapturerCapabilityConstructDefault(&in, allocator);
    ZetVector_ZetVideoCapturerCapabilityConstructDefault(&out, allocator);
    for (const CameraMode &m : c.modes) {
        // The empty braces zero any field that the lines below don't set.
        ZetVideoCapturerCapability mode{};
        ZetMediaFormatConstructFromString(&mode.format, m.format.c_str());
        mode.width = m.width;
        mode.height = m.height;
        // Integer division, so a row must never give a rate of 0.
        mode.frameInterval = 1000000000 / m.fps;
        ZetVector_ZetVideoCapturerCapabilityPushBack(&in, &mode);
    }
    const AppCameraModeOptions options{c.preference, c.room ? ZET_TRUE : ZET_FALSE, c.maxWidth, c.maxHeight};
    // An ASSERT macro would not compile here, because it returns without a value. EXPECT also lets
    // the two destruct calls below run after a failure.
    EXPECT_TRUE(AppCameraModesBuild(c.camera, &in, &options, &out, settings));
    std::vector<CameraMode> result;
    for (const ZetVideoCapturerCapability *m = out.begin; m != out.end; ++m) {
        // Room for a four-character code and its terminator. The text is copied into a std::string
        // before the buffer goes out of scope at the end of each pass.
        char code[5];
        result.push_back({ZetMediaFormatGetString(&m->format, code), m->width, m->height, ModeFps(m->frameInterval)});
    }
    // Only now can the vectors go, since the loop above reads the elements in place.
    ZetVector_ZetVideoCapturerCapabilityDestruct(&out);
    ZetVector_ZetVideoCapturerCapabilityDestruct(&in);
    return result;
}

TEST(CameraModes, FollowTheRulesOfEachPreference) {
    for (const CameraModeCase &c : kCameraModeCases) {
        // Adds the row's label to a failure message, as all rows share one EXPECT line.
        SCOPED_TRACE(c.label);
        // Needed for the call but not compared here; the next test checks its contents.
        AppCameraCapturerSettings settings;
        EXPECT_EQ(BuildModes(c, &settings), c.expected);
    }
}

TEST(CameraModes, CapturerSettingsFollowThePreference) {
    struct SettingsRow {
        uint32_t preference;
        bool room;
        AppCameraCapturerSettings expected;
    };
    // Preferences 1 and 0 differ only in the minimum frame rate, 30 against 0. Preference 53 is
    // the one room row and the only one that expects desktop to be false.
    const SettingsRow rows[] = {
        {1, false, {ZET_TRUE, 30, ZET_TRUE, ZET_TRUE}},
        {0, false, {ZET_TRUE, 0, ZET_TRUE, ZET_TRUE}},
        {12, false, {ZET_TRUE, 0, ZET_FALSE, ZET_FALSE}},
        {53, true, {ZET_FALSE, 0, ZET_FALSE, ZET_FALSE}},
    };
    for (const SettingsRow &r : rows) {
        SCOPED_TRACE(r.preference);
        // The expected modes stay empty because the returned list is ignored; only the settings
        // matter here.
        const CameraModeCase c{"", "Camera", kThreeModes, r.preference, r.room, 0, 0, {}};
        AppCameraCapturerSettings s;
        BuildModes(c, &s);
        // Comparing field by field makes a failure name the field that differs.
        EXPECT_EQ(s.desktop, r.expected.desktop);
        EXPECT_EQ(s.minFrameRate, r.expected.minFrameRate);
        EXPECT_EQ(s.cpuRateShaping, r.expected.cpuRateShaping);
        EXPECT_EQ(s.downsampling, r.expected.downsampling);
    }
}

TEST(CameraModes, UnknownStoredPreferencesActAsBestFrameRate) {
    // Each pair is the stored number and the one used in its place. 7, 4 and 55 turn into 1, where
    // 55 lies just past the highest room preference used above; 0, 21 and 54 come back unchanged.
    const std::pair<uint32_t, uint32_t> rows[] = {{7, 1}, {4, 1}, {55, 1}, {0, 0}, {21, 21}, {54, 54}};
    for (const auto &[stored, used] : rows)
        EXPECT_EQ(AppVideoPreferenceNormalize(stored), used) << stored;
    // The name is asked for the raw number, so 7 gives "Unknown" even though it normalizes to 1.
    EXPECT_STREQ(AppVideoPreferenceGetName(7), "Unknown");
    EXPECT_STREQ(AppVideoPreferenceGetName(11), "720p15");
}

} // namespace
