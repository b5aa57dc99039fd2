// The polled hardware back-end's threads without a sound card: a "file" PCM
// over "null" stands for the hardware device, and a hardware pointer that
// advances at the real rate stands for the card's clock. What reaches the
// file must be the device's mix in order; sox reads the file as the format
// the device was opened in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "devices/ZetAudioBackEnd.h"
#include "devices/ZetAudioCapturer.h"
#include "devices/ZetAudioDirectSound.h"
#include "devices/ZetAudioPlaybackDevice.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

namespace {

// 48000 frames a second of the steady clock.
uint64_t RealRatePointer(void *) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    // Multiplying before dividing keeps the pointer fine-grained: 20000 microseconds give 960
    // frames, and 1000000 give 48000. Dividing first would move it in jumps of 48 frames.
    return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(now).count() * 48 / 1000;
}

// Drops the zero samples and keeps the order of the rest, so 0, 5, 0, 7 becomes 5, 7. Two
// recordings that differ only in silence then compare equal, provided the sound itself holds no
// zeros.
std::vector<int16_t> Sounding(const std::vector<int16_t> &samples) {
    std::vector<int16_t> out;
    for (int16_t s : samples)
        if (s != 0)
            out.push_back(s);
    return out;
}

// PCMs for the hardware back-end: "zetplay" writes a file, "zetcap" reads one.
class DirectSoundDevices : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string dir = testing::TempDir() + std::to_string(getpid()) + "."; // tests run side by side
        out = dir + "zet_ds_play.raw";
        in = dir + "zet_ds_in.raw";
        capturedOut = dir + "zet_ds_cap.raw";
        config = dir + "zet_ds.conf";
        // Three seconds of silence for the capture PCM: 48000 frames of 4 bytes (stereo, 16 bits)
        // a second, 576000 bytes in all.
        std::ofstream(in, std::ios::binary) << std::string(48000 * 4 * 3, '\0');
        std::ofstream conf(config);
        // ALSA_CONFIG_PATH replaces the default configuration, so the standard file is included
        // first and the two test PCMs are added to it.
        conf << "</usr/share/alsa/alsa.conf>\n"
                "pcm.zetplay { type file slave.pcm \"null\" file \""
             << out << "\" format \"raw\" }\n"
             << "pcm.zetcap { type file slave.pcm \"null\" file \"" << capturedOut << "\" infile \"" << in
             << "\" format \"raw\" }\n";
        // Flushes the configuration to disk before ALSA can be asked to read it.
        conf.close();
        setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
        setenv("NORVU_AUDIO_FRAMEWORK", "DirectSound", 1);
        ZetAudioBackEndReset();
        ZetAudioPlaybackDeviceDirectSoundSetPointer(RealRatePointer, nullptr);
        ASSERT_TRUE(ZetAudioCapturerInitialize());
        ASSERT_TRUE(ZetAudioPlaybackDeviceInitialize());
        // Makes sure the hardware back-end was really chosen; with another one the tests would not
        // exercise the poll threads.
        ASSERT_EQ(ZetAudioBackEndGet(), ZET_AUDIO_BACK_END_HARDWARE);
    }
    void TearDown() override {
        ZetAudioPlaybackDeviceUninitialize();
        ZetAudioCapturerUninitialize();
        // The pointer callback is cleared only after playback is uninitialized, and the
        // environment is restored before the reset so that the next choice of back-end does not
        // see this test's settings.
        ZetAudioPlaybackDeviceDirectSoundSetPointer(nullptr, nullptr);
        unsetenv("ALSA_CONFIG_PATH");
        unsetenv("NORVU_AUDIO_FRAMEWORK");
        ZetAudioBackEndReset();
        for (const std::string &path : {out, in, capturedOut, config})
            remove(path.c_str());
    }
    // Reads the whole output file as 16-bit samples in the machine's byte order. A missing file
    // gives an empty vector and an odd last byte is dropped. Call it after the device has stopped,
    // when no more data is being written.
    std::vector<int16_t> Played() {
        std::ifstream raw(out, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
        std::vector<int16_t> samples(bytes.size() / 2);
        memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    }

    std::string out, in, capturedOut, config;
    ZetLogCapture log;
    ZetTestAllocator allocator;
};

// Collects what the device mixes and lets the test wait for enough sound. The mutex guards both
// the samples and the block count, and the object must outlive the started device, which holds its
// address as user data.
struct Mixed {
    std::mutex mutex;
    std::condition_variable enough;
    std::vector<int16_t> all;
    size_t loud = 0;

    static void Take(ZetAudioPlaybackDevice *, ZetPcmFrame *frame, void *userData) {
        auto *self = static_cast<Mixed *>(userData);
        const int16_t *data = ZetPcmFrameGetSamples(frame);
        const uint32_t n = ZetPcmFrameGetNumSamples(frame);
        std::lock_guard<std::mutex> lock(self->mutex);
        // Silent blocks are kept too, so the vector is the complete mix in callback order.
        self->all.insert(self->all.end(), data, data + n);
        bool sound = false;
        for (uint32_t i = 0; i < n && !sound; ++i)
            sound = data[i] != 0;
        // Silent blocks leave the count alone. The notification fires once, at the fifth block
        // with sound; later blocks only raise the count.
        if (sound && ++self->loud == 5)
            self->enough.notify_all();
    }
};

TEST_F(DirectSoundDevices, SpeakerPlaysTheMixInOrder) {
    ZetAudioPlaybackDevice device;
    ASSERT_NE(ZetAudioPlaybackDeviceConstruct(&device, "Speaker", "zetplay", "none", nullptr, ZET_FALSE, allocator),
              nullptr);
    Mixed mixed;
    ZetAudioPlaybackDeviceSetOutputCallback(&device, Mixed::Take);
    ASSERT_TRUE(ZetAudioPlaybackDeviceStart(&device, 48000, 2, 16, &mixed));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Audio playback device 'Speaker' has been started"), 1u);
    ZetAudioPlaybackStream *stream = ZetAudioPlaybackDeviceAddStream(&device, nullptr);
    ASSERT_NE(stream, nullptr);
    ZetAudioBufferSetAdaptive(&stream->buffer, ZET_FALSE);
    ZetAudioPlaybackStreamStart(stream);
    for (uint32_t k = 0; k < 5; ++k) {
        // 1920 samples are 20 ms of 48000 Hz stereo. Frame k has values of its own, 1000 to 1499
        // for the first and 5000 to 5499 for the last, so a swapped or lost frame changes the
        // sequence.
        std::vector<int16_t> samples(1920);
        for (uint32_t n = 0; n < samples.size(); ++n)
            samples[n] = (int16_t)(1000 * (k + 1) + n % 500); // never 0
        ZetPcmFrame pcm;
        ZetPcmFrameConstruct(&pcm, 16, 48000, 2, allocator);
        ZetPcmFrameSetSamples(&pcm, (uint32_t)samples.size(), samples.data());
        ZetMediaFrame frame;
        ASSERT_NE(ZetMediaFrameConstructAudio(&frame, &pcm, (uint64_t)k * 20000000, 0, allocator), nullptr);
        EXPECT_TRUE(ZetAudioPlaybackStreamPlayAudioFrame(stream, &frame));
        ZetMediaFrameDestruct(&frame);
        ZetPcmFrameDestruct(&pcm);
    }
    {
        std::unique_lock<std::mutex> lock(mixed.mutex);
        // The predicate is checked before waiting, so a fifth block that arrived earlier is not
        // missed.
        mixed.enough.wait(lock, [&] { return mixed.loud >= 5; });
    }
    // Stopping comes before the file and the collected mix are read; the mix is read below without
    // its mutex, which relies on no callback running any more.
    ZetAudioPlaybackDeviceStop(&device);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Audio playback device 'Speaker' has been stopped"), 1u);

    // Every mixed sample reached the device once and in order; a pointer that
    // overtook the writer on a busy machine may only have added silence.
    const std::vector<int16_t> played = Played();
    const std::vector<int16_t> sounding = Sounding(mixed.all);
    // One block less than the five waited for, since a single non-zero sample is enough for a
    // block to count as loud.
    ASSERT_GE(sounding.size(), 4u * 1920);
    EXPECT_EQ(Sounding(played), sounding);
    EXPECT_GE(played.size(), mixed.all.size());

    // sox reads the file as 48 kHz stereo S16_LE: the largest sample is 5499.
    FILE *sox = popen(("sox -t raw -r 48000 -c 2 -b 16 -e signed-integer -L " + out + " -n stat 2>&1").c_str(), "r");
    // The command redirects stderr into the pipe because sox prints its statistics there.
    ASSERT_NE(sox, nullptr);
    std::string report;
    char line[256];
    while (fgets(line, sizeof line, sox) != nullptr)
        report += line;
    ASSERT_EQ(pclose(sox), 0) << report;
    // 5499 / 32768 = 0.167816, so a wrong sample width, byte order or gain would show here.
    EXPECT_NE(report.find("Maximum amplitude:     0.167816"), std::string::npos) << report;
    const size_t at = report.find("Samples read:");
    ASSERT_NE(at, std::string::npos) << report;
    // 13 is the length of "Samples read:"; strtoull skips the spaces after it. sox counts both
    // channels, as the vector does.
    EXPECT_EQ(strtoull(report.c_str() + at + 13, nullptr, 10), played.size()) << report;

    ZetAudioPlaybackDeviceRemoveAllStreams(&device);
    ZetAudioPlaybackDeviceDestruct(&device);
}

// Construction succeeds even for a card that does not exist; the error appears when the device is
// started. Each of the two messages must be logged exactly once, and the device is still
// destructed after the failed start.
TEST_F(DirectSoundDevices, UnknownHardwareDevicesFailToStart) {
    ZetAudioPlaybackDevice device;
    ASSERT_NE(ZetAudioPlaybackDeviceConstruct(&device, "Gone", "hw:CARD=Gone,DEV=0", "none", nullptr, ZET_FALSE,
                                              allocator),
              nullptr);
    EXPECT_FALSE(ZetAudioPlaybackDeviceStart(&device, 48000, 2, 16, nullptr));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Failed to create Direct Sound Playback Device Gone"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Direct Sound Playback Device construction failed for Gone"), 1u);
    ZetAudioPlaybackDeviceDestruct(&device);
}

void Ignore(ZetAudioCapturer *, ZetMediaFrame *, void *) {}

// Start, stop and volume calls from three threads while the poll threads run.
TEST_F(DirectSoundDevices, ThreadsStartsStopsAndVolumesRaceThePollThreads) {
    ZetAudioCapturer mic;
    ASSERT_NE(ZetAudioCapturerConstruct(&mic, "Mic", "zetcap", "none", nullptr, ZET_FALSE, ZET_FALSE, allocator),
              nullptr);
    ZetAudioPlaybackDevice speaker;
    ASSERT_NE(ZetAudioPlaybackDeviceConstruct(&speaker, "Speaker", "zetplay", "none", nullptr, ZET_FALSE, allocator),
              nullptr);
    std::atomic<bool> done{false};
    std::thread capture([&] {
        // Starts and stops of one device stay on one thread, so each start meets a stopped device;
        // the race is with the volume thread and the device's own poll thread.
        for (int i = 0; i < 20; ++i) {
            EXPECT_TRUE(ZetAudioCapturerStart(&mic, Ignore, 48000, 2, 16, 20, nullptr));
            ZetAudioCapturerStop(&mic);
        }
    });
    std::thread playback([&] {
        for (int i = 0; i < 20; ++i) {
            EXPECT_TRUE(ZetAudioPlaybackDeviceStart(&speaker, 48000, 2, 16, nullptr));
            ZetAudioPlaybackDeviceSetVolume(&speaker, (uint32_t)(i * 5));
            ZetAudioPlaybackDeviceStop(&speaker);
        }
    });
    std::thread volume([&] {
        // Runs until both other threads have finished, so its calls land before, during and after
        // starts and stops. The results are ignored because the volume read back depends on
        // timing.
        for (uint32_t i = 0; !done.load(); ++i) {
            uint32_t percent = 0;
            ZetAudioCapturerSetVolume(&mic, i % 101);
            ZetAudioCapturerSetMasterVolume(&mic, i % 101);
            ZetAudioCapturerGetMasterVolume(&mic, &percent);
            ZetAudioPlaybackDeviceSetVolume(&speaker, i % 101);
        }
    });
    capture.join();
    playback.join();
    // Set only after the other two joins, to keep the volume calls going through every start and
    // stop, and before the last join, which would otherwise never return.
    done = true;
    volume.join();
    EXPECT_FALSE(ZetAudioCapturerIsStarted(&mic));
    // Both devices are destructed after all three joins, since the volume thread uses them both.
    ZetAudioPlaybackDeviceDestruct(&speaker);
    ZetAudioCapturerDestruct(&mic);
}

} // namespace
