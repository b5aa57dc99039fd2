// The X11 screen. A window's rectangle is its window manager frame's (the
// ancestor just below the root); z-order comes from _NET_CLIENT_LIST_STACKING,
// or the root's children without a window manager; states and types from the
// EWMH properties; monitors from RandR; the cursor from XFixes; grabs through
// MIT-SHM (XGetImage without it); a window's own picture from the Composite
// pixmap of its frame. One Display serves every thread, each call under lock.
// Property values from the server are read with bounded lengths.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "devices/ZetScreen.h"

namespace {

// State behind one open display; screen.context points back at this record, which is how the
// callbacks get here. The lock guards the Xlib connection and what changes after opening: segment,
// shmImage and redirected. The other fields are set once in ZetScreenX11Open and then only read.
struct X11Screen {
    ZetScreen screen;
    ZetMutex lock;
    Display *display;
    Window root;
    int rootWidth, rootHeight;
    bool shm, composite, fixes, randr;
    // XShmCreateImage keeps a pointer to this field inside the image, so it must stay at this
    // address as long as shmImage lives.
    XShmSegmentInfo segment;
    // Null while no segment is attached; DropSegment and Segment both go by this.
    XImage *shmImage;
    // Frames that WindowPicture has already asked the server to redirect, so the request is made
    // once per frame.
    std::set<Window> redirected;
    Atom stacking, state, hidden, maxVert, maxHorz, above, type, dock, toolbar, utility, pid, name, utf8;
};

X11Screen *Context(void *context) { return static_cast<X11Screen *>(context); }

// Errors for windows that went away are expected; the calls report them.
int IgnoreErrors(Display *, XErrorEvent *) { return 0; }

// Up to capacity items of a property (32-bit items arrive as longs); the count read.
unsigned long ReadProperty(X11Screen *x, Window window, Atom property, Atom type, unsigned long capacity,
                           unsigned long *items) {
    Atom actualType;
    int format;
    unsigned long count = 0, after;
    unsigned char *data = nullptr;
    // The length argument counts 32-bit units, which for format 32 equals the number of items, so
    // capacity passes straight through. A missing property, or one of another type, brings no
    // items and the result is 0.
    if (XGetWindowProperty(x->display, window, property, 0, (long)capacity, False, type, &actualType, &format, &count,
                           &after, &data) != Success ||
        data == nullptr)
        return 0;
    unsigned long n = 0;
    // Xlib hands format 32 items over as unsigned long, 8 bytes each on 64-bit Linux, so reading
    // them as uint32_t would go wrong. Other formats leave n at 0.
    if (format == 32)
        for (; n < count && n < capacity; ++n)
            items[n] = reinterpret_cast<unsigned long *>(data)[n];
    XFree(data);
    return n;
}

bool HasItem(const unsigned long *items, unsigned long count, Atom atom) {
    for (unsigned long i = 0; i < count; ++i)
        if (items[i] == atom)
            return true;
    return false;
}

// The ancestor just below the root (the frame), or the window itself.
Window Frame(X11Screen *x, Window window) {
    Window current = window;
    // Each level costs a round trip to the server, so the climb is bounded; a chain deeper than 64
    // gives back the window asked about.
    for (int depth = 0; depth < 64; ++depth) {
        Window root, parent, *children = nullptr;
        unsigned int count;
        // A failed query gives the original window too, not an ancestor reached half-way.
        if (!XQueryTree(x->display, current, &root, &parent, &children, &count))
            return window;
        // Xlib allocates the child list even though only the parent is wanted here.
        if (children != nullptr)
            XFree(children);
        // The parent is 0 only when current is the root itself.
        if (parent == root || parent == 0)
            return current;
        current = parent;
    }
    return window;
}

// Tells a program's top-level window from a window inside it: window managers put WM_STATE on the
// windows they manage, and programs set the window type on their top-level ones. One item of
// either is proof enough.
bool IsClient(X11Screen *x, Window window) {
    unsigned long items[4];
    return ReadProperty(x, window, XInternAtom(x->display, "WM_STATE", False), AnyPropertyType, 1, items) > 0 ||
           ReadProperty(x, window, x->type, XA_ATOM, 1, items) > 0;
}

// Geometry is taken from the frame, but states and type from the window itself, since that is
// where EWMH keeps them. The window can vanish between any two requests, so both attribute queries
// are checked.
ZetBool WindowInfo(void *context, ZetScreenWindow id, ZetScreenWindowInfo *info) {
    X11Screen *x = Context(context);
    ZetMutexGuard guard(&x->lock);
    const Window window = (Window)id;
    XWindowAttributes attributes;
    if (id == 0 || !XGetWindowAttributes(x->display, window, &attributes))
        return ZET_FALSE;
    // Clearing first leaves parent at 0 when the tree query below fails.
    memset(info, 0, sizeof *info);
    // map_state has three values: a window that is mapped under an unmapped ancestor is neither
    // IsUnmapped nor IsViewable, so it ends up mapped but not viewable.
    info->mapped = attributes.map_state != IsUnmapped ? ZET_TRUE : ZET_FALSE;
    info->viewable = attributes.map_state == IsViewable ? ZET_TRUE : ZET_FALSE;
    const Window frame = Frame(x, window);
    XWindowAttributes frameAttributes;
    if (!XGetWindowAttributes(x->display, frame, &frameAttributes))
        return ZET_FALSE;
    int left, top;
    Window child;
    // A window's origin lies inside its border, so the outer corner is at minus the border width.
    // A frame of 800 by 600 with a border of 2 and its outer corner at (100, 50) gives the
    // rectangle 100, 50, 904, 654.
    XTranslateCoordinates(x->display, frame, x->root, -frameAttributes.border_width, -frameAttributes.border_width,
                          &left, &top, &child);
    info->rect = {left, top, left + frameAttributes.width + 2 * frameAttributes.border_width,
                  top + frameAttributes.height + 2 * frameAttributes.border_width};
    Window root, parent, *children = nullptr;
    unsigned int count;
    if (XQueryTree(x->display, window, &root, &parent, &children, &count)) {
        if (children != nullptr)
            XFree(children);
        // A client inside a frame has the frame as its X parent, yet counts as top-level, hence
        // the IsClient test. Only a window within a client, such as a child control, reports its
        // parent.
        info->parent = frame == window || parent == root || IsClient(x, window) ? 0 : (ZetScreenWindow)parent;
    }
    unsigned long states[32];
    const unsigned long n = ReadProperty(x, window, x->state, XA_ATOM, 32, states);
    info->minimized = HasItem(states, n, x->hidden) ? ZET_TRUE : ZET_FALSE;
    // EWMH keeps the two directions apart; a window stretched only in height does not count as
    // maximized.
    info->maximized = HasItem(states, n, x->maxVert) && HasItem(states, n, x->maxHorz) ? ZET_TRUE : ZET_FALSE;
    info->above = HasItem(states, n, x->above) ? ZET_TRUE : ZET_FALSE;
    unsigned long types[16];
    const unsigned long t = ReadProperty(x, window, x->type, XA_ATOM, 16, types);
    // A window may list several types; dock wins over toolbar and utility, and a window without
    // any of them is normal.
    info->type = HasItem(types, t, x->dock)                                         ? ZET_SCREEN_WINDOW_DOCK
                 : HasItem(types, t, x->toolbar) || HasItem(types, t, x->utility) ? ZET_SCREEN_WINDOW_TOOLBAR
                                                                                    : ZET_SCREEN_WINDOW_NORMAL;
    return ZET_TRUE;
}

uint32_t Stacking(void *context, ZetScreenWindow *windows, uint32_t capacity) {
    X11Screen *x = Context(context);
    ZetMutexGuard guard(&x->lock);
    static_assert(ZET_SCREEN_MAX_WINDOWS <= 4096);
    unsigned long list[4096];
    unsigned long count = ReadProperty(x, x->root, x->stacking, XA_WINDOW, 4096, list);
    // An empty or missing list is taken to mean that no window manager keeps it.
    if (count == 0) {
        Window root, parent, *children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(x->display, x->root, &root, &parent, &children, &n) && children != nullptr) {
            for (unsigned int i = 0; i < n && count < 4096; ++i)
                list[count++] = children[i];
            XFree(children);
        }
    }
    uint32_t out = 0;
    // Both sources run from bottom to top, so walking backwards puts the topmost first. With list
    // {A, B, C}, all viewable, and capacity 2 the result is C, B.
    for (unsigned long i = count; i-- > 0 && out < capacity;) {
        XWindowAttributes attributes;
        // Windows that are hidden or have gone since the list was read are skipped and use up no
        // capacity.
        if (XGetWindowAttributes(x->display, (Window)list[i], &attributes) && attributes.map_state == IsViewable)
            windows[out++] = list[i];
    }
    return out;
}

ZetBool Title(void *context, ZetScreenWindow window, char *text, uint32_t size) {
    X11Screen *x = Context(context);
    ZetMutexGuard guard(&x->lock);
    // Without room for the NUL nothing can be written, and size - 1 below would wrap.
    if (size == 0)
        return ZET_FALSE;
    // The EWMH name comes first; WM_NAME is the fallback, also when the first property exists but
    // is empty or is not made of bytes.
    for (Atom property : {x->name, (Atom)XA_WM_NAME}) {
        Atom actualType;
        int format;
        unsigned long count = 0, after;
        unsigned char *data = nullptr;
        // At most size bytes: a long is four bytes on the wire.
        if (XGetWindowProperty(x->display, (Window)window, property, 0, (long)(size + 3) / 4, False, AnyPropertyType,
                               &actualType, &format, &count, &after, &data) != Success ||
            data == nullptr)
            continue;
        const bool ok = format == 8 && count > 0;
        if (ok) {
            // With size 257 the request covers 65 units, up to 260 bytes; at most 256 of them are
            // copied, leaving one for the NUL.
            const size_t n = count < size - 1 ? count : size - 1;
            memcpy(text, data, n);
            text[n] = '\0';
        }
        // The data is released before the result is looked at, so a property of the wrong format
        // does not leak on the way to the next one.
        XFree(data);
        if (ok)
            return ZET_TRUE;
    }
    return ZET_FALSE;
}

// WM_CLASS holds the instance and the class, each ended by a NUL: the class is
// the second. Only its first ZET_SCREEN_MAX_TEXT * 2 bytes are read.
ZetBool ClassName(void *context, ZetScreenWindow window, char *text, uint32_t size) {
    X11Screen *x = Context(context);
    ZetMutexGuard guard(&x->lock);
    if (size == 0)
        return ZET_FALSE;
    Atom actualType;
    int format;
    unsigned long count = 0, after;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(x->display, (Window)window, XA_WM_CLASS, 0, ZET_SCREEN_MAX_TEXT * 2 / 4, False, XA_STRING,
                           &actualType, &format, &count, &after, &data) != Success ||
        data == nullptr)
        return ZET_FALSE;
    // Any format but 8 gives an empty range, in which no NUL is found, so the call fails.
    const unsigned char *end = data + (format == 8 ? count : 0);
    const unsigned char *instanceEnd = static_cast<const unsigned char *>(memchr(data, 0, size_t(end - data)));
    // For "xterm\0XTerm\0" count is 12: instanceEnd is at 5, the class starts at 6, its NUL is at
    // 11 and n is 5. A value that stops right after the first NUL has no class.
    bool ok = instanceEnd != nullptr && instanceEnd + 1 < end;
    if (ok) {
        const unsigned char *name = instanceEnd + 1;
        const unsigned char *nameEnd = static_cast<const unsigned char *>(memchr(name, 0, size_t(end - name)));
        // A class without a closing NUL, as when the read was cut, runs to the end of the data.
        size_t n = size_t((nameEnd != nullptr ? nameEnd : end) - name);
        n = n < size - 1 ? n : size - 1;
        memcpy(text, name, n);
        text[n] = '\0';
        ok = n > 0;
    }
    XFree(data);
    return ok ? ZET_TRUE : ZET_FALSE;
}

ZetBool ProcessName(void *context, ZetScreenWindow window, char *text, uint32_t size) {
    X11Screen *x = Context(context);
    unsigned long pid = 0;
    {
        // The lock covers only the property read, so the file access below does not hold up other
        // threads' X calls.
        ZetMutexGuard guard(&x->lock);
        if (ReadProperty(x, (Window)window, x->pid, XA_CARDINAL, 1, &pid) != 1 || pid == 0)
            return ZET_FALSE;
    }
    char path[64];
    // The pid is a 32-bit property item widened to a long; the mask drops whatever the widening
    // put in the upper half.
    snprintf(path, sizeof path, "/proc/%lu/comm", pid & 0xFFFFFFFFul);
    if (size == 0)
        return ZET_FALSE;
    FILE *file = fopen(path, "r");
    if (file == nullptr)
        return ZET_FALSE;
    const size_t n = fread(text, 1, size - 1, file);
    fclose(file);
    text[n] = '\0';
    // The kernel ends comm with a newline. It is missing from the text when size cut the name
    // short, so it is tested for.
    if (n > 0 && text[n - 1] == '\n')
        text[n - 1] = '\0';
    return text[0] != '\0' ? ZET_TRUE : ZET_FALSE;
}

uint32_t Monitors(void *context, ZetRect *rects, uint32_t capacity) {
    X11Screen *x = Context(context);
    ZetMutexGuard guard(&x->lock);
    uint32_t out = 0;
    if (x->randr) {
        int count = 0;
        // True asks for active monitors only.
        XRRMonitorInfo *monitors = XRRGetMonitors(x->display, x->root, True, &count);
        // Width and height become exclusive right and bottom edges: a 1920 by 1080 monitor at x
        // 1920 gives 1920, 0, 3840, 1080.
        for (int i = 0; monitors != nullptr && i < count && out < capacity; ++i)
            rects[out++] = {monitors[i].x, monitors[i].y, monitors[i].x + monitors[i].width,
                            monitors[i].y + monitors[i].height};
        if (monitors != nullptr)
            XRRFreeMonitors(monitors);
    }
    // Without RandR, or when it lists nothing, the whole screen stands in as one monitor, so a
    // caller with room gets at least one rectangle.
    if (out == 0 && capacity > 0)
        rects[out++] = {0, 0, x->rootWidth, x->rootHeight};
    return out;
}

ZetBool Cursor(void *context, ZetScreenCursor *cursor) {
    X11Screen *x = Context(context);
    ZetMutexGuard guard(&x->lock);
    // Set before any early return, so a caller that ignores the result sees a hidden cursor.
    cursor->visible = ZET_FALSE;
    if (!x->fixes)
        return ZET_FALSE;
    XFixesCursorImage *image = XFixesGetCursorImage(x->display);
    if (image == nullptr)
        return ZET_FALSE;
    cursor->x = image->x;
    cursor->y = image->y;
    cursor->hotX = image->xhot;
    cursor->hotY = image->yhot;
    // An image over 128 pixels on a side would overrun argb; it is reported as a failure with size
    // 0, not cut down.
    const bool fits = image->width > 0 && image->height > 0 && image->width <= ZET_SCREEN_MAX_CURSOR &&
                      image->height <= ZET_SCREEN_MAX_CURSOR;
    cursor->width = fits ? image->width : 0;
    cursor->height = fits ? image->height : 0;
    // XFixes stores each 32-bit pixel in an unsigned long, so the pixels are narrowed one by one;
    // a memcpy would interleave them with padding on 64-bit systems.
    for (size_t i = 0; fits && i < (size_t)image->width * image->height; ++i)
        cursor->argb[i] = (uint32_t)image->pixels[i];
    cursor->visible = fits ? ZET_TRUE : ZET_FALSE;
    XFree(image);
    return fits ? ZET_TRUE : ZET_FALSE;
}

// Copies a 32-bit image's rows into bgra.
bool CopyImage(const XImage *image, uint32_t width, uint32_t height, uint8_t *bgra) {
    // Only this layout has the B, G, R, A byte order in memory that callers expect; any other is
    // refused, not converted.
    if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst)
        return false;
    // The rows of bgra are packed, while those of the image are bytes_per_line apart, so they are
    // copied one at a time.
    for (uint32_t y = 0; y < height; ++y)
        memcpy(bgra + (size_t)y * width * 4, image->data + (size_t)y * (size_t)image->bytes_per_line, (size_t)width * 4);
    return true;
}

// Detaches the server first and unmaps our side last; shmaddr is kept in segment, so it is still
// at hand after the image is gone.
void DropSegment(X11Screen *x) {
    if (x->shmImage == nullptr)
        return;
    XShmDetach(x->display, &x->segment);
    XDestroyImage(x->shmImage);
    shmdt(x->segment.shmaddr);
    x->shmImage = nullptr;
}

// An shared-memory image of at least the size, kept for the next grabs.
XImage *Segment(X11Screen *x, uint32_t width, uint32_t height) {
    // Only an exact match is reused, because XShmGetImage fills the image's full size. Grabs that
    // alternate between two sizes rebuild the segment each time.
    if (x->shmImage != nullptr && (uint32_t)x->shmImage->width == width && (uint32_t)x->shmImage->height == height)
        return x->shmImage;
    // This must come before segment is refilled, since the old image is detached through those
    // same fields.
    DropSegment(x);
    Visual *visual = DefaultVisual(x->display, DefaultScreen(x->display));
    XImage *image = XShmCreateImage(x->display, visual, (unsigned)DefaultDepth(x->display, DefaultScreen(x->display)),
                                    ZPixmap, nullptr, &x->segment, width, height);
    if (image == nullptr)
        return nullptr;
    x->segment.shmid = shmget(IPC_PRIVATE, (size_t)image->bytes_per_line * height, IPC_CREAT | 0600);
    if (x->segment.shmid < 0) {
        XDestroyImage(image);
        return nullptr;
    }
    x->segment.shmaddr = image->data = static_cast<char *>(shmat(x->segment.shmid, nullptr, 0));
    // Marked for removal at once, the memory goes away when the last process detaches, even if
    // this one crashes.
    shmctl(x->segment.shmid, IPC_RMID, nullptr);
    x->segment.readOnly = False;
    if (x->segment.shmaddr == (char *)-1 || !XShmAttach(x->display, &x->segment)) {
        if (x->segment.shmaddr != (char *)-1)
            shmdt(x->segment.shmaddr);
        image->data = nullptr;
        XDestroyImage(image);
        return nullptr;
    }
    // Stored only when every step has worked, so a non-null shmImage means an attached segment.
    x->shmImage = image;
    return image;
}

ZetBool Grab(void *context, const ZetRect *rect, uint8_t *bgra) {
    X11Screen *x = Context(context);
    ZetMutexGuard guard(&x->lock);
    // Right and bottom are exclusive, so they may equal the screen size; empty and inverted
    // rectangles fail here, before the unsigned casts below.
    if (rect->left < 0 || rect->top < 0 || rect->right > x->rootWidth || rect->bottom > x->rootHeight ||
        rect->right <= rect->left || rect->bottom <= rect->top)
        return ZET_FALSE;
    const uint32_t width = (uint32_t)(rect->right - rect->left), height = (uint32_t)(rect->bottom - rect->top);
    if (x->shm) {
        XImage *image = Segment(x, width, height);
        // If the segment or the shared grab fails, control falls through to the slower XGetImage.
        if (image != nullptr && XShmGetImage(x->display, x->root, image, rect->left, rect->top, AllPlanes))
            return CopyImage(image, width, height, bgra) ? ZET_TRUE : ZET_FALSE;
    }
    XImage *image = XGetImage(x->display, x->root, rect->left, rect->top, width, height, AllPlanes, ZPixmap);
    if (image == nullptr)
        return ZET_FALSE;
    const bool ok = CopyImage(image, width, height, bgra);
    XDestroyImage(image);
    return ok ? ZET_TRUE : ZET_FALSE;
}

ZetBool WindowPicture(void *context, ZetScreenWindow window, uint32_t width, uint32_t height, uint8_t *bgra) {
    X11Screen *x = Context(context);
    ZetMutexGuard guard(&x->lock);
    if (!x->composite)
        return ZET_FALSE;
    const Window frame = Frame(x, (Window)window);
    // Redirection makes the server keep the frame's full contents off-screen, including covered
    // parts; Automatic still leaves drawing it on the screen to the server.
    if (x->redirected.insert(frame).second) {
        XCompositeRedirectWindow(x->display, frame, CompositeRedirectAutomatic);
        XSync(x->display, False);
    }
    // The server gives a window a new pixmap when it is resized or mapped again, so the name is
    // fetched for each picture; XFreePixmap drops only that name.
    Pixmap pixmap = XCompositeNameWindowPixmap(x->display, frame);
    // A size larger than the pixmap, say after the window shrank since WindowInfo, makes this fail
    // and return null.
    XImage *image = XGetImage(x->display, pixmap, 0, 0, width, height, AllPlanes, ZPixmap);
    XFreePixmap(x->display, pixmap);
    if (image == nullptr)
        return ZET_FALSE;
    const bool ok = CopyImage(image, width, height, bgra);
    XDestroyImage(image);
    return ok ? ZET_TRUE : ZET_FALSE;
}

// The order must follow ZetScreenOps. Title, ProcessName and ClassName share one signature, so the
// compiler would not notice them swapped.
const ZetScreenOps kX11Ops = {WindowInfo, Stacking, Title, ProcessName, Monitors, Cursor, Grab, WindowPicture, ClassName};

} // namespace

ZetScreen *ZetScreenX11Open(const char *displayName) {
    static std::once_flag threads;
    // XInitThreads has to come before the other Xlib calls. The error handler is process-wide and
    // replaces the default one, which ends the process on an error such as a vanished window.
    std::call_once(threads, [] {
        XInitThreads();
        XSetErrorHandler(IgnoreErrors);
    });
    if (displayName == nullptr && getenv("DISPLAY") == nullptr)
        return nullptr;
    Display *display = XOpenDisplay(displayName);
    if (display == nullptr)
        return nullptr;
    auto *x = new X11Screen();
    x->screen = {&kX11Ops, x};
    ZetMutexConstruct(&x->lock);
    x->display = display;
    x->root = DefaultRootWindow(display);
    x->rootWidth = DisplayWidth(display, DefaultScreen(display));
    x->rootHeight = DisplayHeight(display, DefaultScreen(display));
    int a, b;
    x->shm = XShmQueryExtension(display) == True;
    x->composite = XCompositeQueryExtension(display, &a, &b) == True;
    x->fixes = XFixesQueryExtension(display, &a, &b) == True;
    x->randr = XRRQueryExtension(display, &a, &b) == True;
    x->shmImage = nullptr;
    auto atom = [display](const char *name) { return XInternAtom(display, name, False); };
    x->stacking = atom("_NET_CLIENT_LIST_STACKING");
    x->state = atom("_NET_WM_STATE");
    x->hidden = atom("_NET_WM_STATE_HIDDEN");
    x->maxVert = atom("_NET_WM_STATE_MAXIMIZED_VERT");
    x->maxHorz = atom("_NET_WM_STATE_MAXIMIZED_HORZ");
    x->above = atom("_NET_WM_STATE_ABOVE");
    x->type = atom("_NET_WM_WINDOW_TYPE");
    x->dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
    x->toolbar = atom("_NET_WM_WINDOW_TYPE_TOOLBAR");
    x->utility = atom("_NET_WM_WINDOW_TYPE_UTILITY");
    x->pid = atom("_NET_WM_PID");
    x->name = atom("_NET_WM_NAME");
    x->utf8 = atom("UTF8_STRING");
    return &x->screen;
}

void ZetScreenX11Close(ZetScreen *screen) {
    if (screen == nullptr)
        return;
    // Other threads must be done with the screen by now, as the record is deleted below.
    X11Screen *x = Context(screen->context);
    {
        ZetMutexGuard guard(&x->lock);
        // Detaching needs the connection, so it comes before the close.
        DropSegment(x);
        XCloseDisplay(x->display);
    }
    ZetMutexDestruct(&x->lock);
    delete x;
}
