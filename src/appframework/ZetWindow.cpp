// The window layer: the message-loop thread runs every window operation and
// raises every event, other threads wait for it. The window system is X11 when
// the display opens (one connection, used by the loop thread alone), else in
// memory; both keep the same records, X11 mirrors them to its windows.
#include "appframework/ZetWindow.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <functional>
#include <vector>

#include "Os/ZetLog.h"
#include "Os/ZetMemory.h"
#include "Os/ZetNamedLogCategory.h"
#include "appframework/ZetDirectXRenderer.h"
#include "appframework/ZetWindowSystem.h"
#include "video/ZetVideoFormat.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

namespace {

// Non-client margins of a titled, bordered window (width and height).
constexpr int32_t kFrameMarginWidth = 16;
// In memory the margins are added around the requested client size: 640 x 480 becomes a window
// rectangle of 656 x 519.
constexpr int32_t kFrameMarginHeight = 39;
constexpr int32_t kBorderMargin = 2;
constexpr int64_t kDoubleClickMs = 500;
constexpr int32_t kDoubleClickDistance = 4;

// The kind decides the decoration and the manager's part: TopLevel gets frame margins and size
// hints, Popup bypasses the window manager, and Child lives in a parent and may have a thin
// border.
enum class Kind { TopLevel, Child, Popup };

// The window system's record of one open window. CreateNative makes it and lists it in gNatives,
// window->native points to it, and DestroyNative removes and deletes it. Both happen on the loop
// thread.
struct Native {
    ZetWindow *window;
    // Either another Native or a handle from outside, so it is compared by address and looked up
    // in gNatives before use. Null marks a window that reports its own resizes.
    void *parent;
    Kind kind;
    ZetRect rect; // window rectangle in the parent's coordinates
    // The window rectangle less these margins is the client area. CreateNative leaves them 0 under
    // X, where the reported rectangle is already the client's.
    int32_t marginWidth;
    int32_t marginHeight;
    bool visible;
    bool leftDown;
    Window xid; // 0 in memory
    std::string title; // top-level windows
};

// One piece of work for the loop thread. A waited task lives on the caller's stack and ends with
// its semaphore; a posted one lives on the heap and is deleted by the loop.
struct Task {
    std::function<void()> work;
    ZetSemaphore done; // released when served, unless posted
    bool posted;       // nobody waits: the loop frees the task
};

ZetThread gLoopThread;
// An eventfd that interrupts the loop's poll when a task is queued or the loop has to end.
int gWake = -1;
ZetMutex gLoopLock;                // guards the task queue
std::deque<Task *> gTasks;
std::atomic<bool> gLoopRunning{false};
ZetMutex gSystemLock;              // guards the natives' rectangles, the monitors and clearing a window's native
// Changed on the loop thread under gSystemLock. It also serves as the register against which
// handles from other threads are checked before they are dereferenced.
std::vector<Native *> gNatives;
std::vector<ZetRect> gMonitors;
const char *gDisplayChoice = nullptr; // null: DISPLAY; empty: in memory
// Null selects the in-memory system. An xid of 0 marks the same thing for a single window, so X
// calls are made behind one of these two tests.
Display *gDisplay = nullptr;
Atom gDeleteWindow = 0;
Atom gNetWmState = 0;
Atom gNetWmStateFullScreen = 0;
ZetNamedLogCategory gUiCategory("ZetUi");
std::atomic<bool> gSizingStepsLogged{false};
thread_local int gLastXError = 0; // the calling thread's last X error code
std::atomic<uint32_t> gWindowSerials{0};

bool OnLoopThread() { return ZetThreadGetCurrent() == &gLoopThread; }

// The task is queued before the wake is written, so a loop that wakes up finds it.
void Enqueue(Task *task) {
    {
        ZetMutexGuard guard(&gLoopLock);
        gTasks.push_back(task);
    }
    uint64_t one = 1;
    (void)!write(gWake, &one, sizeof(one));
}

// Runs the work on the loop thread and returns when it is done, so callers may capture locals by
// reference.
void RunOnLoop(const std::function<void()> &work) {
    // On the loop thread the work runs directly, because waiting there would block the one thread
    // that could serve the task. This lets event callbacks call the window functions.
    if (OnLoopThread()) {
        work();
        return;
    }
    // The stack object stays valid for the loop because this call does not return before done is
    // released.
    Task task{work, {}, false};
    ZetSemaphoreConstruct(&task.done);
    Enqueue(&task);
    ZetSemaphoreWait(&task.done, ZET_TIME_INFINITE);
    ZetSemaphoreDestruct(&task.done);
}

void Post(const std::function<void()> &work) { Enqueue(new Task{work, {}, true}); }

void DispatchX11();

// Each round handles pending X events, sleeps until the wake descriptor or the X connection has
// input, then empties the task queue. Events and tasks thus run one after another and not at the
// same time.
int32_t LoopRun(ZetThread *, void *) {
    while (true) {
        // Xlib may already hold events it has read from the socket. Polling without handling them
        // first could sleep although there is work to do.
        if (gDisplay != nullptr)
            DispatchX11();
        // poll ignores a negative descriptor, so the same call serves the in-memory system.
        pollfd descriptors[2] = {{gWake, POLLIN, 0}, {gDisplay != nullptr ? ConnectionNumber(gDisplay) : -1, POLLIN, 0}};
        poll(descriptors, 2, -1);
        uint64_t count = 0;
        // One read resets the counter to 0 whatever number of wakes were written. That is why the
        // queue is then emptied completely instead of taking one task per wake.
        if (descriptors[0].revents & POLLIN)
            (void)!read(gWake, &count, sizeof(count));
        while (true) {
            Task *task = nullptr;
            {
                // The lock covers just the queue access. The work runs without it, so it may queue
                // more tasks, which this same inner loop then picks up.
                ZetMutexGuard guard(&gLoopLock);
                if (gTasks.empty())
                    break;
                task = gTasks.front();
                gTasks.pop_front();
            }
            task->work();
            // The requests are sent before the waiter is released, so a returned call has left
            // Xlib's output buffer.
            if (gDisplay != nullptr)
                XFlush(gDisplay);
            // After the release the task belongs to the waiting thread, whose stack may already be
            // gone, so it must not be touched again.
            if (task->posted)
                delete task;
            else
                ZetSemaphoreRelease(&task->done);
        }
        // Tested after the queue is empty, so tasks queued before the stop are still served.
        if (!gLoopRunning.load())
            return 0;
    }
}

// The video's display size as the frame layout stored it.
void VideoSize(ZetWindow *window, uint32_t *width, uint32_t *height) {
    ZetMutexGuard guard(&window->frameLock);
    *width = window->videoDisplayWidth;
    *height = window->videoDisplayHeight;
}

// The loop thread alone writes the client rectangle; the frame layout reads it under the frame lock.
void SetClientRect(ZetWindow *window, int32_t width, int32_t height) {
    ZetMutexGuard guard(&window->frameLock);
    window->clientRect = ZetRect{0, 0, width, height};
    // The layout was computed for the old client size, so it is marked for recomputation in the
    // same locked step.
    window->layoutValid = 0;
}

Native *NativeOf(const ZetWindow *window) { return static_cast<Native *>(window->native); }

void Raise(ZetWindow *window, ZetWindowEvent event, void *parameter) {
    if (window->callback != nullptr)
        window->callback(window, event, parameter, window->userData);
}

int32_t Width(const ZetRect &r) { return r.right - r.left; }
int32_t Height(const ZetRect &r) { return r.bottom - r.top; }

void MoveNative(Native *native, const ZetRect &rect);

// The group window's client size changed by dw, dh: its members follow their anchors.
void MoveGroup(ZetWindow *window, int32_t dw, int32_t dh) {
    // Each member starts from its current window rectangle and moves by the change alone. With dw
    // = 20, a horizontally anchored member at 10..110 becomes 10..130 when it stretches and
    // 30..130 when it does not.
    for (ZetSizeT i = 0; i < ZetVector_ZetVoidPtrSize(&window->children); i++) {
        ZetWindow *member = static_cast<ZetWindow *>(*ZetVector_ZetVoidPtrAt(&window->children, i));
        if (member->native == nullptr)
            continue;
        ZetRect r = member->windowRect;
        if (member->anchor & ZET_WINDOW_ANCHOR_HORIZONTAL) {
            if (member->anchor & ZET_WINDOW_ANCHOR_STRETCH_HORIZONTAL) {
                r.right += dw;
            } else {
                r.left += dw;
                r.right += dw;
            }
        }
        if (member->anchor & ZET_WINDOW_ANCHOR_VERTICAL) {
            if (member->anchor & ZET_WINDOW_ANCHOR_STRETCH_VERTICAL) {
                r.bottom += dh;
            } else {
                r.top += dh;
                r.bottom += dh;
            }
        }
        // This runs the member's own OnSize, so a member whose size changed carries the change on
        // to its own group.
        MoveNative(NativeOf(member), r);
    }
}

// What a size notification does: the client rectangle, the group and event 0.
void OnSize(Native *native) {
    ZetWindow *window = native->window;
    int32_t width = Width(native->rect) - native->marginWidth;
    int32_t height = Height(native->rect) - native->marginHeight;
    // The client rectangle starts at 0, 0, so its right and bottom are the old size. The
    // differences must be taken before SetClientRect replaces them.
    int32_t dw = width - window->clientRect.right;
    int32_t dh = height - window->clientRect.bottom;
    SetClientRect(window, width, height);
    // A pure move ends here: the layout has been invalidated, but no member moves and no event is
    // raised.
    if (dw == 0 && dh == 0)
        return;
    MoveGroup(window, dw, dh);
    if (native->parent == nullptr) {
        // The first value is 0 while a drag is running and 1 for a finished resize. A parented
        // window moves its group but reports nothing.
        ZetWindowResizeEvent resized{static_cast<uint8_t>(window->inSizeMove ? 0 : 1), 0};
        Raise(window, ZET_WINDOW_EVENT_RESIZED, &resized);
        // Lets the end of the drag know that a closing event is due even if the last step changes
        // nothing.
        window->resizedDuringMove = 1;
    }
}

// The window manager learns the sizing mode as size hints: modes 1 and 2 pin
// the client size, mode 3 the video's aspect; other modes leave sizing free.
void ApplyHints(Native *native) {
    if (native->xid == 0 || native->kind != Kind::TopLevel)
        return;
    ZetWindow *window = native->window;
    uint32_t vw = 0;
    uint32_t vh = 0;
    VideoSize(window, &vw, &vh);
    XSizeHints hints{};
    // Held at 1 or more because X does not accept a window without width or height.
    int32_t width = std::max(1, Width(native->rect) - native->marginWidth);
    int32_t height = std::max(1, Height(native->rect) - native->marginHeight);
    if (window->sizingMode == ZET_WINDOW_SIZING_FIXED || window->sizingMode == ZET_WINDOW_SIZING_VIDEO) {
        hints.flags = PMinSize | PMaxSize;
        hints.min_width = hints.max_width = width;
        hints.min_height = hints.max_height = height;
    } else if (window->sizingMode == ZET_WINDOW_SIZING_ASPECT && vw != 0 && vh != 0) {
        hints.flags = PAspect;
        hints.min_aspect.x = hints.max_aspect.x = (int)vw;
        hints.min_aspect.y = hints.max_aspect.y = (int)vh;
    }
    // Hints without flags are sent as well: they replace the earlier ones, which frees the size
    // after a pinned mode is left.
    XSetWMNormalHints(gDisplay, native->xid, &hints);
}

void MoveNative(Native *native, const ZetRect &rect) {
    {
        // Other threads read the rectangle through ZetWindowSystemMonitorOf, so it is written
        // under the system lock although this thread owns the window operations.
        ZetMutexGuard guard(&gSystemLock);
        native->rect = rect;
    }
    ApplyHints(native); // a pinned size moves with the window's own resizes
    // X is given the client size, hence the margins are taken off.
    if (native->xid != 0)
        XMoveResizeWindow(gDisplay, native->xid, rect.left, rect.top,
                          (unsigned)std::max(1, Width(rect) - native->marginWidth),
                          (unsigned)std::max(1, Height(rect) - native->marginHeight));
    native->window->windowRect = rect;
    // The size change is handled at once, without waiting for X. When X later reports the same
    // size, OnSize finds no difference and raises no second event.
    OnSize(native);
}

void SetMargins(Native *native, int32_t width, int32_t height) {
    ZetMutexGuard guard(&gSystemLock);
    native->marginWidth = width;
    native->marginHeight = height;
}

// Closes the children first, stops the render thread, unlists and deletes the native, then reports
// the end. The ZetWindow itself stays and still has to be destructed by its owner.
void DestroyNative(Native *native) {
    // Collected in a list of its own because each recursive call erases from gNatives, which would
    // upset a loop running over it.
    std::vector<Native *> children;
    {
        ZetMutexGuard guard(&gSystemLock);
        for (Native *other : gNatives)
            if (other->parent == native)
                children.push_back(other);
    }
    for (Native *child : children)
        DestroyNative(child);
    ZetWindow *window = native->window;
    // The flag is set before the release, so a render thread woken by the semaphore can see it.
    // The join comes before the native is deleted, so the thread cannot use it afterwards.
    window->stop.store(1);
    ZetSemaphoreRelease(&window->frameAvailable);
    ZetThreadJoin(&window->renderThread);
    {
        ZetMutexGuard guard(&gSystemLock);
        gNatives.erase(std::find(gNatives.begin(), gNatives.end(), native));
        // Cleared in the same locked step that unlists the native, so ZetWindowSystemNativeOf
        // returns null from here on.
        window->native = nullptr;
    }
    if (native->xid != 0)
        XDestroyWindow(gDisplay, native->xid);
    delete native;
    // Last, when native is null and the window reads as closed to the callback.
    Raise(window, ZET_WINDOW_EVENT_DESTROYED, nullptr);
}

Window ParentXid(void *parent) {
    // The handle is compared by address and not dereferenced until it matches, since it may be a
    // plain X id instead of a Native.
    ZetMutexGuard guard(&gSystemLock);
    for (Native *native : gNatives)
        if (native == parent)
            return native->xid;
    return (Window)reinterpret_cast<uintptr_t>(parent); // a foreign window's id
}

enum { kShift = 1, kControl = 2, kAlt = 4 };

// Turns one pointer action into an event: 0 is a press, 1 a release, 2 a move and anything else a
// wheel turn. It also tracks double clicks and drags with button 1 for panning.
void Mouse(Native *native, int32_t action, int32_t button, int32_t x, int32_t y, int32_t notches, int64_t timeMs,
           uint32_t modifiers) {
    ZetWindow *window = native->window;
    ZetWindowMouseEvent event{};
    event.action = action;
    event.button = button;
    event.x = x;
    event.y = y;
    event.shift = (modifiers & kShift) ? 1 : 0;
    event.control = (modifiers & kControl) ? 1 : 0;
    event.alt = (modifiers & kAlt) ? 1 : 0;
    ZetWindowEvent kind = ZET_WINDOW_EVENT_MOUSE_MOVE;
    if (action == 0) {
        kind = ZET_WINDOW_EVENT_MOUSE_DOWN;
        // The same button must return within 500 ms and 4 pixels on both axes. Presses at 1000,
        // 1300 and 1500 ms in one place count 1, 2 and 1, because the second resets the time.
        bool twice = button == window->lastClickButton && timeMs - window->lastClickTime <= kDoubleClickMs &&
                     std::abs(x - window->lastClickX) <= kDoubleClickDistance &&
                     std::abs(y - window->lastClickY) <= kDoubleClickDistance;
        event.clickCount = twice ? 2 : 1;
        // A third press starts a new pair.
        window->lastClickTime = twice ? INT64_MIN / 2 : timeMs;
        // The position is stored on each press, so the distance is measured from the last press
        // and not from the first of a series.
        window->lastClickButton = button;
        window->lastClickX = x;
        window->lastClickY = y;
        if (button == 1) {
            native->leftDown = true;
            window->lastMouseX = x;
            window->lastMouseY = y;
        }
    } else if (action == 1) {
        kind = ZET_WINDOW_EVENT_MOUSE_UP;
        if (button == 1)
            native->leftDown = false;
    } else if (action == 2) {
        event.button = 0;
        if (native->leftDown) {
            // Adds the step since the last position, not the distance from the press. Pressed at x
            // = 100 and moved to 130 and then 125, pan.x gains 30 and then -5, 25 in all.
            window->pan.x.fetch_add(x - window->lastMouseX);
            window->pan.y.fetch_add(y - window->lastMouseY);
            window->lastMouseX = x;
            window->lastMouseY = y;
        }
    } else {
        kind = ZET_WINDOW_EVENT_MOUSE_WHEEL;
        event.button = 0;
        event.wheelNotches = notches;
    }
    Raise(window, kind, &event);
}

void Key(Native *native, bool down, int32_t virtualKey) {
    ZetWindowKeyEvent event{down ? 0 : 1, virtualKey, 1};
    Raise(native->window, down ? ZET_WINDOW_EVENT_KEY_DOWN : ZET_WINDOW_EVENT_KEY_UP, &event);
}

// X key symbols to the virtual-key codes the page reads; letters and digits by range.
int32_t VirtualKey(KeySym symbol) {
    if (symbol >= XK_a && symbol <= XK_z)
        return (int32_t)(symbol - XK_a) + 'A';
    if (symbol >= XK_A && symbol <= XK_Z)
        return (int32_t)(symbol - XK_A) + 'A';
    if (symbol >= XK_0 && symbol <= XK_9)
        return (int32_t)(symbol - XK_0) + '0';
    if (symbol >= XK_F1 && symbol <= XK_F12)
        return (int32_t)(symbol - XK_F1) + 0x70;
    static const struct {
        KeySym symbol;
        int32_t key;
    } kKeys[] = {
        {XK_BackSpace, 0x08}, {XK_Tab, 0x09},     {XK_Return, 0x0D},    {XK_Shift_L, 0x10},  {XK_Shift_R, 0x10},
        {XK_Control_L, 0x11}, {XK_Control_R, 0x11}, {XK_Alt_L, 0x12},   {XK_Alt_R, 0x12},    {XK_Pause, 0x13},
        {XK_Escape, 0x1B},    {XK_space, 0x20},   {XK_Prior, 0x21},     {XK_Next, 0x22},     {XK_End, 0x23},
        {XK_Home, 0x24},      {XK_Left, 0x25},    {XK_Up, 0x26},        {XK_Right, 0x27},    {XK_Down, 0x28},
        {XK_Insert, 0x2D},    {XK_Delete, 0x2E},  {XK_minus, 0xBD},     {XK_equal, 0xBB},    {XK_comma, 0xBC},
        {XK_period, 0xBE},
    };
    for (const auto &k : kKeys)
        if (k.symbol == symbol)
            return k.key;
    return 0;
}

Native *NativeOfXid(Window xid) {
    ZetMutexGuard guard(&gSystemLock);
    for (Native *native : gNatives)
        if (native->xid == xid)
            return native;
    return nullptr;
}

uint32_t Modifiers(unsigned int state) {
    return ((state & ShiftMask) ? kShift : 0) | ((state & ControlMask) ? kControl : 0) |
           ((state & Mod1Mask) ? kAlt : 0);
}

void DestroyNative(Native *native);

// X has no per-step sizing message: in mode 5 each resize the window manager
// reports is one step, and the window takes the rectangle the callback leaves.
void SizingStep(Native *native, const ZetRect &rect) {
    ZetWindow *window = native->window;
    // The other modes are enforced through ApplyHints and ApplyVideoSize, so a step is offered to
    // the callback in this mode alone.
    if (window->sizingMode != ZET_WINDOW_SIZING_APPLICATION || window->callback == nullptr ||
        native->kind != Kind::TopLevel)
        return;
    if (!gSizingStepsLogged.exchange(true))
        ZET_LOG_INFO(gUiCategory.Get(), "Sizing steps reach (%s) after each resize, not during the drag",
                     ZetWindowGetName(window));
    // The callback edits this copy through the event, and rect remains to tell whether it changed
    // anything.
    ZetRect sizing = rect;
    ZetWindowSizingEvent event{&sizing, ZET_WINDOW_EDGE_CORNER, 1, 1, 32767, 32767};
    Raise(window, ZET_WINDOW_EVENT_SIZING, &event);
    // The callback may have closed the window, which deletes native, so window->native is tested
    // first. An unchanged rectangle is not applied: each move brings another resize report, and
    // this test ends the exchange.
    if (window->native != nullptr && std::memcmp(&sizing, &rect, sizeof(rect)) != 0)
        MoveNative(native, sizing);
}

// Full screen is the window manager's state; without a manager the property
// alone stays, and the window is moved over the monitor either way.
void SetFullScreenState(Native *native, bool on) {
    if (native->xid == 0 || native->kind != Kind::TopLevel)
        return;
    // The property states the wish for a window not yet mapped. A running manager is told by the
    // message below.
    if (on)
        XChangeProperty(gDisplay, native->xid, gNetWmState, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(&gNetWmStateFullScreen), 1);
    else
        XDeleteProperty(gDisplay, native->xid, gNetWmState);
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = native->xid;
    message.xclient.message_type = gNetWmState;
    message.xclient.format = 32;
    message.xclient.data.l[0] = on ? 1 : 0; // add or remove
    message.xclient.data.l[1] = (long)gNetWmStateFullScreen;
    message.xclient.data.l[3] = 1; // from an application
    // A manager listens on the root window with these masks, so the message is sent there and
    // names the window inside.
    XSendEvent(gDisplay, DefaultRootWindow(gDisplay), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &message);
}

// Empties Xlib's event queue and hands each event to the native it belongs to.
void DispatchX11() {
    while (XPending(gDisplay) > 0) {
        XEvent event;
        XNextEvent(gDisplay, &event);
        Native *native = NativeOfXid(event.xany.window);
        // Events can still arrive for a window that DestroyNative has already unlisted; they are
        // dropped here.
        if (native == nullptr)
            continue;
        switch (event.type) {
        case ConfigureNotify: {
            const XConfigureEvent &c = event.xconfigure;
            ZetRect rect{c.x, c.y, c.x + c.width, c.y + c.height};
            {
                // The rectangle comes from X, so it is recorded without sending a move back,
                // unlike in MoveNative.
                ZetMutexGuard guard(&gSystemLock);
                native->rect = rect;
            }
            native->window->windowRect = rect;
            OnSize(native);
            SizingStep(native, rect);
            break;
        }
        case ButtonPress:
        case ButtonRelease: {
            const XButtonEvent &b = event.xbutton;
            bool down = event.type == ButtonPress;
            // X reports the wheel as buttons 4 and 5 with a press and a release per notch. The
            // press counts as +1 or -1 and the release is dropped, so a notch is not counted
            // twice.
            if (b.button == Button4 || b.button == Button5) {
                if (down)
                    Mouse(native, 3, 0, b.x, b.y, b.button == Button4 ? 1 : -1, b.time, Modifiers(b.state));
                break;
            }
            // X numbers left, middle and right 1, 2, 3, while the events use 1 for left, 2 for
            // right and 3 for middle.
            static const int32_t kButtons[] = {0, 1, 3, 2}; // X's left, middle, right
            // The bound keeps the index inside the table; buttons beyond the wheel are ignored.
            if (b.button <= Button3)
                Mouse(native, down ? 0 : 1, kButtons[b.button], b.x, b.y, 0, b.time, Modifiers(b.state));
            break;
        }
        case MotionNotify:
            Mouse(native, 2, 0, event.xmotion.x, event.xmotion.y, 0, event.xmotion.time,
                  Modifiers(event.xmotion.state));
            break;
        case KeyPress:
        case KeyRelease:
            // Index 0 asks for the symbol without Shift, so a letter key gives the same code in
            // either case.
            Key(native, event.type == KeyPress, VirtualKey(XLookupKeysym(&event.xkey, 0)));
            break;
        case Expose:
            // count tells how many expose events still follow, so a run of them raises a single
            // tick.
            if (event.xexpose.count == 0)
                Raise(native->window, ZET_WINDOW_EVENT_TICK, nullptr);
            break;
        case DestroyNotify:
            // Destroyed by someone else: the window is closed as by the user.
            native->xid = 0;
            DestroyNative(native);
            break;
        case ClientMessage:
            // The close button arrives as this message because CreateNative registered the
            // protocol. The window is closed here without asking the callback first.
            if ((Atom)event.xclient.data.l[0] == gDeleteWindow)
                DestroyNative(native);
            break;
        default:
            break;
        }
    }
}

// Must run on the loop thread, which alone uses the connection. It creates the window unmapped,
// lists its native and sets both rectangles to match.
void *CreateNative(ZetWindow *window, Kind kind, void *parent, const ZetRect &rect, ZetBool border,
                   const char *title = nullptr) {
    Native *native = new Native{window, parent, kind, rect, 0, 0, false, false, 0, title != nullptr ? title : ""};
    if (gDisplay != nullptr) {
        // X reports the client area; the window manager's frame is its own.
        Window xparent = DefaultRootWindow(gDisplay);
        if (parent != nullptr)
            xparent = ParentXid(parent);
        native->xid = XCreateSimpleWindow(gDisplay, xparent, rect.left, rect.top,
                                          (unsigned)std::max(1, Width(rect)), (unsigned)std::max(1, Height(rect)),
                                          border && kind == Kind::Child ? 1 : 0, 0, 0);
        // DispatchX11 depends on this selection: an event type left out here never reaches its
        // case there.
        XSelectInput(gDisplay, native->xid,
                     StructureNotifyMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                         KeyReleaseMask | ExposureMask);
        if (kind != Kind::Child) {
            XSetWMProtocols(gDisplay, native->xid, &gDeleteWindow, 1);
            if (title != nullptr)
                XStoreName(gDisplay, native->xid, title);
        }
        // override_redirect keeps the window manager from framing or placing the window. It is set
        // here because the manager looks at it when the window is mapped, which happens later.
        if (kind == Kind::Popup) {
            XSetWindowAttributes attributes{};
            attributes.override_redirect = True;
            XChangeWindowAttributes(gDisplay, native->xid, CWOverrideRedirect, &attributes);
        }
        XFlush(gDisplay);
    } else if (kind == Kind::TopLevel) {
        // A titled window grows around the requested client size, while a bordered child keeps its
        // rectangle and loses client area: 100 x 50 leaves 98 x 48.
        native->marginWidth = kFrameMarginWidth;
        native->marginHeight = kFrameMarginHeight;
        native->rect.right += kFrameMarginWidth;
        native->rect.bottom += kFrameMarginHeight;
    } else if (border) {
        native->marginWidth = native->marginHeight = kBorderMargin;
    }
    {
        ZetMutexGuard guard(&gSystemLock);
        gNatives.push_back(native);
    }
    window->windowRect = native->rect;
    SetClientRect(window, Width(native->rect) - native->marginWidth, Height(native->rect) - native->marginHeight);
    return native;
}

void LeaveGroup(ZetWindow *window) {
    ZetWindow *parent = window->groupParent;
    if (parent == nullptr)
        return;
    // The entry is found by address and erased, and the loop stops at once because the erase
    // shifts the elements behind it.
    for (ZetSizeT i = 0; i < ZetVector_ZetVoidPtrSize(&parent->children); i++) {
        if (*ZetVector_ZetVoidPtrAt(&parent->children, i) == window) {
            ZetVector_ZetVoidPtrErase(&parent->children, ZetVector_ZetVoidPtrAt(&parent->children, i));
            break;
        }
    }
    window->groupParent = nullptr;
}

void JoinGroup(ZetWindow *window, ZetWindow *parent) {
    void *self = window;
    // groupParent is set only when the list took the entry, so the two sides of the link agree.
    if (ZetVector_ZetVoidPtrPushBack(&parent->children, &self))
        window->groupParent = parent;
}

// The copy the window dump reads on the render thread.
void KeepTitle(ZetWindow *window, const char *title) {
    if (title == nullptr)
        return;
    ZetMutexGuard guard(&window->frameLock);
    ZetStringAssignCStr(&window->title, title);
}

// Prepares all state the window needs before its render thread starts. It makes no native window;
// the constructors add that next, and Finish adds the renderer.
ZetWindow *SetUp(ZetWindow *window, uint32_t width, uint32_t height, ZetWindowCallback callback, void *userData,
                 ZetAllocator *allocator) {
    window->allocator = allocator;
    window->native = window->parentNative = nullptr;
    window->clientRect = ZetRect{0, 0, (int32_t)width, (int32_t)height};
    window->windowRect = window->clientRect;
    window->scaleMode = ZET_WINDOW_SCALE_FILL;
    ZetMutexConstruct(&window->frameLock);
    ZetMutexConstruct(&window->synchronousRenderLock);
    ZetCountingSemaphoreConstruct(&window->frameAvailable, 0);
    ZetCountingSemaphoreConstruct(&window->frameRendered, 0);
    window->stop.store(0);
    window->backgroundRed = window->backgroundGreen = window->backgroundBlue = 0;
    ZetDeque_ZetWindowFrameConstructDefault(&window->frames, allocator);
    ZetWindowFrameConstructDefault(&window->currentFrame, allocator);
    ZetYuv420ImageConstructDefault(&window->workImages[0], allocator);
    ZetYuv420ImageConstructDefault(&window->workImages[1], allocator);
    window->videoRect = ZetRect{0, 0, 0, 0};
    window->layoutValid = 0;
    window->videoDisplayWidth = window->videoDisplayHeight = 0;
    window->sizingMode = ZET_WINDOW_SIZING_FREE;
    window->inSizeMove = window->resizedDuringMove = 0;
    window->panEnabled = 1;
    window->videoLargerThanWindow = 0;
    window->pan.x.store(0);
    window->pan.y.store(0);
    window->lastMouseX = window->lastMouseY = 0;
    window->horizontalAlignment = window->verticalAlignment = 1;
    window->anchor = 0;
    ZetVector_ZetVoidPtrConstructDefault(&window->children, allocator);
    window->groupParent = nullptr;
    window->cursor = ZET_WINDOW_CURSOR_ARROW;
    ZetMutexConstruct(&window->labelLock);
    ZetVector_ZetUiLabelConstructDefault(&window->labels, allocator);
    window->colorConversionMode = 2;
    window->callback = callback;
    window->userData = userData;
    window->lastDrawResult.store(0);
    window->renderer = nullptr;
    window->sharpenBypass = 0;
    window->refreshRate = 0;
    window->queueLimit = 3;
    window->drawResultCallback = nullptr;
    window->renderDelay = 0;
    window->sharpenLevel = 0;
    ZetStringConstructDefault(&window->name, allocator);
    ZetStringConstructDefault(&window->title, allocator);
    window->source = 0;
    // fetch_add returns the old value, so the first window gets serial 1.
    window->serial = gWindowSerials.fetch_add(1) + 1;
    window->dumpTime = 0;
    // Far enough back that a first press cannot count as a double click. Half the minimum is used
    // so that subtracting it from a time does not overflow.
    window->lastClickTime = INT64_MIN / 2;
    window->lastClickButton = 0;
    window->lastClickX = window->lastClickY = 0;
    // The thread receives the window itself, so it is built and started after the fields above
    // have their values.
    if (ZetThreadConstruct(&window->renderThread, "ZetWindow Renderer",
                           (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2, 0, ZetWindowRender,
                           window) == nullptr) {
        return nullptr;
    }
    ZetThreadStart(&window->renderThread);
    return window;
}

// The native window exists: the renderer joins it. Null (after destruction) when either fails.
ZetWindow *Finish(ZetWindow *window) {
    // The native is null when a constructor had no title or no parent to work with, or when
    // creation did not happen.
    if (window->native != nullptr) {
        void *block = ZetAllocatorAllocate(window->allocator, sizeof(ZetDirectXRenderer));
        if (block != nullptr) {
            // The allocator gives raw memory, so the renderer is built in place; ZetWindowDestruct
            // later returns the block with the same size.
            window->renderer = ZetDirectXRendererConstruct(new (block) ZetDirectXRenderer, window, window->allocator);
            window->refreshRate = (int32_t)ZetDirectXRendererGetRefreshRate(window->renderer);
            return window;
        }
    }
    // This undoes SetUp and any native already made, so a caller that gets null must not destruct
    // the window again.
    ZetWindowDestruct(window);
    return nullptr;
}

ZetRect MonitorRect(uint32_t index) {
    ZetMutexGuard guard(&gSystemLock);
    // An index beyond the list gives an empty rectangle instead of an error.
    return index < gMonitors.size() ? gMonitors[index] : ZetRect{0, 0, 0, 0};
}

// Covers the monitor that holds the window's centre, or the first one when no monitor matches.
// Needs an open native and runs on the loop thread.
void EnterFullScreen(ZetWindow *window) {
    Native *native = NativeOf(window);
    ZetRect r = native->rect;
    int32_t cx = (r.left + r.right) / 2;
    int32_t cy = (r.top + r.bottom) / 2;
    uint32_t found = 0;
    {
        ZetMutexGuard guard(&gSystemLock);
        for (uint32_t i = 0; i < gMonitors.size(); i++) {
            const ZetRect &m = gMonitors[i];
            if (cx > m.left && cx < m.right && cy > m.top && cy < m.bottom) {
                found = i;
                break;
            }
        }
    }
    // The margins go first, so that the move below makes the client area as large as the monitor.
    SetMargins(native, 0, 0);
    SetFullScreenState(native, true);
    native->visible = true;
    if (native->xid != 0)
        XMapRaised(gDisplay, native->xid);
    MoveNative(native, MonitorRect(found));
}

// Fits the window to the stored video size with its top left corner fixed. Without a native or a
// known video size it does nothing.
void ApplyVideoSize(ZetWindow *window) {
    Native *native = NativeOf(window);
    uint32_t vw = 0;
    uint32_t vh = 0;
    VideoSize(window, &vw, &vh);
    if (native == nullptr || vw == 0 || vh == 0)
        return;
    ZetRect r = native->rect;
    if (window->sizingMode == ZET_WINDOW_SIZING_VIDEO) {
        // Adding the difference keeps the margins: a 640 x 480 client for a 1280 x 720 video grows
        // by 640 and 240.
        r.right += (int32_t)vw - window->clientRect.right;
        r.bottom += (int32_t)vh - window->clientRect.bottom;
    } else if (window->sizingMode == ZET_WINDOW_SIZING_ASPECT) {
        // The width stays and the height follows: a client 640 wide with a 1920 x 1080 video
        // becomes 1080 * 640 / 1920 = 360 high. The product is formed in 64 bits.
        r.bottom = r.top + native->marginHeight + (int32_t)((int64_t)vh * window->clientRect.right / vw);
    } else {
        return;
    }
    MoveNative(native, r);
}

int IgnoreError(Display *, XErrorEvent *error) {
    // Replaces Xlib's default handler, which would end the process. The code is kept per thread,
    // so ZetWindowSystemTakeXError returns the error met on its own thread.
    gLastXError = error->error_code;
    return 0;
}

// X11 when the display opens: the monitors from RandR, the primary first.
void OpenDisplay() {
    const char *name = gDisplayChoice != nullptr ? gDisplayChoice : getenv("DISPLAY");
    // Returning here leaves gDisplay null, which is what selects the in-memory system.
    if (name == nullptr || *name == '\0')
        return;
    // Has to come before the other Xlib calls of the process to take effect.
    XInitThreads(); // the renderer's devices present over connections of their own
    if ((gDisplay = XOpenDisplay(name)) == nullptr)
        return;
    gDeleteWindow = XInternAtom(gDisplay, "WM_DELETE_WINDOW", False);
    gNetWmState = XInternAtom(gDisplay, "_NET_WM_STATE", False);
    gNetWmStateFullScreen = XInternAtom(gDisplay, "_NET_WM_STATE_FULLSCREEN", False);
    // A window that went away under a request is an answer, not a reason to end the process.
    XSetErrorHandler(IgnoreError);
    Window root = DefaultRootWindow(gDisplay);
    // The whole screen stands in as one monitor and remains if RandR reports none.
    gMonitors.assign(1, ZetRect{0, 0, DisplayWidth(gDisplay, DefaultScreen(gDisplay)),
                                DisplayHeight(gDisplay, DefaultScreen(gDisplay))});
    int count = 0;
    XRRMonitorInfo *monitors = XRRGetMonitors(gDisplay, root, True, &count);
    if (monitors != nullptr && count > 0) {
        gMonitors.clear();
        for (int i = 0; i < count; i++) {
            const XRRMonitorInfo &m = monitors[i];
            ZetRect rect{m.x, m.y, m.x + m.width, m.y + m.height};
            // The primary goes to the front, so index 0 is also the fallback in EnterFullScreen.
            // The others keep their order.
            if (m.primary)
                gMonitors.insert(gMonitors.begin(), rect);
            else
                gMonitors.push_back(rect);
        }
    }
    if (monitors != nullptr)
        XRRFreeMonitors(monitors);
}

} // namespace

// Keeps the pointer, not the text, so the string must stay valid until ZetWindowInitialize has
// read it. A later call has no effect on an open display.
void ZetWindowSelectDisplay(const char *name) { gDisplayChoice = name; }

ZetBool ZetWindowIsAvailable(void) { return gLoopRunning.load() ? ZET_TRUE : ZET_FALSE; }

void *ZetWindowGetNativeId(const ZetWindow *window) {
    void *id = nullptr;
    // Asked on the loop thread, so the native cannot be deleted during the read. A closed or
    // in-memory window gives null.
    RunOnLoop([&] {
        if (window->native != nullptr)
            id = reinterpret_cast<void *>((uintptr_t)NativeOf(window)->xid);
    });
    return id;
}

int32_t ZetWindowSystemMonitorOf(void *handle) {
    ZetMutexGuard guard(&gSystemLock);
    Native *native = static_cast<Native *>(handle);
    // The handle is looked up before it is dereferenced, so one whose window has closed gives -1.
    if (native == nullptr || std::find(gNatives.begin(), gNatives.end(), native) == gNatives.end())
        return -1;
    if (Width(native->rect) <= 0 || Height(native->rect) <= 0)
        return -1; // an empty window shows on no monitor
    int32_t cx = (native->rect.left + native->rect.right) / 2;
    int32_t cy = (native->rect.top + native->rect.bottom) / 2;
    for (size_t i = 0; i < gMonitors.size(); i++) {
        const ZetRect &m = gMonitors[i];
        // Left and top edges belong to the monitor, right and bottom do not: with two monitors
        // side by side, each 1920 wide, a centre at x = 1920 is on the second.
        if (cx >= m.left && cx < m.right && cy >= m.top && cy < m.bottom)
            return (int32_t)i;
    }
    return -1;
}

uint32_t ZetWindowSystemRefreshRate(void) { return 60; }

int ZetWindowSystemTakeXError(void) {
    // Reading clears the code, so the next call reports an error that happened after this one. 0
    // means none.
    int error = gLastXError;
    gLastXError = 0;
    return error;
}

const char *ZetWindowSystemDisplayName(void) { return gDisplay != nullptr ? DisplayString(gDisplay) : nullptr; }

void *ZetWindowSystemNativeOf(const ZetWindow *window) {
    // The lock pairs with the one in DestroyNative. The pointer may go stale after the return,
    // which is why functions taking a handle look it up again.
    ZetMutexGuard guard(&gSystemLock);
    return window->native;
}

unsigned long ZetWindowSystemXid(void *handle) {
    ZetMutexGuard guard(&gSystemLock);
    for (Native *native : gNatives)
        if (native == handle)
            return native->xid;
    return 0;
}

ZetBool ZetWindowInitialize(void) {
    gWake = eventfd(0, EFD_CLOEXEC);
    if (gWake < 0)
        return ZET_FALSE;
    ZetMutexConstruct(&gLoopLock);
    ZetMutexConstruct(&gSystemLock);
    // The in-memory monitor; OpenDisplay replaces it when X is available.
    gMonitors.assign(1, ZetRect{0, 0, 1920, 1080});
    OpenDisplay();
    // Set before the thread starts, since the loop would otherwise leave after its first round.
    gLoopRunning.store(true);
    if (ZetThreadConstruct(&gLoopThread, "ZetWindow Message Loop",
                           (ZetThreadGetMinPriority() + ZetThreadGetMaxPriority()) / 2, 0, LoopRun,
                           nullptr) == nullptr) {
        if (gDisplay != nullptr)
            XCloseDisplay(gDisplay);
        gDisplay = nullptr;
        ZetMutexDestruct(&gSystemLock);
        ZetMutexDestruct(&gLoopLock);
        close(gWake);
        return ZET_FALSE;
    }
    ZetThreadStart(&gLoopThread);
    return ZET_TRUE;
}

void ZetWindowUninitialize(void) {
    // The flag is cleared before the wake is written, so the woken loop sees it. Windows must be
    // destructed before this, because their work would otherwise wait for a loop that no longer
    // runs.
    gLoopRunning.store(false);
    uint64_t one = 1;
    (void)!write(gWake, &one, sizeof(one));
    // The join comes before the display and the locks are taken down, as the loop uses them to its
    // last round.
    ZetThreadJoin(&gLoopThread);
    ZetThreadDestruct(&gLoopThread);
    if (gDisplay != nullptr)
        XCloseDisplay(gDisplay);
    gDisplay = nullptr;
    gMonitors.clear();
    ZetMutexDestruct(&gSystemLock);
    ZetMutexDestruct(&gLoopLock);
    close(gWake);
    gWake = -1;
}

ZetWindow *ZetWindowConstruct(ZetWindow *window, const char *title, uint32_t width, uint32_t height,
                              ZetWindowCallback callback, void *userData, ZetAllocator *allocator) {
    if (SetUp(window, width, height, callback, userData, allocator) == nullptr)
        return nullptr;
    KeepTitle(window, title);
    // Without a title no native is made, so Finish destructs the window and returns null.
    if (title != nullptr) {
        ZetRect rect{0, 0, (int32_t)width, (int32_t)height};
        RunOnLoop([&] { window->native = CreateNative(window, Kind::TopLevel, nullptr, rect, ZET_TRUE, title); });
    }
    return Finish(window);
}

ZetWindow *ZetWindowConstructInWindow(ZetWindow *window, ZetWindow *parent, const ZetRect *rect, uint32_t anchor,
                                      ZetBool border, ZetWindowCallback callback, void *userData,
                                      ZetAllocator *allocator) {
    if (SetUp(window, (uint32_t)Width(*rect), (uint32_t)Height(*rect), callback, userData, allocator) == nullptr)
        return nullptr;
    // Remembered even when the parent has no native; in that case nothing is created and Finish
    // returns null.
    window->parentNative = parent->native;
    window->anchor = anchor;
    if (parent->native != nullptr)
        RunOnLoop([&] { window->native = CreateNative(window, Kind::Child, parent->native, *rect, border); });
    // Only an anchored window joins the group. It does so before Finish, whose failure path goes
    // through ZetWindowDestruct and leaves the group again.
    if (window->native != nullptr && anchor != 0)
        RunOnLoop([&] { JoinGroup(window, parent); });
    return Finish(window);
}

ZetWindow *ZetWindowConstructChild(ZetWindow *window, void *parent, const ZetRect *rect, ZetBool border,
                                   ZetWindowCallback callback, void *userData, ZetAllocator *allocator) {
    if (SetUp(window, (uint32_t)Width(*rect), (uint32_t)Height(*rect), callback, userData, allocator) == nullptr)
        return nullptr;
    // A handle names no ZetWindow, so the new window joins no group and does not follow the
    // parent's size.
    window->parentNative = parent;
    if (parent != nullptr)
        RunOnLoop([&] { window->native = CreateNative(window, Kind::Child, parent, *rect, border); });
    return Finish(window);
}

ZetWindow *ZetWindowConstructFullScreen(ZetWindow *window, uint32_t monitor, const char *title,
                                        ZetWindowCallback callback, void *userData, ZetAllocator *allocator) {
    // The size of 1 x 1 is a start value; CreateNative replaces both rectangles with the
    // monitor's.
    if (SetUp(window, 1, 1, callback, userData, allocator) == nullptr)
        return nullptr;
    KeepTitle(window, title);
    if (title != nullptr) {
        ZetRect rect = MonitorRect(monitor);
        RunOnLoop([&] { window->native = CreateNative(window, Kind::Popup, nullptr, rect, ZET_FALSE, title); });
    }
    return Finish(window);
}

void ZetWindowDestruct(ZetWindow *window) {
    // The render thread is joined on the loop thread alone, which also joins it
    // when the window closes there: never two joins at once.
    RunOnLoop([&] {
        // The render thread is stopped first, then the group links are cut, then the native is
        // destroyed.
        window->stop.store(1);
        ZetSemaphoreRelease(&window->frameAvailable);
        ZetThreadJoin(&window->renderThread);
        // Both directions are cut: the parent's list must not keep this address, and members
        // destructed later must not reach into this window's list.
        LeaveGroup(window);
        for (ZetSizeT i = 0; i < ZetVector_ZetVoidPtrSize(&window->children); i++)
            static_cast<ZetWindow *>(*ZetVector_ZetVoidPtrAt(&window->children, i))->groupParent = nullptr;
        if (window->native != nullptr)
            DestroyNative(NativeOf(window));
    });
    // Done after the render thread has been joined, so nothing on that thread still draws with the
    // renderer.
    if (window->renderer != nullptr) {
        ZetDirectXRendererDestruct(window->renderer);
        ZetAllocatorDeallocate(window->allocator, window->renderer, sizeof(ZetDirectXRenderer));
        window->renderer = nullptr;
    }
    ZetThreadDestruct(&window->renderThread);
    ZetDeque_ZetWindowFrameDestruct(&window->frames);
    ZetWindowFrameDestruct(&window->currentFrame);
    ZetYuv420ImageDestruct(&window->workImages[0]);
    ZetYuv420ImageDestruct(&window->workImages[1]);
    ZetVector_ZetUiLabelDestruct(&window->labels);
    ZetVector_ZetVoidPtrDestruct(&window->children);
    ZetStringDestruct(&window->name);
    ZetStringDestruct(&window->title);
    ZetSemaphoreDestruct(&window->frameAvailable);
    ZetSemaphoreDestruct(&window->frameRendered);
    ZetMutexDestruct(&window->labelLock);
    ZetMutexDestruct(&window->synchronousRenderLock);
    ZetMutexDestruct(&window->frameLock);
}

void ZetWindowShow(ZetWindow *window) {
    // The renderer is told before the window is mapped; ZetWindowHide goes the other way round and
    // unmaps first.
    if (window->renderer != nullptr)
        ZetDirectXRendererShow(window->renderer);
    RunOnLoop([&] {
        Native *native = NativeOf(window);
        if (native == nullptr)
            return;
        native->visible = true;
        if (native->xid != 0)
            XMapWindow(gDisplay, native->xid);
    });
}

void ZetWindowHide(ZetWindow *window) {
    RunOnLoop([&] {
        Native *native = NativeOf(window);
        if (native == nullptr)
            return;
        native->visible = false;
        if (native->xid != 0)
            XUnmapWindow(gDisplay, native->xid);
    });
    if (window->renderer != nullptr)
        ZetDirectXRendererHide(window->renderer);
}

void ZetWindowSetRect(ZetWindow *window, const ZetRect *rect) {
    RunOnLoop([&] {
        if (window->native != nullptr)
            MoveNative(NativeOf(window), *rect);
    });
}

void ZetWindowSetClientSize(ZetWindow *window, uint32_t width, uint32_t height) {
    RunOnLoop([&] {
        Native *native = NativeOf(window);
        if (native == nullptr)
            return;
        ZetRect r = native->rect;
        // Keeps the top left corner and adds the margins: 800 x 600 inside the in-memory frame
        // gives a rectangle of 816 x 639.
        r.right = r.left + (int32_t)width + native->marginWidth;
        r.bottom = r.top + (int32_t)height + native->marginHeight;
        MoveNative(native, r);
    });
}

// The in-memory system keeps no stacking order or titles.
void ZetWindowRaise(ZetWindow *) {}
void ZetWindowSetTitle(ZetWindow *window, const char *title) {
    if (title == nullptr)
        return;
    // The title is kept twice: window->title is guarded by the frame lock, while the native's copy
    // belongs to the loop thread. A child window gets the first one only.
    KeepTitle(window, title);
    RunOnLoop([&] {
        Native *native = NativeOf(window);
        if (native == nullptr || native->kind == Kind::Child)
            return;
        native->title = title;
        if (native->xid != 0)
            XStoreName(gDisplay, native->xid, title);
    });
}

void ZetWindowSetSource(ZetWindow *window, const char *title, uint32_t source) {
    ZetMutexGuard guard(&window->frameLock);
    KeepTitle(window, title);
    window->source = source;
}

void ZetWindowSetBorder(ZetWindow *window, ZetBool border) {
    RunOnLoop([&] {
        Native *native = NativeOf(window);
        if (native == nullptr || native->kind != Kind::Child)
            return;
        int32_t margin = border ? kBorderMargin : 0;
        // The window rectangle stays and the client area changes: turning the border on makes a
        // 100 x 50 client 98 x 48. OnSize then passes the difference to the group.
        SetMargins(native, margin, margin);
        OnSize(native);
    });
}

void ZetWindowSetBackgroundColor(ZetWindow *window, uint8_t red, uint8_t green, uint8_t blue) {
    ZetMutexGuard guard(&window->frameLock);
    window->backgroundRed = red;
    window->backgroundGreen = green;
    window->backgroundBlue = blue;
}

void ZetWindowSetScaleMode(ZetWindow *window, int32_t mode) {
    ZetMutexGuard guard(&window->frameLock);
    // The layout is dropped only on a real change, so setting the same mode again costs no
    // recomputation.
    if (window->scaleMode != mode)
        window->layoutValid = 0;
    window->scaleMode = mode;
}

void ZetWindowSetSizingMode(ZetWindow *window, int32_t mode) {
    RunOnLoop([&] {
        if (window->sizingMode == mode)
            return;
        int32_t previous = window->sizingMode;
        // Stored before any resize, because MoveNative and ApplyHints read the new mode.
        window->sizingMode = mode;
        Native *native = NativeOf(window);
        if (native == nullptr)
            return;
        if (previous == ZET_WINDOW_SIZING_FULLSCREEN) {
            // The overlapped frame comes back around the monitor-sized rectangle.
            SetFullScreenState(native, false);
            // Under X the manager draws the frame, so the margins stay 0. In memory a 1920 x 1080
            // window keeps its rectangle, and its client area becomes 1904 x 1041.
            if (native->xid == 0)
                SetMargins(native, kFrameMarginWidth, kFrameMarginHeight);
            OnSize(native);
        }
        if (mode == ZET_WINDOW_SIZING_FULLSCREEN)
            EnterFullScreen(window);
        else
            ApplyVideoSize(window);
        // Called here too, because free sizing moves nothing and the old hints would otherwise
        // remain.
        ApplyHints(native);
    });
}

void ZetWindowSetVideoSize(ZetWindow *window, uint32_t width, uint32_t height) {
    RunOnLoop([&] {
        {
            ZetMutexGuard guard(&window->frameLock);
            // An unchanged size stops here, so repeated calls do not undo a size the user has
            // chosen since.
            if (window->videoDisplayWidth == width && window->videoDisplayHeight == height)
                return;
            window->videoDisplayWidth = width;
            window->videoDisplayHeight = height;
        }
        // The frame lock is released by now. ApplyVideoSize takes it again itself and may raise
        // events, which should not run under it.
        ApplyVideoSize(window);
        if (window->native != nullptr)
            ApplyHints(NativeOf(window));
    });
}

void ZetWindowSetParentWindow(ZetWindow *window, ZetWindow *parent) {
    RunOnLoop([&] {
        // The old group is left before the new one is joined, so the window is in one list at
        // most.
        LeaveGroup(window);
        window->parentNative = parent->native;
        if (window->native != nullptr) {
            Native *native = NativeOf(window);
            // The native's parent also decides that the window closes with the parent and raises
            // no resize event of its own.
            native->parent = parent->native;
            // On X the window itself moves: its input and pixels go with the new parent.
            if (native->xid != 0 && parent->native != nullptr && NativeOf(parent)->xid != 0)
                XReparentWindow(gDisplay, native->xid, NativeOf(parent)->xid, native->rect.left, native->rect.top);
        }
        if (window->anchor != 0)
            JoinGroup(window, parent);
    });
}

void ZetWindowSetParentHandle(ZetWindow *window, void *parent) {
    RunOnLoop([&] {
        LeaveGroup(window);
        window->parentNative = parent;
        if (window->native != nullptr)
            NativeOf(window)->parent = parent;
    });
}

void ZetWindowSetName(ZetWindow *window, const char *name) {
    ZetString named;
    // The new name is built first and swapped in, so a failed allocation keeps the old one. A
    // pointer from ZetWindowGetName must not be kept across this call.
    if (ZetStringConstructCStr(&named, name, window->allocator) == nullptr)
        return;
    ZetStringSwap(&window->name, &named);
    ZetStringDestruct(&named);
}

const char *ZetWindowGetName(const ZetWindow *window) { return ZetStringCStr(&window->name); }

// Ticks are the frame queue's business on this system; the timer is kept for the page.
void ZetWindowSetTimer(ZetWindow *, uint32_t) {}
void ZetWindowKillTimer(ZetWindow *) {}

void ZetWindowPostUserEvent(ZetWindow *window, intptr_t value, ZetBool synchronous) {
    // Captured by value because a posted call runs after this function has returned. The window
    // must live until then; if it has closed by that time, no event is raised.
    auto raise = [window, value] {
        if (window->native != nullptr)
            Raise(window, ZET_WINDOW_EVENT_USER, reinterpret_cast<void *>(value));
    };
    if (synchronous) {
        RunOnLoop(raise);
        return;
    }
    // On the loop thread the event is raised at once, even when the caller did not ask to wait.
    if (OnLoopThread()) {
        raise();
        return;
    }
    Post(raise);
}

ZetBool ZetWindowSetVsync(ZetWindow *window, ZetBool vsync) {
    return ZetDirectXRendererSetVsync(window->renderer, vsync);
}

ZetBool ZetWindowSetBackBufferMode(ZetWindow *window, ZetBool backBuffer) {
    return ZetDirectXRendererSetCpuColorConversion(window->renderer, backBuffer);
}

void ZetWindowSetDrawResultCallback(ZetWindow *window, ZetWindowDrawResultCallback callback) {
    ZetMutexGuard guard(&window->frameLock);
    window->drawResultCallback = callback;
}

uint32_t ZetWindowGetMonitorCount(void) {
    ZetMutexGuard guard(&gSystemLock);
    return (uint32_t)gMonitors.size();
}

uint32_t ZetWindowGetPixelScale(const ZetWindow *) { return 1; }

ZetBool ZetWindowGetSupportedFormats(ZetVector_ZetMediaFormat *formats) {
    ZetMediaFormat format;
    ZetMediaFormatConstructFromString(&format, "*420");
    return ZetVector_ZetMediaFormatPushBack(formats, &format);
}

ZetBool ZetWindowGetSupportedFormatsAll(ZetVector_ZetMediaFormat *formats) {
    // The first call has already added its format when the second one fails, so false does not
    // mean an unchanged list.
    return ZetWindowGetSupportedFormats(formats) && ZetVideoGetSupportedFourCcs(formats) ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetWindowSetLabels(ZetWindow *window, const ZetUiLabel *labels, ZetSizeT count) {
    ZetMutexGuard guard(&window->labelLock);
    // The lock is held over the whole replacement, so drawing under it sees no half-built list.
    // When a push fails, the labels added before it stay.
    ZetVector_ZetUiLabelClear(&window->labels);
    for (ZetSizeT i = 0; i < count; i++)
        if (!ZetVector_ZetUiLabelPushBack(&window->labels, &labels[i]))
            return ZET_FALSE;
    return ZET_TRUE;
}

ZetBool ZetWindowAddLabel(ZetWindow *window, const ZetUiLabel *label) {
    ZetMutexGuard guard(&window->labelLock);
    return ZetVector_ZetUiLabelPushBack(&window->labels, label);
}

void ZetWindowClearLabels(ZetWindow *window) {
    ZetMutexGuard guard(&window->labelLock);
    ZetVector_ZetUiLabelClear(&window->labels);
}

void ZetWindowApplyVideoSize(ZetWindow *window) {
    RunOnLoop([&] {
        // Unlike ZetWindowSetVideoSize, this uses the video size already stored and has no early
        // exit, so it also refits a window whose size has drifted.
        ApplyVideoSize(window);
        if (window->native != nullptr)
            ApplyHints(NativeOf(window));
    });
}

ZetRect ZetWindowGetClientRect(ZetWindow *window) {
    ZetMutexGuard guard(&window->frameLock);
    return window->clientRect;
}

// The flag is set when the native is destroyed or destruction begins, so no trip to the loop is
// needed.
ZetBool ZetWindowIsOpen(const ZetWindow *window) { return window->stop.load() ? ZET_FALSE : ZET_TRUE; }

// Corrects the rectangle proposed during a drag. The fixed modes put the current one back, the
// aspect mode adjusts one dimension, and the others accept the proposal.
void ZetWindowApplySizing(int32_t mode, int32_t edge, const ZetRect *current, int32_t marginWidth,
                          int32_t marginHeight, uint32_t videoWidth, uint32_t videoHeight, ZetRect *sizing) {
    if (mode == ZET_WINDOW_SIZING_FIXED || mode == ZET_WINDOW_SIZING_VIDEO) {
        *sizing = *current;
        return;
    }
    if (mode != ZET_WINDOW_SIZING_ASPECT || videoWidth == 0 || videoHeight == 0)
        return;
    int64_t vw = videoWidth;
    int64_t vh = videoHeight;
    int64_t f = Width(*sizing) - marginWidth;
    int64_t d = Height(*sizing) - marginHeight;
    if (edge == ZET_WINDOW_EDGE_CORNER)
        edge = f * vh < d * vw ? ZET_WINDOW_EDGE_TOP_BOTTOM : ZET_WINDOW_EDGE_LEFT_RIGHT;
    if (edge == ZET_WINDOW_EDGE_TOP_BOTTOM)
        sizing->right = sizing->left + marginWidth + (int32_t)(d * vw / vh);
    else
        sizing->bottom = sizing->top + marginHeight + (int32_t)(f * vh / vw);
}

void ZetWindowMemorySetMonitors(const ZetRect *monitors, uint32_t count) {
    ZetMutexGuard guard(&gSystemLock);
    gMonitors.assign(monitors, monitors + count);
}

void ZetWindowMemoryResize(ZetWindow *window, int32_t clientWidth, int32_t clientHeight, ZetBool final) {
    RunOnLoop([&] {
        Native *native = NativeOf(window);
        if (native == nullptr)
            return;
        // The first step that is not final opens the drag, so the resize events inside it carry 0.
        if (!final && !window->inSizeMove) {
            window->inSizeMove = 1;
            window->resizedDuringMove = 0;
        }
        ZetRect r = native->rect;
        r.right = r.left + clientWidth + native->marginWidth;
        r.bottom = r.top + clientHeight + native->marginHeight;
        // Still inside the drag on the final call, so a change made here also reports 0 first.
        MoveNative(native, r);
        // Closes the drag with one event carrying 1, provided some step changed the size. Without
        // a drag before it, a final call gets its single event from OnSize.
        if (final && window->inSizeMove) {
            window->inSizeMove = 0;
            if (native->parent == nullptr && window->resizedDuringMove) {
                ZetWindowResizeEvent resized{1, 0};
                Raise(window, ZET_WINDOW_EVENT_RESIZED, &resized);
            }
        }
    });
}

ZetRect ZetWindowMemorySizing(ZetWindow *window, int32_t edge, const ZetRect *rect) {
    ZetRect sizing = *rect;
    RunOnLoop([&] {
        Native *native = NativeOf(window);
        if (native == nullptr)
            return;
        // Opens a drag if none is running and leaves it open; ZetWindowMemoryResize with final set
        // ends it.
        if (!window->inSizeMove) {
            window->inSizeMove = 1;
            window->resizedDuringMove = 0;
        }
        if (window->sizingMode == ZET_WINDOW_SIZING_APPLICATION) {
            ZetWindowSizingEvent event{&sizing, edge, 1, 1, 32767, 32767};
            Raise(window, ZET_WINDOW_EVENT_SIZING, &event);
        } else {
            uint32_t vw = 0;
            uint32_t vh = 0;
            VideoSize(window, &vw, &vh);
            // Works on the local copy that is also returned, so the caller sees the corrected
            // rectangle.
            ZetWindowApplySizing(window->sizingMode, edge, &native->rect, native->marginWidth, native->marginHeight,
                                 vw, vh, &sizing);
        }
        MoveNative(native, sizing);
    });
    return sizing;
}

void ZetWindowMemoryMouse(ZetWindow *window, int32_t action, int32_t button, int32_t x, int32_t y, int32_t notches,
                          int64_t timeMs) {
    RunOnLoop([&] {
        if (window->native != nullptr)
            Mouse(NativeOf(window), action, button, x, y, notches, timeMs, 0);
    });
}

void ZetWindowMemoryKey(ZetWindow *window, ZetBool down, int32_t virtualKey) {
    RunOnLoop([&] {
        if (window->native != nullptr)
            Key(NativeOf(window), down, virtualKey);
    });
}

void ZetWindowMemoryClose(ZetWindow *window) {
    RunOnLoop([&] {
        if (window->native != nullptr)
            DestroyNative(NativeOf(window));
    });
}

ZetBool ZetWindowMemoryIsVisible(const ZetWindow *window) {
    ZetBool visible = ZET_FALSE;
    // Tells what Show, Hide or full screen last set, not whether X has mapped the window. A closed
    // window is not visible.
    RunOnLoop([&] { visible = window->native != nullptr && NativeOf(window)->visible ? ZET_TRUE : ZET_FALSE; });
    return visible;
}

std::string ZetWindowMemoryGetTitle(const ZetWindow *window) {
    std::string title;
    RunOnLoop([&] {
        if (window->native != nullptr)
            title = NativeOf(window)->title;
    });
    return title;
}

ZetRect ZetWindowMemoryGetWindowRect(const ZetWindow *window) {
    ZetRect rect{0, 0, 0, 0};
    RunOnLoop([&] {
        if (window->native != nullptr)
            rect = NativeOf(window)->rect;
    });
    return rect;
}
