// The window dump on in-memory windows: file names made safe from the titles,
// the presented picture written whole for both drawing methods, and the
// per-window rate limit on the test clock.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ZetInMemoryWindowsTest.h"
#include "appframework/ZetDirectXRenderer.h"
#include "appframework/ZetWindow.h"
#include "appframework/ZetWindowDump.h"
#include "devices/ZetPpm.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestClock.h"

namespace {

// Characters outside letters, digits, underscore and hyphen become underscores, a run of them just
// one: the six characters ../../ give a single underscore, as do the three bytes of the accented
// letter and apostrophe in the accented title. An empty or null title becomes window.
TEST(WindowDumpNames, TitlesBecomeSafeFileNames) {
    const std::string longTitle(200, 'a');
    // The cut applies to the title alone; the suffix is added after it, so the whole name is
    // longer than the limit.
    std::string longName(ZET_WINDOW_DUMP_TITLE_MAX, 'a');
    longName += "-s1.ppm";
    struct Case {
        const char *title;
        // A non-zero source gives the suffix -s and its number, whatever the serial: source 1234
        // with serial 7 ends in -s1234. With source 0 the window's serial is used, as in -w7.
        uint32_t source, serial;
        std::string name;
    } cases[] = {
        {"Conference", 0, 7, "Conference-w7.ppm"},
        {"Bob Baker", 1234, 7, "Bob_Baker-s1234.ppm"},
        {"../../etc/passwd", 5, 1, "_etc_passwd-s5.ppm"},
        {"..", 0, 3, "_-w3.ppm"},
        {".hidden", 2, 1, "_hidden-s2.ppm"},
        {"", 0, 2, "window-w2.ppm"},
        {nullptr, 4, 2, "window-s4.ppm"},
        {"Zo\xc3\xab's caf\xc3\xa9", 9, 1, "Zo_s_caf_-s9.ppm"}, // UTF-8 and punctuation
        {"a\nb\\c\td", 0, 1, "a_b_c_d-w1.ppm"},
        {"already_safe-name", 0, 1, "already_safe-name-w1.ppm"},
        {longTitle.c_str(), 1, 1, longName},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ZetWindowDumpFileName(c.title, c.source, c.serial), c.name) << (c.title ? c.title : "(null)");
}

// A frame of one grey level: the picture presented is that grey, so pictures
// of two levels tell which frame a file holds.
struct DumpFrame {
    ZetYuv420Image image;
    ZetVideoFrame frame;
    // Chroma of 128 is neutral, which leaves grey. The chroma planes have half the width and
    // height, so rows in the lower half of the loop fill luma alone; sizes are expected to be
    // even. Rows are addressed by stride, which may exceed the width.
    DumpFrame(ZetAllocator *allocator, uint32_t width, uint32_t height, uint8_t luma) {
        ZetYuv420ImageConstruct(&image, width, height, nullptr, allocator);
        for (uint32_t y = 0; y < height; y++) {
            std::memset(ZetYuv420ImageGetYData(&image) + y * ZetYuv420ImageGetYStride(&image), luma, width);
            if (y < height / 2) {
                std::memset(ZetYuv420ImageGetUData(&image) + y * ZetYuv420ImageGetUStride(&image), 128, width / 2);
                std::memset(ZetYuv420ImageGetVData(&image) + y * ZetYuv420ImageGetVStride(&image), 128, width / 2);
            }
        }
        ZetVideoFrameConstruct(&frame, &image, 1, 1, 0, 0, allocator);
    }
    // The frame was built on the image, so it is destructed first.
    ~DumpFrame() {
        ZetVideoFrameDestruct(&frame);
        ZetYuv420ImageDestruct(&image);
    }
};

struct DumpPicture {
    // Stays false when the file is missing or does not parse, so a caller can tell that from a
    // picture.
    bool read = false;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> bgra;
};

class WindowDump : public ZetInMemoryWindowsTest {
  protected:
    void SetUp() override {
        ZetInMemoryWindowsTest::SetUp();
        // mkdtemp writes the unique name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char folder[] = "/tmp/zet_window_dump_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        // Time then moves just when a test sets it, which makes the interval checks exact.
        clock_.driveMonotonicTime();
        ZetWindowDumpSetFolder(folder_.c_str());
    }
    // Dumping is switched off before the folder is removed, so nothing is written into a folder
    // being deleted. The base class is torn down last, the reverse of SetUp.
    void TearDown() override {
        ZetWindowDumpSetFolder(nullptr);
        std::filesystem::remove_all(folder_);
        ZetInMemoryWindowsTest::TearDown();
    }
    ZetWindow *Make(ZetWindow *window, const char *title, bool backBuffer) {
        if (ZetWindowConstruct(window, title, 64, 48, nullptr, nullptr, allocator_) == nullptr)
            return nullptr;
        ZetWindowShow(window);
        if (backBuffer) {
            // ASSERT cannot be used here, since it returns void and this function returns a
            // pointer.
            EXPECT_TRUE(ZetWindowSetBackBufferMode(window, ZET_TRUE));
        }
        return window;
    }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(folder_))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }
    DumpPicture Read(const std::string &name) {
        DumpPicture picture;
        std::ifstream in(folder_ + "/" + name, std::ios::binary);
        // The extra parentheses around the first argument keep this from being parsed as a
        // function declaration.
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        uint8_t *bgra = nullptr;
        if (!ZetPpmRead(bytes.data(), bytes.size(), allocator_, &bgra, &picture.width, &picture.height))
            return picture;
        picture.bgra.assign(bgra, bgra + (size_t)picture.width * picture.height * 4);
        // The size must be the one allocated, width times height times 4, which is the length just
        // copied.
        ZetAllocatorDeallocate(allocator_, bgra, picture.bgra.size());
        picture.read = true;
        return picture;
    }
    // The picture the window's device presented last: the back buffer, or the
    // window picture the back-buffer method scales it into.
    static bool Presented(const DumpPicture &picture, ZetWindow *window) {
        const ZetDirectXRendererDevice *device = &window->renderer->device;
        // The window picture exists just for the scaling method, so its presence tells which
        // buffer was shown and which dimensions go with it. The tests call this after a draw they
        // waited for, when the device is no longer being drawn to.
        const bool scaled = device->windowPixels != nullptr;
        const uint8_t *pixels = scaled ? device->windowPixels : device->backBuffer;
        const uint32_t w = scaled ? device->windowWidth : device->backBufferWidth;
        const uint32_t h = scaled ? device->windowHeight : device->backBufferHeight;
        if (!picture.read || picture.width != w || picture.height != h)
            return false;
        // Three bytes of each four are compared, because a PPM file stores colour without alpha.
        for (size_t i = 0; i < (size_t)w * h; i++)
            if (std::memcmp(&picture.bgra[i * 4], &pixels[i * 4], 3) != 0)
                return false;
        return true;
    }
    // One byte of the first pixel is enough for a uniform grey frame. An unread picture gives 0,
    // which the checks for a brighter level reject.
    static uint8_t Grey(const DumpPicture &picture) { return picture.bgra.empty() ? 0 : picture.bgra[0]; }

    ZetTestAllocator allocator_;
    ZetTestClock clock_;
    std::string folder_;
};

TEST_F(WindowDump, PresentedPictureIsWrittenWholeUnderItsSourcesName) {
    for (bool backBuffer : {false, true}) {
        SCOPED_TRACE(backBuffer ? "back-buffer method" : "surface method");
        ZetWindow window;
        ASSERT_NE(Make(&window, "Conference", backBuffer), nullptr);
        // The file is then named after the source, not after the window's title Conference.
        ZetWindowSetSource(&window, "Alice Able", 42);
        DumpFrame frame(allocator_, 32, 24, 180);
        ASSERT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &frame.frame), ZET_DIRECTX_RESULT_DRAWN);
        // One file, no temporary left beside it, holding what the window shows.
        ASSERT_EQ(Files(), std::vector<std::string>{"Alice_Able-s42.ppm"});
        const DumpPicture picture = Read("Alice_Able-s42.ppm");
        EXPECT_EQ(picture.width, 64u);
        EXPECT_EQ(picture.height, 48u);
        EXPECT_TRUE(Presented(picture, &window));
        EXPECT_GT(Grey(picture), 150); // the frame, not the black background
        ZetWindowDestruct(&window);
        // The second method starts with an empty folder and a full interval later, so neither an
        // old file nor an earlier write can decide its result.
        std::filesystem::remove(folder_ + "/Alice_Able-s42.ppm");
        clock_.set(clock_.now() + ZET_WINDOW_DUMP_INTERVAL);
    }
}

TEST_F(WindowDump, EachWindowWritesAtMostOncePerIntervalTheLatestPicture) {
    ZetWindow first, second;
    ASSERT_NE(Make(&first, "First", false), nullptr);
    ASSERT_NE(Make(&second, "Second", false), nullptr);
    // No source is set on these windows, so their serials make the names distinct.
    const std::string firstName = ZetWindowDumpFileName("First", 0, first.serial);
    const std::string secondName = ZetWindowDumpFileName("Second", 0, second.serial);
    DumpFrame dark(allocator_, 32, 24, 60), light(allocator_, 32, 24, 200);
    ASSERT_EQ(ZetWindowRenderVideoFrameAndWait(&first, &dark.frame), ZET_DIRECTX_RESULT_DRAWN);
    // The level is measured from the first dump and not assumed, since colour conversion decides
    // what luma 60 turns into.
    const uint8_t darkGrey = Grey(Read(firstName));
    ASSERT_GT(darkGrey, 0);
    // Within the interval the file keeps its picture; another window has its own.
    struct Step {
        // The advances add up: 0, then one unit short of the interval, then exactly the interval.
        // The last step shows that a write is due at the boundary itself.
        ZetTime advance;
        bool expectLight; // the first window's file holds the light frame
    } steps[] = {{0, false}, {ZET_WINDOW_DUMP_INTERVAL - 1, false}, {1, true}};
    for (const Step &s : steps) {
        clock_.set(clock_.now() + s.advance);
        ASSERT_EQ(ZetWindowRenderVideoFrameAndWait(&first, &light.frame), ZET_DIRECTX_RESULT_DRAWN);
        const DumpPicture picture = Read(firstName);
        ASSERT_TRUE(picture.read);
        // The window shows the light frame in each step, so the file matches it just when a new
        // dump was written; before that it still holds the dark one.
        EXPECT_EQ(Presented(picture, &first), s.expectLight) << s.advance;
        EXPECT_EQ(Grey(picture) != darkGrey, s.expectLight) << s.advance;
    }
    // The first window wrote at this same clock value, so a limit shared between windows would
    // suppress this dump.
    ASSERT_EQ(ZetWindowRenderVideoFrameAndWait(&second, &dark.frame), ZET_DIRECTX_RESULT_DRAWN);
    EXPECT_TRUE(Presented(Read(secondName), &second));
    std::vector<std::string> both{firstName, secondName};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(Files(), both);
    // Off, nothing more is written.
    ZetWindowDumpSetFolder(nullptr);
    // A full interval has passed, so the rate limit would allow a write; the unset folder alone
    // explains why the dark picture stays.
    clock_.set(clock_.now() + ZET_WINDOW_DUMP_INTERVAL);
    ASSERT_EQ(ZetWindowRenderVideoFrameAndWait(&second, &light.frame), ZET_DIRECTX_RESULT_DRAWN);
    EXPECT_EQ(Grey(Read(secondName)), darkGrey);
    ZetWindowDestruct(&first);
    ZetWindowDestruct(&second);
}

} // namespace
