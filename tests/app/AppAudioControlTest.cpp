// Speaker volume conversions and the volume requests outside a call; the
// mutes, the echo cancellation and gain control methods and audio start in a
// call over the synthetic devices.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "AppLogicTestHarness.h"
#include "NorvuEngineFolderTest.h"
#include "AppSettingsFixture.h"
#include "Os/ZetMemory.h"
#include "app/AppAudioControl.h"
#include "app/AppCallObjects.h"
#include "app/AppDeviceSelect.h"
#include "app/NorvuClientEngine.h"
#include "app/AppConfiguration.h"
#include "app/AppDeviceReports.h"
#include "app/AppDeviceSelectionManager.h"
#include "app/AppLogic.h"
#include "app/NorvuClient.h"
#include "audio/ZetAudioOldAgc.h"
#include "appframework/ZetUi.h"
#include "appframework/ZetWindow.h"
#include "devices/ZetAudioFake.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

namespace {

// The scale runs to 65535, and the speaker's name decides the maximum percent. With a maximum of
// 200 the conversion is linear: 26214 * 200 / 65535 = 80. With 150 the part above 100 is halved:
// 52428 gives 120 and is shown as 110, and 65535 gives 150 and is shown as 125. The way back
// doubles that part again.
TEST(AudioControlSpeaker, ScaleToPercentAndBack) {
    struct Row {
        const char *speaker; // null: no current speaker
        uint32_t max, scale, percent, back;
    } rows[] = {
        {"Speakers (Chat 50)", 150, 65535, 125, 65535},
        {"Chat 50", 150, 26214, 60, 26214},
        {"Chat 50", 150, 52428, 110, 52428},
        {"Chat 50", 150, 43690, 100, 43690},
        {"Built-in Audio", 200, 65535, 200, 65535},
        {"Chat 5", 200, 26214, 80, 26214},
        {nullptr, 200, 164, 1, 327},  // remainder 32800: rounds up
        {nullptr, 200, 163, 0, 0},    // remainder 32600: rounds down
        {nullptr, 200, 0, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << (row.speaker ? row.speaker : "(none)") << " " << row.scale);
        // The name may contain the model inside a longer text, as "Speakers (Chat 50)" does, but
        // "Chat 5" must not match and keeps 200, as does a missing speaker.
        const uint32_t max = SpeakerVolumeMax(row.speaker);
        EXPECT_EQ(max, row.max);
        const uint32_t percent = SpeakerVolumeScaleToPercent(row.scale, max);
        EXPECT_EQ(percent, row.percent);
        // The way back cuts the fraction off: 1 % of a maximum of 200 is 327.675 and becomes 327.
        // A scale therefore does not always return to itself, as the row with 164 shows.
        EXPECT_EQ(SpeakerVolumePercentToScale(percent, max), row.back);
    }
    // The percent is taken as 16 bits.
    EXPECT_EQ(SpeakerVolumePercentToScale(65536 + 80, 200), 26214u);
}

// Runs the request handlers on an AppLogic with settings but no application objects, so no call
// and no device is involved. The three flags record which steps of SetUp succeeded, because
// TearDown also runs after a failed assertion there and must undo only those.
class AudioControlRequests : public AppSettingsTest {
  protected:
    void SetUp() override {
        AppSettingsTest::SetUp();
        ASSERT_NE(AppConfigurationConstruct(&settings_, "/nonexistent-data", ZetAllocatorGetDefault()), nullptr);
        settingsBuilt_ = true;
        ZetWindowSelectDisplay(""); // windows in memory
        ASSERT_TRUE(ZetUiInitialize());
        ui_ = true;
        logic_.operations = AppLogicHarness::FakeOperations();
        ASSERT_NE(AppLogicConstruct(&logic_, Record, &sent_, 0, nullptr, allocator_), nullptr);
        constructed_ = true;
        // The logic only points to the settings, which the fixture owns. TearDown therefore
        // destructs the logic first and the settings after it.
        logic_.configuration = &settings_;
    }
    void TearDown() override {
        if (constructed_)
            AppLogicDestruct(&logic_);
        if (ui_)
            ZetUiUninitialize();
        ZetWindowSelectDisplay(nullptr);
        if (settingsBuilt_)
            AppConfigurationDestruct(&settings_);
        AppSettingsTest::TearDown();
    }

    // Out-events come on the calling thread here.
    static void Record(uint32_t event, const void *parameter, uint32_t size, void *userData) {
        const auto *bytes = static_cast<const uint8_t *>(parameter);
        // The bytes are copied, so a test can look at an event after the call that sent it has
        // returned.
        static_cast<std::vector<std::pair<uint32_t, std::vector<uint8_t>>> *>(userData)->push_back(
            {event, std::vector<uint8_t>(bytes, bytes + size)});
    }

    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> sent_;
    AppConfiguration settings_{};
    bool settingsBuilt_ = false;
    bool ui_ = false;
    bool constructed_ = false;
    ZetTestAllocator allocator_;
    AppLogic logic_{};
};

TEST_F(AudioControlRequests, SpeakerVolumeOutsideACallIsStoredAsGiven) {
    const uint32_t before = AppConfigurationGetSpeakerVolume(&settings_);
    NorvuClientRequestVolume volume{40001};
    // A size that does not fit the structure is answered with 2, and the stored volume must stay
    // what it was.
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_SET_VOLUME_AUDIO_OUT, &volume, 3), 2);
    EXPECT_EQ(AppConfigurationGetSpeakerVolume(&settings_), before);
    // Not normalised: no speaker decides the scale yet.
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_SET_VOLUME_AUDIO_OUT, &volume, sizeof volume), 1);
    // The request is also the place where a changed value would come back, so it is checked to be
    // untouched.
    EXPECT_EQ(volume.volume, 40001u);
    EXPECT_EQ(AppConfigurationGetSpeakerVolume(&settings_), 40001u);
    NorvuClientRequestVolume answer{0};
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_VOLUME_AUDIO_OUT, &answer, sizeof answer), 0);
    EXPECT_EQ(answer.volume, 40001u);
    // Too large a size is refused just like too small a one.
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_VOLUME_AUDIO_OUT, &answer, 8), 2);
}

// Values above 65535 are capped when stored, so 70000 is read back as 65535. With no microphone to
// ask, the getter answers the stored setting as it is, without a detour through percent.
TEST_F(AudioControlRequests, MicrophoneVolumeIsStoredCappedAndAnsweredWithoutADevice) {
    struct Row {
        uint32_t given, stored;
    } rows[] = {{19661, 19661}, {65535, 65535}, {70000, 65535}, {0, 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.given);
        NorvuClientRequestVolume volume{row.given};
        EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_SET_VOLUME_AUDIO_IN, &volume, sizeof volume), 0);
        EXPECT_EQ(AppConfigurationGetMicrophoneMasterVolume(&settings_), row.stored);
        // Starts from a number that is in no row, so a getter that wrote nothing would be noticed.
        NorvuClientRequestVolume answer{12345};
        EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_VOLUME_AUDIO_IN, &answer, sizeof answer), 0);
        EXPECT_EQ(answer.volume, row.stored);
    }
    NorvuClientRequestVolume volume{100};
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_SET_VOLUME_AUDIO_IN, &volume, 2), 2);
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_VOLUME_AUDIO_IN, &volume, 5), 2);
    // Still the 0 of the last row: the refused request with 100 stored nothing.
    EXPECT_EQ(AppConfigurationGetMicrophoneMasterVolume(&settings_), 0u);
}

// Without application objects there is nothing to mute. Both requests still get exactly one
// answer, so the page is not left waiting, and it says not muted with error code 1 whichever was
// asked for.
TEST_F(AudioControlRequests, SpeakerMuteWithoutApplicationObjectsAnswersAnError) {
    for (ZetBool mute : {ZET_TRUE, ZET_FALSE}) {
        sent_.clear();
        NorvuClientInEventMute event{static_cast<uint8_t>(mute)};
        AppLogicEvent in{0, NORVU_CLIENT_IN_EVENT_MUTE_AUDIO_OUT, &event, sizeof event};
        // The event goes straight to the audio handler; a true result means that it took the
        // event, not that the mute succeeded.
        EXPECT_TRUE(AppAudioControlOnGuiEvent(&logic_, &in));
        ASSERT_EQ(sent_.size(), 1u);
        EXPECT_EQ(sent_[0].first, static_cast<uint32_t>(NORVU_CLIENT_OUT_EVENT_MUTED_AUDIO_OUT));
        NorvuClientOutEventMuted answer{};
        ASSERT_EQ(sent_[0].second.size(), sizeof answer);
        // Copied out instead of cast, since the recorded bytes need not be aligned for the
        // structure.
        memcpy(&answer, sent_[0].second.data(), sizeof answer);
        EXPECT_EQ(answer.isMuted, 0);
        EXPECT_EQ(answer.errorCode, 1u);
        // The failed mute must not leave the flag set either.
        EXPECT_FALSE(logic_.speakerMuted.load());
    }
}

// The statistics cycles' echo estimates: three in a row at -5 dB or above
// mean echo; one below starts the count again; once detected it stays.
TEST_F(AudioControlRequests, EchoCouplingNeedsThreeCyclesInARow) {
    struct Row {
        std::vector<int32_t> estimates;
        bool detected;
    } rows[] = {
        {{-5, -5, -5}, true},
        {{0, 3, -5}, true},
        {{-5, -5, -6, -5, -5}, false},
        {{-5, -5, -6, -5, -5, -5}, true},
        {{-20, -30, -6}, false},
        {{-5, -5, -5, -40}, true},
    };
    ASSERT_TRUE(AudioEchoCouplingDataConstruct(&logic_));
    // Not tracking a pair: nothing is counted.
    for (int32_t e : {0, 0, 0})
        AudioEchoCouplingDataCycle(&logic_, e);
    EXPECT_FALSE(AudioEchoCouplingDataDetected(&logic_));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.estimates.size());
        {
            // Starts each row from a tracked pair with nothing counted. The fields are written
            // under the record's lock, and the inner block releases it before the cycles run.
            ZetMutexGuard guard(&logic_.echoCoupling.lock);
            logic_.echoCoupling.valid = 1;
            logic_.echoCoupling.detected = 0;
            logic_.echoCoupling.counter = 0;
        }
        for (int32_t e : row.estimates)
            AudioEchoCouplingDataCycle(&logic_, e);
        EXPECT_EQ(AudioEchoCouplingDataDetected(&logic_) != ZET_FALSE, row.detected);
    }
    // Echo cancellation off for the selection: the record is cleared.
    AudioEchoCouplingDataUpdate(&logic_);
    EXPECT_EQ(logic_.echoCoupling.valid, 0);
    // The last row left the flag set, so this shows that the update really drops a detection.
    EXPECT_FALSE(AudioEchoCouplingDataDetected(&logic_));
}

TEST_F(AudioControlRequests, RecommendationRequestsCheckTheirSize) {
    // disableEcho starts as 1: the refused request must leave it so, and the accepted one must
    // overwrite it with 0.
    NorvuClientRequestEchoRecommendation echo{0, 0, 1, {}};
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_ECHO_RECOMMENDATION, &echo, 8), 2);
    EXPECT_EQ(echo.disableEcho, 1);
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_ECHO_RECOMMENDATION, &echo, sizeof echo), 0);
    EXPECT_EQ(echo.disableEcho, 0);
    NorvuClientRequestCheckRecommended check{DEVICE_KIND_CAMERA, 0, 1, {}};
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_CHECK_RECOMMENDED, &check, 13), 2);
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_CHECK_RECOMMENDED, &check, sizeof check), 0);
    EXPECT_EQ(check.isRecommended, 0);
    // Unknown kinds are never recommended.
    check = {7, 0, 1, {}};
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_CHECK_RECOMMENDED, &check, sizeof check), 0);
    EXPECT_EQ(check.isRecommended, 0);
}

// For code that runs in the child process of a death test, where a failed gtest assertion would
// not reach the parent. It prints the condition and leaves with code 1, which the parent sees as
// the wrong exit code. _exit skips destructors and exit handlers, so a half-built engine is not
// taken down.
#define AUDIO_CHECK(condition)                                                                                 \
    do {                                                                                                       \
        if (!(condition)) {                                                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                      \
            _exit(1);                                                                                          \
        }                                                                                                      \
    } while (0)

void IgnoreOutEvent(uint32_t, const void *, uint32_t, void *) {}

// Out-events of a child's engine, from whatever thread sends them.
struct AudioRecorder {
    std::mutex lock;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> events;
    static void Take(uint32_t event, const void *parameter, uint32_t size, void *self) {
        auto *me = static_cast<AudioRecorder *>(self);
        const auto *p = static_cast<const uint8_t *>(parameter);
        std::lock_guard<std::mutex> guard(me->lock);
        // An event without a parameter is kept with an empty body, so no range is built from a
        // null pointer.
        me->events.push_back({event, p != nullptr ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>()});
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(lock);
        events.clear();
    }
    // Returns copies of the bodies in the order they arrived, so the caller can read them without
    // holding the lock while other threads go on sending.
    std::vector<std::vector<uint8_t>> Of(uint32_t type) {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::vector<uint8_t>> out;
        for (const auto &e : events)
            if (e.first == type)
                out.push_back(e.second);
        return out;
    }
    // The microphone mute answers (1500, 1503) as {event, isMuted}; a wrong
    // size or a non-zero error code counts as an event of type 0.
    std::vector<std::pair<uint32_t, bool>> Muted() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::pair<uint32_t, bool>> out;
        for (const auto &e : events) {
            if (e.first != NORVU_CLIENT_OUT_EVENT_MUTED_AUDIO_IN && e.first != NORVU_CLIENT_OUT_EVENT_MUTED_SERVER_AUDIO_IN)
                continue;
            NorvuClientOutEventMuted r{};
            // A wrong size is turned into an entry instead of being skipped. The caller's check
            // for exactly one answer then still counts it, and the check of its type fails.
            if (e.second.size() != sizeof r) {
                out.push_back({0, false});
                continue;
            }
            memcpy(&r, e.second.data(), sizeof r);
            // Type 0 equals neither of the two mute events, so an answer with an error code cannot
            // pass for a good one.
            out.push_back({r.errorCode == 0 ? e.first : 0, r.isMuted != 0});
        }
        return out;
    }
};

// The engine is once per process: each case runs in a child over the
// synthetic audio devices.
class AudioControlEngine : public NorvuEngineFolderTest {
  protected:
    AudioControlEngine() : NorvuEngineFolderTest("norvu-audio-", "fatal error warning info debug@App") {}
    // Ends the process itself with _exit, so it may be called only as the statement of a death
    // test.
    void MasterVolumeChild();
    // In a child: the synthetic devices (microphones and speakers as named),
    // the engine started, the objects built, the first microphone and
    // speaker selected and a call's participant on the loopback address;
    // then `body`.
    void InCall(std::vector<const char *> microphones, std::vector<const char *> speakers,
                const std::function<void(AppLogic *, AudioRecorder &, ZetLogCapture &)> &body);
};

ZetBool LoopbackOnly(ZetVector_ZetNetworkInterface *out, ZetAllocator *allocator) {
    // The list then holds exactly the one interface, whatever the caller passed in.
    ZetVector_ZetNetworkInterfaceClear(out);
    ZetSocketAddress ip;
    ZetNetworkInterface item;
    if (ZetSocketAddressConstructFromString(&ip, "127.0.0.1:0") == nullptr ||
        ZetNetworkInterfaceConstruct(&item, "eth", ZET_TRUE, ZET_FALSE, ZET_FALSE, &ip, nullptr, 0, allocator) == nullptr)
        return ZET_FALSE;
    const ZetBool pushed = ZetVector_ZetNetworkInterfacePushBack(out, &item);
    ZetNetworkInterfaceDestruct(&item);
    return pushed;
}

// Sets the synthetic microphones or speakers. The ids are made from the position, so the second
// microphone becomes "mic-1", and the first id is also passed on its own as the last argument. The
// list must not be empty, because i8[0] is read without a check.
bool SetFakeAudio(ZetBool playback, const std::vector<const char *> &names) {
    // One list per direction, kept static so that the id strings outlive the call. A later call
    // for the same direction replaces them, while the other direction keeps its own.
    static std::vector<std::string> ids[2];
    std::vector<std::string> &own = ids[playback ? 1 : 0];
    own.clear();
    for (size_t i = 0; i < names.size(); ++i)
        own.push_back((playback ? "spk-" : "mic-") + std::to_string(i));
    std::vector<const char *> i8;
    // The pointers are collected in a second loop, once all ids exist: while the vector still
    // grew, its strings could move and leave earlier pointers dangling.
    for (const std::string &id : own)
        i8.push_back(id.c_str());
    return ZetAudioFakeSetDevices(playback, names.data(), i8.data(), (uint32_t)names.size(), i8[0]);
}

// Whatever the body changes stays in the child; the parent sees only the exit code. The devices
// and the interface enumerator are set before the engine starts, and the objects must exist before
// devices are selected and the participant is made. Afterwards the state goes back to idle, then
// the objects, the engine and the library are taken down in that order.
void AudioControlEngine::InCall(std::vector<const char *> microphones, std::vector<const char *> speakers,
                                const std::function<void(AppLogic *, AudioRecorder &, ZetLogCapture &)> &body) {
    // The statement must end the process itself: a death test whose statement returns counts as
    // failed. The empty pattern accepts any output on stderr, so the exit code alone decides, and
    // a failed AUDIO_CHECK gives 1.
    EXPECT_EXIT(
        {
            UseSyntheticDevices();
            AUDIO_CHECK(SetFakeAudio(ZET_FALSE, microphones));
            AUDIO_CHECK(SetFakeAudio(ZET_TRUE, speakers));
            AppCallSetInterfaceEnumerator(LoopbackOnly);
            ZetLogCapture log("all");
            AudioRecorder recorder;
            AUDIO_CHECK(NorvuClientStart(AudioRecorder::Take, &recorder, &logParams_, 0, nullptr, nullptr, nullptr,
                                         false));
            AppLogic *logic = NorvuClientGetAppLogic();
            AUDIO_CHECK(CreateZetAppObj(logic));
            SetAudioCaptureDevice(
                (int32_t)DeviceSelectionManagerGetDeviceIndexByName(DEVICE_KIND_MICROPHONE, microphones[0]), logic, ZET_TRUE);
            SetAudioPlaybackDevice((int32_t)DeviceSelectionManagerGetDeviceIndexByName(DEVICE_KIND_SPEAKER, speakers[0]),
                                   logic);
            AUDIO_CHECK(CreateZetAppParticipant("Tester", "", "", logic, "user", ZET_FALSE));
            AUDIO_CHECK(logic->appObj->localParticipant != nullptr);
            AUDIO_CHECK(ZetAppCapturerGetMicrophone(&logic->appObj->capturer) != nullptr);
            body(logic, recorder, log);
            logic->state = APP_STATE_IDLE;
            DestroyZetAppObj(logic);
            AUDIO_CHECK(NorvuClientStop());
            NorvuClientUninitialize();
            AppCallSetInterfaceEnumerator(nullptr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// In the child: the master volume setting over the first synthetic microphone.
void AudioControlEngine::MasterVolumeChild() {
    UseSyntheticDevices();
    AUDIO_CHECK(NorvuClientStart(IgnoreOutEvent, nullptr, &logParams_, 0, nullptr, nullptr, nullptr, false));
    AppLogic *logic = NorvuClientGetAppLogic();
    AUDIO_CHECK(logic->configuration != nullptr);
    AUDIO_CHECK(CreateZetAppObj(logic));
    // Selects the first microphone by index. No participant is needed, because only the device's
    // volume is looked at here.
    SetAudioCaptureDevice(0, logic, ZET_TRUE);
    ZetAudioCapturer *microphone = ZetAppCapturerGetMicrophone(&logic->appObj->capturer);
    AUDIO_CHECK(microphone != nullptr);
    // The setting is rounded to a whole percent, not cut off: 655 * 100 / 65535 is 0.9995 and
    // becomes 1, and 19661 becomes 30.
    const struct {
        uint32_t setting, percent;
    } rows[] = {{19661, 30}, {65535, 100}, {655, 1}};
    for (const auto &row : rows) {
        NorvuClientRequestVolume volume{row.setting};
        // With a microphone present the request also reaches the device, which is then read back
        // directly instead of through the settings.
        AUDIO_CHECK(NorvuClientSendRequest(NORVU_CLIENT_REQUEST_SET_VOLUME_AUDIO_IN, &volume, sizeof volume) == 0);
        uint32_t percent = 0;
        AUDIO_CHECK(ZetAppGetMicrophoneMasterVolume(microphone, &percent));
        AUDIO_CHECK(percent == row.percent);
        NorvuClientRequestVolume answer{0};
        AUDIO_CHECK(NorvuClientSendRequest(NORVU_CLIENT_REQUEST_GET_VOLUME_AUDIO_IN, &answer, sizeof answer) == 0);
        // The getter answers from the device's percent in steps of 655, so a setting does not come
        // back unchanged: 19661 is answered as 30 * 655 = 19650 and 65535 as 65500.
        AUDIO_CHECK(answer.volume == row.percent * 655);
    }
    DestroyZetAppObj(logic);
    AUDIO_CHECK(NorvuClientStop());
    NorvuClientUninitialize();
    _exit(0);
}

TEST_F(AudioControlEngine, MasterVolumeSettingIsAppliedInPercent) {
    EXPECT_EXIT(MasterVolumeChild(), ::testing::ExitedWithCode(0), "");
}

// Every order of the user's and the server's mute and unmute: the microphone
// is live only while neither is set, the device path is taken only when the
// other flag does not already hold it, and each request is answered with its
// own flag (1500 for the user's, 1503 for the server's).
TEST_F(AudioControlEngine, UserAndServerMutesInEveryOrder) {
    InCall({"Desk Mic"}, {"Desk Speaker"}, [&](AppLogic *logic, AudioRecorder &recorder, ZetLogCapture &log) {
        // InCall leaves the state to the body. The mutes are tried here as in a joined call.
        logic->state = APP_STATE_JOINED;
        ZetAudioCapturer *microphone = ZetAppCapturerGetMicrophone(&logic->appObj->capturer);
        // Steps: U/S for user/server, +/- for mute/unmute; the device path
        // each takes: M mute, L live again, . none.
        struct Sequence {
            // Two characters for each step, matched by one character in paths: "U+S+U-S-" with
            // "M..L" means that the user's mute takes the device path, the next two steps leave
            // the device alone and the server's unmute makes it live.
            const char *steps;
            const char *paths;
        } sequences[] = {
            {"U+U-S+S-", "MLML"}, {"U+S+U-S-", "M..L"}, {"U+S+S-U-", "M..L"}, {"S+U+U-S-", "M..L"},
            {"S+U+S-U-", "M..L"}, {"S+S-U+U-", "MLML"}, {"S+S+S-S-", "M.L."}, {"U-S-U+S+U-S-", "L.M..L"},
        };
        // Every sequence ends with both flags off, so the next one starts from a live microphone.
        // In the last one the user's unmute takes the live path even so, while the server's, right
        // after it, takes none.
        for (const Sequence &sequence : sequences) {
            bool user = false, server = false;
            for (size_t i = 0; sequence.steps[2 * i] != '\0'; ++i) {
                const bool byUser = sequence.steps[2 * i] == 'U', mute = sequence.steps[2 * i + 1] == '+';
                // Log and events are emptied before every step, so the counts below belong to this
                // step alone.
                log.clear();
                recorder.Clear();
                if (byUser) {
                    SetMicrophoneMute(logic, mute ? ZET_TRUE : ZET_FALSE);
                    user = mute;
                } else {
                    SetMicrophoneMuteByServer(logic, mute ? ZET_TRUE : ZET_FALSE);
                    server = mute;
                }
                // The device path leaves no other trace when the microphone already is in the
                // wanted state, so the two debug lines are counted.
                const size_t muted = log.count(ZET_LOG_LEVEL_DEBUG, "calling ZetAppCapturerUnshareAudio_()");
                const size_t live = log.count(ZET_LOG_LEVEL_DEBUG, "calling ZetAppCapturerShareAudio_()");
                const char path = sequence.paths[i];
                // M and L each demand one line of their kind and none of the other. For a dot
                // neither count may be 1 and the sum may not exceed 1, which leaves only zero for
                // both.
                if ((path == 'M') != (muted == 1) || (path == 'L') != (live == 1) || muted + live > 1) {
                    fprintf(stderr, "%s step %zu: path %c, %zu mutes, %zu unmutes\n", sequence.steps, i, path, muted,
                            live);
                    _exit(1);
                }
                // The device must be muted while either flag is set, also after steps that did not
                // touch it.
                AUDIO_CHECK((ZetAudioCapturerIsMuted(microphone) != ZET_FALSE) == (user || server));
                const auto events = recorder.Muted();
                // A step is answered once even when it took no device path.
                AUDIO_CHECK(events.size() == 1);
                AUDIO_CHECK(events[0].first == (byUser ? NORVU_CLIENT_OUT_EVENT_MUTED_AUDIO_IN
                                                       : NORVU_CLIENT_OUT_EVENT_MUTED_SERVER_AUDIO_IN));
                // The answer carries the flag of the side that asked, not the state of the
                // microphone. After the third step of "U+S+U-S-" the user is told unmuted although
                // the server still holds the mute.
                AUDIO_CHECK(events[0].second == (byUser ? user : server));
            }
        }
    });
}

// With the synthetic devices (no echo cancellation or gain control of the
// system's), method 1 leaves the call with neither, the others run the
// engine's own; a refused method re-applies the stored one.
TEST_F(AudioControlEngine, MethodsOverDevicesWithoutTheSystemsOwn) {
    InCall({"Desk Mic"}, {"Desk Speaker"}, [&](AppLogic *logic, AudioRecorder &, ZetLogCapture &log) {
        AppConfiguration *c = NorvuClientGetConfiguration();
        ZetAppObj *o = logic->appObj;
        for (uint32_t method : {0u, 1u, 2u, 3u}) {
            // The settings accept all four methods, 2 included. Whether a method may be chosen is
            // decided further on, in the handler for the page's request.
            AUDIO_CHECK(AppConfigurationSetAecAgcMethod(c, method));
            // Both are switched off first, so finding them on below can only come from the two
            // apply calls.
            ZetAppParticipantSetAesOff(&o->appParticipant);
            ZetAudioOldAgcSetAgcOff(o->capturer.gainControl);
            log.clear();
            ApplyEchoCancellation(logic, ZET_TRUE);
            ApplyAgcSettingToDevice(logic, ZET_TRUE);
            // Method 1 asks for the system's own processing, which these devices lack, so both
            // stay off. The other three methods turn on the suppressor and the gain control.
            AUDIO_CHECK((ZetAppParticipantIsAesOn(&o->appParticipant) != ZET_FALSE) == (method != 1));
            AUDIO_CHECK((ZetAudioOldAgcIsAgcOn(o->capturer.gainControl) != ZET_FALSE) == (method != 1));
            // Only method 1 looks for the system's gain control, so only there is its absence
            // logged, and once.
            AUDIO_CHECK(log.count(ZET_LOG_LEVEL_INFO, "OS AGC is not available for this microphone") ==
                        (method == 1 ? 1u : 0u));
        }
        AUDIO_CHECK(AppConfigurationSetAecAgcMethod(c, 0));
        log.clear();
        // 2 is refused here with a warning, and the stored 0 stays in force.
        OnGuiChangeAecAgcMethod(logic, 2);
        AUDIO_CHECK(AppConfigurationGetAecAgcMethod(c) == 0);
        AUDIO_CHECK(log.count(ZET_LOG_LEVEL_WARNING, "GUI - Attempt to set AEC method to invalid value 2 ignored") == 1);
        // Applying the stored method again logs one of these two lines, depending on how it turns
        // out; a sum of one shows that it was applied exactly once.
        AUDIO_CHECK(log.count(ZET_LOG_LEVEL_INFO, "Enabling AGC and Configured for Norvu AGC.") +
                        log.count(ZET_LOG_LEVEL_INFO, "Configured for disabling AGC.") ==
                    1);
        log.clear();
        OnGuiChangeAecAgcMethod(logic, 3);
        AUDIO_CHECK(AppConfigurationGetAecAgcMethod(c) == 3);
        OnGuiChangeAecAgcMethod(logic, 9);
        AUDIO_CHECK(AppConfigurationGetAecAgcMethod(c) == 3);
        // 9 is refused as well, but logged as an error where 2 was only a warning. The 3 accepted
        // just before stays stored.
        AUDIO_CHECK(log.count(ZET_LOG_LEVEL_ERROR, "GUI - Attempt to set AEC method to invalid value 9 ignored") == 1);
    });
}

// At audio start with "DoNotChangeMicMasterVolumeV01" the microphone's own
// master volume is checked: 9 is reported to the page, 10 is not.
TEST_F(AudioControlEngine, LowMasterVolumeIsReportedAtAudioStart) {
    // Starts audio twice in one call with the device at 9 % and then at 10 %, which puts both
    // sides of the limit to the test.
    InCall({"Desk Mic"}, {"Desk Speaker"}, [&](AppLogic *logic, AudioRecorder &recorder, ZetLogCapture &) {
        AppConfiguration *c = NorvuClientGetConfiguration();
        // With this setting the volume is left to the user, so a low one is reported and not
        // corrected.
        AUDIO_CHECK(AppConfigurationSetDoNotChangeMicMasterVolume(c, ZET_TRUE));
        ZetAudioCapturer *microphone = ZetAppCapturerGetMicrophone(&logic->appObj->capturer);
        for (uint32_t volume : {9u, 10u}) {
            AUDIO_CHECK(ZetAppSetMicrophoneMasterVolume(microphone, volume) || volume == 10);
            // Drops what earlier steps sent, so that a report found below belongs to this start.
            recorder.Clear();
            AUDIO_CHECK(StartAudioCapt(logic));
            const auto low = recorder.Of(NORVU_CLIENT_PRIVATE_OUT_EVENT_LOW_MICROPHONE_VOLUME);
            if (volume == 10) {
                AUDIO_CHECK(low.empty());
                continue;
            }
            AUDIO_CHECK(low.size() == 1 && low[0].size() == 136);
            NorvuClientPrivateOutEventDeviceState event;
            memcpy(&event, low[0].data(), sizeof event);
            // The second value is the volume that was found.
            AUDIO_CHECK(event.values[0] == 2 && event.values[1] == 9);
            AUDIO_CHECK(strcmp(event.deviceName, "Desk Mic") == 0);
        }
        // The master volume is the device's: the getter answers the gain setting.
        AUDIO_CHECK(AppConfigurationSetMicrophoneStreamVolumeGain(c, 4321));
        NorvuClientRequestVolume answer{0};
        AUDIO_CHECK(NorvuClientSendRequest(NORVU_CLIENT_REQUEST_GET_VOLUME_AUDIO_IN, &answer, sizeof answer) == 0);
        // 4321 is not a multiple of 655, so it cannot have come from the device's percent: the
        // gain setting is answered as stored.
        AUDIO_CHECK(answer.volume == 4321);
    });
}

// The getter reads the device's master volume; a reading above 100 is not
// believed: the setting is answered and the volumes are applied again.
TEST_F(AudioControlEngine, MasterVolumeReadingAbove100IsAnsweredWithTheSetting) {
    // The scripted reading changes only what the device reports, not its real volume. Readings of
    // 80 and 100 are answered as 52400 and 65500, and the device keeps its 80. For 101 the getter
    // falls back to the setting 19661 and sets the device to the matching 30 %.
    InCall({"Desk Mic"}, {"Desk Speaker"}, [&](AppLogic *logic, AudioRecorder &, ZetLogCapture &log) {
        AppConfiguration *c = NorvuClientGetConfiguration();
        AUDIO_CHECK(AppConfigurationSetMicrophoneMasterVolume(c, 19661)); // 30 %
        ZetAudioCapturer *microphone = ZetAppCapturerGetMicrophone(&logic->appObj->capturer);
        const struct {
            int32_t reading; // -1: the device's own
            uint32_t answer, deviceAfter;
            bool invalid;
        } rows[] = {{-1, 80 * 655, 80, false}, {100, 100 * 655, 80, false}, {101, 19661, 30, true}};
        for (const auto &row : rows) {
            // Switches the scripted reading off and puts the device at 80, so that each row starts
            // alike and a later 30 can only come from the request.
            ZetAudioFakeSetMasterVolumeReading(-1);
            AUDIO_CHECK(ZetAudioCapturerSetMasterVolume(microphone, 80));
            ZetAudioFakeSetMasterVolumeReading(row.reading);
            log.clear();
            NorvuClientRequestVolume answer{0};
            AUDIO_CHECK(NorvuClientSendRequest(NORVU_CLIENT_REQUEST_GET_VOLUME_AUDIO_IN, &answer, sizeof answer) == 0);
            AUDIO_CHECK(answer.volume == row.answer);
            AUDIO_CHECK(log.count(ZET_LOG_LEVEL_DEBUG, "Found invalid master volume 101") == (row.invalid ? 1u : 0u));
            // Off again before the device is read, otherwise the row with 101 would read its
            // scripted number instead of the volume that was really set.
            ZetAudioFakeSetMasterVolumeReading(-1);
            uint32_t percent = 0;
            AUDIO_CHECK(ZetAudioCapturerGetMasterVolume(microphone, &percent));
            AUDIO_CHECK(percent == row.deviceAfter);
        }
    });
}

// The selected pair decides the echo-cancellation flag: a pair that needs
// none turns it off; another pair turns it on again only in the system-default
// modes or for "Same as system".
TEST_F(AudioControlEngine, SelectedPairFitsEchoCancellation) {
    InCall({"Konftel 300 Audio", "Desk Mic"}, {"Konftel 300 Audio", "Desk Speaker"},
           [&](AppLogic *logic, AudioRecorder &, ZetLogCapture &) {
               AppConfiguration *c = NorvuClientGetConfiguration();
               // Turned on first, so that the update has something to turn off. The pair selected
               // by InCall is the first microphone with the first speaker, which here carry the
               // same name.
               AUDIO_CHECK(DeviceSelectionManagerSetAudioSetting(ZET_TRUE, ZET_TRUE, ZET_FALSE));
               LogicUpdateEchoCancellationSetting(logic, ZET_FALSE);
               AUDIO_CHECK(!DeviceSelectionManagerEchoCancellationEnabled());
               // The settings must follow the selection manager, not just the flag inside it.
               AUDIO_CHECK(!AppConfigurationIsEchoCancellationEnabled(c));
               // Only the microphone is changed; the speaker stays the first one. That mixed pair
               // no longer counts as one that needs no echo cancellation.
               SetAudioCaptureDevice((int32_t)DeviceSelectionManagerGetDeviceIndexByName(DEVICE_KIND_MICROPHONE, "Desk Mic"),
                                     logic, ZET_TRUE);
               struct Row {
                   uint32_t method;
                   ZetBool sameAsSystem;
                   bool on;
               } rows[] = {
                   {DEVICE_SELECTION_METHOD_HISTORY, ZET_FALSE, false},
                   {DEVICE_SELECTION_METHOD_KIOSK, ZET_FALSE, false},
                   {DEVICE_SELECTION_METHOD_OS_DEFAULT, ZET_FALSE, true},
                   {DEVICE_SELECTION_METHOD_OS_DEFAULT_USER, ZET_FALSE, true},
                   {DEVICE_SELECTION_METHOD_HISTORY, ZET_TRUE, true},
               };
               // The history and kiosk methods leave the flag off even though the pair would now
               // need it. Both system-default methods turn it on, and "Same as system" does so
               // even under the history method.
               for (const Row &row : rows) {
                   // Off before every row, so a flag turned on by the row before cannot make this
                   // one pass.
                   AUDIO_CHECK(DeviceSelectionManagerSetAudioSetting(ZET_FALSE, ZET_TRUE, ZET_FALSE));
                   AUDIO_CHECK(AppConfigurationSetDeviceSelectionMethod(c, row.method));
                   LogicUpdateEchoCancellationSetting(logic, row.sameAsSystem);
                   AUDIO_CHECK((DeviceSelectionManagerEchoCancellationEnabled() != ZET_FALSE) == row.on);
               }
               AUDIO_CHECK(AppConfigurationSetDeviceSelectionMethod(c, DEVICE_SELECTION_METHOD_HISTORY));
           });
}

// Joined with echo cancellation on: the system's default microphone changes
// and the suppressor starts learning again.
TEST_F(AudioControlEngine, DefaultMicrophoneChangeResetsTheSuppressor) {
    InCall({"Desk Mic"}, {"Desk Speaker"}, [&](AppLogic *logic, AudioRecorder &, ZetLogCapture &log) {
        AUDIO_CHECK(DeviceSelectionManagerSetAudioSetting(ZET_TRUE, ZET_TRUE, ZET_FALSE));
        // The suppressor is turned on directly, without going through the settings, so that there
        // is something to reset.
        ZetAppParticipantSetAesOn(&logic->appObj->appParticipant);
        AppLogicDefaultDeviceChange change{DEVICE_KIND_MICROPHONE, "Desk Mic"};
        // The handler is called with an event built here, so the test needs no real notice from
        // the system and everything happens on this thread.
        AppLogicEvent event{APP_EVENT_SOURCE_CALLBACK, APP_CALLBACKEVENT_OS_DEFAULT_DEVICE_SELECTION_CHANGED, &change,
                            sizeof change};
        // The same change is handled in both states. The page gets its device report each time,
        // but the suppressor is reset only once the call is joined.
        for (uint32_t state : {APP_STATE_JOINING, APP_STATE_JOINED}) {
            logic->state = state;
            log.clear();
            NorvuClientHandleOSDefaultDeviceChangeEvent(logic, &event);
            AUDIO_CHECK(log.count(ZET_LOG_LEVEL_INFO, "Aes is reset.") == (state == APP_STATE_JOINED ? 1u : 0u));
            AUDIO_CHECK(log.count(ZET_LOG_LEVEL_INFO, "Sending OS devices changed report for microphone") == 1);
        }
    });
}

} // namespace
