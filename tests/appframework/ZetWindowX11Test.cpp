// The window layer on an Xvfb server started by each test, driven by xdotool
// (through XTEST, as a user's input arrives).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appframework/ZetDirectXRenderer.h"
#include "appframework/ZetWindow.h"
#include "appframework/ZetXvfbWindowsTest.h"
#include "support/ZetTestWait.h"

namespace {


// The meaning of a and b depends on the event, so a record can only be read together with its
// event. Button 1 with count 1 and a key code with state 0 use the same two fields.
struct X11Seen {
    ZetWindowEvent event;
    int32_t a; // client width, mouse button or virtual key
    int32_t b; // client height, click count or key state
};

// Input from the X server arrives at its own pace, so the test thread polls with Has while
// callbacks are still adding records. The mutex covers both sides.
struct X11Recorder {
    std::mutex mutex;
    std::vector<X11Seen> seen;

    static void Take(ZetWindow *window, ZetWindowEvent event, void *parameter, void *userData) {
        X11Seen s{event, 0, 0};
        if (event == ZET_WINDOW_EVENT_RESIZED) {
            // Taken from the window, not from the event's parameter. Left and top of a client
            // rectangle are 0, so right and bottom are the width and height.
            s.a = window->clientRect.right;
            s.b = window->clientRect.bottom;
        } else if (event == ZET_WINDOW_EVENT_MOUSE_DOWN || event == ZET_WINDOW_EVENT_MOUSE_UP) {
            s.a = static_cast<ZetWindowMouseEvent *>(parameter)->button;
            s.b = static_cast<ZetWindowMouseEvent *>(parameter)->clickCount;
        } else if (event == ZET_WINDOW_EVENT_KEY_DOWN || event == ZET_WINDOW_EVENT_KEY_UP) {
            s.a = static_cast<ZetWindowKeyEvent *>(parameter)->virtualKey;
            s.b = static_cast<ZetWindowKeyEvent *>(parameter)->state;
        } else {
            // Other events, mouse moves among them, are dropped, because no test asks for them.
            return;
        }
        X11Recorder *recorder = static_cast<X11Recorder *>(userData);
        // Taken only around the append, after the values have been gathered from the window and
        // the parameter.
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->seen.push_back(s);
    }

    // True once a matching record exists anywhere in the list. Order and extra records do not
    // matter, which allows for intermediate events that a real server may send.
    bool Has(ZetWindowEvent event, int32_t a, int32_t b) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const X11Seen &s : seen)
            if (s.event == event && s.a == a && s.b == b)
                return true;
        return false;
    }
};

using WindowX11 = ZetXvfbWindowsTest;

TEST_F(WindowX11, WindowsFromAnotherThreadTakeTheUsersInput) {
    X11Recorder recorder;
    ZetWindow window;
    ZetWindow *made = nullptr;
    // The window is made and shown on a thread that ends before any input is sent, so handling its
    // events may not depend on the thread that constructed it.
    std::thread maker([&] {
        made = ZetWindowConstruct(&window, "zet-x11-probe", 320, 240, X11Recorder::Take, &recorder, allocator_);
        if (made != nullptr)
            ZetWindowShow(&window);
    });
    // The join also makes it correct to read made and window here, both of which the other thread
    // wrote.
    maker.join();
    ASSERT_NE(made, nullptr);
    // The native handle is an X window id held in a pointer. It is turned into decimal text
    // because xdotool prints and accepts ids in that form.
    const std::string id = std::to_string(reinterpret_cast<uintptr_t>(ZetWindowGetNativeId(&window)));
    ASSERT_NE(id, "0");
    std::string found;
    // Searching by title is repeated until the id turns up. The last output is kept outside the
    // lambda so that a failure can print it.
    EXPECT_TRUE(ZetTestWaitUntil([&] {
        found = Xdotool("search --name zet-x11-probe");
        return found.find(id) != std::string::npos;
    })) << found;

    // With --sync xdotool waits for the server's side only. The library handles the resulting
    // event on its own thread, so the test still has to poll for the record.
    Xdotool("windowsize --sync " + id + " 400 300");
    EXPECT_TRUE(ZetTestWaitUntil([&] { return recorder.Has(ZET_WINDOW_EVENT_RESIZED, 400, 300); }));

    // The pointer has to be over the window first, because the clicks that follow name no window
    // and go to whatever lies beneath it.
    Xdotool("mousemove --sync --window " + id + " 50 60");
    Xdotool("click 1");
    Xdotool("click 3");
    EXPECT_TRUE(ZetTestWaitUntil([&] { return recorder.Has(ZET_WINDOW_EVENT_MOUSE_DOWN, 1, 1); }));
    EXPECT_TRUE(ZetTestWaitUntil([&] { return recorder.Has(ZET_WINDOW_EVENT_MOUSE_UP, 1, 0); }));
    // X numbers the right button 3, while the window layer reports it as 2. Its count is 1 because
    // a press of another button starts a new click.
    EXPECT_TRUE(ZetTestWaitUntil([&] { return recorder.Has(ZET_WINDOW_EVENT_MOUSE_DOWN, 2, 1); }));

    // Key events go to the window that has the focus, so the focus is set before any key is sent.
    Xdotool("windowfocus --sync " + id);
    Xdotool("key a Return");
    // The virtual key names the key and not the typed character: a lower-case a arrives as 'A',
    // and Return arrives as 0x0D.
    EXPECT_TRUE(ZetTestWaitUntil([&] { return recorder.Has(ZET_WINDOW_EVENT_KEY_DOWN, 'A', 0); }));
    EXPECT_TRUE(ZetTestWaitUntil([&] { return recorder.Has(ZET_WINDOW_EVENT_KEY_UP, 'A', 1); }));
    EXPECT_TRUE(ZetTestWaitUntil([&] { return recorder.Has(ZET_WINDOW_EVENT_KEY_DOWN, 0x0D, 0); }));
    ZetWindowDestruct(&window);
}

TEST_F(WindowX11, DevicesPresentIntoTheirWindowUntilItGoes) {
    X11Recorder recorder;
    ZetWindow window;
    // Both sides are odd on purpose for the checks below: the back buffer comes out as 64 x 48,
    // one pixel smaller each way.
    ASSERT_NE(ZetWindowConstruct(&window, "zet-x11-present", 65, 49, X11Recorder::Take, &recorder, allocator_),
              nullptr);
    ZetWindowShow(&window);
    ZetDirectXRenderer *renderer = window.renderer;
    // The device is obtained in three ordered steps: the request, the swap into renderer->device,
    // and the completion. Only after the swap succeeds may the device be used.
    ZetDirectXDeviceFactoryRequestDevice(&renderer->request, &window, 65, 49, 65, 49, ZET_FALSE);
    ASSERT_TRUE(ZetDirectXDeviceFactoryRequestDeviceSwapWhenReady(&renderer->request, &renderer->device, ZET_TRUE));
    ZetDirectXDeviceFactoryCompleteRequest(&renderer->request);
    ZetDirectXRendererDevice *device = &renderer->device;
    ASSERT_EQ(device->backBufferWidth, 64u);
    ASSERT_EQ(device->backBufferHeight, 48u);
    // Fills the buffer as one run of 64 * 48 pixels of 4 bytes, so it depends on rows without
    // padding and on the size asserted just above.
    for (uint32_t i = 0; i < 64 * 48; i++) {
        device->backBuffer[4 * i] = 0x30; // B, G, R, x
        device->backBuffer[4 * i + 1] = 0x20;
        device->backBuffer[4 * i + 2] = 0x10;
    }
    ASSERT_TRUE(ZetDirectXRendererDevicePresent(device));

    // A second connection to the same server, so the pixels are read from what the server holds
    // and not from the library's memory.
    Display *reader = XOpenDisplay(name_.c_str());
    ASSERT_NE(reader, nullptr);
    Window id = (Window)reinterpret_cast<uintptr_t>(ZetWindowGetNativeId(&window));
    XImage *image = XGetImage(reader, id, 0, 0, 64, 48, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    // The bytes 0x30, 0x20, 0x10 are blue, green and red, which makes 0x102030. The mask drops the
    // fourth byte, which has no defined colour.
    EXPECT_EQ(XGetPixel(image, 0, 0) & 0xFFFFFF, 0x102030u);
    // The last pixel of the buffer, which would differ if the row length or the height were wrong.
    EXPECT_EQ(XGetPixel(image, 63, 47) & 0xFFFFFF, 0x102030u);
    XDestroyImage(image);

    // Another client destroys the window: it closes as by the user and the device is lost.
    XDestroyWindow(reader, id);
    // Returns once the server has carried out the destroy request. The library learns of it
    // through its own connection, so the open state is polled afterwards.
    XSync(reader, False);
    XCloseDisplay(reader);
    EXPECT_TRUE(ZetTestWaitUntil([&] { return !ZetWindowIsOpen(&window); }));
    // Presenting to the vanished window must return false and mark the device as lost, and the
    // window must still destruct normally.
    EXPECT_FALSE(ZetDirectXRendererDevicePresent(device));
    EXPECT_TRUE(device->lost);
    ZetWindowDestruct(&window);
}

TEST_F(WindowX11, QueuedFrameIsDrawnIntoTheWindow) {
    ZetWindow window;
    ASSERT_NE(ZetWindowConstruct(&window, "zet-x11-frame", 64, 48, nullptr, nullptr, allocator_), nullptr);
    ZetWindowShow(&window);
    ZetWindowSetBackgroundColor(&window, 0, 0, 255);
    // At native scale the picture keeps its 32 x 32 pixels, which places it at x 16 to 48 and y 8
    // to 40 in the 64 x 48 window.
    ZetWindowSetScaleMode(&window, ZET_WINDOW_SCALE_NATIVE);
    // A white 32 x 32 frame centred in a blue window.
    ZetYuv420Image image;
    // Luma 235 is white in limited-range video and chroma 128 is neutral. Rows are filled one at a
    // time because the stride may be larger than the width.
    ASSERT_NE(ZetYuv420ImageConstruct(&image, 32, 32, nullptr, allocator_), nullptr);
    for (uint32_t y = 0; y < 32; y++)
        std::memset(ZetYuv420ImageGetYData(&image) + y * ZetYuv420ImageGetYStride(&image), 235, 32);
    // In 4:2:0 each chroma plane has half the width and height, here 16 x 16.
    for (uint32_t y = 0; y < 16; y++) {
        std::memset(ZetYuv420ImageGetUData(&image) + y * ZetYuv420ImageGetUStride(&image), 128, 16);
        std::memset(ZetYuv420ImageGetVData(&image) + y * ZetYuv420ImageGetVStride(&image), 128, 16);
    }
    ZetVideoFrame frame;
    ASSERT_NE(ZetVideoFrameConstruct(&frame, &image, 1, 1, 0, 0, allocator_), nullptr);
    Display *reader = XOpenDisplay(name_.c_str());
    ASSERT_NE(reader, nullptr);
    Window id = (Window)reinterpret_cast<uintptr_t>(ZetWindowGetNativeId(&window));
    // Drawn once the server shows the window, so that mapping it does not clear the picture.
    EXPECT_TRUE(ZetTestWaitUntil([&] {
        XWindowAttributes attributes;
        // Zero from XGetWindowAttributes means failure and leaves attributes unset, so it is
        // tested before map_state is read.
        return XGetWindowAttributes(reader, id, &attributes) != 0 && attributes.map_state == IsViewable;
    }));
    // Returns after the frame has been drawn, which is why the pixels can be read next without
    // polling.
    EXPECT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &frame), ZET_DIRECTX_RESULT_DRAWN);
    XImage *shown = XGetImage(reader, id, 0, 0, 64, 48, AllPlanes, ZPixmap);
    ASSERT_NE(shown, nullptr);
    unsigned long centre = XGetPixel(shown, 32, 24) & 0xFFFFFF;
    // The three channels may fall a little short of 255, because the white went through the
    // conversion from YUV.
    EXPECT_GE(centre & 0xFF, 250u) << std::hex << centre;
    EXPECT_GE((centre >> 8) & 0xFF, 250u) << std::hex << centre;
    EXPECT_GE(centre >> 16, 250u) << std::hex << centre;
    // The point (2, 2) lies outside the picture. The background is not converted from video, so it
    // is compared exactly.
    EXPECT_EQ(XGetPixel(shown, 2, 2) & 0xFFFFFF, 0x0000FFul);
    XDestroyImage(shown);
    XCloseDisplay(reader);
    // Torn down in reverse: the frame was built from the image, so it goes first, and the window
    // goes last.
    ZetVideoFrameDestruct(&frame);
    ZetYuv420ImageDestruct(&image);
    ZetWindowDestruct(&window);
}

TEST_F(WindowX11, BackBufferMethodPresentsTheScaledPictureIntoTheWindow) {
    ZetWindow window;
    ASSERT_NE(ZetWindowConstruct(&window, "zet-x11-backbuffer", 64, 48, nullptr, nullptr, allocator_), nullptr);
    ZetWindowShow(&window);
    ZetWindowSetBackgroundColor(&window, 0, 0, 255);
    ZetWindowSetScaleMode(&window, ZET_WINDOW_SCALE_NATIVE);
    // Asserted because the checks below read the device's buffers, which belong to this way of
    // drawing.
    ASSERT_TRUE(ZetWindowSetBackBufferMode(&window, ZET_TRUE));
    // Grey columns that step every pixel, so that a wrong row length or offset shows.
    ZetYuv420Image image;
    ASSERT_NE(ZetYuv420ImageConstruct(&image, 20, 16, nullptr, allocator_), nullptr);
    // Luma rises by 10 per column and 1 per row, from 16 to 16 + 190 + 15 = 221. It stays within
    // the video range, so neighbouring columns are not clipped to the same grey.
    for (uint32_t y = 0; y < 16; y++)
        for (uint32_t x = 0; x < 20; x++)
            ZetYuv420ImageGetYData(&image)[y * ZetYuv420ImageGetYStride(&image) + x] = (uint8_t)(16 + 10 * x + y);
    // The chroma planes are 10 x 8, half of 20 x 16, and neutral, so the picture is pure grey.
    for (uint32_t y = 0; y < 8; y++) {
        std::memset(ZetYuv420ImageGetUData(&image) + y * ZetYuv420ImageGetUStride(&image), 128, 10);
        std::memset(ZetYuv420ImageGetVData(&image) + y * ZetYuv420ImageGetVStride(&image), 128, 10);
    }
    ZetVideoFrame frame;
    ASSERT_NE(ZetVideoFrameConstruct(&frame, &image, 1, 1, 0, 0, allocator_), nullptr);
    Display *reader = XOpenDisplay(name_.c_str());
    ASSERT_NE(reader, nullptr);
    Window id = (Window)reinterpret_cast<uintptr_t>(ZetWindowGetNativeId(&window));
    EXPECT_TRUE(ZetTestWaitUntil([&] {
        XWindowAttributes attributes;
        return XGetWindowAttributes(reader, id, &attributes) != 0 && attributes.map_state == IsViewable;
    }));
    EXPECT_EQ(ZetWindowRenderVideoFrameAndWait(&window, &frame), ZET_DIRECTX_RESULT_DRAWN);
    // The back buffer has the image's size; the window shows it at {22, 16, 42, 32} on blue.
    const ZetDirectXRendererDevice *device = &window.renderer->device;
    // Two sizes are in play: the back buffer follows the image, while the window pixels follow the
    // window. The offsets are (64 - 20) / 2 = 22 and (48 - 16) / 2 = 16.
    ASSERT_EQ(device->backBufferWidth, 20u);
    ASSERT_EQ(device->windowWidth, 64u);
    ASSERT_EQ(device->windowHeight, 48u);
    XImage *shown = XGetImage(reader, id, 0, 0, 64, 48, AllPlanes, ZPixmap);
    ASSERT_NE(shown, nullptr);
    int mismatches = 0;
    // Compares every pixel and counts the differences, so a shifted picture gives one failure with
    // a number instead of up to 3072 messages.
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 64; x++) {
            const uint8_t *p = device->windowPixels + 4 * (y * 64 + x);
            // Memory holds blue, green, red and a spare byte; this puts them into the 0xRRGGBB
            // order of the masked server pixel.
            unsigned long expected = (unsigned long)p[2] << 16 | (unsigned long)p[1] << 8 | p[0];
            mismatches += (XGetPixel(shown, x, y) & 0xFFFFFF) != expected;
        }
    EXPECT_EQ(mismatches, 0);
    // The columns just outside the picture, 21 and 42, must be pure background. The right edge is
    // exclusive, so 41 is the last picture column.
    EXPECT_EQ(XGetPixel(shown, 21, 16) & 0xFFFFFF, 0x0000FFul);
    EXPECT_EQ(XGetPixel(shown, 42, 31) & 0xFFFFFF, 0x0000FFul);
    // Adjacent columns 22 and 23 differ by 10 in luma, so equal pixels would mean that the steps
    // were lost on the way.
    EXPECT_NE(XGetPixel(shown, 22, 16) & 0xFFFFFF, XGetPixel(shown, 23, 16) & 0xFFFFFF);
    EXPECT_NE(XGetPixel(shown, 41, 31) & 0xFFFFFF, 0x0000FFul);
    XDestroyImage(shown);
    XCloseDisplay(reader);
    ZetVideoFrameDestruct(&frame);
    ZetYuv420ImageDestruct(&image);
    ZetWindowDestruct(&window);
}

const ZetTestPeerProgram kWindowXprop{"xprop", {}, "xprop (package x11-utils)"};
const ZetTestPeerProgram kWindowXwininfo{"xwininfo", {}, "xwininfo (package x11-utils)"};

// The window manager's view of our windows, read with xprop and xwininfo.
class WindowX11Properties : public WindowX11 {
  protected:
    // The macro introduces the two locals, which are copied into members so that the helpers can
    // run the tools later. The base SetUp comes after the lookup.
    void SetUp() override {
        ZET_TEST_PEER_FIND(xprop, kWindowXprop);
        ZET_TEST_PEER_FIND(xwininfo, kWindowXwininfo);
        xprop_ = xprop;
        xwininfo_ = xwininfo;
        WindowX11::SetUp();
    }

    // Starts xprop each time, so the text is a snapshot of that moment. Callers poll it, because a
    // property may change a little after the call that caused it.
    std::string Property(ZetWindow *window, const std::string &name) {
        return Run(xprop_, "-id " + Id(window) + " " + name);
    }
    // "width x height" as xwininfo reports the window.
    std::string Size(ZetWindow *window) {
        std::string info = Run(xwininfo_, "-id " + Id(window));
        // Cuts the text between the key and the end of its line, so "Width: 640" gives "640". An
        // absent key gives "?", which matches no expected size. The search minds case and so
        // passes over xwininfo's "Border width:".
        auto field = [&](const std::string &key) {
            size_t at = info.find(key);
            return at == std::string::npos ? std::string("?") : info.substr(at + key.size(), info.find('\n', at) - at - key.size());
        };
        return field("Width: ") + "x" + field("Height: ");
    }


    std::string xprop_;
    std::string xwininfo_;
};

TEST_F(WindowX11Properties, SizingModesBecomeSizeHints) {
    ZetWindow window;
    ASSERT_NE(ZetWindowConstruct(&window, "zet-x11-hints", 320, 240, nullptr, nullptr, allocator_), nullptr);
    // Set before the first mode, because the aspect and video modes take their numbers from it.
    ZetWindowSetVideoSize(&window, 640, 360);
    // The rows run in order on one window and build on each other: FIXED pins 320 x 240, ASPECT
    // makes it 320 x 180 and VIDEO makes it 640 x 360.
    struct Case {
        int32_t mode;
        const char *present; // a line xprop shows, or null
        const char *absent;
    } cases[] = {
        {ZET_WINDOW_SIZING_FIXED, "program specified maximum size: 320 by 240", nullptr},
        {ZET_WINDOW_SIZING_FREE, nullptr, "maximum size"},
        // Mode 3 sets the client height from the width at once: 320 x 180.
        {ZET_WINDOW_SIZING_ASPECT, "program specified minimum aspect ratio: 640/360", "maximum size"},
        // Mode 2 takes the video's size and pins it.
        {ZET_WINDOW_SIZING_VIDEO, "program specified minimum size: 640 by 360", "aspect"},
        {ZET_WINDOW_SIZING_APPLICATION, nullptr, "minimum size"},
    };
    for (const Case &c : cases) {
        ZetWindowSetSizingMode(&window, c.mode);
        std::string hints;
        // Both conditions must hold in the same snapshot. The absent text checks that a hint from
        // an earlier mode was removed, such as the maximum size that FIXED had set.
        EXPECT_TRUE(ZetTestWaitUntil([&] {
            hints = Property(&window, "WM_NORMAL_HINTS");
            return (c.present == nullptr || hints.find(c.present) != std::string::npos) &&
                   (c.absent == nullptr || hints.find(c.absent) == std::string::npos);
        })) << "mode " << c.mode << ": " << hints;
    }
    // The last row drops the size hints but does not resize, so the window keeps the 640 x 360 it
    // got from VIDEO.
    EXPECT_TRUE(ZetTestWaitUntil([&] { return Size(&window) == "640x360"; })) << Size(&window);
    ZetWindowDestruct(&window);
}

// Mode 5 on X: each resize is one sizing step and the window takes the callback's rectangle.
struct X11SizingClamp {
    std::mutex mutex;
    int steps = 0;
    static void Take(ZetWindow *, ZetWindowEvent event, void *parameter, void *userData) {
        if (event != ZET_WINDOW_EVENT_SIZING)
            return;
        ZetRect *r = static_cast<ZetWindowSizingEvent *>(parameter)->rectangle;
        // Limits the width to 300 by writing into the event's rectangle: 500 x 400 becomes 300 x
        // 400. A rectangle already 300 wide is left as it is, so the resize that applies the limit
        // does not change the size again.
        r->right = std::min(r->right, r->left + 300);
        X11SizingClamp *clamp = static_cast<X11SizingClamp *>(userData);
        // The counter is shared with the test thread. Events other than SIZING return before this
        // point and do not take the lock.
        std::lock_guard<std::mutex> lock(clamp->mutex);
        clamp->steps++;
    }
};

TEST_F(WindowX11Properties, ApplicationSizingTakesTheCallbacksRectangleAfterEachResize) {
    X11SizingClamp clamp;
    ZetWindow window;
    ASSERT_NE(ZetWindowConstruct(&window, "zet-x11-sizing", 200, 150, X11SizingClamp::Take, &clamp, allocator_),
              nullptr);
    ZetWindowShow(&window);
    ZetWindowSetSizingMode(&window, ZET_WINDOW_SIZING_APPLICATION);
    // Sent without --sync, since the window does not stay at the requested 500 x 400; the polls
    // below wait for the limited size instead.
    Run(xdotool_, "windowsize " + Id(&window) + " 500 400");
    EXPECT_TRUE(ZetTestWaitUntil([&] { return Size(&window) == "300x400"; })) << Size(&window);
    // The server's size and the library's own rectangle are updated separately, so both are
    // awaited.
    EXPECT_TRUE(ZetTestWaitUntil([&] { return window.clientRect.right == 300 && window.clientRect.bottom == 400; }));
    // Held until the test ends, so also during ZetWindowDestruct. That works because the callback
    // locks the mutex for SIZING events only.
    std::lock_guard<std::mutex> lock(clamp.mutex);
    // The number of steps depends on how the server delivers the resizes, so only a lower bound is
    // checked.
    EXPECT_GE(clamp.steps, 1);
    ZetWindowDestruct(&window);
}

TEST_F(WindowX11Properties, FullScreenIsTheWindowManagersStateOverTheMonitor) {
    ZetWindow window;
    ASSERT_NE(ZetWindowConstruct(&window, "zet-x11-full", 320, 240, nullptr, nullptr, allocator_), nullptr);
    ZetWindowShow(&window);
    ZetWindowSetSizingMode(&window, ZET_WINDOW_SIZING_FULLSCREEN);
    std::string state;
    // The request passes through the window manager, which sets the state on the window when it
    // gets to it, hence the polling.
    EXPECT_TRUE(ZetTestWaitUntil([&] {
        state = Property(&window, "_NET_WM_STATE");
        return state.find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
    })) << state;
    EXPECT_TRUE(ZetTestWaitUntil([&] { return Size(&window) == "1280x720"; })) << Size(&window);

    // Leaving drops the state and keeps the monitor-sized rectangle.
    ZetWindowSetSizingMode(&window, ZET_WINDOW_SIZING_FREE);
    EXPECT_TRUE(ZetTestWaitUntil([&] {
        state = Property(&window, "_NET_WM_STATE");
        return state.find("_NET_WM_STATE_FULLSCREEN") == std::string::npos;
    })) << state;
    // Read once, without polling, since the state has already been seen to go. Unlike in the
    // in-memory system, the client rectangle is the full 1280 x 720 with no margins taken off.
    EXPECT_EQ(Size(&window), "1280x720");
    EXPECT_EQ(window.clientRect.right, 1280);
    EXPECT_EQ(window.clientRect.bottom, 720);
    ZetWindowDestruct(&window);
}

TEST_F(WindowX11, PresentsThroughSharedMemoryOrPlainRequests) {
    // Runs the same presents twice, first with shared memory and then with it refused, so both
    // ways of sending pixels must give the same picture.
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "without shared memory" : "shared memory");
        // Set before the window and its device are made, so that it is in force when the back
        // buffer is created.
        ZetDirectXRendererTestRefuseSharedMemory(refuse ? ZET_TRUE : ZET_FALSE);
        ZetWindow window;
        ASSERT_NE(ZetWindowConstruct(&window, "zet-x11-shm", 40, 30, nullptr, nullptr, allocator_), nullptr);
        ZetWindowShow(&window);
        ZetDirectXRenderer *renderer = window.renderer;
        ZetDirectXDeviceFactoryRequestDevice(&renderer->request, &window, 40, 30, 40, 30, ZET_FALSE);
        ASSERT_TRUE(
            ZetDirectXDeviceFactoryRequestDeviceSwapWhenReady(&renderer->request, &renderer->device, ZET_TRUE));
        ZetDirectXDeviceFactoryCompleteRequest(&renderer->request);
        ZetDirectXRendererDevice *device = &renderer->device;
        EXPECT_EQ(ZetDirectXRendererDeviceSharesBackBuffer(device), refuse ? ZET_FALSE : ZET_TRUE);
        Display *reader = XOpenDisplay(name_.c_str());
        ASSERT_NE(reader, nullptr);
        Window id = (Window)reinterpret_cast<uintptr_t>(ZetWindowGetNativeId(&window));
        // Two presents of different pictures: the second must replace the first.
        for (uint8_t shade : {0x40, 0xC0}) {
            // Blue holds the shade, green the column and red the row, so each pixel has its own
            // value and a wrong offset or row length cannot go unnoticed.
            for (uint32_t y = 0; y < 30; y++)
                for (uint32_t x = 0; x < 40; x++) {
                    uint8_t *p = device->backBuffer + 4 * (y * 40 + x);
                    p[0] = shade; // B, G, R, x
                    p[1] = (uint8_t)x;
                    p[2] = (uint8_t)y;
                }
            ASSERT_TRUE(ZetDirectXRendererDevicePresent(device));
            // Read over the other connection without polling, so the server must already hold the
            // new picture when the present returns.
            XImage *image = XGetImage(reader, id, 0, 0, 40, 30, AllPlanes, ZPixmap);
            ASSERT_NE(image, nullptr);
            EXPECT_EQ(XGetPixel(image, 0, 0) & 0xFFFFFF, (unsigned long)shade);
            // Row 29 is 0x1D and column 39 is 0x27, so the last pixel is 0x1D2740 in the first
            // round and 0x1D27C0 in the second.
            EXPECT_EQ(XGetPixel(image, 39, 29) & 0xFFFFFF, (29ul << 16) | (39ul << 8) | shade);
            XDestroyImage(image);
        }
        XCloseDisplay(reader);
        ZetWindowDestruct(&window);
    }
    // The refusal is not tied to a window, so it is switched off again before other tests make
    // their devices.
    ZetDirectXRendererTestRefuseSharedMemory(ZET_FALSE);
}

} // namespace
