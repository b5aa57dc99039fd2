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
#include <mutex>
#include <string>
#include <vector>

#include "NorvuEngineFolderTest.h"
#include "Os/ZetMemory.h"
#include "Os/ZetOs.h"
#include "app/AppCallObjects.h"
#include "app/AppConfiguration.h"
#include "app/AppConfigurationRegistry.h"
#include "app/AppDeviceSelect.h"
#include "app/AppShare.h"
#include "app/NorvuClient.h"
#include "app/NorvuClientEngine.h"
#include "appframework/ZetAppCapturer.h"
#include "appframework/ZetWindow.h"
#include "devices/ZetVideoCapturerFake.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestWait.h"

namespace {

// Reports the failed expression on stderr and ends the process with code 1. The bodies run in a
// forked child, where a gtest expectation would record its failure in the child's memory and be
// lost, so the exit code has to carry the result to the parent. The do-while makes it one
// statement, so it also fits under an unbraced if.
#define SELECT_CHECK(condition)                                                                                       \
    do {                                                                                                       \
        if (!(condition)) {                                                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                      \
            _exit(1);                                                                                          \
        }                                                                                                      \
    } while (0)

// Event sink for the cases that judge by logs, return values or the logic's fields and not by what
// the page is told.
void IgnoreOutEvent(uint32_t, const void *, uint32_t, void *) {}

// The user messages (out-event 100) by type, from whatever thread sends them.
struct MessageRecorder {
    // Guards types, which event callbacks append to while the test thread polls it.
    std::mutex lock;
    std::vector<uint32_t> types;
    // Static, so that it fits the client's callback signature; the recorder arrives as the context
    // pointer. The message type is read from the first four bytes of the payload, so other events,
    // null payloads and payloads under four bytes are passed over before anything is read.
    static void Take(uint32_t event, const void *parameter, uint32_t size, void *self) {
        if (event != NORVU_CLIENT_OUT_EVENT_USER_MESSAGE || parameter == nullptr || size < 4)
            return;
        auto *me = static_cast<MessageRecorder *>(self);
        uint32_t type;
        // Copying the bytes makes no demand on the alignment of the payload, which a cast to
        // uint32_t would.
        memcpy(&type, parameter, sizeof type);
        std::lock_guard<std::mutex> guard(me->lock);
        me->types.push_back(type);
    }
    // Returns a copy taken under the lock, so the caller can compare it while further messages
    // arrive.
    std::vector<uint32_t> Types() {
        std::lock_guard<std::mutex> guard(lock);
        return types;
    }
};

// Each case hands its body to InChild and does everything there, from client start to
// uninitialize. Nothing a body changes in process-wide state can reach the next case.
class DeviceSelect : public NorvuEngineFolderTest {
  protected:
    DeviceSelect() : NorvuEngineFolderTest("norvu-devsel-", "fatal error warning info debug@App") {}

    // In a child: synthetic devices only, the two cameras below, and `body`.
    void InChild(const std::function<void()> &body) {
        // EXPECT_EXIT forks for the statement and demands exit code 0, which is reached only when
        // the body returns with no SELECT_CHECK having fired. The devices are set up before the
        // body because the body starts the engine, which then finds them. The empty pattern
        // accepts whatever the child prints to stderr.
        EXPECT_EXIT(
            {
                UseSyntheticDevices();
                ZetVideoCapturerCapability modes[2];
                modes[0] = CameraMode(640, 480);
                modes[1] = CameraMode(1280, 720);
                SELECT_CHECK(UseDeskAndRoomCameras(modes, 2));
                body();
                _exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
    // The plain start used by the cases that need no messages; a case that records them calls
    // NorvuClientStart itself with its own sink.
    bool Start() {
        return NorvuClientStart(IgnoreOutEvent, nullptr, &logParams_, 0, nullptr, nullptr, nullptr, false);
    }
    // Sends one private request the way the page does: the envelope holds the record's address as
    // a 64-bit integer and its size in bytes. The record stays the caller's and is filled in
    // place, so callers read the answer from it as soon as this returns.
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
        // The size must cover the whole record: one byte short gives 2, the exact size gives 0.
        SELECT_CHECK(GetDevicesFromManager(logic, &record, sizeof record - 1) == 2);
        SELECT_CHECK(GetDevicesFromManager(logic, &record, sizeof record) == 0);
        SELECT_CHECK(record.kind == DEVICE_KIND_CAMERA && record.count == 2);
        SELECT_CHECK(strcmp(record.entries[0].name, "Desk Camera") == 0 && strcmp(record.entries[0].id, "cam-desk") == 0);
        SELECT_CHECK(strcmp(record.entries[1].name, "Room Camera") == 0);
        // A camera is the kind with no kind bits set, so the mask must give zero here, while the
        // microphone below has its own value.
        SELECT_CHECK((record.entries[0].flags & DEVICE_DETAIL_KIND_MASK) == 0);
        // The list just handed out must equal the one the manager holds, or indexes taken from one
        // would not fit the other.
        SELECT_CHECK(DeviceSelectionManagerIsSameDeviceList(&record));
        // Cleared so that entries left from the cameras cannot satisfy the microphone checks.
        record = DeviceListRecord{};
        record.kind = DEVICE_KIND_MICROPHONE;
        SELECT_CHECK(GetDevicesFromManager(logic, &record, sizeof record) == 0);
        // Only a lower bound is checked for the count, since this case sets up the cameras itself
        // but no fixed number of microphones. The count is tested first, so that entry 0 is known
        // to be filled.
        SELECT_CHECK(record.count >= 1 && (record.entries[0].flags & DEVICE_DETAIL_KIND_MASK) == DEVICE_DETAIL_KIND_MICROPHONE);
        record = DeviceListRecord{};
        record.kind = 9;
        ZetLogCapture log("all");
        // An unknown kind still returns 0. The caller can tell it only from the empty list and the
        // warning, so a result of 0 does not mean that devices were found.
        SELECT_CHECK(GetDevicesFromManager(logic, &record, sizeof record) == 0);
        SELECT_CHECK(record.count == 0 && record.kind == 9);
        SELECT_CHECK(log.count(ZET_LOG_LEVEL_WARNING, "unknown device type 9!") == 1);
        // The selection is found by name in the engine's list.
        const uint32_t selected = LogicSelectDevice(logic, DEVICE_KIND_CAMERA);
        // Checked before the signed comparison below: an all-ones "none" value would turn into -1
        // there and could match a manager that has nothing selected.
        SELECT_CHECK(selected < 2);
        SELECT_CHECK((int32_t)selected == DeviceSelectionManagerGetSelectedIndex(DEVICE_KIND_CAMERA));
        // The client is stopped first and uninitialized after that; the other cases keep the same
        // order.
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
        // The reply fills in the count, the entries with their enabled flags and the selected
        // index, in the engine's order.
        SELECT_CHECK(Private(NORVU_CLIENT_PRIVATE_REQUEST_GET_DEVICES, &record) == NORVU_CLIENT_REQUEST_RESULT_DONE);
        SELECT_CHECK(record.count == 2);
        SELECT_CHECK(strcmp(record.entries[0].name, "Desk Camera") == 0 && record.entries[0].enabled == 1);
        SELECT_CHECK(strcmp(record.entries[1].name, "Room Camera") == 0 && record.entries[1].enabled == 1);
        const uint32_t current = record.selectedIndex;
        // With current known to be 0 or 1, 1 - current below is the other camera: 0 gives 1 and 1
        // gives 0. Any larger value would wrap around, as the type is unsigned.
        SELECT_CHECK(current < 2);

        // The current index again changes nothing.
        SELECT_CHECK(Private(NORVU_CLIENT_PRIVATE_REQUEST_SET_DEVICES, &record) == NORVU_CLIENT_REQUEST_RESULT_DONE);
        // A request that changes nothing is answered with DONE like one that works, so the log
        // line and the manager's index are what tell them apart.
        SELECT_CHECK(log.count(ZET_LOG_LEVEL_INFO, "Camera selection change request via GUI is invalid") == 1);
        SELECT_CHECK(DeviceSelectionManagerGetSelectedIndex(DEVICE_KIND_CAMERA) == (int32_t)current);

        // The other camera.
        record.selectedIndex = 1 - current;
        SELECT_CHECK(Private(NORVU_CLIENT_PRIVATE_REQUEST_SET_DEVICES, &record) == NORVU_CLIENT_REQUEST_RESULT_DONE);
        SELECT_CHECK(DeviceSelectionManagerGetSelectedIndex(DEVICE_KIND_CAMERA) == (int32_t)(1 - current));
        // A fresh record, so the index read back must come from the logic and not from what the
        // test sent.
        AppDevicesWithState after{};
        after.kind = DEVICE_KIND_CAMERA;
        SELECT_CHECK(Private(NORVU_CLIENT_PRIVATE_REQUEST_GET_DEVICES, &after) == NORVU_CLIENT_REQUEST_RESULT_DONE);
        SELECT_CHECK(after.selectedIndex == 1 - current);

        // An index past the page's count does nothing; 0xFFFFFFFF removes the camera.
        record.selectedIndex = 5;
        SELECT_CHECK(Private(NORVU_CLIENT_PRIVATE_REQUEST_SET_DEVICES, &record) == NORVU_CLIENT_REQUEST_RESULT_DONE);
        // The record still says two cameras, so index 5 is out of range and the earlier choice has
        // to stand.
        SELECT_CHECK(DeviceSelectionManagerGetSelectedIndex(DEVICE_KIND_CAMERA) == (int32_t)(1 - current));
        record.selectedIndex = APP_DEVICES_WITH_STATE_NONE;
        SELECT_CHECK(Private(NORVU_CLIENT_PRIVATE_REQUEST_SET_DEVICES, &record) == NORVU_CLIENT_REQUEST_RESULT_DONE);
        SELECT_CHECK(log.count(ZET_LOG_LEVEL_INFO, "Camera selection is removed via GUI") == 1);
        SELECT_CHECK(Private(NORVU_CLIENT_PRIVATE_REQUEST_GET_DEVICES, &after) == NORVU_CLIENT_REQUEST_RESULT_DONE);
        // Removing the selection does not shorten the list: both cameras are still offered, with
        // none marked as current.
        SELECT_CHECK(after.selectedIndex == APP_DEVICES_WITH_STATE_NONE && after.count == 2);

        // Other kinds are not served; a record of another size is not touched.
        AppDevicesWithState audio{};
        audio.kind = DEVICE_KIND_MICROPHONE;
        // A marker value: finding 7 again after the request shows that the record was not written.
        audio.count = 7;
        SELECT_CHECK(Private(NORVU_CLIENT_PRIVATE_REQUEST_GET_DEVICES, &audio) == NORVU_CLIENT_REQUEST_RESULT_DONE);
        SELECT_CHECK(audio.count == 7);
        NorvuClientPrivateRequest shortEnvelope{NORVU_CLIENT_PRIVATE_REQUEST_GET_DEVICES,
                                                (uint64_t)(uintptr_t)&after, (uint32_t)sizeof after - 2, 0};
        // Set after the envelope is built, which is fine because the envelope holds only the
        // address. The size given is two bytes short, and the 9 must survive.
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
        // The capturer is a part of this object, so it must exist before a camera can be put on it
        // or read from it.
        SELECT_CHECK(CreateZetAppObj(logic));
        // Going to 1 and then to 0 makes at least one real change of camera, whichever was
        // selected at start. The index follows the engine's order, so 1 is the room camera and 0
        // the desk camera.
        for (int32_t index : {1, 0}) {
            SELECT_CHECK(SetVideoCaptureDevice(index, logic) == (uint32_t)index);
            SELECT_CHECK(logic->cameraSelected == 1);
            ZetVideoCapturer *camera = ZetAppCapturerGetCamera(&logic->appObj->capturer);
            SELECT_CHECK(camera != nullptr);
            SELECT_CHECK(strcmp(ZetStringCStr(ZetVideoCapturerGetName(camera)), index == 1 ? "Room Camera" : "Desk Camera") ==
                  0);
        }
        ZetLogCapture log("all");
        // A negative index means no camera: the call returns the no-device value, the flag falls
        // to 0 and the capturer gives up its camera pointer.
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
        // The preview is left running on purpose. The capturer and the renderer belong to the same
        // object, so destroying it has to end the preview before either of them goes; the case
        // passes if the child gets through to its exit code 0.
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
            // Writes the settings before the client exists, inside its own initialize and
            // uninitialize pair, so that the start below reads them back from storage as a real
            // next start would.
            SELECT_CHECK(ZetOsInitialize());
            AppConfiguration stored;
            SELECT_CHECK(AppConfigurationConstruct(&stored, "", ZetAllocatorGetDefault()) != nullptr);
            // Only the name, without the ":DevId=" part that the current format has; that is what
            // makes it an old entry.
            SELECT_CHECK(AppConfigurationAddCamera(&stored, "Room Camera"));
            AppConfigurationDestruct(&stored);
            ZetOsUninitialize();
        }
        // Installed before the start, because the messages looked for are logged during it.
        ZetLogCapture log("all");
        SELECT_CHECK(Start());
        SELECT_CHECK(log.count(ZET_LOG_LEVEL_DEBUG, "Stored device details for camera is in old format.") == 1);
        // No microphone was stored, so the old-format message has to be absent for that kind.
        SELECT_CHECK(log.count(ZET_LOG_LEVEL_DEBUG, "Stored device details for microphone is in old format.") == 0);
        SELECT_CHECK(NorvuClientStop());
        NorvuClientUninitialize();
    });
}

// A camera that will not start in a call is configured once more on the
// event thread; when that fails too the page is told (100 {34}), once.
TEST_F(DeviceSelect, VideoStartFailureIsRetriedOnceThenReported) {
    InChild([&] {
        MessageRecorder recorder;
        // Started directly and not through Start(), to attach the recorder. The recorder is a
        // local of the body and must outlive the client, which is stopped before the body ends.
        SELECT_CHECK(NorvuClientStart(MessageRecorder::Take, &recorder, &logParams_, 0, nullptr, nullptr, nullptr, false));
        AppLogic *logic = NorvuClientGetAppLogic();
        SELECT_CHECK(CreateZetAppObj(logic));
        SELECT_CHECK(SetVideoCaptureDevice(0, logic) == 0);
        // Created after the camera was chosen above, so the one "Selected camera" line counted
        // below comes from the retry and not from that first selection.
        ZetLogCapture log("all");
        // Joined without a call's participant: the capturer cannot start video.
        logic->state = APP_STATE_JOINED;
        SELECT_CHECK(!StartVideoCapt(logic));
        // The retry and the report happen on another thread after StartVideoCapt has returned, so
        // the test waits for the first message before it looks at the rest.
        SELECT_CHECK(ZetTestWaitUntil([&] { return !recorder.Types().empty(); }));
        // Comparing the whole list also rules out a second report and any other user message up to
        // this moment.
        SELECT_CHECK(recorder.Types() == std::vector<uint32_t>{NORVU_CLIENT_MESSAGE_TYPE_START_VIDEO_INTERNAL_ERROR});
        SELECT_CHECK(log.count(ZET_LOG_LEVEL_INFO, "Selected camera: Desk Camera") == 1);
        SELECT_CHECK(log.count(ZET_LOG_LEVEL_ERROR, "ZetAppCapturerStartVideo() returned error!") == 1);
        // The pending mark must be taken back even though the retry failed.
        SELECT_CHECK(logic->cameraRestartPending == 0);
        // The state was set by hand with no real call behind it, so it is put back before the
        // teardown.
        logic->state = APP_STATE_IDLE;
        DestroyZetAppObj(logic);
        SELECT_CHECK(NorvuClientStop());
        NorvuClientUninitialize();
    });
}

// The camera timer's delayed start and stop: each needs the camera on the
// capturer; the start also a call and video not muted.
TEST_F(DeviceSelect, DelayedCameraStartAndStop) {
    InChild([&] {
        SELECT_CHECK(Start());
        AppLogic *logic = NorvuClientGetAppLogic();
        ZetLogCapture log("all");
        // Called before the app object exists, so there is no capturer and no camera: the handler
        // must only warn.
        LogicProcessDelayedStopCamera(logic, nullptr);
        SELECT_CHECK(log.count(ZET_LOG_LEVEL_WARNING, "Delayed stopping of camera failed due to invalid paramaters") == 1);
        SELECT_CHECK(CreateZetAppObj(logic));
        SELECT_CHECK(SetVideoCaptureDevice(0, logic) == 0);
        // Each row fails for a different reason: not in a call, in a call but with video muted,
        // and finally with the conditions met. The last gets as far as the start itself, so it
        // logs an error where the others log a warning.
        struct Row {
            uint32_t state;
            uint8_t videoMuted;
            const char *line;
        } rows[] = {
            {APP_STATE_IDLE, 0, "Delayed Starting of camera failed due to invalid paramaters"},
            {APP_STATE_JOINED, 1, "Delayed Starting of camera failed due to invalid paramaters"},
            // Without a call's participant the start itself fails.
            {APP_STATE_JOINING, 0, "ZetAppCapturerStartVideo() returned error!"},
        };
        for (const Row &row : rows) {
            // Without this the second row would count the first row's identical warning as well.
            log.clear();
            logic->state = row.state;
            logic->videoMuted = row.videoMuted;
            LogicProcessDelayedStartCamera(logic, nullptr);
            SELECT_CHECK(log.count(row.state == APP_STATE_JOINING ? ZET_LOG_LEVEL_ERROR : ZET_LOG_LEVEL_WARNING,
                                   row.line) == 1);
            // None of the failed starts may leave the timer state marked as if the camera were
            // running.
            SELECT_CHECK(logic->cameraTimerState == 0);
        }
        logic->state = APP_STATE_IDLE;
        logic->videoMuted = 0;
        log.clear();
        // The stop needs no call, only the camera that was set above, so it succeeds in the idle
        // state.
        LogicProcessDelayedStopCamera(logic, nullptr);
        SELECT_CHECK(log.count(ZET_LOG_LEVEL_INFO, "Delayed Stopping of camera completed") == 1);
        // Unlike the failed starts, which left the state at 0, a completed stop sets it to 2 and
        // records a time.
        SELECT_CHECK(logic->cameraTimerState == 2 && logic->cameraTimerTime > 0);
        DestroyZetAppObj(logic);
        SELECT_CHECK(NorvuClientStop());
        NorvuClientUninitialize();
    });
}

// The camera timer thread posts its event after the delay; the event's
// handler waits for the thread. A dropped timer posts nothing, and only one
// runs at a time.
TEST_F(DeviceSelect, CameraTimerThreadPostsItsEventAndIsJoined) {
    InChild([&] {
        SELECT_CHECK(Start());
        AppLogic *logic = NorvuClientGetAppLogic();
        SELECT_CHECK(CreateZetAppObj(logic));
        SELECT_CHECK(SetVideoCaptureDevice(0, logic) == 0);
        ZetLogCapture log("all");
        // Polls the atomic running flag, which stays set until the event's handler has waited for
        // the thread; once it is clear, another timer may be started.
        const auto handled = [&] {
            return ZetTestWaitUntil([&] { return !logic->cameraTimer.running.load(); });
        };
        struct Row {
            ZetBool start;
            ZetLogLevel level;
            const char *line;
        } rows[] = {
            {ZET_FALSE, ZET_LOG_LEVEL_INFO, "Delayed Stopping of camera completed"},
            // Outside a call the start is refused, and the thread is still joined.
            {ZET_TRUE, ZET_LOG_LEVEL_WARNING, "Delayed Starting of camera failed due to invalid paramaters"},
        };
        for (const Row &row : rows) {
            log.clear();
            SELECT_CHECK(AppLogicStartCameraTimer(logic, row.start, 1000000));
            SELECT_CHECK(handled());
            // The log line is waited for separately, because the cleared flag alone does not show
            // that the handler has got as far as logging.
            SELECT_CHECK(ZetTestWaitUntil([&] { return log.count(row.level, row.line) == 1; }));
        }
        // The stop in the first row set 2, and the refused start in the second row left it there.
        SELECT_CHECK(logic->cameraTimerState == 2);
        // A long wait dropped: no event; a second timer meanwhile is refused.
        log.clear();
        // This delay is 3.6 million times the short one, so it cannot run out during the test. The
        // LL suffix matters: the product, 3.6e12, does not fit in 32 bits.
        SELECT_CHECK(AppLogicStartCameraTimer(logic, ZET_TRUE, 3600 * 1000000000LL));
        SELECT_CHECK(!AppLogicStartCameraTimer(logic, ZET_FALSE, 1000000));
        SELECT_CHECK(log.count(ZET_LOG_LEVEL_WARNING, "A delayed camera start or stop is already pending") == 1);
        AppLogicDropCameraTimer(logic);
        // Checked without waiting: the flag must be clear when the drop returns, or the start on
        // the next line would be refused as already pending.
        SELECT_CHECK(!logic->cameraTimer.running.load());
        SELECT_CHECK(AppLogicStartCameraTimer(logic, ZET_FALSE, 1000000));
        SELECT_CHECK(handled());
        SELECT_CHECK(ZetTestWaitUntil([&] { return log.count(ZET_LOG_LEVEL_INFO, "Delayed Stopping of camera completed") == 1; }));
        // Events are handled in order: the dropped start would have come first.
        SELECT_CHECK(log.count(ZET_LOG_LEVEL_WARNING, "Delayed Starting of camera failed due to invalid paramaters") == 0);
        SELECT_CHECK(log.count(ZET_LOG_LEVEL_INFO, "Delayed Starting of camera initiated") == 0);
        // A timer still waiting when the engine stops ends with it.
        SELECT_CHECK(AppLogicStartCameraTimer(logic, ZET_TRUE, 3600 * 1000000000LL));
        // The long timer is still waiting here, so the teardown must cut its wait short and not
        // sit it out.
        DestroyZetAppObj(logic);
        SELECT_CHECK(NorvuClientStop());
        NorvuClientUninitialize();
    });
}

// Stored audio lists of the older format are rewritten at start in the
// current one, and echo cancellation is fitted to the pair once.
TEST_F(DeviceSelect, OlderAudioListsAreRewrittenAndEchoFittedOnce) {
    InChild([&] {
        {
            SELECT_CHECK(ZetOsInitialize());
            AppConfiguration stored;
            SELECT_CHECK(AppConfigurationConstruct(&stored, "", ZetAllocatorGetDefault()) != nullptr);
            // A bare name again, the older format, this time for a microphone.
            SELECT_CHECK(AppConfigurationAddMicrophone(&stored, "Old Microphone"));
            AppConfigurationDestruct(&stored);
            ZetOsUninitialize();
        }
        ZetLogCapture log("all");
        SELECT_CHECK(Start());
        SELECT_CHECK(log.count(ZET_LOG_LEVEL_DEBUG, "Stored device details for microphone is in old format.") == 1);
        AppConfiguration *c = NorvuClientGetConfiguration();
        // Confirms that there is an entry before entry 0 is read below.
        SELECT_CHECK(AppConfigurationGetMicrophonesCount(c) >= 1);
        // The ":DevId=" part shows that the stored text itself was rewritten, and not just
        // understood on reading.
        SELECT_CHECK(strstr(AppConfigurationGetMicrophone(c, 0), ":DevId=") != nullptr);
        // Counts the messages with which the fitting can end, whichever one the devices lead to; a
        // total of 1 means it ran once and not once per list. rfind with position 0 is a test for
        // a prefix.
        size_t fitted = 0;
        for (const auto &e : log.entries())
            if (e.message.rfind("Selected pair of audio devices are not recommended.", 0) == 0 ||
                e.message.rfind("Echo cancellation is ", 0) == 0 || e.message.rfind("Echo cancellation kept", 0) == 0 ||
                e.message.rfind("Attempt to change echo cancellation failed", 0) == 0 ||
                e.message.rfind("Failed to get selected device for", 0) == 0)
                ++fitted;
        SELECT_CHECK(fitted == 1);
        SELECT_CHECK(NorvuClientStop());
        NorvuClientUninitialize();
    });
}

} // namespace
