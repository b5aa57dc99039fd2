// The device threads against the application's threads: mute, volume and
// stream changes race the synthetic capture and playback threads, which two
// helper threads step by hand. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ZetAudioDeviceTestSupport.h"

namespace {

std::atomic<int> gDelivered{0};

void CountFrame(ZetAudioCapturer *, ZetMediaFrame *, void *) { gDelivered.fetch_add(1); }
void TouchOutput(ZetAudioPlaybackDevice *, ZetPcmFrame *frame, void *) {
    ZetPcmFrameGetSamples(frame)[0] = 0;
}

class AudioDeviceThreads : public AudioDeviceFixture {};

TEST_F(AudioDeviceThreads, LevelAndStreamChangesRaceTheDeviceThreads) {
    ZetAudioCapturer capturer{};
    ASSERT_NE(ZetAudioCapturerConstruct(&capturer, "Mic", "mic", "Maker", nullptr, ZET_FALSE, ZET_FALSE, allocator),
              nullptr);
    ZetAudioPlaybackDevice device{};
    ASSERT_NE(ZetAudioPlaybackDeviceConstruct(&device, "Speaker", "spk", "Maker", nullptr, ZET_FALSE, allocator),
              nullptr);
    ZetAudioPlaybackDeviceSetOutputCallback(&device, TouchOutput);
    ASSERT_TRUE(ZetAudioCapturerStart(&capturer, CountFrame, 32000, 1, 16, 20, nullptr));
    ASSERT_TRUE(ZetAudioPlaybackDeviceStart(&device, 32000, 1, 16, nullptr));

    std::thread capture([&] { ZetAudioFakeCapturerStep(&capturer, 200); });
    std::thread playback([&] { ZetAudioFakePlaybackStep(&device, 200); });
    const std::vector<int16_t> samples(640, 900);
    for (uint32_t i = 0; i < 200; ++i) {
        (i % 2 ? ZetAudioCapturerMute : ZetAudioCapturerUnmute)(&capturer);
        ZetAudioCapturerSetVolume(&capturer, i % 101);
        (i % 3 ? ZetAudioPlaybackDeviceMute : ZetAudioPlaybackDeviceUnmute)(&device);
        ZetAudioPlaybackDeviceSetVolume(&device, i * 3);
        ZetAudioPlaybackStream *stream = ZetAudioPlaybackDeviceAddStream(&device, nullptr);
        ASSERT_NE(stream, nullptr);
        ZetAudioPlaybackStreamStart(stream);
        ZetAudioPlaybackStreamSetVolume(stream, 50 + i);
        for (uint32_t k = 0; k < 3; ++k) {
            TestAudioFrame frame(allocator, samples, 32000, 1, (uint64_t)k * 20000000);
            ZetAudioPlaybackStreamPlayAudioFrame(stream, frame.get());
        }
        if (i % 4 == 0)
            ZetAudioPlaybackDeviceAddTone(&device, '7', 20);
        if (i % 2)
            ZetAudioPlaybackDeviceRemoveStream(&device, stream);
    }
    capture.join();
    playback.join();
    EXPECT_EQ(gDelivered.load(), 100);
    ZetAudioCapturerStop(&capturer);
    ZetAudioPlaybackDeviceStop(&device);
    ZetAudioPlaybackDeviceRemoveAllStreams(&device);
    ZetAudioPlaybackDeviceDestruct(&device);
    ZetAudioCapturerDestruct(&capturer);
}

} // namespace
