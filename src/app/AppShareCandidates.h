// What the user may share: the top-level windows and the displays for request
// 102200, and the detailed window list for private in-event 201600. These
// entry points only walk the screen (src/devices/ZetScreen.h); which windows
// are listed and how the detailed list reaches the page are the application
// logic's, passed in as callbacks.
#pragma once

#include "Os/ZetAllocator.h"
#include "Os/ZetVector.h"
#include "app/AppLogic.h"
#include "app/NorvuClient.h"
#include "devices/ZetScreen.h"

// Style words of a window in the share lists, with the bit values the page
// reads in out-event 270002.
enum : uint32_t {
    APP_WINDOW_STYLE_MAXIMIZE = 0x01000000u,
    APP_WINDOW_STYLE_VISIBLE = 0x10000000u,
    APP_WINDOW_STYLE_MINIMIZE = 0x20000000u,
    APP_WINDOW_EX_STYLE_TOPMOST = 0x00000008u,
    APP_WINDOW_EX_STYLE_TRANSPARENT = 0x00000020u,
    APP_WINDOW_EX_STYLE_TOOLWINDOW = 0x00000080u,
    APP_WINDOW_EX_STYLE_WINDOWEDGE = 0x00000100u,
};

// One top-level window as the share lists see it. A toolbar or utility window
// is a tool window with an edge, a taskbar a tool window, a window kept above
// the others topmost; no screen window is transparent to input here.
typedef struct AppShareWindow {
    ZetScreenWindow window;
    ZetScreenWindow parent; // 0: none
    uint32_t style;         // APP_WINDOW_STYLE_*
    uint32_t exStyle;       // APP_WINDOW_EX_STYLE_*
    ZetRect rect;           // frame included, screen coordinates
} AppShareWindow;

// ZET_FALSE when the window is gone.
ZetBool AppShareWindowRead(ZetScreen *screen, ZetScreenWindow window, AppShareWindow *out);

// Called per top-level window, topmost first; ZET_FALSE ends the walk.
typedef ZetBool (*AppWindowEnumCallback)(ZetScreen *screen, ZetScreenWindow window, void *userData);
// ZET_FALSE when there is no screen to walk.
ZetBool AppEnumWindows(ZetScreen *screen, AppWindowEnumCallback callback, void *userData);

// The application logic's filter of shareable windows: fills the record's
// window half; ZET_FALSE ends the walk.
typedef ZetBool (*AppShareWindowFilter)(ZetScreen *screen, ZetScreenWindow window,
                                        NorvuClientRequestWindowsAndDesktops *record);
// Sets the window count to 0 and walks the process's screen with filter;
// ZET_FALSE when the walk could not run (request 102200 then answers 8).
ZetBool AppEnumerateTopLevelWindows(NorvuClientRequestWindowsAndDesktops *record, AppShareWindowFilter filter);
// Fills the display half: slots 0 to 4 by monitor index, a mirrored monitor's
// slot left empty, and their count. Always ZET_TRUE.
ZetBool AppEnumerateDisplays(NorvuClientRequestWindowsAndDesktops *record);

// One window of the detailed list (804 bytes).
typedef struct AppExtendedWindow {
    uint32_t window;
    uint32_t parent; // 0: none
    char title[257];
    char parentTitle[257];
    char className[257];
    uint32_t style;
    uint32_t exStyle;
    int32_t left, top, width, height;
} AppExtendedWindow;
ZET_ELEMENT_PLAIN(AppExtendedWindow);
typedef ZetVector<AppExtendedWindow> ZetVector_AppExtendedWindow; // filled and read in order only

// The base of window walkers: one callback per window, ZET_FALSE ends the walk.
class WndEnumrator_ {
  public:
    virtual ~WndEnumrator_() = default;
    virtual ZetBool OnWindow(ZetScreen *screen, ZetScreenWindow window) = 0;
};

// At most this many windows in the detailed list.
#define APP_EXTENDED_WINDOWS_MAX 4096u

// Collects a record of every top-level window, without a filter; lives for one
// walk. A window beyond APP_EXTENDED_WINDOWS_MAX or a failed append ends the
// walk with an error; what was collected is still sent.
class ExtendedWindowsEnumrator : public WndEnumrator_ {
  public:
    explicit ExtendedWindowsEnumrator(ZetAllocator *allocator);
    ~ExtendedWindowsEnumrator() override;
    ExtendedWindowsEnumrator(const ExtendedWindowsEnumrator &) = delete;
    ExtendedWindowsEnumrator &operator=(const ExtendedWindowsEnumrator &) = delete;
    ZetBool OnWindow(ZetScreen *screen, ZetScreenWindow window) override;
    const ZetVector_AppExtendedWindow *Windows() const { return &windows_; }

  private:
    ZetVector_AppExtendedWindow windows_;
};

// The application logic's sender of the detailed list to the page (out-event 270002).
typedef void (*AppWindowsExtSender)(uint32_t requestId, AppLogic *logic, const ZetVector_AppExtendedWindow *windows);
// Nothing with a null request; otherwise collects the detailed list and hands
// it to send when the walk ran. The list, from the logic's allocator, is freed
// in every case.
void AppSendWindowsExt(const NorvuClientPrivateInEventGetWindowsExt *request, AppLogic *logic,
                       AppWindowsExtSender send);
