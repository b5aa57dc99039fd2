// Device reports over the synthetic devices: devices unplugged and plugged
// back by the test, the grace period on the test clock, the lost-device table
// and the report threads. Each case runs in a child process of its own (the
// engine and the camera back-end are once per process).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NorvuEngineFolderTest.h"
#include "Os/ZetTime.h"
#include "app/AppCallObjects.h"
#include "app/AppConfiguration.h"
#include "app/AppDeviceReports.h"
#include "app/AppDeviceSelect.h"
#include "app/NorvuClient.h"
#include "app/NorvuClientEngine.h"
#include "appframework/ZetWindow.h"
#include "devices/ZetAudioDeviceManager.h"
#include "devices/ZetAudioFake.h"
#include "devices/ZetVideoCapturerFake.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestWait.h"

namespace {

// Ends the child with code 1 on the first failure, which the parent's ExitedWithCode(0) turns into
// a failed test. _exit leaves without running destructors, so engine threads that are still
// running do not get in the way.
#define REPORTS_CHECK(condition)                                                                                       \
    do {                                                                                                       \
        if (!(condition)) {                                                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                      \
            _exit(1);                                                                                          \
        }                                                                                                      \
    } while (0)

// The clock counts nanoseconds and starts at one second. It is atomic because engine threads read
// it while the test moves it. It stands still unless a test advances it, so a timer cannot run out
// by itself on a slow machine.
std::atomic<ZetTime> gReportsNow{1000000000};
ZetTime ReportsClock(void *) { return gReportsNow.load(); }
void AdvanceReportsClock(int64_t milliseconds) { gReportsNow += milliseconds * 1000000; }

// Receives the engine's out-events on whichever thread sends them. The lock covers events, holdAt
// and released; holding is atomic so that a test can poll it without the lock.
struct ReportsRecorder {
    std::mutex lock;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> events;
    // An out-event numbered holdAt keeps its sending thread here until Release.
    uint32_t holdAt = 0;
    bool released = false;
    std::atomic<bool> holding{false};
    std::condition_variable releasedChanged;
    static void Take(uint32_t event, const void *parameter, uint32_t size, void *self) {
        auto *me = static_cast<ReportsRecorder *>(self);
        const auto *p = static_cast<const uint8_t *>(parameter);
        std::unique_lock<std::mutex> guard(me->lock);
        // The payload is copied so it can be examined after the callback has returned. A null
        // parameter is stored as an empty payload. The event is recorded before any hold, so a
        // held event is already in the list.
        me->events.push_back({event, p != nullptr ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>()});
        if (event != me->holdAt || me->released)
            return;
        me->holding = true;
        // Waiting gives up the lock, so other threads can still record events and the test can
        // read them while this sender is held.
        me->releasedChanged.wait(guard, [me] { return me->released; });
        me->holding = false;
    }
    // Has to be called before the event is provoked. Clearing released arms the hold again after
    // an earlier Release.
    void HoldAt(uint32_t event) {
        std::lock_guard<std::mutex> guard(lock);
        holdAt = event;
        released = false;
    }
    void Release() {
        std::lock_guard<std::mutex> guard(lock);
        // Stays true afterwards, so later events with the held number pass straight through until
        // the next HoldAt.
        released = true;
        releasedChanged.notify_all();
    }
    // The device out-events (600 to 603) in order, each as "event:kind".
    std::vector<std::string> Devices() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        for (const auto &e : events) {
            if (e.first < NORVU_CLIENT_OUT_EVENT_DEVICE_SELECT || e.first > NORVU_CLIENT_OUT_EVENT_DEFAULT_DEVICE_CHANGED)
                continue;
            uint32_t kind = 0;
            // The kind is the first four bytes of the payload: event 601 carrying 2 becomes
            // "601:2". A selection request (600), or a payload shorter than four bytes, is listed
            // with kind 0.
            if (e.first != NORVU_CLIENT_OUT_EVENT_DEVICE_SELECT && e.second.size() >= 4)
                memcpy(&kind, e.second.data(), 4);
            out.push_back(std::to_string(e.first) + ":" + std::to_string(kind));
        }
        return out;
    }
    std::vector<NorvuClientOutEventDeviceSelectionChanged> SelectionChanges() {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<NorvuClientOutEventDeviceSelectionChanged> out;
        // A record of another size is skipped, so a change in its layout shows up as a missing
        // event rather than as misread fields.
        for (const auto &e : events)
            if (e.first == NORVU_CLIENT_OUT_EVENT_DEVICE_SELECTION_CHANGED && e.second.size() == 264) {
                NorvuClientOutEventDeviceSelectionChanged r;
                memcpy(&r, e.second.data(), sizeof r);
                out.push_back(r);
            }
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(lock);
        events.clear();
    }
};

// Takes a null deviceReports, read under deviceLock, to mean that no report is pending. Tests wait
// for this before checking that something was not sent, since until then a report could still
// arrive.
bool NoReportThreadsLeft(AppLogic *logic) {
    ZetMutexGuard guard(&logic->deviceLock);
    return logic->deviceReports == nullptr;
}

// Microphones named "Mic 0" .. "Mic n-1".
bool SetFakeMicrophones(uint32_t n) {
    // Static, so the strings handed to the fake stay in place after the return, until the next
    // call refills them.
    static std::vector<std::string> names, ids;
    names.clear();
    ids.clear();
    for (uint32_t i = 0; i < n; ++i) {
        names.push_back("Mic " + std::to_string(i));
        ids.push_back("mic-" + std::to_string(i));
    }
    // Pointers are gathered only once both lists are complete: a growing vector moves its strings,
    // and short strings keep their characters inside the object, so earlier c_str() results would
    // dangle.
    std::vector<const char *> n8, i8;
    for (uint32_t i = 0; i < n; ++i) {
        n8.push_back(names[i].c_str());
        i8.push_back(ids[i].c_str());
    }
    // Lowering n unplugs the highest numbers: going from 2 to 1 removes "Mic 1" and keeps the
    // default "mic-0". With n at 0 the default names no device.
    const bool set = ZetAudioFakeSetDevices(ZET_FALSE, n8.data(), i8.data(), n, "mic-0");
    // The fake list is changed first and announced second, so the manager finds the new list when
    // it looks.
    ZetAudioDeviceManagerNotify();
    return set;
}

class DeviceReports : public NorvuEngineFolderTest {
  protected:
    DeviceReports() : NorvuEngineFolderTest("norvu-devrep-", "fatal error warning info debug@App") {}

    // In a child: synthetic devices, two cameras, `microphones` microphones,
    // the test clock, the engine started with the recorder; then `body`.
    void InChild(uint32_t microphones, const std::function<void(AppLogic *, ReportsRecorder &, ZetLogCapture &)> &body) {
        // The body runs in the child, so clock advances and engine state made there never reach
        // the parent, and each case begins with the clock at its initial value.
        EXPECT_EXIT(
            {
                UseSyntheticDevices();
                const ZetVideoCapturerCapability mode = CameraMode(640, 480);
                REPORTS_CHECK(UseDeskAndRoomCameras(&mode, 1));
                REPORTS_CHECK(SetFakeMicrophones(microphones));
                ZetTimeSetMonotonicClock(ReportsClock, nullptr);
                ZetLogCapture log("all");
                ReportsRecorder recorder;
                REPORTS_CHECK(NorvuClientStart(ReportsRecorder::Take, &recorder, &logParams_, 0, nullptr, nullptr, nullptr, false));
                body(NorvuClientGetAppLogic(), recorder, log);
                REPORTS_CHECK(NorvuClientStop());
                NorvuClientUninitialize();
                ZetTimeSetMonotonicClock(nullptr, nullptr);
                _exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
    // Counts since the log capture began, not since the last call or recorder.Clear(), so a second
    // loss in the same test is awaited as 2.
    static size_t Waiting(ZetLogCapture &log, uint32_t ms = 500) {
        return log.count(ZET_LOG_LEVEL_INFO, "Waiting for " + std::to_string(ms) +
                                                 " ms for device to be added back before reporting device lost event");
    }

};

TEST_F(DeviceReports, MicrophoneBackWithinTheTimerIsNotReported) {
    InChild(2, [&](AppLogic *logic, ReportsRecorder &recorder, ZetLogCapture &log) {
        // Drops whatever the engine start has sent, so that the checks below see only this test's
        // events.
        recorder.Clear();
        REPORTS_CHECK(SetFakeMicrophones(1));
        // The loss is handled on another thread. Waiting for its log line makes sure the timer has
        // started before the microphone returns.
        REPORTS_CHECK(ZetTestWaitUntil([&] { return Waiting(log) == 1; }));
        REPORTS_CHECK(SetFakeMicrophones(2));
        REPORTS_CHECK(ZetTestWaitUntil([&] {
            return log.count(ZET_LOG_LEVEL_INFO, "microphone Mic 1 is added back before reporting device lost event") ==
                   1;
        }));
        // Moves past the deadline the loss would have had. Once no report is left, the empty lists
        // below are final.
        AdvanceReportsClock(500);
        REPORTS_CHECK(ZetTestWaitUntil([&] { return NoReportThreadsLeft(logic); }));
        REPORTS_CHECK(recorder.Devices().empty());
        REPORTS_CHECK(recorder.SelectionChanges().empty());

        // Not back in time: one 601 after the timer, no 602 (no call lost it).
        REPORTS_CHECK(SetFakeMicrophones(1));
        REPORTS_CHECK(ZetTestWaitUntil([&] { return Waiting(log) == 2; }));
        AdvanceReportsClock(499);
        // One millisecond short of the 500: nothing may have been sent yet. The next step of 1
        // reaches the limit exactly.
        REPORTS_CHECK(recorder.Devices().empty());
        AdvanceReportsClock(1);
        REPORTS_CHECK(ZetTestWaitUntil([&] { return NoReportThreadsLeft(logic); }));
        // Kind 2 stands for microphones in these events; the camera tests below expect 3.
        REPORTS_CHECK(recorder.Devices() == std::vector<std::string>{"601:2"});
        // Goes beyond the three seconds after which a device lost by a call would bring a 602.
        AdvanceReportsClock(3000);
        REPORTS_CHECK(recorder.SelectionChanges().empty());
    });
}

TEST_F(DeviceReports, AddedDeviceAsksForASelectionUnlessKiosk) {
    InChild(1, [&](AppLogic *, ReportsRecorder &recorder, ZetLogCapture &log) {
        recorder.Clear();
        REPORTS_CHECK(SetFakeMicrophones(2));
        REPORTS_CHECK(ZetTestWaitUntil([&] { return recorder.Devices().size() == 2; }));
        // The extra parentheses are needed because the comma inside the braces would otherwise
        // split the macro's argument. The order counts too: the change is reported before the
        // selection is asked for.
        REPORTS_CHECK((recorder.Devices() == std::vector<std::string>{"601:2", "600:0"}));
        REPORTS_CHECK(AppConfigurationSetDeviceSelectionMethod(NorvuClientGetConfiguration(), DEVICE_SELECTION_METHOD_KIOSK));
        recorder.Clear();
        REPORTS_CHECK(SetFakeMicrophones(3));
        // "Mic 2" was never plugged in before, yet it gets the "added back after reporting"
        // wording: the engine logs this for an arrival that has no pending loss.
        REPORTS_CHECK(ZetTestWaitUntil([&] {
            return log.count(ZET_LOG_LEVEL_INFO, "microphone Mic 2 is added back after reporting device lost event") ==
                   1;
        }));
        REPORTS_CHECK(ZetTestWaitUntil([&] { return !recorder.Devices().empty(); }));
        // In kiosk mode the same arrival brings the 601 alone, without the 600 seen above.
        REPORTS_CHECK(recorder.Devices() == std::vector<std::string>{"601:2"});
    });
}

TEST_F(DeviceReports, SeventeenthLostDeviceIsReportedAtOnce) {
    InChild(18, [&](AppLogic *logic, ReportsRecorder &recorder, ZetLogCapture &log) {
        recorder.Clear();
        // Going from 18 to 1 loses 17 microphones at once: 16 start waiting and one is left
        // without a place.
        REPORTS_CHECK(SetFakeMicrophones(1));
        REPORTS_CHECK(ZetTestWaitUntil([&] {
            return Waiting(log) == 16 && log.count(ZET_LOG_LEVEL_INFO, "Sending devices changed report for microphone") == 1;
        }));
        // The clock has not moved yet, so this single event can only be the loss that did not
        // wait.
        REPORTS_CHECK(recorder.Devices() == std::vector<std::string>{"601:2"});
        AdvanceReportsClock(500);
        REPORTS_CHECK(ZetTestWaitUntil([&] { return NoReportThreadsLeft(logic); }));
        // The 16 delayed reports join the immediate one, one event for each device and none
        // merged: 16 + 1 = 17.
        REPORTS_CHECK(recorder.Devices() == std::vector<std::string>(17, "601:2"));
    });
}

// The call's camera is unplugged: dropped on the manager's thread at once,
// 601 after the timer, 602 three seconds after the loss; meanwhile another
// thread keeps asking the page's camera requests.
TEST_F(DeviceReports, CameraLostByTheCallIsReportedAfterTheGracePeriod) {
    InChild(1, [&](AppLogic *logic, ReportsRecorder &recorder, ZetLogCapture &log) {
        REPORTS_CHECK(CreateZetAppObj(logic));
        // Index 0 is "Desk Camera", the one unplugged below.
        REPORTS_CHECK(SetVideoCaptureDevice(0, logic) == 0);
        ZetAppCapturer *capturer = &logic->appObj->capturer;
        REPORTS_CHECK(ZetAppCapturerGetCamera(capturer) != nullptr);
        // Set directly instead of placing a call, so that the camera counts as used by one when it
        // disappears.
        logic->state = APP_STATE_CALLING;
        recorder.Clear();
        std::atomic<bool> stop{false};
        std::thread page([&] {
            while (!stop) {
                AppDevicesWithState record{};
                record.kind = DEVICE_KIND_CAMERA;
                // The envelope carries the record's address as an integer, so the record has to
                // live until the request returns.
                NorvuClientPrivateRequest envelope{NORVU_CLIENT_PRIVATE_REQUEST_GET_DEVICES,
                                                   (uint64_t)(uintptr_t)&record, (uint32_t)sizeof record, 0};
                NorvuClientSendRequest(NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope);
            }
        });
        REPORTS_CHECK(ZetFakeCameraRemove("cam-desk"));
        ZetFakeCameraNotify();
        // The loss is logged after the wait starts, on the manager's thread.
        REPORTS_CHECK(ZetTestWaitUntil([&] {
            return Waiting(log) == 1 && log.count(ZET_LOG_LEVEL_INFO, "Desk Camera used for call is lost") == 1;
        }));
        AdvanceReportsClock(500);
        REPORTS_CHECK(ZetTestWaitUntil([&] { return recorder.Devices().size() == 1; }));
        REPORTS_CHECK(recorder.Devices() == std::vector<std::string>{"601:3"});
        // 500 + 2499 = 2999 ms since the loss, one short of the three seconds. The following step
        // of 1 completes them.
        AdvanceReportsClock(2499);
        REPORTS_CHECK(recorder.SelectionChanges().empty());
        AdvanceReportsClock(1);
        REPORTS_CHECK(ZetTestWaitUntil([&] { return NoReportThreadsLeft(logic); }));
        // The page thread uses the engine and captures stop by reference, so it is ended and
        // joined before the app object is destroyed. Destroying a std::thread that is still
        // joinable would terminate the process.
        stop = true;
        page.join();
        const auto changes = recorder.SelectionChanges();
        REPORTS_CHECK(changes.size() == 1);
        // The change names both sides: the camera that was lost and the remaining one that took
        // its place.
        REPORTS_CHECK(changes[0].deviceType == DEVICE_KIND_CAMERA && changes[0].changeType == 1);
        REPORTS_CHECK(strcmp(changes[0].prevDeviceName, "Desk Camera") == 0);
        REPORTS_CHECK(strcmp(changes[0].newDeviceName, "Room Camera") == 0);
        logic->state = APP_STATE_IDLE;
        DestroyZetAppObj(logic);
    });
}

// A camera suspended and resumed (the manager's camera state callbacks) is
// reported at once, without the lost-device table's grace period; a camera
// unplugged waits for it.
TEST_F(DeviceReports, CameraSuspensionIsReportedAtOnceUnpluggingAfterTheTimer) {
    InChild(1, [&](AppLogic *logic, ReportsRecorder &recorder, ZetLogCapture &log) {
        // Both state values must lead to the same single 601 for cameras. The list is cleared in
        // each round so that the second cannot pass on the first one's event.
        for (uint32_t state : {0u, 1u}) {
            recorder.Clear();
            AppLogicCameraStateEvent record{state, nullptr, "Room Camera", 0};
            REPORTS_CHECK(OnEvent(logic, APP_EVENT_SOURCE_CALLBACK, APP_CALLBACKEVENT_VIDEO_DEVICE_STATE_CHANGE, &record,
                                  sizeof record));
            REPORTS_CHECK(ZetTestWaitUntil([&] { return !recorder.Devices().empty(); }));
            REPORTS_CHECK(recorder.Devices() == std::vector<std::string>{"601:3"});
        }
        // Neither state change may have started a wait or left a pending report behind.
        REPORTS_CHECK(Waiting(log) == 0 && NoReportThreadsLeft(logic));
        recorder.Clear();
        REPORTS_CHECK(ZetFakeCameraRemove("cam-room"));
        ZetFakeCameraNotify();
        REPORTS_CHECK(ZetTestWaitUntil([&] { return Waiting(log) == 1; }));
        // The loss is known by now but the clock has stood still, so a report here would mean that
        // the grace period was skipped.
        REPORTS_CHECK(recorder.Devices().empty());
        AdvanceReportsClock(500);
        REPORTS_CHECK(ZetTestWaitUntil([&] { return NoReportThreadsLeft(logic); }));
        REPORTS_CHECK(recorder.Devices() == std::vector<std::string>{"601:3"});
    });
}

// The last microphone, then the last speaker, unplugged: the audio debug
// dialog lets go of the device with the selection.
TEST_F(DeviceReports, DebugDialogLetsGoOfTheLastAudioDevice) {
    InChild(1, [&](AppLogic *logic, ReportsRecorder &, ZetLogCapture &log) {
        const char *speakers[] = {"Desk Speaker"}, *speakerIds[] = {"spk-0"};
        // ZET_TRUE addresses the speaker list; SetFakeMicrophones passes ZET_FALSE for the
        // microphones.
        REPORTS_CHECK(ZetAudioFakeSetDevices(ZET_TRUE, speakers, speakerIds, 1, "spk-0"));
        ZetAudioDeviceManagerNotify();
        REPORTS_CHECK(CreateZetAppObj(logic));
        REPORTS_CHECK(SelectMic(logic) != APP_CALL_DEVICE_NONE && SelectSpeaker(logic) != APP_CALL_DEVICE_NONE);
        // Reads the dialog's pointer under the dialog's own lock, because the event thread may be
        // changing it. The reader gives access to the app object for the length of the call.
        const auto held = [logic](bool microphone) {
            AppLogicAppObjReader reader(logic);
            ZetAudioDebugDialog *dialog = &reader.get()->audioDebugDialog;
            ZetMutexGuard guard(&dialog->lock);
            return microphone ? dialog->microphone != nullptr : dialog->speaker != nullptr;
        };
        REPORTS_CHECK(held(true) && held(false));
        REPORTS_CHECK(SetFakeMicrophones(0));
        REPORTS_CHECK(ZetTestWaitUntil([&] { return log.count(ZET_LOG_LEVEL_INFO, "No microphone device selected") >= 1; }));
        // Losing the microphone must leave the speaker alone; the two are let go separately.
        REPORTS_CHECK(!held(true) && held(false));
        // A count of 0 empties the list although the arrays are still passed.
        REPORTS_CHECK(ZetAudioFakeSetDevices(ZET_TRUE, speakers, speakerIds, 0, "spk-0"));
        ZetAudioDeviceManagerNotify();
        REPORTS_CHECK(ZetTestWaitUntil([&] { return log.count(ZET_LOG_LEVEL_INFO, "No speaker device selected") >= 1; }));
        REPORTS_CHECK(!held(false));
        // The loss reports end whenever their timers run out.
        REPORTS_CHECK(ZetTestWaitUntil([&] {
            AdvanceReportsClock(100);
            return NoReportThreadsLeft(logic);
        }));
        DestroyZetAppObj(logic);
    });
}

// The engine drops every microphone and speaker while the event thread is
// still busy with an earlier event, so the debug dialog keeps both until that
// thread gets to the removals; its refresh meanwhile reads them. The devices
// must still be there (AddressSanitizer judges the reads).
TEST_F(DeviceReports, DebugDialogReadsItsDevicesBeforeTheEventThreadDropsThem) {
    InChild(1, [&](AppLogic *logic, ReportsRecorder &recorder, ZetLogCapture &log) {
        const char *speakers[] = {"Desk Speaker"}, *speakerIds[] = {"spk-0"};
        REPORTS_CHECK(ZetAudioFakeSetDevices(ZET_TRUE, speakers, speakerIds, 1, "spk-0"));
        ZetAudioDeviceManagerNotify();
        // The speaker arrives through the manager's own thread, so selecting before it is listed
        // could find none.
        REPORTS_CHECK(ZetTestWaitUntil(
            [&] { return ZetAudioPlaybackManagerGetNumDevices(&logic->speakerManager) > 0; }));
        REPORTS_CHECK(CreateZetAppObj(logic));
        REPORTS_CHECK(SelectMic(logic) != APP_CALL_DEVICE_NONE && SelectSpeaker(logic) != APP_CALL_DEVICE_NONE);
        // The mute request below makes the engine send this out-event, and the recorder then
        // blocks the thread that sends it. That keeps the event thread busy for as long as the
        // test needs.
        recorder.HoldAt(NORVU_CLIENT_OUT_EVENT_MUTED_AUDIO_OUT);
        const NorvuClientInEventMute mute{1};
        REPORTS_CHECK(NorvuClientSendEvent(NORVU_CLIENT_IN_EVENT_MUTE_AUDIO_OUT, &mute, sizeof mute));
        // Without this wait the removals could be handled before the thread is stuck, and the
        // dialog would already have dropped its devices.
        REPORTS_CHECK(ZetTestWaitUntil([&] { return recorder.holding.load(); }));
        // No notification follows here because the one inside SetFakeMicrophones announces both
        // changes together.
        REPORTS_CHECK(ZetAudioFakeSetDevices(ZET_TRUE, speakers, speakerIds, 0, "spk-0"));
        REPORTS_CHECK(SetFakeMicrophones(0));
        // The counts are read under the lists' locks: the removals have ended.
        REPORTS_CHECK(ZetTestWaitUntil([&] {
            // A sum of zero means that both managers have emptied their lists, so from here on the
            // dialog's pointers are to devices the managers no longer list.
            return ZetAudioCapturerManagerGetNumDevices(&logic->microphoneManager) +
                       ZetAudioPlaybackManagerGetNumDevices(&logic->speakerManager) ==
                   0;
        }));
        {
            AppLogicAppObjReader reader(logic);
            ZetAudioDebugDialog *dialog = &reader.get()->audioDebugDialog;
            {
                ZetMutexGuard guard(&dialog->lock);
                // Proves that the situation was really reached: with either pointer null, the
                // refresh below would test nothing.
                REPORTS_CHECK(dialog->microphone != nullptr && dialog->speaker != nullptr);
            }
            ZetAudioDebugDialogRefresh(dialog);
        }
        // Only now can the event thread go on to the queued removals, whose log lines are awaited
        // next.
        recorder.Release();
        REPORTS_CHECK(ZetTestWaitUntil([&] {
            return log.count(ZET_LOG_LEVEL_INFO, "No microphone device selected") >= 1 &&
                   log.count(ZET_LOG_LEVEL_INFO, "No speaker device selected") >= 1;
        }));
        REPORTS_CHECK(ZetTestWaitUntil([&] {
            AdvanceReportsClock(100);
            return NoReportThreadsLeft(logic);
        }));
        DestroyZetAppObj(logic);
    });
}

// The managers' threads report devices leaving and coming back while the
// event thread selects and the page's requests keep setting the camera.
TEST_F(DeviceReports, ManagerReportsWhileRequestsSetTheCamera) {
    InChild(2, [&](AppLogic *logic, ReportsRecorder &, ZetLogCapture &log) {
        REPORTS_CHECK(CreateZetAppObj(logic));
        REPORTS_CHECK(SetVideoCaptureDevice(0, logic) == 0);
        std::atomic<bool> stop{false};
        std::atomic<int> sets{0};
        std::thread page([&] {
            for (uint32_t i = 0; !stop; ++i) {
                AppDevicesWithState record{};
                record.kind = DEVICE_KIND_CAMERA;
                NorvuClientPrivateRequest envelope{NORVU_CLIENT_PRIVATE_REQUEST_GET_DEVICES,
                                                   (uint64_t)(uintptr_t)&record, (uint32_t)sizeof record, 0};
                NorvuClientSendRequest(NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope);
                // Walks through the cameras in turn: 0, 1, 0, 1 with two present, and always 0
                // while only one is left. The test for a zero count also keeps the remainder from
                // dividing by zero.
                record.selectedIndex = record.count > 0 ? i % record.count : APP_DEVICES_WITH_STATE_NONE;
                // The same envelope and record go back as a set request, so the list sent is the
                // one just received with only the selection changed. A camera may have been
                // unplugged in between, which is the overlap wanted here.
                envelope.requestType = NORVU_CLIENT_PRIVATE_REQUEST_SET_DEVICES;
                NorvuClientSendRequest(NORVU_CLIENT_REQUEST_PRIVATE, &envelope, sizeof envelope);
                ++sets;
            }
        });
        const ZetVideoCapturerCapability mode = CameraMode(640, 480);
        for (int round = 0; round < 2; ++round) {
            REPORTS_CHECK(SetFakeMicrophones(1));
            REPORTS_CHECK(ZetFakeCameraRemove("cam-room"));
            ZetFakeCameraNotify();
            // Each round loses one microphone and one camera, and the count is cumulative: 2 in
            // the first round, 4 in the second.
            REPORTS_CHECK(ZetTestWaitUntil([&] { return Waiting(log) == 2u * round + 2; }));
            REPORTS_CHECK(SetFakeMicrophones(2));
            REPORTS_CHECK(ZetFakeCameraAdd("Room Camera", "cam-room", "", &mode, 1));
            ZetFakeCameraNotify();
            // Either wording is accepted, since only the camera's return matters here. The sum
            // grows by one per round.
            REPORTS_CHECK(ZetTestWaitUntil([&] {
                return log.count(ZET_LOG_LEVEL_INFO, "camera Room Camera is added back before reporting device lost event") +
                           log.count(ZET_LOG_LEVEL_INFO, "camera Room Camera is added back after reporting device lost event") ==
                       (size_t)round + 1;
            }));
            // Lets the 500 ms timers of this round run out before the next round unplugs the same
            // devices again.
            AdvanceReportsClock(500);
        }
        // Makes sure that at least one get and set pair has been made before the page thread is
        // stopped.
        REPORTS_CHECK(ZetTestWaitUntil([&] { return sets.load() > 0; }));
        stop = true;
        page.join();
        // Carries the clock past the three seconds as well, so every pending report can finish
        // before the app object is destroyed.
        AdvanceReportsClock(3000);
        REPORTS_CHECK(ZetTestWaitUntil([&] { return NoReportThreadsLeft(logic); }));
        DestroyZetAppObj(logic);
    });
}

} // namespace
