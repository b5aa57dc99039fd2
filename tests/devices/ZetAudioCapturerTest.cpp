// The microphone's portable half on the synthetic back-end. The device thread
// waits for manual steps, so most tests push samples themselves as that
// thread would, at times set on the test clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ZetAudioDeviceTestSupport.h"
#include "support/ZetToneFit.h"
#include "support/ZetWavFile.h"

namespace {

// One millisecond in ZetTime, which counts nanoseconds: the first 40 ms frame is stamped 40000000
// below.
constexpr ZetTime kMs = 1000000;

// What the callback saw of one frame, copied by value. The frame itself cannot be kept for later
// checks, because the capturer fills its slots again.
struct CapturedFrame {
    std::vector<int16_t> samples;
    uint32_t rate;
    uint32_t channels;
    uint64_t timestamp;
    uint64_t wallTime;
    int32_t energy;
    ZetBool energyValid;
    ZetBool voice;
};

// The consumer used by most tests. It copies each frame it is given and, if keepFirst is set, also
// holds on to the first one, so that a test can see how the capturer treats a slot that is still
// in use.
struct FrameRecorder {
    std::vector<CapturedFrame> frames;
    ZetPcmFrame kept{}; // a frame a consumer holds on to
    bool keepFirst = false;
    bool holding = false;

    static void Take(ZetAudioCapturer *, ZetMediaFrame *frame, void *userData) {
        auto *self = static_cast<FrameRecorder *>(userData);
        ZetPcmFrame *pcm = ZetMediaFrameGetPcmFrame(frame);
        // The samples are copied out during the callback; the pointer must not be relied on after
        // it, since the slot is filled again a few frames later.
        const int16_t *data = ZetPcmFrameGetSamples(pcm);
        self->frames.push_back({std::vector<int16_t>(data, data + ZetPcmFrameGetNumSamples(pcm)),
                                ZetPcmFrameGetSampleRate(pcm), ZetPcmFrameGetNumChannels(pcm), frame->captureTime,
                                ZetMediaFrameGetWallTime(frame), frame->energy, frame->energyValid,
                                frame->voiceActive});
        // holding limits this to the first frame, as a second construction over kept would lose
        // the first. The kept frame still refers to the slot's samples, which is what makes the
        // slot "not exclusive" when its turn comes again.
        if (self->keepFirst && !self->holding) {
            ZetPcmFrameConstructCopy(&self->kept, pcm);
            self->holding = true;
        }
    }
    ~FrameRecorder() {
        // kept is only constructed when a frame was taken, so it may only be destructed then.
        if (holding)
            ZetPcmFrameDestruct(&kept);
    }
};

// Only counts its calls, to show whether a second start has replaced the first callback.
void OtherCallback(ZetAudioCapturer *, ZetMediaFrame *, void *userData) { ++*static_cast<int *>(userData); }

// 10 ms of a tone as the synthetic microphone delivers it (48000 Hz stereo).
std::vector<int16_t> NativeTone(uint32_t startFrame, double frequency = 1000.0, double amplitude = 8000.0) {
    std::vector<int16_t> out;
    // n is counted from the start of the stream, not of the packet, so that consecutive packets
    // join without a jump in phase. Both channels get the same value: 480 frames make 960 samples.
    for (uint32_t n = startFrame; n < startFrame + 480; ++n) {
        const int16_t v = (int16_t)std::lround(amplitude * std::sin(2 * M_PI * frequency * n / 48000.0));
        out.push_back(v);
        out.push_back(v);
    }
    return out;
}

// What the audio buffer makes of the packets on its own, cut into frames: the
// capturer must add framing, volume and mute and nothing else.
std::vector<int16_t> BufferConversion(const std::vector<std::vector<int16_t>> &packets, uint32_t inRate,
                                      uint32_t inChannels, uint32_t rate, uint32_t channels, uint32_t frameSamples,
                                      ZetAllocator *allocator) {
    ZetAudioBuffer buffer;
    EXPECT_NE(ZetAudioBufferConstruct(&buffer, rate, 16, channels, allocator), nullptr);
    // The buffer is fixed instead of adaptive, so that the result depends on the samples alone and
    // can be compared value by value.
    ZetAudioBufferSetAdaptive(&buffer, ZET_FALSE);
    std::vector<int16_t> out, frame(frameSamples);
    // Each packet is taken as a copy, because the buffer is handed a pointer to writable samples
    // and the caller's packets are const.
    for (std::vector<int16_t> packet : packets) {
        EXPECT_TRUE(ZetAudioBufferAddSamples(&buffer, packet.data(), (uint32_t)packet.size(), inRate, inChannels, 0, 0,
                                             ZET_FALSE));
        // Takes a frame only when a whole one is there. The right side is the frame's length in
        // ms: 3840 samples / 2 channels / 48 per ms = 40, or 640 / 1 / 16 = 40. What is left at
        // the end, less than a frame, is dropped.
        while (ZetAudioBufferGetBufferedMs(&buffer) >= frameSamples / channels / (rate / 1000) &&
               ZetAudioBufferGetSamples(&buffer, frame.data(), frameSamples))
            out.insert(out.end(), frame.begin(), frame.end());
    }
    ZetAudioBufferDestruct(&buffer);
    return out;
}

// One constructed but not started microphone, a recorder and a packet counter. Tests start it in
// the format they want and then either push packets themselves or step the synthetic device.
class AudioCapturer : public AudioDeviceFixture {
  protected:
    void SetUp() override {
        AudioDeviceFixture::SetUp();
        ASSERT_NE(ZetAudioCapturerConstruct(&capturer, "Mic One", "mic-1", "Maker", nullptr, ZET_FALSE, ZET_FALSE,
                                            allocator),
                  nullptr);
    }
    void TearDown() override {
        // The capturer goes before the base fixture takes down what it was built on. Tests may
        // leave it started.
        ZetAudioCapturerDestruct(&capturer);
        AudioDeviceFixture::TearDown();
    }
    bool Start(uint32_t rate, uint32_t channels) {
        // Fixed at 16 bits and 40 ms, so four pushed packets of 10 ms make one frame.
        return ZetAudioCapturerStart(&capturer, FrameRecorder::Take, rate, channels, 16, 40, &recorder);
    }
    // Pushes count 10 ms packets, 10 ms apart on the test clock.
    void Push(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            // pushed runs on over all calls and restarts of a test, so the tone continues where
            // the last packet ended.
            std::vector<int16_t> packet = NativeTone(pushed * 480);
            // 777 is an arbitrary wall time, which the tests look for in the delivered frame.
            ASSERT_TRUE(ZetAudioCapturerAddSamples(&capturer, packet.data(), (uint32_t)packet.size(), 777));
            ++pushed;
            // The clock moves after the packet, so the first packet comes at the starting time,
            // and on return the clock already stands where the next packet is due.
            clock.set(clock.now() + 10 * kMs);
        }
    }

    ZetAudioCapturer capturer{};
    FrameRecorder recorder;
    uint32_t pushed = 0;
};

TEST_F(AudioCapturer, FrameGeometryFollowsTheRequest) {
    struct Case {
        uint32_t rate;
        uint32_t samples; // a 40 ms mono frame; the rate is cut to whole kHz first
    };
    // 44100 is cut to 44 kHz, and 44 * 40 gives 1760 samples, not 1764. The frame still reports
    // the uncut rate of 44100, as checked below.
    for (const Case &c : {Case{32000, 1280}, Case{44100, 1760}, Case{48000, 1920}}) {
        SCOPED_TRACE(c.rate);
        recorder.frames.clear();
        ASSERT_TRUE(Start(c.rate, 1));
        EXPECT_EQ(capturer.frameSamples, c.samples);
        EXPECT_EQ(capturer.frameBytes, 2 * c.samples);
        // 100 ms is enough for two whole frames, so at least one must come out even if the
        // conversion holds some samples back.
        Push(10);
        ASSERT_FALSE(recorder.frames.empty());
        EXPECT_EQ(recorder.frames[0].samples.size(), c.samples);
        EXPECT_EQ(recorder.frames[0].rate, c.rate);
        EXPECT_EQ(recorder.frames[0].channels, 1u);
        // A start on a running capturer would keep the old format, so each case has to stop before
        // the next one.
        ZetAudioCapturerStop(&capturer);
    }
}

TEST_F(AudioCapturer, TimestampsCountFrameDurationsAcrossStopAndStart) {
    ASSERT_TRUE(Start(48000, 2));
    Push(8);
    ASSERT_EQ(recorder.frames.size(), 2u);
    // The stamp is the end of the frame, counted in frame durations: 40 ms for the first, 80 ms
    // for the second. The wall time is the value given with the packets.
    EXPECT_EQ(recorder.frames[0].timestamp, 40000000u);
    EXPECT_EQ(recorder.frames[1].timestamp, 80000000u);
    EXPECT_EQ(recorder.frames[0].wallTime, 777u);
    ZetAudioCapturerStop(&capturer);
    EXPECT_EQ(ZetAudioCapturerGetState(&capturer), ZET_AUDIO_DEVICE_STATE_STOPPED);
    ASSERT_TRUE(Start(48000, 2));
    Push(4);
    ASSERT_EQ(recorder.frames.size(), 3u);
    // The count is not set back by the stop: the third frame gets 120 ms, not 40 ms again.
    EXPECT_EQ(recorder.frames[2].timestamp, 120000000u);
}

TEST_F(AudioCapturer, SecondStartKeepsTheFirstCallbackAndFormat) {
    ASSERT_TRUE(Start(48000, 2));
    int other = 0;
    // A start while running reports success but changes nothing: neither the rate and duration nor
    // the callback and its user data.
    EXPECT_TRUE(ZetAudioCapturerStart(&capturer, OtherCallback, 16000, 1, 16, 20, &other));
    EXPECT_EQ(ZetAudioCapturerGetSampleRate(&capturer), 48000u);
    EXPECT_EQ(ZetAudioCapturerGetFrameDurationMs(&capturer), 40u);
    // Four packets fill one 40 ms frame. Had the second start's 20 ms been taken, there would be
    // more frames, and they would have gone to the other callback.
    Push(4);
    EXPECT_EQ(recorder.frames.size(), 1u);
    EXPECT_EQ(other, 0);
}

TEST_F(AudioCapturer, VolumeScalesAndIsCappedAtHundred) {
    // Set before the start, to show that the capped value is also the one in force once the
    // capturer runs.
    ZetAudioCapturerSetVolume(&capturer, 150);
    EXPECT_EQ(ZetAudioCapturerGetVolume(&capturer), 100u);
    ASSERT_TRUE(Start(48000, 2));
    Push(4);
    // Changed exactly between two frames: the first four packets are already delivered at full
    // volume, so only the second frame is scaled.
    ZetAudioCapturerSetVolume(&capturer, 50);
    Push(4);
    ASSERT_EQ(recorder.frames.size(), 2u);
    std::vector<std::vector<int16_t>> packets;
    for (uint32_t i = 0; i < 8; ++i)
        packets.push_back(NativeTone(i * 480));
    // The same eight packets through a bare audio buffer, which gives what the frames hold before
    // volume: 2 frames of 1920 * 2 = 3840 samples, 7680 in all.
    std::vector<int16_t> expected = BufferConversion(packets, 48000, 2, 48000, 2, 3840, allocator);
    ASSERT_EQ(expected.size(), 7680u);
    EXPECT_EQ(recorder.frames[0].samples, std::vector<int16_t>(expected.begin(), expected.begin() + 3840));
    // Half of each sample, give or take the rounding of the half.
    for (size_t i = 0; i < 3840; ++i)
        ASSERT_NEAR(recorder.frames[1].samples[i], expected[3840 + i] / 2.0, 0.5) << i;
    // A 1 kHz sine of amplitude 4000: mean square 8e6 is 69.03 dB above one
    // unit, which the meter reports as 69 - 96.
    EXPECT_EQ(recorder.frames[1].energy, -27);
}

TEST_F(AudioCapturer, MutedFramesAreSilentWithBothMarks) {
    ASSERT_TRUE(Start(48000, 2));
    ZetAudioCapturerMute(&capturer);
    EXPECT_TRUE(ZetAudioCapturerIsMuted(&capturer));
    // A muted capturer goes on delivering frames at the usual pace, so the consumer's timing does
    // not change. They hold zeros, the lowest energy of -96, and both the energy and the voice
    // flag set.
    Push(4);
    ASSERT_EQ(recorder.frames.size(), 1u);
    EXPECT_EQ(recorder.frames[0].samples, std::vector<int16_t>(3840, 0));
    EXPECT_EQ(recorder.frames[0].energy, -96);
    EXPECT_TRUE(recorder.frames[0].energyValid);
    EXPECT_TRUE(recorder.frames[0].voice);
    ZetAudioCapturerUnmute(&capturer);
    // The frame after the unmute carries sound again. The mute ended on a frame boundary, so no
    // frame is half silent.
    Push(4);
    ASSERT_EQ(recorder.frames.size(), 2u);
    EXPECT_NE(recorder.frames[1].samples, std::vector<int16_t>(3840, 0));
}

// 48000 Hz stereo in, 32000 Hz mono out: the 1 kHz tone survives the conversion whole.
TEST_F(AudioCapturer, ConvertingDeviceFormatKeepsTheTone) {
    ASSERT_TRUE(Start(32000, 1));
    EXPECT_EQ(capturer.nativeRate, 48000u);
    EXPECT_EQ(capturer.nativeChannels, 2u);
    // 400 ms would be ten frames. Nine are enough here, as the rate conversion may keep back a few
    // samples and leave the last frame short.
    Push(40);
    ASSERT_GE(recorder.frames.size(), 9u);
    std::vector<int16_t> all;
    // The frames are joined before the fit, so a gap or repeat at a frame boundary would spoil the
    // tone and show in the distortion figure.
    for (const CapturedFrame &f : recorder.frames)
        all.insert(all.end(), f.samples.begin(), f.samples.end());
    const ZetToneFit fit = ZetToneFitMeasure(all, 1000, 1000.0, 32000);
    EXPECT_NEAR(fit.amplitude, 8000.0, 200.0);
    EXPECT_GT(fit.sinadDb, 40.0);
}

TEST_F(AudioCapturer, ClockIsMeasuredOnlyAfterTenSeconds) {
    ASSERT_TRUE(Start(48000, 2));
    // The first packet comes at time 0, so packet 1001 comes exactly 10.00 s later. That is not
    // yet more than ten seconds, and the measured rate is still 0.
    Push(1001);
    EXPECT_EQ(ZetAudioCapturerGetMeasuredSampleRate(&capturer), 0u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Capturer (Mic One) clock 48000 samples/sec"), 0u);
    // Packet 1002 comes at 10.01 s, the first past the limit. The 1001 packets before it give 1001
    // * 960 / 2 / 10.01 = 48000.
    Push(1);
    // 1001 packets of 960 samples over 10.01 s of two channels.
    EXPECT_EQ(ZetAudioCapturerGetMeasuredSampleRate(&capturer), 48000u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Capturer (Mic One) clock 48000 samples/sec"), 1u);
}

TEST_F(AudioCapturer, LateCallIsReportedOnce) {
    ASSERT_TRUE(Start(48000, 2));
    // Push leaves the clock 10 ms on, so the 20 ms added next make a distance of 30 ms between two
    // calls.
    Push(1);
    clock.set(clock.now() + 20 * kMs); // 30 ms after the last: three durations, not late
    Push(1);
    clock.set(clock.now() + 40 * kMs); // 50 ms after: 40 ms late
    // Two packets: the first is the late one, 50 ms after its forerunner where 10 ms were due, and
    // the second is on time again and must not repeat the report.
    Push(2);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Capturer delayed for 40 ms."), 1u);
    // Counts reports with any delay, so that the 30 ms gap cannot have been reported under another
    // number.
    size_t delayed = 0;
    for (const std::string &line : log.lines())
        delayed += line.find("Capturer delayed") != std::string::npos;
    EXPECT_EQ(delayed, 1u);
}

TEST_F(AudioCapturer, KeptFrameIsCopiedBeforeItsSlotIsReused) {
    recorder.keepFirst = true;
    ASSERT_TRUE(Start(48000, 2));
    Push(20); // five frames: the fifth reuses the first one's slot
    ASSERT_EQ(recorder.frames.size(), 5u);
    // Only the first frame was held, so only one slot needed a copy; the other slots were free
    // when their turn came.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "Capturer buffer not exclusive, making a copy."), 1u);
    const int16_t *kept = ZetPcmFrameGetSamples(&recorder.kept);
    // The held frame still has the samples seen in its callback, so the fifth frame was not
    // written over it.
    EXPECT_EQ(std::vector<int16_t>(kept, kept + 3840), recorder.frames[0].samples);
}

TEST_F(AudioCapturer, OsProcessingIsRefusedWithoutSupport) {
    // Set to true before each successful read, so that a false afterwards was really written by
    // the getter.
    ZetBool on = ZET_TRUE;
    EXPECT_FALSE(ZetAudioCapturerSetVoiceProcessing(&capturer, ZET_TRUE));
    EXPECT_FALSE(ZetAudioCapturerSetAutoGain(&capturer, ZET_TRUE));
    EXPECT_TRUE(ZetAudioCapturerGetVoiceProcessing(&capturer, &on));
    EXPECT_FALSE(on);
    on = ZET_TRUE;
    EXPECT_TRUE(ZetAudioCapturerGetAutoGain(&capturer, &on));
    EXPECT_FALSE(on);
    ASSERT_TRUE(Start(48000, 2));
    // Tried again while running, as a started device could take another path. The refusal and the
    // state read back are the same as before the start.
    EXPECT_FALSE(ZetAudioCapturerSetVoiceProcessing(&capturer, ZET_TRUE));
    EXPECT_TRUE(ZetAudioCapturerGetVoiceProcessing(&capturer, &on));
    EXPECT_FALSE(on);
}

TEST_F(AudioCapturer, MasterVolumeIsHeldByTheSyntheticDevice) {
    ZetBool supported = ZET_FALSE, settable = ZET_FALSE;
    EXPECT_TRUE(ZetAudioCapturerIsMasterVolumeSupported(&capturer, &supported));
    EXPECT_TRUE(ZetAudioCapturerIsMasterVolumeSettable(&capturer, &settable));
    EXPECT_TRUE(supported && settable);
    uint32_t percent = 0;
    // 37 is neither 0 nor 100, so a default value read back could not pass for the one that was
    // set.
    EXPECT_TRUE(ZetAudioCapturerSetMasterVolume(&capturer, 37));
    EXPECT_TRUE(ZetAudioCapturerGetMasterVolume(&capturer, &percent));
    EXPECT_EQ(percent, 37u);
}

TEST_F(AudioCapturer, CopyIsRefusedWhileStarted) {
    ZetAudioCapturer copy{};
    ASSERT_TRUE(Start(48000, 2));
    // The refused copy leaves nothing to destruct, so copy can be used again for the attempt after
    // the stop and is destructed once.
    EXPECT_EQ(ZetAudioCapturerConstructCopy(&copy, &capturer), nullptr);
    ZetAudioCapturerStop(&capturer);
    ASSERT_EQ(ZetAudioCapturerConstructCopy(&copy, &capturer), &copy);
    EXPECT_TRUE(ZetAudioCapturerEqual(&copy, &capturer));
    EXPECT_STREQ(ZetStringCStr(ZetAudioCapturerGetManufacturer(&copy)), "Maker");
    ZetAudioCapturerDestruct(&copy);
}

TEST_F(AudioCapturer, VirtualCapturerFollowsItsTarget) {
    ZetAudioCapturer virtualMic{};
    ASSERT_NE(ZetAudioCapturerConstruct(&virtualMic, "", "0", "", nullptr, ZET_TRUE, ZET_FALSE, allocator), nullptr);
    EXPECT_STREQ(ZetStringCStr(ZetAudioCapturerGetName(&virtualMic)), "Same as system");
    EXPECT_STREQ(ZetStringCStr(ZetAudioCapturerGetManufacturer(&virtualMic)), "Default OS device");
    // Switching before the start only points the virtual microphone at its target: it takes over
    // the physical id while keeping its own id.
    EXPECT_TRUE(ZetAudioCapturerSwitchVirtualDevice(&virtualMic, &capturer));
    EXPECT_STREQ(ZetStringCStr(ZetAudioCapturerGetPhysicalId(&virtualMic)), "mic-1");

    FrameRecorder frames;
    ASSERT_TRUE(ZetAudioCapturerStart(&virtualMic, FrameRecorder::Take, 48000, 2, 16, 40, &frames));
    ZetAudioCapturer other{};
    ASSERT_NE(ZetAudioCapturerConstruct(&other, "Mic Two", "mic-2", "Maker", nullptr, ZET_FALSE, ZET_FALSE, allocator),
              nullptr);
    // Switched while running: the virtual microphone goes on under the new target without the user
    // starting it again. The physical name changes, the id "0" that the user knows does not.
    EXPECT_TRUE(ZetAudioCapturerSwitchVirtualDevice(&virtualMic, &other));
    EXPECT_TRUE(ZetAudioCapturerIsStarted(&virtualMic));
    EXPECT_STREQ(ZetStringCStr(ZetAudioCapturerGetPhysicalName(&virtualMic)), "Mic Two");
    EXPECT_STREQ(ZetStringCStr(ZetAudioCapturerGetId(&virtualMic)), "0");
    // Four steps of 10 ms give one frame, which proves that the new device delivers to the
    // callback given before the switch.
    ASSERT_TRUE(ZetAudioFakeCapturerStep(&virtualMic, 4));
    EXPECT_EQ(frames.frames.size(), 1u);
    ZetAudioCapturerDestruct(&other);
    ZetAudioCapturerDestruct(&virtualMic);
}

// The device thread itself: 80 ms of steps give two frames of the 440 Hz tone.
TEST_F(AudioCapturer, SyntheticMicrophoneDeliversItsTone) {
    ASSERT_TRUE(Start(48000, 1));
    // The step call lets the device thread run eight periods of 10 ms. The frames can be read once
    // it returns, and no samples come in between steps.
    ASSERT_TRUE(ZetAudioFakeCapturerStep(&capturer, 8));
    ASSERT_EQ(recorder.frames.size(), 2u);
    std::vector<int16_t> all = recorder.frames[0].samples;
    all.insert(all.end(), recorder.frames[1].samples.begin(), recorder.frames[1].samples.end());
    const ZetToneFit fit = ZetToneFitMeasure(all, 200, 440.0, 48000);
    EXPECT_NEAR(fit.amplitude, 8000.0, 80.0);
    EXPECT_GT(fit.sinadDb, 40.0);
}

TEST_F(AudioCapturer, SyntheticMicrophoneLoopsItsWavFile) {
    ZetWav wav;
    wav.sampleRate = 16000;
    wav.numChannels = 1;
    // A ramp from -9000 to 8723 in which no value occurs twice, so a wrong position in the loop
    // changes the samples.
    for (int i = 0; i < 480; ++i) // 30 ms
        wav.samples.push_back((int16_t)(i * 37 - 9000));
    const std::string path = testing::TempDir() + "zet_fake_microphone." + std::to_string(getpid()) + ".wav";
    ASSERT_TRUE(ZetWavWrite(path, wav));
    setenv("NORVU_FAKE_MICROPHONE_WAV", path.c_str(), 1);
    ASSERT_TRUE(Start(16000, 1));
    ASSERT_TRUE(ZetAudioFakeCapturerStep(&capturer, 8));
    ASSERT_EQ(recorder.frames.size(), 2u);
    std::vector<std::vector<int16_t>> packets;
    for (int p = 0; p < 8; ++p) {
        packets.emplace_back();
        // Each packet is 160 samples, or 10 ms at 16000 Hz, and the file holds three of them.
        // Packet 3 starts at 480 % 480 = 0 again, and the eight packets run through the file two
        // and two thirds times.
        for (int i = 0; i < 160; ++i)
            packets.back().push_back(wav.samples[(p * 160 + i) % 480]);
    }
    // The file already has the requested format, but the expected samples still go through the
    // buffer, as the capturer's do. 640 samples are one 40 ms frame.
    const std::vector<int16_t> expected = BufferConversion(packets, 16000, 1, 16000, 1, 640, allocator);
    std::vector<int16_t> all = recorder.frames[0].samples;
    all.insert(all.end(), recorder.frames[1].samples.begin(), recorder.frames[1].samples.end());
    EXPECT_EQ(all, expected);
    // The device is stopped before its file is removed.
    ZetAudioCapturerStop(&capturer);
    remove(path.c_str());
}

TEST_F(AudioCapturer, UnreadableWavFailsTheStart) {
    setenv("NORVU_FAKE_MICROPHONE_WAV", "/nonexistent/zet.wav", 1);
    EXPECT_FALSE(Start(16000, 1));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Failed to start audio capturer"), 1u);
    // A start that fails leaves the capturer stopped, not half started, so it can still be
    // destructed as usual.
    EXPECT_EQ(ZetAudioCapturerGetState(&capturer), ZET_AUDIO_DEVICE_STATE_STOPPED);
}

TEST_F(AudioCapturer, SteadyCaptureAllocatesNothing) {
    ASSERT_TRUE(Start(32000, 1));
    // Two frames' worth of packets first, so that whatever is allocated once on the way is there
    // before the count is taken.
    Push(8);
    const size_t before = allocator.allocations();
    Push(40);
    // Only the library's allocator is counted. The vectors that Push and the recorder fill use the
    // standard one and do not disturb the figure.
    EXPECT_EQ(allocator.allocations(), before);
    // Guards against an empty success: 48 packets are 480 ms, twelve frames at most, of which the
    // conversion may hold one back.
    EXPECT_GE(recorder.frames.size(), 11u);
}

} // namespace
