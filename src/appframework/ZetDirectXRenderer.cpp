// The renderer's software devices and the factory thread that builds and
// destroys them; request states follow ZET_DIRECTX_REQUEST_*.
#include "appframework/ZetDirectXRenderer.h"

#include <algorithm>
#include <cstring>

#include "Os/ZetLog.h"
#include "Os/ZetMemory.h"
#include "Os/ZetNamedLogCategory.h"
#include "Os/ZetRandom.h"
#include "appframework/ZetDirectXLabel.h"
#include "appframework/ZetWindow.h"
#include "appframework/ZetWindowDump.h"
#include "appframework/ZetWindowSystem.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace {

ZetNamedLogCategory gRendererCategory("ZetRenderer");
// Shared by the puts of every device; usable only between ZetDirectXRendererInitialize and
// ZetDirectXRendererUninitialize.
ZetMutex gPresentLock;
// ZetDirectXRendererConstruct ties each renderer's request to this one factory, so it must be
// running before a device is asked for.
ZetDirectXDeviceFactory gFactory;
// Number of coming device builds that are to fail; each build takes one off until it reaches 0.
std::atomic<uint32_t> gFailCreations{0};
std::atomic<bool> gRefuseSharedMemory{false};

const char *Name(const ZetWindow *window) { return window != nullptr ? ZetWindowGetName(window) : ""; }

// Cached label resources belong to the device: the labels forget them.
void ResetLabels(ZetWindow *window) {
    // Both the factory thread (device destruction) and the thread that swaps devices come through
    // here, so the label list is walked under its lock.
    ZetMutexGuard guard(&window->labelLock);
    for (ZetSizeT i = 0; i < ZetVector_ZetUiLabelSize(&window->labels); i++) {
        ZetUiLabel *label = ZetVector_ZetUiLabelAt(&window->labels, i);
        label->cacheNode = nullptr;
        for (ZetSizeT t = 0; t < ZetVector_ZetUiTextSize(&label->texts); t++)
            ZetVector_ZetUiTextAt(&label->texts, t)->cache[1] = 0;
    }
}

// Hands a request to the factory thread. The state is stored before the request is pushed, because
// FactoryRun reads it after popping to decide between building and destroying.
void Queue(ZetDirectXDeviceRequest *request, int32_t state) {
    ZetDirectXDeviceFactory *factory = request->factory;
    request->state.store(state);
    {
        ZetMutexGuard guard(&factory->lock);
        void *value = request;
        ZetDeque_ZetVoidPtrPushBack(&factory->queue, &value);
    }
    ZetSemaphoreRelease(&factory->work);
}

// Worker loop: each release of work wakes it once, it pops one request in first-in, first-out
// order, acts on its state and answers through the created or released semaphore. Only the pop is
// done under the queue lock, so other threads can queue requests during a slow build.
int32_t FactoryRun(ZetThread *, void *argument) {
    ZetDirectXDeviceFactory *factory = static_cast<ZetDirectXDeviceFactory *>(argument);
    while (factory->running.load()) {
        ZetSemaphoreWait(&factory->work, ZET_TIME_INFINITE);
        ZetDirectXDeviceRequest *request = nullptr;
        {
            ZetMutexGuard guard(&factory->lock);
            // The factory's destruction releases work without queueing anything; continue then
            // goes back to the running test, which ends the loop.
            if (ZetDeque_ZetVoidPtrEmpty(&factory->queue))
                continue;
            request = static_cast<ZetDirectXDeviceRequest *>(*ZetDeque_ZetVoidPtrFront(&factory->queue));
            ZetDeque_ZetVoidPtrPopFront(&factory->queue);
        }
        int32_t state = request->state.load();
        if (state == ZET_DIRECTX_REQUEST_REQUESTED) {
            // Clears whatever the record holds and leaves it as an empty default record, which is
            // harmless when it was empty already.
            ZetDirectXRendererDeviceDestruct(&request->device);
            // A request with a zero side is answered at once with an empty device. Swapping that
            // in is how ZetDirectXRendererDestruct gets the live device back to this thread.
            if (request->width != 0 && request->height != 0) {
                ZetThreadSleep(ZetDirectXDeviceFactoryRandomDelay());
                ZetBool built = ZetDirectXRendererDeviceConstruct(&request->device, request->window, request->width,
                                                                  request->height, request->allocator) != nullptr;
                // The state is stored before created is released, so a thread that has waited on
                // created reads CREATED or FAILED and not REQUESTED.
                request->state.store(built ? ZET_DIRECTX_REQUEST_CREATED : ZET_DIRECTX_REQUEST_FAILED);
            } else {
                request->state.store(ZET_DIRECTX_REQUEST_CREATED);
            }
            ZetSemaphoreRelease(&request->created);
        } else if (state == ZET_DIRECTX_REQUEST_RELEASE_REQUESTED) {
            // After a swap the request's record holds the device that was replaced, so this is
            // where the old back buffer and X connection go.
            ZetDirectXRendererDeviceDestruct(&request->device);
            request->state.store(ZET_DIRECTX_REQUEST_RELEASED);
            ZetSemaphoreRelease(&request->released);
        }
    }
    return 0;
}

// Each device presents over a connection of its own: the factory opens and
// closes it, the render thread uses it in between, never two threads at once.
// The back buffer is shared with the X server when it takes MIT-SHM, so a
// present copies nothing; otherwise it is sent with each present.
struct Presenter {
    Display *display;
    Window window;
    // Owned here and freed with the connection; the window is only an id and is never destroyed
    // here.
    GC gc;
    // Its data points at the device's back buffer, in the shared segment or in allocated memory;
    // it owns no pixels.
    XImage *image;
    bool shared;
    // Filled in only when shared is true.
    XShmSegmentInfo segment;
};

// A back buffer in a shared segment the server has attached; false when refused.
bool ShareBackBuffer(Presenter *presenter, ZetDirectXRendererDevice *device) {
    Display *display = presenter->display;
    if (gRefuseSharedMemory.load() || !XShmQueryExtension(display))
        return false;
    XShmSegmentInfo *segment = &presenter->segment;
    // Created without data, since the segment can be sized only once the image has told its row
    // length.
    XImage *image = XShmCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap, nullptr,
                                    segment, device->backBufferWidth, device->backBufferHeight);
    if (image == nullptr)
        return false;
    // The rest of the code takes rows to be exactly backBufferWidth * 4 bytes, for example 2560
    // for 640 pixels, so a padded row is refused. The segment is created inside the condition,
    // only after the row length has matched.
    if (image->bytes_per_line != (int)device->backBufferWidth * 4 ||
        (segment->shmid = shmget(IPC_PRIVATE, (size_t)image->bytes_per_line * device->backBufferHeight,
                                 IPC_CREAT | 0600)) < 0) {
        XDestroyImage(image);
        return false;
    }
    segment->shmaddr = static_cast<char *>(shmat(segment->shmid, nullptr, 0));
    segment->readOnly = False;
    bool attached = segment->shmaddr != reinterpret_cast<char *>(-1);
    if (attached) {
        // Any earlier X error is taken first, so that the one read after XSync belongs to this
        // attach. XShmAttach only queues its request; a refusal by the server, as for a remote
        // display, shows up after the sync.
        ZetWindowSystemTakeXError();
        attached = XShmAttach(display, segment) && (XSync(display, False), ZetWindowSystemTakeXError() == 0);
    }
    // Marked for removal now: the segment goes when both sides have let go.
    shmctl(segment->shmid, IPC_RMID, nullptr);
    if (!attached) {
        // The local mapping may have worked although the server refused the segment; it is undone
        // here, and with the removal mark already set the segment then disappears.
        if (segment->shmaddr != reinterpret_cast<char *>(-1))
            shmdt(segment->shmaddr);
        XDestroyImage(image);
        return false;
    }
    image->data = segment->shmaddr;
    presenter->image = image;
    presenter->shared = true;
    device->backBuffer = reinterpret_cast<uint8_t *>(segment->shmaddr);
    return true;
}

// The back buffer, with a presenter when the window is on an X display.
bool OpenBackBuffer(ZetDirectXRendererDevice *device, ZetSizeT size) {
    const char *name = ZetWindowSystemDisplayName();
    unsigned long xid = ZetWindowSystemXid(device->native);
    // Without a display name or a window id there is no connection, and the device lives in memory
    // only.
    Display *display = name != nullptr && xid != 0 ? XOpenDisplay(name) : nullptr;
    Presenter *presenter = nullptr;
    if (display != nullptr) {
        presenter = new Presenter{display, xid, XCreateGC(display, xid, 0, nullptr), nullptr, false, {}};
        // A refusal leaves the presenter connected but without an image, so the code below can go
        // on with ordinary memory.
        if (ShareBackBuffer(presenter, device)) {
            device->presenter = presenter;
            return true;
        }
    }
    device->backBuffer = static_cast<uint8_t *>(ZetAllocatorAllocate(device->allocator, size));
    if (device->backBuffer != nullptr && presenter != nullptr) {
        int screen = DefaultScreen(display);
        // The image wraps the allocated back buffer without copying it: 32-bit row padding and
        // rows of width * 4 bytes, the same layout as the shared one.
        presenter->image = XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0,
                                        reinterpret_cast<char *>(device->backBuffer), device->backBufferWidth,
                                        device->backBufferHeight, 32, (int)device->backBufferWidth * 4);
    }
    // The presenter is kept only with an image. Otherwise its connection is closed here, and the
    // device still counts as opened if its back buffer was allocated.
    if (presenter != nullptr && presenter->image != nullptr) {
        device->presenter = presenter;
    } else if (presenter != nullptr) {
        XFreeGC(display, presenter->gc);
        XCloseDisplay(display);
        delete presenter;
    }
    return device->backBuffer != nullptr;
}

// Lets go of the presenter and the back buffer.
void CloseBackBuffer(ZetDirectXRendererDevice *device, ZetSizeT size) {
    Presenter *presenter = static_cast<Presenter *>(device->presenter);
    // Read before the presenter is deleted, because it decides below whether the pixels were the
    // segment's or the allocator's.
    bool shared = presenter != nullptr && presenter->shared;
    if (presenter != nullptr) {
        if (shared) {
            // The server is made to let go first, and the sync sees to it that the request has
            // been handled before this side unmaps the segment.
            XShmDetach(presenter->display, &presenter->segment);
            XSync(presenter->display, False);
            shmdt(presenter->segment.shmaddr);
        }
        presenter->image->data = nullptr; // the back buffer is not the image's
        XDestroyImage(presenter->image);
        XFreeGC(presenter->display, presenter->gc);
        XCloseDisplay(presenter->display);
        delete presenter;
        device->presenter = nullptr;
    }
    // The size must be the one used for the allocation, so callers work it out from the back
    // buffer's width and height before those are reset.
    if (!shared && device->backBuffer != nullptr)
        ZetAllocatorDeallocate(device->allocator, device->backBuffer, size);
    device->backBuffer = nullptr;
}

// Puts an image on the window under the present lock. The round trip also tells
// that the server has read the pixels before they are drawn again.
ZetBool Put(ZetDirectXRendererDevice *device, Presenter *presenter, XImage *image, bool shared) {
    ZetMutexGuard guard(&gPresentLock);
    // The shared put asks for no completion event (the last argument is False); the attribute
    // query below does the waiting instead.
    if (shared)
        XShmPutImage(presenter->display, presenter->window, presenter->gc, image, 0, 0, 0, 0, image->width,
                     image->height, False);
    else
        XPutImage(presenter->display, presenter->window, presenter->gc, image, 0, 0, 0, 0, image->width,
                  image->height);
    XWindowAttributes attributes;
    // A zero result means that the window can no longer be queried. The device is marked lost, and
    // both present functions refuse it from then on.
    if (XGetWindowAttributes(presenter->display, presenter->window, &attributes) == 0) {
        ZET_LOG_WARNING(gRendererCategory.Get(), "Device Lost for (%s)", Name(device->window));
        device->lost = ZET_TRUE;
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

// Nearest sampling at pixel centres of the whole back buffer into the part of the
// video rectangle inside the window picture; columns step without a division each.
void ScaleIntoWindow(ZetDirectXRendererDevice *device, const ZetRect &v) {
    // Sizes are widened to 64 bits so that the products below, up to about twice a rectangle side
    // times a buffer side, cannot overflow.
    int64_t vw = v.right - v.left;
    int64_t vh = v.bottom - v.top;
    int64_t bw = device->backBufferWidth;
    int64_t bh = device->backBufferHeight;
    // Only the visible part is drawn, but sampling stays relative to the unclipped rectangle: with
    // v.left at -10, window column 0 shows rectangle column 10.
    int32_t x0 = std::max(0, v.left);
    int32_t x1 = std::min((int32_t)device->windowWidth, v.right);
    int32_t y0 = std::max(0, v.top);
    int32_t y1 = std::min((int32_t)device->windowHeight, v.bottom);
    if (vw <= 0 || vh <= 0 || bw == 0 || bh == 0 || x0 >= x1 || y0 >= y1)
        return;
    const uint32_t *back = reinterpret_cast<const uint32_t *>(device->backBuffer);
    uint32_t *window = reinterpret_cast<uint32_t *>(device->windowPixels);
    // The centre of rectangle column c falls on back-buffer column (2c + 1) * bw / (2 * vw). The
    // step between columns, 2 * bw / d, is split into quotient and remainder so the loop only
    // adds. With bw 640 and vw 300, d is 600 and the step is 2 remainder 80.
    int64_t d = 2 * vw;
    int64_t stepQuotient = (2 * bw) / d;
    int64_t stepRemainder = (2 * bw) % d;
    int64_t first = (2 * (int64_t)(x0 - v.left) + 1) * bw;
    for (int32_t y = y0; y < y1; y++) {
        // The same centre rule for rows. The largest numerator is (2 * vh - 1) * bh, so the result
        // stays below bh: scaling 480 rows to 240 reads rows 1, 3 and so on up to 479.
        int64_t row = ((2 * (int64_t)(y - v.top) + 1) * bh) / (2 * vh);
        const uint32_t *in = back + row * bw;
        uint32_t *out = window + (ZetSizeT)y * device->windowWidth;
        // Each row starts again from the same column position. In the 640 to 300 example, first is
        // 640, giving q 1 and r 40, and the next columns read 3 and 5.
        int64_t q = first / d;
        int64_t r = first % d;
        for (int32_t x = x0; x < x1; x++) {
            out[x] = in[q];
            q += stepQuotient;
            r += stepRemainder;
            // Both r and stepRemainder are below d, so their sum is below 2 * d and one
            // subtraction is enough. In the example r reaches 600 at column 7, which carries q
            // from 15 to 16, the same as 15 * 640 / 600.
            if (r >= d) {
                r -= d;
                q++;
            }
        }
    }
}

} // namespace

// The present lock is made before the factory and is taken down again if the factory's thread
// cannot be started, so a false result leaves neither behind.
ZetBool ZetDirectXRendererInitialize(void) {
    if (ZetLogRegisterCategory("ZetRenderer", "Direct X Renderer Log") == ZET_LOG_CATEGORY_INVALID)
        return ZET_FALSE;
    ZetMutexConstruct(&gPresentLock);
    if (ZetDirectXDeviceFactoryConstruct(&gFactory, ZetAllocatorGetDefault()) == nullptr) {
        ZetMutexDestruct(&gPresentLock);
        return ZET_FALSE;
    }
    return ZET_TRUE;
}

void ZetDirectXRendererUninitialize(void) {
    // Joins the factory thread before the lock goes, the reverse of the order of construction.
    ZetDirectXDeviceFactoryDestruct(&gFactory);
    ZetMutexDestruct(&gPresentLock);
}

ZetMutex *ZetDirectXRendererGetPresentLock(void) { return &gPresentLock; }

// Builds no device: the renderer starts with an empty record, needsDevice set and an idle request.
// The first real device arrives through the request and a swap.
ZetDirectXRenderer *ZetDirectXRendererConstruct(ZetDirectXRenderer *renderer, ZetWindow *window,
                                                ZetAllocator *allocator) {
    renderer->allocator = allocator;
    renderer->window = window;
    ZetDirectXRendererDeviceConstructDefault(&renderer->device, allocator);
    renderer->needsDevice = 1;
    renderer->visible = 0;
    renderer->method = ZET_DIRECTX_METHOD_SURFACE;
    renderer->vsync = 0;
    renderer->frameCount = 0;
    renderer->reportTime = ZetTimeGetCurrentMonotonicTime();
    ZetMutexConstruct(&renderer->lock);
    ZetDirectXDeviceRequest *request = &renderer->request;
    request->allocator = allocator;
    request->state.store(ZET_DIRECTX_REQUEST_IDLE);
    // Both semaphores start at 0. Each build releases created once and each release of a device
    // releases released once; every such count must be taken before the request is idle again, or
    // a later wait would return too early.
    ZetCountingSemaphoreConstruct(&request->created, 0);
    ZetCountingSemaphoreConstruct(&request->released, 0);
    request->window = window;
    request->width = request->height = request->imageWidth = request->imageHeight = 0;
    request->factory = &gFactory;
    ZetDirectXRendererDeviceConstructDefault(&request->device, allocator);
    ZET_LOG_DEBUG(gRendererCategory.Get(), "Renderer constructed for (%s)", Name(window));
    return renderer;
}

// Ends any request in progress, then asks for a 0 x 0 device and forces the swap. The empty device
// moves into the renderer, the live one moves into the request, and the last wait sees the factory
// thread destroy it. The renderer lock is let go before these waits.
void ZetDirectXRendererDestruct(ZetDirectXRenderer *renderer) {
    {
        ZetMutexGuard guard(&renderer->lock);
        renderer->needsDevice = 1;
        renderer->method = ZET_DIRECTX_METHOD_NONE;
    }
    ZetDirectXDeviceRequest *request = &renderer->request;
    ZetDirectXDeviceFactoryCompleteRequest(request);
    ZetDirectXDeviceFactoryRequestDevice(request, renderer->window, 0, 0, 0, 0, ZET_FALSE);
    ZetDirectXDeviceFactoryRequestDeviceSwapWhenReady(request, &renderer->device, ZET_TRUE);
    ZetDirectXDeviceFactoryCompleteRequest(request);
    // Both records are empty by now; this only tidies what an empty record holds.
    ZetDirectXRendererDeviceDestruct(&renderer->device);
    ZetDirectXRendererDeviceDestruct(&request->device);
    ZetSemaphoreDestruct(&request->created);
    ZetSemaphoreDestruct(&request->released);
    ZetMutexDestruct(&renderer->lock);
    ZET_LOG_DEBUG(gRendererCategory.Get(), "Renderer destructed for (%s)", Name(renderer->window));
}

void ZetDirectXRendererShow(ZetDirectXRenderer *renderer) {
    ZetMutexGuard guard(&renderer->lock);
    renderer->visible = 1;
}

void ZetDirectXRendererHide(ZetDirectXRenderer *renderer) {
    ZetMutexGuard guard(&renderer->lock);
    renderer->visible = 0;
}

// Soft vsync is kept for the page's asking; a software device has no vertical blank to wait for.
ZetBool ZetDirectXRendererSetVsync(ZetDirectXRenderer *renderer, ZetBool vsync) {
    ZET_LOG_INFO(gRendererCategory.Get(), "Setting soft Vsync to %s", vsync ? "TRUE" : "FALSE");
    ZetMutexGuard guard(&renderer->lock);
    // Stored as exactly 0 or 1, whatever non-zero value the caller passes.
    renderer->vsync = vsync ? 1 : 0;
    return ZET_TRUE;
}

ZetBool ZetDirectXRendererSetCpuColorConversion(ZetDirectXRenderer *renderer, ZetBool cpu) {
    ZET_LOG_INFO(gRendererCategory.Get(), "Setting BackbufferMode to %s", cpu ? "TRUE" : "FALSE");
    ZetMutexGuard guard(&renderer->lock);
    // Changes only the method; the device and its back buffer are left as they are.
    renderer->method = cpu ? ZET_DIRECTX_METHOD_BACK_BUFFER : ZET_DIRECTX_METHOD_SURFACE;
    return ZET_TRUE;
}

// Gives 0 for a null renderer and also while the renderer has only an empty device, whose record
// is zeroed.
uint32_t ZetDirectXRendererGetRefreshRate(const ZetDirectXRenderer *renderer) {
    return renderer != nullptr ? renderer->device.refreshRate : 0;
}

// The address stays the same for the renderer's life, but a swap replaces what is stored there, so
// pointers read out of the device must not be kept across one.
ZetDirectXRendererDevice *ZetDirectXRendererGetDevice(ZetDirectXRenderer *renderer) { return &renderer->device; }

uint32_t ZetDirectXGetAdapter(void *native) {
    int32_t monitor = ZetWindowSystemMonitorOf(native);
    if (monitor < 0) {
        ZET_LOG_DEBUG(gRendererCategory.Get(), "Window is not on a monitor");
        return 0;
    }
    // Monitor 0 gives 0; monitors 1, 2 and beyond all give 1.
    return monitor == 0 ? 0 : 1;
}

// Overwrites the record without freeing anything, so it is for raw memory or a record just
// destructed. The null pointers and zero sizes it leaves make a later destruct harmless.
ZetDirectXRendererDevice *ZetDirectXRendererDeviceConstructDefault(ZetDirectXRendererDevice *device,
                                                                   ZetAllocator *allocator) {
    std::memset(static_cast<void *>(device), 0, sizeof(*device));
    device->allocator = allocator;
    device->surface.allocator = allocator;
    ZetVector_ZetVoidPtrConstructDefault(&device->labels, allocator);
    ZetVector_ZetVoidPtrConstructDefault(&device->texts, allocator);
    device->presentationInterval = ZET_DIRECTX_PRESENT_INTERVAL_ONE;
    return device;
}

// Builds a device in place and returns null on failure. A failed record has no back buffer and
// zero sizes, so it can still be passed to ZetDirectXRendererDeviceDestruct.
ZetDirectXRendererDevice *ZetDirectXRendererDeviceConstruct(ZetDirectXRendererDevice *device, ZetWindow *window,
                                                            uint32_t width, uint32_t height,
                                                            ZetAllocator *allocator) {
    ZetDirectXRendererDeviceConstructDefault(device, allocator);
    device->window = window;
    // The factory builds while the loop thread may be destroying the window.
    device->native = window != nullptr ? ZetWindowSystemNativeOf(window) : nullptr;
    // Clearing the lowest bit rounds down to even: 641 x 361 becomes 640 x 360, and 1 becomes 0.
    device->backBufferWidth = width & ~1u;
    device->backBufferHeight = height & ~1u;
    uint32_t failures = gFailCreations.load();
    // Takes one pending test failure, if there is one. A failed exchange reloads failures and
    // tries again; a successful one leaves the old value in it. With 2 pending, this build stores
    // 1, still sees 2 and so fails below.
    while (failures != 0 && !gFailCreations.compare_exchange_weak(failures, failures - 1)) {
    }
    // The cast widens the product before it is multiplied; 1920 x 1080 needs 8,294,400 bytes.
    ZetSizeT size = (ZetSizeT)device->backBufferWidth * device->backBufferHeight * 4;
    bool usable = failures == 0 && ZetDirectXRendererDeviceGetAdapterParameters(device);
    if (usable && size == 0) {
        // A client narrower than two pixels has nothing to draw into: an empty device.
        device->backBufferWidth = device->backBufferHeight = 0;
        // This counts as success, so the request becomes CREATED, yet
        // ZetDirectXRendererDeviceHasDevice is false because there is no back buffer.
        return device;
    }
    if (!usable || !OpenBackBuffer(device, size)) {
        ZET_LOG_WARNING(gRendererCategory.Get(), "CreateDevice for (%s) with %d x %d buffer failed: %s - %s",
                        Name(window), (int)device->backBufferWidth, (int)device->backBufferHeight,
                        "E_OUTOFMEMORY", "The surface could not be allocated");
        device->backBufferWidth = device->backBufferHeight = 0;
        return nullptr;
    }
    std::memset(device->backBuffer, 0, size);
    return device;
}

// Needs device->native to be set already. Adapter and refresh rate come from the window system;
// the other values are fixed, and the result is always true.
ZetBool ZetDirectXRendererDeviceGetAdapterParameters(ZetDirectXRendererDevice *device) {
    device->adapter = ZetDirectXGetAdapter(device->native);
    device->maxTextureWidth = device->maxTextureHeight = 16384;
    device->presentationInterval = ZET_DIRECTX_PRESENT_INTERVAL_ONE;
    ZET_LOG_DEBUG(gRendererCategory.Get(), "Setting D3D PresentationInterval to D3DPRESENT_INTERVAL_ONE");
    device->backBufferFormat = ZET_DIRECTX_FORMAT_X8R8G8B8;
    device->videoSurfaceFormat = ZET_DIRECTX_FORMAT_X8R8G8B8;
    device->refreshRate = ZetWindowSystemRefreshRate();
    return ZET_TRUE;
}

// Frees all that the record owns and leaves it as an empty default record, so destructing it again
// does no harm. The labels forget their cache entries before dxFreeLabels frees the records, so no
// label is left pointing at freed memory.
void ZetDirectXRendererDeviceDestruct(ZetDirectXRendererDevice *device) {
    if (device->window != nullptr)
        ResetLabels(device->window);
    dxFreeLabels(device);
    ZetVector_ZetVoidPtrDestruct(&device->labels);
    ZetVector_ZetVoidPtrDestruct(&device->texts);
    ZetDirectXRendererSurfaceDestruct(&device->surface);
    // Freed by its own size, that of the client area, which may differ from the back buffer's.
    if (device->windowPixels != nullptr)
        ZetAllocatorDeallocate(device->allocator, device->windowPixels,
                               (ZetSizeT)device->windowWidth * device->windowHeight * 4);
    CloseBackBuffer(device, (ZetSizeT)device->backBufferWidth * device->backBufferHeight * 4);
    ZetDirectXRendererDeviceConstructDefault(device, device->allocator);
}

// Exchanges two devices in place. The labels of a's window drop their cache entries, as those
// belong to the device being replaced. An empty a has no window; the labels are then reset when
// the old device is destructed.
void ZetDirectXRendererDeviceSwap(ZetDirectXRendererDevice *a, ZetDirectXRendererDevice *b) {
    if (a->window != nullptr)
        ResetLabels(a->window);
    // Plain assignments: the pixels and the presenter stay where they are in memory and only
    // change owner.
    ZetDirectXRendererDevice held = *a;
    *a = *b;
    *b = held;
}

ZetBool ZetDirectXRendererDeviceHasDevice(const ZetDirectXRendererDevice *device) {
    return device->backBuffer != nullptr ? ZET_TRUE : ZET_FALSE;
}

ZetBool ZetDirectXRendererDevicePresent(ZetDirectXRendererDevice *device) {
    // A lost device is refused from here on; nothing in this code clears the mark except
    // rebuilding the record.
    if (device->backBuffer == nullptr || device->lost)
        return ZET_FALSE;
    ZetWindowDumpPresented(device->window, device->backBuffer, device->backBufferWidth, device->backBufferHeight,
                           device->backBufferWidth * 4);
    Presenter *presenter = static_cast<Presenter *>(device->presenter);
    // An in-memory device has nowhere to put its pixels, and that counts as a successful present.
    if (presenter == nullptr)
        return ZET_TRUE;
    return Put(device, presenter, presenter->image, presenter->shared);
}

// Writes only the pixels inside the video rectangle; the rest of the window picture is sent as it
// was last painted, so the background must be in place before this call.
ZetBool ZetDirectXRendererDevicePresentToRect(ZetDirectXRendererDevice *device, const ZetRect *videoRect) {
    if (device->backBuffer == nullptr || device->windowPixels == nullptr || device->lost)
        return ZET_FALSE;
    ScaleIntoWindow(device, *videoRect);
    ZetWindowDumpPresented(device->window, device->windowPixels, device->windowWidth, device->windowHeight,
                           device->windowWidth * 4);
    Presenter *presenter = static_cast<Presenter *>(device->presenter);
    if (presenter == nullptr)
        return ZET_TRUE;
    // The presenter's image describes the back buffer; the picture has its own size.
    XImage image = *presenter->image;
    image.width = (int)device->windowWidth;
    image.height = (int)device->windowHeight;
    image.bytes_per_line = (int)device->windowWidth * 4;
    image.data = reinterpret_cast<char *>(device->windowPixels);
    // For a shared back buffer the copied image carries the segment's details here. The window
    // picture is ordinary memory, so they are dropped, and XInitImage then sets the copy up as a
    // plain image.
    image.obdata = nullptr;
    if (XInitImage(&image) == 0)
        return ZET_FALSE;
    // Sent unshared even if the back buffer is shared. The image is a local copy and is not
    // destroyed, so the window picture stays the device's.
    return Put(device, presenter, &image, false);
}

void ZetDirectXRendererDeviceMarkLost(ZetDirectXRendererDevice *device) { device->lost = ZET_TRUE; }

void ZetDirectXRendererTestFailCreations(uint32_t count) { gFailCreations.store(count); }

void ZetDirectXRendererTestRefuseSharedMemory(ZetBool refuse) { gRefuseSharedMemory.store(refuse != ZET_FALSE); }

ZetBool ZetDirectXRendererDeviceSharesBackBuffer(const ZetDirectXRendererDevice *device) {
    const Presenter *presenter = static_cast<const Presenter *>(device->presenter);
    return presenter != nullptr && presenter->shared ? ZET_TRUE : ZET_FALSE;
}

ZetDirectXDeviceFactory *ZetDirectXDeviceFactoryConstruct(ZetDirectXDeviceFactory *factory, ZetAllocator *allocator) {
    factory->allocator = allocator;
    // Set before the thread starts, because FactoryRun tests it first and would otherwise end at
    // once.
    factory->running.store(1);
    ZetCountingSemaphoreConstruct(&factory->work, 0);
    ZetMutexConstruct(&factory->lock);
    ZetDeque_ZetVoidPtrConstructDefault(&factory->queue, allocator);
    if (ZetThreadConstruct(&factory->thread, "ZetDirectXDeviceFactory", ZetThreadGetMinPriority(), 0, FactoryRun,
                           factory) == nullptr) {
        ZET_LOG_WARNING(gRendererCategory.Get(), "Failed to construct DirectX factory thread");
    } else if (!ZetThreadStart(&factory->thread)) {
        ZET_LOG_WARNING(gRendererCategory.Get(), "Failed to start DirectX factory thread");
        // Only a thread that was constructed but not started needs destructing here; the queue,
        // lock and semaphore are undone below in both cases.
        ZetThreadDestruct(&factory->thread);
    } else {
        return factory;
    }
    ZetDeque_ZetVoidPtrDestruct(&factory->queue);
    ZetMutexDestruct(&factory->lock);
    ZetSemaphoreDestruct(&factory->work);
    return nullptr;
}

// Clears running, then wakes the thread so that it sees the change, and joins it before freeing
// what it uses. Renderers must be destructed first: a request still queued may go unanswered, and
// its waiter would block for ever.
void ZetDirectXDeviceFactoryDestruct(ZetDirectXDeviceFactory *factory) {
    factory->running.store(0);
    ZetSemaphoreRelease(&factory->work);
    ZetThreadJoin(&factory->thread);
    ZetThreadDestruct(&factory->thread);
    ZetMutexDestruct(&factory->lock);
    ZetDeque_ZetVoidPtrDestruct(&factory->queue);
    ZetSemaphoreDestruct(&factory->work);
}

ZetTime ZetDirectXDeviceFactoryRandomDelay(void) {
    uint32_t value = 0;
    if (!ZetRandomGetBytes(&value, sizeof(value)))
        return 0;
    // The largest 32-bit value, 4,294,967,295, gives 94,967,295, about 95 ms; the delay always
    // stays below 100 ms. Without random bytes there is no delay.
    return (ZetTime)(value % 100000000u);
}

// Starts a build if the request is idle. Otherwise an unforced call is dropped and the caller has
// to ask again, while a forced one first blocks until the earlier request has been built and
// released.
void ZetDirectXDeviceFactoryRequestDevice(ZetDirectXDeviceRequest *request, ZetWindow *window, uint32_t width,
                                          uint32_t height, uint32_t imageWidth, uint32_t imageHeight,
                                          ZetBool force) {
    if (request->state.load() != ZET_DIRECTX_REQUEST_IDLE) {
        if (!force)
            return;
        ZetDirectXDeviceFactoryCompleteRequest(request);
    }
    // These fields are written only while the request is idle, since the factory thread reads them
    // once it is queued. Queueing therefore comes last.
    request->window = window;
    request->width = width;
    request->height = height;
    request->imageWidth = imageWidth;
    request->imageHeight = imageHeight;
    Queue(request, ZET_DIRECTX_REQUEST_REQUESTED);
}

// Blocks until the request is idle, discarding any device it still holds. The state may move on
// after it is read, from REQUESTED to CREATED for instance, but such states share a branch, so the
// waits stay right.
void ZetDirectXDeviceFactoryCompleteRequest(ZetDirectXDeviceRequest *request) {
    int32_t state = request->state.load();
    if (state == ZET_DIRECTX_REQUEST_IDLE)
        return;
    // In these states the count on created has not been taken yet. Taking it before asking for the
    // release keeps the semaphore at 0 for the next request; in the two release states it was
    // taken earlier.
    if (state == ZET_DIRECTX_REQUEST_REQUESTED || state == ZET_DIRECTX_REQUEST_CREATED ||
        state == ZET_DIRECTX_REQUEST_FAILED) {
        ZetSemaphoreWait(&request->created, ZET_TIME_INFINITE);
        Queue(request, ZET_DIRECTX_REQUEST_RELEASE_REQUESTED);
    }
    ZetSemaphoreWait(&request->released, ZET_TIME_INFINITE);
    request->state.store(ZET_DIRECTX_REQUEST_IDLE);
}

// Moves the request one step on and is meant to be called repeatedly: one call installs the
// finished device, a later one finds the old device released and makes the request idle. Only a
// failed build gives false; true does not mean that a swap took place. Force makes it wait for a
// build still under way.
ZetBool ZetDirectXDeviceFactoryRequestDeviceSwapWhenReady(ZetDirectXDeviceRequest *request,
                                                          ZetDirectXRendererDevice *device, ZetBool force) {
    switch (request->state.load()) {
    case ZET_DIRECTX_REQUEST_IDLE:
    case ZET_DIRECTX_REQUEST_RELEASE_REQUESTED:
        return ZET_TRUE;
    case ZET_DIRECTX_REQUEST_REQUESTED:
        if (!force)
            return ZET_TRUE;
        ZetSemaphoreWait(&request->created, ZET_TIME_INFINITE);
        if (request->state.load() == ZET_DIRECTX_REQUEST_FAILED) {
            Queue(request, ZET_DIRECTX_REQUEST_RELEASE_REQUESTED);
            return ZET_FALSE;
        }
        break;
    case ZET_DIRECTX_REQUEST_CREATED:
        // The state is stored just before the semaphore is released, so this wait is short at
        // most; it takes the count that belongs to this build.
        ZetSemaphoreWait(&request->created, ZET_TIME_INFINITE);
        break;
    case ZET_DIRECTX_REQUEST_FAILED:
        ZetSemaphoreWait(&request->created, ZET_TIME_INFINITE);
        // A failed build also goes through the release step, which is the way back to idle.
        Queue(request, ZET_DIRECTX_REQUEST_RELEASE_REQUESTED);
        return ZET_FALSE;
    case ZET_DIRECTX_REQUEST_RELEASED:
        // Takes the release count so that ZetDirectXDeviceFactoryRequestDevice can accept a new
        // request.
        ZetSemaphoreWait(&request->released, ZET_TIME_INFINITE);
        request->state.store(ZET_DIRECTX_REQUEST_IDLE);
        return ZET_TRUE;
    default:
        return ZET_TRUE;
    }
    ZetDirectXRendererDeviceSwap(&request->device, device);
    if (ZetDirectXRendererDeviceHasDevice(device))
        ZET_LOG_DEBUG(gRendererCategory.Get(), "New Device available for (%s)", Name(device->window));
    // The request now holds the replaced device; the factory thread destroys it, so the calling
    // thread does not wait for that.
    Queue(request, ZET_DIRECTX_REQUEST_RELEASE_REQUESTED);
    return ZET_TRUE;
}
