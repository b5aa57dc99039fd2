/*
 * Checks the video capturer through its C interface: the order of modes, the configured mode,
 * starting, frame delivery, stopping and suspension notices. A capturer is built from a list of
 * modes given by the test, or by the name and id of the pattern camera. Frames are handed in with
 * ZetVideoCapturerProcessFrame or come from that camera's own thread, and a ZetTestFrameSink and
 * the captured log show what arrived. The sink is passed as user data, so the capturer is
 * destructed before the sink leaves its scope.
 */
#include <gtest/gtest.h>

#include "ZetCameraTestSupport.h"
#include "devices/ZetVideoCapturerFormats.h"
#include "support/ZetTestWait.h"

namespace {

// Copies the capabilities out, so the engine's vector can be destructed before the return. The
// check is an EXPECT because an ASSERT does not compile in a function that returns a value.
std::vector<ZetVideoCapturerCapability> Listed(ZetVideoCapturer *capturer) {
    ZetVector_ZetVideoCapturerCapability v;
    ZetVector_ZetVideoCapturerCapabilityConstructDefault(&v, ZetAllocatorGetDefault());
    EXPECT_TRUE(ZetVideoCapturerGetCapabilities(capturer, &v));
    std::vector<ZetVideoCapturerCapability> out(v.begin, v.end);
    ZetVector_ZetVideoCapturerCapabilityDestruct(&v);
    return out;
}

bool Same(const ZetVideoCapturerCapability &a, const ZetVideoCapturerCapability &b) {
    return ZetVideoCapturerCapabilityEqual(&a, &b) != ZET_FALSE;
}

using VideoCapturer = ZetCameraTest;

// The modes come sorted by height, width, then the slower first; the smallest is configured,
// and the capability text lists them in that order.
TEST_F(VideoCapturer, ListsModesSmallestFirstAndConfiguresTheFirst) {
    // The modes are given largest first, so only a sort gives the expected list: 320x240, then
    // 640x480 at 66666666 ns, then 640x480 at 33333333 ns.
    ZetVideoCapturer *c = Construct("Cam", "cam-1",
                                    {ZetTestMode("I420", 640, 480, 33333333), ZetTestMode("I420", 640, 480, 66666666),
                                     ZetTestMode("I420", 320, 240, 33333333)});
    ASSERT_NE(c, nullptr);
    std::vector<ZetVideoCapturerCapability> modes = Listed(c);
    ASSERT_EQ(modes.size(), 3u);
    EXPECT_TRUE(Same(modes[0], ZetTestMode("I420", 320, 240, 33333333)));
    EXPECT_TRUE(Same(modes[1], ZetTestMode("I420", 640, 480, 66666666)));
    EXPECT_TRUE(Same(modes[2], ZetTestMode("I420", 640, 480, 33333333)));
    ZetVideoCapturerCapability configured = ZetVideoCapturerGetConfiguration(c);
    EXPECT_TRUE(Same(configured, modes[0]));
    // The rates are 1,000,000,000 divided by the interval: 66666666 gives 15.00 and 33333333 gives
    // 30.00.
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Video Capturer Cam (cam-1) Capbilities: 320x240@30.00/I420, "
                                             "640x480@15.00/I420, 640x480@30.00/I420"),
              1u);
    ZetVideoCapturerDestruct(c);
}

TEST_F(VideoCapturer, TwoIdenticalModesAppearOnce) {
    // Interval 0 and interval 33333333 end as the same mode, so three modes become two. The equal
    // pair is parted by the 320x240 mode, so comparing neighbours in the given order would miss
    // it.
    ZetVideoCapturer *c = Construct(
        "Cam", "cam-2",
        {ZetTestMode("YUY2", 640, 480, 0), ZetTestMode("YUY2", 320, 240, 0), ZetTestMode("YUY2", 640, 480, 33333333)});
    ASSERT_NE(c, nullptr);
    std::vector<ZetVideoCapturerCapability> modes = Listed(c);
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_TRUE(Same(modes[1], ZetTestMode("YUY2", 640, 480, 33333333)));
    ZetVideoCapturerDestruct(c);
}

// The same size and rate in two formats order by the format's code ("I420" < "YUY2").
TEST_F(VideoCapturer, EqualModesOrderByFormat) {
    ZetVideoCapturerCapability i420 = ZetTestMode("I420", 320, 240, 0), yuy2 = ZetTestMode("YUY2", 320, 240, 0);
    EXPECT_TRUE(ZetVideoCapturerCapabilityLess(&i420, &yuy2));
    EXPECT_FALSE(ZetVideoCapturerCapabilityLess(&yuy2, &i420));
    // The order must be strict: a mode is not less than itself, as sorting requires.
    EXPECT_FALSE(ZetVideoCapturerCapabilityLess(&i420, &i420));
}

TEST_F(VideoCapturer, WithoutModesIsNullOneByOneAndCannotStart) {
    // An empty list still gives a capturer; its configuration is then a placeholder with the
    // format NULL, a size of 1x1 and an infinite interval.
    ZetVideoCapturer *c = Construct("Empty", "cam-3", {});
    ASSERT_NE(c, nullptr);
    ZetVideoCapturerCapability configured = ZetVideoCapturerGetConfiguration(c);
    EXPECT_TRUE(Same(configured, ZetTestMode("NULL", 1, 1, ZET_TIME_INFINITE)));
    for (const std::string &line : log_.lines())
        EXPECT_EQ(line.find("Capbilities"), std::string::npos) << line;
    // Emptied so that the check after the failed start sees only what the start itself logs, which
    // is nothing.
    log_.clear();
    ZetTestFrameSink sink;
    EXPECT_FALSE(ZetVideoCapturerStart(c, 320, 240, nullptr, 0, ZetTestFrameSink::Take, &sink));
    EXPECT_TRUE(log_.lines().empty());
    ZetVideoCapturerDestruct(c);
}

TEST_F(VideoCapturer, IntervalZeroStartsAtThirtyFramesPerSecond) {
    ZetVideoCapturer *c = Construct("Cam", "cam-4", {ZetTestMode("I420", 320, 240, 0)});
    ASSERT_NE(c, nullptr);
    ZetTestFrameSink sink;
    ASSERT_TRUE(ZetVideoCapturerStart(c, 320, 240, nullptr, 0, ZetTestFrameSink::Take, &sink));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Video capturer Cam (cam-4) started with configuration: {format=I420, "
                                             "fps=30, interval=33333333, width=320, height=240}"),
              1u);
    // The configuration now reads the interval in use, not the 0 the mode was given with.
    EXPECT_EQ(ZetVideoCapturerGetConfiguration(c).frameInterval, 33333333);
    ZetVideoCapturerDestruct(c);
}

// A second start changes nothing; after a stop no frame reaches the callback,
// although the back-end still hands frames in; a second stop logs nothing.
TEST_F(VideoCapturer, SecondStartKeepsTheFirstAndStopEndsDelivery) {
    // Two modes are listed so that the second start asks for one that exists; otherwise its having
    // no effect could come from a mode not found.
    ZetVideoCapturer *c = Construct("Cam", "cam-5", {ZetTestMode("I420", 4, 2, 0), ZetTestMode("I420", 8, 4, 0)});
    ASSERT_NE(c, nullptr);
    ZetTestFrameSink first, second;
    ZetMediaFormat i420 = ZetTestFormat("I420");
    ASSERT_TRUE(ZetVideoCapturerStart(c, 4, 2, &i420, 0, ZetTestFrameSink::Take, &first));
    // Returns true although the request is ignored; the width of 4 below shows that the first mode
    // still stands.
    EXPECT_TRUE(ZetVideoCapturerStart(c, 8, 4, &i420, 0, ZetTestFrameSink::Take, &second));
    EXPECT_EQ(ZetVideoCapturerGetConfiguration(c).width, 4u);
    // An I420 frame of 4x2 takes 12 bytes: 8 of luma and two chroma planes of 2x1.
    const uint8_t frame[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ZetVideoCapturerProcessFrame(c, frame, sizeof frame, 1, 2);
    EXPECT_EQ(first.count(), 1u);
    EXPECT_EQ(second.count(), 0u);
    EXPECT_EQ(first.sizes[0], std::make_pair(4, 2));

    ZetVideoCapturerStop(c);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Video capturer Cam (cam-5) stopped"), 1u);
    ZetVideoCapturerProcessFrame(c, frame, sizeof frame, 3, 4);
    EXPECT_EQ(first.count(), 1u);
    log_.clear();
    ZetVideoCapturerStop(c);
    EXPECT_TRUE(log_.lines().empty());
    ZetVideoCapturerDestruct(c);
}

// A buffer shorter than the mode needs is not handed on.
TEST_F(VideoCapturer, ShortBufferIsDroppedWithAWarning) {
    ZetVideoCapturer *c = Construct("Cam", "cam-6", {ZetTestMode("YUY2", 4, 2, 0)});
    ASSERT_NE(c, nullptr);
    ZetTestFrameSink sink;
    ASSERT_TRUE(ZetVideoCapturerStart(c, 4, 2, nullptr, 0, ZetTestFrameSink::Take, &sink));
    uint8_t frame[16] = {};
    // YUY2 takes 2 bytes a pixel, so 4x2 needs 16. The array holds 16 bytes, but the check goes by
    // the length passed, 15.
    ZetVideoCapturerProcessFrame(c, frame, 15, 1, 2);
    EXPECT_EQ(sink.count(), 0u);
    EXPECT_EQ(
        log_.count(ZET_LOG_LEVEL_WARNING, "Video Capturer Cam (cam-6) dropped a YUY2 frame of 15 bytes: 16 needed"),
        1u);
    ZetVideoCapturerProcessFrame(c, frame, 16, 1, 2);
    EXPECT_EQ(sink.count(), 1u);
    ZetVideoCapturerDestruct(c);
}

TEST_F(VideoCapturer, NoSettingsDialogAndNoVirtualDevice) {
    ZetVideoCapturer *c = Construct("Cam", "cam-7", {ZetTestMode("I420", 4, 2, 0)});
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(ZetVideoCapturerHasPropertyPage(c));
    ZetTestFrameSink sink;
    ASSERT_TRUE(ZetVideoCapturerStart(c, 4, 2, nullptr, 0, ZetTestFrameSink::Take, &sink));
    EXPECT_FALSE(ZetVideoCapturerHasPropertyPage(c));
    EXPECT_FALSE(ZetVideoCapturerShowPropertyPage(c));
    EXPECT_FALSE(ZetVideoCapturerIsVirtualDevice(c));
    ZetVideoCapturerDestruct(c);
}

TEST_F(VideoCapturer, SuspensionNoticesLogAndCallTheRegisteredCallbacks) {
    ZetVideoCapturer *c = Construct("Cam", "cam-8", {ZetTestMode("I420", 4, 2, 0)});
    ASSERT_NE(c, nullptr);
    int suspended = 0, unsuspended = 0;
    // A lambda without captures converts to the plain function pointer the interface takes; its
    // counter comes as user data, so one function serves both registrations.
    auto count = [](ZetVideoCapturer *, void *userData) { ++*static_cast<int *>(userData); };
    EXPECT_TRUE(ZetVideoCapturerRegisterSuspendedCallback(c, count, &suspended));
    EXPECT_TRUE(ZetVideoCapturerRegisterUnsuspendedCallback(c, count, &unsuspended));
    EXPECT_TRUE(ZetVideoCapturerNotifySuspended(c));
    EXPECT_TRUE(ZetVideoCapturerNotifyUnsuspended(c));
    // A repeated notice is not merged with the one before: it runs the callback and logs again.
    // The counters are read without waiting, so the callbacks must have run by the time the call
    // returns.
    EXPECT_TRUE(ZetVideoCapturerNotifyUnsuspended(c));
    EXPECT_EQ(suspended, 1);
    EXPECT_EQ(unsuspended, 2);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Video Capturer Cam (cam-8) has been suspended"), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Video Capturer Cam (cam-8) has been unsuspended"), 2u);
    ZetVideoCapturerDestruct(c);
}

// The pattern camera lists its twelve modes and delivers frames of the configured mode.
TEST_F(VideoCapturer, TestPatternCameraDelivers) {
    ZetVideoCapturer *c = ConstructExisting(ZET_FAKE_CAMERA_PATTERN_NAME, ZET_FAKE_CAMERA_PATTERN_ID);
    ASSERT_NE(c, nullptr);
    std::vector<ZetVideoCapturerCapability> modes = Listed(c);
    ASSERT_EQ(modes.size(), 12u);
    // The ends of the sorted list: the smallest size at the slower rate in I420, and the largest
    // at the faster rate in YUY2, as the format breaks ties.
    EXPECT_TRUE(Same(modes[0], ZetTestMode("I420", 320, 240, 66666666)));
    EXPECT_TRUE(Same(modes[11], ZetTestMode("YUY2", 1280, 720, 33333333)));
    ZetTestFrameSink sink;
    ZetMediaFormat yuy2 = ZetTestFormat("YUY2");
    ASSERT_TRUE(ZetVideoCapturerStart(c, 640, 480, &yuy2, 0, ZetTestFrameSink::Take, &sink));
    ASSERT_TRUE(ZetTestWaitUntil([&] { return sink.count() >= 3; }));
    ZetVideoCapturerStop(c);
    // The sink's vectors are read directly below, so its mutex must be held.
    std::lock_guard<std::mutex> lock(sink.mutex);
    EXPECT_EQ(sink.sizes[0], std::make_pair(640, 480));
    EXPECT_NE(sink.md5s[0], sink.md5s[1]); // the stripes move
    ZetVideoCapturerDestruct(c);
}

// Starts, stops and a destruct while the delivery thread hands frames in, and
// notices raised from another thread: run under ThreadSanitizer.
TEST_F(VideoCapturer, ThreadsStartStopAndDestructRaceDelivery) {
    ZetMediaFormat i420 = ZetTestFormat("I420");
    for (int round = 0; round < 10; ++round) {
        ZetVideoCapturer *c = ConstructExisting(ZET_FAKE_CAMERA_PATTERN_NAME, ZET_FAKE_CAMERA_PATTERN_ID);
        ASSERT_NE(c, nullptr);
        // A plain int will do: only the notifier thread raises it, and it is read after the join.
        int notices = 0;
        ZetVideoCapturerRegisterSuspendedCallback(
            c, [](ZetVideoCapturer *, void *userData) { ++*static_cast<int *>(userData); }, &notices);
        std::thread notifier([c] {
            for (int i = 0; i < 20; ++i)
                ZetVideoCapturerNotifySuspended(c);
        });
        ZetTestFrameSink sink;
        // No frame is awaited between start and stop, so a stop may meet a delivery at any point
        // or come before the first frame.
        for (int start = 0; start < 3; ++start) {
            ASSERT_TRUE(ZetVideoCapturerStart(c, 320, 240, &i420, 0, ZetTestFrameSink::Take, &sink));
            // Stores the same pointer again; what matters is writing it while the delivery thread
            // may read it.
            ZetVideoCapturerSetUserData(c, &sink);
            ZetVideoCapturerStop(c);
        }
        // Left running, so the destruct below has to end the delivery itself. The sink belongs to
        // the same round and still exists at that time.
        ASSERT_TRUE(ZetVideoCapturerStart(c, 320, 240, &i420, 0, ZetTestFrameSink::Take, &sink));
        notifier.join();
        ZetVideoCapturerDestruct(c); // while the camera delivers
        EXPECT_EQ(notices, 20);
    }
}

// Formats a mode offers: its own, plus what a decoder makes of DV and MJPG.
TEST(VideoCapturerFormats, OfferedFormats) {
    struct Case {
        const char *format;
        // Compared in order: the format itself first, then the decoded one. A code has four
        // characters, so dv is filled up with two spaces.
        std::vector<std::string> offered;
    } cases[] = {
        {"dvsd", {"dvsd", "YUY2"}}, {"dvhd", {"dvhd", "YUY2"}}, {"dvsl", {"dvsl", "YUY2"}}, {"dv25", {"dv25", "YUY2"}},
        {"dv50", {"dv50", "YUY2"}}, {"dvh1", {"dvh1", "YUY2"}}, {"dv  ", {"dv  ", "YUY2"}}, {"MJPG", {"MJPG", "ARGB"}},
        {"I420", {"I420"}},         {"YUY2", {"YUY2"}},
    };
    for (const Case &c : cases) {
        ZetMediaFormat format = ZetTestFormat(c.format), out[2];
        ZetSizeT n = ZetVideoCapturerGetOfferedFormats(&format, out);
        std::vector<std::string> got;
        for (ZetSizeT i = 0; i < n; ++i) {
            char text[5];
            got.push_back(ZetMediaFormatGetString(&out[i], text));
        }
        EXPECT_EQ(got, c.offered) << c.format;
    }
}

} // namespace
