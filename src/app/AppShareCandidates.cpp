/*
 * Walks the screen's top-level windows and hands each to a callback, which builds either the short
 * list of shareable windows or the detailed window list. AppEnumWindows is the shared loop;
 * FilterOne and CollectOne turn its untyped user data back into a filter with its record or into a
 * collector object. What is collected lives in that record or object, so the window count has to
 * be zero before the walk begins. Displays come by a separate path, copied from the slots the
 * screen layer fills.
 */
#include "app/AppShareCandidates.h"

#include <cstdio>
#include <cstring>

#include "Os/ZetLog.h"
#include "app/AppLogCategory.h"

ZetBool AppShareWindowRead(ZetScreen *screen, ZetScreenWindow window, AppShareWindow *out) {
    ZetScreenWindowInfo info;
    if (!screen->ops->windowInfo(screen->context, window, &info))
        return ZET_FALSE;
    *out = AppShareWindow{window, info.parent, 0, 0, info.rect};
    if (info.mapped)
        out->style |= APP_WINDOW_STYLE_VISIBLE;
    if (info.minimized)
        out->style |= APP_WINDOW_STYLE_MINIMIZE;
    if (info.maximized)
        out->style |= APP_WINDOW_STYLE_MAXIMIZE;
    if (info.above)
        out->exStyle |= APP_WINDOW_EX_STYLE_TOPMOST;
    // A toolbar that is also kept above the others carries all three bits the share filter treats
    // as a palette; a dock lacks the edge bit and is not caught by that test.
    if (info.type == ZET_SCREEN_WINDOW_TOOLBAR)
        out->exStyle |= APP_WINDOW_EX_STYLE_TOOLWINDOW | APP_WINDOW_EX_STYLE_WINDOWEDGE;
    else if (info.type == ZET_SCREEN_WINDOW_DOCK)
        out->exStyle |= APP_WINDOW_EX_STYLE_TOOLWINDOW;
    return ZET_TRUE;
}

// The stacking order is taken once, before the first callback, so a window may be gone when its
// turn comes and callbacks must cope with a failed read. A callback that ends the walk does not
// make the result ZET_FALSE.
ZetBool AppEnumWindows(ZetScreen *screen, AppWindowEnumCallback callback, void *userData) {
    if (screen == nullptr)
        return ZET_FALSE;
    ZetScreenWindow windows[ZET_SCREEN_MAX_WINDOWS];
    const uint32_t n = screen->ops->stacking(screen->context, windows, ZET_SCREEN_MAX_WINDOWS);
    for (uint32_t i = 0; i < n; ++i)
        if (!callback(screen, windows[i], userData))
            break;
    return ZET_TRUE;
}

namespace {

struct FilterWalk {
    AppShareWindowFilter filter;
    NorvuClientRequestWindowsAndDesktops *record;
};

ZetBool FilterOne(ZetScreen *screen, ZetScreenWindow window, void *userData) {
    const FilterWalk *walk = static_cast<const FilterWalk *>(userData);
    return walk->filter(screen, window, walk->record);
}

ZetBool CollectOne(ZetScreen *screen, ZetScreenWindow window, void *userData) {
    return static_cast<WndEnumrator_ *>(userData)->OnWindow(screen, window);
}

} // namespace

ZetBool AppEnumerateTopLevelWindows(NorvuClientRequestWindowsAndDesktops *record, AppShareWindowFilter filter) {
    record->numApplicationWindows = 0;
    FilterWalk walk{filter, record};
    return AppEnumWindows(ZetScreenGet(), FilterOne, &walk);
}

ZetBool AppEnumerateDisplays(NorvuClientRequestWindowsAndDesktops *record) {
    ZetScreenDisplaySlots slots;
    ZetScreenEnumerateDisplays(ZetScreenGet(), &slots);
    record->numSystemDesktops = slots.count;
    // All five slots are copied whatever the count, since the index is the monitor's and an empty
    // slot may lie between two filled ones.
    for (uint32_t i = 0; i < 5; ++i) {
        snprintf(record->sysDesktopName[i], sizeof record->sysDesktopName[i], "%s", slots.names[i]);
        record->sysDesktopId[i] = slots.ids[i];
    }
    return ZET_TRUE;
}

ExtendedWindowsEnumrator::ExtendedWindowsEnumrator(ZetAllocator *allocator) {
    ZetContainers::VectorConstructDefault(&windows_, allocator);
}

ExtendedWindowsEnumrator::~ExtendedWindowsEnumrator() { ZetContainers::VectorDestruct(&windows_); }

ZetBool ExtendedWindowsEnumrator::OnWindow(ZetScreen *screen, ZetScreenWindow window) {
    if (ZetContainers::VectorSize(&windows_) >= APP_EXTENDED_WINDOWS_MAX) {
        ZET_LOG_ERROR(AppLogCategory(), "The window list ends at %u windows.", APP_EXTENDED_WINDOWS_MAX);
        return ZET_FALSE;
    }
    // Zeroed so that a window that can no longer be read is still listed, with its id and zeros
    // for the rest.
    AppExtendedWindow record{};
    record.window = (uint32_t)window;
    AppShareWindow read{};
    if (AppShareWindowRead(screen, window, &read)) {
        record.parent = (uint32_t)read.parent;
        record.style = read.style;
        record.exStyle = read.exStyle;
        record.left = read.rect.left;
        record.top = read.rect.top;
        record.width = read.rect.right - read.rect.left;
        record.height = read.rect.bottom - read.rect.top;
    }
    // Texts that cannot be read stay empty.
    if (!screen->ops->title(screen->context, window, record.title, sizeof record.title))
        record.title[0] = '\0';
    if (record.parent != 0 &&
        !screen->ops->title(screen->context, read.parent, record.parentTitle, sizeof record.parentTitle))
        record.parentTitle[0] = '\0';
    if (!screen->ops->className(screen->context, window, record.className, sizeof record.className))
        record.className[0] = '\0';
    if (!ZetContainers::VectorPushBack(&windows_, &record)) {
        ZET_LOG_ERROR(AppLogCategory(), "No memory for the window list at %zu windows.",
                      (size_t)ZetContainers::VectorSize(&windows_));
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void AppSendWindowsExt(const NorvuClientPrivateInEventGetWindowsExt *request, AppLogic *logic,
                       AppWindowsExtSender send) {
    if (request == nullptr)
        return;
    // The list dies with this scope, so send must be done with the windows, or have copied them,
    // when it returns.
    ExtendedWindowsEnumrator enumerator(logic->allocator);
    if (AppEnumWindows(ZetScreenGet(), CollectOne, static_cast<WndEnumrator_ *>(&enumerator)))
        send(request->requestId, logic, enumerator.Windows());
}
