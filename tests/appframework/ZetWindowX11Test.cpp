// The window layer on an Xvfb server started by each test, driven by xdotool
// (through XTEST, as a user's input arrives).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appframework/ZetDirectXRenderer.h"
#include "appframework/ZetUi.h"
#include "appframework/ZetWindow.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestPeer.h"
#include "support/ZetTestWait.h"
#include "support/ZetTestXvfb.h"

namespace {

const ZetTestPeerProgram kWindowXvfb{"Xvfb", {}, "Xvfb (package xvfb)"};
const ZetTestPeerProgram kWindowXdotool{"xdotool", {}, "xdotool (package xdotool)"};

struct X11Seen {
    ZetWindowEvent event;
    int32_t a; // client width, mouse button or virtual key
    int32_t b; // client height, click count or key state
};

struct X11Recorder {
    std::mutex mutex;
    std::vector<X11Seen> seen;

    static void Take(ZetWindow *window, ZetWindowEvent event, void *parameter, void *userData) {
        X11Seen s{event, 0, 0};
        if (event == ZET_WINDOW_EVENT_RESIZED) {
            s.a = window->clientRect.right;
            s.b = window->clientRect.bottom;
        } else if (event == ZET_WINDOW_EVENT_MOUSE_DOWN || event == ZET_WINDOW_EVENT_MOUSE_UP) {
            s.a = static_cast<ZetWindowMouseEvent *>(parameter)->button;
            s.b = static_cast<ZetWindowMouseEvent *>(parameter)->clickCount;
        } else if (event == ZET_WINDOW_EVENT_KEY_DOWN || event == ZET_WINDOW_EVENT_KEY_UP) {
            s.a = static_cast<ZetWindowKeyEvent *>(parameter)->virtualKey;
            s.b = static_cast<ZetWindowKeyEvent *>(parameter)->state;
        } else {
            return;
        }
        X11Recorder *recorder = static_cast<X11Recorder *>(userData);
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->seen.push_back(s);
    }

    bool Has(ZetWindowEvent event, int32_t a, int32_t b) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const X11Seen &s : seen)
            if (s.event == event && s.a == a && s.b == b)
                return true;
        return false;
    }
};

class WindowX11 : public ::testing::Test {
  protected:
    void SetUp() override {
        ZET_TEST_PEER_FIND(xvfb, kWindowXvfb);
        ZET_TEST_PEER_FIND(xdotool, kWindowXdotool);
        xdotool_ = xdotool;
        Display *probe = ZetTestXvfbStart(&server_, xvfb, &name_);
        ASSERT_NE(probe, nullptr) << name_ << " " << server_.Output();
        XCloseDisplay(probe);
        ZetWindowSelectDisplay(name_.c_str());
        ASSERT_TRUE(ZetUiInitialize());
        initialized_ = true;
    }
    void TearDown() override {
        if (initialized_)
            ZetUiUninitialize();
        ZetWindowSelectDisplay(nullptr);
    }

    // xdotool's output on the test's display.
    std::string Xdotool(const std::string &arguments) {
        std::string command = "DISPLAY=" + name_ + " " + xdotool_ + " " + arguments + " 2>/dev/null";
        std::string output;
        FILE *pipe = popen(command.c_str(), "r");
        if (pipe == nullptr)
            return output;
        char buffer[256];
        while (fgets(buffer, sizeof(buffer), pipe) != nullptr)
            output += buffer;
        pclose(pipe);
        return output;
    }

    ZetTestPeerProcess server_;
    std::string name_;
    std::string xdotool_;
    bool initialized_ = false;
    ZetTestAllocator allocator_;
};

TEST_F(WindowX11, WindowsFromAnotherThreadTakeTheUsersInput) {
    X11Recorder recorder;
    ZetWindow window;
    ZetWindow *made = nullptr;
    std::thread maker([&] {
        made = ZetWindowConstruct(&window, "zet-x11-probe", 320, 240, X11Recorder::Take, &recorder, allocator_);
        if (made != nullptr)
            ZetWindowShow(&window);
    });
    maker.join();
    ASSERT_NE(made, nullptr);
    const std::string id = std::to_string(reinterpret_cast<uintptr_t>(ZetWindowGetNativeId(&window)));
    ASSERT_NE(id, "0");
    std::string found;
    EXPECT_TRUE(ZetTestWaitUntil([&] {
        found = Xdotool("search --name zet-x11-probe");
        return found.find(id) != std::string::npos;
    })) << found;

    Xdotool("windowsize --sync " + id + " 400 300");
    EXPECT_TRUE(ZetTestWaitUntil([&] { return recorder.Has(ZET_WINDOW_EVENT_RESIZED, 400, 300); }));

    Xdotool("mousemove --sync --window " + id + " 50 60");
    Xdotool("click 1");
    Xdotool("click 3");
    EXPECT_TRUE(ZetTestWaitUntil([&] { return recorder.Has(ZET_WINDOW_EVENT_MOUSE_DOWN, 1, 1); }));
    EXPECT_TRUE(ZetTestWaitUntil([&] { return recorder.Has(ZET_WINDOW_EVENT_MOUSE_UP, 1, 0); }));
    EXPECT_TRUE(ZetTestWaitUntil([&] { return recorder.Has(ZET_WINDOW_EVENT_MOUSE_DOWN, 2, 1); }));

    Xdotool("windowfocus --sync " + id);
    Xdotool("key a Return");
    EXPECT_TRUE(ZetTestWaitUntil([&] { return recorder.Has(ZET_WINDOW_EVENT_KEY_DOWN, 'A', 0); }));
    EXPECT_TRUE(ZetTestWaitUntil([&] { return recorder.Has(ZET_WINDOW_EVENT_KEY_UP, 'A', 1); }));
    EXPECT_TRUE(ZetTestWaitUntil([&] { return recorder.Has(ZET_WINDOW_EVENT_KEY_DOWN, 0x0D, 0); }));
    ZetWindowDestruct(&window);
}

TEST_F(WindowX11, DevicesPresentIntoTheirWindowUntilItGoes) {
    X11Recorder recorder;
    ZetWindow window;
    ASSERT_NE(ZetWindowConstruct(&window, "zet-x11-present", 65, 49, X11Recorder::Take, &recorder, allocator_),
              nullptr);
    ZetWindowShow(&window);
    ZetDirectXRenderer *renderer = window.renderer;
    ZetDirectXDeviceFactoryRequestDevice(&renderer->request, &window, 65, 49, 65, 49, ZET_FALSE);
    ASSERT_TRUE(ZetDirectXDeviceFactoryRequestDeviceSwapWhenReady(&renderer->request, &renderer->device, ZET_TRUE));
    ZetDirectXDeviceFactoryCompleteRequest(&renderer->request);
    ZetDirectXRendererDevice *device = &renderer->device;
    ASSERT_EQ(device->backBufferWidth, 64u);
    ASSERT_EQ(device->backBufferHeight, 48u);
    for (uint32_t i = 0; i < 64 * 48; i++) {
        device->backBuffer[4 * i] = 0x30; // B, G, R, x
        device->backBuffer[4 * i + 1] = 0x20;
        device->backBuffer[4 * i + 2] = 0x10;
    }
    ASSERT_TRUE(ZetDirectXRendererDevicePresent(device));

    Display *reader = XOpenDisplay(name_.c_str());
    ASSERT_NE(reader, nullptr);
    Window id = (Window)reinterpret_cast<uintptr_t>(ZetWindowGetNativeId(&window));
    XImage *image = XGetImage(reader, id, 0, 0, 64, 48, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(XGetPixel(image, 0, 0) & 0xFFFFFF, 0x102030u);
    EXPECT_EQ(XGetPixel(image, 63, 47) & 0xFFFFFF, 0x102030u);
    XDestroyImage(image);

    // Another client destroys the window: it closes as by the user and the device is lost.
    XDestroyWindow(reader, id);
    XSync(reader, False);
    XCloseDisplay(reader);
    EXPECT_TRUE(ZetTestWaitUntil([&] { return !ZetWindowIsOpen(&window); }));
    EXPECT_FALSE(ZetDirectXRendererDevicePresent(device));
    EXPECT_TRUE(device->lost);
    ZetWindowDestruct(&window);
}

} // namespace
