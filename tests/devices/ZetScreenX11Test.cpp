// The X11 screen on an Xvfb server started by each test, checked against
// ffmpeg's x11grab and xdotool.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "devices/ZetScreen.h"
#include "devices/ZetWindowCapturer.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestPeer.h"
#include "support/ZetTestWait.h"
#include "support/ZetTestXvfb.h"

namespace {

const ZetTestPeerProgram kXvfb{"Xvfb", {}, "Xvfb (package xvfb)"};
const ZetTestPeerProgram kXdotool{"xdotool", {}, "xdotool (package xdotool)"};
const ZetTestPeerProgram kFfmpeg{"ffmpeg", {"-version"}, "ffmpeg (package ffmpeg)"};
const ZetTestPeerProgram kXwd{"xwd", {}, "xwd (package x11-apps)"};

// The casts come before the shifts because a byte would otherwise become a signed int, which 0x80
// or more shifted by 24 overflows. Bytes 00 00 05 00 give 1280. The caller must make sure that at
// + 3 is inside the dump.
uint32_t BigEndian32(const std::vector<uint8_t> &bytes, size_t at) {
    return (uint32_t)bytes[at] << 24 | (uint32_t)bytes[at + 1] << 16 | (uint32_t)bytes[at + 2] << 8 | bytes[at + 3];
}

// An Xvfb server of 1280 × 720 with a client connection that makes windows.
class ScreenX11Test : public ::testing::Test {
  protected:
    // The test makes windows over client_, while screen_ is opened separately by display name.
    // Changes made on the first must therefore have reached the server before the second is asked
    // about them.
    void SetUp() override {
        ZET_TEST_PEER_FIND(xvfb, kXvfb);
        client_ = ZetTestXvfbStart(&server_, xvfb, &name_);
        ASSERT_NE(client_, nullptr) << name_ << " " << server_.Output();
        screen_ = ZetScreenX11Open(name_.c_str());
        ASSERT_NE(screen_, nullptr);
    }
    // This also runs when SetUp stopped early, so client_ may still be null. The connections are
    // closed here, before the server_ member is destroyed.
    void TearDown() override {
        ZetScreenX11Close(screen_);
        if (client_ != nullptr)
            XCloseDisplay(client_);
    }
    // The border is 0 wide, so the window's rectangle is just the given size, and the server
    // paints the background colour itself without any drawing by the test. XSync returns only once
    // the server has handled the requests, so the window exists for other connections too.
    Window MakeWindow(int x, int y, unsigned width, unsigned height, unsigned long rgb) {
        Window window = XCreateSimpleWindow(client_, DefaultRootWindow(client_), x, y, width, height, 0, 0, rgb);
        XMapWindow(client_, window);
        XSync(client_, False);
        return window;
    }

    ZetTestPeerProcess server_;
    std::string name_;
    Display *client_ = nullptr;
    ZetScreen *screen_ = nullptr;
};

// The process id keeps test processes running side by side from sharing a file. The caller removes
// the file.
std::string X11TempPath(const char *what) {
    return std::string(testing::TempDir()) + "screen_x11_" + std::to_string(getpid()) + "_" + what;
}

// The class is the second text of WM_CLASS; a window without one has none.
TEST_F(ScreenX11Test, ClassNamesComeFromWmClass) {
    const Window named = MakeWindow(10, 10, 50, 50, 0x202020);
    // XClassHint holds pointers to non-const char, so these are arrays. The instance name goes
    // first and the class second.
    char instance[] = "norvu-test", className[] = "NorvuTestWindow";
    XClassHint hint{instance, className};
    XSetClassHint(client_, named, &hint);
    const Window plain = MakeWindow(80, 10, 50, 50, 0x202020);
    XSync(client_, False);
    char text[ZET_SCREEN_MAX_TEXT];
    ASSERT_TRUE(screen_->ops->className(screen_->context, named, text, sizeof text));
    EXPECT_STREQ(text, "NorvuTestWindow");
    // Six bytes hold five characters and the terminator, so the name is cut to "Norvu" and the
    // call still succeeds.
    char small[6];
    ASSERT_TRUE(screen_->ops->className(screen_->context, named, small, sizeof small));
    EXPECT_STREQ(small, "Norvu");
    EXPECT_FALSE(screen_->ops->className(screen_->context, plain, text, sizeof text));
}

TEST_F(ScreenX11Test, TheDesktopGrabEqualsFfmpegs) {
    ZET_TEST_PEER_FIND(ffmpeg, kFfmpeg);
    MakeWindow(100, 50, 300, 200, 0xCC2040);
    MakeWindow(300, 150, 400, 300, 0x10A0F0);
    // Right and bottom are exclusive, so this is the whole 1280 by 720 screen.
    const ZetRect all{0, 0, 1280, 720};
    std::vector<uint8_t> ours(1280 * 720 * 4);
    ASSERT_TRUE(screen_->ops->grab(screen_->context, &all, ours.data()));
    const std::string path = X11TempPath("grab.raw");
    // The pointer is left out of ffmpeg's picture with -draw_mouse 0, as it would otherwise count
    // as differing pixels.
    ASSERT_EQ(ZetTestPeerRun(ffmpeg, {"-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size", "1280x720", "-i",
                                      name_, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgra", path}),
              0);
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> theirs((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Removed before the checks, so a failed one leaves no file behind.
    unlink(path.c_str());
    ASSERT_EQ(theirs.size(), ours.size());
    size_t differing = 0;
    // The comparison goes pixel by pixel and leaves out the fourth byte, which carries no colour.
    for (size_t i = 0; i < ours.size(); i += 4)
        differing += ours[i] != theirs[i] || ours[i + 1] != theirs[i + 1] || ours[i + 2] != theirs[i + 2];
    EXPECT_EQ(differing, 0u) << "pixels with other B, G, R bytes";

    // xwd's dump of the root: a big-endian header, the colour map, then rows
    // of 32-bit pixels in the server's byte order (least significant first here).
    ZET_TEST_PEER_FIND(xwd, kXwd);
    const std::string dump = X11TempPath("root.xwd");
    ASSERT_EQ(ZetTestPeerRun(xwd, {"-root", "-silent", "-display", name_, "-out", dump}), 0);
    std::ifstream xwdFile(dump, std::ios::binary);
    const std::vector<uint8_t> xwdBytes((std::istreambuf_iterator<char>(xwdFile)), std::istreambuf_iterator<char>());
    unlink(dump.c_str());
    // Guards the header reads below, the furthest of which ends at byte 79.
    ASSERT_GT(xwdBytes.size(), 100u);
    ASSERT_EQ(BigEndian32(xwdBytes, 28), 0u) << "LSBFirst image byte order";
    ASSERT_EQ(BigEndian32(xwdBytes, 44), 32u) << "bits per pixel";
    const size_t rowBytes = BigEndian32(xwdBytes, 48);
    // The first word is the header's own size, and each colour map entry takes 12 bytes. A header
    // of 107 bytes with 256 colours would put the first pixel at 107 + 3072 = 3179.
    const size_t start = BigEndian32(xwdBytes, 0) + (size_t)BigEndian32(xwdBytes, 76) * 12;
    ASSERT_EQ(xwdBytes.size(), start + rowBytes * 720);
    size_t xwdDiffering = 0;
    for (size_t y = 0; y < 720; ++y)
        for (size_t x = 0; x < 1280; ++x) {
            // Rows are found by the dump's own row length, not by 1280 * 4. With the least
            // significant byte first, a pixel lies in memory as B, G, R, so three bytes compare
            // directly with the grab.
            const uint8_t *theirPixel = &xwdBytes[start + y * rowBytes + x * 4];
            const uint8_t *ourPixel = &ours[(y * 1280 + x) * 4];
            xwdDiffering += memcmp(theirPixel, ourPixel, 3) != 0;
        }
    EXPECT_EQ(xwdDiffering, 0u) << "pixels other than xwd's";

    // Pixel (110, 60) lies in the first window, outside the second. Its third byte is the red of
    // 0xCC2040, which shows that the pictures did not agree merely by being blank.
    const size_t red = ((size_t)60 * 1280 + 110) * 4;
    EXPECT_EQ(ours[red + 2], 0xCC);
    // The right edge is 10 pixels past the screen, and the grab must fail, not clip.
    const ZetRect outside{1200, 700, 1290, 720};
    EXPECT_FALSE(screen_->ops->grab(screen_->context, &outside, ours.data()));
}

// A window that xdotool moves another window over is captured with its own
// pixels; its rectangle, monitors and z-order come from the server.
TEST_F(ScreenX11Test, ACoveredWindowIsCapturedThroughComposite) {
    ZET_TEST_PEER_FIND(xdotool, kXdotool);
    const Window shared = MakeWindow(100, 100, 200, 100, 0xCC0000);
    // After the move the cover spans x 150 to 300 and y 120 to 270. It hides 150 * 80 = 12000 of
    // the shared window's 20000 pixels, so a plain grab of that area would show blue.
    const Window cover = MakeWindow(600, 400, 150, 150, 0x0000CC);
    // env sets DISPLAY for xdotool alone, and --sync makes it wait until the window has moved.
    ASSERT_EQ(ZetTestPeerRun("/usr/bin/env", {"DISPLAY=" + name_, xdotool, "windowmove", "--sync", std::to_string(cover), "150", "120"}), 0)
        << "DISPLAY " << name_;
    XSync(client_, False);

    ZetScreenWindowInfo info;
    ASSERT_TRUE(screen_->ops->windowInfo(screen_->context, shared, &info));
    EXPECT_EQ(info.rect.left, 100);
    EXPECT_EQ(info.rect.top, 100);
    EXPECT_EQ(info.rect.right, 300);
    EXPECT_EQ(info.rect.bottom, 200);
    EXPECT_TRUE(info.viewable);
    ZetScreenWindow stack[8];
    ASSERT_EQ(screen_->ops->stacking(screen_->context, stack, 8), 2u);
    // The cover was mapped later, so it lies above, and moving it does not change the order.
    EXPECT_EQ(stack[0], cover) << "topmost first";
    EXPECT_EQ(stack[1], shared);
    ZetRect monitors[4];
    ASSERT_GE(screen_->ops->monitors(screen_->context, monitors, 4), 1u);
    EXPECT_EQ(monitors[0].right, 1280);
    EXPECT_EQ(monitors[0].bottom, 720);

    std::vector<uint32_t> picture(200 * 100);
    ASSERT_TRUE(screen_->ops->windowPicture(screen_->context, shared, 200, 100,
                                            reinterpret_cast<uint8_t *>(picture.data())));
    size_t red = 0;
    // The top byte is masked off, as only the colour is compared.
    for (uint32_t p : picture)
        red += (p & 0xFFFFFF) == 0xCC0000 ? 1 : 0;
    EXPECT_EQ(red, picture.size());

    ZetLogCapture log;
    ASSERT_TRUE(ZetWindowCapturerInitialize());
    ZetTestAllocator allocator;
    ZetWindowCapturer capturer;
    ASSERT_NE(ZetWindowCapturerConstruct(&capturer, allocator, screen_), nullptr);
    // The capturer's callback fills the pixels while the test polls them, so both take the mutex.
    struct Seen {
        std::mutex mutex;
        std::vector<uint32_t> pixels;
    } seen;
    const ZetScreenWindow id = shared;
    ZetWindowCapturerStart(
        &capturer, &id,
        [](ZetWindowCapturer *, const ZetVideoFrame *frame, void *userData) {
            auto *s = static_cast<Seen *>(userData);
            const auto *p = static_cast<const uint32_t *>(ZetVideoFrameGetPayload(frame));
            std::lock_guard<std::mutex> lock(s->mutex);
            // The pixels are copied, so the test does not need the frame after the callback. Each
            // new frame replaces the one before.
            s->pixels.assign(p, p + frame->head.payloadSize / 4);
        },
        nullptr, 0, 1000000, &seen);
    ASSERT_TRUE(ZetTestWaitUntil([&] {
        std::lock_guard<std::mutex> lock(seen.mutex);
        return !seen.pixels.empty();
    }));
    // Destructing comes before the pixels are read below without the mutex, so no callback may be
    // running by then.
    ZetWindowCapturerDestruct(&capturer);
    ZetWindowCapturerUninitialize();
    size_t covered = 0;
    for (uint32_t p : seen.pixels)
        covered += (p & 0xFFFFFF) != 0xCC0000 ? 1 : 0;
    // Without this check an empty picture would pass, as it has no wrong pixels to count.
    EXPECT_EQ(seen.pixels.size(), 200u * 100u);
    EXPECT_EQ(covered, 0u) << "pixels not of the shared window";
}

// The id is still a number the caller can hold, but the server answers it with an error. Xlib's
// default handler would end the process on that, so the calls must report failure by their result.
TEST_F(ScreenX11Test, AWindowThatIsGoneHasNoInformation) {
    const Window window = MakeWindow(10, 10, 20, 20, 0x00FF00);
    XDestroyWindow(client_, window);
    XSync(client_, False);
    ZetScreenWindowInfo info;
    EXPECT_FALSE(screen_->ops->windowInfo(screen_->context, window, &info));
    char title[16];
    EXPECT_FALSE(screen_->ops->title(screen_->context, window, title, sizeof title));
}

} // namespace
