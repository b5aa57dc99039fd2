// Speaker volume conversions and the volume requests outside a call.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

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
#include "app/AppLogic.h"
#include "app/NorvuClient.h"
#include "appframework/ZetUi.h"
#include "appframework/ZetWindow.h"
#include "support/ZetTestAllocator.h"

namespace {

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
        const uint32_t max = SpeakerVolumeMax(row.speaker);
        EXPECT_EQ(max, row.max);
        const uint32_t percent = SpeakerVolumeScaleToPercent(row.scale, max);
        EXPECT_EQ(percent, row.percent);
        EXPECT_EQ(SpeakerVolumePercentToScale(percent, max), row.back);
    }
    // The percent is taken as 16 bits.
    EXPECT_EQ(SpeakerVolumePercentToScale(65536 + 80, 200), 26214u);
}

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
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_SET_VOLUME_AUDIO_OUT, &volume, 3), 2);
    EXPECT_EQ(AppConfigurationGetSpeakerVolume(&settings_), before);
    // Not normalised: no speaker decides the scale yet.
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_SET_VOLUME_AUDIO_OUT, &volume, sizeof volume), 1);
    EXPECT_EQ(volume.volume, 40001u);
    EXPECT_EQ(AppConfigurationGetSpeakerVolume(&settings_), 40001u);
    NorvuClientRequestVolume answer{0};
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_VOLUME_AUDIO_OUT, &answer, sizeof answer), 0);
    EXPECT_EQ(answer.volume, 40001u);
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_VOLUME_AUDIO_OUT, &answer, 8), 2);
}

TEST_F(AudioControlRequests, MicrophoneVolumeIsStoredCappedAndAnsweredWithoutADevice) {
    struct Row {
        uint32_t given, stored;
    } rows[] = {{19661, 19661}, {65535, 65535}, {70000, 65535}, {0, 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.given);
        NorvuClientRequestVolume volume{row.given};
        EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_SET_VOLUME_AUDIO_IN, &volume, sizeof volume), 0);
        EXPECT_EQ(AppConfigurationGetMicrophoneMasterVolume(&settings_), row.stored);
        NorvuClientRequestVolume answer{12345};
        EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_VOLUME_AUDIO_IN, &answer, sizeof answer), 0);
        EXPECT_EQ(answer.volume, row.stored);
    }
    NorvuClientRequestVolume volume{100};
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_SET_VOLUME_AUDIO_IN, &volume, 2), 2);
    EXPECT_EQ(AppLogicOnRequest(&logic_, NORVU_CLIENT_REQUEST_GET_VOLUME_AUDIO_IN, &volume, 5), 2);
    EXPECT_EQ(AppConfigurationGetMicrophoneMasterVolume(&settings_), 0u);
}

TEST_F(AudioControlRequests, SpeakerMuteWithoutApplicationObjectsAnswersAnError) {
    for (ZetBool mute : {ZET_TRUE, ZET_FALSE}) {
        sent_.clear();
        NorvuClientInEventMute event{static_cast<uint8_t>(mute)};
        AppLogicEvent in{0, NORVU_CLIENT_IN_EVENT_MUTE_AUDIO_OUT, &event, sizeof event};
        EXPECT_TRUE(AppAudioControlOnGuiEvent(&logic_, &in));
        ASSERT_EQ(sent_.size(), 1u);
        EXPECT_EQ(sent_[0].first, static_cast<uint32_t>(NORVU_CLIENT_OUT_EVENT_MUTED_AUDIO_OUT));
        NorvuClientOutEventMuted answer{};
        ASSERT_EQ(sent_[0].second.size(), sizeof answer);
        memcpy(&answer, sent_[0].second.data(), sizeof answer);
        EXPECT_EQ(answer.isMuted, 0);
        EXPECT_EQ(answer.errorCode, 1u);
        EXPECT_FALSE(logic_.speakerMuted.load());
    }
}

#define AUDIO_CHECK(condition)                                                                                 \
    do {                                                                                                       \
        if (!(condition)) {                                                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                      \
            _exit(1);                                                                                          \
        }                                                                                                      \
    } while (0)

void IgnoreOutEvent(uint32_t, const void *, uint32_t, void *) {}

// The engine is once per process: each case runs in a child over the
// synthetic audio devices.
class AudioControlEngine : public NorvuEngineFolderTest {
  protected:
    AudioControlEngine() : NorvuEngineFolderTest("norvu-audio-", "fatal error warning info debug@App") {}
    void MasterVolumeChild();
};

// In the child: the master volume setting over the first synthetic microphone.
void AudioControlEngine::MasterVolumeChild() {
    UseSyntheticDevices();
    AUDIO_CHECK(NorvuClientStart(IgnoreOutEvent, nullptr, &logParams_, 0, nullptr, nullptr, nullptr, false));
    AppLogic *logic = NorvuClientGetAppLogic();
    AUDIO_CHECK(logic->configuration != nullptr);
    AUDIO_CHECK(CreateZetAppObj(logic));
    SetAudioCaptureDevice(0, logic, ZET_TRUE);
    ZetAudioCapturer *microphone = ZetAppCapturerGetMicrophone(&logic->appObj->capturer);
    AUDIO_CHECK(microphone != nullptr);
    const struct {
        uint32_t setting, percent;
    } rows[] = {{19661, 30}, {65535, 100}, {655, 1}};
    for (const auto &row : rows) {
        NorvuClientRequestVolume volume{row.setting};
        AUDIO_CHECK(NorvuClientSendRequest(NORVU_CLIENT_REQUEST_SET_VOLUME_AUDIO_IN, &volume, sizeof volume) == 0);
        uint32_t percent = 0;
        AUDIO_CHECK(ZetAppGetMicrophoneMasterVolume(microphone, &percent));
        AUDIO_CHECK(percent == row.percent);
        NorvuClientRequestVolume answer{0};
        AUDIO_CHECK(NorvuClientSendRequest(NORVU_CLIENT_REQUEST_GET_VOLUME_AUDIO_IN, &answer, sizeof answer) == 0);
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

} // namespace
