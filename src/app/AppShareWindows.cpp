/*
 * Decides which top-level windows the page may share and sends the detailed window list in
 * messages of fixed size. The filter runs inside the walk of AppEnumerateTopLevelWindows and
 * appends a window that passes to the request's record, whose count doubles as the next free slot.
 * AppSendWindowsExtResponse cuts a finished list into numbered out-events built one after another
 * in a single heap buffer.
 */
#include "app/AppShareWindows.h"

#include <algorithm>
#include <cstring>

#include "Os/ZetNamedLogCategory.h"

namespace {

ZetNamedLogCategory gAppShareWindowsCategory("App");

// The class names of the desktop and of its helper windows.
constexpr const char *kNeverShared[] = {"Progman", "MS-SDIb", "MS-SDIa"};

constexpr uint32_t kPalette =
    APP_WINDOW_EX_STYLE_WINDOWEDGE | APP_WINDOW_EX_STYLE_TOOLWINDOW | APP_WINDOW_EX_STYLE_TOPMOST;
constexpr uint32_t kOverlay =
    APP_WINDOW_EX_STYLE_TOOLWINDOW | APP_WINDOW_EX_STYLE_TRANSPARENT | APP_WINDOW_EX_STYLE_TOPMOST;

// Texts up to the field's last byte, always terminated.
void AppShareWindowsCopyText(char *field, size_t size, const char *text) {
    // Needs a size of at least 1: the bound of size - 1 keeps the last byte free for the
    // terminator.
    const size_t n = strnlen(text, size - 1);
    memcpy(field, text, n);
    field[n] = '\0';
}

} // namespace

ZetBool AppShareWindowFilterShareable(ZetScreen *screen, ZetScreenWindow window,
                                      NorvuClientRequestWindowsAndDesktops *record) {
    // Tested before anything is read, so the slot taken below stays under 40 and inside the
    // record's arrays.
    if (record->numApplicationWindows >= APP_SHARE_WINDOWS_PER_LIST)
        return ZET_FALSE;
    AppShareWindow read;
    // A window closed since the stacking was taken is skipped and the walk goes on.
    if (!AppShareWindowRead(screen, window, &read))
        return ZET_TRUE;
    // The masks match when all their bits are set: a topmost window without the tool and edge bits
    // stays shareable.
    if (read.parent != 0 || (read.style & APP_WINDOW_STYLE_VISIBLE) == 0 || (read.exStyle & kPalette) == kPalette ||
        (read.exStyle & kOverlay) == kOverlay)
        return ZET_TRUE;
    char title[sizeof record->appWindowAppName[0]];
    if (!screen->ops->title(screen->context, window, title, sizeof title) || title[0] == '\0')
        return ZET_TRUE;
    // The frame counts: 10 by 10 passes, 9 by 500 does not.
    if (read.rect.right - read.rect.left <= 9 || read.rect.bottom - read.rect.top <= 9)
        return ZET_TRUE;
    char className[260];
    if (!screen->ops->className(screen->context, window, className, sizeof className))
        return ZET_FALSE;
    for (const char *never : kNeverShared)
        if (strcmp(className, never) == 0)
            return ZET_TRUE;
    const uint32_t slot = record->numApplicationWindows++;
    AppShareWindowsCopyText(record->appWindowAppName[slot], sizeof record->appWindowAppName[slot], title);
    record->appWindowId[slot] = (uint32_t)window;
    return ZET_TRUE;
}

void AppSendWindowsExtResponse(uint32_t requestId, AppLogic *logic, const ZetVector_AppExtendedWindow *windows) {
    const size_t total = (size_t)ZetContainers::VectorSize(windows);
    // Rounded up: 85 windows give (85 + 39) / 40 = 3 messages of 40, 40 and 5, and no windows give
    // 0.
    const uint32_t messages = (uint32_t)((total + APP_SHARE_WINDOWS_PER_MESSAGE - 1) / APP_SHARE_WINDOWS_PER_MESSAGE);
    // 32 KB: off the event thread's stack.
    NorvuClientOutEventGetWindowsExt *message = static_cast<NorvuClientOutEventGetWindowsExt *>(
        ZetAllocatorAllocate(logic->allocator, sizeof(NorvuClientOutEventGetWindowsExt)));
    if (message == nullptr) {
        ZET_LOG_ERROR(gAppShareWindowsCategory.Get(), "No memory for the window list message");
        return;
    }
    for (uint32_t m = 0; m < messages; ++m) {
        // The buffer is reused, so without this a shorter last message would still carry entries
        // and text tails of the one before.
        memset(message, 0, sizeof *message);
        message->requestId = requestId;
        message->totalResponseMessages = messages;
        message->thisMessageNumberInSequance = m;
        message->totalNumApplicationWindows = (uint32_t)total;
        const size_t first = (size_t)m * APP_SHARE_WINDOWS_PER_MESSAGE;
        const uint32_t count = (uint32_t)std::min<size_t>(APP_SHARE_WINDOWS_PER_MESSAGE, total - first);
        message->numOfRecordsInThisMessage = count;
        for (uint32_t i = 0; i < count; ++i) {
            const AppExtendedWindow &w = windows->begin[first + i];
            message->dwStyle[i] = w.style;
            message->dwExStyle[i] = w.exStyle;
            message->parentHandle[i] = w.parent;
            AppShareWindowsCopyText(message->windowClassName[i], sizeof message->windowClassName[i], w.className);
            message->windowID[i] = w.window;
            AppShareWindowsCopyText(message->windowName[i], sizeof message->windowName[i], w.title);
            AppShareWindowsCopyText(message->windowOwnerName[i], sizeof message->windowOwnerName[i], w.parentTitle);
            message->windowRect[i] = NorvuRect{w.left, w.top, (uint32_t)w.width, (uint32_t)w.height};
        }
        AppLogicSendOutEvent(logic, NORVU_CLIENT_OUT_EVENT_GET_WINDOWS_EXT, message, sizeof *message);
    }
    ZetAllocatorDeallocate(logic->allocator, message, sizeof *message);
}

int32_t AppShareGetWindowsAndDesktops(void *record, uint32_t size) {
    if (record == nullptr || size < sizeof(NorvuClientRequestWindowsAndDesktops))
        return NORVU_CLIENT_REQUEST_RESULT_WRONG_SIZE;
    auto *windows = static_cast<NorvuClientRequestWindowsAndDesktops *>(record);
    // A walk that the filter ended early still counts as run, so a list cut at 40 windows is
    // answered as done.
    if (!AppEnumerateTopLevelWindows(windows, AppShareWindowFilterShareable))
        return 8;
    if (!AppEnumerateDisplays(windows))
        return 16;
    return NORVU_CLIENT_REQUEST_RESULT_DONE;
}
