// The window dump's switch (the environment, read once, or a test's folder)
// and its per-window writes. A window's first write is logged when it fails;
// later failures are not, at four a second.
#include "appframework/ZetWindowDump.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Os/ZetLog.h"
#include "Os/ZetMutex.h"
#include "Os/ZetNamedLogCategory.h"
#include "appframework/ZetWindow.h"
#include "devices/ZetPpm.h"

namespace {

// Saves presented window pictures as PPM files in one folder. Each present checks the shared
// folder state and the window's own interval, builds a file name under the window's frame lock,
// then writes with neither lock held. The folder comes from the environment on first use and can
// be replaced later, while window->dumpTime carries the throttle from one present to the next.
ZetNamedLogCategory gWindowDumpCategory("ZetRenderer");

struct WindowDumpState {
    WindowDumpState() { ZetMutexConstruct(&lock); }
    ZetMutex lock;
    std::string path; // "" while the dump is off
    // Read without the lock, so a present with the dump off takes no mutex; path itself needs the
    // lock.
    std::atomic<bool> on{false};
};

WindowDumpState &WindowDumpFolder() {
    static WindowDumpState folder;
    static std::once_flag read;
    std::call_once(read, [] {
        const char *path = getenv("NORVU_WINDOW_DUMP_DIR");
        if (path != nullptr && *path != '\0') {
            ZetMutexGuard guard(&folder.lock);
            folder.path = path;
            folder.on.store(true);
        }
    });
    return folder;
}

bool WindowDumpKept(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

} // namespace

std::string ZetWindowDumpFileName(const char *title, uint32_t source, uint32_t serial) {
    std::string name;
    bool inRun = false; // within a run of other bytes, already written as '_'
    // The limit counts bytes written, not read. "A: b" gives "A_b", as the colon and the space
    // share one underscore.
    for (const char *p = title != nullptr ? title : ""; *p != '\0' && name.size() < ZET_WINDOW_DUMP_TITLE_MAX; ++p) {
        if (WindowDumpKept(*p))
            name += *p;
        else if (!inRun)
            name += '_';
        inRun = !WindowDumpKept(*p);
    }
    if (name.empty())
        name = "window";
    return name + (source != 0 ? "-s" + std::to_string(source) : "-w" + std::to_string(serial)) + ".ppm";
}

void ZetWindowDumpPresented(ZetWindow *window, const uint8_t *bgrx, uint32_t width, uint32_t height,
                            uint32_t stride) {
    WindowDumpState &folder = WindowDumpFolder();
    if (window == nullptr || !folder.on.load() || width == 0 || height == 0)
        return;
    const ZetTime now = ZetTimeGetCurrentMonotonicTime();
    if (window->dumpTime != 0 && now - window->dumpTime < ZET_WINDOW_DUMP_INTERVAL)
        return;
    std::string path;
    {
        ZetMutexGuard guard(&folder.lock);
        path = folder.path;
    }
    // The folder may have been cleared between the check of on and the copy.
    if (path.empty())
        return;
    {
        ZetMutexGuard guard(&window->frameLock);
        path += "/" + ZetWindowDumpFileName(ZetStringCStr(&window->title), window->source, window->serial);
    }
    const bool first = window->dumpTime == 0;
    // Zero means never dumped, so a clock reading of zero is stored as 1. Setting the time before
    // the write makes a failed write wait out the interval too.
    window->dumpTime = now != 0 ? now : 1;
    if (!ZetPpmWrite(path.c_str(), bgrx, width, height, stride) && first)
        ZET_LOG_WARNING(gWindowDumpCategory.Get(), "Window dump to %s failed: %s", path.c_str(), strerror(errno));
}

void ZetWindowDumpSetFolder(const char *folder) {
    // Fetching the state first runs the environment read, so a later present cannot overwrite the
    // folder set here.
    WindowDumpState &f = WindowDumpFolder();
    ZetMutexGuard guard(&f.lock);
    f.path = folder != nullptr ? folder : "";
    f.on.store(!f.path.empty());
}
