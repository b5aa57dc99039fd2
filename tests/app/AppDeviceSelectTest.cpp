// Device choice in the logic over the synthetic cameras and audio devices: the
// engine lists handed over, the page's camera requests and the camera on the
// capturer. The engine and the camera back-end are once per process, so each
// case runs in a child process (death-test machinery) with its own settings.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "NorvuEngineFolderTest.h"
#include "Os/ZetMemory.h"
#include "Os/ZetOs.h"
#include "app/AppCallObjects.h"
#include "app/AppConfiguration.h"
#include "app/AppConfigurationRegistry.h"
#include "app/AppDeviceSelect.h"
#include "app/NorvuClient.h"
#include "app/NorvuClientEngine.h"
#include "appframework/ZetAppCapturer.h"
#include "appframework/ZetWindow.h"
#include "devices/ZetVideoCapturerFake.h"
#include "support/ZetLogCapture.h"

namespace {

#define SELECT_CHECK(condition)                                                                                       \
    do {                                                                                                       \
        if (!(condition)) {                                                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                      \
            _exit(1);                                                                                          \
        }                                                                                                      \
    } while (0)

void IgnoreOutEvent(uint32_t, const void *, uint32_t, void *) {}

class DeviceSelect : public NorvuEngineFolderTest {
  protected:
    DeviceSelect() : NorvuEngineFolderTest("norvu-devsel-", "fatal error warning info debug@App") {}

    // In a child: synthetic devices only, the two cameras below, and `body`.
    void InChild(const std::function<void()> &body) {
        EXPECT_EXIT(
            {
                setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
                setenv("NORVU_AUDIO_FRAMEWORK", "Fake", 1);
                setenv("NORVU_VIDEO_FRAMEWORK", "Fake", 1);
                unsetenv("NORVU_FAKE_CAMERA_FILES");
                ZetWindowSelectDisplay(""); // windows in memory
                ZetFakeCameraReset();
                ZetFakeCameraRemove(ZET_FAKE_CAMERA_PATTERN_ID);
                ZetVideoCapturerCapability modes[2] = {};
                ZetMediaFormatConstructFromString(&modes[0].format, "I420");
                modes[0].width = 640;
                modes[0].height = 480;
                modes[0].frameInterval = 33333333;
                modes[1] = modes[0];
                modes[1].width = 1280;
                modes[1].height = 720;
                SELECT_CHECK(ZetFakeCameraAdd("Desk Camera", "cam-desk", "", modes, 2));
                SELECT_CHECK(ZetFakeCameraAdd("Room Camera", "cam-room", "", modes, 2));
                body();
                _exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
    bool Start() {
        return NorvuClientStart(IgnoreOutEvent, nullptr, &logParams_, 0, nullptr, nullptr, nullptr, false);
    }
    static int32_t Private(uint32_t type, AppDevicesWithState *record) {
        NorvuClientPrivateRequest envelope{type, (uint64_t)(uintptr_t)record, (uint32_t)sizeof *record, 0};
        return NorvuClientSendRequest(NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope);
    }

};

TEST_F(DeviceSelect, EngineListsGoToTheManagerInEngineOrder) {
    InChild([&] {
        SELECT_CHECK(Start());
        AppLogic *logic = NorvuClientGetAppLogic();
        DeviceListRecord record{};
        record.kind = DEVICE_KIND_CAMERA;
        SELECT_CHECK(GetDevicesFromManager(logic, &record, sizeof record - 1) == 2);
        SELECT_CHECK(GetDevicesFromManager(logic, &record, sizeof record) == 0);
        SELECT_CHECK(record.kind == DEVICE_KIND_CAMERA && record.count == 2);
        SELECT_CHECK(strcmp(record.entries[0].name, "Desk Camera") == 0 && strcmp(record.entries[0].id, "cam-desk") == 0);
        SELECT_CHECK(strcmp(record.entries[1].name, "Room Camera") == 0);
        SELECT_CHECK((record.entries[0].flags & DEVICE_DETAIL_KIND_MASK) == 0);
        SELECT_CHECK(DeviceSelectionManagerIsSameDeviceList(&record));
        record = DeviceListRecord{};
        record.kind = DEVICE_KIND_MICROPHONE;
        SELECT_CHECK(GetDevicesFromManager(logic, &record, sizeof record) == 0);
        SELECT_CHECK(record.count >= 1 && (record.entries[0].flags & DEVICE_DETAIL_KIND_MASK) == DEVICE_DETAIL_KIND_MICROPHONE);
        record = DeviceListRecord{};
        record.kind = 9;
        ZetLogCapture log("all");
        SELECT_CHECK(GetDevicesFromManager(logic, &record, sizeof record) == 0);
        SELECT_CHECK(record.count == 0 && record.kind == 9);
        SELECT_CHECK(log.count(ZET_LOG_LEVEL_WARNING, "unknown device type 9!") == 1);
        // The selection is found by name in the engine's list.
        const uint32_t selected = LogicSelectDevice(logic, DEVICE_KIND_CAMERA);
        SELECT_CHECK(selected < 2);
        SELECT_CHECK((int32_t)selected == DeviceSelectionManagerGetSelectedIndex(DEVICE_KIND_CAMERA));
        SELECT_CHECK(NorvuClientStop());
        NorvuClientUninitialize();
    });
}

TEST_F(DeviceSelect, PageReadsAndSetsTheCamera) {
    InChild([&] {
        SELECT_CHECK(Start());
        ZetLogCapture log("all");
        AppDevicesWithState record{};
        record.kind = DEVICE_KIND_CAMERA;
        SELECT_CHECK(Private(NORVU_CLIENT_PRIVATE_REQUEST_GET_DEVICES, &record) == NORVU_CLIENT_REQUEST_RESULT_DONE);
        SELECT_CHECK(record.count == 2);
        SELECT_CHECK(strcmp(record.entries[0].name, "Desk Camera") == 0 && record.entries[0].enabled == 1);
        SELECT_CHECK(strcmp(record.entries[1].name, "Room Camera") == 0 && record.entries[1].enabled == 1);
        const uint32_t current = record.selectedIndex;
        SELECT_CHECK(current < 2);

        // The current index again changes nothing.
        SELECT_CHECK(Private(NORVU_CLIENT_PRIVATE_REQUEST_SET_DEVICES, &record) == NORVU_CLIENT_REQUEST_RESULT_DONE);
        SELECT_CHECK(log.count(ZET_LOG_LEVEL_INFO, "Camera selection change request via GUI is invalid") == 1);
        SELECT_CHECK(DeviceSelectionManagerGetSelectedIndex(DEVICE_KIND_CAMERA) == (int32_t)current);

        // The other camera.
        record.selectedIndex = 1 - current;
        SELECT_CHECK(Private(NORVU_CLIENT_PRIVATE_REQUEST_SET_DEVICES, &record) == NORVU_CLIENT_REQUEST_RESULT_DONE);
        SELECT_CHECK(DeviceSelectionManagerGetSelectedIndex(DEVICE_KIND_CAMERA) == (int32_t)(1 - current));
        AppDevicesWithState after{};
        after.kind = DEVICE_KIND_CAMERA;
        SELECT_CHECK(Private(NORVU_CLIENT_PRIVATE_REQUEST_GET_DEVICES, &after) == NORVU_CLIENT_REQUEST_RESULT_DONE);
        SELECT_CHECK(after.selectedIndex == 1 - current);

        // An index past the page's count does nothing; 0xFFFFFFFF removes the camera.
        record.selectedIndex = 5;
        SELECT_CHECK(Private(NORVU_CLIENT_PRIVATE_REQUEST_SET_DEVICES, &record) == NORVU_CLIENT_REQUEST_RESULT_DONE);
        SELECT_CHECK(DeviceSelectionManagerGetSelectedIndex(DEVICE_KIND_CAMERA) == (int32_t)(1 - current));
        record.selectedIndex = APP_DEVICES_WITH_STATE_NONE;
        SELECT_CHECK(Private(NORVU_CLIENT_PRIVATE_REQUEST_SET_DEVICES, &record) == NORVU_CLIENT_REQUEST_RESULT_DONE);
        SELECT_CHECK(log.count(ZET_LOG_LEVEL_INFO, "Camera selection is removed via GUI") == 1);
        SELECT_CHECK(Private(NORVU_CLIENT_PRIVATE_REQUEST_GET_DEVICES, &after) == NORVU_CLIENT_REQUEST_RESULT_DONE);
        SELECT_CHECK(after.selectedIndex == APP_DEVICES_WITH_STATE_NONE && after.count == 2);

        // Other kinds are not served; a record of another size is not touched.
        AppDevicesWithState audio{};
        audio.kind = DEVICE_KIND_MICROPHONE;
        audio.count = 7;
        SELECT_CHECK(Private(NORVU_CLIENT_PRIVATE_REQUEST_GET_DEVICES, &audio) == NORVU_CLIENT_REQUEST_RESULT_DONE);
        SELECT_CHECK(audio.count == 7);
        NorvuClientPrivateRequest shortEnvelope{NORVU_CLIENT_PRIVATE_REQUEST_GET_DEVICES,
                                                (uint64_t)(uintptr_t)&after, (uint32_t)sizeof after - 2, 0};
        after.count = 9;
        SELECT_CHECK(NorvuClientSendRequest(NORVU_CLIENT_REQUEST_PRIVATE, &shortEnvelope, sizeof shortEnvelope) ==
              NORVU_CLIENT_REQUEST_RESULT_DONE);
        SELECT_CHECK(after.count == 9);
        SELECT_CHECK(NorvuClientStop());
        NorvuClientUninitialize();
    });
}

TEST_F(DeviceSelect, CapturerTakesTheSelectedCameraAndLetsItGo) {
    InChild([&] {
        SELECT_CHECK(Start());
        AppLogic *logic = NorvuClientGetAppLogic();
        SELECT_CHECK(CreateZetAppObj(logic));
        for (int32_t index : {1, 0}) {
            SELECT_CHECK(SetVideoCaptureDevice(index, logic) == (uint32_t)index);
            SELECT_CHECK(logic->cameraSelected == 1);
            ZetVideoCapturer *camera = ZetAppCapturerGetCamera(&logic->appObj->capturer);
            SELECT_CHECK(camera != nullptr);
            SELECT_CHECK(strcmp(ZetStringCStr(ZetVideoCapturerGetName(camera)), index == 1 ? "Room Camera" : "Desk Camera") ==
                  0);
        }
        ZetLogCapture log("all");
        SELECT_CHECK(SetVideoCaptureDevice(-1, logic) == DEVICE_SELECTION_NO_DEVICE);
        SELECT_CHECK(logic->cameraSelected == 0);
        SELECT_CHECK(ZetAppCapturerGetCamera(&logic->appObj->capturer) == nullptr);
        SELECT_CHECK(log.count(ZET_LOG_LEVEL_INFO, "No camera selected.") == 1);
        DestroyZetAppObj(logic);
        SELECT_CHECK(NorvuClientStop());
        NorvuClientUninitialize();
    });
}

// Engine stop takes the objects down while the self-view still runs.
TEST_F(DeviceSelect, ObjectsGoWhileThePreviewRuns) {
    InChild([&] {
        SELECT_CHECK(Start());
        AppLogic *logic = NorvuClientGetAppLogic();
        SELECT_CHECK(CreateZetAppObj(logic));
        SELECT_CHECK(SetVideoCaptureDevice(0, logic) == 0);
        SELECT_CHECK(ZetAppCapturerStartPreview(&logic->appObj->capturer, &logic->appObj->renderer));
        DestroyZetAppObj(logic);
        SELECT_CHECK(NorvuClientStop());
        NorvuClientUninitialize();
    });
}

TEST_F(DeviceSelect, StoredListsOfTheOlderFormatAreFoundAtStart) {
    InChild([&] {
        // The older format named the device alone.
        {
            SELECT_CHECK(ZetOsInitialize());
            AppConfiguration stored;
            SELECT_CHECK(AppConfigurationConstruct(&stored, "", ZetAllocatorGetDefault()) != nullptr);
            SELECT_CHECK(AppConfigurationAddCamera(&stored, "Room Camera"));
            AppConfigurationDestruct(&stored);
            ZetOsUninitialize();
        }
        ZetLogCapture log("all");
        SELECT_CHECK(Start());
        SELECT_CHECK(log.count(ZET_LOG_LEVEL_DEBUG, "Stored device details for camera is in old format.") == 1);
        SELECT_CHECK(log.count(ZET_LOG_LEVEL_DEBUG, "Stored device details for microphone is in old format.") == 0);
        SELECT_CHECK(NorvuClientStop());
        NorvuClientUninitialize();
    });
}

} // namespace
