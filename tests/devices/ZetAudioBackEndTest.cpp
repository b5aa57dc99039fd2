// The audio back-end choice: the variable's texts, the log line of the first
// choice, and the back-ends not built yet refusing to start their devices.
#include <gtest/gtest.h>

#include <cstdlib>

#include "devices/ZetAudioBackEnd.h"
#include "devices/ZetAudioCapturer.h"
#include "devices/ZetAudioFake.h"
#include "devices/ZetAudioPlaybackDevice.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

namespace {

// Tests the choice as a pure function of the variable's text and of whether ALSA is usable,
// without touching the environment or the kept choice.
TEST(AudioBackEndChoice, VariableTextsPickTheBackEnd) {
    struct Case {
        const char *value;
        ZetBool alsaUsable;
        ZetAudioBackEnd expected;
    };
    // "DirectSound" is matched in any case, "Fake" only as written: "fake" falls through like an
    // unknown text. Whatever is not matched, null included, gives ALSA if it is usable and the
    // hardware devices if not. The two named choices win over usability, as the "Fake" row with
    // ZET_FALSE shows.
    const Case cases[] = {
        {"Fake", ZET_TRUE, ZET_AUDIO_BACK_END_FAKE},
        {"Fake", ZET_FALSE, ZET_AUDIO_BACK_END_FAKE},
        {"DirectSound", ZET_TRUE, ZET_AUDIO_BACK_END_HARDWARE},
        {"directsound", ZET_TRUE, ZET_AUDIO_BACK_END_HARDWARE},
        {"DIRECTSOUND", ZET_TRUE, ZET_AUDIO_BACK_END_HARDWARE},
        {"CoreAudio", ZET_TRUE, ZET_AUDIO_BACK_END_ALSA},
        {"fake", ZET_TRUE, ZET_AUDIO_BACK_END_ALSA},
        {"", ZET_TRUE, ZET_AUDIO_BACK_END_ALSA},
        {nullptr, ZET_TRUE, ZET_AUDIO_BACK_END_ALSA},
        {"CoreAudio", ZET_FALSE, ZET_AUDIO_BACK_END_HARDWARE},
        {nullptr, ZET_FALSE, ZET_AUDIO_BACK_END_HARDWARE},
    };
    for (const Case &c : cases) {
        // The trace needs a readable text, so the null row is given a name instead of passing a
        // null pointer to the message stream.
        SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
        EXPECT_EQ(ZetAudioBackEndFromText(c.value, c.alsaUsable), c.expected);
    }
}

// For tests that go through the environment and the modules. Each test sets the variable and
// resets the choice itself; TearDown does both again, so that no choice leaks into the next test.
class AudioBackEndModules : public ::testing::Test {
  protected:
    void TearDown() override {
        unsetenv("NORVU_AUDIO_FRAMEWORK");
        ZetAudioBackEndReset();
    }
    ZetLogCapture log;
    ZetTestAllocator allocator;
};

TEST_F(AudioBackEndModules, FirstChoiceIsLoggedOnceAndKept) {
    setenv("NORVU_AUDIO_FRAMEWORK", "Fake", 1);
    ZetAudioBackEndReset();
    ASSERT_TRUE(ZetAudioCapturerInitialize());
    ASSERT_TRUE(ZetAudioPlaybackDeviceInitialize());
    // Changes the variable while a choice is in force. The following line still expects Fake, so
    // the text is not read again before the next reset.
    setenv("NORVU_AUDIO_FRAMEWORK", "DirectSound", 1);
    EXPECT_EQ(ZetAudioBackEndGet(), ZET_AUDIO_BACK_END_FAKE);
    EXPECT_TRUE(ZetCoreAudioIsSupported());
    // Two modules were initialized and the back-end was asked for again, yet the line was written
    // only once.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "ZetAudioCapturer using Fake audio"), 1u);
    ZetAudioPlaybackDeviceUninitialize();
    ZetAudioCapturerUninitialize();
}

// The hardware back-end is chosen for "directsound"; devices that are not there refuse to start.
TEST_F(AudioBackEndModules, HardwareDevicesRefuseToStartForNow) {
    setenv("NORVU_AUDIO_FRAMEWORK", "directsound", 1);
    // Without the reset a choice made earlier in the process would stay in force and the variable
    // would not be read.
    ZetAudioBackEndReset();
    ASSERT_TRUE(ZetAudioCapturerInitialize());
    ASSERT_TRUE(ZetAudioPlaybackDeviceInitialize());
    // Core Audio support is reported for the Fake choice in the test above, but not for the
    // hardware devices.
    EXPECT_FALSE(ZetCoreAudioIsSupported());
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "ZetAudioCapturer using ALSA hardware devices"), 1u);
    ZetAudioCapturer capturer;
    ASSERT_NE(ZetAudioCapturerConstruct(&capturer, "Mic", "hw:0", "Maker", nullptr, ZET_FALSE, ZET_FALSE, allocator),
              nullptr);
    // Construction does not need the device to exist, so the refusal shows up only in the start,
    // as a false result and one error line.
    EXPECT_FALSE(ZetAudioCapturerStart(&capturer, nullptr, 32000, 1, 16, 40, nullptr));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Failed to start audio capturer"), 1u);
    ZetAudioCapturer target;
    ASSERT_NE(ZetAudioCapturerConstruct(&target, "Mic 2", "hw:1", "Maker", nullptr, ZET_FALSE, ZET_FALSE, allocator),
              nullptr);
    ZetAudioPlaybackDevice device;
    ASSERT_NE(ZetAudioPlaybackDeviceConstruct(&device, "Speaker", "hw:0", "Maker", nullptr, ZET_FALSE, allocator),
              nullptr);
    // The same for the playback side, which has an error text of its own.
    EXPECT_FALSE(ZetAudioPlaybackDeviceStart(&device, 32000, 1, 16, nullptr));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Failed to start audio playback device"), 1u);
    // Devices are destructed before their modules go down, in the reverse order of their
    // construction.
    ZetAudioPlaybackDeviceDestruct(&device);
    ZetAudioCapturerDestruct(&target);
    ZetAudioCapturerDestruct(&capturer);
    ZetAudioPlaybackDeviceUninitialize();
    ZetAudioCapturerUninitialize();
}

} // namespace
