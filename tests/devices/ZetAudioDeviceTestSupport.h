// Shared set-up of the microphone and speaker tests: the synthetic back-end
// with hand-paced device threads, a counting allocator, captured log records
// and the test clock as the engine's monotonic time.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "audio/ZetAudioMediaFrame.h"
#include "devices/ZetAudioBackEnd.h"
#include "devices/ZetAudioCapturer.h"
#include "devices/ZetAudioFake.h"
#include "devices/ZetAudioPlaybackDevice.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"

// Brings the process into a known state before a device test and undoes it afterwards. SetUp first
// selects the back-end through the environment, then resets the back-end choice and turns on
// manual pacing, and only then initializes capture and playback, so both start under those
// settings. TearDown uninitializes the two in reverse order before it takes the pacing back. Tests
// feed samples in through TestAudioFrame, which owns one media frame for the length of a scope.
class AudioDeviceFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("NORVU_AUDIO_FRAMEWORK", "Fake", 1);
        unsetenv("NORVU_FAKE_MICROPHONE_WAV");
        unsetenv("NORVU_FAKE_SPEAKER_WAV");
        ZetAudioBackEndReset();
        ZetAudioFakeSetManualPacing(ZET_TRUE);
        // A fatal failure here leaves SetUp and skips the test body, yet GoogleTest still runs
        // TearDown.
        ASSERT_TRUE(ZetAudioCapturerInitialize());
        ASSERT_TRUE(ZetAudioPlaybackDeviceInitialize());
        clock.driveMonotonicTime();
    }
    void TearDown() override {
        ZetAudioPlaybackDeviceUninitialize();
        ZetAudioCapturerUninitialize();
        ZetAudioFakeSetManualPacing(ZET_FALSE);
        // SetUp does not touch this flag; clearing it here keeps a test that turned it on from
        // affecting the next one.
        ZetAudioFakeSetStandsForHardware(ZET_FALSE);
        ZetAudioBackEndReset();
    }

    ZetLogCapture log;
    ZetTestAllocator allocator;
    ZetTestClock clock;
};

// A "*PCM" media frame over its own samples, destructed with the holder.
class TestAudioFrame {
  public:
    TestAudioFrame(ZetAllocator *allocator, const std::vector<int16_t> &samples, uint32_t rate, uint32_t channels,
                   uint64_t timestamp) {
        ZetPcmFrame pcm;
        ZetPcmFrameConstruct(&pcm, 16, rate, channels, allocator);
        // The count covers all channels together: 640 samples at 32000 Hz mono make 20 ms.
        ZetPcmFrameSetSamples(&pcm, (uint32_t)samples.size(), samples.data());
        // Remembers whether construction succeeded, because the destructor may destruct only a
        // frame that was made.
        made_ = ZetMediaFrameConstructAudio(&frame_, &pcm, timestamp, 0, allocator) != nullptr;
        ZetPcmFrameDestruct(&pcm);
    }
    ~TestAudioFrame() {
        if (made_)
            ZetMediaFrameDestruct(&frame_);
    }
    // A copy would make two holders destruct the same media frame.
    TestAudioFrame(const TestAudioFrame &) = delete;
    TestAudioFrame &operator=(const TestAudioFrame &) = delete;

    ZetMediaFrame *get() { return &frame_; }
    std::vector<int16_t> samples() const {
        ZetPcmFrame *pcm = ZetMediaFrameGetPcmFrame(&frame_);
        const int16_t *data = ZetPcmFrameGetSamples(pcm);
        return std::vector<int16_t>(data, data + ZetPcmFrameGetNumSamples(pcm));
    }

  private:
    ZetMediaFrame frame_{};
    bool made_ = false;
};
