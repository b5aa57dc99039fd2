// The capturer's microphone chain and shares: a synthetic microphone paced by
// hand feeds the capture callback, a recording encoder registered with the
// call's media session keeps what "AudioEncoderThread" sends, and window and
// desktop shares run on the in-memory screen. Levels are worked by hand from
// square waves, DTMF is judged by multimon-ng.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZetCapturerCallTest.h"
#include "ZetInMemoryWindowsTest.h"
#include "appframework/ZetAppCapturer.h"
#include "appframework/ZetAppCapturerAudio.h"
#include "appframework/ZetAppCapturerInternal.h"
#include "appframework/ZetAppFramework.h"
#include "appframework/ZetAppParticipant.h"
#include "audio/ZetAudioOldAgc.h"
#include "audio/ZetAudioSupport.h"
#include "audio/ZetAudioVad.h"
#include "client/ZetClientMediaSessionBitRate.h"
#include "client/ZetClientSender.h"
#include "devices/ZetAudioBackEnd.h"
#include "devices/ZetAudioFake.h"
#include "devices/ZetScreen.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestWait.h"
#include "support/ZetToolRun.h"
#include "support/ZetWavFile.h"

// Named: the folder's tests are built as one unit.
namespace capturer_audio_test {

// At 32000 Hz a 40 ms frame is 1280 samples, and the 320 samples in each of its four steps make a
// step 10 ms long.
constexpr uint32_t kRate = 32000;
constexpr uint32_t kFrame = 1280; // 40 ms
constexpr uint32_t kStepsPerFrame = 4;
// Arm must be given the same codec name that BuildCall registered, since the name is what ties a
// source to the recording encoder.
constexpr const char *kAudioCodec = "L16";
constexpr const char *kShareCodec = "SHARE";

using capturer_call::RecordingEncoderType;
using capturer_call::SentLog;

// A square wave of ±amplitude: its mean square is amplitude².
std::vector<int16_t> Square(uint32_t samples, int16_t amplitude) {
    std::vector<int16_t> out(samples);
    // The sign flips every 16 samples, so a period is 32 samples, 1000 Hz at kRate. Every sample
    // has the same square, so the mean square holds for any length, and amplitude 0 gives plain
    // silence.
    for (uint32_t i = 0; i < samples; ++i)
        out[i] = (i / 16) % 2 == 0 ? amplitude : (int16_t)-amplitude;
    return out;
}

// One capturer callback as the tests need it: only whether a record came with the event is kept,
// so the callback's pointer is never used after it returns.
struct FormatEvent {
    uint32_t event;
    bool hasRecord;
};

// Fixture that owns a real call, one fake microphone and the capturer under test. Tests step the
// microphone by hand, wait for the result in sent_, and read the capturer's fields directly.
class CapturerAudio : public ZetInMemoryWindowsTest {
  protected:
    static constexpr const char *kLocalUri = "scip:127.0.0.1:5997;transport=TCP";

    // Each stage sets its flag or handle only once it has succeeded, so TearDown can undo exactly
    // what was built when an ASSERT ends the set-up early.
    void SetUp() override {
        ZetInMemoryWindowsTest::SetUp();
        // The old values are saved before being overwritten. A null pointer records that the
        // variable was unset, which is different from being set to an empty string.
        for (const char *name : {"NORVU_AUDIO_FRAMEWORK", "NORVU_FAKE_MICROPHONE_WAV"}) {
            const char *value = getenv(name);
            saved_.emplace_back(name, value != nullptr ? std::make_unique<std::string>(value) : nullptr);
        }
        setenv("NORVU_AUDIO_FRAMEWORK", "Fake", 1);
        unsetenv("NORVU_FAKE_MICROPHONE_WAV");
        ZetAudioBackEndReset();
        // With manual pacing a test decides how many frames are captured, so exact frame counts
        // can be asserted.
        ZetAudioFakeSetManualPacing(ZET_TRUE);
        ASSERT_NE(ZetScreenMemoryConstruct(&screen_), nullptr);
        // The in-memory screen is installed before the framework starts and withdrawn only after
        // the framework has ended, so the framework runs entirely on it.
        ZetScreenSet(&screen_.screen);
        ASSERT_TRUE(ZetAppFrameworkInitialize());
        framework_ = true;
        ASSERT_TRUE(ZetAudioCapturerInitialize());
        capturerModule_ = true;
        BuildCall();
        ASSERT_NE(ZetAudioCapturerConstruct(&mic_, "Mic", "mic-1", "Maker", nullptr, ZET_FALSE, ZET_FALSE, allocator_),
                  nullptr);
        micBuilt_ = true;
        // The fixture itself is the callback's user data, and OnFormat casts it back; the capturer
        // must therefore be destructed while the fixture is still whole.
        ASSERT_EQ(ZetAppCapturerConstruct(&c_, 16, 9, 82944000, nullptr, ZET_FALSE, nullptr, OnFormat, &call_, this,
                                          allocator_),
                  &c_);
        built_ = true;
    }

    // Undoes SetUp from the top down: the capturer goes first because it uses both the microphone
    // and the call. A test that destructs the capturer itself clears built_ so that it is not
    // destructed twice here.
    void TearDown() override {
        if (built_)
            ZetAppCapturerDestruct(&c_);
        if (micBuilt_)
            ZetAudioCapturerDestruct(&mic_);
        if (call_ != nullptr)
            ZetAppParticipantDestruct(&call_);
        ZetUriDestruct(&localUri_);
        if (capturerModule_)
            ZetAudioCapturerUninitialize();
        if (framework_)
            ZetAppFrameworkUninitialize();
        ZetScreenSet(nullptr);
        ZetScreenMemoryDestruct(&screen_);
        ZetAudioFakeSetManualPacing(ZET_FALSE);
        // The volume faults are set for the fake device layer and not for one microphone, so they
        // would otherwise last into the next test.
        ZetAudioFakeSetVolumeFaults(nullptr);
        // Variables that were unset before the test are removed again, not left behind as empty
        // strings. This comes before the back end is reset, the same order as in SetUp.
        for (const auto &[name, value] : saved_) {
            if (value != nullptr)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        ZetAudioBackEndReset();
        ZetInMemoryWindowsTest::TearDown();
    }

    void BuildCall() {
        capturer_call::BuildCall(&call_, &localUri_, kLocalUri);
        ASSERT_NE(call_, nullptr);
        lp_ = ZetAppParticipantGetLocalParticipant(&call_);
        // Both encoder plug-ins get the address of the one SentLog as a number, so audio and share
        // frames end up in the same log. sent_ must outlive the call for that reason.
        const auto user = reinterpret_cast<uintptr_t>(&sent_);
        ASSERT_TRUE(ZetAppParticipantSetEncoderPlugIn(&call_, kAudioCodec, RecordingEncoderType(), user));
        ASSERT_TRUE(ZetAppParticipantSetEncoderPlugIn(&call_, kShareCodec, RecordingEncoderType(), user));
        // Echo suppression is off by default here; the tests that need it switch it on through the
        // call's AES object.
        ZetAppParticipantSetAesOff(&call_);
    }

    // A static function, as the capturer takes a plain callback; the fixture comes in through
    // userData. The lock is needed because the test thread polls formats_ while events may still
    // be arriving.
    static void OnFormat(ZetAppCapturer *, uint32_t event, const void *record, void *userData) {
        auto *self = static_cast<CapturerAudio *>(userData);
        std::lock_guard<std::mutex> lock(self->formatMutex_);
        self->formats_.push_back({event, record != nullptr});
    }

    // Only a closed event without a record counts. It takes formatMutex_ itself, so the caller
    // must not hold it.
    bool WindowClosedReported() {
        std::lock_guard<std::mutex> lock(formatMutex_);
        for (const FormatEvent &e : formats_)
            if (e.event == ZET_APP_CAPTURER_WINDOW_CLOSED && !e.hasRecord)
                return true;
        return false;
    }

    // Connects a source with the recording encoder so that its frames can reach sent_. The mute
    // and gain control tests call it again after taking the source out of the call and putting it
    // back.
    void Arm(ZetLocalSource *source, ZetMediaType type, const char *codec, uint32_t clockRate) {
        capturer_call::Arm(lp_, source, type, codec, clockRate, allocator_);
    }

    // The capturer's record travels as the microphone's user data. It is null once the capturer
    // has been destructed, so call this only while the microphone is selected.
    ZetAppCapturerMicrophone *MicRecord() {
        return static_cast<ZetAppCapturerMicrophone *>(ZetAudioCapturerGetUserData(&mic_));
    }

    // The microphone selected, capture started and its frames reaching the recording encoder.
    void StartMicrophone() {
        ASSERT_TRUE(ZetAppCapturerSetMicrophone(&c_, &mic_, ZET_FALSE));
        ASSERT_TRUE(ZetAppCapturerStartAudio(&c_));
        ASSERT_EQ(c_.microphoneCaptureState, ZET_APP_CAPTURER_RUNNING);
        // Arming comes last, because only then is the microphone's record in place and its source
        // part of the call.
        Arm(&MicRecord()->source, ZET_MEDIA_TYPE_AUDIO, kAudioCodec, kRate);
    }

    // One 40 ms frame through the capture callback.
    void StepFrame(ZetAudioCapturer *mic = nullptr) {
        // Four steps of 10 ms fill one default frame; a null argument stands for the fixture's own
        // microphone.
        ASSERT_TRUE(ZetAudioFakeCapturerStep(mic != nullptr ? mic : &mic_, kStepsPerFrame));
    }

    // Frames are sent on the encoder's thread, so a step returns before its frame is in the log.
    // Wait for index + 1 frames before reading SentAudio(index). The test is "at least", so exact
    // counts need their own check.
    bool WaitForAudio(size_t count) {
        return ZetTestWaitUntil([&] { return sent_.audioCount() >= count; });
    }

    // Returns a copy made under the lock, so the caller can inspect it while the encoder thread
    // appends more. An index past the end throws instead of reading garbage.
    SentLog::Audio SentAudio(size_t index) {
        std::lock_guard<std::mutex> lock(sent_.mutex);
        return sent_.audio.at(index);
    }

    // The microphone reads the file's samples, looped; named per process.
    void UseMicrophoneSamples(const std::vector<int16_t> &samples) {
        // Call this before StartMicrophone, as the tests here do, so that the variable names the
        // file by the time capture starts. TearDown restores the variable.
        ZetWav wav;
        wav.sampleRate = kRate;
        wav.numChannels = 1;
        wav.samples = samples;
        wavPath_ = dir_.file("microphone.wav");
        ASSERT_TRUE(ZetWavWrite(wavPath_, wav));
        setenv("NORVU_FAKE_MICROPHONE_WAV", wavPath_.c_str(), 1);
    }

    size_t LocalSourceCount() {
        ZetVector_ZetLocalSource sources;
        ZetVector_ZetLocalSourceConstructDefault(&sources, allocator_);
        EXPECT_TRUE(ZetLocalParticipantGetLocalSources(lp_, &sources));
        // The count is taken before the vector is destructed, as its begin and end pointers mean
        // nothing afterwards.
        const size_t n = (size_t)(sources.end - sources.begin);
        ZetVector_ZetLocalSourceDestruct(&sources);
        return n;
    }

    // Declared first and so destroyed last, after the members that may still hold memory from it.
    ZetTestAllocator allocator_;
    ZetLogCapture log_;
    ZetAudioTest::ScratchDir dir_;
    std::string wavPath_;
    std::vector<std::pair<std::string, std::unique_ptr<std::string>>> saved_;
    ZetScreenMemory screen_{};
    ZetUri localUri_{};
    ZetAppParticipantHandle call_ = nullptr;
    // Borrowed from call_ and never released here; it is valid only as long as the call is.
    ZetLocalParticipant *lp_ = nullptr;
    SentLog sent_;
    ZetAudioCapturer mic_{};
    ZetAppCapturer c_{};
    std::mutex formatMutex_;
    std::vector<FormatEvent> formats_;
    // How far SetUp got, read by TearDown to decide what has to be undone.
    bool framework_ = false, capturerModule_ = false, micBuilt_ = false, built_ = false;
};

TEST_F(CapturerAudio, ForcedEnergyMarksEverySentFrame) {
    StartMicrophone();
    // Forcing is switched on before the first step, so all three frames must carry the fixed
    // energy -1, marked valid, in place of a measured level.
    EXPECT_TRUE(ZetAppCapturerSetForceAudioEnergy(&c_, ZET_TRUE));
    for (int i = 0; i < 3; ++i)
        StepFrame();
    ASSERT_TRUE(WaitForAudio(3));
    for (size_t i = 0; i < 3; ++i) {
        const SentLog::Audio a = SentAudio(i);
        EXPECT_TRUE(a.energyValid) << i;
        EXPECT_EQ(a.energy, -1) << i;
    }
}

// Square waves of ±669 (mean square 447561: -40 dB); the analyser hands on the
// signal 10 ms late, so a frame at a loud/silent edge holds a quarter of the
// other. By hand: 3/4 loud -41 dB, 1/4 loud -46 dB. The level starts at -100.
TEST_F(CapturerAudio, LevelFallsOneDbPerSilentFrameAndRisesAtOnce) {
    std::vector<int16_t> samples;
    // Each part is a whole number of 1280-sample frames, and a frame holds 40 full periods of the
    // wave, so parts join exactly at frame edges.
    auto add = [&](uint32_t frames, int16_t amplitude) {
        const std::vector<int16_t> part = Square(frames * kFrame, amplitude);
        samples.insert(samples.end(), part.begin(), part.end());
    };
    // 4 loud, 6 silent and 2 loud frames make 12, one for each row of the table below, so the file
    // is read once and its looping plays no part.
    add(4, 669);
    add(6, 0);
    add(2, 669);
    UseMicrophoneSamples(samples);
    StartMicrophone();
    // The energy is that of the frame itself, the level is the smoothed value. Three quarters of
    // the power is 1.25 dB less, giving -41, and a quarter is 6 dB less, giving -46. In the fifth
    // frame the energy drops to -46 but the level only from -40 to -41; after five more frames at
    // -96 it has reached -46, and the next loud frame lifts it to -41 in one go.
    const struct {
        int32_t energy, level;
    } expected[] = {{-41, -41}, {-40, -40}, {-40, -40}, {-40, -40}, {-46, -41}, {-96, -42},
                    {-96, -43}, {-96, -44}, {-96, -45}, {-96, -46}, {-41, -41}, {-40, -40}};
    size_t frame = 0;
    std::ostringstream energies;
    // The list opens with the level that holds before any frame, so the script smooths from the
    // same starting point.
    energies << -100;
    std::vector<int32_t> levels;
    for (const auto &e : expected) {
        StepFrame();
        // Read straight after the step without waiting, so the level must already be updated by
        // the capture callback. The energy travels with the frame and has to be awaited from the
        // encoder thread.
        levels.push_back(ZetAppCapturerGetAudioEnergy(&c_));
        EXPECT_EQ(levels.back(), e.level) << "frame " << frame;
        ASSERT_TRUE(WaitForAudio(frame + 1));
        EXPECT_EQ(SentAudio(frame).energy, e.energy) << "frame " << frame;
        energies << ' ' << SentAudio(frame).energy;
        ++frame;
    }
    // The same energies through a transcription of the smoothing rules.
    const auto [status, printed] = ZetRunToolOnDocuments(
        {energies.str()}, std::string("python3 ") + ZET_TESTS_DIR + "/appframework/level_oracle.py");
    ASSERT_EQ(status, 0) << printed;
    std::istringstream lines(printed);
    std::vector<int32_t> oracle;
    for (int32_t level; lines >> level;)
        oracle.push_back(level);
    // Comparing whole vectors also demands equal length: a script that printed too few or too many
    // levels fails here.
    EXPECT_EQ(levels, oracle);
}

// 100 ms at 32000 Hz: two whole frames and half of the third, then zeros.
TEST_F(CapturerAudio, DtmfToneReplacesTheSamplesThenSilenceAndDecodesAsItsDigit) {
    // multimon-ng has sox convert a wav input to raw samples, so both tools are needed.
    ZET_TEST_PEER_FIND(multimon, kZetTestMultimon);
    ZET_TEST_PEER_FIND(sox, kZetTestSox);
    // The microphone's wave has no zero sample, so any zeros found in a sent frame must come from
    // the tone generator's silence.
    UseMicrophoneSamples(Square(kFrame, 3000));
    StartMicrophone();
    ASSERT_TRUE(ZetAppCapturerQueueDtmfTone(&c_, '7', 100));
    for (int i = 0; i < 5; ++i)
        StepFrame();
    ASSERT_TRUE(WaitForAudio(5));
    ZetWav wav;
    wav.sampleRate = kRate;
    wav.numChannels = 1;
    // Only the three frames the tone touches go to the decoder. The last two are replaced by
    // zeros, so that it hears the tone end and is not given the microphone's square wave.
    for (size_t i = 0; i < 5; ++i) {
        const SentLog::Audio a = SentAudio(i);
        ASSERT_EQ(a.samples.size(), kFrame);
        if (i < 3)
            wav.samples.insert(wav.samples.end(), a.samples.begin(), a.samples.end());
        else
            wav.samples.insert(wav.samples.end(), kFrame, 0);
    }
    const SentLog::Audio third = SentAudio(2);
    // 100 ms is 3200 samples; two frames take 2560, which leaves 640 samples of tone in the third
    // frame and silence from index 640 on.
    EXPECT_TRUE(std::all_of(third.samples.begin() + 640, third.samples.end(), [](int16_t s) { return s == 0; }));
    // Checks the last 40 tone samples as a group, because a single sample of a tone may well be
    // zero. Together with the check above it pins the end of the tone to the right place.
    EXPECT_TRUE(std::any_of(third.samples.begin() + 600, third.samples.begin() + 640, [](int16_t s) { return s != 0; }));
    const SentLog::Audio fourth = SentAudio(3);
    EXPECT_TRUE(std::any_of(fourth.samples.begin(), fourth.samples.end(), [](int16_t s) { return s != 0; }))
        << "the microphone's own samples come back after the tone";
    const std::string path = dir_.file("dtmf.wav");
    ASSERT_TRUE(ZetWavWrite(path, wav));
    int status;
    std::istringstream lines(ZetAudioTest::RunTool(multimon, {"-q", "-a", "DTMF", "-t", "wav", path}, &status));
    EXPECT_EQ(status, 0);
    // "DTMF: " is six characters long, so the digit is at index 6. All digits are collected, and
    // the comparison with "7" also fails if the tone is decoded twice.
    std::string decoded, line;
    while (std::getline(lines, line))
        if (line.rfind("DTMF: ", 0) == 0 && line.size() > 6)
            decoded += line[6];
    EXPECT_EQ(decoded, "7");
}

// Mute takes the source out of the call while the device keeps capturing;
// stopping with the keep flag leaves the device running.
TEST_F(CapturerAudio, MuteAndKeptStopLeaveTheDeviceRunning) {
    StartMicrophone();
    // The ring's address serves as the witness that capture went on: it is compared again after
    // mute and unmute.
    const ZetMediaFrame *ring = mic_.ring;
    StepFrame();
    ASSERT_TRUE(WaitForAudio(1));
    ASSERT_EQ(LocalSourceCount(), 1u);

    EXPECT_TRUE(ZetAppCapturerUnshareAudio_(&c_));
    EXPECT_FALSE(ZetAppCapturerUnshareAudio_(&c_)) << "already muted";
    EXPECT_EQ(LocalSourceCount(), 0u);
    EXPECT_TRUE(ZetAudioCapturerIsStarted(&mic_));
    // Steps the device while muted. This frame must not reach the encoder, which the exact count
    // of 2 at the end confirms: four frames are stepped, but only the first and third are sent.
    StepFrame();
    EXPECT_TRUE(ZetAppCapturerShareAudio_(&c_));
    EXPECT_EQ(LocalSourceCount(), 1u);
    EXPECT_EQ(mic_.ring, ring) << "the device was not restarted";
    // The source left the call on mute and has come back, so it must be armed again before its
    // frames are recorded.
    Arm(&MicRecord()->source, ZET_MEDIA_TYPE_AUDIO, kAudioCodec, kRate);
    StepFrame();
    ASSERT_TRUE(WaitForAudio(2));

    ZetAppCapturerStopAudio(&c_, ZET_TRUE);
    EXPECT_EQ(c_.microphoneCaptureState, ZET_APP_CAPTURER_IDLE);
    EXPECT_TRUE(ZetAudioCapturerIsStarted(&mic_));
    EXPECT_EQ(LocalSourceCount(), 0u);
    StepFrame();
    EXPECT_EQ(sent_.audioCount(), 2u) << "nothing is sent once audio has stopped";
    // The kept stop left the device running; clearing the microphone is what ends its capture.
    ASSERT_TRUE(ZetAppCapturerSetMicrophone(&c_, nullptr, ZET_TRUE));
    EXPECT_FALSE(ZetAudioCapturerIsStarted(&mic_)) << "a cleared microphone no longer delivers to the capturer";
}

TEST_F(CapturerAudio, FarEndSpeechClearsTheSpeechFlagAndHoldsTheGain) {
    ZetAudioAES *aes = ZetAppParticipantGetAes(&call_);
    // BuildCall switched the suppressor off, so without this line far-end speech would have no
    // effect.
    ZetAudioAesSetAesOn(aes);
    StartMicrophone();
    ZetAudioOldAgcSetAgcOn(c_.gainControl);
    StepFrame();
    ASSERT_TRUE(WaitForAudio(1));
    // The baseline: the same microphone signal counts as voice while there is no far end, so the
    // later change can only come from the reference fed in between.
    EXPECT_TRUE(SentAudio(0).voice) << "no far-end speech yet";

    std::vector<int16_t> far = Square(kFrame, 8000);
    // The arrays have the largest size allowed, but each call below passes four sub-frames, so
    // only the first four entries matter.
    int32_t a[ZET_AUDIO_AES_MAX_SUBFRAMES], b[ZET_AUDIO_AES_MAX_SUBFRAMES], cFlags[ZET_AUDIO_AES_MAX_SUBFRAMES];
    std::fill(std::begin(a), std::end(a), 1);
    std::fill(std::begin(b), std::end(b), 1);
    std::fill(std::begin(cFlags), std::end(cFlags), 1);
    // Four 40 ms frames of loud far-end signal are fed before the next capture step, as that step
    // judges the microphone against what is already known of the far end.
    for (int i = 0; i < 4; ++i)
        ZetAudioAESUpdateReferenceInformation(aes, far.data(), kFrame, a, b, cFlags, 4, kRate, 1);
    StepFrame();
    ASSERT_TRUE(WaitForAudio(2));
    EXPECT_FALSE(SentAudio(1).voice);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(c_.gainControl->vadFlags[i], ZET_AUDIO_OLD_AGC_HOLD) << "sub-frame " << i;
}

// An encoder wanting 16000 Hz restarts the microphone; the analyser, the
// suppressor and the gain control follow on the first frame and are kept after.
TEST_F(CapturerAudio, FormatChangeRebuildsTheChainOnce) {
    ZetAudioAES *aes = ZetAppParticipantGetAes(&call_);
    ZetAudioAesSetAesOn(aes);
    StartMicrophone();
    ZetAudioOldAgcSetAgcOn(c_.gainControl);
    StepFrame();
    ASSERT_TRUE(WaitForAudio(1));

    ZetMedia format;
    ZetMediaConstruct(&format, 96, kAudioCodec, allocator_);
    format.clockRate = 16000;
    format.channels = 1;
    // This plug-in only carries the wanted format into the callback; it is not registered with the
    // call and encodes nothing.
    ZetEncoderPlugIn wanting{};
    ASSERT_NE(ZetEncoderPlugInConstruct(&wanting, RecordingEncoderType(), &format, nullptr), nullptr);
    ZetMediaDestruct(&format);
    // Called directly on the test's thread. The log line and the running state are checked right
    // after it without waiting, so the restart must be complete when the call returns.
    ZetAppCapturerOnAudioEncoderCreated_(&c_, &MicRecord()->source, &wanting);
    ZetEncoderPlugInDestruct(&wanting);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_DEBUG, "Restarting microphone due audio Encoder configuration callback"), 1u);
    ASSERT_EQ(c_.microphoneCaptureState, ZET_APP_CAPTURER_RUNNING);

    StepFrame();
    StepFrame();
    ASSERT_TRUE(WaitForAudio(3));
    // Index 2 is the second frame after the restart. 40 ms at 16000 Hz is 640 samples, half as
    // many as before.
    EXPECT_EQ(SentAudio(2).rate, 16000u);
    EXPECT_EQ(SentAudio(2).samples.size(), 640u);
    EXPECT_EQ(c_.vad->sampleRate, 16000u);
    // Two frames of four blocks give 8. Had the analyser been rebuilt again on the second frame,
    // the count would be 4.
    EXPECT_EQ(c_.vad->blocksSeen, 8) << "two frames of four blocks since the rebuild";
    EXPECT_EQ(aes->sampleRate, 16000u);
    EXPECT_EQ(aes->frameSamples, 640u);
    EXPECT_EQ(c_.gainControl->sampleRate, 16000u);
    EXPECT_EQ(c_.gainControl->frameSamples, 640u);
    // Gain control was switched on before the restart, so the rebuilt object must have taken over
    // that setting.
    EXPECT_TRUE(ZetAudioOldAgcIsAgcOn(c_.gainControl));
}

// 160 ms frames are more than the gain control's 15 sub-frames.
TEST_F(CapturerAudio, GainControlThatCannotBeRebuiltDropsTheFrame) {
    StartMicrophone();
    ZetAudioOldAgcSetAgcOn(c_.gainControl);
    // The frame length is changed while audio is stopped and takes effect with the next start.
    ZetAppCapturerStopAudio(&c_, ZET_FALSE);
    MicRecord()->frameDurationMs = 160;
    ASSERT_TRUE(ZetAppCapturerStartAudio(&c_));
    Arm(&MicRecord()->source, ZET_MEDIA_TYPE_AUDIO, kAudioCodec, kRate);
    // 16 steps of 10 ms make one 160 ms frame, which needs 16 sub-frames, one more than the gain
    // control takes. The rebuild fails, the frame is lost and the gain control is gone.
    ASSERT_TRUE(ZetAudioFakeCapturerStep(&mic_, 16));
    EXPECT_EQ(c_.gainControl, nullptr);
    // With no gain control left, the second frame passes without that stage and is sent.
    ASSERT_TRUE(ZetAudioFakeCapturerStep(&mic_, 16));
    ASSERT_TRUE(WaitForAudio(1));
    // Audio is stopped before counting so that no late frame can change the total. 160 ms at 32000
    // Hz is the 5120 samples checked below.
    ZetAppCapturerStopAudio(&c_, ZET_FALSE);
    EXPECT_EQ(sent_.audioCount(), 1u) << "only the frame after the failed rebuild";
    EXPECT_EQ(SentAudio(0).samples.size(), 5120u);
}

// A blocked encoder: ten frames wait, the eleventh costs two tries and is
// dropped; stopping drains the queue without sending.
TEST_F(CapturerAudio, FullQueueDropsAndStopDrainsWithoutSending) {
    StartMicrophone();
    sent_.setGate(true);
    StepFrame();
    // Waits until the encoder holds the first frame, which is then out of the queue. Otherwise
    // that frame could still take one of the ten places and the queue would fill one frame early.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return sent_.waiting.load() == 1; }));
    for (int i = 0; i < 10; ++i)
        StepFrame();
    // From here on only the eleventh waiting frame can log, so the two errors are its two tries.
    log_.clear();
    StepFrame();
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "ZetQueueTryPush() failed, queue probably full!"), 2u);
    ZetAppCapturerAudioEncoder *encoder = c_.audioEncoder;
    ASSERT_NE(encoder, nullptr);
    EXPECT_EQ(ZetQueueGetSize(&encoder->queue), 10u);
    // Stopping has to wait for the encoder thread, which is held at the gate. Done on the test's
    // own thread it would never return, as nobody would be left to open the gate.
    std::thread stop([&] { ZetAppCapturerStopAudio(&c_, ZET_FALSE); });
    // The gate may open only once the stop has withdrawn the encoder; opened earlier, queued
    // frames could still be sent. The pointer is read under audioSendLock because the other thread
    // changes it. The local encoder pointer must not be used after this.
    ASSERT_TRUE(ZetTestWaitUntil([&] {
        std::lock_guard<std::mutex> lock(c_.audioSendLock);
        return c_.audioEncoder == nullptr;
    }));
    sent_.setGate(false);
    stop.join();
    EXPECT_EQ(sent_.audioCount(), 1u) << "only the frame the encoder held";
    EXPECT_EQ(c_.audioEncoder, nullptr);
}

TEST_F(CapturerAudio, SendWithoutEncoderThreadIsRefused) {
    ZetMediaFrame frame{};
    // No audio was started, so there is no encoder to take the frame. The missing encoder and the
    // null frame give the same error line, hence a count of 2.
    EXPECT_FALSE(ZetAppSendAudioFrame(&frame, &c_));
    EXPECT_FALSE(ZetAppSendAudioFrame(nullptr, &c_));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "Invalid paramters - no audio frame is send"), 2u);
}

TEST_F(CapturerAudio, MasterVolumeRoadsGiveTheirLogLines) {
    const struct {
        const char *name;
        // Judging by the rows, the flags stand for not settable, refused and unreadable, in that
        // order.
        ZetAudioFakeVolumeFaults faults;
        // The volume before the call and the one asked for. In a refused change the line gives
        // both the wanted and the actual value, as in 70-50.
        uint32_t preset, request;
        bool changed;
        ZetLogLevel level;
        const char *line; // null: nothing logged
        // What the getter must report afterwards: the old volume if the change did not take, and 0
        // if the volume cannot be read, even though the device was set to 50.
        uint32_t after;
    } cases[] = {
        {"changed", {}, 50, 70, true, ZET_LOG_LEVEL_DEBUG, "Master volume changed for audio device(Mic) from 50 to 70",
         70},
        {"equal", {}, 70, 70, false, ZET_LOG_LEVEL_DEBUG, nullptr, 70},
        {"not settable", {ZET_TRUE, ZET_FALSE, ZET_FALSE}, 50, 70, false, ZET_LOG_LEVEL_INFO,
         "Master volume is not changable for audio device(Mic)", 50},
        {"not settable at 0", {ZET_TRUE, ZET_FALSE, ZET_FALSE}, 0, 70, false, ZET_LOG_LEVEL_WARNING,
         "Current master volume for audio device(Mic) is 0", 0},
        {"refused", {ZET_FALSE, ZET_TRUE, ZET_FALSE}, 50, 70, false, ZET_LOG_LEVEL_DEBUG,
         "Master volume for audio device(Mic) is different after setting 70-50", 50},
        {"refused at 0", {ZET_FALSE, ZET_TRUE, ZET_FALSE}, 0, 70, false, ZET_LOG_LEVEL_WARNING,
         "Current master volume for audio device(Mic) is 0", 0},
        {"unreadable", {ZET_FALSE, ZET_FALSE, ZET_TRUE}, 50, 70, false, ZET_LOG_LEVEL_DEBUG, nullptr, 0},
        {"not settable, unreadable", {ZET_TRUE, ZET_FALSE, ZET_TRUE}, 50, 70, false, ZET_LOG_LEVEL_INFO,
         "Reading Master volume is failed for audio device(Mic)", 0},
    };
    for (const auto &t : cases) {
        // The faults of the previous row must go first, or the preset itself would fail. They are
        // set again only after the preset, and the log is cleared so that the preset leaves no
        // lines in it.
        ZetAudioFakeSetVolumeFaults(nullptr);
        ASSERT_TRUE(ZetAudioCapturerSetMasterVolume(&mic_, t.preset)) << t.name;
        ZetAudioFakeSetVolumeFaults(&t.faults);
        log_.clear();
        EXPECT_EQ(ZetAppSetMicrophoneMasterVolume(&mic_, t.request) != ZET_FALSE, t.changed) << t.name;
        if (t.line != nullptr) {
            EXPECT_EQ(log_.count(t.level, t.line), 1u) << t.name;
        } else if (!t.faults.readFails) {
            EXPECT_TRUE(log_.entries().empty()) << t.name;
        }
        // 99 occurs in no row, so a getter that left its output untouched would be noticed.
        uint32_t volume = 99;
        EXPECT_EQ(ZetAppGetMicrophoneMasterVolume(&mic_, &volume) != ZET_FALSE, !t.faults.readFails) << t.name;
        EXPECT_EQ(volume, t.after) << t.name;
    }
    // The last row's faults are still active, so this read fails: it returns false, overwrites 99
    // with 0 and logs its own line.
    log_.clear();
    uint32_t volume = 99;
    EXPECT_FALSE(ZetAppGetMicrophoneMasterVolume(&mic_, &volume));
    EXPECT_EQ(volume, 0u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Attempt to read master volume failed for audio device(Mic)"), 1u);
    // Setter and getter log the same warning for a null capturer, so it is counted twice.
    EXPECT_FALSE(ZetAppSetMicrophoneMasterVolume(nullptr, 50));
    EXPECT_FALSE(ZetAppGetMicrophoneMasterVolume(nullptr, &volume));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "Invalid audio capturer - cann't set master volume"), 2u);
}

// ---- Shares on the in-memory screen.

class CapturerShare : public CapturerAudio {
  protected:
    void SetUp() override {
        CapturerAudio::SetUp();
        // Desktop shares ask for monitor 0, so one must exist before a test starts. The desktop
        // picture has the same size as this monitor.
        ZetRect monitor{0, 0, 1920, 1080};
        ZetScreenMemoryAddMonitor(&screen_, &monitor);
        SetDesktop(1920, 1080);
    }

    void SetDesktop(uint32_t width, uint32_t height) {
        // Four bytes per pixel, all alike. The cast comes first so that the whole product is
        // computed as size_t and not in 32 bits.
        std::vector<uint8_t> pixels((size_t)width * height * 4, 0x40);
        ASSERT_TRUE(ZetScreenMemorySetDesktop(&screen_, width, height, pixels.data()));
    }

    ZetScreenWindow AddWindow(int32_t width, int32_t height) {
        // Starts from zeroed fields. The window must be both mapped and viewable, and it lies in
        // the top left corner so that it fits on any desktop at least its size.
        ZetScreenMemoryWindow w{};
        w.info.rect = ZetRect{0, 0, width, height};
        w.info.mapped = w.info.viewable = ZET_TRUE;
        w.colour = 0xFF2080C0u;
        strcpy(w.title, "Slides");
        strcpy(w.process, "slides");
        return ZetScreenMemoryAddWindow(&screen_, &w);
    }

    // The share's maximum send bit rate as the media session holds it.
    int32_t ShareBitRate(ZetAppCapturerShare *share) {
        return ZetClientMediaSessionGetMaxEncodeBitRateSource(&lp_->mediaSession,
                                                              ZetLocalSourceGetNumber(&share->source));
    }

    std::string SourceName(ZetAppCapturerShare *share) {
        // The source's lock guards its description. The name is copied into the returned string
        // before the guard lets go.
        ZetMutexGuard guard(&share->source.impl->lock);
        return ZetStringCStr(&share->source.impl->description.name);
    }
};

TEST_F(CapturerShare, WindowBitRateFollowsItsSize) {
    const struct {
        int32_t width, height;
        int32_t bitRate;
    } cases[] = {{1920, 1080, 800000}, {800, 600, 340000}};
    for (const auto &t : cases) {
        const ZetScreenWindow window = AddWindow(t.width, t.height);
        ASSERT_TRUE(ZetAppCapturerStartWindowShare(&c_, window, "Slides"));
        // The interval is in nanoseconds: a second divided by 3, rounded down.
        EXPECT_EQ(c_.windowCapturer.frameInterval, 333333333) << "3 frames per second";
        ZetAppCapturerShare *share = c_.windowShare;
        ASSERT_NE(share, nullptr);
        EXPECT_EQ(SourceName(share), "Slides");
        Arm(&share->source, ZET_MEDIA_TYPE_APPLICATION, kShareCodec, 90000);
        // sent_ is not cleared between the two sizes, so the wait compares with the count so far
        // and cannot be satisfied by a frame of the first window.
        const size_t before = sent_.videoCount();
        ASSERT_TRUE(ZetTestWaitUntil([&] { return sent_.videoCount() > before; })) << t.width;
        EXPECT_EQ(ShareBitRate(share), t.bitRate) << t.width << "x" << t.height;
        ZetAppCapturerStopWindowShare(&c_);
        EXPECT_EQ(c_.windowShareState, ZET_APP_CAPTURER_IDLE);
        EXPECT_EQ(LocalSourceCount(), 0u);
        // Removed only after the share has stopped, so this does not take the closed-window path.
        ZetScreenMemoryRemoveWindow(&screen_, window);
    }
}

TEST_F(CapturerShare, ClosingTheSharedWindowEndsTheShare) {
    const ZetScreenWindow window = AddWindow(800, 600);
    ASSERT_TRUE(ZetAppCapturerStartWindowShare(&c_, window, "Slides"));
    // 340000 is the rate for 800 x 600, so reaching it shows that the window's size has been taken
    // in before the window disappears.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return ShareBitRate(c_.windowShare) == 340000; }));
    ZetScreenMemoryRemoveWindow(&screen_, window);
    ASSERT_TRUE(ZetTestWaitUntil([&] { return WindowClosedReported(); }));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Shared application window was closed"), 1u);
    // The share was ended from another thread, so its state is read under the capturer's lock. The
    // guard is released before the sources are counted and before TearDown destructs the capturer.
    ZetMutexGuard guard(&c_.lock);
    EXPECT_EQ(c_.windowShareState, ZET_APP_CAPTURER_IDLE);
    EXPECT_EQ(c_.windowShare, nullptr);
    guard.Release();
    EXPECT_EQ(LocalSourceCount(), 0u);
}

// 3200 x 3201 rounds to 3200 x 3264, above 10240000 pixels.
TEST_F(CapturerShare, OversizedWindowLogsOnceAndSendsNothing) {
    // The desktop is enlarged so that the whole window lies on it. 3200 x 3200 would be exactly
    // 10240000 pixels, so one more row is the smallest step over the limit at this width.
    SetDesktop(3200, 3201);
    const ZetScreenWindow window = AddWindow(3200, 3201);
    ASSERT_TRUE(ZetAppCapturerStartWindowShare(&c_, window, "Poster"));
    Arm(&c_.windowShare->source, ZET_MEDIA_TYPE_APPLICATION, kShareCodec, 90000);
    // Waits for at least two delivered frames; with just one, a single error line would not show
    // that the message is held back on repeats.
    ASSERT_TRUE(ZetTestWaitUntil([&] {
        size_t delivered = 0;
        for (const ZetLogCapture::Entry &e : log_.entries())
            delivered += e.message == "Window capturer callback called" ? 1 : 0;
        return delivered >= 2;
    }));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "Windows resolution (3200x3201) too big to encode/share"), 1u);
    EXPECT_EQ(sent_.videoCount(), 0u);
    EXPECT_EQ(ShareBitRate(c_.windowShare), 800000);
}

TEST_F(CapturerShare, DesktopShareSendsDesktopAtTwoFramesPerSecond) {
    ASSERT_TRUE(ZetAppCapturerStartDesktopShare(&c_, 0));
    EXPECT_FALSE(ZetAppCapturerStartDesktopShare(&c_, 0)) << "already sharing";
    // Half a second in nanoseconds.
    EXPECT_EQ(c_.desktopCapturer.frameInterval, 500000000);
    ZetAppCapturerShare *share = c_.desktopShare;
    ASSERT_NE(share, nullptr);
    EXPECT_EQ(SourceName(share), "Desktop");
    Arm(&share->source, ZET_MEDIA_TYPE_APPLICATION, kShareCodec, 90000);
    ASSERT_TRUE(ZetTestWaitUntil([&] { return sent_.videoCount() > 0; }));
    {
        // The inner block frees the log's mutex before the share is stopped, so that stopping
        // cannot wait on an encoder that needs the same mutex.
        std::lock_guard<std::mutex> lock(sent_.mutex);
        EXPECT_EQ(sent_.video[0], std::make_pair(1920, 1080));
    }
    ZetAppCapturerStopDesktopShare(&c_);
    EXPECT_EQ(c_.desktopShare, nullptr);
    EXPECT_EQ(LocalSourceCount(), 0u);
}

TEST_F(CapturerShare, DestructStopsEverythingWithSourcesRemoved) {
    StartMicrophone();
    const ZetScreenWindow window = AddWindow(800, 600);
    ASSERT_TRUE(ZetAppCapturerStartWindowShare(&c_, window, "Slides"));
    ASSERT_TRUE(ZetAppCapturerStartDesktopShare(&c_, 0));
    // Microphone, window and desktop each add one source to the call.
    EXPECT_EQ(LocalSourceCount(), 3u);
    // Destructs while all three are running and without stopping them first. The call and the
    // microphone outlive the capturer, so both can still be asked what it left behind.
    ZetAppCapturerDestruct(&c_);
    built_ = false;
    EXPECT_EQ(LocalSourceCount(), 0u);
    EXPECT_FALSE(ZetAudioCapturerIsStarted(&mic_));
    // The record belonged to the capturer, so the microphone must not keep pointing at it.
    EXPECT_EQ(ZetAudioCapturerGetUserData(&mic_), nullptr);
}

// Capture callbacks, mute, microphone changes and shares on their own threads.
TEST_F(CapturerShare, ThreadsCaptureMuteMicrophoneChangesAndSharesMeet) {
    ZetAudioCapturer other{};
    ASSERT_NE(ZetAudioCapturerConstruct(&other, "Other", "mic-2", "Maker", nullptr, ZET_FALSE, ZET_FALSE, allocator_),
              nullptr);
    StartMicrophone();
    const ZetScreenWindow window = AddWindow(640, 480);
    std::atomic<bool> done{false};
    // Steps both microphones whichever is selected. The results are ignored, because the one not
    // in use may not be capturing at that moment.
    std::thread capture([&] {
        while (!done) {
            ZetAudioFakeCapturerStep(&mic_, 1);
            ZetAudioFakeCapturerStep(&other, 1);
            std::this_thread::yield();
        }
    });
    // Mute and unmute may each return false, depending on how they fall between the microphone
    // changes, so only their running side by side is exercised.
    std::thread mute([&] {
        while (!done) {
            ZetAppCapturerUnshareAudio_(&c_);
            ZetAppCapturerShareAudio_(&c_);
            ZetAppCapturerGetAudioEnergy(&c_);
        }
    });
    std::thread shares([&] {
        for (int i = 0; i < 4; ++i) {
            ZetAppCapturerStartWindowShare(&c_, window, "Slides");
            ZetAppCapturerStartDesktopShare(&c_, 0);
            ZetAppCapturerStopDesktopShare(&c_);
            ZetAppCapturerStopWindowShare(&c_);
        }
    });
    for (int i = 0; i < 20; ++i) {
        // Even passes pick the other microphone and odd ones mic_, so every pass is a real change,
        // starting from the mic_ chosen by StartMicrophone. The change must succeed each time;
        // starting audio and queueing a tone may fail.
        EXPECT_TRUE(ZetAppCapturerSetMicrophone(&c_, i % 2 == 0 ? &other : &mic_, ZET_FALSE));
        ZetAppCapturerStartAudio(&c_);
        ZetAppCapturerQueueDtmfTone(&c_, '1', 40);
    }
    // The share thread ends by itself after four rounds; the other two loop until done is set. All
    // three use c_, so they must be joined before it is destructed.
    shares.join();
    done = true;
    capture.join();
    mute.join();
    ZetAppCapturerDestruct(&c_);
    built_ = false;
    EXPECT_FALSE(ZetAudioCapturerIsStarted(&mic_));
    EXPECT_FALSE(ZetAudioCapturerIsStarted(&other));
    // TearDown does not know this microphone. It goes only after the capturer that used it and the
    // thread that stepped it.
    ZetAudioCapturerDestruct(&other);
}

} // namespace capturer_audio_test
