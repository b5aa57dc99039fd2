// The diagnostic windows on an Xvfb server started by each test: their titles
// as the X server holds them, a press and a pointer motion through XTEST
// (xdotool) on category cells, the end of the dialog thread when another
// client destroys the window, and a red level bar read back from the server's
// pixels.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>

#include <string>

#include "appframework/ZetAudioDebugDialog.h"
#include "appframework/ZetLogDialog.h"
#include "appframework/ZetStatisticsWindow.h"
#include "appframework/ZetWindow.h"
#include "appframework/ZetXvfbWindowsTest.h"
#include "support/ZetTestWait.h"

namespace {

class DialogX11 : public ZetXvfbWindowsTest {
  protected:
    void SetUp() override {
        ZetXvfbWindowsTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(ZetLogInitialize());
        logInitialized_ = true;
        ZetLogRegisterCategory("dlgX11", "Dialog on X11");
    }
    void TearDown() override {
        if (logInitialized_)
            ZetLogUninitialize();
        ZetXvfbWindowsTest::TearDown();
    }
    static std::string Id(ZetDialog *dialog) { return ZetXvfbWindowsTest::Id(&dialog->window); }
    // Whether the server finds a window of this title with the dialog's id.
    bool Titled(ZetDialog *dialog, const std::string &title) {
        std::string found;
        return ZetTestWaitUntil([&] {
            found = Xdotool("search --name '^" + title + "$'");
            return found.find(Id(dialog)) != std::string::npos;
        });
    }
    void Destroy(ZetDialog *dialog) {
        Display *other = XOpenDisplay(name_.c_str());
        ASSERT_NE(other, nullptr);
        XDestroyWindow(other, (Window)reinterpret_cast<uintptr_t>(ZetWindowGetNativeId(&dialog->window)));
        XSync(other, False);
        XCloseDisplay(other);
    }

    bool logInitialized_ = false;
};

TEST_F(DialogX11, ThreeWindowsOpenTitledAndAPressTogglesACategoryCell) {
    ZetLogConsumer consumer{};
    ASSERT_NE(ZetLogConsumerConstruct(&consumer, nullptr, nullptr, allocator_), nullptr);
    ZetLogDialog logDialog{};
    ASSERT_NE(ZetLogDialogConstruct(&logDialog, "Logging", &consumer, allocator_), nullptr);
    ZetAudioDebugDialog audio{};
    ASSERT_NE(ZetAudioDebugDialogConstruct(&audio, nullptr, nullptr, allocator_), nullptr);
    ZetStatisticsWindow statistics{};
    ASSERT_NE(ZetStatisticsWindowConstruct(&statistics, nullptr, allocator_), nullptr);
    ZetDialog *log = &logDialog.window->dialog;
    ZetAudioDebugDialogShow(&audio);
    ZetStatisticsWindowShow(&statistics);
    for (ZetDialog *d : {&audio.window->dialog, &statistics.view->dialog})
        ASSERT_TRUE(ZetTestWaitUntil([&] { return ZetDialogGetDrawCount(d) > 0; }));
    ZetLogDialogShow(&logDialog); // last, on top of the others where they overlap
    ASSERT_TRUE(ZetTestWaitUntil([&] { return ZetDialogGetDrawCount(log) > 0; }));
    EXPECT_TRUE(Titled(log, "Logging                        "));
    EXPECT_TRUE(Titled(&audio.window->dialog, "Audio Debug"));
    EXPECT_TRUE(Titled(&statistics.view->dialog, "Client Statistics"));

    // The first row's "Info" cell, pressed as a user would.
    int32_t x = 0, y = 0;
    ASSERT_TRUE(ZetDialogCellCentre(log, ZET_LOG_DIALOG_ID_CELL(0, 1 + ZET_LOG_LEVEL_INFO), &x, &y));
    auto info = [&] {
        ZetMutexGuard guard(&log->modelLock);
        return logDialog.window->rows.empty() ? 0 : logDialog.window->rows[0].cells[ZET_LOG_LEVEL_INFO];
    };
    ASSERT_EQ(info(), ZET_LOG_DIALOG_DISABLED);
    Xdotool("windowraise " + Id(log));
    Xdotool("mousemove --sync --window " + Id(log) + " " + std::to_string(x) + " " + std::to_string(y));
    Xdotool("click 1");
    EXPECT_TRUE(ZetTestWaitUntil([&] { return info() == ZET_LOG_DIALOG_ENABLED; }));

    // The pointer moved onto the row's name: its tip row follows the motion.
    ASSERT_TRUE(ZetDialogCellCentre(log, ZET_LOG_DIALOG_ID_CELL(0, 0), &x, &y));
    Xdotool("mousemove --sync --window " + Id(log) + " " + std::to_string(x) + " " + std::to_string(y));
    EXPECT_TRUE(ZetTestWaitUntil([&] {
        ZetMutexGuard guard(&log->modelLock);
        return logDialog.window->tipRow == 0;
    }));

    // Destroyed by another client: the dialog thread ends, nothing written.
    Destroy(log);
    EXPECT_TRUE(ZetTestWaitUntil([&] { return !ZetDialogIsOpen(log); }));
    EXPECT_EQ(ZetLogConsumerGetLevels(&consumer), 0u);

    ZetStatisticsWindowDestruct(&statistics);
    ZetAudioDebugDialogDestruct(&audio);
    ZetLogDialogDestruct(&logDialog);
    ZetLogConsumerDestruct(&consumer);
}

TEST_F(DialogX11, RedLevelIsRedOnTheServer) {
    ZetAudioDebugDialog audio{};
    ASSERT_NE(ZetAudioDebugDialogConstruct(&audio, nullptr, nullptr, allocator_), nullptr);
    ZetDialog *view = &audio.window->dialog;
    {
        ZetAudioBufferStats stats;
        ZetAudioBufferStatsConstruct(&stats, allocator_);
        stats.buffered = 3000000; // 3 ms inside marks of 2 and 8: red all the same
        stats.low = 2000000;
        stats.high = 8000000;
        stats.max = 10000000;
        ZetMutexGuard guard(&view->modelLock);
        ZetAudioDebugRowFill(&audio.window->rows[0], &stats);
        ZetAudioBufferStatsDestruct(&stats);
    }
    ZetAudioDebugDialogShow(&audio);
    ASSERT_TRUE(ZetTestWaitUntil([&] { return ZetDialogGetDrawCount(view) > 0; }));
    ZetRect client = ZetWindowGetClientRect(&view->window);
    // Design point (117, 44) lies in the first row's level (x 90 to 144 of 470, y 35 to 53 of 240).
    int32_t x = 117 * (client.right - client.left) / 470;
    int32_t y = 44 * (client.bottom - client.top) / 240;
    Display *reader = XOpenDisplay(name_.c_str());
    ASSERT_NE(reader, nullptr);
    Window id = (Window)reinterpret_cast<uintptr_t>(ZetWindowGetNativeId(&view->window));
    unsigned long pixel = 0;
    EXPECT_TRUE(ZetTestWaitUntil([&] {
        XImage *image = XGetImage(reader, id, x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr)
            return false;
        pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
        XDestroyImage(image);
        return pixel == 0xFF0000;
    })) << std::hex << pixel;
    XCloseDisplay(reader);
    ZetAudioDebugDialogDestruct(&audio);
}

} // namespace
