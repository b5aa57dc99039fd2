/*
 * Runs two manager handles over one set of scripted cameras and checks which events each handle
 * receives. Starting a handle reports the cameras to it as added, and stopping it reports them as
 * removed, in both cases before the call returns. Changes to the set are made in the fake camera
 * source, then announced by a notice, and the tests wait for the detector to refresh before they
 * read the logs. Each handle has its own log, so an event sent to the wrong handle shows up. The
 * last test runs starts, stops, notices and frame delivery against each other.
 */
#include <gtest/gtest.h>

#include "ZetCameraTestSupport.h"
#include "support/ZetTestWait.h"

namespace {

// Records the events one handle receives as "+name" and "-name".
struct EventLog {
    // Guards the events, which can be added by a refresh as well as by a start or stop on the
    // test's own thread.
    std::mutex mutex;
    std::vector<std::string> events;

    // Whatever is not an added event is logged as "-". The name is copied here, so the log stays
    // readable after the camera is gone.
    static void Take(ZetVideoCapturerManager *, int32_t event, ZetVideoCapturer *capturer, void *userData) {
        auto *log = static_cast<EventLog *>(userData);
        std::lock_guard<std::mutex> lock(log->mutex);
        log->events.push_back((event == ZET_VIDEO_CAPTURER_MANAGER_ADDED ? "+" : "-") +
                              std::string(ZetStringCStr(ZetVideoCapturerGetName(capturer))));
    }
    // Reading also empties the log under the same lock, so each check sees only what came since
    // the last one. Once "+A" has been taken, unplugging that camera gives "-A" alone.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(events, {});
    }
};

// Two scripted cameras besides the pattern camera; a handle started per test.
class VideoCapturerManager : public ZetCameraTest {
  protected:
    // The order of adding fixes the order the tests expect: the pattern camera at index 0, A at 1
    // and B at 2.
    void SetUp() override {
        ZetCameraTest::SetUp();
        ZetVideoCapturerCapability mode = ZetTestMode("I420", 4, 2, 0);
        ASSERT_TRUE(ZetFakeCameraAdd("A", "id-a", "first", &mode, 1));
        ASSERT_TRUE(ZetFakeCameraAdd("B", "id-b", "second", &mode, 1));
        ZetVideoCapturerManagerConstruct(&first_);
        ZetVideoCapturerManagerConstruct(&second_);
    }
    // Both handles are stopped here whatever the test did, so a stop must also do for a handle
    // that was never started or has already been stopped. The base fixture goes last, after the
    // handles that use its cameras.
    void TearDown() override {
        ZetVideoCapturerManagerStop(&second_);
        ZetVideoCapturerManagerStop(&first_);
        ZetVideoCapturerManagerDestruct(&second_);
        ZetVideoCapturerManagerDestruct(&first_);
        ZetCameraTest::TearDown();
    }
    // Raises the notice and waits for the detector's two refreshes after it.
    void NotifyAndWait() {
        // Read before the notice is raised. Read afterwards, it could already include a refresh
        // that the notice caused, and the wait would ask for one too many. From 5, the wait ends
        // at 7.
        uint64_t before = ZetVideoCapturerManagerGetDetectorRefreshCount();
        ZetFakeCameraNotify();
        ASSERT_TRUE(ZetTestWaitUntil([&] { return ZetVideoCapturerManagerGetDetectorRefreshCount() >= before + 2; }));
    }

    ZetVideoCapturerManager first_, second_;
    EventLog firstEvents_, secondEvents_;
};

TEST_F(VideoCapturerManager, SecondHandleGetsEveryCameraAsAddedAndTheFirstNothing) {
    ASSERT_TRUE(ZetVideoCapturerManagerStart(&first_, EventLog::Take, &firstEvents_));
    EXPECT_EQ(firstEvents_.take(), (std::vector<std::string>{"+Test Pattern", "+A", "+B"}));
    ASSERT_TRUE(ZetVideoCapturerManagerStart(&second_, EventLog::Take, &secondEvents_));
    EXPECT_EQ(secondEvents_.take(), (std::vector<std::string>{"+Test Pattern", "+A", "+B"}));
    EXPECT_TRUE(firstEvents_.take().empty());
    EXPECT_EQ(ZetVideoCapturerManagerGetNumDevices(&second_), 3u);
    // Both handles return the same pointer, so they share one camera object and do not open it
    // twice.
    EXPECT_EQ(ZetVideoCapturerManagerGetDeviceAt(&second_, 2), ZetVideoCapturerManagerGetDeviceAt(&first_, 2));
}

// Removals come in the reverse of the order of adding. The other handle keeps its three cameras
// and hears nothing.
TEST_F(VideoCapturerManager, StoppingAHandleReportsRemovalsLastFirstToItAlone) {
    ASSERT_TRUE(ZetVideoCapturerManagerStart(&first_, EventLog::Take, &firstEvents_));
    ASSERT_TRUE(ZetVideoCapturerManagerStart(&second_, EventLog::Take, &secondEvents_));
    firstEvents_.take();
    secondEvents_.take();
    ZetVideoCapturerManagerStop(&second_);
    EXPECT_EQ(secondEvents_.take(), (std::vector<std::string>{"-B", "-A", "-Test Pattern"}));
    EXPECT_TRUE(firstEvents_.take().empty());
    EXPECT_EQ(ZetVideoCapturerManagerGetNumDevices(&second_), 0u);
    EXPECT_EQ(ZetVideoCapturerManagerGetDeviceAt(&second_, 0), nullptr);
    EXPECT_EQ(ZetVideoCapturerManagerGetNumDevices(&first_), 3u);
}

TEST_F(VideoCapturerManager, UnpluggedCameraIsRemovedOnceFromBothHandles) {
    ASSERT_TRUE(ZetVideoCapturerManagerStart(&first_, EventLog::Take, &firstEvents_));
    ASSERT_TRUE(ZetVideoCapturerManagerStart(&second_, EventLog::Take, &secondEvents_));
    firstEvents_.take();
    secondEvents_.take();
    ASSERT_TRUE(ZetFakeCameraRemove("id-a"));
    // Both refreshes find the camera missing, yet each handle must get a single removal.
    NotifyAndWait();
    EXPECT_EQ(firstEvents_.take(), std::vector<std::string>{"-A"});
    EXPECT_EQ(secondEvents_.take(), std::vector<std::string>{"-A"});
    // Logged once for the camera, not once for each handle.
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Video Capturer Device removed: A (id-a)"), 1u);
    EXPECT_EQ(ZetVideoCapturerManagerGetNumDevices(&first_), 2u);
}

// The id alone does not make it the same camera: a new name under "id-b" counts as another device,
// and the old one is removed before the new one is added.
TEST_F(VideoCapturerManager, CameraRenamedUnderItsIdIsRemovedAndAdded) {
    ASSERT_TRUE(ZetVideoCapturerManagerStart(&first_, EventLog::Take, &firstEvents_));
    firstEvents_.take();
    ZetVideoCapturerCapability mode = ZetTestMode("I420", 4, 2, 0);
    ASSERT_TRUE(ZetFakeCameraRemove("id-b"));
    ASSERT_TRUE(ZetFakeCameraAdd("B2", "id-b", "second", &mode, 1));
    NotifyAndWait();
    EXPECT_EQ(firstEvents_.take(), (std::vector<std::string>{"-B", "+B2"}));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Video Capturer Device added: B2 (id-b)"), 1u);
}

TEST_F(VideoCapturerManager, IndexEqualToTheCountGivesNull) {
    // A handle that has not been started sees no cameras, though three exist.
    EXPECT_EQ(ZetVideoCapturerManagerGetNumDevices(&first_), 0u);
    EXPECT_EQ(ZetVideoCapturerManagerGetDeviceAt(&first_, 0), nullptr);
    // A handle may be started without a callback and still lists its cameras.
    ASSERT_TRUE(ZetVideoCapturerManagerStart(&first_, nullptr, nullptr));
    ZetSizeT count = ZetVideoCapturerManagerGetNumDevices(&first_);
    ASSERT_EQ(count, 3u);
    EXPECT_NE(ZetVideoCapturerManagerGetDeviceAt(&first_, count - 1), nullptr);
    // With three cameras the valid indexes are 0 to 2, so 3 must give null and not read past the
    // list.
    EXPECT_EQ(ZetVideoCapturerManagerGetDeviceAt(&first_, count), nullptr);
}

// A camera that cannot be constructed is not added, with a warning; every refresh tries again.
TEST_F(VideoCapturerManager, CameraThatCannotBeOpenedIsSkipped) {
    setenv("NORVU_FAKE_CAMERA_FILES", "/nonexistent/missing.y4m", 1);
    // The reset takes its cameras from the variable, which can therefore be cleared straight
    // afterwards. A and B from SetUp are gone too, so only the pattern camera is left to be added.
    ZetFakeCameraReset();
    unsetenv("NORVU_FAKE_CAMERA_FILES");
    ASSERT_TRUE(ZetVideoCapturerManagerStart(&first_, EventLog::Take, &firstEvents_));
    EXPECT_EQ(firstEvents_.take(), std::vector<std::string>{"+Test Pattern"});
    // The start's refresh warns; the detector's first refresh may warn again before the check.
    EXPECT_GE(log_.count(ZET_LOG_LEVEL_WARNING,
                         "Unable to add Video Capturer Device: missing.y4m (/nonexistent/missing.y4m)"),
              1u);
    EXPECT_EQ(ZetVideoCapturerManagerGetNumDevices(&first_), 1u);
}

// Handles start and stop while the detector refreshes and a camera delivers:
// run under ThreadSanitizer.
TEST_F(VideoCapturerManager, ThreadsStartStopRaceTheDetectorAndDelivery) {
    ZetVideoCapturerManagerSetPauseFunction(nullptr); // the detector's own waits, cut short by a stop
    ZetFakeCameraSetPaced(ZET_TRUE);
    std::atomic<bool> done{false};
    // Raises notices without pause, so refreshes can fall anywhere within the starts and stops
    // below.
    std::thread notifier([&] {
        while (!done.load()) {
            ZetFakeCameraNotify();
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(ZetVideoCapturerManagerStart(&first_, EventLog::Take, &firstEvents_));
        ZetVideoCapturer *camera = ZetVideoCapturerManagerGetDeviceAt(&first_, 0);
        ASSERT_NE(camera, nullptr);
        // The sink lives for one round only. Stopping the last handle must end delivery before the
        // round closes, or a frame would reach a destroyed sink.
        ZetTestFrameSink sink;
        ASSERT_TRUE(ZetVideoCapturerStart(camera, 320, 240, nullptr, 0, ZetTestFrameSink::Take, &sink));
        ASSERT_TRUE(ZetVideoCapturerManagerStart(&second_, EventLog::Take, &secondEvents_));
        // The first handle still holds the camera, so this stop must not end its delivery.
        ZetVideoCapturerManagerStop(&second_);
        ZetVideoCapturerManagerStop(&first_); // destructs the running camera
    }
    done.store(true);
    notifier.join();
}

} // namespace
