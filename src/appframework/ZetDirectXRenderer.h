// The window's renderer and its devices. A device is a software surface: a back
// buffer of 32-bit B, G, R, x pixels of the even client size, presented to the
// window. Devices are built and destroyed by one process-wide factory thread,
// "ZetDirectXDeviceFactory"; a render thread asks for one through its request
// and installs it with a swap once it is ready, keeping its old device meanwhile.
#pragma once

#include <atomic>

#include "Os/ZetAllocator.h"
#include "Os/ZetDeque.h"
#include "Os/ZetMutex.h"
#include "Os/ZetSemaphore.h"
#include "Os/ZetThread.h"
#include "Os/ZetTime.h"
#include "Os/ZetValueContainers.h"
#include "appframework/ZetRect.h"
#include "video/ZetYuv420Image.h"

struct ZetWindow;

// The surface format of every device: 32-bit x, R, G, B words (B, G, R, x bytes).
#define ZET_DIRECTX_FORMAT_X8R8G8B8 22u
#define ZET_DIRECTX_PRESENT_INTERVAL_ONE 1u

// The converted image: B, G, R, x rows of width * 4 bytes, kept from frame to
// frame while the image size stays; columns maps back-buffer columns to image
// columns for the stretch and is kept while the back buffer's width stays.
typedef struct ZetDirectXRendererSurface {
    ZetAllocator *allocator;
    uint8_t *pixels;
    uint32_t width;
    uint32_t height;
    uint32_t *columns;
    uint32_t columnCount;
} ZetDirectXRendererSurface;

typedef struct ZetDirectXRendererDevice {
    ZetAllocator *allocator;
    struct ZetWindow *window; // null in an empty record
    void *native;
    uint8_t *backBuffer; // rows of backBufferWidth * 4 bytes; null without a device
    uint32_t adapter;
    uint32_t videoSurfaceFormat;
    uint32_t backBufferFormat;
    uint32_t presentationInterval;
    uint32_t refreshRate;
    uint32_t backBufferWidth; // even; 0 in an empty record
    uint32_t backBufferHeight;
    uint32_t maxTextureWidth;
    uint32_t maxTextureHeight;
    ZetBool lost;
    void *presenter; // the device's own X connection to its window; null in memory
    // The back-buffer method's picture of the client area: the back buffer is
    // scaled into its video rectangle and the rest holds the background. Kept
    // while the client size stays; null in the surface method.
    uint8_t *windowPixels;
    uint32_t windowWidth;
    uint32_t windowHeight;
    ZetDirectXRendererSurface surface;
    ZetVector_ZetVoidPtr labels; // the label cache: ZetDirectXLabel records
    ZetVector_ZetVoidPtr texts;  // and ZetDirectXText records
    uint32_t labelPass;          // counts label drawings; a record not seen in the last one is stale
} ZetDirectXRendererDevice;

// Draw results.
enum {
    ZET_DIRECTX_RESULT_DRAWN = 1,
    ZET_DIRECTX_RESULT_HIDDEN = 2,
    ZET_DIRECTX_RESULT_NO_DEVICE = 4,
    ZET_DIRECTX_RESULT_FAILED = 5,
    ZET_DIRECTX_RESULT_LOST = 6,
    ZET_DIRECTX_RESULT_NO_METHOD = 7,
};

enum {
    ZET_DIRECTX_REQUEST_IDLE = 0,
    ZET_DIRECTX_REQUEST_REQUESTED = 1,
    ZET_DIRECTX_REQUEST_CREATED = 2,
    ZET_DIRECTX_REQUEST_FAILED = 3,
    ZET_DIRECTX_REQUEST_RELEASE_REQUESTED = 4,
    ZET_DIRECTX_REQUEST_RELEASED = 5,
};

struct ZetDirectXDeviceFactory;

typedef struct ZetDirectXDeviceRequest {
    ZetAllocator *allocator;
    std::atomic<int32_t> state;
    ZetSemaphore created;
    ZetSemaphore released;
    struct ZetWindow *window;
    uint32_t width;
    uint32_t height;
    uint32_t imageWidth;
    uint32_t imageHeight;
    struct ZetDirectXDeviceFactory *factory;
    ZetDirectXRendererDevice device;
} ZetDirectXDeviceRequest;

typedef struct ZetDirectXDeviceFactory {
    ZetAllocator *allocator;
    std::atomic<uint8_t> running;
    ZetThread thread;
    ZetSemaphore work;
    ZetMutex lock;
    ZetDeque_ZetVoidPtr queue;
} ZetDirectXDeviceFactory;

enum {
    ZET_DIRECTX_METHOD_NONE = 0,
    ZET_DIRECTX_METHOD_BACK_BUFFER = 1,
    ZET_DIRECTX_METHOD_SURFACE = 2,
};

typedef struct ZetDirectXRenderer {
    ZetAllocator *allocator;
    struct ZetWindow *window;
    ZetDirectXRendererDevice device;
    uint8_t needsDevice;
    uint8_t visible;
    int32_t method;
    uint8_t vsync;
    uint32_t frameCount;
    ZetTime reportTime;
    ZetMutex lock;
    ZetDirectXDeviceRequest request;
} ZetDirectXRenderer;

// UI library rows: the category "ZetRenderer", the present lock and the factory.
ZetBool ZetDirectXRendererInitialize(void);
void ZetDirectXRendererUninitialize(void);
// Serialises every present of every renderer.
ZetMutex *ZetDirectXRendererGetPresentLock(void);

ZetDirectXRenderer *ZetDirectXRendererConstruct(ZetDirectXRenderer *renderer, struct ZetWindow *window,
                                                ZetAllocator *allocator);
void ZetDirectXRendererDestruct(ZetDirectXRenderer *renderer);
void ZetDirectXRendererShow(ZetDirectXRenderer *renderer);
void ZetDirectXRendererHide(ZetDirectXRenderer *renderer);
ZetBool ZetDirectXRendererSetVsync(ZetDirectXRenderer *renderer, ZetBool vsync);
ZetBool ZetDirectXRendererSetCpuColorConversion(ZetDirectXRenderer *renderer, ZetBool cpu);
uint32_t ZetDirectXRendererGetRefreshRate(const ZetDirectXRenderer *renderer);
ZetDirectXRendererDevice *ZetDirectXRendererGetDevice(ZetDirectXRenderer *renderer);

// The adapter ordinal of a native window: 0 on the primary monitor or on none, else 1.
uint32_t ZetDirectXGetAdapter(void *native);
ZetDirectXRendererDevice *ZetDirectXRendererDeviceConstructDefault(ZetDirectXRendererDevice *device,
                                                                   ZetAllocator *allocator);
ZetDirectXRendererDevice *ZetDirectXRendererDeviceConstruct(ZetDirectXRendererDevice *device,
                                                            struct ZetWindow *window, uint32_t width,
                                                            uint32_t height, ZetAllocator *allocator);
ZetBool ZetDirectXRendererDeviceGetAdapterParameters(ZetDirectXRendererDevice *device);
void ZetDirectXRendererDeviceDestruct(ZetDirectXRendererDevice *device);
void ZetDirectXRendererDeviceSwap(ZetDirectXRendererDevice *a, ZetDirectXRendererDevice *b);
ZetBool ZetDirectXRendererDeviceHasDevice(const ZetDirectXRendererDevice *device);

ZetDirectXDeviceFactory *ZetDirectXDeviceFactoryConstruct(ZetDirectXDeviceFactory *factory, ZetAllocator *allocator);
void ZetDirectXDeviceFactoryDestruct(ZetDirectXDeviceFactory *factory);
void ZetDirectXDeviceFactoryRequestDevice(ZetDirectXDeviceRequest *request, struct ZetWindow *window, uint32_t width,
                                          uint32_t height, uint32_t imageWidth, uint32_t imageHeight, ZetBool force);
ZetBool ZetDirectXDeviceFactoryRequestDeviceSwapWhenReady(ZetDirectXDeviceRequest *request,
                                                          ZetDirectXRendererDevice *device, ZetBool force);
void ZetDirectXDeviceFactoryCompleteRequest(ZetDirectXDeviceRequest *request);
// The factory's wait before it builds a device: 4 random bytes as a number of
// nanoseconds modulo 100,000,000, so that devices are not all built at once.
ZetTime ZetDirectXDeviceFactoryRandomDelay(void);

// Draws an image (null or 0 x 0: background and labels only) into the window
// with the video rectangle in client coordinates; a draw result. Render thread.
int32_t ZetDirectXRendererRenderImage(ZetDirectXRenderer *renderer, struct ZetWindow *window, const ZetRect *videoRect,
                                      const ZetYuv420Image *image);
ZetDirectXRendererSurface *ZetDirectXRendererSurfaceConstruct(ZetDirectXRendererSurface *surface,
                                                              ZetDirectXRendererDevice *device, uint32_t width,
                                                              uint32_t height, uint32_t format);
void ZetDirectXRendererSurfaceDestruct(ZetDirectXRendererSurface *surface);
// The dither level of the colour conversion for a window's conversion mode and an image size.
int32_t ZetDirectXRendererDitherLevel(int32_t mode, uint32_t width, uint32_t height);

// Puts the back buffer on the window under the present lock; in memory it stays
// for tests to read. False, and the device lost, when the window is gone.
ZetBool ZetDirectXRendererDevicePresent(ZetDirectXRendererDevice *device);

// Back-buffer method: scales the whole back buffer into the video rectangle of
// the window picture (clipped to it; an empty rectangle scales nothing) and puts
// the picture on the window under the present lock. False, and the device lost,
// when the window is gone; false without a window picture.
ZetBool ZetDirectXRendererDevicePresentToRect(ZetDirectXRendererDevice *device, const ZetRect *videoRect);
// Paints the window's background over its client area outside the rectangle, into
// the window picture of the renderer's device (sized to the client area here).
// False when there is no device or the picture cannot be allocated. Render
// thread, under the renderer lock.
ZetBool ZetDirectXRendererFillBackground(struct ZetWindow *window, const ZetRect *rectangle);

// Tests: fail the next count device creations.
void ZetDirectXRendererTestFailCreations(uint32_t count);
// Tests: new devices present without shared memory, as when the server lacks MIT-SHM.
void ZetDirectXRendererTestRefuseSharedMemory(ZetBool refuse);
// Whether the device's back buffer is shared with the X server.
ZetBool ZetDirectXRendererDeviceSharesBackBuffer(const ZetDirectXRendererDevice *device);
// Tests and the window system: the device can no longer present.
void ZetDirectXRendererDeviceMarkLost(ZetDirectXRendererDevice *device);
