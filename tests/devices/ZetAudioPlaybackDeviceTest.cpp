// The speaker and its streams on the synthetic back-end. Tests pull chunks
// themselves as the playback thread would, except where the thread and the
// speaker file are under test. Stream buffers are turned non-adaptive where
// exact samples are compared, so that only the mixing is under test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "ZetAudioDeviceTestSupport.h"
#include "support/ZetToolRun.h"
#include "support/ZetWavFile.h"

namespace {

// Checks how a speaker mixes its streams, scales them by volume, plays tones and keeps its list of
// active streams. The fixture starts one device at 32000 Hz mono; Play hands a stream one 20 ms
// frame and Pull asks the device for one chunk, so a test decides exactly when mixing happens. A
// stream joins the active list with an accepted frame and drops out when a pull finds nothing in
// it. Each pull also reaches OutputRecorder through the output callback. The last test lets the
// playback thread do the pulling and compares the recorded chunks with the file the synthetic
// speaker wrote.
constexpr uint64_t kFrameNs = 20000000;
constexpr uint32_t kChunk = 640; // 20 ms at 32000 Hz mono

// Keeps a copy of each chunk the output callback receives. It has no lock, so the chunks may be
// read only while no playback thread is delivering.
struct OutputRecorder {
    std::vector<std::vector<int16_t>> chunks;
    void *userData = nullptr;

    static void Take(ZetAudioPlaybackDevice *device, ZetPcmFrame *frame, void *userData) {
        auto *self = static_cast<OutputRecorder *>(userData);
        const int16_t *data = ZetPcmFrameGetSamples(frame);
        self->chunks.emplace_back(data, data + ZetPcmFrameGetNumSamples(frame));
        // Taken from the device and not from the callback's argument, so a test can see which user
        // data the device itself holds.
        self->userData = device->userData;
    }
};

// The count is in samples over all channels, so 20 ms of 48 kHz stereo need 1920.
std::vector<int16_t> Constant(int16_t value, size_t count = kChunk) { return std::vector<int16_t>(count, value); }

class AudioPlayback : public AudioDeviceFixture {
  protected:
    void SetUp() override {
        AudioDeviceFixture::SetUp();
        ASSERT_NE(ZetAudioPlaybackDeviceConstruct(&device, "Speaker One", "spk-1", "Maker", nullptr, ZET_FALSE,
                                                  allocator),
                  nullptr);
        // Set before the start, so that the callback is in place for the very first chunk.
        ZetAudioPlaybackDeviceSetOutputCallback(&device, OutputRecorder::Take);
        ASSERT_TRUE(ZetAudioPlaybackDeviceStart(&device, 32000, 1, 16, &output));
    }
    void TearDown() override {
        // Tests leave their streams on the device, so these are removed before it is destructed;
        // the base fixture goes last because device and streams use its allocator.
        ZetAudioPlaybackDeviceRemoveAllStreams(&device);
        ZetAudioPlaybackDeviceDestruct(&device);
        AudioDeviceFixture::TearDown();
    }
    // The stream comes back started but not yet active, as it has had no frame. A null stream is
    // reported with EXPECT because googletest's ASSERT macros cannot be used in a function that
    // returns a value.
    ZetAudioPlaybackStream *AddStream(bool adaptive = false) {
        ZetAudioPlaybackStream *stream = ZetAudioPlaybackDeviceAddStream(&device, nullptr);
        EXPECT_NE(stream, nullptr);
        ZetAudioBufferSetAdaptive(&stream->buffer, adaptive ? ZET_TRUE : ZET_FALSE);
        ZetAudioPlaybackStreamStart(stream);
        return stream;
    }
    // The index becomes the frame's time, index times 20 ms, so successive frames of one stream
    // need rising indexes. Energy and samples are read back after the call because the stream
    // scales what the frame carries, which shows the volume's effect before the buffer and the
    // mixer touch it.
    bool Play(ZetAudioPlaybackStream *stream, const std::vector<int16_t> &samples, uint32_t index,
              int32_t energy = 0, bool withEnergy = false, int32_t *energyAfter = nullptr,
              std::vector<int16_t> *samplesAfter = nullptr) {
        TestAudioFrame frame(allocator, samples, 32000, 1, index * kFrameNs);
        frame.get()->energyValid = withEnergy ? ZET_TRUE : ZET_FALSE;
        frame.get()->energy = energy;
        const bool ok = ZetAudioPlaybackStreamPlayAudioFrame(stream, frame.get());
        if (energyAfter != nullptr)
            *energyAfter = frame.get()->energy;
        if (samplesAfter != nullptr)
            *samplesAfter = frame.samples();
        return ok;
    }
    std::vector<int16_t> Pull(uint32_t count = kChunk) {
        // Filled with a value no test expects, so samples the device left unwritten do not pass
        // for silence.
        std::vector<int16_t> out(count, 12345);
        EXPECT_TRUE(ZetAudioPlaybackDeviceGetSamples(&device, out.data(), count));
        return out;
    }

    ZetAudioPlaybackDevice device{};
    OutputRecorder output;
};

TEST_F(AudioPlayback, SilenceWithoutStreamsStillRunsTheCallback) {
    EXPECT_EQ(Pull(), Constant(0));
    ASSERT_EQ(output.chunks.size(), 1u);
    EXPECT_EQ(output.chunks[0], Constant(0));
    // The pointer given to the start must be the one the device holds when it calls back.
    EXPECT_EQ(output.userData, &output);
}

TEST_F(AudioPlayback, StarvedStreamLeavesTheActiveListAndReturnsWithItsNextFrame) {
    ZetAudioPlaybackStream *stream = AddStream();
    EXPECT_FALSE(ZetAudioPlaybackStreamIsActive(stream));
    ASSERT_TRUE(Play(stream, Constant(1000), 0));
    EXPECT_TRUE(ZetAudioPlaybackStreamIsActive(stream));
    Pull();
    // The first pull used up the only frame, yet the stream stays active: emptying the buffer does
    // not take it off the list, only a later pull that finds it empty does.
    EXPECT_TRUE(ZetAudioPlaybackStreamIsActive(stream));
    EXPECT_EQ(Pull(), Constant(0)); // nothing left: silence, and out of the list
    EXPECT_FALSE(ZetAudioPlaybackStreamIsActive(stream));
    EXPECT_EQ(device.activeHead, nullptr);
    ASSERT_TRUE(Play(stream, Constant(1000), 1));
    EXPECT_TRUE(ZetAudioPlaybackStreamIsActive(stream));
    // Compared with silence only, since this test is about the stream being mixed again and not
    // about the exact samples its buffer returns.
    EXPECT_NE(Pull(), Constant(0));
}

// The device's active list from head to tail, at most 8 entries (a loop shows as 8).
std::vector<ZetAudioPlaybackStream *> ActiveList(const ZetAudioPlaybackDevice &device) {
    std::vector<ZetAudioPlaybackStream *> list;
    for (ZetAudioPlaybackStream *s = device.activeHead; s != nullptr && list.size() < 8; s = s->activeNext)
        list.push_back(s);
    return list;
}

// A stream marked inactive from outside while it is still in the active list:
// its removal takes it out of the list, so that the mix never reads it after
// it is freed, and its next frame does not link it a second time.
TEST_F(AudioPlayback, StreamMarkedInactiveLeavesTheListOnlyByTheDevice) {
    for (const bool removed : {true, false}) {
        SCOPED_TRACE(removed ? "removed" : "played again");
        ZetAudioPlaybackStream *marked = AddStream();
        ZetAudioPlaybackStream *other = AddStream();
        ASSERT_TRUE(Play(marked, Constant(1000), 0));
        ASSERT_TRUE(Play(other, Constant(1000), 0));
        // This changes the stream's flag but leaves its links in the device's list, so flag and
        // list disagree from here on.
        ZetAudioPlaybackStreamSetActiveStatus(marked, ZET_FALSE);
        if (removed) {
            ASSERT_TRUE(ZetAudioPlaybackDeviceRemoveStream(&device, marked));
            EXPECT_EQ(ActiveList(device), std::vector<ZetAudioPlaybackStream *>{other});
        } else {
            ASSERT_TRUE(Play(marked, Constant(1000), 1));
            EXPECT_TRUE(ZetAudioPlaybackStreamIsActive(marked));
            // The marked stream keeps its old place at the head; had it been linked anew, it would
            // follow the other or appear twice. The extra parentheses keep the comma inside the
            // braces from splitting the macro's arguments.
            EXPECT_EQ(ActiveList(device), (std::vector<ZetAudioPlaybackStream *>{marked, other}));
        }
        EXPECT_EQ(device.activeTail, other);
        // Walks the list in a real mix after the change, with the other stream's frame still there
        // to be heard.
        EXPECT_NE(Pull(), Constant(0));
        // Empties the device so that the second round starts with no streams left from the first.
        ZetAudioPlaybackDeviceRemoveAllStreams(&device);
        EXPECT_EQ(device.activeHead, nullptr);
    }
}

TEST_F(AudioPlayback, StreamAndDeviceVolumesScaleSamplesAndEnergy) {
    // The two volumes multiply as percentages. In the second case 10000 times 5 is 50000 and is
    // cut to 32767, while the energy still rises by the full 12, from -10 to 2. In the last, 200
    // and 50 make 100 %, so sample and energy stay as they were.
    struct Case {
        uint32_t deviceVolume;
        uint32_t streamVolume;
        int16_t sample;
        int16_t scaled;
        int32_t energy;
        int32_t energyAfter;
    };
    // 500 x 100 / 100 = 500 % adds 12 dB; 0 % takes 60 dB, floored at -96; 50 % takes 6 dB.
    const Case cases[] = {{500, 100, 1000, 5000, -30, -18},
                          {500, 100, 10000, 32767, -10, 2},
                          {100, 0, 1000, 0, -50, -96},
                          {100, 50, 1000, 500, -30, -36},
                          {200, 50, 1000, 1000, -30, -30}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.deviceVolume << " " << c.streamVolume);
        ZetAudioPlaybackDeviceSetVolume(&device, c.deviceVolume);
        ZetAudioPlaybackStream *stream = AddStream();
        ZetAudioPlaybackStreamSetVolume(stream, c.streamVolume);
        int32_t energy = 0;
        std::vector<int16_t> samples;
        ASSERT_TRUE(Play(stream, Constant(c.sample), 0, c.energy, true, &energy, &samples));
        EXPECT_EQ(energy, c.energyAfter);
        EXPECT_EQ(samples, Constant(c.scaled));
        // The next case gets a stream of its own, with nothing buffered from this one.
        ZetAudioPlaybackDeviceRemoveStream(&device, stream);
    }
}

// The producer's samples are shared with the frame it hands over: scaling
// must not reach them, and a frame without its energy keeps none made up.
TEST_F(AudioPlayback, ScalingLeavesTheProducersSamplesAlone) {
    ZetAudioPlaybackDeviceSetVolume(&device, 200);
    ZetAudioPlaybackStream *stream = AddStream();
    // Built by hand and not through Play, because the test needs its own handle on the producer's
    // samples after the frame has been handed over.
    ZetPcmFrame pcm;
    ZetPcmFrameConstruct(&pcm, 16, 32000, 1, allocator);
    const std::vector<int16_t> original = Constant(700);
    ZetPcmFrameSetSamples(&pcm, kChunk, original.data());
    ZetMediaFrame frame;
    ASSERT_NE(ZetMediaFrameConstructAudio(&frame, &pcm, 0, 0, allocator), nullptr);
    ASSERT_TRUE(ZetAudioPlaybackStreamPlayAudioFrame(stream, &frame));
    EXPECT_EQ(std::vector<int16_t>(ZetPcmFrameGetSamples(&pcm), ZetPcmFrameGetSamples(&pcm) + kChunk), original);
    // The scaled samples are fetched through the media frame, which by now leads to other storage
    // than the producer's: 700 at 200 % is 1400 there and still 700 in pcm.
    const int16_t *scaled = ZetPcmFrameGetSamples(ZetMediaFrameGetPcmFrame(&frame));
    EXPECT_EQ(scaled[0], 1400);
    ZetMediaFrameDestruct(&frame);
    ZetPcmFrameDestruct(&pcm);
}

TEST_F(AudioPlayback, DeviceMuteDropsNewFramesWhileBufferedOnesPlay) {
    ZetAudioPlaybackStream *stream = AddStream();
    ASSERT_TRUE(Play(stream, Constant(1000), 0));
    ASSERT_TRUE(Play(stream, Constant(1000), 1));
    ZetAudioPlaybackDeviceMute(&device);
    // Measured with two frames queued and the mute already on, so the equal value after the third
    // Play shows that this frame was dropped, although Play reports success.
    const uint64_t buffered = ZetAudioPlaybackStreamGetBufferedDelay(stream);
    EXPECT_TRUE(Play(stream, Constant(1000), 2));
    EXPECT_EQ(ZetAudioPlaybackStreamGetBufferedDelay(stream), buffered);
    // Mute acts on frames coming in, not on the mix, so what was queued earlier is still heard and
    // the delay shrinks.
    EXPECT_NE(Pull(), Constant(0));
    EXPECT_LT(ZetAudioPlaybackStreamGetBufferedDelay(stream), buffered);
}

TEST_F(AudioPlayback, StoppedOrMutedStreamDropsFramesWithSuccess) {
    ZetAudioPlaybackStream *stream = AddStream();
    ZetAudioPlaybackStreamMute(stream);
    EXPECT_TRUE(Play(stream, Constant(1000), 0));
    EXPECT_FALSE(ZetAudioPlaybackStreamIsActive(stream));
    // The mute is lifted before the stop, so the second drop can only come from the stream being
    // stopped.
    ZetAudioPlaybackStreamUnmute(stream);
    ZetAudioPlaybackStreamStop(stream);
    EXPECT_TRUE(Play(stream, Constant(1000), 0));
    EXPECT_FALSE(ZetAudioPlaybackStreamIsActive(stream));
    EXPECT_EQ(ZetAudioPlaybackStreamGetBufferedDelay(stream), 0u);
}

TEST_F(AudioPlayback, OversizedRequestIsRefusedUntouched) {
    // 5001 is one sample above the largest request served, as the pull of 5000 at the end shows.
    // The refusal must leave the caller's buffer alone and must not run the output callback.
    std::vector<int16_t> out(5001, 7);
    EXPECT_FALSE(ZetAudioPlaybackDeviceGetSamples(&device, out.data(), 5001));
    EXPECT_EQ(out, std::vector<int16_t>(5001, 7));
    EXPECT_TRUE(output.chunks.empty());
    EXPECT_EQ(Pull(5000).size(), 5000u);
}

TEST_F(AudioPlayback, StreamAtTheCountIsAnError) {
    ZetAudioPlaybackStream *stream = AddStream();
    EXPECT_EQ(ZetAudioPlaybackDeviceGetStreamAt(&device, 0), stream);
    // Valid positions run from 0 to the count less one, so with one stream position 1 already
    // fails, with an error in the log and a null result.
    EXPECT_EQ(ZetAudioPlaybackDeviceGetStreamAt(&device, 1), nullptr);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Position 1 exceeds the number of present audio playback devices"), 1u);
    EXPECT_TRUE(ZetAudioPlaybackDeviceRemoveStream(&device, stream));
    EXPECT_EQ(ZetAudioPlaybackDeviceGetNumStreams(&device), 0u);
}

TEST_F(AudioPlayback, AnotherDevicesStreamIsNotRemoved) {
    ZetAudioPlaybackDevice other{};
    ASSERT_NE(ZetAudioPlaybackDeviceConstruct(&other, "Speaker Two", "spk-2", "Maker", nullptr, ZET_FALSE, allocator),
              nullptr);
    ASSERT_TRUE(ZetAudioPlaybackDeviceStart(&other, 32000, 1, 16, nullptr));
    ZetAudioPlaybackStream *foreign = ZetAudioPlaybackDeviceAddStream(&other, nullptr);
    ZetAudioPlaybackStreamStart(foreign);
    // The stream belongs to the other device, so the refusal must have no side effect: it stays
    // started and still counts there.
    EXPECT_FALSE(ZetAudioPlaybackDeviceRemoveStream(&device, foreign));
    EXPECT_TRUE(ZetAudioPlaybackStreamIsStarted(foreign));
    EXPECT_EQ(ZetAudioPlaybackDeviceGetNumStreams(&other), 1u);
    ZetAudioPlaybackDeviceRemoveAllStreams(&other);
    ZetAudioPlaybackDeviceDestruct(&other);
}

TEST_F(AudioPlayback, SecondStartKeepsFormatAndUserData) {
    int other = 0;
    // Starting a started device succeeds but changes nothing, so callers must not take success to
    // mean that the format they asked for is in use.
    EXPECT_TRUE(ZetAudioPlaybackDeviceStart(&device, 48000, 2, 16, &other));
    EXPECT_EQ(ZetAudioPlaybackDeviceGetSampleRate(&device), 32000u);
    EXPECT_EQ(ZetAudioPlaybackDeviceGetNumChannels(&device), 1u);
    Pull();
    EXPECT_EQ(output.userData, &output);
}

TEST_F(AudioPlayback, TwoStreamsMixWithSaturation) {
    ZetAudioPlaybackStream *a = AddStream();
    ZetAudioPlaybackStream *b = AddStream();
    // The inputs add up to 30000 + 10i, which passes 32767 from i = 277 on, where the sum is
    // 32770. The chunk thus has a part that fits and a part that must be cut.
    std::vector<int16_t> rampA, rampB;
    for (uint32_t i = 0; i < kChunk; ++i) {
        rampA.push_back((int16_t)(i * 40));
        rampB.push_back((int16_t)(30000 - i * 30));
    }
    ASSERT_TRUE(Play(a, rampA, 0));
    ASSERT_TRUE(Play(b, rampB, 0));
    // Each stream's buffer alone, as the audio library makes it.
    auto alone = [&](const std::vector<int16_t> &samples) {
        ZetAudioBuffer buffer;
        EXPECT_NE(ZetAudioBufferConstruct(&buffer, 32000, 16, 1, allocator), nullptr);
        ZetAudioBufferSetAdaptive(&buffer, ZET_FALSE);
        TestAudioFrame frame(allocator, samples, 32000, 1, 0);
        EXPECT_TRUE(ZetAudioBufferAddFrame(&buffer, frame.get()));
        std::vector<int16_t> out(kChunk);
        EXPECT_TRUE(ZetAudioBufferGetSamples(&buffer, out.data(), kChunk));
        ZetAudioBufferDestruct(&buffer);
        return out;
    };
    const std::vector<int16_t> outA = alone(rampA), outB = alone(rampB);
    std::vector<int16_t> expected;
    bool saturated = false;
    for (uint32_t i = 0; i < kChunk; ++i) {
        // Summed in 32 bits and clamped afterwards; a sum kept in 16 bits would wrap to a negative
        // value where the mix should stay at its peak.
        const int32_t sum = outA[i] + outB[i];
        saturated = saturated || sum > 32767 || sum < -32768;
        expected.push_back((int16_t)std::clamp(sum, -32768, 32767));
    }
    // Guards the test itself: without an overflow somewhere, the comparison below would not
    // exercise the saturation.
    EXPECT_TRUE(saturated);
    EXPECT_EQ(Pull(), expected);
}

TEST_F(AudioPlayback, QueuedToneIsMixedOverSilence) {
    ASSERT_TRUE(ZetAudioPlaybackDeviceAddTone(&device, '5', 20));
    const std::vector<int16_t> tone = Pull();
    EXPECT_NE(tone, Constant(0));
    // The tone was queued for 20 ms, exactly one chunk, so nothing of it may reach the second
    // pull.
    EXPECT_EQ(Pull(), Constant(0));
}

// Fifty active streams: one pass mixes 49 of them, the fiftieth waits for the next.
TEST_F(AudioPlayback, StreamsBeyondOnePassWaitForTheNext) {
    std::vector<ZetAudioPlaybackStream *> streams;
    for (int i = 0; i < 50; ++i) {
        streams.push_back(AddStream());
        ASSERT_TRUE(Play(streams.back(), Constant(10), 0));
        // Two frames each, so a stream served in both passes does not run dry and drop out of the
        // list during the test.
        ASSERT_TRUE(Play(streams.back(), Constant(10), 1));
    }
    const uint64_t full = ZetAudioPlaybackStreamGetBufferedDelay(streams[0]);
    Pull();
    EXPECT_LT(ZetAudioPlaybackStreamGetBufferedDelay(streams[48]), full);
    EXPECT_EQ(ZetAudioPlaybackStreamGetBufferedDelay(streams[49]), full);
    Pull();
    // The second pass must not simply take the same 49 from the head again, or the last stream
    // would never be heard.
    EXPECT_LT(ZetAudioPlaybackStreamGetBufferedDelay(streams[49]), full);
    // Both passes meet fifty active streams, yet the warning is expected once.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING,
                        "More than 49 active streams on Speaker One; the others wait for a later pass"),
              1u);
    for (ZetAudioPlaybackStream *s : streams)
        EXPECT_TRUE(ZetAudioPlaybackStreamIsActive(s));
}

TEST_F(AudioPlayback, StatisticsListTheActiveStreams) {
    ZetAudioPlaybackStream *a = AddStream();
    ZetAudioPlaybackStream *b = AddStream();
    // This third stream gets no frame and so is not active; the size of 2 below shows that it is
    // left out.
    AddStream();
    ASSERT_TRUE(ZetAudioPlaybackStreamSetName(a, "alice"));
    ASSERT_TRUE(ZetAudioPlaybackStreamSetName(b, "bob"));
    // The second stream plays first, so the statistics must follow the order in which streams
    // became active and not the order in which they were added.
    ASSERT_TRUE(Play(b, Constant(1), 0));
    ASSERT_TRUE(Play(a, Constant(1), 0));
    ZetVector_ZetAudioBufferStats stats;
    ZetVector_ZetAudioBufferStatsConstructDefault(&stats, allocator);
    ASSERT_TRUE(ZetAudioPlaybackDeviceGetStreamStatistics(&device, &stats));
    ASSERT_EQ(ZetVector_ZetAudioBufferStatsSize(&stats), 2u);
    EXPECT_STREQ(ZetStringCStr(&stats.begin[0].name), "bob");
    EXPECT_STREQ(ZetStringCStr(&stats.begin[1].name), "alice");
    ZetVector_ZetAudioBufferStatsDestruct(&stats);
}

TEST_F(AudioPlayback, ModeIsMixedAndCannotBeSet) {
    // Starts at a value other than the expected mode, so the check fails if the call succeeds
    // without writing.
    uint32_t mode = 9;
    EXPECT_TRUE(ZetAudioPlaybackDeviceGetMode(&device, &mode));
    EXPECT_EQ(mode, (uint32_t)ZET_AUDIO_PLAYBACK_MODE_MIXED);
    EXPECT_FALSE(ZetAudioPlaybackDeviceSetMode(&device, ZET_AUDIO_PLAYBACK_MODE_EXCLUSIVE));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_ERROR, "Failed to set audio playback mode to exclusive"), 1u);
    EXPECT_TRUE(ZetAudioPlaybackDeviceShowControlPanel(&device));
}

TEST_F(AudioPlayback, CopyIsRefusedWhileStarted) {
    ZetAudioPlaybackDevice copy{};
    // A refused copy returns null and leaves nothing to destruct, so the same storage serves for
    // the second attempt once the device is stopped.
    EXPECT_EQ(ZetAudioPlaybackDeviceConstructCopy(&copy, &device), nullptr);
    ZetAudioPlaybackDeviceStop(&device);
    ASSERT_EQ(ZetAudioPlaybackDeviceConstructCopy(&copy, &device), &copy);
    EXPECT_TRUE(ZetAudioPlaybackDeviceEqual(&copy, &device));
    ZetAudioPlaybackDeviceDestruct(&copy);
}

TEST_F(AudioPlayback, SteadyMixingAllocatesNothing) {
    ZetAudioPlaybackStream *a = AddStream();
    ZetAudioPlaybackStream *b = AddStream();
    // Eight frames per stream outlast the seven pulls below, so no stream starves while
    // allocations are counted.
    for (uint32_t i = 0; i < 8; ++i) {
        ASSERT_TRUE(Play(a, Constant(100), i));
        ASSERT_TRUE(Play(b, Constant(200), i));
    }
    ZetAudioPlaybackDeviceStartTone(&device, '1');
    // One pull before counting lets anything set up on first use be allocated outside the measured
    // stretch.
    Pull();
    const size_t before = allocator.allocations();
    for (int i = 0; i < 6; ++i)
        Pull();
    EXPECT_EQ(allocator.allocations(), before);
    // Shows that the measured pulls had streams to mix; with starved ones the count would stay
    // level without proving anything.
    EXPECT_TRUE(ZetAudioPlaybackStreamIsActive(a));
}

TEST_F(AudioPlayback, VirtualSwitchRebuildsTheStreams) {
    ZetAudioPlaybackDevice virtualSpeaker{};
    ASSERT_NE(ZetAudioPlaybackDeviceConstruct(&virtualSpeaker, "Same as system", "0", "Default OS device", nullptr,
                                              ZET_TRUE, allocator),
              nullptr);
    ASSERT_TRUE(ZetAudioPlaybackDeviceStart(&virtualSpeaker, 48000, 2, 16, nullptr));
    int owner = 0;
    ZetAudioPlaybackStream *stream = ZetAudioPlaybackDeviceAddStream(&virtualSpeaker, &owner);
    ASSERT_NE(stream, nullptr);
    ZetAudioPlaybackStreamSetName(stream, "remote");
    ZetAudioPlaybackStreamSetVolume(stream, 40);
    // 1920 samples are 20 ms of 48 kHz stereo, the virtual speaker's format and not that of the
    // 32000 Hz device it is switched to.
    TestAudioFrame frame(allocator, Constant(5, 1920), 48000, 2, 0);
    ASSERT_TRUE(ZetAudioPlaybackStreamPlayAudioFrame(stream, frame.get()));
    // The streams are rebuilt in place, so the pointer stays usable. Name, volume, buffered audio
    // and active state return to their defaults, while the started state and the owner's user data
    // survive.
    EXPECT_TRUE(ZetAudioPlaybackDeviceSwitchVirtualDevice(&virtualSpeaker, &device));
    EXPECT_TRUE(ZetAudioPlaybackDeviceIsStarted(&virtualSpeaker));
    EXPECT_STREQ(ZetStringCStr(ZetAudioPlaybackDeviceGetPhysicalId(&virtualSpeaker)), "spk-1");
    EXPECT_STREQ(ZetStringCStr(&stream->name), "");
    EXPECT_EQ(ZetAudioPlaybackStreamGetVolume(stream), 100u);
    EXPECT_FALSE(ZetAudioPlaybackStreamIsActive(stream));
    EXPECT_TRUE(ZetAudioPlaybackStreamIsStarted(stream));
    EXPECT_EQ(ZetAudioPlaybackStreamGetBufferedDelay(stream), 0u);
    EXPECT_EQ(ZetAudioPlaybackStreamGetUserData(stream), &owner);
    // The stream's buffer keeps the rate the virtual speaker was started with, though the device
    // now behind it runs at 32000 Hz.
    EXPECT_EQ(stream->buffer.sampleRate, 48000u);
    ZetAudioPlaybackDeviceRemoveAllStreams(&virtualSpeaker);
    ZetAudioPlaybackDeviceDestruct(&virtualSpeaker);
}

// 20 log10 of the gain ratio to the nearest integer, worked out by Python.
TEST(AudioGain, TableMatchesTwentyLogTen) {
    const auto [status, printed] = ZetRunToolOnDocuments(
        {"import math\n"
         "print(' '.join(str(round(20 * math.log10(g / 100))) for g in range(1, 10)))\n"
         "print(' '.join(str(round(20 * math.log10((k + 1) / 10))) for k in range(40)))\n"},
        "python3");
    ASSERT_EQ(status, 0) << printed;
    std::istringstream in(printed);
    // Gains 1 to 9 each have a value of their own: 5 % gives -26.
    for (uint32_t g = 1; g <= 9; ++g) {
        int expected = 0;
        in >> expected;
        EXPECT_EQ(ZetAudioGainToDb(g), expected) << g;
    }
    for (uint32_t k = 0; k < 40; ++k) {
        int expected = 0;
        in >> expected;
        // From 10 up, a gain shares the value of the next full ten: 41 to 50 all give -6, the
        // value for 50. In the first group, gains below 10 were covered above and are replaced by
        // 10, which gives -20.
        for (uint32_t gain = 10 * k + 1; gain <= 10 * k + 10; ++gain)
            EXPECT_EQ(ZetAudioGainToDb(gain < 10 ? 10 : gain), expected) << gain;
    }
    // Zero has no logarithm, so it gets a fixed floor of -60. At the other end, gains far beyond
    // the table stay at its last value, 12.
    EXPECT_EQ(ZetAudioGainToDb(0), -60);
    EXPECT_EQ(ZetAudioGainToDb(5000), 12);
}

// The playback thread itself: what the output callback saw lands in the speaker file, in order.
TEST_F(AudioPlayback, SyntheticSpeakerWritesEveryChunkToItsFile) {
    const std::string path = testing::TempDir() + "zet_fake_speaker." + std::to_string(getpid()) + ".wav";
    // Names the output file for the synthetic speaker and is set before the device is constructed
    // and started.
    setenv("NORVU_FAKE_SPEAKER_WAV", path.c_str(), 1);
    ZetAudioPlaybackDevice speaker{};
    ASSERT_NE(ZetAudioPlaybackDeviceConstruct(&speaker, "Speaker Two", "spk-2", "Maker", nullptr, ZET_FALSE,
                                              allocator),
              nullptr);
    OutputRecorder seen;
    ZetAudioPlaybackDeviceSetOutputCallback(&speaker, OutputRecorder::Take);
    ASSERT_TRUE(ZetAudioPlaybackDeviceStart(&speaker, 16000, 2, 16, &seen));
    ZetAudioPlaybackStream *stream = ZetAudioPlaybackDeviceAddStream(&speaker, nullptr);
    ZetAudioBufferSetAdaptive(&stream->buffer, ZET_FALSE);
    ZetAudioPlaybackStreamStart(stream);
    for (uint32_t i = 0; i < 3; ++i) {
        std::vector<int16_t> samples;
        for (uint32_t n = 0; n < 640; ++n)
            samples.push_back((int16_t)(i * 1000 + n));
        TestAudioFrame frame(allocator, samples, 16000, 2, i * kFrameNs);
        ASSERT_TRUE(ZetAudioPlaybackStreamPlayAudioFrame(stream, frame.get()));
    }
    ZetAudioPlaybackDeviceAddTone(&speaker, '#', 40);
    // Five steps cover the three queued frames, with the 40 ms tone over the first two, and then
    // two chunks with nothing left to play, which must reach the file as well.
    ASSERT_TRUE(ZetAudioFakePlaybackStep(&speaker, 5));
    // Stopped before anything is compared: the recorder has no lock, and the file is read only
    // once playback has finished.
    ZetAudioPlaybackDeviceStop(&speaker);
    ZetWav wav;
    ASSERT_TRUE(ZetWavRead(path, &wav));
    EXPECT_EQ(wav.sampleRate, 16000u);
    EXPECT_EQ(wav.numChannels, 2u);
    ASSERT_EQ(seen.chunks.size(), 5u);
    std::vector<int16_t> all;
    for (const std::vector<int16_t> &chunk : seen.chunks) {
        EXPECT_EQ(chunk.size(), 640u);
        all.insert(all.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(wav.samples, all);
    // Two silent recordings would also be equal, so this makes sure that sound was written.
    EXPECT_NE(all, std::vector<int16_t>(all.size(), 0));
    ZetAudioPlaybackDeviceRemoveAllStreams(&speaker);
    ZetAudioPlaybackDeviceDestruct(&speaker);
    remove(path.c_str());
}

} // namespace
