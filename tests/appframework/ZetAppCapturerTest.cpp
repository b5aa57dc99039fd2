// The application capturer's camera side on scripted synthetic cameras: the
// capture mode it picks, the intervals it starts cameras with, the send bit
// rate of the camera source, CPU and PACE shaping, and the pictures it makes.
// Expected values are worked by hand from the mode rules, and pictures are
// compared with libswscale's conversion of the same frames.
#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZetCapturerCallTest.h"
#include "appframework/ZetAppCapturer.h"
#include "appframework/ZetAppFramework.h"
#include "appframework/ZetAppParticipant.h"
#include "appframework/ZetAppRenderer.h"
#include "appframework/ZetAppRendererView.h"
#include "appframework/ZetUi.h"
#include "appframework/ZetWindow.h"
#include "Os/ZetPoolAllocator.h"
#include "Os/ZetRandom.h"
#include "client/ZetClientMediaSessionBitRate.h"
#include "devices/ZetVideoCapturerFake.h"
#include "plugins/ZetH264SvcEncoderPlugIn.h"
#include "support/ZetLogCapture.h"
#include "support/ZetRecordingCodecHost.h"
#include "support/ZetTestClock.h"
#include "support/ZetTestPeer.h"
#include "support/ZetTestWait.h"

namespace {

// Chosen before the program's first camera call.
const int kUseFakeCameras = setenv("NORVU_VIDEO_FRAMEWORK", "Fake", 1);

// One second of 1280x720 at 30 frames in pixels: 1280 * 720 * 30 = 27648000. Budgets in the tests
// are pixels per second too, so half of this value leaves 720p just 15 frames a second.
constexpr uint32_t k720p30 = 27648000;

// The interval is the time between frames in nanoseconds, so 33333333 means 30 frames a second and
// 16666666 means 60.
ZetVideoCapturerCapability Mode(const char *format, uint32_t width, uint32_t height, int64_t interval) {
    ZetMediaFormat f;
    ZetMediaFormatConstructFromString(&f, format);
    ZetVideoCapturerCapability c;
    ZetVideoCapturerCapabilityConstruct(&c, &f, width, height, interval);
    return c;
}

// What the format callback reported, kept under one lock.
struct Formats {
    // The callback can run on whatever thread delivers a frame or a PACE recommendation, while the
    // test's thread reads the results. Both vectors are therefore touched under this lock during a
    // test.
    std::mutex mutex;
    std::vector<ZetAppCapturerCaptureFormat> captures;
    std::vector<ZetAppCapturerEncodeFormat> encodes;

    // Static, so that it fits the capturer's plain callback pointer; the Formats object arrives
    // through the user pointer given at construction. The record is copied out inside the call, so
    // nothing here depends on it after the return.
    static void Take(ZetAppCapturer *, uint32_t event, const void *record, void *user) {
        auto *f = static_cast<Formats *>(user);
        std::lock_guard<std::mutex> lock(f->mutex);
        if (event == ZET_APP_CAPTURER_CAPTURE_FORMAT)
            f->captures.push_back(*static_cast<const ZetAppCapturerCaptureFormat *>(record));
        else if (event == ZET_APP_CAPTURER_ENCODE_FORMAT)
            f->encodes.push_back(*static_cast<const ZetAppCapturerEncodeFormat *>(record));
    }
    // With nothing reported yet this gives a zeroed record instead of reading the back of an empty
    // vector. A test that expects a real size then fails on 0 against, say, 640.
    ZetAppCapturerCaptureFormat lastCapture() {
        std::lock_guard<std::mutex> lock(mutex);
        return captures.empty() ? ZetAppCapturerCaptureFormat{} : captures.back();
    }
    ZetAppCapturerEncodeFormat lastEncode() {
        std::lock_guard<std::mutex> lock(mutex);
        return encodes.empty() ? ZetAppCapturerEncodeFormat{} : encodes.back();
    }
};

// The framework up, scripted cameras named per test, and a capturer without a call.
class AppCapturer : public ::testing::Test {
  protected:
    // Some tests call this again for each of their cases, inside the pair of calls that the test
    // framework makes. The process id and test name in the camera's id keep parallel test
    // processes and different tests from sharing a scripted camera.
    void SetUp() override {
        ASSERT_EQ(kUseFakeCameras, 0);
        ASSERT_TRUE(ZetAppFrameworkInitialize());
        allocator_ = ZetAllocatorGetDefault();
        id_ = "capturer-test-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    // The capturer goes before the camera, because it still refers to the camera it was given. The
    // two flags are left as they are, so a test that calls this by hand must clear them, or the
    // closing call would destruct the same objects twice.
    void TearDown() override {
        if (built_)
            ZetAppCapturerDestruct(&capturer_);
        if (cameraBuilt_)
            ZetVideoCapturerDestruct(&camera_);
        ZetFakeCameraRemove(id_.c_str());
        // A test may install a reader whose context lives on its own stack. Clearing it here keeps
        // the next test from reading through that pointer.
        ZetAppCapturerSetSystemTimesReader(nullptr, nullptr);
        ZetAppFrameworkUninitialize();
    }

    // The picture aspect is fixed at 16:9 and pixelRate is the encode budget in pixels per second;
    // 0xFFFFFFFF is far above what the modes here need, so it puts no limit on them. Without a
    // participant the capturer stands outside a call and can preview but not send.
    void Build(uint32_t pixelRate, ZetAppParticipantHandle *participant = nullptr) {
        ASSERT_EQ(ZetAppCapturerConstruct(&capturer_, 16, 9, pixelRate, nullptr, ZET_FALSE, nullptr, Formats::Take,
                                          participant, &formats_, allocator_),
                  &capturer_);
        // Reached only when construction succeeded, since a failed assertion returns from Build
        // first. TearDown then leaves the unconstructed storage alone.
        built_ = true;
    }
    // A scripted camera offering these modes; it delivers only what the test hands it.
    ZetVideoCapturer *Camera(const std::vector<ZetVideoCapturerCapability> &modes) {
        // The scripted camera is registered under the id before a capturer object is constructed
        // with the same id, name and description.
        EXPECT_TRUE(ZetFakeCameraAdd("Scripted", id_.c_str(), "scripted", modes.data(), (ZetSizeT)modes.size()));
        ZetString n, i, d;
        ZetStringConstructCStr(&n, "Scripted", allocator_);
        ZetStringConstructCStr(&i, id_.c_str(), allocator_);
        ZetStringConstructCStr(&d, "scripted", allocator_);
        ZetVideoCapturer *camera = ZetVideoCapturerConstruct(&camera_, &n, &i, &d, allocator_);
        ZetStringDestruct(&d);
        ZetStringDestruct(&i);
        ZetStringDestruct(&n);
        // Follows what the constructor returned, so TearDown destructs the camera only if it
        // exists. The object is built in place in camera_, so a second camera needs the first
        // destructed beforehand.
        cameraBuilt_ = camera != nullptr;
        return camera;
    }
    // Registers a camera with these modes and offers the same list to the capturer, whose answer
    // is returned: false means that no mode was acceptable. As the camera is built in place, call
    // this once per camera lifetime.
    ZetBool Select(std::vector<ZetVideoCapturerCapability> modes, ZetBool strict = ZET_FALSE) {
        ZetVideoCapturer *camera = Camera(modes);
        EXPECT_NE(camera, nullptr);
        ZetVector_ZetVideoCapturerCapability list;
        ZetVector_ZetVideoCapturerCapabilityConstructDefault(&list, allocator_);
        for (ZetVideoCapturerCapability &m : modes)
            ZetVector_ZetVideoCapturerCapabilityPushBack(&list, &m);
        const ZetBool selected = ZetAppCapturerSetCamera(&capturer_, camera, &list, strict);
        ZetVector_ZetVideoCapturerCapabilityDestruct(&list);
        return selected;
    }
    // The capturer keeps its own record for a camera in that camera's user data, which gives the
    // tests a way to its source, last picture and frame count. It can be used only while the
    // camera is the one selected.
    ZetAppCapturerCamera *Record() {
        return static_cast<ZetAppCapturerCamera *>(ZetVideoCapturerGetUserData(&camera_));
    }

    ZetLogCapture log_;
    ZetAllocator *allocator_ = nullptr;
    std::string id_;
    Formats formats_;
    // Raw storage, as is camera_: the objects are constructed and destructed by hand, and built_
    // and cameraBuilt_ tell whether there is something to destruct.
    ZetAppCapturer capturer_;
    bool built_ = false;
    ZetVideoCapturer camera_;
    bool cameraBuilt_ = false;
};

// One row of the mode table: a pixel budget and the offered modes, then what must come out. Of the
// two formats the test compares width, height and frame rate; the ratio is checked separately as
// 1, since nothing reduces the size here.
struct ModeCase {
    const char *name;
    uint32_t pixelRate;
    std::vector<ZetVideoCapturerCapability> modes;
    ZetAppCapturerCaptureFormat capture;
    ZetAppCapturerEncodeFormat encode;
    std::string line; // "LEVEL|message" logged once for the chosen mode
};

TEST_F(AppCapturer, PicksTheCaptureModeByItsScore) {
    const int64_t fps30 = 33333333, fps15 = 66666666;
    // The readable parts of a score follow from the mode. For 640x480 at 30 the 16:9 crop is
    // 640x360 = 230400 pixels, the rate is 30, I420 gives 2 where YUY2 gives 1, and 230400 of
    // 307200 captured pixels are kept, which is 75 percent. The budget 82944000 is 90 frames of
    // 720p a second, so it slows none of these modes. Half of k720p30 is 13824000, and 13824000 /
    // 921600 = 15 frames.
    const std::vector<ModeCase> cases = {
        {"640x480 crops to 16:9", 82944000, {Mode("I420", 640, 480, fps30)}, {640, 480, 30, {}},
         {640, 360, 30, 1, 1, 0}, "DEBUG|Score = {1, 4, 230400, 30, 2, 75}"},
        {"1280x720 keeps its size", 82944000, {Mode("I420", 1280, 720, fps30)}, {1280, 720, 30, {}},
         {1280, 720, 30, 1, 1, 0}, "DEBUG|Score = {1, 4, 921600, 30, 2, 100}"},
        {"one 720p30 of budget", k720p30, {Mode("I420", 1280, 720, fps30)}, {1280, 720, 30, {}},
         {1280, 720, 30, 1, 1, 0}, "INFO|Camera option: I420, 1280x720 at 30 FPS --> Crop to 1280x720."},
        {"half a 720p30 reduces the rate", k720p30 / 2, {Mode("I420", 1280, 720, fps30)}, {1280, 720, 15, {}},
         {1280, 720, 15, 1, 1, 0},
         "INFO|Camera option: I420, 1280x720 at 30 FPS --> Crop to 1280x720. Reduce to 15 FPS (due "
         "to CPU with max encode of 15 FPS)."},
        {"larger beats faster in the top tier", 82944000,
         {Mode("I420", 640, 480, fps30), Mode("I420", 1280, 720, fps15), Mode("I420", 1280, 720, fps30)},
         {1280, 720, 30, {}}, {1280, 720, 30, 1, 1, 0},
         "INFO|Optimal configuration for Scripted: I420. Capture 1280x720 at 30 FPS. Encode "
         "1280x720 at 30 FPS."},
        {"I420 beats a packed format of the same size", 82944000,
         {Mode("YUY2", 640, 480, fps30), Mode("I420", 640, 480, fps30)}, {640, 480, 30, {}},
         {640, 360, 30, 1, 1, 0}, "DEBUG|Score = {1, 4, 230400, 30, 1, 75}"},
        {"equal scores keep the first", 82944000, {Mode("NV12", 640, 480, fps30), Mode("YUY2", 640, 480, fps30)},
         {640, 480, 30, {}}, {640, 360, 30, 1, 1, 0},
         "INFO|Optimal configuration for Scripted: NV12. Capture 640x480 at 30 FPS. Encode 640x360 "
         "at 30 FPS."},
    };
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh capturer and camera. This call and the TearDown below balance
        // each other within the pair that the test framework makes around the whole test.
        SetUp();
        Build(c.pixelRate);
        ASSERT_TRUE(Select(c.modes));
        const ZetAppCapturerCaptureFormat capture = formats_.lastCapture();
        EXPECT_EQ(capture.width, c.capture.width);
        EXPECT_EQ(capture.height, c.capture.height);
        EXPECT_EQ(capture.frameRate, c.capture.frameRate);
        const ZetAppCapturerEncodeFormat encode = formats_.lastEncode();
        EXPECT_EQ(encode.width, c.encode.width);
        EXPECT_EQ(encode.height, c.encode.height);
        EXPECT_EQ(encode.frameRate, c.encode.frameRate);
        EXPECT_EQ(encode.numeratorSquared, 1u);
        // Splits "LEVEL|message" at the first bar. A level other than DEBUG is looked up as INFO.
        const size_t bar = c.line.find('|');
        const ZetLogLevel level = c.line.substr(0, bar) == "DEBUG" ? ZET_LOG_LEVEL_DEBUG : ZET_LOG_LEVEL_INFO;
        EXPECT_EQ(log_.count(level, c.line.substr(bar + 1)), 1u) << c.line;
        TearDown();
        // TearDown destructed both objects but left the flags set. Without this line the next
        // TearDown would destruct them again.
        built_ = cameraBuilt_ = false;
        // The counts above demand exactly one matching line. Rows can log the same text, so lines
        // and formats left from one row would spoil the next.
        log_.clear();
        formats_.captures.clear();
        formats_.encodes.clear();
    }
}

TEST_F(AppCapturer, RefusesCamerasWithoutAnAcceptableMode) {
    Build(82944000);
    // The two modes fail for different reasons: MJPG is not a supported format, and the huge
    // interval, about 140737 seconds a frame, comes out as a rate of 0 in whole frames a second.
    // With both refused the selection fails and the capturer is left without a camera.
    ASSERT_FALSE(Select({Mode("MJPG", 1280, 720, 33333333), Mode("I420", 640, 480, 0x7FFFFFFFFFFFLL)}));
    EXPECT_EQ(ZetAppCapturerGetCamera(&capturer_), nullptr);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Camera option: MJPG. Format not supported."), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Camera option: Frame rate = 0. Ignoring."), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Scripted not supported"), 1u);
}

// Strict: a mode the CPU cannot take at its full rate is skipped, not slowed.
TEST_F(AppCapturer, StrictSkipsModesTheCpuWouldSlow) {
    // The budget is 13824000 pixels a second. 640x480 cropped to 640x360 needs 230400 * 30 =
    // 6912000 and fits, while 1280x720 needs 27648000. The strict flag drops the larger mode,
    // which the non-strict table test accepts at 15 frames.
    Build(k720p30 / 2);
    ASSERT_TRUE(Select({Mode("I420", 640, 480, 33333333), Mode("I420", 1280, 720, 33333333)}, ZET_TRUE));
    EXPECT_EQ(formats_.lastCapture().width, 640u);
}

TEST_F(AppCapturer, StartsHighRateModesWithTheirDriverIntervals) {
    struct Case {
        uint32_t width, height;
        int64_t interval, expected;
    };
    // At 60 frames, 720 lines start with 16666600 ns, a whole number of 100 ns units, and 1080
    // lines fall to 33366700 ns, about 29.97 frames a second. A 30 frame mode keeps the interval
    // it was offered with.
    const Case cases[] = {
        {1280, 720, 16666666, 16666600},
        {1920, 1080, 16666666, 33366700},
        {1280, 720, 33333333, 33333333},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.height) + " lines, interval " + std::to_string(c.interval));
        SetUp();
        // The full 32-bit budget keeps the CPU rule out of this test: even 1920x1080 at 60 needs
        // only about 124 million pixels a second.
        Build(0xFFFFFFFFu);
        ASSERT_TRUE(Select({Mode("I420", c.width, c.height, c.interval)}));
        ASSERT_TRUE(ZetAppCapturerStartPreview(&capturer_, nullptr));
        EXPECT_EQ(ZetVideoCapturerGetConfiguration(&camera_).frameInterval, c.expected);
        ZetAppCapturerStopPreview(&capturer_);
        TearDown();
        built_ = cameraBuilt_ = false;
    }
}

// A smooth picture (no step above one level in six pixels, no sample above 255), so that a converter
// that picks chroma and one that averages it agree within two levels.
std::vector<uint8_t> Picture(const std::string &format, int width, int height) {
    std::vector<uint8_t> bytes;
    // Each coordinate is divided on its own, so the value climbs by at most one level per six
    // steps of it. The brightest sample is at the far corner of a 640x480 "BGRA" picture: 60 + 639
    // / 6 + 479 / 6 = 60 + 106 + 79 = 245, so the cast to a byte does not wrap.
    auto level = [](int a, int b, int offset) { return (uint8_t)(offset + a / 6 + b / 6); };
    if (format == "NV12") {
        bytes.resize((size_t)width * height * 3 / 2);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                bytes[(size_t)y * width + x] = level(x, y, 30);
        // The interleaved chroma plane follows the luma directly, without row padding. One chroma
        // row holds width / 2 pairs of U and V, which is again width bytes, and there are half as
        // many rows.
        uint8_t *uv = bytes.data() + (size_t)width * height;
        for (int y = 0; y < height / 2; ++y)
            for (int x = 0; x < width / 2; ++x) {
                // U starts at 40 and V at 50 and they stay at least 10 levels apart at the same
                // place. A converter that swapped them would go well past the tolerance of two.
                uv[(size_t)y * width + 2 * x] = level(y, x, 40);
                uv[(size_t)y * width + 2 * x + 1] = level(x + y, y, 50);
            }
    } else if (format == "YUY2") {
        bytes.resize((size_t)width * height * 2);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; x += 2) {
                // Four bytes carry two pixels as Y, U, Y, V. x moves in steps of two, so the group
                // for pixel x starts 2 * x bytes into the row.
                uint8_t *p = bytes.data() + (size_t)y * width * 2 + 2 * x;
                p[0] = level(x, y, 30);
                p[1] = level(y, x / 2, 40);
                p[2] = level(x + 1, y, 30);
                p[3] = level(x / 2, y, 50);
            }
    } else { // "BGRA" names bytes x, R, G, B here
        bytes.resize((size_t)width * height * 4);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                uint8_t *p = bytes.data() + ((size_t)y * width + x) * 4;
                // Filler as far as the colour goes. libswscale is told that the layout is ARGB, so
                // it finds its alpha byte here, fully opaque.
                p[0] = 255;
                p[1] = level(x, y, 20);
                p[2] = level(y, x, 40);
                p[3] = level(x, y, 60);
            }
    }
    return bytes;
}

// libswscale's I420 of the centred crop, scaled to the output size.
std::vector<uint8_t> SwscaleI420(const std::string &format, const std::vector<uint8_t> &bytes, int width, int height,
                                 int cropWidth, int cropHeight, int outWidth, int outHeight) {
    // The offset is rounded down to an even number so that the crop starts on a whole chroma
    // sample. For 640x480 cropped to 640x360 this gives x = 0 and y = (480 - 360) / 2 = 60.
    const int x = (width - cropWidth) / 2 & ~1, y = (height - cropHeight) / 2 & ~1;
    const uint8_t *planes[4] = {};
    int strides[4] = {};
    AVPixelFormat pixelFormat;
    if (format == "NV12") {
        pixelFormat = AV_PIX_FMT_NV12;
        planes[0] = bytes.data() + (size_t)y * width + x;
        // Chroma has half the rows, so luma row 60 belongs to chroma row 30. Across the row the
        // offset stays x: x / 2 pairs of two bytes each, exact because x is even.
        planes[1] = bytes.data() + (size_t)width * height + (size_t)(y / 2) * width + x;
        strides[0] = strides[1] = width;
    } else if (format == "YUY2") {
        pixelFormat = AV_PIX_FMT_YUYV422;
        planes[0] = bytes.data() + (size_t)y * width * 2 + 2 * x;
        strides[0] = width * 2;
    } else {
        pixelFormat = AV_PIX_FMT_ARGB;
        planes[0] = bytes.data() + ((size_t)y * width + x) * 4;
        strides[0] = width * 4;
    }
    // The source size is that of the crop, while the strides stay those of the full frame. The
    // crop is thus cut out by the plane pointers alone and no separate copy is needed.
    SwsContext *context = sws_getContext(cropWidth, cropHeight, pixelFormat, outWidth, outHeight, AV_PIX_FMT_YUV420P,
                                         SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    std::vector<uint8_t> out((size_t)outWidth * outHeight * 3 / 2);
    // Packed I420: Y, then U at width * height, then V a quarter plane later. At 640x360 they
    // start at 0, 230400 and 288000, and the buffer ends at 345600.
    uint8_t *dst[4] = {out.data(), out.data() + (size_t)outWidth * outHeight,
                       out.data() + (size_t)outWidth * outHeight * 5 / 4, nullptr};
    int dstStrides[4] = {outWidth, outWidth / 2, outWidth / 2, 0};
    sws_scale(context, planes, strides, 0, cropHeight, dst, dstStrides);
    sws_freeContext(context);
    return out;
}

// The largest difference between a picture and packed I420 planes of its size.
int MaxDifference(const ZetYuv420Image *image, const std::vector<uint8_t> &expected) {
    // The picture's rows may be padded, so it is read through its strides, while the expected
    // planes are read as packed. The caller must have checked the size first, because expected is
    // indexed by the picture's dimensions without a bounds check.
    const uint32_t w = ZetYuv420ImageGetWidth(image), h = ZetYuv420ImageGetHeight(image);
    const uint8_t *planes[3] = {ZetYuv420ImageGetYData(image), ZetYuv420ImageGetUData(image),
                                ZetYuv420ImageGetVData(image)};
    const uint32_t strides[3] = {ZetYuv420ImageGetYStride(image), ZetYuv420ImageGetUStride(image),
                                 ZetYuv420ImageGetVStride(image)};
    int worst = 0;
    size_t offset = 0;
    for (int p = 0; p < 3; ++p) {
        const uint32_t pw = p == 0 ? w : w / 2, ph = p == 0 ? h : h / 2;
        for (uint32_t y = 0; y < ph; ++y)
            for (uint32_t x = 0; x < pw; ++x)
                worst = std::max(worst, std::abs((int)planes[p][y * strides[p] + x] - (int)expected[offset + y * pw + x]));
        // Moves to the next packed plane: past width * height bytes after Y, and past a quarter of
        // that after U.
        offset += (size_t)pw * ph;
    }
    return worst;
}

TEST_F(AppCapturer, CropsConvertsAndScalesLikeLibswscale) {
    struct Ratio {
        uint32_t numerator, denominator;
        int width, height;
    };
    // Both sides of the 640x360 crop are multiplied by the ratio, so 3/4 gives 480x270 and 1/2
    // gives 320x180. These sizes are even, as the halved chroma planes require.
    const Ratio ratios[] = {{1, 1, 640, 360}, {3, 4, 480, 270}, {1, 2, 320, 180}};
    for (const char *format : {"YUY2", "NV12", "BGRA"}) {
        SetUp();
        Build(0xFFFFFFFFu);
        ASSERT_TRUE(Select({Mode(format, 640, 480, 33333333)}));
        ASSERT_TRUE(ZetAppCapturerStartPreview(&capturer_, nullptr));
        const std::vector<uint8_t> frame = Picture(format, 640, 480);
        for (const Ratio &r : ratios) {
            SCOPED_TRACE(std::string(format) + " at " + std::to_string(r.numerator) + "/" +
                         std::to_string(r.denominator));
            {
                // The ratio is set directly, without a call or a recommendation to cause it. The
                // guard ends with this block, so the lock is free again before the frame goes in.
                ZetMutexGuard guard(&capturer_.lock);
                capturer_.effectiveRatio = ZetAppCapturerRatio{r.numerator, r.denominator};
            }
            // The frame is processed on this thread, so its picture can be read as soon as the
            // call returns.
            ZetVideoCapturerProcessFrame(&camera_, frame.data(), (uint32_t)frame.size(), 1, 0);
            ZetMutexGuard guard(&capturer_.lock);
            // The record belongs to the capturer, so the lock is held for as long as the picture
            // is being compared.
            const ZetYuv420Image *picture = &Record()->lastPicture;
            ASSERT_EQ(ZetYuv420ImageGetWidth(picture), (uint32_t)r.width);
            ASSERT_EQ(ZetYuv420ImageGetHeight(picture), (uint32_t)r.height);
            EXPECT_LE(MaxDifference(picture, SwscaleI420(format, frame, 640, 480, 640, 360, r.width, r.height)), 2);
        }
        ZetAppCapturerStopPreview(&capturer_);
        TearDown();
        built_ = cameraBuilt_ = false;
    }
}

// A capturer bound to an application participant, whose media session holds
// the camera's source while video runs. Time is the test clock's.
class AppCapturerCall : public AppCapturer {
  protected:
    // The participant needs a real listening address, so a free TCP port is found first and used
    // for both its URI and its signalling listener. The list of media addresses stays empty.
    void SetUp() override {
        AppCapturer::SetUp();
        // From here on monotonic time moves only when a test sets the clock, which lets tests
        // cross sampling periods without waiting.
        clock_.driveMonotonicTime();
        // The pool's collector lingers on the monotonic clock, which only the test moves.
        ZetPoolAllocatorSetCollectorLinger(0);
        ZetVector_ZetTransportAddressConstructDefault(&signaling_, allocator_);
        ZetVector_ZetTransportAddressConstructDefault(&media_, allocator_);
        const uint16_t port = ZetTestPeerFreePort(SOCK_STREAM);
        ASSERT_NE(port, 0);
        const std::string address = "127.0.0.1:" + std::to_string(port);
        const std::string uri = "scip:" + address + ";transport=TCP";
        ASSERT_NE(ZetUriConstructCStr(&localUri_, uri.c_str(), allocator_), nullptr);
        uriBuilt_ = true;
        ZetTransportAddress listener;
        ASSERT_NE(ZetTransportAddressConstructFromString(&listener, ZetAppGetTcpTransport(), address.c_str(),
                                                         address.size()),
                  nullptr);
        ZetVector_ZetTransportAddressPushBack(&signaling_, &listener);
        ZetTransportAddressDestruct(&listener);
        ASSERT_EQ(ZetAppParticipantConstructEx(&handle_, "Tester", &localUri_, &signaling_, &media_, ZET_FALSE,
                                               nullptr, 0, ZET_FALSE, nullptr, nullptr, nullptr),
                  &handle_);
    }
    // The capturer is destructed before the participant, because its camera's source and callbacks
    // sit in that participant's session. Clearing built_ keeps the base TearDown from destructing
    // it again; that call then takes down the camera and the framework.
    void TearDown() override {
        if (built_)
            ZetAppCapturerDestruct(&capturer_);
        built_ = false;
        if (handle_ != nullptr)
            ZetAppParticipantDestruct(&handle_);
        ZetVector_ZetTransportAddressDestruct(&media_);
        ZetVector_ZetTransportAddressDestruct(&signaling_);
        if (uriBuilt_)
            ZetUriDestruct(&localUri_);
        ZetPoolAllocatorSetCollectorLinger(2 * 1000000000LL);
        AppCapturer::TearDown();
    }

    ZetLocalParticipant *Local() { return ZetAppParticipantGetLocalParticipant(&handle_); }
    // The number under which the media session knows the camera's source. It needs a selected
    // camera whose record has a source, so a participant must be attached.
    uint32_t SourceId() { return ZetLocalSourceGetNumber(&Record()->source); }
    // The media session's encoder-created report for the camera's source.
    void EncoderCreated(ZetEncoderPlugIn *encoder) {
        ZetLocalParticipant *lp = Local();
        // The capturer installs this callback when it attaches to the participant and clears it on
        // detaching, so null here means there is no attached capturer to tell.
        ASSERT_NE(lp->callbacks.encoderCreated, nullptr);
        lp->callbacks.encoderCreated(lp, SourceId(), encoder, lp->userData, &Record()->source);
    }
    void EncoderReleased(ZetEncoderPlugIn *encoder) {
        ZetLocalParticipant *lp = Local();
        lp->callbacks.encoderReleased(lp, SourceId(), encoder, lp->userData, &Record()->source);
    }
    // One captured frame of the current mode, handed in as the camera's thread would.
    void Deliver(const std::vector<uint8_t> &bytes) {
        ZetVideoCapturerProcessFrame(&camera_, bytes.data(), (uint32_t)bytes.size(), clock_.now(), 0);
    }

    ZetTestClock clock_;
    ZetAppParticipantHandle handle_ = nullptr;
    ZetUri localUri_;
    bool uriBuilt_ = false;
    ZetVector_ZetTransportAddress signaling_, media_;
};

TEST_F(AppCapturerCall, MapsTheCropSizeToTheSendBitRate) {
    struct Case {
        uint32_t width, height;
        uint32_t userMaximum;
        uint32_t expected;
    };
    // The expected rate comes from the cropped size, not the captured one: 640x480 counts as
    // 640x360. In the last row the formula still gives 1507200, but the user's maximum of 500000
    // is lower and wins.
    const Case cases[] = {
        {1280, 720, 0xFFFFFFFFu, 1507200}, // 921600 / 3 + 1200000
        {640, 480, 0xFFFFFFFFu, 710800},   // 640x360: 2 * 230400 + 250000
        {320, 240, 0xFFFFFFFFu, 329600},   // 320x180: 9 * 57600 / 4 + 200000
        {1280, 720, 500000, 500000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        Build(0xFFFFFFFFu, &handle_);
        ZetAppCapturerSetAutoSendBitRate(&capturer_, ZET_FALSE);
        ZetAppCapturerSetMaxVideoSendBitRate_(&capturer_, c.userMaximum);
        ASSERT_TRUE(Select({Mode("I420", c.width, c.height, 33333333)}));
        ASSERT_TRUE(ZetAppCapturerStartVideo(&capturer_));
        EXPECT_EQ(ZetClientMediaSessionGetMaxEncodeBitRateSource(&Local()->mediaSession, SourceId()),
                  (int32_t)c.expected);
        ZetAppCapturerStopVideo(&capturer_);
        // The session answers -1 for a source it does not hold, so this shows that stopping video
        // removed the source and not just its rate.
        EXPECT_EQ(ZetClientMediaSessionGetMaxEncodeBitRateSource(&Local()->mediaSession, SourceId()), -1)
            << "the source leaves the session with the video";
        // Capturer and camera are replaced by hand because the participant stays for all rows; a
        // full TearDown would end the call too. The order matters: first the capturer, then the
        // camera object, then its entry in the fake framework.
        ZetAppCapturerDestruct(&capturer_);
        built_ = false;
        ZetVideoCapturerDestruct(&camera_);
        cameraBuilt_ = false;
        ZetFakeCameraRemove(id_.c_str());
    }
}

TEST_F(AppCapturerCall, AttachesToOneCallAtATime) {
    Build(0xFFFFFFFFu);
    ASSERT_TRUE(Select({Mode("I420", 640, 480, 33333333)}));
    // The camera is chosen before there is a call, so it has no source and both video and
    // detaching are refused. Attaching later must give the camera that is already selected its
    // source.
    EXPECT_FALSE(Record()->hasSource) << "no call, no source";
    EXPECT_FALSE(ZetAppCapturerStartVideo(&capturer_));
    EXPECT_FALSE(ZetAppCapturerDetachParticipant(&capturer_));
    ASSERT_TRUE(ZetAppCapturerAttachParticipant(&capturer_, &handle_));
    // A second attach is refused even for the same participant; the capturer has to be detached
    // first.
    EXPECT_FALSE(ZetAppCapturerAttachParticipant(&capturer_, &handle_));
    EXPECT_TRUE(Record()->hasSource);
    EXPECT_EQ(Local()->capturerContext, &capturer_);
    ASSERT_TRUE(ZetAppCapturerStartVideo(&capturer_));
    ZetAppCapturerStopVideo(&capturer_);
    ASSERT_TRUE(ZetAppCapturerDetachParticipant(&capturer_));
    EXPECT_FALSE(Record()->hasSource);
    // Detaching must leave nothing in the participant that points back to the capturer, or a later
    // encoder report would call into an object that may be gone.
    EXPECT_EQ(Local()->callbacks.encoderCreated, nullptr);
    EXPECT_EQ(Local()->capturerContext, nullptr);
}

// CPU samples whose busy share the test sets before each one is taken.
struct CpuScript {
    // Busy share in percent for the next sample. At 95 the counters grow by 1000 in total and by
    // 10 * (100 - 95) = 50 idle, so 950 of 1000 were busy.
    uint32_t usage = 0;
    // Running totals, never reset. The use over a period is the difference between two samples,
    // which is why a change of usage takes effect with the very next one.
    ZetSystemTimes last{0, 0};
    static void Read(ZetSystemTimes *sample, void *context) {
        auto *s = static_cast<CpuScript *>(context);
        s->last.total += 1000;
        s->last.idle += 10 * (100 - s->usage);
        *sample = s->last;
    }
};

TEST_F(AppCapturerCall, HalvesTheEncodeRateOnlyForLongHighCpuUse) {
    CpuScript cpu;
    ZetAppCapturerSetSystemTimesReader(CpuScript::Read, &cpu);
    Build(0xFFFFFFFFu, &handle_);
    ASSERT_TRUE(Select({Mode("I420", 640, 480, 33333333)}));
    ASSERT_TRUE(ZetAppCapturerStartVideo(&capturer_));
    // Zeroed and living on the stack; the test hands it over as the source's encoder and takes it
    // back at the end, before it goes out of scope.
    ZetEncoderPlugIn encoder{};
    EncoderCreated(&encoder);
    const std::vector<uint8_t> frame(640 * 480 * 3 / 2, 128);
    struct Step {
        uint32_t usage;
        uint32_t flags; // after the sample
    };
    // Eight high samples are not enough, and one at 50 starts the count again. The second run uses
    // exactly 90, which still counts as high, and the ninth in a row halves the rate. At 85 the
    // limit stays; at 79 it is lifted, so there is a gap between halving and restoring.
    std::vector<Step> steps(8, Step{95, 0});
    steps.push_back({50, 0}); // the count starts again
    for (int i = 0; i < 8; ++i)
        steps.push_back({90, 0});
    steps.push_back({90, ZET_APP_CAPTURER_LIMIT_CPU_HALVED}); // the ninth in a row
    steps.push_back({85, ZET_APP_CAPTURER_LIMIT_CPU_HALVED});
    steps.push_back({79, 0});
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("sample " + std::to_string(i + 1) + " at " + std::to_string(steps[i].usage) + "%");
        cpu.usage = steps[i].usage;
        // Just over five seconds a step, so that the delivered frame takes one new CPU sample.
        // Sampling is driven by frames: moving the clock alone would change nothing.
        clock_.set(clock_.now() + 5 * 1000000000LL + 1);
        Deliver(frame);
        EXPECT_EQ(ZetAppCapturerGetLimitFlags(&capturer_), steps[i].flags);
        if (steps[i].flags != 0) {
            // Half of the camera's 30 frames. The full rate is checked once after the loop, when
            // the limit has been lifted.
            EXPECT_EQ(formats_.lastEncode().frameRate, 15u);
        }
    }
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Long term CPU usage above 90%. Cutting encode rate in half."), 1u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "CPU usage = 79%, Restoring encode rate."), 1u);
    EXPECT_EQ(formats_.lastEncode().frameRate, 30u);
    // Reported before the test ends, so that the capturer does not keep a pointer to the encoder
    // on this stack.
    EncoderReleased(&encoder);
}

// The H.264-SVC encoder plug-in as the session would make it for the camera,
// on a recording host; PACE recommendations go straight into its callback.
class AppCapturerPace : public AppCapturerCall {
  protected:
    // The steps depend on each other: the source exists once a camera is selected in a call, the
    // encoder is made for that source's number, and the report lets the capturer hook itself into
    // the encoder's PACE callback.
    void SetUp() override {
        AppCapturerCall::SetUp();
        Build(0xFFFFFFFFu, &handle_);
        ASSERT_TRUE(Select({Mode("I420", 640, 480, 33333333)}));
        ASSERT_TRUE(ZetAppCapturerStartVideo(&capturer_));
        encoder_ = MakeEncoder();
        ASSERT_NE(encoder_, nullptr);
        EncoderCreated(encoder_);
    }
    // One more encoder for the camera's source, holding the creator's reference.
    ZetEncoderPlugIn *MakeEncoder() {
        ZetSource source;
        ZetSourceConstruct(&source, ZET_MEDIA_TYPE_VIDEO, SourceId(), allocator_);
        ZetMedia format;
        ZetMediaConstruct(&format, 96, "H264-SVC", allocator_);
        format.clockRate = 90000;
        ZetEncoderPlugIn *encoder =
            ZetH264SvcEncoderPlugInGetType()->Construct(&source, &format, sender_.host(), 0, allocator_);
        ZetMediaDestruct(&format);
        ZetSourceDestruct(&source);
        return encoder;
    }
    // The capturer is told to let go of the encoder first, and the creator's reference is dropped
    // afterwards. Both happen while the participant and its callbacks still exist.
    void TearDown() override {
        if (encoder_ != nullptr) {
            EncoderReleased(encoder_);
            ZetCodecRelease(encoder_);
        }
        AppCapturerCall::TearDown();
    }
    // Holds only because the encoder was made by the H.264-SVC plug-in type; another type's object
    // could not be viewed this way.
    ZetH264SvcEncoderPlugIn *Svc() { return reinterpret_cast<ZetH264SvcEncoderPlugIn *>(encoder_); }
    void Recommend(ZetPaceInfo info) {
        ZetPaceInfoCallback callback;
        void *user;
        {
            // Callback and user pointer are copied as a pair under the lock. The call itself comes
            // after the guard has ended, so the capturer is free to take locks of its own.
            ZetMutexGuard guard(&Svc()->pace.lock);
            callback = Svc()->pace.infoCallback;
            user = Svc()->pace.infoUserData;
        }
        ASSERT_NE(callback, nullptr) << "a 640x360 camera encoder follows PACE";
        callback(user, &info);
    }
    static ZetPaceInfo Height(uint32_t height, uint32_t current) {
        ZetPaceInfo info{};
        // The changed flags say which fields of the record count. Just this one is set, so the
        // zero frame rate and bit rate are not taken as recommendations.
        info.resolutionChanged = 1;
        info.height = height;
        info.currentHeight = current;
        return info;
    }
    static ZetPaceInfo FrameRate(uint32_t rate) {
        ZetPaceInfo info{};
        info.frameRateChanged = 1;
        info.frameRate = rate;
        return info;
    }

    ZetRecordingCodecHost host_;
    ZetRecordingSender sender_;
    ZetEncoderPlugIn *encoder_ = nullptr;
};

TEST_F(AppCapturerPace, HeightRecommendationsPickTheNearestRatio) {
    struct Step {
        uint32_t height, current;
        uint32_t width, encodedHeight; // reported encode size
        uint32_t flags;
    };
    // For a 360 line crop the choices are 360, 270 and 180. 280 is 10 away from 270 and 80 from
    // 360; 170 is 10 away from 180; 350 is 10 away from 360, so the last step goes back to full
    // size and clears the flag.
    const Step steps[] = {
        {280, 360, 480, 270, ZET_APP_CAPTURER_LIMIT_BW_DOWNSAMPLED}, // nearest 3H/4
        {170, 270, 320, 180, ZET_APP_CAPTURER_LIMIT_BW_DOWNSAMPLED}, // nearest H/2
        {350, 180, 640, 360, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE("recommended height " + std::to_string(s.height));
        Recommend(Height(s.height, s.current));
        const ZetAppCapturerEncodeFormat encode = formats_.lastEncode();
        EXPECT_EQ(encode.width, s.width);
        EXPECT_EQ(encode.height, s.encodedHeight);
        EXPECT_EQ(ZetAppCapturerGetLimitFlags(&capturer_), s.flags);
    }
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO,
                         "Reducing encode resolution to 480x270 due to bandwidth limits. AVG Send BW = 250000 BPS"),
              1u);
    // One line for each of the three recommendations, including the one that returns to full size.
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Downsampling due to uplink bandwidth"), 3u);

    // A minimum from the server is the cause that the application sees.
    {
        ZetMutexGuard guard(&Svc()->pace.lock);
        // The same kind of recommendation is now put down to the server's minimum. The flags must
        // equal the PACE value exactly, so the ordinary bandwidth flag may not be set beside it.
        Svc()->pace.bwMin = ZetPaceLimit{200000, ZET_TRUE};
    }
    Recommend(Height(270, 360));
    EXPECT_EQ(ZetAppCapturerGetLimitFlags(&capturer_), ZET_APP_CAPTURER_LIMIT_PACE_MIN_BW);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Downsampling due to PACE minimum bandwidth"), 1u);
}

TEST_F(AppCapturerPace, DownsamplingOffIgnoresHeightRecommendations) {
    ZetAppCapturerSetDownsampling(&capturer_, ZET_FALSE);
    // 180 is exactly half of 360 and would otherwise give 320x180. With downsampling off the
    // height stays at 360 and no limit is reported, only logged.
    Recommend(Height(180, 360));
    EXPECT_EQ(ZetAppCapturerGetLimitFlags(&capturer_), 0u);
    EXPECT_EQ(formats_.lastEncode().height, 360u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO,
                         "Application is configured to ignore downsampling. So ignoring downsampling request."),
              1u);
}

TEST_F(AppCapturerPace, FrameRateRecommendationsHalveAndRestore) {
    Recommend(FrameRate(20)); // more than half of 30: nothing
    EXPECT_EQ(ZetAppCapturerGetLimitFlags(&capturer_), 0u);
    // Exactly half of the camera's 30 frames is enough to halve the rate, whereas 20 was not.
    Recommend(FrameRate(15));
    EXPECT_EQ(ZetAppCapturerGetLimitFlags(&capturer_), ZET_APP_CAPTURER_LIMIT_BW_HALVED);
    EXPECT_EQ(formats_.lastEncode().frameRate, 15u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Cutting encode rate in half (to 15)due to bandwidth."), 1u);
    Recommend(FrameRate(30));
    EXPECT_EQ(ZetAppCapturerGetLimitFlags(&capturer_), 0u);
    EXPECT_EQ(formats_.lastEncode().frameRate, 30u);
    EXPECT_EQ(log_.count(ZET_LOG_LEVEL_INFO, "Restoring encode rate to 30 due to recovery of bandwidth."), 1u);
}

TEST_F(AppCapturerPace, MinimumBitRateLimitsTheBaseLayer) {
    struct Case {
        uint32_t minimum;
        uint32_t kbps;
    };
    // The recommendation is in bits per second and the layer limit in kilobits: 200000 becomes
    // 200. 50000 would become 50, but the limit is held at 93.
    const Case cases[] = {{200000, 200}, {50000, 93}}; // never below the base-base layer limit
    for (const Case &c : cases) {
        SCOPED_TRACE(c.minimum);
        ZetPaceInfo info{};
        info.bitrateChanged = 1;
        info.minBitrate = c.minimum;
        Recommend(info);
        ZetH264EncSLyrCfg layers[ZET_H264_ENC_MAX_SPATIAL_LAYERS];
        // One entry longer than the array of layers, so the last pointer stays null and ends the
        // list.
        ZetH264EncSLyrCfg *list[ZET_H264_ENC_MAX_SPATIAL_LAYERS + 1] = {};
        for (uint32_t i = 0; i < ZET_H264_ENC_MAX_SPATIAL_LAYERS; ++i) {
            // The getter writes into configurations that already exist, so each one is constructed
            // before the call and destructed after the check.
            ZetH264EncSLyrCfgConstructDefault(&layers[i]);
            list[i] = &layers[i];
        }
        ZetH264EncoderGetEncSLyrCfgs(&Svc()->encoder, list);
        EXPECT_EQ(ZetH264EncSLyrCfgGetBitrateLimit(&layers[0]), c.kbps);
        for (ZetH264EncSLyrCfg &l : layers)
            ZetH264EncSLyrCfgDestruct(&l);
    }
}

// The statistics carry the encoder's own counts: its frame rate once frames
// reach it, the frames it encoded in the last second and its intra frames.
TEST_F(AppCapturerPace, VideoStatisticsCarryTheEncodersCounts) {
    ZetAppCapturerVideoStatistics statistics;
    ASSERT_TRUE(ZetAppCapturerGetVideoStatistics(&capturer_, &statistics));
    EXPECT_EQ(statistics.sampledFrameRate, 0u) << "no frame reached the encoder yet";
    EXPECT_EQ(statistics.encodedFrameRate, 0u);
    EXPECT_EQ(statistics.intraFrames, 0u);
    ZetH264SvcEncoderPlugIn *svc = Svc();
    // The counts are all different, so a mix-up between them would show. The 12 input frames only
    // prove that frames arrive: the sampled rate reported is the encoder's own 15. The 9 encoded
    // frames fall within the current second and come back as they are.
    for (int i = 0; i < 12; ++i)
        ZetRateTrackerUpdate(&svc->inputRate, 1, clock_.now());
    for (int i = 0; i < 9; ++i)
        ZetRateTrackerUpdate(&svc->encodedRate, 1, clock_.now());
    svc->intraFramesEncoded.store(2);
    {
        // The encoder's frame rate is guarded by the encoder's lock, unlike the atomic count of
        // intra frames above.
        ZetMutexGuard guard(&svc->encoder.lock);
        svc->encoder.frameRate = 15;
    }
    ASSERT_TRUE(ZetAppCapturerGetVideoStatistics(&capturer_, &statistics));
    EXPECT_EQ(statistics.sampledFrameRate, 15u);
    EXPECT_EQ(statistics.encodedFrameRate, 9u);
    EXPECT_EQ(statistics.intraFrames, 2u);
}

// Camera frames, PACE recommendations, camera changes and video stops from
// three threads at once: the locks keep the records whole (the sanitizers judge).
class AppCapturerThreads : public AppCapturerPace {
  protected:
    void TearDown() override {
        // The threaded test ends with camera_ selected, so the capturer no longer refers to the
        // second camera when it is destructed here, ahead of the capturer itself.
        if (secondBuilt_)
            ZetVideoCapturerDestruct(&second_);
        AppCapturerPace::TearDown();
        ZetFakeCameraRemove((id_ + "-second").c_str());
    }
    ZetVideoCapturer second_;
    bool secondBuilt_ = false;
};

TEST_F(AppCapturerThreads, FramesPaceCallbacksCameraChangesAndStopsMeet) {
    const ZetVideoCapturerCapability mode = Mode("I420", 640, 480, 33333333);
    const std::string secondId = id_ + "-second";
    ASSERT_TRUE(ZetFakeCameraAdd("Second", secondId.c_str(), "scripted", &mode, 1));
    ZetString n, i, d;
    ZetStringConstructCStr(&n, "Second", allocator_);
    ZetStringConstructCStr(&i, secondId.c_str(), allocator_);
    ZetStringConstructCStr(&d, "scripted", allocator_);
    secondBuilt_ = ZetVideoCapturerConstruct(&second_, &n, &i, &d, allocator_) != nullptr;
    ZetStringDestruct(&d);
    ZetStringDestruct(&i);
    ZetStringDestruct(&n);
    ASSERT_TRUE(secondBuilt_);
    ZetPaceInfoCallback callback;
    void *user;
    {
        // Taken once, before the threads start, so the PACE thread can call it without touching
        // the encoder's fields.
        ZetMutexGuard guard(&Svc()->pace.lock);
        callback = Svc()->pace.infoCallback;
        user = Svc()->pace.infoUserData;
    }
    ASSERT_NE(callback, nullptr);

    const std::vector<uint8_t> frame(640 * 480 * 3 / 2, 90);
    std::atomic<bool> done{false};
    std::thread frames([&] {
        while (!done.load()) {
            // Both cameras deliver all the time though the capturer has one at most. Frames
            // therefore also arrive from a camera that is being removed or has just been replaced.
            ZetVideoCapturerProcessFrame(&camera_, frame.data(), (uint32_t)frame.size(), clock_.now(), 0);
            ZetVideoCapturerProcessFrame(&second_, frame.data(), (uint32_t)frame.size(), clock_.now(), 0);
        }
    });
    std::thread pace([&] {
        for (uint32_t n = 0; !done.load(); ++n) {
            // A cycle of four: scale down, halve the rate, scale down, restore the rate. Both
            // kinds of shaping thus keep changing while the other threads run.
            ZetPaceInfo info = n % 2 == 0 ? Height(270, 360) : FrameRate(n % 4 == 1 ? 15 : 30);
            callback(user, &info);
        }
    });
    for (int round = 0; round < 20; ++round) {
        clock_.set(clock_.now() + 2 * 1000000000LL);
        // Even rounds select the second camera and odd rounds the first. Changing the camera and
        // stopping and starting video are all done on this thread, against frames and
        // recommendations from the other two.
        ASSERT_TRUE(ZetAppCapturerSetCamera(&capturer_, round % 2 == 0 ? &second_ : &camera_, nullptr, ZET_FALSE));
        ZetAppCapturerStopVideo(&capturer_);
        ASSERT_TRUE(ZetAppCapturerStartVideo(&capturer_));
        ZetAppCapturerVideoStatistics statistics;
        ZetAppCapturerGetVideoStatistics(&capturer_, &statistics);
        // EncoderCreated finds the source through the first camera's record, which exists only
        // while that camera is selected, as it is in odd rounds.
        if (round % 2 == 1)
            EncoderCreated(encoder_); // the session makes the encoder again for the camera's source
    }
    // Both threads use this function's locals by reference, so they are stopped and joined before
    // those go out of scope.
    done.store(true);
    frames.join();
    pace.join();
    // Round 19, the last, is odd and so selected the first camera.
    EXPECT_EQ(ZetAppCapturerGetCamera(&capturer_), &camera_);
}

// A statistics read asks the encoder with no capturer lock held and with a
// reference of its own. The read is stopped inside the encoder (its lock held
// here): the capturer answers meanwhile, the session hands the encoder back
// and drops its reference, and the read, let go, finishes on the encoder it
// held, whose last reference it drops (the sanitizers judge that part).
TEST_F(AppCapturerThreads, StatisticsReadHoldsTheEncoderNotTheCapturer) {
    // A second encoder for the same source, reported after the fixture's own. The statistics read
    // asks this one, and the test can drop its last reference without touching encoder_.
    ZetEncoderPlugIn *encoder = MakeEncoder();
    ASSERT_NE(encoder, nullptr);
    EncoderCreated(encoder);
    auto *svc = reinterpret_cast<ZetH264SvcEncoderPlugIn *>(encoder);
    // The count has the plug-in's own lock, not the inner encoder's lock that the test holds
    // below. It can therefore be read while the statistics read is stopped.
    const auto references = [encoder] {
        ZetMutexGuard guard(&encoder->lock);
        return encoder->refCount;
    };
    // Frames came in, so the read asks the encoder for its rate, under that lock.
    ZetRateTrackerUpdate(&svc->inputRate, 1, clock_.now());
    ZetMutexGuard inside(&svc->encoder.lock);
    // -1 until the read has finished, then 1 for an answer and 0 for a refusal.
    std::atomic<int> answered{-1};
    std::thread reader([&] {
        ZetAppCapturerVideoStatistics statistics;
        answered.store(ZetAppCapturerGetVideoStatistics(&capturer_, &statistics) ? 1 : 0);
    });
    std::atomic<bool> released{false};
    std::thread session;
    // Two references are the creator's and the read's own. Seeing the second one shows that the
    // read has got as far as the encoder, so what follows really happens in the middle of it.
    if (ZetTestWaitUntil([&] { return references() == 2; })) {
        session = std::thread([&] {
            // This needs the capturer's lock. If the read held that lock while waiting for the
            // encoder, the thread would stop here and released would stay false.
            ZetAppCapturerGetLimitFlags(&capturer_);
            EncoderReleased(encoder);
            released.store(true);
        });
        EXPECT_TRUE(ZetTestWaitUntil([&] { return released.load(); }))
            << "the capturer's lock is held while the encoder is asked";
    } else {
        ADD_FAILURE() << "the read took no reference of its own";
    }
    // Must come before the joins. The read waits for this lock, and the session thread might be
    // waiting for the read, so joining first could hang the test.
    inside.Release();
    if (session.joinable())
        session.join();
    else
        EncoderReleased(encoder);
    ZetCodecRelease(encoder); // the session's reference: the read or this drops the last
    reader.join();
    EXPECT_EQ(answered.load(), 1);
}

// A capturer in a call whose camera source reaches a recording encoder, and a
// renderer on the in-memory window system that shows the self-view.
class AppCapturerSends : public AppCapturer {
  protected:
    static constexpr const char *kCameraCodec = "CAMERA";

    // The window system is chosen before the user interface starts on it. Both are set up once for
    // the suite and undone in the opposite order.
    static void SetUpTestSuite() {
        ZetWindowSelectDisplay("");
        ASSERT_TRUE(ZetUiInitialize());
    }
    static void TearDownTestSuite() {
        ZetUiUninitialize();
        ZetWindowSelectDisplay(nullptr);
    }
    void SetUp() override {
        AppCapturer::SetUp();
        // The window layer's random waits taken at zero.
        ZetRandomSetTestSource(
            [](void *, uint8_t *buffer, ZetSizeT length) {
                memset(buffer, 0, length);
                return ZET_TRUE;
            },
            nullptr);
        capturer_call::BuildCall(&call_, &localUri_, "scip:127.0.0.1:5995;transport=TCP");
        ASSERT_NE(call_, nullptr);
        // The address of sent_ travels as the plug-in's context number, so the recording encoder
        // writes into this fixture. sent_ is a member and thus outlives the call that TearDown
        // ends.
        ASSERT_TRUE(ZetAppParticipantSetEncoderPlugIn(&call_, kCameraCodec, capturer_call::RecordingEncoderType(),
                                                      reinterpret_cast<uintptr_t>(&sent_)));
        Build(0xFFFFFFFFu, &call_);
    }
    void TearDown() override {
        // As the application does: the renderer goes first, as its windows
        // hold pictures from the capturer's frame pool.
        if (built_)
            ZetAppCapturerStopPreview(&capturer_);
        if (rendererBuilt_)
            ZetAppRendererDestruct(&renderer_);
        if (built_)
            ZetAppCapturerDestruct(&capturer_);
        built_ = false;
        if (call_ != nullptr)
            ZetAppParticipantDestruct(&call_);
        ZetUriDestruct(&localUri_);
        ZetRandomSetTestSource(nullptr, nullptr);
        AppCapturer::TearDown();
    }

    // The scripted camera offers every mode; the capturer is given only this one.
    void Use(const ZetVideoCapturerCapability &mode) {
        // Dropping the camera first makes the next selection start from a new record, even for the
        // same camera. The sending test relies on this: it expects a frame count of 6 for every
        // format.
        ASSERT_TRUE(ZetAppCapturerSetCamera(&capturer_, nullptr, nullptr, ZET_FALSE));
        ZetVector_ZetVideoCapturerCapability list;
        ZetVector_ZetVideoCapturerCapabilityConstructDefault(&list, allocator_);
        ZetVector_ZetVideoCapturerCapabilityPushBack(&list, &mode);
        const ZetBool selected = ZetAppCapturerSetCamera(&capturer_, &camera_, &list, ZET_FALSE);
        ZetVector_ZetVideoCapturerCapabilityDestruct(&list);
        ASSERT_TRUE(selected);
    }
    // Video started, its frames reaching the recording encoder.
    void StartVideo() {
        // Video is started first so that the source is in the session by the time the recording
        // encoder is armed for it.
        ASSERT_TRUE(ZetAppCapturerStartVideo(&capturer_));
        capturer_call::Arm(ZetAppParticipantGetLocalParticipant(&call_), &Record()->source, ZET_MEDIA_TYPE_VIDEO,
                           kCameraCodec, 90000, allocator_);
    }
    // The capture time is passed in, because the self-view test recognises a drawn frame by its
    // timestamp.
    void Deliver(const std::vector<uint8_t> &bytes, int64_t captureTime) {
        ZetVideoCapturerProcessFrame(&camera_, bytes.data(), (uint32_t)bytes.size(), captureTime, 0);
    }
    // A 1280x720 renderer whose self-view is a picture-in-picture window.
    ZetWindow *PreviewWindow() {
        ZetAppRenderer2dLayoutOptionsConstruct(&options_, 16, 9, 30, 0, ZET_FALSE, ZET_TRUE, ZET_FALSE);
        EXPECT_EQ(ZetAppRendererConstruct(&renderer_, 1280, 720, &options_, 16, -1, nullptr, nullptr, &call_, nullptr,
                                          allocator_),
                  &renderer_);
        rendererBuilt_ = true;
        ZetAppRendererSetPreviewMode(&renderer_, 1);
        // The lock covers just the lookup. The returned window belongs to the renderer, so it may
        // be used until TearDown destructs the renderer; null means that no preview window was
        // made.
        ZetMutexGuard guard(&renderer_.previewLock);
        return renderer_.view->previewWindow != nullptr ? &renderer_.view->previewWindow->window : nullptr;
    }

    ZetUri localUri_{};
    ZetAppParticipantHandle call_ = nullptr;
    capturer_call::SentLog sent_;
    ZetAppRenderer2dLayoutOptions options_{};
    ZetAppRenderer renderer_;
    bool rendererBuilt_ = false;
};

int MaxDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    // Two bytes differ by at most 255, so 256 for unequal sizes fails whatever tolerance a caller
    // allows. The loop stops at the shorter vector and cannot lower the value.
    int worst = a.size() == b.size() ? 0 : 256;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        worst = std::max(worst, std::abs((int)a[i] - (int)b[i]));
    return worst;
}

// What reaches the media session is the centred crop in I420, scaled by the
// effective ratio; once video has stopped nothing more does, though the
// self-view keeps the camera delivering.
TEST_F(AppCapturerSends, SendsTheCroppedPictureUntilVideoStops) {
    const char *formats[] = {"YUY2", "NV12", "BGRA"};
    std::vector<ZetVideoCapturerCapability> modes;
    for (const char *format : formats)
        modes.push_back(Mode(format, 640, 480, 33333333));
    ASSERT_NE(Camera(modes), nullptr);
    struct Ratio {
        uint32_t numerator, denominator;
        int width, height;
    };
    const Ratio ratios[] = {{1, 1, 640, 360}, {3, 4, 480, 270}, {1, 2, 320, 180}};
    for (size_t f = 0; f < modes.size(); ++f) {
        SCOPED_TRACE(formats[f]);
        Use(modes[f]);
        ASSERT_TRUE(ZetAppCapturerStartPreview(&capturer_, nullptr));
        StartVideo();
        const std::vector<uint8_t> frame = Picture(formats[f], 640, 480);
        for (const Ratio &r : ratios) {
            SCOPED_TRACE(std::to_string(r.numerator) + "/" + std::to_string(r.denominator));
            {
                ZetMutexGuard guard(&capturer_.lock);
                capturer_.effectiveRatio = ZetAppCapturerRatio{r.numerator, r.denominator};
            }
            // The count before the frame is also the index of the picture it adds. Delivery runs
            // through to the encoder on this thread, so the picture is there when Deliver returns.
            const size_t before = sent_.videoCount();
            Deliver(frame, 1);
            ASSERT_EQ(sent_.videoCount(), before + 1);
            EXPECT_LE(MaxDifference(sent_.picture(before),
                                    SwscaleI420(formats[f], frame, 640, 480, 640, 360, r.width, r.height)),
                      2);
        }
        ZetAppCapturerStopVideo(&capturer_);
        const size_t sent = sent_.videoCount();
        for (int i = 0; i < 3; ++i)
            Deliver(frame, 1);
        EXPECT_EQ(sent_.videoCount(), sent) << "nothing reaches the session after the stop";
        // Three frames for the ratios and three after the stop. The count starts at 0 for each
        // format because Use gives the camera a new record.
        EXPECT_EQ(Record()->frameCount, 6u) << "the self-view kept the camera delivering";
        ZetAppCapturerStopPreview(&capturer_);
    }
}

// A frame inside the encoder when video stops holds the stop back: once
// ZetAppCapturerStopVideo has returned, no frame is still on its way.
TEST_F(AppCapturerSends, StopVideoWaitsForTheFrameBeingSent) {
    const ZetVideoCapturerCapability mode = Mode("I420", 640, 480, 33333333);
    ASSERT_NE(Camera({mode}), nullptr);
    Use(mode);
    // The self-view keeps the camera running, so the stop does not wait on it.
    ASSERT_TRUE(ZetAppCapturerStartPreview(&capturer_, nullptr));
    StartVideo();
    const std::vector<uint8_t> frame(640 * 480 * 3 / 2, 100);
    // With the gate closed a frame that reaches the recording encoder stays inside it. The camera
    // thread is then stuck there until the gate opens.
    sent_.setGate(true);
    std::thread camera([&] { Deliver(frame, 1); });
    // Video is stopped only when the frame is known to be inside the encoder; otherwise the stop
    // could come first and there would be nothing to wait for.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return sent_.waiting.load() == 1; }));
    std::atomic<bool> stopped{false};
    std::atomic<size_t> sentAtStop{0};
    std::thread stop([&] {
        ZetAppCapturerStopVideo(&capturer_);
        // Read right after the stop returns and stored before the flag is set. A stop that did not
        // wait would find 0 here, as the frame is still behind the gate.
        sentAtStop = sent_.videoCount();
        stopped = true;
    });
    // A stop that does not wait returns within this grace; one that waits stays.
    ZetTestWaitUntil([&] { return stopped.load(); }, std::chrono::milliseconds(300));
    sent_.setGate(false);
    camera.join();
    stop.join();
    EXPECT_EQ(sent_.videoCount(), 1u);
    EXPECT_EQ(sentAtStop.load(), 1u) << "the frame in the encoder was still on its way after the stop";
}

// The self-view shows every preview-period-th frame: whole encode periods,
// at most 30 pictures a second.
TEST_F(AppCapturerSends, SelfViewShowsEveryPreviewPeriodthFrame) {
    const ZetVideoCapturerCapability fps30 = Mode("I420", 640, 480, 33333333);
    const ZetVideoCapturerCapability fps60 = Mode("I420", 640, 480, 16666666);
    ASSERT_NE(Camera({fps30, fps60}), nullptr);
    ZetWindow *window = PreviewWindow();
    ASSERT_NE(window, nullptr);
    struct Case {
        const char *name;
        const ZetVideoCapturerCapability &mode;
        uint32_t maxEncodeRate; // 0: self-view alone
        std::vector<uint32_t> shown;
    };
    // The period is a whole number of encode periods that brings the rate to 30 or less. At 60
    // frames alone it is 2, giving 30. With the encoder held to 20, one encode period is 3 camera
    // frames, and 60 / 3 = 20 is already low enough.
    const Case cases[] = {
        {"30 fps: every frame", fps30, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"60 fps: every second", fps60, 0, {0, 2, 4, 6, 8, 10}},
        {"60 fps encoded at 20: every third", fps60, 20, {0, 3, 6, 9}},
    };
    const std::vector<uint8_t> frame(640 * 480 * 3 / 2, 100);
    // Runs on across the cases without starting again, so a picture left in the window from an
    // earlier case cannot match a new frame's timestamp.
    int64_t time = 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Use(c.mode);
        if (c.maxEncodeRate != 0) {
            StartVideo();
            ZetAppCapturerSetMaxEncodeRate_(&capturer_, c.maxEncodeRate);
        }
        ASSERT_TRUE(ZetAppCapturerStartPreview(&capturer_, &renderer_));
        std::vector<uint32_t> shown;
        for (uint32_t i = 0; i < 12; ++i) {
            Deliver(frame, ++time);
            // Drawn before the next one comes, so the queue never refuses a frame.
            ASSERT_TRUE(ZetTestWaitUntil([&] {
                // The window's own thread draws, so its queue and current frame are looked at
                // under its frame lock.
                ZetMutexGuard guard(&window->frameLock);
                return ZetDeque_ZetWindowFrameSize(&window->frames) == 0;
            }));
            ZetMutexGuard guard(&window->frameLock);
            // A frame that the capturer skipped also leaves the queue empty, but the window then
            // still holds an older picture. Comparing the timestamp tells the two apart.
            if (window->currentFrame.timestamp == time)
                shown.push_back(i);
        }
        EXPECT_EQ(shown, c.shown);
        ZetAppCapturerStopPreview(&capturer_);
        ZetAppCapturerStopVideo(&capturer_);
    }
}

} // namespace
