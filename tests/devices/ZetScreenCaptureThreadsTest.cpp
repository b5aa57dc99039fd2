// Start, stop and destruct race the capture threads while the screen changes;
// run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "devices/ZetDesktopCapturer.h"
#include "devices/ZetScreen.h"
#include "devices/ZetWindowCapturer.h"
#include "support/ZetLogCapture.h"
#include "support/ZetTestAllocator.h"

namespace {

// Atomic because several capture threads count at once. The total is not checked, since it depends
// on timing.
std::atomic<int> gThreadFrames{0};

void CountWindowFrame(ZetWindowCapturer *, const ZetVideoFrame *, void *) { ++gThreadFrames; }
void CountDesktopFrame(ZetDesktopCapturer *, const ZetVideoFrame *, void *) { ++gThreadFrames; }

TEST(ScreenCaptureThreads, StartStopAndDestructRaceTheCaptureThreads) {
    ZetLogCapture log("error");
    ASSERT_TRUE(ZetWindowCapturerInitialize());
    ASSERT_TRUE(ZetDesktopCapturerInitialize());
    ZetTestAllocator allocator;
    ZetScreenMemory screen;
    ZetScreenMemoryConstruct(&screen);
    std::vector<uint32_t> desktop(160 * 120, 0xFF101010u);
    ZetScreenMemorySetDesktop(&screen, 160, 120, reinterpret_cast<const uint8_t *>(desktop.data()));
    const ZetRect monitor{0, 0, 160, 120};
    ZetScreenMemoryAddMonitor(&screen, &monitor);
    ZetScreenMemoryWindow window{};
    window.info.rect = {10, 10, 90, 70};
    window.info.mapped = window.info.viewable = ZET_TRUE;
    window.colour = 0xFFAA0000u;
    // Set before the threads start and only read afterwards, so they can share it without a lock.
    const ZetScreenWindow shared = ZetScreenMemoryAddWindow(&screen, &window);

    std::atomic<bool> done{false};
    // Each pass adds a cover, changes the shared window and removes the cover again, so the window
    // list does not grow. Only this thread touches `window` while it runs.
    std::thread mover([&] {
        ZetScreenMemoryWindow cover = window;
        cover.colour = 0xFF0000AAu;
        for (int i = 0; !done.load(); ++i) {
            // The cover slides over the shared window: i = 75 gives left 15 and right 55, and the
            // right edge never passes 99.
            cover.info.rect = {i % 60, 20, i % 60 + 40, 60};
            const ZetScreenWindow id = ZetScreenMemoryAddWindow(&screen, &cover);
            window.info.minimized = (i % 7 == 0) ? ZET_TRUE : ZET_FALSE;
            ZetScreenMemorySetWindow(&screen, shared, &window);
            ZetScreenMemoryRemoveWindow(&screen, id);
        }
    });
    std::vector<std::thread> users;
    // Even threads use window capturers and odd ones desktop capturers, two of each. t is captured
    // by value because the loop changes it while the threads run.
    for (int t = 0; t < 4; ++t)
        users.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round) {
                if (t % 2 == 0) {
                    ZetWindowCapturer capturer;
                    // A failed ASSERT here returns from this thread's lambda only, so the joins
                    // below still happen.
                    ASSERT_NE(ZetWindowCapturerConstruct(&capturer, allocator, &screen.screen), nullptr);
                    ZetWindowCapturerStart(&capturer, &shared, CountWindowFrame, nullptr,
                                           ZET_WINDOW_CAPTURER_DRAW_CURSOR, 1000000, nullptr);
                    // Yielding lets the capture thread in without waiting for a frame, so the stop
                    // can meet it at different stages.
                    std::this_thread::yield();
                    ZetWindowCapturerStop(&capturer);
                    // The same object is started again after its stop, then destructed with no
                    // stop between, so the destructor has to end a running capture.
                    ZetWindowCapturerStart(&capturer, &shared, CountWindowFrame, nullptr, 0, 1000000, nullptr);
                    ZetWindowCapturerDestruct(&capturer);
                } else {
                    ZetDesktopCapturer capturer;
                    ZetDesktopCapturerConstruct(&capturer, allocator, &screen.screen);
                    ASSERT_TRUE(ZetDesktopCapturerStart(&capturer, 0, CountDesktopFrame,
                                                        ZET_DESKTOP_CAPTURER_DRAW_CURSOR, 1000000, nullptr));
                    std::this_thread::yield();
                    ZetDesktopCapturerDestruct(&capturer);
                }
            }
        });
    for (std::thread &u : users)
        u.join();
    // Set only after the users are joined, so the screen keeps changing through all their rounds.
    // The mover is joined before the screen it writes to is destructed.
    done.store(true);
    mover.join();
    ZetScreenMemoryDestruct(&screen);
    ZetDesktopCapturerUninitialize();
    ZetWindowCapturerUninitialize();
}

} // namespace
