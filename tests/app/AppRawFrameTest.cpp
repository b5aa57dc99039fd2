// Frames fed in room-system mode: the picture the source receives against
// ffmpeg's own rgb24 to yuv420p conversion of the same bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AppLogicTestHarness.h"
#include "app/AppCallObjects.h"
#include "app/AppRawFrame.h"
#include "app/NorvuClientEngine.h"
#include "client/ZetLocalParticipant.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"
#include "video/ZetVideoFrame.h"

namespace {

// Feeds frames to the application's send path and looks at what would reach a media source. The
// fixture puts RawReceived::Send in the sender's place, a test feeds a frame, and the recorder
// leaves the frame's size, time, ids and pixels in static fields for the test to read. One test
// calls AppSendRawFrame directly and measures the picture against the ffmpeg program's output; the
// other posts in-events through the GUI handler and checks which of them lead to a frame. The
// statics outlive a posting, so the count is set to zero before each one, while the other fields
// keep the last frame's values until a new frame arrives.
struct RawReceived {
    static inline int frames = 0;
    static inline uint32_t sourceId = 0;
    static inline ZetClientMediaSession *session = nullptr;
    static inline int64_t captureTime = 0;
    static inline uint32_t width = 0, height = 0;
    static inline std::vector<uint8_t> planes; // Y, U, V without padding
    static uint32_t Send(ZetClientMediaSession *s, uint32_t id, ZetMediaFrame *frame) {
        ++frames;
        session = s;
        sourceId = id;
        // The frame is taken to be a video frame with a 4:2:0 payload without a check of its kind,
        // so the recorder fits just the picture paths tested here.
        const ZetVideoFrame *video = reinterpret_cast<const ZetVideoFrame *>(frame);
        captureTime = video->captureTime;
        const ZetYuv420Image *image = static_cast<const ZetYuv420Image *>(ZetVideoFrameGetPayload(video));
        width = ZetYuv420ImageGetWidth(image);
        height = ZetYuv420ImageGetHeight(image);
        planes.clear();
        const auto copy = [](const uint8_t *data, uint32_t stride, uint32_t w, uint32_t h) {
            // Rows are copied one by one because the stride may exceed the visible width. With w 4
            // and a stride of 16, row 1 starts at byte 16 and adds 4 bytes, so the padding never
            // enters the comparison.
            for (uint32_t r = 0; r < h; ++r)
                planes.insert(planes.end(), data + r * stride, data + r * stride + w);
        };
        copy(ZetYuv420ImageGetYData(image), ZetYuv420ImageGetYStride(image), width, height);
        // Chroma sides are half the luma sides, rounded up. A 64x48 picture gives 3072 Y bytes and
        // 32x24 = 768 for U and for V, 4608 in total.
        copy(ZetYuv420ImageGetUData(image), ZetYuv420ImageGetUStride(image), (width + 1) / 2, (height + 1) / 2);
        copy(ZetYuv420ImageGetVData(image), ZetYuv420ImageGetVStride(image), (width + 1) / 2, (height + 1) / 2);
        return 7; // no media connection: the feed does not care
    }
};

class RawFrame : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep test runs going on at the same time from sharing
        // in.rgb and out.yuv.
        folder_ = std::filesystem::temp_directory_path() /
                  ("zet-raw-" + std::to_string(getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
        AppRawFrameSetSender(RawReceived::Send);
        RawReceived::frames = 0;
    }
    void TearDown() override {
        AppRawFrameSetSender(nullptr);
        std::filesystem::remove_all(folder_);
    }
    // yuv420p of the rgb24 bytes as ffmpeg makes it, flipped when asked.
    std::vector<uint8_t> Ffmpeg(const std::vector<uint8_t> &rgb, int w, int h, bool flip) {
        const std::string in = (folder_ / "in.rgb").string(), out = (folder_ / "out.yuv").string();
        // The stream is a temporary that closes at the end of this statement, so the bytes are on
        // file before ffmpeg opens it.
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(rgb.data()), (long)rgb.size());
        // Raw input has no header, so pixel format and size must stand before -i, where they
        // describe the input; the later -pix_fmt applies to the output. The shell gets the paths
        // in single quotes, so they must not contain one.
        const std::string command = "ffmpeg -nostdin -loglevel error -y -f rawvideo -pix_fmt rgb24 -s " +
                                    std::to_string(w) + "x" + std::to_string(h) + " -i '" + in + "' " +
                                    (flip ? "-vf vflip " : "") + "-f rawvideo -pix_fmt yuv420p '" + out + "'";
        // ASSERT cannot be used in a function that returns a value, so a failed run is recorded
        // and the function goes on. An output that cannot be opened yields an empty vector, which
        // the caller's size check catches.
        EXPECT_EQ(system(command.c_str()), 0);
        std::ifstream file(out, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
    }
    std::filesystem::path folder_;
};

// A picture with edges, gradients and saturated colours.
std::vector<uint8_t> RawPattern(int w, int h) {
    std::vector<uint8_t> rgb;
    rgb.reserve((size_t)w * h * 3);
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            // Blue forms a checker of eight by eight cells. At 64x48 a cell is 8 wide and 6 high:
            // row 0, column 0 gives 0 + 0, even, so 230, and row 0, column 8 gives 0 + 1, odd, so
            // 20.
            const bool block = ((r * 8 / h) + (c * 8 / w)) % 2 == 0;
            // Red runs from 0 at the left to 255 at the right, and green likewise from top to
            // bottom, which makes a vertical flip visible. Both sides must be at least 2, or the
            // division is by zero.
            rgb.push_back((uint8_t)(c * 255 / (w - 1)));
            rgb.push_back((uint8_t)(r * 255 / (h - 1)));
            rgb.push_back(block ? 230 : 20);
        }
    }
    return rgb;
}

// Peak signal-to-noise ratio in decibels over the bytes of a; b must be at least as long. Equal
// inputs would divide by zero and get 99 instead, and so does an empty a, which is why sizes are
// checked first. If every byte is off by 1, the result is 10 * log10(65025), about 48; the limit
// of 40 allows a mean squared error of about 6.5.
double RawPsnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}

// Upright and bottom-up frames reach the source upright, as ffmpeg converts
// them (the bottom-up one as ffmpeg's vertical flip of the stored rows).
TEST_F(RawFrame, SourceReceivesTheConvertedPictureUpright) {
    ZetTestAllocator allocator;
    ZetTestClock clock;
    // Monotonic time now comes from the test clock, which stands still unless moved, so the
    // capture time can be compared for equality.
    clock.driveMonotonicTime();
    struct Case {
        int w, h;
        bool bottomUp;
    };
    const Case cases[] = {{64, 48, false}, {64, 48, true}, {1280, 720, false}, {1280, 720, true}};
    // A made-up address that must not be dereferenced; the test checks that it arrives unchanged.
    auto *session = reinterpret_cast<ZetClientMediaSession *>(uintptr_t{0x5e55});
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.bottomUp ? " bottom-up" : ""));
        const std::vector<uint8_t> rgb = RawPattern(c.w, c.h);
        const std::vector<uint8_t> expected = Ffmpeg(rgb, c.w, c.h, c.bottomUp);
        ASSERT_EQ(expected.size(), (size_t)c.w * c.h * 3 / 2);
        RawReceived::frames = 0;
        // The sign of the height gives the row order: 48 means the first stored row is the top
        // one, -48 means it is the bottom one. The bytes are the same in both cases.
        AppSendRawFrame(rgb.data(), c.bottomUp ? -c.h : c.h, (uint32_t)c.w, session, 3, allocator);
        ASSERT_EQ(RawReceived::frames, 1);
        EXPECT_EQ(RawReceived::session, session);
        EXPECT_EQ(RawReceived::sourceId, 3u);
        EXPECT_EQ(RawReceived::captureTime, clock.now());
        ASSERT_EQ(RawReceived::width, (uint32_t)c.w);
        ASSERT_EQ(RawReceived::height, (uint32_t)c.h);
        ASSERT_EQ(RawReceived::planes.size(), expected.size());
        // The planes follow each other as Y, U, V, so the first w * h bytes are luma and the
        // remaining half as many are chroma.
        const size_t luma = (size_t)c.w * c.h;
        const std::vector<uint8_t> gotY(RawReceived::planes.begin(), RawReceived::planes.begin() + luma);
        const std::vector<uint8_t> wantY(expected.begin(), expected.begin() + luma);
        const std::vector<uint8_t> gotUv(RawReceived::planes.begin() + luma, RawReceived::planes.end());
        const std::vector<uint8_t> wantUv(expected.begin() + luma, expected.end());
        // The whole picture as ffmpeg's psnr filter averages it, and luma alone;
        // chroma sits lower at the checker's sharp colour edges (the two
        // subsample differently) but a swapped or shifted plane is far below.
        EXPECT_GT(RawPsnr(RawReceived::planes, expected), 40.0);
        EXPECT_GT(RawPsnr(gotY, wantY), 40.0);
        EXPECT_GT(RawPsnr(gotUv, wantUv), 35.0);
        // Upside down would be far off: the test tells the two orders apart.
        const std::vector<uint8_t> flipped = Ffmpeg(rgb, c.w, c.h, !c.bottomUp);
        // 30 dB is a mean squared error of about 65, ten times what the match above allows, so no
        // picture can pass both checks.
        EXPECT_LT(RawPsnr(gotY, std::vector<uint8_t>(flipped.begin(), flipped.begin() + luma)), 30.0);
    }
}

// In-event 1503 reaches the page-fed source only in room-system mode and
// while that source is built; 602 only with a 4:2:0 picture whose size the
// posting's check covers.
TEST_F(RawFrame, InEventFeedsTheApplicationSource) {
    ZetTestAllocator allocator;
    AppLogic logic{};
    logic.operations = AppLogicHarness::FakeOperations();
    ASSERT_NE(AppLogicConstruct(&logic, nullptr, nullptr, 0, nullptr, allocator), nullptr);
    auto objects = std::make_unique<ZetAppObj>();
    auto participant = std::make_unique<ZetLocalParticipant>();
    objects->localParticipant = participant.get();
    ASSERT_NE(ZetLocalSourceConstruct(&objects->appShareSource, ZET_MEDIA_TYPE_APPLICATION, "Application", nullptr,
                                      nullptr, allocator),
              nullptr);
    logic.appObj = objects.get();

    // Eight bytes of width and height come before 4 * 2 * 3 = 24 bytes of pixels. The height of -2
    // marks a bottom-up picture and must arrive as 2.
    std::vector<uint8_t> record(8 + 4 * 2 * 3, 0x80);
    const uint32_t width = 4;
    const int32_t height = -2;
    memcpy(record.data(), &width, 4);
    memcpy(record.data() + 4, &height, 4);
    struct Case {
        uint8_t roomSystem, built;
        int frames;
    };
    for (const Case c : {Case{1, 1, 1}, Case{0, 1, 0}, Case{1, 0, 0}}) {
        SCOPED_TRACE(std::to_string(c.roomSystem) + std::to_string(c.built));
        logic.roomSystem = c.roomSystem;
        objects->appShareSourceBuilt = c.built;
        RawReceived::frames = 0;
        AppLogicEvent event{APP_EVENT_SOURCE_GUI, NORVU_CLIENT_IN_EVENT_RAW_FRAME, record.data(),
                            (uint32_t)record.size()};
        AppLogicGetDefaultHandlers()->source[APP_EVENT_SOURCE_GUI](&logic, &event);
        ASSERT_EQ(RawReceived::frames, c.frames);
        if (c.frames != 0) {
            EXPECT_EQ(RawReceived::session, &participant->mediaSession);
            EXPECT_EQ(RawReceived::sourceId, ZetLocalSourceGetNumber(&objects->appShareSource));
            EXPECT_EQ(RawReceived::width, 4u);
            EXPECT_EQ(RawReceived::height, 2u);
        }
    }

    // In-event 602: 4:2:0 pictures of even sides only, whatever the mode.
    struct PageFrame {
        const char *format;
        uint32_t width, height;
        int frames;
    };
    // Room-system mode is off to show that 602 does not depend on it. The built flag is set again
    // because the last case above left it at 0.
    logic.roomSystem = 0;
    objects->appShareSourceBuilt = 1;
    for (const PageFrame c : {PageFrame{"I420", 4, 2, 1}, PageFrame{"NV12", 4, 2, 1}, PageFrame{"I420", 3, 2, 0},
                              PageFrame{"I420", 4, 3, 0}, PageFrame{"*420", 4, 2, 0}, PageFrame{"YUY2", 4, 2, 0}}) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        // A 16-byte head, then w * h * 3 / 2 bytes of picture: 28 bytes in total for 4x2.
        std::vector<uint8_t> page(16 + c.width * c.height * 3 / 2, 0x50);
        NorvuClientInEventSendFrame head{c.width, c.height, 0, 0};
        ZetMediaFormat format;
        head.format = ZetMediaFormatConstructFromString(&format, c.format)->value;
        memcpy(page.data(), &head, sizeof head);
        // The refused pictures must pass the size check too, so that a count of 0 comes from the
        // handler's own test of format and sides.
        ASSERT_TRUE(NorvuClientCheckInEventSize(NORVU_CLIENT_IN_EVENT_SEND_FRAME, page.data(), (uint32_t)page.size()));
        RawReceived::frames = 0;
        AppLogicEvent event{APP_EVENT_SOURCE_GUI, NORVU_CLIENT_IN_EVENT_SEND_FRAME, page.data(), (uint32_t)page.size()};
        AppLogicGetDefaultHandlers()->source[APP_EVENT_SOURCE_GUI](&logic, &event);
        ASSERT_EQ(RawReceived::frames, c.frames);
        if (c.frames != 0) {
            EXPECT_EQ(RawReceived::width, c.width);
            // The fill byte shows that the picture is read from behind the head, whose own first
            // byte belongs to the width.
            EXPECT_EQ(RawReceived::planes[0], 0x50);
        }
    }
    // The objects belong to this test, so they are detached before AppLogicDestruct runs, and the
    // source's reference is dropped while they still exist.
    logic.appObj = nullptr;
    ZetLocalSourceImplRemoveReference(objects->appShareSource.impl);
    AppLogicDestruct(&logic);
}

} // namespace
