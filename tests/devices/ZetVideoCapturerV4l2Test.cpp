/*
 * Runs the V4L2 back-end without a device by putting scripted functions in place of its system
 * calls. One script, gScript, answers the enumeration queries of a construction; the other,
 * gStream, serves the buffers and frames of a running capture. The fixtures install the matching
 * table in SetUp and remove it in TearDown. Both scripts and the installed table are global state,
 * so these tests cannot run side by side in one process.
 */
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "ZetCameraTestSupport.h"
#include "devices/ZetVideoCapturerBackend.h"
#include "devices/ZetVideoCapturerV4l2.h"
#include "support/ZetTestWait.h"

namespace {

// One scripted V4L2 camera: one pixel format at one size, with one interval answer.
struct ScriptedCamera {
    uint32_t pixelFormat = V4L2_PIX_FMT_MJPEG;
    uint32_t width = 1280, height = 720;
    uint32_t intervalType = V4L2_FRMIVAL_TYPE_STEPWISE;
    // Seconds as fractions: 333333/10000000 is 33333300 ns and 2000000/10000000 is 200 ms. For
    // discrete intervals fast is the first entry and slow the second.
    v4l2_fract fast{333333, 10000000}, slow{2000000, 10000000};
};

// Global because the functions in ZetV4l2Io get no user data; tests change it and SetUp resets it.
ScriptedCamera gScript;

// Answers the queries of a camera's construction. A break leads to EINVAL, which is how V4L2 ends
// an enumeration, so a list stops after the entries scripted here.
int ScriptedIoctl(int, unsigned long request, void *argument) {
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto *cap = static_cast<v4l2_capability *>(argument);
        *cap = {};
        cap->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto *f = static_cast<v4l2_fmtdesc *>(argument);
        if (f->index > 0 || f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            break;
        f->pixelformat = gScript.pixelFormat;
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto *s = static_cast<v4l2_frmsizeenum *>(argument);
        if (s->index > 0 || s->pixel_format != gScript.pixelFormat)
            break;
        s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        s->discrete = {gScript.width, gScript.height};
        return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto *i = static_cast<v4l2_frmivalenum *>(argument);
        if (i->width != gScript.width || i->height != gScript.height)
            break;
        if (gScript.intervalType == V4L2_FRMIVAL_TYPE_DISCRETE) {
            if (i->index > 1)
                break;
            i->type = V4L2_FRMIVAL_TYPE_DISCRETE;
            i->discrete = i->index == 0 ? gScript.fast : gScript.slow;
            return 0;
        }
        // A range is a single answer at index 0; stepwise and continuous ranges are both given
        // through the stepwise fields.
        if (i->index > 0)
            break;
        i->type = gScript.intervalType;
        i->stepwise = {gScript.fast, gScript.slow, {1, 10000000}};
        return 0;
    }
    default:
        break;
    }
    errno = EINVAL;
    return -1;
}

int ScriptedOpen(const char *, int) { return 1000; }
int ScriptedClose(int) { return 0; }

// Memory mapping is left null, so this table serves construction but not a start.
constexpr ZetV4l2Io kScriptedIo = {ScriptedOpen, ScriptedClose, ScriptedIoctl, nullptr, nullptr};

// The V4L2 back-end's construction on a bare capturer record: the capabilities in the order appended.
class V4l2Capabilities : public ZetCameraTest {
  protected:
    // Puts the script back to its defaults, since an earlier test may have changed it, and
    // installs the table before a construct can open the camera.
    void SetUp() override {
        ZetCameraTest::SetUp();
        gScript = {};
        ZetVideoCapturerV4l2SetIo(&kScriptedIo);
        ZetAllocator *a = ZetAllocatorGetDefault();
        ZetStringConstructCStr(&record_.name, "Scripted", a);
        ZetStringConstructCStr(&record_.id, "/dev/video-scripted", a);
        ZetVector_ZetVideoCapturerCapabilityConstructDefault(&record_.capabilities, a);
    }
    void TearDown() override {
        ZetVector_ZetVideoCapturerCapabilityDestruct(&record_.capabilities);
        ZetStringDestruct(&record_.id);
        ZetStringDestruct(&record_.name);
        ZetVideoCapturerV4l2SetIo(nullptr);
        ZetCameraTest::TearDown();
    }
    // "FORMAT@interval" per capability.
    std::vector<std::string> Construct() {
        // Called on the back-end directly, so the capturer's own sorting is not in play. The call
        // appends to the record, so a test that constructs repeatedly has to clear the
        // capabilities in between.
        EXPECT_TRUE(ZetVideoCapturerV4l2Backend()->construct(&record_, nullptr));
        std::vector<std::string> out;
        for (const ZetVideoCapturerCapability *c = record_.capabilities.begin; c != record_.capabilities.end; ++c) {
            char text[5];
            EXPECT_EQ(c->width, gScript.width);
            EXPECT_EQ(c->height, gScript.height);
            out.push_back(std::string(ZetMediaFormatGetString(&c->format, text)) + "@" +
                          std::to_string(c->frameInterval));
        }
        return out;
    }
    ZetVideoCapturer record_{};
};

// 333333..2000000 in 100-ns units: the slow end equals the standard 200 ms and the
// standard 33333333 lies only 33 ns above the fast end, so neither is added again.
TEST_F(V4l2Capabilities, StepwiseMjpgRangeListsStandardRatesInBothFormats) {
    // The list runs from slow to fast: 200 ms, then 10, 15, 20 and 25 frames per second, and last
    // the fast end, 333333 units of 100 ns or 33333300 ns. An MJPG camera offers ARGB as well, so
    // both stand at each interval.
    std::vector<std::string> expected;
    for (const char *interval : {"200000000", "100000000", "66666666", "50000000", "40000000", "33333300"})
        for (const char *format : {"MJPG", "ARGB"})
            expected.push_back(std::string(format) + "@" + interval);
    EXPECT_EQ(Construct(), expected);
}

TEST_F(V4l2Capabilities, IntervalRanges) {
    struct Case {
        uint32_t type;
        // Fractions of a second: 1/30 becomes 33333333 ns, the remainder cut off. A denominator of
        // 0 marks the open end and becomes 9223372036854775807, the largest signed 64-bit value.
        v4l2_fract fast, slow;
        std::vector<std::string> expected;
    } cases[] = {
        // Equal ends: one capability per format.
        {V4L2_FRMIVAL_TYPE_CONTINUOUS, {1, 30}, {1, 30}, {"MJPG@33333333", "ARGB@33333333"}},
        // An open slow end is the largest interval.
        {V4L2_FRMIVAL_TYPE_CONTINUOUS,
         {1, 30},
         {1, 0},
         {"MJPG@9223372036854775807", "ARGB@9223372036854775807", "MJPG@200000000", "ARGB@200000000", "MJPG@100000000",
          "ARGB@100000000", "MJPG@66666666", "ARGB@66666666", "MJPG@50000000", "ARGB@50000000", "MJPG@40000000",
          "ARGB@40000000", "MJPG@33333333", "ARGB@33333333"}},
        // Discrete intervals are listed each as they stand.
        {V4L2_FRMIVAL_TYPE_DISCRETE,
         {1, 30},
         {1, 15},
         {"MJPG@33333333", "ARGB@33333333", "MJPG@66666666", "ARGB@66666666"}},
    };
    for (const Case &c : cases) {
        gScript.intervalType = c.type;
        gScript.fast = c.fast;
        gScript.slow = c.slow;
        ZetVector_ZetVideoCapturerCapabilityClear(&record_.capabilities);
        EXPECT_EQ(Construct(), c.expected) << c.fast.numerator << "/" << c.fast.denominator;
    }
}

// A range given backwards is taken at its slow end, with a warning.
TEST_F(V4l2Capabilities, BackwardsRangeUsesItsSlowEnd) {
    // Here the fast end, 66666666 ns, is longer than the slow end, 33333333 ns; the range shrinks
    // to the latter and gives one capability per format.
    gScript.fast = {1, 15};
    gScript.slow = {1, 30};
    EXPECT_EQ(Construct(), (std::vector<std::string>{"MJPG@33333333", "ARGB@33333333"}));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING,
                         "Video Capturer Scripted (/dev/video-scripted) has a capability with an "
                         "invalid frame interval range [66666666 - 33333333].  Using [33333333 "
                         "- 33333333] instead."),
              1u);
}

TEST_F(V4l2Capabilities, PixelFormatsBecomeEngineFormats) {
    struct Case {
        // Some engine codes differ from the driver's: V4L2 writes YUV420 as YU12 and BGR24 as
        // BGR3, where the engine has I420 and 24BG.
        uint32_t pixelFormat;
        const char *format;
    } cases[] = {
        {V4L2_PIX_FMT_SGRBG8, "BYR1"}, {V4L2_PIX_FMT_SGRBG16, "BYR2"}, {V4L2_PIX_FMT_YUYV, "YUY2"},
        {V4L2_PIX_FMT_UYVY, "UYVY"},   {V4L2_PIX_FMT_NV12, "NV12"},    {V4L2_PIX_FMT_YUV420, "I420"},
        {V4L2_PIX_FMT_BGR24, "24BG"},  {V4L2_PIX_FMT_SBGGR8, "BA81"},
    };
    gScript.fast = gScript.slow = {1, 30};
    for (const Case &c : cases) {
        gScript.pixelFormat = c.pixelFormat;
        ZetVector_ZetVideoCapturerCapabilityClear(&record_.capabilities);
        EXPECT_EQ(Construct(), std::vector<std::string>{std::string(c.format) + "@33333333"}) << c.format;
    }
}

} // namespace

namespace {

// A scripted camera that captures: its descriptor is an eventfd the test makes
// readable when it queues a frame, and its buffers are the test's memory.
struct ScriptedStream {
    // Guards the script between the test, which queues frames, and the back-end's thread, which
    // takes them in StreamIoctl.
    std::mutex mutex;
    int fd = -1;
    uint32_t answeredFormat = 0; // 0: the driver takes what is asked
    // Each buffer is larger than the 16 bytes of a 4x2 YUY2 frame, so a length cut to the buffer
    // can be told from one cut to the frame.
    std::vector<std::vector<uint8_t>> buffers{std::vector<uint8_t>(64), std::vector<uint8_t>(64)};
    std::vector<std::pair<std::vector<uint8_t>, uint32_t>> pending; // bytes and the bytesused to report
    int queued = 0;
};

// Set while a V4l2Capture test runs; the functions below dereference it, so a capture must have
// ended before TearDown clears it.
ScriptedStream *gStream = nullptr;

// Keeps the descriptor so that Queue can write to it. EFD_NONBLOCK lets the drain in VIDIOC_DQBUF
// return at once when the count is already zero.
int StreamOpen(const char *, int) { return gStream->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
int StreamClose(int fd) { return close(fd); }
void *StreamMmap(void *, size_t length, int, int, int, off_t offset) {
    // The offset is the buffer's index, as VIDIOC_QUERYBUF gave it, not a byte position; at()
    // throws for an index out of range.
    std::vector<uint8_t> &b = gStream->buffers.at((size_t)offset);
    return length <= b.size() ? b.data() : MAP_FAILED;
}
int StreamMunmap(void *, size_t) { return 0; }

int StreamIoctl(int fd, unsigned long request, void *argument) {
    std::lock_guard<std::mutex> lock(gStream->mutex);
    switch (request) {
    case VIDIOC_S_FMT: {
        auto *f = static_cast<v4l2_format *>(argument);
        // A V4L2 driver may change the request and still succeed, so the caller has to compare the
        // format it gets back.
        if (gStream->answeredFormat != 0)
            f->fmt.pix.pixelformat = gStream->answeredFormat;
        return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM:
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF:
        return 0;
    case VIDIOC_REQBUFS:
        static_cast<v4l2_requestbuffers *>(argument)->count = 2;
        return 0;
    case VIDIOC_QUERYBUF: {
        auto *b = static_cast<v4l2_buffer *>(argument);
        b->length = (uint32_t)gStream->buffers[b->index].size();
        b->m.offset = b->index;
        return 0;
    }
    case VIDIOC_QBUF:
        ++gStream->queued;
        return 0;
    case VIDIOC_DQBUF: {
        auto *b = static_cast<v4l2_buffer *>(argument);
        // An eventfd stays readable until its count is read. Draining it only once no frame is
        // left lets one wake-up serve several frames, and keeps a waiting thread from spinning on
        // an empty queue.
        if (gStream->pending.empty()) {
            uint64_t count;
            ssize_t drained = read(fd, &count, sizeof count); // not readable until the next frame
            (void)drained;
            errno = EAGAIN;
            return -1;
        }
        auto [bytes, used] = gStream->pending.front();
        gStream->pending.erase(gStream->pending.begin());
        // Frames all go through buffer 0, so the bytes queued must fit in it; the copy itself has
        // no bound.
        b->index = 0;
        std::copy(bytes.begin(), bytes.end(), gStream->buffers[0].begin());
        b->bytesused = used;
        b->flags = 0;
        --gStream->queued;
        return 0;
    }
    default:
        errno = EINVAL;
        return -1;
    }
}

constexpr ZetV4l2Io kStreamIo = {StreamOpen, StreamClose, StreamIoctl, StreamMmap, StreamMunmap};

// The V4L2 back-end's start, delivery and stop on a capturer record that a synthetic camera built.
class V4l2Capture : public ZetCameraTest {
  protected:
    void SetUp() override {
        ZetCameraTest::SetUp();
        gStream = &stream_;
        ZetVideoCapturerV4l2SetIo(&kStreamIo);
    }
    void TearDown() override {
        ZetVideoCapturerV4l2SetIo(nullptr);
        gStream = nullptr;
        ZetCameraTest::TearDown();
    }
    // Sets the configuration and the callback, then calls the back-end's start directly. Each lock
    // is released at the end of its block, so start is called with neither held.
    ZetBool Start(ZetVideoCapturer *c, const char *format, uint32_t width, uint32_t height) {
        {
            ZetMutexGuard guard(&c->stateLock);
            c->configuration = ZetTestMode(format, width, height, 0);
        }
        {
            ZetMutexGuard guard(&c->callbackLock);
            c->frameCallback = ZetTestFrameSink::Take;
            c->userData = &sink_;
        }
        return ZetVideoCapturerV4l2Backend()->start(c);
    }
    // The frame is stored before the descriptor becomes readable; the other way round a woken
    // thread could find nothing, drain the count and leave the frame without a wake-up.
    void Queue(std::vector<uint8_t> bytes, uint32_t used) {
        {
            std::lock_guard<std::mutex> lock(stream_.mutex);
            stream_.pending.push_back({std::move(bytes), used});
        }
        uint64_t one = 1;
        ASSERT_EQ(write(stream_.fd, &one, sizeof one), (ssize_t)sizeof one);
    }

    ScriptedStream stream_;
    ZetTestFrameSink sink_;
};

// The driver's byte count is not trusted beyond the mapped buffer.
TEST_F(V4l2Capture, DeliversMappedFramesWithinTheirBuffer) {
    ZetVideoCapturer *c = Construct("Cam", "id-v4l2", {ZetTestMode("YUY2", 4, 2, 0)});
    ASSERT_NE(c, nullptr);
    sink_.keepBytes = true;
    ASSERT_TRUE(Start(c, "YUY2", 4, 2));
    std::vector<uint8_t> frame(16);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = (uint8_t)(i * 7);
    Queue(frame, 16);
    // Claims 100000 bytes for a buffer of 64, so the delivered frame must be 64 bytes long.
    Queue(frame, 100000);
    ASSERT_TRUE(ZetTestWaitUntil([&] { return sink_.count() >= 2; }));
    EXPECT_TRUE(ZetVideoCapturerV4l2Backend()->stop(c));
    std::lock_guard<std::mutex> lock(sink_.mutex);
    EXPECT_EQ(std::vector<uint8_t>(sink_.frames[0].begin(), sink_.frames[0].end()), frame);
    EXPECT_EQ(sink_.frames[1].size(), 64u);
    EXPECT_EQ(sink_.sizes[0], std::make_pair(4, 2));
    ZetVideoCapturerDestruct(c);
}

// "ARGB" is MJPG from the camera, decoded; a frame that does not decode is dropped with a warning.
TEST_F(V4l2Capture, ArgbIsDecodedFromMjpg) {
    // Makes one 16x8 JPEG picture; ffmpeg must be on the path. popen starts a shell and succeeds
    // even without it, so the check of pclose's result is what catches that.
    FILE *p = popen("ffmpeg -v error -f lavfi -i testsrc=s=16x8 -frames:v 1 -f mjpeg -", "r");
    ASSERT_NE(p, nullptr);
    std::vector<uint8_t> jpeg(4096);
    jpeg.resize(fread(jpeg.data(), 1, jpeg.size(), p));
    ASSERT_EQ(pclose(p), 0);
    // Enlarged before the start, because the back-end then takes the size and address of these
    // vectors.
    stream_.buffers.assign(2, std::vector<uint8_t>(4096));
    ZetVideoCapturer *c = Construct("Cam", "id-mjpg", {ZetTestMode("MJPG", 16, 8, 0)});
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(Start(c, "ARGB", 16, 8));
    // Not a JPEG, since that begins with 0xFF 0xD8. It is queued first, so once the good frame has
    // arrived the bad one has already been dealt with.
    Queue(std::vector<uint8_t>(100, 0x55), 100);
    Queue(jpeg, (uint32_t)jpeg.size());
    ASSERT_TRUE(ZetTestWaitUntil([&] { return sink_.count() >= 1; }));
    EXPECT_TRUE(ZetVideoCapturerV4l2Backend()->stop(c));
    EXPECT_EQ(sink_.count(), 1u);
    EXPECT_EQ(sink_.sizes[0], std::make_pair(16, 8));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_WARNING, "Video Capturer Cam (id-mjpg) dropped an MJPG frame that does not "
                                                "decode to 16x8"),
              1u);
    ZetVideoCapturerDestruct(c);
}

TEST_F(V4l2Capture, FormatTheDriverDoesNotTakeFailsTheStart) {
    ZetVideoCapturer *c = Construct("Cam", "id-other", {ZetTestMode("YUY2", 4, 2, 0)});
    ASSERT_NE(c, nullptr);
    // The driver is asked for YUYV and answers UYVY, with success; the back-end has to notice the
    // change and fail.
    stream_.answeredFormat = V4L2_PIX_FMT_UYVY;
    EXPECT_FALSE(Start(c, "YUY2", 4, 2));
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_ERROR, "Unable to set format on capture filter Cam"), 1u);
    ZetVideoCapturerDestruct(c);
}

} // namespace
