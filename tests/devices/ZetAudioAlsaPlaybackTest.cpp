// ALSA playback without a sound card: a "file" PCM over "null" writes what it
// is given; every mixed chunk the output callback saw must be in the file, in order.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "devices/ZetAudioBackEnd.h"
#include "devices/ZetAudioPlaybackDevice.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

namespace {

// Collects what the output callback is handed. The mutex guards the vector and the counter while
// playback runs, since the test thread waits on them at the same time.
struct AlsaChunks {
    std::mutex mutex;
    std::condition_variable enough;
    std::vector<int16_t> all;
    size_t loud = 0; // chunks with sound in them

    static void Take(ZetAudioPlaybackDevice *, ZetPcmFrame *frame, void *userData) {
        auto *self = static_cast<AlsaChunks *>(userData);
        const int16_t *data = ZetPcmFrameGetSamples(frame);
        const uint32_t n = ZetPcmFrameGetNumSamples(frame);
        std::lock_guard<std::mutex> lock(self->mutex);
        // Silent chunks are kept too, because the PCM writes them to the file like the others and
        // the comparison covers every sample.
        self->all.insert(self->all.end(), data, data + n);
        bool sound = false;
        for (uint32_t i = 0; i < n && !sound; ++i)
            sound = data[i] != 0;
        // Notifies once, when the third chunk with a nonzero sample arrives; the waiter tests loud
        // >= 3 itself, so a notification sent before it waits is not lost.
        if (sound && ++self->loud == 3)
            self->enough.notify_all();
    }
};

TEST(AlsaPlayback, MixedChunksLandInTheFileInOrder) {
    const std::string dir = testing::TempDir();
    const std::string out = dir + "zet_alsa_play.raw", config = dir + "zet_alsa_play.conf";
    std::ofstream conf(config);
    // Loads the system configuration first, then overrides the default PCM with "null", so that
    // opening it needs no hardware either.
    conf << "</usr/share/alsa/alsa.conf>\n"
            "pcm.!default { type plug slave.pcm \"null\" }\n"
            "pcm.zetplay { type file slave.pcm \"null\" file \""
         << out << "\" format \"raw\" }\n";
    conf.close();
    setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
    setenv("NORVU_AUDIO_FRAMEWORK", "", 1);
    // Comes after both setenv calls and before initialisation, so that the back-end checked below
    // is chosen under this environment.
    ZetAudioBackEndReset();
    ZetLogCapture log;
    ZetTestAllocator allocator;
    ASSERT_TRUE(ZetAudioPlaybackDeviceInitialize());
    ASSERT_EQ(ZetAudioBackEndGet(), ZET_AUDIO_BACK_END_ALSA);

    ZetAudioPlaybackDevice device;
    ASSERT_NE(ZetAudioPlaybackDeviceConstruct(&device, "File", "zetplay", "ALSA", nullptr, ZET_FALSE, allocator),
              nullptr);
    AlsaChunks seen;
    ZetAudioPlaybackDeviceSetOutputCallback(&device, AlsaChunks::Take);
    ASSERT_TRUE(ZetAudioPlaybackDeviceStart(&device, 48000, 2, 16, &seen));
    ZetAudioPlaybackStream *stream = ZetAudioPlaybackDeviceAddStream(&device, nullptr);
    ASSERT_NE(stream, nullptr);
    ZetAudioBufferSetAdaptive(&stream->buffer, ZET_FALSE);
    ZetAudioPlaybackStreamStart(stream);
    // Five frames of 1920 samples, 960 per channel or 20 ms each, with timestamps 20000000 apart.
    // Frame 0 holds 1000 to 1499 and frame 4 holds 5000 to 5499, so no sample is zero and no two
    // frames share a value.
    for (uint32_t k = 0; k < 5; ++k) {
        std::vector<int16_t> samples(1920);
        for (uint32_t n = 0; n < samples.size(); ++n)
            samples[n] = (int16_t)(1000 * (k + 1) + n % 500);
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
        std::unique_lock<std::mutex> lock(seen.mutex);
        seen.enough.wait(lock, [&] { return seen.loud >= 3; });
    }
    // Stopping comes before the file is read and before seen.all is used without its mutex: both
    // must have stopped growing for the comparison to mean anything.
    ZetAudioPlaybackDeviceStop(&device);
    std::ifstream raw(out, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    std::vector<int16_t> written(bytes.size() / 2);
    memcpy(written.data(), bytes.data(), written.size() * 2);
    EXPECT_EQ(written, seen.all);
    // Two empty vectors would also be equal; this demands at least 5760 samples, the three loud
    // chunks waited for at 1920 each.
    EXPECT_GE(seen.all.size(), 3u * 1920u);

    ZetAudioPlaybackDeviceRemoveAllStreams(&device);
    ZetAudioPlaybackDeviceDestruct(&device);
    ZetAudioPlaybackDeviceUninitialize();
    unsetenv("ALSA_CONFIG_PATH");
    unsetenv("NORVU_AUDIO_FRAMEWORK");
    // Follows the unsetenv calls, so that a later test in this process does not inherit the choice
    // made for this one.
    ZetAudioBackEndReset();
    remove(out.c_str());
    remove(config.c_str());
}

} // namespace
