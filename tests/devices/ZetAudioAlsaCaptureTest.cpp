// ALSA capture without a sound card: a "file" PCM over "null" whose infile
// holds a 440 Hz sine that sox made. The capturer's frames must be the audio
// buffer's conversion of those bytes, read in the PCM's periods. A second
// PCM grants only floats: its infile is sox's float copy of the 16-bit sine
// (each sample over 32768), so capture must give back the same 16-bit frames.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <alsa/asoundlib.h>
#include <unistd.h>

#include "audio/ZetAudioBuffer.h"
#include "devices/ZetAudioBackEnd.h"
#include "devices/ZetAudioCapturer.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

namespace {

struct AlsaFrames {
    std::mutex mutex;
    std::condition_variable enough;
    std::vector<std::vector<int16_t>> frames;
    size_t wanted = 10;

    static void Take(ZetAudioCapturer *, ZetMediaFrame *frame, void *userData) {
        auto *self = static_cast<AlsaFrames *>(userData);
        ZetPcmFrame *pcm = ZetMediaFrameGetPcmFrame(frame);
        const int16_t *data = ZetPcmFrameGetSamples(pcm);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->frames.emplace_back(data, data + ZetPcmFrameGetNumSamples(pcm));
        if (self->frames.size() == self->wanted)
            self->enough.notify_all();
    }
};

struct CaptureCase {
    const char *pcm;
    const char *infileFormat; // sox's options for the infile, from the 16-bit sine
    snd_pcm_format_t refused; // a format the PCM must not grant, or SND_PCM_FORMAT_UNKNOWN
    const char *framework;    // NORVU_AUDIO_FRAMEWORK
    ZetAudioBackEnd backEnd;
};

class AlsaCapture : public testing::TestWithParam<CaptureCase> {};

TEST_P(AlsaCapture, SineFromTheInfileArrivesAsTheBuffersConversion) {
    const CaptureCase &param = GetParam();
    const std::string dir = testing::TempDir() + std::to_string(getpid()) + "."; // tests run side by side
    const std::string sine16 = dir + "zet_alsa_sine16.raw", in = dir + "zet_alsa_in.raw",
                      out = dir + "zet_alsa_out.raw", config = dir + "zet_alsa_cap.conf";
    // Three seconds: the test reads less than one, and ALSA says nothing of bytes past the end.
    ASSERT_EQ(system(("sox -n -r 48000 -c 2 -b 16 -e signed -t raw " + sine16 + " synth 3 sine 440 vol 0.25").c_str()),
              0);
    ASSERT_EQ(system(("sox -t raw -r 48000 -c 2 -b 16 -e signed " + sine16 + " -t raw " + param.infileFormat + " " +
                      in)
                         .c_str()),
              0);
    std::ofstream conf(config);
    // A "file" PCM reads its infile in the client's format; over lfloat the client can only ask for floats.
    conf << "</usr/share/alsa/alsa.conf>\n"
            "pcm.!default { type plug slave.pcm \"null\" }\n"
            "pcm.zetfloatonly { type lfloat slave { pcm \"null\" format S16_LE } }\n"
            "pcm.zetcap { type file slave.pcm \"null\" file \""
         << out << "\" infile \"" << in << "\" format \"raw\" }\n"
         << "pcm.zetcapfloat { type file slave.pcm \"zetfloatonly\" file \"" << out << "\" infile \"" << in
         << "\" format \"raw\" }\n";
    conf.close();
    setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
    setenv("NORVU_AUDIO_FRAMEWORK", param.framework, 1);
    ZetAudioBackEndReset();
    ZetLogCapture log;
    ZetTestAllocator allocator;
    ASSERT_TRUE(ZetAudioCapturerInitialize());
    ASSERT_EQ(ZetAudioBackEndGet(), param.backEnd);
    if (param.refused != SND_PCM_FORMAT_UNKNOWN) {
        snd_pcm_t *pcm = nullptr;
        ASSERT_EQ(snd_pcm_open(&pcm, param.pcm, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK), 0);
        snd_pcm_hw_params_t *hw = nullptr;
        snd_pcm_hw_params_alloca(&hw);
        ASSERT_EQ(snd_pcm_hw_params_any(pcm, hw), 0);
        EXPECT_NE(snd_pcm_hw_params_test_format(pcm, hw, param.refused), 0);
        snd_pcm_close(pcm);
    }

    ZetAudioCapturer capturer;
    ASSERT_NE(ZetAudioCapturerConstruct(&capturer, "File", param.pcm, "ALSA", nullptr, ZET_FALSE, ZET_FALSE, allocator),
              nullptr);
    AlsaFrames got;
    ASSERT_TRUE(ZetAudioCapturerStart(&capturer, AlsaFrames::Take, 48000, 2, 16, 40, &got));
    EXPECT_EQ(capturer.nativeRate, 48000u);
    EXPECT_EQ(capturer.nativeChannels, 2u);
    {
        std::unique_lock<std::mutex> lock(got.mutex);
        got.enough.wait(lock, [&] { return got.frames.size() >= got.wanted; });
    }
    ZetAudioCapturerStop(&capturer);

    std::ifstream raw(sine16, std::ios::binary);
    std::vector<int16_t> sine(48000 * 2);
    raw.read(reinterpret_cast<char *>(sine.data()), (std::streamsize)(sine.size() * 2));
    ZetAudioBuffer buffer;
    ASSERT_NE(ZetAudioBufferConstruct(&buffer, 48000, 16, 2, allocator), nullptr);
    ZetAudioBufferSetAdaptive(&buffer, ZET_FALSE);
    std::vector<int16_t> frame(3840);
    for (size_t at = 0, k = 0; k < got.wanted; at += 960) {
        ASSERT_TRUE(ZetAudioBufferAddSamples(&buffer, sine.data() + at, 960, 48000, 2, 0, 0, ZET_FALSE));
        while (k < got.wanted && ZetAudioBufferGetBufferedMs(&buffer) >= 40) {
            ASSERT_TRUE(ZetAudioBufferGetSamples(&buffer, frame.data(), 3840));
            EXPECT_EQ(got.frames[k], frame) << "frame " << k;
            ++k;
        }
    }
    ZetAudioBufferDestruct(&buffer);
    ZetAudioCapturerDestruct(&capturer);
    ZetAudioCapturerUninitialize();
    unsetenv("ALSA_CONFIG_PATH");
    unsetenv("NORVU_AUDIO_FRAMEWORK");
    ZetAudioBackEndReset();
    remove(sine16.c_str());
    remove(in.c_str());
    remove(out.c_str());
    remove(config.c_str());
}

INSTANTIATE_TEST_SUITE_P(Formats, AlsaCapture,
                         testing::Values(CaptureCase{"zetcap", "-b 16 -e signed", SND_PCM_FORMAT_UNKNOWN, "",
                                                     ZET_AUDIO_BACK_END_ALSA},
                                         CaptureCase{"zetcapfloat", "-b 32 -e floating-point", SND_PCM_FORMAT_S16_LE,
                                                     "", ZET_AUDIO_BACK_END_ALSA},
                                         // The polled back-end reads whole frames from the same PCM.
                                         CaptureCase{"zetcap", "-b 16 -e signed", SND_PCM_FORMAT_UNKNOWN,
                                                     "DirectSound", ZET_AUDIO_BACK_END_HARDWARE}),
                         [](const testing::TestParamInfo<CaptureCase> &info) {
                             return std::string(info.param.pcm) + (info.param.framework[0] ? "_polled" : "");
                         });

} // namespace
