// One 1080p screen capture cycle on an Xvfb server that the program starts:
// the X11 screen's grab (MIT-SHM) with the cursor read and drawn, beside a
// plain XGetImage of the same area that a caller without the screen layer
// would write. The ratio is printed at the end of the run.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZetBenchRatio.h"
#include "devices/ZetScreen.h"
#include "devices/ZetWindowCapturer.h"

// Times a full capture through the screen layer against a bare XGetImage of the same area. main
// starts a private X server, StartServer leaves its display name in gDisplay, and the screen
// opened on that name goes into gScreen, so both globals must be set before the benchmarks run.
// The grab benchmark ends with an error when gScreen is null. After the ratio is printed, the
// screen is closed while its server still runs.
extern char **environ;

namespace {

const ZetRect kArea{0, 0, 1920, 1080};
std::string gDisplay;
ZetScreen *gScreen = nullptr;

void BM_ScreenGrabCycle(benchmark::State &state) {
    ZetScreen *screen = gScreen;
    if (screen == nullptr) {
        state.SkipWithError("no X server");
        return;
    }
    // Four bytes a pixel, 1920 * 1080 * 4 = 8294400 bytes, allocated once so that the loop doesn't
    // time the allocation.
    std::vector<uint8_t> image(1920 * 1080 * 4);
    static ZetScreenCursor cursor;
    for (auto _ : state) {
        screen->ops->cursor(screen->context, &cursor);
        if (!screen->ops->grab(screen->context, &kArea, image.data())) {
            state.SkipWithError("grab failed");
            return;
        }
        // The cursor is drawn after the grab because the grab fills the same buffer with the
        // screen's pixels.
        ZetWindowCapturerImageWithCursor(image.data(), &kArea, &cursor);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ScreenGrabCycle)->Unit(benchmark::kMillisecond);

void BM_PlainXGetImage(benchmark::State &state) {
    Display *display = XOpenDisplay(gDisplay.c_str());
    if (display == nullptr) {
        state.SkipWithError("no X server");
        return;
    }
    for (auto _ : state) {
        // XGetImage allocates a new image on every call and XDestroyImage frees it with its
        // pixels, so both belong to the measured cost.
        XImage *image = XGetImage(display, DefaultRootWindow(display), 0, 0, 1920, 1080, AllPlanes, ZPixmap);
        benchmark::DoNotOptimize(image->data);
        XDestroyImage(image);
    }
    XCloseDisplay(display);
}
BENCHMARK(BM_PlainXGetImage)->Unit(benchmark::kMillisecond);

// Starts Xvfb with a 1080p screen; its pid, with gDisplay set, or -1.
pid_t StartServer() {
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    char *arguments[] = {(char *)"Xvfb", (char *)"-displayfd", (char *)"1", (char *)"-screen", (char *)"0",
                         (char *)"1920x1080x24", (char *)"-nolisten", (char *)"tcp", nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "Xvfb", &actions, nullptr, arguments, environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before the read: if Xvfb exits without writing, the
    // read sees end of file only once no write end is open.
    close(fds[1]);
    char number[16] = {};
    const ssize_t n = pid > 0 ? read(fds[0], number, sizeof number - 1) : -1;
    close(fds[0]);
    if (n <= 0)
        return -1;
    std::string text(number, (size_t)n);
    // Xvfb picks a free display and writes its number with a newline, so "99\n" becomes ":99".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    gDisplay = ":" + text;
    return pid;
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    const pid_t server = StartServer();
    if (server < 0)
        fprintf(stderr, "Xvfb (package xvfb) did not start\n");
    else if ((gScreen = ZetScreenX11Open(gDisplay.c_str())) == nullptr)
        fprintf(stderr, "the screen layer cannot open %s\n", gDisplay.c_str());
    ZetRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios({{"1080p capture cycle", "BM_PlainXGetImage", "BM_ScreenGrabCycle"}});
    ZetScreenX11Close(gScreen);
    if (server > 0) {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
    benchmark::Shutdown();
    return 0;
}
