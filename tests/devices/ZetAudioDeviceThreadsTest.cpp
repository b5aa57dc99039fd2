// The device threads against the application's threads: mute, volume and
// stream changes race the synthetic capture and playback threads, which two
// helper threads step by hand. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ZetAudioDeviceTestSupport.h"
#include "devices/ZetAudioDeviceManager.h"

namespace {

// Drives one capturer and one playback device, then two capturer managers, from several threads at
// once. Helper threads step the synthetic devices while the test thread changes levels, streams,
// default device and manager state. The callbacks run during those steps, so they report through
// atomic counters passed as user data. Both tests join their helpers before they stop or destruct
// anything, so no step can reach an object that is going away.
void CountFrame(ZetAudioCapturer *, ZetMediaFrame *, void *userData) {
    static_cast<std::atomic<int> *>(userData)->fetch_add(1);
}
// Writes to the mixed frame instead of only reading it, so another thread using the same samples
// at that moment would show up as a race.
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
    std::atomic<int> delivered{0};
    ASSERT_TRUE(ZetAudioCapturerStart(&capturer, CountFrame, 32000, 1, 16, 20, &delivered));
    ASSERT_TRUE(ZetAudioPlaybackDeviceStart(&device, 32000, 1, 16, nullptr));

    std::thread capture([&] { ZetAudioFakeCapturerStep(&capturer, 200); });
    std::thread playback([&] { ZetAudioFakePlaybackStep(&device, 200); });
    // 640 samples at 32000 Hz mono are 20 ms, which fits the timestamp step of 20000000 when read
    // as nanoseconds.
    const std::vector<int16_t> samples(640, 900);
    for (uint32_t i = 0; i < 200; ++i) {
        (i % 2 ? ZetAudioCapturerMute : ZetAudioCapturerUnmute)(&capturer);
        ZetAudioCapturerSetVolume(&capturer, i % 101);
        (i % 3 ? ZetAudioPlaybackDeviceMute : ZetAudioPlaybackDeviceUnmute)(&device);
        // Goes well past 100, up to 597 on the last pass, whereas the capturer's volume stays
        // within 0 to 100.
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
        // Odd passes remove their stream while the playback thread may be mixing it; even passes
        // leave theirs, so 100 streams remain for the final removal.
        if (i % 2)
            ZetAudioPlaybackDeviceRemoveStream(&device, stream);
    }
    capture.join();
    playback.join();
    // The count is exact whatever the mute and volume calls did: 200 steps for 100 frames means
    // two steps fill one 20 ms frame, and muting drops none.
    EXPECT_EQ(delivered.load(), 100);
    ZetAudioCapturerStop(&capturer);
    ZetAudioPlaybackDeviceStop(&device);
    ZetAudioPlaybackDeviceRemoveAllStreams(&device);
    ZetAudioPlaybackDeviceDestruct(&device);
    ZetAudioCapturerDestruct(&capturer);
}

void CountEvent(ZetAudioCapturerManager *, uint32_t, ZetAudioCapturer *, void *userData) {
    static_cast<std::atomic<int> *>(userData)->fetch_add(1);
}

// One thread steps each paced thread. The detector refreshes while the default microphone flips, a second handle
// comes and goes and the virtual capturer, restarted by each switch, captures.
TEST_F(AudioDeviceThreads, NotificationsStartsStopsAndSwitchesAtOnce) {
    const char *names[] = {"Mic A", "Mic B"};
    const char *ids[] = {"a", "b"};
    // The last argument names the default microphone. It starts as "a" and the loop's first pass
    // picks "b", so each pass really changes the default.
    ZetAudioFakeSetDevices(ZET_FALSE, names, ids, 2, "a");
    ASSERT_TRUE(ZetAudioCapturerManagerInitialize());
    ZetAudioCapturerManager first, second;
    ZetAudioCapturerManagerConstruct(&first);
    ZetAudioCapturerManagerConstruct(&second);
    std::atomic<int> events{0};
    ASSERT_TRUE(ZetAudioCapturerManagerStart(&first, CountEvent, &events));
    ZetAudioCapturer *virtualMic = ZetAudioCapturerManagerGetVirtualDevice(&first);
    ASSERT_NE(virtualMic, nullptr);
    std::atomic<int> frames{0};
    ASSERT_TRUE(ZetAudioCapturerStart(virtualMic, CountFrame, 32000, 1, 16, 20, &frames));

    std::atomic<bool> done{false};
    std::thread detector([&] {
        while (!done.load())
            ZetAudioDeviceManagerDetectorStep(1);
    });
    std::thread capture([&] {
        while (!done.load())
            ZetAudioFakeCapturerStep(virtualMic, 1);
    });
    for (int i = 0; i < 60; ++i) {
        ZetAudioFakeSetDevices(ZET_FALSE, names, ids, 2, i % 2 ? "a" : "b");
        // The device list is replaced before the notification, so a refresh that follows finds the
        // new default.
        ZetAudioDeviceManagerNotify();
        // Of every three passes one starts the second manager, one leaves it alone and one stops
        // it. Pass 59 is a stop, so the stop after the joins meets a manager that is already
        // stopped.
        if (i % 3 == 0)
            ZetAudioCapturerManagerStart(&second, CountEvent, &events);
        else if (i % 3 == 2)
            ZetAudioCapturerManagerStop(&second);
    }
    // Both helper loops end only on this flag, so it has to be set before the joins.
    done.store(true);
    detector.join();
    capture.join();
    // Only a lower bound, because how many of the 60 flips the detector sees separately depends on
    // scheduling.
    EXPECT_GT(events.load(), 3);
    ZetAudioCapturerManagerStop(&second);
    ZetAudioCapturerManagerStop(&first);
    ZetAudioCapturerManagerUninitialize();
}

} // namespace
