// The renderer's audio: players and their streams on synthetic speakers paced
// by hand, speaker switches, the output callback's gain and far-end energy,
// the level sox measures in the speaker's file, and the lip-sync delay given
// to a participant's video window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ZetAppRendererCallFixture.h"
#include "appframework/ZetAppFramework.h"
#include "appframework/ZetAppParticipant.h"
#include "appframework/ZetAppRenderer.h"
#include "appframework/ZetAppRendererAudio.h"
#include "audio/ZetAudioTone.h"
#include "client/ZetRemoteParticipant.h"
#include "devices/ZetAudioBackEnd.h"
#include "devices/ZetAudioCapturer.h"
#include "devices/ZetAudioFake.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"

// Named: the folder's tests are built as one unit.
namespace renderer_audio_test {

using renderer_fixture::Party;
constexpr uint32_t kRate = 32000; // a synthetic speaker's own format: 32000 Hz mono
constexpr uint32_t kFrameSamples = 640; // 20 ms

// A sine of RMS -20 dBFS (peak 0.1 * sqrt 2 of full scale), one frame from sample `first` on.
std::vector<int16_t> Sine(uint32_t first) {
    // The phase comes from the absolute sample index, so frames asked for at 0, 640, 1280 and so
    // on join into one unbroken sine. At 32 samples a period a frame holds 20 whole periods. The
    // peak is about 4634, which leaves room for a 4 dB boost (about 7345) without clipping in 16
    // bits.
    std::vector<int16_t> samples;
    for (uint32_t n = first; n < first + kFrameSamples; ++n)
        samples.push_back(int16_t(std::lround(32768.0 * 0.1 * std::sqrt(2.0) * std::sin(2 * M_PI * 1000.0 * n / kRate))));
    return samples;
}

// A received "*PCM" frame over its own samples.
struct AudioFrame {
    // The PCM frame is only a step towards the media frame and is destructed here, so from then on
    // `frame` is the one thing to use and to destruct.
    AudioFrame(ZetAllocator *allocator, const std::vector<int16_t> &samples) {
        ZetPcmFrame pcm;
        ZetPcmFrameConstruct(&pcm, 16, kRate, 1, allocator);
        ZetPcmFrameSetSamples(&pcm, uint32_t(samples.size()), samples.data());
        EXPECT_NE(ZetMediaFrameConstructAudio(&frame, &pcm, 0, 0, allocator), nullptr);
        ZetPcmFrameDestruct(&pcm);
    }
    ~AudioFrame() { ZetMediaFrameDestruct(&frame); }
    ZetMediaFrame frame{};
};

// Owns one playback device for a test. The destructor stops the device before it removes the
// streams, and removes them before the device itself goes, so streams a test left behind do not
// outlast it.
struct Speaker {
    explicit Speaker(ZetAllocator *allocator, const char *name, const char *id) {
        EXPECT_NE(ZetAudioPlaybackDeviceConstruct(&device, name, id, "Maker", nullptr, ZET_FALSE, allocator), nullptr);
    }
    ~Speaker() {
        ZetAudioPlaybackDeviceStop(&device);
        ZetAudioPlaybackDeviceRemoveAllStreams(&device);
        ZetAudioPlaybackDeviceDestruct(&device);
    }
    ZetAudioPlaybackDevice device{};
};

class AppRendererAudio : public renderer_fixture::AppRendererFixture {
  protected:
    // The order matters: the environment is set before the back end is reset, and the device layer
    // is initialised after both. The base SetUp then makes the call, which Build needs for the
    // renderer.
    void SetUp() override {
        const char *framework = getenv("NORVU_AUDIO_FRAMEWORK");
        // The old value is copied because the pointer from getenv may not survive the setenv
        // below. A null pointer records that the variable was not set, which TearDown must tell
        // apart from an empty value.
        savedFramework_ = framework != nullptr ? std::make_unique<std::string>(framework) : nullptr;
        setenv("NORVU_AUDIO_FRAMEWORK", "Fake", 1);
        unsetenv("NORVU_FAKE_SPEAKER_WAV");
        ZetAudioBackEndReset();
        // With manual pacing a speaker moves on by the chunks given to ZetAudioFakePlaybackStep,
        // so a test decides how much is played between two frames.
        ZetAudioFakeSetManualPacing(ZET_TRUE);
        ASSERT_TRUE(ZetAudioPlaybackDeviceInitialize());
        AppRendererFixture::SetUp();
        Build(1280, 720);
    }

    // Undoes SetUp from the inside out: the renderer goes first because it may still use a
    // speaker, then the speakers, then the device layer. The back end is reset last, once the
    // environment is as it was found.
    void TearDown() override {
        AppRendererFixture::TearDown();
        speakers_.clear();
        ZetAudioPlaybackDeviceUninitialize();
        ZetAudioFakeSetManualPacing(ZET_FALSE);
        if (savedFramework_ != nullptr)
            setenv("NORVU_AUDIO_FRAMEWORK", savedFramework_->c_str(), 1);
        else
            unsetenv("NORVU_AUDIO_FRAMEWORK");
        ZetAudioBackEndReset();
    }

    // Each speaker has its own heap object, so the returned pointer stays good when a second
    // speaker makes the vector grow. The fixture keeps ownership.
    ZetAudioPlaybackDevice *NewSpeaker(const char *name, const char *id) {
        speakers_.push_back(std::make_unique<Speaker>(allocator_, name, id));
        return &speakers_.back()->device;
    }

    // Each participant here has a microphone and a camera: the audio tests need the first, and lip
    // sync needs both on the same participant.
    Party *Join(const std::string &name, const char *uri = nullptr) {
        return AppRendererFixture::Join(name, {ZET_MEDIA_TYPE_AUDIO, ZET_MEDIA_TYPE_VIDEO}, uri);
    }

    // Runs the local participant's media callback on the calling thread, so its effects can be
    // checked as soon as this returns. The frame dies at the end of the call.
    void Deliver(Party *p, const std::vector<int16_t> &samples) {
        AudioFrame f(allocator_, samples);
        lp_->callbacks.mediaReceived(lp_, 1, lp_->userData, &p->audio, 0, &f.frame.head);
    }

    // Getting a player must be paired with a release, and this does both, so the test holds
    // nothing afterwards; a player still held would make a speaker switch wait. The returned
    // stream is therefore only borrowed and must not be used after a switch or after the
    // participant leaves.
    ZetAudioPlaybackStream *StreamOf(Party *p) {
        ZetAppAudioPlayer *player = ZetAppAudioPlayerGet(&r_, &p->audio);
        if (player == nullptr)
            return nullptr;
        ZetAudioPlaybackStream *stream;
        {
            // The stream is read under the player's lock because a speaker switch can replace it.
            // The inner scope drops the lock before the player is released.
            ZetMutexGuard guard(&player->lock);
            stream = player->stream;
        }
        ReleaseAudioPlayerSourceData(player, &r_);
        return stream;
    }

    std::unique_ptr<std::string> savedFramework_;
    std::vector<std::unique_ptr<Speaker>> speakers_; // outlive the renderer
};

// Calls the output callback directly, with no stream or player, and checks two results for each
// case: the samples in the frame and the far-end energy kept beside them. With echo suppression
// on, volume 150 acts as 100, while volume 50 still lowers the sound.
TEST_F(AppRendererAudio, OutputGainBoostsOnlyWithoutEchoSuppressionAndShiftsTheEnergy) {
    // The cases switch echo suppression on and off, so the call has to have it before the table
    // means anything.
    ASSERT_NE(ZetAppParticipantGetAes(&call_), nullptr);
    ZetAudioPlaybackDevice *speaker = NewSpeaker("Speaker One", "spk-1");
    struct Case {
        bool echo;
        uint32_t volume;
        int32_t energy;       // the current far-end energy before
        bool boosted;         // samples louder, unchanged, or (false, quieter) lower
        bool quieter;
        int32_t afterTwo;     // the energy after two output frames
    } cases[] = {
        {true, 150, -30, false, false, -30},  // gain 100: nothing touched
        {false, 150, -30, true, false, -22},  // gain 150: +4 dB per frame
        {false, 150, -96, true, false, -96},  // silence stays silence
        {true, 50, -30, false, true, -42},    // gain 50: -6 dB per frame
        {false, 100, -30, false, false, -30}, // gain 100
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "echo " << c.echo << " volume " << c.volume << " energy " << c.energy);
        if (c.echo)
            ZetAppParticipantSetAesOn(&call_);
        else
            ZetAppParticipantSetAesOff(&call_);
        ZetAppRendererSetSpeakerVolume(&r_, c.volume);
        // Each case sets its own starting energy, so nothing carries over from the one before.
        r_.audio->currentEnergy.store(c.energy);
        // Two frames show that the shift adds up on the stored energy: at gain 150, -30 becomes
        // -26 and then -22. The samples start afresh at 1000 each time, so their expected level is
        // the same for both.
        for (int n = 0; n < 2; ++n) {
            ZetPcmFrame pcm;
            ZetPcmFrameConstruct(&pcm, 16, kRate, 1, allocator_);
            const std::vector<int16_t> in(kFrameSamples, 1000);
            ZetPcmFrameSetSamples(&pcm, kFrameSamples, in.data());
            ZetAppRendererOnPlaybackOutput(speaker, &pcm, &r_);
            // Every input sample is 1000, so one output sample shows the gain: 4 dB up is about
            // 1585 and 6 dB down about 501. The limits 1400 and 600 leave room for rounding.
            const int16_t out = ZetPcmFrameGetSamples(&pcm)[kFrameSamples / 2];
            if (c.boosted)
                EXPECT_GT(out, 1400);
            else if (c.quieter)
                EXPECT_LT(out, 600);
            else
                EXPECT_EQ(out, 1000);
            ZetPcmFrameDestruct(&pcm);
        }
        EXPECT_EQ(r_.audio->currentEnergy.load(), c.afterTwo);
    }
    // A volume above the range is not refused but cut to the top, 200.
    ZetAppRendererSetSpeakerVolume(&r_, 250);
    EXPECT_EQ(ZetAppRendererGetSpeakerVolume(&r_), 200u);
}

// Takes the whole path from a received frame through the player's stream and the output gain to
// the file the fake speaker writes, and has an outside tool judge the level.
TEST_F(AppRendererAudio, SoxMeasuresTheSineBoostedByTheSpeakerVolumeInTheSpeakersFile) {
    // The process id keeps test processes that run side by side from writing the same file.
    const std::string path = testing::TempDir() + "zet_renderer_speaker." + std::to_string(getpid()) + ".wav";
    // Set before the speaker is created and started; SetUp clears the variable, so other tests
    // write no file.
    setenv("NORVU_FAKE_SPEAKER_WAV", path.c_str(), 1);
    ZetAudioPlaybackDevice *speaker = NewSpeaker("Speaker One", "spk-1");
    ASSERT_TRUE(ZetAppRendererSetSpeakers(&r_, speaker, ZET_FALSE));
    ZetAppParticipantSetAesOff(&call_);
    ZetAppRendererSetSpeakerVolume(&r_, 150);
    Party *alice = Join("alice");
    ZetAudioPlaybackStream *stream = StreamOf(alice);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ZetStringCStr(&stream->name), std::string("alice"));
    EXPECT_EQ(ZetAudioPlaybackDeviceGetNumStreams(speaker), 1u);
    // One frame in, one chunk out, for two seconds; the first half second lets the buffer fill.
    for (uint32_t i = 0; i < 100; ++i) {
        // Each pass delivers 20 ms and plays one chunk, so input and output keep step and the
        // stream neither runs dry nor piles up. The loop index gives the sine its place, which
        // keeps it free of jumps between frames.
        Deliver(alice, Sine(i * kFrameSamples));
        ASSERT_TRUE(ZetAudioFakePlaybackStep(speaker, 1));
    }
    // The renderer lets go of the speaker before sox opens the file, so the measurement does not
    // meet a file still being played into.
    ASSERT_TRUE(ZetAppRendererSetSpeakers(&r_, nullptr, ZET_FALSE));
    unsetenv("NORVU_FAKE_SPEAKER_WAV");
    // Skips 0.8 s and measures the next 1 s, so both the filling of the buffer and the last
    // moments of the two seconds stay out of the level. The stats effect prints to standard error,
    // and popen reads standard output, hence the redirection.
    const std::string command = "sox " + path + " -n trim 0.8 1 stats 2>&1";
    FILE *p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string printed;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        printed.append(buffer, n);
    // A status other than zero means that sox failed or could not be run, and the test then fails
    // with whatever was printed.
    ASSERT_EQ(pclose(p), 0) << printed;
    remove(path.c_str());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(printed, m, std::regex(R"(RMS lev dB\s+(-?[0-9.]+))"))) << printed;
    // -20 dBFS raised by the 4 dB that gain 150 adds.
    EXPECT_NEAR(std::stod(m[1].str()), -16.0, 0.1) << printed;
}

// Follows the streams through three kinds of change: choosing the speaker already in use, moving
// to another one, and participants leaving.
TEST_F(AppRendererAudio, SwitchingSpeakersMovesEveryStreamAndTheSameSpeakerKeepsThem) {
    ZetAudioPlaybackDevice *one = NewSpeaker("Speaker One", "spk-1");
    ZetAudioPlaybackDevice *two = NewSpeaker("Speaker Two", "spk-2");
    ASSERT_TRUE(ZetAppRendererSetSpeakers(&r_, one, ZET_FALSE));
    EXPECT_EQ(ZetAudioPlaybackDeviceGetState(one), ZET_AUDIO_DEVICE_STATE_STARTED);
    Party *alice = Join("alice");
    Party *bob = Join("bob");
    // Our own microphone, reported back by the router, is not played.
    Party *self = Join("self", kLocalUri);
    EXPECT_EQ(StreamOf(self), nullptr);
    ASSERT_EQ(ZetAudioPlaybackDeviceGetNumStreams(one), 2u);
    // Kept only to compare addresses while speaker one is in use; the switch to speaker two frees
    // this stream.
    ZetAudioPlaybackStream *aliceStream = StreamOf(alice);

    // Choosing the current speaker again returns success but rebuilds nothing: the same stream
    // pointer remains, so playback is not cut.
    ASSERT_TRUE(ZetAppRendererSetSpeakers(&r_, one, ZET_FALSE));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "No change in speaker Speaker One"), 1u);
    EXPECT_EQ(ZetAudioPlaybackDeviceGetNumStreams(one), 2u);
    EXPECT_EQ(StreamOf(alice), aliceStream);

    ASSERT_TRUE(ZetAppRendererSetSpeakers(&r_, two, ZET_FALSE));
    EXPECT_EQ(ZetAppRendererGetSpeaker(&r_), two);
    EXPECT_EQ(ZetAudioPlaybackDeviceGetState(one), ZET_AUDIO_DEVICE_STATE_STOPPED);
    EXPECT_EQ(ZetAudioPlaybackDeviceGetNumStreams(one), 0u);
    EXPECT_EQ(ZetAudioPlaybackDeviceGetNumStreams(two), 2u);
    for (Party *p : {alice, bob}) {
        ASSERT_NE(StreamOf(p), nullptr);
        EXPECT_EQ(ZetAudioPlaybackStreamGetDevice(StreamOf(p)), two);
    }
    // No player is held during this switch, so there is nothing to wait for and the logged time is
    // exactly 0 ns.
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Time taken to free all audio playback streams = 0 ns"), 1u);
    // A source leaving takes its stream; the last one silences the far-end energy.
    r_.audio->currentEnergy.store(-30);
    // Bob is still playing after Alice leaves, so the energy stays at -30; it is set to silence
    // only when the count of streams reaches zero.
    Leave(alice);
    EXPECT_EQ(ZetAudioPlaybackDeviceGetNumStreams(two), 1u);
    EXPECT_EQ(r_.audio->currentEnergy.load(), -30);
    Leave(bob);
    EXPECT_EQ(ZetAudioPlaybackDeviceGetNumStreams(two), 0u);
    EXPECT_EQ(r_.audio->currentEnergy.load(), ZET_APP_RENDERER_SILENCE_DB);
}

// The renderer waits a limited time for users of the old players and then removes their streams
// itself. The switch still succeeds, and a user that lets go later must do no harm.
TEST_F(AppRendererAudio, StreamsStillHeldAfterTheWaitAreRemovedByForce) {
    ZetAudioPlaybackDevice *one = NewSpeaker("Speaker One", "spk-1");
    ZetAudioPlaybackDevice *two = NewSpeaker("Speaker Two", "spk-2");
    ASSERT_TRUE(ZetAppRendererSetSpeakers(&r_, one, ZET_FALSE));
    Party *alice = Join("alice");
    // A media thread that keeps the player through the switch.
    ZetAppAudioPlayer *held = ZetAppAudioPlayerGet(&r_, &alice->audio);
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(ZetAppRendererSetSpeakers(&r_, two, ZET_FALSE));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING,
                         "Max wait to free audio playback streams elapsed. Force removing 1 streams"),
              1u);
    EXPECT_EQ(ZetAudioPlaybackDeviceGetNumStreams(one), 0u);
    // The forced removal clears the held player's stream, so the late holder finds null instead of
    // a freed stream. Alice already has a new stream on speaker two by now.
    EXPECT_EQ(held->stream, nullptr);
    EXPECT_EQ(ZetAudioPlaybackDeviceGetNumStreams(two), 1u);
    // The late release neither frees the stream again nor miscounts the new speaker's.
    ReleaseAudioPlayerSourceData(held, &r_);
    EXPECT_EQ(ZetAudioPlaybackDeviceGetNumStreams(two), 1u);
    EXPECT_EQ(r_.audio->streamCount, 1u);
    ZetAudioPlaybackStream *stream = StreamOf(alice);
    ASSERT_NE(stream, nullptr);
    // A frame delivered after all this makes the new stream active, so the forced path left Alice
    // able to play.
    Deliver(alice, Sine(0));
    EXPECT_TRUE(ZetAudioPlaybackStreamIsActive(stream));
}

// Calls the smoothing step by hand, so each check matches exactly one step. A rise weighs the new
// energy 127 to 1 against the old value, while a fall goes down by a fixed 1 dB.
TEST_F(AppRendererAudio, SmoothedEnergyRisesAlmostAtOnceAndFallsOneDecibelPerStep) {
    ZetAppRendererAudio *a = r_.audio;
    EXPECT_EQ(ZetAppRendererGetAudioEnergy(&r_), -100);
    a->currentEnergy.store(-96);
    ZetAppRendererSmoothEnergy_(a);
    EXPECT_EQ(ZetAppRendererGetAudioEnergy(&r_), -96);
    a->currentEnergy.store(-20);
    ZetAppRendererSmoothEnergy_(a);
    EXPECT_EQ(ZetAppRendererGetAudioEnergy(&r_), -21); // (-96 + 127 * -20) / 128 = -20.59
    ZetAppRendererSmoothEnergy_(a);
    // A second step closes the gap: (-21 + 127 * -20) / 128 is about -20.01, which reads as -20.
    EXPECT_EQ(ZetAppRendererGetAudioEnergy(&r_), -20);
    a->currentEnergy.store(-96);
    // From -20 down to -96 takes 76 steps. The extra step after the loop shows that the fall stops
    // at the target and does not go past it.
    for (int32_t expected = -21; expected >= -96; --expected) {
        ZetAppRendererSmoothEnergy_(a);
        ASSERT_EQ(ZetAppRendererGetAudioEnergy(&r_), expected);
    }
    ZetAppRendererSmoothEnergy_(a);
    EXPECT_EQ(ZetAppRendererGetAudioEnergy(&r_), -96);
}

TEST_F(AppRendererAudio, ReceivedAudioSetsTheCurrentEnergyFromTheFrame) {
    ZetAudioPlaybackDevice *speaker = NewSpeaker("Speaker One", "spk-1");
    ASSERT_TRUE(ZetAppRendererSetSpeakers(&r_, speaker, ZET_FALSE));
    Party *alice = Join("alice");
    Deliver(alice, Sine(0));
    // The frame's level as the audio library measures it (Deliver's frames come without one).
    const std::vector<int16_t> sine = Sine(0);
    const int32_t level = ZetAudioCalculateEnergy(sine.data(), uint32_t(sine.size()), 1, ZET_TRUE);
    // Guards the comparison below: if the sine measured as silence, an energy that was never
    // updated could pass for a right one.
    ASSERT_GT(level, ZET_APP_RENDERER_SILENCE_DB);
    EXPECT_EQ(r_.audio->currentEnergy.load(), level);
    // Without a speaker nothing plays and nothing changes.
    ASSERT_TRUE(ZetAppRendererSetSpeakers(&r_, nullptr, ZET_FALSE));
    // -50 is a marker: if the frame were handled without a speaker, its own level would replace
    // it.
    r_.audio->currentEnergy.store(-50);
    Deliver(alice, Sine(0));
    EXPECT_EQ(r_.audio->currentEnergy.load(), -50);
}

uint32_t RenderDelayOf(ZetWindow *w) {
    ZetMutexGuard guard(&w->frameLock);
    return w->renderDelay;
}

// The stream's buffering as the lip sync reads it: the middle of its thresholds.
void SetSyncDelayMs(ZetAudioPlaybackStream *stream, uint32_t ms) {
    // Both thresholds get the same value, so their middle is exactly `ms`. At 64 bytes per ms, for
    // instance, 151 ms sets both to 9664 bytes. The lock is needed because the stream's buffer is
    // shared with playback.
    ZetMutexGuard guard(&stream->buffer.lock);
    stream->buffer.lowThreshold = ms * stream->buffer.bytesPerMs;
    stream->buffer.highThreshold = ms * stream->buffer.bytesPerMs;
}

// The window's delay is the audio buffering less 150 ms, kept between 0 and 300: 151 gives 1, 450
// gives 300, 500 would give 350 and is cut to 300, and 65 gives 0.
TEST_F(AppRendererAudio, LipSyncDelaysTheVideoByTheAudioBufferingBeyond150Ms) {
    ZetTestClock clock;
    // Time moves only when the test sets it, so the three-second limit can be checked without
    // waiting.
    clock.driveMonotonicTime();
    ZetAudioPlaybackDevice *speaker = NewSpeaker("Speaker One", "spk-1");
    ASSERT_TRUE(ZetAppRendererSetSpeakers(&r_, speaker, ZET_FALSE));
    Party *alice = Join("alice");
    // Being selected is what gives Alice's video a window; the index read next must lie inside the
    // window array before it is used.
    Select({{alice, 0}});
    const uint32_t index = static_cast<ZetAppRendererSourceBinding *>(alice->video.impl->appData)->dynamicWindowIndex;
    ASSERT_LT(index, ZET_APP_RENDERER_VIDEO_WINDOWS);
    ZetWindow *window = &r_.videoWindows[index];
    ZetAudioPlaybackStream *stream = StreamOf(alice);
    ASSERT_NE(stream, nullptr);
    Deliver(alice, Sine(0)); // an active stream
    const struct {
        uint32_t audioMs;
        uint32_t videoMs;
    } cases[] = {{150, 0}, {151, 1}, {450, 300}, {500, 300}, {65, 0}};
    for (const auto &c : cases) {
        SetSyncDelayMs(stream, c.audioMs);
        // ZET_FALSE leaves the rate limit out, so all five cases take effect although the clock
        // stands still.
        ASSERT_TRUE(SynchronizeAudioVideo(&alice->video, &r_, ZET_FALSE));
        EXPECT_EQ(RenderDelayOf(window), c.videoMs) << c.audioMs;
    }
    // Rate-limited: once every three seconds.
    SetSyncDelayMs(stream, 151);
    clock.set(clock.now() + 3 * ZetTime(1000000000));
    ASSERT_TRUE(SynchronizeAudioVideo(&alice->video, &r_, ZET_TRUE));
    EXPECT_EQ(RenderDelayOf(window), 1u);
    SetSyncDelayMs(stream, 500);
    // Only two seconds after the last sync the call still returns true but leaves the delay at 1.
    // One more second makes three, and the next sync applies the 300.
    clock.set(clock.now() + 2 * ZetTime(1000000000));
    ASSERT_TRUE(SynchronizeAudioVideo(&alice->video, &r_, ZET_TRUE));
    EXPECT_EQ(RenderDelayOf(window), 1u);
    clock.set(clock.now() + ZetTime(1000000000));
    Deliver(alice, Sine(0)); // a received frame runs the rate-limited sync
    EXPECT_EQ(RenderDelayOf(window), 300u);
    // The three are the 450 and 500 cases and the last delivered frame. The 500 case logs although
    // the delay was 300 already.
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Setting rendering lip sync delay for alice to 300 ms"), 3u);
}

// Three media threads, one thread stepping both speakers and one switching between them run
// together. The test checks the state they leave behind, which must not depend on how they
// interleave.
TEST_F(AppRendererAudio, MediaFramesOutputCallbacksAndSpeakerSwitchesMeetUnderTheLocks) {
    ZetAudioPlaybackDevice *one = NewSpeaker("Speaker One", "spk-1");
    ZetAudioPlaybackDevice *two = NewSpeaker("Speaker Two", "spk-2");
    ASSERT_TRUE(ZetAppRendererSetSpeakers(&r_, one, ZET_FALSE));
    std::vector<Party *> parties;
    for (int i = 0; i < 3; ++i)
        parties.push_back(Join("p" + std::to_string(i)));
    constexpr int kRounds = 30;
    std::atomic<bool> switching{true};
    // Declared after `parties` and `switching`, so even on an early exit the threads are joined
    // before the things they use are destroyed.
    std::vector<std::jthread> threads;
    for (Party *p : parties)
        threads.emplace_back([&, p] {
            for (int n = 0; n < kRounds; ++n)
                Deliver(p, Sine(uint32_t(n) * kFrameSamples));
        });
    // The speakers' threads, whichever runs.
    threads.emplace_back([&] {
        // Both speakers are stepped whichever is current, so output also meets a speaker that is
        // just being left or taken up. The results are not checked for that reason.
        while (switching.load())
            for (ZetAudioPlaybackDevice *d : {one, two})
                ZetAudioFakePlaybackStep(d, 1);
    });
    threads.emplace_back([&] {
        // Six switches go two, one, two, one, two, one, so speaker one is the last and must end
        // with all three streams.
        for (int n = 0; n < 6; ++n)
            ZetAppRendererSetSpeakers(&r_, n % 2 == 0 ? two : one, ZET_FALSE);
        // Ends the stepping thread only after the last switch; without it the join below would
        // never finish.
        switching.store(false);
    });
    // Destroying the jthreads joins them, so the checks below run with no other thread left.
    threads.clear();
    EXPECT_EQ(ZetAppRendererGetSpeaker(&r_), one);
    EXPECT_EQ(ZetAudioPlaybackDeviceGetNumStreams(one), 3u);
    EXPECT_EQ(ZetAudioPlaybackDeviceGetNumStreams(two), 0u);
}

} // namespace renderer_audio_test
