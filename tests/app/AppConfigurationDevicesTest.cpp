// The configuration requests over the engine's synthetic devices: the device
// lists of a get, the selection method a set may not choose here, the kiosk
// values, a camera index past the list and the extended record's second
// names. The engine and its device back-ends are once per process, so each
// case runs in a child process (death-test machinery) with its own settings.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "NorvuEngineFolderTest.h"
#include "app/AppAudioControl.h"
#include "app/AppConfiguration.h"
#include "app/AppConfigurationRequests.h"
#include "app/AppDeviceSelectionManager.h"
#include "app/AppSignIn.h"
#include "app/NorvuClient.h"
#include "app/NorvuClientEngine.h"
#include "appframework/ZetWindow.h"
#include "devices/ZetAudioFake.h"
#include "devices/ZetVideoCapturerFake.h"
#include "support/ZetLogCapture.h"

namespace config_devices_test {

#define CONFIG_CHECK(condition)                                                                                \
    do {                                                                                                       \
        if (!(condition)) {                                                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                      \
            _exit(1);                                                                                          \
        }                                                                                                      \
    } while (0)

void IgnoreOutEvent(uint32_t, const void *, uint32_t, void *) {}

class ConfigurationDevices : public NorvuEngineFolderTest {
  protected:
    ConfigurationDevices() : NorvuEngineFolderTest("norvu-cfgdev-", "fatal error warning info debug@App") {}

    // In a child: synthetic devices only (two cameras, the audio devices
    // `setUp` gives, by default two of each direction), then `body`.
    void InChild(const std::function<void()> &setUp, const std::function<void()> &body) {
        EXPECT_EXIT(
            {
                RunChild(setUp, body);
                _exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
    void RunChild(const std::function<void()> &setUp, const std::function<void()> &body) {
        UseSyntheticDevices();
        const ZetVideoCapturerCapability mode = CameraMode(640, 480);
        CONFIG_CHECK(UseDeskAndRoomCameras(&mode, 1));
        const char *mics[] = {"Desk Mic", "Head Mic"}, *micIds[] = {"mic-desk", "mic-head"};
        const char *spks[] = {"Desk Speaker", "Head Speaker"}, *spkIds[] = {"spk-desk", "spk-head"};
        CONFIG_CHECK(ZetAudioFakeSetDevices(ZET_FALSE, mics, micIds, 2, "mic-head"));
        CONFIG_CHECK(ZetAudioFakeSetDevices(ZET_TRUE, spks, spkIds, 2, "spk-head"));
        if (setUp)
            setUp();
        CONFIG_CHECK(NorvuClientStart(IgnoreOutEvent, nullptr, &logParams_, 0, nullptr, nullptr, nullptr, false));
        body();
        CONFIG_CHECK(NorvuClientStop());
        NorvuClientUninitialize();
    }
    static NorvuClientConfiguration Get() {
        NorvuClientConfiguration r{};
        CONFIG_CHECK(NorvuClientSendRequest(NORVU_CLIENT_REQUEST_GET_CONFIGURATION, &r, sizeof r) == 0);
        return r;
    }
    static int32_t Set(NorvuClientConfiguration *r) {
        return NorvuClientSendRequest(NORVU_CLIENT_REQUEST_SET_CONFIGURATION, r, sizeof *r);
    }
    static AppConfiguration *Store() { return AppSignInConfiguration(NorvuClientGetAppLogic()); }
    // The record's index of a name, or 30.
    template <size_t N> static uint32_t IndexOf(const char (&names)[30][N], uint32_t count, const char *name) {
        for (uint32_t i = 0; i < count; ++i)
            if (strcmp(names[i], name) == 0)
                return i;
        return 30;
    }
};

TEST_F(ConfigurationDevices, ThirtyOneMicrophonesGiveThirty) {
    InChild(
        [] {
            static std::vector<std::string> names, ids;
            std::vector<const char *> n, i;
            for (int k = 0; k < 31; ++k) {
                names.push_back("Mic " + std::to_string(k));
                ids.push_back("mic-" + std::to_string(k));
            }
            for (int k = 0; k < 31; ++k) {
                n.push_back(names[k].c_str());
                i.push_back(ids[k].c_str());
            }
            // No virtual device: the 31 are all there is.
            ZetAudioFakeSetStandsForHardware(ZET_TRUE);
            CONFIG_CHECK(ZetAudioFakeSetDevices(ZET_FALSE, n.data(), i.data(), 31, "mic-0"));
        },
        [] {
            ZetLogCapture log("all");
            const NorvuClientConfiguration r = Get();
            CONFIG_CHECK(r.numberMicrophones == 30);
            CONFIG_CHECK(log.count(ZET_LOG_LEVEL_WARNING, "Found 31 microphones. Will return only 30") == 1);
            for (uint32_t k = 0; k < 30; ++k)
                CONFIG_CHECK(r.microphones[k][0] != '\0' && r.microphones[k][127] == '\0');
            CONFIG_CHECK(r.currentMicrophone < 30);
            CONFIG_CHECK(r.numberCameras == 2 && r.currentCamera < 2);
        });
}

TEST_F(ConfigurationDevices, MacOnlyMethodsAreRefusedAndTheRecordsDevicesChosenAgain) {
    InChild(nullptr, [] {
        for (uint32_t method : {3u, 2u}) {
            NorvuClientConfiguration r = Get();
            const uint32_t old = r.deviceSelectionMethod;
            CONFIG_CHECK(old != 2 && old != 3);
            const uint32_t desk = IndexOf(r.microphones, r.numberMicrophones, "Desk Mic");
            const uint32_t head = IndexOf(r.microphones, r.numberMicrophones, "Head Mic");
            const uint32_t deskSpeaker = IndexOf(r.speakers, r.numberSpeakers, "Desk Speaker");
            const uint32_t headSpeaker = IndexOf(r.speakers, r.numberSpeakers, "Head Speaker");
            CONFIG_CHECK(desk < 30 && head < 30 && deskSpeaker < 30 && headSpeaker < 30);
            const uint32_t mic = r.currentMicrophone == desk ? head : desk;
            const uint32_t speaker = r.currentSpeaker == deskSpeaker ? headSpeaker : deskSpeaker;
            const uint32_t camera = 1 - r.currentCamera;
            r.currentMicrophone = mic;
            r.currentSpeaker = speaker;
            r.currentCamera = camera;
            r.deviceSelectionMethod = method;
            ZetLogCapture log("all");
            CONFIG_CHECK(Set(&r) == 0);
            const std::string warning = "Device selection method " + std::to_string(method) +
                                        " is allowed only in MacOs";
            CONFIG_CHECK(log.count(ZET_LOG_LEVEL_WARNING, warning) == 1);
            CONFIG_CHECK(r.deviceSelectionMethod == old);
            CONFIG_CHECK(AppConfigurationGetDeviceSelectionMethod(Store()) == old);
            // With method 2 the audio devices are left to the re-selection alone.
            CONFIG_CHECK(DeviceSelectionManagerGetSelectedIndex(DEVICE_KIND_MICROPHONE) == (int32_t)mic);
            CONFIG_CHECK(DeviceSelectionManagerGetSelectedIndex(DEVICE_KIND_SPEAKER) == (int32_t)speaker);
            CONFIG_CHECK(DeviceSelectionManagerGetSelectedIndex(DEVICE_KIND_CAMERA) == (int32_t)camera);
        }
        // Kiosk on, then off: leaving it empties the three kiosk devices.
        NorvuClientConfiguration r = Get();
        r.deviceSelectionMethod = 1;
        ZetLogCapture log("all");
        CONFIG_CHECK(Set(&r) == 0);
        CONFIG_CHECK(log.count(ZET_LOG_LEVEL_INFO, "Kiosk device selection method is enabled.") == 1);
        CONFIG_CHECK(AppConfigurationGetDeviceSelectionMethod(Store()) == 1);
        CONFIG_CHECK(AppConfigurationSetSelectedCameraKioskMode(Store(), "Desk Camera"));
        CONFIG_CHECK(AppConfigurationSetSelectedMicKioskMode(Store(), "Desk Mic"));
        CONFIG_CHECK(AppConfigurationSetSelectedSpkKioskMode(Store(), "Desk Speaker"));
        r = Get();
        r.deviceSelectionMethod = 0;
        CONFIG_CHECK(Set(&r) == 0);
        CONFIG_CHECK(log.count(ZET_LOG_LEVEL_INFO, "Kiosk device selection method is disabled.") == 1);
        CONFIG_CHECK(log.count(ZET_LOG_LEVEL_INFO, "User selection history based device selection method is enabled.") ==
                     1);
        CONFIG_CHECK(strcmp(AppConfigurationGetSelectedCameraKioskMode(Store()), "") == 0);
        CONFIG_CHECK(strcmp(AppConfigurationGetSelectedMicKioskMode(Store()), "") == 0);
        CONFIG_CHECK(strcmp(AppConfigurationGetSelectedSpkKioskMode(Store()), "") == 0);
    });
}

TEST_F(ConfigurationDevices, CameraPastTheListIsRefusedAndTheOtherOneTaken) {
    InChild(nullptr, [] {
        NorvuClientConfiguration r = Get();
        const uint32_t current = r.currentCamera;
        CONFIG_CHECK(r.numberCameras == 2 && current < 2);
        r.currentCamera = r.numberCameras;
        CONFIG_CHECK(Set(&r) == 128);
        CONFIG_CHECK(DeviceSelectionManagerGetSelectedIndex(DEVICE_KIND_CAMERA) == (int32_t)current);
        r = Get();
        r.currentCamera = 1 - current;
        ZetLogCapture log("all");
        CONFIG_CHECK(Set(&r) == 0);
        CONFIG_CHECK(DeviceSelectionManagerGetSelectedIndex(DEVICE_KIND_CAMERA) == (int32_t)(1 - current));
        const std::string changed = std::string("Camera selection changed via GUI to ") + r.cameras[1 - current];
        CONFIG_CHECK(log.count(ZET_LOG_LEVEL_INFO, changed) == 1);
    });
}

TEST_F(ConfigurationDevices, AudioSettingsAreTheMicrophonesAndTheEchoTrackingFollows) {
    InChild(nullptr, [] {
        AppLogic *logic = NorvuClientGetAppLogic();
        // What the statistics start does.
        CONFIG_CHECK(AudioEchoCouplingDataConstruct(logic));
        AudioEchoCouplingDataUpdate(logic);
        // The microphone the echo tracking holds, or "" while it tracks nothing.
        const auto tracked = [logic] {
            ZetMutexGuard guard(&logic->echoCoupling.lock);
            return logic->echoCoupling.valid ? std::string(ZetStringCStr(&logic->echoCoupling.microphone))
                                             : std::string();
        };
        struct Row {
            const char *what;
            std::function<void(NorvuClientConfiguration &)> change;
            bool echo, gain;
            const char *log; // info
        };
        const Row rows[] = {
            {"echo off", [](auto &r) { r.enableEchoCancellation = 0; }, false, true, "Echo cancellation disabled"},
            {"echo on", [](auto &r) { r.enableEchoCancellation = 1; }, true, true, "Echo cancellation enabled"},
            {"other microphone",
             [](auto &r) {
                 r.currentMicrophone = r.currentMicrophone == IndexOf(r.microphones, r.numberMicrophones, "Desk Mic")
                                           ? IndexOf(r.microphones, r.numberMicrophones, "Head Mic")
                                           : IndexOf(r.microphones, r.numberMicrophones, "Desk Mic");
             },
             true, true, "Mic selection changed via GUI to "},
            {"gain off", [](auto &r) { r.enableAudioAGC = 0; }, true, false, "AudioAGC disabled"},
            {"both on", [](auto &r) { r.enableAudioAGC = 1; }, true, true, "AudioAGC enabled"},
        };
        NorvuClientConfiguration r = Get();
        CONFIG_CHECK(r.enableEchoCancellation == 1 && r.enableAudioAGC == 1);
        CONFIG_CHECK(tracked() == r.microphones[r.currentMicrophone]);
        for (const Row &row : rows) {
            fprintf(stderr, "case %s\n", row.what);
            r = Get();
            row.change(r);
            ZetLogCapture log("all");
            CONFIG_CHECK(Set(&r) == 0);
            const NorvuClientConfiguration now = Get();
            CONFIG_CHECK(now.currentMicrophone == r.currentMicrophone);
            std::string text = row.log;
            if (text.back() == ' ')
                text += r.microphones[r.currentMicrophone];
            CONFIG_CHECK(log.count(ZET_LOG_LEVEL_INFO, text) == 1);
            // The selected microphone's flags, the settings beside them and the record agree.
            CONFIG_CHECK((DeviceSelectionManagerEchoCancellationEnabled() != ZET_FALSE) == row.echo);
            CONFIG_CHECK((DeviceSelectionManagerAgcEnabled() != ZET_FALSE) == row.gain);
            CONFIG_CHECK((AppConfigurationIsEchoCancellationEnabled(Store()) != ZET_FALSE) == row.echo);
            CONFIG_CHECK((AppConfigurationIsAudioAGCEnabled(Store()) != ZET_FALSE) == row.gain);
            CONFIG_CHECK(now.enableEchoCancellation == (row.echo ? 1u : 0u) && now.enableAudioAGC == (row.gain ? 1u : 0u));
            CONFIG_CHECK(tracked() == (row.echo ? std::string(now.microphones[now.currentMicrophone]) : std::string()));
        }
    });
}

TEST_F(ConfigurationDevices, ExtendedRecordNamesTheDeviceBehindSameAsSystem) {
    InChild(nullptr, [] {
        const NorvuClientConfiguration plain = Get();
        static NorvuClientConfigurationEx ex;
        memset(&ex, 0x5a, sizeof ex);
        NorvuClientPrivateRequest envelope{NORVU_CLIENT_PRIVATE_REQUEST_GET_CONFIGURATION_EX,
                                           (uint64_t)(uintptr_t)&ex, (uint32_t)sizeof ex, 0};
        CONFIG_CHECK(NorvuClientSendRequest(NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope) == 0);
        CONFIG_CHECK(ex.numberMicrophones == plain.numberMicrophones && ex.numberSpeakers == plain.numberSpeakers);
        CONFIG_CHECK(ex.currentCamera == plain.currentCamera && ex.proxySettings == plain.proxySettings);
        bool sawVirtual = false;
        const auto check = [&](const NorvuClientDeviceEntryEx *entries, const char (*names)[128], uint32_t count,
                               const char *behind) {
            for (uint32_t i = 0; i < count; ++i) {
                CONFIG_CHECK(strcmp(entries[i].name, names[i]) == 0);
                CONFIG_CHECK(entries[i].osEchoCancellation == 0 && entries[i].reserved257 == 0);
                if (behind != nullptr && strcmp(entries[i].name, "Same as system") == 0) {
                    sawVirtual = true;
                    CONFIG_CHECK(strcmp(entries[i].secondName, behind) == 0);
                } else {
                    CONFIG_CHECK(strcmp(entries[i].secondName, entries[i].name) == 0);
                }
            }
        };
        check(ex.microphones, plain.microphones, ex.numberMicrophones, "Head Mic");
        check(ex.speakers, plain.speakers, ex.numberSpeakers, "Head Speaker");
        check(ex.cameras, plain.cameras, ex.numberCameras, nullptr);
        CONFIG_CHECK(sawVirtual);
        // Set back unchanged.
        envelope.requestType = NORVU_CLIENT_PRIVATE_REQUEST_SET_CONFIGURATION_EX;
        CONFIG_CHECK(NorvuClientSendRequest(NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope) == 0);
        const NorvuClientConfiguration after = Get();
        CONFIG_CHECK(memcmp(&after, &plain, sizeof plain) == 0);
    });
}

} // namespace config_devices_test
