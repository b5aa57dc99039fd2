// Drawing a frame on the software device. Surface method: keep the device fit
// for the window, convert the image into an image-size surface, stretch its
// visible part into the back buffer by nearest sampling, draw the labels and
// present. Back-buffer method: convert into an image-size back buffer and let
// the present scale it into the video rectangle.
#include <algorithm>
#include <cstring>

#include "Os/ZetLog.h"
#include "Os/ZetMemory.h"
#include "Os/ZetNamedLogCategory.h"
#include "appframework/ZetDirectXLabel.h"
#include "appframework/ZetDirectXRenderer.h"
#include "appframework/ZetWindow.h"
#include "video/ZetYuv420ImageConvert.h"

namespace {

ZetNamedLogCategory gRendererCategory("ZetRenderer");
// The rate report uses the literal 120000, which is this count times 1000 ms, so the two must
// change together.
constexpr uint32_t kReportEvery = 120;

const char *DirectXRendererDrawName(const ZetWindow *window) {
    return window != nullptr ? ZetWindowGetName(window) : "";
}

// Packs the colour as 0xFFRRGGBB, which lies in little-endian memory as B, G, R, 255, the order
// the converter writes. The back buffer is treated as one run of pixels with no padding between
// rows.
void Fill(ZetDirectXRendererDevice *device, const ZetWindow *window) {
    uint32_t color = 0xFF000000u | (uint32_t)window->backgroundRed << 16 | (uint32_t)window->backgroundGreen << 8 |
                     window->backgroundBlue;
    uint32_t *p = reinterpret_cast<uint32_t *>(device->backBuffer);
    std::fill(p, p + (ZetSizeT)device->backBufferWidth * device->backBufferHeight, color);
}

// Converts the top-left w x h part of the image (all of an even image that fits)
// into B, G, R, x rows of w * 4 bytes.
bool ConvertTopLeft(const ZetYuv420Image *image, uint32_t w, uint32_t h, uint8_t *pixels, int32_t mode) {
    uint32_t iw = ZetYuv420ImageGetWidth(image);
    uint32_t ih = ZetYuv420ImageGetHeight(image);
    ZetYuv420Image part;
    const ZetYuv420Image *converted = image;
    // The caller's image is const, so a crop works on a copy. With equal sizes part stays
    // unconstructed, which is why the destruct below depends on the pointer.
    if (w != iw || h != ih) {
        if (ZetYuv420ImageConstructCopy(&part, image) == nullptr)
            return false;
        if (!ZetYuv420ImageCrop(&part, (int32_t)w, (int32_t)h, 0, 0)) {
            ZetYuv420ImageDestruct(&part);
            return false;
        }
        converted = &part;
    }
    // The dither level follows the full image size, not the cropped one. The stride is w * 4, so
    // the target rows must be exactly w pixels long.
    ZetYuv420ImageConvertToBgra(converted, pixels, (int32_t)w * 4, ZetDirectXRendererDitherLevel(mode, iw, ih));
    if (converted == &part)
        ZetYuv420ImageDestruct(&part);
    return true;
}

// The part of the image inside the window, stretched into the back buffer.
bool dxRenderImageUsingSurface(const ZetRect &a, ZetDirectXRendererDevice *device, const ZetRect &v,
                               const ZetYuv420Image *image, int32_t mode, const ZetWindow *window) {
    uint32_t iw = ZetYuv420ImageGetWidth(image);
    uint32_t ih = ZetYuv420ImageGetHeight(image);
    // Clearing the low bit rounds down to even, so 641 becomes 640, and the device limit then caps
    // it. A one-pixel side becomes 0 and fails below.
    uint32_t w = std::min(iw & ~1u, device->maxTextureWidth);
    uint32_t h = std::min(ih & ~1u, device->maxTextureHeight);
    int32_t vw = v.right - v.left;
    int32_t vh = v.bottom - v.top;
    if (vw <= 0 || vh <= 0 || w == 0 || h == 0)
        return false;
    ZetDirectXRendererSurface *surface = &device->surface;
    // The surface is kept while the size stays the same. Destruct has to come first because
    // construct overwrites the pixel pointer without freeing the old block; it also drops the
    // column map, which is rebuilt further down.
    if (surface->width != w || surface->height != h) {
        ZetDirectXRendererSurfaceDestruct(surface);
        if (ZetDirectXRendererSurfaceConstruct(surface, device, w, h, device->videoSurfaceFormat) == nullptr)
            return false;
    }
    double sx = (double)w / vw;
    double sy = (double)h / vh;
    // Cuts off what hangs over the window edges, measured in image pixels. For a 640-wide image, a
    // video from -100 to 1180 and a window from 0 to 1000, sx is 0.5: left is 100 * 0.5 = 50 and
    // right is 640 - 180 * 0.5 = 550. Horizontal offsets are made even, vertical ones are not.
    ZetRect src{std::max(0, (int32_t)((a.left - v.left) * sx) & ~1), std::max(0, (int32_t)((a.top - v.top) * sy)),
                (int32_t)w + std::min(0, (int32_t)((a.right - v.right) * sx) & ~1),
                (int32_t)h + std::min(0, (int32_t)((a.bottom - v.bottom) * sy))};
    int32_t bw = (int32_t)device->backBufferWidth;
    int32_t bh = (int32_t)device->backBufferHeight;
    // Back-buffer pixels per window pixel. The two sizes can differ by an odd pixel or while a new
    // device is pending. The caller has ruled out an empty client area, so neither divisor is
    // zero.
    double tx = (double)bw / (a.right - a.left);
    double ty = (double)bh / (a.bottom - a.top);
    // Handles edges that lie inside the window: a video from 100 to 900 in a 1000-wide window with
    // an equal back buffer lands in columns 100 to 900. An edge outside the window adds no inset.
    ZetRect dst{std::max(0, (int32_t)(-(a.left - v.left) * tx)), std::max(0, (int32_t)(-(a.top - v.top) * ty)),
                bw - std::max(0, (int32_t)((a.right - v.right) * tx)),
                bh - std::max(0, (int32_t)((a.bottom - v.bottom) * ty))};
    int32_t sw = src.right - src.left;
    int32_t sh = src.bottom - src.top;
    int32_t dw = dst.right - dst.left;
    int32_t dh = dst.bottom - dst.top;
    // Tested before the conversion so that an off-window video skips that work, and so that dw and
    // dh are not zero when they divide below. Returning true lets the caller still draw labels and
    // present.
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0)
        return true; // nothing of the video falls inside the window

    if (!ConvertTopLeft(image, w, h, surface->pixels, mode))
        return false;

    // Nearest sampling at pixel centres; the column map lives as long as the back buffer's width.
    if (surface->columnCount != (uint32_t)bw) {
        if (surface->columns != nullptr)
            ZetAllocatorDeallocate(surface->allocator, surface->columns, surface->columnCount * sizeof(uint32_t));
        // Zeroed before the allocation, so a failure leaves a null map with count 0 and the next
        // frame tries again.
        surface->columnCount = 0;
        surface->columns = static_cast<uint32_t *>(ZetAllocatorAllocate(surface->allocator, bw * sizeof(uint32_t)));
        if (surface->columns == nullptr) {
            ZET_LOG_WARNING(gRendererCategory.Get(),
                            "Unable to stretch Image surface from video memory to back buffer for (%s): %s - %s",
                            DirectXRendererDrawName(window), "E_OUTOFMEMORY", "The column map could not be allocated");
            return false;
        }
        surface->columnCount = (uint32_t)bw;
    }
    // (2x + 1) / (2dw) is the centre of target pixel x. Shrinking 8 columns to 4 reads 1, 3, 5, 7;
    // stretching 4 to 8 reads 0, 0, 1, 1, 2, 2, 3, 3. The result stays below sw, so no read leaves
    // the source, and the 64-bit product keeps the multiplication from overflowing.
    for (int32_t x = 0; x < dw; x++)
        surface->columns[x] = (uint32_t)(src.left + (int32_t)(((int64_t)(2 * x + 1) * sw) / (2 * dw)));
    const uint32_t *pixels = reinterpret_cast<const uint32_t *>(surface->pixels);
    for (int32_t y = 0; y < dh; y++) {
        int32_t row = src.top + (int32_t)(((int64_t)(2 * y + 1) * sh) / (2 * dh));
        const uint32_t *in = pixels + (ZetSizeT)row * w;
        uint32_t *out = reinterpret_cast<uint32_t *>(device->backBuffer) + (ZetSizeT)(dst.top + y) * bw + dst.left;
        for (int32_t x = 0; x < dw; x++)
            out[x] = in[surface->columns[x]];
    }
    return true;
}

// Installs a zero-size device: the current one goes to the factory to be destroyed.
void Release(ZetDirectXRenderer *renderer, ZetWindow *window) {
    ZetDirectXDeviceFactoryRequestDevice(&renderer->request, window, 0, 0, 0, 0, ZET_TRUE);
    ZetDirectXDeviceFactoryRequestDeviceSwapWhenReady(&renderer->request, &renderer->device, ZET_TRUE);
    // Makes the next visible frame ask for a device, and stops a window that stays hidden from
    // releasing again on each call.
    renderer->needsDevice = 1;
}

int32_t ZetDirectXRendererRenderImageUsingSurface(const ZetYuv420Image *image, ZetDirectXRenderer *renderer,
                                                  ZetWindow *window, const ZetRect *videoRect) {
    ZetRect client = ZetWindowGetClientRect(window);
    int32_t cw = client.right - client.left;
    int32_t ch = client.bottom - client.top;
    uint32_t iw = image != nullptr ? ZetYuv420ImageGetWidth(image) : 0;
    uint32_t ih = image != nullptr ? ZetYuv420ImageGetHeight(image) : 0;
    ZetDirectXRendererDevice *device = &renderer->device;
    ZetDirectXDeviceRequest *request = &renderer->request;
    if (!renderer->visible || cw <= 0 || ch <= 0) {
        if (!renderer->needsDevice)
            Release(renderer, window);
        return ZET_DIRECTX_RESULT_HIDDEN;
    }
    if (!renderer->needsDevice && ZetDirectXRendererDeviceHasDevice(device) && device->lost) {
        ZET_LOG_DEBUG(gRendererCategory.Get(), "Device Lost for (%s)", DirectXRendererDrawName(window));
        Release(renderer, window);
        return ZET_DIRECTX_RESULT_LOST;
    }
    int32_t result = ZET_DIRECTX_RESULT_DRAWN;
    if (renderer->needsDevice || !ZetDirectXRendererDeviceHasDevice(device)) {
        ZetDirectXDeviceFactoryRequestDevice(request, window, (uint32_t)cw, (uint32_t)ch, iw, ih, ZET_TRUE);
        if (!ZetDirectXDeviceFactoryRequestDeviceSwapWhenReady(request, device, ZET_TRUE))
            result = ZET_DIRECTX_RESULT_NO_DEVICE;
        // Cleared even when the swap failed, because the condition above also tests for a device
        // and will ask again on the next frame.
        renderer->needsDevice = 0;
    }
    // The client size is rounded down to even first, so a 1001 x 701 window matches a 1000 x 700
    // back buffer. Without the mask an odd window would request a device on each frame.
    if (((uint32_t)cw & ~1u) != device->backBufferWidth || ((uint32_t)ch & ~1u) != device->backBufferHeight ||
        ZetDirectXGetAdapter(window->native) != device->adapter)
        ZetDirectXDeviceFactoryRequestDevice(request, window, (uint32_t)cw, (uint32_t)ch, iw, ih, ZET_FALSE);
    // A failed swap does not end the frame. If the old device is still there, the picture is
    // scaled to its back buffer and presented, and NO_DEVICE is returned afterwards.
    if (!ZetDirectXDeviceFactoryRequestDeviceSwapWhenReady(request, device, ZET_FALSE))
        result = ZET_DIRECTX_RESULT_NO_DEVICE;
    if (!ZetDirectXRendererDeviceHasDevice(device))
        return ZET_DIRECTX_RESULT_LOST;
    const ZetRect &v = *videoRect;
    bool covers = v.right - v.left >= cw && v.bottom - v.top >= ch && iw != 0 && ih != 0;
    if (!covers)
        Fill(device, window);
    // An empty image skips the stretch, which would report it as a failure, and goes on to the
    // labels and the present.
    if (iw != 0 && ih != 0 &&
        !dxRenderImageUsingSurface(ZetRect{0, 0, cw, ch}, device, v, image, window->colorConversionMode, window))
        return ZET_DIRECTX_RESULT_FAILED;
    ZetRect backBuffer{0, 0, (int32_t)device->backBufferWidth, (int32_t)device->backBufferHeight};
    dxRenderLabels(renderer, window, &backBuffer);
    if (!ZetDirectXRendererDevicePresent(device)) {
        ZET_LOG_WARNING(gRendererCategory.Get(), "Unable to present back buffer for (%s): %s - %s",
                        DirectXRendererDrawName(window), "D3DERR_DEVICELOST", "The window can no longer be drawn into");
        return ZET_DIRECTX_RESULT_FAILED;
    }
    return result;
}

// Destroys the device on the render thread; the next visible frame rebuilds it.
void ReleaseInPlace(ZetDirectXRenderer *renderer) {
    ZetDirectXRendererDeviceDestruct(&renderer->device);
    renderer->needsDevice = 1;
}

// The back buffer has the image's size and is rebuilt in place, on this thread,
// when that changes; the present scales it into the video rectangle of the
// window picture and the background fills the rest. Labels are not drawn here.
int32_t ZetDirectXRendererRenderImageUsingBackBuffer(ZetDirectXRenderer *renderer, ZetWindow *window,
                                                     const ZetRect *videoRect, const ZetYuv420Image *image) {
    ZetRect client = ZetWindowGetClientRect(window);
    int32_t cw = client.right - client.left;
    int32_t ch = client.bottom - client.top;
    uint32_t iw = image != nullptr ? ZetYuv420ImageGetWidth(image) : 0;
    uint32_t ih = image != nullptr ? ZetYuv420ImageGetHeight(image) : 0;
    ZetDirectXRendererDevice *device = &renderer->device;
    // Below 2, even rounding would give a zero-size back buffer. This comes before the visibility
    // check, and DRAWN is returned whether or not the background could be painted.
    if (iw < 2 || ih < 2) {
        // An empty rectangle: the whole client area takes the background.
        ZetRect none{0, 0, 0, 0};
        if (ZetDirectXRendererFillBackground(window, &none))
            ZetDirectXRendererDevicePresentToRect(device, &none);
        return ZET_DIRECTX_RESULT_DRAWN;
    }
    if (!renderer->visible || cw <= 0 || ch <= 0) {
        if (!renderer->needsDevice)
            ReleaseInPlace(renderer);
        return ZET_DIRECTX_RESULT_HIDDEN;
    }
    if (!renderer->needsDevice && device->lost) {
        ZET_LOG_DEBUG(gRendererCategory.Get(), "Device Lost for (%s)", DirectXRendererDrawName(window));
        ReleaseInPlace(renderer);
        return ZET_DIRECTX_RESULT_LOST;
    }
    // The back buffer follows the image, so resizing the window alone rebuilds nothing. A 641-wide
    // image matches a 640-wide buffer.
    if (renderer->needsDevice || !ZetDirectXRendererDeviceHasDevice(device) ||
        ZetDirectXGetAdapter(window->native) != device->adapter || (iw & ~1u) != device->backBufferWidth ||
        (ih & ~1u) != device->backBufferHeight) {
        // Also reached after ReleaseInPlace has destructed the device, so the destructor must
        // accept a second call. A failed construct sets needsDevice, and the next visible frame
        // tries again.
        ZetDirectXRendererDeviceDestruct(device);
        renderer->needsDevice =
            ZetDirectXRendererDeviceConstruct(device, window, iw, ih, renderer->allocator) == nullptr ? 1 : 0;
    }
    if (renderer->needsDevice)
        return ZET_DIRECTX_RESULT_NO_DEVICE;
    if (!ConvertTopLeft(image, device->backBufferWidth, device->backBufferHeight, device->backBuffer,
                        window->colorConversionMode)) {
        ZET_LOG_WARNING(gRendererCategory.Get(), "Unable to lock back buffer for (%s): %s - %s",
                        DirectXRendererDrawName(window), "E_OUTOFMEMORY", "The image could not be cropped");
        return ZET_DIRECTX_RESULT_FAILED;
    }
    // Painted right before the present: a rebuild above starts a new window picture.
    if (!ZetDirectXRendererFillBackground(window, videoRect) ||
        !ZetDirectXRendererDevicePresentToRect(device, videoRect)) {
        ZET_LOG_WARNING(gRendererCategory.Get(), "Unable to present back buffer for (%s): %s - %s",
                        DirectXRendererDrawName(window), "D3DERR_DEVICELOST", "The window can no longer be drawn into");
        return ZET_DIRECTX_RESULT_FAILED;
    }
    return ZET_DIRECTX_RESULT_DRAWN;
}

} // namespace

// Paints around the rectangle and leaves the pixels inside it untouched for the present to fill.
// Returns false without a device, with an empty client area or when the window picture cannot be
// allocated.
ZetBool ZetDirectXRendererFillBackground(ZetWindow *window, const ZetRect *rectangle) {
    ZetDirectXRendererDevice *device = &window->renderer->device;
    ZetRect client = ZetWindowGetClientRect(window);
    uint32_t cw = (uint32_t)std::max(0, client.right - client.left);
    uint32_t ch = (uint32_t)std::max(0, client.bottom - client.top);
    if (!ZetDirectXRendererDeviceHasDevice(device) || cw == 0 || ch == 0)
        return ZET_FALSE;
    // The picture is kept while the client size stays the same. The old block is freed with its
    // old width and height, so those fields change only afterwards and stay 0 if the allocation
    // fails.
    if (device->windowWidth != cw || device->windowHeight != ch || device->windowPixels == nullptr) {
        if (device->windowPixels != nullptr)
            ZetAllocatorDeallocate(device->allocator, device->windowPixels,
                                   (ZetSizeT)device->windowWidth * device->windowHeight * 4);
        device->windowWidth = device->windowHeight = 0;
        device->windowPixels = static_cast<uint8_t *>(ZetAllocatorAllocate(device->allocator, (ZetSizeT)cw * ch * 4));
        if (device->windowPixels == nullptr)
            return ZET_FALSE;
        device->windowWidth = cw;
        device->windowHeight = ch;
    }
    uint32_t color = 0xFF000000u | (uint32_t)window->backgroundRed << 16 | (uint32_t)window->backgroundGreen << 8 |
                     window->backgroundBlue;
    // The far edges are clamped from x0 and y0, so a rectangle beyond the window becomes empty:
    // 1200 to 1500 in a 1000-wide window gives 1000 to 1000. A span of -50 to 1300 gives 0 to 1000
    // and leaves no side bars.
    int32_t x0 = std::clamp(rectangle->left, 0, (int32_t)cw);
    int32_t x1 = std::clamp(rectangle->right, x0, (int32_t)cw);
    int32_t y0 = std::clamp(rectangle->top, 0, (int32_t)ch);
    int32_t y1 = std::clamp(rectangle->bottom, y0, (int32_t)ch);
    for (uint32_t y = 0; y < ch; y++) {
        uint32_t *row = reinterpret_cast<uint32_t *>(device->windowPixels) + (ZetSizeT)y * cw;
        if ((int32_t)y < y0 || (int32_t)y >= y1) {
            std::fill(row, row + cw, color);
        } else {
            std::fill(row, row + x0, color);
            std::fill(row + x1, row + cw, color);
        }
    }
    return ZET_TRUE;
}

// Mode 0 decides by pixel count, not shape: 1280 x 720 is 921600 and gives 2, 640 x 480 is 307200
// and gives 0. The 64-bit product cannot overflow with 32-bit sides.
int32_t ZetDirectXRendererDitherLevel(int32_t mode, uint32_t width, uint32_t height) {
    if (mode == 1)
        return 2;
    if (mode == 0)
        return (uint64_t)width * height >= 1280u * 720u ? 2 : 0;
    return 0;
}

// The allocator must be set and the old pixels released beforehand. The size is recorded only on
// success, so a failure leaves an empty surface.
ZetDirectXRendererSurface *ZetDirectXRendererSurfaceConstruct(ZetDirectXRendererSurface *surface,
                                                              ZetDirectXRendererDevice *, uint32_t width,
                                                              uint32_t height, uint32_t) {
    surface->pixels = static_cast<uint8_t *>(ZetAllocatorAllocate(surface->allocator, (ZetSizeT)width * height * 4));
    if (surface->pixels == nullptr) {
        ZET_LOG_WARNING(gRendererCategory.Get(), "Create surface in RAM size %d x %d failed: %s - %s", (int)width,
                        (int)height, "E_OUTOFMEMORY", "The surface could not be allocated");
        ZetDirectXRendererSurfaceDestruct(surface);
        return nullptr;
    }
    surface->width = width;
    surface->height = height;
    return surface;
}

// The blocks are freed with the recorded sizes, so those are zeroed last. Nulling the pointers
// makes a repeated call harmless, and the allocator is kept for the next construct.
void ZetDirectXRendererSurfaceDestruct(ZetDirectXRendererSurface *surface) {
    if (surface->pixels != nullptr)
        ZetAllocatorDeallocate(surface->allocator, surface->pixels, (ZetSizeT)surface->width * surface->height * 4);
    if (surface->columns != nullptr)
        ZetAllocatorDeallocate(surface->allocator, surface->columns, surface->columnCount * sizeof(uint32_t));
    surface->pixels = nullptr;
    surface->columns = nullptr;
    surface->width = surface->height = surface->columnCount = 0;
}

// The lock is held for the whole frame; the drawing functions change the device and the request
// without locking and count on it.
int32_t ZetDirectXRendererRenderImage(ZetDirectXRenderer *renderer, ZetWindow *window, const ZetRect *videoRect,
                                      const ZetYuv420Image *image) {
    uint32_t iw = image != nullptr ? ZetYuv420ImageGetWidth(image) : 0;
    uint32_t ih = image != nullptr ? ZetYuv420ImageGetHeight(image) : 0;
    ZetMutexGuard guard(&renderer->lock);
    if (++renderer->frameCount % kReportEvery == 0) {
        ZetTime now = ZetTimeGetCurrentMonotonicTime();
        // The floor of 1 prevents a division by zero. 120 frames in 2000 ms are reported as 120000
        // / 2000 = 60.
        ZetTime elapsed = std::max<ZetTime>((now - renderer->reportTime) / 1000000, 1);
        ZET_LOG_DEBUG(gRendererCategory.Get(),
                      "Rendered FPS for (%s): %d TotalFrames: %d @ %dx%d with method %d vsync %s",
                      DirectXRendererDrawName(window), (int)(120000 / elapsed), (int)renderer->frameCount, (int)iw,
                      (int)ih, renderer->method, renderer->vsync ? "On" : "Off");
        renderer->reportTime = now;
    }
    if (renderer->method == ZET_DIRECTX_METHOD_SURFACE)
        return ZetDirectXRendererRenderImageUsingSurface(image, renderer, window, videoRect);
    if (renderer->method == ZET_DIRECTX_METHOD_BACK_BUFFER)
        return ZetDirectXRendererRenderImageUsingBackBuffer(renderer, window, videoRect, image);
    return ZET_DIRECTX_RESULT_NO_METHOD;
}
