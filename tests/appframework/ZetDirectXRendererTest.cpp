// The renderer's devices through the factory thread: requests, swaps, failures,
// destruction mid-request, back-buffer sizes, adapters, the build delay and
// windows destroyed while the factory builds for them.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "Os/ZetRandom.h"
#include "ZetInMemoryWindowsTest.h"
#include "appframework/ZetDirectXRenderer.h"
#include "appframework/ZetUi.h"
#include "appframework/ZetWindow.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"
#include "support/ZetTestWait.h"

namespace {

class DeviceFactory : public ZetInMemoryWindowsTest {
  protected:
    void TearDown() override {
        ZetInMemoryWindowsTest::TearDown();
        ZetDirectXRendererTestFailCreations(0);
    }

    // Requests a device and installs it, waiting for the factory.
    static ZetBool Install(ZetDirectXRenderer *renderer, uint32_t width, uint32_t height) {
        ZetDirectXDeviceFactoryRequestDevice(&renderer->request, renderer->window, width, height, width, height,
                                             ZET_FALSE);
        return ZetDirectXDeviceFactoryRequestDeviceSwapWhenReady(&renderer->request, &renderer->device, ZET_TRUE);
    }

    ZetTestAllocator allocator_;
};

TEST_F(DeviceFactory, RequestsInstallDevicesOfEvenSize) {
    struct Case {
        uint32_t width, height;
        bool device;
        uint32_t bufferWidth, bufferHeight;
    } cases[] = {
        {640, 480, true, 640, 480},
        {641, 481, true, 640, 480}, // odd sizes lose one pixel
        {3, 1, false, 0, 0},        // nothing left of it
        {0, 480, false, 0, 0},      // a zero size completes without a device
        {1920, 0, false, 0, 0},
    };
    ZetDirectXRenderer renderer;
    ZetDirectXRendererConstruct(&renderer, nullptr, allocator_);
    for (const Case &c : cases) {
        ZetDirectXRendererTestFailCreations(0);
        bool installed = Install(&renderer, c.width, c.height);
        ZetDirectXDeviceFactoryCompleteRequest(&renderer.request);
        EXPECT_EQ(renderer.request.state.load(), ZET_DIRECTX_REQUEST_IDLE);
        const ZetDirectXRendererDevice *device = ZetDirectXRendererGetDevice(&renderer);
        if (c.device) {
            EXPECT_TRUE(installed) << c.width << " x " << c.height;
            EXPECT_TRUE(ZetDirectXRendererDeviceHasDevice(device));
            EXPECT_EQ(device->videoSurfaceFormat, ZET_DIRECTX_FORMAT_X8R8G8B8);
            EXPECT_EQ(device->presentationInterval, ZET_DIRECTX_PRESENT_INTERVAL_ONE);
        } else {
            EXPECT_FALSE(ZetDirectXRendererDeviceHasDevice(device)) << c.width << " x " << c.height;
        }
        EXPECT_EQ(device->backBufferWidth, c.bufferWidth);
        EXPECT_EQ(device->backBufferHeight, c.bufferHeight);
        // Only the installed device is alive: the one it replaced went to the factory.
        EXPECT_EQ(allocator_.liveBlocks(), c.device ? 1u : 0u) << c.width << " x " << c.height;
    }
    ZetDirectXRendererDestruct(&renderer);
}

TEST_F(DeviceFactory, FailedCreationKeepsTheOldDevice) {
    ZetLogCapture log;
    ZetDirectXRenderer renderer;
    ZetDirectXRendererConstruct(&renderer, nullptr, allocator_);
    ASSERT_TRUE(Install(&renderer, 320, 240));
    ZetDirectXDeviceFactoryCompleteRequest(&renderer.request);

    ZetDirectXRendererTestFailCreations(1);
    EXPECT_FALSE(Install(&renderer, 640, 480));
    // The failed request goes back to the factory, which releases it on its own
    // thread: released is where it rests until the render thread completes it.
    ASSERT_TRUE(ZetTestWaitUntil([&] { return renderer.request.state.load() == ZET_DIRECTX_REQUEST_RELEASED; }));
    EXPECT_EQ(renderer.device.backBufferWidth, 320u);
    EXPECT_TRUE(ZetDirectXRendererDeviceHasDevice(&renderer.device));
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_WARNING, "CreateDevice for () with 640 x 480 buffer failed: E_OUTOFMEMORY - "
                                               "The surface could not be allocated"),
              1u);
    // The failed request comes back to idle and a later request succeeds.
    ZetDirectXDeviceFactoryCompleteRequest(&renderer.request);
    EXPECT_EQ(renderer.request.state.load(), ZET_DIRECTX_REQUEST_IDLE);
    ASSERT_TRUE(Install(&renderer, 640, 480));
    EXPECT_EQ(renderer.device.backBufferWidth, 640u);
    ZetDirectXRendererDestruct(&renderer);
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
}

TEST_F(DeviceFactory, DestroyingMidRequestDestroysBothDevices) {
    for (bool waitForFactory : {false, true}) {
        ZetDirectXRenderer renderer;
        ZetDirectXRendererConstruct(&renderer, nullptr, allocator_);
        ASSERT_TRUE(Install(&renderer, 320, 240));
        ZetDirectXDeviceFactoryCompleteRequest(&renderer.request);
        ZetDirectXDeviceFactoryRequestDevice(&renderer.request, nullptr, 640, 480, 640, 480, ZET_FALSE);
        if (waitForFactory) {
            ZetSemaphoreWait(&renderer.request.created, ZET_TIME_INFINITE);
            ZetSemaphoreRelease(&renderer.request.created);
        }
        ZetDirectXRendererDestruct(&renderer);
        EXPECT_EQ(allocator_.liveBlocks(), 0u) << waitForFactory;
    }
}

TEST_F(DeviceFactory, NewRequestsWaitForThePendingOneOnlyWhenForced) {
    ZetDirectXRenderer renderer;
    ZetDirectXRendererConstruct(&renderer, nullptr, allocator_);
    ZetDirectXDeviceFactoryRequestDevice(&renderer.request, nullptr, 200, 100, 0, 0, ZET_FALSE);
    // Not idle: an unforced request is ignored, a forced one replaces it.
    ZetDirectXDeviceFactoryRequestDevice(&renderer.request, nullptr, 400, 300, 0, 0, ZET_FALSE);
    EXPECT_EQ(renderer.request.width, 200u);
    ZetDirectXDeviceFactoryRequestDevice(&renderer.request, nullptr, 400, 300, 0, 0, ZET_TRUE);
    ASSERT_TRUE(ZetDirectXDeviceFactoryRequestDeviceSwapWhenReady(&renderer.request, &renderer.device, ZET_TRUE));
    EXPECT_EQ(renderer.device.backBufferWidth, 400u);
    ZetDirectXRendererDestruct(&renderer);
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
}

TEST_F(DeviceFactory, BuildDelayStaysBelowOneHundredMilliseconds) {
    struct Case {
        uint8_t bytes[4];
        ZetTime delay; // little-endian value modulo 100,000,000 ns
    } cases[] = {
        {{0, 0, 0, 0}, 0},
        {{0xFF, 0xE0, 0xF5, 0x05}, 99999999},
        {{0x00, 0xE1, 0xF5, 0x05}, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 94967295},
    };
    for (const Case &c : cases) {
        ZetRandomSetTestSource(
            [](void *context, uint8_t *buffer, ZetSizeT length) {
                std::memcpy(buffer, context, length);
                return ZET_TRUE;
            },
            const_cast<uint8_t *>(c.bytes));
        EXPECT_EQ(ZetDirectXDeviceFactoryRandomDelay(), c.delay);
    }
}

TEST_F(DeviceFactory, AdapterFollowsTheWindowsMonitor) {
    const ZetRect monitors[] = {{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}, {-1280, 0, 0, 720}};
    ZetWindowMemorySetMonitors(monitors, 3);
    ZetLogCapture log;
    struct Case {
        uint32_t monitor;
        uint32_t adapter;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {9, 0}};
    for (const Case &c : cases) {
        ZetWindow window;
        ASSERT_NE(ZetWindowConstructFullScreen(&window, c.monitor, "screen", nullptr, nullptr, allocator_), nullptr);
        EXPECT_EQ(ZetDirectXGetAdapter(window.native), c.adapter) << c.monitor;
        ASSERT_TRUE(Install(window.renderer, 64, 64));
        EXPECT_EQ(window.renderer->device.adapter, c.adapter) << c.monitor;
        ZetWindowDestruct(&window);
    }
    // The window past the last monitor is an empty rectangle at the origin, on none.
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Window is not on a monitor"), 2u);
    const ZetRect one{0, 0, 1920, 1080};
    ZetWindowMemorySetMonitors(&one, 1);
}

TEST_F(DeviceFactory, SettersLogAndStore) {
    ZetLogCapture log;
    ZetDirectXRenderer renderer;
    ZetDirectXRendererConstruct(&renderer, nullptr, allocator_);
    EXPECT_EQ(renderer.method, ZET_DIRECTX_METHOD_SURFACE);
    EXPECT_TRUE(ZetDirectXRendererSetCpuColorConversion(&renderer, ZET_TRUE));
    EXPECT_EQ(renderer.method, ZET_DIRECTX_METHOD_BACK_BUFFER);
    EXPECT_TRUE(ZetDirectXRendererSetVsync(&renderer, ZET_TRUE));
    EXPECT_EQ(renderer.vsync, 1);
    EXPECT_EQ(ZetDirectXRendererGetRefreshRate(nullptr), 0u);
    ZetDirectXRendererDestruct(&renderer);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Setting BackbufferMode to TRUE"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_INFO, "Setting soft Vsync to TRUE"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Renderer constructed for ()"), 1u);
    EXPECT_EQ(log.count(ZET_LOG_LEVEL_DEBUG, "Renderer destructed for ()"), 1u);
}

// A resized window asks the factory for a new device without waiting for it; the
// window then goes at once, so the factory builds while the loop thread destroys
// the window's native record.
TEST_F(DeviceFactory, WindowsDestroyedRightAfterShowingWhileTheFactoryBuilds) {
    constexpr int kThreads = 3;
    constexpr int kRounds = 6;
    ZetYuv420Image image;
    ZetYuv420ImageConstruct(&image, 64, 48, nullptr, allocator_);
    std::memset(ZetYuv420ImageGetYData(&image), 128, (ZetSizeT)ZetYuv420ImageGetYStride(&image) * 48);
    std::memset(ZetYuv420ImageGetUData(&image), 128, (ZetSizeT)ZetYuv420ImageGetUStride(&image) * 24);
    std::memset(ZetYuv420ImageGetVData(&image), 128, (ZetSizeT)ZetYuv420ImageGetVStride(&image) * 24);
    ZetVideoFrame frame;
    ZetVideoFrameConstruct(&frame, &image, 1, 1, 0, 0, allocator_);
    std::vector<std::thread> threads;
    std::vector<int32_t> firstResults(kThreads * kRounds, 0);
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; round++) {
                ZetWindow window;
                ASSERT_NE(ZetWindowConstruct(&window, "brief", 160, 120, nullptr, nullptr, allocator_), nullptr);
                ZetWindowShow(&window);
                // The first device is waited for; after the resize a draw asks for
                // another once the factory has given the old request back, which
                // may take one draw or two.
                firstResults[t * kRounds + round] = ZetWindowRenderVideoFrameAndWait(&window, &frame);
                ZetWindowMemoryResize(&window, 200 + 2 * round, 150, ZET_TRUE);
                for (int draw = 0; draw <= round % 2; draw++)
                    ZetWindowRenderVideoFrameAndWait(&window, &frame);
                ZetWindowDestruct(&window);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    for (int32_t result : firstResults)
        EXPECT_EQ(result, ZET_DIRECTX_RESULT_DRAWN);
    ZetVideoFrameDestruct(&frame);
    ZetYuv420ImageDestruct(&image);
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
}

} // namespace
